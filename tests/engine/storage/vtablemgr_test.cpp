// The virtual-table manager's trigger frame over a table whose rows live in memory: BEFORE and
// AFTER aborts, the UPDATE OF test and WHEN conditions, ERROR triggers that retry after
// correcting NEW (one row, never two), that swallow the error, or that keep asking; the old
// rows of nested operations; the optimistic row lock released on every path; the checks that
// come first and the row errors' codes and texts.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/engine/catalog/table_fixture.h"
#include "tests/engine/storage/objmgr_fakes.h"
#include "tests/support/kdb_errorcode.h"

namespace kdb::testing::vtablemgr {
namespace {

using Names = std::vector<std::string>;

// Scores (__RowID, ID INTEGER, Name VARCHAR(20), Points INTEGER, Total computed from Points),
// opened through the table registry as a MemoryTableManager.
class TriggerFrameTest : public ManagerTest {
 protected:
  // Positions in a row's values. Position 0 is the RowID, and Total follows at 4.
  static constexpr int32_t ID = 1;
  static constexpr int32_t Name = 2;
  static constexpr int32_t Points = 3;

  TriggerFrameTest() {
    Table = AddTable(u"Scores", 4);
    AddTableColumn(*Table, u"ID", DataTypeInteger);
    AddTableColumn(*Table, u"Name", DataTypeCharacter, 20)->WriteSubType(SubTypeVarying);
    AddTableColumn(*Table, u"Points", DataTypeInteger);
    TKDBColumn* total = AddTableColumn(*Table, u"Total", DataTypeInteger);
    total->WriteComputed(true);
    // This link from Total to Points decides what an old row must hold: a trigger that reads the
    // old Total also needs the old Points.
    total->ReadReferencedColumns()->Add(Column(u"Points"));
    Database.Tables.WriteTableManagerFactory([this](TKDBSchemaObjectOwner*, TKDBBaseTable* Of) {
      return std::make_unique<MemoryTableManager>(Database, Of);
    });
    // Points below 0 fail after the row is stored, as a failing index update would.
    FailOnNegative = [](TKDBRowValues& Values) {
      // A NULL Points passes. The hook does nothing until a test assigns it to the manager's
      // FailInsert or FailUpdate.
      if (!Values.GetValue(Points)->ReadNull() && Values.GetValue(Points)->ReadAsInteger() < 0)
        throw EKDBException(1004,
                            u"The check constraint PointsPositive for the table Scores has been violated");
    };
  }
  ~TriggerFrameTest() override {
    // Manager is null when a test never opened the table, or when it closed the table itself and
    // cleared the pointer.
    if (Manager != nullptr) Manager->Close(true, true, true);
  }

  TKDBColumn* Column(KStringView ColumnName) {
    return static_cast<TKDBColumn*>(Table->ReadColumns()->FindByName(ColumnName, true));
  }
  TKDBTriggers& Triggers() { return *static_cast<TKDBTriggers*>(Table->ReadTriggers()); }

  // A trigger of the table; UpdateOf lists its UPDATE OF columns, ReadsOld the columns its body
  // reads through OldRow. Borrowed.
  TKDBTrigger* AddTrigger(KStringView TriggerName, int32_t Time, int32_t Type,
                          std::initializer_list<KStringView> UpdateOf = {},
                          std::initializer_list<KStringView> ReadsOld = {}) {
    std::unique_ptr<TKDBTrigger> trigger = Triggers().GetNewObjectAs<TKDBTrigger>();
    trigger->WriteName(TriggerName);
    trigger->WriteActionTime(Time);
    trigger->WriteActionType(Type);
    // The definition's body is empty on purpose. What a trigger does in a test comes from the
    // function stored under its name in Services.Bodies.
    trigger->ReadDefinition()->WriteExpression(u"TRIGGER \"" + KString(TriggerName) + u"\"\r\nBEGIN\r\nEND");
    // The collection takes ownership here, so the columns below are added through the returned
    // pointer; the local one is empty after the move.
    TKDBTrigger* added = Triggers().Add(std::move(trigger));
    for (KStringView columnName : UpdateOf) {
      std::unique_ptr<TKDBTriggerColumn> part =
          added->ReadTriggerColumns()->GetNewObjectAs<TKDBTriggerColumn>();
      part->WriteColumn(Column(columnName));
      added->ReadTriggerColumns()->Add(std::move(part));
    }
    for (KStringView columnName : ReadsOld) added->ReadReferencedOldRowColumns()->Add(Column(columnName));
    // Runs after both column lists are filled, so that the information set up for the triggers
    // takes this one's columns into account.
    Triggers().SetupTriggerInformation();
    return added;
  }

