// Streams of the class library: the common buffer and copy operations, the memory stream and
// the file stream over the OS layer.
#include <algorithm>
#include <cstring>
#include <limits>

#include "platform/dataset/classes.h"
#include "platform/dataset/db.h"
#include "platform/os/osfile.h"

namespace kdb {

namespace {
// Moves bytes between memory, files and other streams through three primitives: Read, Write and
// Seek. The base class builds the strict buffer calls and the chunked copy on them, so a derived
// stream may report a short count and the Buffer forms turn it into an exception. Both concrete
// streams keep their own position, which Seek sets without touching the data and a transfer
// advances by the bytes moved. The memory stream loads and saves files by opening a file stream
// and handing it to its stream-to-stream methods.
constexpr int32_t CopyChunkSize = 65536;
}  // namespace

int64_t TStream::ReadSize() {
  // The size is found by seeking to the end; the old position is put back so that asking for it
  // does not disturb a transfer in progress.
  int64_t position = Seek(0, soCurrent);
  int64_t size = Seek(0, soEnd);
  Seek(position, soBeginning);
  return size;
}

void TStream::WriteSize(int64_t value) {
  (void)value;
  throw EStreamError(KString(u"The stream cannot change its size"));
}

void TStream::ReadBuffer(void* buffer, int32_t count) {
  // A count of zero skips the call, so it succeeds even at the end of the stream.
  if (count != 0 && Read(buffer, count) != count) throw EReadError(KString(SReadError));
}

void TStream::WriteBuffer(const void* buffer, int32_t count) {
  if (count != 0 && Write(buffer, count) != count) throw EWriteError(KString(SWriteError));
}

int64_t TStream::CopyFrom(TStream& source, int64_t count) {
  if (count == 0) {
    source.WritePosition(0);
    count = source.ReadSize();
  }
  // At least one byte and at most one chunk: 150000 bytes move in steps of 65536, 65536 and 18928.
  // An empty source leaves count at 0, and the loop does not run.
  std::vector<uint8_t> chunk(
      static_cast<size_t>(std::min<int64_t>(std::max<int64_t>(count, 1), CopyChunkSize)));
  int64_t copied = 0;
  while (copied < count) {
    int32_t step =
        static_cast<int32_t>(std::min<int64_t>(count - copied, static_cast<int64_t>(chunk.size())));
    source.ReadBuffer(chunk.data(), step);
    WriteBuffer(chunk.data(), step);
    copied += step;
  }
  return copied;
}

// ---- TMemoryStream ---------------------------------------------------------------------------

int32_t TMemoryStream::Read(void* buffer, int32_t count) {
  int64_t size = ReadSize();
  if (count <= 0 || FPosition >= size) return 0;
  int32_t moved = static_cast<int32_t>(std::min<int64_t>(count, size - FPosition));
  std::memcpy(buffer, FData.data() + FPosition, static_cast<size_t>(moved));
  FPosition += moved;
  return moved;
}

int32_t TMemoryStream::Write(const void* buffer, int32_t count) {
  if (count <= 0) return 0;
  int64_t end = FPosition + count;
  // The size stays within int32_t because loading and saving pass the whole content as one int32_t
  // count.
  if (end > std::numeric_limits<int32_t>::max()) throw EWriteError(KString(SWriteError));
  // With 4 bytes held and the position at 10, writing 3 bytes grows the data to 13: bytes 4 to 9
  // become zero and 10 to 12 take the new data.
  if (end > ReadSize()) FData.resize(static_cast<size_t>(end), 0);
  std::memcpy(FData.data() + FPosition, buffer, static_cast<size_t>(count));
  FPosition = end;
  return count;
}

int64_t TMemoryStream::Seek(int64_t offset, TSeekOrigin origin) {
  int64_t base = origin == soBeginning ? 0 : origin == soCurrent ? FPosition : ReadSize();
  int64_t target = base + offset;
  // A position before the start is no position: it stays at the start.
  FPosition = std::max<int64_t>(target, 0);
  return FPosition;
}

void TMemoryStream::WriteSize(int64_t value) {
  if (value < 0 || value > std::numeric_limits<int32_t>::max()) throw EStreamError(KString(SWriteError));
  FData.resize(static_cast<size_t>(value), 0);
  if (FPosition > value) FPosition = value;
}

void TMemoryStream::Clear() {
  FData.clear();
  FData.shrink_to_fit();
  FPosition = 0;
}

void TMemoryStream::LoadFromStream(TStream& source) {
  source.WritePosition(0);
  int64_t size = source.ReadSize();
  // Raises before anything is read when the source is larger than int32_t can count, which keeps
  // the cast below exact.
  WriteSize(size);
  FPosition = 0;
  if (size > 0) source.ReadBuffer(FData.data(), static_cast<int32_t>(size));
}

void TMemoryStream::SaveToStream(TStream& dest) {
  // Writes from the first byte, whatever this stream's position is, and leaves that position
  // alone.
  if (!FData.empty()) dest.WriteBuffer(FData.data(), static_cast<int32_t>(FData.size()));
}

void TMemoryStream::LoadFromFile(KStringView fileName) {
  TFileStream file(fileName, fmOpenRead | fmShareDenyWrite);
  LoadFromStream(file);
}

void TMemoryStream::SaveToFile(KStringView fileName) {
  TFileStream file(fileName, fmCreate);
  SaveToStream(file);
}

// ---- TFileStream -----------------------------------------------------------------------------

TFileStream::TFileStream(KStringView fileName, uint16_t mode) : FFileName(fileName) {
  os::TOSOpenOptions options;
  // Creation is told by the high byte, so a share mode may be added: fmCreate with
  // fmShareExclusive is 0xFF10, which both creates and opens exclusively. Without creation,
  // fmOpenWrite and fmOpenReadWrite set no access option and open alike.
  bool creating = mode == fmCreate || (mode & 0xFF00) == fmCreate;
  if (creating)
    options.Include(os::ooCreate);
  else if ((mode & 0x0003) == fmOpenRead)
    options.Include(os::ooReadOnly);
  if ((mode & 0x00F0) == fmShareExclusive) options.Include(os::ooExclusive);
  try {
    FFile = os::TOSFile::Open(fileName, options);
  } catch (const EOSError& error) {
    KString text = FormatMessage(creating ? SFCreateError : SFOpenError, {fileName, error.Message()});
    if (creating) throw EFCreateError(text);
    throw EFOpenError(text);
  }
}

// Defined here because the header only declares TOSFile, and unique_ptr needs the complete type to
// delete it.
TFileStream::~TFileStream() = default;

int32_t TFileStream::Read(void* buffer, int32_t count) {
  if (count <= 0) return 0;
  int64_t moved = FFile->Read(FPosition, buffer, count);
  // A negative result counts as no bytes and leaves the position alone; ReadBuffer then raises
  // EReadError.
  if (moved < 0) return 0;
  FPosition += moved;
  return static_cast<int32_t>(moved);
}

int32_t TFileStream::Write(const void* buffer, int32_t count) {
  if (count <= 0) return 0;
  int64_t moved = FFile->Write(FPosition, buffer, count);
  if (moved < 0) return 0;
  FPosition += moved;
  return static_cast<int32_t>(moved);
}

int64_t TFileStream::Seek(int64_t offset, TSeekOrigin origin) {
  int64_t base = origin == soBeginning ? 0 : origin == soCurrent ? FPosition : FFile->Size();
  FPosition = std::max<int64_t>(base + offset, 0);
  return FPosition;
}

int64_t TFileStream::ReadSize() {
  return FFile->Size();
}

void TFileStream::WriteSize(int64_t value) {
  FFile->SetSize(value);
  if (FPosition > value) FPosition = value;
}

}  // namespace kdb
