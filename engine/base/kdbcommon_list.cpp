// The owning list and the stack of engine objects.
#include <climits>

#include "engine/base/kdbcommon.h"
#include "engine/base/kdbstring.h"

namespace kdb {

namespace {

// Grows Objects to hold NeededCount entries, in steps of Step; new slots are null.
void GrowSlots(std::vector<TKDBBaseObject*>& Objects, int32_t& Capacity, int64_t NeededCount, int32_t Step) {
  if (NeededCount > INT32_MAX) throw EOverflow(std::string_view("Object list count exceeds 2147483647"));
  if (NeededCount <= Capacity) return;
  Capacity = RoundUpToMultiple(static_cast<int32_t>(NeededCount), Step);
  Objects.resize(static_cast<size_t>(Capacity), nullptr);
}

}  // namespace

// ---- TKDBObjectList ---------------------------------------------------------------------------

TKDBObjectList::TKDBObjectList(bool OwnsObjects) : FOwnsObjects(OwnsObjects) {}

TKDBObjectList::~TKDBObjectList() {
  Clear();
}

void TKDBObjectList::CheckIndex(int32_t Index, int32_t Limit) const {
  if (Index < 0 || Index >= Limit)
    throw ERangeError(FormatText(u"List index %s out of bounds (%s)", {IntToKStr(Index), IntToKStr(FCount)}));
}

void TKDBObjectList::Grow(int64_t NeededCount) {
  GrowSlots(FObjects, FCapacity, NeededCount, ExpandCount());
}

TKDBBaseObject* TKDBObjectList::GetObject(int32_t Index) const {
  CheckIndex(Index, FCount);
  return FObjects[static_cast<size_t>(Index)];
}

void TKDBObjectList::SetObject(int32_t Index, TKDBBaseObject* Value) {
  CheckIndex(Index, FCount);
  FObjects[static_cast<size_t>(Index)] = Value;
}

void TKDBObjectList::Add(TKDBBaseObject* Value) {
  Grow(int64_t{FCount} + 1);
  FObjects[static_cast<size_t>(FCount++)] = Value;
}

void TKDBObjectList::Insert(int32_t Index, TKDBBaseObject* Value) {
  CheckIndex(Index, FCount + 1);
  Grow(int64_t{FCount} + 1);
  for (int32_t slot = FCount; slot > Index; --slot)
    FObjects[static_cast<size_t>(slot)] = FObjects[static_cast<size_t>(slot - 1)];
  FObjects[static_cast<size_t>(Index)] = Value;
  ++FCount;
}

void TKDBObjectList::Delete(int32_t Index, bool FreeObject) {
  CheckIndex(Index, FCount);
  TKDBBaseObject* removed = FObjects[static_cast<size_t>(Index)];
  for (int32_t slot = Index; slot < FCount - 1; ++slot)
    FObjects[static_cast<size_t>(slot)] = FObjects[static_cast<size_t>(slot + 1)];
  FObjects[static_cast<size_t>(--FCount)] = nullptr;
  // Freed once out of the list, so a destructor that looks at the list finds it consistent.
  if (FreeObject && FOwnsObjects) delete removed;
}

bool TKDBObjectList::Remove(TKDBBaseObject* Value, bool FreeObject) {
  int32_t index = Find(Value);
  if (index < 0) return false;
  Delete(index, FreeObject);
  return true;
}

int32_t TKDBObjectList::Find(const TKDBBaseObject* Value) const {
  for (int32_t index = 0; index < FCount; ++index)
    if (FObjects[static_cast<size_t>(index)] == Value) return index;
  return -1;
}

void TKDBObjectList::Clear() {
  while (FCount > 0) {
    TKDBBaseObject* last = FObjects[static_cast<size_t>(--FCount)];
    FObjects[static_cast<size_t>(FCount)] = nullptr;
    if (FOwnsObjects) delete last;
  }
}

// ---- TKDBObjectStack --------------------------------------------------------------------------

TKDBObjectStack::~TKDBObjectStack() {
  while (TKDBBaseObject* top = Pop()) delete top;
}

void TKDBObjectStack::Grow(int64_t NeededCount) {
  GrowSlots(FObjects, FCapacity, NeededCount, ExpandCount());
}

void TKDBObjectStack::Push(TKDBBaseObject* Value) {
  Grow(int64_t{FCount} + 1);
  FObjects[static_cast<size_t>(FCount++)] = Value;
}

void TKDBObjectStack::Push(std::initializer_list<TKDBBaseObject*> Values) {
  Grow(int64_t{FCount} + static_cast<int64_t>(Values.size()));
  for (TKDBBaseObject* value : Values) FObjects[static_cast<size_t>(FCount++)] = value;
}

TKDBBaseObject* TKDBObjectStack::Pop() {
  if (FCount == 0) return nullptr;
  TKDBBaseObject* top = FObjects[static_cast<size_t>(--FCount)];
  FObjects[static_cast<size_t>(FCount)] = nullptr;
  return top;
}

TKDBBaseObject* TKDBObjectStack::Peek() const {
  return FCount == 0 ? nullptr : FObjects[static_cast<size_t>(FCount - 1)];
}

}  // namespace kdb
