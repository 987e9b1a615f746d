// Definition changes of the configuration's own objects on the session: creating, altering,
// dropping and renaming databases, users, roles, stores, modules, text filters, word
// generators and migrators, and granting and revoking roles. Every change runs inside the
// configuration file's update bracket, so it is written whole or not at all and other
// sessions and processes see it at their next read.
#include "engine/base/kdberror.h"
#include "engine/base/kdbstring.h"
#include "engine/catalog/kdbconfig_root.h"
#include "engine/local/kdblocal_database.h"
#include "engine/local/kdblocal_session.h"
#include "engine/local/kdblocal_steps.h"

namespace kdb {

namespace {

// Carries out each definition statement as one change to the configuration, mostly through shared
// helpers that the per-kind methods call with their list, statement template and rules. Creating
// and altering are split into Begin, End and Cancel: a successful Begin leaves the update bracket
// open, and the caller closes it with End, or with Cancel if End fails or the change is given up.
// Dropping, renaming and granting run from start to finish in one call. Between Begin and End the
// session holds the pending state in FNewObject and FAlterLocked. Altering a database takes its
// own path, because its catalog may need rewriting together with the configuration.
TKDBLockableObject* Lockable(TKDBConfigObject* Obj) {
  return Obj != nullptr ? Obj->ReadLockableRole() : nullptr;
}

}  // namespace

// ---- Shapes shared by every kind ---------------------------------------------------------------

TKDBConfigObject* TKDBLocalSessionManager::FindForChange(TKDBConfigObjects* List, const KString& Name) {
  FConfigManager->BeginUpdate();
  try {
    return List->FindByName(Name, true);
  } catch (...) {
    FConfigManager->CancelUpdate();
    throw;
  }
}

// Returns a pointer the session still owns through FNewObject; the caller fills in the definition
// and hands the same pointer to End or Cancel. The rights check comes before the bracket opens, so
// a refused statement has nothing to undo. After that, any failure frees the new object and
// cancels the bracket, and the caller must not call Cancel.
TKDBConfigObject* TKDBLocalSessionManager::BeginCreateObject(
    KStringView Template, const KString& Name, TKDBConfigObjects* List,
    const std::function<void(TKDBConfigObject&)>& Prepare) {
  CheckConfigChange(OperationText(Template, Name));
  FConfigManager->BeginUpdate();
  try {
    // Databases take a separate overload that is given the current user; the other lists create
    // their objects without one.
    FNewObject = List == FConfig->ReadDatabases() ? FConfig->ReadDatabases()->GetNewObject(FCurrentUser)
                                                  : List->GetNewObject();
    FNewObject->WriteName(Name);
    // The kind-specific part, such as a lock slot or default privileges, is set before the start
    // message, so a message handler sees a prepared object.
    Prepare(*FNewObject);
    CreateStatusMessage(StatusPhaseStart, FNewObject.get());
  } catch (...) {
    FNewObject.reset();
    FConfigManager->CancelUpdate();
    throw;
  }
  return FNewObject.get();
}

// LockSlot is the slot the object was given in Begin, or -1 for kinds that have none. A role
// passes -1 and goes straight on to the list; a user whose slot came back as 0 is refused before
// anything is added. If this throws before the bracket has closed, the caller still has to call
// Cancel.
void TKDBLocalSessionManager::EndCreateObject(TKDBConfigObject* NewObject, TKDBConfigObjects* List,
                                              int32_t LockSlot, const std::function<void()>& AfterAdd) {
  // Slot 0 would share the lock range of no object and lock nothing: refused like a full list.
  if (LockSlot == 0) List->RaiseMaximumReached();
  // Only the session's pending object is added. Once FNewObject has been released this test is
  // false, so the same object is not added to the list a second time.
  if (NewObject == FNewObject.get()) {
    List->Add(NewObject);  // on failure the session still owns it, for Cancel
    FNewObject.release();  // the list owns it now
  }
  // Runs once the object is listed but before the bracket closes, so what it changes is written
  // together with the new object.
  if (AfterAdd) AfterAdd();
  FConfigManager->EndUpdate();
  CreateStatusMessage(StatusPhaseCompleted, NewObject);
}

void TKDBLocalSessionManager::CancelCreateObject(TKDBConfigObject* NewObject) {
  try {
    // The message needs the object alive, so it is sent before FNewObject is reset.
    CreateStatusMessage(StatusPhaseNotCompleted, NewObject);
  } catch (...) {
    // The bracket must close whatever the message handler does.
  }
  // A listed object (End failed after adding it) leaves the list as the file is read back.
  FNewObject.reset();
  FConfigManager->CancelUpdate();
}

// Finds the object and, if asked, takes an exclusive lock that lasts until End or Cancel.
// Administrator, SystemCheck and Lock let each kind choose its checks; login and the read-only
// check apply to them all. The object returned is the listed one, not a copy, so the caller's
// edits go directly into the configuration held in memory.
TKDBConfigObject* TKDBLocalSessionManager::BeginAlterObject(KStringView Template, const KString& Name,
                                                            TKDBConfigObjects* List, bool Administrator,
                                                            bool SystemCheck, bool Lock) {
  KString operation = OperationText(Template, Name);
  CheckLoggedIn(operation);
  if (Administrator) CheckAdministrator(operation);
  CheckConfigReadOnly(operation);
  FConfigManager->BeginUpdate();
  // Stays null if the lookup fails, which tells CancelAlterObject that there is neither a lock to
  // release nor an object to report on.
  TKDBConfigObject* found = nullptr;
  try {
    found = List->FindByName(Name, true);
    AlterStatusMessage(StatusPhaseStart, found, KString());
    if (SystemCheck) found->CheckSystemObject();
    if (Lock) {
      TKDBLockableObject* lockable = Lockable(found);
      // The session's own login holds a shared lock on its user (see WithExclusiveLock).
      if (lockable == FLockedUser) lockable->LockError(ltExclusive);
      // FAlterLocked is set only when LockObject reports that it took the lock. Otherwise
      // ReleaseAlterLock finds null and does not release a lock this alteration never obtained.
      if (FLockManager->LockObject(lockable, ltExclusive, -1)) FAlterLocked = lockable;
    }
  } catch (...) {
    CancelAlterObject(found);
    throw;
  }
  return found;
}

void TKDBLocalSessionManager::ReleaseAlterLock() {
  TKDBLockableObject* locked = FAlterLocked;
  // The field is cleared before the unlock. If UnlockObject throws during End, the Cancel that
  // follows finds null and does not unlock a second time.
  FAlterLocked = nullptr;
  if (locked != nullptr) FLockManager->UnlockObject(locked, ltExclusive);
}

// The completed message comes after EndUpdate, so it is not sent for a change that failed to be
// written. If the unlock or EndUpdate throws, the caller goes on to CancelAlterObject.
void TKDBLocalSessionManager::EndAlterObject(TKDBConfigObject* Obj) {
  ReleaseAlterLock();
  FConfigManager->EndUpdate();
  AlterStatusMessage(StatusPhaseCompleted, Obj, KString());
}

// Every step is run through the failure collector, so a failing unlock or message handler does not
// keep the bracket open; the failure is raised at the end. The unlock and the message both use
// Obj, so they come before CancelUpdate, which reads the configuration back and may remove
// objects. Obj may be null when Begin failed to find it.
void TKDBLocalSessionManager::CancelAlterObject(TKDBConfigObject* Obj) {
  TKDBFirstFailure failure;
  if (Obj != nullptr) {
    failure.Run([&] { ReleaseAlterLock(); });
    failure.Run([&] { AlterStatusMessage(StatusPhaseNotCompleted, Obj, KString()); });
  }
  // Covers the case where Obj is null and ReleaseAlterLock was not run: no lock pointer may
  // outlast the alteration.
  FAlterLocked = nullptr;
  failure.Run([&] { FConfigManager->CancelUpdate(); });
  failure.Raise();
}

// Holds the lock only while Work runs, unlike BeginAlterObject, which keeps it until End or
// Cancel. With Lock false, Work runs directly and the object need not be lockable. The lock is
// released on both the normal and the failing path, but only if this call obtained it.
void TKDBLocalSessionManager::WithExclusiveLock(TKDBConfigObject* Obj, bool Lock,
                                                const std::function<void()>& Work) {
  if (!Lock) {
    Work();
    return;
  }
  TKDBLockableObject* lockable = Lockable(Obj);
  // The session's own login holds a shared lock on its user: it blocks as another session's
  // would, and the user in effect is never freed under the session.
  if (lockable == FLockedUser) lockable->LockError(ltExclusive);
  bool locked = FLockManager->LockObject(lockable, ltExclusive, -1);
  try {
    Work();
  } catch (...) {
    if (locked) FLockManager->UnlockObject(lockable, ltExclusive);
    throw;
  }
  if (locked) FLockManager->UnlockObject(lockable, ltExclusive);
}

// Runs the whole drop in one call, with Rules deciding which steps apply. FindForChange opens the
// bracket and DefinitionChange takes over from there with the work passed to it.
void TKDBLocalSessionManager::DropObject(KStringView Template, const KString& Name, TKDBConfigObjects* List,
                                         const TDefinitionRules& Rules) {
  KString operation = OperationText(Template, Name);
  CheckConfigChange(operation);
  TKDBConfigObject* found = FindForChange(List, Name);
  // Takes the extracted object and is declared outside the work, so the object outlives
  // DefinitionChange and found stays valid until the drop is over.
  std::unique_ptr<TKDBConfigObject> dropped;
  DefinitionChange(operation, found, false, [&] {
    // The system object check is skipped only when the rules do not insist on it and the session
    // runs as the system user. DropUser sets SystemCheckAlways to false, so the system user gets
    // past this line where another administrator is checked.
    if (Rules.SystemCheckAlways || !IsSystemUser(nullptr)) found->CheckSystemObject();
    WithExclusiveLock(found, Rules.Lock, [&] {
      // The order matters: Steps and DropDependencies clear away what may go with the object, and
      // CheckDependencies then looks at what is left. Checking first would also count the
      // dependencies that the drop is about to remove.
      if (Rules.Steps) Rules.Steps(*found);
      if (Rules.DropDependencies) found->DropDependencies();
      if (Rules.CheckDependencies) found->CheckDependencies(u"dropped");
    });
    // Extraction comes after WithExclusiveLock has returned, so the unlock still works on a listed
    // object.
    dropped = List->ExtractObject(found);
  });
}

// Template takes both names in order, so renaming role A to B is reported as "RENAME ROLE A TO B".
// Otherwise it follows DropObject: the same bracket, system check and lock rules.
void TKDBLocalSessionManager::RenameObject(KStringView Template, const KString& ExistingName,
                                           const KString& NewName, TKDBConfigObjects* List,
                                           const TDefinitionRules& Rules) {
  KString operation = FormatText(Template, {ExistingName, NewName});
  CheckConfigChange(operation);
  TKDBConfigObject* found = FindForChange(List, ExistingName);
  DefinitionChange(operation, found, true, [&] {
    if (Rules.SystemCheckAlways || !IsSystemUser(nullptr)) found->CheckSystemObject();
    // The new name is checked before the lock is taken and before any dependent object is touched,
    // so a refused name leaves nothing half renamed.
    List->CheckRename(found, NewName);
    WithExclusiveLock(found, Rules.Lock, [&] {
      if (Rules.Steps) Rules.Steps(*found);
      // Dependents are given the new name while the object still carries the old one; WriteName
      // comes last.
      if (Rules.AlterDependencies) found->AlterDependencies(NewName);
      found->WriteName(NewName);
    });
  });
}

// ---- Databases ---------------------------------------------------------------------------------

TKDBDatabaseContainer* TKDBLocalSessionManager::BeginCreateDatabase(const KString& NewDatabaseName) {
  return static_cast<TKDBDatabaseContainer*>(BeginCreateObject(
      u"CREATE DATABASE %s", NewDatabaseName, FConfig->ReadDatabases(),
      [](TKDBConfigObject& Obj) { static_cast<TKDBDatabaseContainer&>(Obj).GrantDefaultPrivileges(); }));
}

void TKDBLocalSessionManager::EndCreateDatabase(TKDBDatabaseContainer* NewDatabase) {
  EndCreateObject(NewDatabase, FConfig->ReadDatabases(), -1);
}

void TKDBLocalSessionManager::CancelCreateDatabase(TKDBDatabaseContainer* NewDatabase) {
  CancelCreateObject(NewDatabase);
}

// Does not use BeginAlterObject: no object lock is taken here, and the system object check applies
// to the system user as well. The caller does not edit the database returned but a copy such as
// NewDatabaseCopy makes, and passes both to EndAlterDatabase, which needs the old and new
// definitions side by side to compare them.
TKDBDatabaseContainer* TKDBLocalSessionManager::BeginAlterDatabase(const KString& ExistingDatabaseName) {
  KString operation = OperationText(u"ALTER DATABASE %s", ExistingDatabaseName);
  CheckConfigChange(operation);
  FConfigManager->BeginUpdate();
  TKDBDatabaseContainer* found = nullptr;
  try {
    found =
        static_cast<TKDBDatabaseContainer*>(FConfig->ReadDatabases()->FindByName(ExistingDatabaseName, true));
    AlterStatusMessage(StatusPhaseStart, found, KString());
    found->CheckSystemObject();
  } catch (...) {
    // CancelAlterDatabase takes the caller's copy by reference, and none exists yet, so an empty
    // pointer stands in. A null found skips the message but still cancels the bracket.
    std::unique_ptr<TKDBDatabaseContainer> none;
    CancelAlterDatabase(found, none);
    throw;
  }
  return found;
}

// The copy belongs to the caller and is not added to the database list, so editing it does not
// affect the configuration until ApplyDatabaseAlteration assigns it back.
std::unique_ptr<TKDBDatabaseContainer> TKDBLocalSessionManager::NewDatabaseCopy(
    TKDBDatabaseContainer* Existing) {
  auto copy = FConfig->ReadDatabases()->GetNewObjectAs<TKDBDatabaseContainer>();
  copy->Assign(Existing, true);
  return copy;
}

// Brings the catalog and the configuration to the new definition together. With no local manager
// or no existing path, only the definition changes. Otherwise there are three main cases: same
// place and encryption, same place with other encryption, and a new place. WriteConfig runs once
// on each successful path; where the catalog is rewritten it runs inside that branch, while the
// rewrite can still be undone.
void TKDBLocalSessionManager::ApplyDatabaseAlteration(TKDBDatabaseContainer* ExistingDatabase,
                                                      TKDBDatabaseContainer* NewDatabase,
                                                      const std::function<void()>& WriteConfig) {
  auto* existingManager = dynamic_cast<TKDBLocalDatabaseManager*>(GetDatabaseManager(ExistingDatabase));
  if (existingManager == nullptr ||
      !existingManager->ReadFileManager()->PathExists(existingManager->GetDatabasePath())) {
    ExistingDatabase->Assign(NewDatabase, true);
    RemoveDatabaseManager(ExistingDatabase);
    WriteConfig();
    return;
  }
  // The definition before the first catalog rewrite, to go back to.
  std::unique_ptr<TKDBDatabaseContainer> previous;
  // Writes Manager's catalog again under Definition (its encryption, its place).
  auto rewriteCatalog = [&](TKDBLocalDatabaseManager& Manager, TKDBDatabaseContainer* Definition) {
    // Saved on the first call only. If encryption goes from off to on and WriteConfig then fails,
    // the second call assigns previous, with encryption off; saving again at that point would
    // capture the new definition and lose the way back.
    if (!previous) previous = NewDatabaseCopy(ExistingDatabase);
    TKDBCatalogManager& catalog = *Manager.ReadCatalogManager();
    catalog.BeginUpdate();
    try {
      ExistingDatabase->Assign(Definition, true);
      // The catalog's contents have not changed, only how or where they are stored, so it is
      // marked modified to make EndUpdate write it.
      Manager.ReadCatalog()->WriteModified(true);
      catalog.Initialize();
      catalog.EndUpdate();
    } catch (...) {
      // The catalog's own restore reads its backup copy under the new encryption and may fail
      // there: under the old definition the copy is put back, then the file is read again.
      ExistingDatabase->Assign(previous.get(), true);
      try {
        catalog.Initialize();
        catalog.RestoreBackupCopy();
      } catch (...) {
      }
      catalog.CancelUpdate();
      throw;
    }
  };
  // Closes and unregisters a manager this alteration used; cleanup after a failure must not
  // hide that failure.
  auto discard = [&](TKDBDatabaseContainer* Database, TKDBLocalDatabaseManager* Manager, bool Opened) {
    try {
      if (Opened) Manager->Close(true);
    } catch (...) {
    }
    RemoveDatabaseManager(Database);
  };
  bool written = false;
  // The existing database stays open exclusively until the new definition is in place, so nobody
  // else uses its catalog during the rewrite. The open stands outside the try because a failed
  // open leaves nothing for discard to close.
  existingManager->Open(ltExclusive);
  try {
    // Paths are compared without regard to case: "C:\Data" and "c:\data" count as the same place,
    // so that edit alone rewrites no catalog. A change between in-memory and on-disk always counts
    // as a new place, even with equal paths.
    bool samePlace = NewDatabase->ReadInMemory() == ExistingDatabase->ReadInMemory() &&
                     EqualsIgnoreCase(NewDatabase->ReadPath(), ExistingDatabase->ReadPath());
    if (samePlace && NewDatabase->ReadEncryptedCatalog() == ExistingDatabase->ReadEncryptedCatalog()) {
      ExistingDatabase->Assign(NewDatabase, true);
    } else if (samePlace) {
      rewriteCatalog(*existingManager, NewDatabase);
      // The catalog is now in the new encryption: a configuration that cannot say so would
      // leave a database nobody can open, so the catalog goes back to the old one.
      try {
        WriteConfig();
        written = true;
      } catch (...) {
        try {
          rewriteCatalog(*existingManager, previous.get());
        } catch (...) {
        }
        throw;
      }
    } else if (auto* newManager = dynamic_cast<TKDBLocalDatabaseManager*>(GetDatabaseManager(NewDatabase))) {
      // A place this alteration makes goes again when the alteration fails: the files are
      // left as they were.
      bool placeExisted = newManager->ReadFileManager()->PathExists(newManager->GetDatabasePath());
      auto abandon = [&](bool Opened) {
        try {
          if (Opened) newManager->Close(true);
          if (!placeExisted) newManager->Drop(false);
        } catch (...) {
        }
        RemoveDatabaseManager(NewDatabase);
      };
      try {
        newManager->Open(ltExclusive);
      } catch (...) {
        // Open failed, so there is nothing to close, but a place it may have begun to create is
        // still removed.
        abandon(false);
        throw;
      }
      try {
        // Writes through the new place's manager, while ExistingDatabase, the listed object, takes
        // over the new definition. The configuration is written next, with both managers still
        // open.
        rewriteCatalog(*newManager, NewDatabase);
        WriteConfig();
        written = true;
      } catch (...) {
        abandon(true);
        throw;
      }
      newManager->Close(true);
      RemoveDatabaseManager(NewDatabase);
    } else {
      ExistingDatabase->Assign(NewDatabase, true);
    }
  } catch (...) {
    discard(ExistingDatabase, existingManager, true);
    throw;
  }
  existingManager->Close(true);
  // The manager was obtained under the old definition, so it is unregistered rather than left in
  // use for the altered database.
  RemoveDatabaseManager(ExistingDatabase);
  // Reached with written still false when no catalog was rewritten. Calling WriteConfig again
  // after a rewrite branch would close the bracket twice.
  if (!written) WriteConfig();
}

// Closing the bracket is handed over as WriteConfig, so ApplyDatabaseAlteration can choose the
// moment and undo its catalog work if the write fails. If that call throws, NewDatabase still
// belongs to the caller, who passes it on to CancelAlterDatabase.
void TKDBLocalSessionManager::EndAlterDatabase(TKDBDatabaseContainer* ExistingDatabase,
                                               std::unique_ptr<TKDBDatabaseContainer>& NewDatabase) {
  ApplyDatabaseAlteration(ExistingDatabase, NewDatabase.get(), [this] { FConfigManager->EndUpdate(); });
  NewDatabase.reset();
  AlterStatusMessage(StatusPhaseCompleted, ExistingDatabase, KString());
}

void TKDBLocalSessionManager::CancelAlterDatabase(TKDBDatabaseContainer* ExistingDatabase,
                                                  std::unique_ptr<TKDBDatabaseContainer>& NewDatabase) {
  TKDBFirstFailure failure;
  if (ExistingDatabase != nullptr) {
    NewDatabase.reset();
    failure.Run([&] { AlterStatusMessage(StatusPhaseNotCompleted, ExistingDatabase, KString()); });
  }
  failure.Run([&] { FConfigManager->CancelUpdate(); });
  failure.Raise();
}

// ---- Users -------------------------------------------------------------------------------------

TKDBUser* TKDBLocalSessionManager::BeginCreateUser(const KString& NewUserName) {
  return static_cast<TKDBUser*>(
      BeginCreateObject(u"CREATE USER %s", NewUserName, FConfig->ReadUsers(), [this](TKDBConfigObject& Obj) {
        static_cast<TKDBUser&>(Obj).WriteLockSlot(FConfig->GetNewUserLockSlot());
      }));
}

void TKDBLocalSessionManager::EndCreateUser(TKDBUser* NewUser) {
  // The public role is granted in the same bracket that adds the user, so the user is not written
  // without it.
  EndCreateObject(NewUser, FConfig->ReadUsers(), NewUser->ReadLockSlot(),
                  [&] { NewUser->GrantRole(FCurrentUser, FConfig->ReadPublicRole()); });
}

void TKDBLocalSessionManager::CancelCreateUser(TKDBUser* NewUser) {
  CancelCreateObject(NewUser);
}

TKDBUser* TKDBLocalSessionManager::BeginAlterUser(const KString& ExistingUserName) {
  // A user may change its own definition (its password) without administrator rights, and
  // without the exclusive lock its own login would block.
  bool itself = FCurrentUser != nullptr && EqualsIgnoreCase(ExistingUserName, FCurrentUser->ReadName());
  return static_cast<TKDBUser*>(
      BeginAlterObject(u"ALTER USER %s", ExistingUserName, FConfig->ReadUsers(), !itself, true, !itself));
}

void TKDBLocalSessionManager::EndAlterUser(TKDBUser* ExistingUser) {
  EndAlterObject(ExistingUser);
}

void TKDBLocalSessionManager::CancelAlterUser(TKDBUser* ExistingUser) {
  CancelAlterObject(ExistingUser);
}

// Dropping the user that this session is logged in as fails in WithExclusiveLock, because the
// login's own shared lock stands in the way.
void TKDBLocalSessionManager::DropUser(const KString& UserName) {
  DropObject(u"DROP USER %s", UserName, FConfig->ReadUsers(),
             {.SystemCheckAlways = false, .Lock = true, .DropDependencies = true, .CheckDependencies = true});
}

void TKDBLocalSessionManager::RenameUser(const KString& ExistingUserName, const KString& NewUserName) {
  RenameObject(u"RENAME USER %s TO %s", ExistingUserName, NewUserName, FConfig->ReadUsers(),
               {.SystemCheckAlways = false, .Lock = true, .AlterDependencies = true});
}

// ---- Roles -------------------------------------------------------------------------------------

TKDBRole* TKDBLocalSessionManager::BeginCreateRole(const KString& NewRoleName) {
  return static_cast<TKDBRole*>(
      BeginCreateObject(u"CREATE ROLE %s", NewRoleName, FConfig->ReadRoles(), [](TKDBConfigObject&) {}));
}

void TKDBLocalSessionManager::EndCreateRole(TKDBRole* NewRole) {
  EndCreateObject(NewRole, FConfig->ReadRoles(), -1);
}

void TKDBLocalSessionManager::CancelCreateRole(TKDBRole* NewRole) {
  CancelCreateObject(NewRole);
}

TKDBRole* TKDBLocalSessionManager::BeginAlterRole(const KString& ExistingRoleName) {
  return static_cast<TKDBRole*>(
      BeginAlterObject(u"ALTER ROLE %s", ExistingRoleName, FConfig->ReadRoles(), true, true, false));
}

void TKDBLocalSessionManager::EndAlterRole(TKDBRole* ExistingRole) {
  EndAlterObject(ExistingRole);
}

void TKDBLocalSessionManager::CancelAlterRole(TKDBRole* ExistingRole) {
  CancelAlterObject(ExistingRole);
}

void TKDBLocalSessionManager::DropRole(const KString& RoleName) {
  // A grant names its role but does not go with it: every user's grant is revoked here.
  auto revokeFromUsers = [this](TKDBConfigObject& Role) {
    // RevokeRole is called for each user, whether or not that user holds the role. As Steps, this
    // runs before the role's dependencies are dropped and checked, and inside the same bracket as
    // the drop.
    for (TKDBConfigObject* user : FConfig->ReadUsers()->Items())
      static_cast<TKDBUser*>(user)->RevokeRole(static_cast<TKDBRole*>(&Role));
    FConfig->AuthorizationsChanged();
  };
  DropObject(u"DROP ROLE %s", RoleName, FConfig->ReadRoles(),
             {.SystemCheckAlways = false,
              .DropDependencies = true,
              .CheckDependencies = true,
              .Steps = revokeFromUsers});
}

void TKDBLocalSessionManager::RenameRole(const KString& ExistingRoleName, const KString& NewRoleName) {
  RenameObject(u"RENAME ROLE %s TO %s", ExistingRoleName, NewRoleName, FConfig->ReadRoles(),
               {.SystemCheckAlways = false, .AlterDependencies = true});
}

// ---- Stores ------------------------------------------------------------------------------------

TKDBStore* TKDBLocalSessionManager::BeginCreateStore(const KString& NewStoreName) {
  return static_cast<TKDBStore*>(BeginCreateObject(u"CREATE STORE %s", NewStoreName, FConfig->ReadStores(),
                                                   [this](TKDBConfigObject& Obj) {
                                                     auto& store = static_cast<TKDBStore&>(Obj);
                                                     store.WriteLockSlot(FConfig->GetNewStoreLockSlot());
                                                     store.GrantDefaultPrivileges();
                                                   }));
}

void TKDBLocalSessionManager::EndCreateStore(TKDBStore* NewStore) {
  EndCreateObject(NewStore, FConfig->ReadStores(), NewStore->ReadLockSlot());
}

void TKDBLocalSessionManager::CancelCreateStore(TKDBStore* NewStore) {
  CancelCreateObject(NewStore);
}

// Altering a store needs administrator rights and the exclusive lock, but makes no system object
// check, unlike altering a user or a role.
TKDBStore* TKDBLocalSessionManager::BeginAlterStore(const KString& ExistingStoreName) {
  return static_cast<TKDBStore*>(
      BeginAlterObject(u"ALTER STORE %s", ExistingStoreName, FConfig->ReadStores(), true, false, true));
}

void TKDBLocalSessionManager::EndAlterStore(TKDBStore* ExistingStore) {
  EndAlterObject(ExistingStore);
}

void TKDBLocalSessionManager::CancelAlterStore(TKDBStore* ExistingStore) {
  CancelAlterObject(ExistingStore);
}

// ---- Modules -----------------------------------------------------------------------------------

TKDBModule* TKDBLocalSessionManager::BeginCreateModule(const KString& NewModuleName) {
  return static_cast<TKDBModule*>(BeginCreateObject(
      u"CREATE MODULE %s", NewModuleName, FConfig->ReadModules(), [this](TKDBConfigObject& Obj) {
        static_cast<TKDBModule&>(Obj).WriteLockSlot(FConfig->GetNewModuleLockSlot());
      }));
}

void TKDBLocalSessionManager::EndCreateModule(TKDBModule* NewModule) {
  EndCreateObject(NewModule, FConfig->ReadModules(), NewModule->ReadLockSlot());
}

void TKDBLocalSessionManager::CancelCreateModule(TKDBModule* NewModule) {
  CancelCreateObject(NewModule);
}

TKDBModule* TKDBLocalSessionManager::BeginAlterModule(const KString& ExistingModuleName) {
  return static_cast<TKDBModule*>(
      BeginAlterObject(u"ALTER MODULE %s", ExistingModuleName, FConfig->ReadModules(), true, false, true));
}

void TKDBLocalSessionManager::EndAlterModule(TKDBModule* ExistingModule) {
  EndAlterObject(ExistingModule);
}

void TKDBLocalSessionManager::CancelAlterModule(TKDBModule* ExistingModule) {
  CancelAlterObject(ExistingModule);
}

void TKDBLocalSessionManager::DropModule(const KString& ModuleName) {
  DropObject(u"DROP MODULE %s", ModuleName, FConfig->ReadModules(),
             {.Lock = true, .DropDependencies = true, .CheckDependencies = true});
}

void TKDBLocalSessionManager::RenameModule(const KString& ExistingModuleName, const KString& NewModuleName) {
  RenameObject(u"RENAME MODULE %s TO %s", ExistingModuleName, NewModuleName, FConfig->ReadModules(),
               {.Lock = true, .AlterDependencies = true});
}

// The first two cases have no break and rely on ModuleError not returning; if it did, an invalid
// module would run on into the report that it does not exist. Other module types pass without an
// error.
void TKDBLocalSessionManager::CheckModuleLibrary(TKDBModule* Module) {
  switch (Module->ReadModuleType()) {
    case KDBModuleTypeInvalid:
      ModuleError(Module, FormatText(u"The module %s is not a valid Kelvra module", {Module->ReadPath()}));
    case KDBModuleTypeNotLoaded:
      ModuleError(Module, FormatText(u"The module %s does not exist", {Module->ReadPath()}));
    default:
      break;
  }
}

// ---- Text filters, word generators, migrators --------------------------------------------------

TKDBTextFilter* TKDBLocalSessionManager::BeginCreateTextFilter(const KString& NewTextFilterName) {
  return static_cast<TKDBTextFilter*>(BeginCreateObject(
      u"CREATE TEXT FILTER %s", NewTextFilterName, FConfig->ReadTextFilters(), [](TKDBConfigObject&) {}));
}

void TKDBLocalSessionManager::EndCreateTextFilter(TKDBTextFilter* NewTextFilter) {
  EndCreateObject(NewTextFilter, FConfig->ReadTextFilters(), -1);
}

void TKDBLocalSessionManager::CancelCreateTextFilter(TKDBTextFilter* NewTextFilter) {
  CancelCreateObject(NewTextFilter);
}

TKDBTextFilter* TKDBLocalSessionManager::BeginAlterTextFilter(const KString& ExistingTextFilterName) {
  return static_cast<TKDBTextFilter*>(BeginAlterObject(u"ALTER TEXT FILTER %s", ExistingTextFilterName,
                                                       FConfig->ReadTextFilters(), true, false, false));
}

void TKDBLocalSessionManager::EndAlterTextFilter(TKDBTextFilter* ExistingTextFilter) {
  EndAlterObject(ExistingTextFilter);
}

void TKDBLocalSessionManager::CancelAlterTextFilter(TKDBTextFilter* ExistingTextFilter) {
  CancelAlterObject(ExistingTextFilter);
}

// Asks for a dependency check but not for dependents to be dropped, whereas DropWordGenerator asks
// for DropDependencies.
void TKDBLocalSessionManager::DropTextFilter(const KString& TextFilterName) {
  DropObject(u"DROP TEXT FILTER %s", TextFilterName, FConfig->ReadTextFilters(), {.CheckDependencies = true});
}

void TKDBLocalSessionManager::RenameTextFilter(const KString& ExistingTextFilterName,
                                               const KString& NewTextFilterName) {
  RenameObject(u"RENAME TEXT FILTER %s TO %s", ExistingTextFilterName, NewTextFilterName,
               FConfig->ReadTextFilters(), {});
}

TKDBWordGenerator* TKDBLocalSessionManager::BeginCreateWordGenerator(const KString& NewWordGeneratorName) {
  return static_cast<TKDBWordGenerator*>(BeginCreateObject(u"CREATE WORD GENERATOR %s", NewWordGeneratorName,
                                                           FConfig->ReadWordGenerators(),
                                                           [](TKDBConfigObject&) {}));
}

void TKDBLocalSessionManager::EndCreateWordGenerator(TKDBWordGenerator* NewWordGenerator) {
  EndCreateObject(NewWordGenerator, FConfig->ReadWordGenerators(), -1);
}

void TKDBLocalSessionManager::CancelCreateWordGenerator(TKDBWordGenerator* NewWordGenerator) {
  CancelCreateObject(NewWordGenerator);
}

TKDBWordGenerator* TKDBLocalSessionManager::BeginAlterWordGenerator(
    const KString& ExistingWordGeneratorName) {
  return static_cast<TKDBWordGenerator*>(BeginAlterObject(u"ALTER WORD GENERATOR %s",
                                                          ExistingWordGeneratorName,
                                                          FConfig->ReadWordGenerators(), true, false, false));
}

void TKDBLocalSessionManager::EndAlterWordGenerator(TKDBWordGenerator* ExistingWordGenerator) {
  EndAlterObject(ExistingWordGenerator);
}

void TKDBLocalSessionManager::CancelAlterWordGenerator(TKDBWordGenerator* ExistingWordGenerator) {
  CancelAlterObject(ExistingWordGenerator);
}

void TKDBLocalSessionManager::DropWordGenerator(const KString& WordGeneratorName) {
  DropObject(u"DROP WORD GENERATOR %s", WordGeneratorName, FConfig->ReadWordGenerators(),
             {.DropDependencies = true});
}

void TKDBLocalSessionManager::RenameWordGenerator(const KString& ExistingWordGeneratorName,
                                                  const KString& NewWordGeneratorName) {
  RenameObject(u"RENAME WORD GENERATOR %s TO %s", ExistingWordGeneratorName, NewWordGeneratorName,
               FConfig->ReadWordGenerators(), {.AlterDependencies = true});
}

TKDBMigrator* TKDBLocalSessionManager::BeginCreateMigrator(const KString& NewMigratorName) {
  return static_cast<TKDBMigrator*>(BeginCreateObject(u"CREATE MIGRATOR %s", NewMigratorName,
                                                      FConfig->ReadMigrators(), [](TKDBConfigObject&) {}));
}

void TKDBLocalSessionManager::EndCreateMigrator(TKDBMigrator* NewMigrator) {
  EndCreateObject(NewMigrator, FConfig->ReadMigrators(), -1);
}

void TKDBLocalSessionManager::CancelCreateMigrator(TKDBMigrator* NewMigrator) {
  CancelCreateObject(NewMigrator);
}

TKDBMigrator* TKDBLocalSessionManager::BeginAlterMigrator(const KString& ExistingMigratorName) {
  return static_cast<TKDBMigrator*>(BeginAlterObject(u"ALTER MIGRATOR %s", ExistingMigratorName,
                                                     FConfig->ReadMigrators(), true, false, false));
}

void TKDBLocalSessionManager::EndAlterMigrator(TKDBMigrator* ExistingMigrator) {
  EndAlterObject(ExistingMigrator);
}

void TKDBLocalSessionManager::CancelAlterMigrator(TKDBMigrator* ExistingMigrator) {
  CancelAlterObject(ExistingMigrator);
}

void TKDBLocalSessionManager::DropMigrator(const KString& MigratorName) {
  DropObject(u"DROP MIGRATOR %s", MigratorName, FConfig->ReadMigrators(), {.CheckDependencies = true});
}

void TKDBLocalSessionManager::RenameMigrator(const KString& ExistingMigratorName,
                                             const KString& NewMigratorName) {
  RenameObject(u"RENAME MIGRATOR %s TO %s", ExistingMigratorName, NewMigratorName, FConfig->ReadMigrators(),
               {});
}

// ---- Role grants -------------------------------------------------------------------------------

void TKDBLocalSessionManager::ChangeRoleGrant(KStringView Template, const KString& UserName,
                                              const KString& RoleName, bool Grant) {
  KString operation = FormatText(Template, {RoleName, UserName});
  CheckConfigChange(operation);
  // Stands outside the try on purpose: when the user is not found, FindForChange has already
  // cancelled the bracket, and the handler below would cancel it again.
  auto* user = static_cast<TKDBUser*>(FindForChange(FConfig->ReadUsers(), UserName));
  auto message = [&](int32_t Phase, TKDBConfigObject* Role) {
    Grant ? GrantRoleStatusMessage(Phase, user, Role) : RevokeRoleStatusMessage(Phase, user, Role);
  };
  TKDBRole* role = nullptr;
  // Set only once the start message has gone out, so a failure before that, such as an unknown
  // role, sends no message that the change was not completed and does not use the null role.
  bool started = false;
  try {
    if (!IsSystemUser(nullptr)) user->CheckSystemObject();
    role = static_cast<TKDBRole*>(FConfig->ReadRoles()->FindByName(RoleName, true));
    message(StatusPhaseStart, role);
    started = true;
    Grant ? user->GrantRole(FCurrentUser, role) : user->RevokeRole(role);
    // Told before the bracket closes, as in DropRole, since the grant changes what the user is
    // allowed to do.
    FConfig->AuthorizationsChanged();
    FConfigManager->EndUpdate();
  } catch (...) {
    try {
      if (started) message(StatusPhaseNotCompleted, role);
    } catch (...) {
      // The bracket must close whatever the message handler does.
    }
    try {
      FConfigManager->CancelUpdate();
    } catch (...) {
      // The configuration is re-read at the next bracket; the first failure is the one to report.
    }
    throw;
  }
  // Outside the try because the bracket is already closed: a message handler that throws here must
  // not lead to CancelUpdate for a change that has been written.
  message(StatusPhaseCompleted, role);
}

void TKDBLocalSessionManager::GrantRole(const KString& UserName, const KString& RoleName) {
  ChangeRoleGrant(u"GRANT %s TO %s", UserName, RoleName, true);
}

void TKDBLocalSessionManager::RevokeRole(const KString& UserName, const KString& RoleName) {
  ChangeRoleGrant(u"REVOKE %s FROM %s", UserName, RoleName, false);
}

}  // namespace kdb
