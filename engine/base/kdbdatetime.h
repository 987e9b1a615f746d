// How the engine represents DATE, TIME, TIMESTAMP and the two interval types as plain
// integers, and all calendar work on them. A date is a day number with 0001-01-01 (proleptic
// Gregorian) as day 1 and 0 as "no date"; a time is milliseconds since midnight; a timestamp
// is date x 86,400,000 + time; a year-month interval counts months and a day-time interval
// milliseconds. Invalid input gives False from an encoder or a zero result; only division by
// zero and results beyond the integer types raise (EZeroDivide, EOverflow, EConvertError).
#pragma once

#include <cstdint>

#include "engine/base/kdbtype.h"

namespace kdb {

constexpr int64_t MSecsPerDay = 86400000;
constexpr int32_t MSecsPerHour = 3600000;
constexpr int32_t MSecsPerMinute = 60000;
constexpr int32_t MSecsPerSecond = 1000;
// Day number of 1899-12-30, day zero of TDateTime.
constexpr int32_t DateDelta = 693594;
// Day number of 1970-01-01, day zero of the system clock.
constexpr int32_t UnixDateDelta = 719163;
constexpr int32_t MaxYear = 100000;
// Day number of 100000-12-31, the last valid date.
constexpr int32_t MaxDate = 36524250;

// Interval subtypes. Year-month: MONTH, YEAR, YEAR TO MONTH. Day-time: the sum of the field
// bits over a contiguous range, e.g. DAY TO SECOND = 240.
constexpr int32_t IntervalMonth = 2;
constexpr int32_t IntervalYear = 4;
constexpr int32_t IntervalYearToMonth = 6;
constexpr int32_t IntervalMSecond = 8;
constexpr int32_t IntervalSecond = 16;
constexpr int32_t IntervalMinute = 32;
constexpr int32_t IntervalHour = 64;
constexpr int32_t IntervalDay = 128;

bool IsYearMonthSubType(int32_t SubType);
// One of the 15 contiguous day-time subtypes.
bool IsDayTimeSubType(int32_t SubType);

struct TKDBDateParts {
  int32_t Year = 0;
  int32_t Month = 0;
  int32_t Day = 0;
};

struct TKDBTimeParts {
  int32_t Hour = 0;
  int32_t Minute = 0;
  int32_t Second = 0;
  int32_t MSecond = 0;
};

struct TKDBTimeStampParts {
  int32_t Year = 0;
  int32_t Month = 0;
  int32_t Day = 0;
  int32_t Hour = 0;
  int32_t Minute = 0;
  int32_t Second = 0;
  int32_t MSecond = 0;
};

struct TKDBYearMonthParts {
  int32_t Years = 0;
  int32_t Months = 0;
};

// Days is 64-bit so that every day-time interval decodes without loss.
struct TKDBDayTimeParts {
  int64_t Days = 0;
  int64_t Hours = 0;
  int64_t Minutes = 0;
  int64_t Seconds = 0;
  int64_t MSeconds = 0;
};

bool IsLeapYear(int32_t Year);
// 28..31; 0 for a month outside 1..12.
int32_t DaysInMonth(int32_t Year, int32_t Month);

// Codecs. Decoding a date <= 0 gives 0/0/0. EncodeDate is False (and Date 0) unless
// 1 <= Year <= 100000, 1 <= Month <= 12 and Day >= 1; a Day past the month's end is False
// unless Clamp, which moves it to the last day.
void DecodeDate(int32_t Date, TKDBDateParts& Parts);
bool EncodeDate(const TKDBDateParts& Parts, int32_t& Date, bool Clamp);
void DecodeTime(int32_t Time, TKDBTimeParts& Parts);
bool EncodeTime(const TKDBTimeParts& Parts, int32_t& Time);
void DecodeTimeStamp(int64_t TimeStamp, TKDBTimeStampParts& Parts);
bool EncodeTimeStamp(const TKDBTimeStampParts& Parts, int64_t& TimeStamp, bool Clamp);
// Divisions truncate toward zero, so every part carries the interval's sign; fields the
// subtype lacks are 0, and anything below its smallest field is dropped.
void DecodeYearMonthInterval(int32_t Interval, int32_t SubType, TKDBYearMonthParts& Parts);
int32_t EncodeYearMonthInterval(const TKDBYearMonthParts& Parts);  // EOverflow beyond 32 bits
void DecodeDayTimeInterval(int64_t Interval, int32_t SubType, TKDBDayTimeParts& Parts);
int64_t EncodeDayTimeInterval(const TKDBDayTimeParts& Parts);  // EOverflow beyond 64 bits

// Conversions.
int64_t DateToTimeStamp(int32_t Date, bool EndOfDay);
int32_t TimeStampToDate(int64_t TimeStamp);
int32_t TimeStampToTime(int64_t TimeStamp);
int64_t TimeToTimeStamp(int32_t Time);
// Year x 12 + Month - 1.
int32_t MonthNumber(int32_t Date);
// Replaces the millisecond field; an invalid MSecond leaves Time 0.
void SetTimeMSecond(int32_t& Time, int32_t MSecond);
int64_t SecondsBetweenTimeStamps(int64_t TimeStamp1, int64_t TimeStamp2);

// TDateTime: days since 1899-12-30 with the time of day as the fraction (before that day the
// fraction still counts forward: -1.25 is 1899-12-29 06:00). A TDateTime outside the valid
// dates, or not a number, raises EConvertError.
int64_t DateTimeToTimeStamp(TDateTime Value);
int32_t DateTimeToDate(TDateTime Value);
int32_t DateTimeToTime(TDateTime Value);
// A date part 0 stands for 1899-12-30, so that a pure time converts.
TDateTime TimeStampToDateTime(int64_t TimeStamp);
TDateTime DateToDateTime(int32_t Date);
TDateTime TimeToDateTime(int32_t Time);

// Milliseconds since 1970-01-01 UTC (the system's file times and clock) as a timestamp, in
// UTC or in the local time zone of that moment.
int64_t UnixTimeToTimeStamp(int64_t UnixTimeMs, bool UTC);

// The clock of the OS layer, to the millisecond: UTC or local.
int32_t CurrentDate(bool UTC);
int32_t CurrentTime(bool UTC);
int64_t CurrentTimeStamp(bool UTC);
int32_t CurrentYear();  // local

// Calendar. DayOfWeek: 1 = Monday .. 7 = Sunday (day 1 is a Monday).
int32_t DayOfWeek(int32_t Date);
int32_t DayOfYear(int32_t Date);
int32_t LastDayOfMonth(int32_t Date);
// The Monday that starts ISO week 1 of Year.
int32_t ISOWeekOneStart(int32_t Year);
// ISO 8601 week number, 1..53.
int32_t WeekOfYear(int32_t Date);
// Occurrence 1..4: the Occurrence-th such weekday of the month; 5: the last one.
bool IsNthDayOfWeekInMonth(int32_t Date, int32_t Occurrence, int32_t DayOfWeek);

// Interval arithmetic, each with the subtype of its interval. Month steps clamp to the end of
// the month (January 31 + 1 MONTH = the last day of February); day-time steps carry through
// days, months and years; a time wraps around midnight. A result outside the valid dates is 0.
int32_t AddYearMonthToDate(int32_t Date, int32_t Interval, int32_t SubType);
int32_t SubtractYearMonthFromDate(int32_t Date, int32_t Interval, int32_t SubType);
int64_t AddYearMonthToTimeStamp(int64_t TimeStamp, int32_t Interval, int32_t SubType);
int64_t SubtractYearMonthFromTimeStamp(int64_t TimeStamp, int32_t Interval, int32_t SubType);
int32_t AddDayTimeToTime(int32_t Time, int64_t Interval, int32_t SubType);
int32_t SubtractDayTimeFromTime(int32_t Time, int64_t Interval, int32_t SubType);
int64_t AddDayTimeToTimeStamp(int64_t TimeStamp, int64_t Interval, int32_t SubType);
int64_t SubtractDayTimeFromTimeStamp(int64_t TimeStamp, int64_t Interval, int32_t SubType);

// Differences, keeping only what the requested subtype can hold (90 minutes as HOUR is 1
// hour; 14 months as YEAR is 12 months). Year-month differences ignore the days.
int64_t SubtractDateFromDateAsDayTime(int32_t Date1, int32_t Date2, int32_t SubType);
int32_t SubtractDateFromDateAsYearMonth(int32_t Date1, int32_t Date2, int32_t SubType);
int64_t SubtractTimeFromTimeAsDayTime(int32_t Time1, int32_t Time2, int32_t SubType);
int64_t SubtractTimeStampFromTimeStampAsDayTime(int64_t TimeStamp1, int64_t TimeStamp2, int32_t SubType);

// Scaling scales the whole interval (INTERVAL '1-6' YEAR TO MONTH x 2 = 3-0) and keeps what
// the subtype can hold; division truncates toward zero (3 HOUR / 2 = 1 HOUR). A zero divisor
// raises EZeroDivide, a result beyond the integer type EOverflow.
int32_t MultiplyYearMonthInterval(int32_t Interval, int32_t SubType, int32_t Factor);
int32_t DivideYearMonthInterval(int32_t Interval, int32_t SubType, int32_t Divisor);
int64_t MultiplyDayTimeInterval(int64_t Interval, int32_t SubType, int64_t Factor);
int64_t DivideDayTimeInterval(int64_t Interval, int32_t SubType, int64_t Divisor);

}  // namespace kdb
