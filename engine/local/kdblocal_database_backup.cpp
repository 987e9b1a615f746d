// Backup, restore and compare of a whole database. A backup is written under the backup name
// plus ".Tmp", made durable, and only then takes the final name (an older file of that name is
// deleted just before). A restore never writes into a table's own files: each table's parts are
// read into the fresh files of a working copy, which then replace the table's files through the
// kill-safe exchange, so a table always holds either all its former rows or all restored ones.
#include <algorithm>

#include "engine/base/kdbdatetime.h"
#include "engine/base/kdbenginemgr.h"
#include "engine/base/kdberror.h"
#include "engine/base/kdbstring.h"
#include "engine/base/kdbstring_collation.h"
#include "engine/catalog/kdbconfig_catalog.h"
#include "engine/catalog/kdbconfig_schema.h"
#include "engine/catalog/kdbconfig_table.h"
#include "engine/local/kdblocal_backupfile.h"
#include "engine/local/kdblocal_database.h"
#include "engine/local/kdblocal_steps.h"
#include "engine/local/kdblocal_store.h"
#include "engine/storage/kdbstorage_exchange.h"
#include "engine/storage/kdbstorage_tablemgr.h"

namespace kdb {

namespace {

constexpr KStringView BackupTemporaryExtension = u".Tmp";

template <typename TWork>
void BackupQuietly(TWork&& Work) noexcept {
  try {
    Work();
  } catch (...) {
  }
}

}  // namespace

std::vector<TKDBBaseTable*> TKDBLocalDatabaseManager::BatchTableList() const {
  std::vector<TKDBBaseTable*> tables;
  for (TKDBConfigObject* item : FCatalog->ReadDefaultSchema()->ReadBatchTables()->Items()) {
    auto* table = static_cast<TKDBBaseTable*>(item);
    // A session's own tables live and die with it: they are no part of the database's contents.
    if (!table->ReadTemporaryForSession()) tables.push_back(table);
  }
  return tables;
}

// ---- Backup -------------------------------------------------------------------------------------

bool TKDBLocalDatabaseManager::Backup(const KString& BackupName, const KString& StoreName,
                                      const TKDBStringsArray& TablesToBackup,
                                      const KString& BackupDescription, int32_t BackupCompression,
                                      bool BackupCatalog, bool BackupCatalogOnly, bool BackupUpdates) {
  KString operation = FormatText(u"BACKUP DATABASE %s", {FDatabase->ReadName()});
  FSessionManager->CheckPrivilege(FDatabase, PrivilegeBackup, operation);
  CheckNoTransaction(operation);
  const TKDBEngineManagerSettings& settings = FSessionManager->ReadSettings();
  KString finalName = TrimBlanksAndLineBreaks(BackupName) + settings.ReadBackupExtension();
  KString temporaryName = TrimBlanksAndLineBreaks(BackupName) + KString(BackupTemporaryExtension);
  bool result = true;
  Open(ltShared);
  TKDBStoreManager* store = nullptr;
  bool transactionLocked = false;
  WithCleanup(
      [&] {
        BuildTransactionTables(TablesToBackup);
        LockTransactionTables(ltTransaction, -1);
        transactionLocked = true;
        if (!BackupCatalogOnly) BuildBatchTables(TablesToBackup);
        std::vector<TKDBBaseTable*> tables = BatchTableList();
        TKDBBackupHeader header;
        header.Description = BackupDescription;
        header.DatabaseName = FDatabase->ReadName();
        header.DatabasePath = FDatabase->ReadSystemObject() ? KString() : FDatabase->ReadPath();
        header.CreatedOn = CurrentTimeStamp(false);
        header.UserName = FSessionManager->ReadCurrentUserName();
        header.Compression = BackupCompression;
        header.HasCatalog = BackupCatalog;
        store = FSessionManager->OpenStore(StoreName, ltShared, true);
        auto* localStore = dynamic_cast<TKDBLocalStoreManager*>(store);
        if (localStore == nullptr) RaiseBackupError(u"The store is not a local store");
        store->BeginWriteFile(temporaryName);
        bool ended = false;
        try {
          TKDBFileStream& file = *localStore->ReadFileStream();
          auto withManager = [&](TKDBBaseTable* Table, const std::function<void(TKDBTableManager&)>& Work) {
            WithSharedTableManager(Table, &TKDBLocalDatabaseManager::RaiseBackupError,
                                   [&](TKDBTableManager& Manager) {
                                     Manager.BeginBatchRead();
                                     Work(Manager);
                                   });
          };
          if (BackupCatalog) {
            StampCatalogVersion();
            TKDBMemoryStream saved(FCatalog->ReadConfigCharacterSet());
            FCatalog->Save(saved, false);
            header.Catalog.assign(saved.ReadMemory(), saved.ReadMemory() + saved.ReadSize());
          }
          // First pass: every field but the tables' offsets, so the second pass writes the same
          // number of bytes and the data can follow the header at once.
          int64_t total = 0;
          for (TKDBBaseTable* table : tables)
            withManager(table, [&](TKDBTableManager& Manager) {
              table->WriteBatchSize(Manager.GetTableSize(BackupUpdates));
              total += table->ReadBatchSize();
              header.Tables.push_back({table->ReadName(), table->ReadCheckSum(), 0, table->ReadBatchSize()});
            });
          int32_t characterSet = settings.ReadCharacterSet();
          if (!WriteBackupHeader(file, characterSet, settings.ReadSignatureDigest(), header))
            RaiseBackupError(u"Error writing the header to the backup");
          TKDBTableManagerServices& services = ReadSessionServices();
          services.StartProgress();
          int64_t current = 0;
          WithCleanup(
              [&] {
                for (size_t index = 0; index < tables.size() && result; ++index) {
                  TKDBBaseTable* table = tables[index];
                  table->WriteBatchOperation(true);
                  withManager(table, [&](TKDBTableManager& Manager) {
                    table->WriteBatchOffset(file.ReadPosition());
                    header.Tables[index].Offset = table->ReadBatchOffset();
                    result = Manager.Backup(file, total, current, BackupCompression, BackupUpdates);
                  });
                }
              },
              [&] { services.EndProgress(); });
          if (!result) {
            store->CancelWriteFile();
            return;
          }
          if (!WriteBackupHeader(file, characterSet, settings.ReadSignatureDigest(), header))
            RaiseBackupError(u"Error writing the header to the backup");
          // Durable under its temporary name before an older backup of the final name goes: a
          // failure or a kill from here on leaves one complete backup on disk.
          store->EndWriteFile();
          ended = true;
          store->DeleteFile(finalName);
          store->RenameFile(temporaryName, finalName);
          ReadFileManager()->FlushPath(localStore->GetStorePath());
        } catch (...) {
          if (!ended) BackupQuietly([&] { store->CancelWriteFile(); });
          throw;
        }
      },
      [&] { EndBatchFileWrite(store, transactionLocked); });
  return result;
}

void TKDBLocalDatabaseManager::WithSharedTableManager(TKDBBaseTable* Table, TRaiseBatchError RaiseNoFiles,
                                                      const std::function<void(TKDBTableManager&)>& Work) {
  TKDBSchemaObjectManager* opened = FTableManagers->Open(Table, ltShared);
  auto* manager = dynamic_cast<TKDBTableManager*>(opened);
  WithCleanup(
      [&] {
        if (manager == nullptr) (this->*RaiseNoFiles)(u"The table has no table files");
        Work(*manager);
      },
      [&] { opened->Close(false, true, true); });
}

void TKDBLocalDatabaseManager::EndBatchFileWrite(TKDBStoreManager* Store, bool TransactionLocked) {
  if (Store != nullptr) FSessionManager->CloseStore(Store);
  ClearBatchTables();
  if (TransactionLocked) UnlockTransactionTables(ltTransaction);
  ClearTransactionTables();
  Close(false);
}

// ---- Restore ------------------------------------------------------------------------------------

bool TKDBLocalDatabaseManager::Restore(const KString& BackupName, const KString& StoreName,
                                       const TKDBStringsArray& TablesToRestore, bool RestoreCatalog,
                                       bool RestoreCatalogOnly, bool ResetPublishedTables) {
  KString operation = FormatText(u"RESTORE DATABASE %s", {FDatabase->ReadName()});
  FSessionManager->CheckPrivilege(FDatabase, PrivilegeRestore, operation);
  CheckNoTransaction(operation);
  if (!TablesToRestore.empty() && RestoreCatalog)
    RaiseRestoreError(
        u"Restoration of individual tables is not permitted when also restoring the database catalog");
  const TKDBEngineManagerSettings& settings = FSessionManager->ReadSettings();
  KString fileName = TrimBlanksAndLineBreaks(BackupName) + settings.ReadBackupExtension();
  bool result = true;
  Open(ltExclusive);
  TKDBStoreManager* store = nullptr;
  bool reading = false;
  WithCleanup(
      [&] {
        store = FSessionManager->OpenStore(StoreName, ltShared, true);
        auto* localStore = dynamic_cast<TKDBLocalStoreManager*>(store);
        if (localStore == nullptr) RaiseRestoreError(u"The store is not a local store");
        int64_t fileSize = store->BeginReadFile(fileName);
        reading = true;
        TKDBFileStream& file = *localStore->ReadFileStream();
        TKDBBackupHeader header;
        TKDBBackupHeaderState state = ReadBackupHeader(file, fileSize, settings.ReadCharacterSet(),
                                                       settings.ReadSignatureDigest(), header);
        if (state == bhForeignSignature) RaiseRestoreError(u"Invalid backup header signature");
        if (state != bhValid) RaiseRestoreError(u"Error reading the header from the backup");
        // Nothing cached may hold on to the tables a restore replaces (or the catalog it loads).
        ClearCachedManagers(true);
        FTableManagers->CloseAll();
        FTableManagers->RemoveAllUnused();
        if (RestoreCatalog) {
          if (!header.HasCatalog)
            RaiseRestoreError(u"Cannot restore the catalog, the backup does not contain a catalog");
          if (!RestoreCatalogOnly) {
            result = RestoreCatalogAndTables(file, header, ResetPublishedTables);
            return;
          }
          RestoreCatalogFrom(header.Catalog, ResetPublishedTables);
        }
        if (RestoreCatalogOnly) return;
        FCatalogManager->BeginRead();
        WithCleanup([&] { result = RestoreTables(file, header, TablesToRestore); },
                    [&] { FCatalogManager->EndRead(); });
      },
      [&] {
        BackupQuietly([&] { ClearBatchTables(); });
        BackupQuietly([&] { ClearCachedManagers(true); });
        if (store != nullptr) {
          if (reading) BackupQuietly([&] { store->EndReadFile(); });
          FSessionManager->CloseStore(store);
        }
        Close(false);
      });
  return result;
}

void TKDBLocalDatabaseManager::LoadCatalogFrom(const std::vector<uint8_t>& Catalog,
                                               bool ResetPublishedTables) {
  TKDBMemoryStream stream(FCatalog->ReadConfigCharacterSet());
  if (!Catalog.empty()) stream.Write(Catalog.data(), static_cast<int32_t>(Catalog.size()));
  stream.WritePosition(0);
  try {
    FCatalog->Load(stream);
  } catch (const EKDBException& error) {
    RaiseRestoreError(error.ErrorMsg());
  } catch (const Exception& error) {
    // The catalog's bytes do not hold what their counts say.
    RaiseRestoreError(error.Message());
  }
  if (ResetPublishedTables) ResetPublishIDs(*FCatalog->ReadDefaultSchema()->ReadTables());
  FCatalog->Validate();
  FCatalog->WriteModified(true);
}

void TKDBLocalDatabaseManager::RestoreCatalogFrom(const std::vector<uint8_t>& Catalog,
                                                  bool ResetPublishedTables) {
  FCatalogManager->BeginUpdate();
  try {
    LoadCatalogFrom(Catalog, ResetPublishedTables);
    FCatalogManager->EndUpdate();
  } catch (...) {
    BackupQuietly([&] { FCatalogManager->CancelUpdate(); });
    throw;
  }
}

bool TKDBLocalDatabaseManager::RestoreCatalogAndTables(TKDBFileStream& File, const TKDBBackupHeader& Header,
                                                       bool ResetPublishedTables) {
  // Markers of the exchanges made: each stays until the catalog file holds the definitions the
  // new files carry. Should the catalog never get there, the old files go back (here, or at the
  // next open of each table, whose catalog then still describes them).
  std::vector<KString> exchanges;
  bool result = true;
  FCatalogManager->BeginUpdate();
  try {
    LoadCatalogFrom(Header.Catalog, ResetPublishedTables);
    result = RestoreTables(File, Header, {}, &exchanges);
    if (!result) {
      // Stopped: the database stays as it was, catalog and tables alike.
      for (const KString& marker : exchanges)
        RevertFileExchange(*FFileManager, marker, ReadSessionSettings().ReadCopyExtension());
      exchanges.clear();
      // Cancel re-reads the catalog, which frees the tables the managers belong to.
      FTableManagers->CloseAll();
      FTableManagers->RemoveAllUnused();
      FCatalogManager->CancelUpdate();
      return false;
    }
    FCatalogManager->EndUpdate();
  } catch (...) {
    for (const KString& marker : exchanges)
      BackupQuietly(
          [&] { RevertFileExchange(*FFileManager, marker, ReadSessionSettings().ReadCopyExtension()); });
    // A failed EndUpdate put the catalog file back itself; the bracket still ends here.
    if (FCatalogManager->ReadUpdating()) {
      BackupQuietly([&] { FTableManagers->CloseAll(); });
      BackupQuietly([&] { FTableManagers->RemoveAllUnused(); });
      BackupQuietly([&] { FCatalogManager->CancelUpdate(); });
    }
    throw;
  }
  // Should this fail, the next open of each table finds its exchange done and ends it.
  for (const KString& marker : exchanges) BackupQuietly([&] { EndFileExchange(*FFileManager, marker); });
  return result;
}

bool TKDBLocalDatabaseManager::RestoreTables(TKDBFileStream& File, const TKDBBackupHeader& Header,
                                             const TKDBStringsArray& TablesToRestore,
                                             std::vector<KString>* KeptExchanges) {
  BuildBatchTables(TablesToRestore);
  std::vector<TKDBBaseTable*> tables = BatchTableList();
  int64_t total = 0;
  for (const TKDBBackupTableEntry& entry : Header.Tables) {
    for (TKDBBaseTable* table : tables) {
      if (!EqualsIgnoreCase(table->ReadName(), entry.Name)) continue;
      if (entry.CheckSum != table->ReadCheckSum())
        RaiseRestoreError(
            FormatText(u"The %s %s version in the backup does not match the version in the database catalog",
                       {table->ReadTypeName(), table->ReadName()}));
      table->WriteBatchOffset(entry.Offset);
      table->WriteBatchSize(entry.Size);
      total += entry.Size;
    }
  }
  TKDBTableManagerServices& services = ReadSessionServices();
  services.StartProgress();
  bool result = true;
  int64_t current = 0;
  WithCleanup(
      [&] {
        for (TKDBBaseTable* table : tables) {
          if (table->ReadBatchSize() == 0) continue;
          table->WriteBatchOperation(true);
          result = RestoreTableFiles(table, File, total, current, Header.Compression, KeptExchanges);
          if (!result) return;
        }
      },
      [&] { services.EndProgress(); });
  return result;
}

bool TKDBLocalDatabaseManager::RestoreTableFiles(TKDBBaseTable* Table, TKDBFileStream& File, int64_t Total,
                                                 int64_t& Current, int32_t Compression,
                                                 std::vector<KString>* KeptExchanges) {
  TKDBBaseTable* copy = CreateMaintenanceTable(Table);
  bool done = false;
  WithCleanup(
      [&] {
        // Files a killed run left under the copy's name are no part of it.
        TableManagerOf(copy)->Drop(true);
        auto* copyManager = dynamic_cast<TKDBTableManager*>(FTableManagers->OpenTable(copy, ltExclusive));
        if (copyManager == nullptr) RaiseRestoreError(u"The working copy has no table files");
        WithCleanup(
            [&] {
              File.Seek(Table->ReadBatchOffset(), orBeginning);
              done = copyManager->Restore(File, Total, Current, Compression);
            },
            [&] { copyManager->Close(false, true, true); });
        if (!done) return;
        const TKDBEngineManagerSettings& settings = ReadSessionSettings();
        KString folder = AddTrailingBackslash(GetDatabasePath());
        TKDBTableManager* manager = TableManagerOf(Table);
        bool blobs = manager->HasBlobColumns();
        bool published = manager->IsPublished();
        // Every kind takes part: one the table no longer has leaves its stray file as a backup
        // copy, and the old files of the others become the backup copies.
        std::vector<TKDBFileSwap> swaps;
        auto add = [&](const KString& Extension, bool Present) {
          swaps.push_back({folder + Table->ReadInternalName() + Extension,
                           Present ? folder + copy->ReadInternalName() + Extension : KString()});
        };
        add(settings.ReadRowExtension(), true);
        add(settings.ReadIndexExtension(), true);
        add(settings.ReadBlobExtension(), blobs);
        add(settings.ReadPublishExtension(), published);
        KString marker = FileExchangeMarkerName(swaps.front().RealName);
        ExchangeTableFiles(*FFileManager, marker, swaps, settings.ReadCopyExtension(), Table->ReadCheckSum(),
                           KeptExchanges != nullptr);
        if (KeptExchanges != nullptr) KeptExchanges->push_back(marker);
      },
      [&] {
        // Whatever of the copy's files is left (all of them when the restore stopped or failed).
        BackupQuietly([&] { TableManagerOf(copy)->Drop(true); });
        BackupQuietly([&] { FTableManagers->Remove(copy); });
        Table->WriteMaintaining(false);
        RemoveTemporaryTable(copy);
      });
  return done;
}

// ---- Compare ------------------------------------------------------------------------------------

bool TKDBLocalDatabaseManager::Compare(TKDBLocalDatabaseManager& TargetDatabaseManager,
                                       char16_t StatementTerminator) {
  Open(ltShared);
  WithCleanup(
      [&] {
        TargetDatabaseManager.Open(ltShared);
        WithCleanup(
            [&] {
              TKDBSchema* source = FCatalog->ReadDefaultSchema();
              TKDBSchema* target = TargetDatabaseManager.ReadCatalog()->ReadDefaultSchema();
              source->ReadSchemaDifference()->Build(source->ReadSchemaObjects(), target->ReadSchemaObjects(),
                                                    StatementTerminator);
              MarkInformationTableForReload(u"SchemaDifference");
            },
            [&] { TargetDatabaseManager.Close(false); });
      },
      [&] { Close(false); });
  return true;
}

}  // namespace kdb
