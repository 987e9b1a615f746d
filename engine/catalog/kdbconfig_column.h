// Columns of tables and views: type, size and collation of every field, the NOT NULL rule, the
// identity sequence and the generate, compute and default expressions; and the column list,
// which lays out the row buffer (the byte offset of every column and the row size) that the row
// file, cursors and row values share.
//
// Before changing the row layout or the stream forms: every table file and catalog file ever
// written depends on them. A column's slot is its Size + 1 bytes (9 for large objects) and a
// computed column has none; the CRC form enters the structure checksum every table file carries.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_set>

#include "engine/base/kdbrow_columns.h"
#include "engine/catalog/kdbconfig_catobj.h"
#include "engine/catalog/kdbconfig_depend.h"

namespace kdb {

class TKDBColumn;
class TKDBColumns;
class TKDBIndexes;
class TKDBSelectedColumns;

// The steps an ALTER TABLE needs, as its columns, indexes, constraints and the table report
// them; the table manager runs the matching ones.
enum TKDBAlterState : int32_t {
  asRebuild,
  asRebuildAll,
  asRebuildRows,
  asRebuildIndexes,
  asRebuildAllIndexes,
  asRebuildUpdates,
  asIdentityColumnsAltered,
  asColumnsAltered,
  asColumnAdded,
  asColumnAltered,
  asColumnDropped,
  asIndexesAltered,
  asIndexesDropped,
  asConstraintsAltered,
  asKeyConstraintAdded,
  asKeyConstraintAltered,
  asKeyConstraintDropped,
  asCheckConstraintAdded,
  asCheckConstraintAltered,
  asCheckConstraintDropped,
  asIndexAltered,
  asRebuildIndex
};
using TKDBAlterStates = TSet<TKDBAlterState, 22>;

// Limits of column definitions.
inline constexpr int32_t MaximumColumns = 2048;
inline constexpr int32_t MinimumColumnLength = 1;
inline constexpr int32_t MaximumColumnLength = 1024;
inline constexpr int32_t MaximumColumnScale = 4;
inline constexpr int32_t MaximumBlobCompression = 9;

// The hidden row-identifier column every stored table has at position 0.
inline constexpr KStringView RowIDColumnName = u"__RowID";

// Index kinds.
inline constexpr int32_t IndexTypeIndex = 0;
inline constexpr int32_t IndexTypePrimaryKey = 1;
inline constexpr int32_t IndexTypeForeignKey = 2;
inline constexpr int32_t IndexTypeUnique = 3;
inline constexpr int32_t IndexTypeText = 4;

// Constraint kinds.
inline constexpr int32_t ConstraintTypePrimaryKey = 1;
inline constexpr int32_t ConstraintTypeForeignKey = 2;
inline constexpr int32_t ConstraintTypeUnique = 3;
inline constexpr int32_t ConstraintTypeCheck = 4;

// ---- What columns and indexes ask of their neighbours ----------------------------------------

// A constraint as the columns and indexes of its table see it. Constraints implement it.
class TKDBConstraintDefinition {
 public:
  // 1 primary key, 2 foreign key, 3 unique, 4 check.
  virtual int32_t ReadConstraintType() const = 0;
  // ALTER TABLE: the constraint changed.
  virtual void WriteAltered(bool Value) = 0;
  // Whether the constrained columns include the column with that id.
  virtual bool IncludesColumn(int32_t ColumnID) const = 0;

 protected:
  ~TKDBConstraintDefinition() = default;
};

// The table or view that owns a column list and an index list, as those lists see it. Stored
// tables and views implement it beside TKDBCatalogTable; lists owned by anything else (cursors,
// query results) see no table and skip what needs one.
class TKDBTableDefinition {
 public:
  // Both borrowed; they live as long as the table.
  virtual TKDBColumns* ReadColumns() const = 0;
  virtual TKDBIndexes* ReadIndexes() const = 0;
  virtual bool ReadIsBaseTable() const = 0;
  // Bytes per index page of a stored table; 0 for views.
  virtual int32_t ReadIndexPageSize() const = 0;
  // A working copy made for ALTER TABLE, OPTIMIZE or REPAIR.
  virtual bool ReadMaintenance() const = 0;
  // The constraints of a stored table, whose items implement TKDBConstraintDefinition; null for
  // views. Borrowed.
  virtual TKDBConfigObjects* ReadConstraints() const = 0;

