// Access control: the grants kept on every object that can be owned (databases and stores of
// the configuration; schemas, tables, views and routines of a catalog), the common base of
// users and roles, and the base of every owned object with its owner, default grants, grant
// and revoke, the effective privileges of one user and visibility.
//
// Before changing anything here: grantees, grantors and owners are stored by name and looked
// up without regard to case; there is no implicit grant, so the system user and the
// administrators see an object only through the grants the defaults give them.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/catalog/kdbconfig_list.h"
#include "engine/catalog/kdbconfig_lock.h"

namespace kdb {

class TKDBUser;
class TKDBRole;

// Privilege numbers; sets of them are 32-bit masks with bit n for privilege n.
inline constexpr int32_t PrivilegeSelect = 0;
inline constexpr int32_t PrivilegeInsert = 1;
inline constexpr int32_t PrivilegeUpdate = 2;
inline constexpr int32_t PrivilegeDelete = 3;
inline constexpr int32_t PrivilegeCreate = 4;
inline constexpr int32_t PrivilegeAlter = 5;
inline constexpr int32_t PrivilegeDrop = 6;
inline constexpr int32_t PrivilegeMaintain = 7;
inline constexpr int32_t PrivilegeBackup = 8;
inline constexpr int32_t PrivilegeRestore = 9;
inline constexpr int32_t PrivilegeExecute = 10;
inline constexpr int32_t PrivilegeAll = 11;  // a name only: never stored in a grant
inline constexpr int32_t HighestStoredPrivilege = PrivilegeExecute;

// From this configuration version on owners are stored by name, before by user id.
inline constexpr Currency KDBOwnerNameVersion = Currency::FromRaw(20000);

// References kept by name (grantees, grantors, owners, run users) resolve through these.
// The user named Name (ignoring case) among Config's users, else the system user; null
// without a configuration.
TKDBUser* FindUserOrSystem(TKDBConfig* Config, KStringView Name);
// The name of Config's system user; empty without one.
KString SystemUserName(TKDBConfig* Config);
// Field takes Object's name when it differs ignoring case; answers whether it changed.
bool TakeObjectName(TKDBConfigObject* Object, KString& Field);

// Activity flags that managers set on an object while they work on it; never saved.
enum TKDBObjectState : int32_t { osInTransaction, osInBatchUpdate, osInRepair, osUpdatingCheckSum };
using TKDBObjectStates = TSet<TKDBObjectState, 8>;

enum TKDBPrivilegedConfigObjectType : int32_t { otDatabase, otStore };
// The kinds of a catalog's Default schema that GRANT and REVOKE name.
enum TKDBPrivilegedCatalogObjectType : int32_t { otTable, otView, otProcedure, otFunction };

// The common base of users and roles.
class TKDBAuthorization : public TKDBLockableConfigObject {
 public:
  using TKDBLockableConfigObject::TKDBLockableConfigObject;

  KString ReadTypeName() const override;
  bool ReadUseAttributes() const override;
  // Users, roles, databases, jobs and stores are asked, in that order, for what refers to
  // this authorization; renames and drops go to the same lists.
  void BuildDependencies() override;
  void AlterDependents(const KString& NewName) override;
  void DropDependents() override;
};

// The configuration's non-owning list of every user followed by every role; the
// configuration rebuilds it after each change of either list.
class TKDBAuthorizations : public TKDBConfigObjects {
 public:
  explicit TKDBAuthorizations(TKDBConfig* OwnerConfig) : TKDBConfigObjects(OwnerConfig, false) {}

  TKDBAuthorization* GetAuthorization(int32_t Index) const { return GetAs<TKDBAuthorization>(Index); }

  KString ReadTypeName() const override;
  KString GetTableName() override;
  void BuildTable(TKDBInformationTable& TableToUse) override;
};

// One grant: privilege Number on the object that holds the list, to GrantedToName, made by
// GrantedByName. Its name is the privilege's name; it stores no name or description.
// Invariant: the caches, when set, are the authorizations of the two stored names; Load,
// ClearDependencies and the rename and drop messages drop them.
class TKDBPrivilege : public TKDBConfigObject {
 public:
  using TKDBConfigObject::TKDBConfigObject;

