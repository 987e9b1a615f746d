// The session mutex between two threads: its owner enters it again without waiting, gives up
// every level at once so that another thread gets in, and takes the same depth back, so that
// as many leaves as enters free it for the other thread again.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "engine/base/kdbsessionmutex.h"

namespace kdb {
namespace {

constexpr auto Patience = std::chrono::seconds(30);

TEST(SessionMutex, TheOwnerGivesUpEveryLevelAndTakesTheSameDepthBack) {
  TKDBSessionMutex mutex;
  mutex.Enter();
  mutex.Enter();
  EXPECT_TRUE(mutex.HeldByCurrentThread());

  std::atomic<bool> otherInside{false};
  std::promise<void> otherDone;
  std::thread other([&] {
    TKDBSessionMutexGuard guard(&mutex);
    otherInside = true;
    otherDone.set_value();
  });
  {
    TKDBSessionMutexRelease release(mutex);
    EXPECT_FALSE(mutex.HeldByCurrentThread());
    ASSERT_EQ(otherDone.get_future().wait_for(Patience), std::future_status::ready)
        << "the other thread never got in while the owner had given the mutex up";
  }
  other.join();
  EXPECT_TRUE(otherInside);
  EXPECT_TRUE(mutex.HeldByCurrentThread()) << "the release scope took the mutex back";

  // Two levels came back: one leave keeps it, the second frees it for another thread.
  mutex.Leave();
  EXPECT_TRUE(mutex.HeldByCurrentThread());
  mutex.Leave();
  EXPECT_FALSE(mutex.HeldByCurrentThread());
  std::thread last([&] {
    TKDBSessionMutexGuard guard(&mutex);
    EXPECT_TRUE(mutex.HeldByCurrentThread());
  });
  last.join();
  EXPECT_EQ(mutex.ReleaseAll(), 0) << "a thread holding nothing gives nothing up";
}

}  // namespace
}  // namespace kdb
