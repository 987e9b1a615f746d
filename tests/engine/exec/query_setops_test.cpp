// Set-operation chains over tables with duplicate rows: each operator with and without ALL,
// chains that run left to right with parenthesised members evaluated whole first, the ORDER BY
// that sorts the merged result, results reused or rebuilt between executions, and rows wider
// than the 128 items an index key holds.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/engine/exec/query_helpers.h"
#include "tests/support/kdb_errorcode.h"

namespace kdb {
namespace {

using testing::Cell;
using Texts = std::vector<std::string>;

struct Case {
  const char16_t* Text;
  Texts Expected;
};

// L, R and S (N INTEGER, Tag CHAR(5)), each row's tag a function of its number:
// L = {1, 1, 2, 2, 2, 3, 4}, R = {2, 2, 3, 5, 5}, S = {3, 4, 5}.
class SetOperations : public testing::QueryTest {
 protected:
  void SetUp() override {
    QueryTest::SetUp();
    Tables([](testing::TableBuilder& Build) {
      for (const char16_t* name : {u"L", u"R", u"S"}) {
        Build.Table(name);
        Build.Column(u"N", DataTypeInteger);
        Build.Column(u"Tag", DataTypeCharacter, 5);
      }
    });
    const char* tags[] = {"", "a", "b", "c", "d", "e"};
    auto fill = [&](const KString& Table, std::initializer_list<int> Numbers) {
      for (int number : Numbers) Insert(Table, {number, tags[number]});
    };
    fill(u"L", {1, 1, 2, 2, 2, 3, 4});
    fill(u"R", {2, 2, 3, 5, 5});
    fill(u"S", {3, 4, 5});
  }

