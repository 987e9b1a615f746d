// The compiled LIKE pattern: the pattern is read once into elements (runs of wildcards, single-
// character wildcards, escaped characters and literal runs) exactly as MatchesPattern reads it
// while matching, and the same walk with one restart point then runs over the elements.
#include "engine/base/kdbstring_pattern.h"

#include <cstring>
#include <type_traits>

#include "engine/base/kdbenv.h"
#include "engine/base/kdbstring_collation.h"
#include "engine/base/kdbstring_words.h"

namespace kdb {

namespace {

// UTF-16 units where a Unicode row stores them: a slot sits at any byte offset, so each unit is
// copied out of its two bytes rather than read in place.
struct TStoredUnits {
  const uint8_t* Data;
  size_t Count;
  size_t size() const { return Count; }
  char16_t operator[](size_t Index) const {
    char16_t unit;
    std::memcpy(&unit, Data + Index * 2, sizeof unit);
    return unit;
  }
};

// Whether Count stored units (at any byte offset) hold Run starting at a unit, compared as
// bytes: both are in the machine's order, so equal bytes are equal units. A run of two units or
// more is looked for by its first two in one load per start, the rest compared on a hit.
bool StoredUnitsContain(const uint8_t* Units, size_t Count, KStringView Run) {
  const size_t length = Run.size();
  if (length == 0) return true;
  if (Count < length) return false;
  const size_t lastStart = Count - length;
  if (length == 1) {
    for (size_t start = 0; start <= lastStart; ++start) {
      char16_t unit;
      std::memcpy(&unit, Units + start * 2, sizeof unit);
      if (unit == Run[0]) return true;
    }
    return false;
  }
  uint32_t head;
  std::memcpy(&head, Run.data(), sizeof head);
  for (size_t start = 0; start <= lastStart; ++start) {
    const uint8_t* at = Units + start * 2;
    uint32_t window;
    std::memcpy(&window, at, sizeof window);
    if (window == head && std::memcmp(at + 4, Run.data() + 2, (length - 2) * 2) == 0) return true;
  }
  return false;
}

}  // namespace

void TKDBPatternMatcher::Compile(int32_t Collation, KStringView Pattern, char16_t EscapeChar,
                                 char16_t SingleChar, char16_t MultiChar) {
  FCollation = Collation;
  FPattern = KString(Pattern);
  FEscapeChar = EscapeChar;
  FSingleChar = SingleChar;
  FMultiChar = MultiChar;
  FCompiled = true;
  FUnits.clear();
  FElements.clear();
  int32_t locale = Collation;
  ClearCollationFlags(locale);
  FIgnoreCase = IsFlagBitSet(Collation, CollationIgnoreCaseBit);
  if (EndsInLoneEscape(Pattern, EscapeChar)) {
    FShape = spNever;
    return;
  }
  if (locale != 0) {
    FShape = spCollated;
    return;
  }
  auto isSpecial = [&](char16_t Unit) {
    return Unit != 0 && (Unit == MultiChar || Unit == SingleChar || Unit == EscapeChar);
  };
  auto addUnits = [&](KStringView Units) {
    uint32_t start = static_cast<uint32_t>(FUnits.size());
    for (char16_t unit : Units) FUnits.push_back(Fold(unit));
    return start;
  };
  // The order of the tests is the matcher's: a wildcard run first, then the single wildcard,
  // then the escape, so a character doubling as two of them is read the way matching reads it.
  size_t pos = 0;
  while (pos < Pattern.size()) {
    const char16_t unit = Pattern[pos];
    if (MultiChar != 0 && unit == MultiChar) {
      while (pos < Pattern.size() && Pattern[pos] == MultiChar) ++pos;
      FElements.push_back({ekMulti, 0, 0, 0});
    } else if (SingleChar != 0 && unit == SingleChar) {
      ++pos;
      FElements.push_back({ekSingle, 0, 0, 0});
    } else if (EscapeChar != 0 && unit == EscapeChar) {
      // Never the last unit: a lone escape at the end made the pattern match nothing above.
      FElements.push_back({ekEscaped, addUnits(Pattern.substr(pos + 1, 1)), 1, 1});
      pos += 2;
    } else {
      size_t end = pos;
      while (end < Pattern.size() && !isSpecial(Pattern[end])) ++end;
      KStringView run = Pattern.substr(pos, end - pos);
      size_t trimmed = run.size();
      while (trimmed > 0 && run[trimmed - 1] == u' ') --trimmed;
      FElements.push_back(
          {ekRun, addUnits(run), static_cast<uint32_t>(run.size()), static_cast<uint32_t>(trimmed)});
      pos = end;
    }
  }
  const bool containsShape = FElements.size() == 3 && FElements[0].Kind == ekMulti &&
                             FElements[1].Kind == ekRun && FElements[2].Kind == ekMulti &&
                             FElements[1].Trimmed == FElements[1].Length;
  FShape = containsShape ? spContains : spGeneral;
}

bool TKDBPatternMatcher::CompiledFor(int32_t Collation, KStringView Pattern, char16_t EscapeChar,
                                     char16_t SingleChar, char16_t MultiChar) const {
  return FCompiled && FCollation == Collation && FEscapeChar == EscapeChar && FSingleChar == SingleChar &&
         FMultiChar == MultiChar && KStringView(FPattern) == Pattern;
}

char16_t TKDBPatternMatcher::Fold(char16_t Unit) const {
  return FIgnoreCase ? UpperCaseWideChar(Unit) : Unit;
}

// Against the value from At on (at least one unit is left): the run's units one by one while
// the value lasts. A run longer than what is left still matches when its units past the value's
// end are blanks, which the collation's trimming does not count.
template <typename TValue>
bool TKDBPatternMatcher::RunMatches(const TElement& Run, const TValue& Value, size_t At,
                                    size_t& Consumed) const {
  const size_t left = Value.size() - At;
  const size_t compared = Run.Length < left ? Run.Length : left;
  const char16_t* units = FUnits.data() + Run.Start;
  if (FIgnoreCase) {
    for (size_t index = 0; index < compared; ++index)
      if (UpperCaseWideChar(Value[At + index]) != units[index]) return false;
  } else if constexpr (std::is_same_v<TValue, KStringView>) {
    if (KStringView(units, compared) != Value.substr(At, compared)) return false;
  } else {
    for (size_t index = 0; index < compared; ++index)
      if (Value[At + index] != units[index]) return false;
  }
  Consumed = compared;
  return compared == Run.Length || compared >= Run.Trimmed;
}

template <typename TValue>
bool TKDBPatternMatcher::MatchElements(const TValue& Value) const {
  const size_t count = FElements.size();
  const size_t length = Value.size();
  size_t element = 0;
  size_t at = 0;
  bool canRestart = false;
  size_t restartElement = 0;
  size_t restartAt = 0;
  for (;;) {
    bool failed = false;
    while (element < count && !failed) {
      const TElement& current = FElements[element];
      if (current.Kind == ekMulti) {
        if (element + 1 == count) return true;  // a final wildcard run matches the rest
        canRestart = true;
        restartElement = element;
        restartAt = at + 1;
        ++element;
        continue;
      }
      if (at >= length) {
        failed = true;
        continue;
      }
      switch (current.Kind) {
        case ekSingle:
          ++at;
          break;
        case ekEscaped:
          failed = Fold(Value[at]) != FUnits[current.Start];
          ++at;
          break;
        default: {
          size_t consumed = 0;
          failed = !RunMatches(current, Value, at, consumed);
          at += consumed;
          break;
        }
      }
      ++element;
    }
    if (!failed && at == length) return true;
    if (!canRestart || restartAt > length) return false;
    element = restartElement;
    at = restartAt;
  }
}

template <typename TValue>
bool TKDBPatternMatcher::ContainsRun(const TValue& Value) const {
  const TElement& run = FElements[1];
  KStringView units(FUnits.data() + run.Start, run.Length);
  if constexpr (std::is_same_v<TValue, KStringView>)
    if (!FIgnoreCase) return Value.find(units) != KStringView::npos;
  if (Value.size() < units.size()) return false;
  for (size_t start = 0; start + units.size() <= Value.size(); ++start) {
    size_t index = 0;
    if (FIgnoreCase)
      while (index < units.size() && UpperCaseWideChar(Value[start + index]) == units[index]) ++index;
    else
      while (index < units.size() && Value[start + index] == units[index]) ++index;
    if (index == units.size()) return true;
  }
  return false;
}

template <typename TValue>
bool TKDBPatternMatcher::MatchValue(const TValue& Value) const {
  switch (FShape) {
    case spNever:
      return false;
    case spCollated:
      if constexpr (std::is_same_v<TValue, KStringView>) {
        return MatchesPattern(FCollation, Value, FPattern, FEscapeChar, FSingleChar, FMultiChar);
      } else {
        KString text(Value.size(), u'\0');
        for (size_t index = 0; index < text.size(); ++index) text[index] = Value[index];
        return MatchValue(KStringView(text));
      }
    case spContains:
      return ContainsRun(Value);
    default:
      return MatchElements(Value);
  }
}

bool TKDBPatternMatcher::Matches(KStringView Value) const {
  return MatchValue(Value);
}

bool TKDBPatternMatcher::MatchesStoredUnits(const uint8_t* Units, size_t Count) const {
  // The scans' common case, "%text%" without a case rule, spares the unit-by-unit reads.
  if (FShape == spContains && !FIgnoreCase) {
    const TElement& run = FElements[1];
    return StoredUnitsContain(Units, Count, KStringView(FUnits.data() + run.Start, run.Length));
  }
  return MatchValue(TStoredUnits{Units, Count});
}

KString PatternLiteralPrefix(KStringView Pattern, char16_t EscapeChar, char16_t SingleChar,
                             char16_t MultiChar, bool& Wildcard) {
  KString prefix;
  Wildcard = false;
  size_t pos = 0;
  // Read as matching reads it: wildcards before escapes.
  while (pos < Pattern.size()) {
    const char16_t unit = Pattern[pos];
    if ((MultiChar != 0 && unit == MultiChar) || (SingleChar != 0 && unit == SingleChar)) {
      Wildcard = true;
      break;
    }
    if (EscapeChar != 0 && unit == EscapeChar) {
      if (pos + 1 < Pattern.size()) prefix += Pattern[pos + 1];
      pos += 2;
      continue;
    }
    prefix += unit;
    ++pos;
  }
  size_t trimmed = prefix.size();
  while (trimmed > 0 && prefix[trimmed - 1] == u' ') --trimmed;
  prefix.resize(trimmed);
  return prefix;
}

}  // namespace kdb
