// The statements of published updates: PUBLISH and UNPUBLISH DATABASE, SAVE UPDATES and LOAD
// UPDATES. Each reads its tree, runs the database operation the way the session runs its
// database-level operations (logged-in check, the database found, status messages around the
// call), writes an information event after success and logs a failure with its function code.
#include "engine/base/kdbstring.h"
#include "engine/base/kdbvalue.h"
#include "engine/catalog/kdbconfig_root.h"
#include "engine/local/kdblocal_database.h"
#include "engine/local/kdblocal_eval_ddl.h"
#include "engine/local/kdblocal_session.h"

namespace kdb {

namespace {

using ddl::Arg;
using ddl::NameArg;

// Each statement has one code, and its handler uses it twice: RunLogged takes it for a failure and
// LogDone for the success event, so both outcomes of a statement appear under the same number.
constexpr int32_t FunctionPublishDatabase = 55;
constexpr int32_t FunctionUnpublishDatabase = 56;
constexpr int32_t FunctionSaveUpdates = 57;
constexpr int32_t FunctionLoadUpdates = 59;
// Used only when SAVE UPDATES has no compression argument. The success event then shows 6 too,
// since the handler logs the value it really passed on.
constexpr int32_t DefaultUpdatesCompression = 6;

using ddl::RunDatabaseOperation;
using ddl::TableNames;

// Must come after RunDatabaseOperation inside the RunLogged body: an exception from the operation
// leaves the body before this call, so a failed statement gets no success event.
void LogDone(TKDBLocalExprEvaluator& Evaluator, int32_t FunctionCode, const KString& Text) {
  ddl::CurrentSession(Evaluator).LogEvent(0, FunctionCode, 0, Text);
}

TKDBExprToken* ExecutePublishDatabase(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Statement) {
  ddl::RunLogged(Evaluator, FunctionPublishDatabase, [&] {
    KString database = NameArg(Statement, 0), tablesText;
    // TableNames gives two results: the list that Publish works on, and through tablesText the
    // wording of the same tables for the event.
    TKDBStringsArray tables = TableNames(Arg(Statement, 1), tablesText);
    TKDBExprToken* by = Arg(Statement, 2);
    // Publishing mode is 1 only when the third argument is present and its token ID is 1. A
    // missing argument or any other ID gives 0.
    int32_t publishBy = by != nullptr && by->ReadTokenID() == 1 ? 1 : 0;
    RunDatabaseOperation(
        ddl::CurrentSession(Evaluator), database, u"PUBLISH DATABASE %s", true,
        &TKDBLocalSessionManager::PublishStatusMessage,
        [&](TKDBLocalDatabaseManager& Manager) { return Manager.Publish(tables, publishBy); });
    LogDone(Evaluator, FunctionPublishDatabase,
            FormatText(u"Database: %s Tables: %s", {database, tablesText}));
  });
  return nullptr;
}

TKDBExprToken* ExecuteUnpublishDatabase(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Statement) {
  ddl::RunLogged(Evaluator, FunctionUnpublishDatabase, [&] {
    KString database = NameArg(Statement, 0), tablesText;
    TKDBStringsArray tables = TableNames(Arg(Statement, 1), tablesText);
    // The lambda captures the locals by reference, so they have to outlive this call; tablesText
    // is read again afterwards for the event.
    RunDatabaseOperation(ddl::CurrentSession(Evaluator), database, u"UNPUBLISH DATABASE %s", true,
                         &TKDBLocalSessionManager::UnpublishStatusMessage,
                         [&](TKDBLocalDatabaseManager& Manager) { return Manager.Unpublish(tables); });
    LogDone(Evaluator, FunctionUnpublishDatabase,
            FormatText(u"Database: %s Tables: %s", {database, tablesText}));
  });
  return nullptr;
}

TKDBExprToken* ExecuteSaveUpdates(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Statement) {
  ddl::RunLogged(Evaluator, FunctionSaveUpdates, [&] {
    // Arguments are read by position: 0 database, 1 updates name, 2 store, 3 tables, 4
    // description, 5 compression, 6 the not-empty condition. The optional ones keep their slot
    // when left out, which is why each is tested for null.
    KString database = NameArg(Statement, 0), updates = NameArg(Statement, 1), store = NameArg(Statement, 2);
    KString tablesText;
    TKDBStringsArray tables = TableNames(Arg(Statement, 3), tablesText);
    KString description = Arg(Statement, 4) != nullptr ? ddl::TextArg(Evaluator, Statement, 4) : KString();
    // A given number goes on as written, with no range check here: 9 is passed and logged as 9,
    // while a missing argument gives 6.
    int32_t compression =
        Arg(Statement, 5) != nullptr ? ddl::IntegerArg(Evaluator, Statement, 5) : DefaultUpdatesCompression;
    // Only the presence of the argument counts; its content is not read.
    bool onlyIfNotEmpty = Arg(Statement, 6) != nullptr;
    // The statement always takes the saved updates out of the logs.
    RunDatabaseOperation(
        ddl::CurrentSession(Evaluator), database, u"SAVE UPDATES TO DATABASE %s", false,
        &TKDBLocalSessionManager::SaveUpdatesStatusMessage, [&](TKDBLocalDatabaseManager& Manager) {
          return Manager.SaveUpdates(updates, store, tables, true, description, compression, onlyIfNotEmpty);
        });
    // The event records the compression and description in effect, but not whether the save was
    // conditional on there being updates.
    LogDone(Evaluator, FunctionSaveUpdates,
            FormatText(
                u"Database: %s Updates Name: %s Destination: %s Tables: %s Description: %s Compression: %s",
                {database, updates, store, tablesText, description, IntToKStr(compression)}));
  });
  return nullptr;
}

TKDBExprToken* ExecuteLoadUpdates(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Statement) {
  ddl::RunLogged(Evaluator, FunctionLoadUpdates, [&] {
    KString database = NameArg(Statement, 0), updates = NameArg(Statement, 1), store = NameArg(Statement, 2);
    KString tablesText;
    TKDBStringsArray tables = TableNames(Arg(Statement, 3), tablesText);
    TKDBLoadUpdatesOptions options;
    // Arguments 4 to 7 are independent flags, each switched on by being present. With only 4 and 7
    // given, duplicate inserts are merged and triggers disabled, and neither option for missing
    // updates is included.
    if (Arg(Statement, 4) != nullptr) options.Include(loMergeDuplicateInserts);
    if (Arg(Statement, 5) != nullptr) options.Include(loIgnoreMissingUpdates);
    if (Arg(Statement, 6) != nullptr) options.Include(loInsertMissingUpdates);
    if (Arg(Statement, 7) != nullptr) options.Include(loDisableTriggers);
    RunDatabaseOperation(ddl::CurrentSession(Evaluator), database, u"LOAD UPDATES FOR DATABASE %s", false,
                         &TKDBLocalSessionManager::LoadUpdatesStatusMessage,
                         [&](TKDBLocalDatabaseManager& Manager) {
                           return Manager.LoadUpdates(updates, store, tables, options);
                         });
    // The chosen options are not part of this text, so two loads that differ only in them log the
    // same event.
    LogDone(Evaluator, FunctionLoadUpdates,
            FormatText(u"Database: %s Updates Name: %s Destination: %s Tables: %s",
                       {database, updates, store, tablesText}));
  });
  return nullptr;
}

}  // namespace

// The handlers are local to this source, so these entries are how the evaluator reaches them. A
// new statement here needs both a handler with the same signature and its own entry, keyed by its
// operator.
void AddUpdateStatementHandlers(TKDBEvaluatorTables& Tables) {
  Tables.SetStatementHandler(toPUBLISH, &ExecutePublishDatabase);
  Tables.SetStatementHandler(toUNPUBLISH, &ExecuteUnpublishDatabase);
  Tables.SetStatementHandler(toSAVEDBUPDATES, &ExecuteSaveUpdates);
  Tables.SetStatementHandler(toLOADDBUPDATES, &ExecuteLoadUpdates);
}

}  // namespace kdb
