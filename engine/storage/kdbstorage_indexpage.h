// Index pages: the nodes of an index's B+-tree, one fixed-size buffer of the table's index file
// each. A page knows its byte format, positions key cursors by searching its entries, and does
// the page-local halves of insert, split, delete and merge; walking the tree is the navigator's.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/base/kdbcommon_callable.h"
#include "engine/storage/kdbstorage_indexkey.h"
#include "engine/storage/kdbstorage_tablefile.h"

namespace kdb {

class TKDBIndex;

// What a page needs of the index file that owns it: the index being worked on and the key
// statistics that inserts and deletes keep current. The index file manager implements it.
class TKDBIndexPageOwner {
 public:
  // Borrowed; the index whose pages are being fetched and created.
  virtual TKDBIndex* ReadActiveIndex() = 0;
  // Leaf entries (rows indexed) and entries of internal non-root pages.
  virtual void AdjustExternalKeys(int32_t Delta) = 0;
  virtual void AdjustInternalKeys(int32_t Delta) = 0;

 protected:
  ~TKDBIndexPageOwner() = default;
};

// Page types.
inline constexpr uint8_t IndexPageRoot = 0;
inline constexpr uint8_t IndexPageInternal = 1;
inline constexpr uint8_t IndexPageLeaf = 2;
inline constexpr uint8_t IndexPageRootLeaf = 3;
// Key and row counts are Words in the page.
inline constexpr int32_t MaxIndexPageCount = 65535;

// One entry of a page filled at once (TKDBIndexPage::Fill): the caller's name for its key
// values, the RowID, the row number (leaf) or child page number (internal page), and whether it
// starts a key of its own (False: its values equal those of the entry before; the unique format
// ignores it).
struct TKDBIndexFillEntry {
  int32_t Values = 0;  // handed to the key writer where the entry starts a key
  int32_t RowID = 0;
  int32_t Number = 0;
  bool NewKey = true;
};

// Writes the key values the caller names Values into Key's current key entry, which was just
// cleared (every value NULL).
using TKDBIndexKeyWriter = TKDBCallable<void(int32_t Values, TKDBIndexKey& Key)>;
// Writes the key values the caller names Values as their bytes into a key entry's value bytes
// (KeyBytes, the key's size of them), which were just zeroed (every value NULL).
using TKDBIndexKeyBytesWriter = TKDBCallable<void(int32_t Values, uint8_t* KeyBytes)>;

// One index page.
//
// Byte format (little-endian): NextNumber (Integer: next leaf, free-list link, 0 on internal
// pages), PageType (Byte: 0 root, 1 internal, 2 leaf, 3 root that is the only leaf), PriorNumber
// (Integer, page types 2 and 3 only), KeyCount (Word); then KeyCount key entries from HeaderSize
// (7 for types 0 and 1, 11 for 2 and 3); in the non-unique format then the row entries of key 0,
// key 1, ... each ordered by RowID.
//   unique key entry:     key (KeySize), Number (Integer)       KeyStreamSize = KeySize + 4
//   non-unique key entry: key (KeySize), RowCount (Word)        KeyStreamSize = KeySize + 2
//   non-unique row entry: RowID (Integer), Number (Integer)     RowStreamSize = 8
// Number is the row number in a leaf and the child page number in an internal page.
//
// Invariants (checked on Load; a page that breaks them is refused with error 601):
// 1. PageType is 0..3; HeaderSize, KeyStreamSize and RowStreamSize follow PageType and the index.
// 2. KeyRowCounts[i] is the index of key i's first row entry; KeyRowCounts[KeyCount] = RowCount
//    = the sum of the keys' Word row counts (unique format: RowCount = KeyCount). While
//    OneRowEach holds (non-unique format), every key has one row, key i's first row is i and the
//    table is not kept: new keys and removed one-row keys leave it alone, and the first key that
//    gains a second row writes it out (KeepKeyRowCounts). Load, Split, Merge and Fill set it from
//    the counts they read.
// 3. TotalPageSize = HeaderSize + KeyCount x KeyStreamSize + RowCount x RowStreamSize and never
//    exceeds the buffer stream's size; a loaded page fits in BufferSize. After an insert a page
//    may exceed BufferSize (Overflowed) until the navigator splits it.
// 4. Keys ascend by the index's key order; the rows of a key ascend by RowID.
// 5. TailZeroed: every byte of the buffer stream from TotalPageSize on is zero. Set by Save,
//    which zero-fills them, and then skips the fill while it holds. Inserts, Fill and deletes
//    that close up their entries keep it (they zero what they free); anything else that may
//    leave bytes past the entries (a delete of the page's last entry, split, merge, a page type
//    or key count set from outside, Assign, a read or Load, a grown stream) drops it.
class TKDBIndexPage final : public TKDBTableFileBuffer {
 public:
  // File and Owner are borrowed and outlive the page (the index file manager is both).
  TKDBIndexPage(TKDBTableFileManager* File, TKDBIndexPageOwner* Owner);

