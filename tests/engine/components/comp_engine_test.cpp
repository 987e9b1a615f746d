// The engine, session and database components on real files: starting and stopping with the
// events and a failing start, setter refusals and normalisation, the SQL literal conversions,
// session numbers and automatic names, sessions that log in on an empty folder, database
// components by name with their temporary namesakes, and engine failures as EKDBError.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/catalog/kdbconfig_database.h"
#include "engine/catalog/kdbconfig_root.h"
#include "engine/components/kdbcomp_session.h"
#include "engine/local/kdblocal_database.h"
#include "tests/engine/local/component_helpers.h"
#include "tests/engine/local/local_helpers.h"
#include "tests/support/errorcode.h"
#include "tests/support/tempfolder.h"

namespace kdb::testing {
namespace {

// Drives the engine, session and database components against a temporary folder. The default
// engine outlives each test, so SetUp stops it and points it at the test's own folder, and
// TearDown detaches the handlers and stops it again. Sessions are created under Owner and reach
// the configuration through their handle, where AddDatabase registers databases that are then
// opened by name. Settings have to be written while the engine or session is stopped, or from the
// event that comes before its start.
class Components : public ::testing::Test {
 protected:
  void SetUp() override {
    Engine = GetDefaultEngine();
    // A started engine refuses a different configuration path, and the folder changes with each
    // test, so the engine is stopped before the paths are written.
    Engine->Close();
    Engine->WriteConfigPath(FFolder);
    Engine->WriteTempTablesPath(FFolder + u"temp/");
  }
  void TearDown() override {
    // The components go first, while the engine they use is still in its configured state.
    Owner.reset();
    // The handlers capture local variables of the test body, which no longer exist here. They must
    // be gone before the Close below, which would call the stop handlers on an engine that is
    // still running.
    Engine->WriteBeforeStart(nullptr);
    Engine->WriteAfterStart(nullptr);
    Engine->WriteBeforeStop(nullptr);
    Engine->WriteAfterStop(nullptr);
    // A malformed line left in this list would make the next test's start fail.
    Engine->ReadBufferedFileIOSettings().Clear();
    Engine->Close();
  }
  // A session component owned by the test's owner, with the Administrator's login.
  TKDBSession* NewSession(KStringView Name) {
    auto* session = CreateComponent<TKDBSession>(Owner.get());
    session->WriteName(Name);
    session->WriteSessionName(KString(Name));
    session->WriteLoginUser(u"Administrator");
    session->WriteLoginPassword(KString(DefaultAdministratorPassword));
    return session;
  }
  // Adds a database on the folder's sub-folder Name through Session's configuration.
  void AddDatabase(TKDBSession& Session, KStringView Name) {
    // Some tests call this with a session they have not opened, so reading the handle has to
    // produce a manager by itself.
    TKDBMixedSessionManager& manager = *Session.ReadHandle();
    // The new database is added between BeginUpdate and EndUpdate. Afterwards other sessions can
    // use it too: one test adds it through one session and opens it through another that was
    // already connected.
    manager.ReadConfigManager()->BeginUpdate();
    std::unique_ptr<TKDBConfigObject> item = manager.ReadConfig()->ReadDatabases()->GetNewObject(nullptr);
    item->WriteName(Name);
    static_cast<TKDBDatabaseContainer*>(item.get())->WritePath(KString(Name));
    static_cast<TKDBDatabaseContainer*>(item.get())->GrantDefaultPrivileges();
    manager.ReadConfig()->ReadDatabases()->Add(std::move(item));
    manager.ReadConfigManager()->EndUpdate();
  }

