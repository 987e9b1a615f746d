// The buffer cache of a table file: fetch with read-ahead (through the block cache for kinds that
// read in blocks), the LRU list, taking buffers back, the write queue written sorted in runs of
// consecutive buffers, and the write behaviours of transactions and exclusive access. A run the
// disk refused stays queued and modified, and the file refuses further use until its changes are
// discarded.
#include <algorithm>
#include <climits>
#include <cstring>

#include "engine/base/kdbstring.h"
#include "engine/storage/kdbstorage_internal.h"
#include "engine/storage/kdbstorage_tablefile.h"

namespace kdb {

// ---- Registration -------------------------------------------------------------------------------

void TKDBTableFileManager::TBufferDirectory::Put(int32_t Number, TKDBTableFileBuffer* Buffer) {
  TKDBTableFileBuffer** slot = nullptr;
  if (Paged(Number)) {
    size_t page = static_cast<size_t>(Number) >> PageBits;
    if (page >= FPages.size()) {
      FPages.resize(page + 1);
      FPageUse.resize(page + 1, 0);
    }
    if (!FPages[page]) FPages[page] = std::make_unique<TKDBTableFileBuffer*[]>(size_t{1} << PageBits);
    slot = &FPages[page][Slot(Number)];
    if (*slot == nullptr) ++FPageUse[page];
  } else {
    slot = &FOthers[Number];
  }
  *slot = Buffer;
}

bool TKDBTableFileManager::TBufferDirectory::TakeIf(int32_t Number, const TKDBTableFileBuffer* Buffer) {
  if (!Paged(Number)) {
    auto found = FOthers.find(Number);
    if (found == FOthers.end() || found->second != Buffer) return false;
    FOthers.erase(found);
    return true;
  }
  size_t page = static_cast<size_t>(Number) >> PageBits;
  if (page >= FPages.size() || !FPages[page] || FPages[page][Slot(Number)] != Buffer || Buffer == nullptr)
    return false;
  FPages[page][Slot(Number)] = nullptr;
  if (--FPageUse[page] == 0) FPages[page].reset();
  return true;
}

bool TKDBTableFileManager::TBufferDirectory::Move(int32_t From, int32_t To, TKDBTableFileBuffer* Buffer) {
  const size_t page = static_cast<size_t>(From) >> PageBits;
  if (!Paged(From) || !Paged(To) || page != static_cast<size_t>(To) >> PageBits) {
    if (!TakeIf(From, Buffer)) return false;
    Put(To, Buffer);
    return true;
  }
  if (page >= FPages.size() || !FPages[page] || FPages[page][Slot(From)] != Buffer || Buffer == nullptr)
    return false;
  TKDBTableFileBuffer** slots = FPages[page].get();
  slots[Slot(From)] = nullptr;
  // The page's count stays, unless To held a buffer, which Put forgets.
  if (slots[Slot(To)] != nullptr) --FPageUse[page];
  slots[Slot(To)] = Buffer;
  return true;
}

TKDBTableFileBuffer* TKDBTableFileManager::TBufferDirectory::Take(int32_t Number) {
  if (Paged(Number)) {
    size_t page = static_cast<size_t>(Number) >> PageBits;
    if (page >= FPages.size() || !FPages[page] || FPages[page][Slot(Number)] == nullptr) return nullptr;
    TKDBTableFileBuffer* taken = std::exchange(FPages[page][Slot(Number)], nullptr);
    if (--FPageUse[page] == 0) FPages[page].reset();
    return taken;
  }
  auto found = FOthers.find(Number);
  if (found == FOthers.end()) return nullptr;
  TKDBTableFileBuffer* taken = found->second;
  FOthers.erase(found);
  return taken;
}

void TKDBTableFileManager::TBufferDirectory::Clear() {
  FPages.clear();
  FPageUse.clear();
  FOthers.clear();
}

TKDBTableFileBuffer* TKDBTableFileManager::FindBuffer(int32_t BufferNumber) const {
  return FBuffers.Find(BufferNumber);
}

TKDBTableFileBuffer* const* TKDBTableFileManager::FindBufferRun(int32_t BufferNumber, int32_t Last,
                                                                int32_t& Count) const {
  return FBuffers.RunOf(BufferNumber, Last, Count);
}

void TKDBTableFileManager::PrefetchBuffers(int32_t SlotNumber, int32_t ObjectNumber, int32_t BytesNumber) const {
  // The cached buffer of Number, null when none; its slot is loaded by an earlier stage.
  auto cachedAt = [this](int32_t Number) -> TKDBTableFileBuffer* {
    if (Number <= 0) return nullptr;
    TKDBTableFileBuffer* const* slot = FBuffers.SlotOf(Number);
    return slot == nullptr ? nullptr : *slot;
  };
  constexpr size_t Line = 64;
  if (SlotNumber > 0)
    if (TKDBTableFileBuffer* const* slot = FBuffers.SlotOf(SlotNumber)) __builtin_prefetch(slot);
  if (const TKDBTableFileBuffer* buffer = cachedAt(ObjectNumber)) {
    const auto* object = reinterpret_cast<const char*>(buffer);
    for (size_t at = 0; at < sizeof(TKDBTableFileBuffer); at += Line) __builtin_prefetch(object + at);
  }
  TKDBTableFileBuffer* buffer = cachedAt(BytesNumber);
  if (buffer == nullptr) return;
  const uint8_t* bytes = buffer->FBufferStream.ReadMemory();
  // The size through the stream's virtual accessor, as this stage was measured with: read as the
  // field (the memory stream's own ReadSize), ordered walks of 100,000 rows ran three times
  // slower on the test host, their copies of the rows missing the buffers' objects, with fewer
  // instructions. Not understood yet; kept until it is.
  const int64_t size = std::min<int64_t>(buffer->FBufferStream.TKDBStream::ReadSize(), 4 * Line);
  if (bytes == nullptr) return;
  for (int64_t at = 0; at < size; at += static_cast<int64_t>(Line)) __builtin_prefetch(bytes + at);
}

bool TKDBTableFileManager::ReadCached(int32_t BufferNumber) const {
  if (FBuffers.Find(BufferNumber) != nullptr) return true;
  return FBlocks.ReadEnabled() && BufferNumber >= 1 && BufferNumber < FNextNumber &&
         FBlocks.Contains(BufferNumber);
}

void TKDBTableFileManager::Register(TKDBTableFileBuffer* Buffer, int32_t Number) {
  Buffer->FNumber = Number;
  // Callers register only a number not in use.
  FBuffers.Put(Number, Buffer);
}

TKDBTableFileBuffer* TKDBTableFileManager::Unregister(TKDBTableFileBuffer* Buffer,
                                                      const char16_t* Operation) {
  if (FBuffers.Find(Buffer->FNumber) != Buffer)
    RaiseCorruptError(FormatText(u"Cannot find %s during %s cache", {ReadBufferName(), KString(Operation)}));
  FBuffers.Take(Buffer->FNumber);
  FRecency.Unlink(Buffer);
  --FBufferCount;
  return Buffer;
}

void TKDBTableFileManager::Release(TKDBTableFileBuffer* Buffer) {
  Buffer->FWriteFlag = false;
  if (Buffer->FUseCount > 0) {
    Buffer->FRetired = true;
    // Reserved first: a buffer is never left owned by nobody.
    try {
      FRetiredBuffers.push_back(Buffer);
    } catch (...) {
      FreeCacheBuffer(Buffer);
      throw;
    }
    return;
  }
  FreeCacheBuffer(Buffer);
}

TKDBTableFileBuffer* TKDBTableFileManager::MakeBufferAt(void*, uint8_t*) {
  return nullptr;
}

TKDBTableFileBuffer* TKDBTableFileManager::NewCacheBuffer() {
  if (!FPoolChosen) {
    size_t placed = ReadPlacedBufferSize();
    if (placed > 0) FPool.Configure(placed, ReadBufferStreamSize(), *this, ProcessSlabCache());
    FPoolChosen = true;
  }
  if (FPool.ReadConfigured()) return FPool.Take();
  // Room for the spares first: FreeCacheBuffer keeps one without allocating.
  if (FSpareBuffers.capacity() < SpareBufferLimit) FSpareBuffers.reserve(SpareBufferLimit);
  if (!FSpareBuffers.empty()) {
    TKDBTableFileBuffer* spare = FSpareBuffers.back().release();
    FSpareBuffers.pop_back();
    return spare;  // owned by the cache until FreeCacheBuffer
  }
  return CreateBuffer().release();  // owned by the cache until FreeCacheBuffer
}

void TKDBTableFileManager::FreeCacheBuffer(TKDBTableFileBuffer* Buffer) noexcept {
  if (Buffer == nullptr) return;
  if (FPool.ReadConfigured())
    FPool.Give(Buffer);
  else if (FSpareBuffers.size() < std::min(FSpareBuffers.capacity(), SpareBufferLimit))
    FSpareBuffers.emplace_back(Buffer);
  else
    delete Buffer;
}

TKDBTableFileBuffer* TKDBTableFileManager::AllocateBuffer(int32_t Number) {
  TKDBTableFileBuffer* buffer = NewCacheBuffer();
  // A pooled buffer comes back as its last use left it: only its content is reset by Initialize.
  buffer->FUseCount = 0;
  buffer->FWriteFlag = false;
  buffer->FRetired = false;
  buffer->FReferenced = false;
  buffer->FModified = false;
  buffer->Initialize();
  Register(buffer, Number);
  FRecency.LinkFirst(buffer);
  ++FBufferCount;
  return buffer;
}

void TKDBTableFileManager::GiveSecondChance(TKDBTableFileBuffer* Buffer) {
  Buffer->FReferenced = false;
  FRecency.MoveFirst(Buffer);
}

TKDBTableFileBuffer* TKDBTableFileManager::FindRecyclable() {
  // A marked buffer moves to the front unmarked and is met again only after every buffer
  // behind it: the walk ends.
  TKDBTableFileBuffer* buffer = FRecency.Last();
  while (buffer != nullptr) {
    TKDBTableFileBuffer* previous = FRecency.Prev(buffer);
    if (buffer->FReferenced)
      GiveSecondChance(buffer);
    else if (!buffer->FModified && buffer->FUseCount == 0 && !buffer->FWriteFlag)
      return buffer;
    buffer = previous;
  }
  return nullptr;
}

TKDBTableFileBuffer* TKDBTableFileManager::RecycleBuffer(int32_t Number) {
  TKDBTableFileBuffer* buffer = nullptr;
  if (FWriteBehavior == wbWhenFull) {
    buffer = FindRecyclable();
    if (buffer == nullptr && WriteChanges(false)) buffer = FindRecyclable();
  } else if (FBufferCount > FWriteBufferCount + FMaxReadAheadBufferCount) {
    buffer = FindRecyclable();
  }
  if (buffer == nullptr) return AllocateBuffer(Number);
  // Taken over in place: moved in Buffers from its old number to the new one, and to the front,
  // as Unregister and a fresh registration would leave it.
  if (!FBuffers.Move(buffer->FNumber, Number, buffer))
    RaiseCorruptError(
        FormatText(u"Cannot find %s during %s cache", {ReadBufferName(), KString(u"ejection from")}));
  buffer->FNumber = Number;
  FRecency.MoveFirst(buffer);
  buffer->FReferenced = false;
  buffer->Initialize();
  return buffer;
}

TKDBTableFileBuffer* TKDBTableFileManager::ObtainBuffer(int32_t Number) {
  if (FBufferCount < FMaxBufferCount) return AllocateBuffer(Number);
  return RecycleBuffer(Number);
}

void TKDBTableFileManager::Enqueue(TKDBTableFileBuffer* Buffer) {
  if (FWriteBufferCount == static_cast<int32_t>(FBuffersToWrite.size()))
    FBuffersToWrite.resize(
        static_cast<size_t>(RoundUpToMultiple(FWriteBufferCount + 1, TableFileWriteQueueStep)), nullptr);
  FBuffersToWrite[static_cast<size_t>(FWriteBufferCount++)] = Buffer;
  Buffer->FWriteFlag = true;
}

// ---- Fetch and hand back -------------------------------------------------------------------------

const uint8_t* TKDBTableFileManager::CurrentBlockBytes(int32_t BufferNumber) {
  // A run's own look covers every check below (as ViewFromBlock relies on): a walk's next
  // buffer asks it alone.
  if (const uint8_t* bytes = RunBytes(BufferNumber)) return bytes;
  if (!FBlocks.ReadEnabled() || BufferNumber <= 0 || BufferNumber >= FNextNumber) return nullptr;
  // A cached buffer may hold changes the disk has not: it is the row.
  if (FindBuffer(BufferNumber) != nullptr) return nullptr;
  CheckUsable();
  // As a miss of GetBuffer spares its look: the block is what a read would fetch. Found before
  // the look (one search, not two); the look reads only the headers, and the bytes are searched
  // again should the blocks have moved meanwhile.
  int32_t held = 0;
  const uint8_t* bytes = FBlocks.FindHeld(BufferNumber, held);
  if (bytes == nullptr) return nullptr;
  const uint64_t blocksSeen = FBlocks.ReadChanges();
  bool lasting = false;
  uint32_t breaks = 0;
  FCurrentRun.End = 0;
  if (!FTableManager->CacheCurrentLasting(lasting, breaks)) return nullptr;
  if (FBlocks.ReadChanges() != blocksSeen) bytes = FBlocks.FindHeld(BufferNumber, held);
  if (bytes != nullptr && lasting) {
    // The block holds every buffer from its first up to BufferNumber's, laid out alike.
    const int32_t first = FBlocks.FirstOf(FBlocks.BlockOf(BufferNumber));
    const int32_t stride = ReadBufferSize();
    FCurrentRun = {bytes - static_cast<ptrdiff_t>(BufferNumber - first) * stride,
                   BufferNumber + held,
                   first,
                   stride,
                   FBlocks.ReadChanges(),
                   breaks,
                   ReadBufferStreamSize() == stride};
  }
  return bytes;
}

bool TKDBTableFileManager::ReadFromBlock(int32_t BufferNumber, TKDBTableFileBuffer& Target) {
  const uint8_t* bytes = CurrentBlockBytes(BufferNumber);
  if (bytes == nullptr) return false;
  TakeBlock(bytes, BufferNumber, Target);
  ++FHits;
  return true;
}

bool TKDBTableFileManager::ViewFromBlock(int32_t BufferNumber, TKDBTableFileBuffer& Target) {
  // A run serves only where it was found, current, for a kind whose buffers it may view.
  const uint8_t* bytes = FCurrentRun.Viewable ? RunBytes(BufferNumber) : nullptr;
  if (bytes == nullptr) {
    if (ReadBufferStreamSize() != ReadBufferSize()) return false;
    bytes = CurrentBlockBytes(BufferNumber);
    if (bytes == nullptr) return false;
  }
  TakeBlock(bytes, BufferNumber, Target, true);
  ++FHits;
  return true;
}

void TKDBTableFileManager::TakeBlock(const uint8_t* Bytes, int32_t BufferNumber, TKDBTableFileBuffer& Target,
                                     bool View) {
  Target.FNumber = BufferNumber;
  Target.FModified = false;
  Target.FReadFlag = false;
  // Without a twin the bytes are parsed anyway: the kind may do it as it copies them.
  if (!View && FParsedTwin == nullptr) {
    Target.ReadAndLoadBytes(Bytes);
    return;
  }
  if (View)
    Target.ViewBytes(Bytes);
  else
    Target.ReadBytes(Bytes);
  if (FParsedTwin == nullptr || !TakeTwinFields(Target)) Target.CheckLoad();
}

bool TKDBTableFileManager::LoadFromBlock(int32_t BufferNumber, TKDBTableFileBuffer& Target,
                                         bool& FoundChanges) {
  FoundChanges = false;
  if (ReadFromBlock(BufferNumber, Target)) return true;
  if (!FBlocks.ReadEnabled() || BufferNumber <= 0 || BufferNumber >= FNextNumber) return false;
  if (FindBuffer(BufferNumber) != nullptr) return false;
  // GetBuffer's miss: the look for changes, the block not known to be the disk now.
  FoundChanges = FTableManager->CheckForChanges();
  if (FoundChanges) return false;
  if (BufferNumber >= FNextNumber || FindBuffer(BufferNumber) != nullptr) return false;
  // ReadThroughBlocks without the buffer: a hit of the blocks, else the one block read.
  const uint8_t* bytes = FBlocks.Find(BufferNumber);
  if (bytes != nullptr) {
    ++FHits;
  } else {
    ReadBlocks(BufferNumber, 1, 0);
    bytes = FBlocks.Find(BufferNumber);
    if (bytes == nullptr) return false;  // beyond what the disk holds: the fetch reports it
  }
  TakeBlock(bytes, BufferNumber, Target);
  return true;
}

void TKDBTableFileManager::RaiseNotHandedOver() {
  RaiseCorruptError(FormatText(u"Cannot find %s during retrieval from cache", {ReadBufferName()}));
}

void TKDBTableFileManager::LoadForHandOver(TKDBTableFileBuffer& Buffer) {
  if (FParsedTwin == nullptr || !TakeTwinFields(Buffer)) Buffer.CheckLoad();
}

TKDBTableFileBuffer* TKDBTableFileManager::GetBuffer(int32_t BufferNumber, bool ReadAhead, bool& FoundChanges,
                                                     int32_t ReadAheadBuffers, int32_t Direction) {
  return GetBuffer(BufferNumber, FoundChanges, Direction,
                   [ReadAhead, ReadAheadBuffers] { return ReadAhead ? ReadAheadBuffers : 1; });
}

TKDBTableFileBuffer* TKDBTableFileManager::GetBuffer(int32_t BufferNumber, bool& FoundChanges, int32_t Direction,
                                                     TKDBCallable<int32_t()> ReadAheadOf) {
  FoundChanges = false;
  auto invalidNumber = [this] {
    RaiseCorruptError(
        FormatText(u"Invalid %s number specified for retrieval from cache", {ReadBufferName()}));
  };
  if (BufferNumber <= 0) invalidNumber();
  if (BufferNumber == FNextNumber) return AppendBuffer();
  if (TKDBTableFileBuffer* cached = HoldCached(BufferNumber)) return cached;
  // A block holds the disk as this session last looked at it: while that is known to be the
  // disk now, it is what a read would fetch, and the look (with the read lock it may take) is
  // spared. Otherwise a miss asks for changes as any miss does. The block's bytes are searched
  // once, here, and again only when the look moved the blocks.
  const uint8_t* blockBytes = FBlocks.Find(BufferNumber);
  if (blockBytes == nullptr || !FTableManager->CacheCurrent()) {
    const uint64_t blocksSeen = FBlocks.ReadChanges();
    FoundChanges = FTableManager->CheckForChanges();
    if (FoundChanges) return nullptr;
    if (FBlocks.ReadChanges() != blocksSeen) blockBytes = FBlocks.Find(BufferNumber);
  }
  if (BufferNumber >= FNextNumber) invalidNumber();
  int32_t count = 1;
  if (Direction != 0 && (blockBytes == nullptr || !FBlocks.ReadEnabled())) {
    const int32_t readAhead = ReadAheadOf();
    if (readAhead > 1)
      count = Direction == 1 ? std::min(readAhead, FNextNumber - BufferNumber) : std::min(readAhead, BufferNumber);
  }
  count = std::clamp(count, 1, std::max(FMaxReadAheadBufferCount, 1));
  TKDBTableFileBuffer* buffer = FBlocks.ReadEnabled()
                                    ? ReadThroughBlocks(BufferNumber, count, Direction, blockBytes)
                                    : ReadBuffers(BufferNumber, count, Direction);
  return HandOver(buffer, BufferNumber);
}

TKDBTableFileBuffer* TKDBTableFileManager::AppendBuffer() {
  CheckUsable();
  // The caller fills the new buffer; it is not read from disk.
  CheckFileSize();
  if (FindBuffer(FNextNumber) != nullptr)
    RaiseCorruptError(
        FormatText(u"Invalid %s number specified for retrieval from cache", {ReadBufferName()}));
  TKDBTableFileBuffer* buffer = ObtainBuffer(FNextNumber);
  TKDBMemoryStream& bytes = buffer->ReadBufferStream();
  if (bytes.ReadSize() > 0) std::memset(bytes.ReadMemory(), 0, static_cast<size_t>(bytes.ReadSize()));
  buffer->IncUseCount();
  IncrementNextNumber();
  ++FHits;
  return buffer;
}

TKDBTableFileBuffer* TKDBTableFileManager::TakeBufferToOverwrite(int32_t BufferNumber) {
  // GetBuffer's hit of a block but for the copy and the parse. Nothing is imaged: no statement
  // asks for it (PeekBlockBytes), and bytes that are not the disk's serve the journal as none.
  TKDBTableFileBuffer* buffer = ObtainBuffer(BufferNumber);
  TKDBMemoryStream& bytes = buffer->ReadBufferStream();
  if (bytes.ReadSize() > 0) std::memset(bytes.ReadMemory(), 0, static_cast<size_t>(bytes.ReadSize()));
  buffer->IncUseCount();
  ++FHits;
  return buffer;
}

bool TKDBTableFileManager::TakeTwinFields(TKDBTableFileBuffer& Buffer) {
  TKDBTableFileBuffer& twin = *FParsedTwin;
  const int32_t size = ReadBufferSize();
  // A twin of another file, whose fields moved since their parse (Modified), or whose bytes are
  // not the disk's as read (a copy, a save), tells nothing about these bytes.
  if (twin.FTableFileManager != this || twin.FNumber != Buffer.FNumber || !twin.FLoadFlag || twin.FModified ||
      !twin.FDiskBytes || size <= 0 || twin.FBufferStream.ReadSize() < size ||
      Buffer.FBufferStream.ReadSize() < size ||
      std::memcmp(twin.FBufferStream.ReadMemory(), Buffer.FBufferStream.ReadMemory(),
                  static_cast<size_t>(size)) != 0)
    return false;
  if (!Buffer.TakeParsedFields(twin)) return false;
  Buffer.FNextNumber = twin.FNextNumber;
  Buffer.FModified = false;
  Buffer.FLoadFlag = true;
  return true;
}

TKDBTableFileBuffer* TKDBTableFileManager::TakeCachedForCopy(int32_t BufferNumber) {
  CheckUsable();
  TKDBTableFileBuffer* buffer = FindBuffer(BufferNumber);
  // What GetBuffer's hit and PutBuffer would do beyond the marks below must not be needed.
  if (buffer == nullptr || buffer->FNumber != BufferNumber || !buffer->FLoadFlag ||
      (buffer->FModified && !buffer->FWriteFlag))
    return nullptr;
  buffer->FReferenced = true;
  ++FHits;
  if (!FDeferImages) KeepStatementImage(*buffer);
  return buffer;
}

void TKDBTableFileManager::PutRetired(TKDBTableFileBuffer* Buffer) {
  if (Buffer->FUseCount > 0) return;
  auto retired = std::find(FRetiredBuffers.begin(), FRetiredBuffers.end(), Buffer);
  if (retired != FRetiredBuffers.end()) {
    FRetiredBuffers.erase(retired);
    FreeCacheBuffer(Buffer);
  }
}

int32_t TKDBTableFileManager::ReadFromDisk(int32_t First, uint8_t* Target, int32_t Requested) {
  TKDBFileStream& file = OpenStream();
  int64_t offset =
      ReadAvailableHeaderSize() + static_cast<int64_t>(First - 1) * std::max(ReadBufferSize(), 1);
  file.Seek(offset, orBeginning);
  int32_t got = file.Read(Target, Requested);
  // Under an exclusive or transaction lock the last buffers may exist only in this cache.
  TKDBLockState locks = ReadTable().ReadLockState();
  bool locked = locks.Contains(lsExclusiveLocked) || locks.Contains(lsTransactionLocked);
  if (locked ? got <= 0 : got != Requested)
    RaiseCorruptError(
        FormatText(u"Error reading %ss into cache - Size: %s Offset: %s Requested: %s Actual: %s",
                   {ReadBufferName(), IntToKStr(file.ReadSize()), IntToKStr(offset), IntToKStr(Requested),
                    IntToKStr(got)}));
  ++FReads;
  FBytesRead += got;
  return got;
}

void TKDBTableFileManager::DecryptReadStream(int32_t Buffers) {
  if (!ReadDefinition().Encrypted) return;
  const int32_t bufferSize = ReadBufferSize();
  for (int32_t index = 0; index < Buffers; ++index) {
    FReadStream.WritePosition(static_cast<int64_t>(index) * bufferSize);
    FReadStream.Decrypt(bufferSize);
  }
}

TKDBTableFileBuffer* TKDBTableFileManager::ReadBuffers(int32_t BufferNumber, int32_t Count,
                                                       int32_t Direction) {
  ++FMisses;
  int32_t bufferSize = std::max(ReadBufferSize(), 1);
  // A read stream holds less than 2 GB.
  Count = std::min(Count, std::max(1, (INT32_MAX / 2) / bufferSize));
  bool forward = Direction == 0 || Direction == 1;
  int32_t first = forward ? BufferNumber : BufferNumber - Count + 1;
  int32_t requested = Count * bufferSize;
  OpenStream();
  TKDBTableFileBuffer* result = nullptr;
  FReadBufferStart = first;
  FReadBufferEnd = first + Count - 1;
  try {
    PrepareReadStream(requested);
    int32_t whole = ReadFromDisk(first, FReadStream.ReadMemory(), requested) / bufferSize;
    DecryptReadStream(whole);
    int32_t last = first + whole - 1;
    // The requested buffer is handled last, so that it ends first in the LRU list.
    auto take = [&](int32_t Number) {
      FReadStream.WritePosition(static_cast<int64_t>(Number - first) * bufferSize);
      TKDBTableFileBuffer* buffer = FindBuffer(Number);
      if (buffer == nullptr) {
        buffer = ObtainBuffer(Number);
        FReadStream.WritePosition(static_cast<int64_t>(Number - first) * bufferSize);
        buffer->Read(FReadStream);
      } else if (buffer->FUseCount == 0 && !buffer->FModified) {
        buffer->Read(FReadStream);  // skipped when a write overtook this read (ReadFlag)
      }
    };
    if (BufferNumber >= first && BufferNumber <= last) {
      if (forward) {
        for (int32_t number = last; number >= BufferNumber; --number) take(number);
      } else {
        for (int32_t number = first; number <= BufferNumber; ++number) take(number);
      }
      result = FindBuffer(BufferNumber);
    }
  } catch (...) {
    FReadBufferStart = 0;
    FReadBufferEnd = 0;
    ReleaseReadStream();
    throw;
  }
  FReadBufferStart = 0;
  FReadBufferEnd = 0;
  ReleaseReadStream();
  return result;
}

TKDBTableFileBuffer* TKDBTableFileManager::ReadThroughBlocks(int32_t BufferNumber, int32_t Count,
                                                             int32_t Direction, const uint8_t* Found) {
  const uint8_t* bytes = Found;
  if (bytes != nullptr) {
    ++FHits;
  } else {
    ReadBlocks(BufferNumber, Count, Direction);
    bytes = FBlocks.Find(BufferNumber);
    if (bytes == nullptr) return nullptr;  // beyond what the disk holds
  }
  // The object first: taking one back may write changes (wbWhenFull), which the blocks take in;
  // the bytes found are looked up again only when the blocks moved meanwhile.
  const uint64_t blocksSeen = FBlocks.ReadChanges();
  TKDBTableFileBuffer* buffer = ObtainBuffer(BufferNumber);
  try {
    if (FBlocks.ReadChanges() != blocksSeen) bytes = FBlocks.Find(BufferNumber);
    if (bytes == nullptr) {
      // That write reached past what the block held and dropped it.
      ReadBlocks(BufferNumber, 1, 0);
      bytes = FBlocks.Find(BufferNumber);
    }
    if (bytes == nullptr) {
      Release(Unregister(buffer, u"retrieval from"));
      return nullptr;
    }
    // Without a twin HandOver would parse the bytes just taken: the kind may parse them as it
    // copies them, one pass. With one they wait for HandOver, which may take its fields.
    if (FParsedTwin == nullptr)
      buffer->ReadAndLoadBytes(bytes);
    else
      buffer->ReadBytes(bytes);
  } catch (...) {
    // Bytes taken but not parsed: the parse failed, and the buffer stays cached unparsed, as
    // HandOver's failing parse leaves it.
    if (buffer->FDiskBytes && !buffer->FLoadFlag) throw;
    // Nothing was read into it: it must not stay cached as the buffer.
    if (FindBuffer(BufferNumber) == buffer) Release(Unregister(buffer, u"retrieval from"));
    throw;
  }
  return buffer;
}

void TKDBTableFileManager::ReadBlocks(int32_t BufferNumber, int32_t Count, int32_t Direction) {
  ++FMisses;
  const int32_t bufferSize = std::max(ReadBufferSize(), 1);
  const int32_t perBlock = FBlocks.ReadBuffersPerBlock();
  const bool forward = Direction == 0 || Direction == 1;
  // The blocks of the buffers asked for, from the one holding BufferNumber outwards in the
  // direction of the walk, stopping at one already cached.
  const int32_t home = FBlocks.BlockOf(BufferNumber);
  // A walk reads ahead as far as the block cache's walk goes, within the file.
  const int32_t ahead = Count > 1 ? std::max(Count, FBlocks.ReadWalkBuffers()) : 1;
  const int32_t reach = FBlocks.BlockOf(
      forward ? static_cast<int32_t>(std::min<int64_t>(int64_t{BufferNumber} + ahead - 1, FNextNumber - 1))
              : std::max(BufferNumber - ahead + 1, 1));
  // A read stream holds less than 2 GB.
  const int32_t maxBlocks = std::max(1, (INT32_MAX / 2) / std::max(FBlocks.ReadBlockBytes(), 1));
  int32_t low = home, high = home;
  while (forward && high < reach && high - low + 1 < maxBlocks &&
         !FBlocks.Contains(FBlocks.FirstOf(high + 1)))
    ++high;
  while (!forward && low > reach && high - low + 1 < maxBlocks && !FBlocks.Contains(FBlocks.FirstOf(low - 1)))
    --low;
  const int32_t first = FBlocks.FirstOf(low);
  const int32_t last = std::min(FBlocks.FirstOf(high) + perBlock - 1, FNextNumber - 1);
  const int32_t requested = (last - first + 1) * bufferSize;
  OpenStream();
  // One block in the clear goes straight into its slot; otherwise through the read stream.
  const bool direct = low == high && !ReadDefinition().Encrypted;
  try {
    uint8_t* target;
    if (direct) {
      target = FBlocks.Place(home);
    } else {
      PrepareReadStream(requested);
      target = FReadStream.ReadMemory();
    }
    const int32_t whole = ReadFromDisk(first, target, requested) / bufferSize;
    if (direct) {
      FBlocks.Fill(home, whole);
    } else {
      DecryptReadStream(whole);
      // The block asked for goes in last, so that it is the most recent.
      auto place = [&](int32_t Block) {
        int32_t start = FBlocks.FirstOf(Block) - first;
        int32_t filled = std::clamp(whole - start, 0, perBlock);
        if (filled == 0) return;
        std::memcpy(FBlocks.Place(Block), FReadStream.ReadMemory() + static_cast<size_t>(start) * bufferSize,
                    static_cast<size_t>(filled) * bufferSize);
        FBlocks.Fill(Block, filled);
      };
      for (int32_t block = low; block <= high; ++block)
        if (block != home) place(block);
      place(home);
    }
  } catch (...) {
    ReleaseReadStream();
    throw;
  }
  ReleaseReadStream();
}

// ---- Writing the queue ---------------------------------------------------------------------------

void TKDBTableFileManager::CheckQueueIdle() {
  if (FWriteBehavior == wbWhenFull) return;
  for (int32_t index = 0; index < FWriteBufferCount; ++index)
    if (FBuffersToWrite[static_cast<size_t>(index)]->FUseCount > 0)
      RaiseCorruptError(
          FormatText(u"Attempted to flush a %s from the cache while it is in use", {ReadBufferName()}));
}

void TKDBTableFileManager::PrepareWriteStream(int32_t Bytes) {
  if (Bytes > FWriteBlockSize) {
    // Doubling: a file whose runs grow a little at a time does not allocate for each.
    const int32_t size = static_cast<int32_t>(
        std::max<int64_t>(Bytes, std::min<int64_t>(int64_t{FWriteBlockSize} * 2, INT32_MAX)));
    FWriteStream.SetMemory(nullptr, 0);
    FWriteBlock.reset();
    FWriteBlockSize = 0;
    // The block a file dropped last, when it is large enough: its pages are in place already.
    TKDBSpareBlocks::TBlock spare = ProcessSpareBlocks().Take(static_cast<size_t>(Bytes));
    if (spare.Bytes != nullptr && spare.Size <= static_cast<size_t>(INT32_MAX)) {
      FWriteBlock = std::move(spare.Bytes);
      FWriteBlockSize = static_cast<int32_t>(spare.Size);
    } else {
      FWriteBlock = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(size));
      FWriteBlockSize = size;
    }
  }
  FWriteStream.SetMemory(FWriteBlock.get(), Bytes);
  FWriteStream.WritePosition(0);
}

