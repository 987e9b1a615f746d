// The column and index lists a cursor keeps: its own copy of its table's columns and indexes
// (which the concrete cursor fills when it opens), the columns it shows (cursor columns, each
// over a table column), selections of either, the key columns of its active index that its
// bookmarks carry, and value lists typed after cursor columns for searches.
//
// Columns are found by id and names without regard to case; a missing one is error 401
// "The %s %s does not exist". Every list here lives as long as its cursor (or passes whole to
// a later cursor over the same table, see TKDBCursor::TDefinition); selections borrow their
// items from the cursor's lists.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/base/kdbcommon_stream.h"
#include "engine/base/kdbrow_columns.h"
#include "engine/base/kdbvalue.h"

namespace kdb {

class TKDBCursor;
class TKDBCursorColumns;
class TKDBCursorTableColumns;
class TKDBMappedCursorColumns;

// Error 401 of a list lookup: "The <Kind> <Name> does not exist".
[[noreturn]] void RaiseObjectNotFound(const KString& Kind, const KString& Name);

// A selection of table columns; it owns none of them.
class TKDBMappedColumns : public TKDBBaseObject, public TKDBRowColumns {
 public:
  int32_t ReadCount() const override { return static_cast<int32_t>(FItems.size()); }
  const TKDBRowColumn* GetColumn(int32_t Index) const override;
  // Column is borrowed and must outlive its place in the selection.
  void Add(const TKDBRowColumn* Column) { FItems.push_back(Column); }
  void Clear() { FItems.clear(); }
  // The source column of each selected cursor column, in order.
  void Assign(const TKDBMappedCursorColumns& FromColumns);

 private:
  std::vector<const TKDBRowColumn*> FItems;
};

// One column of the cursor's copy of its table's columns.
class TKDBCursorTableColumn : public TKDBBaseObject, public TKDBRowColumn {
 public:
  explicit TKDBCursorTableColumn(TKDBCursorTableColumns& Owner) : FOwner(Owner) {}

  int32_t ReadID() const override { return FID; }
  void WriteID(int32_t Value) { FID = Value; }
  KString ReadName() const override { return FName; }
  void WriteName(const KString& Value) { FName = Value; }
  KString ReadDescription() const override { return FDescription; }
  void WriteDescription(const KString& Value) { FDescription = Value; }
  const KString& ReadOrigin() const override { return FOrigin; }
  void WriteOrigin(const KString& Value) { FOrigin = Value; }
  // Whether the stored column the origin leads to is in its table's primary key, or in a unique
  // constraint of it (set by whoever sets the origin; false otherwise).
  bool ReadOriginKey() const { return FOriginKey; }
  bool ReadOriginUnique() const { return FOriginUnique; }
  void WriteOriginConstraintInfo(bool OriginKey, bool OriginUnique) {
    FOriginKey = OriginKey;
    FOriginUnique = OriginUnique;
  }
  int32_t ReadPosition() const override { return FPosition; }
  int32_t ReadRowOffset() const override { return FRowOffset; }
  int32_t ReadDataType() const override { return FDataType; }
  int32_t ReadSubType() const override { return FSubType; }
  int32_t ReadLength() const override { return FLength; }
  int32_t ReadSize() const override { return FSize; }
  int32_t ReadScale() const override { return FScale; }
  int32_t ReadCollation() const override { return FCollation; }
  void WriteCollation(int32_t Value) { FCollation = Value; }
  bool ReadHidden() const override { return FHidden; }
  void WriteHidden(bool Value) { FHidden = Value; }
  bool ReadReadOnly() const override { return FReadOnly; }
  void WriteReadOnly(bool Value) { FReadOnly = Value; }
  bool ReadComputed() const override { return FComputed; }
  bool ReadGenerated() const override { return FGenerated; }
  void WriteGenerated(bool Value) { FGenerated = Value; }
  int32_t ReadBlobCompression() const override { return FBlobCompression; }
  void WriteBlobCompression(int32_t Value) { FBlobCompression = Value; }
  TKDBExprToken* ReadComputeTokens() const override { return FComputeTokens; }
  const TKDBRowColumns* ReadReferencingColumns() const override;

  // Type attributes by the data-type rules, with the row form's 2-byte count for varying text and
  // bytes; the owning list lays the row out again.
  void Define(int32_t DataType, int32_t SubType, int32_t Length, int32_t Scale);
  // A computed column has no slot; Tokens is borrowed and must outlive the column. The list
  // lays the row out again.
  void WriteComputed(bool Value, TKDBExprToken* Tokens);
  // Marks the column at ReferencingPosition of the same list as computed or generated over
  // this one.
  void AddReferencingColumn(int32_t ReferencingPosition);

 private:
  friend class TKDBCursorTableColumns;

