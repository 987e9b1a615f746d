// Interval codecs and the arithmetic of dates, times and timestamps with intervals.
#include <gtest/gtest.h>

#include <limits>

#include "engine/base/kdbdatetime.h"
#include "tests/engine/base/datetime_helpers.h"

using namespace kdb;
using namespace kdb::testing_dates;

namespace {

constexpr int32_t kHourToMinute = IntervalHour | IntervalMinute;
constexpr int32_t kDayToHour = IntervalDay | IntervalHour;
// 248 is 8 + 16 + 32 + 64 + 128, the bits of all five day-time fields.
constexpr int32_t kDayToMSecond = 248;

// Gives milliseconds since midnight and checks no range, so the caller must pass a valid hour and
// minute.
int32_t Time(int32_t hour, int32_t minute) {
  return hour * MSecsPerHour + minute * MSecsPerMinute;
}

}  // namespace

// A sub type is a run of adjacent field bits. Five fields give 5 + 4 + 3 + 2 + 1 = 15 runs, and
// counting over all values below 512 shows that nothing else is accepted.
TEST(IntervalSubTypes, FifteenContiguousDayTimeRanges) {
  int32_t count = 0;
  for (int32_t subType = 0; subType < 512; ++subType) count += IsDayTimeSubType(subType) ? 1 : 0;
  EXPECT_EQ(count, 15);
  for (int32_t subType : {8, 16, 24, 32, 48, 56, 64, 96, 112, 120, 128, 192, 224, 240, 248})
    EXPECT_TRUE(IsDayTimeSubType(subType)) << subType;
  // 40 is 8 + 32 and leaves out 16, so it has a gap; 136 and 200 have gaps as well. 0 holds no
  // field, and 256 lies above the day-time bits.
  for (int32_t subType : {0, 40, 136, 200, 256}) EXPECT_FALSE(IsDayTimeSubType(subType)) << subType;
  EXPECT_TRUE(IsYearMonthSubType(IntervalYearToMonth));
  EXPECT_FALSE(IsYearMonthSubType(8));
}

TEST(IntervalCodecs, FieldsCarryTheSignAndDropWhatTheSubTypeLacks) {
  TKDBDayTimeParts parts;
  // Minus 90 minutes splits into -1 hour and -30 minutes: both fields carry the sign, so adding
  // them up again gives the original value.
  DecodeDayTimeInterval(-90 * int64_t{MSecsPerMinute}, kHourToMinute, parts);
  EXPECT_EQ(parts.Hours, -1);
  EXPECT_EQ(parts.Minutes, -30);
  DecodeDayTimeInterval(90061001, kDayToMSecond, parts);
  // 90061001 ms is one day, one hour, one minute, one second and one millisecond. Packing the
  // fields into separate digit groups lets a single comparison check all five.
  EXPECT_EQ(parts.Days * 1000000000 + parts.Hours * 1000000 + parts.Minutes * 10000 + parts.Seconds * 1000 +
                parts.MSeconds,
            1001011001);
  // parts still holds ones from the decode above. Encoding back to exactly one hour therefore
  // shows that the fields outside the sub type were set to zero and not left over.
  DecodeDayTimeInterval(90 * int64_t{MSecsPerMinute}, IntervalHour, parts);
  EXPECT_EQ(parts.Hours, 1);
  EXPECT_EQ(EncodeDayTimeInterval(parts), MSecsPerHour);
  DecodeDayTimeInterval(std::numeric_limits<int64_t>::max(), IntervalDay, parts);
  EXPECT_EQ(parts.Days, std::numeric_limits<int64_t>::max() / MSecsPerDay)
      << "days beyond 32 bits decode whole";
  // The day count fits int64_t, but multiplying it by 86400000 does not.
  EXPECT_THROW(EncodeDayTimeInterval({std::numeric_limits<int64_t>::max() / 1000, 0, 0, 0, 0}), EOverflow);

  // With a MONTH sub type there is no year field to take the twelves, so 14 stays 14 months, while
  // YEAR keeps 1 year and loses the 2 months. For -5 the year is 0 and cannot show a sign, so the
  // months must.
  struct Case {
    int32_t interval, subType, years, months;
  } cases[] = {{14, IntervalYearToMonth, 1, 2},
               {14, IntervalYear, 1, 0},
               {14, IntervalMonth, 0, 14},
               {-14, IntervalYearToMonth, -1, -2},
               {-5, IntervalYearToMonth, 0, -5}};
  for (const Case& c : cases) {
    TKDBYearMonthParts yearMonth;
    DecodeYearMonthInterval(c.interval, c.subType, yearMonth);
    EXPECT_EQ(yearMonth.Years, c.years) << c.interval << " as " << c.subType;
    EXPECT_EQ(yearMonth.Months, c.months) << c.interval << " as " << c.subType;
  }
  EXPECT_EQ(EncodeYearMonthInterval({-1, -2}), -14);
  // 200000000 years are 2400000000 months, above the int32_t limit of 2147483647.
  EXPECT_THROW(EncodeYearMonthInterval({200000000, 0}), EOverflow);
}

