// The application's exception handler: where failures go that no caller can take, such as
// those raised inside event handlers the program does not call itself. Settable, so that a
// program (or a test) can show, log or collect them.
#pragma once

#include <exception>
#include <functional>

namespace kdb {

// Default: writes the message to standard error and ignores EAbort (the silent abort).
extern std::function<void(const std::exception& error)> HandleException;

// Restores the default handler.
void ResetHandleException();

}  // namespace kdb
