// Schemas: the containers of one catalog's tables, views, procedures and functions. A schema
// owns the stored lists of its objects, keeps the lists the engine needs at run time (tables and
// views in one name space, all routines, temporary tables and views of sessions, the tables of
// the current batch and transaction), passes write and transaction locks on to the tables of
// the current transaction, and offers its objects as a selection and as a difference against
// another schema.
//
// Before changing the stream form: a schema is stored as its privileged-object part followed
// by the lists of tables, views, procedures and functions, in that order, each always present.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>

#include "engine/catalog/kdbconfig_catobj.h"
#include "engine/catalog/kdbconfig_depend.h"

namespace kdb {

class TKDBSchema;

// The most tables and views one schema holds together (they share the database's lock slots).
inline constexpr int32_t MaximumSchemaVirtualTables = 4096;

// Makes one new item of a schema list for an owner (null: the system user).
using TKDBSchemaItemFactory = std::function<std::unique_ptr<TKDBConfigObject>(TKDBUser* OwnerUser)>;

// One list of a schema. The object classes of tables, views and routines bring their own list
// classes derived from this one; until a list has an item factory it makes no items (a stored
// item of a list without one cannot be read: error 100).
//
// Invariant: an item enters only after OnCheckAdd accepted it, so a refused add leaves both
// the list and the caller's ownership of the item unchanged.
class TKDBSchemaList : public TKDBPrivilegedCatalogObjects {
 public:
  // TypeWord names the items in messages ("table", "view", "procedure").
  TKDBSchemaList(TKDBConfig* OwnerConfig, TKDBCatalog* OwnerCatalog, KStringView TypeWord, bool OwnsObjects,
                 int32_t MaximumCount = INT32_MAX);

  void WriteItemFactory(TKDBSchemaItemFactory Value) { FItemFactory = std::move(Value); }
  // Called after every change of the list's members.
  void WriteOnChanged(std::function<void()> Value) { FOnChanged = std::move(Value); }
  // Called before an item enters (after the list's own duplicate check); raises to refuse it.
  void WriteOnCheckAdd(std::function<void(TKDBConfigObject* NewObject)> Value) {
    FOnCheckAdd = std::move(Value);
  }
  // Called before an item takes a new name (after the list's own checks); raises to refuse it.
  void WriteOnCheckRename(
      std::function<void(TKDBConfigObject* ObjectToRename, const KString& NewName)> Value) {
    FOnCheckRename = std::move(Value);
  }

  KString ReadTypeName() const override;
  std::unique_ptr<TKDBConfigObject> CreateObject() override;
  std::unique_ptr<TKDBConfigObject> CreateObjectForOwner(TKDBUser* OwnerUser) override;
  void CheckDuplicate(TKDBConfigObject* NewObject) override;
  void CheckRename(TKDBConfigObject* ObjectToRename, const KString& NewName) override;
  int32_t GetMaximumCount() const override;
  void Changed() override;

 private:
  KString FTypeWord;
  int32_t FMaximumCount;
  TKDBSchemaItemFactory FItemFactory;
  std::function<void()> FOnChanged;
  std::function<void(TKDBConfigObject*)> FOnCheckAdd;
  std::function<void(TKDBConfigObject*, const KString&)> FOnCheckRename;
};

// The selection of a schema's tables, views, functions and procedures (system table
// "SchemaObjects").
class TKDBSchemaObjects : public TKDBSelectedConfigObjects {
 public:
  // OwnerSchema is borrowed and outlives the selection.
  TKDBSchemaObjects(TKDBConfig* OwnerConfig, TKDBSchema* OwnerSchema);

  TKDBSchema* ReadSchema() const { return FSchema; }

  void FillSelection() override;
  // A new object made by this schema's list of Template's kind, for Template's owner; null
  // for an object of no list of the schema.
  std::unique_ptr<TKDBConfigObject> CreateMatchingObject(TKDBConfigObject* Template) override;
  KString GetTableName() override;

 private:
  TKDBSchema* FSchema;  // borrowed
};

// The difference between two schemas' objects (system table "SchemaDifference").
class TKDBSchemaDifference : public TKDBConfigObjectsDifference {
 public:
  using TKDBConfigObjectsDifference::TKDBConfigObjectsDifference;

  KString GetTableName() override;
};

// Invariants:
// 1. VirtualTables holds every table, then every view, and Routines every function, then every
//    procedure: the stored lists rebuild them after each change.
// 2. Tables and views share one name space, and together stay below 4096.
// 3. Temporary tables and views, batch and transaction tables and the derived lists are never
//    saved; the stored lists are saved even when empty.
class TKDBSchema : public TKDBPrivilegedCatalogObject {
 public:
  TKDBSchema(TKDBConfig* OwnerConfig, TKDBUser* OwnerUser, TKDBCatalog* OwnerCatalog);
  TKDBSchema(TKDBConfig* OwnerConfig, TKDBCatalog* OwnerCatalog);
  ~TKDBSchema() override;