// The month is moved first and the day is then cut to the length of the new month: 2024-08-31 plus
// 18 months reaches February 2026 and becomes the 28th. A negative interval steps backwards,
// across a year boundary if need be.
TEST(IntervalArithmetic, MonthStepsClampAtMonthEnds) {
  struct Case {
    int32_t from[3];
    int32_t interval, subType;
    bool subtract;
    int32_t to[3];
  } cases[] = {
      {{2024, 1, 31}, 1, IntervalMonth, false, {2024, 2, 29}},
      {{2023, 3, 31}, 1, IntervalMonth, true, {2023, 2, 28}},
      {{2024, 2, 29}, 12, IntervalYear, true, {2023, 2, 28}},
      {{2024, 8, 31}, 18, IntervalYearToMonth, false, {2026, 2, 28}},
      {{2024, 1, 15}, -13, IntervalMonth, false, {2022, 12, 15}},
      {{2024, 5, 31}, 11, IntervalYear, false, {2024, 5, 31}},  // a YEAR interval holds no months
  };
  for (const Case& c : cases) {
    int32_t from = Date(c.from[0], c.from[1], c.from[2]), to = Date(c.to[0], c.to[1], c.to[2]);
    SCOPED_TRACE(testing::Message() << c.from[0] << "-" << c.from[1] << "-" << c.from[2]
                                    << (c.subtract ? " - " : " + ") << c.interval);
    if (c.subtract) {
      EXPECT_EQ(SubtractYearMonthFromDate(from, c.interval, c.subType), to);
      // The 1234 ms after midnight must come through unchanged, as a month step touches only the
      // day part of a timestamp.
      EXPECT_EQ(SubtractYearMonthFromTimeStamp(from * MSecsPerDay + 1234, c.interval, c.subType),
                to * MSecsPerDay + 1234);
    } else {
      EXPECT_EQ(AddYearMonthToDate(from, c.interval, c.subType), to);
      EXPECT_EQ(AddYearMonthToTimeStamp(from * MSecsPerDay + 1234, c.interval, c.subType),
                to * MSecsPerDay + 1234);
    }
  }
  // Date arithmetic reports a result outside the calendar by returning 0 instead of throwing, and
  // a date of 0 passes through as 0. Callers have to test for it.
  EXPECT_EQ(AddYearMonthToDate(Date(99999, 6, 1), 24, IntervalYear), 0) << "past year 100000";
  EXPECT_EQ(SubtractYearMonthFromDate(Date(1, 6, 1), 12, IntervalYear), 0) << "before year 1";
  EXPECT_EQ(AddYearMonthToDate(0, 1, IntervalMonth), 0);
  // The month number of 2000-01-01 plus this interval exceeds 32 bits; a wrapped sum could look
  // like a valid date.
  EXPECT_EQ(AddYearMonthToDate(Date(2000, 1, 1), std::numeric_limits<int32_t>::max(), IntervalMonth), 0);
}