void TKDBTableFileManager::PrepareReadStream(int32_t Bytes) {
  ReleaseReadStream();
  FReadBlock = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(std::max(Bytes, 1)));
  FReadStream.SetMemory(FReadBlock.get(), Bytes);
  FReadStream.WritePosition(0);
}

void TKDBTableFileManager::ReleaseReadStream() noexcept {
  FReadStream.SetMemory(nullptr, 0);
  FReadBlock.reset();
}

void TKDBTableFileManager::ReleaseWriteStream() noexcept {
  FWriteStream.SetMemory(nullptr, 0);
  // Kept for the next file that writes (the next result table of the statement, most often).
  ProcessSpareBlocks().Give({std::move(FWriteBlock), static_cast<size_t>(FWriteBlockSize)});
  FWriteBlock.reset();
  FWriteBlockSize = 0;
}

void TKDBTableFileManager::ForEachHeldStretch(int32_t First, int32_t Before,
                                              TKDBCallable<void(const uint8_t*, int32_t)> Visit) {
  // A block's stretch at a time: one look-up each, not one a buffer (a scattered change's gaps
  // hold several small rows each).
  while (First < Before) {
    int32_t held = 0;
    const uint8_t* stretch = FBlocks.FindHeld(First, held);
    if (stretch == nullptr) RaiseCorruptError(u"A buffer between two written ones is not cached");
    const int32_t count = std::min(held, Before - First);
    Visit(stretch, count);
    First += count;
  }
}

