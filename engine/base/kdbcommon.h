// Roots and helpers every engine class uses: the base object, the abort exception, the
// release helper and the growth and counter rules of arrays and identifiers.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/base/kdbtype.h"

namespace kdb {

// Root of every engine class. Engine objects have identity: no copies.
class TKDBBaseObject {
 public:
  TKDBBaseObject() = default;
  TKDBBaseObject(const TKDBBaseObject&) = delete;
  TKDBBaseObject& operator=(const TKDBBaseObject&) = delete;
  virtual ~TKDBBaseObject() = default;
};

// Abandons an operation; carries a message but no code. The dataset components turn it into
// a silent abort.
class EKDBAbortException : public Exception {
 public:
  using Exception::Exception;
};

// Clears the reference first, then frees what it held; nothing when already null.
template <typename T>
void FreeAndNilObject(T*& ref) {
  T* held = ref;
  ref = nullptr;
  delete held;
}

template <typename T>
void FreeAndNilObject(std::unique_ptr<T>& ref) {
  std::unique_ptr<T> held = std::move(ref);
  held.reset();
}

// Value when it is a multiple of Multiple, else the next multiple above (Multiple > 0).
int32_t RoundUpToMultiple(int32_t Value, int32_t Multiple);

// Counter + Increment, except that 2147483647 steps to Increment; returns the new value.
int32_t IncrementWithWrap(int32_t& Counter, int32_t Increment);

}  // namespace kdb
