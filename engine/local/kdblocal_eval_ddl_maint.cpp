// The table maintenance statements: EMPTY, REPAIR, VERIFY and OPTIMIZE TABLE, each one call of
// the current database manager, logged with its function code when it fails. REPAIR and VERIFY
// leave whether errors were found as the statement's result (STMTRESULT()).
#include "engine/local/kdblocal_database.h"
#include "engine/local/kdblocal_eval_ddl.h"

namespace kdb {
namespace ddl {

namespace {

constexpr int32_t FunctionVerifyTable = 119;
constexpr int32_t FunctionRepairTable = 124;
constexpr int32_t FunctionOptimizeTable = 125;
constexpr int32_t FunctionEmptyTable = 129;

bool Written(const TKDBExprToken* Statement, int32_t Index) {
  return Arg(Statement, Index) != nullptr;
}

TKDBExprToken* ExecuteEmptyTable(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) {
  RunLogged(Evaluator, FunctionEmptyTable,
            [&] { CurrentDatabase(Evaluator).EmptyTable(NameArg(Token, 0), Written(Token, 1)); });
  return nullptr;
}

// A STATISTICS clause of REPAIR is accepted and has no effect.
TKDBExprToken* ExecuteRepairTable(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) {
  RunLogged(Evaluator, FunctionRepairTable, [&] {
    Evaluator.ReadContext()->FStatementResult =
        CurrentDatabase(Evaluator).RepairTable(NameArg(Token, 0), Written(Token, 1));
  });
  return nullptr;
}

TKDBExprToken* ExecuteVerifyTable(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) {
  RunLogged(Evaluator, FunctionVerifyTable, [&] {
    Evaluator.ReadContext()->FStatementResult =
        CurrentDatabase(Evaluator).VerifyTable(NameArg(Token, 0), Written(Token, 1));
  });
  return nullptr;
}

TKDBExprToken* ExecuteOptimizeTable(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) {
  RunLogged(Evaluator, FunctionOptimizeTable, [&] {
    CurrentDatabase(Evaluator).OptimizeTable(NameArg(Token, 0), NameArg(Token, 1), !Written(Token, 2));
  });
  return nullptr;
}

}  // namespace

void AddMaintenanceHandlers(TKDBEvaluatorTables& Tables) {
  Tables.SetStatementHandler(toEMPTYTABLE, &ExecuteEmptyTable);
  Tables.SetStatementHandler(toREPAIRTABLE, &ExecuteRepairTable);
  Tables.SetStatementHandler(toVERIFYTABLE, &ExecuteVerifyTable);
  Tables.SetStatementHandler(toOPTIMIZETABLE, &ExecuteOptimizeTable);
}

}  // namespace ddl
}  // namespace kdb
