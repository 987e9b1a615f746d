// Where a table file's cache gets its buffer objects when the file kind can build them in place:
// made many at a time in slabs, each object with its bytes beside it, and taken back for the next
// buffer instead of freed. A cache that grows by a buffer at a time (a bulk insert in one
// transaction keeps every new row until the commit) so allocates once per slab, not once or
// twice per buffer, and the cache's buffers lie together in memory. Slabs come from, and go back
// to, the process's slab cache, so the next table's cache reuses them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/base/kdbcommon_slab.h"

namespace kdb {

class TKDBTableFileBuffer;
class TKDBTableFileManager;

// Invariants:
// 1. Every object the pool made is constructed, and is either given out (Live counts them) or
//    on the free list, until the pool destroys it.
// 2. The pool destroys its objects only when none is given out (the last one handed back, or the
//    pool's destruction, by which time the owner has handed back everything it held) and gives
//    their slabs back with them.
// 3. Object k of a slab lies at Slot x k, its bytes at Slot x k + ObjectBytes; both stay put for
//    the object's life.
//
// Owned by one table file manager; one session, one thread, no lock of its own (the slab cache
// it borrows from guards itself).
class TKDBBufferPool {
 public:
  TKDBBufferPool() = default;
  TKDBBufferPool(const TKDBBufferPool&) = delete;
  TKDBBufferPool& operator=(const TKDBBufferPool&) = delete;
  ~TKDBBufferPool();

  // Sets what the pool makes and where its slabs come from. Maker builds each new object at a
  // place of ObjectSize bytes (aligned for any object) over BytesSize bytes the object borrows
  // for its life (its MakeBufferAt, called straight). Maker and Slabs are borrowed and outlive
  // the pool. Only while it holds no object (ignored otherwise).
  void Configure(size_t ObjectSize, int32_t BytesSize, TKDBTableFileManager& Maker, TKDBSlabCache& Slabs);
  bool ReadConfigured() const { return FMaker != nullptr; }
  // An object to use (borrowed until Give): one handed back before, or a new one. Its state is
  // what its last use left (a new one: what its constructor made, its bytes unset); the caller
  // initializes it and fills its bytes, as a buffer taken back from the cache is.
  TKDBTableFileBuffer* Take();
  // Hands back an object this pool made.
  void Give(TKDBTableFileBuffer* Buffer);
  // Hands back every object given out at once, when the caller holds all of them (Count is
  // Live) and uses none again: they go with their slabs, as after the last Give, without a
  // pass through the free list. False, nothing changed, when Count is not Live.
  bool GiveAll(int32_t Count);

  int32_t ReadLive() const { return FLive; }
  int32_t ReadSlabCount() const { return static_cast<int32_t>(FSlabs.size()); }

 private:
  struct TSlab {
    TKDBSlabCache::TSlab Memory;
    int32_t Made = 0;
  };
  TKDBTableFileBuffer* ObjectAt(const TSlab& Slab, int32_t Index) const;
  void DestroyAll() noexcept;

  TKDBTableFileManager* FMaker = nullptr;  // borrowed
  TKDBSlabCache* FSlabCache = nullptr;     // borrowed
  size_t FObjectBytes = 0;                 // the object's size rounded up to the slot alignment
  size_t FSlotBytes = 0;
  size_t FSlabBytes = 0;  // the cache's slab size, or one slot when a slot is larger
  int32_t FBytesSize = 0;
  int32_t FSlotsPerSlab = 0;
  std::ptrdiff_t FBaseOffset = 0;  // from a slot's start to the TKDBTableFileBuffer the object is
  std::vector<TSlab> FSlabs;
  std::vector<TKDBTableFileBuffer*> FFree;  // handed back, ready for Take; capacity kept
  int32_t FLive = 0;
};

}  // namespace kdb
