// The optimiser's choices over one condition tree, node by node, kept beside the tree instead
// of on it: the tree stays the parse tree, and whoever optimised it (a filter's expression) owns
// the table. A rejected trial drops its table and leaves no trace on the nodes; a statement run
// again may share a table of choices that no value can change.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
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
struct TKDBNodeChoice {
  int32_t OptimizeType = OptimizeRowScan;
  int32_t LastOptimizeType = 0;
  int32_t OptimizeCount = 0;
  int64_t OptimizeCost = 0;
  KString OptimizeName;
  KString OptimizeHintName;
  int32_t OptimizeNumber = -1;
  bool Direct = false;
};

// The table of choices, keyed by node (compared only, never followed).
//
// A condition has a handful of nodes, and one expression chooses over its tree again at each
// run: the entries live in blocks that Clear keeps (their strings keep their room), a small
// table is searched straight through and only a large one (a long AND chain) keeps a hash index.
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
  // Forgets every choice; the room stays for the next ones.
  void Clear() noexcept {
    FCount = 0;
    FIndex.clear();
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
  // Up to this many entries are searched straight through; past it FIndex finds them.
  static constexpr size_t LinearCount = 16;
  using TBlock = std::array<TEntry, BlockSize>;

  TEntry& At(size_t Place) const { return (*FBlocks[Place / BlockSize])[Place % BlockSize]; }
  TEntry* Find(const TKDBExprToken* Node) const;
  // A new entry for Node, with the defaults.
  TKDBNodeChoice& Add(const TKDBExprToken* Node);

  std::vector<std::unique_ptr<TBlock>> FBlocks;  // owned; entries [0, FCount) in use
  size_t FCount = 0;
  // Node -> place, kept only while more than LinearCount entries are in use.
  std::unordered_map<const TKDBExprToken*, size_t> FIndex;
  // The entry found or made last (in use), or null: the optimiser reads a node's choice several
  // times over in a row.
  mutable TEntry* FLast = nullptr;
};

inline TKDBOptimizeChoices::TKDBOptimizeChoices(const TKDBOptimizeChoices& Other) {
  for (size_t place = 0; place < Other.FCount; ++place) {
    const TEntry& entry = Other.At(place);
    Write(entry.Node) = entry.Choice;
  }
}

inline TKDBOptimizeChoices::TEntry* TKDBOptimizeChoices::Find(const TKDBExprToken* Node) const {
  if (FLast != nullptr && FLast->Node == Node) return FLast;
  if (FCount > LinearCount) {
    const auto found = FIndex.find(Node);
    if (found == FIndex.end()) return nullptr;
    FLast = &At(found->second);
    return FLast;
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
  ++FCount;
  FLast = &entry;
  if (FCount == LinearCount + 1) {
    for (size_t place = 0; place < FCount; ++place) FIndex.emplace(At(place).Node, place);
  } else if (FCount > LinearCount) {
    FIndex.emplace(Node, FCount - 1);
  }
  return choice;
}

}  // namespace kdb
