// The filters of a local cursor: the filter base and its layer list, the key-range filter whose
// bitmap is built by walking only the index entries inside the range, the sequence-range filter
// and the (inactive) expression-range filter.
#include "engine/exec/kdbexec_filter.h"

#include <algorithm>

#include "engine/exec/kdbexec_cursor.h"

namespace kdb {

// ---- TKDBLocalFilter ---------------------------------------------------------------------------------

TKDBLocalFilter::TKDBLocalFilter(TKDBLocalCursor& Cursor) : FCursor(Cursor) {}

void TKDBLocalFilter::DeleteRow(int32_t RowNumber) {
  if (RowNumber > 0) FBitmap.ClearBit(RowNumber, false);
}

void TKDBLocalFilter::ValidateRow(int32_t RowNumber, TKDBRowValues& RowValues) {
  if (RowNumber <= 0) return;
  if (FBitmap.ReadBitCount() < RowNumber) FBitmap.WriteBitCount(RowNumber);
  if (CheckRow(RowValues))
    FBitmap.SetBit(RowNumber);
  else
    FBitmap.ClearBit(RowNumber, false);
}

// ---- TKDBRangeFilter ---------------------------------------------------------------------------------

void TKDBRangeFilter::Prepare(int32_t IndexNumber) {
  if (FIndexNumber == IndexNumber && FStartKeyValues) return;
  TKDBIndex* index = ReadCursor().GetTableIndex(IndexNumber);
  FStartKeyValues = std::make_unique<TKDBContainedIndexKeyValues>(ReadCursor().ReadCharacterSet(), index);
  FEndKeyValues = std::make_unique<TKDBContainedIndexKeyValues>(ReadCursor().ReadCharacterSet(), index);
  FIndexNumber = IndexNumber;
}

void TKDBRangeFilter::Unprepare() {
  FStartKeyValues.reset();
  FEndKeyValues.reset();
  FIndexNumber = -1;
}

void TKDBRangeFilter::Assign(TKDBRangeFilter& FromFilter) {
  if (FromFilter.FIndexNumber >= 0) {
    Prepare(FromFilter.FIndexNumber);
    FStartKeyValues->Assign(*FromFilter.FStartKeyValues);
    FEndKeyValues->Assign(*FromFilter.FEndKeyValues);
  } else {
    Unprepare();
  }
  ReadBitmap().Assign(FromFilter.ReadBitmap());
  WriteActive(FromFilter.ReadActive());
}

int32_t TKDBRangeFilter::CompareKey(TKDBValues& Key) {
  if (FStartKeyValues && FStartKeyValues->ReadCount() > 0 && FStartKeyValues->Compare(Key, 0, false) > 0)
    return -1;
  if (FEndKeyValues && FEndKeyValues->ReadCount() > 0 && FEndKeyValues->Compare(Key, 0, false) < 0) return 1;
  return 0;
}

bool TKDBRangeFilter::Evaluate(int32_t BitCount, int32_t IndexNumber, bool ForceUpdate, bool WantProgress) {
  (void)IndexNumber;
  (void)ForceUpdate;
  (void)WantProgress;
  TKDBSparseBitmap& bitmap = ReadBitmap();
  bitmap.ClearBits();
  bitmap.WriteBitCount(BitCount);
  if (FIndexNumber < 0 || BitCount <= 0) return true;
  TKDBFilterIndexNavigator navigator(ReadCursor().ReadTableManager()->GetIndexManager(), FIndexNumber);
  for (;;) {
    bool foundChanges = false;
    navigator.BuildOptimizedRangeBitmap(*this, bitmap, foundChanges);
    if (!foundChanges) return true;
  }
}

void TKDBFilterIndexNavigator::BuildOptimizedRangeBitmap(TKDBRangeFilter& Filter, TKDBSparseBitmap& Bitmap,
                                                         bool& FoundChanges) {
  FoundChanges = false;
  int32_t bits = Bitmap.ReadBitCount();
  Bitmap.ClearBits();
  Bitmap.WriteBitCount(bits);
  TKDBContainedIndexKeyValues* start = Filter.ReadStartKeyValues();
  if (start != nullptr && start->ReadCount() > 0) {
    start->WriteRowID(0);
    GotoKey(*start, FoundChanges);
    // A start key shorter than the index may stop on any of the entries it matches: back up to
    // the first of them, or the range would lose the ones before.
    bool backedUp = false;
    while (!FoundChanges && !(ReadBoF() && ReadEoF()) && Filter.CompareKey(ReadKey()) == 0) {
      if (!MovePrior(FoundChanges)) break;
      backedUp = true;
    }
    if (backedUp && !FoundChanges && Filter.CompareKey(ReadKey()) < 0) MoveNext(FoundChanges);
  } else {
    First(FoundChanges);
  }
  while (!FoundChanges && !(ReadBoF() && ReadEoF())) {
    int32_t where = Filter.CompareKey(ReadKey());
    if (where > 0) break;
    if (where == 0) {
      int32_t row = ReadRowNumber();
      if (row > 0 && row <= bits) Bitmap.SetBit(row);
    }
    if (!MoveNext(FoundChanges)) break;
  }
}

bool TKDBRangeFilter::CheckRow(TKDBRowValues& RowValues) {
  if (!ReadActive()) return true;
  return ReadCursor().CheckRangeFilter(*this, RowValues, FIndexNumber);
}

bool TKDBExprRangeFilter::Evaluate(int32_t BitCount, int32_t IndexNumber, bool ForceUpdate,
                                   bool WantProgress) {
  (void)IndexNumber;
  (void)ForceUpdate;
  (void)WantProgress;
  ReadBitmap().WriteBitCount(BitCount);
  return true;
}

// ---- TKDBSeqRangeFilter ------------------------------------------------------------------------------

bool TKDBSeqRangeFilter::Evaluate(int32_t BitCount, int32_t IndexNumber, bool ForceUpdate,
                                  bool WantProgress) {
  (void)ForceUpdate;
  (void)WantProgress;
  if (IndexNumber < 0) IndexNumber = ReadIndexNumber();
  if (IndexNumber < 0) {
    ReadBitmap().ClearBits();
    ReadBitmap().WriteBitCount(BitCount);
    return true;
  }
  Prepare(IndexNumber);
  ReadBitmap().WriteBitCount(BitCount);
  ReadCursor().FillSequenceRangeBitmap(ReadBitmap(), IndexNumber, FStartSequenceNumber, FEndSequenceNumber,
                                       *ReadStartKeyValues(), *ReadEndKeyValues());
  ReadBitmap().WriteBitCount(BitCount);
  return true;
}

bool TKDBSeqRangeFilter::CheckRow(TKDBRowValues& RowValues) {
  (void)RowValues;
  return true;
}

void TKDBSeqRangeFilter::ValidateRow(int32_t RowNumber, TKDBRowValues& RowValues) {
  (void)RowNumber;
  (void)RowValues;
}

// ---- TKDBLocalFilters --------------------------------------------------------------------------------

TKDBLocalFilter* TKDBLocalFilters::Add(std::unique_ptr<TKDBLocalFilter> Filter, bool OptimizationOrder) {
  Filter->WriteHandle(IncrementWithWrap(FLastHandle, 1));
  TKDBLocalFilter* added = Filter.get();
  auto at = FItems.end();
  // Range filters are cheapest to combine and bound the index walk: they go first.
  if (OptimizationOrder && added->IsRangeFilter())
    at = std::find_if(FItems.begin(), FItems.end(), [](const auto& Item) { return !Item->IsRangeFilter(); });
  FItems.insert(at, std::move(Filter));
  return added;
}

TKDBLocalFilter* TKDBLocalFilters::Validate(int32_t FilterHandle) {
  for (auto& item : FItems)
    if (item->ReadHandle() == FilterHandle) return item.get();
  throw EKDBException(CursorFilterErrorCode,
                      FormatText(u"A filter error occurred (%s)",
                                 {u"The filter handle " + IntegerToStr(FilterHandle) + u" is not valid"}));
}

int32_t TKDBLocalFilters::IndexOf(TKDBLocalFilter* Filter) const {
  for (size_t index = 0; index < FItems.size(); ++index)
    if (FItems[index].get() == Filter) return static_cast<int32_t>(index);
  return -1;
}

void TKDBLocalFilters::Remove(TKDBLocalFilter* Filter) {
  int32_t index = IndexOf(Filter);
  if (index >= 0) FItems.erase(FItems.begin() + index);
}

bool TKDBLocalFilters::AnyActive() const {
  return std::any_of(FItems.begin(), FItems.end(), [](const auto& Item) { return Item->ReadActive(); });
}

bool TKDBLocalFilters::EvaluateFrom(int32_t Start, int32_t BitCount, int32_t IndexNumber, bool ForceUpdate,
                                    bool WantProgress) {
  for (size_t index = static_cast<size_t>(std::max(Start, 0)); index < FItems.size(); ++index) {
    TKDBLocalFilter& filter = *FItems[index];
    if (filter.ReadActive() && !filter.Evaluate(BitCount, IndexNumber, ForceUpdate, WantProgress))
      return false;
  }
  return true;
}

void TKDBLocalFilters::Build(TKDBSparseBitmap& Bitmap, TKDBRangeFilter& BoundRange, bool& FoundExpr,
                             bool& FoundRange, bool& FoundActive) {
  int32_t bits = Bitmap.ReadBitCount();
  for (auto& item : FItems) {
    if (!item->ReadActive()) continue;
    if (item->IsRangeFilter()) {
      BoundRange.Assign(static_cast<TKDBRangeFilter&>(*item));
      FoundRange = true;
      continue;
    }
    if (FoundActive)
      Bitmap.AndBits(item->ReadBitmap());
    else
      Bitmap.Assign(item->ReadBitmap());
    Bitmap.WriteBitCount(bits);
    FoundExpr = true;
    FoundActive = true;
  }
}

bool TKDBLocalFilters::CheckRow(TKDBRowValues& RowValues) {
  for (auto& item : FItems)
    if (item->ReadActive() && !item->CheckRow(RowValues)) return false;
  return true;
}

void TKDBLocalFilters::DeleteRow(int32_t RowNumber) {
  for (auto& item : FItems) item->DeleteRow(RowNumber);
}

void TKDBLocalFilters::ValidateRow(int32_t RowNumber, TKDBRowValues& RowValues) {
  for (auto& item : FItems) item->ValidateRow(RowNumber, RowValues);
}

}  // namespace kdb
