// Blocks of a few fixed sizes that a thread frees, kept for its next allocations of those sizes:
// objects made and freed by the dozen for every statement or cursor row then skip the general
// allocator. TKDBKeptAllocation gives a class such new and delete.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

// Sanitizer builds take every block from the general allocator, which catches each use of a
// freed block; a block kept in a list would hide it.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KDB_KEPT_BLOCKS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define KDB_KEPT_BLOCKS 0
#endif
#endif
#ifndef KDB_KEPT_BLOCKS
#define KDB_KEPT_BLOCKS 1
#endif

namespace kdb {

// The blocks of the sizes Sizes that a thread frees are kept in a list of that thread, up to
// Limit per size (more go back at once), and handed out again before the general allocator is
// asked; any other size goes straight to the general allocator. A block may be freed on another
// thread than the one that made it: it joins the freeing thread's list. Owner tells one user's
// lists from another's. A thread's lists go back to the general allocator when the thread ends.
template <typename Owner, int32_t Limit, size_t... Sizes>
class TKDBKeptBlocks {
  static_assert(((Sizes >= sizeof(void*)) && ...), "a kept block holds the link of its list");

 public:
  static void* Allocate(size_t Size) {
    if (KDB_KEPT_BLOCKS && !Closed) {
      const int32_t which = Which(Size);
      if (which >= 0) {
        TLists& lists = Lists();
        if (TFreeBlock* block = lists.Free[which]) {
          lists.Free[which] = block->Next;
          --lists.Count[which];
          return block;
        }
      }
    }
    return ::operator new(Size);
  }

  static void Free(void* Block, size_t Size) noexcept {
    if (Block == nullptr) return;
    if (KDB_KEPT_BLOCKS && !Closed) {
      const int32_t which = Which(Size);
      if (which >= 0) {
        TLists& lists = Lists();
        if (lists.Count[which] < Limit) {
          auto* block = static_cast<TFreeBlock*>(Block);
          block->Next = lists.Free[which];
          lists.Free[which] = block;
          ++lists.Count[which];
          return;
        }
      }
    }
    ::operator delete(Block);
  }

 private:
  static constexpr size_t KeptSizes[] = {Sizes...};
  static constexpr size_t SizeCount = sizeof...(Sizes);

  struct TFreeBlock {
    TFreeBlock* Next;
  };
  // The free blocks of one thread, by size. Invariant: Count[i] is the length of the list Free[i].
  struct TLists {
    TFreeBlock* Free[SizeCount] = {};
    int32_t Count[SizeCount] = {};
    ~TLists() {
      for (size_t which = 0; which < SizeCount; ++which) {
        while (TFreeBlock* block = Free[which]) {
          Free[which] = block->Next;
          ::operator delete(block);
        }
        Count[which] = 0;
      }
      Closed = true;
    }
  };

  // Set once the thread's lists are gone: blocks freed later in the thread's exit (by other
  // objects' destructors) go straight back to the general allocator. It needs no destructor, so
  // it outlives the lists.
  static inline thread_local bool Closed = false;

  static TLists& Lists() {
    thread_local TLists lists;
    return lists;
  }

  static int32_t Which(size_t Size) {
    for (size_t which = 0; which < SizeCount; ++which)
      if (KeptSizes[which] == Size) return static_cast<int32_t>(which);
    return -1;
  }
};

// Class-level new and delete from the thread's kept blocks of T's own size, up to Limit of
// them: T derives from it. Objects of derived classes of other sizes take the general allocator.
template <typename T, int32_t Limit>
class TKDBKeptAllocation {
 public:
  static void* operator new(size_t Size) { return TKDBKeptBlocks<T, Limit, sizeof(T)>::Allocate(Size); }
  static void operator delete(void* Block, size_t Size) noexcept {
    TKDBKeptBlocks<T, Limit, sizeof(T)>::Free(Block, Size);
  }
};

}  // namespace kdb
