// Users and roles of the engine configuration, and the roles granted to each user. A session
// logs in by finding its user by name and asking Login; the system user never logs in.
// Users and roles share one name space. Passwords are held and stored as entered: the
// configuration file's container decides whether the file is encrypted.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/catalog/kdbconfig_privilege.h"

namespace kdb {

class TKDBUserRoles;

// From this configuration version on a user's PasswordChanged is stored.
inline constexpr Currency KDBPasswordChangedVersion = Currency::FromRaw(20400);
inline constexpr int32_t MaximumUserCount = 4096;
inline constexpr int32_t DefaultMaxSessionCount = 4096;

// Invariants: Password is never empty once set through its setter; UserRoles holds each role
// at most once (by role id) and has the user as Parent.
class TKDBUser : public TKDBAuthorization {
 public:
  explicit TKDBUser(TKDBConfig* OwnerConfig);
  ~TKDBUser() override;

  const KString& ReadPassword() const { return FPassword; }
  // Error 100 for an empty password; the same password again changes nothing; a new one is
  // stored with the current local time as PasswordChanged.
  void WritePassword(KStringView Value);
  int64_t ReadPasswordChanged() const { return FPasswordChanged; }
  bool ReadDisabled() const { return FDisabled; }
  void WriteDisabled(bool Value);
  int32_t ReadLockSlot() const { return FLockSlot; }
  void WriteLockSlot(int32_t Value);
  int32_t ReadMaxSessionCount() const { return FMaxSessionCount; }
  void WriteMaxSessionCount(int32_t Value);
  // Borrowed; lives as long as the user.
  TKDBUserRoles* ReadUserRoles() const { return FUserRoles.get(); }

  // True when the user is not the system user, is enabled and LoginPassword is the password
  // (letter case counts, trailing blanks do not).
  bool Login(KStringView LoginPassword) const;
  bool HasBeenGrantedRole(TKDBRole* Role) const;
  // Nothing when the role is already granted.
  void GrantRole(TKDBUser* EffectiveUser, TKDBRole* RoleToGrant);
  // Nothing when the role is not granted.
  void RevokeRole(TKDBRole* RoleToRevoke);

  void WriteSystemObject(bool Value) override;
  void WriteTemporary(bool Value) override;
  void WriteTemporaryForSession(bool Value) override;
  KString ReadTypeName() const override;
  void CollectDependency(TKDBConfigObject* ReferencedObject) override;
  void ReferencedObjectRenamed(TKDBConfigObject* ReferencedObject, const KString& NewName) override;
  void ReferencedObjectDropped(TKDBConfigObject* ReferencedObject) override;
  int64_t ReadMemorySize() override;
  int64_t ReadMemoryCount() override;
  bool IsValidIdentifier(const KString& Name) const override;
  void Assign(TKDBConfigObject* FromObject, bool CopyReferences) override;
  // After the lockable fields, in both forms: Password, PasswordChanged (read from 2.04 on),
  // Disabled, LockSlot, MaxSessionCount, the granted roles.
  void Save(TKDBMemoryStream& Stream, bool CRCOnly) override;
  void Load(TKDBMemoryStream& Stream) override;
  KString GetCreateSQL(bool IncludeDependentObjects, bool DependentObjectsOnly, bool Restricted) override;
  KString GetDropSQL(bool IncludeDependentObjects, bool DependentObjectsOnly) override;
  int32_t GetLockSpaceOffset(TKDBLockType LockType) const override;
  int32_t GetLockSpaceRange(TKDBLockType LockType) const override;
  int32_t GetLockIndex(TKDBLockType LockType) const override;

 private:
  KString FPassword;
  int64_t FPasswordChanged = 0;
  bool FDisabled = false;
  int32_t FLockSlot = 0;
  int32_t FMaxSessionCount = DefaultMaxSessionCount;
  std::unique_ptr<TKDBUserRoles> FUserRoles;
};

class TKDBRole : public TKDBAuthorization {
 public:
  using TKDBAuthorization::TKDBAuthorization;

  KString ReadTypeName() const override;
  bool IsValidIdentifier(const KString& Name) const override;
  KString GetCreateSQL(bool IncludeDependentObjects, bool DependentObjectsOnly, bool Restricted) override;
  KString GetDropSQL(bool IncludeDependentObjects, bool DependentObjectsOnly) override;
};

// A role granted to the user that holds the list. The role is stored by id, the grantor by
// name; the caches are resolved on first use and dropped by Load and ClearDependencies.
class TKDBUserRole : public TKDBConfigObject {
 public:
  using TKDBConfigObject::TKDBConfigObject;

