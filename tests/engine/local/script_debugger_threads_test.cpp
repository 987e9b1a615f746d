// The script debugger through the script dataset, with the run on the engine's debug thread and
// the test on the caller's: breakpoints where statements start (also in a WHILE body and an
// exception part), pause, step and the variables of a paused run, resume and the result cursor,
// stop, failures told by notification, the texts without a run, queries and transactions of
// the same session during a run, a plain run of the script, its database closed or the script
// freed while paused, and one run per session. Every wait on the debug thread is bounded and
// fails the test when it runs out.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/components/kdbcomp_query.h"
#include "engine/components/kdbcomp_script.h"
#include "engine/exec/kdbexec_query.h"
#include "tests/engine/local/component_helpers.h"
#include "tests/engine/local/local_helpers.h"

namespace kdb::testing {
namespace {

// Line numbers below refer to this text.
constexpr const char16_t* LanesScript =
    u"SCRIPT (IN N INTEGER, OUT R VARCHAR(20))\r\n"                // 1
    u"BEGIN\r\n"                                                   // 2
    u"  DECLARE I INTEGER DEFAULT 0;\r\n"                          // 3
    u"  DECLARE A INTEGER ARRAY[3];\r\n"                           // 4
    u"  DECLARE S STATEMENT;\r\n"                                  // 5
    u"  DECLARE C CURSOR WITH RETURN FOR Q;\r\n"                   // 6
    u"\r\n"                                                        // 7
    u"  SET R = 'start';\r\n"                                      // 8
    u"  WHILE I < N DO\r\n"                                        // 9
    u"    SET I = I + 1;\r\n"                                      // 10
    u"  END WHILE;\r\n"                                            // 11
    u"  SET A[1] = 1;\r\n"                                         // 12
    u"  SET A[3] = 3;\r\n"                                         // 13
    u"  PREPARE Q FROM 'SELECT ID FROM Lanes ORDER BY ID';\r\n"    // 14
    u"  OPEN C;\r\n"                                               // 15
    u"  EXECUTE IMMEDIATE 'CREATE TABLE Lanes (ID INTEGER)';\r\n"  // 16: fails, 400
    u"EXCEPTION\r\n"                                               // 17
    u"  SET R = 'caught';\r\n"                                     // 18
    u"END";                                                        // 19

// A loop that runs until it is stopped.
constexpr const char16_t* EndlessScript =
    u"SCRIPT ()\r\nBEGIN\r\n  DECLARE I INTEGER DEFAULT 0;\r\n  WHILE 1 = 1 DO\r\n    SET I = I + 1;\r\n"
    u"  END WHILE;\r\nEND";

constexpr auto Patience = std::chrono::seconds(30);

// What the debug thread told the script, in order. Waits are bounded.
class DebugLog {
 public:
  struct Stop {
    int32_t Line;
    int32_t ErrorCode;  // 0 without an exception
  };

  void Attach(TKDBScript& Script) {
    Script.OnDebugNotification = [this](TComponent*, int32_t Line, std::unique_ptr<EKDBError> Raised) {
      std::lock_guard<std::mutex> guard(FLock);
      FStops.push_back({Line, Raised != nullptr ? Raised->ErrorCode() : 0});
      FChanged.notify_all();
    };
    Script.OnDebugCompletion = [this](TComponent* Sender) {
      std::lock_guard<std::mutex> guard(FLock);
      FCompletions.push_back(static_cast<TKDBScript*>(Sender)->ReadStopped());
      FChanged.notify_all();
    };
  }
  // The Count-th stop (1-based); fails the test when it does not come in time.
  Stop WaitForStop(size_t Count) {
    std::unique_lock<std::mutex> guard(FLock);
    if (!FChanged.wait_for(guard, Patience, [&] { return FStops.size() >= Count; })) {
      ADD_FAILURE() << "stop " << Count << " never came";
      return {-1, -1};
    }
    return FStops[Count - 1];
  }
  // Whether the run ended by Stop; fails the test when no completion comes in time.
  bool WaitForCompletion() {
    std::unique_lock<std::mutex> guard(FLock);
    if (!FChanged.wait_for(guard, Patience, [&] { return !FCompletions.empty(); })) {
      ADD_FAILURE() << "the run never completed";
      return false;
    }
    return FCompletions.front();
  }
  size_t StopCount() {
    std::lock_guard<std::mutex> guard(FLock);
    return FStops.size();
  }

