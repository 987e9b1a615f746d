// The readers behind a cursor's filters. The rowset navigator scans the row file in row-number
// order and asks a per-row predicate (row scans of conditions no index serves, key ranges of a
// row set and their listed keys, the live rows); the index navigator walks one index over the
// keys a condition (or a key range made of several) selects, from a descent to the first of
// them to the first key past them, scans whole indexes and text indexes, and estimates how many
// rows a condition selects without reading any. Other writers are never shut out: row scans
// give up the table's read lock every 250 ms, and an index walk that finds the index changed
// under it starts over.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "engine/base/kdbcommon_bitmap.h"
#include "engine/base/kdbstring_words.h"
#include "engine/exec/kdbexec_progress.h"
#include "engine/sql/kdbexpr_token.h"
#include "engine/storage/kdbstorage_indexkey.h"
#include "engine/storage/kdbstorage_indexnav.h"
#include "engine/storage/kdbstorage_rowset.h"

namespace kdb {

class TKDBFilterRowsetNavigator;
class TKDBLocalCursor;
class TKDBLocalFilter;

// What a row scan asks of each live row: whether it passes. Row is bound to the stored row for
// the call only.
using TKDBFilterRowPredicate = std::function<bool(TKDBRowValues& Row)>;

// What an index walk or estimate selects, as the condition's value side evaluated to. Every
// pointer is borrowed for the call. A condition token fills it after its value side was
// evaluated: Operator is the token's operator; a comparison's right side gives one list (its
// value, or a row value's element values in order); BETWEEN gives its two bounds and IN its
// items, one list each; LIKE gives the pattern's value and the first character of the escape
// argument's literal text; PartialLength is the token's and CaseInsensitive the compared
// column's IgnoreCase.
struct TKDBFilterIndexCondition {
  // toEQ, toNE, toLT, toLE, toGT, toGE; toBETWEEN, toNOTBETWEEN, toIN, toNOTIN, toISNULL,
  // toISNOTNULL, toLIKE, toNOTLIKE; toMIN and toMAX (the row of the lowest or highest key).
  TKDBTokenOperator Operator = toNONE;
  // Comparisons: one list, the compared value or a row value's elements, matched with the
  // leading key columns. BETWEEN: the lower and the upper bound. IN: one list per item.
  std::vector<TKDBValues*> Operands;
  // LIKE and NOT LIKE: the pattern (null, or a NULL value: a NULL pattern) and its escape
  // character (0: none).
  TKDBValue* Pattern = nullptr;
  char16_t EscapeChar = 0;
  // Leading characters compared (0: whole values) and the compared column's case-insensitivity.
  int32_t PartialLength = 0;
  bool CaseInsensitive = false;
  // IS NULL and IS NOT NULL: how many leading key columns are tested.
  int32_t KeyValueCount = 1;
};

// The keys of one index that an AND of conditions on its leading columns selects: equal values
// on the first key columns, then bounds on the next one, or an IN list there (one range per
// item). Keys are walked from a descent to the range's start up to the first key past its end;
// a key is kept when every bound holds for it (a key with a NULL in a bounded column never is).
// Bounds compare in value order with the key column's collation, as the key comparison of the
// index does; the key column's direction decides which end of a bound lies first.
struct TKDBFilterKeyRange {
  struct TBound {
    int32_t Column = 0;  // the key column it bounds
    // toEQ, toLT, toLE, toGT, toGE, or toBETWEEN (Value the lower bound, High the upper one).
    TKDBTokenOperator Operator = toEQ;
    TKDBValue* Value = nullptr;  // borrowed from whoever made the range
    TKDBValue* High = nullptr;
    // toEQ on text: the leading characters compared (a LIKE prefix); 0 the whole value.
    int32_t PartialLength = 0;
  };
  std::vector<TBound> Bounds;
  // An IN list on key column PointColumn (-1: none): a range per item, the item an equality
  // there. Items are borrowed; a NULL item selects nothing.
  int32_t PointColumn = -1;
  std::vector<TKDBValue*> Points;
};

// The keys of one index over the rows of a sparse filter result, in index order, each copied from
// its row with that row's number (the RowID of the key included where the index orders by it).
// Complete: every live row of the bitmap it was made from is listed (a list past MaximumKeys is
// given up, empty and not complete).
// Generation tells one listing from every other one in the process (0: none yet), so that a
// reader of the list can tell that what it remembered of it still holds. Key objects of entries
// dropped by a later, shorter listing stay in Spare for the next one: a prepared statement lists
// its rows at every execution, and the keys' buffers then need no allocation.
struct TKDBFilterKeyList {
  struct TEntry {
    std::unique_ptr<TKDBContainedIndexKeyValues> Key;
    int32_t RowNumber = 0;
  };
  size_t MaximumKeys = 0;
  bool Complete = false;
  uint64_t Generation = 0;
  std::vector<TEntry> Entries;
  std::vector<std::unique_ptr<TKDBContainedIndexKeyValues>> Spare;
  const TKDBIndex* SpareIndex = nullptr;  // the index Spare's keys were made for; compared only

