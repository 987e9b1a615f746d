// The local session manager: one session of the in-process engine. It owns the session's copy
// of the engine settings, its in-memory configuration with the three configuration files (lock,
// configuration, log) behind managers of its own, the login state with the current-user stack,
// the registries of its database and store managers (made by its manager factory, reached
// through TKDBSessionDatabaseManager), its evaluator and its status messages.
// Opening builds all of this and undoes every step that ran when a later one fails, so a
// session whose open failed holds no file, lock or object.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "engine/base/kdbcompressmgr.h"
#include "engine/base/kdbenginemgr.h"
#include "engine/base/kdblockmgr.h"
#include "engine/base/kdblogmgr.h"
#include "engine/base/kdbstring_list.h"
#include "engine/catalog/kdbconfig_database.h"
#include "engine/catalog/kdbconfig_log.h"
#include "engine/catalog/kdbconfig_root.h"
#include "engine/catalog/kdbconfig_user.h"
#include "engine/storage/kdbstorage_container.h"

namespace kdb {

class TKDBLocalSessionManager;
class TKDBCachedUpdatesManager;
class TKDBCatalog;
class TKDBExecutionServices;
class TKDBLocalExprEvaluator;
class TKDBLocalTableServices;
class TKDBEvaluatorContext;
class TKDBExprParser;
class TKDBExprValidater;
class TKDBExprBuilder;
class TKDBPrivilegedSchemaObject;
class TKDBVirtualTableManager;

// The name a process gives its sessions: the computer name (at most 15 characters), ":" and
// the process id.
KString LocalProcessName();

// A database manager as its local session reaches it. Besides what every database manager does,
// the session has it reset what was prepared on it, read its catalog again, hand over the
// catalog file that configuration changes bracket, let go of a schema object that left the
// catalog and list its locks and buffer statistics; the manager of the session's Configuration
// database also keeps that database's system tables. The local database manager implements
// what it keeps; the defaults do nothing and keep no catalog file (a test's fake database).
class TKDBSessionDatabaseManager : public TKDBDatabaseManager {
 public:
  // At the session's close, before any database is closed: every database first frees its
  // prepared statements, procedures and scripts, then every one its cursors.
  virtual void ResetPreparedManagers() {}
  virtual void ResetCursors() {}
  // Reads the catalog of the open database again.
  virtual void RefreshCatalog() {}
  // The catalog in memory, and the catalog file configuration changes read and change it
  // through; borrowed, null for a database that keeps none.
  virtual TKDBCatalog* ReadCatalog() const { return nullptr; }
  virtual TKDBConfigObjectManager* ReadCatalogManager() const { return nullptr; }
  // DROP DATABASE: deletes the database's files (none with KeepContents) before the session
  // drops its entry.
  virtual void Drop(bool /*KeepContents*/) {}
  // Object (a table, view or routine) left its catalog: its manager leaves this database's lists.
  virtual void SchemaObjectRemoved(TKDBPrivilegedSchemaObject& /*Object*/) {}
  // Appends this database's locks (AddObjectLocks, AddLock) and buffer statistics (AddStatistics)
  // to Session's listings; ClearStatistics resets the buffer counters of the same files.
  virtual void CollectLocks(TKDBLocalSessionManager& /*Session*/) {}
  virtual void CollectStatistics(TKDBLocalSessionManager& /*Session*/) {}
  virtual void ClearStatistics() {}

  // ---- As the session's Configuration database -------------------------------------------------
  // Builds the system tables after the database opened.
  virtual void CreateConfigurationTables() {}
  // The tables are to be filled again at their next read (LogEventsOnly: only the log's).
  virtual void ConfigurationTablesChanged(bool /*LogEventsOnly*/) {}
  // One table is to be filled again at its next read (a selection it lists changed).
  virtual void ConfigurationTableChanged(const KString& /*TableName*/) {}
  // Fills the table TableManager manages (the table manager asks when it finds it not loaded).
  virtual void FillConfigurationTable(TKDBVirtualTableManager& /*TableManager*/) {}
  // Drops the tables and frees the database's memory files at the session's close.
  virtual void DropConfigurationDatabase() {}
};

// What makes the managers of a session's databases and local stores: the full local engine's
// (LocalEngineManagers) or a test's. A session made without one has no database managers, and
// so no Configuration database, and no local stores; it is given one before it opens.
class TKDBLocalManagerFactory {
 public:
  virtual ~TKDBLocalManagerFactory() = default;
  // A new manager (not opened) of Database on FileManager for Session, which registers it; null
  // when this factory makes no database managers.
  virtual std::unique_ptr<TKDBSessionDatabaseManager> CreateDatabaseManager(TKDBLocalSessionManager& Session,
                                                                            TKDBDatabaseContainer& Database,
                                                                            TKDBFileManager* FileManager,
                                                                            bool CreateSchemaInformation) = 0;
  // A new manager (not opened) of a store of the local kind; null when it makes none.
  virtual std::unique_ptr<TKDBStoreManager> CreateLocalStoreManager(TKDBLocalSessionManager& Session,
                                                                    TKDBStore& Store,
                                                                    TKDBFileManager* FileManager) = 0;
};

// The session's own copy of the engine settings: refused (408, naming the engine) while the
// session is open, whatever the engine's state.
class TKDBLocalSessionEngineManagerSettings : public TKDBEngineManagerSettings {
 public:
  // SessionManager is borrowed: it owns the settings.
  TKDBLocalSessionEngineManagerSettings(TKDBEngineManager* EngineManager,
                                        TKDBLocalSessionManager* SessionManager);

  void CheckEngineClosed(const KString& Operation) override;

 private:
  TKDBLocalSessionManager* FSessionManager;
};

// The configuration lock file of one session; it keeps the session's slot.
class TKDBConfigLockManager : public TKDBLockManager {
 public:
  // All borrowed and outlive the manager.
  TKDBConfigLockManager(TKDBLockableObject* ConfigObjectToManage, TKDBFileManager* FileManagerToUse,
                        TKDBLocalSessionManager* SessionManagerToUse);

