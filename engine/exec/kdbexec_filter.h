// The filters of a local cursor: each filter keeps a bitmap of the physical rows it accepts, and
// a filter layer (TKDBLocalFilters) combines the bitmaps of its active filters into the cursor's
// filter bitmap. Key ranges and sequence ranges are filters of this kind; expression filters
// (kdbexec_exprfilter.h) are the others. Navigation never evaluates a filter: it walks the
// combined bitmap.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/base/kdbcommon_bitmap.h"
#include "engine/base/kdbcursor.h"
#include "engine/exec/kdbexec_filternav.h"
#include "engine/sql/kdbexpr_token.h"
#include "engine/storage/kdbstorage_indexkey.h"

namespace kdb {

class TKDBLocalCursor;
class TKDBRangeFilter;

// Execution types: the order of the kinds inside a layer.
constexpr int32_t ExecutionTypeRange = 0;
constexpr int32_t ExecutionTypeExpr = 1;
constexpr int32_t ExecutionTypeExprRange = 2;
constexpr int32_t ExecutionTypeSeqRange = 3;

// One filter of one cursor. Its bitmap has one bit per physical row number; a set bit means the
// row passes the filter. The bitmap is meaningful only while the filter is active and was last
// evaluated after the table's last change (the cursor re-evaluates on every detected change).
// ExecutionType fixes the filter's place among the kinds of a layer; OptimizeType (row scan,
// partial, index scan) its place among its own kind and whether it builds on the bitmaps of the
// filters before it (row scans and partial filters test only the rows those left).
class TKDBLocalFilter : public TKDBFilter {
 public:
  // Cursor is borrowed and outlives the filter.
  explicit TKDBLocalFilter(TKDBLocalCursor& Cursor, int32_t ExecutionType = ExecutionTypeExpr,
                           int32_t OptimizeType = OptimizeRowScan);
  ~TKDBLocalFilter() override;
  TKDBLocalFilter(const TKDBLocalFilter&) = delete;
  TKDBLocalFilter& operator=(const TKDBLocalFilter&) = delete;

  TKDBLocalCursor& ReadCursor() const { return *FCursor; }
  // A query manager keeps a finished live result's filters for its next cursor over the same
  // table: the filter is parked (Cursor null: no operation may run on it then) and later handed
  // to that cursor, which must be over the table the filter and its navigators were made for.
  void RebindCursor(TKDBLocalCursor* Cursor) { FCursor = Cursor; }
  int32_t ReadHandle() const { return FHandle; }
  void WriteHandle(int32_t Value) { FHandle = Value; }
  bool ReadActive() const { return FActive; }
  // Only on a change; deactivation clears the bitmap (an inactive filter holds no rows).
  virtual void WriteActive(bool Value);
  TKDBSparseBitmap& ReadBitmap() { return FBitmap; }
  int32_t ReadExecutionType() const { return FExecutionType; }
  int32_t ReadOptimizeType() const { return FOptimizeType; }
  void WriteOptimizeType(int32_t Value) { FOptimizeType = Value; }
  // Index in its layer and whether a later active filter builds on this one's bitmap, as the
  // layer's Validate last found them.
  int32_t ReadPosition() const { return FPosition; }
  void WritePosition(int32_t Value) { FPosition = Value; }
  bool ReadHasDependants() const { return FDependencies; }
  void WriteDependencies(bool Value) { FDependencies = Value; }
  // A range filter bounds index navigation; every other kind is an expression.
  bool IsRangeFilter() const { return FExecutionType != ExecutionTypeExpr; }

