// The error code an action raises, for tests that check which failure a call reports: one
// routine for every error class that carries a code (the engine's EKDBException, the OS layer's
// EOSError).
#pragma once

#include <cstdint>
#include <functional>

#include "platform/rtl/rtltypes.h"

namespace testing_support {

// The code of the TError an action raises, 0 when it raises none; Message receives the error's
// text (an engine error's text without its "Kelvra Error #" prefix). Other exceptions pass.
template <typename TError>
int32_t ErrorCodeRaisedAs(const std::function<void()>& Action, kdb::KString* Message = nullptr) {
  try {
    Action();
  } catch (const TError& e) {
    if (Message != nullptr) {
      if constexpr (requires { e.ErrorMsg(); })
        *Message = e.ErrorMsg();
      else
        *Message = e.Message();
    }
    return static_cast<int32_t>(e.ErrorCode());
  }
  return 0;
}

}  // namespace testing_support
