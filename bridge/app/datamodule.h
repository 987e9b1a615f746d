// The data module's start-up and shutdown around the scoreboard core: folders, version text,
// bug report file, settings file, scoreboard connection, translations and interface
// language, in the order the program relies on. It owns the core's data module (program-wide
// state, working tables, scoreboard writer), the settings file, the translation dispatcher
// and the scoreboard client for the whole run.
//
// It also owns the engine components of the program's database: the working tables are ScoreB
// and TempResult of "ZorvDatabase".
//
// Life: created -> DataModuleCreate (true: running; false: start-up stopped, the failure has
// been reported and the program ends) -> DataModuleDestroy (closes both tables, writes the
// settings it owns).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bridge/app/errorhandler.h"
#include "bridge/app/scoreboardclient.h"
#include "bridge/app/startup.h"
#include "bridge/app/translations.h"
#include "bridge/core/DiveDM.h"
#include "engine/components/kdbcomp_session.h"
#include "engine/components/kdbcomp_table.h"
#include "platform/ini/inifiles.h"

namespace kdb {
class TKDBQuery;
class TKDBScript;
}  // namespace kdb

namespace tidewell {

constexpr char16_t kSettingsSection[] = u"General";

// The start-up found the data folder held by another Tidewell.
class EDataFolderInUse : public kdb::Exception {
 public:
  using kdb::Exception::Exception;
};
constexpr int32_t kDefaultScoreboardPort = 51327;

// What the start-up reads from its surroundings; tests give their own.
struct TStartupEnvironment {
  std::function<const char*(const char*)> GetEnv;
  std::string ExeFolder;   // with a trailing "/"
  std::string LocaleName;  // the user's locale for the interface language (ICU form)
  // The user's locale for numbers: its decimal separator is the one of values on the board, in
  // the windows and in imported numbers. Empty: the C locale (".").
  std::string NumericLocaleName = {};

  static TStartupEnvironment OfThisProcess();
};

class TDataModule final {
 public:
  explicit TDataModule(TApplicationErrorHandler& errorHandler);  // borrowed for the module's life
  ~TDataModule();
  TDataModule(const TDataModule&) = delete;
  TDataModule& operator=(const TDataModule&) = delete;

  bool DataModuleCreate(const TStartupEnvironment& environment);
  // Writes "Language", "Languages", "Host" and "Port"; failures are reported, not raised.
  void DataModuleDestroy() noexcept;

  // The core: program-wide state, working tables and pages.
  TDM& DM() { return *FDM; }
  TProgramState& State() { return FDM->State; }
  const TProgramState& State() const { return FDM->State; }
  // DataFolder as a UTF-8 path, with a trailing "/".
  std::string DataFolderPath() const { return kdb::ToUtf8(State().DataFolder); }

  const KString& VersionText() const { return FVersionText; }
  // Text of the script that defines the scoreboard table, read at start-up.
  const KString& ScoreBScript() const { return FScoreBScript; }
  TEngineFolders ReadEngineFolders() const { return EngineFolders(State().DataFolder); }

  // Valid from a successful DataModuleCreate until DataModuleDestroy; written through
  // WriteSettings.
  kdb::TIniFile& Settings() { return *FSettings; }
  // Runs write on the settings file unless it is known to be unusable; the first failure is
  // reported (once for the run) and no later write is tried. False when nothing was written.
  bool WriteSettings(const std::function<void(kdb::TIniFile&)>& write) noexcept;
  TTranslationDispatcher& Translations() { return FTranslations; }
  TScoreboardClient& TCPClient() { return FTCPClient; }
  TApplicationErrorHandler& ErrorHandler() { return FErrorHandler; }

  // The engine components; valid for the module's life (opened by DataModuleCreate).
  kdb::TKDBEngine& KDBEngine1() { return *FKDBEngine1; }
  kdb::TKDBSession& ZorvSession() { return *FZorvSession; }
  kdb::TKDBDatabase& DiveDb() { return *FDiveDb; }

  // After a write of the working tables failed (a full disk, an I/O error), CloseWorkingTables
  // closes both at once, which drops the changes their caches held. ReopenWorkingTables (which
  // closes them too) checks that the tables' folder takes writes again, makes TempResult anew
  // and checks ScoreB, repaired or made anew, as at start-up; then both open again, said in one
  // line of the bug report. It raises when that fails (the disk still full): the tables stay
  // closed and TablesToReopen stays true until a later call succeeds.
  void CloseWorkingTables() noexcept;
  void ReopenWorkingTables();
  // An import's failure: when it came from the working tables' storage (an engine or system
  // error), CloseWorkingTables and true; ReopenAfterFailure then follows the failure's report,
  // and says in the bug report when the tables stay closed until the next update.
  bool CloseAfterFailure(const std::exception_ptr& failure) noexcept;
  void ReopenAfterFailure() noexcept;
  bool TablesToReopen() const { return FTablesToReopen; }

