// Lockable configuration objects, and the small helpers of the configuration unit: default and
// minimum storage sizes by character set, the name tables (privileges, days, months,
// ordinals), lock-slot allocation, the process-wide unique number and 32-bit flag helpers.
//
// A lockable object locks nothing itself. It tells the lock managers where in a lock file each
// kind of its locks lives (the layouts of the lock manager's header), records which locks this
// process holds on it, and raises the lock errors with its name. Those byte ranges are the
// protocol between processes that share a configuration or database: never change them.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "engine/base/kdblockmgr_lockable.h"
#include "engine/catalog/kdbconfig_object.h"

namespace kdb {

// Invariant: LockState and TransactionLockCount are changed only together with the lock they
// describe, by the lock manager of the owning session; neither is saved.
class TKDBLockableConfigObject : public TKDBConfigObject, public TKDBLockableObject {
 public:
  explicit TKDBLockableConfigObject(TKDBConfig* OwnerConfig);

  TKDBLockableObject* ReadLockableRole() override { return this; }

  const KString& ReadAttributes() const { return FAttributes; }
  void WriteAttributes(KStringView Value);

  // Whether Attributes is part of the stored form (users, roles, privileged objects, jobs).
  virtual bool ReadUseAttributes() const;

  // The configuration object's answers serve the lock manager too.
  KString ReadTypeName() const override;
  KString ReadName() const override;
  bool ReadReadOnly() const override { return TKDBConfigObject::ReadReadOnly(); }
  void WriteReadOnly(bool Value) override;
  bool ReadTemporary() const override { return TKDBConfigObject::ReadTemporary(); }
  bool ReadTemporaryForSession() const override { return TKDBConfigObject::ReadTemporaryForSession(); }
  int32_t ReadConfigCharacterSet() const override;
  bool ReadLockParent(KString& ParentTypeName, KString& ParentName) const override;
  // Error 300 "Cannot lock the %s %s for %s access" with the stored name.
  [[noreturn]] void LockError(TKDBLockType LockType) const override;
  // Error 301 "Cannot unlock the %s %s for %s access".
  [[noreturn]] void UnlockError(TKDBLockType LockType) const override;

  int64_t ReadMemorySize() override;
  void Assign(TKDBConfigObject* FromObject, bool CopyReferences) override;
  bool Compare(TKDBConfigObject* ObjectToCompare, bool CompareID) override;
  // After the inherited fields: Attributes (full form only, when ReadUseAttributes); read only
  // from stored version 2.04 on.
  void Save(TKDBMemoryStream& Stream, bool CRCOnly) override;
  void Load(TKDBMemoryStream& Stream) override;

 private:
  [[noreturn]] void RaiseLockFailure(int32_t Code, KStringView Verb, TKDBLockType LockType) const;

  KString FAttributes;
};

// ---- Storage sizes by character set (0 ANSI, 1 Unicode; 0 for any other value) ------------
int32_t GetMinimumIndexPageSize(int32_t CharacterSet);
int32_t GetDefaultIndexPageSize(int32_t CharacterSet);
int32_t GetMinimumBlobBlockSize(int32_t CharacterSet);
int32_t GetDefaultBlobBlockSize(int32_t CharacterSet);
int32_t GetMinimumPublishBlockSize(int32_t CharacterSet);
int32_t GetDefaultPublishBlockSize(int32_t CharacterSet);

// ---- Name tables -----------------------------------------------------------------------------
// Privileges 0..10; 11 ("All") is a name only.
extern const std::array<KStringView, 12> PrivilegeNames;
extern const std::array<KStringView, 7> ShortDayNames;  // Monday first
extern const std::array<KStringView, 7> LongDayNames;
extern const std::array<KStringView, 12> ShortMonthNames;
extern const std::array<KStringView, 12> LongMonthNames;
extern const std::array<KStringView, 5> OrdinalNames;  // "First" .. "Fourth", "Last"

// The name for 0..11, empty otherwise.
KString GetPrivilegeName(int32_t Number);
// The first number whose name equals Name without regard to case; -1 when none.
int32_t GetPrivilegeNumber(KStringView Name);

// ---- Other helpers ---------------------------------------------------------------------------
// The lowest slot 1..SlotCount that none of UsedSlots holds (slots outside the range are
// ignored); 0 when every slot is taken.
int32_t GetNewLockSlot(std::span<const int32_t> UsedSlots, int32_t SlotCount);
// 1, 2, 3 ... for the whole process, after 2147483647 again 1. Safe from any thread.
int32_t GetNextUniqueNumber();
// Bit 0..31 of a 32-bit flag set; other bit numbers are never set.
bool IsBitSet(int32_t Bits, uint8_t Bit);
void IncludeBit(int32_t& Bits, uint8_t Bit);

}  // namespace kdb
