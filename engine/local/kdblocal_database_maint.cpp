// Table maintenance on the database manager: REPAIR, VERIFY and OPTIMIZE TABLE over the stored
// tables of the Default schema. Repair holds the table exclusively for the whole check; verify
// holds it shared with its read lock around the check; optimize holds it exclusively from the
// row copy until its new files have replaced the old ones, so no other writer's change can fall
// between the two.
#include "engine/base/kdberror.h"
#include "engine/base/kdbstring.h"
#include "engine/catalog/kdbconfig_catalog.h"
#include "engine/catalog/kdbconfig_database.h"
#include "engine/catalog/kdbconfig_index.h"
#include "engine/catalog/kdbconfig_schema.h"
#include "engine/catalog/kdbconfig_table.h"
#include "engine/local/kdblocal_database.h"
#include "engine/local/kdblocal_session.h"
#include "engine/storage/kdbstorage_exchange.h"
#include "engine/storage/kdbstorage_tablemgr.h"

namespace kdb {

namespace {

template <typename Work>
void MaintenanceQuietly(Work&& Do) noexcept {
  try {
    Do();
  } catch (...) {
  }
}

}  // namespace

TKDBBaseTable* TKDBLocalDatabaseManager::BeginTableMaintenance(KStringView Template,
                                                               const KString& TableName) {
  KString operation = FormatText(Template, {TableName});
  CheckOpen(operation);
  CheckReadOnly(operation);
  CheckNoTransaction(operation);
  ClearCachedManagers(true);
  FCatalogManager->BeginRead();
  try {
    // Stored tables only: a session table, result table or working copy is not found.
    auto* table = static_cast<TKDBBaseTable*>(FCatalog->FindTable(
        FCatalog->ReadDefaultSchema(), TableName, FSessionManager->ReadCurrentUser(), true, false));
    return table;
  } catch (...) {
    MaintenanceQuietly([&] { FCatalogManager->EndRead(); });
    throw;
  }
}

void TKDBLocalDatabaseManager::CheckTableMaintenance(KStringView Template, TKDBBaseTable* Table) {
  FSessionManager->CheckPrivilege(FDatabase, PrivilegeMaintain, FormatText(Template, {Table->ReadName()}));
  if (!IsSystemUser()) Table->CheckSystemObject();
}

bool TKDBLocalDatabaseManager::CheckTable(const KString& TableName, bool StructureOnly, bool Repair) {
  KStringView operation = Repair ? u"REPAIR TABLE %s" : u"VERIFY TABLE %s";
  TKDBBaseTable* table = BeginTableMaintenance(operation, TableName);
  bool found = false;
  try {
    CheckTableMaintenance(operation, table);
    if (Repair) table->StartRepair();
    try {
      auto* manager =
          dynamic_cast<TKDBTableManager*>(FTableManagers->OpenTable(table, Repair ? ltExclusive : ltShared));
      if (manager == nullptr) throw EKDBException(100, u"The table has no table files");
      bool readLocked = false;
      try {
        FSessionManager->VerifyStatusMessage(0, table, KString());
        try {
          if (!Repair) readLocked = manager->LockObject(ltRead);
          bool done = manager->Verify(found, Repair, StructureOnly);
          FSessionManager->VerifyStatusMessage(done ? 2 : 1, table, KString());
        } catch (...) {
          MaintenanceQuietly([&] { FSessionManager->VerifyStatusMessage(1, table, KString()); });
          throw;
        }
      } catch (...) {
        if (readLocked) MaintenanceQuietly([&] { manager->UnlockObject(ltRead); });
        MaintenanceQuietly([&] { manager->Close(false, true, true); });
        throw;
      }
      if (readLocked) manager->UnlockObject(ltRead);
      manager->Close(false, true, true);
    } catch (...) {
      if (Repair) table->EndRepair();
      throw;
    }
    if (Repair) table->EndRepair();
  } catch (...) {
    MaintenanceQuietly([&] { FCatalogManager->EndRead(); });
    throw;
  }
  FCatalogManager->EndRead();
  return found;
}

bool TKDBLocalDatabaseManager::RepairTable(const KString& TableName, bool StructureOnly) {
  return CheckTable(TableName, StructureOnly, true);
}

bool TKDBLocalDatabaseManager::VerifyTable(const KString& TableName, bool StructureOnly) {
  return CheckTable(TableName, StructureOnly, false);
}

void TKDBLocalDatabaseManager::OptimizeTable(const KString& TableName, const KString& IndexName,
                                             bool BackupFiles) {
  KStringView operation = u"OPTIMIZE TABLE %s";
  TKDBBaseTable* table = BeginTableMaintenance(operation, TableName);
  try {
    TKDBIndexes* indexes = table->ReadIndexes();
    TKDBIndex* indexToUse = IndexName.empty()
                                ? indexes->GetIndex(indexes->GetIndexNumberForType(IndexTypePrimaryKey))
                                : static_cast<TKDBIndex*>(indexes->FindByName(IndexName, true));
    CheckTableMaintenance(operation, table);
    bool done = false;
    FSessionManager->OptimizeStatusMessage(0, table);
    try {
      OptimizeTableFiles(table, indexToUse, BackupFiles, done);
    } catch (...) {
      MaintenanceQuietly([&] { FSessionManager->OptimizeStatusMessage(1, table); });
      throw;
    }
    FSessionManager->OptimizeStatusMessage(done ? 2 : 1, table);
  } catch (...) {
    MaintenanceQuietly([&] { FCatalogManager->EndRead(); });
    throw;
  }
  FCatalogManager->EndRead();
}

void TKDBLocalDatabaseManager::OptimizeTableFiles(TKDBBaseTable* Table, TKDBIndex* IndexToUse,
                                                  bool BackupFiles, bool& Done) {
  TKDBBaseTable* copy = CreateMaintenanceTable(Table);
  TKDBTableManager* manager = TableManagerOf(Table);
  bool locked = false;
  try {
    // Held from the first row copied to the last name exchanged: a write in between would be
    // missing from the new files.
    locked = manager->LockObject(ltExclusive);
    manager->Open(false);
    TKDBTableManager* copyManager = nullptr;
    try {
      // Files a killed run left under the copy's name are no part of it.
      TableManagerOf(copy)->Drop(true);
      copyManager = dynamic_cast<TKDBTableManager*>(FTableManagers->OpenTable(copy, ltExclusive));
      if (copyManager == nullptr) throw EKDBException(100, u"The working copy has no table files");
      Done = manager->Optimize(*copyManager, IndexToUse);
    } catch (...) {
      if (copyManager != nullptr) MaintenanceQuietly([&] { copyManager->Close(false, true, true); });
      MaintenanceQuietly([&] { manager->Close(false, true, false); });
      throw;
    }
    copyManager->Close(false, true, true);
    manager->Close(false, true, false);
    ClearCachedManagers(true);
    TKDBTableManager* copyFiles = TableManagerOf(copy);
    if (Done) {
      const TKDBEngineManagerSettings& settings = ReadSessionSettings();
      KString folder = AddTrailingBackslash(GetDatabasePath());
      std::vector<KString> extensions = {settings.ReadRowExtension(), settings.ReadIndexExtension()};
      if (manager->HasBlobColumns()) extensions.push_back(settings.ReadBlobExtension());
      // The published updates are not rewritten: the table keeps its log file as it is.
      std::vector<TKDBFileSwap> swaps;
      for (const KString& extension : extensions)
        swaps.push_back(
            {folder + Table->ReadInternalName() + extension, folder + copy->ReadInternalName() + extension});
      ExchangeTableFiles(*FFileManager, FileExchangeMarkerName(swaps.front().RealName), swaps,
                         settings.ReadCopyExtension(), Table->ReadCheckSum(), false);
      if (!BackupFiles) manager->DropBackupCopy(true, true, manager->HasBlobColumns(), false);
    }
    // Whatever of the copy's files is left (all of them when it stopped).
    copyFiles->Drop(true);
  } catch (...) {
    MaintenanceQuietly([&] { TableManagerOf(copy)->Drop(true); });
    MaintenanceQuietly([&] { FTableManagers->Remove(copy); });
    Table->WriteMaintaining(false);
    MaintenanceQuietly([&] { RemoveTemporaryTable(copy); });
    if (locked) MaintenanceQuietly([&] { manager->UnlockObject(ltExclusive); });
    throw;
  }
  FTableManagers->Remove(copy);
  Table->WriteMaintaining(false);
  RemoveTemporaryTable(copy);
  if (locked) manager->UnlockObject(ltExclusive);
}

}  // namespace kdb