  KString ReadFullFileName() override;
  int32_t ReadSessionLockSlot() override { return FSessionLockSlot; }
  void WriteSessionLockSlot(int32_t Value) override { FSessionLockSlot = Value; }
  bool ReadSessionChecked() override { return FSessionChecked; }
  void WriteSessionChecked(bool Value) override { FSessionChecked = Value; }
  int32_t GetReadWriteLockCount() override { return ConfigReadWriteLockCount; }

 private:
  TKDBLocalSessionManager* FSessionManager;  // borrowed
  int32_t FSessionLockSlot = 0;
  bool FSessionChecked = false;
};

// The configuration file of one session: always encrypted, signed with the session's
// signature. A file found half-written and restored from its backup copy is reported to the
// session, which logs a warning once its log is open.
class TKDBConfigManager : public TKDBConfigObjectManager {
 public:
  // All borrowed and outlive the manager.
  TKDBConfigManager(TKDBConfig* ConfigObjectToManage, TKDBLockManager* LockManagerToUse,
                    TKDBFileManager* FileManagerToUse, TKDBLocalSessionManager* SessionManagerToUse);

  KString ReadFullFileName() override;
  KString ReadFullBackupCopyFileName() override;
  void DoFileRecovered() override;
  const TKDBDigest& GetEngineSignatureDigest() override;
  bool ValidateSignature(const TKDBDigest& DigestToValidate) override;
  bool GetEncryptionRequired() override { return true; }
  const TKDBDigest& GetEnginePasswordDigest() override;

 private:
  TKDBLocalSessionManager* FSessionManager;  // borrowed
};

// The log file of one session.
class TKDBLocalLogManager : public TKDBLogManager {
 public:
  // All borrowed and outlive the manager.
  TKDBLocalLogManager(TKDBLog* LogToManage, TKDBLockManager* LockManagerToUse,
                      TKDBFileManager* FileManagerToUse, TKDBLocalSessionManager* SessionManagerToUse);

  KString ReadFullFileName() override;

 private:
  TKDBLocalSessionManager* FSessionManager;  // borrowed
};

// One entry of the session's lock listing.
class TKDBLock : public TKDBBaseObject {
 public:
  KString DatabaseName;
  KString ObjectName;
  KString ObjectType;
  int32_t LockType = 0;  // 1 shared, 2 exclusive, 3 read, 4 write, 5 transaction, 6 row
  int32_t Number = 0;    // the row of a row lock, else 0
};

// One entry of the session's buffer statistics listing.
class TKDBStatistics : public TKDBBaseObject {
 public:
  KString DatabaseName;
  KString TableName;
  KString BufferManagerName;
  int32_t MaxBufferSize = 0;
  int32_t CurrentBufferSize = 0;
  int64_t Hits = 0;
  int64_t Misses = 0;
  Currency HitRatio;
  int64_t Reads = 0;
  int64_t BytesRead = 0;
  int64_t Writes = 0;
  int64_t BytesWritten = 0;
};

// Status phases of a long operation.
constexpr int32_t StatusPhaseStart = 0;
constexpr int32_t StatusPhaseNotCompleted = 1;
constexpr int32_t StatusPhaseCompleted = 2;

// The session.
//
// States: created (registered, settings copied) -> Open -> opened (initialised, lock,
// configuration and log files open, Configuration database and temporary store open when
// the manager factory makes their managers) -> Login -> logged in -> Logout -> opened -> Close -> created. A
// failed Open runs CloseFiles and FinalizeObjects and stays created; Close always logs out, closes the files
// and frees every object, passing the first failure on afterwards. Invariants:
// 1. FInitialized exactly when the objects Initialize creates exist.
// 2. LoggedIn (FCurrentUser set at the bottom of the stack) exactly when the session holds the
//    shared lock on that user; FCurrentUserID and FCurrentUserName are set only by a login that
//    took it, and cleared by every failed login.
// 3. Between PushCurrentUser and PopCurrentUser the user in effect may differ (the system
//    user); ReadCurrentUserName always names the user who logged in.
// One thread at a time, as every session.
class TKDBLocalSessionManager : public TKDBEngineSessionManager {
  friend class TKDBNestedActivation;

 public:
  // Error codes of the session.
  static constexpr int32_t ErrorConfigPath = 409;
  static constexpr int32_t ErrorNotLoggedIn = 500;
  static constexpr int32_t ErrorLogin = 501;
  static constexpr int32_t ErrorAdministrator = 502;
  static constexpr int32_t ErrorPrivilege = 503;
  static constexpr int32_t ErrorReadOnly = 403;
  // Function codes of the log events written here.
  static constexpr int32_t FunctionLogin = 3;
  static constexpr int32_t FunctionLogout = 4;
  static constexpr int32_t FunctionOpenDatabase = 33;
  static constexpr int32_t FunctionOpenStore = 38;

  // EngineManagerToUse and ExecutionServicesToUse are borrowed and outlive the session. The
  // execution services are how the session's evaluator, databases and statements reach query
  // execution, executors, cursors and statement handlers; without them (null) the session runs
  // no statement and opens no cursor (TKDBNoExecutionServices).
  TKDBLocalSessionManager(TKDBEngineManager* EngineManagerToUse, bool AcquireLock,
                          bool CreateConfigInformation,
                          TKDBExecutionServices* ExecutionServicesToUse = nullptr);
  // Closes (failures swallowed), then unregisters.
  ~TKDBLocalSessionManager() override;
  TKDBLocalSessionManager(const TKDBLocalSessionManager&) = delete;
  TKDBLocalSessionManager& operator=(const TKDBLocalSessionManager&) = delete;