 protected:
  ~TKDBTableDefinition() = default;
};

// Error 100 naming Object and its parent (RaiseMetadataError), for callers that must not return.
[[noreturn]] void RaiseMetadataErrorOn(const TKDBConfigObject& Object, const KString& Msg);
// The name Config gives Collation in SQL text; empty when it names none.
KString GetSQLCollationName(TKDBConfig* Config, int32_t Collation);
// The table or view that owns List (a column or index list); null for lists of cursors and
// results. Borrowed.
TKDBTableDefinition* GetTableDefinition(const TKDBConfigObject* List);
// Whether the type keeps a collation: character columns and character large objects.
bool IsCollatedType(int32_t DataType, int32_t SubType);

// ---- Columns ---------------------------------------------------------------------------------

// A column of a table or view. It serves three readers with one set of answers: the catalog
// (a configuration object), rows and cursors (TKDBRowColumn) and its own expressions and name
// resolution (TKDBExprColumn, TKDBExprReferenceOwner).
//
// Invariants:
// 1. At most one of Generated and Computed holds.
// 2. GenerateExpr, ComputeExpr and DefaultExpr exist exactly while their flag holds; the
//    referenced-column and referenced-function selections exist while Generated or Computed,
//    the two default selections while Defaulted.
// 3. Collation is 0 unless the type is character or character large object.
// 4. Size follows from type, subtype, length and the catalog's character set; it is never set
//    on its own (Load reads the stored one).
class TKDBColumn : public TKDBCatalogObject,
                   public TKDBRowColumn,
                   public TKDBExprColumn,
                   public TKDBExprReferenceOwner {
 public:
  // Both borrowed; either may be null (columns of cursors and results have no catalog).
  TKDBColumn(TKDBConfig* OwnerConfig, TKDBCatalog* OwnerCatalog);
  ~TKDBColumn() override;

  TKDBExprColumn* ReadExprColumnRole() override { return this; }
  TKDBExprReferenceOwner* ReadExprReferenceOwnerRole() override { return this; }
  TKDBColumn(const TKDBColumn&) = delete;
  TKDBColumn& operator=(const TKDBColumn&) = delete;

  // ---- The configuration object's answers, for rows as well ----------------------------------
  int32_t ReadID() const override { return TKDBCatalogObject::ReadID(); }
  KString ReadName() const override { return TKDBCatalogObject::ReadName(); }
  // The stored name, compared in place.
  bool HasName(KStringView Name) const override;
  KString ReadDescription() const override { return TKDBCatalogObject::ReadDescription(); }
  int32_t ReadPosition() const override { return TKDBCatalogObject::ReadPosition(); }
  bool ReadHidden() const override { return TKDBCatalogObject::ReadHidden(); }
  bool ReadReadOnly() const override { return TKDBCatalogObject::ReadReadOnly(); }

  // ---- Type ----------------------------------------------------------------------------------
  int32_t ReadRowOffset() const override { return FRowOffset; }
  void WriteRowOffset(int32_t Value) { FRowOffset = Value; }
  int32_t ReadDataType() const override { return FDataType; }
  // The data-type rule: subtype, length, size, scale and collation follow the new type.
  void WriteDataType(int32_t Value);
  int32_t ReadSubType() const override { return FSubType; }
  // Only a subtype valid for the type is taken; GUID fixes length and size.
  void WriteSubType(int32_t Value);
  int32_t ReadLength() const override { return FLength; }
  // Recomputes Size (with the 2-byte count of varying types). A negative length of a
  // character, bytes or large-object column raises ERangeError.
  void WriteLength(int32_t Value);
  int32_t ReadSize() const override { return FSize; }
  int32_t ReadScale() const override { return FScale; }
  // DECIMAL takes 0..4 and keeps its scale for any other value; other types get 0.
  void WriteScale(int32_t Value);
  int32_t ReadCollation() const override { return FCollation; }
  // Kept only by collated types; key columns of the table's key indexes follow it.
  void WriteCollation(int32_t Value);
  bool ReadIgnoreCase() const;
  bool ReadIgnoreAccent() const;
  bool ReadIgnoreKana() const;
  bool ReadIgnoreWidth() const;
  // Set or clear one flag bit of Collation; mark modified even when nothing changed.
  void WriteIgnoreCase(bool Value);
  void WriteIgnoreAccent(bool Value);
  void WriteIgnoreKana(bool Value);
  void WriteIgnoreWidth(bool Value);
  // The display name of the type ("VarChar", "Integer").
  KString ReadDataTypeName() const;
  // Bytes of the column's slot in a row buffer: 9 for large objects, else Size + 1.
  int32_t ReadRowsetSize() const;
  // Bytes of the column in an index key: Size + 1.
  int32_t ReadIndexSize() const;

  // ---- NOT NULL ------------------------------------------------------------------------------
  bool ReadRequired() const { return FRequired; }
  void WriteRequired(bool Value);
  int32_t ReadErrorCode() const { return FErrorCode; }
  void WriteErrorCode(int32_t Value);
  const KString& ReadErrorMessage() const { return FErrorMessage; }
  void WriteErrorMessage(KStringView Value);

  // ---- Identity ------------------------------------------------------------------------------
  bool ReadIdentity() const { return FIdentity; }
  void WriteIdentity(bool Value);
  bool ReadDefaultIdentity() const { return FDefaultIdentity; }
  void WriteDefaultIdentity(bool Value);
  int32_t ReadSeedValue() const { return FSeedValue; }
  void WriteSeedValue(int32_t Value);
  int32_t ReadIncrementValue() const { return FIncrementValue; }
  void WriteIncrementValue(int32_t Value);
  bool ReadAlterRestartIdentity() const { return FAlterRestartIdentity; }
  // True on a column that is not an identity column raises error 100; never marks modified.
  void WriteAlterRestartIdentity(bool Value);
  // The last identity value handed out, kept by the table manager.
  int32_t ReadLastValue() const { return FLastValue; }
  void WriteLastValue(int32_t Value) { FLastValue = Value; }

  // ---- Expressions ---------------------------------------------------------------------------
  bool ReadGenerated() const override { return FGenerated; }
  // True makes the column read-only and turns Computed off.
  void WriteGenerated(bool Value);
  bool ReadComputed() const override { return FComputed; }
  // True makes the column read-only and turns Generated off.
  void WriteComputed(bool Value);
  bool ReadDefaulted() const { return FDefaulted; }
  void WriteDefaulted(bool Value);
  // Owned by the column; null while the flag is off.
  TKDBGeneratedColumnExpr* ReadGenerateExpr() const { return FGenerateExpr.get(); }
  TKDBComputedColumnExpr* ReadComputeExpr() const { return FComputeExpr.get(); }
  TKDBDefaultColumnExpr* ReadDefaultExpr() const { return FDefaultExpr.get(); }
  // Owned selections; null while their expression does not exist.
  TKDBSelectedColumns* ReadReferencedColumns() const { return FReferencedColumns.get(); }
  TKDBSelectedConfigObjects* ReadReferencedFunctions() const { return FReferencedFunctions.get(); }
  TKDBSelectedColumns* ReadReferencedDefaultColumns() const { return FReferencedDefaultColumns.get(); }
  TKDBSelectedConfigObjects* ReadReferencedDefaultFunctions() const {
    return FReferencedDefaultFunctions.get();
  }
  bool ReadReferencesFunctions() const { return FReferencesFunctions; }
  // The generated and computed columns of the same list that use this column; created on
  // first use, owned.
  TKDBSelectedColumns& ReadReferencingColumnList();
  bool ReadHasReferencingColumns() const;

  // ---- Storage and origin --------------------------------------------------------------------
  int32_t ReadBlobCompression() const override { return FBlobCompression; }
  void WriteBlobCompression(int32_t Value);
  // Dotted name (database.schema.table.column, leading parts optional) of the column a view or
  // result column comes from.
  const KString& ReadOrigin() const override { return FOrigin; }
  void WriteOrigin(KStringView Value);
  bool ReadOriginUnique() const { return FOriginUnique; }
  bool ReadOriginKey() const { return FOriginKey; }
  int32_t ReadOriginPosition() const override { return FOriginPosition; }
  void WriteOriginPosition(int32_t Value) override { FOriginPosition = Value; }
  // ALTER TABLE: the column's position before the change, -1 for a value made afresh.
  int32_t ReadOldPosition() const { return FOldPosition; }
  void WriteOldPosition(int32_t Value) { FOldPosition = Value; }
  // The column of a stored table (or of a view that cannot be updated) that this column stands
  // for, following Origin through updateable views; the column itself without an origin.
  // Missing databases, schemas, tables and columns raise their lists' error 401. Borrowed.
  TKDBColumn* ReadBaseColumn();
  // OriginKey and OriginUnique from the key constraints of the stored table the origin leads
  // to; names without a database resolve in the database of TableToUse (and then of each table
  // reached).
  void SetOriginConstraintInfo(TKDBConfigObject* TableToUse);
  // The same flags for an origin kept outside the catalog (a cursor's column): OriginKey and
  // OriginUnique of the stored column Origin leads to, resolved from TableToUse's database.
  // Origins that lead round in a circle raise error 100 on TableToUse.
  static void GetOriginConstraintInfo(KStringView Origin, TKDBConfigObject* TableToUse, bool& OriginKey,
                                      bool& OriginUnique);

  // ---- ALTER TABLE ---------------------------------------------------------------------------
  // Called on the new definition with the old one. A structural change also marks the
  // dependent constraints and plain and text indexes altered.
  TKDBAlterStates GetAlterState(TKDBColumn* OldColumn);
  // Key columns of the stored table's key indexes that order by this column take its collation.
  void PropagateCollation();

  // ---- SQL text ------------------------------------------------------------------------------
  // Type, COLLATE, COMPRESSION, the expression or identity clause, NOT NULL with its error and,
  // when asked, the description.
  KString GetDefinitionSQL(bool IncludeDescription);

  // ---- Errors (error 100 naming the column and its table) ------------------------------------
  [[noreturn]] void RaiseInvalidDataType() const;
  [[noreturn]] void RaiseSizeBelowMinimum() const;
  [[noreturn]] void RaiseSizeAboveMaximum() const;
  [[noreturn]] void RaiseScaleBelowMinimum() const;
  [[noreturn]] void RaiseScaleAboveMaximum() const;
  [[noreturn]] void RaiseInvalidIdentityDataType() const;
  [[noreturn]] void RaiseIdentityDefault() const;
  [[noreturn]] void RaiseRestartNotIdentity() const;
  [[noreturn]] void RaiseInvalidCompression() const;
  [[noreturn]] void RaiseIdentityGenerated() const;
  [[noreturn]] void RaiseGeneratedDefault() const;

  // ---- Row interface -------------------------------------------------------------------------
  TKDBExprToken* ReadComputeTokens() const override;
  const TKDBRowColumns* ReadReferencingColumns() const override;

  // ---- Expression interfaces -----------------------------------------------------------------
  TKDBExprColumn* ReadBaseExprColumn() override;
  TKDBConfigObject* ReadColumnObject() override { return this; }
  TKDBExprParser* ReadListParser() const override;
  TKDBExprValidater* ReadListValidater() const override;
  TKDBExprBuilder* ReadListBuilder() const override;
  void ExprAfterCompile(TKDBCatalogExpr* Expr) override;
  void ExprAfterDecompile(TKDBCatalogExpr* Expr) override;
  void ExprColumnFound(TKDBCatalogExpr* Expr, TKDBExprToken* Token) override;
  void ExprFunctionFound(TKDBCatalogExpr* Expr, TKDBExprToken* Token) override;
  void ExprProcedureFound(TKDBCatalogExpr* Expr, TKDBExprToken* Token) override;

  // ---- Overrides -----------------------------------------------------------------------------
  // The character set of the owning list's catalog.
  int32_t ReadConfigCharacterSet() const override;
  void WriteHidden(bool Value) override;
  void WriteReadOnly(bool Value) override;
  KString ReadTypeName() const override;
  void BuildDependencies() override;
  void AlterDependents(const KString& NewName) override;
  void CollectDependency(TKDBConfigObject* ReferencedObject) override;
  void ReferencedIDChanged(TKDBConfigObject* ReferencedObject, int32_t NewID) override;
  void ReferencedObjectRenamed(TKDBConfigObject* ReferencedObject, const KString& NewName) override;
  void BuildDifferenceSQL(int32_t Mode, TKDBConfigObject* OtherObject, char16_t StatementTerminator) override;
  int64_t ReadMemorySize() override;
  void Assign(TKDBConfigObject* FromObject, bool CopyReferences) override;
  bool Compare(TKDBConfigObject* ObjectToCompare, bool CompareID) override;
  void Save(TKDBMemoryStream& Stream, bool CRCOnly) override;
  void Load(TKDBMemoryStream& Stream) override;
  void Validate() override;
  void Compile() override;
  void Decompile() override;
  // A column named "__RowID" is the table's row identifier: error 200.
  void CheckSystemObject() const override;
  KString GetCreateSQL(bool IncludeDependentObjects, bool DependentObjectsOnly, bool Restricted) override;
  KString GetAlterSQL() override;
  KString GetDropSQL(bool IncludeDependentObjects, bool DependentObjectsOnly) override;

 private:
  friend class TKDBColumns;

  // The column list that owns the column; null outside one. Borrowed.
  TKDBColumns* OwnerList() const;
  // The catalog version the owning list stores at (the column's own without a list).
  Currency StoredVersion() const;
  // Create or free the expressions with their selections, without marking anything modified.
  void CreateGenerateParts();
  void CreateComputeParts();
  void CreateDefaultParts();
  void FreeExpressionSelectionsUnlessUsed();
  // Takes this column out of the referencing lists of the columns it refers to and empties its
  // generate/compute reference lists.
  void ClearExpressionReferences();
  void ClearDefaultReferences();
  void WriteCollationBit(int32_t Bit, bool Value);
  static bool SameText(const TKDBCompiledExpr* A, const TKDBCompiledExpr* B);

  int32_t FRowOffset = 0;
  int32_t FDataType = 0;
  int32_t FSubType = 0;
  int32_t FLength = 0;
  int32_t FSize = 0;
  int32_t FScale = 0;
  int32_t FCollation = 0;
  bool FRequired = false;
  int32_t FErrorCode = 0;
  KString FErrorMessage;
  bool FGenerated = false;
  std::unique_ptr<TKDBGeneratedColumnExpr> FGenerateExpr;
  bool FIdentity = false;
  bool FDefaultIdentity = false;
  int32_t FSeedValue = 0;
  int32_t FIncrementValue = 1;
  bool FComputed = false;
  std::unique_ptr<TKDBComputedColumnExpr> FComputeExpr;
  std::unique_ptr<TKDBSelectedColumns> FReferencedColumns;
  std::unique_ptr<TKDBSelectedColumns> FReferencingColumns;
  bool FReferencesFunctions = false;
  std::unique_ptr<TKDBSelectedConfigObjects> FReferencedFunctions;
  bool FDefaulted = false;
  std::unique_ptr<TKDBDefaultColumnExpr> FDefaultExpr;
  std::unique_ptr<TKDBSelectedColumns> FReferencedDefaultColumns;
  std::unique_ptr<TKDBSelectedConfigObjects> FReferencedDefaultFunctions;
  int32_t FBlobCompression = 0;
  KString FOrigin;
  bool FOriginUnique = false;
  bool FOriginKey = false;
  int32_t FOriginPosition = 0;
  int32_t FOldPosition = 0;
  bool FAlterRestartIdentity = false;
  int32_t FLastValue = 0;
  KString FAlterSQL;
};

// A selection of columns (owns none of them); rows read it as a column sequence.
class TKDBSelectedColumns final : public TKDBSelectedConfigObjects, public TKDBRowColumns {
 public:
  explicit TKDBSelectedColumns(TKDBConfig* OwnerConfig);

