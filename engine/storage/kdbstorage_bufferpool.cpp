// The buffer pool of a table file's cache: slabs of objects with their bytes, a free list, and
// the slabs given up together once nothing of them is in use.
#include "engine/storage/kdbstorage_bufferpool.h"

#include <algorithm>

#include "engine/storage/kdbstorage_tablefile.h"

namespace kdb {

namespace {

constexpr size_t SlotAlignment = alignof(std::max_align_t);
// A slab holds this many bytes of slots (at least a few slots).
constexpr size_t SlabBytes = 65536;
constexpr int32_t MinimumSlotsPerSlab = 8;

size_t RoundUpToAlignment(size_t Bytes) {
  return (Bytes + SlotAlignment - 1) / SlotAlignment * SlotAlignment;
}

}  // namespace

TKDBBufferPool::~TKDBBufferPool() {
  DestroyAll();
}

void TKDBBufferPool::Configure(size_t ObjectSize, int32_t BytesSize, TMake Make) {
  if (!FSlabs.empty()) return;
  FMake = std::move(Make);
  FObjectBytes = RoundUpToAlignment(std::max<size_t>(ObjectSize, 1));
  FBytesSize = std::max(BytesSize, 0);
  FSlotBytes = FObjectBytes + RoundUpToAlignment(static_cast<size_t>(FBytesSize));
  FSlotsPerSlab = std::max(MinimumSlotsPerSlab, static_cast<int32_t>(SlabBytes / FSlotBytes));
}

TKDBTableFileBuffer* TKDBBufferPool::ObjectAt(const TSlab& Slab, int32_t Index) const {
  std::byte* place = Slab.Memory.get() + static_cast<size_t>(Index) * FSlotBytes;
  return reinterpret_cast<TKDBTableFileBuffer*>(place + FBaseOffset);
}

TKDBTableFileBuffer* TKDBBufferPool::Take() {
  if (!FFree.empty()) {
    TKDBTableFileBuffer* buffer = FFree.back();
    FFree.pop_back();
    ++FLive;
    return buffer;
  }
  if (FSlabs.empty() || FSlabs.back().Made == FSlotsPerSlab) {
    TSlab slab;
    // Zeroed: a new buffer's bytes read as zeros until it is filled, as a stream's grown bytes do.
    slab.Memory = std::make_unique<std::byte[]>(static_cast<size_t>(FSlotsPerSlab) * FSlotBytes);
    // Room for every object to come back: Give never allocates.
    FFree.reserve((FSlabs.size() + 1) * static_cast<size_t>(FSlotsPerSlab));
    FSlabs.push_back(std::move(slab));
  }
  TSlab& slab = FSlabs.back();
  std::byte* place = slab.Memory.get() + static_cast<size_t>(slab.Made) * FSlotBytes;
  TKDBTableFileBuffer* buffer = FMake(place, reinterpret_cast<uint8_t*>(place + FObjectBytes));
  FBaseOffset = reinterpret_cast<std::byte*>(buffer) - place;
  ++slab.Made;
  ++FLive;
  return buffer;
}

void TKDBBufferPool::Give(TKDBTableFileBuffer* Buffer) {
  if (Buffer == nullptr) return;
  FFree.push_back(Buffer);
  if (--FLive == 0) DestroyAll();
}

void TKDBBufferPool::DestroyAll() noexcept {
  for (const TSlab& slab : FSlabs)
    for (int32_t index = 0; index < slab.Made; ++index) ObjectAt(slab, index)->~TKDBTableFileBuffer();
  FSlabs.clear();
  FFree.clear();
  FLive = 0;
}

}  // namespace kdb
