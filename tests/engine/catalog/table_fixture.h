// Shared by the table and view tests: columns and indexes added the way DDL adds them.
#pragma once

#include <initializer_list>
#include <memory>

#include "engine/catalog/kdbconfig_table.h"

namespace kdb::testing {

// A new column of Table, typed and added. Borrowed.
inline TKDBColumn* AddTableColumn(TKDBVirtualTable& Table, KStringView Name, int32_t DataType,
                                  int32_t Length = 0) {
  std::unique_ptr<TKDBColumn> column = Table.ReadColumns()->GetNewObjectAs<TKDBColumn>();
  column->WriteName(Name);
  column->WriteDataType(DataType);
  if (Length != 0) column->WriteLength(Length);
  return Table.ReadColumns()->Add(std::move(column));
}

// A new plain index over the named columns ("-Name" sorts descending), added; Collation, when
// not 0, goes to every key column. Borrowed.
inline TKDBIndex* AddTableIndex(TKDBVirtualTable& Table, KStringView Name,
                                std::initializer_list<KStringView> Keys, int32_t Collation = 0) {
  std::unique_ptr<TKDBIndex> index = Table.ReadIndexes()->GetNewObjectAs<TKDBIndex>();
  index->WriteName(Name);
  for (KStringView key : Keys) {
    bool descending = !key.empty() && key[0] == u'-';
    std::unique_ptr<TKDBIndexColumn> keyColumn = index->ReadIndexColumns()->GetNewObjectAs<TKDBIndexColumn>();
    keyColumn->WriteSourceColumn(
        static_cast<TKDBColumn*>(Table.ReadColumns()->FindByName(descending ? key.substr(1) : key, true)));
    if (Collation != 0) keyColumn->WriteCollation(Collation);
    keyColumn->WriteDescending(descending);
    index->ReadIndexColumns()->Add(std::move(keyColumn));
  }
  return Table.ReadIndexes()->Add(std::move(index));
}

}  // namespace kdb::testing
