// Two processes on one configuration folder, forked before either starts an engine: both log
// in; a database one adds reaches the other at its next read; a user held exclusively by one
// refuses the other's login, and once the holder is killed with SIGKILL its locks are gone with
// it; a configuration writer killed at any point leaves a configuration that opens.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "engine/base/kdberror.h"
#include "engine/base/kdbstring.h"
#include "tests/engine/local/local_helpers.h"

namespace kdb::testing {
namespace {

// The child: logs in, then holds the Administrator exclusively until it is killed. Never
// returns; exits 0 only when it was told to finish.
[[noreturn]] void RunHolder(const KString& Folder, int ToParent, int FromParent) {
  int code = 0;
  try {
    LocalEngine engine(Folder);
    std::unique_ptr<TKDBMixedSessionManager> session = engine.NewSession();
    OpenSession(*session, u"Holder");
    LoginAsAdministrator(*session);
    if (!Send(ToParent, '1') || !Receive(FromParent, 'a')) ::_exit(2);
    session->ReadConfigManager()->BeginUpdate();
    std::unique_ptr<TKDBConfigObject> item = session->ReadConfig()->ReadDatabases()->GetNewObject(nullptr);
    item->WriteName(u"Pool");
    session->ReadConfig()->ReadDatabases()->Add(std::move(item));
    session->ReadConfigManager()->EndUpdate();
    session->Logout();
    auto* admin =
        static_cast<TKDBUser*>(session->ReadConfig()->ReadUsers()->FindByName(u"Administrator", false));
    session->ReadLockManager()->LockObject(admin, ltExclusive, -1);
    if (!Send(ToParent, '2')) ::_exit(2);
    Receive(FromParent, 'z');  // waits here until killed
  } catch (...) {
    code = 3;
  }
  ::_exit(code);
}

class TwoProcesses : public LockFolderTest {};

TEST_F(TwoProcesses, LogInOnOneFolderAndAKilledHolderLeavesNoLock) {
  TForkedChild child;
  ASSERT_TRUE(
      ForkChild(child, [&](int ToParent, int FromParent) { RunHolder(FFolder, ToParent, FromParent); }));
  ASSERT_TRUE(Receive(child.FromChild, '1')) << "the holder did not log in";

  RaceTheClock();
  LocalEngine engine(FFolder);
  std::unique_ptr<TKDBMixedSessionManager> session = engine.NewSession();
  OpenSession(*session, u"Other");
  LoginAsAdministrator(*session);  // both processes logged in as the same user
  EXPECT_TRUE(session->ReadLoggedIn());
  session->Logout();

  ASSERT_TRUE(Send(child.ToChild, 'a'));
  ASSERT_TRUE(Receive(child.FromChild, '2')) << "the holder did not take the user";
  // The holder's change reaches this session at its next read of the configuration.
  EXPECT_EQ(session->ReadConfig()->ReadDatabases()->FindByName(u"Pool", false), nullptr);
  session->ReadConfigManager()->BeginRead();
  EXPECT_NE(session->ReadConfig()->ReadDatabases()->FindByName(u"Pool", false), nullptr);
  session->ReadConfigManager()->EndRead();
  EXPECT_EQ(ErrorCodeOf([&] { LoginAsAdministrator(*session); }), 300);
  EXPECT_FALSE(session->ReadLoggedIn());

  ::kill(child.Pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child.Pid, &status, 0), child.Pid);
  EXPECT_TRUE(WIFSIGNALED(status));
  LoginAsAdministrator(*session);
  EXPECT_TRUE(session->ReadLoggedIn());
}

// The child of a kill round: one session that logs in and out, writes log events and adds a
// database to the configuration, again and again, telling the parent after each added one.
[[noreturn]] void RunBusyWriter(const KString& Folder, int ToParent) {
  try {
    LocalEngine engine(Folder);
    for (int32_t round = 0;; ++round) {
      std::unique_ptr<TKDBMixedSessionManager> session = engine.NewSession();
      OpenSession(*session, u"Busy");
      LoginAsAdministrator(*session);
      session->LogEvent(lcInformation, 7, 0, u"busy");
      session->ReadConfigManager()->BeginUpdate();
      std::unique_ptr<TKDBConfigObject> item = session->ReadConfig()->ReadDatabases()->GetNewObject(nullptr);
      item->WriteName(u"Pool" + IntToKStr(round));
      session->ReadConfig()->ReadDatabases()->Add(std::move(item));
      session->ReadConfigManager()->EndUpdate();
      if (!Send(ToParent, 'd')) ::_exit(2);
      session->Close();
    }
  } catch (...) {
    ::_exit(3);
  }
}

TEST_F(TwoProcesses, AWriterKilledAtAnyPointLeavesAConfigurationThatOpensWithEveryAcknowledgedChange) {
  for (int32_t killAfter : {1, 3, 5, 8}) {
    SCOPED_TRACE(killAfter);
    // Killed somewhere in the next round's work.
    int32_t acknowledged =
        RunAndKillAfter(killAfter, 0, [&](int ToParent) { RunBusyWriter(FFolder, ToParent); });
    ASSERT_EQ(acknowledged, killAfter) << "the writer stopped by itself";

    LocalEngine engine(FFolder);
    std::unique_ptr<TKDBMixedSessionManager> session = engine.NewSession();
    OpenSession(*session, u"After");
    LoginAsAdministrator(*session);
    for (int32_t round = 0; round < killAfter; ++round)
      EXPECT_NE(session->ReadConfig()->ReadDatabases()->FindByName(u"Pool" + IntToKStr(round), false),
                nullptr)
          << round;
    session->Close();
    session.reset();
    // The next round starts from an empty folder.
    std::filesystem::remove_all(ToUtf8(FFolder));
    std::filesystem::create_directory(ToUtf8(FFolder));
  }
}

}  // namespace
}  // namespace kdb::testing
