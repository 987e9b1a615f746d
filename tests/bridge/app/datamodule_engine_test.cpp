// The data module's start-up on the engine: the whole start-up twice on one data folder (the
// first run makes the configuration, the user, the database and ScoreB; the second alters the
// database and keeps ScoreB with the first run's row), also under a path with an apostrophe and
// after the data folder moved; the user made again after a run killed before it; script files
// missing or damaged stop the start-up with their error; a damaged ScoreB is repaired, or made
// anew with its files kept aside when no repair helps, each said in one line of the bug report;
// a ScoreB that a killed write left needing repair is repaired once; a start-up with imports
// killed at any write to ScoreB's files starts again with ScoreB sound.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "bridge/app/datamodule.h"
#include "bridge/app/startup.h"
#include "bridge/core/Update.h"
#include "bridge/core/WorkingTables.h"
#include "engine/catalog/kdbconfig_root.h"
#include "engine/components/kdbcomp_query.h"
#include "engine/components/kdbcomp_session.h"
#include "platform/os/osfile.h"
#include "platform/rtl/codepage.h"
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

// The engine log's errors, as the configuration database shows them.
std::vector<std::string> LoggedErrors(TDataModule& dm) {
  std::unique_ptr<kdb::TKDBQuery> query(kdb::CreateComponent<kdb::TKDBQuery>(nullptr));
  query->WriteSessionName(dm.ZorvSession().ReadSessionName());
  query->WriteDatabaseName(u"Configuration");
  query->ReadSQL().WriteText(u"SELECT * FROM LogEvents WHERE Category = 'Error'");
  query->Open();
  std::vector<std::string> errors;
  for (; !query->ReadEof(); query->Next())
    errors.push_back(kdb::ToUtf8(query->FieldByName(u"Function")->ReadAsString() + u": " +
                                 query->FieldByName(u"Description")->ReadAsString()));
  query->Close();
  return errors;
}

class EngineLog : public EngineStartUp {};

