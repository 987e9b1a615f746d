// The filters of a local cursor: each filter keeps a bitmap of the physical rows it accepts, and
// a filter layer (TKDBLocalFilters) combines the bitmaps of its active filters into the cursor's
// filter bitmap. Key ranges and sequence ranges are filters of this kind; expression filters
// join them later. Navigation never evaluates a filter: it walks the combined bitmap.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/base/kdbcommon_bitmap.h"
#include "engine/base/kdbcursor.h"
#include "engine/exec/kdbexec_filternav.h"
#include "engine/storage/kdbstorage_indexkey.h"

namespace kdb {

class TKDBLocalCursor;
class TKDBRangeFilter;

// One filter of one cursor. Its bitmap has one bit per physical row number; a set bit means the
// row passes the filter. The bitmap is meaningful only while the filter is active and was last
// evaluated after the table's last change (the cursor re-evaluates on every detected change).
class TKDBLocalFilter : public TKDBFilter {
 public:
  // Cursor is borrowed and outlives the filter.
  explicit TKDBLocalFilter(TKDBLocalCursor& Cursor);
  ~TKDBLocalFilter() override;
  TKDBLocalFilter(const TKDBLocalFilter&) = delete;
  TKDBLocalFilter& operator=(const TKDBLocalFilter&) = delete;

  TKDBLocalCursor& ReadCursor() const { return FCursor; }
  int32_t ReadHandle() const { return FHandle; }
  void WriteHandle(int32_t Value) { FHandle = Value; }
  bool ReadActive() const { return FActive; }
  void WriteActive(bool Value) { FActive = Value; }
  TKDBSparseBitmap& ReadBitmap() { return FBitmap; }
  // Filters whose evaluation reads this filter's result; none of the kinds here have any.
  virtual bool ReadHasDependants() const { return false; }
  // A range filter bounds index navigation; every other kind is an expression.
  virtual bool IsRangeFilter() const { return false; }

  // Fills the bitmap over rows 1..BitCount. False: stopped through progress.
  virtual bool Evaluate(int32_t BitCount, int32_t IndexNumber, bool ForceUpdate, bool WantProgress) = 0;
  // Whether a row with these values passes (active filters only are asked).
  virtual bool CheckRow(TKDBRowValues& RowValues) = 0;
  // After a write of the cursor: the row's bit follows the row.
  virtual void DeleteRow(int32_t RowNumber);
  virtual void ValidateRow(int32_t RowNumber, TKDBRowValues& RowValues);
  // Asked between the rows and keys of a scan that may be stopped: False stops it. The base
  // never stops; filters that evaluate for a session ask the session's progress.
  virtual bool CheckProgressInterval() { return true; }

  // The readers of this filter, made on first use and kept until the filter goes (or
  // FreeNavigators). Borrowed.
  TKDBFilterRowsetNavigator& ReadRowsetNavigator();
  TKDBFilterIndexNavigator& GetIndexNavigator(int32_t IndexNumber);
  void FreeNavigators() noexcept;

 private:
  TKDBLocalCursor& FCursor;
  int32_t FHandle = 0;
  bool FActive = false;
  TKDBSparseBitmap FBitmap{false, false, 0};
  std::unique_ptr<TKDBFilterRowsetNavigator> FRowsetNavigator;
  std::vector<std::unique_ptr<TKDBFilterIndexNavigator>> FIndexNavigators;  // by index number
};

// A key range over one index: the rows whose key lies between the start and end keys (both
// included; a key with fewer values than the index compares on its leading columns only).
class TKDBRangeFilter : public TKDBLocalFilter {
 public:
  using TKDBLocalFilter::TKDBLocalFilter;

  bool IsRangeFilter() const override { return true; }
  int32_t ReadIndexNumber() const { return FIndexNumber; }
  // Borrowed; null until Prepare.
  TKDBContainedIndexKeyValues* ReadStartKeyValues() const { return FStartKeyValues.get(); }
  TKDBContainedIndexKeyValues* ReadEndKeyValues() const { return FEndKeyValues.get(); }
  // Key buffers for index IndexNumber (made again only when the index changes).
  void Prepare(int32_t IndexNumber);
  // Gives up the key buffers (the cursor's active index changed).
  void Unprepare();
  // Takes the index, keys and bitmap of another range filter and its active flag.
  void Assign(TKDBRangeFilter& FromFilter);

  bool Evaluate(int32_t BitCount, int32_t IndexNumber, bool ForceUpdate, bool WantProgress) override;
  bool CheckRow(TKDBRowValues& RowValues) override;
  // Where Key lies against the range: -1 before, 1 after, 0 inside.
  int32_t CompareKey(TKDBValues& Key);

 private:
  int32_t FIndexNumber = -1;
  std::unique_ptr<TKDBContainedIndexKeyValues> FStartKeyValues;
  std::unique_ptr<TKDBContainedIndexKeyValues> FEndKeyValues;
};

// A range made from a very selective expression result; it stays inactive until expression
// filters exist, and its bitmap is then handed to it ready-made.
class TKDBExprRangeFilter : public TKDBRangeFilter {
 public:
  using TKDBRangeFilter::TKDBRangeFilter;
  // The keys of the rows already in the bitmap become the range; nothing to evaluate.
  bool Evaluate(int32_t BitCount, int32_t IndexNumber, bool ForceUpdate, bool WantProgress) override;
};

// The entries StartSequenceNumber..EndSequenceNumber (1-based, both included) of an index.
class TKDBSeqRangeFilter : public TKDBRangeFilter {
 public:
  using TKDBRangeFilter::TKDBRangeFilter;
  int32_t ReadStartSequenceNumber() const { return FStartSequenceNumber; }
  int32_t ReadEndSequenceNumber() const { return FEndSequenceNumber; }
  void SetSequenceNumbers(int32_t StartSeq, int32_t EndSeq) {
    FStartSequenceNumber = StartSeq;
    FEndSequenceNumber = EndSeq;
  }
  bool Evaluate(int32_t BitCount, int32_t IndexNumber, bool ForceUpdate, bool WantProgress) override;
  // A row's membership depends on its neighbours' positions: only the bitmap tells.
  bool CheckRow(TKDBRowValues& RowValues) override;
  void ValidateRow(int32_t RowNumber, TKDBRowValues& RowValues) override;

 private:
  int32_t FStartSequenceNumber = 0;
  int32_t FEndSequenceNumber = 0;
};

// The filters of one layer of one cursor, in evaluation order; handles are unique in the list.
// The list owns its filters.
class TKDBLocalFilters : public TKDBBaseObject {
 public:
  TKDBLocalFilters() = default;
  TKDBLocalFilters(const TKDBLocalFilters&) = delete;
  TKDBLocalFilters& operator=(const TKDBLocalFilters&) = delete;

  int32_t ReadCount() const { return static_cast<int32_t>(FItems.size()); }
  TKDBLocalFilter* GetFilter(int32_t Index) const { return FItems[static_cast<size_t>(Index)].get(); }
  // Takes Filter and gives it the next handle. OptimizationOrder puts range filters first.
  TKDBLocalFilter* Add(std::unique_ptr<TKDBLocalFilter> Filter, bool OptimizationOrder);
  // The filter with FilterHandle; error 1001 through the cursor when there is none.
  TKDBLocalFilter* Validate(int32_t FilterHandle);
  int32_t IndexOf(TKDBLocalFilter* Filter) const;
  void Remove(TKDBLocalFilter* Filter);
  bool AnyActive() const;

  // Active filters from position Start on, re-evaluated over 1..BitCount. False: stopped.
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
