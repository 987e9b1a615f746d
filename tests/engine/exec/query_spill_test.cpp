// A million rows grouped and ordered under the default query memory budget (16 MB): neither
// result fits, so both go to the temporary-tables folder part-way through their builds, and
// every row must still be there once, with the right values, in the right order.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/os/osfile.h"
#include "tests/engine/exec/query_helpers.h"

namespace kdb {
namespace {

constexpr int32_t RowCount = 1000000;
constexpr int32_t GroupCount = 300000;

// In 64 bits: ID x 7919 passes 32 bits from ID 271,196 on (the fill computes it as BIGINT too).
int32_t AmountOf(int32_t ID) {
  return static_cast<int32_t>(int64_t{ID} * 7919 % 100003);
}

class QuerySpill : public testing::QueryTest {
 protected:
  void SetUp() override {
    QueryTest::SetUp();
    Tables([](testing::TableBuilder& Build) {
      Build.Table(u"Big");
      Build.Column(u"ID", DataTypeInteger);
      Build.Column(u"Grp", DataTypeInteger);
      Build.Column(u"Amount", DataTypeInteger);
      Build.Key(u"PK_Big", ConstraintTypePrimaryKey, {u"ID"});
    });
    // A sixty-fourth of the rows through a cursor in one transaction, then the table doubled six
    // times by INSERT ... SELECT outside a transaction: each statement writes its rows as one
    // bracket, and no transaction holds a million rows in its caches.
    constexpr int32_t SeedRows = RowCount / 64;
    std::unique_ptr<TKDBCursor> cursor(Database->OpenTable(KString(), u"Big", false, false));
    std::unique_ptr<TKDBCursorRow> row = cursor->CreateRow(true);
    Database->StartTransaction(TKDBStringsArray{}, -1);
    for (int32_t id = 0; id < SeedRows; ++id) {
      cursor->InitializeRow(*row);
      row->ReadValues().GetValue(1)->WriteAsInteger(id);
      row->ReadValues().GetValue(2)->WriteAsInteger(id % GroupCount);
      row->ReadValues().GetValue(3)->WriteAsInteger(AmountOf(id));
      ASSERT_TRUE(cursor->Insert(*row));
    }
    Database->Commit(false, false);
    row.reset();
    cursor.reset();
    for (int32_t rows = SeedRows; rows < RowCount; rows *= 2) {
      const KString next = u"(ID + " + FromUtf8(std::to_string(rows)) + u")";
      Sql(u"INSERT INTO Big SELECT " + next + u", " + next + u" MOD " + FromUtf8(std::to_string(GroupCount)) +
          u", (CAST(" + next + u" AS BIGINT) * 7919) MOD 100003 FROM Big");
    }
    ASSERT_EQ(Query(u"SELECT COUNT(*) FROM Big"), std::vector<std::string>{std::to_string(RowCount)});
    Session->WriteQueryMemoryBudget(TKDBSessionManager::DefaultQueryMemoryBudget);
  }

  // Runs Text and hands each row's integer columns to Check; answers the row count and whether
  // the result had files on disk while it was read.
  template <typename TCheck>
  int64_t ReadAll(const KString& Text, bool& OnDisk, TCheck&& Check) {
    TKDBLocalStatementManager* statement = Prepare(Text);
    int64_t rows = 0;
    {
      std::unique_ptr<TKDBCursor> cursor(statement->Execute());
      OnDisk = !os::FindFiles(FFolder + u"temp/*", true).empty();
      std::unique_ptr<TKDBCursorRow> row = cursor->CreateRow(true);
      TKDBCursorColumns& columns = cursor->ReadCursorColumns();
      std::vector<int64_t> values(static_cast<size_t>(columns.ReadCount()));
      for (cursor->First(); !cursor->ReadEoF(); cursor->Next()) {
        cursor->GetCurrentRow(*row, false);
        for (int32_t index = 0; index < columns.ReadCount(); ++index)
          values[static_cast<size_t>(index)] =
              row->ReadValues().GetValue(columns.GetCursorColumn(index)->ReadSourceColumn()->ReadPosition())->ReadAsLargeInt();
        Check(values);
        ++rows;
      }
    }
    Free(statement);
    return rows;
  }
};

// The same build paths past the budget are checked on small tables by
// QueryMemory.ResultsAreTheSameInMemoryAndSpilledToDisk.
TEST_F(QuerySpill, AMillionRowsGroupAndSortPastTheBudget) {
  bool onDisk = false;
  int32_t expectedGroup = 0;
  int64_t wrongGroups = 0;
  const int64_t groups = ReadAll(u"SELECT Grp, COUNT(*), SUM(Amount) FROM Big GROUP BY Grp", onDisk,
                                 [&](const std::vector<int64_t>& Values) {
                                   // Read in group order; the members are Grp + k x GroupCount.
                                   int64_t count = 0;
                                   int64_t sum = 0;
                                   for (int32_t id = expectedGroup; id < RowCount; id += GroupCount) {
                                     ++count;
                                     sum += AmountOf(id);
                                   }
                                   if (Values[0] != expectedGroup || Values[1] != count || Values[2] != sum)
                                     ++wrongGroups;
                                   ++expectedGroup;
                                 });
  EXPECT_EQ(groups, GroupCount);
  EXPECT_EQ(wrongGroups, 0);
  EXPECT_TRUE(onDisk) << "300,000 groups do not fit 16 MB";

  int64_t previousAmount = INT64_MAX;
  int64_t previousID = -1;
  int64_t outOfOrder = 0;
  int64_t idSum = 0;
  const int64_t rows = ReadAll(u"SELECT ID, Amount FROM Big ORDER BY Amount DESC, ID", onDisk,
                               [&](const std::vector<int64_t>& Values) {
                                 if (Values[1] > previousAmount || (Values[1] == previousAmount && Values[0] <= previousID))
                                   ++outOfOrder;
                                 if (Values[1] != AmountOf(static_cast<int32_t>(Values[0]))) ++outOfOrder;
                                 previousAmount = Values[1];
                                 previousID = Values[0];
                                 idSum += Values[0];
                               });
  EXPECT_EQ(rows, RowCount);
  EXPECT_EQ(outOfOrder, 0);
  EXPECT_EQ(idSum, int64_t{RowCount} * (RowCount - 1) / 2) << "every row once";
  EXPECT_TRUE(onDisk) << "a million sorted rows do not fit 16 MB";
  EXPECT_TRUE(os::FindFiles(FFolder + u"temp/*", true).empty()) << "the spilled files go with their statements";
}

}  // namespace
}  // namespace kdb
