// The configuration root: the tree's modified flag, id counter, version and character set,
// and the configuration's lock space in the configuration lock file.
#include "engine/catalog/kdbconfig_root.h"

#include "engine/base/kdbstring.h"

namespace kdb {

TKDBConfig::TKDBConfig(TKDBConfig* OwnerConfig) : TKDBLockableConfigObject(OwnerConfig) {
  InitializeID(1);
  FDataTypes = std::make_unique<TKDBDataTypes>(this);
  FDataTypes->WriteParent(this);
  FCollations = std::make_unique<TKDBCollations>(this);
  FCollations->WriteParent(this);
}

TKDBConfig::~TKDBConfig() = default;

void TKDBConfig::WriteVersion(Currency Value) {
  if (Value == FVersion) return;
  FVersion = Value;
  WriteModified(true);
}

int32_t TKDBConfig::GetNextID() {
  int32_t next = IncrementWithWrap(FLastID, 1);
  WriteModified(true);
  return next;
}

void TKDBConfig::DoObjectRemoved(TKDBConfigObject* ConfigObject) {
  if (FOnObjectRemoved) FOnObjectRemoved(ConfigObject);
}

int32_t TKDBConfig::ReadConfigCharacterSet() const {
  return FCharacterSet;
}

Currency TKDBConfig::ReadConfigVersion() const {
  return FVersion;
}

bool TKDBConfig::ReadModified() const {
  return FModified;
}

void TKDBConfig::WriteModified(bool Value) {
  FModified = Value;
}

bool TKDBConfig::ReadNameRequired() const {
  return false;
}

bool TKDBConfig::ReadNameValidation() const {
  return false;
}

KString TKDBConfig::ReadTypeName() const {
  return u"configuration";
}

int64_t TKDBConfig::ReadMemorySize() {
  return TKDBLockableConfigObject::ReadMemorySize() + static_cast<int64_t>(sizeof(TKDBConfig)) -
         static_cast<int64_t>(sizeof(TKDBLockableConfigObject)) + StrMemorySize(FPath) +
         FDataTypes->ReadMemorySize() + FCollations->ReadMemorySize();
}

int64_t TKDBConfig::ReadMemoryCount() {
  return TKDBLockableConfigObject::ReadMemoryCount() + FDataTypes->ReadMemoryCount() +
         FCollations->ReadMemoryCount();
}

int32_t TKDBConfig::GetLockSpaceOffset(TKDBLockType LockType) const {
  return ConfigurationLockSpace(LockType).Offset;
}

int32_t TKDBConfig::GetLockSpaceRange(TKDBLockType LockType) const {
  return ConfigurationLockSpace(LockType).Range;
}

int32_t TKDBConfig::GetLockIndex(TKDBLockType LockType) const {
  return ConfigurationLockSpace(LockType).Index;
}

}  // namespace kdb
