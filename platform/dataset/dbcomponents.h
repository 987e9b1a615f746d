// The database side of the component framework: the connection that the engine's session and
// database components derive from (open and close over three hooks, four events, the datasets
// registered with it), and the parameters of queries and stored routines.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/dataset/classes.h"
#include "platform/dataset/db.h"

namespace kdb {

class TCustomConnection;

using TConnectionNotifyEvent = std::function<void(TCustomConnection* sender)>;
// Told to a registered client when the connection opens (True) or closes (False).
using TConnectChangeEvent = std::function<void(TCustomConnection* sender, bool connecting)>;

// States: disconnected -> Open (BeforeConnect, DoConnect, clients told, AfterConnect) ->
// connected -> Close (BeforeDisconnect, client datasets closed and told, DoDisconnect,
// AfterDisconnect) -> disconnected. A hook or event that raises stops the transition there.
// While csLoading, writing Connected only remembers the wish; Loaded carries it out.
// Registered datasets are borrowed; a registered dataset that is freed leaves the list by
// itself (the connection asks to hear of it).
class TCustomConnection : public TComponent {
 public:
  explicit TCustomConnection(TComponent* owner) : TComponent(owner) {}
  // Subclasses disconnect in their own destructor, while their hooks still exist.
  ~TCustomConnection() override = default;

  void Open() { WriteConnected(true); }
  void Close() { WriteConnected(false); }
  bool ReadConnected() const { return GetConnected(); }
  void WriteConnected(bool value) { SetConnected(value); }

  int32_t ReadDataSetCount() const;
  // Borrowed. Index 0..DataSetCount-1 among the registered datasets (EListError otherwise).
  TDataSet* ReadDataSets(int32_t index) const;
  // True from the start of a disconnect (its clients are being closed) to its end.
  bool ReadDisconnecting() const { return FDisconnecting; }
  // A client registered twice stays registered once.
  virtual void RegisterClient(TDataSet* client, TConnectChangeEvent event = {});
  virtual void UnRegisterClient(TDataSet* client);

  TConnectionNotifyEvent BeforeConnect, AfterConnect, BeforeDisconnect, AfterDisconnect;

 protected:
  virtual void DoConnect() {}
  virtual void DoDisconnect() {}
  virtual bool GetConnected() const { return false; }
  virtual void SetConnected(bool value);
  // Closes the registered datasets (disconnecting) and tells every client.
  virtual void SendConnectEvent(bool connecting);
  void Loaded() override;
  // Forgets a registered dataset that is being freed.
  void Notification(TComponent* component, TOperation operation) override;
  bool ReadStreamedConnected() const { return FStreamedConnected; }

 private:
  struct TClient {
    TDataSet* DataSet;  // borrowed
    TConnectChangeEvent Event;
  };
  std::vector<TClient> FClients;
  bool FStreamedConnected = false;
  bool FDisconnecting = false;
};

// ---------------------------------------------------------------------------------------------
// Parameters.

enum TParamType : int32_t { ptUnknown, ptInput, ptOutput, ptInputOutput, ptResult };

inline constexpr const char16_t* SParameterNotFound = u"Parameter '%s' not found";

class TParams;

// A named, typed value handed to or returned from a statement. Bound says a value was given
// (even Null); DataType ftUnknown takes the type of the first value written.
class TParam {
 public:
  explicit TParam(TParams* collection = nullptr, TParamType paramType = ptUnknown)
      : FCollection(collection), FParamType(paramType) {}
  TParam(const TParam&) = delete;
  TParam& operator=(const TParam&) = delete;

