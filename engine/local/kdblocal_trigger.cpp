// Triggers run through the session's evaluator: the condition and body trees are prepared in a
// context of the trigger's database, and a firing binds OldRow and NewRow, evaluates the WHEN
// condition and runs the body as a routine body. A firing inside a firing of the same trigger
// keeps the outer one's row variables on the value stack and its expression values aside.
#include "engine/local/kdblocal_trigger.h"

#include <vector>

#include "engine/base/kdberror.h"
#include "engine/base/kdbstring.h"
#include "engine/catalog/kdbconfig_trigger.h"
#include "engine/local/kdblocal_database.h"
#include "engine/local/kdblocal_procedure.h"
#include "engine/local/kdblocal_steps.h"
#include "engine/local/kdblocal_tableexpr.h"
#include "engine/sql/kdbexpr_parser.h"

namespace kdb {

namespace {

// The two row variables of a trigger body: OldRow has TokenID 0, NewRow 1.
constexpr int32_t OldRowVariable = 0;
constexpr int32_t NewRowVariable = 1;

// The trigger's condition tree when it has a WHEN text, else null.
TKDBExprToken* ConditionTokens(TKDBTrigger& Trigger) {
  TKDBTriggerExpr* condition = Trigger.ReadConditionExpr();
  return condition != nullptr && !condition->ReadExpression().empty() ? condition->ReadTokens() : nullptr;
}

}  // namespace

TKDBTrigger* TKDBLocalTriggers::TriggerOf(TKDBCatalogExpr& Expression) {
  if (dynamic_cast<TKDBTriggerExpr*>(&Expression) == nullptr &&
      dynamic_cast<TKDBTriggerRoutine*>(&Expression) == nullptr)
    return nullptr;
  return dynamic_cast<TKDBTrigger*>(Expression.ReadParent());
}

TKDBLocalExprEvaluator& TKDBLocalTriggers::Evaluator() {
  TKDBLocalExprEvaluator* evaluator = FSession->ReadEvaluator();
  if (evaluator == nullptr)
    throw EKDBException(
        9999,
        u"The trigger cannot be evaluated: no statement evaluator is connected (the session is not open)");
  return *evaluator;
}

TKDBLocalDatabaseManager* TKDBLocalTriggers::DatabaseOf(TKDBTrigger& Trigger) {
  return FindSessionDatabase(*FSession, Trigger.ReadCatalog());
}

void TKDBLocalTriggers::InitializeTree(TPrepared& Prepared, TKDBCatalogExpr& Expression) {
  TKDBLocalExprEvaluator& evaluator = Evaluator();
  FSession->RunAsSystemUser([&] {
    if (!Expression.ReadCompiled()) Expression.Compile();
    TKDBContextScope scope(evaluator, *Prepared.Context);
    TKDBEvaluatorContext* installed = evaluator.ReadContext();
    // A USE in the body switches the installed copy while the tree is prepared; the copy goes
    // with the scope, so its database is given back here.
    TKDBFirstFailure steps;
    steps.Run([&] { evaluator.Initialize(Expression.ReadTokens()); });
    steps.Run([&] { installed->RestoreDatabaseManager(); });
    steps.Raise();
  });
  if (dynamic_cast<TKDBTriggerRoutine*>(&Expression) != nullptr) Prepared.Body = Expression.ReadTokens();
}

TKDBLocalTriggers::TPrepared& TKDBLocalTriggers::Prepared(TKDBTrigger& Trigger) {
  auto found = FTriggers.find(&Trigger);
  if (found != FTriggers.end()) return found->second;
  TKDBLocalDatabaseManager* database = DatabaseOf(Trigger);
  if (database == nullptr)
    throw EKDBException(9999, FormatText(u"An error occurred with the %s %s (%s)",
                                         {Trigger.ReadTypeName(), Trigger.ReadName(),
                                          u"The trigger's database is not open in this session"}));
  TPrepared prepared;
  prepared.Database = database;
  prepared.Context = std::make_unique<TKDBEvaluatorContext>();
  BindDatabaseContext(*prepared.Context, database);
  return FTriggers.emplace(&Trigger, std::move(prepared)).first->second;
}

void TKDBLocalTriggers::Initialize(TKDBCatalogExpr& Expression) {
  TKDBTrigger* trigger = TriggerOf(Expression);
  // A table of a database this session has not registered prepares its triggers at their
  // first run, which then says why it cannot.
  if (trigger == nullptr || DatabaseOf(*trigger) == nullptr) return;
  const bool known = FTriggers.count(trigger) > 0;
  TPrepared& prepared = Prepared(*trigger);
  try {
    InitializeTree(prepared, Expression);
  } catch (...) {
    if (!known) FTriggers.erase(trigger);
    throw;
  }
}

void TKDBLocalTriggers::Reset(TKDBCatalogExpr& Expression) noexcept {
  TKDBTrigger* trigger = TriggerOf(Expression);
  if (trigger == nullptr) return;
  auto found = FTriggers.find(trigger);
  if (found == FTriggers.end()) return;
  try {
    if (TKDBLocalExprEvaluator* evaluator = FSession->ReadEvaluator()) {
      TKDBContextScope scope(*evaluator, *found->second.Context);
      evaluator->Reset(Expression.ReadTokens());
    }
  } catch (...) {
    // Freeing run-time values has nothing to report to a table manager that is finishing.
  }
  // The table manager resets the body last: the trigger is done with.
  if (dynamic_cast<TKDBTriggerRoutine*>(&Expression) != nullptr) FTriggers.erase(found);
}

bool TKDBLocalTriggers::ConditionHolds(TKDBExprToken* Condition) {
  if (Condition == nullptr) return true;
  TKDBLocalExprEvaluator& evaluator = Evaluator();
  evaluator.Evaluate(Condition);
  TKDBValue* value = Condition->ReadValue();
  // A NULL condition does not fire.
  return value != nullptr && !value->ReadNull() && value->ReadAsBoolean();
}

TKDBTriggerOutcome TKDBLocalTriggers::Run(TKDBTrigger& Trigger, const TKDBTriggerRun& Run) {
  TKDBNestedActivation nesting(*FSession);
  TKDBLocalExprEvaluator& evaluator = Evaluator();
  auto found = FTriggers.find(&Trigger);
  const bool known = found != FTriggers.end() && found->second.Body != nullptr &&
                     found->second.Body == Trigger.ReadDefinition()->ReadTokens();
  // An entry for a body that is gone (the trigger compiled afresh) is of no use any more.
  if (!known && found != FTriggers.end() && found->second.Activations == 0) FTriggers.erase(found);
  TPrepared& prepared = Prepared(Trigger);
  if (!known) {
    // Prepared here for the first time: the table manager resets both trees when it is done.
    const bool hasCondition =
        Trigger.ReadConditionExpr() != nullptr && !Trigger.ReadConditionExpr()->ReadExpression().empty();
    try {
      if (hasCondition) InitializeTree(prepared, *Trigger.ReadConditionExpr());
      InitializeTree(prepared, *Trigger.ReadDefinition());
    } catch (...) {
      if (hasCondition) Reset(*Trigger.ReadConditionExpr());
      Reset(*Trigger.ReadDefinition());
      throw;
    }
  }
  TKDBExprToken* body = Trigger.ReadDefinition()->ReadTokens();
  TKDBExprToken* condition = ConditionTokens(Trigger);
  if (body == nullptr) RaiseStatementNotSupported(nullptr);

  // A firing from inside a firing of this trigger: the outer one's expressions keep their
  // values for when it goes on.
  std::unique_ptr<TKDBActivationValues> outerBody;
  std::unique_ptr<TKDBActivationValues> outerCondition;
  if (prepared.Activations > 0) {
    outerBody = std::make_unique<TKDBActivationValues>(body);
    if (condition != nullptr) outerCondition = std::make_unique<TKDBActivationValues>(condition);
  }
  TKDBTriggerOutcome outcome;
  {
    TKDBActivationScope activation(prepared.Activations);
    TKDBContextScope scope(evaluator, *prepared.Context);
    TKDBEvaluatorContext& context = *evaluator.ReadContext();
    context.FLoadingUpdates = Run.LoadingUpdates;
    context.FOperationType = static_cast<TKDBTableOperation>(Run.OperationType);
    context.FCurException = Run.Error;

    // OldRow and NewRow of this activation; the outer activation's wait on the value stack.
    std::vector<TKDBExprToken*> rows;
    TKDBExprToken* variables = body->ReadArgument(RoutineRowVariablesSlot);
    for (int32_t index = 0; variables != nullptr && index < variables->ReadNumArguments(); ++index)
      if (TKDBExprToken* variable = variables->ReadArgument(index)) rows.push_back(variable);
    size_t pushed = 0;
    TKDBFirstFailure steps;
    steps.Run([&] {
      for (TKDBExprToken* variable : rows) {
        evaluator.PushTokenValue(variable);
        ++pushed;
        evaluator.EnsureValue(variable);
        auto* bindable = dynamic_cast<TKDBRowBindableValue*>(variable->ReadValue());
        if (bindable == nullptr) RaiseStatementNotSupported(variable);
        const int32_t kind = variable->ReadTokenID();
        bindable->BindRow(kind == OldRowVariable   ? Run.OldRow
                          : kind == NewRowVariable ? Run.NewRow
                                                   : nullptr);
      }
      if (!ConditionHolds(condition)) return;
      evaluator.ExecuteRoutineBody(body);
      outcome.Fired = true;
      outcome.Retry = context.FRetryAfterException;
      outcome.Aborted = context.FAborted;
    });
    // NewRow first, then OldRow: the reverse of the pushes.
    while (pushed > 0) steps.Run([&] { evaluator.PopTokenValue(rows[--pushed]); });
    if (outerBody) outerBody->Restore();
    if (outerCondition) outerCondition->Restore();
    steps.Raise();
  }
  return outcome;
}

}  // namespace kdb
