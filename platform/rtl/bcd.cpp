// Currency to and from the decimal record of the dataset layer. Work happens on decimal digit
// strings and 128-bit accumulators, so no amount of the currency range overflows on the way.
#include "platform/rtl/bcd.h"

#include <algorithm>
#include <cstdint>
#include <string>

namespace kdb {

namespace {
// The decimals a Currency holds: 12.34 is stored as 123400.
constexpr int32_t kCurrencyPlaces = 4;

uint64_t PowerOfTen(int32_t Exponent) {
  uint64_t result = 1;
  for (int32_t step = 0; step < Exponent; ++step) result *= 10;
  return result;
}

// Index 0 is the most significant digit: a byte 0x12 holds 1 at the even index and 2 at the odd
// one.
uint8_t DigitAt(const TBCD& BCD, int32_t Index) {
  uint8_t pair = BCD.Fraction[Index / 2];
  return Index % 2 == 0 ? static_cast<uint8_t>(pair >> 4) : static_cast<uint8_t>(pair & 0x0F);
}
}  // namespace

bool CurrToBCD(Currency Value, TBCD& BCD, int32_t Precision, int32_t Places) {
  if (Precision < 1 || Precision > TBCD::MaxDigits || Places < 0 || Places > Precision) return false;
  bool negative = Value.Value < 0;
  // The magnitude of INT64_MIN still fits an unsigned 64-bit integer.
  uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(Value.Value) : static_cast<uint64_t>(Value.Value);
  std::string digits;
  if (Places < kCurrencyPlaces) {
    uint64_t divisor = PowerOfTen(kCurrencyPlaces - Places);
    uint64_t scaled = magnitude / divisor;
    // Rounds the magnitude, so both signs round alike: 1.25 to one place is 12500 / 1000 = 12,
    // remainder 500, and twice 500 reaches 1000, giving 13.
    if ((magnitude % divisor) * 2 >= divisor) ++scaled;
    digits = std::to_string(scaled);
  } else {
    // Zeros are added as text because up to 60 of them would not fit an integer.
    digits = std::to_string(magnitude) + std::string(static_cast<size_t>(Places - kCurrencyPlaces), '0');
  }
  // Tested after rounding, which can add a digit: 9.96 as two digits with one place becomes 100
  // and fails.
  if (digits.size() > static_cast<size_t>(Precision)) return false;
  digits.insert(0, static_cast<size_t>(Precision) - digits.size(), '0');

  // The loop below ors nibbles in, so the bytes must start at zero.
  BCD = TBCD{};
  BCD.Precision = static_cast<uint8_t>(Precision);
  // Taken from the rounded digits: -0.4 with no places becomes 0 and must not keep its sign.
  bool zero = digits.find_first_not_of('0') == std::string::npos;
  BCD.SignSpecialPlaces = static_cast<uint8_t>(Places) | (negative && !zero ? TBCD::SignBit : 0);
  for (int32_t index = 0; index < Precision; ++index) {
    uint8_t digit = static_cast<uint8_t>(digits[static_cast<size_t>(index)] - '0');
    BCD.Fraction[index / 2] |= index % 2 == 0 ? static_cast<uint8_t>(digit << 4) : digit;
  }
  return true;
}

bool BCDToCurr(const TBCD& BCD, Currency& Value) {
  int32_t precision = BCD.Precision;
  int32_t places = BCD.SignSpecialPlaces & TBCD::PlacesMask;
  if (precision < 1 || precision > TBCD::MaxDigits || places > precision) return false;
  bool negative = (BCD.SignSpecialPlaces & TBCD::SignBit) != 0;
  // Units of 1/10000: the integer digits and up to four decimals; the fifth decimal rounds.
  unsigned __int128 units = 0;
  // The magnitude of INT64_MIN. Checking against it at each digit keeps the next multiplication by
  // ten well inside 128 bits.
  constexpr unsigned __int128 limit = static_cast<unsigned __int128>(INT64_MAX) + 1;
  int32_t integerDigits = precision - places;
  // For 12.345650 (precision 8, places 6) six digits are kept, 123456; the next digit, 5, rounds
  // them to 123457.
  int32_t keptDigits = integerDigits + std::min(places, kCurrencyPlaces);
  for (int32_t index = 0; index < precision; ++index) {
    uint8_t digit = DigitAt(BCD, index);
    // Digits past the rounding one are checked too, so a bad digit anywhere fails the record.
    if (digit > 9) return false;
    if (index < keptDigits) {
      units = units * 10 + digit;
      if (units > limit) return false;
    } else if (index == keptDigits && digit >= 5) {
      ++units;
    }
  }
  // Scales up a record with fewer than four places: 12.5 arrives as 125 and becomes 125000.
  for (int32_t missing = places; missing < kCurrencyPlaces; ++missing) {
    units *= 10;
    if (units > limit) return false;
  }
  if (units == limit && !negative) return false;
  // This magnitude has no positive int64_t, so it cannot go through the cast and negation below.
  if (units == limit) {
    Value.Value = INT64_MIN;
  } else {
    int64_t amount = static_cast<int64_t>(units);
    Value.Value = negative ? -amount : amount;
  }
  return true;
}

}  // namespace kdb
