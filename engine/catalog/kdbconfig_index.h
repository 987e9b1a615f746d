// Indexes of tables and views: the key (which columns, in which order, with which collation and
// direction), the key size and the smallest index page that holds four keys, the words a text
// index stores, and the index list's choice of an index for a column reference or row value.
//
// Before changing KeySize or RequiredPageSize: index files are laid out with them, a key
// column taking Size + 1 bytes and a text-index key bytes-per-character x word length + 3.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/base/kdbstring_words.h"
#include "engine/catalog/kdbconfig_colpart.h"
#include "engine/catalog/kdbconfig_column.h"
#include "engine/catalog/kdbconfig_root.h"
#include "engine/catalog/kdbconfig_textmodule.h"

namespace kdb {

class TKDBIndex;
class TKDBIndexes;

// Limits of index definitions.
inline constexpr int32_t MaximumIndexes = 512;
// A stored table's index file keeps a 20-byte record per index after its 54-byte header, in a
// header area of 8192 bytes (1024 for a system table): no more indexes than records fit.
inline constexpr int32_t MaximumStoredIndexes = 406;
inline constexpr int32_t MaximumSystemTableIndexes = 48;
inline constexpr int32_t DefaultTextWordLength = 30;
inline constexpr int32_t MinimumTextWordLength = 1;
inline constexpr int32_t MaximumTextWordLength = 1024;

// One key column: a column of the owning table or view, its collation and direction.
//
// Invariant: DefaultCollation holds while the collation is the one taken from the source column
// (with the ignore-case bit in a text index); it follows the column's collation changes until a
// collation is set explicitly.
class TKDBIndexColumn : public TKDBColumnPart {
 public:
  TKDBIndexColumn(TKDBConfig* OwnerConfig, TKDBCatalog* OwnerCatalog);

  int32_t ReadSourceColumnID() const { return FColumnID; }
  // The cached column, else the column with SourceColumnID in the table's columns (error 401
  // when missing). Borrowed.
  TKDBColumn* ReadSourceColumn() const;
  // Caches Value (borrowed); a new column also brings its collation (ignore case in a text
  // index) and DefaultCollation.
  void WriteSourceColumn(TKDBColumn* Value);
  // The source column, or null when it cannot be found. Borrowed.
  TKDBColumn* FindSourceColumn() const { return FindColumn(); }
  int32_t ReadCollation() const { return FCollation; }
  // Taken only for a character or CLOB source column; clears DefaultCollation.
  void WriteCollation(int32_t Value);
  bool ReadDefaultCollation() const { return FDefaultCollation; }
  bool ReadDescending() const { return FDescending; }
  void WriteDescending(bool Value);
  // After ColumnToReset (the source column) changed its type or collation.
  void ResetCollation(TKDBColumn* ColumnToReset);

  [[noreturn]] void RaiseBlobInNonTextIndex() const;
  [[noreturn]] void RaiseNotTextColumn() const;

  // Messages name the key column by its source column, and its table as the parent.
  KString ReadTypeName() const override;
  // Hidden indexes answer for no column.
  void CollectDependency(TKDBConfigObject* ReferencedObject) override;
  void Assign(TKDBConfigObject* FromObject, bool CopyReferences) override;
  bool Compare(TKDBConfigObject* ObjectToCompare, bool CompareID) override;
  void Save(TKDBMemoryStream& Stream, bool CRCOnly) override;
  void Load(TKDBMemoryStream& Stream) override;
  void Validate() override;
  KString GetCreateSQL(bool IncludeDependentObjects, bool DependentObjectsOnly, bool Restricted) override;

 protected:
  TKDBConfigObject* ReadPartOwner() const override;
  // The columns of the table that owns the index list.
  TKDBColumns* ReadPartColumns() const override;
  // The CRC form names the source column instead of its id.
  void SaveColumnReference(TKDBMemoryStream& Stream, bool CRCOnly) override;

 private:
  // The index that owns the key column; null outside one. Borrowed.
  TKDBIndex* OwnerIndex() const;
  bool InTextIndex() const;
  // The column's collation as a key column of this index takes it by default.
  int32_t DefaultCollationOf(const TKDBColumn& Column) const;

  int32_t FCollation = 0;
  bool FDefaultCollation = false;
  bool FDescending = false;
};

// The key columns of one index, in key order, with the key size they make.
class TKDBIndexColumns : public TKDBCatalogObjects {
 public:
  TKDBIndexColumns(TKDBConfig* OwnerConfig, TKDBCatalog* OwnerCatalog);

