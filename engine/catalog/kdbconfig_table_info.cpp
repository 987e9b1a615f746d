// The system information tables that describe tables and views, and information tables that
// build themselves on first use.
#include <array>

#include "engine/base/kdbtypefunc.h"
#include "engine/catalog/kdbconfig_infocolumns.h"
#include "engine/catalog/kdbconfig_privilege.h"
#include "engine/catalog/kdbconfig_root.h"
#include "engine/catalog/kdbconfig_table.h"

namespace kdb {

namespace {

using infocolumns::Clob;
using infocolumns::Text;

// Lays out the columns of the information tables for tables, views, their privileges and view
// indexes, and gives self-building tables their creation steps. Each Build function lists its
// columns in a local array and hands it to BuildInformationTable, which gets them in array order.
// Typed makes the descriptor for a column that is neither Text nor Clob: sub type and length 0,
// both flags false, and a scale that only the decimal columns set. CreateDynamically stands apart
// from these functions and depends on its own order of steps.
TKDBInformationColumn Typed(KStringView Name, int32_t DataType, int32_t Scale = 0) {
  return {Name, DataType, 0, 0, false, false, Scale};
}

}  // namespace

void BuildTablesInformationTable(TKDBInformationTable& TableToUse) {
  // The array size is deduced from the entries, so a column can be added without changing a count,
  // but the helpers must go on returning one and the same type. Version has scale 2, which leaves
  // room for a value such as 2.04.
  const std::array columns = {
      Text(u"Name", 80, true),
      Clob(u"Description"),
      Clob(u"Attributes"),
      Typed(u"Version", DataTypeDecimal, 2),
      Typed(u"ReadOnly", DataTypeBoolean),
      Typed(u"Encrypted", DataTypeBoolean),
      Typed(u"RowSize", DataTypeInteger),
      Typed(u"IndexPageSize", DataTypeInteger),
      Typed(u"BlobBlockSize", DataTypeInteger),
      Typed(u"PublishBlockSize", DataTypeInteger),
      Typed(u"PublishCompression", DataTypeInteger),
      Typed(u"MaxRowBufferSize", DataTypeInteger),
      Typed(u"MaxIndexBufferSize", DataTypeInteger),
      Typed(u"MaxBlobBufferSize", DataTypeInteger),
      Typed(u"MaxPublishBufferSize", DataTypeInteger),
      Typed(u"Published", DataTypeBoolean),
      Typed(u"PublishedOn", DataTypeTimeStamp),
      Text(u"PublishID", 60),
      Text(u"PublishType", 15),
      Typed(u"DefaultsEnabled", DataTypeBoolean),
      Typed(u"GeneratedEnabled", DataTypeBoolean),
      Clob(u"CreateSQL", true),
      Clob(u"DropSQL", true),
  };
  BuildInformationTable(TableToUse, columns);
}

void BuildTemporaryTablesInformationTable(TKDBInformationTable& TableToUse) {
  // The first nine columns match the Tables layout; after them the publishing columns are left out
  // and the positions part. MaxRowBufferSize, for example, is the tenth column here and the
  // twelfth there, so code that fills both by position cannot share its numbers.
  const std::array columns = {
      Text(u"Name", 80, true),
      Clob(u"Description"),
      Clob(u"Attributes"),
      Typed(u"Version", DataTypeDecimal, 2),
      Typed(u"ReadOnly", DataTypeBoolean),
      Typed(u"Encrypted", DataTypeBoolean),
      Typed(u"RowSize", DataTypeInteger),
      Typed(u"IndexPageSize", DataTypeInteger),
      Typed(u"BlobBlockSize", DataTypeInteger),
      Typed(u"MaxRowBufferSize", DataTypeInteger),
      Typed(u"MaxIndexBufferSize", DataTypeInteger),
      Typed(u"MaxBlobBufferSize", DataTypeInteger),
  };
  BuildInformationTable(TableToUse, columns);
}

// "TablePrivileges" and "ViewPrivileges".
static void BuildObjectPrivilegesTable(TKDBInformationTable& TableToUse) {
  // One layout serves both privilege tables, so a change here alters tables and views together.
  const std::array columns = {
      Text(u"Name", 80, true),
      Text(u"Privilege", 15),
      Text(u"GrantedTo", 80, true),
      Text(u"GrantedBy", 80),
  };
  BuildInformationTable(TableToUse, columns);
}

void BuildTablePrivilegesInformationTable(TKDBInformationTable& TableToUse) {
  BuildObjectPrivilegesTable(TableToUse);
}

void BuildViewPrivilegesInformationTable(TKDBInformationTable& TableToUse) {
  BuildObjectPrivilegesTable(TableToUse);
}

void BuildViewsInformationTable(TKDBInformationTable& TableToUse) {
  const std::array columns = {
      Text(u"Name", 80, true),
      Clob(u"Description"),
      Clob(u"Attributes"),
      Typed(u"Version", DataTypeDecimal, 2),
      Clob(u"Definition"),
      Typed(u"Updateable", DataTypeBoolean),
      Typed(u"WithCheck", DataTypeBoolean),
      Clob(u"CreateSQL", true),
      Clob(u"DropSQL", true),
  };
  BuildInformationTable(TableToUse, columns);
}

void BuildTemporaryViewsInformationTable(TKDBInformationTable& TableToUse) {
  // Shorter than the Views layout: Attributes, Version, WithCheck and the two SQL columns are
  // missing, which moves Definition from fifth place to third.
  const std::array columns = {
      Text(u"Name", 80, true),
      Clob(u"Description"),
      Clob(u"Definition"),
      Typed(u"Updateable", DataTypeBoolean),
  };
  BuildInformationTable(TableToUse, columns);
}

void BuildViewColumnsInformationTable(TKDBInformationTable& TableToUse) {
  // ViewName comes first because the columns of different views share this table, and a column
  // name alone would not tell them apart.
  const std::array columns = {
      Text(u"ViewName", 80, true),
      Text(u"Name", 80, true),
      Text(u"Origin", 240),
      Text(u"Type", 30),
      Text(u"Collation", 80),
      Typed(u"Length", DataTypeInteger),
      Typed(u"Precision", DataTypeInteger),
      Typed(u"Scale", DataTypeInteger),
      Typed(u"OrdinalPos", DataTypeInteger),
  };
  BuildInformationTable(TableToUse, columns);
}

void BuildViewIndexesInformationTable(TKDBInformationTable& TableToUse) {
  const std::array columns = {
      Text(u"ViewName", 80, true), Text(u"Name", 80, true),  Clob(u"Description"),
      Text(u"Type", 15),           Clob(u"CreateSQL", true), Clob(u"DropSQL", true),
  };
  BuildInformationTable(TableToUse, columns);
}

void BuildViewIndexColumnsInformationTable(TKDBInformationTable& TableToUse) {
  // A row needs view, index and column name together, since one column can take part in several
  // indexes.
  const std::array columns = {
      Text(u"ViewName", 80, true),   Text(u"IndexName", 80, true),
      Text(u"ColumnName", 80, true), Typed(u"Descending", DataTypeBoolean),
      Text(u"Collation", 80),        Typed(u"OrdinalPos", DataTypeInteger),
  };
  BuildInformationTable(TableToUse, columns);
}

// ---- Information tables that build themselves -------------------------------------------------

void TKDBBaseTable::CreateDynamically() {
  // The structure and the default privileges are set up before the loader runs, so
  // FTableLoadBuilder receives a table that already has its system columns and constraint.
  CreateSystemColumns();
  CreateSystemConstraint(false);
  GrantDefaultPrivileges();
  TKDBConfig* config = ReadConfig();
  // The extra grant needs both a configuration and a public role; without either one it is skipped
  // and the table is still created.
  if (config != nullptr && config->ReadPublicRole() != nullptr)
    GrantPrivilege(config->ReadSystemUser(), config->ReadPublicRole(), 0);
  // The loader is optional. It runs before Validate, so whatever it changes on the table is
  // validated as well.
  if (FTableLoadBuilder) FTableLoadBuilder(*this);
  Validate();
  // The base step comes last: if validation raises, it is not reached.
  TKDBVirtualTable::CreateDynamically();
}

}  // namespace kdb
