// The optimiser's choices over one condition tree, node by node, kept beside the tree instead
// of on it: the tree stays the parse tree, and whoever optimised it (a filter's expression) owns
// the table. A rejected trial drops its table and leaves no trace on the nodes; a statement run
// again may share a table of choices that no value can change. The best-first order of an AND
// chain is a choice too: whoever walks a condition in the order it is evaluated asks LeftOf and
// RightOf here instead of reading the node's operands. So is a comparison the normalisation
// reads turned round (a join's, with the joined table's column written on the right): its
// operands through LeftOf and RightOf, its operator through OperatorOf.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/base/kdbcommon_base.h"
#include "engine/sql/kdbexpr_token.h"

namespace kdb {

// What the optimiser chose for one node. A node it never reached reads as the defaults.
//   OptimizeType: OptimizeRowScan, OptimizePartial or OptimizeIndexScan.
//   LastOptimizeType: the access a cost check demoted (0: none).
//   OptimizeCount: rows or keys expected; OptimizeCost: bytes expected.
//   OptimizeName: the plan's table or "table.index"; OptimizeHintName: the column text of a
//     condition no index serves.
//   OptimizeNumber: the index used, -1 when none was chosen.
//   Direct: a LIKE or CONTAINS condition walks its index for the pattern or words instead of
//     scanning the whole index.
//   ArrangedLeft, ArrangedRight: the operands an AND node is evaluated in, first the left one;
//     both null (the node's own operands, as the tree holds them) or both set, to nodes of the
//     same tree (borrowed) that the optimiser moved under this node.
//   Turned: a comparison read the other way round (its operands swapped through ArrangedLeft
//     and ArrangedRight, its operator mirrored), so that the column side comes first: the
//     normalisation's choice, the tree keeping the comparison as written.
struct TKDBNodeChoice {
  int32_t OptimizeType = OptimizeRowScan;
  int32_t LastOptimizeType = 0;
  int32_t OptimizeCount = 0;
  int64_t OptimizeCost = 0;
  KString OptimizeName;
  KString OptimizeHintName;
  int32_t OptimizeNumber = -1;
  bool Direct = false;
  TKDBExprToken* ArrangedLeft = nullptr;
  TKDBExprToken* ArrangedRight = nullptr;
  bool Turned = false;
};

// The table of choices, keyed by node (compared only, never followed).
//
// A condition has a handful of nodes, and one expression chooses over its tree again at each
// run: the entries live in blocks that Clear keeps (their strings keep their room), a small
// table is searched straight through and only a large one (a long AND chain) keeps a hash index
// (of its own: a node-based map would allocate per node at each run).
// References Write hands out stay good until Clear.
class TKDBOptimizeChoices final {
 public:
  TKDBOptimizeChoices() = default;
  // A copy holds the entries in use only.
  TKDBOptimizeChoices(const TKDBOptimizeChoices& Other);
  TKDBOptimizeChoices& operator=(const TKDBOptimizeChoices&) = delete;

  // The node's choice, or the defaults when none was written.
  const TKDBNodeChoice& Read(const TKDBExprToken* Node) const {
    const TEntry* entry = Find(Node);
    return entry != nullptr ? entry->Choice : None();
  }
  // The node's choice to write, made with the defaults on first use.
  TKDBNodeChoice& Write(const TKDBExprToken* Node) {
    if (FLast != nullptr && FLast->Node == Node) return FLast->Choice;
    if (TEntry* found = Find(Node)) return found->Choice;
    return Add(Node);
  }
  bool Empty() const { return FCount == 0; }

  // The operands Node is evaluated in: those the optimiser arranged, else the node's own. While
  // no node is arranged (most conditions) neither looks the node up.
  TKDBExprToken* LeftOf(const TKDBExprToken* Node) const {
    if (!FArranged) return Node->ReadLeftToken();
    const TEntry* entry = Find(Node);
    return entry != nullptr && entry->Choice.ArrangedLeft != nullptr ? entry->Choice.ArrangedLeft
                                                                     : Node->ReadLeftToken();
  }
  TKDBExprToken* RightOf(const TKDBExprToken* Node) const {
    if (!FArranged) return Node->ReadRightToken();
    const TEntry* entry = Find(Node);
    return entry != nullptr && entry->Choice.ArrangedRight != nullptr ? entry->Choice.ArrangedRight
                                                                      : Node->ReadRightToken();
  }
  // An AND node, whose choice (an entry of this table, from Write) is Choice, is evaluated with
  // Left first, then Right: both nodes of its tree.
  void Arrange(TKDBNodeChoice& Choice, TKDBExprToken* Left, TKDBExprToken* Right) {
    Choice.ArrangedLeft = Left;
    Choice.ArrangedRight = Right;
    FArranged = true;
  }
  // The operator Node is evaluated with: mirrored for a turned comparison, else the node's own.
  TKDBTokenOperator OperatorOf(const TKDBExprToken* Node) const {
    if (!FArranged) return Node->ReadTokenOperator();
    const TEntry* entry = Find(Node);
    return entry != nullptr && entry->Choice.Turned ? MirroredComparison(Node->ReadTokenOperator())
                                                    : Node->ReadTokenOperator();
  }
  // The comparison Node is read the other way round: its right operand first.
  void Turn(const TKDBExprToken* Node) {
    TKDBNodeChoice& choice = Write(Node);
    Arrange(choice, Node->ReadRightToken(), Node->ReadLeftToken());
    if (!choice.Turned) ++FTurnedCount;
    choice.Turned = true;
  }
  // How many comparisons are turned.
  size_t TurnedCount() const { return FTurnedCount; }
  // Whether any node's operands were arranged since the last Clear.
  bool Arranged() const { return FArranged; }

