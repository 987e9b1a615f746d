// Decimal records of the dataset layer: exact digits, rounding to the places, refusal of amounts
// and records that do not fit.
#include <gtest/gtest.h>

#include <string>

#include "platform/rtl/bcd.h"

using namespace kdb;

namespace {
// The digits of a record as text, for readable expectations.
std::string Digits(const TBCD& BCD) {
  std::string text;
  for (int32_t index = 0; index < BCD.Precision; ++index) {
    // Each byte packs two digits, the earlier one in its high half: index 3 reads Fraction[1] and
    // takes the low half.
    uint8_t pair = BCD.Fraction[index / 2];
    text += static_cast<char>('0' + (index % 2 == 0 ? pair >> 4 : pair & 0x0F));
  }
  return text;
}
}  // namespace

TEST(BCDRecord, HoldsRoundedDigitsSignAndPlaces) {
  struct Case {
    // Units are ten-thousandths: 15000 is 1.5, written with two places as 150 and padded with
    // leading zeros to the precision of 8.
    int64_t Units;
    int32_t Precision, Places;
    const char* Digits;
    bool Negative;
  } cases[] = {
      {15000, 8, 2, "00000150", false},    {-12350, 8, 2, "00000124", true},  // half away from zero
      {12349, 8, 2, "00000123", false},    {-4000, 4, 0, "0000", false},      // rounds to zero: no sign
      {12345, 10, 6, "0001234500", false}, {INT64_MIN, 32, 4, "00000000000009223372036854775808", true},
  };
  for (const Case& c : cases) {
    TBCD bcd;
    ASSERT_TRUE(CurrToBCD(Currency{c.Units}, bcd, c.Precision, c.Places)) << c.Units;
    EXPECT_EQ(Digits(bcd), c.Digits) << c.Units;
    EXPECT_EQ((bcd.SignSpecialPlaces & TBCD::SignBit) != 0, c.Negative) << c.Units;
    EXPECT_EQ(bcd.SignSpecialPlaces & TBCD::PlacesMask, c.Places) << c.Units;
  }
}

TEST(BCDRecord, RoundTripsCurrencyAtFourPlaces) {
  for (int64_t units : {int64_t{0}, int64_t{1}, int64_t{-1}, int64_t{123456789}, INT64_MAX, INT64_MIN}) {
    TBCD bcd;
    ASSERT_TRUE(CurrToBCD(Currency{units}, bcd, 32, 4));
    Currency back;
    ASSERT_TRUE(BCDToCurr(bcd, back));
    EXPECT_EQ(back.Value, units);
  }
}

TEST(BCDRecord, ReadingRoundsTheFifthDecimalAndRefusesWhatDoesNotFit) {
  TBCD bcd;
  ASSERT_TRUE(CurrToBCD(Currency{12345}, bcd, 10, 6));  // 1.234500
  // Byte 4 holds digits 8 and 9 of 0001234500, the last two decimals. In ten-thousandths the value
  // becomes 12345.67, which reads back as 12346.
  bcd.Fraction[4] = 0x67;                               // 1.234567
  Currency value;
  ASSERT_TRUE(BCDToCurr(bcd, value));
  EXPECT_EQ(value.Value, 12346);

  TBCD tooWide;
  tooWide.Precision = 32;
  // Thirty-two nines, every digit valid by itself, so the refusal comes from the size of the
  // number.
  for (uint8_t& pair : tooWide.Fraction) pair = 0x99;
  EXPECT_FALSE(BCDToCurr(tooWide, value));

  TBCD badDigit;
  badDigit.Precision = 2;
  // The low half is 10, which is no decimal digit.
  badDigit.Fraction[0] = 0x1A;
  EXPECT_FALSE(BCDToCurr(badDigit, value));

  TBCD badPlaces;
  badPlaces.Precision = 2;
  // Three decimal places in a record of only two digits contradict each other.
  badPlaces.SignSpecialPlaces = 3;
  EXPECT_FALSE(BCDToCurr(badPlaces, value));

  EXPECT_FALSE(CurrToBCD(Currency{1000000}, bcd, 3, 1));  // 100.0 needs four digits
  // The amount is tiny, so the precision of 65 alone causes this refusal.
  EXPECT_FALSE(CurrToBCD(Currency{1}, bcd, 65, 2));
}
