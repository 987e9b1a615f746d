// Running records and judging them. One record fails for one cause, the first found in the
// order statement outcome, column count, value count, values or hash, label. A record runs
// under its own deadline; the engine hears of it through the abort callback only (an engine
// that never asks is left to the watchdog, which ends the run).
#include "tools/slt/sltrunner.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace kdb::slt {

namespace {

// Runs the records of a test file on an engine, checks what comes back and reports the outcome
// against a list of known differences. RunFile reads the text, RunText times it, RunRecords walks
// the records and RunRecord runs one, with CheckQuery comparing a query's values. The hash
// threshold, the label hashes and the dialect are state of one file, reset before its first
// record. Judge then sorts the report's failures into known and unlisted ones, and PrintReport
// prints both report and verdict. The verdict points into the report, so the report must outlive
// it.
constexpr const char* CauseNames[] = {"malformed", "failed", "succeeded", "columns",   "count",
                                      "value",     "hash",   "label",     "time-limit"};

std::string Location(const std::string& File, int32_t Line) {
  return File + ":" + std::to_string(Line);
}

bool ReadWholeFile(const std::string& Path, std::string& Text) {
  std::ifstream in(Path, std::ios::binary);
  if (!in) return false;
  std::ostringstream bytes;
  // For an empty file this marks the string stream as failed but not the file stream, so the file
  // counts as read, with empty text. It then runs as a file without records.
  bytes << in.rdbuf();
  if (in.bad()) return false;
  Text = bytes.str();
  return true;
}

// Why the record's conditions keep it from running on Engine; empty when it runs.
std::string ConditionSkip(const TSltRecord& Record, const std::string& Engine) {
  // All conditions must let the engine through; the first that does not gives the reason. For
  // engine "kelvra", "onlyif other" gives "only for other", while "skipif other" lets the record
  // run.
  for (const TSltCondition& condition : Record.Conditions) {
    if (condition.OnlyIf && condition.Engine != Engine) return "only for " + condition.Engine;
    if (!condition.OnlyIf && condition.Engine == Engine) return "skipped for " + Engine;
  }
  return {};
}

std::string Quote(const std::string& Value) {
  return "'" + Value + "'";
}

// A listed file names a run file by its whole path or by the path's last parts.
bool PathMatches(const std::string& Listed, const std::string& File) {
  if (Listed == File) return true;
  // The match must start right after a slash: "a/b.test" names "x/a/b.test", but "b.test" does not
  // name "ab.test". The size test comes first and keeps both subtractions from going below zero.
  return File.size() > Listed.size() &&
         File.compare(File.size() - Listed.size(), Listed.size(), Listed) == 0 &&
         File[File.size() - Listed.size() - 1] == '/';
}

// Reads the list at Path with Parse; false with Error naming the file when either fails.
template <typename TParse>
bool LoadList(const std::string& Path, std::string& Error, TParse&& Parse) {
  std::string text;
  if (!ReadWholeFile(Path, text)) {
    Error = Path + " cannot be read";
    return false;
  }
  if (!Parse(text)) {
    // Parse has put its message into the same Error, so the path is added in front of it here.
    // That is why the callbacks must write to the string passed to LoadList.
    Error = Path + ": " + Error;
    return false;
  }
  return true;
}

// The words of a list's line, its "#" note taken off.
std::vector<std::string> LineWords(std::string Line) {
  // The note begins at the first "#" wherever it stands. A line that is only a note gives no
  // words, and the parsers pass over it like a blank one.
  const size_t hash = Line.find('#');
  if (hash != std::string::npos) Line.erase(hash);
  std::istringstream stream(Line);
  std::vector<std::string> words;
  for (std::string word; stream >> word;) words.push_back(word);
  return words;
}

}  // namespace

const char* CauseName(TSltCause Cause) {
  // The cause's number is its index in CauseNames, so names and enumerators must stay in the same
  // order.
  return CauseNames[Cause];
}

bool CauseFromName(const std::string& Name, TSltCause& Cause) {
  // The loop ends at scTimeLimit, which therefore has to remain the last cause; one added after it
  // would have no readable name in a list. Cause is left alone when the name is unknown.
  for (int32_t index = 0; index <= scTimeLimit; ++index) {
    if (Name == CauseNames[index]) {
      Cause = static_cast<TSltCause>(index);
      return true;
    }
  }
  return false;
}