  TKDBCursorTableColumns& FOwner;
  int32_t FID = 0;
  KString FName;
  KString FDescription;
  KString FOrigin;
  bool FOriginKey = false;
  bool FOriginUnique = false;
  int32_t FPosition = 0;
  int32_t FRowOffset = 0;
  int32_t FDataType = 0;
  int32_t FSubType = 0;
  int32_t FLength = 0;
  int32_t FSize = 0;
  int32_t FScale = 0;
  int32_t FCollation = 0;
  bool FHidden = false;
  bool FReadOnly = false;
  bool FComputed = false;
  bool FGenerated = false;
  int32_t FBlobCompression = 0;
  TKDBExprToken* FComputeTokens = nullptr;  // borrowed
  std::vector<int32_t> FReferencingPositions;
  TKDBMappedColumns FReferencing;  // built from the positions by the list's layout
};

// The cursor's copy of its table's columns, in position order (position 0 the row identifier
// of a base table), with the row layout: offsets from 17 in list order, a stored column taking
// Size + 1 bytes (9 for large objects), a computed one none.
class TKDBCursorTableColumns : public TKDBBaseObject, public TKDBRowLayout {
 public:
  // Character set of text sizes for columns defined here (0 ANSI, 1 Unicode).
  explicit TKDBCursorTableColumns(int32_t CharacterSetToUse) : FCharacterSet(CharacterSetToUse) {}

  int32_t ReadCharacterSet() const { return FCharacterSet; }
  int32_t ReadCount() const override { return static_cast<int32_t>(FItems.size()); }
  const TKDBRowColumn* GetColumn(int32_t Index) const override { return GetTableColumn(Index); }
  // Borrowed; Index in 0..Count-1.
  TKDBCursorTableColumn* GetTableColumn(int32_t Index) const;
  int32_t ReadRowsetRowSize() const override { return FRowsetRowSize; }
  const TKDBRowColumns& ReadBlobColumns() const override { return FBlobColumns; }

  // A new last column of the given type with id Count + 1; the row is laid out again.
  TKDBCursorTableColumn& AddColumn(const KString& Name, int32_t DataType, int32_t SubType = 0,
                                   int32_t Length = 0, int32_t Scale = 0);
  void Clear();
  // A copy of another column list: every column with its attributes, offsets and referencing
  // columns (mapped by position), and its row size. Computed columns keep borrowing the
  // source's expression trees, so the source must outlive this copy.
  void Assign(const TKDBRowLayout& FromColumns);
  // Offsets, row size and the selection of large objects from the columns as they are now.
  void BuildRowLayout();
  // Null, or error 401 with RaiseException.
  TKDBCursorTableColumn* FindByID(int32_t SearchID, bool RaiseException) const;
  TKDBCursorTableColumn* FindByName(const KString& SearchName, bool RaiseException) const;

 private:
  friend class TKDBCursorTableColumn;
  void MapReferencingColumns();

  int32_t FCharacterSet;
  std::vector<std::unique_ptr<TKDBCursorTableColumn>> FItems;
  int32_t FRowsetRowSize = RowHeaderSize;
  TKDBMappedColumns FBlobColumns;
};

// One key column of an index of the cursor: the table column it orders by (resolved by id in
// the cursor's column list and cached), its collation and direction.
class TKDBCursorIndexColumn : public TKDBBaseObject {
 public:
  explicit TKDBCursorIndexColumn(const TKDBCursorTableColumns& Columns) : FColumns(Columns) {}

  int32_t ReadSourceColumnID() const { return FSourceColumnID; }
  // Borrowed from the cursor's column list; error 401 when the id is not there.
  TKDBCursorTableColumn* ReadSourceColumn() const;
  void WriteSourceColumn(TKDBCursorTableColumn* Value);
  int32_t ReadCollation() const { return FCollation; }
  void WriteCollation(int32_t Value) { FCollation = Value; }
  bool ReadDefaultCollation() const { return FDefaultCollation; }
  void WriteDefaultCollation(bool Value) { FDefaultCollation = Value; }
  bool ReadDescending() const { return FDescending; }
  void WriteDescending(bool Value) { FDescending = Value; }

  // Source column id, collation, default-collation flag and direction.
  virtual void Assign(const TKDBCursorIndexColumn& FromColumn);

 protected:
  void CacheSourceColumn(TKDBCursorTableColumn* Value) const { FSourceColumn = Value; }

 private:
  const TKDBCursorTableColumns& FColumns;
  int32_t FSourceColumnID = 0;
  mutable TKDBCursorTableColumn* FSourceColumn = nullptr;  // borrowed cache
  int32_t FCollation = 0;
  bool FDefaultCollation = true;
  bool FDescending = false;
};

// The key columns of one index, in key order; owns them.
class TKDBCursorIndexColumns : public TKDBBaseObject {
 public:
  explicit TKDBCursorIndexColumns(const TKDBCursorTableColumns& Columns) : FColumns(Columns) {}

