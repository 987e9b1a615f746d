// Killed writers through the table manager: a forked child opens the table in a session of its
// own and inserts, updates and deletes rows (primary key, a name index, a text index on the name,
// a BLOB column) alone and in small transactions, reporting each finished commit through a pipe;
// it dies by SIGKILL at a chosen OS call, at a chosen write or sync call, or after a number of
// commits. The parent's session reopens the table: it holds exactly the committed rows with the
// operation in flight wholly there or wholly absent, and every index and the structure checks
// agree with them; the table's journal leaves no repair to do. Seeded as the file-level test.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/engine/storage/reliability_plan.h"
#include "tests/engine/storage/tablemgr_helpers.h"

namespace kdb::testing::reliability {
namespace {

// Scores with a text index on the words of Name.
void BuildScoresWithWords(TableBuilder& Build) {
  BuildScores(Build);
  Build.Index(u"Words", IndexTypeText, {u"Name"});
}

// A row as StoredRows shows it: "ID/Name/Points/photo size".
std::string Shown(const TStoredRow& Row) {
  return std::to_string(Row.Id) + "/" + Row.Name + "/" + std::to_string(Row.Num) + "/" +
         std::to_string(Row.Photo.size());
}
std::multiset<std::string> Shown(const TModel& Model) {
  std::multiset<std::string> rows;
  for (const auto& [id, row] : Model) rows.insert(Shown(row));
  return rows;
}

RowClient::TFill Filled(const TStoredRow& Row) {
  return [&Row](TKDBRowsetRowValues& Values) {
    Values.GetValue(ColID)->WriteAsInteger(Row.Id);
    Values.GetValue(ColName)->WriteAsString(FromUtf8(Row.Name));
    Values.GetValue(ColPoints)->WriteAsInteger(Row.Num);
    Values.GetValue(ColPhoto)->WriteAsBytes(Row.Photo);
  };
}

// The photo bytes of every live row by ID, as the table holds them.
std::map<int32_t, TStoredBytes> StoredPhotos(TKDBTableManager& Manager) {
  std::map<int32_t, TStoredBytes> photos;
  RowDraft draft(Manager);
  for (int32_t number = 1; number <= Manager.ReadPhysicalRowCount(); ++number) {
    Manager.ReadRowByNumber(number, *draft.Row);
    if (draft.Row->ReadStatus() == rsDeleted) continue;
    draft.Values->WriteRow(draft.Row.get());
    TKDBRowValue* photo = draft.Values->GetValue(ColPhoto);
    TStoredBytes bytes;
    if (!photo->ReadNull()) {
      TKDBMemoryStream* stream = photo->ReadBlobStream();
      bytes.assign(stream->ReadMemory(), stream->ReadMemory() + stream->ReadSize());
    }
    photos[draft.Values->GetValue(ColID)->ReadAsInteger()] = std::move(bytes);
  }
  return photos;
}

class TableManagerKilledWriter : public TableManagerTest {
 protected:
  // The child's work: every unit, each reported on Report once committed. Never returns.
  [[noreturn]] void RunChild(const std::vector<TUnit>& Units, int Report, TKillMode Mode, int32_t KillAt) {
    ChildOfRound(Mode, KillAt, [&] {
      TableSession session(FScratch.Folder(), BuildScoresWithWords);
      TKDBTableManager& manager = session.Open(u"Scores");
      RowClient client(manager);
      // Row numbers by Id, from the rows already there.
      std::map<int32_t, int32_t> numbers;
      for (const auto& [number, text] : StoredRows(manager)) numbers[std::stoi(text)] = number;
      for (int32_t index = 0; index < static_cast<int32_t>(Units.size()); ++index) {
        const TUnit& unit = Units[static_cast<size_t>(index)];
        if (unit.Transaction) session.StartTransaction();
        session.Services.FlushWrites = unit.Sync;
        for (const TOperation& operation : unit.Operations) {
          bool done = true;
          if (operation.Kind == TOperation::okInsert) {
            numbers[operation.Row.Id] = client.Insert(Filled(operation.Row));
          } else if (operation.Kind == TOperation::okUpdate) {
            done = client.Update(numbers.at(operation.Row.Id), Filled(operation.Row));
          } else {
            done = client.Delete(numbers.at(operation.Row.Id));
            numbers.erase(operation.Row.Id);
          }
          if (!done) throw EKDBException(1, u"A planned change was refused");
        }
        if (unit.Transaction) session.Commit(unit.Sync);
        ReportCommit(Report, index);
      }
    });
  }

