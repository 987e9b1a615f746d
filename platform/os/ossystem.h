// System facts and services of the operating system: clocks, the random source, process and
// thread ids, computer and user names, standard folders, error codes and texts, sleeping and
// loading external modules, and numbers no two processes draw alike. The clock and the random
// source are replaceable so that tests are deterministic; everything else reads the system each
// time it is asked.
#pragma once

#include <cstdint>

#include "platform/rtl/rtltypes.h"

namespace kdb::os {

// Time source. The default reads the system's real-time and monotonic clocks.
class TOSClock {
 public:
  virtual ~TOSClock() = default;
  // Milliseconds since 1970-01-01 UTC.
  virtual int64_t UnixTimeMs();
  // Seconds east of UTC of the local time zone at that moment.
  virtual int32_t UtcOffsetSeconds(int64_t unixTimeMs);
  // Milliseconds since an arbitrary start (system start), never going back.
  virtual uint64_t MonotonicMs();
  // The same clock read cheaply for checks made very often (once per row): it may trail a
  // MonotonicMs reading taken before it by up to CoarseLagMs. Unless a clock overrides them,
  // this is MonotonicMs itself with no lag, so a clock a test sets stays exact.
  virtual uint64_t CoarseMonotonicMs();
  virtual uint32_t CoarseLagMs();
};

// Borrowed: the current clock. SetClock(nullptr) restores the system clock; the caller keeps
// ownership of a clock it sets and keeps it alive while it is set.
TOSClock& Clock();
void SetClock(TOSClock* clock);

// Milliseconds since system start as a 32-bit counter that wraps.
uint32_t TickCount();
// TickCount from CoarseMonotonicMs, for "has the interval passed" checks only, and how far it
// may trail a TickCount read before it.
uint32_t CoarseTickCount();
uint32_t CoarseTickLag();

// Random source. The default is seeded from the system's entropy.
class TOSRandom {
 public:
  virtual ~TOSRandom() = default;
  virtual uint32_t Next() = 0;
};

TOSRandom& Random();  // borrowed, as for Clock
void SetRandom(TOSRandom* random);
// A number in 0..range-1 (range > 0).
uint32_t RandomBelow(uint32_t range);

// Ids of the process and of the calling thread.
int32_t ProcessID();
int32_t ThreadID();
// A number no other call returns, in this process or another, forked children included: a
// sequence started from the system's entropy (none when the fault hook refuses opEntropy or the
// system has none at hand) mixed with the monotonic clock and the process id. A forked child
// starts a sequence of its own at its first draw. Any thread; no lock.
uint64_t UniqueNumber();

// The host name (empty when it cannot be read) and the effective user's login name from the
// password database (empty when there is none).
KString ComputerName();
KString UserName();

// Folders, each ending with "/": $TMPDIR (default /tmp/), $HOME (default the password
// database's home folder), $XDG_DATA_HOME (default ~/.local/share/). The folders are not
// created.
KString TempDirectory();
KString HomeDirectory();
KString DataDirectory();
// Full path of the executable or library that holds this code.
KString ModuleFileName();
// Kernel release as major and minor, e.g. 6 and 1; zeros when unknown.
void SystemVersion(int32_t& major, int32_t& minor);

// The calling thread's last error (errno) and the system's text for an error code.
int LastError();
void SetLastError(int errorCode);
KString ErrorMessage(int errorCode);

void Sleep(uint32_t milliseconds);
// Gives up the processor to another ready thread.
void YieldThread();

// External modules. A handle is pointer-sized; 0 means none.
using TOSModuleHandle = uintptr_t;
// 0 when the module cannot be loaded; LastModuleError then tells why.
TOSModuleHandle LoadModule(KStringView fileName);
// Frees the module and clears handle; nothing for 0.
void FreeModule(TOSModuleHandle& handle);
// Address of the exported symbol; null when absent or handle is 0.
void* ModuleSymbol(TOSModuleHandle handle, KStringView name);
// The system's text for the calling thread's last failed LoadModule or ModuleSymbol.
KString LastModuleError();

}  // namespace kdb::os
