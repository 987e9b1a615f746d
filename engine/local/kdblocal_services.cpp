// The session's answers to a table manager's service calls.
#include "engine/local/kdblocal_services.h"

#include "engine/base/kdberror.h"
#include "engine/base/kdbstring.h"
#include "engine/local/kdblocal_eval.h"

namespace kdb {

void TKDBLocalTableServices::RaiseNoEvaluator(KStringView What) {
  throw EKDBException(
      9999, FormatText(u"The %s cannot be evaluated: no statement evaluator is connected", {KString(What)}));
}

void TKDBLocalTableServices::EvaluateExpression(TKDBTableExpressionKind Kind, TKDBCatalogExpr& Expression,
                                                TKDBRowValues& Row, TKDBValue& Target) {
  if (!OnEvaluateExpression) RaiseNoEvaluator(u"expression");
  OnEvaluateExpression(Kind, Expression, Row, Target);
}

void TKDBLocalTableServices::ExecuteTriggerBody(TKDBTrigger& Trigger, TKDBRowValues* OldRow,
                                                TKDBRowValues* NewRow) {
  if (!OnExecuteTriggerBody) RaiseNoEvaluator(u"trigger");
  OnExecuteTriggerBody(Trigger, OldRow, NewRow);
}

void TKDBLocalTableServices::EvaluateComputedColumn(TKDBRowValues& Row, TKDBExprToken* Tokens,
                                                    TKDBValue& Value) {
  if (!OnEvaluateComputedColumn) RaiseNoEvaluator(u"computed column");
  OnEvaluateComputedColumn(Row, Tokens, Value);
}

void TKDBLocalTableServices::RunAsSystemUser(const std::function<void()>& Work) {
  TKDBLocalExprEvaluator* evaluator = FSession->ReadEvaluator();
  if (evaluator == nullptr) {
    FSession->RunAsSystemUser(Work);
    return;
  }
  const TKDBEvaluatorContext* current = evaluator->ReadContext();
  TKDBContextScope scope(*evaluator, current != nullptr ? *current : *FSession->ReadContext());
  FSession->RunAsSystemUser(Work);
}

void TKDBLocalTableServices::CheckPrivilege(TKDBConfigObject& Object, int32_t Privilege,
                                            const KString& OperationText) {
  if (auto* privileged = dynamic_cast<TKDBPrivilegedConfigObject*>(&Object))
    FSession->CheckPrivilege(privileged, Privilege, OperationText);
}

void TKDBLocalTableServices::LogEvent(int32_t EventCategory, int32_t EventFunctionCode,
                                      int32_t EventErrorCode, const KString& EventDescription) {
  FSession->LogEvent(EventCategory, EventFunctionCode, EventErrorCode, EventDescription);
}

}  // namespace kdb
