// Two processes on one empty configuration folder, forked before either starts an engine, each
// through session and database components: both log in as Administrator and open databases by
// name; a database one holds exclusively refuses the other (300) until the holder closes it, and
// again until the holder is killed with SIGKILL, whose locks go with it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/engine/local/component_helpers.h"
#include "tests/engine/local/local_helpers.h"

namespace kdb::testing {
namespace {

// The child: holds Pool exclusively, lets it go when told ('c'), takes it again ('h') and
// waits to be killed. Never returns.
[[noreturn]] void RunDatabaseHolder(const KString& Folder, int ToParent, int FromParent) {
  int code = 0;
  try {
    UseFolder(Folder);
    std::unique_ptr<TKDBSession> session = AdministratorSession(u"Holder");
    session->Open();
    AddFolderDatabase(*session, u"Pool");
    TKDBDatabase* shared = DatabaseComponent(*session, u"Pool");
    shared->Open();
    shared->Close();
    TKDBDatabaseManager* held = HoldExclusively(*session, u"Pool");
    if (!Send(ToParent, '1') || !Receive(FromParent, 'c')) ::_exit(2);
    session->ReadHandle()->CloseDatabase(held);
    if (!Send(ToParent, '2') || !Receive(FromParent, 'h')) ::_exit(2);
    HoldExclusively(*session, u"Pool");
    if (!Send(ToParent, '3')) ::_exit(2);
    Receive(FromParent, 'z');  // waits here until killed
  } catch (...) {
    code = 3;
  }
  ::_exit(code);
}

class ComponentProcesses : public LockFolderTest {};

TEST_F(ComponentProcesses, ADatabaseHeldByOneProcessRefusesTheOtherUntilClosedOrKilled) {
  ASSERT_FALSE(TKDBEngine::FindInstance() != nullptr && GetDefaultEngine()->ReadActive())
      << "the engine must not run before the fork";
  TForkedChild child;
  ASSERT_TRUE(ForkChild(
      child, [&](int ToParent, int FromParent) { RunDatabaseHolder(FFolder, ToParent, FromParent); }));
  ASSERT_TRUE(Receive(child.FromChild, '1')) << "the holder did not take the database";

  RaceTheClock();
  UseFolder(FFolder);
  {
    std::unique_ptr<TKDBSession> session = AdministratorSession(u"Other");
    session->Open();
    EXPECT_EQ(session->ReadCurrentUser(), u"Administrator");
    TKDBDatabase* database = DatabaseComponent(*session, u"Pool");
    EXPECT_EQ(ComponentErrorOf([&] { database->Open(); }), 300);

    ASSERT_TRUE(Send(child.ToChild, 'c'));
    ASSERT_TRUE(Receive(child.FromChild, '2'));
    database->Open();
    EXPECT_TRUE(database->ReadConnected());
    database->Close();

    ASSERT_TRUE(Send(child.ToChild, 'h'));
    ASSERT_TRUE(Receive(child.FromChild, '3'));
    EXPECT_EQ(ComponentErrorOf([&] { database->Open(); }), 300);
    ::kill(child.Pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child.Pid, &status, 0), child.Pid);
    EXPECT_TRUE(WIFSIGNALED(status));
    database->Open();
    EXPECT_TRUE(database->ReadConnected());
  }
  GetDefaultEngine()->Close();
}

}  // namespace
}  // namespace kdb::testing