  // Borrowed, owned by the session for its whole life.
  TKDBLocalSessionEngineManagerSettings& ReadSettings() { return *FSettings; }
  // Borrowed, null until set; set before Open and kept while open.
  TKDBLocalManagerFactory* ReadManagerFactory() const { return FManagerFactory; }
  void WriteManagerFactory(TKDBLocalManagerFactory* Factory) { FManagerFactory = Factory; }
  // Borrowed for the session's whole life: the services it was created with, or its own that
  // refuse everything.
  TKDBExecutionServices& ReadExecutionServices() const { return *FExecution; }
  bool ReadInitialized() const { return FInitialized; }
  bool ReadCreateConfigInformation() const { return FCreateConfigInformation; }
  // Borrowed; null while the session is closed.
  TKDBConfig* ReadConfig() const { return FConfig.get(); }
  TKDBConfigManager* ReadConfigManager() const { return FConfigManager.get(); }
  TKDBFileManager* ReadConfigFileManager() const { return FConfigFileManager; }
  TKDBConfigLockManager* ReadLockManager() const { return FLockManager.get(); }
  TKDBLog* ReadLog() const { return FLog.get(); }
  TKDBLocalLogManager* ReadLogManager() const { return FLogManager.get(); }
  TKDBLocalExprEvaluator* ReadEvaluator() const { return FEvaluator.get(); }
  TKDBEvaluatorContext* ReadContext() const { return FContext.get(); }
  TKDBCompressionManager* ReadCompressionManager() const { return FCompressionManager.get(); }
  // What the session's table managers ask of it; borrowed, alive as long as the session.
  TKDBLocalTableServices& ReadTableServices() const { return *FTableServices; }
  // Borrowed from the registries; null when not open.
  TKDBSessionDatabaseManager* ReadConfigDatabaseManager() const { return FConfigDatabaseManager; }
  TKDBStoreManager* ReadTemporaryStoreManager() const { return FTemporaryStoreManager; }
  TKDBUser* ReadCurrentUser() const { return FCurrentUser; }
  int32_t ReadCurrentUserID() const { return FCurrentUserID; }

  // The per-session selections made through SQL.
  const KString& ReadBackupsStore() const { return FBackupsStore; }
  const KString& ReadFilesStore() const { return FFilesStore; }
  const KString& ReadUpdatesStore() const { return FUpdatesStore; }
  const KString& ReadMigrator() const { return FMigrator; }
  const KString& ReadInformationCollation() const { return FInformationCollation; }
  int32_t ReadInformationCollationID() const { return FInformationCollationID; }

  // ---- Opening and closing ---------------------------------------------------------------------
  // Nothing when open. Initialize, mark open, OpenFiles; a failure undoes every step.
  void Open(const KString& SessionProcessName, const KString& SessionName,
            const KString& SessionDescription) override;
  // Nothing when closed. Logout, CloseFiles, mark closed, FinalizeObjects; every step runs, the
  // first failure is raised afterwards.
  void Close() override;
  virtual void OpenFiles();
  virtual void CloseFiles();
  // The full name of a configuration file by the session's placement rule (disk folder, a
  // name private to the session, or a name shared by the process's memory sessions).
  KString FullConfigFileName(const KString& FileName);

  // ---- Base operations -------------------------------------------------------------------------
  int32_t ReadCharacterSet() override { return FSettings->ReadCharacterSet(); }
  KString ReadCurrentUserName() override;
  uint32_t GetTickCount() override;
  uint32_t CalcElapsedTime(uint32_t BeginTicks, uint32_t EndTicks) override;
  KString GetCollationName(int32_t ID) override;
  bool IsListed() override { return true; }
  int32_t ReadThreadID() override;
  void Login(const KString& UserName, const KString& Password) override;
  void Logout() override;
  TKDBDatabaseManager* OpenDatabase(const KString& DatabaseName, TKDBLockType DatabaseLockType) override;
  TKDBStoreManager* OpenStore(const KString& StoreName, TKDBLockType StoreLockType, bool LocalOnly) override;
  // One use less (the manager stays registered); the reference is cleared on every path.
  void CloseDatabase(TKDBDatabaseManager*& DatabaseManagerToClose) override;
  void CloseStore(TKDBStoreManager*& StoreManagerToClose) override;
  void FreeCachedStatementManagers(const KString& DatabaseName) override;
  void FreeCachedProcedureManagers(const KString& DatabaseName) override;

  // ---- Login, users and checks -----------------------------------------------------------------
  bool ReadLoggedIn() const { return FCurrentUser != nullptr; }
  // The name of the user in effect; empty when none.
  void GetEffectiveUserName(KString& Name) const;
  void PushCurrentUser();
  void PopCurrentUser();
  // Borrowed; null at depth 0.
  TKDBUser* PeekCurrentUser() const;
  void SetCurrentUser(TKDBUser* User);
  int32_t ReadNumCurrentUsers() const { return FNumCurrentUsers; }
  // Null tests the user in effect.
  bool IsSystemUser(TKDBUser* User) const;
  bool IsAdministratorUser(TKDBUser* EffectiveUser) const;
  // Runs Work as the configuration's system user; the user in effect is restored on every path.
  void RunAsSystemUser(const std::function<void()>& Work);

  [[noreturn]] virtual void RaiseLoginError(const KString& Msg);
  [[noreturn]] virtual void RaiseNotLoggedInError(const KString& OperationText);
  virtual void CheckLoggedIn(const KString& OperationText);
  [[noreturn]] virtual void RaiseConfigPathError(const KString& Msg);
  virtual void CheckConfigPath();
  [[noreturn]] virtual void RaiseAdministratorError(const KString& OperationText);
  [[noreturn]] virtual void RaiseConfigReadOnlyError(const KString& OperationText);
  [[noreturn]] virtual void RaisePrivilegeError(const KString& OperationText);
  void CheckAdministrator(const KString& OperationText);
  void CheckConfigReadOnly(const KString& OperationText);
  void CheckPrivilege(TKDBPrivilegedConfigObject* Obj, int32_t PrivilegeToCheck,
                      const KString& OperationText);

