// The cursor's column and index lists: its copy of the table's columns with their row layout,
// its indexes and their key columns, the bookmark columns, the columns it shows and their
// stream forms, and the search values typed after them.
#include "engine/base/kdbcursor_columns.h"

#include <algorithm>

#include "engine/base/kdbcursor.h"
#include "engine/base/kdberror.h"
#include "engine/base/kdbstring.h"
#include "engine/base/kdbtypefunc.h"

namespace kdb {

namespace {
// Error code of a list lookup that finds nothing.
constexpr int32_t kNotFoundCode = 401;
}  // namespace

// Callers pass the kind as a plain word, so FindByName(u"Total", true) ends in "The column Total
// does not exist". It does not return, which is why the lookups need no branch after calling it.
void RaiseObjectNotFound(const KString& Kind, const KString& Name) {
  throw EKDBException(kNotFoundCode, FormatText(u"The %s %s does not exist", {Kind, Name}));
}

// ---- Selections of table columns --------------------------------------------------------------

const TKDBRowColumn* TKDBMappedColumns::GetColumn(int32_t Index) const {
  // A bad index is a caller's mistake and raises EListError, not the 401 of a failed lookup. With
  // an empty selection even index 0 raises.
  if (Index < 0 || Index >= ReadCount()) throw EListError(u"Column selection index out of bounds");
  return FItems[static_cast<size_t>(Index)];
}

// Resolving a source column can raise error 401 midway, and the selection then holds only the
// columns before it. Two cursor columns over the same table column give that column twice.
void TKDBMappedColumns::Assign(const TKDBMappedCursorColumns& FromColumns) {
  Clear();
  for (int32_t index = 0; index < FromColumns.ReadCount(); ++index)
    Add(FromColumns.GetCursorColumn(index)->ReadSourceColumn());
}

// ---- The cursor's copy of its table's columns -------------------------------------------------

const TKDBRowColumns* TKDBCursorTableColumn::ReadReferencingColumns() const {
  // An empty selection is reported as null, so callers such as Assign need to test only the
  // pointer before walking it.
  return FReferencing.ReadCount() > 0 ? &FReferencing : nullptr;
}

// Clears the old type attributes, then lets the data type fill in its defaults before the subtype,
// length and scale refine them. Each later step reads the FDataType and FSubType left by the
// earlier ones, so the order matters.
void TKDBCursorTableColumn::Define(int32_t DataType, int32_t SubType, int32_t Length, int32_t Scale) {
  int32_t characterSet = FOwner.ReadCharacterSet();
  FDataType = 0;
  FSubType = 0;
  FLength = 0;
  FSize = 0;
  FScale = 0;
  ApplyDataType(characterSet, DataType, FDataType, FSubType, FLength, FSize, FScale, FCollation);
  ApplySubType(characterSet, FDataType, SubType, FSubType, FLength, FSize, FScale, FCollation);
  // Length 0 means "not given" and keeps the length and size that the type and subtype steps
  // produced.
  if (Length != 0) ApplyLength(characterSet, FDataType, FSubType, Length, FLength, FSize, true);
  ApplyScale(FDataType, FSubType, Scale, FScale);
  // A new FSize moves every column after this one, so the whole list is laid out again.
  FOwner.BuildRowLayout();
}

// Tokens is ignored when Value is false, so a stored column never keeps an expression. Turning the
// flag on or off removes or adds the column's bytes and shifts the columns behind it.
void TKDBCursorTableColumn::WriteComputed(bool Value, TKDBExprToken* Tokens) {
  FComputed = Value;
  FComputeTokens = Value ? Tokens : nullptr;
  FOwner.BuildRowLayout();
}

// The position is kept even if no column stands there yet, but it is resolved only when the
// references are next mapped. AddColumn does not do that, so add the referencing column to the
// list first.
void TKDBCursorTableColumn::AddReferencingColumn(int32_t ReferencingPosition) {
  FReferencingPositions.push_back(ReferencingPosition);
  FOwner.MapReferencingColumns();
}

TKDBCursorTableColumn* TKDBCursorTableColumns::GetTableColumn(int32_t Index) const {
  if (Index < 0 || Index >= ReadCount()) throw EListError(u"Column list index out of bounds");
  return FItems[static_cast<size_t>(Index)].get();
}

// The id and position are taken before the column joins the list: the first column gets id 1 and
// position 0. The returned reference stays good while more columns are added, because the vector
// moves only the pointers to the columns.
TKDBCursorTableColumn& TKDBCursorTableColumns::AddColumn(const KString& Name, int32_t DataType,
                                                         int32_t SubType, int32_t Length, int32_t Scale) {
  auto column = std::make_unique<TKDBCursorTableColumn>(*this);
  TKDBCursorTableColumn& added = *column;
  added.FID = ReadCount() + 1;
  added.FName = Name;
  added.FPosition = ReadCount();
  FItems.push_back(std::move(column));
  // Define lays out the owner's list, so the column must already be in it; otherwise it would get
  // no offset and the row size would leave it out.
  added.Define(DataType, SubType, Length, Scale);
  return added;
}

// The layout pass is needed even with no columns left: it empties the large-object selection,
// which still points at the destroyed columns, and sets the row size back to the bare header.
void TKDBCursorTableColumns::Clear() {
  FItems.clear();
  BuildRowLayout();
}

void TKDBCursorTableColumns::Assign(const TKDBRowLayout& FromColumns) {
  // Copying a list onto itself would destroy the source in the next step.
  if (&FromColumns == this) return;
  FItems.clear();
  for (int32_t index = 0; index < FromColumns.ReadCount(); ++index) {
    const TKDBRowColumn& from = *FromColumns.GetColumn(index);
    auto column = std::make_unique<TKDBCursorTableColumn>(*this);
    column->FID = from.ReadID();
    column->FName = from.ReadName();
    column->FDescription = from.ReadDescription();
    column->FOrigin = from.ReadOrigin();
    // The position is the place in this list, so that it always matches the index GetTableColumn
    // takes.
    column->FPosition = index;
    column->FRowOffset = from.ReadRowOffset();
    column->FDataType = from.ReadDataType();
    column->FSubType = from.ReadSubType();
    column->FLength = from.ReadLength();
    column->FSize = from.ReadSize();
    column->FScale = from.ReadScale();
    column->FCollation = from.ReadCollation();
    column->FHidden = from.ReadHidden();
    column->FReadOnly = from.ReadReadOnly();
    column->FComputed = from.ReadComputed();
    column->FGenerated = from.ReadGenerated();
    column->FBlobCompression = from.ReadBlobCompression();
    column->FComputeTokens = from.ReadComputeTokens();
    // References are carried over as positions, because the source's pointers lead to columns of
    // the other list.
    if (const TKDBRowColumns* referencing = from.ReadReferencingColumns())
      for (int32_t item = 0; item < referencing->ReadCount(); ++item)
        column->FReferencingPositions.push_back(referencing->GetColumn(item)->ReadPosition());
    FItems.push_back(std::move(column));
  }
  // The source's offsets and row size are kept as they are: they describe rows already stored.
  FRowsetRowSize = FromColumns.ReadRowsetRowSize();
  // The large-object selection is filled by hand here, since BuildRowLayout would also replace the
  // copied offsets.
  FBlobColumns.Clear();
  for (const auto& column : FItems)
    if (column->FDataType == DataTypeLargeObject) FBlobColumns.Add(column.get());
  // Mapping waits until all columns exist, as a column may be referenced by one that stands later
  // in the list.
  MapReferencingColumns();
}

// Walks the columns with FRowsetRowSize as the running offset. Stored sizes 4, a computed column,
// a large object and size 2 get offsets 17, 22, 22 and 31, and the row size ends at 34. Rows
// already stored are not converted, so they no longer fit if the offsets change.
void TKDBCursorTableColumns::BuildRowLayout() {
  FRowsetRowSize = RowHeaderSize;
  FBlobColumns.Clear();
  for (const auto& column : FItems) {
    column->FRowOffset = FRowsetRowSize;
    // This comes before the computed test, so computed large objects are in the selection too,
    // although they have no slot in the row.
    if (column->FDataType == DataTypeLargeObject) FBlobColumns.Add(column.get());
    // A computed column has just been given the offset of the next stored one; that offset does
    // not mark any bytes of its own.
    if (column->FComputed) continue;
    FRowsetRowSize += column->FDataType == DataTypeLargeObject ? 1 + BlobSlotFieldSize : column->FSize + 1;
  }
}

// Rebuilds every selection from the stored positions, so it can be run repeatedly without adding a
// reference twice. Positions outside the list are skipped silently and stay stored for a later
// run.
void TKDBCursorTableColumns::MapReferencingColumns() {
  for (const auto& column : FItems) {
    column->FReferencing.Clear();
    for (int32_t position : column->FReferencingPositions)
      if (position >= 0 && position < ReadCount())
        column->FReferencing.Add(FItems[static_cast<size_t>(position)].get());
  }
}

// Searches in list order, so the first column wins if an id occurs twice. Null comes back only
// when RaiseException is false.
TKDBCursorTableColumn* TKDBCursorTableColumns::FindByID(int32_t SearchID, bool RaiseException) const {
  for (const auto& column : FItems)
    if (column->FID == SearchID) return column.get();
  if (RaiseException) RaiseObjectNotFound(u"column", IntToKStr(SearchID));
  return nullptr;
}

TKDBCursorTableColumn* TKDBCursorTableColumns::FindByName(const KString& SearchName,
                                                          bool RaiseException) const {
  for (const auto& column : FItems)
    if (EqualsIgnoreCase(column->FName, SearchName)) return column.get();
  if (RaiseException) RaiseObjectNotFound(u"column", SearchName);
  return nullptr;
}

// ---- Index columns and bookmark columns -------------------------------------------------------

TKDBCursorTableColumn* TKDBCursorIndexColumn::ReadSourceColumn() const {
  // The id is looked up once and the pointer kept. It must not be used after the column list has
  // been cleared or assigned again, since those destroy the columns it points to.
  if (FSourceColumn == nullptr) FSourceColumn = FColumns.FindByID(FSourceColumnID, true);
  return FSourceColumn;
}

// Null stores id 0 and empties the cache, so the next ReadSourceColumn searches for id 0.
// AddColumn gives ids from 1, so that search normally ends in error 401.
void TKDBCursorIndexColumn::WriteSourceColumn(TKDBCursorTableColumn* Value) {
  FSourceColumn = Value;
  FSourceColumnID = Value != nullptr ? Value->ReadID() : 0;
}

void TKDBCursorIndexColumn::Assign(const TKDBCursorIndexColumn& FromColumn) {
  if (&FromColumn == this) return;
  FSourceColumnID = FromColumn.FSourceColumnID;
  // The other column may resolve in a different column list, so only the id is taken and looked up
  // again in this one.
  FSourceColumn = nullptr;
  FCollation = FromColumn.FCollation;
  FDefaultCollation = FromColumn.FDefaultCollation;
  FDescending = FromColumn.FDescending;
}

void TKDBBookmarkColumn::Assign(const TKDBCursorIndexColumn& FromColumn) {
  TKDBCursorIndexColumn::Assign(FromColumn);
  // This must follow the base Assign, which empties the cache. The source is resolved here and not
  // on first use, so a missing column raises error 401 while the bookmark columns are being
  // copied.
  CacheSourceColumn(FromColumn.ReadSourceColumn());
}

TKDBCursorIndexColumn* TKDBCursorIndexColumns::GetIndexColumn(int32_t Index) const {
  if (Index < 0 || Index >= ReadCount()) throw EListError(u"Index column list index out of bounds");
  return FItems[static_cast<size_t>(Index)].get();
}

// Add and Assign create their items through this virtual method, so a derived list gets its own
// column type without repeating either of them.
std::unique_ptr<TKDBCursorIndexColumn> TKDBCursorIndexColumns::CreateIndexColumn() {
  return std::make_unique<TKDBCursorIndexColumn>(FColumns);
}

// With this type in the list, the inherited list Assign reaches TKDBBookmarkColumn::Assign for
// each item and so also takes over the resolved source columns.
std::unique_ptr<TKDBCursorIndexColumn> TKDBBookmarkColumns::CreateIndexColumn() {
  return std::make_unique<TKDBBookmarkColumn>(ReadColumns());
}

// The default-collation flag is not set from Collation; it stays true until the caller writes it
// on the returned column.
TKDBCursorIndexColumn& TKDBCursorIndexColumns::Add(TKDBCursorTableColumn* SourceColumn, int32_t Collation,
                                                   bool Descending) {
  std::unique_ptr<TKDBCursorIndexColumn> column = CreateIndexColumn();
  column->WriteSourceColumn(SourceColumn);
  column->WriteCollation(Collation);
  column->WriteDescending(Descending);
  FItems.push_back(std::move(column));
  return *FItems.back();
}

void TKDBCursorIndexColumns::Assign(const TKDBCursorIndexColumns& FromColumns) {
  // Without this test the clear below would destroy the key columns about to be copied.
  if (&FromColumns == this) return;
  FItems.clear();
  for (int32_t index = 0; index < FromColumns.ReadCount(); ++index) {
    std::unique_ptr<TKDBCursorIndexColumn> column = CreateIndexColumn();
    column->Assign(*FromColumns.GetIndexColumn(index));
    FItems.push_back(std::move(column));
  }
}

// ---- Indexes ----------------------------------------------------------------------------------

TKDBCursorIndex* TKDBCursorIndexes::GetIndex(int32_t Index) const {
  if (Index < 0 || Index >= ReadCount()) throw EListError(u"Index list index out of bounds");
  return FItems[static_cast<size_t>(Index)].get();
}

// Several indexes can share a type; the lowest position is returned. Check for -1 before passing
// the result to GetIndex, which raises on it.
int32_t TKDBCursorIndexes::GetIndexNumberForType(int32_t IndexType) const {
  for (int32_t index = 0; index < ReadCount(); ++index)
    if (FItems[static_cast<size_t>(index)]->ReadIndexType() == IndexType) return index;
  return -1;
}

TKDBCursorIndex* TKDBCursorIndexes::FindByName(const KString& SearchName, bool RaiseException) const {
  for (const auto& index : FItems)
    if (EqualsIgnoreCase(index->ReadName(), SearchName)) return index.get();
  if (RaiseException) RaiseObjectNotFound(u"index", SearchName);
  return nullptr;
}

TKDBCursorIndex& TKDBCursorIndexes::Add(const KString& Name, int32_t IndexType) {
  // ReadCount is evaluated before the index is appended, so it is the new index's own position, 0
  // for the first.
  FItems.push_back(std::make_unique<TKDBCursorIndex>(FColumns, Name, IndexType, ReadCount()));
  return *FItems.back();
}

// ---- Cursor columns ---------------------------------------------------------------------------

TKDBCursorTableColumn* TKDBCursorColumn::ReadSourceColumn() const {
  // The lookup goes through the owner's current cursor, so after Rebind an unresolved column is
  // searched for in the new cursor's list.
  if (FSourceColumn == nullptr)
    FSourceColumn = FOwner.ReadCursor().ReadColumns().FindByID(FSourceColumnID, true);
  return FSourceColumn;
}

void TKDBCursorColumn::WriteSourceColumn(TKDBCursorTableColumn* Value) {
  FSourceColumn = Value;
  FSourceColumnID = Value != nullptr ? Value->ReadID() : 0;
}

// CopyReferences makes no difference here: the source column is always carried as an id and
// resolved again on first use. The copied position lasts only until an owning list adds the column
// and numbers it anew.
void TKDBCursorColumn::Assign(const TKDBCursorColumn& FromColumn, bool CopyReferences) {
  (void)CopyReferences;
  if (&FromColumn == this) return;
  FPosition = FromColumn.FPosition;
  FID = FromColumn.FID;
  FName = FromColumn.FName;
  FDescription = FromColumn.FDescription;
  FHidden = FromColumn.FHidden;
  FReadOnly = FromColumn.FReadOnly;
  FSourceColumnID = FromColumn.FSourceColumnID;
  FSourceColumn = nullptr;
}

// Hidden, read-only and position are not compared, so columns that differ only in these count as
// equal.
bool TKDBCursorColumn::Compare(const TKDBCursorColumn& ColumnToCompare, bool CompareID) const {
  if (CompareID && FID != ColumnToCompare.FID) return false;
  return EqualsIgnoreCase(FName, ColumnToCompare.FName) && FDescription == ColumnToCompare.FDescription &&
         FSourceColumnID == ColumnToCompare.FSourceColumnID;
}

void TKDBCursorColumn::Save(TKDBMemoryStream& Stream, bool CRCOnly) const {
  // The CRC form leaves out id, description and read-only, so changing them does not alter the
  // bytes written. Load cannot read this form back.
  if (CRCOnly) {
    Stream.WriteString(FName);
    Stream.WriteBoolean(FHidden);
  } else {
    Stream.WriteInteger(FID);
    Stream.WriteString(FName);
    Stream.WriteString(FDescription);
    Stream.WriteBoolean(FHidden);
    Stream.WriteBoolean(FReadOnly);
  }
  Stream.WriteInteger(FSourceColumnID);
}

// Reads the full form in exactly the order Save writes it. The position is not in the stream; the
// list sets it when it adds the column.
void TKDBCursorColumn::Load(TKDBMemoryStream& Stream) {
  FID = Stream.ReadInteger();
  Stream.ReadString(FName);
  Stream.ReadString(FDescription);
  FHidden = Stream.ReadBoolean();
  FReadOnly = Stream.ReadBoolean();
  FSourceColumnID = Stream.ReadInteger();
  // A cached source would still belong to the id held before loading.
  ClearDependencies();
}

TKDBCursorColumns::~TKDBCursorColumns() {
  Clear();
}

TKDBCursorColumn* TKDBCursorColumns::GetCursorColumn(int32_t Index) const {
  if (Index < 0 || Index >= ReadCount()) throw EListError(u"Cursor column index out of bounds");
  return FItems[static_cast<size_t>(Index)];
}

void TKDBCursorColumns::Add(TKDBCursorColumn* Column) {
  if (FOwnsObjects) {
    // Holds the column while the vector may have to grow: if that throws, the column is freed and
    // not leaked.
    std::unique_ptr<TKDBCursorColumn> owned(Column);
    owned->WritePosition(ReadCount());
    FItems.push_back(owned.get());
    owned.release();
    return;
  }
  // A selection leaves the position alone, because it tells the column's place in the cursor's own
  // list, which is what the selection's Save writes.
  FItems.push_back(Column);
}

void TKDBCursorColumns::Clear() {
  std::vector<TKDBCursorColumn*> items;
  // The list is emptied before any column is destroyed, so it never shows a deleted one. A
  // selection just drops its pointers.
  items.swap(FItems);
  if (FOwnsObjects)
    for (auto it = items.rbegin(); it != items.rend(); ++it) delete *it;
}

TKDBCursorColumn* TKDBCursorColumns::FindByName(const KString& SearchName, bool RaiseException) const {
  for (TKDBCursorColumn* column : FItems)
    if (EqualsIgnoreCase(column->ReadName(), SearchName)) return column;
  if (RaiseException) RaiseObjectNotFound(u"column", SearchName);
  return nullptr;
}

void TKDBCursorColumns::Save(TKDBMemoryStream& Stream, bool CRCOnly) const {
  Stream.WriteInteger(ReadCount());
  for (TKDBCursorColumn* column : FItems) column->Save(Stream, CRCOnly);
}

void TKDBCursorColumns::Load(TKDBMemoryStream& Stream) {
  Clear();
  int32_t count = Stream.ReadInteger();
  // Every column takes more than a byte: a larger count cannot come from a sound stream.
  if (count < 0 || count > Stream.RemainingSize())
    throw EKDBStreamError(u"Invalid cursor column count in a stream");
  for (int32_t index = 0; index < count; ++index) {
    // The column belongs to this pointer until it has loaded completely, so a read error frees it.
    // Columns loaded before it stay in the list.
    std::unique_ptr<TKDBCursorColumn> column = CreateObject();
    column->Load(Stream);
    Add(column.release());
  }
}

// Both forms are the same here. Selecting the columns at positions 2 and 0 writes the count 2,
// then 2 and 0, keeping the selection's order.
void TKDBMappedCursorColumns::Save(TKDBMemoryStream& Stream, bool CRCOnly) const {
  (void)CRCOnly;
  Stream.WriteInteger(ReadCount());
  for (int32_t index = 0; index < ReadCount(); ++index)
    Stream.WriteInteger(GetCursorColumn(index)->ReadPosition());
}

void TKDBMappedCursorColumns::Load(TKDBMemoryStream& Stream) {
  Clear();
  int32_t count = Stream.ReadInteger();
  // Each position takes 4 bytes, so with 10 bytes left a count of 2 passes and 3 is refused before
  // anything is added.
  if (count < 0 || count > Stream.RemainingSize() / 4)
    throw EKDBStreamError(u"Invalid cursor column count in a stream");
  // Positions refer to the cursor's own list, so that list must be loaded before any selection of
  // it.
  const TKDBCursorColumns& columns = ReadCursor().ReadCursorColumns();
  for (int32_t index = 0; index < count; ++index) {
    int32_t position = Stream.ReadInteger();
    if (position < 0 || position >= columns.ReadCount()) {
      Clear();
      throw EKDBStreamError(
          FormatText(u"Invalid cursor column position %s in a stream", {IntToKStr(position)}));
    }
    Add(columns.GetCursorColumn(position));
  }
}

// ---- Search values ----------------------------------------------------------------------------

TKDBContainedCursorColumnValues::TKDBContainedCursorColumnValues(const TKDBCursorColumns& OwnerCursorColumns)
    : TKDBValues(OwnerCursorColumns.ReadCursor().ReadCharacterSet()), FCursorColumns(OwnerCursorColumns) {
  for (int32_t index = 0; index < OwnerCursorColumns.ReadCount(); ++index) {
    // Value i belongs to cursor column i, hidden ones included. The type is copied now, so later
    // changes to the source column do not reach the value.
    const TKDBRowColumn& source = *OwnerCursorColumns.GetCursorColumn(index)->ReadSourceColumn();
    auto value = std::make_unique<TKDBContainedValue>(ReadCharacterSet());
    value->WriteDataType(source.ReadDataType());
    value->WriteSubType(source.ReadSubType());
    // As in Define, length 0 means "not given" and leaves the length the value has from its type.
    if (source.ReadLength() != 0) value->WriteLength(source.ReadLength());
    value->WriteScale(source.ReadScale());
    value->WriteCollation(source.ReadCollation());
    Add(value.release());
  }
}

}  // namespace kdb
