// The session and execution services a table manager is given, faked for storage tests: it
// records what it was asked, evaluates through a hook the test sets, keeps a user in effect that
// RunAsSystemUser switches and restores, and refuses the privileges a test lists.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/base/kdberror.h"
#include "engine/base/kdbstring.h"
#include "engine/storage/kdbstorage_services.h"

namespace kdb::testing {

class FakeTableManagerServices : public TKDBTableManagerServices, public TKDBComputedColumnEvaluator {
 public:
  using TEvaluateHook = std::function<void(TKDBRowValues& Row, TKDBValue& Target)>;

  void EvaluateExpression(TKDBTableExpressionKind Kind, TKDBCatalogExpr&, TKDBRowValues& Row,
                          TKDBValue& Target) override {
    Expressions.push_back(Kind);
    if (Evaluate) Evaluate(Row, Target);
  }
  void ExecuteTriggerBody(TKDBTrigger&, TKDBRowValues* OldRow, TKDBRowValues* NewRow) override {
    Triggers.emplace_back(OldRow, NewRow);
  }
  void RunAsSystemUser(const std::function<void()>& Work) override {
    KString previous = std::exchange(CurrentUser, u"System");
    try {
      Work();
    } catch (...) {
      CurrentUser = previous;
      throw;
    }
    CurrentUser = previous;
  }
  void CheckPrivilege(TKDBConfigObject&, int32_t Privilege, const KString& OperationText) override {
    if (Refused.count(Privilege) > 0 && CurrentUser != u"System")
      throw EKDBException(
          503,
          FormatText(u"The current user does not have the proper privileges to perform this operation (%s)",
                     {OperationText}));
  }
  void LogEvent(int32_t EventCategory, int32_t EventFunctionCode, int32_t EventErrorCode,
                const KString& EventDescription) override {
    Events.push_back(IntToKStr(EventCategory) + u"/" + IntToKStr(EventFunctionCode) + u"/" +
                     IntToKStr(EventErrorCode) + u" " + EventDescription);
  }
  TKDBComputedColumnEvaluator& ReadComputedColumnEvaluator() override { return *this; }

  // Computed columns evaluate through the same hook.
  void EvaluateComputedColumn(TKDBRowValues& Row, TKDBExprToken*, TKDBValue& Value) override {
    ++ComputedEvaluations;
    if (Evaluate) Evaluate(Row, Value);
  }

  TEvaluateHook Evaluate;
  KString CurrentUser = u"Admin";
  std::set<int32_t> Refused;  // privileges the user in effect lacks
  std::vector<TKDBTableExpressionKind> Expressions;
  std::vector<std::pair<TKDBRowValues*, TKDBRowValues*>> Triggers;
  std::vector<KString> Events;
  int32_t ComputedEvaluations = 0;
};

}  // namespace kdb::testing
