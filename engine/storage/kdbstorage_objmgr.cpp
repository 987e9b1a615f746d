// Schema-object managers and registries: the counted open and close with keep-open, the object
// locks taken through the database's lock manager, and the registries that link objects to
// their managers by handle. Cleanup on a failure path never hides the failure that caused it.
#include "engine/storage/kdbstorage_objmgr.h"

#include <exception>
#include <utility>
#include <vector>

#include "engine/base/kdbenv.h"
#include "engine/base/kdberror.h"
#include "engine/base/kdblockmgr.h"
#include "engine/base/kdbstring_format.h"
#include "engine/catalog/kdbconfig_table.h"
#include "engine/storage/kdbstorage_journal.h"
#include "engine/storage/kdbstorage_vtablemgr.h"

namespace kdb {

namespace {

// Runs Step; a failure is kept in First (when it is the first) instead of passing on.
template <typename TStep>
void Collect(std::exception_ptr& First, TStep&& Step) {
  try {
    Step();
  } catch (...) {
    if (!First) First = std::current_exception();
  }
}

}  // namespace

// ---- TKDBSchemaObjectManager -----------------------------------------------------------------

TKDBSchemaObjectManager::TKDBSchemaObjectManager(TKDBSchemaObjectOwner* OwnerDatabaseManager,
                                                 TKDBPrivilegedSchemaObject* SchemaObjectToManage)
    : FDatabaseManager(OwnerDatabaseManager), FSchemaObject(SchemaObjectToManage) {}

TKDBSchemaObjectManager::~TKDBSchemaObjectManager() = default;

bool TKDBSchemaObjectManager::GetKeepOpen() {
  return false;
}
void TKDBSchemaObjectManager::DoOpen() {}
void TKDBSchemaObjectManager::DoReopen() {}
void TKDBSchemaObjectManager::DoOpenReferenced() {}
void TKDBSchemaObjectManager::DoInitialize() {}
void TKDBSchemaObjectManager::DoFinalize() {}
void TKDBSchemaObjectManager::DoCloseReferenced() {}
void TKDBSchemaObjectManager::DoClose() {}

bool TKDBSchemaObjectManager::GetKeepIdle() {
  return false;
}
bool TKDBSchemaObjectManager::DoPark() {
  return true;
}
bool TKDBSchemaObjectManager::DoResume() {
  return true;
}

void TKDBSchemaObjectManager::CloseIdle(bool ExpiredOnly) {
  if (!FIdle || FOpening || FClosing) return;
  if (ExpiredOnly && Environment->CalcElapsedTime(FIdleTicks, Environment->ReadTickCount()) < IdleKeepTime) return;
  FIdle = false;
  FOpened = false;
  FUseCount = 0;
  FClosing = true;
  try {
    DoClose();
  } catch (...) {
    FClosing = false;
    throw;
  }
  FClosing = false;
}

void TKDBSchemaObjectManager::CloseForced() {
  FKeepOpen = false;
  Close(true, true, true);
}

void TKDBSchemaObjectManager::InitializeOrFinalize() {
  try {
    DoInitialize();
  } catch (...) {
    try {
      DoFinalize();
    } catch (...) {
      // The initialization's failure is the one to report.
    }
    FInitialized = false;
    throw;
  }
  FInitialized = true;
}

void TKDBSchemaObjectManager::Open(bool OpenReferenced) {
  if (!FOpening) {
    FOpening = true;
    // A first open that fails anywhere (the referenced objects included) is undone whole, so
    // that no caller is left with an opened manager it holds no use of.
    bool firstOpen = !FOpened;
    bool resumed = false;
    try {
      if (FIdle) {
        // Another session or process may have had the object to itself meanwhile: the manager
        // catches up, or is closed and opened afresh below.
        FIdle = false;
        try {
          resumed = DoResume();
        } catch (...) {
          resumed = false;
        }
        if (!resumed) {
          FOpened = false;
          try {
            DoClose();
          } catch (...) {
            // Nothing of it is used any more; the open below reports what still fails.
          }
          firstOpen = true;
        }
      }
      if (firstOpen) {
        FKeepOpen = GetKeepOpen();
        DoOpen();
        FOpened = true;
        InitializeOrFinalize();
      } else if (FUseCount == 0) {
        if (!FSchemaObject->ReadObjectState().Contains(osInTransaction)) {
          if (!resumed) DoReopen();
          FKeepOpen = FKeepOpen && !FSchemaObject->ReadLockState().Contains(lsExclusiveLocked);
        }
        if (!FInitialized) InitializeOrFinalize();
      }
      if (OpenReferenced) {
        DoOpenReferenced();
        ++FRefOpenCount;
      }
    } catch (...) {
      if (firstOpen) {
        if (FInitialized) {
          try {
            DoFinalize();
          } catch (...) {
          }
          FInitialized = false;
        }
        try {
          DoClose();
        } catch (...) {
        }
        FOpened = false;
        FUseCount = 0;
      }
      FOpening = false;
      throw;
    }
    FOpening = false;
  }
  if (FOpened && FInitialized) ++FUseCount;
}

void TKDBSchemaObjectManager::Close(bool ForceClose, bool CloseReferenced, bool UnlockAfterClose) {
  if (!FOpened) return;
  if (FIdle) {
    CloseIdle(false);
    return;
  }
  if (FUseCount > 0) --FUseCount;
  if (FClosing) return;
  FClosing = true;
  // Every step runs even when an earlier one failed, so that a forced close always closes and
  // releases its lock; the first failure is raised at the end.
  std::exception_ptr failure;
  if (CloseReferenced && FRefOpenCount > 0) {
    --FRefOpenCount;
    Collect(failure, [this] { DoCloseReferenced(); });
  }
  // A manager that is not initialized (kept open after its last use, or whose initialization
  // failed) was finalized already: its run-time values are not freed twice.
  if ((ForceClose || FUseCount == 0) && FInitialized) {
    Collect(failure, [this] { DoFinalize(); });
    FInitialized = false;
  }
  if (!ForceClose && FUseCount == 0 && !FKeepOpen && UnlockAfterClose && !failure && FRefOpenCount == 0 &&
      GetKeepIdle()) {
    // Kept for the next statement, but holding nothing that would keep another session or
    // process out.
    bool parked = false;
    Collect(failure, [&] { parked = DoPark(); });
    if (parked && !failure) {
      Collect(failure, [this] {
        UnlockObject(FSchemaObject->ReadLockState().Contains(lsExclusiveLocked) ? ltExclusive : ltShared);
      });
      FIdle = true;
      FIdleTicks = Environment->ReadTickCount();
      FClosing = false;
      if (failure) std::rethrow_exception(failure);
      return;
    }
  }
  if (ForceClose || (FUseCount == 0 && !FKeepOpen)) {
    Collect(failure, [this] { DoClose(); });
    if (UnlockAfterClose)
      Collect(failure, [this] {
        UnlockObject(FSchemaObject->ReadLockState().Contains(lsExclusiveLocked) ? ltExclusive : ltShared);
      });
    FUseCount = 0;
    FOpened = false;
  }
  FClosing = false;
  if (failure) std::rethrow_exception(failure);
}

bool TKDBSchemaObjectManager::LockObject(TKDBLockType LockType) {
  if (LockType == ltNone) return false;
  // Whoever asks for the object exclusively gets it closed: an idle manager goes at once.
  if (LockType == ltExclusive) CloseIdle(false);
  TKDBLockManager& locks = FDatabaseManager->ReadLockManager();
  // The lock manager refuses an exclusive lock while this session holds the shared one, which
  // a kept-open manager keeps after its last use.
  bool releasedShared = false;
  if (LockType == ltExclusive && FKeepOpen && FUseCount == 0 &&
      FSchemaObject->ReadLockState().Contains(lsSharedLocked)) {
    UnlockObject(ltShared);
    releasedShared = true;
  }
  try {
    return locks.LockObject(FSchemaObject, LockType, -1);
  } catch (...) {
    // The kept-open manager must not stay open without the lock that protects its files.
    if (releasedShared) {
      try {
        locks.LockObject(FSchemaObject, ltShared, -1);
      } catch (...) {
      }
    }
    throw;
  }
}

void TKDBSchemaObjectManager::UnlockObject(TKDBLockType LockType) {
  if (LockType == ltNone) return;
  FDatabaseManager->ReadLockManager().UnlockObject(FSchemaObject, LockType);
}

void TKDBSchemaObjectManager::CheckPrivilege(int32_t Privilege, const KString& OperationText) {
  ReadSessionServices().CheckPrivilege(*FSchemaObject, Privilege, OperationText);
}

bool TKDBSchemaObjectManager::UpdateProgress(int32_t PercentDone) {
  return ReadSessionServices().SetProgress(PercentDone);
}

void TKDBSchemaObjectManager::DoStatusMessage(const KString& StatusMessage, bool UserStatus) {
  ReadSessionServices().StatusMessage(StatusMessage, UserStatus);
}

void TKDBSchemaObjectManager::DoLogMessage(const KString& LogMessage) {
  ReadSessionServices().LogMessage(LogMessage);
}

// ---- TKDBSchemaObjectManagers ----------------------------------------------------------------

TKDBSchemaObjectManagers::TKDBSchemaObjectManagers(TKDBSchemaObjectOwner* OwnerDatabaseManager)
    : FDatabaseManager(OwnerDatabaseManager) {}

TKDBSchemaObjectManagers::~TKDBSchemaObjectManagers() = default;

TKDBHandleObjects& TKDBSchemaObjectManagers::Registry() const {
  if (!FManagers) FManagers = std::make_unique<TKDBHandleObjects>(GetMaximumSize(), false);
  return *FManagers;
}

int32_t TKDBSchemaObjectManagers::ReadCount() const {
  int32_t count = 0;
  int32_t handle = 0;
  TKDBSchemaObjectManager* manager = nullptr;
  while (NextManager(handle, manager)) ++count;
  return count;
}

TKDBSchemaObjectManager* TKDBSchemaObjectManagers::Linked(TKDBPrivilegedSchemaObject* SchemaObject) const {
  int32_t handle = SchemaObject->ReadManagerHandle();
  if (handle == 0) return nullptr;
  auto* manager = static_cast<TKDBSchemaObjectManager*>(Registry().FindObject(handle));
  return manager != nullptr && manager->ReadSchemaObject() == SchemaObject ? manager : nullptr;
}

TKDBSchemaObjectManager* TKDBSchemaObjectManagers::Get(TKDBPrivilegedSchemaObject* SchemaObject,
                                                       bool CreateIfNotFound) {
  if (TKDBSchemaObjectManager* manager = Linked(SchemaObject)) return manager;
  if (!CreateIfNotFound) return nullptr;
  std::unique_ptr<TKDBSchemaObjectManager> manager = CreateManager(FDatabaseManager, SchemaObject);
  Registry().AddObject(manager.get(), false);
  TKDBSchemaObjectManager* registered = manager.release();
  SchemaObject->WriteManagerHandle(registered->ReadHandle());
  return registered;
}

TKDBSchemaObjectManager* TKDBSchemaObjectManagers::Open(TKDBPrivilegedSchemaObject* SchemaObject,
                                                        TKDBLockType LockType) {
  // Managers left idle long enough go now: a session that keeps working keeps few files open.
  try {
    CloseIdle(true);
  } catch (...) {
    // A failed close of a manager nobody uses is no reason to refuse this open.
  }
  TKDBSchemaObjectManager* manager = Get(SchemaObject, true);
  try {
    if (manager->ReadOpening()) {
      manager->Open(true);
    } else {
      bool locked = manager->LockObject(LockType);
      try {
        manager->Open(true);
      } catch (...) {
        if (locked) {
          try {
            manager->UnlockObject(LockType);
          } catch (...) {
          }
        }
        throw;
      }
    }
  } catch (...) {
    // A manager inside its own Open or Close is still on the stack: freeing it here would pull
    // it from under that call.
    if (manager->ReadUseCount() == 0 && !manager->ReadOpening() && !manager->ReadClosing()) {
      try {
        Remove(SchemaObject);
      } catch (...) {
      }
    }
    throw;
  }
  return manager;
}

void TKDBSchemaObjectManagers::Discard(TKDBSchemaObjectManager* Manager) {
  Registry().RemoveObject(Manager, false);
  std::unique_ptr<TKDBSchemaObjectManager> owned(Manager);
  owned->CloseForced();
}

void TKDBSchemaObjectManagers::Remove(TKDBPrivilegedSchemaObject* SchemaObject) {
  // An object removed from a catalog is offered to every registry of the session: only the one
  // holding its manager may unlink it, or that manager would outlive the object it refers to.
  TKDBSchemaObjectManager* manager = Linked(SchemaObject);
  if (manager == nullptr) return;
  SchemaObject->WriteManagerHandle(0);
  Discard(manager);
}

void TKDBSchemaObjectManagers::CloseAllUnused() {
  std::exception_ptr failure;
  int32_t handle = 0;
  TKDBSchemaObjectManager* manager = nullptr;
  while (NextManager(handle, manager))
    if (manager->ReadUseCount() == 0) Collect(failure, [manager] { manager->Close(false, true, true); });
  if (failure) std::rethrow_exception(failure);
}

void TKDBSchemaObjectManagers::CloseIdle(bool ExpiredOnly) {
  std::exception_ptr failure;
  int32_t handle = 0;
  TKDBSchemaObjectManager* manager = nullptr;
  while (NextManager(handle, manager)) Collect(failure, [&] { manager->CloseIdle(ExpiredOnly); });
  if (failure) std::rethrow_exception(failure);
}

void TKDBSchemaObjectManagers::CloseAll() {
  std::exception_ptr failure;
  int32_t handle = 0;
  TKDBSchemaObjectManager* manager = nullptr;
  while (NextManager(handle, manager)) {
    manager->WriteKeepOpen(false);
    Collect(failure, [manager] { manager->Close(false, true, true); });
  }
  if (failure) std::rethrow_exception(failure);
}

void TKDBSchemaObjectManagers::RemoveAllUnused() {
  std::vector<TKDBSchemaObjectManager*> unused;
  int32_t handle = 0;
  TKDBSchemaObjectManager* manager = nullptr;
  while (NextManager(handle, manager))
    if (!manager->ReadOpened()) unused.push_back(manager);
  std::exception_ptr failure;
  for (TKDBSchemaObjectManager* item : unused) {
    TKDBPrivilegedSchemaObject* object = item->ReadSchemaObject();
    if (object->ReadManagerHandle() == item->ReadHandle()) object->WriteManagerHandle(0);
    Collect(failure, [this, item] { Discard(item); });
  }
  if (failure) std::rethrow_exception(failure);
}

bool TKDBSchemaObjectManagers::NextManager(int32_t& Handle, TKDBSchemaObjectManager*& Manager) const {
  TKDBHandleObject* found = nullptr;
  if (!Registry().NextObject(Handle, found)) return false;
  Manager = static_cast<TKDBSchemaObjectManager*>(found);
  return true;
}

// ---- TKDBTableManagers -----------------------------------------------------------------------

std::unique_ptr<TKDBSchemaObjectManager> TKDBTableManagers::CreateManager(
    TKDBSchemaObjectOwner* OwnerDatabaseManager, TKDBPrivilegedSchemaObject* SchemaObject) {
  auto* table = dynamic_cast<TKDBBaseTable*>(SchemaObject);
  const TKDBTableManagerFactory& factory =
      table != nullptr && table->ReadResultSet() && FResultFactory ? FResultFactory : FTableFactory;
  std::unique_ptr<TKDBVirtualTableManager> manager;
  if (table != nullptr && factory) manager = factory(OwnerDatabaseManager, table);
  if (!manager)
    throw EKDBException(100, FormatText(u"There is an error in the metadata for the %s %s (%s)",
                                        {SchemaObject->ReadTypeName(), SchemaObject->ReadName(),
                                         u"No table manager can be made for it"}));
  return manager;
}

TKDBVirtualTableManager* TKDBTableManagers::GetTableManager(TKDBBaseTable* Table, bool CreateIfNotFound) {
  return static_cast<TKDBVirtualTableManager*>(Get(Table, CreateIfNotFound));
}

TKDBVirtualTableManager* TKDBTableManagers::OpenTable(TKDBBaseTable* Table, TKDBLockType LockType) {
  return static_cast<TKDBVirtualTableManager*>(Open(Table, LockType));
}

void TKDBTableManagers::StartTransaction() {
  // An idle manager is no part of the transaction: closed, it joins when opened again.
  CloseIdle(false);
  int32_t handle = 0;
  TKDBSchemaObjectManager* manager = nullptr;
  while (NextManager(handle, manager)) static_cast<TKDBVirtualTableManager*>(manager)->StartTransaction(true);
}

void TKDBTableManagers::Commit(bool FlushAfterCommit) {
  std::vector<TKDBVirtualTableManager*> managers;
  int32_t handle = 0;
  TKDBSchemaObjectManager* manager = nullptr;
  while (NextManager(handle, manager)) managers.push_back(static_cast<TKDBVirtualTableManager*>(manager));
  std::vector<TKDBVirtualTableManager*> writing;
  for (TKDBVirtualTableManager* table : managers)
    if (table->ReadCommitPending()) writing.push_back(table);
  if (writing.size() < 2) {
    for (TKDBVirtualTableManager* table : managers) table->Commit(FlushAfterCommit);
    return;
  }
  // Several tables write: every journal first, then the record naming them, then the tables;
  // the record's removal is the commit point, so a kill leaves every table before or after.
  // The journals name the record by its file name alone: it lies in their folder, and a folder
  // moved or copied whole finds it there.
  TKDBFileManager& files = ReadDatabaseManager()->GetSchemaFileManager(KString());
  std::vector<KString> journals;
  for (TKDBVirtualTableManager* table : writing) journals.push_back(table->ReadJournalFileName());
  const KString recordName = NewCommitRecordName();
  const KString record = ExtractDirectory(journals.front()) + u"/" + recordName;
  std::vector<TKDBVirtualTableManager*> prepared;
  bool recordMayExist = false;
  try {
    for (TKDBVirtualTableManager* table : writing) {
      prepared.push_back(table);
      table->PrepareCommit(recordName, FlushAfterCommit);
    }
    // From the moment its file may have been made: a write of it that fails leaves it behind.
    recordMayExist = true;
    WriteCommitRecord(files, record, journals, FlushAfterCommit);
    for (TKDBVirtualTableManager* table : managers) table->Commit(FlushAfterCommit);
    DeleteCommitRecord(files, record, FlushAfterCommit);
  } catch (...) {
    // The tables written already are put back, and none keeps the transaction's changes: the
    // commit failed as a whole.
    for (TKDBVirtualTableManager* table : prepared) table->UndoPreparedCommit();
    std::exception_ptr ignored;
    for (TKDBVirtualTableManager* table : managers) Collect(ignored, [table] { table->Rollback(); });
    if (recordMayExist) Collect(ignored, [&] { DeleteCommitRecord(files, record, false); });
    throw;
  }
  std::exception_ptr failure;
  for (TKDBVirtualTableManager* table : prepared)
    Collect(failure, [&] { table->EndPreparedCommit(FlushAfterCommit); });
  if (failure) std::rethrow_exception(failure);
}

void TKDBTableManagers::Rollback() {
  std::exception_ptr failure;
  int32_t handle = 0;
  TKDBSchemaObjectManager* manager = nullptr;
  while (NextManager(handle, manager))
    Collect(failure, [manager] { static_cast<TKDBVirtualTableManager*>(manager)->Rollback(); });
  if (failure) std::rethrow_exception(failure);
}

}  // namespace kdb
