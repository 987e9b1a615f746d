// TKDBDataSet's stream and cached-update calls: the rows saved to and loaded from an
// application stream through the cursor, and cached updates, during which the dataset works on
// the cursor's cached copy with its own filters parked on its own cursor.
#include "engine/components/kdbcomp_dataset.h"

namespace kdb {

// ---- Streams -----------------------------------------------------------------------------------

void TKDBDataSet::LoadFromStream(TStream& SourceStream) {
  CheckOpenHandle();
  SourceStream.WritePosition(0);
  CallEngine([&] {
    TKDBStreamWrapper wrapper(SourceStream);
    FHandle->LoadFromStream(wrapper, 0);
  });
  CursorPosChanged();
  UpdateCursorPos();
  Resync({});
}

void TKDBDataSet::SaveToStream(TStream& DestStream) {
  CheckOpenHandle();
  CallEngine([&] {
    TKDBStreamWrapper wrapper(DestStream);
    FHandle->SaveToStream(wrapper, false);
  });
  UpdateCursorPos();
}

// ---- Cached updates ----------------------------------------------------------------------------

void TKDBDataSet::SaveFilters() {
  FSavedFilters.Filtered = ReadFiltered();
  FSavedFilters.InternalFiltered = FInternalFiltered;
  FSavedFilters.Text = ReadFilter();
  FSavedFilters.Options = ReadFilterOptions();
  FSavedFilters.ExprFilterHandle = FExprFilterHandle;
  FSavedFilters.OnFilterRecord = ReadOnFilterRecord();
  FSavedFilters.ExecutionTime = FFilterExecutionTime;
  // Cleared without touching the cursor, which keeps its filters for the return.
  FExprFilterHandle = 0;
  FFilterExecutionTime = 0;
  FInternalFiltered = false;
  StoreFiltered(false);
  WriteFilter(u"");
  WriteFilterOptions({});
  WriteOnFilterRecord(nullptr);
}

void TKDBDataSet::ClearFilters() {
  WriteFiltered(false);
  SetInternalFiltered(false);
  WriteOnFilterRecord(nullptr);
  WriteFilter(u"");
  WriteFilterOptions({});
}

void TKDBDataSet::RestoreFilters() {
  // Text and options first, while nothing is filtered: the setters then only store them.
  WriteFilter(FSavedFilters.Text);
  WriteFilterOptions(FSavedFilters.Options);
  FExprFilterHandle = FSavedFilters.ExprFilterHandle;
  WriteOnFilterRecord(FSavedFilters.OnFilterRecord);
  FInternalFiltered = FSavedFilters.InternalFiltered;
  FFilterExecutionTime = FSavedFilters.ExecutionTime;
  StoreFiltered(FSavedFilters.Filtered);
  FSavedFilters = TSavedFilters();
}

void TKDBDataSet::BeginCachedUpdates() {
  CheckOpenHandle();
  if (FCachingUpdates) return;
  CheckBrowseMode();
  FCachedHandle = FHandle;
  try {
    FHandle = CallEngine([&] { return FCachedHandle->StartCachedUpdates(); });
    FCachingUpdates = true;
    FCachedUpdatesModified = false;
    SaveFilters();
    ResetRecordBuffers();
    First();
  } catch (...) {
    if (FCachingUpdates) RestoreFilters();
    FHandle = FCachedHandle;
    FCachedHandle = nullptr;
    FCachingUpdates = false;
    FCachedUpdatesModified = false;
    if (ReadActive()) {
      ResetRecordBuffers();
      First();
    }
    throw;
  }
}

void TKDBDataSet::ApplyCachedUpdates(TKDBApplyCachedUpdatesOptions Options) {
  if (!FCachingUpdates) return;
  CheckBrowseMode();
  TKDBApplyUpdatesOptions applied;
  if (Options.Contains(acMergeDuplicateInserts)) applied.Include(aoMergeDuplicateInserts);
  if (Options.Contains(acIgnoreMissingUpdates)) applied.Include(aoIgnoreMissingUpdates);
  if (Options.Contains(acInsertMissingUpdates)) applied.Include(aoInsertMissingUpdates);
  // A failed apply leaves the dataset caching: the edits stay for another try.
  CallEngine([&] { FCachedHandle->ApplyCachedUpdates(applied); });
  EndCachedUpdates();
}

void TKDBDataSet::CancelCachedUpdates() {
  if (!FCachingUpdates) return;
  // The dataset stops caching whether or not the cache could drop its edits.
  try {
    CallEngine([&] { FCachedHandle->CancelCachedUpdates(); });
  } catch (...) {
    EndCachedUpdates();
    throw;
  }
  EndCachedUpdates();
}

void TKDBDataSet::EndCachedUpdates() {
  if (!FCachingUpdates) return;
  struct TFlags {
    TKDBDataSet& DataSet;
    ~TFlags() {
      DataSet.FCachingUpdates = false;
      DataSet.FCachedUpdatesModified = false;
    }
  } flags{*this};
  if (ReadState() == dsEdit || ReadState() == dsInsert || ReadState() == dsSetKey) Cancel();
  ClearFilters();
  FHandle = FCachedHandle;
  FCachedHandle = nullptr;
  ResetRecordBuffers();
  RestoreFilters();
  CallEngineAbortSwallowed([&] { FHandle->Refresh(); });
  CursorPosChanged();
  First();
}

void TKDBDataSet::DropCachedUpdates() noexcept {
  if (!FCachingUpdates) return;
  FHandle = FCachedHandle;
  FCachedHandle = nullptr;
  FCachingUpdates = false;
  FCachedUpdatesModified = false;
  FSavedFilters = TSavedFilters();
}

}  // namespace kdb
