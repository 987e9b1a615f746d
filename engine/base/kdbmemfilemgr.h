// Engine files kept entirely in memory, in fixed chunks of 16,384 bytes so that a file grows
// without moving its bytes. A file past a few chunks cuts the rest from slabs of the process's
// slab cache, which keeps them when the file is freed: a result made again at each execution
// writes into memory the last one faulted in, instead of fresh pages. A memory file lives in its
// manager's registry from its creation until it is deleted or the manager is reset, whether or
// not anybody has it open.
// Spill files are memory files under a byte budget shared by their manager: past it a file moves
// to a file of the same name in another manager (on disk) and is read and written there.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/base/kdbcommon_slab.h"
#include "engine/base/kdbfilemgr.h"

namespace kdb {

// Invariants: the chunks hold FTotalBufferSize bytes, a multiple of ChunkSize, at least
// FFileSize. Chunk i lies in FSingles[i] for i < ChunksPerSlab (a small file holds no more than
// its chunks), else in slab (i - ChunksPerSlab) / ChunksPerSlab of FSlabs; the last slab may have
// room for chunks not made yet (up to three chunks' bytes held beyond FTotalBufferSize, which is
// what a spill budget counts). Bytes at or beyond FFileSize hold anything (chunks are not zeroed
// when made); a growth zeroes the bytes it adds that no write covers, so growing a file (by a
// size change or a write past its end) always shows zeros, never bytes it held before it was cut.
// Guards: the size, the chunks and every transfer are guarded by FFileSection.
class TKDBMemoryFile : public TKDBFile {
 public:
  static constexpr int32_t ChunkSize = 16384;
  static constexpr int32_t ChunksPerSlab = static_cast<int32_t>(TKDBSlabCache::SlabBytes / ChunkSize);
  static_assert(TKDBSlabCache::SlabBytes % ChunkSize == 0, "a slab holds whole chunks");

  TKDBMemoryFile(TKDBFileManager* Owner, KStringView AFileName, TKDBFileOptions AOptions);
  // Gives the slabs back to the slab cache.
  ~TKDBMemoryFile() override;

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

 protected:
  // Frees every chunk: the file is empty afterwards. The caller holds FFileSection.
  void ReleaseBuffers();

 private:
  // Grows the chunks to hold Size bytes, their bytes left as they come; Size 0 frees them all.
  void SetCapacity(int64_t Size);
  void FreeChunks() noexcept;
  // Zeroes the bytes from From up to To (both within the chunks).
  void ZeroRange(int64_t From, int64_t To);

  int64_t FFileSize = 0;                             // guarded by FFileSection
  std::vector<uint8_t*> FChunks;                     // guarded by FFileSection; borrowed from below
  std::vector<std::unique_ptr<uint8_t[]>> FSingles;  // guarded by FFileSection
  std::vector<TKDBSlabCache::TSlab> FSlabs;          // guarded by FFileSection; from ProcessSlabCache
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

class TKDBSpillFileManager;

// A memory file that moves to disk when its manager's budget cannot hold its next growth.
//
// States: in memory (FSpilled null; its chunks are counted in the manager's budget) -> Spill ->
// spilled (FSpilled is the only stream on the file of the same name in the spill storage,
// opened exclusive and temporary, so it goes when this file is deleted or freed; no chunk is
// held). CreateNew brings a spilled file back to memory, empty. Locks, session counts and row
// locks stay the in-process ones of TKDBFile in both states: the files are their owner's alone.
// Guards: FSpilled and the budget taken by this file are guarded by FFileSection.
class TKDBSpillFile final : public TKDBMemoryFile {
 public:
  TKDBSpillFile(TKDBSpillFileManager* Owner, KStringView AFileName, TKDBFileOptions AOptions);
  // Gives the budget back and drops the disk copy, without raising.
  ~TKDBSpillFile() override;

  bool ReadSpilled();
  int64_t ReadFileSize() override;
  void WriteFileSize(int64_t Value) override;
  std::unique_ptr<TKDBFileStream> CreateNew() override;
  // A name never created here does not exist (the manager asks the storage only for its own).
  std::unique_ptr<TKDBFileStream> Open() override;
  using TKDBMemoryFile::Read;
  using TKDBMemoryFile::Write;
  int32_t Read(int64_t Offset, int32_t Count, void* Buffer) override;
  int32_t Write(int64_t Offset, int32_t Count, const void* Buffer) override;
  // A spilled file keeps its name: its disk copy is open for good.
  void Rename(KStringView NewFileName) override;
  void Delete() override;

 private:
  // Takes the budget for chunks enough for Size bytes, or moves the file to disk when the budget
  // cannot hold them. The caller holds FFileSection.
  void MakeRoom(int64_t Size);
  // Copies the bytes to the spill storage and frees the chunks. The caller holds FFileSection.
  void Spill();
  // Back to an empty file in memory. The caller holds FFileSection.
  void Clear() noexcept;

  TKDBSpillFileManager* FSpillManager;       // the owner; borrowed
  std::unique_ptr<TKDBFileStream> FSpilled;  // guarded by FFileSection
  int64_t FReserved = 0;                     // guarded by FFileSection: bytes of the budget taken
  bool FCreated = false;                     // guarded by FFileSection
};

// The files of one owner (a query's result table) in memory while together they hold at most
// Budget bytes; a file whose growth would pass the budget moves to SpillTo under its own name.
// Names follow SpillTo's rules (VirtualOnly, case, size limits), so that a file's name is the one
// it takes there; access is exclusive (locks in process). The manager must be Initialized after
// it is made, and outlive every stream on its files.
class TKDBSpillFileManager : public TKDBFileManager {
 public:
  // SpillTo is borrowed and outlives this manager. A negative Budget holds nothing in memory.
  TKDBSpillFileManager(TKDBFileManager* SpillTo, int64_t Budget);
  // Frees the files (their disk copies go with them), failures swallowed.
  ~TKDBSpillFileManager() override;

  int64_t ReadBudget() const { return FBudget; }
  // Bytes of chunks the files hold now.
  int64_t ReadMemoryUsed();
  // Files that moved to disk since the manager was made.
  int32_t ReadSpillCount();
  TKDBFileManager& ReadSpillTo() const { return *FSpillTo; }

  bool GetExclusiveFileAccess() override { return true; }
  bool GetVirtualOnly() override { return FSpillTo->ReadVirtualOnly(); }
  bool GetCaseInsensitive() override { return FSpillTo->ReadCaseInsensitive(); }
  int64_t GetMaximumLockedFileSize() override { return FSpillTo->ReadMaximumLockedFileSize(); }
  int64_t GetMaximumFileSize() override { return FSpillTo->ReadMaximumFileSize(); }
  std::unique_ptr<TKDBFile> CreateFileObject(KStringView FileName, TKDBFileOptions Options) override;

 private:
  friend class TKDBSpillFile;
  // Takes Bytes of the budget; False (nothing taken) when it cannot hold them.
  bool Reserve(int64_t Bytes);
  void Release(int64_t Bytes);
  void CountSpill();

  TKDBFileManager* FSpillTo;  // borrowed
  int64_t FBudget;
  int64_t FMemoryUsed = 0;   // guarded by FBudgetSection
  int32_t FSpillCount = 0;   // guarded by FBudgetSection
  TKDBCriticalSection FBudgetSection;
};

}  // namespace kdb
