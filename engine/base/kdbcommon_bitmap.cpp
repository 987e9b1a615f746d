// Dense bitmaps over 32-bit words, and sparse bitmaps as a four-level tree of 256-bit nodes.
#include <algorithm>
#include <atomic>
#include <bit>
#include <climits>
#include <span>
#include <utility>

#include "engine/base/kdbcommon.h"
#include "engine/base/kdbstring.h"

namespace kdb {

namespace {

int32_t WordsFor(int64_t Bits) {
  return static_cast<int32_t>((Bits + 31) / 32);
}

int32_t ReadStoredInteger(TKDBStream& Stream) {
  int32_t value = 0;
  if (Stream.ReadInteger(value) != 4) throw EKDBStreamError(u"A stored bitmap is cut short");
  return value;
}

#if defined(__x86_64__)
// Bit counts are taken often over big filter results: the processor's own instruction where it
// has one, not the library's loop.
__attribute__((target("popcnt"))) int32_t CountBitsByInstruction(const uint32_t* Words, int32_t Count) {
  int32_t total = 0;
  for (int32_t word = 0; word < Count; ++word) total += std::popcount(Words[word]);
  return total;
}

const bool CanCountByInstruction = __builtin_cpu_supports("popcnt");
#endif

int32_t CountBits(const uint32_t* Words, int32_t Count) {
#if defined(__x86_64__)
  if (CanCountByInstruction) return CountBitsByInstruction(Words, Count);
#endif
  int32_t total = 0;
  for (int32_t word = 0; word < Count; ++word) total += std::popcount(Words[word]);
  return total;
}

}  // namespace

// ---- TKDBBitmap -------------------------------------------------------------------------------

void TKDBBitmap::ResizeBitCount(int32_t Value) {
  if (Value < 0) throw ERangeError(FormatText(u"Invalid bit count %s", {IntToKStr(Value)}));
  if (Value == FBitCount) return;
  int32_t oldWords = FWordCount;
  int32_t words = WordsFor(Value);
  int32_t capacity = RoundUpToMultiple(words, 8);
  if (capacity != FCapacity) {
    FBitmap.resize(static_cast<size_t>(capacity), 0);
    FBitmap.shrink_to_fit();
    FCapacity = capacity;
  }
  for (int32_t word = std::min(oldWords, words); word < std::max(oldWords, words) && word < FCapacity; ++word)
    FBitmap[static_cast<size_t>(word)] = 0;
  FBitCount = Value;
  FWordCount = words;
  FAllocatedBitCount = words * 32;
  FEdgeBitCount = Value % 32;
  ClearEdge();
}

void TKDBBitmap::ClearEdge() {
  if (FEdgeBitCount != 0) FBitmap[static_cast<size_t>(FWordCount - 1)] &= (1u << FEdgeBitCount) - 1;
}

namespace {

// Apart from the check, so that the check stays a compare inline in each setter.
[[noreturn, gnu::cold, gnu::noinline]] void RaiseBitOutside(int32_t Value, int32_t BitCount) {
  throw ERangeError(FormatText(u"Bit %s lies outside 1..%s", {IntToKStr(Value), IntToKStr(BitCount)}));
}

}  // namespace

void TKDBBitmap::CheckBit(int32_t Value) const {
  if (Value < 1 || Value > FBitCount) RaiseBitOutside(Value, FBitCount);
}

bool TKDBBitmap::BitSet(int32_t Value) const {
  if (Value < 1 || Value > FBitCount) return false;
  return (FBitmap[static_cast<size_t>((Value - 1) >> 5)] >> ((Value - 1) & 31)) & 1;
}

void TKDBBitmap::SetBit(int32_t Value) {
  CheckBit(Value);
  FBitmap[static_cast<size_t>((Value - 1) >> 5)] |= 1u << ((Value - 1) & 31);
}

void TKDBBitmap::SetWordBits(int32_t FirstBit, uint32_t Bits) {
  if (Bits == 0) return;
  if (FirstBit < 1 || (FirstBit - 1) % 32 != 0)
    throw ERangeError(FormatText(u"Bit %s does not start a word", {IntToKStr(FirstBit)}));
  // The highest bit asked for is the only one that can lie past the end.
  const int64_t last = FirstBit + int64_t{31 - std::countl_zero(Bits)};
  if (last > FBitCount)
    throw ERangeError(FormatText(u"Bit %s lies outside 1..%s", {IntToKStr(last), IntToKStr(FBitCount)}));
  FBitmap[static_cast<size_t>((FirstBit - 1) >> 5)] |= Bits;
}

void TKDBBitmap::ClearBit(int32_t Value) {
  CheckBit(Value);
  FBitmap[static_cast<size_t>((Value - 1) >> 5)] &= ~(1u << ((Value - 1) & 31));
}

int32_t TKDBBitmap::TotalBitsSet() const {
  return CountBits(FBitmap.data(), FWordCount);
}

namespace {

// Scans upwards from bit Start (numbered from 1) for the first bit that is set in the words
// after Flip has been applied; returns 0 when none lies at or below Limit.
int64_t ScanUp(const std::vector<uint32_t>& Words, int32_t WordCount, int64_t Start, int64_t Limit,
               uint32_t Flip) {
  if (Start > Limit) return 0;
  int32_t word = static_cast<int32_t>((Start - 1) >> 5);
  uint32_t bits = (Words[static_cast<size_t>(word)] ^ Flip) & (~0u << ((Start - 1) & 31));
  while (bits == 0) {
    if (++word >= WordCount) return 0;
    bits = Words[static_cast<size_t>(word)] ^ Flip;  // whole words are skipped 32 bits at a time
  }
  int64_t found = static_cast<int64_t>(word) * 32 + std::countr_zero(bits) + 1;
  return found <= Limit ? found : 0;
}

// Scans downwards from bit End (1..bit count) for the last bit set after Flip; 0 when none.
int64_t ScanDown(const std::vector<uint32_t>& Words, int64_t End, uint32_t Flip) {
  if (End < 1) return 0;
  int32_t word = static_cast<int32_t>((End - 1) >> 5);
  uint32_t bits = (Words[static_cast<size_t>(word)] ^ Flip) & (~0u >> (31 - ((End - 1) & 31)));
  while (bits == 0) {
    if (--word < 0) return 0;
    bits = Words[static_cast<size_t>(word)] ^ Flip;
  }
  return static_cast<int64_t>(word) * 32 + (31 - std::countl_zero(bits)) + 1;
}

bool Answer(int64_t Found, int32_t& Value) {
  if (Found == 0) return false;
  Value = static_cast<int32_t>(Found);
  return true;
}

}  // namespace

bool TKDBBitmap::NextBitSet(int32_t& Value) const {
  return Answer(ScanUp(FBitmap, FWordCount, std::max(Value, 0) + int64_t{1}, FBitCount, 0), Value);
}

bool TKDBBitmap::NextBitClear(int32_t& Value) const {
  return Answer(ScanUp(FBitmap, FWordCount, std::max(Value, 0) + int64_t{1}, FBitCount, ~0u), Value);
}

bool TKDBBitmap::PriorBitSet(int32_t& Value) const {
  return Answer(ScanDown(FBitmap, std::min<int64_t>(int64_t{Value} - 1, FBitCount), 0), Value);
}

bool TKDBBitmap::PriorBitClear(int32_t& Value) const {
  return Answer(ScanDown(FBitmap, std::min<int64_t>(int64_t{Value} - 1, FBitCount), ~0u), Value);
}

bool TKDBBitmap::NextBitsSet(int32_t& Value, int32_t& ResultValue, int32_t MaxBits) const {
  bool counted = false;
  while (ResultValue < MaxBits && Value < FBitCount && BitSet(Value + 1)) {
    ++Value;
    ++ResultValue;
    counted = true;
  }
  return counted || ResultValue >= MaxBits;
}

bool TKDBBitmap::PriorBitsSet(int32_t& Value, int32_t& ResultValue, int32_t MaxBits) const {
  bool counted = false;
  while (ResultValue < MaxBits && Value > 1 && BitSet(Value - 1)) {
    --Value;
    ++ResultValue;
    counted = true;
  }
  return counted || ResultValue >= MaxBits;
}

template <typename Combine>
void TKDBBitmap::CombineWith(const TKDBBitmap& Source, Combine Operation) {
  if (Source.FBitCount < FBitCount)
    throw ERangeError(FormatText(u"A bitmap of %s bits cannot be combined with one of %s bits",
                                 {IntToKStr(FBitCount), IntToKStr(Source.FBitCount)}));
  for (size_t word = 0; word < static_cast<size_t>(FWordCount); ++word)
    FBitmap[word] = Operation(FBitmap[word], Source.FBitmap[word]);
  ClearEdge();
}

void TKDBBitmap::AndBits(const TKDBBitmap& Source) {
  CombineWith(Source, [](uint32_t Own, uint32_t Other) { return Own & Other; });
}

void TKDBBitmap::OrBits(const TKDBBitmap& Source) {
  CombineWith(Source, [](uint32_t Own, uint32_t Other) { return Own | Other; });
}

void TKDBBitmap::XorBits(const TKDBBitmap& Source) {
  CombineWith(Source, [](uint32_t Own, uint32_t Other) { return Own ^ Other; });
}

void TKDBBitmap::NotBits() {
  for (int32_t word = 0; word < FWordCount; ++word) FBitmap[static_cast<size_t>(word)] ^= ~0u;
  ClearEdge();
}

void TKDBBitmap::ClearBits() {
  std::fill(FBitmap.begin(), FBitmap.end(), 0u);
}

void TKDBBitmap::SetBits() {
  std::fill(FBitmap.begin(), FBitmap.begin() + FWordCount, ~0u);
  ClearEdge();
}

void TKDBBitmap::Assign(const TKDBBitmap& Source) {
  if (Source.FBitCount != FBitCount) ResizeBitCount(Source.FBitCount);
  std::copy(Source.FBitmap.begin(), Source.FBitmap.begin() + FWordCount, FBitmap.begin());
}

void TKDBBitmap::Save(TKDBStream& Stream) const {
  Stream.WriteInteger(FBitCount);
  Stream.WriteInteger(FWordCount);
  std::vector<uint8_t> bytes(static_cast<size_t>(FWordCount) * 4);
  for (size_t word = 0; word < static_cast<size_t>(FWordCount); ++word)
    for (size_t byte = 0; byte < 4; ++byte)
      bytes[word * 4 + byte] = static_cast<uint8_t>(FBitmap[word] >> (8 * byte));
  Stream.Write(bytes.data(), static_cast<int32_t>(bytes.size()));
}

void TKDBBitmap::Load(TKDBStream& Stream) {
  int32_t bitCount = ReadStoredInteger(Stream);
  int32_t wordCount = ReadStoredInteger(Stream);
  if (bitCount < 0 || wordCount != WordsFor(bitCount))
    throw EKDBStreamError(
        FormatText(u"A stored bitmap has %s bits in %s words", {IntToKStr(bitCount), IntToKStr(wordCount)}));
  int64_t byteCount = static_cast<int64_t>(wordCount) * 4;
  if (byteCount > Stream.FetchSize() - Stream.FetchPosition())
    throw EKDBStreamError(u"A stored bitmap is cut short");
  std::vector<uint8_t> bytes(static_cast<size_t>(byteCount));
  if (Stream.Read(bytes.data(), static_cast<int32_t>(byteCount)) != byteCount)
    throw EKDBStreamError(u"A stored bitmap is cut short");
  ResizeBitCount(bitCount);
  for (size_t word = 0; word < static_cast<size_t>(wordCount); ++word) {
    uint32_t value = 0;
    for (size_t byte = 0; byte < 4; ++byte)
      value |= static_cast<uint32_t>(bytes[word * 4 + byte]) << (8 * byte);
    FBitmap[word] = value;
  }
  ClearEdge();
}

// ---- TKDBSparseBitmapNode ---------------------------------------------------------------------

namespace {

constexpr int32_t NodeWidth = 256;
constexpr int32_t ArrayStep = 32;

// Numbers one node of a level covers: 2^32, 2^24, 2^16, 256.
int64_t RangeOfLevel(int32_t Level) {
  return int64_t{1} << (8 * (4 - Level));
}

enum TSparseOperation { soAnd, soOr, soNot, soSet };

}  // namespace

// One node of the tree. Numbers inside a node count from 1. At levels 0..2 bit c of the map
// says that child c is not empty; at level 3 the map holds the bits themselves and FObjects
// the objects stored beside them. Final: a child slot's owner then deletes by a direct call,
// and the test of each empty slot a freed node's array holds stays inline.
class TKDBSparseBitmapNode final : public TKDBBaseObject {
 public:
  TKDBSparseBitmapNode(int32_t Level, bool Minimal, bool OwnsObjects)
      : FLevel(Level), FMinimal(Minimal), FOwnsObjects(OwnsObjects) {
    FBitmap.WriteBitCount(NodeWidth);
  }
  ~TKDBSparseBitmapNode() override { ReleaseObjects(); }

