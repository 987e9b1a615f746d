// Day numbers, times, timestamps, TDateTime bridges, the clock and the calendar functions.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "engine/base/kdbdatetime.h"
#include "platform/os/ossystem.h"
#include "tests/engine/base/datetime_helpers.h"

using namespace kdb;
using namespace kdb::testing_dates;

namespace {

// Holds time still at the values a test sets. The offset is the same for every moment asked about,
// so there are no daylight saving changes.
class TFixedClock : public os::TOSClock {
 public:
  int64_t Unix = 0;
  int32_t Offset = 0;
  int64_t UnixTimeMs() override { return Unix; }
  int32_t UtcOffsetSeconds(int64_t) override { return Offset; }
};

}  // namespace

TEST(DayNumbers, AgreeWithGregorianCalendar) {
  using namespace std::chrono;
  // Every day of the years 1 to 9999 against the standard library's proleptic calendar.
  const int32_t first = Date(1, 1, 1), last = Date(9999, 12, 31);
  for (int32_t date = first; date <= last; ++date) {
    // sys_days counts from 1970-01-01, so subtracting UnixDateDelta turns a day number into the
    // library's count.
    year_month_day expected{sys_days{days{date - UnixDateDelta}}};
    TKDBDateParts parts;
    DecodeDate(date, parts);
    // ASSERT stops at the first wrong day; with more than three million days, one slip in the
    // formula would otherwise flood the log.
    ASSERT_EQ(parts.Year, static_cast<int>(expected.year())) << "day " << date;
    ASSERT_EQ(parts.Month, static_cast<int32_t>(static_cast<unsigned>(expected.month()))) << "day " << date;
    ASSERT_EQ(parts.Day, static_cast<int32_t>(static_cast<unsigned>(expected.day()))) << "day " << date;
    int32_t encoded = 0;
    ASSERT_TRUE(EncodeDate(parts, encoded, false));
    ASSERT_EQ(encoded, date);
  }
  EXPECT_EQ(first, 1);
}

TEST(DayNumbers, RoundTripUpToTheLastYear) {
  // The start, 3659634, already lies past 9999-12-31, where the full check ended. A step of 89
  // days samples about four dates a year up to MaxDate and keeps the run short.
  for (int32_t date = 9999 * 366; date <= MaxDate; date += 89) {
    TKDBDateParts parts;
    DecodeDate(date, parts);
    int32_t encoded = 0;
    ASSERT_TRUE(EncodeDate(parts, encoded, false)) << date;
    ASSERT_EQ(encoded, date);
  }
}

// Clamping repairs only a day that is too large for its month. A month of 13, a day of 0 or a year
// of 0 is refused even with clamping on.
TEST(DayNumbers, EdgesOfTheValidRange) {
  struct Case {
    TKDBDateParts parts;
    bool clamp;
    bool valid;
    int32_t date;
  } cases[] = {
      {{1, 1, 1}, false, true, 1},
      {{1899, 12, 30}, false, true, DateDelta},
      {{1970, 1, 1}, false, true, UnixDateDelta},
      {{2000, 2, 29}, false, true, 730179},
      {{1900, 2, 29}, false, false, 0},
      {{1900, 2, 29}, true, true, 693654},  // clamped to the 28th
      {{100000, 12, 31}, false, true, MaxDate},
      {{100001, 1, 1}, false, false, 0},
      {{0, 12, 31}, true, false, 0},
      {{2024, 13, 1}, true, false, 0},
      {{2024, 1, 0}, true, false, 0},
      {{2024, 4, 31}, false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.parts.Year << "-" << c.parts.Month << "-" << c.parts.Day);
    // Starting from -1 shows that a refused date is written as 0 and not left untouched.
    int32_t date = -1;
    EXPECT_EQ(EncodeDate(c.parts, date, c.clamp), c.valid);
    EXPECT_EQ(date, c.date);
  }
  // Starts with nonzero parts so that the zeros after decoding must come from DecodeDate.
  TKDBDateParts parts{9, 9, 9};
  DecodeDate(0, parts);
  EXPECT_EQ(parts.Year + parts.Month + parts.Day, 0);
  DecodeDate(-5, parts);
  EXPECT_EQ(parts.Year, 0);
  DecodeDate(MaxDate, parts);
  // The digits pack to year 100000, month 12, day 31.
  EXPECT_EQ(parts.Year * 10000 + parts.Month * 100 + parts.Day, 1000001231);
  DecodeDate(40000000, parts);  // beyond the last 400-year cycle
  EXPECT_EQ(parts.Year * 10000 + parts.Month * 100 + parts.Day, 1000001231);
}