 private:
  void StartUp(const TStartupEnvironment& environment);
  void ObtainVersionInfo();
  // Steps from the engine's start to the open tables (datamodule_engine.cpp).
  void CreateComponents();
  void OpenDatabase();
  void KDBEngine1BeforeStart();
  void ZorvSessionBeforeConnect();
  // Opens ZorvSession; makes the program's user first on a new configuration, or once when
  // the login is refused and the Administrator finds no such user; grants the user its role
  // when a killed run made it without.
  void ConnectSession(bool newConfiguration);
  // Before DiveDb's open, with the database held exclusively (else nothing is done): the files
  // of session temporary tables that killed runs left in the database's folder are deleted, and
  // said so in the bug report.
  void RemoveLeftoverTemporaryTables();
  // Between DiveDb's open and the scripts: each stored table of the program that does not open,
  // or that VERIFY TABLE finds fault with, is repaired (REPAIR TABLE); when it is still not
  // sound, its files are set aside and it is dropped, so its script makes it anew. Each step
  // goes to the bug report in one line.
  void HealStoredTables();
  // What is wrong with a table: its open refused (named by the files missing before it, when
  // any), or VERIFY TABLE's findings; nothing when sound.
  std::optional<KString> TableProblem(KStringView tableName, const std::vector<KString>& missing = {});
  // The table's row and index files (every table has both) that are not there, rows first.
  std::vector<KString> MissingTableFiles(KStringView tableName);
  // The table's files whose header does not carry the engine's signature.
  std::vector<KString> ForeignTableFiles(KStringView tableName);
  // Moves the table's files to dated copies in the data folder; answers the copies' paths.
  std::vector<KString> SetTableFilesAside(KStringView tableName);
  // Runs TempResult's script; when it fails, drops what stands in its way and runs it once more.
  void MakeTempResult();
  // The working tables' steps of the start-up from DiveDb's open: HealStoredTables, both
  // scripts (TempResult's retried as MakeTempResult does at start-up), both tables opened.
  void OpenWorkingTables(bool startUp);
  // Runs a script text through TempResScript.
  void RunScript(KStringView text);
  // Runs one statement on DiveDb; onLog hears the engine's log messages. Its execution result.
  bool RunOnDatabase(const KString& sql, const std::function<void(const KString&)>& onLog = nullptr);
  // As the Administrator: CREATE USER and GRANT (or GRANT alone), then disconnect.
  void CreateProgramUser(bool grantOnly = false);
  bool ProgramUserExists();
  // Whether the connected ZorvSession's user holds the Administrators role.
  bool ProgramUserIsAdministrator();
  void CloseTables() noexcept;

  TApplicationErrorHandler& FErrorHandler;
  bool FCreated = false;
  bool FSettingsWritable = false;
  bool FTablesToReopen = false;  // a failed write closed the working tables; not open since
  KString FDataFolderVariable;   // the variable DataFolder comes from
  KString FVersionText;
  KString FScoreBScript;
  std::unique_ptr<kdb::TIniFile> FSettings;
  TTranslationDispatcher FTranslations;
  TScoreboardClient FTCPClient;
  // Owns every engine component below; freed after FDM, which borrows the two tables.
  std::unique_ptr<kdb::TComponent> FComponents;
  kdb::TKDBEngine* FKDBEngine1 = nullptr;         // owned by FComponents
  kdb::TKDBSession* FZorvSession = nullptr;       // owned by FComponents
  kdb::TKDBDatabase* FDiveDb = nullptr;           // owned by FComponents
  kdb::TKDBQuery* FConfigurationQuery = nullptr;  // owned by FComponents
  kdb::TKDBScript* FTempResScript = nullptr;      // owned by FComponents
  kdb::TKDBTable* FTempResTable = nullptr;        // owned by FComponents
  kdb::TKDBTable* FScoreBTable = nullptr;         // owned by FComponents
  std::unique_ptr<TDM> FDM;                       // borrows FTCPClient, FTranslations and the tables
};

}  // namespace tidewell
