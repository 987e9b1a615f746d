// Power loss in a transaction's commit through the table manager: the commit inserts rows with
// BLOBs, renames rows (moving their name index entries) and deletes rows with and without BLOBs,
// so it changes the row, index and BLOB files. With flushing on and the OS layer dropping every
// write not yet synced, the machine stops before each file operation of the commit in turn.
// After it comes back the table opens with the commit wholly there or wholly absent, its indexes
// in step with its rows, and nothing to repair; never with part of the commit. The same for a
// transaction over two tables: both before it or both after it; and for a table held
// exclusively, whose cached changes go out unsynced when a transaction starts and belong to the
// commit's unit. Each runs again with the disk having written the table files' unsynced writes
// but not the journals', and the other way round.
#include <unistd.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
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
    TPowerCut power(Crash, Kept);
    auto session = NewSession();
    TKDBTableManager& table = session->Open(u"Scores", Lock);
    session->Services.FlushWrites = true;
    power.Run([&] { Work(*session, table); });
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
  std::vector<KString> Kept;  // the files whose unsynced writes the disk wrote
  // What runs under the power cut, with the table opened under Lock.
  std::function<void(TableSession&, TKDBTableManager&)> Work = Commit;
  TKDBLockType Lock = ltShared;
};

TEST_F(TableManagerPowerLoss, LeavesACommitWholeOrAbsent) {
  for (const std::vector<KString>& kept : JournaledDiskOrders()) {
    SCOPED_TRACE(DiskOrderName(kept));
    Kept = kept;
    RunPowerLossSteps([this](int32_t Crash) { return RunCrashing(Crash); },
                      [this](int32_t Crash) { return Reopened(Crash); }, true);
  }
}

// Held exclusively, the table keeps a new row (with a BLOB) in its caches until the transaction
// starts and writes every file, unsynced, in the journal's unit; the transaction then changes
// only the row file. The commit must sync the files written at its start as well before the
// journal is emptied: the new row's index entry and BLOB are part of what it commits.
TEST_F(TableManagerPowerLoss, LeavesAnExclusiveTablesEarlierWritesWholeOrAbsent) {
  Lock = ltExclusive;
  Work = [](TableSession& Session, TKDBTableManager& Table) {
    RowClient client(Table);
    client.Insert(ScoresRow(21, "new21", 21, 150));
    Session.StartTransaction();
    if (!client.Update(NumberOf(StoredRows(Table), 4), ScoresRow(4, "row4", 40)))
      throw EKDBException(1, u"A planned change was refused");
    Session.Commit(true);
  };
  After = Before;
  After.erase(Shown(4, "row4", 4, 0));
  After.insert(Shown(4, "row4", 40, 0));
  After.insert(Shown(21, "new21", 21, 150));
  for (const std::vector<KString>& kept : JournaledDiskOrders()) {
    SCOPED_TRACE(DiskOrderName(kept));
    Kept = kept;
    RunPowerLossSteps([this](int32_t Crash) { return RunCrashing(Crash); },
                      [this](int32_t Crash) { return Reopened(Crash); }, true);
  }
}

// Scores and Ranks (ID primary key, Place): one transaction changes both.
void BuildScoresAndRanks(TableBuilder& Build) {
  BuildScores(Build);
  Build.Table(u"Ranks");
  Build.Column(u"ID", DataTypeInteger);
  Build.Column(u"Place", DataTypeInteger);
  Build.Key(u"PK_Ranks", ConstraintTypePrimaryKey, {u"ID"});
}

