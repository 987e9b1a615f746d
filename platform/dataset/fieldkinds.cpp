// The field kinds and their text conversions. Text in: an empty text stores NULL for every
// kind; anything else must be a value of the kind or the assignment raises and stores nothing.
#include <unicode/uchar.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/dataset/db.h"
#include "platform/dataset/zeroedbuffer.h"
#include "platform/rtl/textcase.h"

namespace kdb {

namespace {

// True when prefix (case ignored) is a leading part of word.
bool IsLeadingPartOf(KStringView prefix, KStringView word) {
  // An empty prefix fits any word, so the caller must deal with empty text first. For the word
  // "Yes", "ye" fits and "yess" does not, being longer.
  return prefix.size() <= word.size() && SameTextIgnoreCase(prefix, word.substr(0, prefix.size()));
}

// A text field's buffer of zeroed UTF-16 units, for one read or write.
using TZeroedUnits = TZeroedBuffer<char16_t, 256>;

[[noreturn]] void InvalidInteger(KStringView text) {
  throw EConvertError(u"'" + KString(text) + u"' is not a valid integer value");
}

[[noreturn]] void InvalidFloat(KStringView text) {
  throw EConvertError(u"'" + KString(text) + u"' is not a valid floating point value");
}

}  // namespace

// --- TBooleanField

TBooleanField::TBooleanField() : TField(ftBoolean, 0) {}

// Splits at the first semicolon: "Yes;No" gives the texts "Yes" and "No". Without a semicolon the
// whole value is the true text and the false text is empty.
void TBooleanField::WriteDisplayValues(KString value) {
  size_t separator = value.find(u';');
  FTrueText = value.substr(0, separator);
  FFalseText = separator == KString::npos ? KString() : value.substr(separator + 1);
  FDisplayValues = std::move(value);
}

// NULL reads as False; ReadAsVariant and ReadIsNull tell the two apart.
bool TBooleanField::ReadAsBoolean() const {
  int16_t stored = 0;
  return GetData(&stored) && stored != 0;
}

// True is stored as -1 in 16 bits, all bits set. Readers accept any nonzero value as True.
void TBooleanField::WriteAsBoolean(bool value) {
  int16_t stored = value ? -1 : 0;
  SetData(&stored);
}

KString TBooleanField::ReadAsString() const {
  int16_t stored = 0;
  if (!GetData(&stored)) return KString();
  return stored != 0 ? FTrueText : FFalseText;
}

// A leading part of either display text is enough, in any case. The true text is tried first, so
// with "On;Off" the input "o" stores True and "of" stores False.
void TBooleanField::WriteAsString(KStringView value) {
  if (value.empty()) {
    Clear();
  } else if (IsLeadingPartOf(value, FTrueText)) {
    WriteAsBoolean(true);
  } else if (IsLeadingPartOf(value, FFalseText)) {
    WriteAsBoolean(false);
  } else {
    DatabaseErrorFmt(SInvalidBoolValue, {value, ReadDisplayName()});
  }
}

Variant TBooleanField::ReadAsVariant() const {
  int16_t stored = 0;
  if (!GetData(&stored)) return Variant::Null();
  return Variant(stored != 0);
}

// Null and text go to the base class, which clears the field or calls WriteAsString so that the
// display texts apply. Other kinds are converted to a Boolean here, so a number can be assigned
// too.
void TBooleanField::WriteAsVariant(const Variant& value) {
  if (value.IsClear() || value.Kind() == vkString)
    TField::WriteAsVariant(value);
  else
    WriteAsBoolean(value.ToBoolean());
}

// --- integer kinds

TIntegralField::TIntegralField(TFieldType dataType, int32_t storageBytes)
    : TNumericField(dataType, 0), FStorageBytes(storageBytes) {}

// Returns False for NULL and leaves value as it was. The 8-byte buffer is large enough for each
// storage width.
bool TIntegralField::ReadStored(int64_t& value) const {
  uint8_t buffer[8] = {};
  if (!GetData(buffer)) return false;
  switch (FStorageBytes) {
    case 2: {
      // Copying into a signed type of the stored width extends the sign: the two bytes FF FF
      // become -1, not 65535.
      int16_t narrow;
      std::memcpy(&narrow, buffer, 2);
      value = narrow;
      break;
    }
    case 4: {
      int32_t narrow;
      std::memcpy(&narrow, buffer, 4);
      value = narrow;
      break;
    }
    default:
      std::memcpy(&value, buffer, 8);
  }
  return true;
}

// The storage width sets the outer range and the field's own limits can narrow it. Both limits at
// 0 mean no limits; as soon as one is set, both count, so a minimum of -5 with a maximum of 0
// admits -5..0. For a 2-byte field, limits of 1 and 100000 admit 1..32767.
void TIntegralField::CheckRange(int64_t value) const {
  int64_t low = FStorageBytes == 2 ? INT16_MIN : FStorageBytes == 4 ? INT32_MIN : INT64_MIN;
  int64_t high = FStorageBytes == 2 ? INT16_MAX : FStorageBytes == 4 ? INT32_MAX : INT64_MAX;
  if (FMinValue != 0 || FMaxValue != 0) {
    low = std::max(low, FMinValue);
    high = std::min(high, FMaxValue);
  }
  if (value < low || value > high)
    DatabaseErrorFmt(SFieldRangeError, {IntToStr(value), ReadDisplayName(), IntToStr(low), IntToStr(high)});
}

int64_t TIntegralField::ReadAsLargeInt() const {
  int64_t value = 0;
  return ReadStored(value) ? value : 0;
}

// Raises rather than cutting a 64-bit value that does not fit 32 bits. NULL gives 0.
int32_t TIntegralField::ReadAsInteger() const {
  int64_t value = ReadAsLargeInt();
  if (value < INT32_MIN || value > INT32_MAX)
    throw EConvertError(u"Value " + IntToStr(value) + u" of field '" + ReadDisplayName() +
                        u"' is no Integer");
  return static_cast<int32_t>(value);
}

void TIntegralField::WriteAsLargeInt(int64_t value) {
  // Must come before the narrowing below, which would otherwise change a value that does not fit:
  // 70000 in 16 bits would turn into 4464.
  CheckRange(value);
  uint8_t buffer[8] = {};
  if (FStorageBytes == 2) {
    int16_t narrow = static_cast<int16_t>(value);
    std::memcpy(buffer, &narrow, 2);
  } else if (FStorageBytes == 4) {
    int32_t narrow = static_cast<int32_t>(value);
    std::memcpy(buffer, &narrow, 4);
  } else {
    std::memcpy(buffer, &value, 8);
  }
  SetData(buffer);
}

// Rounds to a whole number, in the default rounding mode with halves going to the even neighbour:
// 2.5 gives 2 and 3.5 gives 4. The field's own limits are checked afterwards in WriteAsLargeInt.
void TIntegralField::WriteAsFloat(double value) {
  double rounded = std::nearbyint(value);
  // The upper bound is excluded because 2^63 is a double but no int64_t, and converting it would
  // be undefined. NaN and the infinities fail the first test.
  if (!std::isfinite(rounded) || rounded < -9223372036854775808.0 || rounded >= 9223372036854775808.0)
    DatabaseErrorFmt(SFieldRangeError,
                     {FloatToStr(value), ReadDisplayName(), IntToStr(INT64_MIN), IntToStr(INT64_MAX)});
  WriteAsLargeInt(static_cast<int64_t>(rounded));
}

KString TIntegralField::ReadAsString() const {
  int64_t value = 0;
  return ReadStored(value) ? IntToStr(value) : KString();
}

// The whole way from text to record: parse as 64 bits, check the range, narrow, store. Text that
// fails at either check leaves the old value in place.
void TIntegralField::WriteAsString(KStringView value) {
  if (value.empty()) {
    Clear();
    return;
  }
  int64_t parsed = 0;
  if (!TryStrToInt64(value, parsed)) InvalidInteger(value);
  WriteAsLargeInt(parsed);
}

Variant TIntegralField::ReadAsVariant() const {
  int64_t value = 0;
  if (!ReadStored(value)) return Variant::Null();
  // The 2-byte and 4-byte kinds fit a 32-bit variant; TLargeintField overrides this method to keep
  // 64 bits.
  return Variant(static_cast<int32_t>(value));
}

KString TIntegralField::ReadDisplayText() const {
  int64_t value = 0;
  if (!ReadStored(value)) return KString();
  if (ReadDisplayFormat().empty()) return IntToStr(value);
  return FormatFloat(ReadDisplayFormat(), static_cast<double>(value));
}

Variant TLargeintField::ReadAsVariant() const {
  int64_t value = 0;
  if (!ReadStored(value)) return Variant::Null();
  return Variant(value);
}

// --- TFloatField

TFloatField::TFloatField() : TNumericField(ftFloat, 0) {}

void TFloatField::WritePrecision(int32_t value) {
  // Keeps the digits within 1..17; 17 significant digits are enough to bring a double back
  // unchanged.
  FPrecision = std::clamp(value, 1, 17);
}

double TFloatField::ReadAsFloat() const {
  double value = 0;
  return GetData(&value) ? value : 0;
}

// NaN and infinities are refused before the limits are compared, since NaN would pass both
// comparisons. The limits are inclusive, and both at 0 mean none.
void TFloatField::WriteAsFloat(double value) {
  if (!std::isfinite(value)) InvalidFloat(FloatToStr(value));
  if ((FMinValue != 0 || FMaxValue != 0) && (value < FMinValue || value > FMaxValue))
    DatabaseErrorFmt(SFieldRangeError,
                     {FloatToStr(value), ReadDisplayName(), FloatToStr(FMinValue), FloatToStr(FMaxValue)});
  SetData(&value);
}

KString TFloatField::ReadAsString() const {
  double value = 0;
  return GetData(&value) ? FloatToStr(value, FormatSettings, FPrecision) : KString();
}

void TFloatField::WriteAsString(KStringView value) {
  if (value.empty()) {
    Clear();
    return;
  }
  double parsed = 0;
  if (!TryTextToFloat(value, parsed)) InvalidFloat(value);
  WriteAsFloat(parsed);
}

// Conversion to whole numbers is left to Variant, so this field follows the same rules as variants
// do. NULL gives 0 by way of ReadAsFloat.
int32_t TFloatField::ReadAsInteger() const {
  return Variant(ReadAsFloat()).ToInt32();
}

int64_t TFloatField::ReadAsLargeInt() const {
  return Variant(ReadAsFloat()).ToInt64();
}

Currency TFloatField::ReadAsCurrency() const {
  return Variant(ReadAsFloat()).ToCurrency();
}

Variant TFloatField::ReadAsVariant() const {
  double value = 0;
  if (!GetData(&value)) return Variant::Null();
  return Variant(value);
}

// The display format applies to shown text alone; ReadAsString ignores it and writes the value
// with FPrecision digits.
KString TFloatField::ReadDisplayText() const {
  double value = 0;
  if (!GetData(&value)) return KString();
  if (ReadDisplayFormat().empty()) return FloatToStr(value, FormatSettings, FPrecision);
  return FormatFloat(ReadDisplayFormat(), value);
}

// --- TWideStringField

TWideStringField::TWideStringField(int32_t size) : TTextField(ftWideString, size) {}

// Changes the data type itself, so it raises while the field's dataset is open.
void TWideStringField::WriteFixedChar(bool value) {
  SetDataType(value ? ftFixedWideChar : ftWideString);
}

// Size counts UTF-16 units without the terminator, hence the extra unit. The result ends at the
// first zero unit, and NULL gives an empty text.
KString TWideStringField::ReadAsString() const {
  // Every page line reads a text field.
  const size_t count = static_cast<size_t>(ReadSize()) + 1;
  TZeroedUnits buffer(count);
  if (!GetData(buffer.Data())) return KString();
  buffer.Data()[count - 1] = u'\0';  // never trust the terminator of a source
  return KString(buffer.Data());
}

// Text longer than Size is cut without an error, unlike the byte fields, which refuse a value that
// is too long.
void TWideStringField::WriteAsString(KStringView value) {
  if (value.empty()) {
    Clear();
    return;
  }
  // With Size 5, "abcd" followed by a surrogate pair has 6 units; the cut at 5 would end on the
  // pair's first half, so 4 units are kept. Text that fits is stored as it is.
  size_t length = std::min(value.size(), static_cast<size_t>(ReadSize()));
  // Never keep half of a surrogate pair at the cut.
  if (length < value.size() && length > 0 && value[length - 1] >= 0xD800 && value[length - 1] <= 0xDBFF)
    --length;
  // Every import writes most of a record's text fields.
  TZeroedUnits buffer(static_cast<size_t>(ReadSize()) + 1);
  // The buffer starts zeroed and has one unit more than Size, so the text is terminated and no old
  // characters remain behind it.
  std::copy_n(value.data(), length, buffer.Data());
  SetData(buffer.Data());
}

}  // namespace kdb
