// The table dataset: opening a table of the held database by name in the order of an index,
// its field and index definitions, index changes while open, key searches, key ranges, the
// master/detail link and the session's messages around writes.
#include "engine/components/kdbcomp_table.h"

#include "engine/base/kdbstring.h"
#include "platform/dataset/db.h"

namespace kdb {

namespace {

// Shows a table as a dataset by opening an engine cursor on it and keeping an index, a set of key
// buffers and a range in step with that cursor. Searches and ranges share one path: values are
// written through the index fields into a key buffer, turned into engine key values, and handed to
// the cursor. A master link feeds the same range buffers, so a master move ends in the same range
// call as a range set by the application. Key buffers exist from HandleOpened to HandleClosing,
// and an index switch rebuilds them because their contents are tied to the index columns.
constexpr KStringView FieldIndexError = u"Field index out of range";
constexpr KStringView IndexFieldError = u"Cannot access index field '%s'";

// The cursor column showing an index column (its position), -1 when none shows it.
int32_t ShownPosition(TKDBCursor& Cursor, const TKDBCursorIndexColumn& Column) {
  // Columns are matched by the identity of their source column object, not by name, so a renamed
  // cursor column would still be found.
  TKDBCursorColumns& columns = Cursor.ReadCursorColumns();
  const TKDBCursorTableColumn* source = Column.ReadSourceColumn();
  for (int32_t index = 0; index < columns.ReadCount(); ++index)
    if (columns.GetCursorColumn(index)->ReadSourceColumn() == source) return index;
  return -1;
}

// Case-insensitive ordering: bit 20 of an index column's collation.
constexpr int32_t CaseInsensitiveCollation = 1 << 20;

// Builds the semicolon-separated lists that index definitions use: adding "Id" and then "Name" to
// an empty list gives "Id;Name".
void AppendName(KString& List, const KString& Name) {
  if (!List.empty()) List += u';';
  List += Name;
}

}  // namespace

TKDBTable::TKDBTable(TComponent* AOwner) : TKDBDBDataSet(AOwner) {
  FMasterLink = std::make_unique<TMasterDataLink>(this);
  // Both callbacks capture this, so the link must not outlive the table; the destructor therefore
  // resets it explicitly.
  FMasterLink->OnMasterChange = [this] { MasterChanged(); };
  FMasterLink->OnMasterDisable = [this] { MasterDisabled(); };
}

TKDBTable::~TKDBTable() {
  try {
    // Closing has to happen here and not in a base destructor: once this destructor has finished,
    // virtual calls no longer reach this class's HandleClosing and DestroyHandle.
    Close();
  } catch (...) {
    // A destructor never throws; the cursor and the database were given back by Close.
  }
  FMasterLink.reset();
}

// ---- Properties --------------------------------------------------------------------------------

void TKDBTable::WriteExclusive(bool Value) {
  if (Value == FExclusive) return;
  // The setting is used when CreateHandle opens the table, so it may change only while the dataset
  // is closed. During component loading the check is skipped.
  if (!ReadComponentState().Contains(csLoading)) CheckInactive();
  FExclusive = Value;
}

void TKDBTable::WriteTableName(const KString& Value) {
  if (Value == FTableName) return;
  // While loading, the name is just stored: no closed check and no property event.
  if (ReadComponentState().Contains(csLoading)) {
    FTableName = Value;
    return;
  }
  CheckInactive();
  FTableName = Value;
  // The event comes back through this class's DataEvent, which marks the index definitions out of
  // date, since they describe the previous table.
  DataEvent(dePropertyChange, 0);
}

void TKDBTable::WriteIndexDefs(const TIndexDefs& Value) {
  TIndexDefs& defs = ReadIndexDefs();
  defs.Clear();
  for (int32_t index = 0; index < Value.ReadCount(); ++index)
    defs.Add(KString(), KString())->Assign(*Value[index]);
}

TDataSource* TKDBTable::ReadMasterSource() const {
  // The link is null once the destructor has reset it, and GetDataSource also reads through here,
  // so a late query gets null instead of a crash.
  return FMasterLink ? FMasterLink->ReadDataSource() : nullptr;
}

void TKDBTable::WriteMasterSource(TDataSource* Value) {
  // The check comes before the assignment, so a refused source leaves the existing link as it was.
  if (IsLinkedTo(Value)) DatabaseError(SCircularDataLink);
  FMasterLink->WriteDataSource(Value);
}

const KString& TKDBTable::ReadMasterFields() const {
  return FMasterLink->ReadFieldNames();
}

void TKDBTable::WriteMasterFields(const KString& Value) {
  FMasterLink->WriteFieldNames(Value);
}

int32_t TKDBTable::ReadKeyFieldCount() const {
  // The count belongs to the key buffer being entered, so outside the set-key state there is
  // nothing to read or write.
  if (ReadState() != dsSetKey || FKeyBuffer == nullptr) DatabaseError(SNotEditing);
  return FKeyBuffer->FieldCount;
}

void TKDBTable::WriteKeyFieldCount(int32_t Value) {
  if (ReadState() != dsSetKey || FKeyBuffer == nullptr) DatabaseError(SNotEditing);
  FKeyBuffer->FieldCount = Value;
}

bool TKDBTable::ReadRanged() {
  // The handle is tested as well as the active state, because the engine call goes straight
  // through it; a closed table answers false.
  return ReadActive() && ReadHandle() != nullptr &&
         CallEngine([&] { return ReadHandle()->ReadRangeInEffect(); });
}

int32_t TKDBTable::ReadPhysicalRecordCount() {
  CheckActive();
  if (ReadHandle() == nullptr) return 0;
  return CallEngine([&] { return ReadHandle()->ReadTotalRowCount(); });
}

void TKDBTable::DoProgress(int32_t PercentDone, bool& Continue) {
  if (OnProgress) OnProgress(this, PercentDone, Continue);
}

void TKDBTable::DoStatusMessage(const KString& StatusMessage) {
  if (OnStatusMessage) OnStatusMessage(this, StatusMessage);
}

void TKDBTable::DoLogMessage(const KString& LogMessage) {
  if (OnLogMessage) OnLogMessage(this, LogMessage);
}

// ---- Opening and closing -----------------------------------------------------------------------

void TKDBTable::SplitTableName(KString& SchemaName, KString& TableName) const {
  if (FTableName.empty()) DatabaseError(u"Missing table name");
  // The split is at the first dot: "sales.orders" gives schema "sales" and table "orders", while
  // "a.b.c" gives "a" and "b.c". Without a dot the schema is empty.
  size_t dot = FTableName.find(u'.');
  if (dot == KString::npos) {
    SchemaName.clear();
    TableName = FTableName;
    return;
  }
  SchemaName = FTableName.substr(0, dot);
  TableName = FTableName.substr(dot + 1);
}

TKDBCursor* TKDBTable::CreateHandle() {
  KString schema, table;
  SplitTableName(schema, table);
  // Definitions kept from an earlier opening may no longer fit the table, so they are marked out
  // of date and read again when an index has to be resolved.
  ReadIndexDefs().WriteUpdated(false);
  TKDBDatabaseManager* database = ReadDBHandle();
  // The cursor stays in a unique_ptr until the index is active, so a failing index name deletes it
  // and gives the table back.
  std::unique_ptr<TKDBCursor> cursor(
      CallEngine([&] { return database->OpenTable(schema, table, ReadReadOnly(), FExclusive); }));
  if (!FIndexName.empty()) {
    // Filling from the cursor just opened avoids opening a second one for the definitions. It has
    // to come before ResolveIndexName, which looks up IndexFieldNames in them.
    if (!ReadIndexDefs().ReadUpdated()) FillIndexDefs(*cursor);
    KString index = ResolveIndexName();
    CallEngine([&] { cursor->WriteActiveIndexName(index); });
  }
  return cursor.release();
}

void TKDBTable::DestroyHandle(TKDBCursor* Handle) {
  // The cursor leaves its database's registry and gives its table back as it goes.
  delete Handle;
}

void TKDBTable::HandleOpened() {
  TKDBCursorIndex* index = ReadHandle()->GetActiveIndexObject();
  // The count must be set before CheckMasterRange, which does nothing at 0 and whose GetIndexField
  // calls check their position against it. Without an active index it is 0.
  FIndexFieldCount = index != nullptr ? index->ReadIndexColumns().ReadCount() : 0;
  AllocKeyBuffers();
  CheckMasterRange();
}

void TKDBTable::HandleClosing() {
  FreeKeyBuffers();
  FIndexFieldCount = 0;
}

std::unique_ptr<TKDBCursor> TKDBTable::OpenDefinitionCursor() {
  KString schema, table;
  SplitTableName(schema, table);
  TKDBDatabaseManager* database = ReadDBHandle();
  return std::unique_ptr<TKDBCursor>(
      CallEngine([&] { return database->OpenTable(schema, table, true, false); }));
}

void TKDBTable::WithDefinitionCursor(TKDBDatabaseFlag Flag,
                                     const std::function<void(TKDBCursor& Cursor)>& Work) {
  // The flag is set before ReadHandle is consulted, because opening a definition cursor needs the
  // held database.
  SetDatabaseFlag(Flag, true);
  try {
    // Declared inside the try block so that the temporary cursor is gone before the flag is
    // cleared, on the normal path as well as on an exception. Moved outside, it would outlive the
    // hold on its database.
    std::unique_ptr<TKDBCursor> temporary;
    TKDBCursor* cursor = ReadHandle();
    if (cursor == nullptr) {
      temporary = OpenDefinitionCursor();
      cursor = temporary.get();
    }
    CallEngine([&] { Work(*cursor); });
  } catch (...) {
    SetDatabaseFlag(Flag, false);
    throw;
  }
  SetDatabaseFlag(Flag, false);
}

void TKDBTable::InternalInitFieldDefs() {
  // An open table describes its fields from its own cursor; a closed one borrows a definition
  // cursor for the duration of the call.
  if (ReadHandle() != nullptr) {
    TKDBDBDataSet::InternalInitFieldDefs();
    return;
  }
  WithDefinitionCursor(dbfFieldList, [this](TKDBCursor& Cursor) { InitFieldDefsFrom(Cursor); });
}

// ---- Index definitions -------------------------------------------------------------------------

void TKDBTable::FillIndexDefs(TKDBCursor& Cursor) {
  TIndexDefs& defs = ReadIndexDefs();
  defs.Clear();
  TKDBCursorColumns& columns = Cursor.ReadCursorColumns();
  TKDBCursorIndexes& indexes = Cursor.ReadIndexes();
  for (int32_t number = 0; number < indexes.ReadCount(); ++number) {
    TKDBCursorIndex& index = *indexes.GetIndex(number);
    if (index.ReadIndexType() == TKDBCursorIndex::IndexTypeText) continue;
    // For an index on Name descending and then City, these become "Name;City", "Name" and an empty
    // list.
    KString fields, descending, caseInsensitive;
    bool hidden = false;
    for (int32_t key = 0; key < index.ReadIndexColumns().ReadCount(); ++key) {
      const TKDBCursorIndexColumn& column = *index.ReadIndexColumns().GetIndexColumn(key);
      int32_t shown = ShownPosition(Cursor, column);
      // An index over a column no field shows (the row id) is the table's own, not the user's.
      if (shown < 0) {
        hidden = true;
        break;
      }
      const KString& name = columns.GetCursorColumn(shown)->ReadName();
      AppendName(fields, name);
      if (column.ReadDescending()) AppendName(descending, name);
      if ((column.ReadCollation() & CaseInsensitiveCollation) != 0) AppendName(caseInsensitive, name);
    }
    // One hidden column drops the whole index, since a definition with part of its columns would
    // describe a different order.
    if (hidden) continue;
    TIndexOptions options;
    if (index.ReadIndexType() == TKDBCursorIndex::IndexTypePrimaryKey) options.Include(ixPrimary);
    if (index.ReadIndexType() == TKDBCursorIndex::IndexTypeUnique) options.Include(ixUnique);
    TIndexDef* def = defs.Add(index.ReadName(), fields, options);
    def->WriteDescFields(descending);
    def->WriteCaseInsFields(caseInsensitive);
  }
  // Set last, so that an exception halfway leaves the definitions marked as they were and not as
  // complete.
  defs.WriteUpdated(true);
}

void TKDBTable::UpdateIndexDefs() {
  // Definitions already up to date are kept, which makes repeated Update calls cheap: no cursor is
  // opened for them.
  if (ReadIndexDefs().ReadUpdated()) return;
  WithDefinitionCursor(dbfIndexList, [this](TKDBCursor& Cursor) { FillIndexDefs(Cursor); });
}

void TKDBTable::GetIndexNames(TStrings& List) {
  ReadIndexDefs().Update();
  List.BeginUpdate();
  List.Clear();
  for (int32_t index = 0; index < ReadIndexDefs().ReadCount(); ++index)
    List.Add(ReadIndexDefs()[index]->ReadName());
  List.EndUpdate();
}

KString TKDBTable::ResolveIndexName() {
  if (FIndexName.empty() || !FFieldsIndex) return FIndexName;
  // With IndexFieldNames, FIndexName holds a field list such as "Name;City", and the definitions
  // supply the name of the index over those fields.
  return ReadIndexDefs().FindIndexForFields(FIndexName)->ReadName();
}

void TKDBTable::SetIndex(const KString& Value, bool FieldsIndex) {
  if (ReadActive()) CheckBrowseMode();
  // Both parts are compared, because the same text can be an index name or a field list.
  if (Value == FIndexName && FieldsIndex == FFieldsIndex) return;
  if (ReadActive()) {
    KString savedName = FIndexName;
    bool savedFields = FFieldsIndex;
    // The new settings go in first because ResolveIndexName reads them; the catch block restores
    // both, so the properties do not name an index that was refused.
    FIndexName = Value;
    FFieldsIndex = FieldsIndex;
    try {
      if (!FIndexName.empty()) ReadIndexDefs().Update();
      SwitchToIndex(ResolveIndexName());
    } catch (...) {
      FIndexName = savedName;
      FFieldsIndex = savedFields;
      throw;
    }
    Resync({});
    return;
  }
  FIndexName = Value;
  FFieldsIndex = FieldsIndex;
}

void TKDBTable::SwitchToIndex(const KString& IndexName) {
  TKDBCursor* cursor = ReadHandle();
  // A range is expressed in columns of the current index, so it is dropped before the index
  // changes.
  ResetCursorRange();
  UpdateCursorPos();
  CallEngine([&] { cursor->WriteActiveIndexName(IndexName); });
  // The old keys hold values and column counts for the previous index. Freeing and allocating
  // again gives empty buffers, and CheckMasterRange then applies the master's values to the new
  // index.
  FreeKeyBuffers();
  ResetRecordBuffers();
  TKDBCursorIndex* index = cursor->GetActiveIndexObject();
  FIndexFieldCount = index != nullptr ? index->ReadIndexColumns().ReadCount() : 0;
  AllocKeyBuffers();
  CheckMasterRange();
}

TField* TKDBTable::GetIndexField(int32_t Index) {
  // The count is 0 while closed or without an index, so this check also protects the active index
  // object used below.
  if (Index < 0 || Index >= FIndexFieldCount) DatabaseError(FieldIndexError);
  TKDBCursor* cursor = ReadHandle();
  const TKDBCursorIndexColumn& column =
      *cursor->GetActiveIndexObject()->ReadIndexColumns().GetIndexColumn(Index);
  int32_t shown = ShownPosition(*cursor, column);
  if (shown < 0) DatabaseErrorFmt(IndexFieldError, {u"__RowID"});
  // Cursor positions start at 0 and field numbers at 1: a column shown at position 0 is field 1.
  TField* field = FieldByNumber(shown + 1);
  if (field == nullptr) DatabaseErrorFmt(IndexFieldError, {ReadFieldDefs()[shown]->ReadName()});
  return field;
}

void TKDBTable::SetIndexField(int32_t Index, TField* Value) {
  // The value goes wherever field access currently leads: into the key buffer in the set-key
  // state, otherwise into the active record.
  GetIndexField(Index)->WriteAsVariant(Value->ReadAsVariant());
}

// ---- Key buffers -------------------------------------------------------------------------------

void TKDBTable::AllocKeyBuffers() {
  for (TKDBKeyBuffer& buffer : FKeyBuffers) {
    // Overwrites the record pointer without freeing it, so earlier buffers must have gone through
    // FreeKeyBuffers first, as SwitchToIndex and HandleClosing do.
    buffer = TKDBKeyBuffer();
    buffer.Record = AllocRecordBuffer();
    ClearKeyBuffer(buffer);
  }
}

void TKDBTable::FreeKeyBuffers() {
  // Cleared before the records are freed, since it points into the array and field access would
  // otherwise reach a freed record.
  FKeyBuffer = nullptr;
  for (TKDBKeyBuffer& buffer : FKeyBuffers) {
    if (buffer.Record != nullptr) FreeRecordBuffer(buffer.Record);
    buffer = TKDBKeyBuffer();
  }
}

void TKDBTable::ClearKeyBuffer(TKDBKeyBuffer& Buffer) {
  Buffer.Modified = false;
  Buffer.FieldCount = 0;
  if (TKDBCursorRow* row = RowOf(Buffer.Record)) row->Initialize();
}

void TKDBTable::CopyKeyBuffer(TKDBKeyBuffer& Source, TKDBKeyBuffer& Target) {
  Target.Modified = Source.Modified;
  Target.FieldCount = Source.FieldCount;
  TKDBCursorRow* from = RowOf(Source.Record);
  TKDBCursorRow* to = RowOf(Target.Record);
  // The row's values are copied, not the record pointer, so each buffer keeps its own record and
  // none is freed twice.
  if (from != nullptr && to != nullptr) to->Assign(*from);
}

bool TKDBTable::KeyBuffersEqual(TKDBKeyBuffer& Buffer1, TKDBKeyBuffer& Buffer2) {
  // The flag and the column count take part in the comparison: equal values limited to 1 column
  // are a different key from the same values over 2. A buffer without a row equals nothing.
  if (Buffer1.Modified != Buffer2.Modified || Buffer1.FieldCount != Buffer2.FieldCount) return false;
  TKDBCursorRow* row1 = RowOf(Buffer1.Record);
  TKDBCursorRow* row2 = RowOf(Buffer2.Record);
  return row1 != nullptr && row2 != nullptr && row1->ReadValues().Compare(row2->ReadValues(), 0, false) == 0;
}

TRecordBuffer TKDBTable::GetActiveRecBuf() const {
  // This redirection lets ordinary field assignments fill a key: in the set-key state fields read
  // and write the key buffer's row, not the current record.
  if (ReadState() == dsSetKey) return FKeyBuffer != nullptr ? FKeyBuffer->Record : nullptr;
  return TKDBDBDataSet::GetActiveRecBuf();
}

void TKDBTable::EditKeyBuffer(TKDBKeyIndex Index, bool Clear) {
  CheckBrowseMode();
  FKeyBuffer = &Key(Index);
  // The saved copy must be taken before the buffer is cleared, because PostKeyBuffer(false) brings
  // the former key back from it.
  CopyKeyBuffer(*FKeyBuffer, Key(kiSave));
  if (Clear) ClearKeyBuffer(*FKeyBuffer);
  SetKeyState(true);
  SetModifiedFlag(FKeyBuffer->Modified);
}

void TKDBTable::PostKeyBuffer(bool Commit) {
  if (FKeyBuffer == nullptr) return;
  if (Commit)
    FKeyBuffer->Modified = ReadModified();
  else
    CopyKeyBuffer(Key(kiSave), *FKeyBuffer);
}

void TKDBTable::SetKey() {
  EditKeyBuffer(kiLookup, true);
}

void TKDBTable::EditKey() {
  EditKeyBuffer(kiLookup, false);
}

void TKDBTable::SetRangeStart() {
  EditKeyBuffer(kiRangeStart, true);
}

void TKDBTable::SetRangeEnd() {
  EditKeyBuffer(kiRangeEnd, true);
}

void TKDBTable::EditRangeStart() {
  EditKeyBuffer(kiRangeStart, false);
}

void TKDBTable::EditRangeEnd() {
  EditKeyBuffer(kiRangeEnd, false);
}

void TKDBTable::FillKeyBuffer(TKDBKeyIndex Index, const std::vector<Variant>& Values, bool Modified) {
  // Switches the state only temporarily, so fields write into the key buffer without a visible
  // edit. State and previous buffer are restored on both exits; otherwise later field access would
  // stay on the key.
  TDataSetState saved = SetTempState(dsSetKey);
  TKDBKeyBuffer* previous = std::exchange(FKeyBuffer, &Key(Index));
  try {
    ClearKeyBuffer(*FKeyBuffer);
    SetModifiedFlag(false);
    for (size_t item = 0; item < Values.size(); ++item)
      GetIndexField(static_cast<int32_t>(item))->WriteAsVariant(Values[item]);
    FKeyBuffer->Modified = Modified || ReadModified();
    // Two values on a three-column index give 2, so only the first two columns take part in the
    // key. An empty list gives 0, which PopulatedKey reads as all columns.
    FKeyBuffer->FieldCount = static_cast<int32_t>(Values.size());
  } catch (...) {
    FKeyBuffer = previous;
    RestoreState(saved);
    throw;
  }
  FKeyBuffer = previous;
  RestoreState(saved);
}

void TKDBTable::SetKeyFields(TKDBKeyIndex Index, const std::vector<Variant>& Values) {
  // Checked first so the caller hears that no index is active, instead of getting an index-field
  // error for the first value.
  if (FIndexFieldCount == 0) DatabaseError(u"No index currently active");
  FillKeyBuffer(Index, Values, false);
}

TKDBKeyValues& TKDBTable::PopulatedKey(TKDBKeyBuffer& Buffer) {
  TKDBCursorRow& row = *RowOf(Buffer.Record);
  // The buffer's 0 for "all columns" is passed to the engine as -1; other counts go through
  // unchanged. The result refers to the row's own key values, so it is valid only while the
  // buffer's record exists.
  ReadHandle()->PopulateKey(row, Buffer.FieldCount == 0 ? -1 : Buffer.FieldCount);
  return row.ReadKeyValues();
}

// ---- Searching ---------------------------------------------------------------------------------

bool TKDBTable::GotoKeyOrNearest(bool Nearest) {
  CheckBrowseMode();
  DoBeforeScroll();
  CursorPosChanged();
  bool found = false;
  try {
    found = ReadHandle()->Find(PopulatedKey(Key(kiLookup)), Nearest, false);
  } catch (const EKDBAbortException&) {
    found = false;
  } catch (const EAbort&) {
    found = false;
  } catch (...) {
    RaiseComponentError();
  }
  // A failed exact search leaves the displayed rows alone. A nearest search goes on to
  // resynchronize even without an exact match, and returns false to say so.
  if (!found && !Nearest) return false;
  Resync({rmExact, rmCenter});
  DoAfterScroll();
  return found;
}

bool TKDBTable::GotoKey() {
  return GotoKeyOrNearest(false);
}

bool TKDBTable::GotoNearest() {
  return GotoKeyOrNearest(true);
}

bool TKDBTable::FindKey(const std::vector<Variant>& KeyValues) {
  CheckBrowseMode();
  // FindKey and SetKey share the lookup buffer, so the values given here replace a key entered
  // earlier.
  SetKeyFields(kiLookup, KeyValues);
  return GotoKey();
}

bool TKDBTable::FindNearest(const std::vector<Variant>& KeyValues) {
  CheckBrowseMode();
  SetKeyFields(kiLookup, KeyValues);
  return GotoNearest();
}

// ---- Ranges ------------------------------------------------------------------------------------

bool TKDBTable::SetCursorRange() {
  // Compares the requested range with the one in effect and skips the engine when nothing changed.
  // Freshly allocated buffers are all equal, so applying an untouched range does nothing.
  if (KeyBuffersEqual(Key(kiRangeStart), Key(kiCurRangeStart)) &&
      KeyBuffersEqual(Key(kiRangeEnd), Key(kiCurRangeEnd)))
    return false;
  CallEngine([&] {
    TKDBKeyValues& start = PopulatedKey(Key(kiRangeStart));
    TKDBKeyValues& end = PopulatedKey(Key(kiRangeEnd));
    ReadHandle()->SetRange(start, end);
  });
  // Copied only after the engine accepted the range; if SetRange throws, the buffers in effect
  // still differ and the next attempt calls the engine again.
  CopyKeyBuffer(Key(kiRangeStart), Key(kiCurRangeStart));
  CopyKeyBuffer(Key(kiRangeEnd), Key(kiCurRangeEnd));
  return true;
}

bool TKDBTable::ResetCursorRange() {
  TKDBCursor* cursor = ReadHandle();
  if (!CallEngine([&] { return cursor->ReadRangeInEffect(); })) return false;
  CallEngineAbortSwallowed([&] { cursor->CancelRange(); });
  // Forgetting the range in effect lets the same range be applied again later: the entered buffers
  // then differ from the cleared ones.
  ClearKeyBuffer(Key(kiCurRangeStart));
  ClearKeyBuffer(Key(kiCurRangeEnd));
  return true;
}

void TKDBTable::ApplyRange() {
  CheckBrowseMode();
  CallEngineAbortSwallowed([&] {
    // The move to the first row happens only when the range changed, so applying the same range
    // twice keeps the current position.
    if (SetCursorRange()) First();
  });
}

void TKDBTable::CancelRange() {
  CheckBrowseMode();
  UpdateCursorPos();
  // Without a range in effect the cursor did not change, and the rows need no refresh.
  if (ResetCursorRange()) Resync({});
}

void TKDBTable::SetRange(const std::vector<Variant>& StartValues, const std::vector<Variant>& EndValues) {
  CheckBrowseMode();
  SetKeyFields(kiRangeStart, StartValues);
  SetKeyFields(kiRangeEnd, EndValues);
  ApplyRange();
}

// ---- Master and detail -------------------------------------------------------------------------

bool TKDBTable::MasterLinked() const {
  // The link needs field names as well as an active source; with an empty field list the table is
  // shown unrestricted.
  return FMasterLink->ReadActive() && !FMasterLink->ReadFields().empty();
}

std::vector<Variant> TKDBTable::MasterValues() const {
  std::vector<Variant> values;
  for (TField* field : FMasterLink->ReadFields()) values.push_back(field->ReadAsVariant());
  return values;
}

void TKDBTable::SetLinkRanges() {
  // Passing true marks the key as modified even if every master value is null. The buffer then
  // differs from a cleared one, so SetCursorRange still limits the table.
  FillKeyBuffer(kiRangeStart, MasterValues(), true);
  // Start and end hold the same key: a master value of 7 gives the range from 7 to 7, the rows
  // whose leading index column is 7.
  CopyKeyBuffer(Key(kiRangeStart), Key(kiRangeEnd));
}

void TKDBTable::CheckMasterRange() {
  if (!MasterLinked() || FIndexFieldCount == 0) return;
  SetLinkRanges();
  // Sets the range without moving to the first row, unlike ApplyRange, because this runs while the
  // table is being opened or its index switched.
  SetCursorRange();
}

void TKDBTable::MasterChanged() {
  if (!ReadActive() || ReadHandle() == nullptr) return;
  CheckBrowseMode();
  SetLinkRanges();
  // If the master moves to a row with the same link values, the buffers equal those in effect and
  // the detail keeps its position.
  ApplyRange();
}

void TKDBTable::MasterDisabled() {
  if (!ReadActive() || ReadHandle() == nullptr) return;
  try {
    CancelRange();
  } catch (...) {
    // The master went away; the detail keeps whatever rows it shows.
  }
}

void TKDBTable::DoOnNewRecord() {
  if (MasterLinked()) {
    std::vector<Variant> values = MasterValues();
    // Values go to the leading index columns by position, so that the new row falls inside the
    // master's range. This runs before the base class's handling, which therefore already finds
    // them in place.
    for (size_t item = 0; item < values.size(); ++item)
      GetIndexField(static_cast<int32_t>(item))->WriteAsVariant(values[item]);
  }
  TKDBDBDataSet::DoOnNewRecord();
}

void TKDBTable::GetDetailLinkFields(std::vector<TField*>& MasterFields, std::vector<TField*>& DetailFields) {
  MasterFields.clear();
  DetailFields.clear();
  TDataSource* source = ReadMasterSource();
  if (source == nullptr || source->ReadDataSet() == nullptr || ReadMasterFields().empty()) return;
  source->ReadDataSet()->GetFieldList(MasterFields, ReadMasterFields());
  ReadIndexDefs().Update();
  TIndexDef* index = nullptr;
  if (!FIndexName.empty())
    index = FFieldsIndex ? ReadIndexDefs().GetIndexForFields(FIndexName, false)
                         : ReadIndexDefs().FindIndex(FIndexName);
  // Searches for the primary index when no index is selected, and also when the selected one is
  // not among the definitions.
  for (int32_t number = 0; index == nullptr && number < ReadIndexDefs().ReadCount(); ++number)
    if (ReadIndexDefs()[number]->ReadOptions().Contains(ixPrimary)) index = ReadIndexDefs()[number];
  if (index != nullptr) GetFieldList(DetailFields, index->ReadFields());
}

void TKDBTable::GotoCurrent(TKDBTable* Table) {
  CheckActive();
  CheckBrowseMode();
  Table->CheckBrowseMode();
  // Names are compared without regard to case but as whole texts, schema included, so
  // "sales.orders" and "orders" count as different tables.
  if (!EqualsIgnoreCase(ReadDatabaseName(), Table->ReadDatabaseName()) ||
      !EqualsIgnoreCase(FTableName, Table->ReadTableName()))
    DatabaseError(u"Source and destination tables are incompatible");
  // Brings the other table's cursor to the row it displays, since the row is read from the cursor
  // and not from its record buffer.
  Table->UpdateCursorPos();
  std::unique_ptr<TKDBCursorRow> row = Table->ReadHandle()->CreateRow(true);
  CallEngineAbortSwallowed([&] {
    Table->ReadHandle()->ReadCurrentRow(*row);
    ReadHandle()->SetToRowValues(row->ReadValues());
  });
  DoBeforeScroll();
  Resync({rmCenter, rmExact});
  DoAfterScroll();
}

// ---- Writes with the session's messages --------------------------------------------------------

void TKDBTable::DataEvent(TDataEvent Event, intptr_t Info) {
  // The definitions are marked before the base class handles the event, so a reader reacting to it
  // already sees them as out of date.
  if (Event == dePropertyChange) ReadIndexDefs().WriteUpdated(false);
  TKDBDBDataSet::DataEvent(Event, Info);
}

void TKDBTable::WithMessages(const std::function<void()>& Work) {
  // The session's handlers are set only around Work, so messages raised during a write reach the
  // events of the table doing the writing.
  WithSessionHandlers([this](int32_t PercentDone, bool& Continue) { DoProgress(PercentDone, Continue); },
                      [this](const KString& Text) { DoStatusMessage(Text); },
                      [this](const KString& Text) { DoLogMessage(Text); }, Work);
}

void TKDBTable::InternalPost() {
  WithMessages([this] { TKDBDBDataSet::InternalPost(); });
}

void TKDBTable::InternalDelete() {
  WithMessages([this] { TKDBDBDataSet::InternalDelete(); });
}

// ---- Provider hooks ----------------------------------------------------------------------------

bool TKDBTable::HasFieldsOf(const TIndexDef& Def) const {
  KStringView names = Def.ReadFields();
  while (true) {
    size_t end = names.find(u';');
    // For "Id; Name" the pieces are "Id" and "Name", the blank being trimmed. Without a further
    // semicolon the rest of the text is the last piece.
    KString name = TrimBlanksAndLineBreaks(names.substr(0, end));
    if (FindField(name) == nullptr) return false;
    if (end == KStringView::npos) return true;
    names.remove_prefix(end + 1);
  }
}

KString TKDBTable::PSGetKeyFields() {
  KString fields = TKDBDBDataSet::PSGetKeyFields();
  if (!fields.empty()) return fields;
  try {
    TIndexDefs& defs = ReadIndexDefs();
    defs.Update();
    // The primary key is a unique key too, though its definition is marked primary only.
    for (int32_t index = 0; index < defs.ReadCount(); ++index) {
      const TIndexDef& def = *defs[index];
      TIndexOptions options = def.ReadOptions();
      // The first match in definition order wins, so a unique index listed before the primary key
      // is chosen; PSGetDefaultOrder, in contrast, looks for primary first.
      if ((options.Contains(ixUnique) || options.Contains(ixPrimary)) && HasFieldsOf(def))
        return def.ReadFields();
    }
  } catch (const Exception&) {
    // A provider without key fields finds rows by all of them.
  }
  return KString();
}

void TKDBTable::PSSetCommandText(KStringView CommandText) {
  // Goes through the property, so naming a different table requires a closed dataset, while the
  // same name again is accepted at any time.
  if (!CommandText.empty()) WriteTableName(KString(CommandText));
}

std::unique_ptr<TIndexDef> TKDBTable::PSGetDefaultOrder() {
  TIndexDefs& defs = ReadIndexDefs();
  defs.Update();
  const TIndexDef* chosen = nullptr;
  if (!FIndexName.empty()) {
    const TIndexDef* selected =
        FFieldsIndex ? defs.GetIndexForFields(FIndexName, false) : defs.FindIndex(FIndexName);
    // A selected index with a field the dataset lacks is passed over, and the search goes on with
    // the primary and unique ones.
    if (selected != nullptr && HasFieldsOf(*selected)) chosen = selected;
  }
  // The outer loop runs over the kinds, so every primary definition is tried before the first
  // unique one, whatever their order in the list.
  for (TIndexOption kind : {ixPrimary, ixUnique}) {
    for (int32_t index = 0; chosen == nullptr && index < defs.ReadCount(); ++index)
      if (defs[index]->ReadOptions().Contains(kind) && HasFieldsOf(*defs[index])) chosen = defs[index];
  }
  if (chosen == nullptr) return nullptr;
  auto copy = std::make_unique<TIndexDef>(nullptr, KString(), KString(), TIndexOptions{});
  // A copy is returned because the caller owns the result, while the list's own definitions are
  // replaced at the next refill.
  copy->Assign(*chosen);
  return copy;
}

std::unique_ptr<TIndexDefs> TKDBTable::PSGetIndexDefs(TIndexOptions IndexTypes) {
  ReadIndexDefs().Update();
  return TKDBDBDataSet::PSGetIndexDefs(IndexTypes);
}

void TKDBTable::AssignRangeParams(const TParams& Params) {
  for (int32_t index = 0; index < Params.ReadCount(); ++index) {
    const TParam& param = *Params[index];
    // The position counts all parameters, not just unnamed ones: an unnamed one after a named one
    // is at 1 and sets the second index field.
    TField* field = param.ReadName().empty() ? GetIndexField(index) : FieldByName(param.ReadName());
    field->WriteAsVariant(param.ReadValue());
  }
}

void TKDBTable::PSSetParams(const TParams& Params) {
  if (Params.ReadCount() > 0) {
    Open();
    // Each of the two calls clears its buffer and enters the set-key state, so the same values are
    // assigned twice. The column count stays 0, which makes the range use all index columns.
    SetRangeStart();
    AssignRangeParams(Params);
    SetRangeEnd();
    AssignRangeParams(Params);
    ApplyRange();
  } else if (ReadActive()) {
    CancelRange();
  }
  PSReset();
}

}  // namespace kdb
