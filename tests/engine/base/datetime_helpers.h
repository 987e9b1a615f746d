// Builders of day numbers and timestamps for the date and interval tests.
#pragma once

#include <gtest/gtest.h>

#include "engine/base/kdbdatetime.h"

namespace kdb::testing_dates {

inline int32_t Date(int32_t year, int32_t month, int32_t day) {
  int32_t date = 0;
  EXPECT_TRUE(EncodeDate({year, month, day}, date, false)) << year << "-" << month << "-" << day;
  return date;
}

inline int64_t Stamp(int32_t year, int32_t month, int32_t day, int32_t hour = 0, int32_t minute = 0,
                     int32_t second = 0, int32_t msecond = 0) {
  int64_t stamp = 0;
  EXPECT_TRUE(EncodeTimeStamp({year, month, day, hour, minute, second, msecond}, stamp, false));
  return stamp;
}

}  // namespace kdb::testing_dates