TEST_F(EngineLog, NoStartLogsAnError) {
  // The later starts find ScoreB there: its script keeps it without asking the engine to make it.
  for (int32_t run = 0; run < 3; ++run) {
    TDataModule dm(FErrors);
    ASSERT_TRUE(dm.DataModuleCreate(Environment("share"))) << ::testing::PrintToString(FDialogs);
    EXPECT_EQ(LoggedErrors(dm), std::vector<std::string>()) << "run " << run;
    dm.DataModuleDestroy();
  }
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

// How often text occurs in the file (0 when there is no file).
size_t Occurrences(const std::filesystem::path& file, const std::string& text);

// Whether VERIFY TABLE finds anything wrong with ScoreB in the data module's database.
bool VerifyFindsFault(TDataModule& dm) {
  std::unique_ptr<kdb::TKDBQuery> verify(kdb::CreateComponent<kdb::TKDBQuery>(nullptr));
  verify->WriteSessionName(dm.ZorvSession().ReadSessionName());
  verify->WriteDatabaseName(dm.DiveDb().ReadDatabaseName());
  verify->ReadSQL().WriteText(VerifyTableSQL(u"ScoreB"));
  verify->ExecSQL();
  return verify->ReadExecutionResult();
}

TEST_F(EngineStartUpFailures, ADamagedScoreBIsRepairedOrMadeAnewWithItsFilesKept) {
  // What happens to ScoreB's files between two runs, and what the start makes of it.
  enum THeal { hlRepaired, hlRemade, hlNothing };
  struct Case {
    const char* name;
    std::function<void(const std::string& tables)> damage;
    THeal heal;
    int32_t rows;       // what ScoreB holds after the start
    const char* named;  // what the report line says besides the table (with a heal)
    const char* alsoNamed = "";
  } cases[] = {
      {"emptied", [](const std::string& t) { std::filesystem::resize_file(t + "ScoreB.KDBTbl", 0); },
       hlRepaired, 0, "a repair is required"},
      {"cut", [](const std::string& t) { std::filesystem::resize_file(t + "ScoreB.KDBTbl", 7); }, hlRemade, 0,
       "Error reading header from disk"},
      {"header overwritten",
       [](const std::string& t) {
         std::fstream file(t + "ScoreB.KDBTbl", std::ios::in | std::ios::out | std::ios::binary);
         file << std::string(64, '\x5A');
       },
       hlRemade, 0, "ScoreB.KDBTbl is not a Kelvra table file"},
      // A file that is gone is named, not taken for a write cut short.
      {"rows missing", [](const std::string& t) { std::filesystem::remove(t + "ScoreB.KDBTbl"); }, hlRemade,
       0, "its file ", "ZorvData/ScoreB.KDBTbl is missing, so its rows are lost. Its files were kept as "},
      {"index missing", [](const std::string& t) { std::filesystem::remove(t + "ScoreB.KDBIdx"); },
       hlRepaired, 1, "its file ", "ZorvData/ScoreB.KDBIdx is missing; REPAIR TABLE found and fixed: "},
      {"catalog missing",
       [](const std::string& t) {
         std::filesystem::remove(t + "KDBDatabase.KDBCat");
         std::filesystem::remove(t + "KDBDatabase.KDBCat.Old");
       },
       hlNothing, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string home = std::string("home-") + c.name;
    const std::string tables = DataFolder(home) + "ZorvData/";
    const std::filesystem::path report = DataFolder(home) + "bugreport_tidewell.mbr";
    {
      TDataModule dm(FErrors);
      ASSERT_TRUE(dm.DataModuleCreate(Environment(home))) << ::testing::PrintToString(FDialogs);
      dm.DM().ScoreBTable().InsertRecord({kdb::Variant(true), kdb::Variant(3)});
      dm.DataModuleDestroy();
    }
    c.damage(tables);
    TDataModule dm(FErrors);
    ASSERT_TRUE(dm.DataModuleCreate(Environment(home))) << ::testing::PrintToString(FDialogs);
    kdb::TDataSet& scoreB = dm.DM().ScoreBTable();
    EXPECT_EQ(scoreB.ReadRecordCount(), c.rows);
    // Sound: written and checked.
    if (c.rows == 0) scoreB.InsertRecord({kdb::Variant(false), kdb::Variant(4)});
    EXPECT_FALSE(VerifyFindsFault(dm)) << "VERIFY found something after the start";
    dm.DataModuleDestroy();

    const char* line = c.heal == hlRepaired ? "The table ScoreB was repaired at start-up"
                                            : "The table ScoreB could not be repaired at start-up";
    EXPECT_EQ(Occurrences(report, line), c.heal == hlNothing ? 0u : 1u);
    if (c.heal != hlNothing) {
      EXPECT_GE(Occurrences(report, c.named), 1u) << "the line says what was wrong";
      EXPECT_GE(Occurrences(report, c.alsoNamed), 1u) << "the line says what was wrong";
    }
    // What could not be repaired is kept beside the database under a dated name.
    size_t kept = 0;
    for (const auto& entry : std::filesystem::directory_iterator(DataFolder(home)))
      if (entry.path().filename().string().starts_with("ScoreB.")) ++kept;
    EXPECT_EQ(kept > 0, c.heal == hlRemade);
    if (c.heal == hlRemade) {
      EXPECT_EQ(Occurrences(report, "Its files were kept as " + DataFolder(home) + "ScoreB."), 1u);
    }
  }
  EXPECT_TRUE(FDialogs.empty()) << ::testing::PrintToString(FDialogs);
}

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
      EXPECT_FALSE(VerifyFindsFault(dm)) << "VERIFY found something after the repair";
      dm.DataModuleDestroy();
      // Once: the second start finds nothing to repair.
      EXPECT_EQ(Occurrences(bugReport, repaired), 1u) << "run " << run;
    }
    EXPECT_EQ(Occurrences(bugReport, "a repair is required"), 1u);
    EXPECT_EQ(Occurrences(bugReport, "(Write interrupted) - Fixed"), 1u);
  }
  EXPECT_TRUE(FDialogs.empty()) << ::testing::PrintToString(FDialogs);
}

// The windows an import talks to, answering nothing.
class TSilentViews final : public IMainView, public IHostsView {
 public:
  void ShowScoreboardStyle(int32_t) override {}
  void ShowDiveLabel(const KString&) override {}
  void ShowRankLabel(const KString&) override {}
  void ShowModeLabel(const KString&) override {}
  void SetRoundColumnWidth(int32_t) override {}
  int32_t IndexOfHost(const KString&) const override { return 0; }
  int32_t AddHost(const KString&) override { return -1; }
  void SelectHost(int32_t) override {}
};

