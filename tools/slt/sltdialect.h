// The runner's dialect adaptation: spelling rules that turn the test files' SQL into the
// engine's grammar without changing what a statement means, and the statements the grammar
// lacks, which are skipped with their reason. Every change is reported so it can be logged per
// record; a test file is never edited.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "tools/slt/sltschema.h"

namespace kdb::slt {

// One applied rule: its name and the text it replaced, before and after.
struct TSltRewrite {
  std::string Rule;
  std::string Before;
  std::string After;
};

struct TSltAdaptation {
  std::string Sql;  // the text to run (several statements: joined by ";" and a line feed)
  // Not empty: the statement runs as these statements, one after the other, as one unit that
  // takes effect whole or not at all.
  std::vector<std::string> Statements;
  std::vector<TSltRewrite> Rewrites;
  std::string SkipReason;  // not empty: the statement is not run
  // The statement does nothing here (DROP ... IF EXISTS of a table or view the file does not
  // have): it succeeds without reaching the engine.
  bool Nothing = false;
  // Not empty: the runner cannot adapt the statement (nested past its rules' depth); the record
  // fails without reaching the engine.
  std::string Problem;
};

// Rules, by name, in the order they run (test file's spelling -> the engine's):
//   float-type        REAL, DOUBLE as a column's or CAST's type  ->  FLOAT
//   text-type         TEXT as a column's or CAST's type  ->  VARCHAR(1024); in a unique or indexed key,
//                     VARCHAR(480 / the key's TEXT columns), so that the key fits an index page
//   limit             LIMIT n [OFFSET m], LIMIT m, n  ->  RANGE m+1 TO m+n (a negative n: RANGE m+1)
//   operator          !=, ==, %  ->  <>, =, MOD
//   function          IFNULL(a, b), TRIM(x), INSTR(s, t)  ->  COALESCE(a, b), ALLTRIM(x), POS(t IN s)
//   aggregate         an aggregate's ALL, MIN(DISTINCT x), MAX(DISTINCT x)  ->  without ALL or DISTINCT
//   unary             a sign applied to a signed operand  ->  the inner one in parentheses: - (+ x)
//   join-parentheses  FROM (a CROSS JOIN b), an inner join alike  ->  FROM a CROSS JOIN b
//   cross-join        a CROSS JOIN b  ->  a INNER JOIN b ON TRUE
//   is-null           postfix x NOT NULL, x NOTNULL, x ISNULL  ->  x IS NOT NULL, x IS NOT NULL, x IS NULL
//   unique-index      CREATE UNIQUE INDEX i ON t (c [DESC], ...)  ->  ALTER TABLE t ADD CONSTRAINT i
//                     UNIQUE (c, ...); the file's later DROP INDEX i  ->  ALTER TABLE t DROP CONSTRAINT i
//   drop-index        DROP INDEX i [;]  ->  DROP INDEX i FROM <its table> [;]
//   replace           REPLACE INTO t ... VALUES (r), ..., INSERT OR REPLACE INTO alike  ->  per row, as
//                     one unit: DELETE FROM t WHERE <r's values of a unique key>, INSERT INTO t ... (r)
//   null-type         a bare NULL as an operand, condition or value the engine must type  ->
//                     CAST(NULL AS <the type beside it>): BOOLEAN as a condition, INTEGER where nothing
//                     gives a type
//   drop-if-exists    DROP TABLE or VIEW IF EXISTS x  ->  DROP TABLE or VIEW x when the file has x,
//                     else nothing (the record succeeds without reaching the engine)
// Skipped: REPLACE INTO ... SELECT, INSERT OR ... but REPLACE, REINDEX, DROP ... IF EXISTS of other
// objects, CREATE ... IF NOT EXISTS, PRAGMA, VACUUM, ANALYZE; and CREATE and DROP TRIGGER, whose
// bodies the test files write for other engines.
// AdaptSql adapts one statement on its own; a TSltDialect adapts one file's statements in order.
TSltAdaptation AdaptSql(const std::string& Sql);

// One file's adaptation: it remembers the file's tables and views (TSltSchema), the tables of
// the indexes the file creates and which of them are unique constraints.
class TSltDialect {
 public:
  // Looks ahead over the file's statements before the first runs: the column lists its indexes
  // are made on, so a TEXT column of one gets a length its key fits.
  void Survey(const std::vector<std::string>& Statements);
  // Adapts a statement and takes in what it defines or drops, as if it succeeds.
  TSltAdaptation Adapt(const std::string& Sql);
  // The statement adapted last failed: what it defined or dropped is as it was before.
  void Refused();

 private:
  // What the file has made so far.
  struct TMade {
    std::map<std::string, std::string> IndexTables;  // upper-case index name -> its table
    std::set<std::string> UniqueIndexes;             // upper-case names of indexes made as constraints
    TSltSchema Schema;
  };
  // Upper-case table name -> the upper-case column lists the file makes indexes on.
  std::map<std::string, std::vector<std::vector<std::string>>> FIndexedColumns;
  TMade FMade;
  TMade FBefore;  // FMade before the statement adapted last
};

}  // namespace kdb::slt
