// Prepared SQL statements of a local database: the compiled statement, the statement manager
// that prepares it once and runs it any number of times, the value of a statement name declared
// in a script or routine, and the database's caches of prepared statement and procedure
// managers. Queries and INSERT, UPDATE and DELETE run through executors that the session's
// execution services make; every other statement runs through the evaluator's handler tables.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/base/kdbcommon.h"
#include "engine/base/kdbcursor_row.h"
#include "engine/base/kdbprocmgr.h"
#include "engine/base/kdbstmtmgr.h"
#include "engine/catalog/kdbconfig_catobj.h"
#include "engine/local/kdblocal_eval.h"

namespace kdb {

class TKDBLocalDatabaseManager;
class TKDBLocalStatementManager;

// Binds Context (borrowed) to Database (borrowed, outlives the context's use) and forwards its
// progress, status and log callbacks to the database's session: the context of every prepared
// statement and script.
void BindDatabaseContext(TKDBEvaluatorContext& Context, TKDBLocalDatabaseManager* Database);

// The failure Msg (of Inner; null for a failure of another kind) as the statement a routine ran
// at Line and Column (EXECUTE, EXECUTE IMMEDIATE) saw it: "An error occurred with the statement
// at line %s and column %s (%s)", kept short however deeply such statements nest (NestedError).
EKDBException NestedStatementError(int32_t Code, int32_t Line, int32_t Column, const KString& Msg,
                                   const EKDBException* Inner);

// ---- The compiled statement --------------------------------------------------------------------

// One statement of a database: parameters, sub-queries, qualified names and INTO allowed. Its
// catalog is the database's, its effective user the session's current user; StartLine and
// StartColumn place its errors inside a larger text.
class TKDBDatabaseStatement : public TKDBCatalogStatement {
 public:
  TKDBDatabaseStatement() : TKDBCatalogStatement(nullptr) {}
  TKDBExprToken* Parse() override;
  // Only marks the statement not compiled: it has no owner to mark modified.
  void ExpressionChanged() override;
};

// ---- Executors of queries and data changes ---------------------------------------------------

// What the caller of a statement manager wants of the next run of its executor.
struct TKDBExecutorWants {
  bool LiveResult = true;  // a query answers a cursor over its source rather than a copy
  bool Constrained = false;
  bool ExecutionPlan = false;
};

// What runs a query, INSERT, UPDATE or DELETE for a statement manager. The statement manager
// owns it from Prepare to its own destruction, or until it replaces it (a query whose caller
// switched between a live and a copied result).
class TKDBStatementExecutor {
 public:
  virtual ~TKDBStatementExecutor() = default;
  // The statement manager copies its own wishes in before every run (a data change hears only
  // the plan wish). A query decides live or copied once, at its first run, so a manager whose
  // live wish changed builds a new one.
  const TKDBExecutorWants& ReadWants() const { return FWants; }
  void WriteWants(const TKDBExecutorWants& Value) { FWants = Value; }
  // Runs once more. ResultCursor receives a query's cursor (registered with the database, which
  // frees it), null otherwise. Answers False when the progress handler stopped the run.
  virtual bool Execute(TKDBCursor*& ResultCursor) = 0;
  // Forgets what the last run made (cursors, run-time values of sub-queries).
  virtual void Reset() = 0;
  virtual bool ReadLiveResult() = 0;
  virtual KString ReadExecutionPlan() = 0;
  virtual int32_t ReadAffectedRowCount() = 0;
  virtual uint32_t ReadElapsedTime() = 0;

 private:
  TKDBExecutorWants FWants;
};

// A run-time value that starts afresh before every run of its statement and forgets its run
// when the statement resets: sub-query values, running sums. The layer that makes such values
// implements this beside its value class; the walks below call it on every token value that has
// it.
class TKDBExecutionTokenValue {
 public:
  virtual void InitializeForExecution() = 0;
  virtual void ResetForExecution() = 0;