  // Empties the list (not complete) under a new generation; the entries' keys go to Spare, up
  // to MaximumSpareKeys of them (a long list is rare and should not keep its memory).
  static constexpr size_t MaximumSpareKeys = 1024;
  void Clear() noexcept;
};

// Two keys of one index in index order: their values, then their RowIDs.
int32_t CompareListedKeys(TKDBKeyValues& A, TKDBKeyValues& B);

// Gives up the table's read lock of a row scan: answers False to the interval check once per
// 250 ms of scanning, and never stops or reports anything.
class TKDBFilterRowsetNavigatorLockProgress final : public TKDBQuietProgress {
 public:
  static constexpr uint32_t LockInterval = 250;

  // RowsetNavigator is borrowed: the navigator that owns this progress object.
  explicit TKDBFilterRowsetNavigatorLockProgress(TKDBFilterRowsetNavigator* RowsetNavigator)
      : FRowsetNavigator(RowsetNavigator) {
    WriteInterval(LockInterval);
  }

  TKDBFilterRowsetNavigator* ReadRowsetNavigator() const { return FRowsetNavigator; }
  bool DoProgress() override { return false; }
  bool DoAbortCheck() override { return true; }

 private:
  TKDBFilterRowsetNavigator* FRowsetNavigator;  // borrowed: the owner
};

// Row scans of one filter over its cursor's table.
//
// Every scan reads under the table's read lock, which it takes when the caller does not hold
// it. Each time 250 ms of scanning passed (the clock looked at in strides of rows, see
// TKDBClockStride) it releases the lock after the row in hand (a writer
// waiting for the table gets in then) and takes it again before the next row, looking at the
// files: rows another session changed meanwhile are read as they are now, and the table's
// counters move, so the cursor builds its bitmaps again at its next operation. The lock is held
// when a scan ends; the cursor's operation frame gives it back.
// Bits above the bitmap's bit count are never set. A scan aborted through the owner's progress
// check answers False and leaves what it built so far.
class TKDBFilterRowsetNavigator : public TKDBRowsetNavigator {
 public:
  // OwnerFilter is borrowed and outlives the navigator (the filter owns it).
  explicit TKDBFilterRowsetNavigator(TKDBLocalFilter& OwnerFilter);
  ~TKDBFilterRowsetNavigator() override;

  TKDBLocalFilter& ReadFilter() const { return FFilter; }
  TKDBFilterRowsetNavigatorLockProgress& ReadLockProgress() const { return *FFilterLockProgress; }

  // UpperOperator toAND: only the rows whose bit is set are tested, and a deleted row or one
  // Predicate refuses loses its bit. Otherwise the bitmap becomes exactly the live rows
  // Predicate accepts.
  bool BuildUnoptimizedBitmap(TKDBSparseBitmap& Bitmap, TKDBTokenOperator UpperOperator,
                              const TKDBFilterRowPredicate& Predicate, bool WantProgress);
  // StartKeyValues and EndKeyValues become the lowest and highest key of index IndexNumber over
  // the live rows of Bitmap (unchanged when it has none); Bitmap itself is not changed. With
  // Listed, the keys of those rows are also listed in index order (up to its MaximumKeys).
  bool BuildUnoptimizedRangeBitmap(TKDBSparseBitmap& Bitmap, int32_t IndexNumber,
                                   TKDBKeyValues& StartKeyValues, TKDBKeyValues& EndKeyValues,
                                   bool WantProgress, TKDBFilterKeyList* Listed = nullptr);
  // toAND: the set bits of deleted rows are cleared; otherwise the bitmap becomes the live rows.
  bool BuildNonDeletedBitmap(TKDBSparseBitmap& Bitmap, TKDBTokenOperator Operator, bool WantProgress);