// ---- Runner ------------------------------------------------------------------------------------

TSltRunner::TSltRunner(TSltEngine& Engine, TSltOptions Options)
    : FEngine(Engine), FOptions(std::move(Options)) {
  // Without a clock from the caller, a steady one is used, so a change of the system time neither
  // stretches nor cuts a deadline. Deadlines and file times both read this clock, in milliseconds.
  if (!FOptions.Clock) {
    FOptions.Clock = [] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::steady_clock::now().time_since_epoch())
          .count();
    };
  }
}

TSltFileReport TSltRunner::RunFile(const std::string& Path) {
  std::string text;
  if (!ReadWholeFile(Path, text)) {
    TSltFileReport report;
    report.File = Path;
    report.FileError = "the file cannot be read";
    return report;
  }
  return RunText(Path, text);
}

TSltFileReport TSltRunner::RunText(const std::string& File, const std::string& Text) {
  // The time covers parsing, making the database, running and cleaning up, but not reading the
  // file from disk.
  const int64_t started = FOptions.Clock();
  TSltFileReport report = RunRecords(File, Text);
  report.ElapsedMs = FOptions.Clock() - started;
  return report;
}

TSltFileReport TSltRunner::RunRecords(const std::string& File, const std::string& Text) {
  TSltFileReport report;
  report.File = File;
  // Nothing learned in one file may carry over: the runner is used for many files, and each gets a
  // new database.
  FHashThreshold = 0;
  FLabelHashes.clear();
  FDialect = TSltDialect();
  const std::vector<TSltRecord> records = ReadRecords(Text);
  std::vector<std::string> statements;
  // The dialect sees the SQL of the whole file before the first record runs, including records
  // that a condition will skip or that follow a halt. Malformed records are left out.
  for (const TSltRecord& record : records)
    if (record.Kind == rkStatement || record.Kind == rkQuery) statements.push_back(record.Sql);
  FDialect.Survey(statements);
  const TSltOutcome start = FEngine.StartFile();
  if (start.Kind != okSucceeded) {
    report.FileError = "no database for the file: " + std::to_string(start.Code) + " " + start.Message;
    // The engine is told to end the file even after a failed start, so that a partial start does
    // not reach the next file.
    FEngine.EndFile();
    return report;
  }
  for (const TSltRecord& record : records) {
    // Comes before the conditions, which a malformed record no longer has, so it is reported
    // whichever engine runs.
    if (record.Kind == rkMalformed) {
      report.Failures.push_back({record.Line, scMalformed, record.Problem, record.Sql, {}});
      continue;
    }
    const std::string skip = ConditionSkip(record, FEngine.Name());
    if (!skip.empty()) {
      // Skipped hash thresholds and halts are not records of their own.
      if (record.Kind == rkStatement || record.Kind == rkQuery) {
        ++report.Skipped[skip];
        report.DialectLog.push_back(Location(File, record.Line) + ": skipped: " + skip);
      }
      continue;
    }
    if (record.Kind == rkHashThreshold) {
      // Holds for the records after it until the next threshold. It changes how a result is
      // printed in a failure, not how it is compared.
      FHashThreshold = record.Threshold;
      continue;
    }
    // Conditions were applied above, so a halt meant for another engine does not stop this file.
    // Records after an effective halt are neither run nor counted, malformed ones included.
    if (record.Kind == rkHalt) {
      report.HaltedAt = record.Line;
      break;
    }
    RunRecord(record, report);
  }
  FEngine.EndFile();
  return report;
}

TSltAbortCheck TSltRunner::Deadline() {
  // A limit of zero or less gives a check that never asks to stop.
  if (FOptions.TimeLimitMs <= 0) return [] { return false; };
  // The end is fixed when the check is made, so it must be made right before the record runs. With
  // the clock at 5000 and a limit of 60000, the check turns true at 65000. It reads the runner's
  // clock through this and must not outlive the runner.
  const int64_t deadline = FOptions.Clock() + FOptions.TimeLimitMs;
  return [this, deadline] { return FOptions.Clock() >= deadline; };
}

