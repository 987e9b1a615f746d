// Word lists, word extraction, stop words and the LIKE, CONTAINS and file-mask matchers.
//
// The binary searches see only -1, 0 and 1 from the collation comparison; any other result (an
// operating-system comparison that was refused) ends the search as "not found", so a search
// always finishes.
#include "engine/base/kdbstring_words.h"

#include <algorithm>
#include <climits>
#include <string>

#include "engine/base/kdbstring.h"
#include "engine/base/kdbstring_collation.h"

namespace kdb {

namespace {
constexpr char16_t kWordWildcard = u'*';
constexpr size_t kMinWordLength = 3;
constexpr size_t kWordsCapacityStep = 64;

int32_t CompareWords(int32_t Collation, KStringView S1, KStringView S2, int32_t PartialLength) {
  return CompareWithCollation(Collation, S1, S2, PartialLength, false);
}

// Ascending, as the binary search requires.
constexpr KStringView kStopWords[] = {
    u"ABOUT",    u"ABOVE",   u"AFAIK",    u"ALL",        u"ALONG",   u"ALSO",      u"ALTHOUGH",    u"AND",
    u"ARE",      u"ARENT",   u"BECAUSE",  u"BEEN",       u"BTW",     u"BUT",       u"CAN",         u"CANNOT",
    u"CANT",     u"COULD",   u"COULDNT",  u"DID",        u"DIDNT",   u"DOES",      u"DOESNT",      u"DUH",
    u"EITHER",   u"ETC",     u"EVEN",     u"EVER",       u"FOR",     u"FROM",      u"FURTHERMORE", u"FYI",
    u"GET",      u"GETS",    u"GOT",      u"GOTTEN",     u"HAD",     u"HADNT",     u"HARDLY",      u"HAS",
    u"HASNT",    u"HAVING",  u"HENCE",    u"HER",        u"HERE",    u"HEREBY",    u"HEREIN",      u"HEREOF",
    u"HEREON",   u"HERETO",  u"HEREWITH", u"HERS",       u"HIM",     u"HIS",       u"HOW",         u"HOWEVER",
    u"IMHO",     u"IMO",     u"INTO",     u"ISNT",       u"ITS",     u"LOL",       u"MINE",        u"NOR",
    u"NOT",      u"ONTO",    u"OTHER",    u"OTOH",       u"OUR",     u"OURS",      u"OUT",         u"OVER",
    u"REALLY",   u"ROTFL",   u"SAID",     u"SAME",       u"SHE",     u"SHOULD",    u"SHOULDNT",    u"SINCE",
    u"SOMEWHAT", u"SUCH",    u"THAN",     u"THAT",       u"THATLL",  u"THATS",     u"THE",         u"THEIR",
    u"THEIRS",   u"THEM",    u"THEN",     u"THERE",      u"THEREBY", u"THEREFORE", u"THEREFROM",   u"THEREIN",
    u"THEREOF",  u"THEREON", u"THERETO",  u"THEREWITH",  u"THESE",   u"THEY",      u"THEYLL",      u"THEYRE",
    u"THIS",     u"THOSE",   u"THROUGH",  u"THROUGHOUT", u"THUS",    u"TIA",       u"TOO",         u"UNDER",
    u"UNTIL",    u"UNTO",    u"UPON",     u"VERY",       u"WAS",     u"WASNT",     u"WERE",        u"WERENT",
    u"WHAT",     u"WHEN",    u"WHERE",    u"WHEREBY",    u"WHEREIN", u"WHETHER",   u"WHICH",       u"WHILE",
    u"WHO",      u"WHOM",    u"WHOS",     u"WHOSE",      u"WHY",     u"WITH",      u"WITHIN",      u"WITHOUT",
    u"WONT",     u"WOULD",   u"WOULDNT",  u"YOU",        u"YOULL",   u"YOUR",      u"YOURE",       u"YOURS",
};
// Checks the count, not the order; a new word must go in at its sorted place, or IsStopWord can
// miss words.
static_assert(std::size(kStopWords) == 144);
}  // namespace

void TKDBWord::WriteValue(KStringView Value) {
  FValue = KString(Value);
  size_t star = FValue.find(kWordWildcard);
  FContainsEndingWildCard = !FValue.empty() && FValue.back() == kWordWildcard;
  // Judged by the first star: ab* is an ending wildcard and nothing else, a*b holds a wildcard
  // inside but none at the end, and a*b* sets both flags. A lone star counts as an ending
  // wildcard.
  FContainsWildCard = star != KString::npos && star + 1 < FValue.size();
}

TKDBWord* TKDBWordList::ReadWords(int32_t Index) const {
  if (Index < 0 || static_cast<size_t>(Index) >= FWords.size())
    throw EListError("Word index " + std::to_string(Index) + " is out of bounds");
  return FWords[static_cast<size_t>(Index)].get();
}

// Works on the half-open range from low to high and needs the words in ascending order of
// FCollation. On a miss Index is where Value has to be inserted to keep that order, 0 in an empty
// list. With a PartialLength several words may match, and Index is one of them, not necessarily
// the first.
bool TKDBWordList::Find(KStringView Value, int32_t PartialLength, size_t& Index) const {
  size_t low = 0;
  size_t high = FWords.size();
  while (low < high) {
    size_t mid = low + (high - low) / 2;
    int32_t cmp = CompareWords(FCollation, FWords[mid]->ReadValue(), Value, PartialLength);
    if (cmp == 0) {
      Index = mid;
      return true;
    }
    if (cmp == -1) {
      low = mid + 1;
    } else if (cmp == 1) {
      high = mid;
    } else {
      break;
    }
  }
  Index = low;
  return false;
}

void TKDBWordList::Add(KStringView Value) {
  size_t at = 0;
  // A word equal under the collation is already there, so its spelling stays and the new one is
  // dropped.
  if (Find(Value, 0, at)) return;
  if (FWords.size() == FWords.capacity()) FWords.reserve(FWords.size() + kWordsCapacityStep);
  FWords.insert(FWords.begin() + static_cast<ptrdiff_t>(at), std::make_unique<TKDBWord>(Value));
}

void TKDBWordList::Remove(KStringView Value) {
  size_t at = 0;
  if (Find(Value, 0, at)) FWords.erase(FWords.begin() + static_cast<ptrdiff_t>(at));
}

bool TKDBWordList::Search(KStringView Value, int32_t PartialLength) const {
  size_t at = 0;
  return Find(Value, PartialLength, at);
}

void TKDBWordList::Sort() {
  // A bottom-up merge sort of our own: it stays within bounds whatever the comparison returns.
  size_t count = FWords.size();
  // Scratch space of the same size. A pass moves the pointers from FWords into their slots here,
  // then the two vectors swap, so the emptied pointers become the scratch space of the next pass.
  std::vector<std::unique_ptr<TKDBWord>> merged(count);
  // Width is the length of the runs already sorted: 5 words are merged with widths 1, 2 and 4.
  for (size_t width = 1; width < count; width *= 2) {
    for (size_t low = 0; low < count; low += 2 * width) {
      size_t mid = std::min(low + width, count);
      size_t high = std::min(low + 2 * width, count);
      size_t left = low, right = mid, out = low;
      while (left < mid && right < high) {
        // The right word goes first just on a clear 1, so equal words, and words whose comparison
        // was refused, keep their order.
        bool rightFirst =
            CompareWords(FCollation, FWords[left]->ReadValue(), FWords[right]->ReadValue(), 0) == 1;
        merged[out++] = std::move(FWords[rightFirst ? right++ : left++]);
      }
      while (left < mid) merged[out++] = std::move(FWords[left++]);
      while (right < high) merged[out++] = std::move(FWords[right++]);
    }
    FWords.swap(merged);
  }
}

std::unique_ptr<TKDBWordList> TKDBWordList::Difference(const TKDBWordList& CompareWordList) const {
  // The lookup follows CompareWordList's collation while the result is built under this list's, so
  // the two may disagree on which words are equal.
  auto result = std::make_unique<TKDBWordList>(FCollation);
  for (const auto& word : FWords)
    if (!CompareWordList.Search(word->ReadValue(), 0)) result->Add(word->ReadValue());
  return result;
}

KString TKDBWordList::ConvertToString(KStringView Separator) const {
  TKDBStringBuilder builder;
  for (size_t i = 0; i < FWords.size(); ++i) {
    if (i > 0) builder.Append(Separator);
    builder.Append(FWords[i]->ReadValue());
  }
  return builder.ToString();
}

void TKDBWordList::ConvertFromString(KStringView Value, KStringView Separator) {
  // Adds to the words already held. Add sorts and drops repeats, so ConvertToString need not give
  // back the same text. Two separators in a row add an empty word. The loop ends because
  // ExtractToken shortens rest on each turn, taking all of it if Separator is empty.
  KString rest(Value);
  while (!rest.empty()) Add(ExtractToken(rest, Separator));
}

bool TKDBWordList::ContainsWildcardWords() const {
  return std::any_of(FWords.begin(), FWords.end(),
                     [](const auto& word) { return word->ReadContainsWildCard(); });
}

bool TKDBWordList::ContainsEndingWildcardWords() const {
  return std::any_of(FWords.begin(), FWords.end(),
                     [](const auto& word) { return word->ReadContainsEndingWildCard(); });
}

KString ExtractNextWord(int32_t Collation, KStringView Text, int32_t& Position, bool AllowWildcards) {
  size_t pos = Position > 1 ? static_cast<size_t>(Position) - 1 : 0;
  KString word;
  while (pos < Text.size()) {
    word.clear();
    bool wildcard = false;
    while (pos < Text.size()) {
      char16_t c = Text[pos++];
      if (AllowWildcards && c == kWordWildcard) {
        word += c;
        wildcard = true;
      } else if (WordSeparatorChars.CharInSet(c)) {
        break;
      } else if (WordLetterChars.CharInSet(c)) {
        word += c;
      }
      // Anything else (digits, characters above 255) is dropped without ending the word.
    }
    // A word with a wildcard passes whatever its length and without the stop word test; others
    // need three kept characters. A rejected word is dropped and the outer loop reads on.
    if (wildcard || (word.size() >= kMinWordLength && !IsStopWord(Collation, word))) {
      // When a separator ended the word, pos is already behind it, and + 1 makes the position
      // 1-based. In THE CAT SAT, with the blank as separator, THE is a stop word, CAT is returned,
      // pos is 8 and Position 9 points at the S.
      Position = static_cast<int32_t>(std::min<size_t>(pos + 1, INT32_MAX));
      return word;
    }
  }
  Position = static_cast<int32_t>(std::min<size_t>(pos + 1, INT32_MAX));
  return KString();
}

bool IsStopWord(int32_t Collation, KStringView Word) {
  size_t low = 0;
  size_t high = std::size(kStopWords);
  while (low < high) {
    size_t mid = low + (high - low) / 2;
    // The list is in capitals and Word is compared as given, so whether a lower-case word counts
    // depends on Collation.
    int32_t cmp = CompareWords(Collation, kStopWords[mid], Word, 0);
    if (cmp == 0) return true;
    if (cmp == -1)
      low = mid + 1;
    else if (cmp == 1)
      high = mid;
    else
      return false;
  }
  return false;
}

bool EndsInLoneEscape(KStringView Pattern, char16_t EscapeChar) {
  if (EscapeChar == 0) return false;
  for (size_t pos = 0; pos < Pattern.size(); ++pos) {
    if (Pattern[pos] != EscapeChar) continue;
    if (pos + 1 == Pattern.size()) return true;
    // Steps over the escaped character, so a doubled escape at the end is a complete pair, while
    // three in a row leave one alone.
    ++pos;
  }
  return false;
}

namespace {

bool SameUnits(int32_t Collation, KStringView S1, KStringView S2) {
  return CompareWideWithCollation(Collation, S1.data(), static_cast<int32_t>(S1.size()), S2.data(),
                                  static_cast<int32_t>(S2.size()), 0, false) == 0;
}
}  // namespace

namespace {
// Walks Pattern against Value with one restart point, the last run of MultiChar seen: a run
// first matches nothing, and each failed attempt restarts there with one more value character
// absorbed. MatchStep consumes one other pattern element at Pat against the value character at
// Val (there is always one) and returns false when they differ.
template <typename TMatchStep>
bool MatchWithOneRestart(KStringView Value, KStringView Pattern, char16_t MultiChar, TMatchStep MatchStep) {
  // One restart point is enough because a run is first matched as short as possible: whatever an
  // earlier run could still absorb, the last one can absorb too. With the pattern *ab and the
  // value abcab, ab matches at the start but three characters are left; the run then absorbs 1, 2
  // and 3 characters, and ab fits at the end.
  auto isMulti = [MultiChar](char16_t c) { return MultiChar != 0 && c == MultiChar; };
  size_t pat = 0, val = 0;
  bool canRestart = false;
  size_t restartPat = 0, restartVal = 0;
  for (;;) {
    bool failed = false;
    while (pat < Pattern.size() && !failed) {
      if (isMulti(Pattern[pat])) {
        size_t runStart = pat;
        while (pat < Pattern.size() && isMulti(Pattern[pat])) ++pat;
        if (pat == Pattern.size()) return true;  // a final run matches the rest of the value
        canRestart = true;
        // Back to the run itself, not behind it, so the next attempt passes through here again and
        // moves restartVal on by one.
        restartPat = runStart;
        restartVal = val + 1;
      } else {
        failed = val >= Value.size() || !MatchStep(pat, val);
      }
    }
    if (!failed && val == Value.size()) return true;
    // restartVal grows with each failed attempt, so the loop ends here at the latest.
    if (!canRestart || restartVal > Value.size()) return false;
    pat = restartPat;
    val = restartVal;
  }
}
}  // namespace

bool MatchesPattern(int32_t Collation, KStringView Value, KStringView Pattern, char16_t EscapeChar,
                    char16_t SingleChar, char16_t MultiChar) {
  // A pattern whose last escape has nothing to escape matches no value at all. The escape branch
  // below relies on this test: it takes the character after the escape without looking whether
  // there is one.
  if (EndsInLoneEscape(Pattern, EscapeChar)) return false;
  auto isSpecial = [&](char16_t c) {
    return c != 0 && (c == MultiChar || c == SingleChar || c == EscapeChar);
  };
  return MatchWithOneRestart(Value, Pattern, MultiChar, [&](size_t& pat, size_t& val) {
    char16_t c = Pattern[pat];
    if (SingleChar != 0 && c == SingleChar) {
      // As the last pattern character it matches when exactly one value character is left,
      // which the end test decides.
      ++pat;
      ++val;
      return true;
    }
    if (EscapeChar != 0 && c == EscapeChar) {
      bool same = SameUnits(Collation, Pattern.substr(pat + 1, 1), Value.substr(val, 1));
      pat += 2;
      ++val;
      return same;
    }
    // A run of literal characters compares as one piece, so the collation sees whole words.
    size_t runEnd = pat;
    while (runEnd < Pattern.size() && !isSpecial(Pattern[runEnd])) ++runEnd;
    // Takes as many characters of the value as the run has, or what is left of it, so a run of
    // three against two remaining characters compares three with two and val stays within the
    // value.
    size_t count = std::min(runEnd - pat, Value.size() - val);
    bool same = SameUnits(Collation, Pattern.substr(pat, runEnd - pat), Value.substr(val, count));
    pat = runEnd;
    val += count;
    return same;
  });
}

bool MatchesMask(KStringView Text, KStringView Mask, char16_t EscapeChar, bool CaseSensitive) {
  if (EndsInLoneEscape(Mask, EscapeChar)) return false;
  // Only the star is a wildcard here; a question mark compares as itself. With an escape character
  // other than the star, an escaped star gets past the walker because the escape is met first, and
  // the increment below moves on to the star.
  return MatchWithOneRestart(Text, Mask, u'*', [&](size_t& mask, size_t& text) {
    if (EscapeChar != 0 && Mask[mask] == EscapeChar) ++mask;
    char16_t maskChar = Mask[mask++];
    char16_t textChar = Text[text++];
    // One character at a time under collation 0, as CompareCaseSensitive and CompareIgnoreCase do.
    return CompareWideWithCollation(0, &maskChar, 1, &textChar, 1, 0, !CaseSensitive) == 0;
  });
}

bool IsPrefixPattern(KStringView Pattern, char16_t Wildcard, char16_t EscapeChar) {
  if (Pattern.empty() || Pattern.back() != Wildcard) return false;
  for (size_t pos = Pattern.size() - 1; pos > 0; --pos) {
    char16_t c = Pattern[pos - 1];
    if (c == Wildcard) continue;
    if (EscapeChar != 0 && c == EscapeChar) return false;
    return Pattern.substr(0, pos).find(Wildcard) == KStringView::npos;
  }
  return true;
}

int32_t ExtractPatternPrefix(KString& Pattern, char16_t Wildcard, char16_t EscapeChar) {
  // Returns 0 with Pattern untouched. A pattern of nothing but wildcards also gives 0, but leaves
  // Pattern empty.
  if (Pattern.empty() || Pattern.back() != Wildcard) return 0;
  // Read the pattern as characters with an escaped flag, so an escaped wildcard stays literal.
  struct TPiece {
    char16_t Ch;
    bool Escaped;
  };
  std::vector<TPiece> pieces;
  for (size_t pos = 0; pos < Pattern.size(); ++pos) {
    if (EscapeChar != 0 && Pattern[pos] == EscapeChar && pos + 1 < Pattern.size())
      pieces.push_back({Pattern[++pos], true});
    else
      pieces.push_back({Pattern[pos], false});
  }
  while (!pieces.empty() && !pieces.back().Escaped && pieces.back().Ch == Wildcard) pieces.pop_back();
  // The escape characters are gone from the pieces, so the prefix is plain text: with % and \,
  // a\%%% loses two wildcards and becomes a%, and 2 is returned.
  KString prefix;
  for (const TPiece& piece : pieces) prefix += piece.Ch;
  Pattern = std::move(prefix);
  return static_cast<int32_t>(std::min<size_t>(Pattern.size(), INT32_MAX));
}

}  // namespace kdb
