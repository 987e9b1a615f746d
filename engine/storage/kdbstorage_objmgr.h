// Schema-object managers and their registries. Every table, view or routine of a database that
// is in use has one manager: it is opened by its users (counted), initialized for use,
// finalized after the last one, kept open when the session asks for it, and locked through the
// database's lock manager. A registry per kind hands out the manager of an object, creating it
// on demand and linking it through the object's ManagerHandle.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "engine/base/kdbcommon.h"
#include "engine/base/kdblockmgr_lockable.h"
#include "engine/storage/kdbstorage_services.h"

namespace kdb {

class TKDBBaseTable;
class TKDBPrivilegedSchemaObject;
class TKDBVirtualTableManager;

// How long a manager without users stays open without its lock (idle) before it is closed.
inline constexpr uint32_t IdleKeepTime = 2000;  // milliseconds

// The manager of one schema object inside one database of one session.
//
// States: registered and closed (Opened False); opened and initialized with uses (UseCount >
// 0); opened and finalized without uses (kept open, holding its shared lock); idle: opened and
// finalized without uses and without any object lock, its files parked, for at most
// IdleKeepTime (CloseIdle closes it later, or at once when asked); closed again.
// Invariants:
// 1. Initialized implies Opened; UseCount > 0 implies Opened and Initialized.
// 2. Opening and Closing are True only while Open or Close runs, and are cleared on every path.
// 3. RefOpenCount counts the opens that also opened the referenced objects; each is undone by
//    one Close with CloseReferenced.
// 4. Idle implies Opened, UseCount 0, not Initialized, RefOpenCount 0 and no object lock taken
//    for it: another session or process may have the object to itself meanwhile, so the next
//    Open resumes it (DoResume) or, when that fails, opens it afresh.
// Used only by the thread of its session.
class TKDBSchemaObjectManager : public TKDBHandleObject {
 public:
  // Both are borrowed and outlive the manager.
  TKDBSchemaObjectManager(TKDBSchemaObjectOwner* OwnerDatabaseManager,
                          TKDBPrivilegedSchemaObject* SchemaObjectToManage);
  ~TKDBSchemaObjectManager() override;
  TKDBSchemaObjectManager(const TKDBSchemaObjectManager&) = delete;
  TKDBSchemaObjectManager& operator=(const TKDBSchemaObjectManager&) = delete;

  // Borrowed.
  TKDBSchemaObjectOwner* ReadDatabaseManager() const { return FDatabaseManager; }
  TKDBPrivilegedSchemaObject* ReadSchemaObject() const { return FSchemaObject; }
  // The session services of the owning database; borrowed.
  TKDBTableManagerServices& ReadSessionServices() const { return FDatabaseManager->ReadSessionServices(); }

  bool ReadInitialized() const { return FInitialized; }
  // An idle manager counts as closed to its users.
  bool ReadOpened() const { return FOpened && !FIdle; }
  bool ReadIdle() const { return FIdle; }
  bool ReadOpening() const { return FOpening; }
  bool ReadClosing() const { return FClosing; }
  int32_t ReadUseCount() const { return FUseCount; }
  int32_t ReadRefOpenCount() const { return FRefOpenCount; }
  bool ReadKeepOpen() const { return FKeepOpen; }
  void WriteKeepOpen(bool Value) { FKeepOpen = Value; }
  bool ReadLastKeepOpen() const { return FLastKeepOpen; }

  // ---- Overridable life cycle (the base does nothing) --------------------------------------
  // Whether the manager stays open after its last use; the base answers False.
  virtual bool GetKeepOpen();
  virtual void DoOpen();
  // A kept-open manager used again (not inside a transaction).
  virtual void DoReopen();
  virtual void DoOpenReferenced();
  virtual void DoInitialize();
  virtual void DoFinalize();
  virtual void DoCloseReferenced();
  virtual void DoClose();
  // KeepOpen := False, then Close(True, True, True).
  virtual void CloseForced();
  // Whether the manager may go idle after its last use instead of closing; the base answers
  // False.
  virtual bool GetKeepIdle();
  // Going idle and coming back: DoPark leaves nothing that needs the object lock (False: the
  // manager closes instead); DoResume brings the manager up to date and answers False when it
  // must be closed and opened afresh. The base does nothing and answers True.
  virtual bool DoPark();
  virtual bool DoResume();
  // An idle manager is closed (DoClose; no lock to release); with ExpiredOnly only after
  // IdleKeepTime. Nothing for any other manager.
  void CloseIdle(bool ExpiredOnly);

