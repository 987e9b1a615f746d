// The local database manager: one database of one local session. It owns the database's
// catalog in memory, the catalog file and lock file managers and the registries of the table,
// view and routine managers; it opens and closes the database under the database lock, drops
// and renames it, and answers what the schema-object managers and the catalog file ask of
// their database. It is the database its session reaches through TKDBSessionDatabaseManager,
// the Configuration database's tables included; work that belongs to later layers is reached
// through the session's execution services (cursors, views, result tables, cursor resets).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "engine/base/kdbdbmgr.h"
#include "engine/local/kdblocal_session.h"
#include "engine/storage/kdbstorage_container.h"
#include "engine/storage/kdbstorage_objmgr.h"
#include "engine/storage/kdbstorage_tablemgr.h"

namespace kdb {

class TKDBBaseTable;
class TKDBCatalog;
class TKDBExprToken;
class TKDBFunction;
class TKDBIndex;
class TKDBLocalDatabaseManager;
class TKDBProcedure;
class TKDBOpenRoutines;
class TKDBRoutineManager;
class TKDBSchema;
class TKDBTableManager;
class TKDBTrigger;
class TKDBView;
class TKDBVirtualTable;
struct TKDBBackupHeader;
struct TKDBDatabaseStatementCaches;
class TKDBSchemaList;

// The registries of views and of routines (procedures and functions). Their managers only
// count uses and hold the object's lock until the query and routine layers derive their own.
class TKDBCountingObjectManagers : public TKDBSchemaObjectManagers {
 public:
  static constexpr int32_t MaximumManagers = 4096;
  using TKDBSchemaObjectManagers::TKDBSchemaObjectManagers;
  std::unique_ptr<TKDBSchemaObjectManager> CreateManager(TKDBSchemaObjectOwner* OwnerDatabaseManager,
                                                         TKDBPrivilegedSchemaObject* SchemaObject) override;
  int32_t GetMaximumSize() const override { return MaximumManagers; }
};

class TKDBViewManagers final : public TKDBCountingObjectManagers {
 public:
  using TKDBCountingObjectManagers::TKDBCountingObjectManagers;
  // Through the execution services of the owning database's session.
  std::unique_ptr<TKDBSchemaObjectManager> CreateManager(TKDBSchemaObjectOwner* OwnerDatabaseManager,
                                                         TKDBPrivilegedSchemaObject* SchemaObject) override;
};

class TKDBRoutineManagers final : public TKDBCountingObjectManagers {
 public:
  using TKDBCountingObjectManagers::TKDBCountingObjectManagers;
};

// The database manager of one database of one session.
//
// States: created closed (Opened False, UseCount 0) -> Open -> open with UseCount uses ->
// Close(False) per use, Close(True) at once -> closed. Drop and Rename run on a closed
// manager and open and close the lock and catalog files themselves.
// Invariants:
// 1. UseCount is 0 whenever Opened is False.
// 2. While Opened the lock and catalog files are open and the database object holds this
//    session's ltShared or ltExclusive lock.
// 3. Closing and Resetting are set only while Close and the session's resets run.
// One thread at a time, as its session.
class TKDBLocalDatabaseManager : public TKDBSessionDatabaseManager,
                                 public TKDBCatalogFileOwner,
                                 public TKDBSchemaObjectOwner {
 public:
  // Function codes of the log events written here.
  static constexpr int32_t FunctionOpenDatabase = 33;
  static constexpr int32_t FunctionCloseDatabase = 34;
  static constexpr int32_t FunctionDropDatabase = 35;

  // All borrowed: DatabaseToManage belongs to the session's configuration, FileManagerToUse
  // to the engine; both and the session outlive the manager.
  TKDBLocalDatabaseManager(TKDBDatabaseContainer* DatabaseToManage, TKDBFileManager* FileManagerToUse,
                           TKDBLocalSessionManager* SessionManagerToUse, bool CreateSchemaInformation);
  // Closes (forced, failures swallowed), then frees the registries, the file managers and the
  // catalog, and clears the database object's Catalog.
  ~TKDBLocalDatabaseManager() override;
  TKDBLocalDatabaseManager(const TKDBLocalDatabaseManager&) = delete;
  TKDBLocalDatabaseManager& operator=(const TKDBLocalDatabaseManager&) = delete;

  TKDBLocalSessionManager* ReadSessionManager() const { return FSessionManager; }
  TKDBCatalog* ReadCatalog() const override { return FCatalog.get(); }
  TKDBCatalogManager* ReadCatalogManager() const override { return FCatalogManager.get(); }
  TKDBDatabaseLockManager* ReadDatabaseLockManager() const { return FLockManager.get(); }
  TKDBFileManager* ReadFileManager() const { return FFileManager; }
  TKDBViewManagers& ReadViewManagers() { return *FViewManagers; }
  TKDBRoutineManagers& ReadRoutineManagers() { return *FRoutineManagers; }
  int32_t ReadUseCount() const { return FUseCount; }
  bool ReadCreateSchemaInformation() const { return FCreateSchemaInformation; }
  bool ReadInformationSchemaCreated() const { return FInformationSchemaCreated; }

  // ---- Opening and closing ---------------------------------------------------------------------
  // Creates a missing folder (401 when it cannot be made; a warning event for a database that
  // is neither system nor temporary), opens the lock and catalog files and takes the lock. A
  // failure closes the files again unless an earlier open is still in use.
  void Open(TKDBLockType DatabaseLockType) override;
  // One use less; the last one (or ForceClose) rolls back, closes every schema-object manager,
  // releases the lock and closes the files, each step also after an earlier failure. A failure
  // is logged (function 34) and passed on.
  void Close(bool ForceClose) override;
  // Deletes the database's tables, catalog and lock files, then the folder when nothing else is
  // left in it; a folder still holding other files stays, with a warning event. KeepContents
  // or a missing folder: nothing.
  void Drop(bool KeepContents) override;
  // Names on disk do not depend on the database's name: only the object is renamed, under the
  // exclusive lock.
  void Rename(const KString& NewName);
  bool LockDatabase(TKDBLockType DatabaseLockType);
  void UnlockDatabase(TKDBLockType DatabaseLockType);
  // The session's close: prepared managers first, then cursors (views first); Close does not
  // close while they run.
  void ResetPreparedManagers() override;
  void ResetCursors() override;
  // The object's table, view or routine manager leaves the registries.
  void SchemaObjectRemoved(TKDBPrivilegedSchemaObject& Object) override;

  // ---- As the session's Configuration database (kdblocal_configdb.cpp) --------------------------
  // Declares the system tables when the session keeps configuration information.
  void CreateConfigurationTables() override;
  void ConfigurationTablesChanged(bool LogEventsOnly) override;
  void ConfigurationTableChanged(const KString& TableName) override;
  // As the system user; a failure leaves the table empty and not loaded. Nothing while another
  // table of the session is being filled.
  void FillConfigurationTable(TKDBVirtualTableManager& TableManager) override;
  // Drops the database with its memory files, as the system user.
  void DropConfigurationDatabase() override;

  // ---- Paths and queries -----------------------------------------------------------------------
  KString GetDatabasePath() override;
  void ClearCachedStatementManagers(bool FreeManagers);
  void ClearCachedProcedureManagers(bool FreeManagers);
  void ClearCachedManagers(bool FreeManagers) override;
  // The catalog's version and character set; for a database that is not open they are read
  // from the file's header without creating anything (0 when there is no catalog file). Never
  // fail: 0.
  Currency QueryCatalogVersion();
  int32_t QueryCatalogCharacterSet();
  // A diagnostic listing of what the manager holds, items joined by CR LF CR LF: "Database
  // Objects", each script ("Script: " and its text), procedure ("Procedure: " and its name),
  // statement ("Statement: " and its text) and cursor ("Cursor: " and its name) in handle order,
  // then "Temporary Views/Tables", each temporary view ("View: " and its query) and table
  // ("Table: " and its name) of the Default schema. The engine itself never asks for it.
  void GetTraceData(KString& Result);

  // ---- Checks and refusals ---------------------------------------------------------------------
  void CheckOpen(const KString& OperationText);
  void CheckReadOnly(const KString& OperationText);
  void CheckNoTransaction(const KString& OperationText);
  void CheckTransaction(const KString& OperationText);
  [[noreturn]] virtual void RaiseNotOpenError(const KString& OperationText);
  [[noreturn]] virtual void RaiseReadOnlyError(const KString& OperationText);
  [[noreturn]] virtual void RaisePathError(const KString& Path);
  [[noreturn]] virtual void RaiseTransactionError(const KString& Msg);
  [[noreturn]] virtual void RaiseActiveTransactionError(const KString& OperationText);
  [[noreturn]] virtual void RaiseNoTransactionError(const KString& OperationText);
  [[noreturn]] void RaiseBackupError(const KString& Msg) override;
  [[noreturn]] void RaiseRestoreError(const KString& Msg) override;
  [[noreturn]] void RaiseSaveUpdatesError(const KString& Msg) override;
  [[noreturn]] void RaiseLoadUpdatesError(const KString& Msg) override;

  // ---- Prepared statements, procedures and scripts --------------------------------------------------
  TKDBStatementManager* PrepareStatement(const KString& StatementToPrepare) override;
  TKDBProcedureManager* PrepareProcedure(const KString& ProcedureToPrepare) override;
  TKDBScriptManager* PrepareScript(const KString& ScriptToPrepare) override;
  void FreeStatementManager(TKDBStatementManager*& StatementManager) override;
  void FreeProcedureManager(TKDBProcedureManager*& ProcedureManager) override;
  void FreeScriptManager(TKDBScriptManager*& ScriptManager) override;

  // ---- Tables and transactions (kdblocal_database_tables.cpp) ----------------------------------
  static constexpr int32_t FunctionOpenTable = 123;
  static constexpr int32_t FunctionStartTransaction = 40;
  static constexpr int32_t FunctionCommit = 41;
  static constexpr int32_t FunctionRollback = 42;
  // The opened manager of a base table or view (SchemaName empty: the Default schema), locked
  // shared or exclusive and checked for other sessions' changes; nothing stays open or locked
  // when it fails. Borrowed: one use, ended by the manager's Close.
  TKDBSchemaObjectManager* OpenTableManager(const KString& SchemaName, const KString& TableName,
                                            bool Exclusive);
  // A cursor over the table, ordered by its primary key (OpenTable) or plain (OpenQueryTable).
  // Registered here: borrowed by the caller, freed by deleting it or when the database closes.
  TKDBCursor* OpenTable(const KString& SchemaName, const KString& TableName, bool OpenReadOnly,
                        bool OpenExclusive) override;
  TKDBCursor* OpenQueryTable(const KString& SchemaName, const KString& TableName, bool OpenReadOnly);
  // TableNames empty: every table of the Default schema. The tables stay locked (transaction
  // lock) until Commit without KeepLocks or Rollback; Commit holds the write lock while the
  // table managers commit. A failed start leaves nothing locked; a failed commit leaves the
  // transaction active.
  void StartTransaction(const TKDBStringsArray& TableNames, int32_t LockTimeout) override;
  void Commit(bool Flush, bool KeepLocks) override;
  void Rollback() override;
  // The steps of the transaction table list (the Default schema's TransactionTables: sorted by
  // lock slot, no duplicates, empty outside a transaction).
  void BuildTransactionTables(const TKDBStringsArray& TableNames);
  void ClearTransactionTables();
  // One lock on the database object when the list holds every table and the lock file is
  // shared; else one per table in list order, those taken released again when one fails.
  void LockTransactionTables(TKDBLockType LockType, int32_t LockTimeout);
  void UnlockTransactionTables(TKDBLockType LockType);

  // ---- Backup, restore and compare (kdblocal_database_backup.cpp) ---------------------------------
  // The catalog (BackupCatalog) and the chosen tables (empty: all; none with BackupCatalogOnly)
  // into BackupName + BackupExtension in the store, under the tables' transaction locks. The file
  // is written under BackupName + ".Tmp" and takes its name once complete and synced. False
  // when stopped through progress (no file then, an older one untouched).
  bool Backup(const KString& BackupName, const KString& StoreName, const TKDBStringsArray& TablesToBackup,
              const KString& BackupDescription, int32_t BackupCompression, bool BackupCatalog,
              bool BackupCatalogOnly, bool BackupUpdates);
  // The backup's catalog (RestoreCatalog) and its tables that the catalog in effect holds
  // (TablesToRestore empty: all), under the exclusive database lock. Each table's files are
  // replaced whole or not at all; the former ones stay as backup copies. False when stopped.
  bool Restore(const KString& BackupName, const KString& StoreName, const TKDBStringsArray& TablesToRestore,
               bool RestoreCatalog, bool RestoreCatalogOnly, bool ResetPublishedTables);
  // The statements that turn this database's Default schema into the target's, into the
  // schema's SchemaDifference list. Always True.
  bool Compare(TKDBLocalDatabaseManager& TargetDatabaseManager, char16_t StatementTerminator);

  // ---- Migration (kdblocal_migrate.cpp) -----------------------------------------------------------
  // Builds this database's objects, and with MigrateData their rows, through the migrator's
  // module. Parameters is the USING clause (null: none): items with the parameter's name on the
  // left and the value's expression on the right, evaluated here. StartTableName resumes at that
  // table. A stop through progress leaves what was made and raises nothing.
  void Migrate(const KString& MigratorName, TKDBExprToken* Parameters, bool MigrateData,
               const KString& StartTableName);
  // Prepares Statement, runs it and hands the statement manager back.
  void ExecuteMigrationStatement(const KString& Statement);

  // ---- Publishing and updates (kdblocal_database_updates.cpp) -----------------------------------
  // TableNames empty: every table of the Default schema. The tables (sessions' own found first)
  // sorted by id without duplicates, their batch state reset; 401 for a name that is not there.
  void BuildBatchTables(const TKDBStringsArray& TableNames);
  void ClearBatchTables();
  // Each table that is not yet (still) published is switched under its exclusive lock; the
  // catalog keeps the tables switched before a failure. PublishBy 0 by column, 1 by row.
  bool Publish(const TKDBStringsArray& TablesToPublish, int32_t PublishBy);
  bool Unpublish(const TKDBStringsArray& TablesToUnpublish);
  // The logs of the tables into the update file UpdatesName + UpdateExtension of the store,
  // written under a part name and given its name once complete; only then, with RemoveUpdates,
  // are the logs emptied. False when stopped through progress (no file then).
  bool SaveUpdates(const KString& UpdatesName, const KString& StoreName, const TKDBStringsArray& TablesToSave,
                   bool RemoveUpdates, const KString& UpdatesDescription, int32_t UpdatesCompression,
                   bool OnlyIfNotEmpty);
  // Applies the file's records of the tables in time-stamp order (a referenced table first at
  // equal stamps) in one transaction: a failure rolls every table back.
  bool LoadUpdates(const KString& UpdatesName, const KString& StoreName, const TKDBStringsArray& TablesToLoad,
                   TKDBLoadUpdatesOptions LoadOptions);
  // The records rendered as rows of TableToUse (shaped as the updates table; borrowed).
  void LoadUpdatesIntoTable(const KString& UpdatesName, const KString& StoreName,
                            const TKDBStringsArray& TablesToLoad, TKDBBaseTable* TableToUse);
  // The same for the current logs, saved to the temporary store first.
  void LoadPublishedUpdatesIntoTable(const TKDBStringsArray& TablesToLoad, TKDBBaseTable* TableToUse);
  [[noreturn]] virtual void RaisePublishError(const KString& Msg);
  [[noreturn]] virtual void RaiseUnpublishError(const KString& Msg);

  // ---- Prepared statements and their caches (kdblocal_database_statements.cpp) -----------------
  static constexpr int32_t FunctionPrepareStatement = 250;
  // A prepared statement of this database, from the cache when an idle one of the same text is
  // there; StartLine and StartColumn place its errors inside a larger text. Registered here and
  // borrowed by the caller until FreeStatementManager. Failures are logged (250) and passed on.
  TKDBStatementManager* PrepareStatement(const KString& StatementToPrepare, int32_t StartLine,
                                         int32_t StartColumn);
  // ---- Routines and prepared procedures (kdblocal_procedure.cpp) --------------------------------
  static constexpr int32_t FunctionPrepareProcedure = 260;
  // One more use of the routine's manager (SchemaName empty: the Default schema), the routine
  // found for the session's current user and locked shared; 401 when it does not exist or the
  // user may not execute it. Borrowed until the matching CloseRoutine.
  TKDBRoutineManager* OpenRoutine(const KString& SchemaName, const KString& RoutineName);
  void CloseRoutine(TKDBRoutineManager* Manager);
  // Resets every prepared procedure of the database (the session is closing).
  void ResetProcedureManagers();
  // ---- Prepared scripts (kdblocal_script.cpp) ---------------------------------------------------
  static constexpr int32_t FunctionPrepareScript = 360;
  // Resets every prepared script of the database (the session is closing).
  void ResetScriptManagers();

  // The caches and their counters; null while the database is closed. Borrowed.
  TKDBDatabaseStatementCaches* ReadStatementCaches() const { return FStatementCaches.get(); }

  // ---- Definition changes of tables (kdblocal_database_ddl.cpp) ---------------------------------
  // Every creation and alteration is Begin (checks, catalog update, the object to fill), End
  // (list, files, catalog written) or Cancel (everything of the change undone). A Begin that
  // raises leaves nothing to undo; a successful one is paired with exactly one End or Cancel.
  // New objects are owned here until End lists them or Cancel frees them; every pointer handed
  // out is borrowed.
  static constexpr int32_t PrivilegeDelete = 3;
  static constexpr int32_t PrivilegeCreate = 4;
  static constexpr int32_t PrivilegeAlter = 5;
  static constexpr int32_t PrivilegeDrop = 6;
  TKDBBaseTable* BeginCreateTable(const KString& NewTableName);
  void EndCreateTable(TKDBBaseTable* NewTable);
  void CancelCreateTable(TKDBBaseTable* NewTable);
  // SessionScope: CREATE TEMPORARY TABLE (seen by this session only); otherwise a query result
  // or cache table with a unique name made from TableName.
  TKDBBaseTable* BeginCreateTemporaryTable(const KString& TableName, bool SessionScope);
  void EndCreateTemporaryTable(TKDBBaseTable* NewTable);
  void CancelCreateTemporaryTable(TKDBBaseTable* NewTable);
  // Takes the table out of the temporary list and frees it; files and managers are the
  // caller's. ExistingTable is cleared.
  void RemoveTemporaryTable(TKDBBaseTable*& ExistingTable);
  TKDBBaseTable* BeginAlterTable(const KString& ExistingTableName);
  // The working copy of ExistingTable's definition (listed among the temporary tables; the
  // existing table is Maintaining until the copy is removed).
  TKDBBaseTable* CreateMaintenanceTable(TKDBBaseTable* ExistingTable);
  // Rebuilds the files as the copy's AlterState demands and applies the copy; NewTable is
  // cleared. A failure cancels the alteration itself (files and catalog as before) and passes
  // on; the caller's Cancel then finds nothing left to undo.
  void EndAlterTable(TKDBBaseTable* ExistingTable, TKDBBaseTable*& NewTable);
  void CancelAlterTable(TKDBBaseTable* ExistingTable, TKDBBaseTable*& NewTable);
  void DropTable(const KString& TableName);
  void RenameTable(const KString& ExistingTableName, const KString& NewTableName);
  void EmptyTable(const KString& ExistingTableName, bool IgnoreConstraints);
  void DropAllTemporaryTables();

  // ---- Table maintenance (kdblocal_database_maint.cpp) ----
  // True when errors were found (and, repairing, mended as far as the table manager could).
  // Stored tables of the Default schema only; the Maintain privilege on the database.
  bool RepairTable(const KString& TableName, bool StructureOnly);
  bool VerifyTable(const KString& TableName, bool StructureOnly);
  // The rows in the order of IndexName (empty: the primary key) into new files that then replace
  // the table's through the kill-safe exchange; BackupFiles keeps the replaced files as backup
  // copies. Stopped through progress: the table keeps its files.
  void OptimizeTable(const KString& TableName, const KString& IndexName, bool BackupFiles);
  // Rows of a delimited-text or XML file of a store into the table or view (SchemaName empty:
  // the Default schema), and its rows (in primary-key order) into such a file; the arguments go
  // unchanged to the cursor's Import and Export. A failed export leaves no file.
  void ImportTable(const KString& SchemaName, const KString& TableName, const KString& ImportFile,
                   const KString& StoreName, const TKDBStringsArray& ColumnsToImport, int32_t Format,
                   int32_t Encoding, char16_t DelimiterChar, char16_t QuoteChar, const KString& DateFormatStr,
                   const KString& TimeFormatStr, const KString& AMStr, const KString& PMStr,
                   char16_t DecimalChar, const KString& TrueStr, const KString& FalseStr, bool UseHeaders,
                   int32_t MaxRows);
  void ExportTable(const KString& SchemaName, const KString& TableName, const KString& ExportFile,
                   const KString& StoreName, const TKDBStringsArray& ColumnsToExport, int32_t Format,
                   int32_t Encoding, char16_t DelimiterChar, char16_t QuoteChar, const KString& DateFormatStr,
                   const KString& TimeFormatStr, const KString& AMStr, const KString& PMStr,
                   char16_t DecimalChar, const KString& TrueStr, const KString& FalseStr, bool IncludeHeaders,
                   int32_t MaxRows);
  // A stored table whose row or index file is missing while its backup copy lies beside it was
  // killed in the middle of a file swap by renames, as ALTER TABLE made them before it exchanged
  // files (an exchange cut short is finished by the table's own open): its backed-up files are
  // put back, under the table's exclusive lock. Runs at the first open; never fails (a table it
  // cannot lock is left for later).
  void RecoverInterruptedAlterations() noexcept;
  // A commit record that no journal of the database names (its process was killed after the
  // commit's last journal was undone or emptied) is removed, with a warning in the log. Runs at
  // the first open; never fails.
  void RemoveLeftCommitRecords() noexcept;
  // The table the last EndCreateTable added; null after CancelCreateTable. Borrowed.
  TKDBBaseTable* ReadLastCreatedTable() const { return FLastCreatedTable; }

  // ---- Definition changes of views, indexes, triggers and routines (kdblocal_database_ddl_objects.cpp)
  TKDBView* BeginCreateView(const KString& NewViewName);
  void EndCreateView(TKDBView* NewView);
  void CancelCreateView(TKDBView* NewView);
  TKDBView* BeginAlterView(const KString& ExistingViewName);
  void EndAlterView(TKDBView* ExistingView);
  void CancelAlterView(TKDBView* ExistingView);
  void DropView(const KString& ViewName);
  void RenameView(const KString& ExistingViewName, const KString& NewViewName);
  TKDBFunction* BeginCreateFunction(const KString& NewFunctionName);
  void EndCreateFunction(TKDBFunction* NewFunction);
  void CancelCreateFunction(TKDBFunction* NewFunction);
  TKDBFunction* BeginAlterFunction(const KString& ExistingFunctionName);
  void EndAlterFunction(TKDBFunction* ExistingFunction);
  void CancelAlterFunction(TKDBFunction* ExistingFunction);
  void DropFunction(const KString& FunctionName);
  void RenameFunction(const KString& ExistingFunctionName, const KString& NewFunctionName);
  TKDBProcedure* BeginCreateProcedure(const KString& NewProcedureName);
  void EndCreateProcedure(TKDBProcedure* NewProcedure);
  void CancelCreateProcedure(TKDBProcedure* NewProcedure);
  TKDBProcedure* BeginAlterProcedure(const KString& ExistingProcedureName);
  void EndAlterProcedure(TKDBProcedure* ExistingProcedure);
  void CancelAlterProcedure(TKDBProcedure* ExistingProcedure);
  void DropProcedure(const KString& ProcedureName);
  void RenameProcedure(const KString& ExistingProcedureName, const KString& NewProcedureName);
  // ExistingTable receives the owning table or view (null until found).
  TKDBIndex* BeginCreateIndex(const KString& TableName, TKDBVirtualTable*& ExistingTable,
                              const KString& NewIndexName);
  void EndCreateIndex(TKDBVirtualTable* ExistingTable, TKDBIndex* NewIndex, bool BackupFile);
  void CancelCreateIndex(TKDBVirtualTable* ExistingTable, TKDBIndex* NewIndex);
  TKDBIndex* BeginAlterIndex(const KString& TableName, TKDBVirtualTable*& ExistingTable,
                             const KString& ExistingIndexName);
  // NewIndex is the caller's working copy (owned by the caller until this call, freed here and
  // cleared).
  void EndAlterIndex(TKDBVirtualTable* ExistingTable, TKDBIndex* ExistingIndex, TKDBIndex*& NewIndex,
                     bool BackupFile);
  void CancelAlterIndex(TKDBVirtualTable* ExistingTable, TKDBIndex* ExistingIndex, TKDBIndex*& NewIndex);
  void DropIndex(const KString& TableName, const KString& IndexName, bool BackupFile);
  void RenameIndex(const KString& TableName, const KString& ExistingIndexName, const KString& NewIndexName);
  TKDBTrigger* BeginCreateTrigger(const KString& TableName, TKDBBaseTable*& ExistingTable,
                                  const KString& NewTriggerName);
  void EndCreateTrigger(TKDBBaseTable* ExistingTable, TKDBTrigger* NewTrigger);
  void CancelCreateTrigger(TKDBBaseTable* ExistingTable, TKDBTrigger* NewTrigger);
  TKDBTrigger* BeginAlterTrigger(const KString& TableName, TKDBBaseTable*& ExistingTable,
                                 const KString& ExistingTriggerName);
  void EndAlterTrigger(TKDBBaseTable* ExistingTable, TKDBTrigger* ExistingTrigger);
  void CancelAlterTrigger(TKDBBaseTable* ExistingTable, TKDBTrigger* ExistingTrigger);
  void DropTrigger(const KString& TableName, const KString& TriggerName);
  void RenameTrigger(const KString& TableName, const KString& ExistingTriggerName,
                     const KString& NewTriggerName);
  // Switches of this session's catalog copy only: never written, gone at the next read.
  void EnableTrigger(const KString& TableName, const KString& TriggerName);
  void EnableTriggers(const KString& TableName);
  void DisableTrigger(const KString& TableName, const KString& TriggerName);
  void DisableTriggers(const KString& TableName);
  void EnableDefaults(const KString& TableName);
  void DisableDefaults(const KString& TableName);
  void EnableGenerated(const KString& TableName);
  void DisableGenerated(const KString& TableName);
  // The catalog's temporary-view events.
  void AddTemporaryView(TKDBView* NewView);
  void RemoveTemporaryView(TKDBView*& ExistingView);
  void DropAllTemporaryViews();
  // Empty: the Default schema; otherwise 401 when there is none of that name. Borrowed.
  TKDBSchema* FindSchema(const KString& SchemaName);

  // ---- Privilege grants on tables, views and routines (kdblocal_grants.cpp) ----------------------
  // Administrator only, on objects of the Default schema, under the catalog's update bracket
  // while the configuration is held for reading (the grantee cannot go meanwhile). Privilege
  // 11 (All) stands for the object's full set. Every refusal leaves the catalog file as it was.
  void GrantPrivilege(const KString& AuthorizationName, const KString& ObjectName,
                      TKDBPrivilegedCatalogObjectType ObjectType, int32_t PrivilegeToGrant);
  void RevokePrivilege(const KString& AuthorizationName, const KString& ObjectName,
                       TKDBPrivilegedCatalogObjectType ObjectType, int32_t PrivilegeToRevoke);

  // ---- TKDBCatalogFileOwner --------------------------------------------------------------------
  TKDBDatabaseContainer* ReadDatabase() override { return FDatabase; }
  const TKDBEngineManagerSettings& ReadSessionSettings() override { return FSessionManager->ReadSettings(); }
  KString ReadSessionProcessName() override { return FSessionManager->ReadProcessName(); }
  int32_t ReadSessionHandle() override { return FSessionManager->ReadHandle(); }
  KString ReadSessionName() override { return FSessionManager->ReadName(); }
  void LogEvent(int32_t EventCategory, int32_t EventFunctionCode, int32_t EventErrorCode,
                const KString& EventDescription) override;

  // ---- TKDBSchemaObjectOwner -------------------------------------------------------------------
  TKDBTableManagerServices& ReadSessionServices() override;
  TKDBLockManager& ReadLockManager() override { return *FLockManager; }
  // "" and "Default" (any case): the database's file manager; "Information": the memory file
  // manager of the session's Configuration database. Any other name is refused (there is no
  // such schema).
  TKDBFileManager& GetSchemaFileManager(const KString& SchemaName) override;
  // Null for a schema that does not exist.
  TKDBFileManager* FindSchemaFileManager(const KString& SchemaName);
  TKDBTableManagers& ReadTableManagers() override { return *FTableManagers; }
  void GetTableFileLocation(TKDBTableFileLocation& Location) override;
  bool ReadIsConfigurationDatabase() override;
  void RefreshCatalog() override;
  void LoadInformationTable(TKDBVirtualTableManager& TableManager) override;
  // Cursors enter the session's registry (their handle) and this database's under that handle.
  void RegisterCursor(TKDBHandleObject& Cursor) override;
  void UnregisterCursor(TKDBHandleObject& Cursor) override;

 private:
  // ---- Tables and transactions ----
  TKDBCursor* OpenCursor(const KString& SchemaName, const KString& TableName, bool OpenReadOnly,
                         bool OpenExclusive, bool Indexed);
  // Ends the use OpenTableManager gave, swallowing a failure (a caller's error is on its way).
  static void CloseOpenedManager(TKDBSchemaObjectManager& Manager);
  TKDBSchemaList& TransactionTables() const;

  [[noreturn]] void RaiseDatabaseError(int32_t Code, KStringView Template, const KString& Detail);
  [[noreturn]] void RaiseNotAvailable(KStringView Operation);
  // The shared in-memory configuration: every session of the process shares the lock file.
  bool SharedMemoryConfiguration() const;
  // Opens the lock and catalog files for Drop, Rename and the catalog queries; Work runs under
  // the exclusive lock (or none), then the lock is released and both files closed on every path.
  void WithFiles(TKDBLockType LockType, const std::function<void()>& Work);
  void CloseFiles();
  // Deletes the table files of the Default schema and frees its objects, last to first.
  void DropSchemaObjects();
  void StampCatalogVersion();
  void InvalidateInformationTables();
  // Made at the first open (none for a system database or a cache size of 0), freed at close.
  void OpenStatementCaches();
  void CloseStatementCaches();
  void ResetStatementManagers();

  // ---- Backup and restore ----
  // The batch list without the session's own tables (borrowed).
  std::vector<TKDBBaseTable*> BatchTableList() const;
  // Work on Table's manager, opened shared and given back on every path; a table without table
  // files is refused through RaiseNoFiles (the operation's own error).
  using TRaiseBatchError = void (TKDBLocalDatabaseManager::*)(const KString& Msg);
  void WithSharedTableManager(TKDBBaseTable* Table, TRaiseBatchError RaiseNoFiles,
                              const std::function<void(TKDBTableManager&)>& Work);
  // The end of a backup's or update file's write on every path: the store closed (when opened),
  // the batch and transaction tables cleared and unlocked, the database closed.
  void EndBatchFileWrite(TKDBStoreManager* Store, bool TransactionLocked);
  void RestoreCatalogFrom(const std::vector<uint8_t>& Catalog, bool ResetPublishedTables);
  // The backup's catalog into FCatalog, inside an update bracket the caller holds.
  void LoadCatalogFrom(const std::vector<uint8_t>& Catalog, bool ResetPublishedTables);
  // The catalog and every table of the backup: each table's files are exchanged with their
  // exchange kept open until the catalog file holds the backup's definitions, so a kill on the
  // way leaves each table with the files its catalog describes (the next open puts them right).
  bool RestoreCatalogAndTables(TKDBFileStream& File, const TKDBBackupHeader& Header,
                               bool ResetPublishedTables);
  // With KeptExchanges, each table's exchange stays open and its marker is added there.
  bool RestoreTables(TKDBFileStream& File, const TKDBBackupHeader& Header,
                     const TKDBStringsArray& TablesToRestore, std::vector<KString>* KeptExchanges = nullptr);
  // Table's parts (at its BatchOffset) into a working copy's new files, which then replace the
  // table's through the file exchange. False when stopped (the table keeps its files).
  bool RestoreTableFiles(TKDBBaseTable* Table, TKDBFileStream& File, int64_t Total, int64_t& Current,
                         int32_t Compression, std::vector<KString>* KeptExchanges);

  // ---- Publishing and updates ----
  struct TUpdateFileInfo {
    int64_t TimeStamp = 0;  // the file's: the engine's clock is raised to it after a load
    int32_t Compression = 0;
    int64_t Total = 0;     // bytes of records of the tables loaded
    int64_t Consumed = 0;  // of those, read so far
  };
  void ResetBatchState(TKDBBaseTable* Table);
  void ChangePublishing(bool On, const TKDBStringsArray& Tables, int32_t PublishBy);
  // The update file of the store read and checked, the batch list made of the tables it holds
  // records of, their managers opened and each table's first record read; then Work. Every
  // manager ends its load and closes, the file and store close, on every path.
  void WithUpdateFile(const KString& UpdatesName, const KString& StoreName,
                      const TKDBStringsArray& TablesToLoad, bool NoTriggers,
                      const std::function<void(TKDBFileStream& File, const TUpdateFileInfo& Info,
                                               const std::vector<TKDBTableManager*>& Managers)>& Work);
  // The table's next record into its manager, or the largest stamp when it has none left.
  void ReadNextBatchUpdate(TKDBFileStream& File, TKDBBaseTable& Table, TKDBTableManager& Manager,
                           TUpdateFileInfo& Info);
  // Hands each record to Apply, earliest first, until every table is done or progress stops.
  void MergeBatchUpdates(TKDBFileStream& File, TUpdateFileInfo& Info,
                         const std::function<void(TKDBTableManager&)>& Apply);

  // ---- Definition changes ----
  friend class TKDBSchemaObjectChanges;
  // Holds a new object from Begin to End or Cancel.
  void KeepNewObject(std::unique_ptr<TKDBConfigObject> NewObject);
  // The kept object, handed to the caller (null when it is not kept here).
  std::unique_ptr<TKDBConfigObject> TakeNewObject(TKDBConfigObject* NewObject);
  // A session table of that name (not a result table or working copy), else the stored table
  // visible to the user in effect; 401 otherwise. Borrowed.
  TKDBBaseTable* FindTableForChange(const KString& TableName);
  // The checks and the catalog update that open DROP and RENAME TABLE, then the table found;
  // Session says it is a session table, whose change leaves the catalog file alone (its update
  // is already cancelled). Borrowed.
  TKDBBaseTable* BeginTableChange(const KString& Operation, const KString& TableName, bool& Session);
  // The table's registered table manager (made when missing); borrowed.
  TKDBTableManager* TableManagerOf(TKDBBaseTable* Table);
  // An information table to be filled again at its next use.
  void MarkInformationTableForReload(KStringView TableName);
  void CheckDefinitionChange(const KString& OperationText);
  bool IsSystemUser() const;
  // The checks that open REPAIR, VERIFY and OPTIMIZE TABLE, with the catalog's read bracket
  // begun (the caller ends it); the stored table found. Borrowed.
  TKDBBaseTable* BeginTableMaintenance(KStringView Template, const KString& TableName);
  void CheckTableMaintenance(KStringView Template, TKDBBaseTable* Table);
  bool CheckTable(const KString& TableName, bool StructureOnly, bool Repair);
  void OptimizeTableFiles(TKDBBaseTable* Table, TKDBIndex* IndexToUse, bool BackupFiles, bool& Done);
  // The rebuild of ExistingTable's files into the copy's (rows copied and converted, every
  // index built, the published updates carried over), then each file exchanged with its new one.
  // False when stopped through progress; the existing files are then as before. On True,
  // ExchangeMarker names the exchange, kept open until the catalog holds the new structure
  // (EndFileExchange) or undone (RevertFileExchange).
  bool RebuildTable(TKDBBaseTable* ExistingTable, TKDBBaseTable* NewTable, KString& ExchangeMarker);
  // The exclusive object lock of a view or routine, in the database's lock file: refused (300)
  // while another session has the object open.
  void LockSchemaObject(TKDBConfigObject* Object);
  void UnlockSchemaObject(TKDBConfigObject* Object);
  TKDBBaseTable* FLastCreatedTable = nullptr;  // borrowed from the Default schema's tables
  std::vector<std::unique_ptr<TKDBConfigObject>> FNewObjects;
  // Managers EndAlterIndex opened and has not closed yet (CancelAlterIndex closes them).
  std::vector<TKDBSchemaObjectManager*> FAlterIndexOpened;  // borrowed from FTableManagers

  TKDBLocalSessionManager* FSessionManager;  // borrowed
  TKDBDatabaseContainer* FDatabase;          // borrowed from the session's configuration
  TKDBFileManager* FFileManager;             // borrowed from the engine
  std::unique_ptr<TKDBCatalog> FCatalog;
  int32_t FUseCount = 0;
  bool FClosing = false;
  bool FResetting = false;
  bool FCreateSchemaInformation = false;
  bool FInformationSchemaCreated = false;
  std::unique_ptr<TKDBDatabaseLockManager> FLockManager;
  std::unique_ptr<TKDBCatalogManager> FCatalogManager;
  std::unique_ptr<TKDBTableManagers> FTableManagers;
  std::unique_ptr<TKDBViewManagers> FViewManagers;
  std::unique_ptr<TKDBRoutineManagers> FRoutineManagers;
  std::unique_ptr<TKDBDatabaseStatementCaches> FStatementCaches;
  // Made at the first OpenRoutine; a routine's manager lives from its first use to its last.
  std::unique_ptr<TKDBOpenRoutines> FOpenRoutines;
};

// The full local engine's manager factory: local database managers and local store managers
// answering to their session. A session given it before it opens is a full local session.
// Borrowed; it keeps no state and lives as long as the process.
TKDBLocalManagerFactory& LocalEngineManagers();

}  // namespace kdb
