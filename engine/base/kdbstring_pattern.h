// A LIKE (or CONTAINS word) pattern compiled once and matched against many values: the pieces
// between wildcards are cut, escapes resolved and, under code-point order, folded once, so that a
// value is matched by comparing code units. Before changing it: every answer must be the one
// MatchesPattern (kdbstring_words.h) gives for the same pattern, collation and value, quirks
// included (a literal piece's trailing blanks may run past the value's end).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/base/kdbcommon_base.h"

namespace kdb {

// States: empty (matches as the empty pattern would, collation 0) -> Compile -> compiled for one
// (collation, pattern, wildcards, escape). Compile again replaces everything; CompiledFor tells
// whether a compile is needed at all.
//
// Under a collation of code-point order (locale 0, with or without its ignore-case flag) a
// literal character matches a value character exactly when both fold to the same unit, so the
// compiled pieces are compared unit by unit (a piece at the value's end may leave blanks of its
// own unmatched, as the collation's blank trimming allows). Under a locale's collation equality
// is the collator's and not per unit: Matches then hands the pattern to MatchesPattern.
class TKDBPatternMatcher final : public TKDBBaseObject {
 public:
  TKDBPatternMatcher() = default;
  TKDBPatternMatcher(const TKDBPatternMatcher&) = delete;
  TKDBPatternMatcher& operator=(const TKDBPatternMatcher&) = delete;

  // A zero EscapeChar, SingleChar or MultiChar means none, as in MatchesPattern.
  void Compile(int32_t Collation, KStringView Pattern, char16_t EscapeChar, char16_t SingleChar,
               char16_t MultiChar);
  bool CompiledFor(int32_t Collation, KStringView Pattern, char16_t EscapeChar, char16_t SingleChar,
                   char16_t MultiChar) const;
  bool Matches(KStringView Value) const;
  // As Matches over Count UTF-16 units as a Unicode row stores them (native order, at any byte
  // offset): read in place, but for a locale's collation, which takes a copy.
  bool MatchesStoredUnits(const uint8_t* Units, size_t Count) const;

 private:
  enum TElementKind : uint8_t { ekMulti, ekRun, ekSingle, ekEscaped };
  struct TElement {
    TElementKind Kind;
    uint32_t Start;    // ekRun, ekEscaped: first unit in FUnits
    uint32_t Length;   // ekRun: units; ekEscaped: 1
    uint32_t Trimmed;  // ekRun: units before its trailing blanks
  };
  // How Matches goes about it, decided at Compile.
  enum TShape : uint8_t {
    spNever,     // the pattern ends in a lone escape character
    spCollated,  // a locale's collation: MatchesPattern
    spGeneral,   // the element walk with one restart point
    spContains   // MultiChar, one run without trailing blanks, MultiChar: a substring search
  };

  char16_t Fold(char16_t Unit) const;
  // TValue: KStringView or the stored form, read through size() and operator[] as units.
  template <typename TValue>
  bool MatchValue(const TValue& Value) const;
  template <typename TValue>
  bool RunMatches(const TElement& Run, const TValue& Value, size_t At, size_t& Consumed) const;
  template <typename TValue>
  bool MatchElements(const TValue& Value) const;
  template <typename TValue>
  bool ContainsRun(const TValue& Value) const;

  int32_t FCollation = 0;
  KString FPattern;
  char16_t FEscapeChar = 0;
  char16_t FSingleChar = 0;
  char16_t FMultiChar = 0;
  bool FCompiled = false;
  bool FIgnoreCase = false;
  TShape FShape = spGeneral;
  KString FUnits;  // the literal units of every run and escape, folded when FIgnoreCase
  std::vector<TElement> FElements;
};

// The literal text every value a pattern matches starts with: the pattern's units up to its
// first wildcard, escapes resolved, without the blanks at its end (one there may meet the end of
// a value). Wildcard tells whether a wildcard ended it; otherwise it is the whole pattern.
KString PatternLiteralPrefix(KStringView Pattern, char16_t EscapeChar, char16_t SingleChar,
                             char16_t MultiChar, bool& Wildcard);

}  // namespace kdb
