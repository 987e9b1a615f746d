// SQL literal text: every value type's one text form, written and read back, the texts each
// parser refuses, and the number text routines. The forms must not follow the locale.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "datetime_helpers.h"
#include "engine/base/kdbstring.h"
#include "platform/rtl/formatnum.h"

using namespace kdb;
using kdb::testing_dates::Date;
using kdb::testing_dates::Stamp;

namespace {

// Valid fields never give a negative result, so the tables below can use -1 for a refused text.
int32_t Time(int32_t hour, int32_t minute, int32_t second = 0, int32_t msecond = 0) {
  return hour * MSecsPerHour + minute * MSecsPerMinute + second * MSecsPerSecond + msecond;
}

// Switches the process to a decimal comma for one test.
class DecimalCommaLocale : public ::testing::Test {
 protected:
  void SetUp() override {
    // The settings are global to the process, so they are saved whole before the first change.
    FSaved = FormatSettings;
    // Point and comma swap roles, so a routine that wrongly followed the locale would give visibly
    // different text or misread "1.5".
    FormatSettings.DecimalSeparator = u',';
    FormatSettings.ThousandSeparator = u'.';
  }
  // GoogleTest runs this even when an expectation in the test fails, so later tests get the former
  // settings back.
  void TearDown() override { FormatSettings = FSaved; }

 private:
  TFormatSettings FSaved;
};

}  // namespace

// Dates are day numbers with 1 as the first day of year 1. The year is padded to four digits but
// not limited to them.
TEST(SQLLiteralDates, WriteAndReadBack) {
  struct Case {
    int32_t date;
    const char16_t* text;
  } cases[] = {
      {1, u"0001-01-01"},
      {Date(2024, 3, 5), u"2024-03-05"},
      {Date(2024, 2, 29), u"2024-02-29"},
      {Date(100000, 12, 31), u"100000-12-31"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DateToSQLText(c.date), c.text);
    int32_t date = 0;
    EXPECT_TRUE(SQLTextToDate(c.text, date)) << ToUtf8(c.text);
    EXPECT_EQ(date, c.date) << ToUtf8(c.text);
  }
}

TEST(SQLLiteralDates, ParserAcceptsLooseAndRefusesInvalidText) {
  int32_t date = 0;
  EXPECT_TRUE(SQLTextToDate(u" 2024-3-5 ", date));
  EXPECT_EQ(date, Date(2024, 3, 5));
  // Extra leading zeros and line ends around the text are accepted. A leading tab is not, as the
  // last refused text shows.
  EXPECT_TRUE(SQLTextToDate(u"\r\n0002024-003-005\r\n", date));
  EXPECT_EQ(date, Date(2024, 3, 5));
  for (const char16_t* bad :
       {u"2024-02-30", u"2024-03-05 10:00", u"2024-03", u"2024/03/05", u"", u"-2024-03-05", u"0-01-01",
        u"2024-13-01", u"2024-+3-05", u"2024-03-05-01", u"99999999999999999999-1-1", u"\t2024-03-05"}) {
    EXPECT_FALSE(SQLTextToDate(bad, date)) << ToUtf8(bad);
    // The validity test must agree with the parser on every refused text.
    EXPECT_FALSE(IsDateText(bad)) << ToUtf8(bad);
  }
}

// The text is as short as the value allows: seconds appear only when seconds or milliseconds are
// not zero, and milliseconds only when they are not zero. 50 ms after midnight therefore needs
// "00:00:00.050", while midnight itself is "00:00".
TEST(SQLLiteralTimes, WriteMilitaryAndTwelveHourClock) {
  struct Case {
    int32_t time;
    const char16_t* military;
    const char16_t* civil;
  } cases[] = {
      {Time(13, 5), u"13:05", u"01:05 PM"},
      {Time(0, 0, 7), u"00:00:07", u"12:00:07 AM"},
      {Time(0, 0, 0, 50), u"00:00:00.050", u"12:00:00.050 AM"},
      {0, u"00:00", u"12:00 AM"},
      {Time(12, 0), u"12:00", u"12:00 PM"},
      {Time(11, 59, 59, 999), u"11:59:59.999", u"11:59:59.999 AM"},
      {Time(23, 1, 2, 3), u"23:01:02.003", u"11:01:02.003 PM"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TimeToSQLText(c.time, true), c.military);
    EXPECT_EQ(TimeToSQLText(c.time, false), c.civil);
    // Starts at -1 so that the midnight case, whose value is 0, cannot pass on an untouched
    // variable.
    int32_t time = -1;
    EXPECT_TRUE(SQLTextToTime(c.military, time)) << ToUtf8(c.military);
    EXPECT_EQ(time, c.time) << ToUtf8(c.military);
    EXPECT_TRUE(SQLTextToTime(c.civil, time)) << ToUtf8(c.civil);
    EXPECT_EQ(time, c.time) << ToUtf8(c.civil);
  }
}