  TKDBIndexPageOwner* ReadIndexManager() const { return FIndexManager; }
  // Borrowed.
  TKDBIndex* ReadOwnerIndex() const { return FOwnerIndex; }
  uint8_t ReadPageType() const { return FPageType; }
  void WritePageType(uint8_t Value);
  int32_t ReadPriorNumber() const { return FPriorNumber; }
  void WritePriorNumber(int32_t Value);
  uint16_t ReadKeyCount() const { return FKeyCount; }
  void WriteKeyCount(uint16_t Value);
  int32_t ReadRowCount() const { return FRowCount; }
  int32_t ReadTotalPageSize() const { return FTotalPageSize; }
  // Entry KeyIndex 0..KeyCount of the first-row table. Inline: every move of a key cursor reads
  // it.
  int32_t ReadKeyRowCounts(int32_t KeyIndex) const {
    if (ReadUniqueKeys()) return KeyIndex;
    if (KeyIndex < 0 || KeyIndex > FKeyCount) RaiseCorrupt(u"Index key position outside the index page");
    return FOneRowEach ? KeyIndex : FKeyRowCounts[static_cast<size_t>(KeyIndex)];
  }
  int32_t ReadKeyStreamSize() const { return FKeyStreamSize; }
  int32_t ReadRowStreamSize() const { return FRowStreamSize; }
  bool ReadUniqueKeys() const { return FRowStreamSize == 0; }
  bool IsLeaf() const { return FPageType > IndexPageInternal; }
  int32_t ReadMaxKeyCount();
  int32_t ReadMinKeyCount() { return ReadMaxKeyCount() / 2; }
  bool ReadOverflowed();
  // Rows, not keys, in the non-unique format.
  bool ReadUnderflowed() { return FRowCount < ReadMinKeyCount(); }

  int32_t ReadHeaderSize() override { return FHeaderSize; }
  void Save(TKDBMemoryStream& Stream) override;
  void Load(TKDBMemoryStream& Stream) override;
  // The disk's bytes come in: the tail is theirs.
  void TakeBytes(const uint8_t* Bytes) override;
  void Initialize() override;
  // Also the page fields; the stream grows to hold an overflowed page whole.
  void Assign(TKDBTableFileBuffer& FromBuffer) override;
  // The header, keys and row entries: TotalPageSize bytes. A change's before-image copies these
  // alone, not the whole page.
  int32_t ReadUsedSize() override { return FTotalPageSize; }
  // Number, NextNumber, PageType, PriorNumber, KeyCount and RowCount.
  bool Compare(TKDBTableFileBuffer& BufferToCompare) override;