class TwoTablePowerLoss : public TableManagerTest {
 protected:
  void SetUp() override {
    {
      auto session = NewSession(BuildScoresAndRanks);
      RowClient scores(session->Open(u"Scores"));
      RowClient ranks(session->Open(u"Ranks"));
      for (int32_t id = 1; id <= 6; ++id) {
        scores.Insert(ScoresRow(id, "row" + std::to_string(id), id, PhotoOf(id)));
        ranks.Insert(RankRow(id, id));
      }
    }
    os::SyncDirectory(FScratch.Folder());
    for (const KString& path : Paths()) Saved.push_back(ReadDiskFile(path));
    Before = Shown();
  }
  static RowClient::TFill RankRow(int32_t Id, int32_t Place) {
    return [Id, Place](TKDBRowsetRowValues& Values) {
      Values.GetValue(1)->WriteAsInteger(Id);
      Values.GetValue(2)->WriteAsInteger(Place);
    };
  }
  std::vector<KString> Paths() const {
    return {FilePath(u"Scores.KDBTbl"), FilePath(u"Scores.KDBIdx"), FilePath(u"Scores.KDBBlb"),
            FilePath(u"Ranks.KDBTbl"), FilePath(u"Ranks.KDBIdx")};
  }
  // Both tables as a reader sees them, in one text.
  std::string Shown() {
    auto session = NewSession(BuildScoresAndRanks);
    std::string text;
    for (const char16_t* table : {u"Scores", u"Ranks"}) {
      TKDBTableManager& manager = session->Open(table);
      ExpectRowsAndIndexesAgree(manager);
      for (const auto& [number, row] : StoredRows(manager)) text += row + ";";
      text += "\n";
    }
    return text;
  }
  int32_t RunCrashing(int32_t Crash) {
    const std::vector<KString> paths = Paths();
    for (size_t index = 0; index < Saved.size(); ++index) WriteDiskFile(paths[index], Saved[index]);
    // What the last crash left beside the files just replaced.
    for (const auto& entry : std::filesystem::directory_iterator(ToUtf8(FScratch.Folder())))
      if (entry.path().extension() == ".KDBJnl" || entry.path().extension() == ".KDBCmt")
        std::filesystem::remove(entry.path());
    TPowerCut power(Crash, Kept);
    auto session = NewSession(BuildScoresAndRanks);
    TKDBTableManager& scores = session->Open(u"Scores");
    TKDBTableManager& ranks = session->Open(u"Ranks");
    session->Services.FlushWrites = true;
    power.Run([&] {
      session->StartTransaction();
      RowClient scoreRows(scores);
      RowClient rankRows(ranks);
      for (int32_t id = 7; id <= 9; ++id) {
        scoreRows.Insert(ScoresRow(id, "new" + std::to_string(id), id, 120));
        rankRows.Insert(RankRow(id, 10 - id));
      }
      if (!rankRows.Delete(NumberOf(StoredRows(ranks), 2))) throw EKDBException(1, u"A planned change was refused");
      session->Commit(true);
    });
    session.reset();
    return power.Operations();
  }
  TOutcome Reopened(int32_t Crash) {
    SCOPED_TRACE("crash before operation " + std::to_string(Crash));
    try {
      std::string now = Shown();
      if (Crash < 0) After = now;
      return now == After ? ocAfter : now == Before ? ocBefore : ocWrong;
    } catch (const EKDBException& e) {
      EXPECT_EQ(e.ReadReason(), erRepairRequired) << ToUtf8(e.ErrorMsg());
      return ocRepair;
    }
  }

  std::string Before;
  std::string After;
  std::vector<ByteVector> Saved;
  std::vector<KString> Kept;  // the files whose unsynced writes the disk wrote
};

TEST_F(TwoTablePowerLoss, LeavesBothTablesBeforeOrBothAfterTheCommit) {
  for (const std::vector<KString>& kept : JournaledDiskOrders()) {
    SCOPED_TRACE(DiskOrderName(kept));
    Kept = kept;
    RunPowerLossSteps([this](int32_t Crash) { return RunCrashing(Crash); },
                      [this](int32_t Crash) { return Reopened(Crash); }, true);
  }
  EXPECT_NE(After, Before) << "the commit changed nothing";
}

}  // namespace
}  // namespace kdb::testing::reliability
