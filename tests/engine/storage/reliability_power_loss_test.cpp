// Power loss in a commit that changes the row, index and BLOB files of a table: with flushing on
// and the OS layer dropping every write not yet synced, the machine stops before each file
// operation of the commit in turn. After it comes back the table opens with the commit wholly
// there or wholly absent, or refuses to open until repaired; never with part of it.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "platform/os/osfile.h"
#include "tests/engine/storage/storage_helpers.h"
#include "tests/engine/storage/storedtable_helpers.h"
#include "tests/support/tempfolder.h"

namespace kdb::testing::reliability {
namespace {

using TModel = std::map<int32_t, TStoredRow>;

TStoredRow RowFor(int32_t Id, int32_t PhotoSize) {
  TStoredRow row{Id, "row" + std::to_string(Id), Id * 2, Id / 4.0,
                 TStoredBytes(static_cast<size_t>(PhotoSize))};
  for (size_t index = 0; index < row.Photo.size(); ++index)
    row.Photo[index] = static_cast<uint8_t>(index + Id);
  return row;
}

class PowerLoss : public ::testing::Test {
 protected:
  void SetUp() override {
    Files.Initialize();
    View.RowSize = Schema.RowSize;
    View.PageSize =
        std::max(Schema.Index(0)->ReadRequiredPageSize(), Schema.Index(1)->ReadRequiredPageSize());
    {
      TStoredTable table(Schema, View, Files, Settings, Scratch.Folder());
      for (int32_t id = 1; id <= 12; ++id) {
        TStoredRow row = RowFor(id, id % 3 == 0 ? 150 : 0);
        table.Insert(row);
        Before[id] = row;
      }
      table.Write(true);
    }
    os::SyncDirectory(Scratch.Folder());
    for (const KString& path : Paths()) Saved.push_back(ReadDiskFile(path));
    After = Before;
    for (int32_t id = 13; id <= 20; ++id) After[id] = RowFor(id, 200);
    After[2].Name = "a longer name than it had";
    After[3].Photo = TStoredBytes(90, 7);
    After.erase(5);
    After.erase(6);
  }
  void TearDown() override {
    os::SetFaultInjector(nullptr);
    os::SetDropUnsyncedWrites(false);
    os::ReviveAfterCrash();
  }

  std::vector<KString> Paths() const {
    return {Scratch.Folder() + u"T.KDBTbl", Scratch.Folder() + u"T.KDBIdx", Scratch.Folder() + u"T.KDBBlb"};
  }

  // One transaction taking the table from Before to After, committed with flushing on.
  void Commit(TStoredTable& Table) {
    Table.StartTransaction();
    for (int32_t id = 13; id <= 20; ++id) Table.Insert(After[id]);
    Table.Update(2, After[2]);
    Table.Update(3, After[3]);
    Table.Delete(5);
    Table.Delete(6);
    Table.Commit(true);
  }

  // Puts the files back, commits while the power goes before the Crash-th write, size change or
  // sync (never, when Crash is past the last), and answers how many such operations the commit
  // made.
  int32_t RunCrashing(int32_t Crash) {
    for (size_t index = 0; index < Saved.size(); ++index) WriteDiskFile(Paths()[index], Saved[index]);
    int32_t operations = 0;
    {
      TStoredTable table(Schema, View, Files, Settings, Scratch.Folder());
      os::SetDropUnsyncedWrites(true);
      os::SetFaultInjector([&](os::TOSOperation Operation, KStringView) {
        bool counted = Operation == os::opWrite || Operation == os::opFlush || Operation == os::opSetSize;
        return counted && operations++ == Crash ? os::SimulatedCrash : 0;
      });
      try {
        Commit(table);
      } catch (const Exception&) {
        EXPECT_TRUE(os::Crashed()) << "only the power loss makes the commit fail";
      }
      os::SimulateCrash();  // the power goes after the commit in any case
      os::SetFaultInjector(nullptr);
    }  // the dead machine's session goes; it can no longer reach the disk
    os::SetDropUnsyncedWrites(false);
    os::ReviveAfterCrash();
    return operations;
  }

  enum TOutcome { ocBefore, ocAfter, ocRepair, ocTorn };
  TOutcome Reopened(int32_t Crash) {
    try {
      TStoredTable table(Schema, View, Files, Settings, Scratch.Folder());
      TModel rows = table.RowsByWalk();
      EXPECT_EQ(table.IndexWalk(*table.Primary, true).size(), rows.size()) << "crash " << Crash;
      EXPECT_EQ(table.IndexWalk(*table.ByName, false).size(), rows.size()) << "crash " << Crash;
      EXPECT_TRUE(table.Verify().empty()) << "crash " << Crash;
      return rows == After ? ocAfter : rows == Before ? ocBefore : ocTorn;
    } catch (const EKDBException& e) {
      EXPECT_EQ(e.ReadReason(), erRepairRequired) << "crash " << Crash << ": " << ToUtf8(e.ErrorMsg());
      return ocRepair;
    }
  }

  testing_support::TTempFolder Scratch{"kdbpower"};
  TKDBEngineManagerSettings Settings{nullptr};
  TKDBEngineOSFileManager Files{&Settings};
  TStoredTableSchema Schema;
  TStoredTableView View;
  TModel Before;
  TModel After;
  std::vector<ByteVector> Saved;
};

TEST_F(PowerLoss, LeavesACommitWholeOrAWritingFlagSet) {
  const int32_t total = RunCrashing(-1);
  ASSERT_EQ(Reopened(-1), ocAfter) << "a commit the power outlived is whole";
  int32_t repairs = 0;
  for (int32_t crash = 0; crash <= total; ++crash) {
    RunCrashing(crash);
    TOutcome outcome = Reopened(crash);
    EXPECT_NE(outcome, ocTorn) << "crash before operation " << crash << " of " << total
                               << " left part of the commit";
    if (outcome == ocRepair) ++repairs;
  }
  EXPECT_GT(repairs, 0) << "the crashes reached the middle of the commit";
}

}  // namespace
}  // namespace kdb::testing::reliability
