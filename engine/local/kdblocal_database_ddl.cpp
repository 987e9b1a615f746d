// Definition changes of tables on the database manager: CREATE [TEMPORARY] TABLE, ALTER TABLE
// with its working copy and file rebuild, DROP, RENAME and EMPTY TABLE, and the temporary
// tables a database drops when it closes. Stored definitions change only inside the catalog
// file's update bracket, so another session or process sees a change whole or not at all; a
// failed change leaves the catalog file, the table files and every lock as they were.
#include <algorithm>

#include "engine/base/kdbdatetime.h"
#include "engine/base/kdbenv.h"
#include "engine/base/kdberror.h"
#include "engine/base/kdbstring.h"
#include "engine/base/kdbstring_literal.h"
#include "engine/catalog/kdbconfig_catalog.h"
#include "engine/catalog/kdbconfig_database.h"
#include "engine/catalog/kdbconfig_schema.h"
#include "engine/catalog/kdbconfig_table.h"
#include "engine/local/kdblocal_database.h"
#include "engine/local/kdblocal_services.h"
#include "engine/local/kdblocal_steps.h"
#include "engine/storage/kdbstorage_exchange.h"
#include "engine/storage/kdbstorage_tablemgr.h"

namespace kdb {

namespace {

KString DdlText(KStringView Template, const KString& Name) {
  return FormatText(Template, {Name});
}

// Runs Work and swallows its failure: clean-up on a path whose own failure is on its way.
template <typename Work>
void DdlQuietly(Work&& Do) noexcept {
  try {
    Do();
  } catch (...) {
  }
}

bool IsSessionTable(const TKDBBaseTable* Table) {
  return Table->ReadTemporaryForSession() && !Table->ReadMaintenance();
}

bool IsNotStored(const TKDBBaseTable* Table) {
  return Table->ReadTemporary() || Table->ReadTemporaryForSession();
}

// An alteration that writes every row anew; the others keep the row file.
bool RebuildsRows(const TKDBAlterStates& State) {
  return State.Contains(asRebuild) && (State.Contains(asRebuildAll) || State.Contains(asRebuildRows));
}

// An alteration that makes every file of the table anew, rows in a new order included.
bool RebuildsAll(const TKDBAlterStates& State) {
  return State.Contains(asRebuild) && State.Contains(asRebuildAll);
}

}  // namespace

// ---- Shared steps --------------------------------------------------------------------------------

void TKDBLocalDatabaseManager::KeepNewObject(std::unique_ptr<TKDBConfigObject> NewObject) {
  FNewObjects.push_back(std::move(NewObject));
}

std::unique_ptr<TKDBConfigObject> TKDBLocalDatabaseManager::TakeNewObject(TKDBConfigObject* NewObject) {
  auto found =
      std::find_if(FNewObjects.begin(), FNewObjects.end(),
                   [&](const std::unique_ptr<TKDBConfigObject>& Kept) { return Kept.get() == NewObject; });
  if (found == FNewObjects.end()) return nullptr;
  std::unique_ptr<TKDBConfigObject> taken = std::move(*found);
  FNewObjects.erase(found);
  return taken;
}

bool TKDBLocalDatabaseManager::IsSystemUser() const {
  return FSessionManager->IsSystemUser(nullptr);
}

void TKDBLocalDatabaseManager::CheckDefinitionChange(const KString& OperationText) {
  CheckOpen(OperationText);
  CheckReadOnly(OperationText);
  CheckNoTransaction(OperationText);
}

TKDBBaseTable* TKDBLocalDatabaseManager::FindTableForChange(const KString& TableName) {
  TKDBSchema* schema = FCatalog->ReadDefaultSchema();
  // Result tables and working copies carry generated names and belong to whoever made them:
  // they are no targets of these statements.
  for (TKDBConfigObject* item : schema->ReadTemporaryTables()->Items()) {
    auto* table = static_cast<TKDBBaseTable*>(item);
    if (IsSessionTable(table) && EqualsIgnoreCase(table->ReadName(), TableName)) return table;
  }
  return static_cast<TKDBBaseTable*>(
      FCatalog->FindTable(schema, TableName, FSessionManager->ReadCurrentUser(), true, false));
}

TKDBBaseTable* TKDBLocalDatabaseManager::BeginTableChange(const KString& Operation, const KString& TableName,
                                                          bool& Session) {
  CheckOpen(Operation);
  CheckReadOnly(Operation);
  FCatalogManager->BeginUpdate();
  TKDBBaseTable* found = nullptr;
  try {
    found = FindTableForChange(TableName);
  } catch (...) {
    FCatalogManager->CancelUpdate();
    throw;
  }
  Session = IsSessionTable(found);
  // A session table is not stored in the catalog file.
  if (Session) FCatalogManager->CancelUpdate();
  return found;
}

TKDBTableManager* TKDBLocalDatabaseManager::TableManagerOf(TKDBBaseTable* Table) {
  auto* manager = dynamic_cast<TKDBTableManager*>(FTableManagers->GetTableManager(Table, true));
  if (manager == nullptr)
    throw EKDBException(100,
                        FormatText(u"There is an error in the metadata for the %s %s (%s)",
                                   {Table->ReadTypeName(), Table->ReadName(), u"it has no table files"}));
  return manager;
}

void TKDBLocalDatabaseManager::MarkInformationTableForReload(KStringView TableName) {
  TKDBSchema* information = FCatalog->ReadInformationSchema();
  if (information == nullptr) return;
  if (auto* table = dynamic_cast<TKDBBaseTable*>(information->ReadTables()->FindByName(TableName, false)))
    table->WriteTableLoaded(false);
}

// ---- CREATE TABLE --------------------------------------------------------------------------------

TKDBBaseTable* TKDBLocalDatabaseManager::BeginCreateTable(const KString& NewTableName) {
  KString operation = DdlText(u"CREATE TABLE %s", NewTableName);
  CheckDefinitionChange(operation);
  FSessionManager->CheckPrivilege(FDatabase, PrivilegeCreate, operation);
  if (!IsSystemUser()) FDatabase->CheckSystemObject();
  FCatalogManager->BeginUpdate();
  try {
    std::unique_ptr<TKDBConfigObject> item =
        FCatalog->ReadDefaultSchema()->ReadTables()->GetNewObjectForOwner(FSessionManager->ReadCurrentUser());
    auto* table = static_cast<TKDBBaseTable*>(item.get());
    table->WriteName(NewTableName);
    table->WriteInternalName(NewTableName);
    // 0 when every slot is taken: refused at End, where the list's own checks run too.
    table->WriteLockSlot(FCatalog->GetNewVirtualTableLockSlot());
    table->GrantDefaultPrivileges();
    KeepNewObject(std::move(item));
    FSessionManager->CreateStatusMessage(StatusPhaseStart, table);
    return table;
  } catch (...) {
    FNewObjects.clear();
    FCatalogManager->CancelUpdate();
    throw;
  }
}

void TKDBLocalDatabaseManager::EndCreateTable(TKDBBaseTable* NewTable) {
  TKDBSchemaList* tables = FCatalog->ReadDefaultSchema()->ReadTables();
  // Slot 0 would place the table's locks on no range at all: refused like a full list.
  if (NewTable->ReadLockSlot() == 0) tables->RaiseMaximumReached();
  if (std::unique_ptr<TKDBConfigObject> owned = TakeNewObject(NewTable)) {
    try {
      tables->Add(owned.get());
      owned.release();  // the list owns it now
    } catch (...) {
      KeepNewObject(std::move(owned));
      throw;
    }
  }
  try {
    NewTable->SetCheckSum();
    TKDBTableManager* manager = TableManagerOf(NewTable);
    // Files that already carry the name become backup copies; the new files are made at the
    // first open.
    manager->CreateBackupCopy(true, true, true, true, true, false);
    manager->Drop(true);
    FCatalogManager->EndUpdate();
  } catch (...) {
    // Cancel re-reads the catalog, which frees the listed object: its manager goes first.
    DdlQuietly([&] { FTableManagers->Remove(NewTable); });
    throw;
  }
  // The files are made now rather than at the first open: a table whose files are missing
  // beside backup copies reads as an interrupted alteration at the next open of the database.
  DdlQuietly([&] { FTableManagers->OpenTable(NewTable, ltShared)->Close(false, true, true); });
  FLastCreatedTable = NewTable;
  FSessionManager->CreateStatusMessage(StatusPhaseCompleted, NewTable);
}

void TKDBLocalDatabaseManager::CancelCreateTable(TKDBBaseTable* NewTable) {
  TKDBFirstFailure failure;
  if (NewTable != nullptr)
    failure.Run([&] { FSessionManager->CreateStatusMessage(StatusPhaseNotCompleted, NewTable); });
  TakeNewObject(NewTable);
  FLastCreatedTable = nullptr;
  failure.Run([&] { FCatalogManager->CancelUpdate(); });
  failure.Raise();
}

// ---- Temporary tables ----------------------------------------------------------------------------

TKDBBaseTable* TKDBLocalDatabaseManager::BeginCreateTemporaryTable(const KString& TableName,
                                                                   bool SessionScope) {
  if (SessionScope) {
    KString operation = DdlText(u"CREATE TEMPORARY TABLE %s", TableName);
    CheckOpen(operation);
    CheckReadOnly(operation);
    if (!IsSystemUser()) FDatabase->CheckSystemObject();
  }
  TKDBSchemaList* list = FCatalog->ReadDefaultSchema()->ReadTemporaryTables();
  std::unique_ptr<TKDBConfigObject> item = list->GetNewObjectForOwner(FSessionManager->ReadCurrentUser());
  auto* table = static_cast<TKDBBaseTable*>(item.get());
  // The temporary list marks its items temporary, whose files go when their manager closes:
  // a session table keeps its rows until it is dropped.
  table->WriteTemporary(!SessionScope);
  table->WriteTemporaryForSession(SessionScope);
  if (!TableName.empty()) table->WriteName(SessionScope ? TableName : list->GetUniqueName(TableName));
  // Computer, process, thread, tick and database: no two sessions or processes share files.
  KString prefix = Environment->ReadComputerName() + IntToKStr(Environment->ReadProcessID()) +
                   IntToKStr(Environment->ReadThreadID()) +
                   IntToKStr(static_cast<int64_t>(Environment->ReadTickCount())) + FDatabase->ReadName();
  table->WriteInternalName(list->GetUniqueInternalName(prefix));
  if (table->ReadName().empty()) table->WriteName(table->ReadInternalName());
  table->GrantDefaultPrivileges();
  KeepNewObject(std::move(item));
  if (SessionScope) {
    try {
      FSessionManager->CreateStatusMessage(StatusPhaseStart, table);
    } catch (...) {
      TakeNewObject(table);
      throw;
    }
  }
  return table;
}

void TKDBLocalDatabaseManager::EndCreateTemporaryTable(TKDBBaseTable* NewTable) {
  TKDBSchemaList* list = FCatalog->ReadDefaultSchema()->ReadTemporaryTables();
  if (std::unique_ptr<TKDBConfigObject> owned = TakeNewObject(NewTable)) {
    try {
      list->Add(owned.get());
      owned.release();
    } catch (...) {
      KeepNewObject(std::move(owned));
      throw;
    }
  }
  // The list marks what it takes temporary: a session table keeps its rows until it is dropped.
  if (NewTable->ReadTemporaryForSession()) NewTable->WriteTemporary(false);
  if (NewTable->ReadTemporaryForSession()) {
    MarkInformationTableForReload(u"TemporaryTables");
    FSessionManager->CreateStatusMessage(StatusPhaseCompleted, NewTable);
  }
}

void TKDBLocalDatabaseManager::CancelCreateTemporaryTable(TKDBBaseTable* NewTable) {
  if (NewTable != nullptr && NewTable->ReadTemporaryForSession())
    DdlQuietly([&] { FSessionManager->CreateStatusMessage(StatusPhaseNotCompleted, NewTable); });
  TakeNewObject(NewTable);
}

void TKDBLocalDatabaseManager::RemoveTemporaryTable(TKDBBaseTable*& ExistingTable) {
  if (ExistingTable == nullptr) return;
  TKDBBaseTable* table = ExistingTable;
  ExistingTable = nullptr;
  std::unique_ptr<TKDBConfigObject> removed =
      FCatalog->ReadDefaultSchema()->ReadTemporaryTables()->ExtractObject(table);
}

// ---- ALTER TABLE ---------------------------------------------------------------------------------

TKDBBaseTable* TKDBLocalDatabaseManager::BeginAlterTable(const KString& ExistingTableName) {
  KString operation = DdlText(u"ALTER TABLE %s", ExistingTableName);
  CheckOpen(operation);
  CheckReadOnly(operation);
  FCatalogManager->BeginUpdate();
  TKDBBaseTable* found = nullptr;
  try {
    found = FindTableForChange(ExistingTableName);
    FSessionManager->AlterStatusMessage(StatusPhaseStart, found, KString());
    if (!IsSessionTable(found)) {
      CheckNoTransaction(operation);
      FSessionManager->CheckPrivilege(FDatabase, PrivilegeAlter,
                                      DdlText(u"ALTER TABLE %s", found->ReadName()));
    }
    // The structure of a system table is the engine's: not even the system user alters it.
    found->CheckSystemObject();
  } catch (...) {
    TKDBBaseTable* none = nullptr;
    DdlQuietly([&] { CancelAlterTable(found, none); });
    throw;
  }
  return found;
}

TKDBBaseTable* TKDBLocalDatabaseManager::CreateMaintenanceTable(TKDBBaseTable* ExistingTable) {
  TKDBSchemaList* list = FCatalog->ReadDefaultSchema()->ReadTemporaryTables();
  std::unique_ptr<TKDBConfigObject> item = list->GetNewObjectForOwner(FSessionManager->ReadCurrentUser());
  auto* copy = static_cast<TKDBBaseTable*>(item.get());
  copy->WriteTemporaryForSession(true);
  copy->WriteMaintenance(true);
  copy->WriteTemporaryMaintenance(ExistingTable->ReadTemporaryForSession());
  copy->Assign(ExistingTable, true);
  copy->AssignCheckSum(ExistingTable->ReadCheckSum());
  // A stored table's copy lies beside its files under a name its next open knows, so that what
  // a killed run leaves is cleared there; only one run at a time holds the table to make it. A
  // session table's copy goes to the shared temporary folder under a name no one else takes.
  KString work = WorkingCopyName(ExistingTable->ReadName());
  if (!ExistingTable->ReadTemporaryForSession() && list->FindByInternalName(work, false) == nullptr) {
    copy->WriteInternalName(work);
  } else {
    KString prefix = Environment->ReadComputerName() + IntToKStr(Environment->ReadProcessID()) +
                     IntToKStr(Environment->ReadThreadID()) +
                     IntToKStr(static_cast<int64_t>(Environment->ReadTickCount())) + FDatabase->ReadName();
    copy->WriteInternalName(list->GetUniqueInternalName(prefix));
  }
  // A session table's copy would share its name in the same list.
  if (list->FindByName(copy->ReadName(), false) != nullptr) copy->WriteName(copy->ReadInternalName());
  list->Add(item.get());  // on failure item still owns the copy
  item.release();
  // The temporary list marks what it takes temporary, and a temporary table's files go when its
  // manager closes: the working copy's must last until the swap.
  copy->WriteTemporary(false);
  for (TKDBConfigObject* column : copy->ReadColumns()->Items()) {
    auto* typed = static_cast<TKDBColumn*>(column);
    typed->WriteOldPosition(typed->ReadPosition());
    typed->WriteAlterRestartIdentity(false);
  }
  ExistingTable->WriteMaintaining(true);
  return copy;
}

bool TKDBLocalDatabaseManager::RebuildTable(TKDBBaseTable* ExistingTable, TKDBBaseTable* NewTable,
                                            KString& ExchangeMarker) {
  TKDBTableManager* existing = TableManagerOf(ExistingTable);
  TKDBAlterStates state = NewTable->ReadAlterState();
  bool all = RebuildsAll(state);
  bool rows = RebuildsRows(state);
  bool ok = true;
  bool indexes = state.Contains(asRebuildIndexes);
  existing->Open(false);
  TKDBTableManager* copy = nullptr;
  try {
    // Rewritten rows keep their numbers: the index file stays unless an index's entries change.
    if (rows && !all && !existing->IndexEntriesKept(*NewTable)) indexes = true;
    // Files a killed run left under the copy's name are no part of it.
    TableManagerOf(NewTable)->Drop(true);
    copy = dynamic_cast<TKDBTableManager*>(FTableManagers->OpenTable(NewTable, ltExclusive));
    if (copy == nullptr) throw EKDBException(100, u"The working copy has no table files");
    if (all) {
      // Every live row into the copy's files, each column from the column it was, converted to
      // its new type; the copy's indexes and constraints are built and checked as the rows go in.
      ok = existing->Alter(*copy);
    } else {
      // Only the files whose contents change are made anew. Rewritten rows keep their numbers,
      // so the index entries stay right; the checks of changed constraints read the rows as
      // they are written, or in place when the row file stays.
      if (rows)
        ok = existing->AlterRows(*copy);
      else if (state.Contains(asConstraintsAltered) &&
               (state.Contains(asCheckConstraintAdded) || state.Contains(asCheckConstraintAltered)))
        ok = existing->AlterCheckConstraints(*NewTable);
      if (ok && indexes) ok = existing->AlterIndexes(*copy);
      if (ok && indexes) ok = existing->AlterConstraints(*copy);
      if (ok && state.Contains(asRebuildUpdates)) ok = existing->AlterPublishedUpdates(*copy);
    }
    if (ok && rows && state.Contains(asIdentityColumnsAltered)) ok = copy->AlterIdentityColumns(*NewTable);
    if (ok) copy->Write(true);
  } catch (...) {
    if (copy != nullptr) DdlQuietly([&] { copy->Close(true, true, true); });
    DdlQuietly([&] { existing->Close(false, true, false); });
    DdlQuietly([&] { TableManagerOf(NewTable)->Drop(true); });
    DdlQuietly([&] { FTableManagers->Remove(NewTable); });
    throw;
  }
  copy->Close(false, true, true);
  existing->Close(false, true, false);
  ClearCachedManagers(true);
  TKDBTableManager* copyFiles = TableManagerOf(NewTable);
  if (!ok) {
    copyFiles->Drop(true);
    FTableManagers->Remove(NewTable);
    return false;
  }
  // Each real name is exchanged with its new file in one step; the old files become the backup
  // copies. The exchange stays open (its marker kept) until the catalog holds the new structure:
  // a kill before that puts the old files back at the next open, a kill after it keeps the new.
  const TKDBEngineManagerSettings& settings = ReadSessionSettings();
  KString folder =
      AddTrailingBackslash(IsNotStored(ExistingTable) ? settings.ReadTempTablesPath() : GetDatabasePath());
  KString realBase =
      folder + (IsNotStored(ExistingTable) ? ExistingTable->ReadInternalName() : ExistingTable->ReadName());
  KString copyBase = folder + NewTable->ReadInternalName();
  std::vector<TKDBFileSwap> swaps;
  auto swap = [&](const KString& Extension) {
    swaps.push_back({realBase + Extension, copyBase + Extension});
  };
  // The row file comes first: its name names the exchange.
  if (rows) swap(settings.ReadRowExtension());
  if (all || indexes) swap(settings.ReadIndexExtension());
  if (rows) swap(settings.ReadBlobExtension());
  if (all || state.Contains(asRebuildUpdates)) swap(settings.ReadPublishExtension());
  KString marker = FileExchangeMarkerName(realBase + settings.ReadRowExtension());
  try {
    ExchangeTableFiles(*FFileManager, marker, swaps, settings.ReadCopyExtension(), NewTable->ReadCheckSum(),
                       true);
  } catch (...) {
    DdlQuietly([&] { copyFiles->Drop(true); });
    DdlQuietly([&] { FTableManagers->Remove(NewTable); });
    throw;
  }
  ExchangeMarker = marker;
  // Nothing of the copy is left under its own names; its manager goes.
  DdlQuietly([&] { copyFiles->Drop(true); });
  FTableManagers->Remove(NewTable);
  return true;
}

void TKDBLocalDatabaseManager::EndAlterTable(TKDBBaseTable* ExistingTable, TKDBBaseTable*& NewTable) {
  auto log = [&](KStringView Template) {
    DdlQuietly([&] {
      FSessionManager->ReadTableServices().LogMessage(
          FormatText(Template, {ExistingTable->ReadTypeName(), ExistingTable->ReadName(),
                                DateTimeToSQLText(CurrentTimeStamp(false), true)}));
    });
  };
  log(u"Alteration of the %s %s started at %s");
  TKDBTableManager* manager = nullptr;
  bool locked = false;
  // The marker of the file exchange a rebuild left open until the catalog takes the new
  // structure (empty: the files were not exchanged).
  KString exchange;
  try {
    NewTable->Validate();
    // The copy's files are made from its definition, and its checksum describes them: every
    // key constraint has its index first, and indexes of dropped ones are gone. The checksum
    // tells the next open which way a recorded exchange goes, so it must differ from the old
    // one whenever an index does.
    if (NewTable->ReadAlterState().Contains(asRebuild)) TKDBTableManager::PrepareAlteredIndexes(*NewTable);
    // Before any file is made: the copy's files carry the new structure's checksum.
    NewTable->SetCheckSum();
    manager = TableManagerOf(ExistingTable);
    locked = manager->LockObject(ltExclusive);
    TKDBAlterStates state = NewTable->ReadAlterState();
    // An added or altered CHECK constraint or NOT NULL column is checked against every row,
    // whatever else the statement drops: rows that break it refuse the alteration.
    bool checkRows = state.Contains(asConstraintsAltered) &&
                     (state.Contains(asCheckConstraintAdded) || state.Contains(asCheckConstraintAltered));
    bool ok = true;
    if (state.Contains(asRebuild)) {
      ok = RebuildTable(ExistingTable, NewTable, exchange);
    } else if (state.Contains(asColumnsAltered) || state.Contains(asIdentityColumnsAltered) ||
               (state.Contains(asConstraintsAltered) &&
                (state.Contains(asCheckConstraintAdded) || state.Contains(asCheckConstraintAltered) ||
                 state.Contains(asCheckConstraintDropped)))) {
      if (checkRows) {
        manager->Open(false);
        try {
          ok = manager->AlterCheckConstraints(*NewTable);
        } catch (...) {
          DdlQuietly([&] { manager->Close(false, true, false); });
          throw;
        }
        manager->Close(false, true, false);
      }
      // No file changes shape: the statement caches still hold the old definition.
      ClearCachedManagers(true);
    }
    // An identity restart that keeps the row file goes to it with the header rewrite below, once
    // the catalog holds the new definition.
    bool rowsRebuilt = RebuildsRows(state);
    bool restartIdentity = !rowsRebuilt && state.Contains(asIdentityColumnsAltered);
    // Column position and seed of each identity column to restart.
    std::vector<std::pair<int32_t, int32_t>> restarts;
    if (restartIdentity) {
      TKDBColumns* columns = NewTable->ReadColumns();
      for (int32_t position = 0; position < columns->ReadCount(); ++position) {
        TKDBColumn* column = columns->GetColumn(position);
        if (column->ReadIdentity() && column->ReadAlterRestartIdentity())
          restarts.emplace_back(position, column->ReadSeedValue());
      }
    }
    if (ok) {
      bool alterBackupFiles = NewTable->ReadAlterBackupFiles();
      uint32_t newCheckSum = NewTable->ReadCheckSum();
      uint32_t oldCheckSum = ExistingTable->ReadCheckSum();
      int32_t position = ExistingTable->ReadPosition();
      KString name = ExistingTable->ReadName();
      NewTable->ResetConstraintTables();
      NewTable->Decompile();
      // The copy's flags are its own: the existing table stays what it was.
      bool temporaryForSession = ExistingTable->ReadTemporaryForSession();
      KString internalName = ExistingTable->ReadInternalName();
      ExistingTable->Assign(NewTable, true);
      ExistingTable->AssignCheckSum(newCheckSum);
      RemoveTemporaryTable(NewTable);
      ExistingTable->WritePosition(position);
      ExistingTable->WriteName(name);
      ExistingTable->WriteInternalName(internalName);
      ExistingTable->WriteTemporaryForSession(temporaryForSession);
      ExistingTable->WriteMaintaining(false);
      ExistingTable->ResetConstraintTables();
      ExistingTable->Decompile();
      ExistingTable->Compile();
      ExistingTable->Validate();
      ExistingTable->DecompileDependentViews();
      try {
        // A session table's definition is not stored: its bracket ends without a write.
        FCatalogManager->EndUpdate();
        // The replaced files go only now: until the catalog holds the new definition they are
        // what a failure puts back.
        if (!exchange.empty() && RebuildsAll(state)) {
          KString ended = exchange;
          exchange.clear();
          // Should this fail, the next open of the table finds the exchange done and ends it.
          DdlQuietly([&] { EndFileExchange(*FFileManager, ended); });
          if (!alterBackupFiles) DdlQuietly([&] { manager->DropBackupCopy(true, true, true, true); });
        } else if (!exchange.empty() || newCheckSum != oldCheckSum || restartIdentity) {
          // The headers still carry the old checksum: the open accepts it while they are
          // rewritten. A stored table's files kept beside exchanged ones are rewritten while the
          // exchange is still recorded: the open below, or should it fail the next one, finishes
          // the exchange, rewrites their headers and only then ends it. The catalog holds the new
          // structure by now: the old files are no longer what a failure puts back.
          KString ended = exchange;
          bool recorded = !exchange.empty() && !IsNotStored(ExistingTable);
          if (recorded) exchange.clear();
          ExistingTable->StartUpdatingCheckSum();
          try {
            manager->Open(false);
            try {
              // The next insert takes the seed plus the increment.
              for (const auto& [position, seed] : restarts)
                manager->GetRowsetManager()->SetLastValue(position, seed);
              manager->RewriteHeaders();
            } catch (...) {
              DdlQuietly([&] { manager->Close(true, true, false); });
              throw;
            }
            manager->Close(false, true, false);
          } catch (...) {
            ExistingTable->EndUpdatingCheckSum();
            if (!recorded || !restarts.empty()) throw;
          }
          ExistingTable->EndUpdatingCheckSum();
          if (!ended.empty()) {
            exchange.clear();
            if (!recorded) DdlQuietly([&] { EndFileExchange(*FFileManager, ended); });
            if (!alterBackupFiles && !FileExchangePending(*FFileManager, ended))
              DdlQuietly([&] { manager->DropBackupCopy(true, true, true, true); });
          }
        }
        FSessionManager->AlterStatusMessage(StatusPhaseCompleted, ExistingTable, KString());
      } catch (...) {
        if (FCatalogManager->ReadUpdating()) {
          // EndUpdate put the catalog file back itself; Cancel re-reads it.
        } else {
          DdlQuietly([&] {
            FCatalogManager->RestoreBackupCopy();
            FCatalogManager->DropBackupCopy();
          });
        }
        throw;
      }
    } else {
      TKDBBaseTable* existing = ExistingTable;
      CancelAlterTable(existing, NewTable);
    }
    if (locked) manager->UnlockObject(ltExclusive);
    locked = false;
  } catch (...) {
    // The old files go back before anyone else may open the table; should that fail, the next
    // open puts them back, the catalog still naming the old structure.
    if (!exchange.empty())
      DdlQuietly(
          [&] { RevertFileExchange(*FFileManager, exchange, ReadSessionSettings().ReadCopyExtension()); });
    if (locked) DdlQuietly([&] { manager->UnlockObject(ltExclusive); });
    // The alteration is undone here, whatever the caller does next: no update bracket, working
    // copy or lock outlives a failed End.
    DdlQuietly([&] { CancelAlterTable(ExistingTable, NewTable); });
    log(u"Alteration of the %s %s ended at %s");
    throw;
  }
  log(u"Alteration of the %s %s ended at %s");
}

void TKDBLocalDatabaseManager::CancelAlterTable(TKDBBaseTable* ExistingTable, TKDBBaseTable*& NewTable) {
  TKDBFirstFailure failure;
  bool updating = FCatalogManager->ReadUpdating();
  if (ExistingTable != nullptr && (updating || NewTable != nullptr)) {
    failure.Run(
        [&] { FSessionManager->AlterStatusMessage(StatusPhaseNotCompleted, ExistingTable, KString()); });
    ExistingTable->WriteMaintaining(false);
  }
  if (NewTable != nullptr) failure.Run([&] { FTableManagers->Remove(NewTable); });
  failure.Run([&] { RemoveTemporaryTable(NewTable); });
  failure.Run([&] { FCatalogManager->CancelUpdate(); });
  failure.Raise();
}

void TKDBLocalDatabaseManager::RecoverInterruptedAlterations() noexcept {
  DdlQuietly([&] {
    if (FDatabase->ReadReadOnly() || FFileManager->ReadVirtualOnly()) return;
    const TKDBEngineManagerSettings& settings = ReadSessionSettings();
    KString path = AddTrailingBackslash(GetDatabasePath());
    std::vector<TKDBBaseTable*> damaged;
    FCatalogManager->BeginRead();
    DdlQuietly([&] {
      for (TKDBConfigObject* item : FCatalog->ReadDefaultSchema()->ReadTables()->Items()) {
        auto* table = static_cast<TKDBBaseTable*>(item);
        KString base = path + table->ReadName();
        for (const KString& extension : {settings.ReadRowExtension(), settings.ReadIndexExtension()}) {
          if (!FFileManager->FileExists(base + extension, {}) &&
              FFileManager->FileExists(base + extension + settings.ReadCopyExtension(), {})) {
            damaged.push_back(table);
            break;
          }
        }
      }
    });
    for (TKDBBaseTable* table : damaged) {
      DdlQuietly([&] {
        TKDBTableManager* manager = TableManagerOf(table);
        bool locked = manager->LockObject(ltExclusive);
        DdlQuietly([&] {
          KString base = path + table->ReadName();
          auto backedUp = [&](const KString& Extension) {
            return FFileManager->FileExists(base + Extension + settings.ReadCopyExtension(), {});
          };
          // Only the kinds that have a copy to go back to: the others are the old files still.
          manager->RestoreBackupCopy(true, backedUp(settings.ReadRowExtension()),
                                     backedUp(settings.ReadIndexExtension()),
                                     manager->HasBlobColumns() && backedUp(settings.ReadBlobExtension()),
                                     manager->IsPublished() && backedUp(settings.ReadPublishExtension()));
          LogEvent(lcWarning, FunctionOpenDatabase, 0,
                   FormatText(u"The files of the %s %s were restored from their backup copies after an "
                              u"interrupted alteration",
                              {table->ReadTypeName(), table->ReadName()}));
        });
        if (locked) manager->UnlockObject(ltExclusive);
      });
    }
    FCatalogManager->EndRead();
  });
}

// ---- DROP, RENAME and EMPTY TABLE ------------------------------------------------------------------

void TKDBLocalDatabaseManager::DropTable(const KString& TableName) {
  KString operation = DdlText(u"DROP TABLE %s", TableName);
  bool session = false;
  TKDBBaseTable* found = BeginTableChange(operation, TableName, session);
  std::unique_ptr<TKDBConfigObject> removed;
  FSessionManager->DropStatusMessage(StatusPhaseStart, found);
  try {
    if (!session) {
      CheckNoTransaction(operation);
      FSessionManager->CheckPrivilege(FDatabase, PrivilegeDrop, operation);
    }
    if (!IsSystemUser()) found->CheckSystemObject();
    found->CheckDependencies(u"dropped");
    TKDBTableManager* manager = TableManagerOf(found);
    bool locked = manager->LockObject(ltExclusive);
    try {
      if (manager->ReadOpened() && manager->ReadUseCount() == 0) {
        manager->WriteKeepOpen(false);
        manager->Close(true, true, false);
      }
      manager->Drop(false);
      if (session) manager->DropBackupCopy(true, true, true, true);
      found->RemoveSourceConstraints();
      TKDBSchemaList* list = session ? FCatalog->ReadDefaultSchema()->ReadTemporaryTables()
                                     : FCatalog->ReadDefaultSchema()->ReadTables();
      removed = list->ExtractObject(found);
      if (session) MarkInformationTableForReload(u"TemporaryTables");
    } catch (...) {
      if (locked) DdlQuietly([&] { manager->UnlockObject(ltExclusive); });
      throw;
    }
    if (locked) manager->UnlockObject(ltExclusive);
    FTableManagers->Remove(found);
    if (!session) FCatalogManager->EndUpdate();
  } catch (...) {
    DdlQuietly([&] { FSessionManager->DropStatusMessage(StatusPhaseNotCompleted, found); });
    if (removed) DdlQuietly([&] { FTableManagers->Remove(found); });
    if (!session) DdlQuietly([&] { FCatalogManager->CancelUpdate(); });
    throw;
  }
  DdlQuietly([&] { FSessionManager->DropStatusMessage(StatusPhaseCompleted, found); });
}

void TKDBLocalDatabaseManager::RenameTable(const KString& ExistingTableName, const KString& NewTableName) {
  KString operation = FormatText(u"RENAME TABLE %s TO %s", {ExistingTableName, NewTableName});
  bool session = false;
  TKDBBaseTable* found = BeginTableChange(operation, ExistingTableName, session);
  FSessionManager->RenameStatusMessage(StatusPhaseStart, found);
  try {
    if (!session) {
      CheckNoTransaction(operation);
      FSessionManager->CheckPrivilege(FDatabase, PrivilegeAlter, operation);
    }
    if (!IsSystemUser()) found->CheckSystemObject();
    TKDBSchemaList* list = session ? FCatalog->ReadDefaultSchema()->ReadTemporaryTables()
                                   : FCatalog->ReadDefaultSchema()->ReadTables();
    // An empty name would give files without a name: refused like any invalid one.
    if (NewTableName.empty()) found->RaiseInvalidIdentifier(NewTableName);
    found->ValidateName(NewTableName);
    list->CheckRename(found, NewTableName);
    if (session) {
      // Session tables share the stored tables' and views' name space as well.
      TKDBSchemaList* stored = FCatalog->ReadDefaultSchema()->ReadVirtualTables();
      if (stored->FindByName(NewTableName, false) != nullptr)
        throw EKDBException(400,
                            FormatText(u"The %s %s already exists", {found->ReadTypeName(), NewTableName}));
    }
    TKDBTableManager* manager = TableManagerOf(found);
    bool locked = manager->LockObject(ltExclusive);
    bool renamed = false;
    try {
      if (manager->ReadOpened() && manager->ReadUseCount() == 0) {
        manager->WriteKeepOpen(false);
        manager->Close(true, true, false);
      }
      if (!session) {
        manager->Rename(NewTableName, true, true, true, true);
        renamed = true;
      }
      found->AlterDependencies(NewTableName);
      found->WriteName(NewTableName);
      if (!session) found->WriteInternalName(NewTableName);
      if (!session) FCatalogManager->EndUpdate();
    } catch (...) {
      if (renamed) {
        // The files go back to the name the catalog file still holds.
        KString newName = NewTableName;
        DdlQuietly([&] {
          found->WriteInternalName(newName);
          manager->Rename(ExistingTableName, true, true, true, true);
        });
      }
      if (locked) DdlQuietly([&] { manager->UnlockObject(ltExclusive); });
      throw;
    }
    if (locked) manager->UnlockObject(ltExclusive);
  } catch (...) {
    DdlQuietly([&] { FSessionManager->RenameStatusMessage(StatusPhaseNotCompleted, found); });
    if (!session) DdlQuietly([&] { FCatalogManager->CancelUpdate(); });
    throw;
  }
  if (session) MarkInformationTableForReload(u"TemporaryTables");
  DdlQuietly([&] { FSessionManager->RenameStatusMessage(StatusPhaseCompleted, found); });
}

void TKDBLocalDatabaseManager::EmptyTable(const KString& ExistingTableName, bool IgnoreConstraints) {
  KString operation = DdlText(u"EMPTY TABLE %s", ExistingTableName);
  CheckOpen(operation);
  CheckReadOnly(operation);
  TKDBBaseTable* found = FindTableForChange(ExistingTableName);
  FSessionManager->EmptyStatusMessage(StatusPhaseStart, found);
  try {
    if (!IsSessionTable(found)) {
      CheckNoTransaction(operation);
      KString own = DdlText(u"EMPTY TABLE %s", found->ReadName());
      if (IgnoreConstraints)
        FSessionManager->CheckAdministrator(own);
      else
        FSessionManager->CheckPrivilege(found, PrivilegeDelete, own);
    }
    if (!IsSystemUser()) found->CheckSystemObject();
    TKDBVirtualTableManager* manager = FTableManagers->OpenTable(found, ltShared);
    bool emptied = false;
    try {
      emptied = manager->Empty(IgnoreConstraints);
    } catch (...) {
      CloseOpenedManager(*manager);
      throw;
    }
    manager->Close(false, true, true);
    FSessionManager->EmptyStatusMessage(emptied ? StatusPhaseCompleted : StatusPhaseNotCompleted, found);
  } catch (...) {
    DdlQuietly([&] { FSessionManager->EmptyStatusMessage(StatusPhaseNotCompleted, found); });
    throw;
  }
}

void TKDBLocalDatabaseManager::DropAllTemporaryTables() {
  TKDBSchemaList* list = FCatalog->ReadDefaultSchema()->ReadTemporaryTables();
  for (int32_t position = list->ReadCount() - 1; position >= 0; --position) {
    auto* table = static_cast<TKDBBaseTable*>(list->GetObject(position));
    DdlQuietly([&] {
      TKDBTableManager* manager = TableManagerOf(table);
      bool locked = manager->LockObject(ltExclusive);
      manager->Drop(false);
      manager->DropBackupCopy(true, true, true, true);
      if (locked) manager->UnlockObject(ltExclusive);
    });
    DdlQuietly([&] { FTableManagers->Remove(table); });
    std::unique_ptr<TKDBConfigObject> freed = list->Extract(position);
  }
}

}  // namespace kdb
