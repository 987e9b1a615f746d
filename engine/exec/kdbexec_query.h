// The query manager: runs one compiled SELECT of a local session and hands out cursors over its
// result. At its first execution it classifies the query once for its whole life: a sensitive
// (live) result is a cursor straight over the one source table; an insensitive result is a
// temporary result table the manager fills (joins, grouping, DISTINCT, aggregates, set
// operations, ORDER BY, RANGE) and reads through read-only cursors. A filled result is reused
// while the sum of the update counters of every table the query reads stays the same and every
// input parameter it reads holds the value the build used. Before changing the build: a result
// table never outlives its manager (it is made and removed through the database's
// temporary-table steps), and a build that did not end normally is never reused (FResultCreated
// stays False); one that raised drops its table at once unless cursors of earlier runs still
// read it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "engine/base/kdbmemfilemgr.h"
#include "engine/exec/kdbexec_cursor.h"
#include "engine/exec/kdbexec_cursorvalue.h"
#include "engine/exec/kdbexec_execmgr.h"
#include "engine/exec/kdbexec_filter.h"
#include "engine/exec/kdbexec_joinorder.h"
#include "engine/exec/kdbexec_plan.h"
#include "engine/local/kdblocal_statement.h"
#include "engine/storage/kdbstorage_rowset.h"
#include "engine/storage/kdbstorage_tablemgr.h"

namespace kdb {

class TKDBBaseTable;
class TKDBLocalCursor;
class TKDBLocalDatabaseManager;
class TKDBPlainAggregates;
class TKDBQueryManager;
class TKDBSchemaObjectManager;
class TKDBViewManager;

// Sets the value classes of FROM sources and sub-queries in an evaluator's tables.
void AddQueryValues(TKDBEvaluatorTables& Tables);

// The files of a result table: made before the table manager and freed after it (they must
// outlive every stream the manager's files hold).
class TKDBResultTableFiles {
 protected:
  std::unique_ptr<TKDBSpillFileManager> FResultFiles;
};

// The table manager of a query result table. Its update counter is the query's sources' sum
// (its own while the result is being filled), so a cursor over the result sees a change
// exactly when a source of the query changed. Its files stay in memory up to the session's
// query memory budget and move to the temporary-tables folder past it (TKDBSpillFileManager):
// a result that fits makes no file on disk at all.
class TKDBQueryResultTableManager final : private TKDBResultTableFiles, public TKDBTableManager {
 public:
  // Both are borrowed and outlive the manager.
  TKDBQueryResultTableManager(TKDBSchemaObjectOwner* OwnerDatabase, TKDBBaseTable* Table);
  ~TKDBQueryResultTableManager() override;

  // The result's own files over the database's storage for temporary tables.
  TKDBFileManager& ReadFileManager() override;
  // Null while the result's files are the database's own (a database kept in memory).
  TKDBSpillFileManager* ReadResultFiles() const { return FResultFiles.get(); }
  // Borrowed: the query whose result this is; null for a named result table.
  TKDBQueryManager* ReadQueryManager() const { return FQueryManager; }
  void WriteQueryManager(TKDBQueryManager* Value);

  int32_t ReadUpdateCounter() override;
  // Runs the owning query again (no cursor) when asked by hand (or always, as the query says),
  // and answers whether it rebuilt.
  bool CheckForChanges(bool ManualRefresh) override;
  // The result's own check: what the table's files show says nothing of its sources.
  bool CheckForChangesOnDemand() override { return FRefreshOnEveryCheck && CheckForChanges(false); }
  bool CheckForChangesQuickly(bool ManualRefresh) override { return CheckForChanges(ManualRefresh); }

