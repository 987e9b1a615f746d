// Expression grammar: precedence levels from OR down to primaries, predicates, literals and
// typed literals, column references, parameters, parenthesised expressions and row values,
// sub-queries and user-defined function calls. "*" is allowed only as the first operand of each
// level, so it can only ever stand as a whole item.

#include "engine/base/kdbstring.h"
#include "engine/base/kdbvalue.h"
#include "engine/sql/kdbexpr_compiled.h"
#include "engine/sql/kdbexpr_parser.h"

namespace kdb {

namespace {

// Builds expression trees by recursive descent: ParseOr calls ParseAnd, and control passes down
// through NOT, comparison, additive, multiplicative and sign levels to ParsePrimary, which climbs
// back to the top for parentheses and call arguments. A routine starts with the first token of its
// item current and leaves the token after the item current. Partial trees are held in owning
// pointers, so an error raised at any depth frees them. Options travel by value, and a level
// withdraws a permission by passing a reduced copy down.
constexpr KStringView WildcardNotAllowed = u"columns wildcard (*) not allowed";

bool IsWildcard(const TKDBExprToken* Token) {
  return Token != nullptr && Token->ReadTokenType() == ttCOLUMNREF && Token->ReadName() == u"*";
}

// Interval fields, largest first, with the day-time subtype bit of each (year-month fields
// have none).
struct TIntervalField {
  KStringView Word;
  int32_t Bit;
};
constexpr TIntervalField DayTimeFields[] = {
    {u"DAY", 128}, {u"HOUR", 64}, {u"MINUTE", 32}, {u"SECOND", 16}, {u"MSECOND", 8},
};

// The sign of a literal is folded into its text only for numbers and intervals, whose text
// forms take a leading "-"; for any other constant it would change the value's meaning.
bool TakesSignedText(int32_t DataType) {
  // The range test relies on the codes from DataTypeSmallInt to DataTypeDecimal lying together and
  // belonging to numeric types.
  return (DataType >= DataTypeSmallInt && DataType <= DataTypeDecimal) ||
         DataType == DataTypeYearMonthInterval || DataType == DataTypeDayTimeInterval;
}

}  // namespace

// Called once an operator has been seen after the operand, so a lone "*" passes but "* + 1" is
// refused. The message quotes the current token, which for "* + 1" is the plus.
void TKDBExprParser::CheckNotWildcard(const TKDBExprToken* Token) {
  if (IsWildcard(Token)) ErrorInvalidExpression(WildcardNotAllowed);
}

TKDBTokenPtr TKDBExprParser::ParseExpr(TKDBParseOptions Options) {
  TKDBTokenPtr expr = ParseOr(Options);
  // The expression has to use up the whole text: "1 2" stops after 1 and raises "Expected end of
  // expression but instead found 2".
  if (!IsToken(tkEnd)) ErrorExpected(u"end of expression");
  return expr;
}

// Loops instead of recursing on the right, which makes operators group to the left: "a - b - c"
// becomes (a - b) - c. ReadOperator either returns toNONE with the current token untouched, or
// returns the operator with its last token current, because the loop itself reads past that token.
TKDBTokenPtr TKDBExprParser::ParseBinaryLevel(TKDBParseOptions Options, TKDBOperandParser Operand,
                                              TKDBOperatorReader ReadOperator) {
  TKDBTokenPtr left = (this->*Operand)(Options);
  for (;;) {
    const TKDBTokenOperator op = ReadOperator(*this);
    if (op == toNONE) return left;
    CheckNotWildcard(left.get());
    NextToken();
    TKDBTokenPtr node = NewToken(ttBINARY, op);
    // The type is taken from the left operand before release hands that operand to the node; after
    // the release the pointer would be empty.
    node->WriteDataType(op == toAND || op == toOR ? DataTypeBoolean : left->ReadDataType());
    node->WriteLeftToken(left.release());
    node->WriteRightToken((this->*Operand)(Options - poAllowAllColumns).release());
    left = std::move(node);
  }
}

TKDBTokenPtr TKDBExprParser::ParseOr(TKDBParseOptions Options) {
  return ParseBinaryLevel(Options, &TKDBExprParser::ParseAnd,
                          [](TKDBExprParser& Parser) { return Parser.IsKeyword(u"OR") ? toOR : toNONE; });
}

TKDBTokenPtr TKDBExprParser::ParseAnd(TKDBParseOptions Options) {
  return ParseBinaryLevel(Options, &TKDBExprParser::ParseNot,
                          [](TKDBExprParser& Parser) { return Parser.IsKeyword(u"AND") ? toAND : toNONE; });
}

// NOT sits above the comparison level, so "NOT a = b" negates the whole comparison and not just a.
TKDBTokenPtr TKDBExprParser::ParseNot(TKDBParseOptions Options) {
  if (!SkipKeyword(u"NOT")) return ParseComparison(Options);
  TKDBTokenPtr node = NewToken(ttUNARY, toNOT);
  node->WriteDataType(DataTypeBoolean);
  node->WriteLeftToken(ParseComparison(Options - poAllowAllColumns).release());
  return node;
}

// Reads at most one comparison: in "a = b = c" the second "=" is left for the caller, and
// ParseExpr then refuses it. Without a comparison operator the operand goes on to ParsePredicate.
TKDBTokenPtr TKDBExprParser::ParseComparison(TKDBParseOptions Options) {
  TKDBTokenPtr left = ParseAdditive(Options);
  TKDBTokenOperator op = toNONE;
  if (IsToken(u'=')) {
    NextToken();
    op = toEQ;
  } else if (IsToken(u'<')) {
    NextToken();
    // The lexer delivers "<" and ">" singly, so the second character is tried as a token of its
    // own. Not equal is accepted in both orders, "<>" and "><".
    op = SkipToken(u'>') ? toNE : SkipToken(u'=') ? toLE : toLT;
  } else if (IsToken(u'>')) {
    NextToken();
    op = SkipToken(u'<') ? toNE : SkipToken(u'=') ? toGE : toGT;
  }
  if (op == toNONE) return ParsePredicate(std::move(left), Options);
  CheckNotWildcard(left.get());
  TKDBTokenPtr node = NewToken(ttBINARY, op);
  node->WriteDataType(DataTypeBoolean);
  node->WriteLeftToken(left.release());
  node->WriteRightToken(ParseAdditive(Options - poAllowAllColumns).release());
  return node;
}

// The predicate after an operand, or the operand itself when none follows.
TKDBTokenPtr TKDBExprParser::ParsePredicate(TKDBTokenPtr Operand, TKDBParseOptions Options) {
  const TKDBParseOptions operandOptions = Options - poAllowAllColumns;
  TKDBTokenOperator op = toNONE;
  if (IsKeyword(u"NOT")) {
    // Lets a caller read its own NOT NULL clause: for "5 NOT NULL" the operand 5 is returned with
    // NOT still current.
    if (Options.Contains(poCheckForNotNull) && PeekKeyword(u"NULL")) return Operand;
    // After NOT is passed, the word that follows is current, just as in the branches without NOT,
    // so the shared NextToken below reads past it in both cases.
    NextToken();
    if (IsKeyword(u"BETWEEN"))
      op = toNOTBETWEEN;
    else if (IsKeyword(u"LIKE"))
      op = toNOTLIKE;
    else if (IsKeyword(u"IN"))
      op = toNOTIN;
    else
      ErrorExpected(u"BETWEEN, LIKE, IN");
  } else if (IsKeyword(u"LIKE")) {
    op = toLIKE;
  } else if (IsKeyword(u"BETWEEN")) {
    op = toBETWEEN;
  } else if (IsKeyword(u"IN")) {
    op = toIN;
  } else if (IsKeyword(u"IS")) {
    op = toISNULL;
  } else if (IsKeyword(u"CONTAINS")) {
    CheckNotWildcard(Operand.get());
    if (!Options.Contains(poAllowContains))
      ErrorInvalidExpression(u"CONTAINS and DOES NOT CONTAIN operators not allowed");
    op = toCONTAINS;
  } else if (IsKeyword(u"DOES")) {
    NextToken();
    ExpectKeyword(u"NOT");
    // The word is checked but not consumed, because the shared NextToken below reads past it.
    CheckKeyword(u"CONTAIN");
    op = toNOTCONTAINS;
  } else {
    return Operand;
  }
  CheckNotWildcard(Operand.get());
  NextToken();  // the predicate's word
  TKDBTokenPtr node = NewToken(ttEXTBINARY, op);
  node->WriteDataType(DataTypeBoolean);
  // The tested operand becomes the first argument, and what the switch reads follows in source
  // order. "a BETWEEN 1 AND 2" gives the arguments a, 1, 2.
  AddArgument(node.get(), std::move(Operand));
  switch (op) {
    case toLIKE:
    case toNOTLIKE:
      AddArgument(node.get(), ParseAdditive(operandOptions));
      if (SkipKeyword(u"ESCAPE")) AddArgument(node.get(), ParsePrimary(operandOptions));
      break;
    case toBETWEEN:
    case toNOTBETWEEN:
      // The bounds are parsed at the additive level, below AND. In "a BETWEEN 1 AND 2 AND b" the
      // first AND therefore separates the bounds and the second is left for ParseAnd.
      AddArgument(node.get(), ParseAdditive(operandOptions));
      ExpectKeyword(u"AND");
      AddArgument(node.get(), ParseAdditive(operandOptions));
      break;
    case toIN:
    case toNOTIN:
      ExpectToken(u'(');
      // An empty list "IN ()" is accepted and leaves the node with the tested operand as its one
      // argument.
      if (!IsToken(u')')) {
        do {
          AddArgument(node.get(), ParseAdditive(operandOptions));
        } while (SkipToken(u','));
      }
      ExpectToken(u')');
      break;
    case toISNULL:
      if (SkipKeyword(u"NOT")) {
        if (!IsKeyword(u"NULL")) ErrorExpected(u"NULL");
        node->WriteTokenOperator(toISNOTNULL);
      } else if (!IsKeyword(u"NULL")) {
        ErrorExpected(u"NULL, NOT");
      }
      // Both IS NULL and IS NOT NULL carry a NULL constant as second argument; they differ in the
      // node's operator alone.
      AddArgument(node.get(), NewConstant(ttCONST, DataTypeNone, u"NULL"));
      NextToken();
      break;
    case toCONTAINS:
    case toNOTCONTAINS:
      // ANY changes the operator stored in the node, while op keeps the value the switch was
      // entered with.
      if (SkipKeyword(u"ANY")) node->WriteTokenOperator(op == toCONTAINS ? toCONTAINSANY : toNOTCONTAINSANY);
      AddArgument(node.get(), ParsePrimary(operandOptions));
      break;
    default:
      break;
  }
  return node;
}

TKDBTokenPtr TKDBExprParser::ParseAdditive(TKDBParseOptions Options) {
  return ParseBinaryLevel(Options, &TKDBExprParser::ParseMultiplicative, [](TKDBExprParser& Parser) {
    // Once a "|" is seen a second one is required, so "a | b" raises an error and does not end the
    // level. Blanks may stand between the two.
    if (Parser.IsToken(u'|')) {
      // "||" concatenates, which is addition of strings; the second "|" is read as the operator.
      Parser.NextToken();
      Parser.CheckToken(u'|');
      return toADD;
    }
    if (Parser.IsToken(u'+')) return toADD;
    return Parser.IsToken(u'-') ? toSUB : toNONE;
  });
}

TKDBTokenPtr TKDBExprParser::ParseMultiplicative(TKDBParseOptions Options) {
  return ParseBinaryLevel(Options, &TKDBExprParser::ParseSigned, [](TKDBExprParser& Parser) {
    // A "*" reaches this test only after an operand and so means multiplication; at the start of
    // an operand ParsePrimary reads it as the wildcard.
    if (Parser.IsToken(u'*')) return toMUL;
    if (Parser.IsToken(u'/')) return toDIV;
    return Parser.IsKeyword(u"MOD") ? toMOD : toNONE;
  });
}

// Takes at most one sign. A leading plus leaves no node. After a minus the operand must be a
// primary, so "- -5" is refused, while "-(-5)" is accepted.
TKDBTokenPtr TKDBExprParser::ParseSigned(TKDBParseOptions Options) {
  if (SkipToken(u'+')) return ParsePrimary(Options - poAllowAllColumns);
  if (!IsToken(u'-')) return ParsePrimary(Options);
  NextToken();
  TKDBTokenPtr operand = ParsePrimary(Options - poAllowAllColumns);
  // A parenthesised constant may carry a sign of its own already ("-(-5)").
  if (operand->ReadTokenType() == ttCONST && TakesSignedText(operand->ReadDataType()) &&
      !operand->ReadParentheses()) {
    // "-5" becomes the single constant "-5". In "-(-5)" the inner constant is marked as
    // parenthesised, so the outer minus makes a negation node and the text "--5" does not arise.
    operand->WriteTokenConstant(u"-" + operand->ReadTokenConstant());
    return operand;
  }
  TKDBTokenPtr node = NewToken(ttUNARY, toNEGATE);
  // The node is created after its operand was read, when the current token is already the one
  // behind it, so the position is copied from the operand.
  node->AssignPos(*operand);
  node->WriteLeftToken(operand.release());
  return node;
}

// The order of the tests decides what a word means: constants and typed literals come before
// functions, and functions before columns. IsKeyword and LookupFunction reject quoted identifiers,
// so a column named TRUE or DATE can still be reached by quoting it.
TKDBTokenPtr TKDBExprParser::ParsePrimary(TKDBParseOptions Options) {
  const TNestingGuard nesting(*this);
  switch (ReadToken()) {
    case tkIdentifier: {
      if (IsKeyword(u"TRUE") || IsKeyword(u"FALSE")) {
        TKDBTokenPtr token = NewConstant(ttCONST, DataTypeBoolean, TokenText());
        NextToken();
        return token;
      }
      if (IsKeyword(u"NULL")) {
        TKDBTokenPtr token = NewConstant(ttCONST, DataTypeNone, TokenText());
        NextToken();
        return token;
      }
      if (IsKeyword(u"NAN")) {
        TKDBTokenPtr token = NewConstant(ttCONST, DataTypeFloat, TokenText());
        NextToken();
        return token;
      }
      struct TTypedLiteral {
        KStringView Word;
        int32_t DataType;
        KStringView What;
      };
      static constexpr TTypedLiteral typedLiterals[] = {
          {u"DATE", DataTypeDate, u"date constant"},
          {u"TIME", DataTypeTime, u"time constant"},
          {u"TIMESTAMP", DataTypeTimeStamp, u"timestamp constant"},
      };
      for (const TTypedLiteral& literal : typedLiterals) {
        if (!IsKeyword(literal.Word)) continue;
        // Created before the type word is passed, so the constant is positioned at DATE, TIME or
        // TIMESTAMP and not at the string after it.
        TKDBTokenPtr token = NewToken(ttCONST);
        NextToken();
        if (!IsStringToken()) ErrorExpected(literal.What);
        const KString text = TokenText();
        token->WriteTokenConstant(text);
        token->WriteDataType(literal.DataType);
        token->WriteLength(static_cast<int32_t>(text.size()));
        NextToken();
        return token;
      }
      if (IsKeyword(u"INTERVAL")) return ParseIntervalConstant();
      if (IsKeyword(u"SELECT") || IsKeyword(u"TABLE")) return ParseSubQuery(Options);
      const TKDBTokenOperator function = LookupFunction();
      if (function != toNONE) {
        // The table is indexed by distance from FirstFunctionOperator, so the operators in the
        // lexer's function list must not lie before it. An empty slot falls through to the same
        // path as an unknown name.
        const TKDBFunctionParser parser = FFunctionsTable[function - FirstFunctionOperator];
        if (parser != nullptr) return (this->*parser)(function, Options);
      }
      return ParseFunctionOrColumn(Options);
    }
    case tkString: {
      const KString text = TokenText();
      TKDBTokenPtr token = NewConstant(ttCONST, DataTypeCharacter, text, static_cast<int32_t>(text.size()));
      NextToken();
      return token;
    }
    case tkQuotedIdentifier:
      if (TokenText() != u"*") return ParseColumnRef(Options);
      // The quoted wildcard is the text the builder writes: it reads as the bare one.
      [[fallthrough]];
    case u'*': {
      if (!Options.Contains(poAllowAllColumns)) ErrorInvalidExpression(WildcardNotAllowed);
      TKDBTokenPtr token = NewToken(ttCOLUMNREF);
      token->WriteName(u"*");
      // The first empty argument stands where ParseColumnRef puts the subscript, so code that
      // walks the arguments finds the same layout for the wildcard.
      AddNil(token.get());
      AddNil(token.get());
      NextToken();
      return token;
    }
    case tkCharCode: {
      const KString raw = RawTokenText();
      char16_t ch = 0;
      // The checks run from left to right, so the conversion into ch is attempted just for text
      // that has passed the earlier ones.
      if (raw.empty() || raw[0] != u'#' || !IsCharCodeText(raw) || !SQLTextToChar(raw, ch))
        ErrorExpected(u"character constant");
      TKDBTokenPtr token = NewConstant(ttCONST, DataTypeCharacter, KString(1, ch), 1);
      NextToken();
      return token;
    }
    case tkInteger:
    case tkFloat:
      return ParseNumber();
    case tkHex: {
      const KString digits = TokenText();
      TKDBTokenPtr token =
          NewConstant(ttCONST, DataTypeBytes, digits, static_cast<int32_t>(digits.size() / 2));
      NextToken();
      return token;
    }
    case u'(':
      return ParseParenthesized(Options);
    case u'?': {
      if (!Options.Contains(poAllowParameters))
        ErrorInvalidExpression(u"dynamic parameter references not allowed");
      TKDBTokenPtr token = NewToken(ttDYNPARAMREF);
      NextToken();
      return token;
    }
    default:
      // ErrorExpected does not return, which is why nothing follows the switch. At the end of the
      // text the message is "Missing expression".
      ErrorExpected(u"expression");
  }
}

// Tries integer, then big integer, then float, and keeps the first type whose test accepts the
// text. A token scanned as tkFloat skips the integer tests, so "1e3" is a float although its value
// is whole.
TKDBTokenPtr TKDBExprParser::ParseNumber() {
  const KString text = RawTokenText();
  int32_t dataType = DataTypeNone;
  if (IsToken(tkInteger)) {
    if (IsIntegerText(text, false))
      dataType = DataTypeInteger;
    else if (IsLargeIntText(text))
      dataType = DataTypeBigInt;
  }
  if (dataType == DataTypeNone && IsFloatText(text)) dataType = DataTypeFloat;
  if (dataType == DataTypeNone) ErrorExpected(u"numeric constant");
  TKDBTokenPtr token = NewConstant(ttCONST, dataType, text);
  NextToken();
  return token;
}

TKDBTokenPtr TKDBExprParser::ParseIntervalConstant() {
  TKDBTokenPtr token = NewToken(ttCONST);
  NextToken();
  if (!IsStringToken()) ErrorExpected(u"interval constant");
  const KString text = TokenText();
  token->WriteTokenConstant(text);
  NextToken();
  int32_t dataType = 0;
  int32_t subType = 0;
  // The type and subtype are known only after the words behind the string are read, so they are
  // written to the token last: in INTERVAL '5' DAY the word DAY decides both.
  if (!ParseIntervalQualifier(dataType, subType))
    ErrorExpected(u"YEAR, MONTH, DAY, HOUR, MINUTE, SECOND, MSECOND");
  token->WriteDataType(dataType);
  token->WriteSubType(subType);
  return token;
}

// Returns false without consuming a token or touching the outputs when no field word is current;
// ParseParenthesized depends on this to try a qualifier that may be absent. For year-month
// intervals the subtype is 4 for YEAR, 2 for MONTH and 4 + 2 = 6 for YEAR TO MONTH.
bool TKDBExprParser::ParseIntervalQualifier(int32_t& DataType, int32_t& SubType) {
  if (IsKeyword(u"YEAR")) {
    NextToken();
    DataType = DataTypeYearMonthInterval;
    SubType = 4;
    if (SkipKeyword(u"TO")) {
      ExpectKeyword(u"MONTH");
      SubType = 6;
    }
    return true;
  }
  if (IsKeyword(u"MONTH")) {
    NextToken();
    DataType = DataTypeYearMonthInterval;
    SubType = 2;
    return true;
  }
  constexpr int32_t fieldCount = static_cast<int32_t>(std::size(DayTimeFields));
  for (int32_t start = 0; start < fieldCount; ++start) {
    if (!IsKeyword(DayTimeFields[start].Word)) continue;
    NextToken();
    DataType = DataTypeDayTimeInterval;
    SubType = DayTimeFields[start].Bit;
    // MSECOND is the last field: nothing can follow it.
    if (start + 1 == fieldCount || !SkipKeyword(u"TO")) return true;
    KString expected;
    // Only smaller fields may follow TO. The words tried are collected for the message, so "HOUR
    // TO DAY" raises "Expected MINUTE, SECOND, MSECOND but instead found DAY".
    for (int32_t end = start + 1; end < fieldCount; ++end) {
      AppendWithComma(expected, DayTimeFields[end].Word);
      if (!IsKeyword(DayTimeFields[end].Word)) continue;
      NextToken();
      // Adds the bits of the fields in between as well as the last one: DAY TO SECOND gives 128 +
      // 64 + 32 + 16 = 240.
      for (int32_t field = start + 1; field <= end; ++field) SubType += DayTimeFields[field].Bit;
      return true;
    }
    ErrorExpected(expected);
  }
  return false;
}

TKDBTokenPtr TKDBExprParser::ParseSubQuery(TKDBParseOptions Options) {
  if (!Options.Contains(poAllowQueries)) ErrorInvalidExpression(u"query expression not allowed");
  TKDBParseOptions queryOptions = Options - poAllowInto;
  if (Options.Contains(poAllowQueryParameters)) queryOptions = queryOptions + poAllowParameters;
  // The capture has to start while SELECT or TABLE is still current and end when the token after
  // the query is current, so that the node keeps the source text of the whole query.
  PushLiteral();
  TKDBTokenPtr query = ParseQuery(queryOptions);
  query->WriteTokenConstant(PopLiteral());
  return query;
}

TKDBTokenPtr TKDBExprParser::ParseParenthesized(TKDBParseOptions Options) {
  NextToken();  // (
  const TKDBParseOptions elementOptions = Options - poAllowAllColumns - poAllowRowValues - poForceRowValues;
  // When another "(" follows, the permission for row values passes inwards, so "((1, 2))" still
  // yields its row. The forcing option does not, so a forced "((5))" is wrapped once, by the outer
  // pair.
  const TKDBParseOptions innerOptions =
      IsToken(u'(') ? Options - poAllowAllColumns - poForceRowValues : elementOptions;
  TKDBTokenPtr result = ParseOr(innerOptions);
  result->WriteParentheses(true);
  // A comma turns the parentheses into a row value. With poForceRowValues a single value such as
  // "(5)" becomes a row of one element.
  if (IsToken(u',') || Options.Contains(poForceRowValues)) {
    if (!Options.Contains(poAllowRowValues)) ErrorInvalidExpression(u"row values not allowed");
    TKDBTokenPtr row = NewToken(ttROWVALUE);
    row->AssignPos(*result);
    // The parentheses turned out to belong to the row, so the mark set on the first element above
    // is taken back.
    result->WriteParentheses(false);
    AddArgument(row.get(), std::move(result));
    while (SkipToken(u',')) AddArgument(row.get(), ParseOr(elementOptions));
    result = std::move(row);
  }
  ExpectToken(u')');
  // A subtraction in parentheses may be followed by interval fields, as in "(a - b) DAY TO HOUR".
  // The node then becomes an interval subtraction with subtype 128 + 64 = 192, and its data type
  // replaces the one taken from the left operand.
  if (result->ReadTokenType() == ttBINARY && result->ReadTokenOperator() == toSUB) {
    int32_t dataType = 0;
    int32_t subType = 0;
    if (ParseIntervalQualifier(dataType, subType)) {
      result->WriteTokenOperator(toSUBINTERVAL);
      result->WriteDataType(dataType);
      result->WriteSubType(subType);
    }
  }
  return result;
}

TKDBTokenPtr TKDBExprParser::ParseFunctionOrColumn(TKDBParseOptions Options) {
  // One token of look-ahead tells a call from a column: "f(1)" is a call, while a name followed by
  // anything else is read as a column.
  if (!PeekToken(u'(')) return ParseColumnRef(Options);
  if (Options.Contains(poNoUDFs)) ErrorInvalidExpression(u"user-defined function references not allowed");
  TKDBTokenPtr token = NewToken(ttFUNCREF, toUDF);
  token->WriteName(TokenText());
  NextToken();
  ExpectToken(u'(');
  ParseCallArguments(token.get(), Options);
  return token;
}

// Entered with the token after "(" current and left with the token after ")" current. An empty
// list adds no arguments, and a bare "*" is refused as an argument.
void TKDBExprParser::ParseCallArguments(TKDBExprToken* Token, TKDBParseOptions Options) {
  if (!IsToken(u')')) {
    do {
      AddArgument(Token, ParseOr(Options - poAllowAllColumns));
    } while (SkipToken(u','));
  }
  ExpectToken(u')');
}

TKDBTokenPtr TKDBExprParser::ParseColumnRef(TKDBParseOptions Options) {
  TKDBTokenPtr token = NewToken(ttCOLUMNREF);
  token->WriteName(TokenText());
  NextToken();
  if (IsToken(u'.')) {
    // The name read first turns out to be the qualifier. In "t.c" it is copied to the source name
    // before the name is overwritten with c. When the expression merely tolerates qualifiers, t is
    // read and dropped.
    if (Options.Contains(poAllowTableQualifier))
      token->WriteSourceName(token->ReadName());
    else if (ReadExpr() == nullptr || !ReadExpr()->TableQualifierAllowed())
      ErrorInvalidExpression(u"table qualifier not allowed");
    NextToken();
    if (IsToken(u'*') || (ReadToken() == tkQuotedIdentifier && TokenText() == u"*")) {
      // A qualified wildcard such as "t.*" follows the same permission as a bare one, and a
      // subscript behind it is refused.
      if (!Options.Contains(poAllowAllColumns) || PeekToken(u'[')) ErrorInvalidExpression(WildcardNotAllowed);
      token->WriteName(u"*");
    } else if (IsIdentifierToken()) {
      token->WriteName(TokenText());
    } else {
      ErrorExpected(u"column name");
    }
    NextToken();
  }
  if (IsToken(u'[')) {
    TKDBTokenPtr subscript = NewClause();
    NextToken();
    AddArgument(subscript.get(), ParseAdditive(Options - poAllowAllColumns));
    ExpectToken(u']');
    AddArgument(token.get(), std::move(subscript));
  } else {
    // An empty argument holds the place of the missing subscript, so the first argument of a
    // column reference has the same meaning with or without one.
    AddNil(token.get());
  }
  ParseCollateAndDirection(token.get(), Options);
  return token;
}

// Takes the current token as the name without testing its kind, so the caller has to have checked
// it. The parentheses are optional: "p" and "p()" both give a node without arguments.
TKDBTokenPtr TKDBExprParser::ParseProcedureCall(TKDBParseOptions Options) {
  TKDBTokenPtr token = NewToken(ttPROCREF);
  token->WriteName(TokenText());
  NextToken();
  if (SkipToken(u'(')) ParseCallArguments(token.get(), Options);
  return token;
}

}  // namespace kdb
