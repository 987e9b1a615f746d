// Dense and sparse bitmaps: searches against a plain reference set, set operations, stored
// objects, and the saved forms.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/base/kdbcommon.h"

using namespace kdb;

namespace {

template <typename Bitmap>
TKDBBytes Saved(const Bitmap& bitmap) {
  TKDBMemoryStream stream(-1);
  bitmap.Save(stream);
  return TKDBBytes(stream.ReadMemory(), stream.ReadMemory() + stream.ReadSize());
}

// Reference answers over a plain set of numbers in 1..Limit.
struct Reference {
  std::set<int64_t> bits;
  int64_t limit;

  bool Has(int64_t n) const { return bits.count(n) != 0; }
  int64_t NextSet(int64_t v) const {
    auto it = bits.upper_bound(v);
    return it == bits.end() || *it > limit ? 0 : *it;
  }
  int64_t NextClear(int64_t v) const {
    for (int64_t n = v + 1; n <= limit; ++n)
      if (!Has(n)) return n;
    return 0;
  }
  int64_t PriorSet(int64_t v) const {
    auto it = bits.lower_bound(std::min(v, limit + 1));
    return it == bits.begin() ? 0 : *std::prev(it);
  }
  int64_t PriorClear(int64_t v) const {
    for (int64_t n = std::min(v - 1, limit); n >= 1; --n)
      if (!Has(n)) return n;
    return 0;
  }
};

// The bit a search from Start finds, 0 when it finds none.
template <typename Bitmap>
int64_t Search(const Bitmap& bitmap, bool (Bitmap::*method)(int32_t&) const, int64_t start) {
  int32_t value = static_cast<int32_t>(start);
  return (bitmap.*method)(value) ? value : 0;
}

// Counts the objects alive, so tests can see which ones a bitmap freed.
class Counted : public TKDBBaseObject {
 public:
  explicit Counted(int& alive) : FAlive(alive) { ++FAlive; }
  ~Counted() override { --FAlive; }

 private:
  int& FAlive;
};

}  // namespace

TEST(DenseBitmap, SearchesAgreeWithAPlainSet) {
  std::mt19937 random(7);
  for (int32_t size : {1, 31, 32, 33, 64, 95, 200}) {
    for (int density : {0, 10, 50, 90, 100}) {
      TKDBBitmap bitmap;
      bitmap.WriteBitCount(size);
      Reference reference{{}, size};
      for (int32_t n = 1; n <= size; ++n)
        if (static_cast<int>(random() % 100) < density) {
          bitmap.SetBit(n);
          reference.bits.insert(n);
        }
      EXPECT_EQ(bitmap.TotalBitsSet(), static_cast<int32_t>(reference.bits.size()));
      for (int32_t v = 0; v <= size + 1; ++v) {
        EXPECT_EQ(Search(bitmap, &TKDBBitmap::NextBitSet, v), reference.NextSet(v)) << size << "/" << v;
        EXPECT_EQ(Search(bitmap, &TKDBBitmap::NextBitClear, v), reference.NextClear(v)) << size << "/" << v;
        EXPECT_EQ(Search(bitmap, &TKDBBitmap::PriorBitSet, v), reference.PriorSet(v)) << size << "/" << v;
        EXPECT_EQ(Search(bitmap, &TKDBBitmap::PriorBitClear, v), reference.PriorClear(v)) << size << "/" << v;
      }
    }
  }
}

TEST(DenseBitmap, WordSetsKeepToTheBitCount) {
  TKDBBitmap bitmap;
  bitmap.WriteBitCount(40);
  bitmap.SetWordBits(33, 0xffu);  // bits 33..40, the last ones there are
  EXPECT_THROW(bitmap.SetWordBits(33, 0x1ffu), ERangeError);
  EXPECT_THROW(bitmap.SetWordBits(17, 1u), ERangeError);
  EXPECT_EQ(bitmap.TotalBitsSet(), 8);
  int32_t value = 32;
  EXPECT_TRUE(bitmap.NextBitSet(value));
  EXPECT_EQ(value, 33);
}

TEST(DenseBitmap, ResizingNeverResurrectsBits) {
  TKDBBitmap bitmap;
  bitmap.WriteBitCount(40);
  bitmap.SetBits();
  int32_t value = 0;
  EXPECT_FALSE(bitmap.NextBitClear(value));
  EXPECT_EQ(bitmap.TotalBitsSet(), 40);
  bitmap.WriteBitCount(64);
  value = 40;
  EXPECT_FALSE(bitmap.NextBitSet(value));
  EXPECT_EQ(bitmap.TotalBitsSet(), 40);
  bitmap.WriteBitCount(10);
  bitmap.WriteBitCount(300);
  EXPECT_EQ(bitmap.TotalBitsSet(), 10);
  value = 301;
  EXPECT_TRUE(bitmap.PriorBitSet(value));
  EXPECT_EQ(value, 10);
  EXPECT_THROW(bitmap.SetBit(301), ERangeError);
  EXPECT_THROW(bitmap.ClearBit(0), ERangeError);
  EXPECT_FALSE(bitmap.BitSet(301));
}

