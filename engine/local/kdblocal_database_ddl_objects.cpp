// Definition changes of the other catalog objects on the database manager: views, functions
// and procedures (each guarded by its own manager's exclusive lock), indexes and triggers
// (guarded by the owning table's), the in-memory switches of triggers, defaults and generated
// columns, the temporary views of queries and the lookup of a schema. Every stored change runs
// inside the catalog file's update bracket and is undone whole when it fails.
#include <algorithm>

#include "engine/base/kdberror.h"
#include "engine/base/kdbstring.h"
#include "engine/catalog/kdbconfig_catalog.h"
#include "engine/catalog/kdbconfig_database.h"
#include "engine/catalog/kdbconfig_index.h"
#include "engine/catalog/kdbconfig_routine.h"
#include "engine/catalog/kdbconfig_schema.h"
#include "engine/catalog/kdbconfig_table.h"
#include "engine/catalog/kdbconfig_trigger.h"
#include "engine/catalog/kdbconfig_view.h"
#include "engine/local/kdblocal_database.h"
#include "engine/local/kdblocal_steps.h"
#include "engine/storage/kdbstorage_tablemgr.h"

namespace kdb {

namespace {

// Runs one clean-up or reporting step and swallows whatever it throws. It is used inside handlers
// that are about to rethrow, where a second exception would replace the original one, and after a
// change is already stored, where a failing message must not make the operation look failed. A
// step whose failure the caller has to learn of must not go through here.
template <typename Work>
void ObjQuietly(Work&& Do) noexcept {
  try {
    Do();
  } catch (...) {
  }
}

// True for both temporary kinds. The index methods use it to leave the catalog file alone: they
// cancel the update bracket early and later skip EndUpdate for such a table.
bool IsNotStoredObject(const TKDBConfigObject* Object) {
  return Object->ReadTemporary() || Object->ReadTemporaryForSession();
}

// Narrower than IsNotStoredObject: this test also lifts the transaction and privilege checks. A
// table with ReadTemporary true but ReadTemporaryForSession false is therefore kept out of the
// catalog file, yet CREATE INDEX on it is still refused inside a transaction or without the
// privilege.
bool IsSessionObject(const TKDBConfigObject* Object) {
  return Object->ReadTemporaryForSession();
}

}  // namespace

// ---- Locks of views and routines ---------------------------------------------------------------

void TKDBLocalDatabaseManager::LockSchemaObject(TKDBConfigObject* Object) {
  // An object without a lockable role is passed over silently, here and in UnlockSchemaObject, so
  // callers can bracket their change without asking first.
  if (TKDBLockableObject* lockable = Object->ReadLockableRole()) FLockManager->LockObject(lockable, ltExclusive, -1);
}

// Must name the same lock type as LockSchemaObject, since the two calls form a pair.
void TKDBLocalDatabaseManager::UnlockSchemaObject(TKDBConfigObject* Object) {
  if (TKDBLockableObject* lockable = Object->ReadLockableRole()) FLockManager->UnlockObject(lockable, ltExclusive);
}

// ---- Views, functions and procedures -------------------------------------------------------------

// What differs between the three kinds of schema objects with managers of their own.
struct TKDBSchemaObjectKind {
  KStringView Word;  // in operation texts
  // Pointer to the TKDBSchema reader that returns the list for this kind. It is applied to the
  // default schema on each use, so the constants below hold no catalog object and stay valid
  // whatever schema is current.
  TKDBSchemaList* (TKDBSchema::*List)() const;
  // Decides which class the shared code casts to: TKDBView when true, TKDBRoutine when false. A
  // wrong value here would make those static_casts undefined behaviour, as nothing checks the type
  // at run time.
  bool View;
};

// The three constants live as long as the program, which matters because TKDBSchemaObjectChanges
// keeps a reference to the kind it is given and Word is a view on a literal.
static const TKDBSchemaObjectKind ViewKind{u"VIEW", &TKDBSchema::ReadViews, true};
static const TKDBSchemaObjectKind FunctionKind{u"FUNCTION", &TKDBSchema::ReadFunctions, false};
static const TKDBSchemaObjectKind ProcedureKind{u"PROCEDURE", &TKDBSchema::ReadProcedures, false};

namespace {

// Builds a template, not the finished text: the placeholders in Rest survive for FormatText. With
// FunctionKind, the verb RENAME and the rest "%s TO %s" the result is "RENAME FUNCTION %s TO %s",
// which FormatText then fills with the old and the new name.
KString KindText(KStringView Verb, const TKDBSchemaObjectKind& Kind, KStringView Rest) {
  return KString(Verb) + u" " + KString(Kind.Word) + u" " + KString(Rest);
}

}  // namespace

// The shared steps of the three kinds, written once.
class TKDBSchemaObjectChanges {
 public:
  // Built as a temporary for a single call, so nothing can be remembered in it between a Begin and
  // its End or Cancel. What has to last in between, the pending new object, the update bracket and
  // the lock, is held by the manager and its helpers.
  TKDBSchemaObjectChanges(TKDBLocalDatabaseManager& Manager, const TKDBSchemaObjectKind& Kind) : FM(Manager), FKind(Kind) {}

  // Evaluated anew on each call, through the member pointer of the kind.
  TKDBSchemaList* List() const { return (FM.ReadCatalog()->ReadDefaultSchema()->*FKind.List)(); }

  // Opens the update bracket and returns a named object that is not yet in the schema's list. The
  // caller fills in the definition through the returned pointer and then calls EndCreate or
  // CancelCreate. The manager owns the object until then, so the caller must not delete it. On
  // failure the bracket is closed here and no Cancel call is needed.
  TKDBPrivilegedCatalogObject* BeginCreate(const KString& Name) {
    KString operation = FormatText(KindText(u"CREATE", FKind, u"%s"), {Name});
    FM.CheckOpen(operation);
    FM.CheckReadOnly(operation);
    FM.CheckNoTransaction(operation);
    TKDBLocalSessionManager& session = *FM.ReadSessionManager();
    session.CheckPrivilege(FM.ReadDatabase(), TKDBLocalDatabaseManager::PrivilegeCreate, operation);
    // Ordinary users may not create objects in a system database; the system user passes. The
    // checks up to here run before BeginUpdate, so a refusal leaves no bracket to close.
    if (!session.IsSystemUser(nullptr)) FM.ReadDatabase()->CheckSystemObject();
    FM.ReadCatalogManager()->BeginUpdate();
    try {
      std::unique_ptr<TKDBConfigObject> item = List()->GetNewObjectForOwner(session.ReadCurrentUser());
      auto* object = static_cast<TKDBPrivilegedCatalogObject*>(item.get());
      object->WriteName(Name);
      // Views and routines draw their lock slots from different counters of the catalog, and each
      // class has its own WriteLockSlot, hence the two casts. The slot drawn here is examined only
      // in EndCreate, so a full catalog is reported at the end of the creation and not at its
      // start.
      if (FKind.View)
        static_cast<TKDBView*>(object)->WriteLockSlot(FM.ReadCatalog()->GetNewVirtualTableLockSlot());
      else
        static_cast<TKDBRoutine*>(object)->WriteLockSlot(FM.ReadCatalog()->GetNewRoutineLockSlot());
      object->GrantDefaultPrivileges();
      // After the move the raw pointer stays valid because ownership passes to the manager's
      // pending objects. This comes before the status message, so that the object is already in
      // the manager's hands when the message is sent.
      FM.KeepNewObject(std::move(item));
      session.CreateStatusMessage(StatusPhaseStart, object);
      return object;
    } catch (...) {
      // The caller has received no pointer yet and cannot cancel, so the pending object is freed
      // here and the bracket closed before the error goes on.
      FM.FNewObjects.clear();
      FM.ReadCatalogManager()->CancelUpdate();
      throw;
    }
  }

  // Moves the finished object from the manager's pending objects into the schema's list, writes
  // the catalog and reports completion. If it throws, the bracket is still open and the caller is
  // expected to call CancelCreate. The slot comes in as a parameter because the common base class
  // is all this method knows of the object.
  void EndCreate(TKDBPrivilegedCatalogObject* Object, int32_t LockSlot) {
    // Slot 0 would lock no range: refused like a full list.
    if (LockSlot == 0) List()->RaiseMaximumReached();
    // Ownership changes hands in two steps: Add receives the raw pointer, and only after it has
    // returned does owned let go. When Object is not among the pending ones the result is empty
    // and nothing is added, so the same object is not listed twice.
    if (std::unique_ptr<TKDBConfigObject> owned = FM.TakeNewObject(Object)) {
      try {
        List()->Add(owned.get());
        owned.release();
      } catch (...) {
        // Given back to the pending objects so that the pointer the caller holds remains valid and
        // CancelCreate can still report and free it. Without this the unique_ptr would destroy it
        // during unwinding.
        FM.KeepNewObject(std::move(owned));
        throw;
      }
    }
    // The object has to be in the list before this call, because the catalog is written from what
    // the lists hold.
    FM.ReadCatalogManager()->EndUpdate();
    FM.ReadSessionManager()->CreateStatusMessage(StatusPhaseCompleted, Object);
  }