void TSltRunner::RunRecord(const TSltRecord& Record, TSltFileReport& Report) {
  const std::string where = Location(Report.File, Record.Line);
  // The dialect may turn the SQL into something the engine accepts, declare it not applicable or
  // find a problem in it. The last two end the record here, before the engine or the watchdog is
  // involved.
  const TSltAdaptation adapted = FDialect.Adapt(Record.Sql);
  if (!adapted.Problem.empty()) {
    Report.Failures.push_back({Record.Line, scMalformed, adapted.Problem, Record.Sql, {}});
    return;
  }
  if (!adapted.SkipReason.empty()) {
    ++Report.Skipped[adapted.SkipReason];
    Report.DialectLog.push_back(where + ": skipped: " + adapted.SkipReason);
    return;
  }
  // A set, so that a rule used three times in one record counts as one record in Rewritten, while
  // the log keeps all three rewrites.
  std::set<std::string> rules;
  for (const TSltRewrite& rewrite : adapted.Rewrites) {
    rules.insert(rewrite.Rule);
    Report.DialectLog.push_back(where + ": " + rewrite.Rule + ": " + rewrite.Before + " -> " + rewrite.After);
  }
  for (const std::string& rule : rules) ++Report.Rewritten[rule];
  if (!rules.empty()) ++Report.RewrittenRecords;

  // Filled in advance as a plain failure with the SQL as it was sent; the branches below change
  // the cause where another fits. It is thrown away when the record passes.
  TSltFailure failure{Record.Line, scFailed, {}, adapted.Sql, {}};
  bool passed = false;
  const TSltAbortCheck abort = Deadline();
  // Start and Stop enclose the engine call and the check. No branch between them may return, or
  // the watchdog would go on counting for a finished record.
  if (FOptions.Watchdog != nullptr) FOptions.Watchdog->Start(Report.File, Record.Line);
  const std::string limit = "stopped after the time limit of " + std::to_string(FOptions.TimeLimitMs) + " ms";
  if (Record.Kind == rkStatement) {
    // SQL with nothing to do counts as succeeded without asking the engine, so under "statement
    // error" it fails as succeeded. An adaptation into several statements goes to
    // ExecuteStatements as one unit.
    const TSltOutcome outcome = adapted.Nothing ? TSltOutcome::Succeeded()
                                : adapted.Statements.empty()
                                    ? FEngine.ExecuteStatement(adapted.Sql, abort)
                                    : FEngine.ExecuteStatements(adapted.Statements, abort);
    // A statement that failed made or dropped nothing the later ones may count on.
    if (outcome.Kind != okSucceeded) FDialect.Refused();
    // Tested before ExpectError: a statement stopped at the limit is a failure even where an error
    // was expected, since the engine did not refuse it.
    if (outcome.Kind == okAborted) {
      failure.Cause = scTimeLimit;
      failure.Detail = limit;
    } else if (outcome.Kind == okFailed && !Record.ExpectError) {
      failure.Detail = "statement failed with " + std::to_string(outcome.Code) + ": " + outcome.Message;
    } else if (outcome.Kind == okSucceeded && Record.ExpectError) {
      failure.Cause = scSucceeded;
      failure.Detail = "statement succeeded where an error was expected";
    } else {
      passed = true;
    }
  } else {
    TSltResult result;
    const TSltOutcome outcome = FEngine.ExecuteQuery(adapted.Sql, abort, result);
    // Result is looked at only after success; an abort can leave it with part of the rows.
    if (outcome.Kind == okAborted) {
      failure.Cause = scTimeLimit;
      failure.Detail = limit;
    } else if (outcome.Kind == okFailed) {
      failure.Detail = "query failed with " + std::to_string(outcome.Code) + ": " + outcome.Message;
    } else {
      CheckQuery(Record, result, failure, passed);
    }
  }
  if (FOptions.Watchdog != nullptr) FOptions.Watchdog->Stop();
  if (passed) {
    ++Report.Passed;
    Report.PassedLines.push_back(Record.Line);
  } else {
    Report.Failures.push_back(std::move(failure));
  }
}