void TKDBTableFileManager::TakeHeldBuffers(int32_t First, int32_t Before) {
  const int32_t bufferSize = ReadBufferSize();
  ForEachHeldStretch(First, Before, [&](const uint8_t* Stretch, int32_t Count) {
    FWriteStream.Write(Stretch, Count * bufferSize);
  });
}

void TKDBTableFileManager::WriteRun(const TKDBTableFileBuffers& Run) {
  int32_t bufferSize = ReadBufferSize();
  // The run's buffers ascend; between two of them lie buffers the write takes unchanged from the
  // cached blocks (storage_internal::BridgesGap).
  const int32_t span = Run.back()->FNumber - Run.front()->FNumber + 1;
  int32_t bytes = span * bufferSize;
  // The bracket imaged what it needed before its first run: the images go with the disk's bytes.
  DropDiskImages();
  try {
    // A lone buffer of a file in the clear goes to the disk from its own bytes, saved as its
    // Write saves them: the write stream would only copy them once more (a single-row
    // statement's commit writes a few such buffers).
    TKDBTableFileBuffer* lone =
        span == 1 && !ReadDefinition().Encrypted && Run.front()->FBufferStream.ReadSize() >= bufferSize
            ? Run.front()
            : nullptr;
    auto markRead = [this](TKDBTableFileBuffer& Buffer) {
      // A read in progress fetched older bytes of this buffer: it must not take them.
      if (Buffer.FNumber >= FReadBufferStart && Buffer.FNumber <= FReadBufferEnd) Buffer.FReadFlag = true;
    };
    const uint8_t* runBytes = nullptr;  // borrowed: the bytes the disk takes
    // A run whose every buffer the blocks hold is patched into them in place: the blocks then
    // hold the run's plain bytes as a patch would leave them, and the stream takes them from there
    // (encrypted below, as an assembled one).
    const bool patchedInPlace =
        lone == nullptr && FBlocks.ContainsAll(Run.front()->FNumber, Run.back()->FNumber);
    // A run patched in place in the clear goes to the disk from the blocks' stretches in one
    // gather write: no stream copies them first.
    const bool gathered = patchedInPlace && !ReadDefinition().Encrypted;
    if (lone != nullptr) {
      markRead(*lone);
      lone->FBufferStream.WritePosition(0);
      lone->Save(lone->FBufferStream);
      runBytes = lone->FBufferStream.ReadMemory();
    } else if (patchedInPlace) {
      // Each buffer saves into its block; the blocks' stretches then hold the run whole: the
      // gaps go out from there, and no patch copies the run back.
      for (TKDBTableFileBuffer* buffer : Run) {
        markRead(*buffer);
        buffer->WriteInto(FBlocks.PatchInPlace(buffer->FNumber));
      }
      if (!gathered) {
        PrepareWriteStream(bytes);
        TakeHeldBuffers(Run.front()->FNumber, Run.back()->FNumber + 1);
        runBytes = FWriteStream.ReadMemory();
      }
    } else {
      PrepareWriteStream(bytes);
      int32_t expected = Run.front()->FNumber;
      for (TKDBTableFileBuffer* buffer : Run) {
        TakeHeldBuffers(expected, buffer->FNumber);
        expected = buffer->FNumber + 1;
        markRead(*buffer);
        buffer->Write(FWriteStream);
      }
      runBytes = FWriteStream.ReadMemory();
    }
    // The blocks take the run as the disk will hold it; a failure below drops them all.
    if (!patchedInPlace) FBlocks.Patch(Run.front()->FNumber, span, runBytes, FNextNumber - 1);
    if (lone == nullptr && ReadDefinition().Encrypted) {
      for (int32_t index = 0; index < span; ++index) {
        FWriteStream.WritePosition(static_cast<int64_t>(index) * bufferSize);
        FWriteStream.Encrypt(bufferSize);
      }
    }
    if (FEmptied) {
      CutFile(ReadAvailableHeaderSize());
      FEmptied = false;
    }
    int64_t offset = ReadAvailableHeaderSize() + static_cast<int64_t>(Run.front()->FNumber - 1) * bufferSize;
    TKDBFileStream& file = OpenStream();
    if (!FCreating && static_cast<size_t>(span) == Run.size()) {
      FTableManager->BeforeDiskWrite(*this, offset, bytes);
    } else if (!FCreating && FTableManager->DiskBytesKept(*this, offset, bytes)) {
      // The gaps were imaged with their neighbours (small ones are): one call for the run.
      FTableManager->BeforeDiskWrite(*this, offset, bytes);
    } else if (!FCreating) {
      // Only the run's own buffers change the disk: the gaps between them go back as they are.
      const int64_t available = ReadAvailableHeaderSize();
      FWrittenRanges.clear();
      for (size_t first = 0; first < Run.size();) {
        size_t last = first;
        while (last + 1 < Run.size() && Run[last + 1]->FNumber == Run[last]->FNumber + 1) ++last;
        FWrittenRanges.emplace_back(available + static_cast<int64_t>(Run[first]->FNumber - 1) * bufferSize,
                                    static_cast<int64_t>(Run[last]->FNumber - Run[first]->FNumber + 1) * bufferSize);
        first = last + 1;
      }
      FTableManager->BeforeDiskWrites(*this, FWrittenRanges);
    }
    file.Seek(offset, orBeginning);
    int32_t written;
    if (gathered) {
      // Nothing since the patch placed or dropped a block: the journal's images of the run were
      // read from the disk or taken before it.
      FWritePieces.clear();
      ForEachHeldStretch(Run.front()->FNumber, Run.back()->FNumber + 1,
                         [&](const uint8_t* Stretch, int32_t Count) {
                           FWritePieces.push_back({Stretch, Count * bufferSize});
                         });
      written = file.WriteGather(FWritePieces.data(), static_cast<int32_t>(FWritePieces.size()));
    } else {
      written = file.Write(runBytes, bytes);
    }
    NoteDiskWrite(offset + std::max(written, 0));
    if (written != bytes)
      RaiseCorruptError(
          FormatText(u"Error flushing %ss from cache to disk - Offset: %s Requested: %s Actual: %s",
                     {ReadBufferName(), IntToKStr(offset), IntToKStr(bytes), IntToKStr(written)}));
  } catch (...) {
    // Nothing of this run is known to be on disk: every buffer keeps its change, and no block
    // can tell what the disk holds.
    for (TKDBTableFileBuffer* buffer : Run) buffer->FModified = true;
    FBlocks.Clear();
    throw;
  }
  ++FWrites;
  FBytesWritten += bytes;
  for (TKDBTableFileBuffer* buffer : Run) {
    buffer->FWriteFlag = false;
    buffer->FDiskBytes = true;
  }
}

