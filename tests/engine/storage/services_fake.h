// The session and execution services a table manager is given, faked for storage tests: it
// records what it was asked, evaluates through a hook the test sets, runs trigger bodies and
// WHEN conditions that a test scripts per trigger name, keeps a user in effect that
// RunAsSystemUser switches and restores, and refuses the privileges a test lists. Without a
// hook, expressions are evaluated from their text by TextExpressions.
#pragma once

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/base/kdbcompressmgr.h"
#include "engine/base/kdbenginemgr_settings.h"
#include "engine/base/kdberror.h"
#include "engine/base/kdbstring.h"
#include "engine/base/kdbstring_collation.h"
#include "engine/base/kdbtypefunc.h"
#include "engine/base/kdbvalue.h"
#include "engine/catalog/kdbconfig_trigger.h"
#include "engine/sql/kdbexpr_compiled.h"
#include "engine/storage/kdbstorage_services.h"

namespace kdb::testing {

// The expression forms the storage tests write, evaluated from their text: NULL, TRUE, FALSE,
// an integer, a 'text' literal, a column (Name, or NewRow.Name / OldRow.Name in a trigger), or
// two of those compared with =, <>, <, <=, >, >= (NULL when either side is NULL). Anything else
// raises 100, so that a test never passes on an expression the fake misread.
class TextExpressions {
 public:
  // Evaluates Text over NewRow (also the row of unqualified columns) and OldRow into Target.
  static void Evaluate(const KString& Text, TKDBRowValues* NewRow, TKDBRowValues* OldRow, TKDBValue& Target) {
    KString left, op, right;
    if (!SplitComparison(Text, left, op, right)) {
      Operand value = Resolve(Trim(Text), NewRow, OldRow);
      if (value.Get() == nullptr || value.Get()->ReadNull())
        Target.WriteNull(true);
      else
        Target.WriteAsString(value.Get()->ReadAsString());
      return;
    }
    Operand a = Resolve(Trim(left), NewRow, OldRow);
    Operand b = Resolve(Trim(right), NewRow, OldRow);
    if (a.Get() == nullptr || b.Get() == nullptr || a.Get()->ReadNull() || b.Get()->ReadNull()) {
      Target.WriteNull(true);
      return;
    }
    int32_t order = a.Get()->Compare(*b.Get(), 0, false, a.Get()->ReadCollation());
    bool holds = op == u"="    ? order == 0
                 : op == u"<>" ? order != 0
                 : op == u"<"  ? order < 0
                 : op == u"<=" ? order <= 0
                 : op == u">"  ? order > 0
                               : order >= 0;
    Target.WriteAsBoolean(holds);
  }
  // Whether Text is True (a NULL or False result does not hold).
  static bool Holds(const KString& Text, TKDBRowValues* NewRow, TKDBRowValues* OldRow) {
    TKDBContainedValue result(CharacterSetUnicode);
    result.WriteDataType(DataTypeBoolean);
    Evaluate(Text, NewRow, OldRow, result);
    return !result.ReadNull() && result.ReadAsBoolean();
  }

 private:
  // A row's value (borrowed) or a literal (owned); null for NULL.
  struct Operand {
    TKDBValue* Borrowed = nullptr;
    std::unique_ptr<TKDBContainedValue> Owned;
    TKDBValue* Get() const { return Owned ? Owned.get() : Borrowed; }
  };
  [[noreturn]] static void Refuse(const KString& Text) {
    throw EKDBException(100, u"The test evaluator cannot read \"" + Text + u"\"");
  }
  static KString Trim(KStringView Text) {
    size_t first = Text.find_first_not_of(u' ');
    size_t last = Text.find_last_not_of(u' ');
    return first == KStringView::npos ? KString() : KString(Text.substr(first, last - first + 1));
  }
  static bool SplitComparison(const KString& Text, KString& Left, KString& Op, KString& Right) {
    bool quoted = false;
    for (size_t index = 0; index < Text.size(); ++index) {
      char16_t c = Text[index];
      if (c == u'\'') quoted = !quoted;
      if (quoted || (c != u'=' && c != u'<' && c != u'>')) continue;
      size_t length = index + 1 < Text.size() && (Text[index + 1] == u'=' || Text[index + 1] == u'>') ? 2 : 1;
      Left = Text.substr(0, index);
      Op = Text.substr(index, length);
      Right = Text.substr(index + length);
      return true;
    }
    return false;
  }
  static std::unique_ptr<TKDBContainedValue> Literal(int32_t DataType) {
    auto value = std::make_unique<TKDBContainedValue>(CharacterSetUnicode);
    value->WriteDataType(DataType);
    if (DataType == DataTypeCharacter) value->WriteSubType(SubTypeVarying);
    return value;
  }
  static Operand Resolve(const KString& Text, TKDBRowValues* NewRow, TKDBRowValues* OldRow) {
    Operand operand;
    KString upper = UpperCaseText(Text);
    if (Text.empty()) Refuse(Text);
    if (upper == u"NULL") return operand;
    if (upper == u"TRUE" || upper == u"FALSE") {
      operand.Owned = Literal(DataTypeBoolean);
      operand.Owned->WriteAsBoolean(upper == u"TRUE");
    } else if (Text.front() == u'\'' && Text.size() >= 2 && Text.back() == u'\'') {
      operand.Owned = Literal(DataTypeCharacter);
      operand.Owned->WriteAsString(Text.substr(1, Text.size() - 2));
    } else if (Text.find_first_not_of(u"-0123456789") == KString::npos) {
      operand.Owned = Literal(DataTypeInteger);
      operand.Owned->WriteAsString(Text);
    } else {
      TKDBRowValues* row = NewRow;
      KString name = Text;
      if (upper.rfind(u"OLDROW.", 0) == 0 || upper.rfind(u"NEWROW.", 0) == 0) {
        row = upper[0] == u'O' ? OldRow : NewRow;
        name = Text.substr(7);
      }
      if (row == nullptr) Refuse(Text);
      const TKDBRowLayout& columns = row->ReadColumns();
      for (int32_t index = 0; index < columns.ReadCount() && operand.Borrowed == nullptr; ++index)
        if (UpperCaseText(columns.GetColumn(index)->ReadName()) == UpperCaseText(name))
          operand.Borrowed = row->GetValue(index);
      if (operand.Borrowed == nullptr) Refuse(Text);
    }
    return operand;
  }
};

// What a scripted trigger body does: it reads and writes the run's rows and answers through
// Outcome's Retry and Aborted flags (the fake sets Fired).
using TriggerBody = std::function<void(const TKDBTriggerRun& Run, TKDBTriggerOutcome& Outcome)>;
// A scripted WHEN condition, in place of the trigger's condition text: True fires.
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

  void EvaluateExpression(TKDBTableExpressionKind Kind, TKDBCatalogExpr& Expression, TKDBRowValues& Row,
                          TKDBValue& Target) override {
    Expressions.push_back(Kind);
    if (Evaluate)
      Evaluate(Row, Target);
    else
      TextExpressions::Evaluate(Expression.ReadExpression(), &Row, nullptr, Target);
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
    const KString& when = Trigger.ReadConditionExpr()->ReadExpression();
    bool fires = condition != Conditions.end() ? condition->second(Run)
                 : when.empty()                ? true
                                               : TextExpressions::Holds(when, Run.NewRow, Run.OldRow);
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
  void CheckPrivilege(TKDBPrivilegedConfigObject&, int32_t Privilege, const KString& OperationText) override {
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
  uint32_t ReadProgressInterval() override { return 0; }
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
  std::map<std::string, TriggerCondition> Conditions;  // by trigger name; none: the WHEN text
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
