// The buffer pool of a table file's cache: slabs of objects with their bytes, a free list, and
// the slabs given back together once nothing of them is in use.
#include "engine/storage/kdbstorage_bufferpool.h"

#include <algorithm>
#include <cstring>

#include "engine/storage/kdbstorage_tablefile.h"

namespace kdb {

namespace {

constexpr size_t SlotAlignment = alignof(std::max_align_t);

size_t RoundUpToAlignment(size_t Bytes) {
  return (Bytes + SlotAlignment - 1) / SlotAlignment * SlotAlignment;
}

}  // namespace

TKDBBufferPool::~TKDBBufferPool() {
  DestroyAll();
}

void TKDBBufferPool::Configure(size_t ObjectSize, int32_t BytesSize, TKDBTableFileManager& Maker,
                               TKDBSlabCache& Slabs) {
  if (!FSlabs.empty()) return;
  FMaker = &Maker;
  FSlabCache = &Slabs;
  FObjectBytes = RoundUpToAlignment(std::max<size_t>(ObjectSize, 1));
  FBytesSize = std::max(BytesSize, 0);
  FSlotBytes = FObjectBytes + RoundUpToAlignment(static_cast<size_t>(FBytesSize));
  // A slot larger than the cache's slabs gets a slab of its own, made and freed here.
  FSlabBytes = std::max(FSlotBytes, TKDBSlabCache::SlabBytes);
  FSlotsPerSlab = static_cast<int32_t>(FSlabBytes / FSlotBytes);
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
    slab.Memory = FSlabBytes == TKDBSlabCache::SlabBytes
                      ? FSlabCache->Take()
                      : std::make_unique_for_overwrite<std::byte[]>(FSlabBytes);
    // Room for every object to come back: Give never allocates.
    try {
      size_t room = (FSlabs.size() + 1) * static_cast<size_t>(FSlotsPerSlab);
      if (FFree.capacity() < room) FFree.reserve(std::max(room, 2 * FFree.capacity()));
      FSlabs.push_back(std::move(slab));
    } catch (...) {
      if (FSlabBytes == TKDBSlabCache::SlabBytes) FSlabCache->Give(std::move(slab.Memory));
      throw;
    }
  }
  TSlab& slab = FSlabs.back();
  std::byte* place = slab.Memory.get() + static_cast<size_t>(slab.Made) * FSlotBytes;
  TKDBTableFileBuffer* buffer = FMaker->MakeBufferAt(place, reinterpret_cast<uint8_t*>(place + FObjectBytes));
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

bool TKDBBufferPool::GiveAll(int32_t Count) {
  if (Count != FLive) return false;
  DestroyAll();
  return true;
}

void TKDBBufferPool::DestroyAll() noexcept {
  for (TSlab& slab : FSlabs) {
    for (int32_t index = 0; index < slab.Made; ++index) ObjectAt(slab, index)->~TKDBTableFileBuffer();
    if (FSlabBytes == TKDBSlabCache::SlabBytes) FSlabCache->Give(std::move(slab.Memory));
  }
  FSlabs.clear();
  FFree.clear();
  FLive = 0;
}

}  // namespace kdb
