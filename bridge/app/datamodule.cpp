// Data module start-up and shutdown.
#include "bridge/app/datamodule.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "bridge/net/sortedtextlist.h"
#include "platform/version/fileverinf.h"

namespace tidewell {

TStartupEnvironment TStartupEnvironment::OfThisProcess() {
  return TStartupEnvironment{[](const char* name) -> const char* { return std::getenv(name); },
                             ExecutableFolder(), UserLocaleName("LC_MESSAGES")};
}

TDataModule::TDataModule(TApplicationErrorHandler& errorHandler) : FErrorHandler(errorHandler) {}

TDataModule::~TDataModule() {
  DataModuleDestroy();
}

bool TDataModule::DataModuleCreate(const TStartupEnvironment& environment) {
  FDataFolder = ResolveDataFolder(environment.GetEnv);
  if (FDataFolder.empty()) {
    FExeFolder = environment.ExeFolder;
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
  FExeFolder = environment.ExeFolder;
  FHelpFile = FExeFolder + "Tidewell_Help.exe";
  // A new machine has none of the folders; without "Xfer" every transfer would fail.
  CreateDataFolders(FDataFolder);
  ObtainVersionInfo();
  FErrorHandler.WriteBugReportFile(FDataFolder + "bugreport_tidewell.mbr");
  FErrorHandler.WriteProgramText("Tidewell " + kdb::ToUtf8(FVersionText));

  // The scoreboard table's script is read now, so a missing file stops the start-up.
  std::string scriptName = FExeFolder + "SQL/NewTabScoreB.SQL";
  std::ifstream script(scriptName, std::ios::binary);
  if (!script) kdb::RaiseLastOSError(errno, kdb::FromUtf8(scriptName));
  std::stringstream scriptText;
  scriptText << script.rdbuf();
  FScoreBScript = kdb::FromUtf8(scriptText.str());

  FSettings = std::make_unique<kdb::TIniFile>(FDataFolder + "Tidewell.ini");
  FLanguageIndex = FSettings->ReadInteger(kSettingsSection, u"Language", 0);
  FLanguageMask =
      PadLanguageMask(FSettings->ReadString(kSettingsSection, u"Languages", kDefaultLanguageMask));
  FHalfText = u"\u00BD";

  FTCPClient.WriteHost(FSettings->ReadString(kSettingsSection, u"Host", u"127.0.0.1"));
  int32_t port = FSettings->ReadInteger(kSettingsSection, u"Port", kDefaultScoreboardPort);
  if (port < 1 || port > 65535) {
    std::cerr << "tidewell: settings: Port " << port << " is no TCP port; using " << kDefaultScoreboardPort
              << std::endl;
    port = kDefaultScoreboardPort;
  }
  FTCPClient.WritePort(static_cast<uint16_t>(port));
  FTCPClient.WriteConnectTimeout(kScoreboardConnectTimeout);
  FTCPClient.WriteWriteTimeout(kScoreboardWriteTimeout);

  FTranslations.WriteFileName(FDataFolder + "Tidewell.sib");
  if (std::filesystem::exists(FTranslations.ReadFileName())) {
    for (const std::string& problem : FTranslations.LoadAllFromFile())
      std::cerr << "tidewell: translations: " << problem << std::endl;
  }
  if (FLanguageIndex < 1 || FLanguageIndex > kLanguageCount)
    FLanguageIndex = InitialiseLanguage(environment.LocaleName);
  FTranslations.WriteActiveLanguage(FLanguageIndex);
}

void TDataModule::ObtainVersionInfo() {
  TFileVersionInfo info;
  FVersionText = info.ReadStrVerFileVersion();
}

void TDataModule::DataModuleDestroy() noexcept {
  if (!FCreated) return;
  FCreated = false;
  FErrorHandler.Guard([&] {
    FSettings->WriteInteger(kSettingsSection, u"Language", FLanguageIndex);
    FSettings->WriteString(kSettingsSection, u"Languages", FLanguageMask);
    FSettings->WriteString(kSettingsSection, u"Host", FTCPClient.ReadHost());
    FSettings->WriteInteger(kSettingsSection, u"Port", FTCPClient.ReadPort());
  });
  FTCPClient.Disconnect();
  FSettings.reset();
}

}  // namespace tidewell
