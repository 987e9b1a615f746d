// The statements of whole databases and store files: BACKUP, RESTORE, COMPARE and MIGRATE
// DATABASE, COPY, RENAME and DELETE FILE, and the two server-session statements (which have
// nothing to act on in a local session). Each reads its tree, makes one call of the session or
// database manager, logs a failure with its function code and, for backup and restore, writes an
// information event once the operation succeeded.
#include "engine/base/kdbstring.h"
#include "engine/catalog/kdbconfig_root.h"
#include "engine/local/kdblocal_database.h"
#include "engine/local/kdblocal_eval_ddl.h"
#include "engine/local/kdblocal_steps.h"
#include "engine/local/kdblocal_session.h"

namespace kdb {
namespace ddl {

namespace {

constexpr int32_t FunctionCompareDatabase = 36;
constexpr int32_t FunctionBackupDatabase = 51;
constexpr int32_t FunctionRestoreDatabase = 53;
constexpr int32_t FunctionMigrateDatabase = 54;
constexpr int32_t FunctionCopyFile = 410;
constexpr int32_t FunctionRenameFile = 411;
constexpr int32_t FunctionDeleteFile = 412;
constexpr int32_t DefaultBackupCompression = 6;
constexpr char16_t DefaultStatementTerminator = u'!';

bool Written(const TKDBExprToken* Statement, int32_t Index) {
  return Arg(Statement, Index) != nullptr;
}

KString YesNo(bool Value) {
  return Value ? u"Yes" : u"No";
}

void LogDone(TKDBLocalExprEvaluator& Evaluator, int32_t FunctionCode, const KString& Text) {
  CurrentSession(Evaluator).LogEvent(0, FunctionCode, 0, Text);
}

// BACKUP DATABASE db AS backup TO STORE s [TABLES ...] [DESCRIPTION d] [COMPRESSION c]
// [INCLUDE CATALOG [ONLY]] [EXCLUDE PUBLISHED UPDATES]
TKDBExprToken* ExecuteBackupDatabase(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Statement) {
  RunLogged(Evaluator, FunctionBackupDatabase, [&] {
    KString database = NameArg(Statement, 0), backup = NameArg(Statement, 1), store = NameArg(Statement, 2);
    KString tablesText;
    TKDBStringsArray tables = TableNames(Arg(Statement, 3), tablesText);
    KString description = Written(Statement, 4) ? TextArg(Evaluator, Statement, 4) : KString();
    int32_t compression =
        Written(Statement, 5) ? IntegerArg(Evaluator, Statement, 5) : DefaultBackupCompression;
    bool catalog = Written(Statement, 6), catalogOnly = Written(Statement, 7);
    bool excludeUpdates = Written(Statement, 8);
    RunDatabaseOperation(CurrentSession(Evaluator), database, u"BACKUP DATABASE %s", false,
                         &TKDBLocalSessionManager::BackupStatusMessage,
                         [&](TKDBLocalDatabaseManager& Manager) {
                           return Manager.Backup(backup, store, tables, description, compression, catalog,
                                                 catalogOnly, !excludeUpdates);
                         });
    LogDone(
        Evaluator, FunctionBackupDatabase,
        FormatText(u"Database: %s Backup Name: %s Destination: %s Tables: %s Description: %s Compression: "
                   u"%s Catalog Included: %s Published Updates Excluded: %s",
                   {database, backup, store, tablesText, description, IntToKStr(compression), YesNo(catalog),
                    YesNo(excludeUpdates)}));
  });
  return nullptr;
}

// RESTORE DATABASE db FROM backup IN STORE s [TABLES ...] [INCLUDE CATALOG [ONLY] [RESET
// PUBLISHED TABLES]]
TKDBExprToken* ExecuteRestoreDatabase(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Statement) {
  RunLogged(Evaluator, FunctionRestoreDatabase, [&] {
    KString database = NameArg(Statement, 0), backup = NameArg(Statement, 1), store = NameArg(Statement, 2);
    KString tablesText;
    TKDBStringsArray tables = TableNames(Arg(Statement, 3), tablesText);
    bool catalog = Written(Statement, 4), catalogOnly = Written(Statement, 5);
    bool reset = Written(Statement, 6);
    RunDatabaseOperation(CurrentSession(Evaluator), database, u"RESTORE DATABASE %s", false,
                         &TKDBLocalSessionManager::RestoreStatusMessage,
                         [&](TKDBLocalDatabaseManager& Manager) {
                           return Manager.Restore(backup, store, tables, catalog, catalogOnly, reset);
                         });
    LogDone(Evaluator, FunctionRestoreDatabase,
            FormatText(u"Database: %s Backup Name: %s Destination: %s Tables: %s Catalog Included: %s "
                       u"Published Tables Reset: %s",
                       {database, backup, store, tablesText, YesNo(catalog), YesNo(reset)}));
  });
  return nullptr;
}

// COMPARE DATABASE db TO db2 [STATEMENT TERM CHAR t]: both databases found as the session's
// database operations find one, with the status messages naming both.
TKDBExprToken* ExecuteCompareDatabase(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Statement) {
  RunLogged(Evaluator, FunctionCompareDatabase, [&] {
    KString sourceName = NameArg(Statement, 0), targetName = NameArg(Statement, 1);
    char16_t terminator = DefaultStatementTerminator;
    if (Written(Statement, 2)) {
      // An empty text has no first character: the terminator is then character 0.
      KString text = TextArg(Evaluator, Statement, 2);
      terminator = text.empty() ? u'\0' : text.front();
    }
    TKDBLocalSessionManager& session = CurrentSession(Evaluator);
    session.CheckLoggedIn(FormatText(u"COMPARE DATABASE %s TO %s", {sourceName, targetName}));
    TReadBracket reading(*session.ReadConfigManager());
    TKDBDatabaseContainers* databases = session.ReadConfig()->ReadDatabases();
    auto* source = static_cast<TKDBDatabaseContainer*>(databases->FindByName(sourceName, true));
    auto* target = static_cast<TKDBDatabaseContainer*>(databases->FindByName(targetName, true));
    session.CompareStatusMessage(StatusPhaseStart, source, target);
    try {
      source->CheckSystemObject();
      target->CheckSystemObject();
      auto* sourceManager = dynamic_cast<TKDBLocalDatabaseManager*>(session.GetDatabaseManager(source));
      auto* targetManager = dynamic_cast<TKDBLocalDatabaseManager*>(session.GetDatabaseManager(target));
      if (sourceManager == nullptr || targetManager == nullptr)
        RaiseStatementError(nullptr, u"The database has no local manager");
      sourceManager->Compare(*targetManager, terminator);
    } catch (...) {
      try {
        session.CompareStatusMessage(StatusPhaseNotCompleted, source, target);
      } catch (...) {
        // The comparison's failure is the one to report.
      }
      throw;
    }
    session.CompareStatusMessage(StatusPhaseCompleted, source, target);
  });
  return nullptr;
}

// COPY FILE f IN STORE s TO f2 [IN STORE s2]
TKDBExprToken* ExecuteCopyFile(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Statement) {
  RunLogged(Evaluator, FunctionCopyFile, [&] {
    CurrentSession(Evaluator).CopyStoreFile(NameArg(Statement, 1), NameArg(Statement, 0),
                                            NameArg(Statement, 2), NameArg(Statement, 3));
  });
  return nullptr;
}

// RENAME FILE f IN STORE s TO f2
TKDBExprToken* ExecuteRenameFile(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Statement) {
  RunLogged(Evaluator, FunctionRenameFile, [&] {
    CurrentSession(Evaluator).RenameStoreFile(NameArg(Statement, 1), NameArg(Statement, 0),
                                              NameArg(Statement, 2));
  });
  return nullptr;
}

// MIGRATE DATABASE FROM migrator [USING name = value, ...] [WITH DATA | WITH NO DATA]
// [START AT TABLE t]: the USING values are evaluated by the migration itself.
TKDBExprToken* ExecuteMigrateDatabase(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Statement) {
  RunLogged(Evaluator, FunctionMigrateDatabase, [&] {
    CurrentDatabase(Evaluator).Migrate(NameArg(Statement, 0), Arg(Statement, 1), Written(Statement, 2),
                                       NameArg(Statement, 3));
  });
  return nullptr;
}

// DELETE FILE f FROM STORE s
TKDBExprToken* ExecuteDeleteFile(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Statement) {
  RunLogged(Evaluator, FunctionDeleteFile,
            [&] { CurrentSession(Evaluator).DeleteStoreFile(NameArg(Statement, 1), NameArg(Statement, 0)); });
  return nullptr;
}

// DISCONNECT and REMOVE SERVER SESSION id: the id is evaluated; a local session has no server
// sessions, so the calls do nothing and nothing is logged.
TKDBExprToken* ExecuteDisconnectSession(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Statement) {
  CurrentSession(Evaluator).DisconnectSession(IntegerArg(Evaluator, Statement, 0));
  return nullptr;
}

TKDBExprToken* ExecuteRemoveSession(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Statement) {
  CurrentSession(Evaluator).RemoveSession(IntegerArg(Evaluator, Statement, 0));
  return nullptr;
}

}  // namespace

void AddBackupHandlers(TKDBEvaluatorTables& Tables) {
  Tables.SetStatementHandler(toBACKUPDB, &ExecuteBackupDatabase);
  Tables.SetStatementHandler(toRESTOREDB, &ExecuteRestoreDatabase);
  Tables.SetStatementHandler(toCOMPAREDB, &ExecuteCompareDatabase);
  Tables.SetStatementHandler(toMIGRATEDB, &ExecuteMigrateDatabase);
  Tables.SetStatementHandler(toCOPYFILE, &ExecuteCopyFile);
  Tables.SetStatementHandler(toRENAMEFILE, &ExecuteRenameFile);
  Tables.SetStatementHandler(toDELETEFILE, &ExecuteDeleteFile);
  Tables.SetStatementHandler(toDISCONNECTSESSION, &ExecuteDisconnectSession);
  Tables.SetStatementHandler(toREMOVESESSION, &ExecuteRemoveSession);
}

}  // namespace ddl
}  // namespace kdb
