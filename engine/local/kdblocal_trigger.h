// Triggers of a session's tables at run time: a trigger's WHEN condition and SQL body are
// prepared in the evaluator while its table manager is in use, and each firing runs them with
// OldRow and NewRow bound to the rows the table's operation hands over. Every activation, a
// trigger fired again from inside its own body included, has its own row variables, variables
// and expression values.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "engine/local/kdblocal_eval.h"
#include "engine/storage/kdbstorage_services.h"

namespace kdb {

class TKDBCatalogExpr;
class TKDBLocalDatabaseManager;
class TKDBLocalSessionManager;
class TKDBTrigger;

// The triggers of one session that its table managers have prepared.
//
// States of one trigger: unknown -> prepared (Initialize of its condition or body, or its first
// Run: the trees' run-time values made in a context bound to the trigger's database) -> run any
// number of times, nested runs included -> forgotten when its body is reset (the table manager
// resets the condition first and the body last when it is done with the trigger). Invariant:
// FTriggers holds exactly the triggers with a prepared condition or body; each entry's
// Activations counts the runs of that trigger under way.
class TKDBLocalTriggers : public TKDBBaseObject {
 public:
  // Borrowed; the session outlives the list.
  explicit TKDBLocalTriggers(TKDBLocalSessionManager* SessionToUse) : FSession(SessionToUse) {}
  ~TKDBLocalTriggers() override = default;
  TKDBLocalTriggers(const TKDBLocalTriggers&) = delete;
  TKDBLocalTriggers& operator=(const TKDBLocalTriggers&) = delete;

  // Whether Expression is a trigger's condition or body; its trigger (borrowed) when it is.
  static TKDBTrigger* TriggerOf(TKDBCatalogExpr& Expression);
  // Prepares or frees the run-time values of a trigger's condition or body; Reset never raises.
  void Initialize(TKDBCatalogExpr& Expression);
  void Reset(TKDBCatalogExpr& Expression) noexcept;
  // Runs Trigger once for Run's operation: the condition (when it has one) and, when it holds,
  // the body. The body's RETRY and ABORT come back in the outcome; failures pass on.
  TKDBTriggerOutcome Run(TKDBTrigger& Trigger, const TKDBTriggerRun& Run);

 private:
  struct TPrepared {
    TKDBLocalDatabaseManager* Database = nullptr;  // borrowed: the trigger's database
    std::unique_ptr<TKDBEvaluatorContext> Context;
    // The body tree that was prepared; a trigger compiled afresh since is prepared again.
    TKDBExprToken* Body = nullptr;  // borrowed from the trigger
    int32_t Activations = 0;
  };

  TKDBLocalExprEvaluator& Evaluator();
  // The open database whose catalog holds Trigger; 9999 when none is open.
  TKDBLocalDatabaseManager* DatabaseOf(TKDBTrigger& Trigger);
  TPrepared& Prepared(TKDBTrigger& Trigger);
  void InitializeTree(TPrepared& Prepared, TKDBCatalogExpr& Expression);
  bool ConditionHolds(TKDBExprToken* Condition);

  TKDBLocalSessionManager* FSession;  // borrowed
  std::map<TKDBTrigger*, TPrepared> FTriggers;
};

}  // namespace kdb
