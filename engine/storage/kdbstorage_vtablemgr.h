// The manager through which cursors, statements and the database manager use a table or a
// view: the trigger frame around INSERT, UPDATE and DELETE (BEFORE, AFTER and ERROR triggers
// with abort and retry), the old row that UPDATE and DELETE triggers read, the read-only and
// privilege checks and the row errors. Everything that touches storage is pure virtual here;
// the table manager implements it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "engine/base/kdbcommon_callable.h"
#include "engine/catalog/kdbconfig_table.h"
#include "engine/storage/kdbstorage_objmgr.h"
#include "engine/storage/kdbstorage_rowset.h"

namespace kdb {

class EKDBException;
class TKDBBlobManager;
class TKDBCatalogExpr;
class TKDBCatalogObjects;
class TKDBColumns;
class TKDBIndexManager;
class TKDBIndexes;
class TKDBPublishedUpdatesManager;
class TKDBReferencedTriggers;
class TKDBTrigger;
class TKDBTriggers;
class TKDBVirtualTable;
class TKDBVirtualTableManager;

// Trigger event lists (Kind) and what the triggers see (OperationType).
inline constexpr int32_t TriggerKindInsert = 0;
inline constexpr int32_t TriggerKindUpdate = 1;
inline constexpr int32_t TriggerKindDelete = 2;
inline constexpr int32_t TriggerKindLoadUpdate = 3;

// The old row of one UPDATE or DELETE, captured for its triggers: only the columns some
// trigger reads through OldRow (a computed column through the columns it is computed from)
// are copied from the stored row; the others stay NULL.
class TKDBTriggerState : public TKDBBaseObject {
 public:
  // Owner is borrowed and outlives the state; it must be open (the rows come from its file).
  explicit TKDBTriggerState(TKDBVirtualTableManager* Owner);
  ~TKDBTriggerState() override;
  TKDBTriggerState(const TKDBTriggerState&) = delete;
  TKDBTriggerState& operator=(const TKDBTriggerState&) = delete;

  TKDBVirtualTableManager* ReadVirtualTableManager() const { return FVirtualTableManager; }
  // Owned by the state.
  TKDBRowsetRow* ReadOldRow() const { return FOldRow.get(); }
  TKDBRowsetRowValues* ReadOldRowValues() const { return FOldRowValues.get(); }

  // Fetches the stored row ExistingRowNumber and copies the columns the triggers read; the
  // stored row is handed back on every path.
  void Initialize(int32_t ExistingRowNumber);

 private:
  TKDBVirtualTableManager* FVirtualTableManager;  // borrowed
  std::unique_ptr<TKDBRowsetRow> FOldRow;
  std::unique_ptr<TKDBRowsetRowValues> FOldRowValues;
  TKDBRowsetRow* FTriggerRow = nullptr;  // borrowed from the owner's GetRow while copying
  std::unique_ptr<TKDBRowsetRowValues> FTriggerRowValues;
};

// The manager of a table or view.
//
// The row operations share one frame: the read-only and privilege checks, then attempts of
// BEFORE triggers, the row operation and AFTER triggers. An engine error in an attempt is
// offered to the event's ERROR triggers; a trigger that sets Retry repeats the attempt, one
// that sets Aborted ends the operation quietly, and when none fires the error passes on.
//
// Attempts and undo: every attempt is bracketed by BeginRowOperation and either
// EndRowOperation (it completed, or a trigger aborted it) or UndoRowOperation (it raised). The
// table manager implements the three so that an undone attempt leaves its files as they were
// at BeginRowOperation: a retried attempt then never stores a second row. The brackets nest: a
// row operation on the same table inside a trigger body brackets its own attempts inside the
// outer one. At most RowLockRetries + 1 attempts run; when the last one fails and an ERROR
// trigger still asks for a retry, the attempt's original error passes on.
//
// The trigger-state stack exists while the manager is open (CreateTriggerStates and
// FreeTriggerStates from the table manager's DoOpen and DoClose); each UPDATE or DELETE pushes
// the state of the operation it interrupts and pops it when it ends, so that every level sees
// its own old row.
class TKDBVirtualTableManager : public TKDBSchemaObjectManager {
 public:
  // Both are borrowed and outlive the manager.
  TKDBVirtualTableManager(TKDBSchemaObjectOwner* OwnerDatabaseManager,
                          TKDBVirtualTable* SchemaObjectToManage);
  ~TKDBVirtualTableManager() override;

