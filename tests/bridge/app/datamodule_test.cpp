// Data module start-up and shutdown on a scratch data home: folders, settings and their
// defaults, language choice, translations, failures that stop the start-up, and what the
// shutdown writes back.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "bridge/app/datamodule.h"
#include "platform/rtl/formatnum.h"
#include "tests/support/tempfolder.h"

using namespace tidewell;

namespace {

// Each test gets a fresh scratch folder with its own data home, and the start-up looks up
// variables in a map in place of the process environment. The usual order is to place files in the
// data folder, call DataModuleCreate and check the state, then let DataModuleDestroy or the
// destructor do the shutdown. Dialogs are collected as text, so a test can check that one appeared
// or that none did.
class DataModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(FFolder / "bin/SQL");
    // The program's own script: on the engine it makes the table the data module opens.
    std::filesystem::copy_file(TIDEWELL_SCORE_B_SCRIPT, FFolder / "bin/SQL/NewTabScoreB.SQL");
    // Made ahead of the start-up so that a test can put a settings or translation file there
    // first; an ofstream opened in a folder that does not exist writes nothing and raises no
    // error.
    std::filesystem::create_directories(FDataFolder);
    FVariables["XDG_DATA_HOME"] = FFolder / "share";
    FErrors.OnShowDialog = [this](const KString& text) { FDialogs.push_back(kdb::ToUtf8(text)); };
  }

  // The lookup reads FVariables when it is called and gives null for a name that is not in the
  // map, as getenv does. The pointer it returns belongs to the map's string, so the entry must
  // stay unchanged while the start-up uses it.
  TStartupEnvironment Environment(const std::string& locale = "en_US") {
    return TStartupEnvironment{[this](const char* name) -> const char* {
                                 auto found = FVariables.find(name);
                                 return found == FVariables.end() ? nullptr : found->second.c_str();
                               },
                               FFolder / "bin/", locale};
  }
  // Replaces the whole file. The temporary stream closes at the end of the statement, so the text
  // is complete before the start-up reads it.
  void WriteSettings(const std::string& text) { std::ofstream(FDataFolder + "Tidewell.ini") << text; }
  // A file that does not exist reads as empty text, so a comparison with "" also holds when there
  // is no file.
  std::string ReadFile(const std::string& name) { return testing_support::ReadFileBytes(name).value_or(""); }

  testing_support::TTempFolder FFolder{"datamodule_test"};
  // Initialised from FFolder, so it must stay declared after it. The path is the XDG_DATA_HOME
  // value from SetUp followed by the program's own two folders.
  std::string FDataFolder = FFolder / "share/Halvik/Zorvkit/";
  std::map<std::string, std::string> FVariables;
  TApplicationErrorHandler FErrors;
  std::vector<std::string> FDialogs;
};

TEST_F(DataModuleTest, FirstRunTakesEveryDefaultAndWritesThemAtShutdown) {
  // Takes away what SetUp made, so the folders checked below must come from the start-up itself.
  std::filesystem::remove_all(FFolder / "share");
  {
    TDataModule dm(FErrors);
    ASSERT_TRUE(dm.DataModuleCreate(Environment("de_DE")));
    EXPECT_TRUE(FDialogs.empty());
    EXPECT_EQ(dm.DataFolderPath(), FDataFolder);
    EXPECT_TRUE(std::filesystem::is_directory(FDataFolder + "Xfer"));
    EXPECT_TRUE(std::filesystem::is_directory(FDataFolder + "ZorvData"));
    EXPECT_EQ(kdb::ToUtf8(dm.State().ExeFolder), FFolder / "bin/");
    EXPECT_EQ(kdb::ToUtf8(dm.State().HelpFile), FFolder / "bin/Tidewell_Help");
    EXPECT_EQ(dm.ScoreBScript(), kdb::FromUtf8(ReadFile(TIDEWELL_SCORE_B_SCRIPT)));
    EXPECT_EQ(dm.State().LanguageIndex, 4) << "German system, no language chosen yet";
    EXPECT_EQ(dm.Translations().ReadActiveLanguage(), 4);
    EXPECT_EQ(dm.State().LanguageMask, kDefaultLanguageMask);
    EXPECT_EQ(dm.State().HalfText, u"\u00BD");
    EXPECT_EQ(dm.TCPClient().ReadHost(), u"127.0.0.1");
    EXPECT_EQ(dm.TCPClient().ReadPort(), 51327);
    EXPECT_EQ(dm.ReadEngineFolders().TempTablesPath, kdb::FromUtf8(FDataFolder + "ZorvData"));
    EXPECT_EQ(FErrors.ReadBugReportFile(), FDataFolder + "bugreport_tidewell.mbr");
    EXPECT_FALSE(dm.VersionText().empty());
    EXPECT_FALSE(std::filesystem::exists(FDataFolder + "Tidewell.ini")) << "nothing written before shutdown";
  }
  // DataModuleDestroy was not called: the file was absent at the end of the block and is complete
  // here, so the destructor does the shutdown write. The language number found from the locale is
  // stored like a chosen one.
  EXPECT_EQ(ReadFile(FDataFolder + "Tidewell.ini"),
            "[General]\nLanguage=4\nLanguages=100111000011000000\nHost=127.0.0.1\nPort=51327\n");
}

