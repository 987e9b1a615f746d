// Table datasets against another process and against failing writes: a forked child writes at
// once while this process's table sits between moves (also after a move that failed), a row
// the child holds is refused (1005) until it lets go or is killed, and a post that fails on a
// key violation or an I/O error leaves the table, the record and the range as they were. A walk
// through a large table sees each change the other process committed by its next call and never
// keeps that writer out long, and a walker killed while it reads leaves no lock behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/base/kdbtypefunc.h"
#include "engine/storage/kdbstorage_tablemgr.h"
#include "platform/os/osfile.h"
#include "tests/engine/components/table_components.h"
#include "tests/engine/exec/execution_helpers.h"
#include "tests/engine/local/local_helpers.h"
#include "tests/support/timescale.h"

namespace kdb::testing {
namespace {

void BuildLanes(TableBuilder& Build) {
  Build.Table(u"Lanes");
  Build.Column(u"Lane", DataTypeInteger);
  Build.Column(u"Diver", DataTypeCharacter, 30, SubTypeVarying);
  Build.Key(u"PK_Lanes", ConstraintTypePrimaryKey, {u"Lane"});
}

// The child's side: its own engine and session on the folder, a cursor over Lanes.
struct LanesUser {
  explicit LanesUser(const KString& Folder) : Engine(Folder), Session(Engine.NewSession(&Execution)) {
    Session->WriteManagerFactory(&LocalEngineManagers());
    OpenSession(*Session, u"Child");
    LoginAsAdministrator(*Session);
    Session->WriteRowLockRetries(0);
    Cursor.reset(Session->OpenDatabase(u"Pool", ltShared)->OpenTable(u"", u"Lanes", false, false));
  }
  bool Insert(int32_t Lane) {
    std::unique_ptr<TKDBCursorRow> row = Cursor->CreateRow(true);
    Cursor->InitializeRow(*row);
    row->ReadValues().GetValue(1)->WriteAsInteger(Lane);
    row->ReadValues().GetValue(2)->WriteAsString(u"From the child");
    return Cursor->Insert(*row);
  }
  LocalEngine Engine;
  TKDBLocalExecutionServices Execution;  // borrowed by the session, which goes first
  std::unique_ptr<TKDBMixedSessionManager> Session;
  std::unique_ptr<TKDBCursor> Cursor;  // before the session
};

// Runs the commands the parent sends ('i' insert lane 10 + n, 'l' lock the first row, 'u'
// unlock it, 'q' quit), answering 'y' or 'n' for each. Never returns.
[[noreturn]] void RunLanesUser(const KString& Folder, int ToParent, int FromParent) {
  try {
    LanesUser user(Folder);
    std::unique_ptr<TKDBCursorRow> held = user.Cursor->CreateRow(true);
    int32_t inserted = 0;
    if (!Send(ToParent, 'r')) ::_exit(2);
    for (;;) {
      char command = 0;
      if (::read(FromParent, &command, 1) != 1 || command == 'q') ::_exit(0);
      bool done = false;
      try {
        if (command == 'i') done = user.Insert(10 + ++inserted);
        if (command == 'l') {
          user.Cursor->First();
          user.Cursor->ReadCurrentRow(*held);
          user.Cursor->GetCurrentRow(*held, true);
          done = true;
        }
        if (command == 'u') {
          user.Cursor->UnlockAllRows();
          done = true;
        }
      } catch (...) {
        done = false;
      }
      if (!Send(ToParent, done ? 'y' : 'n')) ::_exit(2);
    }
  } catch (...) {
    ::_exit(3);
  }
}

class TableProcesses : public TableComponents {
 protected:
  void SetUp() override {
    TableComponents::SetUp();
    Tables(BuildLanes);
    Lanes = NewTable(u"Lanes");
    Lanes->Open();
    for (int32_t lane = 1; lane <= 4; ++lane) Lanes->InsertRecord({Variant(lane), Variant(u"Diver")});
    ASSERT_TRUE(ForkChild(
        Child, [this](int ToParent, int FromParent) { RunLanesUser(FFolder, ToParent, FromParent); }));
    ASSERT_TRUE(Receive(Child.FromChild, 'r')) << "the child did not open the table";
  }
  void TearDown() override {
    os::SetFaultInjector(nullptr);
    if (Child.Pid > 0) {
      Send(Child.ToChild, 'q');
      int status = 0;
      ::waitpid(Child.Pid, &status, 0);
    }
    TableComponents::TearDown();
  }
  // Sends a command and answers whether the child did it.
  bool Ask(char Command) {
    char answer = 0;
    return Send(Child.ToChild, Command) && ::read(Child.FromChild, &answer, 1) == 1 && answer == 'y';
  }
  int32_t Lane() { return Lanes->FieldByName(u"Lane")->ReadAsInteger(); }

