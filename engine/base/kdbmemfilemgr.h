// Engine files kept entirely in memory, in fixed chunks of 16,384 bytes so that a file grows
// without moving its bytes. A memory file lives in its manager's registry from its creation
// until it is deleted or the manager is reset, whether or not anybody has it open.
#pragma once

#include <memory>
#include <vector>

#include "engine/base/kdbfilemgr.h"

namespace kdb {

// Invariants: the chunks hold FTotalBufferSize bytes, a multiple of ChunkSize, at least
// FFileSize; every byte at or beyond FFileSize is zero, so growing a file (by a size change or a
// write past its end) always shows zeros, never bytes it held before it was cut.
// Guards: the size, the chunks and every transfer are guarded by FFileSection.
class TKDBMemoryFile : public TKDBFile {
 public:
  static constexpr int32_t ChunkSize = 16384;

  TKDBMemoryFile(TKDBFileManager* Owner, KStringView AFileName, TKDBFileOptions AOptions);
  ~TKDBMemoryFile() override = default;

  int64_t ReadTotalBufferSize();

  int64_t ReadFileSize() override;
  void WriteFileSize(int64_t Value) override;
  // Always 0: memory files keep no times.
  int64_t ReadFileCreated() override { return 0; }
  int64_t ReadFileModified() override { return 0; }
  // Empties the file, then counts a user.
  std::unique_ptr<TKDBFileStream> CreateNew() override;
  using TKDBFile::Read;
  using TKDBFile::Write;
  // Reads stop at the end of the file; a negative offset reads nothing.
  int32_t Read(int64_t Offset, int32_t Count, void* Buffer) override;
  // Count <= 0 answers Count and changes nothing; a negative offset is refused (-1).
  int32_t Write(int64_t Offset, int32_t Count, const void* Buffer) override;

 private:
  // Grows the chunks to hold Size bytes; Size 0 frees them all.
  void SetCapacity(int64_t Size);
  // Zeroes the bytes from From up to To (both within the chunks).
  void ZeroRange(int64_t From, int64_t To);

  int64_t FFileSize = 0;                             // guarded by FFileSection
  std::vector<std::unique_ptr<uint8_t[]>> FBuffers;  // guarded by FFileSection
  int64_t FTotalBufferSize = 0;                      // guarded by FFileSection
};

// Memory files: exclusive access, names only (an unregistered name does not exist), names
// compared without regard to case; paths always exist.
class TKDBMemoryFileManager : public TKDBFileManager {
 public:
  TKDBMemoryFileManager() = default;
  ~TKDBMemoryFileManager() override = default;

  std::unique_ptr<TKDBFile> CreateFileObject(KStringView FileName, TKDBFileOptions Options) override;
};

}  // namespace kdb
