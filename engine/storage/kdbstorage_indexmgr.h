// The index file: every index of a stored table is a B+-tree whose pages share one file, one
// numbered sequence and one free list. The header keeps one record per index (root page, page
// and entry counts) after the common table-file header. The manager serves one index at a time
// (IndexNumber); it hands out and takes back pages, creates, empties and removes an index's
// pages, reports space figures and a text dump, and verifies every tree.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "engine/storage/kdbstorage_indexpage.h"
#include "engine/storage/kdbstorage_tablefile.h"

namespace kdb {

class TKDBIndexes;
class TKDBSparseBitmap;

// What the index file needs of its table beyond the table-file layer: the index list, the row
// file's extent (leaf entries name rows 1..ReadRowLastNumber) and the progress display of a
// verification. The table manager implements it and outlives the file.
class TKDBIndexFileTable {
 public:
  // Borrowed; the table's indexes in list order (IndexNumber is a position in it).
  virtual TKDBIndexes* ReadIndexes() = 0;
  // The row file's LastNumber.
  virtual int32_t ReadRowLastNumber() = 0;
  // "Verifying %s %s (structure-only)" and the end of that step.
  virtual void StartProgress(const KString& StatusMessage) = 0;
  virtual void EndProgress() = 0;

 protected:
  ~TKDBIndexFileTable() = default;
};

// One index's header record, stored as five Integers in this order.
struct TKDBIndexHeader {
  int32_t RootNumber = 0;     // 0: the index is empty
  int32_t InternalPages = 0;  // type-1 pages (an internal root is not counted)
  int32_t InternalKeys = 0;   // entries on type-1 pages
  int32_t ExternalPages = 0;  // leaves (types 2 and 3)
  int32_t ExternalKeys = 0;   // leaf entries: rows indexed (text index: word and row pairs)
};
using TKDBIndexHeaders = std::vector<TKDBIndexHeader>;

// Bytes of one stored header record.
inline constexpr int32_t IndexHeaderRecordSize = 20;
// Levels a descent may pass: far more than any tree of 2^31 entries needs, so a deeper walk
// can only be a cycle of damaged page pointers.
inline constexpr int32_t MaximumIndexLevels = 64;

// The index file of a table.
//
// Header: the 54 common bytes, then one TKDBIndexHeader per index in index-list order;
// ActualHeaderSize = RoundUpToMultiple(54 + 20 x records, 8) must fit the header area (1024
// bytes for a system table, 8192 otherwise), or the index file refuses the table (405).
//
// Pages move between a tree and the free list only through GetNextFreePage and
// SetNextFreePage. A freed page is marked empty (KeyCount 0) before it joins the list, so a
// free page loads under any index's layout; its other bytes stay.
//
// Nothing read from the file is trusted: root, child, sibling and free-list numbers are checked
// against the file's extent, a tree page must belong to the active index and have the type its
// place in the tree asks for, and descents stop at MaximumIndexLevels (601 otherwise).
class TKDBIndexManager : public TKDBTableFileManager, public TKDBIndexPageOwner {
 public:
  // Owner and IndexTable are borrowed and outlive the manager (the table manager is both).
  TKDBIndexManager(TKDBTableFileOwner* Owner, TKDBTableFileDefinition Definition,
                   TKDBIndexFileTable* IndexTable);

  TKDBIndexFileTable* ReadIndexTable() const { return FIndexTable; }
  int32_t ReadIndexNumber() const { return FIndexNumber; }
  void WriteIndexNumber(int32_t Value) { FIndexNumber = Value; }
  int32_t ReadIndexHeaderCount() const { return static_cast<int32_t>(FIndexHeaders.size()); }
  // Inline: every step of a walk reads the active record (whether the index is empty, its
  // entry count).
  const TKDBIndexHeader& ReadIndexHeader(int32_t Index) const {
    if (Index < 0 || Index >= ReadIndexHeaderCount()) RaiseInvalidIndexNumber(Index);
    return FIndexHeaders[static_cast<size_t>(Index)];
  }

  // The active index's record.
  int32_t ReadRootNumber() const { return Active().RootNumber; }
  void WriteRootNumber(int32_t Value);
  int32_t ReadInternalPages() const { return Active().InternalPages; }
  void WriteInternalPages(int32_t Value);
  int32_t ReadInternalKeys() const { return Active().InternalKeys; }
  void WriteInternalKeys(int32_t Value);
  int32_t ReadExternalPages() const { return Active().ExternalPages; }
  int32_t ReadExternalKeys() const { return Active().ExternalKeys; }
  int32_t ReadAverageInternalKeys() const;
  int32_t ReadAverageExternalKeys() const;
  void IncInternalPages() { WriteInternalPages(Active().InternalPages + 1); }
  void DecInternalPages() { WriteInternalPages(Active().InternalPages - 1); }
  void IncInternalKeys() { AdjustInternalKeys(1); }
  void DecInternalKeys() { AdjustInternalKeys(-1); }
  void IncExternalKeys() { AdjustExternalKeys(1); }
  void DecExternalKeys() { AdjustExternalKeys(-1); }

