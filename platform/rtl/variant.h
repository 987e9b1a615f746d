// Variant: the one dynamically typed value of the class library, shared by field values,
// parameters and the arrays of key values that Locate takes. Empty (never assigned) and Null
// (SQL NULL) are distinct kinds. Conversions raise EConvertError when a value cannot be
// represented in the asked type; Null converts to nothing except through VarToStr.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <variant>
#include <vector>

#include "platform/rtl/rtltypes.h"

namespace kdb {

enum TVarKind : int32_t {
  vkEmpty,
  vkNull,
  vkBoolean,
  vkInt32,
  vkInt64,
  vkDouble,
  vkCurrency,
  vkDateTime,
  vkString,
  vkBytes,
  vkArray
};

class Variant;
using TVariantArray = std::vector<Variant>;

class Variant {
 public:
  struct NullType {
    friend bool operator==(NullType, NullType) { return true; }
  };
  struct EmptyType {
    friend bool operator==(EmptyType, EmptyType) { return true; }
  };

  Variant() = default;
  Variant(bool value) : FValue(value) {}
  Variant(int32_t value) : FValue(value) {}
  Variant(int64_t value) : FValue(value) {}
  Variant(double value) : FValue(value) {}
  Variant(Currency value) : FValue(value) {}
  Variant(TDateTime value) : FValue(value) {}
  Variant(KString value) : FValue(std::move(value)) {}
  Variant(KStringView value) : FValue(KString(value)) {}
  Variant(const char16_t* value) : FValue(KString(value)) {}
  Variant(TBytes value) : FValue(std::move(value)) {}
  Variant(TVariantArray value) : FValue(std::move(value)) {}
  // Any other pointer would silently become a Boolean.
  template <class T>
  Variant(T*) = delete;

  static Variant Null() {
    Variant v;
    v.FValue = NullType{};
    return v;
  }

  TVarKind Kind() const { return static_cast<TVarKind>(FValue.index()); }
  bool IsEmpty() const { return Kind() == vkEmpty; }
  bool IsNull() const { return Kind() == vkNull; }
  bool IsArray() const { return Kind() == vkArray; }
  // Empty or Null: the value carries nothing.
  bool IsClear() const { return Kind() <= vkNull; }

  // Conversions. Empty reads as 0, False or ""; Null and values of the wrong shape raise
  // EConvertError. Strings are read with FormatSettings (decimal separator).
  bool ToBoolean() const;
  int32_t ToInt32() const;
  int64_t ToInt64() const;
  double ToDouble() const;
  Currency ToCurrency() const;
  TDateTime ToDateTime() const;
  KString ToString() const;
  TBytes ToBytes() const;

  // The value when it is of kind T (bool, int32_t, ..., KString), else null: read without a
  // copy. Borrowed; valid while this Variant lives unchanged.
  template <class T>
  const T* ValueIf() const {
    return std::get_if<T>(&FValue);
  }

  // The elements of an array; raises EConvertError for any other kind.
  const TVariantArray& Elements() const;
  TVariantArray& Elements();

  // Same kind and same value (arrays element by element).
  friend bool operator==(const Variant& a, const Variant& b) { return a.FValue == b.FValue; }

  // The kind's name as conversion errors show it: "Null", "Integer", "String", ...
  static const char16_t* KindName(TVarKind kind);

 private:
  using Storage = std::variant<EmptyType, NullType, bool, int32_t, int64_t, double, Currency, TDateTime,
                               KString, TBytes, TVariantArray>;
  [[noreturn]] void CastError(TVarKind target) const;

  Storage FValue;
};

inline bool VarIsNull(const Variant& v) {
  return v.IsNull();
}
inline bool VarIsEmpty(const Variant& v) {
  return v.IsEmpty();
}
inline bool VarIsClear(const Variant& v) {
  return v.IsClear();
}
inline bool VarIsArray(const Variant& v) {
  return v.IsArray();
}
inline Variant VarNull() {
  return Variant::Null();
}
inline Variant VarArrayOf(std::initializer_list<Variant> items) {
  return Variant(TVariantArray(items));
}
// Bounds of a one-dimensional array (0-based); EConvertError when v is no array.
int32_t VarArrayLowBound(const Variant& v);
int32_t VarArrayHighBound(const Variant& v);
// Text of the value; Empty and Null give "".
KString VarToStr(const Variant& v);

// For test output and logs.
std::ostream& operator<<(std::ostream& os, const Variant& v);

}  // namespace kdb
