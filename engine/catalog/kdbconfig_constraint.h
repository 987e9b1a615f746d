// Constraints of stored tables: primary keys, unique keys, foreign keys and checks, with their
// parts (constrained columns, referenced table and columns, the foreign keys that reference a
// key, the check condition), validation, ALTER TABLE effects, SQL text and stream forms.
//
// Before changing the stream form: the fields after the kind depend on the kind, and the error
// code and message are read only from catalogs of version 2.04 on.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/catalog/kdbconfig_catobj.h"
#include "engine/catalog/kdbconfig_colpart.h"
#include "engine/catalog/kdbconfig_column.h"
#include "engine/catalog/kdbconfig_index.h"

namespace kdb {

class TKDBConstraint;
class TKDBConstraints;
class TKDBSchema;
class TKDBSelectedFunctions;

// Referential actions; only NoAction and Restrict pass validation.
inline constexpr int32_t ConstraintActionNoAction = 0;
inline constexpr int32_t ConstraintActionCascade = 1;
inline constexpr int32_t ConstraintActionSetNull = 2;
inline constexpr int32_t ConstraintActionSetDefault = 3;
inline constexpr int32_t ConstraintActionRestrict = 4;

// One constrained column of the owning table.
class TKDBConstraintColumn : public TKDBColumnPart {
 public:
  TKDBConstraintColumn(TKDBConfig* OwnerConfig, TKDBCatalog* OwnerCatalog);

  // The cached column, else the column with ColumnID in the owning table (error 401). Borrowed.
  TKDBColumn* ReadColumn() const { return ReadPartColumn(); }
  void WriteColumn(TKDBColumn* Value) { WritePartColumn(Value); }
  [[noreturn]] void RaiseBlobColumn() const;

  KString ReadTypeName() const override;
  void Assign(TKDBConfigObject* FromObject, bool CopyReferences) override;
  bool Compare(TKDBConfigObject* ObjectToCompare, bool CompareID) override;
  // A BLOB or CLOB column cannot be part of a constraint.
  void Validate() override;
  KString GetCreateSQL(bool IncludeDependentObjects, bool DependentObjectsOnly, bool Restricted) override;

 protected:
  // The constraint that owns the column list; null outside one. Borrowed.
  TKDBConstraint* OwnerConstraint() const;
  TKDBConfigObject* ReadPartOwner() const override;
  // The owning table's columns.
  TKDBColumns* ReadPartColumns() const override;
};

// One referenced column of a foreign key's target table.
class TKDBTargetTableColumn : public TKDBConstraintColumn {
 public:
  using TKDBConstraintColumn::TKDBConstraintColumn;

  int32_t ReadTargetColumnID() const { return FColumnID; }
  // The column with TargetColumnID in the target table (error 401). Borrowed.
  TKDBColumn* ReadTargetColumn() const { return ReadColumn(); }
  void WriteTargetColumn(TKDBColumn* Value) { WriteColumn(Value); }

  // No BLOB check: the referenced key already excludes them.
  void Validate() override;

 protected:
  // The target table's columns; null while the foreign key names no target table.
  TKDBColumns* ReadPartColumns() const override;
};

class TKDBConstraintColumns : public TKDBCatalogObjects {
 public:
  TKDBConstraintColumns(TKDBConfig* OwnerConfig, TKDBCatalog* OwnerCatalog);
  TKDBConstraintColumn* GetConstraintColumn(int32_t Index) const {
    return GetAs<TKDBConstraintColumn>(Index);
  }

  KString ReadTypeName() const override;
  std::unique_ptr<TKDBConfigObject> CreateObject() override;
  bool SameName(TKDBConfigObject* Item, TKDBConfigObject* NewObject) override;
  KString GetCreateSQLSeparator() override;
  KString GetTableName() override;
  void BuildTable(TKDBInformationTable& TableToUse) override;
};

class TKDBTargetTableColumns : public TKDBConstraintColumns {
 public:
  using TKDBConstraintColumns::TKDBConstraintColumns;
  TKDBTargetTableColumn* GetTargetTableColumn(int32_t Index) const {
    return GetAs<TKDBTargetTableColumn>(Index);
  }

