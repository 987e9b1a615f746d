// Stored procedures and functions of a local database at run time: the open state of a routine
// in one session (its lock, its compiled definition and the run-time values of its body), the
// procedure manager that calls it for a client or for a call inside SQL, and the run-time value
// of a call (CALL, or a function in an expression). Every activation of a routine, recursive
// ones included, has its own parameter values: the call moves the caller's values aside for
// its length. A routine body runs as the System user.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "engine/base/kdbcursor_row.h"
#include "engine/base/kdbprocmgr.h"
#include "engine/local/kdblocal_eval.h"
#include "engine/local/kdblocal_statement.h"

namespace kdb {

class TKDBCatalog;
class TKDBLocalDatabaseManager;
class TKDBRoutine;

// Target takes Source's data type, subtype, length, scale and collation.
void CopyTypeOf(TKDBValue& Target, TKDBValue& Source);

// The values a body's expressions hold half-way through an activation (operator results and
// function results waiting for the rest of their expression), copied aside by the constructor
// and put back by Restore. A nested activation of the same body evaluates the same tokens, so
// without this it would overwrite the operands its caller has still to combine. Variables,
// parameters and row variables are not copied: each activation gets its own on the
// evaluator's value stack.
class TKDBActivationValues : public TKDBBaseObject {
 public:
  // Root is borrowed and outlives this object; its values are copied now.
  explicit TKDBActivationValues(TKDBExprToken* Root);
  TKDBActivationValues(const TKDBActivationValues&) = delete;
  TKDBActivationValues& operator=(const TKDBActivationValues&) = delete;

  // Every copied value goes back into the value it was copied from, as long as its token still
  // holds that value (a nested activation changes the contents of these values; one that
  // replaced a value left a fresh one that has nothing to restore).
  void Restore() noexcept;

 private:
  struct TSaved {
    TKDBExprToken* Token;  // borrowed from the tree
    TKDBValue* Target;     // the token's value when it was copied; compared, then written
    std::unique_ptr<TKDBContainedValue> Copy;
  };
  std::vector<TSaved> FSaved;
};

// Counts one activation of a tree for its scope: the count says whether a run of the same tree
// is already under way.
class TKDBActivationScope {
 public:
  // Count is borrowed and outlives the scope.
  explicit TKDBActivationScope(int32_t& Count) : FCount(Count) { ++FCount; }
  ~TKDBActivationScope() { --FCount; }
  TKDBActivationScope(const TKDBActivationScope&) = delete;
  TKDBActivationScope& operator=(const TKDBActivationScope&) = delete;

 private:
  int32_t& FCount;
};

// Deepest nesting of routine calls and trigger firings in one session. A routine or trigger
// that calls itself without end stops here, in a fraction of a second, with error 901 "Routines
// and triggers cannot be nested more than 256 levels deep": well before the thread's stack (a
// firing that runs EXECUTE IMMEDIATE takes some 2.5 KB of it) or the session's registries of
// prepared statements (4096) run out.
inline constexpr int32_t MaxActivationNesting = 256;

// One routine call or trigger firing of a session for its scope; one past MaxActivationNesting
// raises the error instead.
class TKDBNestedActivation {
 public:
  // Session is borrowed and outlives the scope.
  explicit TKDBNestedActivation(TKDBLocalSessionManager& Session);
  ~TKDBNestedActivation();
  TKDBNestedActivation(const TKDBNestedActivation&) = delete;
  TKDBNestedActivation& operator=(const TKDBNestedActivation&) = delete;

 private:
  TKDBLocalSessionManager& FSession;
};

// One routine of one database in use by this session.
//
// States: made by TKDBOpenRoutines::Open (routine locked shared, compiled as the System user,
// an SQL body's tree initialized in the manager's own context) -> in use while its use count
// is above 0 -> freed by the last Close (the tree's run-time values freed, the lock released).
// Invariant: while it exists its routine holds this session's shared lock, so no session can
// alter or drop the routine under it.
class TKDBRoutineManager : public TKDBBaseObject {
 public:
  // Both borrowed; the database outlives the manager, the routine too (it is locked).
  TKDBRoutineManager(TKDBLocalDatabaseManager* DatabaseManagerToUse, TKDBRoutine* RoutineToManage);
  // Frees the body's run-time values and releases the lock; failures are logged and swallowed.
  ~TKDBRoutineManager() override;
  TKDBRoutineManager(const TKDBRoutineManager&) = delete;
  TKDBRoutineManager& operator=(const TKDBRoutineManager&) = delete;

