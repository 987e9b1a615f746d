// Cursor rows and their keys: the row's buffer, values, bookmark and key values, its stream
// form with modified flags and BLOBs, and the key value lists that follow the active index.
#include "engine/base/kdbcursor_row.h"

#include "engine/base/kdbcursor.h"

namespace kdb {

namespace {
// Bytes of the header fields in the stream form: Number, Status, Version, UpdateCounter,
// InternalCounter.
constexpr int32_t kStreamHeaderSize = 4 + 1 + 4 + 4 + 4;

// Borrowed: key column Index of the cursor's active index, or null.
const TKDBCursorIndexColumn* ActiveKeyColumn(TKDBCursor& Cursor, int32_t Index) {
  // A position past the index's last column gives null, which the two helpers below turn into
  // collation 0 and ascending, so a list longer than the index can still be asked about its extra
  // positions.
  TKDBCursorIndex* index = Cursor.GetActiveIndexObject();
  if (index == nullptr || Index < 0 || Index >= index->ReadIndexColumns().ReadCount()) return nullptr;
  return index->ReadIndexColumns().GetIndexColumn(Index);
}

int32_t ActiveKeyCollation(TKDBCursor& Cursor, int32_t Index) {
  const TKDBCursorIndexColumn* column = ActiveKeyColumn(Cursor, Index);
  return column != nullptr ? column->ReadCollation() : 0;
}

bool ActiveKeyDescending(TKDBCursor& Cursor, int32_t Index) {
  const TKDBCursorIndexColumn* column = ActiveKeyColumn(Cursor, Index);
  return column != nullptr && column->ReadDescending();
}
}  // namespace

// ---- Row values -------------------------------------------------------------------------------

TKDBCursorRowValues::TKDBCursorRowValues(TKDBCursorRow& OwnerRow, const TKDBRowLayout& ColumnsToUse,
                                         bool CreateComputed)
    : TKDBRowValues(OwnerRow.ReadCursor().ReadCharacterSet(), ColumnsToUse, CreateComputed),
      FCursorRow(OwnerRow) {}

// ---- Key values -------------------------------------------------------------------------------

TKDBCursorKeyValues::TKDBCursorKeyValues(TKDBCursorRow& OwnerRow)
    : TKDBKeyValues(OwnerRow.ReadCursor().ReadCharacterSet()), FCursorRow(OwnerRow) {}

// The active index is looked up on each call and nothing is cached, so the answer changes as soon
// as the cursor switches index, while the values in the list stay as they were until refilled.
int32_t TKDBCursorKeyValues::GetColumnCollation(int32_t Index) {
  return ActiveKeyCollation(FCursorRow.ReadCursor(), Index);
}

bool TKDBCursorKeyValues::GetColumnDescending(int32_t Index) {
  return ActiveKeyDescending(FCursorRow.ReadCursor(), Index);
}

int32_t TKDBCursorKeyValues::ReadRowID() {
  TKDBCursorIndex* index = FCursorRow.ReadCursor().GetActiveIndexObject();
  if (index == nullptr) return 0;
  // Keys of the primary key and of text indexes are unique by themselves.
  int32_t type = index->ReadIndexType();
  if (type == TKDBCursorIndex::IndexTypePrimaryKey || type == TKDBCursorIndex::IndexTypeText) return 0;
  // Read live from the row's values: after the row takes over another row's buffer, the same key
  // list answers with the new identifier. A layout without columns gives 0.
  TKDBCursorRowValues& values = FCursorRow.ReadValues();
  return values.ReadCount() > 0 ? values.GetValue(0)->ReadAsInteger() : 0;
}

TKDBContainedCursorKeyValues::TKDBContainedCursorKeyValues(TKDBCursor& OwnerCursor)
    : TKDBKeyValues(OwnerCursor.ReadCharacterSet(), true), FCursor(OwnerCursor) {
  // The values are laid out once for the index active now, but collation and direction are
  // answered from the index active when asked. After the cursor switches index, build a new key
  // rather than reuse this one. Without an active index the list stays empty.
  TKDBCursorIndex* index = OwnerCursor.GetActiveIndexObject();
  if (index == nullptr) return;
  const TKDBCursorIndexColumns& keys = index->ReadIndexColumns();
  for (int32_t position = 0; position < keys.ReadCount(); ++position) {
    const TKDBCursorIndexColumn& key = *keys.GetIndexColumn(position);
    const TKDBRowColumn& source = *key.ReadSourceColumn();
    auto value = std::make_unique<TKDBContainedValue>(ReadCharacterSet());
    value->WriteDataType(source.ReadDataType());
    value->WriteSubType(source.ReadSubType());
    // A source length of 0 is not passed on, so the value keeps the length it was created with.
    if (source.ReadLength() != 0) value->WriteLength(source.ReadLength());
    value->WriteScale(source.ReadScale());
    // Taken from the key column, not from the source column, so that a search value carries the
    // collation the index orders by.
    value->WriteCollation(key.ReadCollation());
    // release() gives up the pointer, so the list is the owner from here on.
    Add(value.release());
  }
}

int32_t TKDBContainedCursorKeyValues::GetColumnCollation(int32_t Index) {
  return ActiveKeyCollation(FCursor, Index);
}

bool TKDBContainedCursorKeyValues::GetColumnDescending(int32_t Index) {
  return ActiveKeyDescending(FCursor, Index);
}

// ---- Cursor row -------------------------------------------------------------------------------

TKDBCursorRow::TKDBCursorRow(TKDBCursor& Owner, bool CreateComputedColumns)
    : FCursor(Owner), FBufferStream(std::make_unique<TKDBMemoryStream>(Owner.ReadCharacterSet())) {
  // The order matters: the buffer gets its full row size before Bind lays the values over it, and
  // FValues must exist before ResetBookmarkValues borrows from it. The key list is left empty
  // here.
  FBufferStream->WriteSize(Owner.ReadColumns().ReadRowsetRowSize());
  FValues = std::make_unique<TKDBCursorRowValues>(*this, Owner.ReadColumns(), CreateComputedColumns);
  FValues->Bind(FBufferStream.get(), this, this);
  FBookmarkValues = std::make_unique<TKDBBookmarkValues>(*this);
  FKeyValues = std::make_unique<TKDBCursorKeyValues>(*this);
  ResetBookmarkValues();
}

void TKDBCursorRow::ReadBlobStream(TKDBRowValues& Row, int32_t BlockNumber, TKDBMemoryStream& Stream,
                                   bool Compressed) {
  (void)Row;
  // BLOBs are asked for under the version in this row's header, so FVersion has to be right before
  // a large object is fetched.
  FCursor.ReadBlobStream(FVersion, BlockNumber, Compressed, Stream);
}

void TKDBCursorRow::WriteBlobStream(TKDBRowValues& Row, int32_t RowVersion, int32_t& BlockNumber,
                                    int32_t& Size, int32_t Compression, TKDBMemoryStream& Stream) {
  (void)Row;
  // Unlike reading, this uses the version the caller passes, not FVersion. BlockNumber and Size
  // are references, so the cursor can hand new ones back to the value.
  FCursor.WriteBlobStream(RowVersion, BlockNumber, Size, Compression, Stream);
}

void TKDBCursorRow::EvaluateComputedColumn(TKDBRowValues& Row, TKDBExprToken* Tokens, TKDBValue& Value) {
  FCursor.EvaluateComputedColumn(Tokens, Row, Value);
}

TKDBCursorRow::~TKDBCursorRow() {
  // The key lists borrow the values: they go first.
  FKeyValues.reset();
  FBookmarkValues.reset();
  // The values are bound to FBufferStream, which as a member is destroyed only after this body, so
  // the buffer outlives them.
  FValues.reset();
}

void TKDBCursorRow::ResetBookmarkValues() {
  // This drops only borrowed pointers; the value objects belong to FValues and live on. If the
  // bookmark columns have source positions 2 and 0, the list then holds the row's values 2 and 0,
  // in that order.
  FBookmarkValues->DeleteAll();
  const TKDBBookmarkColumns& columns = FCursor.ReadBookmarkColumns();
  for (int32_t index = 0; index < columns.ReadCount(); ++index)
    FBookmarkValues->Add(
        FValues->GetValue(columns.GetIndexColumn(index)->ReadSourceColumn()->ReadPosition()));
}

void TKDBCursorRow::Initialize() {
  // Only the values are cleared. The header fields keep their contents until Assign, Load or a
  // setter replaces them.
  FValues->Clear();
}

bool TKDBCursorRow::Compare(TKDBCursorRow& RowToCompare) {
  // The cheap header tests come first, so rows that differ there never reach the comparison of
  // values.
  return FNumber == RowToCompare.FNumber && FStatus == RowToCompare.FStatus &&
         FVersion == RowToCompare.FVersion && FUpdateCounter == RowToCompare.FUpdateCounter &&
         FInternalCounter == RowToCompare.FInternalCounter &&
         FValues->Compare(*RowToCompare.FValues, 0, false) == 0;
}

void TKDBCursorRow::AssignHeader(const TKDBCursorRow& FromRow) {
  FNumber = FromRow.FNumber;
  FStatus = FromRow.FStatus;
  FVersion = FromRow.FVersion;
  FUpdateCounter = FromRow.FUpdateCounter;
  FInternalCounter = FromRow.FInternalCounter;
}

void TKDBCursorRow::Assign(TKDBCursorRow& FromRow) {
  // Assigning a row to itself does nothing, which InitializeAndAssign relies on.
  if (&FromRow == this) return;
  AssignHeader(FromRow);
  FValues->Assign(*FromRow.FValues);
}

void TKDBCursorRow::InitializeAndAssign(TKDBCursorRow& FromRow) {
  // For the row itself, Initialize clears the values and Assign then returns at once, leaving null
  // columns under an unchanged header. Values without a bound buffer also take this two-step way
  // instead of the single pass.
  if (&FromRow == this || FValues->ReadBufferStream() == nullptr) {
    Initialize();
    Assign(FromRow);
    return;
  }
  AssignHeader(FromRow);
  FValues->ClearAndAssign(*FromRow.FValues);
}

void TKDBCursorRow::Save(TKDBMemoryStream& Stream) {
  // Header and values only. The stream does not record which options were used, so Load must be
  // called with the same two flags as Save.
  Save(Stream, false, false);
}

void TKDBCursorRow::Load(TKDBMemoryStream& Stream) {
  Load(Stream, false, false);
}

void TKDBCursorRow::Save(TKDBMemoryStream& Stream, bool StreamModified, bool StreamBlobs) {
  Stream.WriteInteger(FNumber);
  Stream.WriteByte(FStatus);
  Stream.WriteInteger(FVersion);
  Stream.WriteInteger(FUpdateCounter);
  Stream.WriteInteger(FInternalCounter);
  FValues->Save(Stream, StreamModified);
  if (!StreamBlobs) return;
  // With BLOB columns at positions 2 and 5, and only 5 modified and holding 10 bytes, the section
  // is count 1, position 5, size 10 and the bytes: 22 bytes in all.
  const TKDBRowColumns& blobs = FCursor.ReadColumns().ReadBlobColumns();
  int32_t modifiedCount = 0;
  for (int32_t index = 0; index < blobs.ReadCount(); ++index)
    if (FValues->GetValue(blobs.GetColumn(index)->ReadPosition())->ReadModified()) ++modifiedCount;
  // The count precedes the entries, so both loops must select columns by the same test.
  Stream.WriteInteger(modifiedCount);
  for (int32_t index = 0; index < blobs.ReadCount(); ++index) {
    int32_t position = blobs.GetColumn(index)->ReadPosition();
    TKDBRowValue& value = *FValues->GetValue(position);
    if (!value.ReadModified()) continue;
    TKDBMemoryStream* data = value.ReadBlobStream();
    // A modified BLOB without a stream still gets an entry, of size 0, so the reader learns that
    // it changed.
    int32_t size = data != nullptr ? static_cast<int32_t>(data->ReadSize()) : 0;
    Stream.WriteInteger(position);
    Stream.WriteInteger(size);
    if (size > 0) Stream.Write(data->ReadMemory(), size);
  }
}

void TKDBCursorRow::Load(TKDBMemoryStream& Stream, bool StreamModified, bool StreamBlobs) {
  // Fields are replaced as they are read, so an exception later in this method leaves the row
  // partly loaded.
  if (Stream.RemainingSize() < kStreamHeaderSize) throw EKDBStreamError(u"A row in a stream is cut short");
  FNumber = Stream.ReadInteger();
  FStatus = Stream.ReadByte();
  FVersion = Stream.ReadInteger();
  FUpdateCounter = Stream.ReadInteger();
  FInternalCounter = Stream.ReadInteger();
  FValues->Load(Stream, StreamModified);
  if (!StreamBlobs) return;
  const TKDBRowColumns& blobs = FCursor.ReadColumns().ReadBlobColumns();
  if (Stream.RemainingSize() < 4) throw EKDBStreamError(u"A row in a stream is cut short");
  int32_t count = Stream.ReadInteger();
  // Save writes at most one entry per BLOB column, so a larger count cannot come from it.
  if (count < 0 || count > blobs.ReadCount()) throw EKDBStreamError(u"Invalid BLOB count in a row stream");
  for (int32_t entry = 0; entry < count; ++entry) {
    // Eight bytes are the entry's position and size.
    if (Stream.RemainingSize() < 8) throw EKDBStreamError(u"A row in a stream is cut short");
    int32_t position = Stream.ReadInteger();
    int32_t size = Stream.ReadInteger();
    // The position is looked up among the BLOB columns before it is used to fetch a value, so one
    // that is out of range or belongs to an ordinary column leaves this null.
    TKDBStaticRowValue* value = nullptr;
    for (int32_t index = 0; index < blobs.ReadCount(); ++index)
      if (blobs.GetColumn(index)->ReadPosition() == position)
        value = dynamic_cast<TKDBStaticRowValue*>(FValues->GetValue(position));
    if (value == nullptr) throw EKDBStreamError(u"A BLOB in a row stream names no BLOB column");
    // Checked before any byte is copied; size 0 is valid and stands for an empty BLOB.
    if (size < 0 || size > Stream.RemainingSize())
      throw EKDBStreamError(u"A BLOB in a row stream is cut short");
    value->FillBlobStreamFrom(Stream, size);
  }
}

}  // namespace kdb
