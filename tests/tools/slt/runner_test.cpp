// The runner over its own .test fixtures on a fake in-memory engine: a file that passes with
// skips, rewrites, labels, hashes and a halt; a file failing once per cause; the verdict
// against a list of known differences; and the Kelvra adapter's database per file.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>

#include "tools/slt/sltkelvra.h"
#include "tools/slt/sltrunner.h"

namespace kdb::slt {
namespace {

// Answers by the SQL text as it reaches the engine. Statements without an answer succeed,
// queries without one fail. An endless answer runs until the abort callback says stop.
class TFakeEngine final : public TSltEngine {
 public:
  // What the fake says to one SQL text. Values run row by row, so their number is the row count
  // times Columns. With Endless set, the other fields are never read.
  struct TAnswer {
    TSltOutcome Outcome;
    size_t Columns = 1;
    std::vector<TSltValue> Values;
    bool Endless = false;
  };
  // Keyed by the exact text after the dialect rules have run, so a test must write its key in the
  // engine's spelling: RANGE 2 TO 2, not LIMIT 1 OFFSET 1. A key that differs by one space is
  // simply not found.
  std::map<std::string, TAnswer> Answers;
  // The texts in the order they arrived, refused ones included, as each is noted before its answer
  // is looked up. The tests use it to show what never reached the engine.
  std::vector<std::string> Ran;
  // Starts and Ends let a test check that the runner opens and closes the engine once per file.
  int32_t Starts = 0;
  int32_t Ends = 0;

  // The name that skipif and onlyif conditions are matched against; it also shows up in the skip
  // reason "skipped for kelvra".
  std::string Name() const override { return "kelvra"; }
  TSltOutcome StartFile() override {
    ++Starts;
    return TSltOutcome::Succeeded();
  }
  void EndFile() override { ++Ends; }
  // Passes no result to Answer, so the values of an answer are dropped here and only its outcome
  // counts.
  TSltOutcome ExecuteStatement(const std::string& Sql, const TSltAbortCheck& Abort) override {
    Ran.push_back(Sql);
    const auto found = Answers.find(Sql);
    return found == Answers.end() ? TSltOutcome::Succeeded() : Answer(found->second, Abort, nullptr);
  }
  // Each statement as ExecuteStatement; the first failure ends the unit.
  TSltOutcome ExecuteStatements(const std::vector<std::string>& Statements,
                                const TSltAbortCheck& Abort) override {
    for (const std::string& statement : Statements) {
      const TSltOutcome outcome = ExecuteStatement(statement, Abort);
      if (outcome.Kind != okSucceeded) return outcome;
    }
    return TSltOutcome::Succeeded();
  }
  // An unknown query has to fail, as there are no values to make up for it. A mistyped key
  // therefore shows as failure 700 in the report.
  TSltOutcome ExecuteQuery(const std::string& Sql, const TSltAbortCheck& Abort, TSltResult& Result) override {
    Ran.push_back(Sql);
    const auto found = Answers.find(Sql);
    if (found == Answers.end()) return TSltOutcome::Failed(700, "no such query");
    return Answer(found->second, Abort, &Result);
  }

