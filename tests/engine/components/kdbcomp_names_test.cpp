// Names the components read through SQL from a database's Information schema and from the
// Configuration database: the session's table, routine and database lists (sorted, never
// raising) and the database's answer whether a table takes part in a transaction over all
// tables.
#include <gtest/gtest.h>

#include "engine/base/kdbstmtmgr.h"
#include "engine/base/kdbtypefunc.h"
#include "engine/local/kdblocal_eval.h"
#include "tests/engine/components/table_components.h"

namespace kdb::testing {
namespace {

class ComponentNames : public TableComponents {
 protected:
  void SetUp() override {
    TableComponents::SetUp();
    for (const char16_t* statement : {
             u"CREATE TABLE \"Ranking\" (ID INTEGER)",
             u"CREATE TABLE \"Board\" (ID INTEGER)",
             u"CREATE VIEW \"Leaders\" AS SELECT ID FROM \"Ranking\"",
             u"CREATE PROCEDURE \"Publish\" () BEGIN END",
             u"CREATE FUNCTION \"Twice\" (IN X INTEGER) RETURNS INTEGER BEGIN RETURN X * 2; END",
         })
      Run(statement);
  }
  void Run(const KString& Text) {
    TKDBDatabaseManager& database = *Database->ReadHandle();
    TKDBStatementManager* statement = database.PrepareStatement(Text);
    try {
      statement->Execute();
    } catch (...) {
      database.FreeStatementManager(statement);
      throw;
    }
    database.FreeStatementManager(statement);
  }
  static std::string Joined(const TStrings& List) {
    std::string text;
    for (int32_t index = 0; index < List.ReadCount(); ++index)
      text += (index > 0 ? "," : "") + ToUtf8(List.Get(index));
    return text;
  }
};

TEST_F(ComponentNames, SessionListsTablesWithViewsAndRoutinesSortedAndNeverRaises) {
  TStringList list;
  Session->GetTableNames(u"DiveDB", list);
  EXPECT_EQ(Joined(list), "Board,Leaders,Ranking");
  Session->GetStoredProcNames(u"DiveDB", list);
  EXPECT_EQ(Joined(list), "Publish,Twice");
  Session->GetDatabases(list);
  EXPECT_EQ(Joined(list), "Pool");
  // A database that cannot be opened gives an empty list, and an earlier list is gone.
  Session->GetTableNames(u"Nowhere", list);
  EXPECT_EQ(list.ReadCount(), 0);
  EXPECT_EQ(Session->FindDatabase(u"Nowhere"), nullptr) << "the temporary database went again";
}

TEST_F(ComponentNames, ATransactionOverAllTablesHoldsEveryExistingTable) {
  Database->StartTransaction(TKDBStringsArray{}, -1);
  EXPECT_TRUE(Database->TableInTransaction(u"Ranking"));
  EXPECT_TRUE(Database->TableInTransaction(u"board  "));
  EXPECT_FALSE(Database->TableInTransaction(u"Leaders")) << "a view is no table";
  EXPECT_FALSE(Database->TableInTransaction(u"Missing"));
  Database->Rollback();
  EXPECT_FALSE(Database->TableInTransaction(u"Ranking"));
}

}  // namespace
}  // namespace kdb::testing
