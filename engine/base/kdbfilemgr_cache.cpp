// The block cache of buffered files: block lookup through a sparse map, read-ahead on misses,
// LRU reuse of clean idle blocks, write-behind in sorted runs, and the failed state after a
// storage write was refused (see the class comment in kdbfilemgr.h).
#include <algorithm>
#include <climits>
#include <cstring>

#include "engine/base/kdberror.h"
#include "engine/base/kdbfilemgr.h"

namespace kdb {

namespace {

// A run of blocks stops growing once it holds more than this many bytes.
constexpr int64_t MaxRunBytes = 16777216;
// A single read-ahead never asks for more than this many bytes.
constexpr int64_t MaxReadAheadBytes = 268435456;

}  // namespace

// ---- TKDBFileBuffer --------------------------------------------------------------------------

TKDBFileBuffer::TKDBFileBuffer(TKDBFileBufferManager* BufferManagerToUse)
    : FBufferManager(BufferManagerToUse), FData(static_cast<size_t>(BufferManagerToUse->FBufferSize), 0) {}

// Copies the contents, number and modified mark only. The target keeps its own use count, read and
// write flags and FBufferStreamUsed, and it is not entered in the block map here.
void TKDBFileBuffer::Assign(const TKDBFileBuffer& FromBuffer) {
  FModified = FromBuffer.FModified;
  FNumber = FromBuffer.FNumber;
  FData = FromBuffer.FData;
}

// Takes this block's share of a read-ahead from the stream. A block that is in use, modified or
// marked by FReadFlag keeps its own data, because that is newer than the bytes read. The stream
// still moves on by a whole block, so its position ends up the same either way.
void TKDBFileBuffer::Load(TKDBMemoryStream& Stream) {
  int32_t size = static_cast<int32_t>(FData.size());
  if (FUseCount > 0 || FModified || FReadFlag) {
    Stream.Seek(size, orCurrent);
    FReadFlag = false;
    return;
  }
  int32_t taken = Stream.Read(FData.data(), size);
  // A reused slot still holds the bytes of its former block, so the part a short read leaves over
  // is zeroed.
  if (taken < size) std::memset(FData.data() + taken, 0, static_cast<size_t>(size - taken));
  FModified = false;
}

// Appends BlockBytes bytes rather than the whole array, so the last block of the file does not pad
// the storage out to a full block.
void TKDBFileBuffer::Save(TKDBMemoryStream& Stream) {
  Stream.Write(FData.data(), FBufferManager->BlockBytes(*this));
}

// Resets the bookkeeping but leaves the data and the number alone. Whoever gets a cleared slot
// must fill it with Load or ZeroFill before its bytes mean anything.
void TKDBFileBuffer::Clear() {
  FBufferStreamUsed = 0;
  FReadFlag = false;
  FWriteFlag = false;
  FModified = false;
}

void TKDBFileBuffer::ZeroFill() {
  std::fill(FData.begin(), FData.end(), uint8_t{0});
}

// Returns how many bytes were copied, cut to what lies between InBlockOffset and the end of the
// block. It does not look at FBufferStreamUsed; the manager's Read keeps requests inside the file
// size.
int32_t TKDBFileBuffer::ReadData(int32_t Count, uint8_t* Buffer, int32_t InBlockOffset) const {
  int32_t available = static_cast<int32_t>(FData.size()) - InBlockOffset;
  int32_t moved = std::clamp(Count, 0, std::max(available, 0));
  if (moved > 0) std::memcpy(Buffer, FData.data() + InBlockOffset, static_cast<size_t>(moved));
  return moved;
}

// Copies into the block, marks it modified and, in the last block, extends the file. The block
// reaches the write list only when PutBuffer gives it back.
int32_t TKDBFileBuffer::WriteData(int32_t Count, const uint8_t* Buffer, int32_t InBlockOffset) {
  int32_t available = static_cast<int32_t>(FData.size()) - InBlockOffset;
  int32_t moved = std::clamp(Count, 0, std::max(available, 0));
  if (moved <= 0) return moved;
  std::memcpy(FData.data() + InBlockOffset, Buffer, static_cast<size_t>(moved));
  int32_t end = InBlockOffset + moved;
  if (end > FBufferStreamUsed) {
    // Only the last block can change the file size, and only by the bytes past its used part. With
    // 100 bytes used, writing 50 at offset 80 ends at 130, so the file grows by 30.
    if (FBufferManager->FNextNumber == FNumber + 1) FBufferManager->FFileSize += end - FBufferStreamUsed;
    FBufferStreamUsed = end;
    if (FBufferStreamUsed > static_cast<int32_t>(FData.size()))
      FBufferManager->RaiseCorruptError(
          FormatText(u"Internal error - stream size overflow for %s", {FBufferManager->BufferName()}));
  }
  FModified = true;
  return moved;
}

// ---- TKDBFileBufferManager: set-up and block bookkeeping -------------------------------------

TKDBFileBufferManager::TKDBFileBufferManager() = default;

// Frees the blocks without writing them. Changes that must survive have to be flushed before
// destruction.
TKDBFileBufferManager::~TKDBFileBufferManager() {
  DropBuffers();
}

// Does its work once until Discard resets it. FInitialized is set last, so a Setup that throws is
// tried again on the next call.
void TKDBFileBufferManager::Initialize() {
  if (FInitialized) return;
  FWriteBehavior = wbWhenFull;
  Setup();
  FInitialized = true;
}

// Starts from an empty cache. Blocks allocated with the former size are dropped before FBufferSize
// changes, and the size must be known before UpdateFileSize divides by it.
void TKDBFileBufferManager::Setup() {
  DropBuffers();
  FWriteFailed = false;
  int32_t bufferSize = GetBufferSize();
  if (bufferSize <= 0)
    RaiseCorruptError(FormatText(u"Invalid %s size %s", {ReadBufferName(), IntToKStr(bufferSize)}));
  FBufferSize = bufferSize;
  FMaxBufferSize = GetMaxBufferSize();
  // The limit is in whole blocks and at least one, so a maximum below the block size still works.
  // A maximum of 1000000 bytes with blocks of 4096 gives 244 blocks.
  FMaxBufferCount = static_cast<int32_t>(std::clamp<int64_t>(FMaxBufferSize / FBufferSize, 1, INT32_MAX));
  FBufferFlushAge = GetBufferFlushAge();
  FBufferFlushDisk = GetBufferFlushDisk();
  UpdateFileSize();
  FMaxWriteBufferCount = 0;
  FStatistics = TKDBIOStatistics{};
  FStatistics.FileName = GetFileName();
  FStatistics.BufferSize = FBufferSize;
  FStatistics.MaxBuffers = static_cast<int64_t>(FBufferSize) * FMaxBufferCount;
}

// Takes the size from the storage anew. The cached blocks go first, and with them any change not
// yet written.
void TKDBFileBufferManager::UpdateFileSize() {
  DropBuffers();
  FFileSize = GetStorageSize();
  // A partly filled last block counts as a block. A file of 10000 bytes with blocks of 4096 has 2
  // full blocks and a rest, so 3 blocks, and FNextNumber becomes 4.
  int64_t blocks = FFileSize / FBufferSize + (FFileSize % FBufferSize != 0 ? 1 : 0);
  if (blocks >= INT32_MAX)
    RaiseCorruptError(FormatText(u"Too many %ss for the cache (%s)", {ReadBufferName(), IntToKStr(blocks)}));
  FNextNumber = static_cast<int32_t>(blocks) + 1;
  // The highest block the storage is known to hold; GetBuffer uses it to bound read-ahead.
  FMaxNumberWritten = FNextNumber - 1;
}

// Forgets everything, including modified blocks and the failed state, and makes the next
// Initialize run Setup again.
void TKDBFileBufferManager::Discard() {
  DropBuffers();
  FWriteFailed = false;
  FInitialized = false;
}

// The map owns the blocks, while the write list and the recency list merely refer to them. Both
// are emptied before the map frees the blocks, so neither is left with dangling pointers.
void TKDBFileBufferManager::DropBuffers() {
  FBuffersToWrite.clear();
  FRecency.Forget();
  FBufferCount = 0;
  FBuffers.ClearBits();  // frees every block
}

// A plain lookup that returns null for a block not cached or a number below 1. It leaves the
// recency order alone; callers move the block to the front themselves.
TKDBFileBuffer* TKDBFileBufferManager::FindBuffer(int32_t Number) const {
  TKDBBaseObject* stored = nullptr;
  if (Number <= 0 || !FBuffers.BitSet(Number, stored)) return nullptr;
  return static_cast<TKDBFileBuffer*>(stored);
}

std::unique_ptr<TKDBFileBuffer> TKDBFileBufferManager::CreateBuffer() {
  return std::make_unique<TKDBFileBuffer>(this);
}

// The new block is linked into the recency list but has no number and no owner until TakeSlot
// enters it in the map.
TKDBFileBuffer* TKDBFileBufferManager::NewBuffer() {
  std::unique_ptr<TKDBFileBuffer> created = CreateBuffer();
  created->Clear();
  TKDBFileBuffer* buffer = created.release();
  FRecency.LinkFirst(buffer);
  ++FBufferCount;
  return buffer;
}

// Walks from the least recently used end. Blocks on the write list are passed over too, since
// giving one a new number would leave the list pointing at the wrong block.
TKDBFileBuffer* TKDBFileBufferManager::FindReusable() const {
  for (TKDBFileBuffer* buffer = FRecency.Last(); buffer != nullptr; buffer = FRecency.Prev(buffer))
    if (!buffer->FModified && buffer->FUseCount == 0 && !buffer->FWriteFlag) return buffer;
  return nullptr;
}

// Finds a slot for a block that is not cached: a new one below the limit, else a clean idle one,
// else one that a flush has made clean. If all of that fails the cache grows past FMaxBufferCount,
// so the limit is not a hard one. The slot comes back numbered and mapped, but its data is still
// to be filled. The flush can throw.
TKDBFileBuffer* TKDBFileBufferManager::TakeSlot(int32_t Number) {
  TKDBFileBuffer* buffer = nullptr;
  if (FBufferCount < FMaxBufferCount) {
    buffer = NewBuffer();
  } else {
    buffer = FindReusable();
    if (buffer == nullptr && WriteBuffers()) buffer = FindReusable();
    if (buffer == nullptr) {
      buffer = NewBuffer();
    } else {
      // Before a slot changes its number, the map must still lead from the old number to this very
      // block.
      if (FindBuffer(buffer->FNumber) != buffer)
        RaiseCorruptError(FormatText(u"Cannot find %s during ejection from cache", {ReadBufferName()}));
      FBuffers.ClearBit(buffer->FNumber, false);
      FRecency.MoveFirst(buffer);
      buffer->Clear();
    }
  }
  buffer->SetNumber(Number);
  FBuffers.SetBit(Number, buffer, false);
  return buffer;
}

// FWriteFlag mirrors membership of the list, so a block released many times is queued once.
// WriteRun clears the flag when the block has been written.
void TKDBFileBufferManager::AddToWriteList(TKDBFileBuffer* Buffer) {
  if (Buffer->FWriteFlag) return;
  Buffer->FWriteFlag = true;
  FBuffersToWrite.push_back(Buffer);
}

// Counts all blocks before the new one as full; the new block's own bytes are added by WriteData.
// With FNextNumber 4 and blocks of 4096, a file of 10000 bytes becomes 12288 and FNextNumber
// becomes 5.
void TKDBFileBufferManager::AppendBlock() {
  FFileSize = static_cast<int64_t>(FNextNumber - 1) * FBufferSize;
  ++FNextNumber;
}

void TKDBFileBufferManager::BlockWritten(int32_t Number) {
  FMaxNumberWritten = std::max(FMaxNumberWritten, Number);
}

// Every block counts in full except the last one, which counts its used part. In a file of 10000
// bytes with blocks of 4096, block 2 gives 4096 and block 3 gives 1808.
int32_t TKDBFileBufferManager::BlockBytes(const TKDBFileBuffer& Buffer) const {
  return FNextNumber == Buffer.FNumber + 1 ? Buffer.FBufferStreamUsed : FBufferSize;
}

// ---- Errors ----------------------------------------------------------------------------------

void TKDBFileBufferManager::RaiseCorruptError(const KString& Msg) {
  throw EKDBException(601, FormatText(u"The %s %s is corrupt (%s)", {u"file", GetFileName(), Msg}));
}

// Raised through RaiseCorruptError; an override of it that returns still gets the error raised.
void TKDBFileBufferManager::RaiseTransferError(const KString& Msg) {
  RaiseCorruptError(Msg);
  throw EKDBException(601, FormatText(u"The %s %s is corrupt (%s)", {u"file", GetFileName(), Msg}));
}

void TKDBFileBufferManager::RaiseReadError(int32_t Number, int32_t Offset, int32_t Requested,
                                           int32_t Actual) {
  RaiseTransferError(FormatText(
      u"Error reading from cached %s - Number: %s Offset: %s Requested: %s Actual: %s",
      {ReadBufferName(), IntToKStr(Number), IntToKStr(Offset), IntToKStr(Requested), IntToKStr(Actual)}));
}

void TKDBFileBufferManager::RaiseWriteError(int32_t Number, int32_t Offset, int32_t Requested,
                                            int32_t Actual) {
  RaiseTransferError(FormatText(
      u"Error writing to cached %s - Number: %s Offset: %s Requested: %s Actual: %s",
      {ReadBufferName(), IntToKStr(Number), IntToKStr(Offset), IntToKStr(Requested), IntToKStr(Actual)}));
}

int32_t TKDBFileBufferManager::ReadStorage(int64_t Offset, int32_t Count, TKDBBytes& Buffer,
                                           int32_t BufferOffset) {
  CheckTransferRange(Buffer.size(), BufferOffset, Count);
  // With nothing to move a null pointer is passed, so no address is formed from an empty array.
  return ReadStorage(Offset, Count, Count > 0 ? Buffer.data() + BufferOffset : nullptr);
}

int32_t TKDBFileBufferManager::WriteStorage(int64_t Offset, int32_t Count, const TKDBBytes& Buffer,
                                            int32_t BufferOffset) {
  CheckTransferRange(Buffer.size(), BufferOffset, Count);
  return WriteStorage(Offset, Count, Count > 0 ? Buffer.data() + BufferOffset : nullptr);
}

// ---- Fetching blocks -------------------------------------------------------------------------

TKDBFileBuffer* TKDBFileBufferManager::GetBuffer(int32_t BufferNum, bool Writing, bool ReadAhead,
                                                 int32_t ReadAheadBuffers) {
  // Block numbers start at 1; block 1 begins at offset 0.
  if (BufferNum <= 0)
    RaiseCorruptError(
        FormatText(u"Invalid %s number specified for retrieval from cache", {ReadBufferName()}));
  // Writing past the last block needs no read from storage: the new blocks are made in memory.
  if (Writing && BufferNum >= FNextNumber) {
    // Blocks between the end of the file and the one asked for are gap blocks: zeros, written
    // out with the rest.
    while (FNextNumber < BufferNum) {
      // The slot is taken before AppendBlock, because TakeSlot may flush, and until then the
      // former last block must still be saved with its used length only.
      TKDBFileBuffer* gap = TakeSlot(FNextNumber);
      gap->ZeroFill();
      gap->FModified = true;
      AddToWriteList(gap);
      AppendBlock();
    }
    TKDBFileBuffer* appended = TakeSlot(BufferNum);
    // The block is neither modified nor queued yet. WriteData marks it and PutBuffer queues it.
    appended->ZeroFill();
    AppendBlock();
    ++FStatistics.Hits;
    appended->AddUse();
    return appended;
  }
  TKDBFileBuffer* buffer = FindBuffer(BufferNum);
  if (buffer != nullptr) {
    FRecency.MoveFirst(buffer);
    ++FStatistics.Hits;
  } else {
    // Read-ahead stops at the last block the storage holds. Asking for 8 blocks from block 6 when
    // FMaxNumberWritten is 10 gives 5 blocks, 6 to 10.
    int64_t count =
        ReadAhead ? std::min<int64_t>(ReadAheadBuffers, int64_t{FMaxNumberWritten} - BufferNum + 1) : 1;
    // More blocks than the cache may hold would push each other out, so FMaxBufferCount bounds the
    // count as well as the byte limit.
    count =
        std::min<int64_t>({count, FMaxBufferCount, std::max<int64_t>(MaxReadAheadBytes / FBufferSize, 1)});
    // Past FMaxNumberWritten the count falls to zero or below; the block asked for is still
    // loaded.
    LoadBuffers(BufferNum, static_cast<int32_t>(std::max<int64_t>(count, 1)));
    buffer = FindBuffer(BufferNum);
  }
  if (buffer == nullptr || buffer->FNumber != BufferNum)
    RaiseCorruptError(FormatText(u"Cannot find %s during retrieval from cache", {ReadBufferName()}));
  // The use count keeps the block from being reused or written out until PutBuffer, so each
  // successful GetBuffer needs one PutBuffer.
  buffer->AddUse();
  return buffer;
}

// Queues a modified block when it is given back, not while it is being changed. Null is accepted
// and ignored.
void TKDBFileBufferManager::PutBuffer(TKDBFileBuffer* BufferToRelease) {
  if (BufferToRelease == nullptr) return;
  BufferToRelease->ReleaseUse();
  if (BufferToRelease->FModified) AddToWriteList(BufferToRelease);
}

// Reads Count blocks from First with one storage call and hands the bytes out to slots. Blocks go
// through FReadStream while a flush uses FWriteStream, so a flush started by TakeSlot halfway does
// not overwrite bytes still to be handed out.
void TKDBFileBufferManager::LoadBuffers(int32_t First, int32_t Count) {
  ++FStatistics.Misses;
  int64_t offset = static_cast<int64_t>(First - 1) * FBufferSize;
  int64_t wanted = static_cast<int64_t>(Count) * FBufferSize;
  int64_t storageSize = GetStorageSize();
  // Asks only for what the storage has. With 10000 bytes stored and blocks of 4096, reading blocks
  // 2 and 3 wants 8192 bytes from offset 4096 but requests 5904.
  int64_t size = offset + wanted > storageSize ? std::max<int64_t>(storageSize - offset, 0) : wanted;
  if (FReadStream.ReadSize() < wanted) FReadStream.WriteSize(wanted);
  uint8_t* memory = FReadStream.ReadMemory();
  // Tells WriteRun which blocks this read covers, in case TakeSlot flushes some of them below.
  FReadBufferStart = First;
  FReadBufferEnd = First + Count - 1;
  try {
    int32_t actual = ReadStorage(offset, static_cast<int32_t>(size), memory);
    if (actual != size)
      RaiseCorruptError(FormatText(
          u"Error reading %ss into cache - Size: %s Offset: %s Requested: %s Actual: %s",
          {ReadBufferName(), IntToKStr(storageSize), IntToKStr(offset), IntToKStr(size), IntToKStr(actual)}));
    ++FStatistics.Reads;
    FStatistics.BytesRead += actual;
    // What the storage did not hold reads as zeros, never as bytes of an earlier read.
    std::memset(memory + actual, 0, static_cast<size_t>(wanted - actual));
    int32_t last = First + Count - 1;
    // The unused part of the file's last block, if this read reaches it. For block 3 of a 10000
    // byte file it is 12288 - 10000 = 2288, which leaves 1808 bytes used.
    int64_t adjust = First + Count == FNextNumber ? static_cast<int64_t>(last) * FBufferSize - FFileSize : 0;
    // Runs backwards so that First, the block the caller wants, ends up most recently used. The
    // adjustment belongs to the last block alone, so it is zeroed after the first pass.
    for (int32_t number = last; number >= First; --number) {
      TKDBFileBuffer* buffer = FindBuffer(number);
      if (buffer == nullptr) {
        buffer = TakeSlot(number);
      } else if (buffer->FUseCount > 0 || buffer->FModified) {
        FRecency.MoveFirst(buffer);  // the cached copy is newer
        adjust = 0;
        continue;
      } else {
        FRecency.MoveFirst(buffer);
      }
      // The position is set for each block, since the loop runs backwards and may skip blocks.
      FReadStream.WritePosition(static_cast<int64_t>(number - First) * FBufferSize);
      buffer->Load(FReadStream);
      int64_t used = FBufferSize - adjust;
      if (used > FBufferSize || used < 0)
        RaiseCorruptError(FormatText(u"Internal error handling %ss in cache - Adjustment: %s",
                                     {ReadBufferName(), IntToKStr(adjust)}));
      buffer->FBufferStreamUsed = static_cast<int32_t>(used);
      adjust = 0;
    }
  } catch (...) {
    // Block numbers start at 1, so the range 0 to 0 matches none and later flushes set no
    // FReadFlag.
    FReadBufferStart = 0;
    FReadBufferEnd = 0;
    throw;
  }
  FReadBufferStart = 0;
  FReadBufferEnd = 0;
}

// ---- Transfers -------------------------------------------------------------------------------

int32_t TKDBFileBufferManager::BlockNumberAt(int64_t Offset, int32_t Count) {
  // Checks the block of the last byte before any block is touched. With blocks of 4096, 200 bytes
  // at offset 4000 end at byte 4199, in block 2, while the result is block 1.
  int64_t lastByte = Offset + std::max(Count, 1) - 1;
  if (Offset < 0 || lastByte / FBufferSize + 1 >= INT32_MAX)
    RaiseCorruptError(
        FormatText(u"Invalid %s number specified for retrieval from cache", {ReadBufferName()}));
  return static_cast<int32_t>(Offset / FBufferSize + 1);
}

void TKDBFileBufferManager::CheckWritable() {
  // After a refused write, each transfer first tries the queued blocks again. If that fails too,
  // the exception ends the transfer before it moves a byte; if it succeeds, the failed state is
  // over.
  if (FWriteFailed) WriteBuffers();
}

// Moves bytes between the caller and the blocks, one block at a time; ReadInto is null for a
// write. Every block fetched is given back, whatever happens.
int32_t TKDBFileBufferManager::Transfer(int64_t Offset, int32_t Count, uint8_t* ReadInto,
                                        const uint8_t* WriteFrom) {
  bool writing = ReadInto == nullptr;
  int32_t number = BlockNumberAt(Offset, Count);
  int32_t inBlock = static_cast<int32_t>(Offset % FBufferSize);
  int32_t readAhead = Count / FBufferSize + (Count % FBufferSize != 0 ? 1 : 0);
  int32_t delivered = 0;
  while (Count > 0) {
    TKDBFileBuffer* buffer = GetBuffer(number, writing, true, readAhead);
    // Only the first piece can start inside a block. With blocks of 4096, 5000 bytes at offset
    // 4000 move as 96, 4096 and 808.
    int32_t piece = std::min(Count, FBufferSize - inBlock);
    try {
      int32_t moved = writing ? buffer->WriteData(piece, WriteFrom + delivered, inBlock)
                              : buffer->ReadData(piece, ReadInto + delivered, inBlock);
      if (moved != piece) {
        if (writing) RaiseWriteError(number, delivered, Count, moved);
        RaiseReadError(number, delivered, Count, moved);
      }
    } catch (...) {
      // Giving the block back here also queues what was already changed in it.
      PutBuffer(buffer);
      throw;
    }
    PutBuffer(buffer);
    inBlock = 0;
    ++number;
    Count -= piece;
    delivered += piece;
  }
  return delivered;
}

int32_t TKDBFileBufferManager::Read(int64_t Offset, int32_t Count, TKDBBytes& Buffer, int32_t BufferOffset) {
  CheckTransferRange(Buffer.size(), BufferOffset, Count);
  return Read(Offset, Count, Count > 0 ? Buffer.data() + BufferOffset : nullptr);
}

// Returns the number of bytes read, which is less than Count at the end of the file and 0 beyond
// it. FFileSize includes appended bytes not yet written out, so they can be read back.
int32_t TKDBFileBufferManager::Read(int64_t Offset, int32_t Count, void* Buffer) {
  CheckWritable();
  if (Offset < 0 || Count <= 0 || Offset >= FFileSize) return 0;
  if (Offset + Count > FFileSize) Count = static_cast<int32_t>(FFileSize - Offset);
  return Transfer(Offset, Count, static_cast<uint8_t*>(Buffer), nullptr);
}

int32_t TKDBFileBufferManager::Write(int64_t Offset, int32_t Count, const TKDBBytes& Buffer,
                                     int32_t BufferOffset) {
  CheckTransferRange(Buffer.size(), BufferOffset, Count);
  return Write(Offset, Count, Count > 0 ? Buffer.data() + BufferOffset : nullptr);
}

// Changes cached blocks only; storage is written by Flush, or by TakeSlot when the cache is full.
// A negative offset gives -1, an empty write 0.
int32_t TKDBFileBufferManager::Write(int64_t Offset, int32_t Count, const void* Buffer) {
  CheckWritable();
  if (Offset < 0) return -1;
  if (Count <= 0) return 0;
  return Transfer(Offset, Count, nullptr, static_cast<const uint8_t*>(Buffer));
}

// ---- Writing back ----------------------------------------------------------------------------

bool TKDBFileBufferManager::Flush() {
  bool written = WriteBuffers();
  if (written) ++FStatistics.Flushes;
  return written;
}

// Joins the blocks of one run and sends them with a single write. The offset comes from the first
// block alone, so the numbers in the run must be consecutive.
void TKDBFileBufferManager::WriteRun(size_t First, size_t Last, int64_t Total) {
  FWriteStream.WritePosition(0);
  if (FWriteStream.ReadSize() < Total) FWriteStream.WriteSize(Total);
  for (size_t index = First; index <= Last; ++index) {
    TKDBFileBuffer* buffer = FBuffersToWrite[index];
    // A flush during LoadBuffers may write a block whose older bytes are already in the read
    // stream. The flag makes Load keep the cached data.
    if (buffer->FNumber >= FReadBufferStart && buffer->FNumber <= FReadBufferEnd) buffer->FReadFlag = true;
    buffer->Save(FWriteStream);
  }
  int64_t offset = static_cast<int64_t>(FBuffersToWrite[First]->FNumber - 1) * FBufferSize;
  // A run of empty blocks (a gap block that ends the file) has nothing to send.
  int32_t actual =
      Total == 0 ? 0 : WriteStorage(offset, static_cast<int32_t>(Total), FWriteStream.ReadMemory());
  if (actual != Total) {
    FWriteFailed = true;
    RaiseCorruptError(
        FormatText(u"Error flushing %ss from cache to disk - Offset: %s Requested: %s Actual: %s",
                   {ReadBufferName(), IntToKStr(offset), IntToKStr(Total), IntToKStr(actual)}));
  }
  // Only now has the run landed.
  for (size_t index = First; index <= Last; ++index) {
    // The marks are cleared after the write has succeeded, so blocks of a refused run stay
    // modified and cannot be picked for reuse.
    TKDBFileBuffer* buffer = FBuffersToWrite[index];
    buffer->FWriteFlag = false;
    buffer->FModified = false;
    BlockWritten(buffer->FNumber);
  }
  ++FStatistics.Writes;
  FStatistics.BytesWritten += Total;
}

// Blocks in use stay listed; so does every block of a run that failed and of the runs after
// it, so that no modified block is ever forgotten.
bool TKDBFileBufferManager::WriteBuffers() {
  // With nothing queued there is nothing left to retry, so the failed state ends.
  if (FBuffersToWrite.empty()) {
    FWriteFailed = false;
    return false;
  }
  FMaxWriteBufferCount = std::max(FMaxWriteBufferCount, static_cast<int32_t>(FBuffersToWrite.size()));
  // The list is cut to this length on success and on failure alike, so it has to count the blocks
  // that are still to be written.
  size_t queued = FBuffersToWrite.size();
  bool written = false;
  try {
    written = WriteSortedRuns(
        FBuffersToWrite, queued, MaxRunBytes, [](const TKDBFileBuffer* buffer) { return buffer->FNumber; },
        [](const TKDBFileBuffer* buffer) { return buffer->FUseCount > 0; },
        [this](const TKDBFileBuffer* buffer) { return static_cast<int64_t>(BlockBytes(*buffer)); },
        [this](size_t First, size_t Last, int64_t Total) { WriteRun(First, Last, Total); });
  } catch (...) {
    // Any exception on the way, not just a short write, puts the cache in the failed state that
    // CheckWritable acts on.
    FWriteFailed = true;
    FBuffersToWrite.resize(queued);
    FWriteStream.WritePosition(0);
    throw;
  }
  FBuffersToWrite.resize(queued);
  FWriteStream.WritePosition(0);
  FWriteFailed = false;
  return written;
}

void TKDBFileBufferManager::GetStatistics(TKDBIOStatistics& Statistics) {
  // Both figures are bytes, not block counts: 3 queued blocks of 4096 show as 12288. A modified
  // block not yet given back for the first time is not in the queue and so not counted.
  FStatistics.AllocatedBuffers = static_cast<int64_t>(FBufferCount) * FBufferSize;
  FStatistics.DirtyBuffers = static_cast<int64_t>(FBuffersToWrite.size()) * FBufferSize;
  Statistics = FStatistics;
  // The ratio and averages are worked out in the caller's copy; FStatistics keeps the running
  // totals.
  Statistics.HitRatio = CalculateHitRatio(Statistics.Hits, Statistics.Misses);
  Statistics.AvgRead = CalculateAverage(Statistics.BytesRead, Statistics.Reads);
  Statistics.AvgWrite = CalculateAverage(Statistics.BytesWritten, Statistics.Writes);
}

}  // namespace kdb