  // ---- Registries ------------------------------------------------------------------------------
  // The registered manager of Database, or a new one (not opened) registered now; borrowed.
  // Error 9999 when the manager factory makes none.
  TKDBSessionDatabaseManager* GetDatabaseManager(TKDBDatabaseContainer* Database);
  TKDBStoreManager* GetStoreManager(TKDBStore* Store);
  void RemoveDatabaseManager(TKDBDatabaseContainer* Database);
  void RemoveStoreManager(TKDBStore* Store);
  // A new manager (not opened) of a local store, from the manager factory; null without one.
  virtual std::unique_ptr<TKDBStoreManager> CreateStoreManager(TKDBStore* Store);
  // Every open database refreshes its catalog (after a change of how the catalogs read).
  void DatabaseCatalogsChanged();

  // ---- Collations ------------------------------------------------------------------------------
  KString GetInformationCollationName(int32_t ID);
  void SetInformationCollation(const KString& CollationName);

  // ---- Lock and statistics listings --------------------------------------------------------------
  int32_t ReadNumLocks() const { return static_cast<int32_t>(FLocks.size()); }
  const TKDBLock& ReadLocks(int32_t Index) const { return *FLocks.at(static_cast<size_t>(Index)); }
  int32_t ReadNumStatistics() const { return static_cast<int32_t>(FStatistics.size()); }
  const TKDBStatistics& ReadStatistics(int32_t Index) const {
    return *FStatistics.at(static_cast<size_t>(Index));
  }
  // Append the entries of every database but the Configuration database (callers clear the
  // lists after reading).
  void GetLocks();
  void GetStatistics();
  // Resets the buffer counters of the same files.
  void ClearStatistics();
  // Appends one entry; ObjectType is the type name with every word capitalised; Number -1
  // leaves it 0.
  void AddLock(const KString& DatabaseName, const KString& ObjectName, const KString& ObjectTypeName,
               int32_t Number, int32_t LockType);
  // Appends one entry per lock Obj holds: shared, exclusive, read, write, transaction.
  void AddObjectLocks(const KString& DatabaseName, const TKDBLockableConfigObject& Obj);
  void AddStatistics(std::unique_ptr<TKDBStatistics> Entry) { FStatistics.push_back(std::move(Entry)); }
  void ClearLocks() { FLocks.clear(); }
  void ClearStatisticsList() { FStatistics.clear(); }
  // The ratio of hits to reads rounded half away from zero to two places; 0 without reads.
  static Currency HitRatio(int64_t Hits, int64_t Misses);

  // ---- Statement logging -----------------------------------------------------------------------
  // MinStatementExecutionTime in seconds; -1 keeps a setting.
  void EnableStatementLogging(int32_t MinStatementExecutionTime, int32_t MaxLoggedStatements);
  void DisableStatementLogging();

  // ---- Databases and stores as wholes ----------------------------------------------------------
  // Administrator only. The database's files go first (unless KeepContents), then its entry;
  // a failure leaves the entry as the file has it.
  void DropDatabase(const KString& DatabaseName, bool KeepContents);
  // Only the entry is renamed; folder and files stay where they are.
  void RenameDatabase(const KString& ExistingDatabaseName, const KString& NewDatabaseName);
  void DropStore(const KString& StoreName, bool KeepContents);
  void RenameStore(const KString& ExistingStoreName, const KString& NewStoreName);
  // The store (visible to the user in effect) or migrator the Configuration tables list;
  // empty clears the selection.
  void SetBackupsStore(const KString& StoreName);
  void SetUpdatesStore(const KString& StoreName);
  void SetFilesStore(const KString& StoreName);
  void SetMigrator(const KString& MigratorName);
  // 1306 "Error with the %s %s (%s)" for the store.
  [[noreturn]] virtual void RaiseStoreObjectError(TKDBStore* Store, const KString& Msg);
  [[noreturn]] void RaiseRemoteStoreError(TKDBStore* Store);
  [[noreturn]] void RaiseStoreObjectReadError(TKDBStore* Store, const KString& FileName);
  [[noreturn]] void RaiseStoreObjectWriteError(TKDBStore* Store, const KString& FileName);
  // Within one store (DestStoreName empty or the same) the store copies; between two stores
  // the bytes pass through the session in blocks, and a copy the progress handler stops
  // leaves no target.
  void CopyStoreFile(const KString& SourceStoreName, const KString& SourceFileName,
                     const KString& DestFileName, const KString& DestStoreName);
  void RenameStoreFile(const KString& StoreName, const KString& FileName, const KString& NewFileName);
  void DeleteStoreFile(const KString& StoreName, const KString& FileName);

  // Fills the Configuration database's table TableManager manages (the table manager asks when
  // it finds the table not loaded); nothing without a Configuration database.
  void LoadConfigurationTable(TKDBVirtualTableManager& TableManager);

  // ---- Log -------------------------------------------------------------------------------------
  // An EKDBException as an error event with FunctionCode (not 1005); any other exception as
  // error 9999; the engine's abort not at all. An engine failure already logged by a call nested
  // inside an evaluation is not logged again until it leaves the outermost one.
  void LogException(const std::exception& E, int32_t FunctionCode);
  // 1008 and 1010 are warnings; categories outside the settings' LogCategories are dropped.
  void LogEvent(int32_t EventCategory, int32_t EventFunctionCode, int32_t EventErrorCode,
                const KString& EventDescription);
  virtual void FillLogEventHeader();
  // 202 "An error occurred with the %s %s (%s)".
  [[noreturn]] void ModuleError(TKDBConfigObject* Module, const KString& Msg);
  // The configuration file was restored from its backup copy during this open.
  void ConfigFileRecovered() { FConfigRecovered = true; }

