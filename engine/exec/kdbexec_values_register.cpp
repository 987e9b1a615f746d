// The run-time value classes as the local evaluator finds them: one factory per token kind,
// and one for the aggregate functions, registered once for the process.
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

void RegisterLocalValues() {
  RegisterTokenValueFactory(ttARRAY, &MakeOwned<TKDBArrayValuesValue>);
  RegisterTokenValueFactory(ttARRAYREF, &MakeReference<TKDBArrayValuesReferenceValue>);
  RegisterTokenValueFactory(ttARRAYELEMENTREF, &MakeReference<TKDBArrayElementReferenceValue>);
  for (TKDBTokenType kind : {ttCOLUMNREF, ttLINKEDCOLUMNREF, ttROWCOLUMNREF})
    RegisterTokenValueFactory(kind, &MakeReference<TKDBColumnReferenceValue>);
  RegisterTokenValueFactory(ttCURSORREF, &MakeReference<TKDBCursorReferenceValue>);
  RegisterTokenValueFactory(ttDYNPARAM, &MakeOwned<TKDBDynamicParamValue>);
  RegisterTokenValueFactory(ttDYNPARAMREF, &MakeReference<TKDBDynamicParamReferenceValue>);
  RegisterTokenValueFactory(ttPARAM, &MakeOwned<TKDBRoutineParamValue>);
  RegisterTokenValueFactory(ttPARAMREF, &MakeReference<TKDBRoutineParamReferenceValue>);
  RegisterTokenValueFactory(ttROWVALUE, &MakeOwned<TKDBRowValueValue>);
  RegisterTokenValueFactory(ttROWVARIABLE, &MakeOwned<TKDBRowVariableValue>);
  RegisterTokenValueFactory(ttSELECTCOLUMNREF, &MakeReference<TKDBSelectColumnReferenceValue>);
  RegisterTokenValueFactory(ttSTATEMENTREF, &MakeReference<TKDBStatementReferenceValue>);
  RegisterTokenValueFactory(ttVARIABLE, &MakeOwned<TKDBVariableValue>);
  RegisterTokenValueFactory(ttVARIABLEREF, &MakeReference<TKDBVariableReferenceValue>);
  for (TKDBTokenOperator aggregate : {toAVG, toCOUNT, toLIST, toMAX, toMIN, toSTDDEV, toSUM, toSUMSQUARE})
    RegisterFunctionValueFactory(aggregate, &MakeReference<TKDBAggregateFunctionReferenceValue>);
  RegisterFunctionValueFactory(toRUNSUM, &MakeOwned<TKDBRunningSumValue>);
}

}  // namespace kdb
