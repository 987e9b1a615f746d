// The session's database managers through its manager factory: the Configuration database opened shared
// with its tables built, databases opened by name with one manager per database, a database
// another session added or dropped reaching this one at its next read, and a Configuration
// database that fails to open leaving nothing behind.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "engine/base/kdberror.h"
#include "engine/local/kdblocal_eval.h"
#include "engine/local/kdblocal_services.h"
#include "tests/engine/local/local_helpers.h"

namespace kdb::testing {
namespace {

// What the fake databases record beyond their opens, closes and frees, where a test asks.
struct Recorded {
  // One list in call order for all the fakes of a test, so an expected list fixes the order
  // between databases as well as within one.
  std::vector<std::string> Calls;
  // "reset prepared <handle>" and "reset cursors <handle>" at the session's close.
  bool Resets = false;
  // "<label> all" or "<label> log", and " logged out" when the session is, for the Configuration
  // tables of each labelled session.
  std::map<const TKDBLocalSessionManager*, std::string> TablesChanged;
  // What a user database adds to its session's lock listing.
  std::function<void(TKDBLocalSessionManager& Session, TKDBDatabaseManager& Manager)> Locks;
};

// A database manager that records its calls and counts its uses.
class RecordingDatabase : public TKDBSessionDatabaseManager {
 public:
  // Session may be left null when a manager is built directly: it serves as the key into
  // TablesChanged and is dereferenced only once that key is found.
  RecordingDatabase(std::string Name, Recorded* Record, bool FailOpen,
                    TKDBLocalSessionManager* Session = nullptr)
      : FName(std::move(Name)),
        FRecord(Record),
        FCalls(&Record->Calls),
        FFailOpen(FailOpen),
        FSession(Session) {}
  // Writes to the record at destruction, so the record must outlive every manager made with it.
  ~RecordingDatabase() override { FCalls->push_back("free " + FName); }

  // Logs before it can throw, so a refused open still shows in the record, while Uses and the base
  // class's opened state stay as they were.
  void Open(TKDBLockType DatabaseLockType) override {
    FCalls->push_back("open " + FName + " " + std::to_string(DatabaseLockType));
    if (FFailOpen) throw EKDBException(300, u"Cannot lock the database for shared access");
    ++Uses;
    TKDBDatabaseManager::Open(DatabaseLockType);
  }
  // Closes the base only with the last use: after two opens the first close leaves Uses at 1 and
  // the manager open, and the second brings it to 0. A forced close skips the count and drops all
  // uses at once; a close with no use left is reset to 0 rather than going negative.
  void Close(bool ForceClose) override {
    FCalls->push_back("close " + FName + (ForceClose ? " forced" : ""));
    if (ForceClose || --Uses <= 0) {
      Uses = 0;
      TKDBDatabaseManager::Close(ForceClose);
    }
  }
  TKDBCursor* OpenTable(const KString&, const KString&, bool, bool) override { return nullptr; }
  TKDBStatementManager* PrepareStatement(const KString&) override { return nullptr; }
  TKDBProcedureManager* PrepareProcedure(const KString&) override { return nullptr; }
  TKDBScriptManager* PrepareScript(const KString&) override { return nullptr; }
  void FreeStatementManager(TKDBStatementManager*&) override {}
  void FreeProcedureManager(TKDBProcedureManager*&) override {}
  void FreeScriptManager(TKDBScriptManager*&) override {}
  void StartTransaction(const TKDBStringsArray&, int32_t) override {}
  void Commit(bool, bool) override {}
  void Rollback() override {}