  std::unique_ptr<TKDBConfigObject> CreateObject() override;
  KString GetTableName() override;
};

// A foreign key that references the owning key constraint, given by its table and its id.
class TKDBSourceConstraint : public TKDBCatalogObject {
 public:
  TKDBSourceConstraint(TKDBConfig* OwnerConfig, TKDBCatalog* OwnerCatalog);

  int32_t ReadSourceTableID() const { return FSourceTableID; }
  int32_t ReadSourceTableConstraintID() const { return FSourceTableConstraintID; }
  // The table with SourceTableID in the key's schema (error 401). Borrowed.
  TKDBConfigObject* ReadSourceTable() const;
  void WriteSourceTable(TKDBConfigObject* Value);
  // The constraint with SourceTableConstraintID in the source table (error 401). Borrowed.
  TKDBConstraint* ReadSourceTableConstraint() const;
  void WriteSourceTableConstraint(TKDBConstraint* Value);
  void AssignSourceTableID(int32_t ID);
  // The foreign key, or null when its table or the constraint are gone. Borrowed.
  TKDBConstraint* FindSourceTableConstraint() const;

  bool ReadNameRequired() const override;
  KString ReadTypeName() const override;
  void ClearDependencies() override;
  TKDBConfigObject* ReadDependencyParentObject() override;
  void CollectDependency(TKDBConfigObject* ReferencedObject) override;
  void ReferencedIDChanged(TKDBConfigObject* ReferencedObject, int32_t NewID) override;
  void Assign(TKDBConfigObject* FromObject, bool CopyReferences) override;
  bool Compare(TKDBConfigObject* ObjectToCompare, bool CompareID) override;
  void Save(TKDBMemoryStream& Stream, bool CRCOnly) override;
  void Load(TKDBMemoryStream& Stream) override;

 private:
  TKDBConstraint* OwnerConstraint() const;
  TKDBConfigObject* FindSourceTable() const;

  mutable TKDBConfigObject* FSourceTable = nullptr;  // borrowed cache
  int32_t FSourceTableID = 0;
  mutable TKDBConstraint* FSourceTableConstraint = nullptr;  // borrowed cache
  int32_t FSourceTableConstraintID = 0;
};

class TKDBSourceConstraints : public TKDBCatalogObjects {
 public:
  TKDBSourceConstraints(TKDBConfig* OwnerConfig, TKDBCatalog* OwnerCatalog);
  TKDBSourceConstraint* GetSourceConstraint(int32_t Index) const {
    return GetAs<TKDBSourceConstraint>(Index);
  }

  KString ReadTypeName() const override;
  std::unique_ptr<TKDBConfigObject> CreateObject() override;
  bool SameName(TKDBConfigObject* Item, TKDBConfigObject* NewObject) override;
  // Drops entries whose foreign key is gone or no longer references the owning key; that
  // clean-up leaves the catalog's Modified flag as it was. Entries still waiting for their
  // table's id (0) stay.
  void Validate() override;
};

// The condition of a check constraint (Parent).
class TKDBCheckExpr : public TKDBCatalogExpr {
 public:
  using TKDBCatalogExpr::TKDBCatalogExpr;

  // The constraint's name, a blank and "check constraint expression".
  KString ReadTypeName() const override;
  KString GetDefaultSchemaName(TKDBExprToken* Token) override;
  KString GetDefaultTableName(TKDBExprToken* Token) override;
  TKDBConfigObject* GetCurrentTable() override;
  // The columns of the table the condition reads and the functions it calls are kept in the
  // constraint's ReferencedCheckColumns and ReferencedCheckFunctions: emptied when the text
  // decompiles, sorted once it compiles.
  void AfterCompile() override;
  void AfterDecompile() override;
  void ColumnFound(TKDBExprToken* Token) override;
  void FunctionFound(TKDBExprToken* Token) override;

 private:
  TKDBConstraint* OwnerConstraint() const;
};

// Invariant: the parts of the kind exist: kinds 1 and 3 hold ConstraintColumns and
// SourceConstraints, kind 2 ConstraintColumns and TargetTableColumns, kind 4 CheckExpr. Parts of
// an earlier kind stay until Assign, Load or destruction frees them.
class TKDBConstraint : public TKDBCatalogObject, public TKDBConstraintDefinition {
 public:
  TKDBConstraint(TKDBConfig* OwnerConfig, TKDBCatalog* OwnerCatalog);
  ~TKDBConstraint() override;
  TKDBConstraint(const TKDBConstraint&) = delete;
  TKDBConstraint& operator=(const TKDBConstraint&) = delete;

