// The local evaluator and its evaluation context. The evaluator is the session's one statement
// executor; each caller (statement, procedure and script managers, table managers for their
// triggers and constraints, filters, jobs) owns a context and installs a copy of it for the
// length of its work with PushContext and PopContext, so nested evaluations never see each
// other's database, callbacks or flags. The statement handler tables come with the statement
// handlers; this unit holds the context, its stack and the stack of token values.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "engine/base/kdbdbmgr.h"
#include "engine/base/kdbrow.h"
#include "engine/base/kdbsessionmgr.h"
#include "engine/sql/kdbeval.h"

namespace kdb {

class TKDBVirtualTable;
class EKDBException;
// Object builders' classes.
class TKDBConfig;
class TKDBDatabaseContainer;
class TKDBUser;
class TKDBRole;
class TKDBStore;
class TKDBJob;
class TKDBColumn;
class TKDBBaseTable;
class TKDBConstraint;
class TKDBIndex;
class TKDBTrigger;
class TKDBRoutine;
class TKDBSchema;
class TKDBValue;
class TKDBView;
class TKDBLocalSessionManager;

enum TKDBEvaluationState : uint8_t { esRun, esStepOver, esStepInto, esStop };
enum TKDBTableOperation : uint8_t { toInsertRow, toUpdateRow, toDeleteRow, toLoadRow, toVerifyRow };

using TKDBUserStatusMessageEvent = std::function<void(const KString& StatusMessage, bool UserStatus)>;
// Called before each procedural statement (Failure null) and again with the failure when one
// fails. Both are borrowed for the call.
using TKDBEvaluatorNotificationEvent = std::function<void(TKDBExprToken* Token, const Exception* Failure)>;

// The state of one evaluation. It owns nothing: every reference is borrowed from its caller.
// A new context has every field zero, null or false.
class TKDBEvaluatorContext : public TKDBBaseObject {
 public:
  TKDBEvaluatorContext() = default;
  TKDBEvaluatorContext(const TKDBEvaluatorContext&) = delete;
  TKDBEvaluatorContext& operator=(const TKDBEvaluatorContext&) = delete;

  // Both database references become Manager.
  void SetDatabaseManager(TKDBDatabaseManager* Manager);
  void SetCurrentDatabaseManager(TKDBDatabaseManager* Manager) { FCurrentDatabaseManager = Manager; }
  // A database switched to by a statement is closed (without force) and the context returns
  // to the database it started with, also when closing fails (the failure passes on).
  void RestoreDatabaseManager();
  // Copies every field, the events included.
  void Assign(const TKDBEvaluatorContext& ContextToAssign);

  TKDBDatabaseManager* FDatabaseManager = nullptr;
  TKDBDatabaseManager* FCurrentDatabaseManager = nullptr;
  TKDBProgressEvent FOnProgress;
  TKDBUserStatusMessageEvent FOnStatusMessage;
  TKDBLogMessageEvent FOnLogMessage;
  TKDBEvaluatorNotificationEvent FOnNotification;
  bool FAborted = false;
  bool FStatementResult = false;
  TKDBEvaluationState FEvaluationState = esRun;
  bool FNotifyExceptions = false;
  const EKDBException* FCurException = nullptr;
  bool FRetryAfterException = false;
  bool FLoadingUpdates = false;
  bool FFoundErrors = false;
  TKDBTableOperation FOperationType = toInsertRow;
  TKDBVirtualTable* FCurrentTable = nullptr;
  TKDBRowValues* FCurrentRowValues = nullptr;
  TKDBRowValues* FResultRowValues = nullptr;
};

// The session's evaluator.
// Invariants: FContext is the context installed by the innermost PushContext and null outside
// any evaluation; every entry of FValueStack is a token value (possibly null) saved by
// PushTokenValue and not yet given back.
class TKDBLocalExprEvaluator : public TKDBExprEvaluator {
 public:
  explicit TKDBLocalExprEvaluator(int32_t CharacterSetToUse);
  // Frees the values still stacked; the context is never freed here.
  ~TKDBLocalExprEvaluator() override;

  // Borrowed; null outside any evaluation.
  TKDBEvaluatorContext* ReadContext() const { return FContext.get(); }
  int32_t ReadValueStackCount() const { return FValueStack->ReadCount(); }

  // Installs a copy of Context and answers the context it replaced; the caller hands that to
  // PopContext on every path.
  [[nodiscard]] std::unique_ptr<TKDBEvaluatorContext> PushContext(const TKDBEvaluatorContext& Context);
  // Frees the installed copy and puts Previous back.
  void PopContext(std::unique_ptr<TKDBEvaluatorContext> Previous);

  // Token's value (possibly null) goes onto the stack and the token is left without one, so a
  // new activation of a routine or trigger body gets fresh variables.
  void PushTokenValue(TKDBExprToken* Token);
  // Frees Token's value and gives it the topmost stacked one; nothing on an empty stack.
  void PopTokenValue(TKDBExprToken* Token);

  // Tells the installed context's notification handler about Token (Failure null before a
  // statement runs).
  void Notify(TKDBExprToken* Token, const Exception* Failure);