// Missing fields count as zero, so "9" is 9:00 and an empty text is midnight. The digits after the
// point are a count of milliseconds, not a fraction: "15.25" is 15 s and 25 ms.
TEST(SQLLiteralTimes, ParserFillsMissingFieldsAndRefusesInvalidText) {
  struct Case {
    const char16_t* text;
    int32_t time;
  } cases[] = {
      {u"9", Time(9, 0)},
      {u"9:5", Time(9, 5)},
      {u"12:00 AM", 0},
      {u"12:30:15.25 PM", Time(12, 30, 15, 25)},
      {u"12:30 pm", Time(12, 30)},
      {u"1:02 am", Time(1, 2)},
      {u"", 0},
      {u"   ", 0},
      {u" 23:59:59.999 ", Time(23, 59, 59, 999)},
      {u"0009:0005", Time(9, 5)},
      {u"1.5", -1},  // "." only ends seconds
  };
  for (const Case& c : cases) {
    int32_t time = -1;
    const bool valid = SQLTextToTime(c.text, time);
    EXPECT_EQ(valid, c.time >= 0) << ToUtf8(c.text);
    if (c.time >= 0) {
      EXPECT_EQ(time, c.time) << ToUtf8(c.text);
    }
    EXPECT_EQ(IsTimeText(c.text), valid) << ToUtf8(c.text);
  }
  // The marker needs at least hours and minutes before it, exactly one blank in front and an hour
  // up to 12, which rules out "9 PM", "10:00  PM" and "13:00 PM". "10:00:00.1000" exceeds 999 ms.
  for (const char16_t* bad : {u"24:00", u"13:00 PM", u"10:60", u"10:00:60", u"10:00:00.1000", u"10:00 XM",
                              u"9 PM", u"10:00  PM", u"-1:00", u"a:b", u"10:00:00 AMX", u"+1:00"}) {
    int32_t time = 0;
    EXPECT_FALSE(SQLTextToTime(bad, time)) << ToUtf8(bad);
  }
}

// The second argument selects the 24-hour clock; False writes midnight as 12:00 AM.
TEST(SQLLiteralTimeStamps, WriteAndReadBack) {
  EXPECT_EQ(DateTimeToSQLText(Stamp(2024, 3, 5), true), u"2024-03-05 00:00");
  EXPECT_EQ(DateTimeToSQLText(Stamp(2024, 3, 5), false), u"2024-03-05 12:00 AM");
  EXPECT_EQ(DateTimeToSQLText(Stamp(2024, 3, 5, 18, 4, 5, 6), true), u"2024-03-05 18:04:05.006");
  int64_t stamp = 0;
  EXPECT_TRUE(SQLTextToDateTime(u"2024-03-05 18:04:05.006", stamp));
  EXPECT_EQ(stamp, Stamp(2024, 3, 5, 18, 4, 5, 6));
  // A date alone is taken as midnight, but a time alone is refused, since there is no date to
  // attach it to.
  EXPECT_TRUE(SQLTextToDateTime(u" 2024-03-05 ", stamp));
  EXPECT_EQ(stamp, Stamp(2024, 3, 5));
  EXPECT_TRUE(SQLTextToDateTime(u"2024-03-05 06:04:05 PM", stamp));
  EXPECT_EQ(stamp, Stamp(2024, 3, 5, 18, 4, 5));
  for (const char16_t* bad : {u"2024-03-05 25:00", u"2024-02-30 10:00", u"10:00", u""}) {
    EXPECT_FALSE(SQLTextToDateTime(bad, stamp)) << ToUtf8(bad);
    EXPECT_FALSE(IsDateTimeText(bad)) << ToUtf8(bad);
  }
}

