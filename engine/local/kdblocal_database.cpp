// The local database manager's life: creation with its catalog and file managers, opening and
// closing under the database lock with the use count, dropping and renaming, the catalog
// readings of a database that is not open, the checks and refusals its operations share, and
// what it answers to the schema-object managers and to the catalog file.
#include "engine/catalog/kdbconfig_view.h"
#include "engine/local/kdblocal_database.h"

#include "engine/base/kdberror.h"
#include "engine/base/kdbfilemgr.h"
#include "engine/base/kdbstring.h"
#include "engine/catalog/kdbconfig_catalog.h"
#include "engine/catalog/kdbconfig_root.h"
#include "engine/catalog/kdbconfig_schema.h"
#include "engine/catalog/kdbconfig_table.h"
#include "engine/local/kdblocal_execution.h"
#include "engine/local/kdblocal_infoschema.h"
#include "engine/local/kdblocal_procedure.h"
#include "engine/local/kdblocal_script.h"
#include "engine/local/kdblocal_services.h"
#include "engine/local/kdblocal_statement.h"
#include "engine/local/kdblocal_steps.h"
#include "engine/storage/kdbstorage_tablefile.h"
#include "engine/storage/kdbstorage_tablemgr.h"

namespace kdb {

// The base registry gives a plain TKDBSchemaObjectManager. TKDBViewManagers overrides this and
// still falls back on it.
std::unique_ptr<TKDBSchemaObjectManager> TKDBCountingObjectManagers::CreateManager(
    TKDBSchemaObjectOwner* OwnerDatabaseManager, TKDBPrivilegedSchemaObject* SchemaObject) {
  return std::make_unique<TKDBSchemaObjectManager>(OwnerDatabaseManager, SchemaObject);
}

std::unique_ptr<TKDBSchemaObjectManager> TKDBViewManagers::CreateManager(
    TKDBSchemaObjectOwner* OwnerDatabaseManager, TKDBPrivilegedSchemaObject* SchemaObject) {
  // The session's execution services build view managers, and they are reached through the owning
  // database. The cast gives null for an owner of another kind, or for a null owner, and the plain
  // manager of the base registry is then used.
  auto* database = dynamic_cast<TKDBLocalDatabaseManager*>(OwnerDatabaseManager);
  if (database != nullptr)
    return database->ReadSessionManager()->ReadExecutionServices().CreateViewManager(OwnerDatabaseManager,
                                                                                     SchemaObject);
  return TKDBCountingObjectManagers::CreateManager(OwnerDatabaseManager, SchemaObject);
}

// ---- Creation --------------------------------------------------------------------------------

TKDBLocalDatabaseManager::TKDBLocalDatabaseManager(TKDBDatabaseContainer* DatabaseToManage,
                                                   TKDBFileManager* FileManagerToUse,
                                                   TKDBLocalSessionManager* SessionManagerToUse,
                                                   bool CreateSchemaInformation)
    : FSessionManager(SessionManagerToUse),
      FDatabase(DatabaseToManage),
      FFileManager(FileManagerToUse),
      FCreateSchemaInformation(CreateSchemaInformation) {
  // The build order matters: the catalog comes first, the lock manager next, then the catalog
  // manager, which takes raw pointers to both, and the registries last. The destructor takes them
  // down in exactly the reverse order, so that nothing outlives what it points to.
  const TKDBEngineManagerSettings& settings = FSessionManager->ReadSettings();
  FCatalog = std::make_unique<TKDBCatalog>(FSessionManager->ReadConfig());
  FCatalog->WriteOnAddTemporaryView([this](TKDBConfigObject* View) { AddTemporaryView(static_cast<TKDBView*>(View)); });
  // The view arrives as a reference to the caller's pointer. It is copied into a typed variable
  // for RemoveTemporaryView, and whatever that call leaves in the variable is written back, so the
  // caller sees the same value.
  FCatalog->WriteOnRemoveTemporaryView([this](TKDBConfigObject*& View) {
    auto* view = static_cast<TKDBView*>(View);
    RemoveTemporaryView(view);
    View = view;
  });
  FCatalog->WriteParent(FDatabase);
  FCatalog->WriteName(FDatabase->ReadName());
  FCatalog->WriteSystemObject(FDatabase->ReadSystemObject());
  FCatalog->WriteTemporary(FDatabase->ReadTemporary());
  // FDatabase gets a raw pointer while this manager keeps ownership. The destructor therefore
  // clears it again, or the container would be left with a dangling catalog.
  FDatabase->WriteCatalog(FCatalog.get());

  FLockManager = std::make_unique<TKDBDatabaseLockManager>(FDatabase, FFileManager, this);
  FLockManager->WriteFileName(settings.ReadCatalogName() + settings.ReadLockExtension());
  // A session locks the same slot byte in every database lock file as in its configuration's.
  if (!SharedMemoryConfiguration() && FSessionManager->ReadLockManager() != nullptr) {
    // The slot and the checked flag are copied once, here, from the session's own lock manager, so
    // that manager must have its slot before a database manager is made. With a configuration in
    // memory shared by the sessions nothing is copied.
    FLockManager->WriteSessionLockSlot(FSessionManager->ReadLockManager()->ReadSessionLockSlot());
    FLockManager->WriteSessionChecked(FSessionManager->ReadLockManager()->ReadSessionChecked());
  }

  FCatalogManager =
      std::make_unique<TKDBCatalogManager>(FCatalog.get(), FLockManager.get(), FFileManager, this);
  FCatalogManager->Initialize();
  FCatalogManager->WriteFileName(settings.ReadCatalogName() + settings.ReadCatalogExtension());
  // The copy extension is appended to the full file name, after the catalog extension: a name N
  // with extensions .a and .b gives N.a for the catalog and N.a.b for its copy.
  FCatalogManager->WriteBackupCopyFileName(FCatalogManager->ReadFileName() + settings.ReadCopyExtension());
  FCatalogManager->WriteConfigObjectChanged(
      [this](TKDBLockableConfigObject*) { InvalidateInformationTables(); });
  // Idle table managers hold what they built over the catalog's objects, which a load may
  // replace: they are closed first (they hold no lock and no change).
  FCatalogManager->WriteOnLoadConfigObject([this](TKDBLockableConfigObject*) {
    // This hook is set before the table registry is built, and the destructor resets the registry
    // before the catalog manager, so a load can find the pointer empty at either end.
    if (!FTableManagers) return;
    try {
      FTableManagers->CloseIdle(false);
    } catch (...) {
      // A close that failed leaves files that nothing refers to any more; the load goes on.
    }
  });
  // Saving stamps the catalog with the engine's catalog version, which QueryCatalogVersion later
  // reads back, and marks the information tables, since they describe what has just changed.
  FCatalogManager->WriteOnSaveConfigObject([this](TKDBLockableConfigObject*) {
    StampCatalogVersion();
    InvalidateInformationTables();
  });

  FTableManagers = std::make_unique<TKDBTableManagers>(this);
  FTableManagers->WriteTableManagerFactory([](TKDBSchemaObjectOwner* Owner, TKDBBaseTable* Table) {
    return std::unique_ptr<TKDBVirtualTableManager>(std::make_unique<TKDBTableManager>(Owner, Table));
  });
  // The factory keeps a reference to the services object itself, not to this local name, so the
  // services must live as long as FTableManagers does.
  TKDBExecutionServices& execution = FSessionManager->ReadExecutionServices();
  FTableManagers->WriteResultTableManagerFactory(
      [&execution](TKDBSchemaObjectOwner* Owner, TKDBBaseTable* Table) {
        return execution.CreateResultTableManager(Owner, Table);
      });
  FViewManagers = std::make_unique<TKDBViewManagers>(this);
  FRoutineManagers = std::make_unique<TKDBRoutineManagers>(this);
}

TKDBLocalDatabaseManager::~TKDBLocalDatabaseManager() {
  try {
    // A forced close ignores the use count, so opens that were not matched by a close do not keep
    // the files open.
    Close(true);
  } catch (...) {
    // A destructor never throws; the files were released by Close's final steps.
  }
  // Statements prepared while closed still refer to this manager: they go before it does.
  try {
    FStatementManagers->FreeObjects();
  } catch (...) {
  }
  FRoutineManagers.reset();
  FViewManagers.reset();
  FTableManagers.reset();
  FCatalogManager.reset();
  FLockManager.reset();
  // The container may have been given another catalog in the meantime. Its pointer is cleared only
  // while it still refers to the catalog about to be freed.
  if (FDatabase->ReadCatalog() == FCatalog.get()) FDatabase->WriteCatalog(nullptr);
  FCatalog.reset();
}

// True only when the configuration is in memory and the sessions are not isolated; memory with
// isolation gives false. The constructor then copies no lock slot, and Close resets the slot.
bool TKDBLocalDatabaseManager::SharedMemoryConfiguration() const {
  const TKDBEngineManagerSettings& settings = FSessionManager->ReadSettings();
  return settings.ReadConfigMemory() && !settings.ReadConfigMemorySessionIsolation();
}

// ---- Paths -----------------------------------------------------------------------------------

KString TKDBLocalDatabaseManager::GetDatabasePath() {
  const KString& path = FDatabase->ReadPath();
  // A relative path is taken from the configuration path, not from the process's current folder: a
  // path of Sales under C:\Data gives C:\Data\Sales. An absolute path is returned as it stands.
  if (IsRelativePath(path))
    return AddTrailingBackslash(FSessionManager->ReadSettings().ReadConfigPath()) + path;
  return path;
}

TKDBFileManager* TKDBLocalDatabaseManager::FindSchemaFileManager(const KString& SchemaName) {
  // An empty name means the default schema, whose files belong to this database. The Information
  // schema uses the Configuration database's file manager instead. Names are compared without
  // regard to case, and any other name gives null, which GetSchemaFileManager turns into error
  // 100.
  if (SchemaName.empty() || EqualsIgnoreCase(SchemaName, KStringView(u"Default"))) return FFileManager;
  if (EqualsIgnoreCase(SchemaName, KStringView(u"Information")))
    return FSessionManager->ReadEngineManager()->GetFileManagerForDatabase(false, u"Configuration");
  return nullptr;
}

TKDBFileManager& TKDBLocalDatabaseManager::GetSchemaFileManager(const KString& SchemaName) {
  TKDBFileManager* manager = FindSchemaFileManager(SchemaName);
  // RaiseDatabaseError throws, so the dereference below is reached only with a manager. The inner
  // text about the schema becomes the bracketed detail of the outer message.
  if (manager == nullptr)
    RaiseDatabaseError(100, u"There is an error in the metadata for the %s %s (%s)",
                       FormatText(u"The schema %s does not exist", {SchemaName}));
  return *manager;
}

void TKDBLocalDatabaseManager::GetTableFileLocation(TKDBTableFileLocation& Location) {
  Location.SessionProcessName = FSessionManager->ReadProcessName();
  Location.SessionHandle = FSessionManager->ReadHandle();
  Location.SessionName = FSessionManager->ReadName();
  Location.DatabaseName = FDatabase->ReadName();
  Location.DatabasePath = GetDatabasePath();
  Location.SessionIsolation = FDatabase->ReadSessionIsolation();
}

bool TKDBLocalDatabaseManager::ReadIsConfigurationDatabase() {
  TKDBConfig* config = FSessionManager->ReadConfig();
  // The test is by identity of the container, not by name, so a database merely called
  // Configuration does not pass. A session without a configuration gives false.
  return config != nullptr && config->ReadConfigDatabase() == FDatabase;
}

TKDBTableManagerServices& TKDBLocalDatabaseManager::ReadSessionServices() {
  return FSessionManager->ReadTableServices();
}

void TKDBLocalDatabaseManager::LogEvent(int32_t EventCategory, int32_t EventFunctionCode,
                                        int32_t EventErrorCode, const KString& EventDescription) {
  FSessionManager->LogEvent(EventCategory, EventFunctionCode, EventErrorCode, EventDescription);
}

// ---- Opening and closing ---------------------------------------------------------------------

bool TKDBLocalDatabaseManager::LockDatabase(TKDBLockType DatabaseLockType) {
  // ltNone reports false, meaning that no lock was taken. Open and WithFiles keep this result to
  // know whether they have a lock to give back.
  if (DatabaseLockType == ltNone) return false;
  return FLockManager->LockObject(FDatabase, DatabaseLockType, -1);
}

void TKDBLocalDatabaseManager::UnlockDatabase(TKDBLockType DatabaseLockType) {
  if (DatabaseLockType == ltNone) return;
  FLockManager->UnlockObject(FDatabase, DatabaseLockType);
}

// Each call opens the files and asks for the lock, while the first-open work in the inner block
// runs only when the database is not open yet. The use is counted last, so an open that throws
// before then adds nothing that a later Close would have to match.
void TKDBLocalDatabaseManager::Open(TKDBLockType DatabaseLockType) {
  KString path = GetDatabasePath();
  if (!FFileManager->PathExists(path)) {
    // Another session (or process) may make the folder at the same moment: only a folder that
    // is still missing afterwards is an error, and only the session that made it warns.
    bool created = FFileManager->CreatePath(path);
    if (!created && !FFileManager->PathExists(path)) RaisePathError(path);
    if (created && !FDatabase->ReadSystemObject() && !FDatabase->ReadTemporary())
      LogEvent(
          lcWarning, FunctionOpenDatabase, 0,
          FormatText(u"The database path %s was not present on disk and was automatically created", {path}));
  }
  // An exclusive open starts by freeing the cached statements and procedures and closing the idle
  // tables, before the lock is asked for.
  if (DatabaseLockType == ltExclusive) ClearCachedManagers(true);
  try {
    FLockManager->Open();
    FCatalogManager->Open();
    bool locked = LockDatabase(DatabaseLockType);
    if (!FOpened) {
      try {
        // The read-only state passes one way, from the catalog to the database: a catalog that is
        // not read-only does not clear the flag on the container.
        if (!FDatabase->ReadReadOnly() && FCatalog->ReadReadOnly()) FDatabase->WriteReadOnly(true);
        if (!FInformationSchemaCreated) {
          // Every local database describes itself.
          if (FCreateSchemaInformation) BuildInformationSchema(*this);
          // Set after the build, so a build that threw is tried again at the next open. It is also
          // set when no information schema is wanted, and Close does not clear it, so reopening
          // does not build twice.
          FInformationSchemaCreated = true;
        }
        TKDBDatabaseManager::Open(DatabaseLockType);
        // Recovery runs inside the inner block, so a failure here gives the lock back and the open
        // fails. The removal of commit records is noexcept and cannot stop the open.
        RecoverInterruptedAlterations();
        RemoveLeftCommitRecords();
      } catch (...) {
        if (locked) UnlockDatabase(DatabaseLockType);
        throw;
      }
    }
  } catch (...) {
    // With an earlier use still counted, the files serve that use and must stay open although this
    // open failed. CloseFiles swallows its own failures, so the caller receives the error that
    // stopped the open.
    if (FUseCount == 0) CloseFiles();
    throw;
  }
  // Opens and closes pair up: after two opens the count is 2, the first unforced Close takes it to
  // 1 and returns, and the second takes it to 0 and does the real work.
  ++FUseCount;
  OpenStatementCaches();
}

void TKDBLocalDatabaseManager::RemoveLeftCommitRecords() noexcept {
  try {
    // Removing a record deletes a file, so a read-only database is left as it is, and so is one
    // whose file manager is virtual only.
    if (FDatabase->ReadReadOnly() || FFileManager->ReadVirtualOnly()) return;
    for (const KString& record :
         RemoveUnnamedCommitRecords(*FFileManager, AddTrailingBackslash(GetDatabasePath())))
      LogEvent(lcWarning, FunctionOpenDatabase, 0,
               FormatText(u"The commit record %s was named by no journal and was removed", {record}));
  } catch (...) {
    // Left for the next open: a record no journal names changes nothing.
  }
}

void TKDBLocalDatabaseManager::CloseFiles() {
  // Nothing here may stop the rest: the files go whatever failed before.
  try {
    // Each close has its own try block, so a catalog that fails to close does not keep the lock
    // file open. No unlock is needed here, because the failure path in Open has already given back
    // the lock it took.
    FCatalogManager->Close();
  } catch (...) {
  }
  try {
    // A database in memory with session isolation belongs to one session, so its lock file is
    // dropped rather than left for others. Close makes the same choice.
    if (FDatabase->ReadInMemory() && FDatabase->ReadSessionIsolation())
      FLockManager->Drop();
    else
      FLockManager->Close();
  } catch (...) {
  }
}

void TKDBLocalDatabaseManager::Close(bool ForceClose) {
  // The steps below can lead back into Close, and the flag makes such a nested call return before
  // it touches the use count.
  if (FClosing) return;
  TKDBFlagGuard closing(FClosing);
  if (!FOpened) return;
  if (FUseCount > 0) --FUseCount;
  // A close that arrives during a reset only lowers the count, because the managers being walked
  // by that reset must not be torn down under it. ForceClose overrides the count but not this
  // rule.
  if (FResetting || (!ForceClose && FUseCount > 0)) return;
  // The steps run one after another even when an earlier one failed, and Raise at the end reports
  // the failure. The order goes from the users of the files to the files themselves.
  TKDBFirstFailure steps;
  // The rollback comes first because it needs the tables, the catalog and the lock that the later
  // steps take away.
  if (FDatabase->ReadObjectState().Contains(osInTransaction)) steps.Run([this] { Rollback(); });
  steps.Run([this] {
    // Prepared scripts, procedures and statements are reset before the cursors, and the registries
    // close after both, so that a manager is not closed while something still works through it.
    ResetPreparedManagers();
    // Open cursors give back their table and view managers before these close under them.
    ResetCursors();
    FRoutineManagers->CloseAll();
    FViewManagers->CloseAll();
    FTableManagers->CloseAll();
  });
  // With false the idle tables are not closed again; CloseAll above has already dealt with the
  // registry.
  steps.Run([this] { ClearCachedManagers(false); });
  steps.Run([this] { CloseStatementCaches(); });
  steps.Run([this] { TKDBDatabaseManager::Close(true); });
  // The prepared managers gave their routines back; anything left goes before the lock file.
  steps.Run([this] { FOpenRoutines.reset(); });
  steps.Run([this] { DropAllTemporaryViews(); });
  steps.Run([this] { DropAllTemporaryTables(); });
  // Close is not told which lock Open took, so it reads the database's lock state. Exclusive is
  // tested first, then shared, and holding neither means there is nothing to release. This must
  // precede closing the lock file.
  steps.Run([this] {
    if (!FLockManager->ReadOpened()) return;
    if (FDatabase->ReadLockState().Contains(lsExclusiveLocked))
      UnlockDatabase(ltExclusive);
    else if (FDatabase->Locked(ltShared))
      UnlockDatabase(ltShared);
  });
  steps.Run([this] { FCatalogManager->Close(); });
  steps.Run([this] {
    if (FDatabase->ReadInMemory() && FDatabase->ReadSessionIsolation())
      FLockManager->Drop();
    else
      FLockManager->Close();
  });
  // These are set even when steps failed, so the manager counts as closed and a second Close
  // returns at once instead of repeating the work.
  FOpened = false;
  FUseCount = 0;
  if (SharedMemoryConfiguration()) {
    // In this configuration the constructor copied no slot from the session, so the values go back
    // to zero and false and the next open does not start with those of this one.
    FLockManager->WriteSessionLockSlot(0);
    FLockManager->WriteSessionChecked(false);
  }
  try {
    // The failure is logged and still passed on, so the caller must expect Close to throw after
    // the files have been dealt with. The destructor swallows it.
    steps.Raise();
  } catch (const std::exception& E) {
    FSessionManager->LogException(E, FunctionCloseDatabase);
    throw;
  }
}

// Runs Work on the files of a database that is not open. Unlike Open it makes no folder, counts no
// use and leaves FOpened alone. The lock file is opened outside the steps: if that throws, there
// is nothing to undo yet.
void TKDBLocalDatabaseManager::WithFiles(TKDBLockType LockType, const std::function<void()>& Work) {
  ClearCachedManagers(true);
  FLockManager->Open();
  bool locked = false;
  TKDBFirstFailure steps;
  steps.Run([&] {
    FCatalogManager->Open();
    locked = LockDatabase(LockType);
    Work();
  });
  // The flag stays false when the catalog failed to open or the lock was refused, and also for
  // ltNone, so no lock is released that was not taken. Unlocking comes before the lock file
  // closes.
  if (locked) steps.Run([&] { UnlockDatabase(LockType); });
  steps.Run([this] { FCatalogManager->Close(); });
  steps.Run([this] { FLockManager->Close(); });
  steps.Raise();
}

void TKDBLocalDatabaseManager::DropSchemaObjects() {
  TKDBSchema* schema = FCatalog->ReadDefaultSchema();
  TKDBSchemaList* tables = schema->ReadTables();
  // Counting down keeps the remaining indexes valid, because each pass takes its own entry out of
  // the list.
  for (int32_t index = tables->ReadCount() - 1; index >= 0; --index) {
    auto* table = static_cast<TKDBBaseTable*>(tables->GetObject(index));
    auto* manager = static_cast<TKDBTableManager*>(FTableManagers->GetTableManager(table, true));
    // The manager drops the table's storage first, then leaves the registry, and only then is the
    // table object freed. The other way round, the manager would still refer to a freed table.
    manager->Drop(false);
    FTableManagers->Remove(table);
    std::unique_ptr<TKDBConfigObject> freed = tables->ExtractObject(table);
  }
  // Views, procedures and functions are only taken out of the catalog, with no manager asked to
  // drop anything. The temporary unique_ptr frees each object at the end of its pass.
  for (TKDBSchemaList* list : {schema->ReadViews(), schema->ReadProcedures(), schema->ReadFunctions()}) {
    for (int32_t index = list->ReadCount() - 1; index >= 0; --index)
      std::unique_ptr<TKDBConfigObject> freed = list->Extract(index);
  }
}

void TKDBLocalDatabaseManager::Drop(bool KeepContents) {
  KString path = GetDatabasePath();
  // KeepContents leaves the folder and all files untouched, and a database whose folder does not
  // exist has nothing to drop.
  if (KeepContents || !FFileManager->PathExists(path)) return;
  // Its own open uses would otherwise let the exclusive lock through as already held.
  if (FOpened) FDatabase->LockError(ltExclusive);
  ClearCachedManagers(true);
  FLockManager->Open();
  TKDBFirstFailure steps;
  bool locked = false;
  steps.Run([&] {
    FCatalogManager->Open();
    locked = LockDatabase(ltExclusive);
    // By now the lock is held and recorded. If dropping an object fails, the deletions below still
    // run, and the failure is raised at the very end.
    DropSchemaObjects();
  });
  // A lock held by another session means the files are in use: nothing may be deleted then.
  if (!locked) {
    // A second collector keeps closing failures apart, so the reason the lock was not obtained is
    // raised ahead of them.
    TKDBFirstFailure cleanup;
    cleanup.Run([this] { FCatalogManager->Close(); });
    cleanup.Run([this] { FLockManager->Close(); });
    steps.Raise();
    cleanup.Raise();
    return;
  }
  // The order below is fixed by the folder: it can only go when it is empty, so the catalog, its
  // copy and the lock file must be gone before DeletePath is tried.
  steps.Run([this] { UnlockDatabase(ltExclusive); });
  steps.Run([this] { FCatalogManager->Drop(); });
  // The catalog's drop leaves a copy behind; it is the engine's file as much as the catalog.
  steps.Run([this] { FCatalogManager->DropBackupCopy(); });
  steps.Run([this] { FLockManager->Drop(); });
  steps.Run([&] {
    // Only an empty folder goes: files the engine does not own are never deleted with it.
    if (!FFileManager->DeletePath(path) && FFileManager->PathExists(path))
      LogEvent(lcWarning, FunctionDropDatabase, 0,
               FormatText(u"The database path %s still holds other files and was not deleted", {path}));
  });
  steps.Raise();
}

void TKDBLocalDatabaseManager::Rename(const KString& NewName) {
  if (!FFileManager->PathExists(GetDatabasePath())) return;
  // The name changes while the exclusive lock is held, so a refused lock leaves the old name.
  // Without a folder on disk the call returns before this and renames nothing.
  WithFiles(ltExclusive, [&] { FDatabase->WriteName(NewName); });
}

void TKDBLocalDatabaseManager::ResetPreparedManagers() {
  // This flag is shared with ResetCursors and read by Close, so resets do not nest and a close
  // made by a manager being reset only counts down.
  if (FResetting) return;
  TKDBFlagGuard resetting(FResetting);
  TKDBFirstFailure steps;
  steps.Run([this] { ResetScriptManagers(); });
  steps.Run([this] { ResetProcedureManagers(); });
  steps.Run([this] { ResetStatementManagers(); });
  steps.Raise();
}

void TKDBLocalDatabaseManager::ResetCursors() {
  if (FResetting) return;
  TKDBFlagGuard resetting(FResetting);
  FSessionManager->ReadExecutionServices().ResetCursors(*this);
}

// The kind of the object is not examined: all three registries are asked to let go, and those that
// do not manage it do nothing.
void TKDBLocalDatabaseManager::SchemaObjectRemoved(TKDBPrivilegedSchemaObject& Object) {
  // A registry only lets go of a manager that manages this very object.
  FTableManagers->Remove(&Object);
  FViewManagers->Remove(&Object);
  FRoutineManagers->Remove(&Object);
}

// ---- Caches, catalog readings and the trace ----------------------------------------------------

void TKDBLocalDatabaseManager::ClearCachedStatementManagers(bool FreeManagers) {
  // Open can call this before OpenStatementCaches has run, so both the holder and the cache in it
  // are tested.
  if (FStatementCaches && FStatementCaches->Statements) FStatementCaches->Statements->Clear(FreeManagers);
}

void TKDBLocalDatabaseManager::ClearCachedProcedureManagers(bool FreeManagers) {
  if (FStatementCaches && FStatementCaches->Procedures) FStatementCaches->Procedures->Clear(FreeManagers);
}

void TKDBLocalDatabaseManager::ClearCachedManagers(bool FreeManagers) {
  ClearCachedStatementManagers(FreeManagers);
  ClearCachedProcedureManagers(FreeManagers);
  // Tables kept idle between statements go too: the next use opens them afresh.
  if (FreeManagers && FTableManagers) FTableManagers->CloseIdle(false);
}

void TKDBLocalDatabaseManager::StampCatalogVersion() {
  FCatalog->WriteVersion(FSessionManager->ReadEngineManager()->ReadCatalogVersion());
}

void TKDBLocalDatabaseManager::InvalidateInformationTables() {
  // The qualification is needed: inside the class the plain name finds this member, which takes no
  // argument and hides the function of the namespace.
  kdb::InvalidateInformationTables(*this);
}

// Gives 0 whenever the version cannot be had, including on a failure, so a caller cannot tell an
// error from an absent catalog. An open database is read through its catalog manager; a closed one
// has its files opened for the reading and closed again.
Currency TKDBLocalDatabaseManager::QueryCatalogVersion() {
  Currency result;
  try {
    if (FOpened) {
      FCatalogManager->BeginRead();
      result = FCatalog->ReadVersion();
      FCatalogManager->EndRead();
      return result;
    }
    // A reading never creates: no folder or no catalog file gives 0.
    if (!FFileManager->PathExists(GetDatabasePath()) ||
        !FFileManager->FileExists(FCatalogManager->ReadFullFileName(), {}))
      return Currency();
    WithFiles(ltNone, [&] { result = FCatalog->ReadVersion(); });
    return result;
  } catch (...) {
    return Currency();
  }
}

int32_t TKDBLocalDatabaseManager::QueryCatalogCharacterSet() {
  int32_t result = 0;
  try {
    if (FOpened) {
      FCatalogManager->BeginRead();
      result = FCatalogManager->ReadCharacterSet();
      FCatalogManager->EndRead();
      return result;
    }
    if (!FFileManager->PathExists(GetDatabasePath()) ||
        !FFileManager->FileExists(FCatalogManager->ReadFullFileName(), {}))
      return 0;
    // ltNone means this reading takes no database lock of its own, so another session's lock does
    // not refuse it here.
    WithFiles(ltNone, [&] { result = FCatalogManager->ReadCharacterSet(); });
    return result;
  } catch (...) {
    return 0;
  }
}

void TKDBLocalDatabaseManager::GetTraceData(KString& Result) {
  std::vector<KString> items{u"Database Objects"};
  // The walk starts at handle 0, and NextObject moves the handle and the object on until it
  // returns false. Each Describe casts to the type it can print, so objects of other types are
  // left out of the trace.
  auto walk = [&](TKDBHandleObjects& Registry, const std::function<void(TKDBHandleObject*)>& Describe) {
    int32_t handle = 0;
    TKDBHandleObject* object = nullptr;
    while (Registry.NextObject(handle, object)) Describe(object);
  };
  walk(ReadScriptManagers(), [&](TKDBHandleObject* Object) {
    if (auto* script = dynamic_cast<TKDBLocalScriptManager*>(Object))
      items.push_back(u"Script: " + script->ReadScript().ReadExpression());
  });
  walk(ReadProcedureManagers(), [&](TKDBHandleObject* Object) {
    if (auto* procedure = dynamic_cast<TKDBLocalProcedureManager*>(Object))
      items.push_back(u"Procedure: " + procedure->ReadCacheText());
  });
  walk(ReadStatementManagers(), [&](TKDBHandleObject* Object) {
    if (auto* statement = dynamic_cast<TKDBLocalStatementManager*>(Object))
      items.push_back(u"Statement: " + statement->ReadCacheText());
  });
  walk(ReadCursors(), [&](TKDBHandleObject* Object) {
    if (auto* cursor = dynamic_cast<TKDBCursor*>(Object)) items.push_back(u"Cursor: " + cursor->ReadName());
  });
  items.push_back(u"Temporary Views/Tables");
  TKDBSchema* schema = FCatalog->ReadDefaultSchema();
  TKDBSchemaList* views = schema->ReadTemporaryViews();
  for (int32_t index = 0; index < views->ReadCount(); ++index)
    items.push_back(u"View: " + static_cast<TKDBView*>(views->GetObject(index))->ReadDefinition());
  TKDBSchemaList* tables = schema->ReadTemporaryTables();
  for (int32_t index = 0; index < tables->ReadCount(); ++index)
    items.push_back(u"Table: " + tables->GetObject(index)->ReadName());
  Result.clear();
  for (const KString& item : items) {
    // The blank line goes in front of an item, not after it, so the text does not end in one: A
    // and B give A, two line ends, B. The first item is a heading and not empty, so the test holds
    // from the second item on.
    if (!Result.empty()) Result += u"\r\n\r\n";
    Result += item;
  }
}

void TKDBLocalDatabaseManager::RefreshCatalog() {
  if (!FCatalogManager->ReadOpened()) return;
  // Nothing is read between the two calls; beginning a read is itself what brings the catalog up
  // to date. A catalog that is not open is left alone, as there is no file to read from.
  FCatalogManager->BeginRead();
  FCatalogManager->EndRead();
}

void TKDBLocalDatabaseManager::LoadInformationTable(TKDBVirtualTableManager& TableManager) {
  kdb::LoadInformationTable(*this, TableManager);
}

// ---- Checks and refusals ---------------------------------------------------------------------

void TKDBLocalDatabaseManager::RaiseDatabaseError(int32_t Code, KStringView Template, const KString& Detail) {
  // The template must hold three %s, filled in this order with the type name, the database name
  // and the detail. With T, N and D, the text of error 402 begins "The T N must be open" and ends
  // in "(D)".
  throw EKDBException(Code, FormatText(Template, {FDatabase->ReadTypeName(), FDatabase->ReadName(), Detail}));
}

void TKDBLocalDatabaseManager::RaiseNotOpenError(const KString& OperationText) {
  RaiseDatabaseError(402, u"The %s %s must be open in order to perform this operation (%s)", OperationText);
}

void TKDBLocalDatabaseManager::RaiseReadOnlyError(const KString& OperationText) {
  RaiseDatabaseError(403, u"The %s %s is read-only and this operation cannot be performed (%s)",
                     OperationText);
}

void TKDBLocalDatabaseManager::RaisePathError(const KString& Path) {
  RaiseDatabaseError(401, u"The path specified for the %s %s does not exist (%s)", Path);
}

void TKDBLocalDatabaseManager::RaiseTransactionError(const KString& Msg) {
  throw EKDBException(404, u"Transaction error: " + Msg);
}

void TKDBLocalDatabaseManager::RaiseActiveTransactionError(const KString& OperationText) {
  // Built here rather than by RaiseDatabaseError because the common prefix stands before the
  // formatted part. It shares code 404 with the other transaction errors, so callers can tell them
  // apart only by the text.
  throw EKDBException(
      404,
      u"Transaction error: " +
          FormatText(u"This operation cannot be performed while the %s %s has an active transaction (%s)",
                     {FDatabase->ReadTypeName(), FDatabase->ReadName(), OperationText}));
}

void TKDBLocalDatabaseManager::RaiseNoTransactionError(const KString& OperationText) {
  throw EKDBException(
      404,
      u"Transaction error: " +
          FormatText(u"This operation cannot be performed without an active transaction on the %s %s (%s)",
                     {FDatabase->ReadTypeName(), FDatabase->ReadName(), OperationText}));
}

void TKDBLocalDatabaseManager::RaiseBackupError(const KString& Msg) {
  RaiseDatabaseError(1300, u"Error backing up the %s %s (%s)", Msg);
}

void TKDBLocalDatabaseManager::RaiseRestoreError(const KString& Msg) {
  RaiseDatabaseError(1301, u"Error restoring the %s %s (%s)", Msg);
}

void TKDBLocalDatabaseManager::RaiseSaveUpdatesError(const KString& Msg) {
  RaiseDatabaseError(1304, u"Error saving updates for the %s %s (%s)", Msg);
}

void TKDBLocalDatabaseManager::RaiseLoadUpdatesError(const KString& Msg) {
  RaiseDatabaseError(1305, u"Error loading the updates for the %s %s (%s)", Msg);
}

void TKDBLocalDatabaseManager::CheckOpen(const KString& OperationText) {
  // The checks return silently when the condition holds and throw otherwise, so an operation calls
  // them before it changes anything. OperationText ends up in the brackets of the message.
  if (!FOpened) RaiseNotOpenError(OperationText);
}

void TKDBLocalDatabaseManager::CheckReadOnly(const KString& OperationText) {
  // This looks at the container's flag, which Open may have raised from the catalog, so the answer
  // is complete only once the database has been opened.
  if (FDatabase->ReadReadOnly()) RaiseReadOnlyError(OperationText);
}

void TKDBLocalDatabaseManager::CheckNoTransaction(const KString& OperationText) {
  if (FDatabase->ReadObjectState().Contains(osInTransaction)) RaiseActiveTransactionError(OperationText);
}

void TKDBLocalDatabaseManager::CheckTransaction(const KString& OperationText) {
  if (!FDatabase->ReadObjectState().Contains(osInTransaction)) RaiseNoTransactionError(OperationText);
}

// ---- Work of later layers ----------------------------------------------------------------------

void TKDBLocalDatabaseManager::RaiseNotAvailable(KStringView Operation) {
  // The operation's name becomes part of the detail: X gives "X: not available in this engine
  // build" in the brackets. The call does not return.
  RaiseDatabaseError(9999, u"The %s %s cannot perform this operation (%s)",
                     KString(Operation) + u": not available in this engine build");
}



}  // namespace kdb
