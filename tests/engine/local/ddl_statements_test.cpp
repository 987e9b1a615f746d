// Definition statements run as SQL on the Configuration database: a table of statements per
// kind with their results and the function code each failure is logged with, where every
// refusal leaves the configuration file byte for byte as it was and nothing locked (a second
// process, forked before any engine started, changes the same objects at once afterwards);
// tables made from a query, all or nothing;
// CREATE and ALTER DATABASE as the program sends them, apostrophes in paths included; modules
// and the objects that need one refused while libraries do not load; jobs, their CREATE JOB text
// made again, and a job without a lock slot refused; the session's selections
// and statement logging; GRANT and REVOKE of roles, seen by another session; and GRANT and
// REVOKE of privileges on every object kind, their refusals, and their effect at once in this
// session, in another and in another process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/base/kdberror.h"
#include "engine/base/kdbstmtmgr.h"
#include "engine/base/kdbstring.h"
#include "engine/catalog/kdbconfig_catalog.h"
#include "engine/catalog/kdbconfig_index.h"
#include "engine/catalog/kdbconfig_privilege.h"
#include "engine/catalog/kdbconfig_root.h"
#include "engine/catalog/kdbconfig_schema.h"
#include "engine/catalog/kdbconfig_table.h"
#include "engine/exec/kdbexec_query.h"
#include "engine/exec/kdbexec_services.h"
#include "engine/local/kdblocal_eval.h"
#include "tests/engine/local/local_helpers.h"