// The value is a count of months: 14 is 1 * 12 + 2, written "1-02". The sign belongs to the whole
// interval and must be written even before a zero year, or -5 would come out as "0-05" and read
// back as +5.
TEST(SQLLiteralIntervals, YearMonthBothWays) {
  struct Case {
    int32_t value;
    int32_t subType;
    const char16_t* text;
  } cases[] = {
      {14, IntervalYearToMonth, u"1-02"},
      {12, IntervalYear, u"1"},
      {14, IntervalMonth, u"14"},
      {-14, IntervalYearToMonth, u"-1-02"},
      {-5, IntervalYearToMonth, u"-0-05"},
      {0, IntervalYearToMonth, u"0-00"},
      {-24, IntervalYear, u"-2"},
      {-7, IntervalMonth, u"-7"},
      {std::numeric_limits<int32_t>::max(), IntervalMonth, u"2147483647"},
      {std::numeric_limits<int32_t>::min(), IntervalYearToMonth, u"-178956970-08"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(YearMonthIntervalToSQLText(c.value, c.subType), c.text);
    int32_t value = 0;
    EXPECT_TRUE(SQLTextToYearMonthInterval(c.text, c.subType, value)) << ToUtf8(c.text);
    EXPECT_EQ(value, c.value) << ToUtf8(c.text);
  }
  // Kept out of the table because it cannot round-trip: the two months are dropped, and "1" reads
  // back as 12.
  EXPECT_EQ(YearMonthIntervalToSQLText(14, IntervalYear), u"1");  // only whole years are held

  int32_t value = 0;
  // The month field may exceed 11, giving 12 + 30 = 42.
  EXPECT_TRUE(SQLTextToYearMonthInterval(u"1-30", IntervalYearToMonth, value));
  EXPECT_EQ(value, 42);
  EXPECT_TRUE(SQLTextToYearMonthInterval(u" -0-005 ", IntervalYearToMonth, value));
  EXPECT_EQ(value, -5);
  // The text must have exactly the fields of its subtype, digits in each field and at most one
  // leading minus. 8 is not a year-month subtype, and 200000000 years would be 2400000000 months.
  struct Bad {
    const char16_t* text;
    int32_t subType;
  } bad[] = {{u"1", IntervalYearToMonth},    {u"1-", IntervalYearToMonth}, {u"1-2", IntervalYear},
             {u"--1", IntervalMonth},        {u"+1", IntervalMonth},       {u"1-02", 8},
             {u"200000000", IntervalYear},  // beyond the 32-bit month count
             {u"1--2", IntervalYearToMonth}, {u"", IntervalMonth}};
  for (const Bad& c : bad) {
    EXPECT_FALSE(SQLTextToYearMonthInterval(c.text, c.subType, value)) << ToUtf8(c.text);
    EXPECT_FALSE(IsYearMonthIntervalText(c.text, c.subType)) << ToUtf8(c.text);
  }
}

TEST(SQLLiteralIntervals, DayTimeBothWaysForEverySubtype) {
  // The sum is 86400000 + 3600000 + 60000 + 1000 + 1, so every field is 1 and a dropped or swapped
  // one shows in the text.
  const int64_t value = 90061001;  // 1 day 1:01:01.001
  // Subtypes add up their fields: 8 milliseconds, 16 seconds, 32 minutes, 64 hours and 128 days,
  // so 48 is minutes and seconds. The first field takes in all larger units, which makes a day and
  // an hour "25" in hours and 1501 minutes with the extra minute. The last column is the value
  // read back, without the units below the subtype.
  struct Case {
    int32_t subType;
    const char16_t* text;
    int64_t value;
  } cases[] = {
      {8, u"90061001", value},       {16, u"90061", 90061000},      {24, u"90061.001", value},
      {32, u"1501", 90060000},       {48, u"1501:01", 90061000},    {56, u"1501:01.001", value},
      {64, u"25", 90000000},         {96, u"25:01", 90060000},      {112, u"25:01:01", 90061000},
      {120, u"25:01:01.001", value}, {128, u"1", 86400000},         {192, u"1 1", 90000000},
      {224, u"1 1:01", 90060000},    {240, u"1 1:01:01", 90061000}, {248, u"1 1:01:01.001", value},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DayTimeIntervalToSQLText(value, c.subType), c.text) << c.subType;
    int64_t read = 0;
    EXPECT_TRUE(SQLTextToDayTimeInterval(c.text, c.subType, read)) << ToUtf8(c.text);
    EXPECT_EQ(read, c.value) << ToUtf8(c.text);
    // A negative value gets one minus in front of the whole text, and reading applies it to every
    // field.
    EXPECT_EQ(DayTimeIntervalToSQLText(-value, c.subType), u"-" + KString(c.text)) << c.subType;
    EXPECT_TRUE(SQLTextToDayTimeInterval(u"-" + KString(c.text), c.subType, read)) << ToUtf8(c.text);
    EXPECT_EQ(read, -c.value) << ToUtf8(c.text);
  }
}