void TKDBTableFileManager::SortWriteQueue() {
  const size_t count = static_cast<size_t>(FWriteBufferCount);
  size_t ordered = 1;
  while (ordered < count && FBuffersToWrite[ordered - 1]->FNumber < FBuffersToWrite[ordered]->FNumber) ++ordered;
  if (ordered >= count) return;
  // Each buffer's number is read once, into a key that also holds its place in the queue: the
  // sort then moves integers instead of reaching into a buffer at every comparison. Numbers are
  // unique in the queue, so the order is the one any sort by number gives.
  FWriteOrder.resize(count);
  for (size_t index = 0; index < count; ++index)
    FWriteOrder[index] =
        (static_cast<uint64_t>(static_cast<uint32_t>(FBuffersToWrite[index]->FNumber) ^ 0x80000000u) << 32) | index;
  std::sort(FWriteOrder.begin(), FWriteOrder.end());
  FWriteOrderBuffers.assign(FBuffersToWrite.begin(), FBuffersToWrite.begin() + static_cast<std::ptrdiff_t>(count));
  for (size_t index = 0; index < count; ++index)
    FBuffersToWrite[index] = FWriteOrderBuffers[static_cast<size_t>(FWriteOrder[index] & 0xFFFFFFFFu)];
}

bool TKDBTableFileManager::WriteBuffers() {
  OpenStream();
  if (FCutPending) {
    // Buffers an undone statement wrote beyond the restored end.
    CutFile(ReadAvailableHeaderSize() + static_cast<int64_t>(FNextNumber - 1) * ReadBufferSize());
    FCutPending = false;
  }
  if (FWriteBufferCount == 0) {
    if (FEmptied) {
      CutFile(ReadAvailableHeaderSize());
      FEmptied = false;
      ++FWrites;
    }
    return false;
  }
  CheckQueueIdle();
  SortWriteQueue();
  FMaxWriteBufferCount = std::max(FMaxWriteBufferCount, FWriteBufferCount);
  const int64_t bufferSize = ReadBufferSize();
  const int32_t count = FWriteBufferCount;
  size_t queued = static_cast<size_t>(count);
  bool written = false;
  TKDBTableFileBuffers run;
  try {
    // An in-use buffer (only under wbWhenFull) waits for the next write. A run also spans a small
    // gap of unqueued buffers whose disk bytes the blocks hold: a change scattered over the file
    // goes out in a few writes instead of one per buffer.
    written = WriteJoinedRuns(
        FBuffersToWrite, queued, TableFileWriteRunBytes,
        [](const TKDBTableFileBuffer* buffer) { return buffer->FNumber; },
        [](const TKDBTableFileBuffer* buffer) { return buffer->FUseCount > 0; },
        [bufferSize](const TKDBTableFileBuffer*) { return bufferSize; },
        [&](const TKDBTableFileBuffer* Previous, const TKDBTableFileBuffer* Next) -> int64_t {
          const int32_t step = Next->FNumber - Previous->FNumber;
          return step == 1 || storage_internal::BridgesGap(*this, Previous->FNumber, Next->FNumber)
                     ? step * bufferSize
                     : -1;
        },
        [&](size_t First, size_t Last, int64_t) {
          run.assign(FBuffersToWrite.begin() + static_cast<std::ptrdiff_t>(First),
                     FBuffersToWrite.begin() + static_cast<std::ptrdiff_t>(Last) + 1);
          WriteRun(run);
        });
  } catch (...) {
    // The queue keeps the waiting buffers and everything not written yet.
    std::fill(FBuffersToWrite.begin() + static_cast<std::ptrdiff_t>(queued), FBuffersToWrite.begin() + count,
              nullptr);
    FWriteBufferCount = static_cast<int32_t>(queued);
    FWriteFailed = true;
    throw;
  }
  std::fill(FBuffersToWrite.begin() + static_cast<std::ptrdiff_t>(queued), FBuffersToWrite.begin() + count,
            nullptr);
  FWriteBufferCount = static_cast<int32_t>(queued);
  return written;
}