  // ---- Status messages (phases 0 start, 1 not completed, 2 completed; others send nothing) ----
  void CreateStatusMessage(int32_t Phase, TKDBConfigObject* Obj);
  void AlterStatusMessage(int32_t Phase, TKDBConfigObject* Obj, const KString& Detail);
  void DropStatusMessage(int32_t Phase, TKDBConfigObject* Obj);
  void RenameStatusMessage(int32_t Phase, TKDBConfigObject* Obj);
  void EmptyStatusMessage(int32_t Phase, TKDBConfigObject* Obj);
  void VerifyStatusMessage(int32_t Phase, TKDBConfigObject* Obj, const KString& Detail);
  void OptimizeStatusMessage(int32_t Phase, TKDBConfigObject* Obj);
  void ImportStatusMessage(int32_t Phase, TKDBConfigObject* Obj);
  void ExportStatusMessage(int32_t Phase, TKDBConfigObject* Obj);
  void BackupStatusMessage(int32_t Phase, TKDBConfigObject* Obj);
  void RestoreStatusMessage(int32_t Phase, TKDBConfigObject* Obj);
  void MigrateStatusMessage(int32_t Phase, TKDBConfigObject* Obj);
  void PublishStatusMessage(int32_t Phase, TKDBConfigObject* Obj);
  void UnpublishStatusMessage(int32_t Phase, TKDBConfigObject* Obj);
  void SaveUpdatesStatusMessage(int32_t Phase, TKDBConfigObject* Obj);
  void LoadUpdatesStatusMessage(int32_t Phase, TKDBConfigObject* Obj);
  void CompareStatusMessage(int32_t Phase, TKDBConfigObject* Obj, TKDBConfigObject* Target);
  void GrantPrivilegeStatusMessage(int32_t Phase, TKDBConfigObject* Obj, const KString& PrivilegeName);
  void RevokePrivilegeStatusMessage(int32_t Phase, TKDBConfigObject* Obj, const KString& PrivilegeName);
  void GrantRoleStatusMessage(int32_t Phase, TKDBConfigObject* User, TKDBConfigObject* Role);
  void RevokeRoleStatusMessage(int32_t Phase, TKDBConfigObject* User, TKDBConfigObject* Role);
  void CopyFileStatusMessage(int32_t Phase, TKDBConfigObject* Store, const KString& FileName);
  void RenameFileStatusMessage(int32_t Phase, TKDBConfigObject* Store, const KString& FileName);
  void DeleteFileStatusMessage(int32_t Phase, TKDBConfigObject* Store, const KString& FileName);
  void SetStatusMessage(const KString& SettingName);
  void ResetStatusMessage(TKDBConfigObject* Obj);
  void EnableStatusMessage(TKDBConfigObject* Obj);
  void DisableStatusMessage(TKDBConfigObject* Obj);
  void EnableItemsStatusMessage(TKDBConfigObject* Obj, const KString& ItemWord);
  void DisableItemsStatusMessage(TKDBConfigObject* Obj, const KString& ItemWord);
  // StatementTypeName: "statement", "routine" or "script". ElapsedTime in milliseconds. A view:
  // a prepared statement calls this twice per run, and without a handler no text is made.
  void ExecuteStatusMessage(int32_t Phase, KStringView StatementTypeName, bool Timed, uint32_t ElapsedTime,
                            bool HasRowsAffected, int32_t RowsAffected);
  static void GetFixedStatusText(bool Fixed, KString& Text);

  // ---- Definition changes of configuration objects ----------------------------------------------
  // Each Begin checks (logged in, administrator, configuration not read-only) and opens the
  // configuration's update bracket; a Begin that fails closes it again. After a successful
  // Begin the caller calls exactly one End or one Cancel; an End that fails leaves the bracket
  // open for that Cancel, which always closes it and re-reads the file. A new object is owned
  // by the session from its Begin until End hands it to its list or Cancel frees it (the
  // returned pointer is borrowed for that span, then from the list). An object altered is the
  // listed one, changed in place; its exclusive lock (users but the user in effect, stores,
  // modules) is held from Begin to End or Cancel. A new user, store or module without a free
  // lock slot is refused at End with 405.
  TKDBDatabaseContainer* BeginCreateDatabase(const KString& NewDatabaseName);
  void EndCreateDatabase(TKDBDatabaseContainer* NewDatabase);
  void CancelCreateDatabase(TKDBDatabaseContainer* NewDatabase);
  // The listed database; the caller changes a working copy (NewDatabaseCopy) and End applies
  // it: only the configuration is written when the database's folder does not exist, else the
  // database is opened exclusively and, for a new encryption, place or kind, its catalog is
  // written there. End and Cancel free the copy and leave NewDatabase empty.
  TKDBDatabaseContainer* BeginAlterDatabase(const KString& ExistingDatabaseName);
  void EndAlterDatabase(TKDBDatabaseContainer* ExistingDatabase,
                        std::unique_ptr<TKDBDatabaseContainer>& NewDatabase);
  // ExistingDatabase may be null (Begin failed before finding it).
  void CancelAlterDatabase(TKDBDatabaseContainer* ExistingDatabase,
                           std::unique_ptr<TKDBDatabaseContainer>& NewDatabase);
  // The working copy ALTER DATABASE changes: an unlisted database with Existing's definition.
  std::unique_ptr<TKDBDatabaseContainer> NewDatabaseCopy(TKDBDatabaseContainer* Existing);

  TKDBUser* BeginCreateUser(const KString& NewUserName);
  void EndCreateUser(TKDBUser* NewUser);
  void CancelCreateUser(TKDBUser* NewUser);
  TKDBUser* BeginAlterUser(const KString& ExistingUserName);
  void EndAlterUser(TKDBUser* ExistingUser);
  void CancelAlterUser(TKDBUser* ExistingUser);
  void DropUser(const KString& UserName);
  void RenameUser(const KString& ExistingUserName, const KString& NewUserName);

