// Numeric helpers: rounding and truncation rules, the SQL math functions and their failures.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/base/kdbcommon_numeric.h"

using namespace kdb;

namespace {

// Currency counts in ten-thousandths, so the helper scales by 10000 and rounds to the nearest
// whole count. Rounding matters because 1.005 times 10000 may land just under 10050; a plain cast
// could then give 10049 and spoil the exact halves used below.
Currency Money(double value) {
  return Currency::FromRaw(std::llround(value * 10000));
}

}  // namespace

// Negative decimals count as 0 here, so 15 at -1 stays 15 instead of becoming 20. The value
// 0.49999999999999994 is the largest double below one half: adding 0.5 and taking the floor would
// give 1, so that shortcut fails this table. 4503599627370495.5 is 2^52 - 0.5, already at the
// finest step a double has there.
TEST(Rounding, DoublesRoundHalfAwayFromZero) {
  struct Case {
    int32_t decimals;
    double value, expected;
  } cases[] = {
      {0, 2.5, 3},
      {0, -2.5, -3},
      {1, 0.05, 0.1},
      {-1, 15, 15},
      {2, 1.005, 1.0},
      {2, 2.665, 2.67},
      {2, -2.665, -2.67},
      {3, 1.0015, 1.002},
      {25, 0.1, 0.1},
      {0, 0.49999999999999994, 0},
      // Rounding sees the stored binary value: 2.675 is stored just below the half.
      {2, 2.675, 2.67},
      {2, 1e17, 1e17},
      {1, 4503599627370495.5, 4503599627370495.5},
      {0, 0, 0},
  };
  for (const Case& c : cases)
    EXPECT_DOUBLE_EQ(RoundDouble(c.decimals, c.value), c.expected) << c.value << " to " << c.decimals;
  EXPECT_THROW(RoundDouble(2, std::nan("")), EInvalidOp);
}

// The product 1.15 * 100 comes out as 114.99999999999999 in a double, so cutting the scaled value
// directly would give 1.14. The first case demands 1.15, while 1.159 must still be cut to 1.15.
TEST(Rounding, DoublesTruncateTowardZeroDespiteRepresentationError) {
  struct Case {
    int32_t decimals;
    double value, expected;
  } cases[] = {
      {2, 1.15, 1.15}, {0, -1.9, -1},        {2, 1.159, 1.15}, {2, -1.159, -1.15},
      {1, 0.29, 0.2},  {-3, 12345.6, 12345}, {25, 1.15, 1.15}, {1, 4000000000000000.5, 4000000000000000.5},
      {3, 1e20, 1e20},
  };
  for (const Case& c : cases)
    EXPECT_DOUBLE_EQ(TruncateDouble(c.decimals, c.value), c.expected) << c.value << " to " << c.decimals;
  // Exact equality is meant here: asking for 25 decimals must give the very same double as asking
  // for 20.
  EXPECT_EQ(TruncateDouble(25, 0.123456789), TruncateDouble(20, 0.123456789));
  EXPECT_THROW(TruncateDouble(1, INFINITY), EInvalidOp);
}

TEST(Rounding, CurrencyIsExact) {
  // As a double 1.005 rounds down to 1.0, but as Currency it is exactly 10050 counts, a true half,
  // and goes up to 10100.
  EXPECT_EQ(RoundCurrency(2, Money(1.005)), Money(1.01));
  EXPECT_EQ(RoundCurrency(2, Money(12.345)), Money(12.35));
  EXPECT_EQ(RoundCurrency(2, Money(-12.345)), Money(-12.35));
  EXPECT_EQ(RoundCurrency(4, Money(1.2345)), Money(1.2345));
  EXPECT_EQ(RoundCurrency(0, Money(-0.5)), Money(-1));
  EXPECT_EQ(RoundCurrency(-2, Money(149.5)), Money(150)) << "negative decimals round to an integer";
  EXPECT_EQ(TruncateCurrency(1, Money(-1.29)), Money(-1.2));
  EXPECT_EQ(TruncateCurrency(0, Money(9.9999)), Money(9));
  EXPECT_EQ(TruncateCurrency(5, Money(9.9999)), Money(9.9999));
  Currency largest = Currency::FromRaw(std::numeric_limits<int64_t>::max());
  // Cutting to whole units drops the last four digits of the raw value, so 9223372036854775807
  // becomes 9223372036854770000.
  EXPECT_EQ(TruncateCurrency(0, largest).Value, std::numeric_limits<int64_t>::max() / 10000 * 10000);
  // The dropped part is 5807, above half of 10000, so the result would be 9223372036854780000,
  // which int64_t cannot hold.
  EXPECT_THROW(RoundCurrency(0, largest), EOverflow);
  Currency smallest = Currency::FromRaw(std::numeric_limits<int64_t>::min());
  // Three decimals means steps of 10 counts. The raw value ends in 5802 and rounds to 5800, which
  // is smallest + 8. Starting at smallest + 3 it ends in 5805, a half that moves away from zero to
  // 5810, below the lowest int64_t.
  EXPECT_EQ(RoundCurrency(3, Currency::FromRaw(smallest.Value + 6)).Value, smallest.Value + 8);
  EXPECT_THROW(RoundCurrency(3, Currency::FromRaw(smallest.Value + 3)), EOverflow);
}