// ---- Trimming and dropping -----------------------------------------------------------------------

void TKDBTableFileManager::TrimBuffers(bool ToWriteLimit) {
  // The write limit keeps the room RecycleBuffer leaves beside a full queue: a batch as long as
  // the longest one grows the cache back to it, and the buffers trimmed would be made again. It
  // trims only what the cache holds past its own budget: the next batch of a set change reads
  // the same index pages again, and a batch fills the cache to MaxBufferCount before it recycles.
  const int32_t limit =
      ToWriteLimit ? std::max(FMaxWriteBufferCount + FMaxReadAheadBufferCount, FMaxBufferCount) : FMaxBufferCount;
  TKDBTableFileBuffer* buffer = FRecency.Last();
  while (buffer != nullptr && FBufferCount > limit) {
    TKDBTableFileBuffer* previous = FRecency.Prev(buffer);
    if (buffer->FReferenced)
      GiveSecondChance(buffer);
    else if (!buffer->FModified && buffer->FUseCount == 0 && !buffer->FWriteFlag)
      FreeCacheBuffer(Unregister(buffer, u"ejection from"));
    buffer = previous;
  }
}

void TKDBTableFileManager::ClearBuffers(bool QueuedOnly) {
  ++FCacheGeneration;
  if (!QueuedOnly) {
    DropAllBuffers();
    std::fill(FBuffersToWrite.begin(), FBuffersToWrite.end(), nullptr);
    FWriteBufferCount = 0;
    FBlocks.Clear();
    DropDiskImages();
    return;
  }
  TKDBTableFileBuffers dropped;
  for (TKDBTableFileBuffer* buffer = FRecency.First(); buffer != nullptr; buffer = FRecency.Next(buffer))
    // Queued buffers, and changes still in their user's hands: none of them may reach the disk.
    if (buffer->FWriteFlag || buffer->FModified) dropped.push_back(buffer);
  std::fill(FBuffersToWrite.begin(), FBuffersToWrite.end(), nullptr);
  FWriteBufferCount = 0;
  for (TKDBTableFileBuffer* buffer : dropped) Release(Unregister(buffer, u"ejection from"));
  DropDiskImages();
}

