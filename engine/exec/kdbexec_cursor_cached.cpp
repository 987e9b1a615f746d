// The cursor's side of cached updates: the cache cursor made and filled through the session's
// cached-updates manager, and its recorded updates replayed on this cursor's table in one batch
// frame. A replay that fails aborts the batch, so the table keeps its rows and the cache keeps
// its updates: the apply can be tried again.
#include <algorithm>

#include "engine/base/kdberror.h"
#include "engine/catalog/kdbconfig_table.h"
#include "engine/exec/kdbexec_cursor.h"
#include "engine/local/kdblocal_cachedupdates.h"
#include "engine/local/kdblocal_database.h"

namespace kdb {

namespace {

// The number handed to RunFrame for each operation. 243 serves both ApplyCachedUpdates and
// LoadCachedUpdates, so it does not tell the two apart.
constexpr int32_t FunctionStartCachedUpdates = 242;
constexpr int32_t FunctionApplyCachedUpdates = 243;
constexpr int32_t FunctionCancelCachedUpdates = 244;

constexpr int32_t CachedUpdatesBlockSize = 65536;

// Borrowed from Database's session; 1307 for a cursor without a session that can cache.
TKDBCachedUpdatesManager& CachedUpdatesManagerOf(TKDBSchemaObjectOwner* Database, TKDBCursor& Cursor) {
  // The cast gives null for a null Database as well as for an owner of another class, so both end
  // in the 1307 below.
  auto* local = dynamic_cast<TKDBLocalDatabaseManager*>(Database);
  TKDBCachedUpdatesManager* manager =
      local != nullptr ? local->ReadSessionManager()->GetCachedUpdatesManager() : nullptr;
  if (manager == nullptr)
    throw EKDBException(1307, FormatText(u"Error caching updates for the cursor %s (%s)",
                                         {Cursor.ReadName(), u"The cursor's session cannot cache updates"}));
  return *manager;
}

// Carries over three options only. loDisableTriggers is never set here, so a replay from the cache
// passes false for noTriggers; only a caller of LoadCachedUpdates can ask for true.
TKDBLoadUpdatesOptions CachedLoadOptionsOf(TKDBApplyUpdatesOptions ApplyOptions) {
  TKDBLoadUpdatesOptions options;
  if (ApplyOptions.Contains(aoMergeDuplicateInserts)) options.Include(loMergeDuplicateInserts);
  if (ApplyOptions.Contains(aoIgnoreMissingUpdates)) options.Include(loIgnoreMissingUpdates);
  if (ApplyOptions.Contains(aoInsertMissingUpdates)) options.Include(loInsertMissingUpdates);
  return options;
}

}  // namespace

// The first call makes the cache cursor; later calls keep it and only run LoadCursor again. The
// pointer returned is borrowed: this cursor owns the cache cursor until ReleaseCacheCursor.
TKDBCursor* TKDBLocalCursor::StartCachedUpdates() {
  RunFrame(FunctionStartCachedUpdates, [this] {
    TKDBCachedUpdatesManager& manager = CachedUpdatesManagerOf(FDatabaseManager, *this);
    if (!FCacheCursor) {
      manager.CheckPrimaryKey(*this);
      auto* table = dynamic_cast<TKDBBaseTable*>(FTableManager->ReadSchemaObject());
      // RaiseCachingError has to throw here, since the table is dereferenced right after.
      if (table == nullptr)
        manager.RaiseCachingError(*this,
                                  u"Cursor does not have access to a primary key for the underlying "
                                  u"table, view, or query");
      std::unique_ptr<TKDBCursor> made = manager.StartCachingCursor(*this, *table);
      // The database's cursors are local cursors: they come from this unit's factory.
      auto* cache = dynamic_cast<TKDBLocalCursor*>(made.get());
      if (cache == nullptr) manager.RaiseCachingError(*this, u"The cache cursor is not a local cursor");
      // Ownership is given up only once the cast has succeeded; until then a throw still destroys
      // the new cursor through its unique_ptr.
      made.release();
      FCacheCursor.reset(cache);
    }
    manager.LoadCursor(*this, *FCacheCursor, *FCacheCursor->FTableManager);
  });
  return FCacheCursor.get();
}

void TKDBLocalCursor::ApplyCachedUpdates(TKDBApplyUpdatesOptions ApplyOptions) {
  RunFrame(FunctionApplyCachedUpdates, [&] {
    // Leaves the lambda only: SkipFilteredRows below still runs.
    if (!FCacheCursor) return;
    TKDBCachedUpdatesManager& manager = CachedUpdatesManagerOf(FDatabaseManager, *this);
    TKDBMemoryStream updates(-1);
    updates.WriteBlockSize(CachedUpdatesBlockSize);
    manager.GetUpdatesForCursor(*FCacheCursor->FTableManager, updates, false);
    // The updates are read from the stream's current position, so it goes back to the start to
    // match the full size passed on.
    updates.WritePosition(0);
    ReplayUpdates(updates, updates.ReadSize(), CachedLoadOptionsOf(ApplyOptions));
    // Must stay after the replay: ReplayUpdates rethrows its failures, which skips this discard.
    manager.DiscardUpdatesForCursor(*FCacheCursor->FTableManager);
  });
  SkipFilteredRows(0);
}

void TKDBLocalCursor::CancelCachedUpdates() {
  RunFrame(FunctionCancelCachedUpdates, [this] {
    // Tested before the manager is looked up, so cancelling on a cursor that caches nothing raises
    // no 1307.
    if (!FCacheCursor) return;
    CachedUpdatesManagerOf(FDatabaseManager, *this).DiscardUpdatesForCursor(*FCacheCursor->FTableManager);
  });
}

void TKDBLocalCursor::ReleaseCacheCursor() {
  if (!FCacheCursor) return;
  // FCacheCursor is empty from here on, so a repeated call returns at once.
  std::unique_ptr<TKDBLocalCursor> cache = std::move(FCacheCursor);
  // Taken before the call because cache may already be moved from when the other argument is
  // evaluated.
  TKDBVirtualTableManager& table = *cache->FTableManager;
  CachedUpdatesManagerOf(FDatabaseManager, *this).EndCachingCursor(std::move(cache), table);
}

void TKDBLocalCursor::LoadCachedUpdates(TKDBStream& SourceStream, int32_t UpdatesSize,
                                        TKDBLoadUpdatesOptions LoadOptions) {
  RunFrame(FunctionApplyCachedUpdates, [&] {
    // What is left from the current position, and 0 when that lies past the end. With 100 bytes
    // and position 40, 60 remain: a size of 60 passes, 61 is refused.
    int64_t available = std::max<int64_t>(SourceStream.ReadSize() - SourceStream.ReadPosition(), 0);
    if (UpdatesSize < 0 || UpdatesSize > available)
      FDatabaseManager->RaiseLoadUpdatesError(
          FormatText(u"The updates size %s is beyond the %s bytes the stream holds",
                     {IntToKStr(UpdatesSize), IntToKStr(available)}));
    ReplayUpdates(SourceStream, UpdatesSize, LoadOptions);
  });
  SkipFilteredRows(0);
}

void TKDBLocalCursor::ReplayUpdates(TKDBStream& SourceStream, int64_t UpdatesSize,
                                    TKDBLoadUpdatesOptions LoadOptions) {
  // Checked before BeginUpdate, so a source that is no table fails with no batch opened.
  auto* table = dynamic_cast<TKDBTableManager*>(FTableManager);
  if (table == nullptr)
    throw EKDBException(1307, FormatText(u"Error caching updates for the cursor %s (%s)",
                                         {ReadName(), u"The cursor's source is not a table"}));
  bool noTriggers = LoadOptions.Contains(loDisableTriggers);
  BeginUpdate();
  try {
    table->BeginLoadUpdates(noTriggers);
    try {
      table->LoadUpdatesFromStream(SourceStream, UpdatesSize, LoadOptions);
    } catch (...) {
      // Each path out of the load ends it once, with the flag it began with, before the outer
      // handler aborts the batch.
      table->EndLoadUpdates(noTriggers);
      throw;
    }
    table->EndLoadUpdates(noTriggers);
    // Still inside the try: a failure while looking for changes, repositioning or ending the batch
    // also leads to AbortUpdate.
    CheckTableChanges(false);
    ResyncPosition();
    EndUpdate();
  } catch (...) {
    AbortUpdate();
    throw;
  }
}

}  // namespace kdb