  TOutcome Check(const TModel& Before, const TModel& After, const std::string& Where) {
    SCOPED_TRACE(Where);
    try {
      TableSession session(FScratch.Folder(), BuildScoresWithWords);
      TKDBTableManager& manager = session.Open(u"Scores");
      std::multiset<std::string> rows;
      for (const auto& [number, text] : StoredRows(manager)) rows.insert(text);
      TOutcome outcome = rows == Shown(After) ? ocAfter : rows == Shown(Before) ? ocBefore : ocWrong;
      EXPECT_NE(outcome, ocWrong) << "the rows are neither the committed state nor the next one";
      if (outcome != ocWrong) {
        // The BLOBs too: a row never carries another write's bytes or an older value's.
        std::map<int32_t, TStoredBytes> photos = StoredPhotos(manager);
        for (const auto& [id, row] : outcome == ocAfter ? After : Before)
          EXPECT_TRUE(photos.count(id) > 0 && photos[id] == row.Photo) << "the photo of row " << id;
      }
      ExpectRowsAndIndexesAgree(manager);
      return outcome;
    } catch (const EKDBException& e) {
      // The journal undoes whatever the kill left half done: the table never asks for a repair.
      ADD_FAILURE() << "the table did not open: " << ToUtf8(e.ErrorMsg());
    }
    return ocWrong;
  }
  // Two renamings of the rows, the child killed in the second (see the tests below).
  void KillSecondRenaming(bool Exclusive);
  // Removes the table's files: the next session starts an empty table.
  void DropFiles() {
    for (const char* extension : {".KDBTbl", ".KDBIdx", ".KDBBlb", ".KDBJnl"})
      ::unlink((FScratch / ("Scores" + std::string(extension))).c_str());
  }
};

TEST_F(TableManagerKilledWriter, ReopensWithTheCommittedRowsAndTheOperationWholeOrAbsent) {
  RunKilledWriterRounds([this](const std::vector<TUnit>& Units, int Report, TKillMode Mode,
                               int32_t KillAt) { RunChild(Units, Report, Mode, KillAt); },
                        [this](const TModel& Before, const TModel& After, const std::string& Where) {
                          return Check(Before, After, Where);
                        },
                        [this] { DropFiles(); });
}

// A renaming of every row moves entries over most pages of the name index. The child commits one
// (its flush writes those pages, so the next change images pages it wrote, not only pages it
// read), takes the files' bytes, and is killed at a write or sync call of a second renaming, of
// every third row (their writes run over the rows between, whose bytes the journal need not
// keep), in a transaction. Held exclusively, the table keeps the second renaming in its caches
// and writes it as the transaction starts, outside the commit's bracket. Reopened, the table
// holds one renaming or the other, and when the second was put back from the journal every file
// is byte for byte as the child took it.
TEST_F(TableManagerKilledWriter, IndexedChangeKilledInItsFlushPutsEveryByteBack) {
  KillSecondRenaming(false);
}

TEST_F(TableManagerKilledWriter, ExclusiveTablesScatteredChangeKilledAsItGoesOutPutsEveryByteBack) {
  KillSecondRenaming(true);
}

void TableManagerKilledWriter::KillSecondRenaming(bool Exclusive) {
  constexpr int32_t RowTotal = 200;
  auto named = [](int32_t Id, int32_t Renaming) {
    return Renaming == 0   ? "r" + std::to_string(Id)
           : Renaming == 1 ? "a" + std::to_string(Id * 7 % RowTotal) + "x"
                           : "b" + std::to_string(RowTotal - Id) + std::string(Id % 9, 'y');
  };
  auto renamedBy = [](int32_t Id, int32_t Renaming) { return Renaming < 2 || Id % 3 == 0 ? Renaming : 1; };
  auto rowsAfter = [&](int32_t Renaming) {
    std::multiset<std::string> rows;
    for (int32_t id = 1; id <= RowTotal; ++id)
      rows.insert(std::to_string(id) + "/" + named(id, renamedBy(id, Renaming)) + "/" + std::to_string(id) +
                  "/0");
    return rows;
  };
  const std::vector<KString> names{u"Scores.KDBTbl", u"Scores.KDBIdx", u"Scores.KDBBlb"};
  {
    TableSession session(FScratch.Folder(), BuildScores);
    RowClient client(session.Open(u"Scores"));
    for (int32_t id = 1; id <= RowTotal; ++id)
      client.Insert([&](TKDBRowsetRowValues& Values) {
        Values.GetValue(ColID)->WriteAsInteger(id);
        Values.GetValue(ColName)->WriteAsString(FromUtf8(named(id, 0)));
        Values.GetValue(ColPoints)->WriteAsInteger(id);
      });
  }
  std::vector<ByteVector> start;
  for (const KString& name : names) start.push_back(ReadDiskFile(FilePath(name)));
  int32_t putBack = 0;
  for (int32_t killAt = 0; killAt < 90 && !HasFailure(); killAt += 3) {
    SCOPED_TRACE("killed at write or sync call " + std::to_string(killAt));
    ::unlink(ToUtf8(FilePath(u"Scores.KDBJnl")).c_str());
    for (size_t file = 0; file < names.size(); ++file) {
      ::unlink(ToUtf8(FilePath(names[file])).c_str());
      WriteDiskFile(FilePath(names[file]), start[file]);
    }
    pid_t child = ::fork();
    ASSERT_GE(child, 0) << std::strerror(errno);
    if (child == 0) {
      ChildOfRound(kmAfterCommits, 0, [&] {
        TableSession session(FScratch.Folder(), BuildScores);
        TKDBTableManager& manager = session.Open(u"Scores", Exclusive ? ltExclusive : ltShared);
        RowClient client(manager);
        std::map<int32_t, int32_t> numbers;
        for (const auto& [number, text] : StoredRows(manager)) numbers[std::stoi(text)] = number;
        auto rename = [&](int32_t Renaming) {
          if (!Exclusive) session.StartTransaction();
          for (const auto& row : numbers)
            if (renamedBy(row.first, Renaming) == Renaming &&
                !client.Update(row.second, [&](TKDBRowsetRowValues& Values) {
                  Values.GetValue(ColName)->WriteAsString(FromUtf8(named(row.first, Renaming)));
                }))
              throw EKDBException(1, u"A planned change was refused");
          if (Exclusive) session.StartTransaction();
          session.Commit(true);
        };
        rename(1);
        for (const KString& name : names)
          WriteDiskFile(FilePath(name + u".taken"), ReadDiskFile(FilePath(name)));
        int32_t calls = 0;
        os::SetFaultInjector([&](os::TOSOperation Operation, KStringView) {
          if ((Operation == os::opWrite || Operation == os::opFlush) && calls++ == killAt) ::raise(SIGKILL);
          return 0;
        });
        rename(2);
      });
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE((WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) ||
                (WIFEXITED(status) && WEXITSTATUS(status) == 0))
        << "the child failed (status " << status << ")";
    TableSession session(FScratch.Folder(), BuildScores);
    TKDBTableManager& manager = session.Open(u"Scores");
    std::multiset<std::string> rows;
    for (const auto& [number, text] : StoredRows(manager)) rows.insert(text);
    ExpectRowsAndIndexesAgree(manager);
    if (rows == rowsAfter(2)) continue;
    ASSERT_EQ(rows, rowsAfter(1)) << "the rows are neither renaming";
    ++putBack;
    for (const KString& name : names)
      EXPECT_EQ(ReadDiskFile(FilePath(name)), ReadDiskFile(FilePath(name + u".taken"))) << ToUtf8(name);
  }
  EXPECT_GT(putBack, 0) << "no kill fell within the second renaming";
}

}  // namespace
}  // namespace kdb::testing::reliability
