// The configuration's stores, kept by their stored form (jobs, modules, text filters, word
// generators and migrators have their own files). Their fields are read and written exactly as
// stored so that a configuration holding them loads and saves without loss.
#include <typeinfo>

#include "engine/base/kdbenginemgr_settings.h"
#include "engine/base/kdbstring.h"
#include "engine/catalog/kdbconfig_depend.h"
#include "engine/catalog/kdbconfig_root.h"

namespace kdb {

namespace {

template <typename T>
void SetIfChanged(T& Field, const T& Value, TKDBConfigObject* Object) {
  if (Field == Value) return;
  Field = Value;
  Object->WriteModified(true);
}

}  // namespace

// ---- TKDBStore -------------------------------------------------------------------------------

TKDBStore::TKDBStore(TKDBConfig* OwnerConfig, TKDBUser* OwnerUser)
    : TKDBPrivilegedConfigObject(OwnerConfig, OwnerUser),
      FAddress(u"127.0.0.1"),
      FSignature(KDBDefaultSignature),
      FEncryptionPassword(KDBDefaultEncryptionPassword) {}

void TKDBStore::WriteStoreType(int32_t Value) {
  SetIfChanged(FType, Value, this);
}

void TKDBStore::WritePath(KStringView Value) {
  SetIfChanged(FPath, KString(Value), this);
}

void TKDBStore::WriteInMemory(bool Value) {
  SetIfChanged(FInMemory, Value, this);
}

void TKDBStore::WriteLockSlot(int32_t Value) {
  SetIfChanged(FLockSlot, Value, this);
}

KString TKDBStore::ReadTypeName() const {
  return u"store";
}

int64_t TKDBStore::ReadMemorySize() {
  return TKDBPrivilegedConfigObject::ReadMemorySize() + static_cast<int64_t>(sizeof(TKDBStore)) -
         static_cast<int64_t>(sizeof(TKDBPrivilegedConfigObject)) + StrMemorySize(FPath);
}

void TKDBStore::Assign(TKDBConfigObject* FromObject, bool CopyReferences) {
  TKDBPrivilegedConfigObject::Assign(FromObject, CopyReferences);
  auto* from = dynamic_cast<TKDBStore*>(FromObject);
  if (from == nullptr) return;
  FType = from->FType;
  FPath = from->FPath;
  FInMemory = from->FInMemory;
  FAddress = from->FAddress;
  FHostName = from->FHostName;
  FPort = from->FPort;
  FService = from->FService;
  FSignature = from->FSignature;
  FEncrypted = from->FEncrypted;
  FEncryptionPassword = from->FEncryptionPassword;
  FCompression = from->FCompression;
  FTimeout = from->FTimeout;
  FPing = from->FPing;
  FPingInterval = from->FPingInterval;
  FUserName = from->FUserName;
  FPassword = from->FPassword;
  FRemoteStore = from->FRemoteStore;
}

void TKDBStore::Save(TKDBMemoryStream& Stream, bool CRCOnly) {
  TKDBPrivilegedConfigObject::Save(Stream, CRCOnly);
  Stream.WriteInteger(FType);
  Stream.WriteString(FPath);
  Stream.WriteBoolean(FInMemory);
  Stream.WriteString(FAddress);
  Stream.WriteString(FHostName);
  Stream.WriteInteger(FPort);
  Stream.WriteString(FService);
  Stream.WriteString(FSignature);
  Stream.WriteBoolean(FEncrypted);
  Stream.WriteString(FEncryptionPassword);
  Stream.WriteInteger(FCompression);
  Stream.WriteInteger(FTimeout);
  Stream.WriteBoolean(FPing);
  Stream.WriteInteger(FPingInterval);
  Stream.WriteString(FUserName);
  Stream.WriteString(FPassword);
  Stream.WriteString(FRemoteStore);
  Stream.WriteInteger(FLockSlot);
}

void TKDBStore::Load(TKDBMemoryStream& Stream) {
  TKDBPrivilegedConfigObject::Load(Stream);
  FType = LoadInteger(Stream);
  FPath = LoadString(Stream);
  FInMemory = LoadBoolean(Stream);
  FAddress = LoadString(Stream);
  FHostName = LoadString(Stream);
  FPort = LoadInteger(Stream);
  FService = LoadString(Stream);
  FSignature = LoadString(Stream);
  FEncrypted = LoadBoolean(Stream);
  FEncryptionPassword = LoadString(Stream);
  FCompression = LoadInteger(Stream);
  FTimeout = LoadInteger(Stream);
  FPing = LoadBoolean(Stream);
  FPingInterval = LoadInteger(Stream);
  FUserName = LoadString(Stream);
  FPassword = LoadString(Stream);
  FRemoteStore = LoadString(Stream);
  FLockSlot = LoadInteger(Stream);
}

void TKDBStore::GrantAllPrivileges(TKDBUser* EffectiveUser, TKDBAuthorization* GrantTo) {
  GrantPrivileges(EffectiveUser, GrantTo, {PrivilegeSelect, PrivilegeCreate, PrivilegeAlter, PrivilegeDrop});
}

void TKDBStore::GrantRestrictedPrivileges(TKDBUser* EffectiveUser, TKDBAuthorization* GrantTo) {
  if (ReadSystemObject()) return;
  GrantPrivileges(EffectiveUser, GrantTo, {PrivilegeSelect});
}

int32_t TKDBStore::GetLockSpaceOffset(TKDBLockType LockType) const {
  return StoreLockSpace(FLockSlot, LockType).Offset;
}

int32_t TKDBStore::GetLockSpaceRange(TKDBLockType LockType) const {
  return StoreLockSpace(FLockSlot, LockType).Range;
}

int32_t TKDBStore::GetLockIndex(TKDBLockType LockType) const {
  return StoreLockSpace(FLockSlot, LockType).Index;
}

KString TKDBStores::ReadTypeName() const {
  return u"store";
}

std::unique_ptr<TKDBConfigObject> TKDBStores::CreateObject() {
  return std::make_unique<TKDBStore>(ReadConfig(), nullptr);
}

std::unique_ptr<TKDBConfigObject> TKDBStores::CreateObjectForOwner(TKDBUser* OwnerUser) {
  return std::make_unique<TKDBStore>(ReadConfig(), OwnerUser);
}

int32_t TKDBStores::GetMaximumCount() const {
  return MaximumObjectLockSlots;
}

}  // namespace kdb
