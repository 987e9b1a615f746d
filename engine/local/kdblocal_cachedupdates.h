// Cached updates: a cursor's rows copied into a published temporary table of a hidden session
// of its own ("CacheManager", database "__Cursor__Cache"), edited there with every change
// recorded as a published update, and applied to the real table by replaying those records in
// one batch, or dropped. The owning session makes one manager at first use and closes it with
// its files, after its cursors (which own their cache cursors) were reset.
#pragma once

#include <memory>

#include "engine/base/kdbcursor.h"
#include "engine/local/kdblocal_session.h"

namespace kdb {

class TKDBBaseTable;
class TKDBLocalDatabaseManager;
class TKDBTableManager;
class TKDBVirtualTableManager;

// The hidden session: memory configuration private to it, the system user in effect, and the
// cache database open from OpenFiles to CloseFiles (dropped at close, files and all).
class TKDBCachedUpdatesSessionManager final : public TKDBLocalSessionManager {
 public:
  // Both borrowed and outlive the session: the cache session runs through the execution layer
  // of the session it caches for.
  TKDBCachedUpdatesSessionManager(TKDBEngineManager* EngineManagerToUse,
                                  TKDBExecutionServices* ExecutionServicesToUse);
  ~TKDBCachedUpdatesSessionManager() override;

  void OpenFiles() override;
  void CloseFiles() override;
  // A cache session keeps no cache of its own.
  TKDBCachedUpdatesManager* GetCachedUpdatesManager() override;
  void LoginSystemUser();
  void LogoutSystemUser();
  // Borrowed from the registry; null while closed.
  TKDBLocalDatabaseManager* ReadCacheDatabaseManager() const { return FCacheDatabaseManager; }

 private:
  TKDBLocalDatabaseManager* FCacheDatabaseManager = nullptr;
  bool FCreatingCacheDatabase = false;
  bool FDroppingCacheDatabase = false;
};

// States: created -> Open (cache session open, system user in effect) -> opened -> Close ->
// created. Cache cursors handed out belong to the caller and must be freed before Close.
class TKDBCachedUpdatesManager final : public TKDBBaseObject {
 public:
  // Both borrowed; the owning session outlives the manager.
  TKDBCachedUpdatesManager(TKDBEngineManager* EngineManagerToUse,
                           TKDBLocalSessionManager* SessionManagerToUse);
  ~TKDBCachedUpdatesManager() override;
  TKDBCachedUpdatesManager(const TKDBCachedUpdatesManager&) = delete;
  TKDBCachedUpdatesManager& operator=(const TKDBCachedUpdatesManager&) = delete;

  bool ReadOpened() const { return FOpened; }
  // Borrowed; the manager owns it for its whole life.
  TKDBCachedUpdatesSessionManager& ReadCacheSessionManager() const { return *FCacheSessionManager; }
  void Open();
  void Close();

  // Error 1307 "Error caching updates for the cursor %s (%s)".
  [[noreturn]] void RaiseCachingError(TKDBCursor& Cursor, const KString& Msg);
  // 1307 unless the cursor reaches a primary key of its own (not only the hidden row id's).
  void CheckPrimaryKey(TKDBCursor& Cursor);
  // A new published temporary table shaped as SourceTable (columns and indexes; no triggers,
  // checks or foreign keys) and an exclusive cursor over it in CursorToCache's index order.
  // Owned by the caller, who frees it before this manager closes.
  std::unique_ptr<TKDBCursor> StartCachingCursor(TKDBCursor& CursorToCache, TKDBBaseTable& SourceTable);
  // The cache table emptied and filled with CursorToCache's rows; the copying is not recorded.
  // CacheTable is the cache cursor's table manager.
  void LoadCursor(TKDBCursor& CursorToCache, TKDBCursor& CacheCursor, TKDBVirtualTableManager& CacheTable);
  // The updates recorded on the cache table so far, as saved records.
  void GetUpdatesForCursor(TKDBVirtualTableManager& CacheTable, TKDBMemoryStream& TargetStream,
                           bool WriteSize);
  // The recorded updates dropped; the cache table's rows stay.
  void DiscardUpdatesForCursor(TKDBVirtualTableManager& CacheTable);
  // CacheCursor freed, then its table: manager, files and catalog entry, so a long session
  // keeps no table for a cursor that is gone. CacheTable is the cursor's table manager.
  void EndCachingCursor(std::unique_ptr<TKDBCursor> CacheCursor, TKDBVirtualTableManager& CacheTable);

 private:
  static TKDBTableManager& CacheTableManager(TKDBVirtualTableManager& CacheTable);

  TKDBEngineManager* FEngineManager;         // borrowed
  TKDBLocalSessionManager* FSessionManager;  // borrowed: the owning session
  std::unique_ptr<TKDBCachedUpdatesSessionManager> FCacheSessionManager;
  bool FOpened = false;
};

}  // namespace kdb
