// Data-type names in SQL text (CAST, column and parameter definitions, declarations), and the
// conversion format clauses after a CAST type or in IMPORT and EXPORT. The type's length,
// precision, scale and collation stay argument slots here; the validator turns them into the
// node's attributes.
#include "engine/base/kdbvalue.h"
#include "engine/sql/kdbexpr_parser.h"

namespace kdb {

// Tries the type names one by one; a match reads the word, sets type and subtype, then appends the
// slots that type needs. LengthRequired is passed to ParseTypeLength only, so it has no effect on
// numeric, date or large object types.
bool TKDBExprParser::ParseDataType(TKDBExprToken* Token, TKDBParseOptions Options, bool Optional,
                                   bool LengthRequired) {
  (void)Options;
  if (!IsToken(tkIdentifier)) {
    if (Optional) return false;
    ErrorExpected(u"data type");
  }
  // Stored before the matching, because SkipKeyword reads past the word. An Optional call that
  // answers False for an unknown identifier has therefore already changed Token's constant.
  Token->WriteTokenConstant(TokenText());
  const auto setType = [Token](int32_t DataType, int32_t SubType) {
    Token->WriteDataType(DataType);
    Token->WriteSubType(SubType);
  };
  if (SkipKeyword(u"BOOLEAN") || SkipKeyword(u"BOOL")) {
    setType(DataTypeBoolean, 0);
  } else if (SkipKeyword(u"SMALLINT")) {
    setType(DataTypeSmallInt, 0);
  } else if (SkipKeyword(u"INTEGER") || SkipKeyword(u"INT")) {
    setType(DataTypeInteger, 0);
  } else if (SkipKeyword(u"BIGINT")) {
    setType(DataTypeBigInt, 0);
  } else if (SkipKeyword(u"DECIMAL") || SkipKeyword(u"NUMERIC")) {
    setType(DataTypeDecimal, 0);
    // DECIMAL asks for nil slots when no "(" follows and FLOAT does not, so plain FLOAT and DOUBLE
    // PRECISION get no slots at all.
    ParsePrecisionAndScale(Token, true);
  } else if (SkipKeyword(u"FLOAT")) {
    setType(DataTypeFloat, 0);
    ParsePrecisionAndScale(Token, false);
  } else if (SkipKeyword(u"DOUBLE")) {
    ExpectKeyword(u"PRECISION");
    setType(DataTypeFloat, 0);
  } else if (SkipKeyword(u"CHARACTER")) {
    if (SkipKeyword(u"LARGE")) {
      ExpectKeyword(u"OBJECT");
      setType(DataTypeLargeObject, SubTypeCLOB);
      // The nil length keeps the collation in slot 1, where the character types have it; CLOB and
      // GUID below do the same.
      AddNil(Token);
      ParseOptionalCollation(Token);
    } else {
      const bool varying = SkipKeyword(u"VARYING");
      setType(DataTypeCharacter, varying ? SubTypeVarying : SubTypeFixed);
      // Without VARYING the type is Fixed and a missing length becomes 1; with it, a missing
      // length gives nil, or an error under LengthRequired.
      ParseTypeLength(Token, !varying, LengthRequired);
      ParseOptionalCollation(Token);
    }
  } else if (SkipKeyword(u"CHAR")) {
    const bool varying = SkipKeyword(u"VARYING");
    setType(DataTypeCharacter, varying ? SubTypeVarying : SubTypeFixed);
    ParseTypeLength(Token, !varying, LengthRequired);
    ParseOptionalCollation(Token);
  } else if (SkipKeyword(u"VARCHAR")) {
    setType(DataTypeCharacter, SubTypeVarying);
    ParseTypeLength(Token, false, LengthRequired);
    ParseOptionalCollation(Token);
  } else if (SkipKeyword(u"GUID")) {
    setType(DataTypeCharacter, SubTypeGUID);
    AddNil(Token);
    ParseOptionalCollation(Token);
  } else if (SkipKeyword(u"BYTE")) {
    const bool varying = SkipKeyword(u"VARYING");
    setType(DataTypeBytes, varying ? SubTypeVarying : SubTypeFixed);
    // Byte types stop at the length: no collation slot follows.
    ParseTypeLength(Token, !varying, LengthRequired);
  } else if (SkipKeyword(u"VARBYTE")) {
    setType(DataTypeBytes, SubTypeVarying);
    ParseTypeLength(Token, false, LengthRequired);
  } else if (SkipKeyword(u"BINARY")) {
    ExpectKeyword(u"LARGE");
    ExpectKeyword(u"OBJECT");
    setType(DataTypeLargeObject, 0);
  } else if (SkipKeyword(u"BLOB")) {
    setType(DataTypeLargeObject, 0);
  } else if (SkipKeyword(u"CLOB")) {
    setType(DataTypeLargeObject, SubTypeCLOB);
    AddNil(Token);
    ParseOptionalCollation(Token);
  } else if (SkipKeyword(u"DATE")) {
    setType(DataTypeDate, 0);
  } else if (SkipKeyword(u"TIME")) {
    setType(DataTypeTime, 0);
  } else if (SkipKeyword(u"TIMESTAMP")) {
    setType(DataTypeTimeStamp, 0);
  } else if (SkipKeyword(u"INTERVAL")) {
    int32_t dataType = 0;
    int32_t subType = 0;
    // The unit words decide both numbers, so the type is set only after the qualifier has been
    // read.
    if (!ParseIntervalQualifier(dataType, subType))
      ErrorExpected(u"YEAR, MONTH, DAY, HOUR, MINUTE, SECOND, MSECOND");
    setType(dataType, subType);
  } else {
    if (Optional) return false;
    ErrorExpected(u"data type");
  }
  return true;
}

// Slot 0: "(" length ")", a length of 1 for a fixed type without one, or nil.
void TKDBExprParser::ParseTypeLength(TKDBExprToken* Token, bool Fixed, bool LengthRequired) {
  // The order of the tests matters: a fixed type without a length gets 1 even under
  // LengthRequired. In the LengthRequired branch "(" is already known to be absent, so ExpectToken
  // is there to raise.
  if (IsToken(u'(')) {
    Token->WriteParentheses(true);
    NextToken();
    AddArgument(Token, ParsePrimary({}));
    ExpectToken(u')');
  } else if (Fixed) {
    AddArgument(Token, NewConstant(ttCONST, DataTypeInteger, u"1"));
  } else if (LengthRequired) {
    ExpectToken(u'(');
  } else {
    AddNil(Token);
  }
}

// With "(": precision and, when given, scale. Without: two nil slots, or none.
void TKDBExprParser::ParsePrecisionAndScale(TKDBExprToken* Token, bool NilsWithout) {
  // DECIMAL(10,2) fills slots 0 and 1, DECIMAL(10) slot 0 alone, and plain DECIMAL gets two nils,
  // so the scale slot does not exist in every case.
  if (SkipToken(u'(')) {
    Token->WriteParentheses(true);
    AddArgument(Token, ParsePrimary({}));
    if (SkipToken(u',')) AddArgument(Token, ParsePrimary({}));
    ExpectToken(u')');
  } else if (NilsWithout) {
    AddNil(Token);
    AddNil(Token);
  }
}

void TKDBExprParser::ParseOptionalCollation(TKDBExprToken* Token) {
  if (SkipKeyword(u"COLLATE"))
    AddArgument(Token, ParseCollationName());
  else
    AddNil(Token);
}

// The clauses are read in one order, date, time, decimal, Boolean; one written after a later one
// is left unread and its slot is nil.
void TKDBExprParser::ParseCastFormats(TKDBExprToken* Token) {
  if (SkipKeyword(u"DATE")) {
    ExpectKeyword(u"FORMAT");
    AddArgument(Token, ParsePrimary({}));
  } else {
    AddNil(Token);
  }
  if (SkipKeyword(u"TIME")) {
    ExpectKeyword(u"FORMAT");
    TKDBTokenPtr format = ParsePrimary({});
    // The AM and PM literals become arguments of the format itself, so the time format still takes
    // one slot of Token. Both are given or neither, and two nils stand in when they are absent.
    if (SkipKeyword(u"AM")) {
      ExpectKeyword(u"LITERAL");
      AddArgument(format.get(), ParsePrimary({}));
      ExpectKeyword(u"PM");
      ExpectKeyword(u"LITERAL");
      AddArgument(format.get(), ParsePrimary({}));
    } else {
      AddNil(format.get());
      AddNil(format.get());
    }
    AddArgument(Token, std::move(format));
  } else {
    AddNil(Token);
  }
  if (SkipKeyword(u"DECIMAL")) {
    ExpectKeyword(u"CHAR");
    AddArgument(Token, ParsePrimary({}));
  } else {
    AddNil(Token);
  }
  if (SkipKeyword(u"BOOLEAN")) {
    // Slot 0 is the TRUE text and slot 1 the FALSE text; after BOOLEAN both are required, in this
    // order.
    TKDBTokenPtr literals = NewClause();
    ExpectKeyword(u"TRUE");
    ExpectKeyword(u"LITERAL");
    AddArgument(literals.get(), ParsePrimary({}));
    ExpectKeyword(u"FALSE");
    ExpectKeyword(u"LITERAL");
    AddArgument(literals.get(), ParsePrimary({}));
    AddArgument(Token, std::move(literals));
  } else {
    AddNil(Token);
  }
}

}  // namespace kdb
