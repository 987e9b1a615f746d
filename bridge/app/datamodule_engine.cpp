// The data module's engine side: the components of the program's database with their settings
// and handlers, the program's user, and the start-up steps from the engine's start to the open
// working tables. Every SQL text quotes through the engine's own literal routine.
//
// Order that matters: the engine starts before the session connects; the database is pointed at
// DataFolder + "ZorvData" (CREATE or ALTER through the configuration database) before DiveDb
// opens; the files of temporary tables that killed runs left are removed while the database is
// held exclusively (no other process can be using them then); a stored table that does not open
// or check sound is repaired before the scripts touch it, and set aside (its files kept under a
// dated name) when no repair helps, so that its script makes it anew; TempResult's script runs
// before ScoreB's; both tables open last, without an index name, so TempResult reads in
// insertion order.
#include <ctime>
#include <filesystem>
#include <fstream>
#include <vector>

#include "bridge/app/datamodule.h"
#include "bridge/core/TableAccess.h"
#include "bridge/core/TempResultScript.h"
#include "engine/base/kdbcommon_crypto.h"
#include "engine/base/kdbenv.h"
#include "engine/catalog/kdbconfig_root.h"
#include "engine/catalog/kdbconfig_user.h"
#include "engine/components/kdbcomp_query.h"
#include "engine/components/kdbcomp_script.h"
#include "engine/local/kdblocal_session.h"
#include "platform/os/osfile.h"
#include "platform/os/oswholefile.h"

namespace tidewell {

namespace {

constexpr char16_t kSetupSessionName[] = u"ZorvSetup";

// The engine's error code of a refused login.
constexpr int32_t kLoginRefused = kdb::TKDBLocalSessionManager::ErrorLogin;
// The engine's error code of a lock another session or process holds.
constexpr int32_t kLockRefused = 300;
// What the tables' folder is asked to take, and sync, before the working tables open again
// after a failed write: a few table buffers' worth.
constexpr size_t kProbeBytes = 64 * 1024;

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
  // Only this session uses its temporary table: held exclusively, its changes stay in the
  // cache until it is full instead of being written at the end of every operation.
  FTempResTable->WriteExclusive(true);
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
  try {
    FConfigurationQuery->ExecSQL();
  } catch (const kdb::EKDBError& e) {
    // The database is pointed at its folder under an exclusive lock, which a running program's
    // open database refuses.
    if (e.ErrorCode() == kLockRefused)
      throw EDataFolderInUse(DataFolderInUseText(State().DataFolder, e.Message()));
    throw;
  }
  // Prepared statements belong to the session's databases: none is kept past its use.
  FConfigurationQuery->UnPrepare();

