// Index pages: loading and saving the page header, the row-count table, the searches that
// position a key cursor, and insert, delete, split and merge within a page. Counts read from
// disk are checked on Load, so the entry arithmetic afterwards stays inside the page stream.
#include "engine/storage/kdbstorage_indexpage.h"

#include <algorithm>
#include <cstring>
#include <typeinfo>

#include "engine/base/kdberror.h"
#include "engine/base/kdbstring.h"
#include "engine/catalog/kdbconfig_index.h"
#include "engine/storage/kdbstorage_internal.h"

namespace kdb {

namespace {

int32_t Sign(int32_t Value) {
  return Value < 0 ? -1 : (Value > 0 ? 1 : 0);
}

// A page search's probes over keys of one column read in place, Slots the first key's slot and
// Stride the key entries' size: the probes between Low and High, the order of each (a NULL flag
// first in the column's order, else OrderAt(Slot, Probe) of the non-NULL slot; a descending
// column's order turned round), the bounds narrowed as BinarySearch narrows them for Exact (stop
// on an equal key) or Upper (equal keys lie below the answer; else above it). Probe ends on the
// last probe; answers its order. The bounds and probe stay in registers, the bound and direction
// fixed per instantiation.
template <bool Exact, bool Upper, bool Descending, typename TOrderAt>
[[gnu::always_inline]] inline int32_t ProbeSlots(const uint8_t* Slots, ptrdiff_t Stride, int32_t Low,
                                                 int32_t High, TOrderAt OrderAt, int32_t& Probe) {
  int32_t probe = 0, order = 1;
  while (Low <= High) {
    probe = (Low + High) / 2;
    const uint8_t* slot = Slots + probe * Stride;
    order = slot[0] == 0 ? -1 : OrderAt(slot, probe);
    if (Descending) order = -order;
    if (Exact && order == 0) break;
    if (order < 0 || (Upper && order == 0))
      Low = probe + 1;
    else
      High = probe - 1;
  }
  Probe = probe;
  return order;
}

template <typename TOrderAt>
[[gnu::always_inline]] inline int32_t ProbeSlots(bool Exact, bool Upper, bool Descending,
                                                 const uint8_t* Slots, ptrdiff_t Stride, int32_t Low,
                                                 int32_t High, TOrderAt OrderAt, int32_t& Probe) {
  if (Descending) {
    if (Exact) return ProbeSlots<true, false, true>(Slots, Stride, Low, High, OrderAt, Probe);
    if (Upper) return ProbeSlots<false, true, true>(Slots, Stride, Low, High, OrderAt, Probe);
    return ProbeSlots<false, false, true>(Slots, Stride, Low, High, OrderAt, Probe);
  }
  if (Exact) return ProbeSlots<true, false, false>(Slots, Stride, Low, High, OrderAt, Probe);
  if (Upper) return ProbeSlots<false, true, false>(Slots, Stride, Low, High, OrderAt, Probe);
  return ProbeSlots<false, false, false>(Slots, Stride, Low, High, OrderAt, Probe);
}

// The order of a stored integer of type T (the slot's value after its flag) against Number.
template <typename T>
auto IntegerOrder(int64_t Number) {
  return [Number](const uint8_t* Slot, int32_t) {
    T stored;
    std::memcpy(&stored, Slot + 1, sizeof(stored));
    return OrderOf<int64_t>(stored, Number);
  };
}

// The probes of a search of Step's integer over the keys Low .. High whose slots lie Stride apart
// from Slots (ProbeSlots by Step's bound, direction and width). An ascending four-byte integer,
// the common key, takes its loop without the dispatch.
[[gnu::always_inline]] inline int32_t ProbeIntegerSlots(const TKDBIndexPage::TKDBIntegerStep& Step,
                                                        const uint8_t* Slots, ptrdiff_t Stride, int32_t Low,
                                                        int32_t High, int32_t& Probe) {
  if (!Step.Descending && Step.Width == 4)
    return Step.Exact ? ProbeSlots<true, false, false>(Slots, Stride, Low, High,
                                                       IntegerOrder<int32_t>(Step.Number), Probe)
                      : ProbeSlots<false, false, false>(Slots, Stride, Low, High,
                                                        IntegerOrder<int32_t>(Step.Number), Probe);
  return Step.Width == 4 ? ProbeSlots(Step.Exact, false, Step.Descending, Slots, Stride, Low, High,
                                      IntegerOrder<int32_t>(Step.Number), Probe)
                         : ProbeSlots(Step.Exact, false, Step.Descending, Slots, Stride, Low, High,
                                      IntegerOrder<int64_t>(Step.Number), Probe);
}

// Adds Delta to Count first-row entries from Counts. Eight at a time: the optimizer makes each
// step two vector adds, where it leaves the plain loop one add per entry.
void AddToCounts(int32_t* Counts, int32_t Count, int32_t Delta) {
  int32_t index = 0;
  for (; index + 8 <= Count; index += 8)
    for (int32_t lane = 0; lane < 8; ++lane) Counts[index + lane] += Delta;
  for (; index < Count; ++index) Counts[index] += Delta;
}

// Counts[i] = Counts[i + 1] - 1 for Count entries, in one pass: the entries behind a removed
// key move down a place and start a row sooner. Eight at a time as AddToCounts: each entry is
// read before the one below it is written, so the optimizer makes each step two vector loads,
// subtracts and stores straight from and to the table.
void ShiftDownCounts(int32_t* Counts, int32_t Count) {
  int32_t index = 0;
  for (; index + 8 <= Count; index += 8)
    for (int32_t lane = 0; lane < 8; ++lane) Counts[index + lane] = Counts[index + lane + 1] - 1;
  for (; index < Count; ++index) Counts[index] = Counts[index + 1] - 1;
}

}  // namespace

TKDBIndexPage::TKDBIndexPage(TKDBTableFileManager* File, TKDBIndexPageOwner* Owner)
    : TKDBTableFileBuffer(File), FIndexManager(Owner), FOwnerIndex(Owner->ReadActiveIndex()) {
  UpdateLayout();
  GrowKeyRowCounts(0);
  UpdateTotalPageSize();
}

void TKDBIndexPage::RaiseCorrupt(const KString& Msg) const {
  ReadTableFileManager()->RaiseCorruptError(Msg);
  // An override that returned must not let the caller go on with a corrupt page.
  throw EKDBException(601, Msg);
}

void TKDBIndexPage::CheckNotEmpty() const {
  if (FKeyCount == 0) RaiseCorrupt(FormatText(u"The %s is empty", {u"index page"}));
}

// ---- Layout -----------------------------------------------------------------------------------

void TKDBIndexPage::UpdateLayout() {
  FHeaderSize = FPageType > IndexPageInternal ? 11 : 7;
  int32_t keySize = FOwnerIndex == nullptr ? 0 : FOwnerIndex->ReadKeySize();
  bool unique = FOwnerIndex != nullptr && FOwnerIndex->ReadUniqueKeys();
  FKeyStreamSize = keySize + (unique ? 4 : 2);
  FRowStreamSize = unique ? 0 : 8;
}

void TKDBIndexPage::GrowKeyRowCounts(int32_t KeyCountToHold) {
  // The table grows in steps of 64 entries: an insert mostly finds its room there already.
  if (KeyCountToHold >= 0 && FKeyRowCounts.size() > static_cast<size_t>(KeyCountToHold)) return;
  size_t needed = static_cast<size_t>(RoundUpToMultiple(KeyCountToHold + 1, 64));
  if (FKeyRowCounts.size() < needed) FKeyRowCounts.resize(needed, 0);
}

uint8_t* TKDBIndexPage::Bytes(int32_t Offset, int32_t Count) {
  TKDBMemoryStream& stream = ReadBufferStream();
  if (Offset < 0 || Count < 0 || static_cast<int64_t>(Offset) + Count > stream.ReadSize())
    RaiseCorrupt(u"Index entry lies outside the index page");
  return stream.ReadMemory() + Offset;
}

uint16_t TKDBIndexPage::KeyRowCountAt(int32_t KeyIndex) {
  uint16_t value;
  std::memcpy(&value, Bytes(FHeaderSize + KeyIndex * FKeyStreamSize + (FKeyStreamSize - 2), 2), 2);
  return value;
}

void TKDBIndexPage::RebuildKeyRowCounts() {
  GrowKeyRowCounts(FKeyCount);
  if (static_cast<int64_t>(FHeaderSize) + static_cast<int64_t>(FKeyCount) * FKeyStreamSize >
      ReadBufferStream().ReadSize())
    RaiseCorrupt(u"Index page key count exceeds the page");
  if (ReadUniqueKeys()) {
    FRowCount = FKeyCount;
  } else {
    int64_t sum = 0;
    bool oneEach = true;
    for (int32_t key = 0; key < FKeyCount; ++key) {
      FKeyRowCounts[static_cast<size_t>(key)] = static_cast<int32_t>(sum);
      const uint16_t rows = KeyRowCountAt(key);
      oneEach = oneEach && rows == 1;
      sum += rows;
      if (sum > INT32_MAX / 8) RaiseCorrupt(u"Index page row count exceeds the page");
    }
    FKeyRowCounts[FKeyCount] = static_cast<int32_t>(sum);
    FRowCount = static_cast<int32_t>(sum);
    FOneRowEach = oneEach;
  }
  UpdateTotalPageSize();
  if (FTotalPageSize > ReadBufferStream().ReadSize()) RaiseCorrupt(u"Index page row count exceeds the page");
}

void TKDBIndexPage::KeepKeyRowCounts() {
  if (!FOneRowEach) return;
  GrowKeyRowCounts(FKeyCount);
  for (int32_t key = 0; key <= FKeyCount; ++key) FKeyRowCounts[static_cast<size_t>(key)] = key;
  FOneRowEach = false;
}

void TKDBIndexPage::UpdateTotalPageSize() {
  FTotalPageSize = FHeaderSize + FKeyCount * FKeyStreamSize + FRowCount * FRowStreamSize;
}

void TKDBIndexPage::EnsureStreamSize(int32_t Size) {
  TKDBMemoryStream& stream = ReadBufferStream();
  if (stream.ReadSize() >= Size) return;
  stream.WriteSize(Size);
  FTailZeroed = false;
}

int32_t TKDBIndexPage::ReadMaxKeyCount() {
  return (ReadTableFileManager()->ReadBufferSize() - FHeaderSize) / (FKeyStreamSize + FRowStreamSize);
}

bool TKDBIndexPage::ReadOverflowed() {
  return FTotalPageSize > ReadTableFileManager()->ReadBufferSize();
}

void TKDBIndexPage::WritePageType(uint8_t Value) {
  if (Value == FPageType) return;
  FPageType = Value;
  UpdateLayout();
  UpdateTotalPageSize();
  FTailZeroed = false;
  WriteModified(true);
}

void TKDBIndexPage::WritePriorNumber(int32_t Value) {
  if (Value == FPriorNumber) return;
  FPriorNumber = Value;
  WriteModified(true);
}

void TKDBIndexPage::WriteKeyCount(uint16_t Value) {
  if (Value == FKeyCount) return;
  // The table as it stood is what the new count reads from.
  if (!ReadUniqueKeys()) KeepKeyRowCounts();
  FKeyCount = Value;
  if (!ReadUniqueKeys()) GrowKeyRowCounts(FKeyCount);
  FTailZeroed = false;
  WriteModified(true);
}

// ---- Buffer operations -----------------------------------------------------------------------

void TKDBIndexPage::Save(TKDBMemoryStream& Stream) {
  TKDBTableFileBuffer::Save(Stream);
  Stream.WriteByte(FPageType);
  if (FPageType > IndexPageInternal) Stream.WriteInteger(FPriorNumber);
  Stream.WriteWord(FKeyCount);
  // The bytes after the entries are left over from moved and deleted entries, and a taken-back
  // change leaves its own there (its before-image holds the entries alone): they go to disk as
  // zeros, so a page's bytes on disk follow from its entries. Once zeroed they stay so until a
  // change drops the mark (invariant 5).
  if (&Stream != &ReadBufferStream() || FTailZeroed) return;
  if (FTotalPageSize >= 0 && FTotalPageSize < Stream.ReadSize())
    std::memset(Stream.ReadMemory() + FTotalPageSize, 0,
                static_cast<size_t>(Stream.ReadSize() - FTotalPageSize));
  FTailZeroed = FTotalPageSize >= 0;
}

void TKDBIndexPage::TakeBytes(const uint8_t* Bytes) {
  FTailZeroed = false;
  TKDBTableFileBuffer::TakeBytes(Bytes);
}

void TKDBIndexPage::Load(TKDBMemoryStream& Stream) {
  if (Stream.ReadSize() < 11) RaiseCorrupt(u"Index page is too short");
  FTailZeroed = false;
  TKDBTableFileBuffer::Load(Stream);
  if (TKDBIndex* active = FIndexManager->ReadActiveIndex()) FOwnerIndex = active;
  uint8_t pageType = Stream.ReadByte();
  if (pageType > IndexPageRootLeaf)
    RaiseCorrupt(FormatText(u"Invalid index page type %s", {IntToKStr(pageType)}));
  FPageType = pageType;
  UpdateLayout();
  FPriorNumber = FPageType > IndexPageInternal ? Stream.ReadInteger() : 0;
  FKeyCount = Stream.ReadWord();
  RebuildKeyRowCounts();
  if (FTotalPageSize > ReadTableFileManager()->ReadBufferSize())
    RaiseCorrupt(u"Index page entries exceed the page size");
  WriteModified(false);
}

void TKDBIndexPage::Initialize() {
  TKDBTableFileBuffer::Initialize();
  FOwnerIndex = FIndexManager->ReadActiveIndex();
  FPageType = IndexPageRootLeaf;
  UpdateLayout();
  FPriorNumber = 0;
  FKeyCount = 0;
  FRowCount = 0;
  GrowKeyRowCounts(0);
  std::fill(FKeyRowCounts.begin(), FKeyRowCounts.end(), 0);
  FOneRowEach = true;
  UpdateTotalPageSize();
  FTailZeroed = false;
}

void TKDBIndexPage::Assign(TKDBTableFileBuffer& FromBuffer) {
  EnsureStreamSize(static_cast<int32_t>(FromBuffer.ReadBufferStream().ReadSize()));
  // The bytes past the copied ones stay this page's own.
  FTailZeroed = false;
  TKDBTableFileBuffer::Assign(FromBuffer);
  // The class is final: comparing the exact type answers what a cast would, without walking
  // the class tree on every before-image and leaf copy.
  if (typeid(FromBuffer) != typeid(TKDBIndexPage) || &FromBuffer == this) return;
  auto* from = static_cast<TKDBIndexPage*>(&FromBuffer);
  FOwnerIndex = from->FOwnerIndex;
  FPageType = from->FPageType;
  FHeaderSize = from->FHeaderSize;
  FKeyStreamSize = from->FKeyStreamSize;
  FRowStreamSize = from->FRowStreamSize;
  FPriorNumber = from->FPriorNumber;
  FKeyCount = from->FKeyCount;
  FRowCount = from->FRowCount;
  FOneRowEach = from->FOneRowEach;
  if (!ReadUniqueKeys() && !FOneRowEach) {
    GrowKeyRowCounts(FKeyCount);
    std::copy(from->FKeyRowCounts.begin(), from->FKeyRowCounts.begin() + FKeyCount + 1,
              FKeyRowCounts.begin());
  }
  FTotalPageSize = from->FTotalPageSize;
}

bool TKDBIndexPage::Compare(TKDBTableFileBuffer& BufferToCompare) {
  auto* other = dynamic_cast<TKDBIndexPage*>(&BufferToCompare);
  return other != nullptr && ReadNumber() == other->ReadNumber() &&
         ReadNextNumber() == other->ReadNextNumber() && FPageType == other->FPageType &&
         FPriorNumber == other->FPriorNumber && FKeyCount == other->FKeyCount &&
         FRowCount == other->FRowCount;
}

bool TKDBIndexPage::CanMerge(TKDBIndexPage& MergePage) {
  return ReadTableFileManager()->ReadBufferSize() - FTotalPageSize >= MergePage.FTotalPageSize;
}

int32_t TKDBIndexPage::EntryPosition(TKDBIndexKey& Key) const {
  if (ReadUniqueKeys()) return Key.ReadKeyIndex();
  return ReadKeyRowCounts(Key.ReadKeyIndex()) + Key.ReadRowIndex();
}

TKDBIndexPage::TKDBEntryNumbers TKDBIndexPage::EntryNumbers() {
  // Unique format: the Number closes the key entry; otherwise it follows the RowID of the row entry.
  TKDBEntryNumbers numbers;
  const int64_t first = ReadUniqueKeys() ? FHeaderSize + static_cast<int64_t>(FKeyStreamSize) - 4
                                         : FHeaderSize + static_cast<int64_t>(FKeyCount) * FKeyStreamSize + 4;
  numbers.Stride = ReadUniqueKeys() ? FKeyStreamSize : FRowStreamSize;
  TKDBMemoryStream& stream = ReadBufferStream();
  // A page whose counts run past its bytes answers 0 for the entries beyond them.
  const int64_t room = stream.ReadSize() - 4 - first;
  if (first < 0 || room < 0 || FRowCount <= 0) return numbers;
  numbers.First = stream.ReadMemory() + first;
  numbers.Count = numbers.Stride <= 0 ? FRowCount
                                      : static_cast<int32_t>(std::min<int64_t>(FRowCount, room / numbers.Stride + 1));
  return numbers;
}

int32_t TKDBIndexPage::GetReadAhead(TKDBIndexKey& Key, int32_t Direction, int32_t MaxReadAhead) {
  CheckNotEmpty();
  int32_t count = 1;
  int32_t previous = Key.ReadNumber();
  while (count < MaxReadAhead) {
    if (!(Direction == 1 ? Key.Next() : Key.Prior())) break;
    int32_t number = Key.ReadNumber();
    int64_t expected = static_cast<int64_t>(previous) + (Direction == 1 ? 1 : -1);
    if (number != expected) break;
    previous = number;
    ++count;
  }
  return count;
}

// ---- Searches ---------------------------------------------------------------------------------

int32_t TKDBIndexPage::StepOnAndCompare(int32_t Result, TKDBValues& Values, int32_t PartialLength,
                                        bool CaseInsensitive, TKDBIndexKey& Key) {
  // The step from the key's last row crosses to the next key's first row where there is one:
  // the cursor moves once, straight there.
  const int32_t next = Key.ReadKeyIndex() + 1;
  if (!IsLeaf() || next >= FKeyCount) {
    Key.LastRow();
    return Result;
  }
  Key.MoveTo(next);
  // The search just before prepared Values on Key where the prepared form serves.
  if (Key.ReadComparePrepared()) return Sign(Key.ComparePrepared(next));
  return Sign(Key.Compare(Values, PartialLength, CaseInsensitive));
}

int32_t TKDBIndexPage::BinarySearch(TKDBValues& Values, int32_t PartialLength, bool CaseInsensitive,
                                    TKDBIndexKey& Key, TKDBSearchBound Bound, int32_t& Probe) {
  int32_t low = 0, high = FKeyCount - 1, result = 1;
  Probe = 0;
  if (FKeyCount == 0) return result;
  // The probes read the page alone; the cursor moves once, to the last probe.
  const bool prepared = Key.PrepareCompare(Values, PartialLength, CaseInsensitive);
  const uint8_t* entries = prepared ? Key.DirectEntries() : nullptr;
  // After a probe's answer: True when the search stops there, else the bounds narrowed. Lower
  // bound: equal keys lie at or above the answer; upper bound: below it.
  auto stops = [&]() {
    if (result == 0 && Bound == sbExact) return true;
    if (result < 0 || (result == 0 && Bound == sbUpper))
      low = Probe + 1;
    else
      high = Probe - 1;
    return false;
  };
  // Keys of one column read in place, the common case of keys and references: the same probes in
  // the same order as below, each ordered as CompareDirect orders it.
  const bool exact = Bound == sbExact, upper = Bound == sbUpper;
  int32_t slotOffset = 0, width = 0;
  int64_t number = 0;
  bool descending = false;
  if (entries != nullptr && Key.ReadDirectInteger(slotOffset, width, number, descending)) {
    // Every key lookup and change, and every seek of an integer key: by the stored integer alone.
    const uint8_t* slots = entries + slotOffset;
    result = width == 4 ? ProbeSlots(exact, upper, descending, slots, FKeyStreamSize, low, high,
                                     IntegerOrder<int32_t>(number), Probe)
                        : ProbeSlots(exact, upper, descending, slots, FKeyStreamSize, low, high,
                                     IntegerOrder<int64_t>(number), Probe);
    Key.MoveTo(Probe);
    return result;
  }
  TKDBIndexKey::TKDBDirectBytes bytes;
  if (entries != nullptr && Key.SingleBytes(bytes)) {
    // The order is taken in place at each probe (forced: a call per probe cost as much as the
    // comparison).
    result = ProbeSlots(
        exact, upper, false, entries + bytes.Offset, FKeyStreamSize, low, high,
        [&](const uint8_t* Slot, int32_t At) __attribute__((always_inline)) {
          int32_t order = 0;
          // A count beyond the slot's room is reported as a read of it reports it.
          if (!TKDBIndexKey::OrderOfSlotBytes(bytes, Slot, order)) order = Sign(Key.CompareEntry(At));
          return order;
        },
        Probe);
    Key.MoveTo(Probe);
    return result;
  }
  while (low <= high) {
    Probe = (low + high) / 2;
    if (entries != nullptr &&
        Key.CompareDirect(entries + static_cast<ptrdiff_t>(Probe) * FKeyStreamSize, result)) {
      result = Sign(result);
    } else if (prepared) {
      result = Sign(Key.CompareEntry(Probe));
    } else {
      Key.MoveTo(Probe);
      result = Sign(Key.Compare(Values, PartialLength, CaseInsensitive));
    }
    if (stops()) break;
  }
  if (prepared) Key.MoveTo(Probe);
  return result;
}

const uint8_t* TKDBIndexPage::IntegerSlots(const TKDBIntegerStep& Step) {
  TKDBMemoryStream& stream = ReadBufferStream();
  const int64_t lastKeyEnd =
      FHeaderSize + static_cast<int64_t>(FKeyCount - 1) * FKeyStreamSize + Step.KeySize;
  return lastKeyEnd <= stream.ReadSize() ? stream.ReadMemory() + FHeaderSize + Step.SlotOffset : nullptr;
}

int32_t TKDBIndexPage::IntegerChild(const TKDBIntegerStep& Step) {
  const uint8_t* slots = FKeyCount > 0 ? IntegerSlots(Step) : nullptr;
  if (slots == nullptr) return 0;
  TKDBMemoryStream& stream = ReadBufferStream();
  const int64_t size = stream.ReadSize();
  const uint8_t* memory = stream.ReadMemory();
  int32_t probe = 0;
  const int32_t order = ProbeIntegerSlots(Step, slots, FKeyStreamSize, 0, FKeyCount - 1, probe);
  // Where the page search leaves the cursor: on the probe's last row when the probe lies below
  // the values; on its first row after an exact hit; else one entry back (the last row of the key
  // before), staying on the first entry when there is none.
  int32_t key = probe;
  bool lastRow = order < 0;
  if (order > 0 || (order == 0 && !Step.Exact)) {
    key = probe > 0 ? probe - 1 : 0;
    lastRow = probe > 0;
  }
  int64_t at = FHeaderSize + static_cast<int64_t>(key) * FKeyStreamSize + Step.KeySize;
  if (!ReadUniqueKeys()) {
    int32_t row = 0;
    if (lastRow) {
      if (at + 2 > size) return 0;
      const int32_t rows = LoadLittleEndian<uint16_t>(memory + at);
      row = rows == 0 ? 0 : rows - 1;
    }
    at = FHeaderSize + static_cast<int64_t>(FKeyCount) * FKeyStreamSize +
         static_cast<int64_t>(ReadKeyRowCounts(key) + row) * FRowStreamSize + 4;
  }
  // The number's bytes as the cursor's read checks them.
  if (at < 0 || at + 4 > size) return 0;
  return LoadLittleEndian<int32_t>(memory + at);
}

int32_t TKDBIndexPage::SequentialSearch(TKDBValues& Values, int32_t PartialLength, bool CaseInsensitive,
                                        TKDBIndexKey& Key, int32_t StopAt) {
  int32_t result = 1;
  if (FKeyCount == 0) return result;
  const bool prepared = Key.PrepareCompare(Values, PartialLength, CaseInsensitive);
  int32_t key = 0;
  for (; key < FKeyCount; ++key) {
    if (prepared) {
      result = Sign(Key.ComparePrepared(key));
    } else {
      Key.MoveTo(key);
      result = Sign(Key.Compare(Values, PartialLength, CaseInsensitive));
    }
    if (result >= StopAt) break;
  }
  if (prepared) Key.MoveTo(std::min(key, FKeyCount - 1));
  return result;
}

int32_t TKDBIndexPage::Search(TKDBValues& SearchValues, bool CaseInsensitive, TKDBIndexKey& SearchKey) {
  CheckNotEmpty();
  int32_t probe = 0;
  int32_t result = BinarySearch(SearchValues, 0, CaseInsensitive, SearchKey, sbExact, probe);
  if (result == -1) return StepOnAndCompare(result, SearchValues, 0, CaseInsensitive, SearchKey);
  if (result == 1 && !IsLeaf()) SearchKey.Prior();
  return result;
}

int32_t TKDBIndexPage::SearchPartial(TKDBValues& SearchValues, int32_t PartialLength, bool CaseInsensitive,
                                     TKDBIndexKey& SearchKey, bool UseSequentialSearch) {
  CheckNotEmpty();
  int32_t probe = 0;
  int32_t result =
      UseSequentialSearch
          ? SequentialSearch(SearchValues, PartialLength, CaseInsensitive, SearchKey, 0)
          : BinarySearch(SearchValues, PartialLength, CaseInsensitive, SearchKey, sbLower, probe);
  if (result == -1) return StepOnAndCompare(result, SearchValues, PartialLength, CaseInsensitive, SearchKey);
  if (!IsLeaf()) SearchKey.Prior();
  return result;
}

int32_t TKDBIndexPage::SearchNext(TKDBValues& SearchValues, bool CaseInsensitive, TKDBIndexKey& SearchKey) {
  CheckNotEmpty();
  int32_t probe = 0;
  int32_t result = BinarySearch(SearchValues, 0, CaseInsensitive, SearchKey, sbExact, probe);
  if (result <= 0) return StepOnAndCompare(result, SearchValues, 0, CaseInsensitive, SearchKey);
  if (!IsLeaf()) SearchKey.Prior();
  return result;
}

int32_t TKDBIndexPage::SearchNextPartial(TKDBValues& SearchValues, int32_t PartialLength,
                                         bool CaseInsensitive, TKDBIndexKey& SearchKey,
                                         bool UseSequentialSearch) {
  CheckNotEmpty();
  int32_t probe = 0;
  int32_t result =
      UseSequentialSearch
          ? SequentialSearch(SearchValues, PartialLength, CaseInsensitive, SearchKey, 1)
          : BinarySearch(SearchValues, PartialLength, CaseInsensitive, SearchKey, sbUpper, probe);
  if (result <= 0) return StepOnAndCompare(result, SearchValues, PartialLength, CaseInsensitive, SearchKey);
  if (!IsLeaf()) SearchKey.Prior();
  return result;
}

void TKDBIndexPage::SearchLast(TKDBIndexKey& SearchKey) {
  CheckNotEmpty();
  SearchKey.MoveTo(FKeyCount - 1);
}

int32_t TKDBIndexPage::SearchRangeStartKey(TKDBValues& SearchKeyValues, TKDBIndexKey& SearchKey) {
  return SearchPartial(SearchKeyValues, 0, false, SearchKey, false);
}

int32_t TKDBIndexPage::SearchRangeEndKey(TKDBValues& SearchKeyValues, TKDBIndexKey& SearchKey) {
  CheckNotEmpty();
  int32_t probe = 0;
  int32_t result = BinarySearch(SearchKeyValues, 0, false, SearchKey, sbUpper, probe);
  if (result <= 0)
    SearchKey.LastRow();
  else
    SearchKey.Prior();
  return result;
}

int32_t TKDBIndexPage::SearchKey(TKDBKeyValues& SearchKeyValues, TKDBIndexKey& SearchKey) {
  CheckNotEmpty();
  int32_t probe = 0;
  int32_t result = BinarySearch(SearchKeyValues, 0, false, SearchKey, sbExact, probe);
  if (result != 0 && !IsLeaf()) {
    // Every descent's step on an internal page: the entry to follow is the last row of the last
    // key below the values (the probe's, or the one before it), where the steps below would put
    // the cursor (the first key when none lies below), moved to at once. A key of the unique
    // format has its one row, where the cursor stands on it.
    const int32_t below = result < 0 ? probe : probe - 1;
    if (below < 0) return result;
    if (below != probe) SearchKey.MoveTo(below);
    if (!ReadUniqueKeys()) SearchKey.LastRow();
    return result;
  }
  if (result == -1) result = StepOnAndCompare(result, SearchKeyValues, 0, false, SearchKey);
  if (result == 0) {
    result = SearchKey.SearchRow(SearchKeyValues.ReadRowID());
    // The entry a leaf search ends on is the first at or above (key values, RowID).
    if (result == -1 && IsLeaf() && SearchKey.Next()) result = 1;
  }
  if (result == 1 && !IsLeaf()) SearchKey.Prior();
  return result;
}

int32_t TKDBIndexPage::SearchKeyForInsert(TKDBKeyValues& SearchKeyValues, TKDBIndexKey& SearchKey) {
  // The search moves the key on a page with keys; an empty page's entry goes first.
  if (FKeyCount == 0) SearchKey.First();
  int32_t probe = 0;
  int32_t result = BinarySearch(SearchKeyValues, 0, false, SearchKey, sbExact, probe);
  if (result == -1)
    SearchKey.MoveTo(probe + 1);
  else if (result == 0)
    SearchKey.SearchRowForInsert(SearchKeyValues.ReadRowID());
  return result;
}

int32_t TKDBIndexPage::IntegerPlaceForInsert(const TKDBIntegerStep& Step, int32_t Low, TKDBIndexKey& Key) {
  const uint8_t* slots = IntegerSlots(Step);
  if (slots == nullptr) return NoIntegerPlace;
  int32_t probe = Low;
  int32_t order = 1;
  if (Low < FKeyCount) {
    order = ProbeIntegerSlots(Step, slots, FKeyStreamSize, Low, FKeyCount - 1, probe);
    // A probe below the integer: its place is the next entry, as SearchKeyForInsert moves it.
    if (order < 0) ++probe;
  }
  Key.MoveTo(probe);
  return order;
}

int32_t TKDBIndexPage::IntegerSearch(const TKDBIntegerStep& Step, TKDBValues& Values, TKDBIndexKey& Key) {
  const uint8_t* slots = FKeyCount > 0 ? IntegerSlots(Step) : nullptr;
  if (slots == nullptr)
    return Step.Exact ? Search(Values, false, Key) : SearchPartial(Values, 0, false, Key, false);
  int32_t probe = 0;
  const int32_t order = ProbeIntegerSlots(Step, slots, FKeyStreamSize, 0, FKeyCount - 1, probe);
  if (order >= 0) {
    Key.MoveTo(probe);
    return order;
  }
  // Below the integer: the search steps on to the next key and orders it, as StepOnAndCompare;
  // past the last key it stays on that key's last row, and the descent crosses to the next leaf.
  if (probe + 1 < FKeyCount) {
    Key.MoveTo(probe + 1);
    return ProbeIntegerSlots(Step, slots, FKeyStreamSize, probe + 1, probe + 1, probe);
  }
  Key.MoveTo(probe);
  Key.LastRow();
  return order;
}

int32_t TKDBIndexPage::IntegerKeyOrder(const TKDBIntegerStep& Step, TKDBValues& Values, TKDBIndexKey& Key) {
  const uint8_t* entry = Key.CurrentEntry();
  if (entry == nullptr) return Sign(Key.Compare(Values, 0, false));
  // One probe, ordered as every probe of the search.
  int32_t probe = 0;
  return ProbeIntegerSlots(Step, entry + Step.SlotOffset, FKeyStreamSize, 0, 0, probe);
}

int32_t TKDBIndexPage::CompareLastKey(TKDBValues& Values, TKDBIndexKey& Key) {
  const int32_t last = FKeyCount - 1;
  Key.MoveTo(last);
  int32_t slotOffset = 0, width = 0;
  int64_t number = 0;
  bool descending = false;
  // As the exact search's probe: a NULL slot first, else the stored integer against the value.
  const uint8_t* entries = last >= 0 && Key.PrepareCompare(Values, 0, false) ? Key.DirectEntries() : nullptr;
  if (entries != nullptr && Key.ReadDirectInteger(slotOffset, width, number, descending) && !descending) {
    return TKDBIndexKey::OrderOfSlotInteger(entries + static_cast<ptrdiff_t>(last) * FKeyStreamSize + slotOffset,
                                            width, number);
  }
  return Sign(Key.Compare(Values, 0, false));
}

// ---- Changes ----------------------------------------------------------------------------------

void TKDBIndexPage::OpenSpace(int32_t Offset, int32_t Count, int32_t UsedSize, int32_t UpperOffset,
                              int32_t UpperCount) {
  TKDBMemoryStream& stream = ReadBufferStream();
  const int32_t opened = Count + UpperCount;
  EnsureStreamSize(UsedSize + opened);
  stream.WritePosition(Offset);
  if (Count <= 0) return;
  // The stream's InsertSpace, with one check of the bytes the moves read and write, as
  // CloseSpace: every insert opens its entry's room here. The upper block moves first, each
  // byte once.
  uint8_t* used = Bytes(0, UsedSize + opened);
  if (Offset < 0 || Offset > UpperOffset || UpperOffset > UsedSize || UpperCount < 0)
    RaiseCorrupt(u"Index entry lies outside the index page");
  const auto upperSize = static_cast<size_t>(UsedSize - UpperOffset);
  if (upperSize > 0) std::memmove(used + UpperOffset + opened, used + UpperOffset, upperSize);
  std::memmove(used + Offset + Count, used + Offset, static_cast<size_t>(UpperOffset - Offset));
}

void TKDBIndexPage::CloseSpace(int32_t Offset, int32_t Count, int32_t UsedSize) {
  TKDBMemoryStream& stream = ReadBufferStream();
  stream.WritePosition(Offset);
  if (Count <= 0) return;
  // The stream's DeleteSpace, with the one check of the page's used bytes that every delete
  // makes anyway: the move and the zeroing of the freed end stay inside them.
  uint8_t* used = Bytes(0, UsedSize);
  if (Offset < 0 || Count > UsedSize - Offset) RaiseCorrupt(u"Index entry lies outside the index page");
  std::memmove(used + Offset, used + Offset + Count, static_cast<size_t>(UsedSize - Offset - Count));
  std::memset(used + UsedSize - Count, 0, static_cast<size_t>(Count));
}

void TKDBIndexPage::AdjustStatistics(int32_t Delta) {
  if (IsLeaf())
    FIndexManager->AdjustExternalKeys(Delta);
  else if (FPageType == IndexPageInternal)
    FIndexManager->AdjustInternalKeys(Delta);
}

bool TKDBIndexPage::SameEntry(TKDBIndexKey& Key, int32_t RowID, int32_t Number) {
  if (Key.ReadRowIndex() >= Key.ReadRowCount()) return false;
  return Key.ReadRowID() == RowID || Key.ReadNumber() == Number;
}

void TKDBIndexPage::InsertKey(TKDBKeyValues& NewValues, int32_t NewNumber, TKDBIndexKey& NewKey) {
  int32_t result = 1;
  if (FKeyCount == 0)
    NewKey.MoveTo(0);
  else
    result = SearchKeyForInsert(NewValues, NewKey);
  InsertKeyAt(NewValues, NewNumber, NewKey, result);
}

void TKDBIndexPage::InsertKeyAt(TKDBKeyValues& NewValues, int32_t NewNumber, TKDBIndexKey& NewKey,
                                int32_t SearchResult) {
  auto indexName = [this] { return FOwnerIndex == nullptr ? KString() : FOwnerIndex->ReadName(); };
  const int32_t result = SearchResult;
  int32_t keyIndex = NewKey.ReadKeyIndex();

  if (ReadUniqueKeys()) {
    if (result == 0) RaiseCorrupt(FormatText(u"The index %s contains duplicate keys", {indexName()}));
    if (FKeyCount >= MaxIndexPageCount) RaiseCorrupt(u"Index page key count limit reached");
    EnsureStreamSize(FTotalPageSize + FKeyStreamSize);
    if (keyIndex != FKeyCount)
      OpenSpace(FHeaderSize + keyIndex * FKeyStreamSize, FKeyStreamSize, FTotalPageSize);
    ++FKeyCount;
    ++FRowCount;
    FTotalPageSize += FKeyStreamSize;
    NewKey.MoveTo(keyIndex);
    NewKey.Clear();
    NewKey.AssignKey(NewValues);
    NewKey.WriteNumber(NewNumber);
  } else if (result != 0) {
    if (FKeyCount >= MaxIndexPageCount) RaiseCorrupt(u"Index page key count limit reached");
    EnsureStreamSize(FTotalPageSize + FKeyStreamSize + FRowStreamSize);
    const int32_t oldKeyCount = FKeyCount;
    int32_t firstRow = keyIndex;
    // A page of one row per key stays one: its first-row table is not kept.
    if (!FOneRowEach) {
      GrowKeyRowCounts(FKeyCount + 1);
      firstRow = FKeyRowCounts[static_cast<size_t>(keyIndex)];
      // Keys from keyIndex on move up one place, in one block move, and start one row later;
      // the new key starts where the key it displaced did. A single shifting pass costs more
      // than the library's block move and the increments together.
      const auto counts = FKeyRowCounts.begin();
      std::copy_backward(counts + keyIndex, counts + oldKeyCount + 1, counts + oldKeyCount + 2);
      AddToCounts(FKeyRowCounts.data() + keyIndex + 1, oldKeyCount + 1 - keyIndex, 1);
    }
    // The entries behind the new row move up by a key and a row entry, those between the new
    // key and the new row by a key entry: each byte moves once, the upper block first. Both
    // new entries are written in full below.
    const int32_t keyOffset = FHeaderSize + keyIndex * FKeyStreamSize;
    const int32_t rowOffset = FHeaderSize + oldKeyCount * FKeyStreamSize + firstRow * FRowStreamSize;
    OpenSpace(keyOffset, FKeyStreamSize, FTotalPageSize, rowOffset, FRowStreamSize);
    FTotalPageSize += FKeyStreamSize + FRowStreamSize;
    ++FKeyCount;
    ++FRowCount;
    NewKey.MoveTo(keyIndex);
    NewKey.Clear();
    NewKey.WriteRowCount(1);
    NewKey.AssignKey(NewValues);
    NewKey.WriteNumber(NewNumber);
  } else {
    if (SameEntry(NewKey, NewValues.ReadRowID(), NewNumber)) {
      if (FOwnerIndex != nullptr && FOwnerIndex->ReadIndexType() == IndexTypeText) return;
      RaiseCorrupt(FormatText(u"The index %s contains duplicate keys", {indexName()}));
    }
    if (NewKey.ReadRowCount() >= MaxIndexPageCount) RaiseCorrupt(u"Index page row count limit reached");
    int32_t rowOffset = NewKey.ReadRowIDPageOffset();
    EnsureStreamSize(FTotalPageSize + FRowStreamSize);
    if (rowOffset < FTotalPageSize) OpenSpace(rowOffset, FRowStreamSize, FTotalPageSize);
    // A key's second row ends the one-row-per-key page: its table is written out first.
    KeepKeyRowCounts();
    AddToCounts(FKeyRowCounts.data() + keyIndex + 1, FKeyCount - keyIndex, 1);
    FTotalPageSize += FRowStreamSize;
    ++FRowCount;
    NewKey.IncRowCount(1);
    NewKey.UpdateOffsets();
    NewKey.WriteRowID(NewValues.ReadRowID());
    NewKey.WriteNumber(NewNumber);
  }
  AdjustStatistics(1);
  WriteModified(true);
}

void TKDBIndexPage::OpenNewKeys(const int32_t* Places, int32_t Count) {
  if (Count <= 0) return;
  if (ReadUniqueKeys() || FKeyCount + Count > MaxIndexPageCount)
    RaiseCorrupt(u"Index page key count limit reached");
  const int32_t keyCount = FKeyCount;
  const int32_t rowCount = FRowCount;
  for (int32_t at = 0; at < Count; ++at)
    if (Places[at] < (at > 0 ? Places[at - 1] : 0) || Places[at] > keyCount)
      RaiseCorrupt(u"Index entry lies outside the index page");
  const int32_t opened = Count * (FKeyStreamSize + FRowStreamSize);
  EnsureStreamSize(FTotalPageSize + opened);
  uint8_t* used = Bytes(0, FTotalPageSize + opened);
  // The first row of present key Key (the row count past the last key).
  auto firstRow = [&](int32_t Key) {
    return FOneRowEach ? Key : FKeyRowCounts[static_cast<size_t>(Key)];
  };
  // Segment Segment: the present keys (and their rows) between new keys Segment - 1 and Segment,
  // which move up by Segment keys and Segment rows. From the top down: every move goes up, over
  // bytes already moved away.
  const int32_t rowsFrom = FHeaderSize + keyCount * FKeyStreamSize;
  const int32_t rowsTo = rowsFrom + Count * FKeyStreamSize;
  for (int32_t segment = Count; segment >= 0; --segment) {
    const int32_t low = segment > 0 ? firstRow(Places[segment - 1]) : 0;
    const int32_t high = segment < Count ? firstRow(Places[segment]) : rowCount;
    if (high > low)
      std::memmove(used + rowsTo + (low + segment) * FRowStreamSize, used + rowsFrom + low * FRowStreamSize,
                   static_cast<size_t>((high - low) * FRowStreamSize));
  }
  for (int32_t segment = Count; segment >= 0; --segment) {
    const int32_t low = segment > 0 ? Places[segment - 1] : 0;
    const int32_t high = segment < Count ? Places[segment] : keyCount;
    if (high > low)
      std::memmove(used + FHeaderSize + (low + segment) * FKeyStreamSize, used + FHeaderSize + low * FKeyStreamSize,
                   static_cast<size_t>((high - low) * FKeyStreamSize));
  }
  if (!FOneRowEach) {
    // The first-row table the same way, from the top down: a present key's entry moves up by the
    // new keys before it, and a new key starts where the present key after it started.
    GrowKeyRowCounts(keyCount + Count);
    int32_t* counts = FKeyRowCounts.data();
    counts[keyCount + Count] = rowCount + Count;
    for (int32_t segment = Count; segment >= 0; --segment) {
      const int32_t low = segment > 0 ? Places[segment - 1] : 0;
      const int32_t high = segment < Count ? Places[segment] : keyCount;
      for (int32_t key = high - 1; key >= low; --key) counts[key + segment] = counts[key] + segment;
      if (segment > 0) counts[low + segment - 1] = counts[low] + segment - 1;
    }
  }
  FKeyCount = static_cast<uint16_t>(keyCount + Count);
  FRowCount = rowCount + Count;
  FTotalPageSize += opened;
  AdjustStatistics(Count);
  WriteModified(true);
}

bool TKDBIndexPage::BeginFill(const TKDBIndexFillEntry* Entries, int32_t Count) {
  if (FKeyCount != 0 || Count <= 0 || !Entries[0].NewKey) RaiseCorrupt(u"Index page cannot be filled");
  const bool unique = ReadUniqueKeys();
  int32_t keys = 0;
  for (int32_t entry = 0; entry < Count; ++entry)
    if (unique || Entries[entry].NewKey) ++keys;
  if (keys > MaxIndexPageCount) RaiseCorrupt(u"Index page key count limit reached");
  GrowKeyRowCounts(keys);
  if (!unique) {
    // Each key's first row entry.
    int32_t key = -1;
    for (int32_t entry = 0; entry < Count; ++entry) {
      if (Entries[entry].NewKey) FKeyRowCounts[static_cast<size_t>(++key)] = entry;
      if (entry - FKeyRowCounts[static_cast<size_t>(key)] >= MaxIndexPageCount)
        RaiseCorrupt(u"Index page row count limit reached");
    }
    FKeyRowCounts[static_cast<size_t>(keys)] = Count;
    FOneRowEach = keys == Count;
  }
  FKeyCount = static_cast<uint16_t>(keys);
  FRowCount = Count;
  UpdateTotalPageSize();
  EnsureStreamSize(FTotalPageSize);
  return unique;
}

void TKDBIndexPage::Fill(const TKDBIndexFillEntry* Entries, int32_t Count, TKDBIndexKey& Key,
                         TKDBIndexKeyWriter WriteKey) {
  const bool unique = BeginFill(Entries, Count);
  Key.WriteIndexPage(this);
  int32_t key = -1;
  for (int32_t entry = 0; entry < Count; ++entry) {
    const TKDBIndexFillEntry& item = Entries[entry];
    if (unique || item.NewKey) {
      Key.MoveTo(++key);
      Key.Clear();
      if (!unique)
        Key.WriteRowCount(static_cast<uint16_t>(FKeyRowCounts[static_cast<size_t>(key) + 1] -
                                                FKeyRowCounts[static_cast<size_t>(key)]));
      WriteKey(item.Values, Key);
    }
    if (!unique) Key.MoveToRow(entry - FKeyRowCounts[static_cast<size_t>(key)]);
    Key.WriteRowID(item.RowID);
    Key.WriteNumber(item.Number);
  }
  AdjustStatistics(Count);
  WriteModified(true);
}

void TKDBIndexPage::FillBytes(const TKDBIndexFillEntry* Entries, int32_t Count, int32_t KeySize,
                              TKDBIndexKeyBytesWriter WriteKey) {
  // The places a key cursor finds: key K's values at HeaderSize + K x KeyStreamSize, closed by
  // its row count; entry E's RowID and Number at HeaderSize + KeyCount x KeyStreamSize + E x
  // RowStreamSize (a key's rows follow one another, so E is its first row's position plus its
  // row within the key).
  if (ReadUniqueKeys() || KeySize < 0 || KeySize + 2 != FKeyStreamSize || FRowStreamSize < 8)
    RaiseCorrupt(u"Index page cannot be filled");
  BeginFill(Entries, Count);
  const int32_t keysEnd = FHeaderSize + FKeyCount * FKeyStreamSize;
  uint8_t* page = Bytes(0, FTotalPageSize);
  int32_t key = -1;
  for (int32_t entry = 0; entry < Count; ++entry) {
    const TKDBIndexFillEntry& item = Entries[entry];
    if (item.NewKey) {
      uint8_t* bytes = page + FHeaderSize + static_cast<ptrdiff_t>(++key) * FKeyStreamSize;
      std::memset(bytes, 0, static_cast<size_t>(KeySize));
      WriteKey(item.Values, bytes);
      StoreLittleEndian<uint16_t>(bytes + KeySize,
                                  static_cast<uint16_t>(FKeyRowCounts[static_cast<size_t>(key) + 1] -
                                                        FKeyRowCounts[static_cast<size_t>(key)]));
    }
    uint8_t* row = page + keysEnd + static_cast<ptrdiff_t>(entry) * FRowStreamSize;
    StoreLittleEndian<int32_t>(row, item.RowID);
    StoreLittleEndian<int32_t>(row + 4, item.Number);
  }
  AdjustStatistics(Count);
  WriteModified(true);
}

void TKDBIndexPage::DeleteKey(TKDBIndexKey& ExistingKey) {
  RemoveEntry(ExistingKey);
  AdjustStatistics(-1);
  WriteModified(true);
}

bool TKDBIndexPage::TakeBackEntry(const TKDBEntryPlace& Place) {
  if (FRowCount == Place.CountBefore) return true;
  if (FRowCount != Place.CountBefore + 1 || FOwnerIndex == nullptr || Place.KeyIndex < 0 ||
      Place.KeyIndex >= FKeyCount || Place.RowIndex < 0)
    return false;
  // A cursor of the page's own index on the entry: the delete's own arithmetic takes it out, and
  // the statistics are the statement's to put back.
  TKDBIndexKey key(ReadTableFileManager()->ReadCharacterSet(), FOwnerIndex);
  key.WriteIndexPage(this);
  key.MoveTo(Place.KeyIndex);
  if (Place.RowIndex != 0) key.MoveToRow(Place.RowIndex);
  RemoveEntry(key);
  return true;
}

void TKDBIndexPage::RemoveEntry(TKDBIndexKey& ExistingKey) {
  int32_t keyIndex = ExistingKey.ReadKeyIndex();
  int32_t rowIndex = ExistingKey.ReadRowIndex();
  if (keyIndex < 0 || keyIndex >= FKeyCount) RaiseCorrupt(u"Index key position outside the index page");
  int32_t keyOffset = FHeaderSize + keyIndex * FKeyStreamSize;
  bool lastKey = keyIndex == FKeyCount - 1;
  // Deleting the page's last entry closes nothing behind it: its bytes stay past the entries.
  if (ReadUniqueKeys()) {
    if (!lastKey) CloseSpace(keyOffset, FKeyStreamSize, FTotalPageSize);
    if (lastKey) FTailZeroed = false;
    --FKeyCount;
    FTotalPageSize -= FKeyStreamSize;
  } else {
    int32_t rows = ExistingKey.ReadRowCount();
    if (rowIndex < 0 || rowIndex >= rows) RaiseCorrupt(u"Index row position outside the index page");
    int32_t rowOffset = ExistingKey.ReadRowIDPageOffset();
    if (rows == 1) {
      // The last entry of the page needs only its key entry closed. Otherwise the entries
      // between the key and the row entry move down by a key entry, those behind the row entry
      // by both: each byte moves once, the lower block first.
      if (lastKey) {
        CloseSpace(keyOffset, FKeyStreamSize, FTotalPageSize);
        FTailZeroed = false;
      } else {
        // Between the key entry and the row entry, inside the used bytes.
        if (rowOffset - keyOffset - FKeyStreamSize < 0 || rowOffset > FTotalPageSize)
          RaiseCorrupt(u"Index row position outside the index page");
        uint8_t* used = Bytes(0, FTotalPageSize);
        std::memmove(used + keyOffset, used + keyOffset + FKeyStreamSize,
                     static_cast<size_t>(rowOffset - keyOffset - FKeyStreamSize));
        CloseSpace(rowOffset - FKeyStreamSize, FKeyStreamSize + FRowStreamSize, FTotalPageSize);
      }
      FTotalPageSize -= FKeyStreamSize + FRowStreamSize;
      // Keys behind the gone one move down a place and start a row sooner: the move and the
      // decrement in one pass (a page of one row per key stays one, without a table).
      if (!FOneRowEach) {
        ShiftDownCounts(FKeyRowCounts.data() + keyIndex, FKeyCount - keyIndex);
        FKeyRowCounts[static_cast<size_t>(FKeyCount)] = 0;
      }
      --FKeyCount;
    } else {
      if (lastKey && rowIndex == rows - 1)
        FTailZeroed = false;
      else
        CloseSpace(rowOffset, FRowStreamSize, FTotalPageSize);
      ExistingKey.DecRowCount(1);
      FTotalPageSize -= FRowStreamSize;
      KeepKeyRowCounts();
      AddToCounts(FKeyRowCounts.data() + keyIndex + 1, FKeyCount - keyIndex, -1);
    }
  }
  --FRowCount;
  ExistingKey.UpdateOffsets();
}

bool TKDBIndexPage::ReplaceKey(TKDBIndexKey& ExistingKey, TKDBKeyValues& NewValues, int32_t NewNumber) {
  const int32_t keyIndex = ExistingKey.ReadKeyIndex();
  if (keyIndex < 0 || keyIndex >= FKeyCount || ExistingKey.ReadRowIndex() != 0) return false;
  if (!ReadUniqueKeys() && ExistingKey.ReadRowCount() != 1) return false;
  // On the page without the old entry, the insert's search stops where it was only between a
  // lower and a higher key; equal key values (a duplicate, or a row joining a key) take the two
  // steps. The comparisons are the search's, through the cursor, which comes back: at most two
  // of them do not pay for a preparation, and one here would replace the cursor's preparation of
  // the descents' values, which the next descent then makes again in full.
  auto order = [&](int32_t KeyIndex) {
    ExistingKey.MoveTo(KeyIndex);
    return Sign(ExistingKey.Compare(NewValues, 0, false));
  };
  const bool inPlace =
      (keyIndex == 0 || order(keyIndex - 1) < 0) && (keyIndex + 1 >= FKeyCount || order(keyIndex + 1) > 0);
  ExistingKey.ForgetPrepared();
  ExistingKey.MoveTo(keyIndex);
  if (!inPlace) return false;
  // What the insert writes into the room it opens, every byte of the entry; a non-unique key's
  // row count is 1 already.
  ExistingKey.Clear();
  ExistingKey.AssignKey(NewValues);
  ExistingKey.WriteNumber(NewNumber);
  // The delete's -1 and the insert's +1: the count stays, marked changed as both mark it.
  AdjustStatistics(0);
  WriteModified(true);
  return true;
}

void TKDBIndexPage::LocateRow(int32_t RowPosition, int32_t& KeyIndex, int32_t& RowInKey) const {
  if (FOneRowEach && !ReadUniqueKeys()) {
    // Where the search below ends over a table that counts 0, 1, 2, ...
    KeyIndex = FKeyCount == 0 ? 0 : std::clamp(RowPosition, 0, FKeyCount - 1);
    RowInKey = RowPosition - KeyIndex;
    return;
  }
  int32_t low = 0, high = FKeyCount - 1;
  KeyIndex = 0;
  while (low <= high) {
    int32_t probe = (low + high) / 2;
    int32_t start = FKeyRowCounts[static_cast<size_t>(probe)];
    if (start == RowPosition) {
      KeyIndex = probe;
      low = high + 1;
    } else if (start < RowPosition) {
      KeyIndex = probe;
      low = probe + 1;
    } else {
      high = probe - 1;
    }
  }
  RowInKey = RowPosition - FKeyRowCounts[static_cast<size_t>(KeyIndex)];
}

void TKDBIndexPage::Split(TKDBIndexPage& NewPage) {
  // Both pages' tails are dropped before the first byte moves, so a split that fails half-way
  // leaves no page claiming a zero tail.
  FTailZeroed = false;
  NewPage.FTailZeroed = false;
  int32_t bufferSize = ReadTableFileManager()->ReadBufferSize();
  if (ReadUniqueKeys()) {
    int32_t moved = FKeyCount / 2;
    int32_t keep = FKeyCount - moved;
    int32_t bytes = moved * FKeyStreamSize;
    NewPage.EnsureStreamSize(NewPage.FHeaderSize + bytes);
    if (bytes > 0)
      std::memcpy(NewPage.Bytes(NewPage.FHeaderSize, bytes),
                  Bytes(FHeaderSize + keep * FKeyStreamSize, bytes), static_cast<size_t>(bytes));
    NewPage.FKeyCount = static_cast<uint16_t>(moved);
    NewPage.RebuildKeyRowCounts();
    FKeyCount = static_cast<uint16_t>(keep);
  } else {
    if (FRowCount < 2) RaiseCorrupt(u"Index page cannot be split");
    int32_t target = FRowCount - FRowCount / 2;
    int32_t keyIndex = 0, rowInKey = 0, lastStep = 0;
    while (true) {
      if (target <= 0 || target >= FRowCount) RaiseCorrupt(u"Index page cannot be split");
      LocateRow(target, keyIndex, rowInKey);
      int32_t moved = FKeyCount - keyIndex;
      int32_t kept = rowInKey > 0 ? keyIndex + 1 : keyIndex;
      int64_t newSize = static_cast<int64_t>(NewPage.FHeaderSize) +
                        static_cast<int64_t>(moved) * FKeyStreamSize +
                        static_cast<int64_t>(FRowCount - target) * FRowStreamSize;
      int64_t oldSize = static_cast<int64_t>(FHeaderSize) + static_cast<int64_t>(kept) * FKeyStreamSize +
                        static_cast<int64_t>(target) * FRowStreamSize;
      int32_t step = newSize > bufferSize ? 1 : (oldSize > bufferSize ? -1 : 0);
      if (step == 0) break;
      // Moving back the way we came means no split point fits both pages.
      if (lastStep == -step) RaiseCorrupt(u"Index page cannot be split");
      lastStep = step;
      target += step;
    }
    int32_t moved = FKeyCount - keyIndex;
    int32_t movedRows = FRowCount - target;
    int32_t keyBytes = moved * FKeyStreamSize;
    int32_t rowBytes = movedRows * FRowStreamSize;
    NewPage.EnsureStreamSize(NewPage.FHeaderSize + keyBytes + rowBytes);
    std::memcpy(NewPage.Bytes(NewPage.FHeaderSize, keyBytes),
                Bytes(FHeaderSize + keyIndex * FKeyStreamSize, keyBytes), static_cast<size_t>(keyBytes));
    int32_t rowArea = FHeaderSize + FKeyCount * FKeyStreamSize;
    std::memcpy(NewPage.Bytes(NewPage.FHeaderSize + keyBytes, rowBytes),
                Bytes(rowArea + target * FRowStreamSize, rowBytes), static_cast<size_t>(rowBytes));
    int32_t splitKeyRows = KeyRowCountAt(keyIndex);
    NewPage.FKeyCount = static_cast<uint16_t>(moved);
    uint16_t newFirstRows = static_cast<uint16_t>(splitKeyRows - rowInKey);
    std::memcpy(NewPage.Bytes(NewPage.FHeaderSize + FKeyStreamSize - 2, 2), &newFirstRows, 2);
    NewPage.RebuildKeyRowCounts();
    int32_t firstRemoved = keyIndex;
    if (rowInKey > 0) {
      uint16_t keptRows = static_cast<uint16_t>(rowInKey);
      std::memcpy(Bytes(FHeaderSize + keyIndex * FKeyStreamSize + FKeyStreamSize - 2, 2), &keptRows, 2);
      firstRemoved = keyIndex + 1;
    }
    int32_t removedKeys = FKeyCount - firstRemoved;
    if (removedKeys > 0)
      CloseSpace(FHeaderSize + firstRemoved * FKeyStreamSize, removedKeys * FKeyStreamSize, FTotalPageSize);
    FKeyCount = static_cast<uint16_t>(firstRemoved);
  }
  NewPage.WriteModified(true);
  RebuildKeyRowCounts();
  WriteModified(true);
}

void TKDBIndexPage::Merge(TKDBIndexPage& MergePage, int32_t MergeAdjustKeyCount) {
  if (static_cast<int32_t>(MergePage.FKeyCount) + FKeyCount > MaxIndexPageCount)
    RaiseCorrupt(u"Index page key count limit reached");
  // As in Split: the emptied page keeps its entries' bytes past its end.
  FTailZeroed = false;
  MergePage.FTailZeroed = false;
  if (ReadUniqueKeys()) {
    int32_t bytes = FKeyCount * FKeyStreamSize;
    int32_t target = MergePage.FHeaderSize + MergePage.FKeyCount * FKeyStreamSize;
    MergePage.EnsureStreamSize(target + bytes);
    if (bytes > 0)
      std::memcpy(MergePage.Bytes(target, bytes), Bytes(FHeaderSize, bytes), static_cast<size_t>(bytes));
    MergePage.FKeyCount = static_cast<uint16_t>(MergePage.FKeyCount + FKeyCount);
  } else {
    int32_t adjust = std::clamp(MergeAdjustKeyCount, 0, static_cast<int32_t>(FKeyCount));
    int32_t keyBytes = (FKeyCount - adjust) * FKeyStreamSize;
    int32_t rowBytes = FRowCount * FRowStreamSize;
    int32_t keyTarget = MergePage.FHeaderSize + MergePage.FKeyCount * FKeyStreamSize;
    if (keyBytes > 0) {
      MergePage.OpenSpace(keyTarget, keyBytes, MergePage.FTotalPageSize);
      std::memcpy(MergePage.Bytes(keyTarget, keyBytes),
                  Bytes(FHeaderSize + adjust * FKeyStreamSize, keyBytes), static_cast<size_t>(keyBytes));
    }
    int32_t rowTarget = MergePage.FTotalPageSize + keyBytes;
    MergePage.EnsureStreamSize(rowTarget + rowBytes);
    if (rowBytes > 0)
      std::memcpy(MergePage.Bytes(rowTarget, rowBytes),
                  Bytes(FHeaderSize + FKeyCount * FKeyStreamSize, rowBytes), static_cast<size_t>(rowBytes));
    MergePage.FKeyCount = static_cast<uint16_t>(MergePage.FKeyCount + FKeyCount - adjust);
  }
  MergePage.RebuildKeyRowCounts();
  MergePage.WriteModified(true);
  FKeyCount = 0;
  FRowCount = 0;
  if (!FKeyRowCounts.empty()) FKeyRowCounts[0] = 0;
  UpdateTotalPageSize();
  WriteModified(true);
}

}  // namespace kdb
