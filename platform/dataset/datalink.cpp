// Change notifications: the dataset tells its data sources, each source its links. While
// controls are disabled nothing reaches them; the last EnableControls sends one change.
#include <algorithm>

#include "platform/dataset/db.h"

namespace kdb {

// --- TDataSet side

void TDataSet::DataEvent(TDataEvent event, intptr_t info) {
  if (event == deFieldChange) {
    // Values written while calculating, filtering or as new values are no edits of the record.
    if (FState == dsCalcFields || FState == dsInternalCalc || FState == dsFilter || FState == dsNewValue)
      return;
    TField* field = reinterpret_cast<TField*>(info);
    // A field of any other kind leaves FModified alone, so an edit that wrote nothing else is
    // cancelled, not posted, by CheckBrowseMode.
    if (field->FFieldKind == fkData || field->FFieldKind == fkInternalCalc) FModified = true;
    // Recalculated before Change and before the sources hear of it, so handlers that read
    // calculated fields see values that match the new data.
    if (field->FFieldKind == fkData && FAutoCalcFields && (FState == dsEdit || FState == dsInsert))
      GetCalcFields(ActiveBuffer());
    field->Change();
  }
  // Only the outgoing notice is held back while controls are disabled; the modified flag, the
  // calculated fields and the field's own Change have been dealt with above.
  if (FDisableCount == 0) NotifySources(event, info);
}

// The search before each call skips a source that an earlier handler detached or destroyed: the
// copy still holds its pointer, the live list does not.
void TDataSet::NotifySources(TDataEvent event, intptr_t info) {
  // A handler may detach a source; walk a copy.
  for (TDataSource* source : std::vector<TDataSource*>(FDataSources))
    if (std::find(FDataSources.begin(), FDataSources.end(), source) != FDataSources.end())
      source->DataEvent(event, info);
}

void TDataSet::DisableControls() {
  // Only the outermost call records the state. A nested call made after the dataset has changed
  // state would otherwise hide that change from EnableControls.
  if (FDisableCount == 0) FDisableState = FState;
  ++FDisableCount;
}

void TDataSet::EnableControls() {
  // A call without a matching DisableControls is ignored, so the count never drops below zero.
  if (FDisableCount == 0) return;
  if (--FDisableCount > 0) return;
  // The state goes first because a source drops other events while its own state is dsInactive. If
  // the dataset was opened while disabled, its sources would otherwise ignore the deDataSetChange
  // that follows.
  if (FState != FDisableState) NotifySources(deUpdateState, 0);
  if (FState != dsInactive) NotifySources(deDataSetChange, 0);
}

// --- TDataSource

TDataSource::~TDataSource() {
  // Links outlive their source quietly: no notification from a destructor.
  for (TDataLink* link : std::vector<TDataLink*>(FDataLinks)) {
    link->FDataSource = nullptr;
    link->FActive = false;
    link->FEditing = false;
  }
  if (FDataSet) std::erase(FDataSet->FDataSources, this);
}

void TDataSource::WriteDataSet(TDataSet* value) {
  if (value == FDataSet) return;
  if (FDataSet) {
    std::erase(FDataSet->FDataSources, this);
    // UpdateBufferCount walks FDataSources, so the source must be out of the list first; the old
    // dataset then no longer counts this source's links and may shrink its window.
    FDataSet->UpdateBufferCount();
  }
  FDataSet = value;
  if (FDataSet) {
    FDataSet->FDataSources.push_back(this);
    FDataSet->UpdateBufferCount();
  }
  // Comes after the new dataset has sized its window for these links, so a link that turns active
  // here finds the larger window.
  UpdateState();
}

void TDataSource::WriteEnabled(bool value) {
  if (value == FEnabled) return;
  FEnabled = value;
  UpdateState();
}

void TDataSource::Edit() {
  // FState is the source's own view, dsInactive while the source is disabled, so a disabled source
  // does not start an edit.
  if (FAutoEdit && FDataSet && FState == dsBrowse) FDataSet->Edit();
}

void TDataSource::UpdateState() {
  // A disabled source, one without a dataset and one whose dataset is closed all look the same to
  // the links. dsOpening is hidden too, so no link turns active while the window is still being
  // filled.
  TDataSetState state = FEnabled && FDataSet ? FDataSet->ReadState() : dsInactive;
  if (state == dsOpening) state = dsInactive;
  if (state != FState) {
    // Stored before the links are told, since each link reads the source's state in its own
    // UpdateState.
    FState = state;
    NotifyLinks(deUpdateState, 0);
    if (OnStateChange) OnStateChange(this);
  }
}

void TDataSource::NotifyLinks(TDataEvent event, intptr_t info) {
  for (TDataLink* link : std::vector<TDataLink*>(FDataLinks))
    if (std::find(FDataLinks.begin(), FDataLinks.end(), link) != FDataLinks.end())
      link->DataEvent(event, info);
}

void TDataSource::DataEvent(TDataEvent event, intptr_t info) {
  // Handled ahead of the inactive test below, because this is the event that brings an inactive
  // source back to life.
  if (event == deUpdateState) {
    UpdateState();
    return;
  }
  if (FState == dsInactive) return;
  // Links come before the source's own handlers: on deUpdateRecord each link has run UpdateData by
  // the time OnUpdateData is called.
  NotifyLinks(event, info);
  switch (event) {
    case deFieldChange:
      if (OnDataChange) OnDataChange(this, reinterpret_cast<TField*>(info));
      break;
    case deRecordChange:
    case deDataSetChange:
    case deDataSetScroll:
    case deLayoutChange:
      if (OnDataChange) OnDataChange(this, nullptr);
      break;
    case deUpdateRecord:
      if (OnUpdateData) OnUpdateData(this);
      break;
    default:
      break;
  }
}

// --- TDataLink

TDataLink::~TDataLink() {
  // No notifications from here: only leave the source. A smaller window refetches its records,
  // which can fail (an engine table in a failed state); a destructor must not throw, and the
  // dataset fetches its records again at its next move.
  if (FDataSource) {
    std::erase(FDataSource->FDataLinks, this);
    try {
      if (FDataSource->FDataSet) FDataSource->FDataSet->UpdateBufferCount();
    } catch (...) {
    }
  }
}

void TDataLink::WriteDataSource(TDataSource* value) {
  if (value == FDataSource) return;
  if (FDataSource) {
    std::erase(FDataSource->FDataLinks, this);
    if (FDataSource->FDataSet) FDataSource->FDataSet->UpdateBufferCount();
  }
  FDataSource = value;
  if (FDataSource) {
    FDataSource->FDataLinks.push_back(this);
    if (FDataSource->FDataSet) FDataSource->FDataSet->UpdateBufferCount();
  }
  // The offset counted rows in the old dataset's window. UpdateState resets it only when the
  // active flag flips, which does not happen between two active sources.
  FFirstRecord = 0;
  UpdateState();
}

void TDataLink::WriteBufferCount(int32_t value) {
  // A link shows at least one record; zero and negative counts become 1.
  value = std::max(value, 1);
  if (value == FBufferCount) return;
  FBufferCount = value;
  if (TDataSet* dataSet = ReadDataSet()) dataSet->UpdateBufferCount();
  // The dataset may have rebuilt its window just now, and the link's own height has changed, so
  // the first row is worked out again.
  FollowActiveRecord();
}

void TDataLink::UpdateState() {
  bool active = FDataSource && FDataSource->ReadState() != dsInactive;
  TDataSetState state = FDataSource ? FDataSource->ReadState() : dsInactive;
  // A read-only link never counts as editing, whatever state the dataset is in.
  bool editing = active && (state == dsEdit || state == dsInsert || state == dsSetKey) && !FReadOnly;
  if (active != FActive) {
    FActive = active;
    FFirstRecord = 0;
    if (active) FollowActiveRecord();
    ActiveChanged();
  }
  if (editing != FEditing) {
    FEditing = editing;
    EditingChanged();
  }
}

// Moves the link's window inside the dataset's window by as little as needed to show the active
// record. With 5 rows starting at 0 and active record 7, the start becomes 7 - 5 + 1 = 3, showing
// 3 to 7.
void TDataLink::FollowActiveRecord() {
  TDataSet* dataSet = ReadDataSet();
  if (!FActive || !dataSet) return;
  int32_t active = dataSet->FActiveRecord;
  if (active < FFirstRecord) FFirstRecord = active;
  if (active >= FFirstRecord + FBufferCount) FFirstRecord = active - FBufferCount + 1;
  // Keep the window full when the dataset holds enough records.
  int32_t lastStart = std::max(0, dataSet->FRecordCount - FBufferCount);
  // With 6 records and 5 rows, lastStart is 1, so a start of 3 with record 4 active falls back to
  // 1 and no row stays blank. Taking the minimum with active keeps the active record from ending
  // above the first row.
  if (FFirstRecord > lastStart) FFirstRecord = std::min(lastStart, active);
  if (FFirstRecord < 0) FFirstRecord = 0;
}

int32_t TDataLink::ReadRecordCount() const {
  TDataSet* dataSet = ReadDataSet();
  if (!FActive || !dataSet) return 0;
  // Near the end fewer rows are filled: 12 records with a start of 10 and 5 rows give 2.
  return std::clamp(dataSet->FRecordCount - FFirstRecord, 0, FBufferCount);
}

int32_t TDataLink::ReadActiveRecord() const {
  TDataSet* dataSet = ReadDataSet();
  if (!FActive || !dataSet) return 0;
  return dataSet->FActiveRecord - FFirstRecord;
}

void TDataLink::WriteActiveRecord(int32_t value) {
  TDataSet* dataSet = ReadDataSet();
  // The row is relative to this link's window. An index outside the dataset's window is ignored by
  // SetActiveRecord, and no event is sent.
  if (FActive && dataSet) dataSet->SetActiveRecord(FFirstRecord + value);
}

// The answer comes from the notification: the dataset's SetState reaches this link's UpdateState
// before Edit returns, and that sets FEditing. While controls are disabled the flag therefore
// stays as it was.
bool TDataLink::Edit() {
  if (!FReadOnly && FDataSource) FDataSource->Edit();
  return FEditing;
}

void TDataLink::UpdateRecord() {
  // Field writes made by UpdateData come back as deFieldChange; the flag keeps DataEvent from
  // passing them to RecordChanged while the link is still writing.
  FUpdating = true;
  try {
    UpdateData();
  } catch (...) {
    FUpdating = false;
    throw;
  }
  FUpdating = false;
}

void TDataLink::DataEvent(TDataEvent event, intptr_t info) {
  switch (event) {
    case deFieldChange:
    case deRecordChange:
      if (!FUpdating) RecordChanged(event == deFieldChange ? reinterpret_cast<TField*>(info) : nullptr);
      break;
    case deDataSetChange:
      FollowActiveRecord();
      DataSetChanged();
      break;
    case deDataSetScroll:
      FollowActiveRecord();
      DataSetScrolled(static_cast<int32_t>(info));
      break;
    case deLayoutChange:
      FollowActiveRecord();
      LayoutChanged();
      break;
    case deUpdateRecord:
      UpdateRecord();
      break;
    case deUpdateState:
      UpdateState();
      break;
    case deCheckBrowseMode:
      CheckBrowseMode();
      break;
    case deFocusControl:
      FocusControl(reinterpret_cast<TField**>(info));
      break;
    default:
      break;
  }
}

}  // namespace kdb