TEST(DenseBitmap, RunsStopAtTheFirstClearBitOrMaxBits) {
  TKDBBitmap bitmap;
  bitmap.WriteBitCount(40);
  for (int32_t n = 1; n <= 5; ++n) bitmap.SetBit(n);
  int32_t value = 0, result = 0;
  EXPECT_TRUE(bitmap.NextBitsSet(value, result, 3));
  EXPECT_EQ(result, 3);
  EXPECT_EQ(value, 3);
  value = 0, result = 0;
  EXPECT_TRUE(bitmap.NextBitsSet(value, result, 100));
  EXPECT_EQ(result, 5);
  EXPECT_EQ(value, 5);
  value = 5, result = 0;
  EXPECT_FALSE(bitmap.NextBitsSet(value, result, 100));
  value = 6, result = 0;
  EXPECT_TRUE(bitmap.PriorBitsSet(value, result, 100));
  EXPECT_EQ(result, 5);
  EXPECT_EQ(value, 1);
}

TEST(DenseBitmap, SetOperationsKeepToTheBitCount) {
  TKDBBitmap bitmap, other;
  bitmap.WriteBitCount(33);
  other.WriteBitCount(64);
  other.SetBits();
  bitmap.NotBits();  // only bit 1 of the second word is touched there
  EXPECT_EQ(Saved(bitmap), TKDBBytes({33, 0, 0, 0, 2, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0}));
  bitmap.ClearBits();
  bitmap.OrBits(other);
  EXPECT_EQ(bitmap.TotalBitsSet(), 33);
  other.ClearBit(2);
  bitmap.AndBits(other);
  EXPECT_EQ(bitmap.TotalBitsSet(), 32);
  bitmap.XorBits(other);
  EXPECT_EQ(bitmap.TotalBitsSet(), 0);
  EXPECT_THROW(other.AndBits(bitmap), ERangeError);
  TKDBBitmap copy;
  copy.Assign(other);
  EXPECT_EQ(Saved(copy), Saved(other));
}