 private:
  TKDBQueryManager* FQueryManager = nullptr;  // borrowed: the owner
  // The owner's ReadRefreshOnEveryCheck, fixed by its kind: without it the check on demand
  // does nothing.
  bool FRefreshOnEveryCheck = false;
};

// One query of one session, used by that session's thread only.
//
// States: unprepared (no result table manager) -> PrepareResult classifies and prepares
// (insensitive: an empty result table) -> built (FResultCreated, FLastMaxRows = FEndRange of
// that build) -> at each later execution used unchanged, extended (a RANGE end grown) or emptied
// and rebuilt. FCreatingResult is True exactly while the result is being filled. The
// classification never changes after the first PrepareResult.
// Ownership: the result table and its manager's one use, the result database's one use and
// the cursors made over the result (FResultCursorReferences; the database's registry frees
// them when it closes first) are the manager's, and so is what a released cursor left for the
// next one (parked filters, navigators and lists), freed before the table they describe goes.
class TKDBQueryManager : public TKDBExecutionManager {
 public:
  // Names of the result table's indexes.
  static constexpr KStringView GroupByIndexName = u"__GroupBy";
  static constexpr KStringView OrderByIndexName = u"__OrderBy";
  static constexpr KStringView DistinctIndexName = u"__Distinct";
  static constexpr KStringView PrimaryKeyIndexName = u"__PrimaryKey";

  // EvaluatorToUse and TokensToUse (a ttQUERY) are borrowed and outlive the manager.
  TKDBQueryManager(TKDBLocalExprEvaluator* EvaluatorToUse, TKDBExprToken* TokensToUse);
  // Reset, the result cursors, the result table and the result database, failures swallowed.
  ~TKDBQueryManager() override;

  void Prepare() override;
  bool HasParams() override;
  void InitializeParams() override;
  void Reset() override;

  // The base's start of an execution (counts and timing zeroed, parameters evaluated).
  using TKDBExecutionManager::Execute;
  // One execution: builds, extends or reuses the result. ResultCursor receives the cursor
  // (GenerateCursor) or is the cursor whose live filter is re-activated; FoundChanges tells
  // whether the result was built or extended. False: aborted through the progress check.
  virtual bool Execute(bool GenerateCursor, const KString& ResultCursorName, bool ReadOnlyCursor,
                       bool IndexedCursor, TKDBLocalCursor*& ResultCursor, bool& FoundChanges,
                       bool ShowProgress);
  // Classifies on the first call; later decides whether the result must be built again.
  bool PrepareResult(bool OpenResult);
  virtual void CreateResultIndexes(TKDBBaseTable* ResultTable);
  // A cursor over the result (the caller owns it; it is remembered and freed with the
  // manager); null when nothing is prepared.
  virtual TKDBLocalCursor* CreateResultCursor(const KString& CursorName, bool ReadOnly, bool Indexed);
  void CloseResultTable();
  void FreeResultTable();
  // Whether the result table's check for changes runs the query again also when not asked by
  // hand (a view's result follows its sources wherever it is read).
  virtual bool ReadRefreshOnEveryCheck() const { return false; }
  // Whether the result table must hold every row whatever the RANGE (ordered results are
  // otherwise cut to the rows up to the RANGE end).
  virtual bool ReadKeepsWholeResult() const { return false; }
  // Whether the result is live wherever its query allows one, also with the session's
  // optimizer off: the shape of what is read (columns, their positions, whether rows can be
  // written through it) was settled on the live result.
  virtual bool ReadLiveShapeFixed() const { return false; }
  // Called before each build that starts afresh. Nothing here: a statement's tree starts its
  // run before the statement executes; a view's query starts its own runs.
  virtual void StartBuild() {}
  // Borrowed: the cursor value of FROM source Index; null outside the list.
  TKDBCursorValue* GetSourceCursorValue(int32_t Index) const;

