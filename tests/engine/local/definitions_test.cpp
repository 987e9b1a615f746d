// Definition changes of the configuration's objects on the session: a table of changes per
// kind with their results, where every refusal leaves the configuration file byte for byte as
// it was and no lock behind (a second process changes the configuration at once after each);
// ALTER DATABASE on a missing folder, an existing one, a new place and a new encryption; I/O
// failures at each write, rename and sync of ALTER DATABASE; a writer killed at random points;
// and role grants, seen by another session.
#include <gtest/gtest.h>

#include <cstdio>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <random>
#include <string>

#include "engine/base/kdberror.h"
#include "engine/base/kdbstring.h"
#include "tests/engine/local/local_helpers.h"

namespace kdb::testing {
namespace {

using testing_support::ReadFileBytes;

// Begin, Fill, End; Cancel when Fill or End fails, as a statement handler pairs them.
template <typename T>
void Define(const std::function<T*()>& Begin, const std::function<void(T*)>& Fill,
            const std::function<void(T*)>& End, const std::function<void(T*)>& Cancel) {
  // Begin stays outside the try: when it throws there is no object yet, so Cancel must not run.
  T* obj = Begin();
  try {
    Fill(obj);
    End(obj);
  } catch (...) {
    // Cancel runs before the rethrow, and the bare throw passes on the same exception, so a caller
    // such as ErrorCodeOf sees the code of the refusal and not one made here.
    Cancel(obj);
    throw;
  }
}

// ALTER DATABASE as its handler runs it: a working copy changed by Fill.
void AlterDatabase(TKDBLocalSessionManager& S, const KString& Name,
                   const std::function<void(TKDBDatabaseContainer&)>& Fill) {
  // As in Define, a Begin that throws leaves nothing to cancel. The pointer it returns is the
  // definition in use, which Fill never touches.
  TKDBDatabaseContainer* existing = S.BeginAlterDatabase(Name);
  // Declared ahead of the try so that the handler can pass it to Cancel; it is still null there
  // when NewDatabaseCopy is what failed.
  std::unique_ptr<TKDBDatabaseContainer> copy;
  try {
    copy = S.NewDatabaseCopy(existing);
    Fill(*copy);
    S.EndAlterDatabase(existing, copy);
  } catch (...) {
    S.CancelAlterDatabase(existing, copy);
    throw;
  }
}

// An empty Path asks for an in-memory database: u"" sets the flag to true with no path, while
// u"sales" sets it to false and keeps the path.
void CreateDatabase(TKDBLocalSessionManager& S, const KString& Name, const KString& Path) {
  Define<TKDBDatabaseContainer>([&] { return S.BeginCreateDatabase(Name); },
                                [&](TKDBDatabaseContainer* D) {
                                  D->WriteInMemory(Path.empty());
                                  D->WritePath(Path);
                                },
                                [&](TKDBDatabaseContainer* D) { S.EndCreateDatabase(D); },
                                [&](TKDBDatabaseContainer* D) { S.CancelCreateDatabase(D); });
}

// The password is set between Begin and End, so the user reaches the configuration with it already
// in place and Ann can log in straight after.
void CreateUser(TKDBLocalSessionManager& S, const KString& Name, const KString& Password) {
  Define<TKDBUser>([&] { return S.BeginCreateUser(Name); }, [&](TKDBUser* U) { U->WritePassword(Password); },
                   [&](TKDBUser* U) { S.EndCreateUser(U); }, [&](TKDBUser* U) { S.CancelCreateUser(U); });
}

// Fill is empty because a role needs nothing but its name here, which makes this the smallest
// change the prober and the tests can ask for.
void CreateRole(TKDBLocalSessionManager& S, const KString& Name) {
  Define<TKDBRole>([&] { return S.BeginCreateRole(Name); }, [](TKDBRole*) {},
                   [&](TKDBRole* R) { S.EndCreateRole(R); }, [&](TKDBRole* R) { S.CancelCreateRole(R); });
}

// The prober: a second process, forked before any engine starts, that runs one definition
// change per request and answers '1' when it went through, '0' when it was refused.
[[noreturn]] void RunProber(const KString& Folder, int ToParent, int FromParent) {
  // The exit status is how the child reports to TearDown: 0 for an orderly end, 2 for a pipe that
  // fails during the start, 3 for an exception outside a probe. It leaves through _exit, so the
  // exit handlers and static destructors inherited from the test program do not run in the child.
  int code = 0;
  try {
    // The parent opens the configuration first: under this racing clock the prober's lock wait
    // is over in moments, so opening beside the parent's first open could time out with 300.
    if (!Receive(FromParent, 'g')) ::_exit(2);
    // The clock is declared before the engine and the session, so both are destroyed while it
    // still exists.
    RacingClock clock{250};
    os::SetClock(&clock);
    LocalEngine engine(Folder);
    std::unique_ptr<TKDBMixedSessionManager> session = engine.NewSession();
    OpenSession(*session, u"Prober");
    LoginAsAdministrator(*session);
    // Sent only after the login, so once the parent has read it the prober has finished its own
    // opening and is idle until asked.
    if (!Send(ToParent, 'r')) ::_exit(2);
    // A failed Receive is the normal way out: TearDown closes the parent's end of the pipe, the
    // read fails and the code stays 0. The round also advances after a refusal, so the names
    // Probe1, Probe2 and so on never repeat and a 0 cannot come from a duplicate name.
    for (int32_t round = 1; Receive(FromParent, 'p'); ++round) {
      bool done = true;
      try {
        CreateRole(*session, u"Probe" + IntToKStr(round));
      } catch (...) {
        // A refusal is an answer, not a failure of the process, so it is caught here and the loop
        // goes on with the next request.
        done = false;
      }
      if (!Send(ToParent, done ? '1' : '0')) break;
    }
  } catch (const std::exception& E) {
    // Assertions made in a forked child do not reach the parent's test result, so the reason goes
    // to stderr and the exit status carries the failure.
    std::fprintf(stderr, "prober: %s\n", E.what());
    code = 3;
  } catch (...) {
    code = 3;
  }
  ::_exit(code);
}

// The fixture pairs one engine in the test process with a prober in another. Tests work through
// Admin and further sessions from NewSession, then call OtherProcessChanges to show that nothing
// they did still blocks a different process.
class Definitions : public LockFolderTest {
 protected:
  void SetUp() override {
    // The fork comes before LocalEngine is created, so the child does not inherit a copy of a
    // running engine and opens its own on the same folder.
    ASSERT_TRUE(
        ForkChild(Prober, [&](int ToParent, int FromParent) { RunProber(FFolder, ToParent, FromParent); }));
    RaceTheClock();
    Local = std::make_unique<LocalEngine>(FFolder);
    Admin = &NewSession(u"Admin");
    LoginAsAdministrator(*Admin);
    // By now Admin has opened the configuration and logged in, which is what the prober waits for
    // before it opens the same files.
    ASSERT_TRUE(Send(Prober.ToChild, 'g'));
    // Waiting for the answer keeps the prober's own opening and login from competing for the
    // configuration with the first steps of a test.
    ASSERT_TRUE(Receive(Prober.FromChild, 'r')) << "the prober did not start";
  }
  // The order matters: closing the request pipe ends the prober's loop, and only then can waitpid
  // return. Waiting first would block for good, as the prober would still be reading.
  void TearDown() override {
    ::close(Prober.ToChild);
    Prober.ToChild = -1;
    int status = 0;
    ::waitpid(Prober.Pid, &status, 0);
    // WIFEXITED is checked first because the exit status has a meaning only for a process that
    // ended by itself; a prober killed by a signal fails here too.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the prober failed";
    // Sessions are destroyed before the engine that made them, and both before the base class's
    // TearDown.
    Sessions.clear();
    Local.reset();
    LockFolderTest::TearDown();
  }
  // Returns a session that is open but not logged in; the caller logs in as whoever the test
  // needs. The reference stays valid when more sessions are added, because the vector moves only
  // the unique_ptrs and not the sessions.
  TKDBMixedSessionManager& NewSession(const KString& Name) {
    Sessions.push_back(Local->NewSession());
    Sessions.back()->WriteManagerFactory(&LocalEngineManagers());
    OpenSession(*Sessions.back(), Name);
    return *Sessions.back();
  }
  // Reads the file from disk and not the session's view of it. A file that cannot be read gives
  // the text "<missing>", so a configuration that vanished compares as changed.
  std::string ConfigBytes() {
    return ReadFileBytes(ToUtf8(Admin->ReadConfigManager()->ReadFullFileName())).value_or("<missing>");
  }
  // Another process changes the configuration at once: nothing of this one's is held.
  bool OtherProcessChanges() { return Send(Prober.ToChild, 'p') && Receive(Prober.FromChild, '1'); }
  // A plain concatenation, so it relies on FFolder ending with a path separator.
  KString Path(const KString& Name) { return FFolder + Name; }

