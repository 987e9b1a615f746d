// The indexed local cursor: rows in the order of the active index, positioning by key, Find,
// key ranges and sequence ranges, and the key routines that range filters share. The active
// index navigator moves first; the rowset navigator then reads that entry's row.
#include "engine/exec/kdbexec_cursor.h"

#include <utility>

#include "engine/catalog/kdbconfig_index.h"

namespace kdb {

// ---- Key routines (shared with the plain cursor's filters) -------------------------------------------

TKDBIndexKeyValues& TKDBLocalCursor::GetKeyValues(int32_t IndexNumber) {
  if (IndexNumber < 0) IndexNumber = ReadActiveIndex();
  return *FKeyValues.at(static_cast<size_t>(IndexNumber));
}

namespace {
// Whether an index of this type orders equal keys by their rows' RowIDs, its keys holding them.
bool KeyHoldsRowID(int32_t IndexType) {
  return IndexType == TKDBCursorIndex::IndexTypeIndex || IndexType == TKDBCursorIndex::IndexTypeForeignKey ||
         IndexType == TKDBCursorIndex::IndexTypeUnique;
}
}  // namespace

void TKDBLocalCursor::BuildKeyFromRow(TKDBRowValues& RowValues, int32_t IndexNumber) {
  if (IndexNumber < 0) IndexNumber = ReadActiveIndex();
  TKDBIndexKeyValues& key = GetKeyValues(IndexNumber);
  key.DeleteAll();
  TKDBCursorIndex* index = ReadIndexes().GetIndex(IndexNumber);
  TKDBCursorIndexColumns& columns = index->ReadIndexColumns();
  for (int32_t column = 0; column < columns.ReadCount(); ++column)
    key.Add(RowValues.GetValue(columns.GetIndexColumn(column)->ReadSourceColumn()->ReadPosition()));
  key.WriteRowID(KeyHoldsRowID(index->ReadIndexType()) ? RowValues.GetValue(0)->ReadAsInteger() : 0);
}

void TKDBLocalCursor::ReadKeyLayout(int32_t IndexNumber, std::vector<int32_t>& Positions, bool& WithRowID) {
  TKDBCursorIndex* index = ReadIndexes().GetIndex(IndexNumber);
  TKDBCursorIndexColumns& columns = index->ReadIndexColumns();
  Positions.clear();
  for (int32_t column = 0; column < columns.ReadCount(); ++column)
    Positions.push_back(columns.GetIndexColumn(column)->ReadSourceColumn()->ReadPosition());
  WithRowID = KeyHoldsRowID(index->ReadIndexType());
}

bool TKDBLocalCursor::ActiveKeyUnwritten(TKDBRowValues& Written) {
  const int32_t active = ReadActiveIndex();
  if (active < 0) return false;
  // A write marks each value it sets; the table's unmarking after the write keeps that mark as
  // the last one.
  auto written = [&Written](int32_t Position) {
    TKDBRowValue* value = Written.GetValue(Position);
    return value->ReadModified() || value->ReadLastModified();
  };
  if (written(0)) return false;
  TKDBCursorIndexColumns& columns = ReadIndexes().GetIndex(active)->ReadIndexColumns();
  for (int32_t column = 0; column < columns.ReadCount(); ++column)
    if (written(columns.GetIndexColumn(column)->ReadSourceColumn()->ReadPosition())) return false;
  return true;
}

void TKDBLocalCursor::CopyKeyToValues(TKDBKeyValues& KeyValues, int32_t IndexNumber) {
  if (IndexNumber < 0) IndexNumber = ReadActiveIndex();
  TKDBIndexKeyValues& key = GetKeyValues(IndexNumber);
  for (int32_t column = 0; column < key.ReadCount() && column < KeyValues.ReadCount(); ++column)
    KeyValues.ReadItems(column)->Assign(*key.ReadItems(column));
  KeyValues.WriteRowID(KeyHoldsRowID(ReadIndexes().GetIndex(IndexNumber)->ReadIndexType()) ? key.ReadRowID() : 0);
}

void TKDBLocalCursor::FillSequenceRangeBitmap(TKDBSparseBitmap& Bitmap, int32_t IndexNumber, int32_t StartSeq,
                                              int32_t EndSeq, TKDBContainedIndexKeyValues& StartKey,
                                              TKDBContainedIndexKeyValues& EndKey,
                                              const TKDBSparseBitmap* Within) {
  // A navigator of its own: the cursor's would consult the bitmap being built.
  TKDBIndexNavigator navigator(FTableManager->GetIndexManager(), IndexNumber);
  if (Within != nullptr) {
    // Numbers count the rows the other filters leave: the walk starts at the index's first
    // entry, since no entry knows how many such rows lie before it.
    for (;;) {
      bool foundChanges = false;
      int32_t bits = Bitmap.ReadBitCount();
      Bitmap.ClearBits();
      Bitmap.WriteBitCount(bits);
      StartKey.Clear();
      EndKey.Clear();
      navigator.GotoSequenceNumber(1, foundChanges);
      int32_t sequence = 0;
      bool started = false;
      while (!foundChanges && !navigator.ReadEoF() && sequence < EndSeq) {
        const int32_t row = navigator.ReadRowNumber();
        if (row > 0 && Within->BitSet(row) && ++sequence >= StartSeq) {
          if (!started) StartKey.Assign(navigator.ReadKey());
          started = true;
          Bitmap.SetBit(row);
        }
        if (!navigator.MoveNext(foundChanges)) break;
      }
      if (foundChanges) continue;
      if (started) EndKey.Assign(navigator.ReadKey());
      return;
    }
  }
  for (;;) {
    bool foundChanges = false;
    int32_t bits = Bitmap.ReadBitCount();
    Bitmap.ClearBits();
    Bitmap.WriteBitCount(bits);
    navigator.GotoSequenceNumber(StartSeq, foundChanges);
    if (foundChanges || navigator.ReadEoF() || navigator.ReadRowNumber() <= 0) {
      StartKey.Clear();
      EndKey.Clear();
      if (foundChanges) continue;
      return;
    }
    StartKey.Assign(navigator.ReadKey());
    for (int32_t sequence = StartSeq; sequence <= EndSeq; ++sequence) {
      int32_t row = navigator.ReadRowNumber();
      if (row > 0) Bitmap.SetBit(row);
      if (!navigator.MoveNext(foundChanges)) break;
    }
    if (foundChanges) continue;
    // The first entry past the range, or the last one when the index ended inside it.
    EndKey.Assign(navigator.ReadKey());
    return;
  }
}

// ---- TKDBIndexedLocalCursor --------------------------------------------------------------------------

TKDBIndexedLocalCursor::TKDBIndexedLocalCursor(TKDBVirtualTableManager* TableManagerToUse,
                                               const KString& CursorName, bool OpenReadOnly,
                                               bool OpenExclusive, TKDBParkedNavigators* Navigators,
                                               bool MapColumns, TKDBParkedDefinition* Definition)
    : TKDBLocalCursor(TableManagerToUse, CursorName, OpenReadOnly, OpenExclusive, Navigators, MapColumns,
                      Definition) {
  FSynchronized = true;
}

bool TKDBIndexedLocalCursor::ReadRangeInEffect() {
  return !FLayers.empty() && TopLayer().BoundRangeFilter->ReadActive() &&
         TopLayer().BoundRangeFilter->ReadIndexNumber() == FActiveIndex;
}

TKDBKeyValues* TKDBIndexedLocalCursor::ReadRangeStartValues() {
  return ReadRangeInEffect() ? TopLayer().BoundRangeFilter->ReadStartKeyValues() : nullptr;
}

TKDBKeyValues* TKDBIndexedLocalCursor::ReadRangeEndValues() {
  return ReadRangeInEffect() ? TopLayer().BoundRangeFilter->ReadEndKeyValues() : nullptr;
}

bool TKDBIndexedLocalCursor::GetNavigationBoF() {
  if (FActiveIndex < 0) return TKDBLocalCursor::GetNavigationBoF();
  TKDBCursorIndexNavigator& navigator = ActiveNavigator();
  // It stays the one until the active index changes or the cursor is released.
  WriteEndsNavigator(&navigator);
  return navigator.ReadBoF();
}

bool TKDBIndexedLocalCursor::GetNavigationEoF() {
  if (FActiveIndex < 0) return TKDBLocalCursor::GetNavigationEoF();
  TKDBCursorIndexNavigator& navigator = ActiveNavigator();
  WriteEndsNavigator(&navigator);
  return navigator.ReadEoF();
}

int32_t TKDBIndexedLocalCursor::ReadRowNumber() {
  if (FActiveIndex < 0) return TKDBLocalCursor::ReadRowNumber();
  TKDBCursorIndexNavigator& navigator = ActiveNavigator();
  if (navigator.ReadBoF() && navigator.ReadEoF()) return 0;
  return navigator.ReadRowNumber();
}

void TKDBIndexedLocalCursor::MoveFrame(TKDBCallable<void(bool& FoundChanges)> IndexMove, int32_t Direction,
                                       const int32_t* KnownRow) {
  ChangeLoop(IndexMove);
  TKDBCursorIndexNavigator& navigator = ActiveNavigator();
  // SettleNoRow's look at the entry's row, read once (or taken from the move that read it as it
  // settled): a row number answers the row to go to, none (0) settles the cursor on no row.
  // Reading it checks the key's row pointer each time, with the same answer.
  int32_t row = 0;
  if (!(navigator.ReadBoF() && navigator.ReadEoF())) {
    const bool known = KnownRow != nullptr && *KnownRow != TKDBCursorIndexNavigator::NoSettledRow;
    row = known ? *KnownRow : navigator.ReadRowNumber();
    if (row == 0) navigator.SettleNoRow();
  }
  ChangeLoop([this, row, Direction](bool& FoundChanges) { GotoRowNumber(row, Direction, FoundChanges); });
}

void TKDBIndexedLocalCursor::First() {
  if (FActiveIndex < 0) return TKDBLocalCursor::First();
  RunFrame(fcFirstRow, [this] {
    CheckTableChanges(false);
    MoveFrame([this](bool& FoundChanges) { ActiveNavigator().First(FoundChanges); }, NavigateForward);
  });
  SkipFilteredRows(NavigateForward);
}

void TKDBIndexedLocalCursor::Last() {
  if (FActiveIndex < 0) return TKDBLocalCursor::Last();
  RunFrame(fcLastRow, [this] {
    CheckTableChanges(false);
    MoveFrame([this](bool& FoundChanges) { ActiveNavigator().Last(FoundChanges); }, NavigateBackward);
  });
  SkipFilteredRows(NavigateBackward);
}

void TKDBIndexedLocalCursor::StepFrame(bool Forward) {
  if (CheckTableChanges(false)) ResyncPosition();
  // The last try's row: each try of the change loop starts it afresh.
  int32_t row = TKDBCursorIndexNavigator::NoSettledRow;
  MoveFrame(
      [this, Forward, &row](bool& FoundChanges) {
        TKDBCursorIndexNavigator& navigator = ActiveNavigator();
        navigator.Step(Forward, FoundChanges, row);
        // A walk in index order reads rows scattered through the cache: the next few are asked
        // of the processor while this one is read. Where they lie in the index's order, the
        // processor finds them itself: whether they are scattered is judged every few steps.
        if (FoundChanges) return;
        const bool judge = FPrefetchPause == 0;
        FPrefetchPause = judge ? PrefetchJudgeSteps : FPrefetchPause - 1;
        if (judge || FPrefetchScattered)
          FPrefetchScattered = ReadRowsetNavigator().ReadRowsetManager()->PrefetchIndexRows(navigator, Forward, judge);
      },
      Forward ? NavigateForward : NavigateBackward, &row);
}

void TKDBIndexedLocalCursor::NextRow() {
  if (FActiveIndex < 0) return TKDBLocalCursor::NextRow();
  RunFrame(fcNextRow, [this] { StepFrame(true); });
}

void TKDBIndexedLocalCursor::PriorRow() {
  if (FActiveIndex < 0) return TKDBLocalCursor::PriorRow();
  RunFrame(fcPriorRow, [this] { StepFrame(false); });
}

void TKDBIndexedLocalCursor::Next() {
  NextRow();
  SkipFilteredRows(NavigateForward);
}

void TKDBIndexedLocalCursor::Prior() {
  PriorRow();
  SkipFilteredRows(NavigateBackward);
}

void TKDBIndexedLocalCursor::ResyncPosition() {
  if (FActiveIndex < 0) return TKDBLocalCursor::ResyncPosition();
  ResyncOnKey(false);
}

void TKDBIndexedLocalCursor::PlaceOnReadRow(bool KeyUnchanged) {
  if (FActiveIndex < 0) return;
  if (KeyUnchanged) {
    // The row's key is the one its entry held before the write: where that entry is still the
    // position, ResyncOnKey would settle on it, with no key built.
    TKDBRowsetNavigator& rows = ReadRowsetNavigator();
    const int32_t row = rows.ReadRowNumber();
    const int32_t type = ReadIndexes().GetIndex(FActiveIndex)->ReadIndexType();
    const bool withRowID = type == TKDBCursorIndex::IndexTypeIndex || type == TKDBCursorIndex::IndexTypeForeignKey ||
                           type == TKDBCursorIndex::IndexTypeUnique;
    if (row > 0 &&
        ActiveNavigator().SettleOnUnchangedEntry(row, withRowID ? rows.ReadRowValues().GetValue(0)->ReadAsInteger() : 0))
      return;
  }
  ResyncOnKey(true);
}

void TKDBIndexedLocalCursor::ResyncOnKey(bool RowRead) {
  TKDBRowsetNavigator& rows = ReadRowsetNavigator();
  const int32_t row = rows.ReadRowNumber();
  if (row <= 0) return;
  BuildKeyFromRow(rows.ReadRowValues(), -1);
  if (ActiveNavigator().SettleOnEntry(GetKeyValues(-1), row)) {
    if (!RowRead) ChangeLoop([this, row](bool& FoundChanges) { GotoRowNumber(row, 0, FoundChanges); });
    return;
  }
  // The key is built for the first try; a try after changes builds it again (re-filtering
  // may have used the key buffer).
  bool built = true;
  MoveFrame(
      [this, &rows, &built](bool& FoundChanges) {
        if (rows.ReadRowNumber() <= 0) return;
        if (!std::exchange(built, false)) BuildKeyFromRow(rows.ReadRowValues(), -1);
        ActiveNavigator().GotoKey(GetKeyValues(-1), FoundChanges);
      },
      0);
}

int32_t TKDBIndexedLocalCursor::GetRowsetReadAhead(int32_t RowNumber, int32_t Direction,
                                                   int32_t MaxReadAhead) {
  if (FActiveIndex < 0) return MaxReadAhead;
  return ActiveNavigator().GetReadAhead(RowNumber, Direction, MaxReadAhead);
}

bool TKDBIndexedLocalCursor::SetToBookmark(TKDBKeyValues& BookmarkValues) {
  if (FActiveIndex < 0) return TKDBLocalCursor::SetToBookmark(BookmarkValues);
  bool found = false;
  RunFrame(fcSetToBookmark, [&] {
    CheckTableChanges(false);
    int32_t compared = 1;
    MoveFrame(
        [&](bool& FoundChanges) {
          // A window's fill steps off the ends from the record it shows and comes back to it by
          // its bookmark: the position is still on that entry, and the search would find it there.
          if (ActiveNavigator().SettleOnStandingEntry(BookmarkValues)) {
            FoundChanges = false;
            compared = 0;
            return;
          }
          compared = ActiveNavigator().GotoKey(BookmarkValues, FoundChanges);
        },
        0);
    TKDBCursorIndexNavigator& navigator = ActiveNavigator();
    // The exact key: its values and, where the index orders by it, its row id.
    found = compared == 0 && !(navigator.ReadBoF() && navigator.ReadEoF()) &&
            navigator.ReadKey().ReadRowID() == BookmarkValues.ReadRowID();
  });
  SkipFilteredRows(0);
  return found;
}

bool TKDBIndexedLocalCursor::SetToSequenceNumber(int32_t Value) {
  if (FActiveIndex < 0) return TKDBLocalCursor::SetToSequenceNumber(Value);
  RunFrame(fcSetToSequence, [this, Value] {
    CheckTableChanges(false);
    MoveFrame(
        [this, Value](bool& FoundChanges) { ActiveNavigator().GotoSequenceNumber(Value, FoundChanges); }, 0);
  });
  SkipFilteredRows(0);
  return ReadRowNumber() > 0;
}

bool TKDBIndexedLocalCursor::SetToRowValues(TKDBRowValues& Values) {
  if (FActiveIndex < 0) return TKDBLocalCursor::SetToRowValues(Values);
  int32_t compared = 1;
  RunFrame(fcSetToRowValues, [&] {
    BuildKeyFromRow(Values, -1);
    CheckTableChanges(false);
    MoveFrame(
        [&](bool& FoundChanges) { compared = ActiveNavigator().GotoKey(GetKeyValues(-1), FoundChanges); }, 0);
  });
  SkipFilteredRows(0);
  return compared == 0;
}

bool TKDBIndexedLocalCursor::Find(TKDBKeyValues& Values, bool NearestMatch, bool CaseInsensitive) {
  if (FActiveIndex < 0) return TKDBLocalCursor::Find(Values, NearestMatch, CaseInsensitive);
  bool result = false;
  int32_t partial = NearestMatch ? GetKeyPartialLength(Values) : 0;
  RunFrame(fcFindRowByKey, [&] {
    CheckTableChanges(false);
    TKDBCursorIndexNavigator& navigator = ActiveNavigator();
    MoveFrame(
        [&](bool& FoundChanges) {
          if (NearestMatch) {
            result = navigator.Search(Values, partial, CaseInsensitive, FoundChanges) == 0;
            return;
          }
          navigator.SetRestrictedKey(FActiveIndex, Values, partial, CaseInsensitive);
          try {
            result = navigator.Search(Values, partial, CaseInsensitive, FoundChanges) == 0;
          } catch (...) {
            navigator.ClearRestrictedKey();
            throw;
          }
          navigator.ClearRestrictedKey();
        },
        0);
  });
  if (!SkipFilteredRows(0)) {
    std::unique_ptr<TKDBMappedCursorColumns> columns = GetColumnsForActiveIndex();
    result = CurrentRowMatches(*columns, Values, partial, CaseInsensitive);
  }
  return result;
}

void TKDBIndexedLocalCursor::SetRange(TKDBKeyValues& StartValues, TKDBKeyValues& EndValues) {
  if (FActiveIndex < 0) return TKDBLocalCursor::SetRange(StartValues, EndValues);
  TKDBRangeFilter& range = *TopLayer().RangeFilter;
  RunFrame(fcSetRange, [&] {
    range.Prepare(FActiveIndex);
    range.ReadStartKeyValues()->Assign(StartValues);
    range.ReadStartKeyValues()->WriteRowID(0);
    range.ReadEndKeyValues()->Assign(EndValues);
    range.ReadEndKeyValues()->WriteRowID(0);
    ActivateUserFilter(range.ReadHandle());
  });
  SkipFilteredRows(0);
}

void TKDBIndexedLocalCursor::CancelRange() {
  if (FActiveIndex < 0) return TKDBLocalCursor::CancelRange();
  RunFrame(fcCancelRange, [this] { DeactivateUserFilter(TopLayer().RangeFilter->ReadHandle()); });
  SkipFilteredRows(0);
}

void TKDBIndexedLocalCursor::SetSequenceRange(int32_t StartSeqNumber, int32_t EndSeqNumber) {
  if (FActiveIndex < 0) return TKDBLocalCursor::SetSequenceRange(StartSeqNumber, EndSeqNumber);
  RunFrame(fcSetSequenceRange, [&] {
    CheckTableChanges(false);
    TFilterLayer& layer = TopLayer();
    layer.SeqRange = true;
    layer.SeqRangeFilter->Prepare(layer.ActiveIndex);
    layer.SeqRangeFilter->SetSequenceNumbers(StartSeqNumber, EndSeqNumber);
    layer.SeqRangeFilter->WriteActive(true);
    UpdateActiveFilters();
    SetFilterBitmapSize();
    BuildFilterBitmap();
    ResyncPosition();
  });
  SkipFilteredRows(0);
}

void TKDBIndexedLocalCursor::CancelSequenceRange() {
  if (FActiveIndex < 0) return TKDBLocalCursor::CancelSequenceRange();
  TFilterLayer& layer = TopLayer();
  if (layer.SeqRange) {
    layer.SeqRange = false;
    RunFrame(fcCancelSequenceRange, [&] {
      layer.SeqRangeFilter->WriteActive(false);
      CheckTableChanges(false);
      UpdateActiveFilters();
      BuildFilterBitmap();
      ResyncPosition();
    });
  }
  SkipFilteredRows(0);
}

void TKDBIndexedLocalCursor::WriteActiveIndex(int32_t Value) {
  if (Value == FActiveIndex) {
    SkipFilteredRows(0);
    return;
  }
  RunFrame(fcSetActiveIndex, [&] {
    MarkViewChange();
    // The ends come from the new index's navigator from here on (named at its first look).
    WriteEndsNavigator(nullptr);
    TKDBLocalCursor::WriteActiveIndex(Value);
    FActiveIndex = Value;
    TFilterLayer& layer = TopLayer();
    layer.ActiveIndex = Value;
    // A key range belongs to the index it was set on: it ends with the change, and the cursor
    // finds its row again by key in the new order.
    layer.RangeFilter->Unprepare();
    layer.ExprRangeFilter->Unprepare();
    layer.BoundRangeFilter->Unprepare();
    layer.SeqRange = false;
    layer.SeqRangeFilter->WriteActive(false);
    layer.SeqRangeFilter->Unprepare();
    DeactivateUserFilter(layer.RangeFilter->ReadHandle());
  });
  SkipFilteredRows(0);
}

bool TKDBIndexedLocalCursor::CheckRangeFilter(TKDBRangeFilter& Filter, TKDBRowValues& RowValues,
                                              int32_t IndexNumber) {
  if (!Filter.ReadActive()) return true;
  BuildKeyFromRow(RowValues, IndexNumber);
  return Filter.CompareKey(GetKeyValues(IndexNumber)) == 0;
}

}  // namespace kdb
