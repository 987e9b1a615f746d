// Views at run time: the manager of one open view runs the view's query through a view query
// manager and hands out cursors over its result. A sensitive (live) result is a cursor straight
// over the view's one source table, updateable through the view; any other result is a
// read-only cursor over the result table, named with the view's name. The result is rebuilt
// when a table the view reads changed, also through another session.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/exec/kdbexec_query.h"
#include "engine/storage/kdbstorage_objmgr.h"

namespace kdb {

class TKDBView;
class TKDBViewManager;

// The query of one open view.
class TKDBViewQueryManager final : public TKDBQueryManager {
 public:
  // OwnerViewManager owns this manager; EvaluatorToUse and TokensToUse (the view manager's copy
  // of the view's compiled query) are borrowed and outlive it.
  TKDBViewQueryManager(TKDBViewManager* OwnerViewManager, TKDBLocalExprEvaluator* EvaluatorToUse,
                       TKDBExprToken* TokensToUse);

  // The view's own indexes are added to the result table.
  void CreateResultIndexes(TKDBBaseTable* ResultTable) override;
  // Sensitive: the base's cursor, which then holds the view. Insensitive: a read-only cursor
  // named with the view's name, on the result index when indexed or ranged; CursorName and
  // ReadOnly are not used.
  TKDBLocalCursor* CreateResultCursor(const KString& CursorName, bool ReadOnly, bool Indexed) override;
  bool ReadRefreshOnEveryCheck() const override { return true; }
  // The view's own indexes read its result whole, whatever its RANGE.
  bool ReadKeepsWholeResult() const override { return true; }
  // The view was compiled as its live result where its query gives one: readers resolved its
  // columns to the base table's places, and writes go through it.
  bool ReadLiveShapeFixed() const override { return true; }
  // Sub-queries run once per build and running sums restart, however the build was asked for
  // (a cursor made, or a source found changed while the view is read).
  void StartBuild() override;

  // Whether the view is updateable over another updateable view: its rows are then the inner
  // view's sensitive cursor narrowed by this view's condition.
  bool ReadOverUpdateableView();
  // Source of the inner view (the query's one FROM source); borrowed.
  TKDBExprToken* ReadInnerSource() const { return Source(0); }
  // Adds this view's condition to Cursor (the inner view's sensitive cursor) as an active
  // filter the cursor owns, and shows this view's columns.
  void NarrowInnerCursor(TKDBLocalCursor& Cursor);

 private:
  TKDBViewManager* FViewManager;  // borrowed: the owner
};

// States: closed (no query manager) -> DoOpen copies the compiled query and prepares its
// manager -> open; DoClose frees both. Every cursor handed out holds one use of the manager,
// so the manager stays open while a cursor over the view exists.
class TKDBViewManager final : public TKDBSchemaObjectManager {
 public:
  using TKDBSchemaObjectManager::TKDBSchemaObjectManager;
  ~TKDBViewManager() override;

  // Borrowed: the managed view.
  TKDBView* ReadView() const;
  // Borrowed; null while closed.
  TKDBViewQueryManager* ReadQueryManager() const { return FQueryManager.get(); }
  // How many views deep the view lies: 1 over tables only, one more for each view under it.
  int32_t ReadNestingLevel() const { return FNestingLevel; }

  // Runs the query (the result is reused while no source changed) and gives a cursor over the
  // result that takes over one use of this manager the caller holds. Error 902 when the view
  // lies more than TKDBLocalCursor::MaximumViewNesting views deep.
  std::unique_ptr<TKDBLocalCursor> CreateCursor(const KString& CursorName, bool ReadOnly, bool Indexed);

  void DoOpen() override;
  void DoClose() override;

 private:
  void FreeQuery() noexcept;
  // The inner view's sensitive cursor narrowed to this view (see TKDBViewQueryManager).
  std::unique_ptr<TKDBLocalCursor> CreateNestedCursor(const KString& CursorName, bool ReadOnly, bool Indexed);

  TKDBExprToken* FTokens = nullptr;  // owned: a copy of the view's compiled query
  std::unique_ptr<TKDBViewQueryManager> FQueryManager;
  int32_t FNestingLevel = 1;
};

}  // namespace kdb