  // Borrowed; ERangeError outside the list.
  TKDBIndexColumn* GetIndexColumn(int32_t Index) const { return GetAs<TKDBIndexColumn>(Index); }
  int32_t ReadKeySize() const { return FKeySize; }
  // A changed size also recomputes RequiredPageSize.
  void WriteKeySize(int32_t Value);
  int32_t ReadRequiredPageSize() const { return FRequiredPageSize; }
  // KeySize from the key columns (or the word length of a text index), then RequiredPageSize.
  // Key columns whose source column cannot be found count nothing: validation reports them.
  void UpdateKeySize();

  KString ReadTypeName() const override;
  void Assign(TKDBConfigObject* FromObject, bool CopyReferences) override;
  void Load(TKDBMemoryStream& Stream) override;
  void Validate() override;
  std::unique_ptr<TKDBConfigObject> CreateObject() override;
  // The same column may appear twice in a key.
  bool SameName(TKDBConfigObject* Item, TKDBConfigObject* NewObject) override;
  void Changed() override;
  KString GetCreateSQLSeparator() override;
  KString GetTableName() override;
  void BuildTable(TKDBInformationTable& TableToUse) override;

 private:
  TKDBIndex* OwnerIndex() const;

  int32_t FKeySize = 0;
  int32_t FRequiredPageSize = 0;
};

// The page size that holds four keys of KeySize bytes with their entry overhead, rounded up to
// a multiple of 8.
int32_t GetRequiredIndexPageSize(int32_t KeySize);

// An index of a table or view: a plain index (0), the index of a primary key (1), foreign key
// (2) or unique constraint (3), owned by that constraint, or a text index over words (4).
class TKDBIndex : public TKDBCatalogObject {
 public:
  TKDBIndex(TKDBConfig* OwnerConfig, TKDBCatalog* OwnerCatalog);
  ~TKDBIndex() override;
  TKDBIndex(const TKDBIndex&) = delete;
  TKDBIndex& operator=(const TKDBIndex&) = delete;

  int32_t ReadIndexType() const { return FIndexType; }
  void WriteIndexType(int32_t Value);
  // Only the primary key's index holds one row per key (set by Validate); its pages have no
  // row entries.
  bool ReadUniqueKeys() const { return FUniqueKeys; }
  // Owned; lives as long as the index.
  TKDBIndexColumns* ReadIndexColumns() const { return FIndexColumns.get(); }
  int32_t ReadKeySize() const { return FIndexColumns->ReadKeySize(); }
  int32_t ReadRequiredPageSize() const { return FIndexColumns->ReadRequiredPageSize(); }

  int32_t ReadOwnerConstraintID() const { return FOwnerConstraintID; }
  // The constraint that owns a key index (implements TKDBConstraintDefinition); null for plain
  // and text indexes, and for a missing one while the table is a maintenance copy (error 401
  // otherwise). Borrowed.
  TKDBConfigObject* ReadOwnerConstraint();
  void WriteOwnerConstraint(TKDBConfigObject* Value);

  int32_t ReadTextWordLength() const { return FTextWordLength; }
  void WriteTextWordLength(int32_t Value);
  int32_t ReadTextFilterTypeColumnID() const { return FTextFilterTypeColumnID; }
  // Null without a filter type column; error 401 when its id is not in the table. Borrowed.
  TKDBColumn* ReadTextFilterTypeColumn();
  void WriteTextFilterTypeColumn(TKDBColumn* Value);
  int32_t ReadWordGeneratorID() const { return FWordGeneratorID; }
  const KString& ReadWordGeneratorName() const { return FWordGeneratorName; }
  // The generator named (catalogs from 2.03) or numbered (older catalogs), else the
  // configuration's default one; null without a configuration. Borrowed.
  TKDBWordGenerator* ReadWordGenerator();
  void WriteWordGenerator(TKDBWordGenerator* Value);

  bool ReadAltered() const { return FAltered; }
  void WriteAltered(bool Value) { FAltered = Value; }
  TKDBAlterStates ReadAlterState() const { return FAlterState; }
  void WriteAlterState(TKDBAlterStates Value) { FAlterState = Value; }
  bool ReadRequiresRebuild() const { return FRequiresRebuild; }
  void WriteRequiresRebuild(bool Value) { FRequiresRebuild = Value; }
  // A hidden index named "__OrderBy", "__Distinct" or "__GroupBy": one of a query result's.
  bool ReadResultSetIndex() const;

