// The two working tables on the engine, as the program holds them: the default engine on a
// scratch folder, a session logged in as Administrator, the database component "DiveDB" on
// "ZorvDatabase", and ScoreB and TempResult as table components with the program's persistent
// fields, opened without an index name. The tables have the columns and indexes the program's
// scripts define, so TempResult.Name is 80 characters wide under its 50-character field.
// TempResult is a stored table, or with TemporaryList the session's temporary table made by
// the program's own script.
#pragma once

#include <filesystem>
#include <memory>

#include "bridge/core/TableAccess.h"
#include "bridge/core/WorkingTables.h"
#include "engine/base/kdbtypefunc.h"
#include "engine/components/kdbcomp_script.h"
#include "engine/components/kdbcomp_session.h"
#include "engine/components/kdbcomp_table.h"
#include "engine/local/kdblocal_database.h"
#include "tests/engine/local/component_helpers.h"
#include "tests/engine/local/table_fixture.h"

namespace tidewell::testing {

// Width of a text column in SQL where it differs from the program's field.
inline int32_t SqlColumnSize(const TColumnDef& Column) {
  return Column.Name == u"Name" ? 80 : Column.Size;
}

inline void AddSqlColumns(kdb::testing::TableBuilder& Build, std::span<const TColumnDef> Columns) {
  for (const TColumnDef& column : Columns) {
    switch (column.Kind) {
      case ckBoolean:
        Build.Column(column.Name, kdb::DataTypeBoolean);
        break;
      case ckInteger:
        Build.Column(column.Name, kdb::DataTypeInteger);
        break;
      case ckFloat:
        Build.Column(column.Name, kdb::DataTypeFloat);
        break;
      case ckText:
        Build.Column(column.Name, kdb::DataTypeCharacter, SqlColumnSize(column), kdb::SubTypeVarying);
        break;
    }
  }
}

// Owns the session and the open tables; the engine is stopped again when it goes.
class TEngineWorkingTables {
 public:
  // Folder: the engine's configuration folder, with a trailing "/".
  explicit TEngineWorkingTables(const kdb::KString& Folder, bool TemporaryList = false)
      : FTemporaryList(TemporaryList) {
    std::filesystem::create_directories(kdb::ToUtf8(Folder));
    kdb::GetDefaultEngine()->Close();
    kdb::testing::UseFolder(Folder);
    FSession = kdb::testing::AdministratorSession(u"ZorvSession_1");
    FSession->Open();
    kdb::testing::AddFolderDatabase(*FSession, u"ZorvDatabase");
    auto* database = kdb::CreateComponent<kdb::TKDBDatabase>(FSession.get());
    database->WriteDatabaseName(u"DiveDB");
    database->WriteDatabase(u"ZorvDatabase");
    database->Open();
    kdb::testing::CreateTables(
        *dynamic_cast<kdb::TKDBLocalDatabaseManager*>(database->ReadHandle()),
        [TemporaryList](kdb::testing::TableBuilder& Build) {
          Build.Table(u"ScoreB");
          AddSqlColumns(Build, ScoreBColumns);
          if (TemporaryList) return;
          Build.Table(u"TempResult");
          AddSqlColumns(Build, TempResultColumns);
          // The script's two lookup indexes; neither orders the pages.
          Build.Index(u"PrimaryKey", kdb::IndexTypeIndex, {u"-Score", u"Place", u"StartOrder"});
          Build.Index(u"STARTORDER", kdb::IndexTypeIndex, {u"StartOrder"});
        });
    if (TemporaryList) {
      std::unique_ptr<kdb::TKDBScript> script(kdb::CreateComponent<kdb::TKDBScript>(nullptr));
      script->WriteSessionName(u"ZorvSession_1");
      script->WriteDatabaseName(u"DiveDB");
      script->ReadSQL().WriteText(TempResultScript);
      script->ExecScript();
    }
    FScoreB = OpenTable(u"ScoreB", ScoreBColumns);
    FTempResult = OpenTable(u"TempResult", TempResultColumns);
  }
  ~TEngineWorkingTables() {
    FTempResult.reset();
    FScoreB.reset();
    FSession.reset();
    kdb::GetDefaultEngine()->Close();
  }
  TEngineWorkingTables(const TEngineWorkingTables&) = delete;
  TEngineWorkingTables& operator=(const TEngineWorkingTables&) = delete;

  kdb::TKDBTable& ScoreB() { return *FScoreB; }
  kdb::TKDBTable& TempResult() { return *FTempResult; }

 private:
  std::unique_ptr<kdb::TKDBTable> OpenTable(kdb::KStringView Name, std::span<const TColumnDef> Columns) {
    auto table = std::make_unique<kdb::TKDBTable>(nullptr);
    table->WriteSessionName(u"ZorvSession_1");
    table->WriteDatabaseName(u"DiveDB");
    table->WriteTableName(kdb::KString(Name));
    AddPersistentFields(*table, Columns);
    // As the program opens it: the session's temporary table held exclusively.
    if (FTemporaryList && Name == kdb::KStringView(u"TempResult")) table->WriteExclusive(true);
    table->Open();
    return table;
  }

  bool FTemporaryList;  // TempResult is the session's temporary table
  std::unique_ptr<kdb::TKDBSession> FSession;
  std::unique_ptr<kdb::TKDBTable> FScoreB;
  std::unique_ptr<kdb::TKDBTable> FTempResult;
};

}  // namespace tidewell::testing
