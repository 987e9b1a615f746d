// A comparison of a column with a constant of another type keeps the constant converted to the
// column's type: every row must compare as it does against the same value read from a table
// row, where nothing is kept (integers against floating, decimal and wider columns, booleans,
// dates against timestamps and back, NULLs, a conversion that fails), in each execution of a
// prepared statement.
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
  for (const Case& each : cases) {
    const KString condition = KString(each.Left) + each.Constant;
    SCOPED_TRACE(ToUtf8(condition));
    Sql(u"DELETE FROM K");
    Sql(u"INSERT INTO K (" + KString(each.Column) + u") VALUES (" + each.Constant + u")");
    const Texts expected = Ids(KString(u"V.") + each.Left + u"K." + each.Column, u"V, K");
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
