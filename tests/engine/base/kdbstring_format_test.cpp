// User date, time, number and Boolean formats: parsing formats (and the 1400 errors of bad ones),
// reading and writing dates, times and timestamps with them, and the separator and Boolean
// word conversions.
#include <gtest/gtest.h>

#include <cmath>

#include "datetime_helpers.h"
#include "engine/base/kdberror.h"
#include "engine/base/kdbstring.h"

using namespace kdb;
using kdb::testing_dates::Date;
using kdb::testing_dates::Stamp;

namespace {

// Returns the parsed format by value so a case can build one inline. A bad format leaves through
// the exception of ParseDateFormat, which FormatError turns into text.
TKDBDateFormat DateFormat(KStringView Format) {
  TKDBDateFormat format;
  ParseDateFormat(Format, format);
  return format;
}

// The marker words are stored in the format itself, so the same format string can be parsed with
// other words, as the last cases of ReadTimes do.
TKDBTimeFormat TimeFormat(KStringView Format, KStringView AM = u"AM", KStringView PM = u"PM") {
  TKDBTimeFormat format;
  ParseTimeFormat(Format, AM, PM, format);
  return format;
}

// Milliseconds since midnight, without range checks: Time(13, 15) is 13 * 3600000 + 15 * 60000 =
// 47700000.
int32_t Time(int32_t hour, int32_t minute, int32_t second = 0, int32_t msecond = 0) {
  return hour * MSecsPerHour + minute * MSecsPerMinute + second * MSecsPerSecond + msecond;
}

// The 1400 message of a format, or "" when it parses.
template <typename TParse>
KString FormatError(TParse Parse) {
  // Only EKDBException is caught, so any other exception still fails the calling test. A wrong
  // code is recorded as a failure, but the message is returned anyway, so the caller's comparison
  // also reports which format was involved.
  try {
    Parse();
  } catch (const EKDBException& error) {
    EXPECT_EQ(error.ErrorCode(), 1400);
    return error.ErrorMsg();
  }
  return KString();
}

}  // namespace

// Each run of one letter becomes a single placeholder in the template, whatever its length or
// case, while Components keeps the runs in upper case and in order of appearance. The length
// survives only in Components: "DD.M.yy" gives "%D.%M.%Y", with "YY" as its third component.
TEST(FormatStrings, DateFormatComponentsAndTemplate) {
  TKDBDateFormat iso = DateFormat(u"yyyy-mm-dd");
  EXPECT_EQ(iso.Components[0], u"YYYY");
  EXPECT_EQ(iso.Components[1], u"MM");
  EXPECT_EQ(iso.Components[2], u"DD");
  EXPECT_EQ(iso.FormatString, u"%Y-%M-%D");
  EXPECT_TRUE(iso.ContainsDelimiters);

  TKDBDateFormat packed = DateFormat(u"yyyymmdd");
  EXPECT_EQ(packed.FormatString, u"%Y%M%D");
  // Without delimiters the lengths of the runs are the only guide for cutting up digits, as when
  // "yyyymmdd" reads "20240305".
  EXPECT_FALSE(packed.ContainsDelimiters);

  TKDBDateFormat european = DateFormat(u"DD.M.yy");
  EXPECT_EQ(european.FormatString, u"%D.%M.%Y");
  EXPECT_EQ(european.Components[2], u"YY");

  TKDBTimeFormat civil = TimeFormat(u"hh:mm:ss.zzz n");
  EXPECT_EQ(civil.FormatString, u"%H:%M:%S.%Z %N");
  // The marker is the fifth run after hh, mm, ss and zzz, hence index 4.
  EXPECT_EQ(civil.Components[4], u"N");
  EXPECT_EQ(civil.AM, u"AM");
}