 private:
  // Which rows a scan visits, in ascending order, and what becomes of the bitmap: every live
  // row (the bitmap becomes the rows Visit accepts); the rows whose bit is set (a row Visit
  // refuses, a deleted row and a bit past the row file's end lose their bit); or the rows whose
  // bit is set, read only (the bitmap stays as it is; deleted rows are not visited).
  enum TScanRows { srEveryRow, srSetBits, srReadSetBits };
  using TRowVisit = std::function<bool(TKDBRowValues& Row)>;
  bool ScanRows(TKDBSparseBitmap& Bitmap, TScanRows Rows, const TRowVisit& Visit, bool WantProgress);
  // The table's read lock, taken (and the files looked at) when it is not held.
  void EnsureReadLock();

  TKDBLocalFilter& FFilter;  // borrowed: the owner
  // A scanned row read from the block cache; before the values, which may stay bound to it.
  std::unique_ptr<TKDBRowsetRow> FBlockRow;
  // A read-only scan's rows, its bitmap's set bits (kept for the next scan's use of the memory).
  std::vector<int32_t> FSetRows;
  // The row positions of the listed index's key values (a listing's, kept for the next one).
  std::vector<int32_t> FKeyPositions;
  std::unique_ptr<TKDBRowsetRowValues> FSearchRowValues;
  int32_t FScanRowNumber = 0;  // the row a scan's visit is looking at
  std::unique_ptr<TKDBFilterRowsetNavigatorLockProgress> FFilterLockProgress;
};

// Walks, scans and estimates of one filter over one index of its cursor's table.
//
// Walks read the keys a condition selects and set the bits of their rows (keys with a NULL in a
// compared column are skipped except where a walk is about NULLs). On an index whose first
// column is descending the same value ranges lie in mirrored places, and walks and estimates
// mirror with them. Every walk, scan and estimate starts over from its beginning, with the
// bitmap cleared, when the index changed under it. Walks of optimised conditions never abort;
// full index and text scans check the owner's progress after every key.
class TKDBFilterIndexNavigator final : public TKDBIndexNavigator {
 public:
  // OwnerFilter is borrowed and outlives the navigator (the filter owns it); Number is the
  // index's position in the cursor's table.
  TKDBFilterIndexNavigator(TKDBLocalFilter& OwnerFilter, int32_t Number);
  ~TKDBFilterIndexNavigator() override;

  TKDBLocalFilter& ReadFilter() const { return *FFilter; }
  // A spare navigator a freed filter left with its cursor (TKDBLocalCursor's spare filter
  // navigators): Park lets go of the search values its owner bound (they may lie in the owner's
  // tree, which goes), Rebind gives it to another filter of that cursor, which reads the same
  // index of the same table.
  void Park() noexcept;
  void Rebind(TKDBLocalFilter& OwnerFilter) { FFilter = &OwnerFilter; }
  // The index read, as the table's catalog held it when the navigator was made. Borrowed.
  TKDBIndex* ReadIndex() const { return FIndex; }
  bool ReadDescending() const { return FDescending; }
  bool ReadTextIndex() const { return FTextIndex; }

  // Estimated rows; never reads a row. The read lock the index reads take is given back.
  int32_t CountOptimized(const TKDBFilterIndexCondition& Condition);
  int32_t CountOptimizedContains(const TKDBWordList& SearchWordList);
  int32_t CountUnoptimized();

