// In-memory stand-ins for the two working tables, open and empty, with the program's
// persistent fields over field definitions of the same columns: the tests of the core, the
// windows' parts and the fuzz targets run the bridge without an engine through them.
#pragma once

#include <memory>
#include <span>

#include "bridge/core/TableAccess.h"
#include "bridge/core/WorkingTables.h"
#include "platform/dataset/memdataset.h"

namespace tidewell::testing {

inline kdb::TFieldType MemoryFieldType(TColumnKind Kind) {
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

inline std::unique_ptr<kdb::TMemoryDataSet> CreateMemoryTable(std::span<const TColumnDef> Columns) {
  auto table = std::make_unique<kdb::TMemoryDataSet>();
  for (const TColumnDef& column : Columns)
    table->ReadFieldDefs().Add(KString(column.Name), MemoryFieldType(column.Kind), column.Size);
  AddPersistentFields(*table, Columns);
  table->Open();
  return table;
}

inline std::unique_ptr<kdb::TMemoryDataSet> CreateScoreBTable() {
  return CreateMemoryTable(ScoreBColumns);
}

inline std::unique_ptr<kdb::TMemoryDataSet> CreateTempResultTable() {
  return CreateMemoryTable(TempResultColumns);
}

}  // namespace tidewell::testing
