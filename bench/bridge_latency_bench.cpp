// Latency and cost of one update of the whole program on loopback: from a scoring host's
// UPDATE datagram to the last byte of the update's last scoreboard page. The real program runs
// as a process with TimerInterval 1 and its timing log (--timings); a file server on
// 127.0.0.1:58291 answers the transfer and a scoreboard listener takes the pages. Prints, per
// case, p50, p99 and the maximum of the program's own share (datagram received to last page
// byte written, the tick excluded, from the program's timing log) and of the whole road (as
// the peers see it), and the program's CPU per update (all its threads, from the scheduler's
// counters). Cases: a message page, and a ranking of 40 divers of which one changes per update.
// Runs in a network namespace of its own (like the tests that bind the fixed ports), so it
// passes beside a running program.
#include <benchmark/benchmark.h>
#include <dirent.h>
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
#include <sstream>
#include <string>
#include <vector>

#include "tests/platform/net/loopback.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint16_t kNotificationPort = 58091, kControlReplyPort = 58092, kTransferPort = 58291;
constexpr int kRankingRows = 40;

enum TCase : int { caMessage, caRanking };

// The transfer file of update sequence: SBMode 3 with eight message rows, or SBMode 2 with a
// ranking of kRankingRows divers where one diver's score moves per update.
std::string TransferFile(TCase kind, int sequence) {
  std::string line = "UPDATE|a|POOL|0";
  for (int column = 1; column <= 69; ++column) {
    std::string value;
    if (column == 4) value = "5";
    if (column == 27) value = kind == caMessage ? "3" : "2";
    if (column == 48) value = "0";
    if (column == 49) value = "1";
    if (column == 58) value = "Spring Meet";
    if (column == 68) value = "False";
    if (column == 69) value = "0";
    if (kind == caMessage && column >= 35 && column <= 42)
      value = "Row " + std::to_string(column - 34) + " #" + std::to_string(sequence);
    line += "|" + value;
  }
  if (kind == caRanking) {
    for (int row = 1; row <= kRankingRows; ++row) {
      int tenths = 4000 - row * 50 + (row == sequence % kRankingRows + 1 ? sequence % 7 : 0);
      std::string score = std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
      line += "|" + std::to_string(row) + "|" + score + "|" + (row == kRankingRows ? "1" : "5") +
              "|DIVER Name" + std::to_string(row) + "|" + std::to_string(row) + "|TM" +
              std::to_string(row % 9);
    }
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
  TProgram(const std::string& dataHome, const std::string& timings) {
    FPid = fork();
    if (FPid == 0) {
      int log = ::open((dataHome + "/tidewell.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(log, 1);
      dup2(log, 2);
      setenv("QT_QPA_PLATFORM", "offscreen", 1);
      setenv("XDG_DATA_HOME", dataHome.c_str(), 1);
      // TIDEWELL_BENCH_PROGRAM names another build of the program to time (a before/after
      // comparison in one sitting).
      const char* program = getenv("TIDEWELL_BENCH_PROGRAM");
      execl(program && *program ? program : TIDEWELL_PROGRAM, "tidewell", "--no-dialogs", "--timings",
            timings.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~TProgram() {
    kill(FPid, SIGTERM);
    waitpid(FPid, nullptr, 0);
  }
  // Nanoseconds the process's threads have run on a CPU so far.
  uint64_t CpuNanoseconds() const {
    uint64_t total = 0;
    std::string tasks = "/proc/" + std::to_string(FPid) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks)) {
      std::ifstream stat(task.path() / "schedstat");
      uint64_t running = 0;
      if (stat >> running) total += running;
    }
    return total;
  }
  pid_t FPid;
};

struct TSpread {
  double P50 = 0, P99 = 0, Max = 0;
};

TSpread SpreadOf(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  auto at = [&](double fraction) {
    return values[std::min(values.size() - 1, static_cast<size_t>(fraction * values.size()))];
  };
  return TSpread{at(0.50), at(0.99), values.back()};
}

// The own shares, in milliseconds, of the timing log's lines from skip on.
std::vector<double> OwnShares(const std::string& timings, size_t skip) {
  std::ifstream log(timings);
  std::vector<double> shares;
  std::string line;
  for (size_t number = 0; std::getline(log, line); ++number) {
    size_t at = line.find("own_us=");
    if (number >= skip && at != std::string::npos) shares.push_back(std::stod(line.substr(at + 7)) / 1000);
  }
  return shares;
}

void BM_UpdateToLastPage(benchmark::State& state) {
  const TCase kind = static_cast<TCase>(state.range(0));
  char pattern[] = "/tmp/tidewell_bench_XXXXXX";
  std::string home = mkdtemp(pattern);
  std::string dataFolder = home + "/Halvik/Zorvkit/";
  std::string timings = home + "/timings.log";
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
    TProgram program(home, timings);
    std::optional<std::string> reply;
    for (int attempt = 0; attempt < 300 && !reply; ++attempt) {
      scoringHost.SendTo(kNotificationPort, "SBCONTROL^");
      reply = scoringHost.Receive(100ms);
    }
    if (!reply) {
      state.SkipWithError("the program did not start");
      return;
    }
    std::vector<double> latencies;
    int sequence = 0;
    // The first update fills ScoreB and the list: it is not what a running meet costs.
    auto update = [&]() -> std::optional<double> {
      ++sequence;
      {
        std::lock_guard lock(fileMutex);
        file = TransferFile(kind, sequence);
      }
      // Each notification differs, so none is taken for a copy of one still queued.
      std::string datagram = "UPDATE|a|POOL|0|127.0.0.1|" + std::to_string(sequence) + "^";
      Clock::time_point sent = Clock::now();
      scoringHost.SendTo(kNotificationPort, datagram);
      std::optional<Clock::time_point> arrived = scoreboard.WaitForPages(2 * sequence);
      if (!arrived) return std::nullopt;
      return std::chrono::duration<double>(*arrived - sent).count();
    };
    if (!update()) {
      state.SkipWithError("the first update did not reach the scoreboard");
      return;
    }
    const uint64_t cpuBefore = program.CpuNanoseconds();
    for (auto _ : state) {
      std::optional<double> seconds = update();
      if (!seconds) {
        state.SkipWithError("an update did not reach the scoreboard");
        break;
      }
      state.SetIterationTime(*seconds);
      latencies.push_back(*seconds * 1000);
    }
    const double cpuPerUpdate =
        latencies.empty()
            ? 0
            : static_cast<double>(program.CpuNanoseconds() - cpuBefore) / 1e6 / latencies.size();
    // The last page's line is written when its bytes went out, before the board has them.
    std::this_thread::sleep_for(50ms);
    std::vector<double> own = OwnShares(timings, 1);
    if (!latencies.empty() && !own.empty()) {
      TSpread road = SpreadOf(latencies), share = SpreadOf(own);
      state.counters["own_p50_ms"] = share.P50;
      state.counters["own_p99_ms"] = share.P99;
      state.counters["own_max_ms"] = share.Max;
      state.counters["road_p50_ms"] = road.P50;
      state.counters["road_p99_ms"] = road.P99;
      state.counters["cpu_ms"] = cpuPerUpdate;
      std::printf(
          "%s, %zu updates: own share p50 %.3f ms, p99 %.3f ms, max %.3f ms (%zu logged); whole road p50 "
          "%.3f "
          "ms, p99 %.3f ms, max %.3f ms; CPU %.3f ms per update\n",
          kind == caMessage ? "message page" : "ranking of 40", latencies.size(), share.P50, share.P99,
          share.Max, own.size(), road.P50, road.P99, road.Max, cpuPerUpdate);
    }
  }
  std::filesystem::remove_all(home);
}

BENCHMARK(BM_UpdateToLastPage)
    ->Arg(caMessage)
    ->Arg(caRanking)
    ->Iterations(400)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
