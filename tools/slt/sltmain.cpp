// kelvra-slt: runs sqllogictest files against Kelvra and reports per file. Exit status 0 when
// every failure is on the list of known differences and no listed record passes, 1 otherwise
// (a file that cannot run, or a record whose engine never stops, included), 2 for a wrong
// command line or an unreadable list.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "tools/slt/sltkelvra.h"
#include "tools/slt/sltrunner.h"

namespace {

// Turns the command line into options and a list of test files, runs the files one after another
// on one engine and folds their verdicts into the exit status. The two optional lists are loaded
// before anything runs, so a bad list ends the program with status 2 rather than halfway through.
// For each file the runner makes a report, Judge sets it against the known differences, and
// PrintReport writes it out. The options lend the runner a pointer to the watchdog, which main
// keeps alive until the runner is gone.
constexpr const char* Usage =
    "usage: kelvra-slt [--verbose] [--known-differences FILE] [--time-limit SECONDS] [--compare-time FILE]\n"
    "                  FILE|FOLDER...\n"
    "  FOLDER runs every .test file below it, in name order.\n"
    "  --time-limit: per record, default 60; 0 means none.\n"
    "  --compare-time: lines \"<file> <seconds>\" another runner took; each file's time is set against "
    "them.\n";

int Fail(const std::string& Message) {
  std::cerr << "kelvra-slt: " << Message << "\n" << Usage;
  return 2;
}

// The files to run: each argument, or the .test files below a folder argument.
std::vector<std::string> Expand(const std::vector<std::string>& Arguments) {
  // Arguments keep their order; only the finds of one folder are sorted, because a directory walk
  // gives no fixed order.
  std::vector<std::string> files;
  for (const std::string& argument : Arguments) {
    std::error_code error;
    // Anything that is not a folder is passed on unchecked, even a missing path: the runner then
    // reports that it cannot be read, and the exit status becomes 1.
    if (!std::filesystem::is_directory(argument, error)) {
      files.push_back(argument);
      continue;
    }
    std::vector<std::string> found;
    for (auto it = std::filesystem::recursive_directory_iterator(argument, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error))
      if (it->is_regular_file(error) && it->path().extension() == ".test")
        found.push_back(it->path().string());
    std::sort(found.begin(), found.end());
    files.insert(files.end(), found.begin(), found.end());
  }
  return files;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kdb::slt;
  bool verbose = false;
  std::string listPath;
  std::string timesPath;
  int64_t seconds = 60;
  std::vector<std::string> arguments;
  for (int index = 1; index < argc; ++index) {
    const std::string argument = argv[index];
    if (argument == "--verbose") {
      verbose = true;
    } else if (argument == "--known-differences" && index + 1 < argc) {
      listPath = argv[++index];
    } else if (argument == "--compare-time" && index + 1 < argc) {
      timesPath = argv[++index];
    } else if (argument == "--time-limit" && index + 1 < argc) {
      const std::string value = argv[++index];
      const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
      // The whole word must be the number: "60s" stops before its end and is refused, as is a
      // value outside the range.
      if (error != std::errc() || end != value.data() + value.size() || seconds < 0 || seconds > 86400)
        return Fail("the time limit is a number of seconds from 0 to 86400");
    } else if (argument.rfind("--", 0) == 0) {
      return Fail("unknown option " + argument);
    } else {
      arguments.push_back(argument);
    }
  }
  if (arguments.empty()) return Fail("no test file given");
  TSltKnownDifferences known;
  std::string error;
  if (!listPath.empty() && !known.Load(listPath, error)) return Fail(error);
  TSltRecordedTimes times;
  if (!timesPath.empty() && !times.Load(timesPath, error)) return Fail(error);

  TSltKelvraEngine engine;
  TSltOptions options;
  options.TimeLimitMs = seconds * 1000;
  // An engine that does not stop at the time limit ends the run well after it, named.
  std::unique_ptr<TSltWatchdog> watchdog;
  if (seconds > 0) {
    // The watchdog waits twice the limit and ten seconds more, so an engine that answers the abort
    // callback late still gets its record reported. With the default 60 s that is 60000 * 2 +
    // 10000 = 130000 ms.
    watchdog = std::make_unique<TSltWatchdog>(
        options.TimeLimitMs * 2 + 10000, [seconds](const std::string& File, int32_t Line) {
          std::fprintf(
              stderr,
              "kelvra-slt: %s:%d: the engine did not stop at the time limit of %lld s; the run ends\n",
              File.c_str(), Line, static_cast<long long>(seconds));
          std::fflush(stderr);
          // _Exit runs no destructors and flushes no streams, hence the flush before it. Reports
          // of finished files are already out, as the loop flushes after each one.
          std::_Exit(1);
        });
    options.Watchdog = watchdog.get();
  }
  TSltRunner runner(engine, options);
  bool failed = false;
  const std::vector<std::string> files = Expand(arguments);
  if (files.empty()) return Fail("no .test file found");
  int64_t totalMs = 0;
  int64_t comparedMs = 0;  // of the files with a recorded time
  double recordedTotal = 0;
  for (const std::string& file : files) {
    const TSltFileReport report = runner.RunFile(file);
    const TSltVerdict verdict = Judge(report, known);
    PrintReport(std::cout, report, verdict, verbose, timesPath.empty() ? nullptr : &times);
    std::cout << std::flush;
    failed = failed || verdict.Failed() || !report.FileError.empty();
    totalMs += report.ElapsedMs;
    // Only files with a recorded time enter the compared sums, so both sides cover the same files.
    // With 2 s against a recorded 1 s, and 3 s for a file without a record, the total says 5.00 s
    // but the comparison says 2.00x.
    if (double recorded = 0; !timesPath.empty() && times.Find(file, recorded)) {
      comparedMs += report.ElapsedMs;
      recordedTotal += recorded;
    }
  }
  if (files.size() > 1) {
    std::cout << "total: " << files.size() << " files in "
              << FormatSeconds(static_cast<double>(totalMs) / 1000);
    if (recordedTotal > 0)
      std::cout << "; " << FormatSeconds(static_cast<double>(comparedMs) / 1000)
                << " over the files with a recorded time"
                << CompareTime(static_cast<double>(comparedMs) / 1000, recordedTotal);
    std::cout << "\n";
  }
  return failed ? 1 : 0;
}