  bool ReadWantLiveResult() const { return FWantLiveResult; }
  void WriteWantLiveResult(bool Value) { FWantLiveResult = Value; }
  bool ReadWantConstrained() const { return FWantConstrained; }
  void WriteWantConstrained(bool Value) { FWantConstrained = Value; }
  bool ReadWantExecutionPlan() const { return FWantExecutionPlan; }
  void WriteWantExecutionPlan(bool Value) { FWantExecutionPlan = Value; }
  int32_t ReadExecutionCount() const { return FExecutionCount; }
  void WriteExecutionCount(int32_t Value) { FExecutionCount = Value; }
  bool ReadCreatingResult() const { return FCreatingResult; }
  bool ReadResultCreated() const { return FResultCreated; }
  int32_t ReadStartRange() const { return FStartRange; }
  int32_t ReadEndRange() const { return FEndRange; }
  // The classification (valid after the first PrepareResult).
  bool ReadLiveResult() const { return FLiveResult; }
  bool ReadNoTableResult() const { return FNoTableResult; }
  bool ReadParamsResult() const { return FParamsResult; }
  bool ReadGroupedResult() const { return FGroupedResult; }
  bool ReadOrderedResult() const { return FOrderedResult; }
  bool ReadDistinctResult() const { return FDistinctResult; }
  bool ReadMergedResult() const { return FMergedResult; }
  bool ReadMergedInputResult() const { return FMergedInputResult; }
  bool ReadSingleRowResult() const { return FSingleRowResult; }
  bool ReadFunctionResult() const { return FFunctionResult; }
  bool ReadRangedResult() const { return FRangedResult; }
  bool ReadAlwaysExecute() const { return FAlwaysExecute; }
  bool ReadAlwaysExecuteOnce() const { return FAlwaysExecuteOnce; }
  bool ReadAlwaysExecuteCursor() const { return FAlwaysExecuteCursor; }
  int32_t ReadLiveIndex() const { return FLiveIndex; }
  int32_t ReadResultIndex() const { return FResultIndex; }
  // Borrowed; null while unprepared.
  TKDBVirtualTableManager* ReadResultTableManager() const { return FResultTableManager; }
  TKDBBaseTable* ReadResultTable() const { return FResultTable; }
  // A table the caller supplies to receive the result (CREATE TABLE ... AS); borrowed.
  void WriteNamedResultTable(TKDBBaseTable* Value, bool IncludeRows) {
    FNamedResultTable = Value;
    FIncludeNamedResultRows = IncludeRows;
  }

  // Change detection over every table manager the query reads (nested queries included). The
  // sum is worked out again only once a counter may have moved (the counters' stamp), as the
  // result's cursors ask for it at every move.
  int32_t GetSourceUpdateCounter();
  bool CheckSourceChanges();
  void SaveUpdateCounter();
  // Whether an input parameter the query reads (in any clause or nested query) holds another
  // value than the last build used; KeepParamValues takes the values a build is about to use.
  bool ParamValuesChanged();
  void KeepParamValues();
  int32_t ReadReferencedTableManagerCount() const { return static_cast<int32_t>(FReferencedTableManagers.size()); }

  void AddResultCursorReference(TKDBLocalCursor* Cursor);
  void RemoveResultCursorReference(TKDBLocalCursor* Cursor);

  // A live result cursor of this manager being released hands over its WHERE filter and its
  // expression range with their navigators, and its own navigators, kept for the next cursor the manager makes over the
  // same table (at most one set; a later one is not kept). Nothing is kept once the manager is
  // reset or freeing its cursors, for a view's result, or when the plan is no longer current.
  // A result table's cursor hands over its navigators alone, on the same terms but the plan's.
  void ParkLiveFilters(TKDBLocalCursor& Cursor) noexcept;
  // Frees the parked filters. Runs before the table manager they were made over is closed, when
  // the plan is made again (a table changed its structure), after a failed execution and on reset.
  void ReleaseParkedFilters() noexcept;
  // Where Cursor, a result cursor of this manager that is going, leaves its lists for the next
  // result cursor (borrowed for the rest of its release); null when they are not kept: on the
  // terms of ParkLiveFilters for a live result (but for the filters), and for a result table
  // while it is the one the cursor reads, one set at a time.
  TKDBParkedDefinition* DefinitionSlot(TKDBLocalCursor& Cursor) noexcept;

  // The conditions the last execution of Query's own manager left to its generated rows, when
  // Query is a nested query with one (a sub-query, a set-operation member); null otherwise. An
  // enclosing statement's text shows them after Query's WHERE list.
  static const std::vector<TKDBExprToken*>* NestedRowCheckedConditions(const TKDBExprToken* Query);