  TKDBConstraintDefinition* ReadConstraintDefinitionRole() override { return this; }

  // Creates the missing parts of the new kind.
  void WriteConstraintType(int32_t Value);
  // "primary key constraint" ... "check constraint"; empty for other kinds.
  KString ReadConstraintTypeName() const;
  // Owned; null when the kind has none.
  TKDBConstraintColumns* ReadConstraintColumns() const { return FConstraintColumns.get(); }
  TKDBTargetTableColumns* ReadTargetTableColumns() const { return FTargetTableColumns.get(); }
  TKDBSourceConstraints* ReadSourceConstraints() const { return FSourceConstraints.get(); }
  TKDBCheckExpr* ReadCheckExpr() const { return FCheckExpr.get(); }
  // The owning table's columns the compiled condition reads, by id; null for other kinds.
  TKDBSelectedColumns* ReadReferencedCheckColumns() const { return FReferencedCheckColumns.get(); }
  // The functions of the catalog's default schema the compiled condition calls, by id; null
  // for other kinds. A referenced function cannot be dropped, and its rename rewrites the text.
  TKDBSelectedFunctions* ReadReferencedCheckFunctions() const { return FReferencedCheckFunctions.get(); }

  int32_t ReadEnforcingIndexID() const { return FEnforcingIndexID; }
  bool ReadEnforcingIndexSet() const { return FEnforcingIndexID != 0; }
  // Error 401 when the owning table has no index with EnforcingIndexID. Borrowed.
  TKDBIndex* ReadEnforcingIndex();
  void WriteEnforcingIndex(TKDBIndex* Value);
  int32_t ReadTargetTableID() const { return FTargetTableID; }
  // The table with TargetTableID in the owning table's schema (error 401). Borrowed.
  TKDBConfigObject* ReadTargetTable();
  // Refuses a target that is session-temporary when the owning table is not, or the other way
  // round, unless the session-temporary one is a maintenance copy.
  void WriteTargetTable(TKDBConfigObject* Value);
  void AssignTargetTableID(int32_t ID);
  int32_t ReadTargetTableConstraintID() const { return FTargetTableConstraintID; }
  TKDBConstraint* ReadTargetTableConstraint();
  void WriteTargetTableConstraint(TKDBConstraint* Value);
  int32_t ReadUpdateAction() const { return FUpdateAction; }
  void WriteUpdateAction(int32_t Value);
  int32_t ReadDeleteAction() const { return FDeleteAction; }
  void WriteDeleteAction(int32_t Value);
  int32_t ReadErrorCode() const { return FErrorCode; }
  void WriteErrorCode(int32_t Value);
  const KString& ReadErrorMessage() const { return FErrorMessage; }
  void WriteErrorMessage(KStringView Value);
  bool ReadAltered() const { return FAltered; }
  // The owning table; null outside one. Borrowed.
  TKDBConfigObject* ReadOwnerTable() const;
  // The schema of the owning table; null outside one. Borrowed.
  TKDBSchema* ReadTargetSchema() const;

  // Deletes and frees the entry for Value (by id); error 401 when none.
  void RemoveSourceConstraint(TKDBConstraint* Value);
  void CheckConstraintTypeAlter(int32_t NewConstraintType) const;
  // "Primary Key", "Foreign Key", "Unique", "Check".
  KString GetCreateConstraintTypeName() const;
  // "No Action" ... "Restrict"; empty for other values.
  static KString GetCreateActionName(int32_t Action);
  // Called on the new definition with the old one.
  TKDBAlterStates GetAlterState(TKDBConstraint* OldConstraint);
  KString GetDefinitionSQL(bool IncludeDescription);

  [[noreturn]] void RaiseInvalidConstraintType() const;
  [[noreturn]] void RaiseInvalidAction() const;
  [[noreturn]] void RaiseTemporaryForeignKey() const;

  // TKDBConstraintDefinition
  int32_t ReadConstraintType() const override { return FConstraintType; }
  void WriteAltered(bool Value) override { FAltered = Value; }
  bool IncludesColumn(int32_t ColumnID) const override;

