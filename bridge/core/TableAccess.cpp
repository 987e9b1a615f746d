// Fields of the working tables over the platform dataset layer.
#include "bridge/core/TableAccess.h"

namespace tidewell {

namespace {

kdb::TFieldType FieldTypeOf(TColumnKind Kind) {
  switch (Kind) {
    case ckBoolean:
      return kdb::ftBoolean;
    case ckInteger:
      return kdb::ftInteger;
    case ckFloat:
      return kdb::ftFloat;
    case ckText:
      return kdb::ftWideString;
  }
  return kdb::ftUnknown;
}

std::unique_ptr<kdb::TMemoryDataSet> CreateMemoryTable(std::span<const TColumnDef> Columns) {
  auto table = std::make_unique<kdb::TMemoryDataSet>();
  AddFieldDefs(table->ReadFieldDefs(), Columns);
  AddPersistentFields(*table, Columns);
  table->Open();
  return table;
}

}  // namespace

void AddPersistentFields(TDataSet& DataSet, std::span<const TColumnDef> Columns) {
  for (const TColumnDef& column : Columns) {
    KString name(column.Name);
    switch (column.Kind) {
      case ckBoolean:
        DataSet.AddField<kdb::TBooleanField>(name);
        break;
      case ckInteger:
        DataSet.AddField<kdb::TIntegerField>(name);
        break;
      case ckFloat:
        DataSet.AddField<kdb::TFloatField>(name)->WriteDisplayFormat(KString(column.DisplayFormat));
        break;
      case ckText:
        DataSet.AddField<kdb::TWideStringField>(name, column.Size);
        break;
    }
  }
}

void AddFieldDefs(kdb::TFieldDefs& Defs, std::span<const TColumnDef> Columns) {
  for (const TColumnDef& column : Columns)
    Defs.Add(KString(column.Name), FieldTypeOf(column.Kind), column.Size);
}

std::unique_ptr<kdb::TMemoryDataSet> CreateScoreBTable() {
  return CreateMemoryTable(ScoreBColumns);
}

std::unique_ptr<kdb::TMemoryDataSet> CreateTempResultTable() {
  return CreateMemoryTable(TempResultColumns);
}

}  // namespace tidewell
