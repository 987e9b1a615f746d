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
#include "tests/engine/storage/storedtable_helpers.h"
#include "tests/support/tempfolder.h"

namespace kdb::testing::reliability {
namespace {

using TModel = std::map<int32_t, TStoredRow>;

// One commit's worth of work: one operation alone, or a few in a transaction.
struct TOperation {
  enum TKind { okInsert, okUpdate, okDelete } Kind;
  TStoredRow Row;  // Insert and Update: the row as it is to be; Delete: its Id
};
struct TUnit {
  bool Transaction = false;
  bool Sync = false;
  std::vector<TOperation> Operations;
};

// How the child dies in a round.
enum TKillMode { kmAnyCall, kmWriteOrSync, kmAfterCommits, kmKillModes };
const char* const KillModeNames[] = {"at OS call", "at write or sync call", "after commits"};

int32_t EnvironmentNumber(const char* Name, int32_t Default) {
  const char* text = std::getenv(Name);
  return text != nullptr && *text != '\0' ? static_cast<int32_t>(std::strtol(text, nullptr, 10)) : Default;
}

TStoredBytes Photo(std::mt19937& Random) {
  // Empty, within one block, or over several (the blocks hold 64 bytes).
  static const int32_t Sizes[] = {0, 0, 30, 200, 700};
  TStoredBytes bytes(static_cast<size_t>(Sizes[Random() % 5]));
  for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(Random());
  return bytes;
}

// A plan of Count units starting from Model (which it leaves as after the last unit).
std::vector<TUnit> Plan(std::mt19937& Random, TModel Model, int32_t Count) {
  std::vector<TUnit> units;
  for (int32_t index = 0; index < Count; ++index) {
    TUnit unit;
    unit.Transaction = Random() % 3 == 0;
    unit.Sync = Random() % 2 == 0;
    int32_t operations = unit.Transaction ? 2 + static_cast<int32_t>(Random() % 3) : 1;
    for (int32_t step = 0; step < operations; ++step) {
      TOperation operation{TOperation::okInsert, {}};
      uint32_t choice = Random() % 10;
      if (!Model.empty() && choice >= 5) {
        auto at = Model.begin();
        std::advance(at, static_cast<long>(Random() % Model.size()));
        operation.Kind = choice >= 8 ? TOperation::okDelete : TOperation::okUpdate;
        operation.Row = at->second;
      } else {
        do operation.Row.Id = static_cast<int32_t>(Random() % 500);
        while (Model.count(operation.Row.Id) > 0);
      }
      if (operation.Kind != TOperation::okDelete) {
        // One to three words, some repeated: "n7 xxx n7".
        operation.Row.Name = "n" + std::to_string(Random() % 40);
        if (Random() % 2 == 0) operation.Row.Name += " " + std::string(1 + Random() % 12, 'x');
        if (Random() % 3 == 0) operation.Row.Name += " n" + std::to_string(Random() % 40);
        operation.Row.Num = static_cast<int32_t>(Random());
        operation.Row.Score = static_cast<double>(Random() % 100000) / 7;
        if (operation.Kind == TOperation::okInsert || Random() % 2 == 0) operation.Row.Photo = Photo(Random);
      }
      if (operation.Kind == TOperation::okDelete)
        Model.erase(operation.Row.Id);
      else
        Model[operation.Row.Id] = operation.Row;
      unit.Operations.push_back(operation);
    }
    units.push_back(std::move(unit));
  }
  return units;
}

TModel Apply(TModel Model, const TUnit& Unit) {
  for (const TOperation& operation : Unit.Operations) {
    if (operation.Kind == TOperation::okDelete)
      Model.erase(operation.Row.Id);
    else
      Model[operation.Row.Id] = operation.Row;
  }
  return Model;
}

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
    int32_t calls = 0;
    if (Mode != kmAfterCommits)
      os::SetFaultInjector([&](os::TOSOperation Operation, KStringView) {
        bool counted = Mode == kmAnyCall || Operation == os::opWrite || Operation == os::opFlush;
        if (counted && calls++ == KillAt) ::raise(SIGKILL);
        return 0;
      });
    int status = 0;
    try {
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
        if (::write(Report, &index, sizeof index) != sizeof index) throw EKDBException(1, u"Report lost");
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "child: %s\n", e.what());
      status = 3;
    } catch (...) {
      status = 4;
    }
    ::_exit(status);
  }

  // Checks the reopened table against the two states it may hold; answers which it holds (the
  // model after the in-flight unit, or before it), or refusal as needing repair.
  enum TOutcome { ocBefore, ocAfter, ocRepair, ocWrong };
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
  const int32_t seed = EnvironmentNumber("KDB_RELIABILITY_SEED", 20261212);
  const int32_t rounds = EnvironmentNumber("KDB_RELIABILITY_ROUNDS", 15);
  std::mt19937 random(static_cast<uint32_t>(seed));
  TModel model;
  int32_t outcomes[4] = {};
  for (int32_t round = 0; round < rounds && !HasFailure(); ++round) {
    const int32_t unitCount = 6 + static_cast<int32_t>(random() % 8);
    std::vector<TUnit> units = Plan(random, model, unitCount);
    const TKillMode mode = static_cast<TKillMode>(round % kmKillModes);
    const int32_t killAt = mode == kmAfterCommits ? 1 + static_cast<int32_t>(random() % unitCount)
                           : mode == kmAnyCall    ? static_cast<int32_t>(random() % (unitCount * 25))
                                                  : static_cast<int32_t>(random() % (unitCount * 8));
    const std::string where = "seed " + std::to_string(seed) + ", round " + std::to_string(round) +
                              ", killed " + KillModeNames[mode] + " " + std::to_string(killAt);
    int report[2];
    ASSERT_EQ(::pipe(report), 0) << std::strerror(errno);
    pid_t child = ::fork();
    ASSERT_GE(child, 0) << std::strerror(errno);
    if (child == 0) {
      ::close(report[0]);
      RunChild(units, report[1], mode, killAt);
    }
    ::close(report[1]);
    int32_t committed = 0;
    for (int32_t index = 0; ::read(report[0], &index, sizeof index) == sizeof index;) {
      committed = index + 1;
      if (mode == kmAfterCommits && committed == killAt) ::kill(child, SIGKILL);
    }
    ::close(report[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    ASSERT_TRUE(killed || (WIFEXITED(status) && WEXITSTATUS(status) == 0))
        << where << ": the child failed (status " << status << ")";
    TModel before = model;
    for (int32_t index = 0; index < committed; ++index)
      before = Apply(before, units[static_cast<size_t>(index)]);
    TModel after = committed < unitCount ? Apply(before, units[static_cast<size_t>(committed)]) : before;
    TOutcome outcome = Check(before, after, where);
    ++outcomes[outcome];
    if (outcome == ocRepair) {
      // Repair belongs to the table's maintenance: start the next round from a new table.
      CreateTable();
      model.clear();
    } else {
      model = outcome == ocAfter ? after : before;
    }
  }
  // Not every kill may end in a repair, or the rows were never checked.
  EXPECT_GT(outcomes[ocBefore] + outcomes[ocAfter], 0)
      << "seed " << seed << ": every round ended in a repair";
}

}  // namespace
}  // namespace kdb::testing::reliability
