// A scoreboard controller on loopback for the program and window tests: it records the bytes
// of each connection, in order, as the scoreboard receives them.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "tests/platform/net/loopback.h"

namespace testing_support {

class TScoreboardListener {
 public:
  // port 0 picks a free port.
  explicit TScoreboardListener(uint16_t port = 0)
      : FServer(
            [this](loopback::TConnection& connection) {
              std::string bytes = connection.ReadAll();
              std::lock_guard lock(FMutex);
              FBatches.push_back(bytes);
            },
            port) {}
  uint16_t Port() const { return FServer.Port(); }
  std::vector<std::string> Batches() {
    std::lock_guard lock(FMutex);
    return FBatches;
  }
  // Runs the Qt event loop until count connections have ended.
  bool WaitForBatches(size_t count) {
    return loopback::ProcessEventsUntil([&] { return Batches().size() >= count; });
  }
  void Clear() {
    std::lock_guard lock(FMutex);
    FBatches.clear();
  }

 private:
  std::mutex FMutex;
  std::vector<std::string> FBatches;
  loopback::TTCPServer FServer;
};

}  // namespace testing_support