  // Opens for one more use: DoOpen and DoInitialize on the first open, DoReopen (and
  // DoInitialize when finalized) for a kept-open manager used again, DoOpenReferenced with
  // OpenReferenced. A re-entrant Open (from inside DoOpen..DoOpenReferenced) only counts a use,
  // and only once the manager is opened and initialized. A failure undoes what this call did
  // (DoFinalize after a failed DoInitialize, DoClose after any failure of a first open) and
  // passes on.
  virtual void Open(bool OpenReferenced);
  // Ends one use. The last use finalizes (an initialized manager); without KeepOpen (or with
  // ForceClose) it also closes, and with UnlockAfterClose releases the object lock (exclusive
  // when held, else shared). Instead of closing, a manager that may keep idle (UnlockAfterClose,
  // no failure, GetKeepIdle) parks and releases its lock. Every step runs even when an earlier
  // one fails; the first failure passes on. Nothing for a closed manager; an idle one closes.
  virtual void Close(bool ForceClose, bool CloseReferenced, bool UnlockAfterClose);

  // ---- Locks, privileges, remembered KeepOpen ----------------------------------------------
  // Locks the object through the database's lock manager with the object's default time-out.
  // True when the lock was taken now, False when it was held already or not needed (ltNone).
  // An exclusive lock on a kept-open, unused manager whose object holds the shared lock first
  // releases that shared lock. A lock that cannot be taken raises the object's error 300.
  bool LockObject(TKDBLockType LockType);
  // Releases the object's lock of that type; ltNone is ignored.
  void UnlockObject(TKDBLockType LockType);
  void SaveKeepOpen() { FLastKeepOpen = FKeepOpen; }
  void RestoreKeepOpen() { FKeepOpen = FLastKeepOpen; }
  // The session's check on the managed object (error 503).
  void CheckPrivilege(int32_t Privilege, const KString& OperationText);

  // The evaluation context's callbacks: progress (False asks to stop), status and log lines.
  bool UpdateProgress(int32_t PercentDone);
  void DoStatusMessage(const KString& StatusMessage, bool UserStatus);
  void DoLogMessage(const KString& LogMessage);

 private:
  // DoInitialize; when it fails DoFinalize runs and Initialized stays False.
  void InitializeOrFinalize();

  TKDBSchemaObjectOwner* FDatabaseManager;    // borrowed
  TKDBPrivilegedSchemaObject* FSchemaObject;  // borrowed
  bool FInitialized = false;
  bool FOpened = false;
  bool FOpening = false;
  bool FClosing = false;
  int32_t FUseCount = 0;
  int32_t FRefOpenCount = 0;
  bool FKeepOpen = false;
  bool FLastKeepOpen = false;
  bool FIdle = false;
  uint32_t FIdleTicks = 0;  // the tick count when it went idle
};

// The registry of one kind of managers of one database. Registered managers belong to the
// registry; the object's ManagerHandle links it to its manager (0: none).
//
// A handle is trusted only when the manager registered under it manages that very object: an
// object whose handle was left behind by an earlier registry (or taken by another object)
// counts as unlinked, so it never receives another object's manager.
class TKDBSchemaObjectManagers : public TKDBBaseObject {
 public:
  // Borrowed; outlives the registry.
  explicit TKDBSchemaObjectManagers(TKDBSchemaObjectOwner* OwnerDatabaseManager);
  // Frees every registered manager without closing it.
  ~TKDBSchemaObjectManagers() override;
  TKDBSchemaObjectManagers(const TKDBSchemaObjectManagers&) = delete;
  TKDBSchemaObjectManagers& operator=(const TKDBSchemaObjectManagers&) = delete;

  TKDBSchemaObjectOwner* ReadDatabaseManager() const { return FDatabaseManager; }
  // Number of registered managers.
  int32_t ReadCount() const;

  // The kind's manager class, closed and unregistered.
  virtual std::unique_ptr<TKDBSchemaObjectManager> CreateManager(
      TKDBSchemaObjectOwner* OwnerDatabaseManager, TKDBPrivilegedSchemaObject* SchemaObject) = 0;
  // Handles run 1..GetMaximumSize.
  virtual int32_t GetMaximumSize() const = 0;