 protected:
  ~TKDBExecutionTokenValue() = default;
};

// The walks over every node below Root (Root included; borrowed): before a run, and once the
// run's state is to go. The statement manager runs them for its statement, and so does whatever
// else runs a query tree of its own (a view's query, the fill of CREATE TABLE ... AS).
void InitializeExecutionTokenValues(TKDBExprToken* Root);
void ResetExecutionTokenValues(TKDBExprToken* Root);

// What the start of every run of one tree touches, gathered by one walk and kept so that a run
// visits only those nodes' values: the dynamic parameter references' values and the execution
// token values, each list in walk order. Every pointer is borrowed from the tree's nodes.
// Invariant: the lists are used only while the tree has the root they were gathered from and
// ReadTokenTreeGeneration has not moved since; any node linked, unlinked or freed and any value
// written or released moves it, so a list never outlives what it points at. Otherwise the
// next Initialize walks the tree again.
class TKDBRunStartValues {
 public:
  // Before a run of Root's tree (borrowed): with TypeParameters each dynamic parameter
  // reference first takes its type from the value bound to it now; then every execution value
  // starts afresh.
  void Initialize(TKDBExprToken* Root, bool TypeParameters);

 private:
  void Gather(TKDBExprToken* Root);

  TKDBExprToken* FRoot = nullptr;  // borrowed: the tree gathered from; null before the first walk
  uint64_t FGeneration = 0;        // ReadTokenTreeGeneration right after the walk
  std::vector<TKDBReferenceValue*> FParamReferences;       // borrowed: ttDYNPARAMREF nodes' values
  std::vector<TKDBExecutionTokenValue*> FExecutionValues;  // borrowed
};

// ---- Cached managers ---------------------------------------------------------------------------

// A prepared manager a database's cache may hold: Cached is set while the cache owns it.
class TKDBCacheableManager {
 public:
  bool ReadCached() const { return FCached; }
  void WriteCached(bool Value) { FCached = Value; }
  // The text its cache key was computed from: the statement text or the procedure name.
  virtual const KString& ReadCacheText() const = 0;

 protected:
  ~TKDBCacheableManager() = default;

 private:
  bool FCached = false;
};

// A least-recently-used cache of prepared managers of one database, keyed by the CRC-32 of
// their text. A manager is in use from Get or Add until Put; only idle managers whose text equals
// the one asked for are handed out, so two texts with one CRC never share a manager.
// Invariant: every manager held is also a TKDBCacheableManager with Cached set.
class TKDBCachedManagers : public TKDBBaseObject {
 public:
  // DatabaseManagerToUse is borrowed and outlives the cache.
  TKDBCachedManagers(TKDBLocalDatabaseManager* DatabaseManagerToUse, int32_t Size);
  // Forgets what it holds without freeing it: owners Clear first.
  ~TKDBCachedManagers() override;
  TKDBCachedManagers(const TKDBCachedManagers&) = delete;
  TKDBCachedManagers& operator=(const TKDBCachedManagers&) = delete;

  TKDBLocalDatabaseManager* ReadDatabaseManager() const { return FDatabaseManager; }
  int32_t ReadCount() const { return FManagers.ReadCount(); }
  int32_t ReadSize() const { return FManagers.ReadMaxCount(); }

  // An idle manager cached under ID whose text is Text, now in use; null otherwise. Borrowed.
  TKDBBaseObject* Get(uint32_t ID, const KString& Text);
  // Caches Manager (owned from now on, in use) and sets its Cached flag; at capacity the least
  // recently used idle manager is freed and its entry reused, with none idle the cache grows.
  void Add(uint32_t ID, TKDBBaseObject* Manager);
  // Manager's user hands it back; it stays cached, idle.
  void Put(TKDBBaseObject* Manager);
  // NotInUseOnly: idle managers are freed and managers in use lose their Cached flag, so their
  // users free them. Otherwise the cache forgets everything without freeing: the database is
  // closing and its registry frees what it holds. The cache is empty afterwards.
  void Clear(bool NotInUseOnly);

 protected:
  // A manager still in use leaves the cache: its user frees it when done.
  virtual void ManagerRemoved(TKDBBaseObject* Manager);