  int32_t ReadNumber() const { return FNumber; }
  void WriteNumber(int32_t Value);
  const KString& ReadGrantedToName() const { return FGrantedToName; }
  void WriteGrantedToName(KStringView Value);
  const KString& ReadGrantedByName() const { return FGrantedByName; }
  void WriteGrantedByName(KStringView Value);
  // Borrowed. The grantee found by name among the configuration's authorizations; null when
  // none has that name (such a grant counts for nobody).
  TKDBAuthorization* ReadGrantedTo();
  void WriteGrantedTo(TKDBAuthorization* Value);
  // Borrowed. The grantor found by name among the users; the system user when none has it.
  TKDBUser* ReadGrantedBy();
  void WriteGrantedBy(TKDBUser* Value);
  // Borrowed: the privileged object whose list holds this grant; null outside a list.
  TKDBConfigObject* ReadHolder() const;

  // A grant's modified mark is its holder's (the configuration's or, inside a catalog, the
  // catalog's).
  bool ReadModified() const override;
  void WriteModified(bool Value) override;
  KString ReadName() const override;
  bool ReadNameRequired() const override;
  KString ReadTypeName() const override;
  void ClearDependencies() override;
  void CollectDependency(TKDBConfigObject* ReferencedObject) override;
  void ReferencedObjectRenamed(TKDBConfigObject* ReferencedObject, const KString& NewName) override;
  void ReferencedObjectDropped(TKDBConfigObject* ReferencedObject) override;
  // The holder hands out the id: a grant inside a catalog takes a catalog id.
  void AssignNewID() override;
  int64_t ReadMemorySize() override;
  void Assign(TKDBConfigObject* FromObject, bool CopyReferences) override;
  bool Compare(TKDBConfigObject* ObjectToCompare, bool CompareID) override;
  // After the base fields: Number, GrantedToName, GrantedByName, in both forms.
  void Save(TKDBMemoryStream& Stream, bool CRCOnly) override;
  void Load(TKDBMemoryStream& Stream) override;

 private:
  int32_t FNumber = 0;
  TKDBAuthorization* FGrantedTo = nullptr;  // cache, borrowed
  KString FGrantedToName;
  TKDBUser* FGrantedBy = nullptr;  // cache, borrowed
  KString FGrantedByName;
};

// The owning list of the grants of one privileged object (its Parent).
class TKDBPrivileges : public TKDBConfigObjects {
 public:
  using TKDBConfigObjects::TKDBConfigObjects;

  TKDBPrivilege* GetPrivilege(int32_t Index) const { return GetAs<TKDBPrivilege>(Index); }

  bool ReadModified() const override;
  void WriteModified(bool Value) override;
  KString ReadTypeName() const override;
  std::unique_ptr<TKDBConfigObject> CreateObject() override;
  // Two grants are the same when they give the same privilege to the same grantee.
  bool SameName(TKDBConfigObject* Item, TKDBConfigObject* NewObject) override;
};

// The grants of databases and of stores, as their system tables show them.
class TKDBDatabasePrivileges : public TKDBPrivileges {
 public:
  using TKDBPrivileges::TKDBPrivileges;
  KString GetTableName() override;
  void BuildTable(TKDBInformationTable& TableToUse) override;
};

class TKDBStorePrivileges : public TKDBPrivileges {
 public:
  using TKDBPrivileges::TKDBPrivileges;
  KString GetTableName() override;
  void BuildTable(TKDBInformationTable& TableToUse) override;
};

// An object with an owner and grants.
//
// Invariants:
// 1. OwnerName names the owner (stored from 2.00 on); the owner cache, when set, is that user.
// 2. The effective-privilege cache, when set, holds the privileges of the user with id
//    EffectiveUserID as they were when the configuration's authorization stamp was
//    EffectiveStamp; every grant and revoke on the object, ClearDependencies (which every Load
//    runs) and any change of users, roles or granted roles invalidate it.
// 3. ObjectState and ManagerHandle are transient: never saved, copied or compared.
class TKDBPrivilegedConfigObject : public TKDBLockableConfigObject {
 public:
  // The owner is the configuration's system user.
  explicit TKDBPrivilegedConfigObject(TKDBConfig* OwnerConfig);
  // OwnerUser is borrowed; null, or a user without a name, means the system user.
  TKDBPrivilegedConfigObject(TKDBConfig* OwnerConfig, TKDBUser* OwnerUser);
  ~TKDBPrivilegedConfigObject() override;

