// Lock files: several processes (and several sessions of one process) share a configuration and
// its databases by taking byte-range locks in a lock file that holds no data. A session holds
// one slot byte for its life; every lockable object owns a lock space whose offsets follow from
// its kind and LockSlot, so objects never collide. In exclusive-access mode (buffered or memory
// files, no other process) the same locks are emulated in process by reader/writer locks.
// A lock manager only ever releases what it took itself: closing it releases whatever is still
// held, so no lock outlives the session that took it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "engine/base/kdbfilemgr.h"
#include "engine/base/kdblockmgr_lockable.h"

namespace kdb {

// The lock file of one configuration or database, as one session uses it.
//
// States: closed -> Open (open or create the file, take the session's slot) -> opened ->
// Close (release the slot and everything else still held, free the stream) -> closed.
// A failed Open leaves it closed with nothing held.
//
// Invariants:
// 1. FHeldRegions lists exactly the byte ranges this manager holds in the file (the slot byte
//    and object locks), FHeldIndexes exactly the in-process reader/writer locks it holds in
//    exclusive-access mode, FSessionCounts the session counts it added to the file. Nothing
//    else is ever unlocked or counted out by it, so it can never release another session's
//    lock through a file object they share.
// 2. While no stream is open nothing is held.
// 3. LockObject records a lock in the object's LockState only once the lock is held (locks of
//    exempt objects, temporary ones, are recorded without touching the file), and UnlockObject
//    clears the record only once the lock is released. Close releases whatever is still held
//    but leaves the objects' records to their owners.
// 4. A read-only or temporary managed object (the lock file could only be read, could not be
//    created, or the object lives only in this session) works without any locking: every lock
//    and unlock answers True at once.
//
// One session, one thread: no lock of its own. The file object it shares with other sessions
// of the process locks itself.
class TKDBLockManager : public TKDBBaseObject {
 public:
  // Both are borrowed and outlive the manager. FileName becomes "kdb.lock".
  TKDBLockManager(TKDBLockableObject* ConfigObjectToManage, TKDBFileManager* FileManagerToUse);
  // Releases what is still held and frees the stream, without calling overridable operations.
  ~TKDBLockManager() override;

  TKDBLockableObject* ReadConfigObject() const { return FConfigObject; }
  TKDBFileManager* ReadFileManager() const { return FFileManager; }
  const KString& ReadFileName() const { return FFileName; }
  // Ignored while the lock file is open.
  void WriteFileName(KStringView Value);
  // Borrowed; null while closed.
  TKDBFileStream* ReadFileStream() const { return FFileStream.get(); }
  bool ReadOpened() const { return FOpened; }

  // The base answers FileName; derived managers put the folder in front.
  virtual KString ReadFullFileName();
  // The session's slot (1..4096 once held, 0 before) and whether the session is counted in
  // exclusive-access mode: stored by the derived managers.
  virtual int32_t ReadSessionLockSlot() = 0;
  virtual void WriteSessionLockSlot(int32_t Value) = 0;
  virtual bool ReadSessionChecked() = 0;
  virtual void WriteSessionChecked(bool Value) = 0;
  // In-process lock indexes needed in exclusive-access mode.
  virtual int32_t GetReadWriteLockCount() = 0;
  virtual int32_t GetMaximumSessionSlots() { return MaximumSessionSlots; }
  // Takes the lowest free slot; EKDBException 405 when every slot is taken.
  virtual void AcquireSessionSlot();
  virtual void ReleaseSessionSlot();
  virtual void CountSession();
  virtual void UncountSession();
  virtual void LockSession();
  virtual void UnlockSession();
  virtual void OpenLockFile();
  virtual void CloseLockFile();
  // ltShared and ltRead: the session's byte of the object's space. WaitTimeout -1 is the
  // object's own timeout; 0 (or below) makes no attempt.
  virtual bool LockRead(TKDBLockableObject* Object, TKDBLockType LockType, int32_t WaitTimeout);
  virtual bool UnlockRead(TKDBLockableObject* Object, TKDBLockType LockType);
  // ltExclusive, ltWrite and ltTransaction: the object's whole space.
  virtual bool LockWrite(TKDBLockableObject* Object, TKDBLockType LockType, int32_t WaitTimeout);
  virtual bool UnlockWrite(TKDBLockableObject* Object, TKDBLockType LockType);
  // Once; nothing while opened. A failure leaves the manager closed with nothing held.
  virtual void Open();
  // Nothing while closed. Releases everything still held, even when a step fails; the first
  // failure is raised afterwards.
  virtual void Close();
  // Close, then delete the lock file; every failure is swallowed (another process may still
  // use the file). Nothing for a temporary managed object.
  virtual void Drop();

