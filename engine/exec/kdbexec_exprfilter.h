// Expression filters of a local cursor: a Boolean condition over the cursor's row, compiled in
// the cursor's table and optimised condition by condition (index walk, prefix walk, text search
// or row scan), whose rows are built into one bitmap per condition and combined up the tree; the
// conditions of an AND chain on an index's leading columns are walked as one key range instead.
// Condition bitmaps stay on the tokens between builds; a build redoes only the conditions whose
// parameters or linked columns changed, or all of them after the table changed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "engine/catalog/kdbconfig_catobj.h"
#include "engine/exec/kdbexec_filter.h"
#include "engine/local/kdblocal_eval.h"

namespace kdb {

class TKDBColumnReferenceValue;
class TKDBExprFilter;
class TKDBLocalSessionManager;

// The session a cursor's table belongs to, when it is a local database's; null otherwise (a
// table manager outside a session, as storage tests make them). Borrowed.
TKDBLocalSessionManager* SessionOfCursor(TKDBLocalCursor& Cursor);

// The condition text of one expression filter, compiled against the filter's cursor: columns
// without a qualifier are the cursor table's, CONTAINS is allowed, the result must be Boolean.
// Errors carry the type name "filter expression".
class TKDBFilterExpr : public TKDBCatalogExpr {
 public:
  // OwnerFilter is borrowed: the filter that owns this expression. OwnsTokens False: the tree
  // installed with WriteTokens belongs to someone else (a statement) and is never freed here.
  TKDBFilterExpr(TKDBExprFilter& OwnerFilter, bool OwnsTokens);
  ~TKDBFilterExpr() override;

  TKDBExprFilter& ReadFilter() const { return FFilter; }

  KString ReadTypeName() const override;
  TKDBExprToken* Parse() override;
  void Validate() override;
  TKDBConfigObject* GetCurrentTable() override;
  KString GetDefaultTableName(TKDBExprToken* Token) override;
  KString GetPlanTableName() override;
  int32_t GetRowSize() override;
  int32_t GetRowCount() override;
  // The access of one condition: an index walk when an index of the cursor serves its column
  // (a LIKE walks a prefix only under code-point order and without "_"), a text-index search for
  // the CONTAINS family, else a row scan; with cost optimisation also the estimated rows (read
  // from the index tree, never from rows) and bytes. A constant FALSE under an AND costs nothing.
  void OptimizeCondition(TKDBExprToken* Token) override;
  // The driver's annotations, then the filter's optimize type := the root's.
  void Optimize() override;

 private:
  TKDBExprFilter& FFilter;  // borrowed: the owner
};

// The expression of a query filter: the tree of a statement's condition, which it owns only
// when CopyTokens says so.
class TKDBQueryFilterExpr final : public TKDBFilterExpr {
 public:
  TKDBQueryFilterExpr(TKDBExprFilter& OwnerFilter, bool CopyTokensToUse)
      : TKDBFilterExpr(OwnerFilter, CopyTokensToUse), FCopyTokens(CopyTokensToUse) {}
  bool ReadCopyTokens() const { return FCopyTokens; }

 private:
  bool FCopyTokens;
};

// A filter made of a condition (a dataset's filter text, or a statement's condition for a query
// filter).
//
// Life: created with its own evaluation context (the database and current table of the context
// it was made in); the expression is compiled (text) or handed a tree, normalised, then
// PrepareFilter binds the tree's run-time values and OptimizeFilter chooses each condition's
// access; the filter's optimize type is then the root's. Update builds the bitmap; CheckRow
// evaluates one row. UnprepareFilter frees the run-time values of an owned tree and every
// condition bitmap. Every evaluation runs under the filter's context, pushed on the session's
// evaluator and popped again on every path.
class TKDBExprFilter : public TKDBLocalFilter {
 public:
  // Cursor is borrowed and outlives the filter; ContextToUse is copied from (its database and
  // current table). Raises 1001 when the cursor's table belongs to no local session.
  TKDBExprFilter(TKDBLocalCursor& Cursor, const TKDBEvaluatorContext& ContextToUse);
  ~TKDBExprFilter() override;

