// Growth and counter rules shared by every engine collection and identifier.
#include "engine/base/kdbcommon.h"

#include <climits>

namespace kdb {

int32_t RoundUpToMultiple(int32_t Value, int32_t Multiple) {
  if (Multiple <= 0) throw EInvalidArgument(std::string_view("RoundUpToMultiple needs a positive multiple"));
  int32_t remainder = Value % Multiple;
  if (remainder == 0) return Value;
  int64_t rounded = (static_cast<int64_t>(Value / Multiple) + 1) * Multiple;
  if (rounded > INT32_MAX) throw ERangeError(std::string_view("Capacity exceeds the largest integer"));
  return static_cast<int32_t>(rounded);
}

int32_t IncrementWithWrap(int32_t& Counter, int32_t Increment) {
  if (Counter == INT32_MAX)
    Counter = Increment;
  else
    Counter = static_cast<int32_t>(static_cast<int64_t>(Counter) + Increment);
  return Counter;
}

}  // namespace kdb
