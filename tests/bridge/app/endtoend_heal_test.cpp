// The data folder heals itself: ScoreB damaged between two runs, and the temporary tables that
// killed runs leave behind (as they are or damaged as well), each met by a start of the real
// program, after which the next notification gives the scoreboard its exact bytes, the bug
// report says what was done, and no file of a killed run's temporary table is left.
#include "tests/bridge/app/endtoend_fixture.h"

using namespace tidewell_e2e;

namespace {

namespace fs = std::filesystem;

// The files of the temporary tables of killed runs in the database's folder.
std::vector<fs::path> LeftoverFiles(const std::string& tables) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(tables))
    if (entry.path().filename().string().find("ZorvDatabase") != std::string::npos)
      files.push_back(entry.path());
  return files;
}

void Empty(const fs::path& file) {
  fs::resize_file(file, 0);
}
void Cut(const fs::path& file) {
  fs::resize_file(file, 7);
}
void OverwriteHeader(const fs::path& file) {
  std::fstream(file, std::ios::in | std::ios::out | std::ios::binary) << std::string(64, '\x5A');
}

struct THealCase {
  const char* Name;
  bool Killed;  // the run before is killed, leaving its temporary table behind
  std::function<void(const std::string& tables)> Damage;
  const char* Reported;  // what the bug report says of the heal
};

TEST_F(EndToEndTest, EveryDamageOfTheWorkingTablesHealsAtTheNextStart) {
  auto eachLeftover = [](void (*damage)(const fs::path&)) {
    return [damage](const std::string& tables) {
      for (const fs::path& file : LeftoverFiles(tables))
        if (file.extension() == ".KDBTbl" || file.extension() == ".KDBIdx") damage(file);
    };
  };
  const THealCase cases[] = {
      {"ScoreB emptied", false, [](const std::string& t) { Empty(t + "ScoreB.KDBTbl"); },
       "The table ScoreB was repaired at start-up"},
      {"ScoreB cut", false, [](const std::string& t) { Cut(t + "ScoreB.KDBTbl"); },
       "The table ScoreB could not be repaired at start-up"},
      {"ScoreB header overwritten", false, [](const std::string& t) { OverwriteHeader(t + "ScoreB.KDBTbl"); },
       "ScoreB.KDBTbl is not a Kelvra table file"},
      {"ScoreB index deleted", false, [](const std::string& t) { fs::remove(t + "ScoreB.KDBIdx"); },
       "The table ScoreB was repaired at start-up"},
      {"catalog deleted", false,
       [](const std::string& t) {
         fs::remove(t + "KDBDatabase.KDBCat");
         fs::remove(t + "KDBDatabase.KDBCat.Old");
       },
       ""},
      {"TempResult left by a kill", true, [](const std::string&) {}, "files of temporary tables"},
      {"TempResult left and emptied", true, eachLeftover(Empty), "files of temporary tables"},
      {"TempResult left and cut", true, eachLeftover(Cut), "files of temporary tables"},
      {"TempResult left, header overwritten", true, eachLeftover(OverwriteHeader),
       "files of temporary tables"},
      {"TempResult left, index deleted", true,
       [](const std::string& t) {
         for (const fs::path& file : LeftoverFiles(t))
           if (file.extension() == ".KDBIdx") fs::remove(file);
       },
       "files of temporary tables"},
  };
  const std::string tables = FDataFolder + "ZorvData/";
  for (const THealCase& c : cases) {
    SCOPED_TRACE(c.Name);
    fs::remove_all(FFolder / "share");
    fs::create_directories(FDataFolder);
    WriteSettings();
    FScoreboard.Clear();
    {
      TFileServer fileServer({MessageTransfer("POOL", "0", "Before")});
      Start();
      Notify("UPDATE|a|POOL|0|127.0.0.1|^");
      ASSERT_TRUE(WaitFor([&] { return FScoreboard.Batches().size() >= 2; })) << FProgram->Log();
      if (c.Killed) {
        kill(FProgram->Pid(), SIGKILL);
        FProgram->Wait();
        ASSERT_FALSE(LeftoverFiles(tables).empty()) << "a killed run leaves its temporary table";
      } else {
        ASSERT_EQ(FProgram->Stop(), 0) << FProgram->Log();
      }
    }
    c.Damage(tables);
    FScoreboard.Clear();
    TFileServer fileServer({MessageTransfer("POOL", "0", "After")});
    Start();
    Notify("UPDATE|a|POOL|0|127.0.0.1|^");
    ASSERT_TRUE(WaitFor([&] { return FScoreboard.Batches().size() >= 2; })) << FProgram->Log();
    EXPECT_EQ(FScoreboard.Batches(), MessageBatches("After"));
    const std::string report =
        testing_support::ReadFileBytes(FDataFolder + "bugreport_tidewell.mbr").value_or("");
    EXPECT_NE(report.find(c.Reported), std::string::npos) << report;
    EXPECT_EQ(FProgram->Stop(), 0) << FProgram->Log();
    EXPECT_TRUE(LeftoverFiles(tables).empty()) << "the last run ended well and a killed run's files are gone";
  }
}

}  // namespace
