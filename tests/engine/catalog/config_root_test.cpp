// The configuration root: the system objects and their ids, the stored body byte for byte,
// the version gates of every list, refused and corrupt bodies, and the root's services.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/engine/catalog/config_root_helpers.h"

namespace kdb::testing {
namespace {

// Names come in list order, unsorted and with repeats kept, so comparing the result also checks
// the order of the list.
std::vector<std::string> NamesOf(TKDBConfigObjects* List) {
  std::vector<std::string> names;
  for (TKDBConfigObject* item : List->Items()) names.push_back(ToUtf8(item->ReadName()));
  return names;
}

// The stream takes the configuration's character set, so strings are written as that configuration
// stores them. Saving has a side effect: it clears the modified mark.
std::vector<uint8_t> SavedBody(TKDBConfig& Config) {
  TKDBMemoryStream stream(Config.ReadCharacterSet());
  Config.Save(stream, false);
  return StreamBytes(stream);
}

// The expected ids follow from the order in which the constructor makes its objects. Making one
// more object, or moving one, shifts the ids after it and breaks this test.
TEST(ConfigRoot, ANewConfigurationHoldsTheSystemObjectsWithTheirFixedIds) {
  TKDBConfig config;
  EXPECT_EQ(NamesOf(config.ReadWordGenerators()), (std::vector<std::string>{"Default"}));
  EXPECT_EQ(NamesOf(config.ReadUsers()), (std::vector<std::string>{"System", "Administrator"}));
  EXPECT_EQ(NamesOf(config.ReadRoles()), (std::vector<std::string>{"Administrators", "Public"}));
  EXPECT_EQ(NamesOf(config.ReadDatabases()), (std::vector<std::string>{"Configuration", "__Cursor__Cache"}));
  EXPECT_EQ(NamesOf(config.ReadStores()), (std::vector<std::string>{"__Temp_Files"}));
  EXPECT_EQ(NamesOf(config.ReadAuthorizations()),
            (std::vector<std::string>{"System", "Administrator", "Administrators", "Public"}));

  // The ids are part of the stored format: role grants name their role by id.
  EXPECT_EQ(config.ReadDefaultWordGenerator()->ReadID(), 3);
  EXPECT_EQ(config.ReadSystemUser()->ReadID(), 4);
  EXPECT_EQ(config.ReadAdminRole()->ReadID(), 5);
  EXPECT_EQ(config.ReadPublicRole()->ReadID(), 6);
  TKDBUser* admin = config.ReadAdminUser();
  ASSERT_NE(admin, nullptr);
  EXPECT_EQ(admin->ReadUserRoles()->GetUserRole(0)->ReadID(), 7)
      << "the role grant draws its id before the user";
  EXPECT_EQ(admin->ReadID(), 8);
  // The administrator has id 8 and the database's nine default grants take 9 to 17, which leaves
  // 18 for the database itself.
  EXPECT_EQ(config.ReadConfigDatabase()->ReadID(), 18) << "the grants draw their ids before the database";
  // The cache database also comes after its grants: the ids 19 to 33 are drawn between the two
  // databases.
  EXPECT_EQ(config.ReadCacheDatabase()->ReadID(), 34);
  EXPECT_EQ(config.ReadLastID(), 34);
  // The store is made without moving the configuration's counter, which still stands at the cache
  // database's 34.
  EXPECT_LE(config.ReadTemporaryStore()->ReadID(), 2) << "a temporary object takes an id of its list";
  EXPECT_FALSE(config.ReadModified());

  EXPECT_EQ(config.ReadSystemUser()->ReadLockSlot(), 1);
  EXPECT_EQ(admin->ReadLockSlot(), 2);
  // System holds slot 1 and the administrator slot 2, so the next new user gets 3.
  EXPECT_EQ(config.GetNewUserLockSlot(), 3);
  EXPECT_TRUE(admin->HasBeenGrantedRole(config.ReadAdminRole()));
  EXPECT_EQ(ToUtf8(admin->ReadUserRoles()->GetUserRole(0)->ReadGrantedByName()), "System");
  EXPECT_TRUE(admin->Login(DefaultAdministratorPassword));
  EXPECT_FALSE(admin->ReadSystemObject()) << "the administrator is an ordinary saved user";

  TKDBDatabaseContainer* configuration = config.ReadConfigDatabase();
  EXPECT_TRUE(configuration->ReadSystemObject());
  EXPECT_TRUE(configuration->ReadReadOnly());
  EXPECT_TRUE(configuration->ReadSessionIsolation());
  EXPECT_TRUE(config.ReadCacheDatabase()->ReadSessionIsolation());
  EXPECT_TRUE(config.ReadTemporaryStore()->ReadTemporary());
}

TEST(ConfigRoot, SystemObjectsGetTheirDefaultGrants) {
  TKDBConfig config;
  const std::string all = "Select, Create, Alter, Drop, Maintain, Backup, Restore";
  TKDBDatabaseContainer& configuration = *config.ReadConfigDatabase();
  EXPECT_EQ(GrantsOf(configuration, u"System"), all);
  EXPECT_EQ(GrantsOf(configuration, u"Administrators"), "Select");
  EXPECT_EQ(GrantsOf(configuration, u"Public"), "Select");
  // Seven grants to System, one to Administrators and one to Public make nine. Granting a
  // privilege that the same grantee already holds leaves the list as it is.
  EXPECT_EQ(configuration.ReadPrivileges()->ReadCount(), 9) << "the second Select to Public adds nothing";

  TKDBDatabaseContainer& cache = *config.ReadCacheDatabase();
  EXPECT_EQ(GrantsOf(cache, u"Public"), all);
  EXPECT_EQ(GrantsOf(cache, u"Administrators"), "Select");

  TKDBStore& store = *config.ReadTemporaryStore();
  EXPECT_EQ(GrantsOf(store, u"System"), "Select, Create, Alter, Drop");
  EXPECT_EQ(store.ReadPrivileges()->ReadCount(), 4) << "a system store gives nobody else anything";
  EXPECT_TRUE(store.ReadPrivileges()->GetPrivilege(0)->ReadTemporary());
}

// Spells out the stored body field by field. System objects are in the lists but not in the body:
// the System user, the two built-in roles, both databases and the temporary store are all left
// out.
TEST(ConfigRoot, ANewConfigurationStoresOnlyTheAdministrator) {
  // The clock has to stand still before the configuration is made, because the constructor sets
  // the administrator's password and the time of that change is part of the body.
  ClockScope clock;
  TKDBConfig config;
  config.WriteVersion(KDBConfigVersion);
  Bytes expected(CharacterSetAnsi);
  // The version comes first, 20500 standing for 2.05, then the id counter. The counter is 34
  // although the one stored user has id 8, so ids used by unsaved objects are not handed out
  // again.
  Version(expected, 20500).Int(34);
  expected.Int(0).Int(0).Int(0);  // text filters, word generators, migrators
  // One user follows the three empty lists: id 8, then name and description. The built-in word
  // generator is not counted in its list.
  expected.Int(1).Int(8).Str("Administrator").Str("Administrator User").Bool(false).Bool(false).Str("");
  expected.Str(ToUtf8(DefaultAdministratorPassword));
  Int64(expected, UnixTimeToTimeStamp(clock.Clock.Now, false));
  // The 2 is the administrator's lock slot, which is stored with the user.
  expected.Bool(false).Int(2).Int(4096);
  // One role grant with id 7. It refers to its role by id, 5 for Administrators, but to the user
  // who granted it by name.
  expected.Int(1).Int(7).Bool(false).Bool(false).Int(5).Str("System");  // the Administrators grant
  expected.Int(0).Int(0).Int(0).Int(0).Int(0);  // roles, databases, jobs, stores, modules
  EXPECT_EQ(SavedBody(config), expected.Get());
  EXPECT_FALSE(config.ReadModified()) << "Save clears the modified mark";
}

// A user record as a configuration of Version stores it.
void StoredUser(Bytes& Body, int64_t Version, int32_t ID, const std::string& Name) {
  // Two fields depend on the version: from 20400 on there is one more string before the password
  // and an 8-byte time of the password change after it. The last Int is the count of role grants,
  // here none.
  Body.Int(ID).Str(Name).Str("").Bool(false).Bool(false);
  if (Version >= 20400) Body.Str("");
  Body.Str("secret");
  if (Version >= 20400) Int64(Body, 42);
  Body.Bool(false).Int(3).Int(4096).Int(0);
}

// Tells which of the optional lists a version stores. The other six lists are present in each
// version tested.
struct ListGates {
  int64_t Version;
  bool Migrators;
  bool Stores;
  bool Modules;
};

class ConfigVersionGates : public ::testing::TestWithParam<ListGates> {};

// Each body holds one item in every list it has; when a list is read that the version does
// not have (or skipped that it has), the rest of the body is read out of step.
TEST_P(ConfigVersionGates, ReadExactlyTheListsOfTheirVersion) {
  const ListGates gates = GetParam();
  Bytes body(CharacterSetAnsi);
  // The counter is 500 while the items use ids 100 to 105, so reading back 500 shows that it comes
  // from the body and is not worked out from the items.
  Version(body, gates.Version).Int(500);
  body.Int(1).Int(100).Str("Pdf").Str("").Bool(false).Bool(false).Str("pdf").Str("PdfModule");
  body.Int(1).Int(101).Str("Words").Str("").Bool(false).Bool(false).Str("WordModule");
  if (gates.Migrators) body.Int(1).Int(102).Str("Old").Str("").Bool(false).Bool(false).Str("OldModule");
  body.Int(1);
  StoredUser(body, gates.Version, 103, "dive");
  body.Int(0).Int(0).Int(0);  // roles, databases, jobs
  // Stores begin with version 20300, but their extra string begins with 20400. The 20300 case
  // therefore covers a store without that string.
  if (gates.Stores) {
    body.Int(1).Int(104).Str("Backups").Str("").Bool(false).Bool(false);
    if (gates.Version >= 20400) body.Str("");
    body.Str("System").Int(0);
    body.Int(1)
        .Str("/backups")
        .Bool(false)
        .Str("127.0.0.1")
        .Str("")
        .Int(12010)
        .Str("")
        .Str("sig")
        .Bool(false);
    body.Str("pw").Int(6).Int(180).Bool(true).Int(30).Str("").Str("").Str("").Int(1);
  }
  if (gates.Modules)
    body.Int(1).Int(105).Str("PdfModule").Str("").Bool(false).Bool(false).Str("pdf.so").Int(1);

  TKDBConfig config;
  std::unique_ptr<TKDBMemoryStream> stream = body.Stream();
  config.Load(*stream);
  // Needed besides the list checks: a last list that was not read would raise no error and just
  // leave bytes behind.
  EXPECT_EQ(stream->RemainingSize(), 0) << "the whole body is read, and no more";
  EXPECT_EQ(config.ReadVersion(), Currency::FromRaw(gates.Version));
  EXPECT_EQ(config.ReadLastID(), 500);
  EXPECT_EQ(NamesOf(config.ReadTextFilters()), (std::vector<std::string>{"Pdf"}));
  // Loading keeps the built-in generator, although the body does not mention it, and puts the
  // stored one after it.
  EXPECT_EQ(NamesOf(config.ReadWordGenerators()), (std::vector<std::string>{"Default", "Words"}));
  EXPECT_EQ(config.ReadMigrators()->ReadCount(), gates.Migrators ? 1 : 0);
  EXPECT_EQ(NamesOf(config.ReadUsers()), (std::vector<std::string>{"System", "dive"}));
  // Index 0 is the System user, which stays, so the stored user is at 1. Before 20400 the body has
  // no time of change and the value reads as 0.
  EXPECT_EQ(config.ReadUsers()->GetUser(1)->ReadPasswordChanged(), gates.Version >= 20400 ? 42 : 0);
  EXPECT_EQ(config.ReadStores()->ReadCount(), gates.Stores ? 2 : 1) << "the temporary store always stays";
  EXPECT_EQ(config.ReadModules()->ReadCount(), gates.Modules ? 1 : 0);
  EXPECT_EQ(config.ReadAdminUser(), nullptr) << "the stored configuration no longer holds the administrator";
  EXPECT_FALSE(config.ReadModified());
}

// The versions stand on both sides of each gate: 10200 and 10300 for migrators, 19900 and 20300
// for stores, 20300 and 20400 for modules and the extra user fields. The last argument gives cases
// readable names such as V20400.
INSTANTIATE_TEST_SUITE_P(
    Versions, ConfigVersionGates,
    ::testing::Values(ListGates{10200, false, false, false}, ListGates{10300, true, false, false},
                      ListGates{19900, true, false, false}, ListGates{20300, true, true, false},
                      ListGates{20400, true, true, true}, ListGates{20500, true, true, true}),
    [](const ::testing::TestParamInfo<ListGates>& Info) { return "V" + std::to_string(Info.param.Version); });

// The body carries version 20600, above the current 20500, and a counter of 9999. If loading went
// on past the version, the counter would change and the check against lastID would fail.
TEST(ConfigRoot, ABodyOfANewerVersionIsRefusedBeforeAnythingElseIsRead) {
  TKDBConfig config;
  config.WriteName(u"KDBConfig");
  int32_t lastID = config.ReadLastID();
  Bytes body(CharacterSetAnsi);
  Version(body, 20600).Int(9999);
  std::unique_ptr<TKDBMemoryStream> stream = body.Stream();
  KString message;
  EXPECT_EQ(ErrorCodeOf([&] { config.Load(*stream); }, &message), 100);
  EXPECT_EQ(message,
            u"There is an error in the metadata for the configuration KDBConfig (The object has been updated "
            u"by a newer version of the engine)");
  EXPECT_EQ(config.ReadLastID(), lastID);
  EXPECT_EQ(config.ReadVersion(), Currency::FromRaw(20600)) << "the refused version is kept";
  EXPECT_NE(config.ReadAdminUser(), nullptr) << "nothing below the root changed";
}

// A configuration as the program's first start leaves it: its own user, a role, its database.
void Populate(TKDBConfig& Config) {
  // The order of these calls decides which ids the objects draw. The role must exist before it can
  // be granted, and the user before it can own the database.
  TKDBUser* dive = AddUser(Config, u"dive", u"wombatry");
  TKDBRole* scorers = AddRole(Config, u"Scorers");
  dive->GrantRole(Config.ReadSystemUser(), scorers);
  TKDBDatabaseContainer* database =
      AddDatabase(Config, u"ZorvDatabase", u"/data/Halvik/Zorvkit/ZorvData", dive);
  database->WriteDescription(u"Sprindle Utilities database");
  database->GrantPrivilege(Config.ReadSystemUser(), scorers, PrivilegeBackup);
  // A new configuration starts with a zero version, so the current one has to be set for the body
  // to be saved in the current layout.
  Config.WriteVersion(KDBConfigVersion);
}

TEST(ConfigRoot, ASavedBodyLoadsIntoAFreshConfigurationAndSavesTheSameBytes) {
  ClockScope clock;
  TKDBConfig original;
  Populate(original);
  std::vector<uint8_t> body = SavedBody(original);

  TKDBConfig loaded;
  TKDBMemoryStream stream(CharacterSetAnsi);
  stream.Write(body.data(), static_cast<int32_t>(body.size()));
  // Writing leaves the position at the end, so it goes back to the start before loading.
  stream.WritePosition(0);
  loaded.Load(stream);
  // Comparing whole bodies also catches fields that the lookups below do not touch, such as ids
  // and the order of grants.
  EXPECT_EQ(SavedBody(loaded), body);

  // With true, FindByName raises when the name is missing, so the casts here do not meet a null.
  // Looking up DIVE for dive also shows that case is ignored.
  auto* dive = static_cast<TKDBUser*>(loaded.ReadUsers()->FindByName(u"DIVE", true));
  EXPECT_TRUE(dive->Login(u"wombatry"));
  EXPECT_TRUE(
      dive->HasBeenGrantedRole(static_cast<TKDBRole*>(loaded.ReadRoles()->FindByName(u"Scorers", true))));
  auto* database =
      static_cast<TKDBDatabaseContainer*>(loaded.ReadDatabases()->FindByName(u"zorvdatabase", true));
  // The owner must be the user object of the loaded configuration, which means the stored
  // reference was resolved against the users just read.
  EXPECT_EQ(database->ReadOwner(), dive);
  EXPECT_TRUE(database->CheckPrivilege(dive, PrivilegeBackup));
  EXPECT_EQ(loaded.ReadAdminUser(), loaded.ReadUsers()->FindByName(u"Administrator", false))
      << "the stored administrator keeps its identity";
}

// Tries each length from 0 to one byte short of the whole, so an empty body must be refused too.
// Each length gets a fresh configuration because a failed load may leave a partly filled one
// behind.
TEST(ConfigRoot, EveryCutShortBodyIsRefusedWithAnError) {
  ClockScope clock;
  TKDBConfig original;
  Populate(original);
  std::vector<uint8_t> body = SavedBody(original);
  for (size_t length = 0; length < body.size(); ++length) {
    TKDBConfig config;
    TKDBMemoryStream stream(CharacterSetAnsi);
    stream.Write(body.data(), static_cast<int32_t>(length));
    stream.WritePosition(0);
    int32_t code = ErrorCodeOf([&] { config.Load(stream); });
    EXPECT_NE(code, 0) << "a body cut to " << length << " of " << body.size() << " bytes loaded";
    // Stops at the first length that loads, to avoid one failure for each of the lengths after it.
    if (code == 0) break;
  }
}

TEST(ConfigRoot, ImpossibleCountsAreRefused) {
  Bytes body(CharacterSetAnsi);
  // The fourth list is the users. It claims 0x7FFFFFFF items and then the body ends, so the load
  // must fail with an error instead of acting on the count.
  Version(body, 20500).Int(40).Int(0).Int(0).Int(0).Int(0x7FFFFFFF);
  TKDBConfig config;
  std::unique_ptr<TKDBMemoryStream> stream = body.Stream();
  EXPECT_EQ(ErrorCodeOf([&] { config.Load(*stream); }), 100);
}

TEST(ConfigRoot, AMergeLoadReportsTheObjectsItDrops) {
  TKDBConfig config;
  Populate(config);
  std::vector<std::string> removed;
  // The handler is set after Populate and before Load, so the names recorded are those of objects
  // dropped by the load.
  config.WriteOnObjectRemoved(
      [&](TKDBConfigObject* Object) { removed.push_back(ToUtf8(Object->ReadName())); });
  Bytes body(CharacterSetAnsi);
  Version(body, 20500).Int(60);
  body.Int(0).Int(0).Int(0).Int(0).Int(0).Int(0).Int(0).Int(0).Int(0);
  std::unique_ptr<TKDBMemoryStream> stream = body.Stream();
  config.Load(*stream);
  // The lists report in the order users, roles, databases, and the users go from last to first:
  // dive was added after Administrator but is reported before it. Built-in objects are not
  // reported, since they stay.
  EXPECT_EQ(removed, (std::vector<std::string>{"dive", "Administrator", "Scorers", "ZorvDatabase"}));
  EXPECT_EQ(NamesOf(config.ReadAuthorizations()),
            (std::vector<std::string>{"System", "Administrators", "Public"}));
  EXPECT_EQ(config.ReadAdminUser(), nullptr);
}

TEST(ConfigRoot, TheIdCounterWrapsToOne) {
  Bytes body(CharacterSetAnsi);
  // The counter is loaded at the largest 32-bit signed value. The next id must be 1, not a
  // negative number or 0, and drawing it marks the configuration modified.
  Version(body, 20500).Int(0x7FFFFFFF);
  for (int list = 0; list < 9; ++list) body.Int(0);
  TKDBConfig config;
  std::unique_ptr<TKDBMemoryStream> stream = body.Stream();
  config.Load(*stream);
  EXPECT_EQ(config.GetNextID(), 1);
  EXPECT_TRUE(config.ReadModified());
}

TEST(ConfigRoot, AdministratorsAreTheSystemUserAndHoldersOfTheAdministratorsRole) {
  TKDBConfig config;
  TKDBUser* dive = AddUser(config, u"dive", u"wombatry");
  EXPECT_TRUE(config.IsAdministrator(config.ReadSystemUser())) << "although System holds no role";
  EXPECT_TRUE(config.IsAdministrator(config.ReadAdminUser()));
  // AddUser has granted dive the Public role, so this shows that holding just any role is not
  // enough. The same user passes below once it holds the Administrators role.
  EXPECT_FALSE(config.IsAdministrator(dive));
  EXPECT_FALSE(config.IsAdministrator(nullptr));
  dive->GrantRole(config.ReadSystemUser(), config.ReadAdminRole());
  EXPECT_TRUE(config.IsAdministrator(dive));
}

TEST(ConfigRoot, CollationNamesComeFromTheHandlerOnly) {
  TKDBConfig config;
  // Without a handler the answer is an empty string and not an error.
  EXPECT_EQ(config.GetInformationCollationName(1033), u"");
  config.WriteOnGetInformationCollationName(
      [](int32_t Collation) { return IntegerToStr(Collation) + u"_CI"; });
  EXPECT_EQ(config.GetInformationCollationName(1033), u"1033_CI");
}

TEST(ConfigRoot, AnAlteredVersionMarksTheConfigurationModified) {
  TKDBConfig config;
  // An empty Currency equals the version a new configuration starts with, so this write is no
  // change. Setting the real version afterwards is one.
  config.WriteVersion(Currency{});
  EXPECT_FALSE(config.ReadModified()) << "the same version changes nothing";
  config.WriteVersion(KDBConfigVersion);
  EXPECT_TRUE(config.ReadModified());
}

}  // namespace
}  // namespace kdb::testing
