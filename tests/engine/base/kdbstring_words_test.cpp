// Text-index words, stop words, the word list, LIKE and CONTAINS patterns, file masks and the
// prefix tests of the filter optimiser.
#include <gtest/gtest.h>

#include "engine/base/kdbstring.h"

using namespace kdb;

namespace {
constexpr int32_t kCodePoint = 0;          // code-point order, case-sensitive
constexpr int32_t kIgnoreCase = 0x100000;  // no locale, case-insensitive
constexpr int32_t kEnglish = 0x409;        // en-US, case- and accent-sensitive
constexpr int32_t kEnglishCI = 0x409 | 0x100000;
constexpr int32_t kEnglishCIAI = 0x409 | 0x100000 | 0x200000;

// Position is 1-based and is both input and output: ExtractNextWord moves it past the word it
// returns, so successive calls walk the text. An empty result is the end signal. The loop
// therefore depends on skipped words being passed over inside the call, since an empty string
// returned for one would cut the list short.
std::vector<KString> AllWords(int32_t Collation, KStringView Text, bool AllowWildcards) {
  std::vector<KString> words;
  int32_t position = 1;
  for (KString word = ExtractNextWord(Collation, Text, position, AllowWildcards); !word.empty();
       word = ExtractNextWord(Collation, Text, position, AllowWildcards))
    words.push_back(word);
  return words;
}

// Copies the words out by index, from 0 to ReadNumWords() - 1, so a comparison checks the order of
// the list as well as its content.
std::vector<KString> Words(const TKDBWordList& list) {
  std::vector<KString> words;
  for (int32_t i = 0; i < list.ReadNumWords(); ++i) words.push_back(list.ReadWords(i)->ReadValue());
  return words;
}
}  // namespace

