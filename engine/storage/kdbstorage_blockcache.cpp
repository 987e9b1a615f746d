// The block cache under a table file's buffer cache: slots found by block number and kept in
// order of use, patched by the file's own writes and dropped whole by anything else.
#include "engine/storage/kdbstorage_blockcache.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace kdb {

bool TKDBSharedBlocks::Borrow(int64_t Bytes) noexcept {
  int64_t lent = FLent.load(std::memory_order_relaxed);
  do {
    if (Bytes > FBytes - lent) return false;
  } while (!FLent.compare_exchange_weak(lent, lent + Bytes, std::memory_order_relaxed));
  return true;
}

TKDBSharedBlocks& ProcessSharedRowBlocks() {
  static TKDBSharedBlocks* shared = new TKDBSharedBlocks(TKDBSharedBlocks::DefaultBytes);  // never freed
  return *shared;
}

TKDBBlockCache::~TKDBBlockCache() {
  ReturnSlabs();
  GiveBackBorrowed();
}

void TKDBBlockCache::GiveBackBorrowed() noexcept {
  if (FShared != nullptr && FBorrowedSlots > 0)
    FShared->GiveBack(static_cast<int64_t>(FBorrowedSlots) * FBlockBytes);
  FBorrowedSlots = 0;
}

void TKDBBlockCache::ReturnSlabs() noexcept {
  for (TKDBSlabCache::TSlab& slab : FSlabs)
    if (FSlabBytes == TKDBSlabCache::SlabBytes && FSlabCache != nullptr) FSlabCache->Give(std::move(slab));
  FSlabs.clear();
  FCutInLastSlab = 0;
}

uint8_t* TKDBBlockCache::CutSlotMemory() {
  if (FSlabs.empty() || (FCutInLastSlab + 1) * static_cast<size_t>(FBlockBytes) > FSlabBytes) {
    FSlabs.reserve(FSlabs.size() + 1);
    FSlabs.push_back(FSlabBytes == TKDBSlabCache::SlabBytes
                         ? FSlabCache->Take()
                         : std::make_unique_for_overwrite<std::byte[]>(FSlabBytes));
    FCutInLastSlab = 0;
  }
  uint8_t* memory =
      reinterpret_cast<uint8_t*>(FSlabs.back().get()) + static_cast<size_t>(FCutInLastSlab) * FBlockBytes;
  ++FCutInLastSlab;
  return memory;
}

void TKDBBlockCache::Configure(int32_t BufferSize, int32_t BuffersPerBlock, int64_t BudgetBytes,
                               int32_t WalkBuffers, TKDBSlabCache& Slabs, TKDBSharedBlocks* Shared) {
  ++FChanges;
  ReturnSlabs();
  GiveBackBorrowed();
  FShared = Shared;
  FSlabCache = &Slabs;
  FSlots.clear();
  FSlotOfBlock.clear();
  FFirst = FLast = FFree = -1;
  FBlockCount = 0;
  FMadeSlots = 0;
  FBufferSize = std::max(BufferSize, 1);
  // A block, and what one read brings in, hold less than 2 GB whatever the buffer size.
  FBuffersPerBlock = std::clamp(BuffersPerBlock, 0, (INT32_MAX / 4) / FBufferSize);
  FBlockBytes = FBuffersPerBlock * FBufferSize;
  FMaxBlocks = 0;
  FWalkBuffers = 0;
  if (FBuffersPerBlock == 0) return;
  FWalkBuffers = std::clamp(WalkBuffers, 1, (INT32_MAX / 4) / FBufferSize);
  int64_t walkBlocks = (static_cast<int64_t>(FWalkBuffers) + FBuffersPerBlock - 1) / FBuffersPerBlock + 1;
  FMaxBlocks =
      static_cast<int32_t>(std::clamp<int64_t>(BudgetBytes / FBlockBytes, walkBlocks + 1, INT32_MAX / 4));
  FSlabBytes = std::max(static_cast<size_t>(FBlockBytes), TKDBSlabCache::SlabBytes);
}