namespace kdb {

// --- TMasterDataLink

void TMasterDataLink::WriteDataSource(TDataSource* value) {
  if (value == ReadDataSource()) return;
  // Refused before the base class changes anything, so the link keeps its old source.
  if (value && FDetailDataSet && FDetailDataSet->IsLinkedTo(value)) DatabaseError(SCircularDataLink);
  TDataLink::WriteDataSource(value);
}

void TMasterDataLink::WriteFieldNames(KString value) {
  if (value == FFieldNames) return;
  FFieldNames = std::move(value);
  UpdateFields();
}

void TMasterDataLink::UpdateFields() {
  FFields.clear();
  if (ReadActive() && ReadDataSet()) ReadDataSet()->GetFieldList(FFields, FFieldNames);
}

void TMasterDataLink::ActiveChanged() {
  FFields.clear();
  if (ReadActive()) {
    try {
      UpdateFields();
    } catch (...) {
      // A name the master lacks leaves the link without fields; the detail shows nothing.
      FFields.clear();
      throw;
    }
    if (OnMasterChange) OnMasterChange();
  } else if (OnMasterDisable) {
    OnMasterDisable();
  }
}

void TMasterDataLink::CheckBrowseMode() {
  // The master sends this before it posts, cancels, deletes or moves, so a pending edit of the
  // detail is posted or cancelled while its master record is still current.
  if (FDetailDataSet && FDetailDataSet->ReadActive()) FDetailDataSet->CheckBrowseMode();
}

void TMasterDataLink::LayoutChanged() {
  // FFields holds field pointers found under the old layout, so they are looked up again and the
  // detail is selected anew.
  ActiveChanged();
}

void TMasterDataLink::RecordChanged(TField* field) {
  // Only a move of the master, or a change of one of the linking fields, selects other details.
  if (field && std::find(FFields.begin(), FFields.end(), field) == FFields.end()) return;
  // A null field means the whole record changed, and it passes the test above.
  if (ReadActive() && OnMasterChange) OnMasterChange();
}

}  // namespace kdb
