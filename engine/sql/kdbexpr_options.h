// The parse options: what a parse context allows. Every parse routine takes the set and passes
// an adjusted copy down. Kept apart from the lexer so that holders of parse options (catalog
// expressions, the routines that start a parse) need not see the lexer.
#pragma once

#include <cstdint>

#include "engine/base/kdbtype.h"

namespace kdb {

// What a parse context allows; every parse routine takes the set and passes an adjusted copy
// down.
enum TKDBParseOption : int32_t {
  poAllowAggregates,         // aggregate functions
  poAllowAllColumns,         // "*" as a whole item (cleared after the first operand)
  poAllowParameters,         // "?"
  poAllowOutParameters,      // OUT and INOUT routine parameters
  poNoParameters,            // no parameter list is read for the routine
  poAllowQueryParameters,    // sub-queries met in an expression get poAllowParameters
  poAllowQueries,            // sub-queries and derived tables
  poAllowDatabaseUse,        // USE in jobs and scripts
  poAllowExceptionHandling,  // ERRORCODE, ERRORMSG, bare RAISE
  poAllowDatabaseQualifier,  // database.schema.table
  poAllowSchemaQualifier,    // first.table
  poAllowTableQualifier,     // a source qualifier before a column name is kept
  poAllowCursorReturn,       // DECLARE ... CURSOR WITH RETURN
  poColumnsRequired,         // a column list is read even without "("
  poColumnsNotAllowed,       // no column list is read
  poAllowDirection,          // ASC/DESC after an item
  poAllowDeclarations,       // DECLARE
  poRequireLineTerm,         // the statement or named block ends with the terminator
  poRequireReturn,           // RETURN allowed in the block
  poNoUDFs,                  // user-defined function calls refused
  poNoOrderBy,               // ORDER BY not consumed by this query
  poRequireNamedBlock,       // the block starts with BEGIN
  poNoCollationRef,          // COLLATE not consumed after a column reference
  poAllowContains,           // CONTAINS and DOES NOT CONTAIN
  poCheckEndRoutine,         // nothing may follow the END of a routine
  poAllowRetry,              // RETRY
  poAllowInto,               // SELECT ... INTO
  poCheckForNotNull,         // "NOT NULL" after an operand is left to the caller
  poNoRange,                 // RANGE refused
  poAllowRowValues,          // parenthesised lists
  poForceRowValues,          // a parenthesised single value still becomes a row value
  poConvertDynamic,          // dynamic names of cursor UPDATE targets become constants
};
using TKDBParseOptions = TSet<TKDBParseOption, 32>;

inline TKDBParseOptions operator+(TKDBParseOptions Options, TKDBParseOption Option) {
  return Options.Include(Option);
}
inline TKDBParseOptions operator-(TKDBParseOptions Options, TKDBParseOption Option) {
  return Options.Exclude(Option);
}

}  // namespace kdb
