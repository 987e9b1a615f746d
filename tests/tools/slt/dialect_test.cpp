// The dialect rules: each rewrite with what it logs, checked against Kelvra's own parser (the
// test file's text does not parse, the rewritten text does); texts no rule may touch; and the
// statements the grammar lacks, skipped with their reason.
#include <gtest/gtest.h>

#include <random>

#include "tests/engine/sql/stmt_test_helpers.h"
#include "tools/slt/sltdialect.h"
#include "tools/slt/sltrecord.h"

namespace kdb::slt {
namespace {

std::string ParseErrorOf(const std::string& Sql) {
  return testing_statements::StatementError(FromUtf8(Sql)).Message;
}

std::string Log(const TSltAdaptation& Adaptation) {
  std::string log;
  for (const TSltRewrite& rewrite : Adaptation.Rewrites)
    log += (log.empty() ? "" : " | ") + rewrite.Rule + ": " + rewrite.Before + " -> " + rewrite.After;
  return log;
}

TEST(SltDialect, EachRuleRewritesIntoTheEnginesGrammarAndLogsWhatItChanged) {
  struct Case {
    const char* Sql;
    const char* Rewritten;
    const char* Log;
  };
  const Case cases[] = {
      {"CREATE TABLE t1(a REAL, b DOUBLE, c DOUBLE PRECISION)",
       "CREATE TABLE t1(a FLOAT, b FLOAT, c DOUBLE PRECISION)",
       "float-type: REAL -> FLOAT | float-type: DOUBLE -> FLOAT"},
      {"SELECT CAST(a AS REAL) FROM t1", "SELECT CAST(a AS FLOAT) FROM t1", "float-type: REAL -> FLOAT"},
      {"CREATE TABLE t2(x INTEGER, y TEXT NOT NULL)", "CREATE TABLE t2(x INTEGER, y VARCHAR(1024) NOT NULL)",
       "text-type: TEXT -> VARCHAR(1024)"},
      {"SELECT CAST(a AS text) FROM t1", "SELECT CAST(a AS VARCHAR(1024)) FROM t1",
       "text-type: text -> VARCHAR(1024)"},
      {"SELECT a FROM t1 ORDER BY a LIMIT 5 OFFSET 2", "SELECT a FROM t1 ORDER BY a RANGE 3 TO 7",
       "limit: LIMIT 5 OFFSET 2 -> RANGE 3 TO 7"},
      {"SELECT a FROM t1 ORDER BY a LIMIT 2, 5", "SELECT a FROM t1 ORDER BY a RANGE 3 TO 7",
       "limit: LIMIT 2, 5 -> RANGE 3 TO 7"},
      {"SELECT a FROM t1 ORDER BY a limit 4", "SELECT a FROM t1 ORDER BY a RANGE 1 TO 4",
       "limit: limit 4 -> RANGE 1 TO 4"},
      {"SELECT a FROM t1 LIMIT -1 OFFSET 5", "SELECT a FROM t1 RANGE 6",
       "limit: LIMIT -1 OFFSET 5 -> RANGE 6"},
      {"SELECT a FROM t1 WHERE a NOT NULL", "SELECT a FROM t1 WHERE a IS NOT NULL", "is-null: NOT -> IS NOT"},
      {"SELECT a FROM t1 WHERE (a+1) NOTNULL AND b ISNULL",
       "SELECT a FROM t1 WHERE (a+1) IS NOT NULL AND b IS NULL",
       "is-null: NOTNULL -> IS NOT NULL | is-null: ISNULL -> IS NULL"},
      {"SELECT a FROM t1 WHERE a != 1 OR b == 2 OR a%2 = b % 3",
       "SELECT a FROM t1 WHERE a <> 1 OR b = 2 OR a MOD 2 = b MOD 3",
       "operator: != -> <> | operator: == -> = | operator: % ->  MOD  | operator: % -> MOD"},
      {"SELECT a % - - b FROM t1", "SELECT a MOD - (- b) FROM t1",
       "operator: % -> MOD | unary: - b -> (- b)"},
      {"SELECT - - a, -+b, - - - c FROM t1", "SELECT - (- a), -(+b), - (- (- c)) FROM t1",
       "unary: - a -> (- a) | unary: +b -> (+b) | unary: - - c -> (- - c) | unary: - c -> (- c)"},
      {"SELECT IFNULL(a, 0), TRIM(b), INSTR(b, 'x') FROM t1",
       "SELECT COALESCE(a, 0), ALLTRIM(b), POS('x' IN b) FROM t1",
       "function: IFNULL -> COALESCE | function: TRIM -> ALLTRIM | function: INSTR(b, 'x') -> POS('x' IN b)"},
      {"SELECT COUNT(*) FROM t1 AS a CROSS JOIN t2 b CROSS JOIN (SELECT 1 AS x) AS c WHERE a.x = 1",
       "SELECT COUNT(*) FROM t1 AS a INNER JOIN t2 b ON TRUE INNER JOIN (SELECT 1 AS x) AS c ON TRUE WHERE "
       "a.x = 1",
       "cross-join: CROSS JOIN t2 b -> INNER JOIN t2 b ON TRUE | "
       "cross-join: CROSS JOIN (SELECT 1 AS x) AS c -> INNER JOIN (SELECT 1 AS x) AS c ON TRUE"},
  };
  for (const Case& c : cases) {
    const TSltAdaptation adapted = AdaptSql(c.Sql);
    EXPECT_EQ(adapted.SkipReason, "") << c.Sql;
    EXPECT_EQ(adapted.Sql, c.Rewritten) << c.Sql;
    EXPECT_EQ(Log(adapted), c.Log) << c.Sql;
    EXPECT_NE(ParseErrorOf(c.Sql), "no error") << "the rule is needed: " << c.Sql;
    EXPECT_EQ(ParseErrorOf(adapted.Sql), "no error") << adapted.Sql;
  }
}

TEST(SltDialect, DropsAnIndexFromTheTableTheFileMadeItOn) {
  TSltDialect dialect;
  EXPECT_EQ(dialect.Adapt("DROP INDEX t1i1").Sql, "DROP INDEX t1i1") << "an index the file did not make";
  EXPECT_EQ(dialect.Adapt("CREATE INDEX t1i1 ON t1(a DESC)").Sql, "CREATE INDEX t1i1 ON t1(a DESC)");
  const TSltAdaptation dropped = dialect.Adapt("DROP INDEX T1I1");
  EXPECT_EQ(dropped.Sql, "DROP INDEX T1I1 FROM t1");
  EXPECT_EQ(Log(dropped), "drop-index:  ->  FROM t1");
  EXPECT_NE(ParseErrorOf("DROP INDEX T1I1"), "no error");
  EXPECT_EQ(ParseErrorOf(dropped.Sql), "no error");
  EXPECT_EQ(AdaptSql("DROP INDEX T1I1").Sql, "DROP INDEX T1I1") << "each file starts with no indexes";
}

TEST(SltDialect, LeavesLiteralsCommentsConstraintsAndTheEnginesOwnSpellingAlone) {
  const char* const texts[] = {
      "SELECT 'LIMIT 5 != a NOT NULL', a FROM t1 WHERE a IS NOT NULL AND b - 1 > 0 AND c NOT IN (1)",
      "SELECT a FROM t1 -- LIMIT 3\nWHERE a <> 1",
      "CREATE TABLE t3(a INTEGER NOT NULL, \"text\" INTEGER, real_value FLOAT)",
      "SELECT TRIM(LEADING 'x' FROM b), COALESCE(a, 1, 2), a - -b, -a FROM t1",
      "SELECT a FROM t1 ORDER BY a RANGE 3 TO 7",
  };
  for (const char* text : texts) {
    const TSltAdaptation adapted = AdaptSql(text);
    EXPECT_EQ(adapted.Sql, text);
    EXPECT_EQ(Log(adapted), "") << text;
    EXPECT_EQ(ParseErrorOf(text), "no error") << text;
  }
}

TEST(SltDialect, SkipsStatementsTheGrammarLacksWithTheirReason) {
  struct Case {
    const char* Sql;
    const char* Reason;
  };
  // Triggers are skipped for their bodies, written for another engine, whether or not their
  // heading parses.
  const Case triggers[] = {
      {"CREATE TRIGGER t1r1 AFTER INSERT ON t1 BEGIN DELETE FROM t2; END", "a trigger of another dialect"},
      {"CREATE TEMP TRIGGER t1r1 UPDATE OF a ON t1 FOR EACH ROW BEGIN SELECT 1; END",
       "a trigger of another dialect"},
      {"DROP TRIGGER t1r1", "a trigger of another dialect"},
  };
  for (const Case& c : triggers) EXPECT_EQ(AdaptSql(c.Sql).SkipReason, c.Reason) << c.Sql;
  const Case cases[] = {
      {"REPLACE INTO t1 VALUES(1)", "REPLACE INTO is not in the engine's grammar"},
      {"INSERT OR REPLACE INTO t1 VALUES(1)", "INSERT OR ... is not in the engine's grammar"},
      {"REINDEX t1i1", "REINDEX is not in the engine's grammar"},
      {"DROP TABLE IF EXISTS t1", "DROP ... IF EXISTS is not in the engine's grammar"},
      {"DROP VIEW IF EXISTS v1", "DROP ... IF EXISTS is not in the engine's grammar"},
      {"CREATE TABLE IF NOT EXISTS t1(a INTEGER)", "CREATE ... IF NOT EXISTS is not in the engine's grammar"},
      {"CREATE UNIQUE INDEX t1i1 ON t1(a)", "CREATE UNIQUE INDEX is not in the engine's grammar"},
      {"PRAGMA cache_size = 10", "PRAGMA is not in the engine's grammar"},
      {"VACUUM", "VACUUM is not in the engine's grammar"},
      {"ANALYZE t1", "ANALYZE is not in the engine's grammar"},
  };
  for (const Case& c : cases) {
    const TSltAdaptation adapted = AdaptSql(c.Sql);
    EXPECT_EQ(adapted.SkipReason, c.Reason) << c.Sql;
    EXPECT_NE(ParseErrorOf(c.Sql), "no error") << "the engine's grammar has it after all: " << c.Sql;
  }
}

// Word soup, much of it nonsense: the rules never fail on it, and what they write is already
// in the engine's spelling (a rule that fed another one would show as a second rewrite); the
// reader takes the same soup as a file.
TEST(SltDialect, AdaptingTwiceChangesNothingTheSecondTime) {
  const char* const words[] = {
      "SELECT",    "-",    "+",      "(",       ")",      ",",    "a",     "1",      "'x'",  "\"q\"",
      "NOT",       "NULL", "LIMIT",  "OFFSET",  "CROSS",  "JOIN", "AS",    "IFNULL", "TRIM", "INSTR",
      "REAL",      "TEXT", "DOUBLE", "CREATE",  "TABLE",  "DROP", "INDEX", "%",      "!=",   "==",
      "CASE",      "END",  "ISNULL", "NOTNULL", "--",     "/*",   "'",     "\n",     "----", "query",
      "statement", "ok",   "I",      "halt",    "skipif", "#",    ".",     "ON",     "IS",   "WHEN"};
  std::mt19937 random(7);
  for (int32_t round = 0; round < 20000; ++round) {
    std::string sql;
    const uint32_t count = random() % 14;
    for (uint32_t index = 0; index < count; ++index) {
      sql += words[random() % std::size(words)];
      if (random() % 3 != 0) sql += ' ';
    }
    ReadRecords(sql);
    const TSltAdaptation once = AdaptSql(sql);
    if (!once.SkipReason.empty()) continue;
    const TSltAdaptation twice = AdaptSql(once.Sql);
    ASSERT_EQ(Log(twice), "") << sql << "\nbecame " << once.Sql;
  }
}

}  // namespace
}  // namespace kdb::slt
