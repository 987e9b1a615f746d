// Collations: the built-in code-point comparison, locale comparisons with each ignore flag,
// case mapping, collation-name suffixes and the ICU version the order depends on.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/kdbenv.h"
#include "engine/base/kdbstring_collation.h"
#include "engine/base/kdbversion.h"

using namespace kdb;

namespace {

// Ignore flags are bits combined with a locale number by OR. Without a locale number the built-in
// comparison is used.
constexpr int32_t CI = CollationIgnoreCase, AI = CollationIgnoreAccent, KI = CollationIgnoreKana,
                  WI = CollationIgnoreWidth;
// These are Windows locale identifiers. DEP has the same low 16 bits as DEU and differs only in a
// higher bit that selects the phone-book order, so cutting a collation to 16 bits would turn one
// into the other.
constexpr int32_t ENU = 0x0409, DEU = 0x0407, DEP = 0x10407, SVE = 0x041D, TRK = 0x041F, JPN = 0x0411,
                  ESP = 0x040A, ESN = 0x0C0A, PLK = 0x0415, RUS = 0x0419;

// A partial length of 0 compares the whole texts; a positive one compares at most that many
// characters of each.
int32_t Compare(int32_t collation, KStringView s1, KStringView s2, int32_t partial = 0,
                bool ignoreCase = false) {
  return CompareWithCollation(collation, s1, s2, partial, ignoreCase);
}

// The 8-bit entry point takes pointers with lengths, so the texts need no terminator.
int32_t CompareAnsi(int32_t collation, std::string_view s1, std::string_view s2, int32_t partial = 0,
                    bool ignoreCase = false) {
  return CompareAnsiWithCollation(collation, s1.data(), static_cast<int32_t>(s1.size()), s2.data(),
                                  static_cast<int32_t>(s2.size()), partial, ignoreCase);
}

}  // namespace

