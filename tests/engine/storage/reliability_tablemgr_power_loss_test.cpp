// Power loss in a transaction's commit through the table manager: the commit inserts rows with
// BLOBs, renames rows (moving their name index entries) and deletes rows with and without BLOBs,
// so it changes the row, index and BLOB files. With flushing on and the OS layer dropping every
// write not yet synced, the machine stops before each file operation of the commit in turn.
// After it comes back the table opens with the commit wholly there or wholly absent, its indexes
// in step with its rows, or refuses to open until repaired; never with part of the commit.
#include <unistd.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "tests/engine/storage/reliability_power_loss.h"
#include "tests/engine/storage/tablemgr_helpers.h"

namespace kdb::testing::reliability {
namespace {

using TShown = std::multiset<std::string>;

// A Scores row as StoredRows shows it: "ID/Name/Points/photo size".
std::string Shown(int32_t Id, const std::string& Name, int32_t Points, int32_t Photo) {
  return std::to_string(Id) + "/" + Name + "/" + std::to_string(Points) + "/" + std::to_string(Photo);
}
int32_t PhotoOf(int32_t Id) {
  return Id % 3 == 0 ? 150 : 0;
}

class TableManagerPowerLoss : public TableManagerTest {
 protected:
  void SetUp() override {
    {
      auto session = NewSession();
      TKDBTableManager& table = session->Open(u"Scores");
      RowClient client(table);
      for (int32_t id = 1; id <= 12; ++id) {
        client.Insert(ScoresRow(id, "row" + std::to_string(id), id, PhotoOf(id)));
        Before.insert(Shown(id, "row" + std::to_string(id), id, PhotoOf(id)));
      }
    }
    os::SyncDirectory(FScratch.Folder());
    Saved = DiskFiles();
    for (int32_t id = 1; id <= 12; ++id) {
      if (id == 5 || id == 6) continue;
      if (id == 2 || id == 3)
        After.insert(Shown(id, "renamed " + std::to_string(id), -id, PhotoOf(id)));
      else
        After.insert(Shown(id, "row" + std::to_string(id), id, PhotoOf(id)));
    }
    for (int32_t id = 13; id <= 20; ++id) After.insert(Shown(id, "new" + std::to_string(id), id, 200));
  }
  std::vector<KString> Paths() const {
    return {FilePath(u"Scores.KDBTbl"), FilePath(u"Scores.KDBIdx"), FilePath(u"Scores.KDBBlb")};
  }

  // The transaction taking the table from Before to After, committed with flushing on.
  static void Commit(TableSession& Session, TKDBTableManager& Table) {
    Session.StartTransaction();
    RowClient client(Table);
    for (int32_t id = 13; id <= 20; ++id) client.Insert(ScoresRow(id, "new" + std::to_string(id), id, 200));
    for (int32_t id : {2, 3}) {
      std::map<int32_t, std::string> rows = StoredRows(Table);
      if (!client.Update(NumberOf(rows, id), ScoresRow(id, "renamed " + std::to_string(id), -id)))
        throw EKDBException(1, u"A planned change was refused");
    }
    for (int32_t id : {5, 6})
      if (!client.Delete(NumberOf(StoredRows(Table), id)))
        throw EKDBException(1, u"A planned change was refused");
    Session.Commit(true);
  }

  // Puts the files back and commits under a power cut before operation Crash; answers how many
  // operations the commit counted.
  int32_t RunCrashing(int32_t Crash) {
    const std::vector<KString> paths = Paths();
    for (size_t index = 0; index < Saved.size(); ++index) WriteDiskFile(paths[index], Saved[index]);
    // The journal of the last crash belongs to the files just replaced.
    ::unlink(ToUtf8(FilePath(u"Scores.KDBJnl")).c_str());
    TPowerCut power(Crash);
    auto session = NewSession();
    TKDBTableManager& table = session->Open(u"Scores");
    session->Services.FlushWrites = true;
    power.Run([&] { Commit(*session, table); });
    session.reset();  // the dead machine's session goes; it can no longer reach the disk
    return power.Operations();
  }

  TOutcome Reopened(int32_t Crash) {
    SCOPED_TRACE("crash before operation " + std::to_string(Crash));
    try {
      auto session = NewSession();
      TKDBTableManager& table = session->Open(u"Scores");
      TShown rows;
      for (const auto& [number, text] : StoredRows(table)) rows.insert(text);
      ExpectRowsAndIndexesAgree(table);
      return rows == After ? ocAfter : rows == Before ? ocBefore : ocWrong;
    } catch (const EKDBException& e) {
      EXPECT_EQ(e.ReadReason(), erRepairRequired) << ToUtf8(e.ErrorMsg());
      return ocRepair;
    }
  }

  TShown Before;
  TShown After;
  std::vector<ByteVector> Saved;
};

TEST_F(TableManagerPowerLoss, LeavesACommitWholeOrAbsent) {
  RunPowerLossSteps([this](int32_t Crash) { return RunCrashing(Crash); },
                    [this](int32_t Crash) { return Reopened(Crash); }, true);
}

}  // namespace
}  // namespace kdb::testing::reliability