  // A node made for a tree: one this thread let go of earlier when there is one (see Recycle),
  // else a new one.
  static std::unique_ptr<TKDBSparseBitmapNode> Make(int32_t Level, bool Minimal, bool OwnsObjects);
  // Frees the node in Slot and its subtree (Slot null afterwards), stored objects as a clear
  // would; the nodes are kept emptied for Make while this thread's pool has room.
  static void Recycle(std::unique_ptr<TKDBSparseBitmapNode>& Slot) noexcept;

  int32_t Level() const { return FLevel; }
  bool IsLeaf() const { return FLevel == 3; }
  bool Empty() const {
    int32_t first = 0;
    return !FBitmap.NextBitSet(first);
  }
  // Numbers one child spans.
  int64_t Span() const { return RangeOfLevel(FLevel) / NodeWidth; }
  // Span() as a power of two.
  int32_t SpanShift() const { return 8 * (3 - FLevel); }
  int32_t ChildOf(int64_t Value) const { return static_cast<int32_t>((Value + Span() - 1) / Span()); }
  const TKDBBitmap& Map() const { return FBitmap; }

  // Borrowed; null when the child does not exist.
  TKDBSparseBitmapNode* Child(int32_t Index) const {
    return Index < static_cast<int32_t>(FNodes.size()) ? FNodes[static_cast<size_t>(Index)].get() : nullptr;
  }
  // The child when it is marked non-empty, else null.
  TKDBSparseBitmapNode* MarkedChild(int32_t Index) const {
    return FBitmap.BitSet(Index) ? Child(Index) : nullptr;
  }
  TKDBBaseObject* Object(int32_t Index) const {
    return Index < static_cast<int32_t>(FObjects.size()) ? FObjects[static_cast<size_t>(Index)] : nullptr;
  }