TEST(BuiltInComparison, CodePointOrderWithTheEngineCaseTable) {
  // A comparison of whole texts ignores trailing blanks, whether or not case counts.
  EXPECT_TRUE(EqualsIgnoreCase(u"abc", u"ABC  "));
  EXPECT_FALSE(EqualsCaseSensitive(u"abc", u"ABC"));
  EXPECT_TRUE(EqualsCaseSensitive(u"abc", u"abc "));
  EXPECT_EQ(CompareCaseSensitive(u"B", u"a"), -1) << "code-point order puts upper case first";
  EXPECT_EQ(CompareIgnoreCase(u"a", u"B"), -1);
  EXPECT_EQ(CompareIgnoreCase(u"CHAR_", u"chara"), 1)
      << "folding goes to upper case, so _ sorts after letters";

  // With partial length 2, "abX" and "abY" both count as "ab" and are equal, and "a" comes before
  // "ab" because it runs out first. A partial length also makes blanks count: "a " is above "a",
  // although "ab " and "ab" are equal as whole texts.
  struct Case {
    KStringView s1, s2;
    int32_t partial, expected;
  } cases[] = {
      {u"abX", u"abY", 2, 0}, {u"a", u"ab", 2, -1}, {u"ab", u"abc", 0, -1}, {u"ab ", u"ab", 0, 0},
      {u"a ", u"a", 2, 1},    {u"", u"", 0, 0},     {u"   ", u"", 0, 0},    {u"b", u"abc", 1, 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Compare(0, c.s1, c.s2, c.partial), c.expected)
        << ToUtf8(c.s1) << " vs " << ToUtf8(c.s2) << " partial " << c.partial;
}

TEST(BuiltInComparison, FoldsOnlyTheFirst256CodePoints) {
  // These pairs are not 32 codes apart as ASCII letters are: 0x9A and 0x8A differ by 16, 0xFF and
  // 0x9F by 96. Folding therefore needs a table, not a fixed offset.
  EXPECT_EQ(CompareAnsi(0, "\x9A", "\x8A", 0, true), 0) << "s and S with caron";
  EXPECT_EQ(CompareAnsi(0, "\xFF", "\x9F", 0, true), 0) << "y and Y with diaeresis";
  EXPECT_EQ(CompareAnsi(0, "\xE9", "\xC9", 0, true), 0);
  EXPECT_NE(CompareAnsi(0, "\xE9", "\xC9", 0, false), 0);
  // 0xE9 is 233 and above "e" at 101; read as a signed char it would be -23 and sort below.
  EXPECT_EQ(CompareAnsi(0, "\xE9", "e", 0, true), 1) << "8-bit characters compare unsigned";
  EXPECT_NE(Compare(0, u"\u0160", u"\u0161", 0, true), 0) << "no folding from 256 up";
  EXPECT_EQ(Compare(CI, u"\u00E9A", u"\u00C9a"), 0) << "the case flag alone is collation 0 with IgnoreCase";
  EXPECT_NE(Compare(AI | KI | WI, u"\u00E9", u"e"), 0) << "the other flags do nothing without a locale";
  // The given lengths decide how much is read, and the two trailing blanks are ignored here too.
  EXPECT_EQ(CompareWideWithCollation(0, u"ab  ", 4, u"AB", 2, 0, true), 0);
  // A null pointer is accepted when its length is 0 and equals an empty text.
  EXPECT_EQ(CompareAnsiWithCollation(0, nullptr, 0, "", 0, 0, false), 0);
}

// EqualsIgnoreCase and CompareIgnoreCase fold ASCII themselves and leave every other character
// to the collation dispatch: whatever the pair, they answer exactly what collation 0 with
// IgnoreCase answers.
void ExpectNameComparisonsAgreeWithTheDispatch(KStringView s1, KStringView s2) {
  // The second turn runs with the texts swapped, so both directions must agree with the dispatch.
  for (int turn = 0; turn < 2; ++turn) {
    const int32_t dispatched = Compare(0, s1, s2, 0, true);
    EXPECT_EQ(CompareIgnoreCase(s1, s2), dispatched) << ToUtf8(s1) << " vs " << ToUtf8(s2);
    EXPECT_EQ(EqualsIgnoreCase(s1, s2), dispatched == 0) << ToUtf8(s1) << " vs " << ToUtf8(s2);
    std::swap(s1, s2);
  }
}

TEST(BuiltInComparison, NameComparisonsAgreeWithTheDispatchOnEveryKindOfCharacter) {
  // The expected column fixes the answers themselves, since agreement with the dispatch alone
  // would not notice both being wrong. For example, "CHAR_" against "chara" comes down to _ (95)
  // against A (65), which gives 1; in "straße" against "STRASSE" the first difference is 223
  // against S (83), also 1.
  struct Case {
    KStringView s1, s2;
    int32_t expected;  // CompareIgnoreCase(s1, s2)
  } cases[] = {
      {u"Score", u"SCORE", 0},
      {u"score  ", u"SCORE", 0},
      {u" score", u"score", -1},
      {u"", u"   ", 0},
      {u"CHAR_", u"chara", 1},
      {u"t1", u"T10", -1},
      {u"x\u00E9", u"X\u00C9", 0},          // Latin-1 letters fold through the table
      {u"\u00F8re", u"\u00D8RE", 0},        // o and O with stroke
      {u"\u00FF", u"\u009F", 0},            // Windows-1252 pair, applied to UTF-16 as it is
      {u"\u009A", u"\u008A", 0},            // s and S with caron, the same way
      {u"\u00FF", u"\u0178", -1},           // Unicode's capital Y with diaeresis is not the pair
      {u"stra\u00DFe", u"STRASSE", 1},      // sharp s has no upper case here
      {u"\u00F7", u"\u00D7", 1},            // division and multiplication signs do not fold
      {u"\u0130", u"i", 1},                 // Turkish dotted capital I
      {u"\u0131", u"I", 1},                 // Turkish dotless small i
      {u"\u0130stanbul", u"ISTANBUL", 1},   //
      {u"\uFF21", u"A", 1},                 // full-width A is not A
      {u"\uFF41", u"\uFF21", 1},            // nor does it fold to full-width capital A
      {u"\u0160ef", u"\u0161EF", -1},       // no folding from 256 up
      {u"a\U0001D400", u"A\U0001D400", 0},  // equal surrogate pairs after a folded letter
      {u"\U0001D400", u"\U0001D41A", -1},   // mathematical bold A and a differ in the low unit
      {u"\U0001D400", u"\uFFFF", -1},       // surrogates order as code units
      {u"\xD800", u"a", 1},                 // a lone surrogate
      {u"z", u"\u00E9", -1},                // ASCII against a folded Latin-1 letter
      {u"name\u00E9 ", u"NAME\u00C9", 0},   // trailing blank after a Latin-1 letter
      {u"a\u0000b", u"A\u0000B", 0},        // an embedded NUL is an ordinary unit
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CompareIgnoreCase(c.s1, c.s2), c.expected) << ToUtf8(c.s1) << " vs " << ToUtf8(c.s2);
    ExpectNameComparisonsAgreeWithTheDispatch(c.s1, c.s2);
  }
  // Every code unit against its table cases, its ASCII case partner and a letter, alone and
  // behind an ASCII prefix that itself differs in case.
  for (uint32_t code = 0; code <= 0xFFFF; ++code) {
    // The loop counter is wider than a code unit, because a 16-bit counter would wrap from 0xFFFF
    // to 0 and the loop would not end.
    const char16_t unit = static_cast<char16_t>(code);
    // Flipping bit 0x20 turns A into a, but it also turns @ (0x40) into the grave accent (0x60), a
    // pair that must stay different. A fold that merely flips the bit fails here.
    const char16_t others[] = {UpperCaseWideChar(unit), LowerCaseWideChar(unit),
                               static_cast<char16_t>(code ^ 0x20), u'A'};
    for (char16_t other : others) {
      // The arrays have no terminator and the unit may itself be 0, so the views below are given
      // their lengths.
      const char16_t a[] = {unit}, b[] = {other}, prefixedA[] = {u'k', unit}, prefixedB[] = {u'K', other};
      ExpectNameComparisonsAgreeWithTheDispatch(KStringView(a, 1), KStringView(b, 1));
      // The prefix k against K must be folded as equal before the tested unit is reached, which
      // exercises a change from ASCII to another character in mid-text.
      ExpectNameComparisonsAgreeWithTheDispatch(KStringView(prefixedA, 2), KStringView(prefixedB, 2));
    }
  }
}

