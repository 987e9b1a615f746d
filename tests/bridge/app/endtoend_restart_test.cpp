// The program killed with SIGKILL and started again on the same data folder: killed at points
// spread over its start-up, or while imports run, the next start (repairing ScoreB when a kill
// cut a write short) answers and the next notification gives the scoreboard the exact bytes. A second program
// on a data folder in use stops at its database and leaves the first running.
#include "tests/bridge/app/endtoend_fixture.h"

namespace tidewell_e2e {
namespace {

// Kill points after the program's start, in milliseconds: from before the data folder exists
// to well into the engine's start-up; stretched on slow builds.
constexpr int kKillPointsMs[] = {0, 2, 5, 9, 14, 20, 30, 45, 70, 100, 150, 250};

void KillAfter(TTidewellProcess& program, int milliseconds) {
  std::this_thread::sleep_for(PromptBound(std::chrono::milliseconds(milliseconds)));
  kill(program.Pid(), SIGKILL);
}

TEST_F(EndToEndTest, KilledDuringStartUpStartsAgainOnTheSameFolder) {
  WriteSettings();
  for (int point : kKillPointsMs) {
    TTidewellProcess killed(FFolder);
    KillAfter(killed, point);
    EXPECT_EQ(killed.Wait(), -1) << "killed after " << point << " ms:\n" << killed.Log();
  }
  TFileServer fileServer({MessageTransfer("POOL", "0", "After the kills")});
  Start();
  Notify("UPDATE|a|POOL|0|127.0.0.1|^");
  ASSERT_TRUE(WaitFor([&] { return FScoreboard.Batches().size() >= 2; })) << FProgram->Log();
  EXPECT_EQ(FScoreboard.Batches(), MessageBatches("After the kills"));
  EXPECT_EQ(FProgram->Stop(), 0) << FProgram->Log();
}

TEST_F(EndToEndTest, KilledDuringImportsStartsAgainAndShowsTheNextPage) {
  WriteSettings("TimerInterval=1\n");
  std::vector<std::string> files;
  for (int row = 0; row < 40; ++row)
    files.push_back(MessageTransfer("POOL", "0", "Import " + std::to_string(row)));
  for (int point : {15, 40, 90}) {
    TFileServer fileServer(files);
    Start();
    // Distinct hosts, so the queue keeps every one of them.
    for (int notification = 0; notification < 40; ++notification)
      Notify("UPDATE|a|POOL" + std::to_string(notification) + "|0|127.0.0.1|^");
    KillAfter(*FProgram, point);
    FProgram->Wait();
    FFirstReply.reset();
  }
  TFileServer fileServer({MessageTransfer("POOL", "0", "After the kills")});
  // A kill in the middle of a table write leaves ScoreB needing repair: the start repairs it,
  // says so in one line of the bug report, and goes on.
  const std::string repaired = "The table ScoreB was repaired at start-up";
  auto repairLines = [&] {
    const std::string report =
        testing_support::ReadFileBytes(FDataFolder + "bugreport_tidewell.mbr").value_or("");
    size_t count = 0;
    for (size_t at = report.find(repaired); at != std::string::npos; at = report.find(repaired, at + 1))
      ++count;
    return count;
  };
  const size_t repairsBefore = repairLines();
  Start();
  EXPECT_EQ(repairLines() - repairsBefore, LogHas(repaired) ? 1u : 0u) << FProgram->Log();
  Notify("UPDATE|a|POOL|0|127.0.0.1|^");
  // The killed runs' last pages may have reached the board; the new run's two come last.
  const std::vector<std::string> expected = MessageBatches("After the kills");
  auto lastTwo = [&] {
    std::vector<std::string> batches = FScoreboard.Batches();
    return batches.size() < 2 ? batches : std::vector<std::string>(batches.end() - 2, batches.end());
  };
  EXPECT_TRUE(WaitFor([&] { return lastTwo() == expected; })) << FProgram->Log();
  EXPECT_EQ(lastTwo(), expected);
  EXPECT_EQ(FProgram->Stop(), 0) << FProgram->Log();
}

TEST_F(EndToEndTest, ASecondProgramOnTheSameDataFolderStopsAtItsDatabase) {
  WriteSettings();
  Start();
  // The first holds ZorvDatabase: the second's ALTER DATABASE is refused before it binds a port,
  // and it ends without a dialog even where it may show one.
  TTidewellProcess second(FFolder, true, {}, true);
  EXPECT_EQ(second.Wait(), 1) << second.Log();
  EXPECT_NE(second.Log().find("another Tidewell is using the data folder " + FDataFolder), std::string::npos)
      << second.Log();
  EXPECT_NE(second.Log().find("Kelvra Error #300"), std::string::npos) << second.Log();
  EXPECT_EQ(second.Log().find("58091"), std::string::npos) << second.Log();
  EXPECT_EQ(Control(), "SCOREBOARD|CORVANE||0|") << "the first goes on";
  EXPECT_EQ(FProgram->Stop(), 0) << FProgram->Log();
}

}  // namespace
}  // namespace tidewell_e2e
