// Conversions of typed values: the text form of every type both ways, the getters and setters
// between all types, and their conversion, range and truncation errors.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "engine/base/kdbdatetime.h"
#include "engine/base/kdbstring_literal.h"
#include "tests/engine/base/datetime_helpers.h"
#include "tests/engine/base/value_helpers.h"

using namespace kdb;
using namespace kdb::testing_values;
using kdb::testing_dates::Date;
using kdb::testing_dates::Stamp;

namespace {
// Checks typed values mostly through tables, whose rows give a type, a stored text or a setter
// call, and the expected text or kind of error. Make builds a value from a TType, From fills one
// through WriteAsString, and Outcome turns a result or a thrown EKDBException into a single
// string, so that rows for success and failure share one table. Because the getter table stores
// its input as text, it depends on the parsing that the text tests check. The remaining tests
// cover exact messages, streams, variants and code pages.
struct TType {
  int32_t DataType;
  int32_t SubType = 0;
  int32_t Length = 0;
  int32_t Scale = 0;
};

// Many rows share one EXPECT line, so a failure has to print the type to show which row it came
// from.
std::ostream& operator<<(std::ostream& os, const TType& type) {
  return os << "type " << type.DataType << "/" << type.SubType << "(" << type.Length << "," << type.Scale
            << ")";
}

// The new value holds no data yet: an Integer made here reads as a null variant.
std::unique_ptr<TKDBContainedValue> Make(const TType& Type) {
  return MakeValue(Type.DataType, Type.SubType, Type.Length, Type.Scale);
}

// A value of Type holding what its own text form Text says.
std::unique_ptr<TKDBContainedValue> From(const TType& Type, const char* Text) {
  auto value = Make(Type);
  // Throws when the text does not fit the type. Callers that expect a refusal therefore have to
  // call From inside Outcome.
  value->WriteAsString(FromUtf8(Text));
  return value;
}

// What an action gives: its result, or the kind of value error it raises.
std::string Outcome(const std::function<std::string()>& Action) {
  try {
    return Action();
  } catch (const EKDBException& error) {
    std::string message = ToUtf8(error.ErrorMsg());
    // An engine error with another code keeps its number, so it cannot pass for one of the three
    // kinds the tables expect.
    if (error.ErrorCode() != ValueErrorCode) return "error " + std::to_string(error.ErrorCode());
    if (message.find("conversion error") != std::string::npos) return "conversion error";
    if (message.find("out of the range") != std::string::npos) return "range error";
    if (message.find("truncation") != std::string::npos) return "truncation error";
    // An unknown wording is returned whole, which makes the failed comparison show the actual
    // message.
    return message;
  }
}

template <typename T>
std::string Str(T Value) {
  // Booleans need their own branch, since std::to_string would give 1 or 0. The lower case also
  // sets a getter's bool apart from TRUE, the text form of a Boolean value.
  if constexpr (std::is_same_v<T, bool>)
    return Value ? "true" : "false";
  else
    return std::to_string(Value);
}

const TType kVarChar{DataTypeCharacter};
const TType kClob{DataTypeLargeObject, SubTypeCLOB};
const TType kVarByte{DataTypeBytes};
// Without a subtype the object is binary and its text form is hexadecimal; kClob holds characters.
const TType kBlob{DataTypeLargeObject};
const TType kBoolean{DataTypeBoolean};
const TType kSmallInt{DataTypeSmallInt};
const TType kInteger{DataTypeInteger};
const TType kBigInt{DataTypeBigInt};
const TType kFloat{DataTypeFloat};
const TType kDecimal2{DataTypeDecimal, 0, 0, 2};
// Four decimals match the scale of Currency, whose raw 15000 stands for 1.5.
const TType kDecimal4{DataTypeDecimal, 0, 0, 4};
const TType kDate{DataTypeDate};
const TType kTime{DataTypeTime};
const TType kTimeStamp{DataTypeTimeStamp};
const TType kMonths{DataTypeYearMonthInterval, IntervalMonth};
const TType kYears{DataTypeYearMonthInterval, IntervalYear};
// The subtype decides how the same number of months is written: 14 is 1-02 here, but 1 for kYears,
// which drops the odd months.
const TType kYearsToMonths{DataTypeYearMonthInterval, IntervalYearToMonth};
const TType kHours{DataTypeDayTimeInterval, IntervalHour};
const TType kDays{DataTypeDayTimeInterval, IntervalDay};
const TType kDayToMSecond{DataTypeDayTimeInterval, DayToMSecond};
// Field subtypes are added up to name a combined interval, here days and hours without minutes.
const TType kDayToHour{DataTypeDayTimeInterval, IntervalDay + IntervalHour};
// The length matters for conversions: four bytes 01000000 read as the integer 1, while three bytes
// are refused.
TType Fixed(int32_t Length) {
  return TType{DataTypeBytes, SubTypeFixed, Length};
}
}  // namespace