  TKDBRole* BeginCreateRole(const KString& NewRoleName);
  void EndCreateRole(TKDBRole* NewRole);
  void CancelCreateRole(TKDBRole* NewRole);
  TKDBRole* BeginAlterRole(const KString& ExistingRoleName);
  void EndAlterRole(TKDBRole* ExistingRole);
  void CancelAlterRole(TKDBRole* ExistingRole);
  void DropRole(const KString& RoleName);
  void RenameRole(const KString& ExistingRoleName, const KString& NewRoleName);

  TKDBStore* BeginCreateStore(const KString& NewStoreName);
  void EndCreateStore(TKDBStore* NewStore);
  void CancelCreateStore(TKDBStore* NewStore);
  TKDBStore* BeginAlterStore(const KString& ExistingStoreName);
  void EndAlterStore(TKDBStore* ExistingStore);
  void CancelAlterStore(TKDBStore* ExistingStore);

  TKDBModule* BeginCreateModule(const KString& NewModuleName);
  void EndCreateModule(TKDBModule* NewModule);
  void CancelCreateModule(TKDBModule* NewModule);
  TKDBModule* BeginAlterModule(const KString& ExistingModuleName);
  void EndAlterModule(TKDBModule* ExistingModule);
  void CancelAlterModule(TKDBModule* ExistingModule);
  void DropModule(const KString& ModuleName);
  void RenameModule(const KString& ExistingModuleName, const KString& NewModuleName);
  // What CREATE and ALTER MODULE check before End: the library at the module's path must be a
  // module of the engine. Module libraries are not loaded in this build, so every module's type
  // reads "does not exist": 202 naming the path.
  void CheckModuleLibrary(TKDBModule* Module);

  TKDBTextFilter* BeginCreateTextFilter(const KString& NewTextFilterName);
  void EndCreateTextFilter(TKDBTextFilter* NewTextFilter);
  void CancelCreateTextFilter(TKDBTextFilter* NewTextFilter);
  TKDBTextFilter* BeginAlterTextFilter(const KString& ExistingTextFilterName);
  void EndAlterTextFilter(TKDBTextFilter* ExistingTextFilter);
  void CancelAlterTextFilter(TKDBTextFilter* ExistingTextFilter);
  void DropTextFilter(const KString& TextFilterName);
  void RenameTextFilter(const KString& ExistingTextFilterName, const KString& NewTextFilterName);

  TKDBWordGenerator* BeginCreateWordGenerator(const KString& NewWordGeneratorName);
  void EndCreateWordGenerator(TKDBWordGenerator* NewWordGenerator);
  void CancelCreateWordGenerator(TKDBWordGenerator* NewWordGenerator);
  TKDBWordGenerator* BeginAlterWordGenerator(const KString& ExistingWordGeneratorName);
  void EndAlterWordGenerator(TKDBWordGenerator* ExistingWordGenerator);
  void CancelAlterWordGenerator(TKDBWordGenerator* ExistingWordGenerator);
  void DropWordGenerator(const KString& WordGeneratorName);
  void RenameWordGenerator(const KString& ExistingWordGeneratorName, const KString& NewWordGeneratorName);

  TKDBMigrator* BeginCreateMigrator(const KString& NewMigratorName);
  void EndCreateMigrator(TKDBMigrator* NewMigrator);
  void CancelCreateMigrator(TKDBMigrator* NewMigrator);
  TKDBMigrator* BeginAlterMigrator(const KString& ExistingMigratorName);
  void EndAlterMigrator(TKDBMigrator* ExistingMigrator);
  void CancelAlterMigrator(TKDBMigrator* ExistingMigrator);
  void DropMigrator(const KString& MigratorName);
  void RenameMigrator(const KString& ExistingMigratorName, const KString& NewMigratorName);

  // ---- Jobs (kdblocal_jobs.cpp) ------------------------------------------------------------
  // Definition changes take the job's exclusive lock (ALTER from Begin to End or Cancel; DROP,
  // RENAME and RESET around their own steps), so a job a scheduler runs refuses them (300).
  TKDBJob* BeginCreateJob(const KString& NewJobName);
  void EndCreateJob(TKDBJob* NewJob);
  void CancelCreateJob(TKDBJob* NewJob);
  TKDBJob* BeginAlterJob(const KString& ExistingJobName);
  // Checks the changed schedule before writing it.
  void EndAlterJob(TKDBJob* ExistingJob);
  void CancelAlterJob(TKDBJob* ExistingJob);
  void DropJob(const KString& JobName);
  void RenameJob(const KString& ExistingJobName, const KString& NewJobName);
  // LastRun := 0, so the job counts as never run.
  void ResetJob(const KString& JobName);
  // The "Jobs" table of the Configuration database is filled again at its next read.
  void ResetJobsTable();

  // The run-time interface of a job scheduler. Enabled, InProgress and the failure count live
  // in this session's memory only; LastRun is written to the configuration file. StartJob
  // holds the job's exclusive lock until StopJob.
  void EnableJob(const KString& JobName);
  void DisableJob(const KString& JobName);
  void EnableJobs();
  void DisableJobs();
  bool JobEnabled(const KString& JobName);
  void GetJobsToExecute(TKDBStringsList& JobNames, const KString& JobCategory, bool IsStartup);
  void GetJobDetails(const KString& JobName, KString& JobDescription, KString& JobUserName);
  void StartJob(const KString& JobName);
  // Runs the job's routine with the Configuration database current; errors pass unchanged.
  void ExecuteJob(const KString& JobName);
  // JobRetries: the failed runs allowed before the job is disabled.
  void StopJob(const KString& JobName, bool JobSuccess, int32_t JobRetries);

  // ---- Role grants -----------------------------------------------------------------------------
  // Administrator only; single calls under the configuration's update bracket. Granting a role
  // already granted or revoking one not granted changes nothing.
  void GrantRole(const KString& UserName, const KString& RoleName);
  void RevokeRole(const KString& UserName, const KString& RoleName);

