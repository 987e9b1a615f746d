// Kelvra against SQLite case by case: each case registers a Kelvra and a SQLite benchmark of
// three iterations, and after the runs the Kelvra/SQLite time ratio of every case is printed.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace bench {

struct TRatioCase {
  const char* Name;
  void (*Kelvra)(benchmark::State&);
  void (*SQLite)(benchmark::State&);
};

// Keeps each run's time per iteration beside the console output.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& Runs) override {
    for (const Run& run : Runs)
      if (run.iterations > 0) Times[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(Runs);
  }
  std::map<std::string, double> Times;
};

// The whole program: registers the cases, runs them and prints the ratios with the goal.
inline int RunRatioCases(int argc, char** argv, std::span<const TRatioCase> Cases, const char* Goal) {
  for (const TRatioCase& item : Cases) {
    benchmark::RegisterBenchmark((std::string("Kelvra/") + item.Name).c_str(), item.Kelvra)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3);
    benchmark::RegisterBenchmark((std::string("SQLite/") + item.Name).c_str(), item.SQLite)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3);
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nKelvra/SQLite time ratio (goal: at most %s)\n", Goal);
  for (const TRatioCase& item : Cases) {
    auto kelvra = reporter.Times.find(std::string("Kelvra/") + item.Name + "/iterations:3");
    auto sqlite = reporter.Times.find(std::string("SQLite/") + item.Name + "/iterations:3");
    if (kelvra == reporter.Times.end() || sqlite == reporter.Times.end() || sqlite->second <= 0) continue;
    std::printf("  %-18s %6.2f\n", item.Name, kelvra->second / sqlite->second);
  }
  benchmark::Shutdown();
  return 0;
}

}  // namespace bench
