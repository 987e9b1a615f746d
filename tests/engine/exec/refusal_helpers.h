// What an action refuses with: the engine error's code, line, column and message in one line
// that a failing expectation prints as is.
#pragma once

#include <functional>
#include <string>

#include "engine/base/kdberror.h"
#include "engine/base/kdbstring.h"

namespace kdb::testing {

// "code@line:column message" of the engine error Action raises; "none" without one, and the
// text of any other exception after "foreign: ".
inline std::string Refusal(const std::function<void()>& Action) {
  try {
    Action();
  } catch (const EKDBException& E) {
    return std::to_string(E.ErrorCode()) + "@" + std::to_string(E.ErrorLine()) + ":" +
           std::to_string(E.ErrorColumn()) + " " + ToUtf8(E.ErrorMsg());
  } catch (const std::exception& E) {
    return std::string("foreign: ") + E.what();
  }
  return "none";
}

}  // namespace kdb::testing