TEST(Times, EncodeDecodeAndTimestamps) {
  int32_t time = -1;
  EXPECT_TRUE(EncodeTime({23, 59, 59, 999}, time));
  EXPECT_EQ(time, 86399999);
  // Each entry breaks just one field. EncodeTime must also overwrite the good value left from
  // above with 0.
  for (TKDBTimeParts bad :
       {TKDBTimeParts{24, 0, 0, 0}, TKDBTimeParts{0, 60, 0, 0}, TKDBTimeParts{0, 0, 60, 0},
        TKDBTimeParts{0, 0, 0, 1000}, TKDBTimeParts{-1, 0, 0, 0}}) {
    EXPECT_FALSE(EncodeTime(bad, time));
    EXPECT_EQ(time, 0);
  }
  TKDBTimeParts parts;
  DecodeTime(45296789, parts);
  // 45296789 ms is 12:34:56.789, and the weights line the fields up as the digits 123456789.
  EXPECT_EQ(parts.Hour * 10000000 + parts.Minute * 100000 + parts.Second * 1000 + parts.MSecond, 123456789);

  int64_t stamp = Stamp(2024, 2, 29, 13, 14, 15, 16);
  // 13:14:15.016 is 47655016 ms into the day. The day number is widened first because the product
  // does not fit 32 bits.
  EXPECT_EQ(stamp, int64_t{Date(2024, 2, 29)} * MSecsPerDay + 47655016);
  TKDBTimeStampParts split;
  DecodeTimeStamp(stamp, split);
  EXPECT_EQ(split.Year * 10000 + split.Month * 100 + split.Day, 20240229);
  EXPECT_EQ(split.MSecond, 16);
  EXPECT_FALSE(EncodeTimeStamp({2024, 2, 30, 0, 0, 0, 0}, stamp, false));
  EXPECT_EQ(stamp, 0);
  // Clamping applies to the day of the month alone; hour 25 still fails.
  EXPECT_FALSE(EncodeTimeStamp({2024, 2, 1, 25, 0, 0, 0}, stamp, true));
  EXPECT_TRUE(EncodeTimeStamp({2024, 2, 30, 0, 0, 0, 0}, stamp, true));
  EXPECT_EQ(TimeStampToDate(stamp), Date(2024, 2, 29));

  EXPECT_EQ(DateToTimeStamp(10, false), 10 * MSecsPerDay);
  // The flag picks the last millisecond of the day instead of midnight, so day 10 ends one
  // millisecond before day 11 starts.
  EXPECT_EQ(DateToTimeStamp(10, true), 11 * MSecsPerDay - 1);
  EXPECT_EQ(TimeStampToTime(DateToTimeStamp(10, true)), 86399999);
  // A timestamp without a date has day number 0, so its value equals the time itself.
  EXPECT_EQ(TimeToTimeStamp(5), 5);
  // Months count from 0 within the year, so March adds 2. Consecutive months then differ by one,
  // across a year end too.
  EXPECT_EQ(MonthNumber(Date(2024, 3, 15)), 2024 * 12 + 2);
  // The gap is 1.5 seconds, and the half is dropped.
  EXPECT_EQ(SecondsBetweenTimeStamps(Stamp(2024, 1, 2), Stamp(2024, 1, 1, 23, 59, 58, 500)), 1);
  EXPECT_THROW(SecondsBetweenTimeStamps(std::numeric_limits<int64_t>::min(), 1), EOverflow);

  int32_t withMSecond = 45296789;
  SetTimeMSecond(withMSecond, 5);
  EXPECT_EQ(withMSecond, 45296005);
  // A millisecond outside 0 to 999 turns the whole time into 0 instead of carrying into the
  // seconds.
  SetTimeMSecond(withMSecond, 1000);
  EXPECT_EQ(withMSecond, 0);
}