  // Borrowed; null when the parameter is in no list.
  TParams* ReadCollection() const { return FCollection; }
  const KString& ReadName() const { return FName; }
  void WriteName(KStringView value) { FName = KString(value); }
  TFieldType ReadDataType() const { return FDataType; }
  void WriteDataType(TFieldType value) { FDataType = value; }
  TParamType ReadParamType() const { return FParamType; }
  void WriteParamType(TParamType value) { FParamType = value; }
  int32_t ReadSize() const { return FSize; }
  void WriteSize(int32_t value) { FSize = value; }
  int32_t ReadPrecision() const { return FPrecision; }
  void WritePrecision(int32_t value) { FPrecision = value; }
  int32_t ReadNumericScale() const { return FNumericScale; }
  void WriteNumericScale(int32_t value) { FNumericScale = value; }
  bool ReadBound() const { return FBound; }
  void WriteBound(bool value) { FBound = value; }

  // Null when no value (or Null) was given.
  const Variant& ReadValue() const { return FValue; }
  void WriteValue(const Variant& value);
  bool ReadIsNull() const { return FValue.IsClear(); }
  // Null, Bound stays as it is.
  void Clear() { FValue = VarNull(); }
  KString ReadAsString() const { return VarToStr(FValue); }
  void WriteAsString(KStringView value) { SetTyped(ftWideString, Variant(value)); }
  int32_t ReadAsInteger() const { return FValue.IsClear() ? 0 : FValue.ToInt32(); }
  void WriteAsInteger(int32_t value) { SetTyped(ftInteger, Variant(value)); }
  double ReadAsFloat() const { return FValue.IsClear() ? 0 : FValue.ToDouble(); }
  void WriteAsFloat(double value) { SetTyped(ftFloat, Variant(value)); }
  bool ReadAsBoolean() const { return FValue.IsClear() ? false : FValue.ToBoolean(); }
  void WriteAsBoolean(bool value) { SetTyped(ftBoolean, Variant(value)); }

  // Name, type, size and value of the field; a NULL field gives a Null value. Bound after it.
  void AssignField(const TField* field);
  // Every property but the list it belongs to.
  void Assign(const TParam& source);

 private:
  friend class TParams;
  void SetTyped(TFieldType dataType, Variant value);

  TParams* FCollection;  // borrowed
  KString FName;
  TFieldType FDataType = ftUnknown;
  TParamType FParamType;
  int32_t FSize = 0;
  int32_t FPrecision = 0;
  int32_t FNumericScale = 0;
  bool FBound = false;
  Variant FValue = VarNull();
};

// An owning list of parameters, found by name without regard to case.
class TParams {
 public:
  TParams() = default;
  TParams(const TParams&) = delete;
  TParams& operator=(const TParams&) = delete;

  int32_t ReadCount() const { return static_cast<int32_t>(FItems.size()); }
  // Borrowed, owned by the list; EListError outside 0..Count-1.
  TParam* ReadItems(int32_t index) const;
  TParam* operator[](int32_t index) const { return ReadItems(index); }
  TParam* FindParam(KStringView name) const;
  // Raises EDatabaseError "Parameter '%s' not found".
  TParam* ParamByName(KStringView name) const;
  // A new parameter at the end, owned by the list.
  TParam* CreateParam(TFieldType dataType, KStringView name, TParamType paramType);
  // Takes param over; its Collection becomes this list.
  TParam* AddParam(std::unique_ptr<TParam> param);
  // Gives param up without freeing it; null when it is not in the list.
  std::unique_ptr<TParam> RemoveParam(TParam* param);
  void Clear();
  // Copies every parameter of source (the list becomes a copy).
  void Assign(const TParams& source);
  // For each parameter of source, the parameter of the same name here (if any) takes its
  // properties.
  void AssignValues(const TParams& source);

  // Nested; OnChange follows the outermost EndUpdate when anything changed.
  void BeginUpdate() { ++FUpdateCount; }
  void EndUpdate();
  int32_t ReadUpdateCount() const { return FUpdateCount; }
  std::function<void(TParams* sender)> OnChange;

 private:
  void Changed();

  std::vector<std::unique_ptr<TParam>> FItems;
  int32_t FUpdateCount = 0;
  bool FChangedInUpdate = false;
};

}  // namespace kdb
