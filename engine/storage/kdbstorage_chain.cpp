// Block chains of the BLOB file and the published-updates log: the block fields, reading and
// writing one value as a chain, and the structure verification of every chain. Every size and
// link comes from disk and is checked before it moves a byte or a fetch.
#include "engine/storage/kdbstorage_chain.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "engine/base/kdberror.h"
#include "engine/base/kdbstring.h"

namespace kdb {

namespace {

// A read that keeps finding the file changed is not waited on for ever: under the table's read
// lock no writer runs, so one restart is the norm.
constexpr int32_t MaximumChainReadAttempts = 16;

}  // namespace

// ---- Blocks --------------------------------------------------------------------------------------

TKDBChainBlock::TKDBChainBlock(TKDBChainFileManager* Owner)
    : TKDBTableFileBuffer(Owner), FChainManager(Owner) {}

void TKDBChainBlock::WriteBlockType(uint8_t Value) {
  if (Value == FBlockType) return;
  FBlockType = Value;
  WriteModified(true);
}

void TKDBChainBlock::WriteTotalSize(int32_t Value) {
  if (Value == FTotalSize) return;
  FTotalSize = Value;
  WriteModified(true);
}

void TKDBChainBlock::WriteSize(int32_t Value) {
  if (Value == FSize) return;
  FSize = Value;
  WriteModified(true);
}

int32_t TKDBChainBlock::ReadHeaderSize() {
  return FBlockType == 1 ? FChainManager->ReadFirstHeaderSize() : ContinuationHeaderSize;
}

int32_t TKDBChainBlock::ReadRoom() {
  int64_t bytes = std::min<int64_t>(FChainManager->ReadBufferSize(), ReadBufferStream().ReadSize());
  return static_cast<int32_t>(std::max<int64_t>(bytes - ReadHeaderSize(), 0));
}

uint8_t* TKDBChainBlock::ReadData() {
  return ReadBufferStream().ReadMemory() + ReadHeaderSize();
}

void TKDBChainBlock::Assign(TKDBTableFileBuffer& FromBuffer) {
  TKDBTableFileBuffer::Assign(FromBuffer);
  if (auto* from = dynamic_cast<TKDBChainBlock*>(&FromBuffer)) {
    FBlockType = from->FBlockType;
    FTotalSize = from->FTotalSize;
    FSize = from->FSize;
  }
}

bool TKDBChainBlock::Compare(TKDBTableFileBuffer& BufferToCompare) {
  if (!TKDBTableFileBuffer::Compare(BufferToCompare)) return false;
  auto* other = dynamic_cast<TKDBChainBlock*>(&BufferToCompare);
  return other == nullptr ||
         (FBlockType == other->FBlockType && FTotalSize == other->FTotalSize && FSize == other->FSize);
}

void TKDBChainBlock::Save(TKDBMemoryStream& Stream) {
  TKDBTableFileBuffer::Save(Stream);
  Stream.WriteByte(FBlockType);
  if (FBlockType == 1) {
    SaveFirstBlockFields(Stream);
    Stream.WriteInteger(FTotalSize);
  }
  Stream.WriteInteger(FSize);
}

void TKDBChainBlock::Load(TKDBMemoryStream& Stream) {
  TKDBTableFileBuffer::Load(Stream);
  FBlockType = Stream.ReadByte();
  FTotalSize = 0;
  if (FBlockType == 1) {
    LoadFirstBlockFields(Stream);
    FTotalSize = Stream.ReadInteger();
  }
  FSize = Stream.ReadInteger();
}

void TKDBChainBlock::Initialize() {
  TKDBTableFileBuffer::Initialize();
  FBlockType = 1;
  FTotalSize = 0;
  FSize = 0;
}

void TKDBChainBlock::SaveFirstBlockFields(TKDBMemoryStream&) {}

void TKDBChainBlock::LoadFirstBlockFields(TKDBMemoryStream&) {}

// ---- Holding blocks ------------------------------------------------------------------------------

TKDBChainBlockHold::~TKDBChainBlockHold() {
  try {
    FManager.PutBuffer(FBlock);
  } catch (...) {
    // Handing back only queues the block; a failure to grow the queue leaves it cached.
  }
}

void TKDBChainBlockHold::Reset(TKDBChainBlock* Block) {
  TKDBChainBlock* previous = FBlock;
  FBlock = Block;
  FManager.PutBuffer(previous);
}

// ---- Manager -------------------------------------------------------------------------------------

TKDBChainFileManager::TKDBChainFileManager(TKDBTableFileOwner* Owner, TKDBTableFileDefinition Definition,
                                           int32_t FirstHeaderSize)
    : TKDBTableFileManager(Owner, std::move(Definition)), FFirstHeaderSize(FirstHeaderSize) {}

int64_t TKDBChainFileManager::ReadChainCapacity() {
  int64_t blocks = ReadLastNumber();
  if (blocks < 1) return 0;
  int64_t blockSize = ReadBufferSize();
  return std::max<int64_t>(blockSize - FFirstHeaderSize, 0) +
         (blocks - 1) * std::max<int64_t>(blockSize - TKDBChainBlock::ContinuationHeaderSize, 0);
}

int32_t TKDBChainFileManager::ReadPresentLastNumber() {
  int32_t last = ReadLastNumber();
  if (last < 1) return 0;
  int64_t onDisk = (OpenStream().ReadSize() - ReadAvailableHeaderSize()) / std::max(ReadBufferSize(), 1);
  if (onDisk >= last) return last;
  // Blocks appended since the last write stay cached (modified, so queued or in use) until
  // they reach the disk, and they run up to LastNumber without a gap.
  if (FindBuffer(last) != nullptr) return last;
  return static_cast<int32_t>(std::max<int64_t>(onDisk, 0));
}

int64_t TKDBChainFileManager::ReadChainCapacityFrom(int32_t StartNumber) {
  int64_t last = ReadPresentLastNumber();
  if (StartNumber < 1 || StartNumber > last) return 0;
  int64_t blockSize = ReadBufferSize();
  return std::max<int64_t>(blockSize - FFirstHeaderSize, 0) +
         (last - StartNumber) * std::max<int64_t>(blockSize - TKDBChainBlock::ContinuationHeaderSize, 0);
}

TKDBChainBlock* TKDBChainFileManager::GetChainBlock(int32_t BlockNumber, bool ReadAhead,
                                                    int32_t ReadAheadBlocks, bool& FoundChanges) {
  return static_cast<TKDBChainBlock*>(GetBuffer(BlockNumber, ReadAhead, FoundChanges, ReadAheadBlocks, 1));
}

TKDBChainBlock* TKDBChainFileManager::GetChainBlock(int32_t BlockNumber, bool ReadAhead,
                                                    int32_t ReadAheadBlocks) {
  bool changes = false;
  TKDBChainBlock* block = GetChainBlock(BlockNumber, ReadAhead, ReadAheadBlocks, changes);
  if (changes || block == nullptr)
    RaiseCorruptError(FormatText(u"Cannot find %s during retrieval from cache", {ReadBufferName()}));
  return block;
}

TKDBChainBlock* TKDBChainFileManager::GetNextFreeChainBlock() {
  bool changes = false;
  auto* block = static_cast<TKDBChainBlock*>(GetBuffer(ReadNextNumber(), false, changes, 0, 0));
  block->Initialize();
  return block;
}

void TKDBChainFileManager::CheckFirstBlock(TKDBChainBlock&, int32_t) {}

void TKDBChainFileManager::StampFirstBlock(TKDBChainBlock&, int32_t) {}

void TKDBChainFileManager::RaiseInvalidBlockType() {
  KString message = FormatText(u"Invalid %s type found", {ReadBufferName()});
  RaiseCorruptError(message);
  throw EKDBException(601, message);  // an override that returns still fails
}

void TKDBChainFileManager::CheckBlockSize() {
  // A block that cannot hold a byte after its header would never finish a value.
  if (ReadBufferSize() <= FFirstHeaderSize)
    RaiseCorruptError(FormatText(u"Invalid %s size (%s)", {ReadBufferName(), IntToKStr(ReadBufferSize())}));
}

KString TKDBChainFileManager::SizeText(TKDBChainBlock& Block, int32_t StartNumber) {
  KString name = ReadBufferName();
  return FormatText(
      u"Invalid %s %s size (%s) for start %s %s",
      {name, IntToKStr(Block.ReadNumber()), IntToKStr(Block.ReadSize()), name, IntToKStr(StartNumber)});
}

// ---- Reading and writing a value -----------------------------------------------------------------

int32_t TKDBChainFileManager::ReadChain(int32_t StartNumber, TKDBMemoryStream& Stream, int32_t RowVersion) {
  try {
    CheckBlockSize();
    for (int32_t attempt = 0; attempt < MaximumChainReadAttempts; ++attempt) {
      int32_t lastBlock = 0;
      if (ReadChainOnce(StartNumber, Stream, RowVersion, lastBlock)) return lastBlock;
    }
    RaiseCorruptError(FormatText(u"Cannot find %s during retrieval from cache", {ReadBufferName()}));
  } catch (...) {
    Stream.Truncate();
    throw;
  }
  return 0;  // not reached: the last attempt raises
}

bool TKDBChainFileManager::ReadChainOnce(int32_t StartNumber, TKDBMemoryStream& Stream, int32_t RowVersion,
                                         int32_t& LastBlock) {
  Stream.Truncate();
  CheckChainStart(StartNumber);
  bool changes = false;
  TKDBChainBlockHold block(*this, GetChainBlock(StartNumber, false, 0, changes));
  if (changes) return false;
  if (block->ReadBlockType() != 1) RaiseInvalidBlockType();
  CheckFirstBlock(*block, RowVersion);
  // The stream is sized to the total before a block is copied: a total the blocks present
  // from this start could never hold is damage, reported before any memory is taken for it.
  int32_t total = block->ReadTotalSize();
  if (total < 0 || total > ReadChainCapacityFrom(StartNumber))
    RaiseCorruptError(FormatText(u"Invalid total size (%s) for start %s %s",
                                 {IntToKStr(total), ReadBufferName(), IntToKStr(StartNumber)}));
  Stream.WriteSize(total);
  Stream.WritePosition(0);
  int32_t left = total;
  for (;;) {
    int32_t size = block->ReadSize();
    if (size < 0 || size > block->ReadRoom() || size > left) RaiseCorruptError(SizeText(*block, StartNumber));
    if (size > 0) Stream.Write(block->ReadData(), size);
    left -= size;
    if (left == 0) break;
    int32_t number = block->ReadNumber();
    int32_t next = block->ReadNextNumber();
    if (next == 0)
      RaiseCorruptError(FormatText(u"Cannot find %s during retrieval from cache", {ReadBufferName()}));
    if (next <= number || next > ReadLastNumber())
      RaiseCorruptError(FormatText(u"Invalid next %s pointer (%s)", {ReadBufferName(), IntToKStr(next)}));
    int32_t ahead = std::clamp(left / std::max(ReadBufferSize() - block->ReadHeaderSize(), 1), 1,
                               std::max(ReadMaxReadAheadBufferCount(), 1));
    TKDBChainBlock* following = GetChainBlock(next, true, ahead, changes);
    if (changes) return false;
    block.Reset(following);
    if (block->ReadBlockType() != 0) RaiseInvalidBlockType();
  }
  LastBlock = block->ReadNumber();
  return true;
}

void TKDBChainFileManager::WriteChain(int32_t& StartNumber, TKDBMemoryStream& Stream, int32_t RowVersion) {
  CheckBlockSize();
  TKDBChainBlockHold block(*this);
  if (StartNumber < 1) {
    block.Reset(GetNextFreeChainBlock());
  } else {
    // Fetching the number after the last would append a block instead of finding the chain.
    if (StartNumber > ReadLastNumber())
      RaiseCorruptError(
          FormatText(u"Invalid %s number specified for retrieval from cache", {ReadBufferName()}));
    block.Reset(GetChainBlock(StartNumber, false, 0));
    if (block->ReadBlockType() != 1) RaiseInvalidBlockType();
  }
  int32_t total = static_cast<int32_t>(Stream.ReadSize());
  block->WriteBlockType(1);
  StampFirstBlock(*block, RowVersion);
  block->WriteTotalSize(total);
  block->WriteSize(0);
  block->WriteModified(true);
  StartNumber = block->ReadNumber();
  const uint8_t* source = Stream.ReadMemory();
  int32_t written = 0;
  for (;;) {
    int32_t size = std::min(block->ReadRoom(), total - written);
    block->WriteSize(size);
    if (size > 0) std::memcpy(block->ReadData(), source + written, static_cast<size_t>(size));
    block->WriteModified(true);
    written += size;
    if (written == total) break;
    int32_t next = block->ReadNextNumber();
    if (next < 1) {
      TKDBChainBlock* added = GetNextFreeChainBlock();
      added->WriteBlockType(0);
      added->WriteModified(true);
      block->WriteNextNumber(added->ReadNumber());
      block.Reset(added);
      continue;
    }
    if (next <= block->ReadNumber() || next > ReadLastNumber())
      RaiseCorruptError(FormatText(u"Invalid next %s pointer (%s)", {ReadBufferName(), IntToKStr(next)}));
    int32_t ahead = std::clamp((total - written) / std::max(ReadBufferSize() - block->ReadHeaderSize(), 1), 1,
                               std::max(ReadMaxReadAheadBufferCount(), 1));
    block.Reset(GetChainBlock(next, true, ahead));
    if (block->ReadBlockType() != 0) RaiseInvalidBlockType();
  }
  Stream.WritePosition(total);
}

// ---- Verification --------------------------------------------------------------------------------

bool TKDBChainFileManager::VerifyChains(bool& FoundErrors, bool RepairErrors, bool CheckTotalSize) {
  FoundErrors = false;
  KString name = ReadBufferName();
  auto report = [&](const KString& Msg) {
    LogVerificationError(Msg, nullptr, RepairErrors);
    FoundErrors = true;
  };
  // Blocks are never freed: a free-list head is damage, and following it would hand a live
  // block to a new value.
  if (ReadStoredNextFreeNumber() != 0) {
    report(FormatText(u"Invalid free %s list pointer (%s)", {name, IntToKStr(ReadStoredNextFreeNumber())}));
    if (RepairErrors) WriteNextFreeNumber(0);
  }
  // A header that claims more blocks than exist (the header check reports it) is not followed
  // past the file's end, nor is memory taken for the blocks it claims.
  int32_t last = ReadPresentLastNumber();
  if (last < 1) return true;
  std::vector<bool> visited(static_cast<size_t>(last) + 1, false);
  int32_t readAhead = ReadMaxReadAheadBufferCount();
  int64_t sum = 0;
  // Checks one block of the chain that starts at Start; answers the link to follow (0: none).
  auto checkBlock = [&](TKDBChainBlock& Block, uint8_t ExpectedType, int32_t Start) -> int32_t {
    int32_t number = Block.ReadNumber();
    int32_t next = Block.ReadNextNumber();
    if (next < 0 || next > last) {
      report(FormatText(u"Invalid next %s pointer (%s)", {name, IntToKStr(next)}));
      if (RepairErrors) Block.WriteNextNumber(0);
      next = 0;
    }
    if (Block.ReadBlockType() != ExpectedType) {
      report(FormatText(u"Invalid %s %s type (%s) for start %s %s",
                        {name, IntToKStr(number), IntToKStr(Block.ReadBlockType()), name, IntToKStr(Start)}));
      if (RepairErrors) Block.WriteBlockType(ExpectedType);
    }
    int32_t room = Block.ReadRoom();
    if (Block.ReadSize() < 0 || Block.ReadSize() > room) {
      report(SizeText(Block, Start));
      if (RepairErrors) Block.WriteSize(std::clamp(Block.ReadSize(), 0, room));
    }
    sum += std::clamp(Block.ReadSize(), 0, room);
    if (next == 0) return 0;
    if (visited[static_cast<size_t>(next)]) {
      report(FormatText(u"Recursive next %s pointer (%s)", {name, IntToKStr(next)}));
      if (RepairErrors) Block.WriteNextNumber(0);
      return 0;
    }
    if (next <= number) {  // links only point upwards: one pointing back is not followed
      report(FormatText(u"Invalid next %s pointer (%s)", {name, IntToKStr(next)}));
      if (RepairErrors) Block.WriteNextNumber(0);
      return 0;
    }
    return next;
  };
  for (int32_t start = 1; start <= last; ++start) {
    if (visited[static_cast<size_t>(start)]) continue;
    visited[static_cast<size_t>(start)] = true;
    sum = 0;
    TKDBChainBlockHold first(*this, GetChainBlock(start, true, readAhead));
    int32_t next = checkBlock(*first, 1, start);
    while (next != 0) {
      visited[static_cast<size_t>(next)] = true;
      TKDBChainBlockHold block(*this, GetChainBlock(next, true, readAhead));
      next = checkBlock(*block, 0, start);
    }
    int32_t total = first->ReadTotalSize();
    if (CheckTotalSize && (total < 0 || sum < total)) {
      report(
          FormatText(u"Invalid total size (%s) for start %s %s", {IntToKStr(total), name, IntToKStr(start)}));
      if (RepairErrors) first->WriteTotalSize(static_cast<int32_t>(std::min<int64_t>(sum, INT32_MAX)));
    }
    int32_t percent = static_cast<int32_t>(static_cast<int64_t>(start) * 100 / ReadLastNumber());
    if (!ReadTableManager()->CheckProgressInterval(percent)) return false;
  }
  return true;
}

}  // namespace kdb