  // Value 1..RangeOfLevel(Level()). Both descend in a loop, not by recursion: a row walk asks
  // once per row, a row scan sets once per passing row.
  bool BitSet(int64_t Value, TKDBBaseObject** StoredObject) const {
    const TKDBSparseBitmapNode* node = this;
    while (!node->IsLeaf()) {
      const int32_t shift = node->SpanShift();
      const int32_t child = static_cast<int32_t>(((Value - 1) >> shift) + 1);
      node = node->MarkedChild(child);
      if (node == nullptr) return false;
      Value -= int64_t{child - 1} << shift;
    }
    if (!node->FBitmap.BitSet(static_cast<int32_t>(Value))) return false;
    if (StoredObject) *StoredObject = node->Object(static_cast<int32_t>(Value));
    return true;
  }

  void SetBit(int64_t Value) {
    SetInLeaf(Value, [](TKDBSparseBitmapNode& Leaf, int32_t Bit) { Leaf.FBitmap.SetBit(Bit); });
  }

  void SetBit(int64_t Value, TKDBBaseObject* StoredObject, bool FreeStoredObject) {
    SetInLeaf(Value, [StoredObject, FreeStoredObject](TKDBSparseBitmapNode& Leaf, int32_t Bit) {
      Leaf.FBitmap.SetBit(Bit);
      if (static_cast<int32_t>(Leaf.FObjects.size()) <= Bit)
        Leaf.FObjects.resize(static_cast<size_t>(RoundUpToMultiple(Bit + 1, ArrayStep)), nullptr);
      TKDBBaseObject*& slot = Leaf.FObjects[static_cast<size_t>(Bit)];
      if (slot != StoredObject && FreeStoredObject && Leaf.FOwnsObjects) FreeAndNilObject(slot);
      slot = StoredObject;
    });
  }

  // The marked node of level 2 on the way to Value (1..RangeOfLevel(Level()), this node above
  // level 3), Base the numbers before its first; null when Value's bit lies under no such node.
  TKDBSparseBitmapNode* MarkedLower(int64_t Value, int64_t& Base) {
    TKDBSparseBitmapNode* node = this;
    Base = 0;
    while (node != nullptr && node->FLevel < 2) {
      const int32_t shift = node->SpanShift();
      const int32_t child = static_cast<int32_t>(((Value - 1) >> shift) + 1);
      const int64_t before = int64_t{child - 1} << shift;
      Base += before;
      Value -= before;
      node = node->MarkedChild(child);
    }
    return node;
  }

  // SetBit(Value) of a node of level 2: straight into the leaf when that is marked already.
  void SetUnderLower(int64_t Value) {
    const int32_t child = static_cast<int32_t>(((Value - 1) >> 8) + 1);
    if (TKDBSparseBitmapNode* leaf = MarkedChild(child))
      leaf->FBitmap.SetBit(static_cast<int32_t>(Value - (int64_t{child - 1} << 8)));
    else
      SetBit(Value);
  }

  // Value - 1 a multiple of 32: the bits lie in one word of one leaf.
  void SetWordBits(int64_t Value, uint32_t Bits) {
    SetInLeaf(Value,
              [Bits](TKDBSparseBitmapNode& Leaf, int32_t Bit) { Leaf.FBitmap.SetWordBits(Bit, Bits); });
  }

  void ClearBit(int64_t Value, bool FreeStoredObject) {
    if (IsLeaf()) {
      int32_t bit = static_cast<int32_t>(Value);
      FBitmap.ClearBit(bit);
      DropObject(bit, FreeStoredObject);
      return;
    }
    int32_t child = ChildOf(Value);
    TKDBSparseBitmapNode* node = MarkedChild(child);
    if (!node) return;
    node->ClearBit(Value - (child - 1) * Span(), FreeStoredObject);
    if (node->Empty()) EmptyChild(child);
  }

  int32_t TotalBitsSet() const {
    if (IsLeaf()) return FBitmap.TotalBitsSet();
    int32_t total = 0;
    FBitmap.ForEachBitSet([this, &total](int32_t Index) { total += Child(Index)->TotalBitsSet(); });
    return total;
  }

