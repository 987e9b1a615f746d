// The default application exception handler.
#include "platform/rtl/exceptionhook.h"

#include <cstdio>

#include "platform/rtl/sysutils.h"

namespace kdb {

namespace {
// The cast also matches types derived from EAbort, which print nothing. The hook starts with this
// function, and the reset assigns it again, dropping whatever was set.
void DefaultHandleException(const std::exception& error) {
  if (dynamic_cast<const EAbort*>(&error)) return;
  std::fprintf(stderr, "%s\n", error.what());
}
}  // namespace

std::function<void(const std::exception& error)> HandleException = DefaultHandleException;

void ResetHandleException() {
  HandleException = DefaultHandleException;
}

}  // namespace kdb