 private:
  TKDBLocalDatabaseManager* FDatabaseManager;  // borrowed
  TKDBObjectCache FManagers;
};

class TKDBCachedStatementManagers final : public TKDBCachedManagers {
 public:
  using TKDBCachedManagers::TKDBCachedManagers;
};

class TKDBCachedProcedureManagers final : public TKDBCachedManagers {
 public:
  using TKDBCachedManagers::TKDBCachedManagers;
};

// The caches of one open database with their counters; none for a system database or a size 0.
struct TKDBDatabaseStatementCaches {
  std::unique_ptr<TKDBCachedStatementManagers> Statements;  // null: no statement cache
  std::unique_ptr<TKDBCachedProcedureManagers> Procedures;  // null: no procedure cache
  int32_t StatementHits = 0;
  int32_t StatementMisses = 0;
  int32_t ProcedureHits = 0;
  int32_t ProcedureMisses = 0;
};

// ---- The statement manager ---------------------------------------------------------------------

// A prepared statement of a local database.
//
// States: created (registered with its database, not prepared) -> Prepare -> prepared ->
// Execute any number of times; Reset frees the run-time values of the tree (they are made again
// on the next run). A query or data change has an executor; any other statement runs through
// the evaluator's handlers on every Execute.
// Invariant: Executor exists exactly when the prepared root is a query, INSERT, UPDATE or
// DELETE. One thread at a time, as its session.
class TKDBLocalStatementManager : public TKDBStatementManager, public TKDBCacheableManager {
 public:
  // Function codes of the failures logged here.
  static constexpr int32_t FunctionExecuteStatement = 251;
  static constexpr int32_t FunctionFreeStatement = 252;

  // DatabaseManagerToUse is borrowed; the manager registers with it, which frees it when it
  // closes if nobody did before.
  explicit TKDBLocalStatementManager(TKDBLocalDatabaseManager* DatabaseManagerToUse);
  // Unregisters, resets and frees the tree; a failure is logged (252) and swallowed.
  ~TKDBLocalStatementManager() override;
  TKDBLocalStatementManager(const TKDBLocalStatementManager&) = delete;
  TKDBLocalStatementManager& operator=(const TKDBLocalStatementManager&) = delete;

  TKDBLocalDatabaseManager* ReadDatabaseManager() const { return FDatabaseManager; }
  TKDBDatabaseStatement& ReadStatement() const { return *FStatement; }
  const KString& ReadCacheText() const override { return FStatement->ReadExpression(); }
  int32_t ReadExecutionCount() const { return FExecutionCount; }
  const KString& ReadResultCursorName() const { return FResultCursorName; }
  void WriteResultCursorName(const KString& Value) { FResultCursorName = Value; }
  const TKDBEvaluatorContext& ReadContext() const { return *FContext; }
  TKDBStatementExecutor* ReadExecutor() const { return FExecutor.get(); }
  // The session's evaluator; borrowed, null while the session is closed.
  TKDBLocalExprEvaluator* ReadEvaluator() const;

  // Compiles the text under the catalog's read lock and sets up what runs it; the parameters
  // are the values of the statement's dynamic parameters in text order.
  void Prepare(const KString& StatementToPrepare);
  // Runs the prepared statement; the result is a query's cursor or null.
  TKDBCursor* Execute() override;
  // Frees the run-time values of the tree and resets the executor.
  void Reset();

  std::unique_ptr<TKDBParamValues> CreateParamValues() override;
  bool ReadLiveResult() override;
  KString ReadExecutionPlan() override;
  int32_t ReadAffectedRowCount() override;
  uint32_t ReadElapsedTime() override;
  bool ReadStmtResult() override { return FStmtResult; }

 private:
  // The root of the compiled tree; null before Prepare.
  TKDBExprToken* Root() const { return FStatement->ReadTokens(); }
  bool IsQueryOrDataChange() const;
  void BuildParamValues(TKDBExprToken* ParamsToken);
  // The registered factory's executor for the prepared root; 900 without one.
  void CreateExecutor(TKDBExprToken* Root);
  // A new query executor in place of the old, built from the same tree; the parameter values
  // the caller set survive.
  void RebuildQueryExecutor();
  void LogStatement();

