// The real program, started as a process on a scratch data home, against a scoring host and
// a scoreboard on loopback: UDP notifications and control requests in, the file server on
// 127.0.0.1:58291, and what comes out: replies, transfers, the exact bytes each scoreboard
// connection carries, the errors it reports and its exit status.
#include "tests/bridge/app/endtoend_fixture.h"

using namespace tidewell_e2e;

namespace {

TEST_F(EndToEndTest, AnswersControlRequestsAndShutsDownCleanly) {
  WriteSettings();
  Start();
  EXPECT_EQ(FFirstReply, "SCOREBOARD|CORVANE||0|");
  Notify("  SBCONTROL^\r\n");
  EXPECT_EQ(FScoringHost.Receive(5s), "SCOREBOARD|CORVANE||0|");
  Notify("SBCONTROL|no caret");
  Notify(std::string("\xFF\xFE\0garbage", 10));
  Notify("AWARD|x^");
  EXPECT_EQ(FScoringHost.Receive(300ms), std::nullopt) << "only a complete control request is answered";
  EXPECT_EQ(FProgram->Stop(), 0) << FProgram->Log();
  kdb::TIniFile settings(FDataFolder + "Tidewell.ini");
  EXPECT_EQ(settings.ReadInteger(u"General", u"TimerInterval", 0), 70);
  EXPECT_EQ(settings.ReadInteger(u"General", u"Language", 0), 1);
  EXPECT_EQ(settings.ReadInteger(u"General", u"Port", 0), FScoreboardPort);
}

TEST_F(EndToEndTest, NotificationBecomesScoreboardTextOncePerQueuedCopy) {
  // A slow timer lets the copies meet in the queue before the first tick, even when the
  // machine is busy.
  WriteSettings("TimerInterval=2000\n");
  const std::string file = MessageTransfer("POOL", "0", "Zo\xC3\xAB 4\xC2\xBD");  // UTF-8 "Zoë 4½"
  TFileServer fileServer({"\xEF\xBB\xBF" + file});
  Start();
  Notify("UPDATE|a|POOL|0|127.0.0.1|^");
  Notify("UPDATE|a|POOL|0|127.0.0.1|^");
  Notify("update|A|pool|0|127.0.0.1^");
  ASSERT_TRUE(WaitFor([&] { return FScoreboard.Batches().size() >= 2; })) << FProgram->Log();
  std::this_thread::sleep_for(1s);  // room for a second transfer, which must not come
  EXPECT_EQ(fileServer.RequestsSoFar(), std::vector<std::string>{"XFER|Update.txt\r\n"});
  EXPECT_EQ(FScoreboard.Batches(), MessageBatches("Zo\xEB 4\xBD"));
  EXPECT_EQ(TransferFile(), "\xEF\xBB\xBF" + file);
  EXPECT_TRUE(FProgram->Running());
  EXPECT_EQ(FProgram->Stop(), 0) << FProgram->Log();
}

TEST_F(EndToEndTest, ConfigurationChoosesTheFollowedHostAndStyle) {
  WriteSettings();
  TFileServer fileServer({MessageTransfer("POOL2", "1", "Followed")});
  Start();
  Notify("DRCONFIG|CORVANE|POOL2|1|^");
  ASSERT_TRUE(WaitFor([&] { return Control() == "SCOREBOARD|CORVANE|POOL2|1|"; })) << FProgram->Log();
  Notify("UPDATE|a|POOL1|1|127.0.0.1^");  // another host: filtered out
  Notify("DRCONFIG|CORVANE|POOL3|2^");    // style 2 is no "0" flag: filtered out as well
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(fileServer.RequestsSoFar().empty());
  EXPECT_EQ(Control(), "SCOREBOARD|CORVANE|POOL2|1|");
  Notify("UPDATE|a|POOL2|1|127.0.0.1^");  // the followed host
  ASSERT_TRUE(WaitFor([&] { return FScoreboard.Batches().size() >= 2; })) << FProgram->Log();
  EXPECT_EQ(FScoreboard.Batches(), MessageBatches("Followed"));
  EXPECT_EQ(Control(), "SCOREBOARD|CORVANE|POOL2|0|") << "a followed host's import shows one event";
  Notify("DRCONFIG|CORVANE||0^");  // style 0 passes any filter; empty host follows all
  ASSERT_TRUE(WaitFor([&] { return Control() == "SCOREBOARD|CORVANE||0|"; })) << FProgram->Log();
  EXPECT_EQ(FProgram->Stop(), 0) << FProgram->Log();
}

TEST_F(EndToEndTest, AMalformedFileIsRefusedAndTheNextOneShown) {
  WriteSettings();
  TFileServer fileServer({"UPDATE|a|POOL|0|too|few|items|^", MessageTransfer("POOL", "0", "Second")});
  Start();
  Notify("UPDATE|a|POOL|0|127.0.0.1^");
  ASSERT_TRUE(WaitFor([&] { return LogHas("tidewell: error:"); })) << FProgram->Log();
  EXPECT_TRUE(FScoreboard.Batches().empty()) << "nothing of a refused file reaches the scoreboard";
  Notify("UPDATE|b|POOL|0|127.0.0.1^");
  ASSERT_TRUE(WaitFor([&] { return FScoreboard.Batches().size() >= 2; })) << FProgram->Log();
  EXPECT_EQ(FScoreboard.Batches(), MessageBatches("Second"));
  EXPECT_EQ(FProgram->Stop(), 0) << FProgram->Log();
}

TEST_F(EndToEndTest, RefusedConnectionsAreReportedAndTheRoadGoesOn) {
  FScoreboardPort = loopback::UnusedTCPPort();  // no scoreboard listens there
  WriteSettings();
  Start();
  Notify("UPDATE|a|POOL|0|127.0.0.1^");  // nothing listens on the file server's port yet
  ASSERT_TRUE(WaitFor([&] { return LogHas("Could not connect to 127.0.0.1:58291"); })) << FProgram->Log();
  EXPECT_EQ(TransferFile(), "<missing>");
  TFileServer fileServer({MessageTransfer("POOL", "0", "Unseen")});
  Notify("UPDATE|b|POOL|0|127.0.0.1^");
  std::string scoreboard = "Could not connect to 127.0.0.1:" + std::to_string(FScoreboardPort);
  ASSERT_TRUE(WaitFor([&] { return LogHas(scoreboard); })) << FProgram->Log();
  EXPECT_EQ(fileServer.RequestsSoFar().size(), 1u);
  std::string report = testing_support::ReadFileBytes(FDataFolder + "bugreport_tidewell.mbr").value_or("");
  EXPECT_NE(report.find("58291"), std::string::npos) << report;
  EXPECT_NE(report.find(scoreboard), std::string::npos) << report;
  EXPECT_EQ(Control(), "SCOREBOARD|CORVANE||0|") << "still answering";
  EXPECT_EQ(FProgram->Stop(), 0) << FProgram->Log();
}

TEST_F(EndToEndTest, ASecondProgramOnTheSamePortEndsWithAnError) {
  WriteSettings();
  Start();
  testing_support::TTempFolder otherFolder{"tidewell_e2e_second"};
  TTidewellProcess second(otherFolder);
  EXPECT_EQ(second.Wait(), 1);
  EXPECT_NE(second.Log().find("58091"), std::string::npos) << second.Log();
  EXPECT_EQ(FProgram->Stop(), 0);
}

TEST_F(EndToEndTest, WithoutADataFolderTheProgramStops) {
  TTidewellProcess program(FFolder, false);
  EXPECT_EQ(program.Wait(), 1);
  EXPECT_NE(
      program.Log().find("Unable to locate Common Application Data folder.\r\nThis is a Critical Error."),
      std::string::npos)
      << program.Log();
  EXPECT_NE(program.Log().find("Neither XDG_DATA_HOME nor HOME"), std::string::npos) << program.Log();
}

}  // namespace
