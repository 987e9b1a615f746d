// The narrow ways the storage managers reach the layers above them. Storage sits below
// execution and the session layer and cannot run SQL, switch users, lock objects of the
// database or write the engine log itself: a manager asks through TKDBTableManagerServices (its
// session and evaluator) and through TKDBSchemaObjectOwner (the database it belongs to), which
// the local session and database managers implement and storage tests fake. Nothing here may
// call back into the manager that asked, beyond the rows it hands over, so the layering stays
// one-way.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>

#include "engine/base/kdberror.h"
#include "engine/base/kdbrow.h"
#include "engine/base/kdbsessionmgr.h"

namespace kdb {

class EKDBException;
class TKDBCatalogExpr;
class TKDBCompressionManager;
class TKDBConfigObject;
class TKDBPrivilegedConfigObject;
class TKDBEngineManagerSettings;
class TKDBFileManager;
class TKDBLockManager;
class TKDBTableManagerLimits;
class TKDBTableManagers;
class TKDBTrigger;
class TKDBVirtualTableManager;
struct TKDBTableFileLocation;

// What a table manager evaluates over a row: a column's default (on insert, for a NULL value),
// a generated column's value, or a check constraint's condition.
enum TKDBTableExpressionKind : int32_t { tekDefault, tekGenerated, tekCheck };

// One run of a trigger, as the trigger frame hands it to the evaluator.
struct TKDBTriggerRun {
  // What the trigger sees as the operation: 0 insert, 1 update, 2 delete.
  int32_t OperationType = 0;
  // The table is loading published updates (base tables only).
  bool LoadingUpdates = false;
  // The error offered to an ERROR trigger; null for BEFORE and AFTER triggers. Borrowed.
  const EKDBException* Error = nullptr;
  // The OLD and NEW rows; null where the operation has none. Borrowed for the run.
  TKDBRowValues* OldRow = nullptr;
  TKDBRowValues* NewRow = nullptr;
};

// What a trigger run answers. Retry and Aborted are the flags the body's statements set (the
// evaluator clears both before the body starts); both stay False when the trigger did not fire.
struct TKDBTriggerOutcome {
  bool Fired = false;  // the WHEN condition held (or there was none) and the body ran
  bool Retry = false;
  bool Aborted = false;
};

// The session and execution services of one table manager, borrowed from its session for the
// manager's life. Every operation runs on the session's thread; an operation that fails raises
// the engine error of the layer that failed and leaves the session as it found it (evaluation
// context, user in effect).
class TKDBTableManagerServices {
 public:
  virtual ~TKDBTableManagerServices() = default;

  // The limits the session sets on its table managers; null when it sets none (the defaults
  // hold). Borrowed. Asked on each change in a transaction, hence a call and not a cast.
  virtual TKDBTableManagerLimits* ReadLimits() { return nullptr; }

  // ---- Evaluation --------------------------------------------------------------------------
  // Evaluates Expression with Row as the evaluation context's current row into Target, in a
  // copy of the context that is restored on every path. A check's Target is Boolean; a NULL
  // result passes the check, which is the caller's decision.
  virtual void EvaluateExpression(TKDBTableExpressionKind Kind, TKDBCatalogExpr& Expression,
                                  TKDBRowValues& Row, TKDBValue& Target) = 0;
  // Prepares (Initialize) and frees (Reset) the run-time values of an expression's tree:
  // defaults, generated columns, checks, trigger conditions and bodies. Reset never raises.
  virtual void InitializeExpression(TKDBCatalogExpr& Expression) = 0;
  virtual void ResetExpression(TKDBCatalogExpr& Expression) noexcept = 0;
  // Runs Trigger once in a fresh copy of the manager's evaluation context, with the trigger's
  // row variables bound to Run's rows: evaluates the WHEN condition when the trigger has one
  // and runs the body when it is True (a NULL condition does not fire). The caller decided the
  // trigger's timing, type, Enabled flag and UPDATE OF columns. The context and the row
  // variables' previous values are restored on every path; a failure passes through.
  virtual TKDBTriggerOutcome RunTrigger(TKDBTrigger& Trigger, const TKDBTriggerRun& Run) = 0;
  // The evaluator the table manager binds to its rows for their computed columns; borrowed for
  // the life of these services.
  virtual TKDBComputedColumnEvaluator& ReadComputedColumnEvaluator() = 0;

  // ---- Users and privileges ----------------------------------------------------------------
  // Runs Work as the configuration's System user in a copy of the evaluation context; the user
  // in effect and the context are restored on every path, and a failure of Work passes through.
  virtual void RunAsSystemUser(const std::function<void()>& Work) = 0;
  // Error 503 "The current user does not have the proper privileges to perform this operation
  // (<OperationText>)" unless the user in effect holds Privilege (0 Select .. 10 Execute) on
  // Object. Called for every row a statement changes: the object comes typed, so that the check
  // needs no cast.
  virtual void CheckPrivilege(TKDBPrivilegedConfigObject& Object, int32_t Privilege,
                              const KString& OperationText) = 0;
  // The user name a system information table is loaded for.
  virtual KString GetEffectiveUserName() = 0;

