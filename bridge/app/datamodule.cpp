// Data module start-up and shutdown.
#include "bridge/app/datamodule.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "bridge/app/languages.h"
#include "bridge/core/WorkingTables.h"
#include "bridge/net/sortedtextlist.h"
#include "platform/rtl/formatnum.h"
#include "platform/version/fileverinf.h"

namespace tidewell {

TStartupEnvironment TStartupEnvironment::OfThisProcess() {
  return TStartupEnvironment{[](const char* name) -> const char* { return std::getenv(name); },
                             ExecutableFolder(), UserLocaleName("LC_MESSAGES"), UserLocaleName("LC_NUMERIC")};
}

TDataModule::TDataModule(TApplicationErrorHandler& errorHandler)
    : FErrorHandler(errorHandler), FDM(std::make_unique<TDM>(FTCPClient, FTranslations)) {
  FTranslations.OnChangeLanguage = [this] { FDM->LoadPenalties(); };
}

TDataModule::~TDataModule() {
  DataModuleDestroy();
}

bool TDataModule::DataModuleCreate(const TStartupEnvironment& environment) {
  kdb::FormatSettings.DecimalSeparator = DecimalSeparatorOf(environment.NumericLocaleName);
  TProgramState& state = State();
  state.ExeFolder = kdb::FromUtf8(environment.ExeFolder);
  state.HelpFile = state.ExeFolder + kDefaultHelpProgram;
  state.DataFolder = kdb::FromUtf8(ResolveDataFolder(environment.GetEnv));
  if (state.DataFolder.empty()) {
    FErrorHandler.ReportError(FTranslations.Translate(u"IDS_100") + u"\r\n" +
                              FTranslations.Translate(u"IDS_101"));
    return false;
  }
  try {
    StartUp(environment);
  } catch (...) {
    FErrorHandler.HandleException(std::current_exception());
    FSettings.reset();
    return false;
  }
  FCreated = true;
  return true;
}

void TDataModule::StartUp(const TStartupEnvironment& environment) {
  TProgramState& state = State();
  std::string dataFolder = DataFolderPath();
  // A new machine has none of the folders; without "Xfer" every transfer would fail.
  CreateDataFolders(dataFolder);
  ObtainVersionInfo();
  FErrorHandler.WriteBugReportFile(dataFolder + "bugreport_tidewell.mbr");
  FErrorHandler.WriteProgramText("Tidewell " + kdb::ToUtf8(FVersionText));

  // The scoreboard table's script is read now, so a missing file stops the start-up.
  std::string scriptName = environment.ExeFolder + kdb::ToUtf8(ScoreBScriptFile);
  std::ifstream script(scriptName, std::ios::binary);
  if (!script) kdb::RaiseLastOSError(errno, kdb::FromUtf8(scriptName));
  std::stringstream scriptText;
  scriptText << script.rdbuf();
  FScoreBScript = kdb::FromUtf8(scriptText.str());

  FSettings = std::make_unique<kdb::TIniFile>(dataFolder + "Tidewell.ini");
  state.LanguageIndex = FSettings->ReadInteger(kSettingsSection, u"Language", 0);
  state.LanguageMask =
      PadLanguageMask(FSettings->ReadString(kSettingsSection, u"Languages", kDefaultLanguageMask));
  state.HalfText = HalfSign;

  FTCPClient.WriteHost(FSettings->ReadString(kSettingsSection, u"Host", u"127.0.0.1"));
  int32_t port = FSettings->ReadInteger(kSettingsSection, u"Port", kDefaultScoreboardPort);
  if (port < 1 || port > 65535) {
    std::cerr << "tidewell: settings: Port " << port << " is no TCP port; using " << kDefaultScoreboardPort
              << std::endl;
    port = kDefaultScoreboardPort;
  }
  FTCPClient.WritePort(port);

  FTranslations.WriteFileName(dataFolder + "Tidewell.sib");
  if (std::filesystem::exists(FTranslations.ReadFileName())) {
    for (const std::string& problem : FTranslations.LoadAllFromFile())
      std::cerr << "tidewell: translations: " << problem << std::endl;
  }
  if (state.LanguageIndex < 1 || state.LanguageIndex > kLanguageCount)
    state.LanguageIndex = InitialiseLanguage(environment.LocaleName);
  FTranslations.WriteActiveLanguage(state.LanguageIndex);
}

void TDataModule::ObtainVersionInfo() {
  TFileVersionInfo info;
  FVersionText = info.ReadStrVerFileVersion();
}

void TDataModule::DataModuleDestroy() noexcept {
  if (!FCreated) return;
  FCreated = false;
  FErrorHandler.Guard([&] {
    FSettings->WriteInteger(kSettingsSection, u"Language", State().LanguageIndex);
    FSettings->WriteString(kSettingsSection, u"Languages", State().LanguageMask);
    FSettings->WriteString(kSettingsSection, u"Host", FTCPClient.ReadHost());
    FSettings->WriteInteger(kSettingsSection, u"Port", FTCPClient.ReadPort());
  });
  FTCPClient.Disconnect();
  FSettings.reset();
}

}  // namespace tidewell
