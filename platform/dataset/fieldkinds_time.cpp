// The date and time kinds. Their field buffers hold what the engine's values write: a date
// as an int32 day number (0001-01-01 is day 1), a time as int32 milliseconds since midnight,
// a date-time as a double of milliseconds since day 0. TDateTime counts days from 1899-12-30.
#include <cmath>
#include <cstdio>

#include "platform/dataset/db.h"

namespace kdb {

namespace {

constexpr int64_t kMSecsPerDay = 86400000;
constexpr int32_t kDateDelta = 693594;      // day number of 1899-12-30
constexpr int32_t kUnixDateDelta = 719163;  // day number of 1970-01-01
// 250 eras of 400 years with 146097 days each: 250 * 146097 = 36524250, so the range covers the
// years 1 to 100000.
constexpr int32_t kMaxDate = 36524250;      // day number of 100000-12-31

// After a successful TryToDayAndTime, day lies in 1..kMaxDate and time in 0..86399999.
struct DayAndTime {
  int64_t day;   // day number
  int64_t time;  // milliseconds since midnight
};

[[noreturn]] void InvalidDateTime(KStringView text) {
  throw EConvertError(FormatMessage(SInvalidDateTime, {text}));
}

// A negative TDateTime keeps its time of day as a positive fraction: -1.25 is 1899-12-29 06:00.
bool TryToDayAndTime(TDateTime value, DayAndTime& result) {
  // Truncation goes towards zero, so the whole part of -1.25 is -1 (day 693593) and the remaining
  // 0.25, taken without its sign, is 21600000 ms or 06:00.
  double whole = std::trunc(value.Value);
  // NaN and infinity stay what they are through trunc and fail here, and the bound keeps the cast
  // to int64_t below within range.
  if (!std::isfinite(whole) || std::fabs(whole) > 4.0e7) return false;
  result.day = static_cast<int64_t>(whole) + kDateDelta;
  result.time = std::llround(std::fabs(value.Value - whole) * static_cast<double>(kMSecsPerDay));
  if (result.time >= kMSecsPerDay) {
    result.time = 0;
    result.day += value.Value < 0 ? -1 : 1;
  }
  return result.day >= 1 && result.day <= kMaxDate;
}

// The reverse of TryToDayAndTime. Before 1899-12-30 the fraction is subtracted, because the time
// of day counts away from zero there: day 693593 at 21600000 ms gives -1 - 0.25 = -1.25.
TDateTime FromDayAndTime(int64_t day, int64_t time) {
  double days = static_cast<double>(day - kDateDelta);
  double fraction = static_cast<double>(time) / static_cast<double>(kMSecsPerDay);
  return TDateTime{days < 0 ? days - fraction : days + fraction};
}

// Gregorian calendar over day numbers (proleptic), after the well-known civil-from-days method.
void DayToCivil(int64_t day, int64_t& year, int32_t& month, int32_t& dayOfMonth) {
  // Moves the origin to 0000-03-01. With years starting in March the leap day comes last and
  // cannot shift the months after it. Day 719163 (1970-01-01) gives z = 719468, era 4, doe 135080,
  // yoe 369, doy 306 and mp 10, hence day 1, month 1 and year 369 + 1600 + 1 = 1970.
  int64_t z = day - kUnixDateDelta + 719468;
  // Division truncates towards zero, so a negative z is lowered first to get the floor and keep
  // doe within 0..146096.
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // The five months from March to July have 153 days, and this pattern of lengths repeats from
  // August; mp is 0 for March and 11 for February.
  int64_t mp = (5 * doy + 2) / 153;
  dayOfMonth = static_cast<int32_t>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int32_t>(mp < 10 ? mp + 3 : mp - 9);
  year = yoe + era * 400 + (month <= 2 ? 1 : 0);
}

int64_t CivilToDay(int64_t year, int32_t month, int32_t dayOfMonth) {
  // January and February count as the last months of the year before, matching the March-based
  // years of DayToCivil.
  year -= month <= 2 ? 1 : 0;
  int64_t era = (year >= 0 ? year : year - 399) / 400;
  int64_t yoe = year - era * 400;
  // Day of the March-based year, from 0: March 1 gives (0 + 2) / 5 + 0 = 0 and January 1 gives
  // (153 * 10 + 2) / 5 + 0 = 306.
  int64_t doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + dayOfMonth - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468 + kUnixDateDelta;
}

// The month indexes the table directly, so the caller must have checked that it is within 1..12.
int32_t DaysInMonth(int64_t year, int32_t month) {
  static constexpr int32_t days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : days[month - 1];
}

// The width is a minimum: 7 becomes "07" at width 2, while the year 100000 keeps its six digits at
// width 4.
KString Digits(int64_t value, int width) {
  char text[32];
  std::snprintf(text, sizeof text, "%0*lld", width, static_cast<long long>(value));
  return KString(text, text + std::char_traits<char>::length(text));
}

KString DateText(int64_t day) {
  int64_t year;
  int32_t month, dayOfMonth;
  DayToCivil(day, year, month, dayOfMonth);
  char16_t sep = FormatSettings.DateSeparator;
  return Digits(year, 4) + sep + Digits(month, 2) + sep + Digits(dayOfMonth, 2);
}

KString TimeText(int64_t time) {
  char16_t sep = FormatSettings.TimeSeparator;
  KString text =
      Digits(time / 3600000, 2) + sep + Digits(time / 60000 % 60, 2) + sep + Digits(time / 1000 % 60, 2);
  // Milliseconds appear only when they are not zero, and after a full stop whatever
  // DecimalSeparator is; ParseTime accepts both signs.
  if (time % 1000 != 0) text += u'.' + Digits(time % 1000, 3);
  return text;
}

// Reads up to maxDigits decimal digits at pos; false when there is none.
bool ReadNumber(KStringView text, size_t& pos, int maxDigits, int64_t& value) {
  // Reading stops at maxDigits and leaves further digits at pos, so a month written "123" is read
  // as 12 and the caller then fails on the "3" where it expects a separator.
  size_t start = pos;
  value = 0;
  while (pos < text.size() && text[pos] >= u'0' && text[pos] <= u'9' &&
         pos - start < static_cast<size_t>(maxDigits))
    value = value * 10 + (text[pos++] - u'0');
  return pos > start;
}

bool ParseDate(KStringView text, int64_t& day) {
  size_t pos = 0;
  int64_t year, month, dayOfMonth;
  char16_t sep = FormatSettings.DateSeparator;
  // The bounds test must come before text[pos++], which both compares the separator and steps over
  // it.
  if (!ReadNumber(text, pos, 6, year) || pos >= text.size() || text[pos++] != sep) return false;
  if (!ReadNumber(text, pos, 2, month) || pos >= text.size() || text[pos++] != sep) return false;
  if (!ReadNumber(text, pos, 2, dayOfMonth) || pos != text.size()) return false;
  // The month has to pass this test before DaysInMonth uses it as an index.
  if (year < 1 || year > 100000 || month < 1 || month > 12) return false;
  if (dayOfMonth < 1 || dayOfMonth > DaysInMonth(year, static_cast<int32_t>(month))) return false;
  day = CivilToDay(year, static_cast<int32_t>(month), static_cast<int32_t>(dayOfMonth));
  return true;
}

// Seconds and the fraction are optional, so "6:05" gives 21900000. A fraction is read only after
// seconds.
bool ParseTime(KStringView text, int64_t& time) {
  size_t pos = 0;
  int64_t hours, minutes, seconds = 0, msecs = 0;
  char16_t sep = FormatSettings.TimeSeparator;
  if (!ReadNumber(text, pos, 2, hours) || pos >= text.size() || text[pos++] != sep) return false;
  if (!ReadNumber(text, pos, 2, minutes)) return false;
  if (pos < text.size() && text[pos] == sep) {
    ++pos;
    if (!ReadNumber(text, pos, 2, seconds)) return false;
    if (pos < text.size() && (text[pos] == u'.' || text[pos] == FormatSettings.DecimalSeparator)) {
      ++pos;
      size_t start = pos;
      if (!ReadNumber(text, pos, 3, msecs)) return false;
      // Scales a short fraction to milliseconds: ".5" becomes 500 and ".05" becomes 50. A fourth
      // decimal stays unread and fails the end test below.
      for (size_t width = pos - start; width < 3; ++width) msecs *= 10;
    }
  }
  if (pos != text.size() || hours > 23 || minutes > 59 || seconds > 59) return false;
  time = ((hours * 60 + minutes) * 60 + seconds) * 1000 + msecs;
  return true;
}

}  // namespace

TDateTimeField::TDateTimeField() : TField(ftDateTime, 0) {}

// A null field gives a default TDateTime, so callers that must tell null apart ask ReadIsNull
// first, as ReadAsString and ReadAsVariant do.
TDateTime TDateTimeField::ReadAsDateTime() const {
  switch (ReadDataType()) {
    case ftDate: {
      int32_t day = 0;
      if (!GetData(&day)) return TDateTime{};
      return FromDayAndTime(day, 0);
    }
    case ftTime: {
      int32_t time = 0;
      if (!GetData(&time)) return TDateTime{};
      // Day kDateDelta is zero in TDateTime terms, so a time field yields just the fraction of a
      // day.
      return FromDayAndTime(kDateDelta, time);
    }
    default: {
      double msecs = 0;
      if (!GetData(&msecs)) return TDateTime{};
      if (!std::isfinite(msecs) || msecs < 0) return TDateTime{};
      auto total = static_cast<int64_t>(msecs);
      return FromDayAndTime(total / kMSecsPerDay, total % kMSecsPerDay);
    }
  }
}

void TDateTimeField::WriteAsDateTime(TDateTime value) {
  if (ReadDataType() == ftTime) {
    // A time keeps only the time of day, whatever day came with it.
    if (!std::isfinite(value.Value))
      DatabaseErrorFmt(u"%s is not a valid value for field '%s'",
                       {FloatToStr(value.Value), ReadDisplayName()});
    double fraction = std::fabs(value.Value - std::trunc(value.Value));
    // A fraction just below 1 can round to 86400000; the remainder turns that into 0, midnight,
    // and keeps the stored value below one day.
    auto time =
        static_cast<int32_t>(std::llround(fraction * static_cast<double>(kMSecsPerDay)) % kMSecsPerDay);
    SetData(&time);
    return;
  }
  DayAndTime parts;
  bool valid = TryToDayAndTime(value, parts);
  if (!valid)
    DatabaseErrorFmt(u"%s is not a valid value for field '%s'", {FloatToStr(value.Value), ReadDisplayName()});
  if (ReadDataType() == ftDate) {
    // A date field drops the time of day. The day is at most kMaxDate here and fits an int32.
    auto day = static_cast<int32_t>(parts.day);
    SetData(&day);
    return;
  }
  // The largest product is about 3.2e15, below 2^53, so the double holds each millisecond count
  // exactly.
  double msecs = static_cast<double>(parts.day * kMSecsPerDay + parts.time);
  SetData(&msecs);
}

KString TDateTimeField::ReadAsString() const {
  if (ReadIsNull()) return KString();
  DayAndTime parts{};
  // A value outside the supported days reads as empty text instead of raising an error.
  if (!TryToDayAndTime(ReadAsDateTime(), parts)) return KString();
  switch (ReadDataType()) {
    case ftDate:
      return DateText(parts.day);
    case ftTime:
      return TimeText(parts.time);
    default:
      // Midnight is left out of the text; WriteAsString reads a date alone as midnight, so nothing
      // is lost.
      return parts.time == 0 ? DateText(parts.day) : DateText(parts.day) + u' ' + TimeText(parts.time);
  }
}

void TDateTimeField::WriteAsString(KStringView value) {
  while (!value.empty() && value.front() == u' ') value.remove_prefix(1);
  while (!value.empty() && value.back() == u' ') value.remove_suffix(1);
  if (value.empty()) {
    Clear();
    return;
  }
  // The first blank or T divides date from time, so "2024-03-01 06:00" and "2024-03-01T06:00" read
  // alike.
  size_t split = value.find_first_of(u" T");
  KStringView datePart = split == KStringView::npos ? value : value.substr(0, split);
  KStringView timePart = split == KStringView::npos ? KStringView() : value.substr(split + 1);
  while (!timePart.empty() && timePart.front() == u' ') timePart.remove_prefix(1);
  // A time given alone keeps this day: "06:00" written to a date-time field is stored as
  // 1899-12-30 06:00.
  int64_t day = kDateDelta;
  int64_t time = 0;
  if (split == KStringView::npos && !ParseDate(datePart, day)) {
    // One part: a date, else a time of day.
    day = kDateDelta;
    if (!ParseTime(datePart, time)) InvalidDateTime(value);
  } else if (split != KStringView::npos && (!ParseDate(datePart, day) || !ParseTime(timePart, time))) {
    InvalidDateTime(value);
  }
  WriteAsDateTime(FromDayAndTime(day, time));
}

Variant TDateTimeField::ReadAsVariant() const {
  if (ReadIsNull()) return Variant::Null();
  return Variant(ReadAsDateTime());
}

}  // namespace kdb