  // Fills the bitmap over rows 1..BitCount. False: stopped through progress.
  virtual bool Evaluate(int32_t BitCount, int32_t IndexNumber, bool ForceUpdate, bool WantProgress) = 0;
  // Builds the bitmap over its current bit count. UpperOperator toAND: the bitmap already holds
  // the rows the filters before it left, and only those can pass. The base ignores the upper
  // rows and evaluates afresh.
  virtual bool Update(TKDBTokenOperator UpperOperator, int32_t IndexNumberToUse, bool ForceUpdate,
                      bool WantProgress);
  // Whether a row with these values passes (active filters only are asked).
  virtual bool CheckRow(TKDBRowValues& RowValues) = 0;
  // After a write of the cursor: the row's bit follows the row.
  virtual void DeleteRow(int32_t RowNumber);
  virtual void ValidateRow(int32_t RowNumber, TKDBRowValues& RowValues);
  // Asked between the rows and keys of a scan that may be stopped: False stops it. The base
  // never stops; filters that evaluate for a session ask the session's progress.
  virtual bool CheckProgressInterval() { return true; }
  // The interval (ms) of that progress: a scan asks once per TKDBClockStride of it (0: every row).
  virtual uint32_t ReadProgressInterval() { return 0; }

  // The readers of this filter, made on first use and kept until the filter goes (or
  // FreeNavigators). Borrowed. An index navigator is taken from the cursor's spares when one
  // serves, and goes back to them when the filter lets it go while it has a cursor.
  TKDBFilterRowsetNavigator& ReadRowsetNavigator();
  TKDBFilterIndexNavigator& GetIndexNavigator(int32_t IndexNumber);
  void FreeNavigators() noexcept;

 private:
  TKDBLocalCursor* FCursor;  // borrowed: the owning cursor (its layer owns the filter); null while parked
  int32_t FHandle = 0;
  bool FActive = false;
  int32_t FExecutionType;
  int32_t FOptimizeType;
  int32_t FPosition = 0;
  bool FDependencies = false;
  TKDBSparseBitmap FBitmap{false, false, 0};
  std::unique_ptr<TKDBFilterRowsetNavigator> FRowsetNavigator;
  std::vector<std::unique_ptr<TKDBFilterIndexNavigator>> FIndexNavigators;  // by index number
};

// A key range over one index: the rows whose key lies between the start and end keys (both
// included; a key with fewer values than the index compares on its leading columns only).
class TKDBRangeFilter : public TKDBLocalFilter {
 public:
  explicit TKDBRangeFilter(TKDBLocalCursor& Cursor)
      : TKDBLocalFilter(Cursor, ExecutionTypeRange, OptimizeIndexScan) {}

  int32_t ReadIndexNumber() const { return FIndexNumber; }
  // Borrowed; null until Prepare.
  TKDBContainedIndexKeyValues* ReadStartKeyValues() const { return FStartKeyValues.get(); }
  TKDBContainedIndexKeyValues* ReadEndKeyValues() const { return FEndKeyValues.get(); }
  // Key buffers for index IndexNumber (made again only when the index changes).
  void Prepare(int32_t IndexNumber);
  // Gives up the key buffers (the cursor's active index changed). They are set aside: a later
  // Prepare for the same index takes them back reset, as if made anew.
  void Unprepare();
  // Takes in an active range filter (an inactive one changes nothing). The first one since this
  // filter was activated gives its index, keys and bitmap; each further one widens the keys to
  // the lowest start and highest end and narrows the bitmap to the intersection, so a bound
  // range both bounds the index walk and keeps exactly the rows every range admits.
  // TakeBitmap: FromFilter's bitmap is spent (rebuilt before it is read again), so a first
  // range's bitmap moves here instead of being copied; FromFilter then holds what this one held.
  void Assign(TKDBRangeFilter& FromFilter, bool TakeBitmap = false);
  // Deactivation also forgets what was assigned.
  void WriteActive(bool Value) override;

  bool Evaluate(int32_t BitCount, int32_t IndexNumber, bool ForceUpdate, bool WantProgress) override;
  bool CheckRow(TKDBRowValues& RowValues) override;
  // Where Key lies against the range: -1 before, 1 after, 0 inside.
  int32_t CompareKey(TKDBValues& Key);

 protected:
  TKDBRangeFilter(TKDBLocalCursor& Cursor, int32_t ExecutionType, int32_t OptimizeType)
      : TKDBLocalFilter(Cursor, ExecutionType, OptimizeType) {}

