// Building an index at once: the keys of rows written while no one reads the index are kept in
// memory, sorted by the index's own key order (equal keys by RowID, where inserts one by one
// would place them) and written into the empty tree as full leaves from left to right, then
// each level above from the first entries of the level below, up to one root.
// The tree it leaves answers every search and walk exactly as the one-by-one inserts would.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/storage/kdbstorage_indexkey.h"
#include "engine/storage/kdbstorage_indexpage.h"

namespace kdb {

class TKDBIndex;
class TKDBIndexManager;

// The keys of one index waiting to be built.
//
// States: collecting (Add) -> Build -> empty again. Build needs the index file's active index
// to be this index with an empty tree (601 otherwise). A failure inside Build leaves the tree
// empty (its root is set last) with the pages written so far lost to the file: it serves only
// tables that are dropped whole when their filling fails.
class TKDBIndexBuilder final {
 public:
  // Index is borrowed and outlives the builder.
  TKDBIndexBuilder(int32_t CharacterSetToUse, TKDBIndex* Index);
  TKDBIndexBuilder(const TKDBIndexBuilder&) = delete;
  TKDBIndexBuilder& operator=(const TKDBIndexBuilder&) = delete;

  // Keeps a copy of Key's values, in the form the index stores, with its RowID, for the row
  // RowNumber.
  void Add(TKDBKeyValues& Key, int32_t RowNumber);
  int32_t ReadCount() const { return static_cast<int32_t>(FEntries.size()); }
  // Bytes the kept keys take, as near as their sizes tell.
  int64_t ReadMemoryUsed() const { return FMemoryUsed; }
  // Every kept key into File's active index; the builder is empty afterwards.
  void Build(TKDBIndexManager& File);
  void Clear();

 private:
  struct TEntry {
    std::unique_ptr<TKDBContainedIndexKeyValues> Key;  // owned, RowID included
    int32_t Number = 0;
  };
  // Writes one level of the tree from Level's entries (ascending); answers the entries of the
  // level above, empty when this level was one page, the root.
  std::vector<TKDBIndexFillEntry> BuildLevel(TKDBIndexManager& File, std::vector<TKDBIndexFillEntry>& Level,
                                             bool Leaves, TKDBIndexKey& Key);

  int32_t FCharacterSet;
  TKDBIndex* FIndex;  // borrowed
  std::vector<TEntry> FEntries;
  int64_t FEntryCost = 0;
  int64_t FMemoryUsed = 0;
};

}  // namespace kdb
