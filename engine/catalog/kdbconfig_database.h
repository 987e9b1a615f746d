// Database definitions: the configuration's entry for each database (folder or in-memory
// placement, catalog encryption, default collation, session limit, owner and grants) and,
// while a session has it read, the database's catalog. Locks, transaction counts and
// transaction state of a database always cover its Default schema too, so these operations
// need the catalog read.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "engine/catalog/kdbconfig_privilege.h"

namespace kdb {

class TKDBCatalog;
class TKDBSchema;

// From these configuration versions on a database stores EncryptedCatalog (read when the
// stored version is newer than 1.06) and DefaultCollation.
inline constexpr Currency KDBEncryptedCatalogVersion = Currency::FromRaw(10600);
inline constexpr Currency KDBDefaultCollationVersion = Currency::FromRaw(20400);
inline constexpr int32_t MaximumDatabaseCount = 4096;

class TKDBDatabaseContainer : public TKDBPrivilegedConfigObject {
 public:
  // OwnerUser is borrowed; null means the system user.
  TKDBDatabaseContainer(TKDBConfig* OwnerConfig, TKDBUser* OwnerUser);

  const KString& ReadPath() const { return FPath; }
  // Setters store a value that differs (Path compared exactly) and mark the configuration
  // modified.
  void WritePath(KStringView Value);
  bool ReadInMemory() const { return FInMemory; }
  void WriteInMemory(bool Value);
  bool ReadEncryptedCatalog() const { return FEncryptedCatalog; }
  void WriteEncryptedCatalog(bool Value);
  int32_t ReadDefaultCollation() const { return FDefaultCollation; }
  void WriteDefaultCollation(int32_t Value);
  int32_t ReadMaxSessionCount() const { return FMaxSessionCount; }
  void WriteMaxSessionCount(int32_t Value);
  // Borrowed: set by the database manager while the catalog is read; null otherwise.
  TKDBCatalog* ReadCatalog() const { return FCatalog; }
  void WriteCatalog(TKDBCatalog* Value) { FCatalog = Value; }
  bool ReadSessionIsolation() const { return FSessionIsolation; }
  void WriteSessionIsolation(bool Value) { FSessionIsolation = Value; }

  // Error 100 "The catalog was not read properly".
  [[noreturn]] void RaiseCatalogNotRead() const;

  // Own lock state first, then the Default schema's; unlocking in the reverse order.
  void Lock(TKDBLockType LockType) override;
  void Unlock(TKDBLockType LockType) override;
  void IncTransactionLockCount() override;
  void DecTransactionLockCount() override;
  void StartTransaction() override;
  void EndTransaction() override;

  KString ReadTypeName() const override;
  KString ReadParentName() const override;
  KString ReadParentTypeName() const override;
  // The owner and grants here, then the tables, views, procedures and functions of the
  // catalog's Default schema, inside the configuration's catalog read or update events.
  void CollectDependency(TKDBConfigObject* ReferencedObject) override;
  void ReferencedObjectRenamed(TKDBConfigObject* ReferencedObject, const KString& NewName) override;
  void ReferencedObjectDropped(TKDBConfigObject* ReferencedObject) override;
  int64_t ReadMemorySize() override;
  int64_t ReadMemoryCount() override;
  void Assign(TKDBConfigObject* FromObject, bool CopyReferences) override;
  // After the privileged fields, in both forms: Path, InMemory, EncryptedCatalog (read when
  // the stored version is newer than 1.06), MaxSessionCount, DefaultCollation (from 2.04).
  void Save(TKDBMemoryStream& Stream, bool CRCOnly) override;
  void Load(TKDBMemoryStream& Stream) override;
  KString GetCreateSQL(bool IncludeDependentObjects, bool DependentObjectsOnly, bool Restricted) override;
  KString GetDropSQL(bool IncludeDependentObjects, bool DependentObjectsOnly) override;
  // Select, Create, Alter, Drop, Maintain, Backup, Restore; restricted: Select.
  void GrantAllPrivileges(TKDBUser* EffectiveUser, TKDBAuthorization* GrantTo) override;
  void GrantRestrictedPrivileges(TKDBUser* EffectiveUser, TKDBAuthorization* GrantTo) override;
  int32_t GetLockSpaceOffset(TKDBLockType LockType) const override;
  int32_t GetLockSpaceRange(TKDBLockType LockType) const override;
  int32_t GetLockIndex(TKDBLockType LockType) const override;

 private:
  // The catalog's Default schema; null while the catalog is not read.
  TKDBSchema* DefaultSchema() const;
  // Sends the message to the Default schema's tables, views, procedures and functions.
  void NotifyCatalog(const std::function<void(TKDBConfigObject*)>& Message);
  // Runs Message over the catalog between the update events; cancels on failure.
  void UpdateCatalog(const std::function<void(TKDBConfigObject*)>& Message);

  KString FPath;
  bool FInMemory = false;
  bool FEncryptedCatalog = false;
  int32_t FDefaultCollation = 0;
  int32_t FMaxSessionCount = 4096;
  TKDBCatalog* FCatalog = nullptr;  // borrowed
  bool FSessionIsolation = false;
};

class TKDBDatabaseContainers : public TKDBPrivilegedConfigObjects {
 public:
  using TKDBPrivilegedConfigObjects::TKDBPrivilegedConfigObjects;

  TKDBDatabaseContainer* GetDatabase(int32_t Index) const { return GetAs<TKDBDatabaseContainer>(Index); }

  KString ReadTypeName() const override;
  KString ReadParentName() const override;
  KString ReadParentTypeName() const override;
  std::unique_ptr<TKDBConfigObject> CreateObject() override;
  std::unique_ptr<TKDBConfigObject> CreateObjectForOwner(TKDBUser* OwnerUser) override;
  int32_t GetMaximumCount() const override;
  KString GetTableName() override;
  void BuildTable(TKDBInformationTable& TableToUse) override;
};

}  // namespace kdb