  // ---- Privilege grants (kdblocal_grants.cpp) ---------------------------------------------------
  // Administrator only; single calls under the configuration's update bracket, the grantor
  // being the user in effect. Privilege 11 (All) stands for the object's full set; a privilege
  // already held is not granted twice and revoking one not held changes nothing. Every
  // refusal leaves the configuration file as it was.
  void GrantPrivilege(const KString& AuthorizationName, const KString& ObjectName,
                      TKDBPrivilegedConfigObjectType ObjectType, int32_t PrivilegeToGrant);
  void RevokePrivilege(const KString& AuthorizationName, const KString& ObjectName,
                       TKDBPrivilegedConfigObjectType ObjectType, int32_t PrivilegeToRevoke);
  // 406 "Invalid privilege identifier '%s'" naming Text.
  [[noreturn]] static void RaiseInvalidPrivilege(const KString& Text);
  // The steps both levels share once their checks passed and their update bracket is open:
  // the grantee found among the authorizations (401), the object found by Find (401), the
  // phase messages around the system check and the change, then End. Any failure sends phase 1
  // once the start message went out, runs Cancel (its own failure swallowed) and passes on.
  void RunPrivilegeChange(bool Grant, int32_t Privilege, const KString& AuthorizationName,
                          const std::function<TKDBPrivilegedConfigObject*()>& Find,
                          const std::function<void()>& End, const std::function<void()>& Cancel);

  // ---- Cached updates (kdblocal_cachedupdates.cpp) ---------------------------------------------
  // Made at first use (opened by the first start of caching); borrowed, alive until the
  // session's files close (after its cursors were reset, so every cache cursor is gone by then).
  virtual TKDBCachedUpdatesManager* GetCachedUpdatesManager();

  // Session-scoped hooks that do nothing in a local session.
  virtual void DisconnectSession(int32_t) {}
  virtual void RemoveSession(int32_t) {}
  virtual void ResetSessionStatistics(int32_t) {}

 protected:
  // The three-phase messages on one object.
  void ObjectStatusMessage(int32_t Phase, TKDBConfigObject* Obj, KStringView Verb, KStringView Noun,
                           KStringView Participle, const KString& Detail = KString());

 private:
  // Owned; null until first use and again once the files closed.
  std::unique_ptr<TKDBCachedUpdatesManager> FCachedUpdatesManager;
  void CloseCachedUpdatesManager();
  void Initialize();
  void FinalizeObjects();
  void WireConfigCallbacks();
  // The catalog brackets a configuration change runs on a database it has not opened: the
  // database is opened shared around the bracket.
  void WireCatalogCallbacks();
  void FillDataTypes();
  void FillCollations();
  // Opens the Configuration database and the temporary store when the manager factory makes
  // their managers.
  void OpenConfigDatabase();
  void OpenTemporaryStore();
  // Sets a path of a system object without marking the configuration modified.
  void SetSystemPath(TKDBConfigObject* Obj, const KString& Path);
  // The Login loop; FCurrentUser and the rest are set only once the user lock is held.
  void DoLoginAttempts(KString UserName, KString Password);
  void ClearLoginState();
  // Work inside a configuration read bracket, ended on every path.
  void WithConfigRead(const std::function<void()>& Work);
  // Login needs an open session.
  void CheckLoggedInPrecondition();
  // Drops the statement and procedure caches of one database (empty: every open one).
  void FreeCachedManagers(const KString& DatabaseName);
  // The operation text with the name put in.
  static KString OperationText(KStringView Template, const KString& Name);
  // Finds a database or store the user in effect may see; 401 otherwise.
  TKDBPrivilegedConfigObject* FindVisible(TKDBPrivilegedConfigObjects* List, const KString& Name);
  void ForEachDatabaseManager(const std::function<void(TKDBSessionDatabaseManager&)>& Action);
  // The registered manager of Database, or a new one registered now; null when the manager
  // factory makes none.
  TKDBSessionDatabaseManager* FindOrMakeDatabaseManager(TKDBDatabaseContainer* Database);
  // The drop and rename shape: checks, the configuration's update bracket around Steps with
  // the phase messages; a failure cancels the update and passes on.
  void DefinitionChange(const KString& Operation, TKDBConfigObject* Obj, bool Rename,
                        const std::function<void()>& Steps);
  // Under a configuration read bracket: the selection is checked, stored, its tables marked.
  void SelectByName(KString& Selection, const KString& Name, TKDBPrivilegedConfigObjects* Visible,
                    TKDBConfigObjects* Existing, std::initializer_list<KStringView> Tables,
                    const KString& SettingWord);
  // Opens StoreName shared for Work and closes it again on every path.
  void WithStore(const KString& StoreName, const std::function<void(TKDBStoreManager&, TKDBStore&)>& Work);
  // The administrator checks of a change of the configuration.
  void CheckConfigChange(const KString& Operation);
  // Every registered database manager but the Configuration database's.
  void ForEachUserDatabase(const std::function<void(TKDBSessionDatabaseManager&)>& Action);

