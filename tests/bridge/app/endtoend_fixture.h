// What the end-to-end tests share: the real program started as a process on a scratch data
// home, a scoring host and a scoreboard on loopback, a file server on the fixed port
// 127.0.0.1:58291, and builders of transfer files and of the bytes the scoreboard receives.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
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
#include "tests/support/timescale.h"

using namespace std::chrono_literals;
using loopback::BigEndian32;
using testing_support::TScoreboardListener;

namespace tidewell_e2e {

constexpr uint16_t kNotificationPort = 58091;
constexpr uint16_t kControlReplyPort = 58092;
constexpr uint16_t kTransferPort = 58291;

// A bound on how promptly the program answers, stretched by TIDEWELL_TEST_TIME_SCALE.
inline std::chrono::milliseconds PromptBound(std::chrono::milliseconds bound) {
  return testing_support::PromptBound(bound);
}

// Waits until condition() holds, checking every 20 ms. The default only bounds a failing
// test: a loaded machine must not end a wait that would have succeeded.
inline bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 30s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// True while a socket of this machine is bound to the UDP port: read from the kernel's
// table, so nothing is sent and the port is never taken from the program.
inline bool UDPPortBound(uint16_t port) {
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
  // environment: variables set for the program besides its usual ones. With dialogs the
  // program runs without --no-dialogs (on the offscreen platform nobody answers a dialog).
  TTidewellProcess(const testing_support::TTempFolder& folder, bool withDataHome = true,
                   const std::map<std::string, std::string>& environment = {}, bool dialogs = false)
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
      for (const auto& [name, value] : environment) setenv(name.c_str(), value.c_str(), 1);
      if (dialogs) {
        execl(TIDEWELL_PROGRAM, "tidewell", static_cast<char*>(nullptr));
      } else {
        execl(TIDEWELL_PROGRAM, "tidewell", "--no-dialogs", static_cast<char*>(nullptr));
      }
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
  pid_t Pid() const { return FPid; }

 private:
  std::string FLog;
  pid_t FPid = -1;
  bool FExited = false;
  int FStatus = -1;
};

// A transfer file's line: keyword, event letter, host, flag, the 69 scoreboard fields (set by
// their column number, 1..69) and no ranking rows.
inline std::string TransferLine(const std::string& host, const std::string& flag,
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
inline std::string MessageTransfer(const std::string& host, const std::string& flag,
                                   const std::string& firstRow) {
  std::map<int, std::string> fields = {{kSBMode, "3"},        {kStation, "0"},   {kStations, "1"},
                                       {kDoNotRank, "False"}, {kTeamEvent, "0"}, {kMeetTitle, "Spring Meet"}};
  fields[kM1] = firstRow;
  for (int row = 2; row <= 8; ++row) fields[kM1 + row - 1] = "Row " + std::to_string(row);
  return TransferLine(host, flag, fields);
}

// What the scoreboard receives for that page, in code page 1252: the template in a
// connection of its own, then the page.
inline std::vector<std::string> MessageBatches(const std::string& firstRow1252) {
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

}  // namespace tidewell_e2e
