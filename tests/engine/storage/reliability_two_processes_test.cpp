// Two processes on one table, forked before either opens anything: a row one of them holds
// locked is refused to the other at every try, and is free once its holder is killed; each
// process sees the rows the other committed once it checks for changes. The steps are handed
// over through pipes, so nothing waits on a guessed time.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "tests/engine/storage/storedtable_helpers.h"
#include "tests/support/tempfolder.h"

namespace kdb::testing::reliability {
namespace {

// The tries a session makes for a row lock before it reports the row locked (RowLockRetries
// of the session, plus the first try).
constexpr int32_t LockTries = 4;

TStoredRow RowFor(int32_t Id) {
  return TStoredRow{Id, "row" + std::to_string(Id), Id, Id * 1.5, {}};
}

// One byte over a pipe: the step the sender finished (0 when the other end is gone).
char Receive(int From) {
  char step = 0;
  return ::read(From, &step, 1) == 1 ? step : 0;
}
void Send(int To, char Step) {
  if (::write(To, &Step, 1) != 1) std::perror("pipe");
}

class TwoProcesses : public ::testing::Test {
 protected:
  void SetUp() override { Files.Initialize(); }
  int32_t LiveRows(TStoredTable& Table) { return static_cast<int32_t>(Table.RowsByWalk().size()); }

  testing_support::TTempFolder Scratch{"kdbtwoproc"};
  TKDBEngineManagerSettings Settings{nullptr};
  TKDBEngineOSFileManager Files{&Settings};
  TStoredTableSchema Schema;
  TStoredTableView View;
};

TEST_F(TwoProcesses, ShareRowsAndRefuseEachOthersRowLocksUntilTheHolderDies) {
  View.RowSize = Schema.RowSize;
  int toChild[2], toParent[2];
  ASSERT_EQ(::pipe(toChild), 0) << std::strerror(errno);
  ASSERT_EQ(::pipe(toParent), 0) << std::strerror(errno);
  pid_t child = ::fork();
  ASSERT_GE(child, 0) << std::strerror(errno);
  if (child == 0) {
    ::close(toChild[1]);
    ::close(toParent[0]);
    int status = 0;
    try {
      TStoredTable table(Schema, View, Files, Settings, Scratch.Folder());
      for (int32_t id = 1; id <= 5; ++id) table.Insert(RowFor(id));
      table.Write(false);
      if (!table.Rows.LockRow(3)) status = 2;
      Send(toParent[1], 'A');  // five rows committed, row 3 locked
      if (Receive(toChild[0]) != 'B') status = 3;
      // The parent's rows appear once the change is seen.
      if (!table.CheckForChanges() || LiveRows(table) != 10) status = 4;
      Send(toParent[1], static_cast<char>(status == 0 ? 'C' : 'X'));
      Receive(toChild[0]);  // holds its lock until killed
    } catch (const std::exception& e) {
      std::fprintf(stderr, "child: %s\n", e.what());
      status = 5;
    }
    ::_exit(status);
  }
  ::close(toChild[0]);
  ::close(toParent[1]);
  // A failed assertion still ends the child and closes the pipes.
  struct TChildGuard {
    pid_t Child;
    int Ends[2];
    ~TChildGuard() {
      if (Child > 0) {
        ::kill(Child, SIGKILL);
        ::waitpid(Child, nullptr, 0);
      }
      for (int end : Ends) ::close(end);
    }
  } guard{child, {toChild[1], toParent[0]}};
  ASSERT_EQ(Receive(toParent[0]), 'A');
  {
    TStoredTable table(Schema, View, Files, Settings, Scratch.Folder());
    EXPECT_EQ(LiveRows(table), 5) << "the other process's committed rows";
    for (int32_t attempt = 0; attempt < LockTries; ++attempt)
      EXPECT_FALSE(table.Rows.LockRow(3)) << "try " << attempt << ": the row is held by the other process";
    EXPECT_TRUE(table.Rows.LockRow(4)) << "another row is free";
    EXPECT_TRUE(table.Rows.UnlockRow(4));
    table.StartWriting();
    for (int32_t id = 6; id <= 10; ++id) table.Insert(RowFor(id));
    table.Write(false);
    Send(toChild[1], 'B');
    EXPECT_EQ(Receive(toParent[0]), 'C') << "the child saw this process's rows";
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    guard.Child = 0;
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    EXPECT_TRUE(table.Rows.LockRow(3)) << "the lock went with its holder";
    EXPECT_TRUE(table.Rows.UnlockRow(3));
  }
}

}  // namespace
}  // namespace kdb::testing::reliability
