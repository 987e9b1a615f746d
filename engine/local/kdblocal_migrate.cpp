// MIGRATE DATABASE: builds this database's objects, and optionally their rows, from another
// database through a migrator's module. Every statement the module hands out runs as a prepared
// statement of this database. What was made before a failure or a stop stays; a stop through
// progress raises nothing and ends with the "did not complete" status message. The migrator's
// module is closed on every path.
#include <algorithm>
#include <cstdint>

#include "engine/base/kdberror.h"
#include "engine/base/kdbparam.h"
#include "engine/base/kdbstmtmgr.h"
#include "engine/base/kdbstring.h"
#include "engine/base/kdbstring_list.h"
#include "engine/catalog/kdbconfig_root.h"
#include "engine/catalog/kdbconfig_table.h"
#include "engine/local/kdblocal_database.h"
#include "engine/local/kdblocal_eval.h"
#include "engine/local/kdblocal_session.h"
#include "engine/storage/kdbstorage_tablemgr.h"

namespace kdb {

namespace {

// Phase codes passed to MigrateStatusMessage. MigrationStarted goes out once with the database and
// again with each table whose rows are about to be copied; the two end codes are sent for the
// database only.
constexpr int32_t MigrationStarted = 0;
constexpr int32_t MigrationNotCompleted = 1;
constexpr int32_t MigrationCompleted = 2;
// The only object type whose rows a migration copies.
constexpr KStringView MigratedTableType = u"TABLE";

// One migration run: the migrator (opened), the database and where the run stands.
class TMigration {
 public:
  // An empty start name makes the run count as started at once. Otherwise FStarted stays false
  // until the start table is found, and nothing is created before that. The migrator, module and
  // database are held by reference, so the run must stay inside the open module's scope.
  TMigration(TKDBLocalDatabaseManager& Database, TKDBMigrator& Migrator, TKDBModule& Module, bool MigrateData,
             const KString& StartTableName)
      : FDatabase(Database),
        FMigrator(Migrator),
        FModule(Module),
        FMigrateData(MigrateData),
        FStartTableName(StartTableName),
        FStarted(StartTableName.empty()) {}

  // False when the session asked to stop.
  bool Run() {
    if (FModule.ReadObjectMigratorModule())
      RunByObjects();
    else
      RunByTables();
    return FContinue;
  }

 private:
  // A module can pass over an object by leaving its statement blank, since blank text is never
  // prepared.
  void Execute(const KString& Statement) {
    if (!TrimBlanksAndLineBreaks(Statement).empty()) FDatabase.ExecuteMigrationStatement(Statement);
  }

  // Indexes and triggers of one table.
  void CreateTableParts(const KString& TableName) {
    TKDBStringsList names;
    KString statement;
    FMigrator.GetIndexNames(TableName, names);
    for (int32_t index = 0; index < names.ReadCount(); ++index) {
      // Cleared before each request, because a module that leaves the text untouched would
      // otherwise have the previous statement run a second time.
      statement.clear();
      FMigrator.GetCreateIndexStatement(TableName, names.ReadStrings(index), statement);
      Execute(statement);
    }
    names.Clear();
    FMigrator.GetTriggerNames(TableName, names);
    for (int32_t index = 0; index < names.ReadCount(); ++index) {
      statement.clear();
      FMigrator.GetCreateTriggerStatement(TableName, names.ReadStrings(index), statement);
      Execute(statement);
    }
  }

  // The index of the object list's first entry to take: the start table's (an entry of type
  // TABLE of that name), 0 without a start table, the count when it is not there.
  int32_t FirstEntry(const TKDBStringsList& Entries) const {
    if (FStartTableName.empty()) return 0;
    for (int32_t index = 0; index < Entries.ReadCount(); ++index)
      if (EqualsIgnoreCase(Entries.GetValueFromIndex(index), MigratedTableType) &&
          EqualsIgnoreCase(Entries.GetName(index), FStartTableName))
        return index;
    return Entries.ReadCount();
  }

