// Bit sets numbered from 1. TKDBBitmap is dense (an array of 32-bit words): used-handle sets,
// identifier allocation, character classes and the node maps of the sparse bitmap.
// TKDBSparseBitmap holds sets of positive Integers (row numbers) in a four-level tree of
// 256-bit nodes, optionally with an object stored beside each set bit: row sets of filters
// and queries, row-lock sets, changed-row and BLOB sets. Both save themselves in the engine's
// byte format.
#pragma once

#include <bit>
#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>
#include <vector>

#include "engine/base/kdbcommon_base.h"

namespace kdb {

class TKDBStream;

// Invariant: the bits above BitCount in the last word, and every word above the word count,
// are 0, so shrinking and growing back never resurrects old bits.
class TKDBBitmap : public TKDBBaseObject {
 public:
  TKDBBitmap() = default;

  int32_t ReadBitCount() const { return FBitCount; }
  void WriteBitCount(int32_t Value) { ResizeBitCount(Value); }

  // Bits outside 1..BitCount read as clear; setting or clearing one raises ERangeError.
  bool BitSet(int32_t Value) const;
  void SetBit(int32_t Value);
  void ClearBit(int32_t Value);
  // Sets bit FirstBit + n for every bit n of Bits, FirstBit - 1 a multiple of 32: one word's bits
  // at once. A bit outside 1..BitCount raises ERangeError, and then none is set.
  void SetWordBits(int32_t FirstBit, uint32_t Bits);
  // The bits FirstBit + n as bit n, FirstBit - 1 a multiple of 32 (not checked): one word read
  // at once, bits outside 1..BitCount clear.
  uint32_t ReadWordBits(int32_t FirstBit) const {
    const int32_t word = (FirstBit - 1) >> 5;
    return FirstBit >= 1 && word < FWordCount ? FBitmap[static_cast<size_t>(word)] : 0;
  }
  int32_t TotalBitsSet() const;

  // The first set (clear) bit above Value, not above BitCount; start with 0. False (Value
  // unchanged) when there is none.
  bool NextBitSet(int32_t& Value) const;
  bool NextBitClear(int32_t& Value) const;
  // The last set (clear) bit below Value; start with BitCount + 1 to search from the top.
  bool PriorBitSet(int32_t& Value) const;
  bool PriorBitClear(int32_t& Value) const;
  // Walks the run of set bits from Value + 1 (downwards from Value - 1): Value follows the
  // run and ResultValue counts it, up to MaxBits. True when a bit was counted or MaxBits reached.
  bool NextBitsSet(int32_t& Value, int32_t& ResultValue, int32_t MaxBits) const;
  bool PriorBitsSet(int32_t& Value, int32_t& ResultValue, int32_t MaxBits) const;
  // Visit(bit) for each set bit, ascending, each word read once: a walk of all of them without a
  // search per bit. Visit may clear bits it was given and sets none; a Visit that answers False
  // stops the walk, which answers False then.
  template <typename TVisit>
  bool ForEachBitSet(TVisit&& Visit) const {
    for (int32_t word = 0; word < FWordCount; ++word)
      for (uint32_t bits = FBitmap[static_cast<size_t>(word)]; bits != 0; bits &= bits - 1) {
        const int32_t bit = word * 32 + std::countr_zero(bits) + 1;
        if constexpr (std::is_void_v<std::invoke_result_t<TVisit&, int32_t>>)
          Visit(bit);
        else if (!Visit(bit))
          return false;
      }
    return true;
  }

  // Combine bits 1..BitCount with Source, which must have at least as many bits.
  void AndBits(const TKDBBitmap& Source);
  void OrBits(const TKDBBitmap& Source);
  void XorBits(const TKDBBitmap& Source);
  void NotBits();
  void ClearBits();
  void SetBits();
  void Assign(const TKDBBitmap& Source);

  // Integer BitCount, Integer word count, then the words (4 bytes each, little-endian).
  void Save(TKDBStream& Stream) const;
  // Reads the saved form; counts that do not agree or data cut short raise EKDBStreamError
  // and leave the bitmap as it was.
  void Load(TKDBStream& Stream);

 private:
  void ResizeBitCount(int32_t Value);
  void CheckBit(int32_t Value) const;
  void ClearEdge();
  template <typename Combine>
  void CombineWith(const TKDBBitmap& Source, Combine Operation);

  std::vector<uint32_t> FBitmap;  // FCapacity words
  int32_t FWordCount = 0;
  int32_t FCapacity = 0;
  int32_t FBitCount = 0;
  int32_t FAllocatedBitCount = 0;
  int32_t FEdgeBitCount = 0;
};

class TKDBSparseBitmapNode;

// Each node spans 256 children (2^24, 2^16 or 256 numbers each at levels 0, 1 and 2) or, at
// level 3, 256 bits. A node's map marks exactly its non-empty children. Minimal bitmaps free
// children that run empty, others keep them for reuse. Owning bitmaps free a stored object
// when its bit is cleared or the object is replaced. Freed nodes go, emptied, to a bounded
// pool of the freeing thread, from which that thread's trees take their next nodes.
class TKDBSparseBitmap : public TKDBBaseObject {
 public:
  // InitialLevel 0 covers every positive Integer, 1 the numbers 1..2^24, 2 1..65536, 3 1..256.
  TKDBSparseBitmap(bool Minimal, bool OwnsObjects, int32_t InitialLevel);
  ~TKDBSparseBitmap() override;

