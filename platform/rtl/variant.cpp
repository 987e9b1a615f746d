// Variant conversions. Numeric conversions check their range explicitly: a double that does
// not fit the target integer is an error, never undefined behaviour.
#include "platform/rtl/variant.h"

#include <cmath>
#include <ostream>

#include "platform/rtl/formatnum.h"
#include "platform/rtl/sysutils.h"

namespace kdb {

namespace {

// Round half to even, as the class library converts floats to integers; false when out of range.
bool DoubleToInt64(double value, int64_t& result) {
  // NaN has to be stopped here: it fails both range comparisons below and would reach the cast,
  // which is undefined for it.
  if (!std::isfinite(value)) return false;
  // Ties go to the even neighbour: 2.5 gives 2 and 3.5 gives 4.
  double rounded = std::nearbyint(value);  // the default rounding mode: to nearest, ties to even
  // The bounds are -2^63 and 2^63, both exact as doubles. The lower one fits int64_t and is
  // accepted; the upper one is one past INT64_MAX and is refused.
  if (rounded < -9223372036854775808.0 || rounded >= 9223372036854775808.0) return false;
  result = static_cast<int64_t>(rounded);
  return true;
}

bool EqualsIgnoreAsciiCase(KStringView a, KStringView b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char16_t x = a[i], y = b[i];
    if (x >= u'a' && x <= u'z') x -= 32;
    if (y >= u'a' && y <= u'z') y -= 32;
    if (x != y) return false;
  }
  return true;
}

}  // namespace

const char16_t* Variant::KindName(TVarKind kind) {
  switch (kind) {
    case vkEmpty:
      return u"Empty";
    case vkNull:
      return u"Null";
    case vkBoolean:
      return u"Boolean";
    case vkInt32:
      return u"Integer";
    case vkInt64:
      return u"Int64";
    case vkDouble:
      return u"Double";
    case vkCurrency:
      return u"Currency";
    case vkDateTime:
      return u"Date";
    case vkString:
      return u"String";
    case vkBytes:
      return u"Bytes";
    case vkArray:
      return u"Array";
  }
  return u"Unknown";
}

void Variant::CastError(TVarKind target) const {
  // The source kind comes from the value itself, so callers pass only the type that was asked for.
  throw EConvertError(KString(u"Could not convert variant of type (") + KindName(Kind()) + u") into type (" +
                      KindName(target) + u")");
}

int64_t Variant::ToInt64() const {
  switch (Kind()) {
    case vkEmpty:
      return 0;
    case vkBoolean:
      return std::get<bool>(FValue) ? -1 : 0;
    case vkInt32:
      return std::get<int32_t>(FValue);
    case vkInt64:
      return std::get<int64_t>(FValue);
    case vkDouble:
    case vkDateTime:
    case vkCurrency: {
      int64_t result = 0;
      // Currency passes through its double value, so a raw 25000 is 2.5 and rounds to 2.
      if (!DoubleToInt64(ToDouble(), result)) CastError(vkInt64);
      return result;
    }
    case vkString: {
      int64_t result = 0;
      // Integer text is tried first because a double holds only 53 significant bits and would lose
      // the low digits of large values. Other numeric text is read as a float and rounded half to
      // even.
      if (TryStrToInt64(std::get<KString>(FValue), result)) return result;
      double asFloat = 0;
      if (TryTextToFloat(std::get<KString>(FValue), asFloat) && DoubleToInt64(asFloat, result)) return result;
      CastError(vkInt64);
    }
    default:
      CastError(vkInt64);
  }
}

int32_t Variant::ToInt32() const {
  int64_t wide = 0;
  try {
    // An error from ToInt64 would name Int64 as the target; catching it and raising again makes
    // the message name Integer, the type the caller asked for.
    wide = ToInt64();
  } catch (const EConvertError&) {
    CastError(vkInt32);
  }
  if (wide < INT32_MIN || wide > INT32_MAX) CastError(vkInt32);
  return static_cast<int32_t>(wide);
}

double Variant::ToDouble() const {
  switch (Kind()) {
    case vkEmpty:
      return 0;
    case vkBoolean:
      return std::get<bool>(FValue) ? -1 : 0;
    case vkInt32:
      return std::get<int32_t>(FValue);
    case vkInt64:
      return static_cast<double>(std::get<int64_t>(FValue));
    case vkDouble:
      return std::get<double>(FValue);
    case vkCurrency:
      return std::get<Currency>(FValue).ToDouble();
    case vkDateTime:
      return std::get<TDateTime>(FValue).Value;
    case vkString: {
      double result = 0;
      if (!TryTextToFloat(std::get<KString>(FValue), result)) CastError(vkDouble);
      return result;
    }
    default:
      CastError(vkDouble);
  }
}

