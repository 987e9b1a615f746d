// Date, time and timestamp codecs, conversions to and from TDateTime, the clock, and the
// calendar functions (weekdays, ISO weeks, month ends). Day numbers follow the proleptic
// Gregorian calendar with 0001-01-01 as day 1; the interval arithmetic is in
// kdbdatetime_interval.cpp.
#include "engine/base/kdbdatetime.h"

#include <cmath>

#include "platform/os/ossystem.h"

namespace kdb {

namespace {

// Each span counts its leap days: 400 * 365 + 97, 100 * 365 + 24 and 4 * 365 + 1. Four centuries
// are one day short of a full cycle, and four 365-day years one day short of a leap cycle, hence
// the two caps in DecodeDate.
constexpr int32_t kDaysPer400Years = 146097;
constexpr int32_t kDaysPer100Years = 36524;
constexpr int32_t kDaysPer4Years = 1461;

constexpr int32_t kMonthDays[2][12] = {{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
                                       {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31}};

// C++ division truncates toward zero, while the calendar needs rounding down: -1 / 4 is 0, but
// FloorDiv(-1, 4) is -1.
int64_t FloorDiv(int64_t value, int64_t divisor) {
  int64_t quotient = value / divisor;
  return (value % divisor != 0 && (value < 0) != (divisor < 0)) ? quotient - 1 : quotient;
}

// For a positive divisor the result lies in 0 to divisor - 1, also for negative values:
// FloorMod(-1, 7) is 6.
int64_t FloorMod(int64_t value, int64_t divisor) {
  return value - FloorDiv(value, divisor) * divisor;
}

// Day number of 1 January of Year for any year, 0 and beyond 100000 included.
int64_t FirstDayOfYear(int64_t Year) {
  int64_t before = Year - 1;
  // Counts the days of all earlier years and adds 1. For 2001 that is 730000 + 500 - 20 + 5 + 1 =
  // 730486; for year 0 it is -365, as that year is a leap year of 366 days.
  return before * 365 + FloorDiv(before, 4) - FloorDiv(before, 100) + FloorDiv(before, 400) + 1;
}

// The day number DecodeDate reads: one whose whole 400-year cycles pass year 100000 counts as
// 100000-12-31, so every calendar routine answers for the date it decodes.
int32_t DecodedDayNumber(int32_t Date) {
  if (Date <= 0) return Date;
  // Only complete cycles are tested, so 250 of them (100000 years) still pass and years 100001 to
  // 100400 decode as themselves; the replacement begins with cycle 251.
  return static_cast<int64_t>((Date - 1) / kDaysPer400Years) * 400 > MaxYear ? MaxDate : Date;
}

[[noreturn]] void RaiseInvalidDateTime(double Value) {
  throw EConvertError(FromUtf8("Invalid date and time value " + std::to_string(Value)));
}

}  // namespace

bool IsYearMonthSubType(int32_t SubType) {
  return SubType == IntervalMonth || SubType == IntervalYear || SubType == IntervalYearToMonth;
}

bool IsDayTimeSubType(int32_t SubType) {
  if (SubType < IntervalMSecond || SubType > 248 || (SubType & 7) != 0) return false;
  // Contiguous bits: adding the lowest set bit carries through the whole run.
  uint32_t bits = static_cast<uint32_t>(SubType);
  // For 24 (8 + 16) the sum is 32, which shares no bit with 24: one run. For 40 (8 + 32) it is 48,
  // which still shares 32: a gap, so not a valid combination.
  uint32_t run = bits + (bits & (~bits + 1));
  return (run & bits) == 0;
}

bool IsLeapYear(int32_t Year) {
  return Year % 4 == 0 && (Year % 100 != 0 || Year % 400 == 0);
}

int32_t DaysInMonth(int32_t Year, int32_t Month) {
  // Also guards the table index. A month of 0, as in the parts of an undated value, gives 0 days.
  if (Month < 1 || Month > 12) return 0;
  return kMonthDays[IsLeapYear(Year) ? 1 : 0][Month - 1];
}

void DecodeDate(int32_t Date, TKDBDateParts& Parts) {
  Parts = {};
  // Day numbers of 0 and below leave the parts empty; the calendar functions below recognise that
  // by Year being 0.
  if (Date <= 0) return;
  Date = DecodedDayNumber(Date);
  int32_t rest = Date - 1;
  int32_t year = (rest / kDaysPer400Years) * 400 + 1;
  rest %= kDaysPer400Years;
  // Day 146097 shows both caps: rest is 146096, which gives 4 centuries, capped to 3 with 36524
  // days left; then 24 leap cycles leave 1460, which gives 4 years, capped to 3. The result is 31
  // December of year 400 instead of a day in year 401.
  int32_t centuries = rest / kDaysPer100Years;
  if (centuries == 4) centuries = 3;  // the last day of a 400-year cycle
  rest -= centuries * kDaysPer100Years;
  year += centuries * 100 + (rest / kDaysPer4Years) * 4;
  rest %= kDaysPer4Years;
  int32_t years = rest / 365;
  if (years == 4) years = 3;  // the last day of a leap cycle
  rest -= years * 365;
  year += years;
  // rest is now the zero-based day of the year, smaller than the year's length, so the loop below
  // stops by December. In a common year 59 becomes 28, then 0: 1 March.
  const int32_t* lengths = kMonthDays[IsLeapYear(year) ? 1 : 0];
  int32_t month = 0;
  while (rest >= lengths[month]) rest -= lengths[month++];
  Parts.Year = year;
  Parts.Month = month + 1;
  Parts.Day = rest + 1;
}

bool EncodeDate(const TKDBDateParts& Parts, int32_t& Date, bool Clamp) {
  // Cleared first, so a refused date leaves 0 behind.
  Date = 0;
  if (Parts.Year < 1 || Parts.Year > MaxYear || Parts.Month < 1 || Parts.Month > 12 || Parts.Day < 1)
    return false;
  int32_t day = Parts.Day;
  int32_t length = DaysInMonth(Parts.Year, Parts.Month);
  // Clamp only lowers a day that is too large, turning 31 February 2023 into the 28th; a day below
  // 1 is refused either way.
  if (day > length) {
    if (!Clamp) return false;
    day = length;
  }
  const int32_t* lengths = kMonthDays[IsLeapYear(Parts.Year) ? 1 : 0];
  for (int32_t month = 1; month < Parts.Month; ++month) day += lengths[month - 1];
  // day is now the one-based day of the year. For 2001-03-01 it is 1 + 31 + 28 = 60, giving 730486
  // - 1 + 60 = 730545.
  Date = static_cast<int32_t>(FirstDayOfYear(Parts.Year)) - 1 + day;
  return true;
}

void DecodeTime(int32_t Time, TKDBTimeParts& Parts) {
  // 3723004 splits into 1 hour, 2 minutes, 3 seconds and 4 milliseconds. There is no range check:
  // a value of a day or more gives an hour above 23.
  Parts.Hour = Time / MSecsPerHour;
  Time %= MSecsPerHour;
  Parts.Minute = Time / MSecsPerMinute;
  Time %= MSecsPerMinute;
  Parts.Second = Time / MSecsPerSecond;
  Parts.MSecond = Time % MSecsPerSecond;
}

bool EncodeTime(const TKDBTimeParts& Parts, int32_t& Time) {
  Time = 0;
  if (Parts.Hour < 0 || Parts.Hour > 23 || Parts.Minute < 0 || Parts.Minute > 59 || Parts.Second < 0 ||
      Parts.Second > 59 || Parts.MSecond < 0 || Parts.MSecond > 999)
    return false;
  Time = Parts.Hour * MSecsPerHour + Parts.Minute * MSecsPerMinute + Parts.Second * MSecsPerSecond +
         Parts.MSecond;
  return true;
}

void DecodeTimeStamp(int64_t TimeStamp, TKDBTimeStampParts& Parts) {
  TKDBDateParts date;
  TKDBTimeParts time;
  DecodeDate(TimeStampToDate(TimeStamp), date);
  DecodeTime(TimeStampToTime(TimeStamp), time);
  Parts = {date.Year, date.Month, date.Day, time.Hour, time.Minute, time.Second, time.MSecond};
}

bool EncodeTimeStamp(const TKDBTimeStampParts& Parts, int64_t& TimeStamp, bool Clamp) {
  TimeStamp = 0;
  int32_t date, time;
  if (!EncodeDate({Parts.Year, Parts.Month, Parts.Day}, date, Clamp)) return false;
  if (!EncodeTime({Parts.Hour, Parts.Minute, Parts.Second, Parts.MSecond}, time)) return false;
  TimeStamp = date * MSecsPerDay + time;
  return true;
}

int64_t DateToTimeStamp(int32_t Date, bool EndOfDay) {
  // The end of a day is the last millisecond before the next midnight. Date is widened before 1 is
  // added, so the largest day number does not overflow.
  return EndOfDay ? (Date + int64_t{1}) * MSecsPerDay - 1 : Date * MSecsPerDay;
}

int32_t TimeStampToDate(int64_t TimeStamp) {
  // This and the remainder in TimeStampToTime both truncate toward zero, so date * MSecsPerDay +
  // time restores a negative stamp too, its time part then being zero or negative.
  return static_cast<int32_t>(TimeStamp / MSecsPerDay);
}

int32_t TimeStampToTime(int64_t TimeStamp) {
  return static_cast<int32_t>(TimeStamp % MSecsPerDay);
}

int64_t TimeToTimeStamp(int32_t Time) {
  // A bare time is a stamp on day 0, which TimeStampToDateTime treats specially.
  return Time;
}

int32_t MonthNumber(int32_t Date) {
  TKDBDateParts parts;
  DecodeDate(Date, parts);
  // Consecutive months differ by 1 across year ends: December 2023 is 24287 and January 2024 is
  // 24288. A date of 0 or below gives -1.
  return parts.Year * 12 + parts.Month - 1;
}

void SetTimeMSecond(int32_t& Time, int32_t MSecond) {
  TKDBTimeParts parts;
  DecodeTime(Time, parts);
  parts.MSecond = MSecond;
  // MSecond must lie in 0 to 999; otherwise EncodeTime refuses the parts and Time ends up 0.
  EncodeTime(parts, Time);
}

int64_t SecondsBetweenTimeStamps(int64_t TimeStamp1, int64_t TimeStamp2) {
  int64_t difference;
  if (__builtin_sub_overflow(TimeStamp1, TimeStamp2, &difference))
    throw EOverflow(std::string_view("Timestamp difference out of range"));
  // Positive when TimeStamp1 is the later one, and cut toward zero: 1999 ms gives 1 and -1999 ms
  // gives -1.
  return difference / 1000;
}

int64_t DateTimeToTimeStamp(TDateTime Value) {
  double days = std::trunc(Value.Value);
  // Day 1 is 0001-01-01; the last valid day is 100000-12-31.
  if (!std::isfinite(Value.Value) || days < 1.0 - DateDelta ||
      days > static_cast<double>(MaxDate - DateDelta))
    RaiseInvalidDateTime(Value.Value);
  int64_t date = static_cast<int64_t>(days) + DateDelta;
  // In a TDateTime the fraction counts forward from midnight whatever the sign of the day, hence
  // fabs: -1.25 is 06:00 on day -1, not 18:00 on day -2.
  int64_t time = std::llround(std::fabs(Value.Value - days) * static_cast<double>(MSecsPerDay));
  if (time >= MSecsPerDay) {  // rounded up to the next midnight
    time = 0;
    ++date;
  }
  return date * MSecsPerDay + time;
}

int32_t DateTimeToDate(TDateTime Value) {
  // Going through the timestamp makes date and time round alike: a value a fraction of a
  // millisecond before midnight yields the next day here and 0 in DateTimeToTime.
  return TimeStampToDate(DateTimeToTimeStamp(Value));
}

int32_t DateTimeToTime(TDateTime Value) {
  return TimeStampToTime(DateTimeToTimeStamp(Value));
}

TDateTime TimeStampToDateTime(int64_t TimeStamp) {
  int64_t date = TimeStamp / MSecsPerDay;
  // Day 0 marks a bare time; mapping it to DateDelta makes the whole part 0, so only the fraction
  // remains.
  if (date == 0) date = DateDelta;
  double days = static_cast<double>(date - DateDelta);
  double fraction = static_cast<double>(TimeStamp % MSecsPerDay) / static_cast<double>(MSecsPerDay);
  // Before day 0 the fraction is subtracted, mirroring DateTimeToTimeStamp: day -1 at 06:00
  // becomes -1.25.
  return TDateTime{days >= 0 ? days + fraction : days - fraction};
}

TDateTime DateToDateTime(int32_t Date) {
  return TDateTime{static_cast<double>(int64_t{Date} - DateDelta)};
}

TDateTime TimeToDateTime(int32_t Time) {
  return TDateTime{static_cast<double>(Time) / static_cast<double>(MSecsPerDay)};
}

int64_t UnixTimeToTimeStamp(int64_t UnixTimeMs, bool UTC) {
  // The offset is requested for the moment being converted, not for the present, and turned from
  // seconds into milliseconds.
  int64_t offset = UTC ? 0 : int64_t{os::Clock().UtcOffsetSeconds(UnixTimeMs)} * 1000;
  int64_t stamp;
  if (__builtin_add_overflow(UnixTimeMs, offset, &stamp) ||
      __builtin_add_overflow(stamp, UnixDateDelta * MSecsPerDay, &stamp))
    throw EOverflow(std::string_view("Time out of range of timestamps"));
  return stamp;
}

int64_t CurrentTimeStamp(bool UTC) {
  // Each call reads the clock anew. Where date and time must belong together, take one stamp and
  // split it, since separate CurrentDate and CurrentTime calls can fall on either side of
  // midnight.
  return UnixTimeToTimeStamp(os::Clock().UnixTimeMs(), UTC);
}

int32_t CurrentDate(bool UTC) {
  return TimeStampToDate(CurrentTimeStamp(UTC));
}

int32_t CurrentTime(bool UTC) {
  return TimeStampToTime(CurrentTimeStamp(UTC));
}

int32_t CurrentYear() {
  TKDBDateParts parts;
  DecodeDate(CurrentDate(false), parts);
  return parts.Year;
}

int32_t DayOfWeek(int32_t Date) {
  // Monday is 1 and Sunday 7, as day 1 is a Monday. Day 730486 (2001-01-01) leaves remainder 0 and
  // gives 1; day 0 gives 7.
  return static_cast<int32_t>(FloorMod(int64_t{Date} - 1, 7)) + 1;
}

int32_t DayOfYear(int32_t Date) {
  // Date is used in the subtraction below, so it must be the same day number that DecodeDate takes
  // the year from. LastDayOfMonth and WeekOfYear do this for the same reason.
  Date = DecodedDayNumber(Date);
  TKDBDateParts parts;
  DecodeDate(Date, parts);
  if (parts.Year == 0) return 0;
  return static_cast<int32_t>(Date - FirstDayOfYear(parts.Year) + 1);
}

int32_t LastDayOfMonth(int32_t Date) {
  Date = DecodedDayNumber(Date);
  TKDBDateParts parts;
  DecodeDate(Date, parts);
  if (parts.Year == 0) return 0;
  return Date + DaysInMonth(parts.Year, parts.Month) - parts.Day;
}

int32_t ISOWeekOneStart(int32_t Year) {
  int64_t january1 = FirstDayOfYear(Year);
  // First the Monday on or after 1 January. If 1 January is a Friday, that is the 4th and stands;
  // if it is a Thursday, it is the 5th, and the line below moves it back to 29 December.
  int64_t monday = january1 + FloorMod(8 - DayOfWeek(static_cast<int32_t>(january1)), 7);
  if (monday > january1 + 3) monday -= 7;  // after 4 January: week 1 began the Monday before
  return static_cast<int32_t>(monday);
}

int32_t WeekOfYear(int32_t Date) {
  Date = DecodedDayNumber(Date);
  TKDBDateParts parts;
  DecodeDate(Date, parts);
  if (parts.Year == 0) return 0;
  // Late December can belong to week 1 of the next year, and early January to the last week of the
  // year before. 2021-01-01 lies before 4 January 2021, so it counts from 30 December 2019: day
  // 369, rounded up to week 53.
  int32_t base = ISOWeekOneStart(parts.Year);
  int32_t next = ISOWeekOneStart(parts.Year + 1);
  if (Date >= next)
    base = next;
  else if (Date < base)
    base = ISOWeekOneStart(parts.Year - 1);
  int32_t days = Date - base + 1;
  return days / 7 + (days % 7 != 0 ? 1 : 0);
}

bool IsNthDayOfWeekInMonth(int32_t Date, int32_t Occurrence, int32_t DayOfWeekToFind) {
  Date = DecodedDayNumber(Date);
  if (Occurrence < 1 || Occurrence > 5 || DayOfWeek(Date) != DayOfWeekToFind) return false;
  TKDBDateParts parts;
  DecodeDate(Date, parts);
  if (parts.Year == 0) return false;
  // Occurrence 5 means the last such weekday of the month, even when it is only the fourth: 22
  // February in a common year matches both 4 and 5.
  if (Occurrence == 5) return parts.Day + 7 > DaysInMonth(parts.Year, parts.Month);
  return (parts.Day - 1) / 7 + 1 == Occurrence;
}

}  // namespace kdb