  // Borrowed.
  TKDBVirtualTable* ReadVirtualTable() const { return FVirtualTable; }
  // The old-row capture of the UPDATE or DELETE in progress; null outside one. Borrowed.
  TKDBTriggerState* ReadTriggerState() const { return FTriggerState.get(); }
  // Number of saved outer states.
  int32_t ReadTriggerStateDepth() const { return static_cast<int32_t>(FTriggerStates.size()); }
  // Whether the object has triggers at all. Asked several times for each row changed, so it is
  // answered here: the typed list is only looked at when the list has items.
  bool HasTriggers() const {
    const TKDBCatalogObjects* list = FVirtualTable->ReadTriggers();
    return list != nullptr && list->ReadCount() > 0 && Triggers() != nullptr;
  }

  // ---- Files and figures of the underlying table (the table manager's) ----------------------
  // Borrowed; null when the manager has no such file open.
  virtual TKDBRowsetManager* GetRowsetManager() = 0;
  virtual TKDBIndexManager* GetIndexManager() = 0;
  virtual TKDBBlobManager* GetBlobManager() = 0;
  virtual TKDBPublishedUpdatesManager* GetPublishedUpdatesManager() = 0;
  virtual int32_t ReadRowCount() = 0;
  // Deleted rows included.
  virtual int32_t ReadPhysicalRowCount() = 0;
  virtual int32_t ReadRowSize() = 0;
  // Changes whenever the rows a cursor over the manager sees may have changed.
  virtual int32_t ReadUpdateCounter() = 0;
  virtual int32_t ReadBatchSize() = 0;
  virtual bool ReadEncrypted() = 0;
  // Borrowed; the table's lists.
  virtual TKDBColumns* ReadColumns() = 0;
  virtual TKDBIndexes* ReadIndexes() = 0;
  // The BLOB access rows of this manager are bound to; null when none. Borrowed.
  virtual TKDBRowBlobAccess* ReadRowBlobAccess();

  // ---- Triggers in the evaluator ------------------------------------------------------------
  // Prepare / free the WHEN condition and the body of every trigger, in list order; nothing
  // for an object without triggers or a maintenance copy.
  virtual void InitializeTriggers();
  virtual void ResetTriggers();

  // ---- Row errors (the object's type name and name) ----------------------------------------
  // 1005 "Cannot lock the row in the %s %s"
  [[noreturn]] virtual void LockRowError();
  // 1006 "Cannot unlock the row in the %s %s"
  [[noreturn]] virtual void UnlockRowError();
  // 1007 "The row has been deleted since last cached for the %s %s"
  [[noreturn]] virtual void RowDeletedError();
  // 1008 "The row has been modified since last cached for the %s %s"
  [[noreturn]] virtual void RowModifiedError();
  // 1012 "The row has been corrupted since last cached for the %s %s"
  [[noreturn]] virtual void RowCorruptedError();
  // 1010 "The row is no longer visible in the %s %s"
  [[noreturn]] virtual void RowNotVisibleError();
  // 403 "The %s %s is read-only and this operation cannot be performed (%s)"
  [[noreturn]] virtual void ReadOnlyError(const KString& Operation);

