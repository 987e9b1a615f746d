// The session's answers to a table manager's service calls: evaluation in the session's
// evaluator (or the test hooks), users, privileges, the log, progress and messages through the session, and
// the session's own settings.
#include "engine/local/kdblocal_services.h"

#include "engine/base/kdbenv.h"
#include "engine/base/kdberror.h"
#include "engine/base/kdbstring.h"
#include "engine/catalog/kdbconfig_table.h"
#include "engine/local/kdblocal_eval.h"
#include "engine/storage/kdbstorage_vtablemgr.h"

namespace kdb {

// Answers a table manager's service calls by forwarding them to the borrowed session or to two
// helpers built on that same session, one for triggers and one for table expressions. Evaluation,
// trigger runs and sleeping first look for a hook; a hook that is set replaces the built-in work,
// except on reset, where it runs in addition. An expression is initialized by one of the two
// helpers, evaluated or run later, and finally reset. Logging an exception and ending progress
// swallow their own failures, while the other forwarded calls let the session's exceptions
// through.
TKDBLocalTableServices::TKDBLocalTableServices(TKDBLocalSessionManager* SessionToUse)
    : FSession(SessionToUse),
      FTriggers(std::make_unique<TKDBLocalTriggers>(SessionToUse)),
      FExpressions(std::make_unique<TKDBLocalTableExpressions>(SessionToUse)) {}

TKDBLocalTableServices::~TKDBLocalTableServices() = default;

// Goes to the table expression helper without asking Handles, so an expression that initialization
// gave to the trigger helper must be run through RunTrigger instead. Kind reaches only the hook;
// the built-in path ignores it.
void TKDBLocalTableServices::EvaluateExpression(TKDBTableExpressionKind Kind, TKDBCatalogExpr& Expression,
                                                TKDBRowValues& Row, TKDBValue& Target) {
  if (OnEvaluateExpression) {
    OnEvaluateExpression(Kind, Expression, Row, Target);
    return;
  }
  FExpressions->Evaluate(Expression, Row, Target);
}

void TKDBLocalTableServices::InitializeExpression(TKDBCatalogExpr& Expression) {
  if (OnInitializeExpression) {
    OnInitializeExpression(Expression);
    return;
  }
  // Exactly one helper prepares the expression. Handles is the only test that decides which, so a
  // new kind of expression it does not accept ends up with the triggers.
  if (TKDBLocalTableExpressions::Handles(Expression))
    FExpressions->Initialize(Expression);
  else
    FTriggers->Initialize(Expression);
}

// Resets both helpers without asking Handles, so each must accept an expression it never
// initialized. Both calls stand outside the try block and must not throw: in a noexcept function
// an escaping exception ends the process.
void TKDBLocalTableServices::ResetExpression(TKDBCatalogExpr& Expression) noexcept {
  // Forgets what was prepared here also when a hook frees the values.
  FTriggers->Reset(Expression);
  FExpressions->Reset(Expression);
  if (!OnResetExpression) return;
  try {
    OnResetExpression(Expression);
  } catch (...) {
    // Freeing run-time values has nothing to report to a table manager that is closing.
  }
}

// The hook's outcome is returned as it is, and the trigger helper then never sees the run.
TKDBTriggerOutcome TKDBLocalTableServices::RunTrigger(TKDBTrigger& Trigger, const TKDBTriggerRun& Run) {
  if (OnRunTrigger) return OnRunTrigger(Trigger, Run);
  return FTriggers->Run(Trigger, Run);
}

void TKDBLocalTableServices::EvaluateComputedColumn(TKDBRowValues& Row, TKDBExprToken* Tokens,
                                                    TKDBValue& Value) {
  if (OnEvaluateComputedColumn) {
    OnEvaluateComputedColumn(Row, Tokens, Value);
    return;
  }
  FExpressions->EvaluateComputed(Row, Tokens, Value);
}

// Without an evaluator there is no context to protect, so the session runs the work directly.
void TKDBLocalTableServices::RunAsSystemUser(const std::function<void()>& Work) {
  TKDBLocalExprEvaluator* evaluator = FSession->ReadEvaluator();
  if (evaluator == nullptr) {
    FSession->RunAsSystemUser(Work);
    return;
  }
  const TKDBEvaluatorContext* current = evaluator->ReadContext();
  // The scope lives until Work has returned or thrown, so the evaluator's context is handled on
  // both ways out. It starts from the current context when an evaluation is under way, otherwise
  // from the session's context, which must then exist because it is dereferenced.
  TKDBContextScope scope(*evaluator, current != nullptr ? *current : *FSession->ReadContext());
  FSession->RunAsSystemUser(Work);
}

// There is no result to test: a caller learns of a refusal only through an exception from the
// session.
void TKDBLocalTableServices::CheckPrivilege(TKDBPrivilegedConfigObject& Object, int32_t Privilege,
                                            const KString& OperationText) {
  FSession->CheckPrivilege(&Object, Privilege, OperationText);
}

KString TKDBLocalTableServices::GetEffectiveUserName() {
  KString name;
  FSession->GetEffectiveUserName(name);
  return name;
}

void TKDBLocalTableServices::LogEvent(int32_t EventCategory, int32_t EventFunctionCode,
                                      int32_t EventErrorCode, const KString& EventDescription) {
  FSession->LogEvent(EventCategory, EventFunctionCode, EventErrorCode, EventDescription);
}

void TKDBLocalTableServices::LogException(const std::exception& E, int32_t FunctionCode) noexcept {
  try {
    FSession->LogException(E, FunctionCode);
  } catch (...) {
    // The failure being logged is what the caller passes on; a log that cannot be written
    // must not replace it.
  }
}

void TKDBLocalTableServices::StartProgress() {
  FSession->StartProgress();
}

bool TKDBLocalTableServices::SetProgress(int32_t PercentDone) {
  return FSession->SetProgress(PercentDone);
}

bool TKDBLocalTableServices::CheckProgressInterval(int32_t PercentDone) {
  return FSession->CheckProgressInterval(PercentDone);
}

void TKDBLocalTableServices::EndProgress() noexcept {
  try {
    FSession->EndProgress();
  } catch (...) {
    // Ending the bracket only reports to the application; the operation's outcome stands.
  }
}

void TKDBLocalTableServices::StatusMessage(const KString& Msg, bool UserStatus) {
  FSession->StatusMessage(Msg, UserStatus);
}

void TKDBLocalTableServices::LogMessage(const KString& Msg) {
  FSession->LogMessage(Msg);
}

void TKDBLocalTableServices::AlterStatusMessage(int32_t Phase, TKDBConfigObject& Object,
                                                const KString& Detail) {
  FSession->AlterStatusMessage(Phase, &Object, Detail);
}

void TKDBLocalTableServices::VerifyStatusMessage(int32_t Phase, TKDBConfigObject& Object,
                                                 const KString& Detail) {
  FSession->VerifyStatusMessage(Phase, &Object, Detail);
}

// The result is a reference, so a missing manager cannot be handed back as null and becomes error
// 9999.
TKDBCompressionManager& TKDBLocalTableServices::ReadCompressionManager() {
  TKDBCompressionManager* manager = FSession->ReadCompressionManager();
  if (manager == nullptr) throw EKDBException(9999, u"The session is not open");
  return *manager;
}

void TKDBLocalTableServices::Sleep(int32_t Milliseconds) {
  if (OnSleep) {
    OnSleep(Milliseconds);
    return;
  }
  // The test must come before the cast: -1 would turn into 4294967295 milliseconds, a wait of
  // about 49 days. Zero and negative values return at once here, whereas the hook receives them
  // unchanged.
  if (Milliseconds > 0) Environment->Sleep(static_cast<uint32_t>(Milliseconds));
}

// The value is drawn from the engine manager, not from the session, so sessions on the same
// manager draw from one source.
int64_t TKDBLocalTableServices::GetNextTimeStamp() {
  return FSession->ReadEngineManager()->GetNextTimeStamp();
}

// Refreshes either the log or the configuration, never both in one call. A manager that is null is
// skipped silently, so a return does not prove that anything was read again.
void TKDBLocalTableServices::RefreshConfiguration(bool LogEventsTable) {
  // A read bracket re-reads the file when its update counter moved.
  if (LogEventsTable) {
    if (TKDBLocalLogManager* log = FSession->ReadLogManager()) {
      log->BeginRead();
      log->EndRead();
    }
    return;
  }
  if (TKDBConfigManager* config = FSession->ReadConfigManager()) {
    config->BeginRead();
    config->EndRead();
  }
}

void TKDBLocalTableServices::LoadConfigurationTable(TKDBVirtualTableManager& TableManager) {
  FSession->LoadConfigurationTable(TableManager);
}

}  // namespace kdb
