// The blocks of a table file as they lie on disk, under the file's buffer cache: a buffer the
// cache does not hold is copied from here, and only a block missing here is read from the disk,
// whole (or with its neighbours in the direction of a walk) in one read. So a scan reads the
// disk once per block, not once per buffer, and a visit in any order finds the buffers beside
// the last one it read. What is kept here is only ever the disk's bytes: changes live in the
// buffer cache until they are written, and writing them patches the blocks they fall in.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace kdb {

// Blocks of BuffersPerBlock consecutive buffers, block b holding buffers b x BuffersPerBlock + 1
// onwards, kept up to a budget of bytes and taken back least recently used first.
//
// Invariants:
// 1. A cached block's first Filled buffers hold exactly the bytes the file holds there
//    (decrypted); the rest of the block is never handed out. The owner keeps this true: every
//    write of buffers patches them (Patch), and anything else that changes the file (a cut, a
//    restore, bytes put back from the journal, another writer's change, a write that failed)
//    drops every block (Clear).
// 2. At most MaxBlocks slots; a slot's memory is made once, on first use, and reused for
//    whatever block it takes next until Configure or destruction.
// 3. A block is in at most one slot, and FSlotOfBlock maps it there exactly while it is cached.
//
// Owned by one table file manager; one session, one thread, no lock.
class TKDBBlockCache {
 public:
  TKDBBlockCache() = default;
  TKDBBlockCache(const TKDBBlockCache&) = delete;
  TKDBBlockCache& operator=(const TKDBBlockCache&) = delete;

  // Blocks of BuffersPerBlock buffers of BufferSize bytes, as many as BudgetBytes holds, but at
  // least enough for ReadAheadBuffers beside the block they start in (a read ahead is never
  // pushed out by itself). BuffersPerBlock 0 switches the cache off. Drops what was cached.
  void Configure(int32_t BufferSize, int32_t BuffersPerBlock, int64_t BudgetBytes, int32_t ReadAheadBuffers);
  bool ReadEnabled() const { return FBuffersPerBlock > 0; }
  int32_t ReadBuffersPerBlock() const { return FBuffersPerBlock; }
  int32_t ReadBlockBytes() const { return FBlockBytes; }
  int32_t ReadMaxBlocks() const { return FMaxBlocks; }
  int32_t ReadBlockCount() const { return FBlockCount; }
  // Bytes of memory the slots made so far hold.
  int64_t ReadSlotBytes() const { return static_cast<int64_t>(FSlots.size()) * FBlockBytes; }

  int32_t BlockOf(int32_t Number) const { return (Number - 1) / FBuffersPerBlock; }
  int32_t FirstOf(int32_t Block) const { return Block * FBuffersPerBlock + 1; }
  // Whether the block of buffer Number is cached and holds it (the use clock is not moved).
  bool Contains(int32_t Number) const {
    if (FBuffersPerBlock == 0 || Number < 1) return false;
    int32_t slot = SlotOf(BlockOf(Number));
    return slot >= 0 && Number - FirstOf(BlockOf(Number)) < FSlots[static_cast<size_t>(slot)].Filled;
  }
  // The bytes of buffer Number (borrowed; valid until the next Place, Patch or Clear) when its
  // block is cached and holds it, the block then being the most recently used; else null.
  const uint8_t* Find(int32_t Number);
  // Memory (borrowed, ReadBlockBytes long) for Block, taking the least recently used slot when
  // all are in use; the block counts as cached with Filled buffers once the caller filled them
  // (Fill). A block already cached is refilled in place.
  uint8_t* Place(int32_t Block);
  void Fill(int32_t Block, int32_t Filled);
  // Count buffers from Number on were written with Bytes (their plain bytes, Count x BufferSize):
  // a cached block takes the ones it holds; one that holds fewer buffers than the write reaches
  // into is dropped, since it cannot say what lies between.
  void Patch(int32_t Number, int32_t Count, const uint8_t* Bytes);
  void Clear();

 private:
  struct TSlot {
    int32_t Block = -1;  // -1: free
    int32_t Filled = 0;
    uint64_t Used = 0;  // the use clock when last found or placed
    std::unique_ptr<uint8_t[]> Memory;
  };
  int32_t SlotOf(int32_t Block) const {
    return Block >= 0 && static_cast<size_t>(Block) < FSlotOfBlock.size()
               ? FSlotOfBlock[static_cast<size_t>(Block)]
               : -1;
  }
  void Forget(int32_t Slot);

  int32_t FBufferSize = 0;
  int32_t FBuffersPerBlock = 0;
  int32_t FBlockBytes = 0;
  int32_t FMaxBlocks = 0;
  int32_t FBlockCount = 0;
  uint64_t FClock = 0;
  std::vector<TSlot> FSlots;
  std::vector<int32_t> FSlotOfBlock;  // block number -> slot, -1 when not cached
};

}  // namespace kdb