  bool CanMerge(TKDBIndexPage& MergePage);
  // The cursor's entry among the page's entries, 0-based.
  int32_t EntryPosition(TKDBIndexKey& Key) const;
  // The Number of the entry at Position (0-based, as EntryPosition); 0 outside the page.
  int32_t NumberAtPosition(int32_t Position) { return EntryNumbers().At(Position); }
  // The entries' Numbers as they lie in the page's bytes, the layout worked out once for a
  // reader that asks several positions (a walk's look ahead). Valid until the page changes.
  struct TKDBEntryNumbers {
    const uint8_t* First = nullptr;  // entry 0's Number, in the page's bytes (borrowed)
    int64_t Stride = 0;              // bytes from one entry's Number to the next's
    int32_t Count = 0;               // entries whose Number lies wholly inside the bytes
    // NumberAtPosition's answer: 0 outside the page.
    int32_t At(int32_t Position) const {
      if (Position < 0 || Position >= Count) return 0;
      int32_t number;
      std::memcpy(&number, First + Position * Stride, 4);
      return number;
    }
  };
  TKDBEntryNumbers EntryNumbers();
  // The run of consecutive row numbers from Key's entry, moving Key (Direction 1 forward, else
  // backward), counting the first, at most MaxReadAhead.
  int32_t GetReadAhead(TKDBIndexKey& Key, int32_t Direction, int32_t MaxReadAhead);

  // Searches position SearchKey (bound to this page) and answer how its entry compares with
  // the searched values: -1 below, 0 equal, 1 above. An empty page raises 601, except for
  // SearchKeyForInsert.
  int32_t Search(TKDBValues& SearchValues, bool CaseInsensitive, TKDBIndexKey& SearchKey);
  int32_t SearchPartial(TKDBValues& SearchValues, int32_t PartialLength, bool CaseInsensitive,
                        TKDBIndexKey& SearchKey, bool UseSequentialSearch);
  int32_t SearchNext(TKDBValues& SearchValues, bool CaseInsensitive, TKDBIndexKey& SearchKey);
  int32_t SearchNextPartial(TKDBValues& SearchValues, int32_t PartialLength, bool CaseInsensitive,
                            TKDBIndexKey& SearchKey, bool UseSequentialSearch);
  void SearchLast(TKDBIndexKey& SearchKey);
  int32_t SearchRangeStartKey(TKDBValues& SearchKeyValues, TKDBIndexKey& SearchKey);
  int32_t SearchRangeEndKey(TKDBValues& SearchKeyValues, TKDBIndexKey& SearchKey);
  // What a read descent of one integer read in place knows before it meets an internal page:
  // the integer, where its slot lies in each key entry and how it orders (as the key's
  // ReadDirectInteger tells), the key bytes of an entry (ReadKeySize), and whether the search
  // is Search's (Exact) or SearchPartial's.
  struct TKDBIntegerStep {
    int64_t Number = 0;
    int32_t SlotOffset = 0;
    int32_t Width = 4;
    int32_t KeySize = 0;
    bool Descending = false;
    bool Exact = false;
  };
  // On an internal page: the child number the entry holds that Search (Step.Exact) or
  // SearchPartial with no partial length would leave a key cursor on, read from the page's
  // bytes without a cursor. 0 where an entry it reads lies outside the page: the cursor's
  // search then reports it as it always did.
  int32_t IntegerChild(const TKDBIntegerStep& Step);
  // On a leaf: SearchKeyForInsert of Step's integer (read as ReadDirectInteger tells, Step.Exact
  // set) with the entries before Low (0 .. KeyCount) known to lie below it, as the next key of
  // a run in key order knows them. Key ends where that search leaves it, the answer its result
  // (a miss may answer 1 where the search answers -1: the place is the same). NoIntegerPlace,
  // Key not moved, where an entry it reads lies outside the page: the key's search reports it.
  static constexpr int32_t NoIntegerPlace = 2;
  int32_t IntegerPlaceForInsert(const TKDBIntegerStep& Step, int32_t Low, TKDBIndexKey& Key);
  // On a leaf: Search (Step.Exact) or SearchPartial with no partial length of Values, whose one
  // integer Step holds (TKDBIndexKey::ReadSearchInteger), with Key left where that search leaves
  // it and its answer: a seek of one integer read straight from its value, by the page's bytes
  // alone. On an empty page, or where an entry it would read lies outside the page, that search
  // itself takes over, and reports it.
  int32_t IntegerSearch(const TKDBIntegerStep& Step, TKDBValues& Values, TKDBIndexKey& Key);
  // The sign of Key.Compare(Values, 0, False) at Key's entry (Key bound to this page), Values'
  // one integer held by Step: by the stored integer as IntegerSearch orders it, or through the
  // comparison itself where the entry's bytes lie outside the page (which reports them).
  int32_t IntegerKeyOrder(const TKDBIntegerStep& Step, TKDBValues& Values, TKDBIndexKey& Key);
  // Key values, then the RowID of SearchKeyValues.
  int32_t SearchKey(TKDBKeyValues& SearchKeyValues, TKDBIndexKey& SearchKey);
  int32_t SearchKeyForInsert(TKDBKeyValues& SearchKeyValues, TKDBIndexKey& SearchKey);
  // Key (bound to this page) moved to the last entry, and the sign of Key.Compare(Values, 0,
  // False) there: whether keys arriving in order go past the end. A key of one ascending integer
  // column read in place is ordered by the stored integer alone, without reading the entry.
  int32_t CompareLastKey(TKDBValues& Values, TKDBIndexKey& Key);

