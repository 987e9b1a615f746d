// Connections and parameters of the dataset layer.
#include "platform/dataset/dbcomponents.h"

#include <algorithm>
#include <string>

namespace kdb {

// ---- TCustomConnection -----------------------------------------------------------------------

int32_t TCustomConnection::ReadDataSetCount() const {
  return static_cast<int32_t>(
      std::count_if(FClients.begin(), FClients.end(), [](const TClient& client) { return client.DataSet; }));
}

// The index counts only clients that have a dataset, in step with ReadDataSetCount. With clients
// A, null, B and index 1, A raises seen to 1, the null entry is skipped uncounted, and B matches.
// A negative or too large index matches nothing and throws.
TDataSet* TCustomConnection::ReadDataSets(int32_t index) const {
  int32_t seen = 0;
  for (const TClient& client : FClients)
    if (client.DataSet && seen++ == index) return client.DataSet;
  throw EListError(FormatMessage(SListIndexError, {FromUtf8(std::to_string(index))}));
}

// Registering a client again replaces its event but keeps its place in the list, so it is still
// told only once.
void TCustomConnection::RegisterClient(TDataSet* client, TConnectChangeEvent event) {
  auto found = std::find_if(FClients.begin(), FClients.end(),
                            [client](const TClient& item) { return item.DataSet == client; });
  if (found != FClients.end()) {
    found->Event = std::move(event);
    return;
  }
  FClients.push_back(TClient{client, std::move(event)});
  // Asks to be told when the client is destroyed, so that Notification can drop its entry.
  FreeNotification(client);
}

void TCustomConnection::UnRegisterClient(TDataSet* client) {
  FClients.erase(std::remove_if(FClients.begin(), FClients.end(),
                                [client](const TClient& item) { return item.DataSet == client; }),
                 FClients.end());
}

void TCustomConnection::SetConnected(bool value) {
  // While loading, the value is only stored; Loaded applies it later.
  if (ReadComponentState().Contains(csLoading)) {
    FStreamedConnected = value;
    return;
  }
  if (value == GetConnected()) return;
  if (value) {
    if (BeforeConnect) BeforeConnect(this);
    DoConnect();
    // Reached only if DoConnect did not throw, so clients are not told of a connection that
    // failed.
    SendConnectEvent(true);
    if (AfterConnect) AfterConnect(this);
  } else {
    if (BeforeDisconnect) BeforeDisconnect(this);
    // The destructor clears the flag on leaving the block, even by an exception. The flag is
    // therefore still set while AfterDisconnect runs.
    struct TDisconnecting {
      bool& Flag;
      ~TDisconnecting() { Flag = false; }
    } disconnecting{FDisconnecting};
    FDisconnecting = true;
    // Must precede DoDisconnect, so that datasets close while the connection is still up.
    SendConnectEvent(false);
    DoDisconnect();
    if (AfterDisconnect) AfterDisconnect(this);
  }
}

void TCustomConnection::SendConnectEvent(bool connecting) {
  // Copied: a client may unregister itself while it is told.
  std::vector<TClient> clients = FClients;
  if (!connecting) {
    // Datasets close in reverse order of registration, all of them before the first event below is
    // sent.
    for (auto it = clients.rbegin(); it != clients.rend(); ++it)
      if (it->DataSet) it->DataSet->Close();
  }
  for (const TClient& client : clients)
    if (client.Event) client.Event(this, connecting);
}

void TCustomConnection::Notification(TComponent* component, TOperation operation) {
  TComponent::Notification(component, operation);
  if (operation != opRemove) return;
  // Compared as addresses only: the component may be half freed.
  FClients.erase(std::remove_if(FClients.begin(), FClients.end(),
                                [component](const TClient& item) { return item.DataSet == component; }),
                 FClients.end());
}

void TCustomConnection::Loaded() {
  // Comes first because SetConnected would merely store the value again while csLoading is set.
  TComponent::Loaded();
  if (FStreamedConnected) {
    FStreamedConnected = false;
    SetConnected(true);
  }
}

// ---- TParam ----------------------------------------------------------------------------------

namespace {
TFieldType FieldTypeOfValue(const Variant& value) {
  switch (value.Kind()) {
    case vkBoolean:
      return ftBoolean;
    case vkInt32:
      return ftInteger;
    case vkInt64:
      return ftLargeint;
    case vkDouble:
      return ftFloat;
    case vkCurrency:
      return ftCurrency;
    case vkDateTime:
      return ftDateTime;
    case vkString:
      return ftWideString;
    case vkBytes:
      return ftBlob;
    default:
      return ftUnknown;
  }
}
}  // namespace

void TParam::WriteValue(const Variant& value) {
  // The type is inferred only while unknown. An int32 written first makes it ftInteger, and a
  // string written later leaves it so. A kind without a mapping keeps it unknown, so the next
  // value decides.
  if (FDataType == ftUnknown) FDataType = FieldTypeOfValue(value);
  FValue = value.IsEmpty() ? VarNull() : value;
  FBound = true;
}

// Unlike WriteValue, this replaces the type outright and stores the value unchanged, without
// turning empty into null.
void TParam::SetTyped(TFieldType dataType, Variant value) {
  FDataType = dataType;
  FValue = std::move(value);
  FBound = true;
}

// Parameter direction, precision and scale keep their former values.
void TParam::AssignField(const TField* field) {
  FName = field->ReadFieldName();
  FDataType = field->ReadDataType();
  FSize = field->ReadSize();
  FValue = field->ReadIsNull() ? VarNull() : field->ReadAsVariant();
  FBound = true;
}

// FCollection is left out on purpose: the target stays in its own list.
void TParam::Assign(const TParam& source) {
  if (&source == this) return;
  FName = source.FName;
  FDataType = source.FDataType;
  FParamType = source.FParamType;
  FSize = source.FSize;
  FPrecision = source.FPrecision;
  FNumericScale = source.FNumericScale;
  FBound = source.FBound;
  FValue = source.FValue;
}

// ---- TParams ---------------------------------------------------------------------------------

TParam* TParams::ReadItems(int32_t index) const {
  if (index < 0 || index >= ReadCount())
    throw EListError(FormatMessage(SListIndexError, {FromUtf8(std::to_string(index))}));
  return FItems[static_cast<size_t>(index)].get();
}

// With duplicate names the first one in the list wins.
TParam* TParams::FindParam(KStringView name) const {
  for (const auto& item : FItems)
    if (SameFieldName(item->ReadName(), name)) return item.get();
  return nullptr;
}

TParam* TParams::ParamByName(KStringView name) const {
  TParam* param = FindParam(name);
  // DatabaseErrorFmt throws, so callers get no null here, unlike with FindParam.
  if (!param) DatabaseErrorFmt(SParameterNotFound, {name});
  return param;
}

TParam* TParams::CreateParam(TFieldType dataType, KStringView name, TParamType paramType) {
  auto param = std::make_unique<TParam>(this, paramType);
  param->WriteName(name);
  param->WriteDataType(dataType);
  return AddParam(std::move(param));
}

// The list takes ownership. The returned pointer survives later growth of the vector, since only
// the unique_ptrs move.
TParam* TParams::AddParam(std::unique_ptr<TParam> param) {
  param->FCollection = this;
  FItems.push_back(std::move(param));
  Changed();
  return FItems.back().get();
}

// Ownership passes to the caller. A parameter not in this list gives null and no change event.
std::unique_ptr<TParam> TParams::RemoveParam(TParam* param) {
  auto found =
      std::find_if(FItems.begin(), FItems.end(), [param](const auto& item) { return item.get() == param; });
  if (found == FItems.end()) return nullptr;
  // Moved out before the erase, which would otherwise destroy the parameter.
  std::unique_ptr<TParam> result = std::move(*found);
  FItems.erase(found);
  result->FCollection = nullptr;
  Changed();
  return result;
}

void TParams::Clear() {
  if (FItems.empty()) return;
  while (!FItems.empty()) FItems.pop_back();
  Changed();
}

void TParams::Assign(const TParams& source) {
  if (&source == this) return;
  // Folds the Changed calls of Clear and each AddParam into one OnChange: replacing a filled list
  // with three items makes four calls but one event.
  BeginUpdate();
  try {
    Clear();
    for (const auto& item : source.FItems) {
      auto copy = std::make_unique<TParam>(this);
      copy->Assign(*item);
      AddParam(std::move(copy));
    }
  } catch (...) {
    // Without this the update count would stay raised and OnChange would remain silent. Items
    // copied so far stay in the list.
    EndUpdate();
    throw;
  }
  EndUpdate();
}

// Copies the whole matching parameter, type and direction included, not just its value. Source
// names not found here are ignored.
void TParams::AssignValues(const TParams& source) {
  for (const auto& item : source.FItems)
    if (TParam* target = FindParam(item->ReadName())) target->Assign(*item);
}

void TParams::EndUpdate() {
  if (FUpdateCount == 0) return;
  // With nested updates only the outermost end fires the event, and only if something changed. The
  // flag is cleared first, so a handler that starts another update begins afresh.
  if (--FUpdateCount == 0 && FChangedInUpdate) {
    FChangedInUpdate = false;
    if (OnChange) OnChange(this);
  }
}

void TParams::Changed() {
  if (FUpdateCount > 0) {
    FChangedInUpdate = true;
    return;
  }
  if (OnChange) OnChange(this);
}

}  // namespace kdb