TEST(IntervalArithmetic, DayTimeStepsCarryThroughTheCalendar) {
  EXPECT_EQ(AddDayTimeToTimeStamp(Stamp(2023, 12, 31, 23, 59, 59, 999), 1, IntervalMSecond),
            Stamp(2024, 1, 1));
  EXPECT_EQ(SubtractDayTimeFromTimeStamp(Stamp(2024, 3, 1), MSecsPerDay, IntervalDay), Stamp(2024, 2, 29));
  // 2024 is a leap year, so 366 days lead to 2025-01-01. Of the 90 minutes, DAY TO HOUR keeps one
  // hour.
  EXPECT_EQ(AddDayTimeToTimeStamp(Stamp(2024, 1, 1), 366 * MSecsPerDay + 90 * MSecsPerMinute, kDayToHour),
            Stamp(2025, 1, 1, 1))
      << "minutes below the HOUR field are dropped";
  int64_t seventyYears = int64_t{25567} * MSecsPerDay;  // beyond 32 bits of seconds
  EXPECT_EQ(AddDayTimeToTimeStamp(Stamp(1970, 1, 1), seventyYears, IntervalSecond), Stamp(2040, 1, 1));
  // Sums beyond the calendar, or even beyond int64_t, also give 0, as with dates.
  EXPECT_EQ(AddDayTimeToTimeStamp(Stamp(2024, 1, 1), std::numeric_limits<int64_t>::max(), IntervalMSecond),
            0);
  EXPECT_EQ(SubtractDayTimeFromTimeStamp(Stamp(1, 1, 1), 1, IntervalMSecond), 0);
  // The lowest int64_t has no positive counterpart, so subtraction cannot simply negate the
  // interval and add it.
  EXPECT_EQ(
      SubtractDayTimeFromTimeStamp(Stamp(2024, 1, 1), std::numeric_limits<int64_t>::min(), IntervalMSecond),
      0);
  EXPECT_EQ(AddDayTimeToTimeStamp(12345, MSecsPerDay, IntervalDay), 0) << "a pure time is no timestamp";
}

TEST(IntervalArithmetic, TimesWrapAroundMidnight) {
  EXPECT_EQ(AddDayTimeToTime(Time(23, 30), MSecsPerHour, IntervalHour), Time(0, 30));
  EXPECT_EQ(SubtractDayTimeFromTime(Time(0, 10), MSecsPerHour, IntervalHour), Time(23, 10));
  EXPECT_EQ(AddDayTimeToTime(Time(1, 0), 3 * MSecsPerDay + 2 * MSecsPerHour, kDayToHour), Time(3, 0))
      << "days do not move a time";
  // 01:00 minus 90 minutes passes midnight backwards. The remainder in C++ keeps the sign, so a
  // negative result has to be lifted by a day to reach 23:30.
  EXPECT_EQ(AddDayTimeToTime(Time(1, 0), -90 * int64_t{MSecsPerMinute}, kHourToMinute), Time(23, 30));
  // For the extreme intervals only the range of the result is checked: it must be a valid time of
  // day, from 0 up to but not including 24 hours.
  for (int64_t extreme : {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()}) {
    int32_t added = AddDayTimeToTime(Time(1, 0), extreme, IntervalMSecond);
    int32_t subtracted = SubtractDayTimeFromTime(Time(1, 0), extreme, IntervalMSecond);
    EXPECT_TRUE(added >= 0 && added < MSecsPerDay && subtracted >= 0 && subtracted < MSecsPerDay) << extreme;
  }
  EXPECT_EQ(AddDayTimeToTime(90000000, 1, IntervalMSecond), 0) << "an invalid time gives 0";
}