  TKDBFilterExpr& ReadExpr() const { return *FExpr; }
  // The session's evaluator, borrowed.
  TKDBLocalExprEvaluator& ReadEvaluator() const { return *FEvaluator; }
  TKDBEvaluatorContext& ReadContext() const { return *FContext; }

  void PrepareFilter(int32_t IndexNumber);
  void UnprepareFilter() noexcept;
  // Frees every condition bitmap, so that the next build starts complete.
  void DropConditionBitmaps() noexcept;
  // The next build starts complete as after DropConditionBitmaps, the bitmaps freed by it rather
  // than now: every build runs through Update, which frees them all first when they were not
  // built at the table's current update counter (and -1 is none).
  void OutdateConditionBitmaps() noexcept { FBuiltCounter = -1; }
  void OptimizeFilter();
  // Choices made over this filter's very tree before (by an earlier filter over it), which no
  // value can change, stand for OptimizeFilter's; FilterOptimizeType: the filter's optimize type
  // then. Shared with their keeper.
  void UseKeptChoices(std::shared_ptr<const TKDBOptimizeChoices> Kept, int32_t FilterOptimizeType);
  // The optimiser's choice for a node of the filter's tree (the defaults before any).
  const TKDBNodeChoice& ReadChoice(const TKDBExprToken* Token) const { return FExpr->ReadChoice(Token); }

  bool Evaluate(int32_t BitCount, int32_t IndexNumber, bool ForceUpdate, bool WantProgress) override;
  // Drops the condition bitmaps whose inputs changed (all of them with ForceUpdate, or when the
  // table changed since they were built), then builds the root's bitmap, over the upper rows
  // with toAND. False: stopped through progress; the condition bitmaps are then dropped, so the
  // next build starts complete.
  bool Update(TKDBTokenOperator UpperOperator, int32_t IndexNumberToUse, bool ForceUpdate,
              bool WantProgress) override;
  // The condition's value for the row (NULL does not pass).
  bool CheckRow(TKDBRowValues& RowValues) override;
  // Sets the row's bit, then clears it when the condition does not hold for the row.
  void UpdateRow(int32_t RowNumber, TKDBRowValues& RowValues);
  // The session's progress.
  bool CheckProgressInterval() override;
  uint32_t ReadProgressInterval() override;

  int32_t FindIndexForToken(TKDBExprToken* Token);
  int32_t FindTextIndexForToken(TKDBExprToken* Token);
  // Borrowed; null for -1.
  TKDBFilterIndexNavigator* GetFilterIndexNavigator(int32_t IndexNumber);
  // The primary key's navigator, else index 0's; null without indexes. Borrowed.
  TKDBFilterIndexNavigator* GetDefaultIndexNavigator();
  // The value side of an indexed condition (comparison, BETWEEN, IN, NULL test, LIKE) evaluated
  // under the installed context and described in Condition; AddOperand receives each operand
  // token, evaluated, in order (the caller makes the value lists).
  void FillIndexCondition(TKDBExprToken* Token, TKDBFilterIndexCondition& Condition,
                          const std::function<void(TKDBExprToken* Operand)>& AddOperand);
  // The rows the indexed equality Token (a comparison with toEQ, a condition of this filter)
  // selects through index IndexNumber (the one chosen for it) for the values its linked columns
  // hold now, in that index's order: the seek of a join for one outer row, without building a
  // bitmap. Nothing for an IndexNumber of no index. Runs under the filter's context.
  void ListEqualRows(TKDBExprToken* Token, int32_t IndexNumber, std::vector<int32_t>& Rows);
  // Builds (or keeps) Token's bitmap; Changed tells whether it differs from the cached one.
  // UpperBitmap (borrowed, may be null): only its rows can pass. Runs under the filter's
  // context. False: stopped through progress.
  bool BuildTokenBitmap(TKDBExprToken* Token, TKDBSparseBitmap* UpperBitmap, bool WantProgress,
                        bool& Changed);

