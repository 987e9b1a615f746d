// A comparison of a column with a constant of another type keeps the constant converted to the
// column's type: every row must compare as it does against the same value read from a table
// row, where nothing is kept (integers against floating, decimal and wider columns, booleans,
// dates against timestamps and back, NULLs, a conversion that fails), in each execution of a
// prepared statement, also where a row scan binds the constant once for the scan.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/engine/exec/query_helpers.h"

namespace kdb {
namespace {

using Texts = std::vector<std::string>;

class ConstantComparisons : public testing::QueryTest {
 protected:
  void SetUp() override {
    QueryTest::SetUp();
    Sql(u"CREATE TABLE V (ID INTEGER, S SMALLINT, I INTEGER, B BIGINT, F FLOAT, D DECIMAL(10,2), L BOOLEAN, "
        u"DT DATE, TM TIME, TS TIMESTAMP, PRIMARY KEY (ID))");
    Sql(u"INSERT INTO V VALUES (1, 1, 5, 5, 2.5, 2.5, TRUE, DATE '2020-02-29', TIME '08:30:00', "
        u"TIMESTAMP '2020-03-01 09:00:00')");
    Sql(u"INSERT INTO V VALUES (2, 7, 7, 7000000000, 100, 100, FALSE, DATE '2020-03-01', TIME '12:00:00', "
        u"TIMESTAMP '2020-03-01 00:00:00')");
    Sql(u"INSERT INTO V VALUES (3, 8, 8, -3, 100.25, 3, TRUE, DATE '2021-01-01', TIME '23:59:59', "
        u"TIMESTAMP '2019-12-31 23:59:59')");
    Sql(u"INSERT INTO V VALUES (4, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL)");
    Sql(u"INSERT INTO V VALUES (5, -2, -7, 7, -0.5, -0.5, FALSE, DATE '2020-03-02', TIME '12:00:01', "
        u"TIMESTAMP '2020-03-02 12:00:00')");
    // One row holding each constant below in a column of the constant's own type.
    Sql(u"CREATE TABLE K (KI INTEGER, KF FLOAT, KT VARCHAR(30), KDT DATE, KTS TIMESTAMP)");
  }

  // The IDs of V's rows for which Condition holds, in ID order.
  Texts Ids(const KString& Condition, const KString& From = u"V") {
    Texts ids = Query(u"SELECT V.ID FROM " + From + u" WHERE " + Condition);
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  // Left (a column of V and an operator) against Constant (as written in SQL) finds the rows it
  // finds against the same value held in column Column of K, also in each execution of one
  // prepared statement.
  void ExpectAgreement(const char16_t* Left, const char16_t* Constant, const char16_t* Column) {
    const KString condition = KString(Left) + Constant;
    SCOPED_TRACE(ToUtf8(condition));
    Sql(u"DELETE FROM K");
    Sql(u"INSERT INTO K (" + KString(Column) + u") VALUES (" + Constant + u")");
    const Texts expected = Ids(KString(u"V.") + Left + u"K." + Column, u"V, K");
    EXPECT_EQ(Ids(condition), expected);
    // Kept between executions of one statement.
    TKDBLocalStatementManager* statement = Prepare(u"SELECT ID FROM V WHERE " + condition);
    for (int run = 0; run < 2; ++run) {
      std::unique_ptr<TKDBCursor> cursor(statement->Execute());
      Texts ids = Rows(*cursor);
      std::sort(ids.begin(), ids.end());
      EXPECT_EQ(ids, expected) << "execution " << run + 1;
    }
    Free(statement);
  }
};

TEST_F(ConstantComparisons, AgreeWithTheValueReadFromARow) {
  struct Case {
    const char16_t* Left;      // a column of V and an operator
    const char16_t* Constant;  // as written in SQL
    const char16_t* Column;    // the column of K that holds it
  };
  const Case cases[] = {
      // Integers against floating and decimal columns, and wider integer columns.
      {u"F > ", u"100", u"KI"},
      {u"F = ", u"100", u"KI"},
      {u"D >= ", u"3", u"KI"},
      {u"D = ", u"100", u"KI"},
      {u"F >= ", u"-1", u"KI"},
      {u"D < ", u"2.75", u"KF"},
      {u"B > ", u"5", u"KI"},
      {u"B <> ", u"7", u"KI"},
      {u"S < ", u"7", u"KI"},
      // Booleans against integers; dates against timestamps and back (only the day counts).
      {u"L = ", u"1", u"KI"},
      {u"DT = ", u"TIMESTAMP '2020-03-01 12:00:00'", u"KTS"},
      {u"DT < ", u"TIMESTAMP '2020-03-01 12:00:00'", u"KTS"},
      {u"TS = ", u"DATE '2020-03-01'", u"KDT"},
      {u"TS > ", u"DATE '2020-03-01'", u"KDT"},
  };
  for (const Case& each : cases) ExpectAgreement(each.Left, each.Constant, each.Column);
}

// A row scan binds a number constant to the column's type once for the scan: every operator,
// integer columns of each width against floating constants (fractions, values between two
// integers, one beyond what a double tells apart), floating columns against integers and
// floating constants, and the row of NULLs, which no comparison admits.
TEST_F(ConstantComparisons, NumberConstantsBoundForAScanAgreeWithTheRows) {
  Sql(u"INSERT INTO V (ID, S, I, B, F) VALUES (6, 32767, 2147483647, 9007199254740993, 1e300)");
  const char16_t* const operators[] = {u" = ", u" <> ", u" < ", u" <= ", u" > ", u" >= "};
  struct Operand {
    const char16_t* Column;    // a number column of V
    const char16_t* Constant;  // as written in SQL
    const char16_t* Holder;    // the column of K that holds it
  };
  const Operand operands[] = {
      {u"S", u"7.5", u"KF"},  {u"S", u"-2.0", u"KF"},       {u"I", u"7", u"KI"},
      {u"I", u"6.999", u"KF"}, {u"I", u"2147483647.5", u"KF"}, {u"B", u"7000000000.0", u"KF"},
      {u"B", u"9007199254740992.0", u"KF"}, {u"B", u"-3", u"KI"}, {u"F", u"100", u"KI"},
      {u"F", u"100.25", u"KF"}, {u"F", u"-0.5", u"KF"},
  };
  for (const Operand& each : operands)
    for (const char16_t* op : operators)
      ExpectAgreement((KString(each.Column) + op).c_str(), each.Constant, each.Holder);
}

// A constant beyond what the column's type holds fails the comparison with the error the value
// read from a row gives.
TEST_F(ConstantComparisons, AConversionThatFailsRaisesAsFromARow) {
  Sql(u"INSERT INTO K (KF) VALUES (1e300)");
  std::string fromRow;
  try {
    Ids(u"V.D < K.KF", u"V, K");
  } catch (const std::exception& error) {
    fromRow = error.what();
  }
  ASSERT_FALSE(fromRow.empty());
  try {
    Ids(u"D < 1e300");
    ADD_FAILURE() << "no error";
  } catch (const std::exception& error) {
    EXPECT_EQ(std::string(error.what()), fromRow);
  }
}

}  // namespace
}  // namespace kdb
