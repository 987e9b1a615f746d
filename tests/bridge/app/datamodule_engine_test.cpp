// The data module's start-up on the engine: the whole start-up twice on one data folder (the
// first run makes the configuration, the user, the database and ScoreB; the second alters the
// database and keeps ScoreB with the first run's row), also under a path with an apostrophe and
// after the data folder moved; the user made again after a run killed before it; script files
// missing or damaged and table files damaged stop the start-up with their error; a ScoreB that
// a killed write left needing repair is repaired once, with one line in the bug report.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "bridge/app/datamodule.h"
#include "bridge/app/startup.h"
#include "engine/catalog/kdbconfig_root.h"
#include "engine/components/kdbcomp_query.h"
#include "engine/components/kdbcomp_session.h"
#include "tests/support/tempfolder.h"

using namespace tidewell;

namespace {

// Where the first and the second run find their data home, under the scratch folder.
struct TFolderCase {
  const char* Name;
  std::string FirstHome;
  std::string SecondHome;  // the first run's home moved here first, when different
};

class EngineStartUp : public ::testing::TestWithParam<TFolderCase> {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(FFolder / "bin/SQL");
    std::filesystem::copy_file(TIDEWELL_SCORE_B_SCRIPT, FFolder / "bin/SQL/NewTabScoreB.SQL");
    FErrors.OnShowDialog = [this](const KString& text) { FDialogs.push_back(kdb::ToUtf8(text)); };
  }

  TStartupEnvironment Environment(const std::string& home) {
    FHome = FFolder / home;
    return TStartupEnvironment{[this](const char* name) -> const char* {
                                 return std::string_view(name) == "XDG_DATA_HOME" ? FHome.c_str() : nullptr;
                               },
                               FFolder / "bin/", "en_US"};
  }
  std::string DataFolder(const std::string& home) { return FFolder / (home + "/Halvik/Zorvkit/"); }

  testing_support::TTempFolder FFolder{"datamodule_engine"};
  std::string FHome;
  TApplicationErrorHandler FErrors;
  std::vector<std::string> FDialogs;
};

TEST_P(EngineStartUp, SecondRunAltersTheDatabaseAndKeepsTheScoreboardRow) {
  const TFolderCase& folders = GetParam();
  {
    TDataModule dm(FErrors);
    ASSERT_TRUE(dm.DataModuleCreate(Environment(folders.FirstHome))) << ::testing::PrintToString(FDialogs);
    const std::string data = DataFolder(folders.FirstHome);
    EXPECT_TRUE(std::filesystem::exists(data + "KDBConfig.KDBCfg"));
    EXPECT_TRUE(std::filesystem::exists(data + "ZorvData/KDBDatabase.KDBCat"));
    EXPECT_EQ(dm.ZorvSession().ReadCurrentUser(), u"dive");
    kdb::TDataSet& scoreB = dm.DM().ScoreBTable();
    EXPECT_EQ(scoreB.ReadRecordCount(), 0);
    scoreB.Insert();
    scoreB.FieldByName(u"SurnameA")->WriteAsString(u"O'NEIL");
    scoreB.FieldByName(u"SBMode")->WriteAsInteger(2);
    scoreB.Post();
    kdb::TDataSet& list = dm.DM().TempResTable();
    list.InsertRecord({kdb::Variant(1), kdb::Variant(300.5), kdb::Variant(4)});
    dm.DataModuleDestroy();
  }
  if (folders.SecondHome != folders.FirstHome)
    std::filesystem::rename(FFolder / folders.FirstHome, FFolder / folders.SecondHome);
  {
    TDataModule dm(FErrors);
    ASSERT_TRUE(dm.DataModuleCreate(Environment(folders.SecondHome))) << ::testing::PrintToString(FDialogs);
    kdb::TDataSet& scoreB = dm.DM().ScoreBTable();
    ASSERT_EQ(scoreB.ReadRecordCount(), 1);
    scoreB.First();
    EXPECT_EQ(scoreB.FieldByName(u"SurnameA")->ReadAsString(), u"O'NEIL");
    EXPECT_EQ(scoreB.FieldByName(u"SBMode")->ReadAsInteger(), 2);
    // The temporary list starts empty at every start.
    EXPECT_EQ(dm.DM().TempResTable().ReadRecordCount(), 0);
    // The database follows the data folder.
    EXPECT_TRUE(std::filesystem::exists(DataFolder(folders.SecondHome) + "ZorvData/KDBDatabase.KDBCat"));
    dm.DataModuleDestroy();
  }
  EXPECT_TRUE(FDialogs.empty()) << ::testing::PrintToString(FDialogs);
}

