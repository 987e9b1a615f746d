// The binary-coded decimal record of the dataset layer's decimal fields. Engine values and
// dataset fields exchange DECIMAL amounts in this form through the field buffers, so both sides
// must agree on its bytes: a digit count, a sign-and-places byte and the digits, two to a byte
// with the first digit in the high nibble, the last Places digits being the decimals.
#pragma once

#include <cstdint>

#include "platform/rtl/rtltypes.h"

namespace kdb {

struct TBCD {
  static constexpr int32_t MaxDigits = 64;
  static constexpr uint8_t SignBit = 0x80;
  static constexpr uint8_t PlacesMask = 0x3F;

  uint8_t Precision = 0;          // digits held, 1..64
  uint8_t SignSpecialPlaces = 0;  // bit 7: negative; bits 0..5: decimal places (<= Precision)
  uint8_t Fraction[MaxDigits / 2] = {};
};
static_assert(sizeof(TBCD) == 34, "the record is part of the field buffer format");

// Currency (1/10000 units) as a record of Precision digits with Places decimals, rounded half
// away from zero when Places is below 4. False when the amount needs more integer digits than
// Precision - Places leaves, or when Precision or Places lie outside their ranges.
bool CurrToBCD(Currency Value, TBCD& BCD, int32_t Precision, int32_t Places);
// The record as currency, rounded half away from zero to 4 decimals. False for a malformed
// record (a digit above 9, Places above Precision, Precision outside 1..64) or an amount
// beyond the currency range.
bool BCDToCurr(const TBCD& BCD, Currency& Value);

}  // namespace kdb
