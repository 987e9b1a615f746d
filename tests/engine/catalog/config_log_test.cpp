// The log object's lock space in the configuration lock file and the shapes of the information
// tables that belong to no configuration object.
#include <gtest/gtest.h>

#include "catalog_helpers.h"
#include "engine/base/kdblockmgr_lockable.h"
#include "engine/catalog/kdbconfig_log.h"

namespace kdb::testing {
namespace {

// The offsets are fixed numbers that need no configuration, hence the null parent. The transaction
// byte at 8193 is followed directly by the read bytes, 8194 to 12289.
TEST(LogObject, LocksTheTransactionByteAndOneReadBytePerSlot) {
  TKDBLog log(nullptr);
  EXPECT_EQ(log.GetLockSpaceOffset(ltTransaction), 8193);
  EXPECT_EQ(log.GetLockSpaceRange(ltTransaction), 1);
  EXPECT_EQ(log.GetLockIndex(ltTransaction), 2);
  // Read and write locks answer with the same range and index. They have to cover the same bytes
  // to be able to refuse each other.
  for (TKDBLockType type : {ltRead, ltWrite}) {
    EXPECT_EQ(log.GetLockSpaceOffset(type), 8194);
    EXPECT_EQ(log.GetLockSpaceRange(type), 4096);
    EXPECT_EQ(log.GetLockIndex(type), 3);
  }
  // The log has no space for these two types: the range is empty and the index is -1.
  for (TKDBLockType type : {ltShared, ltExclusive}) {
    EXPECT_EQ(log.GetLockSpaceRange(type), 0);
    EXPECT_EQ(log.GetLockIndex(type), -1);
  }
}

// Each list describes its table to a RecordedTable, which keeps columns and indexes as short
// texts. The number after @ in an index is the column's position counted from 1, so "TableName@4"
// is the fourth statistics column.
TEST(LogObject, InformationTablesHaveTheirColumnsAndIndexesInOrder) {
  TKDBLogEvents logEvents(nullptr);
  TKDBFileIOStatistics fileStatistics(nullptr);
  TKDBSessionStatistics sessionStatistics(nullptr);
  TKDBServerStatistics serverStatistics(nullptr);
  TKDBBackups backups(nullptr);
  TKDBUpdates updates(nullptr);
  TKDBServerSessions sessions(nullptr);
  TKDBServerSessionLocks locks(nullptr);
  TKDBStatementsLogged statements(nullptr);
  // Both statistics tables must have exactly this layout. All 14 columns are listed here, so for
  // those two the comparison covers the whole table.
  const std::vector<std::string> statisticsColumns = {"SessionID 6",
                                                      "SessionName 1(80) ci",
                                                      "DatabaseName 1(80) ci",
                                                      "TableName 1(80) ci",
                                                      "BufferMgr 1(80) ci",
                                                      "MaxBufferSize 6",
                                                      "CurrentBufferSize 6",
                                                      "Hits 7",
                                                      "Misses 7",
                                                      "HitRatio 9",
                                                      "Reads 7",
                                                      "BytesRead 7",
                                                      "Writes 7",
                                                      "BytesWritten 7"};
  const std::vector<std::string> statisticsIndexes = {"SessionID@1", "SessionName@2", "DatabaseName@3",
                                                      "TableName@4"};
  struct Case {
    // Points at the lists declared above, which have to outlive the cases.
    TKDBConfigObjects* list;
    KString table;
    size_t columnCount;
    // Only the leading columns are compared by text; columnCount catches a column added or lost
    // further on.
    std::vector<std::string> firstColumns;
    std::vector<std::string> indexes;
  };
  const std::vector<Case> cases = {
      {&logEvents,
       u"LogEvents",
       16,
       {"Category 1(15) ci", "Function 1(80) ci", "ErrorCode 6", "Description 3/150"},
       {"Category@1", "Version@6", "User@9", "Process@10"}},
      {&fileStatistics, u"FileIOStatistics", 15, {"FileName 1(255) ci", "BlockSize 6"}, {"FileName@1"}},
      {&sessionStatistics, u"SessionStatistics", 14, statisticsColumns, statisticsIndexes},
      {&serverStatistics, u"ServerSessionStatistics", 14, statisticsColumns, statisticsIndexes},
      {&backups, u"Backups", 12, {"Name 1(255) ci", "Description 3/150"}, {"Name@1", "CreatedOn@5"}},
      {&updates, u"Updates", 10, {"Name 1(255) ci", "Description 3/150"}, {"Name@1", "CreatedOn@5"}},
      {&sessions, u"ServerSessions", 10, {"ID 6", "Name 1(80) ci"}, {"ID@1", "Name@2"}},
      {&locks, u"ServerSessionLocks", 7, {"SessionID 6"}, {"SessionID@1", "SessionName@2", "DatabaseName@3"}},
      {&statements, u"LoggedStatements", 10, {"ExecutedOn 12", "User 1(80) ci"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ToUtf8(c.table));
    EXPECT_EQ(c.list->GetTableName(), c.table);
    for (int32_t characterSet : {CharacterSetAnsi, CharacterSetUnicode}) {
      // A new recorder for each character set, so that the columns of one build are not counted in
      // the next.
      RecordedTable table(characterSet);
      c.list->BuildTable(table);
      // These are the sizes GetMinimumBlobBlockSize gives for the two character sets, not its
      // larger defaults.
      EXPECT_EQ(table.BlobBlockSize, characterSet == CharacterSetAnsi ? 64 : 128);
      // Has to stop the test on a mismatch: the next check steps firstColumns.size() places from
      // begin() and would run past the end of a shorter list. No case lists more columns than its
      // count.
      ASSERT_EQ(table.Columns.size(), c.columnCount);
      EXPECT_EQ(
          std::vector<std::string>(table.Columns.begin(), table.Columns.begin() + c.firstColumns.size()),
          c.firstColumns);
      // Compares the whole list in order, so the empty list for LoggedStatements demands a table
      // without indexes.
      EXPECT_EQ(table.Indexes, c.indexes);
    }
  }
}

}  // namespace
}  // namespace kdb::testing
