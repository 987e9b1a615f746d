// The least-recently-used list and the sorted write-run walk that every cache of the engine
// shares: the object cache of prepared statements, the block cache of buffered files and the
// buffer cache of table files. The list is intrusive: an item carries its own links, so moving
// an item to the front or taking it out never allocates and never fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "platform/os/ossystem.h"

namespace kdb {

// The links of one item; a member of the item, reached by the list through a member pointer.
template <typename TItem>
struct TKDBLRULinks {
  TItem* Next = nullptr;  // towards the least recently used
  TItem* Prev = nullptr;  // towards the most recently used
};

// A doubly linked list from the most recently used item (First) to the least (Last).
// Invariants: First and Last are both null or both set; following Next from First reaches every
// item once and ends at Last; an item's Prev is the item whose Next it is. An item is on at
// most one list at a time; the list never owns its items.
template <typename TItem, TKDBLRULinks<TItem> TItem::*Links>
class TKDBLRUList {
 public:
  TKDBLRUList() = default;
  TKDBLRUList(const TKDBLRUList&) = delete;
  TKDBLRUList& operator=(const TKDBLRUList&) = delete;

  TItem* First() const { return FFirst; }  // most recently used; borrowed
  TItem* Last() const { return FLast; }    // least recently used; borrowed
  static TItem* Next(const TItem* Item) { return (Item->*Links).Next; }
  static TItem* Prev(const TItem* Item) { return (Item->*Links).Prev; }

  // Puts an item that is on no list in front.
  void LinkFirst(TItem* Item) {
    TKDBLRULinks<TItem>& links = Item->*Links;
    links.Prev = nullptr;
    links.Next = FFirst;
    if (FFirst != nullptr) (FFirst->*Links).Prev = Item;
    FFirst = Item;
    if (FLast == nullptr) FLast = Item;
  }

  // Takes an item of this list out; its links are cleared.
  void Unlink(TItem* Item) {
    TKDBLRULinks<TItem>& links = Item->*Links;
    if (links.Prev != nullptr)
      (links.Prev->*Links).Next = links.Next;
    else
      FFirst = links.Next;
    if (links.Next != nullptr)
      (links.Next->*Links).Prev = links.Prev;
    else
      FLast = links.Prev;
    links = TKDBLRULinks<TItem>();
  }

  // Marks an item of this list as the most recently used.
  void MoveFirst(TItem* Item) {
    if (FFirst == Item) return;
    Unlink(Item);
    LinkFirst(Item);
  }

  // Forgets every item without touching them (their owner frees them).
  void Forget() { FFirst = FLast = nullptr; }

 private:
  TItem* FFirst = nullptr;
  TItem* FLast = nullptr;
};

// Sorts Items[0, Count) by ascending Number(item): a quicksort whose pivot is the median number
// of three positions drawn at random from the partition (the OS layer's random source),
// recursing into the left part and iterating over the right. Numbers are unique in a write
// queue, so the order is fully determined whatever the draws. A queue already in order (buffers
// changed front to back, as a set-wide change of rows does) is left as it is, without a draw.
template <typename TItem, typename TNumberOf>
void SortByNumber(std::vector<TItem*>& Items, size_t Count, TNumberOf Number) {
  size_t ordered = 1;
  while (ordered < Count && Number(Items[ordered - 1]) < Number(Items[ordered])) ++ordered;
  if (ordered >= Count) return;
  auto draw = [](size_t Low, size_t High) {
    return Low + os::RandomBelow(static_cast<uint32_t>(High - Low));
  };
  auto medianOfThree = [&](size_t Low, size_t High) {
    const size_t a = draw(Low, High), b = draw(Low, High), c = draw(Low, High);
    const auto na = Number(Items[a]), nb = Number(Items[b]), nc = Number(Items[c]);
    if ((na <= nb && nb <= nc) || (nc <= nb && nb <= na)) return b;
    if ((nb <= na && na <= nc) || (nc <= na && na <= nb)) return a;
    return c;
  };
  // [Low, High] inclusive, as signed positions: the right index may step below Low.
  auto sort = [&](auto& self, int64_t Low, int64_t High) -> void {
    while (Low < High) {
      const auto pivot = Number(Items[medianOfThree(static_cast<size_t>(Low), static_cast<size_t>(High))]);
      int64_t left = Low;
      int64_t right = High;
      while (left <= right) {
        while (Number(Items[static_cast<size_t>(left)]) < pivot) ++left;
        while (Number(Items[static_cast<size_t>(right)]) > pivot) --right;
        if (left <= right) {
          std::swap(Items[static_cast<size_t>(left)], Items[static_cast<size_t>(right)]);
          ++left;
          --right;
        }
      }
      if (Low < right) self(self, Low, right);
      Low = left;
    }
  };
  if (Count > 1) sort(sort, 0, static_cast<int64_t>(Count) - 1);
}

// Writes a write queue in sorted runs. Items[0, Count) are sorted by Number first. An item for
// which Held answers True (still in use) is not written and stays queued. The others go out in
// runs: a run ending at item Previous takes the next item Next while Next is not held, Join(Previous,
// Next) answers the bytes Next adds to the run (its own and those of any gap the write runs over;
// negative when the run cannot go on) and the run's bytes so far (Bytes of its first item, then
// what Join added) are at most MaxRunBytes, so a run may reach MaxRunBytes plus one step.
// WriteRun(First, Last, RunBytes) writes Items[First..Last] and raises when the storage refuses
// them.
// On return, and also when WriteRun raises, Items[0, Count) holds what is still queued in queue
// order: the held items, and after a failed run that run and every item after it, so that no
// modified item is ever forgotten; entries past Count are left to the caller. Answers whether any
// run was written.
template <typename TItem, typename TNumberOf, typename THeld, typename TBytesOf, typename TJoin,
          typename TWriteRun>
bool WriteJoinedRuns(std::vector<TItem*>& Items, size_t& Count, int64_t MaxRunBytes, TNumberOf Number,
                     THeld Held, TBytesOf Bytes, TJoin Join, TWriteRun WriteRun) {
  SortByNumber(Items, Count, Number);
  size_t kept = 0;
  size_t index = 0;
  bool written = false;
  try {
    while (index < Count) {
      TItem* first = Items[index];
      if (Held(first)) {
        Items[kept++] = first;
        ++index;
        continue;
      }
      size_t last = index;
      int64_t runBytes = Bytes(first);
      while (last + 1 < Count && runBytes <= MaxRunBytes) {
        TItem* next = Items[last + 1];
        if (Held(next)) break;
        const int64_t added = Join(Items[last], next);
        if (added < 0) break;
        runBytes += added;
        ++last;
      }
      WriteRun(index, last, runBytes);
      written = true;
      index = last + 1;
    }
  } catch (...) {
    while (index < Count) Items[kept++] = Items[index++];
    Count = kept;
    throw;
  }
  Count = kept;
  return written;
}

// WriteJoinedRuns whose runs are of consecutive numbers, Bytes per item.
template <typename TItem, typename TNumberOf, typename THeld, typename TBytesOf, typename TWriteRun>
bool WriteSortedRuns(std::vector<TItem*>& Items, size_t& Count, int64_t MaxRunBytes, TNumberOf Number,
                     THeld Held, TBytesOf Bytes, TWriteRun WriteRun) {
  return WriteJoinedRuns(
      Items, Count, MaxRunBytes, Number, Held, Bytes,
      [&](const TItem* Previous, const TItem* Next) -> int64_t {
        return Number(Next) == Number(Previous) + 1 ? static_cast<int64_t>(Bytes(Next)) : -1;
      },
      WriteRun);
}

}  // namespace kdb
