// Sorting keys written as words, as an index build does before it writes its tree: each key is
// a few 64-bit words compared in turn as unsigned numbers, the last one holding the key's own
// entry number in its low half. The sort gives the order std::sort gives, by radix for the many
// keys of a large build. It needs the keys handed in the order of their entry numbers.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace kdb {

namespace wordsort {

// Fewer keys than this are sorted by comparisons: a radix pass costs its 256 counters whatever
// the count.
constexpr size_t RadixSortLeast = 256;

// Whether Keys stand in order by their words from First on (the ones before left out).
template <size_t Words>
bool WordsInOrderFrom(const std::vector<std::array<uint64_t, Words>>& Keys, size_t First) {
  for (size_t key = 1; key < Keys.size(); ++key) {
    const uint64_t* before = Keys[key - 1].data();
    const uint64_t* after = Keys[key].data();
    for (size_t word = First; word < Words; ++word) {
      if (before[word] != after[word]) {
        if (before[word] > after[word]) return false;
        break;
      }
    }
  }
  return true;
}

// Sorts Keys by their words, as std::sort would: a stable sort a byte at a time from the least
// significant byte up. It relies on the keys coming in the order of their last word's low half
// (each one's entry number, ascending and unique): for that half a stable sort keeps them as
// they are, and so it needs no pass. Nor do the trailing words that already stand in order
// (often the columns a result was filled by), nor a byte that every key has alike.
template <size_t Words>
void RadixSortKeyWords(std::vector<std::array<uint64_t, Words>>& Keys) {
  using TWords = std::array<uint64_t, Words>;
  const size_t count = Keys.size();
  // The words from sorted on already stand in order (sorted == Words: not even the last).
  size_t sorted = Words;
  while (sorted > 0 && WordsInOrderFrom(Keys, sorted - 1)) --sorted;
  if (sorted == 0) return;
  // How many keys have each value of each byte of the words still to sort by: byte Byte of
  // word Word counted at Word * 8 + Byte. Counts hold for every order of the keys.
  std::vector<std::array<uint32_t, 256>> counts(sorted * 8);
  for (std::array<uint32_t, 256>& byteCounts : counts) byteCounts.fill(0);
  for (const TWords& key : Keys)
    for (size_t word = 0; word < sorted; ++word) {
      const uint64_t bits = key[word];
      std::array<uint32_t, 256>* wordCounts = &counts[word * 8];
      ++wordCounts[0][bits & 0xFF];
      ++wordCounts[1][(bits >> 8) & 0xFF];
      ++wordCounts[2][(bits >> 16) & 0xFF];
      ++wordCounts[3][(bits >> 24) & 0xFF];
      ++wordCounts[4][(bits >> 32) & 0xFF];
      ++wordCounts[5][(bits >> 40) & 0xFF];
      ++wordCounts[6][(bits >> 48) & 0xFF];
      ++wordCounts[7][bits >> 56];
    }
  std::vector<TWords> other(count);
  for (size_t word = sorted; word-- > 0;) {
    for (uint32_t byte = word == Words - 1 ? 4 : 0; byte < 8; ++byte) {
      const uint32_t shift = byte * 8;
      std::array<uint32_t, 256>& place = counts[word * 8 + byte];
      // A byte the same in every key moves none.
      if (place[(Keys[0][word] >> shift) & 0xFF] == count) continue;
      uint32_t next = 0;
      for (uint32_t& slot : place) next += std::exchange(slot, next);
      for (const TWords& key : Keys) other[place[(key[word] >> shift) & 0xFF]++] = key;
      Keys.swap(other);
    }
  }
}

}  // namespace wordsort

// Sorts Keys by their words, the first word first. Keys come in the order of their last word's
// low half (entry numbers, ascending and unique), as a build numbers them.
template <size_t Words>
void SortKeyWords(std::vector<std::array<uint64_t, Words>>& Keys) {
  if (Keys.size() < wordsort::RadixSortLeast)
    std::sort(Keys.begin(), Keys.end());
  else
    wordsort::RadixSortKeyWords(Keys);
}

}  // namespace kdb