TEST(CeilingAndFloor, ExactOverTheWhole64BitRange) {
  EXPECT_EQ(CalcCeiling(1.2L), 2);
  EXPECT_EQ(CalcCeiling(-1.2L), -1);
  EXPECT_EQ(CalcFloor(-1.2L), -2);
  EXPECT_EQ(CalcFloor(1.9L), 1);
  EXPECT_EQ(CalcCeiling(5000000000.5L), 5000000001) << "beyond 32 bits";
  EXPECT_EQ(CalcFloor(-5000000000.5L), -5000000001);
  // This literal needs a long double with at least 64 mantissa bits. Held as a double it would
  // become 2^63 and no longer fit the result.
  EXPECT_EQ(CalcFloor(9223372036854775807.0L), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(CalcCeiling(-9223372036854775808.0L), std::numeric_limits<int64_t>::min());
  // The input itself lies below 2^63, but its ceiling is 2^63, so the range check has to apply to
  // the rounded result.
  EXPECT_THROW(CalcCeiling(9223372036854775807.5L), EOverflow);
  EXPECT_THROW(CalcFloor(-1e30L), EOverflow);
  EXPECT_THROW(CalcFloor(std::nanl("")), EInvalidOp);
}

TEST(MathFunctions, ValuesAndFailures) {
  EXPECT_NEAR(static_cast<double>(CalcCot(std::acos(-1.0L) / 4)), 1.0, 1e-15);
  EXPECT_NEAR(static_cast<double>(CalcDegrees(std::acos(-1.0L))), 180.0, 1e-12);
  EXPECT_NEAR(static_cast<double>(CalcRadians(180)), 3.141592653589793, 1e-15);
  EXPECT_NEAR(static_cast<double>(CalcATan2(1, 1)), 0.7853981633974483, 1e-15);
  EXPECT_NEAR(static_cast<double>(CalcACos(0)), 1.5707963267948966, 1e-15);
  EXPECT_NEAR(static_cast<double>(CalcASin(1)), 1.5707963267948966, 1e-15);
  EXPECT_NEAR(static_cast<double>(CalcTan(0.5L)), 0.5463024898437905, 1e-15);
  EXPECT_DOUBLE_EQ(static_cast<double>(CalcLog10(1000)), 3.0);
  EXPECT_DOUBLE_EQ(static_cast<double>(CalcPower(2, 10)), 1024.0);
  EXPECT_DOUBLE_EQ(static_cast<double>(CalcPower(0, 0)), 1.0);
  // A negative base works with a whole exponent; the same base with 0.5 has no real result and is
  // refused further down.
  EXPECT_DOUBLE_EQ(static_cast<double>(CalcPower(-8, 3)), -512.0);
  EXPECT_EQ(MinInteger(-3, 2), -3);
  EXPECT_EQ(MaxInteger(-3, 2), 2);
  // Both operands include a value past 32 bits, so a helper that narrowed to int32_t would see 0
  // instead of 2^40.
  EXPECT_EQ(MinLargeInt(int64_t{1} << 40, 5), 5);
  EXPECT_EQ(MaxLargeInt(int64_t{1} << 40, 5), int64_t{1} << 40);

  EXPECT_THROW(CalcACos(2), EInvalidOp);
  EXPECT_THROW(CalcASin(-1.5L), EInvalidOp);
  // Zero and negative arguments fail differently: the logarithm of 0 is reported as a division by
  // zero, that of -1 as an invalid operation.
  EXPECT_THROW(CalcLog10(0), EZeroDivide);
  EXPECT_THROW(CalcLog10(-1), EInvalidOp);
  EXPECT_THROW(CalcCot(0), EZeroDivide);
  EXPECT_THROW(CalcPower(0, -1), EZeroDivide);
  EXPECT_THROW(CalcPower(-8, 0.5L), EInvalidOp);
  EXPECT_THROW(CalcPower(10, 400), EOverflow) << "beyond what a double holds";
  // The input fits a double, but times 180 / pi it is about 5.7e309, beyond the double limit of
  // about 1.8e308.
  EXPECT_THROW(CalcDegrees(1e308L), EOverflow);
  EXPECT_THROW(CalcTan(INFINITY), EInvalidOp);
  EXPECT_THROW(CalcATan2(std::nanl(""), 1), EInvalidOp);
}
