// TKDBScript: a SQL script (SCRIPT (params) BEGIN ... END) run against the database its
// DatabaseName names. The script is prepared into a script manager of the database; its
// parameters come from the prepared script, and a script that ends with a result cursor opens
// the dataset on it. ConvertSQL turns a plain list of statements separated by ";" into a
// script that runs each through EXECUTE IMMEDIATE.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "engine/base/kdbscriptmgr.h"
#include "engine/components/kdbcomp_dbdataset.h"

namespace kdb {

enum TKDBDebugVariableType : int32_t { vtNone, vtSimple, vtArray, vtRow, vtCursor, vtStatement };

struct TKDBDebugVariable {
  KString Name;
  TKDBDebugVariableType VariableType = vtNone;
  int32_t Line = 0;
  int32_t Column = 0;
  KString DataType;
  int32_t Count = 0;
  KString Value;
};

using TKDBDebugNotificationHandler =
    std::function<void(TComponent* Sender, int32_t SourceLine, std::unique_ptr<EKDBError> ExceptionRaised)>;

// States: unprepared and closed (text and parameters editable) -> prepared (the script manager
// exists: held by dbfPrepared after Prepare, or only for the length of a run) -> open on a
// result cursor after ExecScript or Open of a script that returns one.
// Debug run: StartDebugScript (Debugging) -> paused and resumed through notifications, Pause,
// StepOver, Resume -> the engine's completion (Debugging False, Stopped as reported) ->
// EndDebugScript opens on the result cursor.
// Invariants: ScriptHandle is set exactly when Prepared; while Prepared a database flag holds
// the database the manager belongs to.
// Threads: the debug callbacks (DoDebugNotification, DoDebugCompletion and the events they
// raise) run on the engine's debug thread; Debugging, Paused and Stopped are atomic for that.
// Every other engine call made here holds the session's mutex, so it runs between two
// statements of a debugged script; Pause, StepOver, Resume and Stop reach the debugger
// without it.
class TKDBScript : public TKDBDBDataSet {
 public:
  explicit TKDBScript(TComponent* AOwner = nullptr);
  // Closes and unprepares; failures are swallowed.
  ~TKDBScript() override;

  KString ReadEngineVersion() const { return KString(KDBEngineVersionText); }
  // Borrowed from the database's registry; null while unprepared.
  TKDBScriptManager* ReadScriptHandle() const { return FScriptHandle; }
  // The script text. A change beyond leading and trailing blanks and line breaks closes and
  // unprepares the script and clears Params.
  TStringList& ReadSQL() { return *FSQL; }
  void WriteSQL(const TStrings& Value) { FSQL->Assign(Value); }
  bool ReadPrepared() const { return FPrepared; }
  void WritePrepared(bool Value);
  TParams& ReadParams() { return *FParams; }
  // Same-named parameters take Value's values.
  void WriteParams(const TParams& Value) { FParams->AssignValues(Value); }
  int32_t ReadParamCount() const { return FParams->ReadCount(); }
  // Seconds the last run took.
  double ReadExecutionTime() const { return FExecutionTime; }
  bool ReadPauseOnExceptions() const { return FPauseOnExceptions.load(); }
  // Read on the debug thread as it reports a failure.
  void WritePauseOnExceptions(bool Value) { FPauseOnExceptions.store(Value); }
  bool ReadDebugging() const { return FDebugging.load(); }
  bool ReadPaused() const { return FPaused.load(); }
  bool ReadStopped() const { return FStopped.load(); }

  // Runs the script; the dataset opens on its result cursor when it gives one, else it stays
  // closed and (unless Prepare holds it) the script is unprepared again.
  void ExecScript();
  void Prepare();
  void UnPrepare();
  TParam* ParamByName(const KString& Value) { return FParams->ParamByName(Value); }
  void CopyParams(TParams& Value);
  // Rebuilds SQL as "SCRIPT ()", "BEGIN", one EXECUTE IMMEDIATE line per non-empty statement
  // (indented by TabSize blanks) and "END".
  void ConvertSQL(int32_t TabSize);

