// The mutex that keeps one session's engine work on one thread at a time while a script runs
// under the debugger on a thread of its own. It is recursive for its owner, and the owner can
// give up every level at once and take the same number back later: the debug thread lets
// waiting callers in at each statement boundary and gives it up while paused, and a caller that
// must wait for the debug thread to end gives it up while it waits.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace kdb {

// Invariant: FDepth is 0 exactly when FOwner is the empty id.
class TKDBSessionMutex {
 public:
  TKDBSessionMutex() = default;
  TKDBSessionMutex(const TKDBSessionMutex&) = delete;
  TKDBSessionMutex& operator=(const TKDBSessionMutex&) = delete;

  void Enter() { Reacquire(1); }
  void Leave() {
    std::lock_guard<std::mutex> guard(FLock);
    if (FOwner != std::this_thread::get_id() || FDepth == 0) return;
    if (--FDepth == 0) {
      FOwner = std::thread::id();
      FFree.notify_all();
    }
  }
  // Gives up every level the calling thread holds; answers how many (0 when it held none).
  int32_t ReleaseAll() {
    std::lock_guard<std::mutex> guard(FLock);
    if (FOwner != std::this_thread::get_id()) return 0;
    const int32_t depth = FDepth;
    FDepth = 0;
    FOwner = std::thread::id();
    FFree.notify_all();
    return depth;
  }
  // Takes Depth levels (nothing for 0), waiting while another thread holds the mutex.
  void Reacquire(int32_t Depth) {
    if (Depth <= 0) return;
    std::unique_lock<std::mutex> guard(FLock);
    const std::thread::id self = std::this_thread::get_id();
    if (FOwner == self) {
      FDepth += Depth;
      return;
    }
    ++FWaiters;
    FFree.wait(guard, [&] { return FDepth == 0; });
    --FWaiters;
    FOwner = self;
    FDepth = Depth;
    ++FGeneration;
  }
  // Lets the threads waiting for the mutex in first: the owner gives up every level, waits
  // until one of them has had the mutex (or none waits any more) and takes the same depth back.
  // Nothing when nobody waits. Without it an owner that enters again at once could keep them
  // out for ever.
  void YieldToWaiters() {
    std::unique_lock<std::mutex> guard(FLock);
    const std::thread::id self = std::this_thread::get_id();
    if (FOwner != self || FWaiters == 0) return;
    const int32_t depth = FDepth;
    const uint64_t generation = FGeneration;
    FDepth = 0;
    FOwner = std::thread::id();
    FFree.notify_all();
    FFree.wait(guard, [&] { return FDepth == 0 && (FGeneration != generation || FWaiters == 0); });
    FOwner = self;
    FDepth = depth;
    ++FGeneration;
  }
  bool HeldByCurrentThread() {
    std::lock_guard<std::mutex> guard(FLock);
    return FOwner == std::this_thread::get_id();
  }

 private:
  std::mutex FLock;
  std::condition_variable FFree;
  std::thread::id FOwner;    // guarded by FLock
  int32_t FDepth = 0;        // guarded by FLock
  int32_t FWaiters = 0;      // guarded by FLock: threads inside Reacquire's wait
  uint64_t FGeneration = 0;  // guarded by FLock: counts the times the mutex was taken while free
};

// Holds a session mutex for the life of a scope; a null mutex holds nothing.
class TKDBSessionMutexGuard {
 public:
  explicit TKDBSessionMutexGuard(TKDBSessionMutex* Mutex) : FMutex(Mutex) {
    if (FMutex != nullptr) FMutex->Enter();
  }
  ~TKDBSessionMutexGuard() {
    if (FMutex != nullptr) FMutex->Leave();
  }
  TKDBSessionMutexGuard(const TKDBSessionMutexGuard&) = delete;
  TKDBSessionMutexGuard& operator=(const TKDBSessionMutexGuard&) = delete;

 private:
  TKDBSessionMutex* FMutex;  // borrowed for the scope
};

// Gives up whatever the calling thread holds of a session mutex for the life of a scope and
// takes it back at the end.
class TKDBSessionMutexRelease {
 public:
  explicit TKDBSessionMutexRelease(TKDBSessionMutex& Mutex) : FMutex(Mutex), FDepth(Mutex.ReleaseAll()) {}
  ~TKDBSessionMutexRelease() { FMutex.Reacquire(FDepth); }
  TKDBSessionMutexRelease(const TKDBSessionMutexRelease&) = delete;
  TKDBSessionMutexRelease& operator=(const TKDBSessionMutexRelease&) = delete;

 private:
  TKDBSessionMutex& FMutex;
  int32_t FDepth;
};

}  // namespace kdb
