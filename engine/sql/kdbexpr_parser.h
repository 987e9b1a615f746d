// The recursive-descent SQL parser: expressions, queries, data types and built-in functions,
// with keyword dispatch to the statement and procedural-control parsers. Every routine starts
// on its first token, builds nodes with NewToken (positioned at the current token), returns the
// subtree it owns in a TKDBTokenPtr and leaves the lexer on the first token after what it read.
// Errors raise at once through the bound compiled expression (error 700); the partial subtree
// is freed on the way out. One parser per session, borrowed by each compiled expression.
//
// Extending it: statement and control parsers are member functions bound into the statement
// and control tables by BindStatementParsers and BindControlParsers (defined with the statement
// parsers); the routines here are the building blocks they use.
#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include "engine/sql/kdbexpr_lexer.h"

namespace kdb {

class TKDBExprParser;

// Deepest nesting of primaries (parentheses, arguments, sub-queries) and queries that a text may
// have: a recursive-descent parse must refuse deeper texts before the call stack runs out.
constexpr int32_t MaxParseNesting = 256;

// Parsing routine of a built-in function; Operator is the one the keyword table gave.
using TKDBFunctionParser = TKDBTokenPtr (TKDBExprParser::*)(TKDBTokenOperator Operator,
                                                            TKDBParseOptions Options);
// Parsing routine of a statement (the statement word still current).
using TKDBStatementParser = TKDBTokenPtr (TKDBExprParser::*)(TKDBParseOptions Options);
// Parsing routine of a procedural control (the control word still current); LabelName is the
// label read before it.
using TKDBControlParser = TKDBTokenPtr (TKDBExprParser::*)(TKDBParseOptions Options,
                                                           const KString& LabelName);

class TKDBExprParser : public TKDBExprLexer {
 public:
  // Binds the function, statement and control parsing routines.
  TKDBExprParser();

  // Entry points (after Initialize). The caller owns the result.
  //
  // One expression; the text must end after it ("end of expression" otherwise).
  TKDBTokenPtr ParseExpr(TKDBParseOptions Options);
  // SELECT ... or TABLE name into a ttQUERY with the fixed slots of kdbexpr_token.h.
  TKDBTokenPtr ParseQuery(TKDBParseOptions Options);

  // Expression levels, lowest precedence first.
  TKDBTokenPtr ParseOr(TKDBParseOptions Options);
  TKDBTokenPtr ParseAnd(TKDBParseOptions Options);
  TKDBTokenPtr ParseNot(TKDBParseOptions Options);
  // One comparison or predicate; not associative.
  TKDBTokenPtr ParseComparison(TKDBParseOptions Options);
  TKDBTokenPtr ParseAdditive(TKDBParseOptions Options);
  TKDBTokenPtr ParseMultiplicative(TKDBParseOptions Options);
  TKDBTokenPtr ParseSigned(TKDBParseOptions Options);
  TKDBTokenPtr ParsePrimary(TKDBParseOptions Options);
  // name "(" arguments ")" as a user-defined function call, or a column reference.
  TKDBTokenPtr ParseFunctionOrColumn(TKDBParseOptions Options);
  // name [. name|*] [ "[" subscript "]" ] [COLLATE name] [ASC|DESC].
  TKDBTokenPtr ParseColumnRef(TKDBParseOptions Options);
  // The procedure reference of CALL: name [ "(" arguments ")" ].
  TKDBTokenPtr ParseProcedureCall(TKDBParseOptions Options);
  // Raises "columns wildcard (*) not allowed" when Token is a "*" column reference.
  void CheckNotWildcard(const TKDBExprToken* Token);
  // Reads an interval qualifier (YEAR [TO MONTH], DAY TO SECOND, ...) into the data type and
  // subtype; False, reading nothing, when the current word starts none.
  bool ParseIntervalQualifier(int32_t& DataType, int32_t& SubType);

  // Query clauses.
  void ParseSelectColumn(TKDBExprToken* Column, TKDBParseOptions Options);
  TKDBTokenPtr ParseTableName(TKDBParseOptions Options);
  void ParseCorrelationName(TKDBExprToken* Token, bool Required);
  TKDBTokenPtr ParseFromSource(TKDBParseOptions Options);
  // Nil when no UNION, EXCEPT or INTERSECT is current.
  TKDBTokenPtr ParseSetOperation(TKDBParseOptions Options);
  TKDBTokenPtr ParseSetOperand(TKDBParseOptions Options, TKDBTokenOperator SetOperator);
  // RANGE (current) start [TO end] as a toRANGE clause.
  TKDBTokenPtr ParseRangeClause(TKDBParseOptions Options);
  TKDBTokenPtr ParseGroupByItem();
  TKDBTokenPtr ParseOrderByItem();
  TKDBTokenPtr ParseJoinCondition(TKDBParseOptions Options);
  TKDBTokenPtr ParseWhereCondition(TKDBParseOptions Options);
  TKDBTokenPtr ParseHavingCondition(TKDBParseOptions Options);

