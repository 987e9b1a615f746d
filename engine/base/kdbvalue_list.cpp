// Lists of typed values and index keys: growth in steps of 8, ownership by a flag fixed at
// construction, position-by-position comparison, binary search and sorting, and the stream form.
#include <algorithm>

#include "engine/base/kdbcommon_base.h"
#include "engine/base/kdbvalue.h"

namespace kdb {

namespace {
// WriteCapacity rounds up to a multiple of this, so a ninth value raises the capacity from 8 to 16
// and the next seven need no resizing.
constexpr int32_t kCapacityStep = 8;
}  // namespace

TKDBValues::TKDBValues(int32_t CharacterSetToUse) : TKDBValues(CharacterSetToUse, true) {}

TKDBValues::TKDBValues(int32_t CharacterSetToUse, bool OwnsValues)
    : FCharacterSet(CharacterSetToUse), FOwnsValues(OwnsValues) {}

TKDBValues::~TKDBValues() {
  if (!FOwnsValues) return;
  for (int32_t index = FCount - 1; index >= 0; --index) FreeItem(index);
}

// Empties the slot in either case but deletes the object only in an owning list; a list of
// borrowed values just forgets it.
void TKDBValues::FreeItem(int32_t Index) {
  TKDBValue* item = FItems[static_cast<size_t>(Index)];
  FItems[static_cast<size_t>(Index)] = nullptr;
  if (FOwnsValues) delete item;
}

// Grows or shrinks the slots. A negative request counts as 0, and new slots start out null.
void TKDBValues::WriteCapacity(int32_t Value) {
  int32_t capacity = RoundUpToMultiple(std::max(Value, 0), kCapacityStep);
  if (capacity == FCapacity) return;
  if (capacity < FCount) {
    // Values beyond the new capacity must be released before the resize, which would drop the only
    // pointers an owning list has to them.
    for (int32_t index = FCount - 1; index >= capacity; --index) FreeItem(index);
    FCount = capacity;
  }
  FItems.resize(static_cast<size_t>(capacity), nullptr);
  FCapacity = capacity;
}

void TKDBValues::RaiseIndexError() {
  throw EListError(u"Value list index out of bounds");
}

// The limit is the capacity, not the count, so a slot can be filled before SetCount includes it.
// The pointer that was there is overwritten and its object is not deleted.
void TKDBValues::WriteItems(int32_t Index, TKDBValue* Value) {
  if (Index < 0 || Index >= FCapacity) RaiseIndexError();
  FItems[static_cast<size_t>(Index)] = Value;
}

// This version makes nothing, so an owning list that relies on it can load only into slots already
// filled; for an empty one Load raises an error.
TKDBValue* TKDBValues::CreateValue(int32_t Index) {
  (void)Index;
  return nullptr;
}

void TKDBValues::SetCount(int32_t Value) {
  FCount = Value;
}

void TKDBValues::Add(TKDBValue* Value) {
  Insert(FCount, Value);
}

void TKDBValues::Insert(int32_t InsertPos, TKDBValue* Value) {
  // A position equal to the count is allowed and appends, which is how Add works.
  if (InsertPos < 0 || InsertPos > FCount) throw EListError(u"Value list insert position out of bounds");
  if (FCount + 1 > FCapacity) WriteCapacity(FCount + 1);
  // Shifts the tail one slot to the right, starting from its end because the ranges overlap. The
  // capacity must already be there: inserting at 1 among 3 values moves slots 1 and 2 to 2 and 3.
  std::move_backward(FItems.begin() + InsertPos, FItems.begin() + FCount, FItems.begin() + FCount + 1);
  FItems[static_cast<size_t>(InsertPos)] = Value;
  SetCount(FCount + 1);
}

// Takes the value out of the list without deleting the object, even in an owning list. On an empty
// list any position is accepted and nothing happens.
void TKDBValues::Delete(int32_t DeletePos) {
  if (FCount == 0) return;
  if (DeletePos < 0 || DeletePos >= FCount) throw EListError(u"Value list delete position out of bounds");
  std::move(FItems.begin() + DeletePos + 1, FItems.begin() + FCount, FItems.begin() + DeletePos);
  // After the shift the last pointer stands in two slots. Left there, it would be taken by a later
  // Load for a value of its own.
  FItems[static_cast<size_t>(FCount - 1)] = nullptr;
  SetCount(FCount - 1);
}

void TKDBValues::DeleteAll() {
  std::fill(FItems.begin(), FItems.end(), nullptr);
  SetCount(0);
}

// Sets the values to null but keeps the objects and the count, unlike DeleteAll, which empties the
// slots.
void TKDBValues::Clear() {
  for (int32_t index = 0; index < FCount; ++index)
    if (TKDBValue* item = FItems[static_cast<size_t>(index)]) item->WriteNull(true);
}

void TKDBValues::Assign(TKDBValues& FromValues) {
  if (&FromValues == this) return;
  if (FOwnsValues) {
    // An owning list copies contents into its existing objects and creates none: with 5 values
    // here and 3 in the source, the first 3 are assigned and the other 2 stay as they are.
    int32_t common = std::min(FCount, FromValues.FCount);
    for (int32_t index = 0; index < common; ++index) {
      TKDBValue* target = FItems[static_cast<size_t>(index)];
      TKDBValue* source = FromValues.FItems[static_cast<size_t>(index)];
      if (target != nullptr && source != nullptr) target->Assign(*source);
    }
    return;
  }
  // A list of borrowed values takes the other list's references; positions beyond its own
  // count are cleared and the count stays.
  if (FromValues.FCount > FCapacity) WriteCapacity(FromValues.FCount);
  std::copy(FromValues.FItems.begin(), FromValues.FItems.begin() + FromValues.FCount, FItems.begin());
  std::fill(FItems.begin() + std::max(FCount, FromValues.FCount), FItems.end(), nullptr);
}

// Only the positions both lists have are compared, so a shorter list equals a longer one that
// begins with the same values. PartialLength applies to text at the last position of the other
// list alone; the positions before it are compared in full.
int32_t TKDBValues::Compare(TKDBValues& ValuesToCompare, int32_t PartialLength, bool CaseInsensitive) {
  int32_t common = std::min(FCount, ValuesToCompare.FCount);
  for (int32_t index = 0; index < common; ++index) {
    TKDBValue& item = *FItems[static_cast<size_t>(index)];
    TKDBValue& other = *ValuesToCompare.FItems[static_cast<size_t>(index)];
    int32_t result;
    if (item.IsTextType()) {
      int32_t partial = index == ValuesToCompare.FCount - 1 ? PartialLength : 0;
      result = item.Compare(other, partial, CaseInsensitive, item.ReadCollation());
    } else {
      result = item.Compare(other, 0, false, 0);
    }
    if (result != 0) return result;
  }
  return 0;
}

// Writes the count and then the values in order, the layout Load expects. The objects must all
// exist, as an empty slot has nothing to write.
void TKDBValues::Save(TKDBMemoryStream& Stream) {
  Stream.WriteInteger(FCount);
  for (int32_t index = 0; index < FCount; ++index) {
    TKDBValue* item = FItems[static_cast<size_t>(index)];
    if (item == nullptr) throw EListError(u"A value list cannot save an empty position");
    item->Save(Stream);
  }
}

void TKDBValues::Load(TKDBMemoryStream& Stream) {
  int32_t start = static_cast<int32_t>(Stream.ReadPosition());
  int32_t count = Stream.ReadInteger();
  // Every value takes at least its null flag: a larger count cannot come from a sound stream.
  if (count < 0 || count > Stream.RemainingSize()) {
    // Goes back to where the count began, so the caller finds the stream as it was before the
    // call.
    Stream.WritePosition(start);
    throw EKDBStreamError(u"Invalid value count in a stream of values");
  }
  WriteCapacity(count);
  // WriteCapacity frees only what lies beyond the rounded capacity. Loading 3 values into a list
  // of 6 keeps the capacity at 8, so values 3 to 5 are released here.
  if (count < FCount) {
    for (int32_t index = FCount - 1; index >= count; --index) FreeItem(index);
  }
  SetCount(count);
  for (int32_t index = 0; index < count; ++index) {
    TKDBValue*& item = FItems[static_cast<size_t>(index)];
    // Existing objects are reused; only an owning list may fill an empty slot, since a borrowing
    // one would never delete the new object.
    if (item == nullptr && FOwnsValues) item = CreateValue(index);
    if (item == nullptr) throw EListError(u"A value list has no value to load into");
    item->Load(Stream);
  }
}

// Binary search; the list must already be sorted under the same collation. Returns 0 and the
// position of a match, which among equal values can be any of them. Otherwise the result is
// nonzero and ValueIndex is where the value would have to be inserted.
int32_t TKDBValues::FindValue(TKDBValue& Value, int32_t FindCollation, int32_t& ValueIndex) {
  ValueIndex = 0;
  if (FCount == 0) return 1;
  int32_t low = 0, high = FCount - 1, result = 1, middle = 0;
  while (low <= high) {
    middle = (low + high) / 2;
    result = FItems[static_cast<size_t>(middle)]->Compare(Value, 0, false, FindCollation);
    if (result < 0) {
      low = middle + 1;
    } else if (result > 0) {
      high = middle - 1;
    } else {
      ValueIndex = middle;
      return 0;
    }
  }
  // The last probe lies next to the gap. Looking for 25 in 10, 20, 30 probes 20 and then 30, which
  // is greater, so the index is 2; for 35 the last probe is less and the index is 3.
  ValueIndex = result < 0 ? middle + 1 : middle;
  return result;
}

void TKDBValues::Sort(int32_t SortCollation) {
  if (FCount > 1) QuickSort(0, FCount - 1, SortCollation);
}

void TKDBValues::QuickSort(int32_t Low, int32_t High, int32_t SortCollation) {
  while (Low < High) {
    // The pivot is held by pointer, so it stays the same value when the swaps move it to another
    // slot.
    TKDBValue* pivot = FItems[static_cast<size_t>((Low + High) / 2)];
    int32_t left = Low, right = High;
    while (left <= right) {
      while (FItems[static_cast<size_t>(left)]->Compare(*pivot, 0, false, SortCollation) < 0) ++left;
      while (FItems[static_cast<size_t>(right)]->Compare(*pivot, 0, false, SortCollation) > 0) --right;
      // Equal values are swapped too, so their order is not kept. Both indexes then move on, which
      // guarantees that the loop ends.
      if (left <= right) {
        std::swap(FItems[static_cast<size_t>(left)], FItems[static_cast<size_t>(right)]);
        ++left;
        --right;
      }
    }
    // Recurse into the smaller part and loop over the larger, so the stack stays shallow.
    if (right - Low < High - left) {
      QuickSort(Low, right, SortCollation);
      Low = left;
    } else {
      QuickSort(left, High, SortCollation);
      High = right;
    }
  }
}

// ---- Key values -------------------------------------------------------------------------------

void TKDBKeyValues::Assign(TKDBValues& FromValues) {
  TKDBValues::Assign(FromValues);
  if (TKDBKeyValues* key = FromValues.AsKeyValues(); key != nullptr && key != this)
    WriteRowID(key->ReadRowID());
}

int32_t TKDBKeyValues::Compare(TKDBValues& ValuesToCompare, int32_t PartialLength, bool CaseInsensitive) {
  int32_t otherCount = ValuesToCompare.ReadCount();
  int32_t common = std::min(ReadCount(), otherCount);
  // With no common column the result is -1, not the 0 that the plain list returns.
  if (common == 0) return -1;
  for (int32_t index = 0; index < common; ++index) {
    TKDBValue& item = *ReadItems(index);
    TKDBValue& other = *ValuesToCompare.ReadItems(index);
    int32_t result;
    if (item.IsTextType()) {
      int32_t partial = index == otherCount - 1 ? PartialLength : 0;
      result = item.Compare(other, partial, CaseInsensitive, GetColumnCollation(index));
    } else {
      result = item.Compare(other, 0, false, 0);
    }
    // The first differing column decides, with its sign turned for a descending one: 5 against 9
    // is normally negative but positive here, so 9 sorts first.
    if (result != 0) return GetColumnDescending(index) ? -result : result;
  }
  return 0;
}

void TKDBKeyValues::Save(TKDBMemoryStream& Stream) {
  TKDBValues::Save(Stream);
  Stream.WriteInteger(ReadRowID());
}

void TKDBKeyValues::Load(TKDBMemoryStream& Stream) {
  TKDBValues::Load(Stream);
  // The row ID follows the values, as Save wrote it, so it can be read only after all of them.
  WriteRowID(Stream.ReadInteger());
}

}  // namespace kdb
