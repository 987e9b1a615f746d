// Stored tables: storage parameters, the system row-id column and primary key, the structure
// checksum, the stored form by catalog version, lock ranges and CREATE TABLE text.
#include <gtest/gtest.h>

#include <map>

#include "column_fixture.h"
#include "engine/base/kdbtypefunc.h"
#include "engine/catalog/kdbconfig_constraint.h"
#include "engine/catalog/kdbconfig_table.h"
#include "engine/catalog/kdbconfig_view.h"
#include "table_fixture.h"

namespace kdb::testing {
namespace {

// Fixture for the stored-table tests. Googletest builds a fresh one for each test, so a catalog
// version or collation hook that one test changes does not reach the next. Tables made by NewTable
// belong to the test through a unique_ptr until they are moved into a schema list, which then owns
// them.
class TableTest : public ::testing::Test {
 public:
  explicit TableTest(int32_t CharacterSet = CharacterSetAnsi) : Config(CharacterSet), Catalog(&Config) {
    // Load picks the stored layout by the catalog's version, so the fixture starts at the current
    // one. LoadsOlderCatalogVersions overwrites it before it builds its older streams.
    Catalog.WriteVersion(KDBCatalogVersion);
  }

  // A new table of the Default schema's table list, with its row-id column; not added.
  std::unique_ptr<TKDBBaseTable> NewTable(KStringView Name) {
    // The list hands back the base type, so ownership is released and taken up again as a
    // TKDBBaseTable. The expectation below shows that a table list really makes base tables.
    std::unique_ptr<TKDBConfigObject> item =
        Catalog.ReadDefaultSchema()->ReadTables()->GetNewObjectForOwner(nullptr);
    std::unique_ptr<TKDBBaseTable> table(dynamic_cast<TKDBBaseTable*>(item.release()));
    EXPECT_NE(table, nullptr);
    table->WriteName(Name);
    // Puts the row-id column at index 0, so columns added by a test start at index 1. Several
    // tests read GetColumn(0) on the strength of this.
    table->CreateSystemColumns();
    return table;
  }

  // Length stays 0 for types declared without one, such as INTEGER. The returned column belongs to
  // the table and can be altered further, as the collation tests do.
  static TKDBColumn* AddColumn(TKDBBaseTable& Table, KStringView Name, int32_t DataType, int32_t Length = 0) {
    return AddTableColumn(Table, Name, DataType, Length);
  }
  static TKDBIndex* AddIndex(TKDBBaseTable& Table, KStringView Name,
                             std::initializer_list<KStringView> Keys) {
    return AddTableIndex(Table, Name, Keys);
  }