TEST(FormatStrings, BadFormatsRaise1400WithTheirReason) {
  struct Case {
    const char16_t* format;
    const char16_t* reason;  // "" when the format is valid
  } dates[] = {
      {u"dd/mm/yy/dd", u"Too many date components"},
      {u"ddmmyyyyd", u"Too many date components"},
      {u"dd/mm", u"Missing year (y), month (m), or day (d) component"},
      {u"", u"Missing year (y), month (m), or day (d) component"},
      {u"ddd/mm/yyyy", u"Invalid day (d) component"},
      {u"dd/mmm/yyyy", u"Invalid month (m) component"},
      {u"y/m/d", u"Invalid year (y) component"},
      {u"dd/mm/yyyyy", u"Invalid year (y) component"},
      {u"dd/mm/yyy", u"Invalid year (y) component"},
      {u"dD/mm/yyyy", u"Too many date components"},  // letters differing in case are two components
      {u"mm-dd-yyyy", u""},
      {u"dd hh mm yy", u""},  // h is a delimiter in a date
  };
  for (const Case& c : dates) {
    // The expected message repeats the format as it was given and adds the reason in parentheses.
    // A valid format expects the empty string that FormatError returns when nothing is raised.
    const KString expected =
        *c.reason ? u"Error in the format string " + KString(c.format) + u" (" + c.reason + u")" : KString();
    EXPECT_EQ(FormatError([&] { DateFormat(c.format); }), expected) << ToUtf8(c.format);
  }
  // Hour and minute are required, while seconds, milliseconds and the marker are optional. The
  // marker is written "n" and must be a single letter, although its error text names it (a). Five
  // components are the limit, so the sixth run in the last case is refused.
  Case times[] = {
      {u"hh:mm n", u""},
      {u"h:m:s.z", u""},
      {u"n hh:mm", u""},
      {u"hh:nn", u"Invalid 12-hour (a) component"},
      {u"hh:mm:zz", u"Invalid millisecond (z) component"},
      {u"hhh:mm", u"Invalid hour (h) component"},
      {u"hh:mmm", u"Invalid minute (m) component"},
      {u"hh:mm:sss", u"Invalid second (s) component"},
      {u"hh", u"Missing hour (h) or minute (m) component"},
      {u"hh:mm:ss.zzz n h", u"Too many time components"},
  };
  for (const Case& c : times) {
    const KString expected =
        *c.reason ? u"Error in the format string " + KString(c.format) + u" (" + c.reason + u")" : KString();
    EXPECT_EQ(FormatError([&] { TimeFormat(c.format); }), expected) << ToUtf8(c.format);
  }
  // Raised directly to check Message(), which puts a prefix with the error number before the text.
  // FormatError compares ErrorMsg(), which has no such prefix.
  try {
    RaiseFormatStringError(u"x", u"why");
    FAIL() << "no exception";
  } catch (const EKDBException& error) {
    EXPECT_EQ(KString(error.Message()), u"Kelvra Error #1400 Error in the format string x (why)");
  }
}

// With delimiters a field may have fewer digits than its letters, so "5/3/2024" fits "dd/mm/yyyy",
// but it may not be empty and the delimiter must match exactly.
TEST(FormatStrings, ReadDates) {
  struct Case {
    const char16_t* format;
    const char16_t* text;
    int32_t date;  // 0 when the text is refused
  } cases[] = {
      {u"yyyymmdd", u"20240305", Date(2024, 3, 5)},
      {u"yyyymmdd", u"20240305xyz", Date(2024, 3, 5)},  // text beyond the template is ignored
      {u"dd/mm/yyyy", u"5/3/2024", Date(2024, 3, 5)},
      {u"dd/mm/yyyy", u"05/03/2024", Date(2024, 3, 5)},
      {u"mm-dd-yyyy", u"03-05-2024", Date(2024, 3, 5)},
      {u"yyyy%mm%dd", u"2024%03%05", Date(2024, 3, 5)},  // a "%" delimiter
      {u"dd/mm/yyyy", u"5-3-2024", 0},
      {u"dd/mm/yyyy", u"30/02/2024", 0},
      {u"dd/mm/yyyy", u"/3/2024", 0},
      {u"dd/mm/yyyy", u"5/3", 0},
      {u"dd/mm/yyyy", u"", 0},
      {u"dd/mm/yyyy", u"5/3/99999999999", 0},
      {u"dd/mm/yy", u"5/3/2024", Date(2024, 3, 5)},  // more digits than a two-letter year: the whole year
  };
  for (const Case& c : cases) {
    // Starting at -1 shows that a refused text sets the result to 0 instead of leaving it alone. 0
    // can stand for refusal in the table because day numbers start at 1.
    int32_t date = -1;
    EXPECT_EQ(StrToDateWithFormat(c.text, DateFormat(c.format), date), c.date != 0) << ToUtf8(c.text);
    EXPECT_EQ(date, c.date) << ToUtf8(c.text);
  }
}

TEST(FormatStrings, TwoDigitYearsFallInAHundredYearWindow) {
  // The window starts 50 years before the current year and spans 100 years, so every two-digit
  // year has exactly one match. If the current year were 2024, 74 to 99 would mean 1974 to 1999
  // and 0 to 73 would mean 2000 to 2073.
  const int32_t pivot = CurrentYear() - 50;
  const TKDBDateFormat format = DateFormat(u"yymmdd");
  for (int32_t twoDigits = 0; twoDigits < 100; ++twoDigits) {
    // The padding matters because "yymmdd" has no delimiters: 5 must become "050101", as "50101"
    // would be cut after 50.
    KString text = PadWithZeros(IntToKStr(twoDigits), 2) + u"0101";
    int32_t date = 0;
    // Stops the test on a refusal, since decoding the date would then tell nothing.
    ASSERT_TRUE(StrToDateWithFormat(text, format, date)) << ToUtf8(text);
    TKDBDateParts parts;
    DecodeDate(date, parts);
    EXPECT_GE(parts.Year, pivot);
    EXPECT_LE(parts.Year, pivot + 99);
    EXPECT_EQ(parts.Year % 100, twoDigits);
  }
}