  TKDBLocalDatabaseManager* FDatabaseManager;  // borrowed: the owner
  std::unique_ptr<TKDBDatabaseStatement> FStatement;
  int32_t FExecutionCount = 0;
  KString FResultCursorName;
  std::unique_ptr<TKDBStatementExecutor> FExecutor;
  std::unique_ptr<TKDBEvaluatorContext> FContext;
  uint32_t FElapsedTime = 0;
  bool FStmtResult = false;
  // Started before every run of the executor: parameter types from their bound values, then
  // the execution values.
  TKDBRunStartValues FRunStart;
};

// ---- Statement values --------------------------------------------------------------------------

// The value of a statement name declared in a script or routine (ttSTATEMENT): the statement
// PREPARE gave it, run by EXECUTE or by OPEN of a cursor declared for it. It refers to no value
// of its own.
class TKDBStatementValue : public TKDBReferenceValue {
 public:
  // EvaluatorToUse and TokensToUse (the declaring token, which owns this value) are borrowed.
  TKDBStatementValue(TKDBLocalExprEvaluator* EvaluatorToUse, int32_t CharacterSetToUse,
                     TKDBExprToken* TokensToUse);
  // Unprepares; failures are swallowed.
  ~TKDBStatementValue() override;

  TKDBValue* GetReferencedValue() override { return nullptr; }
  bool ReadWantLiveResult() const { return FWantLiveResult; }
  void WriteWantLiveResult(bool Value) { FWantLiveResult = Value; }
  // Borrowed; registered with the statement's database.
  TKDBCursor* ReadResultCursor() const { return FResultCursor; }
  TKDBCursorRow* ReadResultCursorRow() const { return FResultCursorRow.get(); }
  TKDBLocalStatementManager* ReadStatementManager() const { return FStatementManager; }

  // Prepares the text on the context's current database, which stays open (one use more) until
  // UnPrepare.
  void Prepare(const KString& StatementToPrepare, int32_t StartLine, int32_t StartColumn);
  // Runs the prepared statement with ParamsToken's arguments (borrowed) as its parameters;
  // failures become errors of the statement at Line and Column.
  void Execute(TKDBExprToken* ParamsToken, int32_t Line, int32_t Column);
  void UnPrepare();
  void CheckCursorOpen(const KString& Name, int32_t Line, int32_t Column);
  void CheckActiveRow(const KString& Name, int32_t Line, int32_t Column);
  // 900 when no statement is prepared.
  void CheckPrepared(int32_t Line, int32_t Column);
  // Frees the result row; the result cursor is freed with FreeCursor, else only forgotten (its
  // new holder frees it).
  void ReleaseResult(bool FreeCursor);

  [[noreturn]] virtual void RaiseCursorClosed(const KString& Name, int32_t Line, int32_t Column);
  [[noreturn]] virtual void RaiseNoActiveRow(const KString& Name, int32_t Line, int32_t Column);
  [[noreturn]] virtual void RaiseNotPrepared(const KString& Name, int32_t Line, int32_t Column);
  [[noreturn]] virtual void RaiseColumnCountMismatch(const KString& Name, const KString& What, int32_t Line,
                                                     int32_t Column);

 private:
  TKDBLocalExprEvaluator* FEvaluator;                      // borrowed
  TKDBExprToken* FTokens;                                  // borrowed: the declaring token
  TKDBLocalDatabaseManager* FDatabaseManager = nullptr;    // borrowed, opened once more while held
  TKDBLocalStatementManager* FStatementManager = nullptr;  // borrowed from the database's registry
  bool FWantLiveResult = true;
  TKDBCursor* FResultCursor = nullptr;  // borrowed from the database's registry
  std::unique_ptr<TKDBCursorRow> FResultCursorRow;
};

}  // namespace kdb