  // ---- Debugging ----
  // Prepares (holding the database like Prepare) when not prepared, then starts the run on the
  // engine's debug thread and returns.
  void StartDebugScript();
  bool EndDebugScript();
  bool SetBreakpoint(int32_t LineNumber);
  bool BreakpointSet(int32_t LineNumber);
  bool RemoveBreakpoint(int32_t LineNumber);
  void Pause();
  void StepOver();
  void Resume();
  void Stop();
  void GetDebugVariableNames(TStrings& List);
  TKDBDebugVariable GetDebugVariable(const KString& Name);

  void Disconnect() override;
  // Releasing the last flag unprepares the script first.
  bool SetDatabaseFlag(TKDBDatabaseFlag Flag, bool Value) override;

  // ---- Provider hooks (the table name is the platform's: none) ----------------------------------
  TParams* PSGetParams() override { return FParams.get(); }
  // Params with items replace the parameters; the script closes either way.
  void PSSetParams(const TParams& Params) override;
  void PSExecute() override { ExecScript(); }
  // A non-empty text becomes the script.
  void PSSetCommandText(KStringView CommandText) override;

  // ---- Events ----
  TKDBComponentProgressEvent OnProgress;
  TKDBComponentMessageEvent OnStatusMessage, OnLogMessage;
  TNotifyEvent BeforePrepare, AfterPrepare, BeforeUnPrepare, AfterUnPrepare;
  TNotifyEvent OnDebugStart, OnDebugCompletion;
  TKDBDebugNotificationHandler OnDebugNotification;
  virtual void DoProgress(int32_t PercentDone, bool& Continue);
  virtual void DoStatusMessage(const KString& StatusMessage);
  virtual void DoLogMessage(const KString& LogMessage);
  virtual void DoBeforePrepare();
  virtual void DoAfterPrepare();
  virtual void DoBeforeUnPrepare();
  virtual void DoAfterUnPrepare();
  virtual void DoDebugStart();
  virtual void DoDebugNotification(int32_t SourceLine, const Exception* ExceptionRaised,
                                   bool PauseOnException);
  virtual void DoDebugCompletion(bool Stopped);

 protected:
  void RunWithMessages(const std::function<void()>& Work) override;
  TKDBCursor* CreateHandle() override;
  void DestroyHandle(TKDBCursor* Handle) override;

 private:
  void SQLChanged();
  void SetPrepared(bool Value);
  // Frees the script manager whatever the dataset's state (its database is being given back).
  void FreeScript();
  void CheckScriptText() const;
  void CheckScriptPrepared() const;
  void CheckScriptDebugging() const;
  // Prepares when needed and runs the script; the result cursor or null.
  TKDBCursor* RunScript();
  // Holds the database while Run runs, then opens the dataset on the cursor it answers; without
  // one (or on failure) the hold ends and the dataset stays closed.
  void OpenOnResult(const std::function<TKDBCursor*()>& Run);
  void WireEvents(TKDBSessionManager& Session);
  // WireEvents, and the session's debug callbacks to this script's.
  void WireDebugEvents(TKDBSessionManager& Session);
  void UnwireEvents(TKDBSessionManager& Session);
  // The held database's session, whose mutex the caller takes; null while none is held.
  TKDBSessionManager* HeldSession();

  TKDBScriptManager* FScriptHandle = nullptr;  // borrowed from the database's registry
  std::unique_ptr<TStringList> FSQL;
  KString FOldSQL;
  bool FPrepared = false;
  std::atomic<bool> FDebugging{false};
  std::atomic<bool> FPauseOnExceptions{false};
  std::atomic<bool> FPaused{false};
  std::atomic<bool> FStopped{false};
  // The session's debug callbacks reach this script through it, so a callback left wired in
  // the session after this script is gone does nothing.
  std::shared_ptr<TKDBScript*> FDebugLink = std::make_shared<TKDBScript*>(this);
  std::unique_ptr<TParams> FParams;
  double FExecutionTime = 0;
  // The cursor the last ExecScript gave, waiting for the open it starts.
  TKDBCursor* FPendingCursor = nullptr;  // borrowed from the database's registry
};

}  // namespace kdb