TEST_F(DataModuleTest, ReadsTheSettingsFile) {
  // The section and some keys differ in case from the names the program writes, and must be found
  // all the same. The mask "1" is filled up with zeros on the right to 18 digits.
  WriteSettings("[general]\nlanguage=11\nLanguages=1\nHOST=10.0.0.9\nPort=50001\nTimerInterval=5\n");
  TDataModule dm(FErrors);
  ASSERT_TRUE(dm.DataModuleCreate(Environment("de_DE")));
  EXPECT_EQ(dm.State().LanguageIndex, 11) << "a chosen language is kept whatever the locale";
  EXPECT_EQ(dm.State().LanguageMask, u"100000000000000000");
  EXPECT_EQ(dm.TCPClient().ReadHost(), u"10.0.0.9");
  EXPECT_EQ(dm.TCPClient().ReadPort(), 50001);
  dm.DataModuleDestroy();
  // The file's own spelling, order and further keys survive the shutdown; the one difference from
  // the text written above is the padded mask.
  EXPECT_EQ(
      ReadFile(FDataFolder + "Tidewell.ini"),
      "[general]\nlanguage=11\nLanguages=100000000000000000\nHOST=10.0.0.9\nPort=50001\nTimerInterval=5\n");
}

TEST_F(DataModuleTest, OutOfRangeValuesFallBack) {
  // 42 names no language, so the choice falls to the locale, and 70000 lies above 65535, the
  // highest TCP port.
  WriteSettings("[General]\nLanguage=42\nPort=70000\n");
  TDataModule dm(FErrors);
  ASSERT_TRUE(dm.DataModuleCreate(Environment("pl_PL")));
  EXPECT_EQ(dm.State().LanguageIndex, 12) << "no such language: chosen from the locale";
  EXPECT_EQ(dm.TCPClient().ReadPort(), 51327);
}