  // The rows of a query whose order is not asked for, sorted.
  Texts SortedQuery(const KString& Text) {
    Texts rows = Query(Text);
    std::sort(rows.begin(), rows.end());
    return rows;
  }
};

TEST_F(SetOperations, EachOperatorWithAndWithoutAll) {
  for (const Case& each : {
           Case{u"SELECT N FROM L UNION SELECT N FROM R", {"1", "2", "3", "4", "5"}},
           Case{u"SELECT N FROM L UNION ALL SELECT N FROM R",
                {"1", "1", "2", "2", "2", "2", "2", "3", "3", "4", "5", "5"}},
           Case{u"SELECT N FROM L EXCEPT SELECT N FROM R", {"1", "4"}},
           // One left row goes for each matching right row.
           Case{u"SELECT N FROM L EXCEPT ALL SELECT N FROM R", {"1", "1", "2", "4"}},
           Case{u"SELECT N FROM L INTERSECT SELECT N FROM R", {"2", "3"}},
           // A row stays min(m, n) times.
           Case{u"SELECT N FROM L INTERSECT ALL SELECT N FROM R", {"2", "2", "3"}},
           Case{u"SELECT N FROM R INTERSECT ALL SELECT N FROM L", {"2", "2", "3"}},
           // Whole rows are compared, every column of them.
           Case{u"SELECT N, Tag FROM L INTERSECT SELECT N, Tag FROM S", {"3|c", "4|d"}},
           Case{u"SELECT N, Tag FROM L EXCEPT SELECT N, 'x' FROM S WHERE N = 4",
                {"1|a", "2|b", "3|c", "4|d"}},
       }) {
    EXPECT_EQ(SortedQuery(each.Text), each.Expected) << ToUtf8(each.Text);
  }
}

TEST_F(SetOperations, ChainsRunLeftToRightAndParenthesisedMembersFirst) {
  for (const Case& each : {
           // (L - R) - S against L - (R - S).
           Case{u"SELECT N FROM L EXCEPT SELECT N FROM R EXCEPT SELECT N FROM S", {"1"}},
           Case{u"SELECT N FROM L EXCEPT (SELECT N FROM R EXCEPT SELECT N FROM S)", {"1", "3", "4"}},
           // (L + R) intersected with S against L + (R intersected with S).
           Case{u"SELECT N FROM L UNION ALL SELECT N FROM R INTERSECT SELECT N FROM S", {"3", "4", "5"}},
           Case{u"SELECT N FROM L UNION ALL (SELECT N FROM R INTERSECT SELECT N FROM S)",
                {"1", "1", "2", "2", "2", "3", "3", "4", "5"}},
           // Members nested two deep: L intersected with (R + (S - R)).
           Case{u"SELECT N FROM L INTERSECT (SELECT N FROM R UNION (SELECT N FROM S EXCEPT SELECT N FROM R))",
                {"2", "3", "4"}},
           Case{u"SELECT N FROM L INTERSECT SELECT N FROM R UNION SELECT N FROM S EXCEPT SELECT N FROM R",
                {"4"}},
           // A parenthesised member keeps the duplicates its own chain keeps...
           Case{u"SELECT N FROM L EXCEPT ALL (SELECT N FROM R UNION ALL SELECT N FROM S)", {"1", "1", "2"}},
           Case{u"SELECT N FROM L INTERSECT ALL (SELECT N FROM R UNION ALL SELECT N FROM R)",
                {"2", "2", "2", "3"}},
           // ...and loses those a step without ALL removes.
           Case{u"SELECT N FROM L EXCEPT ALL (SELECT N FROM R UNION SELECT N FROM S)", {"1", "1", "2", "2"}},
           // A step without ALL leaves no duplicates, also those an earlier ALL step brought.
           Case{u"SELECT N FROM L UNION ALL SELECT N FROM R UNION SELECT N FROM S",
                {"1", "2", "3", "4", "5"}},
           Case{u"SELECT N FROM L INTERSECT ALL SELECT N FROM R UNION ALL SELECT N FROM S",
                {"2", "2", "3", "3", "4", "5"}},
           // Duplicates are removed where the step stands, not before the ALL steps ahead of it:
           // {1, 1, 2, 2, 2} less one 1 is {1, 2, 2, 2}, then the union leaves {1, 2, 5}.
           Case{u"SELECT N FROM L WHERE N < 3 EXCEPT ALL SELECT N - 2 FROM S WHERE N = 3 UNION "
                u"SELECT N FROM S WHERE N = 5",
                {"1", "2", "5"}},
           // A member is distinct only when its own operator asks: both 1s go.
           Case{u"SELECT N FROM L WHERE N = 1 EXCEPT ALL SELECT N FROM L WHERE N = 1 UNION "
                u"SELECT N FROM S WHERE N = 5",
                {"5"}},
       }) {
    EXPECT_EQ(SortedQuery(each.Text), each.Expected) << ToUtf8(each.Text);
  }
  // The first query's RANGE (after a parenthesised member) windows the merged result: L less R
  // has four rows, of which three are shown.
  EXPECT_EQ(Query(u"SELECT N FROM L EXCEPT ALL (SELECT N FROM R) RANGE 1 TO 3").size(), 3u);
}

// A member that reads the outer query's row is built again for every outer row.
TEST_F(SetOperations, MembersOfACorrelatedChainFollowTheOuterRow) {
  EXPECT_EQ(
      Query(
          u"SELECT N FROM S WHERE EXISTS (SELECT N FROM R EXCEPT SELECT N FROM R WHERE N <> S.N) ORDER BY N"),
      (Texts{"3", "5"}));
  EXPECT_EQ(
      Query(u"SELECT N, (SELECT N FROM R WHERE N = 2 INTERSECT SELECT N FROM L WHERE N = S.N - 1) FROM S "
            u"ORDER BY N"),
      (Texts{"3|2", "4|NULL", "5|NULL"}));
}

TEST_F(SetOperations, OrderBySortsTheWholeMergedResult) {
  for (const Case& each : {
           Case{u"SELECT N, Tag FROM L UNION SELECT N, Tag FROM R ORDER BY 1 DESC",
                {"5|e", "4|d", "3|c", "2|b", "1|a"}},
           Case{u"SELECT N FROM S UNION ALL SELECT N FROM L ORDER BY N",
                {"1", "1", "2", "2", "2", "3", "3", "4", "4", "5"}},
           // The lead query's alias names the column; the members' names do not matter.
           Case{u"SELECT N AS Num, Tag FROM L EXCEPT SELECT N AS Other, Tag FROM R ORDER BY Num DESC",
                {"4|d", "1|a"}},
           Case{u"SELECT Tag, N FROM R INTERSECT ALL SELECT Tag, N FROM L ORDER BY Tag DESC, 2",
                {"c|3", "b|2", "b|2"}},
           Case{u"SELECT N FROM L EXCEPT (SELECT N FROM R EXCEPT SELECT N FROM S) ORDER BY 1 DESC",
                {"4", "3", "1"}},
           // Single-row aggregates of each member are sorted as any other rows.
           Case{u"SELECT COUNT(*) FROM S UNION ALL SELECT COUNT(*) FROM L ORDER BY 1 DESC", {"7", "3"}},
           // The whole result is built and sorted; RANGE then shows a window of it.
           Case{u"SELECT N FROM L UNION SELECT N FROM R ORDER BY N DESC RANGE 2 TO 3", {"4", "3"}},
           Case{u"SELECT N FROM S UNION ALL SELECT N FROM R ORDER BY 1 RANGE 4", {"3", "4", "5", "5", "5"}},
       }) {
    EXPECT_EQ(Query(each.Text), each.Expected) << ToUtf8(each.Text);
  }
}

TEST_F(SetOperations, OrderByNamesOnlyColumnsOfTheMergedResult) {
  for (const char16_t* text : {
           u"SELECT N FROM L UNION SELECT N FROM R ORDER BY Tag",
           u"SELECT N AS Num FROM L UNION SELECT N AS Other FROM R ORDER BY Other",
           u"SELECT N FROM L UNION SELECT N FROM R ORDER BY 2",
           u"SELECT N FROM L UNION SELECT N FROM R ORDER BY 0",
           u"SELECT N FROM L UNION SELECT N FROM R ORDER BY N + 1",
       }) {
    KString message;
    EXPECT_EQ(testing::ErrorCodeOf([&] { Query(text); }, &message), 700) << ToUtf8(text);
    EXPECT_NE(ToUtf8(message).find("ORDER BY"), std::string::npos) << ToUtf8(message);
  }
}

// A second execution gives the same rows whether the sources changed in between or not: no
// build leaves a member's result altered for the next one.
TEST_F(SetOperations, ReExecutionRebuildsOrReusesWhole) {
  for (const Case& each : {
           Case{u"SELECT N FROM L INTERSECT ALL SELECT N FROM R", {"2", "2", "3"}},
           Case{u"SELECT N FROM L EXCEPT ALL (SELECT N FROM R UNION ALL SELECT N FROM S)", {"1", "1", "2"}},
           Case{u"SELECT N FROM R UNION SELECT N FROM L ORDER BY 1", {"1", "2", "3", "4", "5"}},
       }) {
    TKDBLocalStatementManager* statement = Prepare(each.Text);
    const Texts before = SortedQuery(each.Text);
    std::unique_ptr<TKDBCursor> cursor(statement->Execute());
    Texts rows = Rows(*cursor);
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, before) << ToUtf8(each.Text);
    cursor.reset(statement->Execute());
    rows = Rows(*cursor);
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, before) << "unchanged sources: " << ToUtf8(each.Text);
    cursor.reset();
    // Only the lead query's table changes: the members' results are reused or rebuilt whole.
    Insert(u"L", {3, "c"});
    cursor.reset(statement->Execute());
    rows = Rows(*cursor);
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, each.Expected) << "after a change of L: " << ToUtf8(each.Text);
    cursor.reset();
    Free(statement);
    Query(u"DELETE FROM L WHERE N = 3");
    Insert(u"L", {3, "c"});
  }
}

}  // namespace
}  // namespace kdb

