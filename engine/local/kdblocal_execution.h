// The one way a local session reaches the layer that executes. The session layer sits below
// execution and cannot name its cursors, query managers, executors or run-time values: it asks
// through TKDBExecutionServices, which the execution library implements and whoever creates a
// session manager hands it (the session component its own, a test a fake). The session lends
// it to its evaluator, its database managers and their statement managers; nothing here is
// registered for the process, so two sessions may run with different execution layers side by
// side. A session made without one gets TKDBNoExecutionServices, which refuses every query,
// data change, cursor and statement with the errors of a build that has no execution layer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "engine/base/kdbcursor.h"
#include "engine/base/kdbtype.h"

namespace kdb {

class TKDBBaseTable;
class TKDBExprToken;
class TKDBLocalDatabaseManager;
class TKDBLocalExprEvaluator;
class TKDBLocalStatementManager;
class TKDBPrivilegedSchemaObject;
class TKDBSchemaObjectManager;
class TKDBSchemaObjectOwner;
class TKDBStatementExecutor;
class TKDBVirtualTableManager;
struct TKDBEvaluatorTables;

// The statements that run through an executor rather than through the evaluator's handlers.
enum class TKDBExecutedStatement { Query, Insert, Update, Delete };

// The execution layer of one or more sessions, borrowed by each session manager from its
// creation to its destruction (and by the cache session, evaluator, database and statement
// managers it makes, which all die before it). It holds no state of any one session: every
// operation works on the session objects it is handed, so sessions on several threads may use
// one object at once; an implementation keeps whatever it builds itself unchanged after its
// construction. Every operation runs on the calling session's thread; one that fails raises
// the engine error of the layer that failed.
class TKDBExecutionServices {
 public:
  virtual ~TKDBExecutionServices() = default;

  // ---- The evaluator's tables ----------------------------------------------------------------
  // Fills the tables a new evaluator dispatches through for its whole life: Tables arrives as
  // TKDBEvaluatorTables() makes it (every statement and every value class from outside the
  // base evaluator refused with 900), and the services set the statement handlers and the
  // run-time value classes they serve. Called once per evaluator, while it is constructed.
  virtual void AddEvaluatorTables(TKDBEvaluatorTables& Tables) = 0;

  // ---- Queries inside expressions and statements ---------------------------------------------
  // A sub-query's value, a FROM source's cursor, IN (sub-query) and EXISTS, each for Evaluator
  // (the session's, with its context installed); the tokens are borrowed from a prepared tree.
  virtual void EvaluateQuery(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) = 0;
  virtual void EvaluateTableRef(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) = 0;
  virtual void EvaluateInQuery(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* ValueToken,
                               int32_t PartialLength, TKDBExprToken* QueryToken, TKDBExprToken* InToken) = 0;
  virtual void EvaluateExists(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* QueryToken,
                              TKDBExprToken* Token) = 0;
  // COUNT, LIST, MAX, MIN, SUM and SUMSQUARE over the current group, told apart by Token's
  // operator; an aggregate outside a query may be left unchanged.
  virtual void EvaluateAggregate(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) = 0;
  // Prepares QueryToken, then makes its result table with CreateTable (which answers a table
  // already in the catalog, borrowed) and runs the query once into it; the rows are written
  // only when IncludeRows. Raises what the query raises; False when the run was stopped
  // through the progress check.
  virtual bool FillTable(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* QueryToken,
                         const std::function<TKDBBaseTable*()>& CreateTable, bool IncludeRows) = 0;

  // ---- Executors of prepared statements ------------------------------------------------------
  // Makes and prepares the executor of a query or data-change statement of Kind: Root (borrowed)
  // is the compiled tree's root, Manager the statement manager that owns the answer. Runs with
  // the manager's context installed and the catalog read-locked. Null when this layer does not
  // run that kind: the statement is refused with 900 at Root.
  virtual std::unique_ptr<TKDBStatementExecutor> CreateStatementExecutor(TKDBExecutedStatement Kind,
                                                                         TKDBLocalStatementManager& Manager,
                                                                         TKDBExprToken* Root) = 0;