  int32_t ReadRoleID() const { return FRoleID; }
  // Borrowed. Error 401 when no role has RoleID.
  TKDBRole* ReadRole();
  void WriteRole(TKDBRole* Value);
  const KString& ReadGrantedByName() const { return FGrantedByName; }
  // Borrowed. The user named GrantedByName, else the system user.
  TKDBUser* ReadGrantedBy();
  void WriteGrantedBy(TKDBUser* Value);
  // Borrowed: the user whose list holds the entry; null outside a list.
  TKDBUser* ReadHolder() const;

  // The role's name, or empty while the role cannot be found.
  KString ReadName() const override;
  bool ReadNameRequired() const override;
  // The name is the role's, checked by the role itself.
  bool ReadNameValidation() const override;
  KString ReadTypeName() const override;
  void ClearDependencies() override;
  void CollectDependency(TKDBConfigObject* ReferencedObject) override;
  void ReferencedObjectRenamed(TKDBConfigObject* ReferencedObject, const KString& NewName) override;
  void ReferencedObjectDropped(TKDBConfigObject* ReferencedObject) override;
  int64_t ReadMemorySize() override;
  void Assign(TKDBConfigObject* FromObject, bool CopyReferences) override;
  // After the base fields, in both forms: RoleID, GrantedByName.
  void Save(TKDBMemoryStream& Stream, bool CRCOnly) override;
  void Load(TKDBMemoryStream& Stream) override;
  KString GetCreateSQL(bool IncludeDependentObjects, bool DependentObjectsOnly, bool Restricted) override;
  KString GetDropSQL(bool IncludeDependentObjects, bool DependentObjectsOnly) override;

 private:
  // The role with RoleID among the configuration's roles; null when none.
  TKDBRole* FindRole() const;

  TKDBRole* FRole = nullptr;  // cache, borrowed
  int32_t FRoleID = 0;
  TKDBUser* FGrantedBy = nullptr;  // cache, borrowed
  KString FGrantedByName;
};

// Users; a name already held by a role is refused as well (400).
class TKDBUsers : public TKDBConfigObjects {
 public:
  using TKDBConfigObjects::TKDBConfigObjects;

  TKDBUser* GetUser(int32_t Index) const { return GetAs<TKDBUser>(Index); }

  KString ReadTypeName() const override;
  std::unique_ptr<TKDBConfigObject> CreateObject() override;
  void CheckDuplicate(TKDBConfigObject* NewObject) override;
  void CheckRename(TKDBConfigObject* ObjectToRename, const KString& NewName) override;
  int32_t GetMaximumCount() const override;
  // The configuration rebuilds its list of authorizations.
  void Changed() override;
  KString GetTableName() override;
  void BuildTable(TKDBInformationTable& TableToUse) override;

 private:
  bool FCheckingDuplicates = false;  // stops the roles' check from asking back
};

// Roles; a name already held by a user is refused as well (400).
class TKDBRoles : public TKDBConfigObjects {
 public:
  using TKDBConfigObjects::TKDBConfigObjects;

  TKDBRole* GetRole(int32_t Index) const { return GetAs<TKDBRole>(Index); }

  KString ReadTypeName() const override;
  std::unique_ptr<TKDBConfigObject> CreateObject() override;
  void CheckDuplicate(TKDBConfigObject* NewObject) override;
  void CheckRename(TKDBConfigObject* ObjectToRename, const KString& NewName) override;
  void Changed() override;
  KString GetTableName() override;
  void BuildTable(TKDBInformationTable& TableToUse) override;

 private:
  bool FCheckingDuplicates = false;  // stops the users' check from asking back
};

class TKDBUserRoles : public TKDBConfigObjects {
 public:
  using TKDBConfigObjects::TKDBConfigObjects;

  TKDBUserRole* GetUserRole(int32_t Index) const { return GetAs<TKDBUserRole>(Index); }

  KString ReadTypeName() const override;
  std::unique_ptr<TKDBConfigObject> CreateObject() override;
  // Two entries are the same when they grant the same role.
  bool SameName(TKDBConfigObject* Item, TKDBConfigObject* NewObject) override;
  // Granting or revoking a role changes what users may do: cached privileges are dropped.
  void Changed() override;
  KString GetTableName() override;
  void BuildTable(TKDBInformationTable& TableToUse) override;
};

}  // namespace kdb
