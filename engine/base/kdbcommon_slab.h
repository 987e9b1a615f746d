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

  // What the process keeps by default: enough for a result's files held whole in memory under
  // the session's default query budget (16 MB), and for the caches of the statement's results
  // and of the tables it opens, to be made again without asking the system. A statement that
  // builds a result of that size at each execution otherwise faults its pages in anew each time:
  // the memory given back beyond the bound returns to the system.
  static constexpr size_t DefaultKeptBytes = 24 * 1024 * 1024;

 private:
  std::mutex FSection;
  size_t FBound;
  std::vector<TSlab> FKept;  // guarded by FSection; capacity reserved for the bound
};

// The process's slab cache (made on first use, never destroyed: caches give slabs back to it
// from destructors that may run at the process's exit).
TKDBSlabCache& ProcessSlabCache();

// Large blocks of one piece (a table file's write block, up to a run of a megabyte) that their
// users drop when idle: the next user takes the last one dropped instead of fresh pages that
// fault on first touch. A statement that makes a new result table at each execution so writes
// its rows through the memory the last one wrote through.
// Invariants: at most MaxKeptBlocks blocks, together at most the bound's bytes, each owned by
// the keeper; a block is kept with the size it was made with.
// Shared by the sessions of a process: every field is guarded by FSection.
class TKDBSpareBlocks {
 public:
  static constexpr size_t MaxKeptBlocks = 4;
  struct TBlock {
    std::unique_ptr<uint8_t[]> Bytes;
    size_t Size = 0;
  };

  explicit TKDBSpareBlocks(size_t KeptBytesBound = DefaultKeptBytes);
  TKDBSpareBlocks(const TKDBSpareBlocks&) = delete;
  TKDBSpareBlocks& operator=(const TKDBSpareBlocks&) = delete;

  // The largest kept block when it holds at least Bytes (its bytes are whatever they were);
  // else an empty block, and the caller makes its own.
  TBlock Take(size_t Bytes);
  // Takes a block back (an empty one is ignored): kept while the bound allows, else freed. A
  // block that cannot fit pushes out smaller kept ones first.
  void Give(TBlock Block) noexcept;
  size_t ReadKeptBytes();

  // Two write blocks of a full run each, beside the kept slabs.
  static constexpr size_t DefaultKeptBytes = 4 * 1024 * 1024;

 private:
  std::mutex FSection;
  size_t FBound;
  size_t FKeptBytes = 0;       // guarded by FSection
  std::vector<TBlock> FKept;   // guarded by FSection; capacity MaxKeptBlocks, ascending by size
};

// The process's spare blocks (made on first use, never destroyed, as ProcessSlabCache).
TKDBSpareBlocks& ProcessSpareBlocks();

}  // namespace kdb
