// The owning list and the stack of engine objects.
#include <climits>

#include "engine/base/kdbcommon.h"
#include "engine/base/kdbstring.h"

namespace kdb {

namespace {

// Grows Objects to hold NeededCount entries, in steps of Step; new slots are null.
void GrowSlots(std::vector<TKDBBaseObject*>& Objects, int32_t& Capacity, int64_t NeededCount, int32_t Step) {
  // NeededCount is 64 bits wide so that a caller's FCount + 1 at 2147483647 arrives here as
  // 2147483648 and raises EOverflow, where 32-bit arithmetic would already have overflowed.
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

// Limit is separate from FCount because Insert passes FCount + 1: an index equal to the count is
// then valid and appends. The message still reports the count itself.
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

// Swaps the pointer and deletes nothing, even in an owning list: a caller that replaces an object
// has to take care of the previous one.
void TKDBObjectList::SetObject(int32_t Index, TKDBBaseObject* Value) {
  CheckIndex(Index, FCount);
  FObjects[static_cast<size_t>(Index)] = Value;
}

// Growing comes before the count moves, so a failed allocation leaves the list as it was and Value
// still with the caller.
void TKDBObjectList::Add(TKDBBaseObject* Value) {
  Grow(int64_t{FCount} + 1);
  FObjects[static_cast<size_t>(FCount++)] = Value;
}

void TKDBObjectList::Insert(int32_t Index, TKDBBaseObject* Value) {
  CheckIndex(Index, FCount + 1);
  Grow(int64_t{FCount} + 1);
  // Shifts from the top down, so that a slot is copied before it is overwritten. With 3 entries
  // and Index 1, slot 3 takes slot 2, slot 2 takes slot 1, and slot 1 is free for Value.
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
  // The last slot still repeats its neighbour after the shift; nulling it keeps the slots from
  // FCount up null.
  FObjects[static_cast<size_t>(--FCount)] = nullptr;
  // Freed once out of the list, so a destructor that looks at the list finds it consistent.
  if (FreeObject && FOwnsObjects) delete removed;
}

// Takes out the first match alone, so a pointer added twice stays in the list once. FreeObject has
// an effect only when the list owns its objects.
bool TKDBObjectList::Remove(TKDBBaseObject* Value, bool FreeObject) {
  int32_t index = Find(Value);
  if (index < 0) return false;
  Delete(index, FreeObject);
  return true;
}

// Compares addresses, not contents, from the front; the cost grows with the count.
int32_t TKDBObjectList::Find(const TKDBBaseObject* Value) const {
  for (int32_t index = 0; index < FCount; ++index)
    if (FObjects[static_cast<size_t>(index)] == Value) return index;
  return -1;
}

// Empties from the end, taking each entry out before deleting it, so a destructor that looks at
// the list no longer finds its own object. FCount is read again on every turn, so entries added or
// removed meanwhile are accounted for. The slots stay allocated for reuse.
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

// Grows once for the whole group, so a failure there pushes none of it. The last value ends on
// top: after Push({a, b}), Pop answers b first.
void TKDBObjectStack::Push(std::initializer_list<TKDBBaseObject*> Values) {
  Grow(int64_t{FCount} + static_cast<int64_t>(Values.size()));
  for (TKDBBaseObject* value : Values) FObjects[static_cast<size_t>(FCount++)] = value;
}

// Ownership passes to the caller: the slot is nulled, and the stack's destructor will not meet the
// object again. Null means an empty stack, or a null that was pushed.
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

namespace kdb {

// ---- TKDBHandleObjects ------------------------------------------------------------------------

TKDBHandleObjects::TKDBHandleObjects(int32_t MaximumSize, bool ObjectsAreLockable)
    : FLockableObjects(ObjectsAreLockable) {
  // The minimum of 16 keeps the growth step below at 1 or more: 16 handles give a step of 1, 1000
  // give 62.
  if (MaximumSize < 16)
    throw ERangeError(
        FormatText(u"A handle registry needs at least 16 handles, not %s", {IntToKStr(MaximumSize)}));
  FHandles.WriteBitCount(MaximumSize);
  FObjectExpandCount = MaximumSize / 16;
  if (FLockableObjects) {
    // One slot more than there are handles lets a handle index the array directly; handles start
    // at 1.
    FObjectLocks = std::make_unique<std::atomic<TKDBReadWriteLock*>[]>(static_cast<size_t>(MaximumSize) + 1);
    for (int32_t handle = 0; handle <= MaximumSize; ++handle)
      FObjectLocks[static_cast<size_t>(handle)] = nullptr;
  }
}

// Objects go before the locks, since an object's destructor may still call back into the registry
// while its lock exists.
TKDBHandleObjects::~TKDBHandleObjects() {
  FreeObjects();
  if (FLockableObjects)
    for (int32_t handle = 0; handle <= ReadMaximumSize(); ++handle)
      delete FObjectLocks[static_cast<size_t>(handle)].exchange(nullptr);
}

// Grows the slot count and never shrinks it; a smaller Value is ignored. The limit is one above
// the maximum size because slot 0 belongs to no handle.
void TKDBHandleObjects::WriteNumObjects(int32_t Value) {
  if (Value <= ReadNumObjects()) return;
  if (Value > ReadMaximumSize() + 1)
    throw ERangeError(FormatText(u"A handle registry of %s handles cannot hold %s slots",
                                 {IntToKStr(ReadMaximumSize()), IntToKStr(Value)}));
  int32_t capacity = static_cast<int32_t>(FObjects.size());
  if (Value > capacity)
    FObjects.resize(static_cast<size_t>(RoundUpToMultiple(Value, FObjectExpandCount)), nullptr);
  FNumObjects = Value;
}

// Slots are grown first because that step can throw; the bit is set once the slot exists. Other
// methods rely on this: a set bit means that FObjects can be indexed by the handle.
void TKDBHandleObjects::Store(int32_t Handle, TKDBHandleObject* Value) {
  WriteNumObjects(Handle + 1);
  FHandles.SetBit(Handle);
  FObjects[static_cast<size_t>(Handle)] = Value;
}

// Gives Value the lowest free handle, so handles of removed objects are used again. On an
// exception Value is not registered and remains the caller's.
void TKDBHandleObjects::AddObject(TKDBHandleObject* Value, bool AcquireLock) {
  int32_t handle = 0;
  if (!FHandles.NextBitClear(handle))
    throw Exception(
        FormatText(u"Handle objects container capacity (%s) exceeded", {IntToKStr(ReadMaximumSize())}));
  if (handle < ReadNumObjects()) {
    // A pointer left under a clear bit is deleted before the slot is reused, unless it is Value
    // itself. The slot is nulled first, so the destructor does not find the object there.
    TKDBHandleObject* stale = FObjects[static_cast<size_t>(handle)];
    FObjects[static_cast<size_t>(handle)] = nullptr;
    if (stale != Value) delete stale;
  }
  Store(handle, Value);
  // LockObject reads the handle from the object, so it has to be written before the lock is tried.
  Value->WriteHandle(handle);
  if (AcquireLock && FLockableObjects && !LockObject(Value, 1)) {
    // The lock belongs to the handle and outlives the objects under it, so another thread may
    // still hold it from an earlier one. The registration is then undone completely.
    FHandles.ClearBit(handle);
    FObjects[static_cast<size_t>(handle)] = nullptr;
    Value->WriteHandle(0);
    throw Exception(FormatText(u"Cannot lock new handle object (%s)", {IntToKStr(handle)}));
  }
}

// Registers Value under the handle it already carries. A handle out of range is ignored silently,
// and an object previously in the slot is not deleted.
void TKDBHandleObjects::SetObject(TKDBHandleObject* Value) {
  int32_t handle = Value->ReadHandle();
  if (InRange(handle)) Store(handle, Value);
}

// Frees the handle without comparing the stored pointer with Value; the object is not deleted and
// keeps its handle number.
void TKDBHandleObjects::ClearObject(TKDBHandleObject* Value) {
  int32_t handle = Value->ReadHandle();
  if (!InRange(handle)) return;
  FHandles.ClearBit(handle);
  if (handle < ReadNumObjects()) FObjects[static_cast<size_t>(handle)] = nullptr;
}

bool TKDBHandleObjects::RemoveObject(TKDBHandleObject* Value, bool ReleaseLock) {
  int32_t handle = Value->ReadHandle();
  // An object that only carries a handle must not unregister the object that holds it.
  if (!ObjectExists(handle) || FObjects[static_cast<size_t>(handle)] != Value) {
    Value->WriteHandle(0);
    return false;
  }
  FHandles.ClearBit(handle);
  FObjects[static_cast<size_t>(handle)] = nullptr;
  // Released after the handle is cleared, so a thread that was waiting for the lock finds the
  // object gone. LockOf is asked not to create one: a handle never locked has nothing to release.
  if (ReleaseLock && FLockableObjects && !FFreeing)
    if (TKDBReadWriteLock* lock = LockOf(handle, false)) lock->LeaveWrite();
  Value->WriteHandle(0);
  return true;
}

bool TKDBHandleObjects::ObjectExists(int32_t Handle) const {
  return InRange(Handle) && FHandles.BitSet(Handle);
}

TKDBHandleObject* TKDBHandleObjects::FindObject(int32_t Handle) const {
  return ObjectExists(Handle) ? FObjects[static_cast<size_t>(Handle)] : nullptr;
}

// Start with Handle 0 and pass the result back in to walk the objects in ascending handle order.
// At the end Handle keeps its last value.
bool TKDBHandleObjects::NextObject(int32_t& Handle, TKDBHandleObject*& HandleObject) const {
  int32_t handle = Handle;
  if (!FHandles.NextBitSet(handle)) {
    HandleObject = nullptr;
    return false;
  }
  Handle = handle;
  HandleObject = FObjects[static_cast<size_t>(handle)];
  return true;
}

// Creates a lock on first use, with a second check under FLockSection so that two threads cannot
// both install one. The release store pairs with the acquire loads, so a thread that sees the
// pointer also sees the constructed lock. Needs FLockableObjects, without which the array is not
// allocated.
TKDBReadWriteLock* TKDBHandleObjects::LockOf(int32_t Handle, bool Create) {
  std::atomic<TKDBReadWriteLock*>& slot = FObjectLocks[static_cast<size_t>(Handle)];
  TKDBReadWriteLock* lock = slot.load(std::memory_order_acquire);
  if (lock || !Create) return lock;
  TKDBSectionGuard guard(FLockSection);
  lock = slot.load(std::memory_order_acquire);
  if (!lock) {
    lock = new TKDBReadWriteLock();
    slot.store(lock, std::memory_order_release);
  }
  return lock;
}

bool TKDBHandleObjects::LockObject(TKDBHandleObject* Value, uint32_t WaitTimeout) {
  int32_t handle = Value->ReadHandle();
  if (!FLockableObjects || !InRange(handle)) return false;
  return LockOf(handle, true)->EnterWrite(WaitTimeout);
}

// False also when the handle was never locked, as no lock is created here.
bool TKDBHandleObjects::UnlockObject(TKDBHandleObject* Value) {
  int32_t handle = Value->ReadHandle();
  if (!FLockableObjects || !InRange(handle) || handle >= ReadNumObjects()) return false;
  TKDBReadWriteLock* lock = LockOf(handle, false);
  return lock && lock->LeaveWrite();
}

void TKDBHandleObjects::FreeObjects() {
  FFreeing = true;
  try {
    for (int32_t handle = 0; FHandles.NextBitSet(handle);) {
      TKDBHandleObject* object = FObjects[static_cast<size_t>(handle)];
      // Bit and slot are cleared before the delete, so a destructor calling RemoveObject takes its
      // not-registered path, and the object is not reached twice.
      FHandles.ClearBit(handle);
      FObjects[static_cast<size_t>(handle)] = nullptr;
      delete object;
    }
  } catch (...) {
    FFreeing = false;
    throw;
  }
  FFreeing = false;
}

// ---- TKDBObjectCache --------------------------------------------------------------------------

void TKDBCachedObject::IncUseCount() {
  if (FUseCount == INT32_MAX) throw EOverflow(std::string_view("Cached object use count overflow"));
  ++FUseCount;
}

// A count of 0 stays 0, so one Put too many does not make an entry look in use.
void TKDBCachedObject::DecUseCount() {
  if (FUseCount > 0) --FUseCount;
}

TKDBObjectCache::TKDBObjectCache(int32_t AMaxCount) : FMaxCount(AMaxCount) {}

TKDBBaseObject* TKDBObjectCache::Get(uint32_t AID) {
  return Get(AID, nullptr);
}

// Hands out idle entries only. One ID may therefore have several entries, each lent to a different
// user, and a miss means that the caller should create an object and Add it. Matches, when given,
// can refuse an entry whose ID fits.
TKDBBaseObject* TKDBObjectCache::Get(uint32_t AID, const std::function<bool(TKDBBaseObject* AObjectRef)>& Matches) {
  for (int32_t index = FObjects.ReadCount() - 1; index >= 0; --index) {
    TKDBCachedObject* entry = Entry(index);
    if (entry->FID == AID && entry->FUseCount == 0 && (!Matches || Matches(entry->FObjectRef))) {
      FRecency.MoveFirst(entry);
      entry->IncUseCount();
      return entry->FObjectRef;
    }
  }
  return nullptr;
}

void TKDBObjectCache::Add(uint32_t AID, TKDBBaseObject* AObjectRef) {
  TKDBCachedObject* entry = nullptr;
  if (FObjects.ReadCount() >= FMaxCount) {
    // Searches from the least recently used entry for an idle one to recycle. When all are in use
    // entry ends null and a new one is made, so the cache can exceed FMaxCount: with a maximum of
    // 2 and both lent out, a third is added.
    entry = FRecency.Last();
    while (entry && entry->FUseCount != 0) entry = FRecency.Prev(entry);
  }
  if (entry) {
    FreeAndNilObject(entry->FObjectRef);
    FRecency.MoveFirst(entry);
  } else {
    // The unique_ptr holds the entry until the list has taken it, so an exception from Add does
    // not leak it.
    auto created = std::make_unique<TKDBCachedObject>();
    FObjects.Add(created.get());
    entry = created.release();
    FRecency.LinkFirst(entry);
  }
  entry->FID = AID;
  entry->FObjectRef = AObjectRef;
  // The new object starts out lent to the caller, who gives it back with Put.
  entry->FUseCount = 1;
}

// Returns a borrowed object, which stays cached for a later Get. An object the cache does not know
// is ignored, and the recency order does not change.
void TKDBObjectCache::Put(TKDBBaseObject* AObjectRef) {
  if (!AObjectRef) return;
  for (int32_t index = FObjects.ReadCount() - 1; index >= 0; --index) {
    TKDBCachedObject* entry = Entry(index);
    if (entry->FObjectRef == AObjectRef) {
      entry->DecUseCount();
      return;
    }
  }
}

void TKDBObjectCache::Clear(bool AFreeObjectRefs) {
  // A destructor or FOnRemove handler run below may call Clear again; the nested call returns at
  // once instead of walking entries that are being dropped.
  if (FClearing) return;
  FClearing = true;
  try {
    if (AFreeObjectRefs) {
      for (int32_t index = FObjects.ReadCount() - 1; index >= 0; --index) {
        TKDBCachedObject* entry = Entry(index);
        TKDBBaseObject* object = entry->FObjectRef;
        entry->FObjectRef = nullptr;
        // An object still lent out is not deleted, as its user holds the pointer; FOnRemove, if
        // set, is told that the cache lets go of it.
        if (entry->FUseCount > 0) {
          if (FOnRemove) FOnRemove(object);
        } else {
          delete object;
        }
      }
    }
    FObjects.Clear();
    FRecency.Forget();
  } catch (...) {
    FClearing = false;
    throw;
  }
  FClearing = false;
}

}  // namespace kdb
