// Positioning and filtering of the local cursor: sequence numbers, row values, Locate through a
// matching index or a row scan, the filter layers and the filter bitmap they build, user and
// query filters, and static cursors. Key ranges and bookmarks by key belong to the indexed
// cursor. Synchronizing with a bookmark kept elsewhere goes through the index the bookmarks
// follow, once per cursor.
#include "engine/exec/kdbexec_cursor.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "engine/base/kdberror.h"
#include "engine/base/kdbstring_collation.h"
#include "engine/catalog/kdbconfig_table.h"
#include "engine/exec/kdbexec_exprfilter.h"
#include "engine/exec/kdbexec_plan.h"
#include "engine/sql/kdbexpr_tree.h"
#include "platform/os/osthread.h"

namespace kdb {

namespace {

// One searched column of a Locate's scan over stored rows, matched where it lies in the row's
// bytes. Numbers and text whose search value has the column's type (and, for text, its
// character set) are compared in their stored form against the search value taken once, as
// TKDBValue::Compare compares them; text under a collation that orders by units alone is matched
// on the units' bytes. A NULL search value matches exactly the NULL slots. Any other search, and
// a slot found damaged, goes through the row value's own comparison, which reads the same bytes
// (bound by the caller) and raises what it raises.
class TStoredColumnMatch {
 public:
  // Stored: the probe row's value of the column, bound to the bytes looked at (borrowed);
  // Search (borrowed) outlives the match. Arguments as TKDBRowValues::CompareAt takes them.
  TStoredColumnMatch(TKDBRowValue& Stored, TKDBValue& Search, bool LastPosition, int32_t PartialLength,
                     bool CaseInsensitive, int32_t RowBytes)
      : FStored(Stored), FSearch(Search) {
    const bool text = Stored.IsTextType();
    FPartialLength = text && LastPosition ? PartialLength : 0;
    FCaseInsensitive = text && CaseInsensitive;
    FCollation = text ? Stored.ReadCollation() : 0;
    const TKDBRowColumn& column = Stored.ReadColumn();
    FForm = RowSlotForm(column, Stored.ReadCharacterSet());
    FOffset = column.ReadRowOffset();
    // A slot outside the row is the row value's error to raise.
    if (FOffset < RowHeaderSize || FForm.SlotSize < 1 || FOffset + FForm.SlotSize > RowBytes) return;
    FSearchNull = Search.ReadNull();
    if (FSearchNull) {
      FKind = kNull;
      return;
    }
    if (Search.ReadDataType() != Stored.ReadDataType()) return;
    switch (Stored.ReadDataType()) {
      case DataTypeSmallInt:
        FKind = kSmallInt;
        FNumber = Search.GetRawSmallInt();
        break;
      case DataTypeInteger:
      case DataTypeDate:
      case DataTypeTime:
      case DataTypeYearMonthInterval:
        FKind = kInteger;
        FNumber = Search.GetRawInteger();
        break;
      case DataTypeBigInt:
      case DataTypeTimeStamp:
      case DataTypeDayTimeInterval:
        FKind = kBigInt;
        FNumber = Search.GetRawLargeInt();
        break;
      case DataTypeCharacter:
        if (Search.ReadCharacterSet() != Stored.ReadCharacterSet() || !(FForm.IsFixed() || FForm.IsVarying())) break;
        if (Stored.ReadCharacterSet() == CharacterSetUnicode) {
          FKind = kWide;
          Search.GetRawUnicodeString(FSearchWide);
        } else if (Stored.ReadCharacterSet() == CharacterSetAnsi) {
          FKind = kAnsi;
          Search.GetRawAnsiString(FSearchAnsi);
        }
        if (FKind != kRowValue && CollationComparesUnits(FCollation, FCaseInsensitive)) TakeSearchUnits();
        break;
      default:
        break;
    }
  }

  // Whether the row whose bytes are Row (the caller bound the stored value to them) holds the
  // search value, as the comparison answers equal.
  // Out of line, so that the scan's loop around it stays small.
  [[gnu::noinline]] bool Matches(uint8_t* Row) {
    // Text matched on its units is the common search: its path is kept apart and small, as
    // it runs once for every row scanned.
    if (FKind == kUnits) return MatchesUnits(Row);
    return MatchesOther(Row);
  }
  bool ReadNeedsRowValue() const { return FKind == kRowValue; }

 private:
  // kUnits: text whose collation orders by units alone (FSearchUnits holds what counts).
  enum TKind { kRowValue, kNull, kSmallInt, kInteger, kBigInt, kWide, kAnsi, kUnits };
  // Reports a damaged slot by leaving the comparison to the row value, which names the column.
  struct TSlotProbe final : TKDBSlotReporter {
    struct TDamaged {};
    [[noreturn]] void RaiseSlotCorrupt(TKDBSlotDamage) const override { throw TDamaged{}; }
  };
  bool MatchesByRowValue() { return FStored.Compare(FSearch, FPartialLength, FCaseInsensitive, FCollation) == 0; }

