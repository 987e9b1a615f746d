// Component errors, the type and direction tables, parameter copying and the stream wrapper.
#include "engine/components/kdbcomp_support.h"

#include <algorithm>

#include "engine/base/kdbfilemgr.h"
#include "engine/base/kdbtypefunc.h"

namespace kdb {

// ---- EKDBError and the wrapping rule ---------------------------------------------------------

EKDBError::EKDBError(const Exception& E) : EDatabaseError(E.Message()) {
  // The message goes to the base class whatever E is; the branches decide what else is carried
  // over. Engine exceptions and already wrapped errors bring code, position and reason, while any
  // other exception supplies only its text.
  if (auto* engine = dynamic_cast<const EKDBException*>(&E)) {
    FErrorCode = engine->ErrorCode();
    FErrorMsg = engine->ErrorMsg();
    FErrorLine = engine->ErrorLine();
    FErrorColumn = engine->ErrorColumn();
    FReason = engine->ReadReason();
  } else if (auto* component = dynamic_cast<const EKDBError*>(&E)) {
    // Wrapping twice must not lose the engine's code.
    FErrorCode = component->FErrorCode;
    FErrorMsg = component->FErrorMsg;
    FErrorLine = component->FErrorLine;
    FErrorColumn = component->FErrorColumn;
    FReason = component->FReason;
  } else {
    FErrorMsg = E.Message();
  }
}

namespace {

// The modes differ only in how they treat an abort: wmNormal lets it travel on as an abort,
// wmRelease swallows it, wmStart turns it into an EKDBError. Other exceptions are treated alike in
// all three.
enum TWrapMode { wmNormal, wmRelease, wmStart };

// Inside a catch block: answers normally only when the release variant swallows an abort.
void Wrap(TWrapMode Mode) {
  try {
    // Rethrows the exception being handled so the clauses below can sort it by type. With no
    // exception active this would terminate the program, hence the need to call from a catch
    // block. The specific clauses must stay ahead of the one for Exception, which would otherwise
    // take their cases.
    throw;
  } catch (const EKDBError&) {
    throw;
  } catch (const EKDBAbortException& E) {
    if (Mode == wmRelease) return;
    if (Mode == wmStart) throw EKDBError(E);
    // Replaces the engine's own abort exception with the component library's EAbort, so callers
    // have one kind of abort to handle.
    Abort();
  } catch (const EAbort& E) {
    if (Mode == wmRelease) return;
    if (Mode == wmStart) throw EKDBError(E);
    throw;
  } catch (const Exception& E) {
    throw EKDBError(E);
  }
  // Anything that is not one of ours has left through the rethrow above.
}

}  // namespace

void RaiseComponentError() {
  Wrap(wmNormal);
  throw EKDBError(Exception(KString()));  // not reached: Wrap always raises here
}

// Returns normally after an abort, so the caller's catch block must be ready to carry on; every
// other failure still leaves as an exception.
void RaiseComponentErrorOnRelease() {
  Wrap(wmRelease);
}

// An abort during a start surfaces as an EKDBError, so the caller cannot mistake an abandoned
// start for a silent cancel.
void RaiseComponentStartError() {
  Wrap(wmStart);
  throw EKDBError(Exception(KString()));  // not reached
}

void RaiseConversionError(const KString& Msg) {
  throw EConvertError(Msg);
}

// ---- Types and directions --------------------------------------------------------------------

const std::array<uint8_t, 15> AnsiDataTypeFieldTypes = {0, 1, 13, 15, 5, 2, 3, 25, 6, 8, 9, 10, 11, 3, 25};
// Both tables are indexed by the engine's data type number and their entries are cast straight to
// TFieldType, so a change to either numbering must be matched here, in both tables.
const std::array<uint8_t, 15> UnicodeDataTypeFieldTypes = {0, 24, 13, 15, 5,  2, 3, 25,
                                                           6, 8,  9,  10, 11, 3, 25};

TFieldType DataTypeToFieldType(int32_t DataType, int32_t SubType, int32_t CharacterSet) {
  // Rejects numbers outside 0 to 14 before they index the 15-entry tables; -1 or 15 gives
  // ftUnknown.
  if (DataType < 0 || DataType >= static_cast<int32_t>(AnsiDataTypeFieldTypes.size())) return ftUnknown;
  if (CharacterSet != 0 && CharacterSet != 1) return ftUnknown;
  bool unicode = CharacterSet == 1;
  // The table gives the answer for the plain type; the switch overrides it where the subtype
  // matters.
  auto result =
      static_cast<TFieldType>((unicode ? UnicodeDataTypeFieldTypes : AnsiDataTypeFieldTypes)[DataType]);
  switch (DataType) {
    case DataTypeCharacter:
      if (SubType == SubTypeFixed) return unicode ? ftFixedWideChar : ftFixedChar;
      // A GUID in character set 1 does not become ftGuid but keeps the Unicode table's type; in
      // character set 0 it does.
      if (SubType == SubTypeGUID && !unicode) return ftGuid;
      break;
    case DataTypeBytes:
      if (SubType == SubTypeFixed) return ftBytes;
      if (SubType == SubTypeGUID) return ftGuid;
      break;
    case DataTypeLargeObject:
      if (SubType == SubTypeCLOB) return unicode ? ftWideMemo : ftMemo;
      return ftBlob;
    default:
      break;
  }
  return result;
}

// Several field types share one data type, so this alone cannot be reversed: ftFixedChar and
// ftString both give DataTypeCharacter, and only FieldTypeToSubType tells them apart. The
// character set is lost in both, as ftString and ftWideString give the same pair.
int32_t FieldTypeToDataType(TFieldType FieldType) {
  switch (FieldType) {
    case ftString:
    case ftFixedChar:
    case ftWideString:
    case ftGuid:
    case ftFixedWideChar:
      return DataTypeCharacter;
    case ftSmallint:
      return DataTypeSmallInt;
    case ftInteger:
    case ftWord:
    case ftAutoInc:
      return DataTypeInteger;
    case ftBoolean:
      return DataTypeBoolean;
    case ftFloat:
    case ftCurrency:
      return DataTypeFloat;
    case ftBCD:
      return DataTypeDecimal;
    case ftDate:
      return DataTypeDate;
    case ftTime:
      return DataTypeTime;
    case ftDateTime:
      return DataTypeTimeStamp;
    case ftBytes:
    case ftVarBytes:
      return DataTypeBytes;
    case ftBlob:
    case ftMemo:
    case ftGraphic:
    case ftTypedBinary:
    case ftWideMemo:
      return DataTypeLargeObject;
    case ftLargeint:
      return DataTypeBigInt;
    default:
      return DataTypeNone;
  }
}

int32_t FieldTypeToSubType(TFieldType FieldType) {
  switch (FieldType) {
    case ftBytes:
    case ftFixedChar:
    case ftFixedWideChar:
      return SubTypeFixed;
    case ftMemo:
    case ftWideMemo:
      return SubTypeCLOB;
    case ftGuid:
      return SubTypeGUID;
    default:
      return 0;
  }
}

// The cast relies on both enumerations numbering the directions from input to result identically;
// anything outside that range becomes unknown.
TParamType EngineParamTypeToParamType(int32_t Value) {
  return Value >= ParamTypeInput && Value <= ParamTypeResult ? static_cast<TParamType>(Value) : ptUnknown;
}

int32_t ParamTypeToEngineParamType(TParamType Value) {
  return Value >= ptInput && Value <= ptResult ? static_cast<int32_t>(Value) : ParamTypeUnknown;
}

// ---- Parameters ------------------------------------------------------------------------------

void SetParamFieldType(TParam& Param, TKDBParamValue& Value) {
  TFieldType fieldType =
      DataTypeToFieldType(Value.ReadDataType(), Value.ReadSubType(), Value.ReadCharacterSet());
  // For decimals the size carries the scale; for other types it is reset to 0, so no earlier size
  // survives a change of type.
  Param.WriteSize(Value.ReadDataType() == DataTypeDecimal ? Value.ReadScale() : 0);
  if (Param.ReadDataType() != fieldType) Param.WriteDataType(fieldType);
}

void AddParamFromValue(TParams& Params, TKDBParamValue& Value) {
  Params.BeginUpdate();
  try {
    // The parameter is complete before the list takes ownership, so a failure in a setter frees it
    // and adds nothing. EndUpdate runs on both paths to balance BeginUpdate.
    auto param = std::make_unique<TParam>(nullptr, EngineParamTypeToParamType(Value.ReadParamType()));
    param->WriteName(Value.ReadName());
    SetParamFieldType(*param, Value);
    Params.AddParam(std::move(param));
  } catch (...) {
    Params.EndUpdate();
    throw;
  }
  Params.EndUpdate();
}

void UpdateParamsFromValues(TParams& Params, TKDBParamValues& Values) {
  // Pairs by position, not name. With two parameters and three values, the first two are retyped,
  // keeping name and direction, and the third is added. Surplus parameters stay.
  for (int32_t index = 0; index < Values.ReadCount(); ++index) {
    TKDBParamValue& value = *Values.ReadParams(index);
    if (index < Params.ReadCount())
      SetParamFieldType(*Params.ReadItems(index), value);
    else
      AddParamFromValue(Params, value);
  }
}

void CopyParamsToValues(TParams& Params, TKDBParamValues& Values) {
  Values.Clear();
  int32_t count = std::min(Params.ReadCount(), Values.ReadCount());
  for (int32_t index = 0; index < count; ++index) {
    TParam& param = *Params.ReadItems(index);
    TKDBParamValue& value = *Values.ReadParams(index);
    value.WriteName(param.ReadName());
    // A type already set on the value wins; the parameter's type is only a fallback. Its size is
    // then read as scale for decimals and as length otherwise, where 0 leaves the length
    // untouched.
    if (value.ReadDataType() == 0) {
      value.WriteDataType(FieldTypeToDataType(param.ReadDataType()));
      value.WriteSubType(FieldTypeToSubType(param.ReadDataType()));
      if (value.ReadDataType() == DataTypeDecimal)
        value.WriteScale(param.ReadSize());
      else if (param.ReadSize() > 0)
        value.WriteLength(param.ReadSize());
    }
    // A parameter of direction ptUnknown sends no value, so DefaultParamTypesToInput has to run
    // beforehand for undeclared parameters to count as input.
    if (param.ReadParamType() == ptInput || param.ReadParamType() == ptInputOutput)
      value.WriteAsVariant(param.ReadValue());
  }
}

void CopyValuesToParams(TParams& Params, TKDBParamValues& Values) {
  int32_t count = std::min(Params.ReadCount(), Values.ReadCount());
  for (int32_t index = 0; index < count; ++index) {
    TParam& param = *Params.ReadItems(index);
    TParamType direction = param.ReadParamType();
    // Input and unknown parameters keep the value the application gave them.
    if (direction == ptOutput || direction == ptInputOutput || direction == ptResult)
      param.WriteValue(Values.ReadParams(index)->ReadAsVariant());
  }
}

void DefaultParamTypesToInput(TParams& Params) {
  for (int32_t index = 0; index < Params.ReadCount(); ++index)
    if (Params.ReadItems(index)->ReadParamType() == ptUnknown)
      Params.ReadItems(index)->WriteParamType(ptInput);
}

// ---- TKDBStreamWrapper -----------------------------------------------------------------------

int64_t TKDBStreamWrapper::Seek(int64_t Offset, TKDBStreamOrigin Origin) {
  switch (Origin) {
    case orBeginning:
      return FStream.Seek(Offset, soBeginning);
    case orCurrent:
      return FStream.Seek(Offset, soCurrent);
    case orEnd:
      return FStream.Seek(Offset, soEnd);
    default:
      return 0;
  }
}

int32_t TKDBStreamWrapper::Read(TKDBBytes& Buffer, int32_t Offset, int32_t Count) {
  // The range is checked before the offset is added to the buffer's pointer. A count of zero or
  // less then returns without touching the stream; otherwise the stream's own count is passed
  // back, so a short read shows in the result.
  CheckTransferRange(Buffer.size(), Offset, Count);
  if (Count <= 0) return 0;
  return FStream.Read(Buffer.data() + Offset, Count);
}

int32_t TKDBStreamWrapper::Write(const TKDBBytes& Buffer, int32_t Offset, int32_t Count) {
  CheckTransferRange(Buffer.size(), Offset, Count);
  if (Count <= 0) return 0;
  return FStream.Write(Buffer.data() + Offset, Count);
}

}  // namespace kdb
