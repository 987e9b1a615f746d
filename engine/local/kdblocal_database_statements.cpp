// Prepared statements of a local database: preparing through the per-database cache (keyed by
// the CRC-32 of the text and checked against the text itself), handing managers back, the
// caches' life from open to close, and the reset of prepared statements at session close.
#include "engine/base/kdberror.h"
#include "engine/base/kdbstring.h"
#include "engine/catalog/kdbconfig_database.h"
#include "engine/local/kdblocal_database.h"
#include "engine/local/kdblocal_statement.h"
#include "engine/local/kdblocal_steps.h"

namespace kdb {

void TKDBLocalDatabaseManager::OpenStatementCaches() {
  if (FStatementCaches) return;
  auto caches = std::make_unique<TKDBDatabaseStatementCaches>();
  if (!FDatabase->ReadSystemObject()) {
    int32_t statementSize = FSessionManager->ReadStatementCacheSize();
    int32_t procedureSize = FSessionManager->ReadProcedureCacheSize();
    if (statementSize > 0)
      caches->Statements = std::make_unique<TKDBCachedStatementManagers>(this, statementSize);
    if (procedureSize > 0)
      caches->Procedures = std::make_unique<TKDBCachedProcedureManagers>(this, procedureSize);
  }
  FStatementCaches = std::move(caches);
}

void TKDBLocalDatabaseManager::CloseStatementCaches() {
  FStatementCaches.reset();
}

void TKDBLocalDatabaseManager::ResetStatementManagers() {
  TKDBFirstFailure steps;
  int32_t handle = 0;
  TKDBHandleObject* object = nullptr;
  while (ReadStatementManagers().NextObject(handle, object))
    if (auto* manager = dynamic_cast<TKDBLocalStatementManager*>(object))
      steps.Run([manager] { manager->Reset(); });
  steps.Raise();
}

TKDBStatementManager* TKDBLocalDatabaseManager::PrepareStatement(const KString& StatementToPrepare) {
  return PrepareStatement(StatementToPrepare, 0, 0);
}

TKDBStatementManager* TKDBLocalDatabaseManager::PrepareStatement(const KString& StatementToPrepare,
                                                                 int32_t StartLine, int32_t StartColumn) {
  try {
    CheckOpen(FormatText(u"PREPARE STATEMENT %s", {StatementToPrepare}));
    TKDBCachedStatementManagers* cache = FStatementCaches ? FStatementCaches->Statements.get() : nullptr;
    // Key 0 stands for no caching: no cache, or a text whose CRC happens to be 0.
    uint32_t key = 0;
    if (cache != nullptr) {
      key = StringCRC32(StatementToPrepare);
      if (TKDBBaseObject* hit = cache->Get(key, StatementToPrepare)) {
        ++FStatementCaches->StatementHits;
        return static_cast<TKDBLocalStatementManager*>(hit);
      }
    }
    auto manager = std::make_unique<TKDBLocalStatementManager>(this);
    manager->ReadStatement().WriteStartLine(StartLine);
    manager->ReadStatement().WriteStartColumn(StartColumn);
    manager->Prepare(StatementToPrepare);
    if (key != 0) {
      ++FStatementCaches->StatementMisses;
      cache->Add(key, manager.get());
    }
    // The registry (and, when cached, the cache) holds it now.
    return manager.release();
  } catch (const std::exception& E) {
    FSessionManager->LogException(E, FunctionPrepareStatement);
    throw;
  }
}

void TKDBLocalDatabaseManager::FreeStatementManager(TKDBStatementManager*& StatementManager) {
  TKDBStatementManager* manager = StatementManager;
  StatementManager = nullptr;
  if (manager == nullptr) return;
  auto* local = dynamic_cast<TKDBLocalStatementManager*>(manager);
  TKDBCachedStatementManagers* cache = FStatementCaches ? FStatementCaches->Statements.get() : nullptr;
  if (local != nullptr && local->ReadCached() && cache != nullptr) {
    cache->Put(local);
    return;
  }
  // Registered here: its destructor unregisters it.
  delete manager;
}

}  // namespace kdb
