// User date, time, number and Boolean formats. A template holds each component as "%" and its
// upper-case letter; a delimiter is never a format letter of either case, so a "%" followed by
// a format letter always starts a component and any other "%" is a literal delimiter.
#include "engine/base/kdbstring_format.h"

#include <cmath>
#include <limits>

#include "engine/base/kdbdatetime.h"
#include "engine/base/kdberror.h"
#include "engine/base/kdbstring.h"
#include "platform/rtl/formatnum.h"

namespace kdb {

namespace {

// Turns a format string into a template plus a list of letter runs, then reads and writes dates
// and times by walking the two in step. ParseDateFormat or ParseTimeFormat has to fill the format
// structure before a reader or writer uses it, because the nth placeholder of the template belongs
// to the nth entry of Components. A bad format throws, while text that does not fit a format makes
// the reader return false. The number and Boolean routines keep no parsed format: the separator or
// the two words come with each call.
constexpr int32_t kFormatStringError = 1400;

// Template letters are stored in upper case, so a lower-case letter after "%" never counts as a
// placeholder. The format "%d" becomes "%%D": the first "%" is followed by another "%" and stays
// literal, the second starts the component.
bool IsUpperLetterOf(const TKDBCharSet& Letters, char16_t Ch) {
  return Ch >= u'A' && Ch <= u'Z' && Letters.CharInSet(Ch);
}

char16_t UpperAscii(char16_t Ch) {
  return Ch >= u'a' && Ch <= u'z' ? static_cast<char16_t>(Ch - u'a' + u'A') : Ch;
}

// Splits a format into its components (runs of one letter) and the template.
template <size_t N>
void SplitFormat(KStringView Format, const TKDBCharSet& Letters, KStringView TooMany,
                 std::array<KString, N>& Components, KString& Template, bool& ContainsDelimiters) {
  // "dd/MM/yyyy" gives the components DD, MM and YYYY and the template "%D/%M/%Y", with
  // ContainsDelimiters true; "yyyyMMdd" gives "%Y%M%D" and false. Unused entries stay empty, which
  // is how the callers detect missing components.
  Components = {};
  Template.clear();
  ContainsDelimiters = false;
  size_t count = 0;
  KString current;
  auto close = [&] {
    if (current.empty()) return;
    // Tested before the store below, so one component too many raises instead of writing past the
    // array. The raise never returns.
    if (count == N) RaiseFormatStringError(Format, TooMany);
    // Only the stored run is upper-cased; its length is kept because it later decides field width
    // and padding.
    for (char16_t& ch : current) ch = UpperAscii(ch);
    Template += u'%';
    Template += current.front();
    Components[count++].swap(current);
    current.clear();
  };
  for (char16_t ch : Format) {
    if (Letters.CharInSet(ch)) {
      if (!current.empty() && ch != current.back()) close();
      current += ch;
    } else {
      close();
      Template += ch;
      ContainsDelimiters = true;
    }
  }
  // A format that ends in a letter still has its last run open here; without this call that
  // component would be lost.
  close();
}

// The digits of one component: all of them, or at most Width when the format has no
// delimiters. False when there is none or the number is beyond any field.
bool ReadDigits(KStringView Text, size_t& At, size_t Width, int32_t& Value, size_t& Count) {
  // The 64-bit accumulator cannot overflow: it is at most the 32-bit maximum before each step, and
  // the step that exceeds it returns at once. On that return Value is untouched and At stands on
  // the offending digit.
  int64_t value = 0;
  // Leading zeros are counted too, which lets the date reader tell "05" from "0005" although both
  // have the value 5.
  Count = 0;
  while (At < Text.size() && IsDigitChar(Text[At]) && (Width == 0 || Count < Width)) {
    value = value * 10 + (Text[At] - u'0');
    if (value > std::numeric_limits<int32_t>::max()) return false;
    ++At;
    ++Count;
  }
  Value = static_cast<int32_t>(value);
  return Count > 0;
}

// Two-digit years fall in the hundred years from the current year - 50.
int32_t WindowedYear(int32_t TwoDigits) {
  // With a current year of 2024 the pivot is 1974, so the window runs from 1974 to 2073: 80 gives
  // 1980, while 30 first gives 1930, falls below the pivot and becomes 2030.
  const int32_t pivot = CurrentYear() - 50;
  int32_t year = (pivot / 100) * 100 + TwoDigits;
  if (year < pivot) year += 100;
  return year;
}

KString NumberText(int64_t Value, int32_t Width) {
  return PadWithZeros(LargeIntToStr(Value), Width);
}

// Calls Emit(component, letter) for each component of the template and copies every other
// character into the result.
template <size_t N, typename TEmit>
KString WriteTemplate(const TKDBCharSet& Letters, const KString& Template,
                      const std::array<KString, N>& Components, TEmit Emit) {
  KString out;
  size_t component = 0;
  for (size_t at = 0; at < Template.size(); ++at) {
    if (Template[at] == u'%' && at + 1 < Template.size() && IsUpperLetterOf(Letters, Template[at + 1]) &&
        component < N) {
      // Both indexes advance here: the component for the next placeholder, and the position onto
      // the letter so that the loop steps past it. Template and Components must therefore come
      // from the same split.
      out += Emit(Components[component++], Template[++at]);
    } else {
      out += Template[at];
    }
  }
  return out;
}

}  // namespace

// Always throws. Callers rely on that and go on after their checks as if the condition held.
void RaiseFormatStringError(KStringView Format, KStringView Reason) {
  throw EKDBException(kFormatStringError,
                      FormatText(u"Error in the format string %s (%s)", {KString(Format), KString(Reason)}));
}

void ParseDateFormat(KStringView Format, TKDBDateFormat& DateFormat) {
  // The split overwrites DateFormat before the checks below, so a format refused here leaves the
  // structure changed; it must not be used after the exception.
  SplitFormat(Format, DateFormatChars, u"Too many date components", DateFormat.Components,
              DateFormat.FormatString, DateFormat.ContainsDelimiters);
  for (const KString& component : DateFormat.Components) {
    const size_t size = component.size();
    // Components fill from the front, so a format with fewer than three runs shows up as an empty
    // entry here.
    if (size == 0) RaiseFormatStringError(Format, u"Missing year (y), month (m), or day (d) component");
    switch (component.front()) {
      case u'D':
        if (size > 2) RaiseFormatStringError(Format, u"Invalid day (d) component");
        break;
      case u'M':
        if (size > 2) RaiseFormatStringError(Format, u"Invalid month (m) component");
        break;
      default:
        // A three-letter year could be neither read nor written, so it is refused here.
        if (size != 2 && size != 4) RaiseFormatStringError(Format, u"Invalid year (y) component");
        break;
    }
  }
}

void ParseTimeFormat(KStringView Format, KStringView AM, KStringView PM, TKDBTimeFormat& TimeFormat) {
  SplitFormat(Format, TimeFormatChars, u"Too many time components", TimeFormat.Components,
              TimeFormat.FormatString, TimeFormat.ContainsDelimiters);
  TimeFormat.AM = KString(AM);
  TimeFormat.PM = KString(PM);
  for (size_t slot = 0; slot < TimeFormat.Components.size(); ++slot) {
    const KString& component = TimeFormat.Components[slot];
    const size_t size = component.size();
    if (size == 0) {
      // Only the first two slots are required; seconds, milliseconds and the 12-hour marker may be
      // absent. The test counts components and does not look at which letters they hold.
      if (slot < 2) RaiseFormatStringError(Format, u"Missing hour (h) or minute (m) component");
      continue;
    }
    switch (component.front()) {
      case u'H':
        if (size > 2) RaiseFormatStringError(Format, u"Invalid hour (h) component");
        break;
      case u'M':
        if (size > 2) RaiseFormatStringError(Format, u"Invalid minute (m) component");
        break;
      case u'N':
        if (size != 1) RaiseFormatStringError(Format, u"Invalid 12-hour (a) component");
        break;
      case u'S':
        if (size > 2) RaiseFormatStringError(Format, u"Invalid second (s) component");
        break;
      default:
        if (size != 1 && size != 3) RaiseFormatStringError(Format, u"Invalid millisecond (z) component");
        break;
    }
  }
}

bool StrToDateWithFormat(KStringView Text, const TKDBDateFormat& DateFormat, int32_t& Date) {
  Date = 0;
  const KString& templ = DateFormat.FormatString;
  TKDBDateParts parts;
  size_t at = 0, component = 0;
  for (size_t index = 0; index < templ.size() && at < Text.size(); ++index) {
    const char16_t ch = templ[index];
    if (ch == u'%' && index + 1 < templ.size() && IsUpperLetterOf(DateFormatChars, templ[index + 1]) &&
        component < DateFormat.Components.size()) {
      const KString& letters = DateFormat.Components[component++];
      ++index;
      int32_t value = 0;
      size_t count = 0;
      // With delimiters a component takes all digits up to the next other character, so
      // "3/15/2024" fits "MM/dd/yyyy". Without them the letter count is the only boundary: under
      // "yyyyMMdd", "20240315" is cut into 2024, 03 and 15.
      if (!ReadDigits(Text, at, DateFormat.ContainsDelimiters ? 0 : letters.size(), value, count))
        return false;
      switch (templ[index]) {
        // Only a two-letter year is windowed. Under "yyyy" the text "24" means the year 24 and
        // goes to EncodeDate as such.
        case u'Y':
          // More than two digits under a two-letter year are taken as the whole year.
          parts.Year = letters.size() == 2 && count <= 2 ? WindowedYear(value) : value;
          break;
        case u'M':
          parts.Month = value;
          break;
        default:
          parts.Day = value;
          break;
      }
    } else if (Text[at++] != ch) {
      // Delimiters must match exactly, code unit for code unit; case and width differences are not
      // forgiven.
      return false;
    }
  }
  // The fields have only been collected so far; whether they form a real date is decided by
  // EncodeDate.
  return EncodeDate(parts, Date, false);
}

bool StrToTimeWithFormat(KStringView Text, const TKDBTimeFormat& TimeFormat, int32_t& Time) {
  Time = 0;
  const KString& templ = TimeFormat.FormatString;
  TKDBTimeParts parts;
  // Remembered rather than applied at once, since a format may put the marker before the hour.
  enum { NoMarker, AMMarker, PMMarker } marker = NoMarker;
  size_t at = 0, component = 0;
  for (size_t index = 0; index < templ.size() && at < Text.size(); ++index) {
    const char16_t ch = templ[index];
    if (ch == u'%' && index + 1 < templ.size() && IsUpperLetterOf(TimeFormatChars, templ[index + 1]) &&
        component < TimeFormat.Components.size()) {
      const KString& letters = TimeFormat.Components[component++];
      ++index;
      if (templ[index] == u'N') {
        const size_t start = at;
        while (at < Text.size() && AMPMChars.CharInSet(Text[at])) ++at;
        // The word is the longest run of marker characters and must equal one of the two texts as
        // a whole, ignoring case. If both texts are the same, it is read as AM.
        const KStringView word = Text.substr(start, at - start);
        if (word.empty()) return false;
        if (EqualsIgnoreCase(word, TimeFormat.AM)) {
          marker = AMMarker;
        } else if (EqualsIgnoreCase(word, TimeFormat.PM)) {
          marker = PMMarker;
        } else {
          return false;
        }
        continue;
      }
      int32_t value = 0;
      size_t count = 0;
      if (!ReadDigits(Text, at, TimeFormat.ContainsDelimiters ? 0 : letters.size(), value, count))
        return false;
      switch (templ[index]) {
        case u'H':
          parts.Hour = value;
          break;
        case u'M':
          parts.Minute = value;
          break;
        case u'S':
          parts.Second = value;
          break;
        // The digits are a number of milliseconds, not a decimal fraction: "5" is 5 ms and "500"
        // is 500 ms.
        default:
          parts.MSecond = value;
          break;
      }
    } else if (Text[at++] != ch) {
      return false;
    }
  }
  // Applied once the hour is known, wherever the marker stands in the format.
  if (marker == AMMarker && parts.Hour == 12) parts.Hour = 0;
  // 3 PM becomes 15 and 12 PM stays 12. The bound also leaves an hour such as 15 as it is when PM
  // follows it.
  if (marker == PMMarker && parts.Hour < 12) parts.Hour += 12;
  return EncodeTime(parts, Time);
}

bool StrToDateTimeWithFormat(KStringView Text, const TKDBDateFormat& DateFormat,
                             const TKDBTimeFormat& TimeFormat, int64_t& TimeStamp) {
  TimeStamp = 0;
  // The first blank separates the halves, so later blanks belong to the time: "1/2/2024 3:05 PM"
  // is split into "1/2/2024" and "3:05 PM".
  const size_t blank = Text.find(u' ');
  if (blank == KStringView::npos) return false;
  int32_t date = 0, time = 0;
  if (!StrToDateWithFormat(Text.substr(0, blank), DateFormat, date) ||
      !StrToTimeWithFormat(Text.substr(blank + 1), TimeFormat, time))
    return false;
  // Assigned only after both halves were read, so TimeStamp remains 0 on failure.
  TimeStamp = date * MSecsPerDay + time;
  return true;
}

KString DateToStrWithFormat(int32_t Date, const TKDBDateFormat& DateFormat) {
  TKDBDateParts parts;
  DecodeDate(Date, parts);
  return WriteTemplate(DateFormatChars, DateFormat.FormatString, DateFormat.Components,
                       [&](const KString& letters, char16_t letter) -> KString {
                         switch (letter) {
                           case u'Y': {
                             // Four digits at least, so that fixed-width text reads back.
                             KString year = NumberText(parts.Year, 4);
                             // Padding comes first so that the cut finds its digits: year 5
                             // becomes "0005" and then "05", 2024 becomes "24". The century is
                             // lost, and reading back puts the year into the current window.
                             return letters.size() == 2 ? RightStr(year, 2) : year;
                           }
                           case u'M':
                             return NumberText(parts.Month, letters.size() == 2 ? 2 : 0);
                           default:
                             return NumberText(parts.Day, letters.size() == 2 ? 2 : 0);
                         }
                       });
}

KString TimeToStrWithFormat(int32_t Time, const TKDBTimeFormat& TimeFormat) {
  TKDBTimeParts parts;
  DecodeTime(Time, parts);
  bool twelveHour = false;
  for (const KString& component : TimeFormat.Components)
    twelveHour = twelveHour || (!component.empty() && component.front() == u'N');
  // Taken from the 24-hour value, before the reduction below makes 1 and 13 alike.
  const bool pm = parts.Hour >= 12;
  int32_t hour = parts.Hour;
  if (twelveHour) {
    // Hours 0 and 12 both reduce to 0 and are shown as 12: 0 is 12 AM, 12 is 12 PM, 13 is 1 PM.
    hour %= 12;
    if (hour == 0) hour = 12;
  }
  return WriteTemplate(TimeFormatChars, TimeFormat.FormatString, TimeFormat.Components,
                       [&](const KString& letters, char16_t letter) -> KString {
                         const int32_t width = static_cast<int32_t>(letters.size());
                         switch (letter) {
                           case u'H':
                             return NumberText(hour, width);
                           case u'M':
                             return NumberText(parts.Minute, width);
                           case u'S':
                             return NumberText(parts.Second, width);
                           case u'Z':
                             return NumberText(parts.MSecond, width);
                           default:
                             return pm ? TimeFormat.PM : TimeFormat.AM;
                         }
                       });
}

KString DateTimeToStrWithFormat(int64_t TimeStamp, const TKDBDateFormat& DateFormat,
                                const TKDBTimeFormat& TimeFormat) {
  return DateToStrWithFormat(TimeStampToDate(TimeStamp), DateFormat) + u' ' +
         TimeToStrWithFormat(TimeStampToTime(TimeStamp), TimeFormat);
}

bool StrToFloatWithFormat(KStringView Text, char16_t DecimalSeparator, double& Value) {
  Value = 0;
  const KString text = TrimBlanksAndLineBreaks(Text);
  const KString upper = UpperCaseText(text);
  // These words are matched before the numeric conversion and in any letter case; blanks and line
  // breaks around them are already trimmed.
  if (upper == u"NAN") {
    Value = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  if (upper == u"INF" || upper == u"+INF" || upper == u"-INF") {
    Value = upper.front() == u'-' ? -std::numeric_limits<double>::infinity()
                                  : std::numeric_limits<double>::infinity();
    return true;
  }
  // The chosen separator alone: a text that only the platform's separator makes a number is
  // not one in this format.
  TFormatSettings settings = FormatSettings;
  // Changes a local copy, so the process-wide FormatSettings keep their separator.
  settings.DecimalSeparator = DecimalSeparator;
  return TryTextToFloat(text, Value, settings);
}

KString FloatToStrWithFormat(double Value, char16_t DecimalSeparator) {
  // The view points at the by-value parameter, which outlives the call. Text without a point, such
  // as that of a whole number, has nothing to replace.
  return ReplaceText(FloatToSQLText(Value), u".", KStringView(&DecimalSeparator, 1), false);
}

bool StrToCurrWithFormat(KStringView Text, char16_t DecimalSeparator, Currency& Value) {
  return TryStrToCurrency(Text, DecimalSeparator, Value);
}

KString CurrToStrWithFormat(Currency Value, char16_t DecimalSeparator) {
  return ReplaceText(CurrToSQLText(Value, 0), u".", KStringView(&DecimalSeparator, 1), false);
}

bool StrToBooleanWithFormat(KStringView Text, KStringView TrueText, KStringView FalseText, bool& Value) {
  Value = false;
  // The result says whether the text was recognised, and Value what it means: the false text
  // returns true with Value false, an unknown word returns false. The true text is tried first and
  // wins if both are equal.
  if (EqualsIgnoreCase(Text, TrueText)) {
    Value = true;
    return true;
  }
  return EqualsIgnoreCase(Text, FalseText);
}

KString BooleanToStrWithFormat(bool Value, KStringView TrueText, KStringView FalseText) {
  return KString(Value ? TrueText : FalseText);
}

}  // namespace kdb
