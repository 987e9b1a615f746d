// The local evaluator and its evaluation context. The evaluator is the session's one statement
// executor; each caller (statement, procedure and script managers, table managers for their
// triggers and constraints, filters, jobs) owns a context and installs a copy of it for the
// length of its work with PushContext and PopContext, so nested evaluations never see each
// other's database, callbacks or flags. Statements reach their handlers by one index into
// tables that the session's execution services fill when the evaluator is made; an entry
// nobody filled raises 900, so nothing the grammar produces ever calls through a null.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>

#include "engine/base/kdbdbmgr.h"
#include "engine/base/kdbrow.h"
#include "engine/base/kdbsessionmgr.h"
#include "engine/local/kdblocal_execution.h"
#include "engine/sql/kdbeval.h"

namespace kdb {

class TKDBVirtualTable;
class EKDBException;
class TKDBLocalExprEvaluator;
class TKDBLocalDatabaseManager;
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
class TKDBCursor;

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
  // The condition whose order of AND operands evaluation follows while this context is
  // installed (the evaluator's ArrangedBy), null for the tree's own: a filter's own context
  // names its expression. Assign leaves it: a context copied from a filter's is not that
  // filter's (and may outlive it); PushContext carries it into the copy it installs, and keeps
  // in the context it covers the order in force then, which PopContext puts back.
  const TKDBCompiledExpr* FArrangedBy = nullptr;  // borrowed
};

// ---- Statement handlers and their tables --------------------------------------------------

// A statement handler: runs Token (borrowed) on Evaluator. It answers null to go on, or the
// LEAVE, ITERATE, RETRY or RAISE token (borrowed from the tree) that ends its enclosing
// construct.
using TKDBStatementHandler = TKDBExprToken* (*)(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token);

// The verbs whose statements are dispatched a second time, by the object kind the parser leaves
// in the statement token's TokenID (1 DATABASE .. 25 STATEMENT LOGGING).
enum TKDBDDLVerb : uint8_t { dvCreate, dvAlter, dvDrop, dvRename, dvEnable, dvDisable, dvReset, dvSet };
constexpr int32_t DDLVerbCount = 8;
constexpr int32_t DDLObjectKindCount = 25;
// The procedural controls (toABORT..toWHILE) and the statements (toALTER..toVERIFYTABLE) form
// one table over the operators 174..245.
constexpr int32_t StatementHandlerCount = LastStatementOperator - FirstControlOperator + 1;

// Object kinds of DDL statements, as far as the evaluator itself needs them.
constexpr int32_t DDLKindTable = 10;

// Sets the handlers of the definition statements (CREATE, ALTER, DROP, RENAME, ENABLE, DISABLE,
// RESET, SET), of GRANT and REVOKE of roles and of the database, maintenance, backup, import,
// export and update statements in Tables.
void AddDDLHandlers(TKDBEvaluatorTables& Tables);

// Sets the handlers of the procedural controls (toABORT .. toWHILE) in Tables, with the
// run-time values of routine calls.
void AddProceduralHandlers(TKDBEvaluatorTables& Tables);

// ---- Run-time values of tokens ---------------------------------------------------------------

// A factory of a token's run-time value: a new value (owned by the caller, who gives it to the
// token) for Token (borrowed), bound to Evaluator. It may raise; null falls back to the base
// evaluator's typed contained value. The value class of each token kind that refers to
// something outside its tree (variables, parameters, cursors, statements, routine calls,
// sub-queries, aggregates) is set in the evaluator's tables by the layer that builds it; a
// function call (ttFUNCREF) is looked up by its operator first. A kind that needs such a value
// and has none set raises 900 when it is bound.
using TKDBTokenValueFactory = std::unique_ptr<TKDBValue> (*)(TKDBLocalExprEvaluator& Evaluator,
                                                             TKDBExprToken* Token);

// A run-time value that prepares itself once its tree is initialized: routine calls find and
// prepare their routine, sub-queries their query.
class TKDBPreparedTokenValue {
 public:
  virtual void PrepareTokenValue(TKDBExprToken* Token) = 0;

 protected:
  ~TKDBPreparedTokenValue() = default;
};

// A run-time value that counts elements: an array reference answers CARDINALITY through it.
class TKDBCardinalityValue {
 public:
  // The position of the last element that exists; 0 when none does.
  virtual int32_t ReadCardinality() = 0;
  // Borrowed: the array's elements (position n-1 holds element n, null where none exists); null
  // when the value reaches no array.
  virtual TKDBValues* ReadElements() = 0;

 protected:
  ~TKDBCardinalityValue() = default;
};

// The run-time value of a trigger's row variable (OldRow, NewRow): the trigger runner binds it
// to the row its table's operation hands over, for one activation.
class TKDBRowBindableValue {
 public:
  // Row is borrowed for the activation; null when the operation supplies no such row.
  virtual void BindRow(TKDBRowValues* Row) = 0;