  int32_t ReadCount() const override { return TKDBSelectedConfigObjects::ReadCount(); }
  // Borrowed; ERangeError outside the selection.
  TKDBColumn* GetColumn(int32_t Index) const override;
  // Whether a column with that id is selected.
  bool ContainsID(int32_t ColumnID) const;
};

// The columns of one table or view, in position order, with the row layout.
//
// Invariants:
// 1. After every change of membership, Assign, Load and Validate, RowOffset of every column and
//    RowsetRowSize describe the list as it is: offsets from 17 in list order, a stored column
//    taking its RowsetSize, a computed one nothing.
// 2. The seven selections hold exactly the columns of the list with their property, in list
//    order; they never hold a column that left the list.
class TKDBColumns : public TKDBCatalogObjects, public TKDBRowLayout {
 public:
  // Both borrowed; either may be null.
  TKDBColumns(TKDBConfig* OwnerConfig, TKDBCatalog* OwnerCatalog);
  ~TKDBColumns() override;

  int32_t ReadCount() const override { return TKDBCatalogObjects::ReadCount(); }
  // Borrowed; ERangeError outside the list.
  TKDBColumn* GetColumn(int32_t Index) const override;
  int32_t ReadRowsetRowSize() const override { return FRowsetRowSize; }

  // Selections of the list's columns, created on first use; borrowed.
  const TKDBSelectedColumns& ReadBlobColumns() const override;
  const TKDBSelectedColumns& ReadRequiredColumns() const { return Selection(FRequiredColumns); }
  const TKDBSelectedColumns& ReadGeneratedColumns() const { return Selection(FGeneratedColumns); }
  const TKDBSelectedColumns& ReadIdentityColumns() const { return Selection(FIdentityColumns); }
  const TKDBSelectedColumns& ReadComputedColumns() const { return Selection(FComputedColumns); }
  const TKDBSelectedColumns& ReadDefaultColumns() const { return Selection(FDefaultColumns); }
  // The stored varying character and bytes columns: the slots whose stored count a row read
  // from disk must have checked.
  const TKDBSelectedColumns& ReadVaryingColumns() const { return Selection(FVaryingColumns); }
  bool ReadHasBlobColumns() const { return HasItems(FBlobColumns); }
  bool ReadHasRequiredColumns() const { return HasItems(FRequiredColumns); }
  bool ReadHasGeneratedColumns() const { return HasItems(FGeneratedColumns); }
  bool ReadHasIdentityColumns() const { return HasItems(FIdentityColumns); }
  bool ReadHasComputedColumns() const { return HasItems(FComputedColumns); }
  bool ReadHasDefaultColumns() const { return HasItems(FDefaultColumns); }

