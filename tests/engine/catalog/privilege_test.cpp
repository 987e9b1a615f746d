// Grants and privileged objects: grant and revoke, default grants per class, effective
// privileges and visibility, renamed and dropped authorizations, lookups that hide what a user
// may not see, and the stored forms with the owner by name or, in old data, by id.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/engine/catalog/config_root_helpers.h"

namespace kdb::testing {
namespace {

// Checks how grants on configuration objects are made, resolved to users, stored, and kept in step
// when users or roles change. The fixture builds one config with two users, a role and a database
// owned by dive, and keeps borrowed pointers to them. Tests change grants, roles or names through
// these objects and read the outcome back as text, counts or error codes. The stored-form tests
// compare a hand-built byte record with what Save writes and feed it to Load; the config's version
// must be set before either call, because it selects the record layout.
class PrivilegeFixture : public ::testing::Test {
 protected:
  PrivilegeFixture() {
    FDive = AddUser(FConfig, u"dive", u"wombatry");
    FJudge = AddUser(FConfig, u"judge", u"panel");
    FScorers = AddRole(FConfig, u"Scorers");
    FDatabase = AddDatabase(FConfig, u"ZorvDatabase", u"/data", FDive);
    FCatalogs.Attach(FConfig);
  }

  // The effective privileges of User on Object as "Select, Insert, ...".
  static std::string Effective(TKDBPrivilegedConfigObject& Object, TKDBUser* User) {
    std::string text;
    // PrivilegeAll itself is tried too, so an object that reported it as held would show it in the
    // text. The text follows the privilege numbers, not the order of the grants.
    for (int32_t number = 0; number <= PrivilegeAll; ++number) {
      if (!Object.CheckPrivilege(User, number)) continue;
      if (!text.empty()) text += ", ";
      text += ToUtf8(GetPrivilegeName(number));
    }
    return text;
  }

  // A store owned by the system user or by Owner, with its default grants; borrowed.
  TKDBStore* AddStore(KStringView Name, TKDBUser* Owner, bool SystemObject) {
    std::unique_ptr<TKDBConfigObject> item = FConfig.ReadStores()->GetNewObject(Owner);
    auto* store = static_cast<TKDBStore*>(item.get());
    // The mark must be set before the default grants are made, because they depend on it: the
    // system store Spool ends up with System's 4 grants alone, while Backups also has grants for
    // Administrators, its owner and Public.
    if (SystemObject) store->WriteSystemObject(true);
    store->WriteName(Name);
    store->GrantDefaultPrivileges();
    return static_cast<TKDBStore*>(FConfig.ReadStores()->Add(std::move(item)));
  }

