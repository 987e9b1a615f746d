// The blocks of a table file as they lie on disk, under the file's buffer cache: a buffer the
// cache does not hold is copied from here, and only a block missing here is read from the disk,
// whole, and with the blocks after it (or before it) when a walk goes that way, in one read. So
// a scan reads the disk once per stretch of blocks, not once per buffer, and a visit in any order
// finds the buffers beside the last one it read. What is kept here is only ever the disk's bytes:
// changes live in the buffer cache until they are written, and writing them patches the blocks
// they fall in.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/base/kdbcommon_slab.h"

namespace kdb {

// Bytes of blocks the caches of a process may keep beyond their own budgets, lent one block at a
// time as they read, first come first served, and given back when a cache is configured again
// or destroyed (its table closed). A table larger than its budget that is read again and again
// (the inner table of a join, a table scanned by each execution of a statement) is then read
// from the disk once, where least-recently-used replacement over a budget smaller than the
// table would read every block again at each pass; the process's memory stays bounded by the
// budgets plus these bytes. Shared by the sessions of a process: the count is atomic.
class TKDBSharedBlocks {
 public:
  explicit TKDBSharedBlocks(int64_t Bytes) : FBytes(Bytes) {}
  TKDBSharedBlocks(const TKDBSharedBlocks&) = delete;
  TKDBSharedBlocks& operator=(const TKDBSharedBlocks&) = delete;

  // Lends Bytes when that many are left; False (nothing lent) otherwise.
  bool Borrow(int64_t Bytes) noexcept;
  void GiveBack(int64_t Bytes) noexcept { FLent.fetch_sub(Bytes, std::memory_order_relaxed); }
  int64_t ReadLent() const noexcept { return FLent.load(std::memory_order_relaxed); }
  int64_t ReadBytes() const noexcept { return FBytes; }

  // What the process lends by default: a process with ten tables read through at their default
  // budgets (20 MB of row blocks) stays under 64 MB (bench/opentables_bench: about 55 MB).
  static constexpr int64_t DefaultBytes = 16 * 1024 * 1024;

 private:
  const int64_t FBytes;
  std::atomic<int64_t> FLent{0};
};

// The process's shared blocks for the row files of tables (made on first use, never destroyed:
// caches give back from destructors that may run at the process's exit).
TKDBSharedBlocks& ProcessSharedRowBlocks();

// Blocks of BuffersPerBlock consecutive buffers, block b holding buffers b x BuffersPerBlock + 1
// onwards, kept up to a budget of bytes and taken back least recently used first.
//
// Invariants:
// 1. A cached block's first Filled buffers hold exactly the bytes the file holds there
//    (decrypted); the rest of the block is never handed out. The owner keeps this true: every
//    write of buffers patches them (Patch), and anything else that changes the file (a cut, a
//    restore, bytes put back from the journal, another writer's change, a write that failed)
//    drops every block (Clear).
// 2. At most MaxBlocks slots, and beyond them as many as the shared blocks lent (one block's
//    bytes each, BorrowedSlots of them, given back at Configure or destruction), made as they
//    are first needed; a slot's memory is cut from a slab of the slab cache (or made alone when
//    a block is larger than a slab) and reused for whatever block the slot takes next, until
//    Configure or destruction give the slabs back.
// 3. A slot holding a block is on the use list (most recently used first) and FSlotOfBlock maps
//    the block to it; a slot holding none is on the free list. A block is in at most one slot.
// 4. Every change of a slot's block, fill or memory moves Changes: the last block found, noted
//    with the Changes of its finding, still holds what it held while Changes stands still.
//
// Owned by one table file manager; one session, one thread, no lock.
class TKDBBlockCache {
 public:
  TKDBBlockCache() = default;
  TKDBBlockCache(const TKDBBlockCache&) = delete;
  TKDBBlockCache& operator=(const TKDBBlockCache&) = delete;
  ~TKDBBlockCache();

  // Blocks of BuffersPerBlock buffers of BufferSize bytes, as many as BudgetBytes holds, but at
  // least enough for the blocks one read brings in (WalkBuffers a walk reads ahead) and one more
  // (a read is never pushed out by itself); past that, a block read takes a new slot while Shared
  // (borrowed, outlives the cache; null: none) lends one, before pushing a block out.
  // BuffersPerBlock 0 switches the cache off. Drops what was cached. Slabs (borrowed, outlives
  // the cache) gives the slots their memory.
  void Configure(int32_t BufferSize, int32_t BuffersPerBlock, int64_t BudgetBytes, int32_t WalkBuffers,
                 TKDBSlabCache& Slabs, TKDBSharedBlocks* Shared = nullptr);
  bool ReadEnabled() const { return FBuffersPerBlock > 0; }
  int32_t ReadBuffersPerBlock() const { return FBuffersPerBlock; }
  int32_t ReadWalkBuffers() const { return FWalkBuffers; }
  int32_t ReadBlockBytes() const { return FBlockBytes; }
  int32_t ReadMaxBlocks() const { return FMaxBlocks; }
  // Slots made beyond MaxBlocks with the shared blocks' loan.
  int32_t ReadBorrowedSlots() const { return FBorrowedSlots; }
  int32_t ReadBlockCount() const { return FBlockCount; }
  // Bytes of memory the slots made so far hold.
  int64_t ReadSlotBytes() const { return FMadeSlots * static_cast<int64_t>(FBlockBytes); }

