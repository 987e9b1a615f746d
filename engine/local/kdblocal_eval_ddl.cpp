// The definition statement handlers' shared pieces and their registration: arguments read by
// position, the context's database and session, and failure logging. The handlers themselves
// live in kdblocal_eval_ddl_config.cpp (configuration objects, session settings, role grants)
// and kdblocal_eval_ddl_catalog.cpp (tables and the other catalog objects).
#include "engine/local/kdblocal_eval_ddl.h"
#include "engine/local/kdblocal_steps.h"

#include "engine/base/kdbstring.h"
#include "engine/base/kdbvalue.h"
#include "engine/catalog/kdbconfig_root.h"
#include "engine/local/kdblocal_database.h"
#include "engine/local/kdblocal_session.h"

namespace kdb {
namespace ddl {

TKDBExprToken* Arg(const TKDBExprToken* Statement, int32_t Index) {
  return Statement != nullptr && Index >= 0 && Index < Statement->ReadNumArguments()
             ? Statement->ReadArgument(Index)
             : nullptr;
}

KString NameArg(const TKDBExprToken* Statement, int32_t Index) {
  const TKDBExprToken* name = Arg(Statement, Index);
  return name != nullptr ? name->ReadName() : KString();
}

namespace {

TKDBValue& Evaluated(TKDBLocalExprEvaluator& Evaluator, const TKDBExprToken* Statement, int32_t Index) {
  TKDBExprToken* expression = Arg(Statement, Index);
  // The grammar makes these clauses mandatory; a tree without one is not ours to run.
  if (expression == nullptr) RaiseStatementNotSupported(Statement);
  Evaluator.EvaluateToken(expression);
  return *expression->ReadValue();
}

}  // namespace

KString TextArg(TKDBLocalExprEvaluator& Evaluator, const TKDBExprToken* Statement, int32_t Index) {
  return Evaluated(Evaluator, Statement, Index).ReadAsString();
}

int32_t IntegerArg(TKDBLocalExprEvaluator& Evaluator, const TKDBExprToken* Statement, int32_t Index) {
  return Evaluated(Evaluator, Statement, Index).ReadAsInteger();
}

TKDBLocalDatabaseManager& CurrentDatabase(TKDBLocalExprEvaluator& Evaluator) {
  TKDBEvaluatorContext* context = Evaluator.ReadContext();
  auto* database = context != nullptr
                       ? dynamic_cast<TKDBLocalDatabaseManager*>(context->FCurrentDatabaseManager)
                       : nullptr;
  if (database == nullptr) RaiseStatementError(nullptr, u"No database is open for the statement");
  return *database;
}

TKDBLocalSessionManager& CurrentSession(TKDBLocalExprEvaluator& Evaluator) {
  return *CurrentDatabase(Evaluator).ReadSessionManager();
}

void LogFailure(TKDBLocalExprEvaluator& Evaluator, const std::exception& E, int32_t FunctionCode) {
  TKDBEvaluatorContext* context = Evaluator.ReadContext();
  auto* database = context != nullptr
                       ? dynamic_cast<TKDBLocalDatabaseManager*>(context->FCurrentDatabaseManager)
                       : nullptr;
  // Without a session there is no log: the failure still passes on.
  if (database != nullptr && database->ReadSessionManager() != nullptr)
    database->ReadSessionManager()->LogException(E, FunctionCode);
}

void RunDatabaseOperation(TKDBLocalSessionManager& Session, const KString& DatabaseName,
                          KStringView Operation, bool ConfigChange, TStatusMessage Message,
                          const std::function<bool(TKDBLocalDatabaseManager&)>& Call) {
  KString operation = FormatText(Operation, {DatabaseName});
  Session.CheckLoggedIn(operation);
  if (ConfigChange) Session.CheckConfigReadOnly(operation);
  // Read afresh and held to the end: the database is found as another session or process left
  // it, and its entry cannot be dropped or renamed meanwhile.
  TReadBracket reading(*Session.ReadConfigManager());
  auto* database = static_cast<TKDBDatabaseContainer*>(
      Session.ReadConfig()->ReadDatabases()->FindByName(DatabaseName, true));
  (Session.*Message)(StatusPhaseStart, database);
  bool completed = false;
  try {
    database->CheckSystemObject();
    auto* manager = dynamic_cast<TKDBLocalDatabaseManager*>(Session.GetDatabaseManager(database));
    if (manager == nullptr) RaiseStatementError(nullptr, u"The database has no local manager");
    completed = Call(*manager);
  } catch (...) {
    try {
      (Session.*Message)(StatusPhaseNotCompleted, database);
    } catch (...) {
      // The operation's failure is the one to report.
    }
    throw;
  }
  (Session.*Message)(completed ? StatusPhaseCompleted : StatusPhaseNotCompleted, database);
}

TKDBStringsArray TableNames(const TKDBExprToken* Tables, KString& Text) {
  TKDBStringsArray names;
  for (int32_t index = 0; Tables != nullptr && index < Tables->ReadNumArguments(); ++index)
    names.push_back(Tables->ReadArgument(index)->ReadName());
  Text.clear();
  for (const KString& name : names) Text += (Text.empty() ? u"" : u", ") + name;
  if (names.empty()) Text = u"All Tables";
  return names;
}

void AddKind(TKDBEvaluatorTables& Tables, int32_t Kind, TKDBStatementHandler Create,
             TKDBStatementHandler Alter, TKDBStatementHandler Drop, TKDBStatementHandler Rename) {
  Tables.SetDDLHandler(dvCreate, Kind, Create);
  Tables.SetDDLHandler(dvAlter, Kind, Alter);
  Tables.SetDDLHandler(dvDrop, Kind, Drop);
  Tables.SetDDLHandler(dvRename, Kind, Rename);
}

}  // namespace ddl

void AddUpdateStatementHandlers(TKDBEvaluatorTables& Tables);

void AddDDLHandlers(TKDBEvaluatorTables& Tables) {
  ddl::AddConfigHandlers(Tables);
  ddl::AddCatalogHandlers(Tables);
  ddl::AddMaintenanceHandlers(Tables);
  ddl::AddBackupHandlers(Tables);
  ddl::AddImportExportHandlers(Tables);
  AddUpdateStatementHandlers(Tables);
}

}  // namespace kdb