// Compares in the order columns, count, values or hash, label, and returns at the first
// difference. Passed is set at the very end, so an early return leaves the record failed.
void TSltRunner::CheckQuery(const TSltRecord& Record, const TSltResult& Result, TSltFailure& Failure,
                            bool& Passed) {
  const size_t columns = Record.Types.size();
  // The remainder test makes sure the values form whole rows, which the index arithmetic below
  // needs.
  if (Result.ColumnCount != columns || (columns > 0 && Result.Values.size() % columns != 0)) {
    Failure.Cause = scColumns;
    Failure.Detail = std::to_string(Result.ColumnCount) + " columns where the type string " +
                     Quote(Record.Types) + " names " + std::to_string(columns);
    return;
  }
  std::vector<std::string> values;
  values.reserve(Result.Values.size());
  // Values lie row by row, so the index modulo the column count picks the type letter. With types
  // "ITR", index 4 is the second column and is printed as T. Formatting comes before sorting,
  // because the sort orders printed texts and valuesort mixes the columns.
  for (size_t index = 0; index < Result.Values.size(); ++index)
    values.push_back(FormatValue(Result.Values[index], Record.Types[index % columns]));
  SortValues(values, columns, Record.SortMode);
  // Computed for every result, after sorting: the hash comparison, the label and the shortened
  // output all use it.
  const std::string hash = HashValues(values);
  // Long results are shown as one hash line. With a threshold of 8, 12 values become a hash line
  // and 8 values are still listed.
  if (FHashThreshold > 0 && static_cast<int64_t>(values.size()) > FHashThreshold) {
    Failure.Actual = HashLine(values.size(), hash);
  } else {
    for (const std::string& value : values) Failure.Actual += value + "\n";
  }

  if (Record.HasHash) {
    // Checked before the digest, so that a wrong number of values is reported as a count and not
    // as a mere hash difference.
    if (static_cast<int64_t>(values.size()) != Record.HashCount) {
      Failure.Cause = scCount;
      Failure.Detail = std::to_string(values.size()) + " values where " + std::to_string(Record.HashCount) +
                       " are expected";
      return;
    }
    if (hash != Record.HashDigest) {
      Failure.Cause = scHash;
      Failure.Detail = HashLine(values.size(), hash) + " where " + Record.HashDigest + " is expected";
      return;
    }
  } else {
    if (values.size() != Record.Expected.size()) {
      Failure.Cause = scCount;
      // The record reader gives a query at least one type letter, so the division is by one or
      // more. Six values in two columns read as "3 rows of 2 values".
      Failure.Detail = std::to_string(values.size() / columns) + " rows of " + std::to_string(columns) +
                       " values where " + std::to_string(Record.Expected.size()) + " values are expected";
      return;
    }
    // The count test above has made both lists equally long, which this form of mismatch needs as
    // it checks the end of the first list only.
    const auto differs = std::mismatch(values.begin(), values.end(), Record.Expected.begin());
    if (differs.first != values.end()) {
      const size_t index = static_cast<size_t>(differs.first - values.begin());
      Failure.Cause = scValue;
      // After valuesort a position no longer belongs to a row or column, so just its number is
      // given. Otherwise, with 3 columns, index 4 becomes row 4 / 3 + 1 = 2, column 4 % 3 + 1 = 2.
      Failure.Detail = Record.SortMode == smValueSort ? "value " + std::to_string(index + 1)
                                                      : "row " + std::to_string(index / columns + 1) +
                                                            " column " + std::to_string(index % columns + 1);
      Failure.Detail += ": " + Quote(*differs.first) + " where " + Quote(*differs.second) + " is expected";
      return;
    }
  }
  if (!Record.Label.empty()) {
    // The first query with a label stores its hash, and later ones in the file must match it.
    // emplace leaves a stored hash in place. A query that failed its own comparison returned
    // earlier, so its hash does not become the measure for others.
    const auto [known, inserted] = FLabelHashes.emplace(Record.Label, hash);
    if (!inserted && known->second != hash) {
      Failure.Cause = scLabel;
      Failure.Detail =
          HashLine(values.size(), hash) + " where the label " + Quote(Record.Label) + " had " + known->second;
      return;
    }
  }
  Passed = true;
}

// ---- Known differences -------------------------------------------------------------------------

