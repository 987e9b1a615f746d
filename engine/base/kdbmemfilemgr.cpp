// Memory files: chunked storage, size changes that keep the bytes beyond the size zero, and
// transfers that touch each chunk once.
#include "engine/base/kdbmemfilemgr.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace kdb {

TKDBMemoryFile::TKDBMemoryFile(TKDBFileManager* Owner, KStringView AFileName, TKDBFileOptions AOptions)
    : TKDBFile(Owner, AFileName, AOptions) {}

int64_t TKDBMemoryFile::ReadTotalBufferSize() {
  TKDBSectionGuard guard(FFileSection);
  return FTotalBufferSize;
}

void TKDBMemoryFile::SetCapacity(int64_t Size) {
  if (Size <= 0) {
    FBuffers.clear();
    FTotalBufferSize = 0;
    return;
  }
  int64_t chunks = (Size + ChunkSize - 1) / ChunkSize;
  while (static_cast<int64_t>(FBuffers.size()) < chunks) {
    FBuffers.push_back(std::make_unique<uint8_t[]>(ChunkSize));  // zero-filled
    FTotalBufferSize += ChunkSize;
  }
}

void TKDBMemoryFile::ZeroRange(int64_t From, int64_t To) {
  while (From < To) {
    size_t chunk = static_cast<size_t>(From / ChunkSize);
    int64_t inChunk = From % ChunkSize;
    int64_t piece = std::min<int64_t>(To - From, ChunkSize - inChunk);
    std::memset(FBuffers[chunk].get() + inChunk, 0, static_cast<size_t>(piece));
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
  if (Value < FFileSize) ZeroRange(Value, FFileSize);
  FFileSize = Value;
  SetCapacity(Value);
}

std::unique_ptr<TKDBFileStream> TKDBMemoryFile::CreateNew() {
  TKDBSectionGuard guard(FFileSection);
  FFileSize = 0;
  SetCapacity(0);
  return TKDBFile::CreateNew();
}

int32_t TKDBMemoryFile::Read(int64_t Offset, int32_t Count, void* Buffer) {
  TKDBSectionGuard guard(FFileSection);
  if (Offset < 0 || Offset > FFileSize || Count <= 0) return 0;
  int32_t total = static_cast<int32_t>(std::min<int64_t>(Count, FFileSize - Offset));
  auto* target = static_cast<uint8_t*>(Buffer);
  int32_t done = 0;
  while (done < total) {
    size_t chunk = static_cast<size_t>((Offset + done) / ChunkSize);
    int32_t inChunk = static_cast<int32_t>((Offset + done) % ChunkSize);
    int32_t piece = std::min(total - done, ChunkSize - inChunk);
    std::memcpy(target + done, FBuffers[chunk].get() + inChunk, static_cast<size_t>(piece));
    done += piece;
  }
  return total;
}

int32_t TKDBMemoryFile::Write(int64_t Offset, int32_t Count, const void* Buffer) {
  TKDBSectionGuard guard(FFileSection);
  if (Count <= 0) return Count;
  if (Offset < 0 || Offset > INT64_MAX - Count) return -1;
  int64_t end = Offset + Count;
  if (end > FFileSize) {
    SetCapacity(end);
    FFileSize = end;
  }
  const auto* source = static_cast<const uint8_t*>(Buffer);
  int32_t done = 0;
  while (done < Count) {
    size_t chunk = static_cast<size_t>((Offset + done) / ChunkSize);
    int32_t inChunk = static_cast<int32_t>((Offset + done) % ChunkSize);
    int32_t piece = std::min(Count - done, ChunkSize - inChunk);
    std::memcpy(FBuffers[chunk].get() + inChunk, source + done, static_cast<size_t>(piece));
    done += piece;
  }
  return Count;
}

std::unique_ptr<TKDBFile> TKDBMemoryFileManager::CreateFileObject(KStringView FileName,
                                                                  TKDBFileOptions Options) {
  return std::make_unique<TKDBMemoryFile>(this, FileName, Options);
}

}  // namespace kdb