bool TKDBBlockCache::Contains(int32_t Number) const {
  if (FBuffersPerBlock == 0 || Number < 1) return false;
  const int32_t block = BlockOf(Number);
  const int32_t slot = SlotOf(block);
  return slot >= 0 && Number - FirstOf(block) < FSlots[static_cast<size_t>(slot)].Filled;
}

bool TKDBBlockCache::ContainsAll(int32_t First, int32_t Last) const {
  if (FBuffersPerBlock == 0 || First < 1) return First > Last;
  // A block's buffers are held from its first on: each block needs only its last one asked for.
  for (int32_t block = BlockOf(First); First <= Last; First = FirstOf(++block)) {
    const int32_t upTo = std::min(Last, FirstOf(block) + FBuffersPerBlock - 1);
    const int32_t slot = SlotOf(block);
    if (slot < 0 || upTo - FirstOf(block) >= FSlots[static_cast<size_t>(slot)].Filled) return false;
  }
  return true;
}

void TKDBBlockCache::Unlink(int32_t Slot) {
  TSlot& held = FSlots[static_cast<size_t>(Slot)];
  if (held.Prev >= 0)
    FSlots[static_cast<size_t>(held.Prev)].Next = held.Next;
  else
    FFirst = held.Next;
  if (held.Next >= 0)
    FSlots[static_cast<size_t>(held.Next)].Prev = held.Prev;
  else
    FLast = held.Prev;
  held.Prev = held.Next = -1;
}

void TKDBBlockCache::LinkFirst(int32_t Slot) {
  TSlot& held = FSlots[static_cast<size_t>(Slot)];
  held.Prev = -1;
  held.Next = FFirst;
  if (FFirst >= 0) FSlots[static_cast<size_t>(FFirst)].Prev = Slot;
  FFirst = Slot;
  if (FLast < 0) FLast = Slot;
}

const uint8_t* TKDBBlockCache::Find(int32_t Number) {
  int32_t held = 0;
  return FindHeld(Number, held);
}

const uint8_t* TKDBBlockCache::FindHeld(int32_t Number, int32_t& Held) {
  // The block found last, unchanged and still first in use: what the search below would find,
  // with nothing to move on the use list.
  if (Number >= FFoundFirst && Number < FFoundEnd && FChanges == FFoundChanges && FFirst == FFoundSlot) {
    Held = FFoundEnd - Number;
    return FFoundMemory + static_cast<size_t>(Number - FFoundFirst) * static_cast<size_t>(FBufferSize);
  }
  // Contains' test, its block and slot found once: every buffer read through the blocks asks.
  Held = 0;
  if (FBuffersPerBlock == 0 || Number < 1) return nullptr;
  const int32_t block = BlockOf(Number);
  const int32_t slot = SlotOf(block);
  if (slot < 0) return nullptr;
  const int32_t within = Number - FirstOf(block);
  if (within >= FSlots[static_cast<size_t>(slot)].Filled) return nullptr;
  if (FFirst != slot) {
    Unlink(slot);
    LinkFirst(slot);
  }
  const TSlot& held = FSlots[static_cast<size_t>(slot)];
  FFoundChanges = FChanges;
  FFoundSlot = slot;
  FFoundFirst = FirstOf(block);
  FFoundEnd = FFoundFirst + held.Filled;
  FFoundMemory = held.Memory;
  Held = held.Filled - within;
  return held.Memory + static_cast<size_t>(within) * static_cast<size_t>(FBufferSize);
}

