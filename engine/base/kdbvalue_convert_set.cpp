// Writing a typed value from another type: the setters of the conversion matrix. Every setter
// first clears the null flag and then converts the offered value into the value's own type;
// a failure names the offered value in its text form and stores nothing.
#include <climits>
#include <cmath>
#include <cstring>

#include "engine/base/kdbcommon_numeric.h"
#include "engine/base/kdbdatetime.h"
#include "engine/base/kdbstring.h"
#include "engine/base/kdbstring_literal.h"
#include "engine/base/kdbvalue.h"
#include "engine/base/kdbvalue_internal.h"

namespace kdb {

namespace {
// The last millisecond of the last valid day.
constexpr int64_t kMaxTimeStamp = static_cast<int64_t>(MaxDate) * MSecsPerDay + MSecsPerDay - 1;

// Takes 64 bits so that the test runs before a number is narrowed; the casts to int32_t in the
// setters below depend on it.
bool InIntegerRange(int64_t Value) {
  return Value >= INT32_MIN && Value <= INT32_MAX;
}
}  // namespace

// Copies Count bytes of the number's memory image into a byte value. When IsFixedBytes refuses
// that length it returns false and stores nothing, and the callers turn the false into a
// conversion error.
bool TKDBValue::StoreFixedBytes(const void* Native, int32_t Count) {
  if (!IsFixedBytes(Count)) return false;
  TKDBBytes bytes(static_cast<size_t>(Count));
  std::memcpy(bytes.data(), Native, static_cast<size_t>(Count));
  SetRawBytes(bytes);
  return true;
}

// Brings a decimal amount to the value's own FScale. RoundCurrency reports an amount that no
// longer fits by EOverflow, which is turned here into the same out-of-range error the other
// setters raise, naming the text the caller offered.
Currency TKDBValue::RoundToScale(Currency Value, const KString& OfferedText) {
  try {
    return RoundCurrency(FScale, Value);
  } catch (const EOverflow&) {
    RaiseOutOfRangeError(OfferedText, true);
  }
  return Value;
}

// ---- Text and bytes ---------------------------------------------------------------------------

void TKDBValue::WriteAsString(KStringView Value) {
  SetRawNull(false);
  if (IsTextType()) {
    SetRawString(Value);
    return;
  }
  KString offered(Value);
  switch (FDataType) {
    case DataTypeBytes:
    case DataTypeLargeObject: {
      TKDBBytes bytes;
      if (!SQLTextToBinary(Value, bytes)) break;
      SetRawBytes(bytes);
      return;
    }
    case DataTypeBoolean: {
      bool flag = false;
      if (!SQLTextToBoolean(Value, flag)) break;
      SetRawBoolean(flag);
      return;
    }
    case DataTypeSmallInt:
    case DataTypeInteger: {
      int64_t number = 0;
      // Parsed as 64 bits for both widths, so that two failures stay apart: "abc" is no number and
      // ends in the conversion error, while "40000" for a SMALLINT parses well and then fails the
      // range test against 32767.
      if (!TryStrToLargeInt(Value, number)) break;
      bool small = FDataType == DataTypeSmallInt;
      if (small ? (number < INT16_MIN || number > INT16_MAX) : !InIntegerRange(number))
        RaiseOutOfRangeError(OwnTextForMessage(), false);
      if (small)
        SetRawSmallInt(static_cast<int16_t>(number));
      else
        SetRawInteger(static_cast<int32_t>(number));
      return;
    }
    case DataTypeBigInt: {
      int64_t number = 0;
      if (!TryStrToLargeInt(Value, number)) break;
      SetRawLargeInt(number);
      return;
    }
    case DataTypeFloat: {
      double number = 0;
      if (!ParseFloatText(Value, number)) break;
      SetRawDouble(number);
      return;
    }
    case DataTypeDecimal: {
      Currency amount;
      if (!ParseCurrencyText(Value, amount)) break;
      // The text may hold more decimals than the column keeps, so the parsed amount is rounded to
      // FScale before it is stored; the untouched text goes along for the error message.
      SetRawCurrency(RoundToScale(amount, offered));
      return;
    }
    case DataTypeDate:
    case DataTypeTime: {
      int32_t number = 0;
      // Dates and times share a case because both are stored as one 32-bit number; only the parser
      // differs.
      if (!(FDataType == DataTypeDate ? SQLTextToDate(Value, number) : SQLTextToTime(Value, number))) break;
      SetRawInteger(number);
      return;
    }
    case DataTypeTimeStamp: {
      int64_t number = 0;
      if (!SQLTextToDateTime(Value, number)) break;
      SetRawLargeInt(number);
      return;
    }
    case DataTypeYearMonthInterval: {
      int32_t months = 0;
      // FSubType tells the parser which fields the text is to hold. Whatever the subtype, the
      // result is a single count of months.
      if (!SQLTextToYearMonthInterval(Value, FSubType, months)) break;
      SetRawInteger(months);
      return;
    }
    case DataTypeDayTimeInterval: {
      int64_t milliseconds = 0;
      if (!SQLTextToDayTimeInterval(Value, FSubType, milliseconds)) break;
      SetRawLargeInt(milliseconds);
      return;
    }
    default:
      break;
  }
  // Reached by every break above: text the parser refused, or a target type with no case of its
  // own.
  RaiseConversionError(offered, true);
}

// A text target keeps the ANSI characters through its own raw setter, with no conversion here. Any
// other type needs the Unicode parsers, so the text is first decoded with the system's ANSI code
// page and then takes the path of WriteAsString.
void TKDBValue::WriteAsAnsiString(std::string_view Value) {
  if (IsTextType()) {
    SetRawNotNullAnsiString(Value);
    return;
  }
  SetRawNull(false);
  WriteAsString(CodePageToUnicode(Value, CP_ACP));
}

void TKDBValue::WriteAsUnicodeString(KStringView Value) {
  SetRawNull(false);
  if (IsTextType())
    SetRawUnicodeString(Value);
  else
    WriteAsString(Value);
}

// Reads the array as the memory image of the target type. Extra bytes after the needed width are
// ignored, while too few end in the conversion error: an INTEGER takes the first 4 bytes of a
// 10-byte array but refuses an array of 2.
void TKDBValue::WriteAsBytes(const TKDBBytes& Value) {
  SetRawNull(false);
  // Native types take the first bytes of the array as their stored form.
  auto fits = [&](size_t width) { return Value.size() >= width; };
  switch (FDataType) {
    case DataTypeCharacter:
    case DataTypeBytes:
    case DataTypeLargeObject:
      SetRawBytes(Value);
      return;
    case DataTypeBoolean:
      if (!fits(1)) break;
      // Any nonzero first byte counts as true, so 2 or 255 is stored as a plain true.
      SetRawBoolean(Value[0] != 0);
      return;
    case DataTypeSmallInt: {
      int16_t number = 0;
      if (!fits(sizeof(number))) break;
      // Copied rather than read through a cast pointer, because the array's data has no promised
      // alignment for wider types. The bytes are taken in the machine's own order: 34 12 in
      // hexadecimal gives 4660 on a little-endian machine.
      std::memcpy(&number, Value.data(), sizeof(number));
      SetRawSmallInt(number);
      return;
    }
    case DataTypeInteger:
    case DataTypeDate:
    case DataTypeTime:
    case DataTypeYearMonthInterval: {
      int32_t number = 0;
      if (!fits(sizeof(number))) break;
      std::memcpy(&number, Value.data(), sizeof(number));
      SetRawInteger(number);
      return;
    }
    case DataTypeBigInt:
    case DataTypeTimeStamp:
    case DataTypeDayTimeInterval:
    // A decimal shares the 8-byte case because its image is the 64-bit unit count inside Currency,
    // not a whole number. It alone is adjusted after the copy, since the bytes may carry more
    // decimals than FScale allows.
    case DataTypeDecimal: {
      int64_t number = 0;
      if (!fits(sizeof(number))) break;
      std::memcpy(&number, Value.data(), sizeof(number));
      if (FDataType == DataTypeDecimal)
        SetRawCurrency(RoundToScale(Currency{number}, BinaryToSQLText(Value)));
      else
        SetRawLargeInt(number);
      return;
    }
    case DataTypeFloat: {
      double number = 0;
      if (!fits(sizeof(number))) break;
      std::memcpy(&number, Value.data(), sizeof(number));
      SetRawDouble(number);
      return;
    }
    default:
      break;
  }
  RaiseConversionError(BinaryToSQLText(Value), true);
}

// Only a large object accepts a stream. The stream's address is passed on and nothing is read from
// it here.
void TKDBValue::WriteAsBlob(TKDBStream& Stream) {
  SetRawNull(false);
  if (FDataType != DataTypeLargeObject) RaiseConversionError(OwnTextForMessage(), true);
  SetRawBlobStream(&Stream, 0);
}

// ---- Boolean and numbers ----------------------------------------------------------------------

void TKDBValue::WriteAsBoolean(bool Value) {
  SetRawNull(false);
  KString offered = BooleanToSQLText(Value);
  if (IsTextType()) {
    SetRawString(offered);
    return;
  }
  // One byte holding exactly 0 or 1 serves both as the image for a byte target and as the number
  // for the numeric targets.
  uint8_t flag = Value ? 1 : 0;
  switch (FDataType) {
    case DataTypeBytes:
      if (!StoreFixedBytes(&flag, 1)) break;
      return;
    case DataTypeBoolean:
      SetRawBoolean(Value);
      return;
    case DataTypeSmallInt:
      SetRawSmallInt(flag);
      return;
    case DataTypeInteger:
      SetRawInteger(flag);
      return;
    case DataTypeBigInt:
      SetRawLargeInt(flag);
      return;
    case DataTypeFloat:
      SetRawDouble(flag);
      return;
    case DataTypeDecimal:
      // Currency counts units of 1/Scale, so true has to become Scale units to mean 1.
      SetRawCurrency(Currency{flag * Currency::Scale});
      return;
    default:
      break;
  }
  RaiseConversionError(offered, true);
}

// Turns a plain count into an interval, which works only when the subtype has a single field that
// the number can count. The result is stored in the smallest unit: months for year-month
// intervals, milliseconds for day-time ones.
void TKDBValue::StoreIntoInterval(int64_t Value, int32_t Width, const KString& OfferedText) {
  if (FDataType == DataTypeYearMonthInterval) {
    // Only an 8-byte source can exceed 32 bits. Refusing it before the multiplication also keeps
    // the product by 12 well inside 64 bits.
    if (Width == 8 && !InIntegerRange(Value)) RaiseOutOfRangeError(OfferedText, true);
    int64_t months = Value;
    if (FSubType == IntervalYear)
      months *= 12;
    else if (FSubType != IntervalMonth)
      RaiseConversionError(OwnTextForMessage(), false);
    // Tested again because years grow twelvefold: 3 becomes 36 months, but 200000000 years pass
    // the first test and give 2400000000 months, beyond the 2147483647 that can be stored.
    if (!InIntegerRange(months)) RaiseOutOfRangeError(OfferedText, true);
    SetRawInteger(static_cast<int32_t>(months));
    return;
  }
  int64_t unit = DayTimeFieldUnit(FSubType);
  // A subtype spanning several fields has no single unit, so a bare number would have no clear
  // meaning there.
  if (unit == 0) RaiseConversionError(OwnTextForMessage(), false);
  int64_t milliseconds = 0;
  // The product is checked as it is formed, since an overflow of a signed multiplication is
  // undefined in C++ and could not be detected afterwards.
  if (__builtin_mul_overflow(Value, unit, &milliseconds)) RaiseOutOfRangeError(OfferedText, true);
  SetRawLargeInt(milliseconds);
}

// The integer setters: Width is 2, 4 or 8 for AsSmallInt, AsInteger and AsLargeInt.
void TKDBValue::StoreIntegral(int64_t Value, int32_t Width) {
  SetRawNull(false);
  // The text form only for a text target or a message: most writes store the number alone.
  auto offered = [Value] { return IntToKStr(Value); };
  if (IsTextType()) {
    SetRawString(offered());
    return;
  }
  switch (FDataType) {
    case DataTypeBytes:
      // With Width 2 the number 258 is stored as the bytes 02 01, with Width 4 as 02 01 00 00.
      if (!StoreFixedBytes(&Value, Width)) break;  // little-endian: the low bytes come first
      return;
    case DataTypeBoolean:
      // Only a positive number is true; 0 and -5 both store false. The currency and double setters
      // use the same test.
      SetRawBoolean(Value > 0);
      return;
    case DataTypeSmallInt:
      if (Value < INT16_MIN || Value > INT16_MAX) RaiseOutOfRangeError(offered(), true);
      SetRawSmallInt(static_cast<int16_t>(Value));
      return;
    case DataTypeInteger:
      if (!InIntegerRange(Value)) RaiseOutOfRangeError(offered(), true);
      SetRawInteger(static_cast<int32_t>(Value));
      return;
    case DataTypeBigInt:
      SetRawLargeInt(Value);
      return;
    case DataTypeFloat:
      // A double holds whole numbers exactly only up to 2 to the power 53; larger ones are stored
      // as a nearby representable value.
      SetRawDouble(static_cast<double>(Value));
      return;
    case DataTypeDecimal: {
      int64_t units = 0;
      // The number is scaled to Currency units with an overflow check, because a large BIGINT fits
      // 64 bits but its product by Scale may not. There are no decimals to round, so FScale plays
      // no part.
      if (__builtin_mul_overflow(Value, Currency::Scale, &units)) RaiseOutOfRangeError(offered(), true);
      SetRawCurrency(Currency{units});
      return;
    }
    // The width must match the stored form: dates and times take only a 4-byte number, timestamps
    // only an 8-byte one. A wrong width or a number outside the range leads to the conversion
    // error, not to the out-of-range one.
    case DataTypeDate:
      // A day number outside the calendar is no date.
      if (Width != 4 || Value < 0 || Value > MaxDate) break;
      SetRawInteger(static_cast<int32_t>(Value));
      return;
    case DataTypeTime:
      // A time of day counts milliseconds from midnight, so the last valid number is MSecsPerDay -
      // 1.
      if (Width != 4 || Value < 0 || Value >= MSecsPerDay) break;
      SetRawInteger(static_cast<int32_t>(Value));
      return;
    case DataTypeTimeStamp:
      if (Width != 8 || Value < 0 || Value > kMaxTimeStamp) break;
      SetRawLargeInt(Value);
      return;
    case DataTypeYearMonthInterval:
    case DataTypeDayTimeInterval:
      StoreIntoInterval(Value, Width, offered());
      return;
    default:
      break;
  }
  RaiseConversionError(offered(), true);
}

void TKDBValue::WriteAsSmallInt(int16_t Value) {
  StoreIntegral(Value, 2);
}

void TKDBValue::SetRawNotNullInteger(int32_t Value) {
  SetRawNull(false);
  SetRawInteger(Value);
}

void TKDBValue::SetRawNotNullDouble(double Value) {
  SetRawNull(false);
  SetRawDouble(Value);
}

void TKDBValue::SetRawNotNullAnsiString(std::string_view Value) {
  SetRawNull(false);
  SetRawAnsiString(Value);
}

// A number into its own type is taken as it is, as StoreIntegral's case for that type would:
// the store of most computed results, spared the text test and the switch.
void TKDBValue::WriteAsInteger(int32_t Value) {
  // The fast path is valid only for the exact type. Everything else goes through StoreIntegral
  // with Width 4, the width that dates and times insist on.
  if (FDataType != DataTypeInteger) return StoreIntegral(Value, 4);
  SetRawNotNullInteger(Value);
}

void TKDBValue::WriteAsLargeInt(int64_t Value) {
  // Width 8 is what lets a timestamp accept the number in StoreIntegral; a date or a time refuses
  // it.
  if (FDataType != DataTypeBigInt) return StoreIntegral(Value, 8);
  SetRawNull(false);
  SetRawLargeInt(Value);
}

// Whole-number targets drop the decimals, a decimal target rounds them to its scale, and byte
// targets keep the raw 64-bit unit count.
void TKDBValue::WriteAsCurrency(Currency Value) {
  SetRawNull(false);
  KString offered = CurrToSQLText(Value, 0);
  if (IsTextType()) {
    SetRawString(offered);
    return;
  }
  // Integer division truncates toward zero, so 12.99 gives 12 and -12.99 gives -12. The range
  // tests below look at this result, which is why 32767.9 still fits a SMALLINT.
  int64_t truncated = Value.Value / Currency::Scale;
  switch (FDataType) {
    case DataTypeBytes:
      if (!StoreFixedBytes(&Value.Value, 8)) break;
      return;
    case DataTypeBoolean:
      // Tests the units and not the truncated number, so an amount between 0 and 1 is true.
      SetRawBoolean(Value.Value > 0);
      return;
    case DataTypeSmallInt:
      if (truncated < INT16_MIN || truncated > INT16_MAX) RaiseOutOfRangeError(IntToKStr(truncated), true);
      SetRawSmallInt(static_cast<int16_t>(truncated));
      return;
    case DataTypeInteger:
      if (!InIntegerRange(truncated)) RaiseOutOfRangeError(IntToKStr(truncated), true);
      SetRawInteger(static_cast<int32_t>(truncated));
      return;
    case DataTypeBigInt:
      // Needs no range test: a 64-bit count divided by Scale cannot leave 64 bits.
      SetRawLargeInt(truncated);
      return;
    case DataTypeFloat:
      // The unit count is converted before the division; dividing as integers would lose the
      // decimals.
      SetRawDouble(static_cast<double>(Value.Value) / Currency::Scale);
      return;
    case DataTypeDecimal:
      SetRawCurrency(RoundToScale(Value, offered));
      return;
    default:
      break;
  }
  RaiseConversionError(offered, true);
}

void TKDBValue::WriteAsDouble(double Value) {
  // A FLOAT takes the number as it is, before any test the other types need.
  if (FDataType == DataTypeFloat) {
    SetRawNotNullDouble(Value);
    return;
  }
  SetRawNull(false);
  // The text is made only where it is stored or reported: a float column takes the number as
  // it is, without formatting it first (every float of an import came through here).
  auto offered = [Value] { return FloatToSQLText(Value); };
  if (IsTextType()) {
    SetRawString(offered());
    return;
  }
  int64_t truncated = 0;
  // False when the number has no 64-bit whole part, as with NaN, the infinities or 1e30. In that
  // case truncated must not be used, so the integer cases test integral before they look at the
  // range.
  bool integral = TruncateToLargeInt(Value, truncated);
  switch (FDataType) {
    case DataTypeBytes:
      // Stores the 8 bytes of the floating-point image itself, not of a converted integer.
      if (!StoreFixedBytes(&Value, 8)) break;
      return;
    case DataTypeBoolean:
      // A fraction such as 0.5 is true although its whole part is 0; NaN compares false and is
      // stored as false.
      SetRawBoolean(Value > 0);
      return;
    case DataTypeSmallInt:
    case DataTypeInteger: {
      bool small = FDataType == DataTypeSmallInt;
      if (!integral) RaiseOutOfRangeError(offered(), true);
      if (small ? (truncated < INT16_MIN || truncated > INT16_MAX) : !InIntegerRange(truncated))
        RaiseOutOfRangeError(IntToKStr(truncated), true);
      if (small)
        SetRawSmallInt(static_cast<int16_t>(truncated));
      else
        SetRawInteger(static_cast<int32_t>(truncated));
      return;
    }
    case DataTypeBigInt:
      if (!integral) RaiseOutOfRangeError(offered(), true);
      SetRawLargeInt(truncated);
      return;
    case DataTypeDecimal: {
      // Rounded to the scale first (halves away from zero), then to the nearest unit.
      int64_t units = 0;
      // The product by Scale may land just beside a whole number, and truncating 11499.9999 would
      // lose a unit, so std::round first makes it 11500. TruncateToLargeInt then refuses a result
      // beyond 64 bits, and the test for a finite number keeps NaN and the infinities out of the
      // rounding.
      if (!std::isfinite(Value) ||
          !TruncateToLargeInt(std::round(RoundDouble(FScale, Value) * Currency::Scale), units))
        RaiseOutOfRangeError(offered(), true);
      SetRawCurrency(Currency{units});
      return;
    }
    default:
      break;
  }
  RaiseConversionError(offered(), true);
}

// ---- Dates and times --------------------------------------------------------------------------

bool TKDBValue::StoreTextOrFixed(const KString& OfferedText, const void* Native, int32_t Count) {
  if (IsTextType()) {
    SetRawString(OfferedText);
    return true;
  }
  return StoreFixedBytes(Native, Count);
}

// A timestamp target gets the moment that DateToTimeStamp assigns to the day. Numeric targets have
// no branch, so they end in the conversion error.
void TKDBValue::WriteAsDate(int32_t Value) {
  SetRawNull(false);
  KString offered = DateToSQLText(Value);
  if (FDataType == DataTypeDate)
    SetRawInteger(Value);
  else if (FDataType == DataTypeTimeStamp)
    SetRawLargeInt(DateToTimeStamp(Value, false));
  else if (!StoreTextOrFixed(offered, &Value, 4))
    RaiseConversionError(offered, true);
}

// For a timestamp the time is added as milliseconds to today's date, so the stored result depends
// on the day of the call: 3600000 becomes one o'clock today.
void TKDBValue::WriteAsTime(int32_t Value) {
  SetRawNull(false);
  KString offered = TimeToSQLText(Value, true);
  if (FDataType == DataTypeTime)
    SetRawInteger(Value);
  else if (FDataType == DataTypeTimeStamp)  // a time alone becomes a moment of today
    SetRawLargeInt(DateToTimeStamp(CurrentDate(false), false) + Value);
  else if (!StoreTextOrFixed(offered, &Value, 4))
    RaiseConversionError(offered, true);
}

// A date target keeps only the day and a time target only the time of day; the other half is
// dropped without an error.
void TKDBValue::WriteAsTimeStamp(int64_t Value) {
  SetRawNull(false);
  KString offered = DateTimeToSQLText(Value, true);
  if (FDataType == DataTypeDate)
    SetRawInteger(TimeStampToDate(Value));
  else if (FDataType == DataTypeTime)
    SetRawInteger(TimeStampToTime(Value));
  else if (FDataType == DataTypeTimeStamp)
    SetRawLargeInt(Value);
  else if (!StoreTextOrFixed(offered, &Value, 8))
    RaiseConversionError(offered, true);
}

// Converts to the timestamp form and leaves the choice by target type to WriteAsTimeStamp. A
// number that is no valid moment has no date text, so the error names the raw floating-point
// number instead.
void TKDBValue::WriteAsDateTime(TDateTime Value) {
  SetRawNull(false);
  int64_t timeStamp = 0;
  try {
    timeStamp = DateTimeToTimeStamp(Value);
  } catch (const EConvertError&) {
    RaiseConversionError(FloatToSQLText(Value.Value), true);
  }
  WriteAsTimeStamp(timeStamp);
}

// ---- Intervals --------------------------------------------------------------------------------

void TKDBValue::WriteAsYearMonthInterval(int32_t Value) {
  SetRawNull(false);
  KString offered = YearMonthIntervalToSQLText(Value, IntervalYearToMonth);
  if (FDataType == DataTypeYearMonthInterval)
    SetRawInteger(Value);
  else if (!StoreTextOrFixed(offered, &Value, 4))
    RaiseConversionError(offered, true);
}

void TKDBValue::WriteAsDayTimeInterval(int64_t Value) {
  SetRawNull(false);
  KString offered = DayTimeIntervalToSQLText(Value, DayToMSecond);
  if (FDataType == DataTypeDayTimeInterval)
    SetRawLargeInt(Value);
  else if (!StoreTextOrFixed(offered, &Value, 8))
    RaiseConversionError(offered, true);
}

// Here the caller names the subtype, which shapes the text and makes numeric targets possible: a
// one-field interval can be written as a plain count of that field.
void TKDBValue::SetYearMonthInterval(int32_t Value, int32_t YearMonthIntervalType) {
  SetRawNull(false);
  KString offered = YearMonthIntervalToSQLText(Value, YearMonthIntervalType);
  if (FDataType == DataTypeYearMonthInterval)
    SetRawInteger(Value);
  else if (IsNumberType(FDataType) && YearMonthIntervalType == IntervalMonth)
    WriteAsInteger(Value);
  else if (IsNumberType(FDataType) && YearMonthIntervalType == IntervalYear)
    WriteAsInteger(Value / 12);
  else if (!StoreTextOrFixed(offered, &Value, 4))
    RaiseConversionError(offered, true);
}

// Value is in milliseconds. An interval target takes it unchanged, while a numeric target gets the
// count of whole units and so needs a subtype of one field.
void TKDBValue::SetDayTimeInterval(int64_t Value, int32_t DayTimeIntervalType) {
  SetRawNull(false);
  KString offered = DayTimeIntervalToSQLText(Value, DayTimeIntervalType);
  int64_t unit = DayTimeFieldUnit(DayTimeIntervalType);
  if (FDataType == DataTypeDayTimeInterval) {
    SetRawLargeInt(Value);
  } else if (IsNumberType(FDataType) && unit != 0) {
    // Whole units only: 129600000 milliseconds, or 36 hours, count as 1 for a DAY interval.
    int64_t count = Value / unit;
    // Days are handed on as a 32-bit number and all other fields as a 64-bit one. A day count
    // beyond 32 bits is therefore refused even for a BIGINT target.
    if (DayTimeIntervalType != IntervalDay) {
      WriteAsLargeInt(count);
    } else {
      if (!InIntegerRange(count)) RaiseOutOfRangeError(offered, true);
      WriteAsInteger(static_cast<int32_t>(count));
    }
  } else if (!StoreTextOrFixed(offered, &Value, 8)) {
    RaiseConversionError(offered, true);
  }
}

// ---- Variant ----------------------------------------------------------------------------------

void TKDBValue::WriteAsVariant(const Variant& Value) {
  if (Value.IsClear()) {
    WriteNull(true);
    return;
  }
  SetRawNull(false);
  bool byteTarget = FDataType == DataTypeBytes || FDataType == DataTypeLargeObject;
  switch (Value.Kind()) {
    case vkBytes:
    case vkArray: {
      TKDBBytes bytes;
      bool valid = true;
      if (Value.Kind() == vkBytes) {
        bytes = Value.ToBytes();
      } else {
        // An array of small numbers is a byte array too.
        for (const Variant& element : Value.Elements()) {
          TVarKind kind = element.Kind();
          // An element that is not an integer is given -1, which fails the test for 0 to 255 just
          // as a number outside that range does.
          int64_t number = kind == vkInt32 || kind == vkInt64 ? element.ToInt64() : -1;
          valid = valid && number >= 0 && number <= 255;
          bytes.push_back(static_cast<uint8_t>(number));
        }
      }
      // Tested before the bytes are used, because the loop also appends invalid elements, cut to 8
      // bits.
      if (!valid) RaiseConversionError(KString(), false);
      // WriteAsBytes would read an array as the image of a number or a date; a variant's bytes are
      // accepted only for the two binary types.
      if (!byteTarget) RaiseConversionError(BinaryToSQLText(bytes), false);
      WriteAsBytes(bytes);
      return;
    }
    case vkBoolean:
      WriteAsBoolean(Value.ToBoolean());
      return;
    case vkInt32:
      WriteAsInteger(Value.ToInt32());
      return;
    case vkInt64:
      WriteAsLargeInt(Value.ToInt64());
      return;
    case vkDouble:
      // WriteAsDouble has no case for dates and times, so for these targets the number is taken as
      // a TDateTime.
      if (FDataType == DataTypeDate || FDataType == DataTypeTime || FDataType == DataTypeTimeStamp)
        WriteAsDateTime(TDateTime{Value.ToDouble()});
      else
        WriteAsDouble(Value.ToDouble());
      return;
    case vkCurrency:
      WriteAsCurrency(Value.ToCurrency());
      return;
    case vkDateTime:
      WriteAsDateTime(Value.ToDateTime());
      return;
    case vkString: {
      KString text = Value.ToString();
      // The characters are copied as they are and not parsed as a binary literal, which
      // WriteAsString would do: "AB" becomes 41 00 42 00 in hexadecimal.
      if (IsBytesType()) {
        // Text into bytes keeps its UTF-16LE units.
        TKDBBytes bytes(text.size() * 2);
        // Skipped for empty text, since memcpy must not be given a null pointer even for a length
        // of 0.
        if (!text.empty()) std::memcpy(bytes.data(), text.data(), bytes.size());
        WriteAsBytes(bytes);
      } else {
        WriteAsString(text);
      }
      return;
    }
    default:
      RaiseConversionError(KString(), true);
  }
}

}  // namespace kdb
