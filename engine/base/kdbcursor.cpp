// The cursor base: creation and release of its lists, the active index and the bookmark
// columns that follow it, row locks, the read-only and filter errors, the client row filter,
// current-row matching and key population, and the lookups of columns and indexes.
#include "engine/base/kdbcursor.h"

#include <algorithm>

#include "engine/base/kdberror.h"
#include "engine/base/kdbstring.h"

namespace kdb {

namespace {
// The ignore-case flag of a collation.
constexpr int32_t kIgnoreCaseBit = 1 << 20;
}  // namespace

// Delegates with an empty TDefinition, which tests false, so the protected constructor builds new
// empty lists.
TKDBCursor::TKDBCursor(const KString& CursorName, int32_t CharacterSetToUse, bool OpenReadOnly,
                       bool OpenExclusive)
    : TKDBCursor(CursorName, CharacterSetToUse, OpenReadOnly, OpenExclusive, TDefinition{}) {}

TKDBCursor::TKDBCursor(const KString& CursorName, int32_t CharacterSetToUse, bool OpenReadOnly,
                       bool OpenExclusive, TDefinition&& Definition)
    : FName(CursorName),
      FCharacterSet(CharacterSetToUse),
      FReadOnly(OpenReadOnly),
      FExclusive(OpenExclusive) {
  // A definition counts as held as soon as its Columns pointer is set, and the other two lists are
  // then dereferenced unchecked. A caller must therefore hand over all three lists or none.
  if (Definition) {
    // Rebinding comes before the moves, because the move leaves Definition's pointers null. From
    // here on the lists refer to this cursor and no longer to the one that gave them up.
    Definition.Indexes->Rebind(*this);
    Definition.CursorColumns->Rebind(*this);
    FColumns = std::move(Definition.Columns);
    FCursorColumns = std::move(Definition.CursorColumns);
    FIndexes = std::move(Definition.Indexes);
  } else {
    FColumns = std::make_unique<TKDBCursorTableColumns>(CharacterSetToUse);
    FCursorColumns = std::make_unique<TKDBCursorColumns>(*this);
    FIndexes = std::make_unique<TKDBCursorIndexes>(*this, *FColumns);
  }
  // Built over the column list, so this must follow both branches above, whichever of them
  // supplied FColumns.
  FBookmarkColumns = std::make_unique<TKDBBookmarkColumns>(*FColumns);
  FRowLocks = std::make_unique<TKDBRowLocks>();
  FValidateColumns = std::make_unique<TKDBMappedColumns>();
}

// Also runs after TakeDefinition has emptied several of these pointers; resetting a null pointer
// does nothing.
TKDBCursor::~TKDBCursor() {
  // Rows and selections borrow the lists, so they go first and the column list last.
  FValidateRow.reset();
  FFilterRow.reset();
  FValidateColumns.reset();
  FRowLocks.reset();
  FIndexes.reset();
  FBookmarkColumns.reset();
  FCursorColumns.reset();
  FColumns.reset();
}

void TKDBCursor::ReleaseWorkRows() {
  FValidateRow.reset();
  FFilterRow.reset();
  // The selection is emptied but not freed: CurrentRowMatches assigns into it without a null
  // check, whereas both work rows are made again when found null.
  FValidateColumns->Clear();
}

// Afterwards the three list pointers and the bookmark columns are null, so methods that use them,
// such as WriteActiveIndex or MapDefaultTableColumns, must no longer be called. Destruction
// remains possible.
TKDBCursor::TDefinition TKDBCursor::TakeDefinition() noexcept {
  ReleaseWorkRows();
  FBookmarkColumns.reset();
  FActiveIndexName.clear();
  TDefinition taken;
  taken.Indexes = std::move(FIndexes);
  taken.CursorColumns = std::move(FCursorColumns);
  taken.Columns = std::move(FColumns);
  return taken;
}

// ---- Active index -----------------------------------------------------------------------------

int32_t TKDBCursor::ReadActiveIndex() {
  return -1;
}

TKDBCursorIndex* TKDBCursor::GetActiveIndexObject() {
  int32_t active = ReadActiveIndex();
  if (active < 0 || active >= FIndexes->ReadCount()) return nullptr;
  return FIndexes->GetIndex(active);
}

void TKDBCursor::WriteActiveIndex(int32_t Value) {
  // The test compares with the position still in force, so an override has to call this before it
  // stores the new one. Stored first, the two would be equal and the bookmark columns and name
  // would stay those of the old index.
  if (Value == ReadActiveIndex() || Value < 0 || Value >= FIndexes->ReadCount()) return;
  TKDBCursorIndex& index = *FIndexes->GetIndex(Value);
  FBookmarkColumns->Assign(index.ReadIndexColumns());
  FBookmarkRowID = index.ReadIndexType() != TKDBCursorIndex::IndexTypePrimaryKey;
  FActiveIndexName = index.ReadName();
  // Work rows that already exist hold bookmark values for the previous index's columns and must be
  // reset to follow the new ones.
  if (FFilterRow) FFilterRow->ResetBookmarkValues();
  if (FValidateRow) FValidateRow->ResetBookmarkValues();
}

void TKDBCursor::WriteActiveIndexName(const KString& Value) {
  if (EqualsIgnoreCase(Value, FActiveIndexName)) return;
  int32_t number;
  if (Value.empty()) {
    number = FIndexes->GetIndexNumberForType(TKDBCursorIndex::IndexTypePrimaryKey);
    // When neither lookup finds an index the number stays negative, and WriteActiveIndex ignores
    // it, leaving the current index in place.
    if (number < 0) number = FIndexes->GetIndexNumberForType(TKDBCursorIndex::IndexTypeIndex);
  } else {
    // The true argument makes a missing name raise, which is why the result is dereferenced
    // without a check.
    number = FIndexes->FindByName(Value, true)->ReadPosition();
  }
  WriteActiveIndex(number);
}

// ---- Errors and flags -------------------------------------------------------------------------

void TKDBCursor::RaiseReadOnlyError() {
  throw EKDBException(CursorReadOnlyErrorCode,
                      FormatText(u"An error occurred with the cursor %s (%s)",
                                 {FName, u"An attempt was made to update a read-only cursor"}));
}

void TKDBCursor::RaiseFilterError(const KString& Msg) {
  throw EKDBException(CursorFilterErrorCode, FormatText(u"A filter error occurred (%s)", {Msg}));
}

void TKDBCursor::CheckReadOnly() {
  if (FReadOnly) RaiseReadOnlyError();
}

// Answers the stored flag, so without an ends navigator or an override UpdateBoFEoF merely writes
// the flag back to itself.
bool TKDBCursor::GetNavigationBoF() {
  return FBoF;
}

bool TKDBCursor::GetNavigationEoF() {
  return FEoF;
}

// ---- Rows and locks ---------------------------------------------------------------------------

bool TKDBCursor::ReadRowLocked() {
  return FRowLocks->Find(ReadRowNumber());
}

// The base has no rival to wait for, so the retry arguments go unused and the lock is recorded at
// once under the row's number.
bool TKDBCursor::LockRow(TKDBCursorRow& RowToLock, int32_t RetryCount, int32_t WaitTime) {
  (void)RetryCount;
  (void)WaitTime;
  FRowLocks->Add(this, RowToLock.ReadNumber(), true);
  return true;
}

void TKDBCursor::UnlockRow(TKDBCursorRow& RowToUnlock) {
  FRowLocks->Remove(RowToUnlock.ReadNumber());
}

void TKDBCursor::UnlockAllRows() {
  FRowLocks->RemoveAll();
}

std::unique_ptr<TKDBCursorRow> TKDBCursor::CreateRow(bool CreateComputedColumns) {
  return std::make_unique<TKDBCursorRow>(*this, CreateComputedColumns);
}

void TKDBCursor::InitializeRow(TKDBCursorRow& NewRow) {
  NewRow.Initialize();
}

void TKDBCursor::CloneCurrentRow(TKDBCursorRow& NewRow) {
  GetCurrentRow(NewRow, false);
  NewRow.WriteNumber(0);
  NewRow.WriteUpdateCounter(0);
  TKDBCursorRowValues& values = NewRow.ReadValues();
  // Value 0 is the row id; the count check covers a row without values.
  if (values.ReadCount() > 0) values.GetValue(0)->WriteAsInteger(0);
  values.LoadBlobStreams();
  values.WriteModified(true);
}

void TKDBCursor::PopulateKey(TKDBCursorRow& Row, int32_t ColumnCount) {
  TKDBCursorKeyValues& keys = Row.ReadKeyValues();
  // Cleared before the index is looked up, so a row without an active index ends with no key
  // values rather than old ones.
  keys.DeleteAll();
  TKDBCursorIndex* index = GetActiveIndexObject();
  if (index == nullptr) return;
  const TKDBCursorIndexColumns& columns = index->ReadIndexColumns();
  int32_t count = columns.ReadCount();
  // With three key columns, -1 gives 3, 2 gives 2, 5 is cut to 3 and -4 becomes 0.
  if (ColumnCount != -1) count = std::clamp(ColumnCount, 0, count);
  // Row values are laid out by table column, not by key position: if the second key column is the
  // table column at position 4, the second key value is row value 4.
  for (int32_t position = 0; position < count; ++position)
    keys.Add(Row.ReadValues().GetValue(columns.GetIndexColumn(position)->ReadSourceColumn()->ReadPosition()));
}

bool TKDBCursor::CurrentRowMatches(TKDBMappedCursorColumns& Columns, TKDBValues& Values,
                                   int32_t PartialLength, bool CaseInsensitive) {
  // Both flags set together mean there is no row to read.
  if (FBoF && FEoF) return false;
  FValidateColumns->Assign(Columns);
  if (!FValidateRow) FValidateRow = CreateRow(true);
  ReadCurrentRow(*FValidateRow);
  return FValidateRow->ReadValues().Compare(Values, PartialLength, CaseInsensitive, *FValidateColumns) == 0;
}

// For a two-column index whose second column is a character column, the key values (10, "Smi")
// give 3. The key (10) alone gives 0 if the first column is numeric, as do an empty key, a null
// last value and more values than the index has columns.
int32_t TKDBCursor::GetKeyPartialLength(TKDBKeyValues& KeyValues) {
  int32_t count = KeyValues.ReadCount();
  TKDBCursorIndex* index = GetActiveIndexObject();
  if (count == 0 || index == nullptr || count > index->ReadIndexColumns().ReadCount()) return 0;
  const TKDBCursorIndexColumn& last = *index->ReadIndexColumns().GetIndexColumn(count - 1);
  if (last.ReadSourceColumn()->ReadDataType() != DataTypeCharacter) return 0;
  TKDBValue* value = KeyValues.ReadItems(count - 1);
  return value != nullptr ? StrLength(value->ReadAsString()) : 0;
}

// ---- Client row filter ------------------------------------------------------------------------

bool TKDBCursor::WalkFilteredRows(int32_t Direction) {
  // Stays true until a walk has to leave a row, so it tells the caller whether the starting row
  // was accepted.
  bool result = true;
  if (ReadRowCount() < 1) return result;
  if (!FFilterRow) FFilterRow = CreateRow(true);
  // The row is loaded before the handler runs, because the handler judges what ReadFilterRow
  // shows. FOnFilterRow must be assigned here; SkipFilteredRows checks that.
  auto accepted = [this]() {
    ReadCurrentRow(*FFilterRow);
    // A handler that forgets to answer refuses the row.
    bool accept = false;
    FOnFilterRow(accept);
    return accept;
  };
  // Each walk tests the row it stands on before moving and refreshes only its own end flag. Take
  // three rows of which only the second is accepted, walking forward from the first with BoF set:
  // row 1 is refused, NextRow reaches row 2, and BoF stays set, so row 2 counts as the beginning
  // of the filtered rows.
  auto walkBackward = [&]() {
    while (!FBoF) {
      if (accepted()) return true;
      PriorRow();
      FBoF = GetNavigationBoF();
      result = false;
    }
    return false;
  };
  auto walkForward = [&]() {
    while (!FEoF) {
      if (accepted()) return true;
      NextRow();
      FEoF = GetNavigationEoF();
      result = false;
    }
    return false;
  };
  if (Direction >= NavigateBackward) {
    // The second walk starts where the first one stopped. If it fails too, both flags are set,
    // which other methods read as no current row.
    if (!walkBackward()) walkForward();
  } else {
    if (!walkForward()) walkBackward();
  }
  return result;
}

// ---- Columns and indexes ----------------------------------------------------------------------

void TKDBCursor::MapDefaultTableColumns() {
  // Emptied first, so a repeated call does not list the columns twice.
  FCursorColumns->Clear();
  for (int32_t index = 0; index < FColumns->ReadCount(); ++index) {
    TKDBCursorTableColumn* column = FColumns->GetTableColumn(index);
    // Skipping hidden columns makes positions here differ from those in the table, so each cursor
    // column keeps a pointer to its source column.
    if (column->ReadHidden()) continue;
    std::unique_ptr<TKDBCursorColumn> shown = FCursorColumns->CreateObject();
    shown->WriteName(column->ReadName());
    shown->WriteDescription(column->ReadDescription());
    shown->WriteReadOnly(column->ReadReadOnly());
    shown->WriteSourceColumn(column);
    // Ownership passes to the list.
    FCursorColumns->Add(shown.release());
  }
}

std::unique_ptr<TKDBMappedCursorColumns> TKDBCursor::GetColumnsForNames(const KString& ColumnNames) {
  TKDBStringsArray names;
  // A blank string gives an empty selection. Otherwise "ID; Name" splits into "ID" and " Name",
  // whose leading blank the overload drops; blanks before a semicolon remain part of the name.
  if (!TrimLeftChar(ColumnNames, u' ').empty()) {
    size_t start = 0;
    while (true) {
      size_t end = ColumnNames.find(u';', start);
      names.push_back(ColumnNames.substr(start, end == KString::npos ? KString::npos : end - start));
      if (end == KString::npos) break;
      start = end + 1;
    }
  }
  return GetColumnsForNames(names);
}

std::unique_ptr<TKDBMappedCursorColumns> TKDBCursor::GetColumnsForNames(const TKDBStringsArray& ColumnNames) {
  auto selection = std::make_unique<TKDBMappedCursorColumns>(*this);
  for (const KString& name : ColumnNames)
    selection->Add(FCursorColumns->FindByName(TrimLeftChar(name, u' '), true));
  return selection;
}

std::unique_ptr<TKDBMappedCursorColumns> TKDBCursor::GetColumnsForIndex(int32_t IndexNumber) {
  auto selection = std::make_unique<TKDBMappedCursorColumns>(*this);
  // The active index may itself be -1, which the range check below turns into an empty selection.
  int32_t number = IndexNumber == -1 ? ReadActiveIndex() : IndexNumber;
  if (number < 0 || number >= FIndexes->ReadCount()) return selection;
  const TKDBCursorIndexColumns& keys = FIndexes->GetIndex(number)->ReadIndexColumns();
  for (int32_t position = 0; position < keys.ReadCount(); ++position) {
    KString sourceName = keys.GetIndexColumn(position)->ReadSourceColumn()->ReadName();
    // A key column that no cursor column shows by name is left out and later ones move up: key (A,
    // B, C) with B hidden gives A, C. The result can thus be shorter than the key.
    if (TKDBCursorColumn* shown = FCursorColumns->FindByName(sourceName, false)) selection->Add(shown);
  }
  return selection;
}

TKDBCursorIndex* TKDBCursor::GetIndexForColumns(TKDBMappedCursorColumns& Columns, bool CaseInsensitive) {
  for (int32_t number = 0; number < FIndexes->ReadCount(); ++number) {
    TKDBCursorIndex* index = FIndexes->GetIndex(number);
    const TKDBCursorIndexColumns& keys = index->ReadIndexColumns();
    // An index with more key columns than asked for still qualifies, since only its leading ones
    // are compared.
    if (index->ReadIndexType() == TKDBCursorIndex::IndexTypeText || keys.ReadCount() < Columns.ReadCount())
      continue;
    bool matches = true;
    for (int32_t position = 0; position < Columns.ReadCount() && matches; ++position) {
      const TKDBCursorTableColumn& source = *Columns.GetCursorColumn(position)->ReadSourceColumn();
      const TKDBCursorIndexColumn& key = *keys.GetIndexColumn(position);
      // Order counts: columns (A, B) match an index on (A, B, C) but not one on (B, A). Empty
      // Columns match the first index that is not a text index.
      matches = key.ReadSourceColumnID() == source.ReadID();
      if (matches && source.ReadDataType() == DataTypeCharacter)
        matches = ((key.ReadCollation() & kIgnoreCaseBit) != 0) == CaseInsensitive;
    }
    if (matches) return index;
  }
  return nullptr;
}

}  // namespace kdb
