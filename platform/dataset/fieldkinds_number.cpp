// The decimal kind: amounts kept in the BCD record of the field buffers, read and written as
// currency (four decimals) so no amount passes through a binary float on the way.
#include <algorithm>
#include <climits>
#include <cmath>

#include "platform/dataset/db.h"

namespace kdb {

namespace {

[[noreturn]] void InvalidDecimal(KStringView text) {
  throw EConvertError(u"'" + KString(text) + u"' is not a valid decimal value");
}

// Rounds half away from zero to places (0..4) decimals.
Currency RoundCurrency(Currency value, int32_t places) {
  int64_t unit = 1;
  for (int32_t i = places; i < 4; ++i) unit *= 10;
  if (unit == 1) return value;
  int64_t remainder = value.Value % unit;
  int64_t result = value.Value - remainder;
  if (remainder * 2 >= unit) result += unit;
  if (remainder * 2 <= -unit) result -= unit;
  return Currency{result};
}

// Sign, digits, the decimal separator and more digits, blanks around; decimals beyond four
// round half away from zero. False for anything else or an amount beyond the currency range.
bool TryTextToCurrency(KStringView text, Currency& value) {
  while (!text.empty() && text.front() == u' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == u' ') text.remove_suffix(1);
  bool negative = false;
  if (!text.empty() && (text.front() == u'-' || text.front() == u'+')) {
    negative = text.front() == u'-';
    text.remove_prefix(1);
  }
  if (text.empty()) return false;
  constexpr int64_t limit = INT64_MAX / 10 - 10;
  int64_t units = 0;
  int32_t decimals = 0;
  bool inFraction = false;
  bool anyDigit = false;
  bool roundUp = false;
  for (char16_t c : text) {
    if (c == FormatSettings.DecimalSeparator && !inFraction) {
      inFraction = true;
      continue;
    }
    if (c < u'0' || c > u'9') return false;
    anyDigit = true;
    int32_t digit = c - u'0';
    if (inFraction && decimals >= 4) {
      // Only the first digit beyond the fourth decides the rounding.
      if (decimals++ == 4) roundUp = digit >= 5;
      continue;
    }
    if (units > limit) return false;
    units = units * 10 + digit;
    if (inFraction) ++decimals;
  }
  if (!anyDigit) return false;
  for (int32_t i = std::min(decimals, 4); i < 4; ++i) {
    if (units > limit) return false;
    units *= 10;
  }
  if (roundUp) ++units;
  value = Currency{negative ? -units : units};
  return true;
}

}  // namespace

TBCDField::TBCDField() : TNumericField(ftBCD, 4) {}

void TBCDField::WritePrecision(int32_t value) {
  if (ReadDataSet() && ReadDataSet()->ReadActive()) DatabaseError(SDataSetOpen);
  FPrecision = std::clamp(value, 1, TBCD::MaxDigits);
}

Currency TBCDField::ReadAsCurrency() const {
  TBCD bcd;
  if (!GetData(&bcd)) return Currency{};
  Currency value;
  if (!BCDToCurr(bcd, value))
    DatabaseErrorFmt(u"Field '%s' holds a malformed decimal value", {ReadDisplayName()});
  return value;
}

void TBCDField::WriteAsCurrency(Currency value) {
  int32_t places = std::clamp(ReadSize(), 0, 4);
  TBCD bcd;
  if (!CurrToBCD(RoundCurrency(value, places), bcd, FPrecision, places))
    DatabaseErrorFmt(u"%s is not a valid value for field '%s'", {CurrToStr(value), ReadDisplayName()});
  SetData(&bcd);
}

int32_t TBCDField::ReadAsInteger() const {
  int64_t value = ReadAsLargeInt();
  if (value < INT32_MIN || value > INT32_MAX) AccessError(u"Integer");
  return static_cast<int32_t>(value);
}

int64_t TBCDField::ReadAsLargeInt() const {
  // Rounded half away from zero, as a decimal is when it loses its places.
  return RoundCurrency(ReadAsCurrency(), 0).Value / Currency::Scale;
}

void TBCDField::WriteAsLargeInt(int64_t value) {
  if (value > INT64_MAX / Currency::Scale || value < INT64_MIN / Currency::Scale)
    DatabaseErrorFmt(u"%s is not a valid value for field '%s'", {IntToStr(value), ReadDisplayName()});
  WriteAsCurrency(Currency{value * Currency::Scale});
}

void TBCDField::WriteAsFloat(double value) {
  double scaled = std::round(value * Currency::Scale);
  if (!std::isfinite(scaled) || scaled >= 9.2e18 || scaled <= -9.2e18)
    DatabaseErrorFmt(u"%s is not a valid value for field '%s'", {FloatToStr(value), ReadDisplayName()});
  WriteAsCurrency(Currency{static_cast<int64_t>(scaled)});
}

KString TBCDField::ReadAsString() const {
  if (ReadIsNull()) return KString();
  return CurrToStr(ReadAsCurrency());
}

void TBCDField::WriteAsString(KStringView value) {
  bool blank = value.find_first_not_of(u' ') == KStringView::npos;
  if (blank) {
    Clear();
    return;
  }
  Currency amount;
  if (!TryTextToCurrency(value, amount)) InvalidDecimal(value);
  WriteAsCurrency(amount);
}

Variant TBCDField::ReadAsVariant() const {
  if (ReadIsNull()) return Variant::Null();
  return Variant(ReadAsCurrency());
}

KString TBCDField::ReadDisplayText() const {
  if (ReadIsNull()) return KString();
  if (ReadDisplayFormat().empty()) return ReadAsString();
  return FormatFloat(ReadDisplayFormat(), ReadAsCurrency().ToDouble());
}

}  // namespace kdb
