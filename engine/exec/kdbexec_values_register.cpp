// The run-time value classes as the local evaluator finds them: one factory per token kind,
// and one for the aggregate functions, set in the tables of the session's evaluator.
#include "engine/exec/kdbexec_values.h"

namespace kdb {

namespace {

// Owned values take the character set and the token; references also the evaluator.
template <typename TValue>
std::unique_ptr<TKDBValue> MakeOwned(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) {
  return std::make_unique<TValue>(Evaluator.ReadCharacterSet(), Token);
}

template <typename TValue>
std::unique_ptr<TKDBValue> MakeReference(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) {
  return std::make_unique<TValue>(&Evaluator, Evaluator.ReadCharacterSet(), Token);
}

}  // namespace

void AddLocalValues(TKDBEvaluatorTables& Tables) {
  Tables.SetTokenValueFactory(ttARRAY, &MakeOwned<TKDBArrayValuesValue>);
  Tables.SetTokenValueFactory(ttARRAYREF, &MakeReference<TKDBArrayValuesReferenceValue>);
  Tables.SetTokenValueFactory(ttARRAYELEMENTREF, &MakeReference<TKDBArrayElementReferenceValue>);
  for (TKDBTokenType kind : {ttCOLUMNREF, ttLINKEDCOLUMNREF, ttROWCOLUMNREF})
    Tables.SetTokenValueFactory(kind, &MakeReference<TKDBColumnReferenceValue>);
  Tables.SetTokenValueFactory(ttCURSORREF, &MakeReference<TKDBCursorReferenceValue>);
  Tables.SetTokenValueFactory(ttDYNPARAM, &MakeOwned<TKDBDynamicParamValue>);
  Tables.SetTokenValueFactory(ttDYNPARAMREF, &MakeReference<TKDBDynamicParamReferenceValue>);
  Tables.SetTokenValueFactory(ttPARAM, &MakeOwned<TKDBRoutineParamValue>);
  Tables.SetTokenValueFactory(ttPARAMREF, &MakeReference<TKDBRoutineParamReferenceValue>);
  Tables.SetTokenValueFactory(ttROWVALUE, &MakeOwned<TKDBRowValueValue>);
  Tables.SetTokenValueFactory(ttROWVARIABLE, &MakeOwned<TKDBRowVariableValue>);
  Tables.SetTokenValueFactory(ttSELECTCOLUMNREF, &MakeReference<TKDBSelectColumnReferenceValue>);
  Tables.SetTokenValueFactory(ttSTATEMENTREF, &MakeReference<TKDBStatementReferenceValue>);
  Tables.SetTokenValueFactory(ttVARIABLE, &MakeOwned<TKDBVariableValue>);
  Tables.SetTokenValueFactory(ttVARIABLEREF, &MakeReference<TKDBVariableReferenceValue>);
  for (TKDBTokenOperator aggregate : {toAVG, toCOUNT, toLIST, toMAX, toMIN, toSTDDEV, toSUM, toSUMSQUARE})
    Tables.SetFunctionValueFactory(aggregate, &MakeReference<TKDBAggregateFunctionReferenceValue>);
  Tables.SetFunctionValueFactory(toRUNSUM, &MakeOwned<TKDBRunningSumValue>);
}

}  // namespace kdb
