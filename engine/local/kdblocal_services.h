// The session side of what a table manager asks of the layers above it: running as the system
// user, privilege checks and log events through the session. Evaluating defaults, checks,
// computed columns and trigger bodies needs the statement evaluator's value binding; until it
// is connected (the evaluation hooks below) those calls refuse with a clear engine error
// rather than evaluate column references as nulls.
#pragma once

#include <functional>

#include "engine/local/kdblocal_session.h"
#include "engine/storage/kdbstorage_services.h"

namespace kdb {

class TKDBLocalTableServices final : public TKDBTableManagerServices, public TKDBComputedColumnEvaluator {
 public:
  using TEvaluateHook = std::function<void(TKDBTableExpressionKind Kind, TKDBCatalogExpr& Expression,
                                           TKDBRowValues& Row, TKDBValue& Target)>;
  using TTriggerHook =
      std::function<void(TKDBTrigger& Trigger, TKDBRowValues* OldRow, TKDBRowValues* NewRow)>;
  using TComputedHook = std::function<void(TKDBRowValues& Row, TKDBExprToken* Tokens, TKDBValue& Value)>;

  // SessionToUse is borrowed and outlives the services.
  explicit TKDBLocalTableServices(TKDBLocalSessionManager* SessionToUse) : FSession(SessionToUse) {}
  TKDBLocalTableServices(const TKDBLocalTableServices&) = delete;
  TKDBLocalTableServices& operator=(const TKDBLocalTableServices&) = delete;

  // Filled by the statement evaluator once it binds column values.
  TEvaluateHook OnEvaluateExpression;
  TTriggerHook OnExecuteTriggerBody;
  TComputedHook OnEvaluateComputedColumn;

  void EvaluateExpression(TKDBTableExpressionKind Kind, TKDBCatalogExpr& Expression, TKDBRowValues& Row,
                          TKDBValue& Target) override;
  void ExecuteTriggerBody(TKDBTrigger& Trigger, TKDBRowValues* OldRow, TKDBRowValues* NewRow) override;
  // In a copy of the evaluator's context, as the configuration's system user.
  void RunAsSystemUser(const std::function<void()>& Work) override;
  // 503 unless the user in effect holds Privilege on Object; objects that carry no privileges
  // pass.
  void CheckPrivilege(TKDBConfigObject& Object, int32_t Privilege, const KString& OperationText) override;
  void LogEvent(int32_t EventCategory, int32_t EventFunctionCode, int32_t EventErrorCode,
                const KString& EventDescription) override;
  TKDBComputedColumnEvaluator& ReadComputedColumnEvaluator() override { return *this; }
  void EvaluateComputedColumn(TKDBRowValues& Row, TKDBExprToken* Tokens, TKDBValue& Value) override;

 private:
  [[noreturn]] void RaiseNoEvaluator(KStringView What);

  TKDBLocalSessionManager* FSession;  // borrowed
};

}  // namespace kdb
