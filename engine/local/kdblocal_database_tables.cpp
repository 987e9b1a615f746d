// The database's working interface for tables: opening a table's manager and a cursor over it,
// the registry the cursors enter, and database transactions over a list of tables with their
// cross-process locks (transaction lock from start to end, write lock during a commit).
#include "engine/base/kdberror.h"
#include "engine/base/kdbstring.h"
#include "engine/catalog/kdbconfig_catalog.h"
#include "engine/catalog/kdbconfig_schema.h"
#include "engine/catalog/kdbconfig_table.h"
#include "engine/local/kdblocal_database.h"
#include "engine/local/kdblocal_execution.h"
#include "engine/local/kdblocal_steps.h"
#include "engine/storage/kdbstorage_services.h"
#include "engine/storage/kdbstorage_vtablemgr.h"

namespace kdb {

namespace {

// Runs Work; a failure is written to the session's log under FunctionCode and passes on.
template <typename Work>
auto Logged(TKDBLocalSessionManager& Session, int32_t FunctionCode, Work&& Do) -> decltype(Do()) {
  try {
    return Do();
  } catch (const std::exception& E) {
    Session.LogException(E, FunctionCode);
    throw;
  }
}

}  // namespace

// ---- Cursor registry ---------------------------------------------------------------------------

void TKDBLocalDatabaseManager::RegisterCursor(TKDBHandleObject& Cursor) {
  FSessionManager->ReadCursors().AddObject(&Cursor, false);
  FCursors->SetObject(&Cursor);
}

void TKDBLocalDatabaseManager::UnregisterCursor(TKDBHandleObject& Cursor) {
  FCursors->ClearObject(&Cursor);
  FSessionManager->ReadCursors().RemoveObject(&Cursor, false);
}

// ---- Opening tables ----------------------------------------------------------------------------

void TKDBLocalDatabaseManager::CloseOpenedManager(TKDBSchemaObjectManager& Manager) {
  try {
    Manager.Close(false, true, true);
  } catch (...) {
    // The failure that made the caller give the manager back is the one worth reporting.
  }
}

TKDBSchemaObjectManager* TKDBLocalDatabaseManager::OpenTableManager(const KString& SchemaName,
                                                                    const KString& TableName,
                                                                    bool Exclusive) {
  // Privileges come from both files: a role granted or revoked by another session counts at the
  // next open here, as a grant on the table does.
  TReadBracket configuration(*FSessionManager->ReadConfigManager());
  TReadBracket reading(*FCatalogManager);
  TKDBUser* user = FSessionManager->ReadCurrentUser();
  TKDBSchema* schema =
      SchemaName.empty()
          ? FCatalog->ReadDefaultSchema()
          : static_cast<TKDBSchema*>(FCatalog->ReadSchemas()->FindByName(SchemaName, user, true));
  TKDBConfigObject* found = FCatalog->FindVirtualTable(schema, TableName, user, true, true);
  TKDBLockType lockType = Exclusive ? ltExclusive : ltShared;
  TKDBSchemaObjectManager* manager = nullptr;
  bool checkChanges = true;
  if (auto* table = dynamic_cast<TKDBBaseTable*>(found)) {
    if (!table->ReadReadOnly() && FDatabase->ReadReadOnly()) table->WriteReadOnly(true);
    if (table->ReadMaintenance()) {
      // A maintenance copy belongs to this session alone: no lock guards it.
      manager = FTableManagers->GetTableManager(table, true);
      manager->Open(true);
    } else {
      manager = FTableManagers->Open(table, lockType);
    }
  } else {
    auto* view = static_cast<TKDBPrivilegedSchemaObject*>(found);
    manager = FViewManagers->Open(view, lockType);
    checkChanges = !view->ReadTemporary();
  }
  auto* tableManager = dynamic_cast<TKDBVirtualTableManager*>(manager);
  if (checkChanges && tableManager != nullptr) {
    TKDBFirstFailure steps;
    steps.Run([&] { tableManager->CheckForChanges(true); });
    steps.Run([&] { tableManager->UnlockObject(ltRead); });
    try {
      steps.Raise();
    } catch (...) {
      CloseOpenedManager(*manager);
      throw;
    }
  }
  return manager;
}

TKDBCursor* TKDBLocalDatabaseManager::OpenCursor(const KString& SchemaName, const KString& TableName,
                                                 bool OpenReadOnly, bool OpenExclusive, bool Indexed) {
  TKDBSchemaObjectManager* manager = OpenTableManager(SchemaName, TableName, OpenExclusive);
  try {
    auto* tableManager = dynamic_cast<TKDBVirtualTableManager*>(manager);
    if (tableManager == nullptr) {
      // A view: the view layer runs its query and hands out a cursor over the result, which
      // holds the use of the view's manager this call took.
      std::unique_ptr<TKDBCursor> cursor = FSessionManager->ReadExecutionServices().CreateViewCursor(
          *manager, TableName, OpenReadOnly, OpenExclusive, Indexed);
      if (cursor == nullptr) RaiseNotAvailable(u"OPEN TABLE of a view");
      return cursor.release();
    }
    bool readOnly = OpenReadOnly || manager->ReadSchemaObject()->ReadReadOnly();
    // The cursor registers itself with this database; the registry owns it from now on.
    std::unique_ptr<TKDBCursor> cursor = FSessionManager->ReadExecutionServices().CreateCursor(
        *tableManager, TableName, readOnly, OpenExclusive, Indexed);
    if (cursor == nullptr)
      throw EKDBException(1011, u"An error occurred with the cursor " + TableName +
                                    u" (no cursor implementation is registered)");
    return cursor.release();
  } catch (...) {
    CloseOpenedManager(*manager);
    throw;
  }
}

TKDBCursor* TKDBLocalDatabaseManager::OpenTable(const KString& SchemaName, const KString& TableName,
                                                bool OpenReadOnly, bool OpenExclusive) {
  return Logged(*FSessionManager, FunctionOpenTable, [&] {
    CheckOpen(FormatText(u"OPEN TABLE %s", {TableName}));
    if (OpenExclusive) ClearCachedManagers(true);
    return OpenCursor(SchemaName, TableName, OpenReadOnly, OpenExclusive, true);
  });
}

TKDBCursor* TKDBLocalDatabaseManager::OpenQueryTable(const KString& SchemaName, const KString& TableName,
                                                     bool OpenReadOnly) {
  return Logged(*FSessionManager, FunctionOpenTable, [&] {
    CheckOpen(FormatText(u"OPEN TABLE %s", {TableName}));
    return OpenCursor(SchemaName, TableName, OpenReadOnly, false, false);
  });
}

// ---- Transaction tables ------------------------------------------------------------------------

TKDBSchemaList& TKDBLocalDatabaseManager::TransactionTables() const {
  return *FCatalog->ReadDefaultSchema()->ReadTransactionTables();
}

void TKDBLocalDatabaseManager::BuildTransactionTables(const TKDBStringsArray& TableNames) {
  TKDBSchemaList& list = TransactionTables();
  list.Clear();
  TKDBSchema* schema = FCatalog->ReadDefaultSchema();
  TKDBSchemaList* tables = schema->ReadTables();
  if (TableNames.empty()) {
    for (TKDBConfigObject* table : tables->Items()) list.Add(table);
  } else {
    TKDBUser* user = FSessionManager->ReadCurrentUser();
    for (const KString& name : TableNames) {
      TKDBConfigObject* table = tables->FindByName(name, user, true);
      // A table named twice takes part (and is locked) once.
      bool listed = false;
      for (TKDBConfigObject* item : list.Items()) listed = listed || item == table;
      if (!listed) list.Add(table);
    }
  }
  list.Sort([](TKDBConfigObject* Item1, TKDBConfigObject* Item2) {
    int32_t slot1 = static_cast<TKDBBaseTable*>(Item1)->ReadLockSlot();
    int32_t slot2 = static_cast<TKDBBaseTable*>(Item2)->ReadLockSlot();
    return slot1 < slot2 ? -1 : (slot1 > slot2 ? 1 : 0);
  });
}

void TKDBLocalDatabaseManager::ClearTransactionTables() {
  TransactionTables().Clear();
}

void TKDBLocalDatabaseManager::LockTransactionTables(TKDBLockType LockType, int32_t LockTimeout) {
  TKDBSchemaList& list = TransactionTables();
  if (!FLockManager->ReadFileManager()->ReadExclusiveFileAccess() &&
      list.ReadCount() == FCatalog->ReadDefaultSchema()->ReadTables()->ReadCount()) {
    FLockManager->LockObject(FDatabase, LockType, LockTimeout);
    return;
  }
  int32_t locked = 0;
  try {
    for (; locked < list.ReadCount(); ++locked)
      FLockManager->LockObject(static_cast<TKDBBaseTable*>(list.GetObject(locked)), LockType, LockTimeout);
  } catch (...) {
    while (locked > 0) {
      try {
        FLockManager->UnlockObject(static_cast<TKDBBaseTable*>(list.GetObject(--locked)), LockType);
      } catch (...) {
        // The lock that failed is the error worth reporting.
      }
    }
    throw;
  }
}

void TKDBLocalDatabaseManager::UnlockTransactionTables(TKDBLockType LockType) {
  if (FDatabase->ReadLockState().Contains(lsTransactionLocked)) {
    FLockManager->UnlockObject(FDatabase, LockType);
    return;
  }
  TKDBSchemaList& list = TransactionTables();
  TKDBFirstFailure steps;
  for (int32_t index = list.ReadCount() - 1; index >= 0; --index)
    steps.Run(
        [&] { FLockManager->UnlockObject(static_cast<TKDBBaseTable*>(list.GetObject(index)), LockType); });
  steps.Raise();
}

// ---- Transactions ------------------------------------------------------------------------------

void TKDBLocalDatabaseManager::StartTransaction(const TKDBStringsArray& TableNames, int32_t LockTimeout) {
  Logged(*FSessionManager, FunctionStartTransaction, [&] {
    // Without the database's files nothing could be locked or started.
    CheckOpen(FormatText(u"START TRANSACTION ON %s", {FDatabase->ReadName()}));
    CheckNoTransaction(FormatText(u"START TRANSACTION ON %s", {FDatabase->ReadName()}));
    TReadBracket reading(*FCatalogManager);
    try {
      BuildTransactionTables(TableNames);
      LockTransactionTables(ltTransaction, LockTimeout);
      try {
        FDatabase->StartTransaction();
        FTableManagers->StartTransaction();
      } catch (...) {
        // Table managers that started already keep nothing: they roll back with the rest.
        TKDBFirstFailure undo;
        undo.Run([this] { FTableManagers->Rollback(); });
        undo.Run([this] { FDatabase->EndTransaction(); });
        undo.Run([this] { UnlockTransactionTables(ltTransaction); });
        throw;
      }
    } catch (...) {
      ClearTransactionTables();
      throw;
    }
  });
}

void TKDBLocalDatabaseManager::Commit(bool Flush, bool KeepLocks) {
  Logged(*FSessionManager, FunctionCommit, [&] {
    CheckTransaction(FormatText(u"COMMIT ON %s", {FDatabase->ReadName()}));
    LockTransactionTables(ltWrite, -1);
    TKDBFirstFailure commit;
    commit.Run([&] { FTableManagers->Commit(Flush || FSessionManager->ReadFlushWrites()); });
    commit.Run([this] { UnlockTransactionTables(ltWrite); });
    commit.Raise();
    if (KeepLocks) return;
    FDatabase->EndTransaction();
    TKDBFirstFailure end;
    end.Run([this] { UnlockTransactionTables(ltTransaction); });
    end.Run([this] { FTableManagers->CloseAllUnused(); });
    ClearTransactionTables();
    end.Raise();
  });
}

void TKDBLocalDatabaseManager::Rollback() {
  Logged(*FSessionManager, FunctionRollback, [&] {
    CheckTransaction(FormatText(u"ROLLBACK ON %s", {FDatabase->ReadName()}));
    // Every step runs so that no lock or table state outlives the transaction.
    TKDBFirstFailure steps;
    steps.Run([this] { FTableManagers->Rollback(); });
    steps.Run([this] { FDatabase->EndTransaction(); });
    steps.Run([this] { UnlockTransactionTables(ltTransaction); });
    steps.Run([this] { FTableManagers->CloseAllUnused(); });
    ClearTransactionTables();
    steps.Raise();
  });
}

}  // namespace kdb