 protected:
  TKDBExprFilter(TKDBLocalCursor& Cursor, const TKDBEvaluatorContext& ContextToUse, bool QueryFilter,
                 bool CopyTokens);

 private:
  // The evaluation of one token over no row (constants, the value sides of conditions).
  bool EvaluateCondition(TKDBExprToken* Token);
  bool BuildNode(TKDBExprToken* Token, TKDBSparseBitmap* UpperBitmap, bool WantProgress, bool& Changed);
  bool BuildRowScan(TKDBExprToken* Token, TKDBSparseBitmap& Bitmap, TKDBSparseBitmap* UpperBitmap,
                    bool WantProgress);

  // AND chains as key ranges: the conditions of a chain on the leading columns of an index make
  // one range of keys (a descent to its start, a walk to its end); of the ranges the indexes
  // offer, the one with the fewest rows estimated is walked, and every condition it does not
  // say all of is tested on the rows found (or walked itself when its own range is smaller).
  struct TRangeLeaf;
  // Token as a range condition, its value side evaluated; null when no range can take it.
  std::unique_ptr<TRangeLeaf> MakeRangeLeaf(TKDBExprToken* Token);
  // The key column of index IndexNumber that compares Column as the condition does; -1 none.
  int32_t KeyColumnOf(int32_t IndexNumber, const TKDBExprToken* Column);
  // Builds the chain under Token into its bitmap; Planned False (nothing built) when no index
  // takes any of its conditions.
  bool BuildChain(TKDBExprToken* Token, TKDBSparseBitmap* UpperBitmap, bool WantProgress, bool& Planned);

  TKDBLocalExprEvaluator* FEvaluator;  // borrowed: the session's
  std::unique_ptr<TKDBEvaluatorContext> FContext;
  std::unique_ptr<TKDBFilterExpr> FExpr;
  int32_t FBuiltCounter = -1;  // the table's update counter when the condition bitmaps were built
  bool FPrepared = false;
  // ListEqualRows's condition and its operand list (the operand's values, borrowed from the
  // tree), made at the first seek of FEqualToken and kept for the next seeks of that token: a
  // join seeks once per outer row, and only the value side is evaluated again for each (the
  // list takes the values anew when an evaluation answers another value object than it holds).
  // FEqualToken null: nothing kept.
  TKDBFilterIndexCondition FEqualCondition;
  std::unique_ptr<TKDBValues> FEqualValues;
  const TKDBExprToken* FEqualToken = nullptr;  // borrowed from the tree, compared only
  // The one operand value the list took last, compared only (null: taken anew since), and it
  // as a column reference (borrowed from the tree; null when it is none), held through a seek.
  // FEqualHeld not null: it is FEqualHeldFor, the list's only value, and FEqualToken's.
  const TKDBValue* FEqualHeldFor = nullptr;
  TKDBColumnReferenceValue* FEqualHeld = nullptr;
  // ListEqualRows's value side of Token (FEqualToken) evaluated; False when the kept list does
  // not hold the values it answered.
  bool EvaluateEqualOperand(TKDBExprToken* Token);
  // The rows an indexed equality's bitmap is built from, kept for its capacity.
  std::vector<int32_t> FEqualRows;
  // The equality whose bitmap the Update under way built from FEqualRows (borrowed from the
  // tree, compared only); null outside an Update and when none was built in it.
  const TKDBExprToken* FEqualBuilt = nullptr;
};

// A condition of a statement, made by the query and data-change managers through the cursor's
// CreateQueryFilter; its expression is a TKDBQueryFilterExpr.
class TKDBQueryFilter final : public TKDBExprFilter {
 public:
  // CopyTokens: the expression owns the tree it is handed.
  TKDBQueryFilter(TKDBLocalCursor& Cursor, const TKDBEvaluatorContext& ContextToUse, bool CopyTokens = false)
      : TKDBExprFilter(Cursor, ContextToUse, true, CopyTokens) {}
  TKDBQueryFilterExpr& ReadQueryExpr() const { return static_cast<TKDBQueryFilterExpr&>(ReadExpr()); }
};

}  // namespace kdb