  // Silent unless Resets is set, so the expected lists of the other tests need no reset entries.
  // The handle, not the name, identifies the database here.
  void ResetPreparedManagers() override {
    if (FRecord->Resets) FCalls->push_back("reset prepared " + std::to_string(ReadHandle()));
  }
  void ResetCursors() override {
    if (FRecord->Resets) FCalls->push_back("reset cursors " + std::to_string(ReadHandle()));
  }
  // Calling an empty std::function throws, so a test that sets no hook contributes no locks.
  void CollectLocks(TKDBLocalSessionManager& Session) override {
    if (FRecord->Locks) FRecord->Locks(Session, *this);
  }
  void CreateConfigurationTables() override { FCalls->push_back("tables"); }
  void ConfigurationTablesChanged(bool LogEventsOnly) override {
    // A session without a label records nothing, which keeps these entries out of tests that don't
    // ask for them. It also means FSession is known to be a real session before it is read below.
    auto label = FRecord->TablesChanged.find(FSession);
    if (label == FRecord->TablesChanged.end()) return;
    // A session labelled writer that has no login gives "writer all logged out" for a full change;
    // a logged-in reader gives "reader log" when only the log grew.
    FCalls->push_back(label->second + (LogEventsOnly ? " log" : " all") +
                      (FSession->ReadLoggedIn() ? "" : " logged out"));
  }
  void DropConfigurationDatabase() override { FCalls->push_back("drop"); }

  int32_t Uses = 0;

 private:
  std::string FName;
  Recorded* FRecord;
  std::vector<std::string>* FCalls;
  bool FFailOpen;
  TKDBLocalSessionManager* FSession;
};

// Fake databases for every database of a session (the one named Failing cannot open), no stores.
class RecordingFactory : public TKDBLocalManagerFactory {
 public:
  RecordingFactory(Recorded* Record, std::string Failing) : FRecord(Record), FFailing(std::move(Failing)) {}
  std::unique_ptr<TKDBSessionDatabaseManager> CreateDatabaseManager(TKDBLocalSessionManager& Session,
                                                                    TKDBDatabaseContainer& Database,
                                                                    TKDBFileManager*,
                                                                    bool SchemaInformation) override {
    std::string name = ToUtf8(Database.ReadName());
    FRecord->Calls.push_back("create " + name + (SchemaInformation ? "" : " without schema"));
    // The name is passed as a copy, not moved, because the same call also compares it with
    // FFailing and the order in which arguments are evaluated is not fixed.
    return std::make_unique<RecordingDatabase>(name, FRecord, name == FFailing, &Session);
  }
  std::unique_ptr<TKDBStoreManager> CreateLocalStoreManager(TKDBLocalSessionManager&, TKDBStore&,
                                                            TKDBFileManager*) override {
    return nullptr;
  }

 private:
  Recorded* FRecord;
  std::string FFailing;
};

// Sessions made here share one engine and one record, so a test with two sessions sees the calls
// of both interleaved in a single list.
class SessionDatabases : public LockFolderTest {
 protected:
  void SetUp() override {
    RaceTheClock();
    Local = std::make_unique<LocalEngine>(FFolder);
  }
  void TearDown() override {
    // Destroying the sessions frees their managers, which still write to the record, and must come
    // before the engine that made the sessions goes.
    Sessions.clear();
    Local.reset();
    LockFolderTest::TearDown();
  }
  // Gives each session its own factory and installs it before the session is opened, since opening
  // already creates the Configuration manager. The returned reference stays valid when more
  // sessions are added, because the vector moves only the owning pointers.
  TKDBMixedSessionManager& NewSession(const std::string& Failing = "") {
    Factories.push_back(std::make_unique<RecordingFactory>(&Record, Failing));
    Sessions.push_back(Local->NewSession());
    TKDBMixedSessionManager& session = *Sessions.back();
    session.WriteManagerFactory(Factories.back().get());
    return session;
  }
  void AddDatabase(TKDBLocalSessionManager& Session, KStringView Name) {
    // The qualification is needed: this method hides the helper of the same name in the namespace.
    testing::AddDatabase(Session, Name, FFolder + KString(Name));
  }
  // Empties the list in place, so the fakes' pointers to it stay good. An expectation therefore
  // covers only what happened since the last call, and a bare Take() discards the setup's entries.
  std::vector<std::string> Take() { return std::exchange(Calls, {}); }

