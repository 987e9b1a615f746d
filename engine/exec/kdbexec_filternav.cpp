// The filter navigators: row scans with the periodic release of the table's read lock, index
// walks of every condition in both directions of an index, whole-index and text scans, and the
// row-count estimates of the optimiser.
#include "engine/exec/kdbexec_filternav.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <climits>
#include <span>
#include <utility>

#include "engine/base/kdbenv.h"
#include "engine/base/kdberror.h"
#include "engine/base/kdbstring.h"
#include "engine/base/kdbstring_pattern.h"
#include "engine/catalog/kdbconfig_column.h"
#include "engine/catalog/kdbconfig_index.h"
#include "engine/exec/kdbexec_cursor.h"
#include "engine/exec/kdbexec_filter.h"
#include "engine/exec/kdbexec_walkwork.h"

namespace kdb {

namespace {

// A walk that keeps finding the index changed is not being read but fought over (or its file
// lies): after this many fresh starts the caller gets an error instead of a hang.
constexpr int32_t MaximumAttempts = 100000;

int32_t Sign(int32_t Value) {
  return Value < 0 ? -1 : (Value > 0 ? 1 : 0);
}

[[noreturn]] void RaiseKeptChanging(TKDBLocalCursor& Cursor) {
  throw EKDBException(
      1011, FormatText(u"An error occurred with the %s %s (%s)",
                       {u"cursor", Cursor.ReadName(), u"The table kept changing while it was read"}));
}

// Rows to set in a bitmap, gathered a word (the 32 numbers from First on) at a time: a walk that
// mostly meets neighbouring rows sets each word in one descent of the tree, where each row would
// take its own. A word of one row (rows far apart) waits among the lone rows, which are set
// together: a walk that meets its rows out of order (a secondary index's) then descends from the
// node above their leaves instead of from the root for each. The owner flushes whenever the
// bitmap is looked at or the walk ends (also on a failure); the rows may come in any order.
struct TPendingBits {
  TKDBSparseBitmap& Bitmap;
  int32_t First = 1;
  uint32_t Bits = 0;
  // Lone rows not yet set, the first LoneCount of Lone.
  static constexpr int32_t LoneCapacity = 256;
  std::array<int32_t, LoneCapacity> Lone{};
  int32_t LoneCount = 0;
  void Add(int32_t Row) {
    const int32_t first = ((Row - 1) & ~31) + 1;
    if (first != First) {
      TakeWord();
      First = first;
    }
    Bits |= 1u << ((Row - 1) & 31);
  }
  void Flush() {
    TakeWord();
    SetLone();
  }

 private:
  void TakeWord() {
    const uint32_t bits = std::exchange(Bits, 0);
    if (bits == 0) return;
    if ((bits & (bits - 1)) == 0) {
      if (LoneCount == LoneCapacity) SetLone();
      Lone[static_cast<size_t>(LoneCount++)] = First + std::countr_zero(bits);
    } else {
      Bitmap.SetWordBits(First, bits);
    }
  }
  void SetLone() {
    const int32_t count = std::exchange(LoneCount, 0);
    Bitmap.SetBitsOf(std::span<const int32_t>(Lone.data(), static_cast<size_t>(count)));
  }
};

bool AnyNullIn(TKDBValues* Values) {
  if (Values == nullptr || Values->ReadCount() == 0) return true;
  for (int32_t index = 0; index < Values->ReadCount(); ++index)
    if (Values->ReadItems(index) == nullptr || Values->ReadItems(index)->ReadAnyNull()) return true;
  return false;
}

bool PatternIsNull(const TKDBFilterIndexCondition& Condition) {
  return Condition.Pattern == nullptr || Condition.Pattern->ReadNull();
}

bool IsComparison(TKDBTokenOperator Operator) {
  return Operator == toEQ || Operator == toNE || Operator == toLT || Operator == toLE || Operator == toGT ||
         Operator == toGE;
}

// The text of a key column as its key holds it for all its rows: values that differ only in
// trailing blanks share one key, so the blanks are not the key's.
KString KeyText(TKDBValue& Value) {
  KString text = Value.ReadAsString();
  text.resize(static_cast<size_t>(LengthWithoutTrailingBlanks(text)));
  return text;
}

void CountKey() {
  CountWalkWork(&TKDBWalkWork::FilterKeys);
}

void ClearKeepingCount(TKDBSparseBitmap& Bitmap) {
  int32_t bits = Bitmap.ReadBitCount();
  Bitmap.ClearBits();
  Bitmap.WriteBitCount(bits);
}

// The walk's key against one list of values, as Compare orders them (sign only). The first key
// prepares the comparison on the walk's key, bound to its page by then; every later key reads
// only its page. Nothing else prepares the navigator's own key, so the preparation holds for
// the walk; where it cannot be made (values of another type, say), Compare decides each key.
// Values are borrowed and must not change during the walk.
class TPreparedOrder {
 public:
  TPreparedOrder(TKDBValues& Values, int32_t PartialLength, bool CaseInsensitive)
      : FValues(Values), FPartialLength(PartialLength), FCaseInsensitive(CaseInsensitive) {}

  // The order and, where the key's entry was read in place, in Null whether its first
  // NullColumns columns hold a NULL (what Key.AnyNull(NullColumns) answers): 1 or 0, or -1 where
  // the caller is to ask the key. A preparation read in place orders the key straight off its
  // entry, as the page search's probes do; where the one prepared column is the only one asked
  // about, its NULL flag is read there too.
  int32_t Order(TKDBIndexKey& Key, int32_t NullColumns, int32_t& Null) {
    Null = -1;
    if (FState == psUnknown)
      FState = Key.PrepareCompare(FValues, FPartialLength, FCaseInsensitive) ? psPrepared : psGeneral;
    if (FState != psPrepared || !Key.ReadComparePrepared())
      return Sign(Key.Compare(FValues, FPartialLength, FCaseInsensitive));
    // Every key entry of the page lies inside it when DirectEntries answers; the key stands on one.
    if (const uint8_t* entries = Key.DirectEntries()) {
      const uint8_t* entry =
          entries + static_cast<ptrdiff_t>(Key.ReadKeyIndex()) * Key.ReadIndexPage()->ReadKeyStreamSize();
      const bool oneSlot = OneSlot(Key);
      if (oneSlot && NullColumns == 1) Null = entry[FSlotOffset] == 0 ? 1 : 0;
      if (FSlotState == ssInteger) {
        // As CompareDirect orders one integer: a NULL first, the order turned round on a
        // descending column.
        const int32_t order = TKDBIndexKey::OrderOfSlotInteger(entry + FSlotOffset, FSlotWidth, FNumber);
        return FSlotDescending ? -order : order;
      }
      int32_t result = 0;
      if (Key.CompareDirect(entry, result)) return Sign(result);
      Null = -1;
    }
    return Sign(Key.ComparePrepared(Key.ReadKeyIndex()));
  }

  // Where Order reads each key's order off its entry by the one stored integer: how many keys
  // from Key's on, in the walk's direction on its page, Inside keeps (given the order Order
  // answers) before the first it refuses. -1 where Order reads them otherwise.
  template <typename TInside>
  int32_t InsideRun(TKDBIndexKey& Key, bool Forward, TInside&& Inside) {
    if (FState != psPrepared || !Key.ReadComparePrepared()) return -1;
    const uint8_t* entries = Key.DirectEntries();
    if (entries == nullptr || !OneSlot(Key) || FSlotState != ssInteger) return -1;
    const TKDBIndexPage& page = *Key.ReadIndexPage();
    const int64_t stride = page.ReadKeyStreamSize();
    const int32_t keyCount = page.ReadKeyCount();
    const int32_t first = Key.ReadKeyIndex();
    if (first < 0 || first >= keyCount) return 0;
    const int32_t step = Forward ? 1 : -1;
    auto keeps = [&](int32_t Offset) {
      const int32_t index = first + step * Offset;
      const int32_t order =
          TKDBIndexKey::OrderOfSlotInteger(entries + index * stride + FSlotOffset, FSlotWidth, FNumber);
      return Inside(FSlotDescending ? -order : order);
    };
    // The page's keys lie in the order this reads off them (its own search halves on it), and
    // every Inside bounds that order on one side: along the walk the keys it keeps come first
    // or not at all. So the first it refuses is found by halving, not key by key; a first key
    // refused ends the run at once.
    if (!keeps(0)) return 0;
    // Every key before Offset low is kept, none from Offset high on (the page's end).
    int32_t low = 1;
    int32_t high = Forward ? keyCount - first : first + 1;
    while (low < high) {
      const int32_t middle = low + (high - low) / 2;
      if (keeps(middle))
        low = middle + 1;
      else
        high = middle;
    }
    return low;
  }
  // Where InsideRun counts: the offset in each key entry of its integer's NULL flag.
  int32_t NullOffset() const { return FSlotOffset; }

