// The buffer cache of a table file: fetch with read-ahead, the LRU list, taking buffers back,
// the write queue written sorted in runs of consecutive buffers, and the write behaviours of
// transactions and exclusive access. A run the disk refused stays queued and modified, and the
// file refuses further use until its changes are discarded.
#include <algorithm>
#include <climits>
#include <cstring>

#include "engine/base/kdbstring.h"
#include "engine/storage/kdbstorage_tablefile.h"

namespace kdb {

// ---- Registration -------------------------------------------------------------------------------

void TKDBTableFileManager::TBufferDirectory::Put(int32_t Number, TKDBTableFileBuffer* Buffer) {
  std::unique_ptr<TKDBTableFileBuffer>* slot = nullptr;
  if (Paged(Number)) {
    size_t page = static_cast<size_t>(Number) >> PageBits;
    if (page >= FPages.size()) {
      FPages.resize(page + 1);
      FPageUse.resize(page + 1, 0);
    }
    if (!FPages[page])
      FPages[page] = std::make_unique<std::unique_ptr<TKDBTableFileBuffer>[]>(size_t{1} << PageBits);
    slot = &FPages[page][Slot(Number)];
    if (!*slot) ++FPageUse[page];
  } else {
    slot = &FOthers[Number];
  }
  (void)slot->release();
  slot->reset(Buffer);
}

std::unique_ptr<TKDBTableFileBuffer> TKDBTableFileManager::TBufferDirectory::Take(int32_t Number) {
  if (Paged(Number)) {
    size_t page = static_cast<size_t>(Number) >> PageBits;
    if (page >= FPages.size() || !FPages[page] || !FPages[page][Slot(Number)]) return nullptr;
    std::unique_ptr<TKDBTableFileBuffer> taken = std::move(FPages[page][Slot(Number)]);
    if (--FPageUse[page] == 0) FPages[page].reset();
    return taken;
  }
  auto found = FOthers.find(Number);
  if (found == FOthers.end()) return nullptr;
  std::unique_ptr<TKDBTableFileBuffer> taken = std::move(found->second);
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

void TKDBTableFileManager::Register(TKDBTableFileBuffer* Buffer, int32_t Number) {
  Buffer->FNumber = Number;
  // Callers register only a number not in use.
  FBuffers.Put(Number, Buffer);
}

std::unique_ptr<TKDBTableFileBuffer> TKDBTableFileManager::Unregister(TKDBTableFileBuffer* Buffer,
                                                                      const char16_t* Operation) {
  if (FBuffers.Find(Buffer->FNumber) != Buffer)
    RaiseCorruptError(FormatText(u"Cannot find %s during %s cache", {ReadBufferName(), KString(Operation)}));
  std::unique_ptr<TKDBTableFileBuffer> owned = FBuffers.Take(Buffer->FNumber);
  FRecency.Unlink(Buffer);
  --FBufferCount;
  return owned;
}

void TKDBTableFileManager::Release(std::unique_ptr<TKDBTableFileBuffer> Buffer) {
  Buffer->FWriteFlag = false;
  if (Buffer->FUseCount > 0) {
    Buffer->FRetired = true;
    FRetiredBuffers.push_back(std::move(Buffer));
  }
}

TKDBTableFileBuffer* TKDBTableFileManager::AllocateBuffer(int32_t Number) {
  std::unique_ptr<TKDBTableFileBuffer> buffer = CreateBuffer();
  buffer->Initialize();
  Register(buffer.get(), Number);
  TKDBTableFileBuffer* held = buffer.release();  // the map owns it now
  FRecency.LinkFirst(held);
  ++FBufferCount;
  return held;
}

TKDBTableFileBuffer* TKDBTableFileManager::FindRecyclable() const {
  for (TKDBTableFileBuffer* buffer = FRecency.Last(); buffer != nullptr; buffer = FRecency.Prev(buffer))
    if (!buffer->FModified && buffer->FUseCount == 0 && !buffer->FWriteFlag) return buffer;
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
  Unregister(buffer, u"ejection from").release();  // back under the map's ownership below
  ++FBufferCount;
  FRecency.LinkFirst(buffer);
  buffer->Initialize();
  Register(buffer, Number);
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

TKDBTableFileBuffer* TKDBTableFileManager::GetBuffer(int32_t BufferNumber, bool ReadAhead, bool& FoundChanges,
                                                     int32_t ReadAheadBuffers, int32_t Direction) {
  FoundChanges = false;
  auto invalidNumber = [this] {
    RaiseCorruptError(
        FormatText(u"Invalid %s number specified for retrieval from cache", {ReadBufferName()}));
  };
  if (BufferNumber <= 0) invalidNumber();
  CheckUsable();
  TKDBTableFileBuffer* buffer;
  if (BufferNumber == FNextNumber) {
    // Appending: the caller fills the new buffer; it is not read from disk.
    CheckFileSize();
    if (FindBuffer(BufferNumber) != nullptr) invalidNumber();
    buffer = ObtainBuffer(BufferNumber);
    TKDBMemoryStream& bytes = buffer->ReadBufferStream();
    if (bytes.ReadSize() > 0) std::memset(bytes.ReadMemory(), 0, static_cast<size_t>(bytes.ReadSize()));
    buffer->IncUseCount();
    IncrementNextNumber();
    ++FHits;
    return buffer;
  }
  buffer = FindBuffer(BufferNumber);
  if (buffer != nullptr) {
    FRecency.MoveFirst(buffer);
    ++FHits;
  } else {
    FoundChanges = FTableManager->CheckForChanges();
    if (FoundChanges) return nullptr;
    if (BufferNumber >= FNextNumber) invalidNumber();
    int32_t count = 1;
    if (ReadAhead && Direction != 0)
      count = Direction == 1 ? std::min(ReadAheadBuffers, FNextNumber - BufferNumber)
                             : std::min(ReadAheadBuffers, BufferNumber);
    count = std::clamp(count, 1, std::max(FMaxReadAheadBufferCount, 1));
    buffer = ReadBuffers(BufferNumber, count, Direction);
  }
  if (buffer == nullptr || buffer->FNumber != BufferNumber)
    RaiseCorruptError(FormatText(u"Cannot find %s during retrieval from cache", {ReadBufferName()}));
  buffer->CheckLoad();
  if (!FDeferImages) KeepStatementImage(*buffer);
  buffer->IncUseCount();
  return buffer;
}

void TKDBTableFileManager::PutBuffer(TKDBTableFileBuffer* Buffer) {
  if (Buffer == nullptr) return;
  Buffer->DecUseCount();
  if (Buffer->FRetired) {
    if (Buffer->FUseCount > 0) return;
    auto retired = std::find_if(
        FRetiredBuffers.begin(), FRetiredBuffers.end(),
        [Buffer](const std::unique_ptr<TKDBTableFileBuffer>& held) { return held.get() == Buffer; });
    if (retired != FRetiredBuffers.end()) FRetiredBuffers.erase(retired);
    return;
  }
  if (Buffer->FModified && !Buffer->FWriteFlag) Enqueue(Buffer);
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
  TKDBFileStream& file = OpenStream();
  TKDBTableFileBuffer* result = nullptr;
  FReadBufferStart = first;
  FReadBufferEnd = first + Count - 1;
  try {
    FReadStream.WriteSize(requested);
    FReadStream.WritePosition(0);
    int64_t offset = ReadAvailableHeaderSize() + static_cast<int64_t>(first - 1) * bufferSize;
    file.Seek(offset, orBeginning);
    int32_t got = file.Read(FReadStream.ReadMemory(), requested);
    // Under an exclusive or transaction lock the last buffers may exist only in this cache.
    TKDBLockState locks = ReadTable().ReadLockState();
    bool locked = locks.Contains(lsExclusiveLocked) || locks.Contains(lsTransactionLocked);
    if (locked ? got <= 0 : got != requested)
      RaiseCorruptError(
          FormatText(u"Error reading %ss into cache - Size: %s Offset: %s Requested: %s Actual: %s",
                     {ReadBufferName(), IntToKStr(file.ReadSize()), IntToKStr(offset), IntToKStr(requested),
                      IntToKStr(got)}));
    ++FReads;
    FBytesRead += got;
    int32_t whole = got / bufferSize;
    if (ReadDefinition().Encrypted) {
      for (int32_t index = 0; index < whole; ++index) {
        FReadStream.WritePosition(static_cast<int64_t>(index) * bufferSize);
        FReadStream.Decrypt(bufferSize);
      }
    }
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
    FReadStream.Truncate();
    throw;
  }
  FReadBufferStart = 0;
  FReadBufferEnd = 0;
  FReadStream.Truncate();
  return result;
}

// ---- Writing the queue ---------------------------------------------------------------------------

void TKDBTableFileManager::CheckQueueIdle() {
  if (FWriteBehavior == wbWhenFull) return;
  for (int32_t index = 0; index < FWriteBufferCount; ++index)
    if (FBuffersToWrite[static_cast<size_t>(index)]->FUseCount > 0)
      RaiseCorruptError(
          FormatText(u"Attempted to flush a %s from the cache while it is in use", {ReadBufferName()}));
}

void TKDBTableFileManager::WriteRun(const TKDBTableFileBuffers& Run) {
  int32_t bufferSize = ReadBufferSize();
  int32_t bytes = static_cast<int32_t>(Run.size()) * bufferSize;
  try {
    FWriteStream.WriteSize(bytes);
    FWriteStream.WritePosition(0);
    for (TKDBTableFileBuffer* buffer : Run) {
      // A read in progress fetched older bytes of this buffer: it must not take them.
      if (buffer->FNumber >= FReadBufferStart && buffer->FNumber <= FReadBufferEnd) buffer->FReadFlag = true;
      buffer->Write(FWriteStream);
    }
    if (ReadDefinition().Encrypted) {
      for (size_t index = 0; index < Run.size(); ++index) {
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
    if (!FCreating) FTableManager->BeforeDiskWrite(*this, offset, bytes);
    file.Seek(offset, orBeginning);
    int32_t written = file.Write(FWriteStream.ReadMemory(), bytes);
    NoteDiskWrite(offset + std::max(written, 0));
    if (written != bytes)
      RaiseCorruptError(
          FormatText(u"Error flushing %ss from cache to disk - Offset: %s Requested: %s Actual: %s",
                     {ReadBufferName(), IntToKStr(offset), IntToKStr(bytes), IntToKStr(written)}));
  } catch (...) {
    // Nothing of this run is known to be on disk: every buffer keeps its change.
    for (TKDBTableFileBuffer* buffer : Run) buffer->FModified = true;
    throw;
  }
  ++FWrites;
  FBytesWritten += bytes;
  for (TKDBTableFileBuffer* buffer : Run) buffer->FWriteFlag = false;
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
  FMaxWriteBufferCount = std::max(FMaxWriteBufferCount, FWriteBufferCount);
  const int64_t bufferSize = ReadBufferSize();
  const int32_t count = FWriteBufferCount;
  size_t queued = static_cast<size_t>(count);
  bool written = false;
  TKDBTableFileBuffers run;
  try {
    // An in-use buffer (only under wbWhenFull) waits for the next write.
    written = WriteSortedRuns(
        FBuffersToWrite, queued, TableFileWriteRunBytes,
        [](const TKDBTableFileBuffer* buffer) { return buffer->FNumber; },
        [](const TKDBTableFileBuffer* buffer) { return buffer->FUseCount > 0; },
        [bufferSize](const TKDBTableFileBuffer*) { return bufferSize; },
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
    FWriteStream.Truncate();
    FWriteFailed = true;
    throw;
  }
  std::fill(FBuffersToWrite.begin() + static_cast<std::ptrdiff_t>(queued), FBuffersToWrite.begin() + count,
            nullptr);
  FWriteBufferCount = static_cast<int32_t>(queued);
  FWriteStream.Truncate();
  return written;
}

// ---- Trimming and dropping -----------------------------------------------------------------------

void TKDBTableFileManager::TrimBuffers(bool ToWriteLimit) {
  int32_t limit = ToWriteLimit ? FMaxWriteBufferCount : FMaxBufferCount;
  TKDBTableFileBuffer* buffer = FRecency.Last();
  while (buffer != nullptr && FBufferCount > limit) {
    TKDBTableFileBuffer* previous = FRecency.Prev(buffer);
    if (!buffer->FModified && buffer->FUseCount == 0 && !buffer->FWriteFlag)
      Unregister(buffer, u"ejection from");  // freed here
    buffer = previous;
  }
}

void TKDBTableFileManager::ClearBuffers(bool QueuedOnly) {
  ++FCacheGeneration;
  TKDBTableFileBuffers dropped;
  for (TKDBTableFileBuffer* buffer = FRecency.First(); buffer != nullptr; buffer = FRecency.Next(buffer))
    // Queued buffers, and changes still in their user's hands: none of them may reach the disk.
    if (!QueuedOnly || buffer->FWriteFlag || buffer->FModified) dropped.push_back(buffer);
  std::fill(FBuffersToWrite.begin(), FBuffersToWrite.end(), nullptr);
  FWriteBufferCount = 0;
  for (TKDBTableFileBuffer* buffer : dropped) Release(Unregister(buffer, u"ejection from"));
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
  if (FSpareStatements.empty()) {
    FStatements.emplace_back();
  } else {
    FStatements.push_back(std::move(FSpareStatements.back()));
    FSpareStatements.pop_back();
  }
  TStatement& statement = FStatements.back();
  SaveHeader(false);
  const uint8_t* header = FHeaderStream.ReadMemory();
  statement.Header.assign(header, header + FHeaderStream.ReadSize());
  statement.NextNumber = FNextNumber;
  statement.Writes = FWrites;
  statement.Modified = FModified;
}

void TKDBTableFileManager::KeepBeforeImage(TKDBTableFileBuffer& Buffer) {
  TStatement& statement = FStatements.back();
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
}

void TKDBTableFileManager::KeepStatementImage(TKDBTableFileBuffer& Buffer) {
  // Buffers appended by the statement are dropped whole on undo: they need no image.
  if (!FStatements.empty() && Buffer.FNumber < FStatements.back().NextNumber) KeepBeforeImage(Buffer);
}

void TKDBTableFileManager::RecycleStatement(TStatement&& Statement) {
  for (TStatementImage& kept : Statement.Images)
    if (kept.Image != nullptr) FSpareImages.push_back(std::move(kept.Image));
  Statement.Images.clear();
  Statement.ImageIndex.clear();
  FSpareStatements.push_back(std::move(Statement));
}

void TKDBTableFileManager::AbandonStatements() {
  while (!FStatements.empty()) {
    TStatement ended = std::move(FStatements.back());
    FStatements.pop_back();
    RecycleStatement(std::move(ended));
  }
}

void TKDBTableFileManager::EndStatement() {
  if (FStatements.empty()) return;
  TStatement ended = std::move(FStatements.back());
  FStatements.pop_back();
  if (!FStatements.empty()) {
    // The enclosing statement takes the images of buffers it had not imaged yet: their state
    // before the inner statement is their state before the outer one.
    TStatement& outer = FStatements.back();
    for (TStatementImage& kept : ended.Images)
      if (kept.Number < outer.NextNumber && outer.FindImage(kept.Number) == nullptr) {
        TStatementImage& taken = outer.AddImage(kept.Number);
        taken.Image = std::move(kept.Image);
        taken.Queued = kept.Queued;
      }
  }
  RecycleStatement(std::move(ended));
}

void TKDBTableFileManager::UndoStatement() {
  if (FStatements.empty()) return;
  ++FCacheGeneration;
  TStatement& statement = FStatements.back();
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
  FHeaderStream.WriteSize(static_cast<int64_t>(statement.Header.size()));
  std::memcpy(FHeaderStream.ReadMemory(), statement.Header.data(), statement.Header.size());
  FHeaderStream.WritePosition(0);
  LoadHeader();
  FWriting = false;
  FModified = statement.Modified || written;
  if (written) FCutPending = true;
  TStatement undone = std::move(statement);
  FStatements.pop_back();
  RecycleStatement(std::move(undone));
}

}  // namespace kdb