// A transfer line of an individual dive for the diver Surname, in code page 1252.
std::string DiveTransfer(const KString& Surname) {
  const std::map<KString, KString> fields = {
      {u"SurnameA", Surname}, {u"NewEvent", u"False"}, {u"ERound", u"3"},        {u"EAttempt", u"1"},
      {u"EStart", u"5"},      {u"DiveNo", u"107"},     {u"Tariff", u"3.0"},      {u"J1", u"7"},
      {u"J2", u"6"},          {u"J3", u"7"},           {u"Points", u"63.00"},    {u"SBMode", u"1"},
      {u"Synch", u"False"},   {u"Tots", u"True"},      {u"ShowRank", u"True"},   {u"Jdgs", u"3"},
      {u"Station", u"0"},     {u"Stations", u"1"},     {u"DoNotRank", u"False"}, {u"TeamEvent", u"0"}};
  KString line = u"UPDATE|a|POOLSIDE|1";
  for (const TColumnDef& column : ScoreBColumns) {
    auto found = fields.find(KString(column.Name));
    line += u"|" + (found != fields.end() ? found->second : KString());
  }
  return kdb::UnicodeToCodePage(line + u"|^\r\n", 1252);
}

// Whether a kill left a table file of ScoreB with its Writing flag (byte 53) set.
// A write of ScoreB left unfinished: a file's Writing flag set, or the table's journal still
// holding a unit (its mark at the start: an emptied journal starts with zeros).
bool WriteLeftUnfinished(const std::string& TablesFolder) {
  for (const char* extension : {".KDBTbl", ".KDBIdx", ".KDBBlb"}) {
    std::ifstream file(TablesFolder + "ScoreB" + extension, std::ios::binary);
    char flag = 0;
    if (file.seekg(53) && file.get(flag) && flag != 0) return true;
  }
  std::ifstream journal(TablesFolder + "ScoreB.KDBJnl", std::ios::binary);
  char mark[8] = {};
  return journal.read(mark, sizeof mark) && std::string(mark, sizeof mark) == "KDBJNL01";
}

TEST_F(EngineStartUpFailures, AStartUpWithImportsKilledAtAnyWriteToScoreBStartsAgainSound) {
  const std::string home = "killed";
  const std::string tables = DataFolder(home) + "ZorvData/";
  const std::filesystem::path bugReport = DataFolder(home) + "bugreport_tidewell.mbr";
  const std::string repaired = "The table ScoreB was repaired at start-up";
  // The program's start-up and two imports, killed at its Step-th write to a file of ScoreB.
  auto run = [&](int32_t Step) {
    int32_t writes = 0;
    kdb::os::SetFaultInjector([&](kdb::os::TOSOperation Operation, kdb::KStringView Path) {
      if (Operation == kdb::os::opWrite && Path.find(u"/ScoreB.") != kdb::KStringView::npos &&
          writes++ == Step)
        ::raise(SIGKILL);
      return 0;
    });
    TDataModule dm(FErrors);
    if (!dm.DataModuleCreate(Environment(home))) ::_exit(3);
    TDM& data = dm.DM();
    TSilentViews views;
    TUpdater updater(data, views, views);
    std::filesystem::create_directories(TransferFilePath(data.State).parent_path());
    for (const char16_t* surname : {u"SMITH", u"JONES"}) {
      std::ofstream(TransferFilePath(data.State), std::ios::binary) << DiveTransfer(surname);
      updater.DoUpdate();
    }
    dm.DataModuleDestroy();
  };
  int32_t interruptions = 0;
  bool killed = true;
  for (int32_t step = 0; killed && !HasFailure(); ++step) {
    SCOPED_TRACE("killed at write " + std::to_string(step));
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      try {
        run(step);
      } catch (const std::exception& error) {
        std::fprintf(stderr, "the killed run failed first: %s\n", error.what());
        ::_exit(4);
      } catch (...) {
        ::_exit(5);
      }
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    ASSERT_TRUE(killed || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << "status " << status;

    // A kill inside a write leaves the unit in the table's journal, which undoes that write
    // when the program opens the table again, so nothing is left for a repair.
    const bool interrupted = WriteLeftUnfinished(tables);
    const size_t linesBefore = Occurrences(bugReport, repaired);
    TDataModule dm(FErrors);
    ASSERT_TRUE(dm.DataModuleCreate(Environment(home))) << ::testing::PrintToString(FDialogs);
    kdb::TDataSet& scoreB = dm.DM().ScoreBTable();
    EXPECT_TRUE(scoreB.ReadActive());
    EXPECT_LE(scoreB.ReadRecordCount(), 1);
    EXPECT_FALSE(VerifyFindsFault(dm)) << "VERIFY found something after the start-up";
    dm.DataModuleDestroy();
    EXPECT_EQ(Occurrences(bugReport, repaired), linesBefore) << "a kill left ScoreB needing a repair";
    interruptions += interrupted ? 1 : 0;
  }
  EXPECT_GT(interruptions, 0) << "no kill fell inside a write of ScoreB";
  EXPECT_TRUE(FDialogs.empty()) << ::testing::PrintToString(FDialogs);
}

}  // namespace
