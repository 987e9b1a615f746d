// The session and execution services a table manager is given, faked for storage tests: it
// records what it was asked, evaluates through a hook the test sets, runs trigger bodies and
// WHEN conditions that a test scripts per trigger name, keeps a user in effect that
// RunAsSystemUser switches and restores, and refuses the privileges a test lists.
#pragma once

#include <exception>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/base/kdbcompressmgr.h"
#include "engine/base/kdbenginemgr_settings.h"
#include "engine/base/kdberror.h"
#include "engine/base/kdbstring.h"
#include "engine/catalog/kdbconfig_trigger.h"
#include "engine/storage/kdbstorage_services.h"

namespace kdb::testing {

// What a scripted trigger body does: it reads and writes the run's rows and answers through
// Outcome's Retry and Aborted flags (the fake sets Fired).
using TriggerBody = std::function<void(const TKDBTriggerRun& Run, TKDBTriggerOutcome& Outcome)>;
// A scripted WHEN condition: True fires, False and NULL (std::nullopt is not used; answer
// False) do not.
using TriggerCondition = std::function<bool(const TKDBTriggerRun& Run)>;

class FakeTableManagerServices : public TKDBTableManagerServices, public TKDBComputedColumnEvaluator {
 public:
  using TEvaluateHook = std::function<void(TKDBRowValues& Row, TKDBValue& Target)>;

  // One trigger run as the fake saw it.
  struct TriggerCall {
    std::string Name;
    int32_t OperationType = 0;
    TKDBRowValues* OldRow = nullptr;
    TKDBRowValues* NewRow = nullptr;
    int32_t ErrorCode = 0;  // the offered error's code; 0 for none
    bool Fired = false;
    KString User;  // the user in effect while it ran
    bool LoadingUpdates = false;
  };

  void EvaluateExpression(TKDBTableExpressionKind Kind, TKDBCatalogExpr&, TKDBRowValues& Row,
                          TKDBValue& Target) override {
    Expressions.push_back(Kind);
    if (Evaluate) Evaluate(Row, Target);
  }
  void InitializeExpression(TKDBCatalogExpr& Expression) override { Initialized.push_back(&Expression); }
  void ResetExpression(TKDBCatalogExpr& Expression) noexcept override { Resets.push_back(&Expression); }
  TKDBTriggerOutcome RunTrigger(TKDBTrigger& Trigger, const TKDBTriggerRun& Run) override {
    std::string name = ToUtf8(Trigger.ReadName());
    TriggerCall call{
        name,  Run.OperationType, Run.OldRow,        Run.NewRow, Run.Error ? Run.Error->ErrorCode() : 0,
        false, CurrentUser,       Run.LoadingUpdates};
    TKDBTriggerOutcome outcome;
    auto condition = Conditions.find(name);
    bool fires = condition == Conditions.end() || condition->second(Run);
    if (fires) {
      outcome.Fired = true;
      call.Fired = true;
      Calls.push_back(call);
      auto body = Bodies.find(name);
      if (body != Bodies.end()) body->second(Run, outcome);
    } else {
      Calls.push_back(call);
    }
    return outcome;
  }
  TKDBComputedColumnEvaluator& ReadComputedColumnEvaluator() override { return *this; }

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
    Privileges.push_back(Privilege);
    if (Refused.count(Privilege) > 0 && CurrentUser != u"System")
      throw EKDBException(
          503,
          FormatText(u"The current user does not have the proper privileges to perform this operation (%s)",
                     {OperationText}));
  }
  KString GetEffectiveUserName() override { return CurrentUser; }

