// The watchdog: a record is named once it outlives its allowance, never when it ended in time,
// and its thread fires the event for a record that does not end.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

#include "tools/slt/sltwatchdog.h"

namespace kdb::slt {
namespace {

TEST(SltWatchdog, NamesARecordOnlyOnceItOutlivesItsAllowance) {
  int64_t now = 1000;
  TSltWatchdog watchdog(
      500, [](const std::string&, int32_t) {}, [&now] { return now; });
  std::string file;
  int32_t line = 0;
  EXPECT_FALSE(watchdog.Expired(99999, file, line)) << "no record runs";
  watchdog.Start("a.test", 7);
  EXPECT_FALSE(watchdog.Expired(1499, file, line));
  EXPECT_TRUE(watchdog.Expired(1500, file, line));
  EXPECT_EQ(file, "a.test");
  EXPECT_EQ(line, 7);
  EXPECT_FALSE(watchdog.Expired(1600, file, line)) << "a record is named once";
  now = 2000;
  watchdog.Start("a.test", 12);
  watchdog.Stop();
  EXPECT_FALSE(watchdog.Expired(9999, file, line)) << "the record ended in time";
  now = 3000;
  watchdog.Start("b.test", 3);
  EXPECT_FALSE(watchdog.Expired(3499, file, line)) << "each record has its own allowance";
}

TEST(SltWatchdog, ItsThreadFiresForARecordThatDoesNotEnd) {
  std::promise<std::pair<std::string, int32_t>> fired;
  TSltWatchdog watchdog(20, [&fired](const std::string& File, int32_t Line) {
    fired.set_value({File, Line});
  });
  watchdog.Start("slow.test", 42);
  std::future<std::pair<std::string, int32_t>> named = fired.get_future();
  ASSERT_EQ(named.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(named.get(), (std::pair<std::string, int32_t>{"slow.test", 42}));
}

}  // namespace
}  // namespace kdb::slt
