// The evaluation context and the context and token-value stacks of the local evaluator.
#include "engine/local/kdblocal_eval.h"

#include "engine/base/kdberror.h"

namespace kdb {

void TKDBEvaluatorContext::SetDatabaseManager(TKDBDatabaseManager* Manager) {
  FDatabaseManager = Manager;
  FCurrentDatabaseManager = Manager;
}

void TKDBEvaluatorContext::RestoreDatabaseManager() {
  TKDBDatabaseManager* switched = FCurrentDatabaseManager;
  FCurrentDatabaseManager = FDatabaseManager;
  if (switched != nullptr && switched != FDatabaseManager) switched->Close(false);
}

void TKDBEvaluatorContext::Assign(const TKDBEvaluatorContext& ContextToAssign) {
  if (&ContextToAssign == this) return;
  const TKDBEvaluatorContext& from = ContextToAssign;
  FDatabaseManager = from.FDatabaseManager;
  FCurrentDatabaseManager = from.FCurrentDatabaseManager;
  // An event is copied only where either side holds one: the copy of an empty event into an
  // empty one (a filter's seek pushes such a context for each outer row) changes nothing.
  auto copyEvent = [](auto& Event, const auto& From) {
    if (From || Event) Event = From;
  };
  copyEvent(FOnProgress, from.FOnProgress);
  copyEvent(FOnStatusMessage, from.FOnStatusMessage);
  copyEvent(FOnLogMessage, from.FOnLogMessage);
  copyEvent(FOnNotification, from.FOnNotification);
  FAborted = from.FAborted;
  FStatementResult = from.FStatementResult;
  FEvaluationState = from.FEvaluationState;
  FNotifyExceptions = from.FNotifyExceptions;
  FCurException = from.FCurException;
  FRetryAfterException = from.FRetryAfterException;
  FLoadingUpdates = from.FLoadingUpdates;
  FFoundErrors = from.FFoundErrors;
  FOperationType = from.FOperationType;
  FCurrentTable = from.FCurrentTable;
  FCurrentRowValues = from.FCurrentRowValues;
  FResultRowValues = from.FResultRowValues;
}

TKDBLocalExprEvaluator::TKDBLocalExprEvaluator(int32_t CharacterSetToUse,
                                               TKDBExecutionServices& ExecutionServicesToUse)
    : TKDBExprEvaluator(CharacterSetToUse),
      FExecution(ExecutionServicesToUse),
      FTables(std::make_unique<TKDBEvaluatorTables>()),
      FValueStack(std::make_unique<TKDBValues>(CharacterSetToUse)) {
  FExecution.AddEvaluatorTables(*FTables);
}

TKDBLocalExprEvaluator::~TKDBLocalExprEvaluator() = default;

std::unique_ptr<TKDBEvaluatorContext> TKDBLocalExprEvaluator::PushContext(
    const TKDBEvaluatorContext& Context) {
  // A context freed by the last pop is filled again: a seek or a row test pushes one each time.
  std::unique_ptr<TKDBEvaluatorContext> installed =
      FSpareContext != nullptr ? std::move(FSpareContext) : std::make_unique<TKDBEvaluatorContext>();
  installed->Assign(Context);
  installed->FArrangedBy = Context.FArrangedBy;
  // The order in force now comes back with the context now installed.
  if (FContext != nullptr) FContext->FArrangedBy = ReadArrangedBy();
  WriteArrangedBy(Context.FArrangedBy);
  std::unique_ptr<TKDBEvaluatorContext> previous = std::move(FContext);
  FContext = std::move(installed);
  return previous;
}

void TKDBLocalExprEvaluator::PopContext(std::unique_ptr<TKDBEvaluatorContext> Previous) {
  // The popped copy waits for the next push, its events dropped now as its freeing did (what
  // they captured goes at once); its other fields are overwritten by that push.
  if (FContext != nullptr && FSpareContext == nullptr) {
    FSpareContext = std::move(FContext);
    FSpareContext->FOnProgress = nullptr;
    FSpareContext->FOnStatusMessage = nullptr;
    FSpareContext->FOnLogMessage = nullptr;
    FSpareContext->FOnNotification = nullptr;
  }
  FContext = std::move(Previous);
  WriteArrangedBy(FContext != nullptr ? FContext->FArrangedBy : nullptr);
}

void TKDBLocalExprEvaluator::PushTokenValue(TKDBExprToken* Token) {
  TKDBValue* saved = Token->ReleaseValue();
  try {
    FValueStack->Add(saved);
  } catch (...) {
    Token->WriteValue(saved);
    throw;
  }
}

void TKDBLocalExprEvaluator::PopTokenValue(TKDBExprToken* Token) {
  int32_t count = FValueStack->ReadCount();
  if (count == 0) return;
  TKDBValue* saved = FValueStack->ReadItems(count - 1);
  FValueStack->Delete(count - 1);
  Token->WriteValue(saved);
}

void TKDBLocalExprEvaluator::Notify(TKDBExprToken* Token, const Exception* Failure) {
  if (FContext && FContext->FOnNotification) FContext->FOnNotification(Token, Failure);
}

}  // namespace kdb
