// Killed writers: a forked child inserts, updates and deletes rows of a table with a primary key,
// a second index, a text index and a BLOB column, alone and in small transactions, and reports each finished
// commit through a pipe. It dies by SIGKILL at a chosen OS call of any kind, at a chosen write or
// sync call, or when the parent kills it after a number of commits. The parent then reopens the
// table: it holds exactly the committed rows, with the operation in flight wholly there or wholly
// absent, both index walks and the structure checks agree with the rows; or the open is refused
// as needing a repair. Seeded: KDB_RELIABILITY_SEED and KDB_RELIABILITY_ROUNDS override.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/os/osfile.h"
#include "tests/engine/storage/reliability_plan.h"
#include "tests/engine/storage/storedtable_helpers.h"
#include "tests/support/tempfolder.h"

namespace kdb::testing::reliability {
namespace {

// The first difference between two states, for a failure message.
std::string FirstDifference(const TModel& Found, const TModel& Expected) {
  for (const auto& [id, row] : Expected) {
    auto at = Found.find(id);
    if (at == Found.end()) return "Id " + std::to_string(id) + " missing";
    const TStoredRow& found = at->second;
    if (found.Name != row.Name)
      return "Id " + std::to_string(id) + " name " + found.Name + " for " + row.Name;
    if (found.Num != row.Num || found.Score != row.Score)
      return "Id " + std::to_string(id) + " numbers differ";
    if (found.Photo != row.Photo)
      return "Id " + std::to_string(id) + " photo of " + std::to_string(found.Photo.size()) + " bytes for " +
             std::to_string(row.Photo.size());
  }
  for (const auto& [id, row] : Found)
    if (Expected.count(id) == 0) return "Id " + std::to_string(id) + " is extra";
  return "none";
}

class KilledWriter : public ::testing::Test {
 protected:
  void SetUp() override {
    Files.Initialize();
    View.RowSize = Schema.RowSize;
    // The smallest pages the indexes take: splits, merges and new roots come often.
    View.PageSize =
        std::max(Schema.Index(0)->ReadRequiredPageSize(), Schema.Index(1)->ReadRequiredPageSize());
    View.CacheBytes = 8 * View.PageSize;  // small: pages are read back and written out mid-run
    CreateTable();
  }
  void TearDown() override { os::SetFaultInjector(nullptr); }

  void CreateTable() {
    for (const char* extension : {".KDBTbl", ".KDBIdx", ".KDBBlb"})
      ::unlink((Scratch / ("T" + std::string(extension))).c_str());
    TStoredTable table(Schema, View, Files, Settings, Scratch.Folder());
    os::SyncDirectory(Scratch.Folder());
  }

  // The child's work: every unit, each reported on Report once committed. Never returns.
  [[noreturn]] void RunChild(const std::vector<TUnit>& Units, int Report, TKillMode Mode, int32_t KillAt) {
    ChildOfRound(Mode, KillAt, [&] {
      TStoredTable table(Schema, View, Files, Settings, Scratch.Folder());
      for (int32_t index = 0; index < static_cast<int32_t>(Units.size()); ++index) {
        const TUnit& unit = Units[static_cast<size_t>(index)];
        if (unit.Transaction)
          table.StartTransaction();
        else
          table.StartWriting();
        for (const TOperation& operation : unit.Operations) {
          bool done = operation.Kind == TOperation::okInsert   ? table.Insert(operation.Row) > 0
                      : operation.Kind == TOperation::okUpdate ? table.Update(operation.Row.Id, operation.Row)
                                                               : table.Delete(operation.Row.Id);
          if (!done) throw EKDBException(1, u"The planned row is missing");
        }
        if (unit.Transaction)
          table.Commit(unit.Sync);
        else
          table.Write(unit.Sync);
        ReportCommit(Report, index);
      }
    });
  }