  TForkedChild Prober;
  // Declared before Sessions, so that even without TearDown's explicit order the sessions are
  // destroyed first.
  std::unique_ptr<LocalEngine> Local;
  std::vector<std::unique_ptr<TKDBMixedSessionManager>> Sessions;
  // Not owned here: it points at the first element of Sessions and is valid until TearDown clears
  // the list.
  TKDBMixedSessionManager* Admin = nullptr;
};

// One step of the table. Text must be set whenever Code is not 0, because the loop converts it for
// the comparison, and it stays null for a step that succeeds.
struct TCase {
  const char* What;
  std::function<void(TKDBLocalSessionManager&)> Run;
  int32_t Code;          // 0: succeeds
  const char16_t* Text;  // the message, for a refusal
};

// The cases form one story and run in order on one session: Ann is created, altered, renamed to
// Bea, granted Clerks and dropped, and later refusals depend on what earlier steps left. Moving or
// removing a case changes the expected results after it. Names match without regard to case, so
// SALES collides with Sales.
TEST_F(Definitions, EachKindChangesOrIsRefusedLeavingTheFileAsItWas) {
  TKDBLocalSessionManager& S = *Admin;
  const std::vector<TCase> cases = {
      {"create database", [](auto& S) { CreateDatabase(S, u"Sales", u"sales"); }, 0, nullptr},
      {"create database twice", [](auto& S) { CreateDatabase(S, u"SALES", u"x"); }, 400,
       u"The database Sales already exists"},
      {"create database in memory", [](auto& S) { CreateDatabase(S, u"Scratch", u""); }, 0, nullptr},
      {"alter the Configuration database", [](auto& S) { AlterDatabase(S, u"Configuration", [](auto&) {}); },
       200,
       u"This operation cannot be performed on the system database Configuration or any privileges granted "
       u"to it"},
      {"alter a missing database", [](auto& S) { AlterDatabase(S, u"Nowhere", [](auto&) {}); }, 401,
       u"The database Nowhere does not exist"},
      {"create user", [](auto& S) { CreateUser(S, u"Ann", u"secret"); }, 0, nullptr},
      {"create user twice", [](auto& S) { CreateUser(S, u"ann", u"secret"); }, 400,
       u"The user Ann already exists in the configuration KDBConfig"},
      {"alter user",
       [](auto& S) {
         Define<TKDBUser>(
             [&] { return S.BeginAlterUser(u"Ann"); }, [](TKDBUser* U) { U->WriteDescription(u"a"); },
             [&](TKDBUser* U) { S.EndAlterUser(U); }, [&](TKDBUser* U) { S.CancelAlterUser(U); });
       },
       0, nullptr},
      {"rename user", [](auto& S) { S.RenameUser(u"Ann", u"Bea"); }, 0, nullptr},
      {"rename user onto another", [](auto& S) { S.RenameUser(u"Bea", u"Administrator"); }, 400,
       u"The user Administrator already exists in the configuration KDBConfig"},
      {"rename the system user", [](auto& S) { S.RenameUser(u"System", u"Sys"); }, 200,
       u"This operation cannot be performed on the system user System in the configuration KDBConfig or any "
       u"privileges granted to it"},
      {"drop a missing user", [](auto& S) { S.DropUser(u"Nobody"); }, 401,
       u"The user Nobody does not exist in the configuration KDBConfig"},
      {"drop the user logged in here", [](auto& S) { S.DropUser(u"Administrator"); }, 300,
       u"Cannot lock the user Administrator in the configuration KDBConfig for exclusive access"},
      {"create role", [](auto& S) { CreateRole(S, u"Clerks"); }, 0, nullptr},
      {"grant role", [](auto& S) { S.GrantRole(u"Bea", u"Clerks"); }, 0, nullptr},
      {"rename role", [](auto& S) { S.RenameRole(u"Clerks", u"Staff"); }, 0, nullptr},
      {"rename role onto another", [](auto& S) { S.RenameRole(u"Staff", u"Public"); }, 400,
       u"The role Public already exists in the configuration KDBConfig"},
      {"grant a missing role", [](auto& S) { S.GrantRole(u"Bea", u"Nobody"); }, 401,
       u"The role Nobody does not exist in the configuration KDBConfig"},
      {"drop role granted to a user", [](auto& S) { S.DropRole(u"Staff"); }, 0, nullptr},
      {"drop user", [](auto& S) { S.DropUser(u"Bea"); }, 0, nullptr},
      {"create store",
       [](auto& S) {
         Define<TKDBStore>([&] { return S.BeginCreateStore(u"Files"); },
                           [](TKDBStore* T) {
                             T->WriteStoreType(1);
                             T->WritePath(u"files");
                           },
                           [&](TKDBStore* T) { S.EndCreateStore(T); },
                           [&](TKDBStore* T) { S.CancelCreateStore(T); });
       },
       0, nullptr},
      {"alter store",
       [](auto& S) {
         // This description is read back by the second session at the end of the test, which shows
         // that an altered field, and not only the object's existence, reaches others.
         Define<TKDBStore>([&] { return S.BeginAlterStore(u"Files"); },
                           [](TKDBStore* T) { T->WriteDescription(u"the files"); },
                           [&](TKDBStore* T) { S.EndAlterStore(T); },
                           [&](TKDBStore* T) { S.CancelAlterStore(T); });
       },
       0, nullptr},
      {"create module",
       [](auto& S) {
         // The library check runs inside Fill, between Begin and End, so its error goes through
         // Cancel. The following case drops Lib and expects 401, which shows that the cancelled
         // module was not kept.
         Define<TKDBModule>([&] { return S.BeginCreateModule(u"Lib"); },
                            [&](TKDBModule* M) {
                              M->WritePath(u"/no/lib.so");
                              S.CheckModuleLibrary(M);
                            },
                            [&](TKDBModule* M) { S.EndCreateModule(M); },
                            [&](TKDBModule* M) { S.CancelCreateModule(M); });
       },
       202, u"An error occurred with the module Lib (The module /no/lib.so does not exist)"},
      {"drop a missing module", [](auto& S) { S.DropModule(u"Lib"); }, 401,
       u"The module Lib does not exist in the configuration KDBConfig"},
      {"create text filter",
       [](auto& S) {
         Define<TKDBTextFilter>([&] { return S.BeginCreateTextFilter(u"Html"); },
                                [](TKDBTextFilter* F) { F->WriteFilterType(u"html"); },
                                [&](TKDBTextFilter* F) { S.EndCreateTextFilter(F); },
                                [&](TKDBTextFilter* F) { S.CancelCreateTextFilter(F); });
       },
       0, nullptr},
      {"rename text filter", [](auto& S) { S.RenameTextFilter(u"Html", u"Web"); }, 0, nullptr},
      {"drop text filter", [](auto& S) { S.DropTextFilter(u"Web"); }, 0, nullptr},
      {"create word generator",
       [](auto& S) {
         Define<TKDBWordGenerator>([&] { return S.BeginCreateWordGenerator(u"Words"); },
                                   [](TKDBWordGenerator*) {},
                                   [&](TKDBWordGenerator* W) { S.EndCreateWordGenerator(W); },
                                   [&](TKDBWordGenerator* W) { S.CancelCreateWordGenerator(W); });
       },
       0, nullptr},
      {"alter word generator",
       [](auto& S) {
         Define<TKDBWordGenerator>([&] { return S.BeginAlterWordGenerator(u"Words"); },
                                   [](TKDBWordGenerator* W) { W->WriteDescription(u"w"); },
                                   [&](TKDBWordGenerator* W) { S.EndAlterWordGenerator(W); },
                                   [&](TKDBWordGenerator* W) { S.CancelAlterWordGenerator(W); });
       },
       0, nullptr},
      {"rename word generator onto another", [](auto& S) { S.RenameWordGenerator(u"Words", u"words"); }, 0,
       nullptr},
      {"drop word generator", [](auto& S) { S.DropWordGenerator(u"words"); }, 0, nullptr},
      {"create migrator",
       [](auto& S) {
         Define<TKDBMigrator>([&] { return S.BeginCreateMigrator(u"Move"); }, [](TKDBMigrator*) {},
                              [&](TKDBMigrator* M) { S.EndCreateMigrator(M); },
                              [&](TKDBMigrator* M) { S.CancelCreateMigrator(M); });
       },
       0, nullptr},
      {"rename migrator", [](auto& S) { S.RenameMigrator(u"Move", u"Shift"); }, 0, nullptr},
      {"drop migrator", [](auto& S) { S.DropMigrator(u"Shift"); }, 0, nullptr},
      {"drop a missing migrator", [](auto& S) { S.DropMigrator(u"Shift"); }, 401,
       u"The migrator Shift does not exist in the configuration KDBConfig"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    // Taken anew for each case, since the prober adds a role at the end of every round and an
    // older snapshot would no longer match.
    std::string before = ConfigBytes();
    KString message;
    EXPECT_EQ(ErrorCodeOf([&] { c.Run(S); }, &message), c.Code) << ToUtf8(message);
    if (c.Code != 0) {
      // Compared as UTF-8 so that a mismatch prints as readable text.
      EXPECT_EQ(ToUtf8(message), ToUtf8(c.Text));
      // The equality is wrapped in EXPECT_TRUE so that a failure does not print the whole file
      // twice.
      EXPECT_TRUE(ConfigBytes() == before) << "a refused change rewrote the configuration";
    } else {
      // Success has to show in the bytes as well. This covers the rename of Words to words, where
      // only the case of a letter changes: it is not refused as a duplicate of itself, and it must
      // still be written.
      EXPECT_FALSE(ConfigBytes() == before) << "a change did not reach the file";
    }
    // This comes after the comparisons because the prober itself rewrites the configuration; asked
    // earlier, it would make every refused change look like a rewrite.
    EXPECT_TRUE(OtherProcessChanges()) << "a lock was left behind";
  }
  // What went through is what another session reads.
  TKDBLocalSessionManager& other = NewSession(u"Other");
  LoginAsAdministrator(other);
  // The objects looked up below belong to the configuration, so they are used only inside this
  // bracket, up to EndRead.
  other.ReadConfigManager()->BeginRead();
  TKDBConfig& config = *other.ReadConfig();
  // With false as the last argument a name that is not there comes back as null, which the checks
  // for Bea, Staff and Lib rely on.
  auto* sales = static_cast<TKDBDatabaseContainer*>(config.ReadDatabases()->FindByName(u"Sales", false));
  ASSERT_NE(sales, nullptr);
  EXPECT_EQ(ToUtf8(sales->ReadPath()), "sales");
  auto* scratch = static_cast<TKDBDatabaseContainer*>(config.ReadDatabases()->FindByName(u"Scratch", false));
  ASSERT_NE(scratch, nullptr);
  EXPECT_TRUE(scratch->ReadInMemory());
  // Bea and Staff are the last names of Ann and Clerks, both dropped in the table, and Lib was
  // refused. Null for all three shows that drops and the cancelled creation hold for other
  // sessions too.
  EXPECT_EQ(config.ReadUsers()->FindByName(u"Bea", false), nullptr);
  EXPECT_EQ(config.ReadRoles()->FindByName(u"Staff", false), nullptr);
  EXPECT_EQ(config.ReadModules()->FindByName(u"Lib", false), nullptr);
  auto* store = static_cast<TKDBStore*>(config.ReadStores()->FindByName(u"Files", false));
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(ToUtf8(store->ReadDescription()), "the files");
  // Slot 0 stands for no free slot, as NoFreeLockSlotIsRefusedAtEnd shows, so a stored object must
  // have a positive one.
  EXPECT_GT(store->ReadLockSlot(), 0);
  other.ReadConfigManager()->EndRead();
}

TEST_F(Definitions, ANewUserIsPublicAndChecksHoldForEveryone) {
  CreateUser(*Admin, u"Ann", u"secret");
  TKDBLocalSessionManager& ann = NewSession(u"Ann");
  ann.Login(u"Ann", u"secret");
  EXPECT_TRUE(
      static_cast<TKDBUser*>(ann.ReadCurrentUser())->HasBeenGrantedRole(ann.ReadConfig()->ReadPublicRole()));
  std::string before = ConfigBytes();
  KString message;
  // Ann holds no administrator role, so the refusal depends on the user and not on the session;
  // the message names the statement that was tried.
  EXPECT_EQ(ErrorCodeOf([&] { CreateRole(ann, u"Mine"); }, &message), 502);
  EXPECT_EQ(ToUtf8(message),
            "Administrator privileges are required to perform this operation (CREATE ROLE Mine)");
  EXPECT_EQ(ErrorCodeOf([&] { ann.DropUser(u"Administrator"); }, &message), 502);
  // A user changes its own definition without administrator rights; another's is refused.
  Define<TKDBUser>([&] { return ann.BeginAlterUser(u"ann"); },
                   [](TKDBUser* U) { U->WritePassword(u"better"); },
                   [&](TKDBUser* U) { ann.EndAlterUser(U); }, [&](TKDBUser* U) { ann.CancelAlterUser(U); });
  // Only Begin is called: it is expected to throw, so there is no object to end or cancel.
  EXPECT_EQ(ErrorCodeOf([&] { ann.BeginAlterUser(u"Administrator"); }), 502);
  // A user logged in elsewhere cannot be dropped or renamed: its login lock blocks.
  before = ConfigBytes();
  // Admin has every right needed here, so 300 and not 502 comes back: what stops the drop is the
  // lock that Ann's open login holds.
  EXPECT_EQ(ErrorCodeOf([&] { Admin->DropUser(u"Ann"); }, &message), 300);
  EXPECT_EQ(ErrorCodeOf([&] { Admin->RenameUser(u"Ann", u"Anna"); }), 300);
  EXPECT_TRUE(ConfigBytes() == before);
  EXPECT_TRUE(OtherProcessChanges());
  TKDBLocalSessionManager& closed = NewSession(u"NotLoggedIn");
  // The session is open but nobody has logged in, and the refusal comes from Begin already, with a
  // code of its own, 500, apart from the 502 for missing rights.
  EXPECT_EQ(ErrorCodeOf([&] { closed.BeginCreateDatabase(u"D"); }, &message), 500);
  EXPECT_EQ(ToUtf8(message),
            "A user must be logged in in order to perform this operation (CREATE DATABASE D)");
}

TEST_F(Definitions, StatusMessagesSayWhetherAChangeCompleted) {
  std::vector<std::string> texts;
  Admin->WriteWantStatusMessages(true);
  Admin->WriteOnStatusMessage([&](const KString& Msg) { texts.push_back(ToUtf8(Msg)); });
  CreateDatabase(*Admin, u"Sales", u"sales");
  EXPECT_NE(ErrorCodeOf([&] { CreateDatabase(*Admin, u"Sales", u"sales"); }), 0);
  CreateRole(*Admin, u"Clerks");
  Admin->GrantRole(u"Administrator", u"Clerks");
  // Refused because Admin's own session is logged in as this user, the same lock conflict as in
  // the table of cases.
  EXPECT_NE(ErrorCodeOf([&] { Admin->DropUser(u"Administrator"); }), 0);
  std::string all;
  for (const std::string& text : texts) all += text + "\n";
  // Joining the messages into one string checks their order, their number and the absence of
  // others at once: five operations give ten lines, and each of the two refused ones ends with its
  // "did not complete" line in place of a success.
  EXPECT_EQ(all,
            "Creating the database Sales...\n"
            "The database Sales was created successfully\n"
            "Creating the database Sales...\n"
            "The creation of the database Sales did not complete\n"
            "Creating the role Clerks...\n"
            "The role Clerks was created successfully\n"
            "Granting the role Clerks on the user Administrator...\n"
            "The role Clerks was granted successfully on the user Administrator\n"
            "Dropping the user Administrator...\n"
            "The drop of the user Administrator did not complete\n");
}

TEST_F(Definitions, AFailedAlterationReleasesItsObjectLock) {
  AddStore(*Admin, u"Files", u"files");
  CreateUser(*Admin, u"Ann", u"secret");
  // One generic lambda serves as Fill for both the store and the user. The code 10001 is the
  // test's own, so seeing it come out shows that Cancel did not replace the handler's error.
  auto failing = [](auto*) { throw EKDBException(10001, u"the handler failed"); };
  std::string before = ConfigBytes();
  EXPECT_EQ(ErrorCodeOf([&] {
              // Begin succeeds and Fill throws, so End is never reached and Cancel alone has to
              // give up the lock on the object.
              Define<TKDBStore>([&] { return Admin->BeginAlterStore(u"Files"); }, failing,
                                [&](TKDBStore* T) { Admin->EndAlterStore(T); },
                                [&](TKDBStore* T) { Admin->CancelAlterStore(T); });
            }),
            10001);
  EXPECT_EQ(ErrorCodeOf([&] {
              Define<TKDBUser>([&] { return Admin->BeginAlterUser(u"Ann"); }, failing,
                               [&](TKDBUser* U) { Admin->EndAlterUser(U); },
                               [&](TKDBUser* U) { Admin->CancelAlterUser(U); });
            }),
            10001);
  EXPECT_TRUE(ConfigBytes() == before);
  // Another session takes both objects exclusively at once.
  TKDBLocalSessionManager& other = NewSession(u"Other");
  LoginAsAdministrator(other);
  Define<TKDBStore>(
      [&] { return other.BeginAlterStore(u"Files"); }, [](TKDBStore* T) { T->WriteDescription(u"f"); },
      [&](TKDBStore* T) { other.EndAlterStore(T); }, [&](TKDBStore* T) { other.CancelAlterStore(T); });
  // Called without ErrorCodeOf, so a lock left over from the failed alteration of Ann would throw
  // and fail the test.
  other.DropUser(u"Ann");
  EXPECT_TRUE(OtherProcessChanges());
}

TEST_F(Definitions, NoFreeLockSlotIsRefusedAtEnd) {
  // The steps are written out instead of using CreateUser because the lock slot has to be
  // overwritten between Begin and End.
  TKDBUser* user = Admin->BeginCreateUser(u"Crowd");
  user->WritePassword(u"x");
  user->WriteLockSlot(0);  // as GetNewUserLockSlot answers with every slot taken
  std::string before = ConfigBytes();
  EXPECT_EQ(ErrorCodeOf([&] { Admin->EndCreateUser(user); }), 405);
  // A refused End leaves the object to its caller, so Cancel is still needed; without it the
  // pending creation would stay open.
  Admin->CancelCreateUser(user);
  EXPECT_TRUE(ConfigBytes() == before);
  EXPECT_TRUE(OtherProcessChanges());
}

TEST_F(Definitions, RoleGrantsReachOtherSessionsAndRevokeTakesThemBack) {
  CreateUser(*Admin, u"Ann", u"secret");
  TKDBLocalSessionManager& ann = NewSession(u"Ann");
  ann.Login(u"Ann", u"secret");
  // Without administrator rights Ann cannot give herself the role that carries them.
  EXPECT_EQ(ErrorCodeOf([&] { ann.GrantRole(u"Ann", u"Administrators"); }), 502);

  Admin->GrantRole(u"Ann", u"Administrators");
  Admin->GrantRole(u"Ann", u"Administrators");  // a second grant adds nothing
  CreateRole(ann, u"Made");                     // Ann's session reads the grant at its next bracket
  ann.ReadConfigManager()->BeginRead();
  auto* user = static_cast<TKDBUser*>(ann.ReadConfig()->ReadUsers()->FindByName(u"Ann", true));
  // Two and not three: the repeated grant left no second entry, and Clerks does not exist yet.
  EXPECT_EQ(user->ReadUserRoles()->ReadCount(), 2);  // Public and Administrators
  ann.ReadConfigManager()->EndRead();

  // Grants follow renames of the role and of the user.
  CreateRole(*Admin, u"Clerks");
  Admin->GrantRole(u"Ann", u"Clerks");
  Admin->RenameRole(u"Clerks", u"Staff");
  // Looks up both objects by name on every call, since the test renames them in between, and takes
  // the answer out as a bool before the read bracket ends.
  auto granted = [&](KStringView UserName, KStringView RoleName) {
    Admin->ReadConfigManager()->BeginRead();
    auto* holder = static_cast<TKDBUser*>(Admin->ReadConfig()->ReadUsers()->FindByName(UserName, true));
    auto* role = static_cast<TKDBRole*>(Admin->ReadConfig()->ReadRoles()->FindByName(RoleName, true));
    bool result = holder->HasBeenGrantedRole(role);
    Admin->ReadConfigManager()->EndRead();
    return result;
  };
  EXPECT_TRUE(granted(u"Ann", u"Staff"));
  // Ann has to log out first: renaming a user who is logged in is refused with 300.
  ann.Logout();
  Admin->RenameUser(u"Ann", u"Anna");
  EXPECT_TRUE(granted(u"Anna", u"Staff"));
  // The password was not touched by the rename, so the old one works with the new name.
  ann.Login(u"Anna", u"secret");
  Admin->RevokeRole(u"Anna", u"Administrators");
  Admin->RevokeRole(u"Anna", u"Administrators");  // not granted: nothing happens
  KString message;
  // Anna stays logged in while the role is revoked, and her next change is refused without a new
  // login.
  EXPECT_EQ(ErrorCodeOf([&] { CreateRole(ann, u"Again"); }, &message), 502);
  EXPECT_EQ(ErrorCodeOf([&] { Admin->GrantRole(u"System", u"Administrators"); }, &message), 200);
  EXPECT_EQ(ErrorCodeOf([&] { Admin->GrantRole(u"Nobody", u"Administrators"); }, &message), 401);
  EXPECT_EQ(ToUtf8(message), "The user Nobody does not exist in the configuration KDBConfig");
  EXPECT_TRUE(OtherProcessChanges());
}

// Every file below Folder (relative name -> bytes).
std::map<std::string, std::string> FilesBelow(const KString& Folder) {
  // Keys are relative to Folder, so two snapshots compare directly with ==. Only regular files are
  // recorded; an empty subfolder does not show.
  std::map<std::string, std::string> files;
  std::string root = ToUtf8(Folder);
  // The directory iterator throws on a missing folder, so that case is answered here with an empty
  // map, which callers read as "no files".
  if (!std::filesystem::exists(root)) return files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
    if (entry.is_regular_file())
      files[std::filesystem::relative(entry.path(), root).string()] =
          ReadFileBytes(entry.path().string()).value_or("");
  return files;
}

// Adds one database, Sales, to the fixture, so the tests can follow both sides of ALTER DATABASE:
// the definition in the configuration and the files in the database's folder.
class AlterDatabases : public Definitions {
 protected:
  // Sales on "sales", its folder and catalog made by a first open.
  void CreateSales(bool MakeFolder) {
    // With MakeFolder false only the definition exists and nothing is on disk, which is the state
    // AMissingFolderOnlyChangesTheConfiguration needs.
    CreateDatabase(*Admin, u"Sales", u"sales");
    if (!MakeFolder) return;
    TKDBDatabaseManager* manager = Admin->OpenDatabase(u"Sales", ltShared);
    Admin->CloseDatabase(manager);
  }
  // Looked up on each call, so a test never holds a pointer to the definition across an ALTER
  // DATABASE.
  TKDBDatabaseContainer* Sales() {
    return static_cast<TKDBDatabaseContainer*>(
        Admin->ReadConfig()->ReadDatabases()->FindByName(u"Sales", true));
  }
  // The database opens with what the configuration says of it.
  bool Opens(TKDBLocalSessionManager& S) {
    try {
      TKDBDatabaseManager* manager = S.OpenDatabase(u"Sales", ltShared);
      S.CloseDatabase(manager);
      return true;
    } catch (const std::exception& E) {
      // Records the failure with the engine's message and returns false instead of throwing, so a
      // loop over many failure points can go on.
      ADD_FAILURE() << E.what();
      return false;
    }
  }
};

TEST_F(AlterDatabases, AMissingFolderOnlyChangesTheConfiguration) {
  CreateSales(false);
  AlterDatabase(*Admin, u"Sales", [](TKDBDatabaseContainer& D) {
    D.WritePath(u"elsewhere");
    D.WriteDescription(u"moved");
  });
  EXPECT_EQ(ToUtf8(Sales()->ReadPath()), "elsewhere");
  // Neither the old nor the new place appears: with no catalog to carry over, the alteration
  // creates none.
  EXPECT_FALSE(std::filesystem::exists(ToUtf8(Path(u"sales"))));
  EXPECT_FALSE(std::filesystem::exists(ToUtf8(Path(u"elsewhere"))));
}

TEST_F(AlterDatabases, TheSamePlaceKeepsTheCatalogAndANewEncryptionRewritesIt) {
  CreateSales(true);
  std::map<std::string, std::string> before = FilesBelow(Path(u"sales"));
  // Without this guard two empty snapshots would compare equal and the next check would prove
  // nothing.
  ASSERT_FALSE(before.empty());
  AlterDatabase(*Admin, u"Sales", [](TKDBDatabaseContainer& D) { D.WriteDescription(u"Sprindle"); });
  EXPECT_TRUE(FilesBelow(Path(u"sales")) == before) << "a new description touched the database's files";
  EXPECT_EQ(ToUtf8(Sales()->ReadDescription()), "Sprindle");

  // The order turns encryption on and then off again, so the catalog is rewritten in both
  // directions.
  for (bool encrypted : {true, false}) {
    AlterDatabase(*Admin, u"Sales", [&](TKDBDatabaseContainer& D) { D.WriteEncryptedCatalog(encrypted); });
    // The snapshot is not renewed, so both rounds compare with the files as first created; the
    // catalog written without encryption in the second round differs from those bytes too.
    EXPECT_FALSE(FilesBelow(Path(u"sales")) == before);
    // A session that has not opened Sales before has to read the rewritten catalog from its files.
    TKDBLocalSessionManager& other = NewSession(u"Reader");
    LoginAsAdministrator(other);
    EXPECT_TRUE(Opens(other)) << "encrypted " << encrypted;
  }
}

TEST_F(AlterDatabases, ANewPlaceGetsACatalogAndAnOpenDatabaseRefuses) {
  CreateSales(true);
  TKDBLocalSessionManager& user = NewSession(u"User");
  LoginAsAdministrator(user);
  // A shared use in another session is enough to block the alteration, which answers 300 until the
  // database is closed.
  TKDBDatabaseManager* open = user.OpenDatabase(u"Sales", ltShared);
  std::string config = ConfigBytes();
  KString message;
  EXPECT_EQ(
      ErrorCodeOf([&] { AlterDatabase(*Admin, u"Sales", [](auto& D) { D.WritePath(u"moved"); }); }, &message),
      300)
      << ToUtf8(message);
  EXPECT_TRUE(ConfigBytes() == config);
  EXPECT_TRUE(OtherProcessChanges());
  user.CloseDatabase(open);
  // The session's own open use refuses it alike, and the manager it uses stays.
  TKDBDatabaseManager* own = Admin->OpenDatabase(u"Sales", ltShared);
  // Read again because the prober has just added a role to the file.
  config = ConfigBytes();
  EXPECT_EQ(ErrorCodeOf([&] { AlterDatabase(*Admin, u"Sales", [](auto& D) { D.WritePath(u"moved"); }); }),
            300);
  EXPECT_TRUE(ConfigBytes() == config);
  Admin->CloseDatabase(own);

  AlterDatabase(*Admin, u"Sales", [](auto& D) { D.WritePath(u"moved"); });
  EXPECT_FALSE(FilesBelow(Path(u"moved")).empty());
  EXPECT_FALSE(FilesBelow(Path(u"sales")).empty()) << "the old place is left as it was";
  // This session had Sales open at the old place, so opening it now shows that it follows the new
  // path.
  EXPECT_TRUE(Opens(user));
}

// ALTER DATABASE Sales with Fill, failing at the FailAt-th write, rename, flush, size change or
// folder sync; true when it went through.
bool AlterFailingAt(TKDBLocalSessionManager& S, int32_t FailAt,
                    const std::function<void(TKDBDatabaseContainer&)>& Fill) {
  // Counts only the operations picked below, so FailAt means the same point on each try. With
  // FailAt 3 the first two pass, the third gets EIO and the later ones pass again, which lets the
  // engine's own clean-up reach the disk.
  int32_t seen = 0;
  os::SetFaultInjector([&](os::TOSOperation Operation, KStringView) {
    bool counted = Operation == os::opWrite || Operation == os::opRename || Operation == os::opFlush ||
                   Operation == os::opSetSize || Operation == os::opSyncDirectory;
    // The && stops before the increment for operations that are not counted, so reads and the like
    // do not move the failure point.
    return counted && ++seen == FailAt ? EIO : 0;
  });
  bool succeeded = true;
  try {
    AlterDatabase(S, u"Sales", Fill);
  } catch (const std::exception&) {
    succeeded = false;  // an engine error or the system's I/O error
  }
  // Runs on both paths, and it must: the injector refers to locals of this function and would
  // otherwise outlive them and disturb later operations.
  os::SetFaultInjector({});
  return succeeded;
}

TEST_F(AlterDatabases, AnIOErrorAtEachWriteRenameOrSyncLeavesTheFilesAsTheyWere) {
  CreateSales(true);
  // A new encryption rewrites the catalog in place; a new path makes a folder and a catalog.
  for (bool newPlace : {false, true}) {
    SCOPED_TRACE(newPlace ? "new place" : "new encryption");
    bool succeeded = false;
    // Moves the failure one operation further each time until a try goes through. If the change
    // makes 12 counted operations and each failure is fatal, tries 1 to 12 fail and the 13th
    // succeeds. The bound of 300 keeps a change that never succeeds from looping on; the check
    // after the loop then reports it.
    for (int32_t failAt = 1; failAt < 300 && !succeeded; ++failAt) {
      SCOPED_TRACE(failAt);
      // Both are read again on every try: the prober has changed the file since, and the flag is
      // what a failed try has to leave in place.
      bool encrypted = Sales()->ReadEncryptedCatalog();
      std::string config = ConfigBytes();
      succeeded = AlterFailingAt(*Admin, failAt, [&](TKDBDatabaseContainer& D) {
        if (newPlace)
          D.WritePath(u"moved");
        else
          D.WriteEncryptedCatalog(!encrypted);
        D.WriteDescription(u"try " + IntToKStr(failAt));
      });
      // A try that went through has rightly changed the configuration and the files, so the checks
      // below apply to failed ones only.
      if (succeeded) break;
      EXPECT_TRUE(ConfigBytes() == config) << "the configuration changed";
      // This holds in both passes because the encryption pass runs first: "moved" comes to stay
      // only with the success that ends the second pass.
      EXPECT_FALSE(std::filesystem::exists(ToUtf8(Path(u"moved")))) << "the new place stayed";
      // Opening is the check that definition and catalog still agree: a catalog rewritten with the
      // new encryption beside the old definition is what a half-undone change would leave.
      EXPECT_TRUE(Opens(*Admin)) << "the database no longer opens with its definition";
      EXPECT_EQ(Sales()->ReadEncryptedCatalog(), encrypted);
      EXPECT_TRUE(OtherProcessChanges()) << "a lock was left behind";
    }
    EXPECT_TRUE(succeeded);
    EXPECT_TRUE(Opens(*Admin));
  }
  EXPECT_EQ(ToUtf8(Sales()->ReadPath()), "moved");
}

// The child of a kill round: ALTER DATABASE again and again, acknowledging each.
[[noreturn]] void RunAlterer(const KString& Folder, int ToParent) {
  // This process has no orderly end. It leaves only on an exception or a failed Send, both of
  // which the parent sees as too few acknowledgements, and is otherwise stopped by the kill.
  try {
    LocalEngine engine(Folder);
    std::unique_ptr<TKDBMixedSessionManager> session = engine.NewSession();
    session->WriteManagerFactory(&LocalEngineManagers());
    OpenSession(*session, u"Alterer");
    LoginAsAdministrator(*session);
    for (int32_t round = 1;; ++round) {
      // The description is the number of the round, so what is found after the kill tells which
      // change was the last to arrive.
      AlterDatabase(*session, u"Sales",
                    [&](TKDBDatabaseContainer& D) { D.WriteDescription(IntToKStr(round)); });
      // Sent only after the alteration has returned, so n acknowledgements mean that round n is
      // complete. A kill between the two leaves one more change in the file than the parent has
      // counted.
      if (!Send(ToParent, 'd')) ::_exit(2);
    }
  } catch (...) {
    ::_exit(3);
  }
}

// Built on LockFolderTest and not on Definitions, so there is neither a prober nor an engine open
// in the parent when the alterer is forked.
class KilledAlterer : public LockFolderTest {};

TEST_F(KilledAlterer, LeavesAConfigurationWithTheDefinitionBeforeOrAfter) {
  {
    // The block closes this session and engine before the first round, so the child is forked from
    // a process with no engine running.
    LocalEngine engine(FFolder);
    std::unique_ptr<TKDBMixedSessionManager> session = engine.NewSession();
    session->WriteManagerFactory(&LocalEngineManagers());
    OpenSession(*session, u"Setup");
    LoginAsAdministrator(*session);
    CreateDatabase(*session, u"Sales", u"sales");
    TKDBDatabaseManager* manager = session->OpenDatabase(u"Sales", ltShared);
    session->CloseDatabase(manager);
  }
  // The seed is fixed, so with the same standard library the sequence of pauses repeats from run
  // to run; the point at which the kill lands still varies with timing.
  std::mt19937 random(18);
  for (int32_t killAfter : {1, 2, 4, 7, 11}) {
    SCOPED_TRACE(killAfter);
    // Between 0 and 3000 microseconds, so the kill falls at different places within the
    // alterations that follow the last awaited one.
    useconds_t pause = std::uniform_int_distribution<useconds_t>(0, 3000)(random);
    int32_t acknowledged =
        RunAndKillAfter(killAfter, pause, [&](int ToParent) { RunAlterer(FFolder, ToParent); });
    ASSERT_EQ(acknowledged, killAfter) << "the alterer stopped by itself";

    // Created after the kill and destroyed at the end of the round, so each round opens the folder
    // as the killed process left it and the next fork again finds no engine in the parent.
    LocalEngine engine(FFolder);
    std::unique_ptr<TKDBMixedSessionManager> session = engine.NewSession();
    session->WriteManagerFactory(&LocalEngineManagers());
    OpenSession(*session, u"After");
    LoginAsAdministrator(*session);
    auto* sales = static_cast<TKDBDatabaseContainer*>(
        session->ReadConfig()->ReadDatabases()->FindByName(u"Sales", true));
    // The definition of one whole change: the last acknowledged one or a later one.
    std::string description = ToUtf8(sales->ReadDescription());
    // After 4 acknowledgements the description is 4, or higher when the child got further before
    // it died. The 0 written at the end of a round keeps an older number from passing here, since
    // the next child starts again at 1.
    EXPECT_GE(std::atoi(description.c_str()), killAfter) << description;
    // Converting to a number and back must give the same text, so a damaged or mixed description
    // fails: "5x" would come back as "5", and an empty one as "0".
    EXPECT_EQ(std::to_string(std::atoi(description.c_str())), description);
    // The next round starts from a known description; the change is not held up by the kill.
    AlterDatabase(*session, u"Sales", [](TKDBDatabaseContainer& D) { D.WriteDescription(u"0"); });
    // Opening the database shows that its files, and not only the configuration, survived the kill
    // and match the definition just written.
    TKDBDatabaseManager* manager = session->OpenDatabase(u"Sales", ltShared);
    session->CloseDatabase(manager);
  }
}

}  // namespace
}  // namespace kdb::testing
