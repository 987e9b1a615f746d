// Positioning and filtering of the local cursor: sequence numbers, row values, Locate through a
// matching index or a row scan, the filter layers and the filter bitmap they build, and static
// cursors. Key ranges and bookmarks by key belong to the indexed cursor.
#include "engine/exec/kdbexec_cursor.h"

#include <chrono>

#include "engine/base/kdberror.h"

namespace kdb {

// ---- Positioning -----------------------------------------------------------------------------------

bool TKDBLocalCursor::SetToBookmark(TKDBKeyValues& BookmarkValues) {
  (void)BookmarkValues;
  SkipFilteredRows(0);
  return false;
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
      // A scan in the cursor's own order; the first row that matches wins.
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
    ResyncPosition();
  });
  bool accepted = SkipFilteredRows(0);
  if (found || !accepted)
    return CurrentRowMatches(ColumnsToSearch, ColumnValues, PartialLength, CaseInsensitive);
  return false;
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
  FActiveFilters = false;
  for (auto layer = FLayers.rbegin(); layer != FLayers.rend(); ++layer) {
    if ((*layer)->QueryFilters->AnyActive() || (*layer)->UserFilters->AnyActive() ||
        ((*layer)->SeqRange && (*layer)->SeqRangeFilter->ReadActive())) {
      FActiveFilters = true;
      return;
    }
  }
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

int32_t TKDBLocalCursor::BuildFilterBitmap() {
  DeactivateRangeFilters();
  if (!ReadFiltersInEffect()) return FFilterRowCount;
  int32_t bits = FFilterBitmap->ReadBitCount();
  FFilterRowCount = bits;
  bool foundActive = false;
  for (size_t layerIndex = 0; layerIndex < FLayers.size(); ++layerIndex) {
    TFilterLayer& layer = *FLayers[layerIndex];
    bool foundRange = false, foundExpr = false;
    layer.QueryFilters->Build(*FFilterBitmap, *layer.BoundRangeFilter, foundExpr, foundRange, foundActive);
    if (!layer.SeqRange)
      layer.UserFilters->Build(*FFilterBitmap, *layer.BoundRangeFilter, foundExpr, foundRange, foundActive);
    if (!foundActive) {
      foundActive = true;
      if (layerIndex == 0) {
        FFilterBitmap->ClearBits();
        FFilterBitmap->WriteBitCount(bits);
        if (bits > 0) FFilterBitmap->SetBits();
      }
    }
    // A very selective expression result would become a key range here (the expression-range
    // filter); without expression filters it stays inactive.
    if (layer.SeqRange) {
      layer.SeqRangeFilter->Evaluate(bits, layer.ActiveIndex, true, false);
      layer.SeqRangeFilter->WriteActive(true);
      layer.BoundRangeFilter->Assign(*layer.SeqRangeFilter);
    }
    if (foundRange || layer.ExprRangeFilter->ReadActive() || layer.SeqRange) {
      layer.BoundRangeFilter->WriteActive(true);
      if (foundExpr || layerIndex > 0)
        FFilterBitmap->AndBits(layer.BoundRangeFilter->ReadBitmap());
      else
        FFilterBitmap->Assign(layer.BoundRangeFilter->ReadBitmap());
      FFilterBitmap->WriteBitCount(bits);
      if (layer.SeqRange)
        layer.UserFilters->Build(*FFilterBitmap, *layer.BoundRangeFilter, foundExpr, foundRange, foundActive);
    }
  }
  FFilterRowCount = FFilterBitmap->TotalBitsSet();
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
  if (Value && !FActiveFilters) {
    SetFilterBitmapSize();
    FFilterRowCount = FFilterBitmap->ReadBitCount();
    if (FFilterRowCount > 0) FFilterBitmap->SetBits();
  }
}

// ---- User filters ------------------------------------------------------------------------------------

