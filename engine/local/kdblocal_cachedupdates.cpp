// Cached updates: the hidden cache session and the manager that makes, fills and reads the
// published cache tables. The cache table is a copy of the source table's columns and indexes
// only: its edits must not run the source's triggers or checks against the cache database, and
// they reach the real table (where those do run) when the recorded updates are replayed there.
#include "engine/local/kdblocal_cachedupdates.h"

#include <vector>

#include "engine/base/kdbenv.h"
#include "engine/base/kdberror.h"
#include "engine/base/kdbstring.h"
#include "engine/catalog/kdbconfig_constraint.h"
#include "engine/catalog/kdbconfig_index.h"
#include "engine/catalog/kdbconfig_schema.h"
#include "engine/catalog/kdbconfig_table.h"
#include "engine/local/kdblocal_database.h"
#include "engine/storage/kdbstorage_tablemgr.h"

namespace kdb {

namespace {

const KString CachedUpdatesDatabaseName = u"__Cursor__Cache";

}  // namespace

// ---- The cache session -------------------------------------------------------------------------

TKDBCachedUpdatesSessionManager::TKDBCachedUpdatesSessionManager(
    TKDBEngineManager* EngineManagerToUse, TKDBExecutionServices* ExecutionServicesToUse)
    : TKDBLocalSessionManager(EngineManagerToUse, false, false, ExecutionServicesToUse) {}

TKDBCachedUpdatesSessionManager::~TKDBCachedUpdatesSessionManager() {
  try {
    Close();
  } catch (...) {
    // Nothing is left to undo: the session's files are in memory and go with it.
  }
}

TKDBCachedUpdatesManager* TKDBCachedUpdatesSessionManager::GetCachedUpdatesManager() {
  return nullptr;
}

void TKDBCachedUpdatesSessionManager::OpenFiles() {
  TKDBLocalSessionManager::OpenFiles();
  TKDBDatabaseContainer* database = ReadConfig()->ReadCacheDatabase();
  // Process, session handle and name: no two cache sessions share the database's files.
  bool modified = ReadConfig()->ReadModified();
  database->WritePath(AddTrailingBackslash(ReadProcessName()) +
                      AddTrailingBackslash(IntToKStr(ReadHandle())) + AddTrailingBackslash(ReadName()) +
                      CachedUpdatesDatabaseName);
  ReadConfig()->WriteModified(modified);
  FCreatingCacheDatabase = true;
  try {
    FCacheDatabaseManager = static_cast<TKDBLocalDatabaseManager*>(GetDatabaseManager(database));
    FCacheDatabaseManager->Open(ltShared);
  } catch (...) {
    FCreatingCacheDatabase = false;
    FCacheDatabaseManager = nullptr;
    throw;
  }
  FCreatingCacheDatabase = false;
}

void TKDBCachedUpdatesSessionManager::CloseFiles() {
  std::exception_ptr failure;
  if (FCacheDatabaseManager != nullptr) {
    try {
      if (FCacheDatabaseManager->ReadOpened()) FCacheDatabaseManager->Close(true);
      FDroppingCacheDatabase = true;
      PushCurrentUser();
      SetCurrentUser(ReadConfig()->ReadSystemUser());
      try {
        FCacheDatabaseManager->Drop(false);
      } catch (...) {
        PopCurrentUser();
        throw;
      }
      PopCurrentUser();
    } catch (...) {
      failure = std::current_exception();
    }
    FDroppingCacheDatabase = false;
    FCacheDatabaseManager = nullptr;
  }
  TKDBLocalSessionManager::CloseFiles();
  if (failure) std::rethrow_exception(failure);
}

void TKDBCachedUpdatesSessionManager::LoginSystemUser() {
  SetCurrentUser(ReadConfig()->ReadSystemUser());
}

void TKDBCachedUpdatesSessionManager::LogoutSystemUser() {
  SetCurrentUser(nullptr);
}

// ---- The manager -------------------------------------------------------------------------------

TKDBCachedUpdatesManager::TKDBCachedUpdatesManager(TKDBEngineManager* EngineManagerToUse,
                                                   TKDBLocalSessionManager* SessionManagerToUse)
    : FEngineManager(EngineManagerToUse),
      FSessionManager(SessionManagerToUse),
      FCacheSessionManager(std::make_unique<TKDBCachedUpdatesSessionManager>(
          FEngineManager, &FSessionManager->ReadExecutionServices())) {}

TKDBCachedUpdatesManager::~TKDBCachedUpdatesManager() {
  try {
    Close();
  } catch (...) {
    // The cache session's files are memory files: nothing outlives it.
  }
}

void TKDBCachedUpdatesManager::Open() {
  if (FOpened) return;
  // The owning session's layers (database managers, stores) serve the cache session too.
  FCacheSessionManager->WriteManagerFactory(FSessionManager->ReadManagerFactory());
  TKDBLocalSessionEngineManagerSettings& settings = FCacheSessionManager->ReadSettings();
  settings.WriteCharacterSet(FSessionManager->ReadCharacterSet());
  settings.WriteConfigMemory(true);
  settings.WriteConfigMemorySessionIsolation(true);
  settings.WriteLogCategories(0);
  FCacheSessionManager->Open(Environment->ReadComputerName() + u":" + IntToKStr(Environment->ReadProcessID()),
                             u"CacheManager", u"Cache Manager Session");
  try {
    FCacheSessionManager->LoginSystemUser();
  } catch (...) {
    try {
      FCacheSessionManager->Close();
    } catch (...) {
    }
    throw;
  }
  FOpened = true;
}

void TKDBCachedUpdatesManager::Close() {
  if (!FOpened) return;
  FOpened = false;
  FCacheSessionManager->LogoutSystemUser();
  FCacheSessionManager->Close();
}

void TKDBCachedUpdatesManager::RaiseCachingError(TKDBCursor& Cursor, const KString& Msg) {
  throw EKDBException(1307,
                      FormatText(u"Error caching updates for the cursor %s (%s)", {Cursor.ReadName(), Msg}));
}

void TKDBCachedUpdatesManager::CheckPrimaryKey(TKDBCursor& Cursor) {
  int32_t number = Cursor.ReadIndexes().GetIndexNumberForType(TKDBCursorIndex::IndexTypePrimaryKey);
  bool usable = number >= 0;
  if (usable) {
    TKDBCursorIndexColumns& columns = Cursor.ReadIndexes().GetIndex(number)->ReadIndexColumns();
    // The hidden row id's key (one column, the table's first) names no row across copies.
    usable = columns.ReadCount() > 1 ||
             (columns.ReadCount() == 1 && columns.GetIndexColumn(0)->ReadSourceColumn()->ReadPosition() != 0);
  }
  if (!usable)
    RaiseCachingError(
        Cursor, u"Cursor does not have access to a primary key for the underlying table, view, or query");
}

std::unique_ptr<TKDBCursor> TKDBCachedUpdatesManager::StartCachingCursor(TKDBCursor& CursorToCache,
                                                                         TKDBBaseTable& SourceTable) {
  CheckPrimaryKey(CursorToCache);
  Open();
  TKDBLocalDatabaseManager& database = *FCacheSessionManager->ReadCacheDatabaseManager();
  TKDBBaseTable* table = database.BeginCreateTemporaryTable(CursorToCache.ReadName(), false);
  try {
    KString name = table->ReadName();
    KString internalName = table->ReadInternalName();
    table->Assign(&SourceTable, false);
    table->WriteName(name);
    table->WriteInternalName(internalName);
    table->WriteTemporary(true);
    table->WriteTemporaryForSession(false);
    table->ReadTriggers()->Clear();
    // Keys stay (the primary key orders the copy and names rows in the recorded updates);
    // checks and foreign keys are the real table's, enforced when the updates reach it.
    std::vector<TKDBConfigObject*> dropped;
    for (TKDBConfigObject* item : table->ReadConstraints()->Items()) {
      auto* constraint = static_cast<TKDBConstraint*>(item);
      int32_t type = constraint->ReadConstraintType();
      if (type != ConstraintTypePrimaryKey && type != ConstraintTypeUnique) dropped.push_back(item);
    }
    for (TKDBConfigObject* item : table->ReadIndexes()->Items()) {
      auto* index = static_cast<TKDBIndex*>(item);
      if (index->ReadIndexType() != IndexTypeForeignKey) continue;
      index->WriteOwnerConstraint(nullptr);
      index->WriteIndexType(IndexTypeIndex);
    }
    for (TKDBConfigObject* item : dropped) table->ReadConstraints()->ExtractObject(item);
    table->WriteIsPublished(false);
    table->WriteIsPublished(true);
    table->WriteCached(true);
  } catch (...) {
    database.CancelCreateTemporaryTable(table);
    throw;
  }
  database.EndCreateTemporaryTable(table);
  std::unique_ptr<TKDBCursor> cursor;
  try {
    cursor.reset(database.OpenTable(KString(), table->ReadName(), false, true));
    // The copy shows what the cursor showed: its columns (the table's keep their ids in the
    // copy) and its order.
    TKDBCursorColumns& shown = cursor->ReadCursorColumns();
    shown.Clear();
    for (int32_t index = 0; index < CursorToCache.ReadCursorColumns().ReadCount(); ++index) {
      std::unique_ptr<TKDBCursorColumn> column = shown.CreateObject();
      column->Assign(*CursorToCache.ReadCursorColumns().GetCursorColumn(index), false);
      column->ClearDependencies();
      shown.Add(column.release());
    }
    cursor->WriteActiveIndex(CursorToCache.ReadActiveIndex());
  } catch (...) {
    cursor.reset();
    try {
      database.RemoveTemporaryTable(table);
    } catch (...) {
    }
    throw;
  }
  return cursor;
}

TKDBTableManager& TKDBCachedUpdatesManager::CacheTableManager(TKDBVirtualTableManager& CacheTable) {
  auto* manager = dynamic_cast<TKDBTableManager*>(&CacheTable);
  if (manager == nullptr)
    throw EKDBException(1307,
                        FormatText(u"Error caching updates for the cursor %s (%s)",
                                   {CacheTable.ReadSchemaObject()->ReadName(), u"The cache is not a table"}));
  return *manager;
}

void TKDBCachedUpdatesManager::LoadCursor(TKDBCursor& CursorToCache, TKDBCursor& CacheCursor,
                                          TKDBVirtualTableManager& CacheTable) {
  TKDBTableManager& manager = CacheTableManager(CacheTable);
  auto* table = static_cast<TKDBBaseTable*>(manager.ReadSchemaObject());
  table->WriteLoadingCache(true);
  struct TLoaded {
    TKDBBaseTable* Table;
    ~TLoaded() { Table->WriteLoadingCache(false); }
  } loaded{table};
  CacheCursor.Empty(false);
  TKDBMemoryStream stream(CursorToCache.ReadCharacterSet());
  CursorToCache.SaveToStream(stream, false);
  stream.WritePosition(0);
  CacheCursor.LoadFromStream(stream, 0);
  // The copying is no edit of the user's: what it logged goes.
  manager.EmptyUpdates();
}

void TKDBCachedUpdatesManager::GetUpdatesForCursor(TKDBVirtualTableManager& CacheTable,
                                                   TKDBMemoryStream& TargetStream, bool WriteSize) {
  CacheTableManager(CacheTable).SaveUpdatesToStream(TargetStream, WriteSize);
}

void TKDBCachedUpdatesManager::DiscardUpdatesForCursor(TKDBVirtualTableManager& CacheTable) {
  CacheTableManager(CacheTable).EmptyUpdates();
}

void TKDBCachedUpdatesManager::EndCachingCursor(std::unique_ptr<TKDBCursor> CacheCursor,
                                                TKDBVirtualTableManager& CacheTable) {
  auto* table = static_cast<TKDBBaseTable*>(CacheTable.ReadSchemaObject());
  // The cursor held the table's one use: freeing it closes the manager and drops the files.
  CacheCursor.reset();
  TKDBLocalDatabaseManager* database = FCacheSessionManager->ReadCacheDatabaseManager();
  if (!FOpened || database == nullptr) return;
  std::exception_ptr failure;
  try {
    database->ReadTableManagers().Remove(table);
  } catch (...) {
    failure = std::current_exception();
  }
  // The table leaves the catalog also when its manager could not be removed.
  database->RemoveTemporaryTable(table);
  if (failure) std::rethrow_exception(failure);
}

// ---- The owning session's side -----------------------------------------------------------------

TKDBCachedUpdatesManager* TKDBLocalSessionManager::GetCachedUpdatesManager() {
  // Opened by the first cursor that starts caching: a refused start costs no cache session.
  if (!FCachedUpdatesManager)
    FCachedUpdatesManager = std::make_unique<TKDBCachedUpdatesManager>(ReadEngineManager(), this);
  return FCachedUpdatesManager.get();
}

void TKDBLocalSessionManager::CloseCachedUpdatesManager() {
  if (!FCachedUpdatesManager) return;
  std::unique_ptr<TKDBCachedUpdatesManager> manager = std::move(FCachedUpdatesManager);
  manager->Close();
}

}  // namespace kdb