  TKDBRoutine* ReadRoutine() const { return FRoutine; }
  // The compiled definition: slot 0 the parameters, 2 the result, 3 the WITH RETURN cursor's
  // statement reference, 5 the body. Borrowed from the routine.
  TKDBExprToken* ReadDefinitionTokens() const;
  bool ReadExternal() const;

  // Locks, compiles and prepares the body; a failure undoes what was done and passes on.
  void Open();
  // Runs Body as one activation of the routine. When the routine runs already (a recursive
  // call, directly or through other routines or triggers), the outer activation's expression
  // values are kept aside until Body ends, on every path.
  void RunActivation(const std::function<void()>& Body);

 private:
  void Finalize();

  TKDBLocalDatabaseManager* FDatabaseManager;  // borrowed
  TKDBRoutine* FRoutine;                       // borrowed from the catalog
  std::unique_ptr<TKDBEvaluatorContext> FContext;
  bool FLocked = false;
  bool FInitialized = false;
  int32_t FActivations = 0;  // activations of the body running now, nested ones included

  friend class TKDBOpenRoutines;
  int32_t FUseCount = 0;
};

// The routines of one database that this session uses, one manager each, made at the first
// use and freed at the last.
class TKDBOpenRoutines : public TKDBBaseObject {
 public:
  // Borrowed; outlives the list.
  explicit TKDBOpenRoutines(TKDBLocalDatabaseManager* DatabaseManagerToUse)
      : FDatabaseManager(DatabaseManagerToUse) {}
  // Frees every manager still held (the database is going).
  ~TKDBOpenRoutines() override;
  TKDBOpenRoutines(const TKDBOpenRoutines&) = delete;
  TKDBOpenRoutines& operator=(const TKDBOpenRoutines&) = delete;

  int32_t ReadCount() const { return static_cast<int32_t>(FManagers.size()); }
  // One more use of Routine's manager (borrowed until the matching Close).
  TKDBRoutineManager* Open(TKDBRoutine* Routine);
  // One use less; the last use frees the manager.
  void Close(TKDBRoutineManager* Manager);

 private:
  TKDBLocalDatabaseManager* FDatabaseManager;  // borrowed
  std::map<TKDBRoutine*, std::unique_ptr<TKDBRoutineManager>> FManagers;
};

// A prepared call of a stored procedure or function of a local database.
//
// States: created (registered with its database and session) -> Prepare (the routine opened,
// the parameter list bound to the definition's parameter values, then the result's) -> Execute
// any number of times -> Reset (the routine closed; Execute then refuses with 901).
// Invariant: ParamValues refers to the values the definition's parameter tokens hold now;
// EnterCall and LeaveCall keep it so. One thread at a time, as its session.
class TKDBLocalProcedureManager : public TKDBProcedureManager, public TKDBCacheableManager {
 public:
  static constexpr int32_t FunctionExecuteProcedure = 261;
  static constexpr int32_t FunctionFreeProcedure = 262;

  // DatabaseManagerToUse is borrowed; the manager registers with it and with its session, which
  // free it when they close if nobody did before.
  explicit TKDBLocalProcedureManager(TKDBLocalDatabaseManager* DatabaseManagerToUse);
  // Unregisters and resets; a failure is logged (262) and swallowed.
  ~TKDBLocalProcedureManager() override;
  TKDBLocalProcedureManager(const TKDBLocalProcedureManager&) = delete;
  TKDBLocalProcedureManager& operator=(const TKDBLocalProcedureManager&) = delete;

  TKDBLocalDatabaseManager* ReadDatabaseManager() const { return FDatabaseManager; }
  TKDBCatalog* ReadCatalog() const;
  // Null before Prepare and after Reset; borrowed.
  TKDBRoutineManager* ReadRoutineManager() const { return FRoutineManager; }
  const KString& ReadCacheText() const override { return FProcedureName; }
  bool ReadFreeReturnCursorStatement() const { return FFreeReturnCursorStatement; }
  void WriteFreeReturnCursorStatement(bool Value) { FFreeReturnCursorStatement = Value; }
  const KString& ReadResultCursorName() const { return FResultCursorName; }
  void WriteResultCursorName(const KString& Value) { FResultCursorName = Value; }
  // A call made inside a routine or script sends no status messages of its own.
  bool ReadInRoutine() const { return FInRoutine; }
  void WriteInRoutine(bool Value) { FInRoutine = Value; }

