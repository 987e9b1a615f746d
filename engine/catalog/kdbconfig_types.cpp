// Data types and collations lists, and the shape of their system tables.
#include "engine/catalog/kdbconfig_types.h"

#include "engine/base/kdbtypefunc.h"

namespace kdb {

namespace {

constexpr TKDBInformationColumn DataTypesColumns[] = {
    {u"Name", DataTypeCharacter, SubTypeVarying, 80, true, true},
    {u"Description", DataTypeLargeObject, SubTypeCLOB, 0, false, false},
    {u"BinarySize", DataTypeInteger, 0, 0, false, false},
};

constexpr TKDBInformationColumn CollationsColumns[] = {
    {u"Name", DataTypeCharacter, SubTypeVarying, 80, true, true},
    {u"Description", DataTypeLargeObject, SubTypeCLOB, 0, false, false},
};

}  // namespace

// ---- Data types ------------------------------------------------------------------------------

void TKDBDataType::WriteDataType(int32_t Value) {
  // Writing the value already held returns before WriteModified, so a fresh type, whose field
  // starts at 0, is not marked modified by writing 0.
  if (Value == FDataType) return;
  FDataType = Value;
  WriteModified(true);
}

void TKDBDataType::WriteSubType(int32_t Value) {
  if (Value == FSubType) return;
  FSubType = Value;
  WriteModified(true);
}

int32_t TKDBDataType::ReadBinarySize() const {
  // Worked out on each call from the configuration's current character set, so nothing cached can
  // go stale. The subtype is not passed: two types that differ only in FSubType report the same
  // size.
  return GetDataTypeBinarySize(ReadConfigCharacterSet(), FDataType, 0);
}

KString TKDBDataType::ReadTypeName() const {
  return u"data type";
}

void TKDBDataType::AssignNewID() {}

KString TKDBDataTypes::ReadTypeName() const {
  return u"data type";
}

std::unique_ptr<TKDBConfigObject> TKDBDataTypes::CreateObject() {
  // The caller owns the result, whose data type and subtype both stay 0 until the setters run.
  return std::make_unique<TKDBDataType>(ReadConfig());
}

KString TKDBDataTypes::GetTableName() {
  return u"DataTypes";
}

void TKDBDataTypes::BuildTable(TKDBInformationTable& TableToUse) {
  BuildInformationTable(TableToUse, DataTypesColumns);
}

// ---- Collations ------------------------------------------------------------------------------

KString TKDBCollation::ReadTypeName() const {
  return u"collation";
}

// Left empty because the ID carries the collation identifier; numbering it here would break that
// link, and 0 is a valid value, not a sign of a missing ID.
void TKDBCollation::AssignNewID() {}

KString TKDBCollations::ReadTypeName() const {
  return u"collation";
}

std::unique_ptr<TKDBConfigObject> TKDBCollations::CreateObject() {
  return std::make_unique<TKDBCollation>(ReadConfig());
}

// Accepts every object, so adding a name twice keeps both entries.
void TKDBCollations::CheckDuplicate(TKDBConfigObject*) {}

KString TKDBCollations::GetTableName() {
  return u"Collations";
}

void TKDBCollations::BuildTable(TKDBInformationTable& TableToUse) {
  BuildInformationTable(TableToUse, CollationsColumns);
}

}  // namespace kdb