TEST(LocaleComparison, EachIgnoreFlagKeepsTheOtherDifferences) {
  // A pair that differs in one respect becomes equal only under the flag for it. Pairs that differ
  // in two, such as "Résumé" and "resume", are false in all five columns, because one flag must
  // not hide the other difference.
  struct Case {
    const char* what;
    int32_t locale;
    KStringView s1, s2;
    bool equalWith[5];  // no flag, CI, AI, KI, WI
  } cases[] = {
      {"case", ENU, u"resume", u"RESUME", {false, true, false, false, false}},
      {"accent", ENU, u"r\u00E9sum\u00E9", u"resume", {false, false, true, false, false}},
      {"case and accent", ENU, u"R\u00E9sum\u00E9", u"resume", {false, false, false, false, false}},
      {"width", ENU, u"\uFF21\uFF22", u"AB", {false, false, false, false, true}},
      {"width and case", ENU, u"\uFF41\uFF42", u"AB", {false, false, false, false, false}},
      {"kana", JPN, u"\u30AB\u30BF", u"\u304B\u305F", {false, false, false, true, false}},
      {"kana and width", JPN, u"\uFF76\uFF80", u"\u304B\u305F", {false, false, false, false, false}},
      // The Japanese rules give width forms the same weights: width must still count.
      {"width in Japanese", JPN, u"\uFF21\uFF22", u"AB", {false, false, false, false, true}},
      {"half-width katakana", JPN, u"\uFF76\uFF80", u"\u30AB\u30BF", {false, false, false, false, true}},
      {"ideographic space", JPN, u"a\u3000b", u"a b", {false, false, false, false, true}},
      {"voiced kana", JPN, u"\u304C", u"\u304B", {false, false, true, false, false}},
      {"trailing blanks", DEU, u"Stra\u00DFe  ", u"Stra\u00DFe", {true, true, true, true, true}},
  };
  // The order must match the columns of equalWith, which is read with the same index.
  const int32_t flags[] = {0, CI, AI, KI, WI};
  for (const Case& c : cases)
    for (int flag = 0; flag < 5; ++flag)
      EXPECT_EQ(Compare(c.locale | flags[flag], c.s1, c.s2) == 0, c.equalWith[flag])
          << c.what << " under " << ToUtf8(Environment->GetCollationName(c.locale | flags[flag], 1));
  // Pairs that no single flag made equal above become equal once each of their differences has its
  // flag.
  EXPECT_EQ(Compare(ENU | CI | AI, u"R\u00E9sum\u00E9", u"resume"), 0);
  EXPECT_EQ(Compare(ENU | CI | WI, u"\uFF41\uFF42", u"AB"), 0);
  // The full-width R brings a width and a case difference and the accents a third; the kana flag
  // has nothing to act on and must do no harm.
  EXPECT_EQ(Compare(ENU | CI | AI | KI | WI, u"\uFF32\u00E9sum\u00E9", u"resume"), 0);
  EXPECT_EQ(Compare(JPN | KI | WI, u"\uFF76\uFF80", u"\u304B\u305F"), 0);
  // The separate argument works like the case flag, although the collation itself does not carry
  // it.
  EXPECT_EQ(Compare(ENU, u"resume", u"RESUME", 0, true), 0) << "IgnoreCase adds to the collation";
}

