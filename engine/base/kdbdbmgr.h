// The abstract database manager: an open database of a session as every engine layer sees it.
// It owns the cursors and the prepared statement, procedure and script managers made on it,
// in registries by handle; closing the database frees them all. The local engine implements
// the rest.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/base/kdbcommon.h"
#include "engine/base/kdbprocmgr.h"
#include "engine/base/kdbscriptmgr.h"
#include "engine/base/kdbstmtmgr.h"

namespace kdb {

class TKDBCursor;

// How a database, store or other configuration object is locked (none, shared, exclusive,
// read, write, transaction); the lock manager defines the values.
enum TKDBLockType : int32_t;

class TKDBDatabaseManager : public TKDBHandleObject {
 public:
  // Registries of 4096 handles each.
  static constexpr int32_t MaxRegisteredObjects = 4096;

  TKDBDatabaseManager();
  // Frees what the registries still hold: script, procedure and statement managers, then cursors.
  ~TKDBDatabaseManager() override;

  bool ReadOpened() const { return FOpened; }
  // Borrowed registries, owned by the manager; each owns the objects registered in it.
  TKDBHandleObjects& ReadCursors() { return *FCursors; }
  TKDBHandleObjects& ReadStatementManagers() { return *FStatementManagers; }
  TKDBHandleObjects& ReadProcedureManagers() { return *FProcedureManagers; }
  TKDBHandleObjects& ReadScriptManagers() { return *FScriptManagers; }

  // Marks the database open.
  virtual void Open(TKDBLockType DatabaseLockType);
  // Marks it closed, then frees every registered script manager, procedure manager,
  // statement manager and cursor, in that order.
  virtual void Close(bool ForceClose);
  // Cursors and managers returned below are registered here (borrowed by the caller).
  virtual TKDBCursor* OpenTable(const KString& SchemaName, const KString& TableName, bool OpenReadOnly,
                                bool OpenExclusive) = 0;
  virtual TKDBStatementManager* PrepareStatement(const KString& StatementToPrepare) = 0;
  virtual TKDBProcedureManager* PrepareProcedure(const KString& ProcedureToPrepare) = 0;
  virtual TKDBScriptManager* PrepareScript(const KString& ScriptToPrepare) = 0;
  // Unregister and free the manager; the reference is cleared.
  virtual void FreeStatementManager(TKDBStatementManager*& StatementManager) = 0;
  virtual void FreeProcedureManager(TKDBProcedureManager*& ProcedureManager) = 0;
  virtual void FreeScriptManager(TKDBScriptManager*& ScriptManager) = 0;
  // TableNames empty: every table of the database.
  virtual void StartTransaction(const TKDBStringsArray& TableNames, int32_t LockTimeout) = 0;
  virtual void Commit(bool Flush, bool KeepLocks) = 0;
  virtual void Rollback() = 0;

 protected:
  bool FOpened = false;
  std::unique_ptr<TKDBHandleObjects> FCursors;
  std::unique_ptr<TKDBHandleObjects> FStatementManagers;
  std::unique_ptr<TKDBHandleObjects> FProcedureManagers;
  std::unique_ptr<TKDBHandleObjects> FScriptManagers;
};

}  // namespace kdb
