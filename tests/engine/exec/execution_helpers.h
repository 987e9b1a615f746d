// Execution layers a test hands its own sessions and evaluators, instead of registering anything
// for the process: the engine's own with the parts a test replaces (a handler, the executors),
// and one that runs nothing but the evaluator tables the test fills. What one test sets never
// reaches another test's sessions.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "engine/exec/kdbexec_services.h"
#include "engine/local/kdblocal_eval.h"
#include "engine/local/kdblocal_execution.h"
#include "engine/local/kdblocal_statement.h"
#include "tests/engine/local/local_helpers.h"

namespace kdb::testing {

// The engine's execution layer; Patch (when set) changes the tables each new evaluator gets,
// MakeExecutor (when set) makes every query and data-change executor instead.
class TPatchedExecution : public TKDBLocalExecutionServices {
 public:
  using TMakeExecutor = std::function<std::unique_ptr<TKDBStatementExecutor>(
      TKDBExecutedStatement Kind, TKDBLocalStatementManager& Manager, TKDBExprToken* Root)>;

  std::function<void(TKDBEvaluatorTables& Tables)> Patch;
  TMakeExecutor MakeExecutor;

  void AddEvaluatorTables(TKDBEvaluatorTables& Tables) override {
    TKDBLocalExecutionServices::AddEvaluatorTables(Tables);
    if (Patch) Patch(Tables);
  }
  std::unique_ptr<TKDBStatementExecutor> CreateStatementExecutor(TKDBExecutedStatement Kind,
                                                                 TKDBLocalStatementManager& Manager,
                                                                 TKDBExprToken* Root) override {
    if (MakeExecutor) return MakeExecutor(Kind, Manager, Root);
    return TKDBLocalExecutionServices::CreateStatementExecutor(Kind, Manager, Root);
  }
};

// No execution layer, but evaluators whose tables Fill sets (unset: every statement and every
// value class from outside the base evaluator is refused with 900).
class TTablesOnlyExecution : public TKDBNoExecutionServices {
 public:
  TTablesOnlyExecution() = default;
  explicit TTablesOnlyExecution(std::function<void(TKDBEvaluatorTables& Tables)> FillWith)
      : Fill(std::move(FillWith)) {}

  std::function<void(TKDBEvaluatorTables& Tables)> Fill;

  void AddEvaluatorTables(TKDBEvaluatorTables& Tables) override {
    if (Fill) Fill(Tables);
  }
};

// Holds the services ahead of the evaluator that borrows them.
struct TEngineExecutionHolder {
  TKDBLocalExecutionServices Execution;
};

// An evaluator without a session over the engine's execution layer, which it owns: the tables
// and query hooks a session's evaluator has.
class TEngineEvaluator : private TEngineExecutionHolder, public TKDBLocalExprEvaluator {
 public:
  explicit TEngineEvaluator(int32_t CharacterSet) : TKDBLocalExprEvaluator(CharacterSet, Execution) {}
};

// Full local sessions (LocalSessionsTest) running through the engine's execution layer.
class EngineSessionsTest : public LocalSessionsTest {
 protected:
  void SetUp() override {
    LocalSessionsTest::SetUp();
    Execution = &EngineExecution;
  }
  TKDBLocalExecutionServices EngineExecution;
};

}  // namespace kdb::testing