  // Opens the routine named ProcedureToPrepare (visible to the session's current user) and
  // binds the parameters.
  void Prepare(const KString& ProcedureToPrepare);
  // Runs the routine as the System user; the result is the cursor of its WITH RETURN cursor
  // (registered with the database) unless FreeReturnCursorStatement, else null. Failures are
  // logged (261) and passed on; an external routine raises the module error 202.
  TKDBCursor* Execute() override;
  // The function's result value (borrowed from the definition), or null for a procedure.
  TKDBValue* GetResultValue() const;
  uint32_t ReadElapsedTime() override { return FElapsedTime; }
  std::unique_ptr<TKDBParamValues> CreateParamValues() override;
  // Closes the routine; also when that fails the manager forgets it.
  void Reset();

  // A new activation: every parameter and the result get fresh values, the caller's wait on the
  // evaluator's value stack. LeaveCall gives them back; the two pair on every path.
  void EnterCall();
  void LeaveCall();

  [[noreturn]] virtual void RaiseNotPrepared();

 private:
  TKDBLocalExprEvaluator* Evaluator() const;
  // The parameter tokens of the definition, then the result's (null for a procedure).
  TKDBExprToken* ParamsClause() const;
  TKDBExprToken* ResultParamToken() const;
  void BuildParamValues();
  void RefreshParamValues();
  void RunBody(TKDBLocalExprEvaluator& Evaluator);

  TKDBLocalDatabaseManager* FDatabaseManager;     // borrowed: the owner
  TKDBRoutineManager* FRoutineManager = nullptr;  // one use held from Prepare to Reset
  KString FProcedureName;
  bool FFreeReturnCursorStatement = false;
  KString FResultCursorName;
  std::unique_ptr<TKDBEvaluatorContext> FContext;
  uint32_t FElapsedTime = 0;
  bool FInRoutine = false;
  // The statement value the last returned cursor reads from; kept as long as the cursor may be.
  std::unique_ptr<TKDBValue> FResultStatement;
};

// The run-time value of a routine call token (ttPROCREF of CALL, ttFUNCREF of a function in an
// expression); after a call it holds the function's result, or null.
//
// A call in a script, statement or job is prepared once when its tree is initialized and holds
// its procedure manager until UnPrepare. A call inside a procedure, function or trigger body
// prepares a procedure manager for each call and hands it back afterwards: a routine calling
// itself (or another that calls it back) would otherwise hold its own routine open for ever,
// and a trigger would hold its routines for as long as its table is in use.
class TKDBRoutineValue : public TKDBContainedValue, public TKDBPreparedTokenValue {
 public:
  // EvaluatorToUse and TokensToUse (the call token, which owns this value) are borrowed.
  TKDBRoutineValue(TKDBLocalExprEvaluator* EvaluatorToUse, int32_t CharacterSetToUse,
                   TKDBExprToken* TokensToUse);
  // Unprepares; failures are swallowed.
  ~TKDBRoutineValue() override;

  // Borrowed; registered with the routine's database.
  TKDBCursor* ReadResultCursor() const { return FResultCursor; }
  TKDBCursorRow* ReadResultCursorRow() const { return FResultCursorRow.get(); }
  TKDBLocalProcedureManager* ReadProcedureManager() const { return FProcedureManager; }

  void PrepareTokenValue(TKDBExprToken* Token) override;
  // Prepares the routine on the context's current database, which stays open (one use more)
  // until UnPrepare.
  void Prepare(const KString& RoutineToPrepare);
  void UnPrepare();
  // Calls the routine with ParamsToken's arguments (borrowed, evaluated by the caller); OUT,
  // INOUT and the result go back to them. Failures become errors of the routine at the call
  // token's line and column.
  void Execute(TKDBExprToken* ParamsToken);
  // 901 at the call when nothing is prepared.
  void CheckPrepared();
  void ReleaseResult(bool FreeCursor);

  [[noreturn]] virtual void RaiseCursorClosed(const KString& Name, int32_t Line, int32_t Column);
  [[noreturn]] virtual void RaiseNotPrepared(const KString& Name);

 private:
  bool InRoutineBody() const;
  const KString& RoutineName() const;
  void Call(TKDBLocalProcedureManager& Manager, TKDBExprToken* ParamsToken);

  TKDBLocalExprEvaluator* FEvaluator;                      // borrowed
  TKDBExprToken* FTokens;                                  // borrowed: the call token
  TKDBLocalDatabaseManager* FDatabaseManager = nullptr;    // borrowed, opened once more while held
  TKDBLocalProcedureManager* FProcedureManager = nullptr;  // borrowed from the database's registry
  TKDBCursor* FResultCursor = nullptr;                     // borrowed from the database's registry
  std::unique_ptr<TKDBCursorRow> FResultCursorRow;
};

// Sets CALL and the run-time values of routine calls in an evaluator's tables.
void AddRoutineCalls(TKDBEvaluatorTables& Tables);

}  // namespace kdb
