// A one-pass look at SQL text without parsing it: the scanner knows quoted literals, comments,
// parameters (":name" or ':"quoted name"') and statement terminators, and on it rest the
// readers of words and statements and the statement classifier. The query component turns
// parameters into "?" with it, the script component splits plain scripts into statements, and
// the catalog finds routine names. Positions count from 1 and are advanced by each call.
#pragma once

#include <cstdint>
#include <functional>

#include "engine/base/kdbtype.h"

namespace kdb {

// The dataset layer's parameter collection; the scanner only hands it to the handler.
class TParams;

// The kinds of statement GetSQLStatementType tells apart; the values are fixed (0..107) since
// the dataset components publish them.
enum TKDBSQLStatementType : int32_t {
  stUnknown,
  stSelect,
  stInsert,
  stUpdate,
  stDelete,
  stCreateDatabase,
  stCreateUser,
  stCreateRole,
  stCreateJob,
  stCreateStore,
  stCreateModule,
  stCreateTextFilter,
  stCreateWordGenerator,
  stCreateMigrator,
  stCreateTable,
  stCreateView,
  stCreateIndex,
  stCreateTrigger,
  stCreateTextIndex,
  stCreateFunction,
  stCreateProcedure,
  stDropDatabase,
  stDropUser,
  stDropRole,
  stDropJob,
  stDropStore,
  stDropModule,
  stDropTextFilter,
  stDropWordGenerator,
  stDropMigrator,
  stDropTable,
  stDropView,
  stDropIndex,
  stDropTrigger,
  stDropFunction,
  stDropProcedure,
  stAlterDatabase,
  stAlterUser,
  stAlterRole,
  stAlterJob,
  stAlterStore,
  stAlterModule,
  stAlterTextFilter,
  stAlterWordGenerator,
  stAlterMigrator,
  stAlterTable,
  stAlterView,
  stAlterIndex,
  stAlterTrigger,
  stAlterFunction,
  stAlterProcedure,
  stRenameDatabase,
  stRenameUser,
  stRenameRole,
  stRenameJob,
  stRenameStore,
  stRenameModule,
  stRenameTextFilter,
  stRenameWordGenerator,
  stRenameMigrator,
  stRenameTable,
  stRenameView,
  stRenameIndex,
  stRenameTrigger,
  stRenameFunction,
  stRenameProcedure,
  stGrant,
  stRevoke,
  stRepairTable,
  stVerifyTable,
  stOptimizeTable,
  stEmptyTable,
  stExportTable,
  stImportTable,
  stSetBackupsStore,
  stBackupDatabase,
  stRestoreDatabase,
  stSetUpdatesStore,
  stSaveDatabaseUpdates,
  stLoadDatabaseUpdates,
  stPublishDatabase,
  stUnpublishDatabase,
  stSetMigrator,
  stMigrateDatabase,
  stDisconnectServerSession,
  stRemoveServerSession,
  stSetFilesStore,
  stCopyFile,
  stRenameFile,
  stDeleteFile,
  stSetInformationCollate,
  stCompareDatabase,
  stEnableJob,
  stEnableJobs,
  stEnableTrigger,
  stEnableTiggers,
  stEnableDefaults,
  stEnableGenerated,
  stEnableStatementLogging,
  stDisableJob,
  stDisableJobs,
  stDisableTrigger,
  stDisableTriggers,
  stDisableDefaults,
  stDisableGenerated,
  stDisableStatementLogging,
  stSetStatementCache,
  stSetProcedureCache
};

// The parameter type the scanner reports: every parameter it finds is an input.
constexpr int32_t SQLParamTypeInput = 1;

// Called for every parameter replaced by "?": its name (without the quotes of a quoted name),
// the parameter type and the collection given to ParseSQLText (borrowed, may be null).
using TKDBSQLParamHandler = std::function<void(const KString& Name, int32_t ParamType, TParams* Params)>;

// Scans SQL from Position (1-based) and leaves Position after the last character examined.
// - Full conversion (neither SingleToken, WordOnly nor StatementMode): Result is the whole text
//   with each parameter replaced by "?" and reported to OnParam.
// - SingleToken: Result is the first word, quoted literal (with its quotes) or other character.
// - WordOnly: Result is the first run of identifier characters; nothing else is copied.
// - StatementMode: Result is the text up to the next Terminator outside literals and comments,
//   comments and layout included and parameters kept as written; the terminator is skipped.
// Literals and comments left open run to the end of the text.
void ParseSQLText(KStringView SQL, int32_t& Position, TParams* Params, KString& Result, bool SingleToken,
                  bool WordOnly, char16_t Terminator, bool StatementMode, const TKDBSQLParamHandler& OnParam);

// The next identifier word, passing over blanks, comments, literals and punctuation; "" at the
// end of the text.
KString ReadSQLWord(KStringView SQL, int32_t& Position);
// The next word, quoted literal with its quotes, or single other character.
KString ReadSQLWordQuoted(KStringView SQL, int32_t& Position);
// The next statement up to Terminator, which is skipped.
KString ReadSQLStatement(KStringView SQL, int32_t& Position, char16_t Terminator);

// The kind of statement by its leading words; stUnknown for anything else (SCRIPT and CALL
// included, which have no kind of their own).
TKDBSQLStatementType GetSQLStatementType(KStringView SQL);

}  // namespace kdb
