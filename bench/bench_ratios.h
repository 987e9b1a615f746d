// Kelvra against SQLite case by case, the one reporter of every benchmark program that compares
// the two. Each case registers a Kelvra and a SQLite benchmark of a fixed number of iterations
// (three unless the case says otherwise; fixed, so both sides do the same work); each side
// reports the result it got (a row count and a checksum) through ReportResult. The two sides run
// in child processes of their own, forked before either side builds anything, so that each
// side's peak resident memory is its own. After both have run, the parent prints per case both
// times, the Kelvra/SQLite ratio, each side's peak memory and whether the results agree; a
// program whose sides disagree, fail or crash exits with 1.
//
// "--side=Kelvra" or "--side=SQLite" runs one side alone in the process itself (for a profiler
// or a debugger); it prints that side's runs and no ratios.
#pragma once

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <functional>
#include <map>
#include <span>
#include <sstream>
#include <string>
#include <vector>

namespace bench {

struct TRatioCase {
  const char* Name;
  void (*Kelvra)(benchmark::State&);
  void (*SQLite)(benchmark::State&);
  // The rows a side reports are one iteration's: each side's time per row is printed as well
  // (to show whether a cost grows with the table).
  bool PerRow = false;
  // One iteration is enough where it already repeats a statement thousands of times.
  int32_t Iterations = 3;
  // What the reported row count counts, in the result column.
  const char* Counted = "rows";
};

// What a program builds before anything is timed, one function per side (either may be empty);
// each runs in its side's own process.
struct TRatioSetup {
  std::function<void()> Kelvra;
  std::function<void()> SQLite;
};

// What a side's case got, compared with the other side's after both ran: the rows it read or
// changed and a checksum of the values. Equal figures on both sides are required; call once,
// after the timed loop.
inline void ReportResult(benchmark::State& State, int64_t Rows, double Checksum) {
  State.counters["rows"] = static_cast<double>(Rows);
  State.counters["checksum"] = Checksum;
}

namespace ratios {

// The process's resident high-water mark in kB (VmHWM), 0 when it cannot be read.
inline int64_t PeakResidentKB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atoll(line.c_str() + 6);
  return 0;
}

// Sets the high-water mark back to what is resident now, so the next case's peak is its own
// (Linux's clear_refs "5"). False when the kernel refuses: the peaks then only grow.
inline bool ResetPeakResident() {
  std::ofstream refs("/proc/self/clear_refs");
  refs << "5";
  refs.flush();
  return refs.good();
}

// One case of one side as the child hands it to the parent.
struct TSideRun {
  double Milliseconds = 0;     // wall time per iteration
  double CpuMilliseconds = 0;  // the process's processor time per iteration
  bool HasResult = false;
  double Rows = 0;
  double Checksum = 0;
  int64_t PeakKB = 0;  // the side's process peak while the case ran
  std::string Error;
};

// The console report of a side's runs, keeping each run's figures for the parent.
class TSideReporter : public benchmark::ConsoleReporter {
 public:
  // Colours only on a terminal: a log or a pipe gets plain text.
  explicit TSideReporter(bool PrintContext)
      : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular), FPrintContext(PrintContext) {}
  bool ReportContext(const Context& Machine) override {
    return FPrintContext ? ConsoleReporter::ReportContext(Machine) : true;
  }
  void ReportRuns(const std::vector<Run>& Runs) override {
    ConsoleReporter::ReportRuns(Runs);
    for (const Run& run : Runs) {
      // With --benchmark_repetitions the mean stands for the case; other aggregates are not kept.
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "mean") continue;
      TSideRun& kept = Kept[CaseName(run.benchmark_name())];
      kept.Milliseconds = run.iterations > 0 ? run.GetAdjustedRealTime() : 0;
      kept.CpuMilliseconds = run.iterations > 0 ? run.GetAdjustedCPUTime() : 0;
      auto rows = run.counters.find("rows");
      auto checksum = run.counters.find("checksum");
      kept.HasResult = rows != run.counters.end() && checksum != run.counters.end();
      if (kept.HasResult) kept.Rows = rows->second.value, kept.Checksum = checksum->second.value;
      kept.PeakKB = PeakResidentKB();
      if (run.error_occurred) kept.Error = run.error_message.empty() ? "failed" : run.error_message;
      for (char& letter : kept.Error)
        if (letter == '\n') letter = ' ';  // one line per case in the parent's pipe
    }
    PeaksReset = ResetPeakResident() && PeaksReset;
  }

  std::map<std::string, TSideRun> Kept;
  bool PeaksReset = true;
  int64_t SetupPeakKB = 0;

 private:
  // "Kelvra/RangeScan10K/iterations:3" -> "RangeScan10K".
  static std::string CaseName(const std::string& Benchmark) {
    const size_t first = Benchmark.find('/');
    const size_t last = Benchmark.find('/', first + 1);
    return Benchmark.substr(first + 1, last == std::string::npos ? std::string::npos : last - first - 1);
  }
  bool FPrintContext;
};