TEST(DateTimeBridges, FloatingDaysFromDayZero) {
  EXPECT_EQ(DateTimeToTimeStamp(TDateTime{0.0}), int64_t{DateDelta} * MSecsPerDay);
  // In a negative TDateTime the fraction still counts forward from midnight: -1.25 is day -1,
  // 1899-12-29, plus a quarter day, 06:00. Plain arithmetic would give 18:00 on the 28th.
  EXPECT_EQ(DateTimeToTimeStamp(TDateTime{-1.25}), Stamp(1899, 12, 29, 6));
  EXPECT_EQ(DateTimeToTimeStamp(TDateTime{45366.75}), Stamp(2024, 3, 15, 18));
  EXPECT_EQ(DateTimeToTimeStamp(TDateTime{1.0 - 1e-12}), Stamp(1899, 12, 31))
      << "rounding carries into the day";
  EXPECT_EQ(DateTimeToDate(TDateTime{45366.75}), Date(2024, 3, 15));
  EXPECT_EQ(DateTimeToTime(TDateTime{45366.75}), 18 * MSecsPerHour);

  EXPECT_DOUBLE_EQ(TimeStampToDateTime(Stamp(2024, 3, 15, 18)).Value, 45366.75);
  // The way back has to follow the same rule; a simple subtraction of day zero would give -0.75.
  EXPECT_DOUBLE_EQ(TimeStampToDateTime(Stamp(1899, 12, 29, 6)).Value, -1.25);
  EXPECT_DOUBLE_EQ(TimeStampToDateTime(12 * MSecsPerHour).Value, 0.5) << "a pure time lands on day zero";
  EXPECT_DOUBLE_EQ(DateToDateTime(Date(2024, 3, 15)).Value, 45366.0);
  EXPECT_DOUBLE_EQ(TimeToDateTime(6 * MSecsPerHour).Value, 0.25);
  EXPECT_DOUBLE_EQ(DateToDateTime(INT32_MIN).Value, double{INT32_MIN} - DateDelta) << "no overflow";
  // Day zero of TDateTime is day number 693594, so -700000 falls before year 1, and 4e7 falls past
  // MaxDate. Neither these nor NaN and infinity may be turned into an integer unchecked.
  for (double bad : {std::nan(""), double{INFINITY}, -700000.0, 4e7})
    EXPECT_THROW(DateTimeToTimeStamp(TDateTime{bad}), EConvertError) << bad;
}

TEST(Clock, UtcAndLocalFromTheInjectedClock) {
  TFixedClock clock;
  clock.Unix = 1735689599500;  // 2024-12-31 23:59:59.500 UTC
  clock.Offset = 3600;
  os::SetClock(&clock);
  EXPECT_EQ(CurrentTimeStamp(true), Stamp(2024, 12, 31, 23, 59, 59, 500));
  // One hour ahead of UTC it is already the next day, month and year, so mixing up the two clocks
  // shows in every field.
  EXPECT_EQ(CurrentTimeStamp(false), Stamp(2025, 1, 1, 0, 59, 59, 500));
  EXPECT_EQ(CurrentDate(true), Date(2024, 12, 31));
  EXPECT_EQ(CurrentDate(false), Date(2025, 1, 1));
  EXPECT_EQ(CurrentTime(true), 86399500);
  // CurrentYear follows local time: UTC is still in 2024.
  EXPECT_EQ(CurrentYear(), 2025);
  EXPECT_EQ(UnixTimeToTimeStamp(0, true), Stamp(1970, 1, 1));
  // One millisecond before the epoch, plus the offset of one hour. Negative Unix times must work
  // as well.
  EXPECT_EQ(UnixTimeToTimeStamp(-1, false), Stamp(1970, 1, 1, 0, 59, 59, 999));
  // A file time no timestamp can hold is refused, not wrapped.
  EXPECT_THROW(UnixTimeToTimeStamp(INT64_MAX - 1000, true), EOverflow);
  EXPECT_THROW(UnixTimeToTimeStamp(INT64_MAX - 1000, false), EOverflow);
  // The fixed clock is a local of this test, so it has to be taken out before the function
  // returns, or later readings would use a dead object.
  os::SetClock(nullptr);
}

