// Progress objects the executors use only for their clock: they report nothing, and what they
// answer to the interval and abort checks is the subclass's. And the stride that spares a per-row
// loop most of its clock reads (the read-lock give-back; the progress checks of a query's build,
// a filter's scan, a set-wide change and INSERT ... SELECT).
#pragma once

#include <algorithm>
#include <cstdint>

#include "engine/base/kdbenv.h"
#include "engine/base/kdbprogress.h"

namespace kdb {

// Status and log lines go nowhere; the session's own progress shows the user what happens.
class TKDBQuietProgress : public TKDBProgress {
 public:
  void DoStatus(const KString& StatusMsg, bool UserStatus) override {
    (void)StatusMsg;
    (void)UserStatus;
  }
  void DoLog(const KString& LogMsg) override { (void)LogMsg; }
};

// Spaces out the clock reads of a loop that asks, once per row, whether Interval ms have passed
// (the periodic give-back of a read lock, the session's progress interval): the clock is looked at once per stride of rows. The
// stride starts at one row, doubles (up to MaximumStride) while a stride's rows took under an
// eighth of the interval, and falls back to one row once they took longer. With rows of steady
// cost a due check thus comes at most about a quarter of the interval late; slow rows, or a clock
// that moves far between two reads, keep the check at every row.
class TKDBClockStride {
 public:
  static constexpr int32_t MaximumStride = 64;

  explicit TKDBClockStride(uint32_t Interval) : FInterval(Interval) {}

  // Whether this row is the one to look at the clock (reads it then, to size the next stride).
  // With an interval of 0 every row is due and the clock, which could not change that, is not read.
  bool Due() noexcept {
    if (--FLeft > 0) return false;
    if (FInterval == 0) {
      FLeft = 1;
      return true;
    }
    const uint32_t now = Environment->ReadTickCount();
    const bool quick =
        FLooked && static_cast<uint64_t>(Environment->CalcElapsedTime(FLastLook, now)) * 8 < FInterval;
    FStride = quick ? std::min(FStride * 2, MaximumStride) : 1;
    FLeft = FStride;
    FLastLook = now;
    FLooked = true;
    return true;
  }
  // From the first row again (a new scan).
  void Restart() noexcept {
    FStride = 1;
    FLeft = 1;
    FLooked = false;
  }

 private:
  uint32_t FInterval;
  int32_t FStride = 1;
  int32_t FLeft = 1;  // rows until the next look, this one included
  uint32_t FLastLook = 0;
  bool FLooked = false;
};

}  // namespace kdb
