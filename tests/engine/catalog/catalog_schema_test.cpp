// Schemas: the stored lists in their fixed order, the derived lists, one name space for tables
// and views with its limit, flags, locks and transactions passed to the transaction tables,
// privileged lookups, the schema's selection and the shape of the "Schema" system table.
#include "engine/catalog/kdbconfig_user.h"
#include "tests/engine/catalog/catalog_fakes.h"

namespace kdb::testing {
namespace {

// Tests run against the Default schema of a new catalog, whose last id is 4, so the first object
// added gets id 5. The helpers give the expected bytes of a plain object and the names in a list.
class Schemas : public CatalogFixture {
 protected:
  TKDBSchema* Default() { return Catalog.ReadDefaultSchema(); }

  // The stored form of one schema object made by the fixture (no grants).
  static Bytes& StoredObject(Bytes& Out, int32_t ID, const std::string& Name) {
    // The fields are id, name, description, two flags, attributes, owner and grant count, the same
    // base layout the schema itself starts with. It fits objects that store nothing beyond these
    // fields.
    return Out.Int(ID).Str(Name).Str("").Bool(false).Bool(false).Str("").Str("System").Int(0);
  }

  // Keeps the list's order, so comparing the result checks the order as well as the content.
  static std::vector<std::string> Names(TKDBConfigObjects* List) {
    std::vector<std::string> names;
    for (TKDBConfigObject* item : List->Items()) names.push_back(ToUtf8(item->ReadName()));
    return names;
  }
};

TEST_F(Schemas, SaveWritesTablesViewsProceduresAndFunctionsInThatOrder) {
  // Added in another order than they are stored.
  AddRoutine(u"F", true);
  // Ids follow the order of adding: F gets 5, P 6, V 7 and T 8. The stored order is T, V, P, F, so
  // the ids run backwards in the expected bytes.
  AddRoutine(u"P", false);
  AddObject(u"V", Default()->ReadViews());
  AddObject(u"T", Default()->ReadTables());
  TKDBMemoryStream stream(CharacterSetUnicode);
  Default()->Save(stream, false);
  Bytes expected;
  expected.Int(4).Str("Default").Str("Default Schema").Bool(false).Bool(false).Str("").Str("System").Int(0);
  // Int returns the buffer it appended to, so the list's count of 1 goes in just before its single
  // object.
  StoredObject(expected.Int(1), 8, "T");
  StoredObject(expected.Int(1), 7, "V");
  StoredObject(expected.Int(1), 6, "P");
  StoredObject(expected.Int(1), 5, "F");
  EXPECT_EQ(StreamBytes(stream), expected.Get());

  TKDBMemoryStream crc(CharacterSetUnicode);
  Default()->Save(crc, true);
  Bytes expectedCrc;
  expectedCrc.Str("Default").Bool(false);
  // In the CRC form an object shrinks to its name and one flag, while the list counts remain.
  for (const char* name : {"T", "V", "P", "F"}) expectedCrc.Int(1).Str(name).Bool(false);
  EXPECT_EQ(StreamBytes(crc), expectedCrc.Get());
}

TEST_F(Schemas, TemporaryAndRunTimeListsAreNeverSaved) {
  // Work exists in the temporary list alone, whereas T below is in the stored list and in two
  // run-time lists at once. After the reload T must turn up once, and Work not at all.
  AddTable(u"Work", Default()->ReadTemporaryTables());
  FakeTable* table = AddTable(u"T");
  Default()->ReadTransactionTables()->Add(table);
  Default()->ReadBatchTables()->Add(table);
  TKDBMemoryStream stream(CharacterSetUnicode);
  Default()->Save(stream, false);
  // Shares the catalog with the saved schema, so it reads at the same version that Save used.
  TKDBSchema copy(&Config, &Catalog);
  InstallFactories(&copy);
  stream.WritePosition(0);
  copy.Load(stream);
  EXPECT_EQ(Names(copy.ReadTables()), std::vector<std::string>{"T"});
  EXPECT_EQ(copy.ReadTemporaryTables()->ReadCount(), 0);
  EXPECT_EQ(copy.ReadTransactionTables()->ReadCount(), 0);
  EXPECT_EQ(copy.ReadBatchTables()->ReadCount(), 0);
  EXPECT_EQ(stream.ReadPosition(), stream.ReadSize()) << "the load reads exactly what was saved";
}

TEST_F(Schemas, StoredItemsOfAListThatMakesNoItemsCannotBeRead) {
  AddObject(u"T", Default()->ReadTables());
  TKDBMemoryStream stream(CharacterSetUnicode);
  Default()->Save(stream, false);
  // No factories are installed on this schema. The stored table count is 1, and Load has to raise
  // an error because it can neither build the item nor skip it without losing its place.
  TKDBSchema bare(&Config, &Catalog);
  stream.WritePosition(0);
  EXPECT_EQ(CaughtError([&] { bare.Load(stream); }).ErrorCode(), 100);
}

TEST_F(Schemas, DerivedListsHoldTablesThenViewsAndFunctionsThenProcedures) {
  // The view comes first and T2 last, so a derived list that just followed the order of adding
  // would give V1, T1, T2. The expected result groups by kind and keeps the order of adding inside
  // a kind.
  AddObject(u"V1", Default()->ReadViews());
  AddObject(u"T1", Default()->ReadTables());
  AddRoutine(u"P1", false);
  AddRoutine(u"F1", true);
  FakeTable* t2 = AddObject(u"T2", Default()->ReadTables());
  EXPECT_EQ(Names(Default()->ReadVirtualTables()), (std::vector<std::string>{"T1", "T2", "V1"}));
  EXPECT_EQ(Names(Default()->ReadRoutines()), (std::vector<std::string>{"F1", "P1"}));
  // Remove gives up the table without freeing it, which is why the test deletes it. The removal
  // comes first so that neither the list nor the derived list keeps a pointer to a freed object.
  Default()->ReadTables()->Remove(t2);
  delete t2;
  EXPECT_EQ(Names(Default()->ReadVirtualTables()), (std::vector<std::string>{"T1", "V1"}));
}

TEST_F(Schemas, TablesAndViewsShareOneNameSpace) {
  AddObject(u"Scores", Default()->ReadTables());
  std::unique_ptr<TKDBConfigObject> view = Default()->ReadViews()->GetNewObject();
  // Differs from the table's name in case only, so the refusal shows that names are matched
  // without regard to case.
  view->WriteName(u"SCORES");
  // Passes a bare pointer, since ownership stays with the unique_ptr when Add refuses the object.
  EKDBException error = CaughtError([&] { Default()->ReadViews()->Add(view.get()); });
  EXPECT_EQ(error.ErrorCode(), 400);
  // The message gives the existing object's kind and spelling, "table Scores", not those of the
  // refused view SCORES.
  EXPECT_EQ(ToUtf8(error.ErrorMsg()), "The table Scores already exists in the schema Default");
  EXPECT_EQ(Default()->ReadViews()->ReadCount(), 0) << "the refused view stays with its maker";

  // The same rule the other way round: here the view exists first and the table is refused.
  FakeTable* board = AddObject(u"Board", Default()->ReadViews());
  std::unique_ptr<TKDBConfigObject> table = Default()->ReadTables()->GetNewObject();
  table->WriteName(u"Board");
  EXPECT_EQ(CaughtError([&] { Default()->ReadTables()->Add(table.get()); }).ErrorCode(), 400);

  // Renaming into the other kind's name is refused as well; its own name is fine.
  EXPECT_EQ(CaughtError([&] { Default()->ReadViews()->CheckRename(board, u"scores"); }).ErrorCode(), 400);
  // The check must leave out the object being renamed, or keeping its own name would count as a
  // duplicate. Leaders, below, is simply free. Both calls pass by raising nothing.
  Default()->ReadViews()->CheckRename(board, u"Board");
  Default()->ReadViews()->CheckRename(board, u"Leaders");
}

TEST_F(Schemas, TablesAndViewsTogetherStayBelowTheLockSlotCount) {
  // 4094 tables and one view make 4095 objects, which is still accepted. The next one would be
  // number 4096 and is refused, so the 4096 in the message is the bound the total stays below. The
  // view is in the mix to show that both kinds count together.
  for (int32_t index = 0; index < 4094; ++index) AddObject(u"T" + IntToKStr(index), Default()->ReadTables());
  AddObject(u"V", Default()->ReadViews());
  std::unique_ptr<TKDBConfigObject> last = Default()->ReadTables()->GetNewObject();
  last->WriteName(u"Last");
  EKDBException error = CaughtError([&] { Default()->ReadTables()->Add(last.get()); });
  EXPECT_EQ(error.ErrorCode(), 405);
  EXPECT_EQ(ToUtf8(error.ErrorMsg()),
            "The maximum number of table or views in the schema Default has been reached (4096)");
  EXPECT_EQ(Default()->ReadVirtualTables()->ReadCount(), 4095);
}

TEST_F(Schemas, FlagsReachTheStoredListsButNotTheTemporaryTables) {
  // The Information schema is the system one of the two built-in schemas, so its flag is already
  // set and should show up in the stored lists.
  TKDBSchema* schema = Catalog.ReadInformationSchema();
  for (TKDBSchemaList* list :
       {schema->ReadTables(), schema->ReadViews(), schema->ReadProcedures(), schema->ReadFunctions()})
    EXPECT_TRUE(list->ReadSystemObject()) << ToUtf8(list->ReadTypeName());
  EXPECT_FALSE(schema->ReadTemporaryTables()->ReadSystemObject());
  Default()->WriteTemporaryForSession(true);
  EXPECT_TRUE(Default()->ReadViews()->ReadTemporaryForSession());
  // The temporary lists keep their own flag even when the schema around them changes.
  EXPECT_FALSE(Default()->ReadTemporaryViews()->ReadTemporaryForSession());
}

TEST_F(Schemas, WriteAndTransactionLocksReachTheTransactionTables) {
  FakeTable* inTransaction = AddTable(u"A");
  FakeTable* outside = AddTable(u"B");
  // Membership in this list decides which tables follow the schema. B is left out as the
  // counterexample.
  Default()->ReadTransactionTables()->Add(inTransaction);
  // This read lock is not released in the test, so the write and transaction locks below are taken
  // and released while it is held. The check after Unlock therefore asks about that one type.
  Default()->Lock(ltRead);
  EXPECT_TRUE(Default()->Locked(ltRead));
  EXPECT_FALSE(inTransaction->Locked(ltRead)) << "read locks stay with the schema";
  for (TKDBLockType type : {ltWrite, ltTransaction}) {
    Default()->Lock(type);
    EXPECT_TRUE(inTransaction->Locked(type));
    EXPECT_FALSE(outside->Locked(type));
    Default()->Unlock(type);
    EXPECT_FALSE(inTransaction->Locked(type));
    EXPECT_FALSE(Default()->Locked(type));
  }
  Default()->IncTransactionLockCount();
  // The count is passed on in step with the schema's own, so a matching decrement has to bring it
  // back to 0.
  EXPECT_EQ(inTransaction->ReadTransactionLockCount(), 1);
  Default()->DecTransactionLockCount();
  EXPECT_EQ(inTransaction->ReadTransactionLockCount(), 0);
  Default()->StartTransaction();
  EXPECT_TRUE(inTransaction->ReadObjectState().Contains(osInTransaction));
  EXPECT_FALSE(outside->ReadObjectState().Contains(osInTransaction));
  // Ending the transaction must clear the state on the table as well as on the schema; a table
  // left marked would still count as being in a transaction.
  Default()->EndTransaction();
  EXPECT_FALSE(inTransaction->ReadObjectState().Contains(osInTransaction));
  EXPECT_FALSE(Default()->ReadObjectState().Contains(osInTransaction));
}

TEST_F(Schemas, LookupsHideWhatTheUserMayNotSee) {
  std::unique_ptr<TKDBConfigObject> item = Config.ReadUsers()->GetNewObject();
  item->WriteName(u"Diver");
  // The list takes ownership of the user and Add returns the pointer, so diver stays valid after
  // the move.
  auto* diver = static_cast<TKDBUser*>(Config.ReadUsers()->Add(std::move(item)));
  FakeTable* scores = AddTable(u"Scores");
  EKDBException error =
      CaughtError([&] { Catalog.FindVirtualTable(Default(), u"Scores", diver, true, false); });
  EXPECT_EQ(ToUtf8(error.ErrorMsg()), "The table or view Scores does not exist in the schema Default");
  // With the check off, the same lookup succeeds for the same user.
  EXPECT_EQ(Catalog.FindVirtualTable(Default(), u"Scores", diver, false, false), scores);
  scores->GrantPrivilege(Config.ReadSystemUser(), diver, 0);
  EXPECT_EQ(Catalog.FindVirtualTable(Default(), u"Scores", diver, true, false), scores);
  // With no user given, the table is found even with the check on, and "scores" matches Scores
  // despite the different case.
  EXPECT_EQ(Catalog.FindTable(Default(), u"scores", nullptr, true, false), scores);

  // Temporary tables come first, whatever the user may see.
  FakeTable* work = AddTable(u"Scores", Default()->ReadTemporaryTables());
  EXPECT_EQ(Catalog.FindVirtualTable(Default(), u"Scores", diver, true, true), work);
  EXPECT_EQ(Catalog.FindTable(Default(), u"Scores", diver, true, true), work);
  EXPECT_EQ(Catalog.FindVirtualTable(Default(), u"Scores", diver, true, false), scores);
}

TEST_F(Schemas, SelectionHoldsTablesViewsFunctionsAndProceduresAndMakesMatchingObjects) {
  AddRoutine(u"P", false);
  AddRoutine(u"F", true);
  AddObject(u"V", Default()->ReadViews());
  FakeTable* table = AddObject(u"T", Default()->ReadTables());
  // A hidden object stays in its list but must not reach the selection.
  AddObject(u"Hidden", Default()->ReadTables())->WriteHidden(true);
  TKDBSchemaObjects* objects = Default()->ReadSchemaObjects();
  objects->FillSelection();
  // Functions come before procedures here, unlike the stored order, where procedures come first.
  EXPECT_EQ(Names(objects), (std::vector<std::string>{"T", "V", "F", "P"}));
  EXPECT_EQ(objects->GetTableName(), u"SchemaObjects");
  EXPECT_EQ(Default()->ReadSchemaDifference()->GetTableName(), u"SchemaDifference");

  std::unique_ptr<TKDBConfigObject> made = objects->CreateMatchingObject(table);
  ASSERT_NE(made, nullptr);
  // The new object gets the list of its model as parent, so it is of the right kind, and the
  // caller owns it.
  EXPECT_EQ(made->ReadParent(), Default()->ReadTables());
  EXPECT_NE(dynamic_cast<FakeTable*>(made.get()), nullptr);
  TKDBConfigObject loose(&Config);
  // Without a parent list there is nothing to say which kind to make, so the result is null and
  // not an error.
  EXPECT_EQ(objects->CreateMatchingObject(&loose), nullptr);
  // Clearing the dependencies also empties the filled selection.
  Default()->ClearDependencies();
  EXPECT_EQ(objects->ReadCount(), 0);
}

TEST_F(Schemas, AssignAndCompareCoverTheStoredLists) {
  AddTable(u"T");
  AddRoutine(u"F", true);
  TKDBSchema copy(&Config, &Catalog);
  InstallFactories(&copy);
  copy.Assign(Default(), true);
  EXPECT_EQ(Names(copy.ReadTables()), std::vector<std::string>{"T"});
  // Routines is a derived list, so Assign has to rebuild it after copying the functions.
  EXPECT_EQ(Names(copy.ReadRoutines()), std::vector<std::string>{"F"});
  EXPECT_TRUE(copy.Compare(Default(), true));
  // G is added to the source only, so one extra function is enough to break equality.
  AddRoutine(u"G", true);
  EXPECT_FALSE(copy.Compare(Default(), true));
}

TEST_F(Schemas, SchemaListShapesTheSchemaTable) {
  TKDBSchemas* schemas = Catalog.ReadSchemas();
  EXPECT_EQ(schemas->GetTableName(), u"Schema");
  EXPECT_EQ(schemas->ReadTypeName(), u"schema");
  // Records the definition as text, so the test can check columns, indexes and block size without
  // a real table.
  RecordedTable table(CharacterSetUnicode);
  schemas->BuildTable(table);
  EXPECT_EQ(table.Columns, (std::vector<std::string>{"Name 1(80) ci", "Description 3/150"}));
  EXPECT_EQ(table.Indexes, std::vector<std::string>{"Name@1"});
  EXPECT_EQ(table.BlobBlockSize, 128);
  // The schema list has no parent: its errors use the short templates.
  EXPECT_EQ(ToUtf8(CaughtError([&] { schemas->FindByName(u"Other", true); }).ErrorMsg()),
            "The schema Other does not exist");
}

}  // namespace
}  // namespace kdb::testing