uint8_t* TKDBBlockCache::Place(int32_t Block) {
  ++FChanges;
  int32_t slot = SlotOf(Block);
  if (slot >= 0) {
    Unlink(slot);
  } else {
    if (FFree < 0) {
      const bool own = static_cast<int32_t>(FSlots.size()) < FMaxBlocks;
      if (own || (FShared != nullptr && FShared->Borrow(FBlockBytes))) {
        // Counted before the slot is made: a failure to make it still gives the loan back with
        // the rest (Configure, destruction).
        if (!own) ++FBorrowedSlots;
        FSlots.emplace_back();
        FFree = static_cast<int32_t>(FSlots.size()) - 1;
      } else {
        Forget(FLast);
      }
    }
    slot = FFree;
    FFree = FSlots[static_cast<size_t>(slot)].Next;
    TSlot& taken = FSlots[static_cast<size_t>(slot)];
    taken.Block = Block;
    if (static_cast<size_t>(Block) >= FSlotOfBlock.size())
      FSlotOfBlock.resize(static_cast<size_t>(Block) + 1, -1);
    FSlotOfBlock[static_cast<size_t>(Block)] = slot;
    ++FBlockCount;
  }
  LinkFirst(slot);
  TSlot& held = FSlots[static_cast<size_t>(slot)];
  if (held.Memory == nullptr) {
    held.Memory = CutSlotMemory();
    ++FMadeSlots;
  }
  // Not to be found until filled: a failure while filling leaves nothing half made behind.
  held.Filled = 0;
  return held.Memory;
}

void TKDBBlockCache::Fill(int32_t Block, int32_t Filled) {
  int32_t slot = SlotOf(Block);
  if (slot < 0) return;
  ++FChanges;
  FSlots[static_cast<size_t>(slot)].Filled = std::clamp(Filled, 0, FBuffersPerBlock);
}

void TKDBBlockCache::Patch(int32_t Number, int32_t Count, const uint8_t* Bytes, int32_t FileBuffers) {
  if (FBuffersPerBlock == 0 || Count <= 0 || Number < 1) return;
  ++FChanges;
  const int32_t last = Number + Count - 1;
  if (FileBuffers >= last && BlockOf(Number) == BlockOf(last) && SlotOf(BlockOf(Number)) < 0) {
    // A small write that makes a whole block known: kept like a block read (a large one would
    // push out what was read for nothing).
    const int32_t block = BlockOf(Number);
    if (Number == FirstOf(block) && last == std::min(FirstOf(block) + FBuffersPerBlock - 1, FileBuffers)) {
      try {
        std::memcpy(Place(block), Bytes, static_cast<size_t>(Count) * FBufferSize);
        Fill(block, Count);
      } catch (...) {
        // No memory for the slot: the block is simply not kept.
        if (SlotOf(block) >= 0) Forget(SlotOf(block));
      }
    }
    return;
  }
  if (FBlockCount == 0) return;
  for (int32_t block = BlockOf(Number); block <= BlockOf(last); ++block) {
    int32_t slot = SlotOf(block);
    if (slot < 0) continue;
    TSlot& held = FSlots[static_cast<size_t>(slot)];
    int32_t first = std::max(Number, FirstOf(block));
    int32_t end = std::min(last, FirstOf(block) + FBuffersPerBlock - 1);
    if (end - FirstOf(block) >= held.Filled) {
      Forget(slot);
      continue;
    }
    std::memcpy(held.Memory + static_cast<size_t>(first - FirstOf(block)) * FBufferSize,
                Bytes + static_cast<size_t>(first - Number) * FBufferSize,
                static_cast<size_t>(end - first + 1) * FBufferSize);
  }
}

uint8_t* TKDBBlockCache::PatchInPlace(int32_t Number) {
  if (FBuffersPerBlock == 0 || Number < 1) return nullptr;
  const int32_t block = BlockOf(Number);
  const int32_t slot = SlotOf(block);
  if (slot < 0 || Number - FirstOf(block) >= FSlots[static_cast<size_t>(slot)].Filled) return nullptr;
  ++FChanges;
  return FSlots[static_cast<size_t>(slot)].Memory + static_cast<size_t>(Number - FirstOf(block)) * FBufferSize;
}

void TKDBBlockCache::Forget(int32_t Slot) {
  TSlot& held = FSlots[static_cast<size_t>(Slot)];
  if (held.Block < 0) return;
  ++FChanges;
  Unlink(Slot);
  FSlotOfBlock[static_cast<size_t>(held.Block)] = -1;
  held.Block = -1;
  held.Filled = 0;
  held.Next = FFree;
  FFree = Slot;
  --FBlockCount;
}

void TKDBBlockCache::Clear() {
  while (FFirst >= 0) Forget(FFirst);
}

}  // namespace kdb
