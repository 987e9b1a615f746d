// Typing of expressions: result types of operators on columns and literals, the operand errors
// with their texts and positions, dynamic parameters, predicates, literal texts, row values,
// the required type of a whole expression, the boolean transformation, CAST, declared types
// and the common type of result lists.
#include <gtest/gtest.h>

#include "tests/engine/sql/validator_helpers.h"

using namespace kdb;
using namespace kdb::testing_validator;

namespace {

// Each case pairs a select item with the compact type text the helper builds from the validated
// item. Lengths are worked out from the operands: G adds 5 and B adds 20, so G + B gives len=25
// and G + G gives len=10. The scale of C survives both division and negation. H * 2 and 2 * H must
// agree, so the order of the operands may not change the result.
TEST(ValidatorExpressionTypes, OperatorsYieldTheResultTypes) {
  const TypeCase cases[] = {
      {u"S + S", "6"},
      {u"A + L", "7"},
      {u"A / A", "8"},
      {u"A / C", "9 scale=2"},
      {u"L MOD A", "7"},
      {u"C * C", "9 scale=2"},
      {u"D - D", "14/128"},
      {u"TS - D", "14/248"},
      {u"TM - TM", "14/120"},
      {u"D + H", "12"},
      {u"TS - YM", "12"},
      {u"H * 2", "14/64"},
      {u"2 * H", "14/64"},
      {u"H + HM", "14/96"},
      {u"G + B", "1 len=25"},
      {u"G + G", "1/130 len=10"},
      {u"B + M", "3/150 len=20"},
      {u"Y + Y", "2/130 len=8"},
      {u"- C", "9 scale=2"},
      {u"NOT F", "4"},
      {u"A > 1 AND F", "4"},
      {u"(TS - D) DAY", "14/128"},
      {u"(TM - TM) HOUR TO MINUTE", "14/96"},
  };
  ExpectSelectItemTypes(cases);
}

TEST(ValidatorExpressionTypes, OperandErrorsNameTheExpectedTypesAtTheLeftmostToken) {
  const ErrorCase cases[] = {
      {u"'a' + 1", "Expected Char, GUID, or VarChar expression but instead found 1", 1, 7},
      {u"A + (B * 2)",
       "Expected SmallInt, Integer, BigInt, Float, Decimal, Interval Year, Interval Day, Interval "
       "Hour, Interval Minute, Interval Second, or Interval MSecond expression but instead found "
       "\"B\"",
       1, 6},
      {u"A +\n  (2 * 'x')",
       "Expected SmallInt, Integer, BigInt, Float, Decimal, Interval Year, Interval Day, "
       "Interval Hour, Interval Minute, Interval Second, or Interval MSecond expression but "
       "instead found 'x'",
       2, 8},
      {u"F + F",
       "Expected Char, GUID, VarChar, Byte, GUID, VarByte, CLOB, BLOB, SmallInt, Integer, BigInt, Float, "
       "Decimal, Date, Time, Timestamp, Interval Year, Interval Year To Month, Interval Day, Interval Day "
       "To Hour, Interval Day To Minute, Interval Day To Second, Interval Day To MSecond, Interval Hour, "
       "Interval Hour To Minute, Interval Hour To Second, Interval Hour To MSecond, Interval Minute, "
       "Interval Minute To Second, Interval Minute To MSecond, Interval Second, Interval Second To "
       "MSecond, or Interval MSecond expression but instead found \"F\"",
       1, 1},
      {u"D = TM", "Expected Date or Timestamp expression but instead found \"TM\"", 1, 5},
      {u"A = NULL",
       "Expected Boolean, SmallInt, Integer, BigInt, Float, Decimal, Interval Year, Interval Day, "
       "Interval Hour, Interval Minute, Interval Second, or Interval MSecond expression but instead "
       "found NULL",
       1, 5},
      {u"HM = H", "Expected Interval Hour To Minute expression but instead found \"H\"", 1, 6},
      {u"NOT A", "Expected Boolean expression but instead found \"A\"", 1, 5},
      {u"- B",
       "Expected SmallInt, Integer, BigInt, Float, Decimal, Interval Year, Interval Year To Month, Interval "
       "Day, Interval Day To Hour, Interval Day To Minute, Interval Day To Second, Interval Day To MSecond, "
       "Interval Hour, Interval Hour To Minute, Interval Hour To Second, Interval Hour To MSecond, "
       "Interval Minute, Interval Minute To Second, Interval Minute To MSecond, Interval Second, Interval "
       "Second To MSecond, or Interval MSecond expression but instead found \"B\"",
       1, 3},
      {u"H * H", "Expected SmallInt, Integer, or BigInt expression but instead found \"H\"", 1, 5},
      {u"(D - TM) DAY", "Expected Date expression but instead found \"TM\"", 1, 6},
      {u"DATE '2024-02-30'", "Expected Date expression but instead found DATE '2024-02-30'", 1, 1},
      {u"TIME '25:00'", "Expected Time expression but instead found TIME '25:00'", 1, 1},
      {u"TIMESTAMP '2024-01-01 10:61'",
       "Expected Timestamp expression but instead found TIMESTAMP '2024-01-01 10:61'", 1, 1},
      {u"INTERVAL '1 year' YEAR",
       "Expected Interval Year or Interval Year To Month expression but instead found INTERVAL '1 year' YEAR",
       1, 1},
  };
  // The prefix and suffix turn each item into a query over T, so that the column names can be
  // resolved.
  ExpectQueryFailures(cases, u"SELECT ", u" FROM T");
}

// The literal 1 stands at column 14 of the compiled text, yet the failure must carry 12 and 3
// exactly as set. A given start position therefore takes the place of the token's own position and
// is not added to it.
TEST(ValidatorExpressionTypes, ErrorsUseTheExpressionsStartPosition) {
  ValidatorFixture f;
  f.Expr.WriteStartLine(12);
  f.Expr.WriteStartColumn(3);
  Failure failure = f.Compile(u"SELECT 'a' + 1 FROM T", TParseKind::Query);
  EXPECT_EQ(failure.Message, "Expected Char, GUID, or VarChar expression but instead found 1");
  EXPECT_EQ(failure.Line, 12);
  EXPECT_EQ(failure.Column, 3);
}

// The seven parameters are numbered from left to right through the WHERE clause, and each gets its
// type from the other operand: the first from A, the third from C including its scale, the fourth
// and fifth both from D. The sixth takes the type of S rather than that of the literal beside it,
// and the last becomes the type NOT requires.
TEST(ValidatorDynamicParams, TakeTheTypeOfWhatTheyMeet) {
  ValidatorFixture f;
  ASSERT_EQ(f.Compile(u"SELECT * FROM T WHERE A = ? AND B LIKE ? AND ? < C AND D BETWEEN ? AND ? AND "
                      u"S IN (?, 1) AND NOT ?",
                      TParseKind::Query)
                .Message,
            "no error");
  TKDBExprToken* params = f.Tree()->ReadArgument(QueryParamsSlot);
  // The count is asserted before the loop, because the loop indexes seven arguments and the types
  // array by the same number.
  ASSERT_EQ(params->ReadNumArguments(), 7);
  const char* types[] = {"6", "1", "9 scale=2", "10", "10", "5", "4"};
  for (int32_t index = 0; index < 7; ++index) {
    TKDBExprToken* param = params->ReadArgument(index);
    EXPECT_EQ(param->ReadTokenType(), ttDYNPARAM);
    // Names count from 1 while argument slots count from 0, so slot 0 holds Parameter1.
    EXPECT_EQ(ToUtf8(param->ReadName()), "Parameter" + std::to_string(index + 1));
    EXPECT_EQ(param->ReadTokenOperator(), toINPUT);
    // A varying text parameter takes no length: any value may be bound.
    EXPECT_EQ(TypeOf(param), types[index]) << index;
  }
}

// With no typed operand at hand there is nothing to infer from, and the first parameter is the one
// reported. In "- ? > 1" the literal 1 does not help: the minus needs the type of its own operand
// first, so the error is at column 3.
TEST(ValidatorDynamicParams, TwoParametersOfUnknownTypeAreRefused) {
  const ErrorCase cases[] = {
      {u"? = ?", "Invalid expression ? found, dynamic parameter type cannot be inferred", 1, 1},
      {u"- ? > 1", "Invalid expression ? found, dynamic parameter type cannot be inferred", 1, 3},
      {u"? LIKE ?", "Invalid expression ? found, dynamic parameter type cannot be inferred", 1, 1},
      {u"? IN (?, ?)", "Invalid expression ? found, dynamic parameter type cannot be inferred", 1, 1},
  };
  ExpectQueryFailures(cases, u"SELECT * FROM T WHERE ");
}

// A plain expression has no query node whose slot could hold the parameter list. The failure is
// thus a missing parameter, although the 5 beside it would have supplied a type.
TEST(ValidatorDynamicParams, OutsideAnyQueryHaveNoList) {
  ValidatorFixture f;
  EXPECT_EQ(f.Compile(u"? = 5").Message,
            "Invalid expression ? found, the referenced dynamic parameter does not exist");
}

// The operand type is checked before the demand for a text index: A CONTAINS fails on its type,
// while G, a text column, gets as far as the index message. When a row value meets a scalar, the
// scalar is blamed on whichever side it stands, at column 10 in (A, B) = 1 and at column 1 in A =
// (1, 2). Row values are reported at their first member, not at the parenthesis.
TEST(ValidatorPredicates, CheckTheirOperands) {
  const ErrorCase cases[] = {
      {u"A LIKE 'x'", "Expected Char, GUID, or VarChar expression but instead found \"A\"", 1, 1},
      {u"B LIKE 'x' ESCAPE 'ab'", "Invalid expression 'ab' found, only a single character allowed", 1, 19},
      {u"B LIKE 'x' ESCAPE B", "Expected constant value expression but instead found \"B\"", 1, 19},
      {u"A BETWEEN 1 AND 'z'",
       "Expected Boolean, SmallInt, Integer, BigInt, Float, Decimal, Interval Year, "
       "Interval Day, Interval Hour, Interval Minute, Interval Second, or Interval MSecond "
       "expression but instead found 'z'",
       1, 17},
      {u"D IN (DATE '2024-01-01', 3)", "Expected Date or Timestamp expression but instead found 3", 1, 26},
      {u"'x' CONTAINS B", "Expected column name expression but instead found 'x'", 1, 1},
      {u"A CONTAINS 'x'", "Expected Char, GUID, or VarChar expression but instead found \"A\"", 1, 1},
      {u"G CONTAINS 'x'",
       "Invalid expression \"G\" found, CONTAINS or DOES NOT CONTAIN can only be used with a text-indexed "
       "column with "
       "a matching collation",
       1, 1},
      {u"(A, B) = (1, 'x', 3)",
       "Invalid expression (1, 'x', 3) found, invalid number of row value members specified", 1, 11},
      {u"(A, B) = 1", "Expected row value but instead found 1", 1, 10},
      {u"A = (1, 2)", "Expected row value but instead found \"A\"", 1, 1},
      {u"(A, B) + 1 = 2", "Invalid expression (\"A\", \"B\") found, row values not allowed", 1, 2},
  };
  ExpectQueryFailures(cases, u"SELECT * FROM T WHERE ");
}

// These are the accepting counterparts of the operand errors: an empty IN list, row values against
// lists and subqueries of the same width, a date compared with a timestamp, and a Boolean with an
// integer.
TEST(ValidatorPredicates, AcceptMatchingOperands) {
  // One fixture compiles all the texts in turn, so a compile must leave nothing behind that
  // disturbs the next one.
  ValidatorFixture f;
  for (const char16_t* text :
       {u"B CONTAINS 'word'", u"B DOES NOT CONTAIN ANY 'a b'", u"B LIKE 'a%' ESCAPE ''", u"X IS NULL",
        u"(A, B) = (1, 'x')", u"(A, B) IN ((1, 'x'), (2, 'y'))", u"A IN ()", u"A NOT BETWEEN S AND L",
        u"A IN (SELECT K FROM U)", u"(A, B) IN (SELECT A, E FROM U)", u"D = TS", u"F = 1"}) {
    Failure failure = f.Compile(KString(u"SELECT * FROM T WHERE ") + text, TParseKind::Query);
    EXPECT_EQ(failure.Message, "no error") << ToUtf8(text);
  }
}

// RequiredDataType stays set from one compile to the next until it is assigned again. Under
// Boolean the integer result of 1 + 1 passes and text does not; under TimeStamp a date passes and
// a time does not. A row value is refused as a whole, whatever type is required.
TEST(ValidatorRequiredType, ChecksTheWholeExpressionByTheAssignmentRule) {
  ValidatorFixture f;
  f.Expr.RequiredDataType = DataTypeBoolean;
  Failure failure = f.Compile(u"'yes'");
  EXPECT_EQ(failure.Message,
            "Expected NULL, Boolean, SmallInt, Integer, or BigInt expression but instead found 'yes'");
  EXPECT_EQ(f.Compile(u"1 + 1").Message, "no error");
  EXPECT_EQ(f.Compile(u"1 > 0").Message, "no error");
  EXPECT_EQ(f.Compile(u"(1, 2)").Message, "Expected expression but instead found (1, 2)");
  f.Expr.RequiredDataType = DataTypeTimeStamp;
  EXPECT_EQ(f.Compile(u"DATE '2024-01-01'").Message, "no error");
  EXPECT_EQ(f.Compile(u"TIME '10:00'").Message,
            "Expected NULL, Date, or Timestamp expression but instead found TIME '10:00'");
}

// A bare Boolean operand becomes "= TRUE" and a negated one becomes "<> TRUE", which removes the
// NOT. The integer column A is treated the same way, since integers are accepted as conditions. B
// = 'x' is a comparison already and stays as it is.
TEST(ValidatorBooleanTransform, TurnsBooleanValuesIntoComparisonsWithTrue) {
  ValidatorFixture f;
  ASSERT_EQ(f.Compile(u"SELECT A FROM T WHERE F AND NOT A AND B = 'x'", TParseKind::Query).Message,
            "no error");
  // WHERE moved to T's conditions; its text shows the explicit comparisons.
  TKDBExprToken* source = f.Tree()->ReadArgument(QueryFromSlot)->ReadArgument(0);
  TKDBExprToken* conditions = source->ReadArgument(SourceConditionsSlot);
  // The whole AND chain arrives as a single condition, so argument 0 holds the complete text
  // compared below.
  ASSERT_EQ(conditions->ReadNumArguments(), 1);
  EXPECT_EQ(ToUtf8(f.Expr.Build(conditions->ReadArgument(0), false, false, false)),
            "\"F\" = TRUE AND \"A\" <> TRUE AND \"B\" = 'x'");
}

// F inside IF is an argument, not a filter of its own, and must keep its form; F = FALSE is
// already a comparison and must not be wrapped in a second one.
TEST(ValidatorBooleanTransform, AppliesToFiltersButNotOperands) {
  ValidatorFixture f;
  f.Expr.Kind = TParseKind::Expression;
  ASSERT_EQ(f.Compile(u"SELECT A FROM T WHERE F = FALSE OR IF(F, 1, 0) > 0", TParseKind::Query).Message,
            "no error");
  TKDBExprToken* source = f.Tree()->ReadArgument(QueryFromSlot)->ReadArgument(0);
  EXPECT_EQ(
      ToUtf8(f.Expr.Build(source->ReadArgument(SourceConditionsSlot)->ReadArgument(0), false, false, false)),
      "\"F\" = FALSE OR IF(\"F\", 1, 0) > 0");
}

// The permitted sources depend on the target: a date cannot become a time, and a GUID cannot
// become a Boolean. The inner CAST is quoted in its rebuilt form, CAST("B", GUID), not as it was
// typed. Errors in the target's own options point at the option, such as the 0 in VARCHAR(0) at
// column 19.
TEST(ValidatorCast, ChecksTheSourceAgainstTheTarget) {
  const ErrorCase cases[] = {
      {u"CAST(D AS TIME)",
       "Expected Char, VarChar, Byte, VarByte, Time, or Timestamp expression but instead found "
       "\"D\"",
       1, 6},
      {u"CAST(CAST(B AS GUID) AS BOOLEAN)",
       "Expected Char, VarChar, Byte, VarByte, Boolean, SmallInt, Integer, BigInt, Float, or Decimal "
       "expression but "
       "instead found CAST(\"B\", GUID)",
       1, 6},
      {u"CAST(B AS VARCHAR(0))", "Invalid expression 0 found, an invalid length was specified", 1, 19},
      {u"CAST(B AS DATE DATE FORMAT B)", "Expected constant value expression but instead found \"B\"", 1, 28},
      {u"CAST(C AS VARCHAR DECIMAL CHAR '')",
       "Invalid expression '' found, the decimal character cannot be empty", 1, 32},
      {u"CAST(B AS VARCHAR COLLATE NOPE)", "The collation NOPE does not exist", 1, 27},
  };
  ExpectQueryFailures(cases, u"SELECT ", u" FROM T");
}

// The type comes from the declaration, not from the source. CHAR without a length means len=1,
// GUID has a fixed length of 38 and CLOB reports none. DECIMAL(12,3) shows only its scale here.
// Even NULL leaves the cast with the declared type, and a COLLATE clause adds the collation.
TEST(ValidatorCast, TakesTheDeclaredType) {
  const TypeCase cases[] = {
      {u"CAST(A AS VARCHAR(30))", "1 len=30"},
      {u"CAST(A AS CHAR)", "1/130 len=1"},
      {u"CAST(B AS GUID)", "1/140 len=38"},
      {u"CAST(B AS BYTE(3))", "2/130 len=3"},
      {u"CAST(B AS DECIMAL(12,3))", "9 scale=3"},
      {u"CAST(B AS VARCHAR(10) COLLATE DEU_CI)", "1 len=10 coll=1049607"},
      {u"CAST(B AS CLOB COLLATE DEU_CI)", "3/150 coll=1049607"},
      {u"CAST(NULL AS DATE)", "10"},
      {u"CAST(H AS INTEGER)", "6"},
      {u"CAST(YM AS VARCHAR(10))", "1 len=10"},
  };
  ExpectSelectItemTypes(cases);
}

// Unlike concatenation, a result list takes the longest length and not the sum: COALESCE(G, B) has
// len=20, where G + B has 25. NULL entries contribute nothing, so COALESCE(NULL, G, NULL) keeps
// G's 5. Conditions do not count either: IF(F, A, R) is typed from A and R alone.
TEST(ValidatorResultLists, WidenToTheCommonType) {
  const TypeCase cases[] = {
      {u"COALESCE(S, C)", "9 scale=2"},
      {u"COALESCE(G, B)", "1 len=20"},
      {u"COALESCE(NULL, G, NULL)", "1/130 len=5"},
      {u"COALESCE(G, M)", "3/150"},
      {u"IFNULL(A, S, L)", "7"},
      {u"IF(F, A, R)", "8"},
      {u"NULLIF(A, 3)", "6"},
      {u"CASE A WHEN 1 THEN S WHEN 2 THEN C END", "9 scale=2"},
      {u"CASE WHEN F THEN 'ab' ELSE B END", "1 len=20"},
  };
  ExpectSelectItemTypes(cases);
}

// When all candidates are NULL there is no type to choose, and the first NULL is reported.
// Otherwise the first typed candidate sets what the later ones must match, so 'x' is blamed and
// not A or 1. CASE WHEN A passes its condition because integers are allowed there, while the text
// column B is refused at column 11.
TEST(ValidatorResultLists, NeedOneTypedCandidate) {
  const ErrorCase cases[] = {
      {u"COALESCE(NULL, NULL)",
       "Invalid expression NULL found, at least one of the result expressions must be non-NULL", 1, 10},
      {u"COALESCE(A)",
       "Invalid expression COALESCE(\"A\") found, the COALESCE function must contain more than one "
       "argument",
       1, 1},
      {u"COALESCE(A, 'x')",
       "Expected NULL, SmallInt, Integer, BigInt, Float, Decimal, Interval Year, Interval Day, "
       "Interval Hour, Interval Minute, Interval Second, or Interval MSecond expression but "
       "instead found 'x'",
       1, 13},
      {u"CASE WHEN A THEN 1 ELSE 'x' END",
       "Expected NULL, SmallInt, Integer, BigInt, Float, Decimal, Interval Year, Interval Day, Interval "
       "Hour, "
       "Interval Minute, Interval Second, or Interval MSecond expression but instead found 'x'",
       1, 25},
      {u"CASE WHEN B THEN 1 END",
       "Expected Boolean, SmallInt, Integer, or BigInt expression but instead found \"B\"", 1, 11},
  };
  ExpectQueryFailures(cases, u"SELECT ", u" FROM T");
}

}  // namespace
