// Kelvra behind the runner's engine interface. Statements and queries are prepared on the open
// database's manager: until the database component's Execute and the query component exist,
// that is the components' way to SQL, and an engine without statement execution answers every
// record with its own error (code and message), which the runner reports as the cause.
#include "tools/slt/sltkelvra.h"

#include <stdlib.h>

#include <filesystem>

#include "engine/base/kdbcursor.h"
#include "engine/base/kdbcursor_row.h"
#include "engine/base/kdberror.h"
#include "engine/base/kdbstring.h"
#include "engine/base/kdbtypefunc.h"
#include "engine/catalog/kdbconfig_database.h"
#include "engine/catalog/kdbconfig_root.h"
#include "engine/components/kdbcomp_session.h"
#include "engine/local/kdblocal_session.h"

namespace kdb::slt {

namespace {

constexpr KStringView DatabaseName = u"SLT";
// How often (ms) a running statement asks the progress event whether to go on.
constexpr int32_t ProgressInterval = 100;

TSltValue ValueOf(TKDBValue& Value) {
  if (Value.ReadNull()) return TSltValue::Null();
  switch (Value.ReadDataType()) {
    case DataTypeBoolean:
      return TSltValue::OfBoolean(Value.ReadAsBoolean());
    case DataTypeSmallInt:
    case DataTypeInteger:
    case DataTypeBigInt:
      return TSltValue::OfInteger(Value.ReadAsLargeInt());
    case DataTypeFloat:
    case DataTypeDecimal:
      return TSltValue::OfFloat(Value.ReadAsDouble());
    default:
      return TSltValue::OfText(ToUtf8(Value.ReadAsString()));
  }
}

// Runs Work: an engine error becomes a failed outcome with its code and message, a stop asked
// through the progress event an aborted one.
template <typename TWork>
TSltOutcome Guarded(TWork&& Work) {
  try {
    Work();
    return TSltOutcome::Succeeded();
  } catch (const EKDBAbortException&) {
    return TSltOutcome::Aborted();
  } catch (const EKDBException& E) {
    return TSltOutcome::Failed(E.ErrorCode(), ToUtf8(E.ErrorMsg()));
  } catch (const EKDBError& E) {
    return TSltOutcome::Failed(E.ErrorCode(), ToUtf8(E.ErrorMsg()));
  } catch (const std::exception& E) {
    return TSltOutcome::Failed(9999, E.what());
  }
}

// Adds the database on the configuration folder's sub-folder of its name, for every user.
void AddDatabase(TKDBSession& Session) {
  TKDBMixedSessionManager& manager = *Session.ReadHandle();
  manager.ReadConfigManager()->BeginUpdate();
  std::unique_ptr<TKDBConfigObject> item = manager.ReadConfig()->ReadDatabases()->GetNewObject(nullptr);
  item->WriteName(DatabaseName);
  auto* database = static_cast<TKDBDatabaseContainer*>(item.get());
  database->WritePath(KString(DatabaseName));
  database->GrantDefaultPrivileges();
  manager.ReadConfig()->ReadDatabases()->Add(std::move(item));
  manager.ReadConfigManager()->EndUpdate();
}

}  // namespace

TSltKelvraEngine::TSltKelvraEngine() = default;

TSltKelvraEngine::~TSltKelvraEngine() {
  EndFile();
}

TSltOutcome TSltKelvraEngine::StartFile() {
  EndFile();
  const char* base = ::getenv("TMPDIR");
  std::string pattern = base != nullptr && *base != 0 ? base : "/tmp";
  if (pattern.back() != '/') pattern += '/';
  pattern += "kelvra-slt-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr)
    return TSltOutcome::Failed(9999, "no temporary folder can be made at " + pattern);
  FFolder = pattern;
  const TSltOutcome started = Guarded([&] {
    const KString folder = FromUtf8(FFolder + "/");
    TKDBEngine* engine = GetDefaultEngine();
    engine->Close();
    engine->WriteConfigPath(folder);
    engine->WriteTempTablesPath(folder + u"temp/");
    FSession.reset(CreateComponent<TKDBSession>(nullptr));
    FSession->WriteSessionName(u"SLT");
    FSession->WriteLoginUser(u"Administrator");
    FSession->WriteLoginPassword(KString(DefaultAdministratorPassword));
    FSession->WriteProgressTimeInterval(ProgressInterval);
    FSession->OnProgress = [this](TComponent*, int32_t, bool& Continue) {
      if (FAbort != nullptr && (*FAbort)()) {
        FAborted = true;
        Continue = false;
      }
    };
    FSession->Open();
    std::filesystem::create_directory(FFolder + "/" + ToUtf8(DatabaseName));
    AddDatabase(*FSession);
    FDatabase = CreateComponent<TKDBDatabase>(FSession.get());
    FDatabase->WriteDatabaseName(KString(DatabaseName));
    FDatabase->WriteDatabase(KString(DatabaseName));
    FDatabase->Open();
  });
  if (started.Kind != okSucceeded) EndFile();
  return started;
}

void TSltKelvraEngine::EndFile() {
  try {
    if (FDatabase != nullptr) FDatabase->Close();
  } catch (...) {
    // The folder goes next whatever the database says.
  }
  FDatabase = nullptr;
  try {
    FSession.reset();  // frees its database components
  } catch (...) {
  }
  try {
    if (TKDBEngine* engine = GetDefaultEngine(); engine->ReadActive()) engine->Close();
  } catch (...) {
  }
  if (!FFolder.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(FFolder, ignored);
    FFolder.clear();
  }
}

TSltOutcome TSltKelvraEngine::ExecuteStatement(const std::string& Sql, const TSltAbortCheck& Abort) {
  return Run(Sql, Abort, nullptr);
}

TSltOutcome TSltKelvraEngine::ExecuteStatements(const std::vector<std::string>& Statements,
                                                const TSltAbortCheck& Abort) {
  if (FDatabase == nullptr) return TSltOutcome::Failed(9999, "no database is open");
  TSltOutcome outcome = Guarded([&] { FDatabase->StartTransaction(TKDBStringsArray{}, -1); });
  if (outcome.Kind != okSucceeded) return outcome;
  for (const std::string& statement : Statements) {
    outcome = Run(statement, Abort, nullptr);
    if (outcome.Kind != okSucceeded) break;
  }
  const bool commit = outcome.Kind == okSucceeded;
  const TSltOutcome ended = Guarded([&] { commit ? FDatabase->Commit(false) : FDatabase->Rollback(); });
  return commit ? ended : outcome;
}

TSltOutcome TSltKelvraEngine::ExecuteQuery(const std::string& Sql, const TSltAbortCheck& Abort,
                                           TSltResult& Result) {
  Result = TSltResult();
  return Run(Sql, Abort, &Result);
}

TSltOutcome TSltKelvraEngine::Run(const std::string& Sql, const TSltAbortCheck& Abort, TSltResult* Result) {
  if (FDatabase == nullptr || FDatabase->ReadHandle() == nullptr)
    return TSltOutcome::Failed(9999, "no database is open");
  FAbort = &Abort;
  FAborted = false;
  TKDBDatabaseManager& database = *FDatabase->ReadHandle();
  TKDBStatementManager* statement = nullptr;
  bool resultless = false;
  TSltOutcome outcome = Guarded([&] {
    statement = database.PrepareStatement(FromUtf8(Sql));
    statement->WriteWantProgress(true);
    TKDBCursor* cursor = statement->Execute();
    if (cursor == nullptr) {
      resultless = Result != nullptr;
      return;
    }
    // Every row is read, a statement's too: an error raised while a row is made (a scalar
    // sub-query of two rows, say) is the statement's failure. The cursor's own columns are the
    // query's visible select columns, in order; the row also holds the result table's row id
    // and the hidden columns ORDER BY sorts on.
    TKDBCursorColumns& columns = cursor->ReadCursorColumns();
    if (Result != nullptr) Result->ColumnCount = static_cast<size_t>(columns.ReadCount());
    // With its computed columns, as every client makes it: the expressions of a sensitive
    // result are columns the row computes from the source row.
    std::unique_ptr<TKDBCursorRow> row = cursor->CreateRow(true);
    for (cursor->First(); !cursor->ReadEoF(); cursor->Next()) {
      if (Abort()) {
        FAborted = true;
        break;
      }
      cursor->GetCurrentRow(*row, false);
      if (Result == nullptr) continue;
      TKDBCursorRowValues& values = row->ReadValues();
      for (int32_t index = 0; index < columns.ReadCount(); ++index)
        Result->Values.push_back(
            ValueOf(*values.GetValue(columns.GetCursorColumn(index)->ReadSourceColumn()->ReadPosition())));
    }
  });
  if (outcome.Kind == okAborted) FAborted = true;
  if (resultless && outcome.Kind == okSucceeded)
    outcome = TSltOutcome::Failed(9999, "the query gave no result set");
  if (statement != nullptr) {
    try {
      database.FreeStatementManager(statement);
    } catch (...) {
    }
  }
  FAbort = nullptr;
  return FAborted ? TSltOutcome::Aborted() : outcome;
}

}  // namespace kdb::slt
