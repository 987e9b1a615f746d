// Interval codecs and the interval arithmetic of SQL expressions. Day-time steps are exact
// millisecond arithmetic on the timestamp (carrying field by field through the calendar gives
// the same result), done in 64 bits and checked, so no amount is cut to 32 bits and no carry
// loop runs for long on a large interval. A time wraps around midnight as SQL's TIME does.
#include <climits>

#include "engine/base/kdbdatetime.h"

namespace kdb {

namespace {

struct TField {
  int32_t Bit;
  int64_t Unit;
  int64_t TKDBDayTimeParts::*Part;
};

constexpr TField kDayTimeFields[] = {
    {IntervalDay, MSecsPerDay, &TKDBDayTimeParts::Days},
    {IntervalHour, MSecsPerHour, &TKDBDayTimeParts::Hours},
    {IntervalMinute, MSecsPerMinute, &TKDBDayTimeParts::Minutes},
    {IntervalSecond, MSecsPerSecond, &TKDBDayTimeParts::Seconds},
    {IntervalMSecond, 1, &TKDBDayTimeParts::MSeconds},
};

[[noreturn]] void RaiseOverflow() {
  throw EOverflow(std::string_view("Interval arithmetic overflow"));
}

[[noreturn]] void RaiseZeroDivide() {
  throw EZeroDivide(std::string_view("Interval divided by zero"));
}

int64_t CheckedAdd(int64_t a, int64_t b) {
  int64_t sum;
  if (__builtin_add_overflow(a, b, &sum)) RaiseOverflow();
  return sum;
}

int64_t CheckedMultiply(int64_t a, int64_t b) {
  int64_t product;
  if (__builtin_mul_overflow(a, b, &product)) RaiseOverflow();
  return product;
}

int64_t CheckedDivide(int64_t a, int64_t b) {
  if (b == 0) RaiseZeroDivide();
  if (a == INT64_MIN && b == -1) RaiseOverflow();
  return a / b;
}

int64_t CheckedNegate(int64_t value) {
  if (value == INT64_MIN) RaiseOverflow();
  return -value;
}

int32_t ToInt32(int64_t value) {
  if (value < INT32_MIN || value > INT32_MAX) RaiseOverflow();
  return static_cast<int32_t>(value);
}

// The interval with only what the subtype can hold.
int64_t RecastDayTime(int64_t Interval, int32_t SubType) {
  TKDBDayTimeParts parts;
  DecodeDayTimeInterval(Interval, SubType, parts);
  return EncodeDayTimeInterval(parts);
}

int32_t RecastYearMonth(int64_t Interval, int32_t SubType) {
  TKDBYearMonthParts parts;
  DecodeYearMonthInterval(ToInt32(Interval), SubType, parts);
  return EncodeYearMonthInterval(parts);
}

// Date plus a number of months (64-bit, so no sum of parts overflows), clamped to the month's
// end; 0 when the result falls outside the valid dates.
int32_t AddMonthsToDate(int32_t Date, int64_t Months) {
  TKDBDateParts parts;
  DecodeDate(Date, parts);
  if (parts.Year == 0) return 0;
  int64_t monthIndex = int64_t{parts.Year} * 12 + (parts.Month - 1) + Months;
  int64_t year = monthIndex >= 0 ? monthIndex / 12 : -((-monthIndex + 11) / 12);
  int64_t month = monthIndex - year * 12 + 1;
  if (year < 1 || year > MaxYear) return 0;
  int32_t result;
  EncodeDate({static_cast<int32_t>(year), static_cast<int32_t>(month), parts.Day}, result, true);
  return result;
}

int64_t YearMonthAsMonths(int32_t Interval, int32_t SubType) {
  TKDBYearMonthParts parts;
  DecodeYearMonthInterval(Interval, SubType, parts);
  return int64_t{parts.Years} * 12 + parts.Months;
}

int64_t AddMonthsToTimeStamp(int64_t TimeStamp, int64_t Months) {
  int32_t date = AddMonthsToDate(TimeStampToDate(TimeStamp), Months);
  return date == 0 ? 0 : date * MSecsPerDay + TimeStampToTime(TimeStamp);
}

bool ValidTimeStamp(int64_t TimeStamp) {
  return TimeStamp >= MSecsPerDay && TimeStamp < (MaxDate + 1) * MSecsPerDay;
}

// Timestamp plus milliseconds; 0 when either end lies outside the valid dates.
int64_t AddMSecsToTimeStamp(int64_t TimeStamp, int64_t MSecs) {
  if (!ValidTimeStamp(TimeStamp)) return 0;
  int64_t result;
  if (__builtin_add_overflow(TimeStamp, MSecs, &result) || !ValidTimeStamp(result)) return 0;
  return result;
}

// The fields below a day, less whole days: days do not move a time, and a time wraps.
int64_t TimeOfDayPart(int64_t Interval, int32_t SubType) {
  TKDBDayTimeParts parts;
  DecodeDayTimeInterval(Interval, SubType, parts);
  parts.Days = 0;
  return EncodeDayTimeInterval(parts) % MSecsPerDay;
}

int32_t AddMSecsToTime(int32_t Time, int64_t MSecs) {
  if (Time < 0 || Time >= MSecsPerDay) return 0;
  int64_t wrapped = (Time + MSecs) % MSecsPerDay;
  return static_cast<int32_t>(wrapped < 0 ? wrapped + MSecsPerDay : wrapped);
}

}  // namespace

void DecodeYearMonthInterval(int32_t Interval, int32_t SubType, TKDBYearMonthParts& Parts) {
  Parts = {};
  if (SubType & IntervalYear) {
    Parts.Years = Interval / 12;
    if (SubType & IntervalMonth) Parts.Months = Interval % 12;
  } else if (SubType & IntervalMonth) {
    Parts.Months = Interval;
  }
}

int32_t EncodeYearMonthInterval(const TKDBYearMonthParts& Parts) {
  return ToInt32(CheckedAdd(CheckedMultiply(Parts.Years, 12), Parts.Months));
}

void DecodeDayTimeInterval(int64_t Interval, int32_t SubType, TKDBDayTimeParts& Parts) {
  Parts = {};
  int64_t rest = Interval;
  for (const TField& field : kDayTimeFields) {
    if (!(SubType & field.Bit)) continue;
    Parts.*field.Part = rest / field.Unit;
    rest %= field.Unit;
  }
}

int64_t EncodeDayTimeInterval(const TKDBDayTimeParts& Parts) {
  int64_t total = 0;
  for (const TField& field : kDayTimeFields)
    total = CheckedAdd(total, CheckedMultiply(Parts.*field.Part, field.Unit));
  return total;
}

int32_t AddYearMonthToDate(int32_t Date, int32_t Interval, int32_t SubType) {
  return AddMonthsToDate(Date, YearMonthAsMonths(Interval, SubType));
}

int32_t SubtractYearMonthFromDate(int32_t Date, int32_t Interval, int32_t SubType) {
  return AddMonthsToDate(Date, -YearMonthAsMonths(Interval, SubType));
}

int64_t AddYearMonthToTimeStamp(int64_t TimeStamp, int32_t Interval, int32_t SubType) {
  return AddMonthsToTimeStamp(TimeStamp, YearMonthAsMonths(Interval, SubType));
}

int64_t SubtractYearMonthFromTimeStamp(int64_t TimeStamp, int32_t Interval, int32_t SubType) {
  return AddMonthsToTimeStamp(TimeStamp, -YearMonthAsMonths(Interval, SubType));
}

int32_t AddDayTimeToTime(int32_t Time, int64_t Interval, int32_t SubType) {
  return AddMSecsToTime(Time, TimeOfDayPart(Interval, SubType));
}

int32_t SubtractDayTimeFromTime(int32_t Time, int64_t Interval, int32_t SubType) {
  return AddMSecsToTime(Time, -TimeOfDayPart(Interval, SubType));
}

int64_t AddDayTimeToTimeStamp(int64_t TimeStamp, int64_t Interval, int32_t SubType) {
  return AddMSecsToTimeStamp(TimeStamp, RecastDayTime(Interval, SubType));
}

int64_t SubtractDayTimeFromTimeStamp(int64_t TimeStamp, int64_t Interval, int32_t SubType) {
  int64_t amount = RecastDayTime(Interval, SubType);
  // The negation of the lowest 64-bit number is out of reach of any valid timestamp anyway.
  return amount == INT64_MIN ? 0 : AddMSecsToTimeStamp(TimeStamp, -amount);
}

int64_t SubtractDateFromDateAsDayTime(int32_t Date1, int32_t Date2, int32_t SubType) {
  return RecastDayTime((int64_t{Date1} - Date2) * MSecsPerDay, SubType);
}

int32_t SubtractDateFromDateAsYearMonth(int32_t Date1, int32_t Date2, int32_t SubType) {
  return RecastYearMonth(int64_t{MonthNumber(Date1)} - MonthNumber(Date2), SubType);
}

int64_t SubtractTimeFromTimeAsDayTime(int32_t Time1, int32_t Time2, int32_t SubType) {
  return RecastDayTime(int64_t{Time1} - Time2, SubType);
}

int64_t SubtractTimeStampFromTimeStampAsDayTime(int64_t TimeStamp1, int64_t TimeStamp2, int32_t SubType) {
  return RecastDayTime(CheckedAdd(TimeStamp1, CheckedNegate(TimeStamp2)), SubType);
}

int32_t MultiplyYearMonthInterval(int32_t Interval, int32_t SubType, int32_t Factor) {
  return RecastYearMonth(int64_t{RecastYearMonth(Interval, SubType)} * Factor, SubType);
}

int32_t DivideYearMonthInterval(int32_t Interval, int32_t SubType, int32_t Divisor) {
  return RecastYearMonth(CheckedDivide(RecastYearMonth(Interval, SubType), Divisor), SubType);
}

int64_t MultiplyDayTimeInterval(int64_t Interval, int32_t SubType, int64_t Factor) {
  return RecastDayTime(CheckedMultiply(RecastDayTime(Interval, SubType), Factor), SubType);
}

int64_t DivideDayTimeInterval(int64_t Interval, int32_t SubType, int64_t Divisor) {
  return RecastDayTime(CheckedDivide(RecastDayTime(Interval, SubType), Divisor), SubType);
}

}  // namespace kdb
