// Users and roles: login, passwords and their change time, the shared name space, granted
// roles, SQL text without the password, the stored forms by version, and the system tables.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/engine/catalog/config_root_helpers.h"

namespace kdb::testing {
namespace {

// Exercises users, roles and grants in one configuration that each test gets fresh, with a user
// dive already in it. Tests change objects through the configuration's lists and read back the
// effect on login, dependencies, SQL text or stored bytes. Time comes from a clock the fixture
// controls, so password change times can be checked exactly. The configuration's version decides
// which fields Load expects and must be set before a record is read. The last test needs no
// configuration and checks only the shapes of the system tables.
class UserFixture : public ::testing::Test {
 protected:
  UserFixture() {
    FDive = AddUser(FConfig, u"dive", u"wombatry");
    FCatalogs.Attach(FConfig);
  }

  // The order of these members matters. The clock is in place before the configuration is built,
  // and the catalogs, attached to the configuration, are destroyed before it.
  ClockScope FClock;
  TKDBConfig FConfig;
  CatalogSession FCatalogs;
  TKDBUser* FDive;
};

TEST_F(UserFixture, LoginNeedsAnEnabledOrdinaryUserAndTheExactPassword) {
  // Case and leading blanks count, trailing blanks do not: "wombatry" followed by two blanks logs
  // in, the same word after one blank does not.
  struct Case {
    const char16_t* Password;
    bool Expected;
  };
  const std::vector<Case> cases = {
      {u"wombatry", true},  {u"wombatry  ", true},  // trailing blanks do not count
      {u"Wombatry", false}, {u"WOMBATRY", false},  {u"wombat", false}, {u" wombatry", false}, {u"", false},
  };
  for (const Case& entry : cases)
    EXPECT_EQ(FDive->Login(entry.Password), entry.Expected) << ToUtf8(entry.Password);

  // The password tried next is the right one, so only the disabled flag can cause the refusal.
  FDive->WriteDisabled(true);
  EXPECT_FALSE(FDive->Login(u"wombatry")) << "a disabled user";
  TKDBUser* system = FConfig.ReadSystemUser();
  EXPECT_FALSE(system->Login(u"")) << "the system user never logs in";
  // Even the system user's own stored password fails, so the refusal does not hang on the text
  // given.
  EXPECT_FALSE(system->Login(system->ReadPassword()));
}

TEST_F(UserFixture, PasswordsAreNeverBlankAndTheirChangeIsStamped) {
  int64_t created = FDive->ReadPasswordChanged();
  EXPECT_EQ(created, UnixTimeToTimeStamp(FClock.Clock.Now, false));

  KString message;
  EXPECT_EQ(ErrorCodeOf([&] { FDive->WritePassword(u""); }, &message), 100);
  EXPECT_EQ(message,
            u"There is an error in the metadata for the user dive (The user password cannot be blank)");
  // The refused write left the old password in force.
  EXPECT_TRUE(FDive->Login(u"wombatry"));

  // The clock moves on by 60000 milliseconds, one minute, so a stamp set by mistake would differ
  // from created. The modified flag is cleared for the same reason: afterwards, only a real change
  // can set it.
  FClock.Clock.Now += 60000;
  FConfig.WriteModified(false);
  FDive->WritePassword(u"wombatry");
  EXPECT_EQ(FDive->ReadPasswordChanged(), created) << "the same password again changes nothing";
  EXPECT_FALSE(FConfig.ReadModified());
  FDive->WritePassword(u"platform10");
  EXPECT_EQ(FDive->ReadPasswordChanged(), created + 60000);
  EXPECT_TRUE(FConfig.ReadModified());
  EXPECT_TRUE(FDive->Login(u"platform10"));
}

TEST_F(UserFixture, UsersAndRolesShareOneNameSpace) {
  KString message;
  // The error names the kind and the spelling of the object that holds the name, not the one asked
  // for: adding a user PUBLIC reports the role Public.
  EXPECT_EQ(ErrorCodeOf([&] { AddRole(FConfig, u"Administrator"); }, &message), 400);
  EXPECT_EQ(message, u"The user Administrator already exists");
  EXPECT_EQ(ErrorCodeOf([&] { AddUser(FConfig, u"PUBLIC", u"x"); }, &message), 400);
  EXPECT_EQ(message, u"The role Public already exists");
  EXPECT_EQ(ErrorCodeOf([&] { AddUser(FConfig, u"Dive", u"x"); }), 400);

  TKDBRole* scorers = AddRole(FConfig, u"Scorers");
  // CheckRename looks in both lists, whichever list it is called on, and ignores case.
  EXPECT_EQ(ErrorCodeOf([&] { FConfig.ReadUsers()->CheckRename(FDive, u"scorers"); }), 400);
  EXPECT_EQ(ErrorCodeOf([&] { FConfig.ReadRoles()->CheckRename(scorers, u"DIVE"); }), 400);
  EXPECT_NO_THROW(FConfig.ReadRoles()->CheckRename(scorers, u"Judges"));

  // User names may hold blanks, dots, dashes and brackets; role names too.
  EXPECT_NO_THROW(AddUser(FConfig, u"Judge 1 (A.-B)", u"x"));
  EXPECT_NO_THROW(AddRole(FConfig, u"Panel A"));
  // A semicolon is refused, and so is a name of 81 characters, one more than the 80 that the Name
  // column of the system tables has room for.
  EXPECT_EQ(ErrorCodeOf([&] { AddUser(FConfig, u"bad;name", u"x"); }), 406);
  EXPECT_EQ(ErrorCodeOf([&] { AddUser(FConfig, KString(81, u'a'), u"x"); }), 406);
  // Refused names left nothing behind. dive and Judge 1 join the system user and Administrator;
  // Scorers and Panel A join the two roles the configuration starts with.
  EXPECT_EQ(FConfig.ReadAuthorizations()->ReadCount(), 8) << "four users, four roles";
}

TEST_F(UserFixture, ARoleIsGrantedOnceAndRevokedByName) {
  TKDBRole* scorers = AddRole(FConfig, u"Scorers");
  TKDBUser* system = FConfig.ReadSystemUser();
  // Users may hold roles from the start, so the test counts from here. A new entry goes to the
  // end, which makes this count its index.
  int32_t count = FDive->ReadUserRoles()->ReadCount();
  FDive->GrantRole(FConfig.ReadAdminUser(), scorers);
  // A second grant of the same role by another grantor adds no entry and does not replace the
  // first grantor, who is still Administrator below.
  FDive->GrantRole(system, scorers);
  EXPECT_EQ(FDive->ReadUserRoles()->ReadCount(), count + 1);
  TKDBUserRole* entry = FDive->ReadUserRoles()->GetUserRole(count);
  EXPECT_EQ(entry->ReadName(), u"Scorers") << "an entry is named after its role";
  EXPECT_EQ(entry->ReadRole(), scorers);
  EXPECT_EQ(ToUtf8(entry->ReadGrantedByName()), "Administrator");
  EXPECT_EQ(entry->GetCreateSQL(false, false, false), u"GRANT \"Scorers\" TO \"dive\"");
  EXPECT_EQ(entry->GetDropSQL(false, false), u"REVOKE \"Scorers\" FROM \"dive\"");
  EXPECT_TRUE(FDive->HasBeenGrantedRole(scorers));

  scorers->WriteName(u"Divers");
  EXPECT_TRUE(FDive->HasBeenGrantedRole(scorers)) << "entries hold the role's id, not its name";
  FDive->RevokeRole(scorers);
  // Revoking a role the user no longer holds does nothing and raises no error.
  FDive->RevokeRole(scorers);
  EXPECT_FALSE(FDive->HasBeenGrantedRole(scorers));
  EXPECT_EQ(FDive->ReadUserRoles()->ReadCount(), count);
}

TEST_F(UserFixture, GrantorsAreFollowedWhenRenamedOrDropped) {
  TKDBUser* judge = AddUser(FConfig, u"judge", u"panel");
  TKDBRole* scorers = AddRole(FConfig, u"Scorers");
  FDive->GrantRole(judge, scorers);
  TKDBUserRole* entry = FDive->ReadUserRoles()->GetUserRole(FDive->ReadUserRoles()->ReadCount() - 1);

  // The dependency list is filled by this call and has to be refreshed before it is read.
  judge->UpdateDependencies();
  ASSERT_EQ(judge->ReadDependencies()->ReadCount(), 1);
  EXPECT_EQ(judge->ReadDependencies()->GetConfigObject(0), FDive) << "a grantor has the users it granted to";
  scorers->UpdateDependencies();
  ASSERT_EQ(scorers->ReadDependencies()->ReadCount(), 1);
  EXPECT_EQ(scorers->ReadDependencies()->GetConfigObject(0), FDive)
      << "a granted role has its users as dependents";

  // Only the entry is told of the new name; judge keeps its own. A grantor is therefore held by
  // name, unlike the role, and resolves to whichever user bears that name, here the referee added
  // next.
  FDive->ReferencedObjectRenamed(judge, u"referee");
  EXPECT_EQ(ToUtf8(entry->ReadGrantedByName()), "referee");
  TKDBUser* referee = AddUser(FConfig, u"referee", u"x");
  EXPECT_EQ(entry->ReadGrantedBy(), referee);
  // A grant outlives its grantor: the entry passes to the system user instead of being revoked.
  FDive->ReferencedObjectDropped(referee);
  EXPECT_EQ(ToUtf8(entry->ReadGrantedByName()), "System");
  EXPECT_EQ(entry->ReadGrantedBy(), FConfig.ReadSystemUser());
}

TEST_F(UserFixture, AnEntryWhoseRoleIsGoneReportsTheMissingId) {
  TKDBRole* scorers = AddRole(FConfig, u"Scorers");
  FDive->GrantRole(FConfig.ReadSystemUser(), scorers);
  TKDBUserRole* entry = FDive->ReadUserRoles()->GetUserRole(FDive->ReadUserRoles()->ReadCount() - 1);
  // The id is noted while the role still exists. Remove only detaches the role, so the test
  // deletes it and must not touch scorers again.
  int32_t roleID = scorers->ReadID();
  FConfig.ReadRoles()->Remove(scorers);
  delete scorers;
  entry->ClearDependencies();
  KString message;
  // ReadRole raises an error that carries the id, since the name went with the role. ReadName
  // stays quiet, so lists and texts can still be built.
  EXPECT_EQ(ErrorCodeOf([&] { entry->ReadRole(); }, &message), 401);
  EXPECT_NE(message.find(IntegerToStr(roleID)), KString::npos);
  EXPECT_EQ(entry->ReadName(), u"") << "the name of a missing role is empty, not an error";
}

TEST_F(UserFixture, SQLTextNeverHoldsThePassword) {
  // The apostrophe must be doubled inside the quoted text, and the line break and blanks at the
  // end must be dropped.
  FDive->WriteDescription(u"Tidewell's user\r\n  ");
  FDive->WriteAttributes(u"A=1");
  EXPECT_EQ(
      FDive->GetCreateSQL(false, false, false),
      u"CREATE USER \"dive\"\r\nPASSWORD '<Password>'\r\nDESCRIPTION 'Tidewell''s user'\r\nATTRIBUTES 'A=1'");
  EXPECT_EQ(FConfig.ReadAdminUser()->GetCreateSQL(false, false, false),
            u"CREATE USER \"Administrator\"\r\nPASSWORD '<Password>'\r\nDESCRIPTION 'Administrator User'");
  EXPECT_EQ(FDive->GetDropSQL(false, false), u"DROP USER \"dive\"");
  TKDBRole* role = AddRole(FConfig, u"Score keepers");
  EXPECT_EQ(role->GetCreateSQL(false, false, false), u"CREATE ROLE \"Score keepers\"");
  EXPECT_EQ(role->GetDropSQL(false, false), u"DROP ROLE \"Score keepers\"");
}

TEST_F(UserFixture, AFullListRefusesTheNextUser) {
  TKDBUsers& users = *FConfig.ReadUsers();
  // The list starts with three users, so the first one added here is u3, and the growing count
  // keeps the names distinct. These users go in through Add directly and get no lock slot.
  while (users.ReadCount() < MaximumUserCount) {
    auto user = std::make_unique<TKDBUser>(&FConfig);
    user->WriteName(u"u" + IntegerToStr(users.ReadCount()));
    users.Add(std::move(user));
  }
  // dive holds slot 3, so 4 is the next one, however many users without a slot the list has.
  EXPECT_EQ(FConfig.GetNewUserLockSlot(), 4) << "users made here hold no slot";
  KString message;
  // The name is valid and unused, which leaves the full list as the only ground for refusal.
  EXPECT_EQ(ErrorCodeOf([&] { AddUser(FConfig, u"one more", u"x"); }, &message), 405);
  EXPECT_EQ(message, u"The maximum number of users has been reached (4096)");
}

TEST_F(UserFixture, TheUserLockSpaceFollowsTheSlot) {
  EXPECT_EQ(FDive->ReadLockSlot(), 3);
  EXPECT_EQ(FDive->GetLockSpaceOffset(ltShared), UserLockSpace(3, ltShared).Offset);
  EXPECT_EQ(FDive->GetLockSpaceRange(ltExclusive), UserLockSpace(3, ltExclusive).Range);
  EXPECT_EQ(FDive->GetLockIndex(ltShared), UserLockSpace(3, ltShared).Index);
  EXPECT_EQ(FDive->GetLockSpaceRange(ltWrite), 0) << "users have no read or write space";
}

// ---- Stored forms ----------------------------------------------------------------------------

// The record of dive as a configuration of Version stores it, with one granted role.
Bytes DiveRecord(int64_t Version) {
  // Version is the raw number, 20400 for 2.04. From that version on a record also holds the
  // attributes and the password change time; the other fields and their order are the same in both
  // forms.
  Bytes record(CharacterSetAnsi);
  record.Int(300).Str("dive").Str("Tidewell").Bool(false).Bool(false);
  if (Version >= 20400) record.Str("attrs");
  record.Str("wombatry");
  if (Version >= 20400) Int64(record, 63000000000000);
  // Disabled flag, lock slot 3 and session limit 7, as the load tests read them back.
  record.Bool(true).Int(3).Int(7);
  // One granted role: its entry has id 301, refers to the role by id 6, which is the public role,
  // and names its grantor.
  record.Int(1).Int(301).Bool(false).Bool(false).Int(6).Str("System");
  return record;
}

TEST_F(UserFixture, TheStoredUserMatchesItsBytesAndLoadsBack) {
  auto user = std::make_unique<TKDBUser>(&FConfig);
  FConfig.WriteVersion(KDBConfigVersion);
  // The stream does not say which version wrote it, so the configuration's version has to match
  // the record.
  std::unique_ptr<TKDBMemoryStream> stored = DiveRecord(20500).Stream();
  user->Load(*stored);
  EXPECT_EQ(stored->RemainingSize(), 0);
  EXPECT_EQ(user->ReadPasswordChanged(), 63000000000000);
  EXPECT_TRUE(user->ReadDisabled());
  EXPECT_EQ(user->ReadMaxSessionCount(), 7);
  EXPECT_TRUE(user->HasBeenGrantedRole(FConfig.ReadPublicRole()));
  TKDBMemoryStream saved(CharacterSetAnsi);
  user->Save(saved, false);
  EXPECT_EQ(StreamBytes(saved), DiveRecord(20500).Get());

  Bytes crc(CharacterSetAnsi);
  // The ids 300 and 301, the description and the attributes are left out here, so a change to
  // those alone does not alter the CRC. The lock slot stays in.
  crc.Str("dive").Bool(false).Str("wombatry");
  Int64(crc, 63000000000000);
  crc.Bool(true).Int(3).Int(7).Int(1).Bool(false).Int(6).Str("System");
  TKDBMemoryStream crcForm(CharacterSetAnsi);
  user->Save(crcForm, true);
  EXPECT_EQ(StreamBytes(crcForm), crc.Get()) << "the CRC form keeps the password fields and the roles";
}

TEST_F(UserFixture, A203UserHasNoChangeTimeButEverythingElse) {
  FConfig.WriteVersion(Currency::FromRaw(20300));
  auto user = std::make_unique<TKDBUser>(&FConfig);
  std::unique_ptr<TKDBMemoryStream> stored = DiveRecord(20300).Stream();
  user->Load(*stored);
  EXPECT_EQ(stored->RemainingSize(), 0);
  // The older record has no change time, and zero stands for that. The checks that follow show
  // that the later fields were not shifted by the two absent ones.
  EXPECT_EQ(user->ReadPasswordChanged(), 0);
  EXPECT_TRUE(user->ReadDisabled());
  EXPECT_EQ(user->ReadLockSlot(), 3);
  EXPECT_EQ(user->ReadMaxSessionCount(), 7);
  EXPECT_EQ(user->ReadUserRoles()->ReadCount(), 1);
}

TEST_F(UserFixture, EveryCutShortUserRecordIsRefused) {
  FConfig.WriteVersion(KDBConfigVersion);
  std::vector<uint8_t> record = DiveRecord(20500).Get();
  // Lengths run from an empty stream to one byte short of the full record. A fresh user for each
  // length keeps one failed load from affecting the next.
  for (size_t length = 0; length < record.size(); ++length) {
    TKDBUser user(&FConfig);
    TKDBMemoryStream stream(CharacterSetAnsi);
    stream.Write(record.data(), static_cast<int32_t>(length));
    stream.WritePosition(0);
    EXPECT_EQ(ErrorCodeOf([&] { user.Load(stream); }), 100) << "cut to " << length << " bytes";
  }
}

TEST_F(UserFixture, ACopyTakesEverythingButTheLockSlot) {
  TKDBUser copy(&FConfig);
  FDive->WriteMaxSessionCount(3);
  copy.Assign(FDive, false);
  EXPECT_TRUE(copy.Login(u"wombatry"));
  EXPECT_EQ(copy.ReadMaxSessionCount(), 3);
  EXPECT_EQ(copy.ReadPasswordChanged(), FDive->ReadPasswordChanged());
  // The slot decides the user's lock space, so copying it would make two users share the same
  // locks.
  EXPECT_EQ(copy.ReadLockSlot(), 0);
  EXPECT_EQ(copy.ReadUserRoles()->ReadCount(), FDive->ReadUserRoles()->ReadCount());
}

TEST(UserTables, UsersRolesAndGrantedRolesShapeTheirTables) {
  RecordedTable users(CharacterSetUnicode);
  // The lists are built without a configuration: a table's shape depends on the class alone, not
  // on the users or roles in it.
  TKDBUsers(nullptr).BuildTable(users);
  EXPECT_EQ(users.Columns,
            (std::vector<std::string>{"Name 1(80) ci", "Password 1(80)", "PasswordLastChanged 12",
                                      "Description 3/150", "Attributes 3/150", "CreateSQL 3/150 ci",
                                      "DropSQL 3/150 ci"}));
  EXPECT_EQ(users.Indexes, (std::vector<std::string>{"Name@1"}));
  EXPECT_EQ(users.BlobBlockSize, 128);

  RecordedTable roles(CharacterSetAnsi);
  TKDBRoles(nullptr).BuildTable(roles);
  EXPECT_EQ(roles.Columns, (std::vector<std::string>{"Name 1(80) ci", "Description 3/150", "Attributes 3/150",
                                                     "CreateSQL 3/150 ci", "DropSQL 3/150 ci"}));

  RecordedTable userRoles(CharacterSetAnsi);
  TKDBUserRoles(nullptr).BuildTable(userRoles);
  EXPECT_EQ(userRoles.Columns,
            (std::vector<std::string>{"Name 1(80) ci", "GrantedTo 1(80) ci", "GrantedBy 1(80) ci",
                                      "CreateSQL 3/150 ci", "DropSQL 3/150 ci"}));
  EXPECT_EQ(userRoles.Indexes, (std::vector<std::string>{"Name@1", "GrantedTo@2"}));
  EXPECT_EQ(TKDBUserRoles(nullptr).GetTableName(), u"UserRoles");
}

}  // namespace
}  // namespace kdb::testing
