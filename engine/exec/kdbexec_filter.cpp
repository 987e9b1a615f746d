// The filters of a local cursor: the filter base and its layer list, the key-range filter whose
// bitmap is built by walking only the index entries inside the range, the sequence-range filter
// and the expression-range filter.
#include "engine/exec/kdbexec_filter.h"

#include <algorithm>

#include "engine/exec/kdbexec_cursor.h"

namespace kdb {

// ---- TKDBLocalFilter ---------------------------------------------------------------------------------

TKDBLocalFilter::TKDBLocalFilter(TKDBLocalCursor& Cursor, int32_t ExecutionType, int32_t OptimizeType)
    : FCursor(&Cursor), FExecutionType(ExecutionType), FOptimizeType(OptimizeType) {}

// Turning a filter off empties its bitmap but writes the old bit count back, so the bitmap keeps
// its size. Turning it on builds nothing: the bits come only from a later Update.
void TKDBLocalFilter::WriteActive(bool Value) {
  if (FActive == Value) return;
  FActive = Value;
  if (!Value) {
    int32_t bits = FBitmap.ReadBitCount();
    FBitmap.ClearBits();
    FBitmap.WriteBitCount(bits);
  }
}

// UpperOperator is dropped here, so a filter that can narrow the rows already found must override
// this. The number of rows comes from the bitmap's own bit count, which therefore has to be set
// before the call; TKDBLocalFilters::Evaluate does so.
bool TKDBLocalFilter::Update(TKDBTokenOperator UpperOperator, int32_t IndexNumberToUse, bool ForceUpdate,
                             bool WantProgress) {
  (void)UpperOperator;
  return Evaluate(FBitmap.ReadBitCount(), IndexNumberToUse, ForceUpdate, WantProgress);
}

TKDBLocalFilter::~TKDBLocalFilter() {
  FreeNavigators();
}

TKDBFilterRowsetNavigator& TKDBLocalFilter::ReadRowsetNavigator() {
  if (!FRowsetNavigator) FRowsetNavigator = std::make_unique<TKDBFilterRowsetNavigator>(*this);
  return *FRowsetNavigator;
}

// The list is indexed by index number and grows on demand with null slots: asking for index 3
// first gives four slots, of which only the last is filled. The filter keeps ownership, and the
// reference survives later growth because the list holds pointers; it ends with FreeNavigators.
TKDBFilterIndexNavigator& TKDBLocalFilter::GetIndexNavigator(int32_t IndexNumber) {
  if (IndexNumber < 0) throw ERangeError(std::string_view("A filter has no navigator for a negative index"));
  if (static_cast<size_t>(IndexNumber) >= FIndexNavigators.size())
    FIndexNavigators.resize(static_cast<size_t>(IndexNumber) + 1);
  std::unique_ptr<TKDBFilterIndexNavigator>& navigator = FIndexNavigators[static_cast<size_t>(IndexNumber)];
  if (!navigator) {
    // A prepared query makes its filters again at every execution: one an earlier filter of
    // this cursor left serves, where making one allocates its pages and keys.
    navigator = FCursor->TakeSpareFilterNavigator(IndexNumber, *this);
    if (!navigator) navigator = std::make_unique<TKDBFilterIndexNavigator>(*this, IndexNumber);
  }
  return *navigator;
}

void TKDBLocalFilter::FreeNavigators() noexcept {
  // The cursor keeps them for its next filter; a parked filter (no cursor) frees them.
  if (FCursor != nullptr)
    for (std::unique_ptr<TKDBFilterIndexNavigator>& navigator : FIndexNavigators)
      if (navigator) FCursor->KeepSpareFilterNavigator(std::move(navigator));
  FIndexNavigators.clear();
  FRowsetNavigator.reset();
}

// Row numbers start at 1, so zero and negative numbers stand for no row and are ignored.
void TKDBLocalFilter::DeleteRow(int32_t RowNumber) {
  if (RowNumber > 0) FBitmap.ClearBit(RowNumber, false);
}

void TKDBLocalFilter::ValidateRow(int32_t RowNumber, TKDBRowValues& RowValues) {
  if (RowNumber <= 0) return;
  // The bitmap grows before the bit is written, since an added row may lie past its end: with 10
  // bits and row 12 the count becomes 12 first.
  if (FBitmap.ReadBitCount() < RowNumber) FBitmap.WriteBitCount(RowNumber);
  if (CheckRow(RowValues))
    FBitmap.SetBit(RowNumber);
  else
    FBitmap.ClearBit(RowNumber, false);
}

// ---- TKDBRangeFilter ---------------------------------------------------------------------------------

void TKDBRangeFilter::Prepare(int32_t IndexNumber) {
  // A filter already prepared for this index keeps its buffers together with the bounds in them;
  // only a change of index, or a call after Unprepare, starts from null keys.
  if (FIndexNumber == IndexNumber && FStartKeyValues) return;
  TKDBIndex* index = ReadCursor().GetTableIndex(IndexNumber);
  // Setting the active index gives the buffers up, also on the filter layer a prepared query's
  // new cursor takes over from the last: those made for this index serve again.
  const int32_t characterSet = ReadCursor().ReadCharacterSet();
  // The index number alone does not prove that a spare buffer fits: the same number can stand for
  // another index object or another character set once the cursor has changed, so both are
  // compared as well.
  auto fits = [&](const TKDBContainedIndexKeyValues* Buffer) {
    return Buffer != nullptr && Buffer->ReadOwnerIndex() == index && Buffer->ReadCharacterSet() == characterSet;
  };
  if (FSpareIndexNumber == IndexNumber && fits(FSpareStartKeyValues.get()) && fits(FSpareEndKeyValues.get())) {
    FStartKeyValues = std::move(FSpareStartKeyValues);
    FEndKeyValues = std::move(FSpareEndKeyValues);
    // As made: a null value for every key column, RowID 0.
    for (TKDBContainedIndexKeyValues* key : {FStartKeyValues.get(), FEndKeyValues.get()}) {
      // The count is restored before the clearing because a range may have shortened it, down to 0
      // for an open end. A buffer of a three-column index left at one value goes back to three,
      // and then all three are cleared.
      key->SetCount(FSpareKeyCount);
      key->Clear();
    }
    FKeyCount = FSpareKeyCount;
  } else {
    FStartKeyValues = std::make_unique<TKDBContainedIndexKeyValues>(characterSet, index);
    FEndKeyValues = std::make_unique<TKDBContainedIndexKeyValues>(characterSet, index);
    // Taken from a fresh buffer, before a bound can shorten it, so it is the full number of key
    // columns that a later reuse restores.
    FKeyCount = FStartKeyValues->ReadCount();
  }
  FIndexNumber = IndexNumber;
}

// Parks the buffers for the next Prepare instead of freeing them. A second call finds nothing to
// park and leaves the earlier spares alone. The index number must be saved before it becomes -1,
// after which Evaluate yields an empty bitmap.
void TKDBRangeFilter::Unprepare() {
  if (FStartKeyValues && FEndKeyValues) {
    FSpareStartKeyValues = std::move(FStartKeyValues);
    FSpareEndKeyValues = std::move(FEndKeyValues);
    FSpareIndexNumber = FIndexNumber;
    FSpareKeyCount = FKeyCount;
  }
  FStartKeyValues.reset();
  FEndKeyValues.reset();
  FIndexNumber = -1;
}

// Collects active range filters into this one. The first is copied; a further one on the same
// index is merged, widening the key bounds while its bitmap is ANDed. Ranges 10 to 20 and 15 to 30
// give bounds 10 to 30, but the bitmap keeps only the rows found in both, so the bounds can span
// more than the bitmap holds.
void TKDBRangeFilter::Assign(TKDBRangeFilter& FromFilter, bool TakeBitmap) {
  if (!FromFilter.ReadActive()) return;
  if (FAssigned && FromFilter.FIndexNumber == FIndexNumber && FIndexNumber >= 0) {
    // An open end (no key values) stays open; otherwise the wider bound wins.
    TKDBContainedIndexKeyValues& start = *FStartKeyValues;
    TKDBContainedIndexKeyValues& end = *FEndKeyValues;
    TKDBContainedIndexKeyValues& fromStart = *FromFilter.FStartKeyValues;
    TKDBContainedIndexKeyValues& fromEnd = *FromFilter.FEndKeyValues;
    if (start.ReadCount() > 0 && (fromStart.ReadCount() == 0 || start.Compare(fromStart, 0, false) > 0))
      start.Assign(fromStart);
    if (end.ReadCount() > 0 && (fromEnd.ReadCount() == 0 || end.Compare(fromEnd, 0, false) < 0))
      end.Assign(fromEnd);
    int32_t bits = ReadBitmap().ReadBitCount();
    ReadBitmap().AndBits(FromFilter.ReadBitmap());
    ReadBitmap().WriteBitCount(bits);
    return;
  }
  // Prepare comes first, as the key buffers must exist for the source's index before values are
  // copied into them. A source without an index passes on only its bitmap.
  if (FromFilter.FIndexNumber >= 0) {
    Prepare(FromFilter.FIndexNumber);
    FStartKeyValues->Assign(*FromFilter.FStartKeyValues);
    FEndKeyValues->Assign(*FromFilter.FEndKeyValues);
  } else {
    Unprepare();
  }
  TKDBLocalFilter::WriteActive(true);
  // Taking swaps instead of copying, so the source is left with this filter's former bits and must
  // not be read as a result afterwards.
  if (TakeBitmap)
    ReadBitmap().Swap(FromFilter.ReadBitmap());
  else
    ReadBitmap().Assign(FromFilter.ReadBitmap());
  FAssigned = true;
}

void TKDBRangeFilter::WriteActive(bool Value) {
  // Forgetting the merge makes the next Assign copy its source afresh rather than combine it with
  // bounds of an earlier round.
  if (!Value) FAssigned = false;
  TKDBLocalFilter::WriteActive(Value);
}

// Returns -1 for a key before the range, 1 for one after it and 0 inside. Both bounds are
// inclusive, and a bound without key values is open. For 10 to 20, key 5 gives -1, key 20 gives 0
// and key 25 gives 1; the signs look reversed because the bound is compared with the key, not the
// key with the bound.
int32_t TKDBRangeFilter::CompareKey(TKDBValues& Key) {
  if (FStartKeyValues && FStartKeyValues->ReadCount() > 0 && FStartKeyValues->Compare(Key, 0, false) > 0)
    return -1;
  if (FEndKeyValues && FEndKeyValues->ReadCount() > 0 && FEndKeyValues->Compare(Key, 0, false) < 0) return 1;
  return 0;
}

// The walk uses the index the range was prepared for, not the one passed in, and rebuilds from an
// empty bitmap each time. Without a prepared index no row passes, and that still counts as a
// completed build.
bool TKDBRangeFilter::Evaluate(int32_t BitCount, int32_t IndexNumber, bool ForceUpdate, bool WantProgress) {
  (void)IndexNumber;
  (void)ForceUpdate;
  TKDBSparseBitmap& bitmap = ReadBitmap();
  bitmap.ClearBits();
  bitmap.WriteBitCount(BitCount);
  if (FIndexNumber < 0 || BitCount <= 0) return true;
  return GetIndexNavigator(FIndexNumber).BuildOptimizedRangeBitmap(bitmap, WantProgress);
}

bool TKDBRangeFilter::CheckRow(TKDBRowValues& RowValues) {
  if (!ReadActive()) return true;
  return ReadCursor().CheckRangeFilter(*this, RowValues, FIndexNumber);
}

bool TKDBExprRangeFilter::Evaluate(int32_t BitCount, int32_t IndexNumber, bool ForceUpdate,
                                   bool WantProgress) {
  (void)ForceUpdate;
  ReadBitmap().WriteBitCount(BitCount);
  if (IndexNumber < 0 || BitCount <= 0) return true;
  // The key buffers are null until Prepare has run, and they are dereferenced in the call below.
  // Here the index comes from the caller, unlike in the key-range filter.
  Prepare(IndexNumber);
  FKeyList.MaximumKeys = MaximumListedKeys;
  return ReadRowsetNavigator().BuildUnoptimizedRangeBitmap(ReadBitmap(), IndexNumber, *ReadStartKeyValues(),
                                                           *ReadEndKeyValues(), WantProgress, &FKeyList);
}

// ---- TKDBSeqRangeFilter ------------------------------------------------------------------------------

bool TKDBSeqRangeFilter::Evaluate(int32_t BitCount, int32_t IndexNumber, bool ForceUpdate,
                                  bool WantProgress) {
  (void)ForceUpdate;
  (void)WantProgress;
  EvaluateWithin(BitCount, IndexNumber, nullptr);
  return true;
}

// A negative index falls back to the one prepared earlier; if there is none either, the result is
// an empty bitmap of the requested size.
void TKDBSeqRangeFilter::EvaluateWithin(int32_t BitCount, int32_t IndexNumber,
                                        const TKDBSparseBitmap* Within) {
  if (IndexNumber < 0) IndexNumber = ReadIndexNumber();
  if (IndexNumber < 0) {
    ReadBitmap().ClearBits();
    ReadBitmap().WriteBitCount(BitCount);
    return;
  }
  Prepare(IndexNumber);
  ReadBitmap().WriteBitCount(BitCount);
  ReadCursor().FillSequenceRangeBitmap(ReadBitmap(), IndexNumber, FStartSequenceNumber, FEndSequenceNumber,
                                       *ReadStartKeyValues(), *ReadEndKeyValues(), Within);
  ReadBitmap().WriteBitCount(BitCount);
}

// A row's values do not tell its position in the index order, so a single row cannot be judged
// here and passes.
bool TKDBSeqRangeFilter::CheckRow(TKDBRowValues& RowValues) {
  (void)RowValues;
  return true;
}

// Deliberately empty: since CheckRow passes every row, the inherited version would set the bit of
// each validated row, in the sequence range or not.
void TKDBSeqRangeFilter::ValidateRow(int32_t RowNumber, TKDBRowValues& RowValues) {
  (void)RowNumber;
  (void)RowValues;
}

// ---- TKDBLocalFilters --------------------------------------------------------------------------------

TKDBLocalFilters::~TKDBLocalFilters() {
  while (!FItems.empty()) FItems.pop_back();
}

TKDBLocalFilter* TKDBLocalFilters::Add(std::unique_ptr<TKDBLocalFilter> Filter, bool OptimizationOrder) {
  // A handle still held by a filter of the list is never given out twice, also after the wrap.
  int32_t handle = FLastHandle;
  do {
    handle = IncrementWithWrap(handle, 1);
  } while (std::any_of(FItems.begin(), FItems.end(),
                       [handle](const auto& Item) { return Item->ReadHandle() == handle; }));
  FLastHandle = handle;
  Filter->WriteHandle(handle);
  TKDBLocalFilter* added = Filter.get();
  // Filters stay sorted by execution type, and a new one goes behind its equals. With
  // OptimizationOrder it also moves ahead of those of its type with a lower optimize type. Adding
  // (1,2), as execution and optimize type, to (1,3), (1,1), (2,5) gives (1,3), (1,2), (1,1),
  // (2,5).
  size_t at = FItems.size();
  while (at > 0 && FItems[at - 1]->ReadExecutionType() > added->ReadExecutionType()) --at;
  if (OptimizationOrder)
    while (at > 0 && FItems[at - 1]->ReadExecutionType() == added->ReadExecutionType() &&
           FItems[at - 1]->ReadOptimizeType() < added->ReadOptimizeType())
      --at;
  FItems.insert(FItems.begin() + static_cast<std::ptrdiff_t>(at), std::move(Filter));
  return added;
}

TKDBLocalFilter* TKDBLocalFilters::Validate(int32_t FilterHandle) {
  TKDBLocalFilter* filter = Find(FilterHandle);
  if (filter == nullptr)
    throw EKDBException(CursorFilterErrorCode, FormatText(u"A filter error occurred (%s)", {u"Filter not found"}));
  filter->WriteDependencies(false);
  filter->WritePosition(IndexOf(filter));
  SetDependencies(*filter);
  return filter;
}

TKDBLocalFilter* TKDBLocalFilters::Find(int32_t FilterHandle) const {
  for (const auto& item : FItems)
    if (item->ReadHandle() == FilterHandle) return item.get();
  return nullptr;
}

// A later active filter that is not an index scan starts from the bitmaps before it, as Evaluate
// arranges, so a change to this filter makes that one's result stale. For a filter not in the list
// the position is -1, the loop does not run and the answer is false.
void TKDBLocalFilters::SetDependencies(TKDBLocalFilter& Filter) {
  int32_t position = IndexOf(&Filter);
  bool dependants = false;
  for (size_t index = static_cast<size_t>(position) + 1; position >= 0 && index < FItems.size(); ++index) {
    const TKDBLocalFilter& later = *FItems[index];
    if (later.ReadActive() && later.ReadOptimizeType() != OptimizeIndexScan) dependants = true;
  }
  Filter.WriteDependencies(dependants);
}

int32_t TKDBLocalFilters::IndexOf(TKDBLocalFilter* Filter) const {
  for (size_t index = 0; index < FItems.size(); ++index)
    if (FItems[index].get() == Filter) return static_cast<int32_t>(index);
  return -1;
}

// Erasing destroys the filter, so the pointer passed in is dead afterwards; Detach is the way to
// keep it alive.
void TKDBLocalFilters::Remove(TKDBLocalFilter* Filter) {
  int32_t index = IndexOf(Filter);
  if (index >= 0) FItems.erase(FItems.begin() + index);
}

// Ownership moves to the caller before the emptied slot is erased. A filter not in the list gives
// null.
std::unique_ptr<TKDBLocalFilter> TKDBLocalFilters::Detach(TKDBLocalFilter* Filter) {
  int32_t index = IndexOf(Filter);
  if (index < 0) return nullptr;
  std::unique_ptr<TKDBLocalFilter> detached = std::move(FItems[static_cast<size_t>(index)]);
  FItems.erase(FItems.begin() + index);
  return detached;
}

bool TKDBLocalFilters::AnyActive(const TKDBLocalFilter* Except) const {
  return std::any_of(FItems.begin(), FItems.end(),
                     [Except](const auto& Item) { return Item.get() != Except && Item->ReadActive(); });
}

bool TKDBLocalFilters::Evaluate(TKDBLocalFilter& Filter, int32_t BitCount, int32_t IndexNumber, bool ForceUpdate,
                                bool WantProgress) {
  if (BitCount > 0 && Filter.ReadActive()) Filter.ReadBitmap().WriteBitCount(BitCount);
  if (BitCount <= 0 || !Filter.ReadActive()) return true;
  TKDBTokenOperator upperOperator = toNONE;
  // A filter that is not an index scan gets the AND of the active bitmaps before it, so that it
  // need only look at rows that can still pass. For the third of three active filters, the first
  // bitmap is assigned, the second ANDed, and Update is told toAND. With no active filter before
  // it the operator stays toNONE.
  if (Filter.ReadOptimizeType() != OptimizeIndexScan) {
    TKDBSparseBitmap& bitmap = Filter.ReadBitmap();
    for (auto& item : FItems) {
      if (item.get() == &Filter) break;
      if (!item->ReadActive()) continue;
      if (upperOperator == toNONE) {
        bitmap.Assign(item->ReadBitmap());
        upperOperator = toAND;
      } else {
        bitmap.AndBits(item->ReadBitmap());
      }
    }
    bitmap.WriteBitCount(BitCount);
  }
  return Filter.Update(upperOperator, IndexNumber, ForceUpdate, WantProgress);
}

// List order matters, because a filter may read the bitmaps of those before it. When one is
// stopped, the filters after it are not evaluated.
bool TKDBLocalFilters::EvaluateFrom(int32_t Start, int32_t BitCount, int32_t IndexNumber, bool ForceUpdate,
                                    bool WantProgress) {
  size_t first = static_cast<size_t>(std::max(Start, 0));
  for (size_t index = first; index < FItems.size(); ++index)
    if (BitCount > 0 && FItems[index]->ReadActive()) FItems[index]->ReadBitmap().WriteBitCount(BitCount);
  for (size_t index = first; index < FItems.size(); ++index)
    if (!Evaluate(*FItems[index], BitCount, IndexNumber, ForceUpdate, WantProgress)) return false;
  return true;
}

// Range filters are gathered in BoundRange and do not touch Bitmap, so the caller still has to
// combine the two. If FoundActive comes in true, Bitmap already holds rows and is narrowed;
// otherwise the first filter replaces its content. The flags are only ever raised here, so the
// caller must initialise them.
void TKDBLocalFilters::Build(TKDBSparseBitmap& Bitmap, TKDBRangeFilter& BoundRange, bool& FoundExpr,
                             bool& FoundRange, bool& FoundActive) {
  int32_t bits = Bitmap.ReadBitCount();
  for (auto& item : FItems) {
    if (!item->ReadActive()) continue;
    if (item->ReadExecutionType() == ExecutionTypeRange) {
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

// Each filter judges the row by its own condition alone; the answers meet only when Build ANDs the
// bitmaps.
void TKDBLocalFilters::ValidateRow(int32_t RowNumber, TKDBRowValues& RowValues) {
  for (auto& item : FItems) item->ValidateRow(RowNumber, RowValues);
}

}  // namespace kdb
