// The table manager's writes: one bracket over every file of the table, the statement bracket of
// a row change (before-images put back on failure), transactions and batch updates. A crash
// inside the bracket leaves the journal's unit (or, without a journal, a Writing flag) on disk,
// so the table is put back (or asks for a repair) instead of opening with one file ahead of
// another.
#include <algorithm>
#include <cstring>
#include <exception>

#include "engine/base/kdbtypefunc.h"

#include "engine/storage/kdbstorage_tablemgr.h"

namespace kdb {

bool TKDBTableManager::InTransaction() const {
  return FTable->ReadObjectState().Contains(osInTransaction);
}

bool TKDBTableManager::InBatchUpdate() const {
  return FTable->ReadObjectState().Contains(osInBatchUpdate);
}

bool TKDBTableManager::ExclusivelyHeld() const {
  return FTable->ReadLockState().Contains(lsExclusiveLocked);
}

void TKDBTableManager::StartWriting() {
  if (InTransaction()) return;
  // A change's refresh has just looked at the files under the transaction lock it still holds:
  // a second look per file would compare the same headers again. The published-updates file is
  // not part of that look.
  const bool looked = FilesCheckedUnderHeldLock();
  for (TKDBTableFileManager* file : FileSet()) {
    if (looked && file != FPublishedUpdatesManager.get())
      file->StartWritingLooked();
    else
      file->StartWriting();
  }
}

// ---- The write bracket --------------------------------------------------------------------------

void TKDBTableManager::WriteFileSet(const TKDBTableFileSet& Files, bool Sync) {
  if (!FJournal) {
    // Without a sync between the phases the OS may land them in any order: only a killed
    // process, not a power loss, is covered then.
    TKDBTableFileSet writing;
    for (TKDBTableFileManager* file : Files)
      if (file->BeginWrite(Sync)) writing.push_back(file);
    for (TKDBTableFileManager* file : writing) file->WriteQueued(Sync);
    for (TKDBTableFileManager* file : writing) file->EndWrite(Sync);
    return;
  }
  // With the journal synced first, the files need one sync each, after their last write: until
  // the journal is emptied (the commit point) any mix of old and new bytes is undone from it.
  try {
    JournalFileSet(Files, Sync);
    TKDBTableFileSet writing;
    for (TKDBTableFileManager* file : Files)
      if (file->BeginWrite(false)) writing.push_back(file);
    for (TKDBTableFileManager* file : writing) file->WriteQueued(false);
    for (TKDBTableFileManager* file : writing) file->EndWrite(false);
    if (Sync) SyncJournaledFiles(writing);
    // A commit over several tables empties the journals once every table is written.
    if (FJournal->ReadUnitOpen() && !FJournal->ReadStructureUnit() && FCommitRecord.empty())
      FJournal->Commit(Sync);
  } catch (...) {
    RollBackJournalAfterFailure();
    throw;
  }
}

void TKDBTableManager::Write(bool FlushAfterWrite) {
  WriteFiles(FileSet(), FlushAfterWrite);
}

void TKDBTableManager::WriteFiles(const TKDBTableFileSet& Files, bool FlushAfterWrite) {
  if (InTransaction()) {
    // Nothing reaches the disk before commit; the counters move so that this session's other
    // cursors see the change.
    for (TKDBTableFileManager* file : Files) file->IncrementUpdateCounter();
    return;
  }
  try {
    WriteFileSet(Files, FlushAfterWrite);
  } catch (...) {
    for (TKDBTableFileManager* file : Files) Quietly([&] { file->DiscardChanges(); });
    if (FRowsetNavigator) FRowsetNavigator->ClearPosition();
    for (auto& navigator : FIndexNavigators) navigator->ClearPosition();
    throw;
  }
}

void TKDBTableManager::WriteAfterChange(const TKDBTableFileSet& Files) {
  // Only the outermost transaction lock's holder takes the write lock: under a nested count (a
  // batch's lock and the change's own, every row of a set-wide change) the lock manager refuses
  // the request without taking anything, and it is not asked.
  if (FTable->ReadTransactionLockCount() != 1) {
    if (!ExclusivelyHeld()) WriteFiles(Files, Services().ReadFlushWrites());
    return;
  }
  UnderObjectLock(ltWrite, [this, &Files] {
    if (!ExclusivelyHeld()) WriteFiles(Files, Services().ReadFlushWrites());
  });
}

// ---- Statements ---------------------------------------------------------------------------------

void TKDBTableManager::BeginStatement() {
  FFreshRowStatement = 0;
  for (TKDBTableFileManager* file : FileSet()) file->BeginStatement();
  ++FStatementDepth;
}

bool TKDBTableManager::TakeFreshRowStatement() {
  const bool fresh = FFreshRowStatement != 0 && FFreshRowStatement == FStatementDepth;
  FFreshRowStatement = 0;
  return fresh;
}

void TKDBTableManager::EndStatement() {
  FFreshRowStatement = 0;
  if (FStatementDepth == 0) return;
  --FStatementDepth;
  for (TKDBTableFileManager* file : FileSet()) file->EndStatement();
  // The enclosing statement (a trigger attempt) takes over the snapshots it lacks.
  for (auto snapshot = FRowSnapshots.begin(); snapshot != FRowSnapshots.end();) {
    if (snapshot->Level <= FStatementDepth) {
      ++snapshot;
      continue;
    }
    bool held = FStatementDepth > 0 &&
                std::any_of(FRowSnapshots.begin(), FRowSnapshots.end(), [&](const TRowSnapshot& other) {
                  return other.Level == FStatementDepth && other.Values == snapshot->Values;
                });
    if (FStatementDepth == 0 || held) {
      SpareRowSnapshot(std::move(*snapshot));
      snapshot = FRowSnapshots.erase(snapshot);
    } else {
      snapshot->Level = FStatementDepth;
      ++snapshot;
    }
  }
}

void TKDBTableManager::SpareRowSnapshot(TRowSnapshot&& Snapshot) noexcept {
  // The room was reserved when the snapshot was made: nothing is allocated on the way out.
  if (FSpareRowSnapshots.size() < FSpareRowSnapshots.capacity())
    FSpareRowSnapshots.push_back(std::move(Snapshot));
}

void TKDBTableManager::KeepRowValues(TKDBRowValues& Values) {
  // Filled in the last spare, which moves across only once whole: a failure on the way leaves
  // FRowSnapshots as it was.
  if (FSpareRowSnapshots.empty()) {
    FSpareRowSnapshots.reserve(FRowSnapshots.size() + 1);
    FSpareRowSnapshots.emplace_back();
  }
  TRowSnapshot& snapshot = FSpareRowSnapshots.back();
  snapshot.Level = FStatementDepth;
  snapshot.Operation = FRowOperationStatements.size();
  snapshot.Values = &Values;
  snapshot.Bytes.clear();
  if (TKDBMemoryStream* buffer = Values.ReadBufferStream()) {
    const uint8_t* bytes = buffer->ReadMemory();
    snapshot.Bytes.assign(bytes, bytes + buffer->ReadSize());
  }
  const int32_t count = Values.ReadCount();
  snapshot.Modified.assign(static_cast<size_t>(std::max(count, 0)), false);
  for (int32_t position = 0; position < count; ++position)
    if (Values.GetValue(position)->ReadModified()) snapshot.Modified[static_cast<size_t>(position)] = true;
  FRowSnapshots.push_back(std::move(snapshot));
  FSpareRowSnapshots.pop_back();
}

void TKDBTableManager::UndoStatement() {
  FFreshRowStatement = 0;
  if (FStatementDepth == 0) return;
  int32_t level = FStatementDepth--;
  for (TKDBTableFileManager* file : FileSet()) file->UndoStatement();
  while (!FRowSnapshots.empty() && FRowSnapshots.back().Level >= level) {
    TRowSnapshot& snapshot = FRowSnapshots.back();
    TKDBRowValues& values = *snapshot.Values;
    TKDBMemoryStream* buffer = values.ReadBufferStream();
    if (buffer != nullptr && static_cast<size_t>(buffer->ReadSize()) == snapshot.Bytes.size() &&
        !snapshot.Bytes.empty())
      std::memcpy(buffer->ReadMemory(), snapshot.Bytes.data(), snapshot.Bytes.size());
    values.WriteModified(false);
    for (int32_t position = 0; position < values.ReadCount(); ++position) {
      TKDBRowValue* value = values.GetValue(position);
      // A character or bytes value may hold a copy of its old slot; a large object keeps the
      // data the caller gave it.
      if (value->ReadColumn().ReadDataType() != DataTypeLargeObject) value->Reset();
      if (snapshot.Modified[static_cast<size_t>(position)]) value->WriteModified(true);
    }
    SpareRowSnapshot(std::move(snapshot));
    FRowSnapshots.pop_back();
  }
  // Positions may name what was just taken back.
  if (FRowsetNavigator) FRowsetNavigator->ClearPosition();
  for (auto& navigator : FIndexNavigators) navigator->ClearPosition();
}

void TKDBTableManager::BeginRowOperation() {
  // Inside a transaction the insert's row lock is kept after its statement ended: the attempt's
  // statement takes that back too. A batch keeps no such lock (it holds the table).
  const bool own = !FStatementUndo || HasTriggers() || (InTransaction() && !InBatchUpdate());
  FRowOperationStatements.push_back(own ? 1 : 0);
  if (!own) return;
  try {
    BeginStatement();
  } catch (...) {
    FRowOperationStatements.pop_back();
    throw;
  }
  // Without triggers nothing comes between this statement and the attempt's row change.
  if (FStatementUndo && !HasTriggers()) FFreshRowStatement = FStatementDepth;
}

void TKDBTableManager::EndRowOperation() {
  if (FRowOperationStatements.empty()) return;
  const bool own = FRowOperationStatements.back() != 0;
  FRowOperationStatements.pop_back();
  if (own) EndStatement();
  // A finished operation is not tried again, and its caller's values may be freed before an
  // enclosing attempt (the trigger that ran it) is undone: that undo must not write into them.
  const size_t open = FRowOperationStatements.size();
  for (auto snapshot = FRowSnapshots.begin(); snapshot != FRowSnapshots.end();) {
    if (snapshot->Operation > open) {
      SpareRowSnapshot(std::move(*snapshot));
      snapshot = FRowSnapshots.erase(snapshot);
    } else {
      ++snapshot;
    }
  }
}

void TKDBTableManager::UndoRowOperation() noexcept {
  if (FRowOperationStatements.empty()) return;
  const bool own = FRowOperationStatements.back() != 0;
  FRowOperationStatements.pop_back();
  if (!own) return;
  try {
    UndoStatement();
  } catch (...) {
    // Only memory moves here; should it fail, the caches are no longer trusted: drop them.
    for (TKDBTableFileManager* file : FileSet()) Quietly([&] { file->DiscardChanges(); });
  }
}

void TKDBTableManager::BeginSetChange() {
  // Asked afresh for each change: the table or the session may have changed since the last.
  FSetRun.Valid = false;
  FLookedRow = 0;
  FWalkedRow = {};
  if (FSetChangeLock.Row != 0) {
    // Started inside another change's edit (a function of its SET or WHERE running a statement
    // on this table): the edit's row becomes the lock object LockRow would have made, so this
    // change and the outer edit's unlock meet it where they look.
    FEscalatedParked.Take(FSetChangeLock.Row);
    FRowLocks.Add(FSetChangeLock.Owner, FSetChangeLock.Row, true);
    FSetChangeLock = {};
  }
  FSetChange = InBatchUpdate();
  if (FSetChange) {
    TakeSetChangeShape();
    for (TKDBTableFileManager* file : FileSet()) file->WriteDiskImagesOutsideStatements(true);
    // Each row the refresh before a change looks at is written next: the look reads it into
    // the cache, where the write takes it as it is.
    if (FRowsetNavigator) FRowsetNavigator->WriteFetchIntoCache(true);
  }
  // Opened last: a failure above leaves no bracket open that no EndSetChange would close.
  TKDBVirtualTableManager::BeginSetChange();
}

void TKDBTableManager::EndSetChange() noexcept {
  TKDBVirtualTableManager::EndSetChange();
  FSetChange = false;
  FLookedRow = 0;
  FWalkedRow = {};
  // An edit whose lock was never let go (its look failed on the way) leaves the row parked, as
  // a lock kept for the transaction: it goes with the batch's rows.
  FSetChangeLock = {};
  FSetShape.Valid = false;
  if (FRowsetNavigator) FRowsetNavigator->WriteFetchIntoCache(false);
  // Every file object there is, not only the set's: nothing is allocated on the way out.
  for (TKDBTableFileManager* file : AllFileObjects())
    if (file != nullptr) file->WriteDiskImagesOutsideStatements(false);
}

bool TKDBTableManager::RowsUndoneByBatch() const {
  return FSetChange && FStatementDepth == 0 && InBatchUpdate();
}

// ---- Transactions -------------------------------------------------------------------------------

void TKDBTableManager::StartTransaction(bool RequireOpen) {
  if (RequireOpen && !ReadOpened()) return;
  if (!InTransaction() || InBatchUpdate()) return;
  SaveKeepOpen();
  TKDBTableFileSet files = FileSet();
  try {
    for (TKDBTableFileManager* file : files) file->StartTransaction();
  } catch (...) {
    for (TKDBTableFileManager* file : files) Quietly([&] { file->Rollback(); });
    RestoreKeepOpen();
    throw;
  }
  WriteKeepOpen(true);
}

void TKDBTableManager::Commit(bool FlushAfterCommit) {
  if (!ReadOpened() || !InTransaction() || InBatchUpdate()) return;
  TKDBTableFileSet files = FileSet();
  try {
    // One bracket over the whole set, as for a write; the files keep their changes when it
    // fails, so the transaction can still be rolled back.
    WriteFileSet(files, FlushAfterCommit);
    for (TKDBTableFileManager* file : files) file->Commit(false, false);
  } catch (...) {
    for (TKDBTableFileManager* file : files) Quietly([&] { file->Rollback(); });
    Quietly([&] { UnlockAll(nullptr); });
    RestoreKeepOpen();
    throw;
  }
  UnlockAll(nullptr);
  RestoreKeepOpen();
}

void TKDBTableManager::Rollback() {
  if (!ReadOpened() || !InTransaction() || InBatchUpdate()) return;
  std::exception_ptr failure;
  for (TKDBTableFileManager* file : FileSet()) {
    try {
      file->Rollback();
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  if (FRowsetNavigator) FRowsetNavigator->ClearPosition();
  for (auto& navigator : FIndexNavigators) navigator->ClearPosition();
  try {
    UnlockAll(nullptr);
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  RestoreKeepOpen();
  if (failure) std::rethrow_exception(failure);
}

// ---- Batch updates ------------------------------------------------------------------------------

void TKDBTableManager::BeginBatchUpdate() {
  FCheckedRow.Valid = false;
  FWalkedRow = {};
  FBudgetRoom = {};
  if (InBatchUpdate()) {
    ++FNestedBatches;
    return;
  }
  if (InTransaction()) return;
  SaveKeepOpen();
  bool locked = TakeObjectLock(ltTransaction);
  FTable->StartBatchUpdate();
  FTable->StartTransaction();
  TKDBTableFileSet files = FileSet();
  try {
    for (TKDBTableFileManager* file : files) file->StartTransaction();
  } catch (...) {
    for (TKDBTableFileManager* file : files) Quietly([&] { file->Rollback(); });
    RestoreKeepOpen();
    FTable->EndTransaction();
    FTable->EndBatchUpdate();
    if (locked) UnlockObject(ltTransaction);
    throw;
  }
  FBatchLocked = locked;
  FOwnersBeforeBatch.clear();
  int32_t rowNumber = 0;
  TKDBRowLock* lock = nullptr;
  while (FRowLocks.FindNext(rowNumber, lock))
    if (std::find(FOwnersBeforeBatch.begin(), FOwnersBeforeBatch.end(), lock->ReadOwner()) ==
        FOwnersBeforeBatch.end())
      FOwnersBeforeBatch.push_back(lock->ReadOwner());
  WriteKeepOpen(true);
}

void TKDBTableManager::UnderObjectLock(TKDBLockType LockType, TKDBCallable<void()> Work) {
  bool locked = TakeObjectLock(LockType);
  try {
    Work();
  } catch (...) {
    if (locked) Quietly([&] { UnlockObject(LockType); });
    throw;
  }
  if (locked) UnlockObject(LockType);
}

void TKDBTableManager::UnderTransactionLock(TKDBCallable<void()> Work) {
  if (ReadChangeLockHeld())
    Work();
  else
    UnderObjectLock(ltTransaction, Work);
}

void TKDBTableManager::FlushBatchUpdate() {
  // The batch's write takes the write lock only at the outermost count of the transaction lock.
  ReleaseSetChangeLock();
  if (!InBatchUpdate() || FNestedBatches > 0) return;
  // Every write carries the rows with their keys.
  PutBatchKeys(true);
  UnderObjectLock(ltWrite, [this] {
    TKDBTableFileSet files = FileSet();
    WriteFileSet(files, Services().ReadFlushWrites());
    for (TKDBTableFileManager* file : files) file->TrimBuffers(true);
  });
  // The batch goes on: an escalated lock stays for its remaining rows.
  ReleaseRowLocks(nullptr, false);
}

void TKDBTableManager::EndBatchUpdate() {
  ReleaseSetChangeLock();
  FCheckedRow.Valid = false;
  FWalkedRow = {};
  if (!InBatchUpdate()) return;
  if (FNestedBatches > 0) {
    --FNestedBatches;
    return;
  }
  PutBatchKeys(false);
  UnderObjectLock(ltWrite, [this] {
    TKDBTableFileSet files = FileSet();
    WriteFileSet(files, Services().ReadFlushWrites());
    for (TKDBTableFileManager* file : files) file->Commit(false, true);
  });
  if (FBatchLocked) UnlockObject(ltTransaction);
  FBatchLocked = false;
  FTable->EndTransaction();
  UnlockAll(nullptr);
  FOwnersBeforeBatch.clear();
  RestoreKeepOpen();
  FTable->EndBatchUpdate();
}

void TKDBTableManager::AbortBatchUpdate() {
  ReleaseSetChangeLock();
  FCheckedRow.Valid = false;
  FWalkedRow = {};
  // The rows whose keys wait go with the batch.
  if (!InBatchUpdate()) {
    FDeferredIndexes.clear();
    FBatchKeys = false;
    return;
  }
  // A nested batch's rows are undone by the trigger attempt it ran in.
  if (FNestedBatches > 0) {
    --FNestedBatches;
    return;
  }
  FDeferredIndexes.clear();
  FBatchKeys = false;
  for (TKDBTableFileManager* file : FileSet()) Quietly([&] { file->Rollback(); });
  // A row change of a set-wide change that failed was not undone on its own: positions may
  // name what the rollback just took back.
  if (FRowsetNavigator) FRowsetNavigator->ClearPosition();
  for (auto& navigator : FIndexNavigators) navigator->ClearPosition();
  FTable->EndTransaction();
  Quietly([&] { UnlockAll(nullptr); });
  FOwnersBeforeBatch.clear();
  RestoreKeepOpen();
  FTable->EndBatchUpdate();
  if (FBatchLocked) UnlockObject(ltTransaction);
  FBatchLocked = false;
}

}  // namespace kdb