  // Data types. Fills the ttDATATYPE node Token (type, subtype, and slots for length,
  // precision, scale and collation); LengthRequired makes a varying type without "(" an error.
  // A missing type raises "data type" unless Optional, which answers False instead.
  bool ParseDataType(TKDBExprToken* Token, TKDBParseOptions Options, bool Optional, bool LengthRequired);
  // A ttCOLLATIONREF named by an identifier.
  TKDBTokenPtr ParseCollationName();
  // Appends four slots, each nil when absent: DATE FORMAT, TIME FORMAT [AM/PM literals],
  // DECIMAL CHAR, BOOLEAN TRUE/FALSE LITERAL.
  void ParseCastFormats(TKDBExprToken* Token);

  // Shared small pieces.
  //
  // One identifier, plain or quoted, as a node of TokenType named by it; ErrorExpected
  // (Description) otherwise.
  TKDBTokenPtr ParseObjectName(TKDBTokenType TokenType, KStringView Description);
  // Appends to Token a toCOLLATE clause (nil under poNoCollationRef or without COLLATE) and,
  // under poAllowDirection only, a toASC/toDESC clause or nil.
  void ParseCollateAndDirection(TKDBExprToken* Token, TKDBParseOptions Options);

  // Keyword dispatch: the routine bound to the operator the current word gives in the
  // statement (control) table; nil when the word is in no table or nothing is bound.
  TKDBTokenPtr DispatchStatement(TKDBParseOptions Options);
  TKDBTokenPtr DispatchControl(TKDBParseOptions Options, const KString& LabelName);

 protected:
  // Nesting: every routine that can recurse into itself through the grammar holds a guard for
  // its duration; the guard past MaxParseNesting levels raises "expression nested too deeply".
  class TNestingGuard {
   public:
    explicit TNestingGuard(TKDBExprParser& Parser);
    ~TNestingGuard() { --FParser.FNestingDepth; }
    TNestingGuard(const TNestingGuard&) = delete;
    TNestingGuard& operator=(const TNestingGuard&) = delete;

   private:
    TKDBExprParser& FParser;
  };

  // Node building.
  //
  // Appends Child (nil allowed) to Parent, which takes it over.
  static void AddArgument(TKDBExprToken* Parent, TKDBTokenPtr Child);
  static void AddNil(TKDBExprToken* Parent) { Parent->AddArgument(nullptr); }
  // A ttCLAUSE with the operator, positioned at the current token.
  TKDBTokenPtr NewClause(TKDBTokenOperator Operator = toNONE) { return NewToken(ttCLAUSE, Operator); }
  // A ttCONST of the data type with its text; Length is set for character and bytes types
  // when not negative.
  TKDBTokenPtr NewConstant(TKDBTokenType TokenType, int32_t DataType, KStringView Text, int32_t Length = -1);

  // Token reading.
  //
  // The text of the current identifier or quoted identifier, read past; ErrorExpected(What)
  // otherwise.
  KString ExpectName(KStringView What);
  // Reads past Keyword or ","; ErrorExpected("<Keyword> or ,") when neither is current.
  void ExpectKeywordOrComma(KStringView Keyword);
  // Reads past "(" then ")" when "(" is current: the optional empty parentheses of niladic
  // functions.
  void SkipEmptyParentheses();

  // Dispatch tables, indexed by operator minus the first operator of the group.
  void BindFunctionParsers();
  // Bound by the statement and procedural parsers.
  void BindStatementParsers();
  void BindControlParsers();
  void BindStatement(TKDBTokenOperator Operator, TKDBStatementParser Parser);
  void BindControl(TKDBTokenOperator Operator, TKDBControlParser Parser);

 private:
  using TKDBOperandParser = TKDBTokenPtr (TKDBExprParser::*)(TKDBParseOptions Options);
  // One left-associative level: operands by Operand; ReadOperator answers the operator at the
  // current token (toNONE ends the level), which is then read past.
  TKDBTokenPtr ParseBinaryLevel(TKDBParseOptions Options, TKDBOperandParser Operand,
                                const std::function<TKDBTokenOperator()>& ReadOperator);
  // Full expressions separated by "," up to ")" (read past), the "(" already read; none when
  // ")" comes at once.
  void ParseCallArguments(TKDBExprToken* Token, TKDBParseOptions Options);
  TKDBTokenPtr ParseSubQuery(TKDBParseOptions Options);
  TKDBTokenPtr ParseParenthesized(TKDBParseOptions Options);
  TKDBTokenPtr ParseIntervalConstant();
  TKDBTokenPtr ParseNumber();
  TKDBTokenPtr ParsePredicate(TKDBTokenPtr Operand, TKDBParseOptions Options);
  void ParseTypeLength(TKDBExprToken* Token, bool Fixed, bool LengthRequired);
  void ParsePrecisionAndScale(TKDBExprToken* Token, bool NilsWithout);
  void ParseOptionalCollation(TKDBExprToken* Token);
  void ParseFromList(TKDBExprToken* Query, TKDBParseOptions Options);

