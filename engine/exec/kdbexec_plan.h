// A query's plan: the choices made between validation and execution that a prepared statement
// keeps for its later runs instead of making them again each time. Today it holds, per filter
// condition, the optimiser's access choice (index or row scan, the index, the names the plan
// text shows) for the conditions whose choice no parameter value or estimate can change; such a
// condition's filter is then made without asking the optimiser (no estimate read from the index)
// and reads the kept table of choices itself: nothing is written onto the statement's tree.
// It also keeps where a live result's stored columns come from (qualified name, key flags), and
// the join order (TKeptJoinOrder): the whole outcome of the join-order rules (the comma-join
// chain, then the trials of a smaller inner-joined source as the driver), keyed by the
// arrangement they started from and by how the sources' row counts compare, arranged again at
// once by a later run with equal inputs. An order is kept only from a run whose trials the
// structure alone decides: without JOINOPTIMIZECOSTS, over tables the plan watches and join
// conditions of the query's own columns, constants and operators, a trial compares access types
// that come from the indexes alone; a run that tries nothing (no source has fewer rows than its
// driver) is decided by the counts too. The outcome of each such trial is kept as well, for
// counts no kept order was settled over. Where a condition left to the generated rows is
// checked as the sources join (TRowPlacement) is kept for each join order and set of such
// conditions met. Decided at every execution still: the sources' row counts (they move with the
// data and the parameters; their ranking picks the kept order), whether a condition on an
// inner-joined table is filtered there or left to the generated rows (the join threshold weighs
// an estimate against the table's rows; held for that execution in TExecutionChoices), whether a cross-joined table is hashed (the budget, its
// rows), and every trial under JOINOPTIMIZECOSTS or over a join condition holding a parameter,
// a function, a sub-query or an enclosing query's column (its estimate reads values).
// A built result's shape (TKDBResultShape) is kept too: which result index serves GROUP BY,
// DISTINCT and ORDER BY and the columns each compares, which select items a row works out and
// which are finished after the rows are in, and how an ordered RANGE build splits the items.
// Decided at every build still, over that shape: whether groups and distinct rows are kept in
// memory (the budget, the rows already in the result) and whether an ordered RANGE is kept in a
// bounded heap (its end is a value; the budget).
// A plan is bound to the structure of the tables it was made over: when a table gains or loses an
// index or changes its definition, the plan is stale and is made again, its kept join orders with
// it (a trial's access types follow the indexes).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "engine/base/kdbcommon_base.h"
#include "engine/base/kdbtype.h"
#include "engine/sql/kdbexpr_choices.h"

namespace kdb {

class TKDBExprToken;
class TKDBIndexes;
class TKDBTableManager;
class TKDBSchemaObjectManager;
class TKDBVirtualTableManager;

// The optimiser's choices over one condition tree, node by node, as a filter's optimiser left
// them. States: empty -> (Capture) captured; Apply answers them for a later filter over the same
// nodes, and nothing (null) when the tree no longer has the nodes they were captured over. The
// tree itself is never written.
class TKDBConditionChoices final : public TKDBBaseObject {
 public:
  // Whether Root's choices hold whatever values its parameters and linked columns take, and
  // however the table's rows change: one comparison (its column on either side: a join's is
  // read turned round, as written), BETWEEN or IS [NOT] NULL, whose estimate
  // (a count of the index's keys) can never pass a demotion threshold of at least 1. An AND or
  // OR, an IN list, a pattern or a condition without a column reference is chosen by values.
  static bool ValueIndependent(const TKDBExprToken* Root, double NoIndexThreshhold);

  // Keeps a copy of Made, the choices over Root's tree, and the filter's optimize type.
  void Capture(TKDBExprToken* Root, const TKDBOptimizeChoices& Made, int32_t FilterOptimizeType);
  bool ReadCaptured() const { return FChoices != nullptr; }
  // The filter's optimize type when the choices were captured.
  int32_t ReadFilterOptimizeType() const { return FFilterOptimizeType; }
  // The captured choices, shared with the filter that reads them; null when Root's tree is not
  // the captured one (a normalisation replaced a node since) or nothing was captured.
  std::shared_ptr<const TKDBOptimizeChoices> Apply(TKDBExprToken* Root) const;