  // Inserts NewValues (with their RowID in the non-unique format) and NewNumber; NewKey ends on
  // the new entry. A duplicate entry raises 601, except that a text index ignores it.
  void InsertKey(TKDBKeyValues& NewValues, int32_t NewNumber, TKDBIndexKey& NewKey);
  // InsertKey where NewKey already stands where SearchKeyForInsert(NewValues) leaves it on this
  // page as it is, and SearchResult is what that search answered: a caller that searched the
  // unchanged page already does not search it again.
  void InsertKeyAt(TKDBKeyValues& NewValues, int32_t NewNumber, TKDBIndexKey& NewKey, int32_t SearchResult);
  // Non-unique format: room for Count new keys of one row each, in ascending order, the j-th
  // going before present key Places[j] (Places non-decreasing, 0 .. KeyCount) so that it becomes
  // key Places[j] + j, its row after the rows of the keys before it. Each byte of the page moves
  // once. The caller writes each new entry in full, as InsertKeyAt writes a new key (a cursor
  // moved onto it: Clear, row count 1, values and RowID, number); the page may overflow by them.
  void OpenNewKeys(const int32_t* Places, int32_t Count);
  // Bytes an entry adds to the page: a key entry with its row entry, or a row entry of the key
  // before.
  int32_t EntrySize(bool NewKey) const {
    return NewKey || ReadUniqueKeys() ? FKeyStreamSize + FRowStreamSize : FRowStreamSize;
  }
  // An empty page takes Count entries at once, in their order (ascending by key, then RowID),
  // laid out as inserting them one by one would leave them; Key ends bound to this page. The
  // first entry starts a key, and the caller checked that they fit the buffer (EntrySize).
  // WriteKey writes each key's values.
  void Fill(const TKDBIndexFillEntry* Entries, int32_t Count, TKDBIndexKey& Key, TKDBIndexKeyWriter WriteKey);
  // Fill of a page of non-unique keys for a writer that lays each key's values down as bytes
  // itself: the same page, every entry written straight at its place instead of through a key
  // cursor. KeySize: the bytes of a key's values (a bound key's ReadKeySize()), which the row
  // count closes (601 otherwise).
  void FillBytes(const TKDBIndexFillEntry* Entries, int32_t Count, int32_t KeySize,
                 TKDBIndexKeyBytesWriter WriteKey);
  // Removes ExistingKey's entry; the cursor's indexes then name the following entry.
  void DeleteKey(TKDBIndexKey& ExistingKey);
  // The entry InsertKeyAt put in where its key stood (KeyIndex, and RowIndex in the non-unique
  // format), CountBefore the page's RowCount before: taken out as DeleteKey takes it, without the
  // statistics, which the statement's undo puts back with the file's header.
  bool TakeBackEntry(const TKDBEntryPlace& Place) override;
  // DeleteKey of ExistingKey's entry, then InsertKey of NewValues (with their RowID in the
  // non-unique format) and NewNumber, as one write of the entry in place: where the new entry
  // takes the old one's place in the same layout (it lies strictly between the entries around
  // it, and in the non-unique format the old entry is its key's only row and the new values
  // start a key of their own). The page's bytes, first-row table and statistics end as the two
  // steps leave them, ExistingKey on the new entry. False, nothing changed, otherwise: the
  // caller then takes the two steps.
  bool ReplaceKey(TKDBIndexKey& ExistingKey, TKDBKeyValues& NewValues, int32_t NewNumber);
  // Moves the upper part of this page into the empty NewPage of the same kind.
  void Split(TKDBIndexPage& NewPage);
  // Appends this page's entries to MergePage (the prior leaf) and empties this page. With
  // MergeAdjustKeyCount 1 this page's first key joins MergePage's last key, whose row count the
  // caller already raised.
  void Merge(TKDBIndexPage& MergePage, int32_t MergeAdjustKeyCount);
  // The key holding row position RowPosition and the row within it.
  void LocateRow(int32_t RowPosition, int32_t& KeyIndex, int32_t& RowInKey) const;

