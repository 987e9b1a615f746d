// The parser object: its dispatch tables, keyword dispatch to statement and control parsers,
// and the small building and reading helpers every grammar routine shares.
#include "engine/sql/kdbexpr_parser.h"

#include "engine/base/kdbvalue.h"
#include "engine/sql/kdbexpr_compiled.h"

namespace kdb {

// The tables start out null, and an operator that no Bind call covers stays null, which the
// dispatch routines answer with nil.
TKDBExprParser::TKDBExprParser() {
  BindFunctionParsers();
  BindStatementParsers();
  BindControlParsers();
}

TKDBExprParser::TNestingGuard::TNestingGuard(TKDBExprParser& Parser) : FParser(Parser) {
  // The check comes before the increment because a constructor that throws gets no destructor
  // call; counting first would leave the parser one level too deep after each such error. With a
  // limit of 256, the 257th open level raises.
  if (Parser.FNestingDepth >= MaxParseNesting) Parser.ErrorInvalidExpression(u"expression nested too deeply");
  ++Parser.FNestingDepth;
}

// An operator outside the statement range is ignored, which keeps the index inside the table.
void TKDBExprParser::BindStatement(TKDBTokenOperator Operator, TKDBStatementParser Parser) {
  if (Operator >= FirstStatementOperator && Operator <= LastStatementOperator)
    FStatementsTable[Operator - FirstStatementOperator] = Parser;
}

void TKDBExprParser::BindControl(TKDBTokenOperator Operator, TKDBControlParser Parser) {
  if (Operator >= FirstControlOperator && Operator <= LastControlOperator)
    FControlsTable[Operator - FirstControlOperator] = Parser;
}

// Reads no token itself, so after nil for an unknown or unbound word that word is still current
// and the caller can try something else.
TKDBTokenPtr TKDBExprParser::DispatchStatement(TKDBParseOptions Options) {
  const TKDBTokenOperator op = LookupStatement();
  if (op == toNONE) return nullptr;
  const TKDBStatementParser parser = FStatementsTable[op - FirstStatementOperator];
  if (parser == nullptr) return nullptr;
  return (this->*parser)(Options);
}

TKDBTokenPtr TKDBExprParser::DispatchControl(TKDBParseOptions Options, const KString& LabelName) {
  const TKDBTokenOperator op = LookupControl();
  if (op == toNONE) return nullptr;
  const TKDBControlParser parser = FControlsTable[op - FirstControlOperator];
  if (parser == nullptr) return nullptr;
  return (this->*parser)(Options, LabelName);
}

void TKDBExprParser::AddArgument(TKDBExprToken* Parent, TKDBTokenPtr Child) {
  // Child gives up ownership only after the append has returned, so if that throws, the subtree is
  // still freed.
  Parent->AddArgument(Child.get());
  Child.release();
}

TKDBTokenPtr TKDBExprParser::NewConstant(TKDBTokenType TokenType, int32_t DataType, KStringView Text,
                                         int32_t Length) {
  TKDBTokenPtr token = NewToken(TokenType);
  token->WriteTokenConstant(Text);
  token->WriteDataType(DataType);
  // A negative Length, the default, leaves the node's length untouched, while 0 is written as a
  // real length.
  if (Length >= 0 && (DataType == DataTypeCharacter || DataType == DataTypeBytes)) token->WriteLength(Length);
  return token;
}

KString TKDBExprParser::ExpectName(KStringView What) {
  if (!IsIdentifierToken()) ErrorExpected(What);
  // The text belongs to the current token, so it is copied before NextToken moves on.
  KString name = TokenText();
  NextToken();
  return name;
}

void TKDBExprParser::ExpectKeywordOrComma(KStringView Keyword) {
  if (SkipKeyword(Keyword) || SkipToken(u',')) return;
  ErrorExpected(KString(Keyword) + u" or ,");
}

void TKDBExprParser::SkipEmptyParentheses() {
  if (SkipToken(u'(')) ExpectToken(u')');
}

TKDBTokenPtr TKDBExprParser::ParseObjectName(TKDBTokenType TokenType, KStringView Description) {
  if (!IsIdentifierToken()) ErrorExpected(Description);
  TKDBTokenPtr token = NewToken(TokenType);
  // The node is created and named before NextToken, so both its position and its name come from
  // the identifier.
  token->WriteName(TokenText());
  NextToken();
  return token;
}

TKDBTokenPtr TKDBExprParser::ParseCollationName() {
  return ParseObjectName(ttCOLLATIONREF, u"collation name");
}

void TKDBExprParser::ParseCollateAndDirection(TKDBExprToken* Token, TKDBParseOptions Options) {
  if (!Options.Contains(poNoCollationRef) && IsKeyword(u"COLLATE")) {
    TKDBTokenPtr clause = NewClause(toCOLLATE);
    NextToken();
    AddArgument(clause.get(), ParseCollationName());
    AddArgument(Token, std::move(clause));
  } else {
    AddNil(Token);
  }
  // Without poAllowDirection no second slot is added, so the caller's options fix the number of
  // slots. With it, a written ASC stays distinct from no direction, which is nil.
  if (!Options.Contains(poAllowDirection)) return;
  if (IsKeyword(u"ASC") || IsKeyword(u"ASCENDING")) {
    AddArgument(Token, NewClause(toASC));
    NextToken();
  } else if (IsKeyword(u"DESC") || IsKeyword(u"DESCENDING")) {
    AddArgument(Token, NewClause(toDESC));
    NextToken();
  } else {
    AddNil(Token);
  }
}

}  // namespace kdb
