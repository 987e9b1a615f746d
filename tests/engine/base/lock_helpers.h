// Shared by the lock and log manager tests: lockable objects laid out like the engine's own,
// a lock manager that keeps the session's slot in fields, a clock whose ticks race ahead so
// that lock time-outs pass without waiting, and a scratch folder.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "engine/base/kdberror.h"
#include "engine/base/kdblockmgr.h"
#include "engine/base/kdbosfilemgr.h"
#include "platform/os/osfile.h"
#include "platform/os/ossystem.h"
#include "tests/support/kdb_errorcode.h"
#include "tests/support/tempfolder.h"

namespace kdb::testing {

using TLayout = std::function<TKDBLockSpace(TKDBLockType)>;

// A configuration object with a lock space given by one of the layout functions.
class TestObject : public TKDBLockableObject {
 public:
  TestObject(KString TypeName, KString Name, TLayout Layout)
      : FTypeName(std::move(TypeName)), FName(std::move(Name)), FLayout(std::move(Layout)) {}

  KString ReadTypeName() const override { return FTypeName; }
  KString ReadName() const override { return FName; }
  bool ReadLockParent(KString& ParentTypeName, KString& ParentName) const override {
    ParentTypeName = ParentType;
    ParentName = Parent;
    return !Parent.empty();
  }
  bool ReadReadOnly() const override { return ReadOnly; }
  void WriteReadOnly(bool Value) override { ReadOnly = Value; }
  bool ReadTemporary() const override { return Temporary; }
  bool ReadTemporaryForSession() const override { return TemporaryForSession; }
  int32_t ReadConfigCharacterSet() const override { return CharacterSet; }
  int32_t GetLockSpaceOffset(TKDBLockType LockType) const override { return FLayout(LockType).Offset; }
  int32_t GetLockSpaceRange(TKDBLockType LockType) const override { return FLayout(LockType).Range; }
  int32_t GetLockIndex(TKDBLockType LockType) const override { return FLayout(LockType).Index; }
  int32_t GetLockTimeout(TKDBLockType LockType) const override {
    return Timeout >= 0 ? Timeout : TKDBLockableObject::GetLockTimeout(LockType);
  }

  bool ReadOnly = false;
  bool Temporary = false;
  bool TemporaryForSession = false;
  int32_t CharacterSet = 1;
  int32_t Timeout = -1;  // -1: the engine's defaults
  KString ParentType;
  KString Parent;

 private:
  KString FTypeName;
  KString FName;
  TLayout FLayout;
};

inline TLayout TableLayout(int32_t Slot) {
  return [Slot](TKDBLockType LockType) { return TableLockSpace(Slot, LockType); };
}
inline TLayout UserLayout(int32_t Slot) {
  return [Slot](TKDBLockType LockType) { return UserLockSpace(Slot, LockType); };
}

// A session's lock manager: the slot and the checked flag live in fields, as the session and
// database lock managers keep them.
class TestLockManager : public TKDBLockManager {
 public:
  TestLockManager(TKDBLockableObject* Object, TKDBFileManager* Files, KString FullName,
                  int32_t ReadWriteLockCount = DatabaseReadWriteLockCount)
      : TKDBLockManager(Object, Files), FFullName(std::move(FullName)), FLockCount(ReadWriteLockCount) {}

  KString ReadFullFileName() override { return FFullName; }
  int32_t ReadSessionLockSlot() override { return Slot; }
  void WriteSessionLockSlot(int32_t Value) override { Slot = Value; }
  bool ReadSessionChecked() override { return Checked; }
  void WriteSessionChecked(bool Value) override { Checked = Value; }
  int32_t GetReadWriteLockCount() override { return FLockCount; }
  int32_t GetMaximumSessionSlots() override { return MaximumSlots; }

  int32_t Slot = 0;
  bool Checked = false;
  int32_t MaximumSlots = MaximumSessionSlots;

 private:
  KString FFullName;
  int32_t FLockCount;
};

// Byte-range locks on the disk files, as when other processes share the engine's files.
class SharedOSFileManager : public TKDBOSFileManager {
 public:
  SharedOSFileManager() { Initialize(); }
  bool GetExclusiveFileAccess() override { return false; }
};

// Every reading of the tick counter moves it on by Step milliseconds: a lock that is refused
// times out after a few attempts instead of after seconds of real time.
class RacingClock : public os::TOSClock {
 public:
  explicit RacingClock(uint64_t Step) : FStep(Step) {}
  uint64_t MonotonicMs() override { return FNow.fetch_add(FStep) + FStep; }

 private:
  uint64_t FStep;
  std::atomic<uint64_t> FNow{1000};
};

// Whether another descriptor can lock the range now (it is released again at once).
inline bool RangeFree(const KString& Path, int64_t Offset, int64_t Length) {
  auto probe = os::TOSFile::Open(Path, {});
  bool locked = probe->LockRange(Offset, Length);
  if (locked) probe->UnlockRange(Offset, Length);
  return locked;
}

// A scratch folder per test, with the clock and fault injection restored afterwards.
class LockFolderTest : public ::testing::Test {
 protected:
  void TearDown() override {
    os::SetFaultInjector(nullptr);
    os::SetClock(nullptr);
  }
  KString Path(KStringView Name) const { return FFolder + KString(Name); }
  // Lock refusals time out after a handful of attempts from now on.
  void RaceTheClock() { os::SetClock(&FClock); }

  testing_support::TTempFolder FScratch{"kdblocks"};
  KString FFolder = FScratch.Folder();
  RacingClock FClock{250};
};

}  // namespace kdb::testing