 protected:
  // ---- Classification, result table, reuse (kdbexec_query.cpp) ----
  void EvaluateRange();
  void ClassifyResult();
  // Whether Member's set operation is one without ALL (EXCEPT, INTERSECT, UNION).
  static bool IsDistinctSetOperation(TKDBExprToken* Member);
  void PrepareLiveTable();
  bool ResultPrepared() const { return FResultTableManager != nullptr || FResultViewManager != nullptr; }
  TKDBLocalCursor* CreateLiveViewCursor(const KString& CursorName, bool ReadOnly);
  void PrepareResultTable();
  TKDBBaseTable* BeginResultTable();
  void FreeResultCursorReferences();
  void CollectReferencedTableManagers();
  void CollectTokenTableManagers(TKDBExprToken* Token);
  void AddReferencedTableManager(TKDBQueryManager* Sender, TKDBSchemaObjectManager* TableManager);
  void MapLiveResultColumns(TKDBLocalCursor& Cursor);
  // The plan this execution follows: the kept one while current, else a new one (which takes
  // over the execution's choices).
  TKDBQueryPlan& CurrentPlan();
  // The conditions the join threshold left to this execution's generated rows (see
  // TKDBQueryPlan::TExecutionChoices); none before the first plan.
  const std::vector<TKDBExprToken*>& RowCheckedConditions() const;
  // Those of Query when it is this manager's query or a nested one (see the public
  // NestedRowCheckedConditions); null for any other.
  const std::vector<TKDBExprToken*>* RowCheckedConditions(const TKDBExprToken* Query) const;
  bool RowChecked(const TKDBExprToken* Condition) const;
  // A stored column of a live cursor names where it comes from: "Table.Column" of the cursor's
  // table (its schema when not the default, its database when not the statement's), with the
  // key flags of the stored column that leads to. Plan: the current plan, which keeps them.
  void SetLiveColumnOrigin(TKDBLocalCursor& Cursor, TKDBCursorTableColumn& Column, TKDBQueryPlan& Plan);
  // Every column reference under Token, through operators, functions and row values, takes the
  // name of the cursor's column at its position, so the expression's text names the columns as
  // the cursor shows them.
  static void RenameComputedColumnRefs(TKDBExprToken* Token, TKDBCursorTableColumns& Columns);
  void AssignParamsResult(TKDBLocalCursor& Cursor);

  // ---- Building (kdbexec_query_build.cpp) ----
  // Bytes the build may keep in memory (groups, sorts, rows seen): the session's budget.
  int64_t QueryMemoryBudget() const;
  bool PrepareSources(bool WantProgress);
  bool PrepareLiveResult(TKDBLocalCursor* Cursor);
  // The filter made for the condition (owned by Cursor); null when none was made.
  TKDBQueryFilter* CreateLiveFilter(TKDBLocalCursor& Cursor);
  bool ActivateLiveFilter(TKDBLocalCursor& Cursor, bool WantProgress);
  void ClearLiveFilter();
  void CreateSourceFilters();
  void DropSourceFilters();
  void DropJoinFilters();
  void CreateJoinFilters();
  bool ActivateSourceFilters(int32_t MinOptimizeType, int32_t MaxOptimizeType, bool WantProgress);

