// Thread services of the operating system that the standard library does not give: the
// scheduling priority of the process and of one thread, and the clock every engine wait
// measures its time-out with (and the real time of work finer than a millisecond, a filter's
// activation). The wait clock is always the system's monotonic clock, never the replaceable one
// of ossystem.h: the waits it measures block in real time.
#pragma once

#include <cstdint>

namespace kdb::os {

// Nanoseconds since an arbitrary start, never going back; not replaceable by tests. Fine
// enough that a wait of n milliseconds measured with it never ends early.
uint64_t WaitClockNs();

// The process's nice value (-20..19, lower runs first); 0 or the errno when it cannot be read.
int ReadProcessNice(int& nice);
// Sets the nice value of one thread (a ThreadID); 0 or the errno of the failure.
int WriteThreadNice(int32_t threadId, int nice);

}  // namespace kdb::os
