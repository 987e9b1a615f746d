// The lock-file protocol: session slots, and locking by byte ranges (or by in-process
// reader/writer locks in exclusive-access mode) with timed retries. Every lock taken is
// recorded so that it can be released exactly once, by the manager that took it.
#include "engine/base/kdblockmgr.h"

#include <algorithm>

#include "engine/base/kdbenv.h"
#include "engine/base/kdberror.h"
#include "engine/base/kdbstring.h"

namespace kdb {

namespace {

// Waiting for a lock yields the processor; once it has waited this long it sleeps a millisecond
// between attempts instead, so that a long wait does not keep a processor busy.
constexpr uint32_t YieldPeriod = 10;

}  // namespace

// ---- TKDBLockManager: life and the file ------------------------------------------------------

TKDBLockManager::TKDBLockManager(TKDBLockableObject* ConfigObjectToManage, TKDBFileManager* FileManagerToUse)
    : FConfigObject(ConfigObjectToManage), FFileManager(FileManagerToUse), FFileName(u"kdb.lock") {}

TKDBLockManager::~TKDBLockManager() {
  ReleaseHeldLocks();
  FreeStream();
}

void TKDBLockManager::WriteFileName(KStringView Value) {
  if (!FFileStream) FFileName = KString(Value);
}

KString TKDBLockManager::ReadFullFileName() {
  return FFileName;
}

bool TKDBLockManager::ManagedObjectExempt() const {
  return FConfigObject->ReadReadOnly() || FConfigObject->ReadTemporary();
}

bool TKDBLockManager::ObjectExempt(const TKDBLockableObject* Object) const {
  return ManagedObjectExempt() || Object->ReadTemporary() || Object->ReadTemporaryForSession();
}

void TKDBLockManager::OpenLockFile() {
  if (FConfigObject->ReadTemporary()) return;
  KString name = ReadFullFileName();
  if (!FFileManager->FileExists(name, {foHidden})) {
    try {
      FFileStream = FFileManager->CreateFile(name, {foHidden});
    } catch (const Exception&) {
      if (!FFileManager->FileExists(name, {foHidden})) {
        // Nobody can lock what cannot be created: the object is used read-only, unlocked.
        FConfigObject->WriteReadOnly(true);
        return;
      }
      // Another session created it in the meantime: open it as it is.
    }
  }
  if (!FFileStream) {
    FFileStream = FFileManager->OpenFile(name, {foHidden});
    if (!FConfigObject->ReadReadOnly() && FFileStream->ReadOptions().Contains(foReadOnly))
      FConfigObject->WriteReadOnly(true);
  }
  if (ExclusiveMode()) FFileStream->ExclusiveSetReadWriteLockCount(GetReadWriteLockCount());
}

void TKDBLockManager::CloseLockFile() {
  ReleaseHeldLocks();
  FreeStream();
}

void TKDBLockManager::FreeStream() {
  std::unique_ptr<TKDBFileStream> stream = std::move(FFileStream);
  stream.reset();  // a lock file holds no data: nothing can fail to be written
}

bool TKDBLockManager::ReleaseHeldLocks() {
  bool released = true;
  while (!FHeldRegions.empty()) {
    THeldRegion region = FHeldRegions.back();
    FHeldRegions.pop_back();
    try {
      if (FFileStream && !FFileStream->ReadClosed() &&
          !FFileStream->UnlockRegion(region.Offset, region.Length))
        released = false;
    } catch (...) {
      released = false;
    }
  }
  while (!FHeldIndexes.empty()) {
    THeldIndex held = FHeldIndexes.back();
    FHeldIndexes.pop_back();
    try {
      if (FFileStream && !FFileStream->ReadClosed() &&
          !(held.Writer ? FFileStream->ExclusiveWriteUnlock(held.Index)
                        : FFileStream->ExclusiveReadUnlock(held.Index)))
        released = false;
    } catch (...) {
      released = false;
    }
  }
  while (FSessionCounts > 0) {
    --FSessionCounts;
    try {
      if (FFileStream && !FFileStream->ReadClosed()) FFileStream->ExclusiveDecSessionCount();
    } catch (...) {
      released = false;
    }
  }
  return released;
}

void TKDBLockManager::Open() {
  if (FOpened) return;
  OpenLockFile();
  try {
    LockSession();
  } catch (...) {
    CloseLockFile();
    throw;
  }
  FOpened = true;
}

void TKDBLockManager::Close() {
  if (!FOpened) return;
  FOpened = false;
  try {
    UnlockSession();
  } catch (...) {
    CloseLockFile();
    throw;
  }
  CloseLockFile();
}

void TKDBLockManager::Drop() {
  if (FConfigObject->ReadTemporary()) return;
  try {
    Close();
  } catch (...) {
    // Dropping goes on: the file is deleted if nobody else holds it.
  }
  try {
    FFileManager->DeleteFile(ReadFullFileName());
  } catch (...) {
    // Another process may still have the lock file open.
  }
}

int32_t TKDBLockManager::ReadHeldLockCount() const {
  return static_cast<int32_t>(FHeldRegions.size() + FHeldIndexes.size());
}

// ---- Sessions --------------------------------------------------------------------------------

bool TKDBLockManager::LockSessionSlot(int32_t Slot) {
  if (ManagedObjectExempt() || !FFileStream) return true;
  return LockRegion(Slot - 1, 1);
}

bool TKDBLockManager::UnlockSessionSlot(int32_t Slot) {
  if (ManagedObjectExempt() || !FFileStream) return true;
  return UnlockRegion(Slot - 1, 1);
}

void TKDBLockManager::AcquireSessionSlot() {
  int32_t maximum = GetMaximumSessionSlots();
  for (int32_t slot = 1; slot <= maximum; ++slot) {
    if (LockSessionSlot(slot)) {
      WriteSessionLockSlot(slot);
      FSlotAcquired = true;
      return;
    }
  }
  throw EKDBException(405, FormatText(u"The maximum number of %ss has been reached (%s)",
                                      {KString(u"session"), IntToKStr(maximum)}));
}

void TKDBLockManager::ReleaseSessionSlot() {
  // A byte the file refuses to unlock stays listed and goes with the stream.
  int32_t slot = ReadSessionLockSlot();
  if (slot > 0) UnlockSessionSlot(slot);
  // A slot this manager found is free for others now; a reopen must search again.
  if (FSlotAcquired) {
    FSlotAcquired = false;
    WriteSessionLockSlot(0);
  }
}

void TKDBLockManager::IncSessionCount() {
  if (ManagedObjectExempt() || !FFileStream) return;
  FFileStream->ExclusiveIncSessionCount();
  ++FSessionCounts;
}

void TKDBLockManager::DecSessionCount() {
  if (FSessionCounts == 0 || !FFileStream) return;
  FFileStream->ExclusiveDecSessionCount();
  --FSessionCounts;
}

void TKDBLockManager::CountSession() {
  if (ManagedObjectExempt() || !FFileStream) return;
  IncSessionCount();
  WriteSessionChecked(true);
}

void TKDBLockManager::UncountSession() {
  if (ReadSessionChecked()) DecSessionCount();
}

void TKDBLockManager::LockSession() {
  if (ExclusiveMode()) {
    if (ReadSessionChecked())
      IncSessionCount();
    else
      CountSession();
  } else if (ReadSessionLockSlot() != 0) {
    // The session's slot comes from its configuration lock file, where it is unique. A refusal
    // here means the same session opened this file twice; the slot stays usable for both, and
    // the byte is released only by the manager that holds it.
    LockSessionSlot(ReadSessionLockSlot());
  } else {
    AcquireSessionSlot();
  }
}

void TKDBLockManager::UnlockSession() {
  if (ExclusiveMode())
    UncountSession();
  else
    ReleaseSessionSlot();
}

// ---- Byte ranges and in-process locks --------------------------------------------------------

bool TKDBLockManager::LockRegion(int64_t Offset, int64_t Length) {
  if (!FFileStream || !FFileStream->LockRegion(Offset, Length)) return false;
  FHeldRegions.push_back({Offset, Length});
  return true;
}

bool TKDBLockManager::UnlockRegion(int64_t Offset, int64_t Length) {
  auto held = std::find_if(FHeldRegions.rbegin(), FHeldRegions.rend(), [&](const THeldRegion& region) {
    return region.Offset == Offset && region.Length == Length;
  });
  if (held == FHeldRegions.rend()) return true;  // not ours: nothing of ours to release
  if (!FFileStream->UnlockRegion(Offset, Length)) return false;
  FHeldRegions.erase(std::next(held).base());
  return true;
}

bool TKDBLockManager::ExclusiveLock(int32_t LockIndex, bool Writer, int32_t WaitTimeout) {
  if (!FFileStream || LockIndex < 0) return false;
  uint32_t wait = static_cast<uint32_t>(std::max(WaitTimeout, 0));
  bool locked = Writer ? FFileStream->ExclusiveWriteLock(LockIndex, wait)
                       : FFileStream->ExclusiveReadLock(LockIndex, wait);
  if (locked) FHeldIndexes.push_back({LockIndex, Writer});
  return locked;
}

bool TKDBLockManager::ExclusiveUnlock(int32_t LockIndex, bool Writer) {
  auto held = std::find_if(FHeldIndexes.rbegin(), FHeldIndexes.rend(), [&](const THeldIndex& entry) {
    return entry.Index == LockIndex && entry.Writer == Writer;
  });
  if (held == FHeldIndexes.rend()) return true;
  bool unlocked =
      Writer ? FFileStream->ExclusiveWriteUnlock(LockIndex) : FFileStream->ExclusiveReadUnlock(LockIndex);
  if (!unlocked) return false;
  FHeldIndexes.erase(std::next(held).base());
  return true;
}

bool TKDBLockManager::WaitForRegion(int64_t Offset, int64_t Length, int32_t WaitTimeout) {
  if (WaitTimeout <= 0 || !FFileStream) return false;
  uint32_t start = Environment->ReadTickCount();
  for (;;) {
    if (LockRegion(Offset, Length)) return true;
    uint32_t waited = Environment->CalcElapsedTime(start, Environment->ReadTickCount());
    if (waited >= static_cast<uint32_t>(WaitTimeout)) return false;
    if (waited < YieldPeriod)
      Environment->YieldThread();
    else
      Environment->Sleep(1);
  }
}

bool TKDBLockManager::LockRead(TKDBLockableObject* Object, TKDBLockType LockType, int32_t WaitTimeout) {
  if (ObjectExempt(Object)) return true;
  if (WaitTimeout == -1) WaitTimeout = Object->GetLockTimeout(LockType);
  if (ExclusiveMode()) return ExclusiveLock(Object->GetLockIndex(LockType), false, WaitTimeout);
  if (Object->GetLockSpaceRange(LockType) <= 0) return false;  // no space for this type
  int64_t offset = int64_t{Object->GetLockSpaceOffset(LockType)} + ReadSessionLockSlot() - 1;
  return WaitForRegion(offset, 1, WaitTimeout);
}

bool TKDBLockManager::UnlockRead(TKDBLockableObject* Object, TKDBLockType LockType) {
  if (ObjectExempt(Object)) return true;
  if (ExclusiveMode()) return ExclusiveUnlock(Object->GetLockIndex(LockType), false);
  return UnlockRegion(int64_t{Object->GetLockSpaceOffset(LockType)} + ReadSessionLockSlot() - 1, 1);
}

bool TKDBLockManager::LockWrite(TKDBLockableObject* Object, TKDBLockType LockType, int32_t WaitTimeout) {
  if (ObjectExempt(Object)) return true;
  if (WaitTimeout == -1) WaitTimeout = Object->GetLockTimeout(LockType);
  if (ExclusiveMode()) return ExclusiveLock(Object->GetLockIndex(LockType), true, WaitTimeout);
  int32_t range = Object->GetLockSpaceRange(LockType);
  if (range <= 0) return false;
  return WaitForRegion(Object->GetLockSpaceOffset(LockType), range, WaitTimeout);
}

bool TKDBLockManager::UnlockWrite(TKDBLockableObject* Object, TKDBLockType LockType) {
  if (ObjectExempt(Object)) return true;
  if (ExclusiveMode()) return ExclusiveUnlock(Object->GetLockIndex(LockType), true);
  return UnlockRegion(Object->GetLockSpaceOffset(LockType), Object->GetLockSpaceRange(LockType));
}

// ---- Objects ---------------------------------------------------------------------------------

bool TKDBLockManager::LockObject(TKDBLockableObject* ObjectToLock, TKDBLockType LockType,
                                 int32_t LockTimeout) {
  TKDBLockableObject& object = *ObjectToLock;
  switch (LockType) {
    case ltShared:
      if (object.Locked(ltShared)) return false;
      if (object.Locked(ltExclusive) || !LockRead(ObjectToLock, ltShared, LockTimeout))
        object.LockError(ltShared);
      break;
    case ltExclusive:
      if (object.Locked(ltExclusive) || object.Locked(ltShared) ||
          !LockWrite(ObjectToLock, ltExclusive, LockTimeout))
        object.LockError(ltExclusive);
      break;
    case ltRead:
      // An exclusive, write or transaction lock already covers reading.
      if (object.ReadReadOnly() || object.Locked(ltExclusive) || object.Locked(ltRead) ||
          object.Locked(ltWrite) || object.Locked(ltTransaction))
        return false;
      if (!LockRead(ObjectToLock, ltRead, LockTimeout)) object.LockError(ltRead);
      break;
    case ltWrite:
      // Writes happen only at the outermost transaction level.
      if (object.ReadReadOnly() || object.Locked(ltExclusive) || object.Locked(ltWrite) ||
          object.ReadTransactionLockCount() != 1)
        return false;
      if (!LockWrite(ObjectToLock, ltWrite, LockTimeout)) object.LockError(ltWrite);
      break;
    case ltTransaction:
      if (object.ReadReadOnly() || object.Locked(ltExclusive)) return false;
      object.IncTransactionLockCount();
      if (object.Locked(ltTransaction)) return false;  // nested: counted only
      if (!LockWrite(ObjectToLock, ltTransaction, LockTimeout)) {
        object.DecTransactionLockCount();
        object.LockError(ltTransaction);
      }
      break;
    default:
      return false;
  }
  object.Lock(LockType);
  return true;
}

void TKDBLockManager::UnlockObject(TKDBLockableObject* ObjectToUnlock, TKDBLockType UnlockType) {
  TKDBLockableObject& object = *ObjectToUnlock;
  switch (UnlockType) {
    case ltShared:
    case ltExclusive:
      if (!object.Locked(UnlockType)) return;
      if (!(UnlockType == ltShared ? UnlockRead(ObjectToUnlock, UnlockType)
                                   : UnlockWrite(ObjectToUnlock, UnlockType)))
        object.UnlockError(UnlockType);
      object.Unlock(UnlockType);
      return;
    case ltRead:
    case ltWrite:
      if (object.ReadReadOnly() || object.Locked(ltExclusive) || !object.Locked(UnlockType)) return;
      if (!(UnlockType == ltRead ? UnlockRead(ObjectToUnlock, UnlockType)
                                 : UnlockWrite(ObjectToUnlock, UnlockType)))
        object.UnlockError(UnlockType);
      object.Unlock(UnlockType);
      return;
    case ltTransaction: {
      if (object.ReadReadOnly() || object.Locked(ltExclusive)) return;
      bool release = object.Locked(ltTransaction) && object.ReadTransactionLockCount() == 1;
      // The count goes down whatever happens, so that it stays paired with LockObject.
      object.DecTransactionLockCount();
      if (!release) return;
      if (!UnlockWrite(ObjectToUnlock, ltTransaction)) object.UnlockError(ltTransaction);
      object.Unlock(ltTransaction);
      return;
    }
    default:
      return;
  }
}

namespace {

std::vector<TKDBLockableObject*> InLockOrder(std::span<TKDBLockableObject* const> Objects,
                                             TKDBLockType LockType) {
  std::vector<TKDBLockableObject*> ordered(Objects.begin(), Objects.end());
  std::stable_sort(ordered.begin(), ordered.end(),
                   [LockType](TKDBLockableObject* left, TKDBLockableObject* right) {
                     return left->GetLockSpaceOffset(LockType) < right->GetLockSpaceOffset(LockType);
                   });
  return ordered;
}

}  // namespace

void TKDBLockManager::LockObjects(std::span<TKDBLockableObject* const> Objects, TKDBLockType LockType,
                                  int32_t LockTimeout) {
  std::vector<TKDBLockableObject*> ordered = InLockOrder(Objects, LockType);
  // What to undo on failure: every transaction lock call (it counts even when it answers
  // False), and every other lock that was newly taken.
  std::vector<TKDBLockableObject*> taken;
  try {
    for (TKDBLockableObject* object : ordered) {
      if (LockObject(object, LockType, LockTimeout) || LockType == ltTransaction) taken.push_back(object);
    }
  } catch (...) {
    for (auto undo = taken.rbegin(); undo != taken.rend(); ++undo) {
      try {
        UnlockObject(*undo, LockType);
      } catch (...) {
        // The lock failure is the one to report.
      }
    }
    throw;
  }
}

void TKDBLockManager::UnlockObjects(std::span<TKDBLockableObject* const> Objects, TKDBLockType UnlockType) {
  std::vector<TKDBLockableObject*> ordered = InLockOrder(Objects, UnlockType);
  std::exception_ptr failure;
  for (auto object = ordered.rbegin(); object != ordered.rend(); ++object) {
    try {
      UnlockObject(*object, UnlockType);
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace kdb