TEST(LocaleComparison, LocalesOrderDifferently) {
  EXPECT_EQ(Compare(ENU, u"a", u"B"), -1) << "linguistic order, not code points";
  EXPECT_EQ(Compare(ENU, u"a", u"A"), -1);
  // With the umlaut read as u, the third letters decide: l is after f, so the answer is 1. In the
  // phone book the name reads "Mueller", and e is before f, which gives -1.
  EXPECT_EQ(Compare(DEU, u"M\u00FCller", u"Muffler"), 1) << "u-umlaut sorts as u";
  EXPECT_EQ(Compare(DEP, u"M\u00FCller", u"Muffler"), -1) << "phone book: u-umlaut sorts as ue";
  EXPECT_EQ(Compare(DEU, u"\u00F6", u"z"), -1);
  EXPECT_EQ(Compare(SVE, u"\u00F6", u"z"), 1) << "Swedish puts o-umlaut after z";
  // In the modern order h comes before z, so "chico" is first. In the traditional order ch is a
  // letter of its own after everything that begins with c, so "czar" is first.
  EXPECT_EQ(Compare(ESN, u"chico", u"czar"), -1);
  EXPECT_EQ(Compare(ESP, u"chico", u"czar"), 1) << "traditional Spanish: ch follows c";
  EXPECT_EQ(Compare(ENU, u"abX", u"abY", 2), 0) << "partial length";
  EXPECT_EQ(Compare(ENU, u"ab ", u"ab", 3), 1) << "a partial length keeps trailing blanks";
  EXPECT_EQ(Compare(0x9999, u"a", u"b"), -1) << "an unknown locale compares by the root order";
}