TEST(IntervalArithmetic, DifferencesKeepWhatTheSubTypeHolds) {
  EXPECT_EQ(SubtractTimeFromTimeAsDayTime(Time(2, 30), Time(1, 0), IntervalHour), MSecsPerHour);
  // Unlike a time of day, a difference may be negative and does not wrap.
  EXPECT_EQ(SubtractTimeFromTimeAsDayTime(Time(1, 0), Time(2, 30), kHourToMinute), -90 * MSecsPerMinute);
  EXPECT_EQ(SubtractDateFromDateAsDayTime(Date(2024, 3, 1), Date(2024, 2, 1), IntervalDay), 29 * MSecsPerDay);
  // The dates are 14 calendar months apart, and YEAR keeps only the whole year, 12.
  EXPECT_EQ(SubtractDateFromDateAsYearMonth(Date(2025, 3, 31), Date(2024, 1, 1), IntervalYear), 12);
  // Only year and month count, not the day: March 2025 minus January 2024 is 14, although the 14th
  // month is not complete on March 1.
  EXPECT_EQ(SubtractDateFromDateAsYearMonth(Date(2025, 3, 1), Date(2024, 1, 31), IntervalYearToMonth), 14);
  EXPECT_EQ(SubtractTimeStampFromTimeStampAsDayTime(Stamp(2024, 1, 2, 1), Stamp(2024, 1, 1), kDayToHour),
            25 * MSecsPerHour);
  // Zero minus the lowest int64_t does not fit. Differences throw here, while adding an interval
  // to a timestamp answers 0.
  EXPECT_THROW(SubtractTimeStampFromTimeStampAsDayTime(0, std::numeric_limits<int64_t>::min(), IntervalDay),
               EOverflow);
}

TEST(IntervalArithmetic, ScalingTheWholeInterval) {
  EXPECT_EQ(MultiplyYearMonthInterval(18, IntervalYearToMonth, 2), 36) << "1-6 x 2 = 3-0";
  // 18 / 4 is 4.5 months, and the fraction is dropped.
  EXPECT_EQ(DivideYearMonthInterval(18, IntervalYearToMonth, 4), 4);
  // The division gives 18 months first; the YEAR sub type then cuts that to 12.
  EXPECT_EQ(DivideYearMonthInterval(36, IntervalYear, 2), 12) << "3 YEAR / 2 = 1 YEAR";
  EXPECT_EQ(MultiplyYearMonthInterval(-7, IntervalMonth, 3), -21);
  EXPECT_EQ(DivideDayTimeInterval(3 * MSecsPerHour, IntervalHour, 2), MSecsPerHour) << "3 HOUR / 2 = 1 HOUR";
  EXPECT_EQ(DivideDayTimeInterval(-3 * MSecsPerHour, IntervalHour, 2), -MSecsPerHour);
  // The interval is divided as one amount, 36 hours, so half a day turns into hours. Dividing
  // field by field would lose it.
  EXPECT_EQ(DivideDayTimeInterval(MSecsPerDay + 12 * MSecsPerHour, kDayToHour, 2), 18 * MSecsPerHour);
  EXPECT_EQ(MultiplyDayTimeInterval(MSecsPerDay + MSecsPerHour, kDayToHour, 3),
            3 * MSecsPerDay + 3 * MSecsPerHour);

  EXPECT_THROW(DivideYearMonthInterval(12, IntervalYear, 0), EZeroDivide);
  EXPECT_THROW(DivideDayTimeInterval(1, IntervalMSecond, 0), EZeroDivide);
  // Dividing the lowest value by -1 is the one quotient that does not fit its type; it needs its
  // own check, as the plain division is undefined in C++.
  EXPECT_THROW(DivideDayTimeInterval(std::numeric_limits<int64_t>::min(), IntervalMSecond, -1), EOverflow);
  EXPECT_THROW(DivideYearMonthInterval(std::numeric_limits<int32_t>::min(), IntervalMonth, -1), EOverflow);
  // 2^30 times 4 is 2^32, which wraps to 0 in 32 bits, so looking at the sign of the product would
  // not reveal the overflow. The 64-bit case below does the same with 2^64.
  EXPECT_THROW(MultiplyYearMonthInterval(1 << 30, IntervalMonth, 4), EOverflow);
  EXPECT_THROW(MultiplyDayTimeInterval(int64_t{1} << 62, IntervalMSecond, 4), EOverflow);
}
