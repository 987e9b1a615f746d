// Data module start-up and shutdown.
#include "bridge/app/datamodule.h"

#include <cstdlib>
#include <iostream>

#include "bridge/app/languages.h"
#include "bridge/core/WorkingTables.h"
#include "bridge/net/notificationroad.h"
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
  FDataFolderVariable = kdb::FromUtf8(DataFolderVariable(environment.GetEnv));
  if (state.DataFolder.empty()) {
    FErrorHandler.ReportError(FTranslations.Translate(u"IDS_100") + u"\r\n" +
                              FTranslations.Translate(u"IDS_101") + u"\r\n" + NoDataFolderText());
    return false;
  }
  try {
    StartUp(environment);
  } catch (const EDataFolderInUse& e) {
    // Nothing for the operator to answer: the program that holds the folder goes on.
    FErrorHandler.ReportError(e.Message(), false);
    FSettings.reset();
    return false;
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
  try {
    CreateDataFolders(dataFolder);
  } catch (const kdb::EOSError& e) {
    throw kdb::EOSError(DataFolderUnusableText(state.DataFolder, FDataFolderVariable, e.Message()),
                        e.ErrorCode());
  }
  ObtainVersionInfo();
  FErrorHandler.WriteBugReportFile(dataFolder + "bugreport_tidewell.mbr");
  FErrorHandler.WriteProgramText("Tidewell " + kdb::ToUtf8(FVersionText));

  // The scoreboard table's script is read now, so a missing file stops the start-up before the
  // engine touches the data folder.
  FScoreBScript =
      kdb::FromUtf8(kdb::os::ReadWholeFile(kdb::FromUtf8(environment.ExeFolder) + KString(ScoreBScriptFile)));
  OpenDatabase();

  FSettings = std::make_unique<kdb::TIniFile>(dataFolder + "Tidewell.ini");
  // Said now, once, not again at every write of the run.
  FSettingsWritable = true;
  try {
    FSettings->CheckAccess();
  } catch (const kdb::Exception& e) {
    FSettingsWritable = false;
    FErrorHandler.ReportError(e.Message() + u"; the settings will not be kept");
  }
  const std::vector<TSettingProblem> problems = SettingsProblems(*FSettings, kSettingsSection);
  for (const TSettingProblem& problem : problems) FErrorHandler.LogProblem(problem.Text);
  state.LanguageIndex = UsableInteger(*FSettings, kSettingsSection, u"Language").value_or(0);
  KString mask = FSettings->ReadString(kSettingsSection, u"Languages", kDefaultLanguageMask);
  state.LanguageMask = PadLanguageMask(ValidLanguageMask(mask) ? mask : KString(kDefaultLanguageMask));
  state.HalfText = HalfSign;

  FTCPClient.WriteHost(FSettings->ReadString(kSettingsSection, u"Host", u"127.0.0.1"));
  FTCPClient.WritePort(UsableInteger(*FSettings, kSettingsSection, u"Port").value_or(kDefaultScoreboardPort));
  FTCPClient.OnFailure = [this](std::exception_ptr failure) { FErrorHandler.HandleException(failure); };

  FTranslations.WriteFileName(dataFolder + "Tidewell.sib");
  if (kdb::os::FileExists(kdb::FromUtf8(FTranslations.ReadFileName()))) {
    // A translation file that cannot be read leaves the built-in English texts.
    try {
      for (const std::string& problem : FTranslations.LoadAllFromFile())
        FErrorHandler.LogProblem(u"Translation file " + kdb::FromUtf8(problem));
    } catch (const kdb::Exception& e) {
      FErrorHandler.LogProblem(u"Translation file " + kdb::FromUtf8(FTranslations.ReadFileName()) +
                               u" cannot be read (" + e.Message() + u"); the English texts are used");
    }
  }
  if (state.LanguageIndex < 1 || state.LanguageIndex > kLanguageCount)
    state.LanguageIndex = InitialiseLanguage(environment.LocaleName);
  FTranslations.WriteActiveLanguage(state.LanguageIndex);
  // What is used instead of a value that cannot be, written back at once (Half by the window,
  // whose language decides it).
  if (!problems.empty()) {
    WriteSettings([&](kdb::TIniFile& settings) {
      for (const TSettingProblem& problem : problems) {
        if (problem.Key == u"Language")
          settings.WriteInteger(kSettingsSection, problem.Key, state.LanguageIndex);
        if (problem.Key == u"Languages")
          settings.WriteString(kSettingsSection, problem.Key, state.LanguageMask);
        if (problem.Key == u"Port")
          settings.WriteInteger(kSettingsSection, problem.Key, FTCPClient.ReadPort());
        if (problem.Key == u"TimerInterval")
          settings.WriteInteger(kSettingsSection, problem.Key, kDefaultTimerInterval);
      }
    });
  }
}

bool TDataModule::WriteSettings(const std::function<void(kdb::TIniFile&)>& write) noexcept {
  if (!FSettings || !FSettingsWritable) return false;
  try {
    write(*FSettings);
    return true;
  } catch (...) {
    // One report for the run: the writes that follow would fail for the same reason.
    FSettingsWritable = false;
    FErrorHandler.ReportError(TApplicationErrorHandler::ExceptionText(std::current_exception()) +
                              u"; the settings will not be kept");
    return false;
  }
}

void TDataModule::ObtainVersionInfo() {
  TFileVersionInfo info;
  FVersionText = info.ReadStrVerFileVersion();
}

void TDataModule::DataModuleDestroy() noexcept {
  if (!FCreated) return;
  FCreated = false;
  CloseTables();
  WriteSettings([&](kdb::TIniFile& settings) {
    settings.WriteInteger(kSettingsSection, u"Language", State().LanguageIndex);
    settings.WriteString(kSettingsSection, u"Languages", State().LanguageMask);
    settings.WriteString(kSettingsSection, u"Host", FTCPClient.ReadHost());
    settings.WriteInteger(kSettingsSection, u"Port", FTCPClient.ReadPort());
  });
  FTCPClient.AbandonAll();
  FTCPClient.OnFailure = nullptr;
  FSettings.reset();
}

}  // namespace tidewell
