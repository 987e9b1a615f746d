// The table manager's row locks and refresh: one-byte locks in the row file's lock region,
// shared with other processes and refused between sessions of this one (the file object's own
// list answers that in memory, before the OS is asked), remembered per owner, parked until the
// end of a transaction when the owner lets go inside it, and retried RowLockRetries + 1 times
// with a wait after each failure. A change of many rows takes the whole region at once
// (escalation), and rows are given back to the OS in runs, one call per run of row numbers.
#include "engine/storage/kdbstorage_tablemgr.h"

#include <algorithm>
#include <bit>
#include <utility>

namespace kdb {

namespace {

// Row numbers given back together: consecutive numbers gathered into one run, handed to the
// row file in one call when the run ends. The first failure stops every later release.
class TRowRuns {
 public:
  explicit TRowRuns(TKDBRowsetManager& Rows) : FRows(Rows) {}
  // False once a release failed (this one or an earlier).
  bool Add(int32_t RowNumber) {
    if (FCount > 0 && RowNumber == FFirst + FCount) {
      ++FCount;
      return FReleased;
    }
    Flush();
    FFirst = RowNumber;
    FCount = 1;
    return FReleased;
  }
  bool Flush() {
    if (FCount > 0 && FReleased) {
      // The OS refusing to release a lock is a failed unlock (1006 for the caller), not a crash
      // of the change that held it.
      try {
        FReleased = FRows.ReleaseRows(FFirst, FCount);
      } catch (const Exception&) {
        FReleased = false;
      }
    }
    FCount = 0;
    return FReleased;
  }