  // ---- Row operations of the underlying table (the table manager's) ------------------------
  // The base does nothing (the table manager fills defaults).
  virtual void ApplyDefaultValues(TKDBRowValues& RowValues);
  virtual void InsertRow(TKDBRowValues& NewRowValues, int32_t& NewRowNumber, int32_t& NewRowVersion,
                         int32_t& NewRowUpdateCounter, bool KeepExistingValues) = 0;
  virtual void UpdateRow(TKDBRowValues& ExistingRowValues, int32_t ExistingRowNumber,
                         int32_t ExistingRowVersion, int32_t& ExistingRowUpdateCounter) = 0;
  virtual void DeleteRow(TKDBRowValues& ExistingRowValues, int32_t ExistingRowNumber,
                         int32_t ExistingRowVersion, int32_t& ExistingRowUpdateCounter) = 0;
  // Inside a set change, the pessimistic update of a row its lock has just looked at, written
  // at once when nothing of the row's usual frame (triggers, a look, a statement of its own,
  // checks, keys, a log) has work to do: True, the row written as UpdateRow writes it. False,
  // with nothing done, where any of that may apply; the caller then runs the whole frame. The
  // base always answers False.
  virtual bool UpdateSetRow(TKDBRowValues& ExistingRowValues, int32_t ExistingRowNumber,
                            int32_t ExistingRowVersion, int32_t RowID, int32_t& ExistingRowUpdateCounter) {
    (void)ExistingRowValues, (void)ExistingRowNumber, (void)ExistingRowVersion, (void)RowID,
        (void)ExistingRowUpdateCounter;
    return false;
  }
  // Inside a set change, under the transaction lock kept for the set, an insert written at once
  // when nothing of the row's usual frame (triggers, a statement of its own, a snapshot of the
  // caller's values) has work to do: True, the row inserted as InsertRow inserts it. False,
  // with nothing done, where any of that may apply; the caller then runs the whole frame. The
  // base always answers False.
  virtual bool InsertSetRow(TKDBRowValues& NewRowValues, int32_t& NewRowNumber, int32_t& NewRowVersion,
                            int32_t& NewRowUpdateCounter, bool KeepExistingValues) {
    (void)NewRowValues, (void)NewRowNumber, (void)NewRowVersion, (void)NewRowUpdateCounter,
        (void)KeepExistingValues;
    return false;
  }
  // Brings the manager's view of its rows up to date; True when they changed since the last
  // check. Takes the table's read lock where one is needed (the caller ends the read, EndRead).
  virtual bool CheckForChanges(bool ManualRefresh) = 0;
  // The same check for one operation that may find all it reads in memory: where the manager
  // can tell without a system call that nobody wrote since its last look, it takes no lock and
  // reads nothing, and the operation's first read from disk takes the read lock then and looks
  // again. The base is CheckForChanges (False).
  virtual bool CheckForChangesOnDemand() { return CheckForChanges(false); }
  // CheckForChanges for a caller that reads nothing after it (a query asking whether its
  // sources changed): where the manager can tell without a system call that nobody wrote since
  // its last look, it answers False without a lock. The caller ends the read as after
  // CheckForChanges. The base is CheckForChanges.
  virtual bool CheckForChangesQuickly(bool ManualRefresh) { return CheckForChanges(ManualRefresh); }
  // The end of a read begun by either check: the read lock is given back (when held) and no
  // lock is taken on demand any more. The base gives back ltRead.
  virtual void EndRead() { UnlockObject(ltRead); }
  // The end of the outermost operation of a cursor: what its look on demand found holds no
  // longer for the next one (which looks itself). The base keeps nothing.
  virtual void EndOperation() noexcept {}
  // EndOperation then EndRead, for the end of a lone operation outside any hold: one call at
  // every row of a walk. A failed release leaves nothing to undo (the lock is a state flag).
  virtual void EndLoneOperation() noexcept {
    EndOperation();
    try {
      EndRead();
    } catch (...) {
    }
  }
  virtual void BeginBatchUpdate() = 0;
  virtual void FlushBatchUpdate() = 0;
  virtual void EndBatchUpdate() = 0;
  virtual void AbortBatchUpdate() = 0;
  virtual void Flush() = 0;
  virtual void Refresh(int32_t RowNumber, int32_t RowVersion, int32_t RowUpdateCounter, int32_t RowID,
                       bool SkipRowModifiedCheck, bool ForceRowModifiedCheck) = 0;
  // RowOwner is borrowed (the cursor or manager that locks the row); never dereferenced.
  virtual bool LockAndRefresh(TKDBBaseObject* RowOwner, int32_t RowNumber, int32_t RowVersion,
                              int32_t RowUpdateCounter, int32_t RowID, bool SkipRowModifiedCheck,
                              bool ForceRowModifiedCheck, bool KeepTransactionLock) = 0;
  virtual void CheckLockVisibility(int32_t LockedRowNumber, int32_t RowNumber) = 0;
  virtual void Unlock(int32_t RowNumber) = 0;
  // LockOwner null: every lock.
  virtual void UnlockAll(TKDBBaseObject* LockOwner) = 0;
  // A change inside a batch update or transaction is about to lock about RowCount rows one by
  // one; the manager may lock them all at once instead. The base does nothing.
  virtual void PrepareRowLocks(int32_t RowCount) { (void)RowCount; }
  // A set change's walk has just read row RowNumber as stored (live, with these fields) for
  // the lock that comes next; the manager may spare that lock its look at the row while
  // nothing can have written the table since. The base keeps nothing.
  virtual void NoteWalkedRow(int32_t RowNumber, int32_t Version, int32_t UpdateCounter, int32_t RowID) {
    (void)RowNumber;
    (void)Version;
    (void)UpdateCounter;
    (void)RowID;
  }
  // NoteWalkedRow, where nothing runs between the walk's read and the edit's lock that follows:
  // the manager may instead lock the row for that edit at once (as LockAndRefresh(RowOwner, ...,
  // false, false, true) would, the row found as read) and answer True; the edit then takes the
  // row as locked. False: noted as NoteWalkedRow notes it, nothing locked. The base notes.
  virtual bool LockReadRow(TKDBBaseObject* RowOwner, int32_t RowNumber, int32_t Version,
                           int32_t UpdateCounter, int32_t RowID) {
    (void)RowOwner;
    NoteWalkedRow(RowNumber, Version, UpdateCounter, RowID);
    return false;
  }
  // A set-wide change writes its rows inside a batch update and, should any row fail, ends
  // with that batch's abort, which takes back every row written since the batch's last flush:
  // while it runs, a row change needs no statement of its own to be undone by (a trigger
  // attempt still opens one). EndSetChange on every way out. The base opens and closes the
  // change's privilege grants (see CheckRowPrivilege); an override calls it. Brackets nest.
  virtual void BeginSetChange();
  virtual void EndSetChange() noexcept;
  // A new unattached row buffer of the row file; the caller owns it.
  virtual std::unique_ptr<TKDBRowsetRow> CreateNewRow() = 0;
  // Direction 0 reads the single row; others read ahead that way. The row stays pinned until
  // PutRow. A row that cannot be read raises (601); never null. Borrowed.
  virtual TKDBRowsetRow* GetRow(int32_t RowNumber, int32_t Direction) = 0;
  virtual void PutRow(TKDBRowsetRow* Row) = 0;
  // False: the user aborted the build through the progress callback.
  virtual bool CreateIndex(int32_t IndexNumber, bool CreateEmpty) = 0;
  virtual void BeginAlterIndex(int32_t IndexNumber) = 0;
  virtual bool EndAlterIndex(int32_t IndexNumber, bool RemoveDuplicateRows) = 0;
  virtual void CancelAlterIndex(int32_t IndexNumber) = 0;
  virtual bool DropIndex(int32_t IndexNumber, bool CreateBackup) = 0;
  // The base answers True.
  virtual bool Empty(bool IgnoreConstraints);
  virtual void ReadBlobStream(int32_t RowVersion, int32_t BlockNumber, TKDBMemoryStream& BlobStream,
                              bool Decompress) = 0;
  virtual void WriteBlobStream(int32_t RowVersion, int32_t& BlockNumber, TKDBMemoryStream& BlobStream,
                               int32_t BlobCompression, int32_t& CompressedSize) = 0;
  // Advances BlockNumber past the record's chain.
  virtual void ReadPublishedUpdatesStream(int32_t& BlockNumber, TKDBMemoryStream& PublishedUpdatesStream,
                                          bool Decompress) = 0;
  virtual void WritePublishedUpdatesStream(TKDBMemoryStream& PublishedUpdatesStream,
                                           int32_t PublishedUpdatesCompression) = 0;

