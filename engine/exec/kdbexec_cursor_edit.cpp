// The write side of the local cursor: the two row-lock protocols of an edit, explicit row
// locks, insert, update, delete, cancel, flush, empty and the batch frame. The table manager
// writes; the cursor decides when rows are locked and keeps its position, row buffer, change
// snapshot and filter bitmap in step with its own writes, touching none of them when a write fails.
#include "engine/exec/kdbexec_cursor.h"

#include <cstring>
#include <utility>

#include "engine/base/kdberror.h"

namespace kdb {

namespace {
int32_t RowIDOf(TKDBCursorRow& Row) {
  return Row.ReadValues().GetValue(0)->ReadAsInteger();
}
}  // namespace

TKDBRowLockProtocol TKDBLocalCursor::RowLockProtocol() {
  return FTableManager->ReadSessionServices().ReadRowLockProtocol();
}

// ---- Locks -----------------------------------------------------------------------------------------

void TKDBLocalCursor::RefreshRow(TKDBCursorRow& RowToRefresh, bool SkipRowModifiedCheck,
                                 bool ForceRowModifiedCheck) {
  FTableManager->Refresh(RowToRefresh.ReadNumber(), RowToRefresh.ReadVersion(),
                         RowToRefresh.ReadUpdateCounter(), RowIDOf(RowToRefresh), SkipRowModifiedCheck,
                         ForceRowModifiedCheck);
}

void TKDBLocalCursor::DoLockRow(TKDBCursorRow& Row, bool KeepLock) {
  int32_t number = Row.ReadNumber();
  if (ReadRowLocks().Find(number)) return;
  // The lock reads the row again to look at it: when the bytes it reads are those this cursor
  // last read and parsed, their parse is taken over (the row file checks that they are).
  struct TTwinScope {
    TKDBRowsetManager* Rows;  // borrowed; null: no twin offered
    ~TTwinScope() {
      if (Rows != nullptr) Rows->WriteParsedTwin(nullptr);
    }
  } twin{FRowsetNavigator ? FRowsetNavigator->ReadRowsetManager() : nullptr};
  if (twin.Rows != nullptr) twin.Rows->WriteParsedTwin(FRowsetNavigator->ReadBlockRow());
  FTableManager->LockAndRefresh(this, number, Row.ReadVersion(), Row.ReadUpdateCounter(), RowIDOf(Row), false,
                                false, !KeepLock);
  if (KeepLock) ReadRowLocks().Add(this, number, false);
}

void TKDBLocalCursor::DoUnlockRow(TKDBCursorRow& Row, bool ExplicitLock) {
  int32_t number = Row.ReadNumber();
  bool explicitlyLocked = ReadRowLocks().Find(number);
  if (ExplicitLock) {
    if (!explicitlyLocked) return;
    FTableManager->Unlock(number);
    ReadRowLocks().Remove(number);
  } else if (!explicitlyLocked) {
    FTableManager->Unlock(number);
  }
}

void TKDBLocalCursor::ReadLockedRow(TKDBCursorRow& Row) {
  int32_t locked = Row.ReadNumber();
  ReadCurrentRow(Row);
  FTableManager->CheckLockVisibility(locked, Row.ReadNumber());
}

bool TKDBLocalCursor::LockRow(TKDBCursorRow& RowToLock, int32_t RetryCount, int32_t WaitTime) {
  // Retries and waits are the session's settings.
  (void)RetryCount;
  (void)WaitTime;
  RunFrame(fcLockRow, [&] { DoLockRow(RowToLock, true); });
  return true;
}

void TKDBLocalCursor::UnlockRow(TKDBCursorRow& RowToUnlock) {
  RunFrame(fcUnlockRow, [&] { DoUnlockRow(RowToUnlock, true); });
}

void TKDBLocalCursor::UnlockAllRows() {
  RunFrame(fcUnlockAllRows, [this] {
    int32_t number = 0;
    while (ReadRowLocks().FindNext(number)) {
      try {
        FTableManager->Unlock(number);
      } catch (...) {
        ReadRowLocks().Remove(number);
        throw;
      }
      ReadRowLocks().Remove(number);
      number = 0;
    }
    FTableManager->UnlockAll(this);
  });
}

// ---- Reading for an edit ---------------------------------------------------------------------------

void TKDBLocalCursor::GetCurrentRow(TKDBCursorRow& CurrentRow, bool LockIt) {
  RunFrame(fcGetCurrentRow, [&] {
    if (!LockIt) {
      ReadCurrentRow(CurrentRow);
      return;
    }
    // Without a row there is nothing to lock: refused at once rather than after the retries.
    if (CurrentRow.ReadNumber() <= 0) FTableManager->RowNotVisibleError();
    if (RowLockProtocol() != rpPessimistic)
      RefreshRow(CurrentRow, true, false);
    else
      DoLockRow(CurrentRow, false);
    if (CheckTableChanges(false)) ResyncPosition();
    ReadLockedRow(CurrentRow);
  });
  if (LockIt)
    UpdateBoFEoF();
  else
    SkipFilteredRows(0);
}

TKDBRowValues* TKDBLocalCursor::PeekCurrentStoredRow(uint8_t& Status, int32_t& Version) {
  // What ReadCurrentRow and UpdateLiveRow would add, and the client filter GetCurrentRow's end
  // would consult: none of them, or the copy is read.
  if (!FExpressionColumns.empty() || !FViewManagers.empty() || ReadOnFilterRow()) return nullptr;
  TKDBRowsetRow* current = FRowsetNavigator->ReadRow();
  if (current == nullptr || FRowsetNavigator->ReadRowNumber() == 0) return nullptr;
  Status = current->ReadStatus();
  Version = current->ReadVersion();
  return &FRowsetNavigator->ReadRowValues();
}

void TKDBLocalCursor::InitializeRow(TKDBCursorRow& NewRow) {
  RunFrame(fcInitializeRow, [&] {
    TKDBCursor::InitializeRow(NewRow);
    FTableManager->ApplyDefaultValues(NewRow.ReadValues());
  });
}

// ---- Writes ----------------------------------------------------------------------------------------

void TKDBLocalCursor::CheckConstraint(TKDBRowValues& RowValues) {
  if (FConstrained && !CheckRowFilters(RowValues)) ConstraintError();
}

void TKDBLocalCursor::ConstraintError() {
  throw EKDBException(1009,
                      u"The cursor is constrained and this row violates the current cursor constraint "
                      u"condition(s)");
}

void TKDBLocalCursor::TakeWrittenRow(TKDBCursorRow& Row, bool MoveOnto, bool KeyUnchanged) {
  FUpdateCounter = FTableManager->ReadUpdateCounter();
  RefreshRowsStamp();
  // A static cursor keeps its bitmap as it is; a walk by row numbers reads its next row itself.
  if (FWalkedWrites && FStatic) return;
  if (FSetInserts && FiltersIdleForWrites())
    FSetInsertsFilterDue = true;
  else
    UpdateFilterRow(Row.ReadNumber(), Row.ReadStatus(), Row.ReadValues());
  if (MoveOnto)
    MoveOntoWrittenRow(Row.ReadNumber(), KeyUnchanged);
  else
    FSetInsertsLastRow = Row.ReadNumber();
}

void TKDBLocalCursor::MoveOntoWrittenRow(int32_t RowNumber, bool KeyUnchanged) {
  // The row buffer is read back from the table rather than copied from the row written: the
  // table may have filled values of its own (row id, defaults), and the stored row is what the
  // cursor shows.
  ChangeLoop([this, RowNumber](bool& FoundChanges) { FRowsetNavigator->GotoNumber(RowNumber, 0, FoundChanges); });
  // ResyncPosition would read that row again first; the read just done stands for it.
  PlaceOnReadRow(KeyUnchanged);
}

void TKDBLocalCursor::TSetInserts::Finish() {
  const int32_t last = std::exchange(FCursor.FSetInsertsLastRow, 0);
  FCursor.FSetInserts = false;
  FCursor.CatchUpUnfilteredInserts();
  // As the inserts would have left it: on the last row written, then past a row filtered out.
  if (last > 0) FCursor.RunFrame(fcInsertRow, [&] { FCursor.MoveOntoWrittenRow(last); });
  if (last != 0) FCursor.SkipFilteredRows(0);
}

bool TKDBLocalCursor::Insert(TKDBCursorRow& NewRow) {
  bool result = false;
  // Under TSetInserts: an insert tried, whose row (if any) is read back at the end.
  if (FSetInserts && FSetInsertsLastRow == 0) FSetInsertsLastRow = -1;
  RunFrame(fcInsertRow, [&] {
    CheckReadOnly();
    CheckExpressionColumns(NewRow.ReadValues());
    CheckConstraint(NewRow.ReadValues());
    int32_t number = 0, version = 0, counter = 0;
    result = FTableManager->Insert(NewRow.ReadValues(), number, version, counter, false);
    if (!result) return;
    NewRow.WriteNumber(number);
    NewRow.WriteStatus(0);
    NewRow.WriteVersion(version);
    NewRow.WriteUpdateCounter(counter);
    TakeWrittenRow(NewRow, !FSetInserts);
  });
  if (!FSetInserts) SkipFilteredRows(0);
  return result;
}

bool TKDBLocalCursor::Update(TKDBCursorRow& ExistingRow) {
  bool result = false;
  FOwnUpdateClean = false;
  // Whether the write changed its row alone: no trigger ran, and no file dropped its cache on
  // the way (which a change by another session, found by the write's look, does).
  bool alone = false;
  RunFrame(fcUpdateRow, [&] {
    CheckReadOnly();
    CheckExpressionColumns(ExistingRow.ReadValues());
    CheckConstraint(ExistingRow.ReadValues());
    int32_t counter = ExistingRow.ReadUpdateCounter();
    alone = RowsFollowTable() && !ReadOnFilterRow() && !FTableManager->HasTriggers();
    // The counter as this session knows it now: a write by another cursor of the session since
    // the rows were read has moved it already. Read only by ReadOwnUpdate, after a write alone.
    if (alone) FOwnUpdate.Before = RowsStamp(FTableManager->ReadUpdateCounter());
    const uint64_t generations = alone ? ReadCacheGenerations() : 0;
    result = FTableManager->Update(this, ExistingRow.ReadValues(), ExistingRow.ReadNumber(),
                                   ExistingRow.ReadVersion(), counter);
    // Read from the write's marks before anything else touches the row's values.
    const bool keyUnwritten = alone && result && ActiveKeyUnwritten(ExistingRow.ReadValues());
    // The edit lock ends with a completed update, written or vetoed; a failed one keeps it
    // until Cancel.
    if (RowLockProtocol() == rpPessimistic) DoUnlockRow(ExistingRow, false);
    if (!result) return;
    if (alone) alone = ReadCacheGenerations() == generations;
    ExistingRow.WriteUpdateCounter(counter);
    TakeWrittenRow(ExistingRow, true, alone && keyUnwritten);
  });
  if (!(FWalkedWrites && FStatic)) SkipFilteredRows(0);
  // The row is still shown where the cursor stands (it may have left a filter or range).
  const int32_t number = ExistingRow.ReadNumber();
  if (result && alone && ReadRowNumber() == number && (!ReadFiltersInEffect() || CheckFilterBitmap(number))) {
    FOwnUpdate.After = ReadRowsStamp();
    FOwnUpdate.RowNumber = number;
    FOwnUpdate.RowStored = TakeStoredRowHeader(ExistingRow);
    FOwnUpdateClean = true;
  }
  return result;
}

bool TKDBLocalCursor::TakeStoredRowHeader(TKDBCursorRow& Row) {
  // The cursor stands on the row just read back from the table, and its rows follow the table
  // alone (Update asked), so its row is laid out as the stored one. Where the stored slots are
  // the row's own bytes, a read of the current row would copy them over themselves: the header
  // and the values' reset are all the row lacks.
  TKDBRowsetRow* stored = FRowsetNavigator->ReadRow();
  const int64_t size = Row.ReadBufferStream().ReadSize();
  if (stored == nullptr || stored->ReadNumber() != Row.ReadNumber() || size < RowHeaderSize ||
      size > stored->ReadBufferStream().ReadSize() ||
      std::memcmp(Row.ReadBufferStream().ReadMemory() + RowHeaderSize,
                  stored->ReadBufferStream().ReadMemory() + RowHeaderSize,
                  static_cast<size_t>(size - RowHeaderSize)) != 0)
    return false;
  Row.WriteStatus(stored->ReadStatus());
  Row.WriteVersion(stored->ReadVersion());
  Row.WriteUpdateCounter(stored->ReadUpdateCounter());
  Row.WriteInternalCounter(stored->ReadInternalCounter());
  Row.ReadValues().Reset();
  return true;
}

bool TKDBLocalCursor::Delete(TKDBCursorRow& ExistingRow) {
  bool result = false;
  RunFrame(fcDeleteRow, [&] {
    CheckReadOnly();
    int32_t counter = ExistingRow.ReadUpdateCounter();
    result = FTableManager->Delete(this, ExistingRow.ReadValues(), ExistingRow.ReadNumber(),
                                   ExistingRow.ReadVersion(), counter);
    // An explicit lock on the row ends with the row.
    DoUnlockRow(ExistingRow, true);
    if (!result) return;
    ExistingRow.WriteStatus(1);
    ExistingRow.WriteUpdateCounter(counter);
    TakeWrittenRow(ExistingRow);
  });
  if (!(FWalkedWrites && FStatic)) SkipFilteredRows(0);
  return result;
}

void TKDBLocalCursor::Cancel(TKDBCursorRow& ExistingRow) {
  RunFrame(fcCancelRow, [&] {
    if (RowLockProtocol() == rpPessimistic) DoUnlockRow(ExistingRow, false);
    ExistingRow.ReadValues().WriteModified(false);
    // A change since the edit's look moves the rows stamp here, so that a reader of the stamp
    // (a dataset keeping its records) sees it. A look that fails leaves the stamp unknown
    // instead: the cancel itself has done its work, and the next read meets the failure.
    try {
      if (CheckTableChanges(false)) ResyncPosition();
    } catch (...) {
      WriteRowsStamp(0);
    }
  });
}

void TKDBLocalCursor::Flush() {
  RunFrame(fcFlushCursor, [this] { FTableManager->Flush(); });
}

void TKDBLocalCursor::Empty(bool IgnoreConstraints) {
  RunFrame(fcEmptyCursor, [this, IgnoreConstraints] {
    CheckReadOnly();
    FTableManager->Empty(IgnoreConstraints);
    CheckTableChanges(false);
    ResyncPosition();
  });
  SkipFilteredRows(0);
}

void TKDBLocalCursor::Copy(TKDBCursor& DestinationCursor) {
  (void)DestinationCursor;
  SkipFilteredRows(0);
}

// ---- Batch frame -----------------------------------------------------------------------------------

void TKDBLocalCursor::BeginUpdate() {
  CheckReadOnly();
  FTableManager->BeginBatchUpdate();
  RunFrame(0, [this] { CheckTableChanges(false); });
}

void TKDBLocalCursor::FlushUpdate() {
  FTableManager->FlushBatchUpdate();
}

void TKDBLocalCursor::EndUpdate() {
  FTableManager->EndBatchUpdate();
}

void TKDBLocalCursor::AbortUpdate() {
  FTableManager->AbortBatchUpdate();
  RunFrame(0, [this] { CheckTableChanges(false); });
}

// ---- The filter bitmap after an own write ----------------------------------------------------------

bool TKDBLocalCursor::FiltersIdleForWrites() {
  // A static cursor's UpdateFilterRow does nothing at all: nothing to put off.
  if (FStatic || ReadFiltersInEffect()) return false;
  for (const auto& layer : FLayers)
    if (layer->ExprRangeFilter->ReadActive() || layer->SeqRangeFilter->ReadActive() ||
        layer->BoundRangeFilter->ReadActive())
      return false;
  return true;
}

void TKDBLocalCursor::CatchUpUnfilteredInserts() noexcept {
  if (!std::exchange(FSetInsertsFilterDue, false)) return;
  try {
    // UpdateFilterRow of the last row: without filters its row plays no part.
    SetFilterBitmapSize();
    BuildFilterBitmap();
  } catch (...) {
    // Sizing a bitmap and marking a view change fail only where memory ran out; the next
    // build sizes it again.
  }
}

void TKDBLocalCursor::UpdateFilterRow(int32_t RowNumber, uint8_t RowStatus, TKDBRowValues& RowValues) {
  if (FStatic) return;
  SetFilterBitmapSize();
  if (ReadFiltersInEffect()) {
    for (auto& layer : FLayers) {
      if (RowStatus == 1) {
        layer->QueryFilters->DeleteRow(RowNumber);
        layer->UserFilters->DeleteRow(RowNumber);
      } else {
        layer->QueryFilters->ValidateRow(RowNumber, RowValues);
        layer->UserFilters->ValidateRow(RowNumber, RowValues);
      }
    }
  }
  BuildFilterBitmap();
}

}  // namespace kdb