  // The object's registered manager; otherwise, with CreateIfNotFound, a new one registered
  // under the lowest free handle (stored in the object's ManagerHandle); else null. Borrowed.
  // A full registry raises "Handle objects container capacity (%s) exceeded".
  TKDBSchemaObjectManager* Get(TKDBPrivilegedSchemaObject* SchemaObject, bool CreateIfNotFound);
  // Gets (creating) the manager, locks the object with LockType and opens it once more for the
  // caller, who ends the use with Close. A re-entrant open (the manager is inside its own Open)
  // takes no lock. On failure the lock this call took is released, a manager nobody uses is
  // removed, and the error passes on. Borrowed.
  TKDBSchemaObjectManager* Open(TKDBPrivilegedSchemaObject* SchemaObject, TKDBLockType LockType);
  // When the object's manager is registered here: unlinks the object, and the manager is taken
  // out, force-closed and freed. A manager of another registry (another database of the
  // session) keeps its link.
  void Remove(TKDBPrivilegedSchemaObject* SchemaObject);
  // Close(False, True, True) on every unused manager.
  void CloseAllUnused();
  // CloseIdle on every manager.
  void CloseIdle(bool ExpiredOnly);
  // KeepOpen := False and Close(False, True, True) on every manager.
  void CloseAll();
  // Every manager that is not opened is unlinked, taken out, force-closed and freed.
  void RemoveAllUnused();
  // The next registered manager above Handle (start with 0), in ascending handle order; False
  // after the last. Manager is borrowed.
  bool NextManager(int32_t& Handle, TKDBSchemaObjectManager*& Manager) const;

 protected:
  // The handle registry, built on first use with GetMaximumSize handles.
  TKDBHandleObjects& Registry() const;

 private:
  // The manager registered under the object's handle when it manages that object; else null.
  TKDBSchemaObjectManager* Linked(TKDBPrivilegedSchemaObject* SchemaObject) const;
  // Takes Manager out of the registry, force-closes it (a failure passes on after the manager
  // is freed) and frees it.
  void Discard(TKDBSchemaObjectManager* Manager);

  TKDBSchemaObjectOwner* FDatabaseManager;  // borrowed
  mutable std::unique_ptr<TKDBHandleObjects> FManagers;
};

// Makes the manager of a stored table (or of a query result table). Both are borrowed.
using TKDBTableManagerFactory = std::function<std::unique_ptr<TKDBVirtualTableManager>(
    TKDBSchemaObjectOwner* OwnerDatabaseManager, TKDBBaseTable* Table)>;

// The registry of one database's table managers. The table manager class lives above this
// file: CreateManager makes it through the factory the database manager installs, and a query
// result table (ResultSet set) through the result-table factory that query execution installs
// (the table factory when none is installed). Without a factory, CreateManager raises error
// 100 naming the table.
class TKDBTableManagers : public TKDBSchemaObjectManagers {
 public:
  static constexpr int32_t MaximumManagers = 4096;

  using TKDBSchemaObjectManagers::TKDBSchemaObjectManagers;

  void WriteTableManagerFactory(TKDBTableManagerFactory Factory) { FTableFactory = std::move(Factory); }
  void WriteResultTableManagerFactory(TKDBTableManagerFactory Factory) {
    FResultFactory = std::move(Factory);
  }

  std::unique_ptr<TKDBSchemaObjectManager> CreateManager(TKDBSchemaObjectOwner* OwnerDatabaseManager,
                                                         TKDBPrivilegedSchemaObject* SchemaObject) override;
  int32_t GetMaximumSize() const override { return MaximumManagers; }

  // Typed forms of Get and Open. Borrowed.
  TKDBVirtualTableManager* GetTableManager(TKDBBaseTable* Table, bool CreateIfNotFound);
  TKDBVirtualTableManager* OpenTable(TKDBBaseTable* Table, TKDBLockType LockType);

  // StartTransaction(True), Commit(FlushAfterCommit) and Rollback on every registered manager
  // in handle order. StartTransaction and Commit stop at the first failure, which passes on
  // (the database manager then rolls the transaction back). Rollback reaches every manager even
  // when one fails, so that none keeps the transaction's changes; the first failure is raised
  // afterwards.
  void StartTransaction();
  void Commit(bool FlushAfterCommit);
  void Rollback();

 private:
  TKDBTableManagerFactory FTableFactory;
  TKDBTableManagerFactory FResultFactory;
};

}  // namespace kdb
