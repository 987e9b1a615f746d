// The last resort against an engine that never asks the abort callback: a thread that ends the
// run when one record outlives its allowance, naming the record. The runner marks each
// record's start and end; the time limit itself stays the abort callback's business.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace kdb::slt {

// States: idle (no record) -> Start -> watching (a record runs since FStartedMs) -> Stop or
// expiry -> idle. OnExpired runs once per record that expires, on the watchdog's thread.
class TSltWatchdog {
 public:
  using TExpiredEvent = std::function<void(const std::string& File, int32_t Line)>;

  // AllowanceMs > 0. Clock gives monotonic milliseconds (the steady clock when empty).
  TSltWatchdog(int64_t AllowanceMs, TExpiredEvent OnExpired, std::function<int64_t()> Clock = {});
  // Stops the thread; never raises.
  ~TSltWatchdog();
  TSltWatchdog(const TSltWatchdog&) = delete;
  TSltWatchdog& operator=(const TSltWatchdog&) = delete;

  void Start(const std::string& File, int32_t Line);
  void Stop();
  // Whether the watched record has outlived its allowance at NowMs; if so the record is no
  // longer watched and File and Line name it.
  bool Expired(int64_t NowMs, std::string& File, int32_t& Line);

 private:
  void Watch();

  const int64_t FAllowanceMs;
  const TExpiredEvent FOnExpired;
  std::function<int64_t()> FClock;
  std::mutex FSection;
  std::condition_variable FChanged;
  bool FWatching = false;  // guarded by FSection
  bool FEnding = false;    // guarded by FSection
  int64_t FStartedMs = 0;  // guarded by FSection
  std::string FFile;       // guarded by FSection
  int32_t FLine = 0;       // guarded by FSection
  std::thread FThread;     // started last, after every field above
};

}  // namespace kdb::slt
