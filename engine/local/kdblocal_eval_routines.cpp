// Routine calls on the local evaluator: the run-time value of a call token, CALL, and stored
// functions in expressions. A call copies its arguments before the routine's parameters get the
// new activation's values, and copies OUT, INOUT and result values back only after the caller's
// activation has its own values again, so a routine may call itself with its own parameters.
#include "engine/base/kdberror.h"
#include "engine/base/kdbstring.h"
#include "engine/local/kdblocal_database.h"
#include "engine/local/kdblocal_procedure.h"
#include "engine/local/kdblocal_steps.h"
#include "engine/sql/kdbexpr_tree.h"

namespace kdb {

namespace {

// The failure Msg (of Inner, null for a failure of another kind) as the call of the routine
// Name at Line and Column saw it.
[[noreturn]] void RaiseRoutineError(int32_t Code, const KString& Name, int32_t Line, int32_t Column,
                                    const KString& Msg, const EKDBException* Inner = nullptr) {
  throw NestedError(Code,
                    FormatText(u"An error occurred with the %s routine at line %s and column %s",
                               {Name, IntegerToStr(Line), IntegerToStr(Column)}),
                    Msg, Inner, Line, Column);
}

// An owned copy of Params: directions and types always, values WithValues.
std::unique_ptr<TKDBParamValues> CopyParams(TKDBParamValues& Params, bool WithValues) {
  auto copies = std::make_unique<TKDBParamValues>(Params.ReadCharacterSet());
  for (int32_t index = 0; index < Params.ReadCount(); ++index) {
    TKDBParamValue* copy = copies->CreateNew();
    TKDBValue* item = Params.ReadItems(index);
    if (item == nullptr) continue;
    if (auto* param = dynamic_cast<TKDBParamValue*>(item)) {
      copy->WriteParamType(param->ReadParamType());
      copy->WriteName(param->ReadName());
    }
    CopyTypeOf(*copy, *item);
    if (WithValues) copy->Assign(*item);
  }
  return copies;
}

}  // namespace

// ---- TKDBRoutineValue -----------------------------------------------------------------------------

TKDBRoutineValue::TKDBRoutineValue(TKDBLocalExprEvaluator* EvaluatorToUse, int32_t CharacterSetToUse,
                                   TKDBExprToken* TokensToUse)
    : TKDBContainedValue(CharacterSetToUse), FEvaluator(EvaluatorToUse), FTokens(TokensToUse) {
  WriteRaiseTruncationErrors(false);
  WriteDataType(FTokens->ReadDataType());
  WriteSubType(FTokens->ReadSubType());
  WriteScale(FTokens->ReadScale());
  WriteCollation(FTokens->ReadCollation());
  SetRawNull(true);
}

TKDBRoutineValue::~TKDBRoutineValue() {
  try {
    UnPrepare();
  } catch (...) {
    // A destructor never throws; the database forgets the procedure when it closes.
  }
}

bool TKDBRoutineValue::InRoutineBody() const {
  for (const TKDBExprToken* node = FTokens->ReadUpperToken(); node != nullptr;
       node = node->ReadUpperToken()) {
    switch (node->ReadTokenType()) {
      case ttPROCEDURE:
      case ttFUNCTION:
      case ttTRIGGER:
        return true;
      case ttSCRIPT:
        return false;
      default:
        break;
    }
  }
  return false;
}

const KString& TKDBRoutineValue::RoutineName() const {
  return FTokens->ReadName();
}

void TKDBRoutineValue::PrepareTokenValue(TKDBExprToken* Token) {
  // A call inside a routine body prepares itself for each call.
  if (!InRoutineBody()) Prepare(Token->ReadName());
}

void TKDBRoutineValue::ReleaseResult(bool FreeCursor) {
  FResultCursorRow.reset();
  TKDBCursor* cursor = FResultCursor;
  FResultCursor = nullptr;
  if (!FreeCursor || cursor == nullptr || FDatabaseManager == nullptr) return;
  // The database's registry owns a result cursor; one it no longer holds is not ours to free.
  if (FDatabaseManager->ReadCursors().FindObject(cursor->ReadHandle()) != cursor) return;
  delete cursor;
}

void TKDBRoutineValue::Prepare(const KString& RoutineToPrepare) {
  UnPrepare();
  TKDBEvaluatorContext* context = FEvaluator != nullptr ? FEvaluator->ReadContext() : nullptr;
  auto* database = context != nullptr
                       ? dynamic_cast<TKDBLocalDatabaseManager*>(context->FCurrentDatabaseManager)
                       : nullptr;
  if (database == nullptr) RaiseStatementNotSupported(FTokens);
  database->Open(ltNone);
  FDatabaseManager = database;
  try {
    FProcedureManager = static_cast<TKDBLocalProcedureManager*>(database->PrepareProcedure(RoutineToPrepare));
  } catch (...) {
    FDatabaseManager = nullptr;
    try {
      database->Close(false);
    } catch (...) {
    }
    throw;
  }
  FProcedureManager->WriteInRoutine(true);
  FProcedureManager->WriteFreeReturnCursorStatement(true);
}

void TKDBRoutineValue::UnPrepare() {
  TKDBLocalDatabaseManager* database = FDatabaseManager;
  TKDBFirstFailure steps;
  steps.Run([&] { ReleaseResult(true); });
  FDatabaseManager = nullptr;
  TKDBProcedureManager* manager = FProcedureManager;
  FProcedureManager = nullptr;
  if (database != nullptr) {
    if (manager != nullptr) steps.Run([&] { database->FreeProcedureManager(manager); });
    steps.Run([&] { database->Close(false); });
  }
  SetRawNull(true);
  steps.Raise();
}

void TKDBRoutineValue::CheckPrepared() {
  if (FProcedureManager == nullptr) RaiseNotPrepared(RoutineName());
}

void TKDBRoutineValue::Call(TKDBLocalProcedureManager& Manager, TKDBExprToken* ParamsToken) {
  TKDBParamValues& params = *Manager.ReadParamValues();
  // The arguments may read the caller's own parameters: they are copied before the call's
  // parameters take their place.
  std::unique_ptr<TKDBParamValues> inputs = CopyParams(params, false);
  FEvaluator->AssignInputParams(ParamsToken, *inputs);
  std::unique_ptr<TKDBParamValues> outputs;
  Manager.EnterCall();
  try {
    for (int32_t index = 0; index < params.ReadCount() && index < inputs->ReadCount(); ++index)
      if (TKDBValue* param = params.ReadItems(index)) param->Assign(*inputs->ReadItems(index));
    TKDBExprToken* upper = FTokens->ReadUpperToken();
    if (upper != nullptr && upper->ReadTokenType() == ttCURSOR)
      Manager.WriteResultCursorName(upper->ReadName());
    FResultCursor = Manager.Execute();
    outputs = CopyParams(params, true);
    if (TKDBValue* result = Manager.GetResultValue())
      Assign(*result);
    else
      WriteNull(true);
  } catch (...) {
    Manager.LeaveCall();
    throw;
  }
  Manager.LeaveCall();
  // The caller's activation is back: its variables and parameters take the results.
  FEvaluator->AssignOutputParams(ParamsToken, *outputs);
  if (FResultCursor != nullptr) {
    FResultCursorRow = FResultCursor->CreateRow(true);
    FResultCursor->GetCurrentRow(*FResultCursorRow, false);
  }
}

void TKDBRoutineValue::Execute(TKDBExprToken* ParamsToken) {
  const int32_t line = FTokens->ReadLine();
  const int32_t column = FTokens->ReadCol();
  ReleaseResult(true);
  const bool held = !InRoutineBody() || FProcedureManager != nullptr;
  if (held) CheckPrepared();
  try {
    if (held) {
      Call(*FProcedureManager, ParamsToken);
      return;
    }
    // Held for this call only (the value's own fields may be reused by a recursive call).
    TKDBEvaluatorContext& context = FEvaluator->RunningContext(FTokens);
    auto* database = dynamic_cast<TKDBLocalDatabaseManager*>(context.FCurrentDatabaseManager);
    if (database == nullptr) RaiseStatementNotSupported(FTokens);
    TKDBProcedureManager* prepared = database->PrepareProcedure(RoutineName());
    auto* manager = static_cast<TKDBLocalProcedureManager*>(prepared);
    manager->WriteInRoutine(true);
    manager->WriteFreeReturnCursorStatement(true);
    try {
      Call(*manager, ParamsToken);
    } catch (...) {
      database->FreeProcedureManager(prepared);
      throw;
    }
    database->FreeProcedureManager(prepared);
  } catch (const EKDBException& E) {
    RaiseRoutineError(E.ErrorCode(), RoutineName(), line, column, E.ErrorMsg(), &E);
  } catch (const EKDBAbortException&) {
    // A stop the session asked for is no failure of the routine: it ends the caller as well.
    throw;
  } catch (const Exception& E) {
    RaiseRoutineError(901, RoutineName(), line, column, E.Message());
  } catch (const std::exception& E) {
    RaiseRoutineError(901, RoutineName(), line, column, FromUtf8(E.what()));
  }
}

void TKDBRoutineValue::RaiseCursorClosed(const KString& Name, int32_t Line, int32_t Column) {
  throw EKDBException(1000, FormatText(u"An error occurred with the cursor %s at line %s and column %s (%s)",
                                       {Name, IntegerToStr(Line), IntegerToStr(Column),
                                        u"An attempt was made to access a closed cursor"}));
}

void TKDBRoutineValue::RaiseNotPrepared(const KString& Name) {
  RaiseRoutineError(901, Name, FTokens->ReadLine(), FTokens->ReadCol(),
                    FormatText(u"An attempt was made to execute the unprepared procedure %s", {Name}));
}

// ---- CALL and functions in expressions ---------------------------------------------------------

void TKDBLocalExprEvaluator::CallProcedure(TKDBExprToken* ProcedureRefToken) {
  EvaluateArguments(ProcedureRefToken);
  EnsureValue(ProcedureRefToken);
  auto* routine = dynamic_cast<TKDBRoutineValue*>(ProcedureRefToken->ReadValue());
  if (routine == nullptr) RaiseStatementNotSupported(ProcedureRefToken);
  routine->Execute(ProcedureRefToken);
}

void TKDBLocalExprEvaluator::EvaluateUDF(TKDBExprToken* Token) {
  CallProcedure(Token);
}

namespace {

TKDBExprToken* ExecuteCall(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) {
  TKDBExprToken* reference = Token->ReadArgument(0);
  if (reference == nullptr) RaiseStatementNotSupported(Token);
  Evaluator.CallProcedure(reference);
  return nullptr;
}

std::unique_ptr<TKDBValue> MakeRoutineValue(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) {
  return std::make_unique<TKDBRoutineValue>(&Evaluator, Evaluator.ReadCharacterSet(), Token);
}

}  // namespace

void AddRoutineCalls(TKDBEvaluatorTables& Tables) {
  Tables.SetStatementHandler(toCALL, &ExecuteCall);
  Tables.SetTokenValueFactory(ttPROCREF, &MakeRoutineValue);
  Tables.SetFunctionValueFactory(toUDF, &MakeRoutineValue);
}

}  // namespace kdb
