// The session side of what a table manager asks of the layers above it: running as the system
// user, the effective user's name, privilege checks, log events and failures, progress, status
// and log messages, the session's settings and the Configuration tables. Triggers, column
// defaults, generated and computed columns and check conditions run through the session's
// evaluator.
#pragma once

#include <functional>
#include <memory>

#include "engine/local/kdblocal_session.h"
#include "engine/local/kdblocal_tableexpr.h"
#include "engine/local/kdblocal_trigger.h"
#include "engine/storage/kdbstorage_services.h"

namespace kdb {

class TKDBLocalTableServices final : public TKDBTableManagerServices, public TKDBComputedColumnEvaluator {
 public:
  using TEvaluateHook = std::function<void(TKDBTableExpressionKind Kind, TKDBCatalogExpr& Expression,
                                           TKDBRowValues& Row, TKDBValue& Target)>;
  using TExpressionHook = std::function<void(TKDBCatalogExpr& Expression)>;
  using TTriggerHook = std::function<TKDBTriggerOutcome(TKDBTrigger& Trigger, const TKDBTriggerRun& Run)>;
  using TComputedHook = std::function<void(TKDBRowValues& Row, TKDBExprToken* Tokens, TKDBValue& Value)>;

  // SessionToUse is borrowed and outlives the services.
  explicit TKDBLocalTableServices(TKDBLocalSessionManager* SessionToUse);
  ~TKDBLocalTableServices() override;
  TKDBLocalTableServices(const TKDBLocalTableServices&) = delete;
  TKDBLocalTableServices& operator=(const TKDBLocalTableServices&) = delete;

  // Replace the session's evaluator for tests that watch what a table asks. Without them a
  // trigger's condition and body and a table's expressions are prepared, run and evaluated in
  // the session's evaluator.
  TEvaluateHook OnEvaluateExpression;
  TExpressionHook OnInitializeExpression;
  TExpressionHook OnResetExpression;
  TTriggerHook OnRunTrigger;
  TComputedHook OnEvaluateComputedColumn;
  // The wait between two tries of a row lock; the environment's sleep when empty.
  std::function<void(int32_t Milliseconds)> OnSleep;

  // ---- Evaluation --------------------------------------------------------------------------
  void EvaluateExpression(TKDBTableExpressionKind Kind, TKDBCatalogExpr& Expression, TKDBRowValues& Row,
                          TKDBValue& Target) override;
  void InitializeExpression(TKDBCatalogExpr& Expression) override;
  void ResetExpression(TKDBCatalogExpr& Expression) noexcept override;
  TKDBTriggerOutcome RunTrigger(TKDBTrigger& Trigger, const TKDBTriggerRun& Run) override;
  TKDBComputedColumnEvaluator& ReadComputedColumnEvaluator() override { return *this; }
  void EvaluateComputedColumn(TKDBRowValues& Row, TKDBExprToken* Tokens, TKDBValue& Value) override;

  // ---- Users and privileges ----------------------------------------------------------------
  // In a copy of the evaluator's context, as the configuration's system user.
  void RunAsSystemUser(const std::function<void()>& Work) override;
  // 503 unless the user in effect holds Privilege on Object; objects that carry no privileges
  // pass.
  void CheckPrivilege(TKDBPrivilegedConfigObject& Object, int32_t Privilege,
                      const KString& OperationText) override;
  KString GetEffectiveUserName() override;

  // ---- Log, progress and messages ----------------------------------------------------------
  void LogEvent(int32_t EventCategory, int32_t EventFunctionCode, int32_t EventErrorCode,
                const KString& EventDescription) override;
  void LogException(const std::exception& E, int32_t FunctionCode) noexcept override;
  void StartProgress() override;
  bool SetProgress(int32_t PercentDone) override;
  bool CheckProgressInterval(int32_t PercentDone) override;
  uint32_t ReadProgressInterval() override { return FSession->ReadProgressInterval(); }
  void EndProgress() noexcept override;
  void StatusMessage(const KString& Msg, bool UserStatus) override;
  void LogMessage(const KString& Msg) override;
  void AlterStatusMessage(int32_t Phase, TKDBConfigObject& Object, const KString& Detail) override;
  void VerifyStatusMessage(int32_t Phase, TKDBConfigObject& Object, const KString& Detail) override;

  // ---- Session settings --------------------------------------------------------------------
  bool ReadKeepTablesOpen() override { return FSession->ReadKeepTablesOpen(); }
  bool ReadFlushWrites() override { return FSession->ReadFlushWrites(); }
  TKDBRowLockProtocol ReadRowLockProtocol() override { return FSession->ReadRowLockProtocol(); }
  int32_t ReadRowLockRetries() override { return FSession->ReadRowLockRetries(); }
  int32_t ReadRowLockWait() override { return FSession->ReadRowLockWait(); }
  bool ReadDetectRowChanges() override { return FSession->ReadDetectRowChanges(); }
  int32_t ReadCharacterSet() override { return FSession->ReadCharacterSet(); }
  const TKDBEngineManagerSettings& ReadSettings() override { return FSession->ReadSettings(); }
  TKDBCompressionManager& ReadCompressionManager() override;
  void Sleep(int32_t Milliseconds) override;
  int64_t GetNextTimeStamp() override;

  // ---- System information tables of the configuration database -----------------------------
  void RefreshConfiguration(bool LogEventsTable) override;
  void LoadConfigurationTable(TKDBVirtualTableManager& TableManager) override;

 private:
  TKDBLocalSessionManager* FSession;  // borrowed
  std::unique_ptr<TKDBLocalTriggers> FTriggers;
  std::unique_ptr<TKDBLocalTableExpressions> FExpressions;
};

}  // namespace kdb