  void WriteHidden(bool Value) override;
  void WriteSystemObject(bool Value) override;
  void WriteTemporary(bool Value) override;
  void WriteTemporaryForSession(bool Value) override;
  KString ReadTypeName() const override;
  void ClearDependencies() override;
  void BuildDependencies() override;
  TKDBConfigObject* ReadDependencyParentObject() override;
  void CollectDependency(TKDBConfigObject* ReferencedObject) override;
  void ReferencedIDChanged(TKDBConfigObject* ReferencedObject, int32_t NewID) override;
  void ReferencedObjectRenamed(TKDBConfigObject* ReferencedObject, const KString& NewName) override;
  void BuildDifferenceSQL(int32_t Mode, TKDBConfigObject* OtherObject, char16_t StatementTerminator) override;
  int64_t ReadMemorySize() override;
  int64_t ReadMemoryCount() override;
  void Reset() override;
  void Assign(TKDBConfigObject* FromObject, bool CopyReferences) override;
  bool Compare(TKDBConfigObject* ObjectToCompare, bool CompareID) override;
  bool Same(TKDBConfigObject* ObjectToCompare) override;
  void Save(TKDBMemoryStream& Stream, bool CRCOnly) override;
  void Load(TKDBMemoryStream& Stream) override;
  void Validate() override;
  void Compile() override;
  void Decompile() override;
  KString GetCreateSQL(bool IncludeDependentObjects, bool DependentObjectsOnly, bool Restricted) override;
  KString GetAlterSQL() override;
  KString GetDropSQL(bool IncludeDependentObjects, bool DependentObjectsOnly) override;

 private:
  bool IsKey() const {
    return FConstraintType == ConstraintTypePrimaryKey || FConstraintType == ConstraintTypeUnique;
  }
  bool HasColumns() const { return IsKey() || FConstraintType == ConstraintTypeForeignKey; }
  // Frees the parts other kinds than the current one hold and creates the current kind's.
  void ShapeParts(bool FreeOthers);
  template <typename TList>
  std::unique_ptr<TList> NewPart();
  TKDBTableDefinition* OwnerTableDefinition() const;
  bool IsCheckFunction(TKDBConfigObject* Object) const;
  Currency StoredVersion() const;
  KString DescriptionClause(KStringView Description) const;

  int32_t FConstraintType = 0;
  std::unique_ptr<TKDBConstraintColumns> FConstraintColumns;
  TKDBIndex* FEnforcingIndex = nullptr;  // borrowed cache
  int32_t FEnforcingIndexID = 0;
  TKDBConfigObject* FTargetTable = nullptr;  // borrowed cache
  int32_t FTargetTableID = 0;
  std::unique_ptr<TKDBTargetTableColumns> FTargetTableColumns;
  TKDBConstraint* FTargetTableConstraint = nullptr;  // borrowed cache
  int32_t FTargetTableConstraintID = 0;
  std::unique_ptr<TKDBSourceConstraints> FSourceConstraints;
  int32_t FUpdateAction = ConstraintActionNoAction;
  int32_t FDeleteAction = ConstraintActionNoAction;
  // Declared before the condition, which reports to it while it lives.
  std::unique_ptr<TKDBSelectedColumns> FReferencedCheckColumns;
  std::unique_ptr<TKDBSelectedFunctions> FReferencedCheckFunctions;
  std::unique_ptr<TKDBCheckExpr> FCheckExpr;
  int32_t FErrorCode = 0;
  KString FErrorMessage;
  bool FAltered = false;
  KString FAlterSQL;
};

// The constraints of one stored table; at most one primary key.
class TKDBConstraints : public TKDBCatalogObjects {
 public:
  TKDBConstraints(TKDBConfig* OwnerConfig, TKDBCatalog* OwnerCatalog);
  TKDBConstraint* GetConstraint(int32_t Index) const { return GetAs<TKDBConstraint>(Index); }

  KString ReadTypeName() const override;
  std::unique_ptr<TKDBConfigObject> CreateObject() override;
  // Two primary keys clash whatever their names.
  bool SameName(TKDBConfigObject* Item, TKDBConfigObject* NewObject) override;
  KString GetTableName() override;
  void BuildTable(TKDBInformationTable& TableToUse) override;
};

}  // namespace kdb