void TKDBTableFileManager::DropAllBuffers() {
  // A result table closes with a buffer per row: the directory and the list are forgotten whole
  // instead of a buffer at a time. Checked first, so that a stray buffer changes nothing.
  int32_t listed = 0;
  size_t inUse = 0;
  for (TKDBTableFileBuffer* buffer = FRecency.First(); buffer != nullptr; buffer = FRecency.Next(buffer)) {
    if (FBuffers.Find(buffer->FNumber) != buffer)
      RaiseCorruptError(FormatText(u"Cannot find %s during %s cache", {ReadBufferName(), KString(u"ejection from")}));
    ++listed;
    if (buffer->FUseCount > 0) ++inUse;
  }
  // Room for every buffer in use among the retired ones: Release below cannot fail.
  FRetiredBuffers.reserve(FRetiredBuffers.size() + inUse);
  TKDBTableFileBuffer* buffer = FRecency.First();
  FRecency.Forget();
  FBuffers.Clear();
  FBufferCount -= listed;
  // Pooled buffers are the cache's alone (invariant 7): with none in use or retired, the listed
  // ones are every buffer the pool gave out, and go back together.
  if (inUse == 0 && FPool.ReadConfigured() && FPool.GiveAll(listed)) return;
  while (buffer != nullptr) {
    TKDBTableFileBuffer* next = FRecency.Next(buffer);
    buffer->FRecency = {};
    Release(buffer);
    buffer = next;
  }
}

void TKDBTableFileManager::ClearStatistics() {
  FHits = 0;
  FMisses = 0;
  FReads = 0;
  FBytesRead = 0;
  FWrites = 0;
  FBytesWritten = 0;
}

void TKDBTableFileManager::ResetCacheLimits() {
  ClearStatistics();
  FMaxBufferCount = std::max(GetDefaultMaxBufferCount(), 1);
  FMaxReadAheadBufferCount = std::max(GetDefaultMaxReadAheadBufferCount(), 1);
  FBlocks.Configure(ReadBufferSize(), ReadBlockBufferCount(), ReadBlockCacheBytes(),
                    std::max(ReadBlockWalkBufferCount(), FMaxReadAheadBufferCount), ProcessSlabCache(),
                    ReadSharedBlocks());
}

// ---- Write behaviours ----------------------------------------------------------------------------

void TKDBTableFileManager::ResetWriteBehavior() {
  FWriteBehavior = ReadTable().ReadLockState().Contains(lsExclusiveLocked) ? wbWhenFull : wbNormal;
}