  // The session's tools for expressions of columns outside a catalog; borrowed, not owned.
  TKDBExprParser* ReadParser() const { return FParser; }
  void WriteParser(TKDBExprParser* Value) { FParser = Value; }
  TKDBExprValidater* ReadValidater() const { return FValidater; }
  void WriteValidater(TKDBExprValidater* Value) { FValidater = Value; }
  TKDBExprBuilder* ReadBuilder() const { return FBuilder; }
  void WriteBuilder(TKDBExprBuilder* Value) { FBuilder = Value; }

  // Offsets, row size and the seven selections from the columns as they are. A layout larger
  // than a row can be (corrupt stored sizes) raises error 100.
  void BuildRowLayout();
  // The list's layout as a number never given to another list or layout: it moves on at every
  // layout of the rows (BuildRowLayout, Changed). What a reader made from a list and keeps (the
  // row file's varying slots) holds while the list it reads shows the stamp it was made at.
  uint64_t ReadLayoutStamp() const { return FLayoutStamp; }
  // Every column's ReferencingColumns from the other columns' ReferencedColumns.
  void BuildReferencingColumns();

  KString ReadTypeName() const override;
  // A list of a temporary view names the view by its internal name.
  KString ReadParentName() const override;
  int64_t ReadMemorySize() override;
  void Assign(TKDBConfigObject* FromObject, bool CopyReferences) override;
  void Load(TKDBMemoryStream& Stream) override;
  void Validate() override;
  void Compile() override;
  void Changed() override;
  std::unique_ptr<TKDBConfigObject> CreateObject() override;
  int32_t GetMaximumCount() const override;
  KString GetTableName() override;
  void BuildTable(TKDBInformationTable& TableToUse) override;

