// The runner's dialect adaptation: spelling rules that turn the test files' SQL into the
// engine's grammar without changing what a statement means, and the statements the grammar
// lacks, which are skipped with their reason. Every change is reported so it can be logged per
// record; a test file is never edited.
#pragma once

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

// Rules, by name:
//   float-type   REAL, DOUBLE as a column's or CAST's type  ->  FLOAT
//   text-type    TEXT as a column's or CAST's type          ->  VARCHAR(1024)
//   limit        LIMIT n [OFFSET m], LIMIT m, n             ->  RANGE m+1 TO m+n (a negative n: RANGE m+1)
//   is-null      postfix x NOT NULL, x NOTNULL, x ISNULL    ->  x IS NOT NULL, x IS NOT NULL, x IS NULL
//   operator     !=, ==                                     ->  <>, =
//   unary        a sign applied to a signed operand         ->  the inner one in parentheses: - (+ x)
//   function     IFNULL(a, b), TRIM(x), INSTR(s, t)         ->  COALESCE(a, b), ALLTRIM(x), POS(t IN s)
// Skipped: REPLACE INTO and INSERT OR ..., REINDEX, DROP ... IF EXISTS, CREATE ... IF NOT
// EXISTS, CREATE UNIQUE INDEX, PRAGMA, VACUUM, ANALYZE; and CREATE and DROP TRIGGER, whose
// bodies the test files write for other engines.
TSltAdaptation AdaptSql(const std::string& Sql);

}  // namespace kdb::slt