namespace kdb {
namespace {

// Rows of 130 columns: "a" and "b" differ only in the last column, after the 128 items that
// the "__Distinct" key holds. Wide = {a, b, a}, Wide2 = {b, c, b}. A row is shown by its last
// column.
class WideSetOperations : public testing::QueryTest {
 protected:
  void SetUp() override {
    QueryTest::SetUp();
    Tables([](testing::TableBuilder& Build) {
      for (const char16_t* name : {u"Wide", u"Wide2"}) {
        Build.Table(name);
        for (int column = 1; column <= 130; ++column) Build.Column(u"C" + IntToKStr(column), DataTypeInteger);
      }
    });
    auto row = [](int Last) {
      std::vector<Cell> cells(130, Cell(7));
      cells[129] = Cell(Last);
      return cells;
    };
    for (int last : {1, 2, 1}) Insert(u"Wide", row(last));
    for (int last : {2, 3, 2}) Insert(u"Wide2", row(last));
  }

  Texts LastColumns(const KString& Text) {
    Texts lasts;
    for (const std::string& row : Query(Text)) {
      EXPECT_EQ(std::count(row.begin(), row.end(), '|'), 129) << "every column is shown";
      lasts.push_back(row.substr(row.rfind('|') + 1));
    }
    std::sort(lasts.begin(), lasts.end());
    return lasts;
  }
};

TEST_F(WideSetOperations, RowsAreComparedWholeBehindTheKey) {
  for (const Case& each : {
           Case{u"SELECT DISTINCT * FROM Wide", {"1", "2"}},
           Case{u"SELECT * FROM Wide UNION SELECT * FROM Wide2", {"1", "2", "3"}},
           Case{u"SELECT * FROM Wide UNION ALL SELECT * FROM Wide2", {"1", "1", "2", "2", "2", "3"}},
           Case{u"SELECT * FROM Wide EXCEPT SELECT * FROM Wide2", {"1"}},
           Case{u"SELECT * FROM Wide EXCEPT ALL SELECT * FROM Wide2", {"1", "1"}},
           Case{u"SELECT * FROM Wide2 EXCEPT ALL SELECT * FROM Wide", {"2", "3"}},
           Case{u"SELECT * FROM Wide INTERSECT SELECT * FROM Wide2", {"2"}},
           Case{u"SELECT * FROM Wide INTERSECT ALL SELECT * FROM Wide2", {"2"}},
           Case{u"SELECT * FROM Wide2 INTERSECT ALL SELECT * FROM Wide2", {"2", "2", "3"}},
           // The duplicates an ALL step brought go at the next step without ALL.
           Case{u"SELECT * FROM Wide UNION ALL SELECT * FROM Wide2 UNION SELECT * FROM Wide",
                {"1", "2", "3"}},
           Case{u"SELECT * FROM Wide EXCEPT (SELECT * FROM Wide2 EXCEPT ALL SELECT * FROM Wide)", {"1"}},
       }) {
    EXPECT_EQ(LastColumns(each.Text), each.Expected) << ToUtf8(each.Text);
  }
}

}  // namespace
}  // namespace kdb