  int32_t BlockOf(int32_t Number) const { return (Number - 1) / FBuffersPerBlock; }
  int32_t FirstOf(int32_t Block) const { return Block * FBuffersPerBlock + 1; }
  // Whether the block of buffer Number is cached and holds it (the use list is not touched).
  bool Contains(int32_t Number) const;
  // Whether every buffer from First to Last is held: Contains of each, asked once a block.
  bool ContainsAll(int32_t First, int32_t Last) const;
  // The bytes of buffer Number (borrowed; valid until the next Place, Patch or Clear) when its
  // block is cached and holds it, the block then being the most recently used; else null.
  const uint8_t* Find(int32_t Number);
  // As Find; Held is how many buffers from Number on the block holds (Number's own included),
  // laid out one after another from the answer on.
  const uint8_t* FindHeld(int32_t Number, int32_t& Held);
  // Memory (borrowed, ReadBlockBytes long) for Block, taking the least recently used slot when
  // all are in use; the block counts as cached with Filled buffers once the caller filled them
  // (Fill). A block already cached is refilled in place.
  uint8_t* Place(int32_t Block);
  void Fill(int32_t Block, int32_t Filled);
  // Count buffers from Number on were written with Bytes (their plain bytes, Count x BufferSize):
  // a cached block takes the ones it holds; one that holds fewer buffers than the write reaches
  // into is dropped, since it cannot say what lies between. FileBuffers (0: unknown) is the file's
  // buffer count after the write: a write within one block that is not cached, covering it from
  // its first buffer to its last or to the file's end, makes it cached, so the next small change
  // there finds the disk's bytes without a read.
  void Patch(int32_t Number, int32_t Count, const uint8_t* Bytes, int32_t FileBuffers = 0);
  // The memory (borrowed, as Find's) of buffer Number when its block is cached and holds it, for
  // a write to patch in place: the caller puts the buffer's written bytes there before anything
  // reads the block again, and Clears on a failure. Null otherwise. Moves Changes, as Patch does.
  uint8_t* PatchInPlace(int32_t Number);
  void Clear();
  // Moves with every Configure, Place, Fill, Patch and dropped block: while it stands still, bytes
  // that Find handed out are still the buffer's, and a second search would find the same.
  uint64_t ReadChanges() const { return FChanges; }

 private:
  struct TSlot {
    int32_t Block = -1;  // -1: free
    int32_t Filled = 0;
    int32_t Prev = -1;          // towards the most recently used; on the free list unused
    int32_t Next = -1;          // towards the least recently used, or the next free slot
    uint8_t* Memory = nullptr;  // in FSlabs; null until the slot is first used
  };
  int32_t SlotOf(int32_t Block) const {
    return Block >= 0 && static_cast<size_t>(Block) < FSlotOfBlock.size()
               ? FSlotOfBlock[static_cast<size_t>(Block)]
               : -1;
  }
  void Unlink(int32_t Slot);
  void LinkFirst(int32_t Slot);
  // Takes the block out of Slot and puts the slot on the free list.
  void Forget(int32_t Slot);
  // Memory for a new slot, cut from the last slab or a new one.
  uint8_t* CutSlotMemory();
  void ReturnSlabs() noexcept;
  void GiveBackBorrowed() noexcept;

  int32_t FBufferSize = 0;
  int32_t FBuffersPerBlock = 0;
  int32_t FWalkBuffers = 0;
  int32_t FBlockBytes = 0;
  int32_t FMaxBlocks = 0;
  TKDBSharedBlocks* FShared = nullptr;  // borrowed; null: no slot beyond MaxBlocks
  int32_t FBorrowedSlots = 0;           // slots beyond MaxBlocks, one block's bytes lent for each
  int32_t FBlockCount = 0;
  int32_t FMadeSlots = 0;
  std::vector<TSlot> FSlots;                 // made as needed, up to MaxBlocks + BorrowedSlots
  int32_t FFirst = -1, FLast = -1;           // the use list
  int32_t FFree = -1;                        // the free list, through Next
  std::vector<int32_t> FSlotOfBlock;         // block number -> slot, -1 when not cached
  TKDBSlabCache* FSlabCache = nullptr;       // borrowed
  std::vector<TKDBSlabCache::TSlab> FSlabs;  // the slots' memory, owned
  size_t FSlabBytes = 0;                     // the cache's slab size, or one block when larger
  int32_t FCutInLastSlab = 0;                // slots cut from FSlabs.back()
  uint64_t FChanges = 0;                     // see ReadChanges
  // The block FindHeld found last, answering the next look into it while Changes stands still
  // and its slot is still the most recently used (a scan asks for its buffers one after another):
  // buffers FoundFirst up to FoundEnd (exclusive) at FoundMemory, as its slot holds them.
  uint64_t FFoundChanges = 0;
  int32_t FFoundSlot = -1;
  int32_t FFoundFirst = 0;
  int32_t FFoundEnd = 0;  // 0: nothing found yet
  const uint8_t* FFoundMemory = nullptr;
};

}  // namespace kdb
