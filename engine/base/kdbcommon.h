// The engine's common kit, read as one unit: base objects and helpers, the memory stream and
// its byte format, MD5 and Blowfish, dense and sparse bitmaps, threads and synchronisation,
// the handle registry and the object cache.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "engine/base/kdbcommon_base.h"
#include "engine/base/kdbcommon_bitmap.h"
#include "engine/base/kdbcommon_crypto.h"
#include "engine/base/kdbcommon_lru.h"
#include "engine/base/kdbcommon_numeric.h"
#include "engine/base/kdbcommon_stream.h"
#include "engine/base/kdbcommon_thread.h"

namespace kdb {

// Hands out the lowest free handle in 1..MaximumSize and finds objects by handle (sessions,
// database managers, statements, cursors, filters). Registered objects are freed by
// FreeObjects and by the destructor; RemoveObject and ClearObject only forget them.
// Only LockObject and UnlockObject of a lockable registry may be called from several threads;
// everything else runs under the owner's lock.
class TKDBHandleObjects : public TKDBBaseObject {
 public:
  // MaximumSize must be at least 16: slots grow in steps of MaximumSize div 16.
  TKDBHandleObjects(int32_t MaximumSize, bool ObjectsAreLockable);
  ~TKDBHandleObjects() override;

  int32_t ReadMaximumSize() const { return FHandles.ReadBitCount(); }
  // The highest handle stored so far plus one; the setter only grows it.
  int32_t ReadNumObjects() const { return FNumObjects.load(); }
  void WriteNumObjects(int32_t Value);

  // Registers Value under the lowest free handle. With AcquireLock on a lockable registry it
  // then takes the object's write lock within 1 ms; when that fails nothing stays registered.
  void AddObject(TKDBHandleObject* Value, bool AcquireLock);
  // Registers Value under the handle it carries; handles outside 1..MaximumSize are ignored.
  void SetObject(TKDBHandleObject* Value);
  void ClearObject(TKDBHandleObject* Value);
  // False (and Value's handle 0) unless Value is the object registered under its handle.
  bool RemoveObject(TKDBHandleObject* Value, bool ReleaseLock);
  bool ObjectExists(int32_t Handle) const;
  // Borrowed; null when the handle is not in use.
  TKDBHandleObject* FindObject(int32_t Handle) const;
  // The next used handle above Handle (start with 0) and its object, in ascending order.
  bool NextObject(int32_t& Handle, TKDBHandleObject*& HandleObject) const;
  // The write lock of Value's handle, created on first use (lockable registries only).
  bool LockObject(TKDBHandleObject* Value, uint32_t WaitTimeout);
  bool UnlockObject(TKDBHandleObject* Value);
  // Frees every registered object in ascending handle order; locks stay as they are.
  void FreeObjects();

 private:
  bool InRange(int32_t Handle) const { return Handle >= 1 && Handle <= ReadMaximumSize(); }
  void Store(int32_t Handle, TKDBHandleObject* Value);
  TKDBReadWriteLock* LockOf(int32_t Handle, bool Create);

  TKDBBitmap FHandles;  // the used handles
  bool FLockableObjects;
  bool FFreeing = false;
  std::vector<TKDBHandleObject*> FObjects;  // by handle; slot 0 unused
  TKDBCriticalSection FLockSection;         // guards the creation of per-handle locks
  // By handle, allocated whole for lockable registries so that lock lookups never race with
  // the growth of the slot array.
  std::unique_ptr<std::atomic<TKDBReadWriteLock*>[]> FObjectLocks;
  std::atomic<int32_t> FNumObjects{0};
  int32_t FObjectExpandCount;
};

// One entry of a TKDBObjectCache.
class TKDBCachedObject : public TKDBBaseObject {
 public:
  uint32_t ReadID() const { return FID; }
  TKDBBaseObject* ReadObjectRef() const { return FObjectRef; }
  int32_t ReadUseCount() const { return FUseCount; }
  void IncUseCount();
  void DecUseCount();

 private:
  friend class TKDBObjectCache;
  uint32_t FID = 0;
  TKDBBaseObject* FObjectRef = nullptr;  // owned by the cache while the entry holds it
  int32_t FUseCount = 0;
  TKDBLRULinks<TKDBCachedObject> FRecency;  // the place on the cache's LRU list
};

using TKDBObjectCacheRemovalEvent = std::function<void(TKDBBaseObject* AObjectRef)>;

// A least-recently-used cache of objects by ID (prepared statements and procedures, keyed by
// the CRC of their text). An object handed out by Get or added by Add is in use until Put;
// an entry in use is never handed out twice. Several objects may share one ID.
class TKDBObjectCache : public TKDBBaseObject {
 public:
  explicit TKDBObjectCache(int32_t AMaxCount);
  // Frees the entries only: owners call Clear(true) first.
  ~TKDBObjectCache() override = default;

  int32_t ReadCount() const { return FObjects.ReadCount(); }
  int32_t ReadMaxCount() const { return FMaxCount; }
  const TKDBObjectCacheRemovalEvent& ReadOnRemove() const { return FOnRemove; }
  void WriteOnRemove(TKDBObjectCacheRemovalEvent Value) { FOnRemove = std::move(Value); }

  // A free object cached under AID, now in use; null when there is none.
  TKDBBaseObject* Get(uint32_t AID);
  // The same among the free objects under AID that Matches accepts: an ID that is only a hash
  // of a text is checked against the text itself.
  TKDBBaseObject* Get(uint32_t AID, const std::function<bool(TKDBBaseObject* AObjectRef)>& Matches);
  // Caches AObjectRef (owned from now on) in use. At AMaxCount entries the least recently used
  // free entry is reused and its object freed; when every entry is in use the cache grows.
  void Add(uint32_t AID, TKDBBaseObject* AObjectRef);
  // Ends one use of AObjectRef; it stays cached.
  void Put(TKDBBaseObject* AObjectRef);
  // Drops every entry. With AFreeObjectRefs free objects are freed and objects in use go to
  // OnRemove (when assigned) instead.
  void Clear(bool AFreeObjectRefs);

 private:
  TKDBCachedObject* Entry(int32_t Index) const { return FObjects.GetAs<TKDBCachedObject>(Index); }

  TKDBObjectList FObjects{true};  // the entries, in creation order
  int32_t FMaxCount;
  TKDBLRUList<TKDBCachedObject, &TKDBCachedObject::FRecency> FRecency;  // every entry; borrowed
  TKDBObjectCacheRemovalEvent FOnRemove;
  bool FClearing = false;
};

}  // namespace kdb
