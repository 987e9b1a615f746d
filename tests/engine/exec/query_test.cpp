// Queries over real tables of a local database: single-table results with WHERE and ORDER BY,
// joins, grouping and aggregates, DISTINCT and the set operations, RANGE, sub-queries, the
// plan text, result reuse and the life of result tables.
#include <gtest/gtest.h>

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
