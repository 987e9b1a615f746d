// TDataSet: editing. Every change of record goes Edit/Insert/Append -> field writes -> Post
// (or Cancel); a failed Post leaves the record and the edit state as they were.
#include "platform/dataset/db.h"

namespace kdb {

// Runs the operation until it succeeds or the handler stops asking for a retry. The action starts
// as daFail, so without a handler the error goes on to the caller. A retry repeats the whole
// operation, which must therefore bear being run twice.
void TDataSet::CheckOperation(const std::function<void()>& operation, const TDataSetErrorEvent& errorEvent) {
  for (;;) {
    try {
      operation();
      return;
    } catch (EDatabaseError& error) {
      TDataAction action = daFail;
      if (errorEvent) errorEvent(this, error, action);
      if (action == daFail) throw;
      if (action == daAbort) Abort();
      // daRetry: run the operation again
    }
  }
}

void TDataSet::CheckFieldWritable(TField* field) const {
  switch (FState) {
    case dsEdit:
    case dsInsert:
      break;
    case dsSetKey:
    case dsCalcFields:
    case dsInternalCalc:
    case dsFilter:
    case dsNewValue:
      // While calculating or filtering, data fields may not be written but calculated ones may.
      // Key and new values do go into data fields, so those two states are let through.
      if (field->FFieldKind == fkData && FState != dsSetKey && FState != dsNewValue)
        DatabaseError(SNotEditing);
      break;
    default:
      DatabaseError(SNotEditing);
  }
  if (field->FReadOnly && FState != dsSetKey) DatabaseErrorFmt(SFieldReadOnly, {field->ReadDisplayName()});
}

void TDataSet::DoBeforeEdit() {
  if (BeforeEdit) BeforeEdit(this);
}
void TDataSet::DoBeforeInsert() {
  if (BeforeInsert) BeforeInsert(this);
}
void TDataSet::DoBeforePost() {
  if (BeforePost) BeforePost(this);
}
void TDataSet::DoBeforeCancel() {
  if (BeforeCancel) BeforeCancel(this);
}
void TDataSet::DoBeforeDelete() {
  if (BeforeDelete) BeforeDelete(this);
}
void TDataSet::DoOnNewRecord() {
  if (OnNewRecord) OnNewRecord(this);
}

void TDataSet::Edit() {
  if (FState == dsEdit || FState == dsInsert) return;
  // With no record to edit, the call starts a new one.
  if (FRecordCount == 0) {
    Insert();
    return;
  }
  CheckBrowseMode();
  CheckCanModify();
  DoBeforeEdit();
  CheckOperation(
      [this] {
        UpdateCursorPos();
        InternalEdit();
      },
      OnEditError);
  // The state changes only after InternalEdit has succeeded, so a refused edit leaves the dataset
  // browsing.
  SetState(dsEdit);
  DataEvent(deRecordChange, 0);
  if (AfterEdit) AfterEdit(this);
}

// All checks and handlers that may stop the insert run here, before the window or the source is
// touched.
void TDataSet::BeginInsertAppend() {
  CheckBrowseMode();
  CheckCanModify();
  DoBeforeInsert();
  DoBeforeScroll();
}

void TDataSet::EndInsertAppend() {
  SetState(dsInsert);
  try {
    DoOnNewRecord();
  } catch (...) {
    // A failing OnNewRecord undoes the insert: the cursor goes back to where the new row points
    // while that row still exists, then the window is read again without it.
    UpdateCursorPos();
    FreeFieldBuffers();
    SetState(dsBrowse);
    Resync({});
    throw;
  }
  // Values set by OnNewRecord are defaults, not edits: CheckBrowseMode cancels a new record that
  // nobody changed further.
  FModified = false;
  DataEvent(deDataSetChange, 0);
  if (AfterInsert) AfterInsert(this);
  DoAfterScroll();
}

void TDataSet::Insert() {
  BeginInsertAppend();
  TBookmark oldCurrent;
  // Read before the move below, after which the active row is the new record. The new row then
  // carries the bookmark of the record it stands before, which GetNextRecord relies on.
  if (FRecordCount > 0) GetBookmarkData(ActiveBuffer(), oldCurrent);
  // The spare buffer takes the active slot; in a full window the last record leaves.
  MoveBuffer(FRecordCount, FActiveRecord);
  CursorPosChanged();
  TRecordBuffer buffer = FBuffers[FActiveRecord];
  InitRecord(buffer);
  if (FRecordCount == 0)
    SetBookmarkFlag(buffer, bfBOF);
  else
    SetBookmarkData(buffer, oldCurrent);
  // In a full window the count stays: inserting at row 1 of A B C gives A, new, B, and C's buffer
  // becomes the spare.
  if (FRecordCount < FBufferCount) ++FRecordCount;
  FBOF = false;
  FEOF = false;
  InternalInsert();
  EndInsertAppend();
}

void TDataSet::Append() {
  BeginInsertAppend();
  ClearBuffers();
  TRecordBuffer buffer = FBuffers[0];
  InitRecord(buffer);
  // Must be set before GetPriorRecords, which moves the cursor by row 0's flag: bfEOF sends it to
  // the end of the data, and the rows above are read back from there.
  SetBookmarkFlag(buffer, bfEOF);
  FRecordCount = 1;
  FActiveRecord = 0;
  FBOF = false;
  FEOF = false;
  GetPriorRecords();  // the records before the new one, which stays active
  InternalInsert();
  EndInsertAppend();
}

void TDataSet::UpdateRecord() {
  if (FState != dsEdit && FState != dsInsert && FState != dsSetKey) DatabaseError(SNotEditing);
  // Asks the links to write what their controls still hold into the fields.
  DataEvent(deUpdateRecord, 0);
}

void TDataSet::CheckRequiredFields() {
  for (const TFields::Item& item : FFields.FItems) {
    TField* field = item.field.get();
    // A read-only field is let through empty, since CheckFieldWritable would refuse any value for
    // it.
    if (field->FRequired && !field->FReadOnly && field->FFieldKind == fkData && field->ReadIsNull())
      DatabaseErrorFmt(SFieldRequired, {field->ReadDisplayName()});
  }
}

void TDataSet::SetKeyState(bool editing) {
  if (editing) {
    CheckBrowseMode();
    SetState(dsSetKey);
  } else {
    SetState(dsBrowse);
  }
  DataEvent(deDataSetChange, 0);
}

void TDataSet::Post() {
  if (FState == dsSetKey) {
    DataEvent(deCheckBrowseMode, 0);
    PostKeyBuffer(true);
    SetKeyState(false);
    return;
  }
  UpdateRecord();
  // Handlers of the update may have ended the edit themselves; then there is nothing left to post.
  if (FState != dsEdit && FState != dsInsert) return;
  DataEvent(deCheckBrowseMode, 0);
  DoBeforePost();
  CheckOperation(
      [this] {
        CheckRequiredFields();
        InternalPost();
      },
      OnPostError);
  // Noted before SetState changes it. Only an edited record can stay in place; an inserted one
  // always needs the window read again.
  const bool edited = FState == dsEdit;
  FreeFieldBuffers();
  SetState(dsBrowse);
  if (edited && RecordPostedInPlace({FBuffers.data(), static_cast<size_t>(FRecordCount)}, FActiveRecord))
    KeepWindow();
  else
    Resync({});
  if (AfterPost) AfterPost(this);
}

void TDataSet::KeepWindow() {
  // The window as Resync would leave it, without reading it again: the source said so.
  FCurrentRecord = FActiveRecord;
  FBOF = false;
  FEOF = false;
  DataEvent(deDataSetChange, 0);
}

void TDataSet::Cancel() {
  if (FState == dsSetKey) {
    PostKeyBuffer(false);
    SetKeyState(false);
    return;
  }
  if (FState != dsEdit && FState != dsInsert) return;
  DataEvent(deCheckBrowseMode, 0);
  DoBeforeCancel();
  // Done while the state and the row are still those of the edit, so the Resync below starts from
  // the right record.
  UpdateCursorPos();
  InternalCancel();
  const bool edited = FState == dsEdit;
  FreeFieldBuffers();
  SetState(dsBrowse);
  if (edited && RecordCancelledInPlace({FBuffers.data(), static_cast<size_t>(FRecordCount)}, FActiveRecord))
    KeepWindow();
  else
    Resync({});
  if (AfterCancel) AfterCancel(this);
}

void TDataSet::CheckBrowseMode() {
  CheckActive();
  DataEvent(deCheckBrowseMode, 0);
  if (FState == dsEdit || FState == dsInsert) {
    // Controls hand over their values first: those writes set FModified, and testing it earlier
    // would cancel the user's last entry.
    UpdateRecord();
    if (FModified)
      Post();
    else
      Cancel();
  } else if (FState == dsSetKey) {
    Post();
  }
}

void TDataSet::Delete() {
  CheckActive();
  // A new record is not in the source yet, so deleting it means dropping it.
  if (FState == dsInsert) {
    Cancel();
    return;
  }
  if (FRecordCount == 0) DatabaseError(SDataSetEmpty);
  DataEvent(deCheckBrowseMode, 0);
  DoBeforeDelete();
  DoBeforeScroll();
  CheckOperation(
      [this] {
        UpdateCursorPos();
        InternalDelete();
      },
      OnDeleteError);
  FreeFieldBuffers();
  SetState(dsBrowse);
  // Where the source has no current record left, Resync settles on the next one, or the prior one
  // after the last record was deleted.
  Resync({});
  if (AfterDelete) AfterDelete(this);
  DoAfterScroll();
}

void TDataSet::FillAndPost(const std::vector<Variant>& values) {
  try {
    // Values go to fields by position, and fewer values than fields leave the rest as they are.
    // The test sits inside the try so that too many values cancel the insert as well.
    if (static_cast<int32_t>(values.size()) > FFields.ReadCount()) DatabaseError(STooManyValues);
    for (size_t i = 0; i < values.size(); ++i) FFields[static_cast<int32_t>(i)]->WriteAsVariant(values[i]);
    Post();
  } catch (...) {
    if (FState == dsInsert) {
      try {
        Cancel();
      } catch (...) {
        // the first failure is the one to report
      }
    }
    throw;
  }
}

void TDataSet::InsertRecord(const std::vector<Variant>& values) {
  Insert();
  FillAndPost(values);
}

void TDataSet::AppendRecord(const std::vector<Variant>& values) {
  Append();
  FillAndPost(values);
}

void TDataSet::Refresh() {
  CheckBrowseMode();
  if (BeforeRefresh) BeforeRefresh(this);
  UpdateCursorPos();
  try {
    InternalRefresh();
  } catch (...) {
    // After a failed refresh the cursor may stand anywhere, so its link to a window row is dropped
    // before the window is read again.
    CursorPosChanged();
    Resync({});
    throw;
  }
  // The source is asked only when there are rows to keep; an empty window always goes through
  // Resync, which finds records added since.
  if (FRecordCount > 0 &&
      RefreshedInPlace({FBuffers.data(), static_cast<size_t>(FRecordCount)}, FActiveRecord))
    KeepWindow();
  else
    Resync({});
  if (AfterRefresh) AfterRefresh(this);
}

}  // namespace kdb