  // ---- Object builders (kdblocal_eval_builders.cpp) ---------------------------------------------
  // What a CREATE or ALTER statement says, copied from its parsed tree into the object the
  // session or database manager handed out; the expressions of the tree are evaluated here.
  // Every object a builder makes goes to its list, or is freed by the builder when a step
  // before that hand-over fails; objects are changed in place, so a failure half-way leaves the
  // object partly changed for the handler's Cancel. Table builders record in the table's alter
  // state what an ALTER TABLE must rebuild, name unnamed constraints and (for a new table) make
  // the indexes that enforce key constraints. All pointers are borrowed for the call.
  void BuildDatabase(TKDBDatabaseContainer* Database, TKDBExprToken* Statement);
  void BuildUser(TKDBUser* User, TKDBExprToken* Statement);
  void BuildRole(TKDBRole* Role, TKDBExprToken* Statement);
  void BuildStore(TKDBStore* Store, TKDBExprToken* Statement);
  void BuildJob(TKDBJob* Job, TKDBExprToken* Statement);
  // The collation Config names by CollationToken's name (401 when none), and the name's
  // _CI, _AI, _KI and _WI flags, set on the token.
  void ApplyCollationName(TKDBConfig& Config, TKDBExprToken* CollationToken);
  void BuildColumn(TKDBColumn* Column, TKDBExprToken* ColumnToken);
  void BuildColumnConstraints(TKDBBaseTable* Table, TKDBColumn* Column, bool Altering,
                              TKDBExprToken* ColumnToken);
  void AddColumn(TKDBBaseTable* Table, TKDBExprToken* ColumnToken, bool Altering);
  void AlterColumn(TKDBBaseTable* Table, TKDBColumn* Column, TKDBExprToken* ColumnToken);
  void RenameColumn(TKDBBaseTable* Table, TKDBExprToken* ColumnToken);
  void DropColumn(TKDBBaseTable* Table, TKDBExprToken* ColumnToken);
  void BuildConstraint(TKDBBaseTable* Table, TKDBConstraint* Constraint, TKDBExprToken* ConstraintToken);
  void BuildConstraintIndex(TKDBBaseTable* Table, TKDBConstraint* Constraint, TKDBExprToken* ConstraintToken,
                            TKDBIndex* Index);
  void BuildForeignKeyTarget(TKDBBaseTable* Table, TKDBConstraint* Constraint,
                             TKDBExprToken* ConstraintToken);
  void AddConstraint(TKDBBaseTable* Table, TKDBExprToken* ConstraintToken, bool Altering);
  void AlterConstraint(TKDBBaseTable* Table, TKDBConstraint* Constraint, TKDBExprToken* ConstraintToken);
  void RenameConstraint(TKDBBaseTable* Table, TKDBExprToken* ConstraintToken);
  void DropConstraint(TKDBBaseTable* Table, TKDBExprToken* ConstraintToken);
  void AddIndexColumn(TKDBVirtualTable* Table, TKDBIndex* Index, TKDBExprToken* Item);
  void BuildIndex(TKDBVirtualTable* Table, TKDBIndex* Index, TKDBExprToken* Statement);
  void BuildTextIndex(TKDBVirtualTable* Table, TKDBIndex* Index, TKDBExprToken* Statement);
  void BuildTrigger(TKDBBaseTable* Table, TKDBTrigger* Trigger, TKDBExprToken* Statement);
  void BuildFunction(TKDBRoutine* Function, TKDBExprToken* Statement);
  void BuildProcedure(TKDBRoutine* Procedure, TKDBExprToken* Statement);
  // CREATE TABLE ... (LIKE t): t's visible columns, without identity, defaults or generation
  // unless the statement includes them. A named database is opened shared for the copy.
  void CopyLikeColumns(TKDBBaseTable* Table, TKDBExprToken* LikeToken);
  void BuildView(TKDBView* View, TKDBExprToken* Statement);
  // The session the builders work for: its user in effect sees the tables a foreign key or a
  // LIKE names, and its databases are opened for a LIKE of another database. Without one every
  // table is visible and only the table's own catalog is searched. Borrowed; the session sets
  // it when it makes the evaluator and outlives it.
  void WriteBuilderSession(TKDBLocalSessionManager* Value) { FBuilderSession = Value; }

 private:
  TKDBValue& EvaluatedValue(TKDBExprToken* Token);
  KString EvaluateText(TKDBExprToken* Token);
  int32_t EvaluateInteger(TKDBExprToken* Token);
  TKDBBaseTable* VisibleTable(TKDBSchema* Schema, const KString& Name);
  void TypeColumnToken(TKDBBaseTable* Table, TKDBExprToken* ColumnToken);
  void ApplyErrorClause(TKDBConstraint* Constraint, TKDBExprToken* ErrorClause);
  // A foreign key leaves its target's key (the target is marked as being altered).
  void DetachForeignKey(TKDBConstraint* Constraint);
  void BuildRoutine(TKDBRoutine* Routine, TKDBExprToken* Statement);
  TKDBUser* BuilderUser() const;
  TKDBLocalSessionManager* FBuilderSession = nullptr;  // borrowed, see WriteBuilderSession
  // ---- End of the object builders ----------------------------------------------------------------

 private:
  std::unique_ptr<TKDBValues> FValueStack;
  std::unique_ptr<TKDBEvaluatorContext> FContext;
};

// Installs a context for a scope: PushContext now, PopContext at the end of the scope.
class TKDBContextScope {
 public:
  // Both borrowed and outlive the scope.
  TKDBContextScope(TKDBLocalExprEvaluator& Evaluator, const TKDBEvaluatorContext& Context)
      : FEvaluator(Evaluator), FPrevious(Evaluator.PushContext(Context)) {}
  ~TKDBContextScope() { FEvaluator.PopContext(std::move(FPrevious)); }
  TKDBContextScope(const TKDBContextScope&) = delete;
  TKDBContextScope& operator=(const TKDBContextScope&) = delete;

 private:
  TKDBLocalExprEvaluator& FEvaluator;
  std::unique_ptr<TKDBEvaluatorContext> FPrevious;
};

}  // namespace kdb
