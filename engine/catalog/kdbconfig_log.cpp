// The log object's lock space and the column lists of the nine information tables that belong
// to no configuration object. Column order is what the loaders fill by position: keep it.
#include "engine/catalog/kdbconfig_log.h"

#include "engine/base/kdbtypefunc.h"
#include "engine/catalog/kdbconfig_infocolumns.h"

namespace kdb {

namespace {

using namespace infocolumns;

// Description and SessionDescription are Clob columns and carry no length, whereas each Text
// column states the most characters it takes, such as 15 for Category.
constexpr TKDBInformationColumn LogEventsColumns[] = {
    Text(u"Category", 15, true),
    Text(u"Function", 80),
    Plain(u"ErrorCode", DataTypeInteger),
    Clob(u"Description"),
    Plain(u"LogTimeStamp", DataTypeTimeStamp),
    Money(u"Version", true),
    Plain(u"Build", DataTypeInteger),
    Text(u"ProductType", 80),
    Text(u"User", 80, true),
    Text(u"Process", 80, true),
    Plain(u"ThreadID", DataTypeInteger),
    Plain(u"SessionID", DataTypeInteger),
    Text(u"SessionName", 80),
    Clob(u"SessionDescription"),
    Text(u"IPAddress", 16),
    Plain(u"Encrypted", DataTypeBoolean),
};

// The byte and hit counters are BigInt because a 32-bit integer would run out at 2147483647, about
// 2 GB of traffic on one file. BlockSize stays a plain integer.
constexpr TKDBInformationColumn FileIOStatisticsColumns[] = {
    Text(u"FileName", 255, true),
    Plain(u"BlockSize", DataTypeInteger),
    Plain(u"MaxSize", DataTypeBigInt),
    Plain(u"Hits", DataTypeBigInt),
    Plain(u"Misses", DataTypeBigInt),
    Money(u"HitRatio"),
    Plain(u"Reads", DataTypeBigInt),
    Plain(u"BytesRead", DataTypeBigInt),
    Money(u"AvgRead"),
    Plain(u"Writes", DataTypeBigInt),
    Plain(u"BytesWritten", DataTypeBigInt),
    Money(u"AvgWrite"),
    Plain(u"TotalAllocated", DataTypeBigInt),
    Plain(u"TotalDirty", DataTypeBigInt),
    Plain(u"TotalFlushes", DataTypeBigInt),
};

// Two tables share this list, SessionStatistics and ServerSessionStatistics, so a column changed
// here changes in both. Unlike the file statistics it has no AvgRead or AvgWrite.
constexpr TKDBInformationColumn SessionStatisticsColumns[] = {
    Plain(u"SessionID", DataTypeInteger, true),
    Text(u"SessionName", 80, true),
    Text(u"DatabaseName", 80, true),
    Text(u"TableName", 80, true),
    Text(u"BufferMgr", 80),
    Plain(u"MaxBufferSize", DataTypeInteger),
    Plain(u"CurrentBufferSize", DataTypeInteger),
    Plain(u"Hits", DataTypeBigInt),
    Plain(u"Misses", DataTypeBigInt),
    Money(u"HitRatio"),
    Plain(u"Reads", DataTypeBigInt),
    Plain(u"BytesRead", DataTypeBigInt),
    Plain(u"Writes", DataTypeBigInt),
    Plain(u"BytesWritten", DataTypeBigInt),
};

// The columns every file of a backups or updates store lists first.
#define KDB_STORED_FILE_COLUMNS                                                                          \
  Text(u"Name", 255, true), Clob(u"Description"), Text(u"DatabaseName", 80), Text(u"DatabasePath", 255), \
      Plain(u"CreatedOn", DataTypeTimeStamp, true), CaseText(u"CreatedBy", 80),                          \
      Plain(u"CompressionLevel", DataTypeInteger), Plain(u"Size", DataTypeBigInt)

// The shared macro puts eight columns first, so IncludesCatalog is the ninth and NumTables the
// eleventh; in UpdatesColumns, which has no catalog columns, NumTables is the ninth. A column
// added to the macro moves everything behind it in both tables.
constexpr TKDBInformationColumn BackupsColumns[] = {
    KDB_STORED_FILE_COLUMNS,  Plain(u"IncludesCatalog", DataTypeBoolean),
    Money(u"CatalogVersion"), Plain(u"NumTables", DataTypeInteger),
    Clob(u"Tables"),
};

constexpr TKDBInformationColumn UpdatesColumns[] = {
    KDB_STORED_FILE_COLUMNS,
    Plain(u"NumTables", DataTypeInteger),
    Clob(u"Tables"),
};

#undef KDB_STORED_FILE_COLUMNS

// The session's number and name are called ID and Name here but SessionID and SessionName in the
// lock, statistics and statement tables, so a query that joins them has to match ID with
// SessionID.
constexpr TKDBInformationColumn ServerSessionsColumns[] = {
    Plain(u"ID", DataTypeInteger, true),
    Text(u"Name", 80, true),
    Clob(u"Description"),
    Plain(u"Created", DataTypeTimeStamp),
    Plain(u"LastConnected", DataTypeTimeStamp),
    Plain(u"Connected", DataTypeBoolean),
    Plain(u"Encrypted", DataTypeBoolean),
    Text(u"IPAddress", 16),
    Text(u"User", 80),
    Text(u"Process", 80),
};

// The session name has the same 80 characters as in ServerSessions, so it is not cut differently
// in the two tables.
constexpr TKDBInformationColumn ServerSessionLocksColumns[] = {
    Plain(u"SessionID", DataTypeInteger, true),
    Text(u"SessionName", 80, true),
    Text(u"DatabaseName", 80, true),
    Text(u"ObjectName", 80),
    Text(u"ObjectType", 15),
    Text(u"LockType", 15),
    Plain(u"Number", DataTypeInteger),
};

// SQL is a Clob, so a long statement is not held to a column width as the 80-character names are.
constexpr TKDBInformationColumn LoggedStatementsColumns[] = {
    Plain(u"ExecutedOn", DataTypeTimeStamp),
    Text(u"User", 80),
    Text(u"Process", 80),
    Plain(u"SessionID", DataTypeInteger),
    Text(u"SessionName", 80),
    Clob(u"SessionDescription"),
    Text(u"DatabaseName", 80),
    Clob(u"SQL", true),
    Plain(u"ExecutionTime", DataTypeFloat),
    Plain(u"RowsAffected", DataTypeInteger),
};

}  // namespace

KString TKDBLog::ReadTypeName() const {
  // The word also lands in the lock errors, which then begin "Cannot lock the log".
  return u"log";
}

int32_t TKDBLog::GetLockSpaceOffset(TKDBLockType LockType) const {
  // Offset, range and index are all taken from LogLockSpace for the same lock type, so the three
  // methods agree; a change of layout belongs there and not in one of them.
  return LogLockSpace(LockType).Offset;
}

int32_t TKDBLog::GetLockSpaceRange(TKDBLockType LockType) const {
  return LogLockSpace(LockType).Range;
}

int32_t TKDBLog::GetLockIndex(TKDBLockType LockType) const {
  return LogLockSpace(LockType).Index;
}

// A use defines both methods of one list class. The expansion is two whole function definitions,
// so the uses below take no semicolon.
#define KDB_INFORMATION_TABLE(ClassName, TableName, Columns)     \
  KString ClassName::GetTableName() {                            \
    return TableName;                                            \
  }                                                              \
  void ClassName::BuildTable(TKDBInformationTable& TableToUse) { \
    BuildInformationTable(TableToUse, Columns);                  \
  }

// Class and table names do not always match: TKDBServerStatistics shapes ServerSessionStatistics,
// and TKDBStatementsLogged shapes LoggedStatements.
KDB_INFORMATION_TABLE(TKDBLogEvents, u"LogEvents", LogEventsColumns)
KDB_INFORMATION_TABLE(TKDBFileIOStatistics, u"FileIOStatistics", FileIOStatisticsColumns)
KDB_INFORMATION_TABLE(TKDBSessionStatistics, u"SessionStatistics", SessionStatisticsColumns)
KDB_INFORMATION_TABLE(TKDBBackups, u"Backups", BackupsColumns)
KDB_INFORMATION_TABLE(TKDBServerSessions, u"ServerSessions", ServerSessionsColumns)
KDB_INFORMATION_TABLE(TKDBServerSessionLocks, u"ServerSessionLocks", ServerSessionLocksColumns)
KDB_INFORMATION_TABLE(TKDBServerStatistics, u"ServerSessionStatistics", SessionStatisticsColumns)
KDB_INFORMATION_TABLE(TKDBUpdates, u"Updates", UpdatesColumns)
KDB_INFORMATION_TABLE(TKDBStatementsLogged, u"LoggedStatements", LoggedStatementsColumns)

#undef KDB_INFORMATION_TABLE

}  // namespace kdb
