// TKDBDataSet: opening and closing over the cursor, the row pool and record buffers, reading
// records, bookmarks, field data and record numbers. Editing, filters, finding and locating
// are in kdbcomp_dataset_edit.cpp.
#include "engine/components/kdbcomp_dataset.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "engine/base/kdbtypefunc.h"
#include "engine/components/kdbcomp_blobstream.h"
#include "platform/rtl/exceptionhook.h"

namespace kdb {

namespace {

// Stands in a buffer's first four bytes in place of a pool position. It is negative, so it can
// never equal a position in FCursorRows; RowOf turns it into the cursor's own filter row.
constexpr int32_t kFilterRowIndex = -2;
constexpr int32_t kRowIndexBytes = 4;
constexpr int32_t kRecordInfoBytes = 13;  // int32 sequence number, uint8 flag, uint64 rows stamp
constexpr int32_t kRowsStampAt = 5;       // the stamp's offset in the record information

// Copies through memcpy because the record information need not be aligned: the stamp starts 5
// bytes into it, and the calculated fields before it can have any size.
template <typename T>
T Get(const uint8_t* Data) {
  T value;
  std::memcpy(&value, Data, sizeof value);
  return value;
}

template <typename T>
void Put(uint8_t* Data, T Value) {
  std::memcpy(Data, &Value, sizeof Value);
}

// Bytes a value's raw engine form can need at most: the scratch space of a bookmark slot.
size_t RawFormBound(const TKDBRowColumn& Column) {
  // A negative length counts as 0. A column of length 10 and size 22 gets 20 + 22 + 16 = 58 bytes.
  // WriteBookmark and ReadBookmark both step by this figure, so changing it changes the form of
  // every bookmark.
  return static_cast<size_t>(std::max(Column.ReadLength(), 0)) * 2 + static_cast<size_t>(Column.ReadSize()) +
         16;
}

}  // namespace

TKDBDataSet::TKDBDataSet(TComponent* AOwner) : TDataSet(AOwner) {}

TKDBDataSet::~TKDBDataSet() {
  try {
    Close();
  } catch (...) {
    // a destructor never throws; the cursor goes with the object
  }
  // Normally closing has emptied the pool already. This covers a Close that threw part way, and
  // detaches any BLOB streams still pointing into the rows.
  FreePoolRows();
}

bool TKDBDataSet::ReadReadOnly() const {
  // While a cursor is open, either side can make the dataset read-only: a cursor that refuses
  // changes wins over a FReadOnly of false.
  return FHandle ? FHandle->ReadReadOnly() || FReadOnly : FReadOnly;
}

void TKDBDataSet::WriteReadOnly(bool Value) {
  if (Value == FReadOnly) return;
  CheckInactive();
  FReadOnly = Value;
}

void TKDBDataSet::WriteAutoDisplayLabels(bool Value) {
  if (Value == FAutoDisplayLabels) return;
  FAutoDisplayLabels = Value;
  // Switching on relabels the fields of an open dataset at once. Switching off changes nothing on
  // screen, as SetFieldDisplayLabels then returns early and the labels already given stay.
  SetFieldDisplayLabels();
}

namespace {

// Each data and internal calculated field of Fields with the cursor column it shows.
template <typename F>
void ForEachColumnField(TFields& Fields, TKDBCursor& Cursor, F&& Visit) {
  // Field numbers count from 1 and cursor columns from 0. With 3 columns, field number 3 shows
  // column 2, while 0 and 4 have no column and are skipped.
  TKDBCursorColumns& columns = Cursor.ReadCursorColumns();
  for (int32_t index = 0; index < Fields.ReadCount(); ++index) {
    TField* field = Fields[index];
    if (field->ReadFieldKind() != fkData && field->ReadFieldKind() != fkInternalCalc) continue;
    int32_t fieldNo = field->ReadFieldNo();
    if (fieldNo < 1 || fieldNo > columns.ReadCount()) continue;
    Visit(*field, *columns.GetCursorColumn(fieldNo - 1));
  }
}

}  // namespace

void TKDBDataSet::SetFieldDisplayLabels() {
  if (!FHandle || !FAutoDisplayLabels) return;
  ForEachColumnField(ReadFields(), *FHandle, [](TField& Field, const TKDBCursorColumn& Column) {
    if (!Column.ReadDescription().empty()) Field.WriteDisplayLabel(Column.ReadDescription());
  });
}

void TKDBDataSet::SetFieldOrigins() {
  if (!FHandle) return;
  ForEachColumnField(ReadFields(), *FHandle, [](TField& Field, const TKDBCursorColumn& Column) {
    Field.WriteOrigin(Column.ReadSourceColumn()->ReadOrigin());
  });
}

void TKDBDataSet::WriteRemoteReadSize(int32_t Value) {
  // Zero and negative sizes are ignored rather than reported, so FRemoteReadSize keeps its last
  // usable value. A closed dataset hands it to the cursor later, in InternalOpen.
  if (Value <= 0 || Value == FRemoteReadSize) return;
  FRemoteReadSize = Value;
  if (ReadActive() && FHandle) FHandle->WriteRowsToRead(Value);
}

void TKDBDataSet::CheckOpenHandle() const {
  CheckActive();
  if (!FHandle) DatabaseError(SDataSetClosed);
}

// --- opening and closing

void TKDBDataSet::OpenCursor(bool InfoQuery) {
  // The cursor has to exist before the base class opens, because InternalOpen returns at once
  // without FHandle and InternalInitFieldDefs reads its columns.
  FHandle = CreateHandle();
  if (!FHandle) DatabaseError(u"Error creating table handle");
  TDataSet::OpenCursor(InfoQuery);
}

void TKDBDataSet::CloseCursor() {
  // Runs whether or not the base close throws, so the cursor is destroyed exactly once. FHandle is
  // cleared before DestroyHandle, so code reached from there finds no cursor instead of a
  // half-destroyed one.
  auto release = [this] {
    DropCachedUpdates();
    TKDBCursor* handle = FHandle;
    FHandle = nullptr;
    FColumnReadsHandle = nullptr;
    FFetchingHandle = nullptr;  // its hold goes with it
    if (handle) DestroyHandle(handle);
  };
  try {
    // FHandle is still set here on purpose: InternalClose needs it to drop the filter and does
    // nothing without it.
    TDataSet::CloseCursor();
  } catch (...) {
    release();
    throw;
  }
  release();
}

void TKDBDataSet::InternalOpen() {
  if (!FHandle) return;
  // The steps from here build on each other. ComputeLayout adds up the bookmark size and the
  // calculated fields' size, so both must be settled before it, and AllocWorkBuffers needs the
  // total that it computes.
  WriteBookmarkSize(ComputeBookmarkSize());
  FBookmarkValues1 = std::make_unique<TKDBContainedBookmarkValues>(*FHandle);
  FBookmarkValues2 = std::make_unique<TKDBContainedBookmarkValues>(*FHandle);
  FCanModify = !FHandle->ReadReadOnly();
  // Clearing the updated mark makes Update build the definitions afresh from this cursor instead
  // of keeping those of an earlier open.
  ReadFieldDefs().WriteUpdated(false);
  ReadFieldDefs().Update();
  CreateAndBindFields();
  SetFieldDisplayLabels();
  SetFieldOrigins();
  ComputeLayout();
  AllocWorkBuffers();
  FHandle->WriteRowsToRead(FRemoteReadSize);
  HandleOpened();
  // Filters go on before First, so the starting position is found with them in force.
  if (ReadFiltered()) ActivateFilters();
  CallEngine([&] { FHandle->First(); });
}

void TKDBDataSet::InternalClose() {
  if (!FHandle) return;
  DeactivateFilters(true);
  // Zero means that no expression filter was ever set on this cursor.
  if (FExprFilterHandle != 0) {
    try {
      FHandle->DropFilter(FExprFilterHandle);
    } catch (...) {
      // closing goes on whatever the cursor says about its filter
    }
    FExprFilterHandle = 0;
  }
  HandleClosing();
  FreeWorkBuffers();
  // The field may go with the default fields; a dataset opened again is not sequenced.
  FSequenceField = nullptr;
  BindFields(false);
  if (ReadDefaultFields()) DestroyFields();
  FCanModify = false;
  // Takes whatever rows are left. A record buffer freed after this releases nothing, since
  // ReleasePoolRow refuses an index beyond the emptied list.
  FreePoolRows();
  FBookmarkValues1.reset();
  FBookmarkValues2.reset();
}

void TKDBDataSet::InternalInitFieldDefs() {
  InitFieldDefsFrom(*FHandle);
}

void TKDBDataSet::ResetRecordBuffers() {
  // The work buffers have the size of the old layout, so they go before the layout changes and are
  // made again after it. The base class's record buffers are replaced around the callback, which
  // works out the new bookmark size and offsets.
  FreeWorkBuffers();
  ReallocateRecordBuffers([this] {
    WriteBookmarkSize(ComputeBookmarkSize());
    FBookmarkValues1 = std::make_unique<TKDBContainedBookmarkValues>(*FHandle);
    FBookmarkValues2 = std::make_unique<TKDBContainedBookmarkValues>(*FHandle);
    ComputeLayout();
  });
  AllocWorkBuffers();
}

void TKDBDataSet::InitFieldDefsFrom(TKDBCursor& Cursor) {
  TFieldDefs& defs = ReadFieldDefs();
  TKDBCursorColumns& columns = Cursor.ReadCursorColumns();
  int32_t characterSet = Cursor.ReadCharacterSet();
  // Each BeginUpdate needs its EndUpdate, so the failure path below ends the update too before
  // passing the exception on.
  defs.BeginUpdate();
  try {
    defs.Clear();
    for (int32_t index = 0; index < columns.ReadCount(); ++index) {
      const TKDBCursorColumn& column = *columns.GetCursorColumn(index);
      const TKDBCursorTableColumn& source = *column.ReadSourceColumn();
      TFieldType type = DataTypeToFieldType(source.ReadDataType(), source.ReadSubType(), characterSet);
      int32_t size = 0;
      // Only these types carry a size: the length for character and byte columns, the scale for
      // decimals. A character column of length 30 gives 30, a decimal with scale 2 gives 2, an
      // integer gives 0.
      switch (source.ReadDataType()) {
        case DataTypeCharacter:
        case DataTypeBytes:
          size = source.ReadLength();
          break;
        case DataTypeDecimal:
          size = source.ReadScale();
          break;
        default:
          break;
      }
      // One definition is added per cursor column, in cursor order. That order is what lets a
      // field number minus one serve as a column index in ForEachColumnField.
      TFieldDef* def = defs.Add(column.ReadName(), type, size, false);
      def->WriteInternalCalcField(source.ReadComputed());
      // A column is read-only when either the cursor or its source column says so. SetFieldData
      // later refuses writes through the field's own read-only mark.
      if (column.ReadReadOnly() || source.ReadReadOnly()) {
        TFieldAttributes attributes = def->ReadAttributes();
        attributes.Include(faReadonly);
        def->WriteAttributes(attributes);
      }
    }
  } catch (...) {
    defs.EndUpdate();
    throw;
  }
  defs.EndUpdate();
}

// --- the row pool and the record layout

int32_t TKDBDataSet::TakePoolRow() {
  // The row is made before the pool is touched, so a failure here leaves both the list and the
  // count as they were.
  std::unique_ptr<TKDBCursorRow> row = FHandle->CreateRow(true);
  // Positions emptied earlier are used again first. With rows at 0, 1 and 2, releasing 1 and
  // taking another yields 1, so the list grows only when it has no gap.
  auto free = std::find(FCursorRows.begin(), FCursorRows.end(), nullptr);
  if (free != FCursorRows.end()) {
    *free = std::move(row);
    ++FNumUsedCursorRows;
    return static_cast<int32_t>(free - FCursorRows.begin());
  }
  FCursorRows.push_back(std::move(row));
  ++FNumUsedCursorRows;
  return static_cast<int32_t>(FCursorRows.size()) - 1;
}

void TKDBDataSet::ReleasePoolRow(int32_t Index) {
  // Tolerates an index that is out of range or already released, so freeing a buffer whose row
  // went earlier does not lower the count twice.
  if (Index < 0 || Index >= static_cast<int32_t>(FCursorRows.size()) || !FCursorRows[Index]) return;
  // BLOB streams borrow values inside the row and must let go before it is destroyed. The position
  // is then emptied, not erased, because other buffers hold the indexes of later rows.
  DetachBlobStreams(Index);
  FCursorRows[Index].reset();
  --FNumUsedCursorRows;
}

void TKDBDataSet::FreePoolRows() {
  DetachBlobStreams(kAllBlobRows);
  FCursorRows.clear();
  FNumUsedCursorRows = 0;
}

void TKDBDataSet::DetachBlobStreams(int32_t RowIndex) {
  // A detached stream leaves the list here because its destructor returns early and no longer
  // removes itself. kAllBlobRows matches every stream, whatever its row.
  std::erase_if(FBlobStreams, [RowIndex](TKDBBlobStream* Stream) {
    if (RowIndex != kAllBlobRows && Stream->FRowIndex != RowIndex) return false;
    Stream->Detach();
    return true;
  });
}

// Each key column takes one NULL byte plus its fixed bound, and a row ID adds four bytes. Columns
// with bounds of 58 and 24 and a row ID make 59 + 25 + 4 = 88. Fixed widths let both reader and
// writer find a slot without any stored lengths.
int32_t TKDBDataSet::ComputeBookmarkSize() const {
  TKDBBookmarkColumns& columns = FHandle->ReadBookmarkColumns();
  int32_t size = 0;
  for (int32_t index = 0; index < columns.ReadCount(); ++index) {
    const TKDBCursorTableColumn& source = *columns.GetIndexColumn(index)->ReadSourceColumn();
    size += 1 + static_cast<int32_t>(RawFormBound(source));
  }
  if (FHandle->ReadBookmarkRowID()) size += 4;
  return size;
}

void TKDBDataSet::ComputeLayout() {
  // The column list may describe a cursor or columns that are being replaced; forgetting its
  // cursor marks it as out of date.
  FColumnReadsHandle = nullptr;
  // A buffer holds the pool index, the calculated fields, the record information and the bookmark,
  // in that order. With 20 bytes of calculated fields and an 88-byte bookmark, the information
  // starts at 24, the bookmark at 37, and the buffer is 125 bytes long.
  WriteCalcFieldsOffset(kRowIndexBytes);
  FRecordInfoOffset = kRowIndexBytes + ReadCalcFieldsSize();
  FBookmarkOffset = FRecordInfoOffset + kRecordInfoBytes;
  FRecordBufferSize = FBookmarkOffset + ReadBookmarkSize();
}

void TKDBDataSet::AllocWorkBuffers() {
  FOldRecordBuffer = AllocRecordBuffer();
  RowOf(FOldRecordBuffer)->Initialize();  // old values read NULL until an edit parks a record
  // The filter buffer is allocated by hand and takes no pool row, because its row belongs to the
  // cursor. FreeWorkBuffers therefore deletes it directly instead of going through
  // FreeRecordBuffer.
  FFilterRecordBuffer = new uint8_t[static_cast<size_t>(FRecordBufferSize)]();
  Put<int32_t>(FFilterRecordBuffer, kFilterRowIndex);
}

void TKDBDataSet::FreeWorkBuffers() {
  if (FOldRecordBuffer) FreeRecordBuffer(FOldRecordBuffer);
  delete[] FFilterRecordBuffer;
  FFilterRecordBuffer = nullptr;
}

TRecordBuffer TKDBDataSet::AllocRecordBuffer() {
  auto* buffer = new uint8_t[static_cast<size_t>(FRecordBufferSize)]();
  try {
    // Every buffer owns one pool row, named by its first four bytes. If no row can be made, the
    // bytes are freed before the exception goes on, so nothing is left half built.
    Put<int32_t>(buffer, TakePoolRow());
  } catch (...) {
    delete[] buffer;
    throw;
  }
  return buffer;
}

void TKDBDataSet::FreeRecordBuffer(TRecordBuffer& Buffer) {
  if (!Buffer) return;
  ReleasePoolRow(Get<int32_t>(Buffer));
  delete[] Buffer;
  Buffer = nullptr;
}

// Answers null for a missing buffer, a closed cursor, an index outside the pool or a released
// position, so callers that can meet these cases must test the result.
TKDBCursorRow* TKDBDataSet::RowOf(TRecordBuffer Buffer) const {
  if (!Buffer || !FHandle) return nullptr;
  int32_t index = Get<int32_t>(Buffer);
  if (index == kFilterRowIndex) return FHandle->ReadFilterRow();
  if (index < 0 || index >= static_cast<int32_t>(FCursorRows.size())) return nullptr;
  return FCursorRows[static_cast<size_t>(index)].get();
}

TKDBRowValue* TKDBDataSet::RowValueOf(TRecordBuffer Buffer, const TField* Field) const {
  // The way from field to value takes two steps: the field number selects a cursor column, whose
  // source position then selects the value in the row. The two numbers differ when the cursor
  // shows columns in another order than the row stores them.
  TKDBCursorRow* row = RowOf(Buffer);
  const TColumnRead* read = row ? ColumnReadOf(Field->ReadFieldNo()) : nullptr;
  return read ? row->ReadValues().GetValue(read->Position) : nullptr;
}

void TKDBDataSet::MakeColumnReads() const {
  // A list cut short by a failure is never taken for the cursor's: the cursor is noted last.
  FColumnReadsHandle = nullptr;
  FColumnReads.clear();
  FAnyComputedRead = false;
  if (!FHandle) return;
  TKDBCursorColumns& columns = FHandle->ReadCursorColumns();
  FColumnReads.reserve(static_cast<size_t>(columns.ReadCount()));
  for (int32_t index = 0; index < columns.ReadCount(); ++index) {
    const TKDBCursorTableColumn& source = *columns.GetCursorColumn(index)->ReadSourceColumn();
    FColumnReads.push_back(TColumnRead{source.ReadPosition(), source.ReadComputed()});
    FAnyComputedRead = FAnyComputedRead || source.ReadComputed();
  }
  FColumnReadsHandle = FHandle;
}

int32_t TKDBDataSet::GetRecordSize() const {
  // The whole row: rows beyond 64 KiB are no reason to report a wrong size.
  return FHandle ? FHandle->ReadColumns().ReadRowsetRowSize() : 0;
}

int32_t TKDBDataSet::ReadSequence(TRecordBuffer Buffer) const {
  return Get<int32_t>(Buffer + FRecordInfoOffset);
}

void TKDBDataSet::WriteSequence(TRecordBuffer Buffer, int32_t Value) const {
  Put<int32_t>(Buffer + FRecordInfoOffset, Value);
}

// --- reading records

void TKDBDataSet::WriteBookmark(TRecordBuffer Buffer, TKDBCursorRow& Row) const {
  // The whole bookmark is zeroed first, so a NULL column leaves only its flag byte set and nothing
  // remains of the record the buffer held before.
  uint8_t* slot = Buffer + FBookmarkOffset;
  std::memset(slot, 0, static_cast<size_t>(ReadBookmarkSize()));
  TKDBBookmarkColumns& columns = FHandle->ReadBookmarkColumns();
  TKDBBookmarkValues& values = Row.ReadBookmarkValues();
  std::vector<uint8_t>& scratch = FBookmarkScratch;
  for (int32_t index = 0; index < columns.ReadCount() && index < values.ReadCount(); ++index) {
    size_t width = RawFormBound(*columns.GetIndexColumn(index)->ReadSourceColumn());
    TKDBValue* value = values.ReadItems(index);
    // The value is saved into a larger scratch area and just the fixed width is copied out, so the
    // slot's neighbours are never written by SaveRaw.
    scratch.assign(width + 64, 0);
    bool present = value && value->SaveRaw(scratch.data(), false);
    // A flag of 1 marks NULL, both for a missing value and for one whose SaveRaw answers false.
    // ReadBookmark tests for nonzero.
    slot[0] = present ? 0 : 1;
    if (present) std::memcpy(slot + 1, scratch.data(), width);
    slot += 1 + width;
  }
  if (FHandle->ReadBookmarkRowID()) Put<int32_t>(slot, values.ReadRowID());
}

bool TKDBDataSet::ReadBookmark(const uint8_t* Data, size_t Size, TKDBContainedBookmarkValues& Values) const {
  Values.Clear();
  // The length is the one check on foreign data: a bookmark taken under a layout of another size
  // is refused, and so is any bookmark when the cursor has neither key columns nor a row ID.
  if (!Data || Size != static_cast<size_t>(ReadBookmarkSize()) || Size == 0) return false;
  TKDBBookmarkColumns& columns = FHandle->ReadBookmarkColumns();
  const uint8_t* slot = Data;
  // Each search decodes its bookmark first: a key of the usual widths is copied into the stack.
  std::array<uint8_t, 512> local;
  std::vector<uint8_t> large;
  for (int32_t index = 0; index < columns.ReadCount() && index < Values.ReadCount(); ++index) {
    size_t width = RawFormBound(*columns.GetIndexColumn(index)->ReadSourceColumn());
    TKDBValue* value = Values.ReadItems(index);
    if (slot[0] != 0) {
      value->WriteNull(true);
    } else {
      // The slot ends with zero bytes, so a text value always finds its terminator inside it.
      uint8_t* copy = local.data();
      // The stack area serves bounds up to 448 bytes, as 448 + 64 is exactly 512. A bound of 449
      // goes to the heap.
      if (width + 64 > local.size()) {
        large.assign(width + 64, 0);
        copy = large.data();
      }
      std::memcpy(copy, slot + 1, width);
      // The stack area is not initialized and still holds the previous column's bytes, so the part
      // after the value must be cleared each time.
      std::memset(copy + width, 0, 64);
      value->LoadRaw(copy, false);
    }
    slot += 1 + width;
  }
  if (FHandle->ReadBookmarkRowID()) Values.WriteRowID(Get<int32_t>(slot));
  return true;
}

uint64_t TKDBDataSet::ReadRowsStamp(TRecordBuffer Buffer) const {
  return Get<uint64_t>(Buffer + FRecordInfoOffset + kRowsStampAt);
}

void TKDBDataSet::WriteRowsStamp(TRecordBuffer Buffer, uint64_t Value) const {
  Put<uint64_t>(Buffer + FRecordInfoOffset + kRowsStampAt, Value);
}

bool TKDBDataSet::FillBuffer(TRecordBuffer Buffer) {
  // Loads the cursor's current row into the buffer's pool row; TakeCurrentRow then fills in the
  // rest of the buffer. False means the row was deleted and the caller must move on.
  FHandle->GetCurrentRow(*RowOf(Buffer), false);
  return TakeCurrentRow(Buffer);
}

bool TKDBDataSet::TakeCurrentRow(TRecordBuffer Buffer) {
  TKDBCursorRow& row = *RowOf(Buffer);
  WriteRowsStamp(Buffer, FHandle->ReadRowsStamp());
  // A row this cursor deleted stays current until the next move; a dataset never shows it.
  if (row.ReadStatus() == 1) return false;
  // An unsequenced cursor has no record numbers, and GetRecNo passes this -1 on to its caller.
  WriteSequence(Buffer, IsSequenced() ? row.ReadNumber() : -1);
  Buffer[FRecordInfoOffset + 4] = static_cast<uint8_t>(bfCurrent);
  GetCalcFields(Buffer);
  WriteBookmark(Buffer, row);
  return true;
}

TGetResult TKDBDataSet::StepRecord(TRecordBuffer Buffer, bool Forward) {
  TKDBCursor& cursor = *FHandle;
  // The end the move leaves from, and the end it goes to.
  auto atFromEnd = [&] { return Forward ? cursor.ReadBoF() : cursor.ReadEoF(); };
  auto atToEnd = [&] { return Forward ? cursor.ReadEoF() : cursor.ReadBoF(); };
  auto step = [&] { Forward ? cursor.Next() : cursor.Prior(); };
  const TGetResult atEnd = Forward ? grEOF : grBOF;
  // An empty result stands at both ends at once, so it fails this test and leaves through the
  // other branch with the end result.
  if (atFromEnd() && !atToEnd()) {
    // Standing on the first (last) row before it was read: read it, and leave the cursor on it.
    bool filled = FillBuffer(Buffer);
    // The cursor steps off the row and comes back so that it no longer reports the end it started
    // from. With rows A and B, the first forward call reads A, goes to B and returns to A; the
    // next call must find BoF cleared, or it would deliver A again.
    step();
    if (filled) {
      // With a single row the step runs off the far end, so the cursor is put back through the
      // bookmark of the row just read instead of by an opposite step.
      if (atToEnd()) {
        FBookmarkValues1->Assign(RowOf(Buffer)->ReadBookmarkValues());
        cursor.SetToBookmark(*FBookmarkValues1);
      } else {
        Forward ? cursor.Prior() : cursor.Next();
      }
      return grOK;
    }
    // The row was deleted and the step has already moved past it, so the loop below starts with
    // the next row.
    if (atToEnd()) return atEnd;
  } else {
    if (atToEnd()) return atEnd;
    step();
    if (atToEnd()) return atEnd;
  }
  // Skips deleted rows until one can be shown or the end is reached. The cursor stays on the row
  // delivered.
  while (!FillBuffer(Buffer)) {
    step();
    if (atToEnd()) return atEnd;
  }
  return grOK;
}

TGetResult TKDBDataSet::GetRecord(TRecordBuffer Buffer, TGetMode Mode, bool DoCheck) {
  (void)DoCheck;
  try {
    TKDBCursor& cursor = *FHandle;
    switch (Mode) {
      case gmCurrent:
        // Both ends at once means there are no rows, which is told apart from merely standing
        // before the first or after the last.
        if (cursor.ReadBoF() && cursor.ReadEoF()) return grError;
        if (cursor.ReadBoF()) return grBOF;
        if (cursor.ReadEoF()) return grEOF;
        if (FillBuffer(Buffer)) return grOK;
        // Deleted under the cursor: the record after it is the current one now.
        return StepRecord(Buffer, true);
      case gmNext:
        return StepRecord(Buffer, true);
      case gmPrior:
        return StepRecord(Buffer, false);
    }
    return grError;
  } catch (...) {
    // No exception leaves this method: any failure of the cursor reaches the caller as grError,
    // without its message.
    return grError;
  }
}

void TKDBDataSet::BeginFetchRecords() {
  // A second call during a fetch does nothing, so the saved row count is not overwritten by the
  // raised one and the lock hold is taken once.
  if (!FHandle || FFetchingHandle != nullptr) return;
  FFetchingHandle = FHandle;
  FSavedRowsToRead = FHandle->ReadRowsToRead();
  // Reads at least a full window at a time: with a read size of 1 and 20 buffers, the cursor
  // fetches 20 rows. A larger setting is kept.
  FHandle->WriteRowsToRead(std::max(FSavedRowsToRead, ReadBufferCount()));
  // The window shows one state of the table: its records are read under one hold of what the
  // cursor shares with other sessions (the table's read lock), not one per record.
  FHandle->BeginReadLockHold();
}

void TKDBDataSet::EndFetchRecords() {
  TKDBCursor* fetching = FFetchingHandle;
  FFetchingHandle = nullptr;
  // If the cursor was closed or replaced during the fetch, its hold ended with it, and the new
  // cursor must be neither reset nor released.
  if (fetching == nullptr || fetching != FHandle) return;
  if (FSavedRowsToRead != 0) fetching->WriteRowsToRead(FSavedRowsToRead);
  FSavedRowsToRead = 0;
  fetching->EndReadLockHold();
}

void TKDBDataSet::InternalFirst() {
  CallEngineAbortSwallowed([&] { FHandle->First(); });
}

void TKDBDataSet::InternalLast() {
  CallEngineAbortSwallowed([&] { FHandle->Last(); });
}

int32_t TKDBDataSet::GetRecordCount() const {
  CheckOpenHandle();
  return CallEngine([&] { return FHandle->ReadRowCount(); });
}

int32_t TKDBDataSet::GetRecNo() const {
  CheckActive();
  // A sequence field takes over completely: its value is the record number, and SetRecNo leaves
  // the move to the event handler.
  if (FSequenceField) return FSequenceField->ReadAsInteger();
  // While calculated fields are being worked out, the record in question is the one in the
  // calculation buffer, which need not be the active one.
  TRecordBuffer buffer = ReadState() == dsCalcFields ? CalcBuffer() : GetActiveRecBuf();
  if (!buffer) return -1;
  return ReadSequence(buffer);
}

void TKDBDataSet::SetRecNo(int32_t Value) {
  CheckBrowseMode();
  if (Value == GetRecNo()) return;
  if (FSequenceField) {
    // The handler moves the cursor; the buffers follow wherever it left it.
    DoSetSequence(Value);
    CursorPosChanged();
    Resync({rmExact, rmCenter});
    return;
  }
  bool moved = false;
  CallEngineAbortSwallowed([&] { moved = FHandle->SetToSequenceNumber(Value); });
  // Said even when the move failed, because the cursor may have left the active record either way.
  CursorPosChanged();
  // No such record: the dataset stays on its record; the next operation puts the cursor back.
  if (!moved) return;
  Resync({rmExact, rmCenter});
}

void TKDBDataSet::SetSequenceField(KStringView FieldName) {
  CheckOpenHandle();
  // Naming the present sequence field again returns early and spares the resync.
  if (FSequenceField && SameFieldName(FSequenceField->ReadFieldName(), FieldName)) return;
  TField* field = FieldByName(FieldName);
  if (dynamic_cast<TIntegerField*>(field) == nullptr)
    DatabaseError(u"A sequence field must have an Integer field type");
  FSequenceField = field;
  Resync({});
}

void TKDBDataSet::DoSetSequence(int32_t Value) {
  if (OnSetSequence) OnSetSequence(this, Value);
}

// --- bookmarks

void TKDBDataSet::GetBookmarkData(TRecordBuffer Buffer, TBookmark& Data) const {
  Data.assign(Buffer + FBookmarkOffset, Buffer + FBookmarkOffset + ReadBookmarkSize());
}

void TKDBDataSet::SetBookmarkData(TRecordBuffer Buffer, const TBookmark& Data) {
  // Data longer than a bookmark is cut, and shorter data is followed by zeros, so the slot never
  // keeps part of an older bookmark.
  size_t size = std::min(Data.size(), static_cast<size_t>(ReadBookmarkSize()));
  std::memset(Buffer + FBookmarkOffset, 0, static_cast<size_t>(ReadBookmarkSize()));
  if (size > 0) std::memcpy(Buffer + FBookmarkOffset, Data.data(), size);
}

TBookmarkFlag TKDBDataSet::GetBookmarkFlag(TRecordBuffer Buffer) const {
  return static_cast<TBookmarkFlag>(Buffer[FRecordInfoOffset + 4]);
}

void TKDBDataSet::SetBookmarkFlag(TRecordBuffer Buffer, TBookmarkFlag Value) {
  Buffer[FRecordInfoOffset + 4] = static_cast<uint8_t>(Value);
}

void TKDBDataSet::InternalGotoBookmark(const TBookmark& Bookmark) {
  CallEngineAbortSwallowed([&] {
    // A bookmark that cannot be decoded leaves the cursor where it is and raises nothing.
    if (ReadBookmark(Bookmark.data(), Bookmark.size(), *FBookmarkValues1))
      FHandle->SetToBookmark(*FBookmarkValues1);
  });
}

void TKDBDataSet::InternalSetToRecord(TRecordBuffer Buffer) {
  CallEngineAbortSwallowed([&] {
    if (ReadBookmark(Buffer + FBookmarkOffset, static_cast<size_t>(ReadBookmarkSize()), *FBookmarkValues1))
      FHandle->SetToBookmark(*FBookmarkValues1);
  });
}

bool TKDBDataSet::BookmarkValid(const TBookmark& Bookmark) {
  if (!FHandle || Bookmark.empty()) return false;
  // The test really moves the cursor to the bookmark, so the dataset is told first that its cursor
  // may no longer stand on the active record.
  CursorPosChanged();
  try {
    if (!ReadBookmark(Bookmark.data(), Bookmark.size(), *FBookmarkValues1)) return false;
    return FHandle->SetToBookmark(*FBookmarkValues1);
  } catch (const EKDBAbortException&) {
    return false;
  } catch (...) {
    RaiseComponentError();
  }
}

int32_t TKDBDataSet::CompareBookmarks(const TBookmark& Bookmark1, const TBookmark& Bookmark2) {
  if (Bookmark1.empty() && Bookmark2.empty()) return 0;
  // A missing bookmark sorts after a present one, and two missing ones are equal.
  if (Bookmark2.empty()) return -1;
  if (Bookmark1.empty()) return 1;
  if (!FHandle) return 0;
  return CompareBookmarkData(Bookmark1.data(), Bookmark1.size(), Bookmark2.data(), Bookmark2.size());
}

int32_t TKDBDataSet::CompareBookmarkData(const uint8_t* Data1, size_t Size1, const uint8_t* Data2,
                                         size_t Size2) const {
  // Both are decoded before either is compared, which is why the dataset keeps two sets of
  // bookmark values.
  bool valid1 = ReadBookmark(Data1, Size1, *FBookmarkValues1);
  bool valid2 = ReadBookmark(Data2, Size2, *FBookmarkValues2);
  // An undecodable bookmark sorts last, like a missing one: if only the first is valid the answer
  // is 0 - 1 = -1, and if neither is, 0.
  if (!valid1 || !valid2) return static_cast<int32_t>(valid2) - static_cast<int32_t>(valid1);
  int32_t result = FBookmarkValues1->Compare(*FBookmarkValues2, 0, false);
  if (result != 0) return result < 0 ? -1 : 1;
  if (!FHandle->ReadBookmarkRowID()) return 0;
  // The row ID settles equal keys. Key 5 in row 3 against key 5 in row 7 gives -1; without row IDs
  // the two count as the same place.
  int32_t id1 = FBookmarkValues1->ReadRowID();
  int32_t id2 = FBookmarkValues2->ReadRowID();
  return id1 < id2 ? -1 : (id1 > id2 ? 1 : 0);
}

// --- record preparation and field data

void TKDBDataSet::ClearCalcFields(TRecordBuffer Buffer) {
  if (ReadCalcFieldsSize() > 0)
    std::memset(Buffer + ReadCalcFieldsOffset(), 0, static_cast<size_t>(ReadCalcFieldsSize()));
}

void TKDBDataSet::InternalInitRecord(TRecordBuffer Buffer) {
  // Field writes are refused in browse state by CheckFieldDataState, so there the row is
  // initialized directly. In other states every field is cleared through its own object.
  if (ReadState() == dsBrowse) {
    CallEngine([&] { FHandle->InitializeRow(*RowOf(Buffer)); });
    return;
  }
  for (int32_t index = 0; index < ReadFields().ReadCount(); ++index) ReadFields()[index]->Clear();
}

void TKDBDataSet::InitRecord(TRecordBuffer Buffer) {
  TDataSet::InitRecord(Buffer);
  WriteSequence(Buffer, 0);
  SetBookmarkFlag(Buffer, bfInserted);
}

TRecordBuffer TKDBDataSet::GetActiveRecBuf() const {
  switch (ReadState()) {
    case dsBrowse:
    case dsBlockRead:
      // With no records there is no buffer, so GetFieldData answers false and each field reads as
      // NULL.
      return ReadIsEmpty() ? nullptr : ActiveBuffer();
    case dsOldValue:
      return FOldRecordBuffer;
    default:
      return TDataSet::GetActiveRecBuf();
  }
}

bool TKDBDataSet::GetFieldData(const TField* Field, void* Buffer) const {
  TRecordBuffer record = GetActiveRecBuf();
  if (!record) return false;
  const int32_t fieldNo = Field->ReadFieldNo();
  // Fields without a column number keep their data in the buffer's calculated part, not in the
  // pool row.
  if (fieldNo <= 0) return GetCalcFieldData(record, Field, Buffer);
  TKDBCursorRow* row = RowOf(record);
  const TColumnRead* read = row ? ColumnReadOf(fieldNo) : nullptr;
  if (!read) return false;
  TKDBRowValue* value = row->ReadValues().GetValue(read->Position);
  // Field reads are the dataset's most frequent call: the session's mutex is taken only where
  // the read is engine work (TColumnRead).
  if (read->Computed) return CallEngine([&] { return value->SaveRaw(Buffer, true); });
  // The qualified name picks the free function; the dataset's own CallEngine, which takes the
  // session's mutex, would otherwise be found first.
  return kdb::CallEngine([&] { return value->SaveRaw(Buffer, true); });
}

void TKDBDataSet::GetFieldNulls(std::span<TField* const> Fields, std::vector<TFieldNull>& Nulls) const {
  // The record, rows and values GetFieldData reads, taken once: a stored column's value is NULL
  // exactly when GetFieldData answers false, and no other field's write changes it.
  Nulls.assign(Fields.size(), fnAsk);
  TRecordBuffer record = GetActiveRecBuf();
  TKDBCursorRow* row = record ? RowOf(record) : nullptr;
  for (size_t index = 0; index < Fields.size(); ++index) {
    const TField* field = Fields[index];
    const int32_t fieldNo = field->ReadFieldNo();
    // Fields of other datasets and those without a column stay fnAsk, as do computed columns
    // below: the caller has to ask GetFieldData for these.
    if (field->ReadDataSet() != this || fieldNo <= 0) continue;
    const TColumnRead* read = row ? ColumnReadOf(fieldNo) : nullptr;
    if (!read) {
      Nulls[index] = fnNull;  // no record or no such column: GetFieldData answers false
      continue;
    }
    if (read->Computed) continue;
    TKDBRowValue* value = row->ReadValues().GetValue(read->Position);
    Nulls[index] = kdb::CallEngine([&] { return value->ReadNull(); }) ? fnNull : fnNotNull;
  }
}

void TKDBDataSet::CheckFieldDataState() const {
  switch (ReadState()) {
    case dsEdit:
    case dsInsert:
    case dsSetKey:
    case dsCalcFields:
    case dsFilter:
    case dsNewValue:
    case dsInternalCalc:
      return;
    default:
      DatabaseError(SNotEditing);
  }
}

void TKDBDataSet::SetFieldData(TField* Field, const void* Buffer) {
  TDataSetState state = ReadState();
  CheckFieldDataState();
  TRecordBuffer record = GetActiveRecBuf();
  if (!record) DatabaseError(SNotEditing);
  // Calculated and lookup values live in the record buffer, so they are stored before the checks
  // on columns and read-only fields. They are also the one kind that can be written in
  // dsCalcFields.
  if (Field->ReadFieldKind() == fkCalculated || Field->ReadFieldKind() == fkLookup) {
    SetCalcFieldData(record, Field, Buffer);
    return;
  }
  if (state == dsCalcFields) DatabaseError(SNotEditing);
  bool internalCalc = Field->ReadFieldKind() == fkInternalCalc;
  // Key and filter values may be given for read-only fields, since they never change a record.
  if (!internalCalc && Field->ReadReadOnly() && state != dsSetKey && state != dsFilter)
    DatabaseErrorFmt(SFieldReadOnly, {Field->ReadDisplayName()});
  // Outside dsSetKey a write to an internal calculated field is dropped without an error, because
  // the cursor's column supplies its value.
  if (internalCalc && state != dsSetKey) return;
  TKDBCursorRow* row = RowOf(record);
  const TColumnRead* read = row ? ColumnReadOf(Field->ReadFieldNo()) : nullptr;
  TKDBRowValue* value = read ? row->ReadValues().GetValue(read->Position) : nullptr;
  if (!value) DatabaseErrorFmt(SFieldNotFound, {Field->ReadFieldName()});
  // An edited or inserted record is a row of this dataset's own: a stored column's value is
  // written there as GetFieldData reads it, without the session's mutex. Computed columns,
  // large objects and the other states' rows (the cursor's key and filter rows) stay engine work.
  if (!read->Computed && (state == dsEdit || state == dsInsert) &&
      value->ReadDataType() != DataTypeLargeObject) {
    kdb::CallEngine([&] { value->LoadRaw(Buffer, true); });
    return;
  }
  CallEngine([&] { value->LoadRaw(Buffer, true); });
}

void TKDBDataSet::SetStateFieldValue(TDataSetState State, TField* Field, const Variant& Value) {
  if (State == dsOldValue) DatabaseErrorFmt(SFieldReadOnly, {Field->ReadDisplayName()});
  TDataSet::SetStateFieldValue(State, Field, Value);
}

void TKDBDataSet::CloseBlob(TField* Field) {
  TRecordBuffer record = GetActiveRecBuf();
  if (!record) return;
  if (TKDBRowValue* value = RowValueOf(record, Field)) value->UnloadBlobStream();
}

std::unique_ptr<TStream> TKDBDataSet::CreateBlobStream(TField* Field, TBlobStreamMode Mode) {
  // A writing stream needs an editing state, checked before the field's type; reading is allowed
  // in any state.
  if (Mode != bmRead) CheckFieldDataState();
  auto* blobField = dynamic_cast<TBlobField*>(Field);
  if (!blobField) DatabaseErrorFmt(SFieldNotBlob, {Field->ReadDisplayName()});
  return std::make_unique<TKDBBlobStream>(*blobField, Mode);
}

bool TKDBDataSet::GetCurrentRecord(TRecordBuffer Buffer) {
  // Only a record read from the cursor qualifies. One being inserted carries bfInserted and has no
  // row there to fetch.
  if (ReadIsEmpty() || GetBookmarkFlag(ActiveBuffer()) != bfCurrent) return false;
  try {
    // The cursor may have wandered from the active record, so it is brought back before its row is
    // copied. Only the pool row is filled, not the buffer's bookmark or record information.
    UpdateCursorPos();
    FHandle->GetCurrentRow(*RowOf(Buffer), false);
    return true;
  } catch (...) {
    return false;
  }
}

const TKDBCursorTableColumn* TKDBDataSet::FindSourceColumn(KStringView FieldName) const {
  if (!FHandle) return nullptr;
  TKDBCursorColumns& columns = FHandle->ReadCursorColumns();
  for (int32_t index = 0; index < columns.ReadCount(); ++index) {
    const TKDBCursorColumn& column = *columns.GetCursorColumn(index);
    if (SameFieldName(column.ReadName(), FieldName)) return column.ReadSourceColumn();
  }
  return nullptr;
}

KString TKDBDataSet::GetCollationForField(KStringView FieldName) {
  const TKDBCursorTableColumn* source = FindSourceColumn(FieldName);
  if (!source) return KString();
  // Collations apply to character columns and text BLOBs; other columns and unknown names give an
  // empty string.
  bool text = source->ReadDataType() == DataTypeCharacter ||
              (source->ReadDataType() == DataTypeLargeObject && source->ReadSubType() == SubTypeCLOB);
  return text ? FHandle->GetCollationName(source->ReadCollation()) : KString();
}

TKDBYearMonthIntervalType TKDBDataSet::GetYearMonthIntervalTypeForField(KStringView FieldName) {
  const TKDBCursorTableColumn* source = FindSourceColumn(FieldName);
  if (!source || source->ReadDataType() != DataTypeYearMonthInterval) return ymUnknown;
  // The subtype adds month 2 and year 4, so 6 stands for an interval holding both.
  switch (source->ReadSubType()) {
    case 2:
      return ymMonth;
    case 4:
      return ymYear;
    case 6:
      return ymYearMonth;
    default:
      return ymUnknown;
  }
}

TKDBDayTimeIntervalType TKDBDataSet::GetDayTimeIntervalTypeForField(KStringView FieldName) {
  const TKDBCursorTableColumn* source = FindSourceColumn(FieldName);
  if (!source || source->ReadDataType() != DataTypeDayTimeInterval) return dtUnknown;
  // The subtype sums the bits of the fields present: day 128, hour 64, minute 32, second 16,
  // millisecond 8.
  switch (source->ReadSubType()) {
    // Only unbroken runs of fields have a case. 56 is 32 + 16 + 8, minute to millisecond, while
    // 40, minute and millisecond without the second, falls through to dtUnknown.
    case 8:
      return dtMSecond;
    case 16:
      return dtSecond;
    case 24:
      return dtSecondMSecond;
    case 32:
      return dtMinute;
    case 48:
      return dtMinuteSecond;
    case 56:
      return dtMinuteMSecond;
    case 64:
      return dtHour;
    case 96:
      return dtHourMinute;
    case 112:
      return dtHourSecond;
    case 120:
      return dtHourMSecond;
    case 128:
      return dtDay;
    case 192:
      return dtDayHour;
    case 224:
      return dtDayMinute;
    case 240:
      return dtDaySecond;
    case 248:
      return dtDayMSecond;
    default:
      return dtUnknown;
  }
}

void TKDBDataSet::FlushBuffers() {
  CheckOpenHandle();
  CallEngineAbortSwallowed([&] { FHandle->Flush(); });
}

}  // namespace kdb