  // The first set (Clear = false) or clear bit above Value (0 = from the start); 0 when none.
  int64_t NextBit(int64_t Value, bool Clear, TKDBBaseObject** StoredObject) const {
    if (IsLeaf()) {
      int32_t bit = static_cast<int32_t>(Value);
      bool found = Clear ? FBitmap.NextBitClear(bit) : FBitmap.NextBitSet(bit);
      if (!found) return 0;
      if (StoredObject) *StoredObject = Object(bit);
      return bit;
    }
    int64_t span = Span();
    int32_t child = Value == 0 ? 1 : ChildOf(Value);
    int64_t inner = Value == 0 ? 0 : Value - (child - 1) * span;
    while (child <= NodeWidth) {
      int64_t found = 0;
      if (TKDBSparseBitmapNode* node = MarkedChild(child))
        found = node->NextBit(inner, Clear, StoredObject);
      else if (Clear && inner < span)
        found = inner + 1;  // every number of an empty child is clear
      if (found != 0) return (child - 1) * span + found;
      if (Clear) {
        ++child;
      } else {
        int32_t next = child;
        if (!FBitmap.NextBitSet(next)) return 0;
        child = next;
      }
      inner = 0;
    }
    return 0;
  }

  // NextBit for a set bit, in one loop over the path instead of a call per level: a row scan
  // asks once per row, and the bit it wants mostly lies in the same leaf or a later child of
  // the same parent. Down: towards the child holding the number above Value; up: to the next
  // marked child after the one taken, at the lowest level that has one.
  int64_t NextSetBit(int64_t Value, TKDBBaseObject** StoredObject) const {
    const TKDBSparseBitmapNode* path[3];
    int64_t bases[3];
    int32_t children[3];
    int32_t depth = 0;
    const TKDBSparseBitmapNode* node = this;
    int64_t base = 0;       // the numbers before node's first
    int64_t inner = Value;  // searched above base + inner
    for (;;) {
      bool descended = true;
      while (!node->IsLeaf()) {
        const int32_t shift = node->SpanShift();
        const int64_t child = (inner >> shift) + 1;  // the child holding inner + 1
        if (child > NodeWidth) {
          descended = false;  // past this node's last number
          break;
        }
        path[depth] = node;
        bases[depth] = base;
        children[depth++] = static_cast<int32_t>(child);
        const TKDBSparseBitmapNode* next = node->MarkedChild(static_cast<int32_t>(child));
        if (next == nullptr) {
          descended = false;
          break;
        }
        const int64_t skipped = (child - 1) << shift;
        base += skipped;
        inner -= skipped;
        node = next;
      }
      if (descended) {
        int32_t bit = static_cast<int32_t>(std::min<int64_t>(inner, NodeWidth));
        if (node->FBitmap.NextBitSet(bit)) {
          if (StoredObject) *StoredObject = node->Object(bit);
          return base + bit;
        }
      }
      for (;;) {
        if (depth == 0) return 0;
        --depth;
        int32_t next = children[depth];
        if (path[depth]->FBitmap.NextBitSet(next)) {
          node = path[depth];
          base = bases[depth];
          inner = int64_t{next - 1} << node->SpanShift();
          break;
        }
      }
    }
  }

  // Appends Base + each set number of this node up to Limit, ascending; False once a number
  // passes Limit (the walk then ends).
  bool AppendBitsSet(int64_t Base, int64_t Limit, std::vector<int32_t>& Numbers) const {
    if (IsLeaf())
      return FBitmap.ForEachBitSet([&](int32_t Bit) {
        if (Base + Bit > Limit) return false;
        Numbers.push_back(static_cast<int32_t>(Base + Bit));
        return true;
      });
    const int32_t shift = SpanShift();
    return FBitmap.ForEachBitSet([&](int32_t Index) {
      return Child(Index)->AppendBitsSet(Base + (int64_t{Index - 1} << shift), Limit, Numbers);
    });
  }

  // The last set or clear bit below Value (0 = from the top); 0 when none.
  int64_t PriorBit(int64_t Value, bool Clear, TKDBBaseObject** StoredObject) const {
    if (IsLeaf()) {
      int32_t bit = Value == 0 ? NodeWidth + 1 : static_cast<int32_t>(Value);
      bool found = Clear ? FBitmap.PriorBitClear(bit) : FBitmap.PriorBitSet(bit);
      if (!found) return 0;
      if (StoredObject) *StoredObject = Object(bit);
      return bit;
    }
    int64_t span = Span();
    int32_t child = Value == 0 ? NodeWidth : ChildOf(Value);
    int64_t inner = Value == 0 ? 0 : Value - (child - 1) * span;
    while (child >= 1) {
      int64_t found = 0;
      if (TKDBSparseBitmapNode* node = MarkedChild(child))
        found = node->PriorBit(inner, Clear, StoredObject);
      else if (Clear && inner != 1)
        found = inner == 0 ? span : inner - 1;
      if (found != 0) return (child - 1) * span + found;
      if (Clear) {
        --child;
      } else {
        int32_t prior = child;
        if (!FBitmap.PriorBitSet(prior)) return 0;
        child = prior;
      }
      inner = 0;
    }
    return 0;
  }

  // The leaf that holds Value, or null when its subtree is empty.
  const TKDBSparseBitmapNode* LeafOf(int64_t Value, int64_t& Inner) const {
    const TKDBSparseBitmapNode* node = this;
    Inner = Value;
    // As BitSet descends: a child spans a power of two, so a shift finds it, not a division.
    while (node && !node->IsLeaf()) {
      const int32_t shift = node->SpanShift();
      const int32_t child = static_cast<int32_t>(((Inner - 1) >> shift) + 1);
      Inner -= int64_t{child - 1} << shift;
      node = node->MarkedChild(child);
    }
    return node;
  }