  void LogEvent(int32_t EventCategory, int32_t EventFunctionCode, int32_t EventErrorCode,
                const KString& EventDescription) override {
    Events.push_back(IntToKStr(EventCategory) + u"/" + IntToKStr(EventFunctionCode) + u"/" +
                     IntToKStr(EventErrorCode) + u" " + EventDescription);
  }
  void LogException(const std::exception& E, int32_t FunctionCode) noexcept override {
    auto* engine = dynamic_cast<const EKDBException*>(&E);
    LoggedExceptions.emplace_back(FunctionCode, engine != nullptr ? engine->ErrorCode() : 9999);
  }
  void StartProgress() override {
    ++ProgressDepth;
    ++ProgressStarts;
  }
  bool SetProgress(int32_t PercentDone) override {
    Progress.push_back(PercentDone);
    return ContinueProgress;
  }
  bool CheckProgressInterval(int32_t PercentDone) override { return SetProgress(PercentDone); }
  void EndProgress() noexcept override { --ProgressDepth; }
  void StatusMessage(const KString& Msg, bool) override { Statuses.push_back(Msg); }
  void LogMessage(const KString& Msg) override { Logs.push_back(Msg); }
  void AlterStatusMessage(int32_t, TKDBConfigObject&, const KString& Detail) override {
    Statuses.push_back(Detail);
  }
  void VerifyStatusMessage(int32_t, TKDBConfigObject&, const KString& Detail) override {
    Statuses.push_back(Detail);
  }

  bool ReadKeepTablesOpen() override { return KeepTablesOpen; }
  bool ReadFlushWrites() override { return FlushWrites; }
  TKDBRowLockProtocol ReadRowLockProtocol() override { return RowLockProtocol; }
  int32_t ReadRowLockRetries() override { return RowLockRetries; }
  int32_t ReadRowLockWait() override { return RowLockWait; }
  bool ReadDetectRowChanges() override { return DetectRowChanges; }
  int32_t ReadCharacterSet() override { return CharacterSet; }
  const TKDBEngineManagerSettings& ReadSettings() override { return Settings; }
  TKDBCompressionManager& ReadCompressionManager() override { return Compression; }
  void Sleep(int32_t Milliseconds) override { Sleeps.push_back(Milliseconds); }
  int64_t GetNextTimeStamp() override { return ++TimeStamp; }
  void RefreshConfiguration(bool) override { ++ConfigurationRefreshes; }
  void LoadConfigurationTable(TKDBVirtualTableManager&) override { ++ConfigurationLoads; }

  // Computed columns evaluate through the same hook.
  void EvaluateComputedColumn(TKDBRowValues& Row, TKDBExprToken*, TKDBValue& Value) override {
    ++ComputedEvaluations;
    if (Evaluate) Evaluate(Row, Value);
  }

  // The names of the triggers that fired, in order.
  std::vector<std::string> FiredNames() const {
    std::vector<std::string> names;
    for (const TriggerCall& call : Calls)
      if (call.Fired) names.push_back(call.Name);
    return names;
  }

  TEvaluateHook Evaluate;
  std::map<std::string, TriggerBody> Bodies;           // by trigger name
  std::map<std::string, TriggerCondition> Conditions;  // by trigger name; none: fires
  KString CurrentUser = u"Admin";
  std::set<int32_t> Refused;  // privileges the user in effect lacks
  std::vector<TKDBTableExpressionKind> Expressions;
  std::vector<TKDBCatalogExpr*> Initialized;
  std::vector<TKDBCatalogExpr*> Resets;
  std::vector<TriggerCall> Calls;
  std::vector<int32_t> Privileges;
  std::vector<KString> Events;
  std::vector<std::pair<int32_t, int32_t>> LoggedExceptions;  // (function code, error code)
  std::vector<int32_t> Progress;
  std::vector<KString> Statuses;
  std::vector<KString> Logs;
  std::vector<int32_t> Sleeps;
  int32_t ComputedEvaluations = 0;
  int32_t ProgressDepth = 0;
  int32_t ProgressStarts = 0;
  int32_t ConfigurationRefreshes = 0;
  int32_t ConfigurationLoads = 0;
  bool ContinueProgress = true;
  bool KeepTablesOpen = false;
  bool FlushWrites = false;
  TKDBRowLockProtocol RowLockProtocol = rpPessimistic;
  int32_t RowLockRetries = 15;
  int32_t RowLockWait = 100;
  bool DetectRowChanges = false;
  int32_t CharacterSet = CharacterSetAnsi;
  int64_t TimeStamp = 0;
  TKDBEngineManagerSettings Settings{nullptr};
  TKDBCompressionManager Compression;
};

}  // namespace kdb::testing