  // ---- Transactions of the database (TKDBTableManagers calls them) -------------------------
  virtual void StartTransaction(bool RequireOpen) = 0;
  virtual void Commit(bool FlushAfterCommit) = 0;
  virtual void Rollback() = 0;
  // A commit over several tables is one unit: each table that will write (CommitPending) has its
  // journal written under the commit record Record (its file name in the journals' folder;
  // PrepareCommit, no file touched yet) before the record is made; every Commit then writes
  // without emptying its journal; once the record is gone EndPreparedCommit empties it, or
  // UndoPreparedCommit puts the table back from it when another table failed. The base keeps no journal:
  // nothing pending, nothing to do.
  virtual bool ReadCommitPending() { return false; }
  // The journal's full file name (empty without one).
  virtual KString ReadJournalFileName() { return {}; }
  virtual void PrepareCommit(const KString& Record, bool FlushAfterCommit) {
    (void)Record;
    (void)FlushAfterCommit;
  }
  virtual void EndPreparedCommit(bool FlushAfterCommit) { (void)FlushAfterCommit; }
  virtual void UndoPreparedCommit() noexcept {}

  // ---- Attempt brackets of the row operations (see the class comment) ----------------------
  // The base does nothing: a manager without storage of its own has nothing to undo.
  virtual void BeginRowOperation();
  virtual void EndRowOperation();
  // Must not raise: the attempt's error is on its way.
  virtual void UndoRowOperation() noexcept;

