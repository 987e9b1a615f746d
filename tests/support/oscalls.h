// Counting what a piece of work asks of the operating system, through the OS layer's fault
// hook (which it answers with "go ahead"): how many reads, writes, locks and so on, not how
// long they took. One counter at a time, as the hook is one per process.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "platform/os/osfile.h"

namespace testing_support {

class OSCallCount {
 public:
  OSCallCount() {
    kdb::os::SetFaultInjector([this](kdb::os::TOSOperation Operation, kdb::KStringView) {
      ++FCounts[Operation];
      return 0;
    });
  }
  ~OSCallCount() { kdb::os::SetFaultInjector(nullptr); }
  OSCallCount(const OSCallCount&) = delete;
  OSCallCount& operator=(const OSCallCount&) = delete;

  int32_t operator[](kdb::os::TOSOperation Operation) const {
    auto found = FCounts.find(Operation);
    return found == FCounts.end() ? 0 : found->second;
  }
  int32_t Total() const {
    int32_t total = 0;
    for (const auto& [operation, count] : FCounts) total += count;
    return total;
  }
  // "read 17, lock 16, ..." for a failure message.
  std::string Text() const {
    static const char* const Names[] = {"open",  "read",  "write",       "size",     "set size",
                                        "flush", "lock",  "unlock",      "rename",   "delete",
                                        "mkdir", "rmdir", "sync folder", "exchange", "map"};
    std::string text;
    for (const auto& [operation, count] : FCounts) {
      if (!text.empty()) text += ", ";
      size_t index = static_cast<size_t>(operation);
      text += (index < std::size(Names) ? Names[index] : "?");
      text += " " + std::to_string(count);
    }
    return text;
  }

 private:
  std::map<kdb::os::TOSOperation, int32_t> FCounts;
};

}  // namespace testing_support
