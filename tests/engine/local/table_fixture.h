// Tables of a real local database, made as DDL will make them once it exists: their definitions
// enter the database's catalog (saved under its update bracket) and their files are created by
// the table manager. Free of GoogleTest, so forked children and benchmarks can use it.
#pragma once

#include <functional>

#include "engine/local/kdblocal_database.h"
#include "tests/engine/storage/tablemgr_fixture.h"

namespace kdb::testing {

// Adds the tables Build describes to Database's Default schema and creates their files. The
// database must be open; the catalog change is cancelled when building fails.
inline void CreateTables(TKDBLocalDatabaseManager& Database,
                         const std::function<void(TableBuilder&)>& Build) {
  TKDBCatalogManager& catalog = *Database.ReadCatalogManager();
  TKDBSchemaList* tables = Database.ReadCatalog()->ReadDefaultSchema()->ReadTables();
  int32_t first = tables->ReadCount();
  catalog.BeginUpdate();
  try {
    int32_t slot = Database.ReadCatalog()->GetNewVirtualTableLockSlot();
    TableBuilder builder(*Database.ReadCatalog(), slot);
    Build(builder);
    builder.Finish();
    // Visible to every user, as a table made by DDL is to its owner's grantees.
    for (int32_t index = first; index < tables->ReadCount(); ++index)
      static_cast<TKDBBaseTable*>(tables->GetObject(index))->GrantDefaultPrivileges();
    Database.ReadCatalog()->ReadDefaultSchema()->RefreshVirtualTables();
    catalog.EndUpdate();
  } catch (...) {
    catalog.CancelUpdate();
    throw;
  }
  for (int32_t index = first; index < tables->ReadCount(); ++index) {
    TKDBSchemaObjectManager* manager =
        Database.OpenTableManager(KString(), tables->GetObject(index)->ReadName(), false);
    manager->Close(false, true, true);
  }
}

}  // namespace kdb::testing