  // Matches for kUnits, whose search value is never NULL.
  [[gnu::always_inline]] bool MatchesUnits(uint8_t* Row) {
    try {
      TKDBSlot slot(Row + FOffset, FForm, FProbe);
      if (slot.ReadNull()) return false;
      int32_t units = 0;
      const uint8_t* data = slot.ReadUnits(units);
      return UnitsMatch(data, units);
    } catch (const TSlotProbe::TDamaged&) {
      return MatchesByRowValue();
    }
  }
  // Matches for every kind but kUnits.
  [[gnu::noinline]] bool MatchesOther(uint8_t* Row) {
    if (FKind == kRowValue) return MatchesByRowValue();
    try {
      TKDBSlot slot(Row + FOffset, FForm, FProbe);
      const bool rowNull = slot.ReadNull();
      if (rowNull || FSearchNull) return rowNull == FSearchNull;
      switch (FKind) {
        case kSmallInt:
          return slot.ReadNumber<int16_t>() == FNumber;
        case kInteger:
          return slot.ReadNumber<int32_t>() == FNumber;
        case kBigInt:
          return slot.ReadNumber<int64_t>() == FNumber;
        case kWide: {
          int32_t units = 0;
          const uint8_t* data = slot.ReadUnits(units);
          // Slots start at any byte: the units are copied out, never read in place.
          FRowWide.resize(static_cast<size_t>(units));
          if (units > 0) std::memcpy(FRowWide.data(), data, static_cast<size_t>(units) * 2);
          return CompareWideWithCollation(FCollation, units > 0 ? FRowWide.data() : nullptr, units,
                                          FSearchWide.empty() ? nullptr : FSearchWide.data(),
                                          static_cast<int32_t>(FSearchWide.size()), FPartialLength,
                                          FCaseInsensitive) == 0;
        }
        case kAnsi: {
          int32_t units = 0;
          const char* data = reinterpret_cast<const char*>(slot.ReadUnits(units));
          return CompareAnsiWithCollation(FCollation, data, units, FSearchAnsi.empty() ? nullptr : FSearchAnsi.data(),
                                          static_cast<int32_t>(FSearchAnsi.size()), FPartialLength,
                                          FCaseInsensitive) == 0;
        }
        default:
          return MatchesByRowValue();
      }
    } catch (const TSlotProbe::TDamaged&) {
      return MatchesByRowValue();
    }
  }
  // Keeps the search value's units that count, in the slot's byte form: the first
  // FPartialLength of them, or all but the trailing blanks.
  void TakeSearchUnits() {
    const bool wide = FKind == kWide;
    FUnitWidth = wide ? 2 : 1;
    if (FForm.CharWidth != FUnitWidth) return;
    const auto all = static_cast<int32_t>(wide ? FSearchWide.size() : FSearchAnsi.size());
    int32_t units = FPartialLength > 0 ? std::min(all, FPartialLength)
                    : wide             ? LengthWithoutTrailingBlanks(FSearchWide.data(), all)
                                       : LengthWithoutTrailingBlanks(FSearchAnsi.data(), all);
    const char* bytes = wide ? reinterpret_cast<const char*>(FSearchWide.data()) : FSearchAnsi.data();
    FSearchUnits.assign(bytes, static_cast<size_t>(units) * static_cast<size_t>(FUnitWidth));
    FSearchUnitCount = units;
    FKind = kUnits;
  }
  // Whether a row's UnitCount units (unaligned) equal the kept ones: with a partial length the
  // row's are cut to it, otherwise its trailing blanks do not count.
  bool UnitsMatch(const uint8_t* Units, int32_t UnitCount) const {
    const int32_t wanted = FSearchUnitCount;
    if (FPartialLength > 0) {
      if (std::min(UnitCount, FPartialLength) != wanted) return false;
    } else {
      if (UnitCount < wanted) return false;
      for (int32_t at = wanted; at < UnitCount; ++at)
        if (!IsBlankUnit(Units + static_cast<size_t>(at) * static_cast<size_t>(FUnitWidth))) return false;
    }
    if (wanted == 0) return true;
    const size_t bytes = static_cast<size_t>(wanted) * static_cast<size_t>(FUnitWidth);
    // Values that differ mostly differ in their last unit too (counters, codes, names with a
    // number): its first byte (the low one of a UTF-16 unit) looked at first spares most rows
    // the call.
    const size_t lastUnit = bytes - static_cast<size_t>(FUnitWidth);
    return Units[lastUnit] == static_cast<uint8_t>(FSearchUnits[lastUnit]) &&
           std::memcmp(Units, FSearchUnits.data(), bytes) == 0;
  }
  bool IsBlankUnit(const uint8_t* Unit) const {
    if (FUnitWidth == 1) return *Unit == ' ';
    char16_t unit;
    std::memcpy(&unit, Unit, sizeof unit);
    return unit == u' ';
  }