 private:
  std::vector<const TKDBExprToken*> FNodes;  // borrowed, compared only: the tree, children first
  std::shared_ptr<const TKDBOptimizeChoices> FChoices;
  int32_t FFilterOptimizeType = 0;
};

// How a built result is filled and read, told once from the statement's select list, GROUP BY
// and ORDER BY and from the result table's definition (its columns and its "__GroupBy",
// "__Distinct" and "__OrderBy" indexes). No parameter value and no row moves any of it: the
// RANGE end, the memory budget and the rows met decide at each build whether groups and rows
// are kept in memory, hashed or looked up in the result table, over what is told here.
// Stale when the result table is not the one it was told over (its index list, index count or
// column count differ: a result table made again), and with its plan.
struct TKDBResultShape {
  // A select item EvaluateRowColumns works out for a row.
  struct TRowColumn {
    int32_t Position;     // in the result row
    TKDBExprToken* Expr;  // borrowed from the tree
    bool Aggregate;       // accumulates into the result row itself
    bool ReadsColumns;    // left out of a row of constants
    bool GroupColumn;     // a GROUP BY item that is a column reference
  };
  // A result column as an index of the result compares it.
  struct TKeyColumn {
    int32_t Position = 0;
    int32_t Collation = 0;
    bool Descending = false;
    bool Text = false;
  };
  // One of the result's own indexes: its place in the table's list (-1: the table has none by
  // that name) and the columns it compares.
  struct TResultIndex {
    int32_t Position = -1;
    std::vector<TKeyColumn> Key;
  };

  // Made over Table's definition; Charset: the result rows' character set (the key collations).
  TKDBResultShape(TKDBTableManager& Table, int32_t Charset, TKDBExprToken* Select, TKDBExprToken* GroupBy);
  // Whether Table still has the definition this shape was told over.
  bool Describes(TKDBTableManager& Table) const;
  // Null for a name that is not one of the result's own indexes.
  const TResultIndex* IndexNamed(KStringView Name) const;

  const TKDBIndexes* Indexes = nullptr;  // borrowed: the result table's index list told over
  int32_t IndexCount = 0;
  int32_t ColumnCount = 0;
  TResultIndex GroupBy, Distinct, OrderBy;
  int64_t RowBytes = 0;  // the buffer of one result row
  bool BlobColumns = false;
  std::vector<TRowColumn> RowColumns;
  std::vector<int32_t> GroupPositions;     // result columns of the GROUP BY items, in their order
  std::vector<TKDBExprToken*> GroupExprs;  // borrowed: those items' expressions, in that order
  // Items that read other items' values, worked out once the rows are in (last item first).
  std::vector<int32_t> FinishedItems;
  bool KeepsValueSets = false;  // an aggregate keeps a set of values per result row
  bool CountStar = false;       // the first item is COUNT(*)
  // An ordered RANGE build judges a row by the items ORDER BY sorts on first and reads the other
  // items (plain column references) only for a row it keeps; SplitsItems False: not so split.
  bool SplitsItems = false;
  std::vector<int32_t> SortItems, OtherItems;
};

// The plan of one query manager, made at its first execution and kept while it is current.
// Invariant: every table stamp describes a table manager that the query manager holds open for
// as long as it holds the plan.
class TKDBQueryPlan final : public TKDBBaseObject {
 public:
  // Tables: the table managers the query reads (borrowed; views and others are skipped).
  explicit TKDBQueryPlan(const std::vector<TKDBSchemaObjectManager*>& Tables);
  TKDBQueryPlan(const TKDBQueryPlan&) = delete;
  TKDBQueryPlan& operator=(const TKDBQueryPlan&) = delete;

