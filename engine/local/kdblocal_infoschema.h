// The Information schema of a database: 25 read-only system tables that describe the Default
// schema (tables, views, routines, their parts, privileges and dependencies) and the last
// comparison of two catalogs. They are declared at the database's first open, shaped on first
// use and filled in memory on first read for the reading user; a catalog load or save, or a
// read by another user, has them filled again.
#pragma once

#include "engine/local/kdblocal_database.h"

namespace kdb {

// Declares the 25 tables in Manager's Information schema (nothing unless the manager was made
// with schema information, or when they are there already).
void BuildInformationSchema(TKDBLocalDatabaseManager& Manager);
// Every table of the Information schema is to be filled again at its next read.
void InvalidateInformationTables(TKDBLocalDatabaseManager& Manager);
// Fills the Information table TableManager manages for the session's user in effect; the
// manager stays open afterwards so that the rows stay in memory between reads.
void LoadInformationTable(TKDBLocalDatabaseManager& Manager, TKDBVirtualTableManager& TableManager);

}  // namespace kdb
