// What every engine component shares: EKDBError and the rule that turns engine failures into
// it (so an application sees one error class with the engine's code), the mapping of engine
// data types and parameter directions onto the dataset layer's field types and parameters, and
// TKDBStreamWrapper, through which the engine reads and writes an application's TStream.
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <functional>

#include "engine/base/kdbcommon_stream.h"
#include "engine/base/kdberror.h"
#include "engine/base/kdbparam.h"
#include "platform/dataset/dbcomponents.h"

namespace kdb {

// The kind of interval a year-month or day-time interval column holds; the ordinals are fixed
// (the engine component converts them to interval subtypes by table).
enum TKDBYearMonthIntervalType : int32_t { ymUnknown, ymYear, ymMonth, ymYearMonth };
enum TKDBDayTimeIntervalType : int32_t {
  dtUnknown,
  dtDay,
  dtHour,
  dtMinute,
  dtSecond,
  dtMSecond,
  dtDayHour,
  dtDayMinute,
  dtDaySecond,
  dtDayMSecond,
  dtHourMinute,
  dtHourSecond,
  dtHourMSecond,
  dtMinuteSecond,
  dtMinuteMSecond,
  dtSecondMSecond
};


// An engine failure as the application sees it. Its message is always that of the exception it
// was built from; an engine exception (or another EKDBError) gives its code, text, line and
// column, any other exception code 9999 with its message as ErrorMsg. The engine's typed reason
// comes along, so a caller tells errors of one code apart without reading the text.
class EKDBError : public EDatabaseError {
 public:
  static constexpr int32_t ForeignErrorCode = 9999;

  explicit EKDBError(const Exception& E);

  int32_t ErrorCode() const { return FErrorCode; }
  const KString& ErrorMsg() const { return FErrorMsg; }
  int32_t ErrorLine() const { return FErrorLine; }
  int32_t ErrorColumn() const { return FErrorColumn; }
  TKDBErrorReason ReadReason() const { return FReason; }

 private:
  int32_t FErrorCode = ForeignErrorCode;
  KString FErrorMsg;
  int32_t FErrorLine = 0;
  int32_t FErrorColumn = 0;
  TKDBErrorReason FReason = erNone;
};

// The wrapping rule, for use inside a catch block around an engine call:
// - an exception that is not one of ours (not derived from Exception) passes on unchanged;
// - the engine's abort (EKDBAbortException) becomes the silent abort (EAbort);
// - an EAbort or an EKDBError already raised by a component passes on unchanged;
// - anything else is raised again as an EKDBError built from it.
[[noreturn]] void RaiseComponentError();
// The variant of operations that release or end something (disconnects, commit, rollback): an
// abort of either kind is swallowed (the call returns), the rest follows the rule.
void RaiseComponentErrorOnRelease();
// The variant of the engine start: every one of our exceptions, the aborts included, becomes
// an EKDBError; an EKDBError passes on unchanged.
[[noreturn]] void RaiseComponentStartError();

// Runs Operation under the wrapping rule.
template <typename F>
auto CallEngine(F&& Operation) -> decltype(Operation()) {
  try {
    return Operation();
  } catch (...) {
    RaiseComponentError();
  }
}

// Raises EConvertError with Msg (the SQL literal conversions of the engine component).
[[noreturn]] void RaiseConversionError(const KString& Msg);

// ---- Types and directions --------------------------------------------------------------------

// Field types by engine data type 0..14: for character set 0 (ANSI) and 1 (Unicode); stored as
// TFieldType ordinals.
extern const std::array<uint8_t, 15> AnsiDataTypeFieldTypes;
extern const std::array<uint8_t, 15> UnicodeDataTypeFieldTypes;

// The field type of an engine type: the table of the character set (ftUnknown for any other
// set or a type beyond 14), refined by the subtype (fixed length, GUID, CLOB).
TFieldType DataTypeToFieldType(int32_t DataType, int32_t SubType, int32_t CharacterSet);
int32_t FieldTypeToDataType(TFieldType FieldType);
int32_t FieldTypeToSubType(TFieldType FieldType);
// Engine directions 1..4 are ptInput..ptResult; anything else is ptUnknown, both ways.
TParamType EngineParamTypeToParamType(int32_t Value);
int32_t ParamTypeToEngineParamType(TParamType Value);

// ---- Parameters ------------------------------------------------------------------------------

// Param's DataType (assigned only when it differs) and Size (a DECIMAL's scale, else 0) from
// the engine value.
void SetParamFieldType(TParam& Param, TKDBParamValue& Value);
// Each engine value by position: an existing parameter takes its type (name and direction
// stay), a missing one is added.
void UpdateParamsFromValues(TParams& Params, TKDBParamValues& Values);
// A new parameter with the value's direction, name and type at the end of Params.
void AddParamFromValue(TParams& Params, TKDBParamValue& Value);
// Every value becomes Null; then by position over both lists: the value takes the parameter's
// name, a value without a data type takes the parameter's type, subtype and scale or length,
// and input and input-output parameters give their value.
void CopyParamsToValues(TParams& Params, TKDBParamValues& Values);
// By position over both lists: output, input-output and result parameters take the engine
// value; input parameters are never overwritten.
void CopyValuesToParams(TParams& Params, TKDBParamValues& Values);
// Parameters of unknown direction become input parameters.
void DefaultParamTypesToInput(TParams& Params);

// ---- Streams and update objects --------------------------------------------------------------

// The engine stream over an application's platform stream, borrowed (never freed): the stream
// must outlive the wrapper. Results are the platform stream's.
class TKDBStreamWrapper : public TKDBStream {
 public:
  explicit TKDBStreamWrapper(TStream& SourceStream) : FStream(SourceStream) {}

  int64_t FetchPosition() override { return FStream.ReadPosition(); }
  void StorePosition(int64_t Value) override { FStream.WritePosition(Value); }
  int64_t FetchSize() override { return FStream.ReadSize(); }
  void StoreSize(int64_t Value) override { FStream.WriteSize(Value); }
  // An origin other than the three answers 0 and does not move.
  int64_t Seek(int64_t Offset, TKDBStreamOrigin Origin) override;
  // The array forms raise ERangeError when Offset and Count do not fit the array.
  int32_t Read(TKDBBytes& Buffer, int32_t Offset, int32_t Count) override;
  int32_t Read(void* Buffer, int32_t Count) override { return FStream.Read(Buffer, Count); }
  int32_t Write(const TKDBBytes& Buffer, int32_t Offset, int32_t Count) override;
  int32_t Write(const void* Buffer, int32_t Count) override { return FStream.Write(Buffer, Count); }

 private:
  TStream& FStream;
};

// The base of a dataset's UpdateObject: applies one cached update to the dataset's source.
class TKDBDataSetUpdateObject : public TComponent {
 public:
  explicit TKDBDataSetUpdateObject(TComponent* AOwner) : TComponent(AOwner) {}

  virtual TDataSet* GetDataSet() = 0;
  virtual void SetDataSet(TDataSet* ADataSet) = 0;
  virtual void Apply(TUpdateKind UpdateKind) = 0;
};

}  // namespace kdb