  // ---- Cursors, views and result tables ------------------------------------------------------
  // A cursor over the rows of an opened table manager (Indexed: ordered by the primary key);
  // it registers itself with the manager's database, which owns it from then on. Null when this
  // layer makes no cursors: the database refuses with 1011.
  virtual std::unique_ptr<TKDBCursor> CreateCursor(TKDBVirtualTableManager& TableManager,
                                                   const KString& CursorName, bool ReadOnly, bool Exclusive,
                                                   bool Indexed) = 0;
  // The manager of View inside Owner's database (both borrowed for the manager's life); never
  // null.
  virtual std::unique_ptr<TKDBSchemaObjectManager> CreateViewManager(TKDBSchemaObjectOwner* Owner,
                                                                     TKDBPrivilegedSchemaObject* View) = 0;
  // A cursor over the rows of an opened view; it holds the use of ViewManager its opener took.
  // Null when this layer runs no view queries: the database refuses the open.
  virtual std::unique_ptr<TKDBCursor> CreateViewCursor(TKDBSchemaObjectManager& ViewManager,
                                                       const KString& CursorName, bool ReadOnly,
                                                       bool Exclusive, bool Indexed) = 0;
  // The manager of a query's result table inside Owner's database (both borrowed for the
  // manager's life); never null.
  virtual std::unique_ptr<TKDBVirtualTableManager> CreateResultTableManager(TKDBSchemaObjectOwner* Owner,
                                                                            TKDBBaseTable* Table) = 0;
  // The session closes: every cursor of Database gives back what it holds, also when an earlier
  // one failed; the first failure passes on.
  virtual void ResetCursors(TKDBLocalDatabaseManager& Database) = 0;
};

// The execution layer of a session made without one: the evaluator's tables stay as they are
// made, queries and FROM sources are refused with 900 at their token, aggregates are left
// unchanged, no executor, table cursor or view cursor is made (the callers refuse), views get
// managers that only count their uses and result tables plain table managers. Tests derive
// from it to supply the one part they fake.
class TKDBNoExecutionServices : public TKDBExecutionServices {
 public:
  void AddEvaluatorTables(TKDBEvaluatorTables& Tables) override;
  void EvaluateQuery(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) override;
  void EvaluateTableRef(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) override;
  void EvaluateInQuery(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* ValueToken, int32_t PartialLength,
                       TKDBExprToken* QueryToken, TKDBExprToken* InToken) override;
  void EvaluateExists(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* QueryToken,
                      TKDBExprToken* Token) override;
  void EvaluateAggregate(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) override;
  bool FillTable(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* QueryToken,
                 const std::function<TKDBBaseTable*()>& CreateTable, bool IncludeRows) override;
  std::unique_ptr<TKDBStatementExecutor> CreateStatementExecutor(TKDBExecutedStatement Kind,
                                                                 TKDBLocalStatementManager& Manager,
                                                                 TKDBExprToken* Root) override;
  std::unique_ptr<TKDBCursor> CreateCursor(TKDBVirtualTableManager& TableManager, const KString& CursorName,
                                           bool ReadOnly, bool Exclusive, bool Indexed) override;
  std::unique_ptr<TKDBSchemaObjectManager> CreateViewManager(TKDBSchemaObjectOwner* Owner,
                                                             TKDBPrivilegedSchemaObject* View) override;
  std::unique_ptr<TKDBCursor> CreateViewCursor(TKDBSchemaObjectManager& ViewManager,
                                               const KString& CursorName, bool ReadOnly, bool Exclusive,
                                               bool Indexed) override;
  std::unique_ptr<TKDBVirtualTableManager> CreateResultTableManager(TKDBSchemaObjectOwner* Owner,
                                                                    TKDBBaseTable* Table) override;
  void ResetCursors(TKDBLocalDatabaseManager& Database) override;
};

}  // namespace kdb