 private:
  std::mutex FLock;
  std::condition_variable FChanged;
  std::vector<Stop> FStops;        // guarded by FLock
  std::vector<bool> FCompletions;  // guarded by FLock
};

class ScriptDebugger : public LockFolderTest {
 protected:
  void SetUp() override {
    UseFolder(FFolder);
    Session = AdministratorSession(u"Debugging");
    Session->Open();
    AddFolderDatabase(*Session, u"Pool");
    Database = DatabaseComponent(*Session, u"Pool");
    Database->Open();
    Database->ExecuteScript(
        u"SCRIPT () BEGIN EXECUTE IMMEDIATE 'CREATE TABLE Lanes (ID INTEGER)'; "
        u"EXECUTE IMMEDIATE 'INSERT INTO Lanes VALUES (1)'; EXECUTE IMMEDIATE 'INSERT INTO Lanes VALUES "
        u"(2)'; END");
    Script = NewScript(LanesScript);
  }
  void TearDown() override {
    Script.reset();
    Session.reset();
    GetDefaultEngine()->Close();
    LockFolderTest::TearDown();
  }
  std::unique_ptr<TKDBScript> NewScript(const char16_t* Text) {
    std::unique_ptr<TKDBScript> script(CreateComponent<TKDBScript>(nullptr));
    script->WriteSessionName(u"Debugging");
    script->WriteDatabaseName(u"PoolAlias");
    script->ReadSQL().WriteText(Text);
    return script;
  }
  // Prepares the lanes script with N and starts its debug run with breakpoints on Lines.
  void StartLanes(int32_t N, std::initializer_list<int32_t> Lines) {
    Log.Attach(*Script);
    Script->Prepare();
    Script->ParamByName(u"N")->WriteAsInteger(N);
    for (int32_t line : Lines) ASSERT_TRUE(Script->SetBreakpoint(line)) << "line " << line;
    Script->StartDebugScript();
  }
  // The number of rows a query on the same session reads from Lanes.
  int32_t CountLanes() {
    std::unique_ptr<TKDBQuery> query(CreateComponent<TKDBQuery>(nullptr));
    query->WriteSessionName(u"Debugging");
    query->WriteDatabaseName(u"PoolAlias");
    query->WriteSQLText(u"SELECT ID FROM Lanes");
    query->Open();
    int32_t count = 0;
    for (; !query->ReadEof(); query->Next()) ++count;
    query->Close();
    return count;
  }