void TKDBTableFileManager::StartWriting() {
  CheckUsable();
  if (FWriteBehavior == wbNormal) CheckForChanges();
}

void TKDBTableFileManager::StartTransaction() {
  CheckUsable();
  if (FWriteBehavior == wbNever) return;
  if (FWriteBehavior == wbWhenFull)
    WriteChanges(false);
  else
    CheckForChanges();
  FWriteBehavior = wbNever;
}

void TKDBTableFileManager::Commit(bool FlushAfterCommit, bool AdjustBuffersAfterCommit) {
  CheckUsable();
  WriteChanges(FlushAfterCommit);
  if (AdjustBuffersAfterCommit) TrimBuffers(false);
  ResetWriteBehavior();
}

void TKDBTableFileManager::Rollback() {
  AbandonStatements();
  ClearBuffers(true);
  try {
    ReadHeader(false);
  } catch (...) {
    ResetWriteBehavior();
    throw;
  }
  ResetWriteBehavior();
  FWriteFailed = false;
}

// ---- Statement undo ------------------------------------------------------------------------------

TKDBTableFileManager::TStatementImage* TKDBTableFileManager::TStatement::FindImage(int32_t Number) {
  if (!ImageIndex.empty()) {
    auto found = ImageIndex.find(Number);
    return found == ImageIndex.end() ? nullptr : &Images[found->second];
  }
  for (TStatementImage& kept : Images)
    if (kept.Number == Number) return &kept;
  return nullptr;
}

TKDBTableFileManager::TStatementImage& TKDBTableFileManager::TStatement::AddImage(int32_t Number) {
  TStatementImage& kept = Images.emplace_back();
  kept.Number = Number;
  if (!ImageIndex.empty()) {
    ImageIndex.emplace(Number, Images.size() - 1);
  } else if (Images.size() > SmallImageCount) {
    for (size_t position = 0; position < Images.size(); ++position)
      ImageIndex.emplace(Images[position].Number, position);
  }
  return kept;
}

void TKDBTableFileManager::BeginStatement() {
  if (FStatementCount == FStatements.size()) FStatements.emplace_back();
  TStatement& statement = FStatements[FStatementCount++];
  statement.CheckSum = FCheckSum;
  FSignatureDigest.Write(statement.SignatureDigest.data());
  FPasswordDigest.Write(statement.PasswordDigest.data());
  statement.CharacterSet = FCharacterSet;
  statement.Encrypted = FEncrypted;
  statement.UpdateCounter = FUpdateCounter;
  statement.NextFreeNumber = FNextFreeNumber;
  KeepHeaderFields(statement.KindHeader);
  statement.NextNumber = FNextNumber;
  statement.Writes = FWrites;
  statement.Modified = FModified;
}

void TKDBTableFileManager::KeepBeforeImage(TKDBTableFileBuffer& Buffer) {
  TStatement& statement = TopStatement();
  if (statement.FindImage(Buffer.FNumber) != nullptr) return;
  TStatementImage& kept = statement.AddImage(Buffer.FNumber);
  if (FSpareImages.empty()) {
    kept.Image = CreateBuffer();
  } else {
    kept.Image = std::move(FSpareImages.back());
    FSpareImages.pop_back();
  }
  kept.Image->Assign(Buffer);
  kept.Queued = Buffer.FWriteFlag;
  // Bytes of the disk copied whole serve the journal as its image of the buffer (invariant 8).
  FollowCacheGeneration();
  const int64_t size = ReadBufferSize();
  kept.DiskEpoch = Buffer.HoldsCleanDiskBytes() && !FDefinition.Encrypted && size > 0 &&
                           std::min<int64_t>({kept.Image->FBufferStream.ReadSize(),
                                              Buffer.FBufferStream.ReadSize(), Buffer.ReadUsedSize()}) >= size
                       ? FDiskImageEpoch
                       : 0;
}

void TKDBTableFileManager::KeepStatementImage(TKDBTableFileBuffer& Buffer) {
  if (FStatementCount == 0) {
    if (FDiskImagesOutsideStatements && MayKeepDiskImage(Buffer)) KeepDiskImage(Buffer);
    return;
  }
  // The statement may change the buffer: the journal may need its disk bytes.
  if (MayKeepDiskImage(Buffer)) KeepDiskImage(Buffer);
  // Buffers appended by the statement are dropped whole on undo: they need no image.
  if (Buffer.FNumber < TopStatement().NextNumber) KeepBeforeImage(Buffer);
}

void TKDBTableFileManager::KeepStatementEntry(TKDBTableFileBuffer& Buffer, const TKDBEntryPlace& Place) {
  // Only the outermost statement notes entries (an enclosing one would have to take them over
  // in order), and only while nothing is written before commit: a write could let the cache drop
  // the changed buffer, and the entry could no longer be taken out of it.
  if (FStatementCount != 1 || FWriteBehavior != wbNever) {
    KeepStatementImage(Buffer);
    return;
  }
  if (MayKeepDiskImage(Buffer)) KeepDiskImage(Buffer);
  TStatement& statement = TopStatement();
  // A buffer imaged already needs no more. Otherwise every entry the statement puts in is noted,
  // also a buffer's second: the undo takes them out newest first.
  if (Buffer.FNumber >= statement.NextNumber || statement.FindImage(Buffer.FNumber) != nullptr) return;
  statement.Entries.push_back({Buffer.FNumber, Place, Buffer.FModified, Buffer.FWriteFlag});
}

void TKDBTableFileManager::CloseTopStatement() {
  TStatement& statement = TopStatement();
  for (TStatementImage& kept : statement.Images)
    if (kept.Image != nullptr) FSpareImages.push_back(std::move(kept.Image));
  statement.Images.clear();
  // Most statements never index their images: an empty map is not cleared (its clear wipes
  // every bucket).
  if (!statement.ImageIndex.empty()) statement.ImageIndex.clear();
  statement.Entries.clear();
  --FStatementCount;
}

void TKDBTableFileManager::AbandonStatements() {
  while (FStatementCount > 0) CloseTopStatement();
}

void TKDBTableFileManager::EndStatement() {
  if (FStatementCount == 0) return;
  TStatement& ended = TopStatement();
  if (FStatementCount > 1) {
    // The enclosing statement takes the images of buffers it had not imaged yet: their state
    // before the inner statement is their state before the outer one.
    TStatement& outer = FStatements[FStatementCount - 2];
    for (TStatementImage& kept : ended.Images)
      if (kept.Number < outer.NextNumber && outer.FindImage(kept.Number) == nullptr) {
        TStatementImage& taken = outer.AddImage(kept.Number);
        taken.Image = std::move(kept.Image);
        taken.Queued = kept.Queued;
        taken.DiskEpoch = kept.DiskEpoch;
      }
  }
  CloseTopStatement();
}

