// The script debugger's thread: it runs one prepared script on the session's evaluator while
// the caller keeps control, stops before statements that carry a breakpoint (or at any
// statement once paused) and waits there until the caller steps, resumes or stops. It holds the
// session's mutex while it evaluates and gives it up only while it waits.
#pragma once

#include <atomic>

#include "engine/base/kdbcommon_thread.h"

namespace kdb {

class Exception;
class TKDBExprToken;
class TKDBLocalScriptManager;

// States: running (holds the session mutex) -> paused at a statement (mutex given up, waiting
// on FEvent) -> running ... -> finished (completion reported). Pause, StepOver, Resume and
// RequestStop may come from any thread and only set flags and signal; a stop request becomes
// the evaluator's stop state on the debug thread at the next statement boundary.
class TKDBScriptDebugThread final : public TKDBThread {
 public:
  // ScriptManager is borrowed: it owns the thread and frees it only after the thread ended.
  explicit TKDBScriptDebugThread(TKDBLocalScriptManager* ScriptManager);
  ~TKDBScriptDebugThread() override;

  bool ReadPaused() const { return FPaused.load(); }
  bool ReadStopRequested() const { return FStopRequested.load(); }
  // The run pauses at its next statement.
  void Pause() { FPaused.store(true); }
  // A paused run goes on to the next statement and pauses there again.
  void StepOver() { FEvent.Signal(); }
  void Resume();
  // The run ends at its next statement boundary (at once when paused).
  void RequestStop();

  // On the debug thread, before each statement (Failure null) and again when one fails.
  void HandleNotification(TKDBExprToken* Token, const Exception* Failure);

 protected:
  void Execute() override;

 private:
  // Turns a pending stop request into the evaluator's stop state; answers whether it did.
  bool ApplyStopRequest();

  TKDBLocalScriptManager* FScriptManager;  // borrowed: the owner
  TKDBEvent FEvent;
  std::atomic<bool> FPaused{false};
  std::atomic<bool> FStopRequested{false};
  bool FStopped = false;  // debug thread only
};

}  // namespace kdb