  // Opens Scores (once per test, after its triggers are set up).
  MemoryTableManager& Open() {
    // Later calls return the same manager until a test sets Manager to null, so a test can call
    // this wherever it needs the manager.
    if (Manager == nullptr)
      Manager = static_cast<MemoryTableManager*>(Database.Tables.OpenTable(Table, ltShared));
    return *Manager;
  }
  // Inserts a row through the frame; answers Insert's result.
  bool InsertScore(int32_t IDValue, const char* NameValue, int32_t PointsValue, int32_t* Number = nullptr) {
    // Open comes first because it sets Manager, which the Insert call below uses directly. Total
    // is left unwritten since it is computed.
    MemoryTableManager::Draft draft = Open().NewDraft();
    draft.Values->GetValue(ID)->WriteAsInteger(IDValue);
    draft.Values->GetValue(Name)->WriteAsString(FromUtf8(NameValue));
    draft.Values->GetValue(Points)->WriteAsInteger(PointsValue);
    int32_t number = 0, version = 0, counter = 0;
    bool done = Manager->Insert(*draft.Values, number, version, counter, false);
    if (Number != nullptr) *Number = number;
    return done;
  }
  // Stores rows directly, without any trigger, and forgets the storage calls.
  void Seed(int32_t Count) {
    // Seeding goes through the ordinary insert, so the triggers are switched off for its duration
    // and then put back to the state each had before. Row n gets ID n, the name "Diver" plus n and
    // n * 10 points: row 2 is 2, Diver2, 20. Later expectations rely on these values.
    TKDBTriggers& triggers = Triggers();
    std::vector<bool> enabled;
    for (int32_t index = 0; index < triggers.ReadCount(); ++index) {
      enabled.push_back(triggers.GetTrigger(index)->ReadEnabled());
      triggers.GetTrigger(index)->WriteEnabled(false);
    }
    for (int32_t index = 1; index <= Count; ++index)
      InsertScore(index, ("Diver" + std::to_string(index)).c_str(), 10 * index);
    for (int32_t index = 0; index < triggers.ReadCount(); ++index)
      triggers.GetTrigger(index)->WriteEnabled(enabled[static_cast<size_t>(index)]);
    // Both call logs are emptied so that a test sees its own operations alone. The list of
    // privileges asked for is not, so a test that compares it clears it itself.
    Manager->Calls.clear();
    Services.Calls.clear();
  }
  bool UpdateScore(MemoryTableManager::Draft& Row, int32_t Number) {
    // The counter comes from the fetched draft, but the version is read from the stored row at the
    // time of the call. Repeated updates of one row therefore do not fail for an outdated version.
    int32_t counter = Row.Row->ReadUpdateCounter();
    return Manager->Update(nullptr, *Row.Values, Number, Manager->VersionOf(Number), counter);
  }
  bool DeleteScore(int32_t Number) {
    // Fetches its own copy of the row, so it can also be called from a trigger body while another
    // delete is under way.
    MemoryTableManager::Draft row = Manager->Fetch(Number);
    int32_t counter = row.Row->ReadUpdateCounter();
    return Manager->Delete(nullptr, *row.Values, Number, Manager->VersionOf(Number), counter);
  }
  int32_t PointsOf(int32_t Number) {
    // The value is read within the same expression because the draft that Fetch returns is a
    // temporary and is destroyed at the end of it.
    return Manager->Fetch(Number).Values->GetValue(Points)->ReadAsInteger();
  }