  void RunByObjects() {
    TKDBStringsList entries;
    FMigrator.GetObjectNames(entries);
    int32_t first = FirstEntry(entries);
    // A start table that is not in the list gives first equal to the count: the loops below find
    // nothing to do, the run ends at the FStarted test, and FContinue is still true.
    FStarted = first < entries.ReadCount() || FStartTableName.empty();
    KString statement;
    for (int32_t index = first; index < entries.ReadCount(); ++index) {
      statement.clear();
      FMigrator.GetCreateObjectStatement(entries.GetName(index), entries.GetValueFromIndex(index), false,
                                         statement);
      Execute(statement);
    }
    if (FMigrateData)
      for (int32_t index = first; index < entries.ReadCount() && FContinue; ++index)
        // Views, functions and procedures hold no rows of their own.
        if (EqualsIgnoreCase(entries.GetValueFromIndex(index), MigratedTableType))
          FContinue = CopyRows(entries.GetName(index));
    // A stop during the copying also leaves out the indexes, the triggers and the second pass over
    // the objects.
    if (!FContinue) return;
    for (int32_t index = first; index < entries.ReadCount(); ++index)
      CreateTableParts(entries.GetName(index));
    if (!FStarted) return;
    FMigrator.GetObjectNames(entries);
    // The second pass asks for each statement again with the flag set to true. It begins at entry
    // 0 and not at first, so entries ahead of the start table are included here.
    for (int32_t index = 0; index < entries.ReadCount(); ++index) {
      statement.clear();
      FMigrator.GetCreateObjectStatement(entries.GetName(index), entries.GetValueFromIndex(index), true,
                                         statement);
      Execute(statement);
    }
  }

  void RunByTables() {
    TKDBStringsList names;
    KString statement;
    FMigrator.GetTableNames(names);
    for (int32_t index = 0; index < names.ReadCount(); ++index) {
      const KString& table = names.ReadStrings(index);
      // Once set, FStarted stays set. With tables A, B, C and start table B, A is skipped while B
      // and C are both migrated.
      if (!FStarted && EqualsIgnoreCase(table, FStartTableName)) FStarted = true;
      if (!FStarted) continue;
      statement.clear();
      FMigrator.GetCreateTableStatement(table, statement);
      // Remembered so that the check after Execute can tell whether the statement really made a
      // table. A blank statement leaves the pointer unchanged, and no rows are then copied for
      // that entry.
      TKDBBaseTable* before = FDatabase.ReadLastCreatedTable();
      Execute(statement);
      TKDBBaseTable* created = FDatabase.ReadLastCreatedTable();
      // Rows go in under the name of the table just created, while indexes and triggers are asked
      // for under the migrator's own name for it.
      if (FMigrateData && created != nullptr && created != before) FContinue = CopyRows(created->ReadName());
      if (!FContinue) return;
      CreateTableParts(table);
    }
    if (!FStarted) return;
    RunNamed(&TKDBMigrator::GetViewNames, &TKDBMigrator::GetCreateViewStatement);
    RunNamed(&TKDBMigrator::GetFunctionNames, &TKDBMigrator::GetCreateFunctionStatement);
    RunNamed(&TKDBMigrator::GetProcedureNames, &TKDBMigrator::GetCreateProcedureStatement);
  }

  // Shared by views, functions and procedures: one member function lists the names, the other
  // gives the create statement for a name. The two passed in must belong to the same kind of
  // object.
  void RunNamed(void (TKDBMigrator::*GetNames)(TKDBStringsList&),
                void (TKDBMigrator::*GetStatement)(const KString&, KString&)) {
    TKDBStringsList names;
    (FMigrator.*GetNames)(names);
    KString statement;
    for (int32_t index = 0; index < names.ReadCount(); ++index) {
      statement.clear();
      (FMigrator.*GetStatement)(names.ReadStrings(index), statement);
      Execute(statement);
    }
  }

