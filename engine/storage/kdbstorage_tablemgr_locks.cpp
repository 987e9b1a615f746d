// The table manager's row locks and refresh: one-byte locks in the row file's lock region,
// shared with other processes and refused between sessions of this one, remembered per owner,
// parked until the end of a transaction when the owner lets go inside it, and retried
// RowLockRetries + 1 times with a wait after each failure.
#include "engine/storage/kdbstorage_tablemgr.h"

namespace kdb {

void TKDBTableManager::RowLockWait() {
  Services().Sleep(Services().ReadRowLockWait());
}

bool TKDBTableManager::ReleaseRowLock(int32_t RowNumber) {
  // The OS refusing to release a lock is a failed unlock (1006 for the caller), not a crash of
  // the change that held it.
  try {
    return FRowsetManager->UnlockRow(RowNumber);
  } catch (const Exception&) {
    return false;
  }
}

bool TKDBTableManager::LockRow(TKDBBaseObject* LockOwner, int32_t RowNumber, bool KeepTransaction) {
  if (ExclusivelyHeld()) return true;
  TKDBRowLock* parked = nullptr;
  if (InTransaction() && FTransactionRowLocks.Find(RowNumber, parked)) {
    // Back to its new owner; a set keep flag is never cleared here.
    bool keep = parked->ReadKeepTransaction() || KeepTransaction;
    FTransactionRowLocks.Remove(RowNumber);
    FRowLocks.Add(LockOwner, RowNumber, keep);
    return true;
  }
  int32_t failures = 0;
  while (!FRowsetManager->LockRow(RowNumber)) {
    RowLockWait();
    if (++failures > Services().ReadRowLockRetries()) return false;
  }
  FRowLocks.Add(LockOwner, RowNumber, KeepTransaction);
  return true;
}

bool TKDBTableManager::UnlockRow(int32_t RowNumber) {
  if (ExclusivelyHeld()) return true;
  TKDBRowLock* lock = nullptr;
  if (!FRowLocks.Find(RowNumber, lock)) return false;
  if (InTransaction() && lock->ReadKeepTransaction()) {
    // Parked: the file lock stays until the transaction ends.
    FTransactionRowLocks.Add(lock->ReadOwner(), RowNumber, true);
    FRowLocks.Remove(RowNumber);
    return true;
  }
  bool released = ReleaseRowLock(RowNumber);
  FRowLocks.Remove(RowNumber);
  return released;
}

bool TKDBTableManager::UnlockOwnedRows(TKDBBaseObject* LockOwner) {
  if (ExclusivelyHeld()) {
    FRowLocks.RemoveAll();
    return true;
  }
  int32_t rowNumber = 0;
  TKDBRowLock* lock = nullptr;
  while (FRowLocks.FindNext(rowNumber, lock)) {
    if (LockOwner != nullptr && lock->ReadOwner() != LockOwner) continue;
    if (!UnlockRow(rowNumber)) return false;
  }
  return true;
}

bool TKDBTableManager::UnlockTransactionRows() {
  if (ExclusivelyHeld()) {
    FTransactionRowLocks.RemoveAll();
    return true;
  }
  int32_t rowNumber = 0;
  while (FTransactionRowLocks.FindNext(rowNumber)) {
    bool released = ReleaseRowLock(rowNumber);
    FTransactionRowLocks.Remove(rowNumber);
    if (!released) return false;
  }
  return true;
}

void TKDBTableManager::UnlockAll(TKDBBaseObject* LockOwner) {
  if (FRowsetManager == nullptr) return;
  bool result = true;
  if (InTransaction()) {
    if (LockOwner == nullptr) result = UnlockTransactionRows();
  } else {
    result = UnlockOwnedRows(LockOwner);
    // Parked locks outlive only the transaction that parked them.
    if (result && LockOwner == nullptr) result = UnlockTransactionRows();
  }
  if (!result) UnlockRowError();
}

void TKDBTableManager::Unlock(int32_t RowNumber) {
  if (!UnlockRow(RowNumber)) UnlockRowError();
}

void TKDBTableManager::KeepRowLocked(int32_t RowNumber) {
  // Under this session's transaction lock no other session can write the table before the
  // transaction ends: a byte lock per inserted row would only cost one OS call each.
  if (FTable->ReadLockState().Contains(lsTransactionLocked)) return;
  if (FTransactionRowLocks.Find(RowNumber)) return;
  if (LockRow(this, RowNumber, true)) UnlockRow(RowNumber);
}

int32_t TKDBTableManager::GetRowState(int32_t RowNumber, int32_t RowVersion, bool ForceRowModifiedCheck,
                                      bool SkipRowModifiedCheck, int32_t RowID, int32_t RowUpdateCounter) {
  bool locked = LockObject(ltRead);
  int32_t state = 0;
  try {
    CheckForChanges();
    bool changes = false;
    bool positioned = FRowsetNavigator->GotoNumber(RowNumber, 0, changes);
    if (changes) positioned = FRowsetNavigator->GotoNumber(RowNumber, 0, changes);
    if (!positioned || changes || FRowsetNavigator->ReadRowNumber() != RowNumber) {
      state = 1;
    } else {
      TKDBRowsetRow* row = FRowsetNavigator->ReadRow();
      if (FRowsetNavigator->ReadRowValues().GetValue(0)->ReadAsInteger() != RowID) {
        state = 5;
      } else if (row->ReadStatus() == rsDeleted || row->ReadVersion() != RowVersion) {
        state = 1;
      } else if (!SkipRowModifiedCheck && (ForceRowModifiedCheck || Services().ReadDetectRowChanges()) &&
                 row->ReadUpdateCounter() != RowUpdateCounter) {
        state = 3;
      }
    }
  } catch (...) {
    if (locked) UnlockObject(ltRead);
    throw;
  }
  if (locked) UnlockObject(ltRead);
  return state;
}

void TKDBTableManager::RaiseRowState(int32_t State) {
  if (State == 1) RowDeletedError();
  if (State == 3) RowModifiedError();
  RowCorruptedError();
}

void TKDBTableManager::Refresh(int32_t RowNumber, int32_t RowVersion, int32_t RowUpdateCounter, int32_t RowID,
                               bool SkipRowModifiedCheck, bool ForceRowModifiedCheck) {
  int32_t state = GetRowState(RowNumber, RowVersion, ForceRowModifiedCheck, SkipRowModifiedCheck, RowID,
                              RowUpdateCounter);
  if (state != 0) RaiseRowState(state);
}

bool TKDBTableManager::LockAndRefresh(TKDBBaseObject* RowOwner, int32_t RowNumber, int32_t RowVersion,
                                      int32_t RowUpdateCounter, int32_t RowID, bool SkipRowModifiedCheck,
                                      bool ForceRowModifiedCheck, bool KeepTransactionLock) {
  TKDBRowLock* held = nullptr;
  if (FRowLocks.Find(RowNumber, held)) {
    if (held->ReadOwner() != RowOwner) LockRowError();
    return false;
  }
  if (!LockRow(RowOwner, RowNumber, KeepTransactionLock)) LockRowError();
  int32_t state = GetRowState(RowNumber, RowVersion, ForceRowModifiedCheck, SkipRowModifiedCheck, RowID,
                              RowUpdateCounter);
  if (state != 0) {
    UnlockRow(RowNumber);
    RaiseRowState(state);
  }
  return true;
}

void TKDBTableManager::CheckLockVisibility(int32_t LockedRowNumber, int32_t RowNumber) {
  if (LockedRowNumber == RowNumber) return;
  UnlockRow(LockedRowNumber);
  RowNotVisibleError();
}

}  // namespace kdb
