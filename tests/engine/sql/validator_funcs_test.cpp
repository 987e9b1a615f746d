// Function validation: result types of the built-in functions over T's columns, their
// argument errors, parameter typing, user-defined functions against the stored function, and
// the functions without a validator.
#include <gtest/gtest.h>

#include "tests/engine/sql/validator_helpers.h"

using namespace kdb;
using namespace kdb::testing_validator;

namespace {

// Checks the function side of the validator by compiling whole queries over the fixture's table T
// and reading back types, messages, parameters or events. Result types and argument errors are
// table-driven: each row is spliced between SELECT and FROM T and handed to the shared helpers.
// The other two tests keep their own fixture, since they look at the compiled tree or the recorded
// events afterwards. Types are compared in TypeOf's compact form, which leaves out every attribute
// that is zero.
TEST(ValidatorFunctions, YieldTheirResultTypes) {
  // Lengths follow from the arguments: REPEAT(G, 3) is 5 * 3 = 15 and CONCAT(G WITH B) is 5 + 20 =
  // 25. LEFT(B, 3) takes its constant count, while RIGHT(B, A) cannot know the count and keeps B's
  // 20. LEFT(G, 2) shows no subtype although G is a fixed-length column.
  const TypeCase cases[] = {
      {u"SUM(S)", "6"},
      {u"SUM(A)", "7"},
      {u"SUM(C)", "9 scale=2"},
      {u"RUNSUM(H)", "14/64"},
      {u"AVG(D)", "10"},
      {u"STDDEV(A)", "8"},
      {u"COUNT(*)", "6"},
      {u"MIN(B)", "1 len=20"},
      {u"LIST(B, ';')", "3/150"},
      {u"LEFT(B, 3)", "1 len=3"},
      {u"RIGHT(B, A)", "1 len=20"},
      {u"LEFT(G, 2)", "1 len=2"},
      {u"LEFT(B, -1)", "1 len=60"},
      {u"REPEAT(G, 3)", "1 len=15"},
      {u"SUBSTRING(B FROM 2 FOR 5)", "1 len=5"},
      {u"SUBSTRING(G FROM 2)", "1 len=5"},
      {u"TRIM(BOTH ' ' FROM G)", "1 len=5"},
      {u"REPLACE('a' WITH 'b' IN G)", "1 len=5"},
      {u"CONCAT(G WITH B)", "1 len=25"},
      {u"UPPER(M)", "3/150"},
      {u"LENGTH(M)", "6"},
      {u"POS('a' IN B)", "6"},
      {u"QUOTEDSTR(G, '\"')", "1 len=5"},
      {u"ABS(H)", "14/64"},
      {u"ABS(S)", "5"},
      {u"CEILING(R)", "6"},
      {u"SIGN(C)", "6"},
      {u"POWER(A, 2)", "8"},
      {u"ROUND(C, 1)", "9 scale=2"},
      {u"TRUNCATE(R)", "8"},
      {u"RAND()", "8"},
      {u"RAND(10)", "6"},
      {u"PI()", "8"},
      {u"SQRT(A)", "8"},
      {u"EXTRACT(YEAR FROM D)", "6"},
      {u"EXTRACT(MONTH FROM YM)", "6"},
      {u"EXTRACT(MINUTE FROM HM)", "6"},
      {u"EXTRACT(DAYOFWEEK FROM TS)", "6"},
      {u"EXISTS(SELECT K FROM U)", "4"},
      {u"CURRENT_DATE", "10"},
      {u"CURRENT_GUID", "1/140 len=38"},
      {u"Twice(A)", "6"},
  };
  ExpectSelectItemTypes(cases);
}

TEST(ValidatorFunctions, CheckTheirArguments) {
  const char* numeric =
      "Expected SmallInt, Integer, BigInt, Float, or Decimal expression but instead found \"B\"";
  const char* integer = "Expected SmallInt, Integer, or BigInt expression but instead found \"B\"";
  const char* text = "Expected Char, GUID, or VarChar expression but instead found \"A\"";
  // The text for a value that must suit an Integer. Twice(B) meets it through parameter N,
  // COALESCE(A, B) through the type of its first argument.
  const char* assignable =
      "Expected NULL, SmallInt, Integer, BigInt, Float, Decimal, Interval Year, Interval Day, Interval Hour, "
      "Interval Minute, Interval Second, or Interval MSecond expression but instead found \"B\"";
  // Positions point at the offending argument, not at the call: in ATAN2(A, B) the B stands at
  // column 10. An unknown function is reported at its own name, column 1.
  const ErrorCase cases[] = {
      {u"SIN(B)", numeric, 1, 5},
      {u"ATAN2(A, B)", numeric, 1, 10},
      {u"ROUND(C, B)", integer, 1, 10},
      {u"LEFT(B, B)", integer, 1, 9},
      {u"UPPER(A)", text, 1, 7},
      {u"LENGTH(A)", "Expected Char, GUID, VarChar, CLOB, or BLOB expression but instead found \"A\"", 1, 8},
      {u"QUOTEDSTR(B, '')", "Invalid expression '' found, only a single character allowed", 1, 14},
      {u"QUOTEDSTR(B, '<>')", "Invalid expression '<>' found, only a single character allowed", 1, 14},
      {u"QUOTEDSTR(B, G)", "Expected constant value expression but instead found \"G\"", 1, 14},
      {u"EXTRACT(HOUR FROM D)",
       "Expected Time, Timestamp, Interval Day To Hour, Interval Day To Minute, Interval Day To Second, "
       "Interval "
       "Day To MSecond, Interval Hour, Interval Hour To Minute, Interval Hour To Second, or Interval Hour To "
       "MSecond "
       "expression but instead found \"D\"",
       1, 19},
      {u"EXTRACT(DAY FROM H)",
       "Expected Date, Timestamp, Interval Day, Interval Day To Hour, Interval Day To Minute, Interval Day "
       "To "
       "Second, or Interval Day To MSecond expression but instead found \"H\"",
       1, 18},
      {u"EXTRACT(YEAR FROM TM)",
       "Expected Date, Timestamp, Interval Year, or Interval Year To Month expression but "
       "instead found \"TM\"",
       1, 19},
      {u"SUM(B)",
       "Expected SmallInt, Integer, BigInt, Float, Decimal, Interval Year, Interval Year To Month, Interval "
       "Day, Interval Day To Hour, Interval Day To Minute, Interval Day To Second, Interval Day To "
       "MSecond, Interval Hour, Interval Hour To Minute, Interval Hour To Second, Interval Hour To "
       "MSecond, Interval Minute, Interval Minute To Second, Interval Minute To MSecond, Interval Second, "
       "Interval Second To MSecond, or Interval MSecond expression but instead found \"B\"",
       1, 5},
      {u"MAX(X)", "Invalid expression \"X\" found, BLOB expressions not allowed", 1, 5},
      {u"ABS((A, 1))", "Invalid expression (\"A\", 1) found, row values not allowed", 1, 6},
      {u"INTRANSACTION(1)", "Expected Char, GUID, or VarChar expression but instead found 1", 1, 15},
      {u"Twice(A, 2)", "Invalid expression 2 found, invalid number of parameters specified", 1, 10},
      {u"Twice(B)", assignable, 1, 7},
      {u"Nope(1)", "The function Nope does not exist", 1, 1},
      {u"IF(B, 1, 2)", "Expected Boolean, SmallInt, Integer, or BigInt expression but instead found \"B\"", 1,
       4},
      // NULLIF refuses a row only as its first argument; the second meets the common type.
      {u"NULLIF((A, 1), 2)", "Invalid expression (\"A\", 1) found, row values not allowed", 1, 9},
      {u"NULLIF(A, (1, 2))", "Expected expression but instead found (1, 2)", 1, 12},
      {u"COALESCE(A, B)", assignable, 1, 13},
  };
  ExpectQueryFailures(cases, u"SELECT ", u" FROM T");
}

TEST(ValidatorFunctions, TypeDynamicParameters) {
  ValidatorFixture f;
  // Each question mark has no type of its own and must take one from the place where it stands;
  // for Twice(?) that is the stored parameter's Integer.
  ASSERT_EQ(f.Compile(u"SELECT * FROM T WHERE ABS(?) > 1 AND SUBSTRING(? FROM 1 FOR 2) = 'x' AND "
                      u"EXTRACT(DAY FROM ?) = 1 AND IF(?, 1, 2) = 1 AND LEFT(B, ?) = 'y' AND Twice(?) = 4",
                      TParseKind::Query)
                .Message,
            "no error");
  TKDBExprToken* params = f.Tree()->ReadArgument(QueryParamsSlot);
  const char* types[] = {"8", "1", "12", "4", "6", "6"};
  // The count is asserted first, so that the loop below reads six existing entries, in the order
  // the marks appear in the text.
  ASSERT_EQ(params->ReadNumArguments(), 6);
  for (int32_t index = 0; index < 6; ++index)
    EXPECT_EQ(TypeOf(params->ReadArgument(index)), types[index]) << index;
}

TEST(ValidatorFunctions, ReportWhatTheyUse) {
  ValidatorFixture f;
  ASSERT_EQ(f.Compile(u"SELECT Twice(A), UPPER(B), CURRENT_DATE FROM T", TParseKind::Query).Message,
            "no error");
  std::vector<std::string> functions;
  // Tables and columns are recorded in the same list, so only entries that begin with the function
  // prefix are kept.
  for (const std::string& event : f.Expr.Events)
    if (event.rfind("function ", 0) == 0) functions.push_back(event);
  // The comparison fixes the order as well, which is that of the select list. A name follows the
  // operator only where the token has one, as TWICE does; the built-in functions show the operator
  // alone.
  EXPECT_EQ(functions,
            (std::vector<std::string>{"function toUDF TWICE", "function toUPPER", "function toCURDATE"}));
}

}  // namespace
