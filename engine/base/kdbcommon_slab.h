// Slabs of memory for caches that make and drop many objects at a time (the buffer caches of
// table files): a slab a cache gives back is kept, up to a bound, for the next cache that asks,
// instead of going back to the system and returning as fresh pages that each fault on first
// touch. A statement that builds and drops a large cache so reuses the memory of the last one,
// whichever session or table it was. One cache serves the process (ProcessSlabCache).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace kdb {

// Invariants: every kept slab is SlabBytes long and owned by the cache; KeptBytes never exceeds
// the bound. A slab handed out belongs to its taker until given back (or freed by it).
// Shared by the sessions of a process: every field is guarded by FSection.
class TKDBSlabCache {
 public:
  static constexpr size_t SlabBytes = 65536;
  using TSlab = std::unique_ptr<std::byte[]>;

  // Keeps at most KeptBytesBound bytes of slabs no one uses.
  explicit TKDBSlabCache(size_t KeptBytesBound = DefaultKeptBytes);
  TKDBSlabCache(const TKDBSlabCache&) = delete;
  TKDBSlabCache& operator=(const TKDBSlabCache&) = delete;

  // A slab of SlabBytes, owned by the caller: a kept one, or a new one. Its bytes are whatever
  // they were.
  TSlab Take();
  // Takes a slab back (null is ignored): kept while the bound allows, else freed.
  void Give(TSlab Slab) noexcept;
  size_t ReadKeptBytes();

  // What the process keeps by default: enough for the caches of a statement's results and of
  // the tables it opens to be made again without asking the system, small beside what ten open
  // tables hold (the process stays under 64 MB with them).
  static constexpr size_t DefaultKeptBytes = 8 * 1024 * 1024;

 private:
  std::mutex FSection;
  size_t FBound;
  std::vector<TSlab> FKept;  // guarded by FSection; capacity reserved for the bound
};

// The process's slab cache (made on first use, never destroyed: caches give slabs back to it
// from destructors that may run at the process's exit).
TKDBSlabCache& ProcessSlabCache();

}  // namespace kdb