 private:
  int32_t FIndexNumber = -1;
  bool FAssigned = false;
  std::unique_ptr<TKDBContainedIndexKeyValues> FStartKeyValues;
  std::unique_ptr<TKDBContainedIndexKeyValues> FEndKeyValues;
  int32_t FKeyCount = 0;  // values in each buffer as made
  // The buffers Unprepare set aside, made for index FSpareIndexNumber with FSpareKeyCount values
  // each; null: none.
  int32_t FSpareIndexNumber = -1;
  int32_t FSpareKeyCount = 0;
  std::unique_ptr<TKDBContainedIndexKeyValues> FSpareStartKeyValues;
  std::unique_ptr<TKDBContainedIndexKeyValues> FSpareEndKeyValues;
};

// A range made from a very selective expression result: its bitmap is handed to it ready-made,
// and its keys become the lowest and highest key of those rows, so that index navigation walks
// only the keys in between.
//
// The keys of those rows are also listed in index order (while they are few), so that index
// navigation can go from one of them straight to the next instead of walking every key between
// the lowest and the highest: rows few in number may still lie far apart in the index.
class TKDBExprRangeFilter : public TKDBRangeFilter {
 public:
  // Rows past this many are not listed: navigation then walks the range.
  static constexpr size_t MaximumListedKeys = 65536;

  explicit TKDBExprRangeFilter(TKDBLocalCursor& Cursor)
      : TKDBRangeFilter(Cursor, ExecutionTypeExprRange, OptimizeRowScan) {}
  // The keys of the rows already in the bitmap become the range; nothing to evaluate.
  bool Evaluate(int32_t BitCount, int32_t IndexNumber, bool ForceUpdate, bool WantProgress) override;
  // The listed keys of the last Evaluate (Complete False: none listed). Borrowed.
  const TKDBFilterKeyList& ReadKeyList() const { return FKeyList; }
  // Forgets the listed keys (the filter is parked for another cursor).
  void ClearKeyList() noexcept { FKeyList.Clear(); }

 private:
  TKDBFilterKeyList FKeyList;
};

// The entries StartSequenceNumber..EndSequenceNumber (1-based, both included) of an index.
class TKDBSeqRangeFilter : public TKDBRangeFilter {
 public:
  explicit TKDBSeqRangeFilter(TKDBLocalCursor& Cursor)
      : TKDBRangeFilter(Cursor, ExecutionTypeSeqRange, OptimizeIndexScan) {}
  int32_t ReadStartSequenceNumber() const { return FStartSequenceNumber; }
  int32_t ReadEndSequenceNumber() const { return FEndSequenceNumber; }
  void SetSequenceNumbers(int32_t StartSeq, int32_t EndSeq) {
    FStartSequenceNumber = StartSeq;
    FEndSequenceNumber = EndSeq;
  }
  bool Evaluate(int32_t BitCount, int32_t IndexNumber, bool ForceUpdate, bool WantProgress) override;
  // The range counted over the rows set in Within (borrowed for the call; null: every row):
  // the rows the cursor's other filters leave, so that a range numbers what the cursor shows.
  void EvaluateWithin(int32_t BitCount, int32_t IndexNumber, const TKDBSparseBitmap* Within);
  // A row's membership depends on its neighbours' positions: only the bitmap tells.
  bool CheckRow(TKDBRowValues& RowValues) override;
  void ValidateRow(int32_t RowNumber, TKDBRowValues& RowValues) override;