// Registers and runs one side's cases in this process, after its setup. False when the setup
// or a case raised (said on stderr).
inline bool RunSide(std::span<const TRatioCase> Cases, bool Kelvra, const std::function<void()>& Setup,
                    TSideReporter& Reporter) {
  for (const TRatioCase& item : Cases)
    benchmark::RegisterBenchmark((std::string(Kelvra ? "Kelvra/" : "SQLite/") + item.Name).c_str(),
                                 Kelvra ? item.Kelvra : item.SQLite)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(item.Iterations);
  try {
    if (Setup) Setup();
    Reporter.SetupPeakKB = PeakResidentKB();
    Reporter.PeaksReset = ResetPeakResident();
    benchmark::RunSpecifiedBenchmarks(&Reporter);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "The %s side raised: %s\n", Kelvra ? "Kelvra" : "SQLite", error.what());
    return false;
  }
  return true;
}

// What the parent learns of one side: its runs, its whole peak and how it ended.
struct TSide {
  std::map<std::string, TSideRun> Runs;
  // The side's whole peak: the largest of its setup's, its cases' and ru_maxrss (which only
  // holds the peak since the last setting back).
  int64_t PeakKB = 0;
  bool PeaksReset = false;
  std::string Failure;  // empty when the child ran to its end
};

