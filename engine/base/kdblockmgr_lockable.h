// Lock types, the lock-file layout and the lockable object: what an object needs to be locked
// and to describe where its locks live, without the lock manager and its files. Catalog and
// configuration headers include only this; the manager that takes the locks is kdblockmgr.h.
// The byte ranges laid out here are the protocol between processes: never change them.
#pragma once

#include <cstdint>

#include "engine/base/kdbtype.h"

namespace kdb {

enum TKDBLockType : int32_t { ltNone, ltShared, ltExclusive, ltRead, ltWrite, ltTransaction };

enum TKDBLockStateFlag : int32_t {
  lsSharedLocked,
  lsExclusiveLocked,
  lsReadLocked,
  lsWriteLocked,
  lsTransactionLocked
};
using TKDBLockState = TSet<TKDBLockStateFlag, 8>;

// The access word of a lock type in lock messages: "none", "shared", ..., "transaction".
KString LockTypeName(TKDBLockType LockType);

// ---- Lock-file layout ------------------------------------------------------------------------
// Every number is a byte offset in a lock file. A session in slot s (1 to 4096) holds byte
// s - 1. A reader takes the byte of its slot in an object's read space, a writer (and an
// exclusive opener) the whole space, so a writer waits for every reader and readers wait for
// a writer. Transaction locks are single bytes, or a run of them for a whole database.

// Where one lock type of one object lives: the space in the lock file and the in-process lock
// index of exclusive-access mode. A lock type the object has no space for has range 0 and
// index -1.
struct TKDBLockSpace {
  int32_t Offset = 0;
  int32_t Range = 0;
  int32_t Index = -1;
};

constexpr int32_t MaximumSessionSlots = 4096;
constexpr int32_t MaximumObjectLockSlots = 4096;
constexpr int32_t MaximumModuleLockSlots = 1024;
// In-process lock indexes needed by a configuration and by a database lock file.
constexpr int32_t ConfigReadWriteLockCount = 13316;
constexpr int32_t DatabaseReadWriteLockCount = 16387;

// Configuration lock file. Slots outside 1..4096 (1..1024 for modules) have no space.
TKDBLockSpace ConfigurationLockSpace(TKDBLockType LockType);
TKDBLockSpace LogLockSpace(TKDBLockType LockType);
TKDBLockSpace UserLockSpace(int32_t LockSlot, TKDBLockType LockType);
TKDBLockSpace JobLockSpace(int32_t LockSlot, TKDBLockType LockType);
TKDBLockSpace StoreLockSpace(int32_t LockSlot, TKDBLockType LockType);
TKDBLockSpace ModuleLockSpace(int32_t LockSlot, TKDBLockType LockType);
// Database lock file.
TKDBLockSpace DatabaseLockSpace(TKDBLockType LockType);
TKDBLockSpace CatalogLockSpace(TKDBLockType LockType);
TKDBLockSpace TableLockSpace(int32_t LockSlot, TKDBLockType LockType);  // tables and views
TKDBLockSpace RoutineLockSpace(int32_t LockSlot, TKDBLockType LockType);

// What the lock and log managers need of an object they lock: the configuration, the log,
// users, jobs, stores, modules, databases, catalogs, tables, views and routines implement it
// (configuration and catalog objects through their lockable base). It records which locks the
// object holds; the lock manager changes that record only together with the lock itself.
// Not thread-safe: an object belongs to one session, used on that session's thread.
class TKDBLockableObject {
 public:
  TKDBLockableObject() = default;
  TKDBLockableObject(const TKDBLockableObject&) = delete;
  TKDBLockableObject& operator=(const TKDBLockableObject&) = delete;
  virtual ~TKDBLockableObject() = default;

  // The object kind's word and the name, for messages.
  virtual KString ReadTypeName() const = 0;
  virtual KString ReadName() const = 0;
  // The parent's kind and name for messages ("... in the database X ..."); False when none.
  virtual bool ReadLockParent(KString& ParentTypeName, KString& ParentName) const;
  virtual bool ReadReadOnly() const = 0;
  virtual void WriteReadOnly(bool Value) = 0;
  virtual bool ReadTemporary() const = 0;
  virtual bool ReadTemporaryForSession() const = 0;
  // 0 ANSI or 1 Unicode: the character set of the configuration the object belongs to.
  virtual int32_t ReadConfigCharacterSet() const = 0;

  // The object's lock space per lock type (see the layout functions above); none by default.
  virtual int32_t GetLockSpaceOffset(TKDBLockType LockType) const;
  virtual int32_t GetLockSpaceRange(TKDBLockType LockType) const;
  virtual int32_t GetLockIndex(TKDBLockType LockType) const;
  // Milliseconds: 1000 for shared and exclusive, 90,000 for read, write and transaction, else 0.
  virtual int32_t GetLockTimeout(TKDBLockType LockType) const;

  // EKDBException 300 "Cannot lock the %s %s for %s access" (with "in the %s %s" for a parent).
  [[noreturn]] virtual void LockError(TKDBLockType LockType) const;
  // The same with 301 and "Cannot unlock".
  [[noreturn]] virtual void UnlockError(TKDBLockType LockType) const;

  TKDBLockState ReadLockState() const { return FLockState; }
  bool Locked(TKDBLockType LockType) const;
  // Record (Lock) and forget (Unlock) a held lock of that type; ltNone changes nothing.
  // Virtual so that an object whose locks cover another one (a database and its Default
  // schema) records them on both.
  virtual void Lock(TKDBLockType LockType);
  virtual void Unlock(TKDBLockType LockType);
  // Moves on every recorded lock or unlock (wrapping): two equal readings mean that every lock
  // held at the first was held without a break until the second.
  uint32_t ReadLockChanges() const { return FLockChanges; }
  // Moves (wrapping) on every unlock that leaves none of the locks keeping other sessions from
  // writing the object (exclusive, read, write, transaction): two equal readings with one of
  // them held at both mean one was held at every moment between, whatever else was taken and
  // given back meanwhile (a write lock per row inside a transaction lock).
  uint32_t ReadWriterExclusionBreaks() const { return FWriterExclusionBreaks; }
  int32_t ReadTransactionLockCount() const { return FTransactionLockCount; }
  virtual void IncTransactionLockCount() { ++FTransactionLockCount; }
  // Never below 0.
  virtual void DecTransactionLockCount();

 private:
  [[noreturn]] void RaiseLockFailure(int32_t Code, KStringView Verb, TKDBLockType LockType) const;

  TKDBLockState FLockState;
  uint32_t FLockChanges = 0;
  uint32_t FWriterExclusionBreaks = 0;
  int32_t FTransactionLockCount = 0;
};

}  // namespace kdb