bool TSltKnownDifferences::Parse(const std::string& Text, std::string& Error) {
  std::istringstream lines(Text);
  std::string line;
  int32_t number = 0;
  while (std::getline(lines, line)) {
    // Counted before blank lines are passed over, so the message names the line as it stands in
    // the list.
    ++number;
    const std::vector<std::string> words = LineWords(line);
    if (words.empty()) continue;
    int32_t recordLine = 0;
    TSltCause cause = scFailed;
    // The number must fill the whole word, so "12a" is refused. One too large for int32_t leaves
    // recordLine at 0, and the test for a positive number then refuses it.
    const bool lineRead =
        words.size() == 3 &&
        std::from_chars(words[1].data(), words[1].data() + words[1].size(), recordLine).ptr ==
            words[1].data() + words[1].size() &&
        recordLine > 0;
    if (!lineRead || !CauseFromName(words[2], cause)) {
      Error = "line " + std::to_string(number) + " of the known differences is not \"<file> <line> <cause>\"";
      return false;
    }
    FEntries.push_back({words[0], recordLine, cause});
  }
  return true;
}

bool TSltKnownDifferences::Load(const std::string& Path, std::string& Error) {
  return LoadList(Path, Error, [&](const std::string& Text) { return Parse(Text, Error); });
}

bool TSltKnownDifferences::Lists(const std::string& File, int32_t Line, TSltCause Cause) const {
  // File, line and cause must all agree: a listed record that now fails for another cause counts
  // as unlisted.
  return std::any_of(FEntries.begin(), FEntries.end(), [&](const TEntry& Entry) {
    return Entry.Line == Line && Entry.Cause == Cause && PathMatches(Entry.File, File);
  });
}

std::vector<std::pair<int32_t, TSltCause>> TSltKnownDifferences::LinesOf(const std::string& File) const {
  // The listed cause is not checked here, and a record listed twice appears twice.
  std::vector<std::pair<int32_t, TSltCause>> lines;
  for (const TEntry& entry : FEntries)
    if (PathMatches(entry.File, File)) lines.emplace_back(entry.Line, entry.Cause);
  return lines;
}

// ---- Recorded times ----------------------------------------------------------------------------

bool TSltRecordedTimes::Parse(const std::string& Text, std::string& Error) {
  std::istringstream lines(Text);
  std::string line;
  int32_t number = 0;
  while (std::getline(lines, line)) {
    ++number;
    const std::vector<std::string> words = LineWords(line);
    if (words.empty()) continue;
    // Starts below zero so that a number from_chars cannot represent, which leaves the variable
    // alone, fails the range test.
    double seconds = -1;
    const bool read = words.size() == 2 &&
                      std::from_chars(words[1].data(), words[1].data() + words[1].size(), seconds).ptr ==
                          words[1].data() + words[1].size() &&
                      seconds >= 0;
    if (!read) {
      Error = "line " + std::to_string(number) + " of the recorded times is not \"<file> <seconds>\"";
      return false;
    }
    FTimes.emplace_back(words[0], seconds);
  }
  return true;
}

bool TSltRecordedTimes::Load(const std::string& Path, std::string& Error) {
  return LoadList(Path, Error, [&](const std::string& Text) { return Parse(Text, Error); });
}

bool TSltRecordedTimes::Find(const std::string& File, double& Seconds) const {
  // The first match in list order wins, so a longer, more exact path must stand above a short one
  // that also fits. Seconds keeps its value when nothing matches.
  for (const auto& [listed, seconds] : FTimes) {
    if (!PathMatches(listed, File)) continue;
    Seconds = seconds;
    return true;
  }
  return false;
}

// ---- Verdict and report ------------------------------------------------------------------------

bool TSltVerdict::Failed() const {
  // Listed records that did not run do not fail the file: a skip or a halt says nothing about
  // whether the difference still exists.
  return !Unlisted.empty() || !ListedButPassed.empty();
}

TSltVerdict Judge(const TSltFileReport& Report, const TSltKnownDifferences& Known) {
  TSltVerdict verdict;
  std::set<int32_t> failedLines;
  for (const TSltFailure& failure : Report.Failures) {
    failedLines.insert(failure.Line);
    if (Known.Lists(Report.File, failure.Line, failure.Cause)) {
      ++verdict.Known;
    } else {
      // Keeps a pointer into Report.Failures, so the report may not be changed or destroyed while
      // the verdict is in use.
      verdict.Unlisted.push_back(&failure);
    }
  }
  const std::set<int32_t> passed(Report.PassedLines.begin(), Report.PassedLines.end());
  for (const auto& [line, cause] : Known.LinesOf(Report.File)) {
    if (passed.count(line) > 0) {
      verdict.ListedButPassed.push_back(line);
    } else if (failedLines.count(line) == 0) {
      verdict.ListedButNotRun.push_back(line);
    }
  }
  return verdict;
}

