// Variant kinds and conversions, and the number texts they rest on.
#include <gtest/gtest.h>

#include <cmath>

#include "platform/rtl/formatnum.h"
#include "platform/rtl/sysutils.h"
#include "platform/rtl/variant.h"

using namespace kdb;

namespace {

// FormatSettings is shared by the whole process. Resetting it in TearDown keeps a changed
// separator out of later tests, even when an assertion ends the test before its own reset.
class WithFormatSettings : public ::testing::Test {
 protected:
  void TearDown() override { FormatSettings = TFormatSettings(); }
};

// Returns the UTF-8 text of the error an action raises. The marker text makes a missing exception
// show up as a failed comparison, and exceptions of other types pass through to the test runner.
template <class F>
std::string ErrorOf(F action) {
  try {
    action();
  } catch (const Exception& error) {
    return error.what();
  }
  return "<no exception>";
}

}  // namespace

TEST(Variant, EmptyAndNullAreDistinctKinds) {
  Variant empty, null = Variant::Null();
  EXPECT_TRUE(VarIsEmpty(empty));
  EXPECT_FALSE(VarIsNull(empty));
  EXPECT_TRUE(VarIsNull(null));
  EXPECT_TRUE(VarIsClear(null));
  EXPECT_FALSE(VarIsClear(Variant(0)));
  EXPECT_NE(empty, null);
  EXPECT_EQ(Variant(u"a"), Variant(KString(u"a")));
  EXPECT_NE(Variant(1), Variant(int64_t{1}));  // equality includes the kind
  // Empty reads as nothing, Null refuses.
  EXPECT_EQ(empty.ToInt32(), 0);
  EXPECT_EQ(empty.ToString(), u"");
  EXPECT_EQ(ErrorOf([&] { null.ToInt32(); }), "Could not convert variant of type (Null) into type (Integer)");
  EXPECT_THROW(null.ToBoolean(), EConvertError);
  EXPECT_THROW(null.ToString(), EConvertError);
  // VarToStr is the lenient way to text: it turns Null into an empty string where ToString raises.
  EXPECT_EQ(VarToStr(null), u"");
}

TEST(Variant, ArraysHaveBoundsAndElements) {
  Variant array = VarArrayOf({Variant(1), Variant(u"x"), Variant::Null()});
  EXPECT_TRUE(VarIsArray(array));
  EXPECT_EQ(VarArrayLowBound(array), 0);
  EXPECT_EQ(VarArrayHighBound(array), 2);
  EXPECT_TRUE(VarIsNull(array.Elements()[2]));
  // An empty array's high bound is -1, so a loop from 0 to the high bound runs no times.
  EXPECT_EQ(VarArrayHighBound(Variant(TVariantArray{})), -1);
  EXPECT_THROW(VarArrayLowBound(Variant(1)), EConvertError);
  EXPECT_THROW(array.ToString(), EConvertError);
}