TEST(LocaleComparison, TurkishDottedAndDotlessI) {
  EXPECT_EQ(Compare(TRK | CI, u"I", u"\u0131"), 0) << "dotless I pairs with dotless i";
  EXPECT_EQ(Compare(TRK | CI, u"\u0130", u"i"), 0) << "dotted I pairs with dotted i";
  EXPECT_NE(Compare(TRK | CI, u"I", u"i"), 0);
  EXPECT_EQ(Compare(ENU | CI, u"I", u"i"), 0);
  // Byte 0xFD is the dotless i only in code page 1254, so the text must be converted by the
  // collation's locale before it is compared.
  EXPECT_EQ(CompareAnsi(TRK | CI, "I", "\xFD"), 0) << "8-bit text in the locale's code page 1254";
  // The second letters, a and z, would give -1 if the stroke were only an accent; 1 shows that it
  // makes a separate letter. The literal is split because the a would otherwise be read as another
  // hex digit of the escape.
  EXPECT_EQ(CompareAnsi(PLK,
                        "\xB3"
                        "a",
                        "lz"),
            1)
      << "code page 1250: l with stroke follows l";
}

TEST(LocaleComparison, OrdersAreConsistentForEveryFlagCombination) {
  std::vector<KString> words = {u"resume",
                                u"R\u00E9sum\u00E9",
                                u"RESUME",
                                u"r\u00E9sume",
                                u"\uFF52esume",
                                u"\u30AB",
                                u"\u304B",
                                u"\uFF76",
                                u"\u304C",
                                u"abc",
                                u"ABC",
                                u"\u00C5bc",
                                u"a\u0301bc",
                                u"\u00E1bc",
                                u"Resume ",
                                u"\uFF21\uFF22",
                                u"AB",
                                u"ab",
                                u"",
                                u"z"};
  // The values 0 to 15 run through each combination of the four ignore flags, from none to all.
  for (int32_t flags = 0; flags < 16; ++flags) {
    int32_t collation = JPN | (flags << CollationIgnoreCaseBit);
    std::vector<KString> sorted = words;
    // The sort needs a consistent order to work at all; the loops below then check the comparison
    // on the sorted result.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [&](const KString& a, const KString& b) { return Compare(collation, a, b) < 0; });
    for (size_t i = 0; i < sorted.size(); ++i)
      for (size_t j = 0; j < sorted.size(); ++j) {
        int32_t forward = Compare(collation, sorted[i], sorted[j]),
                backward = Compare(collation, sorted[j], sorted[i]);
        // Swapping the texts must reverse the sign. When i equals j, this also demands 0, since no
        // other number is its own negative.
        ASSERT_EQ(forward, -backward) << "flags " << flags;
        ASSERT_TRUE(forward >= -1 && forward <= 1);
        // Each later word is checked, not just the next one, so an order that is not transitive
        // shows up: with a before b and b before c, a result of a after c fails.
        if (i < j) {
          ASSERT_LE(forward, 0) << "flags " << flags << ": " << ToUtf8(sorted[i]) << " / "
                                << ToUtf8(sorted[j]);
        }
      }
  }
}