  RemoveLeftoverTemporaryTables();
  FDiveDb->Open();
  OpenWorkingTables(true);
}

void TDataModule::OpenWorkingTables(bool startUp) {
  HealStoredTables();
  if (startUp) {
    MakeTempResult();
  } else {
    RunScript(TempResultScript);
  }
  RunScript(FScoreBScript);
  FTempResTable->Open();
  FScoreBTable->Open();
}

void TDataModule::RunScript(KStringView text) {
  FTempResScript->ReadSQL().Clear();
  FTempResScript->ReadSQL().WriteText(KString(text));
  FTempResScript->ExecScript();
}

void TDataModule::CloseWorkingTables() noexcept {
  FTablesToReopen = true;
  // Closed, a table drops whatever its caches held that the failed write left unwritten. A
  // close that fails leaves nothing more to drop; the failed write has been reported.
  for (kdb::TKDBTable* table : {FTempResTable, FScoreBTable}) {
    try {
      table->Close();
    } catch (const kdb::Exception&) {
    }
  }
}

void TDataModule::ReopenWorkingTables() {
  CloseWorkingTables();
  try {
    // While the disk still refuses writes, the start-up's checks would take the tables for
    // damaged ones and set them aside: the disk is asked first.
    const KString probe = ReadEngineFolders().TempTablesPath + u"/Tidewell.probe";
    kdb::os::WriteWholeFile(probe, std::string(kProbeBytes, '\0'), true);
    kdb::os::DeleteFile(probe);
    // TempResult holds the list of the last update only, which the next one brings whole: it is
    // made anew, as at start-up, whatever the failed write left in its file.
    try {
      RunOnDatabase(DropTableSQL(u"TempResult"));
    } catch (const kdb::Exception&) {
      // Gone already (dropped by an earlier try): the script makes it.
    }
    OpenWorkingTables(false);
  } catch (const kdb::Exception& e) {
    CloseWorkingTables();
    throw kdb::EDatabaseError(u"The working tables could not be opened again after a failed write (" +
                              e.Message() + u")");
  }
  FTablesToReopen = false;
  FErrorHandler.LogProblem(
      u"After a failed write the working tables dropped their unwritten changes and were opened again "
      u"(TempResult made anew: the next update brings its list)");
}

bool TDataModule::CloseAfterFailure(const std::exception_ptr& failure) noexcept {
  try {
    std::rethrow_exception(failure);
  } catch (const kdb::EOSError&) {
  } catch (const kdb::EKDBError&) {
  } catch (...) {
    // The file's own fault (refused before anything changed) or no table's at all.
    return false;
  }
  CloseWorkingTables();
  return true;
}

void TDataModule::ReopenAfterFailure() noexcept {
  // The report may have run the event loop (a dialog), and an update taken meanwhile reopened
  // the tables already.
  if (!FTablesToReopen) return;
  try {
    ReopenWorkingTables();
  } catch (const kdb::Exception& e) {
    FErrorHandler.LogProblem(e.Message() + u"; the next update tries again");
  }
}

void TDataModule::RemoveLeftoverTemporaryTables() {
  kdb::TKDBSessionManager* session = FZorvSession->ReadHandle();
  kdb::TKDBDatabaseManager* exclusive = nullptr;
  try {
    exclusive = session->OpenDatabase(FDiveDb->ReadDatabase(), kdb::ltExclusive);
  } catch (const kdb::Exception&) {
    // Another process holds the database: the files may be its own.
    return;
  }
  std::vector<KString> removed;
  std::vector<KString> kept;
  try {
    const kdb::TKDBEngineManagerSettings& settings = FKDBEngine1->ReadSettings();
    const std::vector<KString> extensions = {settings.ReadRowExtension(), settings.ReadIndexExtension(),
                                             settings.ReadBlobExtension(), settings.ReadPublishExtension()};
    const KString folder = ReadEngineFolders().TempTablesPath + u"/";
    const KString computer = kdb::Environment->ReadComputerName();
    for (const KString& file : kdb::os::FindFiles(folder + u"*", true)) {
      if (!IsSessionTemporaryTableFile(file, computer, FDiveDb->ReadDatabase(), extensions,
                                       settings.ReadCopyExtension()))
        continue;
      try {
        kdb::os::DeleteFile(folder + file);
        removed.push_back(file);
      } catch (const kdb::Exception& e) {
        kept.push_back(file + u" (" + e.Message() + u")");
      }
    }
  } catch (...) {
    session->CloseDatabase(exclusive);
    throw;
  }
  session->CloseDatabase(exclusive);
  if (!removed.empty())
    FErrorHandler.LogProblem(kdb::IntToStr(static_cast<int32_t>(removed.size())) +
                             u" files of temporary tables that earlier runs left behind were removed from " +
                             ReadEngineFolders().TempTablesPath);
  for (const KString& file : kept)
    FErrorHandler.LogProblem(
        u"A file of a temporary table an earlier run left behind could not be removed: " + file);
}

void TDataModule::MakeTempResult() {
  try {
    RunScript(TempResultScript);
    return;
  } catch (const kdb::Exception& e) {
    // A table of this session's own making: whatever stands in its way goes, and it is made once
    // more; a second failure stops the start-up.
    FErrorHandler.LogProblem(u"The table TempResult could not be made at start-up (" + e.Message() +
                             u"); it is dropped and made again");
  }
  try {
    RunOnDatabase(DropTableSQL(u"TempResult"));
  } catch (const kdb::Exception&) {
    // Nothing of it was made: the script runs on a clean slate.
  }
  RunScript(TempResultScript);
}

void TDataModule::HealStoredTables() {
  kdb::TStringList names;
  FZorvSession->GetTableNames(FDiveDb->ReadDatabaseName(), names);
  for (KStringView table : kStoredTables) {
    if (names.IndexOf(table) < 0) continue;
    // Asked before the open, which makes a missing file anew.
    const std::vector<KString> missing = MissingTableFiles(table);
    std::optional<KString> problem = TableProblem(table, missing);
    if (!problem) continue;
    std::vector<KString> findings;
    std::optional<KString> afterRepair;
    if (!missing.empty() &&
        missing.front().ends_with(FZorvSession->ReadHandle()->ReadSettings().ReadRowExtension())) {
      // No repair brings rows back from nothing.
      problem = *problem + u", so its rows are lost";
      afterRepair = KString();
    } else {
      try {
        RunOnDatabase(RepairTableSQL(table), [&](const KString& text) {
          if (text.starts_with(u"Verification error")) findings.push_back(text);
        });
        afterRepair = TableProblem(table);
      } catch (const kdb::Exception& e) {
        afterRepair = u"failed (" + e.Message() + u")";
      }
    }
    if (!afterRepair) {
      FErrorHandler.LogProblem(StartUpRepairText(table, *problem, findings));
      continue;
    }
    // Beyond repair. The table holds nothing that the next update does not bring: its files are
    // kept aside for whoever wants to look, and its script makes it anew.
    std::vector<KString> kept = SetTableFilesAside(table);
    try {
      RunOnDatabase(DropTableSQL(table));
    } catch (const kdb::Exception& e) {
      FErrorHandler.LogProblem(u"DROP TABLE of the damaged table " + KString(table) + u" failed (" +
                               e.Message() + u")");
    }
    FErrorHandler.LogProblem(StartUpRemadeText(table, *problem, *afterRepair, kept));
  }
}

std::optional<KString> TDataModule::TableProblem(KStringView tableName, const std::vector<KString>& missing) {
  try {
    std::unique_ptr<kdb::TKDBTable> probe(kdb::CreateComponent<kdb::TKDBTable>(nullptr));
    probe->WriteSessionName(FZorvSession->ReadSessionName());
    probe->WriteDatabaseName(FDiveDb->ReadDatabaseName());
    probe->WriteTableName(KString(tableName));
    probe->Open();
    probe->Close();
  } catch (const kdb::Exception& e) {
    // A file that is gone is named as such: the engine takes it for a write cut short.
    if (missing.size() == 1) return u"its file " + missing.front() + u" is missing";
    if (!missing.empty())
      return u"its files " + missing.front() + u" and " + missing.back() + u" are missing";
    KString problem = u"its open was refused (" + e.Message() + u")";
    // The engine names the first header field that disagrees; a file that is not one of its
    // table files at all is named as such.
    for (const KString& file : ForeignTableFiles(tableName))
      problem += u"; " + file + u" is not a Kelvra table file (its header lacks the engine's signature)";
    return problem;
  }
  // A table can open and still be wrong inside (rows and index that do not agree): the check
  // is cheap for a table of one row.
  std::vector<KString> findings;
  try {
    bool found = RunOnDatabase(VerifyTableSQL(tableName), [&](const KString& text) {
      if (text.starts_with(u"Verification error")) findings.push_back(text);
    });
    if (!found) return std::nullopt;
  } catch (const kdb::Exception& e) {
    return u"VERIFY TABLE failed (" + e.Message() + u")";
  }
  KString text = u"VERIFY TABLE found: ";
  for (size_t finding = 0; finding < findings.size(); ++finding)
    text += (finding > 0 ? u"; " : u"") + findings[finding];
  return text;
}

bool TDataModule::RunOnDatabase(const KString& sql, const std::function<void(const KString&)>& onLog) {
  std::unique_ptr<kdb::TKDBQuery> query(kdb::CreateComponent<kdb::TKDBQuery>(nullptr));
  query->WriteSessionName(FZorvSession->ReadSessionName());
  query->WriteDatabaseName(FDiveDb->ReadDatabaseName());
  if (onLog) query->OnLogMessage = [&](kdb::TComponent*, const KString& text) { onLog(text); };
  query->ReadSQL().WriteText(sql);
  query->ExecSQL();
  bool result = query->ReadExecutionResult();
  query->UnPrepare();
  return result;
}

std::vector<KString> TDataModule::MissingTableFiles(KStringView tableName) {
  const kdb::TKDBEngineManagerSettings& settings = FZorvSession->ReadHandle()->ReadSettings();
  const KString folder = ReadEngineFolders().TempTablesPath + u"/";
  std::vector<KString> missing;
  for (const KString& extension : {settings.ReadRowExtension(), settings.ReadIndexExtension()}) {
    const KString path = folder + KString(tableName) + extension;
    if (!kdb::os::FileExists(path)) missing.push_back(path);
  }
  return missing;
}

std::vector<KString> TDataModule::ForeignTableFiles(KStringView tableName) {
  // Every table file begins with its structure checksum (4 bytes) and the signature digest.
  constexpr size_t kSignatureOffset = 4, kSignatureSize = 16;
  // The session's settings: the ones its table files are checked against.
  const kdb::TKDBEngineManagerSettings& settings = FZorvSession->ReadHandle()->ReadSettings();
  const KString folder = ReadEngineFolders().TempTablesPath + u"/";
  std::vector<KString> foreign;
  for (const KString& extension : {settings.ReadRowExtension(), settings.ReadIndexExtension(),
                                   settings.ReadBlobExtension(), settings.ReadPublishExtension()}) {
    const KString path = folder + KString(tableName) + extension;
    std::ifstream file(kdb::ToUtf8(path), std::ios::binary);
    char header[kSignatureOffset + kSignatureSize];
    if (!file || !file.read(header, sizeof header)) continue;  // missing or too short: said otherwise
    kdb::TKDBDigest signature;
    signature.Read(header + kSignatureOffset);
    if (!settings.ValidateSignature(signature)) foreign.push_back(path);
  }
  return foreign;
}

std::vector<KString> TDataModule::SetTableFilesAside(KStringView tableName) {
  const kdb::TKDBEngineManagerSettings& settings = FKDBEngine1->ReadSettings();
  const KString folder = ReadEngineFolders().TempTablesPath + u"/";
  const std::time_t now = std::time(nullptr);
  std::vector<KString> kept;
  for (const KString& extension : {settings.ReadRowExtension(), settings.ReadIndexExtension(),
                                   settings.ReadBlobExtension(), settings.ReadPublishExtension()}) {
    for (const KString& name :
         {KString(tableName) + extension, KString(tableName) + extension + settings.ReadCopyExtension()}) {
      if (!kdb::os::FileExists(folder + name)) continue;
      const KString copy = State().DataFolder + DatedCopyName(name, tableName, now);
      try {
        kdb::os::MoveFile(folder + name, copy);
        kept.push_back(copy);
      } catch (const kdb::Exception& e) {
        // A file that cannot be moved cannot stay either: the new table needs its name.
        FErrorHandler.LogProblem(u"The damaged file " + folder + name + u" could not be kept (" +
                                 e.Message() + u"); it is deleted");
        kdb::os::DeleteFile(folder + name);
      }
    }
  }
  return kept;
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
