// The session's Configuration database: 29 system tables in the session's private in-memory
// database, declared when the session opens, shaped on first use, and filled on first read as
// the configuration's system user from the configuration, the log and the chosen stores. A
// table is filled again when its source changed, when SQL marked it, or when another user reads
// it. Nothing of it is stored; it is dropped with its memory files at close.
#pragma once

#include "engine/local/kdblocal_session.h"

namespace kdb {

class TKDBVirtualTableManager;

// Adds the Configuration database's hooks (tables, loaders, marks and drop) to Hooks.
void AddConfigurationDatabaseHooks(TKDBLocalSessionHooks& Hooks);

// Declares the 29 tables in the open Configuration database of Session.
void CreateConfigurationTables(TKDBLocalSessionManager& Session);
// Fills the table TableManager manages (its rows emptied first) as the system user; a failure
// leaves it empty and not loaded. Nothing while another table of the session is being filled.
void FillConfigurationTable(TKDBLocalSessionManager& Session, TKDBVirtualTableManager& TableManager);
// The tables of the Configuration database are to be filled again (LogEventsOnly: the log's).
void MarkConfigurationTables(TKDBLocalSessionManager& Session, bool LogEventsOnly);
void MarkConfigurationTable(TKDBLocalSessionManager& Session, const KString& TableName);
// Drops the Configuration database with its memory files, as the system user.
void DropConfigurationDatabase(TKDBLocalSessionManager& Session);

}  // namespace kdb