  TKDBBaseTable* Table = nullptr;
  MemoryTableManager* Manager = nullptr;  // owned by the registry
  MemoryTableManager::TFailHook FailOnNegative;
};

TEST_F(TriggerFrameTest, ChecksComeFirstAndNothingHappensAfterThem) {
  // Each operation names itself in both refusals: the read-only table's and the missing
  // privilege's.
  struct Check {
    const char* What;
    std::function<void(int32_t Privilege)> Arrange;
    int32_t Code;
    std::string Message;
  } checks[] = {
      {"read-only", [this](int32_t) { Table->WriteReadOnly(true); }, 403,
       "The table Scores is read-only and this operation cannot be performed (%s)"},
      {"no privilege", [this](int32_t Privilege) { Services.Refused = {Privilege}; }, 503,
       "The current user does not have the proper privileges to perform this operation (%s)"},
  };
  // One BEFORE trigger for each operation: if a refusal came too late, its trigger would show up
  // in Services.Calls.
  AddTrigger(u"BeforeInsert", TriggerTimeBefore, TriggerTypeInsert);
  AddTrigger(u"BeforeUpdate", TriggerTimeBefore, TriggerTypeUpdate);
  AddTrigger(u"BeforeDelete", TriggerTimeBefore, TriggerTypeDelete);
  Open();
  Seed(1);
  // Seed's insert has already asked for privilege 1. Without this the list compared at the end
  // would have an extra entry.
  Services.Privileges.clear();
  MemoryTableManager::Draft changed = Manager->Fetch(1);
  // The draft needs a real change, since an unmodified update returns without doing anything. 99
  // must never reach the table: the stored row has to keep its 10 points.
  changed.Values->GetValue(Points)->WriteAsInteger(99);
  struct Operation {
    const char* Name;
    int32_t Privilege;
    std::function<void()> Run;
  } operations[] = {
      {"INSERT", 1, [&] { InsertScore(2, "B", 2); }},
      {"UPDATE", 2, [&] { UpdateScore(changed, 1); }},
      {"DELETE", 3, [&] { DeleteScore(1); }},
  };
  for (const Operation& operation : operations) {
    for (const Check& check : checks) {
      SCOPED_TRACE(std::string(operation.Name) + ", " + check.What);
      check.Arrange(operation.Privilege);
      KString message;
      EXPECT_EQ(ErrorCodeOf(operation.Run, &message), check.Code);
      std::string expected = check.Message;
      expected.replace(expected.find("%s"), 2, operation.Name);
      EXPECT_EQ(ToUtf8(message), expected);
      EXPECT_TRUE(Services.Calls.empty());
      EXPECT_TRUE(Manager->Calls.empty()) << "nothing is locked, read or written after a refusal";
      EXPECT_EQ(Manager->StoredRows(), 1);
      EXPECT_EQ(Manager->StatusOf(1), 0);
      EXPECT_EQ(PointsOf(1), 10);
      // Both refusals are lifted before the next check. A table still read-only would answer 403
      // in the privilege case.
      Table->WriteReadOnly(false);
      Services.Refused.clear();
    }
  }
  // A read-only system table is still written by the engine itself.
  Table->WriteReadOnly(true);
  // The system flag lifts the read-only refusal but not the privilege check, so this insert still
  // asks for privilege 1.
  Table->WriteSystemObject(true);
  EXPECT_TRUE(InsertScore(2, "B", 2));
  // The first 1, 2, 3 come from the three "no privilege" cases and the last 1 from the insert
  // above. The read-only refusals add nothing, which shows that they are raised before any
  // privilege is asked for.
  EXPECT_EQ(Services.Privileges, (std::vector<int32_t>{1, 2, 3, 1}))
      << "the read-only check comes before the privilege check";
}

// The trigger's time decides what an abort means. Before the insert, Insert answers false and
// there is no row; after it, Insert answers true and the row stays.
TEST_F(TriggerFrameTest, BeforeAbortLeavesNoRowAfterAbortKeepsIt) {
  struct Case {
    int32_t Time;
    bool Answer;
    int32_t Rows;
  } cases[] = {{TriggerTimeBefore, false, 0}, {TriggerTimeAfter, true, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Time);
    // The second case needs a manager opened over its own triggers, because they are prepared on
    // opening. With Manager null, InsertScore opens the table again.
    if (Manager != nullptr) Database.Tables.Remove(Table);
    Manager = nullptr;
    Triggers().Clear();
    AddTrigger(u"Stop", c.Time, TriggerTypeInsert);
    // Has the same time and type as Stop and is added after it, so its absence from the fired
    // names proves that the abort ended the list.
    AddTrigger(u"Later", c.Time, TriggerTypeInsert);
    Services.Bodies["Stop"] = [](const TKDBTriggerRun&, TKDBTriggerOutcome& Outcome) {
      Outcome.Aborted = true;
    };
    Services.Calls.clear();
    EXPECT_EQ(InsertScore(1, "A", 5), c.Answer);
    EXPECT_EQ(Manager->LiveRows(), c.Rows);
    EXPECT_EQ(Services.FiredNames(), Names{"Stop"}) << "the list stops at the first abort";
    // The body runs as System. The checks after it make sure that the caller's user and the
    // progress depth are restored even when the trigger aborts.
    EXPECT_EQ(Services.Calls[0].User, u"System");
    EXPECT_EQ(Services.CurrentUser, u"Admin");
    EXPECT_EQ(Services.ProgressDepth, 0);
    // An attempt that was begun must have been ended or undone, whichever way the insert went.
    EXPECT_EQ(Manager->OpenAttempts(), 0);
  }
}

TEST_F(TriggerFrameTest, AnUnmodifiedUpdateDoesNothing) {
  AddTrigger(u"Before", TriggerTimeBefore, TriggerTypeUpdate);
  Open();
  Seed(1);
  // The draft is fetched and passed on without writing a value, so nothing in it is marked as
  // modified.
  MemoryTableManager::Draft row = Manager->Fetch(1);
  // With this protocol a real update would start by locking the row, so the empty call log shows
  // that the test for changes comes even before the lock.
  Services.RowLockProtocol = rpOptimistic;
  EXPECT_FALSE(UpdateScore(row, 1));
  EXPECT_TRUE(Manager->Calls.empty()) << "no lock, no refresh, no row read";
  EXPECT_TRUE(Services.Calls.empty());
}

TEST_F(TriggerFrameTest, UpdateOfFiresOnlyWhenAListedColumnReallyChanged) {
  AddTrigger(u"BeforeName", TriggerTimeBefore, TriggerTypeUpdate, {u"Name"});
  AddTrigger(u"AfterName", TriggerTimeAfter, TriggerTypeUpdate, {u"Name"});
  AddTrigger(u"ErrorName", TriggerTimeError, TriggerTypeUpdate, {u"Name"});
  AddTrigger(u"AfterAny", TriggerTimeAfter, TriggerTypeUpdate);
  Open();
  Seed(1);
  struct Case {
    const char* What;
    std::function<void(TKDBRowValues&)> Change;
    Names Fired;
  } cases[] = {
      {"another column", [](TKDBRowValues& Row) { Row.GetValue(Points)->WriteAsInteger(99); }, {"AfterAny"}},
      {"the old value again",
       [](TKDBRowValues& Row) { Row.GetValue(Name)->WriteAsString(u"Diver1"); },
       {"AfterAny"}},
      {"a new value",
       [](TKDBRowValues& Row) { Row.GetValue(Name)->WriteAsString(u"Renamed"); },
       {"BeforeName", "AfterName", "AfterAny"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    Services.Calls.clear();
    MemoryTableManager::Draft row = Manager->Fetch(1);
    c.Change(*row.Values);
    EXPECT_TRUE(UpdateScore(row, 1));
    EXPECT_EQ(Services.FiredNames(), c.Fired);
  }
  // An ERROR trigger with an UPDATE OF list never fires: the error reaches the caller.
  Manager->FailUpdate = FailOnNegative;
  MemoryTableManager::Draft row = Manager->Fetch(1);
  row.Values->GetValue(Name)->WriteAsString(u"Again");
  row.Values->GetValue(Points)->WriteAsInteger(-1);
  Services.Calls.clear();
  EXPECT_EQ(ErrorCodeOf([&] { UpdateScore(row, 1); }), 1004);
  EXPECT_EQ(Services.FiredNames(), Names{"BeforeName"});
  // 99 is what the first case stored. Had the failed attempt not been undone, -1 would be read
  // here.
  EXPECT_EQ(PointsOf(1), 99) << "the failed update is undone";
}

TEST_F(TriggerFrameTest, AFalseWhenConditionSkipsTheBodyButNotTheRest) {
  AddTrigger(u"Big", TriggerTimeBefore, TriggerTypeInsert)
      ->ReadConditionExpr()
      ->WriteExpression(u"NewRow.Points > 50");
  // Stands after Big in the same list, to show that a false condition skips one trigger and does
  // not stop the list as an abort would.
  AddTrigger(u"Always", TriggerTimeBefore, TriggerTypeInsert);
  int32_t bodies = 0;
  Services.Bodies["Big"] = [&](const TKDBTriggerRun&, TKDBTriggerOutcome&) { ++bodies; };
  EXPECT_TRUE(InsertScore(1, "A", 10));
  EXPECT_EQ(Services.FiredNames(), Names{"Always"});
  EXPECT_TRUE(InsertScore(2, "B", 60));
  EXPECT_EQ(bodies, 1);
  // Two triggers for each of two inserts. Big's call with 10 points is counted although its
  // condition was false, whereas FiredNames leaves it out.
  EXPECT_EQ(Services.Calls.size(), 4u);
}

TEST_F(TriggerFrameTest, AnErrorTriggerThatCorrectsNewAndRetriesStoresOneRow) {
  AddTrigger(u"Before", TriggerTimeBefore, TriggerTypeInsert);
  AddTrigger(u"Fix", TriggerTimeError, TriggerTypeInsert);
  int32_t rowsSeenByFix = -1;
  Services.Bodies["Fix"] = [&](const TKDBTriggerRun& Run, TKDBTriggerOutcome& Outcome) {
    // Undone before the ERROR triggers run, so that an undo that also puts back the caller's
    // values cannot wipe the correction made here.
    rowsSeenByFix = Manager->StoredRows();
    Run.NewRow->GetValue(Points)->WriteAsInteger(0);
    Outcome.Retry = true;
  };
  Open().FailInsert = FailOnNegative;
  int32_t number = 0;
  // The first attempt stores -3 points, fails with 1004 and is undone. Fix then sets the points to
  // 0 and asks for a retry, and the second attempt goes through with the same draft.
  EXPECT_TRUE(InsertScore(7, "Late", -3, &number));
  EXPECT_EQ(Manager->StoredRows(), 1) << "the failed attempt's row was undone before the retry";
  EXPECT_EQ(rowsSeenByFix, 0);
  // The retry gets row number 1 again, so the undone attempt has not used up a number.
  EXPECT_EQ(number, 1);
  EXPECT_EQ(PointsOf(1), 0);
  EXPECT_EQ(Manager->Calls, (Names{"begin", "insert", "undo", "begin", "insert", "end"}));
  // The BEFORE triggers run again on a retry, because the new attempt starts from the beginning
  // with the corrected values.
  EXPECT_EQ(Services.FiredNames(), (Names{"Before", "Fix", "Before"}));
  // Calls[1] is the run of Fix: it is told the error's code and the operation type, which is 0 for
  // an insert.
  EXPECT_EQ(Services.Calls[1].ErrorCode, 1004);
  EXPECT_EQ(Services.Calls[1].OperationType, 0);
}

TEST_F(TriggerFrameTest, ErrorTriggerOutcomes) {
  struct Case {
    const char* What;
    bool Retry;
    bool Abort;
    int32_t Code;  // what reaches the caller; 0: nothing
    int32_t Attempts;
  } cases[] = {
      {"neither retries nor aborts: swallowed", false, false, 0, 1},
      {"aborts: swallowed", false, true, 0, 1},
      {"always retries: RowLockRetries + 1 attempts, then the error", true, false, 1004, 4},
  };
  AddTrigger(u"OnError", TriggerTimeError, TriggerTypeInsert);
  // Limits the retries: the first attempt and three more make the four expected in the last case,
  // after which the error is passed on although the trigger still asks to retry.
  Services.RowLockRetries = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    Services.Bodies["OnError"] = [&c](const TKDBTriggerRun&, TKDBTriggerOutcome& Outcome) {
      Outcome.Retry = c.Retry;
      Outcome.Aborted = c.Abort;
    };
    Open().FailInsert = FailOnNegative;
    Manager->Calls.clear();
    // Starts as true so that a swallowed error must really answer false. When the error reaches
    // the caller nothing is assigned, so the answer is then not checked.
    bool answer = true;
    EXPECT_EQ(ErrorCodeOf([&] { answer = InsertScore(1, "A", -1); }), c.Code);
    if (c.Code == 0) {
      EXPECT_FALSE(answer);
    }
    int32_t attempts = 0;
    // The manager logs "begin" once for each attempt, so these entries give the number of tries.
    for (const std::string& call : Manager->Calls) attempts += call == "begin" ? 1 : 0;
    EXPECT_EQ(attempts, c.Attempts);
    EXPECT_EQ(Manager->StoredRows(), 0);
    EXPECT_EQ(Manager->OpenAttempts(), 0);
  }
}

TEST_F(TriggerFrameTest, FailuresWithoutAFiringErrorTriggerPassOnAndAreUndone) {
  AddTrigger(u"After", TriggerTimeAfter, TriggerTypeInsert);
  AddTrigger(u"Silent", TriggerTimeError, TriggerTypeInsert);
  // Silent is an ERROR trigger for this insert, but its condition answers false. An ERROR trigger
  // that did fire without asking for a retry would swallow the error.
  Services.Conditions["Silent"] = [](const TKDBTriggerRun&) { return false; };
  // The body runs after the row is stored, so its exception must undo the insert just as a failing
  // row operation does.
  Services.Bodies["After"] = [](const TKDBTriggerRun&, TKDBTriggerOutcome&) {
    throw EKDBException(1004, u"raised by the body");
  };
  KString message;
  EXPECT_EQ(ErrorCodeOf([&] { InsertScore(1, "A", 1); }, &message), 1004);
  EXPECT_EQ(message, u"raised by the body");
  EXPECT_EQ(Manager->StoredRows(), 0) << "the row of the failed attempt is undone";
  EXPECT_EQ(Services.LoggedExceptions, (std::vector<std::pair<int32_t, int32_t>>{{153, 1004}}));
  EXPECT_EQ(Services.CurrentUser, u"Admin");
  EXPECT_EQ(Services.ProgressDepth, 0);
}

TEST_F(TriggerFrameTest, NestedDeletesSeeTheirOwnOldRows) {
  // ID is listed as a column read through OldRow. An old row holds just the columns its triggers
  // need, so without this the body would find NULL there.
  AddTrigger(u"Cascade", TriggerTimeBefore, TriggerTypeDelete, {}, {u"ID"});
  Open();
  Seed(3);
  std::vector<std::string> seen;
  Services.Bodies["Cascade"] = [&](const TKDBTriggerRun& Run, TKDBTriggerOutcome&) {
    int32_t id = Run.OldRow->GetValue(ID)->ReadAsInteger();
    seen.push_back("old " + std::to_string(id));
    // Deleting row 1 deletes row 2 from within the trigger, which runs the same body again with ID
    // 2. That inner run deletes nothing, so the nesting ends there and row 3 stays live.
    if (id == 1) {
      EXPECT_TRUE(DeleteScore(2));
      // Read after the inner delete has finished: the outer run must still see ID 1, not the 2 of
      // the nested operation.
      seen.push_back("outer old after " + std::to_string(Run.OldRow->GetValue(ID)->ReadAsInteger()));
    }
  };
  EXPECT_TRUE(DeleteScore(1));
  EXPECT_EQ(seen, (Names{"old 1", "old 2", "outer old after 1"}));
  EXPECT_EQ(Manager->StatusOf(1), rsDeleted);
  EXPECT_EQ(Manager->StatusOf(2), rsDeleted);
  EXPECT_EQ(Manager->StatusOf(3), rsLive);
  // Each nested operation has its own trigger state. Once the outer delete returns, none may be
  // left, and no row buffer may still be pinned.
  EXPECT_EQ(Manager->ReadTriggerState(), nullptr);
  EXPECT_EQ(Manager->ReadTriggerStateDepth(), 0);
  EXPECT_EQ(Manager->PinnedRows, 0);
}

TEST_F(TriggerFrameTest, TheOldRowHoldsOnlyWhatTriggersRead) {
  AddTrigger(u"ReadsTotal", TriggerTimeBefore, TriggerTypeUpdate, {}, {u"Total"});
  AddTrigger(u"OfName", TriggerTimeAfter, TriggerTypeUpdate, {u"Name"});
  Open();
  Seed(2);
  std::vector<std::string> seen;
  Services.Bodies["ReadsTotal"] = [&](const TKDBTriggerRun& Run, TKDBTriggerOutcome&) {
    for (int32_t column : {ID, Name, Points})
      seen.push_back(Run.OldRow->GetValue(column)->ReadNull()
                         ? "null"
                         : ToUtf8(Run.OldRow->GetValue(column)->ReadAsString()));
    // The new row is not cut down like the old one: Name can be read here although the trigger
    // does not list it.
    seen.push_back(ToUtf8(Run.NewRow->GetValue(Name)->ReadAsString()));
  };
  MemoryTableManager::Draft row = Manager->Fetch(2);
  row.Values->GetValue(Name)->WriteAsString(u"New");
  EXPECT_TRUE(UpdateScore(row, 2));
  // Total is computed from Points; Name is an UPDATE OF column; ID is read by nobody.
  EXPECT_EQ(seen, (Names{"null", "Diver2", "20", "New"}));
  EXPECT_EQ(Services.FiredNames(), (Names{"ReadsTotal", "OfName"}));
  // The row is refreshed first. Then the old row is read and its buffer is put back before the
  // update itself, so no buffer stays pinned while the trigger bodies run.
  EXPECT_EQ(Manager->Calls.front(), "refresh 2");
  EXPECT_EQ(Manager->Calls[1], "get 2 0");
  EXPECT_EQ(Manager->Calls[2], "put");
  EXPECT_EQ(Manager->PinnedRows, 0);
}

TEST_F(TriggerFrameTest, TheOptimisticLockIsReleasedOnEveryPath) {
  AddTrigger(u"Gate", TriggerTimeBefore, TriggerTypeUpdate);
  Open();
  Seed(1);
  Services.RowLockProtocol = rpOptimistic;
  Manager->FailUpdate = FailOnNegative;
  struct Case {
    const char* What;
    int32_t NewPoints;
    bool Abort;
    bool FailUnlock;
    int32_t Code;
    bool Answer;
  } cases[] = {
      {"completes", 5, false, false, 0, true},
      {"aborted by a BEFORE trigger", 6, true, false, 0, false},
      {"the row operation fails", -1, false, false, 1004, false},
      {"the unlock fails after success", 7, false, true, 1006, false},
      {"the unlock fails after a failure: the first error wins", -1, false, true, 1004, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    Services.Bodies["Gate"] = [&c](const TKDBTriggerRun&, TKDBTriggerOutcome& Outcome) {
      Outcome.Aborted = c.Abort;
    };
    Manager->FailUnlock = c.FailUnlock;
    Manager->Calls.clear();
    MemoryTableManager::Draft row = Manager->Fetch(1);
    row.Values->GetValue(Points)->WriteAsInteger(c.NewPoints);
    // An exception leaves this at false, so the cases that expect an error also expect false here.
    bool answer = false;
    EXPECT_EQ(ErrorCodeOf([&] { answer = UpdateScore(row, 1); }), c.Code);
    EXPECT_EQ(answer, c.Answer);
    // The lock must be the first call and the unlock the last, whatever happens between them.
    EXPECT_EQ(Manager->Calls.front(), "lock 1 keep");
    EXPECT_EQ(Manager->Calls.back(), "unlock 1");
  }
  // Already locked by this owner (pessimistic caller): no unlock; a pessimistic update refreshes.
  Manager->FailUnlock = false;
  // The lock was held before the update began, so the update must leave it in place: its last call
  // is "end" and no "unlock" follows.
  Manager->AlreadyLocked = true;
  Manager->Calls.clear();
  MemoryTableManager::Draft row = Manager->Fetch(1);
  row.Values->GetValue(Points)->WriteAsInteger(8);
  EXPECT_TRUE(UpdateScore(row, 1));
  EXPECT_EQ(Manager->Calls.back(), "end");
  Services.RowLockProtocol = rpPessimistic;
  Manager->Calls.clear();
  row = Manager->Fetch(1);
  row.Values->GetValue(Points)->WriteAsInteger(9);
  EXPECT_TRUE(UpdateScore(row, 1));
  EXPECT_EQ(Manager->Calls.front(), "refresh 1");
  // A lock that cannot be taken: nothing runs.
  Services.RowLockProtocol = rpOptimistic;
  Manager->AlreadyLocked = false;
  // The refusal comes before the triggers, so Gate does not run and the 9 points of the previous
  // update remain.
  Manager->RefuseLock = true;
  Services.Calls.clear();
  row = Manager->Fetch(1);
  row.Values->GetValue(Points)->WriteAsInteger(10);
  EXPECT_EQ(ErrorCodeOf([&] { UpdateScore(row, 1); }), 1005);
  EXPECT_TRUE(Services.Calls.empty());
  EXPECT_EQ(PointsOf(1), 9);
}

TEST_F(TriggerFrameTest, DeleteAlwaysLocksWithTheForcedModifiedCheck) {
  AddTrigger(u"AfterDelete", TriggerTimeAfter, TriggerTypeDelete);
  Open();
  Seed(2);
  for (TKDBRowLockProtocol protocol : {rpPessimistic, rpOptimistic}) {
    Services.RowLockProtocol = protocol;
    Manager->Calls.clear();
    // One row for each protocol, since a deleted row cannot be deleted again: row 1 for the
    // pessimistic and row 2 for the optimistic one. The lock and unlock are expected with both,
    // unlike an update, which locks under the optimistic protocol and refreshes under the
    // pessimistic one.
    EXPECT_TRUE(DeleteScore(protocol == rpPessimistic ? 1 : 2));
    EXPECT_EQ(Manager->Calls.front().substr(0, 4), "lock");
    EXPECT_NE(Manager->Calls.front().find("force keep"), std::string::npos);
    EXPECT_EQ(Manager->Calls.back().substr(0, 6), "unlock");
  }
  EXPECT_EQ(Services.Privileges.back(), 3);
  EXPECT_EQ(Manager->LiveRows(), 0);
  // A row whose RowID no longer matches is refused before any trigger runs.
  Manager->Calls.clear();
  Services.Calls.clear();
  MemoryTableManager::Draft row = Manager->Fetch(1);
  // Position 0 is the RowID. Delete is called directly below because DeleteScore would fetch the
  // row again and lose this change.
  row.Values->GetValue(0)->WriteAsInteger(999);
  int32_t counter = 0;
  KString message;
  // Row 1 was deleted above, yet the expected error is 1012 for the mismatched RowID and not the
  // 1007 of a deleted row.
  EXPECT_EQ(ErrorCodeOf([&] { Manager->Delete(nullptr, *row.Values, 1, 1, counter); }, &message), 1012);
  EXPECT_EQ(message, u"The row has been corrupted since last cached for the table Scores");
  EXPECT_TRUE(Services.Calls.empty());
}

TEST_F(TriggerFrameTest, RowErrorsCarryTheirCodesAndTexts) {
  MemoryTableManager& manager = Open();
  struct Case {
    std::function<void()> Raise;
    int32_t Code;
    const char* Message;
  } cases[] = {
      {[&] { manager.LockRowError(); }, 1005, "Cannot lock the row in the table Scores"},
      {[&] { manager.UnlockRowError(); }, 1006, "Cannot unlock the row in the table Scores"},
      {[&] { manager.RowDeletedError(); }, 1007,
       "The row has been deleted since last cached for the table Scores"},
      {[&] { manager.RowModifiedError(); }, 1008,
       "The row has been modified since last cached for the table Scores"},
      {[&] { manager.RowNotVisibleError(); }, 1010, "The row is no longer visible in the table Scores"},
      {[&] { manager.RowCorruptedError(); }, 1012,
       "The row has been corrupted since last cached for the table Scores"},
      {[&] { manager.ReadOnlyError(u"DELETE"); }, 403,
       "The table Scores is read-only and this operation cannot be performed (DELETE)"},
  };
  for (const Case& c : cases) {
    KString message;
    EXPECT_EQ(ErrorCodeOf(c.Raise, &message), c.Code);
    EXPECT_EQ(ToUtf8(message), c.Message);
  }
}

TEST_F(TriggerFrameTest, TriggersArePreparedOnOpenAndFreedOnClose) {
  TKDBTrigger* guarded = AddTrigger(u"Guarded", TriggerTimeBefore, TriggerTypeInsert);
  guarded->ReadConditionExpr()->WriteExpression(u"NewRow.Points > 0");
  TKDBTrigger* plain = AddTrigger(u"Plain", TriggerTimeAfter, TriggerTypeInsert);
  Open();
  // The order counts: a trigger's condition comes before its definition, and the triggers follow
  // in the order they were added. Plain has no condition text, so it contributes its definition
  // alone.
  std::vector<TKDBCatalogExpr*> expected{guarded->ReadConditionExpr(), guarded->ReadDefinition(),
                                         plain->ReadDefinition()};
  EXPECT_EQ(Services.Initialized, expected);
  Manager->Close(false, true, true);
  // Cleared so that Open below really opens the table again and the destructor does not use the
  // closed manager.
  Manager = nullptr;
  EXPECT_EQ(Services.Resets, expected);
  // The working copy of an ALTER TABLE never runs its triggers: nothing to prepare.
  Services.Initialized.clear();
  Table->WriteMaintenance(true);
  Open();
  EXPECT_TRUE(Services.Initialized.empty());
}

TEST_F(TriggerFrameTest, LoadedUpdatesFireTheLoadListsWithTheirOperation) {
  AddTrigger(u"LoadBefore", TriggerTimeBefore, TriggerTypeLoadUpdate);
  AddTrigger(u"InsertBefore", TriggerTimeBefore, TriggerTypeInsert);
  MemoryTableManager& manager = Open();
  MemoryTableManager::Draft row = manager.NewDraft();
  Table->WriteLoadingUpdates(true);
  // Starts as true, so the check below passes only if the call itself sets it to false.
  bool aborted = true;
  // Fires the list directly, without a row operation. The 1 is the operation type that the trigger
  // is told, as checked below.
  manager.FireBeforeTriggers(nullptr, row.Values.get(), TriggerKindLoadUpdate, 1, aborted);
  EXPECT_FALSE(aborted);
  EXPECT_EQ(Services.FiredNames(), Names{"LoadBefore"});
  EXPECT_EQ(Services.Calls[0].OperationType, 1);
  EXPECT_TRUE(Services.Calls[0].LoadingUpdates);
  // A valid kind without triggers gives an empty list, whereas a kind out of range, such as 7,
  // gives null.
  EXPECT_EQ(manager.GetTriggerList(TriggerTimeAfter, TriggerKindLoadUpdate)->ReadCount(), 0);
  EXPECT_EQ(manager.GetTriggerList(TriggerTimeBefore, 7), nullptr);
}

// The storage tests lean on the fake's reading of expression texts; a misread must be loud.
TEST_F(TriggerFrameTest, TheFakeEvaluatorReadsTheFormsTestsWrite) {
  // This trigger never fires; it just supplies an expression object whose text is rewritten for
  // each case.
  TKDBTrigger* holder = AddTrigger(u"Holder", TriggerTimeBefore, TriggerTypeInsert);
  TKDBCatalogExpr& expression = *holder->ReadConditionExpr();
  // ID is left unwritten and therefore NULL, which is why "ID > 0" gives NULL and not FALSE.
  MemoryTableManager::Draft row = Open().NewDraft();
  row.Values->GetValue(Name)->WriteAsString(u"Diver1");
  row.Values->GetValue(Points)->WriteAsInteger(12);
  struct Case {
    const char* Text;
    const char* Result;  // "null" for NULL
  } cases[] = {{"'none'", "none"},
               {"42", "42"},
               {"Points", "12"},
               {"Points >= 10", "TRUE"},
               {"Points < 10", "FALSE"},
               {"Name = 'Diver1'", "TRUE"},
               {"Name <> 'Diver1'", "FALSE"},
               {"ID > 0", "null"},
               {"NULL", "null"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    expression.WriteExpression(FromUtf8(c.Text));
    TKDBContainedValue target(CharacterSetUnicode);
    // A character target lets all results be compared as text: the number 12 as "12" and a
    // comparison as "TRUE" or "FALSE".
    target.WriteDataType(DataTypeCharacter);
    Services.EvaluateExpression(tekCheck, expression, *row.Values, target);
    EXPECT_EQ(target.ReadNull() ? "null" : ToUtf8(target.ReadAsString()), c.Result);
  }
  // Arithmetic is not among the forms the fake reads. It must fail with error 100, because a wrong
  // value returned quietly could let a storage test pass by mistake.
  expression.WriteExpression(u"Points * 2");
  TKDBContainedValue target(CharacterSetUnicode);
  EXPECT_EQ(ErrorCodeOf([&] { Services.EvaluateExpression(tekGenerated, expression, *row.Values, target); }),
            100);
}

}  // namespace
}  // namespace kdb::testing::vtablemgr
