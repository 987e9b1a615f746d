// Sessions of several threads on one configuration folder: both open an empty folder at once,
// log in and write the one log; a user held exclusively by one thread's session refuses the
// other's login until it is released.
#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <map>
#include <thread>

#include "engine/base/kdberror.h"
#include "tests/engine/local/local_helpers.h"

namespace kdb::testing {
namespace {

// Three sessions take part: two write at the same time, and a third opens the folder afterwards
// and reads back what both logged.
TEST(SessionThreads, OpenAnEmptyFolderTogetherLogInAndShareTheLog) {
  testing_support::TTempFolder folder("kdbsessions");
  LocalEngine engine(folder.Folder());
  constexpr int32_t EventsPerSession = 25;
  // The latch lets neither thread past until both have built their session, so the two opens meet
  // on the still empty folder.
  std::latch start(2);
  std::string failures[2];
  std::thread threads[2];
  for (int32_t index = 0; index < 2; ++index) {
    KString name = index == 0 ? u"Left" : u"Right";
    // The name is copied into the lambda because it ends with this loop turn, while the engine and
    // the latch outlive the joined threads.
    threads[index] = RunCaught(failures[index], [&engine, &start, name] {
      std::unique_ptr<TKDBMixedSessionManager> session = engine.NewSession();
      start.arrive_and_wait();
      OpenSession(*session, name);
      LoginAsAdministrator(*session);
      for (int32_t event = 0; event < EventsPerSession; ++event) session->LogEvent(lcInformation, 7, 0, name);
      session->Close();
    });
  }
  // Both joins come before the failure strings are read, as each string belongs to its thread
  // until that thread ends.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures[0], "");
  EXPECT_EQ(failures[1], "");

  std::unique_ptr<TKDBMixedSessionManager> reader = engine.NewSession();
  OpenSession(*reader, u"Reader");
  std::map<std::string, int32_t> counts;
  TKDBLogManager& log = *reader->ReadLogManager();
  TKDBLogEvent event(&log);
  log.BeginRead();
  // The log may hold other events too, so only function code 7 is counted, by description. A lost
  // event gives a count below 25, and a garbled description adds a key, so either one breaks the
  // comparison.
  for (bool found = log.First(event); found; found = log.Next(event))
    if (event.ReadFunctionCode() == 7) ++counts[ToUtf8(event.ReadDescription())];
  log.EndRead();
  EXPECT_EQ(counts,
            (std::map<std::string, int32_t>{{"Left", EventsPerSession}, {"Right", EventsPerSession}}));
}

TEST(SessionThreads, AUserHeldByOneThreadRefusesTheOthersLoginUntilReleased) {
  testing_support::TTempFolder folder("kdbsessions");
  LocalEngine engine(folder.Folder());
  // Two promises fix the order: lock taken, login refused, lock released.
  std::promise<void> held, refused;
  std::string holderFailure;
  std::thread holder = RunCaught(holderFailure, [&] {
    std::unique_ptr<TKDBMixedSessionManager> session = engine.NewSession();
    OpenSession(*session, u"Holder");
    auto* admin =
        static_cast<TKDBUser*>(session->ReadConfig()->ReadUsers()->FindByName(u"Administrator", false));
    session->ReadLockManager()->LockObject(admin, ltExclusive, -1);
    held.set_value();
    refused.get_future().wait();
    session->ReadLockManager()->UnlockObject(admin, ltExclusive);
    session->Close();
  });
  held.get_future().wait();
  std::unique_ptr<TKDBMixedSessionManager> session = engine.NewSession();
  OpenSession(*session, u"Waiting");
  EXPECT_EQ(ErrorCodeOf([&] { LoginAsAdministrator(*session); }), 300);
  EXPECT_FALSE(session->ReadLoggedIn());
  refused.set_value();
  // The join ensures that the unlock is done before the login is tried again.
  holder.join();
  EXPECT_EQ(holderFailure, "");
  LoginAsAdministrator(*session);
  EXPECT_TRUE(session->ReadLoggedIn());
}

}  // namespace
}  // namespace kdb::testing
