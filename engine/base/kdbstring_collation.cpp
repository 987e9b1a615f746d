// Built-in comparison and case mapping (collation 0), character-set names, collation-name
// suffixes and word capitalisation; locales go to the ICU half in kdbstring_collation_icu.cpp.
// The case tables fold only the Windows-1252 letters of the first 256 code points: names and
// keywords compare the same way on every system and in every locale.
#include "engine/base/kdbstring_collation.h"

#include <algorithm>
#include <array>

#include "engine/base/kdbconsts.h"
#include "engine/base/kdbenv.h"
#include "engine/base/kdbstring_collation_icu.h"

namespace kdb {

namespace {

struct TCaseTables {
  std::array<uint8_t, 256> Upper;
  std::array<uint8_t, 256> Lower;
};

constexpr TCaseTables BuildCaseTables() {
  TCaseTables tables{};
  for (int code = 0; code < 256; ++code) {
    tables.Upper[code] = static_cast<uint8_t>(code);
    tables.Lower[code] = static_cast<uint8_t>(code);
  }
  auto isLower = [](int code) {
    return (code >= 'a' && code <= 'z') || (code >= 224 && code <= 254 && code != 247);
  };
  auto isUpper = [](int code) {
    return (code >= 'A' && code <= 'Z') || (code >= 192 && code <= 222 && code != 215);
  };
  for (int code = 0; code < 256; ++code) {
    if (isLower(code)) tables.Upper[code] = static_cast<uint8_t>(code - 32);
    if (isUpper(code)) tables.Lower[code] = static_cast<uint8_t>(code + 32);
  }
  // S, OE and Z with caron, Y with diaeresis: Windows-1252 places the pairs apart.
  constexpr int kPairs[][2] = {{154, 138}, {156, 140}, {158, 142}, {255, 159}};
  for (const auto& pair : kPairs) {
    tables.Upper[pair[0]] = static_cast<uint8_t>(pair[1]);
    tables.Lower[pair[1]] = static_cast<uint8_t>(pair[0]);
  }
  return tables;
}

constexpr TCaseTables kCase = BuildCaseTables();

// The word separators of word capitalisation: punctuation, symbols, digits and controls of
// the first 256 code points.
bool IsWordSeparator(char16_t Value) {
  if (Value > 255) return false;
  int code = Value;
  return code <= 47 || (code >= 58 && code <= 64) || (code >= 91 && code <= 96) ||
         (code >= 123 && code <= 130) || (code >= 132 && code <= 137) || code == 139 || code == 141 ||
         (code >= 143 && code <= 153) || code == 155 || code == 157 || (code >= 160 && code <= 191) ||
         code == 215 || code == 247;
}

template <typename Char>
int32_t TrimmedLength(const Char* Value, int32_t Length) {
  if (!Value || Length < 0) return 0;
  while (Length > 0 && Value[Length - 1] == Char(' ')) --Length;
  return Length;
}

// Code-unit order, folded through the upper-case table when IgnoreCase.
template <typename Char>
int32_t CompareBuiltIn(const Char* S1, int32_t Len1, const Char* S2, int32_t Len2, int32_t PartialLength,
                       bool IgnoreCase) {
  using Unit = std::make_unsigned_t<Char>;
  auto fold = [IgnoreCase](Unit unit) -> uint32_t {
    if (!IgnoreCase) return unit;
    if constexpr (sizeof(Char) == 1)
      return kCase.Upper[unit];
    else
      return UpperCaseWideChar(unit);
  };
  int32_t count;
  if (PartialLength > 0) {
    count = std::min({Len1, Len2, PartialLength});
  } else {
    Len1 = TrimmedLength(S1, Len1);
    Len2 = TrimmedLength(S2, Len2);
    count = std::min(Len1, Len2);
  }
  for (int32_t at = 0; at < count; ++at) {
    uint32_t unit1 = fold(static_cast<Unit>(S1[at])), unit2 = fold(static_cast<Unit>(S2[at]));
    if (unit1 != unit2) return unit1 > unit2 ? 1 : -1;
  }
  if (PartialLength > 0 && count >= PartialLength) return 0;
  return Len1 > Len2 ? 1 : (Len1 < Len2 ? -1 : 0);
}

int32_t LocaleOf(int32_t Collation) {
  ClearCollationFlags(Collation);
  return Collation;
}

// The flags an ICU comparison honours: the collation's, plus case when the caller asks.
int32_t EffectiveCollation(int32_t Collation, bool IgnoreCase) {
  if (IgnoreCase) SetFlagBit(Collation, CollationIgnoreCaseBit);
  return Collation;
}

// The pieces a locale comparison sees: a partial length cuts, otherwise trailing blanks go.
template <typename Char>
int32_t ComparedLength(const Char* Value, int32_t Length, int32_t PartialLength) {
  if (!Value || Length < 0) return 0;
  return PartialLength > 0 ? std::min(Length, PartialLength) : TrimmedLength(Value, Length);
}

template <typename Char>
int32_t CompareDispatch(int32_t Collation, const Char* S1, int32_t Len1, const Char* S2, int32_t Len2,
                        int32_t PartialLength, bool IgnoreCase) {
  if (!S1 || Len1 < 0) Len1 = 0;
  if (!S2 || Len2 < 0) Len2 = 0;
  if (PartialLength < 0) PartialLength = 0;
  if (LocaleOf(Collation) == 0) {
    IgnoreCase = IgnoreCase || IsFlagBitSet(Collation, CollationIgnoreCaseBit);
    return CompareBuiltIn(S1, Len1, S2, Len2, PartialLength, IgnoreCase);
  }
  int32_t piece1 = ComparedLength(S1, Len1, PartialLength), piece2 = ComparedLength(S2, Len2, PartialLength);
  int32_t collation = EffectiveCollation(Collation, IgnoreCase);
  if constexpr (sizeof(Char) == 1)
    return CompareAnsiWithLocale(collation, std::string_view(S1, static_cast<size_t>(piece1)),
                                 std::string_view(S2, static_cast<size_t>(piece2)));
  else
    return CompareWithLocale(collation, KStringView(S1, static_cast<size_t>(piece1)),
                             KStringView(S2, static_cast<size_t>(piece2)));
}

template <typename MapChar>
KString MapEachChar(KStringView S, MapChar map) {
  KString result(S);
  for (char16_t& unit : result) unit = map(unit);
  return result;
}

}  // namespace

KString CharacterSetName(int32_t CharacterSet) {
  bool known = CharacterSet == CharacterSetAnsi || CharacterSet == CharacterSetUnicode;
  return KString(CharacterSetNames[known ? static_cast<size_t>(CharacterSet) + 1 : 0]);
}

int32_t CharacterSetCharSize(int32_t CharacterSet) {
  switch (CharacterSet) {
    case CharacterSetAnsi:
      return 1;
    case CharacterSetUnicode:
      return 2;
    default:
      return 0;
  }
}

uint8_t UpperCaseAnsiChar(uint8_t Value) {
  return kCase.Upper[Value];
}
uint8_t LowerCaseAnsiChar(uint8_t Value) {
  return kCase.Lower[Value];
}
char16_t UpperCaseWideChar(char16_t Value) {
  return Value < 256 ? kCase.Upper[Value] : Value;
}
char16_t LowerCaseWideChar(char16_t Value) {
  return Value < 256 ? kCase.Lower[Value] : Value;
}

int32_t LengthWithoutTrailingBlanks(KStringView Value) {
  return TrimmedLength(Value.data(), static_cast<int32_t>(Value.size()));
}
int32_t LengthWithoutTrailingBlanks(const char* Value, int32_t Length) {
  return TrimmedLength(Value, Length);
}
int32_t LengthWithoutTrailingBlanks(const char16_t* Value, int32_t Length) {
  return TrimmedLength(Value, Length);
}

int32_t CompareWithCollation(int32_t Collation, KStringView S1, KStringView S2, int32_t PartialLength,
                             bool IgnoreCase) {
  return CompareDispatch(Collation, S1.data(), static_cast<int32_t>(S1.size()), S2.data(),
                         static_cast<int32_t>(S2.size()), PartialLength, IgnoreCase);
}

int32_t CompareAnsiWithCollation(int32_t Collation, const char* S1, int32_t Len1, const char* S2,
                                 int32_t Len2, int32_t PartialLength, bool IgnoreCase) {
  return CompareDispatch(Collation, S1, Len1, S2, Len2, PartialLength, IgnoreCase);
}

int32_t CompareWideWithCollation(int32_t Collation, const char16_t* S1, int32_t Len1, const char16_t* S2,
                                 int32_t Len2, int32_t PartialLength, bool IgnoreCase) {
  return CompareDispatch(Collation, S1, Len1, S2, Len2, PartialLength, IgnoreCase);
}

namespace {

// Locale 0: the units without trailing blanks, folded through the upper-case table when the
// collation ignores case, as CompareBuiltIn compares them.
template <typename Char, typename Fold>
std::string BuiltInEqualityKey(const Char* S, int32_t Length, Fold FoldUnit) {
  const int32_t length = TrimmedLength(S, Length);
  std::string key;
  key.reserve(static_cast<size_t>(length) * sizeof(Char));
  for (int32_t at = 0; at < length; ++at) {
    const auto unit = static_cast<uint32_t>(FoldUnit(S[at]));
    for (size_t byte = 0; byte < sizeof(Char); ++byte) key.push_back(static_cast<char>(unit >> (8 * byte)));
  }
  return key;
}

}  // namespace

bool CollationComparesUnits(int32_t Collation, bool IgnoreCase) {
  return !IgnoreCase && LocaleOf(Collation) == 0 && !IsFlagBitSet(Collation, CollationIgnoreCaseBit);
}

std::string CollationEqualityKey(int32_t Collation, const char16_t* S, int32_t Length) {
  if (S == nullptr || Length < 0) Length = 0;
  if (LocaleOf(Collation) == 0) {
    const bool ignoreCase = IsFlagBitSet(Collation, CollationIgnoreCaseBit);
    return BuiltInEqualityKey(
        S, Length, [ignoreCase](char16_t Unit) { return ignoreCase ? UpperCaseWideChar(Unit) : Unit; });
  }
  return SortKeyWithLocale(Collation, KStringView(S, static_cast<size_t>(TrimmedLength(S, Length))));
}

std::string CollationEqualityKeyAnsi(int32_t Collation, const char* S, int32_t Length) {
  if (S == nullptr || Length < 0) Length = 0;
  if (LocaleOf(Collation) == 0) {
    const bool ignoreCase = IsFlagBitSet(Collation, CollationIgnoreCaseBit);
    return BuiltInEqualityKey(S, Length, [ignoreCase](char Unit) {
      const auto byte = static_cast<uint8_t>(Unit);
      return ignoreCase ? UpperCaseAnsiChar(byte) : byte;
    });
  }
  return SortKeyAnsiWithLocale(Collation, std::string_view(S, static_cast<size_t>(TrimmedLength(S, Length))));
}

// Names and keywords are compared far more often than any other text, almost always in ASCII.
// The fast path folds ASCII letters itself and hands the comparison to the dispatch at the first
// pair of differing units of which either lies outside ASCII, so the case table stays the one
// rule for every other character (Latin-1 letters, the Windows-1252 pairs, everything from 256
// up). Trailing blanks are ignored as the dispatch ignores them.
bool EqualsIgnoreCase(KStringView S1, KStringView S2) {
  // Most names searched for differ from most names met in length: that is told first, on the
  // views' own lengths without the blanks at their ends.
  const char16_t* text1 = S1.data();
  const char16_t* text2 = S2.data();
  size_t length = S1.size();
  size_t length2 = S2.size();
  while (length > 0 && text1[length - 1] == u' ') --length;
  while (length2 > 0 && text2[length2 - 1] == u' ') --length2;
  if (length != length2) return false;
  for (size_t at = 0; at < length; ++at) {
    const char16_t unit1 = text1[at], unit2 = text2[at];
    if (unit1 == unit2) continue;
    if (unit1 >= 128 || unit2 >= 128) return CompareWithCollation(0, S1, S2, 0, true) == 0;
    if (UpperCaseAsciiUnit(unit1) != UpperCaseAsciiUnit(unit2)) return false;
  }
  return true;
}
bool EqualsCaseSensitive(KStringView S1, KStringView S2) {
  return CompareCaseSensitive(S1, S2) == 0;
}
int32_t CompareIgnoreCase(KStringView S1, KStringView S2) {
  const size_t length1 = static_cast<size_t>(TrimmedLength(S1.data(), static_cast<int32_t>(S1.size())));
  const size_t length2 = static_cast<size_t>(TrimmedLength(S2.data(), static_cast<int32_t>(S2.size())));
  const size_t count = std::min(length1, length2);
  for (size_t at = 0; at < count; ++at) {
    const char16_t unit1 = S1[at], unit2 = S2[at];
    if (unit1 == unit2) continue;
    if (unit1 >= 128 || unit2 >= 128) return CompareWithCollation(0, S1, S2, 0, true);
    const char16_t folded1 = UpperCaseAsciiUnit(unit1), folded2 = UpperCaseAsciiUnit(unit2);
    if (folded1 != folded2) return folded1 > folded2 ? 1 : -1;
  }
  return length1 > length2 ? 1 : (length1 < length2 ? -1 : 0);
}
int32_t CompareCaseSensitive(KStringView S1, KStringView S2) {
  return CompareWithCollation(0, S1, S2, 0, false);
}

KString UpperCaseByCollation(int32_t Collation, KStringView S) {
  int32_t locale = LocaleOf(Collation);
  if (locale != 0) return MapCaseWithLocale(locale, S, true);
  return MapEachChar(S, UpperCaseWideChar);
}

KString LowerCaseByCollation(int32_t Collation, KStringView S) {
  int32_t locale = LocaleOf(Collation);
  if (locale != 0) return MapCaseWithLocale(locale, S, false);
  return MapEachChar(S, LowerCaseWideChar);
}

KString UpperCaseText(KStringView S) {
  return UpperCaseByCollation(0, S);
}

KString CapitalizeWords(KStringView S) {
  KString result(S);
  bool wordStart = true;
  for (char16_t& unit : result) {
    if (IsWordSeparator(unit)) {
      wordStart = true;
    } else {
      if (wordStart) unit = UpperCaseWideChar(unit);
      wordStart = false;
    }
  }
  return result;
}

void SplitCollationName(KStringView Name, KString& LocaleName, bool& IgnoreCase, bool& IgnoreAccent,
                        bool& IgnoreKana, bool& IgnoreWidth) {
  LocaleName = KString(Name);
  bool* flags[] = {&IgnoreCase, &IgnoreAccent, &IgnoreKana, &IgnoreWidth};
  static constexpr KStringView kSuffixes[] = {u"_CI", u"_AI", u"_KI", u"_WI"};
  for (size_t which = 0; which < std::size(kSuffixes); ++which) {
    *flags[which] = false;
    // Upper-casing keeps positions, so a match in the upper-case form marks the original.
    size_t found;
    while ((found = UpperCaseText(LocaleName).find(kSuffixes[which])) != KString::npos) {
      LocaleName.erase(found, kSuffixes[which].size());
      *flags[which] = true;
    }
  }
}

}  // namespace kdb
