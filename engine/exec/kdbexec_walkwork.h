// The work the walks of filters and cursors do, counted for whoever asks on the calling thread:
// tests pin with it that a walk reads its range and not the index, that a scan tests the rows of
// a range and not the table, that a filtered walk of stored rows looks at the rows kept alone, that a move reaches its row without stepping over the keys between.
// While nobody asks, a walk counts nothing and pays one look at a thread-local pointer a key.
#pragma once

#include <cstdint>

namespace kdb {

struct TKDBWalkWork {
  int64_t FilterKeys = 0;  // index keys the walks and scans of filters visited
  int64_t FilterRows = 0;  // rows the row scans of filters read
  int64_t CursorKeys = 0;  // keys the cursors looked at while moving through an index
  int64_t StoredRows = 0;  // stored rows a cursor's walk over its rows looked at
};

// The count open on this thread (borrowed from its TKDBWalkWorkCount), or null.
inline constinit thread_local TKDBWalkWork* CountedWalkWork = nullptr;

// Counts the walks of this thread into Work from construction to destruction; an inner count
// counts alone until it ends.
class TKDBWalkWorkCount {
 public:
  explicit TKDBWalkWorkCount(TKDBWalkWork& Work) : FOuter(CountedWalkWork) { CountedWalkWork = &Work; }
  ~TKDBWalkWorkCount() { CountedWalkWork = FOuter; }
  TKDBWalkWorkCount(const TKDBWalkWorkCount&) = delete;
  TKDBWalkWorkCount& operator=(const TKDBWalkWorkCount&) = delete;

 private:
  TKDBWalkWork* FOuter;
};

// Adds Count to Field of the count open on this thread, if any.
inline void CountWalkWork(int64_t TKDBWalkWork::*Field, int64_t Count = 1) {
  if (TKDBWalkWork* work = CountedWalkWork) [[unlikely]]
    work->*Field += Count;
}

}  // namespace kdb