  // Built-in function routines (the function table binds each operator to one of these).
  TKDBTokenPtr ParseAggregateFunction(TKDBTokenOperator Operator, TKDBParseOptions Options);
  TKDBTokenPtr ParseCountFunction(TKDBTokenOperator Operator, TKDBParseOptions Options);
  TKDBTokenPtr ParseListFunction(TKDBTokenOperator Operator, TKDBParseOptions Options);
  TKDBTokenPtr ParseUnaryFunction(TKDBTokenOperator Operator, TKDBParseOptions Options);
  TKDBTokenPtr ParseBinaryFunction(TKDBTokenOperator Operator, TKDBParseOptions Options);
  TKDBTokenPtr ParseSubstringFunction(TKDBTokenOperator Operator, TKDBParseOptions Options);
  TKDBTokenPtr ParseReplaceFunction(TKDBTokenOperator Operator, TKDBParseOptions Options);
  TKDBTokenPtr ParseNiladicFunction(TKDBTokenOperator Operator, TKDBParseOptions Options);
  TKDBTokenPtr ParseCurrentDateFunction(TKDBTokenOperator Operator, TKDBParseOptions Options);
  TKDBTokenPtr ParseCardinalityFunction(TKDBTokenOperator Operator, TKDBParseOptions Options);
  TKDBTokenPtr ParseCastFunction(TKDBTokenOperator Operator, TKDBParseOptions Options);
  TKDBTokenPtr ParseTrimFunction(TKDBTokenOperator Operator, TKDBParseOptions Options);
  TKDBTokenPtr ParseBlankTrimFunction(TKDBTokenOperator Operator, TKDBParseOptions Options);
  TKDBTokenPtr ParseExtractFunction(TKDBTokenOperator Operator, TKDBParseOptions Options);
  TKDBTokenPtr ParseRoundFunction(TKDBTokenOperator Operator, TKDBParseOptions Options);
  TKDBTokenPtr ParseRandFunction(TKDBTokenOperator Operator, TKDBParseOptions Options);
  TKDBTokenPtr ParseQuotedStrFunction(TKDBTokenOperator Operator, TKDBParseOptions Options);
  TKDBTokenPtr ParseInTransactionFunction(TKDBTokenOperator Operator, TKDBParseOptions Options);
  TKDBTokenPtr ParseIfFunction(TKDBTokenOperator Operator, TKDBParseOptions Options);
  TKDBTokenPtr ParseNullIfFunction(TKDBTokenOperator Operator, TKDBParseOptions Options);
  TKDBTokenPtr ParseCoalesceFunction(TKDBTokenOperator Operator, TKDBParseOptions Options);
  TKDBTokenPtr ParseExistsFunction(TKDBTokenOperator Operator, TKDBParseOptions Options);
  TKDBTokenPtr ParseCaseFunction(TKDBTokenOperator Operator, TKDBParseOptions Options);
  TKDBTokenPtr ParseCursorFunction(TKDBTokenOperator Operator, TKDBParseOptions Options);
  TKDBTokenPtr ParseColumnNameFunction(TKDBTokenOperator Operator, TKDBParseOptions Options);
  TKDBTokenPtr ParseStatementFunction(TKDBTokenOperator Operator, TKDBParseOptions Options);
  // "(" additive {separator additive} [optional-separator additive] ")": Separators[i] is the
  // word that may stand for the "," before argument i + 1 (empty: "," only); the optional
  // argument comes after OptionalSeparator or ",". ParseArgumentsInside starts after the "(".
  void ParseArguments(TKDBExprToken* Node, TKDBParseOptions Options,
                      std::initializer_list<KStringView> Separators, KStringView OptionalSeparator = u"");
  void ParseArgumentsInside(TKDBExprToken* Node, TKDBParseOptions Options,
                            std::initializer_list<KStringView> Separators,
                            KStringView OptionalSeparator = u"");
  // The function node positioned at the keyword, with the data type the parser gives it; the
  // keyword is read past.
  TKDBTokenPtr NewFunction(TKDBTokenOperator Operator);

  int32_t FNestingDepth = 0;
  std::array<TKDBFunctionParser, LastFunctionOperator - FirstFunctionOperator + 1> FFunctionsTable{};
  std::array<TKDBStatementParser, LastStatementOperator - FirstStatementOperator + 1> FStatementsTable{};
  std::array<TKDBControlParser, LastControlOperator - FirstControlOperator + 1> FControlsTable{};
};

}  // namespace kdb
