// Reading a typed value as another type: the getters of the conversion matrix. Getters read the
// stored data through the raw accessors whatever the null flag says; a failure is the value's
// conversion error with its own text, or its range error, never a result of the wrong kind.
// Text forms are the SQL literal forms, without quotes.
#include <climits>
#include <cmath>
#include <cstring>

#include "engine/base/kdbdatetime.h"
#include "engine/base/kdbstring.h"
#include "engine/base/kdbstring_literal.h"
#include "engine/base/kdbvalue.h"
#include "engine/base/kdbvalue_internal.h"

namespace kdb {

namespace {
// The bytes are in the machine's own order, the form ReadFixedBytes takes back, so a number
// written as bytes can be read again from a bytes value of the same width.
template <typename T>
TKDBBytes NativeBytes(T Value) {
  TKDBBytes bytes(sizeof(T));
  std::memcpy(bytes.data(), &Value, sizeof(T));
  return bytes;
}

// Re-expresses a count in an interval subtype: fields below its last are dropped.
int32_t ReExpressYearMonth(int32_t Months, int32_t SubType) {
  // Decoding by the subtype and encoding again does the cutting: 14 months as IntervalYear become
  // 1 year and come back as 12.
  TKDBYearMonthParts parts;
  DecodeYearMonthInterval(Months, SubType, parts);
  return EncodeYearMonthInterval(parts);
}

// The same round trip in milliseconds: 90000 as IntervalMinute is 1 minute and comes back as
// 60000.
int64_t ReExpressDayTime(int64_t MSeconds, int32_t SubType) {
  TKDBDayTimeParts parts;
  DecodeDayTimeInterval(MSeconds, SubType, parts);
  return EncodeDayTimeInterval(parts);
}
}  // namespace

// ---- Shared helpers ---------------------------------------------------------------------------

int64_t DayTimeFieldUnit(int32_t SubType) {
  // Only intervals of a single field have a unit. Ranges such as DayToMSecond give 0, which
  // callers must test before they divide by the unit or multiply with it.
  switch (SubType) {
    case IntervalMSecond:
      return 1;
    case IntervalSecond:
      return MSecsPerSecond;
    case IntervalMinute:
      return MSecsPerMinute;
    case IntervalHour:
      return MSecsPerHour;
    case IntervalDay:
      return MSecsPerDay;
    default:
      return 0;
  }
}

// This relies on the number types having consecutive codes from DataTypeSmallInt to
// DataTypeDecimal. A type placed between them would count as a number in the interval getters.
bool IsNumberType(int32_t DataType) {
  return DataType >= DataTypeSmallInt && DataType <= DataTypeDecimal;
}

// The fraction is dropped towards zero, so -2.7 gives -2. The range test is written as a negated
// condition so that NaN, which fails every comparison, is refused too. Result is not set when the
// answer is false.
bool TruncateToLargeInt(double Value, int64_t& Result) {
  double truncated = std::trunc(Value);
  // 2^63 is exactly representable; every double below it (and from -2^63 up) fits.
  if (!(truncated >= -9223372036854775808.0 && truncated < 9223372036854775808.0)) return false;
  Result = static_cast<int64_t>(truncated);
  return true;
}

// A conversion exception is turned into a plain false, so the caller can raise the value's own
// error, which quotes its text. Other exceptions pass through.
bool ParseFloatText(KStringView Text, double& Value) {
  try {
    return SQLTextToFloat(Text, Value);
  } catch (const EConvertError&) {
    return false;
  }
}

// This is the counterpart for currency, with the same rule on exceptions; both have the shape
// ReadTextOrFixed expects of its parser.
bool ParseCurrencyText(KStringView Text, Currency& Value) {
  try {
    return SQLTextToCurr(Text, Value);
  } catch (const EConvertError&) {
    return false;
  }
}

void TKDBValue::RaiseGetterRangeError(int32_t RequestedType, int32_t RequestedSubType) {
  // The text is made before the two range fields are set, so a failure while making it does not
  // leave them describing a request that was never reported.
  KString ownText = OwnTextForMessage();
  FRangeDataType = RequestedType;
  FRangeSubType = RequestedSubType;
  try {
    RaiseOutOfRangeError(ownText, false);
  } catch (...) {
    // The requested type counts only while the error is being raised. Clearing it here too keeps
    // it from reaching a later error of this value.
    FRangeDataType = DataTypeNone;
    throw;
  }
  FRangeDataType = DataTypeNone;
  // Callers rely on this method not returning. If the raising operation comes back, this exception
  // stops them from going on with an unset result.
  throw EInvalidOperation(u"A value's range error operation returned");
}

// Like the range error, this never returns, which is why several getters end with a call to it and
// no return statement.
void TKDBValue::RaiseGetterError() {
  RaiseConversionError(OwnTextForMessage(), false);
  throw EInvalidOperation(u"A value's conversion error operation returned");
}

// T decides the width of the byte form: 4 bytes for a date, 8 for a timestamp. The answer is false
// when the text does not parse or the value is not fixed bytes of that width. FString1 is shared
// by the getters, so its content lasts only until the next one fills it.
template <typename T, typename TParse>
bool TKDBValue::ReadTextOrFixed(T& Value, TParse Parse) {
  if (IsTextType()) {
    GetRawString(FString1);
    return Parse(FString1, Value);
  }
  return ReadFixedBytes(&Value, sizeof(T));
}

// ---- Text and bytes ---------------------------------------------------------------------------

KString TKDBValue::ReadAsString() {
  switch (FDataType) {
    case DataTypeCharacter: {
      // A local string is filled here and not FString1, so a caller's text in that shared buffer
      // survives.
      KString text;
      GetRawString(text);
      return text;
    }
    case DataTypeBytes:
      GetRawBytes(FBytes1);
      return BinaryToSQLText(FBytes1);
    case DataTypeLargeObject:
      // Only a CLOB is read as characters; other large objects take the binary form, as bytes
      // values do.
      if (FSubType == SubTypeCLOB) {
        KString text;
        GetRawString(text);
        return text;
      }
      GetRawBytes(FBytes1);
      return BinaryToSQLText(FBytes1);
    case DataTypeBoolean:
      return BooleanToSQLText(GetRawBoolean());
    case DataTypeSmallInt:
      return IntToKStr(GetRawSmallInt());
    case DataTypeInteger:
      return IntToKStr(GetRawInteger());
    case DataTypeBigInt:
      return IntToKStr(GetRawLargeInt());
    case DataTypeFloat:
      return FloatToSQLText(GetRawDouble());
    case DataTypeDecimal:
      return CurrToSQLText(GetRawCurrency(), 0);
    case DataTypeDate:
      return DateToSQLText(GetRawInteger());
    case DataTypeTime:
      return TimeToSQLText(GetRawInteger(), true);
    case DataTypeTimeStamp:
      return DateTimeToSQLText(GetRawLargeInt(), true);
    case DataTypeYearMonthInterval:
      return YearMonthIntervalToSQLText(GetRawInteger(), FSubType);
    case DataTypeDayTimeInterval:
      return DayTimeIntervalToSQLText(GetRawLargeInt(), FSubType);
    default:
      // No own text to quote: the error is raised here, not through the getter error.
      RaiseConversionError(KString(), false);
      return KString();
  }
}

std::string TKDBValue::ReadAsAnsiString() {
  if (IsTextType()) {
    std::string text;
    GetRawAnsiString(text);
    return text;
  }
  // Values that are not text have no characters stored in a code page, so their literal form is
  // converted with the system's default one.
  return UnicodeToCodePage(ReadAsString(), CP_ACP);
}

KString TKDBValue::ReadAsUnicodeString() {
  if (IsTextType()) {
    KString text;
    GetRawUnicodeString(text);
    return text;
  }
  return ReadAsString();
}

TKDBBytes TKDBValue::ReadAsBytes() {
  switch (FDataType) {
    case DataTypeCharacter:
    case DataTypeBytes:
    case DataTypeLargeObject: {
      // Character data is returned in its stored form, without any conversion to another character
      // set.
      TKDBBytes bytes;
      GetRawBytes(bytes);
      return bytes;
    }
    case DataTypeBoolean:
      return TKDBBytes{static_cast<uint8_t>(GetRawBoolean() ? 1 : 0)};
    case DataTypeSmallInt:
      return NativeBytes(GetRawSmallInt());
    // These four types share one 32-bit storage form, so dates, times and month counts come out as
    // their raw numbers. The 64-bit group below works the same way.
    case DataTypeInteger:
    case DataTypeDate:
    case DataTypeTime:
    case DataTypeYearMonthInterval:
      return NativeBytes(GetRawInteger());
    case DataTypeBigInt:
    case DataTypeTimeStamp:
    case DataTypeDayTimeInterval:
      return NativeBytes(GetRawLargeInt());
    case DataTypeFloat:
      return NativeBytes(GetRawDouble());
    case DataTypeDecimal:
      // The bytes are those of the scaled integer, not of a floating-point number, so they can be
      // read back as a currency without rounding.
      return NativeBytes(GetRawCurrency().Value);
    default:
      RaiseGetterError();
  }
}

TKDBMemoryStream* TKDBValue::ReadAsBlob() {
  // The test must come first: RaiseGetterError throws, so the stream is asked for only when the
  // value is a large object.
  if (FDataType != DataTypeLargeObject) RaiseGetterError();
  return GetRawBlobStream();
}

// Count must be the exact native width. Native is written only on success, so the caller's start
// value stays in place after a false.
bool TKDBValue::ReadFixedBytes(void* Native, int32_t Count) {
  if (!IsFixedBytes(Count)) return false;
  int32_t size = 0;
  const uint8_t* data = GetRawBytesBuffer(size);
  // The attributes can promise more bytes than are stored, so the size really present is checked
  // before copying.
  if (data == nullptr || size < Count) return false;
  std::memcpy(Native, data, static_cast<size_t>(Count));
  return true;
}

// ---- Boolean and numbers ----------------------------------------------------------------------

bool TKDBValue::ReadAsBoolean() {
  switch (FDataType) {
    case DataTypeCharacter:
    case DataTypeLargeObject:
      // A large object without text, or text that is no boolean literal, leaves the switch and
      // ends in the conversion error.
      if (IsTextType()) {
        GetRawString(FString1);
        bool value = false;
        if (SQLTextToBoolean(FString1, value)) return value;
      }
      break;
    case DataTypeBytes: {
      uint8_t byte = 0;
      // Only fixed bytes of width 1 are taken, and a nonzero byte means true.
      if (ReadFixedBytes(&byte, 1)) return byte != 0;
      break;
    }
    case DataTypeBoolean:
      return GetRawBoolean();
    case DataTypeSmallInt:
      return GetRawSmallInt() != 0;
    case DataTypeInteger:
      return GetRawInteger() != 0;
    case DataTypeBigInt:
      return GetRawLargeInt() != 0;
    case DataTypeFloat:
      return GetRawDouble() != 0.0;
    case DataTypeDecimal:
      // The scaled integer is tested, so 0.5 is true although its whole part is zero.
      return GetRawCurrency().Value != 0;
    default:
      break;
  }
  RaiseGetterError();
}

// Only intervals of a single field have an integer meaning. Division drops the rest towards zero:
// 30 months as IntervalYear give 2, and -30 give -2. Ranges such as IntervalYearToMonth find no
// unit and end in the error.
int64_t TKDBValue::IntervalAsInteger() {
  if (FDataType == DataTypeYearMonthInterval) {
    if (FSubType == IntervalMonth) return GetRawInteger();
    if (FSubType == IntervalYear) return GetRawInteger() / 12;
  } else {
    int64_t unit = DayTimeFieldUnit(FSubType);
    if (unit != 0) return GetRawLargeInt() / unit;
  }
  RaiseGetterError();
}

// Width is the size in bytes of the requested type. It selects the type named in a range error and
// the byte form accepted, so it must agree with Minimum and Maximum: the callers cast the result
// to that width.
int64_t TKDBValue::ReadIntegral(int64_t Minimum, int64_t Maximum, int32_t Width) {
  int64_t result = 0;
  int32_t requested = Width == 2 ? DataTypeSmallInt : (Width == 4 ? DataTypeInteger : DataTypeBigInt);
  bool checkRange = true;
  switch (FDataType) {
    case DataTypeCharacter:
    case DataTypeLargeObject:
      if (!IsTextType()) RaiseGetterError();
      GetRawString(FString1);
      // Text that is no integer is a conversion error, while a number that is only too large for
      // the target is a range error: 70000 read as SMALLINT passes here and fails at the final
      // check.
      if (!TryStrToLargeInt(FString1, result)) RaiseGetterError();
      break;
    case DataTypeBytes: {
      int16_t small = 0;
      int32_t integer = 0;
      // Bytes must have the target's own width, so what they yield fits by itself and is returned
      // without the range check.
      if (Width == 2 && ReadFixedBytes(&small, 2)) return small;
      if (Width == 4 && ReadFixedBytes(&integer, 4)) return integer;
      if (Width == 8 && ReadFixedBytes(&result, 8)) return result;
      RaiseGetterError();
    }
    case DataTypeBoolean:
      return GetRawBoolean() ? 1 : 0;
    case DataTypeSmallInt:
      result = GetRawSmallInt();
      break;
    case DataTypeInteger:
      result = GetRawInteger();
      break;
    case DataTypeBigInt:
      result = GetRawLargeInt();
      break;
    case DataTypeFloat:
      // Only values beyond 64 bits, and NaN, fail here. Narrower targets rely on the final check:
      // 40000.7 becomes 40000, which is above 32767 and so out of range for SMALLINT.
      if (!TruncateToLargeInt(GetRawDouble(), result)) RaiseGetterRangeError(requested, 0);
      break;
    case DataTypeDecimal:
      // Integer division drops the fraction towards zero, so 2.75 gives 2 and -2.75 gives -2.
      result = GetRawCurrency().Value / Currency::Scale;
      break;
    case DataTypeDate:
    case DataTypeTime:
      // Dates and times are given out as raw numbers only at their own width of 4 bytes. SMALLINT
      // and BIGINT reads are conversion errors, even if the number would fit.
      if (Width != 4) RaiseGetterError();
      return GetRawInteger();
    case DataTypeTimeStamp:
      // A timestamp follows the same rule at its width of 8.
      if (Width != 8) RaiseGetterError();
      return GetRawLargeInt();
    case DataTypeYearMonthInterval:
    case DataTypeDayTimeInterval:
      result = IntervalAsInteger();
      // INTEGER reads of year-month counts cannot overflow; SMALLINT reads check every interval.
      checkRange = Width == 2 || FDataType == DataTypeDayTimeInterval;
      break;
    default:
      RaiseGetterError();
  }
  if (checkRange && (result < Minimum || result > Maximum)) RaiseGetterRangeError(requested, 0);
  return result;
}

int16_t TKDBValue::ReadAsSmallInt() {
  // The cast loses nothing, because the bounds given here are those of the result type.
  return static_cast<int16_t>(ReadIntegral(INT16_MIN, INT16_MAX, 2));
}

int32_t TKDBValue::ReadAsInteger() {
  // An INTEGER read as one needs no conversion or range check: the common read of a column.
  if (FDataType == DataTypeInteger) return GetRawInteger();
  return static_cast<int32_t>(ReadIntegral(INT32_MIN, INT32_MAX, 4));
}

int64_t TKDBValue::ReadAsLargeInt() {
  // The bounds are the full 64-bit range, so the final check cannot fail; a range error can still
  // come from a float that is too large.
  return ReadIntegral(INT64_MIN, INT64_MAX, 8);
}

void TKDBValue::ReadIntegerOrNull(int64_t& Number, bool& Null) {
  // Number keeps its old content when the value is null, so the caller has to look at Null first.
  Null = ReadNull();
  if (!Null) Number = ReadAsLargeInt();
}

Currency TKDBValue::ReadAsCurrency() {
  switch (FDataType) {
    case DataTypeBoolean:
      return Currency{GetRawBoolean() ? Currency::Scale : 0};
    case DataTypeSmallInt:
    case DataTypeInteger:
    case DataTypeBigInt: {
      int64_t units = 0;
      // The product is tested because a BIGINT may be too large once scaled; without the test it
      // would wrap to a wrong amount.
      if (__builtin_mul_overflow(ReadAsLargeInt(), Currency::Scale, &units))
        RaiseGetterRangeError(DataTypeDecimal, 0);
      return Currency{units};
    }
    case DataTypeFloat: {
      int64_t units = 0;
      // Rounding comes after scaling, to the nearest unit with halves away from zero. A product of
      // 12345.6 becomes 12346 units, where truncation alone would give 12345.
      if (!TruncateToLargeInt(std::round(GetRawDouble() * Currency::Scale), units))
        RaiseGetterRangeError(DataTypeDecimal, 0);
      return Currency{units};
    }
    case DataTypeDecimal:
      return GetRawCurrency();
    default: {
      Currency value;
      // Whatever is neither text nor fixed bytes of the width of a Currency fails here, which
      // leaves the remaining types to the conversion error.
      if (!ReadTextOrFixed(value, ParseCurrencyText)) RaiseGetterError();
      return value;
    }
  }
}

double TKDBValue::ReadAsDouble() {
  switch (FDataType) {
    case DataTypeBoolean:
      return GetRawBoolean() ? 1.0 : 0.0;
    case DataTypeSmallInt:
      return GetRawSmallInt();
    case DataTypeInteger:
      return GetRawInteger();
    case DataTypeBigInt:
      // A double holds whole numbers exactly only up to 2^53, so 9007199254740993 comes back as
      // 9007199254740992.
      return static_cast<double>(GetRawLargeInt());
    case DataTypeFloat:
      return GetRawDouble();
    case DataTypeDecimal:
      // The cast stands before the division, since dividing as integers would lose the fraction.
      return static_cast<double>(GetRawCurrency().Value) / Currency::Scale;
    default: {
      double value = 0;
      if (!ReadTextOrFixed(value, ParseFloatText)) RaiseGetterError();
      return value;
    }
  }
}

// ---- Dates and times --------------------------------------------------------------------------

int32_t TKDBValue::ReadAsDate() {
  int32_t value = 0;
  if (FDataType == DataTypeDate) return GetRawInteger();
  // A timestamp gives up its time of day here, and in ReadAsTime its date.
  if (FDataType == DataTypeTimeStamp) return TimeStampToDate(GetRawLargeInt());
  if (!ReadTextOrFixed(value, SQLTextToDate)) RaiseGetterError();
  return value;
}

int32_t TKDBValue::ReadAsTime() {
  int32_t value = 0;
  if (FDataType == DataTypeTime) return GetRawInteger();
  if (FDataType == DataTypeTimeStamp) return TimeStampToTime(GetRawLargeInt());
  if (!ReadTextOrFixed(value, SQLTextToTime)) RaiseGetterError();
  return value;
}

int64_t TKDBValue::ReadAsTimeStamp() {
  int64_t value = 0;
  if (FDataType == DataTypeDate) return DateToTimeStamp(GetRawInteger(), false);
  if (FDataType == DataTypeTime) return TimeToTimeStamp(GetRawInteger());
  if (FDataType == DataTypeTimeStamp) return GetRawLargeInt();
  // Bytes must be 8 wide here, since the target is a 64-bit value, while dates and times take 4.
  if (!ReadTextOrFixed(value, SQLTextToDateTime)) RaiseGetterError();
  return value;
}

TDateTime TKDBValue::ReadAsDateTime() {
  switch (FDataType) {
    case DataTypeDate:
      return DateToDateTime(GetRawInteger());
    case DataTypeTime:
      return TimeToDateTime(GetRawInteger());
    default:
      // Types other than date and time go through the timestamp, so text and bytes follow its
      // parsing rules and raise its errors.
      return TimeStampToDateTime(ReadAsTimeStamp());
  }
}

// ---- Intervals --------------------------------------------------------------------------------

int32_t TKDBValue::ReadAsYearMonthInterval() {
  // A plain number is taken as a count of months.
  if (IsNumberType(FDataType)) return ReadAsInteger();
  if (FDataType == DataTypeYearMonthInterval) return GetRawInteger();
  int32_t value = 0;
  // The parser needs an interval subtype, but ReadTextOrFixed passes only text and result, so the
  // lambda supplies the widest year-month form. Fixed bytes bypass it and are taken as a month
  // count.
  auto parse = [](KStringView Text, int32_t& Months) {
    return SQLTextToYearMonthInterval(Text, IntervalYearToMonth, Months);
  };
  if (!ReadTextOrFixed(value, parse)) RaiseGetterError();
  return value;
}

int64_t TKDBValue::ReadAsDayTimeInterval() {
  // A plain number is taken as days: 3 gives 3 * 86400000 = 259200000 milliseconds. Reading it as
  // a 32-bit integer and widening it before the multiplication keeps the product within 64 bits.
  if (IsNumberType(FDataType)) return static_cast<int64_t>(ReadAsInteger()) * MSecsPerDay;
  if (FDataType == DataTypeDayTimeInterval) return GetRawLargeInt();
  int64_t value = 0;
  auto parse = [](KStringView Text, int64_t& MSeconds) {
    return SQLTextToDayTimeInterval(Text, DayToMSecond, MSeconds);
  };
  if (!ReadTextOrFixed(value, parse)) RaiseGetterError();
  return value;
}

int32_t TKDBValue::GetYearMonthInterval(int32_t YearMonthIntervalType) {
  if (!IsYearMonthSubType(YearMonthIntervalType)) RaiseGetterError();
  int32_t value = 0;
  if (IsNumberType(FDataType)) {
    // A number fits only an interval of a single field. Months are taken as they are and years are
    // multiplied by 12, while a range such as IntervalYearToMonth would leave open which field is
    // meant.
    if (YearMonthIntervalType == IntervalMonth) return ReadAsInteger();
    if (YearMonthIntervalType != IntervalYear) RaiseGetterError();
    // The largest count of years that fits is 178956970, giving 2147483640 months; one more would
    // pass the 32-bit limit and raises the range error.
    if (__builtin_mul_overflow(ReadAsInteger(), 12, &value))
      RaiseGetterRangeError(DataTypeYearMonthInterval, YearMonthIntervalType);
    return value;
  }
  if (FDataType == DataTypeYearMonthInterval)
    return ReExpressYearMonth(GetRawInteger(), YearMonthIntervalType);
  if (IsTextType()) {
    GetRawString(FString1);
    // Text is parsed in the requested subtype. If that fails, control goes straight to the error,
    // since the byte form is tried only for values that are not text.
    if (SQLTextToYearMonthInterval(FString1, YearMonthIntervalType, value)) return value;
  } else if (ReadFixedBytes(&value, 4)) {
    return ReExpressYearMonth(value, YearMonthIntervalType);
  }
  RaiseGetterError();
}

int64_t TKDBValue::GetDayTimeInterval(int32_t DayTimeIntervalType) {
  if (!IsDayTimeSubType(DayTimeIntervalType)) RaiseGetterError();
  int64_t value = 0;
  if (IsNumberType(FDataType)) {
    int64_t unit = DayTimeFieldUnit(DayTimeIntervalType);
    if (unit == 0) RaiseGetterError();
    // A day count has to fit 32 bits, so a larger one already fails inside ReadAsInteger, with
    // INTEGER as the type in the error. The finer units read 64 bits and depend on the overflow
    // test: 3000000000000 hours would exceed the range in milliseconds.
    int64_t count = DayTimeIntervalType == IntervalDay ? ReadAsInteger() : ReadAsLargeInt();
    if (__builtin_mul_overflow(count, unit, &value))
      RaiseGetterRangeError(DataTypeDayTimeInterval, DayTimeIntervalType);
    return value;
  }
  if (FDataType == DataTypeDayTimeInterval) return ReExpressDayTime(GetRawLargeInt(), DayTimeIntervalType);
  if (IsTextType()) {
    GetRawString(FString1);
    if (SQLTextToDayTimeInterval(FString1, DayTimeIntervalType, value)) return value;
  } else if (ReadFixedBytes(&value, 8)) {
    // Raw bytes may hold finer fields than requested, so they are cut to the subtype like a stored
    // interval.
    return ReExpressDayTime(value, DayTimeIntervalType);
  }
  RaiseGetterError();
}

// ---- Variant ----------------------------------------------------------------------------------

Variant TKDBValue::ReadAsVariant() {
  // The null flag is honoured here, unlike in the typed getters, because a variant can express a
  // null itself.
  if (ReadNull()) return VarNull();
  switch (FDataType) {
    case DataTypeCharacter:
      return Variant(ReadAsString());
    case DataTypeLargeObject:
      if (FSubType == SubTypeCLOB) return Variant(ReadAsString());
      return Variant(ReadAsBytes());
    case DataTypeBytes:
      return Variant(ReadAsBytes());
    case DataTypeBoolean:
      return Variant(GetRawBoolean());
    case DataTypeSmallInt:
      // The value is widened to 32 bits, so a SMALLINT and an INTEGER give the same kind of
      // variant.
      return Variant(static_cast<int32_t>(GetRawSmallInt()));
    case DataTypeInteger:
    // An interval goes out as its bare count of months, or of milliseconds in the next group; the
    // variant does not carry the subtype.
    case DataTypeYearMonthInterval:
      return Variant(GetRawInteger());
    case DataTypeBigInt:
    case DataTypeDayTimeInterval:
      return Variant(GetRawLargeInt());
    case DataTypeFloat:
      return Variant(GetRawDouble());
    case DataTypeDecimal:
      return Variant(GetRawCurrency());
    case DataTypeDate:
    case DataTypeTime:
    case DataTypeTimeStamp:
      // The three date and time types meet in one TDateTime form, so the variant no longer tells
      // which of them it came from.
      return Variant(ReadAsDateTime());
    default:
      // A value with no readable type gives a null variant, where the typed getters raise an
      // error.
      return VarNull();
  }
}

}  // namespace kdb
