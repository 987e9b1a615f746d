// Database definitions: CREATE DATABASE text, settings and their modified marks, the stored
// form by version, the lock space, locks that cover the Default schema, and the dependency
// messages that reach owners and grants inside a database's catalog.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/engine/catalog/config_root_helpers.h"

namespace kdb::testing {
namespace {

// A table of a catalog as far as owners and grants go.
class OwnedTable : public TKDBPrivilegedCatalogObject {
 public:
  using TKDBPrivilegedCatalogObject::TKDBPrivilegedCatalogObject;
  KString ReadTypeName() const override { return u"table"; }
};

class DatabaseFixture : public ::testing::Test {
 protected:
  // The user must exist before the database that it owns, and the catalogs are attached once the
  // configuration holds both.
  DatabaseFixture() {
    FDive = AddUser(FConfig, u"dive", u"wombatry");
    FDatabase = AddDatabase(FConfig, u"ZorvDatabase", u"/data/Halvik/Zorvkit/ZorvData", FDive);
    FCatalogs.Attach(FConfig);
  }

  // A table owned by Owner in the Default schema of Database's catalog; borrowed.
  OwnedTable* AddTable(TKDBDatabaseContainer* Database, KStringView Name, TKDBUser* Owner) {
    TKDBCatalog* catalog = FCatalogs.CatalogOf(Database);
    TKDBSchemaList* tables = catalog->ReadDefaultSchema()->ReadTables();
    // The list makes its items through this factory, so the cast at the end of the method is valid
    // only because the factory returns an OwnedTable. The owner arrives as an argument, from
    // GetNewObjectForOwner.
    tables->WriteItemFactory([this, catalog](TKDBUser* OwnerUser) {
      return std::make_unique<OwnedTable>(&FConfig, OwnerUser, catalog);
    });
    std::unique_ptr<TKDBConfigObject> item = tables->GetNewObjectForOwner(Owner);
    item->WriteName(Name);
    return static_cast<OwnedTable*>(tables->Add(std::move(item)));
  }

