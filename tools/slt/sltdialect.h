// The runner's dialect adaptation: spelling rules that turn the test files' SQL into the
// engine's grammar without changing what a statement means, and the statements the grammar
// lacks, which are skipped with their reason. Every change is reported so it can be logged per
// record; a test file is never edited.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace kdb::slt {

// One applied rule: its name and the text it replaced, before and after.
struct TSltRewrite {
  std::string Rule;
  std::string Before;
  std::string After;
};

struct TSltAdaptation {
  std::string Sql;  // the text to run
  std::vector<TSltRewrite> Rewrites;
  std::string SkipReason;  // not empty: the statement is not run
};

// Rules, by name, in the order they run:
//   float-type   REAL, DOUBLE as a column's or CAST's type  ->  FLOAT
//   text-type    TEXT as a column's or CAST's type          ->  VARCHAR(1024)
//   limit        LIMIT n [OFFSET m], LIMIT m, n             ->  RANGE m+1 TO m+n (a negative n: RANGE m+1)
//   operator     !=, ==, %                                  ->  <>, =, MOD
//   function     IFNULL(a, b), TRIM(x), INSTR(s, t)         ->  COALESCE(a, b), ALLTRIM(x), POS(t IN s)
//   unary        a sign applied to a signed operand         ->  the inner one in parentheses: - (+ x)
//   cross-join   a CROSS JOIN b                             ->  a INNER JOIN b ON TRUE
//   is-null      postfix x NOT NULL, x NOTNULL, x ISNULL    ->  x IS NOT NULL, x IS NOT NULL, x IS NULL
//   drop-index   DROP INDEX i                               ->  DROP INDEX i FROM <its table>
// Skipped: REPLACE INTO and INSERT OR ..., REINDEX, DROP ... IF EXISTS, CREATE ... IF NOT
// EXISTS, CREATE UNIQUE INDEX, PRAGMA, VACUUM, ANALYZE; and CREATE and DROP TRIGGER, whose
// bodies the test files write for other engines.
// AdaptSql adapts one statement on its own; a TSltDialect adapts one file's statements in order.
TSltAdaptation AdaptSql(const std::string& Sql);

// One file's adaptation: it remembers the tables of the indexes the file creates.
class TSltDialect {
 public:
  TSltAdaptation Adapt(const std::string& Sql);

 private:
  std::map<std::string, std::string> FIndexTables;  // upper-case index name -> its table
};

}  // namespace kdb::slt