  // ---- Log, progress and messages ----------------------------------------------------------
  // One engine log event: category 1 is a warning; function codes name the operation (123
  // "Open Table").
  virtual void LogEvent(int32_t EventCategory, int32_t EventFunctionCode, int32_t EventErrorCode,
                        const KString& EventDescription) = 0;
  // Logs a failed call as an error event: an engine error with its code and message (1005 is
  // not logged), anything else with 9999. Function code 153 for trigger failures. Never raises.
  virtual void LogException(const std::exception& E, int32_t FunctionCode) noexcept = 0;
  // The session's progress: Start and End bracket a long operation (they nest); SetProgress
  // reports a percentage at once, CheckProgressInterval only when the session's progress
  // interval has passed. A False answer asks the operation to stop.
  virtual void StartProgress() = 0;
  virtual bool SetProgress(int32_t PercentDone) = 0;
  virtual bool CheckProgressInterval(int32_t PercentDone) = 0;
  virtual void EndProgress() noexcept = 0;
  // That interval in ms (0: every check reports), for loops that space out their checks.
  virtual uint32_t ReadProgressInterval() = 0;
  // The session's status and log messages. UserStatus tells a user's own text from the
  // engine's.
  virtual void StatusMessage(const KString& Msg, bool UserStatus) = 0;
  virtual void LogMessage(const KString& Msg) = 0;
  // Phase 0 status lines "Altering the %s %s..." / "Verifying the %s %s..." for Object, with
  // " - " and Detail after the name when Detail is not empty.
  virtual void AlterStatusMessage(int32_t Phase, TKDBConfigObject& Object, const KString& Detail) = 0;
  virtual void VerifyStatusMessage(int32_t Phase, TKDBConfigObject& Object, const KString& Detail) = 0;

  // ---- Session settings --------------------------------------------------------------------
  virtual bool ReadKeepTablesOpen() = 0;
  virtual bool ReadFlushWrites() = 0;
  virtual TKDBRowLockProtocol ReadRowLockProtocol() = 0;
  // A row lock is tried RowLockRetries + 1 times, each failure followed by a wait of
  // RowLockWait milliseconds.
  virtual int32_t ReadRowLockRetries() = 0;
  virtual int32_t ReadRowLockWait() = 0;
  virtual bool ReadDetectRowChanges() = 0;
  // 0 ANSI, 1 Unicode: the character set of the session's row values.
  virtual int32_t ReadCharacterSet() = 0;
  // The engine settings (character set, digests, file extensions) and the session's
  // compression manager; borrowed for the life of these services.
  virtual const TKDBEngineManagerSettings& ReadSettings() = 0;
  virtual TKDBCompressionManager& ReadCompressionManager() = 0;
  // Waits between two tries of a row lock (the environment's Sleep; tests make it instant).
  virtual void Sleep(int32_t Milliseconds) = 0;
  // The engine's next time stamp (local milliseconds, strictly increasing within the engine).
  virtual int64_t GetNextTimeStamp() = 0;

  // ---- System information tables of the configuration database -----------------------------
  // Lets the configuration (or, for the log-events table, the log) re-read its file when it
  // changed on disk.
  virtual void RefreshConfiguration(bool LogEventsTable) = 0;
  // Fills a configuration-database system table on demand.
  virtual void LoadConfigurationTable(TKDBVirtualTableManager& TableManager) = 0;
};

// The database a schema-object manager belongs to (the local database manager), as the
// managers see it. Borrowed by every manager and registry for its whole life.
class TKDBSchemaObjectOwner {
 public:
  virtual ~TKDBSchemaObjectOwner() = default;

  // The session services of this database's session; borrowed.
  virtual TKDBTableManagerServices& ReadSessionServices() = 0;
  // The database lock manager every manager locks its object through; borrowed.
  virtual TKDBLockManager& ReadLockManager() = 0;
  // The file manager holding the files of SchemaName's tables; borrowed.
  virtual TKDBFileManager& GetSchemaFileManager(const KString& SchemaName) = 0;
  // The registry of this database's table managers; borrowed. Managers of referenced tables
  // are found and opened through it.
  virtual TKDBTableManagers& ReadTableManagers() = 0;
  // Where the database's table files live and who opens them (for the files' messages).
  virtual void GetTableFileLocation(TKDBTableFileLocation& Location) = 0;
  // Whether this is the configuration database (its Default schema holds the configuration's
  // system information tables).
  virtual bool ReadIsConfigurationDatabase() = 0;
  // Lets the catalog re-read its file when it changed on disk.
  virtual void RefreshCatalog() = 0;
  // Fills a table of the database's Information schema on demand.
  virtual void LoadInformationTable(TKDBVirtualTableManager& TableManager) = 0;
  // Errors 1300 "Error backing up the %s %s (%s)" and 1301 "Error restoring the %s %s (%s)"
  // with the database.
  [[noreturn]] virtual void RaiseBackupError(const KString& Msg) = 0;
  [[noreturn]] virtual void RaiseRestoreError(const KString& Msg) = 0;
  // Errors 1304 "Error saving updates for the %s %s (%s)" and 1305 "Error loading the updates
  // for the %s %s (%s)" with the database; an owner without a database raises the bare detail.
  [[noreturn]] virtual void RaiseSaveUpdatesError(const KString& Msg) { throw EKDBException(1304, Msg); }
  [[noreturn]] virtual void RaiseLoadUpdatesError(const KString& Msg) { throw EKDBException(1305, Msg); }
  // A cursor over one of this database's tables enters (at creation) and leaves (at its
  // destruction) the database's cursor registry; an owner without one ignores both.
  virtual void RegisterCursor(TKDBHandleObject& /*Cursor*/) {}
  virtual void UnregisterCursor(TKDBHandleObject& /*Cursor*/) {}
};

// Added for the table manager

// Bytes a transaction's changes may hold in the caches of one table before a further change of
// that table is refused (and undone), unless the session's services say otherwise.
inline constexpr int64_t DefaultTransactionCacheBudget = int64_t{1} << 30;

// Limits a session may set on its table managers, answered by the services' ReadLimits.
class TKDBTableManagerLimits {
 public:
  virtual ~TKDBTableManagerLimits() = default;
  virtual int64_t ReadTransactionCacheBudget() = 0;
};

}  // namespace kdb