  TKDBPrivilegedConfigObject* ReadPrivilegedRole() override { return this; }

  bool ReadDynamicCreation() const { return FDynamicCreation; }
  void WriteDynamicCreation(bool Value) { FDynamicCreation = Value; }
  bool ReadDynamicallyCreated() const { return FDynamicallyCreated; }
  // Borrowed. The owner by name (the system user when no user has that name), or for data
  // older than 2.00 by id (error 401 when no user has it).
  TKDBUser* ReadOwner();
  void WriteOwner(TKDBUser* Value);
  const KString& ReadOwnerName() const { return FOwnerName; }
  void WriteOwnerName(KStringView Value);
  int32_t ReadOwnerID() const { return FOwnerID; }
  // Borrowed; lives as long as the object.
  TKDBPrivileges* ReadPrivileges() const { return FPrivileges.get(); }
  int32_t ReadEffectivePrivileges() const { return FEffectivePrivileges; }
  TKDBObjectStates ReadObjectState() const { return FObjectState; }
  int32_t ReadManagerHandle() const { return FManagerHandle; }
  void WriteManagerHandle(int32_t Value) { FManagerHandle = Value; }

  // The stored name, compared in place (tables, views, schemas and routines answer their own).
  bool HasName(KStringView Name) const override;

  // ---- Overridable operations ----------------------------------------------------------------
  // Completes an object that builds itself on first use (base tables); marks it done.
  virtual void CreateDynamically();
  // GrantPrivilege for each privilege of the class's full (restricted) set, in ascending order.
  virtual void GrantAllPrivileges(TKDBUser* EffectiveUser, TKDBAuthorization* GrantTo);
  virtual void GrantRestrictedPrivileges(TKDBUser* EffectiveUser, TKDBAuthorization* GrantTo);
  virtual void StartTransaction();
  virtual void EndTransaction();
  virtual void StartBatchUpdate();
  virtual void EndBatchUpdate();
  virtual void StartRepair();
  virtual void EndRepair();
  virtual void StartUpdatingCheckSum();
  virtual void EndUpdatingCheckSum();
  // The id of a new grant on this object: the configuration's next id (catalog objects draw
  // from their catalog); 0 outside a configuration.
  virtual int32_t DrawGrantID();

  // ---- Fixed operations ----------------------------------------------------------------------
  // Nothing when GrantTo already holds the privilege here.
  void GrantPrivilege(TKDBUser* EffectiveUser, TKDBAuthorization* GrantTo, int32_t PrivilegeToGrant);
  void RevokePrivilege(TKDBAuthorization* WasGrantedTo, int32_t PrivilegeToRevoke);
  void RevokeAllPrivileges(TKDBAuthorization* WasGrantedTo);
  // The first grant of Number to GrantedTo (by name), in list order; Index -1 when none.
  bool FindGrant(TKDBAuthorization* GrantedTo, int32_t Number, int32_t& Index) const;
  // The grants every new object gets, all made by the system user.
  void GrantDefaultPrivileges();
  void GrantOwnerPrivileges();
  // Whether EffectiveUser holds the privilege here, directly or through a granted role.
  // False for a null user and for numbers outside 0..10 ("All" included).
  bool CheckPrivilege(TKDBUser* EffectiveUser, int32_t PrivilegeToCheck);
  // Whether EffectiveUser may see the object: it holds Select or Execute.
  bool ObjectVisible(TKDBUser* EffectiveUser);
  void CheckDynamicCreation();
  void ClearEffectivePrivileges();
  // Fills the cache for EffectiveUser unless it already holds that user's privileges.
  void ComputeEffectivePrivileges(TKDBUser* EffectiveUser);
  // A dropped owner: the system user takes its objects. Not a modification of its own.
  void RemoveOwner(TKDBUser* OwnerToRemove);
  // A renamed owner.
  void UpdateOwner(TKDBUser* OwnerToUpdate, const KString& NewName);

