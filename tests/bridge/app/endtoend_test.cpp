// The real program, started as a process on a scratch data home, against a scoring host on
// loopback: UDP notifications and control requests in, the file server on 127.0.0.1:58291,
// and the program's answers (replies, transfers, the files it writes, its exit status).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/ini/inifiles.h"
#include "tests/platform/net/loopback.h"
#include "tests/platform/net/tempfolder.h"

using namespace std::chrono_literals;
using loopback::BigEndian32;

namespace {

constexpr uint16_t kNotificationPort = 58091;
constexpr uint16_t kControlReplyPort = 58092;
constexpr uint16_t kTransferPort = 58291;

// Waits until condition() holds, checking every 20 ms.
bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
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
  int Wait(std::chrono::milliseconds timeout = 10s) {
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

class EndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(FDataFolder); }

  void WriteSettings(const std::string& extra = "") {
    std::ofstream(FDataFolder + "Tidewell.ini")
        << "[General]\nHost=127.0.0.1\nPort=" << FScoreboardPort << "\n"
        << extra;
  }

  // Starts the program and waits until it answers a control request.
  void Start() {
    FProgram = std::make_unique<TTidewellProcess>(FFolder);
    bool answered = WaitFor([&] {
      if (!FProgram->Running()) return true;
      FScoringHost.SendTo(kNotificationPort, "SBCONTROL^");
      FFirstReply = FScoringHost.Receive(100ms);
      return FFirstReply.has_value();
    });
    ASSERT_TRUE(answered && FFirstReply) << "the program did not answer:\n" << FProgram->Log();
  }

  void Notify(std::string_view datagram) { FScoringHost.SendTo(kNotificationPort, datagram); }
  std::string TransferFile() const {
    return testing_support::ReadFileBytes(FDataFolder + "Xfer/Update.txt").value_or("<missing>");
  }

  testing_support::TTempFolder FFolder{"tidewell_e2e"};
  std::string FDataFolder = FFolder / "share/Halvik/Zorvkit/";
  uint16_t FScoreboardPort = 51327;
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

TEST_F(EndToEndTest, FetchesTheTransferFileOncePerQueuedNotification) {
  // A slow timer lets duplicates meet in the queue before the first tick.
  WriteSettings("TimerInterval=400\n");
  const std::string file = "UPDATE|a|POOL|0|first|^";
  TFileServer fileServer({file});
  Start();
  Notify("UPDATE|a|POOL|0|127.0.0.1|^");
  Notify("UPDATE|a|POOL|0|127.0.0.1|^");
  Notify("update|A|pool|0|127.0.0.1^");
  ASSERT_TRUE(WaitFor([&] { return TransferFile() == file; })) << FProgram->Log();
  std::this_thread::sleep_for(1s);  // room for a second transfer, which must not come
  EXPECT_EQ(fileServer.RequestsSoFar(), std::vector<std::string>{"XFER|Update.txt\r\n"});
  EXPECT_TRUE(FProgram->Running());
  EXPECT_EQ(FProgram->Stop(), 0) << FProgram->Log();
}

TEST_F(EndToEndTest, ARefusedTransferIsReportedAndTheNextOneWorks) {
  WriteSettings();
  Start();
  Notify("UPDATE|a|POOL|0|127.0.0.1^");  // nothing listens on the file server's port yet
  ASSERT_TRUE(WaitFor([&] {
    return FProgram->Log().find("Could not connect to 127.0.0.1:58291") != std::string::npos;
  })) << FProgram->Log();
  EXPECT_EQ(TransferFile(), "<missing>");
  TFileServer fileServer({"UPDATE|b|POOL|0|second|^"});
  Notify("UPDATE|b|POOL|0|127.0.0.1^");
  ASSERT_TRUE(WaitFor([&] { return TransferFile() == "UPDATE|b|POOL|0|second|^"; })) << FProgram->Log();
  EXPECT_NE(testing_support::ReadFileBytes(FDataFolder + "bugreport_tidewell.mbr").value_or("").find("58291"),
            std::string::npos);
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
