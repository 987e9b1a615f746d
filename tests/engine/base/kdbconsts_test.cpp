// The word lists: sizes, order under the parser's comparison, and known positions.
#include <gtest/gtest.h>

#include "engine/base/kdbconsts.h"
#include "engine/base/kdbstring_collation.h"

using namespace kdb;

namespace {

// The parser's lookup: a binary search under CompareIgnoreCase; -1 when absent.
template <size_t N>
int32_t Lookup(const std::array<KStringView, N>& words, KStringView word) {
  // The bounds are signed because high drops to -1 when the word sorts before the first entry; an
  // unsigned bound would wrap and the loop would run on.
  int32_t low = 0, high = static_cast<int32_t>(N) - 1;
  while (low <= high) {
    int32_t middle = (low + high) / 2;
    int32_t order = CompareIgnoreCase(words[static_cast<size_t>(middle)], word);
    if (order == 0) return middle;
    if (order < 0)
      low = middle + 1;
    else
      high = middle - 1;
  }
  return -1;
}

// Folds one UTF-16 unit at a time, so the length never changes.
KString Lower(KStringView word) {
  KString lower(word);
  for (char16_t& unit : lower) unit = LowerCaseWideChar(unit);
  return lower;
}

// Looks up each entry both as listed and in lower case, and expects its own index back. Neighbours
// must be strictly ascending, which also rules out duplicates: of two equal words the search could
// reach only one.
template <size_t N>
void ExpectSearchable(const std::array<KStringView, N>& words, const char* listName) {
  for (size_t at = 0; at < N; ++at) {
    EXPECT_EQ(Lookup(words, words[at]), static_cast<int32_t>(at)) << listName << ": " << ToUtf8(words[at]);
    EXPECT_EQ(Lookup(words, Lower(words[at])), static_cast<int32_t>(at))
        << listName << ": " << ToUtf8(words[at]);
    if (at > 0) {
      EXPECT_LT(CompareIgnoreCase(words[at - 1], words[at]), 0) << listName << " at " << at;
    }
  }
}

}  // namespace

// Lookups return positions, so adding or removing a word changes a size here and can also shift
// the indexes expected in the next test.
TEST(WordLists, SizesAreFixed) {
  EXPECT_EQ(StatementKeywords.size(), 32u);
  EXPECT_EQ(ControlKeywords.size(), 28u);
  EXPECT_EQ(FunctionKeywords.size(), 92u);
  EXPECT_EQ(CharacterSetNames.size(), 3u);
  EXPECT_EQ(ReservedWords.size(), 292u);
  EXPECT_EQ(StatementNames.size(), 80u);
  EXPECT_EQ(TypeWords.size(), 35u);
  EXPECT_EQ(LiteralWords.size(), 3u);
}

// Only the lists passed to ExpectSearchable are held to sorted order.
TEST(WordLists, SearchedListsFindEveryEntryAtItsOwnPosition) {
  ExpectSearchable(StatementKeywords, "statement keywords");
  ExpectSearchable(ControlKeywords, "control keywords");
  ExpectSearchable(FunctionKeywords, "function keywords");
  ExpectSearchable(ReservedWords, "reserved words");
  EXPECT_EQ(Lookup(StatementKeywords, u"select"), 26);
  EXPECT_EQ(Lookup(FunctionKeywords, u"char_length"), 18);
  // CHARACTER_LENGTH stands before CHAR_LENGTH, so the comparison must put letters ahead of the
  // underscore. Comparing lower-case code units would reverse that, as 'a' is 0x61 and '_' is
  // 0x5F.
  EXPECT_EQ(Lookup(FunctionKeywords, u"CHARACTER_LENGTH"), 17);
  EXPECT_EQ(Lookup(ControlKeywords, u"While"), 27);
  EXPECT_EQ(Lookup(FunctionKeywords, u"SELECT"), -1);
  // A prefix of a listed word is not a match.
  EXPECT_EQ(Lookup(StatementKeywords, u"sel"), -1);
}

TEST(WordLists, CharacterSetNames) {
  EXPECT_EQ(CharacterSetName(0), u"ANSI");
  EXPECT_EQ(CharacterSetName(1), u"Unicode");
  EXPECT_EQ(CharacterSetName(-1), u"Unknown");
  EXPECT_EQ(CharacterSetName(2), u"Unknown");
  // The size is in bytes per character, and an unknown set gives 0, so a caller must not divide by
  // it unchecked.
  EXPECT_EQ(CharacterSetCharSize(0), 1);
  EXPECT_EQ(CharacterSetCharSize(1), 2);
  EXPECT_EQ(CharacterSetCharSize(2), 0);
}
