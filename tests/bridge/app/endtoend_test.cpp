// The real program, started as a process on a scratch data home, against a scoring host and
// a scoreboard on loopback: UDP notifications and control requests in, the file server on
// 127.0.0.1:58291, and what comes out: replies, transfers, the exact bytes each scoreboard
// connection carries, the errors it reports and its exit status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/ini/inifiles.h"
#include "tests/bridge/app/scoreboard_listener.h"
#include "tests/platform/net/loopback.h"
#include "tests/support/tempfolder.h"

using namespace std::chrono_literals;
using loopback::BigEndian32;
using testing_support::TScoreboardListener;

namespace {

constexpr uint16_t kNotificationPort = 58091;
constexpr uint16_t kControlReplyPort = 58092;
constexpr uint16_t kTransferPort = 58291;

// Waits until condition() holds, checking every 20 ms. The default only bounds a failing
// test: a loaded machine must not end a wait that would have succeeded.
bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 30s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// True while a socket of this machine is bound to the UDP port: read from the kernel's
// table, so nothing is sent and the port is never taken from the program.
bool UDPPortBound(uint16_t port) {
  char suffix[8];
  std::snprintf(suffix, sizeof suffix, ":%04X", port);
  std::ifstream table("/proc/net/udp");
  std::string line;
  std::getline(table, line);  // the column titles
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, localAddress;
    fields >> slot >> localAddress;
    if (localAddress.ends_with(suffix)) return true;
  }
  return false;
}

