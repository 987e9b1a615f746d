// Text conditions find the same rows whichever way a plan reaches them: through an index or row
// by row, joined from either side, with the condition turned round or as written. A comparison
// of two texts compares under the collation of the one written left, a literal takes the
// collation of the text it is compared with, and LIKE tells values apart by their trailing
// blanks, which index keys do not hold.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/engine/exec/query_helpers.h"

namespace kdb {
namespace {

using Texts = std::vector<std::string>;

class TextConditions : public testing::QueryTest {
 protected:
  void SetUp() override {
    QueryTest::SetUp();
    // Blind: case-blind; Exact: case-sensitive, one of whose values differs from another only
    // in a trailing blank.
    Sql(u"CREATE TABLE Blind (ID INTEGER, S VARCHAR(10) COLLATE \"UNI_CI\")");
    Sql(u"CREATE TABLE Exact (ID INTEGER, S VARCHAR(10) COLLATE \"UNI\")");
    Sql(u"INSERT INTO Blind VALUES (1, 'beta'), (2, 'alpha'), (3, 'Alpha'), (4, 'a_b')");
    Sql(u"INSERT INTO Exact VALUES (1, 'ALPHA'), (2, 'alpha'), (3, 'Beta'), (4, 'alpha '), (5, 'ab '), (6, "
        u"'gamma')");
  }

  // Text's rows, planned as the session plans and again with the query optimizer off.
  void ExpectRows(const KString& Text, const Texts& Expected) {
    EXPECT_EQ(Query(Text), Expected) << ToUtf8(Text);
    Session->WriteQueryOptimizer(false);
    EXPECT_EQ(Query(Text), Expected) << ToUtf8(Text) << " (unoptimized)";
    Session->WriteQueryOptimizer(true);
  }
};

// The join filter sits on the second table and turns "b.S = e.S" round (to reach Exact's index,
// once it has one); the optimizer turns the join round as well when Blind drives. Each way, the
// rows are those of the collation written left: case-blind for Blind's text, case-sensitive for
// Exact's. The case-sensitive join also meets Blind's 'alpha' and 'Alpha' one after the other,
// the same value to Blind's collation but not to the join's: Exact's rows are found again.
TEST_F(TextConditions, AJoinOfTwoCollationsComparesUnderTheLeftOne) {
  const Texts blindLeft = {"1|3", "2|1", "2|2", "2|4", "3|1", "3|2", "3|4"};
  const Texts exactLeft = {"2|2", "2|4"};
  for (const char16_t* index : {u"", u"CREATE INDEX ExactByS ON Exact (S)"}) {
    if (*index != u'\0') Sql(index);
    for (const char16_t* option : {u"", u" NOJOINOPTIMIZE"}) {
      const KString suffix = KString(u" ORDER BY 1, 2") + option;
      ExpectRows(u"SELECT b.ID, e.ID FROM Blind b INNER JOIN Exact e ON b.S = e.S" + suffix, blindLeft);
      ExpectRows(u"SELECT b.ID, e.ID FROM Exact e INNER JOIN Blind b ON b.S = e.S" + suffix, blindLeft);
      ExpectRows(u"SELECT b.ID, e.ID FROM Blind b INNER JOIN Exact e ON e.S = b.S" + suffix, exactLeft);
      ExpectRows(u"SELECT b.ID, e.ID FROM Exact e INNER JOIN Blind b ON e.S = b.S" + suffix, exactLeft);
      ExpectRows(u"SELECT b.ID, e.ID FROM Blind b, Exact e WHERE b.S = e.S" + suffix, blindLeft);
    }
  }
}

// A literal has no collation of its own: on either side of a comparison, alone or inside an OR
// (which no rewrite turns round), the column's collation decides. Case-blind, 'a_b' sorts after
// 'alpha' ('_' follows the capital letters).
TEST_F(TextConditions, ALiteralTakesTheCollationOfTheColumnOnEitherSide) {
  const struct {
    const char16_t* Condition;
    Texts Expected;
  } cases[] = {
      {u"S > 'alpha'", {"1", "4"}},           {u"'alpha' < S", {"1", "4"}},
      {u"'alpha' < S OR ID = 7", {"1", "4"}}, {u"('alpha' < S) = TRUE", {"1", "4"}},
      {u"'ALPHA' = S OR ID = 7", {"2", "3"}},
  };
  for (const auto& each : cases)
    ExpectRows(KString(u"SELECT ID FROM Blind WHERE ") + each.Condition + u" ORDER BY ID", each.Expected);
}

// 'alpha' and 'alpha ' share one key of ExactByS; a pattern that must meet the value's end
// tells them apart, one that ends in "%" does not.
TEST_F(TextConditions, LikeOverAnIndexTellsValuesApartByTheirTrailingBlanks) {
  Sql(u"CREATE INDEX ExactByS ON Exact (S)");
  const struct {
    const char16_t* Condition;
    Texts Expected;
  } cases[] = {
      {u"S LIKE '%a'", {"2", "3", "6"}},
      {u"S LIKE 'alpha'", {"2"}},
      {u"S LIKE 'ab_'", {"5"}},
      {u"S LIKE 'al%'", {"2", "4"}},
      {u"S NOT LIKE '%a'", {"1", "4", "5"}},
      {u"S LIKE '%a' AND ID > 1", {"2", "3", "6"}},
  };
  for (const auto& each : cases)
    ExpectRows(KString(u"SELECT ID FROM Exact WHERE ") + each.Condition + u" ORDER BY ID", each.Expected);
}

}  // namespace
}  // namespace kdb