  // Applies Operation with Source (null = empty) to the numbers 1..Limit of this node and
  // empties everything above Limit.
  void Combine(const TKDBSparseBitmapNode* Source, TSparseOperation Operation, int64_t Limit) {
    if (IsLeaf()) {
      // The bits before the operation, to drop the objects of those it clears; a leaf that
      // holds no objects needs no copy.
      TKDBBitmap old;
      if (!FObjects.empty()) old.Assign(FBitmap);
      FBitmap.WriteBitCount(static_cast<int32_t>(Limit));  // cut: the bits above go
      switch (Operation) {
        case soAnd:
          if (Source) {
            FBitmap.AndBits(Source->FBitmap);
          } else {
            FBitmap.ClearBits();
          }
          break;
        case soOr:
          if (Source) FBitmap.OrBits(Source->FBitmap);
          break;
        case soNot:
          FBitmap.NotBits();
          break;
        case soSet:
          FBitmap.SetBits();
          break;
      }
      FBitmap.WriteBitCount(NodeWidth);
      if (!FObjects.empty())
        for (int32_t bit = 0; old.NextBitSet(bit);)
          if (!FBitmap.BitSet(bit)) DropObject(bit, true);
      return;
    }
    int64_t span = Span();
    int32_t last = ChildOf(Limit);
    for (int32_t child = 1; child <= NodeWidth; ++child) {
      bool inRange = child <= last;
      const TKDBSparseBitmapNode* other = Source && inRange ? Source->MarkedChild(child) : nullptr;
      bool marked = FBitmap.BitSet(child);
      bool keep = inRange && (Operation == soAnd  ? marked && other
                              : Operation == soOr ? marked || other
                                                  : true);
      if (!keep) {
        // An unmarked child is empty already.
        if (marked) EmptyChild(child);
        continue;
      }
      TKDBSparseBitmapNode* node = EnsureChild(child);
      node->Combine(other, Operation, child < last ? span : Limit - (last - 1) * span);
      if (node->Empty())
        EmptyChild(child);
      else
        FBitmap.SetBit(child);
    }
  }

  // Clears every bit below this node, freeing stored objects when owning; a minimal node
  // frees its children, others keep them empty. Only marked children hold bits, so a kept tree
  // of many emptied nodes clears in the time of the bits it holds.
  void ClearAll() {
    if (IsLeaf()) {
      ReleaseObjects();
      FBitmap.ClearBits();
      return;
    }
    FBitmap.ForEachBitSet([this](int32_t Index) { EmptyChild(Index); });
    FBitmap.ClearBits();
  }

  // After an operation failed part way (no memory): a child it left unmarked may hold bits.
  // Empties each such child, so that unmarked children are empty again as ClearAll, CopyFrom
  // and Combine take them to be.
  void EmptyUnmarked() noexcept {
    if (IsLeaf()) return;
    for (size_t child = 0; child < FMadeSlots; ++child) {
      if (!FNodes[child]) continue;
      if (FBitmap.BitSet(static_cast<int32_t>(child)))
        FNodes[child]->EmptyUnmarked();
      else
        FNodes[child]->ClearEvery();
    }
  }

  // Clears every bit below this node, unmarked children included.
  void ClearEvery() noexcept {
    if (IsLeaf()) {
      ReleaseObjects();
      FBitmap.ClearBits();
      return;
    }
    for (std::unique_ptr<TKDBSparseBitmapNode>& node : MadeSlots())
      if (node) node->ClearEvery();
    FBitmap.ClearBits();
  }

  // Makes this node (of Source's level) hold Source's bits below it, reusing its own children
  // where Source has them and emptying the rest as a clear would; objects only when
  // ShareObjects, and an owning node frees the objects it held first.
  void CopyFrom(const TKDBSparseBitmapNode& Source, bool ShareObjects) {
    if (IsLeaf()) {
      ReleaseObjects();
      FBitmap.Assign(Source.FBitmap);
      if (ShareObjects) FObjects = Source.FObjects;
      return;
    }
    // Unmarked children are empty already (the map marks exactly the non-empty ones).
    FBitmap.ForEachBitSet([this, &Source](int32_t Index) {
      if (!Source.FBitmap.BitSet(Index)) EmptyChild(Index);
    });
    Source.FBitmap.ForEachBitSet([this, &Source, ShareObjects](int32_t Index) {
      EnsureChild(Index)->CopyFrom(*Source.Child(Index), ShareObjects);
      FBitmap.SetBit(Index);
    });
  }

  void Save(TKDBStream& Stream) const {
    Stream.WriteInteger(FLevel);
    FBitmap.Save(Stream);
    if (IsLeaf()) return;
    for (int32_t child = 0; FBitmap.NextBitSet(child);) Child(child)->Save(Stream);
  }

  // Reads this node's map (its level already read) and its children.
  void Load(TKDBStream& Stream) {
    TKDBBitmap map;
    map.Load(Stream);
    if (map.ReadBitCount() != NodeWidth)
      throw EKDBStreamError(FormatText(u"A stored bitmap node has %s bits", {IntToKStr(map.ReadBitCount())}));
    FBitmap.Assign(map);
    if (IsLeaf()) return;
    for (int32_t child = 0; FBitmap.NextBitSet(child);) {
      int32_t level = ReadStoredInteger(Stream);
      if (level != FLevel + 1)
        throw EKDBStreamError(FormatText(u"A stored bitmap node of level %s lies below one of level %s",
                                         {IntToKStr(level), IntToKStr(FLevel)}));
      TKDBSparseBitmapNode* node = EnsureChild(child);
      node->Load(Stream);
      if (node->Empty()) throw EKDBStreamError(u"A stored bitmap marks an empty node as used");
    }
  }

  void Dump(KString& Text, int32_t Number) const {
    Text += u"Node: " + IntToKStr(Number) + u"\r\nLevel: " + IntToKStr(FLevel) + u"\r\nTotal Bits Set: " +
            IntToKStr(TotalBitsSet()) + u"\r\nBit Set:";
    if (IsLeaf()) {
      for (int32_t bit = 0; FBitmap.NextBitSet(bit);)
        Text += u"\r\n\r\n" + IntToKStr(bit) + u": " + IntToKStr(reinterpret_cast<intptr_t>(Object(bit)));
      return;
    }
    for (int32_t child = 0; FBitmap.NextBitSet(child);) Text += u" " + IntToKStr(child);
    for (int32_t child = 0; FBitmap.NextBitSet(child);) {
      Text += u"\r\n\r\n";
      Child(child)->Dump(Text, child);
    }
  }

 private:
  std::span<std::unique_ptr<TKDBSparseBitmapNode>> MadeSlots() { return {FNodes.data(), FMadeSlots}; }

