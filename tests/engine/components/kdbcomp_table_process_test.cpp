// Table datasets against another process and against failing writes: a forked child writes at
// once while this process's table sits between moves (also after a move that failed), a row
// the child holds is refused (1005) until it lets go or is killed, and a post that fails on a
// key violation or an I/O error leaves the table, the record and the range as they were.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/kdbtypefunc.h"
#include "platform/os/osfile.h"
#include "tests/engine/components/table_components.h"
#include "tests/engine/exec/execution_helpers.h"
#include "tests/engine/local/local_helpers.h"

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
    Session->ReadHooks() = LocalEngineSessionHooks();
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

}  // namespace
}  // namespace kdb::testing
