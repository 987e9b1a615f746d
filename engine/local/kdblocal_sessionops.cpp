// Session-level operations on whole databases and stores: dropping and renaming them, the
// selections the Configuration tables list, the store-object errors, and copying, renaming and
// deleting store files, within a store or between two.
#include "engine/base/kdbcommon_stream.h"
#include "engine/base/kdberror.h"
#include "engine/base/kdbstring.h"
#include "engine/catalog/kdbconfig_root.h"
#include "engine/local/kdblocal_database.h"
#include "engine/local/kdblocal_session.h"
#include "engine/local/kdblocal_store.h"

namespace kdb {

namespace {

// Changes to the configuration and to store files both run as bracketed steps that finish fully or
// are undone before the error goes on. Drops and renames first pass CheckConfigChange, then look
// up their object with FindForChange, and hand their steps to DefinitionChange, which saves or
// cancels the update and reports each phase. The selection setters share SelectByName, which
// validates a name, stores it in a session field and marks dependent configuration tables as
// changed. File operations run inside WithStore, which keeps the store open for the work and
// closes it on either outcome. Store failures are raised as error 1306 with a text naming the
// store.
KString StoreObjectErrorText(TKDBStore* Store, const KString& Msg) {
  return FormatText(u"Error with the %s %s (%s)", {Store->ReadTypeName(), Store->ReadName(), Msg});
}

}  // namespace

// Must run before the object is looked up and changed. The login check comes first and needs no
// configuration read; the administrator and read-only checks share one read bracket, so both judge
// the same state.
void TKDBLocalSessionManager::CheckConfigChange(const KString& Operation) {
  CheckLoggedIn(Operation);
  // Rights are judged on the configuration as the file has it now: a role granted or revoked
  // by another session counts from its next statement here.
  WithConfigRead([&] {
    CheckAdministrator(Operation);
    CheckConfigReadOnly(Operation);
  });
}

// Runs Steps and then closes a configuration update that it does not open itself, so callers must
// arrive with one under way. Obj is used again in the closing status message and therefore has to
// outlive Steps, even when Steps takes it out of its collection.
void TKDBLocalSessionManager::DefinitionChange(const KString& Operation, TKDBConfigObject* Obj, bool Rename,
                                               const std::function<void()>& Steps) {
  (void)Operation;
  auto message = [&](int32_t Phase) {
    Rename ? RenameStatusMessage(Phase, Obj) : DropStatusMessage(Phase, Obj);
  };
  message(StatusPhaseStart);
  try {
    Steps();
    // Inside the try on purpose: a failed save is cancelled and reported as not completed, just
    // like a failure in Steps.
    FConfigManager->EndUpdate();
  } catch (...) {
    message(StatusPhaseNotCompleted);
    try {
      FConfigManager->CancelUpdate();
    } catch (...) {
      // The configuration is re-read at the next bracket; the first failure is the one to report.
    }
    // Rethrows the exception from Steps or EndUpdate, since the inner handler has already finished
    // with anything CancelUpdate threw.
    throw;
  }
  message(StatusPhaseCompleted);
}

void TKDBLocalSessionManager::DropDatabase(const KString& DatabaseName, bool KeepContents) {
  KString operation = OperationText(u"DROP DATABASE %s", DatabaseName);
  CheckConfigChange(operation);
  auto* database = static_cast<TKDBDatabaseContainer*>(FindForChange(FConfig->ReadDatabases(), DatabaseName));
  // Takes ownership of the extracted container. Declared outside the lambda, it keeps the object
  // alive until DefinitionChange has sent its last message; a local inside the lambda would leave
  // that message with a dangling pointer.
  std::unique_ptr<TKDBConfigObject> dropped;
  DefinitionChange(operation, database, false, [&] {
    // The system user skips this check. Because it runs as a step, a refusal also cancels the
    // update and sends the not-completed message.
    if (!IsSystemUser(nullptr)) database->CheckSystemObject();
    // The order matters: the manager does the dropping, so it is removed only afterwards, and the
    // container leaves the configuration last because both calls need it.
    GetDatabaseManager(database)->Drop(KeepContents);
    RemoveDatabaseManager(database);
    dropped = FConfig->ReadDatabases()->ExtractObject(database);
  });
}

void TKDBLocalSessionManager::RenameDatabase(const KString& ExistingDatabaseName,
                                             const KString& NewDatabaseName) {
  KString operation = FormatText(u"RENAME DATABASE %s TO %s", {ExistingDatabaseName, NewDatabaseName});
  CheckConfigChange(operation);
  TKDBConfigObject* database = FindForChange(FConfig->ReadDatabases(), ExistingDatabaseName);
  DefinitionChange(operation, database, true, [&] {
    if (!IsSystemUser(nullptr)) database->CheckSystemObject();
    // Checked while the object still has its old name, so a rejected name leaves both name fields
    // untouched. The two writes below then keep the name and the internal name equal.
    FConfig->ReadDatabases()->CheckRename(database, NewDatabaseName);
    database->WriteName(NewDatabaseName);
    database->WriteInternalName(NewDatabaseName);
  });
}

void TKDBLocalSessionManager::DropStore(const KString& StoreName, bool KeepContents) {
  KString operation = OperationText(u"DROP STORE %s", StoreName);
  CheckConfigChange(operation);
  auto* store = static_cast<TKDBStore*>(FindForChange(FConfig->ReadStores(), StoreName));
  // Owns the store after extraction, for the same lifetime reason as in DropDatabase.
  std::unique_ptr<TKDBConfigObject> dropped;
  DefinitionChange(operation, store, false, [&] {
    if (!IsSystemUser(nullptr)) store->CheckSystemObject();
    // A remote store has nothing here to delete, and no manager can be made for it.
    if (store->ReadStoreType() != 2)
      if (auto* manager = dynamic_cast<TKDBLocalStoreManager*>(GetStoreManager(store)))
        manager->Drop(KeepContents);
    // Done for remote stores too, although the deletion above is skipped for them.
    RemoveStoreManager(store);
    dropped = FConfig->ReadStores()->ExtractObject(store);
  });
}

void TKDBLocalSessionManager::RenameStore(const KString& ExistingStoreName, const KString& NewStoreName) {
  KString operation = FormatText(u"RENAME STORE %s TO %s", {ExistingStoreName, NewStoreName});
  CheckConfigChange(operation);
  TKDBConfigObject* store = FindForChange(FConfig->ReadStores(), ExistingStoreName);
  DefinitionChange(operation, store, true, [&] {
    if (!IsSystemUser(nullptr)) store->CheckSystemObject();
    // As with databases, the new name is checked before either name field is written.
    FConfig->ReadStores()->CheckRename(store, NewStoreName);
    store->WriteName(NewStoreName);
    store->WriteInternalName(NewStoreName);
  });
}

// ---- Selections ------------------------------------------------------------------------------

void TKDBLocalSessionManager::SelectByName(KString& Selection, const KString& Name,
                                           TKDBPrivilegedConfigObjects* Visible, TKDBConfigObjects* Existing,
                                           std::initializer_list<KStringView> Tables,
                                           const KString& SettingWord) {
  // Selection refers to the caller's session field and is assigned only after the lookups, so an
  // unknown name leaves the previous selection in force. An empty name skips both lookups and
  // clears the selection. Callers pass either Visible, searched through FindVisible, or Existing,
  // searched by name alone, and null for the other.
  WithConfigRead([&] {
    if (!Name.empty()) {
      if (Visible != nullptr) FindVisible(Visible, Name);
      if (Existing != nullptr) Existing->FindByName(Name, true);
    }
    Selection = Name;
    // Tables whose rows depend on the selection are flagged here; with no configuration database
    // manager there is nothing to notify.
    if (FConfigDatabaseManager != nullptr)
      for (KStringView table : Tables) FConfigDatabaseManager->ConfigurationTableChanged(KString(table));
  });
  SetStatusMessage(SettingWord);
}

void TKDBLocalSessionManager::SetBackupsStore(const KString& StoreName) {
  SelectByName(FBackupsStore, StoreName, FConfig->ReadStores(), nullptr, {u"Backups"}, u"backups store");
}

void TKDBLocalSessionManager::SetUpdatesStore(const KString& StoreName) {
  SelectByName(FUpdatesStore, StoreName, FConfig->ReadStores(), nullptr, {u"Updates"}, u"updates store");
}

void TKDBLocalSessionManager::SetFilesStore(const KString& StoreName) {
  SelectByName(FFilesStore, StoreName, FConfig->ReadStores(), nullptr, {u"Files"}, u"files store");
}

// Migrators go in as Existing rather than Visible, so only their existence is checked. One
// selection feeds five tables, and all five are flagged.
void TKDBLocalSessionManager::SetMigrator(const KString& MigratorName) {
  SelectByName(
      FMigrator, MigratorName, nullptr, FConfig->ReadMigrators(),
      {u"MigratorParams", u"MigratorTables", u"MigratorViews", u"MigratorFunctions", u"MigratorProcedures"},
      u"migrator");
}

// ---- Store objects ---------------------------------------------------------------------------

void TKDBLocalSessionManager::RaiseStoreObjectError(TKDBStore* Store, const KString& Msg) {
  throw EKDBException(
      1306, FormatText(u"Error with the %s %s (%s)", {Store->ReadTypeName(), Store->ReadName(), Msg}));
}

void TKDBLocalSessionManager::RaiseRemoteStoreError(TKDBStore* Store) {
  throw EKDBException(
      1306, StoreObjectErrorText(Store, u"A remote store cannot be the target of a local operation"));
}

// The file message is formatted first and becomes the part in parentheses: for a.txt the text ends
// with "(Error reading from the file a.txt)".
void TKDBLocalSessionManager::RaiseStoreObjectReadError(TKDBStore* Store, const KString& FileName) {
  throw EKDBException(1306,
                      StoreObjectErrorText(Store, FormatText(u"Error reading from the file %s", {FileName})));
}

void TKDBLocalSessionManager::RaiseStoreObjectWriteError(TKDBStore* Store, const KString& FileName) {
  throw EKDBException(1306,
                      StoreObjectErrorText(Store, FormatText(u"Error writing to the file %s", {FileName})));
}

// Opens the named store with a shared lock, passes its manager and configuration object to Work,
// and closes it afterwards. Both references are meant for use during Work only. Calls may nest, as
// in a copy between stores, where the inner store closes first.
void TKDBLocalSessionManager::WithStore(const KString& StoreName,
                                        const std::function<void(TKDBStoreManager&, TKDBStore&)>& Work) {
  TKDBStoreManager* manager = OpenStore(StoreName, ltShared, false);
  try {
    // Looked up inside the try, so a failed lookup still closes the store just opened.
    auto* store = static_cast<TKDBStore*>(FConfig->ReadStores()->FindByName(StoreName, true));
    Work(*manager, *store);
  } catch (...) {
    try {
      CloseStore(manager);
    } catch (...) {
      // The work's failure is the one to report.
    }
    throw;
  }
  // Kept outside the try: a failure to close after successful work reaches the caller, and the
  // store is not closed a second time.
  CloseStore(manager);
}

void TKDBLocalSessionManager::CopyStoreFile(const KString& SourceStoreName, const KString& SourceFileName,
                                            const KString& DestFileName, const KString& DestStoreName) {
  KString operation = FormatText(u"COPY FILE %s TO %s", {SourceFileName, DestFileName});
  WithStore(SourceStoreName, [&](TKDBStoreManager& Source, TKDBStore& SourceStore) {
    // An empty destination store means the source store. Names are compared without case, so
    // "Docs" and "DOCS" take this shorter path, where the manager copies the file itself without
    // the block loop or the status and progress calls below.
    if (DestStoreName.empty() || EqualsIgnoreCase(DestStoreName, SourceStoreName)) {
      CheckPrivilege(&SourceStore, PrivilegeCreate, operation);
      Source.CopyFile(SourceFileName, DestFileName);
      return;
    }
    WithStore(DestStoreName, [&](TKDBStoreManager& Dest, TKDBStore& DestStore) {
      CheckPrivilege(&DestStore, PrivilegeCreate, operation);
      CopyFileStatusMessage(StatusPhaseStart, &SourceStore, SourceFileName);
      StartProgress();
      bool continuing = true;
      try {
        TKDBMemoryStream buffer(ReadCharacterSet());
        int64_t size = Source.BeginReadFile(SourceFileName);
        try {
          // Opened before the inner try, so if it fails only the read is cancelled, not a write
          // that never began.
          Dest.BeginWriteFile(DestFileName);
          try {
            int64_t done = 0;
            // An empty file never enters the loop, which also keeps the division by size away from
            // zero, and goes straight to EndWriteFile.
            while (continuing && done < size) {
              // The one buffer serves every block. Rewinding and emptying it stops a shorter last
              // block from carrying bytes of the block before.
              buffer.WritePosition(0);
              buffer.WriteSize(0);
              int32_t read = Source.ReadFile(buffer, TKDBLocalStoreManager::CopyBufferSize);
              // Running out of data before size is reached is an error; without this check done
              // would stop growing and the loop would not end.
              if (read <= 0) RaiseStoreObjectReadError(&SourceStore, SourceFileName);
              done += read;
              // Multiplies in 64 bits before dividing: 500 of 2000 bytes gives 50000 / 2000 = 25,
              // where dividing first would give 0. A false result asks to stop, but the current
              // block is still written before the loop ends.
              continuing = CheckProgressInterval(static_cast<int32_t>(done * 100 / size));
              // Reading left the position at the end of the block, so it goes back to the start
              // for WriteFile.
              buffer.WritePosition(0);
              if (Dest.WriteFile(buffer, read) != read) RaiseStoreObjectWriteError(&DestStore, DestFileName);
            }
            // A stop request discards the destination even if it came with the last block. No
            // exception is thrown: the read ends normally, and the caller learns of it only
            // through the not-completed message.
            continuing ? Dest.EndWriteFile() : Dest.CancelWriteFile();
          } catch (...) {
            Dest.CancelWriteFile();
            throw;
          }
        } catch (...) {
          Source.CancelReadFile();
          throw;
        }
        Source.EndReadFile();
      } catch (...) {
        CancelProgress();
        EndProgress();
        CopyFileStatusMessage(StatusPhaseNotCompleted, &SourceStore, SourceFileName);
        throw;
      }
      EndProgress();
      CopyFileStatusMessage(continuing ? StatusPhaseCompleted : StatusPhaseNotCompleted, &SourceStore,
                            SourceFileName);
    });
  });
}

void TKDBLocalSessionManager::RenameStoreFile(const KString& StoreName, const KString& FileName,
                                              const KString& NewFileName) {
  WithStore(StoreName, [&](TKDBStoreManager& Manager, TKDBStore& Store) {
    // Checked before the start message, so a refused rename sends no status messages at all.
    CheckPrivilege(&Store, PrivilegeAlter,
                   FormatText(u"RENAME FILE %s IN STORE %s TO %s", {FileName, StoreName, NewFileName}));
    RenameFileStatusMessage(StatusPhaseStart, &Store, FileName);
    try {
      Manager.RenameFile(FileName, NewFileName);
    } catch (...) {
      RenameFileStatusMessage(StatusPhaseNotCompleted, &Store, FileName);
      throw;
    }
    // Success is reported under the new name, while the start and failure messages carry the old
    // one.
    RenameFileStatusMessage(StatusPhaseCompleted, &Store, NewFileName);
  });
}

void TKDBLocalSessionManager::DeleteStoreFile(const KString& StoreName, const KString& FileName) {
  WithStore(StoreName, [&](TKDBStoreManager& Manager, TKDBStore& Store) {
    // Deleting needs the drop privilege on the store, where renaming needs alter and copying needs
    // create on the destination.
    CheckPrivilege(&Store, PrivilegeDrop, OperationText(u"DELETE FILE %s", FileName));
    DeleteFileStatusMessage(StatusPhaseStart, &Store, FileName);
    try {
      Manager.DeleteFile(FileName);
    } catch (...) {
      DeleteFileStatusMessage(StatusPhaseNotCompleted, &Store, FileName);
      throw;
    }
    DeleteFileStatusMessage(StatusPhaseCompleted, &Store, FileName);
  });
}

}  // namespace kdb