  // Checks the reopened table against the two states it may hold; answers which it holds (the
  // model after the in-flight unit, or before it), or refusal as needing repair.
  TOutcome Check(const TModel& Before, const TModel& After, const std::string& Where) {
    std::unique_ptr<TStoredTable> table;
    try {
      table = std::make_unique<TStoredTable>(Schema, View, Files, Settings, Scratch.Folder());
    } catch (const EKDBException& e) {
      EXPECT_EQ(e.ReadReason(), erRepairRequired) << Where << ": " << ToUtf8(e.ErrorMsg());
      return e.ReadReason() == erRepairRequired ? ocRepair : ocWrong;
    }
    TModel rows = table->RowsByWalk();
    TOutcome outcome = rows == After ? ocAfter : rows == Before ? ocBefore : ocWrong;
    EXPECT_NE(outcome, ocWrong) << Where << ": the rows are neither the committed state nor the next one ("
                                << rows.size() << " rows; " << Before.size() << " or " << After.size()
                                << " expected; against the committed state: " << FirstDifference(rows, Before)
                                << ")";
    std::vector<std::pair<std::string, int32_t>> byKey;
    for (const auto& [id, row] : rows) byKey.emplace_back(std::to_string(id), table->Find(id));
    std::vector<std::pair<std::string, int32_t>> primary = table->IndexWalk(*table->Primary, true);
    EXPECT_EQ(primary, table->IndexWalk(*table->Primary, false)) << Where;
    EXPECT_EQ(primary.size(), rows.size()) << Where << ": primary key entries";
    std::vector<std::pair<std::string, int32_t>> names = table->IndexWalk(*table->ByName, true);
    EXPECT_EQ(names, table->IndexWalk(*table->ByName, false)) << Where;
    EXPECT_EQ(names.size(), rows.size()) << Where << ": name entries";
    for (const auto& [name, number] : names) {
      TStoredRow row;
      table->Read(number, row);
      EXPECT_EQ(row.Name, name) << Where << ": the name index names row " << number;
    }
    // The text index holds each word of each row once.
    std::set<std::pair<std::string, int32_t>> words;
    for (const auto& [name, number] : names)
      for (const std::string& word : TStoredTable::WordsOf(name)) words.emplace(word, number);
    std::vector<std::pair<std::string, int32_t>> wordEntries = table->IndexWalk(*table->Words, true);
    EXPECT_EQ(wordEntries, table->IndexWalk(*table->Words, false)) << Where;
    const std::set<std::pair<std::string, int32_t>> wordSet(wordEntries.begin(), wordEntries.end());
    EXPECT_EQ(wordSet, words) << Where << ": text index entries";
    EXPECT_EQ(wordEntries.size(), words.size()) << Where << ": text index entries";
    for (const auto& [id, number] : byKey) {
      TStoredRow row;
      EXPECT_NE(number, 0) << Where << ": no key for Id " << id;
      if (number == 0) continue;
      table->Read(number, row);
      EXPECT_EQ(std::to_string(row.Id), id) << Where;
    }
    std::vector<KString> findings = table->Verify();
    EXPECT_TRUE(findings.empty()) << Where << ": " << (findings.empty() ? "" : ToUtf8(findings.front()));
    return outcome;
  }

  testing_support::TTempFolder Scratch{"kdbkilled"};
  TKDBEngineManagerSettings Settings{nullptr};
  TKDBEngineOSFileManager Files{&Settings};
  TStoredTableSchema Schema;
  TStoredTableView View;
};

TEST_F(KilledWriter, ReopensWithTheCommittedRowsOrAsksForARepair) {
  RunKilledWriterRounds([this](const std::vector<TUnit>& Units, int Report, TKillMode Mode,
                               int32_t KillAt) { RunChild(Units, Report, Mode, KillAt); },
                        [this](const TModel& Before, const TModel& After, const std::string& Where) {
                          return Check(Before, After, Where);
                        },
                        [this] { CreateTable(); });
}

}  // namespace
}  // namespace kdb::testing::reliability