  // Descends to the leaf of Value, making the nodes missing on the way, and calls
  // Set(leaf, Value's bit there). The upper nodes mark a child they did not mark yet only once
  // Set is done: a child that could not be made, or a Set that threw, leaves every node above
  // it as it was.
  template <typename SetBits>
  void SetInLeaf(int64_t Value, SetBits&& Set) {
    TKDBSparseBitmapNode* path[3];
    int32_t children[3];
    int32_t depth = 0;
    TKDBSparseBitmapNode* node = this;
    while (!node->IsLeaf()) {
      const int32_t shift = node->SpanShift();
      const int32_t child = static_cast<int32_t>(((Value - 1) >> shift) + 1);
      // Mostly marked already: bits set in ascending order share their upper nodes.
      TKDBSparseBitmapNode* next = node->MarkedChild(child);
      if (next == nullptr) {
        path[depth] = node;
        children[depth++] = child;
        next = node->EnsureChild(child);
      }
      node = next;
      Value -= int64_t{child - 1} << shift;
    }
    Set(*node, static_cast<int32_t>(Value));
    while (depth > 0) {
      --depth;
      path[depth]->FBitmap.SetBit(children[depth]);
    }
  }

  TKDBSparseBitmapNode* EnsureChild(int32_t Index) {
    if (static_cast<int32_t>(FNodes.size()) <= Index)
      FNodes.resize(static_cast<size_t>(RoundUpToMultiple(Index + 1, ArrayStep)));
    std::unique_ptr<TKDBSparseBitmapNode>& slot = FNodes[static_cast<size_t>(Index)];
    if (!slot) {
      slot = Make(FLevel + 1, FMinimal, FOwnsObjects);
      FMadeSlots = std::max(FMadeSlots, static_cast<size_t>(Index) + 1);
    }
    return slot.get();
  }

  // Unmarks a child and frees it (minimal) or keeps it emptied.
  void EmptyChild(int32_t Index) {
    FBitmap.ClearBit(Index);
    std::unique_ptr<TKDBSparseBitmapNode>& slot = FNodes[static_cast<size_t>(Index)];
    if (!slot) return;
    if (FMinimal)
      Recycle(slot);
    else
      slot->ClearAll();
  }

  void DropObject(int32_t Bit, bool FreeStoredObject) {
    if (Bit >= static_cast<int32_t>(FObjects.size())) return;
    TKDBBaseObject*& slot = FObjects[static_cast<size_t>(Bit)];
    if (FreeStoredObject && FOwnsObjects)
      FreeAndNilObject(slot);
    else
      slot = nullptr;
  }

  // Frees the objects of set bits (when owning) and forgets every reference.
  void ReleaseObjects() {
    // Objects lie only below the array's end: a node that never stored one has no bit to walk
    // and nothing to forget (the check stays inline: every copied or cleared leaf asks).
    if (!FObjects.empty()) ReleaseStoredObjects();
  }
  void ReleaseStoredObjects() {
    if (FOwnsObjects)
      for (int32_t bit = 0; FBitmap.NextBitSet(bit);) DropObject(bit, true);
    FObjects.clear();
  }