  // TKDBIndexPageOwner: the table's index at IndexNumber (borrowed).
  TKDBIndex* ReadActiveIndex() override;
  void AdjustExternalKeys(int32_t Delta) override;
  void AdjustInternalKeys(int32_t Delta) override;

  KString GetDefaultFileExtension() override;
  int32_t ReadAvailableHeaderSize() override;
  int32_t ReadActualHeaderSize() override;
  // The common header, then one zeroed record per index of the table (405 when they do not
  // fit the header area).
  void InitializeHeader() override;
  void LoadHeader() override;
  void SaveHeader(bool IncrementUpdateCounter) override;
  // The records as LoadHeader leaves them, the structure change counted as there.
  void KeepHeaderFields(std::vector<int64_t>& Fields) override;
  void RestoreHeaderFields(const int64_t* Fields, size_t Count) override;
  KString ReadBufferName() override { return u"index page"; }
  std::unique_ptr<TKDBTableFileBuffer> CreateBuffer() override;
  int32_t GetDefaultMaxBufferCount() override;
  int32_t GetDefaultMaxReadAheadBufferCount() override { return 8; }
  int32_t ReadBufferSize() override;
  int32_t ReadBufferStreamSize() override { return ReadBufferSize(); }
  // Also each record's root pointer; repair sets a bad one to 0.
  bool VerifyHeader(bool& FoundErrors, bool RepairErrors) override;
  // The free list and every tree, with the records' counts; an index with errors marks every
  // index for rebuild, and repair empties the file.
  bool VerifyBuffers(bool& FoundErrors, bool RepairErrors) override;
  // The copy reaches the disk with its folder entry before anything changes the index file:
  // a crash in the middle of an index create, alter or drop can always restore it.
  void CreateBackupCopy(bool UseRename) override;

  // A page outside the cache (the navigator's private leaf copy); the caller owns it.
  std::unique_ptr<TKDBIndexPage> CreateNewPage();
  // The cache fetch without read-ahead; null with FoundChanges when the file changed on disk.
  TKDBIndexPage* GetPage(int32_t PageNumber, bool& FoundChanges);
  // For writers under the table's locks: a change found on disk raises 601.
  TKDBIndexPage* GetPage(int32_t PageNumber);
  // A tree page of the active index: the number must lie in 1..LastNumber and the page must
  // belong to the active index with a type allowed where it was reached (Root: 0 or 3; else 1
  // or 2, or 2 alone for a sibling leaf); 601 otherwise. WithChanges selects the fetch.
  enum TKDBTreePlace { tpRoot, tpChild, tpSibling };
  TKDBIndexPage* GetTreePage(int32_t PageNumber, TKDBTreePlace Place, bool WithChanges, bool& FoundChanges);
  // The same for a descent or a walk, inline where the page is cached and fits: Active holds
  // ReadActiveIndex as the walk's last fetch learnt it (null: not yet). A hit takes it as it
  // stands (a hit runs nothing that changes the index list); a miss, whose look for changes may
  // read the table again, reads it anew.
  [[gnu::always_inline]] inline TKDBIndexPage* GetTreePage(int32_t PageNumber, TKDBTreePlace Place,
                                                           bool WithChanges, bool& FoundChanges,
                                                           TKDBIndex*& Active);
  // The head of the free list (or a new page), initialized with NewPageType; counts it.
  TKDBIndexPage* GetNextFreePage(uint8_t NewPageType);
  // Uncounts the page and pushes it on the free list (it stays fetched: hand it back).
  void SetNextFreePage(TKDBIndexPage* FreePage);
  void PutPage(TKDBIndexPage* Page) { PutBuffer(Page); }

  // After the file's bytes were replaced by a copy of another index file holding RecordCount
  // records: every cached page goes and the header is read again with that many records.
  void ReloadCopiedHeader(int32_t RecordCount);
  // A new index at IndexNumberToCreate gets a zeroed record; written at once (flushed).
  void CreateIndex(int32_t IndexNumberToCreate);
  // Frees the index's pages and zeroes its record; written at once (flushed).
  void AlterIndex(int32_t IndexNumberToAlter);
  // Frees the pages and removes the record; False (nothing changed) when the progress check
  // cancelled it.
  bool DropIndex(int32_t IndexNumberToDrop);
  int64_t CalculateSpace(int32_t IndexNumberToCalculate);
  int64_t CalculateSlackSpace(int32_t IndexNumberToCalculate);
  int32_t CalculateInternalPages(int32_t IndexNumberToCalculate);
  KString DumpIndex(int32_t IndexNumberToDump, bool RowIDs);
  // Bytes read to visit Value entries of the active index.
  int64_t GetCostForCount(int32_t Value);

