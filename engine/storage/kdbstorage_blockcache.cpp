// The block cache under a table file's buffer cache: slots found by block number, taken back by
// a use clock, patched by the file's own writes and dropped whole by anything else.
#include "engine/storage/kdbstorage_blockcache.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace kdb {

void TKDBBlockCache::Configure(int32_t BufferSize, int32_t BuffersPerBlock, int64_t BudgetBytes,
                               int32_t ReadAheadBuffers) {
  FSlots.clear();
  FSlotOfBlock.clear();
  FBlockCount = 0;
  FClock = 0;
  FBufferSize = std::max(BufferSize, 1);
  // A block holds less than 2 GB, whatever the buffer size.
  FBuffersPerBlock = std::clamp(BuffersPerBlock, 0, (INT32_MAX / 2) / FBufferSize);
  FBlockBytes = FBuffersPerBlock * FBufferSize;
  FMaxBlocks = 0;
  if (FBuffersPerBlock == 0) return;
  int64_t readAhead = (std::max<int64_t>(ReadAheadBuffers, 1) + FBuffersPerBlock - 1) / FBuffersPerBlock + 1;
  FMaxBlocks = static_cast<int32_t>(
      std::clamp<int64_t>(BudgetBytes / FBlockBytes, std::max<int64_t>(readAhead, 2), INT32_MAX / 2));
}

const uint8_t* TKDBBlockCache::Find(int32_t Number) {
  if (FBuffersPerBlock == 0 || Number < 1) return nullptr;
  int32_t block = BlockOf(Number);
  int32_t slot = SlotOf(block);
  if (slot < 0) return nullptr;
  TSlot& held = FSlots[static_cast<size_t>(slot)];
  int32_t index = Number - FirstOf(block);
  if (index >= held.Filled) return nullptr;
  held.Used = ++FClock;
  return held.Memory.get() + static_cast<size_t>(index) * static_cast<size_t>(FBufferSize);
}

uint8_t* TKDBBlockCache::Place(int32_t Block) {
  int32_t slot = SlotOf(Block);
  if (slot < 0) {
    if (static_cast<int32_t>(FSlots.size()) < FMaxBlocks) {
      slot = static_cast<int32_t>(FSlots.size());
      FSlots.emplace_back();
    } else {
      // A free slot first, else the least recently used one.
      slot = 0;
      for (size_t index = 0; index < FSlots.size(); ++index) {
        if (FSlots[index].Block < 0) {
          slot = static_cast<int32_t>(index);
          break;
        }
        if (FSlots[index].Used < FSlots[static_cast<size_t>(slot)].Used) slot = static_cast<int32_t>(index);
      }
      Forget(slot);
    }
  }
  TSlot& held = FSlots[static_cast<size_t>(slot)];
  if (held.Memory == nullptr) held.Memory = std::make_unique<uint8_t[]>(static_cast<size_t>(FBlockBytes));
  if (held.Block != Block) {
    held.Block = Block;
    ++FBlockCount;
    if (static_cast<size_t>(Block) >= FSlotOfBlock.size())
      FSlotOfBlock.resize(static_cast<size_t>(Block) + 1, -1);
    FSlotOfBlock[static_cast<size_t>(Block)] = slot;
  }
  // Not to be found until filled: a failure while filling leaves nothing half made behind.
  held.Filled = 0;
  held.Used = ++FClock;
  return held.Memory.get();
}

void TKDBBlockCache::Fill(int32_t Block, int32_t Filled) {
  int32_t slot = SlotOf(Block);
  if (slot < 0) return;
  FSlots[static_cast<size_t>(slot)].Filled = std::clamp(Filled, 0, FBuffersPerBlock);
}

void TKDBBlockCache::Patch(int32_t Number, int32_t Count, const uint8_t* Bytes) {
  if (FBuffersPerBlock == 0 || FBlockCount == 0 || Count <= 0 || Number < 1) return;
  const int32_t last = Number + Count - 1;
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
    std::memcpy(held.Memory.get() + static_cast<size_t>(first - FirstOf(block)) * FBufferSize,
                Bytes + static_cast<size_t>(first - Number) * FBufferSize,
                static_cast<size_t>(end - first + 1) * FBufferSize);
  }
}

void TKDBBlockCache::Forget(int32_t Slot) {
  TSlot& held = FSlots[static_cast<size_t>(Slot)];
  if (held.Block < 0) return;
  FSlotOfBlock[static_cast<size_t>(held.Block)] = -1;
  held.Block = -1;
  held.Filled = 0;
  --FBlockCount;
}

void TKDBBlockCache::Clear() {
  if (FBlockCount == 0) return;
  for (size_t slot = 0; slot < FSlots.size(); ++slot) Forget(static_cast<int32_t>(slot));
}

}  // namespace kdb
