// The configuration root as the objects below it see it: the one Modified flag of the tree,
// the id counter, the format version (during Load the stored one), the character set, the
// notification of objects a merge-load drops, the configuration's lock space, and the two
// reference lists of data types and collations. The lists of users, roles, databases, jobs,
// stores and modules, and the stored body, join it as those objects are built.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "engine/catalog/kdbconfig_lock.h"
#include "engine/catalog/kdbconfig_types.h"

namespace kdb {

// Told about each object that a merge-load drops, before the object is freed.
using TKDBObjectRemovedEvent = std::function<void(TKDBConfigObject* ConfigObject)>;

// Invariants: ID is 1; LastID is the last id handed out (2 in a new configuration); every
// list is owned by the root and has it as Parent. Not thread-safe: one session's object.
class TKDBConfig : public TKDBLockableConfigObject {
 public:
  // OwnerConfig is null for the root.
  explicit TKDBConfig(TKDBConfig* OwnerConfig = nullptr);
  ~TKDBConfig() override;

  Currency ReadVersion() const { return FVersion; }
  // Stores a changed value and marks the configuration modified.
  void WriteVersion(Currency Value);
  int32_t ReadCharacterSet() const { return FCharacterSet; }
  void WriteCharacterSet(int32_t Value) { FCharacterSet = Value; }
  const KString& ReadPath() const { return FPath; }
  void WritePath(KStringView Value) { FPath = KString(Value); }
  int32_t ReadLastID() const { return FLastID; }
  // Borrowed; live as long as the configuration.
  TKDBDataTypes* ReadDataTypes() const { return FDataTypes.get(); }
  TKDBCollations* ReadCollations() const { return FCollations.get(); }
  const TKDBObjectRemovedEvent& ReadOnObjectRemoved() const { return FOnObjectRemoved; }
  void WriteOnObjectRemoved(TKDBObjectRemovedEvent Value) { FOnObjectRemoved = std::move(Value); }

  // The next id (after 2147483647 comes 1); marks the configuration modified.
  int32_t GetNextID();
  void DoObjectRemoved(TKDBConfigObject* ConfigObject);

  int32_t ReadConfigCharacterSet() const override;
  Currency ReadConfigVersion() const override;
  bool ReadModified() const override;
  void WriteModified(bool Value) override;
  bool ReadNameRequired() const override;
  bool ReadNameValidation() const override;
  KString ReadTypeName() const override;
  int64_t ReadMemorySize() override;
  int64_t ReadMemoryCount() override;
  int32_t GetLockSpaceOffset(TKDBLockType LockType) const override;
  int32_t GetLockSpaceRange(TKDBLockType LockType) const override;
  int32_t GetLockIndex(TKDBLockType LockType) const override;

 private:
  int32_t FLastID = 2;
  Currency FVersion;
  int32_t FCharacterSet = CharacterSetAnsi;
  KString FPath;
  std::unique_ptr<TKDBDataTypes> FDataTypes;
  std::unique_ptr<TKDBCollations> FCollations;
  TKDBObjectRemovedEvent FOnObjectRemoved;
  bool FModified = false;
};

}  // namespace kdb