  TForkedChild Child;
  TKDBTable* Lanes = nullptr;  // owned by Owner
};

TEST_F(TableProcesses, TheChildWritesAtOnceWhileTheTableSitsBetweenMovesAlsoAfterAFailedMove) {
  Lanes->First();
  Lanes->Next();
  ASSERT_TRUE(Ask('i'));
  Lanes->Next();  // sees the change and goes on from where it stood
  EXPECT_EQ(Lane(), 3);

  ASSERT_TRUE(Ask('i'));  // a change to find on the next move
  os::SetFaultInjector(
      [](os::TOSOperation Operation, KStringView) { return Operation == os::opRead ? EIO : 0; });
  EXPECT_NE(ComponentErrorOf([&] {
              Lanes->Refresh();
              Lanes->Last();
            }),
            0);
  os::SetFaultInjector(nullptr);
  ASSERT_TRUE(Ask('i'));
  Lanes->Refresh();
  Lanes->Last();
  EXPECT_EQ(Lane(), 13);
}

TEST_F(TableProcesses, ARowTheChildHoldsIsRefusedUntilItLetsGoOrIsKilled) {
  Session->WriteRecordLockRetryCount(0);
  Lanes->First();
  ASSERT_TRUE(Ask('l'));
  EXPECT_EQ(ComponentErrorOf([&] { Lanes->Edit(); }), 1005);
  EXPECT_EQ(Lanes->ReadState(), dsBrowse);
  ASSERT_TRUE(Ask('u'));
  Lanes->Edit();
  Lanes->Cancel();

  ASSERT_TRUE(Ask('l'));
  EXPECT_EQ(ComponentErrorOf([&] { Lanes->Edit(); }), 1005);
  ::kill(Child.Pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(Child.Pid, &status, 0), Child.Pid);
  Child.Pid = -1;
  Lanes->Edit();  // no retries allowed: the lock went with the child
  Lanes->FieldByName(u"Diver")->WriteAsString(u"After the kill");
  Lanes->Post();
}

TEST_F(TableProcesses, AFailedPostLeavesTheTableTheRecordAndTheRangeAsTheyWere) {
  Lanes->SetRange({Variant(2)}, {Variant(3)});
  Lanes->Insert();
  Lanes->FieldByName(u"Lane")->WriteAsInteger(2);  // a key the table holds
  Lanes->FieldByName(u"Diver")->WriteAsString(u"Twin");
  EXPECT_NE(ComponentErrorOf([&] { Lanes->Post(); }), 0);
  EXPECT_EQ(Lanes->ReadState(), dsInsert);
  EXPECT_EQ(Lanes->FieldByName(u"Diver")->ReadAsString(), u"Twin");
  Lanes->Cancel();

  Lanes->First();
  Lanes->Edit();
  Lanes->FieldByName(u"Diver")->WriteAsString(u"Lost");
  os::SetFaultInjector(
      [](os::TOSOperation Operation, KStringView) { return Operation == os::opWrite ? EIO : 0; });
  EXPECT_NE(ComponentErrorOf([&] { Lanes->Post(); }), 0);
  os::SetFaultInjector(nullptr);
  EXPECT_EQ(Lanes->ReadState(), dsEdit);
  EXPECT_EQ(Lanes->FieldByName(u"Diver")->ReadAsString(), u"Lost");
  Lanes->Cancel();
  std::vector<int32_t> lanes;
  for (Lanes->First(); !Lanes->ReadEof(); Lanes->Next()) lanes.push_back(Lane());
  EXPECT_EQ(lanes, (std::vector<int32_t>{2, 3}));

  Lanes->Close();
  Lanes->Open();
  lanes.clear();
  for (Lanes->First(); !Lanes->ReadEof(); Lanes->Next()) {
    lanes.push_back(Lane());
    EXPECT_EQ(Lanes->FieldByName(u"Diver")->ReadAsString(), u"Diver");
  }
  EXPECT_EQ(lanes, (std::vector<int32_t>{1, 2, 3, 4}));
}

// ---- A walk through a large table against a writer in another process ------------------------

constexpr int32_t WalkRows = 100000;
// Every other update goes to one of the first HotLanes lanes, which the walker looks at each
// round: their rows sit in its cache when they change, where a missed change would show.
constexpr int32_t HotLanes = 32;

void BuildWalk(TableBuilder& Build) {
  Build.Table(u"Walk");
  Build.Column(u"Lane", DataTypeInteger);
  Build.Column(u"Val", DataTypeInteger);
  Build.Key(u"PK_Walk", ConstraintTypePrimaryKey, {u"Lane"});
  // Walk's shape with wide rows: a walk through a few thousand of them reads the row file a
  // hundred times and more, although the file is read in blocks of many rows.
  Build.Table(u"WideWalk");
  Build.Column(u"Lane", DataTypeInteger);
  Build.Column(u"Val", DataTypeInteger);
  Build.Column(u"Note", DataTypeCharacter, 250, SubTypeFixed);
  Build.Key(u"PK_WideWalk", ConstraintTypePrimaryKey, {u"Lane"});
}

// One committed change as the writer reports it: Lane holds Value (values only grow). A Lane of
// 0 ends the reports, with the writer's longest wait for one update in ms as its Value.
struct TWalkReport {
  int32_t Lane = 0;
  int32_t Value = 0;
};

// The child's side: its own engine and session on the folder, statements on Pool.
struct PoolUser {
  explicit PoolUser(const KString& Folder) : Engine(Folder), Session(Engine.NewSession(&Execution)) {
    Session->WriteManagerFactory(&LocalEngineManagers());
    OpenSession(*Session, u"Child");
    LoginAsAdministrator(*Session);
    Database = Session->OpenDatabase(u"Pool", ltShared);
  }
  LocalEngine Engine;
  TKDBLocalExecutionServices Execution;  // borrowed by the session, which goes first
  std::unique_ptr<TKDBMixedSessionManager> Session;
  TKDBDatabaseManager* Database = nullptr;  // owned by Session
};

int64_t MillisecondsSince(std::chrono::steady_clock::time_point Start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - Start)
      .count();
}

// Updates rows at random (every other one a hot lane) until the parent sends a byte, reporting
// each committed change and, at the end, the longest any update took (waits for the table
// included). The parent decides the end by what it has seen, not by a clock: on a loaded machine
// or under sanitizers both sides slow down by factors no fixed duration foresees. Never returns.
[[noreturn]] void RunWalkWriter(const KString& Folder, int ToParent, int FromParent) {
  try {
    PoolUser user(Folder);
    std::mt19937 random(20261213);
    std::uniform_int_distribution<int32_t> lanes(1, WalkRows);
    std::uniform_int_distribution<int32_t> hotLanes(1, HotLanes);
    if (::fcntl(FromParent, F_SETFL, O_NONBLOCK) != 0) ::_exit(2);
    int64_t longest = 0;
    int32_t value = 0;
    char stop = 0;
    while (::read(FromParent, &stop, 1) != 1) {
      ++value;
      TWalkReport report{value % 2 == 0 ? hotLanes(random) : lanes(random), value};
      auto start = std::chrono::steady_clock::now();
      RunStatement(*user.Database, u"UPDATE Walk SET Val = " + IntToKStr(report.Value) + u" WHERE Lane = " +
                                       IntToKStr(report.Lane));
      longest = std::max<int64_t>(longest, MillisecondsSince(start));
      if (::write(ToParent, &report, sizeof report) != sizeof report) ::_exit(2);
    }
    TWalkReport last{0, static_cast<int32_t>(longest)};
    if (::write(ToParent, &last, sizeof last) != sizeof last) ::_exit(2);
  } catch (const std::exception& E) {
    std::fprintf(stderr, "writer: %s\n", E.what());
    ::_exit(3);
  }
  ::_exit(0);
}

// Walks WideWalk through a cursor with Next (from the start again at its end) until killed;
// dies by SIGKILL at its KillAt-th read of the row file once walking, which it makes under the
// table's read lock. Never returns.
[[noreturn]] void RunKilledWalker(const KString& Folder, int ToParent, int32_t KillAt) {
  try {
    PoolUser user(Folder);
    std::unique_ptr<TKDBCursor> cursor(
        static_cast<TKDBLocalDatabaseManager*>(user.Database)->OpenTable(u"", u"WideWalk", true, false));
    auto* table = dynamic_cast<TKDBTableManager*>(static_cast<TKDBLocalCursor&>(*cursor).ReadTableManager());
    if (table == nullptr) ::_exit(2);
    int32_t reads = 0;
    os::SetFaultInjector([&](os::TOSOperation Operation, KStringView Path) {
      if (Operation != os::opRead || !Path.ends_with(u".KDBTbl") || ++reads != KillAt) return 0;
      // A read made without the lock would prove nothing about it.
      if (!table->ReadLockState().Contains(lsReadLocked)) ::_exit(4);
      ::raise(SIGKILL);
      return 0;
    });
    if (!Send(ToParent, 'w')) ::_exit(2);
    for (;;) {
      for (cursor->First(); !cursor->ReadEoF(); cursor->Next()) {
      }
    }
  } catch (const std::exception& E) {
    std::fprintf(stderr, "walker: %s\n", E.what());
    ::_exit(3);
  }
}

class WalkProcesses : public TableComponents {
 protected:
  void SetUp() override {
    TableComponents::SetUp();
    Tables(BuildWalk);
  }
  // Lanes 1..Rows of Walk, every value 0; of WideWalk (Wide), every note a line of text too.
  void Fill(int32_t Rows, bool Wide = false) {
    if (!Wide) {
      // Doubling through SQL: each statement copies the lanes so far one block further on,
      // several times quicker than a dataset's row at a time.
      TKDBDatabaseManager& database = *Database->ReadHandle();
      RunStatement(database, u"INSERT INTO Walk VALUES (1, 0)");
      for (int32_t filled = 1; filled < Rows; filled *= 2)
        RunStatement(database, u"INSERT INTO Walk SELECT Lane + " + IntToKStr(filled) +
                                   u", Val FROM Walk WHERE Lane <= " +
                                   IntToKStr(std::min(filled, Rows - filled)));
      return;
    }
    TKDBTable* walk = NewTable(u"WideWalk");
    walk->Open();
    Database->StartTransaction(TKDBStringsArray{}, -1);
    for (int32_t lane = 1; lane <= Rows; ++lane)
      walk->InsertRecord({Variant(lane), Variant(0), Variant(u"Lane " + IntToKStr(lane))});
    Database->Commit(false);
    walk->Close();
  }
  void TearDown() override {
    if (Child.Pid > 0) {
      ::kill(Child.Pid, SIGKILL);
      ::waitpid(Child.Pid, nullptr, 0);
    }
    TableComponents::TearDown();
  }
  // The reports the writer has sent so far, without waiting for more; a writer gone without its
  // last report ends them as one that waited for ever (-1 ms stands for that).
  std::vector<TWalkReport> Reports() {
    std::vector<TWalkReport> reports;
    TWalkReport report;
    ssize_t got = 0;
    while ((got = ::read(Child.FromChild, &report, sizeof report)) == sizeof report)
      reports.push_back(report);
    if (got == 0) reports.push_back(TWalkReport{0, INT32_MAX});
    return reports;
  }
  // How long the parent's own update of one row of Table takes, in ms.
  int64_t TimedUpdate(const KString& Table, int32_t Lane, int32_t Value) {
    auto start = std::chrono::steady_clock::now();
    RunStatement(*Database->ReadHandle(), u"UPDATE " + Table + u" SET Val = " + IntToKStr(Value) +
                                              u" WHERE Lane = " + IntToKStr(Lane));
    return MillisecondsSince(start);
  }

