// The execution layer of a session made without one: everything that needs execution is
// refused where it is asked for, and what a database cannot do without (managers of views and
// result tables) is the plain kind the session layer knows.
#include "engine/local/kdblocal_execution.h"

#include "engine/local/kdblocal_eval.h"
#include "engine/local/kdblocal_statement.h"
#include "engine/storage/kdbstorage_tablemgr.h"

namespace kdb {

void TKDBNoExecutionServices::AddEvaluatorTables(TKDBEvaluatorTables& /*Tables*/) {}

void TKDBNoExecutionServices::EvaluateQuery(TKDBLocalExprEvaluator& /*Evaluator*/, TKDBExprToken* Token) {
  RaiseStatementNotSupported(Token);
}

void TKDBNoExecutionServices::EvaluateTableRef(TKDBLocalExprEvaluator& /*Evaluator*/, TKDBExprToken* Token) {
  RaiseStatementNotSupported(Token);
}

void TKDBNoExecutionServices::EvaluateInQuery(TKDBLocalExprEvaluator& /*Evaluator*/,
                                              TKDBExprToken* /*ValueToken*/, int32_t /*PartialLength*/,
                                              TKDBExprToken* QueryToken, TKDBExprToken* /*InToken*/) {
  RaiseStatementNotSupported(QueryToken);
}

void TKDBNoExecutionServices::EvaluateExists(TKDBLocalExprEvaluator& /*Evaluator*/, TKDBExprToken* QueryToken,
                                             TKDBExprToken* /*Token*/) {
  RaiseStatementNotSupported(QueryToken);
}

void TKDBNoExecutionServices::EvaluateAggregate(TKDBLocalExprEvaluator& /*Evaluator*/,
                                                TKDBExprToken* /*Token*/) {}

bool TKDBNoExecutionServices::FillTable(TKDBLocalExprEvaluator& /*Evaluator*/, TKDBExprToken* QueryToken,
                                        const std::function<TKDBBaseTable*()>& /*CreateTable*/,
                                        bool /*IncludeRows*/) {
  RaiseStatementNotSupported(QueryToken);
}

std::unique_ptr<TKDBStatementExecutor> TKDBNoExecutionServices::CreateStatementExecutor(
    TKDBExecutedStatement /*Kind*/, TKDBLocalStatementManager& /*Manager*/, TKDBExprToken* /*Root*/) {
  return nullptr;
}

std::unique_ptr<TKDBCursor> TKDBNoExecutionServices::CreateCursor(TKDBVirtualTableManager& /*TableManager*/,
                                                                  const KString& /*CursorName*/,
                                                                  bool /*ReadOnly*/, bool /*Exclusive*/,
                                                                  bool /*Indexed*/) {
  return nullptr;
}

std::unique_ptr<TKDBSchemaObjectManager> TKDBNoExecutionServices::CreateViewManager(
    TKDBSchemaObjectOwner* Owner, TKDBPrivilegedSchemaObject* View) {
  return std::make_unique<TKDBSchemaObjectManager>(Owner, View);
}

std::unique_ptr<TKDBCursor> TKDBNoExecutionServices::CreateViewCursor(
    TKDBSchemaObjectManager& /*ViewManager*/, const KString& /*CursorName*/, bool /*ReadOnly*/,
    bool /*Exclusive*/, bool /*Indexed*/) {
  return nullptr;
}

std::unique_ptr<TKDBVirtualTableManager> TKDBNoExecutionServices::CreateResultTableManager(
    TKDBSchemaObjectOwner* Owner, TKDBBaseTable* Table) {
  return std::make_unique<TKDBTableManager>(Owner, Table);
}

void TKDBNoExecutionServices::ResetCursors(TKDBLocalDatabaseManager& /*Database*/) {}

}  // namespace kdb