// Two letters pad to two digits and one letter does not, so March is "03" under mm and "3" under
// m. "yyyy" pads year 812 to "0812", and "yy" keeps the last two digits.
TEST(FormatStrings, WriteDatesAndReadThemBack) {
  struct Case {
    const char16_t* format;
    int32_t date;
    const char16_t* text;
  } cases[] = {
      {u"yyyy-mm-dd", Date(2024, 3, 5), u"2024-03-05"},   {u"d/m/yyyy", Date(2024, 3, 5), u"5/3/2024"},
      {u"dd.mm.yy", Date(2024, 3, 5), u"05.03.24"},       {u"yyyymmdd", Date(812, 11, 9), u"08121109"},
      {u"yyyy%mm%dd", Date(2024, 12, 25), u"2024%12%25"},
  };
  for (const Case& c : cases) {
    TKDBDateFormat format = DateFormat(c.format);
    EXPECT_EQ(DateToStrWithFormat(c.date, format), c.text) << ToUtf8(c.format);
    int32_t date = 0;
    // "05.03.24" comes back as 2024 through the hundred-year window, as the text itself no longer
    // holds the century.
    EXPECT_TRUE(StrToDateWithFormat(c.text, format, date)) << ToUtf8(c.text);
    EXPECT_EQ(date, c.date) << ToUtf8(c.text);
  }
}

// Under a marker, hour 12 counts as 0 before PM adds twelve: 12:15 am is 0:15, 12:15 PM stays
// 12:15 and 01:15 PM is 13:15. An empty text reads as midnight, whereas the date reader refuses
// one.
TEST(FormatStrings, ReadTimes) {
  struct Case {
    const char16_t* format;
    const char16_t* text;
    int32_t time;  // -1 when the text is refused
  } cases[] = {
      {u"hh:mm n", u"12:15 am", Time(0, 15)},
      {u"hh:mm n", u"01:15 PM", Time(13, 15)},
      {u"hh:mm n", u"12:15 PM", Time(12, 15)},
      {u"hh:mm n", u"01:15 XM", -1},
      {u"hh:mm n", u"01:15", Time(1, 15)},      // the text may end before the marker
      {u"n hh:mm", u"PM 01:15", Time(13, 15)},  // the marker may come before the hour
      {u"hh:mm:ss.zzz", u"23:59:59.999", Time(23, 59, 59, 999)},
      {u"hhmmsszzz", u"235959999", Time(23, 59, 59, 999)},
      {u"hhmm", u"0930", Time(9, 30)},
      {u"h:m", u"9:5", Time(9, 5)},
      {u"hh:mm", u"24:00", -1},
      {u"hh:mm", u"9-30", -1},
      {u"hh:mm", u"", 0},
  };
  for (const Case& c : cases) {
    int32_t time = -1;
    const bool valid = StrToTimeWithFormat(c.text, TimeFormat(c.format), time);
    EXPECT_EQ(valid, c.time >= 0) << ToUtf8(c.format) << " / " << ToUtf8(c.text);
    // The result is compared only after success, so nothing is promised here about its value after
    // a refusal.
    if (valid) {
      EXPECT_EQ(time, c.time) << ToUtf8(c.text);
    }
  }
  int32_t time = 0;
  EXPECT_TRUE(StrToTimeWithFormat(u"3.15 nachm", TimeFormat(u"h.mm n", u"vorm", u"nachm"), time) == false)
      << "only a, m and p form a marker";
  // Same format as the refused call above with only the marker words changed, and PM turns hour 3
  // into 15.
  EXPECT_TRUE(StrToTimeWithFormat(u"3.15 pm", TimeFormat(u"h.mm n", u"am", u"pm"), time));
  EXPECT_EQ(time, Time(15, 15));
}