  TKDBRowValue& FStored;
  TKDBValue& FSearch;
  TKind FKind = kRowValue;
  int32_t FPartialLength = 0;
  bool FCaseInsensitive = false;
  int32_t FCollation = 0;
  TKDBSlotForm FForm;
  int32_t FOffset = 0;
  bool FSearchNull = false;
  int64_t FNumber = 0;
  KString FSearchWide;
  std::string FSearchAnsi;
  KString FRowWide;  // the row's units, copied out
  std::string FSearchUnits;
  int32_t FSearchUnitCount = 0;
  int32_t FUnitWidth = 1;  // bytes per unit of FSearchUnits
  TSlotProbe FProbe;
};

}  // namespace

// ---- Positioning -----------------------------------------------------------------------------------

bool TKDBLocalCursor::SetToBookmark(TKDBKeyValues& BookmarkValues) {
  (void)BookmarkValues;
  SkipFilteredRows(0);
  return false;
}

void TKDBLocalCursor::CreateSynchronizeRow() {
  FSynchronizeRow = CreateRow(true);
}

void TKDBLocalCursor::SynchronizeToBookmark(TKDBKeyValues& BookmarkValues, bool BookmarkBOF,
                                            bool BookmarkEOF) {
  if (FSynchronized) return;
  int32_t indexNumber = ReadActiveIndex();
  if (indexNumber < 0 && !ReadActiveIndexName().empty())
    if (TKDBCursorIndex* index = ReadIndexes().FindByName(ReadActiveIndexName(), false))
      indexNumber = index->ReadPosition();
  // Key values locate nothing without the index they belong to.
  if (indexNumber < 0)
    throw EKDBException(CursorReadOnlyErrorCode,
                        FormatText(u"An error occurred with the cursor %s (%s)",
                                   {ReadName(), u"The cursor has no active index to synchronize with"}));
  RunFrame(0, [&] {
    CheckTableChanges(false);
    TKDBCursorIndexNavigator& navigator = GetIndexNavigator(indexNumber);
    ChangeLoop([&](bool& FoundChanges) {
      navigator.GotoKey(BookmarkValues, FoundChanges);
      if (!FoundChanges) navigator.RestoreBoFEoF(BookmarkBOF, BookmarkEOF, FoundChanges);
    });
    ChangeLoop([&](bool& FoundChanges) { GotoRowNumber(navigator.ReadRowNumber(), 0, FoundChanges); });
  });
  FSynchronized = true;
}

bool TKDBLocalCursor::SetToSequenceNumber(int32_t Value) {
  RunFrame(fcSetToSequence, [this, Value] {
    CheckTableChanges(false);
    ChangeLoop(
        [this, Value](bool& FoundChanges) { FRowsetNavigator->GotoSequenceNumber(Value, FoundChanges); });
    ResyncPosition();
  });
  SkipFilteredRows(0);
  return ReadRowNumber() > 0;
}

bool TKDBLocalCursor::SetToRowValues(TKDBRowValues& Values) {
  bool found = false;
  RunFrame(0, [this, &Values, &found] {
    CheckTableChanges(false);
    ChangeLoop([this, &Values, &found](bool& FoundChanges) {
      found = FRowsetNavigator->Search(Values, 0, false, FoundChanges) == 0;
    });
    ChangeLoop(
        [this](bool& FoundChanges) { GotoRowNumber(FRowsetNavigator->ReadRowNumber(), 0, FoundChanges); });
  });
  SkipFilteredRows(0);
  return found;
}

bool TKDBLocalCursor::Locate(TKDBMappedCursorColumns& ColumnsToSearch, TKDBValues& ColumnValues,
                             int32_t PartialLength, bool CaseInsensitive) {
  bool found = false;
  RunFrame(fcLocateRow, [&] {
    TKDBCursorIndex* index = GetIndexForColumns(ColumnsToSearch, CaseInsensitive);
    if (index != nullptr) {
      int32_t position = index->ReadPosition();
      TKDBCursorIndexNavigator& navigator = GetIndexNavigator(position);
      CheckTableChanges(false);
      ChangeLoop([&](bool& FoundChanges) {
        navigator.SetRestrictedKey(position, ColumnValues, PartialLength, CaseInsensitive);
        try {
          found = navigator.Search(ColumnValues, PartialLength, CaseInsensitive, FoundChanges) == 0;
        } catch (...) {
          navigator.ClearRestrictedKey();
          throw;
        }
        navigator.ClearRestrictedKey();
      });
      ChangeLoop([&](bool& FoundChanges) { GotoRowNumber(navigator.ReadRowNumber(), 0, FoundChanges); });
    } else {
      // The first row in the cursor's own order that matches wins. The read lock is held
      // across the scan, given up now and then for writers. The stored rows are looked at
      // first; where that cannot decide, the cursor walks its rows in its order.
      TReadLockHold hold(*this);
      int32_t match = 0;
      TStoredScan scan = ScanStoredRows(ColumnsToSearch, ColumnValues, PartialLength, CaseInsensitive, match);
      if (scan == ssMatch) {
        ChangeLoop([&](bool& FoundChanges) { GotoRowNumber(match, 0, FoundChanges); });
        found = true;
      } else if (scan == ssNoMatch) {
        // Where a walk that found nothing ends.
        Last();
      } else {
        First();
        while (!ReadEoF() || !ReadBoF()) {
          if (CurrentRowMatches(ColumnsToSearch, ColumnValues, PartialLength, CaseInsensitive)) {
            found = true;
            break;
          }
          if (ReadEoF()) break;
          Next();
        }
      }
    }
    ResyncPosition();
  });
  bool accepted = SkipFilteredRows(0);
  if (found || !accepted)
    return CurrentRowMatches(ColumnsToSearch, ColumnValues, PartialLength, CaseInsensitive);
  return false;
}

bool TKDBLocalCursor::StoredRowsComparable(TKDBMappedCursorColumns& Columns) {
  if (!ShowsStoredRows() || Columns.ReadCount() == 0) return false;
  for (int32_t position = 0; position < Columns.ReadCount(); ++position) {
    const TKDBCursorTableColumn* source = Columns.GetCursorColumn(position)->ReadSourceColumn();
    if (source == nullptr || source->ReadComputed() || source->ReadDataType() == DataTypeLargeObject) return false;
  }
  return true;
}

TKDBLocalCursor::TStoredScan TKDBLocalCursor::ScanStoredRows(TKDBMappedCursorColumns& Columns, TKDBValues& Values,
                                                             int32_t PartialLength, bool CaseInsensitive,
                                                             int32_t& RowNumber) {
  RowNumber = 0;
  if (!StoredRowsComparable(Columns)) return ssUndecided;
  CheckTableChanges(false);
  // In index order a match is the cursor's first only when it is the only one.
  const bool physicalOrder = ReadActiveIndex() < 0;
  TKDBRowsetManager& rows = *FRowsetNavigator->ReadRowsetManager();
  const int32_t rowBytes = rows.ReadBufferStreamSize();
  const int32_t readAhead = rows.ReadMaxReadAheadBufferCount();
  // A row of the cursor's layout whose values read the bytes of the row looked at.
  std::unique_ptr<TKDBCursorRow> probe = CreateRow(false);
  TKDBMemoryStream storedBytes(ReadCharacterSet());
  TKDBCursorRowValues& values = probe->ReadValues();
  values.SetBufferStream(&storedBytes);
  std::vector<std::unique_ptr<TStoredColumnMatch>> matchers;
  bool bindRow = false;
  const int32_t searched = std::min(Columns.ReadCount(), Values.ReadCount());
  for (int32_t position = 0; position < searched; ++position) {
    TKDBValue* search = Values.ReadItems(position);
    if (search == nullptr) return ssUndecided;  // the walk's comparison raises for it
    TKDBRowValue& column = *values.GetValue(Columns.GetCursorColumn(position)->ReadSourceColumn()->ReadPosition());
    matchers.push_back(std::make_unique<TStoredColumnMatch>(column, *search, position == searched - 1,
                                                            PartialLength, CaseInsensitive, rowBytes));
    bindRow = bindRow || matchers.back()->ReadNeedsRowValue();
  }
  // One column matched in the row's bytes alone, the common search, skips the loop over them.
  TStoredColumnMatch* const only = matchers.size() == 1 && !bindRow ? matchers.front().get() : nullptr;
  auto matches = [&](uint8_t* Row) {
    if (only != nullptr) return only->Matches(Row);
    // The row values read the row's bytes only where a column is left to them.
    if (bindRow) storedBytes.SetMemory(Row, rowBytes);
    for (auto& matcher : matchers)
      if (!matcher->Matches(Row)) return false;
    return true;
  };
  // The hold's give-back is due at the earliest after this many rows: a clock read per row
  // would cost as much as the comparison.
  constexpr int32_t RowsBetweenClockReads = 1024;
  int32_t found = 0;
  const int32_t last = rows.ReadLastNumber();
  // The bitmap is asked only with filters in effect. Whether they are changes only where the
  // filters are rebuilt for a change of the table, which ends the scan.
  const bool filtered = ReadFiltersInEffect();
  // Weighs row Number as looked at: True once it decides the scan (outcome).
  TStoredScan outcome = ssUndecided;
  auto decides = [&](int32_t Number, uint8_t Status, const uint8_t* Bytes) {
    if (Status == rsDeleted || !matches(const_cast<uint8_t*>(Bytes))) return false;
    if (physicalOrder) {
      RowNumber = Number;
      outcome = ssMatch;
      return true;
    }
    if (++found > 1) return true;
    RowNumber = Number;
    return false;
  };
  int32_t number = 1;
  while (number <= last) {
    if (number % RowsBetweenClockReads == 0 && PauseReadLockWhenDue() && CheckTableChanges(false))
      return ssUndecided;
    // Rows the cache holds are looked at in runs that end before the next give-back, since
    // nothing else touches the cache in between; any other row is looked at alone.
    const int32_t runLast = std::min(last, number - number % RowsBetweenClockReads + RowsBetweenClockReads - 1);
    bool decided = false;
    const int32_t next =
        rows.LookAtCachedRows(number, runLast, [&](int32_t Number, uint8_t Status, const uint8_t* Bytes) {
          decided = (!filtered || CheckFilterBitmap(Number)) && decides(Number, Status, Bytes);
          return !decided;
        });
    if (decided) return outcome;
    if (next != number) {
      number = next;
      continue;
    }
    if (!filtered || CheckFilterBitmap(number)) {
      uint8_t status = rsLive;
      bool foundChanges = false;
      const uint8_t* bytes = rows.LookAtRow(number, readAhead, status, foundChanges);
      if (foundChanges || bytes == nullptr) return ssUndecided;
      if (decides(number, status, bytes)) return outcome;
    }
    ++number;
  }
  return found == 0 ? ssNoMatch : ssMatch;
}

void TKDBLocalCursor::LocateError(const KString& Msg) {
  throw EKDBException(1002, FormatText(u"A locate error occurred (%s)", {Msg}));
}

bool TKDBLocalCursor::Find(TKDBKeyValues& Values, bool NearestMatch, bool CaseInsensitive) {
  (void)Values;
  (void)NearestMatch;
  (void)CaseInsensitive;
  SkipFilteredRows(0);
  return false;
}

void TKDBLocalCursor::SetRange(TKDBKeyValues& StartValues, TKDBKeyValues& EndValues) {
  (void)StartValues;
  (void)EndValues;
  SkipFilteredRows(0);
}

void TKDBLocalCursor::CancelRange() {
  SkipFilteredRows(0);
}

void TKDBLocalCursor::SetSequenceRange(int32_t StartSeqNumber, int32_t EndSeqNumber) {
  (void)StartSeqNumber;
  (void)EndSeqNumber;
  SkipFilteredRows(0);
}

void TKDBLocalCursor::CancelSequenceRange() {
  SkipFilteredRows(0);
}

bool TKDBLocalCursor::CheckRangeFilter(TKDBRangeFilter& Filter, TKDBRowValues& RowValues,
                                       int32_t IndexNumber) {
  (void)Filter;
  (void)RowValues;
  (void)IndexNumber;
  return false;
}

// ---- Filter layers ---------------------------------------------------------------------------------

void TKDBLocalCursor::AddFilterLayer() {
  auto layer = std::make_unique<TFilterLayer>();
  layer->QueryFilters = std::make_unique<TKDBLocalFilters>();
  layer->UserFilters = std::make_unique<TKDBLocalFilters>();
  layer->ActiveIndex = ReadActiveIndex();
  layer->RangeFilter =
      static_cast<TKDBRangeFilter*>(layer->UserFilters->Add(std::make_unique<TKDBRangeFilter>(*this), true));
  layer->BoundRangeFilter = std::make_unique<TKDBRangeFilter>(*this);
  layer->ExprRangeFilter = std::make_unique<TKDBExprRangeFilter>(*this);
  layer->SeqRangeFilter = std::make_unique<TKDBSeqRangeFilter>(*this);
  FLayers.push_back(std::move(layer));
}

void TKDBLocalCursor::FreeFilterLayers() noexcept {
  while (!FLayers.empty()) FLayers.pop_back();
  FFilterBitmap.reset();
}

void TKDBLocalCursor::UpdateActiveFilters() {
  FActiveFilters = AnyFilterActive(nullptr);
}

bool TKDBLocalCursor::AnyFilterActive(const TKDBLocalFilter* Except) const {
  for (auto layer = FLayers.rbegin(); layer != FLayers.rend(); ++layer)
    if ((*layer)->QueryFilters->AnyActive(Except) || (*layer)->UserFilters->AnyActive(Except) ||
        ((*layer)->SeqRange && (*layer)->SeqRangeFilter->ReadActive()))
      return true;
  return false;
}

void TKDBLocalCursor::SetFilterBitmapSize() {
  FFilterBitmap->WriteBitCount(FTableManager->ReadPhysicalRowCount());
}

void TKDBLocalCursor::EvaluateFilters(bool ForceUpdate) {
  SetFilterBitmapSize();
  if (!ReadFiltersInEffect()) return;
  int32_t bits = FFilterBitmap->ReadBitCount();
  for (auto& layer : FLayers) {
    layer->QueryFilters->EvaluateFrom(0, bits, layer->ActiveIndex, ForceUpdate, false);
    layer->UserFilters->EvaluateFrom(0, bits, layer->ActiveIndex, ForceUpdate, false);
  }
}

void TKDBLocalCursor::RebuildFilters() {
  if (!ReadFiltersInEffect()) return;
  EvaluateFilters(true);
  BuildFilterBitmap();
}

void TKDBLocalCursor::DeactivateRangeFilters() {
  for (auto& layer : FLayers) {
    layer->ExprRangeFilter->WriteActive(false);
    layer->SeqRangeFilter->WriteActive(false);
    layer->BoundRangeFilter->WriteActive(false);
  }
}

const TKDBFilterKeyList* TKDBLocalCursor::ListedKeys(int32_t IndexNumber) {
  if (FLayers.empty() || IndexNumber != ReadActiveIndex() || !ReadFiltersInEffect()) return nullptr;
  TFilterLayer& layer = TopLayer();
  const TKDBExprRangeFilter& range = *layer.ExprRangeFilter;
  if (!range.ReadActive() || !layer.BoundRangeFilter->ReadActive() || range.ReadIndexNumber() != IndexNumber)
    return nullptr;
  const TKDBFilterKeyList& list = range.ReadKeyList();
  return list.Complete ? &list : nullptr;
}

int32_t TKDBLocalCursor::BuildFilterBitmap() {
  MarkViewChange();
  DeactivateRangeFilters();
  if (!ReadFiltersInEffect()) return FFilterRowCount;
  int32_t bits = FFilterBitmap->ReadBitCount();
  FFilterRowCount = bits;
  bool foundActive = false;
  // The filter bitmap's set bits as last counted; -1: changed since.
  int32_t setBits = -1;
  for (size_t layerIndex = 0; layerIndex < FLayers.size(); ++layerIndex) {
    TFilterLayer& layer = *FLayers[layerIndex];
    setBits = -1;
    bool foundRange = false, foundExpr = false;
    // The bound range lent its rows to the filter bitmap just below: its own bitmap is empty and
    // the filter bitmap holds what it would have held.
    bool boundLent = false;
    layer.QueryFilters->Build(*FFilterBitmap, *layer.BoundRangeFilter, foundExpr, foundRange, foundActive);
    if (!layer.SeqRange)
      layer.UserFilters->Build(*FFilterBitmap, *layer.BoundRangeFilter, foundExpr, foundRange, foundActive);
    // A sequence range numbers the rows left so far (a query's RANGE over its filtered rows).
    const bool filtered = foundActive;
    if (!foundActive) {
      foundActive = true;
      if (layerIndex == 0) {
        FFilterBitmap->ClearBits();
        FFilterBitmap->WriteBitCount(bits);
        if (bits > 0) FFilterBitmap->SetBits();
      }
    } else if (foundExpr && ReadActiveIndex() >= 0 && FFilterRowCount > 0 && bits > 0) {
      // Fewer than 2 % of the rows pass: their keys become a range of the active index, so that
      // index navigation walks only the keys between the lowest and the highest of them.
      setBits = FFilterBitmap->TotalBitsSet();
      int64_t percent = static_cast<int64_t>(setBits) * 100 / bits;
      if (percent <= 1) {
        TKDBExprRangeFilter& range = *layer.ExprRangeFilter;
        boundLent = !foundRange && !layer.SeqRange;
        if (boundLent) {
          // Neither the listing (it only reads the rows) nor the bound range (nothing narrows
          // by it or reads it before the next build clears it) needs rows of its own: the
          // filter bitmap's tree is lent to them and taken back, no node copied.
          range.ReadBitmap().Swap(*FFilterBitmap);
          try {
            range.Update(toNONE, layer.ActiveIndex, true, false);
            range.WriteActive(true);
            layer.BoundRangeFilter->Assign(range, true);
          } catch (...) {
            // No step moved the rows on before failing (the bound's swap comes last).
            FFilterBitmap->Swap(range.ReadBitmap());
            throw;
          }
          FFilterBitmap->Swap(layer.BoundRangeFilter->ReadBitmap());
        } else {
          range.ReadBitmap().Assign(*FFilterBitmap);
          range.Update(toNONE, layer.ActiveIndex, true, false);
          range.WriteActive(true);
          // Only the listed keys are read of it from here on: its bitmap moves, and is copied
          // into again before its next listing.
          layer.BoundRangeFilter->Assign(range, true);
        }
      }
    }
    if (layer.SeqRange) {
      layer.SeqRangeFilter->EvaluateWithin(bits, layer.ActiveIndex, filtered ? FFilterBitmap.get() : nullptr);
      layer.SeqRangeFilter->WriteActive(true);
      layer.BoundRangeFilter->Assign(*layer.SeqRangeFilter);
    }
    if (foundRange || layer.ExprRangeFilter->ReadActive() || layer.SeqRange) {
      layer.BoundRangeFilter->WriteActive(true);
      if (foundExpr || layerIndex > 0) {
        // A lent bound range's rows are the bitmap's own: it holds none to narrow by.
        if (!boundLent) FFilterBitmap->AndBits(layer.BoundRangeFilter->ReadBitmap());
      } else if (layer.SeqRange) {
        FFilterBitmap->Assign(layer.BoundRangeFilter->ReadBitmap());  // read again just below
      } else {
        // Only the bound range's keys are read until the next build assigns it anew.
        FFilterBitmap->Swap(layer.BoundRangeFilter->ReadBitmap());
      }
      FFilterBitmap->WriteBitCount(bits);
      if (layer.SeqRange)
        layer.UserFilters->Build(*FFilterBitmap, *layer.BoundRangeFilter, foundExpr, foundRange, foundActive);
      // Only a bound range that lent its rows leaves the bitmap's bits as they were counted.
      if (!boundLent) setBits = -1;
    }
  }
  FFilterRowCount = setBits >= 0 ? setBits : FFilterBitmap->TotalBitsSet();
  return FFilterRowCount;
}

bool TKDBLocalCursor::CheckRowFilters(TKDBRowValues& RowValues) {
  if (!ReadFiltersInEffect()) return true;
  bool result = true;
  for (auto& layer : FLayers) {
    result = layer->QueryFilters->CheckRow(RowValues);
    if (!result) return false;
  }
  for (auto& layer : FLayers) {
    result = layer->UserFilters->CheckRow(RowValues);
    if (!result) return false;
  }
  return result;
}

void TKDBLocalCursor::SetStatic(bool Value) {
  FStatic = Value;
  RefreshRowsStamp();
  if (Value && FRowsetNavigator) FStaticLastVersion = FRowsetNavigator->ReadRowsetManager()->ReadLastVersion();
  if (Value && !FActiveFilters) {
    SetFilterBitmapSize();
    FFilterRowCount = FFilterBitmap->ReadBitCount();
    if (FFilterRowCount > 0) FFilterBitmap->SetBits();
  }
}

bool TKDBLocalCursor::AddedSinceStatic(int32_t RowVersion) const {
  const int64_t now = FRowsetNavigator->ReadRowsetManager()->ReadLastVersion();
  // Versions are handed out rising from 1 to the largest integer and then from 1 again: those
  // handed out since are the ones after the set's last, up to the file's last, going round.
  // A last version gone back (an undo) leaves nothing handed out since.
  constexpr int64_t cycle = INT32_MAX;
  auto since = [&](int64_t Version) { return ((Version - FStaticLastVersion) % cycle + cycle) % cycle; };
  const int64_t handedOut = since(now);
  if (handedOut > cycle / 2) return false;
  const int64_t distance = since(RowVersion);
  return distance != 0 && distance <= handedOut;
}

// ---- User filters ------------------------------------------------------------------------------------

namespace {
// Runs a filter operation; any failure comes out as error 1001 carrying its message.
void AsFilterError(TKDBLocalCursor& Cursor, const std::function<void()>& Work) {
  try {
    Work();
  } catch (const EKDBException& E) {
    if (E.ErrorCode() == CursorFilterErrorCode) throw;
    Cursor.RaiseFilterError(E.ErrorMsg());
  } catch (const Exception& E) {
    Cursor.RaiseFilterError(E.Message());
  }
}
}  // namespace

int32_t TKDBLocalCursor::CreateFilter(const KString& FilterExpression, bool CaseInsensitiveMatch,
                                      bool NoPartialMatch, bool OptimizationCosts) {
  int32_t handle = 0;
  AsFilterError(*this, [&] {
    RunFrame(fcCreateFilter, [&] {
      TKDBEvaluatorContext context;
      context.FCurrentTable = FTableManager->ReadVirtualTable();
      // The filter is freed by its owner here until the layer takes it.
      auto filter = std::make_unique<TKDBExprFilter>(*this, context);
      TKDBFilterExpr& expr = filter->ReadExpr();
      expr.WriteExpression(FilterExpression);
      expr.Compile();
      if (!expr.ReadCompiled() || expr.ReadTokens() == nullptr)
        RaiseFilterError(u"The filter expression is empty");
      expr.WriteCostOptimization(OptimizationCosts);
      expr.WriteNoIndexThreshhold(2.0);
      expr.Normalize(CaseInsensitiveMatch, NoPartialMatch);
      TFilterLayer& layer = TopLayer();
      filter->PrepareFilter(layer.ActiveIndex);
      filter->OptimizeFilter();
      handle = layer.UserFilters->Add(std::move(filter), true)->ReadHandle();
    });
  });
  return handle;
}

namespace {
// Times an activation under the session's progress, also when it fails.
struct TFilterTiming {
  TFilterTiming(TKDBTableManagerServices& ServicesToUse, double& ElapsedToSet)
      : Services(ServicesToUse), Elapsed(ElapsedToSet), Started(os::WaitClockNs()) {
    Services.StartProgress();
  }
  ~TFilterTiming() {
    Services.EndProgress();
    Elapsed = static_cast<double>(os::WaitClockNs() - Started) / 1e9;
  }
  TFilterTiming(const TFilterTiming&) = delete;
  TFilterTiming& operator=(const TFilterTiming&) = delete;
  TKDBTableManagerServices& Services;
  double& Elapsed;
  uint64_t Started;  // nanoseconds of the wait clock
};
}  // namespace

bool TKDBLocalCursor::ActivateInLayer(TKDBLocalFilters& Filters, int32_t FilterHandle, bool WantProgress) {
  CheckTableChanges(false);
  TFilterLayer& layer = TopLayer();
  TKDBLocalFilter* filter = Filters.Validate(FilterHandle);
  const bool wasActive = filter->ReadActive();
  bool result = true;
  try {
    filter->WriteActive(true);
    FActiveFilters = true;
    SetFilterBitmapSize();
    const int32_t bits = FFilterBitmap->ReadBitCount();
    result = Filters.Evaluate(*filter, bits, layer.ActiveIndex, false, WantProgress);
    Filters.SetDependencies(*filter);
    if (result && filter->ReadHasDependants())
      result = Filters.EvaluateFrom(Filters.IndexOf(filter) + 1, bits, layer.ActiveIndex, true, WantProgress);
  } catch (...) {
    // The cursor keeps the filters it had: the failed one goes back to what it was, and the
    // filters built on it are built again without it.
    RestoreAfterFailedActivation(Filters, *filter, wasActive);
    throw;
  }
  if (!result) {
    RestoreAfterFailedActivation(Filters, *filter, wasActive);
    return false;
  }
  BuildFilterBitmap();
  ResyncPosition();
  return true;
}

void TKDBLocalCursor::RestoreAfterFailedActivation(TKDBLocalFilters& Filters, TKDBLocalFilter& Filter,
                                                   bool WasActive) noexcept {
  try {
    if (!WasActive) {
      Filter.WriteActive(false);
      UpdateActiveFilters();
    }
    Filters.SetDependencies(Filter);
    if (Filter.ReadHasDependants() || !WasActive)
      Filters.EvaluateFrom(Filters.IndexOf(&Filter) + 1, FFilterBitmap->ReadBitCount(), TopLayer().ActiveIndex,
                           true, false);
    BuildFilterBitmap();
  } catch (...) {
    // The first failure is the one reported.
  }
}

void TKDBLocalCursor::ActivateUserFilter(int32_t FilterHandle) {
  TFilterTiming timing(FTableManager->ReadSessionServices(), FUserFilterExecutionTime);
  ActivateInLayer(*TopLayer().UserFilters, FilterHandle, false);
}

void TKDBLocalCursor::DeactivateInLayer(TKDBLocalFilters& Filters, int32_t FilterHandle) {
  // With no filter in effect (so none to deactivate or rebuild) and no row to find again,
  // nothing below reads the table: a new cursor given its index spares a look at the files.
  if (ReadFiltersInEffect() || FRowsetNavigator->ReadRowNumber() > 0)
    CheckTableChanges(false);
  else
    FollowTableCounter(false);
  TFilterLayer& layer = TopLayer();
  TKDBLocalFilter* filter = Filters.Validate(FilterHandle);
  if (filter->ReadActive()) {
    filter->WriteActive(false);
    UpdateActiveFilters();
    if (filter->ReadHasDependants())
      Filters.EvaluateFrom(Filters.IndexOf(filter) + 1, FFilterBitmap->ReadBitCount(), layer.ActiveIndex, true,
                           false);
  }
  BuildFilterBitmap();
  ResyncPosition();
}

void TKDBLocalCursor::DeactivateUserFilter(int32_t FilterHandle) {
  DeactivateInLayer(*TopLayer().UserFilters, FilterHandle);
}

void TKDBLocalCursor::DropFromLayer(TKDBLocalFilters& Filters, int32_t FilterHandle,
                                    const std::function<void(TKDBLocalFilter&)>& BeforeRemoval) {
  // The last filter in effect is put out of effect before the table's changes are taken in: a
  // rebuild would only evaluate the filter that goes (after a statement changed the table, its
  // whole condition once more). A failed look gives it back its activity.
  TKDBLocalFilter* going = Filters.Find(FilterHandle);
  if (going != nullptr && going->ReadActive() && going != TopLayer().RangeFilter && !FStatic &&
      !AnyFilterActive(going)) {
    going->WriteActive(false);
    FActiveFilters = false;
    try {
      CheckTableChanges(false);
    } catch (...) {
      going->WriteActive(true);
      FActiveFilters = true;
      throw;
    }
  } else {
    CheckTableChanges(false);
  }
  TFilterLayer& layer = TopLayer();
  TKDBLocalFilter* filter = Filters.Validate(FilterHandle);
  // The layer's own range filter lives as long as the layer.
  if (filter == layer.RangeFilter) {
    filter->WriteActive(false);
  } else {
    bool dependants = filter->ReadHasDependants();
    int32_t position = Filters.IndexOf(filter);
    if (BeforeRemoval) BeforeRemoval(*filter);
    Filters.Remove(filter);
    UpdateActiveFilters();
    SetFilterBitmapSize();
    if (dependants)
      Filters.EvaluateFrom(position, FFilterBitmap->ReadBitCount(), layer.ActiveIndex, true, false);
  }
  UpdateActiveFilters();
  BuildFilterBitmap();
  ResyncPosition();
}

void TKDBLocalCursor::ActivateFilter(int32_t FilterHandle) {
  AsFilterError(*this, [&] { RunFrame(fcActivateFilter, [&] { ActivateUserFilter(FilterHandle); }); });
  SkipFilteredRows(0);
}

void TKDBLocalCursor::DeactivateFilter(int32_t FilterHandle) {
  AsFilterError(*this, [&] { RunFrame(fcDeactivateFilter, [&] { DeactivateUserFilter(FilterHandle); }); });
  SkipFilteredRows(0);
}

void TKDBLocalCursor::DropFilter(int32_t FilterHandle) {
  AsFilterError(*this,
                [&] { RunFrame(fcDropFilter, [&] { DropFromLayer(*TopLayer().UserFilters, FilterHandle, {}); }); });
  SkipFilteredRows(0);
}

// ---- Query filters -----------------------------------------------------------------------------------

TKDBQueryFilter* TKDBLocalCursor::CreateQueryFilter(TKDBEvaluatorContext& ContextToUse, TKDBExprToken* Tokens,
                                                    bool CaseInsensitiveMatch, bool NoPartialMatch,
                                                    bool CostOptimization, double NoIndexThreshhold,
                                                    int32_t Reserved, TKDBExprToken* LinkedToken,
                                                    bool OptimizationOrder, TKDBQueryPlan* Plan,
                                                    bool Reversed) {
  (void)Reserved;
  auto filter = std::make_unique<TKDBQueryFilter>(*this, ContextToUse);
  TKDBFilterExpr& expr = filter->ReadExpr();
  // Where the statement's tree holds the condition, so that a root replaced by the
  // normalisation can be hung in its place.
  TKDBExprToken* upper = Tokens != nullptr ? Tokens->ReadUpperToken() : nullptr;
  int32_t argumentSlot = -1;
  bool leftSide = false;
  if (upper != nullptr) {
    if (upper->ReadLeftToken() == Tokens) {
      leftSide = true;
    } else if (upper->ReadRightToken() != Tokens) {
      for (int32_t index = 0; index < upper->ReadNumArguments(); ++index)
        if (upper->ReadArgument(index) == Tokens) argumentSlot = index;
    }
  }
  expr.WriteTokens(Tokens);
  expr.WriteCostOptimization(CostOptimization);
  expr.WriteNoIndexThreshhold(NoIndexThreshhold);
  if (LinkedToken != nullptr) expr.SetupLinkedColumns(LinkedToken);
  expr.Normalize(CaseInsensitiveMatch, NoPartialMatch, Reversed);
  TKDBExprToken* root = expr.ReadTokens();
  if (root != Tokens && upper != nullptr) {
    if (leftSide)
      upper->WriteLeftToken(root);
    else if (argumentSlot >= 0)
      upper->SetArgument(argumentSlot, root);
    else
      upper->WriteRightToken(root);
  }
  return AddQueryFilter(std::move(filter), root, CostOptimization, NoIndexThreshhold, OptimizationOrder, Plan);
}

TKDBQueryFilter* TKDBLocalCursor::AddQueryFilter(std::unique_ptr<TKDBQueryFilter> Filter, TKDBExprToken* Root,
                                                 bool CostOptimization, double NoIndexThreshhold,
                                                 bool OptimizationOrder, TKDBQueryPlan* Plan) {
  TFilterLayer& layer = TopLayer();
  Filter->PrepareFilter(layer.ActiveIndex);
  // The plan's kept choices stand for the optimiser's where no value can change them.
  TKDBConditionChoices* choices =
      Plan != nullptr ? Plan->Choices(Root, ReadTableManager(), CostOptimization, NoIndexThreshhold) : nullptr;
  std::shared_ptr<const TKDBOptimizeChoices> kept = choices != nullptr ? choices->Apply(Root) : nullptr;
  // Kept over the same nodes, but read turned round otherwise (linked to another table): chosen
  // for again.
  if (kept != nullptr && !Filter->ReadExpr().TurnsAsKept(*kept)) kept = nullptr;
  if (kept != nullptr) {
    Filter->UseKeptChoices(std::move(kept), choices->ReadFilterOptimizeType());
  } else {
    Filter->OptimizeFilter();
    if (choices != nullptr)
      choices->Capture(Root, Filter->ReadExpr().ReadChoices(), Filter->ReadOptimizeType());
  }
  return static_cast<TKDBQueryFilter*>(layer.QueryFilters->Add(std::move(Filter), OptimizationOrder));
}

// ---- Parked filters ----------------------------------------------------------------------------------

TKDBParkedFilters TKDBLocalCursor::ParkFilters(TKDBExprToken* Condition) noexcept {
  TKDBParkedFilters parked;
  if (!FResetting || FLayers.size() != 1) return parked;
  TFilterLayer& layer = TopLayer();
  for (int32_t index = 0; Condition != nullptr && index < layer.QueryFilters->ReadCount(); ++index) {
    auto* query = dynamic_cast<TKDBQueryFilter*>(layer.QueryFilters->GetFilter(index));
    if (query == nullptr || query->ReadExpr().ReadTokens() != Condition) continue;
    parked.QueryFilter = layer.QueryFilters->Detach(query);
    break;
  }
  if (parked.QueryFilter) {
    auto& query = static_cast<TKDBQueryFilter&>(*parked.QueryFilter);
    // As a new filter would: no condition bitmap is carried from one cursor to the next.
    query.OutdateConditionBitmaps();
    query.WriteActive(false);
    query.RebindCursor(nullptr);
  }
  if (layer.ExprRangeFilter) {
    parked.ExprRangeFilter = std::move(layer.ExprRangeFilter);
    parked.ExprRangeFilter->WriteActive(false);
    parked.ExprRangeFilter->ClearKeyList();
    parked.ExprRangeFilter->RebindCursor(nullptr);
  }
  return parked;
}

TKDBParkedNavigators TKDBLocalCursor::ParkNavigators() noexcept {
  TKDBParkedNavigators parked;
  if (!FResetting || FLayers.size() != 1 || !FRowsetNavigator) return parked;
  WriteEndsNavigator(nullptr);
  parked.Rowset = std::move(FRowsetNavigator);
  parked.Indexes = std::move(FIndexNavigators);
  FIndexNavigators.clear();
  ParkFilterLayer(parked);
  return parked;
}

void TKDBLocalCursor::ParkFilterLayer(TKDBParkedNavigators& Parked) noexcept {
  TFilterLayer& layer = TopLayer();
  // A filter made here and still in the layer, or a handle given out past the range's, would
  // show in the next cursor.
  if (!FFilterBitmap || layer.QueryFilters->ReadCount() != 0 || layer.UserFilters->ReadCount() != 1 ||
      layer.UserFilters->GetFilter(0) != layer.RangeFilter ||
      layer.UserFilters->ReadLastHandle() != layer.RangeFilter->ReadHandle())
    return;
  layer.QueryFilters->WriteLastHandle(0);
  layer.SeqRange = false;
  layer.SeqRangeFilter->SetSequenceNumbers(0, 0);
  for (TKDBLocalFilter* filter : {static_cast<TKDBLocalFilter*>(layer.RangeFilter),
                                  static_cast<TKDBLocalFilter*>(layer.BoundRangeFilter.get()),
                                  static_cast<TKDBLocalFilter*>(layer.ExprRangeFilter.get()),
                                  static_cast<TKDBLocalFilter*>(layer.SeqRangeFilter.get())}) {
    if (filter == nullptr) continue;
    filter->WriteActive(false);
    filter->ReadBitmap().ClearBits();
    filter->ReadBitmap().WriteBitCount(0);
    filter->RebindCursor(nullptr);
  }
  if (layer.ExprRangeFilter) layer.ExprRangeFilter->ClearKeyList();
  FFilterBitmap->ClearBits();
  FFilterBitmap->WriteBitCount(0);
  Parked.Layer = std::move(FLayers.back());
  FLayers.pop_back();
  Parked.FilterBitmap = std::move(FFilterBitmap);
}

TKDBQueryFilter* TKDBLocalCursor::AdoptQueryFilter(std::unique_ptr<TKDBLocalFilter> Filter, bool CostOptimization,
                                                   double NoIndexThreshhold, bool OptimizationOrder,
                                                   TKDBQueryPlan* Plan) {
  std::unique_ptr<TKDBQueryFilter> query(static_cast<TKDBQueryFilter*>(Filter.release()));
  query->RebindCursor(this);
  TKDBExprToken* root = query->ReadExpr().ReadTokens();
  return AddQueryFilter(std::move(query), root, CostOptimization, NoIndexThreshhold, OptimizationOrder, Plan);
}

// ---- Spare filter navigators ----------------------------------------------------------------------

TKDBLocalCursor::TSpareStamp TKDBLocalCursor::SpareStampNow() const {
  TSpareStamp stamp;
  stamp.IndexManager = FTableManager->GetIndexManager();
  stamp.Indexes = FTableManager->ReadIndexes();
  stamp.IndexCount = stamp.Indexes != nullptr ? stamp.Indexes->ReadCount() : 0;
  TKDBColumns* columns = FTableManager->ReadColumns();
  stamp.ColumnCount = columns != nullptr ? columns->ReadCount() : 0;
  auto* stored = dynamic_cast<TKDBTableManager*>(FTableManager);
  if (stored != nullptr && stored->ReadBaseTable() != nullptr)
    stamp.CheckSum = stored->ReadBaseTable()->ReadCheckSum();
  return stamp;
}

std::unique_ptr<TKDBFilterIndexNavigator> TKDBLocalCursor::TakeSpareFilterNavigator(
    int32_t IndexNumber, TKDBLocalFilter& Filter) noexcept {
  const size_t slot = static_cast<size_t>(IndexNumber);
  if (IndexNumber < 0 || slot >= FSpareFilterNavigators.size() || !FSpareFilterNavigators[slot])
    return nullptr;
  try {
    // A navigator made over another structure reads an index that may be gone or another.
    if (!(SpareStampNow() == FSpareStamp)) {
      FSpareFilterNavigators.clear();
      return nullptr;
    }
    std::unique_ptr<TKDBFilterIndexNavigator> navigator = std::move(FSpareFilterNavigators[slot]);
    if (navigator->ReadIndexNumber() != IndexNumber || navigator->ReadIndex() != GetTableIndex(IndexNumber))
      return nullptr;
    navigator->Rebind(Filter);
    return navigator;
  } catch (...) {
    // The filter makes its own.
    FSpareFilterNavigators.clear();
    return nullptr;
  }
}

void TKDBLocalCursor::KeepSpareFilterNavigator(std::unique_ptr<TKDBFilterIndexNavigator> Navigator) noexcept {
  // A cursor being released frees its filters' navigators with them.
  if (!Navigator || FReset || FResetting) return;
  Navigator->Park();
  try {
    const TSpareStamp now = SpareStampNow();
    if (!(now == FSpareStamp)) {
      FSpareFilterNavigators.clear();
      FSpareStamp = now;
    }
    const int32_t number = Navigator->ReadIndexNumber();
    if (number < 0 || number >= now.IndexCount || Navigator->ReadIndexManager() != now.IndexManager ||
        Navigator->ReadIndex() != GetTableIndex(number))
      return;
    const size_t slot = static_cast<size_t>(number);
    if (slot >= FSpareFilterNavigators.size()) FSpareFilterNavigators.resize(slot + 1);
    if (!FSpareFilterNavigators[slot]) FSpareFilterNavigators[slot] = std::move(Navigator);
  } catch (...) {
    // Nothing kept: the navigator is freed.
  }
}

void TKDBLocalCursor::AdoptExprRangeFilter(std::unique_ptr<TKDBExprRangeFilter> Filter) noexcept {
  if (!Filter || FLayers.empty()) return;
  Filter->RebindCursor(this);
  TopLayer().ExprRangeFilter = std::move(Filter);
}

bool TKDBLocalCursor::ActivateQueryFilter(int32_t FilterHandle, bool WantProgress) {
  bool result = false;
  RunFrame(fcActivateFilter, [&] { result = ActivateInLayer(*TopLayer().QueryFilters, FilterHandle, WantProgress); });
  SkipFilteredRows(0);
  return result;
}

void TKDBLocalCursor::DropQueryFilter(int32_t FilterHandle) {
  RunFrame(fcDropFilter, [&] {
    DropFromLayer(*TopLayer().QueryFilters, FilterHandle, [](TKDBLocalFilter& Filter) {
      // Linked columns set up on a tree that was handed over compiled go back to plain columns
      // before the statement uses its tree again.
      if (auto* query = dynamic_cast<TKDBQueryFilter*>(&Filter)) {
        TKDBFilterExpr& expr = query->ReadExpr();
        if (!query->ReadQueryExpr().ReadCopyTokens() && expr.ReadTokens() != nullptr) expr.SetupLinkedColumns(nullptr);
      }
    });
  });
  SkipFilteredRows(0);
}

}  // namespace kdb