  // ---- Join order (kdbexec_query_joins.cpp) ----
  // Makes a smaller inner-joined source the driver while the estimate does not get worse;
  // True when the order changed. A rejected or failed trial leaves the order it found.
  bool OptimizeJoins();
  // A FROM list of cross-joined sources is put in an order where each source follows one that
  // a condition ties it to (the smallest first), so the joined walk can prune early: SQL gives
  // such a join no order of its own. True when the order changed.
  bool ReorderCrossJoins();
  // OptimizeJoins's trials of each smaller inner-joined source as the driver; True when the order
  // changed. Decided turns False when a trial estimated over values (the order is not kept).
  bool TryJoinDrivers(bool& Decided);
  // A trial's estimate of the joins driven from a source: the access they take (an optimize
  // type) and, with counts, the rows they generate (0 without). The trial's alone: nothing of
  // it is written onto the sources, so a rejected trial leaves nothing to put back.
  struct TJoinEstimate {
    int32_t Type = OptimizeIndexScan;
    int32_t Count = 0;
  };
  TJoinEstimate EstimateSourceJoins(TKDBExprToken* Source, bool WithCounts);
  // Own: Source's estimate as the join that reaches it gave it; that with the joins Source drives.
  TJoinEstimate EstimateJoins(TKDBExprToken* Source, TJoinEstimate Own, bool WithCounts, int32_t Depth = 0);
  // Hands each condition left for the joined rows to the source at which every source it reads
  // stands on a row (through inner and cross joins only), so a join prunes as it goes instead
  // of testing every combination at the end; a cross-joined source that such a condition ties
  // by an equality gets a hash of its rows. The placement is the plan's, worked out once for
  // each join order and set of such conditions met; the hashes are chosen at every run. Clear
  // gives the conditions back to EvaluateWhere and drops those hashes.
  void AssignRowConditions();
  // Where each conjunct of Offered is checked as the sources join, worked out over the join order
  // as it stands (no key: the caller's).
  TKDBQueryPlan::TRowPlacement PlaceRowConditions(const std::vector<TKDBExprToken*>& Offered) const;
  void ClearRowConditions();
  // The join whose target Target is (its entry borrowed from the tree); null for a driver.
  TKDBExprToken* JoinTo(const TKDBExprToken* Target) const;
  // Gives each source's cursor value the joins it drives in FJoinOrder, for the walks of the run
  // about to start.
  void HandJoins();
  bool BuildResult(bool WantProgress);
  // The ordered rows up to the RANGE end, kept in memory and written once; False when this
  // result is to be built whole (no end, a set operation, a view, past the budget).
  bool TrimsOrderedRange();
  // Builds them; Continue as the row loop left it.
  // WalkDriver: the build's one-pass walk of its driver (False: not walked, the cursor walk follows).
  void BuildOrderedRange(const std::function<bool()>& FirstRow, const std::function<bool()>& NextRow,
                         const std::function<bool(TKDBCallable<bool()>)>& WalkDriver, bool& Continue);
  bool EvaluateCondition(TKDBExprToken* Condition);
  // The row's conditions left to test (those no filter took and no joining source checked), told
  // once the sources are prepared: the build tests them in this order on each row.
  void TellWhereChecks();
  bool EvaluateWhere();
  void EvaluateSelectColumns();
  // The row's group values into the result row, those that only read a source's column copied.
  void EvaluateGroupByColumns();
  // GroupHeld: the row's group holds its group values in the same bytes already, so a group
  // column that only reads a column is not written again. Plain (borrowed, may be null) keeps the
  // aggregates it can as numbers of group Group instead of in the result row.
  void EvaluateRowColumns(bool OnlyConstants, bool GroupHeld = false, TKDBPlainAggregates* Plain = nullptr,
                          int32_t Group = 0);
  // The shape of this result as the plan keeps it (told afresh when the result table is not the
  // one it was told over); the result rows must exist.
  std::shared_ptr<const TKDBResultShape> ResultShape();
  void FinishResultRows();
  // FCreatingResult; the result table's counter follows its own files while it is True, so the
  // counters' stamp moves.
  void WriteCreatingResult(bool Value) {
    FCreatingResult = Value;
    TKDBTableFileManager::MarkCountersMoved();
  }
  bool IsUniqueResultRow(bool ReadRow);
  void MergeResult(TKDBTokenOperator Operator, TKDBQueryManager& Other);
  void CopyMergeRow(TKDBRowValues& Values, bool Limit129);
  void RemoveDuplicateRows();
  void CreateResultRows();
  void FreeResultRows() noexcept;
  void ClearResultRow();
  // ClearResultRow before a row's select items are written, once their copies are resolved: the
  // bytes blanked as it blanks them, and only the values no copy writes reset (see
  // FUncopiedPositions).
  void ClearResultRowForItems();
  // Copies select item Index, when it only reads a FROM source's column, from the source's row
  // to the result row as AssignSelectItem would; false when it must be evaluated.
  bool CopySelectItem(int32_t Index);
  // The source value (borrowed) CopySelectItem would copy select item Index from on this row;
  // null when the item would be evaluated.
  TKDBStaticRowValue* CopiedSelectSource(int32_t Index);
  // Finds the select items CopySelectItem may copy, after a row's items (or, grouping, its group
  // values) were evaluated in full.
  void ResolveSelectCopies();
  // The result values bound to the result row, cleared: what binding them and ClearResultRow
  // leave, the values reset once instead of twice (the bytes are blanked before the binding).
  void BindClearResultRow();
  // Answers the new row's number.
  int32_t InsertResultRow();
  void UseIndex(KStringView Name, bool Required);
  void SetCursorRange(TKDBLocalCursor& Cursor);
  void CheckScalarResult(TKDBLocalCursor& Cursor);
  [[noreturn]] void RaiseScalarQueryError();
  TKDBTableManager& ResultTableManager() const;