TEST_F(WithFormatSettings, ConvertsBetweenKinds) {
  EXPECT_EQ(Variant(u" 12 ").ToInt32(), 12);
  EXPECT_EQ(Variant(u"2.5").ToInt32(), 2);  // ties go to even
  EXPECT_EQ(Variant(3.5).ToInt32(), 4);
  // The negative tie tells rounding to even from rounding away from zero, which would give -3.
  EXPECT_EQ(Variant(-2.5).ToInt64(), -2);
  // True becomes -1, all bits set, and not 1.
  EXPECT_EQ(Variant(true).ToInt32(), -1);
  EXPECT_THROW(Variant(u"twelve").ToInt32(), EConvertError);
  EXPECT_THROW(Variant(3e9).ToInt32(), EConvertError);
  // 2^40 has 32 zero low bits, so plain truncation would silently give 0; the conversion has to
  // check the range first.
  EXPECT_THROW(Variant(int64_t{1} << 40).ToInt32(), EConvertError);
  EXPECT_THROW(Variant(1e300).ToInt64(), EConvertError);
  // NaN compares false with both limits, so a range check that only looks for values outside them
  // would let it through.
  EXPECT_THROW(Variant(std::nan("")).ToInt64(), EConvertError);

  EXPECT_EQ(Variant(u"2.8").ToDouble(), 2.8);
  EXPECT_EQ(Variant(int64_t{-5}).ToDouble(), -5.0);
  EXPECT_EQ(Variant(Currency::FromRaw(25000)).ToDouble(), 2.5);
  // A comma is refused while the separator is a point, and the same text is accepted once the
  // setting changes below. Conversions read the setting at the time of the call.
  EXPECT_THROW(Variant(u"2,8").ToDouble(), EConvertError);
  FormatSettings.DecimalSeparator = u',';
  EXPECT_EQ(Variant(u"2,8").ToDouble(), 2.8);
  EXPECT_EQ(Variant(2.8).ToString(), u"2,8");
  // The later lines expect a point, in "0.1", "-1.2345" and "1.25", and TearDown runs only after
  // the whole test.
  FormatSettings.DecimalSeparator = u'.';

  EXPECT_TRUE(Variant(u"TRUE").ToBoolean());
  EXPECT_FALSE(Variant(u"false").ToBoolean());
  EXPECT_TRUE(Variant(u"1").ToBoolean());
  EXPECT_FALSE(Variant(0.0).ToBoolean());
  EXPECT_THROW(Variant(u"maybe").ToBoolean(), EConvertError);

  EXPECT_EQ(Variant(false).ToString(), u"False");
  // The magnitude is 2^53 + 1, which a double cannot hold; a detour through floating point would
  // print a last digit of 2.
  EXPECT_EQ(Variant(int64_t{-9007199254740993}).ToString(), u"-9007199254740993");
  EXPECT_EQ(Variant(0.1).ToString(), u"0.1");
  EXPECT_EQ(Variant(Currency::FromRaw(-12345)).ToString(), u"-1.2345");
  EXPECT_EQ(Variant(u"1.25").ToCurrency(), Currency::FromRaw(12500));
  EXPECT_THROW(Variant(1e300).ToCurrency(), EConvertError);
  EXPECT_THROW(Variant(TBytes{1, 2}).ToInt32(), EConvertError);
}

TEST(NumberText, IntegersAreStrictDecimal) {
  struct Case {
    const char16_t* text;
    bool valid;
    int64_t value;
  } cases[] = {{u"0", true, 0},
               {u"+5", true, 5},
               {u" -17 ", true, -17},
               {u"9223372036854775807", true, INT64_MAX},
               {u"-9223372036854775808", true, INT64_MIN},
               {u"9223372036854775808", false, 0},
               {u"", false, 0},
               {u" ", false, 0},
               {u"1 2", false, 0},
               {u"0x1A", false, 0},
               {u"1.0", false, 0},
               {u"\uFF11", false, 0}};  // a full-width digit is no digit here
  for (const Case& c : cases) {
    // Blanks around the number are accepted, but not blanks inside it. Both ends of the 64-bit
    // range are read exactly, and one past the top is refused instead of wrapping.
    int64_t value = 0;
    EXPECT_EQ(TryStrToInt64(c.text, value), c.valid) << ToUtf8(c.text);
    if (c.valid) {
      EXPECT_EQ(value, c.value) << ToUtf8(c.text);
    }
  }
  int32_t narrow = 0;
  // The 32-bit reader has its own limits: 2147483648 is one too many, while its negative is the
  // lowest valid value.
  EXPECT_FALSE(TryStrToInt(u"2147483648", narrow));
  EXPECT_TRUE(TryStrToInt(u"-2147483648", narrow));
  EXPECT_EQ(ErrorOf([] { StrToInt(u"x"); }), "'x' is not a valid integer value");
}