  int32_t FLevel;
  TKDBBitmap FBitmap;
  bool FMinimal;
  bool FOwnsObjects;
  std::vector<std::unique_ptr<TKDBSparseBitmapNode>> FNodes;  // by child number 1..256
  std::vector<TKDBBaseObject*> FObjects;                      // level 3: by bit number 1..256
  // The slots below this may hold a child; every slot from it on is null. A pooled node keeps
  // the slots its last tree filled, emptied: the walks of the next stop where it made children.
  size_t FMadeSlots = 0;
};

// ---- Node pool --------------------------------------------------------------------------------

namespace {

// Nodes let go of, emptied (maps clear, no children, no objects), for the trees this
// thread makes next: a statement's filters free and build bitmaps of like shape at every
// execution, and a node taken back costs a few stores where a new one costs two allocations.
// An inner node keeps its array of child slots (every slot empty) while the slots kept in the
// pool stay within PooledChildSlots: the next tree's inner node of like shape then takes its
// children without allocating and zeroing the array again.
// The flag outlives the pool at thread exit (it needs no destructor): bitmaps freed after that
// free their nodes.
thread_local bool NodePoolClosed = false;
constexpr size_t PooledNodes = 1024;
constexpr size_t PooledChildSlots = 16 * 1024;

struct TNodePool {
  std::vector<std::unique_ptr<TKDBSparseBitmapNode>> Nodes;  // owned, at most PooledNodes
  size_t ChildSlots = 0;  // the child slot capacity the pooled nodes hold, at most PooledChildSlots
  ~TNodePool() { NodePoolClosed = true; }
};
thread_local TNodePool NodePool;

}  // namespace

std::unique_ptr<TKDBSparseBitmapNode> TKDBSparseBitmapNode::Make(int32_t Level, bool Minimal,
                                                                 bool OwnsObjects) {
  if (NodePoolClosed || NodePool.Nodes.empty())
    return std::make_unique<TKDBSparseBitmapNode>(Level, Minimal, OwnsObjects);
  std::unique_ptr<TKDBSparseBitmapNode> node = std::move(NodePool.Nodes.back());
  NodePool.Nodes.pop_back();
  NodePool.ChildSlots -= node->FNodes.capacity();
  node->FLevel = Level;
  node->FMinimal = Minimal;
  node->FOwnsObjects = OwnsObjects;
  return node;
}

void TKDBSparseBitmapNode::Recycle(std::unique_ptr<TKDBSparseBitmapNode>& Slot) noexcept {
  if (!Slot) return;
  TKDBSparseBitmapNode& node = *Slot;
  // Every child goes, marked or kept emptied: a pooled node holds none. Most slots of an inner
  // node are empty: they are passed over here rather than in a call each.
  for (std::unique_ptr<TKDBSparseBitmapNode>& child : node.MadeSlots())
    if (child) Recycle(child);
  node.FMadeSlots = 0;
  if (NodePoolClosed || NodePool.Nodes.size() >= PooledNodes) {
    Slot.reset();
    return;
  }
  try {
    node.ReleaseObjects();
    node.FBitmap.ClearBits();
    // The map is kept, and the child slots (all emptied above) within the pool's bound; the
    // object array goes, so a pooled node holds little memory.
    const size_t slots = node.FNodes.capacity();
    const bool keepSlots = NodePool.ChildSlots + slots <= PooledChildSlots;
    if (!keepSlots) std::vector<std::unique_ptr<TKDBSparseBitmapNode>>().swap(node.FNodes);
    std::vector<TKDBBaseObject*>().swap(node.FObjects);
    NodePool.Nodes.push_back(std::move(Slot));
    if (keepSlots) NodePool.ChildSlots += slots;
  } catch (...) {
    Slot.reset();  // no room to keep it: freed as before
  }
}

// ---- TKDBSparseBitmap -------------------------------------------------------------------------

namespace {
// The next bitmap's first ReadChanges.
std::atomic<uint64_t> SparseChangesStart{0};
}  // namespace

TKDBSparseBitmap::TKDBSparseBitmap(bool Minimal, bool OwnsObjects, int32_t InitialLevel)
    : FChanges(SparseChangesStart.fetch_add(uint64_t{1} << 32, std::memory_order_relaxed)),
      FMinimal(Minimal),
      FOwnsObjects(OwnsObjects) {
  if (InitialLevel < 0 || InitialLevel > 3)
    throw ERangeError(FormatText(u"Invalid sparse bitmap level %s", {IntToKStr(InitialLevel)}));
  FRootNode = TKDBSparseBitmapNode::Make(InitialLevel, Minimal, OwnsObjects);
}

TKDBSparseBitmap::~TKDBSparseBitmap() {
  TKDBSparseBitmapNode::Recycle(FRootNode);
}

int64_t TKDBSparseBitmap::RootRange() const {
  return RangeOfLevel(FRootNode->Level());
}

bool TKDBSparseBitmap::BitSet(int32_t Value) const {
  return Value > 0 && Value <= RootRange() && FRootNode->BitSet(Value, nullptr);
}

bool TKDBSparseBitmap::BitSet(int32_t Value, TKDBBaseObject*& StoredObject) const {
  StoredObject = nullptr;
  return Value > 0 && Value <= RootRange() && FRootNode->BitSet(Value, &StoredObject);
}

void TKDBSparseBitmap::SetBit(int32_t Value) {
  ++FChanges;
  if (Value <= 0) return;
  if (Value > RootRange())
    throw ERangeError(FormatText(u"Bit %s lies beyond the bitmap's range", {IntToKStr(Value)}));
  FRootNode->SetBit(Value);
}

void TKDBSparseBitmap::SetBitsOf(std::span<const int32_t> Values) {
  ++FChanges;
  const int64_t range = RootRange();
  // A root of level 2 or 3 is itself the node a value is set from.
  if (FRootNode->Level() >= 2) {
    for (const int32_t value : Values) SetBit(value);
    return;
  }
  // The level-2 node of the last value set and the numbers before its first: a node with a bit
  // set is marked all the way up, and nothing here empties one, so a value under it is set from
  // it and its parents stay as they are.
  TKDBSparseBitmapNode* lower = nullptr;
  int64_t lowerBase = 0;
  constexpr int64_t LowerRange = int64_t{1} << 16;
  for (const int32_t value : Values) {
    if (value <= 0) continue;
    if (value > range)
      throw ERangeError(FormatText(u"Bit %s lies beyond the bitmap's range", {IntToKStr(value)}));
    if (lower != nullptr && value > lowerBase && value - lowerBase <= LowerRange) {
      lower->SetUnderLower(value - lowerBase);
      continue;
    }
    FRootNode->SetBit(value);
    lower = FRootNode->MarkedLower(value, lowerBase);
  }
}

void TKDBSparseBitmap::SetBit(int32_t Value, TKDBBaseObject* StoredObject, bool FreeStoredObject) {
  ++FChanges;
  if (Value <= 0) return;
  if (Value > RootRange())
    throw ERangeError(FormatText(u"Bit %s lies beyond the bitmap's range", {IntToKStr(Value)}));
  FRootNode->SetBit(Value, StoredObject, FreeStoredObject);
}

void TKDBSparseBitmap::SetWordBits(int32_t FirstValue, uint32_t Bits) {
  ++FChanges;
  if (Bits == 0) return;
  if (FirstValue < 1 || (FirstValue - 1) % 32 != 0)
    throw ERangeError(FormatText(u"Bit %s does not start a word", {IntToKStr(FirstValue)}));
  const int64_t last = FirstValue + int64_t{31 - std::countl_zero(Bits)};
  if (last > RootRange())
    throw ERangeError(FormatText(u"Bit %s lies beyond the bitmap's range", {IntToKStr(last)}));
  FRootNode->SetWordBits(FirstValue, Bits);
}

uint32_t TKDBSparseBitmap::ReadWordBits(int32_t FirstValue) const {
  if (FirstValue < 1 || FirstValue > RootRange()) return 0;
  int64_t inner = 0;
  const TKDBSparseBitmapNode* leaf = FRootNode->LeafOf(FirstValue, inner);
  return leaf != nullptr ? leaf->Map().ReadWordBits(static_cast<int32_t>(inner)) : 0;
}

void TKDBSparseBitmap::ClearBit(int32_t Value, bool FreeStoredObject) {
  ++FChanges;
  if (Value > 0 && Value <= RootRange()) FRootNode->ClearBit(Value, FreeStoredObject);
}

int32_t TKDBSparseBitmap::TotalBitsSet() const {
  return FRootNode->TotalBitsSet();
}

namespace {

bool SparseAnswer(int64_t Found, int32_t& Value) {
  if (Found <= 0 || Found > INT32_MAX) return false;
  Value = static_cast<int32_t>(Found);
  return true;
}

}  // namespace

bool TKDBSparseBitmap::NextBitSet(int32_t& Value) const {
  if (Value >= FBitCount) return false;
  return SparseAnswer(FRootNode->NextSetBit(std::max(Value, 0), nullptr), Value);
}

bool TKDBSparseBitmap::NextBitSet(int32_t& Value, TKDBBaseObject*& StoredObject) const {
  StoredObject = nullptr;
  if (Value >= FBitCount) return false;
  return SparseAnswer(FRootNode->NextSetBit(std::max(Value, 0), &StoredObject), Value);
}

bool TKDBSparseBitmap::NextBitClear(int32_t& Value) const {
  if (Value >= FBitCount || Value >= RootRange()) return false;
  return SparseAnswer(FRootNode->NextBit(std::max(Value, 0), true, nullptr), Value);
}

bool TKDBSparseBitmap::PriorBitSet(int32_t& Value) const {
  if (Value <= 0) return false;
  return SparseAnswer(FRootNode->PriorBit(Value > RootRange() ? 0 : Value, false, nullptr), Value);
}

bool TKDBSparseBitmap::PriorBitSet(int32_t& Value, TKDBBaseObject*& StoredObject) const {
  StoredObject = nullptr;
  if (Value <= 0) return false;
  return SparseAnswer(FRootNode->PriorBit(Value > RootRange() ? 0 : Value, false, &StoredObject), Value);
}

bool TKDBSparseBitmap::PriorBitClear(int32_t& Value) const {
  if (Value <= 0) return false;
  return SparseAnswer(FRootNode->PriorBit(Value > RootRange() ? 0 : Value, true, nullptr), Value);
}

int32_t TKDBSparseBitmap::NextBitsSet(int32_t Value, int32_t MaxBits) const {
  if (Value >= FBitCount) return 1;
  int64_t next = int64_t{std::max(Value, 0)} + 1;
  int32_t count = 0;
  // Walk leaf by leaf: a run crosses node boundaries freely.
  while (count < MaxBits && next <= RootRange()) {
    int64_t inner = 0;
    const TKDBSparseBitmapNode* leaf = FRootNode->LeafOf(next, inner);
    if (!leaf) break;
    int32_t bit = static_cast<int32_t>(inner);
    while (count < MaxBits && bit <= NodeWidth && leaf->Map().BitSet(bit)) {
      ++count;
      ++bit;
      ++next;
    }
    if (bit <= NodeWidth) break;
  }
  return count == 0 ? 1 : count;
}

void TKDBSparseBitmap::AppendBitsSet(std::vector<int32_t>& Numbers) const {
  if (FBitCount > 0) FRootNode->AppendBitsSet(0, FBitCount, Numbers);
}

int32_t TKDBSparseBitmap::PriorBitsSet(int32_t Value, int32_t MaxBits) const {
  if (Value <= 0) return 1;
  int64_t prior = std::min<int64_t>(Value, RootRange() + 1) - 1;
  int32_t count = 0;
  while (count < MaxBits && prior >= 1) {
    int64_t inner = 0;
    const TKDBSparseBitmapNode* leaf = FRootNode->LeafOf(prior, inner);
    if (!leaf) break;
    int32_t bit = static_cast<int32_t>(inner);
    while (count < MaxBits && bit >= 1 && leaf->Map().BitSet(bit)) {
      ++count;
      --bit;
      --prior;
    }
    if (bit >= 1) break;
  }
  return count == 0 ? 1 : count;
}

namespace {

// Root.Combine, leaving unmarked children empty when it fails part way.
void CombineRoot(TKDBSparseBitmapNode& Root, const TKDBSparseBitmapNode* Source, TSparseOperation Operation,
                 int64_t Limit) {
  try {
    Root.Combine(Source, Operation, Limit);
  } catch (...) {
    Root.EmptyUnmarked();
    throw;
  }
}

}  // namespace

void TKDBSparseBitmap::AndBits(const TKDBSparseBitmap& Source) {
  ++FChanges;
  if (Source.FRootNode->Level() != FRootNode->Level())
    throw ERangeError(u"Sparse bitmaps of different levels");
  CombineRoot(*FRootNode, Source.FRootNode.get(), soAnd, std::clamp<int64_t>(FBitCount, 0, RootRange()));
}

void TKDBSparseBitmap::OrBits(const TKDBSparseBitmap& Source) {
  ++FChanges;
  if (Source.FRootNode->Level() != FRootNode->Level())
    throw ERangeError(u"Sparse bitmaps of different levels");
  CombineRoot(*FRootNode, Source.FRootNode.get(), soOr, std::clamp<int64_t>(FBitCount, 0, RootRange()));
}

void TKDBSparseBitmap::NotBits() {
  ++FChanges;
  CombineRoot(*FRootNode, nullptr, soNot, std::clamp<int64_t>(FBitCount, 0, RootRange()));
}

void TKDBSparseBitmap::SetBits() {
  ++FChanges;
  CombineRoot(*FRootNode, nullptr, soSet, std::clamp<int64_t>(FBitCount, 0, RootRange()));
}

void TKDBSparseBitmap::ClearBits() {
  ++FChanges;
  FRootNode->ClearAll();
}

void TKDBSparseBitmap::Assign(const TKDBSparseBitmap& Source) {
  ++FChanges;
  if (&Source == this) return;
  if (Source.FRootNode->Level() != FRootNode->Level()) {
    auto root = std::make_unique<TKDBSparseBitmapNode>(Source.FRootNode->Level(), FMinimal, FOwnsObjects);
    root->CopyFrom(*Source.FRootNode, !FOwnsObjects);
    FRootNode = std::move(root);  // the old tree frees what it owned
  } else {
    // Copied into the tree in place: a filter copies bitmaps of one shape again and again, and
    // its nodes serve the next copy. A copy that fails part way (no memory) leaves no bit set.
    try {
      FRootNode->CopyFrom(*Source.FRootNode, !FOwnsObjects);
    } catch (...) {
      FRootNode->ClearEvery();
      throw;
    }
  }
  FBitCount = Source.FBitCount;
}

void TKDBSparseBitmap::Swap(TKDBSparseBitmap& Other) {
  // Nodes keep the options they were made with: a tree may only go where they hold.
  if (Other.FMinimal != FMinimal || Other.FOwnsObjects != FOwnsObjects)
    throw ERangeError(u"Sparse bitmaps of different options");
  ++FChanges;
  ++Other.FChanges;
  std::swap(FRootNode, Other.FRootNode);
  std::swap(FBitCount, Other.FBitCount);
}

void TKDBSparseBitmap::Save(TKDBStream& Stream) const {
  Stream.WriteInteger(FBitCount);
  FRootNode->Save(Stream);
}

void TKDBSparseBitmap::Load(TKDBStream& Stream) {
  ++FChanges;
  int32_t bitCount = ReadStoredInteger(Stream);
  int32_t level = ReadStoredInteger(Stream);
  if (level < 0 || level > 3)
    throw EKDBStreamError(FormatText(u"Invalid sparse bitmap level %s", {IntToKStr(level)}));
  auto root = std::make_unique<TKDBSparseBitmapNode>(level, FMinimal, FOwnsObjects);
  root->Load(Stream);
  FRootNode = std::move(root);
  FBitCount = bitCount;
}

KString TKDBSparseBitmap::Dump() const {
  KString text;
  FRootNode->Dump(text, 1);
  return text;
}

}  // namespace kdb