// Equality keys hash equal texts together: for every collation, two texts get equal keys
// exactly when the comparison answers them equal (ICU's sort keys tie only what its collator
// ties; a tie the width forms break is still one key, which a hash may share).
TEST(CollationEqualityKeys, EqualTextsAndOnlyThoseShareAKey) {
  // The list holds texts that differ only in trailing blanks, among them the empty text and three
  // blanks. These compare equal, so their keys must not depend on the blanks.
  const std::vector<KString> words = {u"resume",
                                      u"R\u00E9sum\u00E9",
                                      u"RESUME",
                                      u"r\u00E9sume",
                                      u"\uFF52esume",
                                      u"\u30AB",
                                      u"\u304B",
                                      u"\uFF76",
                                      u"Resume ",
                                      u"resume  ",
                                      u"stra\u00DFe",
                                      u"STRASSE",
                                      u"strasse",
                                      u"\u0130",
                                      u"i",
                                      u"I",
                                      u"",
                                      u"   ",
                                      u"ab",
                                      u"AB"};
  // The first two use the built-in comparison and the others a locale, so both ways of making a
  // key are covered.
  const int32_t collations[] = {0, CI, DEU, DEU | CI, DEU | AI, TRK | CI, JPN | KI, JPN | WI, ENU | CI | AI};
  for (int32_t collation : collations)
    for (const KString& a : words)
      for (const KString& b : words) {
        const bool equal = Compare(collation, a, b) == 0;
        const bool sameKey = CollationEqualityKey(collation, a.data(), static_cast<int32_t>(a.size())) ==
                             CollationEqualityKey(collation, b.data(), static_cast<int32_t>(b.size()));
        // This direction has no exception: if equal texts had different keys, a hash lookup would
        // miss matches.
        if (equal) {
          ASSERT_TRUE(sameKey) << "collation " << collation << ": " << ToUtf8(a) << " / " << ToUtf8(b);
        } else if (sameKey) {
          // The mask removes the flags and leaves the locale number, so both Japanese collations
          // may share a key between unequal texts and no other collation may.
          ASSERT_EQ(collation & 0xFFFF, JPN)
              << "only width ties break outside the key: " << ToUtf8(a) << " / " << ToUtf8(b);
        }
      }
  // 8-bit text keys as 8-bit text compares.
  for (int32_t collation : {0, CI, DEU | CI})
    for (std::string_view a : {"abc", "ABC ", "\xE9t\xE9", "\xC9T\xC9", "x"})
      for (std::string_view b : {"abc", "ABC ", "\xE9t\xE9", "\xC9T\xC9", "x"}) {
        // For 8-bit text the match must be exact in both directions. The bytes 0xE9 and 0xC9
        // differ under collation 0 but are equal, with equal keys, once case is ignored.
        const bool equal = CompareAnsi(collation, a, b) == 0;
        const bool sameKey = CollationEqualityKeyAnsi(collation, a.data(), static_cast<int32_t>(a.size())) ==
                             CollationEqualityKeyAnsi(collation, b.data(), static_cast<int32_t>(b.size()));
        EXPECT_EQ(equal, sameKey) << "collation " << collation << ": " << a << " / " << b;
      }
}

TEST(LocaleComparison, CollatorsAreSharedAcrossThreads) {
  std::vector<std::thread> threads;
  // Each thread writes only to its own element and the vector is not resized, so the counts need
  // no lock.
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t, &failures] {
      // The multiplication binds before the OR, so odd threads add the width flag to the last
      // collation and even threads do not. The threads thus ask for shared and differing collators
      // at the same time.
      const int32_t collations[] = {DEU | CI, TRK | CI, JPN | KI, ENU | AI | t % 2 * WI};
      // The accents must keep the two words apart under the first three collations. A result of
      // equal there counts as a failure; the last collation ignores accents and is only run, not
      // judged.
      for (int round = 0; round < 200; ++round)
        for (int32_t collation : collations)
          if (Compare(collation, u"r\u00E9sum\u00E9", u"resume") == 0 && !(collation & AI)) ++failures[t];
    });
  // All threads must have ended before the counts are read.
  for (std::thread& thread : threads) thread.join();
  for (int failure : failures) EXPECT_EQ(failure, 0);
}