  // Members are destroyed in reverse order, so the session goes before the config it is attached
  // to. The raw pointers below belong to objects of this config and are never deleted here.
  TKDBConfig FConfig;
  CatalogSession FCatalogs;
  TKDBUser* FDive;
  TKDBUser* FJudge;
  TKDBRole* FScorers;
  TKDBDatabaseContainer* FDatabase;
};

TEST_F(PrivilegeFixture, AGrantIsHeldOncePerPrivilegeAndGrantee) {
  TKDBDatabaseContainer& database = *FDatabase;
  // The database already carries its default grants, so only the difference counts: of the three
  // calls that follow, one repeats judge's Select, which leaves two new grants.
  int32_t count = database.ReadPrivileges()->ReadCount();
  database.GrantPrivilege(FDive, FJudge, PrivilegeSelect);
  database.GrantPrivilege(FDive, FJudge, PrivilegeSelect);
  database.GrantPrivilege(FDive, FScorers, PrivilegeSelect);
  EXPECT_EQ(database.ReadPrivileges()->ReadCount(), count + 2);
  EXPECT_EQ(GrantsOf(database, u"judge"), "Select");
  // New grants go to the end of the list, so the old count is the zero-based index of the first
  // one added, the grant to judge.
  TKDBPrivilege* grant = database.ReadPrivileges()->GetPrivilege(count);
  EXPECT_EQ(grant->ReadGrantedTo(), FJudge);
  EXPECT_EQ(grant->ReadGrantedBy(), FDive);

  // Added directly, a second identical grant is refused.
  std::unique_ptr<TKDBConfigObject> duplicate = database.ReadPrivileges()->GetNewObject();
  auto* copy = static_cast<TKDBPrivilege*>(duplicate.get());
  copy->WriteNumber(PrivilegeSelect);
  copy->WriteGrantedToName(u"JUDGE");
  KString message;
  // Add gets the raw pointer, so the unique_ptr still owns the refused grant and frees it.
  // GrantPrivilege passes over a repeated grant silently, whereas Add raises an error, even though
  // the grantee is spelled in other letter case.
  EXPECT_EQ(ErrorCodeOf([&] { database.ReadPrivileges()->Add(copy); }, &message), 400);
  EXPECT_EQ(message, u"The privilege Select already exists in the database ZorvDatabase");

  database.RevokePrivilege(FJudge, PrivilegeSelect);
  database.RevokePrivilege(FJudge, PrivilegeSelect);
  EXPECT_EQ(GrantsOf(database, u"judge"), "");
  database.RevokeAllPrivileges(FDive);
  EXPECT_EQ(GrantsOf(database, u"dive"), "");
}

TEST_F(PrivilegeFixture, DefaultGrantsFollowTheClassAndTheOwner) {
  const std::string all = "Select, Create, Alter, Drop, Maintain, Backup, Restore";
  EXPECT_EQ(GrantsOf(*FDatabase, u"System"), all);
  EXPECT_EQ(GrantsOf(*FDatabase, u"Administrators"), all);
  EXPECT_EQ(GrantsOf(*FDatabase, u"dive"), all);
  EXPECT_EQ(GrantsOf(*FDatabase, u"Public"), "Select");

  TKDBDatabaseContainer* systemOwned = AddDatabase(FConfig, u"Scratch", u"/scratch");
  // System and Administrators get seven grants each and Public gets one, which makes 15. An owner
  // other than System, such as dive for ZorvDatabase, brings seven more.
  EXPECT_EQ(systemOwned->ReadPrivileges()->ReadCount(), 15) << "owner System finds its grants present";

  TKDBStore* userStore = AddStore(u"Backups", FDive, false);
  EXPECT_EQ(GrantsOf(*userStore, u"System"), "Select, Create, Alter, Drop");
  EXPECT_EQ(GrantsOf(*userStore, u"Administrators"), "Select, Create, Alter, Drop");
  EXPECT_EQ(GrantsOf(*userStore, u"dive"), "Select, Create, Alter, Drop");
  EXPECT_EQ(GrantsOf(*userStore, u"Public"), "Select");
  TKDBStore* systemStore = AddStore(u"Spool", nullptr, true);
  EXPECT_EQ(GrantsOf(*systemStore, u"System"), "Select, Create, Alter, Drop");
  EXPECT_EQ(systemStore->ReadPrivileges()->ReadCount(), 4);

  // The base class grants every privilege, and the four row privileges as its restricted set.
  TKDBPrivilegedConfigObject plain(&FConfig, FDive);
  plain.GrantDefaultPrivileges();
  EXPECT_EQ(GrantsOf(plain, u"dive"),
            "Select, Insert, Update, Delete, Create, Alter, Drop, Maintain, Backup, Restore, Execute");
  EXPECT_EQ(GrantsOf(plain, u"Public"), "Select, Insert, Update, Delete");
}

// Each grantee gets a privilege of its own, so the text shows by which path a user came to it:
// Insert directly, Update through Scorers, Select through Public and Delete through the
// administrators' role.
TEST_F(PrivilegeFixture, EffectivePrivilegesComeFromDirectGrantsAndGrantedRoles) {
  TKDBPrivilegedConfigObject object(&FConfig, FConfig.ReadSystemUser());
  TKDBUser* system = FConfig.ReadSystemUser();
  object.GrantPrivilege(system, FJudge, PrivilegeInsert);
  object.GrantPrivilege(system, FScorers, PrivilegeUpdate);
  object.GrantPrivilege(system, FConfig.ReadPublicRole(), PrivilegeSelect);
  object.GrantPrivilege(system, FConfig.ReadAdminRole(), PrivilegeDelete);
  // This grantee name belongs to no user or role. Execute appears in no expected text, so an
  // unresolved grantee must not be mistaken for the null user of the last case.
  std::unique_ptr<TKDBPrivilege> orphan = object.ReadPrivileges()->GetNewObjectAs<TKDBPrivilege>();
  orphan->WriteNumber(PrivilegeExecute);
  orphan->WriteGrantedToName(u"Nobody");
  object.ReadPrivileges()->Add(std::move(orphan));

  struct Case {
    TKDBUser* User;
    const char* Expected;
  };
  const std::vector<Case> cases = {
      {FJudge, "Select, Insert"},  // Public was granted to judge by AddUser
      {FDive, "Select"},
      {FConfig.ReadAdminUser(), "Delete"},  // the administrator holds no Public role
      {system, ""},                         // no implicit grant, not even for System
      {nullptr, ""},
  };
  for (const Case& entry : cases)
    EXPECT_EQ(Effective(object, entry.User), entry.Expected)
        << (entry.User != nullptr ? ToUtf8(entry.User->ReadName()) : "no user");

  // The cache follows role grants and revokes.
  FJudge->GrantRole(system, FScorers);
  EXPECT_EQ(Effective(object, FJudge), "Select, Insert, Update");
  FJudge->RevokeRole(FConfig.ReadPublicRole());
  EXPECT_EQ(Effective(object, FJudge), "Insert, Update");
  // PrivilegeAll and negative numbers are answered with false and not with an error, even for a
  // user who holds other grants.
  EXPECT_FALSE(object.CheckPrivilege(FJudge, PrivilegeAll));
  EXPECT_FALSE(object.CheckPrivilege(FJudge, -1));
}

// Dive starts with Insert alone, which is not enough to see the object, while judge's Execute is.
// The object has no grant to Public, so the role both users hold does not help them.
TEST_F(PrivilegeFixture, VisibilityNeedsSelectOrExecute) {
  TKDBPrivilegedConfigObject object(&FConfig);
  TKDBUser* system = FConfig.ReadSystemUser();
  object.GrantPrivilege(system, FJudge, PrivilegeExecute);
  object.GrantPrivilege(system, FDive, PrivilegeInsert);
  EXPECT_TRUE(object.ObjectVisible(FJudge));
  EXPECT_FALSE(object.ObjectVisible(FDive));
  object.GrantPrivilege(system, FDive, PrivilegeSelect);
  EXPECT_TRUE(object.ObjectVisible(FDive)) << "a grant clears the cached privileges";
}

// An object that completes itself on first use counts its completions.
class DynamicObject : public TKDBPrivilegedConfigObject {
 public:
  using TKDBPrivilegedConfigObject::TKDBPrivilegedConfigObject;
  void CreateDynamically() override {
    ++Completions;
    TKDBPrivilegedConfigObject::CreateDynamically();
  }
  int Completions = 0;
};

TEST_F(PrivilegeFixture, AnObjectCompletesItselfOnceOnFirstUse) {
  DynamicObject object(&FConfig);
  object.WriteDynamicCreation(true);
  // The results do not matter here: the first call has to trigger the completion and the second
  // has to find it done, which leaves the counter at 1.
  object.ObjectVisible(FDive);
  object.ObjectVisible(FDive);
  EXPECT_EQ(object.Completions, 1);
  EXPECT_TRUE(object.ReadDynamicallyCreated());
}

TEST_F(PrivilegeFixture, LookupsHideWhatTheUserMayNotSee) {
  TKDBDatabaseContainers* databases = FConfig.ReadDatabases();
  // Judge could see the database only through Public, so this one revoke hides it. Dive still sees
  // it through the direct grants of an owner.
  FDatabase->RevokePrivilege(FConfig.ReadPublicRole(), PrivilegeSelect);
  KString message;
  // With true as the last argument, a hidden database raises an error saying that it does not
  // exist, so the message does not give away that it is there. With false it is returned despite
  // the missing privilege.
  EXPECT_EQ(ErrorCodeOf([&] { databases->FindByName(u"ZorvDatabase", FJudge, true); }, &message), 401);
  EXPECT_EQ(message, u"The database ZorvDatabase does not exist");
  EXPECT_EQ(databases->FindByName(u"ZorvDatabase", FJudge, false), FDatabase) << "found all the same";
  EXPECT_EQ(databases->FindByName(u"ZorvDatabase", FDive, true), FDatabase);
  EXPECT_EQ(databases->FindByName(u"ZorvDatabase", nullptr, true), FDatabase) << "no user, no filter";
  FDatabase->WriteInternalName(u"ZorvDatabase");
  EXPECT_EQ(databases->FindByInternalName(u"zorvdatabase", FDive, true), FDatabase);
  EXPECT_EQ(ErrorCodeOf([&] { databases->FindByInternalName(u"ZorvDatabase", FJudge, true); }), 401);

  int32_t id = FDatabase->ReadID();
  EXPECT_EQ(ErrorCodeOf([&] { databases->FindByID(id, FJudge, true); }, &message), 401);
  EXPECT_EQ(message, u"The database " + IntegerToStr(id) + u" does not exist");
  EXPECT_EQ(databases->FindByID(id, FJudge, false), FDatabase);
  // Callers of FindByID must expect an error even with false, while FindByName with false returns
  // null for an unknown name, as the last check shows.
  EXPECT_EQ(ErrorCodeOf([&] { databases->FindByID(99999, FDive, false); }), 401)
      << "a missing id is an error whatever the caller asks";
  EXPECT_EQ(databases->FindByName(u"Missing", FDive, false), nullptr);
}

TEST_F(PrivilegeFixture, RenamedAuthorizationsAreFollowedByName) {
  FDatabase->GrantPrivilege(FDive, FScorers, PrivilegeBackup);
  FDatabase->GrantPrivilege(FDive, FJudge, PrivilegeAlter);
  FConfig.WriteModified(false);
  FScorers->AlterDependencies(u"Divers");
  EXPECT_EQ(GrantsOf(*FDatabase, u"Divers"), "Backup");
  EXPECT_TRUE(FConfig.ReadModified());
  // One rename has to reach three kinds of stored name: the owner, the grantee of the owner's own
  // grants and the grantor of the grants dive made.
  FDive->AlterDependencies(u"diver");
  EXPECT_EQ(ToUtf8(FDatabase->ReadOwnerName()), "diver");
  EXPECT_EQ(GrantsOf(*FDatabase, u"diver"), "Select, Create, Alter, Drop, Maintain, Backup, Restore");
  for (TKDBConfigObject* item : FDatabase->ReadPrivileges()->Items()) {
    auto* grant = static_cast<TKDBPrivilege*>(item);
    // Alter is also granted to System, Administrators and the owner, so number and grantee
    // together pick out the grant that dive made above.
    if (grant->ReadNumber() == PrivilegeAlter && EqualsIgnoreCase(grant->ReadGrantedToName(), u"judge")) {
      EXPECT_EQ(ToUtf8(grant->ReadGrantedByName()), "diver");
    }
  }
}

TEST_F(PrivilegeFixture, ADroppedUserLosesGrantsObjectsAndGrantorship) {
  FDatabase->GrantPrivilege(FDive, FJudge, PrivilegeAlter);
  // Collects the objects that refer to dive. The database names this user as owner, grantee and
  // grantor, yet it is listed once.
  FDive->UpdateDependencies();
  EXPECT_EQ(FDive->ReadDependencies()->ReadCount(), 1) << "the database depends on its owner and grantor";
  FDive->DropDependencies();
  EXPECT_EQ(GrantsOf(*FDatabase, u"dive"), "");
  EXPECT_EQ(ToUtf8(FDatabase->ReadOwnerName()), "System");
  EXPECT_EQ(FDatabase->ReadOwner(), FConfig.ReadSystemUser());
  for (TKDBConfigObject* item : FDatabase->ReadPrivileges()->Items())
    EXPECT_NE(ToUtf8(static_cast<TKDBPrivilege*>(item)->ReadGrantedByName()), "dive");
  EXPECT_EQ(GrantsOf(*FDatabase, u"judge"), "Alter");

  // A role still granted to a user cannot be dropped: the user depends on it.
  FJudge->GrantRole(FConfig.ReadSystemUser(), FScorers);
  // A role in use is refused with error 201, in contrast to the user above, whose grants and
  // ownership were cleared away.
  EXPECT_EQ(ErrorCodeOf([&] { FScorers->CheckDependencies(u"dropped"); }), 201);
}

TEST_F(PrivilegeFixture, TheOwnerIsFoundByNameOrFallsBackToSystem) {
  TKDBPrivilegedConfigObject object(&FConfig, FDive);
  EXPECT_EQ(object.ReadOwner(), FDive);
  object.WriteOwnerName(u"ghost");
  EXPECT_EQ(object.ReadOwner(), FConfig.ReadSystemUser());
  EXPECT_EQ(ToUtf8(object.ReadOwnerName()), "System");
  object.WriteOwner(FJudge);
  // RemoveOwner acts only when the given user is the current owner. The later call with judge does
  // match, and leaves System as the owner.
  object.RemoveOwner(FDive);
  EXPECT_EQ(object.ReadOwner(), FJudge) << "another owner's removal changes nothing";
  object.UpdateOwner(FJudge, u"referee");
  EXPECT_EQ(ToUtf8(object.ReadOwnerName()), "referee");
  object.WriteOwnerName(u"judge");
  object.RemoveOwner(FJudge);
  EXPECT_EQ(object.ReadOwner(), FConfig.ReadSystemUser());

  TKDBPrivilegedConfigObject anonymous(&FConfig, nullptr);
  EXPECT_EQ(ToUtf8(anonymous.ReadOwnerName()), "System");
}

// The states form a set and not a stack: the transaction starts first and ends first while the
// repair goes on, and each End call removes just its own state.
TEST_F(PrivilegeFixture, ObjectStatesAreSetAndClearedInPairs) {
  TKDBPrivilegedConfigObject object(&FConfig);
  object.StartTransaction();
  object.StartRepair();
  EXPECT_TRUE(object.ReadObjectState().Contains(osInTransaction));
  EXPECT_TRUE(object.ReadObjectState().Contains(osInRepair));
  object.EndTransaction();
  object.StartBatchUpdate();
  object.StartUpdatingCheckSum();
  object.EndRepair();
  EXPECT_FALSE(object.ReadObjectState().Contains(osInTransaction));
  EXPECT_TRUE(object.ReadObjectState().Contains(osInBatchUpdate));
  EXPECT_TRUE(object.ReadObjectState().Contains(osUpdatingCheckSum));
  object.EndBatchUpdate();
  object.EndUpdatingCheckSum();
  EXPECT_TRUE(object.ReadObjectState().Empty());
}

// ---- Stored forms ----------------------------------------------------------------------------

class PrivilegeStream : public PrivilegeFixture {
 protected:
  // A stored privileged object at Version with owner Owner (a name, or an id before 2.00) and
  // one grant of Insert to judge by dive.
  Bytes Record(int64_t Version, bool OwnerByName, int32_t OwnerID) {
    Bytes record(CharacterSetAnsi);
    record.Int(700).Str("Pool").Str("Diving pool").Bool(false).Bool(false);
    // Newer records have one more string between the flags and the owner. It must be left out for
    // old versions, or every field after it would be read from the wrong place.
    if (Version >= 20400) record.Str("");
    if (OwnerByName)
      record.Str("dive");
    else
      record.Int(OwnerID);
    record.Int(1).Int(701).Bool(false).Bool(false).Int(PrivilegeInsert).Str("judge").Str("dive");
    return record;
  }
};

TEST_F(PrivilegeStream, TheFullFormHoldsOwnerAndGrantsTheCRCFormNeither) {
  FConfig.WriteVersion(KDBConfigVersion);
  TKDBPrivilegedConfigObject object(&FConfig, FDive);
  object.WriteName(u"Pool");
  object.WriteDescription(u"Diving pool");
  object.WriteID(700);
  object.GrantPrivilege(FDive, FJudge, PrivilegeInsert);
  // The ids are fixed by hand because Record writes 700 and 701, and the comparison below is byte
  // for byte.
  object.ReadPrivileges()->GetPrivilege(0)->WriteID(701);
  TKDBMemoryStream full(CharacterSetAnsi);
  object.Save(full, false);
  EXPECT_EQ(StreamBytes(full), Record(20500, true, 0).Get());
  TKDBMemoryStream crc(CharacterSetAnsi);
  object.Save(crc, true);
  // Only the name and one flag reach the CRC form, so a changed id, description, owner or grant
  // leaves these bytes as they are.
  EXPECT_EQ(StreamBytes(crc), Bytes(CharacterSetAnsi).Str("Pool").Bool(false).Get());

  TKDBPrivilegedConfigObject loaded(&FConfig);
  full.WritePosition(0);
  loaded.Load(full);
  EXPECT_EQ(loaded.ReadOwner(), FDive);
  EXPECT_TRUE(loaded.CheckPrivilege(FJudge, PrivilegeInsert));
  EXPECT_EQ(loaded.ReadPrivileges()->GetPrivilege(0)->ReadGrantedBy(), FDive);
}

TEST_F(PrivilegeStream, OldDataNamesTheOwnerByIdAndSavesItByNameAgain) {
  // The record carries no version of its own; the config's version tells Load to expect an id for
  // the owner and no extra string.
  FConfig.WriteVersion(Currency::FromRaw(10600));
  TKDBPrivilegedConfigObject loaded(&FConfig);
  std::unique_ptr<TKDBMemoryStream> old = Record(10600, false, FDive->ReadID()).Stream();
  loaded.Load(*old);
  EXPECT_EQ(ToUtf8(loaded.ReadOwnerName()), "dive");
  EXPECT_EQ(old->RemainingSize(), 0);

  FConfig.WriteVersion(KDBConfigVersion);
  TKDBMemoryStream current(CharacterSetAnsi);
  loaded.Save(current, false);
  EXPECT_EQ(StreamBytes(current), Record(20500, true, 0).Get());

  TKDBPrivilegedConfigObject missing(&FConfig);
  FConfig.WriteVersion(Currency::FromRaw(10600));
  std::unique_ptr<TKDBMemoryStream> unknown = Record(10600, false, 4242).Stream();
  KString message;
  // An unknown owner id is an error, unlike an unknown owner name, which falls back to System.
  EXPECT_EQ(ErrorCodeOf([&] { missing.Load(*unknown); }, &message), 401);
  EXPECT_EQ(message, u"The user 4242 does not exist");
}

TEST_F(PrivilegeStream, EveryCutShortRecordIsRefused) {
  std::vector<uint8_t> record = Record(20500, true, 0).Get();
  FConfig.WriteVersion(KDBConfigVersion);
  // Starts with an empty stream and stops one byte short of the full record, which would load.
  // Each length gets a new object, so a failed load cannot influence the next one.
  for (size_t length = 0; length < record.size(); ++length) {
    TKDBPrivilegedConfigObject object(&FConfig);
    TKDBMemoryStream stream(CharacterSetAnsi);
    stream.Write(record.data(), static_cast<int32_t>(length));
    stream.WritePosition(0);
    EXPECT_EQ(ErrorCodeOf([&] { object.Load(stream); }), 100) << "cut to " << length << " bytes";
  }
}

TEST(PrivilegeTables, GrantsAndAuthorizationsShapeTheirTables) {
  RecordedTable grants(CharacterSetUnicode);
  TKDBDatabasePrivileges(nullptr).BuildTable(grants);
  EXPECT_EQ(grants.Columns, (std::vector<std::string>{"Name 1(80) ci", "Privilege 1(15) ci",
                                                      "GrantedTo 1(80) ci", "GrantedBy 1(80) ci"}));
  // The number after the at sign is the column's position counted from one: GrantedTo is the third
  // column.
  EXPECT_EQ(grants.Indexes, (std::vector<std::string>{"Name@1", "GrantedTo@3"}));
  EXPECT_EQ(TKDBDatabasePrivileges(nullptr).GetTableName(), u"DatabasePrivileges");
  EXPECT_EQ(TKDBStorePrivileges(nullptr).GetTableName(), u"StorePrivileges");

  RecordedTable authorizations(CharacterSetAnsi);
  TKDBAuthorizations(nullptr).BuildTable(authorizations);
  EXPECT_EQ(authorizations.Columns,
            (std::vector<std::string>{"Name 1(80) ci", "Description 3/150", "Attributes 3/150",
                                      "CreateSQL 3/150 ci", "DropSQL 3/150 ci"}));
  EXPECT_EQ(authorizations.BlobBlockSize, 64);
}

}  // namespace
}  // namespace kdb::testing
