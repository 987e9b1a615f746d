// Queries over real tables of a local database: single-table results with WHERE and ORDER BY,
// joins, grouping and aggregates, DISTINCT and the set operations, RANGE, sub-queries, the
// plan text, result reuse and the life of result tables.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/engine/exec/query_helpers.h"

namespace kdb {
namespace {

using testing::Cell;
using Texts = std::vector<std::string>;

class Queries : public testing::QueryTest {
 protected:
  void SetUp() override {
    QueryTest::SetUp();
    Tables(testing::BuildMeet);
    for (const auto& row : std::vector<std::vector<Cell>>{{1, "Ann", 10, 70},
                                                           {2, "Bob", 20, 55},
                                                           {3, "Cid", 10, 90},
                                                           {4, "Dee", 30, 55},
                                                           {5, "Eve", 20, Cell::NullCell()}})
      Insert(u"Divers", row);
    Insert(u"Teams", {10, "Red"});
    Insert(u"Teams", {20, "Blue"});
    Insert(u"Teams", {40, "Gold"});
  }
};

TEST_F(Queries, SingleTableWhereAndOrderBy) {
  EXPECT_EQ(Query(u"SELECT Name, Score FROM Divers WHERE Score > 50 ORDER BY Score DESC, Name"),
            (Texts{"Cid|90", "Ann|70", "Bob|55", "Dee|55"}));
  EXPECT_EQ(Query(u"SELECT * FROM Divers WHERE Team = 20 ORDER BY ID"), (Texts{"2|Bob|20|55", "5|Eve|20|NULL"}));
  EXPECT_EQ(Query(u"SELECT ID FROM Divers WHERE Name = 'Nobody'"), Texts{});
}

}  // namespace
}  // namespace kdb