TEST(Calendar, WeekdaysMonthEndsAndDaysOfYear) {
  EXPECT_EQ(DayOfWeek(1), 1) << "0001-01-01 is a Monday";
  EXPECT_EQ(DayOfWeek(Date(2024, 3, 1)), 5);
  EXPECT_EQ(DayOfWeek(Date(2024, 3, 3)), 7);
  EXPECT_EQ(DayOfYear(Date(2024, 12, 31)), 366);
  EXPECT_EQ(DayOfYear(Date(2023, 3, 1)), 60);
  EXPECT_EQ(LastDayOfMonth(Date(2024, 2, 10)), Date(2024, 2, 29));
  EXPECT_EQ(LastDayOfMonth(Date(2023, 12, 31)), Date(2023, 12, 31));
  EXPECT_EQ(LastDayOfMonth(0), 0);
  // A day number past the decodable range reads as 100000-12-31, whatever a file held.
  EXPECT_EQ(LastDayOfMonth(INT32_MAX), MaxDate);
  EXPECT_EQ(DayOfYear(INT32_MAX), 366);
  EXPECT_EQ(WeekOfYear(INT32_MAX), WeekOfYear(MaxDate));
  // Occurrence 5 also stands for the last one of a month, so December 31 always satisfies it for
  // its own weekday.
  EXPECT_EQ(IsNthDayOfWeekInMonth(INT32_MAX, 5, DayOfWeek(MaxDate)), true);
  // Adding a week keeps the weekday. At the lowest int32_t this holds only if the formula neither
  // overflows nor trips over negative remainders.
  EXPECT_EQ(DayOfWeek(INT32_MIN), DayOfWeek(INT32_MIN + 7));
}

// Days around New Year can belong to a neighbouring year: 2021-01-03 is a Sunday in week 53 of
// 2020, and 2024-12-30 is a Monday in week 1 of 2025.
TEST(Calendar, ISOWeeks) {
  struct Case {
    int32_t year, month, day, week;
  } cases[] = {{2021, 1, 3, 53}, {2021, 1, 4, 1},  {2024, 12, 30, 1}, {2020, 12, 31, 53},
               {2026, 1, 1, 1},  {2027, 1, 1, 53}, {2024, 6, 15, 24}, {1, 1, 1, 1}};
  for (const Case& c : cases)
    EXPECT_EQ(WeekOfYear(Date(c.year, c.month, c.day)), c.week) << c.year << "-" << c.month << "-" << c.day;
  EXPECT_EQ(ISOWeekOneStart(2021), Date(2021, 1, 4));
  // Week one can begin in the old year: January 1, 2026 is a Thursday, so its Monday is
  // 2025-12-29.
  EXPECT_EQ(ISOWeekOneStart(2026), Date(2025, 12, 29));
  // The ISO rule: a date's week is the week of the Thursday of its Monday-to-Sunday week.
  for (int32_t date = Date(1999, 1, 1); date <= Date(2041, 1, 1); ++date) {
    // Weekdays run from 1 for Monday to 7 for Sunday. For Sunday 2021-01-03 this gives Thursday
    // 2020-12-31, day 366, and (366 - 1) / 7 + 1 = 53.
    int32_t thursday = date - DayOfWeek(date) + 4;
    ASSERT_EQ(WeekOfYear(date), (DayOfYear(thursday) - 1) / 7 + 1) << date;
  }
}

// March 2024 has five Fridays, the 1st to the 29th, but only four Mondays. Occurrence 5 means the
// last one, so Monday the 25th matches it although it is the fourth. Friday the 22nd is just the
// fourth, and occurrences 0 and 6 never match.
TEST(Calendar, NthDayOfWeekInMonth) {
  struct Case {
    int32_t day, occurrence, dayOfWeek;
    bool expected;
  } cases[] = {
      {1, 1, 5, true},  {1, 5, 5, false}, {29, 5, 5, true}, {29, 4, 5, false}, {8, 2, 5, true},
      {8, 1, 5, false}, {8, 5, 5, false}, {22, 4, 5, true}, {8, 2, 4, false},  {8, 0, 5, false},
      {8, 6, 5, false}, {31, 5, 7, true}, {25, 5, 1, true}, {24, 4, 7, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(IsNthDayOfWeekInMonth(Date(2024, 3, c.day), c.occurrence, c.dayOfWeek), c.expected)
        << "2024-03-" << c.day << " occurrence " << c.occurrence << " of weekday " << c.dayOfWeek;
}
