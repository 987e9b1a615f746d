// The runner: reads a test file, adapts each record to the engine's dialect, runs it through an
// engine adapter under a time limit, and compares results; then the per-file report, and the
// verdict against the repository's list of known differences (file, line, cause).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "tools/slt/sltdialect.h"
#include "tools/slt/sltengine.h"
#include "tools/slt/sltrecord.h"
#include "tools/slt/sltwatchdog.h"

namespace kdb::slt {

// Why a record failed. The names (CauseName) are the causes of the known-differences list.
enum TSltCause : int32_t {
  scMalformed,  // the reader could not read the record
  scFailed,     // the statement or query raised where it should succeed
  scSucceeded,  // the statement succeeded where an error was expected
  scColumns,    // the result's column count differs from the type string
  scCount,      // the number of rows or values differs
  scValue,      // a value differs (the first one is named)
  scHash,       // the values' hash differs
  scLabel,      // the values differ from an earlier query of the same label
  scTimeLimit,  // the record ran out of time and was stopped
};

const char* CauseName(TSltCause Cause);
// False when Name is no cause.
bool CauseFromName(const std::string& Name, TSltCause& Cause);

struct TSltFailure {
  int32_t Line = 0;
  TSltCause Cause = scFailed;
  std::string Detail;
  std::string Sql;  // as run (after the dialect rules)
  // A query's printed result as compared, one value per line, or its hash line when it has
  // more values than the file's hash threshold; empty when there was none.
  std::string Actual;
};

struct TSltFileReport {
  std::string File;
  // Set when the file could not be read or its database not made; nothing ran then.
  std::string FileError;
  int32_t Passed = 0;
  std::vector<int32_t> PassedLines;
  std::map<std::string, int32_t> Skipped;    // records by reason
  std::map<std::string, int32_t> Rewritten;  // records by rule
  int32_t RewrittenRecords = 0;              // records changed by any rule
  std::vector<TSltFailure> Failures;
  // One line per skip and per rewrite: "<file>:<line>: ...".
  std::vector<std::string> DialectLog;
  int32_t HaltedAt = 0;  // the line of the halt that ended the file, 0 when none
  int64_t ElapsedMs = 0;  // the file's run, its database made and dropped included
};

struct TSltOptions {
  // Per record; 0 means none.
  int64_t TimeLimitMs = 60000;
  // Milliseconds of a monotonic clock; the steady clock when empty.
  std::function<int64_t()> Clock;
  // Borrowed, may be null: told when each statement or query starts and ends.
  TSltWatchdog* Watchdog = nullptr;
};

class TSltRunner {
 public:
  // Engine is borrowed for the runner's life.
  TSltRunner(TSltEngine& Engine, TSltOptions Options);

  // Reads and runs the file at Path (UTF-8 file name), reported under that name.
  TSltFileReport RunFile(const std::string& Path);
  // Runs Text as the file named File.
  TSltFileReport RunText(const std::string& File, const std::string& Text);

 private:
  TSltFileReport RunRecords(const std::string& File, const std::string& Text);
  void RunRecord(const TSltRecord& Record, TSltFileReport& Report);
  void CheckQuery(const TSltRecord& Record, const TSltResult& Result, TSltFailure& Failure, bool& Passed);
  TSltAbortCheck Deadline();

  TSltEngine& FEngine;  // borrowed
  TSltOptions FOptions;
  int64_t FHashThreshold = 0;
  std::map<std::string, std::string> FLabelHashes;  // label -> hash of its first result
  TSltDialect FDialect;                             // the running file's
};

// The repository's list of known differences: lines "<file> <line> <cause>" with an optional
// "# note"; blank lines and lines starting with "#" are ignored. A file matches by its path or
// by a path ending in "/<file>".
class TSltKnownDifferences {
 public:
  // False with Error naming the list's line when a line cannot be read.
  bool Parse(const std::string& Text, std::string& Error);
  bool Load(const std::string& Path, std::string& Error);
  bool Lists(const std::string& File, int32_t Line, TSltCause Cause) const;
  // The listed lines of File, with their causes.
  std::vector<std::pair<int32_t, TSltCause>> LinesOf(const std::string& File) const;

 private:
  struct TEntry {
    std::string File;
    int32_t Line;
    TSltCause Cause;
  };
  std::vector<TEntry> FEntries;
};

// Times another runner took over the same files, to set this run's against: lines
// "<file> <seconds>" with an optional "# note"; blank lines and lines starting with "#" are
// ignored. A file matches as on the list of known differences.
class TSltRecordedTimes {
 public:
  // False with Error naming the line when a line cannot be read.
  bool Parse(const std::string& Text, std::string& Error);
  bool Load(const std::string& Path, std::string& Error);
  // False when no time of File is recorded.
  bool Find(const std::string& File, double& Seconds) const;

 private:
  std::vector<std::pair<std::string, double>> FTimes;
};

// A file's report set against the list.
struct TSltVerdict {
  std::vector<const TSltFailure*> Unlisted;  // borrowed from the report
  int32_t Known = 0;
  std::vector<int32_t> ListedButPassed;
  std::vector<int32_t> ListedButNotRun;
  // A failure the list does not name, a listed record that passes, or a file that did not run.
  bool Failed() const;
};

TSltVerdict Judge(const TSltFileReport& Report, const TSltKnownDifferences& Known);

// The report: one summary line with the file's time, then counts by reason, rule and cause,
// every unlisted failure and every stale list entry; with Times (may be null) the ratio of the
// file's time to the recorded one. Verbose adds each failing record with its SQL and the
// dialect log.
void PrintReport(std::ostream& Out, const TSltFileReport& Report, const TSltVerdict& Verdict, bool Verbose,
                 const TSltRecordedTimes* Times = nullptr);

// "<seconds> s", with two decimals.
std::string FormatSeconds(double Seconds);
// " (<ratio>x the compared <seconds> s)", or "" without a recorded time above zero.
std::string CompareTime(double Seconds, double Recorded);

}  // namespace kdb::slt
