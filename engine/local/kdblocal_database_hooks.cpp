// What makes a session a full local session: its database managers are local database
// managers and its stores local store managers answering to the session, and the session's
// resets, catalog brackets and schema-object removals reach those managers.
#include "engine/local/kdblocal_configdb.h"
#include "engine/local/kdblocal_database.h"
#include "engine/local/kdblocal_store.h"

namespace kdb {

namespace {

// The session as a store manager sees it.
class TSessionStoreServices final : public TKDBStoreSessionServices {
 public:
  // Borrowed; the session outlives its store managers.
  explicit TSessionStoreServices(TKDBLocalSessionManager* Session) : FSession(Session) {}

  // Each call goes to the session and nothing is kept here, so a store manager gets whatever the
  // session returns at that moment.
  const TKDBEngineManagerSettings& ReadStoreSettings() override { return FSession->ReadSettings(); }
  // The session's pointer is dereferenced unchecked, so the session must have its lock manager
  // before a store manager asks for it.
  TKDBLockManager& ReadConfigLockManager() override { return *FSession->ReadLockManager(); }
  void LogException(const std::exception& E, int32_t FunctionCode) override {
    FSession->LogException(E, FunctionCode);
  }
  void CopyFileStatusMessage(int32_t Phase, TKDBStore* Store, const KString& FileName) override {
    FSession->CopyFileStatusMessage(Phase, Store, FileName);
  }
  void StartProgress() override { FSession->StartProgress(); }
  bool CheckProgressInterval(int32_t PercentDone) override {
    return FSession->CheckProgressInterval(PercentDone);
  }
  void EndProgress() override { FSession->EndProgress(); }
  // The session's method must leave by throwing: returning from a [[noreturn]] function is
  // undefined behaviour.
  [[noreturn]] void RaiseStoreObjectReadError(TKDBStore* Store, const KString& FileName) override {
    FSession->RaiseStoreObjectReadError(Store, FileName);
  }
  [[noreturn]] void RaiseStoreObjectWriteError(TKDBStore* Store, const KString& FileName) override {
    FSession->RaiseStoreObjectWriteError(Store, FileName);
  }

 private:
  TKDBLocalSessionManager* FSession;  // borrowed
};

// Holds the services ahead of the store manager that borrows them.
struct TStoreServicesHolder {
  explicit TStoreServicesHolder(TKDBLocalSessionManager* Session) : Services(Session) {}
  TSessionStoreServices Services;
};

// The order of the bases matters. C++ builds bases in the order listed, so Services exists before
// its address goes to TKDBLocalStoreManager, and destroys them in reverse, so it is still alive
// while that base's destructor runs. Swapped, or with Services as a plain member, the base would
// be handed an object not yet built.
class TSessionStoreManager final : private TStoreServicesHolder, public TKDBLocalStoreManager {
 public:
  TSessionStoreManager(TKDBStore* Store, TKDBFileManager* FileManager, TKDBLocalSessionManager* Session)
      : TStoreServicesHolder(Session), TKDBLocalStoreManager(Store, FileManager, &Services) {}
};

// Gives null for a manager of another kind, as the pointer form of dynamic_cast does not throw;
// callers must test the result.
TKDBLocalDatabaseManager* AsLocal(TKDBDatabaseManager& Manager) {
  return dynamic_cast<TKDBLocalDatabaseManager*>(&Manager);
}

}  // namespace

// The lambdas capture nothing and work only on the session and managers passed in, so the returned
// hooks are not tied to one session.
TKDBLocalSessionHooks LocalEngineSessionHooks() {
  TKDBLocalSessionHooks hooks;
  hooks.CreateDatabaseManager = [](TKDBLocalSessionManager& Session, TKDBDatabaseContainer& Database,
                                   TKDBFileManager* FileManager, bool CreateSchemaInformation) {
    return std::unique_ptr<TKDBDatabaseManager>(std::make_unique<TKDBLocalDatabaseManager>(
        &Database, FileManager, &Session, CreateSchemaInformation));
  };
  // Each store manager carries its own services object bound to this session; the unique_ptr hands
  // ownership to the caller.
  hooks.CreateLocalStoreManager = [](TKDBLocalSessionManager& Session, TKDBStore& Store,
                                     TKDBFileManager* FileManager) {
    return std::unique_ptr<TKDBStoreManager>(
        std::make_unique<TSessionStoreManager>(&Store, FileManager, &Session));
  };
  // Null tells the caller that this manager is not a local one.
  hooks.CatalogManager = [](TKDBDatabaseManager& Manager) -> TKDBConfigObjectManager* {
    TKDBLocalDatabaseManager* local = AsLocal(Manager);
    return local != nullptr ? local->ReadCatalogManager() : nullptr;
  };
  // This reset and the two hooks after it pass over a manager that is not local without an error.
  hooks.ResetPreparedManagers = [](TKDBLocalSessionManager&, TKDBDatabaseManager& Manager) {
    if (TKDBLocalDatabaseManager* local = AsLocal(Manager)) local->ResetPreparedManagers();
  };
  hooks.ResetCursors = [](TKDBLocalSessionManager&, TKDBDatabaseManager& Manager) {
    if (TKDBLocalDatabaseManager* local = AsLocal(Manager)) local->ResetCursors();
  };
  hooks.RefreshCatalog = [](TKDBLocalSessionManager&, TKDBDatabaseManager& Manager) {
    if (TKDBLocalDatabaseManager* local = AsLocal(Manager)) local->RefreshCatalog();
  };
  hooks.SchemaObjectRemoved = [](TKDBLocalSessionManager& Session, TKDBConfigObject& Obj) {
    // Other kinds of catalog object end here, before any registry is searched.
    auto* schemaObject = dynamic_cast<TKDBPrivilegedSchemaObject*>(&Obj);
    if (schemaObject == nullptr) return;
    // A registry only lets go of a manager that manages this very object.
    int32_t handle = 0;
    TKDBHandleObject* object = nullptr;
    // The handle and object carry the position from one call to the next, so both start empty and
    // must not be changed inside the loop.
    while (Session.ReadDatabaseManagers().NextObject(handle, object)) {
      TKDBLocalDatabaseManager* local = AsLocal(*static_cast<TKDBDatabaseManager*>(object));
      if (local == nullptr) continue;
      // The object's kind is not tested, so all three registries are asked in every local database
      // manager of the session.
      local->ReadTableManagers().Remove(schemaObject);
      local->ReadViewManagers().Remove(schemaObject);
      local->ReadRoutineManagers().Remove(schemaObject);
    }
  };
  // Runs after the assignments above, so they cannot overwrite a hook it sets.
  AddConfigurationDatabaseHooks(hooks);
  return hooks;
}

}  // namespace kdb