namespace kdb::testing {
// Named, so the helpers meet no namesake of another test file in a unity build.
namespace ddl_statements {

using testing_support::ReadFileBytes;

// Runs Text on Database; the prepared statement is freed on every path.
void RunSql(TKDBDatabaseManager& Database, const KString& Text) {
  RunStatement(Database, Text);
}

// Runs Text on the session's Configuration database.
void RunSql(TKDBLocalSessionManager& Session, const KString& Text) {
  RunSql(*Session.ReadConfigDatabaseManager(), Text);
}

// "@Name statement" runs the statement on the database Name (opened shared for it), any other
// text on the Configuration database.
void RunSqlOn(TKDBLocalSessionManager& Session, const KString& Text) {
  if (Text.empty() || Text[0] != u'@') return RunSql(Session, Text);
  // For "@Pool CREATE TABLE x" the blank is at 5, so the name is the 4 characters from 1, "Pool",
  // and the statement starts at 6. A text that begins with the sign must have a blank after the
  // name.
  size_t blank = Text.find(u' ');
  TKDBDatabaseManager* database = Session.OpenDatabase(Text.substr(1, blank - 1), ltShared);
  try {
    RunSql(*database, Text.substr(blank + 1));
  } catch (...) {
    // The database is closed before the error travels on; otherwise a refused statement would
    // leave it open in this session, and a later statement of either process could fail because of
    // that.
    Session.CloseDatabase(database);
    throw;
  }
  Session.CloseDatabase(database);
}

// The engine error code Text fails with on Database, 9999 for a failure of another kind (as the
// log records it), 0 when it runs; Message receives the failure's text.
int32_t FailureCode(TKDBDatabaseManager& Database, const KString& Text, KString& Message) {
  // The engine's own exception is caught first, since it alone carries a code. Message is written
  // only on a failure, so after a success it still holds whatever the caller had in it.
  try {
    RunSql(Database, Text);
  } catch (const EKDBException& E) {
    Message = E.ErrorMsg();
    return E.ErrorCode();
  } catch (const std::exception& E) {
    Message = FromUtf8(E.what());
    return 9999;
  }
  return 0;
}

// A text through a pipe: its UTF-8 length as four bytes, then the bytes.
bool SendText(int Fd, const KString& Text) {
  std::string bytes = ToUtf8(Text);
  // The length counts UTF-8 bytes, not characters, and goes out in the machine's own byte order,
  // which suits two processes forked from one program. An empty text sends a length of 0 and no
  // bytes after it.
  uint32_t length = static_cast<uint32_t>(bytes.size());
  return ::write(Fd, &length, sizeof length) == sizeof length &&
         ::write(Fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

bool ReceiveText(int Fd, KString& Text) {
  uint32_t length = 0;
  // A closed pipe gives fewer than four bytes here, and the false that follows is how the prober
  // learns that no more statements will come.
  if (::read(Fd, &length, sizeof length) != sizeof length) return false;
  std::string bytes(length, '\0');
  size_t done = 0;
  // A pipe may hand over a long text in several pieces, so reading goes on until the announced
  // length is complete. An end of the pipe in the middle of a text counts as a failure, and Text
  // stays as it was.
  while (done < length) {
    ssize_t got = ::read(Fd, bytes.data() + done, length - done);
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  Text = FromUtf8(bytes);
  return true;
}

// The prober: a second process, forked before any engine starts, that runs each statement the
// parent sends on a session of its own and answers '1' when it went through, '0' when it was
// refused.
[[noreturn]] void RunProber(const KString& Folder, int ToParent, int FromParent) {
  // The exit status tells the parent how the prober ended: 0 when the pipe was closed in the
  // ordinary way, 2 when the start signals failed and 3 after an exception. TearDown accepts
  // nothing but 0.
  int code = 0;
  try {
    // The parent logs in first: two logins racing for the configuration under a racing clock
    // would let a loaded machine refuse one of them (300), which is not what these tests ask.
    if (!Receive(FromParent, 'g')) ::_exit(2);
    // The clock is declared ahead of the engine and the session so that it is destroyed after
    // them, as they go on reading the time through it while they shut down.
    RacingClock clock{250};
    os::SetClock(&clock);
    LocalEngine engine(Folder);
    TKDBLocalExecutionServices execution;  // borrowed by the session, which goes first
    std::unique_ptr<TKDBMixedSessionManager> session = engine.NewSession(&execution);
    session->WriteManagerFactory(&LocalEngineManagers());
    OpenSession(*session, u"Prober");
    LoginAsAdministrator(*session);
    // This is the signal SetUp waits for. It is sent only after the login, so the parent's first
    // probe meets a session that is ready to run it.
    if (!Send(ToParent, 'r')) ::_exit(2);
    KString statement;
    while (ReceiveText(FromParent, statement)) {
      bool done = true;
      try {
        // A refusal is an answer, not the end of the prober: it is reported as '0' and the same
        // session takes the next statement. One statement therefore always gives one answer, which
        // keeps the two pipes in step.
        RunSqlOn(*session, statement);
      } catch (...) {
        done = false;
      }
      if (!Send(ToParent, done ? '1' : '0')) break;
    }
  } catch (const std::exception& E) {
    std::fprintf(stderr, "the prober stopped: %s\n", E.what());
    code = 3;
  } catch (...) {
    code = 3;
  }
  ::_exit(code);
}

// One statement of a table and what it gives.
struct TStatementCase {
  // The texts are borrowed pointers. A statement put together at run time has to live in a
  // variable that outlasts the RunCases call, which is why the tests keep such strings as named
  // constants before the table.
  const char16_t* Statement;
  int32_t Code;           // 0: succeeds
  int32_t FunctionCode;   // what a refusal is logged with
  const char16_t* Text;   // the message of a refusal; null: not compared
  const char16_t* Probe;  // what the other process then runs; null: CREATE ROLE of a new name
  // Every write of the configuration file fails while the statement runs (its End fails).
  bool FailConfigWrites = false;
};

// Base of the statement tests: an administrator's session in this process and a prober in a second
// one that work on the same folder. RunCases runs a table of statements here and, after each
// refusal, has the prober run another one. That second statement succeeds only if the first left
// no lock behind and files that can still be read.
class DDLStatements : public LockFolderTest {
 protected:
  void SetUp() override {
    // The fork comes first because a child copies the memory of its parent but not its other
    // threads; forked later, it would start with a half-copied engine.
    ASSERT_TRUE(
        ForkChild(Prober, [&](int ToParent, int FromParent) { RunProber(FFolder, ToParent, FromParent); }));
    RaceTheClock();
    Local = std::make_unique<LocalEngine>(FFolder);
    Admin = &NewSession(u"Admin");
    LoginAsAdministrator(*Admin);
    // The prober has been waiting for this signal since the fork. It is given only after the login
    // above, and the wait for its answer keeps a test from sending statements before the second
    // session exists.
    ASSERT_TRUE(Send(Prober.ToChild, 'g'));
    ASSERT_TRUE(Receive(Prober.FromChild, 'r')) << "the prober did not start";
  }
  void TearDown() override {
    ::close(Prober.ToChild);
    // The descriptor has just been closed, so its number is dropped before anything else can use
    // it.
    Prober.ToChild = -1;
    // Closing the pipe above is what ends the prober's loop, so the close must precede the wait;
    // the other way round both processes would wait for each other.
    int status = 0;
    ::waitpid(Prober.Pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the prober failed";
    // Statement logging is a setting of the engine, not of one session, so a test that left it on
    // would have the sessions closing below logged as well.
    Local->Engine.ReadSettings().WriteStatementLogging(false);
    // The sessions use both the engine and the execution services and have to be gone before the
    // engine is.
    Sessions.clear();
    Local.reset();
    LockFolderTest::TearDown();
  }
  // The reference stays valid when more sessions are added: the vector may move its pointers as it
  // grows, but the sessions themselves stay where they are. They live until TearDown.
  TKDBMixedSessionManager& NewSession(const KString& Name) {
    Sessions.push_back(Local->NewSession(&Execution));
    Sessions.back()->WriteManagerFactory(&LocalEngineManagers());
    OpenSession(*Sessions.back(), Name);
    return *Sessions.back();
  }
  static std::string FileBytes(const KString& FileName) {
    // A missing file gets a text of its own, so a file that a statement deletes or creates
    // compares as a change and is not taken for an empty one.
    return ReadFileBytes(ToUtf8(FileName)).value_or("<missing>");
  }
  std::string ConfigBytes() { return FileBytes(Admin->ReadConfigManager()->ReadFullFileName()); }
  // The other process runs Statement at once: nothing this one did is still held.
  bool OtherProcessRuns(const KString& Statement) {
    // The answer has to be read for each statement sent, as an unread one would be taken for the
    // answer to the next. The result is false when the prober refused the statement and also when
    // it has stopped.
    return SendText(Prober.ToChild, Statement) && Receive(Prober.FromChild, '1');
  }
  // Whether the session's log holds an error event with this function and error code.
  bool Logged(TKDBLocalSessionManager& Session, int32_t FunctionCode, int32_t ErrorCode) {
    // The blank at the end closes the error code. Without it, a search for code 40 under function
    // 120 would also accept an event that starts with "Error/120/400".
    const std::string prefix =
        "Error/" + std::to_string(FunctionCode) + "/" + std::to_string(ErrorCode) + " ";
    for (const std::string& event : ReadLog(Session))
      if (event.rfind(prefix, 0) == 0) return true;
    return false;
  }
  TKDBDatabaseContainer* Database(const KString& Name) {
    // The result is null when no such database exists, which the tests use to check that one is
    // gone.
    return static_cast<TKDBDatabaseContainer*>(Admin->ReadConfig()->ReadDatabases()->FindByName(Name, false));
  }
  // A module entry added straight to the configuration (SQL cannot make one while libraries
  // do not load).
  void AddModule(const KString& Name) {
    TKDBConfig& config = *Admin->ReadConfig();
    // The entry is added between BeginUpdate and EndUpdate so that it reaches the configuration
    // file, where the prober has to find it.
    Admin->ReadConfigManager()->BeginUpdate();
    std::unique_ptr<TKDBConfigObject> item = config.ReadModules()->GetNewObject();
    auto* module = static_cast<TKDBModule*>(item.get());
    module->WriteName(Name);
    module->WritePath(u"/nowhere/" + Name + u".so");
    // A module takes its lock slot from the configuration, as the statements that later rename or
    // drop it have to lock it.
    module->WriteLockSlot(config.GetNewModuleLockSlot());
    // The list takes the entry over here, so module must not be used through item afterwards.
    config.ReadModules()->Add(std::move(item));
    Admin->ReadConfigManager()->EndUpdate();
  }

  // Every write and flush of FileName fails with EIO until the injector is cleared.
  static void FailWritesOf(const KString& FileName) {
    // The name is captured by value because the injector outlives this call. A result of 0 lets an
    // operation through, so reads of the same file and all work on other files go on as usual.
    os::SetFaultInjector([FileName](os::TOSOperation Operation, KStringView Path) {
      bool writing = Operation == os::opWrite || Operation == os::opFlush || Operation == os::opSetSize;
      return writing && Path == FileName ? EIO : 0;
    });
  }
  // Runs each case as the administrator, on Database (the Configuration database when null). A
  // refusal must come with its code, text and log event, leave the configuration file (or the
  // database's catalog file) as it was and hold nothing the other process's probe needs.
  void RunCases(const std::vector<TStatementCase>& Cases, TKDBLocalDatabaseManager* Database = nullptr) {
    TKDBDatabaseManager& target = Database != nullptr ? *Database : *Admin->ReadConfigDatabaseManager();
    // The file to compare depends on where the objects live: users, roles, stores, jobs and
    // databases are in the configuration file, tables and routines in the catalog file of their
    // own database.
    const KString file = Database != nullptr ? Database->ReadCatalogManager()->ReadFullFileName()
                                             : Admin->ReadConfigManager()->ReadFullFileName();
    for (const TStatementCase& each : Cases) {
      SCOPED_TRACE(ToUtf8(each.Statement));
      // The bytes are taken anew before each statement, since an earlier success in the table or
      // an earlier probe may have changed the file.
      std::string before = FileBytes(file);
      KString message;
      // The fault begins after the snapshot and ends right after the statement, so it hits neither
      // the comparison nor the probe. It covers the configuration file even when the cases run on
      // another database.
      if (each.FailConfigWrites) FailWritesOf(Admin->ReadConfigManager()->ReadFullFileName());
      EXPECT_EQ(FailureCode(target, each.Statement, message), each.Code) << ToUtf8(message);
      os::SetFaultInjector({});
      // A case that should succeed is finished here; its effect shows in the cases that follow and
      // in the checks after the table.
      if (each.Code == 0) continue;
      if (each.Text != nullptr) {
        EXPECT_EQ(ToUtf8(message), ToUtf8(each.Text));
      }
      // Comparing with EXPECT_TRUE keeps the binary contents of both files out of the failure
      // message.
      EXPECT_TRUE(FileBytes(file) == before) << "a refused statement changed " << ToUtf8(file);
      EXPECT_TRUE(Logged(*Admin, each.FunctionCode, each.Code)) << "not logged with " << each.FunctionCode;
      // The counter runs on over all tables of a test, giving Probe1, Probe2 and so on, so a
      // default probe never fails merely because an earlier one took its name.
      KString name = u"\"Probe" + IntToKStr(++FProbes) + u"\"";
      // The case's own probe comes first. Without one, a table of a database is probed by a new
      // table there, for example @Pool CREATE TABLE "Probe3" (ID INTEGER), and the configuration
      // by a new role.
      KString probe = each.Probe != nullptr ? KString(each.Probe)
                      : Database != nullptr ? u"@" + Database->ReadDatabase()->ReadName() +
                                                  u" CREATE TABLE " + name + u" (ID INTEGER)"
                                            : u"CREATE ROLE " + name;
      EXPECT_TRUE(OtherProcessRuns(probe)) << "another process could not run " << ToUtf8(probe);
    }
  }

  TForkedChild Prober;
  int32_t FProbes = 0;
  std::unique_ptr<LocalEngine> Local;
  // Members are destroyed from the last to the first, so the sessions declared below go before
  // these services even when SetUp stops half way.
  TKDBLocalExecutionServices Execution;  // borrowed by the sessions, which go first
  std::vector<std::unique_ptr<TKDBMixedSessionManager>> Sessions;
  TKDBMixedSessionManager* Admin = nullptr;
};

TEST_F(DDLStatements, DatabasesChangeOrAreRefusedLeavingTheFileAndNoLock) {
  const KString meet = u"CREATE DATABASE \"Meet\" PATH '" + FFolder + u"Meet' DESCRIPTION 'Finals'";
  const KString moved = u"ALTER DATABASE \"Meet\" PATH '" + FFolder + u"Moved'";
  // The rows build on each other and on the probes between them. Scratch is made here, the prober
  // renames it to Pad after the refused rename to Meet, and then drops Pad. The two rows with
  // failing writes expect 9999, as the error comes from the file and not from an engine rule, and
  // their probes then change the same database names.
  RunCases({
      {meet.c_str(), 0, 0, nullptr, nullptr},
      {u"CREATE DATABASE \"MEET\" PATH 'x'", 400, 30, u"The database Meet already exists", nullptr},
      {u"CREATE DATABASE \"Broken\" PATH 'b'", 9999, 30, nullptr, u"CREATE DATABASE \"Broken\" IN MEMORY",
       true},
      {u"CREATE DATABASE \"Scratch\" IN MEMORY", 0, 0, nullptr, nullptr},
      {u"ALTER DATABASE \"Nowhere\" PATH 'x'", 401, 31, u"The database Nowhere does not exist", nullptr},
      {u"ALTER DATABASE \"Configuration\" IN MEMORY", 200, 31, nullptr, nullptr},
      {u"ALTER DATABASE \"Meet\" PATH 'elsewhere'", 9999, 31, nullptr, moved.c_str(), true},
      {u"RENAME DATABASE \"Scratch\" TO \"Meet\"", 400, 35, nullptr,
       u"RENAME DATABASE \"Scratch\" TO \"Pad\""},
      {u"DROP DATABASE \"Nowhere\"", 401, 32, nullptr, u"DROP DATABASE \"Pad\""},
      {u"DROP DATABASE \"Configuration\"", 200, 32, nullptr, nullptr},
      {u"DROP DATABASE \"Meet\" KEEP CONTENTS", 0, 0, nullptr, nullptr},
  });
  // Meet went through this session's last statement and Pad through the prober's, so the two
  // checks cover a local change and one read back from the file.
  EXPECT_EQ(Database(u"Meet"), nullptr);
  EXPECT_EQ(Database(u"Pad"), nullptr) << "the other process's drop is seen here";
}

TEST_F(DDLStatements, UsersRolesAndStoresChangeOrAreRefusedLeavingTheFileAndNoLock) {
  // The order matters here too. "judge" is refused because names ignore case, and Judge becomes
  // Referee before the drop at the end. Timer shows a creation undone: its write fails, and the
  // prober can then create a user of the very same name. Dropping Administrator fails on the lock,
  // as both processes are logged in as that user.
  RunCases({
      {u"CREATE USER \"Judge\" PASSWORD 'pw' DESCRIPTION 'Panel'", 0, 0, nullptr, nullptr},
      {u"CREATE USER \"judge\" PASSWORD 'x'", 400, 60,
       u"The user Judge already exists in the configuration KDBConfig", nullptr},
      {u"ALTER USER \"Judge\" PASSWORD ''", 100, 61,
       u"There is an error in the metadata for the user Judge in the configuration KDBConfig (The user "
       u"password cannot be "
       u"blank)",
       u"ALTER USER \"Judge\" PASSWORD 'probe'"},
      {u"ALTER USER \"Judge\" PASSWORD 'pw'", 9999, 61, nullptr, u"ALTER USER \"Judge\" PASSWORD 'probe'",
       true},
      {u"CREATE USER \"Timer\" PASSWORD 'pw'", 9999, 60, nullptr, u"CREATE USER \"Timer\" PASSWORD 'pw'",
       true},
      {u"ALTER USER \"Nobody\" PASSWORD 'x'", 401, 61, nullptr, nullptr},
      {u"ALTER USER \"Judge\" PASSWORD 'new' DESCRIPTION 'Head'", 0, 0, nullptr, nullptr},
      {u"RENAME USER \"System\" TO \"Sys\"", 200, 63, nullptr, nullptr},
      {u"RENAME USER \"Judge\" TO \"Referee\"", 0, 0, nullptr, nullptr},
      {u"DROP USER \"Administrator\"", 300, 62,
       u"Cannot lock the user Administrator in the configuration KDBConfig for exclusive access", nullptr},
      {u"CREATE ROLE \"Scorers\" DESCRIPTION 'Desk'", 0, 0, nullptr, nullptr},
      {u"CREATE ROLE \"scorers\"", 400, 70, nullptr, nullptr},
      {u"ALTER ROLE \"Scorers\" DESCRIPTION 'x'", 9999, 71, nullptr,
       u"ALTER ROLE \"Scorers\" DESCRIPTION 'p'", true},
      {u"ALTER ROLE \"Scorers\" DESCRIPTION 'Results desk'", 0, 0, nullptr, nullptr},
      {u"RENAME ROLE \"Scorers\" TO \"Public\"", 400, 73, nullptr, nullptr},
      {u"DROP ROLE \"Nobody\"", 401, 72, nullptr, nullptr},
      {u"CREATE STORE \"Files\" AS LOCAL PATH 'files'", 0, 0, nullptr, nullptr},
      {u"CREATE STORE \"FILES\" AS LOCAL PATH 'x'", 400, 420, nullptr, nullptr},
      {u"ALTER STORE \"Files\" AS LOCAL PATH 'elsewhere'", 9999, 421, nullptr,
       u"ALTER STORE \"Files\" AS LOCAL PATH 'files2'", true},
      {u"RENAME STORE \"Nowhere\" TO \"Vault\"", 401, 423, nullptr, nullptr},
      {u"DROP STORE \"Nowhere\"", 401, 422, nullptr, nullptr},
      {u"RENAME STORE \"Files\" TO \"Vault\"", 0, 0, nullptr, nullptr},
      {u"DROP STORE \"Vault\" KEEP CONTENTS", 0, 0, nullptr, nullptr},
      {u"DROP ROLE \"Scorers\"", 0, 0, nullptr, nullptr},
      {u"DROP USER \"Referee\"", 0, 0, nullptr, nullptr},
  });
  TKDBConfig& config = *Admin->ReadConfig();
  // Referee is the user created as Judge, and Vault the store created as Files; finding neither
  // means that the drop reached the object under its new name.
  EXPECT_EQ(config.ReadUsers()->FindByName(u"Referee", false), nullptr);
  EXPECT_EQ(config.ReadStores()->FindByName(u"Vault", false), nullptr);
}

TEST_F(DDLStatements, ModulesAndWhatNeedsOneAreRefusedWhileLibrariesDoNotLoad) {
  // The first probe below drops this module again from the other process. The ALTER MODULE after
  // it must therefore answer 401, which shows that this session noticed the drop.
  AddModule(u"Lib");
  RunCases({
      {u"CREATE MODULE \"Filters\" PATH '/nowhere/filters.so' DESCRIPTION 'f'", 202, 20,
       u"An error occurred with the module Filters (The module /nowhere/filters.so does not exist)",
       u"DROP MODULE \"Lib\""},
      {u"ALTER MODULE \"Lib\" PATH '/nowhere/other.so'", 401, 21, nullptr, nullptr},
      {u"RENAME MODULE \"Nowhere\" TO \"Other\"", 401, 23, nullptr, nullptr},
      {u"DROP MODULE \"Nowhere\"", 401, 22, nullptr, nullptr},
  });
  // Lib is put back because the prober dropped it, so that the next statements get past the name
  // and on to loading the library.
  AddModule(u"Lib");
  // The two codes tell how far a statement came: 202 means that the module entry was found but its
  // library did not load, 401 that a name was not found at all. The first probe renames Lib to
  // Lib2, the name the next rows use, and the last one drops it.
  RunCases({
      {u"ALTER MODULE \"Lib\" PATH '/nowhere/other.so'", 202, 21,
       u"An error occurred with the module Lib (The module /nowhere/other.so does not exist)",
       u"RENAME MODULE \"Lib\" TO \"Lib2\""},
      {u"CREATE TEXT FILTER \"Words\" TYPE 'txt' MODULE \"Lib2\"", 202, 100, nullptr, nullptr},
      {u"CREATE TEXT FILTER \"Words\" TYPE 'txt' MODULE \"Nowhere\"", 401, 100, nullptr, nullptr},
      {u"CREATE WORD GENERATOR \"Stems\" MODULE \"Lib2\" DESCRIPTION 'x'", 202, 110, nullptr, nullptr},
      {u"CREATE MIGRATOR \"Legacy\" MODULE \"Lib2\"", 202, 114, nullptr, nullptr},
      {u"ALTER TEXT FILTER \"Words\" DESCRIPTION 'x'", 401, 101, nullptr, nullptr},
      {u"ALTER WORD GENERATOR \"Stems\" DESCRIPTION 'x'", 401, 111, nullptr, nullptr},
      {u"ALTER MIGRATOR \"Legacy\" DESCRIPTION 'x'", 401, 115, nullptr, nullptr},
      {u"RENAME TEXT FILTER \"Words\" TO \"W\"", 401, 103, nullptr, nullptr},
      {u"RENAME WORD GENERATOR \"Stems\" TO \"S\"", 401, 113, nullptr, nullptr},
      {u"RENAME MIGRATOR \"Legacy\" TO \"L\"", 401, 117, nullptr, nullptr},
      {u"DROP TEXT FILTER \"Words\"", 401, 102, nullptr, nullptr},
      {u"DROP WORD GENERATOR \"Stems\"", 401, 112, nullptr, nullptr},
      {u"DROP MIGRATOR \"Legacy\"", 401, 116, nullptr, u"DROP MODULE \"Lib2\""},
  });
  EXPECT_EQ(Admin->ReadConfig()->ReadModules()->FindByName(u"Filters", false), nullptr);
}

// CREATE and ALTER DATABASE as the program sends them: a quoted name and a quoted folder.
TEST_F(DDLStatements, CreateAndAlterDatabaseTakeQuotedPathsAndKeepWhatTheyDoNotName) {
  // Both folders hold apostrophes, one inside a word and one pair around a word. They have to be
  // quoted for the statement and must come back in the stored path exactly as written here.
  const KString first = FFolder + u"O'Brien Meet";
  const KString second = FFolder + u"Diving 'Finals'";
  RunSql(*Admin, u"CREATE DATABASE \"ZorvDatabase\" PATH " + QuoteText(first, u'\'') +
                     u" ENCRYPTED CATALOG DESCRIPTION 'Scores' ATTRIBUTES 'a=1'");
  TKDBDatabaseContainer* database = Database(u"ZorvDatabase");
  ASSERT_NE(database, nullptr);
  EXPECT_EQ(ToUtf8(database->ReadPath()), ToUtf8(first));
  EXPECT_FALSE(database->ReadInMemory());
  EXPECT_TRUE(database->ReadEncryptedCatalog());
  EXPECT_EQ(ToUtf8(database->ReadDescription()), "Scores");

  // The database opens at its folder, which it makes.
  TKDBDatabaseManager* opened = Admin->OpenDatabase(u"ZorvDatabase", ltShared);
  Admin->CloseDatabase(opened);
  EXPECT_TRUE(os::DirectoryExists(first));

  RunSql(*Admin,
         u"ALTER DATABASE \"ZorvDatabase\" PATH " + QuoteText(second, u'\'') + u" DESCRIPTION 'Heats'");
  // The entry is looked up again by name after the alteration instead of trusting the pointer from
  // before it.
  database = Database(u"ZorvDatabase");
  EXPECT_EQ(ToUtf8(database->ReadPath()), ToUtf8(second));
  EXPECT_EQ(ToUtf8(database->ReadDescription()), "Heats");
  EXPECT_TRUE(database->ReadEncryptedCatalog()) << "options the statement does not name are kept";
  EXPECT_EQ(ToUtf8(database->ReadAttributes()), "a=1");

  // Another session, and another process, read the same definition from the file.
  TKDBMixedSessionManager& other = NewSession(u"Other");
  LoginAsAdministrator(other);
  opened = other.OpenDatabase(u"ZorvDatabase", ltShared);
  // Only the beginning of the path is compared, so it does not matter whether the database adds a
  // separator to its folder.
  EXPECT_EQ(
      ToUtf8(static_cast<TKDBLocalDatabaseManager*>(opened)->GetDatabasePath()).rfind(ToUtf8(second), 0), 0u);
  other.CloseDatabase(opened);
  // Both sessions of this process have closed the database by now, so nothing here holds it when
  // the other process alters it.
  EXPECT_TRUE(OtherProcessRuns(u"ALTER DATABASE \"ZorvDatabase\" IN MEMORY"));

  RunSql(*Admin, u"CREATE DATABASE \"Scratch\" IN MEMORY");
  database = Database(u"Scratch");
  ASSERT_NE(database, nullptr);
  EXPECT_TRUE(database->ReadInMemory());
  EXPECT_TRUE(database->ReadPath().empty());
}

// Verb JOB Name with a run user, dates and times around the schedule; Category before the
// body, Tail after it.
KString JobSql(const KString& Verb, const KString& Name, const KString& Schedule, const KString& Tail = u"",
               const KString& Category = u"") {
  // Schedule stands between the dates and the times, so JobSql(u"CREATE", u"Other", u"EVERY 30
  // MINUTES") reads CREATE JOB "Other" RUN AS "Administrator" FROM DATE ... EVERY 30 MINUTES
  // BETWEEN TIME ... BEGIN END. Category and Tail are appended as they are and must bring their
  // own leading blank.
  return Verb + u" JOB \"" + Name +
         u"\" RUN AS \"Administrator\" FROM DATE '2026-01-01' TO DATE '2026-12-31' " + Schedule +
         u" BETWEEN TIME '01:00' AND TIME '02:00'" + Category + u" BEGIN END" + Tail;
}

TEST_F(DDLStatements, JobsChangeOrAreRefusedLeavingTheFileAndNoLock) {
  // The statements are kept as named strings because the table below stores only pointers into
  // them.
  const KString nightly = JobSql(u"CREATE", u"Nightly", u"ONCE", u" DESCRIPTION 'Tidy'");
  const KString twice = JobSql(u"CREATE", u"NIGHTLY", u"ONCE");
  const KString day40 = JobSql(u"CREATE", u"Monthly", u"MONTHLY ON DAY 40 OF JAN");
  // This one is written out in full since JobSql always names Administrator as the user to run as,
  // and here that user has to be missing.
  const KString ghost =
      u"CREATE JOB \"Ghost\" RUN AS \"Nobody\" FROM DATE '2026-01-01' TO DATE '2026-12-31' "
      u"ONCE BETWEEN TIME '01:00' AND TIME '02:00' BEGIN END";
  const KString unwritten = JobSql(u"CREATE", u"Unwritten", u"ONCE");
  // Only the schedule and the category differ from the creation. The description is left out on
  // purpose, as the checks at the end expect it to be kept.
  const KString daily = JobSql(u"ALTER", u"Nightly", u"DAILY ON MON, FRI", u"", u" CATEGORY 'Night'");
  const KString missing = JobSql(u"ALTER", u"Nowhere", u"ONCE");
  const KString day0 = JobSql(u"ALTER", u"Nightly", u"MONTHLY ON DAY 0 OF JAN");
  const KString other = JobSql(u"CREATE", u"Other", u"EVERY 30 MINUTES");
  // Day numbers are tried on both sides of the range 1 to 31, with 40 in a creation and 0 in an
  // alteration. Nightly can be renamed to Daily but not to "other", because Other exists by then
  // and case does not count. Unwritten fails at its write, and the prober then creates that same
  // job.
  RunCases({
      {nightly.c_str(), 0, 0, nullptr, nullptr},
      {twice.c_str(), 400, 90, u"The job Nightly already exists in the configuration KDBConfig", nullptr},
      {day40.c_str(), 100, 90,
       u"There is an error in the metadata for the job Monthly in the configuration KDBConfig (Day number "
       u"for "
       u"month must be between 1 and 31)",
       nullptr},
      {ghost.c_str(), 401, 90, u"The user Nobody does not exist in the configuration KDBConfig", nullptr},
      {unwritten.c_str(), 9999, 90, nullptr, unwritten.c_str(), true},
      {daily.c_str(), 0, 0, nullptr, nullptr},
      {missing.c_str(), 401, 91, u"The job Nowhere does not exist in the configuration KDBConfig", nullptr},
      {day0.c_str(), 100, 91, nullptr, nullptr},
      {other.c_str(), 0, 0, nullptr, nullptr},
      {u"RENAME JOB \"Nightly\" TO \"other\"", 400, 95, nullptr, nullptr},
      {u"RENAME JOB \"Nightly\" TO \"Daily\"", 0, 0, nullptr, nullptr},
      {u"RESET JOB \"Nowhere\"", 401, 98, nullptr, nullptr},
      {u"RESET JOB \"Daily\"", 0, 0, nullptr, nullptr},
      {u"ENABLE JOBS", 0, 0, nullptr, nullptr},
      {u"DISABLE JOB \"Daily\"", 0, 0, nullptr, nullptr},
      {u"DROP JOB \"Nowhere\"", 401, 92, nullptr, nullptr},
      {u"DROP JOB \"Other\"", 0, 0, nullptr, nullptr},
  });
  TKDBConfig& config = *Admin->ReadConfig();
  // The read bracket brings in what the other process wrote, here the job Unwritten, and the
  // pointers taken from the configuration are used only until the matching EndRead.
  Admin->ReadConfigManager()->BeginRead();
  auto* job = static_cast<TKDBJob*>(config.ReadJobs()->FindByName(u"Daily", false));
  ASSERT_NE(job, nullptr);
  EXPECT_EQ(config.ReadJobs()->FindByName(u"Other", false), nullptr);
  EXPECT_NE(config.ReadJobs()->FindByName(u"Unwritten", false), nullptr) << "the other process made it";
  // The alteration took the new schedule and kept what it does not name; the rename reached
  // the stored text.
  EXPECT_EQ(job->ReadRunType(), TKDBJob::RunDaily);
  // The days were given as MON, FRI and are read back in the engine's own spelling.
  EXPECT_EQ(ToUtf8(job->ReadDayNames()), "Mon, Fri");
  EXPECT_EQ(ToUtf8(job->ReadRunCategory()), "Night");
  EXPECT_EQ(ToUtf8(job->ReadDescription()), "Tidy");
  EXPECT_EQ(ToUtf8(job->ReadDefinitionText()).rfind("JOB \"Daily\"", 0), 0u)
      << ToUtf8(job->ReadDefinitionText());
  EXPECT_GT(job->ReadLockSlot(), 0);
  Admin->ReadConfigManager()->EndRead();
}

TEST_F(DDLStatements, ACreateJobTextMakesTheSameJobAgain) {
  // The three jobs cover different schedules and the details easily lost on the way: doubled
  // apostrophes, a line break in the body, seconds in a time, a version and attributes.
  const KString statements[] = {
      u"CREATE JOB \"Tidy\" RUN AS \"Administrator\" FROM DATE '2026-01-01' TO DATE '2026-12-31' MONTHLY ON "
      u"LAST FRI OF JAN, JUL BETWEEN TIME '01:00:30' AND TIME '02:00' CATEGORY 'It''s' BEGIN\r\n  DECLARE n "
      u"INTEGER;\r\nEND DESCRIPTION 'Month''s end' VERSION 2.5 ATTRIBUTES 'a=1'",
      u"CREATE JOB \"Often\" RUN AS \"Administrator\" FROM DATE '2026-01-01' TO DATE '2026-12-31' EVERY 15 "
      u"MINUTES ON SAT, SUN BETWEEN TIME '00:00' AND TIME '23:59' BEGIN END",
      u"CREATE JOB \"Start\" RUN AS \"Administrator\" FROM DATE '2026-01-01' TO DATE '2026-12-31' AT SERVER "
      u"START BETWEEN TIME '00:00' AND TIME '23:59' BEGIN END",
  };
  for (const KString& statement : statements) {
    SCOPED_TRACE(ToUtf8(statement));
    RunSql(*Admin, statement);
    // Index 0 is enough because each round ends with a drop, so the job just created is the only
    // one in the list.
    TKDBConfigObject* job = Admin->ReadConfig()->ReadJobs()->GetObject(0);
    // Both texts are taken while the job exists, because the drop below removes the object they
    // are made from.
    const KString created = job->GetCreateSQL(true, false, false);
    const KString dropped = job->GetDropSQL(true, false);
    RunSql(*Admin, dropped);
    ASSERT_EQ(Admin->ReadConfig()->ReadJobs()->ReadCount(), 0);
    RunSql(*Admin, created);
    // The second generated text is compared with the first and not with the statement above, whose
    // layout may differ. Equal texts mean that nothing the generated form expresses was lost in
    // the second creation.
    EXPECT_EQ(ToUtf8(Admin->ReadConfig()->ReadJobs()->GetObject(0)->GetCreateSQL(true, false, false)),
              ToUtf8(created));
    // This leaves the list empty for the next round, which again reads the job at index 0.
    RunSql(*Admin, dropped);
  }
}

// A job without a lock slot locks nothing, so nothing may change it: its range would lie in
// another kind's space. A new job that would get none is refused like a full list.
TEST_F(DDLStatements, AJobWithoutALockSlotIsNeitherMadeNorChanged) {
  TKDBJob* made = Admin->BeginCreateJob(u"Full");
  made->WriteLockSlot(0);
  KString message;
  // The missing slot is noticed at the End and not when it is written. The job is still pending
  // after the refusal, so the Cancel that follows is needed to let it go.
  EXPECT_EQ(ErrorCodeOf([&] { Admin->EndCreateJob(made); }, &message), 405) << ToUtf8(message);
  Admin->CancelCreateJob(made);
  TKDBConfig& config = *Admin->ReadConfig();
  Admin->ReadConfigManager()->BeginUpdate();
  auto job = config.ReadJobs()->GetNewObjectAs<TKDBJob>();
  // Only the name is written and no slot is asked for. The job is added straight to the
  // configuration because the ordinary way, as just shown, refuses it.
  job->WriteName(u"Slotless");
  config.ReadJobs()->Add(std::move(job));
  Admin->ReadConfigManager()->EndUpdate();
  // The snapshot is taken after the job was added, so the comparison at the end covers nothing but
  // the refused statements and the refused start.
  const std::string before = ConfigBytes();
  // Altering, dropping, renaming and resetting all have to lock the job first, so they fail alike
  // with 300 and the same message, before their own work begins.
  for (const KString& statement :
       {JobSql(u"ALTER", u"Slotless", u"ONCE"), KString(u"DROP JOB \"Slotless\""),
        KString(u"RENAME JOB \"Slotless\" TO \"Slot\""), KString(u"RESET JOB \"Slotless\"")}) {
    SCOPED_TRACE(ToUtf8(statement));
    EXPECT_EQ(ErrorCodeOf([&] { RunSql(*Admin, statement); }, &message), 300);
    EXPECT_EQ(ToUtf8(message),
              "Cannot lock the job Slotless in the configuration KDBConfig for exclusive access");
  }
  EXPECT_EQ(ErrorCodeOf([&] { Admin->StartJob(u"Slotless"); }), 300);
  EXPECT_TRUE(ConfigBytes() == before);
  EXPECT_TRUE(OtherProcessRuns(u"CREATE USER \"Probe\" PASSWORD 'pw'"));
}

TEST_F(DDLStatements, SessionSelectionsAndStatementLogging) {
  AddStore(*Admin, u"Files", u"files");
  // The second statement writes the store's name in small letters, as a store is found whatever
  // the case; the selections read back below carry the stored spelling.
  for (const char16_t* statement : {u"SET BACKUPS STORE TO \"Files\"", u"SET FILES STORE TO \"files\"",
                                    u"SET UPDATES STORE TO \"Files\"", u"SET INFORMATION COLLATE TO UNI"})
    RunSql(*Admin, statement);
  EXPECT_EQ(ToUtf8(Admin->ReadBackupsStore()), "Files");
  EXPECT_EQ(ToUtf8(Admin->ReadUpdatesStore()), "Files");
  EXPECT_EQ(ToUtf8(Admin->ReadInformationCollation()), "UNI");

  struct TRefusal {
    const char16_t* Statement;
    int32_t Code;
    int32_t FunctionCode;
  };
  // Each selection is logged under a function code of its own although the error is 401
  // throughout, so a wrong code in one handler shows up here.
  for (const TRefusal& each : {TRefusal{u"SET BACKUPS STORE TO \"Nowhere\"", 401, 52},
                               TRefusal{u"SET FILES STORE TO \"Nowhere\"", 401, 400},
                               TRefusal{u"SET UPDATES STORE TO \"Nowhere\"", 401, 58},
                               TRefusal{u"SET MIGRATOR TO \"Nowhere\"", 401, 50},
                               TRefusal{u"SET INFORMATION COLLATE TO NOWHERE_CI", 401, 10}}) {
    SCOPED_TRACE(ToUtf8(each.Statement));
    EXPECT_EQ(ErrorCodeOf([&] { RunSql(*Admin, each.Statement); }), each.Code);
    EXPECT_TRUE(Logged(*Admin, each.FunctionCode, each.Code));
  }
  EXPECT_EQ(ToUtf8(Admin->ReadBackupsStore()), "Files") << "a refused selection keeps the one before";

  TKDBEngineManagerSettings& settings = Local->Engine.ReadSettings();
  RunSql(*Admin, u"ENABLE STATEMENT LOGGING MINIMUM EXECUTION 5 MAXIMUM LOGGED 10");
  EXPECT_TRUE(settings.ReadStatementLogging());
  // The statement's 5 is kept as 5000, so the clause and the setting use different units, while
  // the number of logged statements is kept as given.
  EXPECT_EQ(settings.ReadMinStatementExecutionTime(), 5000u);
  EXPECT_EQ(settings.ReadMaxLoggedStatements(), 10);
  RunSql(*Admin, u"ENABLE STATEMENT LOGGING");
  EXPECT_EQ(settings.ReadMinStatementExecutionTime(), 5000u) << "an absent clause keeps its setting";
  EXPECT_EQ(settings.ReadMaxLoggedStatements(), 10);
  RunSql(*Admin, u"DISABLE STATEMENT LOGGING");
  EXPECT_FALSE(settings.ReadStatementLogging());
  // Nothing is read back here; the statement only has to run without an error.
  RunSql(*Admin, u"RESET SESSION STATISTICS 5");

  // Only an administrator changes the configuration or the engine's logging.
  RunSql(*Admin, u"CREATE USER \"Clerk\" PASSWORD 'pw'");
  TKDBMixedSessionManager& clerk = NewSession(u"Clerk");
  clerk.Login(u"Clerk", u"pw");
  // Clerk is refused with 502 even for a statement about its own user. The refusals are looked for
  // in Clerk's log, because a failure is logged by the session that ran the statement.
  for (const TRefusal& each :
       {TRefusal{u"CREATE DATABASE \"Mine\" IN MEMORY", 502, 30}, TRefusal{u"CREATE ROLE \"Mine\"", 502, 70},
        TRefusal{u"ENABLE STATEMENT LOGGING", 502, 510}, TRefusal{u"DROP USER \"Clerk\"", 502, 62}}) {
    SCOPED_TRACE(ToUtf8(each.Statement));
    EXPECT_EQ(ErrorCodeOf([&] { RunSql(clerk, each.Statement); }), each.Code);
    EXPECT_TRUE(Logged(clerk, each.FunctionCode, each.Code));
  }
  // Logging was switched off above, so a setting still off shows that the refused ENABLE never
  // reached the engine.
  EXPECT_FALSE(settings.ReadStatementLogging());
}

TEST_F(DDLStatements, RoleGrantsReachEverySessionAndStopAtTheFirstFailure) {
  for (const char16_t* statement :
       {u"CREATE USER \"Judge\" PASSWORD 'pw'", u"CREATE USER \"Referee\" PASSWORD 'pw'",
        u"CREATE ROLE \"Scorers\"", u"CREATE ROLE \"Timers\"",
        u"GRANT \"Scorers\", \"Timers\" TO \"Judge\", \"Referee\""})
    RunSql(*Admin, statement);
  TKDBMixedSessionManager& other = NewSession(u"Other");
  LoginAsAdministrator(other);
  // What a session reads of a user's roles, from the file as it is now.
  auto granted = [](TKDBLocalSessionManager& Session, const KString& User, const KString& Role) {
    Session.ReadConfigManager()->BeginRead();
    TKDBConfig& config = *Session.ReadConfig();
    bool has = static_cast<TKDBUser*>(config.ReadUsers()->FindByName(User, true))
                   ->HasBeenGrantedRole(static_cast<TKDBRole*>(config.ReadRoles()->FindByName(Role, true)));
    Session.ReadConfigManager()->EndRead();
    return has;
  };
  // Two roles granted to two users in one statement must give four grants, so every pair is asked
  // for.
  for (const char16_t* user : {u"Judge", u"Referee"})
    for (const char16_t* role : {u"Scorers", u"Timers"}) EXPECT_TRUE(granted(other, user, role));

  // This time the other session makes the change and the administrator's first session reads it.
  // The grant to Judge is checked as well, as the revoke must take away one pair and no more.
  RunSql(other, u"REVOKE \"Timers\" FROM \"Referee\"");
  EXPECT_FALSE(granted(*Admin, u"Referee", u"Timers"));
  EXPECT_TRUE(granted(*Admin, u"Judge", u"Timers"));

  // The grants made before a failure stay; the failure is logged with the statement's code.
  EXPECT_EQ(ErrorCodeOf([&] { RunSql(*Admin, u"GRANT \"Timers\", \"Nobody\" TO \"Referee\""); }), 401);
  EXPECT_TRUE(Logged(*Admin, 82, 401));
  EXPECT_TRUE(granted(other, u"Referee", u"Timers"));
  // The users are taken in the order written: Referee loses the role, then Nobody ends the
  // statement.
  EXPECT_EQ(ErrorCodeOf([&] { RunSql(*Admin, u"REVOKE \"Timers\" FROM \"Referee\", \"Nobody\""); }), 401);
  EXPECT_TRUE(Logged(*Admin, 83, 401));
  EXPECT_FALSE(granted(other, u"Referee", u"Timers"));

  // Only an administrator grants, and a refusal holds nothing the other process needs.
  TKDBMixedSessionManager& judge = NewSession(u"Judge");
  judge.Login(u"Judge", u"pw");
  // The bytes are taken after Judge has logged in, so whatever a login may write does not disturb
  // the comparison.
  std::string before = ConfigBytes();
  EXPECT_EQ(ErrorCodeOf([&] { RunSql(judge, u"GRANT \"Timers\" TO \"Referee\""); }), 502);
  EXPECT_EQ(ErrorCodeOf([&] { RunSql(judge, u"REVOKE \"Scorers\" FROM \"Judge\""); }), 502);
  EXPECT_TRUE(Logged(judge, 82, 502));
  EXPECT_TRUE(Logged(judge, 83, 502));
  EXPECT_TRUE(ConfigBytes() == before);
  EXPECT_TRUE(OtherProcessRuns(u"GRANT \"Timers\" TO \"Referee\""));
  EXPECT_TRUE(granted(*Admin, u"Referee", u"Timers"));
}

// ---- Catalog objects of a database ---------------------------------------------------------------

class DDLCatalogStatements : public DDLStatements {
 protected:
  // The base class goes first, as the database is added through the administrator's session it
  // makes. The database is opened for shared use so that the prober can open it at the same time
  // for its "@Pool" statements.
  void SetUp() override {
    DDLStatements::SetUp();
    AddDatabase(*Admin, u"Pool", FFolder + u"Pool");
    Pool = dynamic_cast<TKDBLocalDatabaseManager*>(Admin->OpenDatabase(u"Pool", ltShared));
    // The cast gives null for a database that is not local. Stopping here keeps every later use of
    // Pool from working on a null pointer.
    ASSERT_NE(Pool, nullptr);
  }
  TKDBBaseTable* Table(const KString& Name) {
    // Only the ordinary tables of the default schema are searched, so a temporary table gives null
    // just like a missing one.
    return static_cast<TKDBBaseTable*>(
        Pool->ReadCatalog()->ReadDefaultSchema()->ReadTables()->FindByName(Name, false));
  }
  // The names of the table's columns, hidden ones included, in order.
  std::string Columns(const KString& Name) {
    std::string names;
    // The table must exist: its columns are read without a check for null.
    TKDBColumns* columns = Table(Name)->ReadColumns();
    for (int32_t index = 0; index < columns->ReadCount(); ++index)
      names += (index > 0 ? " " : "") + ToUtf8(columns->GetObject(index)->ReadName());
    return names;
  }
  TKDBLocalDatabaseManager* Pool = nullptr;  // borrowed from the administrator's session
};

TEST_F(DDLCatalogStatements, TablesAndIndexesChangeOrAreRefusedLeavingTheCatalogAndNoLock) {
  // Several probes shape what the checks below expect. After the column named twice, the prober
  // makes the table Twice, and it creates the index Lost over Score once Lost over a missing
  // column was refused. It also adds the column Probe after the refused RESTART, which is asked of
  // a plain INTEGER column. Board is added later and so ends up behind Probe.
  RunCases(
      {
          {u"CREATE TABLE \"Divers\" (ID INTEGER, Name VARCHAR(40), Score DECIMAL(6,2)) "
           u"DESCRIPTION 'Entrants' INDEX PAGE SIZE 5001",
           0, 0, nullptr, nullptr},
          {u"CREATE TABLE \"divers\" (ID INTEGER)", 400, 120, nullptr, nullptr},
          {u"CREATE TABLE \"Twice\" (ID INTEGER, ID INTEGER)", 400, 120, nullptr,
           u"@Pool CREATE TABLE \"Twice\" (ID INTEGER)"},
          {u"CREATE TABLE \"Copy\" FROM PUBLISHED UPDATES TABLES \"Divers\"", 1304, 120, nullptr, nullptr},
          {u"CREATE INDEX \"ByName\" ON \"Divers\" (Name DESC) NO BACKUP FILES", 0, 0, nullptr, nullptr},
          {u"CREATE INDEX \"BYNAME\" ON \"Divers\" (Score)", 400, 140, nullptr, nullptr},
          {u"CREATE INDEX \"Lost\" ON \"Divers\" (Nowhere)", 401, 140, nullptr,
           u"@Pool CREATE INDEX \"Lost\" ON \"Divers\" (Score)"},
          {u"CREATE INDEX \"Lost2\" ON \"Nowhere\" (ID)", 401, 140, nullptr, nullptr},
          {u"ALTER INDEX \"Nowhere\" ON \"Divers\" (ID)", 401, 141, nullptr, nullptr},
          {u"ALTER TABLE \"Divers\" ALTER COLUMN ID RESTART WITH 5", 100, 121, nullptr,
           u"@Pool ALTER TABLE \"Divers\" ADD COLUMN Probe INTEGER"},
          {u"ALTER TABLE \"Divers\" DROP COLUMN Nowhere", 401, 121, nullptr, nullptr},
          {u"ALTER TABLE \"Divers\" ADD COLUMN Board INTEGER", 0, 0, nullptr, nullptr},
          {u"ALTER INDEX \"ByName\" ON \"Divers\" (Name ASC, ID) DESCRIPTION 'names'", 0, 0, nullptr,
           nullptr},
          {u"ALTER INDEX \"ByName\" ON \"Divers\" (Nowhere)", 401, 141, nullptr,
           u"@Pool ALTER INDEX \"ByName\" ON \"Divers\" (Name ASC, ID)"},
          {u"CREATE TEXT INDEX \"Words\" ON \"Divers\" (Name)", 0, 0, nullptr, nullptr},
          {u"ALTER TEXT INDEX \"Words\" ON \"Divers\" (Name) INDEXED WORD LENGTH 20", 0, 0, nullptr, nullptr},
          {u"CREATE TEXT INDEX \"Words2\" ON \"Divers\" (Name) WORD GENERATOR \"Nowhere\"", 401, 140, nullptr,
           nullptr},
      },
      Pool);
  TKDBIndexes* indexes = Table(u"Divers")->ReadIndexes();
  auto* byName = static_cast<TKDBIndex*>(indexes->FindByName(u"ByName", true));
  // The creation named one column, Name. The alteration here and the prober's after it both name
  // Name and ID, hence two; the refused one in between named a missing column and must not show.
  EXPECT_EQ(byName->ReadIndexColumns()->ReadCount(), 2) << "ALTER INDEX rebuilt it over the new columns";
  EXPECT_EQ(ToUtf8(byName->ReadDescription()), "names");
  EXPECT_EQ(static_cast<TKDBIndex*>(indexes->FindByName(u"Words", true))->ReadTextWordLength(), 20);
  // The prober's table Twice is put to use here. It first stands in the way of renaming Divers,
  // then this session renames it to Pairs and drops it, which proves that a table made by another
  // process can be changed like one of its own.
  RunCases(
      {
          {u"DROP INDEX \"Words\" FROM \"Divers\"", 0, 0, nullptr, nullptr},
          {u"RENAME INDEX \"ByName\" ON \"Divers\" TO \"ByDiver\"", 0, 0, nullptr, nullptr},
          {u"DROP INDEX \"Nowhere\" FROM \"Divers\"", 401, 142, nullptr, nullptr},
          {u"RENAME INDEX \"Nowhere\" ON \"Divers\" TO \"X\"", 401, 143, nullptr, nullptr},
          {u"DROP INDEX \"ByDiver\" FROM \"Divers\"", 0, 0, nullptr, nullptr},
          {u"RENAME TABLE \"Divers\" TO \"Twice\"", 400, 128, nullptr, nullptr},
          {u"DROP TABLE \"Nowhere\"", 401, 122, nullptr, nullptr},
          {u"RENAME TABLE \"Twice\" TO \"Pairs\"", 0, 0, nullptr, nullptr},
          {u"DROP TABLE \"Pairs\"", 0, 0, nullptr, nullptr},
      },
      Pool);
  TKDBBaseTable* divers = Table(u"Divers");
  ASSERT_NE(divers, nullptr);
  // The order tells the story of both processes: the row id first, the three declared columns,
  // then Probe from the prober and Board from this session.
  EXPECT_EQ(Columns(u"Divers"), "__RowID ID Name Score Probe Board");
  EXPECT_NE(divers->ReadConstraints()->FindByName(u"__PrimaryKey", false), nullptr)
      << "a table declared without a primary key gets the hidden one";
  EXPECT_EQ(ToUtf8(divers->ReadDescription()), "Entrants");
  // The statement asked for 5001, which is no multiple of 8 as 625 * 8 is 5000. The size has to be
  // rounded up and not down, so 5008 is the smallest value that passes both checks.
  EXPECT_EQ(divers->ReadIndexPageSize() % 8, 0);
  EXPECT_GE(divers->ReadIndexPageSize(), 5001);
  EXPECT_NE(divers->ReadIndexes()->FindByName(u"Lost", false), nullptr) << "the other process's index";
  EXPECT_EQ(divers->ReadIndexes()->FindByName(u"Words", false), nullptr);
  EXPECT_EQ(Table(u"Pairs"), nullptr);
}

TEST_F(DDLCatalogStatements, MovingAColumnPutsItInFrontOfThePositionNamed) {
  RunSql(*Pool, u"CREATE TABLE \"Lanes\" (A INTEGER, B INTEGER, C INTEGER)");
  struct TMove {
    const char16_t* Statement;
    const char* Columns;
  };
  // Positions count the row id as 0, and each move starts from the order the one before left. From
  // A B C, moving A to 3 puts it in front of C and gives B A C; moving A to 2, where it already
  // stands, changes nothing. A position past the end, like 99, means the last place.
  for (const TMove& move : {TMove{u"ALTER TABLE \"Lanes\" ALTER COLUMN C MOVE TO 1", "__RowID C A B"},
                            TMove{u"ALTER TABLE \"Lanes\" ALTER COLUMN C MOVE TO 99", "__RowID A B C"},
                            TMove{u"ALTER TABLE \"Lanes\" ALTER COLUMN A MOVE TO 3", "__RowID B A C"},
                            TMove{u"ALTER TABLE \"Lanes\" ALTER COLUMN A MOVE TO 2", "__RowID B A C"},
                            // The hidden row id stays first whatever the position named.
                            TMove{u"ALTER TABLE \"Lanes\" ALTER COLUMN C MOVE TO 0", "__RowID C B A"}}) {
    SCOPED_TRACE(ToUtf8(move.Statement));
    RunSql(*Pool, move.Statement);
    EXPECT_EQ(Columns(u"Lanes"), move.Columns);
  }
}

TEST_F(DDLCatalogStatements, TemporaryTablesStayOutOfTheCatalogFile) {
  const KString catalog = Pool->ReadCatalogManager()->ReadFullFileName();
  std::string before = FileBytes(catalog);
  RunSql(*Pool, u"CREATE TEMPORARY TABLE \"Scratch\" (ID INTEGER, Note VARCHAR(20))");
  EXPECT_TRUE(FileBytes(catalog) == before);
  // Temporary tables have a list of their own in the schema, so the name is missing from the
  // ordinary one and present in the other.
  EXPECT_EQ(Table(u"Scratch"), nullptr);
  EXPECT_NE(Pool->ReadCatalog()->ReadDefaultSchema()->ReadTemporaryTables()->FindByName(u"Scratch", false),
            nullptr);
}

TEST_F(DDLCatalogStatements, ViewsTriggersAndRoutinesChangeOrAreRefused) {
  RunSql(*Pool, u"CREATE TABLE \"Divers\" (ID INTEGER, Score INTEGER)");
  // The rows follow each object through its life, so a later row depends on the earlier ones.
  // Stamp is created, altered, switched, renamed to Mark and dropped under that name. A second
  // object whose name differs only in case is refused for each kind it is tried on. The refusals
  // use the default probe, a new table in the same database.
  RunCases(
      {
          {u"CREATE TRIGGER \"Stamp\" BEFORE INSERT ON \"Divers\" BEGIN END", 0, 0, nullptr, nullptr},
          {u"CREATE TRIGGER \"STAMP\" BEFORE UPDATE ON \"Divers\" BEGIN END", 400, 150, nullptr, nullptr},
          {u"CREATE TRIGGER \"Lost\" BEFORE INSERT ON \"Nowhere\" BEGIN END", 401, 150, nullptr, nullptr},
          {u"ALTER TRIGGER \"Stamp\" AFTER INSERT ON \"Divers\" BEGIN END DESCRIPTION 'after'", 0, 0, nullptr,
           nullptr},
          {u"DISABLE TRIGGER \"Stamp\" ON \"Divers\"", 0, 0, nullptr, nullptr},
          {u"ENABLE TRIGGERS ON \"Divers\"", 0, 0, nullptr, nullptr},
          {u"ENABLE TRIGGER \"Nowhere\" ON \"Divers\"", 401, 155, nullptr, nullptr},
          {u"DISABLE TRIGGERS ON \"Nowhere\"", 401, 156, nullptr, nullptr},
          {u"RENAME TRIGGER \"Stamp\" ON \"Divers\" TO \"Mark\"", 0, 0, nullptr, nullptr},
          {u"DROP TRIGGER \"Nowhere\" FROM \"Divers\"", 401, 152, nullptr, nullptr},
          {u"RENAME TRIGGER \"Nowhere\" ON \"Divers\" TO \"X\"", 401, 154, nullptr, nullptr},
          {u"DROP TRIGGER \"Mark\" FROM \"Divers\"", 0, 0, nullptr, nullptr},
          {u"ENABLE DEFAULTS ON \"Divers\"", 0, 0, nullptr, nullptr},
          {u"DISABLE DEFAULTS ON \"Nowhere\"", 401, 271, nullptr, nullptr},
          {u"ENABLE GENERATED ON \"Nowhere\"", 401, 272, nullptr, nullptr},
          {u"DISABLE GENERATED ON \"Divers\"", 0, 0, nullptr, nullptr},
          {u"CREATE FUNCTION \"Twice\" (IN X INTEGER) RETURNS INTEGER BEGIN RETURN X * 2; END", 0, 0, nullptr,
           nullptr},
          {u"CREATE FUNCTION \"TWICE\" (IN X INTEGER) RETURNS INTEGER BEGIN RETURN X; END", 400, 160, nullptr,
           nullptr},
          {u"ALTER FUNCTION \"Twice\" (IN X INTEGER) RETURNS INTEGER BEGIN RETURN X + X; END", 0, 0, nullptr,
           nullptr},
          {u"RENAME FUNCTION \"Nowhere\" TO \"X\"", 401, 163, nullptr, nullptr},
          {u"DROP FUNCTION \"Twice\"", 0, 0, nullptr, nullptr},
          {u"CREATE PROCEDURE \"Nop\" () BEGIN END", 0, 0, nullptr, nullptr},
          {u"ALTER PROCEDURE \"Nowhere\" () BEGIN END", 401, 171, nullptr, nullptr},
          {u"RENAME PROCEDURE \"Nop\" TO \"Idle\"", 0, 0, nullptr, nullptr},
          {u"DROP PROCEDURE \"Nowhere\"", 401, 172, nullptr, nullptr},
          {u"DROP PROCEDURE \"Idle\"", 0, 0, nullptr, nullptr},
          {u"CREATE VIEW \"Best\" AS SELECT ID FROM \"Divers\"", 0, 0, nullptr, nullptr},
          {u"CREATE VIEW \"BEST\" AS SELECT Score FROM \"Divers\"", 400, 130, nullptr, nullptr},
          {u"RENAME VIEW \"Best\" TO \"Top\"", 0, 0, nullptr, nullptr},
          {u"DROP VIEW \"Nowhere\"", 401, 132, nullptr, nullptr},
          {u"DROP VIEW \"Top\"", 0, 0, nullptr, nullptr},
      },
      Pool);
  // None may be left: Mark was dropped and the refused creations must not have added anything.
  EXPECT_EQ(Table(u"Divers")->ReadTriggers()->ReadCount(), 0);
}

// ---- Privilege grants ------------------------------------------------------------------------------

class DDLGrants : public DDLCatalogStatements {
 protected:
  // Users and roles belong to the configuration and are made through the administrator's session,
  // the other objects through Pool. Divers has to come before the view that selects from it.
  void SetUp() override {
    DDLCatalogStatements::SetUp();
    AddStore(*Admin, u"Files", u"files");
    for (const char16_t* statement : {u"CREATE USER \"Judge\" PASSWORD 'pw'",
                                      u"CREATE USER \"Referee\" PASSWORD 'pw'", u"CREATE ROLE \"Scorers\""})
      RunSql(*Admin, statement);
    for (const char16_t* statement :
         {u"CREATE TABLE \"Divers\" (ID INTEGER)", u"CREATE VIEW \"Best\" AS SELECT ID FROM \"Divers\"",
          u"CREATE PROCEDURE \"Rank\" () BEGIN END",
          u"CREATE FUNCTION \"Twice\" (IN X INTEGER) RETURNS INTEGER BEGIN RETURN X * 2; END"})
      RunSql(*Pool, statement);
  }
  // The object of that kind as the administrator's session holds it now.
  TKDBPrivilegedConfigObject* Object(KStringView Kind, KStringView Name) {
    TKDBConfig& config = *Admin->ReadConfig();
    TKDBSchema& schema = *Pool->ReadCatalog()->ReadDefaultSchema();
    // The first two kinds live in the configuration and the rest in the default schema. A kind
    // that matches none of the names is taken for a function, so a misspelt one fails at the
    // lookup of the name below.
    TKDBConfigObjects* list = Kind == u"database"    ? static_cast<TKDBConfigObjects*>(config.ReadDatabases())
                              : Kind == u"store"     ? static_cast<TKDBConfigObjects*>(config.ReadStores())
                              : Kind == u"table"     ? schema.ReadTables()
                              : Kind == u"view"      ? schema.ReadViews()
                              : Kind == u"procedure" ? schema.ReadProcedures()
                                                     : schema.ReadFunctions();
    return list->FindByName(Name, true)->ReadPrivilegedRole();
  }
  // The privileges granted to Grantee itself on the object, in stored order ("Select,Insert").
  std::string Held(KStringView Kind, KStringView Name, KStringView Grantee) {
    // The grants are fetched anew at each call, so the result shows the object as it is after the
    // latest statement.
    TKDBPrivileges* grants = Object(Kind, Name)->ReadPrivileges();
    std::string held;
    for (int32_t index = 0; index < grants->ReadCount(); ++index) {
      TKDBPrivilege* grant = grants->GetPrivilege(index);
      // Only grants made to this very name count. What a user gets through a role, or through
      // Public, does not appear, which is why Held and Reads can give different answers.
      if (EqualsIgnoreCase(grant->ReadGrantedToName(), Grantee))
        held += (held.empty() ? "" : ",") + ToUtf8(GetPrivilegeName(grant->ReadNumber()));
    }
    return held;
  }
  // Whether the session of Database may read the table (an unseen table reads as missing).
  static bool Reads(TKDBLocalDatabaseManager& Database, const KString& Table) {
    // The cursor is freed at once, as only the opening matters. Any error gives false, not just a
    // missing privilege, so the tests also check the same table while it may be read.
    return ErrorCodeOf([&] { std::unique_ptr<TKDBCursor>(Database.OpenTable(u"", Table, true, false)); }) ==
           0;
  }
  // The names the Information schema's table lists to Database's session: "A;B;".
  static std::string Listed(TKDBLocalDatabaseManager& Database, const KString& Table) {
    std::unique_ptr<TKDBCursor> cursor(Database.OpenTable(u"Information", Table, true, false));
    // The column is found by name because the Information tables do not all keep it at the same
    // place.
    int32_t position = cursor->ReadColumns().FindByName(u"Name", true)->ReadPosition();
    // One row is made once and filled again for each record, so a name has to be copied out before
    // the cursor moves on.
    std::unique_ptr<TKDBCursorRow> row = cursor->CreateRow(true);
    std::string names;
    for (cursor->First(); !cursor->ReadEoF(); cursor->Next()) {
      cursor->ReadCurrentRow(*row);
      names += ToUtf8(row->ReadValues().GetValue(position)->ReadAsString()) + ";";
    }
    return names;
  }
  // A session of User (password "pw") with Pool open; borrowed from the session.
  TKDBLocalDatabaseManager& PoolOf(const KString& User) {
    TKDBMixedSessionManager& session = NewSession(User);
    // The tests create Judge and Referee with this password. The session stays open until
    // TearDown, so a later grant or revoke meets a session that has already read its privileges.
    session.Login(User, u"pw");
    return *dynamic_cast<TKDBLocalDatabaseManager*>(session.OpenDatabase(u"Pool", ltShared));
  }
  bool OtherProcessRefuses(const KString& Statement) {
    // Waiting for '0' makes this more than the opposite of OtherProcessRuns: a prober that has
    // stopped gives false in both.
    return SendText(Prober.ToChild, Statement) && Receive(Prober.FromChild, '0');
  }
};

TEST_F(DDLGrants, EachObjectKindGetsThePrivilegesItsStatementsName) {
  // A table and a view share this full set. A database has Maintain, Backup and Restore in place
  // of the three row changes, and a procedure or function has Execute alone.
  constexpr const char* Full = "Select,Insert,Update,Delete,Create,Alter,Drop";
  struct THolding {
    const char16_t* Grantee;
    const char* Held;
  };
  struct TCase {
    const char16_t* Statement;
    const char16_t* Kind;
    const char16_t* Object;
    std::vector<THolding> Holdings;
  };
  // The cases run in order on the same objects, so each one expects what the earlier ones left.
  // Judge gets seven privileges on the database and, after the revoke of Backup and Restore, still
  // holds five. Holdings may name a grantee that the statement does not, to show that it was left
  // alone.
  const std::vector<TCase> cases = {
      {u"GRANT ALL PRIVILEGES ON DATABASE \"Pool\" TO \"Judge\"",
       u"database",
       u"Pool",
       {{u"Judge", "Select,Create,Alter,Drop,Maintain,Backup,Restore"}}},
      {u"REVOKE BACKUP, RESTORE ON DATABASE \"pool\" FROM \"judge\"",
       u"database",
       u"Pool",
       {{u"Judge", "Select,Create,Alter,Drop,Maintain"}}},
      {u"GRANT ALL PRIVILEGES ON STORE \"Files\" TO \"Scorers\"",
       u"store",
       u"Files",
       {{u"Scorers", "Select,Create,Alter,Drop"}}},
      // Revoking what is not held changes nothing.
      {u"REVOKE DELETE ON STORE \"Files\" FROM \"Scorers\", \"Judge\"",
       u"store",
       u"Files",
       {{u"Scorers", "Select,Create,Alter,Drop"}, {u"Judge", ""}}},
      {u"GRANT ALL PRIVILEGES ON TABLE \"Divers\" TO \"Judge\", \"Referee\"",
       u"table",
       u"Divers",
       {{u"Judge", Full}, {u"Referee", Full}}},
      {u"REVOKE ALL PRIVILEGES ON TABLE \"Divers\" FROM \"Referee\"",
       u"table",
       u"Divers",
       {{u"Judge", Full}, {u"Referee", ""}}},
      // A privilege named twice or granted again is held once.
      {u"GRANT SELECT, INSERT, SELECT ON VIEW \"Best\" TO \"Scorers\"",
       u"view",
       u"Best",
       {{u"Scorers", "Select,Insert"}}},
      {u"GRANT INSERT ON VIEW \"Best\" TO \"Scorers\"", u"view", u"Best", {{u"Scorers", "Select,Insert"}}},
      {u"REVOKE INSERT ON VIEW \"Best\" FROM \"Scorers\"", u"view", u"Best", {{u"Scorers", "Select"}}},
      {u"GRANT ALL PRIVILEGES ON VIEW \"Best\" TO \"Referee\"", u"view", u"Best", {{u"Referee", Full}}},
      {u"GRANT ALL PRIVILEGES ON PROCEDURE \"Rank\" TO \"Judge\"",
       u"procedure",
       u"Rank",
       {{u"Judge", "Execute"}}},
      {u"GRANT EXECUTE ON FUNCTION \"Twice\" TO \"Referee\", \"Scorers\"",
       u"function",
       u"Twice",
       {{u"Referee", "Execute"}, {u"Scorers", "Execute"}}},
      {u"REVOKE ALL PRIVILEGES ON FUNCTION \"Twice\" FROM \"Scorers\"",
       u"function",
       u"Twice",
       {{u"Referee", "Execute"}, {u"Scorers", ""}}},
  };
  for (const TCase& each : cases) {
    SCOPED_TRACE(ToUtf8(each.Statement));
    RunSql(*Pool, each.Statement);
    for (const THolding& holding : each.Holdings)
      EXPECT_EQ(Held(each.Kind, each.Object, holding.Grantee), holding.Held) << ToUtf8(holding.Grantee);
  }
  // Grants stay in the order they were made: the first on the table came with its creation, and
  // the last is one this test made, so it names the user who ran the statement.
  TKDBPrivilege* first = Object(u"table", u"Divers")->ReadPrivileges()->GetPrivilege(0);
  EXPECT_EQ(ToUtf8(first->ReadGrantedByName()), "System") << "the defaults are the system user's";
  TKDBPrivileges* grants = Object(u"table", u"Divers")->ReadPrivileges();
  EXPECT_EQ(ToUtf8(grants->GetPrivilege(grants->ReadCount() - 1)->ReadGrantedByName()), "Administrator");

  // Another session reads the same from the files.
  TKDBLocalDatabaseManager& other = PoolOf(u"Judge");
  EXPECT_TRUE(Reads(other, u"Divers"));
  EXPECT_EQ(Listed(other, u"Procedures"), "Rank;");
}

TEST_F(DDLGrants, RefusalsLeaveTheFilesAsTheyWereAndNothingLocked) {
  std::vector<std::string> texts;
  Admin->WriteWantStatusMessages(true);
  // The callback collects the messages of all statements that follow, refused ones included, until
  // the list is cleared.
  Admin->WriteOnStatusMessage([&](const KString& Msg) { texts.push_back(ToUtf8(Msg)); });
  // The cases fail at different points: a missing object, a missing grantee, a system database,
  // and a table of the Configuration database, which is read-only. The function code is 80 for a
  // grant and 81 for a revoke, whatever the kind of object.
  RunCases({
      {u"GRANT SELECT ON DATABASE \"Nowhere\" TO \"Judge\"", 401, 80, u"The database Nowhere does not exist",
       nullptr},
      {u"GRANT SELECT ON DATABASE \"Pool\" TO \"Nobody\"", 401, 80,
       u"The authorization Nobody does not exist in the configuration KDBConfig", nullptr},
      {u"REVOKE ALL PRIVILEGES ON DATABASE \"Configuration\" FROM \"Public\"", 200, 81,
       u"This operation cannot be performed on the system database Configuration or any privileges granted "
       u"to it",
       nullptr},
      {u"GRANT SELECT ON STORE \"Nowhere\" TO \"Judge\"", 401, 80, nullptr, nullptr},
      {u"GRANT SELECT ON TABLE \"Users\" TO \"Judge\"", 403, 80,
       u"The database Configuration is read-only and this operation cannot be performed (GRANT Select ON "
       u"Users "
       u"TO Judge)",
       nullptr},
  });
  // Rank exists, but as a procedure, so asking for a function of that name must fail: each kind is
  // looked up in its own list.
  RunCases(
      {
          {u"GRANT SELECT ON TABLE \"Nowhere\" TO \"Judge\"", 401, 80,
           u"The table Nowhere does not exist in the schema Default", nullptr},
          {u"GRANT EXECUTE ON FUNCTION \"Rank\" TO \"Judge\"", 401, 80, nullptr, nullptr},
          {u"REVOKE SELECT ON VIEW \"Best\" FROM \"Nobody\"", 401, 81, nullptr, nullptr},
      },
      Pool);
  std::string all;
  for (const std::string& text : texts) all += text + "\n";
  // Of the eight refusals above only the revoke on Configuration got as far as announcing its
  // work, and it then reports that the work did not complete. The others end before the first
  // message.
  EXPECT_EQ(all,
            "Revoking the privilege All on the database Configuration...\n"
            "The revoke of the privilege All on the database Configuration did not complete\n");
  // Cleared so that the next comparison sees the two messages of the successful grant and nothing
  // older.
  texts.clear();
  RunSql(*Pool, u"GRANT SELECT ON TABLE \"Divers\" TO \"Judge\"");
  EXPECT_EQ(texts,
            (std::vector<std::string>{"Granting the privilege Select on the table Divers...",
                                      "The privilege Select was granted successfully on the table Divers"}));

  // A privilege number that names none is refused before anything changes.
  const std::string config = ConfigBytes();
  const std::string catalog = FileBytes(Pool->ReadCatalogManager()->ReadFullFileName());
  KString message;
  // SQL cannot name a privilege by number, so the two calls are made directly, with 12 above the
  // known numbers and -1 below them. One goes to the session and one to the database, as both
  // levels check the number for themselves.
  EXPECT_EQ(ErrorCodeOf([&] { Admin->GrantPrivilege(u"Judge", u"Pool", otDatabase, 12); }, &message), 406);
  EXPECT_EQ(ToUtf8(message), "Invalid privilege identifier '12'");
  EXPECT_EQ(ErrorCodeOf([&] { Pool->RevokePrivilege(u"Judge", u"Divers", otTable, -1); }), 406);
  EXPECT_TRUE(ConfigBytes() == config);
  EXPECT_TRUE(FileBytes(Pool->ReadCatalogManager()->ReadFullFileName()) == catalog);
  EXPECT_TRUE(OtherProcessRuns(u"@Pool CREATE TABLE \"Probe\" (ID INTEGER)"));

  // Only an administrator grants or revokes, at either level.
  TKDBLocalDatabaseManager& judge = PoolOf(u"Judge");
  // New snapshots are needed because the probe has just added a table to the catalog and Judge has
  // logged in since the old ones were taken.
  const std::string configNow = ConfigBytes();
  const std::string catalogNow = FileBytes(Pool->ReadCatalogManager()->ReadFullFileName());
  TKDBLocalSessionManager& session = *judge.ReadSessionManager();
  struct TRefusal {
    const char16_t* Statement;
    int32_t FunctionCode;
    const char* Operation;
  };
  // The message repeats the operation in a short form, with All standing for ALL PRIVILEGES and
  // without the kind of the object. Two statements concern the configuration and two the
  // database's catalog, so both files are at stake.
  for (const TRefusal& each :
       {TRefusal{u"GRANT SELECT ON DATABASE \"Pool\" TO \"Judge\"", 80, "GRANT Select ON Pool TO Judge"},
        TRefusal{u"REVOKE ALL PRIVILEGES ON STORE \"Files\" FROM \"Public\"", 81,
                 "REVOKE All ON Files FROM Public"},
        TRefusal{u"GRANT ALL PRIVILEGES ON TABLE \"Divers\" TO \"Judge\"", 80,
                 "GRANT All ON Divers TO Judge"},
        TRefusal{u"REVOKE EXECUTE ON PROCEDURE \"Rank\" FROM \"Public\"", 81,
                 "REVOKE Execute ON Rank FROM Public"}}) {
    SCOPED_TRACE(ToUtf8(each.Statement));
    EXPECT_EQ(FailureCode(judge, each.Statement, message), 502);
    EXPECT_EQ(ToUtf8(message), "Administrator privileges are required to perform this operation (" +
                                   std::string(each.Operation) + ")");
    EXPECT_TRUE(Logged(session, each.FunctionCode, 502));
  }
  EXPECT_TRUE(ConfigBytes() == configNow);
  EXPECT_TRUE(FileBytes(Pool->ReadCatalogManager()->ReadFullFileName()) == catalogNow);
  // The name differs from that of the earlier probe, whose table exists by now.
  EXPECT_TRUE(OtherProcessRuns(u"@Pool CREATE TABLE \"Probe2\" (ID INTEGER)"));

  // Past the names, the first failure ends the statement and the grants before it stay: Select
  // went to Referee, Insert was never reached.
  EXPECT_EQ(ErrorCodeOf([&] {
              // The privileges form the outer loop and the grantees the inner one: Select goes to
              // Referee, then fails for Nobody, and the statement ends before it comes to Insert.
              RunSql(*Pool, u"GRANT SELECT, INSERT ON TABLE \"Divers\" TO \"Referee\", \"Nobody\"");
            }),
            401);
  EXPECT_TRUE(Logged(*Admin, 80, 401));
  EXPECT_EQ(Held(u"table", u"Divers", u"Referee"), "Select");
}

TEST_F(DDLGrants, AChangeCountsAtOnceInThisSessionAndInAnother) {
  // Public can read a new table by default and every user counts as Public, so this has to go
  // before a grant to Judge alone can make a difference.
  RunSql(*Pool, u"REVOKE ALL PRIVILEGES ON TABLE \"Divers\" FROM \"Public\"");
  TKDBLocalDatabaseManager& judge = PoolOf(u"Judge");
  EXPECT_FALSE(Reads(judge, u"Divers"));
  // A table that Judge may not read is left out of the listing as well, so its name cannot be
  // learnt there.
  EXPECT_EQ(Listed(judge, u"Tables"), "");
  RunSql(*Pool, u"GRANT SELECT ON TABLE \"Divers\" TO \"Judge\"");
  EXPECT_TRUE(Reads(judge, u"Divers"));
  EXPECT_EQ(Listed(judge, u"Tables"), "Divers;");
  EXPECT_EQ(Listed(judge, u"Views"), "Best;") << "Public still selects from the view";
  RunSql(*Pool, u"REVOKE SELECT ON TABLE \"Divers\" FROM \"Judge\"");
  EXPECT_FALSE(Reads(judge, u"Divers"));
  EXPECT_EQ(Listed(judge, u"Tables"), "");

  // Through a role, granted and revoked after the privileges were worked out.
  RunSql(*Pool, u"GRANT SELECT ON TABLE \"Divers\" TO \"Scorers\"");
  // The grant to the role changes nothing for Judge yet, who does not hold Scorers at this point.
  EXPECT_FALSE(Reads(judge, u"Divers"));
  RunSql(*Admin, u"GRANT \"Scorers\" TO \"Judge\"");
  EXPECT_TRUE(Reads(judge, u"Divers"));
  RunSql(*Admin, u"REVOKE \"Scorers\" FROM \"Judge\"");
  EXPECT_FALSE(Reads(judge, u"Divers"));

  // A procedure the same way: prepared only while Judge may execute it.
  RunSql(*Pool, u"REVOKE EXECUTE ON PROCEDURE \"Rank\" FROM \"Public\"");
  RunSql(*Pool, u"GRANT EXECUTE ON PROCEDURE \"Rank\" TO \"Scorers\"");
  // A procedure that was prepared is given back at once. When the preparation is refused, the call
  // that frees it is never reached and there is nothing to free.
  auto prepares = [&] {
    return ErrorCodeOf([&] {
             TKDBProcedureManager* procedure = judge.PrepareProcedure(u"Rank");
             judge.FreeProcedureManager(procedure);
           }) == 0;
  };
  EXPECT_FALSE(prepares());
  RunSql(*Admin, u"GRANT \"Scorers\" TO \"Judge\"");
  EXPECT_TRUE(prepares());
  RunSql(*Admin, u"REVOKE \"Scorers\" FROM \"Judge\"");
  EXPECT_FALSE(prepares());

  // The same in the session that makes the changes.
  EXPECT_TRUE(Reads(*Pool, u"Divers"));
  // Both names have to be revoked, as the user and the role Administrators each hold the
  // privileges. Public lost them at the start of the test, so no other way to the table is left.
  RunSql(*Pool, u"REVOKE ALL PRIVILEGES ON TABLE \"Divers\" FROM \"Administrator\", \"Administrators\"");
  EXPECT_FALSE(Reads(*Pool, u"Divers"));
  // The session may still grant although it can no longer read the table: granting depends on
  // being an administrator, not on holding the privilege.
  RunSql(*Admin, u"GRANT \"Scorers\" TO \"Administrator\"");
  EXPECT_TRUE(Reads(*Pool, u"Divers"));
  RunSql(*Admin, u"REVOKE \"Scorers\" FROM \"Administrator\"");
  EXPECT_FALSE(Reads(*Pool, u"Divers"));
  RunSql(*Pool, u"GRANT SELECT ON TABLE \"Divers\" TO \"Administrator\"");
  EXPECT_TRUE(Reads(*Pool, u"Divers"));
}

TEST_F(DDLGrants, ARowChangeOfManyRowsFindsItsPrivilegeAnewAtEachRun) {
  // The first row of a change looks the privilege up for the rows after it: a revoke between two
  // runs must still refuse the next run, and a grant let it through again.
  RunSql(*Pool, u"REVOKE ALL PRIVILEGES ON TABLE \"Divers\" FROM \"Public\"");
  struct TCase {
    const char16_t* Privilege;
    const char16_t* Statement;
    const char16_t* Setup;  // run before each try, under the other privileges
  };
  const char16_t* const addRows = u"INSERT INTO \"Divers\" (ID) VALUES (1), (2), (3)";
  // The INSERT case selects from the table it fills, so the table needs rows before the first run.
  RunSql(*Pool, addRows);
  // Each setup uses a privilege that its own case does not revoke. For INSERT the rows above 3 are
  // deleted, which leaves 1, 2, 3 to be copied as 11, 12, 13; for UPDATE and DELETE three rows are
  // added, so the statement always finds several rows to change.
  for (const TCase& test : {TCase{u"INSERT", u"INSERT INTO \"Divers\" (ID) SELECT ID + 10 FROM \"Divers\"",
                                  u"DELETE FROM \"Divers\" WHERE ID > 3"},
                            TCase{u"UPDATE", u"UPDATE \"Divers\" SET ID = ID + 10", addRows},
                            TCase{u"DELETE", u"DELETE FROM \"Divers\" WHERE ID > 0", addRows}}) {
    SCOPED_TRACE(ToUtf8(test.Statement));
    auto run = [&] {
      // The setup runs outside the error capture, so a failure there ends the test and is not
      // mistaken for the refusal being looked for.
      RunSql(*Pool, test.Setup);
      return ErrorCodeOf([&] { RunSql(*Pool, test.Statement); });
    };
    // The user and the role are both named because either would still let the change through. The
    // later grant names the user alone, which is enough to restore it.
    const KString grantees = u" ON TABLE \"Divers\" FROM \"Administrator\", \"Administrators\"";
    EXPECT_EQ(run(), 0);
    RunSql(*Pool, KString(u"REVOKE ") + test.Privilege + grantees);
    EXPECT_EQ(run(), TKDBLocalSessionManager::ErrorPrivilege);
    EXPECT_EQ(run(), TKDBLocalSessionManager::ErrorPrivilege) << "refused again, not granted by the refusal";
    RunSql(*Pool, KString(u"GRANT ") + test.Privilege + u" ON TABLE \"Divers\" TO \"Administrator\"");
    EXPECT_EQ(run(), 0);
  }
}

TEST_F(DDLGrants, AnotherProcessHoldsToTheGrantsOnceItReadsTheFiles) {
  // Pool's owner and the administrators lose Create on the database, then on the table.
  RunSql(*Admin, u"REVOKE CREATE ON DATABASE \"Pool\" FROM \"Administrator\", \"Administrators\"");
  EXPECT_TRUE(OtherProcessRefuses(u"@Pool CREATE TABLE \"Lanes\" (ID INTEGER)"));
  // Granting it to the role alone is enough: the prober's user holds Administrators and gets
  // Create through it.
  RunSql(*Admin, u"GRANT CREATE ON DATABASE \"Pool\" TO \"Administrators\"");
  EXPECT_TRUE(OtherProcessRuns(u"@Pool CREATE TABLE \"Lanes\" (ID INTEGER)"));

  // An index needs Create on its table, so the refusal below comes from the table's grants in
  // Pool's catalog; on the database itself Create is held again.
  RunSql(*Pool, u"REVOKE CREATE ON TABLE \"Divers\" FROM \"Administrator\", \"Administrators\"");
  EXPECT_TRUE(OtherProcessRefuses(u"@Pool CREATE INDEX \"ByID\" ON \"Divers\" (ID)"));
  RunSql(*Pool, u"GRANT ALL PRIVILEGES ON TABLE \"Divers\" TO \"Administrators\"");
  EXPECT_TRUE(OtherProcessRuns(u"@Pool CREATE INDEX \"ByID\" ON \"Divers\" (ID)"));
}

// ---- Tables made from a query ---------------------------------------------------------------------

class DDLTablesFromQueries : public DDLCatalogStatements {
 protected:
  void SetUp() override {
    DDLCatalogStatements::SetUp();
    RunSql(*Pool, u"CREATE TABLE \"Divers\" (ID INTEGER, Name VARCHAR(20))");
    RunSql(*Pool, u"CREATE TABLE \"Scores\" (DiverID INTEGER, Points INTEGER)");
    Insert(u"Divers", {{1, u"Ann"}, {2, u"Bo"}, {3, u"Cy"}});
    // The rows are uneven on purpose: Ann has one score, Bo none and Cy two. The join below thus
    // drops Bo and doubles Cy, and a sub-query that expects a single value fails at Cy.
    Insert(u"Scores", {{1, u"7"}, {3, u"9"}, {3, u"4"}});
  }
  void Insert(const KString& Name, const std::vector<std::pair<int32_t, KString>>& Rows) {
    std::unique_ptr<TKDBCursor> cursor(Pool->OpenTable(u"", Name, false, false));
    for (const auto& [first, second] : Rows) {
      std::unique_ptr<TKDBCursorRow> row = cursor->CreateRow(true);
      // The row is given its starting values before the two columns are written, so any column not
      // named here is in a defined state when it is stored.
      cursor->InitializeRow(*row);
      // Position 0 is the hidden row id, so the pair goes to positions 1 and 2. The second value
      // is always written as text and is converted when its column is a number, like Points.
      row->ReadValues().GetValue(1)->WriteAsInteger(first);
      row->ReadValues().GetValue(2)->WriteAsString(second);
      // A failed assertion leaves this helper but not the test that called it.
      ASSERT_TRUE(cursor->Insert(*row));
    }
  }
  // The rows as "v1|v2;" over the columns after the row id, sorted (the fill's order is not
  // what is checked).
  std::string Rows(const KString& Name) {
    std::unique_ptr<TKDBCursor> cursor(Pool->OpenTable(u"", Name, false, false));
    std::unique_ptr<TKDBCursorRow> row = cursor->CreateRow(true);
    std::vector<std::string> rows;
    for (cursor->First(); !cursor->ReadEoF(); cursor->Next()) {
      cursor->ReadCurrentRow(*row);
      std::string text;
      // Counting from 1 skips the row id, which says nothing about the rows a query gave.
      for (int32_t column = 1; column < row->ReadValues().ReadCount(); ++column) {
        TKDBValue* value = row->ReadValues().GetValue(column);
        // A null gets a word of its own, so it does not look like an empty text.
        text += (column > 1 ? "|" : "") +
                (value->ReadNull() ? std::string("null") : ToUtf8(value->ReadAsString()));
      }
      rows.push_back(text);
    }
    // The rows are sorted as text, so for numbers of unequal length the order is not the numeric
    // one: 10 would come before 9.
    std::sort(rows.begin(), rows.end());
    std::string all;
    for (const std::string& each : rows) all += each + ";";
    return all;
  }
};

TEST_F(DDLTablesFromQueries, TheTableTakesTheSelectListAndTheRowsOnlyWithData) {
  struct TCase {
    const char16_t* Statement;
    const char16_t* Table;
    const char* Columns;
    const char* Rows;
  };
  // The cases go from plain columns to expressions and a join. With ID below 3, Sums has 1 * 10
  // and 1 + 1, then 2 * 10 and 2 + 2, giving 10|2 and 20|4. Nobody and Shape both end up empty,
  // one because its condition finds no row and the other because it asks for no data, yet both
  // have their columns.
  for (const TCase& each : {
           TCase{u"CREATE TABLE \"Plain\" AS SELECT ID, Name FROM \"Divers\" WITH DATA", u"Plain",
                 "__RowID ID Name", "1|Ann;2|Bo;3|Cy;"},
           TCase{u"CREATE TABLE \"Sums\" AS SELECT ID * 10 AS Tens, ID + ID AS Twice FROM \"Divers\" "
                 u"WHERE ID < 3 WITH DATA",
                 u"Sums", "__RowID Tens Twice", "10|2;20|4;"},
           TCase{u"CREATE TABLE \"Board\" AS SELECT D.Name, S.Points AS Mark FROM \"Divers\" D "
                 u"INNER JOIN \"Scores\" S ON S.DiverID = D.ID WITH DATA",
                 u"Board", "__RowID Name Mark", "Ann|7;Cy|4;Cy|9;"},
           TCase{u"CREATE TABLE \"Nobody\" AS SELECT ID, Name FROM \"Divers\" WHERE ID > 99 WITH DATA",
                 u"Nobody", "__RowID ID Name", ""},
           TCase{u"CREATE TABLE \"Shape\" AS SELECT Name, ID FROM \"Divers\" WITH NO DATA", u"Shape",
                 "__RowID Name ID", ""},
       }) {
    SCOPED_TRACE(ToUtf8(each.Statement));
    RunSql(*Pool, each.Statement);
    ASSERT_NE(Table(each.Table), nullptr);
    EXPECT_EQ(Columns(each.Table), each.Columns);
    EXPECT_EQ(Rows(each.Table), each.Rows);
    EXPECT_NE(Table(each.Table)->ReadConstraints()->FindByName(u"__PrimaryKey", false), nullptr)
        << "a table made from a query gets the hidden primary key";
  }
  // A column taken straight from a source keeps the source column's type and size.
  auto column = [&](const KString& Owner, const KString& Name) {
    return static_cast<TKDBColumn*>(Table(Owner)->ReadColumns()->FindByName(Name, true));
  };
  for (const char16_t* name : {u"ID", u"Name"}) {
    SCOPED_TRACE(ToUtf8(name));
    EXPECT_EQ(column(u"Plain", name)->ReadDataType(), column(u"Divers", name)->ReadDataType());
    EXPECT_EQ(column(u"Plain", name)->ReadLength(), column(u"Divers", name)->ReadLength());
  }
  // The new table is an ordinary one: it takes rows afterwards.
  Insert(u"Shape", {{0, u"4"}});
  EXPECT_EQ(Rows(u"Shape"), "0|4;");
}

TEST_F(DDLTablesFromQueries, AFailingQueryLeavesNoTableNoLockAndTheSourcesAlone) {
  // Refused before the table is begun: the catalog file stays byte for byte.
  RunCases({{u"CREATE TABLE \"divers\" AS SELECT ID FROM \"Divers\" WITH DATA", 400, 120, nullptr, nullptr}},
           Pool);
  const KString catalog = Pool->ReadCatalogManager()->ReadFullFileName();
  const std::string before = FileBytes(catalog);
  KString message;
  // The query names a column that no source has, so it fails while it is being prepared, and no
  // table is begun.
  EXPECT_EQ(
      FailureCode(*Pool, u"CREATE TABLE \"Worse\" AS SELECT Nowhere FROM \"Divers\" WITH DATA", message),
      700);
  EXPECT_TRUE(FileBytes(catalog) == before);
  EXPECT_EQ(Table(u"Worse"), nullptr);
  // The count is kept because the failing fill below adds its table first; afterwards the list has
  // to be back at this length.
  const int32_t tables = Pool->ReadCatalog()->ReadDefaultSchema()->ReadTables()->ReadCount();
  // The scalar sub-query finds two rows for Cy: the fill fails after the table was added, and
  // the table goes again (the catalog file's change counter moves, its tables do not).
  EXPECT_EQ(
      FailureCode(*Pool,
                  u"CREATE TABLE \"Bad\" AS SELECT ID, (SELECT Points FROM \"Scores\" WHERE DiverID = ID) "
                  u"AS P FROM \"Divers\" WITH DATA",
                  message),
      1011)
      << ToUtf8(message);
  EXPECT_NE(ToUtf8(message).find("A scalar query can only return a single value"), std::string::npos);
  // The failure comes from the query, but it is logged under 120, the function of CREATE TABLE, as
  // that is the statement that was run.
  EXPECT_TRUE(Logged(*Admin, 120, 1011));
  EXPECT_EQ(Table(u"Bad"), nullptr);
  EXPECT_EQ(Pool->ReadCatalog()->ReadDefaultSchema()->ReadTables()->ReadCount(), tables);
  EXPECT_EQ(Rows(u"Divers"), "1|Ann;2|Bo;3|Cy;");
  // The same query without rows never runs the sub-query: the shaped table stays.
  RunSql(*Pool,
         u"CREATE TABLE \"Bad\" AS SELECT ID, (SELECT Points FROM \"Scores\" WHERE DiverID = ID) "
         u"AS P FROM \"Divers\" WITH NO DATA");
  // The sub-query's column is there under its name P, although no value was ever worked out for
  // it.
  EXPECT_EQ(Columns(u"Bad"), "__RowID ID P");
  EXPECT_EQ(Rows(u"Bad"), "");
  // The name is freed so that the prober can take it; if this table stayed, the probe would fail
  // for a reason unrelated to the earlier failure.
  RunSql(*Pool, u"DROP TABLE \"Bad\"");
  // Another process finds neither the table nor a lock left by the failed one.
  EXPECT_TRUE(OtherProcessRuns(u"@Pool CREATE TABLE \"Bad\" (ID INTEGER)"));
}

TEST_F(DDLTablesFromQueries, ATemporaryTableFromAQueryStaysOutOfTheCatalogFile) {
  const KString catalog = Pool->ReadCatalogManager()->ReadFullFileName();
  std::string before = FileBytes(catalog);
  RunSql(*Pool, u"CREATE TEMPORARY TABLE \"Scratch\" AS SELECT Name FROM \"Divers\" WHERE ID = 2 WITH DATA");
  EXPECT_TRUE(FileBytes(catalog) == before);
  EXPECT_EQ(Table(u"Scratch"), nullptr);
  EXPECT_NE(Pool->ReadCatalog()->ReadDefaultSchema()->ReadTemporaryTables()->FindByName(u"Scratch", false),
            nullptr);
  // The table is opened by its bare name with no schema given, so the lookup finds temporary
  // tables too. The only row is that of ID 2.
  EXPECT_EQ(Rows(u"Scratch"), "Bo;");
}

}  // namespace ddl_statements
}  // namespace kdb::testing