TEST_F(DataModuleTest, UnusableValuesAreNamedOnceAtStartUp) {
  // Mixes values that are no numbers with numbers out of range. The second section repeats
  // Port=abc under a name that is not the program's, where it must not be reported.
  WriteSettings(
      "[General]\nLanguage=x\nLanguages=xyz\nPort=abc\nHalf=7\nTimerInterval=0\n"
      "[Foreign]\nPort=abc\n");
  TDataModule dm(FErrors);
  ASSERT_TRUE(dm.DataModuleCreate(Environment("de_DE")));
  EXPECT_TRUE(FDialogs.empty()) << "nothing the operator must answer";
  EXPECT_EQ(dm.State().LanguageIndex, 4);
  EXPECT_EQ(dm.State().LanguageMask, kDefaultLanguageMask);
  EXPECT_EQ(dm.TCPClient().ReadPort(), 51327);
  std::string report = ReadFile(FDataFolder + "bugreport_tidewell.mbr");
  for (const char* named : {"Language=x cannot be used (not a number", "Languages=xyz cannot be used",
                            "Port=abc cannot be used (not a number", "Half=7 cannot be used (out of range",
                            "TimerInterval=0 cannot be used (out of range", "the default 51327 is used"}) {
    EXPECT_NE(report.find(named), std::string::npos) << named << "\n" << report;
  }
  // The first and the last occurrence are the same, so there is just one. Two failed searches
  // would compare equal as well, which is why the loop above has to find the text first.
  EXPECT_EQ(report.find("Port=abc"), report.rfind("Port=abc")) << "once, and only for the program's own keys";

  // The first module lives until the end of the test, so its shutdown comes after these checks.
  // The new settings are written before DataModuleCreate, the call that reads them.
  TDataModule padded(FErrors);
  WriteSettings("[General]\nLanguages=1\n");
  ASSERT_TRUE(padded.DataModuleCreate(Environment()));
  EXPECT_EQ(padded.State().LanguageMask, u"100000000000000000") << "a short mask is padded, and named";
  EXPECT_NE(ReadFile(FDataFolder + "bugreport_tidewell.mbr").find("Languages=1 cannot be used (wrong length"),
            std::string::npos);
}

// A value that cannot be used is replaced by what the program uses, which is written back at
// once and named in the report; a usable one at the edge of its range stays as it is.
TEST_F(DataModuleTest, UnusableValuesAreReplacedAndWrittenBackAtStartUp) {
  // The numbers sit on or just past the edges of their ranges: 10000 stays and 10001 is replaced,
  // 65535 stays and 0x10000, which is 65536 read as hexadecimal, is replaced. A refused language
  // becomes 12, the one the pl_PL locale gives.
  struct Case {
    const char* line;     // in section General
    const char* written;  // the line the settings file holds after the start-up
    const char* named;    // in the report; nothing for a usable value
  } cases[] = {
      {"TimerInterval=2147483647", "TimerInterval=70",
       "TimerInterval=2147483647 cannot be used (out of range; expected milliseconds, 1 to 10000); the "
       "default 70 "
       "is used and written back"},
      {"TimerInterval=-3", "TimerInterval=70", "TimerInterval=-3 cannot be used (out of range"},
      {"TimerInterval=10001", "TimerInterval=70", "TimerInterval=10001 cannot be used (out of range"},
      {"TimerInterval=10000", "TimerInterval=10000", nullptr},
      {"TimerInterval=1", "TimerInterval=1", nullptr},
      {"Port=70000", "Port=51327",
       "Port=70000 cannot be used (out of range; expected a TCP port 1 to 65535)"},
      {"Port=0x10000", "Port=51327", "Port=0x10000 cannot be used (out of range"},
      {"Port=65535", "Port=65535", nullptr},
      {"Language=19", "Language=12", "Language=19 cannot be used (out of range; expected a language number"},
      {"Language=-1", "Language=12", "Language=-1 cannot be used (out of range"},
      {"Languages=10x", "Languages=100111000011000000", "Languages=10x cannot be used"},
      {"Languages=11", "Languages=110000000000000000", "Languages=11 cannot be used (wrong length"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // The cases share one data folder, so lines from an earlier case would otherwise satisfy a
    // search or spoil the check for an empty report.
    std::filesystem::remove(FDataFolder + "bugreport_tidewell.mbr");
    WriteSettings(std::string("[General]\n") + c.line + "\n");
    TDataModule dm(FErrors);
    ASSERT_TRUE(dm.DataModuleCreate(Environment("pl_PL")));
    // Read while the module is still alive, so the correction was written by the start-up and not
    // by the shutdown. The whole text is compared, which also shows that no default for an absent
    // key was added.
    EXPECT_EQ(ReadFile(FDataFolder + "Tidewell.ini"), std::string("[General]\n") + c.written + "\n");
    const std::string report = ReadFile(FDataFolder + "bugreport_tidewell.mbr");
    if (c.named) {
      EXPECT_NE(report.find(c.named), std::string::npos) << report;
    } else {
      EXPECT_EQ(report, "");
    }
  }
  EXPECT_TRUE(FDialogs.empty());
}

TEST_F(DataModuleTest, ASettingsFileThatCannotBeWrittenIsReportedOnceAtStartUp) {
  // A folder cannot be opened for writing by any user, so the write fails even when the tests run
  // as root, where file permissions would not stop it.
  std::filesystem::create_directories(FDataFolder + "Tidewell.ini");  // a folder in its place
  TDataModule dm(FErrors);
  ASSERT_TRUE(dm.DataModuleCreate(Environment()));
  ASSERT_EQ(FDialogs.size(), 1u);
  EXPECT_NE(FDialogs[0].find("Tidewell.ini: it is a folder"), std::string::npos) << FDialogs[0];
  // A later write returns false without a second dialog, and the shutdown below stays just as
  // quiet.
  EXPECT_FALSE(
      dm.WriteSettings([](kdb::TIniFile& settings) { settings.WriteInteger(u"General", u"Half", 1); }));
  dm.DataModuleDestroy();
  EXPECT_EQ(FDialogs.size(), 1u) << "the writes of the run are not tried again";
  const std::string report = ReadFile(FDataFolder + "bugreport_tidewell.mbr");
  EXPECT_NE(report.find("it is a folder"), std::string::npos);
  EXPECT_EQ(report.find("it is a folder"), report.rfind("it is a folder")) << report;
}

TEST_F(DataModuleTest, NumbersTakeTheDecimalSeparatorOfTheUsersLocale) {
  struct Case {
    const char* locale;
    char16_t separator;
  } cases[] = {{"de_DE", u','}, {"fr_FR", u','}, {"en_US", u'.'}, {"", u'.'}, {"xx_NOWHERE", u'.'}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.locale);
    TStartupEnvironment environment = Environment();
    // Replaces the numeric locale alone; the locale used to choose the language stays en_US.
    environment.NumericLocaleName = c.locale;
    TDataModule dm(FErrors);
    ASSERT_TRUE(dm.DataModuleCreate(environment));
    EXPECT_EQ(kdb::FormatSettings.DecimalSeparator, c.separator);
    dm.DM().SetHalfPoint(1);
    // The braces build a string of two characters, such as ",5" for de_DE. In parentheses the
    // first would be taken as a count, as in KString(29, u' ').
    EXPECT_EQ(dm.State().HalfText, (KString{c.separator, u'5'})) << "the decimal half point";
    // These settings belong to the whole process and outlive the data module, so the separator is
    // put back for the tests that follow.
    kdb::FormatSettings.DecimalSeparator = u'.';
  }
}

