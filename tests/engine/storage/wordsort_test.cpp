// The sort of an index build's word keys must give exactly the order std::sort gives, whatever
// the keys share: bytes alike in every key, trailing words already in order, a last word whose
// high half (the RowID) is out of order, keys reversed or already sorted, and counts on both
// sides of where comparisons give way to the radix passes.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <random>
#include <vector>

#include "engine/storage/kdbstorage_wordsort.h"

namespace kdb::testing {
namespace {

// Key Entry's words before its last word's low half, from Random.
template <size_t Words>
using TMake = std::function<void(size_t Entry, std::mt19937_64& Random, std::array<uint64_t, Words>& Key)>;

template <size_t Words>
struct TWordSortCase {
  const char* What;
  size_t Count;
  TMake<Words> Make;
};

// Keys numbered in order as a build numbers them: the entry in the low half of the last word.
template <size_t Words>
std::vector<std::array<uint64_t, Words>> MakeKeys(const TWordSortCase<Words>& Case) {
  std::mt19937_64 random(20261215);
  std::vector<std::array<uint64_t, Words>> keys(Case.Count);
  for (size_t entry = 0; entry < Case.Count; ++entry) {
    keys[entry].fill(0);
    Case.Make(entry, random, keys[entry]);
    uint64_t& last = keys[entry][Words - 1];
    last = (last & ~uint64_t{0xFFFFFFFF}) | static_cast<uint32_t>(entry);
  }
  return keys;
}

template <size_t Words>
void ExpectSortedAsStdSort(const TWordSortCase<Words>& Case) {
  SCOPED_TRACE(Case.What);
  std::vector<std::array<uint64_t, Words>> keys = MakeKeys(Case);
  std::vector<std::array<uint64_t, Words>> expected = keys;
  std::sort(expected.begin(), expected.end());
  SortKeyWords(keys);
  ASSERT_EQ(keys.size(), expected.size());
  for (size_t position = 0; position < keys.size(); ++position)
    ASSERT_EQ(keys[position], expected[position])
        << "first difference at position " << position << " of " << keys.size();
}

TEST(WordKeySort, OrdersAsStdSortWhateverTheKeysShare) {
  using TKey = std::array<uint64_t, 3>;
  const TWordSortCase<3> cases[] = {
      {"every word random, RowIDs out of order", 5000,
       [](size_t, std::mt19937_64& Random, TKey& Key) {
         for (uint64_t& word : Key) word = Random();
       }},
      {"few leading values, the RowID half in order, the middle word not", 3000,
       [](size_t Entry, std::mt19937_64& Random, TKey& Key) {
         Key[0] = Random() % 7;
         Key[1] = Random() % 3;
         Key[2] = uint64_t{Entry} << 32;
       }},
      {"a leading number as a result's ORDER BY column, the trailing words in their fill order", 4000,
       [](size_t Entry, std::mt19937_64&, TKey& Key) {
         Key[0] = (uint64_t{1} << 63) | ((Entry * 4099 % 1000) << 40);
         Key[1] = (uint64_t{1} << 63) | Entry;
         Key[2] = uint64_t{Entry + 1} << 32;
       }},
      {"the leading word in order alone, later words random", 2000,
       [](size_t Entry, std::mt19937_64& Random, TKey& Key) {
         Key[0] = Entry / 10;
         Key[1] = Random();
         Key[2] = Random();
       }},
      {"only the low bytes differ", 3000,
       [](size_t, std::mt19937_64& Random, TKey& Key) {
         Key[0] = 0xFFFFFFFFFFFF0000u | (Random() & 0xFFFF);
         Key[1] = 0x8000000000000000u | (Random() & 0xFF);
         Key[2] = uint64_t{0xFFFFFF00u | static_cast<uint32_t>(Random() & 0xFF)} << 32;
       }},
      {"keys in reverse order", 3000,
       [](size_t Entry, std::mt19937_64&, TKey& Key) {
         Key[0] = ~uint64_t{Entry};
         Key[1] = 5;
         Key[2] = uint64_t{Entry} << 32;
       }},
      {"keys in order but for the last, which leads", 1000,
       [](size_t Entry, std::mt19937_64&, TKey& Key) { Key[0] = Entry == 999 ? 0 : Entry + 1; }},
      {"every key equal but its entry", 1000, [](size_t, std::mt19937_64&, TKey& Key) { Key[0] = 42; }},
      {"one short of the radix passes", wordsort::RadixSortLeast - 1,
       [](size_t, std::mt19937_64& Random, TKey& Key) {
         for (uint64_t& word : Key) word = Random() % 5;
       }},
      {"just at the radix passes", wordsort::RadixSortLeast,
       [](size_t, std::mt19937_64& Random, TKey& Key) {
         for (uint64_t& word : Key) word = Random() % 5;
       }},
  };
  for (const TWordSortCase<3>& test : cases) ExpectSortedAsStdSort(test);
  // One column, its key and RowID in two words; five columns' worth.
  ExpectSortedAsStdSort(TWordSortCase<2>{"two words, RowIDs out of order", 3000,
                                         [](size_t, std::mt19937_64& Random, std::array<uint64_t, 2>& Key) {
                                           Key[0] = Random() % 100;
                                           Key[1] = Random() % 4 << 32;
                                         }});
  ExpectSortedAsStdSort(
      TWordSortCase<5>{"five words, trailing ones in order", 3000,
                       [](size_t Entry, std::mt19937_64& Random, std::array<uint64_t, 5>& Key) {
                         Key[0] = Random() % 3;
                         Key[1] = Random() % 50;
                         Key[2] = Entry / 100;
                         Key[3] = Entry;
                         Key[4] = uint64_t{Entry} << 32;
                       }});
}

}  // namespace
}  // namespace kdb::testing
