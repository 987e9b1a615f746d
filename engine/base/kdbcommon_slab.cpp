// The slab cache: slabs kept under a mutex up to a bound of idle bytes.
#include "engine/base/kdbcommon_slab.h"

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

}  // namespace kdb