TEST_F(DataModuleTest, LoadsTheTranslationFileForTheChosenLanguage) {
  WriteSettings("[General]\nLanguage=5\n");
  // Both sections hold the same key, so the result shows which one was read: language 5 takes its
  // text from [Spanish].
  std::ofstream(FDataFolder + "Tidewell.sib") << "[Spanish]\nIDS_102=Salto nulo\n[English]\nIDS_102=Failed\n";
  TDataModule dm(FErrors);
  ASSERT_TRUE(dm.DataModuleCreate(Environment()));
  EXPECT_EQ(dm.Translations().Translate(u"IDS_102"), u"Salto nulo");
  EXPECT_EQ(dm.DM().PenaltyText(1), u"Salto nulo") << "the change of language reloads the penalty texts";
}

TEST_F(DataModuleTest, TranslationFileProblemsGoToTheBugReport) {
  std::ofstream(FDataFolder + "Tidewell.sib", std::ios::binary)
      << "[Spanish]\nIDS_102=Salto \xF1ulo\n[Elvish]\nIDS_103=x\n";
  TDataModule dm(FErrors);
  ASSERT_TRUE(dm.DataModuleCreate(Environment()));
  const std::string report = ReadFile(FDataFolder + "bugreport_tidewell.mbr");
  EXPECT_NE(report.find("Tidewell.sib:2: bytes that are not UTF-8"), std::string::npos) << report;
  EXPECT_NE(report.find("Tidewell.sib:3: unknown language [Elvish]"), std::string::npos) << report;
  EXPECT_TRUE(FDialogs.empty()) << "no dialog for a translation";
}

