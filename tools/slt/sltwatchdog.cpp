// The watchdog's thread sleeps until the watched record's allowance ends (or a change wakes
// it), then asks Expired with the clock's time; the event runs outside the lock.
#include "tools/slt/sltwatchdog.h"

#include <chrono>

namespace kdb::slt {

TSltWatchdog::TSltWatchdog(int64_t AllowanceMs, TExpiredEvent OnExpired, std::function<int64_t()> Clock)
    : FAllowanceMs(AllowanceMs), FOnExpired(std::move(OnExpired)), FClock(std::move(Clock)) {
  if (!FClock) {
    FClock = [] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::steady_clock::now().time_since_epoch())
          .count();
    };
  }
  FThread = std::thread([this] { Watch(); });
}

TSltWatchdog::~TSltWatchdog() {
  {
    std::lock_guard<std::mutex> lock(FSection);
    FEnding = true;
  }
  FChanged.notify_all();
  if (FThread.joinable()) FThread.join();
}

void TSltWatchdog::Start(const std::string& File, int32_t Line) {
  {
    std::lock_guard<std::mutex> lock(FSection);
    FWatching = true;
    FStartedMs = FClock();
    FFile = File;
    FLine = Line;
  }
  FChanged.notify_all();
}

void TSltWatchdog::Stop() {
  std::lock_guard<std::mutex> lock(FSection);
  FWatching = false;
}

bool TSltWatchdog::Expired(int64_t NowMs, std::string& File, int32_t& Line) {
  std::lock_guard<std::mutex> lock(FSection);
  if (!FWatching || NowMs - FStartedMs < FAllowanceMs) return false;
  FWatching = false;
  File = FFile;
  Line = FLine;
  return true;
}

void TSltWatchdog::Watch() {
  try {
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(FSection);
        if (FEnding) return;
        if (!FWatching) {
          FChanged.wait(lock);
          continue;
        }
        const int64_t left = FAllowanceMs - (FClock() - FStartedMs);
        if (left > 0) {
          FChanged.wait_for(lock, std::chrono::milliseconds(left));
          continue;
        }
      }
      std::string file;
      int32_t line = 0;
      if (Expired(FClock(), file, line)) FOnExpired(file, line);
    }
  } catch (...) {
    // A thread body never lets an exception out; the watchdog simply stops watching.
  }
}

}  // namespace kdb::slt
