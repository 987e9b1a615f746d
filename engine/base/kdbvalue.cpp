// The typed value's core: attributes, null handling, the zero form, assignment between values
// and the error operations every conversion raises through.
#include "engine/base/kdbvalue.h"

#include <cmath>

#include "engine/base/kdbcommon_numeric.h"
#include "engine/base/kdbenv.h"
#include "engine/base/kdberror.h"
#include "engine/base/kdbstring.h"
#include "engine/base/kdbtypefunc.h"

namespace kdb {

namespace {
// Locale identifier bits of a collation; the flag bits above never reach the code page.
constexpr int32_t kLocaleMask = 0xFFFFF;
}  // namespace

// Only the character set is given here; type, subtype, scale, collation and code page start at 0,
// so the code page stays 0 until WriteCollation runs.
TKDBValue::TKDBValue(int32_t CharacterSetToUse) : FCharacterSet(CharacterSetToUse) {}

// ---- Errors -----------------------------------------------------------------------------------

void TKDBValue::RaiseValueError(const KString& Kind, const KString& Name, const KString& Reason) {
  // Truncation, range and conversion failures raised here share one code, so only the reason text
  // tells them apart.
  throw EKDBException(ValueErrorCode,
                      FormatText(u"An error occurred with the %s %s (%s)", {Kind, Name, Reason}));
}

KString TKDBValue::TruncationReason(const KString& Text, bool IncludeValue) {
  if (IncludeValue) return FormatText(u"The value %s would result in truncation", {Text});
  return u"The value would result in truncation";
}

// A BIGINT value read as SMALLINT reports the SMALLINT type, while a failing setter finds
// FRangeDataType unset and reports the type of the value it was storing into.
KString TKDBValue::OutOfRangeReason(const KString& Text, bool IncludeValue) const {
  // A getter's range failure names the type it converts to, not the value's own.
  KString typeName = FRangeDataType != DataTypeNone ? GetDataTypeName(FRangeDataType, FRangeSubType)
                                                    : GetDataTypeName(FDataType, FSubType);
  if (IncludeValue)
    return FormatText(u"The value %s is out of the range of permissible values for the %s type",
                      {Text, typeName});
  return FormatText(u"The value is out of the range of permissible values for the %s type", {typeName});
}

KString TKDBValue::ConversionReason(const KString& Text, bool IncludeValue) {
  if (IncludeValue) return FormatText(u"A conversion error occurred with the value %s", {Text});
  return u"A conversion error occurred with the value";
}

KString TKDBValue::OwnTextForMessage() {
  // The message must still be raised when the value's own text cannot be formed.
  try {
    return ReadAsString();
  } catch (const Exception&) {
    return KString();
  }
}

void TKDBValue::RaiseTruncationError(const KString& Text, bool IncludeValue) {
  // With IncludeValue the offered text moves into the reason and the value's present text takes
  // the name's place. A value holding abc that refuses abcdef gives "An error occurred with the
  // value abc (The value abcdef would result in truncation)".
  RaiseValueError(u"value", IncludeValue ? OwnTextForMessage() : Text, TruncationReason(Text, IncludeValue));
}

void TKDBValue::RaiseOutOfRangeError(const KString& Text, bool IncludeValue) {
  RaiseValueError(u"value", IncludeValue ? OwnTextForMessage() : Text, OutOfRangeReason(Text, IncludeValue));
}

void TKDBValue::RaiseConversionError(const KString& Text, bool IncludeValue) {
  // Unlike the two errors above, this one never reads the value's own text: with IncludeValue the
  // same Text appears both as the name and in the reason.
  RaiseValueError(u"value", Text, ConversionReason(Text, IncludeValue));
}

// ---- Attributes -------------------------------------------------------------------------------

void TKDBValue::WriteDataType(int32_t Value) {
  FDataType = Value;
}

void TKDBValue::WriteSubType(int32_t Value) {
  FSubType = Value;
}

void TKDBValue::WriteScale(int32_t Value) {
  FScale = Value;
}

void TKDBValue::WriteCollation(int32_t Value) {
  FCollation = Value;
  // FCollation keeps the flag bits, and only the lookup drops them: 0x100409 is looked up as
  // 0x409. The code page is derived here, so a collation change that bypasses this method would
  // leave it stale.
  FCodePage = Environment->LocaleToCodePage(Value & kLocaleMask);
}

bool TKDBValue::IsTextType() const {
  return FDataType == DataTypeCharacter || (FDataType == DataTypeLargeObject && FSubType == SubTypeCLOB);
}

// Any large object subtype other than CLOB counts as bytes, so a large object is either text or
// bytes and never both.
bool TKDBValue::IsBytesType() const {
  return FDataType == DataTypeBytes || (FDataType == DataTypeLargeObject && FSubType != SubTypeCLOB);
}

// A GUID subtype does not qualify, whatever its length. ReadLength is asked last, only once both
// attributes match.
bool TKDBValue::IsFixedBytes(int32_t Count) {
  return FDataType == DataTypeBytes && FSubType == SubTypeFixed && ReadLength() == Count;
}

// ---- Null, zero form, memory ------------------------------------------------------------------

void TKDBValue::WriteNull(bool Value) {
  // The early return means that making a null value null again does not clear its data a second
  // time.
  if (ReadNull() == Value) return;
  // Clearing comes before the flag, so if a raw setter raises, the value is not yet marked null.
  // Going from null to non-null changes no data.
  if (Value) Clear();
  SetRawNull(Value);
}

bool TKDBValue::ReadAnyNull() {
  return ReadNull();
}

bool TKDBValue::ReadEmpty() {
  switch (FDataType) {
    case DataTypeCharacter:
    case DataTypeBytes:
    case DataTypeLargeObject: {
      int32_t size = 0;
      const uint8_t* data = GetRawBytesBuffer(size);
      bool fixed = FSubType == SubTypeFixed || FSubType == SubTypeGUID;
      // Varying values and large objects are empty only when they hold no bytes, so a varying text
      // of three blanks is not empty. What passes this line is a fixed or GUID value with at least
      // one byte.
      if (!fixed || FDataType == DataTypeLargeObject || size == 0) return size == 0;
      // A fixed value always holds its whole length: blanks or zeros are its zero form.
      if (FDataType == DataTypeBytes) {
        for (int32_t index = 0; index < size; ++index)
          if (data[index] != 0) return false;
        return true;
      }
      // The text goes into the shared scratch FString1, so whatever a caller kept there is lost.
      // Five blanks leave length 0 and count as empty; "ab" followed by three blanks leaves 2 and
      // does not.
      GetRawString(FString1);
      return LengthWithoutTrailingBlanks(FString1) == 0;
    }
    case DataTypeBoolean:
      return !GetRawBoolean();
    case DataTypeSmallInt:
      return GetRawSmallInt() == 0;
    case DataTypeInteger:
    case DataTypeDate:
    case DataTypeTime:
    case DataTypeYearMonthInterval:
      return GetRawInteger() == 0;
    case DataTypeBigInt:
    case DataTypeTimeStamp:
    case DataTypeDayTimeInterval:
      return GetRawLargeInt() == 0;
    case DataTypeFloat:
      // Negative zero compares equal to 0.0 and so counts as empty; a NaN does not.
      return GetRawDouble() == 0.0;
    case DataTypeDecimal:
      return GetRawCurrency().Value == 0;
    default:
      return false;
  }
}

void TKDBValue::Clear() {
  // The zero form is written through the virtual raw setters, so it lands wherever the descendant
  // keeps its data. Types are grouped by native form: a DATE is cleared as an integer, a TIMESTAMP
  // as a 64-bit one. These groups must match those in ReadEmpty and Assign.
  switch (FDataType) {
    case DataTypeCharacter:
      SetRawString(KStringView());
      break;
    case DataTypeBytes:
      SetRawBytes(TKDBBytes());
      break;
    case DataTypeLargeObject:
      if (FSubType == SubTypeCLOB)
        SetRawString(KStringView());
      else
        SetRawBytes(TKDBBytes());
      break;
    case DataTypeBoolean:
      SetRawBoolean(false);
      break;
    case DataTypeSmallInt:
      SetRawSmallInt(0);
      break;
    case DataTypeInteger:
    case DataTypeDate:
    case DataTypeTime:
    case DataTypeYearMonthInterval:
      SetRawInteger(0);
      break;
    case DataTypeBigInt:
    case DataTypeTimeStamp:
    case DataTypeDayTimeInterval:
      SetRawLargeInt(0);
      break;
    case DataTypeFloat:
      SetRawDouble(0.0);
      break;
    case DataTypeDecimal:
      SetRawCurrency(Currency{});
      break;
    default:
      break;
  }
}

int64_t TKDBValue::ReadMemorySize() {
  // Capacity is counted rather than size because the scratch buffers keep their memory between
  // calls. Only the base part is measured, so a descendant with storage of its own has to add it.
  return static_cast<int64_t>(sizeof(TKDBValue)) + StrMemorySize(FString1) + StrMemorySize(FString2) +
         static_cast<int64_t>(FBytes1.capacity() + FBytes2.capacity());
}

// ---- Assignment -------------------------------------------------------------------------------

void TKDBValue::Assign(TKDBValue& FromValue) {
  // The null state is settled before any data moves. A null source leaves this value cleared and
  // ends the copy; otherwise the flag is already off when a conversion below raises, and the value
  // stays non-null. The attributes of this value are not changed.
  WriteNull(FromValue.ReadNull());
  if (ReadNull()) return;
  int32_t sourceType = FromValue.ReadDataType();
  // Equal types copy the native form through the raw accessors and skip the WriteAs conversions.
  if (sourceType == FDataType) {
    switch (FDataType) {
      case DataTypeBytes: {
        TKDBBytes bytes;
        FromValue.GetRawBytes(bytes);
        SetRawBytes(bytes);
        return;
      }
      case DataTypeLargeObject:
        if (FSubType != SubTypeCLOB) {
          SetRawNull(false);
          // Size 0 takes the whole source stream from its start, wherever it is positioned.
          // Assigning a value to itself must skip this, as the stream would be read while it is
          // being overwritten.
          if (&FromValue != this) SetRawBlobStream(FromValue.GetRawBlobStream(), 0);
          return;
        }
        // A CLOB is copied as characters, not stored bytes, because the two values may differ in
        // character set or code page.
        [[fallthrough]];
      case DataTypeCharacter: {
        KString text;
        FromValue.GetRawString(text);
        SetRawString(text);
        return;
      }
      case DataTypeBoolean:
        SetRawBoolean(FromValue.GetRawBoolean());
        return;
      case DataTypeSmallInt:
        SetRawSmallInt(FromValue.GetRawSmallInt());
        return;
      case DataTypeInteger:
      case DataTypeDate:
      case DataTypeTime:
      case DataTypeYearMonthInterval:
        SetRawInteger(FromValue.GetRawInteger());
        return;
      case DataTypeBigInt:
      case DataTypeTimeStamp:
      case DataTypeDayTimeInterval:
        SetRawLargeInt(FromValue.GetRawLargeInt());
        return;
      case DataTypeFloat:
        SetRawDouble(FromValue.GetRawDouble());
        return;
      case DataTypeDecimal:
        // Two decimals can differ in scale, so the number is rounded to this value's: 1.2345, held
        // as 12345 units, becomes 1.23, or 12300, at scale 2.
        SetRawCurrency(RoundCurrency(FScale, FromValue.GetRawCurrency()));
        return;
      default:
        return;
    }
  }

  // From here the types differ. The source type picks the raw getter that fits its data, and the
  // matching setter converts to this value's type and raises if it cannot.
  switch (sourceType) {
    case DataTypeCharacter: {
      KString text;
      FromValue.GetRawString(text);
      // A BLOB target takes the characters themselves: the text FF is stored as two characters,
      // where a bytes target would read it as one byte.
      if (FDataType == DataTypeLargeObject && FSubType != SubTypeCLOB) {
        SetRawNull(false);
        SetRawString(text);
      } else {
        // A bytes target reads the text as hexadecimal digits, or refuses it.
        WriteAsString(text);
      }
      return;
    }
    case DataTypeBytes:
      WriteAsBytes(FromValue.ReadAsBytes());
      return;
    case DataTypeLargeObject:
      // The stored bytes are taken as they are, even from a CLOB, whose text is therefore not read
      // as hexadecimal digits the way a character source is.
      if (FDataType == DataTypeBytes) {
        TKDBBytes bytes;
        FromValue.GetRawBytes(bytes);
        WriteAsBytes(bytes);
      } else if (FDataType == DataTypeCharacter || FromValue.IsTextType()) {
        KString text;
        FromValue.GetRawString(text);
        WriteAsString(text);
      } else {
        // Reached by a BLOB assigned to something other than bytes or characters, such as an
        // INTEGER. The message carries this value's own text, not the BLOB's content.
        RaiseConversionError(OwnTextForMessage(), false);
      }
      return;
    case DataTypeBoolean:
      WriteAsBoolean(FromValue.GetRawBoolean());
      return;
    case DataTypeSmallInt:
      WriteAsSmallInt(FromValue.GetRawSmallInt());
      return;
    case DataTypeInteger:
      WriteAsInteger(FromValue.GetRawInteger());
      return;
    case DataTypeBigInt:
      WriteAsLargeInt(FromValue.GetRawLargeInt());
      return;
    case DataTypeFloat:
      WriteAsDouble(FromValue.GetRawDouble());
      return;
    case DataTypeDecimal:
      WriteAsCurrency(FromValue.GetRawCurrency());
      return;
    case DataTypeDate:
      // DATE and TIME arrive as plain integers, just like INTEGER, so the choice of setter is what
      // tells the conversion how to read the number.
      WriteAsDate(FromValue.GetRawInteger());
      return;
    case DataTypeTime:
      WriteAsTime(FromValue.GetRawInteger());
      return;
    case DataTypeTimeStamp:
      WriteAsTimeStamp(FromValue.GetRawLargeInt());
      return;
    case DataTypeYearMonthInterval:
      // The source's subtype goes along with the count, since the number alone does not say which
      // interval form it came from.
      SetYearMonthInterval(FromValue.GetRawInteger(), FromValue.ReadSubType());
      return;
    case DataTypeDayTimeInterval:
      SetDayTimeInterval(FromValue.GetRawLargeInt(), FromValue.ReadSubType());
      return;
    default:
      return;
  }
}

}  // namespace kdb
