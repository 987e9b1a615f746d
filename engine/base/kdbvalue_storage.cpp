// Comparison of typed values and their two storage forms: the stream form (parameters, keys,
// stored expressions) and the record-buffer form of dataset buffers, in the engine's layout or
// the dataset layer's field layout. Same-type comparison works on the stored characters and
// bytes in place: it sits on the inner loop of sorts, index searches and filters.
#include <cmath>
#include <cstring>

#include "engine/base/kdbcommon_numeric.h"
#include "engine/base/kdbdatetime.h"
#include "engine/base/kdbstring.h"
#include "engine/base/kdbstring_literal.h"
#include "engine/base/kdbvalue.h"
#include "engine/base/kdbvalue_internal.h"
#include "platform/rtl/bcd.h"

namespace kdb {

namespace {
// Digits of the decimal record in the dataset field layout.
constexpr int32_t kFieldBCDPrecision = 32;

// The byte count is the size of T, so the argument's type decides how much of the record is
// overwritten; call sites that pass a literal name T, because a plain -1 or 0 would write a whole
// int. Copying with memcpy lets a field start at any address, aligned or not.
template <typename T>
void Put(void* Buffer, T Value) {
  std::memcpy(Buffer, &Value, sizeof(T));
}

// Reads sizeof(T) bytes from any address, aligned or not. T must have the width that SaveRaw wrote
// for the same type and layout.
template <typename T>
T Take(const void* Buffer) {
  T value{};
  std::memcpy(&value, Buffer, sizeof(T));
  return value;
}
}  // namespace

// ---- Comparison -------------------------------------------------------------------------------

int32_t TKDBValue::Compare(TKDBValue& ValueToCompare, int32_t PartialLength, bool CaseInsensitive,
                           int32_t CompareCollation) {
  // Nulls are settled here, so the two comparison methods below can read stored values without
  // testing for them.
  bool thisNull = ReadNull(), otherNull = ValueToCompare.ReadNull();
  // Two nulls are equal and a null sorts before every value: null against 5 gives -1, 5 against
  // null gives 1.
  if (thisNull || otherNull) return thisNull == otherNull ? 0 : (thisNull ? -1 : 1);
  if (ValueToCompare.ReadDataType() == FDataType)
    return CompareSameType(ValueToCompare, PartialLength, CaseInsensitive, CompareCollation);
  return CompareCrossType(ValueToCompare, PartialLength, CaseInsensitive, CompareCollation);
}

// Chooses by this value's type, which Compare has found equal to the other's. PartialLength,
// CaseInsensitive and CompareCollation matter only to text; the other types ignore them.
int32_t TKDBValue::CompareSameType(TKDBValue& Other, int32_t PartialLength, bool CaseInsensitive,
                                   int32_t CompareCollation) {
  switch (FDataType) {
    case DataTypeCharacter:
    case DataTypeLargeObject:
      if (IsTextType()) {
        // Texts in different character sets have no stored form in common, so both are converted
        // into this value's scratch strings FString1 and FString2. This is the one same-type path
        // that copies text.
        if (FCharacterSet != Other.ReadCharacterSet()) {
          GetRawString(FString1);
          Other.GetRawString(FString2);
          return CompareWithCollation(CompareCollation, FString1, FString2, PartialLength, CaseInsensitive);
        }
        // With one character set on both sides the buffers are compared where they lie. The
        // lengths come back through the reference arguments and go along with the pointers, so the
        // comparison does not depend on a terminator.
        int32_t length = 0, otherLength = 0;
        if (FCharacterSet == CharacterSetAnsi) {
          const char* text = GetRawAnsiBuffer(length);
          const char* otherText = Other.GetRawAnsiBuffer(otherLength);
          return CompareAnsiWithCollation(CompareCollation, text, length, otherText, otherLength,
                                          PartialLength, CaseInsensitive);
        }
        if (FCharacterSet == CharacterSetUnicode) {
          const char16_t* text = GetRawUnicodeBuffer(length);
          const char16_t* otherText = Other.GetRawUnicodeBuffer(otherLength);
          return CompareWideWithCollation(CompareCollation, text, length, otherText, otherLength,
                                          PartialLength, CaseInsensitive);
        }
        return 0;
      }
      // A value that is not text goes on to the byte comparison, where collation and case have no
      // part.
      [[fallthrough]];
    case DataTypeBytes: {
      int32_t size = 0, otherSize = 0;
      const uint8_t* data = GetRawBytesBuffer(size);
      const uint8_t* otherData = Other.GetRawBytesBuffer(otherSize);
      return CompareByteBuffers(data, size, otherData, otherSize);
    }
    case DataTypeBoolean:
      return OrderOf(GetRawBoolean(), Other.GetRawBoolean());
    case DataTypeSmallInt:
      return OrderOf(GetRawSmallInt(), Other.GetRawSmallInt());
    // Dates, times and year-month intervals are held as 32-bit integers, so they are ordered as
    // plain numbers without conversion.
    case DataTypeInteger:
    case DataTypeDate:
    case DataTypeTime:
    case DataTypeYearMonthInterval:
      return OrderOf(GetRawInteger(), Other.GetRawInteger());
    case DataTypeBigInt:
    case DataTypeTimeStamp:
    case DataTypeDayTimeInterval:
      return OrderOf(GetRawLargeInt(), Other.GetRawLargeInt());
    case DataTypeFloat:
      return OrderOfDoubles(GetRawDouble(), Other.GetRawDouble());
    // Value is the amount as a scaled integer. Both sides share the Currency scale, so comparing
    // the integers is exact.
    case DataTypeDecimal:
      return OrderOf(GetRawCurrency().Value, Other.GetRawCurrency().Value);
    default:
      return 0;
  }
}

// The type of this value, the left side, decides how the two meet: the other value is generally
// read as that type. The exceptions are numbers against float, decimal or text, and a timestamp
// against a date, which are handled before the general conversion.
int32_t TKDBValue::CompareCrossType(TKDBValue& Other, int32_t PartialLength, bool CaseInsensitive,
                                    int32_t CompareCollation) {
  int32_t otherType = Other.ReadDataType();
  switch (FDataType) {
    case DataTypeCharacter:
    case DataTypeLargeObject:
      if (IsTextType()) {
        GetRawString(FString1);
        FString2 = Other.ReadAsString();
        return CompareWithCollation(CompareCollation, FString1, FString2, PartialLength, CaseInsensitive);
      }
      [[fallthrough]];
    case DataTypeBytes:
      // Both sides become byte arrays in this value's scratch members, and neither stored value is
      // changed.
      GetRawBytes(FBytes1);
      FBytes2 = Other.ReadAsBytes();
      return CompareBytes(FBytes1, FBytes2);
    case DataTypeBoolean:
      return OrderOf(GetRawBoolean(), Other.ReadAsBoolean());
    case DataTypeSmallInt:
    case DataTypeInteger:
    case DataTypeBigInt: {
      // The three integer widths are widened to 64 bits first, so one set of rules below serves
      // them all.
      int64_t number = FDataType == DataTypeSmallInt  ? GetRawSmallInt()
                       : FDataType == DataTypeInteger ? GetRawInteger()
                                                      : GetRawLargeInt();
      // Float and decimal are taken out before the integer conversion at the end, so that a
      // fraction on the other side counts: 2 against 2.5 gives -1 by either route.
      if (otherType == DataTypeFloat)
        return OrderOfDoubles(static_cast<double>(number), Other.GetRawDouble());
      if (otherType == DataTypeDecimal)
        return OrderOf(static_cast<__int128>(number) * Currency::Scale,
                       static_cast<__int128>(Other.GetRawCurrency().Value));
      if (Other.IsTextType()) {
        // Text is read as the number it holds, exactly when it is an integer.
        Other.GetRawString(FString2);
        // Comparing as integers keeps large numbers apart: 9007199254740993 and the text
        // "9007199254740992" become the same double, but differ as 64-bit integers. Text that is
        // no integer, such as "2.5", takes the double comparison instead.
        int64_t otherNumber = 0;
        if (TryStrToLargeInt(FString2, otherNumber)) return OrderOf(number, otherNumber);
        return OrderOfDoubles(static_cast<double>(number), Other.ReadAsDouble());
      }
      return OrderOf(number, Other.ReadAsLargeInt());
    }
    case DataTypeFloat:
      return OrderOfDoubles(GetRawDouble(), Other.ReadAsDouble());
    case DataTypeDecimal:
      return OrderOf(GetRawCurrency().Value, Other.ReadAsCurrency().Value);
    case DataTypeDate:
      return OrderOf(GetRawInteger(), Other.ReadAsDate());
    case DataTypeTime:
      return OrderOf(GetRawInteger(), Other.ReadAsTime());
    case DataTypeTimeStamp:
      // Against a date only the day counts.
      if (otherType == DataTypeDate) return OrderOf(TimeStampToDate(GetRawLargeInt()), Other.GetRawInteger());
      return OrderOf(GetRawLargeInt(), Other.ReadAsTimeStamp());
    // The other interval is requested under this value's subtype, so that subtype governs the
    // comparison when the two differ.
    case DataTypeYearMonthInterval:
      return OrderOf(GetRawInteger(), Other.GetYearMonthInterval(FSubType));
    case DataTypeDayTimeInterval:
      return OrderOf(GetRawLargeInt(), Other.GetDayTimeInterval(FSubType));
    default:
      return 0;
  }
}

// ---- Stream form ------------------------------------------------------------------------------

void TKDBValue::Save(TKDBMemoryStream& Stream) {
  // The null flag comes first and is all that is written for a null. No type, subtype or scale is
  // stored, so Load must run on a value already set up with the same type, and each case here must
  // match its case there in width and order.
  bool null = ReadNull();
  Stream.WriteBoolean(null);
  if (null) return;
  switch (FDataType) {
    case DataTypeCharacter:
      GetRawString(FString1);
      // The text is written under this value's code page; Load passes its own FCodePage to read it
      // back, so the two must agree.
      Stream.WriteString(FString1, 0, false, FCodePage);
      break;
    case DataTypeBytes:
      GetRawBytes(FBytes1);
      Stream.WriteBytes(FBytes1);
      break;
    case DataTypeLargeObject: {
      // The data as stored, whatever the stream's character set.
      int32_t size = 0;
      const uint8_t* data = GetRawBytesBuffer(size);
      // The count is written even when it is zero, because Load reads it before anything else. An
      // empty object that is not null thus takes the flag and a zero count, with no data.
      Stream.WriteInteger(size);
      if (size > 0) Stream.Write(data, size);
      break;
    }
    case DataTypeBoolean:
      Stream.WriteBoolean(GetRawBoolean());
      break;
    case DataTypeSmallInt:
      Stream.WriteSmallInt(GetRawSmallInt());
      break;
    case DataTypeInteger:
    case DataTypeDate:
    case DataTypeTime:
    case DataTypeYearMonthInterval:
      Stream.WriteInteger(GetRawInteger());
      break;
    case DataTypeBigInt:
    case DataTypeTimeStamp:
    case DataTypeDayTimeInterval:
      Stream.WriteLargeInt(GetRawLargeInt());
      break;
    case DataTypeFloat:
      Stream.WriteDouble(GetRawDouble());
      break;
    case DataTypeDecimal:
      Stream.WriteCurrency(GetRawCurrency());
      break;
    default:
      break;
  }
}

void TKDBValue::Load(TKDBMemoryStream& Stream) {
  // The flag is applied before the type is looked at; for a null nothing more is read, just as
  // Save wrote nothing more.
  WriteNull(Stream.ReadBoolean());
  if (ReadNull()) return;
  switch (FDataType) {
    case DataTypeCharacter:
      Stream.ReadString(FString1, false, FCodePage);
      SetRawString(FString1);
      break;
    case DataTypeBytes:
      Stream.ReadBytes(FBytes1);
      SetRawBytes(FBytes1);
      break;
    case DataTypeLargeObject: {
      // The position before the count is kept for two uses: going back when the count is bad, and
      // working out where the next item starts.
      int32_t start = static_cast<int32_t>(Stream.ReadPosition());
      int32_t size = Stream.ReadInteger();
      // The count is tested before any data is taken. A count of 100 with 40 bytes left puts the
      // stream back at the count and raises, instead of reading past the end.
      if (size < 0 || size > Stream.RemainingSize()) {
        Stream.WritePosition(start);
        throw EKDBStreamError(FormatText(u"Invalid large object size %s at stream offset %s",
                                         {IntToKStr(size), IntToKStr(start)}));
      }
      // An empty object passes no stream, as there is nothing to copy.
      SetRawBlobStream(size > 0 ? &Stream : nullptr, size);
      // The position is set outright, so the next read starts right behind the object however
      // SetRawBlobStream left the stream. With start 10 and size 6 it becomes 20: four bytes of
      // count and six of data.
      Stream.WritePosition(start + 4 + size);
      break;
    }
    case DataTypeBoolean:
      SetRawBoolean(Stream.ReadBoolean());
      break;
    case DataTypeSmallInt:
      SetRawSmallInt(Stream.ReadSmallInt());
      break;
    case DataTypeInteger:
    case DataTypeDate:
    case DataTypeTime:
    case DataTypeYearMonthInterval:
      SetRawInteger(Stream.ReadInteger());
      break;
    case DataTypeBigInt:
    case DataTypeTimeStamp:
    case DataTypeDayTimeInterval:
      SetRawLargeInt(Stream.ReadLargeInt());
      break;
    case DataTypeFloat:
      SetRawDouble(Stream.ReadDouble());
      break;
    case DataTypeDecimal:
      // The amount passes through RoundToScale before it is stored, as it does in LoadRaw, so both
      // storage forms follow one rule.
      SetRawCurrency(RoundToScale(Stream.ReadCurrency(), KString()));
      break;
    default:
      break;
  }
}

// ---- Record-buffer form -----------------------------------------------------------------------

bool TKDBValue::SaveRaw(void* Buffer, bool VCLFormat) {
  // False means null, and then the buffer is left untouched: the caller has to record the null
  // itself.
  if (ReadNull()) return false;
  // Without a buffer the call only answers whether there is a value. With one, no size is passed,
  // so the caller must provide room for the whole field, including a text's terminator or the
  // count of varying bytes.
  if (Buffer == nullptr) return true;
  uint8_t* target = static_cast<uint8_t*>(Buffer);
  switch (FDataType) {
    case DataTypeCharacter: {
      int32_t length = 0;
      // Text is stored with a closing zero of its own character width, by which LoadRaw finds the
      // end. Three Unicode characters take 6 bytes and the zero goes at offset 6, 8 bytes in all;
      // three ANSI characters take 4.
      if (FCharacterSet == CharacterSetUnicode) {
        const char16_t* text = GetRawUnicodeBuffer(length);
        if (length > 0) std::memcpy(target, text, static_cast<size_t>(length) * 2);
        Put<char16_t>(target + static_cast<size_t>(length) * 2, 0);
      } else {
        const char* text = GetRawAnsiBuffer(length);
        if (length > 0) std::memcpy(target, text, static_cast<size_t>(length));
        target[length] = 0;
      }
      break;
    }
    case DataTypeBytes: {
      int32_t size = 0;
      const uint8_t* data = GetRawBytesBuffer(size);
      // Varying bytes carry a 16-bit count in front of the data. Fixed bytes carry none, and
      // LoadRaw takes their size from the declared length.
      if (FSubType == SubTypeVarying) {
        // The test comes before the first write, so a value that is too long leaves the buffer as
        // it was. Without it a size of 65536 would be stored as a count of 0.
        if (size > UINT16_MAX) RaiseTruncationError(KString(), false);
        // An empty value still writes its zero count, so that no earlier bytes read back.
        Put<uint16_t>(target, static_cast<uint16_t>(size));
        target += sizeof(uint16_t);
      }
      if (size > 0) std::memcpy(target, data, static_cast<size_t>(size));
      break;
    }
    case DataTypeBoolean:
      // The dataset layout holds a 16-bit boolean with -1 for true, the engine's layout one byte
      // with 1. LoadRaw must be given the same VCLFormat, since the widths differ.
      if (VCLFormat)
        Put<int16_t>(target, GetRawBoolean() ? -1 : 0);
      else
        target[0] = GetRawBoolean() ? 1 : 0;
      break;
    case DataTypeSmallInt:
      Put(target, GetRawSmallInt());
      break;
    case DataTypeInteger:
    case DataTypeDate:
    case DataTypeTime:
    case DataTypeYearMonthInterval:
      Put(target, GetRawInteger());
      break;
    case DataTypeBigInt:
    case DataTypeDayTimeInterval:
      Put(target, GetRawLargeInt());
      break;
    case DataTypeTimeStamp:
      // The dataset layout holds the same count as a double instead of a 64-bit integer. Both take
      // 8 bytes, so reading with the wrong VCLFormat would give a wrong time without any error.
      if (VCLFormat)
        Put(target, static_cast<double>(GetRawLargeInt()));
      else
        Put(target, GetRawLargeInt());
      break;
    case DataTypeFloat:
      Put(target, GetRawDouble());
      break;
    case DataTypeDecimal:
      if (VCLFormat) {
        TBCD bcd;
        // The conversion is finished in a local record before the buffer is touched, so a failure
        // raises with the field unchanged.
        if (!CurrToBCD(GetRawCurrency(), bcd, kFieldBCDPrecision, FScale))
          RaiseConversionError(OwnTextForMessage(), false);
        Put(target, bcd);
      } else {
        Put(target, GetRawCurrency().Value);
      }
      break;
    default:
      break;
  }
  return true;
}

void TKDBValue::LoadRaw(const void* Buffer, bool VCLFormat) {
  // A null pointer loads a null, the counterpart of SaveRaw returning false.
  WriteNull(Buffer == nullptr);
  if (Buffer == nullptr) return;
  const uint8_t* source = static_cast<const uint8_t*>(Buffer);
  switch (FDataType) {
    case DataTypeCharacter:
      if (FCharacterSet == CharacterSetUnicode) {
        // Counts 16-bit units up to the closing zero, so the buffer must hold one. Take is used
        // because the field may start at an odd address.
        size_t length = 0;
        while (Take<char16_t>(source + length * 2) != 0) ++length;
        FString1.resize(length);
        if (length > 0) std::memcpy(FString1.data(), source, length * 2);
        SetRawUnicodeString(FString1);
      } else {
        // The view is built from the pointer alone, so it ends at the first zero byte, which
        // SaveRaw writes behind the text.
        SetRawAnsiString(std::string_view(reinterpret_cast<const char*>(source)));
      }
      break;
    case DataTypeBytes: {
      // The declared length applies to fixed bytes. For varying bytes the stored count replaces it
      // and the data starts two bytes further on: a count of 3 takes the bytes at offsets 2 to 4.
      int32_t size = ReadLength();
      if (FSubType == SubTypeVarying) {
        size = Take<uint16_t>(source);
        source += sizeof(uint16_t);
      }
      FBytes1.assign(source, source + size);
      SetRawBytes(FBytes1);
      break;
    }
    case DataTypeBoolean:
      // Any nonzero value is read as true, so both -1 and 1 are accepted.
      SetRawBoolean(VCLFormat ? Take<int16_t>(source) != 0 : source[0] != 0);
      break;
    case DataTypeSmallInt:
      SetRawSmallInt(Take<int16_t>(source));
      break;
    case DataTypeInteger:
    case DataTypeDate:
    case DataTypeTime:
    case DataTypeYearMonthInterval:
      SetRawInteger(Take<int32_t>(source));
      break;
    case DataTypeBigInt:
    case DataTypeDayTimeInterval:
      SetRawLargeInt(Take<int64_t>(source));
      break;
    case DataTypeTimeStamp:
      if (VCLFormat) {
        int64_t milliseconds = 0;
        // The double has to be brought back to a 64-bit count. One that cannot be converted raises
        // an error naming the number, and no timestamp is set from it.
        if (!TruncateToLargeInt(Take<double>(source), milliseconds))
          RaiseConversionError(FloatToSQLText(Take<double>(source)), true);
        SetRawLargeInt(milliseconds);
      } else {
        SetRawLargeInt(Take<int64_t>(source));
      }
      break;
    case DataTypeFloat:
      SetRawDouble(Take<double>(source));
      break;
    case DataTypeDecimal: {
      // In the engine's layout these eight bytes are the scaled amount itself. In the dataset
      // layout they are only the start of the decimal record, and BCDToCurr replaces the amount
      // with the converted one or the load raises.
      Currency amount{Take<int64_t>(source)};
      if (VCLFormat && !BCDToCurr(Take<TBCD>(source), amount)) RaiseConversionError(KString(), true);
      SetRawCurrency(RoundToScale(amount, KString()));
      break;
    }
    default:
      break;
  }
}

}  // namespace kdb
