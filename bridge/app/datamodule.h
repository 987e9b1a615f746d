// The data module's start-up and shutdown: folders, version text, bug report file, settings
// file, scoreboard client, translations and interface language, in the order the program
// relies on. It owns the settings file, the translation dispatcher and the scoreboard TCP
// client for the whole run.
//
// Life: created -> DataModuleCreate (true: running; false: start-up stopped, the failure has
// been reported and the program ends) -> DataModuleDestroy (writes the settings it owns).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "bridge/app/errorhandler.h"
#include "bridge/app/startup.h"
#include "bridge/app/translations.h"
#include "platform/ini/inifiles.h"
#include "platform/net/sockets.h"

namespace tidewell {

constexpr char16_t kSettingsSection[] = u"General";
constexpr int32_t kDefaultScoreboardPort = 51327;
constexpr int32_t kScoreboardConnectTimeout = 3000;  // milliseconds
constexpr int32_t kScoreboardWriteTimeout = 5000;

// What the start-up reads from its surroundings; tests give their own.
struct TStartupEnvironment {
  std::function<const char*(const char*)> GetEnv;
  std::string ExeFolder;   // with a trailing "/"
  std::string LocaleName;  // the user's locale for the interface language (ICU form)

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

  const std::string& ExeFolder() const { return FExeFolder; }
  const std::string& DataFolder() const { return FDataFolder; }
  const std::string& HelpFile() const { return FHelpFile; }
  const KString& VersionText() const { return FVersionText; }
  // Text of the script that defines the scoreboard table, read at start-up.
  const KString& ScoreBScript() const { return FScoreBScript; }
  TEngineFolders ReadEngineFolders() const { return EngineFolders(kdb::FromUtf8(FDataFolder)); }

  int32_t ReadLanguageIndex() const { return FLanguageIndex; }
  void WriteLanguageIndex(int32_t index) { FLanguageIndex = index; }
  const KString& ReadLanguageMask() const { return FLanguageMask; }
  const KString& ReadHalfText() const { return FHalfText; }
  void WriteHalfText(KString text) { FHalfText = std::move(text); }

  // Valid from a successful DataModuleCreate until DataModuleDestroy.
  kdb::TIniFile& Settings() { return *FSettings; }
  TTranslationDispatcher& Translations() { return FTranslations; }
  kdb::TTCPClient& TCPClient() { return FTCPClient; }
  TApplicationErrorHandler& ErrorHandler() { return FErrorHandler; }

 private:
  void StartUp(const TStartupEnvironment& environment);
  void ObtainVersionInfo();

  TApplicationErrorHandler& FErrorHandler;
  bool FCreated = false;
  std::string FExeFolder;
  std::string FDataFolder;
  std::string FHelpFile;
  KString FVersionText;
  KString FScoreBScript;
  int32_t FLanguageIndex = 0;
  KString FLanguageMask;
  KString FHalfText;
  std::unique_ptr<kdb::TIniFile> FSettings;
  TTranslationDispatcher FTranslations;
  kdb::TTCPClient FTCPClient;
};

}  // namespace tidewell