  // Error 601 naming the table, with Msg.
  [[noreturn]] void RaiseCorrupt(const KString& Msg) const;

 private:
  void UpdateLayout();
  // From the keys' Word row counts; checks that every count fits the stream (601).
  void RebuildKeyRowCounts();
  void GrowKeyRowCounts(int32_t KeyCountToHold);
  // Writes out the first-row table of a page of one row per key and ends OneRowEach.
  void KeepKeyRowCounts();
  void UpdateTotalPageSize();
  // Fill's layout of Count entries on the empty page: counts, first-row table, size; the entries'
  // bytes are the caller's to write. Answers whether the page holds unique keys.
  bool BeginFill(const TKDBIndexFillEntry* Entries, int32_t Count);
  // Grows the stream to at least Size bytes.
  void EnsureStreamSize(int32_t Size);
  uint8_t* Bytes(int32_t Offset, int32_t Count);
  uint16_t KeyRowCountAt(int32_t KeyIndex);
  void CheckNotEmpty() const;
  void AdjustStatistics(int32_t Delta);
  // DeleteKey's change of the page, without the statistics and the Modified mark.
  void RemoveEntry(TKDBIndexKey& ExistingKey);
  // Opens (closes) Count bytes at Offset inside the first UsedSize bytes.
  void OpenSpace(int32_t Offset, int32_t Count, int32_t UsedSize) {
    OpenSpace(Offset, Count, UsedSize, UsedSize, 0);
  }
  // Opens Count bytes at Offset and UpperCount more at UpperOffset (Offset <= UpperOffset <=
  // UsedSize) in one go: a new key entry and its row entry.
  void OpenSpace(int32_t Offset, int32_t Count, int32_t UsedSize, int32_t UpperOffset, int32_t UpperCount);
  void CloseSpace(int32_t Offset, int32_t Count, int32_t UsedSize);
  enum TKDBSearchBound { sbExact, sbLower, sbUpper };
  // Binary search over the key entries: sbExact stops on an equal key, sbLower ends around the
  // first key at or above Values, sbUpper around the first key above. Key stays on the last
  // probe (Probe) and the answer is its comparison.
  int32_t BinarySearch(TKDBValues& Values, int32_t PartialLength, bool CaseInsensitive, TKDBIndexKey& Key,
                       TKDBSearchBound Bound, int32_t& Probe);
  // Keys 0, 1, ... until one compares at least StopAt.
  int32_t SequentialSearch(TKDBValues& Values, int32_t PartialLength, bool CaseInsensitive, TKDBIndexKey& Key,
                           int32_t StopAt);
  // After a leaf search ended below the searched values: steps on and compares again.
  int32_t StepOnAndCompare(int32_t Result, TKDBValues& Values, int32_t PartialLength, bool CaseInsensitive,
                           TKDBIndexKey& Key);
  bool SameEntry(TKDBIndexKey& Key, int32_t RowID, int32_t Number);
  // The integer searches' slot of key entry 0 (Step.SlotOffset into it), where every key entry's
  // key bytes lie inside the page, as a cursor's direct search asks; null otherwise.
  const uint8_t* IntegerSlots(const TKDBIntegerStep& Step);