namespace {

// Joins the entries in the map's order, for example "3 hash; 1 value".
template <typename TMap>
std::string Counts(const TMap& Map) {
  std::string text;
  for (const auto& [name, count] : Map)
    text += (text.empty() ? "" : "; ") + std::to_string(count) + " " + name;
  return text;
}

}  // namespace

std::string FormatSeconds(double Seconds) {
  char text[64];
  std::snprintf(text, sizeof text, "%.2f s", Seconds);
  return text;
}

std::string CompareTime(double Seconds, double Recorded) {
  // Written as a negation so that a NaN is turned away along with zero and negative times, before
  // the division. For 3 s against 2 s the text is " (1.50x the compared 2.00 s)".
  if (!(Recorded > 0)) return {};
  char ratio[64];
  std::snprintf(ratio, sizeof ratio, "%.2fx", Seconds / Recorded);
  return std::string(" (") + ratio + " the compared " + FormatSeconds(Recorded) + ")";
}

void PrintReport(std::ostream& Out, const TSltFileReport& Report, const TSltVerdict& Verdict, bool Verbose,
                 const TSltRecordedTimes* Times) {
  // A file that did not run has no counts worth printing, so its error is the whole report.
  if (!Report.FileError.empty()) {
    Out << Report.File << ": not run: " << Report.FileError << "\n";
    return;
  }
  int32_t skipped = 0;
  for (const auto& entry : Report.Skipped) skipped += entry.second;
  std::map<std::string, int32_t> causes;
  // Counts known and unlisted failures together, by printed name, so the causes appear in
  // alphabetical order.
  for (const TSltFailure& failure : Report.Failures) ++causes[CauseName(failure.Cause)];
  const double seconds = static_cast<double>(Report.ElapsedMs) / 1000;
  // Filled by Find inside the output expression below, before CompareTime reads it.
  double recorded = 0;
  Out << Report.File << ": " << Report.Passed << " passed, " << skipped << " skipped, "
      << Report.RewrittenRecords << " rewritten, " << Report.Failures.size() << " failed (" << Verdict.Known
      << " known) in " << FormatSeconds(seconds)
      << (Times != nullptr && Times->Find(Report.File, recorded) ? CompareTime(seconds, recorded) : "")
      << "\n";
  if (!Report.Skipped.empty()) Out << "  skipped: " << Counts(Report.Skipped) << "\n";
  if (!Report.Rewritten.empty())
    Out << "  rewritten (records per rule): " << Counts(Report.Rewritten) << "\n";
  if (!causes.empty()) Out << "  failed by cause: " << Counts(causes) << "\n";
  if (Report.HaltedAt > 0) Out << "  halted at line " << Report.HaltedAt << "\n";
  // Failures on the list appear here just as the number in the summary line; their details need
  // the verbose output.
  for (const TSltFailure* failure : Verdict.Unlisted)
    Out << "  unlisted failure " << Location(Report.File, failure->Line) << ": " << CauseName(failure->Cause)
        << ": " << failure->Detail << "\n";
  for (int32_t line : Verdict.ListedButPassed)
    Out << "  listed as a known difference but passes: " << Location(Report.File, line) << "\n";
  for (int32_t line : Verdict.ListedButNotRun)
    Out << "  listed as a known difference but not run: " << Location(Report.File, line) << "\n";
  if (!Verbose) return;
  for (const std::string& line : Report.DialectLog) Out << "  " << line << "\n";
  // Goes through all failures, known ones too, so the verbose output can be used to look into a
  // listed difference.
  for (const TSltFailure& failure : Report.Failures) {
    Out << "  ---- " << Location(Report.File, failure.Line) << ": " << CauseName(failure.Cause) << ": "
        << failure.Detail << "\n";
    // SQL and result may span several lines and are split again so that each line gets the indent.
    std::istringstream sql(failure.Sql);
    for (std::string line; std::getline(sql, line);) Out << "    " << line << "\n";
    // Empty when the record failed before its values were formatted, or when the query gave no
    // rows.
    if (failure.Actual.empty()) continue;
    Out << "  gave:\n";
    std::istringstream actual(failure.Actual);
    for (std::string line; std::getline(actual, line);) Out << "    " << line << "\n";
  }
}

}  // namespace kdb::slt