  // ---- Plan text (kdbexec_query_plan.cpp) ----
  void BeginExecutionPlan();
  void AddSourceTablePlan(TKDBExprToken* Source);
  void AddResultSetPlan(bool Sensitive, TKDBLocalCursor* Cursor);
  void AddResultFilterPlan(TKDBExprToken* Condition);
  void AddJoinsPlan();
  // The text of Token; a condition a filter optimised is written with its AND chains in the
  // order Arranged (that filter's choices) gives them, as the filter evaluates them.
  KString BuildSQL(TKDBExprToken* Token, bool Query, bool LineBreaks,
                   const TKDBOptimizeChoices* Arranged = nullptr);
  // The choices of the expression filter Holder (a condition or a join) carries; null without one.
  static const TKDBOptimizeChoices* ArrangementOf(const TKDBExprToken* Holder);
  static KString DisplayName(TKDBExprToken* Source);

  TKDBExprToken* Argument(int32_t Slot) const;
  // The sources in the order the query runs them (FJoinOrder's).
  int32_t SourceCount() const { return FJoinOrder.SourceCount(); }
  TKDBExprToken* Source(int32_t Index) const { return FJoinOrder.Source(Index); }
  TKDBLocalDatabaseManager* StatementDatabase() const;

  bool FWantLiveResult = true;
  bool FWantConstrained = false;
  bool FWantExecutionPlan = false;
  int32_t FStartRange = 1;
  int32_t FEndRange = -1;
  int32_t FLastMaxRows = -1;
  bool FLiveResult = false;
  bool FLiveOrderedResult = false;
  int32_t FLiveIndex = 0;
  bool FAlwaysExecute = false;
  bool FAlwaysExecuteOnce = false;
  int32_t FExecutionCount = 0;
  bool FAlwaysExecuteCursor = false;
  bool FNoTableResult = false;
  bool FParamsResult = false;
  bool FGroupedResult = false;
  bool FOrderedResult = false;
  bool FDistinctResult = false;
  bool FMergedResult = false;
  bool FMergedInputResult = false;
  bool FSingleRowResult = false;
  bool FFunctionResult = false;
  bool FRangedResult = false;
  bool FEncryptedResult = false;
  bool FClassified = false;
  // The session's QueryOptimizer when the query was classified, kept for the manager's life so
  // that every build of one result goes the same way. Off: no live result, no filters, joins in
  // the order written, every aggregate and group through the stored result table.
  bool FOptimized = true;
  TKDBLocalDatabaseManager* FResultDatabaseManager = nullptr;  // one use held
  TKDBVirtualTableManager* FResultTableManager = nullptr;      // one use held
  // Borrowed: the result table while a build stores its rows as a private result's (see
  // TKDBTableManager::InsertPrivateRow); null otherwise.
  TKDBTableManager* FPrivateRows = nullptr;
  TKDBViewManager* FResultViewManager = nullptr;                // one use held: the live source is a view
  TKDBBaseTable* FResultTable = nullptr;                        // owned by the catalog's temporary list
  KString FResultTableName;                                     // its internal name
  TKDBBaseTable* FNamedResultTable = nullptr;                   // borrowed
  bool FIncludeNamedResultRows = false;
  std::vector<TKDBLocalCursor*> FResultCursorReferences;  // made here; registered with the database
  bool FFreeingResultCursorReferences = false;
  int32_t FResultIndex = 0;
  std::unique_ptr<TKDBRowsetRow> FResultRow;
  std::unique_ptr<TKDBRowsetRowValues> FResultRowValues;
  std::unique_ptr<TKDBRowsetRow> FResultCompareRow;
  std::unique_ptr<TKDBRowsetRowValues> FResultCompareRowValues;
  std::unique_ptr<TKDBRowsetRow> FResultBlankRow;  // never stored: number 0
  // A select item that reads a FROM source's column, resolved once a build's first row was
  // evaluated: the row value the reference then read and the result row's value it went into.
  // It is copied slot to slot only while the reference would read that same value; otherwise,
  // and for every other item (To null), the item is evaluated. Dropped with the result rows.
  struct TSelectCopy {
    TKDBExprToken* Source = nullptr;          // borrowed: the column's source token
    TKDBCursorValue* Cursor = nullptr;        // borrowed: the source token's value when resolved
    int32_t Position = 0;                     // the column's position in the source's row
    TKDBStaticRowValue* From = nullptr;       // borrowed: the source's active row's value
    TKDBStaticRowValue* To = nullptr;         // borrowed: the result row's value
    bool MarkAgain = false;                   // columns computed over To see its marks
    TKDBStaticRowValue::TSlotCopyPlan Plan;   // To's copy of From, fixed by their columns
  };
  // The copy of CopySelectItem once the item was found to read Copy.From: false when the slot
  // cannot be copied (the item is evaluated then).
  bool CopySelectSlot(const TSelectCopy& Copy);
  // Whether Copy's source still reads its cursor's column value Copy.From (the evaluator's row
  // aside, which CopiedSelectSource asks about first).
  static bool CopySourceStands(const TSelectCopy& Copy);
  std::vector<TSelectCopy> FSelectCopies;
  bool FSelectCopiesResolved = false;
  // Resolved with every item a copy whose marks no computed column reads: a row's items are
  // then copied with one look at the evaluator's row for all of them.
  bool FAllSelectCopied = false;
  // Set while a plain build hands each row to the private insert: that insert reads no value's
  // marks (no log, undo, default or check looks at them; a large object, whose stream goes by its
  // mark, is never copied by slot), so a slot copy leaves its target's marks alone and the
  // insert leaves the row's marks as they are. The next row's clear (ClearResultRowForItems)
  // resets every value still marked before anything is written to the row again.
  bool FUnmarkedCopies = false;
  // Once the copies are resolved, while any item is copied: the result values that are no
  // copy's target, and the targets. A target is written at every row, by its copy or by its
  // assignment, and either write marks it modified, which sets its last mark from its mark: a
  // target neither marked nor holding a stream has nothing a reset would change that the write
  // does not set anew, and a clear before the items skips its reset.
  std::vector<int32_t> FUncopiedPositions;
  std::vector<TKDBStaticRowValue*> FCopyTargets;  // borrowed: values of the result row
  // The shape the running (or last) build follows; shared with the plan. Null before the first
  // build and once the result table went.
  std::shared_ptr<const TKDBResultShape> FShape;
  bool FCreatingResult = false;
  bool FResultCreated = false;
  bool FContinuingResult = false;
  int32_t FTrimmedRows = -1;  // an ordered build kept its first rows up to this many; -1: all
  int32_t FUpdateCounter = 0;
  // GetSourceUpdateCounter's last sum, good while the counters' stamp reads FSourceSumStamp
  // (0: none kept; the stamp never reads 0).
  int32_t FSourceSum = 0;
  uint64_t FSourceSumStamp = 0;
  std::vector<TKDBSchemaObjectManager*> FReferencedTableManagers;  // borrowed: opened by the sources
  // Those of them that are tables, cast once when added: the result's cursor asks for their
  // update counters at every move (borrowed, as above).
  std::vector<TKDBVirtualTableManager*> FReferencedTables;
  std::function<void(TKDBQueryManager* Sender, TKDBSchemaObjectManager* TableManager)> FOnReferencedTableManager;
  // The choices kept from earlier executions; made at the first build (or live preparation) and
  // made again once a table it reads changed its structure. Null before.
  std::unique_ptr<TKDBQueryPlan> FPlan;
  // The order the sources run in: every reader of the FROM or join lists for a run, an estimate or
  // the plan text goes through it. Taken from the tree when the manager is made and at its first
  // Prepare; the comma-join chain's order and the turned inner joins are arranged in it alone.
  // Kept from run to run, as the join-order rules start from the order the last run left.
  TKDBJoinArrangement FJoinOrder;
  // A released live cursor's filters for the next cursor (see ParkLiveFilters), made over
  // FParkedTable (borrowed: FResultTableManager when they were parked).
  TKDBParkedFilters FParkedFilters;
  TKDBVirtualTableManager* FParkedTable = nullptr;
  // That cursor's navigators, kept and freed with its filters.
  TKDBParkedNavigators FParkedNavigators;
  // The lists of the last result cursor that went (see DefinitionSlot), freed with the filters.
  TKDBParkedDefinition FParkedDefinition;
  std::vector<TKDBExprToken*> FParamReferences;  // borrowed: the tree's input-parameter references
  std::vector<std::unique_ptr<TKDBContainedValue>> FParamValues;  // their values at the last build
  bool FGenerateExecutionPlan = false;
  bool FExecutionPlanCopied = false;
  bool FPrepared = false;
  bool FResetDone = false;
  int64_t FJoinedRows = 0;   // joined rows produced by the running build
  int32_t FDriverRows = 0;   // distinct driver rows visited by the running build
  int32_t FLastDriverRow = 0;
  std::vector<TKDBExprToken*> FRowConditions;  // borrowed: conditions the sources check as they join
  std::vector<uintptr_t> FPlacementKey;  // scratch: what AssignRowConditions looks its placement up by
  std::vector<TKDBExprToken*> FWhereChecks;    // borrowed: see TellWhereChecks; made again at each build
};

// The value of a set-operation member (a query token whose set-operation marker is set): it
// owns the member's query manager; the enclosing query merges the member's result table. Before
// each run of the enclosing statement it is set back to "not run in this run yet" (a query run
// once per statement runs again), and the statement's reset resets its query (its filters go
// while the source cursors exist).
class TKDBQueryManagerValue : public TKDBReferenceValue,
                              public TKDBPreparedTokenValue,
                              public TKDBExecutionTokenValue {
 public:
  // EvaluatorToUse and TokensToUse (the ttQUERY that owns this value) are borrowed.
  TKDBQueryManagerValue(TKDBLocalExprEvaluator* EvaluatorToUse, int32_t CharacterSetToUse,
                        TKDBExprToken* TokensToUse);
  ~TKDBQueryManagerValue() override;

  TKDBValue* GetReferencedValue() override { return nullptr; }
  TKDBQueryManager& ReadQueryManager() const { return *FQueryManager; }
  void PrepareTokenValue(TKDBExprToken* Token) override;
  void InitializeForExecution() override { FQueryManager->WriteExecutionCount(0); }
  void ResetForExecution() override { FQueryManager->Reset(); }
  // Prepares once.
  void Prepare();
  // Builds the member's result without a cursor; False when aborted.
  virtual bool Execute();

 protected:
  TKDBLocalExprEvaluator* FEvaluator;  // borrowed
  TKDBExprToken* FTokens;              // borrowed
  std::unique_ptr<TKDBQueryManager> FQueryManager;
  bool FPrepared = false;
};

// The value of every other nested query (scalar sub-query, EXISTS, IN): it keeps a cursor over
// the query's result, and as a value reads the first column of the row that cursor stands on.
class TKDBQueryValue final : public TKDBQueryManagerValue {
 public:
  using TKDBQueryManagerValue::TKDBQueryManagerValue;
  ~TKDBQueryValue() override;

  TKDBValue* GetReferencedValue() override;
  bool Execute() override;
  // Borrowed; null before the first execution and after one that raised.
  TKDBLocalCursor* ReadResultCursor() const { return FResultCursor; }
  // IN (sub-query): whether the result holds Left's value (or a row value's elements).
  bool Contains(TKDBExprToken* Left, int32_t PartialLength);

 private:
  void CreateSubQueryColumns();
  void ReleaseResultCursor() noexcept;

  TKDBLocalCursor* FResultCursor = nullptr;  // made by the query manager, which frees it with itself
  std::unique_ptr<TKDBCursorRow> FResultCursorRow;
  std::unique_ptr<TKDBMappedCursorColumns> FSubQueryColumns;
  std::unique_ptr<TKDBValues> FSubQueryValues;
};

}  // namespace kdb