  // The module's rows of one table, stored as they come (no defaults, no generated values).
  // False when the session asked to stop.
  bool CopyRows(const KString& TableName) {
    TKDBSchemaObjectManager* opened = FDatabase.OpenTableManager(KString(), TableName, false);
    auto* manager = dynamic_cast<TKDBTableManager*>(opened);
    TKDBTableManagerServices& services = FDatabase.ReadSessionServices();
    bool result = true;
    try {
      // Raised inside the outer try, so that whatever manager was opened is still closed on the
      // way out.
      if (manager == nullptr)
        throw EKDBException(900, FormatText(u"The object %s holds no rows to migrate into", {TableName}));
      TKDBBaseTable* table = manager->ReadBaseTable();
      FDatabase.ReadSessionManager()->MigrateStatusMessage(MigrationStarted, table);
      services.StartProgress();
      // The switches sit on the table object itself and outlive this call, so the old settings are
      // kept and put back on both the normal and the failing path.
      bool defaults = table->ReadDefaultsEnabled(), generated = table->ReadGeneratedEnabled();
      table->WriteDefaultsEnabled(false);
      table->WriteGeneratedEnabled(false);
      auto restore = [&] {
        table->WriteDefaultsEnabled(defaults);
        table->WriteGeneratedEnabled(generated);
      };
      try {
        // Begun outside the inner try: a batch that could not be started is not aborted, but the
        // table's switches are still restored.
        manager->BeginBatchUpdate();
        try {
          // A stop comes back as false and not as an exception, so the batch is ended normally and
          // the rows stored so far are kept.
          result = InsertRows(*manager, TableName, services);
          manager->EndBatchUpdate();
        } catch (...) {
          try {
            // An abort that fails as well is swallowed, so the caller hears of the failure that
            // caused it.
            manager->AbortBatchUpdate();
          } catch (...) {
          }
          throw;
        }
      } catch (...) {
        restore();
        services.EndProgress();
        throw;
      }
      restore();
      services.EndProgress();
    } catch (...) {
      try {
        opened->Close(false, true, true);
      } catch (...) {
      }
      throw;
    }
    opened->Close(false, true, true);
    return result;
  }

  // Works in one of two ways, as the module chooses: one prepared INSERT fed with new parameter
  // values per row, or a complete statement text per row. The row count is asked for once and
  // bounds both loops; a count of 0 inserts nothing and returns true.
  bool InsertRows(TKDBTableManager& Manager, const KString& TableName, TKDBTableManagerServices& Services) {
    int32_t rowsToInsert = 0;
    FMigrator.GetRowsToInsert(TableName, rowsToInsert);
    int32_t batchSize = Manager.ReadBatchSize();
    bool proceed = true;
    // After each row: a flush every batch, and the session's say whether to go on.
    auto rowDone = [&](int32_t RowsDone) {
      // With a batch size of 100, rows 100, 200 and so on trigger a flush; a remainder is left to
      // EndBatchUpdate. A size of 0 or less means no flush here, and testing it first also avoids
      // a division by zero.
      if (batchSize > 0 && RowsDone % batchSize == 0) Manager.FlushBatchUpdate();
      // Progress is a percentage: 50 rows of 200 give 50 * 100 / 200 = 25. The product is taken in
      // 64 bits because it would overflow 32 bits from about 21.5 million rows on.
      proceed = Services.CheckProgressInterval(
          static_cast<int32_t>(static_cast<int64_t>(RowsDone) * 100 / std::max(rowsToInsert, 1)));
    };
    if (FModule.ReadInsertParamsMigratorModule()) {
      KString text;
      FMigrator.GetInsertParamStatement(TableName, text);
      TKDBStatementManager* statement = FDatabase.PrepareStatement(text);
      try {
        TKDBParamValues rowValues(FMigrator.ReadParamValues()->ReadCharacterSet());
        for (int32_t row = 0; row < rowsToInsert && proceed; ++row) {
          FMigrator.GetInsertParams(TableName, rowValues);
          // The row's values go into the statement's own parameters, in order, so the
          // statement keeps the parameters it was prepared with.
          TKDBParamValues* params = statement->ReadParamValues();
          // Stops at the shorter of the two lists, so surplus values are ignored and parameters
          // without a value keep what they held.
          for (int32_t index = 0; index < params->ReadCount() && index < rowValues.ReadCount(); ++index)
            params->ReadParams(index)->Assign(*rowValues.ReadParams(index));
          statement->Execute();
          rowDone(row + 1);
        }
      } catch (...) {
        FDatabase.FreeStatementManager(statement);
        throw;
      }
      FDatabase.FreeStatementManager(statement);
      return proceed;
    }
    KString text;
    for (int32_t row = 0; row < rowsToInsert && proceed; ++row) {
      text.clear();
      FMigrator.GetInsertStatement(TableName, text);
      // A blank statement ends the rows early, whatever count was announced. It is not a stop:
      // proceed stays true and the migration goes on.
      if (TrimBlanksAndLineBreaks(text).empty()) break;
      FDatabase.ExecuteMigrationStatement(text);
      rowDone(row + 1);
    }
    return proceed;
  }

