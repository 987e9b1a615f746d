// The data module's engine side: the components of the program's database with their settings
// and handlers, the program's user, and the start-up steps from the engine's start to the open
// working tables. Every SQL text quotes through the engine's own literal routine.
//
// Order that matters: the engine starts before the session connects; the database is pointed at
// DataFolder + "ZorvData" (CREATE or ALTER through the configuration database) before DiveDb
// opens; a stored table a killed write left refused is repaired before the scripts touch it;
// TempResult's script runs before ScoreB's; both tables open last, without an index
// name, so TempResult reads in insertion order.
#include <filesystem>
#include <vector>

#include "bridge/app/datamodule.h"
#include "bridge/core/TableAccess.h"
#include "bridge/core/TempResultScript.h"
#include "engine/catalog/kdbconfig_root.h"
#include "engine/catalog/kdbconfig_user.h"
#include "engine/components/kdbcomp_query.h"
#include "engine/components/kdbcomp_script.h"
#include "engine/local/kdblocal_session.h"

namespace tidewell {

namespace {

constexpr char16_t kSetupSessionName[] = u"ZorvSetup";

// The engine's error code of a refused login.
constexpr int32_t kLoginRefused = kdb::TKDBLocalSessionManager::ErrorLogin;

// A session of the built-in Administrator on the program's configuration, connected; owned by
// the caller.
std::unique_ptr<kdb::TKDBSession> AdministratorSession(const TEngineFolders& folders) {
  std::unique_ptr<kdb::TKDBSession> setup(kdb::CreateComponent<kdb::TKDBSession>(nullptr));
  setup->WriteSessionName(kSetupSessionName);
  setup->WriteLoginUser(u"Administrator");
  setup->WriteLoginPassword(KString(kdb::DefaultAdministratorPassword));
  setup->WriteLocalConfigPath(folders.ConfigPath);
  setup->WriteLocalTempTablesPath(folders.TempTablesPath);
  setup->Open();
  return setup;
}

}  // namespace

void TDataModule::CreateComponents() {
  using namespace kdb;
  FComponents = std::make_unique<TComponent>(nullptr);
  FKDBEngine1 = CreateComponent<TKDBEngine>(FComponents.get());
  FKDBEngine1->WriteName(u"KDBEngine1");
  FKDBEngine1->WriteBeforeStart([this](TComponent*) { KDBEngine1BeforeStart(); });

  // Known to the other components as "ZorvSession_1" (its name and its number).
  FZorvSession = CreateComponent<TKDBSession>(FComponents.get());
  FZorvSession->WriteName(u"ZorvSession");
  FZorvSession->WriteAutoSessionName(true);
  const KString sessionName = FZorvSession->ReadSessionName();
  FZorvSession->WriteLoginUser(KString(kProgramUser));
  FZorvSession->WriteLoginPassword(KString(kProgramPassword));
  FZorvSession->LocalSettings().SetFlag(&TKDBEngineManagerSettings::ReadCacheModuleLibraries,
                                        &TKDBEngineManagerSettings::WriteCacheModuleLibraries, false);
  FZorvSession->BeforeConnect = [this](TComponent*) { ZorvSessionBeforeConnect(); };

  FDiveDb = CreateComponent<TKDBDatabase>(FComponents.get());
  FDiveDb->WriteDatabaseName(u"DiveDB");
  FDiveDb->WriteDatabase(u"ZorvDatabase");
  FDiveDb->WriteSessionName(sessionName);

  FConfigurationQuery = CreateComponent<TKDBQuery>(FComponents.get());
  FConfigurationQuery->WriteSessionName(sessionName);
  FConfigurationQuery->WriteDatabaseName(u"Configuration");

  FTempResScript = CreateComponent<TKDBScript>(FComponents.get());
  FTempResScript->WriteSessionName(sessionName);
  FTempResScript->WriteDatabaseName(u"DiveDB");
  FTempResScript->ReadSQL().WriteText(TempResultScript);

  auto table = [&](KStringView name, std::span<const TColumnDef> columns) {
    auto* dataSet = CreateComponent<TKDBTable>(FComponents.get());
    dataSet->WriteSessionName(sessionName);
    dataSet->WriteDatabaseName(u"DiveDB");
    dataSet->WriteTableName(KString(name));
    AddPersistentFields(*dataSet, columns);
    return dataSet;
  };
  FTempResTable = table(u"TempResult", TempResultColumns);
  FScoreBTable = table(u"ScoreB", ScoreBColumns);
}

void TDataModule::KDBEngine1BeforeStart() {
  using namespace kdb;
  if (FKDBEngine1->ReadActive()) FKDBEngine1->WriteActive(false);
  // Set here, where the engine is surely not running yet: the engine instance is the process's
  // and may have run before this module existed.
  FKDBEngine1->WriteUseLocalSessionEngineSettings(true);
  FKDBEngine1->WriteStoreActive(false);
  FKDBEngine1->Settings().SetFlag(&TKDBEngineManagerSettings::ReadCacheModuleLibraries,
                                  &TKDBEngineManagerSettings::WriteCacheModuleLibraries, false);
  TEngineFolders folders = ReadEngineFolders();
  FKDBEngine1->WriteConfigPath(folders.ConfigPath);
  FKDBEngine1->WriteTempTablesPath(folders.TempTablesPath);
}

void TDataModule::ZorvSessionBeforeConnect() {
  if (FZorvSession->ReadConnected()) FZorvSession->WriteConnected(false);
  TEngineFolders folders = ReadEngineFolders();
  FZorvSession->WriteLocalConfigPath(folders.ConfigPath);
  FZorvSession->WriteLocalTempTablesPath(folders.TempTablesPath);
}

void TDataModule::OpenDatabase() {
  const std::filesystem::path configFile =
      DataFolderPath() + kdb::ToUtf8(FKDBEngine1->ReadSettings().ReadConfigName() +
                                     FKDBEngine1->ReadSettings().ReadConfigExtension());
  const bool newConfiguration = !std::filesystem::exists(configFile);

  // An engine another component of the process started runs on other folders: restart it, so
  // that BeforeStart gives it the program's.
  if (FKDBEngine1->ReadActive()) FKDBEngine1->WriteActive(false);
  FKDBEngine1->WriteActive(true);
  ConnectSession(newConfiguration);

  FConfigurationQuery->ReadSQL().WriteText(DatabaseLookupSQL());
  FConfigurationQuery->Open();
  const bool databaseKnown = FConfigurationQuery->ReadRecordCount() > 0;
  FConfigurationQuery->Close();
  FConfigurationQuery->UnPrepare();
  FConfigurationQuery->ReadSQL().WriteText(DatabasePathSQL(databaseKnown, State().DataFolder));
  FConfigurationQuery->ExecSQL();
  // Prepared statements belong to the session's databases: none is kept past its use.
  FConfigurationQuery->UnPrepare();

  FDiveDb->Open();
  RepairStoredTables();
  FTempResScript->ExecScript();
  FTempResScript->ReadSQL().Clear();
  FTempResScript->ReadSQL().WriteText(FScoreBScript);
  FTempResScript->ExecScript();
  FTempResTable->Open();
  FScoreBTable->Open();
}

void TDataModule::RepairStoredTables() {
  kdb::TStringList names;
  FZorvSession->GetTableNames(FDiveDb->ReadDatabaseName(), names);
  for (KStringView table : kStoredTables) {
    if (names.IndexOf(table) < 0) continue;
    KString refusal;
    try {
      OpenAndCloseTable(table);
      continue;
    } catch (const kdb::EKDBError& e) {
      if (e.ReadReason() != kdb::erRepairRequired) throw;
      refusal = e.Message();
    }
    std::vector<KString> findings;
    std::unique_ptr<kdb::TKDBQuery> repair(kdb::CreateComponent<kdb::TKDBQuery>(nullptr));
    repair->WriteSessionName(FZorvSession->ReadSessionName());
    repair->WriteDatabaseName(FDiveDb->ReadDatabaseName());
    repair->OnLogMessage = [&](kdb::TComponent*, const KString& text) {
      if (text.starts_with(u"Verification error")) findings.push_back(text);
    };
    repair->ReadSQL().WriteText(RepairTableSQL(table));
    repair->ExecSQL();
    repair->UnPrepare();
    FErrorHandler.LogProblem(StartUpRepairText(table, refusal, findings));
    // A repair that left the table refused stops the start-up with the open's own error.
    OpenAndCloseTable(table);
  }
}

void TDataModule::OpenAndCloseTable(KStringView tableName) {
  std::unique_ptr<kdb::TKDBTable> probe(kdb::CreateComponent<kdb::TKDBTable>(nullptr));
  probe->WriteSessionName(FZorvSession->ReadSessionName());
  probe->WriteDatabaseName(FDiveDb->ReadDatabaseName());
  probe->WriteTableName(KString(tableName));
  probe->Open();
  probe->Close();
}

void TDataModule::ConnectSession(bool newConfiguration) {
  if (newConfiguration) CreateProgramUser();
  try {
    FZorvSession->Open();
  } catch (const kdb::EKDBError& e) {
    // A run killed between making the configuration and making the user left no "dive".
    if (newConfiguration || e.ErrorCode() != kLoginRefused || ProgramUserExists()) throw;
    CreateProgramUser();
    FZorvSession->Open();
    return;
  }
  if (ProgramUserIsAdministrator()) return;
  // A run killed between CREATE USER and GRANT left a "dive" that logs in but may not create
  // the database: grant the role now, and log in again under it.
  FZorvSession->Close();
  CreateProgramUser(true);
  FZorvSession->Open();
}

bool TDataModule::ProgramUserIsAdministrator() {
  kdb::TKDBConfig* config = FZorvSession->ReadHandle()->ReadConfig();
  auto* user = dynamic_cast<kdb::TKDBUser*>(config->ReadUsers()->FindByName(kProgramUser, false));
  return user != nullptr && config->IsAdministrator(user);
}

bool TDataModule::ProgramUserExists() {
  std::unique_ptr<kdb::TKDBSession> setup = AdministratorSession(ReadEngineFolders());
  return setup->ReadHandle()->ReadConfig()->ReadUsers()->FindByName(kProgramUser, false) != nullptr;
}

void TDataModule::CreateProgramUser(bool grantOnly) {
  std::unique_ptr<kdb::TKDBSession> setup = AdministratorSession(ReadEngineFolders());
  {
    std::unique_ptr<kdb::TKDBQuery> query(kdb::CreateComponent<kdb::TKDBQuery>(nullptr));
    query->WriteSessionName(kSetupSessionName);
    query->WriteDatabaseName(u"Configuration");
    std::vector<KString> statements{GrantProgramUserSQL()};
    if (!grantOnly) statements.insert(statements.begin(), CreateProgramUserSQL());
    for (const KString& sql : statements) {
      query->ReadSQL().WriteText(sql);
      query->ExecSQL();
    }
  }
  setup->Close();
}

void TDataModule::CloseTables() noexcept {
  FErrorHandler.Guard([&] {
    if (FTempResTable) FTempResTable->Close();
    if (FScoreBTable) FScoreBTable->Close();
  });
}

}  // namespace tidewell
