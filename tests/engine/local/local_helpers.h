// Sessions of the local engine on real files in a scratch folder: an open engine whose
// configuration lives in the folder, and sessions made on it (freed before the engine).
#pragma once

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/kdbenginemgr.h"
#include "engine/base/kdbstring.h"
#include "engine/catalog/kdbconfig_database.h"
#include "engine/catalog/kdbconfig_root.h"
#include "engine/local/kdblocal_database.h"
#include "engine/local/kdblocal_execution.h"
#include "engine/local/kdblocal_session.h"
#include "platform/os/osfile.h"
#include "tests/engine/base/lock_helpers.h"
#include "tests/support/kdb_errorcode.h"
#include "tests/support/tempfolder.h"

namespace kdb::testing {

// An engine on one configuration folder; the engine is opened by Start.
struct LocalEngine {
  explicit LocalEngine(const KString& Folder) {
    Engine.ReadSettings().WriteConfigPath(Folder);
    Engine.ReadSettings().WriteTempTablesPath(Folder + u"temp/");
    Engine.Open();
  }
  // A new session, created as the session component creates one, running statements through
  // Execution (borrowed, outlives the session; null: the session runs none); owned by the caller
  // and to be freed before the engine.
  std::unique_ptr<TKDBMixedSessionManager> NewSession(TKDBExecutionServices* Execution = nullptr) {
    return std::make_unique<TKDBMixedSessionManager>(&Engine, false, true, Execution);
  }
  TKDBEngineManager Engine;
};

inline void OpenSession(TKDBLocalSessionManager& Session, const KString& Name = u"Main") {
  Session.Open(LocalProcessName(), Name, u"A test session");
}

inline void LoginAsAdministrator(TKDBLocalSessionManager& Session) {
  Session.Login(u"Administrator", KString(DefaultAdministratorPassword));
}

// A new session of Local named Name, opened with the local engine's manager factory and logged in as the
// administrator, as a program opens its own; Execution as for NewSession.
inline std::unique_ptr<TKDBMixedSessionManager> AdministratorSession(LocalEngine& Local, const KString& Name,
                                                                     TKDBExecutionServices* Execution) {
  std::unique_ptr<TKDBMixedSessionManager> session = Local.NewSession(Execution);
  session->WriteManagerFactory(&LocalEngineManagers());
  OpenSession(*session, Name);
  LoginAsAdministrator(*session);
  return session;
}

// Full local sessions (database managers, stores, the Configuration database) of one engine on
// the test's folder; freed before the engine.
class LocalSessionsTest : public LockFolderTest {
 protected:
  void SetUp() override { Local = std::make_unique<LocalEngine>(FFolder); }
  void TearDown() override {
    Sessions.clear();
    Local.reset();
    LockFolderTest::TearDown();
  }
  // An open session, not logged in, running statements through Execution; owned by the fixture.
  TKDBMixedSessionManager& OpenFullSession() {
    Sessions.push_back(Local->NewSession(Execution));
    TKDBMixedSessionManager& session = *Sessions.back();
    session.WriteManagerFactory(&LocalEngineManagers());
    OpenSession(session, u"S" + IntToKStr(static_cast<int32_t>(Sessions.size())));
    return session;
  }