TEST(CaseMapping, BuiltInTablesAndLocales) {
  EXPECT_EQ(UpperCaseText(u"stra\u00DFe"), u"STRA\u00DFE") << "sharp s has no upper-case entry";
  EXPECT_EQ(UpperCaseText(u"\u00E9\u00FF\u0161\u0436"), u"\u00C9\u009F\u0161\u0436")
      << "code units 154 and 255 map by the 1252 table; Cyrillic is left alone";
  // Collation 0 maps by the same table: 255 becomes 159 and 154 becomes 138.
  EXPECT_EQ(UpperCaseByCollation(0, u"\u00FF\u009A"), u"\u009F\u008A");
  EXPECT_EQ(LowerCaseByCollation(0, u"ABC\u00C0\u00DE\u00DF"), u"abc\u00E0\u00FE\u00DF");
  // Cyrillic letters, left alone by the built-in table, are mapped once the collation names a
  // locale.
  EXPECT_EQ(UpperCaseByCollation(RUS, u"\u0436\u0451"), u"\u0416\u0401");
  // The ignore flags have no effect on case mapping; only the locale matters.
  EXPECT_EQ(UpperCaseByCollation(ENU | CI, u"istanbul"), u"ISTANBUL");
  EXPECT_EQ(UpperCaseByCollation(TRK, u"istanbul"), u"\u0130STANBUL");
  EXPECT_EQ(LowerCaseByCollation(TRK, u"ISPARTA"), u"\u0131sparta");
  // The result is a single i, without a separate combining dot, so the length does not change.
  EXPECT_EQ(LowerCaseByCollation(TRK, u"\u0130"), u"i");
  EXPECT_EQ(UpperCaseByCollation(DEU, u"stra\u00DFe"), u"STRA\u00DFE") << "one character for one";
  EXPECT_EQ(UpperCaseByCollation(ENU, u"\U00010428x"), u"\U00010400X") << "surrogate pairs map whole";
  // Half a surrogate pair is passed through unchanged, and the letter after it is still mapped.
  EXPECT_EQ(LowerCaseByCollation(ENU, KString(1, u'\xD800') + u"A"), KString(1, u'\xD800') + u"a");
}

TEST(CaseMapping, CapitalizeWords) {
  // Only the first letter of each word is changed; the rest stays as written, so "wORLD" becomes
  // "WORLD" and not "World".
  EXPECT_EQ(CapitalizeWords(u"hello wORLD-x"), u"Hello WORLD-X");
  // A digit does not end a word, so the d after 3 stays small, while the apostrophe does and gives
  // a capital N.
  EXPECT_EQ(CapitalizeWords(u"3d \u00E9t\u00E9 o'neil"), u"3d \u00C9t\u00E9 O'Neil");
  EXPECT_EQ(CapitalizeWords(u""), u"");
}

TEST(CollationNames, SplitSuffixesWithoutRegardToCase) {
  KString locale;
  // The flags start with mixed values, so the checks also show that the split clears the flags
  // whose suffix is absent.
  bool ci = false, ai = false, ki = true, wi = true;
  SplitCollationName(u"DEU_ci_AI", locale, ci, ai, ki, wi);
  EXPECT_EQ(locale, u"DEU");
  EXPECT_TRUE(ci && ai);
  EXPECT_FALSE(ki || wi);
  // The suffixes may come in any order, and the two flags set by the call before must be cleared
  // again.
  SplitCollationName(u"UNI_WI_KI", locale, ci, ai, ki, wi);
  EXPECT_EQ(locale, u"UNI");
  EXPECT_TRUE(ki && wi);
  EXPECT_FALSE(ci || ai);
  SplitCollationName(u"ENU", locale, ci, ai, ki, wi);
  EXPECT_EQ(locale, u"ENU");
  EXPECT_FALSE(ci || ai || ki || wi);
}

TEST(CollationVersion, TheICUVersionIsInTheVersionText) {
  EXPECT_EQ(CollationICUMajorVersion(), KDBICUMajorVersion)
      << "the ICU library in use is not the one the engine was built with: stored index order may differ";
  // The ICU number is taken from the build constant, but the engine version is written out and
  // must be changed here whenever the engine's version changes.
  EXPECT_EQ(KDBEngineVersionText(),
            u"2.38 Build 2 (ICU " + FromUtf8(std::to_string(KDBICUMajorVersion)) + u")");
}