TEST_F(DataModuleTest, EnglishFromTheStartKeepsTheInitialPenaltyTexts) {
  WriteSettings("[General]\nLanguage=1\n");
  std::ofstream(FDataFolder + "Tidewell.sib") << "[English]\nIDS_102=Failed\n";
  TDataModule dm(FErrors);
  ASSERT_TRUE(dm.DataModuleCreate(Environment()));
  // The initial text is the 11 letters and spaces of "Failed dive" filled with 29 spaces to 40
  // characters; "Failed" from the file would show that a reload took place.
  EXPECT_EQ(dm.DM().PenaltyText(1), u"Failed dive" + KString(29, u' ')) << "no change of language, no reload";
}

TEST_F(DataModuleTest, WithoutADataFolderTheStartUpStopsWithTheCriticalError) {
  // With the map empty the lookup gives null for every name, HOME included, whatever the machine
  // running the test has set.
  FVariables.clear();
  TDataModule dm(FErrors);
  EXPECT_FALSE(dm.DataModuleCreate(Environment()));
  ASSERT_EQ(FDialogs.size(), 1u);
  EXPECT_TRUE(FDialogs[0].starts_with(
      "Unable to locate Common Application Data folder.\r\nThis is a Critical Error."))
      << FDialogs[0];
  EXPECT_NE(FDialogs[0].find("Neither XDG_DATA_HOME nor HOME"), std::string::npos) << "the variables tried";
  dm.DataModuleDestroy();  // nothing to write
}

TEST_F(DataModuleTest, ADataFolderThatCannotBeMadeIsNamedWithItsVariable) {
  std::filesystem::remove_all(FFolder / "share/Halvik");
  // A plain file where a parent folder is needed makes creating the path fail for any user.
  std::ofstream(FFolder / "share/Halvik") << "a file where the folder belongs";
  TDataModule dm(FErrors);
  EXPECT_FALSE(dm.DataModuleCreate(Environment()));
  ASSERT_EQ(FDialogs.size(), 1u);
  EXPECT_NE(
      FDialogs[0].find("The data folder " + FDataFolder + " (from XDG_DATA_HOME) cannot be made or used: "),
      std::string::npos)
      << FDialogs[0];
}

TEST_F(DataModuleTest, MissingScriptFileStopsTheStartUp) {
  std::filesystem::remove(FFolder / "bin/SQL/NewTabScoreB.SQL");
  TDataModule dm(FErrors);
  EXPECT_FALSE(dm.DataModuleCreate(Environment()));
  ASSERT_EQ(FDialogs.size(), 1u);
  EXPECT_NE(FDialogs[0].find("NewTabScoreB.SQL"), std::string::npos) << FDialogs[0];
  // The data folder is already in use when the script is looked for, so this error reaches the bug
  // report as well as the dialog.
  EXPECT_NE(ReadFile(FDataFolder + "bugreport_tidewell.mbr").find("NewTabScoreB.SQL"), std::string::npos);
  // Shutting down after a failed start-up is allowed, and it must not leave a settings file
  // behind.
  dm.DataModuleDestroy();
  EXPECT_FALSE(std::filesystem::exists(FDataFolder + "Tidewell.ini"));
}

TEST_F(DataModuleTest, ShutdownWriteFailureIsReportedNotRaised) {
  TDataModule dm(FErrors);
  ASSERT_TRUE(dm.DataModuleCreate(Environment()));
  std::filesystem::remove_all(FFolder / "share");  // the settings file's folder vanishes
  // An exception leaving this call would fail the test, so the failed write has to come out as the
  // single dialog checked below.
  dm.DataModuleDestroy();
  ASSERT_EQ(FDialogs.size(), 1u);
  EXPECT_NE(FDialogs[0].find("Unable to write to"), std::string::npos) << FDialogs[0];
}

}  // namespace
