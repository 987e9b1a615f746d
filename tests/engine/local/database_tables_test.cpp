// Tables and transactions of a local database on real files: cursors opened by name (indexed or
// plain, shared or exclusive, registered with their database and session), refusals that leave
// nothing open, and transactions over all or named tables that lock them against other sessions
// and processes until they commit or roll back.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <memory>
#include <string>

#include "engine/base/kdbtypefunc.h"
#include "engine/catalog/kdbconfig_catalog.h"
#include "engine/catalog/kdbconfig_schema.h"
#include "engine/exec/kdbexec_cursor.h"
#include "tests/engine/local/ddl_fixture.h"
#include "tests/engine/local/local_helpers.h"
#include "tests/engine/local/table_fixture.h"

namespace kdb::testing {
namespace {

// Puts one local session's open database, with two like tables Lanes and Scores, through cursor
// opens, refused calls and transactions. SetUp makes the database and its tables through the first
// session and keeps that session's manager in Pool; a test that needs a rival opens a second
// session, or forks a process, on the same folder. Results are read from the error code of a
// refused call, the transaction locks on the database and table objects, and the catalog's list of
// transaction tables. Cursors sit in unique_ptr, so resetting one gives its table back before the
// next step, except where a test releases it to the database.
void BuildPool(TableBuilder& Build) {
  for (KStringView name : {u"Lanes", u"Scores"}) {
    Build.Table(name);
    Build.Column(u"ID", DataTypeInteger);
    Build.Column(u"Name", DataTypeCharacter, 20);
    Build.Key(KString(u"PK_") + KString(name), ConstraintTypePrimaryKey, {u"ID"});
  }
}

bool Contains(const std::string& Text, const std::string& Part) {
  return Text.find(Part) != std::string::npos;
}

// Values go in by position, counted from 1 in the order BuildPool adds the columns: 1 is ID, 2 is
// Name, so ID 3 gives the row 3, "Lane 3". A refusal by exception passes through to the caller,
// which the read-only test relies on.
bool InsertRow(TKDBCursor& Cursor, int32_t ID) {
  std::unique_ptr<TKDBCursorRow> row = Cursor.CreateRow(true);
  Cursor.InitializeRow(*row);
  row->ReadValues().GetValue(1)->WriteAsInteger(ID);
  row->ReadValues().GetValue(2)->WriteAsString(u"Lane " + IntToKStr(ID));
  return Cursor.Insert(*row);
}

class DatabaseTables : public EngineSessionsTest {
 protected:
  void SetUp() override {
    RaceTheClock();
    EngineSessionsTest::SetUp();
    TKDBMixedSessionManager& first = NewSession();
    AddDatabase(first, u"Pool", FFolder + u"Pool");
    Pool = Open(first);
    CreateTables(*Pool, BuildPool);
  }
  TKDBMixedSessionManager& NewSession() {
    TKDBMixedSessionManager& session = OpenFullSession();
    LoginAsAdministrator(session);
    return session;
  }
  TKDBLocalDatabaseManager* Open(TKDBLocalSessionManager& Session) {
    return dynamic_cast<TKDBLocalDatabaseManager*>(Session.OpenDatabase(u"Pool", ltShared));
  }
  // Looks in the given manager's own catalog, so the lock state read from the result is that
  // session's view: a shared cursor of another session does not show as a lock on Pool's table.
  TKDBBaseTable* Table(TKDBLocalDatabaseManager& Database, KStringView Name) {
    return static_cast<TKDBBaseTable*>(
        Database.ReadCatalog()->ReadDefaultSchema()->ReadTables()->FindByName(Name, true));
  }
  bool TransactionLocked(TKDBLockableObject* Object) {
    return Object->ReadLockState().Contains(lsTransactionLocked);
  }
  std::vector<KString> Listed(TKDBLocalDatabaseManager& Database) {
    std::vector<KString> names;
    for (TKDBConfigObject* item :
         Database.ReadCatalog()->ReadDefaultSchema()->ReadTransactionTables()->Items())
      names.push_back(item->ReadName());
    return names;
  }

