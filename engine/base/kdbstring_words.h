// Text-index words and wildcard matching: the word extractor with its stop words, the sorted word
// list that text indexes and CONTAINS work with, the LIKE matcher, the file-mask matcher and the
// prefix tests that let a pattern with a trailing wildcard become a partial-length index search.
// Words are compared with the collation of the indexed column.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/base/kdbcommon_base.h"

namespace kdb {

// One word of a word list. A "*" before the last character makes it a wildcard word; a final "*"
// an ending-wildcard word.
class TKDBWord : public TKDBBaseObject {
 public:
  explicit TKDBWord(KStringView Value) { WriteValue(Value); }

  const KString& ReadValue() const { return FValue; }
  void WriteValue(KStringView Value);
  bool ReadContainsWildCard() const { return FContainsWildCard; }
  bool ReadContainsEndingWildCard() const { return FContainsEndingWildCard; }

 private:
  KString FValue;
  bool FContainsWildCard = false;
  bool FContainsEndingWildCard = false;
};

// Invariant: the words are in ascending order under the list's collation (case-sensitive
// comparison, no partial length) and no two compare equal. Capacity grows in steps of 64.
class TKDBWordList : public TKDBBaseObject {
 public:
  explicit TKDBWordList(int32_t CollationToUse) : FCollation(CollationToUse) {}

  int32_t ReadCollation() const { return FCollation; }
  int32_t ReadNumWords() const { return static_cast<int32_t>(FWords.size()); }
  // Borrowed; valid while the word stays in the list.
  TKDBWord* ReadWords(int32_t Index) const;

  // Inserts Value in order unless an equal word is present.
  void Add(KStringView Value);
  void Remove(KStringView Value);
  // With PartialLength > 0 only that many leading characters count.
  bool Search(KStringView Value, int32_t PartialLength) const;
  void Sort();
  // A new list with this list's collation holding this list's words that CompareWordList does not
  // contain. The caller owns it.
  std::unique_ptr<TKDBWordList> Difference(const TKDBWordList& CompareWordList) const;
  KString ConvertToString(KStringView Separator) const;
  void ConvertFromString(KStringView Value, KStringView Separator);
  bool ContainsWildcardWords() const;
  bool ContainsEndingWildcardWords() const;

 private:
  // Binary search: true when found; Index is the match or the insertion point.
  bool Find(KStringView Value, int32_t PartialLength, size_t& Index) const;

  int32_t FCollation;
  std::vector<std::unique_ptr<TKDBWord>> FWords;
};

// The next word of Text from Position (1-based), or an empty string at the end; Position is
// left after the separator that ended the word. Words shorter than 3 characters and stop words
// are skipped; digits and characters above 255 are dropped from inside words. With
// AllowWildcards a "*" belongs to the word, and a word holding one is always accepted.
KString ExtractNextWord(int32_t Collation, KStringView Text, int32_t& Position, bool AllowWildcards);
// One of the 144 upper-case English stop words, compared under Collation.
bool IsStopWord(int32_t Collation, KStringView Word);

// LIKE and CONTAINS matching. A zero EscapeChar, SingleChar or MultiChar means none. Literal
// pieces compare under Collation (trailing blanks do not count). A pattern whose last character
// is an unescaped escape character matches nothing.
bool MatchesPattern(int32_t Collation, KStringView Value, KStringView Pattern, char16_t EscapeChar,
                    char16_t SingleChar, char16_t MultiChar);
// Whether Pattern ends in an escape character that escapes nothing (escapes pair up from the
// start); such a pattern matches nothing.
bool EndsInLoneEscape(KStringView Pattern, char16_t EscapeChar);
// File masks: "*" matches any run of characters. A mask ending in an unescaped escape character
// matches nothing.
bool MatchesMask(KStringView Text, KStringView Mask, char16_t EscapeChar, bool CaseSensitive);

// True when Pattern is a literal prefix followed only by Wildcard characters (LIKE 'abc%',
// CONTAINS 'abc*').
bool IsPrefixPattern(KStringView Pattern, char16_t Wildcard, char16_t EscapeChar);
// For a pattern ending in Wildcard: leaves the literal prefix (trailing unescaped wildcards and
// escape characters removed) in Pattern and returns its length; otherwise 0, Pattern unchanged.
int32_t ExtractPatternPrefix(KString& Pattern, char16_t Wildcard, char16_t EscapeChar);

}  // namespace kdb
