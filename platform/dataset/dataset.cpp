// TDataSet: opening and closing, the record-buffer window and navigation.
#include <algorithm>

#include "platform/dataset/db.h"
#include "platform/rtl/exceptionhook.h"

namespace kdb {

TDataSet::TDataSet(TComponent* owner)
    : TComponent(owner), FFieldDefs(this), FFields(this), FIndexDefs(this) {}

TDataSet::~TDataSet() {
  // No hooks here: the subclass has closed the dataset. Sources only forget it.
  for (TDataSource* source : std::vector<TDataSource*>(FDataSources)) {
    // Cleared before UpdateState, which then sees no dataset, turns the source inactive and passes
    // that on to its links.
    source->FDataSet = nullptr;
    source->UpdateState();
  }
}

void TDataSet::CheckActive() const {
  if (!ReadActive()) DatabaseError(SDataSetClosed);
}

void TDataSet::CheckInactive() const {
  if (FState != dsInactive) DatabaseError(SDataSetOpen);
}

void TDataSet::CheckCanModify() const {
  if (!GetCanModify()) DatabaseError(SDataSetReadOnly);
}

void TDataSet::SetState(TDataSetState value) {
  if (FState == value) return;
  FState = value;
  // Each new state starts unmodified: an edit begins clean, and the return to dsBrowse forgets the
  // changes just posted or cancelled.
  FModified = false;
  // A BLOB change belongs to the edit it was made in.
  // Asked of each field first: a cast per field of a wide record costs more than the edit.
  for (const TFields::Item& item : FFields.FItems)
    if (item.field->ReadIsBlob())
      if (auto* blob = dynamic_cast<TBlobField*>(item.field.get())) blob->FModified = false;
  DataEvent(deUpdateState, 0);
}

// Bypasses SetState on purpose: no event is sent and FModified survives. The caller must hand the
// returned state back to RestoreState, also when the work in between throws, or the dataset stays
// in the temporary state.
TDataSetState TDataSet::SetTempState(TDataSetState value) {
  TDataSetState old = FState;
  FState = value;
  return old;
}

void TDataSet::RestoreState(TDataSetState value) {
  FState = value;
}

void TDataSet::WriteActive(bool value) {
  if (value)
    Open();
  else
    Close();
}

void TDataSet::Open() {
  if (ReadActive()) return;
  if (BeforeOpen) BeforeOpen(this);
  // Sources report dsOpening as inactive, so links stay quiet until SetState(dsBrowse) below, when
  // the window is full.
  SetState(dsOpening);
  try {
    OpenCursor(false);
    ClearBuffers();
    InternalFirst();
    GetNextRecords();
    FBOF = true;
    // Set after the fetch, because ActivateBuffers clears both flags. FEOF is true only for an
    // empty dataset here; a window that happens to hold the whole table does not set it, a failed
    // move past the last record does.
    FEOF = FRecordCount == 0;
  } catch (...) {
    // The dataset never became active: links heard nothing, so none needs telling now.
    FState = dsInactive;
    try {
      CloseCursor();
    } catch (...) {
      // the open failure is the one to report
    }
    throw;
  }
  SetState(dsBrowse);
  if (AfterOpen) AfterOpen(this);
  if (!ReadIsEmpty()) DoAfterScroll();
}

void TDataSet::OpenCursor(bool infoQuery) {
  if (infoQuery) {
    InternalInitFieldDefs();
    return;
  }
  // True also when there are no fields at all. CreateAndBindFields then builds a field for each
  // definition.
  FDefaultFields = std::none_of(FFields.FItems.begin(), FFields.FItems.end(),
                                [](const TFields::Item& item) { return item.persistent; });
  InternalOpen();
  // Set only once InternalOpen has returned, so CloseCursor can tell a half-opened source from one
  // with buffers to free.
  FInternalOpenComplete = true;
  UpdateBufferCount();
  // UpdateBufferCount allocates only when the window has to grow, so this call covers a count that
  // stayed the same. After a growth it finds the list at the right length and does nothing.
  SetBufListSize(FBufferCount);
}

void TDataSet::Close() {
  if (!ReadActive()) return;
  DoBeforeClose();
  // Links turn inactive while the record buffers still exist; CloseCursor frees them after that.
  SetState(dsInactive);
  CloseCursor();
  if (AfterClose) AfterClose(this);
}

void TDataSet::CloseCursor() {
  // Reached when InternalOpen failed: no window was set up, so only a cursor that did get opened
  // is closed.
  if (!FInternalOpenComplete) {
    if (IsCursorOpen()) InternalClose();
    return;
  }
  FInternalOpenComplete = false;
  FreeFieldBuffers();
  ClearBuffers();
  // The buffers are released before InternalClose, while the source that allocated them is still
  // open.
  SetBufListSize(0);
  InternalClose();
}

void TDataSet::DoBeforeClose() {
  if (BeforeClose) BeforeClose(this);
  // A pending edit is dropped: closing never posts behind the caller's back.
  if (FState == dsEdit || FState == dsInsert || FState == dsSetKey) Cancel();
}

void TDataSet::InternalHandleException() {
  try {
    // Rethrows the exception being handled to learn its type, so this may be called only from
    // within a catch block; elsewhere a bare throw ends the program.
    throw;
  } catch (const std::exception& error) {
    if (HandleException) HandleException(error);
  } catch (...) {
    // not an exception of ours: nothing to show
  }
}

int32_t TDataSet::GetRecordCount() const {
  return -1;
}

int32_t TDataSet::ReadRecordCount() const {
  CheckActive();
  return GetRecordCount();
}

int32_t TDataSet::ReadRecNo() const {
  CheckActive();
  return GetRecNo();
}

void TDataSet::WriteRecNo(int32_t value) {
  // Settles a pending edit while the cursor still stands on its record.
  CheckBrowseMode();
  DoBeforeScroll();
  SetRecNo(value);
  DoAfterScroll();
}

// --- fields

void TDataSet::CreateFields() {
  for (int32_t i = 0; i < FFieldDefs.ReadCount(); ++i) {
    const TFieldDef* def = FFieldDefs[i];
    // The search covers the fields already in the list as well as those made in earlier rounds, so
    // the second of two definitions with one name fails.
    if (FFields.FindField(def->ReadName())) DatabaseErrorFmt(SDuplicateFieldName, {def->ReadName()});
    std::unique_ptr<TField> field = def->CreateField();
    field->FDataSet = this;
    FFields.FItems.push_back({std::move(field), false});
    FFields.NamesChanged();
  }
}

void TDataSet::CreateAndBindFields() {
  if (FDefaultFields) CreateFields();
  try {
    BindFields(true);
  } catch (...) {
    // Only fields made for this open are removed; persistent ones stay for the next attempt.
    if (FDefaultFields) DestroyFields();
    throw;
  }
}

void TDataSet::DestroyFields() {
  FFields.RemoveDefaultFields();
}

// Binding matches each column field to its definition by name, checks type and size, and gives it
// the definition's field number. Unbinding clears those links. Calculated fields have no column:
// they are skipped when binding and keep their FFieldNo when unbinding.
void TDataSet::BindFields(bool binding) {
  for (const TFields::Item& item : FFields.FItems) {
    TField* field = item.field.get();
    // An internally calculated field is a column the dataset's source computes: bound like data.
    const bool column = field->FFieldKind == fkData || field->FFieldKind == fkInternalCalc;
    if (!binding) {
      if (column) field->FFieldNo = 0;
      field->FColumnDataSize = 0;
      continue;
    }
    if (!column) continue;
    const TFieldDef* def = FFieldDefs.Find(field->ReadFieldName());
    auto isPair = [&](TFieldType a, TFieldType b) {
      return (field->ReadDataType() == a && def->ReadDataType() == b) ||
             (field->ReadDataType() == b && def->ReadDataType() == a);
    };
    // The listed pairs match in either direction, so an ftInteger field may sit on an ftAutoInc
    // column.
    bool compatible = def->ReadDataType() == field->ReadDataType() || isPair(ftWideString, ftFixedWideChar) ||
                      isPair(ftString, ftFixedChar) || isPair(ftInteger, ftAutoInc);
    if (!compatible)
      DatabaseErrorFmt(SFieldTypeMismatch, {field->ReadDisplayName(), FieldTypeName(field->ReadDataType()),
                                            FieldTypeName(def->ReadDataType())});
    field->FColumnDataSize = 0;
    const bool text = dynamic_cast<TWideStringField*>(field) || dynamic_cast<TStringField*>(field);
    if (text || dynamic_cast<TBytesField*>(field)) {
      // A size that was not set is taken from the column. For a column of 20, a text field of 10
      // is accepted as narrower and one of 30 is refused; a bytes field must have exactly the
      // column's size.
      if (field->FSize <= 0) field->FSize = def->ReadSize();
      // A text field may show less than its column holds (it cuts what it reads and writes);
      // one wider than its column would let text through that the column cannot keep.
      const bool narrower = text && field->FSize < def->ReadSize();
      if (field->FSize != def->ReadSize() && !narrower)
        DatabaseErrorFmt(SFieldSizeMismatch,
                         {field->ReadDisplayName(), IntToStr(field->FSize), IntToStr(def->ReadSize())});
      if (narrower) {
        // A throwaway field of the column's own type and size tells how many bytes the column
        // takes. FColumnDataSize stays 0 unless the field is narrower than its column.
        std::unique_ptr<TField> column = CreateFieldOfType(def->ReadDataType(), def->ReadSize());
        field->FColumnDataSize = column ? column->ReadDataSize() : 0;
      }
    }
    field->FFieldNo = def->ReadFieldNo();
  }
  if (binding) LayoutCalcFields();
}

// --- buffer window

void TDataSet::SetBufListSize(int32_t count) {
  // One buffer more than the window: FBuffers[FRecordCount] is the spare slot that GetNextRecord,
  // GetPriorRecord, Insert and Resync read or build a record in. A window of 10 has 11 buffers, so
  // the slot exists even when all 10 rows are filled.
  size_t wanted = count > 0 ? static_cast<size_t>(count) + 1 : 0;
  // A window that shrinks keeps its buffers for the next growth (a grid lets go of its window
  // while a table is rebuilt and takes it back after); the buffers past the window are only
  // ever written before they are read, so what they held does not matter. Closing or a new
  // record layout (count 0) frees them all.
  if (count > 0 && FBuffers.size() > wanted)
    FSpareBuffers.reserve(FSpareBuffers.size() + FBuffers.size() - wanted);
  while (FBuffers.size() > wanted) {
    if (count > 0) {
      FSpareBuffers.push_back(FBuffers.back());
    } else {
      FreeRecordBuffer(FBuffers.back());
    }
    FBuffers.pop_back();
  }
  // Reserved before allocating, so push_back cannot throw and lose the buffer that
  // AllocRecordBuffer just returned.
  FBuffers.reserve(wanted);
  while (FBuffers.size() < wanted) {
    if (FSpareBuffers.empty()) {
      FBuffers.push_back(AllocRecordBuffer());
    } else {
      FBuffers.push_back(FSpareBuffers.back());
      FSpareBuffers.pop_back();
    }
  }
  if (count > 0 && !FTempBuffer) FTempBuffer = AllocRecordBuffer();
  if (count == 0) {
    for (TRecordBuffer& spare : FSpareBuffers) FreeRecordBuffer(spare);
    FSpareBuffers.clear();
    if (FTempBuffer) FreeRecordBuffer(FTempBuffer);
    FTempBuffer = nullptr;
  }
}

// Runs relayout while no record buffer exists, since buffers of the old layout must not outlive
// it, then allocates new ones. The window comes back empty and this method does not refill it. On
// failure the dataset ends up closed.
void TDataSet::ReallocateRecordBuffers(const std::function<void()>& relayout) {
  try {
    ClearBuffers();
    SetBufListSize(0);
    relayout();
    SetBufListSize(FBufferCount);
  } catch (...) {
    SetState(dsInactive);
    try {
      CloseCursor();
    } catch (...) {
      // The failure to rebuild is the one the caller hears of.
    }
    throw;
  }
}

// The window is as large as the tallest link needs, and at least DefaultBufferCount. Call it
// whenever a link or source joins, leaves or changes its height.
void TDataSet::UpdateBufferCount() {
  int32_t wanted = DefaultBufferCount;
  for (TDataSource* source : FDataSources)
    for (TDataLink* link : source->FDataLinks) wanted = std::max(wanted, link->FBufferCount);
  if (wanted == FBufferCount) return;
  // With no window yet, the number is just noted; OpenCursor allocates by it.
  if (!FInternalOpenComplete) {
    FBufferCount = wanted;
    return;
  }
  if (wanted > FBufferCount) {
    FBufferCount = wanted;
    SetBufListSize(FBufferCount);
    if (FState == dsBrowse && FRecordCount > 0) {
      // Resync reads from the source's cursor, so the cursor is put on the active record first;
      // otherwise the window would be rebuilt around some other row.
      UpdateCursorPos();
      Resync({});
    }
    return;
  }
  // Shrinking while an edit holds its buffer waits for the next change of window.
  if (FState != dsBrowse) return;
  // Going from 20 rows to 5 with row 12 active gives 4, so the active record becomes the last row
  // of the smaller window.
  int32_t active = std::min(FActiveRecord, wanted - 1);
  bool empty = FRecordCount == 0;
  // Must come before ClearBuffers: with a record count of 0 it would not move the cursor, and the
  // active record would be lost.
  UpdateCursorPos();
  ClearBuffers();
  FBufferCount = wanted;
  SetBufListSize(FBufferCount);
  if (!empty) {
    // ClearBuffers set this to 0; Resync uses it as the number of rows to place above the active
    // record.
    FActiveRecord = active;
    Resync({});
  }
}

// Resets the counters only; the buffers stay allocated. FCurrentRecord at -1 means that no row is
// known to match the source's cursor, so the next SetCurrentRecord really moves it.
void TDataSet::ClearBuffers() {
  FRecordCount = 0;
  FActiveRecord = 0;
  FCurrentRecord = -1;
  FBOF = true;
  FEOF = true;
}

void TDataSet::ActivateBuffers() {
  FRecordCount = 1;
  FActiveRecord = 0;
  FCurrentRecord = 0;
  FBOF = false;
  FEOF = false;
}

// Shifts buffer pointers, not record contents. With buffers A B C D, a move from 0 to 3 gives B C
// D A, and one from 3 to 0 gives D A B C.
void TDataSet::MoveBuffer(int32_t from, int32_t to) {
  if (from == to) return;
  TRecordBuffer moving = FBuffers[from];
  if (from < to)
    std::move(FBuffers.begin() + from + 1, FBuffers.begin() + to + 1, FBuffers.begin() + from);
  else
    std::move_backward(FBuffers.begin() + to, FBuffers.begin() + from, FBuffers.begin() + from + 1);
  FBuffers[to] = moving;
}

// Puts the source's cursor on the record of a window row and skips the work when it is there
// already. Rows flagged bfBOF or bfEOF are new records at an end of the data, so the cursor goes
// to that end instead of to a record.
void TDataSet::SetCurrentRecord(int32_t index) {
  if (FCurrentRecord == index) return;
  TRecordBuffer buffer = FBuffers[index];
  switch (GetBookmarkFlag(buffer)) {
    case bfCurrent:
    case bfInserted:
      InternalSetToRecord(buffer);
      break;
    case bfBOF:
      InternalFirst();
      break;
    case bfEOF:
      InternalLast();
      break;
  }
  FCurrentRecord = index;
}

void TDataSet::UpdateCursorPos() {
  if (FRecordCount > 0) SetCurrentRecord(FActiveRecord);
}

bool TDataSet::GetNextRecord() {
  TGetMode mode = gmNext;
  if (FRecordCount > 0) {
    SetCurrentRecord(FRecordCount - 1);
    // An unposted new record stands before the record its bookmark names: that one comes next.
    if (GetBookmarkFlag(FBuffers[FRecordCount - 1]) == bfInserted) mode = gmCurrent;
  }
  // Read into the spare slot, so a failed read leaves the rows of the window untouched.
  if (GetRecord(FBuffers[FRecordCount], mode, true) != grOK) {
    CursorPosChanged();
    return false;
  }
  if (FRecordCount == 0) {
    ActivateBuffers();
  } else if (FRecordCount < FBufferCount) {
    ++FRecordCount;
  } else {
    // In a full window of 3, record 4 is read into slot 3 and the move turns 1 2 3 4 into 2 3 4 1:
    // the count stays 3 and record 1's buffer is the new spare.
    MoveBuffer(0, FRecordCount);  // the window slides forward: the first record leaves
    // Keeps the same record active after the shift. If row 0 was active, its record has left and
    // the new row 0 takes over.
    if (FActiveRecord > 0) --FActiveRecord;
  }
  FCurrentRecord = FRecordCount - 1;
  return true;
}

bool TDataSet::GetPriorRecord() {
  if (FRecordCount > 0) SetCurrentRecord(0);
  if (GetRecord(FBuffers[FRecordCount], gmPrior, true) != grOK) {
    CursorPosChanged();
    return false;
  }
  if (FRecordCount == 0) {
    ActivateBuffers();
  } else {
    MoveBuffer(FRecordCount, 0);  // the window slides back: at the limit the last record leaves
    if (FRecordCount < FBufferCount) ++FRecordCount;
    // The rows moved down by one, so the active row follows its record. If the last row of a full
    // window was active, that record has left and the last row stays active.
    if (FActiveRecord < FRecordCount - 1) ++FActiveRecord;
  }
  FCurrentRecord = 0;
  return true;
}

int32_t TDataSet::FetchRecords(bool forward) {
  int32_t fetched = 0;
  BeginFetchRecords();
  try {
    while (FRecordCount < FBufferCount && (forward ? GetNextRecord() : GetPriorRecord())) ++fetched;
  } catch (...) {
    EndFetchRecords();
    throw;
  }
  EndFetchRecords();
  return fetched;
}

int32_t TDataSet::GetNextRecords() {
  return FetchRecords(true);
}

int32_t TDataSet::GetPriorRecords() {
  return FetchRecords(false);
}

// Rebuilds the window around the source's cursor, which the caller must have placed. The record
// there is taken, else the next, else the prior one; with none of them the window is left empty.
// With rmExact a missing record raises an error instead.
void TDataSet::Resync(TResyncMode mode) {
  // The whole window is fetched again: one fill, however many records it reads.
  BeginFetchRecords();
  struct TFill {
    TDataSet& DataSet;
    // A destructor, so the fetch is ended on the early return and on exceptions as well.
    ~TFill() { DataSet.EndFetchRecords(); }
  } fill{*this};
  TRecordBuffer spare = FBuffers[FRecordCount];
  if (mode.Contains(rmExact)) {
    CursorPosChanged();
    if (GetRecord(spare, gmCurrent, true) != grOK) DatabaseError(SRecordNotFound);
  } else if (GetRecord(spare, gmCurrent, false) != grOK && GetRecord(spare, gmNext, false) != grOK &&
             GetRecord(spare, gmPrior, false) != grOK) {
    ClearBuffers();
    DataEvent(deDataSetChange, 0);
    return;
  }
  // The number of rows wanted above the record: its old row, or the middle, which for 9 rows is
  // row 4.
  int32_t before = mode.Contains(rmCenter) ? (FBufferCount - 1) / 2 : FActiveRecord;
  MoveBuffer(FRecordCount, 0);
  ActivateBuffers();
  while (before > 0 && GetPriorRecord()) --before;
  // Fills below the record first, then above it if rows are left over. In a window of 5 with row 2
  // active and the cursor on the last record, two rows go above, none below, and two more above,
  // so the record ends on row 4.
  GetNextRecords();
  GetPriorRecords();
  DataEvent(deDataSetChange, 0);
}

void TDataSet::SetActiveRecord(int32_t index) {
  if (index >= 0 && index < FRecordCount) FActiveRecord = index;
}

TRecordBuffer TDataSet::GetActiveRecBuf() const {
  switch (FState) {
    case dsBrowse:
    case dsEdit:
    case dsInsert:
      return ActiveBuffer();
    case dsNewValue:
      return ActiveBuffer();
    case dsCalcFields:
    case dsInternalCalc:
      return FCalcBuffer;
    case dsFilter:
      // Without a filter buffer the filter reads the temporary one that SetBufListSize keeps
      // beside the window.
      return FFilterBuffer ? FFilterBuffer : FTempBuffer;
    default:
      return nullptr;
  }
}

bool TDataSet::GetFieldData(const TField* field, TBytes& buffer) const {
  buffer.assign(static_cast<size_t>(field->ReadDataSize()), 0);
  if (field->GetData(buffer.data())) return true;
  // A null field gives false and an empty buffer; SetFieldData below reads an empty buffer as null
  // in turn.
  buffer.clear();
  return false;
}

void TDataSet::SetFieldData(TField* field, const TBytes& buffer) {
  if (buffer.empty()) {
    SetFieldData(field, static_cast<const void*>(nullptr));
    return;
  }
  // StoreData gets a bare pointer without a length, so a short buffer must be refused here.
  if (buffer.size() < static_cast<size_t>(field->ReadDataSize()))
    DatabaseErrorFmt(u"Field '%s' needs %s bytes of data",
                     {field->ReadDisplayName(), IntToStr(field->ReadDataSize())});
  field->StoreData(buffer.data());
}

void TDataSet::InitRecord(TRecordBuffer buffer) {
  InternalInitRecord(buffer);
  ClearCalcFields(buffer);
  SetBookmarkFlag(buffer, bfInserted);
}

// --- navigation

void TDataSet::DoBeforeScroll() {
  if (BeforeScroll) BeforeScroll(this);
}

void TDataSet::DoAfterScroll() {
  if (AfterScroll) AfterScroll(this);
}

void TDataSet::First() {
  FillFromEnd(false);
}

void TDataSet::Last() {
  FillFromEnd(true);
}

// Refills the window from one end. Since the flags and the event are settled on failure too, links
// never go on showing the rows that ClearBuffers dropped.
void TDataSet::FillFromEnd(bool fromLast) {
  CheckBrowseMode();
  DoBeforeScroll();
  ClearBuffers();
  auto settle = [this, fromLast] {
    (fromLast ? FEOF : FBOF) = true;
    (fromLast ? FBOF : FEOF) = FRecordCount == 0;
    DataEvent(deDataSetChange, 0);
  };
  try {
    if (fromLast) {
      InternalLast();
      // Each record goes in above the others and GetPriorRecord moves the active row along, so the
      // last record stays active.
      GetPriorRecords();
    } else {
      InternalFirst();
      GetNextRecords();
    }
  } catch (...) {
    settle();
    throw;
  }
  settle();
  DoAfterScroll();
}

// Returns how far it really moved, negative when going back. MoveBy(5) from row 0 of 3 with one
// more record to fetch takes two steps in the window and one by fetching, then sets FEOF and
// returns 3.
int32_t TDataSet::MoveBy(int32_t distance) {
  CheckBrowseMode();
  int32_t moved = 0;
  // Returns before BeforeScroll, so a move that cannot start raises no scroll events, though a
  // pending edit has already been settled above.
  if ((distance > 0 && FEOF) || (distance < 0 && FBOF) || distance == 0) return 0;
  DoBeforeScroll();
  FBOF = false;
  FEOF = false;
  int32_t oldRecordCount = FRecordCount;
  bool slid = false;
  try {
    while (distance > 0) {
      if (FActiveRecord < FRecordCount - 1) {
        ++FActiveRecord;
      } else {
        int32_t countBefore = FRecordCount;
        if (!GetNextRecord()) {
          FEOF = true;
          break;
        }
        // A full window that slides keeps its count, so comparing counts alone would miss that its
        // rows changed.
        if (FRecordCount == countBefore) slid = true;
        FActiveRecord = FRecordCount - 1;
      }
      --distance;
      ++moved;
    }
    while (distance < 0) {
      if (FActiveRecord > 0) {
        --FActiveRecord;
      } else {
        int32_t countBefore = FRecordCount;
        if (!GetPriorRecord()) {
          FBOF = true;
          break;
        }
        if (FRecordCount == countBefore) slid = true;
        FActiveRecord = 0;
      }
      ++distance;
      --moved;
    }
  } catch (...) {
    // Rows may already have been replaced when the fetch failed, so links must read the window
    // again.
    DataEvent(deDataSetChange, 0);
    throw;
  }
  // Links get the cheaper scroll event only when the window holds the same rows as before and just
  // the active row moved.
  if (slid || FRecordCount != oldRecordCount)
    DataEvent(deDataSetChange, 0);
  else
    DataEvent(deDataSetScroll, moved);
  DoAfterScroll();
  return moved;
}

}  // namespace kdb