  // Must stay declared before Catalog: members are built in declaration order and destroyed in
  // reverse, and Catalog is given the address of Config.
  SampleConfig Config;
  TKDBCatalog Catalog;
};

// Runs the same fixture over a Unicode configuration, where the default sizes are larger, for
// example an index page of 8192 instead of 4096. The minima in the expected error texts belong to
// this character set.
class UnicodeTableTest : public TableTest {
 protected:
  UnicodeTableTest() : TableTest(CharacterSetUnicode) {}
};

// Checks the concrete type behind each list first. The objects made by CreateObject are
// temporaries that die at the end of their statement and are never added, which is why the count
// at the end is 1.
TEST_F(TableTest, SchemaListsMakeTablesAndViews) {
  TKDBSchema* schema = Catalog.ReadDefaultSchema();
  for (TKDBSchemaList* list : {schema->ReadTables(), schema->ReadTemporaryTables()})
    EXPECT_NE(dynamic_cast<TKDBBaseTable*>(list->CreateObject().get()), nullptr);
  for (TKDBSchemaList* list : {schema->ReadViews(), schema->ReadTemporaryViews()})
    EXPECT_NE(dynamic_cast<TKDBView*>(list->CreateObject().get()), nullptr);
  // The catalog finds them through its table interface.
  std::unique_ptr<TKDBBaseTable> table = NewTable(u"T");
  // Add takes the ownership and returns the plain pointer, which is kept because the unique_ptr is
  // empty after the move.
  TKDBBaseTable* added = schema->ReadTables()->Add(std::move(table));
  // The table is named T and looked up as t, so this also shows that the search ignores letter
  // case.
  TKDBConfigObject* found = Catalog.FindVirtualTable(schema, u"t", nullptr, true, false);
  EXPECT_EQ(found, added);
  EXPECT_FALSE(TKDBCatalog::AsCatalogTable(found)->ReadIsView());
  EXPECT_EQ(schema->ReadVirtualTables()->ReadCount(), 1);
}

TEST_F(TableTest, DefaultsFollowTheCharacterSet) {
  struct Case {
    int32_t CharacterSet, IndexPage, BlobBlock, PublishBlock;
  };
  // The page and block sizes double from ANSI to Unicode, while the four buffer sizes and the user
  // version are the same for both. The character set goes in through the constructor, so each case
  // needs its own configuration and catalog.
  for (Case c : {Case{CharacterSetAnsi, 4096, 512, 512}, Case{CharacterSetUnicode, 8192, 1024, 1024}}) {
    SampleConfig config(c.CharacterSet);
    TKDBCatalog catalog(&config);
    TKDBBaseTable table(&config, nullptr, &catalog);
    EXPECT_EQ(table.ReadIndexPageSize(), c.IndexPage);
    EXPECT_EQ(table.ReadBlobBlockSize(), c.BlobBlock);
    EXPECT_EQ(table.ReadPublishBlockSize(), c.PublishBlock);
    EXPECT_EQ(table.ReadMaxRowBufferSize(), 32768);
    EXPECT_EQ(table.ReadMaxIndexBufferSize(), 65536);
    EXPECT_EQ(table.ReadMaxBlobBufferSize(), 32768);
    EXPECT_EQ(table.ReadMaxPublishBufferSize(), 32768);
    // Currency counts in ten-thousandths, so a raw 10000 is version 1.00, the value that the
    // CREATE TABLE text prints.
    EXPECT_EQ(table.ReadUserVersion(), Currency::FromRaw(10000));
  }
}

// Page and block sizes are rounded up to a multiple of 8: 5001 becomes 5008 and 513 becomes 520,
// while 4096 is a multiple already and stays. Buffer sizes that are too small are raised to a
// floor instead, so 1000 becomes 8192 for indexes and 10 becomes 4096 for rows.
TEST_F(TableTest, SizeWritersRoundAndClamp) {
  std::unique_ptr<TKDBBaseTable> table = NewTable(u"T");
  table->WriteIndexPageSize(5001);
  EXPECT_EQ(table->ReadIndexPageSize(), 5008);
  table->WriteIndexPageSize(4096);
  EXPECT_EQ(table->ReadIndexPageSize(), 4096);
  table->WriteBlobBlockSize(513);
  EXPECT_EQ(table->ReadBlobBlockSize(), 520);
  table->WriteMaxIndexBufferSize(1000);
  EXPECT_EQ(table->ReadMaxIndexBufferSize(), 8192);
  table->WriteMaxRowBufferSize(10);
  EXPECT_EQ(table->ReadMaxRowBufferSize(), 4096);
}

TEST_F(UnicodeTableTest, ValidateRefusesSizesBelowTheMinimaAndBadCompression) {
  std::unique_ptr<TKDBBaseTable> table = NewTable(u"T");
  // The writer rounds but does not enforce the minimum: 1024 is a multiple of 8 and is kept.
  // Validate is what refuses it, and its message names the table as well as the limit.
  table->WriteIndexPageSize(1024);
  RaisedError error = ErrorOf([&] { table->Validate(); });
  EXPECT_EQ(error.Code, 100);
  EXPECT_NE(error.Message.find("The index page size is below the minimum of 2048"), std::string::npos);
  EXPECT_NE(error.Message.find("table T"), std::string::npos);

  // The page size is put right before the next bad value goes in. Validate stops at the first
  // error it raises, so a leftover fault could hide the one under test.
  table->WriteIndexPageSize(8192);
  table->WritePublishCompression(10);
  error = ErrorOf([&] { table->Validate(); });
  EXPECT_EQ(error.Code, 100);
  EXPECT_NE(error.Message.find("The compression 10 is invalid"), std::string::npos);

  table->WritePublishCompression(9);
  // With the compression lowered to 9, the complaint is now about the block size: 64 is a multiple
  // of 8, so the writer keeps it, but it lies under the minimum of 128.
  table->WritePublishBlockSize(64);
  error = ErrorOf([&] { table->Validate(); });
  EXPECT_NE(error.Message.find("published updates log block size is below the minimum of 128"),
            std::string::npos);
}

TEST_F(TableTest, ValidateRefusesAnIndexPageSizeWhoseCountsCouldPassAWord) {
  std::unique_ptr<TKDBBaseTable> table = NewTable(u"T");
  // The maximum itself must pass: this call stands outside ErrorOf, so an error raised here would
  // fail the test.
  table->WriteIndexPageSize(MaximumIndexPageSize);
  table->Validate();
  // Adds 8 because the writer rounds up to multiples of 8, which makes 262152 the smallest size
  // above the limit of 262144 that is stored as written.
  table->WriteIndexPageSize(MaximumIndexPageSize + 8);
  RaisedError error = ErrorOf([&] { table->Validate(); });
  EXPECT_EQ(error.Code, 100);
  EXPECT_NE(error.Message.find("The index page size is above the maximum of 262144"), std::string::npos)
      << error.Message;
}

TEST_F(TableTest, RowSizeAndSystemPrimaryKey) {
  std::unique_ptr<TKDBBaseTable> table = NewTable(u"T");
  AddColumn(*table, u"Name", DataTypeCharacter, 10);
  // No key was declared, so this call supplies a hidden one over the row id. It comes before
  // Validate, so the table is validated with its key index in place.
  table->CheckForPrimaryKeyConstraint();
  table->Validate();
  TKDBColumn* rowID = table->ReadColumns()->GetColumn(0);
  EXPECT_EQ(rowID->ReadName(), KString(RowIDColumnName));
  EXPECT_TRUE(rowID->ReadHidden());
  EXPECT_EQ(rowID->ReadDataType(), DataTypeInteger);
  // Header 17, row id 5, VARCHAR(10) with its count 13: 35, rounded up to 40.
  EXPECT_EQ(table->ReadColumns()->ReadRowsetRowSize(), 35);
  EXPECT_EQ(table->ReadRowsetRowSize(), 40);

  // An assertion rather than an expectation, because the next line reads index 0 and must not run
  // on an empty list.
  ASSERT_EQ(table->ReadIndexes()->ReadCount(), 1);
  TKDBIndex* key = table->ReadIndexes()->GetIndex(0);
  EXPECT_EQ(key->ReadName(), u"__PrimaryKey");
  EXPECT_TRUE(key->ReadHidden());
  EXPECT_EQ(key->ReadIndexType(), IndexTypePrimaryKey);
  EXPECT_EQ(static_cast<TKDBIndexColumn*>(key->ReadIndexColumns()->GetObject(0))->ReadSourceColumn(), rowID);

  // A second check adds nothing; removing takes the key away once.
  table->CheckForPrimaryKeyConstraint();
  EXPECT_EQ(table->ReadIndexes()->ReadCount(), 1);
  // The result tells whether a system key was there to remove: true the first time, when the index
  // goes with it, and false the second time, when nothing is left.
  EXPECT_TRUE(table->RemoveSystemConstraint(false));
  EXPECT_EQ(table->ReadIndexes()->ReadCount(), 0);
  EXPECT_FALSE(table->RemoveSystemConstraint(false));
}

TEST_F(TableTest, ChecksumFollowsTheStructureOnly) {
  std::unique_ptr<TKDBBaseTable> table = NewTable(u"T");
  AddColumn(*table, u"Name", DataTypeCharacter, 10);
  table->CheckForPrimaryKeyConstraint();
  AddIndex(*table, u"ByName", {u"Name"});
  table->Validate();
  // SetCheckSum computes and stores the value, while ReadCheckSum only returns what was stored
  // last. A change therefore shows only after another SetCheckSum, which is why the tests call it
  // before each comparison.
  table->SetCheckSum();
  uint32_t base = table->ReadCheckSum();
  EXPECT_NE(base, 0u);

  // Neither description, lock slot nor buffer sizes are part of it.
  table->WriteDescription(u"Scores");
  table->WriteLockSlot(7);
  // 65536 differs from the default of 32768, so the setting really changes and the equal checksum
  // below means something.
  table->WriteMaxRowBufferSize(65536);
  table->SetCheckSum();
  EXPECT_EQ(table->ReadCheckSum(), base);

  // One structural change with a label for the failure message. Apply receives the fixture too,
  // because adding a column goes through its helper.
  struct Change {
    const char* What;
    std::function<void(TableTest&, TKDBBaseTable&)> Apply;
  };
  std::vector<Change> changes = {
      {"column", [](TableTest& T, TKDBBaseTable& Table) { T.AddColumn(Table, u"Extra", DataTypeInteger); }},
      {"encrypted", [](TableTest&, TKDBBaseTable& Table) { Table.WriteEncrypted(true); }},
      {"index page", [](TableTest&, TKDBBaseTable& Table) { Table.WriteIndexPageSize(8192); }},
      {"published", [](TableTest&, TKDBBaseTable& Table) { Table.WriteIsPublished(true); }},
      {"key collation",
       [](TableTest&, TKDBBaseTable& Table) {
         // Index 0 is the system primary key, made before ByName was added, so ByName is index 1.
         // Its single key column gets a collation of its own while the table column stays as it
         // was.
         static_cast<TKDBIndexColumn*>(Table.ReadIndexes()->GetIndex(1)->ReadIndexColumns()->GetObject(0))
             ->WriteCollation(5);
       }},
  };
  for (const Change& change : changes) {
    // Each change works on a fresh copy, so the effects do not pile up and one change cannot stand
    // in for another.
    std::unique_ptr<TKDBBaseTable> copy = NewTable(u"T");
    copy->Assign(table.get(), true);
    copy->SetCheckSum();
    // Proves that the copy starts from the same checksum. Without this, a copy that was incomplete
    // would pass the inequality below for the wrong reason.
    ASSERT_EQ(copy->ReadCheckSum(), base) << change.What;
    change.Apply(*this, *copy);
    copy->SetCheckSum();
    EXPECT_NE(copy->ReadCheckSum(), base) << change.What;
  }
}

// Traces the layout through its two ends. A shared range starts at 8193 + slot * 4096, which gives
// 12289 for slot 1 and 16785409 for slot 4096. That last range is 4096 long and ends at 16789504,
// one before the transaction byte of slot 1 at 16789505.
TEST_F(TableTest, LockRangesAdjoin) {
  std::unique_ptr<TKDBBaseTable> table = NewTable(u"T");
  table->WriteLockSlot(1);
  EXPECT_EQ(table->GetLockSpaceOffset(ltShared), 12289);
  EXPECT_EQ(table->GetLockSpaceRange(ltExclusive), 4096);
  // Write locks begin at 16793601, directly after the transaction byte of slot 4096 at 16793600.
  // If one group grew or moved, its locks would run into those of the next group.
  EXPECT_EQ(table->GetLockSpaceOffset(ltWrite), 16793601);
  EXPECT_EQ(table->GetLockSpaceOffset(ltTransaction), 16789505);
  EXPECT_EQ(table->GetLockSpaceRange(ltTransaction), 1);
  // For one slot the three indexes are 4096 apart: 3, 4099 and 8195. Slots run up to 4096 in this
  // test, so the shared, transaction and read groups do not share an index.
  EXPECT_EQ(table->GetLockIndex(ltShared), 3);
  EXPECT_EQ(table->GetLockIndex(ltRead), 8195);
  EXPECT_EQ(table->GetLockIndex(ltTransaction), 4099);
  table->WriteLockSlot(4096);
  EXPECT_EQ(table->GetLockSpaceOffset(ltShared), 16785409);
  EXPECT_EQ(table->GetLockSpaceOffset(ltTransaction), 16793600);
  // No lock covers no bytes, so ltNone has a range of 0 whatever the slot is.
  EXPECT_EQ(table->GetLockSpaceRange(ltNone), 0);
}

TEST_F(TableTest, AlterStateOfStorageChanges) {
  std::unique_ptr<TKDBBaseTable> oldTable = NewTable(u"T");
  std::unique_ptr<TKDBBaseTable> newTable = NewTable(u"T");
  newTable->Assign(oldTable.get(), true);
  // A fresh copy needs no work, so the set is empty. The later states therefore come from the
  // writes below and not from Assign.
  EXPECT_TRUE(newTable->GetAlterState(oldTable.get()).Empty());
  newTable->WriteIndexPageSize(8192);
  newTable->WriteEncrypted(true);
  // Both the page size and the encryption differ here, yet the set names no index or row rebuild:
  // the full rebuild covers them.
  EXPECT_EQ(newTable->GetAlterState(oldTable.get()), (TKDBAlterStates{asRebuild, asRebuildAll}));
  // Takes the encryption back, so the full rebuild drops out. The page size is still 8192 from
  // above, so the next set answers for two differences, the page size and the blob block size, and
  // lists the partial rebuilds one by one.
  newTable->WriteEncrypted(false);
  newTable->WriteBlobBlockSize(1024);
  EXPECT_EQ(newTable->GetAlterState(oldTable.get()),
            (TKDBAlterStates{asRebuild, asRebuildIndexes, asRebuildAllIndexes, asRebuildRows}));
}

// Follows the publishing fields through a table's life: switching publishing on sets both the time
// and the id, a reset replaces only the id under test, and switching it off clears both.
TEST_F(TableTest, PublishingStampsAndClears) {
  std::unique_ptr<TKDBBaseTable> table = NewTable(u"T");
  table->WriteIsPublished(true);
  EXPECT_NE(table->ReadPublishedOn(), 0);
  // 38 characters are the 36 of a GUID in text form plus the two braces. The assertion stops the
  // test before front() could be called on an empty string.
  ASSERT_EQ(table->ReadPublishID().size(), 38u);
  EXPECT_EQ(table->ReadPublishID().front(), u'{');
  // Keeps the text from before the reset, since the table holds just the current id.
  KString first = table->ReadPublishID();
  table->ResetPublishID();
  EXPECT_NE(table->ReadPublishID(), first);
  // After a restore every published table of a list gets a new id; others stay unpublished.
  std::unique_ptr<TKDBBaseTable> plain = NewTable(u"P");
  // The selection is filled with plain pointers, and the two unique_ptrs go on owning the tables.
  TKDBSelectedConfigObjects tables(&Config);
  tables.Add(table.get());
  tables.Add(plain.get());
  KString second = table->ReadPublishID();
  ResetPublishIDs(tables);
  EXPECT_NE(table->ReadPublishID(), second);
  EXPECT_TRUE(plain->ReadPublishID().empty());
  table->WriteIsPublished(false);
  EXPECT_EQ(table->ReadPublishedOn(), 0);
  EXPECT_TRUE(table->ReadPublishID().empty());

  // The table raises this error itself when no key fits a foreign key. The column names are joined
  // by commas inside the brackets, in the order they were passed.
  RaisedError error = ErrorOf([&] { table->RaiseNoCandidateKey({u"A", u"B"}); });
  EXPECT_EQ(error.Code, 100);
  EXPECT_NE(error.Message.find("No candidate keys exist in the T table for the foreign key columns [A,B]"),
            std::string::npos);
}

// ---- Stored form -----------------------------------------------------------------------------

// The stored bytes of an empty unnamed-owner table named "T" up to its own part, as a catalog
// of Version holds them (ANSI): base form, attributes (2.04), owner, no grants, UserVersion
// (2.04), no columns, no indexes, triggers (above 1.02), lock slot.
Bytes TableHead(Currency Version, int32_t LockSlot, int32_t OwnerID = 0) {
  Bytes bytes(CharacterSetAnsi);
  bytes.Int(5).Str("T").Str("").Bool(false).Bool(false);
  if (Version >= Currency::FromRaw(20400)) bytes.Str("");
  // Catalogs from 2.00 on store the owner by name, older ones by number. OwnerID is therefore used
  // only below 2.00, where the tests pass the id of the system user, and is ignored otherwise.
  if (Version >= Currency::FromRaw(20000))
    bytes.Str("System");
  else
    bytes.Int(OwnerID);
  bytes.Int(0);
  // Below 2.04 the user version is not part of the head. The callers for older versions write it
  // after the checksum instead.
  if (Version >= Currency::FromRaw(20400)) bytes.Raw({0x10, 0x27, 0, 0, 0, 0, 0, 0});
  bytes.Int(0).Int(0);
  if (Version >= Currency::FromRaw(10300)) bytes.Int(0);
  bytes.Int(LockSlot);
  return bytes;
}

// Isolates the bytes that the table adds to its base class: the base part is saved alone to learn
// its length, and that many bytes are cut from the front of the full form. The table must not
// change between the two saves, or the cut would fall in the wrong place.
TEST_F(TableTest, SavesItsOwnPartInOrder) {
  std::unique_ptr<TKDBBaseTable> table = NewTable(u"T");
  table->ReadColumns()->Clear();
  table->WriteLockSlot(3);
  table->WritePublishCompression(4);
  table->WritePublishType(2);
  // A fixed checksum keeps the expected bytes independent of how the checksum is computed.
  table->AssignCheckSum(0x01020304);
  TKDBMemoryStream head(CharacterSetAnsi);
  // Naming the class in the call switches off virtual dispatch, so only the base part is written
  // and not the whole table.
  table->TKDBVirtualTable::Save(head, false);
  TKDBMemoryStream full(CharacterSetAnsi);
  table->Save(full, false);
  std::vector<uint8_t> all = StreamBytes(full);
  std::vector<uint8_t> tail(all.begin() + static_cast<std::ptrdiff_t>(head.ReadSize()), all.end());
  Bytes expected(CharacterSetAnsi);
  // The tail opens with the checksum and ends with the publish type of 2. The values written above
  // differ from the defaults, so a field in the wrong place shows up. When a stored field is
  // added, this sequence has to follow.
  expected.Int(0x01020304).Bool(false).Int(24).Int(4096).Int(512).Int(512).Int(0);
  expected.Int(32768)
      .Int(65536)
      .Int(32768)
      .Int(32768)
      .Int(4)
      .Bool(false)
      .Raw({0, 0, 0, 0, 0, 0, 0, 0})
      .Str("")
      .Int(2);
  EXPECT_EQ(tail, expected.Get());

  // And loads back into an equal table.
  std::unique_ptr<TKDBBaseTable> loaded = NewTable(u"X");
  // Saving leaves the position at the end of the stream, so it must go back to the start before
  // the load.
  full.WritePosition(0);
  // The target starts out named X and with a row-id column, so the comparisons below also show
  // that loading replaces what the table held before.
  loaded->Load(full);
  EXPECT_EQ(loaded->ReadName(), u"T");
  EXPECT_EQ(loaded->ReadCheckSum(), 0x01020304u);
  EXPECT_EQ(loaded->ReadLockSlot(), 3);
  EXPECT_EQ(loaded->ReadPublishType(), 2);
  EXPECT_TRUE(loaded->Compare(table.get(), true));
}

TEST_F(TableTest, LoadsOlderCatalogVersions) {
  // 2.03: UserVersion after the checksum, publishing fields but no PublishType.
  {
    // Set before the load, which chooses its layout by the catalog's version. The version given to
    // TableHead must be the same, or the reader and the bytes would disagree about which fields
    // exist.
    Catalog.WriteVersion(Currency::FromRaw(20300));
    Bytes bytes = TableHead(Currency::FromRaw(20300), 2);
    // After the checksum of 77 come the eight bytes of the user version, lowest byte first: 0x4E20
    // is 20000, read back below as version 2.00.
    bytes.Int(77).Raw({0x20, 0x4E, 0, 0, 0, 0, 0, 0}).Bool(true).Int(40).Int(4096).Int(512).Int(256).Int(0);
    bytes.Int(5000).Int(9000).Int(5000).Int(6000).Int(3).Bool(false).Raw({0, 0, 0, 0, 0, 0, 0, 0}).Str("");
    std::unique_ptr<TKDBBaseTable> table = NewTable(u"X");
    table->Load(*bytes.Stream());
    EXPECT_EQ(table->ReadUserVersion(), Currency::FromRaw(20000));
    EXPECT_TRUE(table->ReadEncrypted());
    EXPECT_EQ(table->ReadPublishBlockSize(), 256);
    EXPECT_EQ(table->ReadMaxPublishBufferSize(), 6000);
    EXPECT_EQ(table->ReadPublishCompression(), 3);
    // The 2.03 layout ends with the publish id, so the publish type keeps its default of 0.
    EXPECT_EQ(table->ReadPublishType(), 0);
  }
  // 1.04: no publishing fields and no buffer sizes (defaults stay).
  int32_t systemID = Config.ReadSystemUser()->ReadID();
  {
    // Below 2.00 the owner is stored as a number, so the head is built with the real id of the
    // system user read above.
    Catalog.WriteVersion(Currency::FromRaw(10400));
    Bytes bytes = TableHead(Currency::FromRaw(10400), 2, systemID);
    bytes.Int(77).Raw({0x20, 0x4E, 0, 0, 0, 0, 0, 0}).Bool(false).Int(40).Int(2048).Int(256).Int(0);
    std::unique_ptr<TKDBBaseTable> table = NewTable(u"X");
    std::unique_ptr<TKDBMemoryStream> stream = bytes.Stream();
    table->Load(*stream);
    // Zero bytes left over means that the loader took exactly the fields of this version. The
    // stream is kept in a variable for this check.
    EXPECT_EQ(stream->RemainingSize(), 0);
    EXPECT_EQ(table->ReadIndexPageSize(), 2048);
    EXPECT_EQ(table->ReadBlobBlockSize(), 256);
    // 512 is the ANSI default, untouched because this layout has no such field, whereas the stored
    // 256 replaced the default blob block size just above.
    EXPECT_EQ(table->ReadPublishBlockSize(), 512);
    EXPECT_EQ(table->ReadMaxRowBufferSize(), 32768);
  }
  // 1.02: no trigger list in the virtual-table part; it follows the constraints.
  {
    Catalog.WriteVersion(Currency::FromRaw(10200));
    Bytes bytes = TableHead(Currency::FromRaw(10200), 2, systemID);
    // Ends with one zero more than the 1.04 bytes: the count of the trigger list, which TableHead
    // leaves out below 1.03 and which is read here after the constraints.
    bytes.Int(77).Raw({0x20, 0x4E, 0, 0, 0, 0, 0, 0}).Bool(false).Int(40).Int(2048).Int(256).Int(0).Int(0);
    std::unique_ptr<TKDBBaseTable> table = NewTable(u"X");
    std::unique_ptr<TKDBMemoryStream> stream = bytes.Stream();
    table->Load(*stream);
    EXPECT_EQ(stream->RemainingSize(), 0);
    EXPECT_EQ(table->ReadLockSlot(), 2);
    EXPECT_EQ(table->ReadCheckSum(), 77u);
  }
  // Goes back to 2.03 after the 1.02 block, because the truncated bytes below are built for that
  // layout.
  Catalog.WriteVersion(Currency::FromRaw(20300));
  // 2.03 cut short inside the table part: error 100, no crash.
  {
    Bytes bytes = TableHead(Currency::FromRaw(20300), 2);
    // The bytes stop after the checksum, so the next field, the user version, has nothing to read.
    // The load has to end in a database error instead of using what is not there.
    bytes.Int(77);
    std::unique_ptr<TKDBBaseTable> table = NewTable(u"X");
    EXPECT_EQ(ErrorOf([&] { table->Load(*bytes.Stream()); }).Code, 100);
  }
}

// ---- SQL text --------------------------------------------------------------------------------

TEST_F(TableTest, CreateTableTextOfAResultTable) {
  // Stands in for the collation names of a real system: 0 has no name, any other number is UNI.
  // Only the column given collation 3 therefore gets a COLLATE clause in the text.
  Config.WriteOnGetInformationCollationName(
      [](int32_t Collation) { return Collation == 0 ? KString() : KString(u"UNI"); });
  std::unique_ptr<TKDBBaseTable> table = NewTable(u"TempResult");
  TKDBColumn* name = AddColumn(*table, u"PlayerName", DataTypeCharacter, 80);
  name->WriteCollation(3);
  AddColumn(*table, u"Score", DataTypeInteger);
  table->CheckForPrimaryKeyConstraint();
  AddIndex(*table, u"ByScore", {u"-Score"});
  AddIndex(*table, u"ByName", {u"PlayerName"});
  table->WriteDescription(u"Ranking");
  table->Validate();
  // The expected text has two columns although the table holds three, because the row id is left
  // out. Neither the system key nor the indexes appear; the indexes get statements of their own in
  // the script further down.
  KString sql = table->GetCreateSQL(true, false, false);
  EXPECT_EQ(ToUtf8(sql),
            "CREATE TABLE \"TempResult\"\r\n(\r\n"
            "\"PlayerName\" VARCHAR(80) COLLATE \"UNI\",\r\n"
            "\"Score\" INTEGER\r\n)\r\n"
            "DESCRIPTION 'Ranking'\r\nVERSION 1.00\r\nREADWRITE\r\nUNENCRYPTED\r\n"
            "INDEX PAGE SIZE 4096\r\nBLOB BLOCK SIZE 512\r\nPUBLISH BLOCK SIZE 512\r\n"
            "PUBLISH COMPRESSION 0\r\nMAX ROW BUFFER SIZE 32768\r\nMAX INDEX BUFFER SIZE 65536\r\n"
            "MAX BLOB BUFFER SIZE 32768\r\nMAX PUBLISH BUFFER SIZE 32768");
  // A create script needs no second table, so none is passed. GetAlterSQL then returns the
  // statements built here, each closed by the given separator and parted from the next by an empty
  // line.
  table->BuildDifferenceSQL(DifferenceCreate, nullptr, u';');
  std::string script = ToUtf8(table->GetAlterSQL());
  EXPECT_EQ(script.find("__PrimaryKey"), std::string::npos);
  EXPECT_NE(script.find("MAX PUBLISH BUFFER SIZE 32768;\r\n\r\nCREATE INDEX \"ByScore\""), std::string::npos)
      << script;
  EXPECT_NE(script.find(";\r\n\r\nCREATE INDEX \"ByName\""), std::string::npos) << script;
  EXPECT_EQ(ToUtf8(table->GetDropSQL(true, false)), "DROP TABLE \"TempResult\"");

  // The target starts as a full copy, so the two options written next are the only differences.
  // The exact comparison below would catch any clause for an unchanged option.
  std::unique_ptr<TKDBBaseTable> target = NewTable(u"TempResult");
  target->Assign(table.get(), true);
  target->WriteEncrypted(true);
  target->WriteMaxRowBufferSize(8192);
  // The receiver is the table as it is and the argument the table as it should become. The new
  // script replaces the create script built above and is not appended to it.
  table->BuildDifferenceSQL(DifferenceAlter, target.get(), u';');
  EXPECT_EQ(ToUtf8(table->GetAlterSQL()),
            "ALTER TABLE \"TempResult\"\r\nENCRYPTED\r\nMAX ROW BUFFER SIZE 8192;");

  // Columns share one ALTER TABLE statement; an index follows in its own, then the options.
  AddColumn(*target, u"Judge", DataTypeInteger);
  AddIndex(*target, u"ByJudge", {u"Judge"});
  table->BuildDifferenceSQL(DifferenceAlter, target.get(), u';');
  std::string alter = ToUtf8(table->GetAlterSQL());
  // rfind with position 0 can match only at the very start, so a result of 0 means that the script
  // begins with this text.
  EXPECT_EQ(
      alter.rfind(
          "ALTER TABLE \"TempResult\"\r\nADD COLUMN \"Judge\" INTEGER;\r\n\r\nCREATE INDEX \"ByJudge\"", 0),
      0u)
      << alter;
  // The options come last, after the column and index statements, in the same form as when they
  // were the only difference.
  EXPECT_NE(alter.find(";\r\n\r\nALTER TABLE \"TempResult\"\r\nENCRYPTED\r\nMAX ROW BUFFER SIZE 8192;"),
            std::string::npos)
      << alter;
}

}  // namespace
}  // namespace kdb::testing

