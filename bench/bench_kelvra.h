// The Kelvra side of a benchmark that runs SQL: a local engine in a scratch folder, one session
// logged in as the administrator with flushing off, and database "Bench" open on it, with what
// running a statement takes (prepare, run, free, read a first row). The SQL benchmarks share it
// so that each side of every program starts the same way.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "engine/base/kdbtypefunc.h"
#include "engine/exec/kdbexec_cursor.h"
#include "engine/exec/kdbexec_query.h"
#include "engine/exec/kdbexec_services.h"
#include "engine/local/kdblocal_eval.h"
#include "engine/local/kdblocal_statement.h"
#include "tests/engine/local/local_helpers.h"
#include "tests/engine/local/table_fixture.h"

namespace bench {

// The shape of the SQL benchmarks' tables: Id (primary key PK_<Name>), Num (index ByNum<Name>),
// Grp, Name VARCHAR(30) and Score FLOAT, columns 1 to 5.
inline void AddNumberedTable(kdb::testing::TableBuilder& Build, const kdb::KString& Name) {
  Build.Table(Name);
  Build.Column(u"Id", kdb::DataTypeInteger);
  Build.Column(u"Num", kdb::DataTypeInteger);
  Build.Column(u"Grp", kdb::DataTypeInteger);
  Build.Column(u"Name", kdb::DataTypeCharacter, 30, kdb::SubTypeVarying);
  Build.Column(u"Score", kdb::DataTypeFloat);
  Build.Key(u"PK_" + Name, kdb::ConstraintTypePrimaryKey, {u"Id"});
  Build.Index(u"ByNum" + Name, kdb::IndexTypeIndex, {u"Num"});
}

// Count rows made by Row (values, key 0 .. Count - 1) put into Table of Database through a table
// cursor in one transaction; with Keep, only the rows of the keys it takes.
inline void FillTable(kdb::TKDBLocalDatabaseManager& Database, const kdb::KString& Table, int32_t Count,
                      const std::function<void(kdb::TKDBRowValues& Values, int32_t Key)>& Row,
                      const std::function<bool(int32_t Key)>& Keep = nullptr) {
  Database.StartTransaction(kdb::TKDBStringsArray{}, -1);
  std::unique_ptr<kdb::TKDBCursor> cursor(Database.OpenTable(u"", Table, false, false));
  std::unique_ptr<kdb::TKDBCursorRow> row = cursor->CreateRow(true);
  for (int32_t key = 0; key < Count; ++key) {
    if (Keep && !Keep(key)) continue;
    cursor->InitializeRow(*row);
    Row(row->ReadValues(), key);
    cursor->Insert(*row);
  }
  cursor.reset();
  Database.Commit(false, false);
}

class KelvraDatabase {
 public:
  // Folder holds the configuration, the temporary tables and the database's files. Without
  // Create the configuration there names the database already (another process made it).
  explicit KelvraDatabase(const kdb::KString& Folder, bool Create = true) : FEngine(Folder) {
    FSession = FEngine.NewSession(&FExecution);
    FSession->WriteManagerFactory(&kdb::LocalEngineManagers());
    kdb::testing::OpenSession(*FSession, u"Bench");
    kdb::testing::LoginAsAdministrator(*FSession);
    FSession->WriteFlushWrites(false);
    if (Create) kdb::testing::AddDatabase(*FSession, u"Bench", Folder + u"Bench");
    FDatabase = static_cast<kdb::TKDBLocalDatabaseManager*>(FSession->OpenDatabase(u"Bench", kdb::ltShared));
  }
  ~KelvraDatabase() {
    FDatabase->Close(false);
    FSession.reset();
  }
  KelvraDatabase(const KelvraDatabase&) = delete;
  KelvraDatabase& operator=(const KelvraDatabase&) = delete;

  kdb::TKDBMixedSessionManager& Session() { return *FSession; }
  kdb::TKDBLocalDatabaseManager& Database() { return *FDatabase; }

  // Borrowed until Free.
  kdb::TKDBLocalStatementManager* Prepare(const std::string& Sql) {
    return static_cast<kdb::TKDBLocalStatementManager*>(FDatabase->PrepareStatement(kdb::FromUtf8(Sql)));
  }
  void Free(kdb::TKDBLocalStatementManager* Statement) {
    kdb::TKDBStatementManager* handed = Statement;
    FDatabase->FreeStatementManager(handed);
  }
  // Runs a prepared statement once, its result cursor freed; the rows it changed.
  static int64_t Run(kdb::TKDBLocalStatementManager* Statement) {
    std::unique_ptr<kdb::TKDBCursor>(Statement->Execute()).reset();
    return Statement->ReadAffectedRowCount();
  }
  int64_t Run(const std::string& Sql) {
    kdb::TKDBLocalStatementManager* statement = Prepare(Sql);
    const int64_t changed = Run(statement);
    Free(statement);
    return changed;
  }
  // FillTable on this database.
  void Fill(const kdb::KString& Table, int32_t Count,
            const std::function<void(kdb::TKDBRowValues& Values, int32_t Key)>& Row) {
    FillTable(*FDatabase, Table, Count, Row);
  }
  // The first row of a query folded into one number: each value not NULL times its position
  // (1-based), so that two columns trading values change the figure.
  double FirstRowSum(const std::string& Sql) {
    kdb::TKDBLocalStatementManager* statement = Prepare(Sql);
    std::unique_ptr<kdb::TKDBCursor> cursor(statement->Execute());
    std::unique_ptr<kdb::TKDBCursorRow> row = cursor->CreateRow(true);
    double sum = 0;
    cursor->First();
    if (!cursor->ReadEoF()) {
      cursor->GetCurrentRow(*row, false);
      kdb::TKDBCursorColumns& columns = cursor->ReadCursorColumns();
      for (int32_t index = 0; index < columns.ReadCount(); ++index) {
        kdb::TKDBValue* value =
            row->ReadValues().GetValue(columns.GetCursorColumn(index)->ReadSourceColumn()->ReadPosition());
        if (!value->ReadNull()) sum += value->ReadAsDouble() * (index + 1);
      }
    }
    cursor.reset();
    Free(statement);
    return sum;
  }

 private:
  kdb::testing::LocalEngine FEngine;
  kdb::TKDBLocalExecutionServices FExecution;              // borrowed by the session, freed after it
  std::unique_ptr<kdb::TKDBMixedSessionManager> FSession;  // freed before FEngine
  kdb::TKDBLocalDatabaseManager* FDatabase = nullptr;      // one use held, given back by Close
};

}  // namespace bench
