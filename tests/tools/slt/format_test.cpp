// Printed values by type letter, the sort modes over printed texts, and the MD5 line.
#include <gtest/gtest.h>

#include <limits>

#include "tools/slt/sltformat.h"

namespace kdb::slt {
namespace {

// The letter, not the value's kind, decides the printed form, so each value gives three texts: a
// whole number for I, three decimals for R, and its own text for T.
TEST(SltFormat, PrintsEachValueKindByTheColumnsTypeLetter) {
  struct Case {
    TSltValue Value;
    const char* I;
    const char* R;
    const char* T;
  };
  const Case cases[] = {
      {TSltValue::Null(), "NULL", "NULL", "NULL"},
      {TSltValue::OfInteger(-42), "-42", "-42.000", "-42"},
      {TSltValue::OfInteger(std::numeric_limits<int64_t>::min()), "-9223372036854775808",
       "-9223372036854775808.000", "-9223372036854775808"},
      {TSltValue::OfFloat(2.75), "2", "2.750", "2.75"},
      {TSltValue::OfFloat(-2.75), "-2", "-2.750", "-2.75"},
      {TSltValue::OfFloat(0.0004), "0", "0.000", "0.0004"},
      {TSltValue::OfFloat(-0.0004), "0", "0.000", "-0.0004"},
      {TSltValue::OfFloat(1e20), "100000000000000000000", "100000000000000000000.000", "1e+20"},
      {TSltValue::OfFloat(std::numeric_limits<double>::quiet_NaN()), "nan", "nan", "nan"},
      {TSltValue::OfBoolean(true), "1", "1.000", "1"},
      {TSltValue::OfBoolean(false), "0", "0.000", "0"},
      {TSltValue::OfText(""), "0", "0.000", "(empty)"},
      {TSltValue::OfText("  12.9abc"), "12", "12.900", "  12.9abc"},
      {TSltValue::OfText("-3e2x"), "-300", "-300.000", "-3e2x"},
      {TSltValue::OfText("information"), "0", "0.000", "information"},
      {TSltValue::OfText("a\tb\nc"), "0", "0.000", "a@b@c"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatValue(c.Value, 'I'), c.I) << c.T;
    EXPECT_EQ(FormatValue(c.Value, 'R'), c.R) << c.T;
    EXPECT_EQ(FormatValue(c.Value, 'T'), c.T) << c.T;
  }
}

TEST(SltFormat, SortsRowsOrValuesByTheirPrintedTexts) {
  const std::vector<std::string> values = {"2", "b", "10", "a", "2", "a", "NULL", "c"};
  std::vector<std::string> sorted = values;
  // Eight values at two columns make four rows. This mode must leave them alone, and the next call
  // sorts the same vector.
  SortValues(sorted, 2, smNoSort);
  EXPECT_EQ(sorted, values);
  SortValues(sorted, 2, smRowSort);
  EXPECT_EQ(sorted, (std::vector<std::string>{"10", "a", "2", "a", "2", "b", "NULL", "c"}))
      << "rows stay whole and compare column by column as text, so 10 comes before 2";
  sorted = values;
  SortValues(sorted, 2, smValueSort);
  // Row width plays no part here, and byte order puts digits before capitals before small letters.
  EXPECT_EQ(sorted, (std::vector<std::string>{"10", "2", "2", "NULL", "a", "a", "b", "c"}));
  sorted = {"b", "a", "c"};
  SortValues(sorted, 2, smRowSort);
  EXPECT_EQ(sorted, (std::vector<std::string>{"b", "a", "c"}))
      << "an incomplete row leaves the values as they are";
}

TEST(SltFormat, HashesEveryValueFollowedByALineFeed) {
  // The MD5 of empty input: without values there are no line feeds either.
  EXPECT_EQ(HashValues({}), "d41d8cd98f00b204e9800998ecf8427e");
  // The hashed bytes are "1\n2\n", with a line feed after the last value too.
  EXPECT_EQ(HashValues({"1", "2"}), "6ddb4095eb719e2a9f0a3f95677d24e0");
  EXPECT_EQ(HashValues({"NULL", "(empty)", "x"}), "16c2ae3633394efb63533775b2e92c43");
  EXPECT_EQ(HashLine(4, HashValues({"1", "2", "3", "4"})),
            "4 values hashing to 302c28003d487124d97c242de94da856");
}

}  // namespace
}  // namespace kdb::slt
