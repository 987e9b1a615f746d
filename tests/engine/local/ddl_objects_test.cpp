// Definition changes of indexes, views, routines and triggers on a real database: indexes built
// over the rows already stored (with or without backup copies), constraint indexes that give
// way or refuse to go, temporary owners that never reach the catalog file, an alteration
// cancelled while the session has its table open, routines and views renamed, trigger positions,
// and switches that live in memory only.
#include <gtest/gtest.h>

#include "engine/catalog/kdbconfig_index.h"
#include "engine/catalog/kdbconfig_routine.h"
#include "engine/catalog/kdbconfig_trigger.h"
#include "engine/catalog/kdbconfig_view.h"
#include "engine/storage/kdbstorage_tablemgr.h"
#include "tests/engine/local/ddl_fixture.h"

namespace kdb::testing {
namespace {

// The rows go in as Cy, Al, Bea while the primary key orders them Al, Bea, Cy, so a test that
// reads names through an index can tell that index from both other orders. CreateIndex drives the
// begin, build and end calls on the database, and ThroughIndex and IndexNames then show the rows
// and the names that came out of them.
class DdlObjects : public DdlFixture {
 protected:
  void SetUp() override {
    DdlFixture::SetUp();
    CreateTable(u"CREATE TABLE Divers (ID INTEGER PRIMARY KEY, Name VARCHAR(20))");
    Insert(u"Divers", {{3, u"Cy"}, {1, u"Al"}, {2, u"Bea"}});
  }
  // CREATE INDEX as its handler runs it.
  void CreateIndex(KStringView Text, TKDBLocalDatabaseManager* Database = nullptr) {
    TKDBLocalDatabaseManager& database = Database != nullptr ? *Database : *Pool;
    TKDBExprToken* statement = Prepare(Text);
    TKDBVirtualTable* owner = nullptr;
    // Argument 0 of the parsed statement is the index's name and argument 1 the table's, while the
    // Begin takes the table first. It also fills owner, which the build and the End or Cancel
    // below need.
    TKDBIndex* index =
        database.BeginCreateIndex(statement->ReadArgument(1)->ReadName(), owner, statement->ReadArgument(0)->ReadName());
    try {
      Session->ReadEvaluator()->BuildIndex(owner, index, statement);
      // The last argument asks for backup copies, so it is true when the statement carries no
      // argument 7, the NO BACKUP FILES clause. The End stands inside the try because a failure
      // here has to be cancelled just like a failed build.
      database.EndCreateIndex(owner, index, Arg(statement, 7) == nullptr);
    } catch (...) {
      database.CancelCreateIndex(owner, index);
      throw;
    }
  }
  // The names of Table's rows read through its index Name, in that index's order.
  std::string ThroughIndex(KStringView Table, KStringView Name) {
    TKDBSchemaObjectManager* opened = Pool->OpenTableManager(KString(), KString(Table), false);
    auto* manager = dynamic_cast<TKDBTableManager*>(opened);
    std::string names;
    // The row reading calls below take the index's position in the table's list, not its name, so
    // the name is resolved once before the walk.
    int32_t number = manager->ReadIndexes()->FindByName(Name, true)->ReadPosition();
    std::unique_ptr<TKDBRowsetRow> row;
    // CreateRowValues takes the empty row pointer and fills it, so row may be dereferenced only
    // from here on.
    std::unique_ptr<TKDBRowsetRowValues> values = manager->CreateRowValues(row);
    for (bool found = manager->ReadFirstIndexRow(*row, number); found;
         found = manager->ReadNextIndexRow(*row, number)) {
      // The values have to be pointed at the row just read before they are asked for anything.
      // Position 0 is the hidden row id and 1 is ID, so position 2 below is Name.
      values->WriteRow(row.get());
      names += ToUtf8(values->GetValue(2)->ReadAsString()) + ";";
    }
    opened->Close(false, true, true);
    return names;
  }
  std::string IndexNames(TKDBVirtualTable* Table) {
    std::string names;
    for (TKDBConfigObject* item : Table->ReadIndexes()->Items()) names += ToUtf8(item->ReadName()) + ";";
    return names;
  }
};

TEST_F(DdlObjects, CreateIndexBuildsOverTheStoredRowsAndKeepsABackupUnlessTold) {
  CreateIndex(u"CREATE INDEX ByName ON Divers (Name DESC)");
  // Descending names give Cy, Bea, Al, which is neither the order of insertion nor that of the
  // primary key, so the rows can only have come through the new index.
  EXPECT_EQ(ThroughIndex(u"Divers", u"ByName"), "Cy;Bea;Al;");
  EXPECT_EQ(FileNames().count("Divers.KDBIdx.Old"), 1u);
  // The copy left by the first statement has to go, or the check after the next one could not tell
  // whether NO BACKUP FILES was obeyed.
  std::filesystem::remove(PoolFolder() / "Divers.KDBIdx.Old");
  CreateIndex(u"CREATE INDEX ByID ON Divers (ID DESC) NO BACKUP FILES");
  EXPECT_EQ(FileNames().count("Divers.KDBIdx.Old"), 0u);
  EXPECT_EQ(ThroughIndex(u"Divers", u"ByID"), "Cy;Bea;Al;");

  // Another session reads the catalog and the index file as they now are.
  TKDBLocalDatabaseManager* other = Open(NewSession());
  EXPECT_EQ(Rows(u"Divers", other), "1|Al;2|Bea;3|Cy;");
  EXPECT_EQ(IndexNames(Table(u"Divers")), "PrimaryKey;ByName;ByID;");
}

TEST_F(DdlObjects, IndexNamesGiveWayOnlyForConstraintsAndConstraintIndexesStay) {
  // The primary key's index gives way; an ordinary index does not.
  CreateIndex(u"CREATE INDEX PrimaryKey ON Divers (Name)");
  // The constraint's index keeps its first place in the list under the name PrimaryKey1, and the
  // new index is added behind it with the name that was asked for.
  EXPECT_EQ(IndexNames(Table(u"Divers")), "PrimaryKey1;PrimaryKey;");
  struct Case {
    const char* What;
    std::function<void()> Call;
    int32_t Code;
  };
  // These cases rely on the names left above: PrimaryKey is now an ordinary index and PrimaryKey1
  // the constraint's. The last one spells the taken name in small letters, so it also shows that
  // index names are compared without regard to case.
  const std::vector<Case> cases = {
      {"an ordinary index's name", [&] { CreateIndex(u"CREATE INDEX PrimaryKey ON Divers (ID)"); }, 400},
      {"an index on a missing table", [&] { CreateIndex(u"CREATE INDEX X ON Judges (ID)"); }, 401},
      // A constraint's index is the engine's: refused as a system object before its constraint
      // is even asked.
      {"the index of a constraint", [&] { Pool->DropIndex(u"Divers", u"PrimaryKey1", true); }, 200},
      {"a missing index", [&] { Pool->DropIndex(u"Divers", u"Nothing", true); }, 401},
      {"a rename onto a taken name", [&] { Pool->RenameIndex(u"Divers", u"PrimaryKey", u"primarykey1"); }, 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    std::string before = CatalogFile();
    std::map<std::string, std::string> files = Files();
    EXPECT_EQ(ErrorCodeOf(c.Call), c.Code);
    EXPECT_TRUE(CatalogFile() == before) << "the catalog file changed";
    EXPECT_TRUE(Files() == files) << "a file changed";
    EXPECT_FALSE(Pool->ReadCatalogManager()->ReadUpdating());
  }
  Pool->RenameIndex(u"Divers", u"PrimaryKey", u"ByName");
  // The renamed index still walks its rows by ascending name, Al, Bea, Cy, so the rename kept the
  // connection between the catalog entry and the stored index.
  EXPECT_EQ(ThroughIndex(u"Divers", u"ByName"), "Al;Bea;Cy;");
  Pool->DropIndex(u"Divers", u"ByName", false);
  EXPECT_EQ(IndexNames(Table(u"Divers")), "PrimaryKey1;");
  EXPECT_EQ(Rows(u"Divers"), "1|Al;2|Bea;3|Cy;");
}

TEST_F(DdlObjects, AnIndexOfASessionTableNeverTouchesTheCatalogFile) {
  TKDBBaseTable* table = Pool->BeginCreateTemporaryTable(u"Work", true);
  // The system columns come before ID, and the primary key check runs once the columns are there.
  // As no key was declared, that check gives the table the hidden __PrimaryKey index expected
  // further down.
  table->CreateSystemColumns();
  Session->ReadEvaluator()->AddColumn(table, Prepare(u"CREATE TABLE W (ID INTEGER)")->ReadArgument(3)
                                                 ->ReadArgument(0)
                                                 ->ReadArgument(0),
                                      false);
  table->CheckForPrimaryKeyConstraint();
  Pool->EndCreateTemporaryTable(table);
  std::string before = CatalogFile();
  // Inside a transaction too: a session table is no shared object.
  Pool->StartTransaction({}, -1);
  CreateIndex(u"CREATE INDEX ByID ON Work (ID)");
  Pool->Rollback();
  // ByID is still listed although the transaction around its creation was rolled back.
  EXPECT_EQ(IndexNames(table), "__PrimaryKey;ByID;");
  EXPECT_TRUE(CatalogFile() == before) << "the catalog file changed";
  EXPECT_FALSE(Pool->ReadCatalogManager()->ReadUpdating());
  // The catalog update that the owner's Begin never kept open is not ended by another change.
  CreateTable(u"CREATE TABLE Judges (ID INTEGER)");
}

TEST_F(DdlObjects, AlterIndexCancelledBeforeItsEndLeavesTheSessionsOwnUseOpen) {
  CreateIndex(u"CREATE INDEX ByName ON Divers (Name)");
  std::unique_ptr<TKDBCursor> held(Pool->OpenTable(u"", u"Divers", true, false));
  TKDBVirtualTableManager* manager = Pool->ReadTableManagers().GetTableManager(Table(u"Divers"), false);
  ASSERT_NE(manager, nullptr);
  // The open cursor accounts for the uses counted here. The alteration may add its own and has to
  // give back exactly those, so the count after the cancel must equal this one.
  int32_t uses = manager->ReadUseCount();
  TKDBVirtualTable* owner = nullptr;
  TKDBIndex* index = Pool->BeginAlterIndex(u"Divers", owner, u"ByName");
  auto copy = owner->ReadIndexes()->GetNewObjectAs<TKDBIndex>();
  copy->Assign(index, true);
  // The copy leaves its smart pointer because the End or the Cancel takes it over; the Cancel also
  // clears the pointer, which is what the next check reads.
  TKDBIndex* working = copy.release();
  Pool->CancelAlterIndex(owner, index, working);
  EXPECT_EQ(working, nullptr);
  EXPECT_EQ(manager->ReadUseCount(), uses) << "the cancel closed a use it did not open";
  EXPECT_FALSE(Pool->ReadCatalogManager()->ReadUpdating());

  // A description alone reaches the catalog and no file.
  held.reset();
  std::map<std::string, std::string> files = Files();
  index = Pool->BeginAlterIndex(u"Divers", owner, u"ByName");
  auto described = owner->ReadIndexes()->GetNewObjectAs<TKDBIndex>();
  described->Assign(index, true);
  described->WriteDescription(u"by number");
  working = described.release();
  Pool->EndAlterIndex(owner, index, working, true);
  std::map<std::string, std::string> after = Files();
  EXPECT_TRUE(after["Divers.KDBIdx"] == files["Divers.KDBIdx"]);
  EXPECT_TRUE(after["Divers.KDBTbl"] == files["Divers.KDBTbl"]);
  // The new description is read through index, not through the working copy, so the End has
  // carried the change over into the catalog's own object.
  EXPECT_EQ(ToUtf8(index->ReadDescription()), "by number");
}

TEST_F(DdlObjects, RoutinesAndViewsAreCreatedRenamedAndDropped) {
  TKDBExprToken* statement = Prepare(u"CREATE FUNCTION Twice (IN N INTEGER) RETURNS INTEGER BEGIN RETURN N * 2; END");
  TKDBFunction* function = Pool->BeginCreateFunction(u"Twice");
  Session->ReadEvaluator()->BuildFunction(function, statement);
  Pool->EndCreateFunction(function);
  EXPECT_NE(function->ReadLockSlot(), 0);

  TKDBView* view = Pool->BeginCreateView(u"Names");
  view->WriteDefinition(u"SELECT Name FROM Divers");
  Pool->EndCreateView(view);
  TKDBView* outer = Pool->BeginCreateView(u"Outer");
  outer->WriteDefinition(u"SELECT Name FROM Names");
  Pool->EndCreateView(outer);

  struct Case {
    const char* What;
    std::function<void()> Call;
    int32_t Code;
  };
  // Views share their names with tables, so DIVERS collides with the table Divers. The two
  // creations fail only at their End, when the object already exists, and therefore cancel it
  // before passing the error on; the other cases fail inside one call.
  const std::vector<Case> cases = {
      {"a view named like a table",
       [&] {
         TKDBView* same = Pool->BeginCreateView(u"DIVERS");
         try {
           Pool->EndCreateView(same);
         } catch (...) {
           Pool->CancelCreateView(same);
           throw;
         }
       },
       400},
      {"a procedure without a lock slot",
       [&] {
         TKDBProcedure* crowded = Pool->BeginCreateProcedure(u"Crowded");
         crowded->WriteLockSlot(0);
         try {
           Pool->EndCreateProcedure(crowded);
         } catch (...) {
           Pool->CancelCreateProcedure(crowded);
           throw;
         }
       },
       405},
      {"a function renamed to no name", [&] { Pool->RenameFunction(u"Twice", u""); }, 406},
      {"a view renamed onto a table", [&] { Pool->RenameView(u"Names", u"divers"); }, 400},
      {"a missing view", [&] { Pool->DropView(u"Nothing"); }, 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    std::string before = CatalogFile();
    EXPECT_EQ(ErrorCodeOf(c.Call), c.Code);
    EXPECT_TRUE(CatalogFile() == before) << "the catalog file changed";
    EXPECT_FALSE(Pool->ReadCatalogManager()->ReadUpdating());
  }

  Pool->RenameFunction(u"Twice", u"Double");
  auto* renamed = static_cast<TKDBFunction*>(
      Pool->ReadCatalog()->ReadDefaultSchema()->ReadFunctions()->FindByName(u"Double", true));
  EXPECT_NE(ToUtf8(renamed->ReadDefinition()->ReadExpression()).find("Double"), std::string::npos)
      << "the stored text still carries the old name";
  // A view that selects from a renamed view keeps the name it was written with.
  Pool->RenameView(u"Names", u"DiverNames");
  EXPECT_EQ(ToUtf8(outer->ReadDefinition()), "SELECT Name FROM Names");

  TKDBLocalDatabaseManager* other = Open(NewSession());
  EXPECT_NE(other->ReadCatalog()->ReadDefaultSchema()->ReadViews()->FindByName(u"DiverNames", false), nullptr);
  Pool->DropFunction(u"Double");
  EXPECT_EQ(Pool->ReadCatalog()->ReadDefaultSchema()->ReadFunctions()->FindByName(u"Double", false), nullptr);
  EXPECT_EQ(Pool->FindSchema(u""), Pool->ReadCatalog()->ReadDefaultSchema());
  EXPECT_EQ(ErrorCodeOf([&] { Pool->FindSchema(u"Nowhere"); }), 401);
}

TEST_F(DdlObjects, TriggerPositionsAndSwitchesThatStayInMemory) {
  // A Position of 0 leaves the trigger where the Begin put it, while any other value is written
  // together with the flag that marks it as changed. Positions outside the list are drawn in:
  // after Middle, -3 puts First in front and 99 puts Last at the end, giving First, Middle, Last.
  auto create = [&](KStringView Name, int32_t Position) {
    TKDBBaseTable* table = nullptr;
    TKDBTrigger* trigger = Pool->BeginCreateTrigger(u"Divers", table, KString(Name));
    try {
      trigger->WriteActionTime(TriggerTimeBefore);
      trigger->WriteActionType(TriggerTypeInsert);
      trigger->ReadDefinition()->WriteExpression(u"TRIGGER \"" + KString(Name) + u"\"\r\nBEGIN\r\nEND");
      if (Position != 0) {
        trigger->WritePosition(Position);
        trigger->WritePositionChanged(true);
      }
      Pool->EndCreateTrigger(table, trigger);
    } catch (...) {
      Pool->CancelCreateTrigger(table, trigger);
      throw;
    }
  };
  create(u"Middle", 0);
  create(u"First", -3);
  create(u"Last", 99);
  // A disabled trigger is written with a dash behind its name, so one text shows both the order
  // and the switches.
  auto names = [&](TKDBLocalDatabaseManager& Database) {
    std::string text;
    auto* table = static_cast<TKDBBaseTable*>(
        Database.ReadCatalog()->ReadDefaultSchema()->ReadTables()->FindByName(u"Divers", true));
    for (TKDBConfigObject* item : table->ReadTriggers()->Items())
      text += ToUtf8(item->ReadName()) + (static_cast<TKDBTrigger*>(item)->ReadEnabled() ? "" : "-") + ";";
    return text;
  };
  EXPECT_EQ(names(*Pool), "First;Middle;Last;");

  std::string before = CatalogFile();
  Pool->DisableTriggers(u"Divers");
  Pool->DisableDefaults(u"Divers");
  EXPECT_EQ(names(*Pool), "First-;Middle-;Last-;");
  EXPECT_FALSE(Table(u"Divers")->ReadDefaultsEnabled());
  EXPECT_TRUE(CatalogFile() == before) << "a switch reached the catalog file";
  TKDBLocalDatabaseManager* other = Open(NewSession());
  EXPECT_EQ(names(*other), "First;Middle;Last;");
  Pool->EnableTrigger(u"Divers", u"Middle");
  EXPECT_EQ(names(*Pool), "First-;Middle;Last-;");
  EXPECT_EQ(ErrorCodeOf([&] { Pool->EnableTrigger(u"Divers", u"Nothing"); }), 401);

  Pool->RenameTrigger(u"Divers", u"Last", u"Final");
  Pool->DropTrigger(u"Divers", u"First");
  // The rename and the drop are written to the catalog, the switches are not: Final is disabled in
  // Pool's session, yet a new session reads it without the dash.
  EXPECT_EQ(names(*Open(NewSession())), "Middle;Final;");
}

}  // namespace
}  // namespace kdb::testing
