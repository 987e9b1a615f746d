// A zeroed buffer for one field read or write: the usual sizes lie on the stack, sparing the
// heap a block per field per record; a larger one takes the heap.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <vector>

namespace kdb {

// Count zeroed elements of T; Local of them fit on the stack.
template <class T, size_t Local>
class TZeroedBuffer {
 public:
  explicit TZeroedBuffer(size_t Count) {
    if (Count > FLocal.size()) FLarge.resize(Count);
    FData = Count > FLocal.size() ? FLarge.data() : FLocal.data();
    std::fill_n(FData, Count, T{});
  }
  TZeroedBuffer(const TZeroedBuffer&) = delete;
  TZeroedBuffer& operator=(const TZeroedBuffer&) = delete;
  T* Data() { return FData; }

 private:
  std::array<T, Local> FLocal;
  std::vector<T> FLarge;
  T* FData;  // borrowed: FLocal or FLarge
};

}  // namespace kdb