  // ---- The row operations ------------------------------------------------------------------
  // True once InsertRow completed in one of the attempts, False otherwise (a BEFORE trigger
  // aborted, or an ERROR trigger swallowed the error).
  virtual bool Insert(TKDBRowValues& NewRowValues, int32_t& NewRowNumber, int32_t& NewRowVersion,
                      int32_t& NewRowUpdateCounter, bool KeepExistingValues);
  // False at once, with nothing locked or fired, when ExistingRowValues is not Modified.
  virtual bool Update(TKDBBaseObject* ExistingRowOwner, TKDBRowValues& ExistingRowValues,
                      int32_t ExistingRowNumber, int32_t ExistingRowVersion,
                      int32_t& ExistingRowUpdateCounter);
  virtual bool Delete(TKDBBaseObject* ExistingRowOwner, TKDBRowValues& ExistingRowValues,
                      int32_t ExistingRowNumber, int32_t ExistingRowVersion,
                      int32_t& ExistingRowUpdateCounter);

  // 403 when the object is read-only and not a system object.
  void CheckReadOnly(const KString& Operation);
  // An update or insert inside a set change, on a table whose transaction lock the change's
  // batch holds already, keeps the count it adds to that lock for the change's later rows: each
  // row's own take and give back would only count up and down. The count is given back here:
  // before the batch writes (whose write lock is taken only at the outermost count), when the
  // batch ends and when the outermost bracket closes.
  void ReleaseSetChangeLock() noexcept;
  // The privilege check of one row's INSERT (1), UPDATE (2) or DELETE (3). Inside a set change
  // on an object without triggers, a privilege granted once stays granted for the rest of the
  // change: nothing between its rows changes the session's user or what it may do (a trigger
  // would run as the System user and may run any statement), so the later rows skip the check.
  void CheckRowPrivilege(int32_t Privilege);
  // True while an update holds the table's transaction lock for its row change (taken before
  // its refresh, so that no writer comes between the look and the change), and while an insert
  // runs under a set change's kept count. The change runs under that hold instead of counting
  // the lock again: counted twice outside a transaction, its write would no longer be at the
  // outermost level and would go out without the write lock, past other sessions' readers.
  bool ReadChangeLockHeld() const { return FChangeLockHeld; }
  // True while a delete looks at its row before removing it: the delete reads the stored row
  // whatever it removes (its keys), so its look positions the table on the row at once.
  bool ReadLookForDelete() const { return FLookForDelete; }