 protected:
  ~TKDBRowBindableValue() = default;
};

// Error 900 "An error occurred with the statement at line %s and column %s (%s)" at Token's
// line and column with Msg; without a token, line and column 0.
[[noreturn]] void RaiseStatementError(const TKDBExprToken* Token, const KString& Msg);
// The same with "This operation is not supported": what the token asks for is not built.
[[noreturn]] void RaiseStatementNotSupported(const TKDBExprToken* Token);
// The local database current in the context running Token; 900 at Token when there is none or it
// has no session.
TKDBLocalDatabaseManager& CurrentLocalDatabase(TKDBLocalExprEvaluator& Evaluator, const TKDBExprToken* Token);

// The tables an evaluator dispatches through. A handler entry is never null (an empty one
// raises 900); a null value factory stands for the base evaluator's typed value. A new table
// refuses every statement and every value class from outside the base evaluator.
struct TKDBEvaluatorTables {
  TKDBEvaluatorTables();
  // Setting an entry again replaces it; a null handler empties it (it raises 900 again), a null
  // factory falls back to the base evaluator's value. The eight verbs' own entries (toCREATE ..
  // toSETDYN) dispatch to the DDL tables and are not meant to be replaced. An operator outside
  // 174..245, a kind outside 1..25, a token kind or function operator outside its range raises
  // ERangeError.
  void SetStatementHandler(TKDBTokenOperator Operator, TKDBStatementHandler Handler);
  void SetDDLHandler(TKDBDDLVerb Verb, int32_t ObjectKind, TKDBStatementHandler Handler);
  void SetTokenValueFactory(TKDBTokenType TokenType, TKDBTokenValueFactory Factory);
  void SetFunctionValueFactory(TKDBTokenOperator FunctionOperator, TKDBTokenValueFactory Factory);

  std::array<TKDBStatementHandler, StatementHandlerCount> Statements;
  std::array<std::array<TKDBStatementHandler, DDLObjectKindCount>, DDLVerbCount> DDL;
  std::array<TKDBTokenValueFactory, TokenTypeCount> Values;
  std::array<TKDBTokenValueFactory, TokenOperatorCount> FunctionValues;
};

// The session's evaluator.
// Invariants: FContext is the context installed by the innermost PushContext and null outside
// any evaluation; every entry of FValueStack is a token value (possibly null) saved by
// PushTokenValue and not yet given back; FTables is filled by FExecution at creation and never
// changes.
class TKDBLocalExprEvaluator : public TKDBExprEvaluator {
 public:
  // ExecutionServicesToUse is borrowed and outlives the evaluator: it fills the tables now and
  // runs the queries, FROM sources and aggregates the evaluator meets.
  TKDBLocalExprEvaluator(int32_t CharacterSetToUse, TKDBExecutionServices& ExecutionServicesToUse);
  // Frees the values still stacked; the context is never freed here.
  ~TKDBLocalExprEvaluator() override;

  // Borrowed; the services the evaluator was made with.
  TKDBExecutionServices& ReadExecutionServices() const { return FExecution; }

  // ---- Contexts and token values -------------------------------------------------------------

  // Borrowed; null outside any evaluation.
  TKDBEvaluatorContext* ReadContext() const { return FContext.get(); }
  int32_t ReadValueStackCount() const { return FValueStack->ReadCount(); }

  // Installs a copy of Context and answers the context it replaced; the caller hands that to
  // PopContext on every path.
  [[nodiscard]] std::unique_ptr<TKDBEvaluatorContext> PushContext(const TKDBEvaluatorContext& Context);
  // Frees the installed copy (or keeps it for the next push) and puts Previous back.
  void PopContext(std::unique_ptr<TKDBEvaluatorContext> Previous);

  // Token's value (possibly null) goes onto the stack and the token is left without one, so a
  // new activation of a routine or trigger body gets fresh variables.
  void PushTokenValue(TKDBExprToken* Token);
  // Frees Token's value and gives it the topmost stacked one; nothing on an empty stack.
  void PopTokenValue(TKDBExprToken* Token);

  // Tells the installed context's notification handler about Token (Failure null before a
  // statement runs).
  void Notify(TKDBExprToken* Token, const Exception* Failure);

