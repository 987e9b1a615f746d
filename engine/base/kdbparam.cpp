// Parameter values and parameter lists: naming in errors, the stream form with type
// information, lookup by name and the exchange of output values.
#include "engine/base/kdbparam.h"

#include "engine/base/kdberror.h"
#include "engine/base/kdbstring.h"

namespace kdb {

namespace {
// Gives parameters their error texts, their stream form and their lookup by name. A full save
// writes the type attributes ahead of the value, and a load reads them back in the same order. The
// output exchange walks the list and passes values alone, so what is read is matched to a
// parameter purely by position. Null entries in a list are skipped by lookup and exchange.
constexpr int32_t kParamNotFoundCode = 401;

bool IsOutputParam(const TKDBParamValue& Param) {
  int32_t direction = Param.ReadParamType();
  return direction == ParamTypeOutput || direction == ParamTypeInputOutput || direction == ParamTypeResult;
}
}  // namespace

TKDBParamValue::TKDBParamValue(int32_t CharacterSetToUse) : TKDBContainedValue(CharacterSetToUse, true) {}

void TKDBParamValue::RaiseTruncationError(const KString& Text, bool HasValue) {
  RaiseValueError(u"parameter", FName, TruncationReason(Text, HasValue));
}

void TKDBParamValue::RaiseOutOfRangeError(const KString& Text, bool HasValue) {
  RaiseValueError(u"parameter", FName, OutOfRangeReason(Text, HasValue));
}

void TKDBParamValue::RaiseConversionError(const KString& Text, bool HasValue) {
  RaiseValueError(u"parameter", FName, ConversionReason(Text, HasValue));
}

void TKDBParamValue::Save(TKDBMemoryStream& Stream, bool SaveTypeInfo) {
  if (SaveTypeInfo) {
    Stream.WriteInteger(FParamType);
    Stream.WriteString(FName);
    Stream.WriteInteger(ReadDataType());
    Stream.WriteInteger(ReadSubType());
    Stream.WriteInteger(ReadDefinedLength());
    Stream.WriteInteger(ReadScale());
    Stream.WriteInteger(ReadCollation());
  }
  // The qualified call matters: a plain Save(Stream) would pick this class's override, which calls
  // back here with type information, without end.
  TKDBValue::Save(Stream);
}

void TKDBParamValue::Load(TKDBMemoryStream& Stream, bool LoadTypeInfo) {
  if (LoadTypeInfo) {
    FParamType = Stream.ReadInteger();
    Stream.ReadString(FName);
    WriteDataType(Stream.ReadInteger());
    WriteSubType(Stream.ReadInteger());
    int32_t length = Stream.ReadInteger();
    // A negative length can only come from a damaged stream.
    if (length < 0) throw EKDBStreamError(u"Invalid parameter length in a stream");
    WriteLength(length);
    WriteScale(Stream.ReadInteger());
    WriteCollation(Stream.ReadInteger());
  }
  TKDBValue::Load(Stream);
}

TKDBValue* TKDBParamValues::CreateValue(int32_t Index) {
  (void)Index;
  // An override must also return a TKDBParamValue, because ReadParams and CreateNew downcast with
  // an unchecked static_cast.
  return new TKDBParamValue(ReadCharacterSet());
}

TKDBParamValue* TKDBParamValues::FindByName(KStringView ParamName) {
  for (int32_t index = 0; index < ReadCount(); ++index) {
    TKDBParamValue* param = ReadParams(index);
    if (param != nullptr && EqualsIgnoreCase(param->ReadName(), ParamName)) return param;
  }
  RaiseParamNotFound(ParamName);
  return nullptr;
}

TKDBParamValue* TKDBParamValues::CreateNew() {
  TKDBValue* value = CreateValue(ReadCount());
  try {
    Add(value);
  } catch (...) {
    if (ReadOwnsValues()) delete value;
    throw;
  }
  return static_cast<TKDBParamValue*>(value);
}

void TKDBParamValues::RemoveAll() {
  if (!ReadOwnsValues()) return;
  // Each slot is set to null before its object is deleted, so the list holds no dangling pointer
  // while a destructor runs.
  for (int32_t index = ReadCount() - 1; index >= 0; --index) {
    TKDBValue* param = ReadItems(index);
    WriteItems(index, nullptr);
    delete param;
  }
  DeleteAll();
}

void TKDBParamValues::RaiseParamNotFound(KStringView Name) {
  throw EKDBException(kParamNotFoundCode,
                      FormatText(u"The %s %s does not exist", {u"parameter", KString(Name)}));
}

// No count, index or name is written. For an input, an output and a result parameter the stream
// holds two values, those of entries 1 and 2.
void TKDBParamValues::SaveOutputParams(TKDBMemoryStream& Stream) {
  for (int32_t index = 0; index < ReadCount(); ++index) {
    TKDBParamValue* param = ReadParams(index);
    if (param != nullptr && IsOutputParam(*param)) param->Save(Stream, false);
  }
}

// Directions must already match the saving side: one parameter marked differently shifts every
// later read.
void TKDBParamValues::LoadOutputParams(TKDBMemoryStream& Stream) {
  for (int32_t index = 0; index < ReadCount(); ++index) {
    TKDBParamValue* param = ReadParams(index);
    if (param != nullptr && IsOutputParam(*param)) param->Load(Stream, false);
  }
}

}  // namespace kdb
