// Collations, string comparison and case mapping. Every string comparison of the engine
// (names, keywords, values, index keys, patterns) goes through CompareWithCollation or one of
// its buffer variants. Collation 0 is code-point order through the engine's own case tables,
// the same on every system; any other locale compares through an ICU collator. Index order is
// stored in files, so a change of comparison results is a change of file format.
#pragma once

#include <string>

#include <cstdint>

#include "engine/base/kdbtype.h"

namespace kdb {

// Character sets: 0 ANSI (8-bit text in a code page), 1 Unicode (UTF-16).
constexpr int32_t CharacterSetAnsi = 0;
constexpr int32_t CharacterSetUnicode = 1;

// "ANSI", "Unicode", or "Unknown" for any other value.
KString CharacterSetName(int32_t CharacterSet);
// Bytes per character: 1, 2, or 0 for any other value.
int32_t CharacterSetCharSize(int32_t CharacterSet);

// The built-in case tables: Windows-1252 letters of the first 256 code points. Every code
// unit from 256 up is its own upper and lower case.
uint8_t UpperCaseAnsiChar(uint8_t Value);
uint8_t LowerCaseAnsiChar(uint8_t Value);
char16_t UpperCaseWideChar(char16_t Value);
char16_t LowerCaseWideChar(char16_t Value);

// The built-in upper case of an ASCII code unit (below 128); the tables agree with it there.
constexpr char16_t UpperCaseAsciiUnit(char16_t Value) {
  return Value >= u'a' && Value <= u'z' ? static_cast<char16_t>(Value - 32) : Value;
}

// Lengths without trailing blanks (character 32 only).
int32_t LengthWithoutTrailingBlanks(KStringView Value);
int32_t LengthWithoutTrailingBlanks(const char* Value, int32_t Length);
int32_t LengthWithoutTrailingBlanks(const char16_t* Value, int32_t Length);

// -1, 0 or 1 as S1 sorts before, with or after S2. With PartialLength > 0 only that many
// leading characters count and trailing blanks are significant; otherwise trailing blanks are
// ignored. IgnoreCase adds case insensitivity to whatever the collation says.
int32_t CompareWithCollation(int32_t Collation, KStringView S1, KStringView S2, int32_t PartialLength,
                             bool IgnoreCase);
// The same for 8-bit text in the code page of the collation's locale (the process's ANSI code
// page for locale 0 or a locale without one).
int32_t CompareAnsiWithCollation(int32_t Collation, const char* S1, int32_t Len1, const char* S2,
                                 int32_t Len2, int32_t PartialLength, bool IgnoreCase);
int32_t CompareWideWithCollation(int32_t Collation, const char16_t* S1, int32_t Len1, const char16_t* S2,
                                 int32_t Len2, int32_t PartialLength, bool IgnoreCase);

// Whether the comparisons above, under Collation with IgnoreCase added, order texts by their
// code units alone (locale 0 without case folding): two texts then compare equal exactly when
// the units that count (as the blanks and partial length rules above cut them) are the same.
bool CollationComparesUnits(int32_t Collation, bool IgnoreCase);

// A key of a whole text under Collation, as the comparisons above see it without a partial
// length (trailing blanks ignored, the collation's ignore flags applied): texts they answer equal
// give equal keys, so equal texts hash alike. Keys say nothing of the order, and texts with equal
// keys may still differ. The 8-bit form takes text as CompareAnsiWithCollation does.
std::string CollationEqualityKey(int32_t Collation, const char16_t* S, int32_t Length);
std::string CollationEqualityKeyAnsi(int32_t Collation, const char* S, int32_t Length);

// Collation 0 comparisons of names, keywords, option words, signatures and passwords.
bool EqualsIgnoreCase(KStringView S1, KStringView S2);
bool EqualsCaseSensitive(KStringView S1, KStringView S2);
int32_t CompareIgnoreCase(KStringView S1, KStringView S2);
int32_t CompareCaseSensitive(KStringView S1, KStringView S2);

// Case mapping, one character for one: the locale's linguistic casing (Turkish and
// Azerbaijani dotted and dotless i) for a locale, the built-in tables for locale 0.
KString UpperCaseByCollation(int32_t Collation, KStringView S);
KString LowerCaseByCollation(int32_t Collation, KStringView S);
KString UpperCaseText(KStringView S);

// Upper-cases the first character of every word; the rest keeps its case.
KString CapitalizeWords(KStringView S);

// Splits "DEU_CI_AI" into the locale name and the four ignore flags.
void SplitCollationName(KStringView Name, KString& LocaleName, bool& IgnoreCase, bool& IgnoreAccent,
                        bool& IgnoreKana, bool& IgnoreWidth);

// The ICU major version whose collation rules order the engine's indexes.
int32_t CollationICUMajorVersion();

}  // namespace kdb
