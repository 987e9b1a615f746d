// The narrow way a table manager reaches the session and execution layers above it. Storage sits
// below execution and cannot run SQL, switch users or write the engine log itself: it asks
// through TKDBTableManagerServices, which the local session layer implements (and storage tests
// fake). Nothing here may call back into the table manager that asked, beyond the row it hands
// over, so the layering stays one-way.
#pragma once

#include <cstdint>
#include <functional>

#include "engine/base/kdbrow.h"

namespace kdb {

class TKDBCatalogExpr;
class TKDBConfigObject;
class TKDBTrigger;

// What a table manager evaluates over a row: a column's default (on insert, for a NULL value),
// a generated column's value, or a check constraint's condition.
enum TKDBTableExpressionKind : int32_t { tekDefault, tekGenerated, tekCheck };

// The session and execution services of one table manager, borrowed from its session for the
// manager's life. Every operation runs on the session's thread; an operation that fails raises
// the engine error of the layer that failed and leaves the session as it found it (evaluation
// context, user in effect).
class TKDBTableManagerServices {
 public:
  virtual ~TKDBTableManagerServices() = default;

  // Evaluates Expression with Row as the evaluation context's current row into Target, in a
  // copy of the context that is restored on every path. A check's Target is Boolean; a NULL
  // result passes the check, which is the caller's decision.
  virtual void EvaluateExpression(TKDBTableExpressionKind Kind, TKDBCatalogExpr& Expression,
                                  TKDBRowValues& Row, TKDBValue& Target) = 0;
  // Runs the body of Trigger (its timing, type and WHEN condition were decided by the caller)
  // with OldRow and NewRow as its OLD and NEW rows; either is null where the action has none.
  // Borrowed for the call only.
  virtual void ExecuteTriggerBody(TKDBTrigger& Trigger, TKDBRowValues* OldRow, TKDBRowValues* NewRow) = 0;
  // Runs Work as the configuration's System user in a copy of the evaluation context; the user
  // in effect and the context are restored on every path, and a failure of Work passes through.
  virtual void RunAsSystemUser(const std::function<void()>& Work) = 0;
  // Error 503 "The current user does not have the proper privileges to perform this operation
  // (<OperationText>)" unless the user in effect holds Privilege (0 Select .. 10 Execute) on
  // Object.
  virtual void CheckPrivilege(TKDBConfigObject& Object, int32_t Privilege, const KString& OperationText) = 0;
  // One engine log event: category 1 is a warning; function codes name the operation (123
  // "Open Table").
  virtual void LogEvent(int32_t EventCategory, int32_t EventFunctionCode, int32_t EventErrorCode,
                        const KString& EventDescription) = 0;
  // The evaluator the table manager binds to its rows for their computed columns; borrowed for
  // the life of these services.
  virtual TKDBComputedColumnEvaluator& ReadComputedColumnEvaluator() = 0;
};

}  // namespace kdb