 private:
  int32_t FStartSequenceNumber = 0;
  int32_t FEndSequenceNumber = 0;
};

// Filters a query manager keeps from a live result cursor being released for its next cursor
// over the same table, so that an execution of a prepared query does not make them and their
// navigators (index pages, row buffers) again. Parked filters are inactive, hold no condition
// bitmaps and belong to no cursor; the manager owns them until a cursor adopts them or it frees
// them, which it does while the table manager they were made over is still open.
struct TKDBParkedFilters {
  std::unique_ptr<TKDBLocalFilter> QueryFilter;  // a query filter (TKDBQueryFilter); null: none
  std::unique_ptr<TKDBExprRangeFilter> ExprRangeFilter;
};

// The filters of one layer of one cursor, in evaluation order; the list owns its filters.
// Invariants: handles are unique in the list; execution types never decrease along it (ranges,
// expressions, expression ranges, sequence ranges). A row-scan or partial filter's bitmap is
// built over the rows of the active filters before it, so changing one of those means building
// the later ones again (its Dependencies, as Validate last found them).
class TKDBLocalFilters : public TKDBBaseObject {
 public:
  TKDBLocalFilters() = default;
  // Frees the filters from the last to the first (a later filter may have been built on an
  // earlier one's rows).
  ~TKDBLocalFilters() override;
  TKDBLocalFilters(const TKDBLocalFilters&) = delete;
  TKDBLocalFilters& operator=(const TKDBLocalFilters&) = delete;

  int32_t ReadCount() const { return static_cast<int32_t>(FItems.size()); }
  TKDBLocalFilter* GetFilter(int32_t Index) const { return FItems[static_cast<size_t>(Index)].get(); }
  // The handle given out last; the next one follows it.
  int32_t ReadLastHandle() const { return FLastHandle; }
  void WriteLastHandle(int32_t Value) { FLastHandle = Value; }
  // Takes Filter and gives it the next handle (1 again after 2147483647, skipping handles still
  // in the list). It goes behind every filter of a lower or equal execution type; with
  // OptimizationOrder also before the filters of its own type with a smaller optimize type
  // (index scans, then partial filters, then row scans). Equal filters keep the order of adding.
  TKDBLocalFilter* Add(std::unique_ptr<TKDBLocalFilter> Filter, bool OptimizationOrder);
  // The filter with FilterHandle, its Position and Dependencies brought up to date; error 1001
  // "Filter not found" when there is none.
  TKDBLocalFilter* Validate(int32_t FilterHandle);
  // The filter with FilterHandle as it stands; null when there is none.
  TKDBLocalFilter* Find(int32_t FilterHandle) const;
  // Dependencies := a later filter of the list is active and builds on the bitmaps before it.
  void SetDependencies(TKDBLocalFilter& Filter);
  int32_t IndexOf(TKDBLocalFilter* Filter) const;
  // Removes and frees Filter; nothing when it is not in the list.
  void Remove(TKDBLocalFilter* Filter);
  // Removes Filter and hands it to the caller; null when it is not in the list.
  std::unique_ptr<TKDBLocalFilter> Detach(TKDBLocalFilter* Filter);
  // Any active filter but Except (may be null).
  bool AnyActive(const TKDBLocalFilter* Except = nullptr) const;

  // One active filter built over 1..BitCount: a row scan or partial filter gets the rows of
  // the active filters before it as its upper rows; index scans start from nothing. Inactive
  // filters and BitCount <= 0 build nothing. False: stopped through progress.
  bool Evaluate(TKDBLocalFilter& Filter, int32_t BitCount, int32_t IndexNumber, bool ForceUpdate,
                bool WantProgress);
  // Every filter from position Start on takes BitCount, then the active ones are built in
  // order; False at the first that was stopped.
  bool EvaluateFrom(int32_t Start, int32_t BitCount, int32_t IndexNumber, bool ForceUpdate,
                    bool WantProgress);
  // Combines the active filters into Bitmap: expression filters AND their bitmaps in (the first
  // one copies when FoundActive is still False) and set FoundExpr and FoundActive; an active
  // range filter does not touch Bitmap but goes into BoundRange and sets FoundRange.
  void Build(TKDBSparseBitmap& Bitmap, TKDBRangeFilter& BoundRange, bool& FoundExpr, bool& FoundRange,
             bool& FoundActive);
  // Every active filter accepts the row (stops at the first refusal).
  bool CheckRow(TKDBRowValues& RowValues);
  void DeleteRow(int32_t RowNumber);
  void ValidateRow(int32_t RowNumber, TKDBRowValues& RowValues);

 private:
  std::vector<std::unique_ptr<TKDBLocalFilter>> FItems;
  int32_t FLastHandle = 0;
};

}  // namespace kdb