  const TKDBCursorTableColumns& ReadColumns() const { return FColumns; }
  int32_t ReadCount() const { return static_cast<int32_t>(FItems.size()); }
  // Borrowed; Index in 0..Count-1.
  TKDBCursorIndexColumn* GetIndexColumn(int32_t Index) const;
  // A new last key column over SourceColumn (borrowed from the same column list).
  TKDBCursorIndexColumn& Add(TKDBCursorTableColumn* SourceColumn, int32_t Collation = 0,
                             bool Descending = false);
  void Clear() { FItems.clear(); }
  // A copy of every key column of another list.
  void Assign(const TKDBCursorIndexColumns& FromColumns);

 protected:
  virtual std::unique_ptr<TKDBCursorIndexColumn> CreateIndexColumn();

 private:
  const TKDBCursorTableColumns& FColumns;
  std::vector<std::unique_ptr<TKDBCursorIndexColumn>> FItems;
};

// A key column of the active index as a bookmark carries it; assigned from an index column it
// also takes that column's resolved source column.
class TKDBBookmarkColumn : public TKDBCursorIndexColumn {
 public:
  using TKDBCursorIndexColumn::TKDBCursorIndexColumn;
  void Assign(const TKDBCursorIndexColumn& FromColumn) override;
};

// The columns of the cursor's bookmarks: a copy of the active index's key columns.
class TKDBBookmarkColumns : public TKDBCursorIndexColumns {
 public:
  using TKDBCursorIndexColumns::TKDBCursorIndexColumns;

 protected:
  std::unique_ptr<TKDBCursorIndexColumn> CreateIndexColumn() override;
};

// One index of the cursor's table.
class TKDBCursorIndex : public TKDBBaseObject {
 public:
  // Index types.
  static constexpr int32_t IndexTypeIndex = 0;
  static constexpr int32_t IndexTypePrimaryKey = 1;
  static constexpr int32_t IndexTypeForeignKey = 2;
  static constexpr int32_t IndexTypeUnique = 3;
  static constexpr int32_t IndexTypeText = 4;

  TKDBCursorIndex(const TKDBCursorTableColumns& Columns, const KString& Name, int32_t IndexType,
                  int32_t Position)
      : FName(Name), FIndexType(IndexType), FPosition(Position), FIndexColumns(Columns) {}

  const KString& ReadName() const { return FName; }
  int32_t ReadIndexType() const { return FIndexType; }
  int32_t ReadPosition() const { return FPosition; }
  TKDBCursorIndexColumns& ReadIndexColumns() { return FIndexColumns; }
  const TKDBCursorIndexColumns& ReadIndexColumns() const { return FIndexColumns; }

 private:
  KString FName;
  int32_t FIndexType;
  int32_t FPosition;
  TKDBCursorIndexColumns FIndexColumns;
};

// The cursor's copy of its table's indexes, in position order; key columns resolve in the
// cursor's column list.
class TKDBCursorIndexes : public TKDBBaseObject {
 public:
  TKDBCursorIndexes(TKDBCursor& Cursor, const TKDBCursorTableColumns& Columns)
      : FCursor(&Cursor), FColumns(Columns) {}

  TKDBCursor& ReadCursor() const { return *FCursor; }
  // The list now belongs to Cursor (with the column list it resolves in).
  void Rebind(TKDBCursor& Cursor) { FCursor = &Cursor; }
  int32_t ReadCount() const { return static_cast<int32_t>(FItems.size()); }
  // Borrowed; Index in 0..Count-1.
  TKDBCursorIndex* GetIndex(int32_t Index) const;
  // Position of the first index of IndexType, -1 when there is none.
  int32_t GetIndexNumberForType(int32_t IndexType) const;
  // Null, or error 401 ("index") with RaiseException.
  TKDBCursorIndex* FindByName(const KString& SearchName, bool RaiseException) const;
  // A new last index without key columns.
  TKDBCursorIndex& Add(const KString& Name, int32_t IndexType);
  void Clear() { FItems.clear(); }

 private:
  TKDBCursor* FCursor;  // borrowed: the owner
  const TKDBCursorTableColumns& FColumns;
  std::vector<std::unique_ptr<TKDBCursorIndex>> FItems;
};

// A column the cursor shows: name, description and flags of its own over one table column (its
// source, resolved by id in the cursor's column list on first use and cached).
class TKDBCursorColumn : public TKDBBaseObject {
 public:
  explicit TKDBCursorColumn(TKDBCursorColumns& Owner) : FOwner(Owner) {}

