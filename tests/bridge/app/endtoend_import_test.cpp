// Large transfer files against the real program: a file beyond the ranking-row limit is refused
// with a report that names the limit, and the board keeps what it shows; a file at the limit is
// imported while control requests are answered promptly, and a termination signal in the middle
// of its import ends the program within a second.
#include "tests/bridge/app/endtoend_fixture.h"

using namespace tidewell_e2e;

namespace {

// A ranking page (SBMode 2) with rows ranking rows, each diver named by its row.
std::string RankingTransfer(int rows) {
  std::string line = TransferLine("POOL", "0",
                                  {{kSBMode, "2"},
                                   {kStation, "0"},
                                   {kStations, "1"},
                                   {kDoNotRank, "False"},
                                   {kTeamEvent, "0"},
                                   {kMeetTitle, "Spring Meet"}});
  line.resize(line.size() - 4);  // the "|^" and line end come after the rows
  for (int row = 1; row <= rows; ++row)
    line += "|" + std::to_string(row) + "|" + std::to_string(1000 - row % 900) + ".5|1|DIVER " +
            std::to_string(row) + "|" + std::to_string(row) + "|T";
  return line + "|^\r\n";
}

class LargeImportTest : public EndToEndTest {
 protected:
  std::string Report() {
    return testing_support::ReadFileBytes(FDataFolder + "bugreport_tidewell.mbr").value_or("");
  }
  // The slowest answer to control requests sent every 20 ms until done() holds.
  std::chrono::milliseconds SlowestAnswerUntil(const std::function<bool()>& done) {
    std::chrono::milliseconds slowest{0};
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      auto sent = std::chrono::steady_clock::now();
      Notify("SBCONTROL^");
      EXPECT_TRUE(FScoringHost.Receive(5s).has_value());
      slowest = std::max(slowest, std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - sent));
      std::this_thread::sleep_for(20ms);
    }
    return slowest;
  }
};

TEST_F(LargeImportTest, AFileBeyondTheRowLimitIsRefusedAndTheBoardKeepsItsPage) {
  WriteSettings();
  TFileServer fileServer({MessageTransfer("POOL", "0", "Before"), RankingTransfer(20000)});
  Start();
  Notify("UPDATE|a|POOL|0|127.0.0.1|1^");
  ASSERT_TRUE(WaitFor([&] { return FScoreboard.Batches().size() >= 2; })) << FProgram->Log();
  Notify("UPDATE|a|POOL|0|127.0.0.1|2^");
  std::chrono::milliseconds slowest =
      SlowestAnswerUntil([&] { return Report().find("20000 ranking rows") != std::string::npos; });
  EXPECT_LT(slowest, PromptBound(50ms)) << "control requests wait for nothing";
  EXPECT_NE(Report().find("where at most 5000 are taken"), std::string::npos) << Report();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(FScoreboard.Batches(), MessageBatches("Before")) << "the board keeps the page it had";
  EXPECT_EQ(Control(), "SCOREBOARD|CORVANE||0|");
  EXPECT_EQ(FProgram->Stop(), 0) << FProgram->Log();
}

TEST_F(LargeImportTest, AFileAtTheLimitIsImportedWhileRequestsAreAnswered) {
  WriteSettings();
  TFileServer fileServer({RankingTransfer(5000)});
  Start();
  Notify("UPDATE|a|POOL|0|127.0.0.1^");
  std::chrono::milliseconds slowest = SlowestAnswerUntil([&] { return FScoreboard.Batches().size() >= 2; });
  ASSERT_GE(FScoreboard.Batches().size(), 2u) << FProgram->Log();
  EXPECT_LT(slowest, PromptBound(50ms)) << "the import goes in slices";
  const std::string page = FScoreboard.Batches()[1];
  EXPECT_NE(page.find("DIVER 1 "), std::string::npos) << "the first page of the ranking";
  EXPECT_EQ(FProgram->Stop(), 0) << FProgram->Log();
}

TEST_F(LargeImportTest, ATerminationSignalDuringALargeImportEndsTheProgramWithinASecond) {
  WriteSettings();
  TFileServer fileServer({RankingTransfer(5000)});
  Start();
  Notify("UPDATE|a|POOL|0|127.0.0.1^");
  ASSERT_TRUE(WaitFor([&] { return !fileServer.RequestsSoFar().empty(); })) << FProgram->Log();
  std::this_thread::sleep_for(PromptBound(30ms));  // the file has come; 5,000 rows take longer
  auto signalled = std::chrono::steady_clock::now();
  int status = FProgram->Stop();
  auto took = std::chrono::steady_clock::now() - signalled;
  EXPECT_EQ(status, 0) << FProgram->Log();
  EXPECT_LT(took, PromptBound(1s)) << FProgram->Log();
  kdb::TIniFile settings(FDataFolder + "Tidewell.ini");
  EXPECT_EQ(settings.ReadInteger(u"General", u"TimerInterval", 0), 70) << "the settings are written";
  if (!LogHas("The import of the transfer file was abandoned"))
    GTEST_SKIP() << "the import had ended before the signal came";
}

}  // namespace