 private:
  // Shared by statements and queries; Result is null for a statement. An endless answer returns
  // before Result is touched, while any other fills it even when the outcome is a failure.
  static TSltOutcome Answer(const TAnswer& Answer, const TSltAbortCheck& Abort, TSltResult* Result) {
    if (Answer.Endless) {
      // Bounded, so a runner that never says stop fails the test instead of hanging it.
      for (int32_t round = 0; round < 1000000; ++round)
        if (Abort()) return TSltOutcome::Aborted();
      // Reached only when the abort callback has said no a million times. The code 9999 tells this
      // end from the failures the tests set up.
      return TSltOutcome::Failed(9999, "never stopped");
    }
    if (Result != nullptr) *Result = {Answer.Columns, Answer.Values};
    return Answer.Outcome;
  }
};

// Rows(2, Integers({1, 2, 3, 4})) is two rows of two values: (1, 2) and (3, 4).
TFakeEngine::TAnswer Rows(size_t Columns, std::vector<TSltValue> Values) {
  return {TSltOutcome::Succeeded(), Columns, std::move(Values), false};
}

TFakeEngine::TAnswer Failure(int32_t Code, const char* Message) {
  return {TSltOutcome::Failed(Code, Message), 0, {}, false};
}

// The outcome and the column count only fill the aggregate, as the last member makes Answer return
// before it reads them.
TFakeEngine::TAnswer Endless() {
  return {TSltOutcome::Succeeded(), 1, {}, true};
}

std::vector<TSltValue> Integers(std::initializer_list<int64_t> Values) {
  std::vector<TSltValue> values;
  for (int64_t value : Values) values.push_back(TSltValue::OfInteger(value));
  return values;
}

// SLT_FIXTURES must be a string macro given by the build. The runner's log lines repeat this path,
// so tests build their expected log with the same call.
std::string Fixture(const char* Name) {
  return std::string(SLT_FIXTURES) + "/" + Name;
}

// A clock that moves one millisecond each time it is read.
TSltOptions SteppingClock(int64_t TimeLimitMs) {
  TSltOptions options;
  options.TimeLimitMs = TimeLimitMs;
  // The count lives inside the lambda, which is why it must be mutable; the first read gives 1.
  // Time moves only when the runner looks at it, so a time limit is reached after a number of
  // reads, however fast the machine is.
  options.Clock = [now = int64_t{0}]() mutable { return ++now; };
  return options;
}

// The answers below and the line numbers in the checks belong to passing.test: a line added to the
// fixture moves every number after it.
TEST(SltRunner, RunsAPassingFileWithSkipsRewritesLabelsHashesAndAHalt) {
  TFakeEngine engine;
  // The report must come out without failures, so a record that meets this refusal has to be one
  // that expects an error.
  engine.Answers["CREATE TABLE t1(a INTEGER)"] = Failure(404, "The table t1 already exists");
  engine.Answers["SELECT a, b FROM t1 ORDER BY a"] = Rows(2, Integers({1, 2, 3, 4}));
  engine.Answers["SELECT a, c FROM t1"] = Rows(
      2, {TSltValue::OfInteger(3), TSltValue::OfText("y"), TSltValue::OfInteger(1), TSltValue::OfText("x")});
  // This answer and the next hold the same four values, 1 to 4, in different orders. Their hashes
  // agree only once the values are sorted.
  engine.Answers["SELECT a FROM t1 UNION ALL SELECT b FROM t1"] = Rows(1, Integers({4, 2, 3, 1}));
  engine.Answers["SELECT b FROM t1 UNION ALL SELECT a FROM t1"] = Rows(1, Integers({3, 4, 1, 2}));
  // LIMIT 1 OFFSET 1 starts at row 1 + 1 = 2 and ends at row 1 + 1 = 2, hence RANGE 2 TO 2. The
  // answer is a float on purpose of the value kinds: its printed text depends on the query's type
  // letter.
  engine.Answers["SELECT a FROM t1 ORDER BY a RANGE 2 TO 2"] = Rows(1, {TSltValue::OfFloat(3)});
  TSltRunner runner(engine, SteppingClock(1000));
  const TSltFileReport report = runner.RunFile(Fixture("passing.test"));

  EXPECT_EQ(report.FileError, "");
  EXPECT_EQ(report.Passed, 9);
  // The streamed text is evaluated only when the check fails, and then the list has a first
  // element, so front() is never called on an empty one.
  EXPECT_TRUE(report.Failures.empty())
      << report.Failures.front().Line << " " << report.Failures.front().Detail;
  EXPECT_EQ(report.Skipped,
            (std::map<std::string, int32_t>{{"only for sqlite", 1}, {"skipped for kelvra", 1}}));
  // Counted by rule, while RewrittenRecords below counts records. Here three records have one rule
  // each, so both come to three.
  EXPECT_EQ(report.Rewritten,
            (std::map<std::string, int32_t>{{"drop-if-exists", 1}, {"float-type", 1}, {"limit", 1}}));
  EXPECT_EQ(report.RewrittenRecords, 3);
  EXPECT_EQ(report.HaltedAt, 64) << "a halt for another engine does not stop the file";
  EXPECT_EQ(engine.Ran.front(), "CREATE TABLE t1(a INTEGER, b FLOAT)")
      << "the engine gets the rewritten text";
  EXPECT_EQ(engine.Ran.back(), "INSERT INTO t1 VALUES(5, 6)") << "nothing runs after the halt";
  EXPECT_EQ(engine.Starts, 1);
  // The halt leaves the file early, yet the engine is still closed.
  EXPECT_EQ(engine.Ends, 1);
  // One line for each rewrite or skip, in file order, starting with the file's path and the line
  // of the record's header. A DROP that comes to nothing is logged as a rewrite, not as a skip.
  const std::vector<std::string> expectedLog = {
      Fixture("passing.test") + ":2: float-type: REAL -> FLOAT",
      Fixture("passing.test") + ":39: limit: LIMIT 1 OFFSET 1 -> RANGE 2 TO 2",
      Fixture("passing.test") + ":45: skipped: skipped for kelvra",
      Fixture("passing.test") + ":51: skipped: only for sqlite",
      Fixture("passing.test") + ":55: drop-if-exists: DROP TABLE IF EXISTS t9 -> nothing: no such table",
  };
  EXPECT_EQ(report.DialectLog, expectedLog);
}

TEST(SltRunner, ReportsOneCauseForEachFailingRecordAndSurvivesBrokenRecords) {
  TFakeEngine engine;
  engine.Answers["CREATE TABLE broken(a INTEGER)"] = Failure(700, "An error was found");
  engine.Answers["SELECT a FROM t1"] = Rows(1, Integers({1, 2}));
  engine.Answers["SELECT a FROM t1 ORDER BY a"] = Rows(1, Integers({1, 2, 3}));
  engine.Answers["SELECT a FROM t1 ORDER BY a DESC"] = Rows(1, Integers({3, 2, 1}));
  engine.Answers["SELECT a FROM t1 WHERE a > 0"] = Rows(1, Integers({1, 2, 3}));
  engine.Answers["SELECT a FROM t1 WHERE a > 1"] = Rows(1, Integers({2, 3}));
  engine.Answers["SELECT a FROM t1 WHERE a < 3"] = Rows(1, Integers({2, 1}));
  engine.Answers["SELECT a FROM t1 WHERE a < 4"] = Rows(1, Integers({1, 2, 3}));
  engine.Answers["SELECT a FROM endless"] = Endless();
  // At one millisecond a read, the endless query is stopped after about fifty reads of the clock,
  // far below the fake's million rounds.
  TSltRunner runner(engine, SteppingClock(50));
  const TSltFileReport report = runner.RunFile(Fixture("failing.test"));

  struct Expected {
    int32_t Line;
    TSltCause Cause;
    const char* Detail;
  };
  // In file order, with one entry per record however much of it is off. A wrong number of columns
  // or values is reported as such, without comparing values one by one. In the label entry,
  // 6ddb... is the digest of 1 and 2 and c071... that of 1, 2 and 3: the label keeps the first
  // result's hash and later ones must match it.
  const Expected expected[] = {
      {2, scFailed, "statement failed with 700: An error was found"},
      {5, scSucceeded, "statement succeeded where an error was expected"},
      {8, scColumns, "1 columns where the type string 'II' names 2"},
      {14, scCount, "3 rows of 1 values where 2 values are expected"},
      {20, scValue, "row 2 column 1: '2' where '1' is expected"},
      {27, scHash,
       "3 values hashing to c0710d6b4f15dfa88f600b0e6b624077 where 00000000000000000000000000000000 is "
       "expected"},
      {32, scCount, "2 values where 3 are expected"},
      {43, scLabel,
       "3 values hashing to c0710d6b4f15dfa88f600b0e6b624077 where the label 'small' had "
       "6ddb4095eb719e2a9f0a3f95677d24e0"},
      {50, scTimeLimit, "stopped after the time limit of 50 ms"},
      {55, scMalformed, "unknown type letter 'X' in 'IX'"},
      {60, scMalformed, "a query without its \"----\" line"},
  };
  // An assert, as the loop indexes Failures by the size of the expected table.
  ASSERT_EQ(report.Failures.size(), std::size(expected));
  for (size_t index = 0; index < std::size(expected); ++index) {
    EXPECT_EQ(report.Failures[index].Line, expected[index].Line) << index;
    EXPECT_EQ(report.Failures[index].Cause, expected[index].Cause) << expected[index].Line;
    EXPECT_EQ(report.Failures[index].Detail, expected[index].Detail) << expected[index].Line;
  }
  EXPECT_EQ(report.Passed, 2) << "the first labelled query and the statement after the broken records";
  // A statement after the two malformed records still reaches the engine, so broken text does not
  // end the file.
  EXPECT_EQ(engine.Ran.back(), "INSERT INTO t1 VALUES(4)");
}

// A limit of 0 means none. The fake then runs through all its rounds, and its own failure 9999 in
// the report proves that the callback never said stop.
TEST(SltRunner, WithoutATimeLimitARecordIsNeverStopped) {
  TFakeEngine engine;
  engine.Answers["SELECT 1"] = Endless();
  TSltRunner runner(engine, SteppingClock(0));
  const TSltFileReport report = runner.RunText("endless.test", "query I nosort\nSELECT 1\n----\n");
  ASSERT_EQ(report.Failures.size(), 1u);
  EXPECT_EQ(report.Failures[0].Detail, "query failed with 9999: never stopped");
}

TEST(SltRunner, ShowsWhatAFailingQueryGaveAsValuesOrAboveTheHashThresholdAsItsHash) {
  TFakeEngine engine;
  // Given as 4, 3, so that the sorted text 3, 4 below can only come from the record's rowsort.
  engine.Answers["SELECT 2"] = Rows(1, Integers({4, 3}));
  TSltRunner runner(engine, SteppingClock(1000));
  // The same query twice, expecting one value where two come. Only the second stands after
  // "hash-threshold 1", and its two values exceed that threshold.
  const TSltFileReport report = runner.RunText(
      "gave.test",
      "query I rowsort\nSELECT 2\n----\n2\n\nhash-threshold 1\n\nquery I rowsort\nSELECT 2\n----\n2\n");
  ASSERT_EQ(report.Failures.size(), 2u);
  // The values are shown as they were compared, printed and sorted, one per line.
  EXPECT_EQ(report.Failures[0].Actual, "3\n4\n");
  EXPECT_EQ(report.Failures[1].Actual, "2 values hashing to 59dd3f9ecdec2a5dc45c99b7b093f8bf");
  std::ostringstream out;
  PrintReport(out, report, Judge(report, TSltKnownDifferences()), true);
  EXPECT_NE(out.str().find("    SELECT 2\n  gave:\n    3\n    4\n"), std::string::npos) << out.str();
}

// A statement nested past the depth the runner's rules read is a failed record of its own: it
// never reaches the engine, and the file goes on.
TEST(SltRunner, AStatementNestedPastTheRulesDepthFailsAndTheFileGoesOn) {
  TFakeEngine engine;
  TSltRunner runner(engine, SteppingClock(1000));
  // Ten thousand parentheses lie far past the 512 levels the rules read.
  const std::string deep = "SELECT " + std::string(10000, '(') + "1" + std::string(10000, ')');
  const TSltFileReport report = runner.RunText(
      "deep.test", "statement error\n" + deep + "\n\nstatement ok\nINSERT INTO t1 VALUES(1)\n");
  ASSERT_EQ(report.Failures.size(), 1u);
  EXPECT_EQ(report.Failures[0].Line, 1);
  // The record says "statement error", yet the nesting does not count as the expected error: the
  // engine was never asked, so the record fails as malformed.
  EXPECT_EQ(report.Failures[0].Cause, scMalformed);
  EXPECT_EQ(report.Failures[0].Detail, "nested deeper than the runner's rules read (512 levels)");
  EXPECT_EQ(report.Passed, 1);
  EXPECT_EQ(engine.Ran, std::vector<std::string>{"INSERT INTO t1 VALUES(1)"});
}

TEST(SltRunner, JudgesFailuresAgainstTheKnownDifferences) {
  TFakeEngine engine;
  engine.Answers["BROKEN"] = Failure(700, "An error was found");
  engine.Answers["SELECT 2"] = Rows(1, Integers({3}));
  engine.Answers["SELECT 3"] = Rows(1, Integers({3}));
  TSltRunner runner(engine, SteppingClock(1000));
  const TSltFileReport report = runner.RunText(
      "dir/known.test",
      "statement ok\nBROKEN\n\nquery I nosort\nSELECT 2\n----\n2\n\nquery I nosort\nSELECT 3\n----\n3\n\n"
      "skipif kelvra\nstatement ok\nSELECT 4\n");
  TSltKnownDifferences known;
  std::string error;
  ASSERT_TRUE(
      known.Parse("# the file's known differences\n"
                  "known.test 4 value   # the engine's own rule\n"
                  "known.test 9 value\n"
                  "known.test 15 failed\n"
                  "other.test 2 failed\n"
                  "own.test 2 failed\n",
                  error))
      << error;
  const TSltVerdict verdict = Judge(report, known);
  EXPECT_EQ(verdict.Known, 1);
  ASSERT_EQ(verdict.Unlisted.size(), 1u) << "a file matches by its path's last parts only";
  EXPECT_EQ(verdict.Unlisted[0]->Line, 1);
  EXPECT_EQ(verdict.ListedButPassed, std::vector<int32_t>{9});
  EXPECT_EQ(verdict.ListedButNotRun, std::vector<int32_t>{15});
  EXPECT_TRUE(verdict.Failed());

  std::ostringstream out;
  PrintReport(out, report, verdict, true);
  const std::string text = out.str();
  EXPECT_NE(text.find("dir/known.test: 1 passed, 1 skipped, 0 rewritten, 2 failed (1 known)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("unlisted failure dir/known.test:1: failed: statement failed with 700"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("listed as a known difference but passes: dir/known.test:9"), std::string::npos)
      << text;
  // A known failure still gets its block of detail, with the cause, the first difference and the
  // SQL.
  EXPECT_NE(
      text.find("---- dir/known.test:4: value: row 1 column 1: '3' where '2' is expected\n    SELECT 2"),
      std::string::npos)
      << text;

  // The same report against a list that names exactly its two failures: they are still in the
  // report, but the verdict is no longer a failure.
  TSltKnownDifferences onlyKnown;
  ASSERT_TRUE(onlyKnown.Parse("known.test 1 failed\nknown.test 4 value\n", error));
  EXPECT_FALSE(Judge(report, onlyKnown).Failed());
}

TEST(SltRunner, PrintsEachFilesTimeAndItsRatioToATimeRecordedByAnotherRunner) {
  TFakeEngine engine;
  TSltRunner runner(engine, SteppingClock(1000));
  TSltFileReport report = runner.RunText("dir/a.test", "statement ok\nCREATE TABLE t(a INTEGER)\n");
  EXPECT_GT(report.ElapsedMs, 0) << "measured on the runner's clock";
  // The measured time is replaced by a fixed one, so that the printed line can be compared whole:
  // 2500 ms is 2.50 s, and over the recorded 0.5 s that is 5.00x.
  report.ElapsedMs = 2500;
  TSltRecordedTimes times;
  std::string error;
  ASSERT_TRUE(times.Parse("# another runner's seconds\na.test 0.5  # the file\nother.test 2\n", error))
      << error;
  std::ostringstream compared;
  PrintReport(compared, report, Judge(report, TSltKnownDifferences()), false, &times);
  EXPECT_EQ(compared.str(),
            "dir/a.test: 1 passed, 0 skipped, 0 rewritten, 0 failed (0 known) in 2.50 s (5.00x the "
            "compared 0.50 s)\n");
  std::ostringstream plain;
  // Under a name the recorded times do not hold, the ratio is left out rather than worked out from
  // nothing.
  report.File = "dir/unrecorded.test";
  PrintReport(plain, report, Judge(report, TSltKnownDifferences()), false, &times);
  EXPECT_EQ(plain.str(),
            "dir/unrecorded.test: 1 passed, 0 skipped, 0 rewritten, 0 failed (0 known) in 2.50 s\n");
  // A missing time, one that is no number, a negative one and an extra word. The line feed put in
  // front makes each the second line, which shows that blank lines are counted.
  for (const char* line : {"a.test", "a.test x", "a.test -1", "a.test 1 2"}) {
    TSltRecordedTimes wrong;
    EXPECT_FALSE(wrong.Parse(std::string("\n") + line + "\n", error)) << line;
    EXPECT_EQ(error, "line 2 of the recorded times is not \"<file> <seconds>\"") << line;
  }
}

TEST(SltRunner, RefusesAKnownDifferencesLineItCannotRead) {
  const char* const lines[] = {"select1.test", "select1.test x value", "select1.test 0 value",
                               "select1.test 4 wrong", "select1.test 4 value extra"};
  for (const char* line : lines) {
    TSltKnownDifferences known;
    std::string error;
    EXPECT_FALSE(known.Parse(std::string("# header\n") + line + "\n", error)) << line;
    EXPECT_EQ(error, "line 2 of the known differences is not \"<file> <line> <cause>\"") << line;
  }
}

TEST(SltKelvraEngine, RunsEachFileInAFreshDatabaseThatGoesAwayAfterIt) {
  TSltKelvraEngine engine;
  // Comparing the message with "" rather than testing the kind puts the engine's reason into the
  // test output when the start fails.
  ASSERT_EQ(engine.StartFile().Message, "");
  // Copied now, because after EndFile the engine gives an empty folder name and the check that the
  // folder is gone needs the old one.
  const std::string folder = engine.ReadFolder();
  EXPECT_TRUE(std::filesystem::exists(folder + "/KDBConfig.KDBCfg")) << folder;
  // Cut short, so that it cannot parse. The refusal must come back as a failed outcome with a code
  // and a message.
  const TSltOutcome outcome = engine.ExecuteStatement("CREATE TABLE", [] { return false; });
  EXPECT_EQ(outcome.Kind, okFailed);
  EXPECT_NE(outcome.Code, 0);
  EXPECT_NE(outcome.Message, "");
  TSltResult result;
  EXPECT_EQ(engine
                .ExecuteQuery(
                    "SELECT FROM", [] { return false; }, result)
                .Kind,
            okFailed);
  engine.EndFile();
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_EQ(engine.ReadFolder(), "");

  // The same engine object serves again after EndFile. The runner starts and ends the file itself,
  // so the test makes no StartFile call here.
  TSltRunner runner(engine, TSltOptions());
  const TSltFileReport report = runner.RunText("bad.test", "statement error\nCREATE TABLE\n");
  EXPECT_EQ(report.Passed, 1) << (report.Failures.empty() ? report.FileError : report.Failures[0].Detail);
}

// A query's values are its visible select columns only: not the result table's row id, nor the
// hidden columns its ORDER BY sorts on.
TEST(SltKelvraEngine, AQueryGivesItsSelectColumnsOnly) {
  TSltKelvraEngine engine;
  ASSERT_EQ(engine.StartFile().Message, "");
  auto never = [] { return false; };
  ASSERT_EQ(engine.ExecuteStatement("CREATE TABLE t1(a INTEGER, b INTEGER)", never).Kind, okSucceeded);
  // The row with the larger a goes in first, so table order would give 20 before 10 and only the
  // ORDER BY gives 10 before 20.
  ASSERT_EQ(engine.ExecuteStatement("INSERT INTO t1 VALUES (2, 20)", never).Kind, okSucceeded);
  ASSERT_EQ(engine.ExecuteStatement("INSERT INTO t1 VALUES (1, 10)", never).Kind, okSucceeded);
  TSltResult result;
  const TSltOutcome outcome = engine.ExecuteQuery("SELECT b FROM t1 ORDER BY a", never, result);
  ASSERT_EQ(outcome.Kind, okSucceeded) << outcome.Message;
  // Column a is needed for the sort but not selected, so it must not be counted here, nor show
  // among the two values below.
  EXPECT_EQ(result.ColumnCount, 1u);
  ASSERT_EQ(result.Values.size(), 2u);
  EXPECT_EQ(result.Values[0].Integer, 10);
  EXPECT_EQ(result.Values[1].Integer, 20);
  engine.EndFile();
}

// Over one table without ORDER BY, GROUP BY or DISTINCT the result is the table itself, whose
// expressions the row computes: they have their values, not NULL.
TEST(SltKelvraEngine, ComputedSelectItemsOfALiveResultHaveTheirValues) {
  TSltKelvraEngine engine;
  ASSERT_EQ(engine.StartFile().Message, "");
  auto never = [] { return false; };
  ASSERT_EQ(engine.ExecuteStatement("CREATE TABLE t1(a INTEGER, b INTEGER)", never).Kind, okSucceeded);
  ASSERT_EQ(engine.ExecuteStatement("INSERT INTO t1 VALUES (2, 20)", never).Kind, okSucceeded);
  TSltResult result;
  // For the row (2, 20) the items are 2 + 1 = 3, 20 and 2 * 20 = 40. The plain column between the
  // two expressions shows that the order is kept.
  const TSltOutcome outcome = engine.ExecuteQuery("SELECT a + 1, b, a * b FROM t1", never, result);
  ASSERT_EQ(outcome.Kind, okSucceeded) << outcome.Message;
  ASSERT_EQ(result.Values.size(), 3u);
  EXPECT_EQ(FormatValue(result.Values[0], 'I'), "3");
  EXPECT_EQ(FormatValue(result.Values[1], 'I'), "20");
  EXPECT_EQ(FormatValue(result.Values[2], 'I'), "40");
  engine.EndFile();
}

// Runs Text as a file on Kelvra, whose Records records must all pass.
TSltFileReport RunPassingOnKelvra(const std::string& File, const std::string& Text, int32_t Records) {
  // Each call has its own engine and so its own database: tests using this helper share no tables.
  // The report is returned by value and outlives both.
  TSltKelvraEngine engine;
  TSltRunner runner(engine, TSltOptions());
  TSltFileReport report = runner.RunText(File, Text);
  EXPECT_EQ(report.FileError, "");
  // Failures may be empty when the count is off, as a skipped record is not a passed one, so the
  // message checks before it reads the first.
  EXPECT_EQ(report.Passed, Records) << (report.Failures.empty()
                                            ? ""
                                            : report.Failures[0].Detail + "\n" + report.Failures[0].Actual);
  return report;
}

// A REPLACE runs as one unit: the row it replaces goes, and when the new row is refused it
// stays.
TEST(SltKelvraEngine, AReplaceTakesEffectWholeOrNotAtAll) {
  // For (2, NULL) the DELETE of row 2 comes first, and then NOT NULL refuses the INSERT. That 2
  // and c are still there at the end shows that the delete was undone. Row 1, whose replacement
  // was taken, reads b.
  const TSltFileReport report =
      RunPassingOnKelvra("replace.test",
                         "statement ok\nCREATE TABLE t1(x INTEGER PRIMARY KEY, y TEXT NOT NULL)\n\n"
                         "statement ok\nINSERT INTO t1 VALUES(1, 'a'), (2, 'c')\n\n"
                         "statement ok\nREPLACE INTO t1 VALUES(1, 'b')\n\n"
                         "statement error\nINSERT OR REPLACE INTO t1 VALUES(2, NULL)\n\n"
                         "query IT rowsort\nSELECT x, y FROM t1\n----\n1\nb\n2\nc\n",
                         5);
  EXPECT_EQ(report.Rewritten.at("replace"), 2);
}

// A statement's rows are read as a query's: an error raised while a row is made (a scalar
// sub-query of two rows) fails the statement.
TEST(SltKelvraEngine, AStatementReadsEveryRowOfItsResult) {
  // With two rows in t1, the bare sub-query gives two values where one is allowed, both as a
  // select item and in a WHERE. The last record narrows it to a = 2 and succeeds, so it is the
  // second row that fails the others, not the sub-query.
  RunPassingOnKelvra("rows.test",
                     "statement ok\nCREATE TABLE t1(a INTEGER)\n\nstatement ok\nINSERT INTO t1 VALUES(1)\n\n"
                     "statement ok\nINSERT INTO t1 VALUES(2)\n\n"
                     "statement error\nSELECT (SELECT a FROM t1) FROM t1\n\n"
                     "statement error\nSELECT a FROM t1 WHERE a = (SELECT a FROM t1)\n\n"
                     "statement ok\nSELECT (SELECT a FROM t1 WHERE a = 2) FROM t1\n",
                     6);
}

// DROP VIEW IF EXISTS drops the file's view, and the second one does nothing.
TEST(SltKelvraEngine, DropViewIfExistsDropsTheViewTheFileMade) {
  const TSltFileReport report = RunPassingOnKelvra(
      "views.test",
      "statement ok\nCREATE TABLE t1(a INTEGER)\n\nstatement ok\nCREATE VIEW v1 AS SELECT a FROM t1\n\n"
      "statement ok\nDROP VIEW IF EXISTS v1\n\nstatement ok\nDROP VIEW IF EXISTS v1\n\n"
      "statement error\nSELECT a FROM v1\n\nstatement ok\nCREATE VIEW v1 AS SELECT a FROM t1\n",
      6);
  // Both DROPs count as rewritten and as passed, though the second sends nothing to the engine.
  // The failing SELECT shows that the view is gone, and the CREATE after it that its name is free
  // again.
  EXPECT_EQ(report.Rewritten.at("drop-if-exists"), 2);
}

// The time limit reaches the engine through the session's progress event: the statement's one
// row comes only after all its work, so no read between rows could ask; only the event stops it.
TEST(SltKelvraEngine, AStatementPastItsTimeLimitIsStoppedThroughTheProgressEvent) {
  TSltKelvraEngine engine;
  ASSERT_EQ(engine.StartFile().Message, "");
  auto never = [] { return false; };
  ASSERT_EQ(engine.ExecuteStatement("CREATE TABLE t1(a INTEGER)", never).Kind, okSucceeded);
  // Thirty rows joined four times make 30 * 30 * 30 * 30 = 810,000 combinations. The values run
  // from 0 to 29, so each sum is at least 0 and the WHERE turns none away.
  for (int32_t value = 0; value < 30; ++value)
    ASSERT_EQ(engine.ExecuteStatement("INSERT INTO t1 VALUES (" + std::to_string(value) + ")", never).Kind,
              okSucceeded);
  // Counts the calls of the callback below, which says stop from the first one on.
  int32_t asked = 0;
  // 810,000 combinations: some 20 progress intervals long, yet it ends if never stopped.
  // Stopped, the engine asks a few times as the stop unwinds; run to its end, at every interval.
  const TSltOutcome outcome = engine.ExecuteStatement(
      "SELECT COUNT(*) FROM t1 AS p, t1 AS q, t1 AS r, t1 AS s WHERE p.a + q.a + r.a + s.a >= 0",
      [&asked] { return ++asked > 0; });
  EXPECT_EQ(outcome.Kind, okAborted) << outcome.Message;
  // Ten lies between the few calls of an unwinding stop and the some 20 of a full run, so a stop
  // that was asked for but not obeyed fails here.
  EXPECT_LT(asked, 10);
  // The session goes on with the next record.
  TSltResult result;
  ASSERT_EQ(engine.ExecuteQuery("SELECT COUNT(*) FROM t1", never, result).Kind, okSucceeded);
  ASSERT_EQ(result.Values.size(), 1u);
  // The stopped statement has left the table as it was, with its 30 rows.
  EXPECT_EQ(result.Values[0].Integer, 30);
  engine.EndFile();
}

}  // namespace
}  // namespace kdb::slt