  // ---- Definition changes (kdblocal_definitions.cpp) ----
  // Opens the update bracket and finds Name in List (401); the bracket is closed again when
  // the search fails.
  TKDBConfigObject* FindForChange(TKDBConfigObjects* List, const KString& Name);
  // The create shape: Prepare sets the kind's fields on the new (unlisted) object.
  TKDBConfigObject* BeginCreateObject(KStringView Template, const KString& Name, TKDBConfigObjects* List,
                                      const std::function<void(TKDBConfigObject&)>& Prepare);
  // LockSlot: the new object's slot, or -1 for a kind without slots (0 is refused with 405).
  // AfterAdd runs once the object is listed (a new user's grant of the public role).
  void EndCreateObject(TKDBConfigObject* NewObject, TKDBConfigObjects* List, int32_t LockSlot,
                       const std::function<void()>& AfterAdd = {});
  void CancelCreateObject(TKDBConfigObject* NewObject);
  // The alter shape; Administrator False skips that check (a user altering itself).
  TKDBConfigObject* BeginAlterObject(KStringView Template, const KString& Name, TKDBConfigObjects* List,
                                     bool Administrator, bool SystemCheck, bool Lock);
  void EndAlterObject(TKDBConfigObject* Obj);
  void CancelAlterObject(TKDBConfigObject* Obj);
  // The exclusive lock an alteration holds is released; nothing when it took none.
  void ReleaseAlterLock();
  struct TDefinitionRules {
    bool SystemCheckAlways = true;  // else skipped for the system user
    bool Lock = false;              // ltExclusive around the dependency steps
    bool DropDependencies = false;
    bool CheckDependencies = false;
    bool AlterDependencies = false;
    // The kind's own steps before the dependency steps.
    std::function<void(TKDBConfigObject&)> Steps{};
  };
  void DropObject(KStringView Template, const KString& Name, TKDBConfigObjects* List,
                  const TDefinitionRules& Rules);
  void RenameObject(KStringView Template, const KString& ExistingName, const KString& NewName,
                    TKDBConfigObjects* List, const TDefinitionRules& Rules);
  // Runs Work under Obj's exclusive lock (when Lock), released on every path. A user this
  // session is logged in as counts as locked by the session itself (300).
  void WithExclusiveLock(TKDBConfigObject* Obj, bool Lock, const std::function<void()>& Work);
  // The job switches of the run-time interface: one job, or every job in list order.
  void SwitchJobs(const KString* JobName, bool Enable);
  // Work on JobName's job under a configuration read bracket (401 when missing).
  void WithJobRead(const KString& JobName, const std::function<void(TKDBJob&)>& Work);
  // The role grant shape.
  void ChangeRoleGrant(KStringView Template, const KString& UserName, const KString& RoleName, bool Grant);
  void ChangeConfigPrivilege(bool Grant, const KString& AuthorizationName, const KString& ObjectName,
                             TKDBPrivilegedConfigObjectType ObjectType, int32_t Privilege);
  // ALTER DATABASE's work on disk, steps that open the database (and the new place), with
  // WriteConfig (the configuration's EndUpdate) run once at the point where a failure of it can
  // still be undone on disk.
  void ApplyDatabaseAlteration(TKDBDatabaseContainer* ExistingDatabase, TKDBDatabaseContainer* NewDatabase,
                               const std::function<void()>& WriteConfig);

  bool FInitialized = false;
  std::unique_ptr<TKDBLocalSessionEngineManagerSettings> FSettings;
  bool FCreateConfigInformation;
  TKDBLocalManagerFactory* FManagerFactory = nullptr;  // borrowed
  // Made only when the creator handed no execution services; FExecution then points to it.
  std::unique_ptr<TKDBExecutionServices> FOwnExecution;
  TKDBExecutionServices* FExecution;  // never null; borrowed unless it is FOwnExecution
  std::unique_ptr<TKDBLocalTableServices> FTableServices;
  std::unique_ptr<TKDBCompressionManager> FCompressionManager;
  std::unique_ptr<TKDBExprParser> FParser;
  std::unique_ptr<TKDBExprValidater> FValidater;
  std::unique_ptr<TKDBExprBuilder> FBuilder;
  std::unique_ptr<TKDBConfig> FConfig;
  std::unique_ptr<TKDBConfigLockManager> FLockManager;
  std::unique_ptr<TKDBConfigManager> FConfigManager;
  TKDBFileManager* FConfigFileManager = nullptr;  // borrowed from the engine manager
  std::unique_ptr<TKDBLog> FLog;
  std::unique_ptr<TKDBLocalLogManager> FLogManager;
  std::unique_ptr<TKDBLogEvent> FEvent;
  int32_t FCurrentUserID = 0;
  KString FCurrentUserName;
  TKDBUser* FCurrentUser = nullptr;  // borrowed from FConfig
  int32_t FNumCurrentUsers = 0;
  std::vector<TKDBUser*> FCurrentUsers;                   // borrowed from FConfig; index 0 is the bottom
  TKDBUser* FLockedUser = nullptr;                        // the user whose shared lock this session holds
  TKDBSessionDatabaseManager* FConfigDatabaseManager = nullptr;  // held in the database registry
  TKDBStoreManager* FTemporaryStoreManager = nullptr;     // held in the store registry
  KString FBackupsStore;
  KString FFilesStore;
  KString FUpdatesStore;
  KString FMigrator;
  KString FInformationCollation;
  int32_t FInformationCollationID = 0;
  std::vector<std::unique_ptr<TKDBLock>> FLocks;
  std::vector<std::unique_ptr<TKDBStatistics>> FStatistics;
  std::unique_ptr<TKDBLocalExprEvaluator> FEvaluator;
  std::unique_ptr<TKDBEvaluatorContext> FContext;
  // Routine calls and trigger firings running now, one inside another (TKDBNestedActivation).
  int32_t FActivationDepth = 0;
  bool FConfigRecovered = false;
  // The object a BeginCreateX made, until its End adds it to its list or its Cancel frees it.
  std::unique_ptr<TKDBConfigObject> FNewObject;
  // The object whose exclusive lock a BeginAlterX took (borrowed from FConfig), until End or
  // Cancel releases it.
  TKDBLockableObject* FAlterLocked = nullptr;
};

// The session class the session component creates: stores of the local kind get the local
// store manager; the remote kind is refused.
class TKDBMixedSessionManager final : public TKDBLocalSessionManager {
 public:
  using TKDBLocalSessionManager::TKDBLocalSessionManager;
  ~TKDBMixedSessionManager() override;

  std::unique_ptr<TKDBStoreManager> CreateStoreManager(TKDBStore* Store) override;
};

}  // namespace kdb
