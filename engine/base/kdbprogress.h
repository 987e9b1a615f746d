// Nested progress reporting. One progress object serves a session and every operation nested
// inside another: only the outermost operation reports percentages (at most once per interval),
// nested ones only poll for an abort. Subclasses decide where reports go.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/base/kdbcommon.h"

namespace kdb {

// What a progress report carries.
class TKDBProgressInfo : public TKDBBaseObject {
 public:
  int32_t ReadPercentDone() const { return FPercentDone; }
  void WritePercentDone(int32_t Value) { FPercentDone = Value; }

  virtual void Reset() { FPercentDone = 0; }
  virtual void Complete() { FPercentDone = 100; }

 private:
  int32_t FPercentDone = 0;
};

// States: idle (use count 0), reporting (use count 1: the outermost operation runs) and nested
// (use count > 1). Start and Finish move between them; Finish when idle does nothing.
// Outermost Start and Finish always report (0 % and 100 %); nested ones poll for an abort.
// CheckInterval reports or polls only once Interval ms passed since the last time, on a
// separate clock for reports and for abort polls. Ticks are the environment's wrapping 32-bit
// milliseconds, so elapsed times survive the wrap. Interval starts are full tick readings; the
// per-row check reads the coarse counter, which never runs ahead of them, so an interval is
// never cut short and a due report comes at most a coarse tick late.
class TKDBProgress : public TKDBBaseObject {
 public:
  TKDBProgress() = default;

  uint32_t ReadInterval() const { return FInterval; }
  void WriteInterval(uint32_t Value) { FInterval = Value; }
  int32_t ReadUseCount() const { return FUseCount; }
  // Borrowed, owned by the progress object; made by CreateProgressInfo on first use.
  TKDBProgressInfo* ReadProgressInfo();
  // Milliseconds between the outermost Start and its Finish; 0 while an operation runs and
  // before the first one finished.
  uint32_t ReadTotalTime() const;

  // A new payload object; the progress object owns it.
  virtual std::unique_ptr<TKDBProgressInfo> CreateProgressInfo();
  // Reports ProgressInfo; False asks the operation to stop.
  virtual bool DoProgress() = 0;
  // Polls for an abort; False asks the operation to stop.
  virtual bool DoAbortCheck() = 0;
  virtual void DoStatus(const KString& StatusMsg, bool UserStatus) = 0;
  virtual void DoLog(const KString& LogMsg) = 0;
  virtual void Start();
  // True (go on) at once while the interval has not passed; otherwise the report's answer.
  virtual bool CheckInterval();
  // Reports (or polls, when nested) regardless of the interval.
  virtual bool UpdateProgress();
  virtual void Finish();
  // Status of the outermost operation only: passed on when idle, or when UserStatus is set at
  // depth 1; dropped otherwise.
  virtual void Status(const KString& StatusMsg, bool UserStatus);
  virtual void Log(const KString& LogMsg);

 private:
  // Polls or reports when Interval ms passed since StartTicks, restarting that clock.
  bool CheckClock(uint32_t& StartTicks, uint32_t& EndTicks, bool Report);

  uint32_t FInterval = 1000;
  int32_t FUseCount = 0;
  uint32_t FStartTicks = 0;
  uint32_t FStartIntervalTicks = 0;
  uint32_t FEndIntervalTicks = 0;
  uint32_t FAbortStartIntervalTicks = 0;
  uint32_t FAbortEndIntervalTicks = 0;
  uint32_t FEndTicks = 0;
  bool FFinished = false;  // an outermost operation has finished since the last Start
  std::unique_ptr<TKDBProgressInfo> FProgressInfo;
};

}  // namespace kdb
