// Power loss in a commit that changes the row, index and BLOB files of a table: with flushing on
// and the OS layer dropping every write not yet synced, the machine stops before each file
// operation of the commit in turn. After it comes back the table opens with the commit wholly
// there or wholly absent, or refuses to open until repaired; never with part of it.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "platform/os/osfile.h"
#include "tests/engine/storage/reliability_power_loss.h"
#include "tests/engine/storage/storage_helpers.h"
#include "tests/engine/storage/storedtable_helpers.h"
#include "tests/support/tempfolder.h"

namespace kdb::testing::reliability {
namespace {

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

  // Puts the files back and commits under a power cut before operation Crash; answers how many
  // operations the commit counted.
  int32_t RunCrashing(int32_t Crash) {
    for (size_t index = 0; index < Saved.size(); ++index) WriteDiskFile(Paths()[index], Saved[index]);
    TPowerCut power(Crash);
    {
      TStoredTable table(Schema, View, Files, Settings, Scratch.Folder());
      power.Run([&] { Commit(table); });
    }  // the dead machine's session goes; it can no longer reach the disk
    return power.Operations();
  }

  TOutcome Reopened(int32_t Crash) {
    try {
      TStoredTable table(Schema, View, Files, Settings, Scratch.Folder());
      TModel rows = table.RowsByWalk();
      EXPECT_EQ(table.IndexWalk(*table.Primary, true).size(), rows.size()) << "crash " << Crash;
      EXPECT_EQ(table.IndexWalk(*table.ByName, false).size(), rows.size()) << "crash " << Crash;
      EXPECT_TRUE(table.Verify().empty()) << "crash " << Crash;
      return rows == After ? ocAfter : rows == Before ? ocBefore : ocWrong;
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
  RunPowerLossSteps([this](int32_t Crash) { return RunCrashing(Crash); },
                    [this](int32_t Crash) { return Reopened(Crash); });
}

}  // namespace
}  // namespace kdb::testing::reliability