  // All borrowed; they live as long as the schema.
  TKDBSchemaList* ReadTables() const { return FTables.get(); }
  TKDBSchemaList* ReadTemporaryTables() const { return FTemporaryTables.get(); }
  TKDBSchemaList* ReadTemporaryViews() const { return FTemporaryViews.get(); }
  TKDBSchemaList* ReadBatchTables() const { return FBatchTables.get(); }
  TKDBSchemaList* ReadTransactionTables() const { return FTransactionTables.get(); }
  TKDBSchemaList* ReadViews() const { return FViews.get(); }
  TKDBSchemaList* ReadVirtualTables() const { return FVirtualTables.get(); }
  TKDBSchemaList* ReadProcedures() const { return FProcedures.get(); }
  TKDBSchemaList* ReadFunctions() const { return FFunctions.get(); }
  TKDBSchemaList* ReadRoutines() const { return FRoutines.get(); }
  TKDBSchemaObjects* ReadSchemaObjects() const { return FSchemaObjects.get(); }
  TKDBSchemaDifference* ReadSchemaDifference() const { return FSchemaDifference.get(); }

  // VirtualTables := tables, then views; error 405 when they reach 4096 together.
  void RefreshVirtualTables();
  // Routines := functions, then procedures.
  void RefreshRoutines();

  // Lock fan-out: write and transaction locks of the schema are the locks of every table of
  // the current transaction.
  void Lock(TKDBLockType LockType) override;
  void Unlock(TKDBLockType LockType) override;
  void IncTransactionLockCount() override;
  void DecTransactionLockCount() override;
  // The schema's own state first, then every transaction table's (ended in reverse).
  void StartTransaction() override;
  void EndTransaction() override;

  void WriteSystemObject(bool Value) override;
  void WriteTemporary(bool Value) override;
  void WriteTemporaryForSession(bool Value) override;
  KString ReadTypeName() const override;
  void ClearDependencies() override;
  int64_t ReadMemorySize() override;
  int64_t ReadMemoryCount() override;
  void Reset() override;
  void Assign(TKDBConfigObject* FromObject, bool CopyReferences) override;
  bool Compare(TKDBConfigObject* ObjectToCompare, bool CompareID) override;
  void Save(TKDBMemoryStream& Stream, bool CRCOnly) override;
  void Load(TKDBMemoryStream& Stream) override;
  void Validate() override;
  void Compile() override;
  void Decompile() override;

 private:
  void CreateLists();
  // Refuses a table or view whose name the other kind already holds, or that would fill the
  // schema's lock slots.
  void CheckVirtualTableAdd(TKDBConfigObject* NewObject, TKDBSchemaList* OtherKind);
  // Refuses a name that an object of the other kind holds.
  static void CheckNameSpace(TKDBConfigObject* Object, const KString& Name, TKDBSchemaList* OtherKind);
  // The four stored lists in stored order.
  std::array<TKDBSchemaList*, 4> StoredLists() const;

  std::unique_ptr<TKDBSchemaList> FTables;
  std::unique_ptr<TKDBSchemaList> FTemporaryTables;
  std::unique_ptr<TKDBSchemaList> FTemporaryViews;
  std::unique_ptr<TKDBSchemaList> FBatchTables;
  std::unique_ptr<TKDBSchemaList> FTransactionTables;
  std::unique_ptr<TKDBSchemaList> FViews;
  std::unique_ptr<TKDBSchemaList> FVirtualTables;
  std::unique_ptr<TKDBSchemaList> FProcedures;
  std::unique_ptr<TKDBSchemaList> FFunctions;
  std::unique_ptr<TKDBSchemaList> FRoutines;
  std::unique_ptr<TKDBSchemaObjects> FSchemaObjects;
  std::unique_ptr<TKDBSchemaDifference> FSchemaDifference;
};

// The schemas of a catalog (system table "Schema"). It has no Parent, so its errors use the
// short templates.
class TKDBSchemas : public TKDBPrivilegedCatalogObjects {
 public:
  using TKDBPrivilegedCatalogObjects::TKDBPrivilegedCatalogObjects;

  // Borrowed; no range check beyond the list's.
  TKDBSchema* GetSchema(int32_t Index) const { return GetAs<TKDBSchema>(Index); }

  KString ReadTypeName() const override;
  std::unique_ptr<TKDBConfigObject> CreateObject() override;
  std::unique_ptr<TKDBConfigObject> CreateObjectForOwner(TKDBUser* OwnerUser) override;
  KString GetTableName() override;
  void BuildTable(TKDBInformationTable& TableToUse) override;
};

}  // namespace kdb
