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
class TKDBIndexNavigator;
class TKDBRowValues;

// The keys of one index waiting to be built.
//
// Keys whose every column orders as one number (integers, dates, times, intervals, decimals,
// booleans, floats) are kept compact, as those numbers with a null flag, and ordered as the
// values order them (NULL first, NaN after every number, a descending column reversed); other
// keys are kept as copies of their values in the form the index stores them.
//
// States: collecting (Add) -> Build or InsertInOrder -> empty again. Build needs the index
// file's active index to be this index with an empty tree (601 otherwise). A failure inside
// Build leaves the tree empty (its root is set last) with the pages written so far lost to the
// file: it serves only tables that are dropped whole when their filling fails, or a batch whose
// abort takes the file back.
class TKDBIndexBuilder final {
 public:
  // Index is borrowed and outlives the builder.
  TKDBIndexBuilder(int32_t CharacterSetToUse, TKDBIndex* Index);
  TKDBIndexBuilder(const TKDBIndexBuilder&) = delete;
  TKDBIndexBuilder& operator=(const TKDBIndexBuilder&) = delete;

  // Keeps Key's values (the index's key columns, in order) and RowID, for the row RowNumber.
  void Add(TKDBKeyValues& Key, int32_t RowNumber);
  // The same for a compact key read straight from the row's values, as the key a table builds
  // from them would hold it (no key object made per row). False, nothing kept: the key is not
  // compact, and the caller adds it through a key.
  bool AddRow(TKDBRowValues& Row, int32_t RowNumber);
  int32_t ReadCount() const { return static_cast<int32_t>(FEntries.size()); }
  // Bytes the kept keys take, as near as their sizes tell.
  int64_t ReadMemoryUsed() const { return FMemoryUsed; }
  // Every kept key into File's active index; the builder is empty afterwards.
  void Build(TKDBIndexManager& File);
  // Every kept key into Navigator's index, which may hold entries, in key order by the
  // navigator's runs (TKDBIndexNavigator::InsertRun): the keys that land in one leaf go in with
  // one descent, and the leaves split as inserts split them. Empty afterwards, also when an
  // insert fails (the caller's batch then takes the tree back).
  void InsertInOrder(TKDBIndexNavigator& Navigator);
  void Clear();

 private:
  // How a compact key column keeps its value: the raw number of its data type.
  enum TKDBCellKind : uint8_t { ckBoolean, ckSmallInt, ckInteger, ckLargeInt, ckCurrency, ckDouble };
  struct TCell {
    int64_t Bits = 0;  // the integer, or the double's bits
    bool Null = true;
  };
  struct TEntry {
    int32_t RowID = 0;
    int32_t Number = 0;
  };
  // An entry of a level being written: a kept key and the row or child page it names.
  struct TLevelEntry {
    int32_t Entry = 0;
    int32_t Number = 0;
  };

  // A compact column's value as kept for key column Position.
  TCell MakeCell(TKDBValue& Value, size_t Position) const;
  // MakeCell's cell read straight from a row value's slot; False, Cell unset, for any value
  // whose slot the raw reads must look at through their checks (MakeCell then reads it).
  bool ReadSlotCell(TKDBValue& Value, size_t Position, TCell& Cell) const;
  // Key values of entries Left and Right compared, RowIDs aside.
  int32_t CompareKeys(int32_t Left, int32_t Right);
  // Compact: Entry's key as Words, one a column then one of RowID and Entry, which order as
  // CompareKeys and RowID do: 0 for NULL, a number with its sign bit turned (a negative double's
  // other bits too; -0 as 0, every NaN as one past infinity), all bits turned for a descending
  // column. False for the one large integer whose word would be NULL's.
  bool KeyWords(size_t Entry, uint64_t* Words) const;
  // The entry numbers in key order (ties by RowID), sorted as whole words, and by position in
  // that order whether each starts a new key: equal column words are equal keys, as
  // CompareKeys tells them. False (both untouched) for keys that are not compact, have over
  // four columns or a value KeyWords refuses.
  bool SortByWords(std::vector<int32_t>& Order, std::vector<uint8_t>& NewKeys) const;
  // The entry numbers in key order (ties by RowID), by CompareKeys.
  void SortByValues(std::vector<int32_t>& Order);
  // Entry's key values into Key's current key entry, just cleared: the copy kept, or (compact)
  // its numbers written as the column's type, a NULL left as the clearing left it.
  void WriteKey(int32_t Entry, TKDBIndexKey& Key);
  // A compact entry's numbers into a key list of the index's own values, its other columns NULL.
  void WriteValues(int32_t Entry, TKDBIndexKeyValues& Key) const;
  // A compact column's cell, not NULL, into Value as the column's type (Position: its column).
  void WriteCellValue(TKDBValue& Value, size_t Position, const TCell& Cell) const;
  // Compact: where each key column's slot lies in a key's value bytes, when every column's value
  // can be laid down as StoreRaw* leaves it (not a decimal, which is rounded to its scale; a slot
  // with room for the flag and the number); False (FSlotPlaces empty) otherwise.
  bool TakeSlotPlaces(TKDBIndexKey& Key);
  // Entry's key values as bytes into a key entry's zeroed value bytes, at FSlotPlaces.
  void WriteKeyBytes(int32_t Entry, uint8_t* KeyBytes) const;
  // Writes one level of the tree; answers the entries of the level above, empty when this level
  // was one page, the root. NewKeys: whether each entry of Level starts a new key, when known
  // (one for each entry); otherwise CompareKeys tells.
  std::vector<TLevelEntry> BuildLevel(TKDBIndexManager& File, const std::vector<TLevelEntry>& Level,
                                      bool Leaves, TKDBIndexKey& Key, std::vector<uint8_t> NewKeys);

  int32_t FCharacterSet;
  TKDBIndex* FIndex;  // borrowed
  bool FCompact = true;
  std::vector<TKDBCellKind> FKinds;  // compact: by key column
  std::vector<uint8_t> FDescending;  // compact: by key column
  std::vector<int32_t> FPositions;   // compact: the row value of each key column
  bool FKeepsRowID = false;          // whether a key holds its row's RowID (as a table's keys of this index)
  std::vector<TEntry> FEntries;
  std::vector<TCell> FCells;                                        // compact: FKinds.size() per entry
  std::vector<std::unique_ptr<TKDBContainedIndexKeyValues>> FKeys;  // otherwise: one per entry
  std::vector<int32_t> FSlotPlaces;  // compact: a key column's slot offset in the key, while built
  int32_t FKeySize = 0;              // the key's value bytes, with FSlotPlaces
  int64_t FEntryCost = 0;
  int64_t FMemoryUsed = 0;
};

}  // namespace kdb
