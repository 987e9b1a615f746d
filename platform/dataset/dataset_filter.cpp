// TDataSet: filters, finding, calculated fields, values of other states, BLOB streams and the
// master and detail relations between datasets. The concrete dataset decides which records a
// filter hides (it asks DoFilterRecord while ReadFilterActive); the base keeps the settings
// and the sequencing around them.
#include <algorithm>
#include <cstring>

#include "platform/dataset/db.h"

namespace kdb {

// --- filtering

void TDataSet::SetFiltered(bool value) {
  // A closed dataset has no cursor to move, so the value is only stored and takes effect on
  // records read after Open.
  if (!ReadActive()) {
    FFiltered = value;
    return;
  }
  // A pending edit is settled before the flag changes. If posting it raises, the old setting stays
  // in force. The new value isn't compared with the old one, so setting the same value again still
  // moves to the first record.
  CheckBrowseMode();
  FFiltered = value;
  First();
}

// With Filtered off the setting has no visible effect yet, so it is stored without posting an edit
// or moving. Otherwise the order is settle the edit, store, then refill from the first record. The
// setters' lambdas capture by reference, which holds because store runs before this call returns.
void TDataSet::ChangeFilterSetting(const std::function<void()>& store) {
  if (!ReadActive() || !FFiltered) {
    store();
    return;
  }
  CheckBrowseMode();
  store();
  First();
}

void TDataSet::SetFilterText(KString value) {
  ChangeFilterSetting([&] { FFilterText = std::move(value); });
}

void TDataSet::SetFilterOptions(TFilterOptions value) {
  ChangeFilterSetting([&] { FFilterOptions = value; });
}

void TDataSet::SetOnFilterRecord(TFilterRecordEvent value) {
  ChangeFilterSetting([&] { FOnFilterRecord = std::move(value); });
}

// Runs the handler with buffer as the record under test. The previous filter buffer and state are
// put back afterwards, so a call made during another temporary state leaves that one intact. A
// handler that raises before touching accept leaves it true, and the record stays visible.
bool TDataSet::DoFilterRecord(TRecordBuffer buffer) {
  if (!FOnFilterRecord) return true;
  bool accept = true;
  TRecordBuffer savedBuffer = FFilterBuffer;
  TDataSetState saved = SetTempState(dsFilter);
  FFilterBuffer = buffer;
  try {
    FOnFilterRecord(this, accept);
  } catch (...) {
    InternalHandleException();
  }
  FFilterBuffer = savedBuffer;
  RestoreState(saved);
  return accept;
}

bool TDataSet::FindRecord(bool restart, bool goForward) {
  CheckBrowseMode();
  DoBeforeScroll();
  FFound = false;
  // A search that doesn't restart has to begin at the current record, so the source's cursor is
  // brought there first. The position is then marked unknown because the read below moves the
  // cursor off the window's record.
  UpdateCursorPos();
  CursorPosChanged();
  bool savedInternal = FInternalFiltered;
  // Makes ReadFilterActive true for this one read even when Filtered is off. Both exits restore
  // the saved value, since leaving it set would keep hiding records from ordinary navigation.
  FInternalFiltered = true;
  TGetResult result = grError;
  try {
    if (restart) {
      if (goForward)
        InternalFirst();
      else
        InternalLast();
    }
    result = GetRecord(FTempBuffer, goForward ? gmNext : gmPrior, true);
  } catch (...) {
    FInternalFiltered = savedInternal;
    throw;
  }
  FInternalFiltered = savedInternal;
  // The window hasn't been touched at this point, so a miss leaves the active record as it was.
  if (result != grOK) return false;
  InternalSetToRecord(FTempBuffer);
  Resync({rmExact, rmCenter});
  FFound = true;
  DoAfterScroll();
  return true;
}

// --- calculated fields

void TDataSet::LayoutCalcFields() {
  int32_t offset = 0;
  for (const TFields::Item& item : FFields.FItems) {
    TField* field = item.field.get();
    if (field->FFieldKind != fkCalculated && field->FFieldKind != fkLookup) continue;
    field->FOffset = offset;
    offset += 1 + field->ReadDataSize();
  }
  FCalcFieldsSize = offset;
}

bool TDataSet::GetCalcFieldData(TRecordBuffer buffer, const TField* field, void* data) const {
  if (!buffer || FCalcFieldsSize == 0) return false;
  const uint8_t* slot = buffer + FCalcFieldsOffset + field->FOffset;
  // A zero flag byte means NULL. Passing null data only asks whether a value exists.
  if (slot[0] == 0) return false;
  if (data) std::memcpy(data, slot + 1, static_cast<size_t>(field->ReadDataSize()));
  return true;
}

void TDataSet::SetCalcFieldData(TRecordBuffer buffer, const TField* field, const void* data) {
  if (!buffer || FCalcFieldsSize == 0) return;
  uint8_t* slot = buffer + FCalcFieldsOffset + field->FOffset;
  slot[0] = data ? 1 : 0;
  if (data)
    std::memcpy(slot + 1, data, static_cast<size_t>(field->ReadDataSize()));
  else
    std::memset(slot + 1, 0, static_cast<size_t>(field->ReadDataSize()));
}

void TDataSet::CalculateFields(TRecordBuffer buffer) {
  (void)buffer;
  if (OnCalcFields) OnCalcFields(this);
}

void TDataSet::GetCalcFields(TRecordBuffer buffer) {
  // FCalculating stops a handler that triggers another calculation from re-entering. A dataset
  // with no calculated area still runs its OnCalcFields handler.
  if (!buffer || FCalculating || (FCalcFieldsSize == 0 && !OnCalcFields)) return;
  TRecordBuffer savedBuffer = FCalcBuffer;
  TDataSetState saved = SetTempState(dsCalcFields);
  FCalcBuffer = buffer;
  FCalculating = true;
  auto restore = [&] {
    FCalculating = false;
    FCalcBuffer = savedBuffer;
    RestoreState(saved);
  };
  try {
    ClearCalcFields(buffer);
    // Zeroing the area clears every flag byte, so a field the handler doesn't assign reads as NULL
    // instead of keeping the value of the record that used this buffer before.
    if (FCalcFieldsSize > 0) std::memset(buffer + FCalcFieldsOffset, 0, static_cast<size_t>(FCalcFieldsSize));
    CalculateFields(buffer);
  } catch (...) {
    restore();
    throw;
  }
  restore();
}

// --- values of other states

Variant TDataSet::GetStateFieldValue(TDataSetState state, const TField* field) const {
  // Reading changes the dataset's state only for the length of the call, hence the cast in a const
  // method. The state is restored on both paths, or later field access would keep using the other
  // state's buffer.
  auto* self = const_cast<TDataSet*>(this);
  TDataSetState saved = self->SetTempState(state);
  try {
    Variant value = field->ReadAsVariant();
    self->RestoreState(saved);
    return value;
  } catch (...) {
    self->RestoreState(saved);
    throw;
  }
}

void TDataSet::SetStateFieldValue(TDataSetState state, TField* field, const Variant& value) {
  TDataSetState saved = SetTempState(state);
  try {
    field->WriteAsVariant(value);
  } catch (...) {
    RestoreState(saved);
    throw;
  }
  RestoreState(saved);
}

// The base has no BLOB storage and refuses every mode. DatabaseErrorFmt doesn't return, so no
// stream is needed here.
std::unique_ptr<TStream> TDataSet::CreateBlobStream(TField* field, TBlobStreamMode mode) {
  (void)mode;
  DatabaseErrorFmt(SFieldTypeNotSupported, {field->ReadDisplayName()});
}

// --- master and detail

void TDataSet::GetDetailDataSets(std::vector<TDataSet*>& list) const {
  for (TDataSource* source : FDataSources)
    for (TDataLink* link : source->FDataLinks)
      if (auto* detail = dynamic_cast<TDetailDataLink*>(link))
        if (TDataSet* dataSet = detail->GetDetailDataSet();
            dataSet && std::find(list.begin(), list.end(), dataSet) == list.end())
          list.push_back(dataSet);
}

bool TDataSet::IsLinkedTo(TDataSource* source) const {
  TDataSet* master = source ? source->ReadDataSet() : nullptr;
  if (!master) return false;
  if (master == this) return true;
  // Everything that follows this dataset, however indirectly, must not become its master.
  std::vector<TDataSet*> followers;
  GetDetailDataSets(followers);
  // The list grows while it is walked, which makes this a breadth-first search through details of
  // details. It needs an index because push_back can invalidate iterators.
  for (size_t i = 0; i < followers.size(); ++i) {
    if (followers[i] == master) return true;
    followers[i]->GetDetailDataSets(followers);
  }
  // Datasets that name their master source without a detail link yet.
  const TDataSet* walker = master;
  // Walks upwards from the proposed master. The step limit ends the walk if those datasets already
  // form a circle that doesn't include this one.
  for (size_t steps = 0; walker && steps < 4096; ++steps) {
    if (walker == this) return true;
    TDataSource* next = walker->GetDataSource();
    walker = next ? next->ReadDataSet() : nullptr;
  }
  return false;
}

}  // namespace kdb