  // FFolder is initialised from FScratch, so FScratch must be declared before it.
  testing_support::TTempFolder FScratch{"kdbcomp"};
  KString FFolder = FScratch.Folder();
  TKDBEngine* Engine = nullptr;
  std::unique_ptr<TComponent> Owner = std::make_unique<TComponent>(nullptr);
};

TEST_F(Components, TheEngineStartsOnceWithItsEventsAndRefusesChangesWhileStarted) {
  std::vector<std::string> events;
  Engine->WriteBeforeStart([&](TComponent*) {
    events.push_back("before start");
    Engine->WriteTempTablesPath(FFolder + u"other/");  // still allowed: not started yet
  });
  Engine->WriteAfterStart([&](TComponent*) { events.push_back("after start"); });
  Engine->WriteBeforeStop([&](TComponent*) { events.push_back("before stop"); });
  Engine->WriteAfterStop([&](TComponent*) { events.push_back("after stop"); });
  Engine->Open();
  // The repeated Open here and the repeated Close below must do nothing, which the list of exactly
  // four events at the end confirms.
  Engine->Open();
  EXPECT_TRUE(Engine->ReadActive());
  // The path written inside the before-start handler is the one in force, so the settings are
  // taken over only after that handler has run.
  EXPECT_EQ(Engine->ReadHandle().ReadSettings().ReadTempTablesPath(), FFolder + u"other/");
  EXPECT_EQ(MessageOf<EDatabaseError>([&] { Engine->WriteConfigPath(u"/elsewhere/"); }),
            "Cannot perform this operation when the engine has been started");
  Engine->WriteConfigPath(FFolder);  // equal: nothing to refuse
  Engine->Close();
  Engine->Close();
  EXPECT_FALSE(Engine->ReadActive());
  EXPECT_EQ(events, (std::vector<std::string>{"before start", "after start", "before stop", "after stop"}));
}

TEST_F(Components, AFailingStartFiresTheStopEventsAndLeavesTheEngineStopped) {
  std::vector<std::string> events;
  Engine->WriteBeforeStop([&](TComponent*) { events.push_back("before stop"); });
  Engine->WriteAfterStop([&](TComponent*) { events.push_back("after stop"); });
  // The first line has four fields where the accepted one further down has five; the second has
  // five, but x stands where a number belongs.
  for (KStringView line : {u"*.KDBTbl,64,16,30", u"*.KDBTbl,x,16,30,True"}) {
    Engine->ReadBufferedFileIOSettings().Clear();
    Engine->ReadBufferedFileIOSettings().Add(KString(line));
    std::string message = MessageOf<EKDBError>([&] { Engine->Open(); });
    // rfind with position 0 finds the text only at the very start, so this is a prefix test and
    // the quoted remainder stays open.
    EXPECT_EQ(message.rfind("Invalid engine file IO buffer settings found: \"", 0), 0u) << message;
    EXPECT_FALSE(Engine->ReadActive());
  }
  // Each of the two failed starts contributes one pair of stop events, although the engine never
  // became active.
  EXPECT_EQ(events, (std::vector<std::string>{"before stop", "after stop", "before stop", "after stop"}));
  Engine->ReadBufferedFileIOSettings().Clear();
  // Blanks around the fields are accepted, and the engine starts with one setting.
  Engine->ReadBufferedFileIOSettings().Add(u" *.KDBTbl , 64, 16, 30, True");
  Engine->Open();
  EXPECT_EQ(Engine->ReadHandle().ReadSettings().ReadBufferedFileIOSettings().ReadCount(), 1);
}

TEST_F(Components, ComponentsConfiguredInABracketConnectWhenItEnds) {
  auto* engine = CreateComponent<TKDBEngine>(Owner.get());
  TKDBSession* session = NewSession(u"Bracketed");
  // The bracket is opened on the owner, so it covers both the engine component and the session
  // created under it.
  Owner->BeginLoading();
  engine->WriteActive(true);  // remembered, applied when loading ends
  session->WriteConnected(true);
  // This reads the default engine, not the component just written to, because activating either
  // one starts the same engine.
  EXPECT_FALSE(Engine->ReadActive());
  EXPECT_FALSE(session->ReadConnected());
  Owner->EndLoading();
  EXPECT_TRUE(Engine->ReadActive());
  EXPECT_TRUE(session->ReadConnected());
  // Both engine components are windows on one engine.
  EXPECT_EQ(&engine->ReadHandle(), &Engine->ReadHandle());
}

TEST_F(Components, ATemporaryDatabaseWithoutKeepConnectionGoesWithItsLastUser) {
  TKDBSession* session = NewSession(u"Short");
  AddDatabase(*session, u"Results");
  // With the flag off, one close takes the count from 1 to 0. Where a test leaves the flag alone,
  // the unused database stays connected until DropConnections.
  session->FKeepConnections = false;
  TKDBDatabase* database = session->OpenDatabase(u"Results");
  ASSERT_EQ(session->ReadDatabaseCount(), 1);
  // The session lets go of the temporary component here, so the pointer must not be used
  // afterwards.
  session->CloseDatabase(database);
  EXPECT_EQ(session->ReadDatabaseCount(), 0);
}

TEST_F(Components, SettersNormaliseAndCompareFirst) {
  // TearDown restores neither the extension nor the log size, so this test writes usable values
  // back itself.
  KString before = Engine->ReadConfigExtension();
  Engine->WriteConfigExtension(u"");
  EXPECT_EQ(Engine->ReadConfigExtension(), before);
  // A missing leading dot is added: abc becomes .abc.
  Engine->WriteConfigExtension(u"abc");
  EXPECT_EQ(Engine->ReadConfigExtension(), u".abc");
  Engine->WriteConfigExtension(before);
  // Values that are too small are raised to the lower bound: 1000 becomes 262144, which is 256 KB.
  Engine->WriteMaxLogFileSize(1000);
  EXPECT_EQ(Engine->ReadMaxLogFileSize(), 262144);
  Engine->WriteMaxLogFileSize(16777216);
}

TEST_F(Components, SQLLiteralsConvertBothWaysAndRefuseBadText) {
  EXPECT_EQ(TKDBEngine::QuotedSQLStr(u"O'Hara"), u"'O''Hara'");
  // A tab cannot stay inside the quotes: the literal is closed, the character is written as #9,
  // and the parts are joined with plus signs. Carriage return and line feed, tested below, do stay
  // inside.
  EXPECT_EQ(TKDBEngine::QuotedSQLStr(u"a\tb"), u"'a'+#9+'b'");
  EXPECT_EQ(TKDBEngine::QuotedSQLStr(u""), u"''");
  EXPECT_EQ(TKDBEngine::QuotedSQLStr(u"a\r\nb"), u"'a\r\nb'");
  const TDateTime day = TKDBEngine::SQLStrToDate(u"2024-02-29");
  EXPECT_EQ(TKDBEngine::DateToSQLStr(day), u"2024-02-29");
  EXPECT_EQ(TKDBEngine::BooleanToSQLStr(true), u"TRUE");
  EXPECT_TRUE(TKDBEngine::SQLStrToBoolean(u"TRUE"));
  EXPECT_EQ(TKDBEngine::FloatToSQLStr(1.5), u"1.5");
  EXPECT_EQ(TKDBEngine::BinaryToSQLStr(TKDBEngine::SQLStrToBinary(u"0AFF")), u"0AFF");
  // An unknown interval type gives an empty text or zero instead of an error, even for nonsense.
  // With a known type, as in the table below, bad text raises.
  EXPECT_EQ(TKDBEngine::YearMonthIntervalToSQLStr(14, ymUnknown), u"");
  EXPECT_EQ(TKDBEngine::SQLStrToDayTimeInterval(u"nonsense", dtUnknown), 0);
  // 14 months are one year and two months, so the round trip has to carry both parts.
  EXPECT_EQ(TKDBEngine::SQLStrToYearMonthInterval(TKDBEngine::YearMonthIntervalToSQLStr(14, ymYearMonth),
                                                  ymYearMonth),
            14);
  struct Refusal {
    std::function<void()> Convert;
    std::string Message;
  };
  // Several inputs have the right shape but a bad value: month 13, hour 25, or a G among
  // hexadecimal digits.
  const Refusal refusals[] = {
      {[] { TKDBEngine::SQLStrToDate(u"2024-13-01"); }, "Invalid SQL-formatted date string"},
      {[] { TKDBEngine::SQLStrToTime(u"25:00"); }, "Invalid SQL-formatted time string"},
      {[] { TKDBEngine::SQLStrToDateTime(u"yesterday"); }, "Invalid SQL date/time values"},
      {[] { TKDBEngine::SQLStrToBoolean(u"maybe"); }, "Invalid SQL-formatted boolean string"},
      {[] { TKDBEngine::SQLStrToFloat(u"1,5"); }, "Invalid SQL-formatted float string"},
      {[] { TKDBEngine::SQLStrToCurr(u"ten"); }, "Invalid SQL-formatted currency string"},
      {[] { TKDBEngine::SQLStrToBinary(u"0G"); }, "Invalid SQL-formatted binary string"},
      {[] { TKDBEngine::SQLStrToYearMonthInterval(u"x", ymYear); },
       "Invalid SQL-formatted year-month interval string"},
      {[] { TKDBEngine::SQLStrToDayTimeInterval(u"x", dtDay); },
       "Invalid SQL-formatted day-time interval string"},
  };
  // These failures surface as the conversion error type with the complete message, not as
  // EKDBError.
  for (const Refusal& refusal : refusals)
    EXPECT_EQ(MessageOf<EConvertError>(refusal.Convert), refusal.Message);
}

TEST_F(Components, SessionNumbersReuseTheLowestFreeOne) {
  std::vector<int32_t> taken;
  for (int32_t count = 0; count < 3; ++count) taken.push_back(Engine->AcquireSessionNumber());
  EXPECT_EQ(taken[1], taken[0] + 1);
  EXPECT_EQ(taken[2], taken[1] + 1);
  // With n, n+1 and n+2 taken, giving back the middle one makes n+1 the lowest free number, so the
  // next call must return it and not n+3.
  Engine->ReleaseSessionNumber(taken[1]);
  EXPECT_EQ(Engine->AcquireSessionNumber(), taken[1]);
  Engine->ReleaseSessionNumber(-1);  // ignored
  // The numbers belong to the engine, which outlives the test, so all three are given back; the
  // middle one is in use again at this point.
  for (int32_t number : taken) Engine->ReleaseSessionNumber(number);
}

TEST_F(Components, AutomaticSessionNamesFollowTheComponentAndStayAlone) {
  auto* session = CreateComponent<TKDBSession>(Owner.get());
  session->WriteName(u"ZorvSession");
  session->WriteAutoSessionName(true);
  // The visible suffix is the session number plus one, so session number 0 would give _1.
  const KString suffix = u"_" + IntToStr(session->ReadSessionNumber() + 1);
  EXPECT_EQ(session->ReadSessionName(), u"ZorvSession" + suffix);
  session->WriteName(u"Meet");
  EXPECT_EQ(session->ReadSessionName(), u"Meet" + suffix);
  EXPECT_EQ(MessageOf<EDatabaseError>([&] { session->WriteSessionName(u"Mine"); }),
            "Cannot perform this operation on the open auto-session");
  // While the automatic session exists, merely creating another session component raises.
  EXPECT_EQ(MessageOf<EDatabaseError>([&] { CreateComponent<TKDBSession>(Owner.get()); }),
            "This auto-session already exists");
  // The lookup ignores letter case and trailing blanks.
  EXPECT_EQ(Engine->FindSession(u"meet" + suffix + u"  "), session);
  EXPECT_EQ(Engine->FindSession(u""), GetDefaultSession());
  EXPECT_EQ(Engine->FindSession(u"DEFAULT"), GetDefaultSession());
}

TEST_F(Components, ASessionLogsInOnAnEmptyFolderAndRefusesChangesWhileConnected) {
  TKDBSession* session = NewSession(u"Pool");
  session->WriteRecordLockRetryCount(-5);
  EXPECT_EQ(session->ReadRecordLockRetryCount(), 0);
  // Intervals below the minimum are raised to it, so 10 becomes 100.
  session->WriteProgressTimeInterval(10);
  EXPECT_EQ(session->ReadProgressTimeInterval(), 100);
  std::vector<std::string> events;
  // The handler runs before the session has a manager, so the path may still change; once
  // connected, the same setter refuses.
  session->BeforeConnect = [&](TComponent*) {
    events.push_back("before");
    session->WriteLocalConfigPath(FFolder);  // no manager yet
  };
  session->AfterConnect = [&](TComponent*) { events.push_back("after"); };
  // Opening the session also starts the engine. The folder holds no configuration yet, so the
  // default administrator login has to work without any preparation.
  session->Open();
  EXPECT_TRUE(Engine->ReadActive());
  EXPECT_EQ(session->ReadCurrentUser(), u"Administrator");
  EXPECT_EQ(events, (std::vector<std::string>{"before", "after"}));
  EXPECT_EQ(MessageOf<EDatabaseError>([&] { session->WriteLoginUser(u"Other"); }),
            "Cannot perform this operation on an open session");
  EXPECT_EQ(MessageOf<EDatabaseError>([&] { session->WriteLocalConfigPath(u"/x/"); }),
            "Cannot perform this operation on an open session");
  session->WriteProgressTimeInterval(10);  // the same after clamping: nothing to refuse

  // The password can be changed only on a closed session, and the failed login that follows must
  // leave it closed.
  session->Close();
  session->WriteLoginPassword(u"wrong");
  KString message;
  EXPECT_EQ(testing_support::ErrorCodeRaisedAs<EKDBError>([&] { session->Open(); }, &message), 501)
      << ToUtf8(message);
  EXPECT_FALSE(session->ReadConnected());
}

TEST_F(Components, DatabasesOpenByNameAndTemporaryOnesLiveWhileUsed) {
  TKDBSession* session = NewSession(u"Meet");
  AddDatabase(*session, u"Results");
  TKDBDatabase* first = session->OpenDatabase(u"Results");
  EXPECT_TRUE(first->ReadTemporary());
  // Names match regardless of letter case, so the second open returns the same component and
  // raises its count to 2 instead of creating another.
  EXPECT_EQ(session->OpenDatabase(u"results"), first);
  EXPECT_EQ(first->ReadRefCount(), 2);
  session->CloseDatabase(first);
  session->CloseDatabase(first);
  EXPECT_TRUE(first->ReadConnected());  // KeepConnections
  // Removes the temporary database that no one uses any more, so first is not touched after this.
  session->DropConnections();
  EXPECT_EQ(session->ReadDatabaseCount(), 0);

  auto* dive = CreateComponent<TKDBDatabase>(session);
  // The component's own name, DiveDB, is what callers open; Results is the configured database
  // behind it.
  dive->WriteDatabaseName(u"DiveDB");
  dive->WriteDatabase(u"Results");
  dive->Open();
  EXPECT_NE(dive->ReadHandle(), nullptr);
  // No configured database is called DiveDB, so this can succeed only by finding the component.
  EXPECT_EQ(session->OpenDatabase(u"DiveDB"), dive);
  auto* twin = CreateComponent<TKDBDatabase>(session);
  EXPECT_EQ(MessageOf<EDatabaseError>([&] { twin->WriteDatabaseName(u"divedb"); }),
            "Database name 'divedb' already exists");
  // The refused name was not kept, so twin still has none and fails before any database is looked
  // up.
  EXPECT_EQ(MessageOf<EDatabaseError>([&] { twin->Open(); }), "Database name is missing");
  twin->WriteDatabaseName(u"Missing");
  twin->WriteDatabase(u"Missing");
  // The name is now valid for the component, but no such database is configured, so the failure
  // comes from the engine with its own code.
  EXPECT_EQ(testing_support::ErrorCodeRaisedAs<EKDBError>([&] { twin->Open(); }), 401);
  EXPECT_FALSE(twin->ReadConnected());
  twin->WriteSessionName(u"Nobody");
  EXPECT_EQ(MessageOf<EDatabaseError>([&] { twin->Open(); }), "Session name 'Nobody' is not valid");

  session->Close();
  EXPECT_FALSE(dive->ReadConnected());
  // The open by name above was never matched by a close; closing the session brings the count to
  // zero all the same.
  EXPECT_EQ(dive->ReadRefCount(), 0);
}

TEST_F(Components, StoppingTheEngineDisconnectsEverySession) {
  TKDBSession* one = NewSession(u"One");
  TKDBSession* two = NewSession(u"Two");
  one->Open();
  two->Open();
  AddDatabase(*one, u"Results");
  // The database was added through the other session after this one had connected, so this session
  // has to see the change.
  TKDBDatabase* database = two->OpenDatabase(u"Results");
  EXPECT_TRUE(database->ReadConnected());
  Engine->Close();
  EXPECT_FALSE(one->ReadConnected());
  EXPECT_FALSE(two->ReadConnected());
  EXPECT_EQ(two->ReadDatabaseCount(), 0);  // the temporary database went with its session
}

TEST_F(Components, StoreFilesTravelThroughApplicationStreams) {
  TKDBSession* session = NewSession(u"Streams");
  TKDBMixedSessionManager& manager = *session->ReadHandle();
  AddStore(manager, u"Exports", u"Exports");

  TMemoryStream source;
  // The customary check input for CRC-32. With the final inversion the result would be 0xCBF43926;
  // the expected value below is its bitwise complement.
  const std::string digits = "123456789";
  source.Write(digits.data(), static_cast<int32_t>(digits.size()));
  // The engine's CRC-32 (reflected, initial all ones, no final inversion), as its files store it.
  EXPECT_EQ(TKDBSession::CalculateCRC32ForStream(source), 0x340BC6D9u);
  EXPECT_EQ(source.ReadPosition(), 9);
  // The checksum left the stream at its end, so it is rewound for the save to begin with the first
  // digit.
  source.WritePosition(0);
  session->SaveStreamToStoreFile(u"Exports", u"digits.txt", source);
  TMemoryStream copy;
  session->SaveStoreFileToStream(u"Exports", u"digits.txt", copy);
  ASSERT_EQ(copy.ReadSize(), 9);
  // The stream's memory has no terminating zero, so the length is passed; the size check before it
  // stops the test if fewer bytes arrived.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(copy.Memory()), 9), digits);
  EXPECT_NE(testing_support::ErrorCodeRaisedAs<EKDBError>(
                [&] { session->SaveStoreFileToStream(u"Missing", u"digits.txt", copy); }),
            0);
  session->Close();
  // This call does not reconnect the closed session, unlike reading the handle at the start of
  // this test.
  EXPECT_EQ(
      MessageOf<EDatabaseError>([&] { session->SaveStoreFileToStream(u"Exports", u"digits.txt", copy); }),
      "Cannot perform this operation on a closed session");
}

}  // namespace
}  // namespace kdb::testing