  int32_t ReadBitCount() const { return FBitCount; }
  void WriteBitCount(int32_t Value) {
    ++FChanges;
    FBitCount = Value;
  }
  // Moves with every call that may change the bits or the bit count, and no two bitmaps of the
  // process answer alike (each has 2^32 changes of its own): a reader that keeps a word it read
  // may use it again while this answers what it answered then (the same bitmap, unchanged since).
  uint64_t ReadChanges() const { return FChanges; }
  bool ReadMinimal() const { return FMinimal; }
  bool ReadOwnsObjects() const { return FOwnsObjects; }

  // False for Value <= 0 or beyond the root's range. StoredObject is borrowed.
  bool BitSet(int32_t Value) const;
  bool BitSet(int32_t Value, TKDBBaseObject*& StoredObject) const;
  // Nothing for Value <= 0; numbers beyond the root's range raise ERangeError.
  void SetBit(int32_t Value);
  // Stores StoredObject beside the bit; a previous object is freed first when
  // FreeStoredObject is set and the bitmap owns its objects.
  void SetBit(int32_t Value, TKDBBaseObject* StoredObject, bool FreeStoredObject);
  // SetBit(FirstValue + n) for every bit n of Bits, in one descent: FirstValue - 1 a multiple of
  // 32 (the numbers of one word of a leaf), as an ascending scan gathers its rows.
  void SetWordBits(int32_t FirstValue, uint32_t Bits);
  // SetBit(Value) for each of Values in turn, in any order (one beyond the root's range raises
  // ERangeError, those before it set). For a walk that meets its rows out of their order, as a
  // walk of a secondary index does: a value under the same node of 65536 numbers as the one
  // before it is set from that node, not from the root.
  void SetBitsOf(std::span<const int32_t> Values);
  // BitSet(FirstValue + n) as bit n, in one descent: FirstValue - 1 a multiple of 32 (not
  // checked). For a reader asking of numbers that mostly lie together, as a walk in an order
  // close to the numbers' asks of its rows.
  uint32_t ReadWordBits(int32_t FirstValue) const;
  void ClearBit(int32_t Value, bool FreeStoredObject);
  int32_t TotalBitsSet() const;

  // Searched only while Value < BitCount; a bit found may lie above BitCount.
  bool NextBitSet(int32_t& Value) const;
  bool NextBitSet(int32_t& Value, TKDBBaseObject*& StoredObject) const;
  bool NextBitClear(int32_t& Value) const;
  // False for Value <= 0; start above the highest number in use to search from the top.
  bool PriorBitSet(int32_t& Value) const;
  bool PriorBitSet(int32_t& Value, TKDBBaseObject*& StoredObject) const;
  bool PriorBitClear(int32_t& Value) const;
  // The run of set bits after (before) Value, at most MaxBits; 1 when the neighbouring bit is
  // clear or Value is out of range.
  int32_t NextBitsSet(int32_t Value, int32_t MaxBits) const;
  int32_t PriorBitsSet(int32_t Value, int32_t MaxBits) const;
  // Appends every set bit of 1..BitCount to Numbers, ascending, in one walk of the tree: for
  // a whole set, where NextBitSet would descend from the root once per bit.
  void AppendBitsSet(std::vector<int32_t>& Numbers) const;

  // Over 1..BitCount; afterwards no bit above BitCount is set.
  void AndBits(const TKDBSparseBitmap& Source);
  void OrBits(const TKDBSparseBitmap& Source);
  void NotBits();
  void SetBits();
  // Clears everything, freeing stored objects when owning.
  void ClearBits();
  // Copies the bit count and every node. Stored objects are shared only by a bitmap that does
  // not own its objects: an owning bitmap takes the bits without the objects.
  void Assign(const TKDBSparseBitmap& Source);
  // Exchanges the trees and bit counts of two bitmaps of like options (minimal, owning), no node
  // copied: for a source that is dropped or rebuilt right after. Each tree keeps its stored
  // objects and their ownership. Bitmaps of other options raise ERangeError and stay as they were.
  void Swap(TKDBSparseBitmap& Other);

  // Integer BitCount, then the root node: Integer level, its 256-bit map as TKDBBitmap.Save
  // writes it, then every non-empty child in ascending order, depth first. Stored objects are
  // not saved.
  void Save(TKDBStream& Stream) const;
  // Inconsistent levels, maps or counts raise EKDBStreamError and leave the bitmap as it was.
  void Load(TKDBStream& Stream);
  // A text listing of the tree for diagnostics.
  KString Dump() const;

 private:
  int64_t RootRange() const;

  int32_t FBitCount = 0;
  // Each bitmap starts 2^32 past the one made before it: its changes stay inside its own stretch.
  uint64_t FChanges;
  bool FMinimal;
  bool FOwnsObjects;
  std::unique_ptr<TKDBSparseBitmapNode> FRootNode;
};

}  // namespace kdb