  TKDBLocalDatabaseManager& FDatabase;
  TKDBMigrator& FMigrator;
  TKDBModule& FModule;
  bool FMigrateData;
  KString FStartTableName;
  bool FStarted;
  bool FContinue = true;
};

}  // namespace

// Prepares, runs and frees a statement in one go. The manager is freed before a failure is passed
// on, so a failing statement leaves none behind.
void TKDBLocalDatabaseManager::ExecuteMigrationStatement(const KString& Statement) {
  TKDBStatementManager* manager = PrepareStatement(Statement);
  try {
    manager->Execute();
  } catch (...) {
    FreeStatementManager(manager);
    throw;
  }
  FreeStatementManager(manager);
}

void TKDBLocalDatabaseManager::Migrate(const KString& MigratorName, TKDBExprToken* Parameters,
                                       bool MigrateData, const KString& StartTableName) {
  KString operation = FormatText(u"MIGRATE FROM %s", {MigratorName});
  // These checks come before the first status message, so a migration refused here reports neither
  // a start nor an end.
  CheckOpen(operation);
  CheckReadOnly(operation);
  CheckNoTransaction(operation);
  FSessionManager->MigrateStatusMessage(MigrationStarted, FDatabase);
  bool completed = false;
  try {
    auto* migrator = static_cast<TKDBMigrator*>(
        FSessionManager->ReadConfig()->ReadMigrators()->FindByName(MigratorName, true));
    migrator->WithOpenModule([&] {
      // The order matters: GetParams comes first, the assignments of the statement then overwrite
      // single values, and SetParams follows once they are all in place, before the run asks the
      // module for anything.
      migrator->GetParams();
      int32_t count = Parameters != nullptr ? Parameters->ReadNumArguments() : 0;
      for (int32_t index = 0; index < count; ++index) {
        TKDBExprToken* assignment = Parameters->ReadArgument(index);
        if (assignment == nullptr || assignment->ReadLeftToken() == nullptr) continue;
        TKDBParamValue* param =
            migrator->ReadParamValues()->FindByName(assignment->ReadLeftToken()->ReadName());
        TKDBExprToken* expression = assignment->ReadRightToken();
        if (expression == nullptr) continue;
        // Evaluated first, because ReadValue below hands over the result, and the right side may
        // be an expression and not just a literal.
        FSessionManager->ReadEvaluator()->EvaluateToken(expression);
        param->Assign(*expression->ReadValue());
      }
      migrator->SetParams();
      TMigration migration(*this, *migrator, *migrator->ReadModule(), MigrateData, StartTableName);
      completed = migration.Run();
    });
  } catch (...) {
    try {
      // A failure to send this message is dropped, so the error that ended the migration is the
      // one raised.
      FSessionManager->MigrateStatusMessage(MigrationNotCompleted, FDatabase);
    } catch (...) {
    }
    throw;
  }
  FSessionManager->MigrateStatusMessage(completed ? MigrationCompleted : MigrationNotCompleted, FDatabase);
}

}  // namespace kdb
