// Latency of the whole program on loopback: from a scoring host's UPDATE datagram to the last
// byte of the update's last scoreboard page. The real program runs as a process with
// TimerInterval 1; a file server on 127.0.0.1:58291 answers the transfer and a scoreboard
// listener takes the pages. Prints p50, p99 and the maximum; what lies beyond the one timer
// tick is the program's own share (datagram handling, transfer, import, two page connections).
// Binds the program's fixed ports: run it on a machine where no Tidewell runs.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "tests/platform/net/loopback.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint16_t kNotificationPort = 58091, kControlReplyPort = 58092, kTransferPort = 58291;

// A message page's transfer file: SBMode 3, one event, eight message rows.
std::string TransferFile(int sequence) {
  std::string line = "UPDATE|a|POOL|0";
  for (int column = 1; column <= 69; ++column) {
    std::string value;
    if (column == 27) value = "3";
    if (column == 48) value = "0";
    if (column == 49) value = "1";
    if (column == 68) value = "False";
    if (column == 69) value = "0";
    if (column >= 35 && column <= 42)
      value = "Row " + std::to_string(column - 34) + " #" + std::to_string(sequence);
    line += "|" + value;
  }
  return line + "|^\r\n";
}

// The scoreboard: counts pages and stamps when each one has arrived whole.
class TScoreboard {
 public:
  TScoreboard()
      : FServer([this](loopback::TConnection& connection) {
          connection.ReadAll();
          std::lock_guard lock(FMutex);
          ++FPages;
          FLastPage = Clock::now();
          FChanged.notify_all();
        }) {}
  uint16_t Port() const { return FServer.Port(); }
  // Waits until pages have come in all; the moment the last one arrived.
  std::optional<Clock::time_point> WaitForPages(int pages) {
    std::unique_lock lock(FMutex);
    if (!FChanged.wait_for(lock, 30s, [&] { return FPages >= pages; })) return std::nullopt;
    return FLastPage;
  }

 private:
  std::mutex FMutex;
  std::condition_variable FChanged;
  int FPages = 0;  // guarded by FMutex
  Clock::time_point FLastPage;
  loopback::TTCPServer FServer;
};

struct TProgram {
  TProgram(const std::string& dataHome) {
    FPid = fork();
    if (FPid == 0) {
      int log = ::open((dataHome + "/tidewell.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(log, 1);
      dup2(log, 2);
      setenv("QT_QPA_PLATFORM", "offscreen", 1);
      setenv("XDG_DATA_HOME", dataHome.c_str(), 1);
      execl(TIDEWELL_PROGRAM, "tidewell", "--no-dialogs", static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~TProgram() {
    kill(FPid, SIGTERM);
    waitpid(FPid, nullptr, 0);
  }
  pid_t FPid;
};

void BM_UpdateToLastPage(benchmark::State& state) {
  char pattern[] = "/tmp/tidewell_bench_XXXXXX";
  std::string home = mkdtemp(pattern);
  std::string dataFolder = home + "/Halvik/Zorvkit/";
  std::filesystem::create_directories(dataFolder);
  TScoreboard scoreboard;
  std::ofstream(dataFolder + "Tidewell.ini")
      << "[General]\nHost=127.0.0.1\nPort=" << scoreboard.Port() << "\nTimerInterval=1\n";
  std::mutex fileMutex;
  std::string file;  // guarded by fileMutex
  loopback::TTCPServer fileServer(
      [&](loopback::TConnection& connection) {
        connection.ReadUntil("\r\n");
        std::lock_guard lock(fileMutex);
        connection.Send(loopback::BigEndian32(static_cast<int32_t>(file.size())) + file);
      },
      kTransferPort);
  loopback::TUDPPeer scoringHost(kControlReplyPort);
  {
    TProgram program(home);
    std::optional<std::string> reply;
    for (int attempt = 0; attempt < 300 && !reply; ++attempt) {
      scoringHost.SendTo(kNotificationPort, "SBCONTROL^");
      reply = scoringHost.Receive(100ms);
    }
    if (!reply) {
      state.SkipWithError("the program did not start (is port 58091 free?)");
      return;
    }
    std::vector<double> latencies;
    int sequence = 0;
    for (auto _ : state) {
      ++sequence;
      {
        std::lock_guard lock(fileMutex);
        file = TransferFile(sequence);
      }
      // Each notification differs, so none is taken for a copy of one still queued.
      std::string datagram = "UPDATE|a|POOL|0|127.0.0.1|" + std::to_string(sequence) + "^";
      Clock::time_point sent = Clock::now();
      scoringHost.SendTo(kNotificationPort, datagram);
      std::optional<Clock::time_point> arrived = scoreboard.WaitForPages(2 * sequence);
      if (!arrived) {
        state.SkipWithError("an update did not reach the scoreboard");
        break;
      }
      double seconds = std::chrono::duration<double>(*arrived - sent).count();
      state.SetIterationTime(seconds);
      latencies.push_back(seconds * 1000);
    }
    if (!latencies.empty()) {
      std::sort(latencies.begin(), latencies.end());
      auto at = [&](double fraction) {
        return latencies[std::min(latencies.size() - 1, static_cast<size_t>(fraction * latencies.size()))];
      };
      state.counters["p50_ms"] = at(0.50);
      state.counters["p99_ms"] = at(0.99);
      state.counters["max_ms"] = latencies.back();
      std::printf("update to last page over %zu updates: p50 %.3f ms, p99 %.3f ms, max %.3f ms\n",
                  latencies.size(), at(0.50), at(0.99), latencies.back());
    }
  }
  std::filesystem::remove_all(home);
}

BENCHMARK(BM_UpdateToLastPage)->Iterations(500)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
