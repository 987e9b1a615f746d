// The data module's start-up and shutdown around the scoreboard core: folders, version text,
// bug report file, settings file, scoreboard connection, translations and interface
// language, in the order the program relies on. It owns the core's data module (program-wide
// state, working tables, scoreboard writer), the settings file, the translation dispatcher
// and the scoreboard client for the whole run.
//
// Life: created -> DataModuleCreate (true: running; false: start-up stopped, the failure has
// been reported and the program ends) -> DataModuleDestroy (writes the settings it owns).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "bridge/app/errorhandler.h"
#include "bridge/app/scoreboardclient.h"
#include "bridge/app/startup.h"
#include "bridge/app/translations.h"
#include "bridge/core/DiveDM.h"
#include "platform/ini/inifiles.h"

namespace tidewell {

constexpr char16_t kSettingsSection[] = u"General";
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

  // Valid from a successful DataModuleCreate until DataModuleDestroy.
  kdb::TIniFile& Settings() { return *FSettings; }
  TTranslationDispatcher& Translations() { return FTranslations; }
  TScoreboardClient& TCPClient() { return FTCPClient; }
  TApplicationErrorHandler& ErrorHandler() { return FErrorHandler; }

 private:
  void StartUp(const TStartupEnvironment& environment);
  void ObtainVersionInfo();

  TApplicationErrorHandler& FErrorHandler;
  bool FCreated = false;
  KString FVersionText;
  KString FScoreBScript;
  std::unique_ptr<kdb::TIniFile> FSettings;
  TTranslationDispatcher FTranslations;
  TScoreboardClient FTCPClient;
  std::unique_ptr<TDM> FDM;  // borrows FTCPClient and FTranslations
};

}  // namespace tidewell
