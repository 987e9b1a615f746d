// A table dataset's walk under its table's read lock keeps writers out: a Post of another session
// of the same engine, and of another process with an engine of its own, waits for the lock and
// fails once its time is up, the row left as it was; once the walk gives the lock up, the same
// Post goes through.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>

#include "engine/exec/kdbexec_cursor.h"
#include "tests/engine/components/table_components.h"
#include "tests/engine/exec/execution_helpers.h"
#include "tests/engine/exec/manual_clock.h"
#include "tests/engine/local/local_helpers.h"
#include "tests/support/kdb_errorcode.h"

namespace kdb::testing {
namespace {

void BuildWalkedLanes(TableBuilder& Build) {
  Build.Table(u"Lanes");
  Build.Column(u"Lane", DataTypeInteger);
  Build.Column(u"Diver", DataTypeCharacter, 30, SubTypeVarying);
  Build.Key(u"PK_Lanes", ConstraintTypePrimaryKey, {u"Lane"});
}

// Renames the diver of Lane through a table dataset of Session's database Pool.
void RenameThroughCursor(TKDBMixedSessionManager& Session, int32_t Lane, const KString& Diver) {
  std::unique_ptr<TKDBCursor> cursor(Session.OpenDatabase(u"Pool", ltShared)->OpenTable(u"", u"Lanes", false, false));
  std::unique_ptr<TKDBCursorRow> row = cursor->CreateRow(true);
  for (cursor->First(); !cursor->ReadEoF(); cursor->Next()) {
    cursor->ReadCurrentRow(*row);
    if (row->ReadValues().GetValue(1)->ReadAsInteger() == Lane) break;
  }
  cursor->GetCurrentRow(*row, true);
  row->ReadValues().GetValue(2)->WriteAsString(Diver);
  cursor->Update(*row);
}

class ReadLockedWalk : public TableComponents {
 protected:
  void SetUp() override {
    TableComponents::SetUp();
    Tables(BuildWalkedLanes);
    Lanes = NewTable(u"Lanes");
    Lanes->Open();
    for (int32_t lane = 1; lane <= 4; ++lane) Lanes->InsertRecord({Variant(lane), Variant(u"Diver")});
  }
  // Renames the diver of Lane in another session of this engine or, Forked, in a child process
  // with an engine of its own; answers the engine error code of the attempt.
  int32_t RenameElsewhere(bool Forked, int32_t Lane) {
    if (!Forked) return RenameInOtherSession(Lane);
    TForkedChild child;
    // The exit status: 0 written, 1 refused with 300, 2 any other failure.
    EXPECT_TRUE(ForkChild(child, [&](int, int) {
      int32_t code = -1;
      try {
        LocalEngine own(FFolder);
        TKDBLocalExecutionServices execution;
        std::unique_ptr<TKDBMixedSessionManager> session = AdministratorSession(own, u"Child", &execution);
        code = ErrorCodeOf([&] { RenameThroughCursor(*session, Lane, u"Renamed"); });
      } catch (...) {
      }
      ::_exit(code == 0 ? 0 : code == 300 ? 1 : 2);
    }));
    int status = 0;
    if (::waitpid(child.Pid, &status, 0) != child.Pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status) == 1 ? 300 : WEXITSTATUS(status);
  }
  // Another session's dataset on Lanes, as the program makes one; answers the error code of the
  // Post (a refused one is cancelled, its row lock given back).
  int32_t RenameInOtherSession(int32_t Lane) {
    auto* session = CreateComponent<TKDBSession>(Owner.get());
    session->WriteSessionName(u"Other" + IntToKStr(++FOtherSessions));
    session->WriteLoginUser(u"Administrator");
    session->WriteLoginPassword(KString(DefaultAdministratorPassword));
    session->Open();
    auto* database = CreateComponent<TKDBDatabase>(session);
    database->WriteDatabaseName(u"OtherDB");
    database->WriteSessionName(session->ReadSessionName());
    database->WriteDatabase(u"Pool");
    database->Open();
    auto* table = CreateComponent<TKDBTable>(Owner.get());
    table->WriteSessionName(session->ReadSessionName());
    table->WriteDatabaseName(u"OtherDB");
    table->WriteTableName(u"Lanes");
    table->Open();
    EXPECT_TRUE(table->Locate(u"Lane", Variant(Lane)));
    table->Edit();
    table->FieldByName(u"Diver")->WriteAsString(u"Renamed");
    int32_t code = testing_support::ErrorCodeRaisedAs<EKDBError>([&] { table->Post(); });
    if (code != 0) table->Cancel();
    table->Close();
    return code;
  }
  std::string Diver(int32_t Lane) {
    TKDBTable* reader = NewTable(u"Lanes");
    reader->Open();
    EXPECT_TRUE(reader->Locate(u"Lane", Variant(Lane)));
    return ToUtf8(reader->FieldByName(u"Diver")->ReadAsString());
  }

  TKDBTable* Lanes = nullptr;  // owned by Owner
  int32_t FOtherSessions = 0;
};

TEST_F(ReadLockedWalk, KeepsAnotherSessionsPostOutUntilTheWalkGivesTheLockUp) {
  auto& cursor = dynamic_cast<TKDBLocalCursor&>(*Lanes->ReadHandle());
  auto readLocked = [&] {
    return cursor.ReadTableManager()->ReadVirtualTable()->ReadLockState().Contains(lsReadLocked);
  };
  for (bool forked : {false, true}) {
    SCOPED_TRACE(forked ? "another process" : "another session of the engine");
    const int32_t lane = forked ? 3 : 2;
    {
      ManualClock clock;
      TKDBLocalCursor::TReadLockHold hold(cursor);
      Lanes->First();
      ASSERT_TRUE(readLocked());
      // The writer's wait reads the clock: each reading is a second, so it gives up soon.
      clock.StepPerRead = 1000;
      EXPECT_EQ(RenameElsewhere(forked, lane), 300);
      EXPECT_TRUE(readLocked());
    }
    EXPECT_FALSE(readLocked());
    EXPECT_EQ(Diver(lane), "Diver");
    EXPECT_EQ(RenameElsewhere(forked, lane), 0);
    EXPECT_EQ(Diver(lane), "Renamed");
  }
}

}  // namespace
}  // namespace kdb::testing