Currency Variant::ToCurrency() const {
  switch (Kind()) {
    case vkCurrency:
      return std::get<Currency>(FValue);
    case vkInt32:
    case vkInt64: {
      int64_t value = ToInt64();
      // Checked before multiplying, since signed overflow is undefined. The upper limit is
      // 922337203685477: that value scales to 9223372036854770000, which still fits, and the next
      // integer is refused.
      if (value > INT64_MAX / Currency::Scale || value < INT64_MIN / Currency::Scale) CastError(vkCurrency);
      return Currency::FromRaw(value * Currency::Scale);
    }
    default: {
      double scaled = 0;
      try {
        scaled = ToDouble() * Currency::Scale;
      } catch (const EConvertError&) {
        CastError(vkCurrency);
      }
      int64_t raw = 0;
      // The limit lies a little below 2^63, about 9.22e18, so the llround result fits in int64_t.
      if (!std::isfinite(scaled) || std::fabs(scaled) >= 9.2e18) CastError(vkCurrency);
      // Halves round away from zero here, unlike in DoubleToInt64: a scaled 2.5 becomes 3, not 2.
      raw = static_cast<int64_t>(std::llround(scaled));
      return Currency::FromRaw(raw);
    }
  }
}

TDateTime Variant::ToDateTime() const {
  switch (Kind()) {
    case vkEmpty:
    case vkInt32:
    case vkInt64:
    case vkDouble:
    case vkCurrency:
    case vkDateTime:
      return TDateTime{ToDouble()};
    default:
      CastError(vkDateTime);
  }
}

bool Variant::ToBoolean() const {
  switch (Kind()) {
    case vkEmpty:
      return false;
    case vkBoolean:
      return std::get<bool>(FValue);
    case vkInt32:
    case vkInt64:
      return ToInt64() != 0;
    case vkDouble:
    case vkCurrency:
      return ToDouble() != 0;
    case vkString: {
      const KString& text = std::get<KString>(FValue);
      // The two words are tried before numbers, in any ASCII letter case. Other text must be
      // numeric: "0" is False and "2" is True.
      if (EqualsIgnoreAsciiCase(text, u"True")) return true;
      if (EqualsIgnoreAsciiCase(text, u"False")) return false;
      double number = 0;
      if (TryTextToFloat(text, number)) return number != 0;
      CastError(vkBoolean);
    }
    default:
      CastError(vkBoolean);
  }
}

KString Variant::ToString() const {
  switch (Kind()) {
    case vkEmpty:
      return KString();
    case vkBoolean:
      return std::get<bool>(FValue) ? u"True" : u"False";
    case vkInt32:
    case vkInt64:
      return IntToStr(ToInt64());
    case vkDouble:
      return FloatToStr(std::get<double>(FValue));
    case vkCurrency:
      return CurrToStr(std::get<Currency>(FValue));
    case vkDateTime:
      return DateTimeToStr(std::get<TDateTime>(FValue));
    case vkString:
      return std::get<KString>(FValue);
    // Null ends here along with bytes and arrays; VarToStr tests for Null first to avoid this
    // error.
    default:
      CastError(vkString);
  }
}

TBytes Variant::ToBytes() const {
  switch (Kind()) {
    case vkEmpty:
      return TBytes();
    case vkBytes:
      return std::get<TBytes>(FValue);
    default:
      CastError(vkBytes);
  }
}

const TVariantArray& Variant::Elements() const {
  if (!IsArray()) CastError(vkArray);
  return std::get<TVariantArray>(FValue);
}

TVariantArray& Variant::Elements() {
  if (!IsArray()) CastError(vkArray);
  return std::get<TVariantArray>(FValue);
}

int32_t VarArrayLowBound(const Variant& v) {
  // Called only for its check, which raises EConvertError when v is no array.
  v.Elements();
  return 0;
}

int32_t VarArrayHighBound(const Variant& v) {
  // An empty array gives -1, below the low bound of 0, so a loop from low to high runs no times.
  return static_cast<int32_t>(v.Elements().size()) - 1;
}

KString VarToStr(const Variant& v) {
  return v.IsNull() ? KString() : v.ToString();
}

std::ostream& operator<<(std::ostream& os, const Variant& v) {
  // Null, bytes and arrays get their own cases because ToString raises for them; the default case
  // handles only kinds that ToString converts.
  switch (v.Kind()) {
    case vkEmpty:
      return os << "Empty";
    case vkNull:
      return os << "Null";
    case vkBytes:
      return os << "Bytes(" << v.ToBytes().size() << ")";
    case vkArray: {
      os << "[";
      const char* separator = "";
      for (const Variant& item : v.Elements()) {
        // Elements print through this same operator, so nested arrays come out as nested brackets.
        os << separator << item;
        separator = ", ";
      }
      return os << "]";
    }
    default:
      return os << ToUtf8(Variant::KindName(v.Kind())) << "(" << ToUtf8(v.ToString()) << ")";
  }
}

}  // namespace kdb
