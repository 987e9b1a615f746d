// The dialect rules: each rewrite with what it logs, checked against Kelvra's own parser (the
// test file's text does not parse, the rewritten text does); texts no rule may touch; and the
// statements the grammar lacks, skipped with their reason.
#include <gtest/gtest.h>

#include <random>

#include "tests/engine/sql/stmt_test_helpers.h"
#include "tests/engine/sql/validator_helpers.h"
#include "tools/slt/sltdialect.h"
#include "tools/slt/sltrecord.h"

namespace kdb::slt {
namespace {

std::string ParseErrorOf(const std::string& Sql) {
  return testing_statements::StatementError(FromUtf8(Sql)).Message;
}

// The failure of validating Sql against the validator fixture's catalog (tables T and U), or
// "no error".
std::string ValidationErrorOf(const std::string& Sql, bool Query = true) {
  testing_validator::ValidatorFixture fixture;
  return fixture
      .Compile(FromUtf8(Sql),
               Query ? testing_validator::TParseKind::Query : testing_validator::TParseKind::Statement)
      .Message;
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
      {"SELECT COUNT( ALL a ), avg(all b), MIN (DISTINCT a), MAX(DISTINCT b), COUNT(DISTINCT a) FROM t1",
       "SELECT COUNT( a ), avg(b), MIN (a), MAX(b), COUNT(DISTINCT a) FROM t1",
       "aggregate: ALL  ->  | aggregate: all  ->  | aggregate: DISTINCT  ->  | aggregate: DISTINCT  -> "},
      {"SELECT * FROM ( t1 AS a CROSS JOIN t2 b ), (t3 JOIN t4 ON t3.x = t4.x) WHERE a.x = 1",
       "SELECT * FROM t1 AS a INNER JOIN t2 b ON TRUE, t3 JOIN t4 ON t3.x = t4.x WHERE a.x = 1",
       "join-parentheses: ( t1 AS a CROSS JOIN t2 b ) -> t1 AS a CROSS JOIN t2 b | "
       "join-parentheses: (t3 JOIN t4 ON t3.x = t4.x) -> t3 JOIN t4 ON t3.x = t4.x | "
       "cross-join: CROSS JOIN t2 b -> INNER JOIN t2 b ON TRUE"},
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
  EXPECT_EQ(dialect.Adapt("DROP INDEX t1i1;").Sql, "DROP INDEX t1i1 FROM t1;")
      << "a statement may end in \";\"";
  EXPECT_EQ(AdaptSql("DROP INDEX T1I1").Sql, "DROP INDEX T1I1") << "each file starts with no indexes";
}

// A unique index is made, and later dropped, as the engine's unique constraint of that name;
// its columns' directions order an index, never what it lets in.
TEST(SltDialect, MakesAUniqueIndexAsAUniqueConstraint) {
  TSltDialect dialect;
  const TSltAdaptation made = dialect.Adapt("CREATE UNIQUE INDEX idx_tab0_1 ON tab0 (col0 DESC,col3)");
  EXPECT_EQ(made.SkipReason, "");
  EXPECT_EQ(made.Sql, "ALTER TABLE tab0 ADD CONSTRAINT idx_tab0_1 UNIQUE (col0, col3)");
  EXPECT_EQ(Log(made),
            "unique-index: CREATE UNIQUE INDEX idx_tab0_1 ON tab0 (col0 DESC,col3) -> ALTER TABLE tab0 ADD "
            "CONSTRAINT idx_tab0_1 UNIQUE (col0, col3)");
  EXPECT_EQ(ParseErrorOf(made.Sql), "no error");
  const TSltAdaptation dropped = dialect.Adapt("DROP INDEX idx_tab0_1;");
  EXPECT_EQ(dropped.Sql, "ALTER TABLE tab0 DROP CONSTRAINT idx_tab0_1;");
  EXPECT_EQ(ParseErrorOf(dropped.Sql), "no error");
}

// A TEXT column of a unique or indexed key gets a length whose key fits an index page: the
// file's later CREATE INDEX statements are looked at before its first statement runs.
TEST(SltDialect, ATextColumnOfAKeyGetsALengthItsKeyFits) {
  TSltDialect dialect;
  dialect.Survey({"CREATE TABLE t1(a INTEGER, b TEXT, c TEXT, d TEXT, e TEXT UNIQUE)",
                  "CREATE INDEX t1i1 ON t1(b DESC, a)", "CREATE UNIQUE INDEX t1i2 ON t1(c, d)", "SELECT 1"});
  EXPECT_EQ(
      dialect.Adapt("CREATE TABLE t1(a INTEGER, b TEXT, c TEXT, d TEXT, e TEXT UNIQUE, f TEXT)").Sql,
      "CREATE TABLE t1(a INTEGER, b VARCHAR(480), c VARCHAR(240), d VARCHAR(240), e VARCHAR(480) UNIQUE, "
      "f VARCHAR(1024))");
  EXPECT_EQ(dialect.Adapt("CREATE TABLE t2(a TEXT, PRIMARY KEY (a))").Sql,
            "CREATE TABLE t2(a VARCHAR(480), PRIMARY KEY (a))");
  EXPECT_EQ(dialect.Adapt("SELECT CAST(a AS TEXT) FROM t1").Sql, "SELECT CAST(a AS VARCHAR(1024)) FROM t1");
}

// REPLACE runs as the statements with its effect, as one unit: per row, the rows holding the
// row's values of a unique key of the table go, then the row goes in. A key with a NULL among
// the row's values matches no row.
TEST(SltDialect, RunsAReplaceAsADeleteOfTheRowsItReplacesAndAnInsert) {
  TSltDialect dialect;
  dialect.Adapt("CREATE TABLE t1(x INTEGER PRIMARY KEY, y TEXT, z INTEGER, CONSTRAINT u UNIQUE (y, z))");
  const TSltAdaptation replaced = dialect.Adapt("REPLACE INTO t1 VALUES(1, 'a', 2), (2, NULL, 3);");
  EXPECT_EQ(replaced.SkipReason, "");
  const std::vector<std::string> expected = {
      "DELETE FROM t1 WHERE (X = 1) OR (Y = 'a' AND Z = 2)", "INSERT INTO t1 VALUES (1, 'a', 2)",
      "DELETE FROM t1 WHERE (X = 2)", "INSERT INTO t1 VALUES (2, NULL, 3)"};
  EXPECT_EQ(replaced.Statements, expected);
  EXPECT_EQ(Log(replaced), "replace: REPLACE INTO t1 VALUES(1, 'a', 2), (2, NULL, 3) -> " + expected[0] +
                               ";\n" + expected[1] + ";\n" + expected[2] + ";\n" + expected[3]);
  for (const std::string& statement : expected) EXPECT_EQ(ParseErrorOf(statement), "no error") << statement;
  EXPECT_EQ(
      dialect.Adapt("INSERT OR REPLACE INTO t1(z, x) VALUES(5, 6)").Statements,
      (std::vector<std::string>{"DELETE FROM t1 WHERE (X = 6)", "INSERT INTO t1 (z, x) VALUES (5, 6)"}));
  EXPECT_EQ(AdaptSql("REPLACE INTO other VALUES(1)").Statements,
            std::vector<std::string>{"INSERT INTO other VALUES (1)"})
      << "a table the file did not make has no keys";
}

// A bare NULL the engine must type takes the type of the operand beside it: the rewritten text
// passes the engine's validator over tables of those types, the test file's text does not.
TEST(SltDialect, TypesABareNullByTheOperandBesideIt) {
  struct Case {
    const char* Sql;
    const char* Rewritten;
  };
  const Case cases[] = {
      {"SELECT A FROM T WHERE A >= NULL", "SELECT A FROM T WHERE A >= CAST(NULL AS INTEGER)"},
      {"SELECT A FROM T WHERE NOT ( NULL ) < T.B",
       "SELECT A FROM T WHERE NOT ( CAST(NULL AS VARCHAR(1)) ) < T.B"},
      {"SELECT A FROM T WHERE R NOT BETWEEN NULL AND NULL",
       "SELECT A FROM T WHERE R NOT BETWEEN CAST(NULL AS FLOAT) AND CAST(NULL AS FLOAT)"},
      {"SELECT - NULL, NULL + A, NULL / - R, CASE WHEN NULL THEN B ELSE NULL END FROM T",
       "SELECT - CAST(NULL AS INTEGER), CAST(NULL AS INTEGER) + A, CAST(NULL AS FLOAT) / - R, CASE WHEN "
       "CAST(NULL AS BOOLEAN) THEN B ELSE CAST(NULL AS VARCHAR(1)) END FROM T"},
      {"SELECT A FROM T WHERE NULL IN (B, 'x') OR NOT NULL AND A NOT IN (NULL, 2)",
       "SELECT A FROM T WHERE CAST(NULL AS VARCHAR(1)) IN (B, 'x') OR NOT CAST(NULL AS BOOLEAN) AND A NOT IN "
       "(CAST(NULL AS INTEGER), 2)"},
      {"SELECT COALESCE(NULL, R), SUM(NULL) FROM T WHERE A IN (SELECT NULL FROM U) GROUP BY R HAVING NULL",
       "SELECT COALESCE(CAST(NULL AS FLOAT), R), SUM(CAST(NULL AS INTEGER)) FROM T WHERE A IN (SELECT "
       "CAST(NULL "
       "AS INTEGER) FROM U) GROUP BY R HAVING CAST(NULL AS BOOLEAN)"},
      {"SELECT CASE NULL WHEN E THEN NULL END FROM U",
       "SELECT CASE CAST(NULL AS VARCHAR(1)) WHEN E THEN "
       "CAST(NULL AS INTEGER) END FROM U"},
  };
  TSltDialect dialect;
  dialect.Adapt("CREATE TABLE T(A INTEGER, B TEXT, R REAL, F BOOLEAN)");
  dialect.Adapt("CREATE TABLE U(A INTEGER, E TEXT, K INTEGER)");
  for (const Case& c : cases) {
    const TSltAdaptation adapted = dialect.Adapt(c.Sql);
    EXPECT_EQ(adapted.Sql, c.Rewritten) << c.Sql;
    for (const TSltRewrite& rewrite : adapted.Rewrites) EXPECT_EQ(rewrite.Rule, "null-type") << c.Sql;
    EXPECT_NE(ValidationErrorOf(c.Sql), "no error") << "the rule is needed: " << c.Sql;
    EXPECT_EQ(ValidationErrorOf(adapted.Sql), "no error") << adapted.Sql;
  }
  // Where the engine takes a bare NULL, it stays.
  const char* const kept[] = {"INSERT INTO T (A, B) VALUES(NULL, NULL)",
                              "UPDATE T SET A = NULL WHERE B IS NULL",
                              "SELECT CAST(NULL AS INTEGER) FROM T WHERE NULL IS NOT NULL",
                              "CREATE TABLE W(A INTEGER NULL DEFAULT NULL)"};
  for (const char* text : kept) EXPECT_EQ(Log(dialect.Adapt(text)), "") << text;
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
      {"REPLACE INTO t1 SELECT * FROM t2", "REPLACE INTO ... SELECT is not in the engine's grammar"},
      {"REPLACE t1 VALUES(1)", "REPLACE INTO is not in the engine's grammar"},
      {"INSERT OR IGNORE INTO t1 VALUES(1)", "INSERT OR ... is not in the engine's grammar"},
      {"REINDEX t1i1", "REINDEX is not in the engine's grammar"},
      {"DROP INDEX IF EXISTS t1i1", "DROP ... IF EXISTS is not in the engine's grammar"},
      {"CREATE TABLE IF NOT EXISTS t1(a INTEGER)", "CREATE ... IF NOT EXISTS is not in the engine's grammar"},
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

// DROP TABLE or VIEW IF EXISTS drops what the file has made and the engine took, and does
// nothing (without reaching the engine) for what it has not: a name never made, one dropped
// already, one whose CREATE the engine refused, a table named as a view. A DROP the engine
// refused leaves the view there to drop.
TEST(SltDialect, DropsATableOrViewIfTheFileHasIt) {
  struct Step {
    const char* Sql;
    bool Refused;         // the engine refuses the statement
    const char* Adapted;  // what runs; nullptr: nothing
  };
  const Step steps[] = {
      {"DROP VIEW IF EXISTS v1", false, nullptr},
      {"CREATE TABLE t1(a INTEGER)", false, "CREATE TABLE t1(a INTEGER)"},
      {"CREATE VIEW v1 AS SELECT a FROM t1", false, "CREATE VIEW v1 AS SELECT a FROM t1"},
      {"DROP TABLE IF EXISTS v1", false, nullptr},
      {"DROP VIEW IF EXISTS V1;", false, "DROP VIEW V1;"},
      {"DROP VIEW IF EXISTS v1", false, nullptr},
      {"CREATE VIEW v2 AS SELECT b FROM t1", true, "CREATE VIEW v2 AS SELECT b FROM t1"},
      {"DROP VIEW IF EXISTS v2", false, nullptr},
      {"CREATE VIEW v3 AS SELECT a FROM t1", false, "CREATE VIEW v3 AS SELECT a FROM t1"},
      {"DROP VIEW v3", true, "DROP VIEW v3"},
      {"DROP VIEW IF EXISTS v3", false, "DROP VIEW v3"},
      {"DROP TABLE IF EXISTS t1", false, "DROP TABLE t1"},
      {"DROP TABLE IF EXISTS t1", false, nullptr},
  };
  TSltDialect dialect;
  for (const Step& step : steps) {
    const TSltAdaptation adapted = dialect.Adapt(step.Sql);
    EXPECT_EQ(adapted.SkipReason, "") << step.Sql;
    EXPECT_EQ(adapted.Nothing, step.Adapted == nullptr) << step.Sql;
    EXPECT_EQ(adapted.Sql, step.Adapted != nullptr ? step.Adapted : step.Sql) << step.Sql;
    if (step.Refused) dialect.Refused();
  }
  EXPECT_EQ(ParseErrorOf("DROP VIEW v1"), "no error");
  EXPECT_EQ(Log(AdaptSql("DROP VIEW IF EXISTS v1")),
            "drop-if-exists: DROP VIEW IF EXISTS v1 -> nothing: no such view");
}

// A statement nested past the depth the rules read (parentheses, NOT, signs, CASE) is a
// problem to report, never a crash of the runner; one nested as deep as the engine takes is
// read.
TEST(SltDialect, NestingPastTheRulesDepthIsAProblemNotACrash) {
  const auto repeated = [](const std::string& Text, int32_t Count) {
    std::string text;
    for (int32_t index = 0; index < Count; ++index) text += Text;
    return text;
  };
  for (const int32_t depth : {MaxSltNesting + 1, 10000}) {
    for (const std::string& sql :
         {"SELECT " + repeated("(", depth) + "NULL" + repeated(")", depth),
          "SELECT a FROM t1 WHERE " + repeated("NOT ", depth) + "a = NULL",
          "SELECT " + repeated("- ", depth) + "NULL",
          "SELECT " + repeated("CASE WHEN a = NULL THEN ", depth) + "1" + repeated(" END", depth),
          "CREATE VIEW v1 AS SELECT " + repeated("COALESCE(", depth) + "NULL" + repeated(")", depth)}) {
      const TSltAdaptation adapted = AdaptSql(sql);
      EXPECT_EQ(adapted.Problem, "nested deeper than the runner's rules read (512 levels)")
          << sql.substr(0, 60);
    }
  }
  const TSltAdaptation engineDeep = AdaptSql("SELECT " + repeated("(", 256) + "NULL" + repeated(")", 256));
  EXPECT_EQ(engineDeep.Problem, "");
  EXPECT_EQ(Log(engineDeep), "null-type: NULL -> CAST(NULL AS INTEGER)");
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