  // False once a table the plan was made over changed its structure.
  bool ReadCurrent() const;
  // Whether the plan goes stale when Table changes its structure.
  bool Watches(const TKDBVirtualTableManager* Table) const;

  // The kept choices of the condition Root filtered on Table with these optimiser settings;
  // null when its choice depends on values (the optimiser decides at every execution then).
  // The entry is empty until the first filter over it captures its choices.
  TKDBConditionChoices* Choices(TKDBExprToken* Root, TKDBVirtualTableManager* Table, bool CostOptimization,
                                double NoIndexThreshhold);

  // Where a stored column of Table comes from, as a live result's cursor shows it.
  struct TColumnOrigin {
    KString Origin;
    bool Key = false;
    bool Unique = false;
  };
  // The kept origin of Table's column at Position; null until kept. Only a table whose structure
  // the plan watches keeps origins.
  const TColumnOrigin* ReadColumnOrigin(const TKDBVirtualTableManager* Table, int32_t Position) const;
  void KeepColumnOrigin(const TKDBVirtualTableManager* Table, int32_t Position, TColumnOrigin Origin);

  // The order the join-order rules settled on, whole: the FROM list, each source's join list and
  // each join's target, kind and turn as they left them, arranged again at once by a later run
  // whose inputs are equal. The inputs are the Key: the arrangement the rules started from (the
  // FROM list, the join lists with their targets and kinds, which sources have a join list), the
  // conditions the comma-join chain follows (their AND trees node by node), and how the sources'
  // row counts compare (each count's rank among them: the rules only compare counts). Kept only
  // from a run in which no trial estimated over values (see ReadJoinTrial): the structure the
  // plan watches decides everything else, so equal inputs give the same order. A run under
  // JOINOPTIMIZECOSTS or over a join condition with a parameter, a function, a sub-query or an
  // enclosing query's column that tries a source keeps nothing and tries again each time.
  struct TKeptJoin {
    TKDBExprToken* Join;    // borrowed: a join of the statement's tree
    TKDBExprToken* Target;  // borrowed
    int32_t Operator;
    bool Turned;  // driven the other way round than written: its comparisons are read reversed
  };
  struct TKeptJoinOrder {
    std::vector<uintptr_t> Key;
    bool Changed = false;  // the order left differs from the one started from
    // The FROM list (borrowed sources) in order, each with its join list.
    std::vector<std::pair<TKDBExprToken*, std::vector<TKeptJoin>>> Sources;
  };
  // The order kept for Key; null when none was kept.
  const TKeptJoinOrder* ReadJoinOrder(const std::vector<uintptr_t>& Key) const;
  // Moves Order into the plan unless as many are kept as may be.
  void KeepJoinOrder(TKeptJoinOrder& Order);

  // The kept outcome (True: the new order stayed) of making Candidate the driver when the joins
  // stood as Arrangement says; empty when that trial was not made over this plan. It serves a run
  // that meets a trial with row counts no kept order was settled over.
  std::optional<bool> ReadJoinTrial(const std::vector<uintptr_t>& Arrangement,
                                    const TKDBExprToken* Candidate) const;
  // The caller keeps only outcomes that the structure alone decides.
  void KeepJoinTrial(std::vector<uintptr_t> Arrangement, const TKDBExprToken* Candidate, bool Kept);

