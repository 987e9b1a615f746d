// The value texts of import and export files: a float is written as the engine writes it (15
// significant digits, the chosen decimal character) over the whole range of magnitudes, and every
// text written for a type reads back to the same value; texts that do not fit a type are refused
// with the reason the import reports.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "engine/base/kdbstring_literal.h"
#include "engine/base/kdbtypefunc.h"
#include "engine/base/kdbvalue.h"
#include "engine/exec/kdbexec_textfile.h"

namespace kdb::testing {
namespace {

TEST(TextFileValues, FloatsAreWrittenAsTheEngineWritesThemAndReadBack) {
  TKDBTextFileOptions options;
  options.DecimalChar = u',';
  TKDBTextFileFormats formats(options);
  TKDBContainedValue value(1), back(1);
  value.WriteDataType(DataTypeFloat);
  back.WriteDataType(DataTypeFloat);
  std::mt19937_64 random(20261212);
  std::vector<double> numbers = {
      0.0, -0.0,     1e-4,      9.99999999999999e-5, 1e15, 999999999999999.0, 0.1, -2.5,
      NAN, INFINITY, -INFINITY, 123456789012345678.0};
  for (int32_t round = 0; round < 2000; ++round) {
    const double mantissa = std::uniform_real_distribution<double>(-10, 10)(random);
    numbers.push_back(mantissa * std::pow(10.0, std::uniform_int_distribution<int>(-12, 20)(random)));
  }
  for (double number : numbers) {
    value.WriteAsDouble(number);
    const KString text = ValueToText(value, formats);
    ASSERT_EQ(text, DoubleToStr(number, u',')) << number;
    if (!std::isfinite(number)) continue;
    KString reason;
    ASSERT_TRUE(TextToValue(text, back, formats, reason)) << ToUtf8(text);
    // 15 significant digits come back within their rounding.
    EXPECT_NEAR(back.ReadAsDouble(), number, std::fabs(number) * 1e-14) << ToUtf8(text);
  }
}

TEST(TextFileValues, TextsThatDoNotFitTheirTypeAreRefusedWithTheReason) {
  TKDBTextFileOptions options;
  options.TrueStr = u"ja";
  options.FalseStr = u"nein";
  TKDBTextFileFormats formats(options);
  struct Case {
    int32_t DataType;
    const char16_t* Text;
    const char* Reason;                 // empty: accepted
    const char16_t* Written = nullptr;  // the text written back, when not Text itself
  };
  const Case cases[] = {
      {DataTypeBoolean, u"JA", "", u"ja"},
      {DataTypeBoolean, u"TRUE", "Improperly-formatted boolean value"},
      {DataTypeFloat, u"1.5", ""},
      {DataTypeFloat, u"1,5", "Improperly-formatted float value"},
      {DataTypeDecimal, u"12.34", ""},
      {DataTypeDecimal, u"12.3.4", "Improperly-formatted decimal value"},
      {DataTypeDate, u"2024-02-29", ""},
      {DataTypeDate, u"2023-02-29", "Improperly-formatted date value"},
      {DataTypeTime, u"23:59:59.999", ""},
      {DataTypeTime, u"24:00:00.000", "Improperly-formatted time value"},
      {DataTypeTimeStamp, u"2024-02-29 01:02:03.004", ""},
      {DataTypeTimeStamp, u"2024-02-29", "Improperly-formatted date/time value"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(ToUtf8(test.Text));
    TKDBContainedValue value(1);
    value.WriteDataType(test.DataType);
    if (test.DataType == DataTypeDecimal) value.WriteScale(2);
    KString reason;
    EXPECT_EQ(TextToValue(test.Text, value, formats, reason), *test.Reason == 0);
    EXPECT_EQ(ToUtf8(reason), test.Reason);
    if (*test.Reason == 0) {
      EXPECT_EQ(ValueToText(value, formats), test.Written != nullptr ? test.Written : test.Text);
    }
  }
}

}  // namespace
}  // namespace kdb::testing