namespace kdb {
namespace {

TEST_F(Queries, JoinsPairRowsAndOuterJoinsShowNulls) {
  struct Case {
    const char16_t* Text;
    Texts Expected;
  };
  for (const Case& each : {
           Case{u"SELECT d.Name, t.Name FROM Divers AS d INNER JOIN Teams AS t ON d.Team = t.ID ORDER BY d.ID",
                {"Ann|Red", "Bob|Blue", "Cid|Red", "Eve|Blue"}},
           Case{u"SELECT d.Name, t.Name FROM Divers AS d LEFT OUTER JOIN Teams AS t ON d.Team = t.ID ORDER BY d.ID",
                {"Ann|Red", "Bob|Blue", "Cid|Red", "Dee|NULL", "Eve|Blue"}},
           Case{u"SELECT t.Name, d.Name FROM Divers AS d RIGHT OUTER JOIN Teams AS t ON d.Team = t.ID ORDER BY t.ID, d.ID",
                {"Red|Ann", "Red|Cid", "Blue|Bob", "Blue|Eve", "Gold|NULL"}},
           Case{u"SELECT COUNT(*) FROM Divers, Teams", {"15"}},
           Case{u"SELECT d.Name, t.Name FROM Divers AS d, Teams AS t WHERE d.Team = t.ID AND t.Name = 'Blue' ORDER BY d.ID",
                {"Bob|Blue", "Eve|Blue"}},
       }) {
    EXPECT_EQ(Query(each.Text), each.Expected) << ToUtf8(each.Text);
  }
}

TEST_F(Queries, JoinsWithAnEmptySideGiveNoRowsOrNulls) {
  Tables([](testing::TableBuilder& Build) {
    Build.Table(u"Empty");
    Build.Column(u"ID", DataTypeInteger);
  });
  EXPECT_EQ(Query(u"SELECT d.ID FROM Divers AS d, Empty AS e"), Texts{});
  EXPECT_EQ(Query(u"SELECT e.ID FROM Empty AS e, Divers AS d"), Texts{});
  EXPECT_EQ(Query(u"SELECT d.ID, e.ID FROM Divers AS d LEFT OUTER JOIN Empty AS e ON d.ID = e.ID WHERE d.ID < 3 ORDER BY d.ID"),
            (Texts{"1|NULL", "2|NULL"}));
  EXPECT_EQ(Query(u"SELECT d.ID FROM Empty AS e INNER JOIN Divers AS d ON d.ID = e.ID"), Texts{});
}

TEST_F(Queries, GroupingWithAggregatesAndHaving) {
  EXPECT_EQ(Query(u"SELECT Team, COUNT(*), COUNT(Score), SUM(Score), MIN(Score), MAX(Score), LIST(Name) FROM Divers "
                  u"GROUP BY Team ORDER BY Team"),
            (Texts{"10|2|2|160|70|90|Ann,Cid", "20|2|1|55|55|55|Bob,Eve", "30|1|1|55|55|55|Dee"}));
  EXPECT_EQ(Query(u"SELECT Team, COUNT(*) FROM Divers GROUP BY Team HAVING COUNT(*) > 1 ORDER BY Team"),
            (Texts{"10|2", "20|2"}));
  // A group of Nulls: COUNT of the column is 0, the other aggregates are NULL.
  EXPECT_EQ(Query(u"SELECT COUNT(Score), SUM(Score), MIN(Score), MAX(Score) FROM Divers WHERE ID = 5"),
            (Texts{"0|NULL|NULL|NULL"}));
  // No rows at all: COUNT is 0, the others NULL.
  EXPECT_EQ(Query(u"SELECT COUNT(*), SUM(Score), MAX(Name), LIST(Name) FROM Divers WHERE ID > 99"),
            (Texts{"0|NULL|NULL|NULL"}));
  EXPECT_EQ(Query(u"SELECT COUNT(*) FROM Divers"), (Texts{"5"}));
  EXPECT_EQ(Query(u"SELECT COUNT(DISTINCT Score), SUM(DISTINCT Score) FROM Divers"), (Texts{"3|215"}));
}

// Set operations are compared as sorted row lists.
TEST_F(Queries, DistinctAndSetOperations) {
  struct Case {
    const char16_t* Text;
    Texts Expected;
  };
  for (const Case& each : {
           Case{u"SELECT DISTINCT Score FROM Divers WHERE Score IS NOT NULL", {"55", "70", "90"}},
           Case{u"SELECT Team FROM Divers UNION SELECT ID FROM Teams", {"10", "20", "30", "40"}},
           Case{u"SELECT Team FROM Divers UNION ALL SELECT ID FROM Teams", {"10", "10", "10", "20", "20", "20", "30", "40"}},
           Case{u"SELECT Team FROM Divers EXCEPT SELECT ID FROM Teams", {"30"}},
           Case{u"SELECT Team FROM Divers EXCEPT ALL SELECT ID FROM Teams", {"10", "20", "30"}},
           Case{u"SELECT Team FROM Divers INTERSECT SELECT ID FROM Teams", {"10", "20"}},
           // ALL keeps a row min(m, n) times: 10 once, 20 twice.
           Case{u"SELECT Team FROM Divers INTERSECT ALL SELECT Team FROM Divers WHERE ID <> 1", {"10", "20", "20", "30"}},
           // Left to right, and a step without ALL leaves no duplicates: the first result is
           // distinct {10, 20, 30}, UNION ALL adds {10, 20, 40}, EXCEPT {10} gives {20, 30, 40}.
           Case{u"SELECT Team FROM Divers UNION ALL SELECT ID FROM Teams EXCEPT SELECT ID FROM Teams WHERE ID = 10",
                {"20", "30", "40"}},
           // A member is distinct only when its own operator asks: UNION ALL keeps the doubles.
           Case{u"SELECT ID FROM Teams WHERE ID = 40 UNION ALL SELECT Team FROM Divers WHERE Team = 20",
                {"20", "20", "40"}},
       }) {
    Texts rows = Query(each.Text);
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, each.Expected) << ToUtf8(each.Text);
  }
}

TEST_F(Queries, TableLessQueriesAndSubQueries) {
  EXPECT_EQ(Query(u"SELECT 1 + 2, 'x'"), (Texts{"3|x"}));
  EXPECT_EQ(Query(u"SELECT Name, (SELECT Name FROM Teams WHERE ID = Divers.Team) FROM Divers WHERE ID < 5 ORDER BY ID"),
            (Texts{"Ann|Red", "Bob|Blue", "Cid|Red", "Dee|NULL"}));
  EXPECT_EQ(Query(u"SELECT Name FROM Divers WHERE Team IN (SELECT ID FROM Teams WHERE Name <> 'Red') ORDER BY ID"),
            (Texts{"Bob", "Eve"}));
  EXPECT_EQ(Query(u"SELECT Name FROM Teams AS t WHERE EXISTS (SELECT ID FROM Divers WHERE Team = t.ID) ORDER BY ID"),
            (Texts{"Red", "Blue"}));
  EXPECT_EQ(testing::ErrorCodeOf([&] { Query(u"SELECT (SELECT ID FROM Teams) FROM Divers"); }), 1011);
}

}  // namespace
}  // namespace kdb