  std::unique_ptr<TKDBSession> Session;
  TKDBDatabase* Database = nullptr;  // owned by the session
  std::unique_ptr<TKDBScript> Script;
  DebugLog Log;
};

TEST_F(ScriptDebugger, BreakpointsStopWhereAStatementStartsAndTheResultOpensAfterTheRun) {
  Script->Prepare();
  const struct {
    int32_t Line;
    bool Set;
  } lines[] = {{7, false}, {8, true}, {10, true}, {18, true}, {19, false}};
  for (const auto& each : lines) {
    EXPECT_EQ(Script->SetBreakpoint(each.Line), each.Set) << "line " << each.Line;
    EXPECT_EQ(Script->BreakpointSet(each.Line), each.Set) << "line " << each.Line;
  }
  EXPECT_TRUE(Script->RemoveBreakpoint(8));
  EXPECT_FALSE(Script->BreakpointSet(8));

  StartLanes(2, {});
  // The WHILE body twice, then the statement of the exception part after the failure.
  const int32_t expected[] = {10, 10, 18};
  for (size_t index = 0; index < std::size(expected); ++index) {
    DebugLog::Stop stop = Log.WaitForStop(index + 1);
    EXPECT_EQ(stop.Line, expected[index]);
    EXPECT_EQ(stop.ErrorCode, 0) << "a raised error does not stop without PauseOnExceptions";
    EXPECT_TRUE(Script->ReadPaused());
    Script->Resume();
  }
  EXPECT_FALSE(Log.WaitForCompletion());
  EXPECT_FALSE(Script->ReadDebugging());
  EXPECT_EQ(Log.StopCount(), 3u);
  ASSERT_TRUE(Script->EndDebugScript());
  ASSERT_TRUE(Script->ReadActive()) << "the WITH RETURN cursor opens the dataset";
  EXPECT_EQ(Script->ReadRecordCount(), 2);
  EXPECT_EQ(Script->ParamByName(u"R")->ReadAsString(), u"caught");
  Script->Close();
}

TEST_F(ScriptDebugger, APausedRunShowsEveryKindOfVariableAndStepsToTheNextStatement) {
  StartLanes(2, {16});
  EXPECT_EQ(Log.WaitForStop(1).Line, 16);
  TStringList names;
  Script->GetDebugVariableNames(names);
  EXPECT_EQ(names.ReadText(), u"N\r\nR\r\nI\r\nA\r\nS\r\nC\r\nQ\r\n");

  const struct {
    const char16_t* Name;
    TKDBDebugVariableType Type;
    const char16_t* DataType;
    int32_t Count;
    const char16_t* Value;
    int32_t Line;
  } variables[] = {
      {u"N", vtSimple, u"INTEGER", 0, u"2", 1},
      {u"r", vtSimple, u"VARCHAR(20)", 0, u"start", 1},
      {u"I", vtSimple, u"INTEGER", 0, u"2", 3},
      {u"A", vtArray, u"INTEGER", 3, u"[1, NULL, 3]", 4},
      {u"S", vtStatement, u"", 0, u"Not Prepared", 5},
      {u"C", vtCursor, u"", 2, u"Sensitive=FALSE, BOF=TRUE, EOF=FALSE", 6},
      {u"Q", vtStatement, u"", 2, u"SELECT ID FROM Lanes ORDER BY ID", 6},
      {u"Missing", vtNone, u"", 0, u"", 0},
  };
  for (const auto& each : variables) {
    TKDBDebugVariable variable = Script->GetDebugVariable(each.Name);
    const std::string what = ToUtf8(each.Name);
    EXPECT_EQ(variable.VariableType, each.Type) << what;
    EXPECT_EQ(variable.DataType, KString(each.DataType)) << what;
    EXPECT_EQ(variable.Count, each.Count) << what;
    EXPECT_EQ(variable.Value, KString(each.Value)) << what;
    EXPECT_EQ(variable.Line, each.Line) << what;
  }

  // Stepping stops again at once: first where the statement fails, then in the exception part.
  Script->StepOver();
  DebugLog::Stop failed = Log.WaitForStop(2);
  EXPECT_EQ(failed.Line, 16);
  EXPECT_EQ(failed.ErrorCode, 400);
  Script->ReadScriptHandle()->StepInto();  // nothing beyond the check
  Script->StepOver();
  EXPECT_EQ(Log.WaitForStop(3).Line, 18);
  Script->Resume();
  EXPECT_FALSE(Log.WaitForCompletion());
  EXPECT_EQ(Script->ParamByName(u"R")->ReadAsString(), u"") << "output parameters come with EndDebugScript";
  EXPECT_TRUE(Script->EndDebugScript());
  EXPECT_EQ(Script->ParamByName(u"R")->ReadAsString(), u"caught");
}

TEST_F(ScriptDebugger, PauseStopsARunningLoopAndStopEndsTheRunWithoutAResult) {
  Script = NewScript(EndlessScript);
  Log.Attach(*Script);
  Script->StartDebugScript();
  Script->Pause();
  const int32_t line = Log.WaitForStop(1).Line;
  EXPECT_TRUE(line == 4 || line == 5) << "the loop's condition or its assignment, not line " << line;
  const KString before = Script->GetDebugVariable(u"I").Value;
  Script->StepOver();
  Log.WaitForStop(2);
  Script->StepOver();
  Log.WaitForStop(3);
  EXPECT_EQ(std::stoi(ToUtf8(Script->GetDebugVariable(u"I").Value)), std::stoi(ToUtf8(before)) + 1)
      << "two steps pass the condition and one assignment";

  Script->Stop();
  EXPECT_TRUE(Log.WaitForCompletion());
  EXPECT_TRUE(Script->ReadStopped());
  EXPECT_FALSE(Script->ReadDebugging());
  EXPECT_FALSE(Script->ReadPaused());
  EXPECT_FALSE(Script->EndDebugScript()) << "a stopped run gives nothing";
  EXPECT_FALSE(Script->ReadActive());
  EXPECT_EQ(Script->ReadScriptHandle()->GetVariableData(u"I").VariableType, VariableTypeNone);
}

TEST_F(ScriptDebugger, AFailureIsToldByNotificationAndPausesOnlyWithPauseOnExceptions) {
  const char16_t* failing =
      u"SCRIPT ()\r\nBEGIN\r\n  DECLARE I INTEGER DEFAULT 0;\r\n"
      u"  EXECUTE IMMEDIATE 'CREATE TABLE Lanes (ID INTEGER)';\r\nEND";
  for (bool pauseOnExceptions : {false, true}) {
    SCOPED_TRACE(pauseOnExceptions ? "pausing on exceptions" : "not pausing");
    DebugLog log;
    std::unique_ptr<TKDBScript> script = NewScript(failing);
    log.Attach(*script);
    script->WritePauseOnExceptions(pauseOnExceptions);
    script->StartDebugScript();
    DebugLog::Stop stop = log.WaitForStop(1);
    EXPECT_EQ(stop.Line, 4);
    EXPECT_EQ(stop.ErrorCode, 400);
    if (pauseOnExceptions) {
      EXPECT_TRUE(script->ReadPaused());
      script->Resume();
    }
    EXPECT_TRUE(log.WaitForCompletion()) << "a failed run counts as stopped";
    EXPECT_EQ(log.StopCount(), 1u);
  }
}

TEST_F(ScriptDebugger, WithoutARunTheControlsAreRefusedWithTheirTexts) {
  const std::function<void()> needRun[] = {
      [&] { Script->Pause(); },
      [&] { Script->StepOver(); },
      [&] { Script->Resume(); },
      [&] { Script->Stop(); },
      [&] {
        TStringList names;
        Script->GetDebugVariableNames(names);
      },
      [&] { Script->GetDebugVariable(u"I"); },
  };
  for (const auto& action : needRun)
    EXPECT_EQ(MessageOf<EDatabaseError>(action), "Script is not currently being debugged");
  EXPECT_EQ(MessageOf<EDatabaseError>([&] { Script->SetBreakpoint(8); }), "Script has not been prepared");
  EXPECT_EQ(MessageOf<EDatabaseError>([&] { Script->EndDebugScript(); }), "Script has not been prepared");
  std::unique_ptr<TKDBScript> empty = NewScript(u"  \r\n");
  EXPECT_EQ(MessageOf<EDatabaseError>([&] { empty->StartDebugScript(); }), "No SQL script specified");

  Script->Prepare();
  TKDBScriptManager* manager = Script->ReadScriptHandle();
  for (const auto& action : std::initializer_list<std::function<void()>>{
           [&] { manager->Pause(); }, [&] { manager->StepOver(); }, [&] { manager->StepInto(); },
           [&] { manager->Resume(); }, [&] { manager->Stop(); },
           [&] {
             TKDBStringsList names;
             manager->GetVariableNames(names);
           }}) {
    try {
      action();
      ADD_FAILURE() << "refused without a run";
    } catch (const EKDBException& E) {
      EXPECT_EQ(E.ErrorCode(), 701);
      EXPECT_EQ(ToUtf8(E.ErrorMsg()), "Debugger error (Debugger not active)");
    }
  }
}

TEST_F(ScriptDebugger, QueriesOfTheSameSessionRunWhileARunIsPausedOrGoing) {
  StartLanes(2, {10});
  EXPECT_EQ(Log.WaitForStop(1).Line, 10);
  EXPECT_EQ(CountLanes(), 2);
  EXPECT_EQ(Script->GetDebugVariable(u"I").Value, u"0") << "the query left the paused run's values alone";
  Script->RemoveBreakpoint(10);
  Script->Resume();
  EXPECT_FALSE(Log.WaitForCompletion());
  EXPECT_TRUE(Script->EndDebugScript());
  Script->Close();

  // Between the statements of a run that goes on.
  DebugLog endless;
  std::unique_ptr<TKDBScript> loop = NewScript(EndlessScript);
  endless.Attach(*loop);
  loop->StartDebugScript();
  // Paused once, so the loop is surely going when the queries come.
  loop->Pause();
  endless.WaitForStop(1);
  loop->Resume();
  for (int32_t round = 0; round < 5; ++round) EXPECT_EQ(CountLanes(), 2);
  // The database component's own engine calls come between the statements too.
  Database->StartTransaction(TKDBStringsArray{}, -1);
  EXPECT_EQ(CountLanes(), 2);
  Database->Commit(false);
  loop->Stop();
  EXPECT_TRUE(endless.WaitForCompletion());
}

TEST_F(ScriptDebugger, AScriptFreedOrItsDatabaseClosedWhilePausedEndsTheRun) {
  StartLanes(2, {10});
  Log.WaitForStop(1);
  Script.reset();
  EXPECT_TRUE(Log.WaitForCompletion()) << "freeing stops the run";

  DebugLog second;
  std::unique_ptr<TKDBScript> again = NewScript(LanesScript);
  second.Attach(*again);
  again->Prepare();
  again->SetBreakpoint(8);
  again->StartDebugScript();
  second.WaitForStop(1);
  Database->Close();
  EXPECT_TRUE(second.WaitForCompletion()) << "closing the database stops the run";
  EXPECT_FALSE(again->ReadDebugging());
  // The closed database unprepared the script: its statement went with the database.
  EXPECT_FALSE(again->ReadPrepared());
  EXPECT_EQ(MessageOf<EDatabaseError>([&] { again->EndDebugScript(); }), "Script has not been prepared");
}

TEST_F(ScriptDebugger, RunningTheScriptEndsItsOwnDebugRunFirst) {
  StartLanes(2, {10});
  Log.WaitForStop(1);
  Script->ExecScript();
  EXPECT_TRUE(Log.WaitForCompletion()) << "the paused run was stopped";
  ASSERT_TRUE(Script->ReadActive()) << "the plain run gave its result";
  EXPECT_EQ(Script->ReadRecordCount(), 2);
  EXPECT_EQ(Script->ParamByName(u"R")->ReadAsString(), u"caught");
  Script->Close();
}

TEST_F(ScriptDebugger, OneDebugRunPerSession) {
  StartLanes(2, {10});
  Log.WaitForStop(1);
  std::unique_ptr<TKDBScript> other = NewScript(EndlessScript);
  try {
    other->StartDebugScript();
    ADD_FAILURE() << "a second run was started";
  } catch (const EKDBError& E) {
    EXPECT_EQ(E.ErrorCode(), 701);
    EXPECT_EQ(ToUtf8(E.ErrorMsg()), "Debugger error (Another script of this session is being debugged)");
  }
  Script->Stop();
  EXPECT_TRUE(Log.WaitForCompletion());
  // Once the first has ended the other may run.
  DebugLog log;
  log.Attach(*other);
  other->StartDebugScript();
  other->Pause();
  log.WaitForStop(1);
  other->Stop();
  EXPECT_TRUE(log.WaitForCompletion());
}

}  // namespace
}  // namespace kdb::testing