  TForkedChild Child;
};

// One dataset walks on with Next and now and then scans the whole table for a value no row
// holds (Locate: one long operation, read under one lock given up every 250 ms); a second one
// of the session looks up each row the writer reports, and every hot lane, by key. Every row
// either stands on shows at least the value last reported for it before the call that brought
// it there.
TEST_F(WalkProcesses, AWalkSeesEveryCommittedChangeByItsNextCallAndNeverKeepsTheWriterOut) {
  // The writer is forked before this process fills its caches: a fork shares the caches' pages
  // copy-on-write, and the first walk that drops them would pay a page fault for each while the
  // writer waits.
  ASSERT_TRUE(ForkChild(Child, [this](int ToParent, int FromParent) {
    if (!Receive(FromParent, 'g')) ::_exit(2);
    RunWalkWriter(FFolder, ToParent, FromParent);
  }));
  Fill(WalkRows);
  TKDBTable* walk = NewTable(u"Walk");
  TKDBTable* probe = NewTable(u"Walk");
  walk->Open();
  probe->Open();
  ASSERT_TRUE(Send(Child.ToChild, 'g'));
  ASSERT_EQ(::fcntl(Child.FromChild, F_SETFL, O_NONBLOCK), 0);
  // The last value reported for each lane before the call under way.
  std::vector<int32_t> committed(WalkRows + 1, 0);
  auto expectCurrent = [&](TKDBTable* Table, const char* Call) {
    int32_t at = Table->FieldByName(u"Lane")->ReadAsInteger();
    ASSERT_TRUE(at >= 1 && at <= WalkRows) << Call << " stands on lane " << at;
    EXPECT_GE(Table->FieldByName(u"Val")->ReadAsInteger(), committed[static_cast<size_t>(at)])
        << Call << " showed lane " << at << " as it was before a committed change";
  };
  auto expectLane = [&](int32_t Lane) {
    ASSERT_TRUE(probe->FindKey({Variant(Lane)})) << "lane " << Lane;
    expectCurrent(probe, "FindKey");
  };
  int32_t checked = 0;
  int32_t walked = 0;
  int32_t longestWait = -1;
  // Enough to tell: a walk of some thousand rows with many changes under way, for at least 1.5 s;
  // a writer kept out for ever is stopped at the cap and fails the counts below.
  auto began = std::chrono::steady_clock::now();
  bool stopSent = false;
  walk->First();
  for (int32_t round = 0; longestWait < 0 && !HasFailure(); ++round) {
    int64_t ran = MillisecondsSince(began);
    const int64_t cap = testing_support::PromptBound(int64_t{60000});
    if (!stopSent && ((checked > 100 && walked > 2000 && ran >= 1500) || ran >= cap)) {
      ASSERT_TRUE(Send(Child.ToChild, 's'));
      stopSent = true;
    }
    if (ran >= 2 * cap) FAIL() << "the writer is still waiting for the table after " << ran << " ms";
    for (const TWalkReport& report : Reports()) {
      if (report.Lane == 0) {
        if (longestWait < 0) longestWait = report.Value;
        break;
      }
      // The change was committed before it was reported: this very call sees it.
      committed[static_cast<size_t>(report.Lane)] = report.Value;
      expectLane(report.Lane);
      ++checked;
    }
    for (int32_t hot = 1; hot <= HotLanes && !HasFailure(); ++hot) expectLane(hot);
    for (int32_t step = 0; step < 50 && !HasFailure(); ++step, ++walked) {
      walk->Next();
      if (walk->ReadEof()) walk->First();
      expectCurrent(walk, "Next");
    }
    if (round % 20 == 0) {
      EXPECT_FALSE(walk->Locate(u"Val", Variant(-1))) << "no row holds -1";
    }
  }
  int status = 0;
  ASSERT_EQ(::waitpid(Child.Pid, &status, 0), Child.Pid);
  Child.Pid = -1;
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer status " << status;
  EXPECT_GT(checked, 20) << "the writer committed too little to tell";
  EXPECT_GT(walked, 1000);
  // The walk gives the lock up every 250 ms; a writer not scheduled in the pause that follows
  // waits for the next one, so a loaded machine stretches the wait by several of them.
  EXPECT_LE(longestWait, testing_support::PromptBound(1000)) << "the walk kept the writer out (ms)";
}

TEST_F(WalkProcesses, AWalkerKilledWhileItReadsLeavesNoLockBehind) {
  Fill(6000, true);  // about 1.7 MB of rows: some 50 reads of 32 KB a walk
  for (int32_t killAt : {3, 40}) {
    SCOPED_TRACE("killed at its read " + std::to_string(killAt));
    ASSERT_TRUE(
        ForkChild(Child, [this, killAt](int ToParent, int) { RunKilledWalker(FFolder, ToParent, killAt); }));
    ASSERT_TRUE(Receive(Child.FromChild, 'w')) << "the walker did not start";
    int status = 0;
    ASSERT_EQ(::waitpid(Child.Pid, &status, 0), Child.Pid);
    Child.Pid = -1;
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "walker status " << status;
    ::close(Child.FromChild);
    ::close(Child.ToChild);
    Child.FromChild = Child.ToChild = -1;
    EXPECT_LE(TimedUpdate(u"WideWalk", killAt, killAt), testing_support::PromptBound(300))
        << "the update waited for a lock the dead walker held (ms)";
  }
}

}  // namespace
}  // namespace kdb::testing