  // Error 601 naming the table, for the navigator and the verification.
  [[noreturn]] void RaiseIndexCorrupt(const KString& Msg);

  // Moves with every change of index IndexNumber's tree made through a navigator or its root
  // record, and with every header read and index made, altered or dropped: with the cache
  // generation it tells whether a descent remembered earlier still holds.
  uint32_t ReadTreeChanges(int32_t IndexNumber) const;
  void NoteTreeChange(int32_t IndexNumber);

 private:
  // GetTreePage's end where the hit did not serve: Page is the hit (null: none, the number is
  // checked and the page fetched) and is handed back when refused.
  TKDBIndexPage* FetchTreePage(TKDBIndexPage* Page, int32_t PageNumber, TKDBTreePlace Place, bool WithChanges,
                               bool& FoundChanges, TKDBIndex*& Active);
  // Whether a page of type Type may stand at Place (see GetTreePage).
  static bool TypeFits(uint8_t Type, TKDBTreePlace Place) {
    return Place == tpRoot    ? (Type == IndexPageRoot || Type == IndexPageRootLeaf)
           : Place == tpChild ? (Type == IndexPageInternal || Type == IndexPageLeaf)
                              : Type == IndexPageLeaf;
  }
  // Whether Page may stand at Place in the tree of index Active: that index's, of a type the
  // place allows, with entries.
  static bool TreePageFits(const TKDBIndexPage& Page, TKDBTreePlace Place, const TKDBIndex* Active) {
    return TypeFits(Page.ReadPageType(), Place) && Page.ReadOwnerIndex() == Active &&
           Page.ReadKeyCount() != 0;
  }
  // GetTreePage's refusal of a fetched page (handed back first): 601 naming what is wrong. Apart,
  // so that the fetch itself holds no message text to build or unwind.
  [[gnu::cold, gnu::noinline]] void RefuseTreePage(TKDBIndexPage* Page, int32_t PageNumber, bool Foreign,
                                                   bool TypeFits);
  // GetPage's 601 for a page found changed on disk while the table was locked. Apart, as
  // RefuseTreePage: GetTreePage takes the cache's fetch itself.
  [[noreturn, gnu::cold, gnu::noinline]] void RaiseChangedOnDisk(int32_t PageNumber);
  // GetTreePage's 601 for a page number outside the file, apart for the same reason.
  [[gnu::cold, gnu::noinline]] void RaiseInvalidPointer(int32_t PageNumber);
  TKDBIndexHeader& Active() { return const_cast<TKDBIndexHeader&>(ReadIndexHeader(FIndexNumber)); }
  const TKDBIndexHeader& Active() const { return ReadIndexHeader(FIndexNumber); }
  // ReadIndexHeader's 601 for a number with no record, apart so that the read inlines.
  [[noreturn, gnu::cold, gnu::noinline]] static void RaiseInvalidIndexNumber(int32_t Index);
  void MarkModified() { WriteModified(true); }
  int32_t TableIndexCount();
  int32_t HeaderSizeFor(int32_t Records);
  // Frees the subtree at PageNumber; Seen guards against pages reached twice.
  bool FreeIndexPages(int32_t PageNumber, int32_t TotalRows, int32_t& RowsFreed, TKDBSparseBitmap& Seen,
                      int32_t Depth);
  // Calls Visit for every page of the active index's tree, depth first, each page once.
  void VisitTree(const std::function<void(TKDBIndexPage&, int32_t Depth)>& Visit);
  struct TVerifyCounters;
  bool VerifyTree(int32_t PageNumber, TKDBKeyValues* ParentKey, TVerifyCounters& Counters,
                  TKDBSparseBitmap& Pages, TKDBSparseBitmap& Rows, int32_t Depth);
  bool VerifyFreeList(bool& FoundErrors, bool RepairErrors, TKDBSparseBitmap& Pages, bool& Rebuild);

  TKDBIndexFileTable* FIndexTable;  // borrowed
  int32_t FIndexNumber = 0;
  TKDBIndexHeaders FIndexHeaders;
  std::vector<uint32_t> FTreeChanges;  // by index number, grown on demand
  uint32_t FStructureChanges = 0;  // header reads and index definitions changed
};

inline TKDBIndexPage* TKDBIndexManager::GetTreePage(int32_t PageNumber, TKDBTreePlace Place, bool WithChanges,
                                                    bool& FoundChanges, TKDBIndex*& Active) {
  FoundChanges = false;
  TKDBIndexPage* page = nullptr;
  if (PageNumber >= 1 && PageNumber <= ReadLastNumber())
    page = static_cast<TKDBIndexPage*>(HoldCached(PageNumber));
  if (page != nullptr) {
    if (Active == nullptr) Active = ReadActiveIndex();
    if (TreePageFits(*page, Place, Active)) return page;
  }
  return FetchTreePage(page, PageNumber, Place, WithChanges, FoundChanges, Active);
}

}  // namespace kdb