  int32_t ReadID() const { return FID; }
  void WriteID(int32_t Value) { FID = Value; }
  const KString& ReadName() const { return FName; }
  void WriteName(const KString& Value) { FName = Value; }
  const KString& ReadDescription() const { return FDescription; }
  void WriteDescription(const KString& Value) { FDescription = Value; }
  bool ReadHidden() const { return FHidden; }
  void WriteHidden(bool Value) { FHidden = Value; }
  bool ReadReadOnly() const { return FReadOnly; }
  void WriteReadOnly(bool Value) { FReadOnly = Value; }
  int32_t ReadPosition() const { return FPosition; }
  void WritePosition(int32_t Value) { FPosition = Value; }
  int32_t ReadSourceColumnID() const { return FSourceColumnID; }
  // Borrowed from the cursor's column list; error 401 when the id is not there.
  TKDBCursorTableColumn* ReadSourceColumn() const;
  // Caches Value and takes its id.
  void WriteSourceColumn(TKDBCursorTableColumn* Value);
  // Forgets the cached source column.
  void ClearDependencies() { FSourceColumn = nullptr; }

  // Position, id, name, description, flags and source column id.
  virtual void Assign(const TKDBCursorColumn& FromColumn, bool CopyReferences);
  // Ids (with CompareID), names without regard to case, descriptions exactly, source ids.
  virtual bool Compare(const TKDBCursorColumn& ColumnToCompare, bool CompareID) const;
  // Full form: id, name, description, hidden, read-only; CRC form: name, hidden. Then the
  // source column id.
  virtual void Save(TKDBMemoryStream& Stream, bool CRCOnly) const;
  virtual void Load(TKDBMemoryStream& Stream);

 private:
  TKDBCursorColumns& FOwner;
  int32_t FID = 0;
  KString FName;
  KString FDescription;
  bool FHidden = false;
  bool FReadOnly = false;
  int32_t FPosition = 0;
  int32_t FSourceColumnID = 0;
  mutable TKDBCursorTableColumn* FSourceColumn = nullptr;  // borrowed cache
};

// The columns a cursor shows, in order; owns them. Messages call them "column".
class TKDBCursorColumns : public TKDBBaseObject {
 public:
  explicit TKDBCursorColumns(TKDBCursor& Cursor) : TKDBCursorColumns(Cursor, true) {}
  ~TKDBCursorColumns() override;

  TKDBCursor& ReadCursor() const { return *FCursor; }
  // The list now shows Cursor's columns (an owning list moved whole to another cursor with
  // the column list its columns come from).
  void Rebind(TKDBCursor& Cursor) { FCursor = &Cursor; }
  bool ReadOwnsObjects() const { return FOwnsObjects; }
  int32_t ReadCount() const { return static_cast<int32_t>(FItems.size()); }
  // Borrowed; Index in 0..Count-1.
  TKDBCursorColumn* GetCursorColumn(int32_t Index) const;
  // A new cursor column of this list, not yet added; the caller owns it.
  std::unique_ptr<TKDBCursorColumn> CreateObject() { return std::make_unique<TKDBCursorColumn>(*this); }
  // Takes Column (an owning list owns it from now on and gives it its position).
  void Add(TKDBCursorColumn* Column);
  void Clear();
  // Null, or error 401 ("column") with RaiseException.
  TKDBCursorColumn* FindByName(const KString& SearchName, bool RaiseException) const;
  // Integer count, then each column.
  virtual void Save(TKDBMemoryStream& Stream, bool CRCOnly) const;
  virtual void Load(TKDBMemoryStream& Stream);

 protected:
  TKDBCursorColumns(TKDBCursor& Cursor, bool OwnsObjects) : FCursor(&Cursor), FOwnsObjects(OwnsObjects) {}

 private:
  TKDBCursor* FCursor;  // borrowed: the owner
  bool FOwnsObjects;
  std::vector<TKDBCursorColumn*> FItems;  // owned when FOwnsObjects
};

// A selection of a cursor's columns; owns none of them.
class TKDBMappedCursorColumns : public TKDBCursorColumns {
 public:
  explicit TKDBMappedCursorColumns(TKDBCursor& Cursor) : TKDBCursorColumns(Cursor, false) {}

  // Integer count, then the Integer position of each selected column.
  void Save(TKDBMemoryStream& Stream, bool CRCOnly) const override;
  // The cursor's columns at the positions read; a position the cursor does not have raises
  // EKDBStreamError and leaves the selection empty.
  void Load(TKDBMemoryStream& Stream) override;
};

// Search and locate values: one contained value per cursor column, typed after its source
// column; all null at first.
class TKDBContainedCursorColumnValues : public TKDBValues {
 public:
  explicit TKDBContainedCursorColumnValues(const TKDBCursorColumns& OwnerCursorColumns);

  const TKDBCursorColumns& ReadCursorColumns() const { return FCursorColumns; }

 private:
  const TKDBCursorColumns& FCursorColumns;
};

}  // namespace kdb