  // Where the conditions left to the generated rows are checked as the sources join: which
  // source checks each of their conjuncts, and which conditions are then checked whole before the
  // joined row. Told over the join arrangement (the FROM list, each source's joins with their
  // targets and kinds) and the conditions offered (those without a filter of their own, AND trees
  // node by node): the columns a conjunct reads and whether a sub-query or a source behind an
  // outer join keeps it for the joined row follow from these alone. Which conditions are offered
  // (a condition its join threshold moved off its table) and the join order move with the rows
  // and the parameters; they pick the placement but never change one.
  struct TRowPlacement {
    std::vector<uintptr_t> Key;  // the arrangement, then the offered conditions' AND trees
    // A source in the joined walk's order (borrowed) and the conjuncts it checks (borrowed).
    std::vector<std::pair<TKDBExprToken*, std::vector<TKDBExprToken*>>> Sources;
    std::vector<TKDBExprToken*> Whole;  // borrowed: offered conditions every conjunct of which is placed
  };
  // The kept placement told over Key; null when none was kept.
  const TRowPlacement* ReadRowPlacement(const std::vector<uintptr_t>& Key) const;
  // Moves Placement into the plan unless as many are kept as may be; the kept one (good until the
  // next keep), or null with Placement left as it was.
  const TRowPlacement* KeepRowPlacement(TRowPlacement& Placement);

  // What one execution chose over values, for that execution only: the next one starts afresh,
  // and none of it is written onto the tree. A plan made again mid-execution takes it over.
  struct TExecutionChoices {
    // The conditions of inner-joined tables whose index scans the join threshold demoted
    // (borrowed from the tree): they have no filter, stay in their tables' condition lists (one
    // condition each: the validator folds a list into one AND), and are checked on the generated
    // rows after the WHERE list, in FROM order. Held until the next execution starts: the query's
    // text shows them after the WHERE list until then.
    std::vector<TKDBExprToken*> RowChecked;
    bool ReadRowChecked(const TKDBExprToken* Condition) const;
  };
  TExecutionChoices& ReadExecutionChoices() { return FExecutionChoices; }
  const TExecutionChoices& ReadExecutionChoices() const { return FExecutionChoices; }

  // The shape kept for the result table Table; null until kept or once Table is another.
  std::shared_ptr<const TKDBResultShape> ReadResultShape(TKDBTableManager& Table) const;
  void KeepResultShape(std::shared_ptr<const TKDBResultShape> Shape) { FResultShape = std::move(Shape); }

 private:
  struct TTableStamp {
    TKDBVirtualTableManager* Table;  // borrowed
    TKDBTableManager* Stored;        // borrowed: Table as a stored table; null for others
    TKDBIndexes* Indexes;            // borrowed: the index list the table showed
    int32_t IndexCount;
    int32_t ColumnCount;
    uint32_t CheckSum;  // the stored table's structure checksum; 0 for others
  };
  struct TConditionEntry {
    TKDBExprToken* Root;             // borrowed: the condition's root in the statement's tree
    TKDBVirtualTableManager* Table;  // borrowed
    bool CostOptimization;
    double NoIndexThreshhold;
    std::unique_ptr<TKDBConditionChoices> Choices;
  };
  // Stored: Table as a stored table (null for others), told once when the plan is made.
  static TTableStamp StampOf(TKDBVirtualTableManager* Table, TKDBTableManager* Stored);

  std::vector<TTableStamp> FTables;
  std::vector<TConditionEntry> FConditions;
  std::map<std::pair<const TKDBVirtualTableManager*, int32_t>, TColumnOrigin> FColumnOrigins;
  struct TJoinTrial {
    std::vector<uintptr_t> Arrangement;  // the FROM list and join lists, as the joins code wrote it
    const TKDBExprToken* Candidate;      // borrowed: a source of the statement's tree
    bool Kept;
  };
  // Few: one per arrangement and candidate met; bounded so that moving row counts cannot grow it.
  std::vector<TJoinTrial> FJoinTrials;
  // Few: one per join order and offered conditions met, bounded as the trials are.
  std::vector<TRowPlacement> FRowPlacements;
  // Few: one per arrangement and ranking of row counts met, bounded as the trials are.
  std::vector<TKeptJoinOrder> FJoinOrders;
  // Shared with the build reading it, which may outlive the plan (a plan made again mid-build).
  std::shared_ptr<const TKDBResultShape> FResultShape;
  TExecutionChoices FExecutionChoices;
};

}  // namespace kdb
