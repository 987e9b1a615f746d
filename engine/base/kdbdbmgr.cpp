// The database manager's registries and its closing order: prepared managers before the
// cursors they may have handed out.
#include "engine/base/kdbdbmgr.h"

namespace kdb {

TKDBDatabaseManager::TKDBDatabaseManager()
    : FCursors(std::make_unique<TKDBHandleObjects>(MaxRegisteredObjects, false)),
      FStatementManagers(std::make_unique<TKDBHandleObjects>(MaxRegisteredObjects, false)),
      FProcedureManagers(std::make_unique<TKDBHandleObjects>(MaxRegisteredObjects, false)),
      FScriptManagers(std::make_unique<TKDBHandleObjects>(MaxRegisteredObjects, false)) {}

TKDBDatabaseManager::~TKDBDatabaseManager() {
  FScriptManagers.reset();
  FProcedureManagers.reset();
  FStatementManagers.reset();
  FCursors.reset();
}

void TKDBDatabaseManager::Open(TKDBLockType /*DatabaseLockType*/) {
  FOpened = true;
}

void TKDBDatabaseManager::Close(bool /*ForceClose*/) {
  FOpened = false;
  FScriptManagers->FreeObjects();
  FProcedureManagers->FreeObjects();
  FStatementManagers->FreeObjects();
  FCursors->FreeObjects();
}

}  // namespace kdb