  // Forgets every choice; the room stays for the next ones.
  void Clear() noexcept {
    FCount = 0;
    FTurnedCount = 0;
    FArranged = false;
    std::fill(FSlots.begin(), FSlots.end(), 0u);
    FLast = nullptr;
  }
  // The defaults every unreached node reads as.
  static const TKDBNodeChoice& None() {
    static const TKDBNodeChoice none;
    return none;
  }

 private:
  struct TEntry {
    const TKDBExprToken* Node = nullptr;
    TKDBNodeChoice Choice;
  };
  static constexpr size_t BlockSize = 8;
  // Up to this many entries are searched straight through; past it FSlots finds them.
  static constexpr size_t LinearCount = 16;
  using TBlock = std::array<TEntry, BlockSize>;

  TEntry& At(size_t Place) const { return (*FBlocks[Place / BlockSize])[Place % BlockSize]; }
  TEntry* Find(const TKDBExprToken* Node) const;
  // A new entry for Node, with the defaults.
  TKDBNodeChoice& Add(const TKDBExprToken* Node);
  // FSlots' first slot to look at for Node.
  size_t SlotOf(const TKDBExprToken* Node) const {
    return static_cast<size_t>((reinterpret_cast<uintptr_t>(Node) * 0x9E3779B97F4A7C15ull) >> 32) &
           (FSlots.size() - 1);
  }
  // Puts the entry at Place in FSlots, first making room when they would be over half full.
  void Index(size_t Place);

  std::vector<std::unique_ptr<TBlock>> FBlocks;  // owned; entries [0, FCount) in use
  size_t FCount = 0;
  // The index past LinearCount entries: open addressing over a power-of-two number of slots, each
  // the place of an entry plus one, 0 for an empty slot; at most half of them full. Kept zeroed
  // (its room kept) while LinearCount entries or fewer are in use.
  std::vector<uint32_t> FSlots;
  // The entry found or made last (in use), or null: the optimiser reads a node's choice several
  // times over in a row.
  mutable TEntry* FLast = nullptr;
  // Some entry holds arranged operands.
  bool FArranged = false;
  // Entries marked Turned.
  size_t FTurnedCount = 0;
};

inline TKDBOptimizeChoices::TKDBOptimizeChoices(const TKDBOptimizeChoices& Other) {
  for (size_t place = 0; place < Other.FCount; ++place) {
    const TEntry& entry = Other.At(place);
    Write(entry.Node) = entry.Choice;
  }
  FArranged = Other.FArranged;
  FTurnedCount = Other.FTurnedCount;
}

inline TKDBOptimizeChoices::TEntry* TKDBOptimizeChoices::Find(const TKDBExprToken* Node) const {
  if (FLast != nullptr && FLast->Node == Node) return FLast;
  if (FCount > LinearCount) {
    for (size_t slot = SlotOf(Node);; slot = (slot + 1) & (FSlots.size() - 1)) {
      const uint32_t kept = FSlots[slot];
      if (kept == 0) return nullptr;
      TEntry& entry = At(kept - 1);
      if (entry.Node == Node) return FLast = &entry;
    }
  }
  size_t left = FCount;
  for (const std::unique_ptr<TBlock>& block : FBlocks) {
    const size_t count = left < BlockSize ? left : BlockSize;
    for (size_t place = 0; place < count; ++place)
      if ((*block)[place].Node == Node) return FLast = &(*block)[place];
    left -= count;
    if (left == 0) break;
  }
  return nullptr;
}

inline TKDBNodeChoice& TKDBOptimizeChoices::Add(const TKDBExprToken* Node) {
  if (FCount == FBlocks.size() * BlockSize) FBlocks.push_back(std::make_unique<TBlock>());
  TEntry& entry = At(FCount);
  entry.Node = Node;
  // A kept entry takes the defaults, its strings keeping their room.
  TKDBNodeChoice& choice = entry.Choice;
  choice.OptimizeType = OptimizeRowScan;
  choice.LastOptimizeType = 0;
  choice.OptimizeCount = 0;
  choice.OptimizeCost = 0;
  choice.OptimizeName.clear();
  choice.OptimizeHintName.clear();
  choice.OptimizeNumber = -1;
  choice.Direct = false;
  choice.ArrangedLeft = nullptr;
  choice.ArrangedRight = nullptr;
  choice.Turned = false;
  ++FCount;
  FLast = &entry;
  if (FCount == LinearCount + 1) {
    for (size_t place = 0; place < FCount; ++place) Index(place);
  } else if (FCount > LinearCount) {
    Index(FCount - 1);
  }
  return choice;
}

inline void TKDBOptimizeChoices::Index(size_t Place) {
  if ((Place + 1) * 2 > FSlots.size()) {
    FSlots.assign(std::max<size_t>(64, FSlots.size() * 2), 0u);
    for (size_t earlier = 0; earlier < Place; ++earlier) Index(earlier);
  }
  size_t slot = SlotOf(At(Place).Node);
  while (FSlots[slot] != 0) slot = (slot + 1) & (FSlots.size() - 1);
  FSlots[slot] = static_cast<uint32_t>(Place + 1);
}

}  // namespace kdb