  // The execution layer of the sessions OpenFullSession makes (borrowed; a fixture that runs
  // statements points it at services it keeps until TearDown); null: they run none.
  TKDBExecutionServices* Execution = nullptr;
  std::unique_ptr<LocalEngine> Local;
  std::vector<std::unique_ptr<TKDBMixedSessionManager>> Sessions;
};

// Runs Body on a thread of its own; Failure receives what it raised.
inline std::thread RunCaught(std::string& Failure, std::function<void()> Body) {
  return std::thread([&Failure, Body = std::move(Body)] {
    try {
      Body();
    } catch (const std::exception& E) {
      Failure = E.what();
    } catch (...) {
      Failure = "unknown failure";
    }
  });
}

// One byte through a pipe; false when the other end is gone.
inline bool Send(int Fd, char Byte) {
  return ::write(Fd, &Byte, 1) == 1;
}

inline bool Receive(int Fd, char Expected) {
  char byte = 0;
  return ::read(Fd, &byte, 1) == 1 && byte == Expected;
}

// A forked child talking to the parent through two pipes. The child runs Body(ToParent,
// FromParent), which never returns (it ends with _exit); the parent keeps the other ends.
struct TForkedChild {
  pid_t Pid = -1;
  int FromChild = -1;  // the parent reads here
  int ToChild = -1;    // the parent writes here
  ~TForkedChild() {
    if (FromChild >= 0) ::close(FromChild);
    if (ToChild >= 0) ::close(ToChild);
  }
};

inline bool ForkChild(TForkedChild& Child, const std::function<void(int ToParent, int FromParent)>& Body) {
  int toParent[2];
  int toChild[2];
  if (::pipe(toParent) != 0) return false;
  if (::pipe(toChild) != 0) return false;
  Child.Pid = ::fork();
  if (Child.Pid < 0) return false;
  if (Child.Pid == 0) {
    ::close(toParent[0]);
    ::close(toChild[1]);
    Body(toParent[1], toChild[0]);
    ::_exit(4);
  }
  ::close(toParent[1]);
  ::close(toChild[0]);
  Child.FromChild = toParent[0];
  Child.ToChild = toChild[1];
  return true;
}

// Prepares Text on Database and runs it once; the statement is handed back on every path.
inline void RunStatement(TKDBDatabaseManager& Database, const KString& Text) {
  TKDBStatementManager* statement = Database.PrepareStatement(Text);
  try {
    statement->Execute();
  } catch (...) {
    Database.FreeStatementManager(statement);
    throw;
  }
  Database.FreeStatementManager(statement);
}

// Forks a child running Writer(ToParent), which acknowledges each finished step with 'd' and
// never returns; once it acknowledged KillAfter steps and PauseMicroseconds passed, it is killed
// with SIGKILL. Answers the number of acknowledgements received (less than KillAfter when the
// child stopped by itself), -1 when the child could not be started.
inline int32_t RunAndKillAfter(int32_t KillAfter, useconds_t PauseMicroseconds,
                               const std::function<void(int ToParent)>& Writer) {
  int toParent[2];
  if (::pipe(toParent) != 0) return -1;
  pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    ::close(toParent[0]);
    Writer(toParent[1]);
    ::_exit(4);
  }
  ::close(toParent[1]);
  int32_t acknowledged = 0;
  while (acknowledged < KillAfter && Receive(toParent[0], 'd')) ++acknowledged;
  if (PauseMicroseconds > 0) ::usleep(PauseMicroseconds);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(toParent[0]);
  return acknowledged;
}

// Every event of the session's log as "Category/Function/Error User Description".
inline std::vector<std::string> ReadLog(TKDBLocalSessionManager& Session) {
  std::vector<std::string> events;
  TKDBLogManager& log = *Session.ReadLogManager();
  TKDBLogEvent event(&log);
  log.BeginRead();
  for (bool found = log.First(event); found; found = log.Next(event))
    events.push_back(ToUtf8(event.ReadCategoryName() + u"/" + IntToKStr(event.ReadFunctionCode()) + u"/" +
                            IntToKStr(event.ReadErrorCode()) + u" " + event.ReadUserName() + u" " +
                            event.ReadDescription()));
  log.EndRead();
  return events;
}

// Runs one statement through the session's Configuration database; the statement is freed
// whatever it raised.
inline void RunConfigSql(TKDBLocalSessionManager& Session, const KString& Text) {
  TKDBDatabaseManager& database = *Session.ReadConfigDatabaseManager();
  TKDBStatementManager* statement = database.PrepareStatement(Text);
  try {
    statement->Execute();
  } catch (...) {
    database.FreeStatementManager(statement);
    throw;
  }
  database.FreeStatementManager(statement);
}

// Adds a database on Path to the configuration file through Session's configuration, visible
// to every user; borrowed from the configuration.
inline TKDBDatabaseContainer* AddDatabase(TKDBLocalSessionManager& Session, KStringView Name,
                                          KStringView Path) {
  Session.ReadConfigManager()->BeginUpdate();
  std::unique_ptr<TKDBConfigObject> item = Session.ReadConfig()->ReadDatabases()->GetNewObject(nullptr);
  item->WriteName(Name);
  auto* database = static_cast<TKDBDatabaseContainer*>(item.get());
  database->WritePath(Path);
  database->GrantDefaultPrivileges();
  Session.ReadConfig()->ReadDatabases()->Add(std::move(item));
  Session.ReadConfigManager()->EndUpdate();
  return database;
}

// Adds a local store on Path (relative to the configuration folder), visible to every user.
inline void AddStore(TKDBLocalSessionManager& Session, KStringView Name, KStringView Path) {
  TKDBConfig& config = *Session.ReadConfig();
  Session.ReadConfigManager()->BeginUpdate();
  auto store = std::make_unique<TKDBStore>(&config, config.ReadSystemUser());
  store->WriteName(Name);
  store->WriteStoreType(1);
  store->WritePath(Path);
  store->WriteLockSlot(config.GetNewStoreLockSlot());
  store->GrantDefaultPrivileges();
  config.ReadStores()->Add(std::move(store));
  Session.ReadConfigManager()->EndUpdate();
}

}  // namespace kdb::testing