  // Undoes BeginCreate. The steps run through a first-failure collector, so that a failing status
  // message does not keep the bracket from being cancelled, and Raise reports the failure once
  // everything has been tried. A null Object is accepted: then no message is sent and the bracket
  // is still cancelled.
  void CancelCreate(TKDBPrivilegedCatalogObject* Object) {
    TKDBFirstFailure failure;
    if (Object != nullptr)
      failure.Run([&] { FM.ReadSessionManager()->CreateStatusMessage(StatusPhaseNotCompleted, Object); });
    // The returned owner is discarded at once, which frees the object. That is why the message
    // above has to come first; after this line the caller's pointer is dangling.
    FM.TakeNewObject(Object);
    failure.Run([&] { FM.ReadCatalogManager()->CancelUpdate(); });
    failure.Raise();
  }

  // Finds the object, checks the privilege and takes its exclusive lock, and returns the live
  // catalog object, not a copy. The caller changes it in place, and EndAlter or CancelAlter must
  // follow to release the lock and close the bracket.
  TKDBPrivilegedCatalogObject* BeginAlter(const KString& Name) {
    KString operation = FormatText(KindText(u"ALTER", FKind, u"%s"), {Name});
    FM.CheckOpen(operation);
    FM.CheckReadOnly(operation);
    FM.CheckNoTransaction(operation);
    FM.ReadCatalogManager()->BeginUpdate();
    TKDBPrivilegedCatalogObject* found = nullptr;
    try {
      found = static_cast<TKDBPrivilegedCatalogObject*>(List()->FindByName(Name, true));
      FM.ReadSessionManager()->AlterStatusMessage(StatusPhaseStart, found, KString());
      // The text is formatted again from the stored name, so the refusal quotes the object as the
      // catalog spells it and not as the caller typed it.
      FM.ReadSessionManager()->CheckPrivilege(FM.ReadDatabase(), TKDBLocalDatabaseManager::PrivilegeAlter,
                                              FormatText(KindText(u"ALTER", FKind, u"%s"), {found->ReadName()}));
      FM.LockSchemaObject(found);
    } catch (...) {
      // Taking the lock is the last step of the try block, so on any failure it is not held and
      // false is passed. When the lookup itself failed, found is still null and CancelAlter just
      // cancels the bracket. Run quietly so that the original error is the one the caller sees.
      ObjQuietly([&] { CancelAlter(found, false); });
      throw;
    }
    return found;
  }

  // Expects the lock and the bracket of a successful BeginAlter. The caller's changes were made
  // directly on Object, so nothing has to be copied here.
  void EndAlter(TKDBPrivilegedCatalogObject* Object) {
    FM.UnlockSchemaObject(Object);
    FM.ReadCatalogManager()->EndUpdate();
    FM.ReadSessionManager()->AlterStatusMessage(StatusPhaseCompleted, Object, KString());
  }

  // Locked tells whether the exclusive lock is held: false from BeginAlter's own handler, true
  // from the public Cancel methods, which follow a BeginAlter that succeeded. Unlocking what was
  // not locked would break the pairing of the lock calls.
  void CancelAlter(TKDBPrivilegedCatalogObject* Object, bool Locked) {
    TKDBFirstFailure failure;
    if (Object != nullptr) {
      if (Locked) failure.Run([&] { FM.UnlockSchemaObject(Object); });
      failure.Run([&] { FM.ReadSessionManager()->AlterStatusMessage(StatusPhaseNotCompleted, Object, KString()); });
    }
    failure.Run([&] { FM.ReadCatalogManager()->CancelUpdate(); });
    failure.Raise();
  }

  // Does the whole change in one call. A name that is not found ends before the start message, so
  // observers are not told of a drop without an object; failures after that point are answered
  // with a "not completed" message.
  void Drop(const KString& Name) {
    KString operation = FormatText(KindText(u"DROP", FKind, u"%s"), {Name});
    FM.CheckOpen(operation);
    FM.CheckReadOnly(operation);
    FM.CheckNoTransaction(operation);
    TKDBLocalSessionManager& session = *FM.ReadSessionManager();
    FM.ReadCatalogManager()->BeginUpdate();
    TKDBPrivilegedCatalogObject* found = nullptr;
    try {
      found = static_cast<TKDBPrivilegedCatalogObject*>(
          List()->FindByNameFor(Name, session.ReadCurrentUser(), true));
    } catch (...) {
      FM.ReadCatalogManager()->CancelUpdate();
      throw;
    }
    session.DropStatusMessage(StatusPhaseStart, found);
    // Declared outside the try block on purpose. ExtractObject only unlinks the object, and found
    // is still used afterwards for the unlock, the view manager and the messages, in the handler
    // too. The object is freed when this variable goes out of scope at the end of the method.
    std::unique_ptr<TKDBConfigObject> removed;
    try {
      session.CheckPrivilege(FM.ReadDatabase(), TKDBLocalDatabaseManager::PrivilegeDrop, operation);
      if (!session.IsSystemUser(nullptr)) found->CheckSystemObject();
      // Refuses the drop while other objects still depend on this one. It comes before the lock,
      // so a refusal has no lock to release.
      found->CheckDependencies(u"dropped");
      FM.LockSchemaObject(found);
      // The inner handler exists only for the lock: the outer one reports and cancels the bracket
      // but cannot tell whether the lock was taken.
      try {
        removed = List()->ExtractObject(found);
      } catch (...) {
        ObjQuietly([&] { FM.UnlockSchemaObject(found); });
        throw;
      }
      FM.UnlockSchemaObject(found);
      // The manager is looked up by the view object, so it has to go while found still exists.
      // Routines have no entry in this collection.
      if (FKind.View) FM.ReadViewManagers().Remove(static_cast<TKDBView*>(found));
      FM.ReadCatalogManager()->EndUpdate();
    } catch (...) {
      ObjQuietly([&] { session.DropStatusMessage(StatusPhaseNotCompleted, found); });
      ObjQuietly([&] { FM.ReadCatalogManager()->CancelUpdate(); });
      throw;
    }
    // The drop is already stored at this point, so an exception from the message is dropped and
    // the caller is not told that the operation failed.
    ObjQuietly([&] { session.DropStatusMessage(StatusPhaseCompleted, found); });
  }

  // Renames in one call. All name checks run before the lock and before the first write, so a
  // refused name leaves the object untouched. The new name then goes to several places that must
  // agree: the object's name, its internal name and, for routines, the definition.
  void Rename(const KString& Name, const KString& NewName) {
    KString operation = FormatText(KindText(u"RENAME", FKind, u"%s TO %s"), {Name, NewName});
    FM.CheckOpen(operation);
    FM.CheckReadOnly(operation);
    FM.CheckNoTransaction(operation);
    TKDBLocalSessionManager& session = *FM.ReadSessionManager();
    FM.ReadCatalogManager()->BeginUpdate();
    TKDBPrivilegedCatalogObject* found = nullptr;
    try {
      found = static_cast<TKDBPrivilegedCatalogObject*>(
          List()->FindByNameFor(Name, session.ReadCurrentUser(), true));
    } catch (...) {
      FM.ReadCatalogManager()->CancelUpdate();
      throw;
    }
    session.RenameStatusMessage(StatusPhaseStart, found);
    try {
      session.CheckPrivilege(FM.ReadDatabase(), TKDBLocalDatabaseManager::PrivilegeAlter, operation);
      if (!session.IsSystemUser(nullptr)) found->CheckSystemObject();
      // The empty name gets its own refusal ahead of ValidateName and CheckRename. The latter
      // receives the object as well as the name, since a conflict has to be judged against the
      // others in the list.
      if (NewName.empty()) found->RaiseInvalidIdentifier(NewName);
      found->ValidateName(NewName);
      List()->CheckRename(found, NewName);
      FM.LockSchemaObject(found);
      try {
        // Views that select from a renamed view keep the old name: only routines pass the
        // new name on to the objects that call them.
        if (!FKind.View) found->AlterDependencies(NewName);
        found->WriteName(NewName);
        found->WriteInternalName(NewName);
        // A routine's definition carries the name as well; left alone, it would still declare the
        // old one after the catalog had changed.
        if (!FKind.View) static_cast<TKDBRoutine*>(found)->ReadDefinition()->Rename(NewName);
      } catch (...) {
        ObjQuietly([&] { FM.UnlockSchemaObject(found); });
        throw;
      }
      FM.UnlockSchemaObject(found);
      FM.ReadCatalogManager()->EndUpdate();
    } catch (...) {
      ObjQuietly([&] { session.RenameStatusMessage(StatusPhaseNotCompleted, found); });
      ObjQuietly([&] { FM.ReadCatalogManager()->CancelUpdate(); });
      throw;
    }
    ObjQuietly([&] { session.RenameStatusMessage(StatusPhaseCompleted, found); });
  }

