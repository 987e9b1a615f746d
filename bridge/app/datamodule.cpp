// Data module start-up and shutdown.
#include "bridge/app/datamodule.h"

#include <cstdlib>
#include <iostream>

#include "bridge/app/languages.h"
#include "bridge/core/WorkingTables.h"
#include "bridge/net/sortedtextlist.h"
#include "platform/os/osfile.h"
#include "platform/os/oswholefile.h"
#include "platform/rtl/formatnum.h"
#include "platform/version/fileverinf.h"

namespace tidewell {

TStartupEnvironment TStartupEnvironment::OfThisProcess() {
  return TStartupEnvironment{[](const char* name) -> const char* { return std::getenv(name); },
                             ExecutableFolder(), UserLocaleName("LC_MESSAGES"), UserLocaleName("LC_NUMERIC")};
}

TDataModule::TDataModule(TApplicationErrorHandler& errorHandler) : FErrorHandler(errorHandler) {
  CreateComponents();
  FDM = std::make_unique<TDM>(FTCPClient, FTranslations, *FScoreBTable, *FTempResTable);
  FTranslations.OnChangeLanguage = [this] { FDM->LoadPenalties(); };
}

TDataModule::~TDataModule() {
  DataModuleDestroy();
  FTranslations.OnChangeLanguage = nullptr;
  FDM.reset();
  // The engine instance is the process's and outlives this module: its handler must not call
  // back into a module that is gone, and the engine stops with the program's sessions.
  FKDBEngine1->WriteBeforeStart(nullptr);
  FErrorHandler.Guard([&] { FKDBEngine1->WriteActive(false); });
  // The owner frees in reverse order of creation: datasets, database, session, engine last.
  FComponents.reset();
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

  // The scoreboard table's script is read now, so a missing file stops the start-up before the
  // engine touches the data folder.
  FScoreBScript =
      kdb::FromUtf8(kdb::os::ReadWholeFile(kdb::FromUtf8(environment.ExeFolder) + KString(ScoreBScriptFile)));
  OpenDatabase();

  FSettings = std::make_unique<kdb::TIniFile>(dataFolder + "Tidewell.ini");
  // Said now, not first when the settings are written at the end of the run.
  try {
    FSettings->CheckAccess();
  } catch (const kdb::Exception& e) {
    FErrorHandler.ReportError(e.Message() + u"; the settings will not be kept");
  }
  for (const KString& problem : SettingsProblems(*FSettings, kSettingsSection))
    FErrorHandler.LogProblem(problem);
  state.LanguageIndex = FSettings->ReadInteger(kSettingsSection, u"Language", 0);
  KString mask = FSettings->ReadString(kSettingsSection, u"Languages", kDefaultLanguageMask);
  state.LanguageMask = PadLanguageMask(ValidLanguageMask(mask) ? mask : KString(kDefaultLanguageMask));
  state.HalfText = HalfSign;

  FTCPClient.WriteHost(FSettings->ReadString(kSettingsSection, u"Host", u"127.0.0.1"));
  int32_t port = FSettings->ReadInteger(kSettingsSection, u"Port", kDefaultScoreboardPort);
  FTCPClient.WritePort(port < 1 || port > 65535 ? kDefaultScoreboardPort : port);
  FTCPClient.OnFailure = [this](std::exception_ptr failure) { FErrorHandler.HandleException(failure); };

  FTranslations.WriteFileName(dataFolder + "Tidewell.sib");
  if (kdb::os::FileExists(kdb::FromUtf8(FTranslations.ReadFileName()))) {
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
  CloseTables();
  FErrorHandler.Guard([&] {
    FSettings->WriteInteger(kSettingsSection, u"Language", State().LanguageIndex);
    FSettings->WriteString(kSettingsSection, u"Languages", State().LanguageMask);
    FSettings->WriteString(kSettingsSection, u"Host", FTCPClient.ReadHost());
    FSettings->WriteInteger(kSettingsSection, u"Port", FTCPClient.ReadPort());
  });
  FTCPClient.AbandonAll();
  FTCPClient.OnFailure = nullptr;
  FSettings.reset();
}

}  // namespace tidewell
