// The execution library as a session reaches it: the evaluator's handler tables and value
// classes, queries inside expressions and statements, the executors of queries and data
// changes, cursors over tables and views, the managers of views and result tables, and the
// cursor reset of a closing session. Whoever creates a session manager makes one of these and
// hands it over (the session component owns one per component); it keeps nothing but the
// evaluator tables it builds once, so one object serves any number of sessions on any threads.
// The operations live beside what they make: cursors in kdbexec_cursor.cpp, views in
// kdbexec_view.cpp, queries and executors in kdbexec_query_hooks.cpp.
#pragma once

#include "engine/local/kdblocal_eval.h"
#include "engine/local/kdblocal_execution.h"

namespace kdb {

// Invariant: FTables is filled by the constructor and never changes afterwards, so every
// operation may run on several sessions' threads at once. Tests derive from it to replace one
// part (an executor, a handler) and keep the rest.
class TKDBLocalExecutionServices : public TKDBExecutionServices {
 public:
  // Builds the tables every session evaluator gets: the run-time values of this library (with
  // the cursor values of FROM sources and the values of sub-queries), the procedural controls
  // with routine calls, and the definition, database and maintenance statements.
  TKDBLocalExecutionServices();
  TKDBLocalExecutionServices(const TKDBLocalExecutionServices&) = delete;
  TKDBLocalExecutionServices& operator=(const TKDBLocalExecutionServices&) = delete;

  // Tables becomes a copy of the tables the constructor built.
  void AddEvaluatorTables(TKDBEvaluatorTables& Tables) override;

  // ---- Queries and executors (kdbexec_query_hooks.cpp) ---------------------------------------
  // Through the query manager: sub-query values, FROM sources as cursor values, IN and EXISTS
  // over a sub-query, the aggregates of the current group, and the one-off run of CREATE TABLE
  // ... AS into its new table.
  void EvaluateQuery(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) override;
  void EvaluateTableRef(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) override;
  void EvaluateInQuery(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* ValueToken, int32_t PartialLength,
                       TKDBExprToken* QueryToken, TKDBExprToken* InToken) override;
  void EvaluateExists(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* QueryToken,
                      TKDBExprToken* Token) override;
  void EvaluateAggregate(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) override;
  bool FillTable(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* QueryToken,
                 const std::function<TKDBBaseTable*()>& CreateTable, bool IncludeRows) override;
  // The query executor for a query, the INSERT, UPDATE or DELETE manager for a data change.
  std::unique_ptr<TKDBStatementExecutor> CreateStatementExecutor(TKDBExecutedStatement Kind,
                                                                 TKDBLocalStatementManager& Manager,
                                                                 TKDBExprToken* Root) override;
  // A manager whose update counter follows the query's sources.
  std::unique_ptr<TKDBVirtualTableManager> CreateResultTableManager(TKDBSchemaObjectOwner* Owner,
                                                                    TKDBBaseTable* Table) override;

  // ---- Cursors (kdbexec_cursor.cpp) ----------------------------------------------------------
  // A local cursor; an indexed one starts on the primary key when the table has one.
  std::unique_ptr<TKDBCursor> CreateCursor(TKDBVirtualTableManager& TableManager, const KString& CursorName,
                                           bool ReadOnly, bool Exclusive, bool Indexed) override;
  void ResetCursors(TKDBLocalDatabaseManager& Database) override;

  // ---- Views (kdbexec_view.cpp) --------------------------------------------------------------
  // A view manager that runs the view's query; its cursor reads the query's result (read-only
  // when the view is).
  std::unique_ptr<TKDBSchemaObjectManager> CreateViewManager(TKDBSchemaObjectOwner* Owner,
                                                             TKDBPrivilegedSchemaObject* View) override;
  std::unique_ptr<TKDBCursor> CreateViewCursor(TKDBSchemaObjectManager& ViewManager,
                                               const KString& CursorName, bool ReadOnly, bool Exclusive,
                                               bool Indexed) override;

 private:
  TKDBEvaluatorTables FTables;
};

}  // namespace kdb
