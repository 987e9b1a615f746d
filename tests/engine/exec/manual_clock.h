// A clock the test moves by hand, installed in the OS layer for the life of the object: what the
// engine measures (execution times, the read-lock release of long scans) then follows the test.
#pragma once

#include <cstdint>

#include "platform/os/ossystem.h"

namespace kdb::testing {

class ManualClock : public os::TOSClock {
 public:
  ManualClock() { os::SetClock(this); }
  ~ManualClock() override { os::SetClock(nullptr); }
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  uint64_t MonotonicMs() override {
    uint64_t now = Now;
    Now += StepPerRead;
    return now;
  }

  uint64_t Now = 1000;
  // Added after every reading: each reading "takes" that long.
  uint64_t StepPerRead = 0;
};

}  // namespace kdb::testing