TEST(DenseBitmap, LoadRejectsInconsistentCounts) {
  TKDBBitmap bitmap;
  bitmap.WriteBitCount(33);
  bitmap.SetBit(33);
  TKDBMemoryStream stream(-1);
  bitmap.Save(stream);
  stream.WritePosition(0);
  TKDBBitmap loaded;
  loaded.Load(stream);
  EXPECT_EQ(Saved(loaded), Saved(bitmap));

  struct Case {
    const char* name;
    TKDBBytes bytes;
  } cases[] = {
      {"negative bit count", {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}},
      {"too few words", {33, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}},
      {"too many words", {1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"words cut short", {33, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"huge count without data", {0xFF, 0xFF, 0xFF, 0x7F, 0, 0, 0, 4}},
      {"count cut short", {33, 0, 0}},
  };
  for (const Case& c : cases) {
    TKDBMemoryStream bad(-1);
    bad.WriteFixedBytes(c.bytes, static_cast<int32_t>(c.bytes.size()));
    bad.WritePosition(0);
    EXPECT_THROW(loaded.Load(bad), EKDBStreamError) << c.name;
    EXPECT_EQ(Saved(loaded), Saved(bitmap)) << c.name;
  }
}

TEST(SparseBitmap, SearchesAgreeWithAPlainSet) {
  std::mt19937 random(11);
  TKDBSparseBitmap bitmap(true, false, 0);
  bitmap.WriteBitCount(200000);
  Reference reference{{}, 200000};
  // Clusters around node boundaries (256, 65536) and a few lone bits.
  for (int64_t centre : {1, 256, 257, 512, 65536, 65537, 131072, 199990})
    for (int64_t n = centre - 3; n <= centre + 3; ++n)
      if (n >= 1 && n <= 200000 && random() % 3 != 0) {
        bitmap.SetBit(static_cast<int32_t>(n));
        reference.bits.insert(n);
      }
  for (int64_t n : {1000, 70000, 150000}) {
    bitmap.SetBit(static_cast<int32_t>(n));
    reference.bits.insert(n);
  }
  EXPECT_EQ(bitmap.TotalBitsSet(), static_cast<int32_t>(reference.bits.size()));
  std::set<int64_t> starts{0, 199999, 200000, 200001};
  for (int64_t n : reference.bits)
    for (int64_t d = -2; d <= 2; ++d) starts.insert(std::max<int64_t>(n + d, 0));
  using Sparse = TKDBSparseBitmap;
  for (int64_t v : starts) {
    // Forward searches run only below the bit count.
    EXPECT_EQ(Search(bitmap, &Sparse::NextBitSet, v), v < 200000 ? reference.NextSet(v) : 0) << v;
    EXPECT_EQ(Search(bitmap, &Sparse::NextBitClear, v), v < 200000 ? reference.NextClear(v) : 0) << v;
    EXPECT_EQ(Search(bitmap, &Sparse::PriorBitSet, v), reference.PriorSet(v)) << v;
    EXPECT_EQ(Search(bitmap, &Sparse::PriorBitClear, v), reference.PriorClear(v)) << v;
  }
}

// Forward searches for set bits over trees of every root level, minimal or keeping emptied
// children (unmarked, which a search must step over as if absent), each answering with the
// object stored beside the bit it finds: scattered bits, runs over leaf and inner-node ends,
// and bits cleared again so that whole leaves and inner nodes run empty. A walk of the whole
// set agrees with them.
TEST(SparseBitmap, ForwardSearchesStepOverEmptiedChildrenAtEveryLevel) {
  std::mt19937 random(23);
  struct Case {
    int32_t Level;
    int64_t Limit;
    bool Minimal;
  } cases[] = {{0, 300000, true},  {0, 300000, false}, {1, 300000, true},
               {1, 300000, false}, {2, 65536, false},  {3, 256, false}};
  for (const Case& c : cases) {
    const std::string name = "level " + std::to_string(c.Level) + (c.Minimal ? " minimal" : " kept");
    TKDBSparseBitmap bitmap(c.Minimal, false, c.Level);
    bitmap.WriteBitCount(static_cast<int32_t>(c.Limit));
    // Outlives the objects, whose destructors count it down.
    int alive = 0;
    std::vector<std::unique_ptr<Counted>> objects;
    Reference reference{{}, c.Limit};
    auto set = [&](int64_t n) {
      if (n < 1 || n > c.Limit || reference.Has(n)) return;
      objects.push_back(std::make_unique<Counted>(alive));
      bitmap.SetBit(static_cast<int32_t>(n), objects.back().get(), false);
      reference.bits.insert(n);
    };
    for (int32_t lone = 0; lone < 150; ++lone) set(1 + static_cast<int64_t>(random() % c.Limit));
    for (int64_t end : {int64_t{256}, int64_t{512}, int64_t{65536}, int64_t{131072}, c.Limit})
      for (int64_t n = end - 2; n <= end + 2; ++n) set(n);
    // Empties a middle leaf and, for the larger trees, a whole inner node of 65,536 numbers.
    std::vector<int64_t> cleared;
    for (int64_t n : reference.bits)
      if ((n > 512 && n <= 768) || (c.Limit > 65536 && n > 65536 && n <= 131072)) cleared.push_back(n);
    for (int64_t n : cleared) {
      bitmap.ClearBit(static_cast<int32_t>(n), false);
      reference.bits.erase(n);
    }
    std::set<int64_t> starts{0, c.Limit - 1, c.Limit};
    for (int64_t n : reference.bits)
      for (int64_t d = -1; d <= 1; ++d) starts.insert(std::clamp<int64_t>(n + d, 0, c.Limit));
    for (int64_t n : cleared) starts.insert(n);
    for (int64_t v : starts) {
      int32_t found = static_cast<int32_t>(v);
      TKDBBaseObject* stored = nullptr;
      const int64_t expected = v < c.Limit ? reference.NextSet(v) : 0;
      ASSERT_EQ(bitmap.NextBitSet(found, stored) ? found : 0, expected) << name << " from " << v;
      TKDBBaseObject* beside = nullptr;
      if (expected != 0) {
        ASSERT_TRUE(bitmap.BitSet(found, beside));
      }
      EXPECT_EQ(stored, beside) << name << ": the object beside bit " << found;
      EXPECT_EQ(Search(bitmap, &TKDBSparseBitmap::NextBitSet, v), expected) << name << " from " << v;
    }
    // A walk from the start meets every bit once, in order.
    std::vector<int64_t> walked;
    for (int32_t value = 0; bitmap.NextBitSet(value);) walked.push_back(value);
    EXPECT_EQ(walked, std::vector<int64_t>(reference.bits.begin(), reference.bits.end())) << name;
    // So does the whole-set walk, after what Numbers held already, and it stops at the bit
    // count even where bits lie above it.
    for (int64_t count : {c.Limit, c.Limit / 2, int64_t{0}}) {
      bitmap.WriteBitCount(static_cast<int32_t>(count));
      std::vector<int32_t> numbers{-1};
      bitmap.AppendBitsSet(numbers);
      std::vector<int32_t> expected{-1};
      for (int64_t n : reference.bits)
        if (n <= count) expected.push_back(static_cast<int32_t>(n));
      EXPECT_EQ(numbers, expected) << name << " up to " << count;
    }
  }
}

TEST(SparseBitmap, EdgesOfTheTree) {
  TKDBSparseBitmap bitmap(true, false, 0);
  bitmap.WriteBitCount(2147483647);
  bitmap.SetBit(16777216);
  int32_t value = 16777215;
  EXPECT_TRUE(bitmap.NextBitSet(value));
  EXPECT_EQ(value, 16777216);
  EXPECT_FALSE(bitmap.NextBitSet(value));
  bitmap.SetBit(2147483647);
  value = 2147483647;
  EXPECT_TRUE(bitmap.PriorBitSet(value));
  EXPECT_EQ(value, 16777216);
  EXPECT_TRUE(bitmap.BitSet(2147483647));
  bitmap.SetBit(0);
  bitmap.SetBit(-5);
  EXPECT_EQ(bitmap.TotalBitsSet(), 2);
  EXPECT_THROW(TKDBSparseBitmap(true, false, 4), ERangeError);
}

// A word set at once leaves the tree as the bits set one by one would: in leaves made for it,
// beside bits already there, at the tree's edges; a word not starting at 32k + 1, or reaching
// past the range, is refused and sets nothing.
TEST(SparseBitmap, WordSetsAgreeWithSingleSets) {
  struct Case {
    int32_t First;
    uint32_t Bits;
  };
  const Case cases[] = {
      {1, 0x80000001u},     {33, 0xffffffffu},       {225, 0x80000000u},        {65505, 0x0000ffffu},
      {65537, 0x00000001u}, {16777185, 0xc0000003u}, {2147483617, 0x40000000u}, {97, 0u}};
  for (int32_t level : {0, 1, 2, 3}) {
    TKDBSparseBitmap words(true, false, level), singles(true, false, level);
    for (TKDBSparseBitmap* bitmap : {&words, &singles}) {
      bitmap->WriteBitCount(2147483647);
      bitmap->SetBit(34);  // a bit already there, in the word set next
    }
    const int64_t range = int64_t{1} << (8 * (4 - level));
    for (const Case& c : cases) {
      const int64_t highest = c.Bits == 0 ? c.First : int64_t{c.First} + 31 - std::countl_zero(c.Bits);
      if (highest > range) {
        EXPECT_THROW(words.SetWordBits(c.First, c.Bits), ERangeError) << level << "/" << c.First;
        continue;
      }
      words.SetWordBits(c.First, c.Bits);
      for (int32_t bit = 0; bit < 32; ++bit)
        if (c.Bits >> bit & 1) singles.SetBit(c.First + bit);
    }
    EXPECT_EQ(Saved(words), Saved(singles)) << "level " << level;
    EXPECT_THROW(words.SetWordBits(2, 1u), ERangeError);
    EXPECT_THROW(words.SetWordBits(0, 1u), ERangeError);
    EXPECT_EQ(Saved(words), Saved(singles)) << "level " << level << " after refusals";
  }
}

// Values set together in any order leave the tree as the same values set one by one: values on
// both sides of a node of 65536 numbers (where the node of the value before must not take the
// next), back and forth between such nodes, at the tree's edges, and non-positive ones skipped.
// A value beyond the range raises, the values before it set and none after it.
TEST(SparseBitmap, SetsOfScatteredValuesAgreeWithSingleSets) {
  const std::vector<std::vector<int32_t>> cases = {
      {70000, 65536, 65537, 1, 131072, 131073, 65537, 0, -5, 70001},
      {5, 65541, 6, 131077, 7, 300, 65536, 256, 257},
      {2147483647, 2147418112, 2147418113, 16777216, 16777217, 1},
      {1000, 999, 998, 1000, 2, 65535},
  };
  for (int32_t level : {0, 1, 2, 3}) {
    const int64_t range = int64_t{1} << (8 * (4 - level));
    for (const std::vector<int32_t>& values : cases) {
      TKDBSparseBitmap together(true, false, level), singles(true, false, level);
      for (TKDBSparseBitmap* bitmap : {&together, &singles}) {
        bitmap->WriteBitCount(2147483647);
        bitmap->SetBit(3);  // a bit already there
      }
      size_t fits = 0;
      while (fits < values.size() && values[fits] <= range) singles.SetBit(values[fits++]);
      if (fits < values.size())
        EXPECT_THROW(together.SetBitsOf(values), ERangeError) << "level " << level;
      else
        together.SetBitsOf(values);
      EXPECT_EQ(Saved(together), Saved(singles)) << "level " << level << ", first value " << values[0];
    }
  }
}

TEST(SparseBitmap, RunsCrossNodeBoundaries) {
  TKDBSparseBitmap bitmap(true, false, 0);
  bitmap.WriteBitCount(1000);
  for (int32_t n : {254, 255, 256}) bitmap.SetBit(n);
  EXPECT_EQ(bitmap.NextBitsSet(253, 10), 3);
  bitmap.SetBit(257);
  EXPECT_EQ(bitmap.NextBitsSet(253, 10), 4);
  EXPECT_EQ(bitmap.NextBitsSet(253, 2), 2);
  EXPECT_EQ(bitmap.NextBitsSet(300, 10), 1);   // bit 301 is clear
  EXPECT_EQ(bitmap.NextBitsSet(1000, 10), 1);  // at the bit count
  EXPECT_EQ(bitmap.PriorBitsSet(258, 10), 4);
  EXPECT_EQ(bitmap.PriorBitsSet(0, 10), 1);

  // A long run crosses several leaves and an inner node boundary.
  TKDBSparseBitmap wide(true, false, 0);
  wide.WriteBitCount(200000);
  for (int32_t n = 65000; n <= 66000; ++n) wide.SetBit(n);
  EXPECT_EQ(wide.NextBitsSet(64999, 5000), 1001);
  EXPECT_EQ(wide.PriorBitsSet(66001, 5000), 1001);
  EXPECT_EQ(wide.PriorBitsSet(66001, 300), 300);
}

TEST(SparseBitmap, ClearSearchesEnterEmptyChildren) {
  TKDBSparseBitmap bitmap(true, false, 0);
  bitmap.WriteBitCount(1000);
  bitmap.SetBit(257);
  int32_t value = 256;
  EXPECT_TRUE(bitmap.NextBitClear(value));
  EXPECT_EQ(value, 258);
  value = 258;
  EXPECT_TRUE(bitmap.PriorBitClear(value));
  EXPECT_EQ(value, 256);
}

TEST(SparseBitmap, MinimalTreesFreeEmptiedNodes) {
  TKDBSparseBitmap minimal(true, false, 0), kept(false, false, 0);
  for (TKDBSparseBitmap* bitmap : {&minimal, &kept}) {
    bitmap->SetBit(70000);
    bitmap->ClearBit(70000, true);
    EXPECT_EQ(bitmap->TotalBitsSet(), 0);
    EXPECT_EQ(bitmap->Dump(), u"Node: 1\r\nLevel: 0\r\nTotal Bits Set: 0\r\nBit Set:");
    bitmap->SetBit(70001);
    int32_t value = 0;
    bitmap->WriteBitCount(100000);
    EXPECT_TRUE(bitmap->NextBitSet(value));
    EXPECT_EQ(value, 70001);
  }
}

TEST(SparseBitmap, OwnedObjectsAreFreedWithTheirBits) {
  int alive = 0;
  {
    TKDBSparseBitmap bitmap(true, true, 0);
    bitmap.WriteBitCount(1000);
    auto* first = new Counted(alive);
    bitmap.SetBit(10, first, true);
    bitmap.SetBit(10, first, true);  // the same object again stays alive
    EXPECT_EQ(alive, 1);
    bitmap.SetBit(10, new Counted(alive), true);  // replaces and frees the first
    EXPECT_EQ(alive, 1);
    TKDBBaseObject* stored = nullptr;
    EXPECT_TRUE(bitmap.BitSet(10, stored));
    EXPECT_NE(stored, nullptr);
    int32_t value = 0;
    EXPECT_TRUE(bitmap.NextBitSet(value, stored));
    EXPECT_NE(stored, nullptr);
    bitmap.SetBit(20, new Counted(alive), true);
    bitmap.SetBit(30, new Counted(alive), true);
    EXPECT_EQ(alive, 3);

    // Clearing without freeing hands the object back to the caller.
    TKDBBaseObject* kept = nullptr;
    bitmap.BitSet(20, kept);
    bitmap.ClearBit(20, false);
    EXPECT_EQ(alive, 3);
    delete kept;
    bitmap.ClearBit(10, true);
    EXPECT_EQ(alive, 1);

    // Set operations that clear a bit free its object too.
    bitmap.WriteBitCount(25);
    bitmap.SetBits();
    EXPECT_EQ(alive, 0);
    bitmap.SetBit(5, new Counted(alive), true);
  }
  EXPECT_EQ(alive, 0);
}

// Trees let go of lend their nodes to the next trees made: a bitmap of any options and root
// level made after others were dropped (whole, or node by node as a minimal tree empties)
// starts empty, holds exactly what is set in it, and frees its own objects only.
TEST(SparseBitmap, NodesOfDroppedTreesCarryNothingIntoNewOnes) {
  std::mt19937 random(7);
  int alive = 0;
  for (int32_t round = 0; round < 6; ++round) {
    const bool minimal = round % 2 == 0, owning = round % 3 != 2;
    const int32_t level = round % 3;  // roots of level 0, 1 and 2
    const int64_t limit = level == 2 ? 65536 : 3000000;
    {
      TKDBSparseBitmap dropped(!minimal, true, 0);
      for (int32_t bit = 0; bit < 300; ++bit)
        dropped.SetBit(static_cast<int32_t>(random() % 4000000) + 1, new Counted(alive), true);
      dropped.ClearBit(static_cast<int32_t>(random() % 4000000) + 1, true);
    }
    EXPECT_EQ(alive, 0) << "round " << round;
    TKDBSparseBitmap bitmap(minimal, owning, level);
    bitmap.WriteBitCount(static_cast<int32_t>(limit));
    EXPECT_EQ(bitmap.TotalBitsSet(), 0) << "round " << round;
    Reference reference{{}, limit};
    for (int32_t bit = 0; bit < 200; ++bit) {
      const auto number = static_cast<int32_t>(random() % limit) + 1;
      reference.bits.insert(number);
      if (owning)
        bitmap.SetBit(number, new Counted(alive), true);
      else
        bitmap.SetBit(number);
    }
    // Half the bits cleared again: emptied nodes of a minimal tree go back for reuse.
    for (int64_t number : std::vector<int64_t>(reference.bits.begin(), reference.bits.end()))
      if (random() % 2 == 0) {
        bitmap.ClearBit(static_cast<int32_t>(number), true);
        reference.bits.erase(number);
      }
    TKDBSparseBitmap later(minimal, false, level);
    later.WriteBitCount(static_cast<int32_t>(limit));
    EXPECT_EQ(later.TotalBitsSet(), 0) << "round " << round;
    EXPECT_EQ(bitmap.TotalBitsSet(), static_cast<int32_t>(reference.bits.size())) << "round " << round;
    for (int64_t start = 0; start < limit; start = reference.NextSet(start)) {
      EXPECT_EQ(Search(bitmap, &TKDBSparseBitmap::NextBitSet, start), reference.NextSet(start))
          << "round " << round;
      if (reference.NextSet(start) == 0) break;
    }
    if (owning) {
      EXPECT_EQ(alive, static_cast<int>(reference.bits.size())) << "round " << round;
    }
    bitmap.ClearBits();
    EXPECT_EQ(alive, 0) << "round " << round;
  }
}

TEST(SparseBitmap, AssignNeverLeavesTwoOwners) {
  int alive = 0;
  {
    TKDBSparseBitmap source(true, true, 0), owning(true, true, 0), borrowing(true, false, 0);
    source.WriteBitCount(500);
    source.SetBit(300, new Counted(alive), true);
    owning.SetBit(7, new Counted(alive), true);
    owning.Assign(source);  // frees its own object, takes the bits only
    EXPECT_EQ(alive, 1);
    borrowing.Assign(source);
    TKDBBaseObject* fromOwning = nullptr;
    TKDBBaseObject* fromBorrowing = nullptr;
    TKDBBaseObject* fromSource = nullptr;
    EXPECT_TRUE(owning.BitSet(300, fromOwning));
    EXPECT_TRUE(borrowing.BitSet(300, fromBorrowing));
    source.BitSet(300, fromSource);
    EXPECT_EQ(fromOwning, nullptr);
    EXPECT_EQ(fromBorrowing, fromSource);
    EXPECT_EQ(owning.ReadBitCount(), 500);
    borrowing.ClearBits();
    EXPECT_EQ(alive, 1);
  }
  EXPECT_EQ(alive, 0);
}

// A bitmap copied into again and again (as a filter's is) shows exactly the last source each
// time: nothing of an earlier copy, of its own bits or of their objects stays behind.
TEST(SparseBitmap, AssignOverUsedTreesTakesExactlyTheSource) {
  std::mt19937 random(11);
  int alive = 0;
  for (bool minimal : {true, false}) {
    for (bool owning : {true, false}) {
      SCOPED_TRACE(::testing::Message() << "minimal " << minimal << " owning " << owning);
      TKDBSparseBitmap target(minimal, owning, 0);
      std::vector<std::unique_ptr<Counted>> objects;  // the sources' objects; freed last
      for (int round = 0; round < 6; ++round) {
        TKDBSparseBitmap source(true, false, 0);
        source.WriteBitCount(200000 + round);
        std::set<int32_t> reference;
        // Few bits or many, near one another or spread over the range.
        const int32_t spread = round % 2 == 0 ? 600 : 190000;
        for (int i = 0; i < (round % 3 == 0 ? 2 : 400); ++i) {
          int32_t n = 1 + static_cast<int32_t>(random() % spread);
          objects.push_back(std::make_unique<Counted>(alive));
          source.SetBit(n, objects.back().get(), false);
          reference.insert(n);
        }
        // The target's own bits (and, when owning, its objects) before the copy.
        for (int i = 0; i < 50; ++i) target.SetBit(1 + static_cast<int32_t>(random() % 199999));
        if (owning) target.SetBit(199999, new Counted(alive), true);
        const int before = alive;
        target.Assign(source);
        EXPECT_EQ(alive, owning ? before - 1 : before);
        EXPECT_EQ(target.ReadBitCount(), source.ReadBitCount());
        std::set<int32_t> contents;
        for (int32_t v = 0; target.NextBitSet(v);) contents.insert(v);
        EXPECT_EQ(contents, reference);
        EXPECT_EQ(target.TotalBitsSet(), static_cast<int32_t>(reference.size()));
        // Clear searches rely on every unmarked node being empty.
        int32_t clear = 0;
        while (target.NextBitClear(clear) && reference.count(clear) != 0) {
        }
        EXPECT_EQ(reference.count(clear), 0u);
        for (int32_t n : reference) {
          TKDBBaseObject* stored = nullptr;
          ASSERT_TRUE(target.BitSet(n, stored));
          TKDBBaseObject* expected = nullptr;
          source.BitSet(n, expected);
          EXPECT_EQ(stored, owning ? nullptr : expected);  // an owning bitmap takes bits only
        }
      }
      target.ClearBits();
    }
  }
  EXPECT_EQ(alive, 0);

  // A source of another root level: the target takes its shape.
  TKDBSparseBitmap small(true, false, 3), wide(false, false, 0);
  wide.WriteBitCount(100000);
  wide.SetBit(90000);
  small.WriteBitCount(200);
  small.SetBit(17);
  wide.Assign(small);
  EXPECT_FALSE(wide.BitSet(90000));
  EXPECT_TRUE(wide.BitSet(17));
  EXPECT_THROW(wide.SetBit(300), ERangeError);
}

// A swap hands each tree over whole: the bits, bit counts and root levels change sides, the
// options stay, each stored object is freed once (by the owning side that holds it last), and
// both bitmaps go on working. Bitmaps of other options refuse and keep their bits.
TEST(SparseBitmap, SwapExchangesTreesAndKeepsOptions) {
  struct Case {
    const char* name;
    bool minimal, owning;
    int32_t leftLevel, rightLevel;
  } cases[] = {
      {"minimal owning", true, true, 0, 0},
      {"minimal borrowing", true, false, 0, 0},
      {"full owning", false, true, 0, 0},
      {"full borrowing, other levels", false, false, 0, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int alive = 0;
    {
      std::vector<std::unique_ptr<Counted>> borrowed;  // freed last, when not owned
      auto object = [&]() -> TKDBBaseObject* {
        if (c.owning) return new Counted(alive);
        borrowed.push_back(std::make_unique<Counted>(alive));
        return borrowed.back().get();
      };
      TKDBSparseBitmap left(c.minimal, c.owning, c.leftLevel), right(c.minimal, c.owning, c.rightLevel);
      left.WriteBitCount(100000);
      for (int32_t n : {3, 256, 257, 70000}) left.SetBit(n, object(), true);
      right.WriteBitCount(200);
      right.SetBit(17, object(), true);
      TKDBBaseObject* leftObject = nullptr;
      TKDBBaseObject* rightObject = nullptr;
      left.BitSet(70000, leftObject);
      right.BitSet(17, rightObject);

      left.Swap(right);
      EXPECT_EQ(alive, 5);
      EXPECT_EQ(left.ReadBitCount(), 200);
      EXPECT_EQ(right.ReadBitCount(), 100000);
      EXPECT_EQ(left.TotalBitsSet(), 1);
      EXPECT_EQ(right.TotalBitsSet(), 4);
      for (TKDBSparseBitmap* side : {&left, &right}) {
        EXPECT_EQ(side->ReadMinimal(), c.minimal);
        EXPECT_EQ(side->ReadOwnsObjects(), c.owning);
      }
      TKDBBaseObject* stored = nullptr;
      EXPECT_TRUE(left.BitSet(17, stored));
      EXPECT_EQ(stored, rightObject);
      EXPECT_TRUE(right.BitSet(70000, stored));
      EXPECT_EQ(stored, leftObject);
      // The level went with the tree: a root of level 3 takes only 1..256.
      if (c.rightLevel == 3) {
        EXPECT_THROW(left.SetBit(300), ERangeError);
      }
      EXPECT_NO_THROW(right.SetBit(300000));

      // Each side goes on working, its objects freed with their bits.
      right.ClearBit(70000, true);
      right.ClearBit(300000, true);
      EXPECT_EQ(alive, c.owning ? 4 : 5);
      int32_t next = 0, prior = 100000;
      EXPECT_TRUE(right.NextBitSet(next));
      EXPECT_TRUE(right.PriorBitSet(prior));
      EXPECT_EQ(next, 3);
      EXPECT_EQ(prior, 257);
      left.SetBit(18, object(), true);
      EXPECT_EQ(left.TotalBitsSet(), 2);
      left.Swap(left);
      EXPECT_EQ(left.TotalBitsSet(), 2);

      TKDBSparseBitmap other(!c.minimal, c.owning, 0), unowned(c.minimal, !c.owning, 0);
      other.SetBit(5);
      for (TKDBSparseBitmap* wrong : {&other, &unowned}) {
        EXPECT_THROW(left.Swap(*wrong), ERangeError);
        EXPECT_TRUE(left.BitSet(17));
        EXPECT_EQ(left.ReadBitCount(), 200);
      }
      EXPECT_TRUE(other.BitSet(5));
    }
    EXPECT_EQ(alive, 0);
  }
}

// A reader that keeps a word it read (a cursor walking its filter bitmap) reads it again only
// once ReadChanges answers otherwise: every kind of change must move it, on both sides of a
// swap, and a bitmap made afresh must not answer what another one answered.
TEST(SparseBitmap, EveryChangeMovesItsChangesAndNoTwoBitmapsAnswerAlike) {
  TKDBSparseBitmap source(false, false, 0);
  source.WriteBitCount(1000);
  source.SetBit(40);
  TKDBMemoryStream saved(-1);
  source.Save(saved);
  struct Case {
    const char* name;
    std::function<void(TKDBSparseBitmap&)> change;
  } cases[] = {
      {"SetBit", [](TKDBSparseBitmap& B) { B.SetBit(7); }},
      {"SetBit with an object", [](TKDBSparseBitmap& B) { B.SetBit(8, nullptr, false); }},
      {"SetBitsOf",
       [](TKDBSparseBitmap& B) {
         B.SetBitsOf(std::vector<int32_t>{9, 70000});
       }},
      {"SetWordBits", [](TKDBSparseBitmap& B) { B.SetWordBits(33, 5u); }},
      {"ClearBit", [](TKDBSparseBitmap& B) { B.ClearBit(5, false); }},
      {"AndBits", [&](TKDBSparseBitmap& B) { B.AndBits(source); }},
      {"OrBits", [&](TKDBSparseBitmap& B) { B.OrBits(source); }},
      {"NotBits", [](TKDBSparseBitmap& B) { B.NotBits(); }},
      {"SetBits", [](TKDBSparseBitmap& B) { B.SetBits(); }},
      {"ClearBits", [](TKDBSparseBitmap& B) { B.ClearBits(); }},
      {"Assign", [&](TKDBSparseBitmap& B) { B.Assign(source); }},
      {"WriteBitCount", [](TKDBSparseBitmap& B) { B.WriteBitCount(64); }},
      {"Load",
       [&](TKDBSparseBitmap& B) {
         saved.WritePosition(0);
         B.Load(saved);
       }},
  };
  std::set<uint64_t> answered{source.ReadChanges()};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TKDBSparseBitmap bitmap(false, false, 0);
    EXPECT_TRUE(answered.insert(bitmap.ReadChanges()).second) << "a new bitmap answers as an older one";
    bitmap.WriteBitCount(100);
    bitmap.SetBit(5);
    const uint64_t before = bitmap.ReadChanges();
    c.change(bitmap);
    EXPECT_NE(bitmap.ReadChanges(), before);
  }
  TKDBSparseBitmap left(false, false, 0), right(false, false, 0);
  const uint64_t leftBefore = left.ReadChanges(), rightBefore = right.ReadChanges();
  left.Swap(right);
  EXPECT_NE(left.ReadChanges(), leftBefore);
  EXPECT_NE(right.ReadChanges(), rightBefore);
}

TEST(SparseBitmap, SetOperationsAgreeWithPlainSets) {
  const int32_t bitCount = 70000;
  std::mt19937 random(3);
  auto fill = [&](TKDBSparseBitmap& bitmap, std::set<int64_t>& reference) {
    for (int i = 0; i < 300; ++i) {
      int64_t n = 1 + random() % 80000;  // some above the bit count
      bitmap.SetBit(static_cast<int32_t>(n));
      reference.insert(n);
    }
  };
  for (bool minimal : {true, false}) {
    TKDBSparseBitmap a(minimal, false, 0), b(minimal, false, 0);
    std::set<int64_t> ra, rb;
    fill(a, ra);
    fill(b, rb);
    a.WriteBitCount(bitCount);
    b.WriteBitCount(bitCount);
    auto within = [&](const std::set<int64_t>& s) {
      std::set<int64_t> r;
      for (int64_t n : s)
        if (n <= bitCount) r.insert(n);
      return r;
    };
    auto contents = [&](const TKDBSparseBitmap& bitmap) {
      std::set<int64_t> r;
      for (int32_t v = 0; bitmap.NextBitSet(v);) r.insert(v);
      return r;
    };

    TKDBSparseBitmap both(minimal, false, 0);
    both.Assign(a);
    both.AndBits(b);
    std::set<int64_t> expected;
    for (int64_t n : within(ra))
      if (rb.count(n)) expected.insert(n);
    EXPECT_EQ(contents(both), expected);

    TKDBSparseBitmap either(minimal, false, 0);
    either.Assign(a);
    either.OrBits(b);
    expected = within(ra);
    for (int64_t n : within(rb)) expected.insert(n);
    EXPECT_EQ(contents(either), expected);
    EXPECT_EQ(either.TotalBitsSet(), static_cast<int32_t>(expected.size()));  // nothing above the count

    TKDBSparseBitmap inverse(minimal, false, 0);
    inverse.Assign(a);
    inverse.NotBits();
    EXPECT_EQ(inverse.TotalBitsSet(), bitCount - static_cast<int32_t>(within(ra).size()));
    for (int64_t n : within(ra)) EXPECT_FALSE(inverse.BitSet(static_cast<int32_t>(n)));
    inverse.NotBits();
    EXPECT_EQ(contents(inverse), within(ra));

    inverse.SetBits();
    EXPECT_EQ(inverse.TotalBitsSet(), bitCount);
    inverse.SetBit(75000);  // a later bit above the count starts from an empty node
    EXPECT_EQ(inverse.TotalBitsSet(), bitCount + 1);
    inverse.ClearBits();
    EXPECT_EQ(inverse.TotalBitsSet(), 0);
  }
}

TEST(SparseBitmap, SavedFormRoundTrips) {
  TKDBSparseBitmap bitmap(true, false, 0);
  bitmap.WriteBitCount(5000000);
  for (int32_t n : {1, 256, 257, 65536, 4999999}) bitmap.SetBit(n);
  TKDBMemoryStream stream(-1);
  bitmap.Save(stream);
  stream.WritePosition(0);
  EXPECT_EQ(stream.ReadInteger(), 5000000);
  EXPECT_EQ(stream.ReadInteger(), 0);    // root level
  EXPECT_EQ(stream.ReadInteger(), 256);  // its map in the dense form
  EXPECT_EQ(stream.ReadInteger(), 8);

  stream.WritePosition(0);
  TKDBSparseBitmap loaded(true, false, 0);
  loaded.SetBit(42);
  loaded.Load(stream);
  EXPECT_EQ(stream.RemainingSize(), 0);
  EXPECT_EQ(loaded.ReadBitCount(), 5000000);
  EXPECT_EQ(loaded.TotalBitsSet(), 5);
  for (int32_t v = 0, w = 0;;) {
    bool more = bitmap.NextBitSet(v);
    EXPECT_EQ(loaded.NextBitSet(w), more);
    if (!more) break;
    EXPECT_EQ(v, w);
  }
}

TEST(SparseBitmap, LoadRejectsInconsistentTrees) {
  TKDBSparseBitmap bitmap(true, false, 2);
  bitmap.WriteBitCount(1000);
  bitmap.SetBit(300);
  TKDBMemoryStream good(-1);
  bitmap.Save(good);
  // Offsets: 0 bit count, 4 root level, 8..47 root map, 48 child level, 52.. child map.
  struct Case {
    const char* name;
    int32_t offset;
    int32_t value;
  } cases[] = {
      {"root level", 4, 4},
      {"child level", 48, 2},
      {"node width", 8, 255},
      {"marked child empty", 60 + 4 * 1, 0},
  };
  for (const Case& c : cases) {
    TKDBMemoryStream bad(-1);
    good.WritePosition(0);
    bad.LoadFromStream(good, 0);
    bad.WritePosition(c.offset);
    bad.WriteInteger(c.value);
    bad.WritePosition(0);
    TKDBSparseBitmap loaded(true, false, 2);
    loaded.WriteBitCount(7);
    loaded.SetBit(9);
    EXPECT_THROW(loaded.Load(bad), EKDBStreamError) << c.name;
    EXPECT_EQ(loaded.ReadBitCount(), 7) << c.name;
    EXPECT_TRUE(loaded.BitSet(9)) << c.name;
  }
  TKDBMemoryStream cut(-1);
  good.SaveToStream(cut, good.ReadSize() - 1);
  cut.WritePosition(0);
  TKDBSparseBitmap loaded(true, false, 2);
  EXPECT_THROW(loaded.Load(cut), EKDBStreamError);
}

TEST(SparseBitmap, DumpListsEveryNode) {
  TKDBSparseBitmap bitmap(true, false, 2);
  bitmap.SetBit(5);
  bitmap.SetBit(300);
  EXPECT_EQ(bitmap.Dump(),
            u"Node: 1\r\nLevel: 2\r\nTotal Bits Set: 2\r\nBit Set: 1 2"
            u"\r\n\r\nNode: 1\r\nLevel: 3\r\nTotal Bits Set: 1\r\nBit Set:\r\n\r\n5: 0"
            u"\r\n\r\nNode: 2\r\nLevel: 3\r\nTotal Bits Set: 1\r\nBit Set:\r\n\r\n44: 0");
  EXPECT_THROW(bitmap.SetBit(65537), ERangeError);
  EXPECT_FALSE(bitmap.BitSet(65537));
}