  TKDBIndexPageOwner* FIndexManager;  // borrowed
  TKDBIndex* FOwnerIndex = nullptr;   // borrowed
  uint8_t FPageType = IndexPageRootLeaf;
  int32_t FHeaderSize = 11;
  int32_t FKeyStreamSize = 0;
  int32_t FRowStreamSize = 0;
  int32_t FPriorNumber = 0;
  uint16_t FKeyCount = 0;
  int32_t FRowCount = 0;
  std::vector<int32_t> FKeyRowCounts;  // capacity entries; KeyCount + 1 in use (non-unique)
  bool FOneRowEach = true;             // invariant 2: FKeyRowCounts not kept
  int32_t FTotalPageSize = 0;
  bool FTailZeroed = false;  // invariant 5
};

// The key cursor's entry address for a page search; here, where the page's layout is known.
inline const uint8_t* TKDBIndexKey::DirectEntries() const {
  if (FPreparedCount == 0 || !FPreparedDirect) return nullptr;
  if (FIndexPage == nullptr) RaiseUnbound();
  TKDBIndexPage& page = *FIndexPage;
  TKDBMemoryStream& stream = page.ReadBufferStream();
  const int64_t lastEnd =
      page.ReadHeaderSize() +
      static_cast<int64_t>(std::max(page.ReadKeyCount() - 1, 0)) * page.ReadKeyStreamSize() + FKeyOffset;
  return lastEnd <= stream.ReadSize() ? stream.ReadMemory() + page.ReadHeaderSize() : nullptr;
}

// The current entry's key bytes; here, where the page's layout is known.
inline const uint8_t* TKDBIndexKey::CurrentEntry() const {
  if (FIndexPage == nullptr) RaiseUnbound();
  TKDBMemoryStream& stream = FIndexPage->ReadBufferStream();
  if (FPageOffset < 0 || static_cast<int64_t>(FPageOffset) + FKeyOffset > stream.ReadSize()) return nullptr;
  return stream.ReadMemory() + FPageOffset;
}

// The prepared comparison of one entry; here, where the page's layout is known.
inline int32_t TKDBIndexKey::ComparePrepared(int32_t KeyIndex) {
  int32_t slotOffset = 0, width = 0;
  int64_t number = 0;
  bool descending = false;
  if (FIndexPage != nullptr && ReadDirectInteger(slotOffset, width, number, descending)) {
    TKDBIndexPage& page = *FIndexPage;
    TKDBMemoryStream& stream = page.ReadBufferStream();
    const int64_t entryOffset =
        page.ReadHeaderSize() + static_cast<int64_t>(KeyIndex) * page.ReadKeyStreamSize();
    // The slot lies inside the entry's key bytes (ReadColumns); an entry past the page is left
    // to the general path, which reports it as a read would.
    if (entryOffset >= 0 && entryOffset + FKeyOffset <= stream.ReadSize()) {
      const int32_t order = OrderOfSlotInteger(stream.ReadMemory() + entryOffset + slotOffset, width, number);
      return descending ? -order : order;
    }
  }
  return CompareEntry(KeyIndex);
}

// The key cursor's offsets; here, where the page's layout is known.
inline void TKDBIndexKey::UpdateOffsets() {
  if (FIndexPage == nullptr) RaiseUnbound();
  TKDBIndexPage& page = *FIndexPage;
  FPageOffset = page.ReadHeaderSize() + FKeyIndex * page.ReadKeyStreamSize();
  if (page.ReadUniqueKeys() || page.ReadKeyCount() == 0) {
    FRowIDPageOffset = 0;
    return;
  }
  int32_t keyIndex = std::clamp(FKeyIndex, 0, static_cast<int32_t>(page.ReadKeyCount()));
  FRowIDPageOffset = page.ReadHeaderSize() + page.ReadKeyCount() * page.ReadKeyStreamSize() +
                     (page.ReadKeyRowCounts(keyIndex) + FRowIndex) * page.ReadRowStreamSize();
}

}  // namespace kdb
