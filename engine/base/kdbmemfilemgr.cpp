// Memory files: chunked storage (past the first few chunks, cut from reused slabs), growth that
// zeroes only the bytes no write covers, and transfers that touch each chunk once. Spill files:
// the same under a shared budget, moved to disk whole (copied once) by the write that would pass
// it.
#include "engine/base/kdbmemfilemgr.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "engine/base/kdberror.h"
#include "engine/base/kdbstring.h"

namespace kdb {

TKDBMemoryFile::TKDBMemoryFile(TKDBFileManager* Owner, KStringView AFileName, TKDBFileOptions AOptions)
    : TKDBFile(Owner, AFileName, AOptions) {}

TKDBMemoryFile::~TKDBMemoryFile() {
  FreeChunks();
}

int64_t TKDBMemoryFile::ReadTotalBufferSize() {
  TKDBSectionGuard guard(FFileSection);
  return FTotalBufferSize;
}

// Works one way for a positive Size: chunks are added until there are enough, and a Size below
// what is held frees nothing. Chunks go back when Size is 0 or less, so a file cut to one byte
// keeps its buffers while one cut to zero gives them up.
void TKDBMemoryFile::SetCapacity(int64_t Size) {
  if (Size <= 0) {
    FreeChunks();
    return;
  }
  // Rounds up to whole chunks: 16384 bytes need 1, 16385 need 2.
  int64_t chunks = (Size + ChunkSize - 1) / ChunkSize;
  // Not zero-filled: the growth that makes a byte part of the file writes or zeroes it.
  while (static_cast<int64_t>(FChunks.size()) < chunks) {
    // Ordered so that a failure leaves the invariants standing: a single is kept only once
    // listed, and a slab taken may keep room for chunks not made yet.
    const size_t index = FChunks.size();
    const size_t perSlab = static_cast<size_t>(ChunksPerSlab);
    if (index < perSlab) {
      // Room in the list is made before the chunk exists, so the push_back into FSingles cannot
      // fail after FChunks already points at the chunk.
      FSingles.reserve(perSlab);
      std::unique_ptr<uint8_t[]> chunk(new uint8_t[ChunkSize]);
      FChunks.push_back(chunk.get());
      FSingles.push_back(std::move(chunk));
    } else {
      // The first ChunksPerSlab chunks are singles, so slab numbering starts after them. With 4
      // chunks to a slab, chunk 9 would be (9 - 4) / 4 = slab 1, at position (9 - 4) % 4 = 1.
      const size_t slab = (index - perSlab) / perSlab;
      // A new slab is taken when a chunk is the first of its slab. If the push_back below fails,
      // the slab stays listed and the next call cuts the same chunk from it.
      if (slab == FSlabs.size()) FSlabs.push_back(ProcessSlabCache().Take());
      FChunks.push_back(reinterpret_cast<uint8_t*>(FSlabs[slab].get()) +
                        (index - perSlab) % perSlab * ChunkSize);
    }
    FTotalBufferSize += ChunkSize;
  }
}

// The borrowed pointers in FChunks go before the memory they point into. FFileSize is left alone,
// so a caller has to set it to 0 itself.
void TKDBMemoryFile::FreeChunks() noexcept {
  FChunks.clear();
  FSingles.clear();
  for (TKDBSlabCache::TSlab& slab : FSlabs) ProcessSlabCache().Give(std::move(slab));
  FSlabs.clear();
  FTotalBufferSize = 0;
}

void TKDBMemoryFile::ReleaseBuffers() {
  FFileSize = 0;
  SetCapacity(0);
}

void TKDBMemoryFile::ZeroRange(int64_t From, int64_t To) {
  while (From < To) {
    size_t chunk = static_cast<size_t>(From / ChunkSize);
    int64_t inChunk = From % ChunkSize;
    // Stops at the chunk's end: from 16000 to 20000 zeroes 384 bytes in chunk 0, then 3616 in
    // chunk 1.
    int64_t piece = std::min<int64_t>(To - From, ChunkSize - inChunk);
    std::memset(FChunks[chunk] + inChunk, 0, static_cast<size_t>(piece));
    From += piece;
  }
}

int64_t TKDBMemoryFile::ReadFileSize() {
  TKDBSectionGuard guard(FFileSection);
  return FFileSize;
}

void TKDBMemoryFile::WriteFileSize(int64_t Value) {
  TKDBSectionGuard guard(FFileSection);
  if (Value < 0) throw ERangeError(std::string_view("A file size cannot be negative"));
  // Capacity comes before the size changes, so a failed allocation leaves FFileSize covered by the
  // chunks that exist.
  SetCapacity(Value);
  if (Value > FFileSize) ZeroRange(FFileSize, Value);
  FFileSize = Value;
}

std::unique_ptr<TKDBFileStream> TKDBMemoryFile::CreateNew() {
  TKDBSectionGuard guard(FFileSection);
  FFileSize = 0;
  SetCapacity(0);
  return TKDBFile::CreateNew();
}

int32_t TKDBMemoryFile::Read(int64_t Offset, int32_t Count, void* Buffer) {
  TKDBSectionGuard guard(FFileSection);
  // An offset equal to the size passes this test and then reads 0 bytes, because the total below
  // comes out as 0.
  if (Offset < 0 || Offset > FFileSize || Count <= 0) return 0;
  int32_t total = static_cast<int32_t>(std::min<int64_t>(Count, FFileSize - Offset));
  auto* target = static_cast<uint8_t*>(Buffer);
  int32_t done = 0;
  while (done < total) {
    size_t chunk = static_cast<size_t>((Offset + done) / ChunkSize);
    int32_t inChunk = static_cast<int32_t>((Offset + done) % ChunkSize);
    int32_t piece = std::min(total - done, ChunkSize - inChunk);
    std::memcpy(target + done, FChunks[chunk] + inChunk, static_cast<size_t>(piece));
    done += piece;
  }
  return total;
}

int32_t TKDBMemoryFile::Write(int64_t Offset, int32_t Count, const void* Buffer) {
  TKDBSectionGuard guard(FFileSection);
  if (Count <= 0) return Count;
  // Compared by subtraction, because Offset + Count could itself overflow.
  if (Offset < 0 || Offset > INT64_MAX - Count) return -1;
  int64_t end = Offset + Count;
  // A write inside the file skips this block. With a size of 100, writing 50 bytes at 300 zeroes
  // 100 to 299, sets the size to 350 and then copies into 300 to 349.
  if (end > FFileSize) {
    SetCapacity(end);
    // Only the gap between the old end and the write is zeroed: the rest is written over.
    if (Offset > FFileSize) ZeroRange(FFileSize, Offset);
    FFileSize = end;
  }
  const auto* source = static_cast<const uint8_t*>(Buffer);
  int32_t done = 0;
  while (done < Count) {
    size_t chunk = static_cast<size_t>((Offset + done) / ChunkSize);
    int32_t inChunk = static_cast<int32_t>((Offset + done) % ChunkSize);
    int32_t piece = std::min(Count - done, ChunkSize - inChunk);
    std::memcpy(FChunks[chunk] + inChunk, source + done, static_cast<size_t>(piece));
    done += piece;
  }
  return Count;
}

std::unique_ptr<TKDBFile> TKDBMemoryFileManager::CreateFileObject(KStringView FileName,
                                                                  TKDBFileOptions Options) {
  return std::make_unique<TKDBMemoryFile>(this, FileName, Options);
}

// ---- Spill files ------------------------------------------------------------------------------

namespace {

// Chunks enough for Size bytes, as the memory file allocates them.
int64_t ChunkBytesFor(int64_t Size) {
  if (Size <= 0) return 0;
  return (Size + TKDBMemoryFile::ChunkSize - 1) / TKDBMemoryFile::ChunkSize * TKDBMemoryFile::ChunkSize;
}

// The copy to disk moves this many bytes per transfer.
constexpr int32_t SpillCopySize = 65536;

}  // namespace

TKDBSpillFile::TKDBSpillFile(TKDBSpillFileManager* Owner, KStringView AFileName, TKDBFileOptions AOptions)
    : TKDBMemoryFile(Owner, AFileName, AOptions), FSpillManager(Owner) {}

TKDBSpillFile::~TKDBSpillFile() {
  Clear();
}

// Works in either state: in memory there is no stream to reset, and once spilled the buffers are
// empty and FReserved is 0. FReserved is zeroed right after the release so that the same bytes are
// not given back twice.
void TKDBSpillFile::Clear() noexcept {
  ReleaseBuffers();
  FSpillManager->Release(FReserved);
  FReserved = 0;
  // The disk copy is temporary: closing its one stream removes it.
  try {
    FSpilled.reset();
  } catch (...) {
  }
}

bool TKDBSpillFile::ReadSpilled() {
  TKDBSectionGuard guard(FFileSection);
  return FSpilled != nullptr;
}

// Callers must test FSpilled again afterwards, since this call may have moved the file to disk.
void TKDBSpillFile::MakeRoom(int64_t Size) {
  if (FSpilled != nullptr) return;
  // Only the shortfall is asked for. With 16384 reserved, a Size of 40000 needs three chunks,
  // 49152 bytes, so 32768 more are taken.
  const int64_t needed = ChunkBytesFor(Size) - FReserved;
  if (needed <= 0) return;
  if (FSpillManager->Reserve(needed)) {
    FReserved += needed;
    return;
  }
  Spill();
}

void TKDBSpillFile::Spill() {
  // Spill runs before the growth that caused it, so this is the old size; the caller then applies
  // its write or size change to the disk copy. The call enters FFileSection again while it is
  // held, so the section must allow nested entry by one thread.
  const int64_t size = TKDBMemoryFile::ReadFileSize();
  TKDBFileManager& target = FSpillManager->ReadSpillTo();
  std::unique_ptr<TKDBFileStream> stream =
      target.CreateFile(ReadFileName(), TKDBFileOptions{foExclusive, foTemporary});
  // At least one byte, so the buffer is not empty for an empty file. A file of 100000 bytes is
  // copied as 65536 and then 34464.
  std::vector<uint8_t> piece(static_cast<size_t>(std::min<int64_t>(std::max<int64_t>(size, 1), SpillCopySize)));
  for (int64_t offset = 0; offset < size;) {
    const int32_t count = static_cast<int32_t>(std::min<int64_t>(size - offset, SpillCopySize));
    TKDBMemoryFile::Read(offset, count, piece.data());
    stream->Seek(offset, orBeginning);
    // A short write raises while the stream is still local: FSpilled stays null, and the chunks
    // and the reservation are untouched, so the file carries on in memory.
    if (stream->Write(piece.data(), count) != count)
      target.RaiseFileManagerError(FormatText(u"The file %s could not be written", {ReadFileName()}));
    offset += count;
  }
  if (stream->ReadSize() != size) stream->WriteSize(size);
  // Only now is the file on disk whole: the memory goes last.
  FSpilled = std::move(stream);
  ReleaseBuffers();
  // The whole reservation goes back, which lets the manager's other files grow into it.
  FSpillManager->Release(FReserved);
  FReserved = 0;
  FSpillManager->CountSpill();
}

int64_t TKDBSpillFile::ReadFileSize() {
  TKDBSectionGuard guard(FFileSection);
  if (FSpilled != nullptr) return FSpilled->ReadSize();
  return TKDBMemoryFile::ReadFileSize();
}

void TKDBSpillFile::WriteFileSize(int64_t Value) {
  TKDBSectionGuard guard(FFileSection);
  if (Value < 0) throw ERangeError(std::string_view("A file size cannot be negative"));
  MakeRoom(Value);
  if (FSpilled != nullptr) {
    FSpilled->WriteSize(Value);
    return;
  }
  TKDBMemoryFile::WriteFileSize(Value);
}

std::unique_ptr<TKDBFileStream> TKDBSpillFile::CreateNew() {
  TKDBSectionGuard guard(FFileSection);
  // The base call empties only the memory, so the disk copy and the reservation have to be dropped
  // here first.
  Clear();
  FCreated = true;
  return TKDBMemoryFile::CreateNew();
}

std::unique_ptr<TKDBFileStream> TKDBSpillFile::Open() {
  TKDBSectionGuard guard(FFileSection);
  // Delete resets FCreated, so a deleted file is refused here until CreateNew runs again.
  if (!FCreated) FSpillManager->RaiseFileNotFoundError(ReadFileName());
  return TKDBMemoryFile::Open();
}

int32_t TKDBSpillFile::Read(int64_t Offset, int32_t Count, void* Buffer) {
  TKDBSectionGuard guard(FFileSection);
  if (FSpilled == nullptr) return TKDBMemoryFile::Read(Offset, Count, Buffer);
  if (Offset < 0 || Count <= 0) return 0;
  // All users share the one disk stream and its position, so the seek and the transfer must stay
  // together under FFileSection.
  FSpilled->Seek(Offset, orBeginning);
  return FSpilled->Read(Buffer, Count);
}

int32_t TKDBSpillFile::Write(int64_t Offset, int32_t Count, const void* Buffer) {
  TKDBSectionGuard guard(FFileSection);
  if (Count <= 0) return Count;
  if (Offset < 0 || Offset > INT64_MAX - Count) return -1;
  // Reserves for the end of the write, not its length; a write within chunks already reserved
  // takes nothing more.
  MakeRoom(Offset + Count);
  if (FSpilled == nullptr) return TKDBMemoryFile::Write(Offset, Count, Buffer);
  FSpilled->Seek(Offset, orBeginning);
  return FSpilled->Write(Buffer, Count);
}

void TKDBSpillFile::Rename(KStringView NewFileName) {
  TKDBSectionGuard guard(FFileSection);
  if (FSpilled != nullptr)
    FSpillManager->RaiseRenameFileError(ReadFileName(), KString(NewFileName), u"The file was moved to disk");
  TKDBMemoryFile::Rename(NewFileName);
}

void TKDBSpillFile::Delete() {
  TKDBSectionGuard guard(FFileSection);
  Clear();
  FCreated = false;
}

// A negative budget becomes 0, so the first growth of a file past zero bytes spills it.
TKDBSpillFileManager::TKDBSpillFileManager(TKDBFileManager* SpillTo, int64_t Budget)
    : FSpillTo(SpillTo), FBudget(std::max<int64_t>(Budget, 0)) {}

TKDBSpillFileManager::~TKDBSpillFileManager() {
  try {
    // Done here because each file's Clear calls Release, which needs this class's counter and
    // section still alive.
    Reset();
  } catch (...) {
    // The files are freed by the base whatever failed while closing them.
  }
}

int64_t TKDBSpillFileManager::ReadMemoryUsed() {
  TKDBSectionGuard guard(FBudgetSection);
  return FMemoryUsed;
}

int32_t TKDBSpillFileManager::ReadSpillCount() {
  TKDBSectionGuard guard(FBudgetSection);
  return FSpillCount;
}

bool TKDBSpillFileManager::Reserve(int64_t Bytes) {
  TKDBSectionGuard guard(FBudgetSection);
  // All or nothing, and an exact fit passes: with a budget of 65536 and 49152 used, 16384 is
  // granted and 32768 refused. FBudgetSection is entered while a file's FFileSection is held, so
  // code under it must not enter a file's section.
  if (Bytes > FBudget - FMemoryUsed) return false;
  FMemoryUsed += Bytes;
  return true;
}

// Bytes must be what Reserve granted and has not been released yet; nothing here checks it.
void TKDBSpillFileManager::Release(int64_t Bytes) {
  TKDBSectionGuard guard(FBudgetSection);
  FMemoryUsed -= Bytes;
}

void TKDBSpillFileManager::CountSpill() {
  TKDBSectionGuard guard(FBudgetSection);
  ++FSpillCount;
}

std::unique_ptr<TKDBFile> TKDBSpillFileManager::CreateFileObject(KStringView FileName, TKDBFileOptions Options) {
  return std::make_unique<TKDBSpillFile>(this, FileName, Options);
}

}  // namespace kdb
