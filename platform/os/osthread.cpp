// Process and thread priorities through getpriority/setpriority (on Linux a thread id names a
// thread there), and the monotonic wait clock.
#include "platform/os/osthread.h"

#include <sys/resource.h>
#include <time.h>

#include <cerrno>

namespace kdb::os {

uint64_t WaitClockNs() {
  struct timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000 + static_cast<uint64_t>(now.tv_nsec);
}

int ReadProcessNice(int& nice) {
  // -1 is both a valid nice value and the failure result: only errno tells them apart.
  errno = 0;
  const int value = ::getpriority(PRIO_PROCESS, 0);
  if (errno != 0) return errno;
  nice = value;
  return 0;
}

int WriteThreadNice(int32_t threadId, int nice) {
  if (::setpriority(PRIO_PROCESS, static_cast<id_t>(threadId), nice) == 0) return 0;
  return errno;
}

}  // namespace kdb::os