  // ---- Overrides -----------------------------------------------------------------------------
  void WriteSystemObject(bool Value) override;
  void WriteTemporary(bool Value) override;
  void WriteTemporaryForSession(bool Value) override;
  KString ReadTypeName() const override;
  bool ReadUseAttributes() const override;
  void ClearDependencies() override;
  void CollectDependency(TKDBConfigObject* ReferencedObject) override;
  void ReferencedObjectRenamed(TKDBConfigObject* ReferencedObject, const KString& NewName) override;
  void ReferencedObjectDropped(TKDBConfigObject* ReferencedObject) override;
  int64_t ReadMemorySize() override;
  int64_t ReadMemoryCount() override;
  void Reset() override;
  void Assign(TKDBConfigObject* FromObject, bool CopyReferences) override;
  // After the lockable fields: the owner (by name from 2.00 on, by id before) and the grants;
  // the CRC form adds nothing.
  void Save(TKDBMemoryStream& Stream, bool CRCOnly) override;
  void Load(TKDBMemoryStream& Stream) override;
  void Validate() override;

 protected:
  // GrantPrivilege for each number of Numbers, in the order given.
  void GrantPrivileges(TKDBUser* EffectiveUser, TKDBAuthorization* GrantTo,
                       std::initializer_list<int32_t> Numbers);
  void SetObjectState(TKDBObjectState State, bool Value);

 private:
  // The configuration's system user; null outside a configuration or before it exists.
  TKDBUser* SystemUser() const;
  // Whether the grant counts for EffectiveUser.
  bool GrantCounts(TKDBPrivilege* Grant, TKDBUser* EffectiveUser);

  bool FDynamicCreation = false;
  bool FDynamicallyCreated = false;
  TKDBUser* FOwner = nullptr;  // cache, borrowed
  int32_t FOwnerID = 0;
  KString FOwnerName;
  std::unique_ptr<TKDBPrivileges> FPrivileges;
  int32_t FEffectiveUserID = 0;
  bool FEffectivePrivilegesSet = false;
  int32_t FEffectivePrivileges = 0;
  int64_t FEffectiveStamp = 0;
  TKDBObjectStates FObjectState;
  int32_t FManagerHandle = 0;
};

// Lists of privileged objects: items made for an owner, and lookups that hide what the
// effective user may not see.
class TKDBPrivilegedConfigObjects : public TKDBConfigObjects {
 public:
  using TKDBConfigObjects::TKDBConfigObjects;

  // One new item owned by OwnerUser (borrowed; null for the system user). The base answers
  // CreateObject.
  virtual std::unique_ptr<TKDBConfigObject> CreateObjectForOwner(TKDBUser* OwnerUser);
  // A new item for OwnerUser with the list as Parent and the list's flags; not added.
  std::unique_ptr<TKDBConfigObject> GetNewObject(TKDBUser* OwnerUser);
  using TKDBConfigObjects::GetNewObject;

  // Borrowed results. With an EffectiveUser and RaiseException, an item that user may not see
  // raises 401 as if it were missing; without RaiseException it is returned all the same.
  // A missing id always raises 401.
  TKDBConfigObject* FindByID(int32_t SearchID, TKDBUser* EffectiveUser, bool RaiseException);
  TKDBConfigObject* FindByName(KStringView SearchName, TKDBUser* EffectiveUser, bool RaiseException);
  TKDBConfigObject* FindByInternalName(KStringView SearchName, TKDBUser* EffectiveUser, bool RaiseException);
  using TKDBConfigObjects::FindByID;
  using TKDBConfigObjects::FindByInternalName;
  using TKDBConfigObjects::FindByName;

 private:
  // Dynamic creation and the visibility test of a found item.
  void CheckFound(TKDBConfigObject* Found, TKDBUser* EffectiveUser, bool RaiseException,
                  KStringView SearchText);
};

}  // namespace kdb
