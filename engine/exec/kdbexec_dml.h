// The executors of INSERT, UPDATE and DELETE. Each works on one target table, the first FROM
// item of its statement, whose cursor value owns the target cursor and the active row that the
// statement's column references read and write. Rows from a query or a row loop are written in
// one batch frame flushed every BatchSize counted rows; a failure abandons only what was not yet
// flushed (a transaction around the statement removes all of it). Before changing the loops: the
// target (UPDATE, DELETE) or the source (INSERT ... SELECT) cursor is static while rows are
// written, so a write never re-filters the rows still to come, and both the static mode and the
// batch frame are undone on every way out of Execute.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "engine/exec/kdbexec_execmgr.h"

namespace kdb {

class TKDBCursorValue;
class TKDBStaticRowValue;
class TKDBLocalCursor;
class TKDBLocalSessionManager;
class TKDBLocalStatementManager;
class TKDBQueryManager;
class TKDBStatementExecutor;

// The prepared executor of an INSERT, UPDATE or DELETE statement (Root, borrowed, is its
// compiled ttDYNSTATEMENT); null for any other statement. The execution services hand these
// statements here.
std::unique_ptr<TKDBStatementExecutor> MakeDataChangeExecutor(TKDBLocalStatementManager& Statement,
                                                              TKDBExprToken* Root);

// What the three kinds share: the statement body's slots, the target, the execution frame with
// its plan header and closing section, and the statement's parameters.
//
// States: created -> Prepare (target cursor opened) -> Execute any number of times -> Reset
// (INSERT only has something to reset) -> destroyed. The plan text is cleared at every Execute
// and written only while WantExecutionPlan is set.
class TKDBDataChangeManager : public TKDBExecutionManager {
 public:
  // EvaluatorToUse and TokensToUse (the ttDYNSTATEMENT of the statement) are borrowed.
  TKDBDataChangeManager(TKDBLocalExprEvaluator* EvaluatorToUse, TKDBExprToken* TokensToUse);

  bool HasParams() override;
  void InitializeParams() override;
  // The execution frame: counts zeroed, parameters evaluated, progress and timing bracketed,
  // the plan header and target line, the kind's body, and the closing plan section when the
  // body ended without an exception. False: aborted through the progress check.
  bool Execute() override;

  bool ReadWantExecutionPlan() const { return FWantExecutionPlan; }
  void WriteWantExecutionPlan(bool Value) { FWantExecutionPlan = Value; }
  // Borrowed: the value of FROM item 0; null before Prepare opened it.
  TKDBCursorValue* GetTargetCursorValue() const;

 protected:
  // The kind's part of Execute, after the target is brought up to date.
  virtual bool ExecuteBody() = 0;
  // "Insert", "Update" or "Delete" for the header, "inserted", ... for the closing line.
  virtual KStringView KindTitle() const = 0;
  virtual KStringView KindVerb() const = 0;

  // Argument Slot of the statement body (nil when missing).
  TKDBExprToken* BodyArgument(int32_t Slot) const;
  TKDBExprToken* Target() const;
  // The target cursor; error when the target is not open.
  TKDBLocalCursor& TargetCursor() const;
  TKDBLocalSessionManager& Session() const;
  // Initialize on the FROM list, then Evaluate on each item (which opens its cursor).
  void OpenTargets();
  void AddPlanHeader();
  void AddPlanTarget();
  void AddPlanClosing(bool Continue);
  KString BuildSQL(TKDBExprToken* Token, bool Statement, bool LineBreaks);
  // Count rows are flushed after every BatchSize of them (a batch size below one flushes
  // after every row).
  void CountWrittenRow(int32_t& Count, int32_t BatchSize, TKDBLocalCursor& Cursor);

  bool FWantExecutionPlan = false;
};

class TKDBInsertManager final : public TKDBDataChangeManager {
 public:
  // With a source query, FQueryManager is made here over it with a live result wanted.
  TKDBInsertManager(TKDBLocalExprEvaluator* EvaluatorToUse, TKDBExprToken* TokensToUse);
  ~TKDBInsertManager() override;

  void Prepare() override;
  void Reset() override;
  // Borrowed; null with VALUES.
  TKDBQueryManager* ReadQueryManager() const { return FQueryManager.get(); }

 protected:
  bool ExecuteBody() override;
  KStringView KindTitle() const override { return u"Insert"; }
  KStringView KindVerb() const override { return u"inserted"; }

 private:
  void EvaluateColumns();
  bool InsertValues();
  bool InsertQueryRows();

  std::unique_ptr<TKDBQueryManager> FQueryManager;
};

// UPDATE and DELETE: rows chosen by query filters on the static target cursor (a sought key
// range where an index serves the WHERE, else a scan), taken as a fixed list of row numbers
// before the first write and read one by one by number; the conditions left in the WHERE list
// are tested once per row, and each passing row is handed to ChangeRow.
class TKDBFilteredChangeManager : public TKDBDataChangeManager {
 public:
  using TKDBDataChangeManager::TKDBDataChangeManager;

  // Drops the query filters the last execution left on the targets' cursors.
  void DropSourceFilters();
  void CreateSourceFilters();
  // False at the first filter whose activation was stopped through the progress check.
  bool ActivateSourceFilters(int32_t MinOptimizeType, int32_t MaxOptimizeType, bool WantProgress);
  void AddResultFilterPlan();