  // FilteredText := TextToFilter filtered by the configuration's first filter for FilterType
  // (without regard to case), or unchanged when there is none.
  void FilterText(const KString& FilterType, const KString& TextToFilter, KString& FilteredText);
  // The sorted, duplicate-free words of Value under key column 0's collation, each cut to the
  // word length. SearchWords keeps wildcard words as patterns. The caller owns the list.
  std::unique_ptr<TKDBWordList> BuildWordList(const KString& Value, bool SearchWords);
  // Every key column's ResetCollation.
  void ResetCollation(TKDBColumn* Column);
  // Called on the new definition with the old one.
  TKDBAlterStates GetAlterState(TKDBIndex* OldIndex);
  // "INDEX" or "TEXT INDEX", name, table and key columns; with IncludeOptions the description
  // and the text-index options.
  KString GetDefinitionSQL(bool IncludeOptions);

  [[noreturn]] void RaiseWordSizeBelowMinimum() const;
  [[noreturn]] void RaiseWordSizeAboveMaximum() const;
  [[noreturn]] void RaiseFilterTypeColumnNotChar() const;

  int32_t ReadConfigCharacterSet() const override;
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
  void ReferencedObjectDropped(TKDBConfigObject* ReferencedObject) override;
  // Only an index without owner constraint joins a selection.
  void AddToSelection(TKDBSelectedConfigObjects* Selection) override;
  void BuildDifferenceSQL(int32_t Mode, TKDBConfigObject* OtherObject, char16_t StatementTerminator) override;
  int64_t ReadMemorySize() override;
  int64_t ReadMemoryCount() override;
  void Reset() override;
  void Assign(TKDBConfigObject* FromObject, bool CopyReferences) override;
  bool Compare(TKDBConfigObject* ObjectToCompare, bool CompareID) override;
  void Save(TKDBMemoryStream& Stream, bool CRCOnly) override;
  void Load(TKDBMemoryStream& Stream) override;
  void Validate() override;
  // An index owned by a constraint is the constraint's: error 200.
  void CheckSystemObject() const override;
  KString GetCreateSQL(bool IncludeDependentObjects, bool DependentObjectsOnly, bool Restricted) override;
  KString GetAlterSQL() override;
  KString GetDropSQL(bool IncludeDependentObjects, bool DependentObjectsOnly) override;

 private:
  // The index list that owns the index; null outside one. Borrowed.
  TKDBIndexes* OwnerList() const;
  Currency StoredVersion() const;
  bool NamesGeneratorByName() const;
  // The collation words are compared and extracted with: key column 0's.
  int32_t WordCollation() const;
  KString QuotedTableName() const;

  int32_t FIndexType = IndexTypeIndex;
  bool FUniqueKeys = false;
  std::unique_ptr<TKDBIndexColumns> FIndexColumns;
  TKDBConfigObject* FOwnerConstraint = nullptr;  // borrowed cache
  int32_t FOwnerConstraintID = 0;
  int32_t FTextWordLength = DefaultTextWordLength;
  int32_t FTextFilterTypeColumnID = 0;
  TKDBColumn* FTextFilterTypeColumn = nullptr;  // borrowed cache
  int32_t FWordGeneratorID = 0;
  KString FWordGeneratorName;
  TKDBWordGenerator* FWordGenerator = nullptr;  // borrowed cache
  bool FAltered = false;
  TKDBAlterStates FAlterState;
  bool FRequiresRebuild = false;
  KString FAlterSQL;
};

// The indexes of one table or view, in list order.
class TKDBIndexes : public TKDBCatalogObjects {
 public:
  TKDBIndexes(TKDBConfig* OwnerConfig, TKDBCatalog* OwnerCatalog);

  // Borrowed; ERangeError outside the list.
  TKDBIndex* GetIndex(int32_t Index) const { return GetAs<TKDBIndex>(Index); }
  // The columns of the owning table or view; null for a list outside a table. Borrowed.
  TKDBColumns* GetColumns() const;
  // The position of the non-text index with the smallest key that serves a column reference,
  // or every element of a row value, in order; -1 when none.
  int32_t GetIndexNumberForToken(TKDBExprToken* Token);
  // The position of the first text index over the referenced column(s); -1 when none.
  int32_t GetTextIndexNumberForToken(TKDBExprToken* Token);
  // The position of the first index of that kind; -1 when none.
  int32_t GetIndexNumberForType(int32_t IndexType) const;

  KString ReadTypeName() const override;
  std::unique_ptr<TKDBConfigObject> CreateObject() override;
  int32_t GetMaximumCount() const override;
  KString GetTableName() override;
  void BuildTable(TKDBInformationTable& TableToUse) override;
};

}  // namespace kdb
