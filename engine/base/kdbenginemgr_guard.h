// Scope guards for the engine manager's reader/writer locks, whose waits are all unlimited.
// Internal to the engine manager's sources.
#pragma once

#include "engine/base/kdbcommon_thread.h"

namespace kdb {

template <bool Writer>
class TKDBEngineLockGuard {
 public:
  explicit TKDBEngineLockGuard(TKDBReadWriteLock& Lock) : FLock(Lock) {
    if (Writer)
      FLock.EnterWrite(InfiniteWait);
    else
      FLock.EnterRead(InfiniteWait);
  }
  ~TKDBEngineLockGuard() {
    if (Writer)
      FLock.LeaveWrite();
    else
      FLock.LeaveRead();
  }
  TKDBEngineLockGuard(const TKDBEngineLockGuard&) = delete;
  TKDBEngineLockGuard& operator=(const TKDBEngineLockGuard&) = delete;

 private:
  TKDBReadWriteLock& FLock;
};

using TKDBEngineReadGuard = TKDBEngineLockGuard<false>;
using TKDBEngineWriteGuard = TKDBEngineLockGuard<true>;

}  // namespace kdb