TEST(SQLLiteralIntervals, DayTimeSignsLesserFieldsAndInvalidText) {
  // The whole seconds are zero, so the minus has to come from the value and not from the first
  // field.
  EXPECT_EQ(DayTimeIntervalToSQLText(-500, 24), u"-0.500");
  // When all that the subtype can hold is zero, no minus is written either.
  EXPECT_EQ(DayTimeIntervalToSQLText(-5, 128), u"0");  // nothing the subtype holds
  // This value has no positive 64-bit counterpart, so the writer cannot simply negate it.
  EXPECT_EQ(DayTimeIntervalToSQLText(std::numeric_limits<int64_t>::min(), 8), u"-9223372036854775808");
  int64_t value = 0;
  EXPECT_TRUE(SQLTextToDayTimeInterval(u"-0.500", 24, value));
  EXPECT_EQ(value, -500);
  EXPECT_TRUE(SQLTextToDayTimeInterval(u"1.5", 24, value));  // the field counts milliseconds
  EXPECT_EQ(value, 1005);
  EXPECT_TRUE(SQLTextToDayTimeInterval(u"1 30", 192, value));  // lesser fields are unbounded
  // 30 hours are not limited to 23 and are added to the day: 108000000 + 86400000 = 194400000.
  EXPECT_EQ(value, 30 * int64_t{MSecsPerHour} + MSecsPerDay);
  // The largest number a single field accepts; 2147483648 is among the refused texts below. The
  // product in milliseconds, about 1.86E17, needs 64 bits.
  EXPECT_TRUE(SQLTextToDayTimeInterval(u" 2147483647 ", 128, value));
  EXPECT_EQ(value, 2147483647 * MSecsPerDay);
  // Too few fields, too many, or the wrong separator for the subtype are refused, as are blanks or
  // signs inside the text. 40 is refused as a subtype because it joins minutes and milliseconds
  // without the seconds between them.
  struct Bad {
    const char16_t* text;
    int32_t subType;
  } bad[] = {{u"1", 24},         {u"1:30", 192},       {u"1 30", 96}, {u"1 1:01", 248},
             {u"2147483648", 8}, {u"1:-5", 48},        {u"1: 5", 48}, {u"x", 128},
             {u"1", 0},          {u"1", 40},           {u"", 8},      {u"--1", 16},
             {u"1.", 24},        {u"1 1:1:1.1.1", 248}};
  for (const Bad& c : bad) {
    EXPECT_FALSE(SQLTextToDayTimeInterval(c.text, c.subType, value)) << ToUtf8(c.text) << " " << c.subType;
    EXPECT_FALSE(IsDayTimeIntervalText(c.text, c.subType)) << ToUtf8(c.text);
  }
}

