// A process changing a database's catalog, killed with SIGKILL at a different point each
// round: the database opens again in another process, with every change it acknowledged, and
// nothing of the killed process's locks is left.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine/base/kdbstring.h"
#include "engine/catalog/kdbconfig_catalog.h"
#include "tests/engine/exec/execution_helpers.h"
#include "tests/engine/local/local_helpers.h"

namespace kdb::testing {
namespace {

// The child: opens Pool, saves one change of its catalog and closes it, again and again,
// telling the parent after each save. Never returns.
[[noreturn]] void RunCatalogWriter(const KString& Folder, int ToParent) {
  try {
    LocalEngine engine(Folder);
    TKDBLocalExecutionServices execution;  // borrowed by the session, which goes first
    std::unique_ptr<TKDBMixedSessionManager> session = engine.NewSession(&execution);
    session->WriteManagerFactory(&LocalEngineManagers());
    OpenSession(*session, u"Writer");
    LoginAsAdministrator(*session);
    for (;;) {
      auto* database = dynamic_cast<TKDBLocalDatabaseManager*>(session->OpenDatabase(u"Pool", ltShared));
      database->ReadCatalogManager()->BeginUpdate();
      database->ReadCatalog()->GetNextID();
      database->ReadCatalogManager()->EndUpdate();
      TKDBDatabaseManager* closing = database;
      session->CloseDatabase(closing);
      if (!Send(ToParent, 'd')) ::_exit(2);
    }
  } catch (...) {
    ::_exit(3);
  }
}

class DatabaseProcesses : public LockFolderTest {
 protected:
  // A full session of a fresh engine of this process, logged in; freed before its engine.
  struct Reader {
    explicit Reader(const KString& Folder) : Engine(Folder), Session(Engine.NewSession(&Execution)) {
      Session->WriteManagerFactory(&LocalEngineManagers());
      OpenSession(*Session, u"Reader");
      LoginAsAdministrator(*Session);
    }
    LocalEngine Engine;
    TKDBLocalExecutionServices Execution;  // borrowed by the session, which goes first
    std::unique_ptr<TKDBMixedSessionManager> Session;
  };
};

TEST_F(DatabaseProcesses, ACatalogWriterKilledAtAnyPointLeavesADatabaseThatOpensWithItsChanges) {
  {
    // The engine is gone again before any fork: the children start their own.
    Reader setup(FFolder);
    AddDatabase(*setup.Session, u"Pool", FFolder + u"Pool");
    setup.Session.reset();
  }
  int32_t saved = 0;
  for (int32_t killAfter : {1, 2, 4, 7}) {
    SCOPED_TRACE(killAfter);
    TForkedChild child;
    ASSERT_TRUE(ForkChild(child, [&](int ToParent, int) { RunCatalogWriter(FFolder, ToParent); }));
    int32_t acknowledged = 0;
    while (acknowledged < killAfter && Receive(child.FromChild, 'd')) ++acknowledged;
    ::kill(child.Pid, SIGKILL);  // somewhere in the next round's work
    int status = 0;
    ASSERT_EQ(::waitpid(child.Pid, &status, 0), child.Pid);
    ASSERT_EQ(acknowledged, killAfter) << "the writer stopped by itself";
    saved += acknowledged;

    Reader reader(FFolder);
    // Exclusive: no lock of the killed writer is left.
    auto* database =
        dynamic_cast<TKDBLocalDatabaseManager*>(reader.Session->OpenDatabase(u"Pool", ltExclusive));
    EXPECT_GE(database->ReadCatalog()->ReadLastID(), saved);
    TKDBDatabaseManager* closing = database;
    reader.Session->CloseDatabase(closing);
    reader.Session.reset();
  }
}

}  // namespace
}  // namespace kdb::testing