INSTANTIATE_TEST_SUITE_P(Folders, EngineStartUp,
                         ::testing::Values(TFolderCase{"Plain", "share", "share"},
                                           TFolderCase{"Apostrophe", "o'neil share", "o'neil share"},
                                           TFolderCase{"Moved", "share", "moved share"}),
                         [](const ::testing::TestParamInfo<TFolderCase>& info) { return info.param.Name; });

class EngineStartUpFailures : public EngineStartUp {};

TEST_F(EngineStartUpFailures, AProgramUserAKilledRunLeftMissingOrWithoutItsRoleIsMended) {
  // Configurations made by runs killed before they made "dive", and between its CREATE USER and
  // its GRANT: either way the next start ends with "dive" logged in as an administrator.
  for (const bool userMade : {false, true}) {
    const std::string folder = userMade ? "ungranted" : "share";
    const std::string data = DataFolder(folder);
    std::filesystem::create_directories(data + "ZorvData");
    {
      kdb::TKDBEngine* engine = kdb::GetDefaultEngine();
      engine->Close();
      engine->WriteConfigPath(kdb::FromUtf8(data));
      engine->WriteTempTablesPath(kdb::FromUtf8(data + "ZorvData"));
      std::unique_ptr<kdb::TKDBSession> session(kdb::CreateComponent<kdb::TKDBSession>(nullptr));
      session->WriteSessionName(u"Killed");
      session->WriteLoginUser(u"Administrator");
      session->WriteLoginPassword(KString(kdb::DefaultAdministratorPassword));
      session->Open();
      if (userMade) {
        std::unique_ptr<kdb::TKDBQuery> query(kdb::CreateComponent<kdb::TKDBQuery>(nullptr));
        query->WriteSessionName(u"Killed");
        query->WriteDatabaseName(u"Configuration");
        query->ReadSQL().WriteText(CreateProgramUserSQL());
        query->ExecSQL();
      }
      session.reset();
      engine->Close();
    }
    ASSERT_TRUE(std::filesystem::exists(data + "KDBConfig.KDBCfg"));
    TDataModule dm(FErrors);
    ASSERT_TRUE(dm.DataModuleCreate(Environment(folder))) << folder << ::testing::PrintToString(FDialogs);
    EXPECT_EQ(dm.ZorvSession().ReadCurrentUser(), u"dive") << folder;
    dm.DataModuleDestroy();
  }
}