int32_t TKDBLocalCursor::CreateFilter(const KString& FilterExpression, bool CaseInsensitiveMatch,
                                      bool NoPartialMatch, bool OptimizationCosts) {
  (void)CaseInsensitiveMatch;
  (void)NoPartialMatch;
  (void)OptimizationCosts;
  // Refused visibly: a filter text that were ignored would show rows the caller meant to hide.
  EKDBException cause(1001, u"Filter expressions are not supported yet: " + FilterExpression);
  LogFailure(cause, fcCreateFilter);
  RaiseFilterError(u"Filter expressions are not supported yet (" + FilterExpression + u")");
  return 0;
}

void TKDBLocalCursor::ActivateUserFilter(int32_t FilterHandle) {
  CheckTableChanges(false);
  TFilterLayer& layer = TopLayer();
  TKDBLocalFilter* filter = layer.UserFilters->Validate(FilterHandle);
  filter->WriteActive(true);
  FActiveFilters = true;
  SetFilterBitmapSize();
  // The evaluation runs under the session's progress and is timed whether or not it completes.
  TKDBTableManagerServices& services = FTableManager->ReadSessionServices();
  auto started = std::chrono::steady_clock::now();
  services.StartProgress();
  struct TEnd {
    TKDBLocalCursor& Cursor;
    TKDBTableManagerServices& Services;
    std::chrono::steady_clock::time_point Started;
    ~TEnd() {
      Services.EndProgress();
      Cursor.FUserFilterExecutionTime =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - Started).count();
    }
  };
  {
    TEnd end{*this, services, started};
    filter->Evaluate(FFilterBitmap->ReadBitCount(), layer.ActiveIndex, false, false);
    if (filter->ReadHasDependants())
      layer.UserFilters->EvaluateFrom(layer.UserFilters->IndexOf(filter) + 1, FFilterBitmap->ReadBitCount(),
                                      layer.ActiveIndex, true, false);
  }
  BuildFilterBitmap();
  ResyncPosition();
}

void TKDBLocalCursor::DeactivateUserFilter(int32_t FilterHandle) {
  CheckTableChanges(false);
  TFilterLayer& layer = TopLayer();
  TKDBLocalFilter* filter = layer.UserFilters->Validate(FilterHandle);
  if (filter->ReadActive()) {
    filter->WriteActive(false);
    UpdateActiveFilters();
    if (filter->ReadHasDependants())
      layer.UserFilters->EvaluateFrom(layer.UserFilters->IndexOf(filter) + 1, FFilterBitmap->ReadBitCount(),
                                      layer.ActiveIndex, true, false);
  }
  BuildFilterBitmap();
  ResyncPosition();
}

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

void TKDBLocalCursor::ActivateFilter(int32_t FilterHandle) {
  AsFilterError(*this, [&] { RunFrame(fcActivateFilter, [&] { ActivateUserFilter(FilterHandle); }); });
  SkipFilteredRows(0);
}

void TKDBLocalCursor::DeactivateFilter(int32_t FilterHandle) {
  AsFilterError(*this, [&] { RunFrame(fcDeactivateFilter, [&] { DeactivateUserFilter(FilterHandle); }); });
  SkipFilteredRows(0);
}

void TKDBLocalCursor::DropFilter(int32_t FilterHandle) {
  AsFilterError(*this, [&] {
    RunFrame(fcDropFilter, [&] {
      CheckTableChanges(false);
      TFilterLayer& layer = TopLayer();
      TKDBLocalFilter* filter = layer.UserFilters->Validate(FilterHandle);
      // The layer's own range filter lives as long as the layer.
      if (filter == layer.RangeFilter) {
        filter->WriteActive(false);
      } else {
        bool dependants = filter->ReadHasDependants();
        int32_t position = layer.UserFilters->IndexOf(filter);
        layer.UserFilters->Remove(filter);
        SetFilterBitmapSize();
        if (dependants)
          layer.UserFilters->EvaluateFrom(position, FFilterBitmap->ReadBitCount(), layer.ActiveIndex, true,
                                          false);
      }
      UpdateActiveFilters();
      BuildFilterBitmap();
      ResyncPosition();
    });
  });
  SkipFilteredRows(0);
}

}  // namespace kdb