namespace kdb::testing {
namespace {

TEST_F(TableTest, InformationTablesShapeThemselvesOnFirstUse) {
  // Made without the NewTable helper, since that would create the row-id column. Here the builder
  // has to supply it along with the others.
  std::unique_ptr<TKDBConfigObject> item =
      Catalog.ReadDefaultSchema()->ReadTables()->GetNewObjectForOwner(nullptr);
  auto* table = static_cast<TKDBBaseTable*>(item.get());
  table->WriteName(u"Tables");
  // The builder and the dynamic flag must be in place before CreateDynamically, which uses the
  // builder to give the empty table its columns and indexes.
  table->WriteTableLoadBuilder(BuildTablesInformationTable);
  table->WriteDynamicCreation(true);
  table->CreateDynamically();
  EXPECT_TRUE(table->ReadDynamicallyCreated());
  TKDBColumns* columns = table->ReadColumns();
  // The row id and 23 information columns. The assertion also protects the fixed positions up to
  // 22 that are read below, and these have to follow if the builder's column order changes.
  ASSERT_EQ(columns->ReadCount(), 24);
  EXPECT_EQ(columns->GetColumn(0)->ReadName(), KString(RowIDColumnName));
  TKDBColumn* name = columns->GetColumn(1);
  EXPECT_EQ(name->ReadName(), u"Name");
  EXPECT_EQ(name->ReadLength(), 80);
  EXPECT_TRUE(name->ReadIgnoreCase());
  EXPECT_EQ(columns->GetColumn(4)->ReadScale(), 2);
  EXPECT_TRUE(columns->GetColumn(22)->ReadIgnoreCase());  // CreateSQL
  EXPECT_FALSE(columns->GetColumn(2)->ReadIgnoreCase());  // Description
  // The system primary key, then one index per searchable column.
  ASSERT_EQ(table->ReadIndexes()->ReadCount(), 2);
  EXPECT_EQ(table->ReadIndexes()->GetIndex(0)->ReadName(), u"__PrimaryKey");
  EXPECT_EQ(table->ReadIndexes()->GetIndex(1)->ReadName(), u"Name");
  // Smaller than the ANSI default of 512. The two buffer sizes below equal the floors to which
  // SizeWritersRoundAndClamp sees small values raised.
  EXPECT_EQ(table->ReadBlobBlockSize(), 64);
  EXPECT_EQ(table->ReadMaxRowBufferSize(), 4096);
  EXPECT_EQ(table->ReadMaxIndexBufferSize(), 8192);
}

TEST_F(TableTest, ResultIndexesFitThePageAndKeyColumnsFollowCollations) {
  std::unique_ptr<TKDBBaseTable> table = NewTable(u"Result");
  TKDBColumn* wide = AddColumn(*table, u"Wide", DataTypeCharacter, 1024);
  // Adding a result index may enlarge the table's page size, which starts at the ANSI default of
  // 4096. No system key was made here, so this index is number 0.
  table->AddResultIndex(u"__OrderBy", {TKDBResultKey{1, false, 0, true}});
  // A key of over 1024 bytes needs pages of over 4096 bytes: the next multiple of 4096.
  EXPECT_EQ(table->ReadIndexPageSize(), 8192);
  TKDBIndex* index = table->ReadIndexes()->GetIndex(0);
  EXPECT_TRUE(index->ReadHidden());
  EXPECT_GE(index->ReadRequiredPageSize(), 4096);

  // Key columns of key indexes take a changed column collation.
  AddIndex(*table, u"ByWide", {u"Wide"});
  // Built by hand because it must be a unique index, and the AddIndex helper takes no index type.
  std::unique_ptr<TKDBIndex> unique = table->ReadIndexes()->GetNewObjectAs<TKDBIndex>();
  unique->WriteName(u"UniqueWide");
  unique->WriteIndexType(IndexTypeUnique);
  std::unique_ptr<TKDBConfigObject> keyItem = unique->ReadIndexColumns()->GetNewObject();
  static_cast<TKDBIndexColumn*>(keyItem.get())->WriteSourceColumn(wide);
  unique->ReadIndexColumns()->Add(std::move(keyItem));
  // Taken before the move below, after which the unique_ptr is empty. The list then keeps the
  // index alive for the check at the end.
  TKDBIndex* uniqueIndex = unique.get();
  table->ReadIndexes()->Add(std::move(unique));
  // The column changes first, then the table is told, so that SetKeyColumnCollation finds the new
  // collation on the column and passes it on to the key.
  wide->WriteCollation(4);
  table->SetKeyColumnCollation(wide);
  auto keyCollation = [](TKDBIndex* Index) {
    return static_cast<TKDBIndexColumn*>(Index->ReadIndexColumns()->GetObject(0))->ReadCollation();
  };
  EXPECT_EQ(keyCollation(uniqueIndex), 4);
}

TEST_F(TableTest, WorkingCopyChecksumLeavesOutKeyIndexesWithoutTheirConstraint) {
  std::unique_ptr<TKDBBaseTable> table = NewTable(u"T");
  AddColumn(*table, u"Name", DataTypeCharacter, 10);
  table->CheckForPrimaryKeyConstraint();
  AddIndex(*table, u"ByName", {u"Name"});
  table->SetCheckSum();
  uint32_t whole = table->ReadCheckSum();
  std::unique_ptr<TKDBBaseTable> copy = NewTable(u"T");
  copy->Assign(table.get(), false);
  // Marks the table as a working copy. As long as the key constraint is there, this alone does not
  // change the checksum, as the comparison below shows.
  copy->WriteMaintenance(true);
  copy->SetCheckSum();
  EXPECT_EQ(copy->ReadCheckSum(), whole);
  // The ALTER drops the key constraint: its index no longer counts in the copy.
  std::unique_ptr<TKDBConfigObject> constraint = copy->ReadConstraintList()->Extract(0);
  copy->ReadIndexes()->GetIndex(0)->ClearDependencies();  // forgets the cached constraint
  constraint.reset();
  copy->SetCheckSum();
  EXPECT_NE(copy->ReadCheckSum(), whole);
  // Without the key index the table has the working copy's checksum.
  EXPECT_TRUE(table->RemoveSystemConstraint(false));
  table->SetCheckSum();
  // Ties the two ways together: a copy that leaves out a key index it still holds must match a
  // table from which that index was really removed.
  EXPECT_EQ(table->ReadCheckSum(), copy->ReadCheckSum());
}

}  // namespace
}  // namespace kdb::testing