 protected:
  bool ExecuteBody() override;
  // Writes the target's active row; False when a trigger vetoed it.
  virtual bool ChangeRow(TKDBCursorValue& Target, TKDBLocalCursor& Cursor) = 0;
  // Whether the row's lock may take the row as the walk read it (see TWalkedWrites): a delete's
  // look reads the stored row anyway.
  virtual bool LocksTakeWalkedRows() const { return false; }

  // The session's row lock protocol is pessimistic; read once per execution, before the rows.
  bool FPessimistic = false;

 private:
  using TConditionVisit = std::function<bool(TKDBExprToken& Item, TKDBLocalCursor& Cursor,
                                             TKDBExprToken& Conditions, int32_t Position)>;
  // Visits each condition of each open FROM item in order; False from Visit stops the walk and
  // is answered.
  bool VisitConditions(const TConditionVisit& Visit);
  bool Filter();
  bool RowPasses();
  // Some condition is left for RowPasses to test: not every row read is written.
  bool TestsRows();
  // The numbers of the rows the static target cursor shows, ascending.
  static std::vector<int32_t> RowsToChange(TKDBLocalCursor& Cursor);
  bool ChangeRows();
};

class TKDBUpdateManager final : public TKDBFilteredChangeManager {
 public:
  using TKDBFilteredChangeManager::TKDBFilteredChangeManager;
  void Prepare() override;

 protected:
  KStringView KindTitle() const override { return u"Update"; }
  KStringView KindVerb() const override { return u"updated"; }
  // Under the pessimistic protocol the row is locked first and unlocked again on a failure.
  // The SET pairs assign in place, one after the other, so a later pair reads what an earlier
  // one wrote.
  bool ChangeRow(TKDBCursorValue& Target, TKDBLocalCursor& Cursor) override;
  bool ExecuteBody() override;
  bool LocksTakeWalkedRows() const override { return true; }

 private:
  // Whether the table fills the column of SET pair Pair itself: looked up at the pair's first
  // write of an execution (the table's columns do not change while it runs), not at every row.
  bool FilledByTableAt(int32_t Pair, TKDBExprToken& Column);
  // A row of columns takes a row constructor's members or the one result row of a sub-query
  // (nulls without one; the query refuses a second), all read before the first member is written.
  void AssignRowPair(TKDBExprToken& Columns, TKDBExprToken& Values);

  // Writes a SET pair's evaluated value straight into the stored column its reference stands
  // for, as the reference's converting Assign would; False, nothing written, where the pair
  // does not allow that (see TDirectStore) and the caller assigns through the reference.
  bool StoreDirect(int32_t Pair, TKDBExprToken& Column, TKDBValue& Source);
  // Computes SET pair Pair's value of the form "column + constant" or "column - constant" (an
  // integer column read as stored, an integer constant, 32-bit work) into the value token's
  // result, as the evaluator's walk would write it; False, nothing written, where the pair has
  // another form (looked up after its first evaluation, see TIntegerStep) or this row leaves
  // the work to the evaluator: a NULL operand, or a result outside 32 bits (its refusal).
  bool StepInteger(int32_t Pair, TKDBExprToken& Column, TKDBExprToken& Value);
  // Records whether SET pair Pair has StepInteger's form, once per execution, after the pair's
  // tokens were evaluated (and so hold their values).
  void LookIntegerStep(int32_t Pair, TKDBExprToken& Column, TKDBExprToken& Value);

  // Per SET pair of the running execution: -1 not looked up yet, else FilledByTable; empty
  // before the first row is written.
  std::vector<int8_t> FFilledByTable;
  // Per SET pair of the running execution, looked up at its first write: the column's reference
  // and the stored row value it reaches (both borrowed from the statement's tree and the target
  // cursor's active row); To null where the pair's value goes through the reference every row
  // (a column the table fills, a value of another kind, a large object or decimal column).
  struct TDirectStore {
    bool Looked = false;
    TKDBValue* Reference = nullptr;
    TKDBStaticRowValue* To = nullptr;
  };
  std::vector<TDirectStore> FDirectStores;
  // Per SET pair of the running execution: the values of the pair's tokens StepInteger reads and
  // writes (borrowed from the statement's tree; the tokens are asked at every row whether they
  // still hold them); Left null where the pair is of another form or not looked up yet.
  struct TIntegerStep {
    bool Looked = false;
    bool Subtract = false;
    TKDBValue* Column = nullptr;    // the target column's reference
    TKDBValue* Left = nullptr;      // the operand column's reference
    TKDBValue* Constant = nullptr;  // the integer constant
    TKDBValue* Result = nullptr;    // the operator's result
  };
  std::vector<TIntegerStep> FIntegerSteps;
  // The SET list's column and value tokens and its number of pairs, taken from the statement's
  // tree once per execution (the tree stands as it is while the rows are written). Borrowed.
  TKDBExprToken* FSetColumns = nullptr;
  TKDBExprToken* FSetValues = nullptr;
  int32_t FSetPairs = 0;
};

class TKDBDeleteManager final : public TKDBFilteredChangeManager {
 public:
  using TKDBFilteredChangeManager::TKDBFilteredChangeManager;
  void Prepare() override;

 protected:
  KStringView KindTitle() const override { return u"Delete"; }
  KStringView KindVerb() const override { return u"deleted"; }
  bool ChangeRow(TKDBCursorValue& Target, TKDBLocalCursor& Cursor) override;
};

}  // namespace kdb
