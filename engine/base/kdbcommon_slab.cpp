// The slab cache and the spare blocks: memory kept under a mutex up to a bound of idle bytes.
#include "engine/base/kdbcommon_slab.h"

#include <algorithm>

namespace kdb {

TKDBSlabCache::TKDBSlabCache(size_t KeptBytesBound) : FBound(KeptBytesBound) {
  // Give never allocates: room for every slab the bound lets it keep.
  FKept.reserve(FBound / SlabBytes);
}

TKDBSlabCache::TSlab TKDBSlabCache::Take() {
  {
    std::lock_guard<std::mutex> hold(FSection);
    if (!FKept.empty()) {
      TSlab slab = std::move(FKept.back());
      FKept.pop_back();
      return slab;
    }
  }
  return std::make_unique_for_overwrite<std::byte[]>(SlabBytes);
}

void TKDBSlabCache::Give(TSlab Slab) noexcept {
  if (Slab == nullptr) return;
  std::lock_guard<std::mutex> hold(FSection);
  if (FKept.size() < FBound / SlabBytes) FKept.push_back(std::move(Slab));
  // Otherwise freed here, as the bound says.
}

TKDBSlabCache& ProcessSlabCache() {
  static TKDBSlabCache* cache = new TKDBSlabCache();  // deliberately never freed
  return *cache;
}

size_t TKDBSlabCache::ReadKeptBytes() {
  std::lock_guard<std::mutex> hold(FSection);
  return FKept.size() * SlabBytes;
}

TKDBSpareBlocks::TKDBSpareBlocks(size_t KeptBytesBound) : FBound(KeptBytesBound) {
  // Give never allocates.
  FKept.reserve(MaxKeptBlocks);
}

TKDBSpareBlocks::TBlock TKDBSpareBlocks::Take(size_t Bytes) {
  std::lock_guard<std::mutex> hold(FSection);
  if (FKept.empty() || FKept.back().Size < Bytes) return {};
  TBlock block = std::move(FKept.back());
  FKept.pop_back();
  FKeptBytes -= block.Size;
  return block;
}

void TKDBSpareBlocks::Give(TBlock Block) noexcept {
  if (Block.Bytes == nullptr || Block.Size == 0 || Block.Size > FBound) return;
  std::lock_guard<std::mutex> hold(FSection);
  // The smallest go first: a larger block serves every user a smaller one would.
  while (!FKept.empty() && (FKept.size() == MaxKeptBlocks || FKeptBytes + Block.Size > FBound)) {
    if (FKept.front().Size >= Block.Size) return;  // freed here: the kept ones serve better
    FKeptBytes -= FKept.front().Size;
    FKept.erase(FKept.begin());
  }
  FKeptBytes += Block.Size;
  auto place = std::lower_bound(FKept.begin(), FKept.end(), Block.Size,
                                [](const TBlock& Kept, size_t Size) { return Kept.Size < Size; });
  FKept.insert(place, std::move(Block));
}

size_t TKDBSpareBlocks::ReadKeptBytes() {
  std::lock_guard<std::mutex> hold(FSection);
  return FKeptBytes;
}

TKDBSpareBlocks& ProcessSpareBlocks() {
  static TKDBSpareBlocks* blocks = new TKDBSpareBlocks();  // deliberately never freed
  return *blocks;
}

}  // namespace kdb