// Binary text has two hexadecimal digits for each byte, written in upper case and read in either,
// so an odd number of digits is refused.
TEST(SQLLiteralScalars, BinaryBooleanAndCharacterCodes) {
  EXPECT_EQ(BinaryToSQLText({0x0A, 0xFF}), u"0AFF");
  EXPECT_EQ(BinaryToSQLText({}), u"");
  TBytes bytes;
  EXPECT_TRUE(SQLTextToBinary(u"0aff", bytes));
  EXPECT_EQ(bytes, (TBytes{0x0A, 0xFF}));
  // The array still holds two bytes here, so the parser has to empty it for an empty text.
  EXPECT_TRUE(SQLTextToBinary(u"", bytes));
  EXPECT_TRUE(bytes.empty());
  for (const char16_t* bad : {u"ABC", u"G1", u"0 ", u"x0"})
    EXPECT_FALSE(SQLTextToBinary(bad, bytes)) << ToUtf8(bad);

  EXPECT_EQ(BooleanToSQLText(true), u"TRUE");
  EXPECT_EQ(BooleanToSQLText(false), u"FALSE");
  bool flag = false;
  // Blanks after the word are ignored, but the leading blank in " TRUE" is refused.
  EXPECT_TRUE(SQLTextToBoolean(u"true  ", flag));
  EXPECT_TRUE(flag);
  EXPECT_TRUE(SQLTextToBoolean(u"False", flag));
  EXPECT_FALSE(flag);
  for (const char16_t* bad : {u" TRUE", u"T", u"1", u"", u"TRUEX"}) EXPECT_FALSE(SQLTextToBoolean(bad, flag));

  char16_t ch = 0;
  EXPECT_TRUE(SQLTextToChar(u"#65", ch));
  EXPECT_EQ(ch, u'A');
  // 65601 is 65536 + 65, so the part above 16 bits falls away and leaves 'A'.
  EXPECT_TRUE(SQLTextToChar(u"#65601", ch));  // low 16 bits
  EXPECT_EQ(ch, u'A');
  for (const char16_t* bad : {u"65", u"#", u"#x", u"# 1"})
    EXPECT_FALSE(SQLTextToChar(bad, ch)) << ToUtf8(bad);
  EXPECT_TRUE(IsCharCodeText(u"#65535"));
  // The validity test differs from the parser: it takes a code without "#", which SQLTextToChar
  // refuses, and it rejects codes above 65535 instead of cutting them.
  EXPECT_TRUE(IsCharCodeText(u"0"));
  EXPECT_FALSE(IsCharCodeText(u"#65536"));
  EXPECT_FALSE(IsCharCodeText(u"#-1"));
}

// A control character closes the literal, is added as "#" with its code, and a new literal opens
// after it. Carriage return and line feed are exceptions and stay inside the quotes.
TEST(SQLLiteralScalars, QuotedTextDoublesQuotesAndPutsControlsOutside) {
  EXPECT_EQ(QuotedSQLText(u"a\tb"), u"'a'+#9+'b'");
  EXPECT_EQ(QuotedSQLText(u"O'Brien"), u"'O''Brien'");
  EXPECT_EQ(QuotedSQLText(u"line1\r\nline2"), u"'line1\r\nline2'");
  // The length is passed because a constructor from a plain literal would stop at the zero
  // character. A text that starts with a control character still begins with an empty literal, and
  // one that ends with one closes with an empty literal.
  EXPECT_EQ(QuotedSQLText(KString(u"\0x", 2)), u"''+#0+'x'");
  EXPECT_EQ(QuotedSQLText(u"x\x1F"), u"'x'+#31+''");
  EXPECT_EQ(QuotedSQLText(u""), u"''");
  EXPECT_EQ(QuotedSQLText(u"\x7F\x20"), u"'\x7F '");
}