// One run of the program with its own data home; standard output and error go to a log.
class TTidewellProcess {
 public:
  TTidewellProcess(const testing_support::TTempFolder& folder, bool withDataHome = true)
      : FLog(folder / "tidewell.log") {
    std::string dataHome = folder / "share";
    std::string home = folder / "home";
    FPid = fork();
    if (FPid == 0) {
      int log = ::open(FLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(log, 1);
      dup2(log, 2);
      setenv("QT_QPA_PLATFORM", "offscreen", 1);
      setenv("LANG", "C", 1);
      unsetenv("LC_ALL");
      unsetenv("XDG_DATA_HOME");
      unsetenv("HOME");
      if (withDataHome) setenv("XDG_DATA_HOME", dataHome.c_str(), 1);
      execl(TIDEWELL_PROGRAM, "tidewell", "--no-dialogs", static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~TTidewellProcess() {
    if (FPid > 0 && !FExited) {
      kill(FPid, SIGKILL);
      waitpid(FPid, nullptr, 0);
    }
  }

  // Exit status after SIGTERM (or after it ended by itself); -1 when it had to be killed.
  int Stop() {
    if (!FExited) kill(FPid, SIGTERM);
    return Wait();
  }
  int Wait(std::chrono::milliseconds timeout = 30s) {
    if (FExited) return FStatus;
    int status = 0;
    bool ended = WaitFor([&] { return waitpid(FPid, &status, WNOHANG) == FPid; }, timeout);
    if (!ended) {
      kill(FPid, SIGKILL);
      waitpid(FPid, &status, 0);
    }
    FExited = true;
    FStatus = ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return FStatus;
  }
  bool Running() {
    if (FExited) return false;
    int status = 0;
    if (waitpid(FPid, &status, WNOHANG) != FPid) return true;
    FExited = true;
    FStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return false;
  }
  std::string Log() const { return testing_support::ReadFileBytes(FLog).value_or(""); }

 private:
  std::string FLog;
  pid_t FPid = -1;
  bool FExited = false;
  int FStatus = -1;
};

// A transfer file's line: keyword, event letter, host, flag, the 69 scoreboard fields (set by
// their column number, 1..69) and no ranking rows.
std::string TransferLine(const std::string& host, const std::string& flag,
                         const std::map<int, std::string>& fields) {
  std::string line = "UPDATE|a|" + host + "|" + flag;
  for (int column = 1; column <= 69; ++column) {
    auto found = fields.find(column);
    line += "|" + (found == fields.end() ? std::string() : found->second);
  }
  return line + "|^\r\n";
}

constexpr int kSBMode = 27, kM1 = 35, kStation = 48, kStations = 49, kMeetTitle = 58, kDoNotRank = 68,
              kTeamEvent = 69;

// A message page: SBMode 3 with eight message rows.
std::string MessageTransfer(const std::string& host, const std::string& flag, const std::string& firstRow) {
  std::map<int, std::string> fields = {{kSBMode, "3"},        {kStation, "0"},   {kStations, "1"},
                                       {kDoNotRank, "False"}, {kTeamEvent, "0"}, {kMeetTitle, "Spring Meet"}};
  fields[kM1] = firstRow;
  for (int row = 2; row <= 8; ++row) fields[kM1 + row - 1] = "Row " + std::to_string(row);
  return TransferLine(host, flag, fields);
}

// What the scoreboard receives for that page, in code page 1252: the template in a
// connection of its own, then the page.
std::vector<std::string> MessageBatches(const std::string& firstRow1252) {
  auto padded = [](std::string text, size_t width) {
    if (text.size() < width) text.resize(width, ' ');
    return text;
  };
  std::string page;
  for (int row = 0; row < 8; ++row) {
    char number[8];
    std::snprintf(number, sizeof number, "%04d", row);
    std::string text = row == 0 ? firstRow1252 : "Row " + std::to_string(row + 1);
    page += std::string(
                "\x01\x12"
                "2\x13"
                "DR\x02\x10") +
            number + padded(text, 40) + "\x04";
  }
  page += std::string(
              "\x01\x12"
              "2\x13"
              "T1\x02\x10"
              "0013") +
          padded("Spring Meet", 50) + "\x04\r\n";
  return {
      "\x01\x12"
      "2\x14"
      "G01\x04\r\n",
      page};
}

class EndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(FDataFolder); }

  void WriteSettings(const std::string& extra = "") {
    std::ofstream(FDataFolder + "Tidewell.ini")
        << "[General]\nHost=127.0.0.1\nPort=" << FScoreboardPort << "\n"
        << extra;
  }

  // Starts the program and waits until it answers a control request. Before the program
  // holds the notification port a request is lost; after that it waits in the port until the
  // program reads it. So one request is sent, once the port is taken, and no reply is left
  // over for the test to mistake for the answer to a later request.
  void Start() {
    FProgram = std::make_unique<TTidewellProcess>(FFolder);
    ASSERT_TRUE(WaitFor([&] { return !FProgram->Running() || UDPPortBound(kNotificationPort); }));
    ASSERT_TRUE(FProgram->Running()) << "the program ended:\n" << FProgram->Log();
    Notify("SBCONTROL^");
    FFirstReply = FScoringHost.Receive(30s);
    ASSERT_TRUE(FFirstReply) << "the program did not answer:\n" << FProgram->Log();
  }

  void Notify(std::string_view datagram) { FScoringHost.SendTo(kNotificationPort, datagram); }
  // The reply to a control request sent now (the program answers every one of them).
  std::optional<std::string> Control() {
    Notify("SBCONTROL^");
    return FScoringHost.Receive(30s);
  }
  bool LogHas(const std::string& text) { return FProgram->Log().find(text) != std::string::npos; }
  std::string TransferFile() const {
    return testing_support::ReadFileBytes(FDataFolder + "Xfer/Update.txt").value_or("<missing>");
  }

  testing_support::TTempFolder FFolder{"tidewell_e2e"};
  std::string FDataFolder = FFolder / "share/Halvik/Zorvkit/";
  TScoreboardListener FScoreboard;
  uint16_t FScoreboardPort = FScoreboard.Port();
  loopback::TUDPPeer FScoringHost{kControlReplyPort};  // replies come back to this port
  std::unique_ptr<TTidewellProcess> FProgram;
  std::optional<std::string> FFirstReply;
};

// A file server that records each request and answers with the next of its files.
struct TFileServer {
  explicit TFileServer(std::vector<std::string> files)
      : Files(std::move(files)),
        Server(
            [this](loopback::TConnection& connection) {
              std::string request = connection.ReadUntil("\r\n");
              std::lock_guard lock(Mutex);
              Requests.push_back(request);
              std::string file = Files.empty() ? std::string() : Files.front();
              if (Files.size() > 1) Files.erase(Files.begin());
              connection.Send(BigEndian32(static_cast<int32_t>(file.size())) + file);
            },
            kTransferPort) {}

  std::vector<std::string> RequestsSoFar() {
    std::lock_guard lock(Mutex);
    return Requests;
  }

  std::mutex Mutex;
  std::vector<std::string> Files;
  std::vector<std::string> Requests;
  loopback::TTCPServer Server;
};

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
}

}  // namespace
