// The connection to the scoreboard controller as the core sees it: one batch of bytes per
// connection (connect, write, disconnect). The TCP client behind it lives outside the core, so
// tests put a recording fake in its place.
#pragma once

#include <cstdint>
#include <string>

#include "platform/rtl/rtltypes.h"

namespace tidewell {

class IScoreboardLink {
 public:
  virtual ~IScoreboardLink() = default;

  // Where the next connection goes; a change takes effect at the next Connect.
  virtual kdb::KString ReadHost() const = 0;
  virtual void WriteHost(const kdb::KString& Host) = 0;
  virtual int32_t ReadPort() const = 0;
  virtual void WritePort(int32_t Port) = 0;

  virtual bool Connected() const = 0;
  // Raises an exception derived from kdb::Exception when the controller cannot be reached.
  virtual void Connect() = 0;
  // Writes Bytes whole; raises on failure.
  virtual void Write(const std::string& Bytes) = 0;
  // Never raises; does nothing when not connected.
  virtual void Disconnect() = 0;
};

}  // namespace tidewell