  // ---- Dispatch --------------------------------------------------------------------------------
  // Runs a prepared statement that is neither a query nor INSERT/UPDATE/DELETE (Token borrowed,
  // the root of its tree) through its handler; the handler's answer is dropped.
  void ExecuteStatement(TKDBExprToken* Token);
  // The same, answering the handler's token (for statement blocks).
  TKDBExprToken* RunStatementHandler(TKDBExprToken* Token);
  // The verbs: the DDL table's handler for Token's object kind.
  TKDBExprToken* ExecuteCreate(TKDBExprToken* Token) { return RunDDLHandler(dvCreate, Token); }
  TKDBExprToken* ExecuteAlter(TKDBExprToken* Token) { return RunDDLHandler(dvAlter, Token); }
  TKDBExprToken* ExecuteDrop(TKDBExprToken* Token) { return RunDDLHandler(dvDrop, Token); }
  TKDBExprToken* ExecuteRename(TKDBExprToken* Token) { return RunDDLHandler(dvRename, Token); }
  TKDBExprToken* ExecuteEnable(TKDBExprToken* Token) { return RunDDLHandler(dvEnable, Token); }
  TKDBExprToken* ExecuteDisable(TKDBExprToken* Token) { return RunDDLHandler(dvDisable, Token); }
  TKDBExprToken* ExecuteReset(TKDBExprToken* Token) { return RunDDLHandler(dvReset, Token); }
  TKDBExprToken* ExecuteSet(TKDBExprToken* Token) { return RunDDLHandler(dvSet, Token); }
  TKDBExprToken* RunDDLHandler(TKDBDDLVerb Verb, TKDBExprToken* Token);

  // ---- Run-time values and preparation -------------------------------------------------------
  // A token without a value gets the one its kind (and for a function call its operator) is
  // registered for, else the base evaluator's; a token keeps a value it has.
  void EnsureValue(TKDBExprToken* Token) override;
  // Per node at Initialize (children first): USE runs at once; dynamic parameter references get
  // their value; routine calls, procedure references and sub-queries outside FROM get theirs
  // and prepare it. Nothing for any other node.
  void PrepareToken(TKDBExprToken* Token) override;

  // ---- Queries, FROM sources and aggregates (kdblocal_eval_query.cpp) ---------------------------
  // They run through the execution services (a session without an execution layer refuses a
  // query or FROM source with 900 and leaves an aggregate unchanged).
  void EvaluateQuery(TKDBExprToken* Token) override;
  void EvaluateTableRef(TKDBExprToken* Token) override;
  void EvaluateCount(TKDBExprToken* Token) override;
  void EvaluateList(TKDBExprToken* Token) override;
  void EvaluateMax(TKDBExprToken* Token) override;
  void EvaluateMin(TKDBExprToken* Token) override;
  void EvaluateSum(TKDBExprToken* Token) override;
  void EvaluateSumSquare(TKDBExprToken* Token) override;
  void EvaluateInQuery(TKDBExprToken* ValueToken, int32_t PartialLength, TKDBExprToken* QueryToken,
                       TKDBExprToken* InToken) override;
  void EvaluateExists(TKDBExprToken* QueryToken, TKDBExprToken* Token) override;

  // ---- Services for statements, routines and filters -------------------------------------------
  // Copies argument values (ParamsToken's arguments, borrowed) into the IN and INOUT
  // parameters of Params; parameters beyond the arguments become null. A parameter without a
  // data type takes the argument's type first.
  void AssignInputParams(TKDBExprToken* ParamsToken, TKDBParamValues& Params);
  // Copies OUT, INOUT and RESULT parameters back into their argument tokens' values, as far as
  // arguments go; a target without a data type takes the parameter's type first.
  void AssignOutputParams(TKDBExprToken* ParamsToken, TKDBParamValues& Params);
  // EvaluateToken on each argument of Token, first to last (nil slots skipped).
  void EvaluateArguments(TKDBExprToken* Token);
  // Drops the cached row bitmaps of the conditions whose dynamic parameters or linked columns
  // changed since the last call, from the changed reference up to Token; ForceUpdate drops
  // every bitmap below Token and remembers every value afresh. Nil Token does nothing.
  void RefreshFilterBitmaps(TKDBExprToken* Token, bool ForceUpdate);
  // The table a column reference belongs to: the context's current table for an unqualified
  // reference, else the current database's table or view (temporary ones included) named by
  // its source; raises when the schema or table does not exist or no database is current.
  // Borrowed from the catalog.
  TKDBVirtualTable* FindColumnTable(TKDBExprToken* ColumnToken);

