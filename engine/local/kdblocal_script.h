// Prepared scripts of a local database: the compiled SCRIPT text and the script manager that
// prepares it once and runs its body on the session's evaluator any number of times. Each
// EXECUTE IMMEDIATE of the body prepares its text as an ordinary statement of the current
// database, runs it and hands it back. Scripts are never cached: the database's PrepareScript
// makes a manager and FreeScriptManager frees it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "engine/base/kdbscriptmgr.h"
#include "engine/catalog/kdbconfig_catobj.h"
#include "engine/local/kdblocal_eval.h"

namespace kdb {

class TKDBLocalDatabaseManager;
class TKDBScriptDebugThread;

// The text and compiled tree of one script: "SCRIPT (" parameters ")" and a BEGIN ... END
// block that may USE other databases and declare one WITH RETURN cursor. Its catalog is the
// database's, its effective user the session's current user.
class TKDBDatabaseScript : public TKDBScriptRoutine {
 public:
  TKDBDatabaseScript() : TKDBScriptRoutine(nullptr) {}
  TKDBExprToken* Parse() override;
  // Only marks the script not compiled: it has no owner to mark modified.
  void ExpressionChanged() override;
};

// One prepared script of a local database.
//
// States: created (registered with its database and session, not prepared) -> Prepare ->
// prepared -> Execute any number of times, or Debug: a debug run on a thread of its own, active
// from Debug until that thread reports completion or Stop returns. Reset frees the run-time
// values of the tree (they are made again by the next Prepare) and first ends a debug run.
// Invariants: ResultStatement is set exactly while ResultCursor came from the last run and
// holds the statement the cursor reads from. One debug run per session at a time.
// Threads: everything but Pause, StepOver, StepInto, Resume and Stop is called with the
// session's mutex held (or without a debug run); the debug thread holds that mutex while it
// evaluates. FDebugThread is written only on the caller's side while no debug thread runs.
class TKDBLocalScriptManager : public TKDBScriptManager {
 public:
  // Function codes of the failures logged here.
  static constexpr int32_t FunctionExecuteScript = 361;
  static constexpr int32_t FunctionFreeScript = 362;

  // DatabaseManagerToUse is borrowed; the manager registers with it and with its session, which
  // free it when they close if nobody did before.
  explicit TKDBLocalScriptManager(TKDBLocalDatabaseManager* DatabaseManagerToUse);
  // Unregisters, resets and frees the script; a failure is logged (362) and swallowed.
  ~TKDBLocalScriptManager() override;
  TKDBLocalScriptManager(const TKDBLocalScriptManager&) = delete;
  TKDBLocalScriptManager& operator=(const TKDBLocalScriptManager&) = delete;

  TKDBLocalDatabaseManager* ReadDatabaseManager() const { return FDatabaseManager; }
  TKDBDatabaseScript& ReadScript() const { return *FScript; }
  const TKDBEvaluatorContext& ReadContext() const { return *FContext; }

  // Compiles the text under the catalog's read lock, binds the parameters (the SCRIPT header's,
  // in order) and gives every token of the tree its run-time value.
  void Prepare(const KString& ScriptToPrepare);
  // Runs the body; the result is the cursor of its WITH RETURN cursor (registered with its
  // database), or null. Failures are logged (361) and passed on.
  TKDBCursor* Execute() override;
  // Ends a debug run (waiting for its thread with the session's mutex given up), then frees the
  // run-time values of the tree.
  void Reset();

  std::unique_ptr<TKDBParamValues> CreateParamValues() override;
  uint32_t ReadElapsedTime() override { return FElapsedTime; }

  // ---- Debugging ----
  bool SetBreakpoint(int32_t LineNumber) override;
  bool BreakpointSet(int32_t LineNumber) override;
  bool RemoveBreakpoint(int32_t LineNumber) override;
  void Debug() override;
  TKDBCursor* GetDebugCursor() override { return FResultCursor; }
  void Pause() override;
  void StepOver() override;
  void StepInto() override;
  void Resume() override;
  void Stop() override;
  void GetVariableNames(TKDBStringsList& VariableNames) override;
  TKDBVariableData GetVariableData(const KString& VariableName) override;
  [[noreturn]] virtual void RaiseDebuggerError(const KString& Msg);
  bool ReadDebugging() const { return FDebugging.load(); }

 private:
  friend class TKDBScriptDebugThread;
  // The session's evaluator; borrowed, null while the session is closed.
  TKDBLocalExprEvaluator* Evaluator() const;
  TKDBExprToken* Root() const { return FScript->ReadTokens(); }
  void BuildParamValues();
  // False when the run was stopped. DebugThread (borrowed, or null) hears of every statement.
  bool RunScript(TKDBScriptDebugThread* DebugThread = nullptr);
  void CheckDebugging();
  TKDBSessionMutex& SessionMutex() const;
  // 701 when a debug run of any script of the session is active.
  void CheckNoDebugRun();
  void StartDebugThread();
  // Asks the thread to stop and, unless called on it, waits for it and frees it.
  void StopDebugThread();
  // On the debug thread: the evaluator's current context stops at its next statement.
  void SetStopState();
  // On the debug thread, its last step.
  void DebugFinished(bool Stopped);

  TKDBLocalDatabaseManager* FDatabaseManager;  // borrowed: the owner
  std::unique_ptr<TKDBDatabaseScript> FScript;
  uint32_t FElapsedTime = 0;
  TKDBCursor* FResultCursor = nullptr;  // borrowed from the database's registry
  std::unique_ptr<TKDBValue> FResultStatement;
  std::unique_ptr<TKDBEvaluatorContext> FContext;
  std::unique_ptr<TKDBScriptDebugThread> FDebugThread;
  std::atomic<bool> FDebugging{false};
};

}  // namespace kdb
