// Two threads of one process, each with its own session component, on one empty configuration
// folder: both connect and log in as Administrator, open and close databases by name through
// database components, and a database one thread holds exclusively refuses the other's
// component (300) until the holder closes it.
#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <string>
#include <thread>

#include "tests/engine/local/component_helpers.h"
#include "tests/engine/local/local_helpers.h"

namespace kdb::testing {
namespace {

class ComponentThreads : public LockFolderTest {
 protected:
  void SetUp() override {
    GetDefaultEngine()->Close();
    UseFolder(FFolder);
  }
  void TearDown() override {
    GetDefaultEngine()->Close();
    LockFolderTest::TearDown();
  }
};

TEST_F(ComponentThreads, SessionsOnAnEmptyFolderLogInAndOpenDatabasesByName) {
  {
    std::unique_ptr<TKDBSession> setup = AdministratorSession(u"Setup");
    setup->Open();
    AddFolderDatabase(*setup, u"Left");
    AddFolderDatabase(*setup, u"Right");
  }
  GetDefaultEngine()->Close();  // both threads start the engine again, together
  std::latch start(2);
  std::string failures[2];
  std::thread threads[2];
  for (int32_t index = 0; index < 2; ++index) {
    KString name = index == 0 ? u"Left" : u"Right";
    threads[index] = RunCaught(failures[index], [&start, name] {
      std::unique_ptr<TKDBSession> session = AdministratorSession(name);
      start.arrive_and_wait();
      session->Open();
      if (session->ReadCurrentUser() != u"Administrator") throw std::runtime_error("not logged in");
      for (int32_t round = 0; round < 5; ++round) {
        for (KStringView database : {u"Left", u"Right"}) {
          TKDBDatabase* component = DatabaseComponent(*session, database);
          component->Open();
          if (component->ReadHandle() == nullptr) throw std::runtime_error("no database manager");
          component->Close();
          delete component;
        }
      }
      session->Close();
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures[0], "");
  EXPECT_EQ(failures[1], "");
}

TEST_F(ComponentThreads, ADatabaseHeldExclusivelyByOneThreadRefusesTheOtherUntilClosed) {
  std::unique_ptr<TKDBSession> session = AdministratorSession(u"Waiting");
  session->Open();
  AddFolderDatabase(*session, u"Pool");
  std::promise<void> held, refused, released;
  std::string holderFailure;
  std::thread holder = RunCaught(holderFailure, [&] {
    std::unique_ptr<TKDBSession> own = AdministratorSession(u"Holder");
    own->Open();
    TKDBDatabaseManager* database = HoldExclusively(*own, u"Pool");
    held.set_value();
    refused.get_future().wait();
    own->ReadHandle()->CloseDatabase(database);
    released.set_value();
    own->Close();
  });
  held.get_future().wait();
  RaceTheClock();
  TKDBDatabase* component = DatabaseComponent(*session, u"Pool");
  EXPECT_EQ(ComponentErrorOf([&] { component->Open(); }), 300);
  EXPECT_FALSE(component->ReadConnected());
  refused.set_value();
  released.get_future().wait();
  component->Open();
  EXPECT_TRUE(component->ReadConnected());
  holder.join();
  EXPECT_EQ(holderFailure, "");
}

}  // namespace
}  // namespace kdb::testing
