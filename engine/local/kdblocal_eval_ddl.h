// What the definition statement handlers share: reading a statement's arguments, finding the
// session and database the context works on, and the two shapes every handler takes (one
// protected call, or Begin / fill and End / Cancel). Internal to the handler files; an
// evaluator's tables receive the handlers only through AddDDLHandlers.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>

#include "engine/base/kdbtype.h"
#include "engine/local/kdblocal_eval.h"
#include "engine/sql/kdbexpr_token.h"

namespace kdb {

class TKDBConfigObject;
class TKDBLocalDatabaseManager;
class TKDBLocalSessionManager;

namespace ddl {

// The statement's argument Index, or null for an absent clause or past the token's slots.
TKDBExprToken* Arg(const TKDBExprToken* Statement, int32_t Index);
// The name the argument carries; empty for an absent argument.
KString NameArg(const TKDBExprToken* Statement, int32_t Index);
// The argument evaluated (it must be present).
KString TextArg(TKDBLocalExprEvaluator& Evaluator, const TKDBExprToken* Statement, int32_t Index);
int32_t IntegerArg(TKDBLocalExprEvaluator& Evaluator, const TKDBExprToken* Statement, int32_t Index);

// The database the evaluation works on (the context's current one) and its session; both
// borrowed for the statement. Raises 900 outside an evaluation of a local database.
TKDBLocalDatabaseManager& CurrentDatabase(TKDBLocalExprEvaluator& Evaluator);
TKDBLocalSessionManager& CurrentSession(TKDBLocalExprEvaluator& Evaluator);

// The session's shape of an operation on a whole database: the logged-in check (and, for a
// ConfigChange, the read-only configuration check), the database found, the status message's
// start, the call on the session's manager of the database, and the message of its end (not
// completed when the call answers False or fails).
using TStatusMessage = void (TKDBLocalSessionManager::*)(int32_t Phase, TKDBConfigObject* Obj);
void RunDatabaseOperation(TKDBLocalSessionManager& Session, const KString& DatabaseName,
                          KStringView Operation, bool ConfigChange, TStatusMessage Message,
                          const std::function<bool(TKDBLocalDatabaseManager&)>& Call);
// The TABLES clause's names in written order (empty: every table) and their text for the log
// (the names joined with ", ", or "All Tables").
TKDBStringsArray TableNames(const TKDBExprToken* Tables, KString& Text);

// Runs Work; whatever it raises is logged once with FunctionCode on the current session (when
// there is one) and passes on unchanged.
template <typename TWork>
void RunLogged(TKDBLocalExprEvaluator& Evaluator, int32_t FunctionCode, TWork&& Work);
void LogFailure(TKDBLocalExprEvaluator& Evaluator, const std::exception& E, int32_t FunctionCode);

template <typename TWork>
void RunLogged(TKDBLocalExprEvaluator& Evaluator, int32_t FunctionCode, TWork&& Work) {
  try {
    Work();
  } catch (const std::exception& E) {
    LogFailure(Evaluator, E, FunctionCode);
    throw;
  }
}

// The two-step shape: Begin answers the object (borrowed), FillAndEnd fills it and ends the
// change; any failure after a successful Begin runs Cancel once and passes the first failure
// on. A Cancel that fails itself does not replace the failure that made it run: that one says
// what went wrong.
template <typename TBegin, typename TFillAndEnd, typename TCancel>
void RunTwoStep(TBegin&& Begin, TFillAndEnd&& FillAndEnd, TCancel&& Cancel) {
  auto* object = Begin();
  try {
    FillAndEnd(object);
  } catch (...) {
    try {
      Cancel(object);
    } catch (...) {
    }
    throw;
  }
}

// The two-step shape of one kind whose Begin takes the object's name: Begin on Manager, Fill
// the object, End; Cancel after any failure past Begin.
template <typename TManager, typename TObject, typename TFill>
void RunDefinition(TManager& Manager, const KString& Name, TObject* (TManager::*Begin)(const KString&),
                   void (TManager::*End)(TObject*), void (TManager::*Cancel)(TObject*), TFill&& Fill) {
  RunTwoStep([&] { return (Manager.*Begin)(Name); },
             [&](TObject* Object) {
               Fill(Object);
               (Manager.*End)(Object);
             },
             [&](TObject* Object) { (Manager.*Cancel)(Object); });
}

// Sets the four definition verbs (CREATE, ALTER, DROP, RENAME) of one object kind.
void AddKind(TKDBEvaluatorTables& Tables, int32_t Kind, TKDBStatementHandler Create,
             TKDBStatementHandler Alter, TKDBStatementHandler Drop, TKDBStatementHandler Rename);

// The handlers of each handler file, set in Tables.
void AddConfigHandlers(TKDBEvaluatorTables& Tables);
void AddCatalogHandlers(TKDBEvaluatorTables& Tables);
void AddMaintenanceHandlers(TKDBEvaluatorTables& Tables);
void AddBackupHandlers(TKDBEvaluatorTables& Tables);
void AddImportExportHandlers(TKDBEvaluatorTables& Tables);

}  // namespace ddl
}  // namespace kdb
