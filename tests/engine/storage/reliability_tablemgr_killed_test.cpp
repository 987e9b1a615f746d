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

}  // namespace
}  // namespace kdb::testing::reliability