  // ---- Procedural statements (kdblocal_eval_procedural*.cpp) ------------------------------------
  // Control travels as returned tokens (LEAVE, ITERATE, RETRY, RAISE), never as exceptions; only
  // errors are exceptions. Every token below is borrowed from a prepared tree.
  //
  // The installed context; outside any evaluation 900 at Token.
  TKDBEvaluatorContext& RunningContext(const TKDBExprToken* Token);
  // Runs the body block (slot 5) of a routine, script or trigger token with the evaluation
  // state esRun and the retry and abort flags cleared; a database switched to by USE is closed
  // and the context's own one is current again at the end, also when the body fails.
  void ExecuteRoutineBody(TKDBExprToken* RoutineToken);
  // The result cursor of the body's WITH RETURN cursor (CursorToken: the routine's reference to
  // its statement; null gives null). With KeepCursor and an open cursor the cursor is answered
  // (registered with its database, which frees it) and KeptStatement receives the statement
  // value it reads from, which the caller keeps at least as long as the cursor; otherwise the
  // value and its cursor are freed and null is answered.
  TKDBCursor* TakeResultCursor(TKDBExprToken* CursorToken, bool KeepCursor,
                               std::unique_ptr<TKDBValue>& KeptStatement);
  // One block: declarations, statements, RETURN, FINALLY or EXCEPTION section.
  TKDBExprToken* ExecuteBlock(TKDBExprToken* BlockToken);
  // The statements of one clause; Reraise tells the caller that a bare RAISE asks for the
  // current exception again.
  TKDBExprToken* ExecuteStatementList(TKDBExprToken* ClauseToken, bool& Reraise);
  TKDBExprToken* ExecuteBlockStatement(TKDBExprToken* Token);
  // One condition of IF, CASE, WHILE or REPEAT, announced to the notification hook first.
  void EvaluateControlExpression(TKDBExprToken* Token);
  // Each DECLARE gives its names fresh values and keeps the earlier activation's on the value
  // stack until FinalizeDeclarations gives them back (last declaration first).
  void InitializeDeclarations(TKDBExprToken* DeclarationsClause);
  void FinalizeDeclarations(TKDBExprToken* DeclarationsClause);
  // A new engine error carrying the current exception's code, message, line and column;
  // nothing without a current exception.
  void ReraiseCurrentException();
  void EvaluateReturnValue(TKDBExprToken* ReturnToken);
  // A call of a stored routine (ttPROCREF of CALL, or a function's ttFUNCREF): its arguments
  // are evaluated, then its routine value runs it (kdblocal_eval_routines.cpp).
  void CallProcedure(TKDBExprToken* ProcedureRefToken);
  void EvaluateUDF(TKDBExprToken* Token) override;
  // ERRORCODE(), ERRORMSG(), ABORTED(), the cursor and the statement functions.
  void EvaluateErrorFunction(TKDBExprToken* Token) override;
  void EvaluateAborted(TKDBExprToken* Token) override;
  void EvaluateCursorFunction(TKDBExprToken* Token) override;
  void EvaluateStatementFunction(TKDBExprToken* Token) override;

  // ---- Text search and engine functions (kdblocal_eval_functions.cpp) ----------------------------
  // CONTAINS and CONTAINS ANY over the current row: the column's value and the search text are
  // split into words by the column's text index (the one a filter searches); '*' at the end of a
  // search word asks for a prefix, inside one for a pattern. False without a text index or
  // without search words.
  void EvaluateContains(TKDBExprToken* ColumnToken, TKDBExprToken* SearchToken, TKDBExprToken* Token) override;
  void EvaluateContainsAny(TKDBExprToken* ColumnToken, TKDBExprToken* SearchToken, TKDBExprToken* Token) override;
  void EvaluateCardinality(TKDBExprToken* Token) override;
  // The session functions answer for the context's current database and its session (900 without
  // one); INTRANSACTION and LASTIDENTITY name a stored table of its Default schema that the user
  // in effect sees (401 otherwise). OPERATION leaves its value alone while rows are loaded or
  // verified.
  void EvaluateCurrentComputer(TKDBExprToken* Token) override;
  void EvaluateCurrentDatabase(TKDBExprToken* Token) override;
  void EvaluateCurrentSessionID(TKDBExprToken* Token) override;
  void EvaluateCurrentUser(TKDBExprToken* Token) override;
  void EvaluateCurrentVersion(TKDBExprToken* Token) override;
  void EvaluateInTransaction(TKDBExprToken* Token) override;
  void EvaluateLastIdentity(TKDBExprToken* Token) override;
  void EvaluateLoadingUpdates(TKDBExprToken* Token) override;
  void EvaluateOperation(TKDBExprToken* Token) override;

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
  void BuildRemoteStore(TKDBStore* Store, TKDBExprToken* Statement);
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
  bool RefreshTokenBitmaps(TKDBExprToken* Token, bool ForceUpdate);
  // Whether a reference's remembered value still equals its current one; remembers the
  // current one when not.
  bool ReferenceChanged(TKDBExprToken* Token, bool ForceUpdate);

  TKDBExecutionServices& FExecution;  // borrowed, see the constructor
  std::unique_ptr<TKDBEvaluatorTables> FTables;
  std::unique_ptr<TKDBValues> FValueStack;
  std::unique_ptr<TKDBEvaluatorContext> FContext;
  // A context the last PopContext freed, kept for the next PushContext: never installed, its
  // events empty; null while none is kept.
  std::unique_ptr<TKDBEvaluatorContext> FSpareContext;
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
