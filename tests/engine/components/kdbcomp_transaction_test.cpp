// The database component's transactions on real tables: both start forms with their refusals,
// commit and rollback releasing the tables' locks, a second session refused while they are held,
// and which tables the transaction covers.
#include <gtest/gtest.h>

#include "engine/base/kdbtypefunc.h"
#include "tests/engine/components/table_components.h"

namespace kdb::testing {
namespace {

// The fixture adds two tables, Ranking and Board, to DiveDB, so a transaction can cover one and
// leave the other free. SecondSession supplies the competitor: another named session with its own
// database component on the same engine database Pool, so a lock taken through one component is
// met by the other. Refusals raised as EDatabaseError are compared by their exact message, the
// remaining ones by error code, and after each failed start the database must report no
// transaction.
void BuildBoard(TableBuilder& Build) {
  for (KStringView name : {u"Ranking", u"Board"}) {
    Build.Table(name);
    Build.Column(u"ID", DataTypeInteger);
    Build.Key(KString(u"PK_") + KString(name), ConstraintTypePrimaryKey, {u"ID"});
  }
}

class DatabaseTransactions : public TableComponents {
 protected:
  void SetUp() override {
    TableComponents::SetUp();
    Tables(BuildBoard);
  }
  // Pool must already be registered, so this can run only after the base SetUp. The owner
  // component holds the session and the session holds the database, so callers don't free the
  // result.
  TKDBDatabase* SecondSession() {
    auto* session = CreateComponent<TKDBSession>(Owner.get());
    session->WriteSessionName(u"Judges");
    session->WriteLoginUser(u"Administrator");
    session->WriteLoginPassword(KString(DefaultAdministratorPassword));
    auto* database = CreateComponent<TKDBDatabase>(session);
    database->WriteDatabaseName(u"JudgesDB");
    database->WriteDatabase(u"Pool");
    database->Open();
    return database;
  }
};

TEST_F(DatabaseTransactions, StartCommitAndRollbackRefuseOutOfTurn) {
  EXPECT_EQ(MessageOf<EDatabaseError>([&] { Database->Commit(false); }),
            "Database 'DiveDB' has no active transaction");
  EXPECT_EQ(MessageOf<EDatabaseError>([&] { Database->Rollback(); }),
            "Database 'DiveDB' has no active transaction");
  Database->StartTransaction(TKDBStringsArray{}, -1);
  EXPECT_TRUE(Database->ReadInTransaction());
  EXPECT_EQ(MessageOf<EDatabaseError>([&] { Database->StartTransaction(TKDBStringsArray{}, -1); }),
            "Database 'DiveDB' already has an active transaction");
  Database->Commit(true);
  EXPECT_FALSE(Database->ReadInTransaction());

  EXPECT_EQ(
      MessageOf<EDatabaseError>([&] {
        // Two valid names come first, so the refusal can only come from the integer. Positions
        // count from 0, which makes the third element position 2.
        Database->StartTransaction(TVariantArray{Variant(u"Ranking"), Variant(u"Board"), Variant(7)}, -1);
      }),
      "Invalid table name passed to StartTransaction in position 2");
  EXPECT_FALSE(Database->ReadInTransaction());
  EXPECT_EQ(ComponentErrorOf([&] { Database->StartTransaction(TKDBStringsArray{u"Missing"}, -1); }), 401);
  EXPECT_FALSE(Database->ReadInTransaction());

  Database->Close();
  EXPECT_EQ(MessageOf<EDatabaseError>([&] { Database->StartTransaction(TKDBStringsArray{}, -1); }),
            "Cannot perform this operation on a closed database");
  EXPECT_EQ(MessageOf<EDatabaseError>([&] { Database->TableInTransaction(u"Ranking"); }),
            "Cannot perform this operation on a closed database");
}

TEST_F(DatabaseTransactions, NamedTablesAreHeldAgainstAnotherSessionUntilTheTransactionEnds) {
  TKDBDatabase* other = SecondSession();
  // The list must end up holding only the part before the zero character, so "junk" never reaches
  // the table lookup.
  KString zeroEnded = KString(u"Ranking") + u'\0' + u"junk";
  Database->StartTransaction(TVariantArray{Variant(zeroEnded)}, -1);
  EXPECT_EQ(Database->ReadTransactionTables(), TKDBStringsArray{u"Ranking"});
  // The lookup ignores case and trailing blanks.
  EXPECT_TRUE(Database->TableInTransaction(u"ranking  "));
  EXPECT_FALSE(Database->TableInTransaction(u"Board"));
  EXPECT_EQ(ComponentErrorOf([&] { other->StartTransaction(TKDBStringsArray{u"Ranking"}, 50); }), 300);
  EXPECT_FALSE(other->ReadInTransaction());
  // Board is outside the first transaction, so the other session gets it while Ranking is still
  // held.
  other->StartTransaction(TKDBStringsArray{u"Board"}, 50);
  other->Rollback();
  Database->Commit(false);
  EXPECT_FALSE(Database->TableInTransaction(u"Ranking"));  // no transaction any more
  other->StartTransaction(TKDBStringsArray{u"Ranking"}, 50);
  // An empty list covers the whole database, so a lock on Ranking alone is enough to refuse it.
  EXPECT_EQ(ComponentErrorOf([&] { Database->StartTransaction(TKDBStringsArray{}, 50); }), 300);
  other->Rollback();
  Database->StartTransaction(TKDBStringsArray{}, 50);
  Database->Rollback();
}

}  // namespace
}  // namespace kdb::testing