 private:
  enum TState { psUnknown, psPrepared, psGeneral };
  // ssInteger: the one value is an integer of FSlotWidth bytes, FNumber, ordered by the stored
  // integer alone (ReadDirectInteger); ssBytes: text or bytes ordered by CompareDirect.
  enum TSlotState { ssUnknown, ssNone, ssInteger, ssBytes };
  // Whether the preparation is of one column read in place, whose slot then lies FSlotOffset
  // bytes into each key entry (its first byte the NULL flag). Looked at once, once prepared:
  // the values do not change during the walk.
  bool OneSlot(TKDBIndexKey& Key) {
    if (FSlotState == ssUnknown) {
      TKDBIndexKey::TKDBDirectBytes bytes;
      FSlotState = ssNone;
      if (Key.ReadDirectInteger(FSlotOffset, FSlotWidth, FNumber, FSlotDescending)) {
        FSlotState = ssInteger;
      } else if (Key.SingleBytes(bytes)) {
        FSlotOffset = bytes.Offset;
        FSlotState = ssBytes;
      }
    }
    return FSlotState != ssNone;
  }

  TKDBValues& FValues;  // borrowed
  int32_t FPartialLength;
  bool FCaseInsensitive;
  TState FState = psUnknown;
  TSlotState FSlotState = ssUnknown;
  int32_t FSlotOffset = 0;
  int32_t FSlotWidth = 0;
  int64_t FNumber = 0;
  bool FSlotDescending = false;
};

}  // namespace

// ---- TKDBFilterRowsetNavigator -------------------------------------------------------------------

TKDBFilterRowsetNavigator::TKDBFilterRowsetNavigator(TKDBLocalFilter& OwnerFilter)
    : TKDBRowsetNavigator(OwnerFilter.ReadCursor().ReadTableManager()->GetRowsetManager()),
      FFilter(OwnerFilter),
      FFilterLockProgress(std::make_unique<TKDBFilterRowsetNavigatorLockProgress>(this)) {
  TKDBRowsetManager* rows = ReadRowsetManager();
  TKDBRowsetFileTable* table = rows->ReadRowsetTable();
  FSearchRowValues = std::make_unique<TKDBRowsetRowValues>(
      rows->ReadTableManager()->ReadSettings().ReadCharacterSet(), *table->ReadRowColumns(),
      table->ReadRowBlobAccess(), table->ReadRowEvaluator());
}

TKDBFilterRowsetNavigator::~TKDBFilterRowsetNavigator() = default;

void TKDBFilterRowsetNavigator::EnsureReadLock() {
  FFilter.ReadCursor().ReadTableManager()->CheckForChanges(false);
}

bool TKDBFilterRowsetNavigator::ScanRows(TKDBSparseBitmap& Bitmap, TScanRows Rows, const TRowVisit& Visit,
                                         bool WantProgress) {
  TKDBVirtualTableManager* table = FFilter.ReadCursor().ReadTableManager();
  TKDBRowsetManager* rows = ReadRowsetManager();
  int32_t bits = Bitmap.ReadBitCount();
  const bool onlySetBits = Rows != srEveryRow;
  const bool changeBits = Rows != srReadSetBits;
  if (!onlySetBits) ClearKeepingCount(Bitmap);
  FFilterLockProgress->Start();
  struct TFinish {
    TKDBProgress& Progress;
    ~TFinish() { Progress.Finish(); }
  } finish{*FFilterLockProgress};
  EnsureReadLock();
  TKDBClockStride lockClock(TKDBFilterRowsetNavigatorLockProgress::LockInterval);
  TKDBClockStride progressClock(WantProgress ? FFilter.ReadProgressInterval() : 0);
  int32_t maxReadAhead = std::max(rows->ReadMaxReadAheadBufferCount(), 1);
  int32_t row = 0;
  // A read-only scan's bitmap stays as it is: its rows are taken in one walk of the tree, not
  // found by a descent from the root per row.
  const bool readOnly = !changeBits;
  size_t setRowAt = 0;
  FSetRows.clear();
  if (readOnly) Bitmap.AppendBitsSet(FSetRows);
  // An every-row scan meets the rows in ascending order: the passing ones of one word are set
  // together when the scan leaves the word, ends, is aborted or fails, or hands control out
  // through the progress check.
  TPendingBits pending{Bitmap};
  try {
    for (;;) {
      // Other sessions may have added rows while the lock was given up.
      int32_t last = std::min(rows->ReadLastNumber(), bits);
      int32_t readAhead = 1;
      if (readOnly) {
        if (setRowAt == FSetRows.size()) break;
        row = FSetRows[setRowAt++];
        if (row > last) break;  // no row answers these bits any more (the table was emptied)
      } else if (onlySetBits) {
        if (!Bitmap.NextBitSet(row) || row > bits) break;
        if (row > last) {
          // No row answers these bits any more (the table was emptied meanwhile).
          do Bitmap.ClearBit(row, false);
          while (Bitmap.NextBitSet(row) && row <= bits);
          break;
        }
      } else {
        if (++row > last) break;
        readAhead = std::min(maxReadAhead, last - row + 1);
      }
      // The scan keeps nothing of a row: one only the block cache holds is read from there, not
      // into a cache buffer that would push out one a later fetch wants.
      const bool fetched = !rows->ReadRowFromBlock(row, FBlockRow);
      // Only a fetch reads ahead: the rows set next are counted for it alone (a read-only scan
      // counts them on its list of the set rows, a search of the bitmap per fetch spared).
      if (fetched && readOnly) {
        // As NextBitsSet counts them: the set rows right after this one, at least one.
        int32_t following = 0;
        for (size_t at = setRowAt;
             following < maxReadAhead && at < FSetRows.size() && FSetRows[at] == row + following + 1; ++at)
          ++following;
        readAhead = row >= bits ? 1 : std::max(following, 1);
      } else if (fetched && onlySetBits) {
        readAhead = Bitmap.NextBitsSet(row, maxReadAhead);
      }
      TKDBRowsetRow* stored = fetched ? rows->GetRow(row, true, NavigateForward, readAhead) : FBlockRow.get();
      CountWalkWork(&TKDBWalkWork::FilterRows);
      bool passes = false;
      try {
        if (stored->ReadStatus() != rsDeleted) {
          FSearchRowValues->WriteRow(stored);
          FScanRowNumber = row;
          passes = Visit(*FSearchRowValues);
        }
      } catch (...) {
        FSearchRowValues->WriteRow(nullptr);
        if (fetched) rows->PutRow(stored);
        throw;
      }
      // A row of the cache goes back unbound; the scan's own row may stay bound, the next row's
      // binding clears what its values read.
      if (fetched) {
        FSearchRowValues->WriteRow(nullptr);
        rows->PutRow(stored);
      }
      if (onlySetBits && changeBits && !passes) Bitmap.ClearBit(row, false);
      if (!onlySetBits && passes) pending.Add(row);
      bool released = false;
      if (lockClock.Due() && !FFilterLockProgress->CheckInterval()) {
        table->UnlockObject(ltRead);
        Environment->Sleep(TKDBLocalCursor::ReadLockPause);
        released = true;
      }
      if (WantProgress && progressClock.Due()) {
        pending.Flush();
        if (!FFilter.CheckProgressInterval()) return false;
      }
      if (released) EnsureReadLock();
    }
  } catch (...) {
    pending.Flush();
    throw;
  }
  pending.Flush();
  return true;
}

bool TKDBFilterRowsetNavigator::BuildUnoptimizedBitmap(TKDBSparseBitmap& Bitmap,
                                                       TKDBTokenOperator UpperOperator,
                                                       const TKDBFilterRowPredicate& Predicate,
                                                       bool WantProgress) {
  return ScanRows(Bitmap, UpperOperator == toAND ? srSetBits : srEveryRow, Predicate, WantProgress);
}

bool TKDBFilterRowsetNavigator::BuildNonDeletedBitmap(TKDBSparseBitmap& Bitmap, TKDBTokenOperator Operator,
                                                      bool WantProgress) {
  return ScanRows(
      Bitmap, Operator == toAND ? srSetBits : srEveryRow, [](TKDBRowValues&) { return true; }, WantProgress);
}

bool TKDBFilterRowsetNavigator::BuildUnoptimizedRangeBitmap(TKDBSparseBitmap& Bitmap, int32_t IndexNumber,
                                                            TKDBKeyValues& StartKeyValues,
                                                            TKDBKeyValues& EndKeyValues, bool WantProgress,
                                                            TKDBFilterKeyList* Listed) {
  TKDBLocalCursor& cursor = FFilter.ReadCursor();
  bool first = true;
  TKDBIndex* listedIndex = cursor.GetTableIndex(IndexNumber);
  if (Listed != nullptr) {
    Listed->Clear();
    // Spare keys of another index have another shape.
    if (Listed->SpareIndex != listedIndex) Listed->Spare.clear();
    Listed->SpareIndex = listedIndex;
    Listed->Complete = true;
  }
  // The lowest and highest key values so far. Keys being listed are left out: the sorted list
  // ends in them (only their values count for the range's ends).
  auto widen = [&](TKDBKeyValues& Key) {
    if (first) {
      StartKeyValues.Assign(Key);
      EndKeyValues.Assign(Key);
      first = false;
    } else {
      if (Key.Compare(StartKeyValues, 0, false) < 0) StartKeyValues.Assign(Key);
      if (Key.Compare(EndKeyValues, 0, false) > 0) EndKeyValues.Assign(Key);
    }
  };
  auto giveUpList = [&] {
    for (TKDBFilterKeyList::TEntry& entry : Listed->Entries) widen(*entry.Key);
    Listed->Clear();
  };
  // A listed key with a value per key column takes the row's values straight into them: the
  // values and RowID a copy of the cursor's key made of the row would take, without that key.
  std::vector<int32_t>& keyPositions = FKeyPositions;
  bool keyRowID = false;
  if (Listed != nullptr) cursor.ReadKeyLayout(IndexNumber, keyPositions, keyRowID);
  // The scan must not change the bitmap: its rows are only read.
  const bool result = ScanRows(
      Bitmap, srReadSetBits,
      [&](TKDBRowValues& Row) {
        if (Listed != nullptr && Listed->Complete && Listed->Entries.size() >= Listed->MaximumKeys)
          giveUpList();
        std::unique_ptr<TKDBContainedIndexKeyValues> copy;
        if (Listed != nullptr && Listed->Complete) {
          if (!Listed->Spare.empty()) {
            copy = std::move(Listed->Spare.back());
            Listed->Spare.pop_back();
          } else {
            copy = std::make_unique<TKDBContainedIndexKeyValues>(cursor.ReadCharacterSet(), listedIndex);
          }
          if (static_cast<size_t>(copy->ReadCount()) == keyPositions.size()) {
            for (size_t at = 0; at < keyPositions.size(); ++at)
              copy->ReadItems(static_cast<int32_t>(at))->Assign(*Row.GetValue(keyPositions[at]));
            copy->WriteRowID(keyRowID ? Row.GetValue(0)->ReadAsInteger() : 0);
            Listed->Entries.push_back({std::move(copy), FScanRowNumber});
            return true;
          }
        }
        cursor.BuildKeyFromRow(Row, IndexNumber);
        TKDBIndexKeyValues& key = cursor.GetKeyValues(IndexNumber);
        if (copy) {
          copy->Assign(key);
          Listed->Entries.push_back({std::move(copy), FScanRowNumber});
        } else {
          widen(key);
        }
        key.DeleteAll();  // its items are the row's, which go with the row
        return true;
      },
      WantProgress);
  if (Listed == nullptr) return result;
  if (!result || !Listed->Complete) {
    giveUpList();
    return result;
  }
  // Rows often lie in the file in the index's order (keys given in ascending order as the rows
  // were added): one pass tells, and such a list needs no sort.
  auto before = [](const TKDBFilterKeyList::TEntry& A, const TKDBFilterKeyList::TEntry& B) {
    return CompareListedKeys(*A.Key, *B.Key) < 0;
  };
  if (!std::is_sorted(Listed->Entries.begin(), Listed->Entries.end(), before))
    std::sort(Listed->Entries.begin(), Listed->Entries.end(), before);
  if (!Listed->Entries.empty()) {
    StartKeyValues.Assign(*Listed->Entries.front().Key);
    EndKeyValues.Assign(*Listed->Entries.back().Key);
  }
  return result;
}

void TKDBFilterKeyList::Clear() noexcept {
  static std::atomic<uint64_t> lastGeneration{0};
  Generation = lastGeneration.fetch_add(1, std::memory_order_relaxed) + 1;
  for (TEntry& entry : Entries) {
    if (Spare.size() >= MaximumSpareKeys) break;
    try {
      Spare.push_back(std::move(entry.Key));
    } catch (...) {
      break;  // no room to keep it: it goes with the entry
    }
  }
  Entries.clear();
  Complete = false;
}

int32_t CompareListedKeys(TKDBKeyValues& A, TKDBKeyValues& B) {
  // Integer columns, the usual keys, order by their numbers as the value comparison orders them
  // (a NULL, another type or a column past them is left to that comparison): a listing is
  // sorted and searched with this, and the general comparison costs several times more.
  auto number = [](TKDBValue& Value, int64_t& Number) {
    if (Value.ReadNull()) return false;
    switch (Value.ReadDataType()) {
      case DataTypeInteger:
        Number = Value.GetRawInteger();
        return true;
      case DataTypeBigInt:
        Number = Value.GetRawLargeInt();
        return true;
      case DataTypeSmallInt:
        Number = Value.GetRawSmallInt();
        return true;
      default:
        return false;
    }
  };
  const int32_t common = std::min(A.ReadCount(), B.ReadCount());
  int32_t column = 0;
  for (; column < common; ++column) {
    int64_t numberA = 0, numberB = 0;
    if (!number(*A.ReadItems(column), numberA) || !number(*B.ReadItems(column), numberB)) break;
    if (numberA != numberB) return (numberA < numberB) != A.GetColumnDescending(column) ? -1 : 1;
  }
  // Equal so far: the comparison decides the rest (and a key without values, as it always has).
  const int32_t order = column < common || common == 0 ? A.Compare(B, 0, false) : 0;
  if (order != 0) return order;
  const int32_t rowA = A.ReadRowID(), rowB = B.ReadRowID();
  return rowA < rowB ? -1 : (rowA > rowB ? 1 : 0);
}

// ---- TKDBFilterIndexNavigator: set-up and helpers ------------------------------------------------

TKDBFilterIndexNavigator::TKDBFilterIndexNavigator(TKDBLocalFilter& OwnerFilter, int32_t Number)
    : TKDBIndexNavigator(OwnerFilter.ReadCursor().ReadTableManager()->GetIndexManager(), Number),
      FFilter(&OwnerFilter),
      FIndex(OwnerFilter.ReadCursor().GetTableIndex(Number)) {
  TKDBIndexColumns* columns = FIndex->ReadIndexColumns();
  FDescending = columns->ReadCount() > 0 && columns->GetIndexColumn(0)->ReadDescending();
  FTextIndex = FIndex->ReadIndexType() == IndexTypeText;
  int32_t characterSet = OwnerFilter.ReadCursor().ReadCharacterSet();
  FKeyValues = std::make_unique<TKDBIndexKeyValues>(characterSet, FIndex);
  FPrefixKey = std::make_unique<TKDBContainedIndexKeyValues>(characterSet, FIndex);
}

TKDBFilterIndexNavigator::~TKDBFilterIndexNavigator() {
  FKeyValues->DeleteAll();
}

void TKDBFilterIndexNavigator::Park() noexcept {
  FKeyValues->DeleteAll();
}

void TKDBFilterIndexNavigator::EnsureReadLock() {
  FFilter->ReadCursor().ReadTableManager()->CheckForChanges(false);
}

void TKDBFilterIndexNavigator::ReleaseReadLock() noexcept {
  try {
    FFilter->ReadCursor().ReadTableManager()->UnlockObject(ltRead);
  } catch (...) {
    // The lock is a state flag of the table manager; a failed release leaves nothing to undo.
  }
}

bool TKDBFilterIndexNavigator::Retry(TKDBSparseBitmap& Bitmap, const TAttempt& Attempt) {
  EnsureReadLock();
  for (int32_t attempt = 0; attempt < MaximumAttempts; ++attempt) {
    ClearKeepingCount(Bitmap);
    bool foundChanges = false;
    bool result = Attempt(foundChanges);
    if (!foundChanges) return result;
  }
  RaiseKeptChanging(FFilter->ReadCursor());
}

int32_t TKDBFilterIndexNavigator::RetryCount(const std::function<int32_t(bool& FoundChanges)>& Attempt) {
  for (int32_t attempt = 0; attempt < MaximumAttempts; ++attempt) {
    bool foundChanges = false;
    int32_t result = Attempt(foundChanges);
    if (!foundChanges) return result;
  }
  RaiseKeptChanging(FFilter->ReadCursor());
}

int32_t TKDBFilterIndexNavigator::SetPrefixKey(KStringView Pattern, char16_t Wildcard, char16_t EscapeChar,
                                               KString& Prefix) {
  Prefix = KString(Pattern);
  int32_t partial = ExtractPatternPrefix(Prefix, Wildcard, EscapeChar);
  TKDBValue* value = FPrefixKey->ReadItems(0);
  value->WriteAsString(Prefix);
  FKeyValues->DeleteAll();
  FKeyValues->Add(value);
  return partial;
}

void TKDBFilterIndexNavigator::SetNullKey(int32_t Count) {
  FKeyValues->DeleteAll();
  Count = std::clamp(Count, 1, std::max(FPrefixKey->ReadCount(), 1));
  for (int32_t index = 0; index < Count && index < FPrefixKey->ReadCount(); ++index) {
    TKDBValue* value = FPrefixKey->ReadItems(index);
    value->WriteNull(true);
    FKeyValues->Add(value);
  }
}

int32_t TKDBFilterIndexNavigator::KeyCollation(bool CaseInsensitive) const {
  TKDBIndexColumns* columns = FIndex->ReadIndexColumns();
  int32_t collation = columns->ReadCount() > 0 ? columns->GetIndexColumn(0)->ReadCollation() : 0;
  if (CaseInsensitive) SetFlagBit(collation, CollationIgnoreCaseBit);
  return collation;
}

// ---- Walks ---------------------------------------------------------------------------------------

bool TKDBFilterIndexNavigator::WalkFrom(TKDBSparseBitmap& Bitmap, bool Forward, bool CheckAbort,
                                        bool WantProgress, const TKeyVisit& Visit, bool& FoundChanges,
                                        const TRunCount* Run) {
  if (FoundChanges || (ReadBoF() && ReadEoF())) return true;
  // A key's rows are taken whole: start at its first (last) row whatever the move left.
  if (Forward)
    ReadKey().FirstRow();
  else
    ReadKey().LastRow();
  // The row number of the key in hand as the step onto it read and checked it (0: not known,
  // as for the first key). For a key of one row (every key of a unique index) it is the only bit
  // to set.
  int32_t stepped = 0;
  const bool askProgress = CheckAbort && WantProgress;
  TKDBClockStride progressClock(askProgress ? FFilter->ReadProgressInterval() : 0);
  // A unique index's rows mostly follow its key order (keys added as rows were): they are set a
  // word at a time. The bits stand set whenever the walk ends or asks the progress.
  TPendingBits pending{Bitmap};
  // The keys Run counts from the key in hand (stepped onto, its number checked) are taken off
  // the leaf's entries as the steps below take them one by one: each counted, each one not
  // skipped set, each one stepped onto checked for its row number, the key the visit stops at
  // too. A unique leaf only: one row per key, its number in the entry.
  enum TRunEnd { reNone, reLeafEnd, reStop };
  const bool runs = Run != nullptr && *Run && !askProgress;
  // Out of line: the walks without a run keep their loop as it was.
  auto takeRun = [&](TKDBIndexKey & Key) __attribute__((noinline)) {
    TKDBIndexPage& page = ReadPage();
    if (!page.ReadUniqueKeys() || TKDBIndexNavigator::ReadRowCount() <= 0) return reNone;
    const TKeyRun run = (*Run)(Key, Forward);
    if (run.Count < 0) return reNone;
    const int32_t step = Forward ? 1 : -1;
    const int32_t first = Key.ReadKeyIndex();
    const int32_t stop = first + step * run.Count;  // the key the visit stops at, where on the leaf
    const bool stopsHere = stop >= 0 && stop < page.ReadKeyCount();
    const int32_t last = stopsHere ? stop : stop - step;  // the last key stepped onto
    const int32_t keySize = Key.ReadKeySize();
    const int64_t stride = page.ReadKeyStreamSize();
    TKDBMemoryStream& stream = page.ReadBufferStream();
    if (std::min(first, last) < 0 ||
        page.ReadHeaderSize() + std::max(first, last) * stride + keySize + 4 > stream.ReadSize())
      return reNone;
    const uint8_t* entries = stream.ReadMemory() + page.ReadHeaderSize();
    const int32_t lastRow = ReadRowFileEnd();
    const int32_t bitCount = Bitmap.ReadBitCount();
    // A number outside the row file as the walk began is read as a step onto its key reads it:
    // an error where it names no row of the file.
    auto numberAt = [&](int32_t Index) {
      const int32_t number = TKDBIndexKey::EntryNumber(entries + Index * stride, keySize);
      if (number >= 1 && number <= lastRow) return number;
      Key.MoveTo(Index);
      SetBoF(false);
      SetEoF(false);
      return TKDBIndexNavigator::ReadRowNumber();
    };
    int32_t number = stepped;
    for (int32_t index = first; index != stop; index += step) {
      if (index != first) number = numberAt(index);
      CountKey();
      if (run.NullOffset >= 0 && entries[index * stride + run.NullOffset] == 0) continue;
      if (number <= bitCount) pending.Add(number);
    }
    if (last != first) {
      Key.MoveTo(last);
      SetBoF(false);
      SetEoF(false);
    }
    // At the leaf's end the move onto the next leaf reads the number of the key it meets.
    if (!stopsHere) return reLeafEnd;
    if (stop != first) stepped = numberAt(stop);
    CountKey();
    return reStop;
  };
  try {
    for (;;) {
      TKDBIndexKey& key = ReadKey();
      if (runs && stepped > 0) {
        const TRunEnd end = takeRun(key);
        if (end == reStop) break;
        if (end == reLeafEnd) {
          if (!(Forward ? MoveNext(FoundChanges, &stepped) : MovePrior(FoundChanges, &stepped))) break;
          continue;
        }
      }
      CountKey();
      TKeyStep step = Visit(key);
      if (step == ksStop) break;
      if (step == ksSet) {
        if (stepped > 0 && (ReadPage().ReadUniqueKeys() || key.ReadRowCount() == 1)) {
          if (stepped <= Bitmap.ReadBitCount()) pending.Add(stepped);
        } else if (Forward) {
          key.SetNextBitmapValue(Bitmap);
        } else {
          key.SetPriorBitmapValue(Bitmap);
        }
      } else if (Forward) {
        key.LastRow();
      } else {
        key.FirstRow();
      }
      if (askProgress && progressClock.Due()) {
        pending.Flush();
        if (!FFilter->CheckProgressInterval()) return false;
      }
      if (StepOnLeaf(key, Forward, stepped)) continue;
      if (!(Forward ? MoveNext(FoundChanges, &stepped) : MovePrior(FoundChanges, &stepped))) break;
    }
  } catch (...) {
    pending.Flush();
    throw;
  }
  pending.Flush();
  return true;
}

bool TKDBFilterIndexNavigator::StepOnLeaf(TKDBIndexKey& Key, bool Forward, int32_t& RowNumber) {
  if (ReadPage().ReadKeyCount() == 0 || TKDBIndexNavigator::ReadRowCount() <= 0) return false;
  if (!(Forward ? Key.Next() : Key.Prior())) return false;
  SetBoF(false);
  SetEoF(false);
  // Raises on a row number outside the row file, as the move's validation does.
  RowNumber = TKDBIndexNavigator::ReadRowNumber();
  return true;
}

bool TKDBFilterIndexNavigator::WalkFromLow(TKDBSparseBitmap& Bitmap, const TKeyVisit& Visit,
                                           bool& FoundChanges, const TRunCount* Run) {
  bool positioned = FDescending ? Last(FoundChanges) : First(FoundChanges);
  if (!positioned || FoundChanges) return true;
  return WalkFrom(Bitmap, !FDescending, false, false, Visit, FoundChanges, Run);
}

bool TKDBFilterIndexNavigator::WalkFromHigh(TKDBSparseBitmap& Bitmap, const TKeyVisit& Visit,
                                            bool& FoundChanges, const TRunCount* Run) {
  bool positioned = FDescending ? First(FoundChanges) : Last(FoundChanges);
  if (!positioned || FoundChanges) return true;
  return WalkFrom(Bitmap, FDescending, false, false, Visit, FoundChanges, Run);
}

void TKDBFilterIndexNavigator::WalkEqual(TKDBSparseBitmap& Bitmap, TKDBValues& Values, int32_t PartialLength,
                                         bool CaseInsensitive, int32_t KeyCount, bool& FoundChanges) {
  if (Search(Values, PartialLength, CaseInsensitive, FoundChanges) != 0 || FoundChanges) return;
  TPreparedOrder order(Values, PartialLength, CaseInsensitive);
  WalkFrom(
      Bitmap, true, false, false,
      [&](TKDBIndexKey& Key) {
        int32_t null = -1;
        if (order.Order(Key, KeyCount, null) != 0) return ksStop;
        return (null < 0 ? Key.AnyNull(KeyCount) : null == 1) ? ksSkip : ksSet;
      },
      FoundChanges);
}

bool TKDBFilterIndexNavigator::ScanAll(TKDBSparseBitmap& Bitmap, bool WantProgress, const TKeyVisit& Visit,
                                       bool& FoundChanges) {
  if (!First(FoundChanges) || FoundChanges) return true;
  return WalkFrom(Bitmap, true, true, WantProgress, Visit, FoundChanges);
}

void TKDBFilterIndexNavigator::WalkCondition(TKDBSparseBitmap& Bitmap,
                                             const TKDBFilterIndexCondition& Condition, bool& FoundChanges) {
  const TKDBTokenOperator op = Condition.Operator;
  const int32_t partial = Condition.PartialLength;
  const bool caseInsensitive = Condition.CaseInsensitive;
  const std::vector<TKDBValues*>& operands = Condition.Operands;
  // Keys on the selected side of Order's values while Inside holds for their value-order
  // comparison (index order, mirrored on a descending index): each key's visit, and the run of
  // them a leaf's entries show at once. Order is the caller's and outlives the walk.
  auto whileInside = [&](TPreparedOrder& Order, int32_t KeyCount, auto Inside) -> TKeyVisit {
    return [&Order, KeyCount, Inside, descending = FDescending](TKDBIndexKey& Key) {
      int32_t null = -1;
      const int32_t inIndex = Order.Order(Key, KeyCount, null);
      if (!Inside(descending ? -inIndex : inIndex)) return ksStop;
      return (null < 0 ? Key.AnyNull(KeyCount) : null == 1) ? ksSkip : ksSet;
    };
  };
  auto runInside = [&](TPreparedOrder& Order, int32_t KeyCount, auto Inside) -> TRunCount {
    // The run reads one column's NULL flag, as the visit does for a key of one value only.
    if (KeyCount != 1) return {};
    return [&Order, Inside, descending = FDescending](TKDBIndexKey& Key, bool Forward) {
      TKeyRun run;
      run.Count = Order.InsideRun(Key, Forward,
                                  [&](int32_t InIndex) { return Inside(descending ? -InIndex : InIndex); });
      run.NullOffset = Order.NullOffset();
      return run;
    };
  };
  // From the index's end holding the lowest (highest) values.
  auto walkInside = [&](bool FromLow, TKDBValues& Values, int32_t KeyCount, auto Inside) {
    TPreparedOrder order(Values, partial, caseInsensitive);
    const TKeyVisit visit = whileInside(order, KeyCount, Inside);
    const TRunCount run = runInside(order, KeyCount, Inside);
    if (FromLow)
      WalkFromLow(Bitmap, visit, FoundChanges, &run);
    else
      WalkFromHigh(Bitmap, visit, FoundChanges, &run);
  };
  auto below = [](int32_t Order) { return Order < 0; };
  auto above = [](int32_t Order) { return Order > 0; };

  if (IsComparison(op)) {
    if (operands.empty() || AnyNullIn(operands[0])) return;
    TKDBValues& values = *operands[0];
    int32_t count = values.ReadCount();
    switch (op) {
      case toEQ:
        WalkEqual(Bitmap, values, partial, caseInsensitive, count, FoundChanges);
        return;
      case toGE:
        walkInside(false, values, count, [](int32_t Order) { return Order >= 0; });
        return;
      case toGT:
        walkInside(false, values, count, above);
        return;
      case toLE:
        walkInside(true, values, count, [](int32_t Order) { return Order <= 0; });
        return;
      case toLT:
        walkInside(true, values, count, below);
        return;
      default:  // toNE
        walkInside(true, values, count, below);
        if (!FoundChanges) walkInside(false, values, count, above);
        return;
    }
  }
  switch (op) {
    case toBETWEEN:
    case toNOTBETWEEN: {
      if (operands.size() < 2 || AnyNullIn(operands[0]) || AnyNullIn(operands[1])) return;
      TKDBValues& lower = *operands[0];
      TKDBValues& upper = *operands[1];
      int32_t count = lower.ReadCount();
      if (op == toNOTBETWEEN) {
        walkInside(true, lower, count, below);
        if (!FoundChanges) walkInside(false, upper, count, above);
        return;
      }
      // From the bound met first in index order to the other one.
      TKDBValues& start = FDescending ? upper : lower;
      int32_t found = Search(start, partial, caseInsensitive, FoundChanges);
      if (FoundChanges || found == -1) return;
      auto walkTo = [&](TKDBValues& End, auto Inside) {
        TPreparedOrder order(End, partial, caseInsensitive);
        const TRunCount run = runInside(order, count, Inside);
        WalkFrom(Bitmap, true, false, false, whileInside(order, count, Inside), FoundChanges, &run);
      };
      if (FDescending)
        walkTo(lower, [](int32_t Order) { return Order >= 0; });
      else
        walkTo(upper, [](int32_t Order) { return Order <= 0; });
      return;
    }
    case toIN:
      for (TKDBValues* item : operands) {
        if (AnyNullIn(item)) continue;
        WalkEqual(Bitmap, *item, partial, caseInsensitive, item->ReadCount(), FoundChanges);
        if (FoundChanges) return;
      }
      return;
    case toISNULL:
    case toISNOTNULL: {
      int32_t count = std::max(Condition.KeyValueCount, 1);
      if (op == toISNULL)
        WalkFromLow(
            Bitmap, [count](TKDBIndexKey& Key) { return Key.AllNull(count) ? ksSet : ksStop; }, FoundChanges);
      else
        WalkFromHigh(
            Bitmap, [count](TKDBIndexKey& Key) { return Key.AnyNull(count) ? ksStop : ksSet; }, FoundChanges);
      return;
    }
    case toLIKE:
    case toNOTLIKE: {
      if (PatternIsNull(Condition)) return;
      const KString pattern = Condition.Pattern->ReadAsString();
      // A pattern of wildcards alone matches every value.
      const bool everything = !pattern.empty() && pattern.find_first_not_of(u'%') == KString::npos;
      // The walk finds the keys by the pattern's literal prefix; each one is then matched as the
      // pattern matches a value, because keys compare without their trailing blanks and the
      // pattern does not, and because escapes are the pattern's, not the keys'.
      TKDBPatternMatcher matcher;
      matcher.Compile(KeyCollation(caseInsensitive), pattern, Condition.EscapeChar, u'_', u'%');
      auto matches = [&](TKDBIndexKey& Key) { return matcher.Matches(KeyText(*Key.ReadItems(0))); };
      if (op == toNOTLIKE) {
        if (everything) return;
        WalkFromLow(
            Bitmap, [&](TKDBIndexKey& Key) { return Key.AnyNull(1) || matches(Key) ? ksSkip : ksSet; },
            FoundChanges);
        return;
      }
      if (everything) {
        WalkFromHigh(
            Bitmap, [](TKDBIndexKey& Key) { return Key.AnyNull(1) ? ksStop : ksSet; }, FoundChanges);
        return;
      }
      bool wildcard = false;
      const KString prefix = PatternLiteralPrefix(pattern, Condition.EscapeChar, u'_', u'%', wildcard);
      TKDBValue* value = FPrefixKey->ReadItems(0);
      value->WriteAsString(prefix);
      FKeyValues->DeleteAll();
      FKeyValues->Add(value);
      // Without a wildcard the keys equal to the text, else those starting with it.
      const int32_t partial = wildcard ? static_cast<int32_t>(prefix.size()) : 0;
      if (wildcard && prefix.empty()) {
        WalkFromHigh(
            Bitmap,
            [&](TKDBIndexKey& Key) { return Key.AnyNull(1) ? ksStop : (matches(Key) ? ksSet : ksSkip); },
            FoundChanges);
        return;
      }
      if (Search(*FKeyValues, partial, caseInsensitive, FoundChanges) != 0 || FoundChanges) return;
      WalkFrom(
          Bitmap, true, false, false,
          [&](TKDBIndexKey& Key) {
            if (Key.Compare(*FKeyValues, partial, caseInsensitive) != 0) return ksStop;
            return Key.AnyNull(1) || !matches(Key) ? ksSkip : ksSet;
          },
          FoundChanges);
      return;
    }
    default:
      return;
  }
}

// ---- Key ranges ----------------------------------------------------------------------------------

int32_t TKDBFilterIndexNavigator::CompareKeyColumn(TKDBIndexKey& Key, int32_t Column, TKDBValue& Value,
                                                   int32_t Partial) {
  TKDBValue& item = *Key.ReadItems(Column);
  if (item.IsTextType()) return Sign(item.Compare(Value, Partial, false, Key.GetColumnCollation(Column)));
  return Sign(item.Compare(Value, 0, false, 0));
}

TKDBFilterIndexNavigator::TIntegerBound TKDBFilterIndexNavigator::IntegerBoundOf(TKDBIndexKey& Key,
                                                                                 int32_t Column,
                                                                                 TKDBValue* Value,
                                                                                 TKDBValue* High) {
  // An integer key column against an integer value orders the two numbers whatever their
  // widths; a float, a decimal or text on either side keeps the value comparison's own rules.
  auto integer = [](TKDBValue* Candidate) {
    if (Candidate == nullptr || Candidate->ReadNull()) return false;
    const int32_t type = Candidate->ReadDataType();
    return type == DataTypeSmallInt || type == DataTypeInteger || type == DataTypeBigInt;
  };
  TIntegerBound bound;
  if (!integer(Value) || (High != nullptr && !integer(High))) return bound;
  if (!Key.ReadIntegerSlot(Column, bound.Offset, bound.Width)) return bound;
  bound.Value = Value->ReadAsLargeInt();
  if (High != nullptr) bound.High = High->ReadAsLargeInt();
  bound.Direct = true;
  return bound;
}

TKDBFilterIndexNavigator::TKeyStep TKDBFilterIndexNavigator::PlaceInRange(TKDBIndexKey& Key,
                                                                          const TKDBFilterKeyRange& Range,
                                                                          TKDBValue* Point, uint64_t* Held,
                                                                          const TIntegerBounds* Integers) {
  // Keys are ordered column by column: the verdict of the first column that is not inside
  // decides, and on one column a key past some bound is past the range whatever the others say.
  int32_t decidingColumn = INT_MAX;
  TKeyStep verdict = ksSet;
  auto outside = [&](int32_t Column, bool BelowInValue) {
    // Values below a bound come first on an ascending column and last on a descending one.
    TKeyStep step = BelowInValue != Key.GetColumnDescending(Column) ? ksSkip : ksStop;
    if (Column < decidingColumn || (Column == decidingColumn && step == ksStop)) {
      decidingColumn = Column;
      verdict = step;
    }
  };
  // The key's bytes, for the bounds compared by their integers (null: every bound by values).
  const uint8_t* entry = Integers != nullptr ? Key.CurrentEntry() : nullptr;
  // Where Integer (null: none) is a direct integer bound, its column's slot in the key.
  auto slotOf = [entry](const TIntegerBound* Integer) -> const uint8_t* {
    return Integer != nullptr && Integer->Direct && entry != nullptr ? entry + Integer->Offset : nullptr;
  };
  // True when Key meets the bound.
  auto place = [&](int32_t Column, TKDBTokenOperator Operator, TKDBValue& Value, TKDBValue* High,
                   int32_t Partial, const TIntegerBound* Integer) {
    const uint8_t* slot = slotOf(Integer);
    if (slot != nullptr ? slot[0] == 0 : Key.ReadItems(Column)->ReadNull()) {
      // NULL lies below every value and satisfies no bound.
      outside(Column, true);
      return false;
    }
    const int64_t number = slot != nullptr ? TKDBIndexKey::LoadSlotInteger(slot, Integer->Width) : 0;
    const int32_t order =
        slot != nullptr ? OrderOf(number, Integer->Value) : CompareKeyColumn(Key, Column, Value, Partial);
    switch (Operator) {
      case toEQ:
        if (order == 0) return true;
        outside(Column, order < 0);
        return false;
      case toGE:
        if (order >= 0) return true;
        outside(Column, true);
        return false;
      case toGT:
        if (order > 0) return true;
        outside(Column, true);
        return false;
      case toLE:
        if (order <= 0) return true;
        outside(Column, false);
        return false;
      case toLT:
        if (order < 0) return true;
        outside(Column, false);
        return false;
      default:  // toBETWEEN
        if (order < 0) {
          outside(Column, true);
          return false;
        }
        if ((slot != nullptr ? OrderOf(number, Integer->High)
                             : CompareKeyColumn(Key, Column, *High, Partial)) > 0) {
          outside(Column, false);
          return false;
        }
        return true;
    }
  };
  const size_t count = Range.Bounds.size();
  const bool integers = Integers != nullptr && Integers->Bounds.size() == count;
  for (size_t index = 0; index < count; ++index) {
    const TKDBFilterKeyRange::TBound& bound = Range.Bounds[index];
    const TIntegerBound* integer = integers ? &Integers->Bounds[index] : nullptr;
    const uint64_t bit = index < 64 ? uint64_t{1} << index : 0;
    if (Held != nullptr && (*Held & bit) != 0) {
      // A held bound is on the first column, so its own slot (when direct) is that column's.
      const uint8_t* slot = slotOf(integer);
      if (slot != nullptr ? slot[0] != 0 : !Key.ReadItems(0)->ReadNull()) continue;
    }
    const bool meets =
        place(bound.Column, bound.Operator, *bound.Value, bound.High, bound.PartialLength, integer);
    // A one-sided bound on the first column, a number, met by a key: where the keys that fail it
    // come first in the walk, the keys after this one meet it too.
    if (!meets || Held == nullptr || bit == 0 || bound.Column != 0 ||
        (slotOf(integer) == nullptr && Key.ReadItems(0)->IsTextType()))
      continue;
    const bool lowSide = bound.Operator == toGE || bound.Operator == toGT;
    const bool highSide = bound.Operator == toLE || bound.Operator == toLT;
    if ((lowSide || highSide) && lowSide != Key.GetColumnDescending(0)) *Held |= bit;
  }
  if (Point != nullptr)
    place(Range.PointColumn, toEQ, *Point, nullptr, 0, Integers != nullptr ? &Integers->Point : nullptr);
  return verdict;
}

int32_t TKDBFilterIndexNavigator::SetRangeKey(const TKDBFilterKeyRange& Range, TKDBValue* Point,
                                              bool AtStart) {
  FKeyValues->DeleteAll();
  TKDBIndexColumns* columns = FIndex->ReadIndexColumns();
  for (int32_t column = 0; column < columns->ReadCount(); ++column) {
    if (Point != nullptr && column == Range.PointColumn) {
      FKeyValues->Add(Point);
      continue;
    }
    const TKDBFilterKeyRange::TBound* equal = nullptr;
    for (const TKDBFilterKeyRange::TBound& bound : Range.Bounds)
      if (bound.Column == column && bound.Operator == toEQ && bound.PartialLength == 0) {
        equal = &bound;
        break;
      }
    if (equal != nullptr) {
      FKeyValues->Add(equal->Value);
      continue;
    }
    // The bound met first (last) in index order: a lower bound of an ascending column, an
    // upper one of a descending column; of several, the tightest.
    const bool lower = AtStart != columns->GetIndexColumn(column)->ReadDescending();
    const int32_t collation = columns->GetIndexColumn(column)->ReadCollation();
    TKDBValue* chosen = nullptr;
    int32_t partial = 0;
    for (const TKDBFilterKeyRange::TBound& bound : Range.Bounds) {
      if (bound.Column != column) continue;
      TKDBValue* value = nullptr;
      switch (bound.Operator) {
        case toEQ:
          value = bound.Value;
          break;
        case toGE:
        case toGT:
          value = lower ? bound.Value : nullptr;
          break;
        case toLE:
        case toLT:
          value = lower ? nullptr : bound.Value;
          break;
        default:  // toBETWEEN
          value = lower ? bound.Value : bound.High;
          break;
      }
      if (value == nullptr) continue;
      bool tighter = chosen == nullptr;
      if (!tighter) {
        try {
          const int32_t order = value->Compare(*chosen, 0, false, collation);
          tighter = lower ? order > 0 : order < 0;
        } catch (const Exception&) {
          // Values that do not compare leave the first bound: the walk is only longer.
        }
      }
      if (tighter) {
        chosen = value;
        partial = bound.Operator == toEQ ? bound.PartialLength : 0;
      }
    }
    if (chosen != nullptr) {
      FKeyValues->Add(chosen);
      return partial;
    }
    return 0;
  }
  return 0;
}

namespace {

// A bound or item that is NULL selects nothing, as a comparison with NULL does.
bool RangeSelectsNothing(const TKDBFilterKeyRange& Range) {
  for (const TKDBFilterKeyRange::TBound& bound : Range.Bounds)
    if (bound.Value == nullptr || bound.Value->ReadNull() ||
        (bound.Operator == toBETWEEN && (bound.High == nullptr || bound.High->ReadNull())))
      return true;
  return false;
}

}  // namespace

void TKDBFilterIndexNavigator::ListEqualRows(std::vector<int32_t>& Rows,
                                             const TKDBFilterIndexCondition& Condition) {
  Rows.clear();
  if (Condition.Operator != toEQ || Condition.Operands.empty() || AnyNullIn(Condition.Operands[0])) return;
  ListEqualRowsNotNull(Rows, Condition);
}

void TKDBFilterIndexNavigator::ListEqualRowsNotNull(std::vector<int32_t>& Rows,
                                                    const TKDBFilterIndexCondition& Condition) {
  TKDBValues& values = *Condition.Operands[0];
  EnsureReadLock();
  // A key's rows are taken whole, from its first. The values hold no NULL, and a NULL compares
  // equal to nothing else: a key equal to them holds none in the columns compared, so it is
  // taken without a look at them.
  auto takeKey = [&](TKDBIndexKey& Key) { Key.AppendRowNumbers(Rows); };
  for (int32_t attempt = 0; attempt < MaximumAttempts; ++attempt) {
    Rows.clear();
    bool foundChanges = false;
    int32_t compared = 0;
    ListEqualKeys(values, Condition.PartialLength, Condition.CaseInsensitive, takeKey, compared,
                  foundChanges);
    CountWalkWork(&TKDBWalkWork::FilterKeys, compared);
    if (!foundChanges) return;
  }
  RaiseKeptChanging(FFilter->ReadCursor());
}

void TKDBFilterIndexNavigator::BuildKeyRangeBitmap(TKDBSparseBitmap& Bitmap,
                                                   const TKDBFilterKeyRange& Range) {
  // The bounds' values stay as they are for the whole walk: their integers are read once.
  FIntegerBounds.Bounds.clear();
  if (!RangeSelectsNothing(Range))
    for (const TKDBFilterKeyRange::TBound& bound : Range.Bounds)
      FIntegerBounds.Bounds.push_back(IntegerBoundOf(ReadKey(), bound.Column, bound.Value,
                                                     bound.Operator == toBETWEEN ? bound.High : nullptr));
  Retry(Bitmap, [&](bool& FoundChanges) {
    if (RangeSelectsNothing(Range)) return true;
    auto walk = [&](TKDBValue* Point) {
      const int32_t partial = SetRangeKey(Range, Point, true);
      if (FKeyValues->ReadCount() == 0) {
        if (!First(FoundChanges) || FoundChanges) return;
      } else if (Search(*FKeyValues, partial, false, FoundChanges) == -1 || FoundChanges) {
        return;
      }
      uint64_t held = 0;
      FIntegerBounds.Point =
          Point != nullptr ? IntegerBoundOf(ReadKey(), Range.PointColumn, Point, nullptr) : TIntegerBound{};
      WalkFrom(
          Bitmap, true, false, false,
          [&](TKDBIndexKey& Key) { return PlaceInRange(Key, Range, Point, &held, &FIntegerBounds); },
          FoundChanges);
    };
    if (Range.PointColumn < 0) {
      walk(nullptr);
      return true;
    }
    for (TKDBValue* point : Range.Points) {
      if (point == nullptr || point->ReadAnyNull()) continue;
      walk(point);
      if (FoundChanges) return true;
    }
    return true;
  });
}

int32_t TKDBFilterIndexNavigator::CountKeyRange(const TKDBFilterKeyRange& Range) {
  struct TRelease {
    TKDBFilterIndexNavigator& Navigator;
    ~TRelease() { Navigator.ReleaseReadLock(); }
  } release{*this};
  if (RangeSelectsNothing(Range)) return 0;
  EnsureReadLock();
  // From the position of the range's first key to the position after its last one.
  auto span = [&](TKDBValue* Point) -> int64_t {
    int32_t partial = SetRangeKey(Range, Point, true);
    int64_t first = 0;
    if (FKeyValues->ReadCount() > 0)
      first = RetryCount(
          [&](bool& FoundChanges) { return GetRowCountEstimate(*FKeyValues, partial, false, FoundChanges); });
    partial = SetRangeKey(Range, Point, false);
    int64_t next = 0;
    if (FKeyValues->ReadCount() > 0)
      next = RetryCount([&](bool& FoundChanges) {
        return GetNextRowCountEstimate(*FKeyValues, partial, false, FoundChanges);
      });
    else
      next = RetryCount([&](bool& FoundChanges) { return GetLastRowCountEstimate(FoundChanges); });
    return std::max<int64_t>(next - first, 0);
  };
  int64_t result = 0;
  if (Range.PointColumn < 0) {
    result = span(nullptr);
  } else {
    for (TKDBValue* point : Range.Points)
      if (point != nullptr && !point->ReadAnyNull()) result += span(point);
  }
  FKeyValues->DeleteAll();
  return static_cast<int32_t>(std::min<int64_t>(result, INT32_MAX));
}

// ---- Bitmaps -------------------------------------------------------------------------------------

bool TKDBFilterIndexNavigator::BuildOptimizedBitmap(TKDBSparseBitmap& Bitmap,
                                                    const TKDBFilterIndexCondition& Condition,
                                                    bool WantProgress) {
  (void)WantProgress;  // optimised walks visit only the selected keys and never stop
  return Retry(Bitmap, [&](bool& FoundChanges) {
    WalkCondition(Bitmap, Condition, FoundChanges);
    return true;
  });
}

bool TKDBFilterIndexNavigator::BuildOptimizedRangeBitmap(TKDBSparseBitmap& Bitmap, bool WantProgress) {
  (void)WantProgress;
  if (!FFilter->IsRangeFilter()) return true;
  auto& range = static_cast<TKDBRangeFilter&>(*FFilter);
  return Retry(Bitmap, [&](bool& FoundChanges) {
    TKDBContainedIndexKeyValues* start = range.ReadStartKeyValues();
    if (start != nullptr && start->ReadCount() > 0) {
      start->WriteRowID(0);
      if (GotoKey(*start, FoundChanges) == -1 || FoundChanges) return true;
      // A start key shorter than the index may stop on any of the entries it matches: back up to
      // the first of them, or the range would lose the ones before.
      bool backedUp = false;
      while (!(ReadBoF() && ReadEoF()) && range.CompareKey(ReadKey()) == 0) {
        if (!MovePrior(FoundChanges) || FoundChanges) break;
        backedUp = true;
      }
      if (FoundChanges) return true;
      if (backedUp && !(ReadBoF() && ReadEoF()) && range.CompareKey(ReadKey()) < 0 &&
          (!MoveNext(FoundChanges) || FoundChanges))
        return true;
    } else if (!First(FoundChanges) || FoundChanges) {
      return true;
    }
    WalkFrom(
        Bitmap, true, false, false,
        [&range](TKDBIndexKey& Key) {
          int32_t where = range.CompareKey(Key);
          if (where > 0) return ksStop;
          return where == 0 ? ksSet : ksSkip;
        },
        FoundChanges);
    return true;
  });
}

bool TKDBFilterIndexNavigator::BuildNonDeletedBitmap(TKDBSparseBitmap& Bitmap, bool WantProgress) {
  return Retry(Bitmap, [&](bool& FoundChanges) {
    return ScanAll(
        Bitmap, WantProgress, [](TKDBIndexKey&) { return ksSet; }, FoundChanges);
  });
}

bool TKDBFilterIndexNavigator::BuildUnoptimizedBitmap(TKDBSparseBitmap& Bitmap,
                                                      TKDBTokenOperator UpperOperator,
                                                      const TKDBFilterIndexCondition& Condition,
                                                      bool WantProgress) {
  switch (Condition.Operator) {
    case toMIN:
    case toMAX:
      return BuildMinMaxBitmap(Bitmap, UpperOperator, Condition, WantProgress);
    case toLIKE:
    case toNOTLIKE: {
      bool like = Condition.Operator == toLIKE;
      char16_t escape = Condition.EscapeChar;
      int32_t collation = KeyCollation(Condition.CaseInsensitive);
      if (PatternIsNull(Condition)) return Retry(Bitmap, [](bool&) { return true; });
      TKDBPatternMatcher matcher;
      matcher.Compile(collation, Condition.Pattern->ReadAsString(), escape, u'_', u'%');
      return Retry(Bitmap, [&](bool& FoundChanges) {
        return ScanAll(
            Bitmap, WantProgress,
            [&](TKDBIndexKey& Key) {
              TKDBValue& value = *Key.ReadItems(0);
              if (value.ReadNull()) return ksSkip;
              return matcher.Matches(KeyText(value)) == like ? ksSet : ksSkip;
            },
            FoundChanges);
      });
    }
    case toNOTIN: {
      // As the evaluator decides: NULL items never match, and a list of NULLs only selects nothing.
      const std::vector<TKDBValues*>& items = Condition.Operands;
      bool onlyNulls = !items.empty() && std::all_of(items.begin(), items.end(), AnyNullIn);
      return Retry(Bitmap, [&](bool& FoundChanges) {
        if (onlyNulls) return true;
        return ScanAll(
            Bitmap, WantProgress,
            [&](TKDBIndexKey& Key) {
              for (TKDBValues* item : items) {
                if (AnyNullIn(item)) continue;
                if (Key.AnyNull(item->ReadCount())) return ksSkip;
                if (Key.Compare(*item, Condition.PartialLength, Condition.CaseInsensitive) == 0)
                  return ksSkip;
              }
              return Key.AnyNull(1) ? ksSkip : ksSet;
            },
            FoundChanges);
      });
    }
    default:
      return true;
  }
}

bool TKDBFilterIndexNavigator::BuildMinMaxBitmap(TKDBSparseBitmap& Bitmap, TKDBTokenOperator UpperOperator,
                                                 const TKDBFilterIndexCondition& Condition,
                                                 bool WantProgress) {
  // The lowest values lie at First on an ascending index: MIN walks from there, MAX from Last.
  bool forward = (Condition.Operator == toMIN) != FDescending;
  bool amongSet = UpperOperator == toAND;
  TKDBSparseBitmap candidates(true, false, 0);
  if (amongSet) candidates.Assign(Bitmap);
  int32_t bits = Bitmap.ReadBitCount();
  EnsureReadLock();
  TKDBClockStride progressClock(WantProgress ? FFilter->ReadProgressInterval() : 0);
  for (int32_t attempt = 0; attempt < MaximumAttempts; ++attempt) {
    bool foundChanges = false;
    int32_t found = 0;
    bool aborted = false;
    bool positioned = forward ? First(foundChanges) : Last(foundChanges);
    while (positioned && !foundChanges) {
      int32_t row = ReadRowNumber();
      CountKey();
      bool candidate = !amongSet || (row <= bits && candidates.BitSet(row));
      if (candidate && !ReadKey().AnyNull(1)) {
        found = row;
        break;
      }
      if (WantProgress && progressClock.Due() && !FFilter->CheckProgressInterval()) {
        aborted = true;
        break;
      }
      positioned = forward ? MoveNext(foundChanges) : MovePrior(foundChanges);
    }
    if (foundChanges) continue;
    if (aborted) return false;
    if (found > 0) {
      ClearKeepingCount(Bitmap);
      if (found <= bits) Bitmap.SetBit(found);
    } else if (!amongSet) {
      ClearKeepingCount(Bitmap);
    }
    return true;
  }
  RaiseKeptChanging(FFilter->ReadCursor());
}

bool TKDBFilterIndexNavigator::CombineWords(TKDBSparseBitmap& Bitmap, TKDBTokenOperator Operator,
                                            const TKDBWordList& SearchWordList, const TWordPart& Part) {
  bool all = Operator == toCONTAINS || Operator == toNOTCONTAINS;
  TKDBSparseBitmap part(true, false, 0);
  return Retry(Bitmap, [&](bool& FoundChanges) {
    for (int32_t index = 0; index < SearchWordList.ReadNumWords(); ++index) {
      part.ClearBits();
      part.WriteBitCount(Bitmap.ReadBitCount());
      if (!Part(part, *SearchWordList.ReadWords(index), FoundChanges)) return false;
      if (FoundChanges) return true;
      if (index == 0)
        Bitmap.Assign(part);
      else if (all)
        Bitmap.AndBits(part);
      else
        Bitmap.OrBits(part);
    }
    return true;
  });
}

bool TKDBFilterIndexNavigator::BuildOptimizedContainsBitmap(TKDBSparseBitmap& Bitmap,
                                                            TKDBTokenOperator Operator,
                                                            const TKDBWordList& SearchWordList,
                                                            bool WantProgress) {
  (void)WantProgress;
  return CombineWords(Bitmap, Operator, SearchWordList,
                      [&](TKDBSparseBitmap& Part, const TKDBWord& Word, bool& FoundChanges) {
                        KString prefix;
                        int32_t partial = SetPrefixKey(Word.ReadValue(), u'*', 0, prefix);
                        WalkEqual(Part, *FKeyValues, partial, false, 1, FoundChanges);
                        return true;
                      });
}

bool TKDBFilterIndexNavigator::BuildUnoptimizedContainsBitmap(TKDBSparseBitmap& Bitmap,
                                                              TKDBTokenOperator Operator,
                                                              const TKDBWordList& SearchWordList,
                                                              bool WantProgress) {
  int32_t collation = KeyCollation(false);
  return CombineWords(Bitmap, Operator, SearchWordList,
                      [&](TKDBSparseBitmap& Part, const TKDBWord& Word, bool& FoundChanges) {
                        TKDBPatternMatcher matcher;
                        matcher.Compile(collation, Word.ReadValue(), 0, 0, u'*');
                        return ScanAll(
                            Part, WantProgress,
                            [&](TKDBIndexKey& Key) {
                              TKDBValue& value = *Key.ReadItems(0);
                              if (value.ReadNull()) return ksSkip;
                              return matcher.Matches(KeyText(value)) ? ksSet : ksSkip;
                            },
                            FoundChanges);
                      });
}

// ---- Estimates -----------------------------------------------------------------------------------

int32_t TKDBFilterIndexNavigator::CountOptimized(const TKDBFilterIndexCondition& Condition) {
  struct TRelease {
    TKDBFilterIndexNavigator& Navigator;
    ~TRelease() { Navigator.ReleaseReadLock(); }
  } release{*this};
  EnsureReadLock();
  const int32_t partial = Condition.PartialLength;
  const bool caseInsensitive = Condition.CaseInsensitive;
  auto first = [&](TKDBValues& Values, int32_t Partial) {
    return RetryCount([&](bool& FoundChanges) {
      return GetRowCountEstimate(Values, Partial, caseInsensitive, FoundChanges);
    });
  };
  auto next = [&](TKDBValues& Values, int32_t Partial) {
    return RetryCount([&](bool& FoundChanges) {
      return GetNextRowCountEstimate(Values, Partial, caseInsensitive, FoundChanges);
    });
  };
  auto last = [&] {
    return RetryCount([&](bool& FoundChanges) { return GetLastRowCountEstimate(FoundChanges); });
  };
  // Everything but the keys matching Values (the non-NULL keys, for the NULL key).
  auto outside = [&](TKDBValues& Values, int32_t Partial) {
    return first(Values, Partial) + (last() - next(Values, Partial));
  };
  const std::vector<TKDBValues*>& operands = Condition.Operands;
  int64_t result = 0;
  const TKDBTokenOperator op = Condition.Operator;
  if (IsComparison(op)) {
    if (operands.empty() || AnyNullIn(operands[0])) return 0;
    TKDBValues& values = *operands[0];
    // On a descending index the higher values lie first.
    switch (op) {
      case toEQ:
        result = next(values, partial) - first(values, partial);
        break;
      case toGE:
        result = FDescending ? next(values, partial) : last() - first(values, partial);
        break;
      case toGT:
        result = FDescending ? first(values, partial) : last() - next(values, partial);
        break;
      case toLE:
        result = FDescending ? last() - first(values, partial) : next(values, partial);
        break;
      case toLT:
        result = FDescending ? last() - next(values, partial) : first(values, partial);
        break;
      default:
        result = outside(values, partial);
        break;
    }
  } else {
    switch (op) {
      case toBETWEEN:
      case toNOTBETWEEN: {
        if (operands.size() < 2 || AnyNullIn(operands[0]) || AnyNullIn(operands[1])) return 0;
        TKDBValues& start = FDescending ? *operands[1] : *operands[0];
        TKDBValues& end = FDescending ? *operands[0] : *operands[1];
        result = op == toBETWEEN ? next(end, partial) - first(start, partial)
                                 : first(start, partial) + (last() - next(end, partial));
        break;
      }
      case toIN:
        for (TKDBValues* item : operands)
          if (!AnyNullIn(item)) result += next(*item, partial) - first(*item, partial);
        break;
      case toISNULL:
      case toISNOTNULL:
        SetNullKey(Condition.KeyValueCount);
        result = op == toISNULL ? next(*FKeyValues, 0) - first(*FKeyValues, 0) : outside(*FKeyValues, 0);
        break;
      case toLIKE:
      case toNOTLIKE: {
        if (PatternIsNull(Condition)) return 0;
        KString pattern = Condition.Pattern->ReadAsString();
        KString prefix;
        int32_t prefixLength = SetPrefixKey(pattern, u'%', Condition.EscapeChar, prefix);
        bool anyPrefix = !pattern.empty() && prefix.empty();
        if (op == toNOTLIKE && anyPrefix) return 0;
        if (op == toNOTLIKE || anyPrefix) {
          SetNullKey(1);
          result = outside(*FKeyValues, 0);
        } else {
          result = next(*FKeyValues, prefixLength) - first(*FKeyValues, prefixLength);
        }
        break;
      }
      default:
        return 0;
    }
  }
  if (result < 0) {
    ReadIndexManager()->WriteIndexNumber(ReadIndexNumber());
    return ReadIndexManager()->ReadAverageExternalKeys();
  }
  return static_cast<int32_t>(std::min<int64_t>(result, INT32_MAX));
}

int32_t TKDBFilterIndexNavigator::CountOptimizedContains(const TKDBWordList& SearchWordList) {
  struct TRelease {
    TKDBFilterIndexNavigator& Navigator;
    ~TRelease() { Navigator.ReleaseReadLock(); }
  } release{*this};
  EnsureReadLock();
  int64_t result = 0;
  for (int32_t index = 0; index < SearchWordList.ReadNumWords(); ++index) {
    KString prefix;
    int32_t partial = SetPrefixKey(SearchWordList.ReadWords(index)->ReadValue(), u'*', 0, prefix);
    int32_t firstPosition = RetryCount(
        [&](bool& FoundChanges) { return GetRowCountEstimate(*FKeyValues, partial, false, FoundChanges); });
    int32_t nextPosition = RetryCount([&](bool& FoundChanges) {
      return GetNextRowCountEstimate(*FKeyValues, partial, false, FoundChanges);
    });
    result += nextPosition - firstPosition;
  }
  return static_cast<int32_t>(std::clamp<int64_t>(result, 0, INT32_MAX));
}

int32_t TKDBFilterIndexNavigator::CountUnoptimized() {
  return ReadRowCount();
}

}  // namespace kdb
