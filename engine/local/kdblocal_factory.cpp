// The full local engine's manager factory: a session's databases get local database managers
// and its local stores local store managers answering to the session.
#include "engine/local/kdblocal_database.h"
#include "engine/local/kdblocal_store.h"

namespace kdb {

namespace {

// The session as a store manager sees it.
class TSessionStoreServices final : public TKDBStoreSessionServices {
 public:
  // Borrowed; the session outlives its store managers.
  explicit TSessionStoreServices(TKDBLocalSessionManager* Session) : FSession(Session) {}

  const TKDBEngineManagerSettings& ReadStoreSettings() override { return FSession->ReadSettings(); }
  // The pointer is dereferenced unchecked, so the session must already have its lock manager when
  // a store manager asks for it.
  TKDBLockManager& ReadConfigLockManager() override { return *FSession->ReadLockManager(); }
  void LogException(const std::exception& E, int32_t FunctionCode) override {
    FSession->LogException(E, FunctionCode);
  }
  void CopyFileStatusMessage(int32_t Phase, TKDBStore* Store, const KString& FileName) override {
    FSession->CopyFileStatusMessage(Phase, Store, FileName);
  }
  void StartProgress() override { FSession->StartProgress(); }
  // The session's answer goes back unchanged, so whether the work goes on is decided by the
  // session and the store manager's caller, not here.
  bool CheckProgressInterval(int32_t PercentDone) override {
    return FSession->CheckProgressInterval(PercentDone);
  }
  void EndProgress() override { FSession->EndProgress(); }
  // Declared as never returning, so the session's method has to throw; coming back from it would
  // be undefined behaviour. The write error below relies on the same.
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

// The order of the bases matters. C++ builds bases in the order listed and destroys them in
// reverse, so Services exists before the store manager receives its address and is still there
// while that manager is destroyed. As an ordinary member it would be built after the store manager
// and destroyed before it.
class TSessionStoreManager final : private TStoreServicesHolder, public TKDBLocalStoreManager {
 public:
  TSessionStoreManager(TKDBStore* Store, TKDBFileManager* FileManager, TKDBLocalSessionManager* Session)
      : TStoreServicesHolder(Session), TKDBLocalStoreManager(Store, FileManager, &Services) {}
};

// Keeps no state: the session, store and file manager arrive with each call, so one object can
// serve several sessions.
class TLocalEngineManagers final : public TKDBLocalManagerFactory {
 public:
  std::unique_ptr<TKDBSessionDatabaseManager> CreateDatabaseManager(TKDBLocalSessionManager& Session,
                                                                    TKDBDatabaseContainer& Database,
                                                                    TKDBFileManager* FileManager,
                                                                    bool CreateSchemaInformation) override {
    return std::make_unique<TKDBLocalDatabaseManager>(&Database, FileManager, &Session,
                                                      CreateSchemaInformation);
  }
  std::unique_ptr<TKDBStoreManager> CreateLocalStoreManager(TKDBLocalSessionManager& Session,
                                                            TKDBStore& Store,
                                                            TKDBFileManager* FileManager) override {
    // Each store manager carries its own services object, bound to the session given here, so the
    // session must outlive the returned manager.
    return std::make_unique<TSessionStoreManager>(&Store, FileManager, &Session);
  }
};

}  // namespace

// The factory is built on the first call, which C++ makes safe across threads, and lasts until the
// program ends. Callers get a reference and must not delete it.
TKDBLocalManagerFactory& LocalEngineManagers() {
  static TLocalEngineManagers managers;
  return managers;
}

}  // namespace kdb