namespace kdb::testing {
namespace {

TEST_F(TableTest, AForeignKeyOntoItselfMakesATableDependOnAnyTable) {
  std::unique_ptr<TKDBBaseTable> owned = NewTable(u"T");
  // The table must outlive the move into the list, because its own foreign key will point at it.
  TKDBBaseTable* table = Catalog.ReadDefaultSchema()->ReadTables()->Add(std::move(owned));
  std::unique_ptr<TKDBBaseTable> other = NewTable(u"U");
  EXPECT_FALSE(table->DependsUponTable(other.get()));
  std::unique_ptr<TKDBConstraint> foreignKey = table->ReadConstraintList()->GetNewObjectAs<TKDBConstraint>();
  foreignKey->WriteName(u"SelfKey");
  foreignKey->WriteConstraintType(ConstraintTypeForeignKey);
  foreignKey->WriteTargetTable(table);
  table->ReadConstraintList()->Add(std::move(foreignKey));
  // The other table has no relation to this one, and the answer was false before the
  // self-reference was added. The foreign key onto itself alone turns it to true, so callers
  // cannot read the result as proof of a direct link.
  EXPECT_TRUE(table->DependsUponTable(other.get()));
  // Collects the tables that the constraints refer to, here just the table itself.
  // ResetConstraintTables drops the collection again, so the table no longer reports having one.
  table->SetupConstraintTables();
  ASSERT_EQ(table->ReadConstraintTables()->ReadCount(), 1);
  EXPECT_EQ(table->ReadConstraintTables()->GetObject(0), table);
  table->ResetConstraintTables();
  EXPECT_FALSE(table->ReadHasConstraintTables());

  // The system primary key is the candidate key of the row id; nothing else is.
  table->CheckForPrimaryKeyConstraint();
  TKDBColumn* rowID = table->ReadColumns()->GetColumn(0);
  TKDBConfigObject* key = table->GetConstraintForColumns({rowID});
  EXPECT_EQ(key->ReadName(), u"__PrimaryKey");
  TKDBColumn* name = AddColumn(*table, u"Name", DataTypeCharacter, 10);
  // The row id alone has a key, but the pair does not: the columns must match a key as a whole,
  // and one that covers part of them is not enough. The message lists them in the order asked for.
  RaisedError error = ErrorOf([&] { table->GetConstraintForColumns({name, rowID}); });
  EXPECT_EQ(error.Code, 100);
  EXPECT_NE(error.Message.find("for the foreign key columns [Name,__RowID]"), std::string::npos)
      << error.Message;
}

// The order in which a load applies the tables' records: by time stamp, and at equal stamps a
// table after every table it depends on through a foreign key, whatever order they came in. A
// cycle of foreign keys keeps the order it came in.
TEST_F(TableTest, SortByTimeStampPutsATableAfterWhatItDependsOnAtEqualStamps) {
  TKDBSchemaList& tables = *Catalog.ReadDefaultSchema()->ReadTables();
  std::map<char, TKDBBaseTable*> byName;
  // The schema list owns the five tables for the whole test, and byName only points at them, so
  // the cases can list the same tables again and again.
  for (char name : std::string("ABCDE")) byName[name] = tables.Add(NewTable(KString(1, char16_t(name))));
  // Gives the first table a foreign key onto the second, which makes the first depend on the
  // second.
  auto refer = [&](char From, char To) {
    std::unique_ptr<TKDBConstraint> key =
        byName[From]->ReadConstraintList()->GetNewObjectAs<TKDBConstraint>();
    key->WriteName(KString(u"Key") + char16_t(From) + char16_t(To));
    key->WriteConstraintType(ConstraintTypeForeignKey);
    key->WriteTargetTable(byName[To]);
    byName[From]->ReadConstraintList()->Add(std::move(key));
  };
  refer('C', 'B');  // C depends on B, which depends on A
  refer('B', 'A');
  refer('D', 'E');  // D and E depend on each other
  refer('E', 'D');
  // Listed is the order in which the tables enter the batch and Sorted the order expected after
  // the sort, one letter for each table.
  struct Case {
    const char* Listed;
    std::vector<int64_t> Stamps;  // of the listed tables, in their order
    const char* Sorted;
  };
  // In ACB with stamps 7, 3, 3 the two tables at 3 come first, B before C because C depends on B.
  // A follows although B depends on it, since the stamp outranks the dependency. In EDA at equal
  // stamps A moves ahead of the cycle, which keeps its order E, D.
  const std::vector<Case> cases = {
      {"CBA", {5, 5, 5}, "ABC"}, {"CAB", {5, 5, 5}, "ABC"}, {"BCA", {5, 5, 5}, "ABC"},
      {"CBA", {1, 2, 3}, "CBA"}, {"ACB", {7, 3, 3}, "BCA"}, {"CAB", {4, 9, 4}, "BCA"},
      {"DEA", {2, 2, 1}, "ADE"}, {"EDA", {2, 2, 2}, "AED"}, {"EDCBA", {2, 2, 2, 2, 2}, "ABCED"},
  };
  TKDBSchemaList& batch = *Catalog.ReadDefaultSchema()->ReadBatchTables();
  for (const Case& test : cases) {
    SCOPED_TRACE(std::string(test.Listed) + " -> " + test.Sorted);
    // Empties the batch of the previous case. The tables themselves must survive this, because the
    // next case adds them again.
    batch.Clear();
    for (size_t index = 0; test.Listed[index] != 0; ++index) {
      TKDBBaseTable* table = byName[test.Listed[index]];
      // The stamp is kept on the table and not in the batch, so each case overwrites the stamps of
      // the tables it lists.
      table->WriteBatchTimeStamp(test.Stamps[index]);
      batch.Add(table);
    }
    SortByTimeStamp(batch);
    std::string sorted;
    for (TKDBConfigObject* item : batch.Items()) sorted += ToUtf8(item->ReadName());
    EXPECT_EQ(sorted, test.Sorted);
  }
  batch.Clear();
}

}  // namespace
}  // namespace kdb::testing