  // Bitmap (its bit count kept) becomes the rows of the keys Condition selects.
  bool BuildOptimizedBitmap(TKDBSparseBitmap& Bitmap, const TKDBFilterIndexCondition& Condition,
                            bool WantProgress);
  // The rows of the keys inside the owner range filter's start and end keys (no NULL test).
  bool BuildOptimizedRangeBitmap(TKDBSparseBitmap& Bitmap, bool WantProgress);
  // A text index searched word by word (a trailing "*" searches a prefix); the words' rows are
  // combined by AND for toCONTAINS and toNOTCONTAINS, by OR for the ANY forms. The complement
  // of the NOT forms is the caller's.
  bool BuildOptimizedContainsBitmap(TKDBSparseBitmap& Bitmap, TKDBTokenOperator Operator,
                                    const TKDBWordList& SearchWordList, bool WantProgress);
  // Whole-index scans: LIKE and NOT LIKE by pattern, NOT IN, and the row of the lowest (toMIN)
  // or highest (toMAX) non-NULL key (with UpperOperator toAND among Bitmap's rows only); any
  // other condition leaves Bitmap and answers True.
  bool BuildUnoptimizedBitmap(TKDBSparseBitmap& Bitmap, TKDBTokenOperator UpperOperator,
                              const TKDBFilterIndexCondition& Condition, bool WantProgress);
  // Every key's text matched with each word as a pattern ("*" any run); combined as above.
  bool BuildUnoptimizedContainsBitmap(TKDBSparseBitmap& Bitmap, TKDBTokenOperator Operator,
                                      const TKDBWordList& SearchWordList, bool WantProgress);
  // Every key's rows: the live rows.
  bool BuildNonDeletedBitmap(TKDBSparseBitmap& Bitmap, bool WantProgress);
  // The rows of the keys in Range: a descent to its start and a walk that stops past its end
  // (never aborts). The read lock is held afterwards, as after every walk.
  void BuildKeyRangeBitmap(TKDBSparseBitmap& Bitmap, const TKDBFilterKeyRange& Range);
  // The rows of the keys equal to an equality's operand list (Condition's operator toEQ), in
  // index order (a key's rows by RowID), listed instead of set in a bitmap: the seek of a join
  // for one outer row. Nothing for a NULL operand; keys with a NULL in a compared column are
  // skipped. Starts over when the index changed under it; the read lock is held afterwards.
  void ListEqualRows(std::vector<int32_t>& Rows, const TKDBFilterIndexCondition& Condition);
  // ListEqualRows for a caller that has seen the operator toEQ and a first operand list whose
  // values hold no NULL.
  void ListEqualRowsNotNull(std::vector<int32_t>& Rows, const TKDBFilterIndexCondition& Condition);
  // Estimated rows of Range, from the index tree (never reads a row); the read lock the index
  // reads take is given back.
  int32_t CountKeyRange(const TKDBFilterKeyRange& Range);

 private:
  // What a walk does with the key in hand.
  enum TKeyStep { ksSet, ksSkip, ksStop };
  using TKeyVisit = std::function<TKeyStep(TKDBIndexKey& Key)>;
  // For a walk whose visit reads each key's order off its entry in place: the keys from the
  // one in hand on, in the walk's direction on its leaf, that the visit would not stop at, and
  // in NullOffset the place in each key entry of the byte that is 0 for a key it skips (-1: it
  // skips none). Count -1 where the keys must be visited one by one.
  struct TKeyRun {
    int32_t Count = -1;
    int32_t NullOffset = -1;
  };
  using TRunCount = std::function<TKeyRun(TKDBIndexKey& Key, bool Forward)>;
  // One try of a walk or scan; FoundChanges asks for a fresh start.
  using TAttempt = std::function<bool(bool& FoundChanges)>;