  // The manager outlives the closing of its database, so tests still call through this pointer
  // after CloseDatabase to see the refusals.
  TKDBLocalDatabaseManager* Pool = nullptr;  // borrowed from the first session
};

TEST_F(DatabaseTables, OpenTableGivesARegisteredPrimaryKeyCursorAndDeletingItGivesTheTableBack) {
  std::unique_ptr<TKDBCursor> cursor(Pool->OpenTable(u"", u"Lanes", false, false));
  ASSERT_NE(dynamic_cast<TKDBIndexedLocalCursor*>(cursor.get()), nullptr);
  EXPECT_EQ(cursor->ReadActiveIndexName(), u"PK_Lanes");
  // The rows go in out of key order, so that First landing on ID 1 shows the primary key index at
  // work; physical order would give 3.
  for (int32_t id : {3, 1, 2}) ASSERT_TRUE(InsertRow(*cursor, id));
  cursor->First();
  std::unique_ptr<TKDBCursorRow> row = cursor->CreateRow(true);
  cursor->ReadCurrentRow(*row);
  EXPECT_EQ(row->ReadValues().GetValue(1)->ReadAsInteger(), 1);

  // Taken while the cursor lives: after the reset the handle is what is left to ask both
  // registries with.
  const int32_t handle = cursor->ReadHandle();
  EXPECT_EQ(Pool->ReadCursors().FindObject(handle), cursor.get());
  EXPECT_EQ(Sessions[0]->ReadCursors().FindObject(handle), cursor.get());
  // Borrowed from the database and still there after the cursor is gone. Its single use belongs to
  // the cursor, so the reset below must leave it closed.
  TKDBVirtualTableManager* manager = Pool->ReadTableManagers().GetTableManager(Table(*Pool, u"Lanes"), false);
  ASSERT_NE(manager, nullptr);
  EXPECT_EQ(manager->ReadUseCount(), 1);
  cursor.reset();
  EXPECT_EQ(Pool->ReadCursors().FindObject(handle), nullptr);
  EXPECT_EQ(Sessions[0]->ReadCursors().FindObject(handle), nullptr);
  EXPECT_FALSE(manager->ReadOpened());

  // The name is found without regard to case, and the three rows inserted through the first cursor
  // are still in the table.
  std::unique_ptr<TKDBCursor> named(Pool->OpenTable(u"", u"lanes", true, false));
  EXPECT_TRUE(named->ReadReadOnly());
  EXPECT_EQ(named->ReadRowCount(), 3);
}

TEST_F(DatabaseTables, OpenQueryTableGivesAPlainCursorInPhysicalOrder) {
  {
    // The writer lives in its own block, so it has given the table back before the query cursor
    // opens.
    std::unique_ptr<TKDBCursor> writer(Pool->OpenTable(u"", u"Scores", false, false));
    for (int32_t id : {3, 1, 2}) ASSERT_TRUE(InsertRow(*writer, id));
  }
  std::unique_ptr<TKDBCursor> cursor(Pool->OpenQueryTable(u"", u"Scores", true));
  EXPECT_EQ(dynamic_cast<TKDBIndexedLocalCursor*>(cursor.get()), nullptr);
  EXPECT_TRUE(cursor->ReadReadOnly());
  cursor->First();
  std::unique_ptr<TKDBCursorRow> row = cursor->CreateRow(true);
  cursor->ReadCurrentRow(*row);
  // The first row inserted comes first; by primary key it would be 1.
  EXPECT_EQ(row->ReadValues().GetValue(1)->ReadAsInteger(), 3);
  EXPECT_EQ(ErrorCodeOf([&] { InsertRow(*cursor, 9); }), 1000);
}

TEST_F(DatabaseTables, RefusedOpensLeaveNothingOpenOrLockedAndAreLogged) {
  KString message;
  EXPECT_EQ(ErrorCodeOf([&] { Pool->OpenTable(u"", u"Divers", false, false); }, &message), 401);
  EXPECT_EQ(ErrorCodeOf([&] { Pool->OpenTable(u"Judges", u"Lanes", false, false); }), 401);
  // The refused open is the newest event in the session's log, so only the last entry is looked
  // at.
  EXPECT_TRUE(Contains(ReadLog(*Sessions[0]).back(), "/123/401"));

  // Exclusive against shared, both ways, between two sessions of the process.
  TKDBLocalDatabaseManager* other = Open(NewSession());
  std::unique_ptr<TKDBCursor> shared(other->OpenTable(u"", u"Lanes", false, false));
  EXPECT_EQ(ErrorCodeOf([&] { Pool->OpenTable(u"", u"Lanes", false, true); }), 300);
  // The refused exclusive open must not leave a weaker lock behind on this session's table object.
  EXPECT_FALSE(Table(*Pool, u"Lanes")->Locked(ltShared));
  // The shared cursor has to go first, or the exclusive open on the next line would be refused
  // with 300 as before.
  shared.reset();
  std::unique_ptr<TKDBCursor> exclusive(Pool->OpenTable(u"", u"Lanes", false, true));
  EXPECT_TRUE(exclusive->ReadExclusive());
  EXPECT_EQ(ErrorCodeOf([&] { other->OpenTable(u"", u"Lanes", false, false); }), 300);
  exclusive.reset();
  EXPECT_FALSE(Table(*Pool, u"Lanes")->Locked(ltExclusive));

  // CloseDatabase sets the pointer it is given to null, so it gets a copy and Pool can still be
  // called below.
  TKDBDatabaseManager* closing = Pool;
  Sessions[0]->CloseDatabase(closing);
  EXPECT_EQ(ErrorCodeOf([&] { Pool->OpenTable(u"", u"Lanes", false, false); }, &message), 402);
  EXPECT_TRUE(Contains(ToUtf8(message), "(OPEN TABLE Lanes)")) << ToUtf8(message);
  EXPECT_EQ(ErrorCodeOf([&] { Pool->OpenQueryTable(u"", u"Lanes", false); }), 402);
  EXPECT_EQ(ErrorCodeOf([&] { Pool->StartTransaction({}, -1); }), 402);
}

TEST_F(DatabaseTables, TransactionChecksRefuseWithTheirTexts) {
  KString message;
  EXPECT_EQ(ErrorCodeOf([&] { Pool->Commit(false, false); }, &message), 404);
  EXPECT_EQ(ToUtf8(message),
            "Transaction error: This operation cannot be performed without an active transaction on the "
            "database Pool (COMMIT ON Pool)");
  EXPECT_EQ(ErrorCodeOf([&] { Pool->Rollback(); }, &message), 404);
  EXPECT_TRUE(Contains(ToUtf8(message), "(ROLLBACK ON Pool)"));
  Pool->StartTransaction({}, -1);
  // The refused second start leaves the first transaction as it was: the Rollback at the end of
  // the test still finds it active.
  EXPECT_EQ(ErrorCodeOf([&] { Pool->StartTransaction({}, -1); }, &message), 404);
  EXPECT_EQ(ToUtf8(message),
            "Transaction error: This operation cannot be performed while the database Pool has an active "
            "transaction (START TRANSACTION ON Pool)");
  std::vector<std::string> log = ReadLog(*Sessions[0]);
  EXPECT_TRUE(Contains(log.back(), "/40/404"));
  Pool->Rollback();
}

TEST_F(DatabaseTables, AllTablesLockTheDatabaseOnceAndNamedTablesEachOnce) {
  TKDBDatabaseContainer* database = Pool->ReadDatabase();
  Pool->StartTransaction({}, -1);
  EXPECT_TRUE(TransactionLocked(database));
  EXPECT_EQ(Listed(*Pool), (std::vector<KString>{u"Lanes", u"Scores"}));
  EXPECT_TRUE(database->ReadObjectState().Contains(osInTransaction));
  Pool->Commit(false, false);
  EXPECT_FALSE(TransactionLocked(database));
  EXPECT_TRUE(Listed(*Pool).empty());

  // Every table named is every table: the database again, the list by lock slot, once each.
  Pool->StartTransaction({u"Scores", u"lanes", u"Scores"}, -1);
  // Three names in mixed case fold to two tables, which are all the tables of the database, so the
  // lock goes on the database itself.
  EXPECT_TRUE(TransactionLocked(database));
  EXPECT_EQ(Listed(*Pool), (std::vector<KString>{u"Lanes", u"Scores"}));
  Pool->Rollback();
  EXPECT_FALSE(TransactionLocked(database));

  // Both spellings mean one table of the two, so the lock goes on Scores alone and the database
  // stays unlocked.
  Pool->StartTransaction({u"Scores", u"scores"}, -1);
  EXPECT_FALSE(TransactionLocked(database));
  EXPECT_FALSE(TransactionLocked(Table(*Pool, u"Lanes")));
  EXPECT_TRUE(TransactionLocked(Table(*Pool, u"Scores")));
  EXPECT_EQ(Listed(*Pool), (std::vector<KString>{u"Scores"}));
  Pool->Rollback();
  EXPECT_FALSE(TransactionLocked(Table(*Pool, u"Scores")));

  // A missing name fails the whole start: nothing stays locked or listed.
  EXPECT_EQ(ErrorCodeOf([&] { Pool->StartTransaction({u"Lanes", u"Divers"}, -1); }), 401);
  // Lanes exists and stands before the missing name, yet it must not stay locked.
  EXPECT_FALSE(TransactionLocked(Table(*Pool, u"Lanes")));
  EXPECT_TRUE(Listed(*Pool).empty());
  EXPECT_FALSE(database->ReadObjectState().Contains(osInTransaction));
}

TEST_F(DatabaseTables, RollbackUndoesCommitKeepsAndClosingRollsBack) {
  std::unique_ptr<TKDBCursor> cursor(Pool->OpenTable(u"", u"Lanes", false, false));
  Pool->StartTransaction({u"Lanes"}, -1);
  ASSERT_TRUE(InsertRow(*cursor, 1));
  Pool->Commit(false, true);  // committed, still in the transaction with its locks
  EXPECT_TRUE(TransactionLocked(Table(*Pool, u"Lanes")));
  ASSERT_TRUE(InsertRow(*cursor, 2));
  // Takes back row 2 only. Row 1 was committed inside the same transaction, so the count after the
  // refresh is 1.
  Pool->Rollback();
  cursor->Refresh();
  EXPECT_EQ(cursor->ReadRowCount(), 1);

  Pool->StartTransaction({}, -1);
  ASSERT_TRUE(InsertRow(*cursor, 3));
  // If the unique_ptr kept the cursor, it would be freed a second time at the end of the test.
  cursor.release();  // the database's registry frees it when the database closes
  TKDBDatabaseManager* closing = Pool;
  Sessions[0]->CloseDatabase(closing);
  EXPECT_FALSE(Pool->ReadDatabase()->ReadObjectState().Contains(osInTransaction));
  Pool = Open(*Sessions[0]);
  std::unique_ptr<TKDBCursor> reopened(Pool->OpenTable(u"", u"Lanes", true, false));
  // Row 3 was never committed, so closing took it back and only row 1 is left.
  EXPECT_EQ(reopened->ReadRowCount(), 1);
  reopened.release();  // the session's close resets it and the database's close frees it
}

TEST_F(DatabaseTables, ATransactionHoldsItsTablesAgainstOtherSessionsUntilItEnds) {
  TKDBLocalDatabaseManager* other = Open(NewSession());
  Pool->StartTransaction({u"Lanes"}, -1);
  EXPECT_EQ(ErrorCodeOf([&] { other->StartTransaction({u"Lanes"}, 50); }), 300);
  EXPECT_TRUE(Listed(*other).empty());
  other->StartTransaction({u"Scores"}, 50);  // another table is free
  other->Rollback();
  Pool->Commit(false, false);
  other->StartTransaction({u"Lanes"}, 50);
  // A start over all tables needs Lanes too, so one table held by the other session is enough to
  // refuse it.
  EXPECT_EQ(ErrorCodeOf([&] { Pool->StartTransaction({}, 50); }), 300);
  other->Commit(false, false);
  Pool->StartTransaction({}, 50);
  Pool->Rollback();
}

// The two processes move in step by single letters: the child sends s once it holds Lanes, the
// parent answers c to let it commit, the child reports d, and q lets it leave. The child stays
// alive between d and q, so the parent's second start succeeds because of the commit and not
// because the holder's process ended.
TEST_F(DatabaseTables, AnotherProcessIsRefusedUntilTheTransactionCommits) {
  TForkedChild child;
  const KString folder = FFolder;
  ASSERT_TRUE(ForkChild(child, [&folder](int ToParent, int FromParent) {
    // Each way out of the child is _exit, so the forked copy of the test program never runs on
    // into other tests. Status 2 means the exchange of letters broke off, 3 that an exception was
    // raised.
    try {
      PoolUser user(folder);
      user.Database->StartTransaction({u"Lanes"}, -1);
      if (!Send(ToParent, 's') || !Receive(FromParent, 'c')) ::_exit(2);
      user.Database->Commit(false, false);
      if (!Send(ToParent, 'd') || !Receive(FromParent, 'q')) ::_exit(2);
      ::_exit(0);
    } catch (...) {
      ::_exit(3);
    }
  }));
  ASSERT_TRUE(Receive(child.FromChild, 's'));
  // Runs while the child waits for c, so its lock on Lanes is surely still held.
  EXPECT_EQ(ErrorCodeOf([&] { Pool->StartTransaction({u"Lanes"}, 50); }), 300);
  ASSERT_TRUE(Send(child.ToChild, 'c'));
  ASSERT_TRUE(Receive(child.FromChild, 'd'));
  Pool->StartTransaction({u"Lanes"}, 50);
  Pool->Commit(false, false);
  ASSERT_TRUE(Send(child.ToChild, 'q'));
  int status = 0;
  ASSERT_EQ(::waitpid(child.Pid, &status, 0), child.Pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace kdb::testing