 private:
  TKDBRowsetManager& FRows;
  int32_t FFirst = 0;
  int32_t FCount = 0;
  bool FReleased = true;
};

}  // namespace

void TKDBTableManager::RowLockWait() {
  Services().Sleep(Services().ReadRowLockWait());
}

bool TKDBTableManager::ReleaseRowLock(int32_t RowNumber) {
  // Inside an escalated range the row has no lock of its own to give back.
  if (EscalatedRow(RowNumber)) return true;
  TRowRuns runs(*FRowsetManager);
  runs.Add(RowNumber);
  return runs.Flush();
}

// ---- Parked rows of an escalated range ------------------------------------------------------------

bool TKDBTableManager::TParkedRows::Contains(int32_t RowNumber) const {
  const size_t word = static_cast<size_t>(RowNumber) / 64;
  return RowNumber > 0 && word < FWords.size() && (FWords[word] >> (RowNumber % 64) & 1) != 0;
}

void TKDBTableManager::TParkedRows::Add(int32_t RowNumber) {
  if (RowNumber <= 0 || Contains(RowNumber)) return;
  const size_t word = static_cast<size_t>(RowNumber) / 64;
  if (word >= FWords.size()) FWords.resize(word + 1, 0);
  FWords[word] |= uint64_t{1} << (RowNumber % 64);
  ++FCount;
}

bool TKDBTableManager::TParkedRows::Take(int32_t RowNumber) {
  if (!Contains(RowNumber)) return false;
  FWords[static_cast<size_t>(RowNumber) / 64] &= ~(uint64_t{1} << (RowNumber % 64));
  --FCount;
  return true;
}

void TKDBTableManager::TParkedRows::RemoveBelow(int32_t RowNumber) {
  if (FCount == 0) return;
  const size_t whole = std::min(FWords.size(), static_cast<size_t>(std::max(RowNumber, 0)) / 64);
  for (size_t word = 0; word < whole; ++word) {
    FCount -= std::popcount(FWords[word]);
    FWords[word] = 0;
  }
  if (whole < FWords.size() && RowNumber % 64 != 0) {
    const uint64_t below = FWords[whole] & ((uint64_t{1} << (RowNumber % 64)) - 1);
    FCount -= std::popcount(below);
    FWords[whole] &= ~below;
  }
  // Emptied, the words go: the next escalation may cover another table size.
  if (FCount == 0) FWords.clear();
}

template <typename TVisit>
void TKDBTableManager::TParkedRows::ForEach(TVisit&& Visit) const {
  for (size_t word = 0; word < FWords.size(); ++word)
    for (uint64_t bits = FWords[word]; bits != 0; bits &= bits - 1)
      Visit(static_cast<int32_t>(word * 64 + static_cast<size_t>(std::countr_zero(bits))));
}

// ---- Escalation ---------------------------------------------------------------------------------

bool TKDBTableManager::EscalatedRow(int32_t RowNumber) const {
  for (const TRowRange& range : FEscalatedRows)
    if (RowNumber >= range.First && RowNumber - range.First < range.Count) return true;
  return false;
}

bool TKDBTableManager::HoldsForSetChange(int32_t RowNumber, bool KeepTransaction) const {
  // Kept for the transaction, the lock's unlock parks it; one not kept would be dropped instead.
  // The rows of FTransactionRowLocks lie outside the ranges, but a parked entry must come back
  // to its owner the usual way, so it is asked for all the same.
  return FSetChange && KeepTransaction && SetChangeHoldsRow(RowNumber) && InTransaction() &&
         !ExclusivelyHeld() && !HasTriggers();
}

bool TKDBTableManager::SetChangeHoldsRow(int32_t RowNumber) const {
  return FSetChangeLock.Row == 0 && RowNumber > 0 && EscalatedRow(RowNumber) &&
         !FTransactionRowLocks.Find(RowNumber);
}

std::vector<int32_t> TKDBTableManager::RowsHeldForOwners() const {
  std::vector<int32_t> rows;
  int32_t row = 0;
  while (FRowLocks.FindNext(row)) rows.push_back(row);
  row = 0;
  while (FTransactionRowLocks.FindNext(row)) rows.push_back(row);
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  return rows;
}

namespace {

// Calls Gap(first, count) for each run of First .. Last not in Held (sorted), in order, until
// one answers False; answers whether all did.
template <typename TGap>
bool ForEachGap(int32_t First, int32_t Last, const std::vector<int32_t>& Held, TGap&& Gap) {
  int32_t next = First;
  for (auto held = std::lower_bound(Held.begin(), Held.end(), First); held != Held.end() && *held <= Last;
       ++held) {
    if (*held > next && !Gap(next, *held - next)) return false;
    next = *held + 1;
  }
  return next > Last || Gap(next, Last - next + 1);
}

}  // namespace

void TKDBTableManager::PrepareRowLocks(int32_t RowCount) {
  if (RowCount <= RowLockEscalationThreshold || !FEscalatedRows.empty() || FRowsetManager == nullptr) return;
  // Only a change that ends with its batch or transaction gives the range back; an exclusive
  // table and exclusive file access keep their row locks in memory already.
  if (!InTransaction() || ExclusivelyHeld() || ReadFileManager().ReadExclusiveFileAccess()) return;
  const int32_t lastRow = FRowsetManager->ReadLastNumber();
  if (lastRow <= 0) return;
  // One try: when some row is held elsewhere the change locks row by row as it always did, so
  // every refusal stays the refusal of the row it concerns, with its retries and waits. The rows
  // this manager holds already keep their own locks; the range goes around them.
  std::vector<TRowRange> taken;
  bool complete = ForEachGap(1, lastRow, RowsHeldForOwners(), [&](int32_t First, int32_t Count) {
    bool locked = false;
    try {
      locked = FRowsetManager->LockRows(First, Count);
    } catch (const Exception&) {
      locked = false;
    }
    if (locked) taken.push_back(TRowRange{First, Count});
    return locked;
  });
  if (complete) {
    FEscalatedRows = std::move(taken);
    return;
  }
  for (const TRowRange& range : taken) Quietly([&] { FRowsetManager->ReleaseRows(range.First, range.Count); });
}

bool TKDBTableManager::ReleaseEscalatedRows() {
  if (FEscalatedRows.empty()) return true;
  // Still parked (a failed release stopped the walk before them): from now on they need a byte
  // of their own, kept like any other parked lock until the transaction's rows go.
  FEscalatedParked.ForEach([&](int32_t RowNumber) { FTransactionRowLocks.Add(this, RowNumber, true); });
  FEscalatedParked.RemoveBelow(INT32_MAX);
  std::vector<TRowRange> ranges = std::move(FEscalatedRows);
  FEscalatedRows.clear();
  // Rows still locked for an owner keep their bytes: only the rows between them go.
  std::vector<int32_t> held = RowsHeldForOwners();
  bool released = true;
  for (const TRowRange& range : ranges)
    released = ForEachGap(range.First, range.First + range.Count - 1, held,
                          [&](int32_t First, int32_t Count) {
                            try {
                              return FRowsetManager->ReleaseRows(First, Count);
                            } catch (const Exception&) {
                              return false;
                            }
                          }) &&
               released;
  return released;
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
  if (EscalatedRow(RowNumber)) {
    // A lock parked in the range comes back kept for the transaction, as one parked above does.
    const bool parked = InTransaction() && FEscalatedParked.Take(RowNumber);
    FRowLocks.Add(LockOwner, RowNumber, KeepTransaction || parked);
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

void TKDBTableManager::ParkRowLock(int32_t RowNumber, TKDBRowLock& Lock) {
  // Inside an escalated range the range holds the byte: a bit remembers the parked lock.
  if (EscalatedRow(RowNumber)) {
    FEscalatedParked.Add(RowNumber);
    FRowLocks.Remove(RowNumber);
    return;
  }
  // The lock (kept for the transaction) moves over whole: a set-wide change parks a row per row.
  if (FRowLocks.MoveTo(RowNumber, FTransactionRowLocks)) return;
  FTransactionRowLocks.Add(Lock.ReadOwner(), RowNumber, true);
  FRowLocks.Remove(RowNumber);
}

bool TKDBTableManager::UnlockRow(int32_t RowNumber) {
  if (RowNumber > 0 && RowNumber == FSetChangeLock.Row) {
    // Parked when it was taken: the range keeps its byte until the transaction ends.
    FSetChangeLock = {};
    return true;
  }
  if (ExclusivelyHeld()) return true;
  TKDBRowLock* lock = nullptr;
  if (!FRowLocks.Find(RowNumber, lock)) return false;
  if (InTransaction() && lock->ReadKeepTransaction()) {
    // Parked: the file lock stays until the transaction ends.
    ParkRowLock(RowNumber, *lock);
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
  // As UnlockRow for each lock of the owner, the file's releases gathered in runs.
  TRowRuns runs(*FRowsetManager);
  const bool inTransaction = InTransaction();
  int32_t rowNumber = 0;
  TKDBRowLock* lock = nullptr;
  while (FRowLocks.FindNext(rowNumber, lock)) {
    if (LockOwner != nullptr && lock->ReadOwner() != LockOwner) continue;
    if (LockOwner == nullptr && std::find(FOwnersBeforeBatch.begin(), FOwnersBeforeBatch.end(),
                                          lock->ReadOwner()) != FOwnersBeforeBatch.end())
      continue;
    if (inTransaction && lock->ReadKeepTransaction()) {
      ParkRowLock(rowNumber, *lock);
      continue;
    }
    if (!EscalatedRow(rowNumber) && !runs.Add(rowNumber)) return false;
    FRowLocks.Remove(rowNumber);
  }
  return runs.Flush();
}

bool TKDBTableManager::UnlockTransactionRows() {
  if (ExclusivelyHeld()) {
    FTransactionRowLocks.RemoveAll();
    FEscalatedParked.RemoveBelow(INT32_MAX);
    return true;
  }
  // The rows parked inside an escalated range give back nothing to the file; they go with the
  // walk in row order, so a failed release leaves the rows from it on parked, as it leaves the
  // entries from it on.
  TRowRuns runs(*FRowsetManager);
  int32_t rowNumber = 0;
  while (FTransactionRowLocks.FindNext(rowNumber)) {
    if (!EscalatedRow(rowNumber) && !runs.Add(rowNumber)) {
      FEscalatedParked.RemoveBelow(rowNumber);
      return false;
    }
    FTransactionRowLocks.Remove(rowNumber);
  }
  FEscalatedParked.RemoveBelow(INT32_MAX);
  return runs.Flush();
}

void TKDBTableManager::UnlockAll(TKDBBaseObject* LockOwner) {
  ReleaseRowLocks(LockOwner, LockOwner == nullptr);
}

void TKDBTableManager::ReleaseRowLocks(TKDBBaseObject* LockOwner, bool EndEscalation) {
  if (FRowsetManager == nullptr) return;
  bool result = true;
  if (InTransaction()) {
    if (LockOwner == nullptr) result = UnlockTransactionRows();
  } else {
    result = UnlockOwnedRows(LockOwner);
    // Parked locks outlive only the transaction that parked them.
    if (result && LockOwner == nullptr) result = UnlockTransactionRows();
  }
  if (EndEscalation) result = ReleaseEscalatedRows() && result;
  if (!result) UnlockRowError();
}

void TKDBTableManager::Unlock(int32_t RowNumber) {
  if (!UnlockRow(RowNumber)) UnlockRowError();
}

void TKDBTableManager::KeepRowLocked(int32_t RowNumber) {
  // Under this session's transaction lock no other session can write the table before the
  // transaction ends: a byte lock per inserted row would only cost one OS call each.
  if (FTable->ReadLockState().Contains(lsTransactionLocked)) return;
  if (FTransactionRowLocks.Find(RowNumber) || FEscalatedParked.Contains(RowNumber)) return;
  if (LockRow(this, RowNumber, true)) UnlockRow(RowNumber);
}

namespace {

// The state of a row found at its number with these stored fields (see GetRowState).
int32_t StoredRowState(int32_t StoredRowID, uint8_t Status, int32_t Version, int32_t UpdateCounter,
                       int32_t RowVersion, bool CheckModified, int32_t RowID, int32_t RowUpdateCounter) {
  if (StoredRowID != RowID) return 5;
  if (Status == rsDeleted || Version != RowVersion) return 1;
  if (CheckModified && UpdateCounter != RowUpdateCounter) return 3;
  return 0;
}

}  // namespace

bool TKDBTableManager::LookInCache(int32_t RowNumber, int32_t RowVersion, bool ForceRowModifiedCheck,
                                   bool SkipRowModifiedCheck, int32_t RowID, int32_t RowUpdateCounter,
                                   int32_t& State) {
  // Inside a set change the move would read the row through the cache too, where the change
  // finds it next; a table without triggers runs nothing of its own between the look and the
  // change. A navigator already on the row is moved as before: it may hold an older copy that
  // the change would otherwise take for the stored row. A number outside the file is left to
  // the move, which answers for it. A delete's look moves at once: the delete reads the stored
  // row anyway.
  if (!FSetChange || ReadLookForDelete() || !FSetShape.Valid || !FSetShape.PlainRowID || HasTriggers() ||
      FRowsetNavigator->ReadRowNumber() == RowNumber || RowNumber < 1 ||
      RowNumber > FRowsetManager->ReadLastNumber())
    return false;
  // Most rows were just read into the cache by the change's own cursor: looked at where they lie.
  TKDBRowsetRow* row = FRowsetManager->PeekCachedRow(RowNumber);
  TKDBRowsetRow* held = nullptr;
  if (row == nullptr) {
    bool changes = false;
    held = FRowsetManager->GetRow(RowNumber, false, 0, 1, changes);
    // As the move: the file changed on disk, the caches were brought up to date, and the row
    // is fetched once more, now maybe past the file's end (deleted as far as the caller knows).
    if (changes && RowNumber <= FRowsetManager->ReadLastNumber())
      held = FRowsetManager->GetRow(RowNumber, false, 0, 1, changes);
    if (changes || held == nullptr) {
      State = 1;
      return true;
    }
    row = held;
  }
  // Fields only: nothing below throws while the row is held.
  State = StoredRowState(row->ReadRowID(), row->ReadStatus(), row->ReadVersion(), row->ReadUpdateCounter(),
                         RowVersion,
                         !SkipRowModifiedCheck && (ForceRowModifiedCheck || Services().ReadDetectRowChanges()),
                         RowID, RowUpdateCounter);
  if (held != nullptr) FRowsetManager->PutRow(held);
  if (State == 0) FLookedRow = RowNumber;
  return true;
}

void TKDBTableManager::NoteWalkedRow(int32_t RowNumber, int32_t Version, int32_t UpdateCounter,
                                     int32_t RowID) {
  FWalkedRow = {FSetChange, RowNumber, Version, UpdateCounter, RowID, FSetChange ? ReadUpdateCounter() : 0};
}

bool TKDBTableManager::TakeWalkedRow(int32_t RowNumber, int32_t RowVersion, int32_t RowUpdateCounter,
                                     int32_t RowID, int32_t& TableCounter) {
  const TWalkedRow walked = std::exchange(FWalkedRow, TWalkedRow{});
  TableCounter = walked.TableCounter;
  // The fields as the caller holds them, and the table as it stood at the read: unwritten by
  // this session.
  return walked.Valid && walked.Number == RowNumber && walked.Version == RowVersion &&
         walked.UpdateCounter == RowUpdateCounter && walked.RowID == RowID &&
         TakesWalkedRowAsRead(RowNumber) && walked.TableCounter == ReadUpdateCounter();
}

bool TKDBTableManager::TakesWalkedRowAsRead(int32_t RowNumber) {
  // What LookInCache asks before it looks (a navigator on the row, as after a seek by key, is
  // moved by the look first of all), and the table held against other writers.
  return WalkedRowUnmoved(RowNumber) && FSetChange && FSetShape.PlainRowID && !HasTriggers() &&
         HeldForBatch();
}

bool TKDBTableManager::WalkedRowUnmoved(int32_t RowNumber) const {
  return FRowsetNavigator->ReadRowNumber() != RowNumber && RowNumber > 0 && !ReadLookForDelete() &&
         FSetShape.Valid;
}

bool TKDBTableManager::LockReadRow(TKDBBaseObject* RowOwner, int32_t RowNumber, int32_t Version,
                                   int32_t UpdateCounter, int32_t RowID) {
  // LockAndRefresh's course for the row just read, where each step goes its one way: no owner
  // holds the row, the range holds it for the set change (HoldsForSetChange), and it would be
  // taken as noted (TakeWalkedRow), which the fields and the counter read now are.
  // The table's side of both is the run's where it holds the walk (SetRun), the row's is asked.
  const bool takes = SetRun().WalkHeld
                         ? SetChangeHoldsRow(RowNumber) && WalkedRowUnmoved(RowNumber)
                         : HoldsForSetChange(RowNumber, true) && TakesWalkedRowAsRead(RowNumber);
  if (FRowLocks.Find(RowNumber) || !takes) {
    NoteWalkedRow(RowNumber, Version, UpdateCounter, RowID);
    return false;
  }
  FWalkedRow = {};
  FEscalatedParked.Add(RowNumber);
  FSetChangeLock = {RowNumber, RowOwner};
  FLookedRow = RowNumber;
  FCheckedRow = {true, RowNumber, Version, UpdateCounter, RowID, false, false, ReadUpdateCounter()};
  return true;
}

bool TKDBTableManager::TakeLookedRow(int32_t RowNumber) {
  return std::exchange(FLookedRow, 0) == RowNumber && RowNumber > 0 && FSetChange;
}

int32_t TKDBTableManager::GetRowState(int32_t RowNumber, int32_t RowVersion, bool ForceRowModifiedCheck,
                                      bool SkipRowModifiedCheck, int32_t RowID, int32_t RowUpdateCounter) {
  // When nobody wrote since this session last looked, the row's state comes from the cache
  // without the read lock; a miss of the cache takes the lock (and looks) before it reads.
  const bool frameDeferred = FReadLockOnDemand;
  const bool deferred = DeferLook();
  // Under a lock of this session that keeps other writers out (a set-wide change's), a read
  // lock would only count once more: nothing can write the row file between the look and the
  // read. The look still runs: a writer may have come before that lock was taken.
  bool locked = !deferred && !WritersHeldOut() && LockObject(ltRead);
  auto release = [&] {
    if (locked) {
      UnlockObject(ltRead);
    } else if (deferred) {
      if (FReadLockOnDemand)
        FReadLockOnDemand = frameDeferred;  // no miss: the deferral is as it was
      else if (!frameDeferred)
        UnlockObject(ltRead);  // a miss took the lock for this look alone
      // Otherwise a miss used the operation's own deferral: its end gives the lock back.
    }
  };
  int32_t state = 0;
  try {
    if (!deferred) CheckForChanges();
    if (!LookInCache(RowNumber, RowVersion, ForceRowModifiedCheck, SkipRowModifiedCheck, RowID, RowUpdateCounter,
                     state)) {
      bool changes = false;
      bool positioned = FRowsetNavigator->GotoNumber(RowNumber, 0, changes);
      if (changes) positioned = FRowsetNavigator->GotoNumber(RowNumber, 0, changes);
      if (!positioned || changes || FRowsetNavigator->ReadRowNumber() != RowNumber) {
        state = 1;
      } else {
        TKDBRowsetRow* row = FRowsetNavigator->ReadRow();
        state = StoredRowState(
            FRowsetNavigator->ReadRowValues().GetValue(0)->ReadAsInteger(), row->ReadStatus(), row->ReadVersion(),
            row->ReadUpdateCounter(), RowVersion,
            !SkipRowModifiedCheck && (ForceRowModifiedCheck || Services().ReadDetectRowChanges()), RowID,
            RowUpdateCounter);
      }
    }
  } catch (...) {
    Quietly(release);
    throw;
  }
  release();
  return state;
}

void TKDBTableManager::RaiseRowState(int32_t State) {
  if (State == 1) RowDeletedError();
  if (State == 3) RowModifiedError();
  RowCorruptedError();
}

bool TKDBTableManager::HeldForBatch() const {
  return InBatchUpdate() && FTable->ReadLockState().Contains(lsTransactionLocked);
}

bool TKDBTableManager::RefreshCovered(int32_t RowNumber, int32_t RowVersion, int32_t RowUpdateCounter,
                                      int32_t RowID, bool SkipRowModifiedCheck, bool ForceRowModifiedCheck) {
  const TCheckedRow& checked = FCheckedRow;
  return checked.Valid && checked.Number == RowNumber && checked.Version == RowVersion &&
         checked.UpdateCounter == RowUpdateCounter && checked.RowID == RowID &&
         checked.SkipModifiedCheck == SkipRowModifiedCheck && checked.ForceModifiedCheck == ForceRowModifiedCheck &&
         HeldForBatch() && checked.TableCounter == ReadUpdateCounter() &&
         ((RowNumber > 0 && FSetChangeLock.Row == RowNumber) || FRowLocks.Find(RowNumber));
}

void TKDBTableManager::Refresh(int32_t RowNumber, int32_t RowVersion, int32_t RowUpdateCounter, int32_t RowID,
                               bool SkipRowModifiedCheck, bool ForceRowModifiedCheck) {
  // Most refreshes outside a set change find nothing checked: no call for them.
  const bool covered = FCheckedRow.Valid && RefreshCovered(RowNumber, RowVersion, RowUpdateCounter, RowID,
                                                           SkipRowModifiedCheck, ForceRowModifiedCheck);
  FCheckedRow.Valid = false;
  if (covered) return;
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
  if (RowNumber > 0 && RowNumber == FSetChangeLock.Row) {
    if (FSetChangeLock.Owner != RowOwner) LockRowError();
    return false;
  }
  if (HoldsForSetChange(RowNumber, KeepTransactionLock)) {
    // What LockRow and the unlock after the edit leave behind, the parked bit, set at once (a
    // bit parked before is the same bit); the unlock then only lets the row go.
    FEscalatedParked.Add(RowNumber);
    FSetChangeLock = {RowNumber, RowOwner};
  } else if (!LockRow(RowOwner, RowNumber, KeepTransactionLock)) {
    LockRowError();
  }
  FCheckedRow.Valid = false;
  // A row the set change's walk has just read needs no look: it is found as read, in the cache.
  int32_t state = 0;
  int32_t tableCounter = 0;
  const bool walked = TakeWalkedRow(RowNumber, RowVersion, RowUpdateCounter, RowID, tableCounter);
  if (walked)
    FLookedRow = RowNumber;
  else
    state = GetRowState(RowNumber, RowVersion, ForceRowModifiedCheck, SkipRowModifiedCheck, RowID,
                        RowUpdateCounter);
  if (state != 0) {
    UnlockRow(RowNumber);
    RaiseRowState(state);
  }
  // A walked row was taken under the batch's hold, with the table's counter as it stands.
  if (walked || HeldForBatch())
    FCheckedRow = {true,
                   RowNumber,
                   RowVersion,
                   RowUpdateCounter,
                   RowID,
                   SkipRowModifiedCheck,
                   ForceRowModifiedCheck,
                   walked ? tableCounter : ReadUpdateCounter()};
  return true;
}

void TKDBTableManager::CheckLockVisibility(int32_t LockedRowNumber, int32_t RowNumber) {
  if (LockedRowNumber == RowNumber) return;
  UnlockRow(LockedRowNumber);
  RowNotVisibleError();
}

}  // namespace kdb
