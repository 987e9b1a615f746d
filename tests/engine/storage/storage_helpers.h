// Shared by the storage tests: raw file bytes on disk, little-endian byte builders, a write
// fault that can be armed for one file, decryption of engine file ranges for checking what
// landed on disk, and a child process killed at a chosen file operation.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/base/kdbcommon.h"
#include "engine/base/kdberror.h"
#include "platform/os/osfile.h"
#include "tests/engine/base/lock_helpers.h"

namespace kdb::testing {

using ByteVector = std::vector<uint8_t>;

inline ByteVector ReadDiskFile(const KString& Path) {
  auto file = os::TOSFile::Open(Path, {os::ooReadOnly});
  ByteVector bytes(static_cast<size_t>(file->Size()));
  if (!bytes.empty()) file->Read(0, bytes.data(), static_cast<int64_t>(bytes.size()));
  return bytes;
}

inline void WriteDiskFile(const KString& Path, const ByteVector& Bytes) {
  auto file = os::TOSFile::Open(Path, {os::ooCreate});
  if (!Bytes.empty()) file->Write(0, Bytes.data(), static_cast<int64_t>(Bytes.size()));
}

inline int32_t IntAt(const ByteVector& Bytes, size_t Offset) {
  uint32_t value = 0;
  for (size_t index = 0; index < 4; ++index)
    value |= static_cast<uint32_t>(Bytes.at(Offset + index)) << (8 * index);
  return static_cast<int32_t>(value);
}

inline void PutInt(ByteVector& Bytes, size_t Offset, int32_t Value) {
  for (size_t index = 0; index < 4; ++index)
    Bytes.at(Offset + index) = static_cast<uint8_t>(Value >> (8 * index));
}

inline void AppendInt(ByteVector& Bytes, int32_t Value) {
  for (int shift = 0; shift < 32; shift += 8) Bytes.push_back(static_cast<uint8_t>(Value >> shift));
}

inline void AppendDigest(ByteVector& Bytes, const TKDBDigest& Digest) {
  const TKDBBytes& data = Digest.ReadAsBytes();
  Bytes.insert(Bytes.end(), data.begin(), data.end());
}

// Bytes From .. From + Count - 1 decrypted as one cipher chain keyed by Password.
inline ByteVector Decrypted(const ByteVector& Bytes, size_t From, int32_t Count, const TKDBDigest& Password) {
  TKDBMemoryStream stream(-1);
  stream.Write(Bytes.data() + From, Count);
  stream.InitEncryption(Password);
  stream.WritePosition(0);
  stream.Decrypt(Count);
  const uint8_t* memory = stream.ReadMemory();
  return ByteVector(memory, memory + Count);
}

// Fails writes (or another operation) of files whose path ends with Suffix while armed; the
// injector is removed by the folder fixture's tear-down.
class FaultSwitch {
 public:
  FaultSwitch(KString Suffix, os::TOSOperation Operation = os::opWrite)
      : FSuffix(std::move(Suffix)), FOperation(Operation) {
    os::SetFaultInjector([this](os::TOSOperation operation, KStringView path) {
      if (!Armed || operation != FOperation) return 0;
      if (path.size() < FSuffix.size() || path.substr(path.size() - FSuffix.size()) != FSuffix) return 0;
      if (Skip > 0) {
        --Skip;
        return 0;
      }
      if (Times == 0) return 0;
      if (Times > 0) --Times;
      ++Hits;
      return EIO;
    });
  }
  ~FaultSwitch() { os::SetFaultInjector(nullptr); }
  FaultSwitch(const FaultSwitch&) = delete;
  FaultSwitch& operator=(const FaultSwitch&) = delete;

  bool Armed = false;
  int32_t Skip = 0;    // matching calls let through before the first failure
  int32_t Times = -1;  // failures still to give; -1 for no limit
  int32_t Hits = 0;

 private:
  KString FSuffix;
  os::TOSOperation FOperation;
};

// Runs Work in a forked child that kills itself with SIGKILL just before its Step-th operation
// of the OS layer (counted from 0; the fault hook sees every one, or those Counted accepts).
// Answers True when the child was killed, False when Work ended first; a child that failed
// otherwise fails the test. Fork only while the test process runs no thread of its own.
using TCountedCall = std::function<bool(os::TOSOperation Operation, KStringView Path)>;
inline bool RunKilledAt(int32_t Step, const std::function<void()>& Work, const TCountedCall& Counted = {}) {
  pid_t child = ::fork();
  if (child < 0) {
    ADD_FAILURE() << "fork failed: " << std::strerror(errno);
    return false;
  }
  if (child == 0) {
    int32_t operations = 0;
    os::SetFaultInjector([&](os::TOSOperation Operation, KStringView Path) {
      if (Counted && !Counted(Operation, Path)) return 0;
      if (operations++ == Step) ::raise(SIGKILL);
      return 0;
    });
    int status = 0;
    try {
      Work();
    } catch (...) {
      status = 3;
    }
    ::_exit(status);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child) {
    ADD_FAILURE() << "waitpid failed: " << std::strerror(errno);
    return false;
  }
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return true;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the child failed before step " << Step << " (status " << status << ")";
  return false;
}

}  // namespace kdb::testing
