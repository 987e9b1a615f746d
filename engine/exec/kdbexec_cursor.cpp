// The local cursor's life and its moves in physical row order: creation over a table manager,
// release, the change frame every operation runs in, the two navigators, reading the current
// row, refresh and row counts. Editing, positioning and the indexed cursor live beside it.
#include "engine/exec/kdbexec_cursor.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstring>
#include <exception>

#include "engine/base/kdbenv.h"
#include "engine/base/kdberror.h"
#include "engine/catalog/kdbconfig_column.h"
#include "engine/catalog/kdbconfig_index.h"
#include "engine/catalog/kdbconfig_table.h"
#include "engine/catalog/kdbconfig_view.h"
#include "engine/exec/kdbexec_query.h"
#include "engine/exec/kdbexec_services.h"
#include "engine/exec/kdbexec_values.h"
#include "engine/exec/kdbexec_view.h"
#include "engine/exec/kdbexec_walkwork.h"
#include "engine/local/kdblocal_database.h"
#include "engine/storage/kdbstorage_blob.h"
#include "engine/storage/kdbstorage_services.h"

namespace kdb {

namespace {

// The session's close resets every cursor of a database: each gives back its navigators and
// its table manager, also when an earlier one failed; the first failure passes on.
void ResetDatabaseCursors(TKDBLocalDatabaseManager& Manager) {
  std::exception_ptr failure;
  int32_t handle = 0;
  TKDBHandleObject* object = nullptr;
  while (Manager.ReadCursors().NextObject(handle, object)) {
    auto* cursor = dynamic_cast<TKDBLocalCursor*>(object);
    if (cursor == nullptr) continue;
    try {
      cursor->ReleaseAll();
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

// ---- The execution services' cursors ------------------------------------------------------------

std::unique_ptr<TKDBCursor> TKDBLocalExecutionServices::CreateCursor(TKDBVirtualTableManager& TableManager,
                                                                     const KString& CursorName, bool ReadOnly,
                                                                     bool Exclusive, bool Indexed) {
  if (!Indexed) return std::make_unique<TKDBLocalCursor>(&TableManager, CursorName, ReadOnly, Exclusive);
  auto cursor = std::make_unique<TKDBIndexedLocalCursor>(&TableManager, CursorName, ReadOnly, Exclusive);
  int32_t primary = cursor->ReadIndexes().GetIndexNumberForType(TKDBCursorIndex::IndexTypePrimaryKey);
  if (primary >= 0) cursor->WriteActiveIndex(primary);
  return cursor;
}

void TKDBLocalExecutionServices::ResetCursors(TKDBLocalDatabaseManager& Database) {
  ResetDatabaseCursors(Database);
}

// ---- TKDBCursorRowsetNavigator -----------------------------------------------------------------

TKDBCursorRowsetNavigator::TKDBCursorRowsetNavigator(TKDBLocalCursor& OwnerCursor, TKDBRowsetManager* Owner)
    : TKDBRowsetNavigator(Owner), FCursor(&OwnerCursor) {}

void TKDBCursorRowsetNavigator::Rebind(TKDBLocalCursor& OwnerCursor) {
  FCursor = &OwnerCursor;
  ClearPosition();
  SetBoF(false);
  SetEoF(false);
}

int32_t TKDBCursorRowsetNavigator::ReadRowCount() {
  return FCursor->ReadRowCount();
}

bool TKDBCursorRowsetNavigator::IsRowValid(int32_t RowNumber, int32_t Direction, bool& PastRange) {
  if (!TKDBRowsetNavigator::IsRowValid(RowNumber, Direction, PastRange)) return false;
  return FCursor->CheckFilterBitmap(RowNumber);
}

int32_t TKDBCursorRowsetNavigator::GetReadAhead(int32_t StartingRowNumber, int32_t Direction,
                                                int32_t MaxReadAhead) {
  if (!FCursor->ReadFiltersInEffect())
    return FCursor->GetRowsetReadAhead(StartingRowNumber, Direction, MaxReadAhead);
  // One read reaches the farthest row the filter wants within the window: the rows it skips
  // in between cost a copy each, whereas a read per run of wanted rows costs a system call.
  TKDBSparseBitmap& bitmap = FCursor->ReadFilterBitmap();
  if (MaxReadAhead <= 1) return 1;
  if (Direction == NavigateForward) {
    int64_t bound = static_cast<int64_t>(StartingRowNumber) + MaxReadAhead;
    int32_t farthest = static_cast<int32_t>(std::min<int64_t>(bound, INT32_MAX));
    if (!bitmap.PriorBitSet(farthest) || farthest <= StartingRowNumber) return 1;
    return farthest - StartingRowNumber + 1;
  }
  if (Direction == NavigateBackward) {
    int32_t farthest = std::max(StartingRowNumber - MaxReadAhead, 0);
    if (!bitmap.NextBitSet(farthest) || farthest >= StartingRowNumber) return 1;
    return StartingRowNumber - farthest + 1;
  }
  return 1;
}

bool TKDBCursorRowsetNavigator::ReachFiltered(int32_t RowNumber, int32_t Direction, bool& FoundChanges) {
  TKDBRowsetManager* rows = ReadRowsetManager();
  int32_t readAhead = rows->ReadCached(RowNumber)
                          ? 1
                          : GetReadAhead(RowNumber, Direction, rows->GetDefaultMaxReadAheadBufferCount());
  return Reach(RowNumber, Direction, readAhead, FoundChanges);
}

void TKDBCursorRowsetNavigator::NoRow() {
  ClearPosition();
  SetBoF(true);
  SetEoF(true);
}

bool TKDBCursorRowsetNavigator::First(bool& FoundChanges) {
  FoundChanges = false;
  if (!FCursor->ReadFiltersInEffect()) return TKDBRowsetNavigator::First(FoundChanges);
  int32_t number = 0;
  if (!FCursor->ReadFilterBitmap().NextBitSet(number) || number > FCursor->ReadFilterBitmap().ReadBitCount()) {
    NoRow();
    return false;
  }
  if (!ReachFiltered(number, NavigateForward, FoundChanges)) return false;
  SetBoF(true);
  SetEoF(false);
  return true;
}

bool TKDBCursorRowsetNavigator::Last(bool& FoundChanges) {
  FoundChanges = false;
  if (!FCursor->ReadFiltersInEffect()) return TKDBRowsetNavigator::Last(FoundChanges);
  TKDBSparseBitmap& bitmap = FCursor->ReadFilterBitmap();
  int32_t number = bitmap.ReadBitCount() + 1;
  if (bitmap.ReadBitCount() <= 0 || !bitmap.PriorBitSet(number)) {
    NoRow();
    return false;
  }
  if (!ReachFiltered(number, NavigateBackward, FoundChanges)) return false;
  SetBoF(false);
  SetEoF(true);
  return true;
}

void TKDBCursorRowsetNavigator::Next(bool& FoundChanges) {
  FoundChanges = false;
  if (!FCursor->ReadFiltersInEffect()) return TKDBRowsetNavigator::Next(FoundChanges);
  TKDBSparseBitmap& bitmap = FCursor->ReadFilterBitmap();
  int32_t number = ReadRowNumber();
  if (bitmap.ReadBitCount() <= 0) {
    NoRow();
    return;
  }
  if (!bitmap.NextBitSet(number) || number > bitmap.ReadBitCount()) {
    if (ReadRowNumber() <= 0) return NoRow();
    SetBoF(false);
    SetEoF(true);
    return;
  }
  if (!ReachFiltered(number, NavigateForward, FoundChanges)) return;
  SetBoF(false);
  SetEoF(false);
}

void TKDBCursorRowsetNavigator::Prior(bool& FoundChanges) {
  FoundChanges = false;
  if (!FCursor->ReadFiltersInEffect()) return TKDBRowsetNavigator::Prior(FoundChanges);
  TKDBSparseBitmap& bitmap = FCursor->ReadFilterBitmap();
  int32_t number = ReadRowNumber();
  if (bitmap.ReadBitCount() <= 0) {
    NoRow();
    return;
  }
  // Without a row, the walk back starts above the last row.
  if (number <= 0) number = bitmap.ReadBitCount() + 1;
  if (!bitmap.PriorBitSet(number)) {
    if (ReadRowNumber() <= 0) return NoRow();
    SetBoF(true);
    SetEoF(false);
    return;
  }
  if (!ReachFiltered(number, NavigateBackward, FoundChanges)) return;
  SetBoF(false);
  SetEoF(false);
}

int32_t TKDBCursorRowsetNavigator::Search(TKDBValues& SearchValues, int32_t PartialLength,
                                          bool CaseInsensitive, bool& FoundChanges) {
  FoundChanges = false;
  if (!FCursor->ReadFiltersInEffect())
    return TKDBRowsetNavigator::Search(SearchValues, PartialLength, CaseInsensitive, FoundChanges);
  TKDBSparseBitmap& bitmap = FCursor->ReadFilterBitmap();
  int32_t number = 0;
  bool examined = false;
  while (bitmap.NextBitSet(number) && number <= bitmap.ReadBitCount()) {
    if (!ReachFiltered(number, NavigateForward, FoundChanges)) return 1;
    examined = true;
    if (ReadRowValues().Compare(SearchValues, PartialLength, CaseInsensitive) == 0) {
      SetBoF(false);
      SetEoF(false);
      return 0;
    }
  }
  if (!examined) ClearPosition();
  SetBoF(!examined);
  SetEoF(true);
  return 1;
}

// ---- TKDBCursorIndexNavigator ------------------------------------------------------------------

TKDBCursorIndexNavigator::TKDBCursorIndexNavigator(TKDBLocalCursor& OwnerCursor, TKDBIndexManager* Owner,
                                                   int32_t Number)
    : TKDBIndexNavigator(Owner, Number), FCursor(&OwnerCursor) {}

void TKDBCursorIndexNavigator::Rebind(TKDBLocalCursor& OwnerCursor) {
  FCursor = &OwnerCursor;
  ClearRestrictedKey();
  FListedAt = -1;
  FListedGeneration = 0;
  FRangeCheckedGeneration = 0;
  FBitmapPassed = 0;
  ClearPosition();  // drops a listed position too
  SetBoF(false);
  SetEoF(false);
}

void TKDBCursorIndexNavigator::SetRestrictedKey(int32_t IndexNumber, TKDBValues& SearchValues,
                                                int32_t PartialLength, bool CaseInsensitive) {
  if (!FRestrictedKeyValues)
    FRestrictedKeyValues = std::make_unique<TKDBContainedIndexKeyValues>(FCursor->ReadCharacterSet(),
                                                                         FCursor->GetTableIndex(IndexNumber));
  FRestrictedKeyValues->Assign(SearchValues);
  FRestrictedPartialLength = PartialLength;
  FRestrictedCaseInsensitive = CaseInsensitive;
  FRestrictedKey = true;
}

void TKDBCursorIndexNavigator::ClearRestrictedKey() {
  FRestrictedKey = false;
  FRestrictedPartialLength = 0;
  FRestrictedCaseInsensitive = false;
}

void TKDBCursorIndexNavigator::SettleNoRow() {
  if (ReadBoF() && ReadEoF()) return;
  if (ReadRowNumber() != 0) return;
  ClearPosition();
  SetBoF(true);
  SetEoF(true);
}

bool TKDBCursorIndexNavigator::SettleOnEntry(TKDBKeyValues& KeyValues, int32_t RowNumber) {
  if (FPendingRow != 0 || !StandsOnEntry(KeyValues, RowNumber)) return false;
  // GotoKey's checks in its order: a key outside the range goes to the range's end; then the
  // validation from the entry, with neither end set, stops on it when the cursor has rows and
  // shows this one.
  if (GetRangeInEffect() && CompareRange(KeyValues) != 0) return false;
  bool pastRange = false;
  if (ReadRowCount() <= 0 || !IsRowValid(RowNumber, NavigateForward, pastRange)) return false;
  SetBoF(false);
  SetEoF(false);
  return true;
}

bool TKDBCursorIndexNavigator::SettleOnUnchangedEntry(int32_t RowNumber, int32_t RowID) {
  // StandsOnEntry's checks but the key's comparison, which the caller's proof stands for; an
  // index that is not unique needs the row id to know the entry is the one GotoKey reaches.
  if (FPendingRow != 0 || GetRangeInEffect() || !LeafCurrent() || ReadPage().ReadKeyCount() == 0 ||
      (ReadBoF() && ReadEoF()) || ReadKey().ReadNumber() != RowNumber)
    return false;
  if (!ReadPage().ReadUniqueKeys() && (RowID == 0 || ReadKey().ReadRowID() != RowID)) return false;
  bool pastRange = false;
  if (ReadRowCount() <= 0 || !IsRowValid(RowNumber, NavigateForward, pastRange)) return false;
  SetBoF(false);
  SetEoF(false);
  return true;
}

bool TKDBCursorIndexNavigator::SettleOnStandingEntry(TKDBKeyValues& KeyValues) {
  // The entry's row is read only where StandsOnEntry would read it: a leaf with entries, a
  // position on one of them.
  if (FPendingRow != 0 || !LeafCurrent() || ReadPage().ReadKeyCount() == 0 || (ReadBoF() && ReadEoF()))
    return false;
  return SettleOnEntry(KeyValues, ReadKey().ReadNumber());
}

int32_t TKDBCursorIndexNavigator::ReadRowCount() {
  return FCursor->ReadRowCount();
}

bool TKDBCursorIndexNavigator::IsRowValid(int32_t RowNumber, int32_t Direction, bool& PastRange) {
  CountWalkWork(&TKDBWalkWork::CursorKeys);
  const bool passed = RowNumber == FBitmapPassed;
  FBitmapPassed = 0;
  if (FPendingRow != 0) [[unlikely]] {
    // The listed position's key, as the base class judges the position's.
    PastRange = false;
    int32_t comparison = CompareRange(*FPendingKey);
    if (comparison == 0 && FRestrictedKey) comparison = CompareRestrictedKey(*FPendingKey);
    if (comparison != 0) {
      if (Direction <= NavigateBackward)
        PastRange = comparison == (Direction == NavigateBackward ? -1 : 1);
      return false;
    }
  } else if (!TKDBIndexNavigator::IsRowValid(RowNumber, Direction, PastRange)) {
    return false;
  }
  return passed || FCursor->CheckFilterBitmap(RowNumber);
}

int32_t TKDBCursorIndexNavigator::SettleAtOnce() {
  // The walk's first look, which settles only with rows to walk. With no listed position, range
  // or restricted key, the walk's IsRowValid judges the entry by the filter bitmap alone: an
  // entry it passes (a static walk's set passes every row it began with) settles here on the
  // same test, one the bitmap refuses goes the walk's way and is judged there again.
  if (FPendingRow != 0 || FRestrictedKey || ReadValidating() || FCursor->ReadRangeInEffect() ||
      ReadRowCount() <= 0)
    return NoSettledRow;
  const int32_t row = TKDBIndexNavigator::ReadRowNumber();
  if (FCursor->ReadFiltersInEffect() && row != FBitmapPassed && !FCursor->CheckFilterBitmap(row))
    return NoSettledRow;
  CountWalkWork(&TKDBWalkWork::CursorKeys);
  FBitmapPassed = 0;
  return row;
}

int32_t TKDBCursorIndexNavigator::ReadRowNumber() {
  return FPendingRow != 0 ? FPendingRow : TKDBIndexNavigator::ReadRowNumber();
}

int32_t TKDBCursorIndexNavigator::GetReadAhead(int32_t StartingRowNumber, int32_t Direction,
                                               int32_t MaxReadAhead) {
  if (FPendingRow == 0) return TKDBIndexNavigator::GetReadAhead(StartingRowNumber, Direction, MaxReadAhead);
  // The run of consecutive rows the listing reaches next, as the leaf's entries would tell it.
  const TKDBFilterKeyList* list = FCursor->ListedKeys(ReadIndexNumber());
  if (list == nullptr || list->Generation != FListedGeneration || Direction == 0) return 1;
  const int64_t step = Direction == NavigateForward ? 1 : -1;
  const int64_t count = static_cast<int64_t>(list->Entries.size());
  int32_t run = 1;
  for (int64_t at = FListedAt + step; run < MaxReadAhead && at >= 0 && at < count; at += step, ++run)
    if (list->Entries[static_cast<size_t>(at)].RowNumber != FPendingRow + step * run) break;
  return run;
}

void TKDBCursorIndexNavigator::ClearPosition() {
  FPendingRow = 0;
  TKDBIndexNavigator::ClearPosition();
}

int32_t TKDBCursorIndexNavigator::Search(TKDBValues& SearchValues, int32_t PartialLength, bool CaseInsensitive,
                                         bool& FoundChanges) {
  FPendingRow = 0;  // a search descends from the root
  return TKDBIndexNavigator::Search(SearchValues, PartialLength, CaseInsensitive, FoundChanges);
}

void TKDBCursorIndexNavigator::GotoSequenceNumber(int32_t NewSequenceNumber, bool& FoundChanges) {
  FPendingRow = 0;
  TKDBIndexNavigator::GotoSequenceNumber(NewSequenceNumber, FoundChanges);
}

int32_t TKDBCursorIndexNavigator::GotoKey(TKDBKeyValues& NewKeyValues, bool& FoundChanges) {
  FPendingRow = 0;
  return TKDBIndexNavigator::GotoKey(NewKeyValues, FoundChanges);
}

bool TKDBCursorIndexNavigator::GotoKeyInLeaf(TKDBKeyValues& NewKeyValues, bool Forward, bool& FoundChanges) {
  FoundChanges = false;
  // The leaf in hand is not the listed position's.
  if (FPendingRow != 0) return false;
  return TKDBIndexNavigator::GotoKeyInLeaf(NewKeyValues, Forward, FoundChanges);
}

bool TKDBCursorIndexNavigator::GotoEntry(TKDBKeyValues& NewKeyValues, int32_t RowNumber, bool Nearby,
                                         bool Forward, bool& FoundChanges) {
  const int32_t pending = FPendingRow;
  FPendingRow = 0;
  if (TKDBIndexNavigator::GotoEntry(NewKeyValues, RowNumber, Nearby && pending == 0, Forward, FoundChanges))
    return true;
  FPendingRow = pending;  // the position as it was
  return false;
}

void TKDBCursorIndexNavigator::RestoreBoFEoF(bool BookmarkBoF, bool BookmarkEoF, bool& FoundChanges) {
  if (SeekListed(FoundChanges)) TKDBIndexNavigator::RestoreBoFEoF(BookmarkBoF, BookmarkEoF, FoundChanges);
}

bool TKDBCursorIndexNavigator::MoveNext(bool& FoundChanges, int32_t* RowNumber) {
  return SeekListed(FoundChanges) && TKDBIndexNavigator::MoveNext(FoundChanges, RowNumber);
}

bool TKDBCursorIndexNavigator::MovePrior(bool& FoundChanges, int32_t* RowNumber) {
  return SeekListed(FoundChanges) && TKDBIndexNavigator::MovePrior(FoundChanges, RowNumber);
}

void TKDBCursorIndexNavigator::Step(bool Forward, bool& FoundChanges, int32_t& RowNumber) {
  RowNumber = NoSettledRow;
  // A listed step reaches its row without its entry: that row is the position's (FPendingRow),
  // else the caller reads it. A step of the validation's walk goes its own way.
  if (const TKDBFilterKeyList* list = FCursor->ListedKeys(ReadIndexNumber())) {
    ListedStep(*list, Forward, FoundChanges);
    if (FPendingRow != 0) RowNumber = FPendingRow;
    return;
  }
  if (ReadValidating()) {
    if (Forward)
      Next(FoundChanges);
    else
      Prior(FoundChanges);
    return;
  }
  if (Forward)
    MoveNext(FoundChanges, &RowNumber);
  else
    MovePrior(FoundChanges, &RowNumber);
}

bool TKDBCursorIndexNavigator::SeekListed(bool& FoundChanges) {
  FoundChanges = false;
  if (FPendingRow == 0) return true;
  const int32_t row = FPendingRow;
  FPendingRow = 0;
  // A key no longer where it was listed is found by key, as a listed move finds it.
  if (!TKDBIndexNavigator::GotoEntry(*FPendingKey, row, false, true, FoundChanges) && !FoundChanges)
    TKDBIndexNavigator::GotoKey(*FPendingKey, FoundChanges);
  if (!FoundChanges) return true;
  FPendingRow = row;
  return false;
}

void TKDBCursorIndexNavigator::SkipFiltered(bool Forward) {
  FBitmapPassed = 0;
  // A step that ended at the index's (or a range's) end leaves the walk nothing to look at.
  if (Forward ? ReadEoF() : ReadBoF()) return;
  if (ReadPage().ReadKeyCount() == 0 || !FCursor->ReadFiltersInEffect()) return;
  if (GetRangeInEffect() || GetRestrictedKey()) return;
  TKDBIndexKey& key = ReadKey();
  // CheckFilterBitmap's answers, the bits of 32 row numbers read at once: nothing along the
  // leaf changes the filters, and an index's neighbouring entries mostly have neighbouring rows.
  int32_t wordFirst = 0;  // the first row of wordBits; none yet
  uint32_t wordBits = 0;
  auto passes = [&](int32_t Row) {
    if (Row < 1) return false;
    const int32_t first = ((Row - 1) & ~31) + 1;
    if (first != wordFirst) {
      wordBits = FCursor->ReadFilterBitmapWord(first);
      wordFirst = first;
    }
    return ((wordBits >> ((Row - 1) & 31)) & 1) != 0;
  };
  // The entry stopped on is counted by the walk's own look at it. The position is the tree's
  // (a step along the leaf), never a listed one. The row file's end is read once, as nothing
  // along the leaf changes the table; a number past it is checked against the file again before
  // it counts as damage.
  const int32_t lastRow = ReadRowFileEnd();
  for (;;) {
    const int32_t row = ReadRowNumberWithin(lastRow);
    if (passes(row)) {
      FBitmapPassed = row;
      return;
    }
    if (!(Forward ? key.Next() : key.Prior())) return;
    CountWalkWork(&TKDBWalkWork::CursorKeys);
  }
}

int64_t TKDBCursorIndexNavigator::ListedNeighbour(const TKDBFilterKeyList& List, bool Forward) {
  const auto& entries = List.Entries;
  TKDBKeyValues& current = FPendingRow != 0 ? static_cast<TKDBKeyValues&>(*FPendingKey) : ReadKey();
  const int32_t currentRow = FPendingRow != 0 ? FPendingRow : ReadKey().ReadNumber();
  // The entry the last listed move reached, while the listing is the same and the position is
  // still on its row: one row has one key in an index, so its neighbour is the next entry.
  if (FListedGeneration == List.Generation && FListedAt >= 0 &&
      FListedAt < static_cast<int64_t>(entries.size()) &&
      currentRow == entries[static_cast<size_t>(FListedAt)].RowNumber)
    return FListedAt + (Forward ? 1 : -1);
  // Entries are in index order: the first one above the position, or the last one below it.
  if (Forward) {
    auto above =
        std::upper_bound(entries.begin(), entries.end(), 0, [&](int, const TKDBFilterKeyList::TEntry& Entry) {
          return CompareListedKeys(*Entry.Key, current) > 0;
        });
    return above - entries.begin();
  }
  auto notBelow =
      std::lower_bound(entries.begin(), entries.end(), 0, [&](const TKDBFilterKeyList::TEntry& Entry, int) {
        return CompareListedKeys(*Entry.Key, current) < 0;
      });
  return (notBelow - entries.begin()) - 1;
}

bool TKDBCursorIndexNavigator::GoToListed(const TKDBFilterKeyList& List, int64_t Index, int32_t Direction,
                                          bool FromPosition, bool& FoundChanges, bool EntryNearby) {
  const int64_t count = static_cast<int64_t>(List.Entries.size());
  for (; Index >= 0 && Index < count; Index += Direction) {
    const TKDBFilterKeyList::TEntry& entry = List.Entries[static_cast<size_t>(Index)];
    if (!FCursor->CheckFilterBitmap(entry.RowNumber)) continue;
    // Every listed key lies in the range: the row is reached, and the entry is sought in the
    // tree only when something needs it there.
    if (!FRestrictedKey && ListingInRange(List)) {
      if (!FPendingKey)
        FPendingKey = std::make_unique<TKDBContainedIndexKeyValues>(FCursor->ReadCharacterSet(),
                                                                    FCursor->GetTableIndex(ReadIndexNumber()));
      FPendingKey->Assign(*entry.Key);
      FPendingRow = entry.RowNumber;
      StandOnListed(List, Index);
      return true;
    }
    // The entry itself, on the leaf in hand or the next one the step reaches, else by descent;
    // the row passes the filters, so the range and the restricted key are all left to check.
    if (GotoEntry(*entry.Key, entry.RowNumber, FromPosition || EntryNearby, Direction > 0, FoundChanges) &&
        ListedEntryValid(List, entry.RowNumber)) {
      StandOnListed(List, Index);
      return true;
    }
    if (FoundChanges) return false;
    // Not there as listed, or outside the range: positioned by key as any move.
    if (!FromPosition || !GotoKeyInLeaf(*entry.Key, Direction > 0, FoundChanges))
      GotoKey(*entry.Key, FoundChanges);
    if (FoundChanges) return false;
    if (!(ReadBoF() && ReadEoF()) && ReadPage().ReadKeyCount() > 0 &&
        ReadKey().ReadNumber() == entry.RowNumber) {
      FListedAt = Index;
      FListedGeneration = List.Generation;
      return true;
    }
  }
  return false;
}

void TKDBCursorIndexNavigator::StandOnListed(const TKDBFilterKeyList& List, int64_t Index) {
  CountWalkWork(&TKDBWalkWork::CursorKeys);
  SetBoF(false);
  SetEoF(false);
  FListedAt = Index;
  FListedGeneration = List.Generation;
}

bool TKDBCursorIndexNavigator::ListingInRange(const TKDBFilterKeyList& List) {
  if (FRangeCheckedGeneration != List.Generation) {
    // The list is sorted by the order the range compares in: a range holding both ends holds
    // every key between them.
    FListingInRange = List.Entries.empty() || (CompareRange(*List.Entries.front().Key) == 0 &&
                                               CompareRange(*List.Entries.back().Key) == 0);
    FRangeCheckedGeneration = List.Generation;
  }
  return FListingInRange;
}

bool TKDBCursorIndexNavigator::ListedEntryValid(const TKDBFilterKeyList& List, int32_t RowNumber) {
  // The entry reached holds the listed key itself.
  if (ListingInRange(List)) return !FRestrictedKey || CompareRestrictedKey(ReadKey()) == 0;
  bool pastRange = false;
  return TKDBIndexNavigator::IsRowValid(RowNumber, 0, pastRange);
}

bool TKDBCursorIndexNavigator::ListedEnd(const TKDBFilterKeyList& List, bool ToFirst, bool& FoundChanges) {
  FoundChanges = false;
  const int64_t from = ToFirst ? 0 : static_cast<int64_t>(List.Entries.size()) - 1;
  // A position taken on this listing stands on a leaf as current as a step's: the end's entry
  // may lie on it (a First after a First, a listing of one key).
  const bool nearby = FListedGeneration == List.Generation && FPendingRow == 0;
  if (!GoToListed(List, from, ToFirst ? 1 : -1, false, FoundChanges, nearby)) {
    if (FoundChanges) return false;
    ClearPosition();
    SetBoF(true);
    SetEoF(true);
    return false;
  }
  SetBoF(ToFirst);
  SetEoF(!ToFirst);
  return true;
}

void TKDBCursorIndexNavigator::ListedStep(const TKDBFilterKeyList& List, bool Forward, bool& FoundChanges) {
  FoundChanges = false;
  // Without a position there is nothing to move on from: the end, as a step would find it.
  if (FPendingRow == 0 && (ReadPage().ReadKeyCount() == 0 || (ReadBoF() && ReadEoF()))) {
    Forward ? SetEoF(true) : SetBoF(true);
    return;
  }
  // A listing made again (the table changed) asks for a fresh descent before the leaf is trusted.
  const bool fromPosition = FListedGeneration == List.Generation && FPendingRow == 0;
  const bool moved =
      GoToListed(List, ListedNeighbour(List, Forward), Forward ? 1 : -1, fromPosition, FoundChanges);
  if (FoundChanges) return;
  SetBoF(!moved && !Forward);
  SetEoF(!moved && Forward);
}

bool TKDBCursorIndexNavigator::First(bool& FoundChanges) {
  const TKDBFilterKeyList* list = FCursor->ListedKeys(ReadIndexNumber());
  if (list != nullptr) return ListedEnd(*list, true, FoundChanges);
  FPendingRow = 0;
  return TKDBIndexNavigator::First(FoundChanges);
}

bool TKDBCursorIndexNavigator::Last(bool& FoundChanges) {
  const TKDBFilterKeyList* list = FCursor->ListedKeys(ReadIndexNumber());
  if (list != nullptr) return ListedEnd(*list, false, FoundChanges);
  FPendingRow = 0;
  return TKDBIndexNavigator::Last(FoundChanges);
}

void TKDBCursorIndexNavigator::Next(bool& FoundChanges) {
  if (const TKDBFilterKeyList* list = FCursor->ListedKeys(ReadIndexNumber()))
    return ListedStep(*list, true, FoundChanges);
  if (FPendingRow != 0 && !SeekListed(FoundChanges)) return;
  TKDBIndexNavigator::Next(FoundChanges);
  // A step of the walk to the nearest row the filters accept: the rest of the way along the
  // leaf at a bitmap test per entry, instead of a move and a whole validation each.
  if (ReadValidating() && !FoundChanges) SkipFiltered(true);
}

void TKDBCursorIndexNavigator::Prior(bool& FoundChanges) {
  if (const TKDBFilterKeyList* list = FCursor->ListedKeys(ReadIndexNumber()))
    return ListedStep(*list, false, FoundChanges);
  if (FPendingRow != 0 && !SeekListed(FoundChanges)) return;
  TKDBIndexNavigator::Prior(FoundChanges);
  if (ReadValidating() && !FoundChanges) SkipFiltered(false);
}

bool TKDBCursorIndexNavigator::GetRangeInEffect() {
  return FCursor->ReadRangeInEffect();
}
TKDBValues* TKDBCursorIndexNavigator::GetRangeStartValues() {
  return FCursor->ReadRangeStartValues();
}
TKDBValues* TKDBCursorIndexNavigator::GetRangeEndValues() {
  return FCursor->ReadRangeEndValues();
}

int32_t TKDBCursorIndexNavigator::CompareRange(TKDBValues& Key) {
  if (!FCursor->ReadRangeInEffect() || FCursor->ReadActiveIndex() != ReadIndexNumber()) return 0;
  TKDBKeyValues* start = FCursor->ReadRangeStartValues();
  TKDBKeyValues* end = FCursor->ReadRangeEndValues();
  if (start != nullptr && start->ReadCount() > 0 && start->Compare(Key, 0, false) > 0) return -1;
  if (end != nullptr && end->ReadCount() > 0 && end->Compare(Key, 0, false) < 0) return 1;
  return 0;
}

int32_t TKDBCursorIndexNavigator::CompareRestrictedKey(TKDBValues& Key) {
  if (!FRestrictedKey) return 0;
  // The partial length applies to the searched (restricted) values, the last ones compared.
  return Key.Compare(*FRestrictedKeyValues, FRestrictedPartialLength, FRestrictedCaseInsensitive);
}

// ---- TKDBLocalCursor: life -----------------------------------------------------------------------

TKDBLocalCursor::TKDBLocalCursor(TKDBVirtualTableManager* TableManagerToUse, const KString& CursorName,
                                 bool OpenReadOnly, bool OpenExclusive, TKDBParkedNavigators* Navigators,
                                 bool MapColumns, TKDBParkedDefinition* Definition)
    : TKDBLocalCursor(TableManagerToUse, CursorName, OpenReadOnly, OpenExclusive, Navigators, MapColumns,
                      TakeMatchingDefinition(TableManagerToUse, Definition)) {}

TKDBLocalCursor::TKDBLocalCursor(TKDBVirtualTableManager* TableManagerToUse, const KString& CursorName,
                                 bool OpenReadOnly, bool OpenExclusive, TKDBParkedNavigators* Navigators,
                                 bool MapColumns, TKDBParkedDefinition&& Definition)
    : TKDBCursor(CursorName, TableManagerToUse->ReadSessionServices().ReadCharacterSet(), OpenReadOnly,
                 OpenExclusive, std::move(Definition.Lists)),
      FTableManager(TableManagerToUse),
      FDatabaseManager(TableManagerToUse->ReadDatabaseManager()),
      FDefinitionAdopted(Definition.Table != nullptr) {
  FDatabaseManager->RegisterCursor(*this);
  struct TUnregisterOnFailure {
    TKDBLocalCursor* Cursor;
    ~TUnregisterOnFailure() {
      if (Cursor != nullptr) Cursor->FDatabaseManager->UnregisterCursor(*Cursor);
    }
  } unregister{this};
  TKDBIndexes* indexes = FTableManager->ReadIndexes();
  int32_t count = indexes != nullptr ? indexes->ReadCount() : 0;
  if (FDefinitionAdopted) {
    FKeyValues = std::move(Definition.KeyValues);
  } else {
    CopyTableDefinition(MapColumns);
    for (int32_t index = 0; index < count; ++index) {
      FKeyValues.push_back(std::make_unique<TKDBIndexKeyValues>(ReadCharacterSet(), indexes->GetIndex(index)));
    }
  }
  if (Navigators != nullptr) TakeNavigators(*Navigators, count);
  if (!FRowsetNavigator)
    FRowsetNavigator = std::make_unique<TKDBCursorRowsetNavigator>(*this, FTableManager->GetRowsetManager());
  FIndexNavigators.resize(static_cast<size_t>(count));
  // No index is active yet: the rows' navigator tells the ends.
  WriteEndsNavigator(FRowsetNavigator.get());
  if (FLayers.empty()) {
    // Rows only, no objects: of the filters' options, so that a spent range's bitmap can move in.
    FFilterBitmap = std::make_unique<TKDBSparseBitmap>(false, false, 0);
    AddFilterLayer();
  }
  FUpdateCounter = FTableManager->ReadUpdateCounter();
  RefreshRowsStamp();
  unregister.Cursor = nullptr;
}

void TKDBLocalCursor::TakeNavigators(TKDBParkedNavigators& Navigators, int32_t IndexCount) {
  TKDBParkedNavigators taken = std::move(Navigators);
  Navigators = TKDBParkedNavigators{};
  // Navigators over other managers (the table's files opened again) or another set of indexes
  // go with taken.
  if (!taken.Rowset || taken.Rowset->ReadRowsetManager() != FTableManager->GetRowsetManager() ||
      taken.Indexes.size() != static_cast<size_t>(IndexCount))
    return;
  for (size_t index = 0; index < taken.Indexes.size(); ++index) {
    const TKDBCursorIndexNavigator* navigator = taken.Indexes[index].get();
    if (navigator != nullptr && (navigator->ReadIndexManager() != FTableManager->GetIndexManager() ||
                                 navigator->ReadIndexNumber() != static_cast<int32_t>(index)))
      return;
  }
  if (taken.Layer && taken.FilterBitmap) {
    TFilterLayer& layer = *taken.Layer;
    // An expression range not parked with it is made afresh, as AddFilterLayer would.
    if (!layer.ExprRangeFilter) layer.ExprRangeFilter = std::make_unique<TKDBExprRangeFilter>(*this);
    layer.ActiveIndex = ReadActiveIndex();
    layer.RangeFilter->RebindCursor(this);
    layer.BoundRangeFilter->RebindCursor(this);
    layer.ExprRangeFilter->RebindCursor(this);
    layer.SeqRangeFilter->RebindCursor(this);
    FLayers.push_back(std::move(taken.Layer));
    FFilterBitmap = std::move(taken.FilterBitmap);
  }
  taken.Rowset->Rebind(*this);
  for (auto& navigator : taken.Indexes)
    if (navigator) navigator->Rebind(*this);
  FRowsetNavigator = std::move(taken.Rowset);
  FIndexNavigators = std::move(taken.Indexes);
}

void TKDBLocalCursor::CopyTableDefinition(bool MapColumns) {
  ReadColumns().Assign(*FTableManager->ReadColumns());
  TKDBIndexes* indexes = FTableManager->ReadIndexes();
  int32_t count = indexes != nullptr ? indexes->ReadCount() : 0;
  for (int32_t position = 0; position < count; ++position) {
    TKDBIndex* index = indexes->GetIndex(position);
    TKDBCursorIndex& copy = ReadIndexes().Add(index->ReadName(), index->ReadIndexType());
    TKDBIndexColumns* keys = index->ReadIndexColumns();
    for (int32_t key = 0; key < keys->ReadCount(); ++key) {
      TKDBIndexColumn* column = keys->GetIndexColumn(key);
      copy.ReadIndexColumns().Add(ReadColumns().FindByID(column->ReadSourceColumnID(), true),
                                  column->ReadCollation(), column->ReadDescending());
    }
  }
  if (MapColumns) MapDefaultTableColumns();
}

TKDBParkedDefinition TKDBLocalCursor::TakeMatchingDefinition(TKDBVirtualTableManager* TableManagerToUse,
                                                             TKDBParkedDefinition* Definition) {
  if (Definition == nullptr) return {};
  TKDBParkedDefinition taken = std::move(*Definition);
  *Definition = TKDBParkedDefinition{};
  TKDBIndexes* indexes = TableManagerToUse->ReadIndexes();
  TKDBColumns* columns = TableManagerToUse->ReadColumns();
  const size_t indexCount = indexes != nullptr ? static_cast<size_t>(indexes->ReadCount()) : 0;
  const int32_t columnCount = columns != nullptr ? columns->ReadCount() : 0;
  if (taken.Table != TableManagerToUse || !taken.Lists || taken.KeyValues.size() != indexCount ||
      static_cast<size_t>(taken.Lists.Indexes->ReadCount()) != indexCount ||
      taken.Lists.Columns->ReadCount() != columnCount)
    return {};
  for (size_t index = 0; index < indexCount; ++index)
    if (taken.KeyValues[index]->ReadOwnerIndex() != indexes->GetIndex(static_cast<int32_t>(index))) return {};
  return taken;
}

TKDBLocalCursor::~TKDBLocalCursor() {
  // Not through the table manager: a database closing at once may have closed it already
  // (after ReleaseAll gave it back), while the database itself frees its cursors last.
  FDatabaseManager->UnregisterCursor(*this);
  FGoing = true;
  try {
    ReleaseAll();
  } catch (const std::exception& E) {
    LogFailure(E, fcFreeCursor);
  } catch (...) {
  }
}

void TKDBLocalCursor::ReleaseAll() {
  if (FReset || FResetting) return;
  FResetting = true;
  // The navigators go (or are parked) below.
  WriteEndsNavigator(nullptr);
  struct TEnd {
    TKDBLocalCursor& Cursor;
    ~TEnd() {
      Cursor.FReset = true;
      Cursor.FResetting = false;
    }
  } end{*this};
  // Every step runs even when an earlier one failed; the first failure is raised at the end.
  std::exception_ptr failure;
  auto step = [&failure](const std::function<void()>& Work) {
    try {
      Work();
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  };
  step([this] { UnlockAllRows(); });
  // The query may keep this cursor's filters for its next cursor over the table, and the lists
  // of a cursor that goes (its query outlives this release).
  TKDBParkedDefinition* keepDefinition = nullptr;
  step([this, &keepDefinition] {
    if (FQueryManager == nullptr) return;
    FQueryManager->ParkLiveFilters(*this);
    if (FGoing && FExpressionColumns.empty() && FViewManagers.empty())
      keepDefinition = FQueryManager->DefinitionSlot(*this);
  });
  step([this] { SetQueryManager(nullptr); });
  FSynchronizeRow.reset();
  FExpressionColumns.clear();
  WriteRowsStamp(0);  // a released cursor shows nothing
  FreeFilterLayers();
  FSpareFilterNavigators.clear();
  FIndexNavigators.clear();
  for (auto& key : FKeyValues) key->DeleteAll();
  FRowsetNavigator.reset();
  // The cached copy goes while its cache session is surely still open.
  step([this] { ReleaseCacheCursor(); });
  step([this] { ReleaseReadLock(); });
  step([this] { FTableManager->Close(false, true, true); });
  // The innermost view goes first: it was added last.
  while (!FViewManagers.empty()) {
    TKDBSchemaObjectManager* view = FViewManagers.back();
    FViewManagers.pop_back();
    step([view] { view->Close(false, true, true); });
  }
  // Last: nothing above reads the lists any more. A release that failed keeps nothing.
  if (keepDefinition != nullptr && !failure) {
    keepDefinition->Lists = TakeDefinition();
    keepDefinition->KeyValues = std::move(FKeyValues);
    keepDefinition->Table = FTableManager;
  }
  FKeyValues.clear();
  if (failure) std::rethrow_exception(failure);
}

void TKDBLocalCursor::AddViewManager(TKDBSchemaObjectManager* ViewManager) {
  if (ViewManager == nullptr) return;
  if (static_cast<int32_t>(FViewManagers.size()) >= MaximumViewNesting)
    ViewNestingError(ViewManager->ReadSchemaObject()->ReadName());
  FViewManagers.push_back(ViewManager);
  RefreshRowsStamp();
}

void TKDBLocalCursor::ViewNestingError(const KString& ViewName) {
  RaiseViewNestingError(ViewName);
}

TKDBCursorIndexNavigator& TKDBLocalCursor::MakeIndexNavigator(int32_t IndexNumber) {
  std::unique_ptr<TKDBCursorIndexNavigator>& navigator = FIndexNavigators.at(static_cast<size_t>(IndexNumber));
  if (!navigator)
    navigator = std::make_unique<TKDBCursorIndexNavigator>(*this, FTableManager->GetIndexManager(), IndexNumber);
  return *navigator;
}

TKDBIndex* TKDBLocalCursor::GetTableIndex(int32_t IndexNumber) const {
  return FTableManager->ReadIndexes()->GetIndex(IndexNumber);
}

// ---- The change frame ----------------------------------------------------------------------------

void TKDBLocalCursor::ReleaseReadLock() noexcept {
  try {
    FTableManager->EndRead();
  } catch (...) {
    // The lock is a state flag of the table manager; a failed release leaves nothing to undo.
  }
}

void TKDBLocalCursor::BeginReadLockHold(bool TakesAtOnce) {
  FReadLockHoldKinds.push_back(TakesAtOnce);
  if (TakesAtOnce) ++FReadLockHoldsTakingAtOnce;
  if (FReadLockHolds++ == 0) {
    FReadLockHoldTicks = Environment->ReadTickCount();
    FReadLockHoldClock.Restart();
  }
}

void TKDBLocalCursor::EndReadLockHold() noexcept {
  if (FReadLockHolds == 0) return;
  if (FReadLockHoldKinds.back()) --FReadLockHoldsTakingAtOnce;
  FReadLockHoldKinds.pop_back();
  if (--FReadLockHolds > 0) return;
  if (FFrameDepth == 0) ReleaseReadLock();
}

void TKDBLocalCursor::EndOperation() noexcept {
  if (FReadLockHolds == 0) {
    // A lone operation gives back what it took; one inside another leaves that to the outer.
    if (FFrameDepth == 0) FTableManager->EndLoneOperation();
    return;
  }
  if (FFrameDepth == 0) FTableManager->EndOperation();
  PauseReadLockWhenDue();
}

bool TKDBLocalCursor::PauseReadLockWhenDue() noexcept {
  if (FReadLockHolds == 0 || !FReadLockHoldClock.Due() ||
      Environment->CalcElapsedTime(FReadLockHoldTicks, Environment->ReadTickCount()) < ReadLockHoldInterval)
    return false;
  ReleaseReadLock();
  // A writer polling for the table needs a moment to see it free.
  Environment->Sleep(ReadLockPause);
  FReadLockHoldTicks = Environment->ReadTickCount();
  return true;
}

void TKDBLocalCursor::LogFailure(const std::exception& E, int32_t FunctionCode) noexcept {
  if (FunctionCode != 0) FTableManager->ReadSessionServices().LogException(E, FunctionCode);
}

void TKDBLocalCursor::RunFrame(int32_t FunctionCode, TKDBCallable<void()> Body) {
  // Without a hold only the outermost operation gives the read lock back: the moves of a scan
  // inside one operation keep it instead of taking and releasing it for every row. Inside a
  // hold every operation's end may give it up, so that a long walk lets writers in.
  struct TDepth {
    TKDBLocalCursor& Cursor;
    ~TDepth() {
      --Cursor.FFrameDepth;
      Cursor.EndOperation();
    }
  };
  ++FFrameDepth;
  TDepth depth{*this};
  try {
    Body();
  } catch (const std::exception& E) {
    LogFailure(E, FunctionCode);
    throw;
  }
}

void TKDBLocalCursor::RetryAfterChanges(TKDBCallable<void(bool& FoundChanges)> Move) {
  // Each try starts from files re-read after the change; a table that still reports changes
  // after this many tries (ChangeLoop's first one included) is not being read but fought over
  // (or its files lie), and the caller gets an error instead of a hang.
  constexpr int32_t MaximumTries = 100000;
  CheckTableChanges(false);
  for (int32_t tries = 1; tries < MaximumTries; ++tries) {
    bool foundChanges = false;
    Move(foundChanges);
    if (!foundChanges) return;
    CheckTableChanges(false);
  }
  throw EKDBException(1011,
                      FormatText(u"An error occurred with the %s %s (%s)",
                                 {u"cursor", ReadName(), u"The table kept changing while it was read"}));
}

bool TKDBLocalCursor::CheckTableChanges(bool Force) {
  if (FStatic) return false;
  // The table's counters move only when this session looks at the files. The look takes the
  // table's read lock only when the files changed or the operation must read them, or at once
  // inside a hold that takes at once; the frame gives it back.
  if (FReadLockHoldsTakingAtOnce > 0)
    FTableManager->CheckForChanges(false);
  else
    FTableManager->CheckForChangesOnDemand();
  return FollowTableCounter(Force);
}

bool TKDBLocalCursor::FollowTableCounter(bool Force) {
  if (FStatic) return false;
  // Asked at every step: the stamp, read before the counter, moves with any counter's move.
  const uint64_t stamp = TKDBTableFileManager::ReadCountersStamp();
  if (!Force && stamp == FCounterStamp) return false;
  int32_t counter = FTableManager->ReadUpdateCounter();
  FCounterStamp = stamp;
  if (!Force && counter == FUpdateCounter) return false;
  FUpdateCounter = counter;
  RefreshRowsStamp();
  RebuildFilters();
  return true;
}

bool TKDBLocalCursor::ReadOwnUpdate(TOwnUpdate& Update) {
  if (!FOwnUpdateClean) return false;
  Update = FOwnUpdate;
  return true;
}

uint64_t TKDBLocalCursor::ReadCacheGenerations() {
  // Each only grows, so the sum moves whenever one of them does.
  uint64_t sum = 0;
  if (TKDBRowsetManager* rows = FTableManager->GetRowsetManager()) sum += rows->ReadCacheGeneration();
  if (TKDBIndexManager* indexes = FTableManager->GetIndexManager()) sum += indexes->ReadCacheGeneration();
  if (TKDBBlobManager* blobs = FTableManager->GetBlobManager()) sum += blobs->ReadCacheGeneration();
  return sum;
}

bool TKDBLocalCursor::SourceChanged() {
  if (FTableManager->ReadUpdateCounter() != FUpdateCounter) return true;
  if (FQueryManager == nullptr || !FQueryManager->ReadLiveResult()) return false;
  // Another table the query reads (through a sub-query or a view) may have changed; generated
  // columns may read anything, so their rows are always read again.
  TKDBLocalCursor* none = nullptr;
  bool foundChanges = false;
  FQueryManager->Execute(false, KString(), false, false, none, foundChanges, false);
  if (foundChanges) return true;
  for (const TExpressionColumn& column : FExpressionColumns)
    if (column.Generated) return true;
  return false;
}

void TKDBLocalCursor::ResyncPosition() {
  ChangeLoop([this](bool& FoundChanges) {
    int32_t number = FRowsetNavigator->ReadRowNumber();
    if (number < 1)
      FRowsetNavigator->ClearPosition();
    else
      FRowsetNavigator->GotoNumber(number, 0, FoundChanges);
  });
}

void TKDBLocalCursor::GotoRowNumber(int32_t RowNumber, int32_t Direction, bool& FoundChanges) {
  FoundChanges = false;
  if (RowNumber <= 0)
    FRowsetNavigator->ClearPosition();
  else
    FRowsetNavigator->GotoNumber(RowNumber, Direction, FoundChanges);
  if (FoundChanges) CheckTableChanges(false);
}

int32_t TKDBLocalCursor::GetRowsetReadAhead(int32_t RowNumber, int32_t Direction, int32_t MaxReadAhead) {
  (void)RowNumber;
  (void)Direction;
  return MaxReadAhead;
}

bool TKDBLocalCursor::CheckFilterBitmap(int32_t RowNumber) {
  if (!ReadFiltersInEffect()) return true;
  if (RowNumber < 1) return false;
  return ((ReadFilterBitmapWord(((RowNumber - 1) & ~31) + 1) >> ((RowNumber - 1) & 31)) & 1) != 0;
}

uint32_t TKDBLocalCursor::ReadFilterBitmapWord(int32_t FirstRow) const {
  // Rows past the bit count pass nothing, whatever bits the bitmap keeps for them.
  const int32_t count = FFilterBitmap->ReadBitCount();
  if (FirstRow > count) return 0;
  // A walk in an order close to the rows' asks of the same word row after row: the tree is
  // descended again only once the word or the bitmap is another.
  const uint64_t changes = FFilterBitmap->ReadChanges();
  if (FirstRow != FWordFirst || changes != FWordChanges) {
    FWordBits = FFilterBitmap->ReadWordBits(FirstRow);
    FWordFirst = FirstRow;
    FWordChanges = changes;
  }
  const uint32_t bits = FWordBits;
  const int64_t past = int64_t{FirstRow} + 31 - count;
  return past > 0 ? bits & (~0u >> past) : bits;
}

// ---- Moves ---------------------------------------------------------------------------------------

bool TKDBLocalCursor::GetNavigationBoF() {
  return FRowsetNavigator->ReadBoF();
}
bool TKDBLocalCursor::GetNavigationEoF() {
  return FRowsetNavigator->ReadEoF();
}
int32_t TKDBLocalCursor::ReadRowNumber() {
  return FRowsetNavigator->ReadRowNumber();
}

void TKDBLocalCursor::First() {
  RunFrame(fcFirstRow, [this] {
    CheckTableChanges(false);
    ChangeLoop([this](bool& FoundChanges) { FRowsetNavigator->First(FoundChanges); });
  });
  SkipFilteredRows(NavigateForward);
}

void TKDBLocalCursor::Last() {
  RunFrame(fcLastRow, [this] {
    CheckTableChanges(false);
    ChangeLoop([this](bool& FoundChanges) { FRowsetNavigator->Last(FoundChanges); });
  });
  SkipFilteredRows(NavigateBackward);
}

void TKDBLocalCursor::NextRow() {
  RunFrame(fcNextRow, [this] {
    if (CheckTableChanges(false)) ResyncPosition();
    ChangeLoop([this](bool& FoundChanges) { FRowsetNavigator->Next(FoundChanges); });
  });
}

void TKDBLocalCursor::PriorRow() {
  RunFrame(fcPriorRow, [this] {
    if (CheckTableChanges(false)) ResyncPosition();
    ChangeLoop([this](bool& FoundChanges) { FRowsetNavigator->Prior(FoundChanges); });
  });
}

void TKDBLocalCursor::Next() {
  NextRow();
  SkipFilteredRows(NavigateForward);
}

void TKDBLocalCursor::Prior() {
  PriorRow();
  SkipFilteredRows(NavigateBackward);
}

void TKDBLocalCursor::WriteRowNumber(int32_t Value) {
  RunFrame(fcSetToRowNumber, [this, Value] {
    ChangeLoop([this, Value](bool& FoundChanges) { FRowsetNavigator->GotoNumber(Value, 1, FoundChanges); });
  });
  SkipFilteredRows(0);
}

bool TKDBLocalCursor::ReadRowAt(int32_t RowNumber, TKDBCursorRow& Row, int32_t Direction,
                                bool FromFilterBitmap) {
  bool found = false;
  // The bit was set when the number was taken, and the bitmap has stayed as it was since.
  const bool passes = FromFilterBitmap && FWalkedWrites && FStatic;
  RunFrame(fcSetToRowNumber, [&] {
    CheckTableChanges(false);
    if (RowNumber < 1) return;
    if (passes && FWalkFetching &&
        Row.ReadBufferStream().ReadSize() <= FRowsetNavigator->ReadRowsetManager()->ReadBufferStreamSize()) {
      found = ReadCachedRow(RowNumber, Row, Direction);
      return;
    }
    // A change found on the way rebuilds the filters: the row is looked at again.
    ChangeLoop([&](bool& FoundChanges) {
      found = (passes || CheckFilterBitmap(RowNumber)) &&
              FRowsetNavigator->GotoNumber(RowNumber, Direction, FoundChanges);
    });
    // A number past the row file's end reaches its last row instead.
    found = found && FRowsetNavigator->ReadRowNumber() == RowNumber;
    if (found) ReadCurrentRow(Row);
  });
  UpdateBoFEoF();
  return found;
}

bool TKDBLocalCursor::Refresh() {
  bool result = false;
  RunFrame(fcRefreshCursor, [this, &result] {
    // Both are asked: the first brings this session's view of the files up to date.
    bool changed = FTableManager->CheckForChanges(true);
    if (SourceChanged()) changed = true;
    if (!changed) return;
    CheckTableChanges(true);
    ResyncPosition();
    result = true;
  });
  SkipFilteredRows(0);
  return result;
}

namespace {

// A stored row's number, status, version and counters, as the cursor's row shows them.
void TakeRowHeader(TKDBCursorRow& Row, TKDBRowsetRow& Stored) {
  Row.WriteNumber(Stored.ReadNumber());
  Row.WriteStatus(Stored.ReadStatus());
  Row.WriteVersion(Stored.ReadVersion());
  Row.WriteUpdateCounter(Stored.ReadUpdateCounter());
  Row.WriteInternalCounter(Stored.ReadInternalCounter());
}

}  // namespace

// What ReadCurrentRow makes of the navigator's copy of Stored.
void TKDBLocalCursor::TakeStoredRow(TKDBCursorRow& Row, TKDBRowsetRow& Stored) {
  TakeRowHeader(Row, Stored);
  // The column slots from byte 17 on, as the rows' values copy them.
  const int64_t slots =
      std::min(Stored.ReadBufferStream().ReadSize(), Row.ReadBufferStream().ReadSize()) - RowHeaderSize;
  if (slots > 0)
    std::memcpy(Row.ReadBufferStream().ReadMemory() + RowHeaderSize,
                Stored.ReadBufferStream().ReadMemory() + RowHeaderSize, static_cast<size_t>(slots));
  Row.ReadValues().Reset();
}

bool TKDBLocalCursor::ReadCachedRow(int32_t RowNumber, TKDBCursorRow& Row, int32_t Direction) {
  TKDBRowsetManager& rows = *FRowsetNavigator->ReadRowsetManager();
  TKDBRowsetRow* fetched = nullptr;
  // As GotoNumber reads a row it fetches into the cache; a number past the file's end is none.
  ChangeLoop([&](bool& FoundChanges) {
    if (RowNumber > rows.ReadLastNumber()) return;
    fetched = rows.GetRow(
        RowNumber, Direction,
        [&] { return FRowsetNavigator->GetReadAhead(RowNumber, Direction, rows.ReadMaxReadAheadBufferCount()); },
        FoundChanges);
  });
  if (fetched == nullptr) return false;
  try {
    TakeStoredRow(Row, *fetched);
    // The lock that follows may take the row as read here rather than look at it again; where
    // nothing runs in between, the row is locked here, and the lock finds it so.
    if (FWalkNotes && fetched->ReadStatus() == rsLive) {
      if (FWalkLocks) {
        if (FTableManager->LockReadRow(this, RowNumber, fetched->ReadVersion(), fetched->ReadUpdateCounter(),
                                       fetched->ReadRowID()))
          FWalkLockedRow = RowNumber;
      } else {
        FTableManager->NoteWalkedRow(RowNumber, fetched->ReadVersion(), fetched->ReadUpdateCounter(),
                                     fetched->ReadRowID());
      }
    }
  } catch (...) {
    rows.PutRow(fetched);
    throw;
  }
  rows.PutRow(fetched);
  return true;
}

bool TKDBLocalCursor::ReadRowAside(int32_t RowNumber, TKDBCursorRow& Row) {
  TKDBRowsetManager& rows = *FRowsetNavigator->ReadRowsetManager();
  if (!ShowsStoredRows() || Row.ReadBufferStream().ReadSize() > rows.ReadBufferStreamSize())
    return ReadRowAt(RowNumber, Row);
  bool found = false;
  RunFrame(fcSetToRowNumber, [&] {
    CheckTableChanges(false);
    if (RowNumber < 1) return;
    // As ReadRowAt's move reads it: from the block, else fetched and handed back at once. A
    // change found on the way rebuilds the filters: the row is looked at again.
    TKDBRowsetRow* fetched = nullptr;
    ChangeLoop([&](bool& FoundChanges) {
      found = false;
      fetched = nullptr;
      if (!CheckFilterBitmap(RowNumber) || RowNumber > rows.ReadLastNumber()) return;
      if (rows.LoadRowFromBlock(RowNumber, FAsideRow, FoundChanges)) {
        found = true;
        return;
      }
      if (FoundChanges) return;
      fetched = rows.GetRow(RowNumber, false, 0, 1, FoundChanges);
      found = fetched != nullptr;
    });
    if (!found) return;
    try {
      TakeStoredRow(Row, fetched != nullptr ? *fetched : *FAsideRow);
    } catch (...) {
      rows.PutRow(fetched);
      throw;
    }
    rows.PutRow(fetched);
  });
  return found;
}

void TKDBLocalCursor::ReadCurrentRow(TKDBCursorRow& Row) {
  TKDBRowsetRow* current = FRowsetNavigator->ReadRow();
  if (current != nullptr && FRowsetNavigator->ReadRowNumber() != 0) {
    TakeRowHeader(Row, *current);
    Row.ReadValues().Assign(FRowsetNavigator->ReadRowValues());
  } else {
    Row.ReadValues().Clear();
    Row.WriteNumber(0);
    Row.WriteStatus(0);
    Row.WriteVersion(0);
    Row.WriteUpdateCounter(0);
    Row.WriteInternalCounter(0);
  }
  UpdateLiveRow(Row);
}

bool TKDBLocalCursor::ShowsStoredRows() {
  if (ReadOnFilterRow() || FQueryManager != nullptr || !FExpressionColumns.empty() || !FViewManagers.empty() ||
      ReadRangeInEffect())
    return false;
  if (ReadActiveIndex() < 0) return true;
  // A text index lists a row once per word, or not at all.
  TKDBCursorIndex* index = GetActiveIndexObject();
  return index != nullptr && index->ReadIndexType() != TKDBCursorIndex::IndexTypeText;
}

bool TKDBLocalCursor::WalkStoredRows(TKDBCursorRow& Row, TKDBCallable<void(TKDBRowsetRow* Stored)> Visit) {
  TKDBRowsetManager& rows = *FRowsetNavigator->ReadRowsetManager();
  // The row's columns lie within the stored buffer, which may be padded beyond them.
  const int64_t rowBytes = Row.ReadBufferStream().ReadSize();
  if (!ShowsStoredRows() || ReadActiveIndex() >= 0 || rowBytes > rows.ReadBufferStreamSize()) return false;
  bool complete = false;
  std::exception_ptr visitFailure;
  // Counted here and told once, at the end: the walk's rows take no shared write each.
  int64_t lookedAt = 0;
  RunFrame(fcNextRow, [&] {
    TReadLockHold hold(*this);
    CheckTableChanges(false);
    const int32_t readAhead = rows.ReadMaxReadAheadBufferCount();
    std::unique_ptr<TKDBRowsetRow> blockRow;
    // Row Number (one the filters keep), when live, visited; False: the table changed or Visit
    // failed.
    auto take = [&](int32_t Number) {
      // As a move reads it: from the block cache, looked at where it lies since the visit takes
      // what it needs of it at once, else fetched into the row cache, copied into Row and handed
      // back at once.
      TKDBRowsetRow* stored = nullptr;
      if (rows.ViewRowInBlock(Number, blockRow)) {
        stored = blockRow.get();
        if (stored->ReadStatus() != rsLive) return true;
      } else {
        bool foundChanges = false;
        TKDBRowsetRow* fetched = rows.GetRow(Number, readAhead > 1, NavigateForward, readAhead, foundChanges);
        if (foundChanges || fetched == nullptr) return false;
        TakeStoredRow(Row, *fetched);
        rows.PutRow(fetched);
        if (Row.ReadStatus() != rsLive) return true;
      }
      try {
        Visit(stored);
      } catch (...) {
        visitFailure = std::current_exception();
        return false;
      }
      return true;
    };
    // The hold's give-back is looked at every so many rows; a change seen after it ends the walk.
    constexpr int32_t RowsBetweenPauses = 1024;
    auto lookAt = [&](int32_t Number) {
      if (++lookedAt % RowsBetweenPauses == 0 && PauseReadLockWhenDue() && CheckTableChanges(false))
        return false;
      return take(Number);
    };
    const int64_t last = rows.ReadLastNumber();
    if (!ReadFiltersInEffect()) {
      for (int64_t number = 1; number <= last; ++number)
        if (!lookAt(static_cast<int32_t>(number))) return;
      complete = true;
      return;
    }
    // Filtered: the rows the filters keep alone, read off their bitmap a word at a time (each
    // word looked at afresh before each row, as a visit may change it), a run of empty words
    // stepped over by a search of the bitmap. A lookup of one row in a large table looks at that
    // row.
    for (int64_t number = 1; number <= last;) {
      const int64_t first = ((number - 1) & ~int64_t{31}) + 1;
      const uint32_t bits = ReadFilterBitmapWord(static_cast<int32_t>(first)) >> (number - first);
      if (bits == 0) {
        int32_t next = static_cast<int32_t>(std::min(first + 31, last));
        if (!ReadFilterBitmap().NextBitSet(next)) break;
        number = next;
        continue;
      }
      number += std::countr_zero(bits);
      if (number > last) break;
      if (!lookAt(static_cast<int32_t>(number))) return;
      ++number;
    }
    complete = true;
  });
  CountWalkWork(&TKDBWalkWork::StoredRows, lookedAt);
  if (visitFailure) std::rethrow_exception(visitFailure);
  return complete;
}

// ---- Query results -------------------------------------------------------------------------------

void TKDBLocalCursor::SetQueryManager(TKDBQueryManager* QueryManager) {
  if (QueryManager == FQueryManager) return;
  TKDBQueryManager* previous = FQueryManager;
  FQueryManager = nullptr;
  if (previous != nullptr) previous->RemoveResultCursorReference(this);
  if (QueryManager != nullptr) QueryManager->AddResultCursorReference(this);
  FQueryManager = QueryManager;
  RefreshRowsStamp();
}

void TKDBLocalCursor::AddExpressionColumn(int32_t Position, TKDBExprToken* Tokens, bool Generated,
                                          TKDBQueryManager* Owner) {
  FExpressionColumns.push_back(TExpressionColumn{Position, Tokens, Generated, Owner});
  RefreshRowsStamp();
}

const TKDBLocalCursor::TExpressionColumn* TKDBLocalCursor::FindExpressionColumn(TKDBExprToken* Tokens) const {
  for (const TExpressionColumn& column : FExpressionColumns)
    if (column.Tokens == Tokens) return &column;
  return nullptr;
}

void TKDBLocalCursor::EvaluateExpression(const TExpressionColumn& Column, TKDBRowValues& RowValues,
                                         TKDBValue& Target) {
  TKDBLocalExprEvaluator& evaluator = *Column.Owner->ReadEvaluator();
  TKDBContextScope scope(evaluator, Column.Owner->ReadContext());
  // Column references of the select item read the row being shown.
  evaluator.ReadContext()->FCurrentRowValues = &RowValues;
  evaluator.EvaluateToken(Column.Tokens);
  Target.Assign(*Column.Tokens->ReadValue());
}

void TKDBLocalCursor::UpdateLiveRow(TKDBCursorRow& Row) {
  if (FQueryManager == nullptr || !FQueryManager->ReadLiveResult()) return;
  // Sub-queries of the select items that refer to the source read its active row. They, and
  // routines, only ever sit in generated columns: every other column of a live result reads
  // the row it is given, so without a generated column the shown row is copied once, into Row.
  const bool generated = std::any_of(FExpressionColumns.begin(), FExpressionColumns.end(),
                                     [](const TExpressionColumn& Column) { return Column.Generated; });
  if (generated)
    if (TKDBCursorValue* source = FQueryManager->GetSourceCursorValue(0))
      if (TKDBCursorRow* active = source->ReadActiveRow()) active->ReadValues().Assign(Row.ReadValues());
  UpdateViewLiveRows(Row.ReadValues());
  if (generated && Row.ReadNumber() != 0) EvaluateGeneratedColumns(Row.ReadValues());
}

void TKDBLocalCursor::UpdateViewLiveRows(TKDBRowValues& RowValues) {
  for (TKDBSchemaObjectManager* manager : FViewManagers) {
    auto* view = dynamic_cast<TKDBViewManager*>(manager);
    TKDBViewQueryManager* query = view != nullptr ? view->ReadQueryManager() : nullptr;
    // A view over an updateable view is read through the inner view's live cursor without
    // running its own query: its rows are live all the same.
    if (query == nullptr || !(query->ReadLiveResult() || view->ReadView()->ReadUpdateable())) continue;
    if (TKDBCursorValue* source = query->GetSourceCursorValue(0))
      if (TKDBCursorRow* active = source->ReadActiveRow()) active->ReadValues().Assign(RowValues);
  }
}

void TKDBLocalCursor::LoadLiveRow(TKDBRowValues& Source, TKDBCursorRow& Target) {
  Target.ReadValues().Assign(Source);
  // Only a row (number not 0) gets its generated columns; the row's own number is not known
  // here and not needed.
  Target.WriteNumber(1);
  UpdateLiveRow(Target);
}

void TKDBLocalCursor::EvaluateGeneratedColumns(TKDBRowValues& RowValues) {
  // A failing expression fails the read, as it fails the build of the same query's result
  // table: a wrong value is never shown as Null.
  for (const TExpressionColumn& column : FExpressionColumns) {
    if (!column.Generated) continue;
    TKDBRowValue& value = *RowValues.GetValue(column.Position);
    EvaluateExpression(column, RowValues, value);
    // Worked out here, not written by the row's user.
    value.WriteModified(false);
  }
}

void TKDBLocalCursor::CheckExpressionColumns(TKDBRowValues& RowValues) {
  for (const TExpressionColumn& column : FExpressionColumns) {
    TKDBRowValue& value = *RowValues.GetValue(column.Position);
    if (value.ReadModified()) value.CheckReadOnly();
  }
}

int32_t TKDBLocalCursor::ReadRowCount() {
  if (ReadFiltersInEffect()) return FFilterRowCount;
  return FTableManager->ReadRowCount();
}

int32_t TKDBLocalCursor::ReadTotalRowCount() {
  return FTableManager->ReadRowCount();
}

void TKDBLocalCursor::ReadBlobStream(int32_t RowVersion, int32_t BlockNumber, bool Compressed,
                                     TKDBMemoryStream& Stream) {
  RunFrame(fcReadBlob, [&] { FTableManager->ReadBlobStream(RowVersion, BlockNumber, Stream, Compressed); });
}

void TKDBLocalCursor::WriteBlobStream(int32_t RowVersion, int32_t& BlockNumber, int32_t& Size,
                                      int32_t Compression, TKDBMemoryStream& Stream) {
  RunFrame(fcWriteBlob,
           [&] { FTableManager->WriteBlobStream(RowVersion, BlockNumber, Stream, Compression, Size); });
}

void TKDBLocalCursor::EvaluateComputedColumn(TKDBExprToken* Tokens, TKDBRowValues& RowValues,
                                             TKDBValue& Value) {
  if (const TExpressionColumn* column = FindExpressionColumn(Tokens)) {
    EvaluateExpression(*column, RowValues, Value);
    return;
  }
  FTableManager->ReadSessionServices().ReadComputedColumnEvaluator().EvaluateComputedColumn(RowValues, Tokens,
                                                                                            Value);
}

KString TKDBLocalCursor::GetCollationName(int32_t ID) {
  // The locale table is read once per process and never changes afterwards.
  static const TKDBEnvironment& environment = []() -> const TKDBEnvironment& {
    static TKDBEnvironment instance;
    instance.LoadLocales();
    return instance;
  }();
  return environment.GetCollationName(ID, ReadCharacterSet());
}

}  // namespace kdb