TEST_F(WithFormatSettings, FloatsReadWithTheDecimalSeparatorOnly) {
  struct Case {
    const char16_t* text;
    bool valid;
    double value;
  } cases[] = {{u"2.8", true, 2.8},  {u" -0.5 ", true, -0.5}, {u".5", true, 0.5},   {u"5.", true, 5},
               {u"1e3", true, 1000}, {u"1E-2", true, 0.01},   {u"1e-400", true, 0}, {u"1e400", false, 0},
               {u"1e", false, 0},    {u"e1", false, 0},       {u".", false, 0},     {u"2,8", false, 0},
               {u"1,000", false, 0}, {u"inf", false, 0},      {u"nan", false, 0},   {u"", false, 0}};
  for (const Case& c : cases) {
    // Starting at -1 tells a result that was really set to 0, as for "1e-400", from one left
    // untouched. Underflow is thus a valid zero, while overflow in "1e400" is refused.
    double value = -1;
    EXPECT_EQ(TryTextToFloat(c.text, value), c.valid) << ToUtf8(c.text);
    if (c.valid) {
      EXPECT_EQ(value, c.value) << ToUtf8(c.text);
    }
  }
  FormatSettings.DecimalSeparator = u',';
  double value = 0;
  EXPECT_TRUE(TryTextToFloat(u"2,8", value));
  EXPECT_EQ(value, 2.8);
  // The separator replaces the point and is not accepted beside it.
  EXPECT_FALSE(TryTextToFloat(u"2.8", value));
  EXPECT_EQ(ErrorOf([] { StrToFloat(u"2.8"); }), "'2.8' is not a valid floating point value");
}

TEST_F(WithFormatSettings, PictureFormatsRoundHalfAwayFromZero) {
  struct Case {
    const char16_t* format;
    double value;
    const char16_t* text;
  } cases[] = {{u"0.00", 2.5, u"2.50"},
               {u"0.0", 3, u"3.0"},
               {u"0.#", 3, u"3"},
               {u"0.#", 7.5, u"7.5"},
               {u"0.#", 7.25, u"7.3"},
               {u"0.00", 2.675, u"2.68"},
               {u"0.00", 9.995, u"10.00"},
               {u"0.00", -0.004, u"0.00"},
               {u"0.00", -1.5, u"-1.50"},
               {u"0", 0.5, u"1"},
               {u"#.##", 0.5, u".5"},
               {u"000", 7, u"007"},
               {u"#,##0.00", 1234567.891, u"1,234,567.89"},
               {u"0.00;(0.00)", -2.5, u"(2.50)"},
               {u"0.00;(0.00);'zero'", 0, u"zero"},
               {u"0.0 'pts'", 56.75, u"56.8 pts"},
               {u"0.00E+00", 12345, u"1.23E+04"},
               {u"0.0E-0", 0.00125, u"1.3E-3"},
               {u"", 0.1, u"0.1"}};
  for (const Case& c : cases)
    EXPECT_EQ(FormatFloat(c.format, c.value), c.text) << ToUtf8(c.format) << " " << c.value;
  // The picture keeps its point and comma as placeholders; only the output takes the characters
  // from the settings.
  FormatSettings.DecimalSeparator = u',';
  FormatSettings.ThousandSeparator = u'.';
  EXPECT_EQ(FormatFloat(u"#,##0.00", 1234.5), u"1.234,50");
}

// The value counts days from 1899-12-30, with the time of day as the fraction, so 45000.5 is noon.
// Whole days print without a time, and negative values reach back before the start date.
TEST(NumberText, DateTimesShowDateAndTime) {
  EXPECT_EQ(DateTimeToStr(TDateTime{0}), u"1899-12-30");
  EXPECT_EQ(DateTimeToStr(TDateTime{45000.5}), u"2023-03-15 12:00:00");
  EXPECT_EQ(DateTimeToStr(TDateTime{-1}), u"1899-12-29");
  EXPECT_EQ(DateTimeToStr(TDateTime{2}), u"1900-01-01");
}
