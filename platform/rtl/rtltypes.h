// Basic value types shared by the engine and the bridge: UTF-16 text, byte arrays, currency,
// date-times and small sets. Engine text is UTF-16 (positions and lengths count code units);
// UTF-8 appears only at the edges (file names, logs, what(), test output).
#pragma once

#include <bitset>
#include <compare>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace kdb {

using KString = std::u16string;
using KStringView = std::u16string_view;
using TBytes = std::vector<uint8_t>;

// Lone surrogates become U+FFFD; never fails.
std::string ToUtf8(KStringView text);
// Malformed sequences become U+FFFD; never fails.
KString FromUtf8(std::string_view text);

// Fixed-point money: an int64 count of 1/10000 units.
struct Currency {
  static constexpr int64_t Scale = 10000;
  int64_t Value = 0;  // in units of 1/10000

  static constexpr Currency FromRaw(int64_t raw) { return Currency{raw}; }
  double ToDouble() const { return static_cast<double>(Value) / Scale; }
  friend constexpr auto operator<=>(const Currency&, const Currency&) = default;
};

// Days since 1899-12-30 as a double; the fraction is the time of day.
struct TDateTime {
  double Value = 0;

  friend constexpr auto operator<=>(const TDateTime&, const TDateTime&) = default;
};

// A set over an unscoped enumeration whose values lie in 0..N-1; bit n is value n.
template <typename E, size_t N = 256>
class TSet {
 public:
  constexpr TSet() = default;
  TSet(std::initializer_list<E> items) {
    for (E item : items) Include(item);
  }

  TSet& Include(E item) {
    FBits.set(static_cast<size_t>(item));
    return *this;
  }
  TSet& Exclude(E item) {
    FBits.reset(static_cast<size_t>(item));
    return *this;
  }
  bool Contains(E item) const { return FBits.test(static_cast<size_t>(item)); }
  bool Empty() const { return FBits.none(); }
  size_t Count() const { return FBits.count(); }
  void Clear() { FBits.reset(); }

  TSet operator+(const TSet& other) const { return TSet(FBits | other.FBits); }
  TSet operator-(const TSet& other) const { return TSet(FBits & ~other.FBits); }
  TSet operator*(const TSet& other) const { return TSet(FBits & other.FBits); }
  TSet& operator+=(const TSet& other) {
    FBits |= other.FBits;
    return *this;
  }
  TSet& operator-=(const TSet& other) {
    FBits &= ~other.FBits;
    return *this;
  }
  bool operator==(const TSet& other) const { return FBits == other.FBits; }
  // True when every member of this set is in other.
  bool SubsetOf(const TSet& other) const { return (FBits & ~other.FBits).none(); }

  const std::bitset<N>& Bits() const { return FBits; }

 private:
  explicit TSet(const std::bitset<N>& bits) : FBits(bits) {}
  std::bitset<N> FBits;
};

}  // namespace kdb