TEST(ValueText, EveryTypeReadsBackItsOwnTextForm) {
  // Written and Read differ where the text is normalised. Hex digits become upper case, 1.255 is
  // rounded to 1.26 at scale 2, and in the interval 1 30 the 30 hours carry over as one day and 6
  // hours, giving 2 6.
  struct Case {
    TType Type;
    const char* Written;
    const char* Read;
  } cases[] = {
      {kVarChar, "it's", "it's"},
      {kVarByte, "0aff", "0AFF"},
      {kBlob, "00", "00"},
      {kBoolean, "true", "TRUE"},
      {kSmallInt, "-32768", "-32768"},
      {kInteger, "-0012", "-12"},
      {kBigInt, "9223372036854775807", "9223372036854775807"},
      {kFloat, "1.5e3", "1500"},
      {kFloat, "-inf", "-INF"},
      {kDecimal2, "1.50", "1.5"},
      {kDecimal2, "1.255", "1.26"},
      {kDecimal4, "-0.0001", "-0.0001"},
      {kDate, "2024-3-5", "2024-03-05"},
      {kTime, "1:05 PM", "13:05"},
      {kTime, "00:00:00.050", "00:00:00.050"},
      {kTimeStamp, "2024-05-01 13:00", "2024-05-01 13:00"},
      {kYearsToMonths, "-0-05", "-0-05"},
      {kYears, "2", "2"},
      {kDayToMSecond, "1 1:01:01.001", "1 1:01:01.001"},
      {kDayToHour, "1 30", "2 6"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Outcome([&] { return Utf8(From(c.Type, c.Written)->ReadAsString()); }), c.Read)
        << c.Type << " " << c.Written;
}

TEST(ValueText, TextThatIsNoValueOfTheTypeIsRefused) {
  // A number that parses but exceeds its type is a range error, such as 32768 for SmallInt. One
  // past the largest BigInt does not fit 64 bits at all and counts as a conversion error. ABC
  // fails for its odd number of hex digits.
  struct Case {
    TType Type;
    const char* Written;
    const char* Outcome;
  } cases[] = {
      {kVarByte, "ABC", "conversion error"},
      {kBoolean, "yes", "conversion error"},
      {kSmallInt, "32768", "range error"},
      {kInteger, "+12", "conversion error"},
      {kInteger, " 12", "conversion error"},
      {kInteger, "12.0", "conversion error"},
      {kBigInt, "9223372036854775808", "conversion error"},
      {kFloat, "1,5", "conversion error"},
      {kFloat, "1E", "conversion error"},
      {kDecimal2, "-", "conversion error"},
      {kDecimal2, "1e3", "conversion error"},
      {kDate, "2024-02-30", "conversion error"},
      {kTime, "13 PM", "conversion error"},
      {kYearsToMonths, "1.5", "conversion error"},
      {kDays, "x", "conversion error"},
  };
  // The read is part of the action, so a text accepted by mistake shows up in the failure as the
  // value it was turned into.
  for (const Case& c : cases)
    EXPECT_EQ(Outcome([&] { return Utf8(From(c.Type, c.Written)->ReadAsString()); }), c.Outcome)
        << c.Type << " " << c.Written;
}

TEST(ValueText, FailedSetterNamesTheOfferedTextAndKeepsTheData) {
  auto integer = Integer(7);
  EXPECT_EQ(EngineError([&] { integer->WriteAsString(u"abc"); }),
            "1011: An error occurred with the value abc (A conversion error occurred with the value abc)");
  // The refused text must leave both the old number and the not-null state in place.
  EXPECT_EQ(integer->ReadAsInteger(), 7);
  EXPECT_FALSE(integer->ReadNull());

  auto small = From(kSmallInt, "5");
  // A range error quotes the value still held, 5, and not the 40000 offered, which also shows that
  // the old data survived.
  EXPECT_EQ(
      EngineError([&] { small->WriteAsString(u"40000"); }),
      "1011: An error occurred with the value 5 (The value is out of the range of permissible values for "
      "the SmallInt type)");
}

TEST(ValueGetters, ConvertEveryStoredTypeOrRefuse) {
  // Numbers other than 0 count as true, even 0.5. Text may carry trailing blanks but has to spell
  // the word, so yes is refused. Binary data converts with a length of one byte, not two.
  auto asBoolean = [](TKDBValue& v) { return Str(v.ReadAsBoolean()); };
  // Fractions are cut before the range check, so -32768.9 still fits as -32768. Two bytes FFFF are
  // read as a signed number, -1.
  auto asSmallInt = [](TKDBValue& v) { return Str(v.ReadAsSmallInt()); };
  // A date gives its day number, 738886 for 2024-01-01, and a time gives its milliseconds.
  // Fractions are cut toward zero: -2.9 becomes -2. Intervals convert when they have a single
  // field, so 2 years gives 2 but 1-02 is refused.
  auto asInteger = [](TKDBValue& v) { return Str(v.ReadAsInteger()); };
  // A time stamp counts milliseconds with 0001-01-01 as day 1: one second into that day is
  // 86400000 + 1000 = 86401000.
  auto asLargeInt = [](TKDBValue& v) { return Str(v.ReadAsLargeInt()); };
  // Shows the raw number of ten-thousandths. 1.23456 is rounded to 12346, and the BigInt
  // 922337203685478 is out of range because multiplying it by 10000 exceeds 64 bits.
  auto asCurrency = [](TKDBValue& v) { return Str(v.ReadAsCurrency().Value); };
  auto asDouble = [](TKDBValue& v) { return Utf8(FloatToSQLText(v.ReadAsDouble())); };
  auto asDate = [](TKDBValue& v) { return Utf8(DateToSQLText(v.ReadAsDate())); };
  auto asTime = [](TKDBValue& v) { return Utf8(TimeToSQLText(v.ReadAsTime(), true)); };
  // A stored time has no date to print, so its row reads the raw number instead: 13:00 is 13 *
  // 3600000 = 46800000.
  auto asTimeStamp = [](TKDBValue& v) { return Utf8(DateTimeToSQLText(v.ReadAsTimeStamp(), true)); };
  auto asMonths = [](TKDBValue& v) { return Str(v.ReadAsYearMonthInterval()); };
  // A plain integer is taken as days: 2 gives 2 * 86400000 = 172800000.
  auto asMSeconds = [](TKDBValue& v) { return Str(v.ReadAsDayTimeInterval()); };
  // The result is still in months, cut to whole years: 1-02 is 14 months and gives 12. An integer
  // or a text without a field separator is taken as years, so 3 gives 36.
  auto asYearsOnly = [](TKDBValue& v) { return Str(v.GetYearMonthInterval(IntervalYear)); };
  // The result is in milliseconds, cut to whole hours: 1 1:01:01.001 holds 25 full hours, which is
  // 90000000.
  auto asWholeHours = [](TKDBValue& v) { return Str(v.GetDayTimeInterval(IntervalHour)); };
  // Numbers come out with the low byte first. Decimal 1 at scale 4 is stored as 10000, or 2710 in
  // hex, hence 1027 followed by zeros. Characters take two bytes each.
  auto asBytes = [](TKDBValue& v) { return Utf8(BinaryToSQLText(v.ReadAsBytes())); };
  struct Case {
    TType Type;
    const char* Stored;
    std::function<std::string(TKDBValue&)> Getter;
    const char* Outcome;
  } cases[] = {
      {kVarChar, "true  ", asBoolean, "true"},
      {kVarChar, "yes", asBoolean, "conversion error"},
      {Fixed(1), "02", asBoolean, "true"},
      {Fixed(2), "0102", asBoolean, "conversion error"},
      {kFloat, "0.5", asBoolean, "true"},
      {kDate, "2024-01-01", asBoolean, "conversion error"},
      {kInteger, "40000", asSmallInt, "range error"},
      {kDecimal4, "-32768.9", asSmallInt, "-32768"},
      {kHours, "3", asSmallInt, "3"},
      {Fixed(2), "FFFF", asSmallInt, "-1"},
      {kVarChar, "-0012", asInteger, "-12"},
      {kFloat, "-2.9", asInteger, "-2"},
      {kDecimal4, "2147483647.9", asInteger, "2147483647"},
      {kFloat, "2147483648", asInteger, "range error"},
      {kFloat, "NAN", asInteger, "range error"},
      {kBoolean, "TRUE", asInteger, "1"},
      {kDate, "2024-01-01", asInteger, "738886"},
      {kTime, "00:00:01", asInteger, "1000"},
      {kTimeStamp, "2024-01-01", asInteger, "conversion error"},
      {kYears, "2", asInteger, "2"},
      {kYearsToMonths, "1-02", asInteger, "conversion error"},
      {kDayToHour, "1 2", asInteger, "conversion error"},
      {Fixed(4), "01000000", asInteger, "1"},
      {Fixed(3), "010000", asInteger, "conversion error"},
      {kBlob, "01000000", asInteger, "conversion error"},
      {kTimeStamp, "0001-01-01 00:00:01", asLargeInt, "86401000"},
      {kDate, "2024-01-01", asLargeInt, "conversion error"},
      {kFloat, "1E19", asLargeInt, "range error"},
      {kVarChar, "-1.5", asCurrency, "-15000"},
      {kVarChar, "1.5.", asCurrency, "conversion error"},
      {kInteger, "-3", asCurrency, "-30000"},
      {kBigInt, "922337203685478", asCurrency, "range error"},
      {kFloat, "1.23456", asCurrency, "12346"},
      {kDate, "2024-01-01", asCurrency, "conversion error"},
      {kVarChar, "-INF", asDouble, "-INF"},
      {kDecimal4, "1.0001", asDouble, "1.0001"},
      {kDayToMSecond, "1 0:00:00.000", asDouble, "conversion error"},
      {kTimeStamp, "2024-05-01 13:00", asDate, "2024-05-01"},
      {kTime, "13:00", asDate, "conversion error"},
      {kInteger, "1", asDate, "conversion error"},
      {kTimeStamp, "2024-05-01 13:00", asTime, "13:00"},
      {kDate, "2024-05-01", asTime, "conversion error"},
      {kDate, "2024-05-01", asTimeStamp, "2024-05-01 00:00"},
      {kTime, "13:00", [](TKDBValue& v) { return Str(v.ReadAsTimeStamp()); }, "46800000"},
      {kVarChar, "2024-05-01", asTimeStamp, "2024-05-01 00:00"},
      {kInteger, "5", asMonths, "5"},
      {kVarChar, "1-02", asMonths, "14"},
      {kDays, "2", asMonths, "conversion error"},
      {kInteger, "2", asMSeconds, "172800000"},
      {kVarChar, "0 0:00:01.5", asMSeconds, "1005"},
      {kMonths, "2", asMSeconds, "conversion error"},
      {kYearsToMonths, "1-02", asYearsOnly, "12"},
      {kInteger, "2", asYearsOnly, "24"},
      {kVarChar, "3", asYearsOnly, "36"},
      {kDayToMSecond, "1 1:01:01.001", asWholeHours, "90000000"},
      {kInteger, "3", asWholeHours, "10800000"},
      {kBoolean, "TRUE", asBytes, "01"},
      {kInteger, "1", asBytes, "01000000"},
      {kDecimal4, "1", asBytes, "1027000000000000"},
      {kVarChar, "AB", asBytes, "41004200"},
  };
  for (const Case& c : cases) {
    // Kept outside Outcome on purpose of the table: a stored text that is itself refused ends the
    // test with an exception and cannot be mistaken for the getter's expected conversion error.
    auto value = From(c.Type, c.Stored);
    EXPECT_EQ(Outcome([&] { return c.Getter(*value); }), c.Outcome) << c.Type << " holding " << c.Stored;
  }
}

TEST(ValueGetters, TypelessValuesFailWithAnEmptyText) {
  auto value = MakeValue(DataTypeNone);
  EXPECT_EQ(EngineError([&] { value->ReadAsString(); }),
            "1011: An error occurred with the value  (A conversion error occurred with the value)");
  EXPECT_EQ(EngineError([&] { value->ReadAsInteger(); }),
            "1011: An error occurred with the value  (A conversion error occurred with the value)");
  // Reading as a variant is the exception among these getters: it gives null instead of raising an
  // error.
  EXPECT_TRUE(value->ReadAsVariant().IsNull());
}

TEST(ValueGetters, RangeErrorsQuoteTheValuesOwnText) {
  auto value = From(kInteger, "40000");
  // 40000 is valid for the Integer that holds it. The message names SmallInt, the type asked for.
  EXPECT_EQ(
      EngineError([&] { value->ReadAsSmallInt(); }),
      "1011: An error occurred with the value 40000 (The value is out of the range of permissible values "
      "for the SmallInt type)");
}

TEST(ValueSetters, ConvertEveryOfferedTypeOrRefuse) {
  // An interval written to a number is cut to whole units of the given field: 30 months as years
  // gives 2, and 90 minutes as hours gives 1. A combination of fields has no single number, so it
  // is refused for numeric targets, while text takes it as 1 1.
  struct Case {
    TType Type;
    // The width of the offered integer matters for dates and times. A Date takes a 32-bit day
    // number up to MaxDate and refuses a 64-bit one; a TimeStamp does the reverse. A Time has to
    // stay below MSecsPerDay.
    std::function<void(TKDBValue&)> Setter;
    const char* Outcome;  // the target's text afterwards, or the error
  } cases[] = {
      {kVarChar, [](TKDBValue& v) { v.WriteAsBoolean(true); }, "TRUE"},
      {Fixed(1), [](TKDBValue& v) { v.WriteAsBoolean(true); }, "01"},
      {kVarByte, [](TKDBValue& v) { v.WriteAsBoolean(true); }, "conversion error"},
      {kDecimal2, [](TKDBValue& v) { v.WriteAsBoolean(true); }, "1"},
      {kDate, [](TKDBValue& v) { v.WriteAsBoolean(true); }, "conversion error"},
      {kBoolean, [](TKDBValue& v) { v.WriteAsSmallInt(-1); }, "FALSE"},
      {kSmallInt, [](TKDBValue& v) { v.WriteAsInteger(40000); }, "range error"},
      {kInteger, [](TKDBValue& v) { v.WriteAsLargeInt(int64_t{1} << 31); }, "range error"},
      {kDecimal2, [](TKDBValue& v) { v.WriteAsLargeInt(INT64_MAX); }, "range error"},
      {kFloat, [](TKDBValue& v) { v.WriteAsLargeInt(3); }, "3"},
      {Fixed(2), [](TKDBValue& v) { v.WriteAsSmallInt(258); }, "0201"},
      {Fixed(4), [](TKDBValue& v) { v.WriteAsSmallInt(1); }, "conversion error"},
      {kDate, [](TKDBValue& v) { v.WriteAsInteger(738886); }, "2024-01-01"},
      {kDate, [](TKDBValue& v) { v.WriteAsInteger(-1); }, "conversion error"},
      {kDate, [](TKDBValue& v) { v.WriteAsInteger(MaxDate + 1); }, "conversion error"},
      {kTime, [](TKDBValue& v) { v.WriteAsInteger(MSecsPerDay); }, "conversion error"},
      {kDate, [](TKDBValue& v) { v.WriteAsLargeInt(1); }, "conversion error"},
      {kTimeStamp, [](TKDBValue& v) { v.WriteAsLargeInt(86401000); }, "0001-01-01 00:00:01"},
      {kTimeStamp, [](TKDBValue& v) { v.WriteAsInteger(1); }, "conversion error"},
      {kYears, [](TKDBValue& v) { v.WriteAsInteger(5); }, "5"},
      {kMonths, [](TKDBValue& v) { v.WriteAsLargeInt(int64_t{1} << 31); }, "range error"},
      {kYearsToMonths, [](TKDBValue& v) { v.WriteAsInteger(5); }, "conversion error"},
      {kHours, [](TKDBValue& v) { v.WriteAsSmallInt(2); }, "2"},
      {kDayToHour, [](TKDBValue& v) { v.WriteAsSmallInt(2); }, "conversion error"},
      {kVarChar, [](TKDBValue& v) { v.WriteAsCurrency(Currency{15000}); }, "1.5"},
      {kSmallInt, [](TKDBValue& v) { v.WriteAsCurrency(Currency{-29999}); }, "-2"},
      {kSmallInt, [](TKDBValue& v) { v.WriteAsCurrency(Currency{400000000}); }, "range error"},
      {kDecimal2, [](TKDBValue& v) { v.WriteAsCurrency(Currency{12350}); }, "1.24"},
      {kFloat, [](TKDBValue& v) { v.WriteAsCurrency(Currency{5}); }, "0.0005"},
      {kVarChar, [](TKDBValue& v) { v.WriteAsDouble(1.5); }, "1.5"},
      {kInteger, [](TKDBValue& v) { v.WriteAsDouble(-2.9); }, "-2"},
      {kInteger, [](TKDBValue& v) { v.WriteAsDouble(NAN); }, "range error"},
      {TType{DataTypeDecimal}, [](TKDBValue& v) { v.WriteAsDouble(2.5); }, "3"},
      {TType{DataTypeDecimal}, [](TKDBValue& v) { v.WriteAsDouble(-2.5); }, "-3"},
      {kDecimal2, [](TKDBValue& v) { v.WriteAsDouble(1e300); }, "range error"},
      {kBoolean, [](TKDBValue& v) { v.WriteAsDouble(0.1); }, "TRUE"},
      {kTimeStamp, [](TKDBValue& v) { v.WriteAsDate(Date(2024, 5, 1)); }, "2024-05-01 00:00"},
      {kTime, [](TKDBValue& v) { v.WriteAsDate(Date(2024, 5, 1)); }, "conversion error"},
      {kVarChar, [](TKDBValue& v) { v.WriteAsTime(13 * MSecsPerHour); }, "13:00"},
      {kDate, [](TKDBValue& v) { v.WriteAsTimeStamp(Stamp(2024, 5, 1, 13)); }, "2024-05-01"},
      {kTime, [](TKDBValue& v) { v.WriteAsTimeStamp(Stamp(2024, 5, 1, 13)); }, "13:00"},
      {kInteger, [](TKDBValue& v) { v.WriteAsTimeStamp(1); }, "conversion error"},
      {kTimeStamp, [](TKDBValue& v) { v.WriteAsDateTime(TDateTime{1.5}); }, "1899-12-31 12:00"},
      {kTimeStamp, [](TKDBValue& v) { v.WriteAsDateTime(TDateTime{NAN}); }, "conversion error"},
      {kVarChar, [](TKDBValue& v) { v.WriteAsYearMonthInterval(14); }, "1-02"},
      {kYears, [](TKDBValue& v) { v.WriteAsYearMonthInterval(14); }, "1"},
      {kDays, [](TKDBValue& v) { v.WriteAsYearMonthInterval(14); }, "conversion error"},
      {kVarChar, [](TKDBValue& v) { v.WriteAsDayTimeInterval(-500); }, "-0 0:00:00.500"},
      {kInteger, [](TKDBValue& v) { v.SetYearMonthInterval(30, IntervalYear); }, "2"},
      {kInteger, [](TKDBValue& v) { v.SetYearMonthInterval(30, IntervalYearToMonth); }, "conversion error"},
      {kVarChar, [](TKDBValue& v) { v.SetYearMonthInterval(30, IntervalYear); }, "2"},
      {kBigInt, [](TKDBValue& v) { v.SetDayTimeInterval(90 * MSecsPerMinute, IntervalHour); }, "1"},
      {kVarChar, [](TKDBValue& v) { v.SetDayTimeInterval(90061001, IntervalDay + IntervalHour); }, "1 1"},
      {kBigInt, [](TKDBValue& v) { v.SetDayTimeInterval(1, DayToMSecond); }, "conversion error"},
      {kFloat,
       [](TKDBValue& v) {
         // The eight bytes of a double, low byte first: 3FF8000000000000 in hex is 1.5.
         v.WriteAsBytes({0, 0, 0, 0, 0, 0, 0xF8, 0x3F});
       },
       "1.5"},
      {kInteger,
       [](TKDBValue& v) {
         // Three bytes do not fill a 32-bit integer, and they are refused rather than padded.
         v.WriteAsBytes({1, 0, 0});
       },
       "conversion error"},
      {kDecimal2,
       [](TKDBValue& v) {
         // Low byte first this is 303E in hex, or 12350 ten-thousandths. The resulting 1.235 is
         // then rounded to the scale of 2.
         v.WriteAsBytes({0x3E, 0x30, 0, 0, 0, 0, 0, 0});
       },
       "1.24"},
      {kVarChar,
       [](TKDBValue& v) {
         // Text is taken as 16-bit characters, so each letter is followed by a zero byte.
         v.WriteAsBytes({'h', 0, 'i', 0});
       },
       "hi"},
  };
  for (const Case& c : cases) {
    // Each row gets a new value, so nothing set by an earlier row can show up in the text read
    // back.
    auto value = Make(c.Type);
    EXPECT_EQ(Outcome([&] {
                // An error raised by the setter ends the action here, and the read below is not
                // reached.
                c.Setter(*value);
                return Utf8(value->ReadAsString());
              }),
              c.Outcome)
        << c.Type;
  }
}

TEST(ValueSetters, ATimeIntoATimeStampIsAMomentOfToday) {
  auto value = Make(kTimeStamp);
  // Taken before and after the write because midnight may pass in between; the stored date must
  // lie within the two.
  int32_t before = CurrentDate(false);
  value->WriteAsTime(13 * MSecsPerHour);
  int32_t after = CurrentDate(false);
  int64_t stored = value->ReadAsTimeStamp();
  EXPECT_EQ(TimeStampToTime(stored), 13 * MSecsPerHour);
  EXPECT_GE(TimeStampToDate(stored), before);
  EXPECT_LE(TimeStampToDate(stored), after);
}

TEST(ValueSetters, LargeObjectsTakeWholeStreams) {
  TKDBMemoryStream source(kUnicode);
  source.Write("\x01\x02\x03", 3);
  auto blob = Make(kBlob);
  // The source is not rewound after being filled, yet all three bytes have to arrive.
  blob->WriteAsBlob(source);
  EXPECT_EQ(blob->ReadAsBytes(), (TKDBBytes{1, 2, 3}));
  EXPECT_EQ(blob->ReadAsBlob()->ReadSize(), 3);

  auto text = Make(kVarChar);
  EXPECT_EQ(Outcome([&] {
              text->WriteAsBlob(source);
              // Returned if the write is accepted; it differs from the expected error and so makes
              // the test fail.
              return std::string("stored");
            }),
            "conversion error");
  // The getter has to raise the error. A null result would give false and fail the comparison.
  EXPECT_EQ(Outcome([&] { return Str(text->ReadAsBlob() != nullptr); }), "conversion error");
}

TEST(ValueVariant, ReadsAndWritesTheDatasetVariant) {
  // The variant has its own set of types: a SmallInt is widened to 32 bits, while a BigInt keeps
  // 64.
  EXPECT_EQ(From(kSmallInt, "7")->ReadAsVariant(), Variant(int32_t{7}));
  EXPECT_EQ(From(kBigInt, "7")->ReadAsVariant(), Variant(int64_t{7}));
  EXPECT_EQ(From(kDecimal2, "1.5")->ReadAsVariant(), Variant(Currency{15000}));
  EXPECT_EQ(From(kMonths, "3")->ReadAsVariant(), Variant(int32_t{3}));
  EXPECT_EQ(From(kVarByte, "0A")->ReadAsVariant(), Variant(TBytes{0x0A}));
  // TDateTime counts days from 1899-12-30, so 1.0 is the day after.
  EXPECT_EQ(From(kDate, "1899-12-31")->ReadAsVariant(), Variant(TDateTime{1.0}));
  EXPECT_TRUE(Make(kInteger)->ReadAsVariant().IsNull());

  // The target decides what an offered variant means: the double 1.0 is a day count for a Date but
  // the number 1 for a Float, and the string A is stored as two raw bytes in binary data but as
  // text in a kClob. Array elements have to fit a byte, so 256 is refused.
  struct Case {
    TType Type;
    Variant Offered;
    const char* Outcome;
  } cases[] = {
      {kInteger, Variant(int64_t{12}), "12"},
      {kVarChar, Variant(true), "TRUE"},
      {kDate, Variant(1.0), "1899-12-31"},
      {kFloat, Variant(1.0), "1"},
      {kDecimal2, Variant(Currency{12345}), "1.23"},
      {kVarByte, Variant(KString(u"A")), "4100"},
      {kClob, Variant(KString(u"A")), "A"},
      {kBlob, VarArrayOf({1, 255}), "01FF"},
      {kBlob, VarArrayOf({1, 256}), "conversion error"},
      {kInteger, Variant(TBytes{1, 0, 0, 0}), "conversion error"},
  };
  for (const Case& c : cases) {
    auto value = Make(c.Type);
    EXPECT_EQ(Outcome([&] {
                value->WriteAsVariant(c.Offered);
                return Utf8(value->ReadAsString());
              }),
              c.Outcome)
        << c.Type << " " << c.Offered;
  }
  auto value = From(kInteger, "3");
  // An empty variant sets the value to null instead of failing; reading that null as an integer
  // then gives 0 without an error.
  value->WriteAsVariant(Variant());
  EXPECT_TRUE(value->ReadNull());
  EXPECT_EQ(value->ReadAsInteger(), 0);
}

TEST(ValueText, AnsiTextTravelsInTheValuesCodePage) {
  constexpr int32_t kRussian = 0x0419;  // code page 1251
  // Both storage forms must give the same results, whether the characters are kept in the code
  // page or as Unicode.
  for (int32_t characterSet : {kAnsi, kUnicode}) {
    auto value = MakeValue(DataTypeCharacter, SubTypeVarying, 0, 0, characterSet);
    // Set before the first write, because the bytes offered below can be understood only through
    // the code page that the collation selects.
    value->WriteCollation(kRussian);
    value->WriteAsAnsiString("\xE0\xE1");
    EXPECT_EQ(Utf8(value->ReadAsString()), "\xD0\xB0\xD0\xB1") << characterSet;  // Cyrillic a, b
    EXPECT_EQ(value->ReadAsAnsiString(), "\xE0\xE1") << characterSet;

    TKDBMemoryStream stream(kAnsi);
    value->Save(stream);
    // The Ansi stream takes one byte per character, so the value kept as Unicode has to be
    // converted on saving; its two letters would otherwise need four bytes.
    EXPECT_EQ(stream.ReadSize(), 1 + 4 + 2) << "two bytes of code page 1251";
  }
  auto number = Make(kInteger);
  // For a type that holds no characters, the Ansi and Unicode setters parse the text, so 12 is
  // stored as a number.
  number->WriteAsAnsiString("12");
  EXPECT_EQ(number->ReadAsInteger(), 12);
  EXPECT_EQ(number->ReadAsAnsiString(), "12");
  number->WriteAsUnicodeString(u"13");
  EXPECT_EQ(Utf8(number->ReadAsUnicodeString()), "13");
}
