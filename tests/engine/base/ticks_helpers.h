// A hand-moved tick counter for tests of intervals and elapsed times: installed as the
// process clock while it lives.
#pragma once

#include <cstdint>

#include "platform/os/ossystem.h"

namespace testing_support {

class TManualTicks : public kdb::os::TOSClock {
 public:
  explicit TManualTicks(uint64_t Start = 1000000) : FNow(Start) { kdb::os::SetClock(this); }
  ~TManualTicks() override { kdb::os::SetClock(nullptr); }
  TManualTicks(const TManualTicks&) = delete;
  TManualTicks& operator=(const TManualTicks&) = delete;

  uint64_t MonotonicMs() override { return FNow; }
  void Advance(uint64_t Milliseconds) { FNow += Milliseconds; }

 private:
  uint64_t FNow;
};

}  // namespace testing_support
