// Nested progress: depth counting, the two interval clocks and the total time.
#include "engine/base/kdbprogress.h"

#include "engine/base/kdbenv.h"

namespace kdb {

namespace {

uint32_t Now() {
  return Environment->ReadTickCount();
}

}  // namespace

TKDBProgressInfo* TKDBProgress::ReadProgressInfo() {
  if (!FProgressInfo) FProgressInfo = CreateProgressInfo();
  return FProgressInfo.get();
}

uint32_t TKDBProgress::ReadTotalTime() const {
  if (FUseCount > 0 || !FFinished) return 0;
  return Environment->CalcElapsedTime(FStartTicks, FEndTicks);
}

std::unique_ptr<TKDBProgressInfo> TKDBProgress::CreateProgressInfo() {
  return std::make_unique<TKDBProgressInfo>();
}

void TKDBProgress::Start() {
  ++FUseCount;
  if (FUseCount == 1) {
    FStartTicks = Now();
    FEndTicks = 0;
    FFinished = false;
    FStartIntervalTicks = FStartTicks;
    FAbortStartIntervalTicks = FStartTicks;
    ReadProgressInfo()->Reset();
    DoProgress();  // the opening report cannot stop anything yet
  } else {
    DoAbortCheck();
  }
}

bool TKDBProgress::CheckClock(uint32_t& StartTicks, uint32_t& EndTicks, bool Report) {
  // Asked once per row: the coarse counter is cheap, and as it never runs ahead of the full one
  // the start took from, a report still waits a whole interval; it may come a tick later.
  EndTicks = Environment->ReadCoarseTickCount();
  if (Environment->CalcCoarseElapsedTime(StartTicks, EndTicks) < FInterval) return true;
  bool result = Report ? DoProgress() : DoAbortCheck();
  StartTicks = Now();
  return result;
}

bool TKDBProgress::CheckInterval() {
  if (FUseCount == 1) return CheckClock(FStartIntervalTicks, FEndIntervalTicks, true);
  return CheckClock(FAbortStartIntervalTicks, FAbortEndIntervalTicks, false);
}

bool TKDBProgress::UpdateProgress() {
  return FUseCount == 1 ? DoProgress() : DoAbortCheck();
}

void TKDBProgress::Finish() {
  if (FUseCount == 0) return;
  --FUseCount;
  if (FUseCount == 0) {
    FEndTicks = Now();
    FFinished = true;
    ReadProgressInfo()->Complete();
    DoProgress();
  } else {
    DoAbortCheck();
  }
}

void TKDBProgress::Status(const KString& StatusMsg, bool UserStatus) {
  if (FUseCount == 0 || (UserStatus && FUseCount == 1)) DoStatus(StatusMsg, UserStatus);
}

void TKDBProgress::Log(const KString& LogMsg) {
  DoLog(LogMsg);
}

}  // namespace kdb
