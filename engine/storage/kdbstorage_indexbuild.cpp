// Building an index at once from sorted keys: pages are filled whole, leaves linked in order,
// and every level above gets one entry per page below, as a root split would give it.
#include "engine/storage/kdbstorage_indexbuild.h"

#include <algorithm>

#include "engine/catalog/kdbconfig_index.h"
#include "engine/storage/kdbstorage_indexmgr.h"

namespace kdb {

TKDBIndexBuilder::TKDBIndexBuilder(int32_t CharacterSetToUse, TKDBIndex* Index)
    : FCharacterSet(CharacterSetToUse), FIndex(Index) {
  const int64_t columns = Index->ReadIndexColumns()->ReadCount();
  FEntryCost = static_cast<int64_t>(sizeof(TEntry) + sizeof(TKDBContainedIndexKeyValues)) +
               columns * static_cast<int64_t>(sizeof(TKDBContainedIndexKeyValue) + sizeof(void*)) +
               Index->ReadKeySize();
}

void TKDBIndexBuilder::Add(TKDBKeyValues& Key, int32_t RowNumber) {
  auto copy = std::make_unique<TKDBContainedIndexKeyValues>(FCharacterSet, FIndex);
  copy->Assign(Key);
  FEntries.push_back({std::move(copy), RowNumber});
  FMemoryUsed += FEntryCost;
}

void TKDBIndexBuilder::Clear() {
  FEntries.clear();
  FEntries.shrink_to_fit();
  FMemoryUsed = 0;
}

void TKDBIndexBuilder::Build(TKDBIndexManager& File) {
  if (FEntries.empty()) return;
  if (File.ReadRootNumber() != 0) File.RaiseIndexCorrupt(u"The index to build is not empty");
  std::sort(FEntries.begin(), FEntries.end(), [](const TEntry& Left, const TEntry& Right) {
    const int32_t order = Left.Key->Compare(*Right.Key, 0, false);
    if (order != 0) return order < 0;
    return Left.Key->ReadRowID() < Right.Key->ReadRowID();
  });
  std::vector<TKDBIndexFillEntry> level;
  level.reserve(FEntries.size());
  for (TEntry& entry : FEntries) level.push_back({entry.Key.get(), entry.Number, true});
  File.NoteTreeChange(File.ReadIndexNumber());
  TKDBIndexKey key(FCharacterSet, FIndex);
  bool leaves = true;
  try {
    while (!level.empty()) {
      level = BuildLevel(File, level, leaves, key);
      leaves = false;
    }
  } catch (...) {
    key.WriteIndexPage(nullptr);
    throw;
  }
  key.WriteIndexPage(nullptr);
  Clear();
}

std::vector<TKDBIndexFillEntry> TKDBIndexBuilder::BuildLevel(TKDBIndexManager& File,
                                                             std::vector<TKDBIndexFillEntry>& Level,
                                                             bool Leaves, TKDBIndexKey& Key) {
  const bool unique = FIndex->ReadUniqueKeys();
  for (size_t entry = 1; entry < Level.size(); ++entry)
    Level[entry].NewKey = unique || Level[entry - 1].Values->Compare(*Level[entry].Values, 0, false) != 0;
  const int32_t bufferSize = File.ReadBufferSize();
  const int32_t count = static_cast<int32_t>(Level.size());
  std::vector<TKDBIndexFillEntry> above;
  TKDBIndexPage* prior = nullptr;  // pinned until the next leaf is linked to it
  try {
    int32_t start = 0;
    while (start < count) {
      TKDBIndexPage* page = File.GetNextFreePage(Leaves ? IndexPageLeaf : IndexPageInternal);
      // As many entries as fit, each page starting with a key entry of its own.
      Level[static_cast<size_t>(start)].NewKey = true;
      int32_t size = page->ReadHeaderSize();
      int32_t end = start;
      while (end < count &&
             (end == start || size + page->EntrySize(Level[static_cast<size_t>(end)].NewKey) <= bufferSize)) {
        size += page->EntrySize(Level[static_cast<size_t>(end)].NewKey);
        ++end;
      }
      if (start == 0 && end == count) {
        // One page holds the level: it is the root, whose entries are not counted.
        if (Leaves) {
          page->WritePageType(IndexPageRootLeaf);
        } else {
          page->WritePageType(IndexPageRoot);
          File.DecInternalPages();
        }
      }
      try {
        page->Fill(&Level[static_cast<size_t>(start)], end - start, Key);
        if (Leaves && prior != nullptr) {
          prior->WriteNextNumber(page->ReadNumber());
          page->WritePriorNumber(prior->ReadNumber());
        }
      } catch (...) {
        File.PutPage(page);
        throw;
      }
      if (prior != nullptr) File.PutPage(prior);
      prior = nullptr;
      if (start == 0 && end == count) {
        File.WriteRootNumber(page->ReadNumber());
        File.PutPage(page);
        return {};
      }
      above.push_back({Level[static_cast<size_t>(start)].Values, page->ReadNumber(), true});
      if (Leaves)
        prior = page;
      else
        File.PutPage(page);
      start = end;
    }
  } catch (...) {
    if (prior != nullptr) File.PutPage(prior);
    throw;
  }
  if (prior != nullptr) File.PutPage(prior);
  return above;
}

}  // namespace kdb
