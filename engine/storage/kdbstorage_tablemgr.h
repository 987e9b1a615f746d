// The table manager: the manager of one stored table inside one session. It owns the table's
// files (rows, indexes, BLOBs, published updates) and the navigators over them, keeps every
// index in step with the rows, enforces the table's constraints, locks rows between sessions and
// processes, and runs writes, transactions and batches over the files as one unit.
// Before changing a write path: every row change is one statement that lands whole in the caches
// or not at all, and every write brackets all files of the table together (see Write).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "engine/base/kdberror.h"
#include "engine/base/kdbstring_words.h"
#include "engine/catalog/kdbconfig_table.h"
#include "engine/storage/kdbstorage_blob.h"
#include "engine/storage/kdbstorage_indexbuild.h"
#include "engine/storage/kdbstorage_indexnav.h"
#include "engine/storage/kdbstorage_journal.h"
#include "engine/storage/kdbstorage_pubupdates.h"
#include "engine/storage/kdbstorage_rowset.h"
#include "engine/storage/kdbstorage_services.h"
#include "engine/storage/kdbstorage_vtablemgr.h"

namespace kdb {

class TKDBConstraint;
class TKDBTableManager;

// Rows a set-wide change may lock one by one before it locks the whole table's rows at once.
inline constexpr int32_t RowLockEscalationThreshold = 500;

// Operation codes of a constraint check.
enum TKDBConstraintOperation : int32_t { coInsert = 0, coUpdate = 1, coDelete = 2, coVerify = 4 };

// A table's files in set order (borrowed), at most four: every row change walks them several
// times, so the list lives on the stack.
class TKDBTableFileSet {
 public:
  void push_back(TKDBTableFileManager* File) { FFiles[FCount++] = File; }
  TKDBTableFileManager* const* begin() const { return FFiles.data(); }
  TKDBTableFileManager* const* end() const { return FFiles.data() + FCount; }
  size_t size() const { return FCount; }

