// TKDBDataSet: editing through the cursor (the row lock of Edit, Post as Insert or Update by
// the dataset's state alone, Cancel giving the lock back), explicit row locks, the cursor's
// expression filter and client row filter, finding, Locate and Lookup, and the provider hooks
// of updates. A failed write leaves the dataset in its edit or insert state with the values
// entered.
#include <algorithm>
#include <cstring>
#include <utility>

#include "engine/base/kdbtypefunc.h"
#include "engine/components/kdbcomp_dataset.h"

namespace kdb {

// --- editing

void TKDBDataSet::CopyRecordBuffer(TRecordBuffer Source, TRecordBuffer Target) {
  TKDBCursorRow* from = RowOf(Source);
  TKDBCursorRow* to = RowOf(Target);
  if (from && to) to->InitializeAndAssign(*from);
  int32_t start = static_cast<int32_t>(sizeof(int32_t));
  std::memcpy(Target + start, Source + start, static_cast<size_t>(FRecordBufferSize - start));
}

void TKDBDataSet::InternalAddRecord(TRecordBuffer Buffer, bool Append) {
  (void)Append;
  CallEngine([&] { FHandle->Insert(*RowOf(Buffer)); });
}

void TKDBDataSet::InternalEdit() {
  TRecordBuffer buffer = ActiveBuffer();
  CallEngine([&] {
    FHandle->GetCurrentRow(*RowOf(buffer), true);
    // The row as it is now, locked; what the old-value state shows while editing.
    GetCalcFields(buffer);
    CopyRecordBuffer(buffer, FOldRecordBuffer);
  });
}

void TKDBDataSet::InternalPost() {
  TRecordBuffer buffer = ActiveBuffer();
  TKDBCursorRow& row = *RowOf(buffer);
  FPostedUpdateKnown = false;
  if (ReadState() == dsEdit)
    CallEngine([&] {
      FHandle->Update(row);
      FPostedUpdateKnown = FHandle->ReadOwnUpdate(FPostedUpdate);
    });
  else
    CallEngine([&] { FHandle->Insert(row); });
  if (FCachingUpdates) FCachedUpdatesModified = true;
}

bool TKDBDataSet::RecordPostedInPlace(std::span<const TRecordBuffer> Window, int32_t Active) {
  // Only the posted row changed since every other record was read, and reading those again
  // would run no calculation: they stay as they are.
  const bool known = FPostedUpdateKnown;
  FPostedUpdateKnown = false;
  if (!known || ReadCalcFieldsSize() > 0 || OnCalcFields) return false;
  const int32_t count = static_cast<int32_t>(Window.size());
  for (int32_t index = 0; index < count; ++index)
    if (index != Active && ReadRowsStamp(Window[index]) != FPostedUpdate.Before) return false;
  TRecordBuffer posted = Window[static_cast<size_t>(Active)];
  const size_t size = static_cast<size_t>(ReadBookmarkSize());
  FPostedBookmark.assign(posted + FBookmarkOffset, posted + FBookmarkOffset + size);
  // The posted row as the table keeps it (defaults, computed values and BLOBs included); a
  // failure leaves the buffer to the full read that follows. A row the write stored as it is
  // holds that already, unless a computed column would be evaluated afresh by the read.
  if (FColumnReadsHandle != FHandle) MakeColumnReads();
  const bool stored = FPostedUpdate.RowStored && !FAnyComputedRead;
  bool read = false;
  try {
    read = (stored ? TakeCurrentRow(posted) : FillBuffer(posted)) &&
           RowOf(posted)->ReadNumber() == FPostedUpdate.RowNumber &&
           ReadRowsStamp(posted) == FPostedUpdate.After;
  } catch (...) {
  }
  if (!read) return false;
  // A changed key keeps the record's place while it stays short of the neighbour it moved
  // towards; beyond the window's edge that neighbour is unknown.
  const uint8_t* now = posted + FBookmarkOffset;
  auto compare = [&](const uint8_t* First, const uint8_t* Second) {
    return CompareBookmarkData(First, size, Second, size);
  };
  const int32_t moved =
      std::memcmp(now, FPostedBookmark.data(), size) == 0 ? 0 : compare(now, FPostedBookmark.data());
  if (moved < 0 &&
      (Active == 0 || compare(Window[static_cast<size_t>(Active - 1)] + FBookmarkOffset, now) >= 0))
    return false;
  if (moved > 0 &&
      (Active == count - 1 || compare(now, Window[static_cast<size_t>(Active + 1)] + FBookmarkOffset) >= 0))
    return false;
  for (TRecordBuffer buffer : Window) WriteRowsStamp(buffer, FPostedUpdate.After);
  return true;
}

void TKDBDataSet::InternalCancel() {
  FCancelKnown = false;
  if (ReadState() != dsEdit) return;
  TRecordBuffer buffer = ActiveBuffer();
  if (ReadComponentState().Contains(csDestroying)) {
    try {
      FHandle->Cancel(*RowOf(buffer));
    } catch (...) {
      // the dataset is going; the cursor releases its locks with it
    }
    return;
  }
  // Asked before the cursor clears the row's mark; a live BLOB stream may hold changes of its own.
  const bool untouched =
      !ReadModified() && !RowOf(buffer)->ReadValues().ReadModified() && FBlobStreams.empty();
  CallEngineAbortSwallowed([&] {
    FHandle->Cancel(*RowOf(buffer));
    FCancelKnown = true;
    FCancelUntouched = untouched;
  });
}

bool TKDBDataSet::RecordCancelledInPlace(std::span<const TRecordBuffer> Window, int32_t Active) {
  const bool known = std::exchange(FCancelKnown, false);
  if (!known || ReadCalcFieldsSize() > 0 || OnCalcFields) return false;
  // The cursor looked for changes as it cancelled: every record, the active one included, was
  // read under the rows it shows now. The edit's read of the active row changed no stamp, so a
  // row nothing was written to holds what the table holds.
  const uint64_t stamp = FHandle->ReadRowsStamp();
  if (stamp == 0) return false;
  for (TRecordBuffer buffer : Window)
    if (ReadRowsStamp(buffer) != stamp) return false;
  if (FCancelUntouched) return true;
  // The values written go: the active record alone is read again, in its place.
  TRecordBuffer active = Window[static_cast<size_t>(Active)];
  const size_t size = static_cast<size_t>(ReadBookmarkSize());
  FPostedBookmark.assign(active + FBookmarkOffset, active + FBookmarkOffset + size);
  bool read = false;
  try {
    read = FillBuffer(active) && ReadRowsStamp(active) == stamp;
  } catch (...) {
  }
  return read && std::memcmp(active + FBookmarkOffset, FPostedBookmark.data(), size) == 0;
}

void TKDBDataSet::DoBeforeDelete() {
  CheckBrowseMode();
  CopyRecordBuffer(ActiveBuffer(), FOldRecordBuffer);
  TDataSet::DoBeforeDelete();
}

void TKDBDataSet::InternalDelete() {
  CallEngine([&] { FHandle->Delete(*RowOf(ActiveBuffer())); });
  if (FCachingUpdates) FCachedUpdatesModified = true;
}

void TKDBDataSet::InternalRefresh() {
  FRefreshUnchanged = false;
  if (FCachingUpdates) {
    // The copy is made again from the table: every pending edit goes.
    CallEngine([&] { FCachedHandle->StartCachedUpdates(); });
    FCachedUpdatesModified = false;
    CursorPosChanged();
    return;
  }
  CallEngineAbortSwallowed([&] { FRefreshUnchanged = !FHandle->Refresh(); });
}

bool TKDBDataSet::RefreshedInPlace(std::span<const TRecordBuffer> Window, int32_t Active) {
  (void)Active;
  const bool unchanged = FRefreshUnchanged;
  FRefreshUnchanged = false;
  if (!unchanged || ReadCalcFieldsSize() > 0 || OnCalcFields) return false;
  // Every record was read (or its post confirmed) under the rows the cursor shows now: a
  // fresh read would find them again, and the cursor stayed on the active one.
  const uint64_t stamp = CallEngine([&] { return FHandle->ReadRowsStamp(); });
  if (stamp == 0) return false;
  for (TRecordBuffer buffer : Window)
    if (ReadRowsStamp(buffer) != stamp) return false;
  return true;
}

void TKDBDataSet::DoOnNewRecord() {
  TRecordBuffer buffer = ActiveBuffer();
  if (FCopyOnAppend && buffer) {
    CallEngine([&] {
      // The record current before the insertion is the one the cursor stands on.
      FHandle->CloneCurrentRow(*RowOf(buffer));
      CopyRecordBuffer(buffer, FOldRecordBuffer);
    });
  } else if (TKDBCursorRow* old = RowOf(FOldRecordBuffer)) {
    old->Initialize();
  }
  TDataSet::DoOnNewRecord();
}

// --- row locks

int32_t TKDBDataSet::ReadRecordUpdateCounter() {
  CheckOpenHandle();
  TRecordBuffer buffer = ActiveBuffer();
  if (!buffer) return 0;
  UpdateCursorPos();
  return RowOf(buffer)->ReadUpdateCounter();
}

void TKDBDataSet::LockCurrentRecord() {
  CheckBrowseMode();
  TRecordBuffer buffer = ActiveBuffer();
  if (!buffer) DatabaseError(SDataSetEmpty);
  UpdateCursorPos();
  CallEngine([&] { FHandle->LockRow(*RowOf(buffer), -1, -1); });
  GetCalcFields(buffer);
  DataEvent(deRecordChange, 0);
}

void TKDBDataSet::UnlockCurrentRecord() {
  CheckBrowseMode();
  TRecordBuffer buffer = ActiveBuffer();
  if (!buffer) return;
  UpdateCursorPos();
  CallEngineAbortSwallowed([&] { FHandle->UnlockRow(*RowOf(buffer)); });
}

void TKDBDataSet::UnlockAllRecords() {
  CheckBrowseMode();
  CallEngineAbortSwallowed([&] { FHandle->UnlockAllRows(); });
}

bool TKDBDataSet::RecordIsLocked() {
  CheckOpenHandle();
  if (!ActiveBuffer()) return false;
  UpdateCursorPos();
  return CallEngine([&] { return FHandle->ReadRowLocked(); });
}

// --- filters

int32_t TKDBDataSet::CreateExprFilter(const KString& Text, TFilterOptions Options) {
  if (Text.empty()) return 0;
  try {
    return FHandle->CreateFilter(Text, Options.Contains(foCaseInsensitive), Options.Contains(foNoPartialCompare),
                                 true);
  } catch (const EKDBAbortException&) {
    return 0;
  } catch (...) {
    RaiseComponentError();
  }
}

void TKDBDataSet::SwitchExprFilter(int32_t Handle) {
  auto drop = [&] {
    if (FExprFilterHandle != 0) FHandle->DropFilter(FExprFilterHandle);
    FExprFilterHandle = 0;
  };
  auto run = [&](const std::function<void()>& Operation) {
    if (Handle == 0) {
      try {
        Operation();
      } catch (...) {
        FExprFilterHandle = 0;  // nothing to switch to; the old filter is gone either way
      }
    } else {
      CallEngine(Operation);
    }
  };
  if (ReadFiltered() || FInternalFiltered) {
    CursorPosChanged();
    run([&] {
      drop();
      FExprFilterHandle = Handle;
      if (Handle != 0) FHandle->ActivateFilter(Handle);
    });
  } else {
    run([&] {
      drop();
      FExprFilterHandle = Handle;
    });
  }
}

void TKDBDataSet::ActivateFilters() {
  FFilterExecutionTime = 0;
  // Made anew from the text: a filter the cursor refuses fails visibly here.
  SwitchExprFilter(CreateExprFilter(ReadFilter(), ReadFilterOptions()));
  FFilterExecutionTime += FHandle->ReadFilterExecutionTime();
  if (ReadOnFilterRecord()) HookFilterRow(true);
}

void TKDBDataSet::HookFilterRow(bool Hook) {
  if (!Hook) {
    FHandle->WriteOnFilterRow(nullptr);
    return;
  }
  // The cursor copies each candidate into its FilterRow, which the filter buffer reads.
  FHandle->WriteOnFilterRow([this](bool& Accept) { Accept = DoFilterRecord(FFilterRecordBuffer); });
}

void TKDBDataSet::DeactivateFilters(bool Quietly) {
  if (!FHandle) return;
  HookFilterRow(false);
  if (FExprFilterHandle == 0) return;
  try {
    FHandle->DeactivateFilter(FExprFilterHandle);
  } catch (const EKDBAbortException&) {
  } catch (...) {
    if (!Quietly) RaiseComponentError();
  }
}

void TKDBDataSet::SetFiltered(bool Value) {
  if (!ReadActive()) {
    TDataSet::SetFiltered(Value);
    return;
  }
  CheckBrowseMode();
  if (Value != ReadFiltered()) {
    // Stored first: the expression filter is switched on only while the dataset is filtered.
    StoreFiltered(Value);
    try {
      if (Value)
        ActivateFilters();
      else
        DeactivateFilters(false);
    } catch (...) {
      StoreFiltered(!Value);
      throw;
    }
  }
  TDataSet::SetFiltered(Value);  // stores and moves to the first record
}

void TKDBDataSet::SetFilterText(KString Value) {
  if (ReadActive() && ReadFiltered() && Value != ReadFilter()) {
    CheckBrowseMode();
    int32_t handle = CreateExprFilter(Value, ReadFilterOptions());
    FFilterExecutionTime = 0;
    SwitchExprFilter(handle);
    FFilterExecutionTime = FHandle->ReadFilterExecutionTime();
  }
  TDataSet::SetFilterText(std::move(Value));
}

void TKDBDataSet::SetFilterOptions(TFilterOptions Value) {
  if (ReadActive() && ReadFiltered() && !(Value == ReadFilterOptions()) && !ReadFilter().empty()) {
    CheckBrowseMode();
    int32_t handle = CreateExprFilter(ReadFilter(), Value);
    FFilterExecutionTime = 0;
    SwitchExprFilter(handle);
    FFilterExecutionTime = FHandle->ReadFilterExecutionTime();
  }
  TDataSet::SetFilterOptions(Value);
}

void TKDBDataSet::SetOnFilterRecord(TFilterRecordEvent Value) {
  if (ReadActive() && ReadFiltered()) {
    CheckBrowseMode();
    // Hooked only while a handler exists; the base then stores it and moves to the first record.
    HookFilterRow(static_cast<bool>(Value));
  }
  TDataSet::SetOnFilterRecord(std::move(Value));
}

void TKDBDataSet::SetInternalFiltered(bool Value) {
  if (!ReadActive() || Value == FInternalFiltered) return;
  FInternalFiltered = Value;
  if (Value)
    ActivateFilters();
  else
    DeactivateFilters(false);
}

bool TKDBDataSet::FindRecord(bool Restart, bool GoForward) {
  CheckBrowseMode();
  DoBeforeScroll();
  UpdateCursorPos();
  CursorPosChanged();
  bool found = false;
  bool internal = !ReadFiltered();
  if (internal) SetInternalFiltered(true);
  try {
    CallEngine([&] {
      if (GoForward) {
        Restart ? FHandle->First() : FHandle->Next();
        found = !FHandle->ReadEoF();
      } else {
        Restart ? FHandle->Last() : FHandle->Prior();
        found = !FHandle->ReadBoF();
      }
      if (found) found = FillBuffer(TempBuffer());
    });
  } catch (const EAbort&) {
    found = false;
  } catch (...) {
    if (internal) SetInternalFiltered(false);
    throw;
  }
  if (internal) SetInternalFiltered(false);
  SetFound(found);
  if (!found) {
    // The cursor moved off the current record; the next operation puts it back.
    CursorPosChanged();
    return false;
  }
  InternalSetToRecord(TempBuffer());
  Resync({rmExact, rmCenter});
  DoAfterScroll();
  return true;
}

// --- locate and lookup

bool TKDBDataSet::FindCursorRecord(KStringView KeyFields, const Variant& KeyValues, TLocateOptions Options) {
  CheckBrowseMode();
  CursorPosChanged();
  KStringView trimmed = KeyFields;
  while (!trimmed.empty() &&
         (trimmed.front() == u' ' || trimmed.front() == u'\r' || trimmed.front() == u'\n'))
    trimmed.remove_prefix(1);
  while (!trimmed.empty() && (trimmed.back() == u' ' || trimmed.back() == u'\r' || trimmed.back() == u'\n'))
    trimmed.remove_suffix(1);
  if (trimmed.empty()) DatabaseError(u"No fields specified for locate");
  std::unique_ptr<TKDBMappedCursorColumns> columns =
      CallEngine([&] { return FHandle->GetColumnsForNames(KString(trimmed)); });
  int32_t columnCount = columns->ReadCount();
  std::vector<Variant> given;
  if (VarIsArray(KeyValues))
    given = KeyValues.Elements();
  else
    given.push_back(KeyValues);
  // Fewer values than key fields would search the rest for NULL without saying so.
  if (static_cast<int32_t>(given.size()) < columnCount) DatabaseError(SKeyValuesMismatch);
  TKDBContainedCursorColumnValues values(*columns);
  int32_t partialLength = 0;
  CallEngine([&] {
    for (int32_t index = 0; index < columnCount; ++index)
      values.ReadItems(index)->WriteAsVariant(given[index]);
    if (Options.Contains(loPartialKey) && columnCount > 0) {
      const TKDBCursorTableColumn& source = *columns->GetCursorColumn(columnCount - 1)->ReadSourceColumn();
      bool text = source.ReadDataType() == DataTypeCharacter ||
                  (source.ReadDataType() == DataTypeLargeObject && source.ReadSubType() == SubTypeCLOB);
      if (text && !VarIsClear(given[columnCount - 1]))
        partialLength = static_cast<int32_t>(VarToStr(given[columnCount - 1]).size());
    }
  });
  try {
    return FHandle->Locate(*columns, values, partialLength, Options.Contains(loCaseInsensitive));
  } catch (const EKDBAbortException&) {
    return false;
  } catch (...) {
    RaiseComponentError();
  }
}

bool TKDBDataSet::Locate(KStringView KeyFields, const Variant& KeyValues, TLocateOptions Options) {
  DoBeforeScroll();
  bool found =
      FindCursorRecord(KeyFields, KeyValues, Options) && CallEngine([&] { return FillBuffer(TempBuffer()); });
  if (!found) return false;
  // Standing on the found row by its bookmark, whatever end flag the search left set.
  InternalSetToRecord(TempBuffer());
  Resync({rmExact, rmCenter});
  DoAfterScroll();
  return true;
}

Variant TKDBDataSet::Lookup(KStringView KeyFields, const Variant& KeyValues, KStringView ResultFields) {
  if (!FindCursorRecord(KeyFields, KeyValues, {})) return Variant::Null();
  // Read into the temporary buffer: the current record stays where it was.
  TRecordBuffer buffer = TempBuffer();
  if (!FillBuffer(buffer)) return Variant::Null();
  TDataSetState saved = SetTempState(dsFilter);
  try {
    Variant result = ReadFieldValues(ResultFields);
    RestoreState(saved);
    return result;
  } catch (...) {
    RestoreState(saved);
    throw;
  }
}

// ---- Provider hooks --------------------------------------------------------------------------

bool TKDBDataSet::PSUpdateRecord(TUpdateKind UpdateKind, TDataSet* Delta) {
  if (!OnUpdateRecord) return false;
  TUpdateAction action = uaFail;
  OnUpdateRecord(Delta, UpdateKind, action);
  return action == uaApplied;
}

std::unique_ptr<EUpdateError> TKDBDataSet::PSGetUpdateException(const std::exception& Error,
                                                                const EUpdateError* Previous) {
  const int32_t previousCode = Previous != nullptr ? Previous->ReadErrorCode() : 0;
  if (const auto* engine = dynamic_cast<const EKDBException*>(&Error))
    return std::make_unique<EUpdateError>(engine->Message(), KString(), engine->ErrorCode(), previousCode);
  if (const auto* component = dynamic_cast<const EKDBError*>(&Error))
    return std::make_unique<EUpdateError>(component->Message(), KString(), component->ErrorCode(),
                                          previousCode);
  return TDataSet::PSGetUpdateException(Error, Previous);
}

void TKDBDataSet::PSReset() {
  TDataSet::PSReset();
  if (FHandle) CallEngine([&] { FHandle->Refresh(); });
}

}  // namespace kdb
