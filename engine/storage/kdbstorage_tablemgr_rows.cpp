// The table manager's rows: insert, update and delete with every index kept in step, and the
// row readers of cursors. Each change is one statement: a failure anywhere (a constraint, an
// index file at its maximum size, a damaged page) puts every file back as it was before the
// change, so the next write never carries half of it.
#include "engine/storage/kdbstorage_tablemgr.h"

#include <typeinfo>

namespace kdb {

int64_t TKDBTableManager::TransactionBudget() {
  TKDBTableManagerLimits* limits = Services().ReadLimits();
  return limits != nullptr ? limits->ReadTransactionCacheBudget() : DefaultTransactionCacheBudget;
}

int64_t TKDBTableManager::HeldBytes(const TKDBTableFileSet& Files) {
  int64_t held = 0;
  for (TKDBTableFileManager* file : Files)
    held += static_cast<int64_t>(file->ReadBufferCount()) * file->ReadBufferSize();
  return held;
}

void TKDBTableManager::CheckTransactionBudget(const TKDBTableFileSet& Files) {
  const int64_t budget = TransactionBudget();
  // A set change checks after every row: while the row and index files alone stay within the
  // room the last full check found, their sum is not made again.
  const bool rowAndIndex = Files.size() == 2 && Files.begin()[0] == FRowsetManager.get() &&
                           Files.begin()[1] == FIndexManager.get();
  if (rowAndIndex && BudgetRoomHolds(budget)) return;
  FBudgetRoom.Valid = false;
  const int64_t held = HeldBytes(Files);
  if (held > budget) TransactionTooLarge(budget);
  if (!rowAndIndex) return;
  const int64_t rowRoom = (budget - held) / std::max(FRowsetManager->ReadBufferSize(), 1);
  FBudgetRoom = {true, budget,
                 static_cast<int32_t>(std::min<int64_t>(FRowsetManager->ReadBufferCount() + rowRoom, INT32_MAX)),
                 FIndexManager->ReadBufferCount()};
}

bool TKDBTableManager::BudgetRoomHolds(int64_t Budget) const {
  return FBudgetRoom.Valid && FBudgetRoom.Budget == Budget &&
         FRowsetManager->ReadBufferCount() <= FBudgetRoom.RowBuffers &&
         FIndexManager->ReadBufferCount() <= FBudgetRoom.IndexBuffers;
}

void TKDBTableManager::TransactionTooLarge(int64_t Budget) {
  // The change is undone by the caller; the transaction's earlier changes stay for its commit
  // or rollback.
  EKDBException error(
      407, FormatText(u"The %s %s is full (%s)",
                      {FTable->ReadTypeName(), FTable->ReadName(),
                       FormatText(u"The changes of the transaction exceed the cache budget of %s bytes",
                                  {IntToKStr(Budget)})}));
  error.WriteReason(erTransactionTooLarge);
  throw error;
}

void TKDBTableManager::CheckPrivateRowBudget() {
  // CheckTransactionBudget's spared case, asked before the file set is made for the row: the
  // set is still the row and index files alone and both stay within the room last found.
  if (FBudgetRoom.Valid && !(FBlobManager && HasBlobColumns()) && !(FPublishedUpdatesManager && IsPublished()) &&
      BudgetRoomHolds(TransactionBudget()))
    return;
  CheckTransactionBudget(FileSet());
}

TKDBRowsetRowValues& TKDBTableManager::StoredRow() const {
  return FRowsetNavigator->ReadRowValues();
}

void TKDBTableManager::PositionOnRow(int32_t RowNumber) {
  if (FRowsetNavigator->ReadRowNumber() == RowNumber) return;
  bool changes = false;
  bool found = FRowsetNavigator->GotoNumber(RowNumber, 0, changes);
  if (changes) found = FRowsetNavigator->GotoNumber(RowNumber, 0, changes);
  if (!found || changes || FRowsetNavigator->ReadRowNumber() != RowNumber ||
      FRowsetNavigator->ReadRow()->ReadStatus() != rsLive)
    RowDeletedError();
}

template <typename TChange>
void TKDBTableManager::RunRowChange(TKDBRowValues& Values, TChange&& Change) {
  RunRowChange(Values, false, std::forward<TChange>(Change));
}

void TKDBTableManager::BudgetAndWrite() {
  // Inside the transaction under a nested count of its lock (every row of a set change) the
  // write moves the counters alone (WriteAfterChange, WriteFiles), and the budget spares the set
  // while the room last found holds: neither needs the file set made first.
  if (InTransaction() && FTable->ReadTransactionLockCount() != 1) {
    // A set change's run has answered the rest (SetRun's Counted): the row and index files
    // alone, not held exclusively, the budget as its first row found it.
    const TSetRun& run = SetRun();
    if (run.Counted) {
      if (!BudgetRoomHolds(run.Budget)) CheckTransactionBudget(FileSet());
      FRowsetManager->IncrementUpdateCounter();
      if (FIndexManager) FIndexManager->IncrementUpdateCounter();
      return;
    }
    CheckPrivateRowBudget();
    if (!ExclusivelyHeld())
      for (TKDBTableFileManager* file : FileSet()) file->IncrementUpdateCounter();
    return;
  }
  // The budget and the write look at the same files: the set is taken once.
  const TKDBTableFileSet files = FileSet();
  if (InTransaction()) CheckTransactionBudget(files);
  WriteAfterChange(files);
}

template <typename TChange>
void TKDBTableManager::RunRowChange(TKDBRowValues& Values, bool Shared, TChange&& Change) {
  // A look before this change answers for the table as it stands now, no longer after it.
  FLookedRow = 0;
  UnderTransactionLock([&] {
    StartWriting();
    if (!FStatementUndo || RowsUndoneByBatch() || Shared) {
      // A shared statement takes the caller's values back with the attempt's undo.
      if (Shared) KeepRowValues(Values);
      Change();
      BudgetAndWrite();
      return;
    }
    BeginStatement();
    KeepRowValues(Values);
    // Outside any trigger attempt the statement also covers the write: a write that fails (or
    // its lock) takes the change back with the caller's row values and their modified marks, so
    // that posting the row again stores it afresh. Inside an attempt, the attempt does that.
    const bool outermost = FStatementDepth == 1;
    TKDBTableFileSet files;
    try {
      Change();
      files = FileSet();
      if (InTransaction()) CheckTransactionBudget(files);
      if (outermost) WriteAfterChange(files);
    } catch (...) {
      UndoStatement();
      throw;
    }
    EndStatement();
    if (!outermost) WriteAfterChange(files);
  });
}

void TKDBTableManager::ForEachIndexKey(TKDBRowValues& RowValues, int32_t RowNumber, int32_t Operation) {
  if (!FDeferredIndexes.empty()) BuildDeferredIndexes();
  SyncIndexAccess();
  int32_t count = static_cast<int32_t>(FIndexNavigators.size());
  for (int32_t number = 0; number < count; ++number) {
    bool text = IndexAt(number)->ReadIndexType() == 4;
    switch (Operation) {
      case coInsert:
        text ? AddWords(RowValues, RowNumber, number) : AddKey(RowValues, RowNumber, number);
        break;
      case coUpdate:
        text ? UpdateWords(RowValues, RowNumber, number) : UpdateKey(RowValues, RowNumber, number);
        break;
      default:
        text ? DeleteWords(RowValues, RowNumber, number) : DeleteKey(RowValues, RowNumber, number);
        break;
    }
  }
}

// Runs Work with the constraint row locks of the change released at its end, on every path.
template <typename TWork>
void TKDBTableManager::WithReferencedRows(TKDBRowValues& Values, TWork&& Work) {
  try {
    Work();
  } catch (...) {
    Quietly([&] { UnlockReferencedRows(&Values); });
    throw;
  }
  UnlockReferencedRows(&Values);
}

void TKDBTableManager::InsertRow(TKDBRowValues& NewRowValues, int32_t& NewRowNumber, int32_t& NewRowVersion,
                                 int32_t& NewRowUpdateCounter, bool KeepExistingValues) {
  const bool shared = TakeFreshRowStatement();
  RunRowChange(NewRowValues, shared, [&] {
    InsertRowChange(NewRowValues, NewRowNumber, NewRowVersion, NewRowUpdateCounter, KeepExistingValues);
  });
  if (InTransaction()) KeepRowLocked(NewRowNumber);
}

void TKDBTableManager::InsertRowChange(TKDBRowValues& NewRowValues, int32_t& NewRowNumber,
                                       int32_t& NewRowVersion, int32_t& NewRowUpdateCounter,
                                       bool KeepExistingValues) {
  NewRowVersion = FRowsetManager->GetLastVersion();
  if (!KeepExistingValues) StampRowID(NewRowValues);
  ApplyIdentityValues(NewRowValues);
  ApplyGeneratedValues(NewRowValues, true);
  ApplyDefaultValues(NewRowValues);
  WithReferencedRows(NewRowValues, [&] {
    CheckConstraints(NewRowValues, 0, coInsert, false);
    if (!KeepExistingValues && IsPublished()) LogUpdate(0, NewRowValues, 1);
    FRowsetNavigator->Insert(NewRowVersion, NewRowValues, NewRowNumber, NewRowUpdateCounter);
    InsertRowKeys(NewRowValues, NewRowNumber);
  });
  NewRowValues.WriteModified(false);
}

bool TKDBTableManager::InsertSetRow(TKDBRowValues& NewRowValues, int32_t& NewRowNumber,
                                    int32_t& NewRowVersion, int32_t& NewRowUpdateCounter,
                                    bool KeepExistingValues) {
  // What Insert's frame would do here, step by step, when each step has nothing to do. The
  // caller holds the count kept for the set, which is never kept for a table with triggers: the
  // attempt fires nothing, no other operation of this table is open (only a trigger nests one),
  // and the transaction lock is taken already. With the batch undoing its rows the attempt opens
  // no statement, none is shared, and RunRowChange takes its first branch (no statement open,
  // no snapshot of the caller's values).
  if (!FStatementUndo || !RowsUndoneByBatch()) return false;
  FFreshRowStatement = 0;
  FLookedRow = 0;
  StartWriting();
  InsertRowChange(NewRowValues, NewRowNumber, NewRowVersion, NewRowUpdateCounter, KeepExistingValues);
  // As RunRowChange after its change: the budget, then the write; then InsertRow's row lock.
  BudgetAndWrite();
  if (InTransaction()) KeepRowLocked(NewRowNumber);
  return true;
}

void TKDBTableManager::StampRowID(TKDBRowValues& NewRowValues) {
  // Every insert stamps one. The RowID column is an integer one: its value is stored as it is,
  // past the conversions (which would store the same bytes and marks); any other type takes
  // them.
  TKDBValue* rowID = NewRowValues.GetValue(0);
  const int32_t id = FRowsetManager->GetLastRowID();
  if (rowID->ReadDataType() == DataTypeInteger && typeid(*rowID) == typeid(TKDBStaticRowValue)) {
    static_cast<TKDBStaticRowValue*>(rowID)->StoreNotNullInteger(id);
  } else if (rowID->ReadDataType() == DataTypeInteger) {
    rowID->SetRawNull(false);
    rowID->SetRawInteger(id);
  } else {
    rowID->WriteAsInteger(id);
  }
}

void TKDBTableManager::InsertRowKeys(TKDBRowValues& RowValues, int32_t RowNumber) {
  if (FDeferredIndexes.empty()) {
    ForEachIndexKey(RowValues, RowNumber, coInsert);
    return;
  }
  int64_t held = 0;
  for (size_t number = 0; number < FDeferredIndexes.size(); ++number) {
    const auto index = static_cast<int32_t>(number);
    TKDBIndexBuilder* builder = FDeferredIndexes[number].get();
    if (builder == nullptr) {
      // An index that takes its key at once, in the index order ForEachIndexKey goes by.
      if (IndexAt(index)->ReadIndexType() == IndexTypeText)
        AddWords(RowValues, RowNumber, index);
      else
        AddKey(RowValues, RowNumber, index);
      continue;
    }
    if (!builder->AddRow(RowValues, RowNumber)) {
      BuildKeyValues(RowValues, index, true);
      builder->Add(GetKeyValues(index), RowNumber);
    }
    held += builder->ReadMemoryUsed();
  }
  // A batch's keys past the budget go in now, and the later rows' keys wait again.
  if (held > FDeferredIndexBudget) BuildDeferredIndexes(FBatchKeys);
}

bool TKDBTableManager::AcceptsPrivateRows() const {
  if (IsPublished() || FTable->ReadConstraintList()->ReadCount() != 0) return false;
  TKDBColumns* columns = FTable->ReadColumns();
  for (int32_t position = 0; position < columns->ReadCount(); ++position) {
    TKDBColumn* column = columns->GetColumn(position);
    if (column->ReadIdentity() || column->ReadGenerated() || column->ReadDefaultExpr() != nullptr ||
        column->ReadRequired())
      return false;
  }
  return true;
}

int32_t TKDBTableManager::InsertPrivateRow(TKDBRowValues& NewRowValues, bool Unmark) {
  int32_t number = 0, version = 0, counter = 0;
  // The brackets do work only outside a batch update, or with before-images to keep.
  if (FStatementUndo || !InBatchUpdate() || !InTransaction()) {
    InsertRow(NewRowValues, number, version, counter, false);
    return number;
  }
  // In InsertRow's order, less what cannot apply here; a failure leaves as it leaves there (the
  // build that meets it drops the table).
  version = FRowsetManager->GetLastVersion();
  StampRowID(NewRowValues);
  FRowsetNavigator->Insert(version, NewRowValues, number, counter);
  InsertRowKeys(NewRowValues, number);
  if (Unmark) NewRowValues.WriteModified(false);
  CheckPrivateRowBudget();
  if (!ExclusivelyHeld()) {
    // The write after a change inside a transaction moves the counters only.
    for (TKDBTableFileManager* file : FileSet()) file->IncrementUpdateCounter();
    KeepRowLocked(number);
  } else if (number == FSetChangeLock.Row) {
    // Under the exclusive lock a row lock is granted and let go at once: only a set change's
    // held row of this number is touched by it.
    KeepRowLocked(number);
  }
  return number;
}

void TKDBTableManager::UpdateRow(TKDBRowValues& ExistingRowValues, int32_t ExistingRowNumber,
                                 int32_t ExistingRowVersion, int32_t& ExistingRowUpdateCounter) {
  (void)ExistingRowVersion;
  // A look in the cache just found the row live and left the row navigator where it was.
  const bool looked = TakeLookedRow(ExistingRowNumber);
  RunRowChange(ExistingRowValues, [&] {
    if (!looked) PositionOnRow(ExistingRowNumber);
    const bool plain = PlainSetChange();
    if (!plain) ApplyGeneratedValues(ExistingRowValues, false);
    // No column of any index changed: no key moves, and no key constraint has a key to check.
    const bool keys = KeysMayChange(ExistingRowValues);
    const bool published = IsPublished();
    // Only the keys and the log read the stored row's values; the write fetches the row itself.
    if (looked && (keys || published)) PositionOnRow(ExistingRowNumber);
    auto write = [&] {
      FRowsetNavigator->Update(ExistingRowValues, ExistingRowNumber, ExistingRowUpdateCounter);
    };
    if (plain && !keys && !published) {
      // Nothing to check, log or move, and no check locks a referenced row: the write alone.
      write();
    } else {
      WithReferencedRows(ExistingRowValues, [&] {
        CheckConstraintList(ExistingRowValues, ExistingRowNumber, coUpdate, false, keys);
        if (published && RowChanged(ExistingRowValues)) LogUpdate(ExistingRowNumber, ExistingRowValues, 2);
        if (keys) ForEachIndexKey(ExistingRowValues, ExistingRowNumber, coUpdate);
        write();
      });
    }
    ExistingRowValues.WriteModified(false);
  });
}

bool TKDBTableManager::UpdateSetRow(TKDBRowValues& ExistingRowValues, int32_t ExistingRowNumber,
                                    int32_t ExistingRowVersion, int32_t RowID, int32_t& ExistingRowUpdateCounter) {
  // What Update's frame would do here, step by step, when each step has nothing to do: the
  // refresh rests on the lock's look (RefreshCovered), the attempt opens no statement and fires
  // nothing (no trigger, the batch undoes its rows), RunRowChange takes its first branch (no
  // statement open, no snapshot of the caller's values), and UpdateRow writes the row alone
  // (a plain change: no generated value, rule, key or log; the row as the look left it).
  // The table's and the session's side of this is the run's (SetRun), the row's is asked here:
  // the batch undoes it while no statement is open.
  const TSetRun& run = SetRun();
  if (FLookedRow != ExistingRowNumber || ExistingRowNumber <= 0 || !run.Plain || !FStatementUndo ||
      FStatementDepth != 0 || KeysMayChange(ExistingRowValues))
    return false;
  // The transaction lock Update takes before its refresh is the set's kept count (taken here as
  // it would take it there): the refresh's check then sees the table as that lock leaves it,
  // and the write goes out under the batch's hold, as every other row's.
  if (!KeepSetChangeLock() ||
      !RefreshCovered(ExistingRowNumber, ExistingRowVersion, ExistingRowUpdateCounter, RowID, false, false))
    return false;
  FCheckedRow.Valid = false;
  FLookedRow = 0;
  StartWriting();
  FRowsetNavigator->Update(ExistingRowValues, ExistingRowNumber, ExistingRowUpdateCounter);
  ExistingRowValues.WriteModified(false);
  // As RunRowChange after its change: the budget, then the write.
  BudgetAndWrite();
  return true;
}

const TKDBTableManager::TSetRun& TKDBTableManager::TakeSetRun() {
  static const TSetRun none;
  if (!FSetChange) return none;
  const bool triggers = HasTriggers();
  const bool published = IsPublished();
  const bool shared = InTransaction() && !ExclusivelyHeld();
  FSetRun.Plain = !triggers && PlainSetChange() && !published && InBatchUpdate() &&
                  ReadSessionServices().ReadRowLockProtocol() == rpPessimistic;
  FSetRun.WalkHeld = shared && !triggers && FSetShape.PlainRowID && HeldForBatch();
  FSetRun.Counted = shared && !published && !(FBlobManager && HasBlobColumns());
  FSetRun.Budget = TransactionBudget();
  FSetRun.Valid = true;
  return FSetRun;
}

void TKDBTableManager::DeleteRow(TKDBRowValues& ExistingRowValues, int32_t ExistingRowNumber,
                                 int32_t ExistingRowVersion, int32_t& ExistingRowUpdateCounter) {
  (void)ExistingRowVersion;
  RunRowChange(ExistingRowValues, [&] {
    PositionOnRow(ExistingRowNumber);
    WithReferencedRows(ExistingRowValues, [&] {
      CheckConstraints(ExistingRowValues, ExistingRowNumber, coDelete, false);
      if (IsPublished()) LogUpdate(ExistingRowNumber, ExistingRowValues, 3);
      // The keys come from the row as stored, never from what the caller believes it holds:
      // a stale copy would leave the stored row's keys behind.
      ForEachIndexKey(StoredRow(), ExistingRowNumber, coDelete);
      FRowsetNavigator->Delete(StoredRow(), ExistingRowNumber, ExistingRowUpdateCounter);
    });
    ExistingRowValues.WriteModified(false);
  });
}

bool TKDBTableManager::Empty(bool IgnoreConstraints) {
  bool result = true;
  if (!IgnoreConstraints) {
    try {
      result = CheckAllRows(coDelete, u"Checking constraints",
                            u"The empty could not complete due to an error with the row %s (%s)");
    } catch (...) {
      UnlockObject(ltRead);
      throw;
    }
    UnlockObject(ltRead);
  }
  if (!result) return false;
  // The waiting keys belong to rows that go now.
  FDeferredIndexes.clear();
  FBatchKeys = false;
  for (TKDBTableFileManager* file : FileSet()) file->Empty();
  FRowsetNavigator->ClearPosition();
  for (auto& navigator : FIndexNavigators) navigator->ClearPosition();
  UnderObjectLock(ltTransaction, [&] { WriteAfterChange(); });
  return result;
}

// ---- Readers ------------------------------------------------------------------------------------

std::unique_ptr<TKDBRowsetRow> TKDBTableManager::CreateNewRow() {
  return FRowsetManager->CreateNewRow();
}

std::unique_ptr<TKDBRowsetRowValues> TKDBTableManager::CreateRowValues(std::unique_ptr<TKDBRowsetRow>& Row) {
  Row = FRowsetManager->CreateNewRow();
  auto values = std::make_unique<TKDBRowsetRowValues>(SessionCharacterSet(), *FTable->ReadColumns(), this,
                                                      ReadRowEvaluator());
  values->WriteRow(Row.get());
  values->Clear();
  return values;
}

TKDBRowsetRow* TKDBTableManager::GetRow(int32_t RowNumber, int32_t Direction) {
  return FRowsetManager->GetRow(RowNumber, Direction != 0, Direction,
                                FRowsetManager->ReadMaxReadAheadBufferCount());
}

void TKDBTableManager::PutRow(TKDBRowsetRow* Row) {
  FRowsetManager->PutRow(Row);
}

void TKDBTableManager::GotoRowNumber(int32_t RowNumber) {
  bool changes = false;
  FRowsetNavigator->GotoNumber(RowNumber, 0, changes);
}

bool TKDBTableManager::ReadRowByNumber(int32_t RowNumber, TKDBRowsetRow& Row) {
  if (RowNumber > FRowsetManager->ReadLastNumber()) return false;
  // A cached row is copied where it lies: a read keeps no hold on it.
  if (FRowsetManager->CopyCachedRow(RowNumber, Row)) return true;
  TKDBRowsetRow* stored = GetRow(RowNumber, 0);
  try {
    Row.Assign(*stored);
  } catch (...) {
    PutRow(stored);
    throw;
  }
  PutRow(stored);
  return true;
}

void TKDBTableManager::ReadIndexRow(TKDBRowsetRow& Row, int32_t IndexNumber) {
  ReadRowByNumber(FIndexNavigators.at(static_cast<size_t>(IndexNumber))->ReadRowNumber(), Row);
}

bool TKDBTableManager::ReadFirstIndexRow(TKDBRowsetRow& Row, int32_t IndexNumber) {
  if (!FDeferredIndexes.empty()) EndDeferredIndexes();
  bool changes = false;
  TKDBIndexNavigator& navigator = *FIndexNavigators.at(static_cast<size_t>(IndexNumber));
  if (!navigator.First(changes) || navigator.ReadEoF()) return false;
  ReadIndexRow(Row, IndexNumber);
  return true;
}

bool TKDBTableManager::ReadNextIndexRow(TKDBRowsetRow& Row, int32_t IndexNumber) {
  if (!FDeferredIndexes.empty()) EndDeferredIndexes();
  bool changes = false;
  TKDBIndexNavigator& navigator = *FIndexNavigators.at(static_cast<size_t>(IndexNumber));
  int32_t number = 0;
  if (!navigator.MoveNext(changes, &number)) return false;
  FRowsetManager->PrefetchIndexRows(navigator, true);
  ReadRowByNumber(number, Row);
  return true;
}

bool TKDBTableManager::FindIndexRow(TKDBRowsetRow& Row, TKDBRowValues& RowValues, bool ReadRow,
                                    int32_t IndexNumber) {
  if (!FDeferredIndexes.empty()) EndDeferredIndexes();
  BuildKeyValues(RowValues, IndexNumber, false);
  TKDBIndexKeyValues& key = GetKeyValues(IndexNumber);
  bool changes = false;
  TKDBIndexNavigator& navigator = *FIndexNavigators.at(static_cast<size_t>(IndexNumber));
  bool found = navigator.Search(key, 0, false, changes) == 0 && !changes;
  if (found && ReadRow) ReadIndexRow(Row, IndexNumber);
  return found;
}

}  // namespace kdb