 private:
  std::array<TKDBTableFileManager*, 4> FFiles{};
  size_t FCount = 0;
};
// How loaded updates meet the rows already there; loDisableTriggers is the caller's (it switches
// the table's triggers off for the load).
enum TKDBLoadUpdatesOption : int32_t {
  loMergeDuplicateInserts,
  loIgnoreMissingUpdates,
  loInsertMissingUpdates,
  loDisableTriggers
};
using TKDBLoadUpdatesOptions = TSet<TKDBLoadUpdatesOption, 4>;

// The manager of one stored table.
//
// File set: the row file, the index file, the BLOB file when the table has BLOB columns, the
// published-updates file when the table is published; every operation "on each file" takes them
// in that order.
//
// States: closed -> DoOpen -> open -> DoClose -> closed. While open: idle; in a statement (one
// InsertRow, UpdateRow or DeleteRow, or one trigger attempt) every file keeps before-images and
// a failure puts them back; in a transaction (osInTransaction on the table) nothing reaches the
// files before Commit; in a batch update the same until EndBatchUpdate.
//
// Invariants:
// 1. Outside a statement no file holds before-images, and the row file and every index agree:
//    each live row has exactly its keys in every index.
// 2. Key buffers and navigators exist for every index of the table, at its position.
// 3. FRowLocks holds exactly the row locks this manager took in the row file and still holds
//    for an owner; FTransactionRowLocks those released inside a transaction and kept until it
//    ends; FConstraintRowLocks those of this table taken for a foreign key of a row being written.
//    A row of either list has its own byte in the row file, or lies in a range of FEscalatedRows,
//    which this manager holds only inside a batch update or transaction. A lock let go inside a
//    transaction on a row of such a range is parked in FEscalatedParked instead (one bit, no lock
//    object: the range already holds the row's byte); that set is empty whenever FEscalatedRows
//    is, and no row is in both it and FTransactionRowLocks. The one exception to FRowLocks:
//    the row a set change holds for the edit in hand (FSetChangeLock), inside such a range,
//    parked from the moment it is taken; no row is in both it and FRowLocks.
//
// One session, one thread.
class TKDBTableManager : public TKDBVirtualTableManager,
                         public TKDBTableFileTable,
                         public TKDBTableFileOwner,
                         public TKDBIndexFileTable,
                         public TKDBRowsetFileTable,
                         public TKDBRowBlobAccess {
 public:
  // Both are borrowed and outlive the manager.
  TKDBTableManager(TKDBSchemaObjectOwner* OwnerDatabase, TKDBBaseTable* Table);
  ~TKDBTableManager() override;
  TKDBTableManager(const TKDBTableManager&) = delete;
  TKDBTableManager& operator=(const TKDBTableManager&) = delete;

  // ---- Properties ----------------------------------------------------------------------------
  TKDBBaseTable* ReadBaseTable() const { return FTable; }
  // Borrowed; null while closed.
  TKDBRowsetManager* GetRowsetManager() override { return FRowsetManager.get(); }
  // Keys waiting for a deferred build (BeginDeferredIndexes) are built in first: whoever asks
  // reads the indexes whole.
  TKDBIndexManager* GetIndexManager() override;
  TKDBBlobManager* GetBlobManager() override { return FBlobManager.get(); }
  TKDBPublishedUpdatesManager* GetPublishedUpdatesManager() override {
    return FPublishedUpdatesManager.get();
  }
  int32_t ReadRowCount() override;
  int32_t ReadPhysicalRowCount() override;
  int32_t ReadRowSize() override;
  int32_t ReadBatchSize() override;
  bool ReadEncrypted() override;
  TKDBColumns* ReadColumns() override { return FTable->ReadColumns(); }
  // Also the index file's view of the table.
  TKDBIndexes* ReadIndexes() override {
    return FIndexListView != nullptr ? FIndexListView : FTable->ReadIndexes();
  }
  TKDBRowsetNavigator* ReadRowsetNavigator() const { return FRowsetNavigator.get(); }
  TKDBIndexNavigator* ReadIndexNavigator(int32_t IndexNumber);
  bool ReadExists();
  // Row file's counter + index file's (+ BLOB file's), summed with wrap.
  int32_t ReadUpdateCounter() override;
  int64_t ReadPublishedUpdatesSize() const;
  int64_t GetTableSize(bool IncludePublishedUpdates);
  // Whether the table has large-object columns that are stored (computed ones are not). Asked
  // on every row a cursor moves to and several times in every row written: a table without any
  // is answered here from its column list; a set change's shape holds the answer for its rows.
  bool HasBlobColumns() const {
    if (FSetShape.Valid && FSetChange) return FSetShape.Blobs;
    return FTable->ReadColumns()->ReadHasBlobColumns() && HasStoredBlobColumns();
  }
  bool HasStoredBlobColumns() const;
  bool IsPublished() const;

  // ---- Life cycle (TKDBSchemaObjectManager) --------------------------------------------------
  bool GetKeepOpen() override;
  // A stored table of the session's database on disk, not temporary, not held exclusively and
  // not in a transaction, goes idle after its last use: its files stay open for the next
  // statement.
  bool GetKeepIdle() override;
  // Row locks released and what the caches still hold written, as a close would, then the
  // files parked, the journal's too; False (close instead) while a journal unit stays open.
  bool DoPark() override;
  // Each file taken back and its header read again (under ltRead; a Writing flag left by a
  // killed writer recovers the journal); False when the table's definition or a file changed
  // under it.
  bool DoResume() override;
  void DoOpen() override;
  void DoReopen() override;
  void DoOpenReferenced() override;
  void DoInitialize() override;
  void DoFinalize() override;
  void DoCloseReferenced() override;
  void DoClose() override;

  // ---- Files and transactions ----------------------------------------------------------------
  // Whether the table changed on disk since this session last looked; takes ltRead when it can
  // (the caller releases it) and answers False without looking when a stronger lock is held.
  bool CheckForChanges(bool ManualRefresh) override;
  // Without a lock held: when every file's header, seen through its shared view, shows no
  // write since this session last looked, answers False at once; the next cache miss then
  // takes ltRead (until EndRead) before it reads, so that no file is read during another
  // session's write and a change made since shows as one. A miss that the blocks answer reads
  // no file: until EndOperation it reads them as this look found them.
  bool CheckForChangesOnDemand() override;
  bool CheckForChangesQuickly(bool ManualRefresh) override;
  void EndRead() override;
  void EndOperation() noexcept override { FOperationLooked = false; }
  // Most lone moves took no lock: both flags dropped, the release asked only when one is held.
  void EndLoneOperation() noexcept override;
  void BeginBatchRead();
  // Unless in a transaction, every file of the set notes that a write starts.
  void StartWriting();
  // Outside a transaction: one bracket over every file that has something to write: each such
  // file's header (Writing = 1, or, under the journal, as it stays), then every file's queued
  // buffers, then each header's flag cleared (not written again under the journal unless a field
  // moved). A failure discards every file's cache. See WriteFileSet for what is synced.
  void Write(bool FlushAfterWrite);
  // The three phases of one write over Files. With the journal, Sync syncs the journal before
  // the first file is touched, each written file once after the last phase, and the journal's
  // emptying: two syncs more than the files written (one more again, the folder's, when the
  // journal file is new). Without it the Writing flags guard the set, and Sync syncs each
  // phase before the next starts, so a power loss leaves the old state or a set flag. With
  // Sync off only a killed process is covered (the OS may reorder unsynced writes).
  void WriteFileSet(const TKDBTableFileSet& Files, bool Sync);
  void Flush() override { Write(true); }
  void StartTransaction(bool RequireOpen) override;
  void Commit(bool FlushAfterCommit) override;
  void Rollback() override;
  bool ReadCommitPending() override;
  KString ReadJournalFileName() override;
  void PrepareCommit(const KString& Record, bool FlushAfterCommit) override;
  void EndPreparedCommit(bool FlushAfterCommit) override;
  void UndoPreparedCommit() noexcept override;
  void BeginBatchUpdate() override;
  void FlushBatchUpdate() override;
  void EndBatchUpdate() override;
  void AbortBatchUpdate() override;
  // A trigger attempt: a statement around the BEFORE triggers, the row change and the AFTER
  // triggers, undone as a whole. Without triggers (outside a transaction of the session's own)
  // the attempt is the row change alone, whose statement already takes back everything of it,
  // its write and the caller's row values included: no second statement is opened then. With
  // no triggers inside such a transaction, an insert's row change runs in the attempt's
  // statement instead of one of its own: both would hold the same state.
  void BeginRowOperation() override;
  void EndRowOperation() override;
  void UndoRowOperation() noexcept override;
  // Only inside a batch update: without one a failed row is undone by its own statement.
  void BeginSetChange() override;
  void EndSetChange() noexcept override;
  void SetFilesModified();
  void ReloadFileHeaders();
  // Every file's header written at once with the table's checksum, in one write each: for
  // changes of header fields only (a new checksum, identity restarts), which a kill then leaves
  // whole on either side, never half written and asking for a repair.
  void RewriteHeaders();
  // Off while a query fills its private result table: a failed build drops the whole table,
  // so its row changes need no before-images to be undone by.
  void WriteStatementUndo(bool Value) { FStatementUndo = Value; }
  // Whether a query's private result may take its rows through InsertPrivateRow: no column
  // fills itself in (identity, generated, default) or must hold a value, the table has no
  // constraint and is not published, so nothing InsertRow adds to a row or checks applies.
  bool AcceptsPrivateRows() const;
  // Whether an insert may take its row's slots copied whole from another table's stored row:
  // nothing InsertRow does reads more of a row than its stored bytes. No column fills itself in
  // (identity, generated, computed, default) or keeps its data beside the row (large objects),
  // no CHECK or foreign key, no trigger, and the table is not published (its log reads which
  // columns were given). Keys and required columns are judged from the bytes, as for any insert.
  bool TakesStoredRowCopies() const;
  // Whether every constraint of the table is a primary or unique key (judged by its index alone).
  bool OnlyKeyConstraints() const;
  // A new row of such a table stored as InsertRow stores it (row id, version, bytes, index keys,
  // update counters, errors), without its per-row brackets: inside the build's batch update and
  // with statement undo off those only count a nested lock. Anywhere else it is InsertRow.
  // Answers the row's number. Without Unmark the values keep their marks past the insert, for
  // a caller that resets every value it marked before it fills the row again.
  int32_t InsertPrivateRow(TKDBRowValues& NewRowValues, bool Unmark = true);

  // ---- Files as a whole (a closed manager; file objects made for the call) -------------------
  void Rename(KStringView NewName, bool RenameRows, bool RenameIndexes, bool RenameBlobs, bool RenameUpdates);
  void CreateBackupCopy(bool UseRename, bool BackupRows, bool BackupIndexes, bool BackupBlobs,
                        bool BackupUpdates, bool ForceAll);
  void RestoreBackupCopy(bool UseRename, bool RestoreRows, bool RestoreIndexes, bool RestoreBlobs,
                         bool RestoreUpdates);
  void DropBackupCopy(bool DropRows, bool DropIndexes, bool DropBlobs, bool DropUpdates);
  void Drop(bool ForceAll);

  // ---- Indexes -------------------------------------------------------------------------------
  // False: the build was stopped through the progress check (the index file is as before).
  bool CreateIndex(int32_t IndexNumber, bool CreateEmpty) override;
  void BeginAlterIndex(int32_t IndexNumber) override;
  bool EndAlterIndex(int32_t IndexNumber, bool RemoveDuplicateRows) override;
  void CancelAlterIndex(int32_t IndexNumber) override;
  bool DropIndex(int32_t IndexNumber, bool CreateBackup) override;
  // Keeps the other files' headers, then makes the index file's backup copy.
  void CreateIndexBackupCopy();
  void RestoreIndexBackupCopy();
  void DropIndexBackupCopy();
  bool BuildIndex(int32_t IndexNumber, bool RemoveDuplicateRows);
  bool ReadIndexBuildDeletedRows() const { return FIndexBuildDeletedRows; }
  // For a table filled while no one reads its indexes (a query's own result): rows inserted
  // after BeginDeferredIndexes leave the indexes alone and their keys wait in memory;
  // EndDeferredIndexes sorts them and builds every index at once. Taken only by an empty table
  // whose every index is a plain one (no key check to make on insert), outside a transaction (a
  // batch update is fine) and without statement undo (a failed fill drops the table); False
  // otherwise, nothing deferred.
  // Keys past MemoryBudget bytes end the deferral early (the indexes built from them, later
  // rows inserted one by one). Any index read, update or delete ends it first.
  bool BeginDeferredIndexes(int64_t MemoryBudget);
  void EndDeferredIndexes();
  // For a set insert of its own batch (no enclosing transaction), whose source is not this
  // table: the keys of the plain indexes (not unique, not text) wait in memory and go into their
  // trees in key order at each flush of the batch and at its end, before the write, so every
  // write carries the rows with all their keys; the batch's abort drops them with the rows. The
  // other indexes take each row's key as it comes, so a key constraint refuses the row it
  // refused before. Refused (False, nothing deferred) with triggers (they may read the indexes
  // between rows), a constraint that is no key, a published table or no plain index. Keys past
  // MemoryBudget bytes go in at once, and the deferral goes on; any index read, update or
  // delete ends it (the keys go in first).
  bool BeginBatchKeys(int64_t MemoryBudget);
  // The waiting keys of BeginBatchKeys into their trees; KeepDeferring: later rows' keys wait
  // again (a flush), otherwise the deferral ends (the statement's rows are all in). Nothing
  // without that deferral.
  void PutBatchKeys(bool KeepDeferring);
  bool ReadDeferringIndexes() const { return !FDeferredIndexes.empty(); }

  // ---- Backup and restore (kdbstorage_tablemgr_backup.cpp) ------------------------------------
  // The files of the set in set order into the backup, each as Int32-length chunks (zlib at
  // BackupCompression above 0) ending with an Int32 0; the log's part is the end mark alone
  // unless BackupUpdates. False when the progress check asked to stop (the end mark of the file
  // in hand is still written).
  bool Backup(TKDBStream& TargetFileStream, int64_t TotalBackupSize, int64_t& CurrentSize,
              int32_t BackupCompression, bool BackupUpdates);
  // The open files of the set replaced in set order by the parts read; each restored header is
  // read back and checked against the table (1301 when it does not fit). An empty log part
  // leaves a valid empty log. False when stopped.
  bool Restore(TKDBStream& SourceFileStream, int64_t TotalBackupSize, int64_t& CurrentSize,
               int32_t BackupCompression);

  // ---- Maintenance (kdbstorage_tablemgr_maint.cpp) -------------------------------------------
  // The files' structures, then (unless StructureOnly) every row: strings, BLOB chains, the full
  // constraint check and every index entry. Each finding is logged "Fixed" or "Not Fixed" and
  // sets FoundErrors; without RepairErrors nothing is written. With it the findings are mended,
  // rows that break a constraint are deleted and every index found bad is rebuilt from the rows.
  // False when the progress check asked to stop. The caller holds the table exclusively to
  // repair.
  bool Verify(bool& FoundErrors, bool RepairErrors, bool StructureOnly);
  bool VerifyFiles(bool& FoundErrors, bool RepairErrors);
  // "Verification error for the ..." naming Obj (a column or index) or the row form without.
  void LogVerificationError(const KString& Text, TKDBConfigObject* Obj, bool Fixed);
  // Every live row in IndexToUse's order into NewTableManager's files with its RowID and values
  // (deleted rows are left behind), then the row file's header fields. False when stopped.
  bool Optimize(TKDBTableManager& NewTableManager, TKDBIndex* IndexToUse);
  // The table takes NewCheckSum and every file writes it with its header next time.
  void UpdateCheckSum(uint32_t NewCheckSum);

  // ---- ALTER TABLE steps (kdbstorage_tablemgr_alter.cpp) -------------------------------------
  // Each step reads this (the existing) table and writes into NewTableManager's files, a working
  // copy opened exclusively; False when the progress check asked to stop. A row that fails is
  // logged with its primary-key text and the failure re-raised.
  // Every live row into the new files, each column from its old position and converted to its
  // new type (a value that cannot be converted becomes NULL, logged), then the published
  // updates and the row file's header fields.
  bool Alter(TKDBTableManager& NewTableManager);
  // Every row into NewTableManager's row file under its own number (a deleted row stays a
  // deleted row there, without BLOBs), each value from its old position as in Alter; new
  // columns take their identity, generated and default values, and the required columns and
  // changed checks of the new definition are checked; the BLOBs go into the new BLOB file.
  // Index entries keep pointing at the right rows, so the index file need not change.
  bool AlterRows(TKDBTableManager& NewTableManager);
  // Every live row checked against NewTable's required columns and its added or altered check
  // constraints, without copying anything.
  bool AlterCheckConstraints(TKDBBaseTable& NewTable);
  // Each identity column of NewTable marked for a restart takes its seed as the last value.
  bool AlterIdentityColumns(TKDBBaseTable& NewTable);
  // Every published update copied into the new log, compressed as the new table says.
  bool AlterPublishedUpdates(TKDBTableManager& NewTableManager);
  // Before the working copy's files are made: NewTable loses its result-set indexes and the
  // indexes of key constraints it no longer has, and each key constraint without an enforcing
  // index gets one (BuildEnforcingIndex: named like the constraint, or uniquely when taken).
  static void PrepareAlteredIndexes(TKDBBaseTable& NewTable);
  static void BuildEnforcingIndex(TKDBBaseTable& Table, TKDBConstraint& Constraint);
  // The row numbers stay (the rows kept, or rewritten by AlterRows): AlterIndexes gives
  // NewTableManager's index file every index. When the indexes the table keeps lie in the same
  // order, the old index file is copied (CopyIndexFile) and only the indexes that changed, went
  // or came are emptied, dropped or made; otherwise every index is built anew from the rows.
  // AlterIndexes builds those that need no check; AlterConstraints fills each added or altered
  // key constraint's index, checking every row against it (duplicates, NULL primary keys, a
  // foreign key's parent). The rows come from the new row file when AlterRows wrote one.
  bool AlterIndexes(TKDBTableManager& NewTableManager);
  bool AlterConstraints(TKDBTableManager& NewTableManager);
  // Whether this index file serves NewTable as it is, once rows rewritten by AlterRows are in
  // place: the same indexes in the same order, each with the same entries.
  bool IndexEntriesKept(TKDBBaseTable& NewTable);
  // This index file byte for byte into NewTableManager's, which then rereads its header.
  bool CopyIndexFile(TKDBTableManager& NewTableManager);
  bool BuildIndexFromRows(TKDBTableManager& NewTableManager, int32_t IndexNumber);
  bool FillConstraintIndex(TKDBTableManager& NewTableManager, TKDBConstraint& Constraint);
  void CheckRequiredColumns(TKDBBaseTable& Table, TKDBRowValues& RowValues);
  void CheckCheckConstraints(TKDBBaseTable& Table, TKDBRowValues& RowValues);

  // ---- Streams -------------------------------------------------------------------------------
  void ReadBlobStream(int32_t RowVersion, int32_t BlockNumber, TKDBMemoryStream& BlobStream,
                      bool Decompress) override;
  void WriteBlobStream(int32_t RowVersion, int32_t& BlockNumber, TKDBMemoryStream& BlobStream,
                       int32_t BlobCompression, int32_t& CompressedSize) override;
  void ReadPublishedUpdatesStream(int32_t& BlockNumber, TKDBMemoryStream& Stream, bool Decompress) override;
  void WritePublishedUpdatesStream(TKDBMemoryStream& Stream, int32_t PublishedUpdatesCompression) override;

  // ---- Rows ----------------------------------------------------------------------------------
  std::unique_ptr<TKDBRowsetRow> CreateNewRow() override;
  // Pinned until PutRow; Direction 0 reads without read-ahead.
  TKDBRowsetRow* GetRow(int32_t RowNumber, int32_t Direction) override;
  void PutRow(TKDBRowsetRow* Row) override;
  void GotoRowNumber(int32_t RowNumber);
  bool ReadRowByNumber(int32_t RowNumber, TKDBRowsetRow& Row);
  bool ReadFirstIndexRow(TKDBRowsetRow& Row, int32_t IndexNumber);
  bool ReadNextIndexRow(TKDBRowsetRow& Row, int32_t IndexNumber);
  void ReadIndexRow(TKDBRowsetRow& Row, int32_t IndexNumber);
  bool FindIndexRow(TKDBRowsetRow& Row, TKDBRowValues& RowValues, bool ReadRow, int32_t IndexNumber);
  TKDBIndexKeyValues& GetKeyValues(int32_t IndexNumber);
  // Values over a new unattached row buffer, cleared: what a caller fills for InsertRow. The
  // row buffer is owned by the values' holder (Row).
  std::unique_ptr<TKDBRowsetRowValues> CreateRowValues(std::unique_ptr<TKDBRowsetRow>& Row);

  // ---- Row locks and refresh -----------------------------------------------------------------
  // 0 unchanged, 1 deleted, 3 modified, 5 corrupted.
  int32_t GetRowState(int32_t RowNumber, int32_t RowVersion, bool ForceRowModifiedCheck,
                      bool SkipRowModifiedCheck, int32_t RowID, int32_t RowUpdateCounter);
  void Refresh(int32_t RowNumber, int32_t RowVersion, int32_t RowUpdateCounter, int32_t RowID,
               bool SkipRowModifiedCheck, bool ForceRowModifiedCheck) override;
  bool LockAndRefresh(TKDBBaseObject* RowOwner, int32_t RowNumber, int32_t RowVersion,
                      int32_t RowUpdateCounter, int32_t RowID, bool SkipRowModifiedCheck,
                      bool ForceRowModifiedCheck, bool KeepTransactionLock) override;
  void CheckLockVisibility(int32_t LockedRowNumber, int32_t RowNumber) override;
  void Unlock(int32_t RowNumber) override;
  void UnlockAll(TKDBBaseObject* LockOwner) override;
  // A change about to lock RowCount rows one by one inside its batch update or transaction:
  // above RowLockEscalationThreshold every row of the table is locked in one range instead
  // (around the rows this manager holds already), and each row inside it is locked in memory
  // only, until the batch update or the transaction ends. Tried once: when any row is held
  // elsewhere nothing is taken and the rows are locked one by one as before.
  void PrepareRowLocks(int32_t RowCount) override;
  void NoteWalkedRow(int32_t RowNumber, int32_t Version, int32_t UpdateCounter, int32_t RowID) override;
  bool LockReadRow(TKDBBaseObject* RowOwner, int32_t RowNumber, int32_t Version, int32_t UpdateCounter,
                   int32_t RowID) override;
  bool ReadRowLocksEscalated() const { return !FEscalatedRows.empty(); }
  bool LockRow(TKDBBaseObject* LockOwner, int32_t RowNumber, bool KeepTransaction);
  bool UnlockRow(int32_t RowNumber);
  void KeepRowLocked(int32_t RowNumber);
  const TKDBRowLocks& ReadRowLocks() const { return FRowLocks; }
  // The parked locks that have an entry each; those parked inside an escalated range are
  // counted by ReadParkedEscalatedRowCount.
  const TKDBRowLocks& ReadTransactionRowLocks() const { return FTransactionRowLocks; }
  int32_t ReadParkedEscalatedRowCount() const { return FEscalatedParked.ReadCount(); }

  // ---- Row changes ---------------------------------------------------------------------------
  void ApplyDefaultValues(TKDBRowValues& RowValues) override;
  void InsertRow(TKDBRowValues& NewRowValues, int32_t& NewRowNumber, int32_t& NewRowVersion,
                 int32_t& NewRowUpdateCounter, bool KeepExistingValues) override;
  // The row navigator stands on the row (LockAndRefresh or Refresh).
  void UpdateRow(TKDBRowValues& ExistingRowValues, int32_t ExistingRowNumber, int32_t ExistingRowVersion,
                 int32_t& ExistingRowUpdateCounter) override;
  void DeleteRow(TKDBRowValues& ExistingRowValues, int32_t ExistingRowNumber, int32_t ExistingRowVersion,
                 int32_t& ExistingRowUpdateCounter) override;
  // Taken only where the frame around UpdateRow would add nothing: the batch's rows undone by
  // the batch (no statement per row, no before-image of the caller's values), no trigger, no
  // rule, generated column or log, no key column written, the lock's look just made under the
  // batch's hold (the refresh would skip its look) and the transaction lock kept for the set.
  bool UpdateSetRow(TKDBRowValues& ExistingRowValues, int32_t ExistingRowNumber, int32_t ExistingRowVersion,
                    int32_t RowID, int32_t& ExistingRowUpdateCounter) override;
  // Asked only under the transaction lock's count kept for the set (KeepSetChangeLock: no
  // trigger); taken where the frame around InsertRow would add nothing more: the batch's rows
  // undone by the batch (no statement per row, no before-image of the caller's values). The
  // row's own steps (identity, defaults, checks, log, keys) are InsertRow's.
  bool InsertSetRow(TKDBRowValues& NewRowValues, int32_t& NewRowNumber, int32_t& NewRowVersion,
                    int32_t& NewRowUpdateCounter, bool KeepExistingValues) override;
  bool Empty(bool IgnoreConstraints) override;

  // ---- Keys ----------------------------------------------------------------------------------
  void BuildKeyValues(TKDBRowValues& RowValues, int32_t IndexNumber, bool IncludeRowID);
  // Into Key, an index's key values list (not the index's own FKeyValues entry alone).
  void BuildKeyValuesInto(TKDBIndexKeyValues& Key, TKDBRowValues& RowValues, int32_t IndexNumber,
                          bool IncludeRowID);
  bool AnyKeyValueNull(int32_t IndexNumber);
  bool AllKeyValuesNull(int32_t IndexNumber);
  bool KeyChanged(TKDBRowValues& RowValues, int32_t IndexNumber);
  bool RowChanged(TKDBRowValues& RowValues);
  bool KeyExists(TKDBIndexKeyValues& KeyValues, int32_t IndexNumber, int32_t ExcludeRowNumber);
  void AddKey(TKDBRowValues& RowValues, int32_t RowNumber, int32_t IndexNumber);
  void DeleteKey(TKDBRowValues& RowValues, int32_t RowNumber, int32_t IndexNumber);
  void UpdateKey(TKDBRowValues& RowValues, int32_t RowNumber, int32_t IndexNumber);
  void AddWords(TKDBRowValues& RowValues, int32_t RowNumber, int32_t IndexNumber);
  void DeleteWords(TKDBRowValues& RowValues, int32_t RowNumber, int32_t IndexNumber);
  void UpdateWords(TKDBRowValues& RowValues, int32_t RowNumber, int32_t IndexNumber);
  bool VerifyKey(TKDBRowValues& RowValues, int32_t RowNumber, int32_t IndexNumber);
  bool VerifyTextKeys(TKDBRowValues& RowValues, int32_t RowNumber, int32_t IndexNumber);

  // ---- Constraints ---------------------------------------------------------------------------
  void CheckConstraints(TKDBRowValues& RowValues, int32_t RowNumber, int32_t Operation, bool Deferred);
  // Releases the key rows locked for this table's foreign keys; a failed release names the
  // foreign key's value in RowValues (the row being written) when given.
  void UnlockReferencedRows(TKDBRowValues* RowValues = nullptr);
  bool UnlockConstraintRows();
  bool CheckAllRows(int32_t Operation, const KString& ProgressText, const KString& ErrorTemplate);

  // ---- Logging of a published table -----------------------------------------------------------
  void LogUpdate(int32_t RowNumber, TKDBRowValues& RowValues, int32_t Operation);

  // ---- Publishing and updates (kdbstorage_tablemgr_updates.cpp) -------------------------------
  // On a closed manager whose table the caller holds exclusively: the log file is made (or
  // dropped) and every header takes the new checksum. PublishBy 0 logs modified columns, 1 rows.
  void Publish(int32_t PublishBy);
  void Unpublish();
  // The logged records as saved records (Int32 size + record, compressed at UpdatesCompression
  // when above 0) appended to Target; LastTimeStamp follows the records. False when the progress
  // check asked to stop (every record is written all the same). 1304 on failure.
  bool SaveUpdates(TKDBStream& Target, int64_t TotalUpdatesSize, int64_t& CurrentSize, int64_t& LastTimeStamp,
                   int32_t UpdatesCompression);
  // The same, never compressed; WriteSize puts the Int32 byte total of the records first.
  void SaveUpdatesToStream(TKDBStream& Target, bool WriteSize);
  // Empties the log and writes it at once (the time stamp stays).
  void EmptyUpdates();
  // Loading: Begin, then per record LoadNextUpdate and LoadUpdate (or LoadUpdatesIntoTable),
  // then End, also after a failure. Records come from outside: a size outside 0..BytesLeft, or
  // a record that does not hold together, is refused with 1305.
  void BeginLoadUpdates(bool NoTriggers);
  // Reads one saved record of at most BytesLeft bytes (its size field included); answers the
  // bytes consumed, which CurrentSize grows by.
  int32_t LoadNextUpdate(TKDBStream& Source, int64_t BytesLeft, int64_t& CurrentSize,
                         int32_t UpdatesCompression);
  int64_t GetNextUpdateTimestamp();
  void LoadUpdate(TKDBLoadUpdatesOptions LoadOptions);
  // Renders the record in hand as a row of Target (a table shaped as the updates table).
  void LoadUpdatesIntoTable(TKDBTableManager& Target);
  // Reads and applies plain saved records until exactly TotalTableUpdatesSize bytes are used.
  void LoadUpdatesFromStream(TKDBStream& Source, int64_t TotalTableUpdatesSize,
                             TKDBLoadUpdatesOptions LoadOptions);
  void EndLoadUpdates(bool NoTriggers);

  // ---- Errors --------------------------------------------------------------------------------
  [[noreturn]] void RequiredColumnError(TKDBColumn& Column);
  [[noreturn]] void ConstraintTableClosedError(TKDBBaseTable& Table);
  [[noreturn]] void ConstraintViolatedError(TKDBConstraint& Constraint, const KString& Msg);
  [[noreturn]] void ConstraintLockError(TKDBConstraint& Constraint, const KString& Msg);
  [[noreturn]] void ConstraintUnlockError(TKDBConstraint& Constraint, const KString& Msg);

  // ---- TKDBTableFileTable --------------------------------------------------------------------
  bool ReadReadOnly() const override;
  void MarkReadOnly() override { FMarkedReadOnly = true; }
  TKDBLockState ReadLockState() const override;
  bool ReadInRepair() const override { return FInRepair || FTable->ReadObjectState().Contains(osInRepair); }
  void WriteInRepair(bool Value) { FInRepair = Value; }
  // Also while the catalog rewrites the table's checksum (the headers still carry the old one).
  bool ReadUpdatingCheckSum() const override {
    return FUpdatingCheckSum || FTable->ReadObjectState().Contains(osUpdatingCheckSum);
  }

  // ---- TKDBTableFileOwner --------------------------------------------------------------------
  TKDBTableFileTable& ReadTable() override { return *this; }
  TKDBFileManager& ReadFileManager() override;
  const TKDBEngineManagerSettings& ReadSettings() override;
  TKDBCompressionManager& ReadCompressionManager() override;
  void GetTableFileLocation(TKDBTableFileLocation& Location) override;
  bool CheckForChanges() override;
  bool CacheCurrent() override;
  bool CacheCurrentLasting(bool& Lasting, uint32_t& Breaks) override;
  uint32_t ReadWriterExclusionBreaks() override;
  // Defers the look of an operation that reads only through the cache (as
  // CheckForChangesOnDemand does) when no lock of this session holds out writers and every
  // header shows no write since the last look; answers whether it did.
  bool DeferLook();
  // A lock of this session (read, write, transaction or exclusive) keeps other writers out.
  bool WritersHeldOut() const;
  void LogEvent(int32_t EventCategory, int32_t EventFunctionCode, int32_t EventErrorCode,
                const KString& EventDescription) override;
  void LogMessage(const KString& Msg) override;
  bool CheckProgressInterval(int32_t PercentDone) override;
  [[noreturn]] void RaiseBackupError(const KString& Msg) override;
  [[noreturn]] void RaiseRestoreError(const KString& Msg) override;
  [[noreturn]] void MetadataError(const KString& Msg) override;
  [[noreturn]] void RepairRequiredError() override;
  void BeforeDiskWrite(TKDBTableFileManager& File, int64_t Offset, int64_t Length, bool More = false) override;
  void BeforeDiskWrites(TKDBTableFileManager& File, std::span<const std::pair<int64_t, int64_t>> Ranges) override;
  bool DiskBytesKept(TKDBTableFileManager& File, int64_t Offset, int64_t Length) override;
  bool RecoverInterruptedWrite() override;
  bool JournalGuardsWrite() override;
  bool UnfinishedWriteInJournal() override;
  bool EmptyFileIsDamage(TKDBTableFileManager& File) override;

  // ---- Rollback journal (kdbstorage_tablemgr_journal.cpp) -------------------------------------
  // A definition change of the table's files (an index made, altered or dropped) is one unit of
  // the journal from its first file change until the catalog and every header agree: Begin
  // keeps the index file's before-state as the whole copy WholeCopyName (already complete on
  // disk); RecordStructureTarget names the structure before the catalog takes it; End closes
  // the unit once the headers carry it (or once the change was undone in this process). A kill
  // in between is finished forward at the next open when the catalog holds the new structure,
  // else undone.
  void BeginStructureChange(const KString& WholeCopyName);
  void RecordStructureTarget(uint32_t NewCheckSum);
  void EndStructureChange();
  // Borrowed; null for a table without a journal (temporary, working copies, files in memory).
  TKDBTableJournal* ReadJournal() const { return FJournal.get(); }

  // ---- TKDBIndexFileTable and TKDBRowsetFileTable --------------------------------------------
  int32_t ReadRowLastNumber() override;
  TKDBColumns* ReadRowColumns() override { return FTable->ReadColumns(); }
  TKDBRowBlobAccess* ReadRowBlobAccess() override;
  TKDBComputedColumnEvaluator* ReadRowEvaluator() override;
  void StartProgress(const KString& StatusMessage) override;
  void EndProgress() override;

  // ---- TKDBRowBlobAccess: a row's large objects live in this table's BLOB file ----------------
  void ReadBlobStream(TKDBRowValues& Row, int32_t BlockNumber, TKDBMemoryStream& Stream,
                      bool Compressed) override;
  void WriteBlobStream(TKDBRowValues& Row, int32_t RowVersion, int32_t& BlockNumber, int32_t& Size,
                       int32_t Compression, TKDBMemoryStream& Stream) override;
  // Error 601 naming the table and its BLOB file.
  [[noreturn]] void RaiseDamagedBlob(TKDBRowValues& Row, const KString& Msg) override;

 private:
  // ---- Rollback journal ----
  bool JournalApplies() const;
  int32_t JournalSlot(const TKDBTableFileManager& File) const;
  // The file's entry in the open unit, made on its first write.
  void CoverJournalFile(TKDBTableFileManager& File);
  // Every change the write of Files will make is imaged, and the images written (synced when
  // Sync), before the first file is touched.
  void JournalFileSet(const TKDBTableFileSet& Files, bool Sync);
  // Syncs each file written since the journal's unit opened, once: Written (this bracket's) and
  // what the unit covers from earlier writes. The journal may be emptied after this.
  void SyncJournaledFiles(const TKDBTableFileSet& Written);
  // After a failed write: the files are put back from the journal in this process and every
  // file drops what it cached; when that fails too, the journal stays for the next open.
  void RollBackJournalAfterFailure() noexcept;
  // A journal left by a writer that is gone is applied (under a lock that keeps writers out):
  // the interrupted write undone, or an interrupted definition change finished. True when the
  // files changed on disk. A damaged journal refuses the table (601), unless it is being
  // repaired: the journal is then cleared and the repair rebuilds every index from the rows.
  bool RecoverJournal();
  // What recovery checks the journal's unit against: the files' largest sizes and their headers.
  TKDBJournalChecks JournalChecks();
  // Runs Work under the table's object lock of that type, released on every path when owed.
  void UnderObjectLock(TKDBLockType LockType, TKDBCallable<void()> Work);
  // Runs a row change under the table's transaction lock: the update's own hold when it has
  // one (ReadChangeLockHeld), else one taken and released around Work.
  void UnderTransactionLock(TKDBCallable<void()> Work);
  // Takes the table's object lock and answers whether a release is owed: a transaction lock is
  // counted even when it answers False (a nested take), so every take of it is paired with a
  // release, or the count never returns to zero and other writers wait for ever.
  bool TakeObjectLock(TKDBLockType LockType) { return LockObject(LockType) || LockType == ltTransaction; }
  // Runs Work and swallows its failure (drops, and clean-up on a path already failing).
  static void Quietly(const std::function<void()>& Work) noexcept;
  // Runs Work with the four file objects, made for the call (and freed on every path) unless
  // AlreadyMade.
  void WithFileObjects(bool AlreadyMade, const std::function<void()>& Work);
  // Visits every live row in row order (read ahead) with its values; progress after each row,
  // False when the progress check asked to stop.
  bool ScanRows(const std::function<void(int32_t RowNumber, TKDBRowsetRowValues& Values)>& Visit);
  // The files of the set in order (borrowed).
  TKDBTableFileSet FileSet() const;
  // Every file object, made or not (null when not), whatever the set holds; allocates nothing.
  std::array<TKDBTableFileManager*, 4> AllFileObjects() const;
  void CreateFileObjects();
  void FreeFileObjects();
  void CreateNavigators();
  void FreeNavigators();
  void OpenFiles();
  // An exchange of the files that a kill left half done is finished (or undone, when the catalog
  // never took the new structure) before any file opens.
  void FinishFileExchange();
  // Every existing file of the set whose header carries another checksum than the table's gets
  // the table's (opened for it, closed again).
  void RewriteHeadersAfterExchange();
  // Statement bracket of a row change: each file of the set keeps before-images until the
  // statement ends; a failure puts them back (navigator positions are dropped).
  void BeginStatement();
  void EndStatement();
  void UndoStatement();
  // The caller's row values of a row change, kept with the statement that changes them: an
  // undone attempt puts back what the change wrote into them (RowID, identity and default
  // values, BLOB block numbers of chains that the undo dropped, modified marks), so a retry
  // stores the row, its BLOBs included, afresh.
  void KeepRowValues(TKDBRowValues& Values);
  bool InTransaction() const;
  bool InBatchUpdate() const;
  bool ExclusivelyHeld() const;
  // The session's row-change write after a statement: under ltWrite, unless exclusive. Files is
  // the file set as FileSet gives it now (a row change asks for it once, for the budget too).
  void WriteAfterChange() { WriteAfterChange(FileSet()); }
  void WriteAfterChange(const TKDBTableFileSet& Files);
  // Write over Files, the file set as FileSet gives it now.
  void WriteFiles(const TKDBTableFileSet& Files, bool FlushAfterWrite);
  void ApplyIdentityValues(TKDBRowValues& RowValues);
  void ApplyGeneratedValues(TKDBRowValues& RowValues, bool All);
  void CheckConstraint(TKDBConstraint& Constraint, TKDBRowValues& RowValues, int32_t ExcludeRowNumber,
                       int32_t Operation, bool Deferred);
  // CheckConstraints; without KeyConstraints the primary key, unique and foreign key constraints
  // are passed over (an update that changed no column of any index gives them nothing to check).
  void CheckConstraintList(TKDBRowValues& RowValues, int32_t RowNumber, int32_t Operation, bool Deferred,
                           bool KeyConstraints);
  bool LockConstraintRow(int32_t IndexNumber);
  int32_t IndexNumberOf(TKDBIndex* Index) const;
  TKDBIndex* IndexAt(int32_t IndexNumber) const;
  // The words of the index's text column in RowValues (filtered when the index has a filter
  // type column); the caller owns the list.
  std::unique_ptr<TKDBWordList> WordsOf(TKDBRowValues& RowValues, int32_t IndexNumber);
  // The stored row under the row navigator (the row being changed).
  TKDBRowsetRowValues& StoredRow() const;
  // The open manager of a table linked by a foreign key, with its files brought up to date;
  // 402 when it is not open. This manager for its own table.
  TKDBTableManager* OpenTargetManager(TKDBBaseTable* Table);
  // The registered manager of Table, or null.
  TKDBTableManager* FindTableManager(TKDBBaseTable* Table);
  void CheckReferringKeys(TKDBConstraint& Constraint, TKDBRowValues& RowValues, int32_t IndexNumber,
                          int32_t Operation);
  void CheckForeignKey(TKDBConstraint& Constraint, TKDBRowValues& RowValues, int32_t Operation,
                       bool Deferred);
  void RowLockWait();
  bool UnlockOwnedRows(TKDBBaseObject* LockOwner);
  // Moves the row's lock from FRowLocks (Lock is its entry there) to FTransactionRowLocks, or to
  // FEscalatedParked inside an escalated range, kept until the transaction ends; the row file's
  // lock is not touched.
  void ParkRowLock(int32_t RowNumber, TKDBRowLock& Lock);
  bool UnlockTransactionRows();
  // UnlockAll; EndEscalation also gives back the escalated ranges (not while a batch update
  // only flushes and goes on).
  void ReleaseRowLocks(TKDBBaseObject* LockOwner, bool EndEscalation);
  // The row file's unlock of RowNumber (nothing inside an escalated range); an OS failure
  // answers False.
  bool ReleaseRowLock(int32_t RowNumber);
  // Inside a range of FEscalatedRows.
  bool EscalatedRow(int32_t RowNumber) const;
  // Whether LockAndRefresh may hold RowNumber for a set change's edit as FSetChangeLock: a row of
  // an escalated range that no owner holds, locked until the transaction ends, with no trigger
  // that could run between the edit's lock and its unlock.
  bool HoldsForSetChange(int32_t RowNumber, bool KeepTransaction) const;
  // HoldsForSetChange's side of the row itself: in an escalated range, held by no owner.
  bool SetChangeHoldsRow(int32_t RowNumber) const;
  // FRowLocks and FTransactionRowLocks together, ascending.
  std::vector<int32_t> RowsHeldForOwners() const;
  // The escalated ranges given back, but for the rows an owner still holds: those keep their
  // bytes as locks of their own (a row still parked in FEscalatedParked, left by a failed
  // release, becomes an entry of FTransactionRowLocks for it).
  bool ReleaseEscalatedRows();
  // Raises the error of a row state other than 0.
  void RaiseRowState(int32_t State);
  // Positions the row navigator on a live row, else 1007.
  void PositionOnRow(int32_t RowNumber);
  // One row change: ltTransaction, StartWriting, a statement undone on failure, the write.
  // Shared: the change runs in the row operation's statement opened just before (see
  // TakeFreshRowStatement), which the caller's attempt undoes on any failure.
  template <typename TChange>
  void RunRowChange(TKDBRowValues& Values, TChange&& Change);
  template <typename TChange>
  void RunRowChange(TKDBRowValues& Values, bool Shared, TChange&& Change);
  // After a row change with no statement of its own: the transaction's budget checked, then
  // the change's files written (WriteAfterChange).
  void BudgetAndWrite();
  // InsertRow's change inside its bracket: the row's values made, checked, logged, written and
  // keyed.
  void InsertRowChange(TKDBRowValues& NewRowValues, int32_t& NewRowNumber, int32_t& NewRowVersion,
                       int32_t& NewRowUpdateCounter, bool KeepExistingValues);
  // Whether the innermost statement is a row operation's that nothing has changed under since
  // it began; answering True uses that up.
  bool TakeFreshRowStatement();
  template <typename TWork>
  void WithReferencedRows(TKDBRowValues& Values, TWork&& Work);
  // Inside a transaction: 407 (erTransactionTooLarge) once the file set's caches hold more than
  // the session's transaction budget.
  void CheckTransactionBudget() { CheckTransactionBudget(FileSet()); }
  void CheckTransactionBudget(const TKDBTableFileSet& Files);
  // CheckTransactionBudget for a private row, spared while the room the last check found holds:
  // a batch of private rows grows the row file a buffer a row and the index file rarely.
  void CheckPrivateRowBudget();
  int64_t TransactionBudget();
  static int64_t HeldBytes(const TKDBTableFileSet& Files);
  // Whether the room the last full budget check found still holds the row and index files
  // under Budget (FBudgetRoom).
  bool BudgetRoomHolds(int64_t Budget) const;
  [[noreturn]] void TransactionTooLarge(int64_t Budget);
  // ---- Publishing and updates ----
  // A new checksum for the table, written into every header of the opened file set.
  void RewriteCheckSum();
  // 1305 "Error reading the <table> from the update file".
  [[noreturn]] void UpdateFileReadError();
  TKDBMemoryStream& UpdateStream();
  // The time stamp of a logged record, read from its start.
  int64_t GetRecordTimeStamp(TKDBMemoryStream& Record);
  // Reads the publish-id list (into IDs when given).
  void SkipPublishIDs(TKDBMemoryStream& Record, std::vector<KString>* IDs);
  // Reads one entry list into RowValues (modified marks set; dropped and computed columns read
  // past); with Rendered, every entry must name a column and is appended as "Name: value" CRLF.
  void ReadUpdateColumns(TKDBMemoryStream& Record, TKDBRowValues* RowValues, KString* Rendered);
  // The stored row of KeyValues' primary key copied into Row and bound to Values; without one,
  // False, or 1305 naming the key when Required.
  bool FindUpdateRow(TKDBRowValues& KeyValues, TKDBRowsetRow& Row, TKDBRowsetRowValues& Values,
                     int32_t& RowNumber, bool Required);
  void ApplyUpdate(TKDBLoadUpdatesOptions LoadOptions);
  void RenderUpdate(TKDBTableManager& Target);
  // The waiting keys into their indexes, inside the caller's write bracket: an empty tree built
  // at once, a tree with entries by inserts in key order. KeepDeferring: the deferral goes on for
  // the keys of later rows (a batch's flush); otherwise it ends.
  void BuildDeferredIndexes(bool KeepDeferring = false);
  // A new row's keys: into every index, or waiting with the deferred ones.
  void InsertRowKeys(TKDBRowValues& RowValues, int32_t RowNumber);
  // Writes the row file's next RowID into a new row's column 0, as WriteAsInteger writes it.
  void StampRowID(TKDBRowValues& NewRowValues);
  // Every index's key (or words) of the row added (coInsert), updated or deleted.
  void ForEachIndexKey(TKDBRowValues& RowValues, int32_t RowNumber, int32_t Operation);
  void ChangeWordKeys(const TKDBWordList& Words, int32_t RowID, int32_t RowNumber, int32_t IndexNumber,
                      bool Delete);
  TKDBIndexNavigator& Navigator(int32_t IndexNumber);
  // A navigator and key buffer for a new index at IndexNumber; later ones move up.
  void MakeIndexAccess(int32_t IndexNumber);
  void FreeIndexAccess(int32_t IndexNumber);
  // The index file dropped index IndexNumber: navigators wait for the catalog to drop it too.
  void AwaitIndexDropped(int32_t IndexNumber);
  // Navigators and key buffers made afresh, one per index of the catalog, once the catalog and
  // the index file agree on the indexes again (after an index change marked them stale).
  void SyncIndexAccess();
  // SetFilesModified, then the headers written at once: the new checksum and index records are
  // on disk before an index change drops its backup copy.
  void WriteFilesModified();
  // Referenced tables (foreign keys either way) opened with this one, as the System user.
  void OpenConstraintTables();
  void CloseConstraintTables();
  // The default, generated and check expressions of the table, in that order.
  void VisitTableExpressions(const std::function<void(TKDBCatalogExpr&)>& Visit);
  // System information tables filled on demand; True when filled now. Asked at every cursor
  // step's look: any other table (neither a system object nor in the Information schema) is
  // answered here, from two fields, without the load's frame.
  bool CheckInformationTableLoad(bool ManualRefresh) {
    return (FTable->ReadSystemObject() || InformationSchemaTable()) && LoadSystemTableOnDemand(ManualRefresh);
  }
  bool LoadSystemTableOnDemand(bool ManualRefresh);
  bool InformationSchemaTable() const;
  TKDBTableManagerServices& Services() const { return ReadSessionServices(); }
  // Maintenance steps of Verify.
  bool VerifyRows(bool& FoundErrors, bool RepairErrors);
  // The keys of the index, walked; -1 when the walk meets a damaged page.
  int64_t CountIndexKeys(int32_t IndexNumber);
  bool RebuildMarkedIndexes();
  // The primary key of RowValues as text, for the log lines of maintenance.
  KString RowKeyText(TKDBRowValues& RowValues);
  // Each of NewTable's columns with an old position takes From's value there, converted; a
  // value that does not convert becomes NULL and is logged with KeyText (Alter, AlterRows).
  void CopyValuesByOldPosition(TKDBBaseTable& NewTable, TKDBRowValues& From, TKDBRowValues& To,
                               const KString& KeyText);
  // The live row FromRow, bound to From for the call, copied by old position into a new row of
  // NewTableManager that Insert stores; a failing insert is logged with the row's key and raised.
  void CopyLiveRow(TKDBTableManager& NewTableManager, TKDBRowsetRowValues& From, TKDBRowsetRow& FromRow,
                   const std::function<void(TKDBRowsetRowValues& To)>& Insert);
  // Whether CopyIndexFile can give NewTable's index file: the same page size, and the indexes
  // both tables have lie in the same order in each, NewTable's new ones after them.
  bool IndexFileCopyable(TKDBBaseTable& NewTable);
  void LogMaintenanceTime(KStringView Template);
  int32_t SessionCharacterSet() const { return Services().ReadCharacterSet(); }

  TKDBBaseTable* FTable;                                     // borrowed: the schema object
  std::vector<TKDBTableManager*> FOpenedConstraintManagers;  // borrowed: opened by DoOpenReferenced
  std::unique_ptr<TKDBRowsetManager> FRowsetManager;
  std::unique_ptr<TKDBIndexManager> FIndexManager;
  std::unique_ptr<TKDBBlobManager> FBlobManager;
  std::unique_ptr<TKDBPublishedUpdatesManager> FPublishedUpdatesManager;
  std::unique_ptr<TKDBRowsetNavigator> FRowsetNavigator;
  std::vector<std::unique_ptr<TKDBIndexNavigator>> FIndexNavigators;
  std::vector<std::unique_ptr<TKDBIndexKeyValues>> FKeyValues;
  // Per index, the stored row's key while a changed key moves (FKeyValues holds the new one).
  std::vector<std::unique_ptr<TKDBIndexKeyValues>> FStoredKeyValues;
  TKDBRowLocks FRowLocks;
  TKDBRowLocks FTransactionRowLocks;
  TKDBRowLocks FConstraintRowLocks;
  // Row numbers First .. First + Count - 1 held in the row file as one lock each range
  // (escalation); never a row whose own lock this manager held when they were taken.
  struct TRowRange {
    int32_t First = 0;
    int32_t Count = 0;
  };
  std::vector<TRowRange> FEscalatedRows;
  // Row numbers as bits: the locks parked inside FEscalatedRows (kept for the transaction, as
  // FTransactionRowLocks keeps the others). A set-wide change parks a row per row it writes,
  // and a bit costs neither a lock object nor a tree node.
  class TParkedRows {
   public:
    bool Contains(int32_t RowNumber) const;
    void Add(int32_t RowNumber);
    // Whether the row was there; it is not afterwards.
    bool Take(int32_t RowNumber);
    // Every row below RowNumber goes (all of them with INT32_MAX).
    void RemoveBelow(int32_t RowNumber);
    // Calls Visit(row) for each row, ascending.
    template <typename TVisit>
    void ForEach(TVisit&& Visit) const;
    int32_t ReadCount() const { return FCount; }

   private:
    std::vector<uint64_t> FWords;  // bit (n % 64) of word n / 64 stands for row n
    int32_t FCount = 0;
  };
  TParkedRows FEscalatedParked;
  // The row a set change's edit holds between its LockAndRefresh and its Unlock, without an
  // entry in FRowLocks: its bit in FEscalatedParked is set when it is taken, which is where the
  // unlock of a lock kept for the transaction would put it, and the range holds its byte.
  // Inside a set change no other code of the session runs between the two (no triggers), so an
  // entry per row would only be made and dropped again; a change that starts in between (a
  // function running a statement on this table) turns it into the lock object it stands for
  // first. Row 0: none. Owner is borrowed.
  struct TSetChangeLock {
    int32_t Row = 0;
    TKDBBaseObject* Owner = nullptr;
  };
  TSetChangeLock FSetChangeLock;
  std::unique_ptr<TKDBMemoryStream> FLoggedRowStream;
  std::unique_ptr<TKDBMemoryStream> FPublishedUpdatesCompressStream;
  std::unique_ptr<TKDBMemoryStream> FBlobCompressStream;
  std::unique_ptr<TKDBRowsetRow> FLoggedRow;
  std::unique_ptr<TKDBRowsetRowValues> FLoggedRowValues;
  // Loading updates: the record in hand (session character set), the primary key's index
  // number.
  std::unique_ptr<TKDBMemoryStream> FUpdateStream;
  int32_t FPublishedUpdatesIndexNumber = -1;
  bool FIndexBuildDeletedRows = false;
  bool FConstraintsDeletedRows = false;  // a repair deleted rows that broke a constraint
  // The other files' headers as on disk when the index file's backup copy was made: an index
  // change writes every header, and its undo puts these back (empty: nothing kept).
  std::vector<std::pair<TKDBTableFileManager*, std::vector<uint8_t>>> FHeadersBeforeIndexChange;
  bool FMarkedReadOnly = false;
  // The table's rollback journal, made with the file objects when the table keeps one.
  std::unique_ptr<TKDBTableJournal> FJournal;
  bool FRecovering = false;    // re-entrance guard of RecoverJournal
  bool FJournalStuck = false;  // a failed write could not be undone: no further write until reopened
  // A damaged journal was cleared for the repair under way: it rebuilds every index from the rows.
  bool FJournalDamageCleared = false;
  // Part of a commit over several tables (PrepareCommit): the unit's record, and its journal is
  // emptied by EndPreparedCommit, not by the write.
  KString FCommitRecord;
  bool FInRepair = false;
  bool FUpdatingCheckSum = false;
  // Borrowed, while an alteration that keeps the rows builds this working copy's index file:
  // the table whose row file the index entries point into.
  TKDBTableManager* FRowsSource = nullptr;
  // Borrowed, while the index file of this working copy, copied from the old table's, still
  // holds the old table's records: the old table's index list, so that pages are read with the
  // layout they were written with. Null otherwise.
  TKDBIndexes* FIndexListView = nullptr;
  int32_t FStatementDepth = 0;  // open statements (a trigger attempt holds its row change)
  bool FStatementUndo = true;   // row changes run in a statement undone on failure
  // Between BeginSetChange and EndSetChange, inside a batch update: a row change outside any
  // trigger attempt opens no statement, the batch's abort being its undo.
  bool FSetChange = false;
  bool RowsUndoneByBatch() const;
  // What a set change's rows share, taken at BeginSetChange (the table's structure cannot change
  // under a batch): Valid when the catalog's indexes matched the navigators then and every key
  // constraint had its enforcing index among them. Dropped at EndSetChange and whenever the
  // navigators are made afresh.
  struct TSetChangeShape {
    bool Valid = false;
    int32_t ColumnCount = 0;          // the table's columns when the shape was taken
    std::vector<int32_t> KeyColumns;  // the positions of the sources of index columns, ascending
    bool Generated = false;           // some column is generated
    bool Identity = false;            // some column is an identity
    bool Defaults = false;            // some column has a default
    std::vector<int32_t> Required;    // the positions of the columns that take no NULL, in order
    int32_t ConstraintCount = 0;      // the table's constraints when the shape was taken
    std::vector<int32_t> Checks;      // the numbers of the check constraints (type 4), in order
    bool ForeignKeys = false;         // some constraint is a foreign key (type 2)
    // No generated column, required column, check constraint or foreign key: a row whose keys
    // stay has nothing to compute, check or lock elsewhere before its write.
    bool Plain = false;
    bool Blobs = false;               // HasBlobColumns, asked several times for every row
    bool PlainRowID = false;          // column 0 is a stored INTEGER at the slots' start (RowID)
  };
  TSetChangeShape FSetShape;
  void TakeSetChangeShape();
  // Whether an update of RowValues (generated values applied) may change some index key: True
  // unless the set change's shape says that no column marked modified is in any index.
  bool KeysMayChange(TKDBRowValues& RowValues) const;
  // Whether the set change's shape is Plain and the table's constraints are still those it saw.
  bool PlainSetChange() const;
  // What a set change asks alike at each of its rows, answered at the first row that asks and
  // kept for the rest of the set change (until the next BeginSetChange). Nothing run between
  // the rows can move it: a trigger, rule, column or publication needs the table's exclusive
  // lock, which the batch's hold refuses (lock error 300) to every session, its own included;
  // the transaction and the batch do not end inside the batch; the session's lock protocol is
  // asked again by the row's Update before it comes here. The cache budget is the one the
  // first row found. What the rows themselves move (FSetChange, which a nested set change
  // clears, the statement depth, the shape's validity, the looked, locked and kept rows, the
  // lock count) is asked at every row still.
  struct TSetRun {
    bool Valid = false;
    // UpdateSetRow's table side: no trigger, a plain shape, not published, the pessimistic
    // protocol, inside the batch.
    bool Plain = false;
    // LockReadRow's table side (HoldsForSetChange's and TakesWalkedRowAsRead's): inside the
    // transaction, held for the batch and not exclusively, no trigger, a plain RowID.
    bool WalkHeld = false;
    // BudgetAndWrite's first course with nothing more to ask: inside the transaction, not held
    // exclusively, the file set the row and index files alone (no large-object file, not
    // published).
    bool Counted = false;
    int64_t Budget = 0;  // TransactionBudget when answered
  };
  TSetRun FSetRun;
  // The run's answers, taken now when not kept (TakeSetRun); all False outside a set change.
  const TSetRun& SetRun() { return FSetChange && FSetRun.Valid ? FSetRun : TakeSetRun(); }
  const TSetRun& TakeSetRun();
  // While indexes are deferred: one builder per index, in index order (null for an index that
  // takes each row's key at once); empty otherwise.
  std::vector<std::unique_ptr<TKDBIndexBuilder>> FDeferredIndexes;
  int64_t FDeferredIndexBudget = 0;
  // The deferral is a batch's (BeginBatchKeys): its flushes put the keys in and go on deferring.
  bool FBatchKeys = false;
  // What the last full budget check of a row change left room for: while the budget is the
  // same, the index file holds at most IndexBuffers and the row file at most RowBuffers, the
  // caches hold at most what that check found plus (RowBuffers - the row buffers then) row
  // buffers, which is within the budget.
  // Valid only for a file set of the row and index files alone (their buffer sizes fixed while
  // the file objects live); dropped at each batch's start and with the file objects.
  struct TBudgetRoom {
    bool Valid = false;
    int64_t Budget = 0;
    int32_t RowBuffers = 0;
    int32_t IndexBuffers = 0;
  };
  TBudgetRoom FBudgetRoom;
  struct TRowSnapshot {
    int32_t Level = 0;                // the statement depth it is undone with
    // The row operations open when it was made: a nested operation's caller (a trigger's
    // statement) is gone once that operation ended, so its snapshots end with it.
    size_t Operation = 0;
    TKDBRowValues* Values = nullptr;  // borrowed: the caller's values, alive through the attempt
    std::vector<uint8_t> Bytes;
    std::vector<bool> Modified;
  };
  std::vector<TRowSnapshot> FRowSnapshots;
  // Snapshots done with, their vectors' room kept for the next row change; its capacity
  // covers every snapshot kept (SpareRowSnapshot drops one that finds no room).
  std::vector<TRowSnapshot> FSpareRowSnapshots;
  void SpareRowSnapshot(TRowSnapshot&& Snapshot) noexcept;
  // The row LockAndRefresh last found current inside a batch update that holds the table
  // against other writers: until this session writes the table (its counters move) or the
  // batch ends, the row stays as found, and a refresh of it with the same checks before its
  // change needs no second look.
  struct TCheckedRow {
    bool Valid = false;
    int32_t Number = 0, Version = 0, UpdateCounter = 0, RowID = 0;
    bool SkipModifiedCheck = false, ForceModifiedCheck = false;
    int32_t TableCounter = 0;  // ReadUpdateCounter when found
  };
  TCheckedRow FCheckedRow;
  // Whether a refresh of RowNumber with these checks may rest on FCheckedRow: no second look.
  bool RefreshCovered(int32_t RowNumber, int32_t RowVersion, int32_t RowUpdateCounter, int32_t RowID,
                      bool SkipRowModifiedCheck, bool ForceRowModifiedCheck);
  // The row whose look inside a set change read its state from the row's cached buffer, the
  // row navigator left where it was, and found it live; 0: none. The look comes right before
  // the row's change, and every row change drops it (RunRowChange): nothing can have written
  // the row in between, since only this manager writes the table while its batch holds it and
  // a table with triggers is looked at by the move. The change takes it (TakeLookedRow) and
  // moves the navigator only when it needs the stored row's values; a plain set change's row
  // write (UpdateSetRow) takes it the same way and never moves it.
  int32_t FLookedRow = 0;
  // The state of RowNumber as GetRowState's move of the row navigator would find it, read from
  // the row's cached buffer instead; False when the look must move the navigator after all (see
  // LookInCache).
  bool LookInCache(int32_t RowNumber, int32_t RowVersion, bool ForceRowModifiedCheck, bool SkipRowModifiedCheck,
                   int32_t RowID, int32_t RowUpdateCounter, int32_t& State);
  // The row a set change's walk last read (NoteWalkedRow), with ReadUpdateCounter then. While
  // the batch holds the table against other writers and the counter has not moved, the row is
  // stored as read: a lock's look would find it live and as its caller read it, and compares
  // nothing but these fields. Taken (and dropped) by the next LockAndRefresh; dropped at each
  // set change's and batch's bounds.
  struct TWalkedRow {
    bool Valid = false;
    int32_t Number = 0, Version = 0, UpdateCounter = 0, RowID = 0;
    int32_t TableCounter = 0;
  };
  TWalkedRow FWalkedRow;
  // Whether the row LockAndRefresh is about to look at is the walked row, as its caller read
  // it, with nothing written since, where a look would read its state from the cache (see
  // LookInCache); FWalkedRow is dropped either way. TableCounter: ReadUpdateCounter at the read,
  // which is the counter now when the answer is True.
  bool TakeWalkedRow(int32_t RowNumber, int32_t RowVersion, int32_t RowUpdateCounter, int32_t RowID,
                     int32_t& TableCounter);
  // TakeWalkedRow's answer but for the noted fields and the table's counter: whether the lock
  // would take the walk's row as read, without a look.
  bool TakesWalkedRowAsRead(int32_t RowNumber);
  // TakesWalkedRowAsRead's side of the row itself: the navigator elsewhere, no delete's look,
  // the set change's shape still valid.
  bool WalkedRowUnmoved(int32_t RowNumber) const;
  // Whether RowNumber is the row a look in the cache found live (FLookedRow is dropped either
  // way): the row is as found, and the row navigator was not moved onto it.
  bool TakeLookedRow(int32_t RowNumber);
  // Inside a batch update under this session's transaction lock: no other writer.
  bool HeldForBatch() const;
  // Per open trigger attempt, innermost last: whether BeginRowOperation opened a statement
  // (bytes, not packed bits: every row written pushes and pops one).
  std::vector<uint8_t> FRowOperationStatements;
  // The depth of the statement BeginRowOperation just opened for a table without triggers:
  // the attempt's row change comes next, so a statement of its own would snapshot the same
  // state and be undone together with this one. 0 otherwise; any other statement begun, ended
  // or undone clears it.
  int32_t FFreshRowStatement = 0;
  bool FBatchLocked = false;  // BeginBatchUpdate took ltTransaction
  // The owners that held row locks when the batch began (a row change whose trigger runs the
  // batch's statement): the batch's releases leave their locks to them. Borrowed, compared only;
  // empty outside a batch.
  std::vector<TKDBBaseObject*> FOwnersBeforeBatch;
  // Batches begun inside the running one (a trigger's statement on the same table): they end,
  // flush and abort nothing; the running batch's owner does.
  int32_t FNestedBatches = 0;
  // Navigators and key buffers: made for FIndexAccessFor (the catalog's indexes then); when
  // stale they are made again, at once or, after a drop, once the catalog lists exactly
  // FIndexAccessAwaited (borrowed pointers, compared only).
  bool FIndexAccessStale = false;
  std::vector<TKDBIndex*> FIndexAccessFor;
  std::vector<TKDBIndex*> FIndexAccessAwaited;
  bool FCheckingInformationLoad = false;  // re-entrance guard of the on-demand load
  uint32_t FOpenedCheckSum = 0;           // the table's checksum when DoOpen made the files
  uint64_t FParkedFolderStamp = 0;        // the folder's change mark when the files were parked
  // The last look at the files that found FTable under a lock keeping other sessions from
  // writing: FTable's count of breaks in that exclusion then, valid while FFilesCheckedUnderLock.
  bool FFilesCheckedUnderLock = false;
  uint32_t FFilesCheckedLockChanges = 0;
  // The journal was found missing under a lock that keeps writers out, taken or changed
  // FJournalMissingLockChanges times in all: while that lock is held it stays missing.
  bool FJournalFoundMissing = false;
  uint32_t FJournalMissingLockChanges = 0;
  // A check on demand found the files unchanged without a lock: the next look at them (a
  // cache miss) takes ltRead first. Cleared by that look and by EndRead.
  bool FReadLockOnDemand = false;
  // The cursor operation in hand began with that look on demand (until EndOperation): a cache
  // miss that the blocks answer needs no second look at the headers.
  bool FOperationLooked = false;
  // ltRead taken (when this session holds no lock yet), then every file looked at.
  bool LookUnderReadLock();
  // Every file of the set (the published-updates log aside) unchanged on disk since this
  // session last looked, told from their shared views alone.
  bool FilesUnchangedOnDisk();
  // The last look at the files was made under a lock keeping other sessions from writing, held
  // without a break since.
  bool FilesCheckedUnderHeldLock() const;
  // Records a look that found every file unchanged: under a lock keeping writers out, it holds
  // until that exclusion breaks.
  void NoteFilesChecked();
};

}  // namespace kdb