  // Repeats Attempt, clearing Bitmap (its bit count kept) before each try, until one ends
  // without changes.
  bool Retry(TKDBSparseBitmap& Bitmap, const TAttempt& Attempt);
  int32_t RetryCount(const std::function<int32_t(bool& FoundChanges)>& Attempt);
  // From the position in hand forwards (backwards) while Visit does not answer ksStop. Answers
  // False when the owner's progress asked to stop (CheckAbort only). Where Run (borrowed, null
  // for none) counts the keys of a unique leaf, they are taken off its entries in one pass, as
  // their visits would take them.
  bool WalkFrom(TKDBSparseBitmap& Bitmap, bool Forward, bool CheckAbort, bool WantProgress,
                const TKeyVisit& Visit, bool& FoundChanges, const TRunCount* Run = nullptr);
  // The next (prior) key on the leaf in hand, taken as a move takes it on this navigator, which
  // has no range, no restricted key and accepts every row: both ends cleared and the entry's row
  // number checked. False, Key unmoved, where the move must decide: at the leaf's end (the next
  // leaf is fetched and checked), or with no entries counted (its validation clears the position).
  // Key is the navigator's own key; RowNumber receives the checked row number of the entry it
  // stepped onto.
  bool StepOnLeaf(TKDBIndexKey& Key, bool Forward, int32_t& RowNumber);
  // From the index's end holding the lowest (highest) values: First or Last by direction.
  bool WalkFromLow(TKDBSparseBitmap& Bitmap, const TKeyVisit& Visit, bool& FoundChanges,
                   const TRunCount* Run = nullptr);
  bool WalkFromHigh(TKDBSparseBitmap& Bitmap, const TKeyVisit& Visit, bool& FoundChanges,
                    const TRunCount* Run = nullptr);
  // Search, then forwards while the key compares equal with Values.
  void WalkEqual(TKDBSparseBitmap& Bitmap, TKDBValues& Values, int32_t PartialLength, bool CaseInsensitive,
                 int32_t KeyCount, bool& FoundChanges);
  // The whole index from First; CheckAbort after every key.
  bool ScanAll(TKDBSparseBitmap& Bitmap, bool WantProgress, const TKeyVisit& Visit, bool& FoundChanges);
  // The literal prefix of a LIKE pattern (or a search word) becomes the one-value search key
  // FKeyValues; answers its partial length (0: the whole text) and the prefix in Prefix.
  int32_t SetPrefixKey(KStringView Pattern, char16_t Wildcard, char16_t EscapeChar, KString& Prefix);
  // The search key FKeyValues := Count NULL values (the key IS NULL looks for).
  void SetNullKey(int32_t Count);
  // The first key column's collation, ignoring case also when CaseInsensitive.
  int32_t KeyCollation(bool CaseInsensitive) const;
  // One part per word, the first assigned, the others ANDed (toCONTAINS, toNOTCONTAINS) or ORed;
  // Part answers False when aborted, and that part is not combined.
  using TWordPart = std::function<bool(TKDBSparseBitmap& Part, const TKDBWord& Word, bool& FoundChanges)>;
  bool CombineWords(TKDBSparseBitmap& Bitmap, TKDBTokenOperator Operator, const TKDBWordList& SearchWordList,
                    const TWordPart& Part);
  // A bound of a key range on a SMALLINT, INTEGER or BIGINT key column by integer values, read
  // once per walk: each key's stored number is then compared with it in place, which orders
  // them as the value comparison does (any integer widths compare as 64-bit numbers). Direct
  // false: the bound is compared as values (text, a float or NULL bound, another column type).
  struct TIntegerBound {
    bool Direct = false;
    int32_t Offset = 0;  // the column's slot inside the key entry
    int32_t Width = 0;   // its integer's bytes: 2, 4 or 8
    int64_t Value = 0;
    int64_t High = 0;  // toBETWEEN's upper bound
  };
  // The integer forms of Range's bounds, one per bound in order, and of the IN item in force.
  struct TIntegerBounds {
    std::vector<TIntegerBound> Bounds;
    TIntegerBound Point;
  };
  // Bound's integer form for key column Column of Key's index: Value (and High, when not null)
  // must be not NULL and of an integer type.
  static TIntegerBound IntegerBoundOf(TKDBIndexKey& Key, int32_t Column, TKDBValue* Value, TKDBValue* High);
  // Where Key lies against Range's bounds in index order: ksSet inside, ksSkip before the
  // range, ksStop past it. Point: the IN item in force (null without one). Held (one bit per
  // bound, the first 64; null: none kept) carries along one forward walk the bounds on the first
  // key column, on a number, that a key of the walk has met on the side the walk leaves behind:
  // every later key's first column lies further on, so they are not compared again. Integers
  // (null: none) holds the bounds' integer forms, Point's among them.
  TKeyStep PlaceInRange(TKDBIndexKey& Key, const TKDBFilterKeyRange& Range, TKDBValue* Point,
                        uint64_t* Held = nullptr, const TIntegerBounds* Integers = nullptr);
  // Key column Column against Value in value order (a descending column not negated), as the
  // key comparison compares that column; Partial applies to text.
  static int32_t CompareKeyColumn(TKDBIndexKey& Key, int32_t Column, TKDBValue& Value, int32_t Partial);
  // The search values of Range's start (or end) in index order into FKeyValues; answers the
  // partial length of the last one. Point: the IN item in force.
  int32_t SetRangeKey(const TKDBFilterKeyRange& Range, TKDBValue* Point, bool AtStart);
  // The optimised walk of one condition (never aborts).
  void WalkCondition(TKDBSparseBitmap& Bitmap, const TKDBFilterIndexCondition& Condition, bool& FoundChanges);
  bool BuildMinMaxBitmap(TKDBSparseBitmap& Bitmap, TKDBTokenOperator UpperOperator,
                         const TKDBFilterIndexCondition& Condition, bool WantProgress);
  void EnsureReadLock();
  void ReleaseReadLock() noexcept;

  TKDBLocalFilter* FFilter;  // borrowed: the owner; never null (Rebind changes it)
  TKDBIndex* FIndex;         // borrowed from the table's catalog
  bool FDescending = false;
  bool FTextIndex = false;
  std::unique_ptr<TKDBIndexKeyValues> FKeyValues;           // search values, items of FPrefixKey
  std::unique_ptr<TKDBContainedIndexKeyValues> FPrefixKey;  // LIKE prefixes, words, the NULL key
  // A key range walk's integer bounds (BuildKeyRangeBitmap), kept for the next walk's memory.
  TIntegerBounds FIntegerBounds;
};

}  // namespace kdb
