// The evaluator tables of the execution library's services, built once: every evaluator of a
// session made with these services starts from a copy.
#include "engine/exec/kdbexec_services.h"

#include "engine/exec/kdbexec_query.h"
#include "engine/exec/kdbexec_values.h"

namespace kdb {

TKDBLocalExecutionServices::TKDBLocalExecutionServices() {
  AddLocalValues(FTables);
  AddQueryValues(FTables);
  // Scripts and routines need their control handlers in the session's evaluator.
  AddProceduralHandlers(FTables);
  AddDDLHandlers(FTables);
}

void TKDBLocalExecutionServices::AddEvaluatorTables(TKDBEvaluatorTables& Tables) {
  Tables = FTables;
}

}  // namespace kdb
