// The in-memory dataset. A row is its field data area: per field one presence byte followed
// by the field-buffer form. A record buffer is that area followed by a RecInfo trailer.
// Row ids are handed out at post time and only grow, so rows sorted by position are also
// sorted by id and a bookmark (the id) is found by binary search.
#include "platform/dataset/memdataset.h"

#include <algorithm>
#include <cstring>

namespace kdb {

namespace {
constexpr int32_t kMaxTextSize = 1 << 20;  // characters of one text field
}

TMemoryDataSet::~TMemoryDataSet() {
  try {
    // Closing has to happen here: once this destructor has ended, virtual calls from the base
    // class no longer reach the overrides below.
    Close();
  } catch (...) {
    // a destructor never throws; the rows go with the object anyway
  }
}

// FNextId is not reset, so a bookmark taken before the rows were cleared cannot match a row posted
// later.
void TMemoryDataSet::EmptyDataSet() {
  if (ReadActive()) {
    CheckBrowseMode();
    FRows.clear();
    // The cursor goes before the first row, since its old position may lie beyond the now empty
    // list, and only then are the record buffers refreshed.
    FCursor = -1;
    CursorPosChanged();
    Resync({});
  } else {
    FRows.clear();
  }
}

void TMemoryDataSet::InternalOpen() {
  TFieldDefs& defs = ReadFieldDefs();
  if (defs.ReadCount() == 0) {
    // Persistent fields alone define the columns.
    for (int32_t i = 0; i < ReadFields().ReadCount(); ++i) {
      TField* field = ReadFields()[i];
      // Calculated and lookup fields get no definition, because their values live in the
      // calculated area and not in the stored rows.
      if (field->ReadFieldKind() == fkData)
        defs.Add(field->ReadFieldName(), field->ReadDataType(), field->ReadSize(), field->ReadRequired());
    }
  }
  if (defs.ReadCount() == 0) DatabaseError(u"No fields defined");
  std::vector<TFieldType> types;
  std::vector<int32_t> sizes;
  FSlotOffsets.clear();
  FSlotSizes.clear();
  int32_t offset = 0;
  for (int32_t i = 0; i < defs.ReadCount(); ++i) {
    const TFieldDef* def = defs[i];
    for (int32_t j = 0; j < i; ++j)
      if (SameFieldName(defs[j]->ReadName(), def->ReadName()))
        DatabaseErrorFmt(SDuplicateFieldName, {def->ReadName()});
    // A throwaway field of the same type tells how many bytes its buffer form takes and whether
    // the type can be stored at all.
    std::unique_ptr<TField> probe = CreateFieldOfType(def->ReadDataType(), def->ReadSize());
    // BLOB values would need storage beside the rows, which this dataset does not keep.
    if (!probe || probe->ReadIsBlob()) DatabaseErrorFmt(SFieldTypeNotSupported, {def->ReadName()});
    bool sized = dynamic_cast<TWideStringField*>(probe.get()) || dynamic_cast<TStringField*>(probe.get()) ||
                 dynamic_cast<TBytesField*>(probe.get());
    if (sized && (def->ReadSize() < 1 || def->ReadSize() > kMaxTextSize))
      DatabaseErrorFmt(SInvalidFieldSize, {def->ReadName()});
    // One presence byte comes before the data. Slots of 5 and 9 bytes get the offsets 0 and 5 and
    // make FDataSize 14.
    int32_t slot = 1 + probe->ReadDataSize();
    FSlotOffsets.push_back(offset);
    FSlotSizes.push_back(slot);
    offset += slot;
    types.push_back(def->ReadDataType());
    sizes.push_back(def->ReadSize());
  }
  // Rows stored under other definitions cannot be read under these.
  if (types != FLayoutTypes || sizes != FLayoutSizes) {
    FRows.clear();
    FLayoutTypes = std::move(types);
    FLayoutSizes = std::move(sizes);
  }
  FDataSize = offset;
  CreateAndBindFields();
  // The calculated area follows the field data; the trailer follows both.
  WriteCalcFieldsOffset(FDataSize);
  int32_t used = FDataSize + ReadCalcFieldsSize();
  // Rounds up to the next multiple of the trailer's alignment: 14 used bytes with an alignment of
  // 8 give (14 + 7) / 8 * 8 = 16.
  FInfoOffset = (used + static_cast<int32_t>(alignof(RecInfo)) - 1) / static_cast<int32_t>(alignof(RecInfo)) *
                static_cast<int32_t>(alignof(RecInfo));
  WriteBookmarkSize(static_cast<int32_t>(sizeof(int64_t)));
  FCursor = -1;
  FCursorOpen = true;
}

// FRows is left alone, so the data is still there for the next InternalOpen.
void TMemoryDataSet::InternalClose() {
  BindFields(false);
  if (ReadDefaultFields()) DestroyFields();
  FCursorOpen = false;
  FCursor = -1;
}

// The size depends on FInfoOffset, which InternalOpen computes. The trailing parentheses zero the
// buffer, so all presence bytes start out as null.
TRecordBuffer TMemoryDataSet::AllocRecordBuffer() {
  // operator new[] aligns for any fundamental type, and the trailer's offset is aligned too.
  auto* buffer = new uint8_t[static_cast<size_t>(FInfoOffset) + sizeof(RecInfo)]();
  return buffer;
}

void TMemoryDataSet::FreeRecordBuffer(TRecordBuffer& buffer) {
  delete[] buffer;
  buffer = nullptr;
}

TMemoryDataSet::RecInfo& TMemoryDataSet::Info(TRecordBuffer buffer) const {
  return *reinterpret_cast<RecInfo*>(buffer + FInfoOffset);
}

// Relies on ids rising along FRows. With ids 1, 2 and 5, id 5 is found at position 2, while id 3
// lands on the row with id 5 and gives -1.
int64_t TMemoryDataSet::PositionOf(int64_t id) const {
  auto it = std::lower_bound(FRows.begin(), FRows.end(), id,
                             [](const Row& row, int64_t key) { return row.id < key; });
  if (it == FRows.end() || it->id != id) return -1;
  return it - FRows.begin();
}

// The position must be a valid index into FRows. The calculated area is not filled, so GetRecord
// and GetRecordCount call GetCalcFields afterwards.
void TMemoryDataSet::CopyRowTo(int64_t position, TRecordBuffer buffer) const {
  const Row& row = FRows[static_cast<size_t>(position)];
  std::memcpy(buffer, row.data.data(), static_cast<size_t>(FDataSize));
  RecInfo& info = Info(buffer);
  info.bookmark = row.id;
  info.flag = bfCurrent;
}

// FetchRow moves the cursor on each pass for gmNext and gmPrior, so stepping over hidden rows ends
// at the latest at grEOF or grBOF.
TGetResult TMemoryDataSet::GetRecord(TRecordBuffer buffer, TGetMode mode, bool doCheck) {
  (void)doCheck;
  for (;;) {
    TGetResult result = FetchRow(buffer, mode);
    if (result != grOK) return result;
    // Calculated fields come before the filter, so that a filter handler can read them.
    GetCalcFields(buffer);
    if (!ReadFilterActive() || RecordAccepted(buffer)) return grOK;
    // A hidden current record is no record; a hidden neighbour is stepped over.
    if (mode == gmCurrent) return grError;
  }
}

bool TMemoryDataSet::RecordAccepted(TRecordBuffer buffer) {
  if (!ReadFilter().empty()) DatabaseError(SFilterExpressionsNotSupported);
  return DoFilterRecord(buffer);
}

// Works as a pair with SetFilterText: each refuses the step that would combine an active filter
// with a filter text, whichever is set first. The check precedes the base call, so a refused
// change leaves the old state.
void TMemoryDataSet::SetFiltered(bool value) {
  if (value && !ReadFilter().empty()) DatabaseError(SFilterExpressionsNotSupported);
  TDataSet::SetFiltered(value);
}

void TMemoryDataSet::SetFilterText(KString value) {
  if (ReadFiltered() && !value.empty()) DatabaseError(SFilterExpressionsNotSupported);
  TDataSet::SetFilterText(std::move(value));
}

bool TMemoryDataSet::FindRecord(bool restart, bool goForward) {
  // Finding applies Filter for one move even while not filtered.
  if (!ReadFilter().empty()) DatabaseError(SFilterExpressionsNotSupported);
  return TDataSet::FindRecord(restart, goForward);
}

int32_t TMemoryDataSet::GetRecordCount() const {
  // Without an active filter and a handler no row can be hidden, and the row count is the answer.
  if (!ReadFilterActive() || !ReadOnFilterRecord()) return static_cast<int32_t>(FRows.size());
  auto* self = const_cast<TMemoryDataSet*>(this);
  // The scan uses a buffer of its own and leaves FCursor alone, so counting does not move the
  // current record. Each call visits every row.
  TRecordBuffer scratch = self->AllocRecordBuffer();
  int32_t count = 0;
  try {
    for (size_t position = 0; position < FRows.size(); ++position) {
      CopyRowTo(static_cast<int64_t>(position), scratch);
      self->GetCalcFields(scratch);
      if (self->DoFilterRecord(scratch)) ++count;
    }
  } catch (...) {
    // The filter handler is user code and may throw; the scratch buffer is a raw pointer and must
    // be freed before the exception goes on.
    self->FreeRecordBuffer(scratch);
    throw;
  }
  self->FreeRecordBuffer(scratch);
  return count;
}

void TMemoryDataSet::ClearCalcFields(TRecordBuffer buffer) {
  if (ReadCalcFieldsSize() > 0) std::memset(buffer + FDataSize, 0, static_cast<size_t>(ReadCalcFieldsSize()));
}

// FCursor ranges from -1, before the first row, to count, after the last. With three rows, gmNext
// from 2 sets it to 3 and returns grEOF, and a following gmPrior returns row 2, the last one.
TGetResult TMemoryDataSet::FetchRow(TRecordBuffer buffer, TGetMode mode) {
  const int64_t count = static_cast<int64_t>(FRows.size());
  switch (mode) {
    case gmNext:
      if (FCursor + 1 >= count) {
        FCursor = count;
        return grEOF;
      }
      ++FCursor;
      break;
    case gmPrior:
      if (FCursor - 1 < 0) {
        FCursor = -1;
        return grBOF;
      }
      --FCursor;
      break;
    case gmCurrent:
      if (FCursor < 0) return grBOF;
      if (FCursor >= count) return grEOF;
      break;
  }
  CopyRowTo(FCursor, buffer);
  return grOK;
}

// The number is the 1-based place among all stored rows, so an active filter leaves gaps in it. A
// buffer not flagged bfCurrent gives -1.
int32_t TMemoryDataSet::GetRecNo() const {
  TRecordBuffer buffer = GetActiveRecBuf();
  if (!buffer || Info(buffer).flag != bfCurrent) return -1;
  int64_t position = PositionOf(Info(buffer).bookmark);
  return position < 0 ? -1 : static_cast<int32_t>(position + 1);
}

void TMemoryDataSet::SetRecNo(int32_t value) {
  // A number outside 1..row count is ignored without an error and the cursor stays.
  if (value < 1 || value > static_cast<int64_t>(FRows.size())) return;
  FCursor = value - 1;
  Resync({rmCenter});
}

void TMemoryDataSet::GetBookmarkData(TRecordBuffer buffer, TBookmark& data) const {
  data.resize(sizeof(int64_t));
  std::memcpy(data.data(), &Info(buffer).bookmark, sizeof(int64_t));
}

void TMemoryDataSet::SetBookmarkData(TRecordBuffer buffer, const TBookmark& data) {
  Info(buffer).bookmark = BookmarkId(data);
}

TBookmarkFlag TMemoryDataSet::GetBookmarkFlag(TRecordBuffer buffer) const {
  return Info(buffer).flag;
}

void TMemoryDataSet::SetBookmarkFlag(TRecordBuffer buffer, TBookmarkFlag value) {
  Info(buffer).flag = value;
}

int64_t TMemoryDataSet::BookmarkId(const TBookmark& bookmark) const {
  // A bookmark of another size yields id 0, which BookmarkValid refuses and InternalInitRecord
  // uses for a record not yet posted.
  if (bookmark.size() != sizeof(int64_t)) return 0;
  int64_t id = 0;
  std::memcpy(&id, bookmark.data(), sizeof id);
  return id;
}

// Only the stored rows are consulted: a row hidden by the filter still has a valid bookmark.
bool TMemoryDataSet::BookmarkValid(const TBookmark& bookmark) {
  int64_t id = BookmarkId(bookmark);
  return id > 0 && PositionOf(id) >= 0;
}

// Ids rise with the position, so comparing them gives the order of the rows without looking them
// up; a deleted row still compares.
int32_t TMemoryDataSet::CompareBookmarks(const TBookmark& a, const TBookmark& b) {
  int64_t x = BookmarkId(a), y = BookmarkId(b);
  return x < y ? -1 : (x > y ? 1 : 0);
}

void TMemoryDataSet::InternalGotoBookmark(const TBookmark& bookmark) {
  int64_t position = PositionOf(BookmarkId(bookmark));
  // Checked before FCursor changes, so a failed jump leaves the cursor where it was.
  if (position < 0) DatabaseError(SRecordNotFound);
  FCursor = position;
}

void TMemoryDataSet::InternalSetToRecord(TRecordBuffer buffer) {
  int64_t position = PositionOf(Info(buffer).bookmark);
  // A record deleted meanwhile: stay where the cursor is; Resync then finds a neighbour.
  if (position >= 0) FCursor = position;
}

void TMemoryDataSet::InternalInitRecord(TRecordBuffer buffer) {
  // Zero presence bytes make every stored field null. The calculated area and the bookmark flag
  // are not touched here.
  std::memset(buffer, 0, static_cast<size_t>(FDataSize));
  Info(buffer).bookmark = 0;
}

size_t TMemoryDataSet::SlotOffset(const TField* field) const {
  // Field numbers start at 1 and the slot vectors at 0.
  int32_t fieldNo = field->ReadFieldNo();
  if (fieldNo < 1 || fieldNo > static_cast<int32_t>(FSlotOffsets.size()))
    DatabaseErrorFmt(u"Field '%s' is not bound to the dataset", {field->ReadDisplayName()});
  return static_cast<size_t>(FSlotOffsets[fieldNo - 1]);
}

// The size includes the presence byte and the field number is not checked, so call SlotOffset
// first, as GetFieldData and SetFieldData do.
size_t TMemoryDataSet::SlotSize(const TField* field) const {
  return static_cast<size_t>(FSlotSizes[field->ReadFieldNo() - 1]);
}

bool TMemoryDataSet::GetFieldData(const TField* field, void* buffer) const {
  TRecordBuffer record = GetActiveRecBuf();
  if (!record) return false;
  if (field->ReadFieldKind() == fkCalculated || field->ReadFieldKind() == fkLookup)
    return GetCalcFieldData(record, field, buffer);
  size_t offset = SlotOffset(field);
  if (record[offset] == 0) return false;
  // With a null buffer the call only tells whether there is a value. Otherwise the buffer must
  // have room for the whole slot less its presence byte, even for a short text.
  if (buffer) std::memcpy(buffer, record + offset + 1, SlotSize(field) - 1);
  return true;
}

// Only the record buffer changes here; the stored row follows in InternalPost. A null buffer sets
// the field to null.
void TMemoryDataSet::SetFieldData(TField* field, const void* buffer) {
  TRecordBuffer record = GetActiveRecBuf();
  if (!record) DatabaseError(SNotEditing);
  if (field->ReadFieldKind() == fkCalculated || field->ReadFieldKind() == fkLookup) {
    SetCalcFieldData(record, field, buffer);
    return;
  }
  size_t offset = SlotOffset(field);
  size_t size = SlotSize(field) - 1;
  if (buffer) {
    record[offset] = 1;
    std::memcpy(record + offset + 1, buffer, size);
  } else {
    record[offset] = 0;
    std::memset(record + offset + 1, 0, size);
  }
}

void TMemoryDataSet::InternalAddRecord(TRecordBuffer buffer, bool append) {
  (void)append;  // rows keep the order in which they were posted
  // Only the field data is stored; the calculated area and the trailer stay behind in the record
  // buffer.
  Row row{FNextId++, std::vector<uint8_t>(buffer, buffer + FDataSize)};
  // The new id is the highest so far, so adding at the end keeps FRows sorted for PositionOf. An
  // insert between rows would break that search.
  FRows.push_back(std::move(row));
  FCursor = static_cast<int64_t>(FRows.size()) - 1;
}

void TMemoryDataSet::InternalPost() {
  TRecordBuffer buffer = ActiveBuffer();
  if (ReadState() == dsInsert) {
    InternalAddRecord(buffer, GetBookmarkFlag(buffer) == bfEOF);
    return;
  }
  // An edited row is found by its id rather than by FCursor, which may have moved since the edit
  // began. The row keeps its id and place, so its bookmarks stay valid.
  int64_t position = PositionOf(Info(buffer).bookmark);
  if (position < 0) DatabaseError(SRecordNotFound);
  std::memcpy(FRows[static_cast<size_t>(position)].data.data(), buffer, static_cast<size_t>(FDataSize));
  FCursor = position;
}

void TMemoryDataSet::InternalDelete() {
  int64_t position = PositionOf(Info(ActiveBuffer()).bookmark);
  if (position < 0) DatabaseError(SRecordNotFound);
  // Removing a row leaves the other ids in rising order, and its own id is not given out again.
  FRows.erase(FRows.begin() + position);
  // The cursor now names the following row, or the end when the last row went.
  FCursor = position;
}

}  // namespace kdb
