// The work of the killed-writer tests: a seeded plan of commits (one insert, update or delete
// alone, or a few in a transaction) over rows keyed by Id, the states it passes through, the ways
// a writer is killed, and the rounds that fork, kill and check. The plan is the same in the child that runs
// it and in the parent that checks what the child left.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "platform/os/osfile.h"
#include "tests/engine/storage/storedtable_helpers.h"

namespace kdb::testing::reliability {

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
inline const char* const KillModeNames[] = {"at OS call", "at write or sync call", "after commits"};

inline int32_t EnvironmentNumber(const char* Name, int32_t Default) {
  const char* text = std::getenv(Name);
  return text != nullptr && *text != '\0' ? static_cast<int32_t>(std::strtol(text, nullptr, 10)) : Default;
}

inline TStoredBytes Photo(std::mt19937& Random) {
  // Empty, within one block, or over several (the blocks hold 64 bytes).
  static const int32_t Sizes[] = {0, 0, 30, 200, 700};
  TStoredBytes bytes(static_cast<size_t>(Sizes[Random() % 5]));
  for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(Random());
  return bytes;
}

// A plan of Count units starting from Model (which it leaves as after the last unit).
inline std::vector<TUnit> Plan(std::mt19937& Random, TModel Model, int32_t Count) {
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

inline TModel Apply(TModel Model, const TUnit& Unit) {
  for (const TOperation& operation : Unit.Operations) {
    if (operation.Kind == TOperation::okDelete)
      Model.erase(operation.Row.Id);
    else
      Model[operation.Row.Id] = operation.Row;
  }
  return Model;
}

// The child of a round: arms its kill at the KillAt-th OS call the mode counts (any call, or
// writes and syncs; none when the parent kills), runs Work, and exits: 0 when Work ended, 3 after
// naming the error that stopped it.
[[noreturn]] inline void ChildOfRound(TKillMode Mode, int32_t KillAt, const std::function<void()>& Work) {
  int32_t calls = 0;
  if (Mode != kmAfterCommits)
    os::SetFaultInjector([&](os::TOSOperation Operation, KStringView) {
      bool counted = Mode == kmAnyCall || Operation == os::opWrite || Operation == os::opFlush;
      if (counted && calls++ == KillAt) ::raise(SIGKILL);
      return 0;
    });
  int status = 0;
  try {
    Work();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "child: %s\n", e.what());
    status = 3;
  } catch (...) {
    status = 4;
  }
  ::_exit(status);
}

// Tells the parent that unit Index is committed.
inline void ReportCommit(int Report, int32_t Index) {
  if (::write(Report, &Index, sizeof Index) != sizeof Index) throw EKDBException(1, u"Report lost");
}

// What a reopened table held after a round.
enum TOutcome { ocBefore, ocAfter, ocRepair, ocWrong };

// The seeded rounds of a killed-writer test. Each round plans some units from the state the
// table holds, forks a child that runs them through RunChild (reporting each commit's index on
// the pipe it is given; it never returns) and kills it as the round's mode says; then Check
// reopens the table and answers which of the two possible states it holds, and Restart makes a
// new table after a repair. KDB_RELIABILITY_SEED and KDB_RELIABILITY_ROUNDS override the seed
// and the round count; every failure names the seed, round and kill.
using TRunChild =
    std::function<void(const std::vector<TUnit>& Units, int Report, TKillMode Mode, int32_t KillAt)>;
using TCheck = std::function<TOutcome(const TModel& Before, const TModel& After, const std::string& Where)>;
inline void RunKilledWriterRounds(const TRunChild& RunChild, const TCheck& Check,
                                  const std::function<void()>& Restart) {
  const int32_t seed = EnvironmentNumber("KDB_RELIABILITY_SEED", 20261212);
  const int32_t rounds = EnvironmentNumber("KDB_RELIABILITY_ROUNDS", 15);
  std::mt19937 random(static_cast<uint32_t>(seed));
  TModel model;
  int32_t whole = 0;
  for (int32_t round = 0; round < rounds && !::testing::Test::HasFailure(); ++round) {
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
      ::_exit(4);  // not reached: the child ends itself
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
    if (outcome == ocRepair) {
      // Repair belongs to the table's maintenance: the next round starts from a new table.
      Restart();
      model.clear();
    } else {
      model = outcome == ocAfter ? after : before;
      ++whole;
    }
  }
  // Not every kill may end in a repair, or the rows were never checked.
  EXPECT_GT(whole, 0) << "seed " << seed << ": every round ended in a repair";
}

}  // namespace kdb::testing::reliability