TEST_F(EngineStartUpFailures, ScriptFileMissingOrDamagedStopsTheStartUp) {
  struct Case {
    const char* name;
    const char* script;  // null: no file
    const char* expected;
  } cases[] = {
      {"missing", nullptr, "NewTabScoreB.SQL"},
      {"damaged", "SCRIPT()\r\nBEGIN\r\n  EXECUTE IMMEDIATE 'CREATE TABLE \"ScoreB\" (';\r\nEND\r\n",
       "Kelvra Error #"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FDialogs.clear();
    std::filesystem::remove(FFolder / "bin/SQL/NewTabScoreB.SQL");
    if (c.script) std::ofstream(FFolder / "bin/SQL/NewTabScoreB.SQL", std::ios::binary) << c.script;
    TDataModule dm(FErrors);
    EXPECT_FALSE(dm.DataModuleCreate(Environment(std::string("home-") + c.name)));
    ASSERT_EQ(FDialogs.size(), 1u);
    EXPECT_NE(FDialogs[0].find(c.expected), std::string::npos) << FDialogs[0];
  }
}

TEST_F(EngineStartUpFailures, DamagedTableFileStopsTheStartUp) {
  // What happens to ScoreB's row file between two runs.
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> damage;
  } cases[] = {
      {"garbage",
       [](const std::filesystem::path& file) {
         std::ofstream(file, std::ios::binary | std::ios::trunc) << std::string(4096, '\x5A');
       }},
      {"truncated", [](const std::filesystem::path& file) { std::filesystem::resize_file(file, 7); }},
      // A lost row file must not start the program on an empty ScoreB.
      {"missing", [](const std::filesystem::path& file) { std::filesystem::remove(file); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string home = std::string("home-") + c.name;
    {
      TDataModule dm(FErrors);
      ASSERT_TRUE(dm.DataModuleCreate(Environment(home))) << ::testing::PrintToString(FDialogs);
      dm.DM().ScoreBTable().InsertRecord({kdb::Variant(true), kdb::Variant(3)});
      dm.DataModuleDestroy();
    }
    std::filesystem::path rows = DataFolder(home) + "ZorvData/ScoreB.KDBTbl";
    ASSERT_TRUE(std::filesystem::exists(rows)) << rows;
    c.damage(rows);
    FDialogs.clear();
    TDataModule dm(FErrors);
    EXPECT_FALSE(dm.DataModuleCreate(Environment(home)));
    ASSERT_EQ(FDialogs.size(), 1u);
    EXPECT_NE(FDialogs[0].find("Kelvra Error #"), std::string::npos) << FDialogs[0];
  }
}

// How often text occurs in the file (0 when there is no file).
size_t Occurrences(const std::filesystem::path& file, const std::string& text) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  const std::string all = content.str();
  size_t count = 0;
  for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++count;
  return count;
}

TEST_F(EngineStartUpFailures, ATableAKilledWriteLeftNeedingRepairIsRepairedOnceAndTheStartGoesOn) {
  // The header's Writing flag (byte 53 of every table file) as a kill in mid-write leaves it.
  struct Case {
    const char* name;
    const char* file;
  } cases[] = {{"rows", "ScoreB.KDBTbl"}, {"index", "ScoreB.KDBIdx"}};
  const std::string repaired = "The table ScoreB was repaired at start-up";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string home = std::string("home-") + c.name;
    const std::filesystem::path bugReport = DataFolder(home) + "bugreport_tidewell.mbr";
    for (int run = 0; run < 2; ++run) {
      TDataModule dm(FErrors);
      ASSERT_TRUE(dm.DataModuleCreate(Environment(home))) << ::testing::PrintToString(FDialogs);
      if (run == 0) dm.DM().ScoreBTable().InsertRecord({kdb::Variant(true), kdb::Variant(3)});
      dm.DataModuleDestroy();
    }
    EXPECT_EQ(Occurrences(bugReport, repaired), 0u) << "a clean start repairs nothing";

    {
      std::fstream file(DataFolder(home) + "ZorvData/" + c.file,
                        std::ios::in | std::ios::out | std::ios::binary);
      file.seekp(53);
      file.put(1);
    }
    for (int run = 0; run < 2; ++run) {
      TDataModule dm(FErrors);
      ASSERT_TRUE(dm.DataModuleCreate(Environment(home))) << ::testing::PrintToString(FDialogs);
      kdb::TDataSet& scoreB = dm.DM().ScoreBTable();
      ASSERT_EQ(scoreB.ReadRecordCount(), 1);
      scoreB.First();
      EXPECT_EQ(scoreB.FieldByName(u"ERound")->ReadAsInteger(), 3);
      std::unique_ptr<kdb::TKDBQuery> verify(kdb::CreateComponent<kdb::TKDBQuery>(nullptr));
      verify->WriteSessionName(dm.ZorvSession().ReadSessionName());
      verify->WriteDatabaseName(dm.DiveDb().ReadDatabaseName());
      verify->ReadSQL().WriteText(u"VERIFY TABLE \"ScoreB\"");
      verify->ExecSQL();
      EXPECT_FALSE(verify->ReadExecutionResult()) << "VERIFY found something after the repair";
      verify.reset();
      dm.DataModuleDestroy();
      // Once: the second start finds nothing to repair.
      EXPECT_EQ(Occurrences(bugReport, repaired), 1u) << "run " << run;
    }
    EXPECT_EQ(Occurrences(bugReport, "a repair is required"), 1u);
    EXPECT_EQ(Occurrences(bugReport, "(Write interrupted) - Fixed"), 1u);
  }
  EXPECT_TRUE(FDialogs.empty()) << ::testing::PrintToString(FDialogs);
}

}  // namespace