  // True when a new lock was taken and recorded in the object's LockState, False when nothing
  // needed doing; a lock not obtained in time raises the object's LockError (300). LockTimeout
  // -1 means the object's GetLockTimeout.
  bool LockObject(TKDBLockableObject* ObjectToLock, TKDBLockType LockType, int32_t LockTimeout);
  // Releases what LockObject took; failures raise the object's UnlockError (301).
  void UnlockObject(TKDBLockableObject* ObjectToUnlock, TKDBLockType UnlockType);
  // Several objects of one kind, in ascending order of their lock spaces (for tables: of their
  // LockSlot). When one cannot be locked, the locks this call took are released in reverse
  // order before the error passes on.
  void LockObjects(std::span<TKDBLockableObject* const> Objects, TKDBLockType LockType, int32_t LockTimeout);
  // In descending order of lock spaces, every object even when one fails; the first failure is
  // raised afterwards.
  void UnlockObjects(std::span<TKDBLockableObject* const> Objects, TKDBLockType UnlockType);

  // The number of byte ranges and in-process reader/writer locks this manager holds.
  int32_t ReadHeldLockCount() const;

 protected:
  bool ExclusiveMode() const { return FFileManager->ReadExclusiveFileAccess(); }
  // The managed object is exempt from locking (read-only or temporary).
  bool ManagedObjectExempt() const;
  // True without touching the file when the managed object is exempt or there is no stream.
  bool LockSessionSlot(int32_t Slot);
  bool UnlockSessionSlot(int32_t Slot);
  // Byte ranges and in-process locks through the stream, recorded in the held lists. Unlocking
  // what this manager does not hold answers True and touches nothing.
  bool LockRegion(int64_t Offset, int64_t Length);
  bool UnlockRegion(int64_t Offset, int64_t Length);
  bool ExclusiveLock(int32_t LockIndex, bool Writer, int32_t WaitTimeout);
  bool ExclusiveUnlock(int32_t LockIndex, bool Writer);
  // One more or one fewer session counted in the file (exclusive-access mode).
  void IncSessionCount();
  void DecSessionCount();

 private:
  struct THeldRegion {
    int64_t Offset;
    int64_t Length;
  };
  struct THeldIndex {
    int32_t Index;
    bool Writer;
  };

  // Tries the range until WaitTimeout ms have passed, yielding between attempts.
  bool WaitForRegion(int64_t Offset, int64_t Length, int32_t WaitTimeout);
  bool ObjectExempt(const TKDBLockableObject* Object) const;
  // Releases every held range, in-process lock and session count, newest first, without
  // calling overridable operations; answers whether all went well.
  bool ReleaseHeldLocks();
  // Frees the stream (after ReleaseHeldLocks).
  void FreeStream();

  TKDBLockableObject* FConfigObject;  // borrowed
  TKDBFileManager* FFileManager;      // borrowed
  KString FFileName;
  std::unique_ptr<TKDBFileStream> FFileStream;
  bool FOpened = false;
  bool FSlotAcquired = false;  // the slot was found by AcquireSessionSlot, not given
  std::vector<THeldRegion> FHeldRegions;
  std::vector<THeldIndex> FHeldIndexes;
  int32_t FSessionCounts = 0;
};

}  // namespace kdb