// Plain notation is used from 0.0001 up to just below 1E15, and exponent notation outside that
// range, as 0.00005 and 1e15 show on either side.
TEST(SQLLiteralNumbers, FloatTextBothWays) {
  struct Case {
    double value;
    const char16_t* text;
  } cases[] = {
      {1.5, u"1.5"},       {-0.25, u"-0.25"},         {0, u"0"},       {100, u"100"},
      {0.0001, u"0.0001"}, {0.00005, u"5E-5"},        {1e15, u"1E15"}, {999999999999999, u"999999999999999"},
      {1.5e20, u"1.5E20"}, {-1.25e-10, u"-1.25E-10"}, {0.1, u"0.1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FloatToSQLText(c.value), c.text) << c.value;
    double value = 0;
    EXPECT_TRUE(SQLTextToFloat(c.text, value)) << ToUtf8(c.text);
    EXPECT_DOUBLE_EQ(value, c.value) << ToUtf8(c.text);
  }
  EXPECT_EQ(FloatToSQLText(1.0 / 3), u"0.333333333333333");  // 15 significant digits
  EXPECT_EQ(FloatToSQLText(0.1 + 0.2), u"0.3");
  // The value has 16 digits. Rounding to 15 gives 1E15, so the notation has to be chosen after
  // rounding, or this would be written in plain digits.
  EXPECT_EQ(FloatToSQLText(9.999999999999999e14), u"1E15");  // rounding moves it to the next decade
  EXPECT_EQ(FloatToSQLText(std::numeric_limits<double>::quiet_NaN()), u"NAN");
  EXPECT_EQ(FloatToSQLText(-std::numeric_limits<double>::infinity()), u"-INF");
  double value = 0;
  EXPECT_TRUE(SQLTextToFloat(u"nan", value));
  EXPECT_TRUE(std::isnan(value));
  // A plus sign is accepted before Inf, though "+1" is refused as a number. Case and surrounding
  // blanks do not matter.
  EXPECT_TRUE(SQLTextToFloat(u" +Inf ", value));
  EXPECT_EQ(value, std::numeric_limits<double>::infinity());
  EXPECT_TRUE(SQLTextToFloat(u"-INF", value));
  EXPECT_EQ(value, -std::numeric_limits<double>::infinity());
  EXPECT_TRUE(SQLTextToFloat(u"2.5e-3", value));
  EXPECT_DOUBLE_EQ(value, 0.0025);
  EXPECT_TRUE(SQLTextToFloat(u"1E+3", value));
  EXPECT_DOUBLE_EQ(value, 1000);
}

// Bad text fails in two ways: characters or signs out of place return False, while text that
// passes that check but gives no usable number raises EConvertError.
TEST(SQLLiteralNumbers, FloatTextRefusedOrRaised) {
  double value = 0;
  for (const char16_t* bad : {u"1,5", u"", u"+1", u"1.2.3", u"1E5E5", u"abc", u"1 5", u"1E--5", u"--1"}) {
    EXPECT_FALSE(SQLTextToFloat(bad, value)) << ToUtf8(bad);
    EXPECT_FALSE(IsFloatText(bad)) << ToUtf8(bad);
  }
  // Shaped like a number but none: a conversion error, which the validity test turns to False.
  for (const char16_t* raised : {u"1E", u"-", u".", u"1E5+", u"1E400"}) {
    // A caller of SQLTextToFloat has to expect the exception as well as False; IsFloatText gives
    // one answer for both.
    EXPECT_THROW(SQLTextToFloat(raised, value), EConvertError) << ToUtf8(raised);
    EXPECT_FALSE(IsFloatText(raised)) << ToUtf8(raised);
  }
  EXPECT_TRUE(IsFloatText(u"  -12.5e+2 "));
}

// Both directions are checked under the comma locale, because a writer and a parser that both
// followed it would still agree with each other.
TEST_F(DecimalCommaLocale, SQLFormsIgnoreTheLocale) {
  EXPECT_EQ(FloatToSQLText(1.5), u"1.5");
  EXPECT_EQ(CurrToSQLText(Currency::FromRaw(15000), 2), u"1.50");
  double value = 0;
  EXPECT_FALSE(SQLTextToFloat(u"1,5", value));
  EXPECT_TRUE(SQLTextToFloat(u"1.5", value));
  EXPECT_DOUBLE_EQ(value, 1.5);
  Currency money;
  EXPECT_TRUE(SQLTextToCurr(u"1.5", money));
  EXPECT_EQ(money.Value, 15000);
  // The message routines follow the locale when their caller passes its separator.
  EXPECT_EQ(PlatformDecimalSeparator(), u',');
  EXPECT_EQ(DoubleToStr(1.5, PlatformDecimalSeparator()), u"1,5");
  EXPECT_DOUBLE_EQ(StrToDouble(u"2,25", PlatformDecimalSeparator()), 2.25);
  EXPECT_EQ(StrToCurrency(u"2,25", PlatformDecimalSeparator()).Value, 22500);
  // A separator passed explicitly wins over the locale.
  EXPECT_EQ(DoubleToStr(1.5, u'.'), u"1.5");
  EXPECT_DOUBLE_EQ(StrToDouble(u"2.25", u'.'), 2.25);
  EXPECT_THROW(StrToDouble(u"2,25", u'.'), EConvertError);
  // FormatByteSize takes no separator and follows the locale: 1536 / 1024 is written "1,5KB".
  EXPECT_EQ(FormatByteSize(1536), u"1,5KB");
}

// The second argument is a minimum number of decimals. It pads 1.5 to "1.50" but never cuts, so
// -1.2345 keeps all four digits with 0.
TEST(SQLLiteralNumbers, CurrencyTextBothWays) {
  EXPECT_EQ(CurrToSQLText(Currency::FromRaw(15000), 2), u"1.50");
  EXPECT_EQ(CurrToSQLText(Currency::FromRaw(100000), 0), u"10");
  EXPECT_EQ(CurrToSQLText(Currency::FromRaw(-12345), 0), u"-1.2345");
  EXPECT_EQ(CurrToSQLText(Currency::FromRaw(12345678901234), 6), u"1234567890.123400");
  EXPECT_EQ(CurrToSQLText(Currency::FromRaw(std::numeric_limits<int64_t>::min()), 0),
            u"-922337203685477.5808");
  // A fifth decimal is rounded half away from zero: 0.00005 becomes raw 1 and -0.00005 becomes -1,
  // while 0.00004 becomes 0. The last two rows are the exact limits of the 64-bit raw value.
  struct Case {
    const char16_t* text;
    int64_t raw;
  } cases[] = {
      {u"1.5", 15000},
      {u"-0.0001", -1},
      {u"12", 120000},
      {u"0.00005", 1},
      {u"-0.00005", -1},
      {u"0.00004", 0},
      {u".5", 5000},
      {u"5.", 50000},
      {u"922337203685477.5807", std::numeric_limits<int64_t>::max()},
      {u"-922337203685477.5808", std::numeric_limits<int64_t>::min()},
  };
  for (const Case& c : cases) {
    Currency value;
    EXPECT_TRUE(SQLTextToCurr(c.text, value)) << ToUtf8(c.text);
    EXPECT_EQ(value.Value, c.raw) << ToUtf8(c.text);
  }
  Currency value;
  // Stricter than the float parser: surrounding blanks and exponents are refused.
  for (const char16_t* bad : {u"1,5", u" 1", u"1 ", u"1.2.3", u"1E3", u"+1", u"", u"--1"})
    EXPECT_FALSE(SQLTextToCurr(bad, value)) << ToUtf8(bad);
  // The largest amount is 922337203685477.5807, so 922337203685478 is well formed but out of
  // range. It raises, as do texts without a single digit.
  for (const char16_t* raised : {u"-", u".", u"-.", u"922337203685478"})
    EXPECT_THROW(SQLTextToCurr(raised, value), EConvertError) << ToUtf8(raised);
}

// The sign rule looks at the value and not at the minus, so "-0" passes as not negative. Text
// beyond 32 bits fails both integer tests but is still a large integer up to the 64-bit limits.
TEST(SQLLiteralNumbers, IntegerTextTests) {
  struct Case {
    const char16_t* text;
    bool integer;      // IsIntegerText(text, true)
    bool nonNegative;  // IsIntegerText(text, false)
    bool large;        // IsLargeIntText
  } cases[] = {
      {u"0", true, true, true},
      {u"-0", true, true, true},
      {u"007", true, true, true},
      {u"2147483647", true, true, true},
      {u"2147483648", false, false, true},
      {u"-2147483648", true, false, true},
      {u"-1", true, false, true},
      {u"9223372036854775807", false, false, true},
      {u"-9223372036854775808", false, false, true},
      {u"9223372036854775808", false, false, false},
      {u"+1", false, false, false},
      {u" 1", false, false, false},
      {u"1 ", false, false, false},
      {u"-", false, false, false},
      {u"", false, false, false},
      {u"1e3", false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsIntegerText(c.text, true), c.integer) << ToUtf8(c.text);
    EXPECT_EQ(IsIntegerText(c.text, false), c.nonNegative) << ToUtf8(c.text);
    EXPECT_EQ(IsLargeIntText(c.text), c.large) << ToUtf8(c.text);
  }
  int64_t value = 0;
  EXPECT_TRUE(TryStrToLargeInt(u"-9223372036854775808", value));
  EXPECT_EQ(value, std::numeric_limits<int64_t>::min());
}

TEST(NumberText, MessageRoutines) {
  // Written as a subtraction because 2147483648 on its own does not fit a 32-bit int.
  EXPECT_EQ(IntegerToStr(-2147483647 - 1), u"-2147483648");
  EXPECT_EQ(LargeIntToStr(std::numeric_limits<int64_t>::max()), u"9223372036854775807");
  EXPECT_EQ(ByteToHex(0x0A), u"0A");
  EXPECT_EQ(IntegerToHex(255), u"000000FF");
  // Hexadecimal text always has eight digits, and negative numbers appear in two's complement.
  EXPECT_EQ(IntegerToHex(-1), u"FFFFFFFF");
  EXPECT_EQ(DoubleToStr(0.5, u'.'), u"0.5");
  EXPECT_EQ(StrToInteger(u" 42 "), 42);
  EXPECT_THROW(StrToInteger(u"4x"), EConvertError);
  EXPECT_EQ(StrToLargeInt(u"-9000000000"), -9000000000);
  EXPECT_TRUE(StrToBoolean(u"true"));
  EXPECT_FALSE(StrToBoolean(u"FALSE"));
  // Besides the two words a number is accepted, with 0 as False and -1 as True.
  EXPECT_TRUE(StrToBoolean(u"-1"));
  EXPECT_FALSE(StrToBoolean(u"0"));
  EXPECT_THROW(StrToBoolean(u"yes"), EConvertError);
  // Surrounding blanks and exponents are accepted here, unlike in SQLTextToCurr. 1.23456 scales to
  // 12345.6 and rounds to 12346, and 1.5E2 is 150, raw 1500000.
  EXPECT_EQ(StrToCurrency(u" 1.23456 ", u'.').Value, 12346);
  EXPECT_EQ(StrToCurrency(u"1.5E2", u'.').Value, 1500000);
  EXPECT_THROW(StrToCurrency(u"1e20", u'.'), EConvertError);
  EXPECT_THROW(StrToDouble(u"x", u'.'), EConvertError);
}

// The size is divided by 1024 until it fits its unit, then rounded to two decimals without
// trailing zeros: 1029 / 1024 is 1.0048, which rounds to 1.00 and is written "1KB". The unit is
// fixed before rounding, so 1048575 stays at 1024KB. TB is the largest unit, and 2^63 / 2^40 gives
// 8388608.
TEST(NumberText, ByteSizes) {
  struct Case {
    int64_t size;
    const char16_t* text;
  } cases[] = {
      {0, u"0B"},
      {1023, u"1023B"},
      {1024, u"1KB"},
      {1536, u"1.5KB"},
      {1029, u"1KB"},        // 1.0048...
      {1034, u"1.01KB"},     // 1.0097...
      {1048575, u"1024KB"},  // rounds up but stays in its unit
      {int64_t{3} << 20, u"3MB"},
      {(int64_t{5} << 30) / 4, u"1.25GB"},
      {int64_t{1} << 40, u"1TB"},
      {std::numeric_limits<int64_t>::max(), u"8388608TB"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatByteSize(c.size), c.text) << c.size;
}