// Forks a child that runs one side and writes its figures into a pipe, one line per case:
// name, wall and processor milliseconds, has-result, rows, checksum, peak kB, then the error
// text to the line's end.
inline TSide ForkSide(std::span<const TRatioCase> Cases, bool Kelvra, const std::function<void()>& Setup,
                      bool PrintContext) {
  TSide side;
  int channel[2];
  if (pipe(channel) != 0) {
    side.Failure = "no pipe";
    return side;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t child = fork();
  if (child < 0) {
    side.Failure = "no fork";
    return side;
  }
  if (child == 0) {
    close(channel[0]);
    TSideReporter reporter(PrintContext);
    const bool ran = RunSide(Cases, Kelvra, Setup, reporter);
    std::ostringstream out;
    out.precision(17);
    out << (reporter.PeaksReset ? 1 : 0) << ' ' << reporter.SetupPeakKB << '\n';
    for (const auto& [name, run] : reporter.Kept)
      out << name << ' ' << run.Milliseconds << ' ' << run.CpuMilliseconds << ' ' << run.HasResult << ' '
          << run.Rows << ' ' << run.Checksum << ' ' << run.PeakKB << ' ' << run.Error << '\n';
    const std::string text = out.str();
    for (size_t written = 0; written < text.size();) {
      const ssize_t step = write(channel[1], text.data() + written, text.size() - written);
      if (step <= 0) break;
      written += static_cast<size_t>(step);
    }
    close(channel[1]);
    benchmark::Shutdown();
    // Static destructors run: the side's scratch folder goes with them.
    std::exit(ran ? 0 : 1);
  }
  close(channel[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t got; (got = read(channel[0], buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<size_t>(got));
  close(channel[0]);
  int status = 0;
  rusage usage{};
  wait4(child, &status, 0, &usage);
  side.PeakKB = usage.ru_maxrss;
  if (WIFSIGNALED(status))
    side.Failure = std::string("ended by signal ") + std::to_string(WTERMSIG(status));
  else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    side.Failure = "exited with " + std::to_string(WEXITSTATUS(status));
  std::istringstream in(text);
  int reset = 0;
  int64_t setupPeak = 0;
  in >> reset >> setupPeak;
  side.PeaksReset = reset == 1;
  side.PeakKB = std::max<int64_t>(side.PeakKB, setupPeak);
  std::string name;
  while (in >> name) {
    TSideRun& run = side.Runs[name];
    in >> run.Milliseconds >> run.CpuMilliseconds >> run.HasResult >> run.Rows >> run.Checksum >> run.PeakKB;
    std::getline(in, run.Error);
    if (!run.Error.empty() && run.Error[0] == ' ') run.Error.erase(0, 1);
    side.PeakKB = std::max(side.PeakKB, run.PeakKB);
  }
  if (side.Failure.empty() && !text.empty() && side.Runs.empty() && !Cases.empty())
    side.Failure = "reported no case";
  return side;
}

inline double PerRowMicroseconds(const TSideRun& Run) {
  return Run.Rows > 0 ? Run.Milliseconds * 1000 / Run.Rows : NAN;
}

inline double Megabytes(int64_t KB) {
  return static_cast<double>(KB) / 1024.0;
}

// The parent's table: one line per case both sides ran, then the per-row costs and the notes.
// True when every case ran on both sides with equal results.
inline bool PrintRatios(std::span<const TRatioCase> Cases, const TSide& Kelvra, const TSide& SQLite,
                        const char* Goal) {
  bool sound = Kelvra.Failure.empty() && SQLite.Failure.empty();
  std::printf(
      "\nKelvra against SQLite, per case: wall time per iteration (mean over the case's iterations) and its\n"
      "ratio; the ratio of processor time (less moved by other load on the machine, blind to waits for\n"
      "the disk); each side's peak resident memory while the case ran; whether both sides got the same\n"
      "result. Goal: %s.\n",
      Goal != nullptr ? (std::string("a ratio of at most ") + Goal).c_str() : "none set");
  std::printf("  %-22s %10s %10s %7s %7s %10s %10s  %s\n", "case", "Kelvra ms", "SQLite ms", "ratio", "cpu",
              "Kelvra MB", "SQLite MB", "result");
  bool perRow = false;
  for (const TRatioCase& item : Cases) {
    auto kelvra = Kelvra.Runs.find(item.Name);
    auto sqlite = SQLite.Runs.find(item.Name);
    if (kelvra == Kelvra.Runs.end() && sqlite == SQLite.Runs.end()) continue;  // filtered out
    if (kelvra == Kelvra.Runs.end() || sqlite == SQLite.Runs.end()) {
      std::printf("  %-22s ran on one side only\n", item.Name);
      sound = false;
      continue;
    }
    const TSideRun& k = kelvra->second;
    const TSideRun& s = sqlite->second;
    std::string verdict;
    if (!k.Error.empty() || !s.Error.empty()) {
      verdict = "FAILED: " + (k.Error.empty() ? "SQLite: " + s.Error : "Kelvra: " + k.Error);
    } else if (!k.HasResult || !s.HasResult) {
      verdict = "FAILED: a side reported no result";
    } else if (k.Rows != s.Rows || k.Checksum != s.Checksum) {
      char text[200];
      std::snprintf(text, sizeof text, "DIFFERENT: Kelvra %.0f %s (checksum %.17g), SQLite %.0f (%.17g)",
                    k.Rows, item.Counted, k.Checksum, s.Rows, s.Checksum);
      verdict = text;
    } else {
      verdict = "same (" + std::to_string(static_cast<int64_t>(k.Rows)) + " " + item.Counted + ")";
    }
    if (verdict.rfind("same", 0) != 0) sound = false;
    const double ratio = s.Milliseconds > 0 ? k.Milliseconds / s.Milliseconds : NAN;
    const double cpuRatio = s.CpuMilliseconds > 0 ? k.CpuMilliseconds / s.CpuMilliseconds : NAN;
    std::printf("  %-22s %10.2f %10.2f %7.2f %7.2f %10.1f %10.1f  %s\n", item.Name, k.Milliseconds,
                s.Milliseconds, ratio, cpuRatio, Megabytes(k.PeakKB), Megabytes(s.PeakKB), verdict.c_str());
    perRow = perRow || item.PerRow;
  }
  if (perRow) {
    std::printf("\nTime per row (or what else the case counts), microseconds\n  %-22s %10s %10s\n", "case",
                "Kelvra", "SQLite");
    for (const TRatioCase& item : Cases) {
      auto kelvra = Kelvra.Runs.find(item.Name);
      auto sqlite = SQLite.Runs.find(item.Name);
      if (!item.PerRow || kelvra == Kelvra.Runs.end() || sqlite == SQLite.Runs.end()) continue;
      std::printf("  %-22s %10.3f %10.3f\n", item.Name, PerRowMicroseconds(kelvra->second),
                  PerRowMicroseconds(sqlite->second));
    }
  }
  std::printf(
      "\nMemory: each side runs in a process of its own, forked before either side builds its data.\n"
      "A case's figure is that process's resident high-water mark (VmHWM) while the case ran%s.\n"
      "Whole run, setup included (the largest VmHWM and getrusage ru_maxrss): Kelvra %.1f MB, SQLite %.1f "
      "MB.\n",
      Kelvra.PeaksReset && SQLite.PeaksReset ? ", set back to the resident size before each case"
                                             : " (the kernel refused to set it back: it only grows)",
      Megabytes(Kelvra.PeakKB), Megabytes(SQLite.PeakKB));
  for (const auto* side : {&Kelvra, &SQLite})
    if (!side->Failure.empty())
      std::printf("The %s side failed: %s\n", side == &Kelvra ? "Kelvra" : "SQLite", side->Failure.c_str());
  return sound;
}

}  // namespace ratios

// The whole program: runs the Kelvra cases in one child and the SQLite cases in another, then
// prints the comparison. Exit status 1 when a case failed or the sides' results differ.
// Goal is the ratio the cases should not pass, as text; nullptr when none is set.
inline int RunRatioCases(int argc, char** argv, std::span<const TRatioCase> Cases, const char* Goal,
                         const TRatioSetup& Setup = {}) {
  std::string only;
  for (int index = 1; index < argc; ++index) {
    if (std::strncmp(argv[index], "--side=", 7) != 0) continue;
    only = argv[index] + 7;
    for (int rest = index; rest + 1 < argc; ++rest) argv[rest] = argv[rest + 1];
    --argc;
    break;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!only.empty()) {
    if (only != "Kelvra" && only != "SQLite") {
      std::fprintf(stderr, "--side takes Kelvra or SQLite\n");
      return 1;
    }
    const bool kelvra = only == "Kelvra";
    ratios::TSideReporter reporter(true);
    const bool ran = ratios::RunSide(Cases, kelvra, kelvra ? Setup.Kelvra : Setup.SQLite, reporter);
    benchmark::Shutdown();
    return ran ? 0 : 1;
  }
  const ratios::TSide kelvra = ratios::ForkSide(Cases, true, Setup.Kelvra, true);
  const ratios::TSide sqlite = ratios::ForkSide(Cases, false, Setup.SQLite, false);
  const bool sound = ratios::PrintRatios(Cases, kelvra, sqlite, Goal);
  benchmark::Shutdown();
  return sound ? 0 : 1;
}

}  // namespace bench
