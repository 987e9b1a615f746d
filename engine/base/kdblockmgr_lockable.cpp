// Lock types, the layout of lock spaces in the lock files and the lockable object's record of
// the locks it holds. The lock manager changes that record only together with the lock itself.
#include "engine/base/kdblockmgr_lockable.h"

#include "engine/base/kdberror.h"
#include "engine/base/kdbstring.h"

namespace kdb {

namespace {

// One byte for each session slot, so this has to stay equal to MaximumSessionSlots for a reader's
// byte to fall inside the space.
constexpr int32_t SpaceSize = 4096;

bool ReadOrWrite(TKDBLockType LockType) {
  return LockType == ltRead || LockType == ltWrite;
}

bool SharedOrExclusive(TKDBLockType LockType) {
  return LockType == ltShared || LockType == ltExclusive;
}

// The shared/exclusive space of an object kind laid out as Slot x 4096 + Base with in-process
// index Slot + IndexBase.
TKDBLockSpace SlotSpace(int32_t LockSlot, int32_t MaximumSlot, int32_t Base, int32_t IndexBase) {
  if (LockSlot < 1 || LockSlot > MaximumSlot) return {};
  // Slots count from 1, so the first space starts at Base + 4096, not at Base. User slot 2 (Base
  // 8194, IndexBase 3) gets offset 2 x 4096 + 8194 = 16386 and index 5.
  return {LockSlot * SpaceSize + Base, SpaceSize, LockSlot + IndexBase};
}

// The default case answers for ltTransaction but would also catch ltNone, so Locked, Lock and
// Unlock rule out ltNone before they call this.
TKDBLockStateFlag StateFlagOf(TKDBLockType LockType) {
  switch (LockType) {
    case ltShared:
      return lsSharedLocked;
    case ltExclusive:
      return lsExclusiveLocked;
    case ltRead:
      return lsReadLocked;
    case ltWrite:
      return lsWriteLocked;
    default:
      return lsTransactionLocked;
  }
}

}  // namespace

KString LockTypeName(TKDBLockType LockType) {
  switch (LockType) {
    case ltShared:
      return u"shared";
    case ltExclusive:
      return u"exclusive";
    case ltRead:
      return u"read";
    case ltWrite:
      return u"write";
    case ltTransaction:
      return u"transaction";
    default:
      return u"none";
  }
}

// ---- Layout ----------------------------------------------------------------------------------

TKDBLockSpace ConfigurationLockSpace(TKDBLockType LockType) {
  // Bytes 0 to 4095 belong to the session slots, so the first object byte is 4096. The read/write
  // space then fills 4097 to 8192 and the log's transaction byte follows at 8193.
  if (LockType == ltTransaction) return {4096, 1, 0};
  if (ReadOrWrite(LockType)) return {4097, SpaceSize, 1};
  return {};
}

TKDBLockSpace LogLockSpace(TKDBLockType LockType) {
  if (LockType == ltTransaction) return {8193, 1, 2};
  if (ReadOrWrite(LockType)) return {8194, SpaceSize, 3};
  return {};
}

// Slot 1 starts at 12290, right after the log's read/write space (8194 to 12289). Slot 4096 ends
// at 16789505, and its index is 4099.
TKDBLockSpace UserLockSpace(int32_t LockSlot, TKDBLockType LockType) {
  return SharedOrExclusive(LockType) ? SlotSpace(LockSlot, MaximumObjectLockSlots, 8194, 3) : TKDBLockSpace{};
}

// The base is the offset of the last user slot, so job slot 1 starts one space later, at 16789506
// with index 4100.
TKDBLockSpace JobLockSpace(int32_t LockSlot, TKDBLockType LockType) {
  return SharedOrExclusive(LockType) ? SlotSpace(LockSlot, MaximumObjectLockSlots, 16785410, 4099)
                                     : TKDBLockSpace{};
}

TKDBLockSpace StoreLockSpace(int32_t LockSlot, TKDBLockType LockType) {
  return SharedOrExclusive(LockType) ? SlotSpace(LockSlot, MaximumObjectLockSlots, 33562626, 8195)
                                     : TKDBLockSpace{};
}

// Modules come last in the configuration file: slot 1024 gets index 13315, which is why
// ConfigReadWriteLockCount is 13316.
TKDBLockSpace ModuleLockSpace(int32_t LockSlot, TKDBLockType LockType) {
  return SharedOrExclusive(LockType) ? SlotSpace(LockSlot, MaximumModuleLockSlots, 50339842, 12291)
                                     : TKDBLockSpace{};
}

TKDBLockSpace DatabaseLockSpace(TKDBLockType LockType) {
  if (SharedOrExclusive(LockType)) return {4096, SpaceSize, 0};
  // This run covers the transaction bytes of all 4096 table slots (16789505 to 16793600), so a
  // database transaction lock conflicts with one on any table.
  if (LockType == ltTransaction) return {16789505, SpaceSize, 4099};
  // The range is 4096 x 4096 bytes, the read/write spaces of all table slots end to end (16793601
  // to 33570816). Changing the table layout means changing this too.
  if (ReadOrWrite(LockType)) return {16793601, 16777216, 8195};
  return {};
}

TKDBLockSpace CatalogLockSpace(TKDBLockType LockType) {
  if (LockType == ltTransaction) return {8192, 1, 1};
  if (ReadOrWrite(LockType)) return {8193, SpaceSize, 2};
  return {};
}

TKDBLockSpace TableLockSpace(int32_t LockSlot, TKDBLockType LockType) {
  if (SharedOrExclusive(LockType)) return SlotSpace(LockSlot, MaximumObjectLockSlots, 8193, 2);
  if (ReadOrWrite(LockType)) return SlotSpace(LockSlot, MaximumObjectLockSlots, 16789505, 8194);
  // One byte per table inside the run DatabaseLockSpace takes whole: slot 1 is byte 16789505 and
  // slot 4096 is byte 16793600.
  if (LockType == ltTransaction && LockSlot >= 1 && LockSlot <= MaximumObjectLockSlots)
    return {LockSlot + 16789504, 1, LockSlot + 4098};
  return {};
}

// Slot 1 starts at 33570817, just after the last table's read/write space. Slot 4096 gets index
// 16386, the last one DatabaseReadWriteLockCount allows.
TKDBLockSpace RoutineLockSpace(int32_t LockSlot, TKDBLockType LockType) {
  return SharedOrExclusive(LockType) ? SlotSpace(LockSlot, MaximumObjectLockSlots, 33566721, 12290)
                                     : TKDBLockSpace{};
}

// ---- TKDBLockableObject ----------------------------------------------------------------------

bool TKDBLockableObject::ReadLockParent(KString&, KString&) const {
  return false;
}

int32_t TKDBLockableObject::GetLockSpaceOffset(TKDBLockType) const {
  return 0;
}

int32_t TKDBLockableObject::GetLockSpaceRange(TKDBLockType) const {
  return 0;
}

int32_t TKDBLockableObject::GetLockIndex(TKDBLockType) const {
  return -1;
}

int32_t TKDBLockableObject::GetLockTimeout(TKDBLockType LockType) const {
  if (SharedOrExclusive(LockType)) return 1000;
  if (ReadOrWrite(LockType) || LockType == ltTransaction) return 90000;
  return 0;
}

void TKDBLockableObject::RaiseLockFailure(int32_t Code, KStringView Verb, TKDBLockType LockType) const {
  KString parentType;
  KString parentName;
  // The parent is named only when both its kind and its name are known; otherwise the shorter
  // message is used, so no message has a gap in it.
  if (ReadLockParent(parentType, parentName) && !parentType.empty() && !parentName.empty()) {
    throw EKDBException(
        Code, FormatText(KString(u"Cannot ") + KString(Verb) + u" the %s %s in the %s %s for %s access",
                         {ReadTypeName(), ReadName(), parentType, parentName, LockTypeName(LockType)}));
  }
  throw EKDBException(Code, FormatText(KString(u"Cannot ") + KString(Verb) + u" the %s %s for %s access",
                                       {ReadTypeName(), ReadName(), LockTypeName(LockType)}));
}

void TKDBLockableObject::LockError(TKDBLockType LockType) const {
  RaiseLockFailure(300, u"lock", LockType);
}

void TKDBLockableObject::UnlockError(TKDBLockType LockType) const {
  RaiseLockFailure(301, u"unlock", LockType);
}

bool TKDBLockableObject::Locked(TKDBLockType LockType) const {
  // Without the ltNone test, StateFlagOf would map it to the transaction flag and report a lock
  // nobody asked about.
  return LockType != ltNone && FLockState.Contains(StateFlagOf(LockType));
}

void TKDBLockableObject::Lock(TKDBLockType LockType) {
  if (LockType == ltNone) return;
  // The record is one flag per type, not a count: recording the same type twice and forgetting it
  // once leaves it unlocked.
  FLockState.Include(StateFlagOf(LockType));
  ++FLockChanges;
}

void TKDBLockableObject::Unlock(TKDBLockType LockType) {
  if (LockType == ltNone) return;
  FLockState.Exclude(StateFlagOf(LockType));
  ++FLockChanges;
  // A shared lock does not keep writers out, so it is left out of the test. Giving back a write
  // lock while the transaction flag is still set moves only FLockChanges; giving back the
  // transaction lock afterwards moves this counter as well.
  if (!FLockState.Contains(lsExclusiveLocked) && !FLockState.Contains(lsReadLocked) &&
      !FLockState.Contains(lsWriteLocked) && !FLockState.Contains(lsTransactionLocked))
    ++FWriterExclusionBreaks;
}

void TKDBLockableObject::DecTransactionLockCount() {
  if (FTransactionLockCount > 0) --FTransactionLockCount;
}

}  // namespace kdb