  // Members are destroyed in reverse order, so FCatalogs goes before the configuration it is
  // attached to. Keep FConfig declared first.
  TKDBConfig FConfig;
  CatalogSession FCatalogs;
  TKDBUser* FDive;
  TKDBDatabaseContainer* FDatabase;
};

TEST_F(DatabaseFixture, CreateTextShowsPlacementEncryptionAndTexts) {
  TKDBDatabaseContainer& database = *FDatabase;
  EXPECT_EQ(
      database.GetCreateSQL(false, false, false),
      u"CREATE DATABASE \"ZorvDatabase\"\r\nPATH '/data/Halvik/Zorvkit/ZorvData'\r\nUNENCRYPTED CATALOG");
  database.WriteDescription(u"Sprindle Utilities database");
  // The apostrophe in the path has to come out doubled, or it would end the quoted text early.
  // Likewise the line break that closes the attributes is expected to be trimmed.
  database.WritePath(u"/home/o'brien/ZorvData");
  database.WriteEncryptedCatalog(true);
  database.WriteAttributes(u"Owner=Tidewell\r\n");
  EXPECT_EQ(database.GetCreateSQL(false, false, false),
            u"CREATE DATABASE \"ZorvDatabase\"\r\nPATH '/home/o''brien/ZorvData'\r\nENCRYPTED CATALOG\r\n"
            u"DESCRIPTION 'Sprindle Utilities database'\r\nATTRIBUTES 'Owner=Tidewell'");
  EXPECT_EQ(database.GetCreateSQL(false, false, true),
            u"CREATE DATABASE \"ZorvDatabase\"\r\nPATH ''\r\nENCRYPTED CATALOG\r\n"
            u"DESCRIPTION 'Sprindle Utilities database'\r\nATTRIBUTES 'Owner=Tidewell'")
      << "restricted text hides the folder";
  // IN MEMORY takes the place of the PATH clause even though a path is still set. The collation
  // and the session limit are changed as well, to show that neither appears in the text.
  database.WriteInMemory(true);
  database.WriteDefaultCollation(1033);
  database.WriteMaxSessionCount(2);
  EXPECT_EQ(database.GetCreateSQL(false, false, false),
            u"CREATE DATABASE \"ZorvDatabase\"\r\nIN MEMORY\r\nENCRYPTED CATALOG\r\n"
            u"DESCRIPTION 'Sprindle Utilities database'\r\nATTRIBUTES 'Owner=Tidewell'");
  EXPECT_EQ(database.GetDropSQL(false, false), u"DROP DATABASE \"ZorvDatabase\"");
}

TEST_F(DatabaseFixture, SettersStoreWhatDiffersAndMarkTheConfiguration) {
  // Building the fixture has already changed the configuration, so the mark is reset before each
  // group of setters to make their own effect visible.
  FConfig.WriteModified(false);
  FDatabase->WritePath(u"/data/Halvik/Zorvkit/ZorvData");
  EXPECT_FALSE(FConfig.ReadModified());
  FDatabase->WritePath(u"/DATA/Halvik/Zorvkit/ZorvData");
  EXPECT_TRUE(FConfig.ReadModified()) << "a change of letter case alone is a change of path";
  EXPECT_EQ(ToUtf8(FDatabase->ReadPath()), "/DATA/Halvik/Zorvkit/ZorvData");

  FConfig.WriteModified(false);
  FDatabase->WriteSessionIsolation(true);
  FDatabase->WriteCatalog(nullptr);
  EXPECT_FALSE(FConfig.ReadModified()) << "run-time fields never mark the configuration";
  FDatabase->WriteMaxSessionCount(12);
  EXPECT_TRUE(FConfig.ReadModified());
  EXPECT_EQ(FDatabase->ReadMaxSessionCount(), 12);

  // CreateObject hands back an item that is not in the list yet, so its values are the bare
  // defaults. With no owner set, the owner's name reads as System.
  auto fresh = FConfig.ReadDatabases()->CreateObject();
  auto* defaults = static_cast<TKDBDatabaseContainer*>(fresh.get());
  EXPECT_EQ(defaults->ReadMaxSessionCount(), 4096);
  EXPECT_EQ(defaults->ReadDefaultCollation(), 0);
  EXPECT_EQ(ToUtf8(defaults->ReadOwnerName()), "System");
}

TEST_F(DatabaseFixture, ACopyTakesTheSettingsOwnerAndGrants) {
  FDatabase->WriteEncryptedCatalog(true);
  FDatabase->WriteDefaultCollation(1031);
  // Starts without an owner, so the owner and the grants found below must have come through
  // Assign.
  TKDBDatabaseContainer copy(&FConfig, nullptr);
  copy.Assign(FDatabase, false);
  EXPECT_EQ(copy.ReadPath(), FDatabase->ReadPath());
  EXPECT_TRUE(copy.ReadEncryptedCatalog());
  EXPECT_EQ(copy.ReadDefaultCollation(), 1031);
  EXPECT_EQ(copy.ReadOwner(), FDive);
  EXPECT_EQ(GrantsOf(copy, u"dive"), GrantsOf(*FDatabase, u"dive"));
}

// Each flag tells whether a record of that version holds the field, except OwnerByName, which
// chooses between the owner's name and ID. The same flags build the record and predict what Load
// must find.
struct DatabaseVersion {
  int64_t Version;
  bool Attributes;
  bool OwnerByName;
  bool Encryption;
  bool Collation;
};

class DatabaseVersions : public ::testing::TestWithParam<DatabaseVersion> {};

// The record of an encrypted database with collation 1033, as a configuration of that version
// stores it.
Bytes DatabaseRecord(const DatabaseVersion& Gates, int32_t OwnerID) {
  Bytes record(CharacterSetAnsi);
  record.Int(900).Str("ZorvDatabase").Str("").Bool(false).Bool(false);
  if (Gates.Attributes) record.Str("");
  // The owner is stored once, in one of two forms. Reading the wrong one would shift the fields
  // after it, as a name and a number take up different bytes.
  if (Gates.OwnerByName)
    record.Str("dive");
  else
    record.Int(OwnerID);
  record.Int(0);  // no grants
  record.Str("/data").Bool(false);
  if (Gates.Encryption) record.Bool(true);
  record.Int(64);
  if (Gates.Collation) record.Int(1033);
  return record;
}

TEST_P(DatabaseVersions, ReadExactlyTheFieldsOfTheirVersion) {
  const DatabaseVersion gates = GetParam();
  TKDBConfig config;
  // The user is added before loading, because the record holds just a name or an ID that must be
  // resolved to this very object.
  TKDBUser* dive = AddUser(config, u"dive", u"wombatry");
  // Load takes the version from the configuration and not from the record, so it must be set
  // before the call.
  config.WriteVersion(Currency::FromRaw(gates.Version));
  TKDBDatabaseContainer database(&config, nullptr);
  std::unique_ptr<TKDBMemoryStream> stream = DatabaseRecord(gates, dive->ReadID()).Stream();
  database.Load(*stream);
  // Nothing left over means that no field of this version was missed, and a read beyond the end
  // would have raised.
  EXPECT_EQ(stream->RemainingSize(), 0);
  EXPECT_EQ(database.ReadOwner(), dive);
  // For versions without the field, the expected value is the default: false here, and 0 for the
  // collation.
  EXPECT_EQ(database.ReadEncryptedCatalog(), gates.Encryption);
  EXPECT_EQ(database.ReadMaxSessionCount(), 64);
  EXPECT_EQ(database.ReadDefaultCollation(), gates.Collation ? 1033 : 0);
}

// Each of the first four rows changes the layout: 10700 brings the encryption flag, 20300 the
// owner's name in place of the ID, 20400 attributes and collation. 20500 reads like 20400.
INSTANTIATE_TEST_SUITE_P(Versions, DatabaseVersions,
                         ::testing::Values(DatabaseVersion{10600, false, false, false, false},
                                           DatabaseVersion{10700, false, false, true, false},
                                           DatabaseVersion{20300, false, true, true, false},
                                           DatabaseVersion{20400, true, true, true, true},
                                           DatabaseVersion{20500, true, true, true, true}),
                         [](const ::testing::TestParamInfo<DatabaseVersion>& Info) {
                           return "V" + std::to_string(Info.param.Version);
                         });

TEST(DatabaseStream, TheCurrentFormSavesEveryFieldAndTheCRCFormTheSettings) {
  TKDBConfig config;
  TKDBUser* dive = AddUser(config, u"dive", u"wombatry");
  config.WriteVersion(KDBConfigVersion);
  TKDBDatabaseContainer database(&config, dive);
  // Matches the ID that DatabaseRecord writes, so that the saved bytes can be compared with the
  // same helper that feeds the loading tests.
  database.WriteID(900);
  database.WriteName(u"ZorvDatabase");
  database.WritePath(u"/data");
  database.WriteEncryptedCatalog(true);
  database.WriteMaxSessionCount(64);
  database.WriteDefaultCollation(1033);
  TKDBMemoryStream full(CharacterSetAnsi);
  database.Save(full, false);
  // The owner ID passed is 0 because it isn't used: with OwnerByName set, the record holds the
  // name dive instead.
  EXPECT_EQ(StreamBytes(full), DatabaseRecord({20500, true, true, true, true}, 0).Get());

  Bytes crc(CharacterSetAnsi);
  // The CRC form leaves out the ID, description, attributes, owner and grants, so a change to one
  // of those does not alter the bytes.
  crc.Str("ZorvDatabase").Bool(false).Str("/data").Bool(false).Bool(true).Int(64).Int(1033);
  TKDBMemoryStream crcForm(CharacterSetAnsi);
  database.Save(crcForm, true);
  EXPECT_EQ(StreamBytes(crcForm), crc.Get());

  std::vector<uint8_t> record = StreamBytes(full);
  // Tries each shorter length from 0 to one byte less than the record, so a cut falls inside and
  // between the fields. The full length is left out, as it loads properly.
  for (size_t length = 0; length < record.size(); ++length) {
    TKDBDatabaseContainer cut(&config, nullptr);
    TKDBMemoryStream stream(CharacterSetAnsi);
    stream.Write(record.data(), static_cast<int32_t>(length));
    stream.WritePosition(0);
    EXPECT_EQ(ErrorCodeOf([&] { cut.Load(stream); }), 100) << "cut to " << length << " bytes";
  }
}

TEST_F(DatabaseFixture, TheLockSpaceLiesInTheDatabaseLockFile) {
  struct Case {
    TKDBLockType Type;
    int32_t Offset, Range, Index;
  };
  // The transaction range ends where the read and write range begins: 16789505 + 4096 = 16793601.
  // The index moves by the same step, 4099 + 4096 = 8195. Shared and exclusive locks use one
  // common range, as do read and write.
  const std::vector<Case> cases = {
      {ltShared, 4096, 4096, 0},
      {ltExclusive, 4096, 4096, 0},
      {ltTransaction, 16789505, 4096, 4099},
      {ltRead, 16793601, 16777216, 8195},
      {ltWrite, 16793601, 16777216, 8195},
  };
  for (const Case& entry : cases) {
    EXPECT_EQ(FDatabase->GetLockSpaceOffset(entry.Type), entry.Offset) << ToUtf8(LockTypeName(entry.Type));
    EXPECT_EQ(FDatabase->GetLockSpaceRange(entry.Type), entry.Range) << ToUtf8(LockTypeName(entry.Type));
    EXPECT_EQ(FDatabase->GetLockIndex(entry.Type), entry.Index) << ToUtf8(LockTypeName(entry.Type));
  }
}

TEST_F(DatabaseFixture, LocksAndTransactionCountsCoverTheDefaultSchema) {
  // The catalog isn't opened until CatalogOf is called below, so at this point there is no Default
  // schema to lock along with the database.
  FDatabase->Lock(ltShared);
  EXPECT_TRUE(FDatabase->Locked(ltShared)) << "without a catalog only the database itself";

  TKDBSchema* schema = FCatalogs.CatalogOf(FDatabase)->ReadDefaultSchema();
  FDatabase->Lock(ltExclusive);
  EXPECT_TRUE(schema->Locked(ltExclusive));
  // The count goes up on the database and on its Default schema together, and must come down on
  // both, or the two would drift apart.
  FDatabase->IncTransactionLockCount();
  EXPECT_EQ(schema->ReadTransactionLockCount(), 1);
  EXPECT_EQ(FDatabase->ReadTransactionLockCount(), 1);
  FDatabase->DecTransactionLockCount();
  EXPECT_EQ(schema->ReadTransactionLockCount(), 0);
  FDatabase->Unlock(ltExclusive);
  EXPECT_FALSE(schema->Locked(ltExclusive));
  EXPECT_FALSE(FDatabase->Locked(ltExclusive));
  FDatabase->StartTransaction();
  EXPECT_TRUE(FDatabase->ReadObjectState().Contains(osInTransaction));
  FDatabase->EndTransaction();
  EXPECT_FALSE(FDatabase->ReadObjectState().Contains(osInTransaction));
}

TEST_F(DatabaseFixture, RenamingAnOwnerReachesTheTablesOfEveryDatabase) {
  OwnedTable* scoreB = AddTable(FDatabase, u"ScoreB", FDive);
  TKDBCatalog* catalog = FDatabase->ReadCatalog();
  // Taken after the table was added, so that the next ID handed out is the grant's. It must come
  // from the catalog's counter and leave the configuration's untouched.
  int32_t configLastID = FConfig.ReadLastID();
  int32_t catalogLastID = catalog->ReadLastID();
  scoreB->GrantPrivilege(FConfig.ReadSystemUser(), FDive, PrivilegeSelect);
  EXPECT_EQ(scoreB->ReadPrivileges()->GetPrivilege(0)->ReadID(), catalogLastID + 1) << "a catalog id";
  EXPECT_EQ(FConfig.ReadLastID(), configLastID);

  // Adding the table and the grant may have marked the catalog already. Resetting it here ties the
  // mark checked below to the rename.
  catalog->WriteModified(false);
  FDive->AlterDependencies(u"diver");
  FDive->WriteName(u"diver");  // as the session does once the dependents follow
  EXPECT_EQ(ToUtf8(scoreB->ReadOwnerName()), "diver");
  EXPECT_EQ(GrantsOf(*scoreB, u"diver"), "Select");
  EXPECT_TRUE(catalog->ReadModified()) << "the change marks the catalog";
  // One update, properly ended, is expected for the catalog, although both the owner and a grant
  // inside it changed.
  EXPECT_EQ(FCatalogs.EventsOf(u"ZorvDatabase"), (std::vector<std::string>{"update", "end update"}));

  FDive->UpdateDependencies();
  std::vector<KString> dependents;
  for (TKDBConfigObject* item : FDive->ReadDependencies()->Items()) dependents.push_back(item->ReadName());
  // Sorted so that the comparison does not depend on the order in which databases and tables are
  // walked.
  std::sort(dependents.begin(), dependents.end());
  EXPECT_EQ(dependents, (std::vector<KString>{u"ScoreB", u"ZorvDatabase"}))
      << "the database and the table it holds depend on their owner";

  // Dropping does not remove the table: ownership falls back to System, and the grant made to the
  // dropped user disappears.
  FDive->DropDependencies();
  EXPECT_EQ(ToUtf8(scoreB->ReadOwnerName()), "System");
  EXPECT_EQ(scoreB->ReadPrivileges()->ReadCount(), 0);
}

TEST_F(DatabaseFixture, AnUnreadCatalogFailsTheMessageAndCancelsTheUpdate) {
  // Makes the session fail to read this database's catalog, so the walk over the databases breaks
  // off halfway.
  FCatalogs.Unreadable.push_back(u"ZorvDatabase");
  KString message;
  EXPECT_EQ(ErrorCodeOf([&] { FDive->AlterDependencies(u"diver"); }, &message), 100);
  EXPECT_EQ(
      message,
      u"There is an error in the metadata for the database ZorvDatabase (The catalog was not read properly)");
  // The update that was begun ends in cancel and not in "end update", so a half-done change is not
  // kept.
  EXPECT_EQ(FCatalogs.EventsOf(u"ZorvDatabase"), (std::vector<std::string>{"update", "cancel"}));

  EXPECT_EQ(ErrorCodeOf([&] { FDive->UpdateDependencies(); }), 100);
  std::vector<std::string> events = FCatalogs.EventsOf(u"ZorvDatabase");
  // The events pile up over the whole test, so just the last two are compared; the update and
  // cancel from above come before them.
  EXPECT_EQ(std::vector<std::string>(events.end() - 2, events.end()),
            (std::vector<std::string>{"read", "end read"}))
      << "a read walk ends on every path";
}

TEST_F(DatabaseFixture, AFullListRefusesTheNextDatabase) {
  TKDBDatabaseContainers& databases = *FConfig.ReadDatabases();
  // The fixture's own database counts towards the limit, so the loop adds 4095 more. The names
  // follow the count, db1 to db4095, and so never clash.
  while (databases.ReadCount() < MaximumDatabaseCount) {
    auto database = databases.CreateObject();
    database->WriteName(u"db" + IntegerToStr(databases.ReadCount()));
    databases.Add(std::move(database));
  }
  KString message;
  EXPECT_EQ(ErrorCodeOf([&] { AddDatabase(FConfig, u"OneMore", u"/x"); }, &message), 405);
  EXPECT_EQ(message, u"The maximum number of databases has been reached (4096)");
  // This name differs from the fixture's database in letter case alone, yet the error is still
  // 405: the full list is noticed before the name is compared.
  EXPECT_EQ(ErrorCodeOf([&] { AddDatabase(FConfig, u"zorvdatabase", u"/x"); }, &message), 405);
}

// Records the scale of decimal columns too.
class ScaledTable : public RecordedTable {
 public:
  using RecordedTable::RecordedTable;
  // The base method must run first, because it appends the entry that Columns.back() then extends.
  void AddInformationColumn(const TKDBInformationColumn& Column) override {
    RecordedTable::AddInformationColumn(Column);
    if (Column.DataType == DataTypeDecimal) Columns.back() += " scale " + std::to_string(Column.Scale);
  }
};

TEST(DatabaseTables, DatabasesShapeTheirTable) {
  ScaledTable table(CharacterSetAnsi);
  // No configuration is passed: the table's shape can be built without one, and without a database
  // in the list.
  TKDBDatabaseContainers databases(nullptr);
  databases.BuildTable(table);
  EXPECT_EQ(databases.GetTableName(), u"Databases");
  EXPECT_EQ(table.Columns,
            (std::vector<std::string>{"Name 1(80) ci", "Description 3/150", "Attributes 3/150",
                                      "Path 1(255) ci", "InMemory 4", "EncryptedCatalog 4",
                                      "DefaultCollation 1(80) ci", "CatalogCharacterSet 1(30) ci",
                                      "CatalogVersion 9 scale 2", "CreateSQL 3/150 ci", "DropSQL 3/150 ci"}));
  EXPECT_EQ(table.Indexes, (std::vector<std::string>{"Name@1"}));
}

}  // namespace
}  // namespace kdb::testing
