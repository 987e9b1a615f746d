// Block chains: what the BLOB file and the published-updates log share. A value (a BLOB or one
// logged update) is stored as a chain of fixed-size blocks linked through their NextNumber; the
// first block (BlockType 1) carries the value's TotalSize, every block its Size of data bytes.
// Nothing read from disk is trusted: sizes, totals and links are checked before a byte moves.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/storage/kdbstorage_tablefile.h"

namespace kdb {

class TKDBChainFileManager;

// One block of a chain. Layout (little-endian): NextNumber (Int32), BlockType (Byte: 1 first
// block, 0 continuation); in a first block the kind's own fields (a BLOB's row version) and
// TotalSize (Int32); then Size (Int32) and Size data bytes. Bytes after the data keep what they
// held.
class TKDBChainBlock : public TKDBTableFileBuffer {
 public:
  static constexpr int32_t ContinuationHeaderSize = 9;

  // Owner is borrowed and outlives the block.
  explicit TKDBChainBlock(TKDBChainFileManager* Owner);

  // Each setter stores a changed value and sets Modified.
  uint8_t ReadBlockType() const { return FBlockType; }
  void WriteBlockType(uint8_t Value);
  int32_t ReadTotalSize() const { return FTotalSize; }
  void WriteTotalSize(int32_t Value);
  int32_t ReadSize() const { return FSize; }
  void WriteSize(int32_t Value);

  // The header of a first block (17 for a BLOB, 13 for a log), 9 for the others.
  int32_t ReadHeaderSize() override;
  // Data bytes this block can hold; its data starts at HeaderSize (borrowed bytes of the
  // buffer stream, valid while the block is held).
  int32_t ReadRoom();
  uint8_t* ReadData();

  void Assign(TKDBTableFileBuffer& FromBuffer) override;
  bool Compare(TKDBTableFileBuffer& BufferToCompare) override;
  void Save(TKDBMemoryStream& Stream) override;
  void Load(TKDBMemoryStream& Stream) override;
  // The base reset, BlockType 1, TotalSize and Size 0.
  void Initialize() override;

 protected:
  // The kind's first-block fields between BlockType and TotalSize.
  virtual void SaveFirstBlockFields(TKDBMemoryStream& Stream);
  virtual void LoadFirstBlockFields(TKDBMemoryStream& Stream);

 private:
  TKDBChainFileManager* FChainManager;  // borrowed
  uint8_t FBlockType = 1;
  int32_t FTotalSize = 0;
  int32_t FSize = 0;
};

// A table file whose buffers form chains.
//
// Invariants the readers rely on (and verification checks):
// 1. No block ever goes on the free list: a new block is always appended at the end, so every
//    link points to a block appended after the one holding it: NextNumber > Number. Readers
//    and writers refuse any other link, which also guards every walk against cycles.
// 2. A chain starts at a block >= 1 of type 1; its TotalSize lies between 0 and what the file
//    could hold from one chain; each block holds 0 <= Size <= its room, and no more than the
//    value still needs. A chain may run on past the value's end (left by a shorter rewrite).
// Any breach raises 601 "The %s %s is corrupt (%s)"; the stream read into is left empty.
class TKDBChainFileManager : public TKDBTableFileManager {
 public:
  // Owner is borrowed and outlives the manager; FirstHeaderSize is the kind's first-block
  // header (17 BLOB, 13 log).
  TKDBChainFileManager(TKDBTableFileOwner* Owner, TKDBTableFileDefinition Definition,
                       int32_t FirstHeaderSize);

  int32_t ReadFirstHeaderSize() const { return FFirstHeaderSize; }
  // The most data bytes one chain can hold in a file of LastNumber blocks.
  int64_t ReadChainCapacity();
  // The highest block that really exists: on disk or appended in the cache. A damaged header
  // may claim far more blocks than the file holds; this never answers beyond either.
  int32_t ReadPresentLastNumber();
  // The most data bytes a chain starting at StartNumber can hold in the blocks present (links
  // only point upwards, so it can use no block below its start).
  int64_t ReadChainCapacityFrom(int32_t StartNumber);

  // The cache fetch with Direction 1; FoundChanges True answers null (start over). The block is
  // held until handed back with PutBuffer.
  TKDBChainBlock* GetChainBlock(int32_t BlockNumber, bool ReadAhead, int32_t ReadAheadBlocks,
                                bool& FoundChanges);
  // The same where the table's lock rules out changes: a change found raises 601.
  TKDBChainBlock* GetChainBlock(int32_t BlockNumber, bool ReadAhead, int32_t ReadAheadBlocks);
  // A new block at the end of the file, initialized and held. The stored free-list head is
  // never followed: blocks are never freed, so a head other than 0 is damage (verification).
  TKDBChainBlock* GetNextFreeChainBlock();