void TKDBTableFileManager::UndoStatement() {
  if (FStatementCount == 0) return;
  ++FCacheGeneration;
  TStatement& statement = TopStatement();
  // A cache that ran full under wbWhenFull wrote part of the statement: everything put back
  // must reach the disk again.
  bool written = FWrites != statement.Writes;
  TKDBTableFileBuffers appended;
  for (TKDBTableFileBuffer* buffer = FRecency.First(); buffer != nullptr; buffer = FRecency.Next(buffer))
    if (buffer->FNumber >= statement.NextNumber) appended.push_back(buffer);
  for (TStatementImage& kept : statement.Images) {
    TKDBTableFileBuffer* buffer = FindBuffer(kept.Number);
    if (buffer == nullptr) buffer = AllocateBuffer(kept.Number);  // written and trimmed meanwhile
    buffer->Assign(*kept.Image);
    buffer->FLoadFlag = true;
    buffer->FReadFlag = false;
    if (written) buffer->FModified = true;
    if (!kept.Queued && !buffer->FModified)
      buffer->FWriteFlag = false;  // leaves the queue below
    else if (buffer->FModified && !buffer->FWriteFlag)
      Enqueue(buffer);
  }
  // Noted entries come out newest first, each from its buffer as the entry left it (an image
  // taken after it was put back above). The buffer cannot have left the cache (it is queued,
  // and nothing is written before commit); should the entry not come out, the file refuses to
  // go on rather than write a page the statement changed.
  for (auto entry = statement.Entries.rbegin(); entry != statement.Entries.rend(); ++entry) {
    TKDBTableFileBuffer* buffer = FindBuffer(entry->Number);
    bool taken = false;
    try {
      taken = buffer != nullptr && buffer->TakeBackEntry(entry->Place);
    } catch (...) {
      taken = false;
    }
    if (!taken) {
      FWriteFailed = true;
      continue;
    }
    buffer->FModified = entry->Modified || written;
    buffer->FLoadFlag = true;
    buffer->FReadFlag = false;
    buffer->FDiskBytes = false;
    if (!entry->Queued && !buffer->FModified)
      buffer->FWriteFlag = false;  // leaves the queue below
    else if (buffer->FModified && !buffer->FWriteFlag)
      Enqueue(buffer);
  }
  // The queue keeps, in its order, what was queued before and the restored changes.
  int32_t queued = 0;
  for (int32_t index = 0; index < FWriteBufferCount; ++index) {
    TKDBTableFileBuffer* buffer = FBuffersToWrite[static_cast<size_t>(index)];
    if (buffer->FNumber >= statement.NextNumber || !buffer->FWriteFlag) continue;
    FBuffersToWrite[static_cast<size_t>(queued++)] = buffer;
  }
  std::fill(FBuffersToWrite.begin() + queued, FBuffersToWrite.begin() + FWriteBufferCount, nullptr);
  FWriteBufferCount = queued;
  for (TKDBTableFileBuffer* buffer : appended) Release(Unregister(buffer, u"undo in"));
  FCheckSum = statement.CheckSum;
  FSignatureDigest.Read(statement.SignatureDigest.data());
  FPasswordDigest.Read(statement.PasswordDigest.data());
  FCharacterSet = statement.CharacterSet;
  FEncrypted = statement.Encrypted;
  WriteUpdateCounter(statement.UpdateCounter);
  FNextFreeNumber = statement.NextFreeNumber;
  FNextNumber = statement.NextNumber;
  RestoreHeaderFields(statement.KindHeader.data(), statement.KindHeader.size());
  FWriting = false;
  FModified = statement.Modified || written;
  if (written) FCutPending = true;
  CloseTopStatement();
}

// ---- Runs over gaps ----------------------------------------------------------------------------------

namespace storage_internal {

bool BridgesGap(TKDBTableFileManager& File, int32_t Last, int32_t Next) {
  const TKDBBlockCache& blocks = File.ReadBlockCache();
  const int64_t bufferSize = File.ReadBufferSize();
  const int32_t gap = Next - Last - 1;
  // A gap of at most one block's bytes (or one buffer, when a buffer is larger).
  if (gap <= 0 || bufferSize <= 0 || gap * bufferSize > std::max<int64_t>(RowBlockBytes, bufferSize))
    return false;
  // The blocks hold the disk's bytes in the clear; a file emptied or encrypted writes its own.
  if (!blocks.ReadEnabled() || File.ReadDefinition().Encrypted || File.ReadEmptied() ||
      File.ReadFileStream() == nullptr || Next >= File.ReadNextNumber())
    return false;
  // Every buffer of the gap lies whole on the disk as this session last saw it.
  const int64_t disk = File.ReadDiskSize();
  if (File.ReadAvailableHeaderSize() + static_cast<int64_t>(Next - 1) * bufferSize > disk) return false;
  return blocks.ContainsAll(Last + 1, Next - 1);
}

}  // namespace storage_internal

// ---- Disk images for the journal -------------------------------------------------------------------

namespace {
// Room the images keep from one write to the next; a larger transaction's is given back.
constexpr size_t KeptDiskImageBytes = size_t{4} << 20;
}  // namespace

void TKDBTableFileManager::KeepDiskImage(TKDBTableFileBuffer& Buffer) {
  // Only bytes known to be the disk's, in the clear, of a file whose writes the journal guards;
  // the row file's blocks serve it already.
  if (!Buffer.HoldsCleanDiskBytes() || Buffer.FNumber >= FNextNumber ||
      FBlocks.ReadEnabled() || FDefinition.Encrypted || TableTemporary() || FFileStream == nullptr ||
      !FTableManager->JournalGuardsWrite())
    return;
  FollowCacheGeneration();
  const size_t size = static_cast<size_t>(ReadBufferSize());
  if (size == 0 || static_cast<size_t>(Buffer.FBufferStream.ReadSize()) < size) return;
  auto [place, added] = FDiskImages.try_emplace(Buffer.FNumber, FDiskImageBytes.size());
  if (!added) return;
  // Appended as copied: room zeroed first would be overwritten at once.
  const uint8_t* bytes = Buffer.FBufferStream.ReadMemory();
  try {
    FDiskImageBytes.insert(FDiskImageBytes.end(), bytes, bytes + size);
  } catch (...) {
    FDiskImages.erase(place);
    throw;
  }
}

void TKDBTableFileManager::DropDiskImages() noexcept {
  ++FDiskImageEpoch;
  if (FDiskImages.empty() && FDiskImageBytes.capacity() <= KeptDiskImageBytes) return;
  FDiskImages.clear();
  FDiskImageBytes.clear();
  if (FDiskImageBytes.capacity() > KeptDiskImageBytes) std::vector<uint8_t>().swap(FDiskImageBytes);
}

void TKDBTableFileManager::FollowCacheGeneration() noexcept {
  if (FDiskImageGeneration == FCacheGeneration) return;
  DropDiskImages();
  FDiskImageGeneration = FCacheGeneration;
}

const uint8_t* TKDBTableFileManager::StatementDiskImage(int32_t Number) {
  // Innermost first: an outer statement's image may still be the disk's where an inner one's is
  // not (it was taken after a write of the buffer).
  for (size_t depth = FStatementCount; depth > 0; --depth) {
    TStatementImage* kept = FStatements[depth - 1].FindImage(Number);
    if (kept != nullptr && kept->DiskEpoch == FDiskImageEpoch) return kept->Image->FBufferStream.ReadMemory();
  }
  return nullptr;
}

int32_t TKDBTableFileManager::ReadThroughDiskImages(int64_t Offset, int32_t Count, uint8_t* Buffer) {
  TKDBFileStream& file = OpenStream();
  auto readDisk = [&](int64_t From, int32_t Length) {
    file.Seek(From, orBeginning);
    return std::max(file.Read(Buffer + (From - Offset), Length), 0);
  };
  // The images are the disk's while no write (ours drops them, another's moves the header) and
  // no drop of the cache came since they were kept.
  const int64_t available = ReadAvailableHeaderSize();
  const int64_t bufferSize = ReadBufferSize();
  if (FDefinition.Encrypted || bufferSize <= 0 || Count <= 0 || !HeadUnchangedForImages())
    return readDisk(Offset, Count);
  FollowCacheGeneration();
  const int64_t disk = ReadDiskSize();
  const int64_t end = Offset + Count;
  // Where the buffer (or the header area) holding Position ends, and its image when the disk
  // holds it whole.
  auto boundary = [&](int64_t Position) {
    return Position < available ? available
                                : available + ((Position - available) / bufferSize + 1) * bufferSize;
  };
  // A clean buffer holding the disk's bytes serves as well as an image.
  auto imageAt = [&](int64_t Position) -> const uint8_t* {
    if (Position < available || boundary(Position) > disk) return nullptr;
    const int32_t number = static_cast<int32_t>((Position - available) / bufferSize) + 1;
    auto found = FDiskImages.find(number);
    if (found != FDiskImages.end()) return FDiskImageBytes.data() + found->second;
    if (const uint8_t* kept = StatementDiskImage(number)) return kept;
    TKDBTableFileBuffer* cached = FindBuffer(number);
    return cached != nullptr && cached->HoldsCleanDiskBytes() &&
                   cached->FBufferStream.ReadSize() >= bufferSize
               ? cached->FBufferStream.ReadMemory()
               : nullptr;
  };
  for (int64_t position = Offset; position < end;) {
    int64_t to = std::min(end, boundary(position));
    if (const uint8_t* image = imageAt(position)) {
      std::memcpy(Buffer + (position - Offset), image + (position - (boundary(position) - bufferSize)),
                  static_cast<size_t>(to - position));
      position = to;
      continue;
    }
    // A run of buffers without an image is one read.
    while (to < end && imageAt(to) == nullptr) to = std::min(end, boundary(to));
    const int32_t wanted = static_cast<int32_t>(to - position);
    const int32_t got = readDisk(position, wanted);
    position += got;
    if (got < wanted) return static_cast<int32_t>(position - Offset);  // the disk ends here
  }
  return Count;
}

}  // namespace kdb
