// Handlers of the definition statements on the session's configuration: CREATE, ALTER, DROP and
// RENAME of databases, users, roles, stores, modules, text filters, word generators, migrators
// and jobs (with ENABLE, DISABLE and RESET JOB); the session's selections (SET ... STORE, SET
// MIGRATOR, SET INFORMATION COLLATE); statement logging; and GRANT and REVOKE of roles and of
// privileges (those on tables, views and routines go to the current database). The session
// manager checks, locks and writes; a handler only orders the steps, fills the object from the
// tree and logs a failure once with its function code before passing it on. Every successful
// Begin is paired with exactly one End or Cancel, so a failed statement leaves no update
// bracket or lock behind.
#include <vector>

#include "engine/base/kdberror.h"
#include "engine/base/kdbmodule_api.h"
#include "engine/base/kdbstring.h"
#include "engine/catalog/kdbconfig_root.h"
#include "engine/local/kdblocal_database.h"
#include "engine/local/kdblocal_eval_ddl.h"
#include "engine/local/kdblocal_session.h"
#include "engine/sql/kdbexpr_parser.h"

namespace kdb {
namespace ddl {

namespace {

// ---- Databases ---------------------------------------------------------------------------------

TKDBExprToken* ExecuteCreateDatabase(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) {
  // The work runs inside the lambda so that RunLogged also covers finding the session and reading
  // the name, not just the database steps. The number is this handler's function code. A new
  // handler needs a code of its own, and the codes do not follow a fixed step: the four database
  // handlers use 30, 31, 32 and 35.
  RunLogged(Evaluator, 30, [&] {
    TKDBLocalSessionManager& session = CurrentSession(Evaluator);
    // RunDefinition gets the three session methods as member pointers and the filling step as a
    // lambda, so what this handler adds is just the name, the trio and the builder. The trio must
    // belong to one kind and one verb: Begin hands out the object that the lambda fills and that
    // End or Cancel then closes.
    RunDefinition(session, NameArg(Token, 0), &TKDBLocalSessionManager::BeginCreateDatabase,
                  &TKDBLocalSessionManager::EndCreateDatabase, &TKDBLocalSessionManager::CancelCreateDatabase,
                  [&](TKDBDatabaseContainer* Database) { Evaluator.BuildDatabase(Database, Token); });
  });
  // A definition statement has no value to hand back, so the result is null. A failure leaves
  // RunLogged as an exception, which means this line is reached after success alone.
  return nullptr;
}

// Unlike the other ALTER handlers, this one needs two objects at the end: the listed database and
// the changed copy. RunDefinition's steps carry a single object, so the sequence is spelled out
// with RunTwoStep, and the body calls End itself.
TKDBExprToken* ExecuteAlterDatabase(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) {
  RunLogged(Evaluator, 31, [&] {
    TKDBLocalSessionManager& session = CurrentSession(Evaluator);
    // The statement changes a working copy; End applies it to the listed database. The copy is
    // made inside the protected part: a failure there must close the bracket Begin opened too.
    std::unique_ptr<TKDBDatabaseContainer> copy;
    // The variable copy lives outside the lambdas because both the body and the cancel step use
    // it. If NewDatabaseCopy fails, copy is still empty when CancelAlterDatabase receives it; if
    // BuildDatabase fails, it holds a partly changed database.
    RunTwoStep([&] { return session.BeginAlterDatabase(NameArg(Token, 0)); },
               [&](TKDBDatabaseContainer* existing) {
                 // The session's copy stays an ordinary (not temporary) object: a temporary one
                 // would make the catalog written at a new place temporary as well.
                 copy = session.NewDatabaseCopy(existing);
                 // BuildDatabase is the same builder CREATE DATABASE uses, here run over a
                 // database that already has its settings. A change to it affects both statements.
                 Evaluator.BuildDatabase(copy.get(), Token);
                 // End comes last, after the whole tree has been read into the copy, so an error
                 // in a late clause cannot leave the listed database half changed. The copy is
                 // handed over by reference, since a unique_ptr cannot be copied.
                 session.EndAlterDatabase(existing, copy);
               },
               [&](TKDBDatabaseContainer* existing) { session.CancelAlterDatabase(existing, copy); });
  });
  return nullptr;
}

TKDBExprToken* ExecuteDropDatabase(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) {
  // Argument 1 works as a flag: its mere presence makes the second parameter true, and its content
  // is not read. With argument 0 alone, DropDatabase gets false.
  RunLogged(Evaluator, 32,
            [&] { CurrentSession(Evaluator).DropDatabase(NameArg(Token, 0), Arg(Token, 1) != nullptr); });
  return nullptr;
}

TKDBExprToken* ExecuteRenameDatabase(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) {
  // A rename is one session call with no object to fill in between, so this handler has no Begin,
  // End or Cancel to order. The drop and rename handlers of the other kinds follow the same
  // pattern.
  RunLogged(Evaluator, 35,
            [&] { CurrentSession(Evaluator).RenameDatabase(NameArg(Token, 0), NameArg(Token, 1)); });
  return nullptr;
}

// ---- Users and roles ---------------------------------------------------------------------------

TKDBExprToken* ExecuteCreateUser(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) {
  RunLogged(Evaluator, 60, [&] {
    TKDBLocalSessionManager& session = CurrentSession(Evaluator);
    // BuildUser works on the object that BeginCreateUser returned, before EndCreateUser sees it.
    // An exception from the builder therefore leads to CancelCreateUser instead of End.
    RunDefinition(session, NameArg(Token, 0), &TKDBLocalSessionManager::BeginCreateUser,
                  &TKDBLocalSessionManager::EndCreateUser, &TKDBLocalSessionManager::CancelCreateUser,
                  [&](TKDBUser* User) { Evaluator.BuildUser(User, Token); });
  });
  return nullptr;
}

TKDBExprToken* ExecuteAlterUser(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) {
  RunLogged(Evaluator, 61, [&] {
    TKDBLocalSessionManager& session = CurrentSession(Evaluator);
    // This handler makes no working copy, in contrast to ALTER DATABASE: the builder writes
    // straight into the object BeginAlterUser supplies. Undoing a partly applied change is left to
    // CancelAlterUser.
    RunDefinition(session, NameArg(Token, 0), &TKDBLocalSessionManager::BeginAlterUser,
                  &TKDBLocalSessionManager::EndAlterUser, &TKDBLocalSessionManager::CancelAlterUser,
                  [&](TKDBUser* User) { Evaluator.BuildUser(User, Token); });
  });
  return nullptr;
}

TKDBExprToken* ExecuteDropUser(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) {
  RunLogged(Evaluator, 62, [&] { CurrentSession(Evaluator).DropUser(NameArg(Token, 0)); });
  return nullptr;
}

TKDBExprToken* ExecuteRenameUser(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) {
  RunLogged(Evaluator, 63,
            [&] { CurrentSession(Evaluator).RenameUser(NameArg(Token, 0), NameArg(Token, 1)); });
  return nullptr;
}

TKDBExprToken* ExecuteCreateRole(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) {
  RunLogged(Evaluator, 70, [&] {
    TKDBLocalSessionManager& session = CurrentSession(Evaluator);
    // Roles follow the user handlers step for step, with their own builder and the codes 70 to 73.
    RunDefinition(session, NameArg(Token, 0), &TKDBLocalSessionManager::BeginCreateRole,
                  &TKDBLocalSessionManager::EndCreateRole, &TKDBLocalSessionManager::CancelCreateRole,
                  [&](TKDBRole* Role) { Evaluator.BuildRole(Role, Token); });
  });
  return nullptr;
}

TKDBExprToken* ExecuteAlterRole(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) {
  RunLogged(Evaluator, 71, [&] {
    TKDBLocalSessionManager& session = CurrentSession(Evaluator);
    // The builder is shared with CREATE ROLE, so it has to cope both with a new role and with one
    // that already has values.
    RunDefinition(session, NameArg(Token, 0), &TKDBLocalSessionManager::BeginAlterRole,
                  &TKDBLocalSessionManager::EndAlterRole, &TKDBLocalSessionManager::CancelAlterRole,
                  [&](TKDBRole* Role) { Evaluator.BuildRole(Role, Token); });
  });
  return nullptr;
}

TKDBExprToken* ExecuteDropRole(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) {
  RunLogged(Evaluator, 72, [&] { CurrentSession(Evaluator).DropRole(NameArg(Token, 0)); });
  return nullptr;
}

TKDBExprToken* ExecuteRenameRole(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) {
  RunLogged(Evaluator, 73,
            [&] { CurrentSession(Evaluator).RenameRole(NameArg(Token, 0), NameArg(Token, 1)); });
  return nullptr;
}

// ---- Stores ------------------------------------------------------------------------------------

TKDBExprToken* ExecuteCreateStore(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) {
  RunLogged(Evaluator, 420, [&] {
    TKDBLocalSessionManager& session = CurrentSession(Evaluator);
    // BuildStore reads the clauses of the tree; the handler itself looks at argument 0 alone, for
    // the name.
    RunDefinition(session, NameArg(Token, 0), &TKDBLocalSessionManager::BeginCreateStore,
                  &TKDBLocalSessionManager::EndCreateStore, &TKDBLocalSessionManager::CancelCreateStore,
                  [&](TKDBStore* Store) { Evaluator.BuildStore(Store, Token); });
  });
  return nullptr;
}

TKDBExprToken* ExecuteAlterStore(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) {
  RunLogged(Evaluator, 421, [&] {
    TKDBLocalSessionManager& session = CurrentSession(Evaluator);
    RunDefinition(session, NameArg(Token, 0), &TKDBLocalSessionManager::BeginAlterStore,
                  &TKDBLocalSessionManager::EndAlterStore, &TKDBLocalSessionManager::CancelAlterStore,
                  [&](TKDBStore* Store) { Evaluator.BuildStore(Store, Token); });
  });
  return nullptr;
}

TKDBExprToken* ExecuteDropStore(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) {
  // As in DROP DATABASE, argument 1 is tested for presence only and passed on as a boolean.
  RunLogged(Evaluator, 422,
            [&] { CurrentSession(Evaluator).DropStore(NameArg(Token, 0), Arg(Token, 1) != nullptr); });
  return nullptr;
}

TKDBExprToken* ExecuteRenameStore(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) {
  RunLogged(Evaluator, 423,
            [&] { CurrentSession(Evaluator).RenameStore(NameArg(Token, 0), NameArg(Token, 1)); });
  return nullptr;
}

// ---- Modules and the objects that use them ------------------------------------------------------

// Path and description from the statement, then the library check: a file that does not load,
// or loads but serves no module type, is refused.
void FillModule(TKDBLocalExprEvaluator& Evaluator, TKDBLocalSessionManager& Session, TKDBModule* Module,
                TKDBExprToken* Token) {
  // An absent argument leaves the module's present value alone, which ALTER MODULE relies on. With
  // a description but no path, this line is skipped, the next one writes the text, and the old
  // path stays in place.
  if (Arg(Token, 1) != nullptr) Module->WritePath(TextArg(Evaluator, Token, 1));
  if (Arg(Token, 2) != nullptr) Module->WriteDescription(TextArg(Evaluator, Token, 2));
  // The check has to follow WritePath, or it would look at the previous library. It runs even when
  // just the description changed, so an ALTER is also refused if the file at the unchanged path no
  // longer loads. The exception reaches the caller's cancel step.
  Session.CheckModuleLibrary(Module);
}

// The configuration's module named by argument Index (401 when none), checked to be a loadable
// module of the engine that serves TypeOfModule (202 otherwise). A library may serve several
// kinds of work: it is asked whether it serves this one, not only which it names first.
KString CheckedModuleName(TKDBLocalSessionManager& Session, TKDBExprToken* Token, int32_t Index,
                          int32_t TypeOfModule) {
  // Passing true turns an unknown name into an error inside FindByName, which is why the pointer
  // is used below without a null test. The cast relies on the module list holding nothing but
  // TKDBModule objects.
  auto* module =
      static_cast<TKDBModule*>(Session.ReadConfig()->ReadModules()->FindByName(NameArg(Token, Index), true));
  // This general check comes before the load below, so a file that is no module of the engine is
  // turned away before it is asked about one particular type.
  Session.CheckModuleLibrary(module);
  // The load stands outside the try block: if it fails, there is no load of this function's to
  // take back, and UnloadModule must not run. Once it succeeds, every way out has to unload
  // exactly once.
  module->LoadModule(0);
  try {
    // ValidateModule raises an error when the library does not serve the wanted type. Its lack of
    // a result is why the unload below needs an exception path as well as a normal one.
    module->ValidateModule(TypeOfModule);
  } catch (...) {
    module->UnloadModule();
    // The bare throw passes on the original exception, so the caller still sees the error code
    // that ValidateModule raised.
    throw;
  }
  module->UnloadModule();
  // The name comes from the configuration's object and not from the statement's text. If the
  // lookup accepts a different spelling, the filter, generator or migrator still stores the name
  // under which the module is listed.
  return module->ReadName();
}

TKDBExprToken* ExecuteCreateModule(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) {
  RunLogged(Evaluator, 20, [&] {
    TKDBLocalSessionManager& session = CurrentSession(Evaluator);
    // The lambda uses the session as well as the evaluator, because FillModule has the session
    // check the library. That happens before EndCreateModule, so a module with an unusable library
    // ends in CancelCreateModule.
    RunDefinition(session, NameArg(Token, 0), &TKDBLocalSessionManager::BeginCreateModule,
                  &TKDBLocalSessionManager::EndCreateModule, &TKDBLocalSessionManager::CancelCreateModule,
                  [&](TKDBModule* Module) { FillModule(Evaluator, session, Module, Token); });
  });
  return nullptr;
}

TKDBExprToken* ExecuteAlterModule(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) {
  RunLogged(Evaluator, 21, [&] {
    TKDBLocalSessionManager& session = CurrentSession(Evaluator);
    // The steps are written out with EndAlterModule as the last call of the body. A refused path
    // or library leaves FillModule by exception, skips that call and goes on to CancelAlterModule.
    RunTwoStep([&] { return session.BeginAlterModule(NameArg(Token, 0)); },
               [&](TKDBModule* module) {
                 // A new path lets go of the old library (WritePath); no reference is given back
                 // here, as this statement took none.
                 FillModule(Evaluator, session, module, Token);
                 session.EndAlterModule(module);
               },
               [&](TKDBModule* module) { session.CancelAlterModule(module); });
  });
  return nullptr;
}

TKDBExprToken* ExecuteDropModule(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) {
  RunLogged(Evaluator, 22, [&] { CurrentSession(Evaluator).DropModule(NameArg(Token, 0)); });
  return nullptr;
}

TKDBExprToken* ExecuteRenameModule(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) {
  RunLogged(Evaluator, 23,
            [&] { CurrentSession(Evaluator).RenameModule(NameArg(Token, 0), NameArg(Token, 1)); });
  return nullptr;
}

TKDBExprToken* ExecuteCreateTextFilter(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) {
  RunLogged(Evaluator, 100, [&] {
    TKDBLocalSessionManager& session = CurrentSession(Evaluator);
    // The arguments are the name (0), the filter type (1), the module (2) and the description (3).
    // Type and module are read without a presence test; the description alone is optional.
    RunDefinition(session, NameArg(Token, 0), &TKDBLocalSessionManager::BeginCreateTextFilter,
                  &TKDBLocalSessionManager::EndCreateTextFilter,
                  &TKDBLocalSessionManager::CancelCreateTextFilter, [&](TKDBTextFilter* Filter) {
                    Filter->WriteFilterType(TextArg(Evaluator, Token, 1));
                    // The module is checked while the new filter is still open, so a missing
                    // module or one that serves no text filters cancels the whole CREATE. The
                    // filter is not completed with a name that failed the check.
                    Filter->WriteModuleName(CheckedModuleName(session, Token, 2, KDBModuleTypeTextFilter));
                    if (Arg(Token, 3) != nullptr) Filter->WriteDescription(TextArg(Evaluator, Token, 3));
                  });
  });
  return nullptr;
}

TKDBExprToken* ExecuteAlterTextFilter(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) {
  RunLogged(Evaluator, 101, [&] {
    TKDBLocalSessionManager& session = CurrentSession(Evaluator);
    // ALTER keeps the argument positions of CREATE, which is why the description is still argument
    // 3. Type and module are not touched here. Without a description, Begin and End still run,
    // with no change made between them.
    RunDefinition(session, NameArg(Token, 0), &TKDBLocalSessionManager::BeginAlterTextFilter,
                  &TKDBLocalSessionManager::EndAlterTextFilter,
                  &TKDBLocalSessionManager::CancelAlterTextFilter, [&](TKDBTextFilter* Filter) {
                    if (Arg(Token, 3) != nullptr) Filter->WriteDescription(TextArg(Evaluator, Token, 3));
                  });
  });
  return nullptr;
}

TKDBExprToken* ExecuteDropTextFilter(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) {
  RunLogged(Evaluator, 102, [&] { CurrentSession(Evaluator).DropTextFilter(NameArg(Token, 0)); });
  return nullptr;
}

TKDBExprToken* ExecuteRenameTextFilter(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) {
  RunLogged(Evaluator, 103,
            [&] { CurrentSession(Evaluator).RenameTextFilter(NameArg(Token, 0), NameArg(Token, 1)); });
  return nullptr;
}

TKDBExprToken* ExecuteCreateWordGenerator(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) {
  RunLogged(Evaluator, 110, [&] {
    TKDBLocalSessionManager& session = CurrentSession(Evaluator);
    // A word generator has no type argument, so its positions are one lower than a text filter's:
    // module at 1 and description at 2. Mixing up the two layouts would read the description as a
    // module name.
    RunDefinition(
        session, NameArg(Token, 0), &TKDBLocalSessionManager::BeginCreateWordGenerator,
        &TKDBLocalSessionManager::EndCreateWordGenerator, &TKDBLocalSessionManager::CancelCreateWordGenerator,
        [&](TKDBWordGenerator* Generator) {
          Generator->WriteModuleName(CheckedModuleName(session, Token, 1, KDBModuleTypeWordGenerator));
          if (Arg(Token, 2) != nullptr) Generator->WriteDescription(TextArg(Evaluator, Token, 2));
        });
  });
  return nullptr;
}

TKDBExprToken* ExecuteAlterWordGenerator(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) {
  RunLogged(Evaluator, 111, [&] {
    TKDBLocalSessionManager& session = CurrentSession(Evaluator);
    // The description is the one thing this statement changes; the module chosen at creation
    // stays. The index matches CREATE WORD GENERATOR.
    RunDefinition(session, NameArg(Token, 0), &TKDBLocalSessionManager::BeginAlterWordGenerator,
                  &TKDBLocalSessionManager::EndAlterWordGenerator,
                  &TKDBLocalSessionManager::CancelAlterWordGenerator, [&](TKDBWordGenerator* Generator) {
                    if (Arg(Token, 2) != nullptr) Generator->WriteDescription(TextArg(Evaluator, Token, 2));
                  });
  });
  return nullptr;
}

TKDBExprToken* ExecuteDropWordGenerator(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) {
  RunLogged(Evaluator, 112, [&] { CurrentSession(Evaluator).DropWordGenerator(NameArg(Token, 0)); });
  return nullptr;
}

TKDBExprToken* ExecuteRenameWordGenerator(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) {
  RunLogged(Evaluator, 113,
            [&] { CurrentSession(Evaluator).RenameWordGenerator(NameArg(Token, 0), NameArg(Token, 1)); });
  return nullptr;
}

TKDBExprToken* ExecuteCreateMigrator(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) {
  RunLogged(Evaluator, 114, [&] {
    TKDBLocalSessionManager& session = CurrentSession(Evaluator);
    // Migrators use the same argument layout as word generators, but their module is checked
    // against KDBModuleTypeMigrator. A library that serves word generators alone is refused here.
    RunDefinition(session, NameArg(Token, 0), &TKDBLocalSessionManager::BeginCreateMigrator,
                  &TKDBLocalSessionManager::EndCreateMigrator, &TKDBLocalSessionManager::CancelCreateMigrator,
                  [&](TKDBMigrator* Migrator) {
                    Migrator->WriteModuleName(CheckedModuleName(session, Token, 1, KDBModuleTypeMigrator));
                    if (Arg(Token, 2) != nullptr) Migrator->WriteDescription(TextArg(Evaluator, Token, 2));
                  });
  });
  return nullptr;
}

TKDBExprToken* ExecuteAlterMigrator(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) {
  RunLogged(Evaluator, 115, [&] {
    TKDBLocalSessionManager& session = CurrentSession(Evaluator);
    // As with filters and generators, the module is fixed at creation and this handler writes the
    // description alone, leaving it as it was when argument 2 is absent.
    RunDefinition(session, NameArg(Token, 0), &TKDBLocalSessionManager::BeginAlterMigrator,
                  &TKDBLocalSessionManager::EndAlterMigrator, &TKDBLocalSessionManager::CancelAlterMigrator,
                  [&](TKDBMigrator* Migrator) {
                    if (Arg(Token, 2) != nullptr) Migrator->WriteDescription(TextArg(Evaluator, Token, 2));
                  });
  });
  return nullptr;
}

TKDBExprToken* ExecuteDropMigrator(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) {
  RunLogged(Evaluator, 116, [&] { CurrentSession(Evaluator).DropMigrator(NameArg(Token, 0)); });
  return nullptr;
}

TKDBExprToken* ExecuteRenameMigrator(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) {
  RunLogged(Evaluator, 117,
            [&] { CurrentSession(Evaluator).RenameMigrator(NameArg(Token, 0), NameArg(Token, 1)); });
  return nullptr;
}

// ---- Jobs ----------------------------------------------------------------------------------------

TKDBExprToken* ExecuteCreateJob(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) {
  RunLogged(Evaluator, 90, [&] {
    TKDBLocalSessionManager& session = CurrentSession(Evaluator);
    // BuildJob fills the new job from the tree, and ALTER JOB calls the same builder on the
    // existing one.
    RunDefinition(session, NameArg(Token, 0), &TKDBLocalSessionManager::BeginCreateJob,
                  &TKDBLocalSessionManager::EndCreateJob, &TKDBLocalSessionManager::CancelCreateJob,
                  [&](TKDBJob* Job) { Evaluator.BuildJob(Job, Token); });
  });
  return nullptr;
}

TKDBExprToken* ExecuteAlterJob(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) {
  RunLogged(Evaluator, 91, [&] {
    TKDBLocalSessionManager& session = CurrentSession(Evaluator);
    RunDefinition(session, NameArg(Token, 0), &TKDBLocalSessionManager::BeginAlterJob,
                  &TKDBLocalSessionManager::EndAlterJob, &TKDBLocalSessionManager::CancelAlterJob,
                  [&](TKDBJob* Job) { Evaluator.BuildJob(Job, Token); });
  });
  return nullptr;
}

TKDBExprToken* ExecuteDropJob(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) {
  RunLogged(Evaluator, 92, [&] { CurrentSession(Evaluator).DropJob(NameArg(Token, 0)); });
  return nullptr;
}

TKDBExprToken* ExecuteRenameJob(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) {
  // The job codes jump from 92 for DROP to 95 for RENAME; 96 to 98 belong to ENABLE, DISABLE and
  // RESET below.
  RunLogged(Evaluator, 95,
            [&] { CurrentSession(Evaluator).RenameJob(NameArg(Token, 0), NameArg(Token, 1)); });
  return nullptr;
}

// ENABLE and DISABLE JOB(S) switch jobs in a scheduling server; this engine runs none, so
// only the "Jobs" table is marked for reading again.
template <bool Enable>
TKDBExprToken* ExecuteSwitchJobs(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) {
  // Enable is a template parameter, so one body yields two handlers that differ in the function
  // code (96 or 97) and in the engine call they make.
  RunLogged(Evaluator, Enable ? 96 : 97, [&] {
    TKDBLocalSessionManager& session = CurrentSession(Evaluator);
    // A session may have no engine manager, hence the null test. The switch is then skipped
    // without an error, and the reset of the jobs table below still takes place.
    TKDBEngineManager* engine = session.ReadEngineManager();
    if (engine != nullptr) {
      // Argument 0 decides the scope: with a name, just that job is switched; without one, the
      // call goes to all jobs at once.
      if (Arg(Token, 0) != nullptr)
        Enable ? engine->EnableJob(NameArg(Token, 0)) : engine->DisableJob(NameArg(Token, 0));
      else
        Enable ? engine->EnableJobs() : engine->DisableJobs();
    }
    // The reset follows the switch, so a later read of the table picks up the new state. If the
    // engine call throws, this line is not reached.
    session.ResetJobsTable();
  });
  return nullptr;
}

TKDBExprToken* ExecuteResetJob(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) {
  RunLogged(Evaluator, 98, [&] { CurrentSession(Evaluator).ResetJob(NameArg(Token, 0)); });
  return nullptr;
}

// ---- Session settings ----------------------------------------------------------------------------

TKDBExprToken* ExecuteSetMigrator(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) {
  // This and the store settings below are single session calls: the name is read from argument 0
  // and all checking of it is left to the session.
  RunLogged(Evaluator, 50, [&] { CurrentSession(Evaluator).SetMigrator(NameArg(Token, 0)); });
  return nullptr;
}

TKDBExprToken* ExecuteSetBackupsStore(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) {
  RunLogged(Evaluator, 52, [&] { CurrentSession(Evaluator).SetBackupsStore(NameArg(Token, 0)); });
  return nullptr;
}

TKDBExprToken* ExecuteSetFilesStore(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) {
  RunLogged(Evaluator, 400, [&] { CurrentSession(Evaluator).SetFilesStore(NameArg(Token, 0)); });
  return nullptr;
}

TKDBExprToken* ExecuteSetUpdatesStore(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) {
  RunLogged(Evaluator, 58, [&] { CurrentSession(Evaluator).SetUpdatesStore(NameArg(Token, 0)); });
  return nullptr;
}

TKDBExprToken* ExecuteSetInformationCollation(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) {
  // Without a collation name the setting goes back to the default (empty).
  RunLogged(Evaluator, 10, [&] { CurrentSession(Evaluator).SetInformationCollation(NameArg(Token, 0)); });
  return nullptr;
}

TKDBExprToken* ExecuteEnableStatementLogging(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) {
  RunLogged(Evaluator, 510, [&] {
    TKDBLocalSessionManager& session = CurrentSession(Evaluator);
    // -1 keeps the setting a clause does not name.
    int32_t minimum = Arg(Token, 0) != nullptr ? IntegerArg(Evaluator, Token, 0) : -1;
    // The two limits are independent. A statement that gives 100 for the maximum and no minimum
    // passes -1 and 100. Since -1 stands for an absent clause, an expression that evaluates to -1
    // has the same effect as leaving the clause out.
    int32_t maximum = Arg(Token, 1) != nullptr ? IntegerArg(Evaluator, Token, 1) : -1;
    session.EnableStatementLogging(minimum, maximum);
  });
  return nullptr;
}

// The token parameter has no name because no argument is read, but it must stay in the signature
// to match the handler type of the tables.
TKDBExprToken* ExecuteDisableStatementLogging(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken*) {
  RunLogged(Evaluator, 511, [&] { CurrentSession(Evaluator).DisableStatementLogging(); });
  return nullptr;
}

// Local sessions keep no server statistics: the id is still evaluated, so a bad expression is
// reported, and nothing is logged.
TKDBExprToken* ExecuteResetSessionStatistics(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) {
  // Here session is the numeric id from the statement, not the session manager as in the other
  // handlers. The call stands outside RunLogged, so an exception goes straight to the caller.
  int32_t session = IntegerArg(Evaluator, Token, 0);
  CurrentSession(Evaluator).ResetSessionStatistics(session);
  return nullptr;
}

// ---- Role grants ---------------------------------------------------------------------------------

// Every role to (or from) every user, roles outermost, in written order; the first failure ends
// the statement and the grants made before it stay.
template <bool Grant>
TKDBExprToken* ExecuteRoleGrants(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) {
  RunLogged(Evaluator, Grant ? 82 : 83, [&] {
    TKDBLocalSessionManager& session = CurrentSession(Evaluator);
    TKDBExprToken* roles = Arg(Token, 0);
    TKDBExprToken* users = Arg(Token, 1);
    // Both lists are tested before the loops, so a malformed tree is refused before the first
    // grant. A list that is present but empty passes the test, and the statement then does
    // nothing.
    if (roles == nullptr || users == nullptr) RaiseStatementNotSupported(Token);
    // With roles R1, R2 and users U1, U2 the calls are U1-R1, U2-R1, U1-R2, U2-R2. If the third
    // fails, both users keep R1 and U2-R2 is never tried.
    for (int32_t role = 0; role < roles->ReadNumArguments(); ++role) {
      for (int32_t user = 0; user < users->ReadNumArguments(); ++user) {
        // The tree has the roles first, but the session methods take the user first and the role
        // second. Both look like plain names to the compiler, so a swap here would go unnoticed.
        if constexpr (Grant)
          session.GrantRole(NameArg(users, user), NameArg(roles, role));
        else
          session.RevokeRole(NameArg(users, user), NameArg(roles, role));
      }
    }
  });
  return nullptr;
}

// A plain function around the template, giving the registration below a fixed name for the
// granting form; the revoking form has its own twin.
TKDBExprToken* ExecuteGrantRoles(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) {
  return ExecuteRoleGrants<true>(Evaluator, Token);
}

TKDBExprToken* ExecuteRevokeRoles(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) {
  return ExecuteRoleGrants<false>(Evaluator, Token);
}

// ---- Privilege grants ----------------------------------------------------------------------------

// Every privilege to (or from) every grantee, privileges outermost, in written order. Every
// name is known before the first call, so an unknown one changes nothing; past that the first
// failure ends the statement and the grants made before it stay.
template <bool Grant>
TKDBExprToken* ExecutePrivilegeGrants(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) {
  RunLogged(Evaluator, Grant ? 80 : 81, [&] {
    TKDBExprToken* privileges = Arg(Token, 0);
    TKDBExprToken* object = Arg(Token, 1);
    TKDBExprToken* grantees = Arg(Token, 2);
    // All three parts are needed: the list of privileges, the object and the list of grantees. The
    // object's token is used directly below, so it must not be null.
    if (privileges == nullptr || object == nullptr || grantees == nullptr) RaiseStatementNotSupported(Token);
    // This first pass only translates names into numbers. A statement with one good and one
    // misspelt privilege fails here, before the good one has been granted to anybody.
    std::vector<int32_t> numbers;
    for (int32_t index = 0; index < privileges->ReadNumArguments(); ++index) {
      KString name = NameArg(privileges, index);
      int32_t number = GetPrivilegeNumber(name);
      // A negative number marks an unknown name. RaiseInvalidPrivilege has to leave by exception,
      // because otherwise the negative value would be added to the list and used in the calls
      // below.
      if (number < 0) TKDBLocalSessionManager::RaiseInvalidPrivilege(name);
      numbers.push_back(number);
    }
    // The object's token carries two facts: its name, read once here, and its kind, given by the
    // token type in the switch below.
    const KString objectName = object->ReadName();
    // Two privileges and three grantees make six calls, the first privilege going to all three
    // before the second starts. A privilege written twice is in the list twice, so its calls are
    // made twice.
    for (int32_t number : numbers) {
      for (int32_t grantee = 0; grantee < grantees->ReadNumArguments(); ++grantee) {
        const KString granteeName = NameArg(grantees, grantee);
        // Databases and stores belong to the configuration, so their grants go to the session
        // manager. There are two lambdas because configuration and catalog objects have separate
        // type enumerations and different receivers.
        auto onConfig = [&](TKDBPrivilegedConfigObjectType Type) {
          TKDBLocalSessionManager& session = CurrentSession(Evaluator);
          Grant ? session.GrantPrivilege(granteeName, objectName, Type, number)
                : session.RevokePrivilege(granteeName, objectName, Type, number);
        };
        // The current database is looked up inside this lambda, so only when the object is a
        // table, view, procedure or function. A grant on a database or store does not depend on
        // it.
        auto onCatalog = [&](TKDBPrivilegedCatalogObjectType Type) {
          TKDBLocalDatabaseManager& database = CurrentDatabase(Evaluator);
          Grant ? database.GrantPrivilege(granteeName, objectName, Type, number)
                : database.RevokePrivilege(granteeName, objectName, Type, number);
        };
        // The token type selects both the receiver and the object type passed to it. A new kind of
        // object needs a case here that calls the lambda matching its enumeration.
        switch (object->ReadTokenType()) {
          case ttDATABASE:
            onConfig(otDatabase);
            break;
          case ttSTORE:
            onConfig(otStore);
            break;
          case ttTABLE:
            onCatalog(otTable);
            break;
          case ttVIEW:
            onCatalog(otView);
            break;
          case ttPROCEDURE:
            onCatalog(otProcedure);
            break;
          case ttFUNCTION:
            onCatalog(otFunction);
            break;
          default:
            // The object is the same on every pass, so an unsupported kind is refused at the first
            // pair of privilege and grantee, before a grant or revoke has been made.
            RaiseStatementNotSupported(Token);
        }
      }
    }
  });
  return nullptr;
}

// Grants and revokes share the template above; the parameter picks the code, 80 or 81, and the
// method called on the session or database.
TKDBExprToken* ExecuteGrantPrivileges(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) {
  return ExecutePrivilegeGrants<true>(Evaluator, Token);
}

TKDBExprToken* ExecuteRevokePrivileges(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) {
  return ExecutePrivilegeGrants<false>(Evaluator, Token);
}

}  // namespace

// The handlers sit in an unnamed namespace, so other files cannot name them; the pointers stored
// here are how statements reach them. A handler written above but not added here would never be
// called.
void AddConfigHandlers(TKDBEvaluatorTables& Tables) {
  // AddKind takes the handlers in the order create, alter, drop, rename. All four have the same
  // signature, so the compiler accepts them in a wrong order, and a swap would make one statement
  // do the work of another.
  AddKind(Tables, ObjectKindDatabase, &ExecuteCreateDatabase, &ExecuteAlterDatabase, &ExecuteDropDatabase,
          &ExecuteRenameDatabase);
  AddKind(Tables, ObjectKindUser, &ExecuteCreateUser, &ExecuteAlterUser, &ExecuteDropUser,
          &ExecuteRenameUser);
  AddKind(Tables, ObjectKindRole, &ExecuteCreateRole, &ExecuteAlterRole, &ExecuteDropRole,
          &ExecuteRenameRole);
  AddKind(Tables, ObjectKindStore, &ExecuteCreateStore, &ExecuteAlterStore, &ExecuteDropStore,
          &ExecuteRenameStore);
  AddKind(Tables, ObjectKindModule, &ExecuteCreateModule, &ExecuteAlterModule, &ExecuteDropModule,
          &ExecuteRenameModule);
  AddKind(Tables, ObjectKindTextFilter, &ExecuteCreateTextFilter, &ExecuteAlterTextFilter,
          &ExecuteDropTextFilter, &ExecuteRenameTextFilter);
  AddKind(Tables, ObjectKindWordGenerator, &ExecuteCreateWordGenerator, &ExecuteAlterWordGenerator,
          &ExecuteDropWordGenerator, &ExecuteRenameWordGenerator);
  AddKind(Tables, ObjectKindMigrator, &ExecuteCreateMigrator, &ExecuteAlterMigrator, &ExecuteDropMigrator,
          &ExecuteRenameMigrator);
  AddKind(Tables, ObjectKindJob, &ExecuteCreateJob, &ExecuteAlterJob, &ExecuteDropJob, &ExecuteRenameJob);
  // Verbs beyond those four are registered one at a time by verb and object kind. The pair is the
  // key: ObjectKindJob appears here with three more verbs, each with its own handler.
  Tables.SetDDLHandler(dvEnable, ObjectKindJob, &ExecuteSwitchJobs<true>);
  Tables.SetDDLHandler(dvDisable, ObjectKindJob, &ExecuteSwitchJobs<false>);
  Tables.SetDDLHandler(dvReset, ObjectKindJob, &ExecuteResetJob);
  // SET MIGRATOR shares its object kind with CREATE MIGRATOR and the rest, and the verb tells them
  // apart. The three store selections have kinds of their own, separate from ObjectKindStore.
  Tables.SetDDLHandler(dvSet, ObjectKindMigrator, &ExecuteSetMigrator);
  Tables.SetDDLHandler(dvSet, ObjectKindBackupsStore, &ExecuteSetBackupsStore);
  Tables.SetDDLHandler(dvSet, ObjectKindFilesStore, &ExecuteSetFilesStore);
  Tables.SetDDLHandler(dvSet, ObjectKindUpdatesStore, &ExecuteSetUpdatesStore);
  Tables.SetDDLHandler(dvSet, ObjectKindInformationCollate, &ExecuteSetInformationCollation);
  Tables.SetDDLHandler(dvEnable, ObjectKindStatementLogging, &ExecuteEnableStatementLogging);
  Tables.SetDDLHandler(dvDisable, ObjectKindStatementLogging, &ExecuteDisableStatementLogging);
  Tables.SetDDLHandler(dvReset, ObjectKindSessionStatistics, &ExecuteResetSessionStatistics);
  // Grants and revokes are found by the token type of the whole statement and not by a verb and
  // object kind, so they go into the table through SetStatementHandler.
  Tables.SetStatementHandler(toGRANTROLES, &ExecuteGrantRoles);
  Tables.SetStatementHandler(toREVOKEROLES, &ExecuteRevokeRoles);
  Tables.SetStatementHandler(toGRANTPRIVILEGES, &ExecuteGrantPrivileges);
  Tables.SetStatementHandler(toREVOKEPRIVILEGES, &ExecuteRevokePrivileges);
}

}  // namespace ddl
}  // namespace kdb