 private:
  TKDBLocalDatabaseManager& FM;
  const TKDBSchemaObjectKind& FKind;
};

TKDBView* TKDBLocalDatabaseManager::BeginCreateView(const KString& NewViewName) {
  // The downcast is sound because ViewKind's list creates the object, and BeginCreate itself
  // already treats it as a TKDBView for this kind.
  return static_cast<TKDBView*>(TKDBSchemaObjectChanges(*this, ViewKind).BeginCreate(NewViewName));
}
void TKDBLocalDatabaseManager::EndCreateView(TKDBView* NewView) {
  // NewView is dereferenced for its slot and so must not be null here, unlike in CancelCreateView,
  // which accepts null.
  TKDBSchemaObjectChanges(*this, ViewKind).EndCreate(NewView, NewView->ReadLockSlot());
}
void TKDBLocalDatabaseManager::CancelCreateView(TKDBView* NewView) {
  TKDBSchemaObjectChanges(*this, ViewKind).CancelCreate(NewView);
}
TKDBView* TKDBLocalDatabaseManager::BeginAlterView(const KString& ExistingViewName) {
  return static_cast<TKDBView*>(TKDBSchemaObjectChanges(*this, ViewKind).BeginAlter(ExistingViewName));
}
void TKDBLocalDatabaseManager::EndAlterView(TKDBView* ExistingView) {
  TKDBSchemaObjectChanges(*this, ViewKind).EndAlter(ExistingView);
}
void TKDBLocalDatabaseManager::CancelAlterView(TKDBView* ExistingView) {
  // True because a caller gets an existing view only from a BeginAlterView that succeeded, and
  // that one returns with the lock held.
  TKDBSchemaObjectChanges(*this, ViewKind).CancelAlter(ExistingView, true);
}
void TKDBLocalDatabaseManager::DropView(const KString& ViewName) {
  TKDBSchemaObjectChanges(*this, ViewKind).Drop(ViewName);
}
void TKDBLocalDatabaseManager::RenameView(const KString& ExistingViewName, const KString& NewViewName) {
  TKDBSchemaObjectChanges(*this, ViewKind).Rename(ExistingViewName, NewViewName);
}

TKDBFunction* TKDBLocalDatabaseManager::BeginCreateFunction(const KString& NewFunctionName) {
  return static_cast<TKDBFunction*>(TKDBSchemaObjectChanges(*this, FunctionKind).BeginCreate(NewFunctionName));
}
void TKDBLocalDatabaseManager::EndCreateFunction(TKDBFunction* NewFunction) {
  // The slot is the one BeginCreate drew from the catalog's routine counter, which functions share
  // with procedures.
  TKDBSchemaObjectChanges(*this, FunctionKind).EndCreate(NewFunction, NewFunction->ReadLockSlot());
}
void TKDBLocalDatabaseManager::CancelCreateFunction(TKDBFunction* NewFunction) {
  TKDBSchemaObjectChanges(*this, FunctionKind).CancelCreate(NewFunction);
}
TKDBFunction* TKDBLocalDatabaseManager::BeginAlterFunction(const KString& ExistingFunctionName) {
  return static_cast<TKDBFunction*>(TKDBSchemaObjectChanges(*this, FunctionKind).BeginAlter(ExistingFunctionName));
}
void TKDBLocalDatabaseManager::EndAlterFunction(TKDBFunction* ExistingFunction) {
  TKDBSchemaObjectChanges(*this, FunctionKind).EndAlter(ExistingFunction);
}
void TKDBLocalDatabaseManager::CancelAlterFunction(TKDBFunction* ExistingFunction) {
  // The lock taken by BeginAlterFunction is released here as part of the cancellation.
  TKDBSchemaObjectChanges(*this, FunctionKind).CancelAlter(ExistingFunction, true);
}
void TKDBLocalDatabaseManager::DropFunction(const KString& FunctionName) {
  TKDBSchemaObjectChanges(*this, FunctionKind).Drop(FunctionName);
}
void TKDBLocalDatabaseManager::RenameFunction(const KString& ExistingFunctionName, const KString& NewFunctionName) {
  // With FunctionKind the new name is also passed on to the dependent objects and into the
  // definition, which a renamed view does not get.
  TKDBSchemaObjectChanges(*this, FunctionKind).Rename(ExistingFunctionName, NewFunctionName);
}

TKDBProcedure* TKDBLocalDatabaseManager::BeginCreateProcedure(const KString& NewProcedureName) {
  return static_cast<TKDBProcedure*>(TKDBSchemaObjectChanges(*this, ProcedureKind).BeginCreate(NewProcedureName));
}
void TKDBLocalDatabaseManager::EndCreateProcedure(TKDBProcedure* NewProcedure) {
  // Same contract as for functions: the pointer must be the one BeginCreateProcedure returned,
  // otherwise it is not found among the pending objects and nothing is added to the list.
  TKDBSchemaObjectChanges(*this, ProcedureKind).EndCreate(NewProcedure, NewProcedure->ReadLockSlot());
}
void TKDBLocalDatabaseManager::CancelCreateProcedure(TKDBProcedure* NewProcedure) {
  TKDBSchemaObjectChanges(*this, ProcedureKind).CancelCreate(NewProcedure);
}
TKDBProcedure* TKDBLocalDatabaseManager::BeginAlterProcedure(const KString& ExistingProcedureName) {
  return static_cast<TKDBProcedure*>(
      TKDBSchemaObjectChanges(*this, ProcedureKind).BeginAlter(ExistingProcedureName));
}
void TKDBLocalDatabaseManager::EndAlterProcedure(TKDBProcedure* ExistingProcedure) {
  TKDBSchemaObjectChanges(*this, ProcedureKind).EndAlter(ExistingProcedure);
}
void TKDBLocalDatabaseManager::CancelAlterProcedure(TKDBProcedure* ExistingProcedure) {
  TKDBSchemaObjectChanges(*this, ProcedureKind).CancelAlter(ExistingProcedure, true);
}
void TKDBLocalDatabaseManager::DropProcedure(const KString& ProcedureName) {
  TKDBSchemaObjectChanges(*this, ProcedureKind).Drop(ProcedureName);
}
void TKDBLocalDatabaseManager::RenameProcedure(const KString& ExistingProcedureName,
                                               const KString& NewProcedureName) {
  TKDBSchemaObjectChanges(*this, ProcedureKind).Rename(ExistingProcedureName, NewProcedureName);
}

// ---- Indexes -----------------------------------------------------------------------------------

TKDBIndex* TKDBLocalDatabaseManager::BeginCreateIndex(const KString& TableName, TKDBVirtualTable*& ExistingTable,
                                                      const KString& NewIndexName) {
  // Names the new index and its table in the order the statement has them. The text is used by
  // each check below, so a refusal tells which statement was refused.
  KString operation = FormatText(u"CREATE INDEX %s ON %s", {NewIndexName, TableName});
  CheckOpen(operation);
  CheckReadOnly(operation);
  FCatalogManager->BeginUpdate();
  // The out parameter is cleared before anything in the try block can throw, because the handler
  // passes it on and the caller may look at it after a failure.
  ExistingTable = nullptr;
  TKDBIndex* index = nullptr;
  try {
    TKDBUser* user = FSessionManager->ReadCurrentUser();
    // The cast yields null for a table found that is not a TKDBVirtualTable; the next step turns
    // this into the ordinary "not found" error, so that the code below can rely on a usable table.
    ExistingTable = dynamic_cast<TKDBVirtualTable*>(
        FCatalog->FindVirtualTable(FCatalog->ReadDefaultSchema(), TableName, user, true, true));
    if (ExistingTable == nullptr) FCatalog->ReadDefaultSchema()->ReadTables()->RaiseNotFoundByName(TableName);
    // Not stored: nothing of the change reaches the catalog file.
    if (IsNotStoredObject(ExistingTable)) FCatalogManager->CancelUpdate();
    ExistingTable->CheckIndexable();
    if (!IsSystemUser()) ExistingTable->CheckSystemObject();
    // Session tables are exempt from both checks: their indexes may be created inside a
    // transaction and without a privilege on the table.
    if (!IsSessionObject(ExistingTable)) {
      CheckNoTransaction(operation);
      FSessionManager->CheckPrivilege(ExistingTable, PrivilegeCreate, operation);
    }
    TKDBIndexes* indexes = ExistingTable->ReadIndexes();
    auto* same = static_cast<TKDBIndex*>(indexes->FindByName(NewIndexName, false));
    // A constraint's index gives way: the new index takes the name.
    if (same != nullptr && same->ReadIndexType() >= 1 && same->ReadIndexType() <= 3)
      same->WriteName(indexes->GetUniqueName(NewIndexName));
    std::unique_ptr<TKDBConfigObject> item = indexes->GetNewObject();
    index = static_cast<TKDBIndex*>(item.get());
    index->WriteName(NewIndexName);
    // The index is kept by the manager and not put into the table's list yet, so the table does
    // not show an index whose definition the caller is still filling in.
    KeepNewObject(std::move(item));
    FSessionManager->CreateStatusMessage(StatusPhaseStart, index);
  } catch (...) {
    ObjQuietly([&] { CancelCreateIndex(ExistingTable, index); });
    throw;
  }
  return index;
}

// Puts the index into the table's list, has the table manager build it in the index file, and then
// writes catalog and table files. BackupFile true leaves the index file's backup copy in place
// after success. A build that is stopped ends without an exception and is reported as not
// completed.
void TKDBLocalDatabaseManager::EndCreateIndex(TKDBVirtualTable* ExistingTable, TKDBIndex* NewIndex, bool BackupFile) {
  // The same test made BeginCreateIndex cancel the bracket, so for a temporary table there is no
  // open update to end.
  bool stored = !IsNotStoredObject(ExistingTable);
  auto* table = dynamic_cast<TKDBBaseTable*>(ExistingTable);
  // Hands the index from the pending objects to the table's list. If Add throws, it goes back to
  // the pending ones, so NewIndex stays a valid pointer for the caller's cancellation.
  auto add = [&] {
    if (std::unique_ptr<TKDBConfigObject> owned = TakeNewObject(NewIndex)) {
      try {
        ExistingTable->ReadIndexes()->Add(owned.get());
        owned.release();
      } catch (...) {
        KeepNewObject(std::move(owned));
        throw;
      }
    }
  };
  // A table that is not a TKDBBaseTable goes no further than the catalog: no table manager is
  // opened and no index file is written.
  if (table == nullptr) {
    add();
    if (stored) FCatalogManager->EndUpdate();
    FSessionManager->CreateStatusMessage(StatusPhaseCompleted, NewIndex);
    return;
  }
  auto* manager = dynamic_cast<TKDBTableManager*>(FTableManagers->OpenTable(table, ltExclusive));
  try {
    if (manager == nullptr) throw EKDBException(100, u"The table has no index file");
    add();
    // The manager is told which index to build by its position in the table's list, which is why
    // add() has to come before this call.
    bool built = manager->CreateIndex(NewIndex->ReadPosition(), false);
    if (built) {
      table->SetCheckSum();
      // Two separate stores are written in turn, the catalog first and the table's files second.
      // This flag tells the handler how far it got. If EndUpdate itself failed, only the index
      // file has to be restored; if a later step failed, the catalog already names the new index
      // and must be put back from its backup copy too, or it would list an index the file no
      // longer has.
      bool catalogWritten = false;
      try {
        // The checksum was computed with the new index already in the list. It is recorded before
        // either store is written, and EndStructureChange closes the change once both are done, so
        // this order must be kept.
        manager->RecordStructureTarget(table->ReadCheckSum());
        if (stored) {
          FCatalogManager->EndUpdate();
          catalogWritten = true;
        }
        manager->SetFilesModified();
        manager->Write(true);
        manager->EndStructureChange();
      } catch (...) {
        ObjQuietly([&] { manager->RestoreIndexBackupCopy(); });
        if (catalogWritten)
          ObjQuietly([&] {
            FCatalogManager->RestoreBackupCopy();
            FCatalogManager->DropBackupCopy();
          });
        ObjQuietly([&] { FSessionManager->CreateStatusMessage(StatusPhaseNotCompleted, NewIndex); });
        throw;
      }
      // Only now may the copy go: the handler above restores the index file from it, so it is
      // needed until the last write has succeeded.
      if (!BackupFile) manager->DropIndexBackupCopy();
      FSessionManager->CreateStatusMessage(StatusPhaseCompleted, NewIndex);
    } else {
      // Stopped: the table manager put the index file back.
      CancelCreateIndex(ExistingTable, NewIndex);
    }
  } catch (...) {
    // The index file is back as it was: the catalog in memory follows before the manager
    // closes, so that nothing of the new index is written on the way out.
    ObjQuietly([&] {
      // The index is moved back to the pending objects, not destroyed, because the caller still
      // holds NewIndex and passes it to CancelCreateIndex next.
      if (std::unique_ptr<TKDBConfigObject> taken = ExistingTable->ReadIndexes()->ExtractObject(NewIndex))
        KeepNewObject(std::move(taken));
    });
    if (manager != nullptr) ObjQuietly([&] { manager->ReloadFileHeaders(); });
    // The null test covers the case where OpenTable gave no TKDBTableManager and the first
    // statement of the try block threw.
    if (manager != nullptr) CloseOpenedManager(*manager);
    throw;
  }
  manager->Close(false, true, true);
}

// Reports first and frees second, since TakeNewObject's discarded result destroys the index. With
// a null NewIndex, as after a failed table lookup, only the bracket is cancelled.
void TKDBLocalDatabaseManager::CancelCreateIndex(TKDBVirtualTable* ExistingTable, TKDBIndex* NewIndex) {
  TKDBFirstFailure failure;
  if (NewIndex != nullptr) {
    failure.Run([&] { FSessionManager->CreateStatusMessage(StatusPhaseNotCompleted, NewIndex); });
    TakeNewObject(NewIndex);
  }
  (void)ExistingTable;
  failure.Run([&] { FCatalogManager->CancelUpdate(); });
  failure.Raise();
}

// Returns the existing index, which the caller does not edit. The changes go into a separate index
// object that the caller hands to EndAlterIndex or CancelAlterIndex, and both of those free it.
TKDBIndex* TKDBLocalDatabaseManager::BeginAlterIndex(const KString& TableName, TKDBVirtualTable*& ExistingTable,
                                                     const KString& ExistingIndexName) {
  KString operation = FormatText(u"ALTER INDEX %s ON %s", {ExistingIndexName, TableName});
  CheckOpen(operation);
  CheckReadOnly(operation);
  FCatalogManager->BeginUpdate();
  ExistingTable = nullptr;
  TKDBIndex* index = nullptr;
  try {
    ExistingTable = static_cast<TKDBVirtualTable*>(FCatalog->ReadDefaultSchema()->ReadTables()->FindByNameFor(
        TableName, FSessionManager->ReadCurrentUser(), true));
    if (!IsSessionObject(ExistingTable)) {
      CheckNoTransaction(operation);
      FSessionManager->CheckPrivilege(ExistingTable, PrivilegeAlter, operation);
    }
    index = static_cast<TKDBIndex*>(ExistingTable->ReadIndexes()->FindByName(ExistingIndexName, true));
    FSessionManager->AlterStatusMessage(StatusPhaseStart, index, KString());
    if (!IsSystemUser()) index->CheckSystemObject();
  } catch (...) {
    // CancelAlterIndex takes the replacement index by reference and so needs a variable; it is
    // null because no replacement exists this early.
    TKDBIndex* none = nullptr;
    ObjQuietly([&] { CancelAlterIndex(ExistingTable, index, none); });
    throw;
  }
  return index;
}

// Copies NewIndex over ExistingIndex, keeping the existing object and pointers to it alive, then
// deletes NewIndex and sets the caller's pointer to null. A CancelAlterIndex after a failure
// therefore does not delete it twice. NewIndex must not be null on entry.
void TKDBLocalDatabaseManager::EndAlterIndex(TKDBVirtualTable* ExistingTable, TKDBIndex* ExistingIndex,
                                             TKDBIndex*& NewIndex, bool BackupFile) {
  auto* table = dynamic_cast<TKDBBaseTable*>(ExistingTable);
  // Without the asRebuildIndex mark, or for a table that has no base table behind it, the change
  // concerns the catalog alone, so no table is opened and no lock on it is needed.
  if (!NewIndex->ReadAlterState().Contains(asRebuildIndex) || table == nullptr) {
    ExistingIndex->Assign(NewIndex, true);
    delete NewIndex;
    NewIndex = nullptr;
    FCatalogManager->EndUpdate();
    FSessionManager->AlterStatusMessage(StatusPhaseCompleted, ExistingIndex, KString());
    return;
  }
  auto* manager = dynamic_cast<TKDBTableManager*>(FTableManagers->OpenTable(table, ltExclusive));
  if (manager == nullptr) throw EKDBException(100, u"The table has no index file");
  // Remembered in the manager object so that CancelAlterIndex can close the table if one of the
  // steps below throws outside the handlers, for example BeginAlterIndex or Assign.
  FAlterIndexOpened.push_back(manager);
  // Takes the manager off the list before closing it. If it stayed there, the caller's
  // CancelAlterIndex would close it a second time.
  auto closeOpened = [&] {
    auto found = std::find(FAlterIndexOpened.begin(), FAlterIndexOpened.end(), manager);
    if (found != FAlterIndexOpened.end()) {
      FAlterIndexOpened.erase(found);
      CloseOpenedManager(*manager);
    }
  };
  // Read before Assign overwrites the existing index. The same value goes to BeginAlterIndex,
  // EndAlterIndex and CancelAlterIndex of the table manager, so all three address the same index
  // in the file.
  int32_t position = ExistingIndex->ReadPosition();
  manager->BeginAlterIndex(position);
  ExistingIndex->Assign(NewIndex, true);
  delete NewIndex;
  NewIndex = nullptr;
  bool rebuilt = false;
  try {
    rebuilt = manager->EndAlterIndex(position, false);
  } catch (...) {
    ObjQuietly([&] { manager->CancelAlterIndex(position); });
    closeOpened();
    throw;
  }
  if (rebuilt) {
    table->SetCheckSum();
    // Set once the catalog has the new definition. From then on a failure must restore both the
    // index file and the catalog, so that one does not describe the old index and the other the
    // new one.
    bool catalogWritten = false;
    try {
      manager->RecordStructureTarget(table->ReadCheckSum());
      FCatalogManager->EndUpdate();
      catalogWritten = true;
      manager->SetFilesModified();
      manager->Write(true);
      manager->EndStructureChange();
    } catch (...) {
      ObjQuietly([&] { manager->RestoreIndexBackupCopy(); });
      if (catalogWritten)
        ObjQuietly([&] {
          FCatalogManager->RestoreBackupCopy();
          FCatalogManager->DropBackupCopy();
        });
      ObjQuietly([&] { FSessionManager->AlterStatusMessage(StatusPhaseNotCompleted, ExistingIndex, KString()); });
      closeOpened();
      throw;
    }
    // Quiet, because the altered index is fully written; failing to delete a backup copy is no
    // reason to report the change as failed.
    if (!BackupFile) ObjQuietly([&] { manager->DropIndexBackupCopy(); });
    FSessionManager->AlterStatusMessage(StatusPhaseCompleted, ExistingIndex, KString());
  } else {
    // The rebuild ended without an error but also without a result. The change is reported as not
    // completed and the catalog update cancelled, and the method then returns normally, so the
    // status message is what tells the two outcomes apart.
    ObjQuietly([&] { FSessionManager->AlterStatusMessage(StatusPhaseNotCompleted, ExistingIndex, KString()); });
    ObjQuietly([&] { FCatalogManager->CancelUpdate(); });
  }
  auto found = std::find(FAlterIndexOpened.begin(), FAlterIndexOpened.end(), manager);
  // Off the list before the regular close, so that no pointer to a closed manager is left for a
  // later CancelAlterIndex.
  if (found != FAlterIndexOpened.end()) FAlterIndexOpened.erase(found);
  manager->Close(false, true, true);
}

// Also serves as the clean-up of a failed BeginAlterIndex, so each pointer may be null. The status
// message needs both table and index; deleting a null NewIndex does nothing.
void TKDBLocalDatabaseManager::CancelAlterIndex(TKDBVirtualTable* ExistingTable, TKDBIndex* ExistingIndex,
                                                TKDBIndex*& NewIndex) {
  TKDBFirstFailure failure;
  if (ExistingTable != nullptr && ExistingIndex != nullptr)
    failure.Run([&] { FSessionManager->AlterStatusMessage(StatusPhaseNotCompleted, ExistingIndex, KString()); });
  // Only a manager EndAlterIndex opened is closed: never one the session itself holds open.
  for (TKDBSchemaObjectManager* opened : FAlterIndexOpened) CloseOpenedManager(*opened);
  FAlterIndexOpened.clear();
  delete NewIndex;
  NewIndex = nullptr;
  failure.Run([&] { FCatalogManager->CancelUpdate(); });
  failure.Raise();
}

// Complete in one call. For a base table the index leaves the file first, then the list, then
// catalog and table files are written; for other tables only the list and the catalog change. A
// stopped drop returns without an exception after a "not completed" message.
void TKDBLocalDatabaseManager::DropIndex(const KString& TableName, const KString& IndexName, bool BackupFile) {
  KString operation = FormatText(u"DROP INDEX %s FROM %s", {IndexName, TableName});
  CheckOpen(operation);
  CheckReadOnly(operation);
  FCatalogManager->BeginUpdate();
  TKDBVirtualTable* owner = nullptr;
  TKDBIndex* index = nullptr;
  try {
    owner = dynamic_cast<TKDBVirtualTable*>(FCatalog->FindVirtualTable(
        FCatalog->ReadDefaultSchema(), TableName, FSessionManager->ReadCurrentUser(), true, true));
    if (owner == nullptr) FCatalog->ReadDefaultSchema()->ReadTables()->RaiseNotFoundByName(TableName);
    if (IsNotStoredObject(owner)) FCatalogManager->CancelUpdate();
    index = static_cast<TKDBIndex*>(owner->ReadIndexes()->FindByName(IndexName, true));
  } catch (...) {
    ObjQuietly([&] { FCatalogManager->CancelUpdate(); });
    throw;
  }
  bool stored = !IsNotStoredObject(owner);
  FSessionManager->DropStatusMessage(StatusPhaseStart, index);
  // Keeps the extracted index alive until the method returns, since the handlers and the final
  // message still refer to it.
  std::unique_ptr<TKDBConfigObject> removed;
  try {
    // As in the creation of an index, a session table may be changed inside a transaction and
    // without a privilege; the system object and dependency checks below apply to it all the same.
    if (!IsSessionObject(owner)) {
      CheckNoTransaction(operation);
      FSessionManager->CheckPrivilege(owner, PrivilegeDrop, operation);
    }
    if (!IsSystemUser()) index->CheckSystemObject();
    index->CheckDependencies(u"dropped");
    auto* table = dynamic_cast<TKDBBaseTable*>(owner);
    if (table == nullptr) {
      removed = owner->ReadIndexes()->ExtractObject(index);
      if (stored) FCatalogManager->EndUpdate();
    } else {
      auto* manager = dynamic_cast<TKDBTableManager*>(FTableManagers->OpenTable(table, ltExclusive));
      if (manager == nullptr) throw EKDBException(100, u"The table has no index file");
      try {
        // The file is changed before the list because the manager needs the index's position,
        // which has no meaning once the index has been extracted.
        if (manager->DropIndex(index->ReadPosition(), true)) {
          removed = owner->ReadIndexes()->ExtractObject(index);
          // Computed after the extraction, so that the checksum describes the table without the
          // index.
          table->SetCheckSum();
          bool catalogWritten = false;
          try {
            manager->RecordStructureTarget(table->ReadCheckSum());
            if (stored) {
              FCatalogManager->EndUpdate();
              catalogWritten = true;
            }
            manager->SetFilesModified();
            manager->Write(true);
            manager->EndStructureChange();
          } catch (...) {
            ObjQuietly([&] { manager->RestoreIndexBackupCopy(); });
            if (catalogWritten)
              ObjQuietly([&] {
                FCatalogManager->RestoreBackupCopy();
                FCatalogManager->DropBackupCopy();
              });
            throw;
          }
          if (!BackupFile) ObjQuietly([&] { manager->DropIndexBackupCopy(); });
        } else {
          // Nothing has been extracted on this path, so index still belongs to the table's list
          // and only the bracket and the opened table have to be closed.
          ObjQuietly([&] { FSessionManager->DropStatusMessage(StatusPhaseNotCompleted, index); });
          if (stored) FCatalogManager->CancelUpdate();
          manager->Close(false, true, true);
          return;
        }
      } catch (...) {
        // Closes the table and passes the error on; reporting it and cancelling the bracket are
        // left to the outer handler, which also serves tables without files.
        CloseOpenedManager(*manager);
        throw;
      }
      manager->Close(false, true, true);
    }
  } catch (...) {
    if (!removed) ObjQuietly([&] { FSessionManager->DropStatusMessage(StatusPhaseNotCompleted, index); });
    if (stored) ObjQuietly([&] { FCatalogManager->CancelUpdate(); });
    throw;
  }
  ObjQuietly([&] { FSessionManager->DropStatusMessage(StatusPhaseCompleted, removed.get()); });
}

// Changes just the name, so the index file is not rebuilt and no backup copy is made. For a base
// table the table's files are still written, as they have to match the new structure checksum.
void TKDBLocalDatabaseManager::RenameIndex(const KString& TableName, const KString& ExistingIndexName,
                                           const KString& NewIndexName) {
  KString operation = FormatText(u"RENAME INDEX %s ON %s TO %s", {ExistingIndexName, TableName, NewIndexName});
  CheckOpen(operation);
  CheckReadOnly(operation);
  FCatalogManager->BeginUpdate();
  TKDBVirtualTable* owner = nullptr;
  TKDBIndex* index = nullptr;
  try {
    owner = dynamic_cast<TKDBVirtualTable*>(FCatalog->FindVirtualTable(
        FCatalog->ReadDefaultSchema(), TableName, FSessionManager->ReadCurrentUser(), true, true));
    if (owner == nullptr) FCatalog->ReadDefaultSchema()->ReadTables()->RaiseNotFoundByName(TableName);
    if (IsNotStoredObject(owner)) FCatalogManager->CancelUpdate();
    index = static_cast<TKDBIndex*>(owner->ReadIndexes()->FindByName(ExistingIndexName, true));
  } catch (...) {
    ObjQuietly([&] { FCatalogManager->CancelUpdate(); });
    throw;
  }
  bool stored = !IsNotStoredObject(owner);
  FSessionManager->RenameStatusMessage(StatusPhaseStart, index);
  try {
    if (!IsSessionObject(owner)) {
      CheckNoTransaction(operation);
      FSessionManager->CheckPrivilege(owner, PrivilegeAlter, operation);
    }
    if (!IsSystemUser()) index->CheckSystemObject();
    // The empty name is refused before CheckRename compares the new name with the other indexes of
    // the table; both come before the table is opened.
    if (NewIndexName.empty()) index->RaiseInvalidIdentifier(NewIndexName);
    owner->ReadIndexes()->CheckRename(index, NewIndexName);
    if (auto* table = dynamic_cast<TKDBBaseTable*>(owner)) {
      auto* manager = dynamic_cast<TKDBTableManager*>(FTableManagers->OpenTable(table, ltExclusive));
      if (manager == nullptr) throw EKDBException(100, u"The table has no index file");
      try {
        index->WriteName(NewIndexName);
        // The index name is part of the structure checksum.
        table->SetCheckSum();
        // Marks the table's files as changed ahead of the Write below, after the checksum has
        // taken in the new name.
        manager->SetFilesModified();
        if (stored) FCatalogManager->EndUpdate();
        manager->Write(true);
      } catch (...) {
        CloseOpenedManager(*manager);
        throw;
      }
      manager->Close(false, true, true);
    } else {
      // Tables without files of their own need neither an exclusive open nor a checksum: the name
      // in the list is all there is to change.
      index->WriteName(NewIndexName);
      if (stored) FCatalogManager->EndUpdate();
    }
  } catch (...) {
    ObjQuietly([&] { FSessionManager->RenameStatusMessage(StatusPhaseNotCompleted, index); });
    if (stored) ObjQuietly([&] { FCatalogManager->CancelUpdate(); });
    throw;
  }
  ObjQuietly([&] { FSessionManager->RenameStatusMessage(StatusPhaseCompleted, index); });
}

// ---- Triggers ------------------------------------------------------------------------------------

namespace {

// Puts a trigger at its requested place in the firing list, after taking it out of its old one
// when Listed is true. The position is compared with the count after that removal. Of three
// triggers, moving the one at 0 to 2 leaves a count of 2, and since 2 >= 2 it is appended and ends
// at 2; moving it to 1 inserts it at 1. A negative position becomes 0, and without a position
// change the trigger is appended.
void PlaceTrigger(TKDBTriggers* Triggers, TKDBTrigger* Trigger, bool Listed) {
  if (Listed) {
    // Uses the position saved by BeginAlterTrigger, because ReadPosition already gives the
    // requested place and would take out a different trigger.
    std::unique_ptr<TKDBConfigObject> taken = Triggers->Extract(Trigger->ReadOldPosition());
    taken.release();  // placed again below
  }
  int32_t position = Trigger->ReadPosition();
  if (!Trigger->ReadPositionChanged() || position >= Triggers->ReadCount()) {
    Triggers->Add(Trigger);
    return;
  }
  Triggers->Insert(std::max(position, 0), Trigger);
}

}  // namespace

// Leaves with the table's exclusive lock held and the update bracket open, both of which
// EndCreateTrigger or CancelCreateTrigger must release. The trigger waits among the manager's
// pending objects and is not yet in the table's list.
TKDBTrigger* TKDBLocalDatabaseManager::BeginCreateTrigger(const KString& TableName, TKDBBaseTable*& ExistingTable,
                                                          const KString& NewTriggerName) {
  KString operation = FormatText(u"CREATE TRIGGER %s ON %s", {NewTriggerName, TableName});
  CheckDefinitionChange(operation);
  FCatalogManager->BeginUpdate();
  ExistingTable = nullptr;
  TKDBTrigger* trigger = nullptr;
  try {
    ExistingTable = static_cast<TKDBBaseTable*>(FCatalog->ReadDefaultSchema()->ReadTables()->FindByNameFor(
        TableName, FSessionManager->ReadCurrentUser(), true));
    if (!IsSystemUser()) ExistingTable->CheckSystemObject();
    FSessionManager->CheckPrivilege(ExistingTable, PrivilegeCreate, operation);
    std::unique_ptr<TKDBConfigObject> item = ExistingTable->ReadTriggers()->GetNewObject();
    item->WriteName(NewTriggerName);
    KeepNewObject(std::move(item));
    // Relies on KeepNewObject appending at the end: the object just handed over is the last one.
    trigger = static_cast<TKDBTrigger*>(FNewObjects.back().get());
    FSessionManager->CreateStatusMessage(StatusPhaseStart, trigger);
    // Last step of the try block, so the handler has no lock to release.
    TableManagerOf(ExistingTable)->LockObject(ltExclusive);
  } catch (...) {
    if (trigger != nullptr) {
      // Told before it goes: taking it back frees it.
      ObjQuietly([&] { FSessionManager->CreateStatusMessage(StatusPhaseNotCompleted, trigger); });
      TakeNewObject(trigger);
    }
    ObjQuietly([&] { FCatalogManager->CancelUpdate(); });
    throw;
  }
  return trigger;
}

// Listed is false for PlaceTrigger, as a new trigger has no old place to be taken from. If placing
// fails, the trigger returns to the pending objects and the lock and the bracket stay for
// CancelCreateTrigger to release.
void TKDBLocalDatabaseManager::EndCreateTrigger(TKDBBaseTable* ExistingTable, TKDBTrigger* NewTrigger) {
  auto* triggers = static_cast<TKDBTriggers*>(ExistingTable->ReadTriggers());
  if (std::unique_ptr<TKDBConfigObject> owned = TakeNewObject(NewTrigger)) {
    try {
      PlaceTrigger(triggers, NewTrigger, false);
      owned.release();
    } catch (...) {
      KeepNewObject(std::move(owned));
      throw;
    }
  }
  TableManagerOf(ExistingTable)->UnlockObject(ltExclusive);
  FCatalogManager->EndUpdate();
  FSessionManager->CreateStatusMessage(StatusPhaseCompleted, NewTrigger);
}

// Both pointers are set only after a BeginCreateTrigger that succeeded, and this is also when the
// lock is held; so the one test covers the lock, the message and the freeing.
void TKDBLocalDatabaseManager::CancelCreateTrigger(TKDBBaseTable* ExistingTable, TKDBTrigger* NewTrigger) {
  TKDBFirstFailure failure;
  if (ExistingTable != nullptr && NewTrigger != nullptr) {
    failure.Run([&] { TableManagerOf(ExistingTable)->UnlockObject(ltExclusive); });
    failure.Run([&] { FSessionManager->CreateStatusMessage(StatusPhaseNotCompleted, NewTrigger); });
    TakeNewObject(NewTrigger);
  }
  failure.Run([&] { FCatalogManager->CancelUpdate(); });
  failure.Raise();
}

TKDBTrigger* TKDBLocalDatabaseManager::BeginAlterTrigger(const KString& TableName, TKDBBaseTable*& ExistingTable,
                                                         const KString& ExistingTriggerName) {
  KString operation = FormatText(u"ALTER TRIGGER %s ON %s", {ExistingTriggerName, TableName});
  CheckDefinitionChange(operation);
  FCatalogManager->BeginUpdate();
  ExistingTable = nullptr;
  TKDBTrigger* trigger = nullptr;
  // Tells the handler whether the lock was reached, because writing the positions follows it
  // inside the same try block.
  bool locked = false;
  try {
    ExistingTable = static_cast<TKDBBaseTable*>(FCatalog->ReadDefaultSchema()->ReadTables()->FindByNameFor(
        TableName, FSessionManager->ReadCurrentUser(), true));
    FSessionManager->CheckPrivilege(ExistingTable, PrivilegeAlter, operation);
    trigger = static_cast<TKDBTrigger*>(ExistingTable->ReadTriggers()->FindByName(ExistingTriggerName, true));
    FSessionManager->AlterStatusMessage(StatusPhaseStart, trigger, KString());
    TableManagerOf(ExistingTable)->LockObject(ltExclusive);
    locked = true;
    // The starting place is saved and the change mark cleared before the caller edits the trigger.
    // EndAlterTrigger moves the trigger only if the mark has been set in the meantime, and then
    // finds it by the saved position.
    trigger->WriteOldPosition(trigger->ReadPosition());
    trigger->WritePositionChanged(false);
  } catch (...) {
    if (locked) ObjQuietly([&] { TableManagerOf(ExistingTable)->UnlockObject(ltExclusive); });
    if (trigger != nullptr)
      ObjQuietly([&] { FSessionManager->AlterStatusMessage(StatusPhaseNotCompleted, trigger, KString()); });
    ObjQuietly([&] { FCatalogManager->CancelUpdate(); });
    throw;
  }
  return trigger;
}

void TKDBLocalDatabaseManager::EndAlterTrigger(TKDBBaseTable* ExistingTable, TKDBTrigger* ExistingTrigger) {
  auto* triggers = static_cast<TKDBTriggers*>(ExistingTable->ReadTriggers());
  if (ExistingTrigger->ReadPositionChanged())
    PlaceTrigger(triggers, ExistingTrigger, true);
  else
    triggers->SetupTriggerInformation();
  TableManagerOf(ExistingTable)->UnlockObject(ltExclusive);
  FCatalogManager->EndUpdate();
  FSessionManager->AlterStatusMessage(StatusPhaseCompleted, ExistingTrigger, KString());
}

// Expects the lock of a successful BeginAlterTrigger when both pointers are set; with either one
// null only the update bracket is cancelled.
void TKDBLocalDatabaseManager::CancelAlterTrigger(TKDBBaseTable* ExistingTable, TKDBTrigger* ExistingTrigger) {
  TKDBFirstFailure failure;
  if (ExistingTable != nullptr && ExistingTrigger != nullptr) {
    failure.Run([&] { TableManagerOf(ExistingTable)->UnlockObject(ltExclusive); });
    failure.Run([&] { FSessionManager->AlterStatusMessage(StatusPhaseNotCompleted, ExistingTrigger, KString()); });
  }
  failure.Run([&] { FCatalogManager->CancelUpdate(); });
  failure.Raise();
}

// Works on the catalog and the table's lock alone. The lookup has a handler of its own because
// there is no trigger to report on until it has succeeded.
void TKDBLocalDatabaseManager::DropTrigger(const KString& TableName, const KString& TriggerName) {
  KString operation = FormatText(u"DROP TRIGGER %s FROM %s", {TriggerName, TableName});
  CheckDefinitionChange(operation);
  FCatalogManager->BeginUpdate();
  TKDBBaseTable* table = nullptr;
  TKDBTrigger* trigger = nullptr;
  try {
    table = static_cast<TKDBBaseTable*>(FCatalog->ReadDefaultSchema()->ReadTables()->FindByNameFor(
        TableName, FSessionManager->ReadCurrentUser(), true));
    trigger = static_cast<TKDBTrigger*>(table->ReadTriggers()->FindByName(TriggerName, true));
  } catch (...) {
    ObjQuietly([&] { FCatalogManager->CancelUpdate(); });
    throw;
  }
  FSessionManager->DropStatusMessage(StatusPhaseStart, trigger);
  std::unique_ptr<TKDBConfigObject> removed;
  try {
    FSessionManager->CheckPrivilege(table, PrivilegeDrop, operation);
    if (!IsSystemUser()) table->CheckSystemObject();
    trigger->CheckDependencies(u"dropped");
    TKDBTableManager* manager = TableManagerOf(table);
    // The result decides about the unlock below, so that a lock is released only where one was
    // obtained.
    bool locked = manager->LockObject(ltExclusive);
    removed = table->ReadTriggers()->ExtractObject(trigger);
    if (locked) manager->UnlockObject(ltExclusive);
    FCatalogManager->EndUpdate();
  } catch (...) {
    ObjQuietly([&] { FSessionManager->DropStatusMessage(StatusPhaseNotCompleted, trigger); });
    ObjQuietly([&] { FCatalogManager->CancelUpdate(); });
    throw;
  }
  ObjQuietly([&] { FSessionManager->DropStatusMessage(StatusPhaseCompleted, removed.get()); });
}

// The dependency check of DropTrigger has no counterpart here: the trigger object stays in its
// place in the list and just gets another name.
void TKDBLocalDatabaseManager::RenameTrigger(const KString& TableName, const KString& ExistingTriggerName,
                                             const KString& NewTriggerName) {
  KString operation =
      FormatText(u"RENAME TRIGGER %s ON %s TO %s", {ExistingTriggerName, TableName, NewTriggerName});
  CheckDefinitionChange(operation);
  FCatalogManager->BeginUpdate();
  TKDBBaseTable* table = nullptr;
  TKDBTrigger* trigger = nullptr;
  try {
    table = static_cast<TKDBBaseTable*>(FCatalog->ReadDefaultSchema()->ReadTables()->FindByNameFor(
        TableName, FSessionManager->ReadCurrentUser(), true));
    trigger = static_cast<TKDBTrigger*>(table->ReadTriggers()->FindByName(ExistingTriggerName, true));
  } catch (...) {
    ObjQuietly([&] { FCatalogManager->CancelUpdate(); });
    throw;
  }
  FSessionManager->RenameStatusMessage(StatusPhaseStart, trigger);
  try {
    FSessionManager->CheckPrivilege(table, PrivilegeAlter, operation);
    if (!IsSystemUser()) table->CheckSystemObject();
    if (NewTriggerName.empty()) trigger->RaiseInvalidIdentifier(NewTriggerName);
    table->ReadTriggers()->CheckRename(trigger, NewTriggerName);
    TKDBTableManager* manager = TableManagerOf(table);
    bool locked = manager->LockObject(ltExclusive);
    trigger->WriteName(NewTriggerName);
    if (locked) manager->UnlockObject(ltExclusive);
    FCatalogManager->EndUpdate();
  } catch (...) {
    ObjQuietly([&] { FSessionManager->RenameStatusMessage(StatusPhaseNotCompleted, trigger); });
    ObjQuietly([&] { FCatalogManager->CancelUpdate(); });
    throw;
  }
  ObjQuietly([&] { FSessionManager->RenameStatusMessage(StatusPhaseCompleted, trigger); });
}

// ---- Enable and disable --------------------------------------------------------------------------

namespace {

// The in-memory switches: Set runs on the table found, under the catalog's read bracket.
void SwitchTable(TKDBLocalDatabaseManager& Manager, const KString& OperationText, const KString& TableName,
                 const std::function<void(TKDBBaseTable&)>& Set) {
  // Common path of the switches: the table is looked up and Set is called between BeginRead and
  // EndRead, which keeps the table valid while Set uses the reference. No update bracket is
  // opened, so the switch is not written to the catalog file by this path. Set does its own
  // privilege checks and may throw.
  Manager.CheckOpen(OperationText);
  TKDBCatalogManager& catalog = *Manager.ReadCatalogManager();
  catalog.BeginRead();
  try {
    TKDBLocalSessionManager& session = *Manager.ReadSessionManager();
    auto* table = static_cast<TKDBBaseTable*>(Manager.ReadCatalog()->ReadDefaultSchema()->ReadTables()->FindByNameFor(
        TableName, session.ReadCurrentUser(), true));
    Set(*table);
  } catch (...) {
    // Closes the bracket without letting a second failure hide the first. The EndRead after the
    // block is outside the try, so it is not called twice and its own failure does reach the
    // caller.
    ObjQuietly([&] { catalog.EndRead(); });
    throw;
  }
  catalog.EndRead();
}

}  // namespace

// An unknown trigger is reported before the privilege is checked, since the lookup comes first.
// The information table is marked so that its next use shows the new state.
void TKDBLocalDatabaseManager::EnableTrigger(const KString& TableName, const KString& TriggerName) {
  KString operation = FormatText(u"ENABLE TRIGGER %s ON %s", {TriggerName, TableName});
  SwitchTable(*this, operation, TableName, [&](TKDBBaseTable& Table) {
    auto* trigger = static_cast<TKDBTrigger*>(Table.ReadTriggers()->FindByName(TriggerName, true));
    FSessionManager->CheckPrivilege(&Table, PrivilegeAlter, operation);
    if (!IsSystemUser()) Table.CheckSystemObject();
    trigger->WriteEnabled(true);
    FSessionManager->EnableStatusMessage(trigger);
    MarkInformationTableForReload(u"Triggers");
  });
}

void TKDBLocalDatabaseManager::DisableTrigger(const KString& TableName, const KString& TriggerName) {
  KString operation = FormatText(u"DISABLE TRIGGER %s ON %s", {TriggerName, TableName});
  SwitchTable(*this, operation, TableName, [&](TKDBBaseTable& Table) {
    auto* trigger = static_cast<TKDBTrigger*>(Table.ReadTriggers()->FindByName(TriggerName, true));
    FSessionManager->CheckPrivilege(&Table, PrivilegeAlter, operation);
    if (!IsSystemUser()) Table.CheckSystemObject();
    trigger->WriteEnabled(false);
    FSessionManager->DisableStatusMessage(trigger);
    MarkInformationTableForReload(u"Triggers");
  });
}

// Checks the privilege once for the table, then switches and reports each trigger by itself. With
// no triggers there is no message, but the information table is still marked for reload.
void TKDBLocalDatabaseManager::EnableTriggers(const KString& TableName) {
  KString operation = FormatText(u"ENABLE TRIGGERS ON %s", {TableName});
  SwitchTable(*this, operation, TableName, [&](TKDBBaseTable& Table) {
    FSessionManager->CheckPrivilege(&Table, PrivilegeAlter, operation);
    if (!IsSystemUser()) Table.CheckSystemObject();
    for (TKDBConfigObject* item : Table.ReadTriggers()->Items()) {
      static_cast<TKDBTrigger*>(item)->WriteEnabled(true);
      FSessionManager->EnableStatusMessage(item);
    }
    MarkInformationTableForReload(u"Triggers");
  });
}

void TKDBLocalDatabaseManager::DisableTriggers(const KString& TableName) {
  KString operation = FormatText(u"DISABLE TRIGGERS ON %s", {TableName});
  SwitchTable(*this, operation, TableName, [&](TKDBBaseTable& Table) {
    FSessionManager->CheckPrivilege(&Table, PrivilegeAlter, operation);
    if (!IsSystemUser()) Table.CheckSystemObject();
    for (TKDBConfigObject* item : Table.ReadTriggers()->Items()) {
      static_cast<TKDBTrigger*>(item)->WriteEnabled(false);
      FSessionManager->DisableStatusMessage(item);
    }
    MarkInformationTableForReload(u"Triggers");
  });
}

namespace {

// Shared by defaults and generated columns. Template has one placeholder for the table: "ENABLE
// DEFAULTS ON %s" with the table Orders gives "ENABLE DEFAULTS ON Orders". The checks run before
// Set, so Set can be a plain assignment. Enable selects the message alone; the value itself is
// chosen by Set, and the two must agree.
void SwitchItems(TKDBLocalDatabaseManager& Manager, KStringView Template, const KString& TableName,
                 const KString& Item, bool Enable, const std::function<void(TKDBBaseTable&)>& Set) {
  KString operation = FormatText(Template, {TableName});
  SwitchTable(Manager, operation, TableName, [&](TKDBBaseTable& Table) {
    TKDBLocalSessionManager& session = *Manager.ReadSessionManager();
    session.CheckPrivilege(&Table, TKDBLocalDatabaseManager::PrivilegeAlter, operation);
    if (!session.IsSystemUser(nullptr)) Table.CheckSystemObject();
    Set(Table);
    if (Enable)
      session.EnableItemsStatusMessage(&Table, Item);
    else
      session.DisableItemsStatusMessage(&Table, Item);
  });
}

}  // namespace

void TKDBLocalDatabaseManager::EnableDefaults(const KString& TableName) {
  SwitchItems(*this, u"ENABLE DEFAULTS ON %s", TableName, u"defaults", true,
              [](TKDBBaseTable& Table) { Table.WriteDefaultsEnabled(true); });
  // Reached only if the switch went through, as an exception from SwitchItems skips it. By then
  // the read bracket is closed, unlike in the trigger switches, which mark their table inside it.
  MarkInformationTableForReload(u"Tables");
}

void TKDBLocalDatabaseManager::DisableDefaults(const KString& TableName) {
  SwitchItems(*this, u"DISABLE DEFAULTS ON %s", TableName, u"defaults", false,
              [](TKDBBaseTable& Table) { Table.WriteDefaultsEnabled(false); });
  MarkInformationTableForReload(u"Tables");
}

void TKDBLocalDatabaseManager::EnableGenerated(const KString& TableName) {
  SwitchItems(*this, u"ENABLE GENERATED ON %s", TableName, u"generated", true,
              [](TKDBBaseTable& Table) { Table.WriteGeneratedEnabled(true); });
  // The flag belongs to the table and not to a column, so it is the information on tables that
  // becomes outdated.
  MarkInformationTableForReload(u"Tables");
}

void TKDBLocalDatabaseManager::DisableGenerated(const KString& TableName) {
  SwitchItems(*this, u"DISABLE GENERATED ON %s", TableName, u"generated", false,
              [](TKDBBaseTable& Table) { Table.WriteGeneratedEnabled(false); });
  MarkInformationTableForReload(u"Tables");
}

// ---- Temporary views and schemas -------------------------------------------------------------------

void TKDBLocalDatabaseManager::AddTemporaryView(TKDBView* /*NewView*/) {
  // Just announces the change; the view itself is not put into the temporary list here.
  MarkInformationTableForReload(u"TemporaryViews");
}

// Frees the view and sets the caller's pointer to null, unless a query still uses it. In that case
// the method returns with the pointer unchanged, which is how the caller can tell that the view
// still exists. A null pointer is accepted and does nothing.
void TKDBLocalDatabaseManager::RemoveTemporaryView(TKDBView*& ExistingView) {
  if (ExistingView == nullptr) return;
  // May yield null, in which case there is no use count to respect and the view is removed.
  TKDBSchemaObjectManager* manager = FViewManagers->Get(ExistingView, false);
  if (manager != nullptr && manager->ReadUseCount() > 0) return;  // still read by a query
  TKDBView* view = ExistingView;
  ExistingView = nullptr;
  // The manager goes before the view it belongs to; the extracted view is then destroyed when
  // freed leaves scope at the end of the method.
  FViewManagers->Remove(view);
  std::unique_ptr<TKDBConfigObject> freed = FCatalog->ReadDefaultSchema()->ReadTemporaryViews()->ExtractObject(view);
  MarkInformationTableForReload(u"TemporaryViews");
}

void TKDBLocalDatabaseManager::DropAllTemporaryViews() {
  TKDBSchemaList* list = FCatalog->ReadDefaultSchema()->ReadTemporaryViews();
  // Runs from the end because each extraction shortens the list: going upwards would skip the view
  // that moves into the freed position. Use counts are not consulted, unlike in
  // RemoveTemporaryView.
  for (int32_t position = list->ReadCount() - 1; position >= 0; --position) {
    auto* view = static_cast<TKDBView*>(list->GetObject(position));
    // Each step around the extraction is quiet, so one view that cannot be locked does not keep
    // the rest from being dropped.
    ObjQuietly([&] { LockSchemaObject(view); });
    // The owner lives to the end of this pass of the loop, which keeps view valid for the unlock
    // and the manager removal that follow.
    std::unique_ptr<TKDBConfigObject> freed = list->Extract(position);
    ObjQuietly([&] { UnlockSchemaObject(view); });
    ObjQuietly([&] { FViewManagers->Remove(view); });
  }
}

TKDBSchema* TKDBLocalDatabaseManager::FindSchema(const KString& SchemaName) {
  // An empty name means the default schema, so statements without a schema qualifier need no
  // special case at the caller.
  if (SchemaName.empty()) return FCatalog->ReadDefaultSchema();
  return static_cast<TKDBSchema*>(FCatalog->ReadSchemas()->FindByName(SchemaName, true));
}

}  // namespace kdb
