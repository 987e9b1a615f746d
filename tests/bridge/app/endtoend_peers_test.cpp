// The real program against peers that misbehave on loopback: a file server that trickles, a
// scoreboard that resets every connection or never accepts one, floods of host names. The
// program keeps answering, reports each loss with its cause, ends promptly on SIGTERM, stays
// flat in memory, and still gives a well-behaved peer its exact bytes afterwards.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "tests/bridge/app/endtoend_fixture.h"

using namespace tidewell_e2e;

namespace {

size_t Count(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++count;
  return count;
}

// Resident bytes of a process.
size_t ResidentBytes(pid_t pid) {
  std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
  size_t total = 0, resident = 0;
  statm >> total >> resident;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// A file server on the fixed port whose first connection gets a length and then one byte a
// second until the program lets go; later connections get the file.
struct TTricklingFileServer {
  explicit TTricklingFileServer(std::string file)
      : File(std::move(file)),
        Server(
            [this](loopback::TConnection& connection) {
              connection.ReadUntil("\r\n");
              if (++Connections > 1) {
                connection.Send(BigEndian32(static_cast<int32_t>(File.size())) + File);
                return;
              }
              connection.Send(BigEndian32(1000));
              // One byte a second: the peer's own pace, not a guess at the program's.
              while (!Stop && ::send(connection.Fd(), "x", 1, MSG_NOSIGNAL) == 1) {
                ++Trickled;
                std::this_thread::sleep_for(1s);
              }
            },
            kTransferPort) {}
  ~TTricklingFileServer() { Stop = true; }

  std::string File;
  std::atomic<int> Connections{0};
  std::atomic<int> Trickled{0};
  std::atomic<bool> Stop{false};
  loopback::TTCPServer Server;
};

class PeersTest : public EndToEndTest {
 protected:
  std::string Report() {
    return testing_support::ReadFileBytes(FDataFolder + "bugreport_tidewell.mbr").value_or("");
  }
  // A control request answered within the bound the operator's window needs.
  void ExpectPromptAnswer() {
    auto sent = std::chrono::steady_clock::now();
    Notify("SBCONTROL^");
    std::optional<std::string> reply = FScoringHost.Receive(5s);
    auto took = std::chrono::steady_clock::now() - sent;
    EXPECT_TRUE(reply.has_value());
    EXPECT_LT(took, PromptBound(200ms)) << "the program must answer while its peers dawdle";
  }
};

TEST_F(PeersTest, ATricklingFileServerHoldsNothingButItsOwnTransfer) {
  WriteSettings();
  TTricklingFileServer fileServer(MessageTransfer("POOL", "0", "After"));
  Start();
  Notify("UPDATE|a|POOL|0|127.0.0.1^");
  ASSERT_TRUE(WaitFor([&] { return fileServer.Trickled >= 2; })) << FProgram->Log();
  for (int ping = 0; ping < 3; ++ping) ExpectPromptAnswer();
  Notify("UPDATE|b|POOL|0|127.0.0.1^");  // queued behind the transfer
  ASSERT_TRUE(WaitFor([&] { return LogHas("transfer with 127.0.0.1:58291 timed out"); })) << FProgram->Log();
  EXPECT_TRUE(LogHas("not complete after 15 s")) << FProgram->Log();
  EXPECT_GE(fileServer.Trickled, 14) << "the deadline counts from the connect, whatever trickles in";
  ASSERT_TRUE(WaitFor([&] { return FScoreboard.Batches().size() >= 2; })) << FProgram->Log();
  EXPECT_EQ(FScoreboard.Batches(), MessageBatches("After"));
  EXPECT_EQ(fileServer.Connections, 2);
  EXPECT_NE(Report().find("not complete after 15 s"), std::string::npos) << Report();
  EXPECT_EQ(FProgram->Stop(), 0) << FProgram->Log();
}

TEST_F(PeersTest, SigtermDuringATrickleEndsTheProgramAtOnceWithTheSettingsWritten) {
  WriteSettings("TimerInterval=50\n");
  TTricklingFileServer fileServer(MessageTransfer("POOL", "0", "Unseen"));
  Start();
  Notify("UPDATE|a|POOL|0|127.0.0.1^");
  ASSERT_TRUE(WaitFor([&] { return fileServer.Trickled >= 1; })) << FProgram->Log();
  auto signalled = std::chrono::steady_clock::now();
  int status = FProgram->Stop();
  auto took = std::chrono::steady_clock::now() - signalled;
  EXPECT_EQ(status, 0) << FProgram->Log();
  EXPECT_LT(took, PromptBound(1s));
  EXPECT_TRUE(LogHas("127.0.0.1:58291 was abandoned")) << FProgram->Log();
  kdb::TIniFile settings(FDataFolder + "Tidewell.ini");
  EXPECT_EQ(settings.ReadInteger(u"General", u"TimerInterval", 0), 50);
  EXPECT_EQ(settings.ReadInteger(u"General", u"Language", 0), 1);
}

TEST_F(PeersTest, ScoreboardsThatResetOrNeverAcceptLoseNoPageSilently) {
  FScoreboardPort = loopback::UnusedTCPPort();
  WriteSettings();
  TFileServer fileServer({MessageTransfer("POOL", "0", "First"), MessageTransfer("POOL", "0", "Second"),
                          MessageTransfer("POOL", "0", "Third")});
  Start();
  {
    // Accepts and resets at once.
    loopback::TTCPServer resetting(
        [](loopback::TConnection& connection) {
          linger abort{1, 0};
          ::setsockopt(connection.Fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        },
        FScoreboardPort);
    Notify("UPDATE|a|POOL|0|127.0.0.1^");
    ASSERT_TRUE(WaitFor([&] { return Count(FProgram->Log(), "reset by the peer") >= 2; })) << FProgram->Log();
  }
  {
    // Listens with a full backlog and never accepts: connections cannot even be made.
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int yes = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(FScoreboardPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    std::vector<int> fillers;
    for (int filler = 0; filler < 2; ++filler) {
      fillers.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
      ::connect(fillers.back(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    Notify("UPDATE|b|POOL|0|127.0.0.1^");
    ASSERT_TRUE(WaitFor([&] { return fileServer.RequestsSoFar().size() == 2; })) << FProgram->Log();
    ExpectPromptAnswer();
    ASSERT_TRUE(WaitFor([&] { return Count(FProgram->Log(), "timed out after 3 s") >= 2; }))
        << FProgram->Log();
    for (int fd : fillers) ::close(fd);
    ::close(listener);
  }
  EXPECT_EQ(Count(FProgram->Log(), "reset by the peer"), 2u) << "one report per lost page";
  EXPECT_EQ(Count(Report(), "timed out after 3 s"), 2u) << Report();
  TScoreboardListener good(FScoreboardPort);
  Notify("UPDATE|a|POOL|0|127.0.0.1^");
  ASSERT_TRUE(good.WaitForBatches(2)) << FProgram->Log();
  EXPECT_EQ(good.Batches(), MessageBatches("Third"));
  EXPECT_EQ(FProgram->Stop(), 0) << FProgram->Log();
}

TEST_F(PeersTest, FloodsOfHostNamesKeepTheProgramFlatWithOneReportPerKind) {
  WriteSettings("TimerInterval=1\n");
  // The sanitizer's quarantine of freed memory would hide what the program itself keeps.
  FProgram = std::make_unique<TTidewellProcess>(
      FFolder, true, std::map<std::string, std::string>{{"ASAN_OPTIONS", "quarantine_size_mb=8"}});
  ASSERT_TRUE(WaitFor([&] { return !FProgram->Running() || UDPPortBound(kNotificationPort); }));
  ASSERT_EQ(Control().value_or(""), "SCOREBOARD|CORVANE||0|") << FProgram->Log();
  size_t before = ResidentBytes(FProgram->Pid());
  for (int name = 0; name < 2000; ++name) {
    std::string longName = std::to_string(name) + std::string(60000, 'h');
    Notify("SPRINDLE|" + longName + "^");
    Notify("DRCONFIG|CORVANE|" + longName + "|0^");
    if (name % 100 == 99) {
      ASSERT_TRUE(Control()) << "still answering";  // and lets the program keep up
    }
  }
  for (int name = 0; name < 200; ++name) Notify("SPRINDLE|POOL" + std::to_string(name) + "^");
  // Followed hosts, a round at a time, until the host choice is full.
  for (int host = 0; host < 80; ++host) {
    Notify("DRCONFIG|CORVANE|HOST" + std::to_string(host) + "|0^");
    if (host < 64) {
      ASSERT_TRUE(WaitFor([&] {
        return Control() == "SCOREBOARD|CORVANE|HOST" + std::to_string(host) + "|0|";
      })) << FProgram->Log();
    }
  }
  Notify("DRCONFIG|CORVANE||0^");
  ASSERT_TRUE(WaitFor([&] { return Control() == "SCOREBOARD|CORVANE||0|"; })) << FProgram->Log();
  size_t after = ResidentBytes(FProgram->Pid());
  EXPECT_LT(after, before + 24 * 1024 * 1024) << "before " << before << ", after " << after;
  std::string report = Report();
  EXPECT_EQ(Count(report, "longer than 255 characters"), 1u) << report;
  EXPECT_EQ(Count(report, "The host list holds 64 hosts"), 1u) << report;
  EXPECT_EQ(Count(report, "beyond the 64 hosts of the host choice"), 1u) << report;
  EXPECT_EQ(FProgram->Stop(), 0) << FProgram->Log();
}

}  // namespace
