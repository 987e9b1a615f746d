// The clock stride of per-row loops: however long a row takes, a check that the interval has
// passed comes soon after it passed, and a loop whose rows are quick reads the clock rarely.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "engine/exec/kdbexec_progress.h"
#include "tests/engine/exec/manual_clock.h"

namespace kdb::testing {
namespace {

TEST(ClockStride, AnIntervalCheckComesSoonAfterTheIntervalPassedWhateverARowCosts) {
  constexpr uint32_t Interval = 250;
  struct Case {
    uint64_t RowMs;         // what one row costs on the clock
    uint64_t RowsPerTick;   // rows per millisecond for rows under one (RowMs 0)
    int64_t MostLooksPer1000Rows;
  } cases[] = {
      // Quick rows: the stride grows to its largest, a look every 64 rows.
      {0, 50, 1000 / TKDBClockStride::MaximumStride + 8},
      {0, 4, 1000 / TKDBClockStride::MaximumStride + 8},
      // A row of a few milliseconds: strides stay short enough to see the interval in time.
      {1, 0, 1000},
      {7, 0, 1000},
      // Rows longer than an eighth of the interval: a look at every row.
      {40, 0, 1000},
      {300, 0, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("a row of " + std::to_string(c.RowMs) + " ms, " + std::to_string(c.RowsPerTick) +
                 " rows per ms");
    ManualClock clock;
    TKDBClockStride stride(Interval);
    uint64_t checkedFrom = clock.Now;  // when the loop last gave back what it held
    uint64_t latest = 0;               // the most a check came past the interval
    int64_t looks = 0;
    for (int64_t row = 1; row <= 1000; ++row) {
      if (c.RowMs > 0)
        clock.Now += c.RowMs;
      else if (row % static_cast<int64_t>(c.RowsPerTick) == 0)
        clock.Now += 1;
      if (!stride.Due()) continue;
      ++looks;
      if (clock.Now - checkedFrom < Interval) continue;
      latest = std::max(latest, clock.Now - checkedFrom - Interval);
      checkedFrom = clock.Now;
    }
    EXPECT_LE(latest, Interval / 4 + c.RowMs) << "the give-back came late";
    EXPECT_LE(looks, c.MostLooksPer1000Rows) << "the clock was read more often than needed";
    if (c.RowMs * 8 >= Interval) {
      EXPECT_EQ(looks, 1000) << "a slow row went by without a look";
    }
  }
}

}  // namespace
}  // namespace kdb::testing
