// What the dialect knows of one file's tables and views, learnt from its statements in the
// engine's spelling as they go to the engine: each column's type class in declaration order,
// and the column lists whose values are unique (primary key, UNIQUE constraints, unique
// indexes made as constraints). The null-type rule types a bare NULL by it, and a REPLACE
// finds the rows a new row replaces by it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tools/slt/sltsql.h"

namespace kdb::slt {

// The type of an expression as far as a bare NULL beside it needs one: tcNull is the bare NULL
// itself, tcUnknown an expression the rules cannot type.
enum TSltTypeClass : int32_t { tcUnknown, tcNull, tcBoolean, tcInteger, tcFloat, tcText };

// The class of a type as written in a definition or CAST (INTEGER, FLOAT, VARCHAR(20), ...).
TSltTypeClass TypeClassOf(const std::string& UpperTypeName);
// The type a bare NULL of class Class is cast to; INTEGER for the classes without a type.
const char* CastTypeOf(TSltTypeClass Class);

struct TSltColumn {
  std::string Name;  // upper-case
  TSltTypeClass Type = tcUnknown;
};

struct TSltTable {
  std::string Name;  // as the file writes it
  std::vector<TSltColumn> Columns;
  // Upper-case column lists by constraint name (a made-up name for unnamed ones).
  std::map<std::string, std::vector<std::string>> Keys;
  bool IsView = false;
};

class TSltSchema {
 public:
  // Takes in what Tokens (of Sql, in the engine's spelling) define or drop: CREATE TABLE and
  // VIEW, DROP TABLE and VIEW, ALTER TABLE ... ADD CONSTRAINT ... UNIQUE or PRIMARY KEY and
  // DROP CONSTRAINT. Anything else changes nothing.
  void Learn(const std::string& Sql, const TSltTokens& Tokens);
  // Null when the file made no table or view of that name.
  const TSltTable* FindTable(const std::string& Name) const;
  // The class of a column by its name: first among Preferred (upper-case table names), then in
  // any table; tcUnknown when no table has it.
  TSltTypeClass ColumnType(const std::string& Column, const std::vector<std::string>& Preferred) const;

 private:
  std::map<std::string, TSltTable> FTables;  // by upper-case name
};

// The deepest nesting of expressions (parentheses, NOT, signs, sub-queries) the rules read:
// beyond it a statement is not the runner's to adapt. Twice the engine's own bound.
constexpr int32_t MaxSltNesting = 512;

// The null-type rule's edits on Tokens of Sql: each bare NULL that stands as an operand, a
// condition or a value the engine must type becomes CAST(NULL AS <type>), the type that of the
// operand beside it (BOOLEAN as a condition, INTEGER where nothing gives one). NULL after IS,
// in CAST(NULL AS ...), and as a whole value of INSERT ... VALUES or UPDATE ... SET is left as
// written: the engine takes it there. TooDeep tells that some clause nested past
// MaxSltNesting and was left as written.
std::vector<TSltEdit> NullTypeEdits(const std::string& Sql, const TSltTokens& Tokens,
                                    const TSltSchema& Schema, bool& TooDeep);

// The classes and names of the select items of the query whose SELECT is at Select (a view's
// columns); an item without a name of its own is named "".
std::vector<TSltColumn> SelectItemColumns(const std::string& Sql, const TSltTokens& Tokens, size_t Select,
                                          const TSltSchema& Schema);

}  // namespace kdb::slt
