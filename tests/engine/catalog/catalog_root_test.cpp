// The catalog root: ids, format version, Modified flag, the built-in schemas, the stored body of
// the catalog file in every version it may carry, refusal of corrupt bodies, and lock slots.
#include "tests/engine/catalog/catalog_fakes.h"

namespace kdb::testing {
namespace {

// Currency 2.05 and 2.03 as stored: fixed point with four decimals, 8 bytes little-endian.
constexpr std::initializer_list<uint8_t> Version205 = {0x14, 0x50, 0, 0, 0, 0, 0, 0};
// The low byte comes first, so 4C 4F reads as 0x4F4C = 20300, and dividing by 10000 gives 2.03.
constexpr std::initializer_list<uint8_t> Version203 = {0x4C, 0x4F, 0, 0, 0, 0, 0, 0};
// 0x5078 = 20600, which is 2.06 and so one step above KDBCatalogVersion, the 2.05 that a current
// catalog saves.
constexpr std::initializer_list<uint8_t> Version206 = {0x78, 0x50, 0, 0, 0, 0, 0, 0};

// The stored Default schema: base fields, attributes from 2.04 on, the owner and no grants,
// then four empty lists.
Bytes& DefaultSchema(Bytes& Out, bool WithAttributes = true) {
  // The leading 4 is the id a new catalog gives its Default schema. Bytes are appended to Out, so
  // a caller writes the version, last id and schema count first.
  Out.Int(4).Str("Default").Str("Default Schema").Bool(false).Bool(false);
  // Without this string the owner follows the two flags directly. The flag must match the version
  // written in front: a reader expecting attributes would take "System" for them and misread
  // everything after it.
  if (WithAttributes) Out.Str("");
  Out.Str("System").Int(0);
  // Four zero counts, for tables, views, procedures and functions in the order in which a schema
  // stores its lists.
  return Out.Int(0).Int(0).Int(0).Int(0);
}

using CatalogRoot = CatalogFixture;

// The ids checked here are 1 for the catalog, 3 for Information and 4 for Default. The last id is
// therefore already 4, and the first object added in the other tests gets 5.
TEST_F(CatalogRoot, NewCatalogHoldsInformationAndDefaultSchemasAndHasHandedOutIdsUpToFour) {
  EXPECT_EQ(Catalog.ReadID(), 1);
  EXPECT_EQ(Catalog.ReadLastID(), 4);
  EXPECT_TRUE(Catalog.ReadModified()) << "adding the built-in schemas draws ids";
  TKDBSchemas* schemas = Catalog.ReadSchemas();
  // Stops the test when the count is wrong, because the next lines index the list at 0 and 1.
  ASSERT_EQ(schemas->ReadCount(), 2);
  EXPECT_EQ(schemas->GetSchema(0), Catalog.ReadInformationSchema());
  EXPECT_EQ(schemas->GetSchema(1), Catalog.ReadDefaultSchema());
  EXPECT_EQ(Catalog.ReadInformationSchema()->ReadName(), u"Information");
  EXPECT_EQ(Catalog.ReadInformationSchema()->ReadDescription(), u"Information Schema");
  EXPECT_TRUE(Catalog.ReadInformationSchema()->ReadSystemObject());
  EXPECT_EQ(Catalog.ReadInformationSchema()->ReadID(), 3);
  EXPECT_EQ(Catalog.ReadDefaultSchema()->ReadDescription(), u"Default Schema");
  EXPECT_FALSE(Catalog.ReadDefaultSchema()->ReadSystemObject());
  EXPECT_EQ(Catalog.ReadDefaultSchema()->ReadID(), 4);
  EXPECT_EQ(Catalog.ReadTypeName(), u"catalog");
  EXPECT_FALSE(Catalog.ReadNameRequired());
}

TEST_F(CatalogRoot, NewCatalogSavesVersionLastIdAndOnlyTheDefaultSchema) {
  // The version is set first because Save writes the version the catalog carries, and the expected
  // bytes start with 2.05.
  Catalog.WriteVersion(KDBCatalogVersion);
  TKDBMemoryStream stream(CharacterSetUnicode);
  Catalog.Save(stream, false);
  Bytes expected;
  // Last id 4, then a schema count of 1. The catalog holds two schemas, but the built-in
  // Information schema is neither counted nor written.
  expected.Raw(Version205).Int(4).Int(1);
  DefaultSchema(expected);
  EXPECT_EQ(StreamBytes(stream), expected.Get());
  EXPECT_FALSE(Catalog.ReadModified()) << "saving clears the flag";
}

TEST_F(CatalogRoot, CrcFormLeavesOutIdsDescriptionsAndAttributes) {
  Catalog.WriteVersion(KDBCatalogVersion);
  TKDBMemoryStream stream(CharacterSetUnicode);
  Catalog.Save(stream, true);
  Bytes expected;
  // Compared with the full form, the schema loses its id, description, attributes, owner, grant
  // count and one of its two flags. The catalog's own version and last id stay in, so two catalogs
  // with equal schemas but different last ids give different bytes.
  expected.Raw(Version205).Int(4).Int(1).Str("Default").Bool(false).Int(0).Int(0).Int(0).Int(0);
  EXPECT_EQ(StreamBytes(stream), expected.Get());
}

TEST_F(CatalogRoot, LoadRestoresVersionAndLastIdAndClearsModified) {
  Bytes stored;
  // The last id 41 is far above the one stored schema id, 4. A loader that worked out the last id
  // from the objects it read would end at 4 and hand out ids again that had already been used.
  stored.Raw(Version205).Int(41).Int(1);
  DefaultSchema(stored);
  Catalog.Load(*stored.Stream());
  EXPECT_EQ(Catalog.ReadVersion(), KDBCatalogVersion);
  EXPECT_EQ(Catalog.ReadLastID(), 41);
  EXPECT_FALSE(Catalog.ReadModified());
  // Drawing an id changes the stored last id, so GetNextID sets Modified even though no object was
  // added.
  EXPECT_EQ(Catalog.GetNextID(), 42);
  EXPECT_TRUE(Catalog.ReadModified());
}

TEST_F(CatalogRoot, OlderCatalogLoadsWithoutTheFieldsItsVersionLacked) {
  // 2.03 stored no attributes; every object below reads at the stored version.
  Bytes stored;
  stored.Raw(Version203).Int(5).Int(1);
  // The attributes string is left out to match version 2.03.
  DefaultSchema(stored, false);
  Catalog.Load(*stored.Stream());
  EXPECT_EQ(Catalog.ReadVersion(), Currency::FromRaw(20300));
  // The schema answers with the version of the catalog that holds it, which is how nested objects
  // know which fields to expect.
  EXPECT_EQ(Catalog.ReadDefaultSchema()->ReadConfigVersion(), Currency::FromRaw(20300));
  // The body holds one schema, yet the count is 2: the Information schema is never stored and has
  // to survive a load.
  EXPECT_EQ(Catalog.ReadSchemas()->ReadCount(), 2);
  EXPECT_EQ(Catalog.ReadDefaultSchema()->ReadName(), u"Default");
}

TEST_F(CatalogRoot, NewerVersionIsRefused) {
  Bytes stored;
  // Apart from its version the body is well formed, so the version alone causes the refusal.
  stored.Raw(Version206).Int(4).Int(1);
  DefaultSchema(stored);
  EKDBException error = CaughtError([&] { Catalog.Load(*stored.Stream()); });
  EXPECT_EQ(error.ErrorCode(), 100);
  // Looks for the sentence inside the message, so other text around it does not matter.
  EXPECT_NE(error.ErrorMsg().find(u"The object has been updated by a newer version of the engine"),
            KString::npos)
      << ToUtf8(error.ErrorMsg());
}

TEST_F(CatalogRoot, CorruptBodiesRaiseMetadataErrors) {
  Bytes whole;
  whole.Raw(Version205).Int(4).Int(1);
  DefaultSchema(whole);
  // A reference into whole, which must stay alive and unchanged while the loop cuts prefixes from
  // it.
  const std::vector<uint8_t>& bytes = whole.Get();
  // Every cut-short body fails cleanly.
  for (size_t length : {size_t{0}, size_t{5}, size_t{12}, size_t{15}, size_t{20}, bytes.size() - 1}) {
    // Uses a fresh catalog per length, so a failed load cannot influence the next one. Length 5
    // ends inside the 8-byte version, and the last length lacks just the final byte of the fourth
    // list count.
    TKDBCatalog catalog(&Config);
    TKDBMemoryStream stream(CharacterSetUnicode);
    stream.Write(bytes.data(), static_cast<int32_t>(length));
    // Writing leaves the position at the end, so the stream is rewound before the load reads it.
    stream.WritePosition(0);
    EKDBException error = CaughtError([&] { catalog.Load(stream); });
    EXPECT_EQ(error.ErrorCode(), 100) << "cut at " << length;
  }
  // A schema count beyond the bytes that follow.
  Bytes huge;
  huge.Raw(Version205).Int(4).Int(1000000);
  EXPECT_EQ(CaughtError([&] { Catalog.Load(*huge.Stream()); }).ErrorCode(), 100);
  Bytes negative;
  // A negative count ends in the same error 100 as a count that runs past the data.
  negative.Raw(Version205).Int(4).Int(-1);
  EXPECT_EQ(CaughtError([&] { Catalog.Load(*negative.Stream()); }).ErrorCode(), 100);
}

TEST_F(CatalogRoot, BodyWithoutTheDefaultSchemaIsRefusedAndTheCatalogStaysWhole) {
  Bytes stored;
  // A schema count of 0 is readable in itself; the body is refused because a catalog cannot do
  // without its Default schema.
  stored.Raw(Version205).Int(4).Int(0);
  EKDBException error = CaughtError([&] { Catalog.Load(*stored.Stream()); });
  EXPECT_EQ(error.ErrorCode(), 100);
  // The failed load must leave the earlier Default schema in place. The assertion also guards the
  // dereference on the next line.
  ASSERT_NE(Catalog.ReadDefaultSchema(), nullptr);
  EXPECT_EQ(Catalog.ReadDefaultSchema()->ReadName(), u"Default");
  EXPECT_EQ(Catalog.ReadSchemas()->ReadCount(), 2);

  // A Default schema stored under another id takes the place of the old one.
  Bytes renumbered;
  // Last id 9, one schema, and that schema has id 9 instead of the usual 4. The layout is
  // otherwise the one DefaultSchema writes, and the load runs on the same catalog that has just
  // refused a body.
  renumbered.Raw(Version205)
      .Int(9)
      .Int(1)
      .Int(9)
      .Str("Default")
      .Str("Default Schema")
      .Bool(false)
      .Bool(false);
  renumbered.Str("").Str("System").Int(0).Int(0).Int(0).Int(0).Int(0);
  Catalog.Load(*renumbered.Stream());
  EXPECT_EQ(Catalog.ReadDefaultSchema()->ReadID(), 9);
  // Both ways to reach the schema have to agree after the replacement, with Information still at
  // position 0.
  EXPECT_EQ(Catalog.ReadSchemas()->GetSchema(1), Catalog.ReadDefaultSchema());
}

TEST_F(CatalogRoot, SaveAndLoadKeepTablesViewsAndRoutinesOfTheDefaultSchema) {
  AddTable(u"Scores");
  AddView(u"Leaders", u"SELECT * FROM Scores", false);
  AddRoutine(u"Total", true);
  AddRoutine(u"Reset", false);
  Catalog.WriteVersion(KDBCatalogVersion);
  TKDBMemoryStream stream(CharacterSetUnicode);
  Catalog.Save(stream, false);

  TKDBCatalog copy(&Config);
  // The factories must be in place before Load: a list that cannot make items fails on the first
  // stored one.
  InstallFactories(copy.ReadDefaultSchema());
  stream.WritePosition(0);
  copy.Load(stream);
  TKDBSchema* schema = copy.ReadDefaultSchema();
  EXPECT_EQ(schema->ReadTables()->ReadCount(), 1);
  EXPECT_EQ(schema->ReadViews()->ReadCount(), 1);
  EXPECT_EQ(schema->ReadFunctions()->ReadCount(), 1);
  EXPECT_EQ(schema->ReadProcedures()->ReadCount(), 1);
  // One table and one view give 2 virtual tables, and one function and one procedure give 2
  // routines. Neither combined list is in the stream.
  EXPECT_EQ(schema->ReadVirtualTables()->ReadCount(), 2) << "derived lists are rebuilt after the load";
  EXPECT_EQ(schema->ReadRoutines()->ReadCount(), 2);
  EXPECT_EQ(copy.ReadLastID(), Catalog.ReadLastID());
  // Stored ids are kept, not drawn anew, so an id refers to the same object in both catalogs.
  EXPECT_EQ(schema->ReadTables()->GetObject(0)->ReadID(),
            Catalog.ReadDefaultSchema()->ReadTables()->GetObject(0)->ReadID());
  EXPECT_TRUE(copy.Compare(&Catalog, true));
  // Rebuilding the derived lists during the load must not leave the copy marked as changed.
  EXPECT_FALSE(copy.ReadModified());
}

TEST_F(CatalogRoot, IdsComeFromTheCatalogAndWrapAfterTheLargestInteger) {
  FakeTable* first = AddTable(u"A");
  FakeTable* second = AddTable(u"B");
  // Each table, then its row-id column, draws the next id of the catalog.
  EXPECT_EQ(first->ReadID(), 5);
  EXPECT_EQ(first->ReadColumnList()->GetObject(0)->ReadID(), 6);
  EXPECT_EQ(second->ReadID(), 7);
  // The second table took 7 and its row-id column 8, so two tables move the counter from 4 to 8.
  EXPECT_EQ(Catalog.ReadLastID(), 8);

  Bytes stored;
  // 2147483647 is the largest 32-bit signed integer, so adding 1 would overflow. The counter goes
  // on at 1 and skips 0, the id of an object that has not been given one.
  stored.Raw(Version205).Int(2147483647).Int(1);
  DefaultSchema(stored);
  TKDBCatalog catalog(&Config);
  catalog.Load(*stored.Stream());
  EXPECT_EQ(catalog.GetNextID(), 1);
}

TEST_F(CatalogRoot, ModifiedFollowsStoredObjectsOnly) {
  // A new catalog is already marked, so the flag is cleared here and again before later steps;
  // each expectation then speaks for the change just made.
  Catalog.WriteModified(false);
  FakeTable* table = AddTable(u"Scores");
  EXPECT_TRUE(Catalog.ReadModified());
  Catalog.WriteModified(false);
  table->WriteDescription(u"all scores");
  EXPECT_TRUE(Catalog.ReadModified()) << "a stored table marks its catalog";
  EXPECT_TRUE(table->ReadModified()) << "and reads the catalog's flag";

  Catalog.WriteModified(false);
  // Both adding the table to the temporary list and changing its description must leave the flag
  // clear.
  FakeTable* temporary = AddTable(u"Work", Catalog.ReadDefaultSchema()->ReadTemporaryTables());
  temporary->WriteDescription(u"scratch");
  EXPECT_FALSE(Catalog.ReadModified()) << "temporary objects never mark the catalog";

  // This table knows the catalog but has no parent list, which shows that the list, not the
  // catalog pointer, decides whether a change counts.
  FakeTable loose(&Config, nullptr, &Catalog);
  loose.WriteDescription(u"in no list");
  EXPECT_FALSE(Catalog.ReadModified()) << "nor do objects outside a list";

  Catalog.WriteVersion(Currency::FromRaw(20400));
  EXPECT_TRUE(Catalog.ReadModified());
  Catalog.WriteModified(false);
  // Writes the same 2.04 a second time; the setter has to compare before it marks.
  Catalog.WriteVersion(Currency::FromRaw(20400));
  EXPECT_FALSE(Catalog.ReadModified()) << "an unchanged version marks nothing";
}

TEST_F(CatalogRoot, CatalogObjectsWithoutCatalogHaveNoVersionAndKeepTheirIds) {
  TKDBCatalogObject object(&Config, nullptr);
  // Ids come from the catalog's counter. With no catalog to ask, the call changes nothing and the
  // id stays 0.
  object.AssignNewID();
  EXPECT_EQ(object.ReadID(), 0);
  EXPECT_EQ(object.ReadConfigVersion(), Currency{});
  EXPECT_FALSE(object.ReadModified());

  TKDBCatalogObjects list(&Config, nullptr);
  // A list without a catalog keeps the version and character set written to it.
  list.WriteCatalogVersion(Currency::FromRaw(20300));
  list.WriteCatalogCharacterSet(CharacterSetUnicode);
  EXPECT_EQ(list.ReadCatalogVersion(), Currency::FromRaw(20300));
  EXPECT_EQ(list.ReadConfigCharacterSet(), CharacterSetUnicode);
  TKDBCatalogObjects inCatalog(&Config, &Catalog);
  // The version is written after the list was made, so the list has to ask its catalog on each
  // read instead of keeping a copy from construction.
  Catalog.WriteVersion(Currency::FromRaw(20400));
  EXPECT_EQ(inCatalog.ReadCatalogVersion(), Currency::FromRaw(20400));
  EXPECT_EQ(inCatalog.ReadCatalogCharacterSet(), CharacterSetUnicode);
}

TEST_F(CatalogRoot, LockSpaceIsTheDatabaseLockFilesCatalogRange) {
  // The transaction lock takes the single position 8192. Read and write locks share the 4096
  // positions from 8193 to 12288, so the two ranges touch but do not overlap.
  EXPECT_EQ(Catalog.GetLockSpaceOffset(ltTransaction), 8192);
  EXPECT_EQ(Catalog.GetLockSpaceRange(ltTransaction), 1);
  EXPECT_EQ(Catalog.GetLockIndex(ltTransaction), 1);
  for (TKDBLockType type : {ltRead, ltWrite}) {
    EXPECT_EQ(Catalog.GetLockSpaceOffset(type), 8193);
    EXPECT_EQ(Catalog.GetLockSpaceRange(type), 4096);
    EXPECT_EQ(Catalog.GetLockIndex(type), 2);
  }
  // A range of 0 means that this lock type has no positions for the catalog.
  EXPECT_EQ(Catalog.GetLockSpaceRange(ltShared), 0);
}

TEST_F(CatalogRoot, NewLockSlotsAreTheLowestFreeOnesAmongTablesAndViewsOrRoutines) {
  // Slots start at 1, so an empty catalog yields 1 and not 0.
  EXPECT_EQ(Catalog.GetNewVirtualTableLockSlot(), 1);
  AddTable(u"A")->LockSlot = 1;
  AddTable(u"B")->LockSlot = 3;
  // The view fills the gap between slots 1 and 3. Had views not been counted, the next call would
  // return 2, already in use, instead of 4.
  AddView(u"V", u"SELECT * FROM A", false)->LockSlot = 2;
  EXPECT_EQ(Catalog.GetNewVirtualTableLockSlot(), 4);
  // Slot 1 is also held by table A. Routines are numbered apart from tables and views, so this is
  // no clash, and with 1 and 3 taken the lowest free routine slot is 2.
  AddRoutine(u"F", true)->LockSlot = 1;
  AddRoutine(u"P", false)->LockSlot = 3;
  EXPECT_EQ(Catalog.GetNewRoutineLockSlot(), 2);
}

TEST_F(CatalogRoot, AssignCopiesVersionIdsAndSchemasAndValidates) {
  AddTable(u"Scores");
  TKDBCatalog copy(&Config);
  // The copy makes its own table objects during Assign, so it needs the factories first.
  InstallFactories(copy.ReadDefaultSchema());
  copy.Assign(&Catalog, true);
  EXPECT_EQ(copy.ReadVersion(), Catalog.ReadVersion());
  EXPECT_EQ(copy.ReadLastID(), Catalog.ReadLastID());
  EXPECT_EQ(copy.ReadDefaultSchema()->ReadTables()->ReadCount(), 1);
  EXPECT_TRUE(copy.Compare(&Catalog, true));
  // The two catalogs compared equal just before, so the version alone makes this comparison fail.
  copy.WriteVersion(Currency::FromRaw(20400));
  EXPECT_FALSE(copy.Compare(&Catalog, true));
  Catalog.Validate();
}

TEST_F(CatalogRoot, TemporaryFlagsReachTheDefaultSchema) {
  Catalog.WriteTemporary(true);
  EXPECT_TRUE(Catalog.ReadDefaultSchema()->ReadTemporary());
  // The flag travels two levels, from the catalog to the schema and on to the schema's list.
  EXPECT_TRUE(Catalog.ReadDefaultSchema()->ReadTables()->ReadTemporary());
  Catalog.WriteTemporaryForSession(true);
  EXPECT_TRUE(Catalog.ReadDefaultSchema()->ReadTemporaryForSession());
}

}  // namespace
}  // namespace kdb::testing