// A marker in the format switches the hour to the twelve-hour clock wherever the marker stands:
// 0:05 becomes 12:05 AM and 18:30 becomes "PM 0630".
TEST(FormatStrings, WriteTimesAndTimeStamps) {
  TKDBTimeFormat civil = TimeFormat(u"hh:mm n");
  EXPECT_EQ(TimeToStrWithFormat(Time(13, 15), civil), u"01:15 PM");
  EXPECT_EQ(TimeToStrWithFormat(Time(0, 5), civil), u"12:05 AM");
  EXPECT_EQ(TimeToStrWithFormat(Time(12, 0), civil), u"12:00 PM");
  EXPECT_EQ(TimeToStrWithFormat(Time(11, 59), civil), u"11:59 AM");
  // A single z writes the plain millisecond count, so 8 ms is "8" here and "008" under zzz; it
  // does not mean tenths.
  EXPECT_EQ(TimeToStrWithFormat(Time(9, 5, 7, 8), TimeFormat(u"h:m:s.z")), u"9:5:7.8");
  EXPECT_EQ(TimeToStrWithFormat(Time(9, 5, 7, 8), TimeFormat(u"hh:mm:ss.zzz")), u"09:05:07.008");
  EXPECT_EQ(TimeToStrWithFormat(Time(18, 30), TimeFormat(u"n hhmm")), u"PM 0630");

  TKDBDateFormat date = DateFormat(u"dd/mm/yyyy");
  const int64_t stamp = Stamp(2024, 3, 5, 13, 15);
  // The stamp is the date text, one blank and the time text. Reading needs both parts, unlike the
  // SQL literal form, which takes a date alone as midnight.
  EXPECT_EQ(DateTimeToStrWithFormat(stamp, date, civil), u"05/03/2024 01:15 PM");
  int64_t read = 0;
  EXPECT_TRUE(StrToDateTimeWithFormat(u"05/03/2024 01:15 PM", date, civil, read));
  EXPECT_EQ(read, stamp);
  EXPECT_FALSE(StrToDateTimeWithFormat(u"05/03/2024", date, civil, read));
  EXPECT_FALSE(StrToDateTimeWithFormat(u"05/03/2024 25:00 PM", date, civil, read));
  EXPECT_FALSE(StrToDateTimeWithFormat(u"31/02/2024 01:00 PM", date, civil, read));
}

// The chosen separator replaces the point rather than joining it, so "1.5" is refused under a
// comma. Blanks and line ends around the number are ignored.
TEST(FormatStrings, NumbersWithAChosenSeparator) {
  double value = 0;
  EXPECT_TRUE(StrToFloatWithFormat(u"1,5", u',', value));
  EXPECT_DOUBLE_EQ(value, 1.5);
  EXPECT_TRUE(StrToFloatWithFormat(u" -2,5E3 \r\n", u',', value));
  EXPECT_DOUBLE_EQ(value, -2500);
  EXPECT_FALSE(StrToFloatWithFormat(u"1.5", u',', value));
  EXPECT_FALSE(StrToFloatWithFormat(u"abc", u'.', value));
  EXPECT_FALSE(StrToFloatWithFormat(u"", u'.', value));
  EXPECT_TRUE(StrToFloatWithFormat(u"nan", u'.', value));
  EXPECT_TRUE(std::isnan(value));
  EXPECT_TRUE(StrToFloatWithFormat(u"-Inf", u'.', value));
  EXPECT_EQ(value, -INFINITY);
  EXPECT_EQ(FloatToStrWithFormat(1.5, u','), u"1,5");
  EXPECT_EQ(FloatToStrWithFormat(-1.25e-10, u','), u"-1,25E-10");

  Currency money;
  EXPECT_TRUE(StrToCurrWithFormat(u"12,3456", u',', money));
  // Currency holds ten-thousandths in an integer, so 12.3456 is 123456.
  EXPECT_EQ(money.Value, 123456);
  EXPECT_FALSE(StrToCurrWithFormat(u"12.34", u',', money));
  // A refused text resets the amount, here from 123456 to 0.
  EXPECT_EQ(money.Value, 0);
  // Scaled by 10000 this exceeds 64 bits. The overflow is reported as False here, while
  // SQLTextToCurr raises EConvertError for an amount that is too large.
  EXPECT_FALSE(StrToCurrWithFormat(u"99999999999999999", u'.', money));
  EXPECT_EQ(CurrToStrWithFormat(Currency::FromRaw(-15000), u','), u"-1,5");
}

// Words are matched without regard to case when read, but written exactly as passed. A text that
// is neither word is refused rather than taken as False.
TEST(FormatStrings, BooleansWithChosenWords) {
  bool value = false;
  EXPECT_TRUE(StrToBooleanWithFormat(u"ja", u"Ja", u"Nein", value));
  EXPECT_TRUE(value);
  EXPECT_TRUE(StrToBooleanWithFormat(u"NEIN", u"Ja", u"Nein", value));
  EXPECT_FALSE(value);
  EXPECT_FALSE(StrToBooleanWithFormat(u"vielleicht", u"Ja", u"Nein", value));
  EXPECT_EQ(BooleanToStrWithFormat(true, u"Y", u"N"), u"Y");
  EXPECT_EQ(BooleanToStrWithFormat(false, u"Y", u"N"), u"N");
}