  // ---- Triggers ----------------------------------------------------------------------------
  // The event list of Kind (TriggerKind*) and ActionTime (TriggerTimeBefore .. Error); null
  // when the object has no triggers or the kind is unknown. Borrowed.
  TKDBReferencedTriggers* GetTriggerList(int32_t ActionTime, int32_t Kind) const;
  // Run as the System user under the session's progress, in list order, stopping after the
  // first trigger that sets Aborted.
  void FireBeforeTriggers(TKDBRowValues* OldRowValues, TKDBRowValues* NewRowValues, int32_t Kind,
                          int32_t OperationType, bool& Aborted);
  void FireAfterTriggers(TKDBRowValues* OldRowValues, TKDBRowValues* NewRowValues, int32_t Kind,
                         int32_t OperationType, bool& Aborted);
  // The same over the ERROR list with E, stopping after the first trigger that sets Retry or
  // Aborted; answers whether any fired.
  bool FireErrorTriggers(const EKDBException& E, TKDBRowValues* OldRowValues, TKDBRowValues* NewRowValues,
                         int32_t Kind, int32_t OperationType, bool& Retry, bool& Aborted);
  // One trigger: False when it is disabled or its UPDATE OF columns did not change; else the
  // WHEN condition and the body run through the services. Retry and Aborted are the body's
  // flags. A failure is logged (function code 153) and passes on.
  bool ExecuteTrigger(TKDBTrigger& Trigger, int32_t OperationType, TKDBRowValues* OldRowValues,
                      TKDBRowValues* NewRowValues, const EKDBException* E, bool& Retry, bool& Aborted);

  // Old-row capture; nothing for an object without triggers.
  void PushTriggerState(int32_t ExistingRowNumber);
  void PopTriggerState() noexcept;
  void CreateTriggerStates();
  void FreeTriggerStates() noexcept;
  // Inside a set change on an object without triggers whose batch holds the table's transaction
  // lock: the count kept for the change's rows, taken by the first row that asks. False, nothing
  // taken, anywhere else.
  bool KeepSetChangeLock();

 private:
  // Whether the trigger's UPDATE OF test lets it fire for this update.
  bool UpdateOfQualifies(TKDBTrigger& Trigger, TKDBRowValues* OldRowValues,
                         TKDBRowValues* NewRowValues) const;
  // Runs the triggers of one list (as the System user, under progress).
  bool FireTriggers(TKDBReferencedTriggers* List, const EKDBException* E, TKDBRowValues* OldRowValues,
                    TKDBRowValues* NewRowValues, int32_t OperationType, bool& Retry, bool& Aborted);
  // The shared frame of the three operations: attempts of BEFORE triggers, Operation and AFTER
  // triggers with the ERROR triggers' retry and abort.
  bool RunOperation(int32_t Kind, TKDBRowValues* OldRowValues, TKDBRowValues* NewRowValues,
                    TKDBCallable<void()> Operation);
  // The old-row capture and the row lock around Work: the state is pushed first and popped on
  // every path, and a row Locked by this operation is unlocked on every path (an unlock
  // failure is raised only when Work succeeded).
  bool RunLocked(bool Locked, int32_t ExistingRowNumber, TKDBCallable<bool()> Work);
  // Each trigger's WHEN condition (when it has a text) and body, in list order; nothing for an
  // object without triggers or a maintenance copy.
  void VisitTriggerExpressions(const std::function<void(TKDBCatalogExpr&)>& Visit);
  // The typed trigger list of the object; null without one. Borrowed. Asked several times for
  // each row changed: the cast is made again only when the object answers another list.
  TKDBTriggers* Triggers() const;

  TKDBVirtualTable* FVirtualTable;  // borrowed
  // The list the object last answered and its cast (both borrowed; null before the first ask).
  mutable TKDBCatalogObjects* FTriggersSeen = nullptr;
  mutable TKDBTriggers* FTriggersTyped = nullptr;
  std::unique_ptr<TKDBTriggerState> FTriggerState;
  std::vector<std::unique_ptr<TKDBTriggerState>> FTriggerStates;
  bool FChangeLockHeld = false;
  bool FLookForDelete = false;  // see ReadLookForDelete
  // Open set-change brackets; the privileges (bit n: privilege n) granted since the outermost
  // opened, always 0 while none is open.
  int32_t FSetChangeDepth = 0;
  uint8_t FSetChangeGrants = 0;
  // True while an update or insert of a set change keeps its count of the table's transaction
  // lock for the rows after it (see ReleaseSetChangeLock); only while a bracket is open.
  bool FSetChangeLockKept = false;
};

}  // namespace kdb