TEST(StopWords, DependOnTheCollationsCaseRule) {
  // The matching words here are in upper case, so under code-point order "the" is no stop word
  // while "THE" is. A collation that ignores case accepts "the" and "The" as well. A trailing
  // blank does not count, which is why "THE " still matches, and an empty word is never a stop
  // word.
  struct Case {
    KString word;
    int32_t collation;
    bool stop;
  } cases[] = {
      {u"THE", kCodePoint, true},   {u"the", kCodePoint, false},    {u"the", kIgnoreCase, true},
      {u"The", kEnglishCI, true},   {u"HERS", kCodePoint, true},    {u"ABOUT", kCodePoint, true},
      {u"YOURS", kCodePoint, true}, {u"ENGINE", kCodePoint, false}, {u"THE ", kCodePoint, true},
      {u"", kCodePoint, false},     {u"ZZZ", kCodePoint, false},    {u"AAA", kCodePoint, false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsStopWord(c.collation, c.word), c.stop) << ToUtf8(c.word);
}

TEST(WordExtraction, SkipsShortWordsStopWordsAndDigits) {
  // A digit is removed without ending the word, so "abc123def" gives one word, "abcdef". A
  // character above 255 is dropped the same way and leaves "odz". The comma, blank, hyphen and
  // apostrophe do end a word: "fox's" splits into "fox" and an "s" that is too short to keep.
  struct Case {
    KString text;
    // With wildcards allowed, "*" is part of the word and lifts the minimum length, so "to*" is
    // kept. Without them "to" has two characters and is dropped.
    bool wildcards;
    std::vector<KString> words;
  } cases[] = {
      {u"a DB2 engine", false, {u"engine"}},  // 'a' and 'DB' are too short once the digit is dropped
      {u"abc123def", false, {u"abcdef"}},
      {u"to* be", true, {u"to*"}},  // a wildcard word is kept whatever its length
      {u"to* be", false, {}},
      {u"THE quick, brown-fox's den", false, {u"quick", u"brown", u"fox", u"den"}},
      {u"caf\u00E9 na\u00EFve \u0141odz",
       false,
       {u"caf\u00E9", u"na\u00EFve", u"odz"}},  // above 255 is dropped
      {u"x*y data*", true, {u"x*y", u"data*"}},
      {u"", false, {}},
      {u"   ,,, ", false, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(AllWords(kCodePoint, c.text, c.wildcards), c.words) << ToUtf8(c.text);

  // Stop words follow the collation's case rule.
  EXPECT_EQ(AllWords(kCodePoint, u"the engine", false), (std::vector<KString>{u"the", u"engine"}));
  // Case folding matters only to the stop word test here: "the" now equals the stop word and goes,
  // while "engine" comes back as written.
  EXPECT_EQ(AllWords(kIgnoreCase, u"the engine", false), (std::vector<KString>{u"engine"}));

  // In "one,two" the first word fills positions 1 to 3 and the comma is 4, so the next call must
  // start at 5. The second word ends with the text and leaves 8, one past the last character. A
  // call from there returns an empty word instead of failing.
  int32_t position = 1;
  EXPECT_EQ(ExtractNextWord(kCodePoint, u"one,two", position, false), u"one");
  EXPECT_EQ(position, 5);  // after the separator that ended the word
  EXPECT_EQ(ExtractNextWord(kCodePoint, u"one,two", position, false), u"two");
  EXPECT_EQ(position, 8);
  EXPECT_EQ(ExtractNextWord(kCodePoint, u"one,two", position, false), u"");
}

TEST(WordList, KeepsOrderWithoutDuplicates) {
  TKDBWordList list(kCodePoint);
  // Code-point order puts "A" (65) before "a" (97), so "Apple" comes first and is a different word
  // from "apple". The second "apple" is dropped, leaving four words from five calls.
  for (KString word : {u"pear", u"apple", u"zebra", u"apple", u"Apple"}) list.Add(word);
  EXPECT_EQ(Words(list), (std::vector<KString>{u"Apple", u"apple", u"pear", u"zebra"}));

  // When two spellings are equal under the collation, the one added first stays: "ABC" does not
  // replace "abc".
  TKDBWordList folded(kIgnoreCase);
  folded.Add(u"abc");
  folded.Add(u"ABC");
  EXPECT_EQ(Words(folded), (std::vector<KString>{u"abc"}));

  // A length of 0 compares whole words. A length of 3 compares just the first three characters, so
  // "pea" then finds "pear".
  EXPECT_TRUE(list.Search(u"pear", 0));
  EXPECT_FALSE(list.Search(u"pea", 0));
  EXPECT_TRUE(list.Search(u"pea", 3));  // partial length
  EXPECT_FALSE(list.Search(u"PEAR", 0));
  list.Remove(u"pear");
  // Removing a word that is not in the list changes nothing and raises no error.
  list.Remove(u"missing");
  EXPECT_EQ(Words(list), (std::vector<KString>{u"Apple", u"apple", u"zebra"}));
  // Three words remain, so the valid indexes are 0 to 2 and 3 is the first one outside.
  EXPECT_THROW(list.ReadWords(3), EListError);
}

TEST(WordList, StringFormDifferenceAndWildcardFlags) {
  TKDBWordList list(kCodePoint);
  // Words read from a string follow the same rules as Add: they are put in order and the second
  // "alpha" is dropped. The separator used for reading need not be the one used for writing.
  list.ConvertFromString(u"gamma alpha beta alpha", u" ");
  EXPECT_EQ(list.ConvertToString(u","), u"alpha,beta,gamma");

  TKDBWordList other(kCodePoint);
  other.ConvertFromString(u"beta,delta", u",");
  // The result is a new list, owned by the caller, with the words of this list that the other
  // lacks. "delta" exists only in the other list and does not appear, so the operation is not
  // symmetric. The collation is carried over.
  std::unique_ptr<TKDBWordList> difference = list.Difference(other);
  EXPECT_EQ(difference->ReadCollation(), kCodePoint);
  EXPECT_EQ(Words(*difference), (std::vector<KString>{u"alpha", u"gamma"}));

  EXPECT_FALSE(list.ContainsWildcardWords());
  // A "*" at the end and a "*" elsewhere are tracked apart. "pre*" sets the ending flag alone, and
  // the general flag stays false until "a*b" is added.
  list.Add(u"pre*");
  EXPECT_TRUE(list.ContainsEndingWildcardWords());
  EXPECT_FALSE(list.ContainsWildcardWords());
  list.Add(u"a*b");
  EXPECT_TRUE(list.ContainsWildcardWords());

  // A lone "*" counts as an ending wildcard, although no text stands before it.
  TKDBWord word(u"*");
  EXPECT_TRUE(word.ReadContainsEndingWildCard());
  EXPECT_FALSE(word.ReadContainsWildCard());
  // Writing a new value works out both flags again. "a*b*" has a wildcard inside and one at the
  // end, so both are set.
  word.WriteValue(u"a*b*");
  EXPECT_TRUE(word.ReadContainsWildCard());
  EXPECT_TRUE(word.ReadContainsEndingWildCard());
}

TEST(WordList, SortRestoresOrder) {
  TKDBWordList list(kCodePoint);
  for (KString word : {u"d", u"b", u"a", u"c", u"e"}) list.Add(word);
  // Add has already placed the words in order, so this checks that sorting an ordered list neither
  // loses nor moves a word.
  list.Sort();
  EXPECT_EQ(list.ConvertToString(u""), u"abcde");
}

TEST(MatchesPattern, LikeWildcardsAndEscape) {
  // A "%" must be able to take more text after a first attempt fails. For "%ab" on "abab", the
  // first "ab" leaves two characters over, so the match has to move on to the second. In "m%s_s%i"
  // the first "s" of "mississippi" is followed by "si", and the piece fits one character later, as
  // "sis".
  struct Case {
    KString value, pattern;
    // Zero means that there is no escape. Otherwise the character after the escape is taken
    // literally, be it a wildcard or the escape itself.
    char16_t escape;
    bool matches;
  } cases[] = {
      {u"abc", u"a%", 0, true},
      {u"abc", u"%c", 0, true},
      {u"abc", u"a_c", 0, true},
      {u"abc", u"%b%", 0, true},
      {u"abc", u"___", 0, true},
      {u"abc", u"__", 0, false},
      {u"abc", u"____", 0, false},
      {u"aXbXc", u"%b%c", 0, true},
      {u"aXbXc", u"%b%d", 0, false},
      {u"abc", u"abc", 0, true},
      {u"abc", u"ABC", 0, false},
      {u"abc", u"%%%", 0, true},
      {u"", u"%", 0, true},
      {u"", u"_", 0, false},
      {u"", u"", 0, true},
      {u"a", u"", 0, false},
      {u"abc", u"a%%c", 0, true},
      {u"abab", u"%ab", 0, true},
      {u"mississippi", u"%iss%ppi", 0, true},
      {u"mississippi", u"m%s_s%i", 0, true},
      // Trailing blanks count in neither compared piece, but a value's blank left over is
      // still a character the pattern must match.
      {u"abc", u"abc ", 0, true},
      {u"abc ", u"abc", 0, false},
      {u"abc ", u"abc%", 0, true},
      {u"50%", u"50\\%", u'\\', true},
      {u"500", u"50\\%", u'\\', false},
      {u"a_c", u"a\\_c", u'\\', true},
      {u"abc", u"a\\_c", u'\\', false},
      {u"a\\", u"a\\\\", u'\\', true},
      {u"a%b", u"%\\%%", u'\\', true},
      // A lone escape at the end matches nothing, however the rest would match.
      {u"abc\\", u"abc\\", u'\\', false},
      {u"abc", u"%\\", u'\\', false},
      {u"x", u"\\", u'\\', false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(MatchesPattern(kCodePoint, c.value, c.pattern, c.escape, u'_', u'%'), c.matches)
        << ToUtf8(c.value) << " LIKE " << ToUtf8(c.pattern);
}

TEST(MatchesPattern, CollationsDecideCaseAndAccents) {
  // Ignoring case does not ignore accents: "café" matches "CAFE" only with the 0x200000 flag
  // added.
  struct Case {
    int32_t collation;
    KString value, pattern;
    bool matches;
  } cases[] = {
      {kIgnoreCase, u"ABC", u"a%", true},
      {kIgnoreCase, u"abc", u"_B_", true},
      {kEnglish, u"ABC", u"a%", false},
      {kEnglishCI, u"ABC", u"a%", true},
      {kEnglishCI, u"caf\u00E9", u"CAFE", false},
      {kEnglishCIAI, u"caf\u00E9", u"CAFE", true},
      {kEnglishCIAI, u"R\u00E9sum\u00E9 final", u"resume%", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(MatchesPattern(c.collation, c.value, c.pattern, 0, u'_', u'%'), c.matches)
        << std::hex << c.collation << " " << ToUtf8(c.value) << " LIKE " << ToUtf8(c.pattern);
}

TEST(MatchesPattern, ContainsSearchWords) {
  // CONTAINS: "*" only, no single-character wildcard and no escape.
  EXPECT_TRUE(MatchesPattern(kCodePoint, u"database", u"data*", 0, 0, u'*'));
  // The first "*" takes "ata" and the second "as", around the literal "d", "b" and "e".
  EXPECT_TRUE(MatchesPattern(kCodePoint, u"database", u"d*b*e", 0, 0, u'*'));
  // With 0 as the single-character wildcard, "_" is an ordinary character and cannot stand for the
  // "b".
  EXPECT_FALSE(MatchesPattern(kCodePoint, u"database", u"data_ase", 0, 0, u'*'));
  EXPECT_TRUE(MatchesPattern(kCodePoint, u"data_ase", u"data_ase", 0, 0, u'*'));
  EXPECT_TRUE(MatchesPattern(kCodePoint, u"100%", u"100%", 0, 0, u'*'));
}

TEST(MatchesMask, FileMasks) {
  // A mask has to cover the whole text: "ab" does not match "abc" in either direction. "*" may
  // stand for nothing, so it matches an empty text. Case is chosen by a flag here, not by a
  // collation.
  struct Case {
    KString text, mask;
    char16_t escape;
    bool caseSensitive;
    bool matches;
  } cases[] = {
      {u"Table1.KDBTbl", u"*.kdbtbl", 0, false, true},
      {u"Table1.KDBTbl", u"*.kdbtbl", 0, true, false},
      {u"Table1.KDBTbl", u"*.KDBTbl", 0, true, true},
      {u"a.b.c", u"*.c", 0, true, true},
      {u"abc", u"a**c", 0, true, true},
      {u"abc", u"*", 0, true, true},
      {u"", u"*", 0, true, true},
      {u"", u"a", 0, true, false},
      {u"abc", u"ab", 0, true, false},
      {u"ab", u"abc", 0, true, false},
      {u"a*c", u"a\\*c", u'\\', true, true},
      {u"abc", u"a\\*c", u'\\', true, false},
      {u"abc", u"abc\\", u'\\', true, false},  // a lone escape at the end matches nothing
      {u"x.kdbidx", u"*.kdbtbl", 0, false, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(MatchesMask(c.text, c.mask, c.escape, c.caseSensitive), c.matches)
        << ToUtf8(c.text) << " / " << ToUtf8(c.mask);
}

TEST(PatternPrefix, PrefixTestAndExtraction) {
  struct Case {
    KString pattern;
    char16_t escape;
    bool isPrefix;
    KString prefix;
    // The length does not tell whether the pattern is a prefix test. "%" is one and gives 0, while
    // "a%b%%" gives 3 and is not, because a wildcard remains inside. The length counts the text
    // after escapes are removed, so "a\_b%" gives 3.
    int32_t length;
  } cases[] = {
      {u"abc%%", 0, true, u"abc", 3},
      {u"abc%", 0, true, u"abc", 3},
      {u"%", 0, true, u"", 0},
      {u"%%", 0, true, u"", 0},
      {u"a%b%%", 0, false, u"a%b", 3},
      {u"%abc", 0, false, u"%abc", 0},  // does not end in the wildcard: unchanged
      {u"abc", 0, false, u"abc", 0},
      {u"", 0, false, u"", 0},
      {u"abc\\%", u'\\', false, u"abc%", 4},  // an escaped wildcard is a literal
      {u"a\\_b%", u'\\', true, u"a_b", 3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsPrefixPattern(c.pattern, u'%', c.escape), c.isPrefix) << ToUtf8(c.pattern);
    // The extraction rewrites its argument, so it works on a copy. The prefix test needs the
    // pattern with its escapes still in place, as an unescaped "abc%" would look like a prefix
    // pattern.
    KString pattern = c.pattern;
    EXPECT_EQ(ExtractPatternPrefix(pattern, u'%', c.escape), c.length) << ToUtf8(c.pattern);
    EXPECT_EQ(pattern, c.prefix) << ToUtf8(c.pattern);
  }
  EXPECT_TRUE(IsPrefixPattern(u"data*", u'*', 0));
}