 private:
  static bool HasItems(const std::unique_ptr<TKDBSelectedColumns>& Selection) {
    return Selection && Selection->ReadCount() > 0;
  }
  // Inline: row reads and writes ask for these selections once per row; only the first use
  // of each goes out of line to create it.
  TKDBSelectedColumns& Selection(std::unique_ptr<TKDBSelectedColumns>& Slot) const {
    if (!Slot) CreateSelection(Slot);
    return *Slot;
  }
  void CreateSelection(std::unique_ptr<TKDBSelectedColumns>& Slot) const;
  // The row size stops at the largest Integer; RaiseOnOverflow then raises error 100.
  void LayOutRows(bool RaiseOnOverflow);

  mutable std::unique_ptr<TKDBSelectedColumns> FBlobColumns;
  mutable std::unique_ptr<TKDBSelectedColumns> FRequiredColumns;
  mutable std::unique_ptr<TKDBSelectedColumns> FGeneratedColumns;
  mutable std::unique_ptr<TKDBSelectedColumns> FIdentityColumns;
  mutable std::unique_ptr<TKDBSelectedColumns> FComputedColumns;
  mutable std::unique_ptr<TKDBSelectedColumns> FDefaultColumns;
  mutable std::unique_ptr<TKDBSelectedColumns> FVaryingColumns;
  int32_t FRowsetRowSize = RowHeaderSize;
  uint64_t FLayoutStamp;                    // see ReadLayoutStamp
  TKDBExprParser* FParser = nullptr;        // borrowed
  TKDBExprValidater* FValidater = nullptr;  // borrowed
  TKDBExprBuilder* FBuilder = nullptr;      // borrowed
  // The members as the last Changed saw them: a former member may be freed, so it is only ever
  // compared by address.
  std::unordered_set<const TKDBConfigObject*> FFormerMembers;
};

}  // namespace kdb