  // Structure check of every chain (lowest unvisited block first: a start block, since links
  // only point upwards): link range and direction, block types, sizes, recursive links and,
  // with CheckTotalSize, the first block's TotalSize against the chain's sum. Reports through
  // LogVerificationError; repairs in the cache when RepairErrors. False when progress stopped.
  bool VerifyChains(bool& FoundErrors, bool RepairErrors, bool CheckTotalSize);

 protected:
  // Reads the value whose chain starts at StartNumber into Stream (size TotalSize, position at
  // the end); a change found on disk restarts the read. Answers the number of the chain's last
  // block read. Stream is empty after any failure.
  int32_t ReadChain(int32_t StartNumber, TKDBMemoryStream& Stream, int32_t RowVersion);
  // Stores the whole of Stream: StartNumber < 1 starts a new chain at the end of the file and
  // answers its first block; otherwise the chain there is rewritten in place, followed while
  // bytes are left and extended at the end. Every block is handed back on every path.
  void WriteChain(int32_t& StartNumber, TKDBMemoryStream& Stream, int32_t RowVersion);

  // Raises when StartNumber cannot start a chain (checked at each attempt of a read).
  virtual void CheckChainStart(int32_t StartNumber) = 0;
  // Raises when a first block (of type 1) does not belong to the reader.
  virtual void CheckFirstBlock(TKDBChainBlock& Block, int32_t RowVersion);
  // Fills the kind's fields of a first block being written.
  virtual void StampFirstBlock(TKDBChainBlock& Block, int32_t RowVersion);
  // Error 601 with "Invalid %s type found".
  [[noreturn]] void RaiseInvalidBlockType();

 private:
  bool ReadChainOnce(int32_t StartNumber, TKDBMemoryStream& Stream, int32_t RowVersion, int32_t& LastBlock);
  void CheckBlockSize();
  KString SizeText(TKDBChainBlock& Block, int32_t StartNumber);

  int32_t FFirstHeaderSize;
};

// The typed operations of one chain file kind: Manager derives from it, its blocks are Block
// (constructed with the Manager that owns them).
template <class Manager, class Block>
class TKDBChainFileKind : public TKDBChainFileManager {
 public:
  using TKDBChainFileManager::TKDBChainFileManager;

  std::unique_ptr<TKDBTableFileBuffer> CreateBuffer() override { return CreateNewBlock(); }
  // A block object outside the cache (owned by the caller).
  virtual std::unique_ptr<Block> CreateNewBlock() {
    return std::make_unique<Block>(static_cast<Manager*>(this));
  }
  // Fetches held until PutBlock. Without FoundChanges a change found on disk raises 601.
  virtual Block* GetBlock(int32_t BlockNumber, bool ReadAhead, int32_t ReadAheadBlocks) {
    return static_cast<Block*>(GetChainBlock(BlockNumber, ReadAhead, ReadAheadBlocks));
  }
  virtual Block* GetBlock(int32_t BlockNumber, bool ReadAhead, int32_t ReadAheadBlocks, bool& FoundChanges) {
    return static_cast<Block*>(GetChainBlock(BlockNumber, ReadAhead, ReadAheadBlocks, FoundChanges));
  }
  // Always a new block at the end of the file: no block of a chain file is ever freed.
  virtual Block* GetNextFreeBlock() { return static_cast<Block*>(GetNextFreeChainBlock()); }
  virtual void PutBlock(Block* BlockToPut) { PutBuffer(BlockToPut); }
};

// Holds a fetched chain block and hands it back (PutBuffer) when replaced or destroyed.
class TKDBChainBlockHold {
 public:
  explicit TKDBChainBlockHold(TKDBTableFileManager& Manager, TKDBChainBlock* Block = nullptr)
      : FManager(Manager), FBlock(Block) {}
  ~TKDBChainBlockHold();
  TKDBChainBlockHold(const TKDBChainBlockHold&) = delete;
  TKDBChainBlockHold& operator=(const TKDBChainBlockHold&) = delete;

  // Hands back the block held so far and holds Block (borrowed from the cache).
  void Reset(TKDBChainBlock* Block);
  TKDBChainBlock* operator->() const { return FBlock; }
  TKDBChainBlock& operator*() const { return *FBlock; }
  TKDBChainBlock* Get() const { return FBlock; }

 private:
  TKDBTableFileManager& FManager;
  TKDBChainBlock* FBlock;  // borrowed from the cache while held
};

}  // namespace kdb
