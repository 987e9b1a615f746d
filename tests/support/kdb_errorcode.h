// The engine error code an action raises: what the engine's tests ask of nearly every failing
// call.
#pragma once

#include "engine/base/kdberror.h"
#include "tests/support/errorcode.h"

namespace kdb::testing {

// The engine error code an action raises, 0 when it raises none; Message receives its text.
inline int32_t ErrorCodeOf(const std::function<void()>& Action, KString* Message = nullptr) {
  return testing_support::ErrorCodeRaisedAs<EKDBException>(Action, Message);
}

}  // namespace kdb::testing
