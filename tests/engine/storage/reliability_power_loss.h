// The work of the power-loss tests: a commit run with flushing on while the OS layer drops every
// write not yet synced and the power goes before a chosen write, size change or sync; and the
// steps that cut the power before each such operation of the commit in turn, reopen, and ask
// for the commit whole, wholly absent, or a refused open.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/os/osfile.h"
#include "tests/engine/storage/reliability_plan.h"

namespace kdb::testing::reliability {

// One power loss before the Crash-th write, size change or sync that Run's work makes (none,
// when Crash is past the last or negative). The machine is up again when this ends; make it
// before the session that commits, so that session goes while the disk is out of its reach.
// Kept: the files (by name ending) whose unsynced writes the disk happens to have written.
class TPowerCut {
 public:
  explicit TPowerCut(int32_t Crash, std::vector<KString> Kept = {}) : FCrash(Crash), FKept(std::move(Kept)) {}
  ~TPowerCut() {
    os::SetFaultInjector(nullptr);
    os::SetDropUnsyncedWrites(false);
    os::ReviveAfterCrash();
  }
  TPowerCut(const TPowerCut&) = delete;
  TPowerCut& operator=(const TPowerCut&) = delete;

  // Runs Commit with unsynced writes dropped; only the power loss may make it fail. The power
  // goes after it in any case.
  void Run(const std::function<void()>& Commit) {
    os::SetDropUnsyncedWrites(true);
    os::SetUnsyncedWritesKept(FKept);
    os::SetFaultInjector([this](os::TOSOperation Operation, KStringView) {
      bool counted = Operation == os::opWrite || Operation == os::opFlush || Operation == os::opSetSize;
      return counted && FOperations++ == FCrash ? os::SimulatedCrash : 0;
    });
    try {
      Commit();
    } catch (const Exception& e) {
      EXPECT_TRUE(os::Crashed()) << "only the power loss makes the commit fail: " << e.what();
    }
    os::SimulateCrash();
    os::SetFaultInjector(nullptr);
  }
  // The counted operations Run's work made.
  int32_t Operations() const { return FOperations; }

 private:
  int32_t FCrash;
  std::vector<KString> FKept;
  int32_t FOperations = 0;
};

// The orders a journaled commit's unsynced writes may reach the disk in: none of them; the
// table files' but not the journals' or the commit record's; those but not the table files'.
// A sync missing between the two groups shows in one of the last two.
inline const std::vector<std::vector<KString>>& JournaledDiskOrders() {
  static const std::vector<std::vector<KString>> orders = {
      {}, {u".KDBTbl", u".KDBIdx", u".KDBBlb"}, {u".KDBJnl", u".KDBCmt"}};
  return orders;
}
inline std::string DiskOrderName(const std::vector<KString>& Kept) {
  std::string name = "unsynced writes kept for:";
  for (const KString& suffix : Kept) name += " " + ToUtf8(suffix);
  return Kept.empty() ? "every unsynced write dropped" : name;
}

// The steps of a power-loss test. RunCrashing(Crash) puts the files back as they were before
// the commit, commits under a TPowerCut(Crash) and answers its operation count; Reopened(Crash)
// opens the table again and answers what it holds (ocWrong: part of the commit). Journaled: the
// files keep a rollback journal, so no crash may leave a repair to do, and some crash in the
// middle leaves the state before the commit; without one, some crash must reach the middle of
// the commit and leave a Writing flag.
inline void RunPowerLossSteps(const std::function<int32_t(int32_t Crash)>& RunCrashing,
                              const std::function<TOutcome(int32_t Crash)>& Reopened, bool Journaled = false) {
  const int32_t total = RunCrashing(-1);
  ASSERT_EQ(Reopened(-1), ocAfter) << "a commit the power outlived is whole";
  int32_t repairs = 0;
  int32_t undone = 0;
  for (int32_t crash = 0; crash <= total && !::testing::Test::HasFailure(); ++crash) {
    RunCrashing(crash);
    TOutcome outcome = Reopened(crash);
    EXPECT_NE(outcome, ocWrong) << "crash before operation " << crash << " of " << total
                                << " left part of the commit";
    if (Journaled) {
      EXPECT_NE(outcome, ocRepair) << "crash before operation " << crash << " of " << total
                                   << " left a repair to do";
    }
    if (outcome == ocRepair) ++repairs;
    if (outcome == ocBefore) ++undone;
  }
  if (Journaled) {
    EXPECT_GT(undone, 0) << "no crash came before the commit point";
  } else {
    EXPECT_GT(repairs, 0) << "the crashes reached the middle of the commit";
  }
}

}  // namespace kdb::testing::reliability
