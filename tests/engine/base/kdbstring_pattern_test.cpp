// The compiled LIKE pattern: the edge cases of wildcards, escapes, blanks and collations as a
// table, and a seeded comparison with MatchesPattern over many small patterns and values, which
// is the rule the compiled form must keep.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "engine/base/kdbstring.h"
#include "engine/base/kdbstring_pattern.h"

using namespace kdb;

namespace {

constexpr int32_t kPointOrder = 0;
constexpr int32_t kPointOrderCI = 0x100000;  // no locale, case-insensitive
constexpr int32_t kEnUsCI = 0x409 | 0x100000;
constexpr int32_t kEnUsCIAI = 0x409 | 0x100000 | 0x200000;

bool CompiledMatch(int32_t Collation, KStringView Value, KStringView Pattern, char16_t Escape,
                   char16_t Single = u'_', char16_t Multi = u'%') {
  TKDBPatternMatcher matcher;
  matcher.Compile(Collation, Pattern, Escape, Single, Multi);
  return matcher.Matches(Value);
}

// Up to MaximumLength units drawn from Units.
KString RandomText(std::mt19937& Random, const KString& Units, int32_t MaximumLength) {
  KString text;
  const int32_t length = static_cast<int32_t>(Random() % static_cast<uint32_t>(MaximumLength + 1));
  for (int32_t index = 0; index < length; ++index) text += Units[Random() % Units.size()];
  return text;
}

TEST(PatternMatcher, EdgeCasesOfWildcardsEscapesBlanksAndCollations) {
  struct Case {
    int32_t collation;
    KString value, pattern;
    char16_t escape;
    bool matches;
  } cases[] = {
      // The empty pattern matches the empty value only; "%" every value.
      {kPointOrder, u"", u"", 0, true},
      {kPointOrder, u"a", u"", 0, false},
      {kPointOrder, u"", u"%", 0, true},
      {kPointOrder, u"", u"_", 0, false},
      {kPointOrder, u"abc", u"%%%", 0, true},
      // '_' takes exactly one unit, a run of '%' any number.
      {kPointOrder, u"abc", u"a_c", 0, true},
      {kPointOrder, u"ac", u"a_c", 0, false},
      {kPointOrder, u"abc", u"__", 0, false},
      {kPointOrder, u"abc", u"a%%c", 0, true},
      {kPointOrder, u"abc", u"%_%_%_%", 0, true},
      {kPointOrder, u"ab", u"%_%_%_%", 0, false},
      // Prefix, suffix and fixed pieces in between, with the one restart point going back.
      {kPointOrder, u"abcd", u"ab%", 0, true},
      {kPointOrder, u"xabcd", u"ab%", 0, false},
      {kPointOrder, u"abab", u"%ab", 0, true},
      {kPointOrder, u"aba", u"%ab", 0, false},
      {kPointOrder, u"mississippi", u"%iss%ppi", 0, true},
      {kPointOrder, u"mississippi", u"m%s_s%i", 0, true},
      {kPointOrder, u"x17y", u"%17%", 0, true},
      {kPointOrder, u"x1y7", u"%17%", 0, false},
      // Escapes: the escaped wildcard is a literal; a lone escape at the end matches nothing.
      {kPointOrder, u"50%", u"50!%", u'!', true},
      {kPointOrder, u"500", u"50!%", u'!', false},
      {kPointOrder, u"a_b", u"a!_b", u'!', true},
      {kPointOrder, u"axb", u"a!_b", u'!', false},
      {kPointOrder, u"a!", u"a!!", u'!', true},
      {kPointOrder, u"a%b", u"%!%%", u'!', true},
      {kPointOrder, u"abc!", u"abc!", u'!', false},
      {kPointOrder, u"abc", u"%!", u'!', false},
      // An escape character that is also the wildcard is read as the wildcard, but still pairs
      // up: one left alone at the end matches nothing.
      {kPointOrder, u"abc", u"a%%", u'%', true},
      {kPointOrder, u"abc", u"a%", u'%', false},
      // Trailing blanks of a literal piece need not be in the value; the value's own must be.
      {kPointOrder, u"abc", u"abc ", 0, true},
      {kPointOrder, u"abc", u"abc  ", 0, true},
      {kPointOrder, u"abc ", u"abc", 0, false},
      {kPointOrder, u"abc ", u"abc%", 0, true},
      {kPointOrder, u"xab", u"%ab %", 0, true},
      {kPointOrder, u"xab", u"%ab x", 0, false},
      // Case folding comes from the collation, done once for the pattern.
      {kPointOrder, u"ABC", u"a%", 0, false},
      {kPointOrderCI, u"ABC", u"a%", 0, true},
      {kPointOrderCI, u"abc", u"_B_", 0, true},
      {kPointOrderCI, u"X17Y", u"%x17y%", 0, true},
      {kPointOrderCI, u"\u00E9t\u00E9", u"\u00C9T\u00C9", 0, true},
      {kPointOrderCI, u"a!b", u"A!!B", u'!', true},
      // A locale's collation keeps its own equality (accents here).
      {kEnUsCI, u"caf\u00E9", u"CAFE", 0, false},
      {kEnUsCIAI, u"caf\u00E9", u"CAFE", 0, true},
      {kEnUsCIAI, u"R\u00E9sum\u00E9 final", u"resume%", 0, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CompiledMatch(c.collation, c.value, c.pattern, c.escape), c.matches)
        << std::hex << c.collation << " '" << ToUtf8(c.value) << "' LIKE '" << ToUtf8(c.pattern) << "'";
    EXPECT_EQ(MatchesPattern(c.collation, c.value, c.pattern, c.escape, u'_', u'%'), c.matches)
        << "the reference disagrees with the table: '" << ToUtf8(c.value) << "' LIKE '" << ToUtf8(c.pattern)
        << "'";
  }
}

TEST(PatternMatcher, ContainsWordsUseTheStarAlone) {
  EXPECT_TRUE(CompiledMatch(kPointOrder, u"database", u"data*", 0, 0, u'*'));
  EXPECT_TRUE(CompiledMatch(kPointOrder, u"database", u"d*b*e", 0, 0, u'*'));
  EXPECT_FALSE(CompiledMatch(kPointOrder, u"database", u"data_ase", 0, 0, u'*'));
  EXPECT_TRUE(CompiledMatch(kPointOrder, u"data_ase", u"data_ase", 0, 0, u'*'));
}

TEST(PatternMatcher, RecompilesOnlyForAnotherPatternEscapeOrCollation) {
  TKDBPatternMatcher matcher;
  EXPECT_FALSE(matcher.CompiledFor(kPointOrder, u"", 0, u'_', u'%'));
  matcher.Compile(kPointOrder, u"a%", 0, u'_', u'%');
  EXPECT_TRUE(matcher.CompiledFor(kPointOrder, u"a%", 0, u'_', u'%'));
  EXPECT_FALSE(matcher.CompiledFor(kPointOrder, u"b%", 0, u'_', u'%'));
  EXPECT_FALSE(matcher.CompiledFor(kPointOrderCI, u"a%", 0, u'_', u'%'));
  EXPECT_FALSE(matcher.CompiledFor(kPointOrder, u"a%", u'!', u'_', u'%'));
  matcher.Compile(kPointOrderCI, u"b%", 0, u'_', u'%');
  EXPECT_TRUE(matcher.Matches(u"Bee"));
  EXPECT_FALSE(matcher.Matches(u"abc"));
}

// Small alphabets make every kind of element, overlap and blank tail likely; each answer must
// be MatchesPattern's.
TEST(PatternMatcher, AgreesWithTheReferenceMatcherOnRandomPatterns) {
  const KString patternUnits = u"ab %_!A";
  const KString valueUnits = u"ab %_!AB";
  std::mt19937 random(20240611);
  int32_t mismatches = 0;
  for (int32_t round = 0; round < 20000 && mismatches < 10; ++round) {
    const KString pattern = RandomText(random, patternUnits, 7);
    const char16_t escape = round % 3 == 0 ? u'!' : 0;
    const int32_t collation = round % 2 == 0 ? kPointOrder : kPointOrderCI;
    TKDBPatternMatcher matcher;
    matcher.Compile(collation, pattern, escape, u'_', u'%');
    for (int32_t value = 0; value < 8; ++value) {
      const KString text = RandomText(random, valueUnits, 8);
      const bool expected = MatchesPattern(collation, text, pattern, escape, u'_', u'%');
      if (matcher.Matches(text) != expected) {
        ++mismatches;
        ADD_FAILURE() << "collation " << collation << ": '" << ToUtf8(text) << "' LIKE '" << ToUtf8(pattern)
                      << "' escape " << (escape != 0 ? "!" : "none") << " should be " << expected;
      }
    }
  }
}

// A value handed over as a Unicode row stores it (its units at an odd byte offset here, and
// nothing at all for the empty text) gets the answer its text gets, under code-point order with
// and without case, and under a locale, where the stored units are copied first.
TEST(PatternMatcher, StoredUnitsAtAnyOffsetAnswerAsTheirText) {
  const KString patternUnits = u"ab %_!A\u00E9";
  const KString valueUnits = u"ab %_!AB\u00C9";
  const int32_t collations[] = {kPointOrder, kPointOrderCI, kEnUsCI};
  std::mt19937 random(20261214);
  int32_t mismatches = 0;
  for (int32_t round = 0; round < 6000 && mismatches < 10; ++round) {
    const KString pattern = round % 50 == 0 ? KString(u"%ab%") : RandomText(random, patternUnits, 6);
    const char16_t escape = round % 3 == 0 ? u'!' : 0;
    const int32_t collation = collations[round % 3];
    TKDBPatternMatcher matcher;
    matcher.Compile(collation, pattern, escape, u'_', u'%');
    for (int32_t value = 0; value < 8; ++value) {
      const KString text = RandomText(random, valueUnits, 8);
      std::vector<uint8_t> slot(1 + text.size() * 2);
      std::memcpy(slot.data() + 1, text.data(), text.size() * 2);
      const bool stored = matcher.MatchesStoredUnits(text.empty() ? nullptr : slot.data() + 1, text.size());
      if (stored != matcher.Matches(text)) {
        ++mismatches;
        ADD_FAILURE() << "collation " << collation << ": '" << ToUtf8(text) << "' LIKE '" << ToUtf8(pattern)
                      << "' stored gives " << stored;
      }
    }
  }
}

// A "%text%" search over stored units finds the text only where it starts on a unit: bytes that
// spell it from the middle of one unit into the next are no match. The cases put the text at
// either end, past the end by one unit, overlapping a false start, and across unit boundaries.
TEST(PatternMatcher, StoredUnitsContainTheTextOnlyOnUnitBoundaries) {
  struct Case {
    KString value, pattern;
    bool expected;
  } const cases[] = {
      {u"name17", u"%17%", true},
      {u"17name", u"%17%", true},
      {u"17", u"%17%", true},
      {u"1", u"%17%", false},
      {u"name1", u"%17%", false},
      {u"", u"%17%", false},
      {u"", u"%%", true},
      {u"1117", u"%117%", true},
      {u"11x17", u"%117%", false},
      {u"x", u"%x%", true},
      {u"abc", u"%d%", false},
      {u"abcdef", u"%cdef%", true},
      {u"abcdeF", u"%cdef%", false},
      // The little-endian bytes 00 61 00 62 00 00 read from the second byte are "ab" in units.
      {KString{u'\u6100', u'\u6200', u'\0'}, u"%ab%", false},
      {KString{u'\u6100', u'\u6200', u'\0'}, u"%a%", false},
      {KString{u'\u6100', u'\u6200', u'\0'}, u"%\u6200%", true},
  };
  for (const Case& item : cases) {
    TKDBPatternMatcher matcher;
    matcher.Compile(kPointOrder, item.pattern, 0, u'_', u'%');
    for (size_t offset : {size_t{0}, size_t{1}}) {
      std::vector<uint8_t> slot(offset + item.value.size() * 2 + 2, 0);
      std::memcpy(slot.data() + offset, item.value.data(), item.value.size() * 2);
      EXPECT_EQ(matcher.MatchesStoredUnits(item.value.empty() ? nullptr : slot.data() + offset, item.value.size()),
                item.expected)
          << "'" << ToUtf8(item.value) << "' LIKE '" << ToUtf8(item.pattern) << "' at byte offset " << offset;
      EXPECT_EQ(matcher.Matches(item.value), item.expected) << "'" << ToUtf8(item.value) << "' as text";
    }
  }
}

}  // namespace