  Recorded Record;
  // An alias into Record, which must be declared first; being declared first it is also destroyed
  // last, after everything that writes to it.
  std::vector<std::string>& Calls = Record.Calls;
  std::unique_ptr<LocalEngine> Local;
  std::vector<std::unique_ptr<RecordingFactory>> Factories;  // outlive the sessions they serve
  std::vector<std::unique_ptr<TKDBMixedSessionManager>> Sessions;
};

TEST_F(SessionDatabases, TheConfigurationDatabaseOpensSharedWithItsTablesAndIsDroppedAtClose) {
  TKDBMixedSessionManager& session = NewSession();
  OpenSession(session);
  // The 1 is the shared lock type, and the tables are built only once the open has succeeded.
  EXPECT_EQ(Take(), (std::vector<std::string>{"create Configuration", "open Configuration 1", "tables"}));
  EXPECT_NE(session.ReadConfigDatabaseManager(), nullptr);
  session.Close();
  EXPECT_EQ(Take(), (std::vector<std::string>{"close Configuration forced", "drop", "free Configuration"}));
  EXPECT_EQ(session.ReadConfigDatabaseManager(), nullptr);
}

// The handles tell the databases apart: Configuration was registered first and has 1, Pool has 2.
// Resets go in two passes over both databases, then both are closed, and only then is the
// Configuration database dropped and the managers freed.
TEST_F(SessionDatabases, ClosingResetsEveryDatabasesPreparedManagersBeforeAnyCursors) {
  TKDBMixedSessionManager& session = NewSession();
  Record.Resets = true;
  OpenSession(session);
  LoginAsAdministrator(session);
  AddDatabase(session, u"Pool");
  session.OpenDatabase(u"Pool", ltShared);
  Take();
  session.Close();
  EXPECT_EQ(Take(),
            (std::vector<std::string>{"reset prepared 1", "reset prepared 2", "reset cursors 1",
                                      "reset cursors 2", "close Configuration forced", "close Pool forced",
                                      "drop", "free Configuration", "free Pool"}));
}

TEST_F(SessionDatabases, DatabasesOpenByNameThroughOneManagerEach) {
  TKDBMixedSessionManager& session = NewSession();
  OpenSession(session);
  // Nobody is logged in and Pool does not exist yet. Getting 500 and not the 401 of an unknown
  // name shows that the login is checked before the name is looked up.
  EXPECT_EQ(ErrorCodeOf([&] { session.OpenDatabase(u"Pool", ltShared); }), 500);
  LoginAsAdministrator(session);
  AddDatabase(session, u"Pool");
  Take();
  TKDBDatabaseManager* first = session.OpenDatabase(u"Pool", ltShared);
  // The name differs only in case and must still reach the same manager.
  TKDBDatabaseManager* second = session.OpenDatabase(u"pool", ltShared);
  EXPECT_EQ(first, second);
  // The cast holds because the factory makes no other kind of manager.
  EXPECT_EQ(static_cast<RecordingDatabase*>(first)->Uses, 2);
  session.CloseDatabase(second);
  // CloseDatabase clears the caller's pointer even though the manager stays open for the first
  // use.
  EXPECT_EQ(second, nullptr);
  EXPECT_TRUE(first->ReadOpened());
  session.CloseDatabase(first);
  // The close above has cleared first, so the manager is looked up again through its container. It
  // is kept after its last close: the list below has neither a "free Pool" nor a second "create
  // Pool".
  EXPECT_FALSE(session
                   .GetDatabaseManager(static_cast<TKDBDatabaseContainer*>(
                       session.ReadConfig()->ReadDatabases()->FindByName(u"Pool", false)))
                   ->ReadOpened());
  // Each open and close is passed on to the manager, so counting the uses is the manager's task
  // and not the session's.
  EXPECT_EQ(Take(), (std::vector<std::string>{"create Pool", "open Pool 1", "open Pool 1", "close Pool",
                                              "close Pool"}));
  KString message;
  EXPECT_EQ(ErrorCodeOf([&] { session.OpenDatabase(u"Nowhere", ltExclusive); }, &message), 401);
  EXPECT_NE(ToUtf8(message).find("Nowhere"), std::string::npos) << ToUtf8(message);
}

TEST_F(SessionDatabases, ADatabaseAddedOrDroppedByAnotherSessionReachesThisOneAtItsNextRead) {
  TKDBMixedSessionManager& reader = NewSession();
  OpenSession(reader, u"Reader");
  LoginAsAdministrator(reader);
  TKDBMixedSessionManager& writer = NewSession();
  OpenSession(writer, u"Writer");
  AddDatabase(writer, u"Pool");
  // The reader opened its configuration before Pool was added, so the open below can succeed only
  // if it picks up the writer's change.
  Take();
  TKDBDatabaseManager* pool = reader.OpenDatabase(u"Pool", ltShared);
  reader.CloseDatabase(pool);
  EXPECT_EQ(Take(), (std::vector<std::string>{"create Pool", "open Pool 1", "close Pool"}));

  // The removal has to sit between BeginUpdate and EndUpdate to reach the other session.
  writer.ReadConfigManager()->BeginUpdate();
  TKDBDatabaseContainers* databases = writer.ReadConfig()->ReadDatabases();
  databases->ExtractObject(databases->FindByName(u"Pool", false));
  writer.ReadConfigManager()->EndUpdate();
  EXPECT_EQ(ErrorCodeOf([&] { reader.OpenDatabase(u"Pool", ltShared); }), 401);
  // The reader had kept its closed manager for Pool; the same open that fails with 401 also frees
  // it. The writer adds no entry, as it made no manager for Pool.
  EXPECT_EQ(Take(), (std::vector<std::string>{"free Pool"}));
}

TEST_F(SessionDatabases, AConfigurationDatabaseThatCannotOpenLeavesNothingBehind) {
  TKDBMixedSessionManager& session = NewSession("Configuration");
  // The code thrown by the fake's Open must come out of the session's open unchanged.
  EXPECT_EQ(ErrorCodeOf([&] { OpenSession(session); }), 300);
  EXPECT_FALSE(session.ReadOpened());
  EXPECT_FALSE(session.ReadInitialized());
  // 1 is the handle the Configuration manager gets in a session that opens, so finding nothing
  // there shows the registration was undone.
  EXPECT_EQ(session.ReadDatabaseManagers().FindObject(1), nullptr);
  // Only what opened is closed; the manager is freed all the same.
  EXPECT_EQ(Take(), (std::vector<std::string>{"create Configuration", "open Configuration 1", "drop",
                                              "free Configuration"}));
  EXPECT_TRUE(RangeFree(Path(u"KDBConfig.KDBLck"), 0, 1));
}

TEST_F(SessionDatabases, ConfigurationTablesAreRefilledAfterAnyChangeOfTheConfigurationOrTheLog) {
  TKDBMixedSessionManager& reader = NewSession();
  // The label can be set only now, as its key is the session's address, but it must be there
  // before the calls it should name.
  Record.TablesChanged[&reader] = "reader";
  OpenSession(reader, u"Reader");
  TKDBMixedSessionManager& writer = NewSession();
  Record.TablesChanged[&writer] = "writer";
  OpenSession(writer, u"Writer");
  LoginAsAdministrator(reader);
  Take();
  AddDatabase(writer, u"Pool");  // the writer's own save shows at its next read too
  // An empty read is enough for the reader to notice the writer's change and record "reader all".
  reader.ReadConfigManager()->BeginRead();
  reader.ReadConfigManager()->EndRead();
  // Adding an event leaves the configuration itself alone, so only the log is reported as changed.
  reader.LogEvent(lcInformation, 7, 0, u"noted");
  std::vector<std::string> calls = Take();
  std::vector<std::string> expected = {"writer all logged out", "reader all", "reader log"};
  EXPECT_EQ(calls, expected);
}

TEST_F(SessionDatabases, LockListingsCoverEveryDatabaseButTheConfigurationDatabase) {
  TKDBMixedSessionManager& session = NewSession();
  // Adds the same three locks for whichever database is asked, so a Configuration database that
  // was asked would show up in the first listing.
  Record.Locks = [](TKDBLocalSessionManager& Session, TKDBDatabaseManager& Manager) {
    auto* database = static_cast<RecordingDatabase*>(&Manager);
    Session.AddLock(u"Pool", u"Heats", u"table", -1, 1);
    // With the one use Pool has at the listing, the number is 17 + 1 = 18.
    Session.AddLock(u"Pool", u"Heats", u"table", 17 + database->Uses, 6);
    Session.AddLock(u"Pool", u"Order", u"text index", 0, 3);
  };
  OpenSession(session);
  LoginAsAdministrator(session);
  AddDatabase(session, u"Pool");
  session.GetLocks();
  // Pool is defined by now but not opened, so it has no manager to ask.
  EXPECT_EQ(session.ReadNumLocks(), 0);  // only the Configuration database is registered
  TKDBDatabaseManager* pool = session.OpenDatabase(u"Pool", ltShared);
  session.GetLocks();
  // Asserted rather than expected, because the reads below index into these three entries.
  ASSERT_EQ(session.ReadNumLocks(), 3);
  // The listing changes what was added: "table" reads "Table", "text index" reads "Text Index",
  // and the row number -1 reads 0.
  EXPECT_EQ(session.ReadLocks(0).ObjectType, u"Table");
  EXPECT_EQ(session.ReadLocks(0).Number, 0);
  EXPECT_EQ(session.ReadLocks(1).Number, 18);
  EXPECT_EQ(session.ReadLocks(1).LockType, 6);
  EXPECT_EQ(session.ReadLocks(2).ObjectType, u"Text Index");
  session.ClearLocks();
  EXPECT_EQ(session.ReadNumLocks(), 0);
  session.CloseDatabase(pool);
}

// Needs no session: the managers are built directly on the stack, and the context is declared
// after them so that it goes first.
TEST_F(SessionDatabases, AContextReturnsToItsDatabaseClosingTheOneAStatementSwitchedTo) {
  RecordingDatabase started("Started", &Record, false);
  RecordingDatabase switched("Switched", &Record, false);
  // Gives Switched the single use that the restore must release. Started is not opened at all, so
  // a wrong close of it would show as an extra entry.
  switched.Open(ltShared);
  TKDBEvaluatorContext context;
  context.SetDatabaseManager(&started);
  context.RestoreDatabaseManager();  // nothing switched: nothing closed
  context.SetCurrentDatabaseManager(&switched);
  context.RestoreDatabaseManager();
  EXPECT_EQ(context.FCurrentDatabaseManager, &started);
  EXPECT_EQ(context.FDatabaseManager, &started);
  // The close is a normal one, not forced, so it gives back one use; here that was the last.
  EXPECT_EQ(Take(), (std::vector<std::string>{"open Switched 1", "close Switched"}));
  EXPECT_FALSE(switched.ReadOpened());
}

TEST_F(SessionDatabases, TableServicesCheckTheUserInEffect) {
  TKDBMixedSessionManager& session = NewSession();
  OpenSession(session);
  AddDatabase(session, u"Pool");
  session.ReadConfigManager()->BeginUpdate();
  TKDBConfig& config = *session.ReadConfig();
  auto judge = config.ReadUsers()->GetNewObjectAs<TKDBUser>();
  judge->WriteName(u"Judge");
  judge->WritePassword(u"springboard");
  judge->WriteLockSlot(config.GetNewUserLockSlot());
  config.ReadUsers()->Add(std::move(judge));
  session.ReadConfigManager()->EndUpdate();

  // Judge was created without any privileges, so the check below must fail with 503.
  session.Login(u"Judge", u"springboard");
  auto* pool = static_cast<TKDBDatabaseContainer*>(config.ReadDatabases()->FindByName(u"Pool", false));
  TKDBLocalTableServices services(&session);
  KString message;
  EXPECT_EQ(
      ErrorCodeOf([&] { services.CheckPrivilege(*pool, PrivilegeDrop, u"DROP DATABASE Pool"); }, &message),
      503);
  EXPECT_EQ(
      message,
      u"The current user does not have the proper privileges to perform this operation (DROP DATABASE Pool)");
  // The check that just failed now has to pass; an exception escaping here would fail the test.
  services.RunAsSystemUser([&] { services.CheckPrivilege(*pool, PrivilegeDrop, u"DROP DATABASE Pool"); });
  // Outside the callable Judge is the user in effect again, and is refused with 502.
  EXPECT_EQ(ErrorCodeOf([&] { session.EnableStatementLogging(1, 1); }), 502);
  // ErrorCodeOf gives 0 when nothing is thrown: this service needs no privilege.
  EXPECT_EQ(ErrorCodeOf([&] { services.ReadComputedColumnEvaluator(); }), 0);
  session.Logout();
  LoginAsAdministrator(session);
  // The same services object follows the session's new login, with no need to build another.
  services.CheckPrivilege(*pool, PrivilegeDrop, u"DROP DATABASE Pool");
}

}  // namespace
}  // namespace kdb::testing
