// The contained value: a typed value that keeps its data in a memory stream of its own, and the
// reference value that forwards to another value. The storage rules of text and bytes (defined
// lengths, padding of fixed values, truncation errors) live here.
#include <algorithm>
#include <cstring>

#include "engine/base/kdbstring.h"
#include "engine/base/kdbstring_literal.h"
#include "engine/base/kdbtypefunc.h"
#include "engine/base/kdbvalue.h"

namespace kdb {

namespace {
// The Integer count in front of varying characters and bytes.
constexpr int32_t kContainedCountSize = 4;
}  // namespace

// Without a defined length, StoreText and SetRawBytes take varying data of whatever length, even
// when FLength is set.
TKDBContainedValue::TKDBContainedValue(int32_t CharacterSetToUse)
    : TKDBContainedValue(CharacterSetToUse, false) {}

// The stream made here serves the value for its whole life. The methods below dereference
// FRawStream without a null test, so it must not be released or reset to null.
TKDBContainedValue::TKDBContainedValue(int32_t CharacterSetToUse, bool UseDefinedLength)
    : TKDBValue(CharacterSetToUse),
      FUseDefinedLength(UseDefinedLength),
      FRawStream(std::make_unique<TKDBMemoryStream>(CharacterSetToUse)) {}

TKDBContainedValue::~TKDBContainedValue() = default;

// ---- Layout helpers ---------------------------------------------------------------------------

bool TKDBContainedValue::IsVarying() const {
  // Other subtypes of character and bytes are neither varying nor fixed, so code that asks one
  // question must not take the answer no as a yes to the other.
  int32_t type = ReadDataType();
  return (type == DataTypeCharacter || type == DataTypeBytes) && ReadSubType() == SubTypeVarying;
}

// A GUID has no count in front and takes its length from FLength, so it shares the path of fixed
// data.
bool TKDBContainedValue::IsFixedWidth() const {
  int32_t type = ReadDataType();
  return (type == DataTypeCharacter || type == DataTypeBytes) &&
         (ReadSubType() == SubTypeFixed || ReadSubType() == SubTypeGUID);
}

// The result is at least 1 because VaryingCount, StoredChars and ReadLength divide by it. Data
// that is not text counts in bytes.
int32_t TKDBContainedValue::CharWidth() const {
  if (!IsTextType()) return 1;
  return std::max(CharacterSetCharSize(ReadCharacterSet()), 1);
}

// The count is in characters, not bytes. With a width of 2 and a stream of 14 bytes at most (14 -
// 4) / 2 = 5 characters fit, so a stored count of 9 is read as 5 and a negative one as 0. A stream
// too short for the count itself reads as empty.
int32_t TKDBContainedValue::VaryingCount() {
  int32_t size = static_cast<int32_t>(FRawStream->ReadSize());
  if (size < kContainedCountSize) return 0;
  int32_t count = 0;
  std::memcpy(&count, FRawStream->ReadMemory(), sizeof(count));
  // A count that does not fit the stream can only come from a damaged stream; never read past it.
  return std::clamp(count, 0, (size - kContainedCountSize) / CharWidth());
}

// The result points into the stream's own memory and is not a copy, so it must be used before the
// stream is resized or written. Empty data gives a null pointer with a ByteCount of 0, as do types
// that are neither characters, bytes nor large objects.
const uint8_t* TKDBContainedValue::StoredChars(int32_t& ByteCount) {
  ByteCount = 0;
  int32_t size = static_cast<int32_t>(FRawStream->ReadSize());
  const uint8_t* memory = FRawStream->ReadMemory();
  int32_t width = CharWidth();
  switch (ReadDataType()) {
    case DataTypeCharacter:
    case DataTypeBytes:
      if (IsVarying()) {
        ByteCount = VaryingCount() * width;
        return ByteCount > 0 ? memory + kContainedCountSize : nullptr;
      }
      // Dividing and multiplying by the width drops a broken last character. With FLength 5, width
      // 2 and a stream of 7 bytes, min(10, 7) = 7 becomes 6 bytes, three whole characters.
      ByteCount = std::min(FLength * width, size) / width * width;
      return ByteCount > 0 ? memory : nullptr;
    case DataTypeLargeObject:
      ByteCount = size / width * width;
      return ByteCount > 0 ? memory : nullptr;
    default:
      return nullptr;
  }
}

template <typename T>
T TKDBContainedValue::ReadNative() {
  // A stream too short for T leaves this zero in place, so a value whose storage was emptied reads
  // as 0 and not as leftover bytes. The copy also avoids reading T from an address that may not be
  // aligned for it.
  T value{};
  if (FRawStream->ReadSize() >= static_cast<int64_t>(sizeof(T)))
    std::memcpy(&value, FRawStream->ReadMemory(), sizeof(T));
  return value;
}

template <typename T>
void TKDBContainedValue::WriteNative(T Value) {
  // The stream is a plain memory stream (made so at construction): over data already as wide as
  // the native form, the bytes are replaced where they lie and the position left after them, as
  // the write from position 0 leaves them, without the stream's virtual calls.
  TKDBMemoryStream& stream = *FRawStream;
  if (stream.TKDBMemoryStream::FetchSize() >= static_cast<int64_t>(sizeof(T))) {
    std::memcpy(stream.ReadMemory(), &Value, sizeof(T));
    stream.TKDBMemoryStream::StorePosition(static_cast<int64_t>(sizeof(T)));
    return;
  }
  // Only a stream still shorter than T comes here, where the ordinary write has to make room.
  stream.WritePosition(0);
  stream.Write(&Value, static_cast<int32_t>(sizeof(T)));
}

// NewSize is in bytes and NewLength in characters. The type, subtype and character set must
// already be the new ones, because the choice between the three layouts below reads them from the
// value.
void TKDBContainedValue::ResizeForAttributes(int32_t NewLength, int32_t NewSize, bool Reset) {
  // With the stream emptied, StoredChars finds nothing below, so no data of the old layout is
  // carried into the new one.
  if (Reset) FRawStream->WriteSize(0);
  if (!IsVarying() && !IsFixedWidth()) {
    // Types without a length hold 0 in FLength, so that a length left from an earlier character
    // type cannot come back later.
    FLength = ReadDataType() == DataTypeLargeObject ? NewLength : 0;
    if (FRawStream->ReadSize() != NewSize) FRawStream->WriteSize(NewSize);
    return;
  }
  if (IsFixedWidth()) {
    // Fixed data keeps its leading part, padded or cut to the new length.
    TKDBBytes kept;
    int32_t byteCount = 0;
    // This has to run before FLength changes, since StoredChars measures fixed data by the old
    // length. The bytes are copied out because the stream is emptied next.
    const uint8_t* data = StoredChars(byteCount);
    if (data != nullptr) kept.assign(data, data + byteCount);
    FLength = NewLength;
    // Going through size 0 makes the whole area new space. Resizing directly would leave old bytes
    // behind the kept part, which byte data does not pad over.
    FRawStream->WriteSize(0);
    FRawStream->WriteSize(NewSize);
    int32_t width = CharWidth();
    // Growing a fixed text from length 3 to 5 keeps 3 characters and pads 2; shrinking it from 5
    // to 3 keeps the first 3 and pads none.
    int32_t keep = std::min(static_cast<int32_t>(kept.size()), NewLength * width);
    if (keep > 0) std::memcpy(FRawStream->ReadMemory(), kept.data(), static_cast<size_t>(keep));
    // Characters are padded with blanks, bytes keep the zeros of the new space.
    if (ReadDataType() == DataTypeCharacter) PadFixedText(keep / width);
    return;
  }
  // Varying data is never cut by a new length: the stream keeps at least what it holds.
  FLength = NewLength;
  // Six characters of width 2 use 6 * 2 + 4 = 16 bytes, so a NewSize of 10 still leaves the stream
  // at 16 and the text whole.
  int32_t used = VaryingCount() * CharWidth() + kContainedCountSize;
  int32_t size = std::max(NewSize, used);
  if (FRawStream->ReadSize() != size) FRawStream->WriteSize(size);
}

void TKDBContainedValue::PadFixedText(int32_t KeptChars) {
  // KeptChars is a character count, turned into a byte position here. FLength must already hold
  // the final length, as it ends the loop; when KeptChars reaches it, nothing is written.
  FRawStream->WritePosition(static_cast<int64_t>(KeptChars) * CharWidth());
  bool unicode = ReadCharacterSet() == CharacterSetUnicode;
  for (int32_t pad = KeptChars; pad < FLength; ++pad) {
    if (unicode)
      FRawStream->WriteChar(u' ');
    else
      FRawStream->WriteByte(' ');
  }
}

// ---- Attributes -------------------------------------------------------------------------------

void TKDBContainedValue::WriteDataType(int32_t Value) {
  // Setting the type it already has must not reach the reset at the end, which would wipe the
  // stored data.
  if (Value == ReadDataType()) return;
  int32_t type = ReadDataType(), subType = ReadSubType(), length = FLength, scale = ReadScale();
  int32_t collation = ReadCollation();
  int32_t size = static_cast<int32_t>(FRawStream->ReadSize());
  // The working copies start as the current attributes and are adjusted together, so that the
  // value takes on a consistent set and not the requested type beside attributes of the old one.
  ApplyDataType(ReadCharacterSet(), Value, type, subType, length, size, scale, collation);
  // The base setters come before the layout questions and ResizeForAttributes, which read the
  // attributes back from the value.
  TKDBValue::WriteDataType(type);
  TKDBValue::WriteSubType(subType);
  TKDBValue::WriteScale(scale);
  TKDBValue::WriteCollation(collation);
  if (IsVarying() || IsFixedWidth()) {
    // The length decides the size of character and byte storage.
    ApplyLength(ReadCharacterSet(), type, subType, length, length, size, false);
  }
  // Data of another type means nothing in this one: the storage starts from zeros.
  ResizeForAttributes(length, size, true);
}

void TKDBContainedValue::WriteSubType(int32_t Value) {
  if (Value == ReadSubType()) return;
  int32_t subType = ReadSubType(), length = FLength, scale = ReadScale(), collation = ReadCollation();
  int32_t size = static_cast<int32_t>(FRawStream->ReadSize());
  // The old layout has to be noted before the new subtype is written, because IsVarying answers
  // for the current subtype only.
  bool wasVarying = IsVarying();
  ApplySubType(ReadCharacterSet(), ReadDataType(), Value, subType, length, size, scale, collation);
  // When ApplySubType leaves the subtype as it was, the request has no effect and the data stays
  // untouched.
  if (subType == ReadSubType()) return;
  TKDBValue::WriteSubType(subType);
  if (collation != ReadCollation()) TKDBValue::WriteCollation(collation);
  if (IsVarying() || IsFixedWidth()) {
    ApplyLength(ReadCharacterSet(), ReadDataType(), subType, length, length, size, false);
    // Varying and fixed storage differ in layout (with or without a count).
    ResizeForAttributes(length, size, wasVarying != IsVarying());
  }
}

// Only the attribute changes here: the stored number is neither rescaled nor rounded.
void TKDBContainedValue::WriteScale(int32_t Value) {
  if (Value == ReadScale()) return;
  int32_t scale = ReadScale();
  ApplyScale(ReadDataType(), ReadSubType(), Value, scale);
  TKDBValue::WriteScale(scale);
}

void TKDBContainedValue::WriteCollation(int32_t Value) {
  int32_t collation = ReadCollation();
  // ApplyCollation works on the local copy, so what reaches the base setter is its outcome and not
  // necessarily the requested collation.
  if (Value != collation) ApplyCollation(ReadDataType(), ReadSubType(), Value, collation);
  TKDBValue::WriteCollation(collation);
}

// This is the size of the whole stream in bytes, including the count in front of varying data.
int32_t TKDBContainedValue::ReadSize() {
  return static_cast<int32_t>(FRawStream->ReadSize());
}

// Neither FLength nor a stored count is adjusted to the new size. The readers cope because
// StoredChars and VaryingCount limit themselves to what the stream holds.
void TKDBContainedValue::WriteSize(int32_t Value) {
  FRawStream->WriteSize(Value);
}

// For varying data this is the current count and not the defined length: with FLength 10 and the
// text ABC stored, it returns 3. Large objects derive their length from the stream size, and only
// fixed data reports FLength itself.
int32_t TKDBContainedValue::ReadLength() {
  if (IsFixedWidth()) return FLength;
  if (IsVarying()) return VaryingCount();
  if (ReadDataType() == DataTypeLargeObject) return ReadSize() / CharWidth();
  return 0;
}

void TKDBContainedValue::WriteLength(int32_t Value) {
  int32_t length = FLength;
  int32_t size = static_cast<int32_t>(FRawStream->ReadSize());
  ApplyLength(ReadCharacterSet(), ReadDataType(), ReadSubType(), Value, length, size, false);
  if (IsVarying() || IsFixedWidth() || ReadDataType() == DataTypeLargeObject) {
    // Reset is false, so existing data survives: fixed data is cut or padded, and varying data is
    // kept whole even if it is longer than the new length.
    ResizeForAttributes(length, size, false);
  } else {
    FLength = 0;
  }
}

// ---- Raw getters ------------------------------------------------------------------------------

void TKDBContainedValue::GetRawString(KString& Value) {
  // Clearing first makes the early returns give an empty string, both for types without text and
  // for empty text.
  Value.clear();
  if (!IsTextType()) return;
  int32_t byteCount = 0;
  const uint8_t* data = StoredChars(byteCount);
  if (data == nullptr) return;
  if (ReadCharacterSet() == CharacterSetUnicode) {
    Value.resize(static_cast<size_t>(byteCount / 2));
    // Only whole UTF-16 units are copied, matching the size given to Value just before.
    std::memcpy(Value.data(), data, static_cast<size_t>(byteCount / 2 * 2));
  } else {
    Value =
        CodePageToUnicode(std::string_view(reinterpret_cast<const char*>(data), byteCount), ReadCodePage());
  }
}

// Text in a code page is handed over byte for byte. Unicode text is first read as units and then
// converted, so characters the code page lacks may not survive.
void TKDBContainedValue::GetRawAnsiString(std::string& Value) {
  Value.clear();
  if (!IsTextType()) return;
  if (ReadCharacterSet() == CharacterSetUnicode) {
    KString units;
    GetRawString(units);
    Value = UnicodeToCodePage(units, ReadCodePage());
    return;
  }
  int32_t byteCount = 0;
  const uint8_t* data = StoredChars(byteCount);
  if (data != nullptr) Value.assign(reinterpret_cast<const char*>(data), static_cast<size_t>(byteCount));
}

void TKDBContainedValue::GetRawUnicodeString(KString& Value) {
  GetRawString(Value);
}

// The pointer leads into the stream, without a terminating zero being promised; Length is what
// bounds it. A later write to the value can make it invalid.
const char* TKDBContainedValue::GetRawAnsiBuffer(int32_t& Length) {
  Length = 0;
  if (!IsTextType() || ReadCharacterSet() != CharacterSetAnsi) return nullptr;
  return reinterpret_cast<const char*>(StoredChars(Length));
}

const char16_t* TKDBContainedValue::GetRawUnicodeBuffer(int32_t& Length) {
  Length = 0;
  if (!IsTextType() || ReadCharacterSet() != CharacterSetUnicode) return nullptr;
  // The units are copied into FUnicodeScratch, so the pointer stays good until the next call
  // refills it and does not follow later changes of the stream.
  GetRawString(FUnicodeScratch);
  Length = static_cast<int32_t>(FUnicodeScratch.size());
  return Length > 0 ? FUnicodeScratch.data() : nullptr;
}

void TKDBContainedValue::GetRawBytes(TKDBBytes& Bytes) {
  int32_t size = 0;
  const uint8_t* data = GetRawBytesBuffer(size);
  if (data == nullptr)
    Bytes.clear();
  else
    Bytes.assign(data, data + size);
}

// Numbers, dates and other native types yield null and size 0 here, since StoredChars serves only
// characters, bytes and large objects.
const uint8_t* TKDBContainedValue::GetRawBytesBuffer(int32_t& Size) {
  return StoredChars(Size);
}

bool TKDBContainedValue::GetRawBoolean() {
  return ReadNative<uint8_t>() != 0;
}

int16_t TKDBContainedValue::GetRawSmallInt() {
  return ReadNative<int16_t>();
}

int32_t TKDBContainedValue::GetRawInteger() {
  return ReadNative<int32_t>();
}

// Number is left untouched for a null, so callers must test Null first. The three integer types
// skip the conversion; other types go through ReadAsLargeInt and can raise its errors.
void TKDBContainedValue::ReadIntegerOrNull(int64_t& Number, bool& Null) {
  Null = FNull;
  if (Null) return;
  switch (ReadDataType()) {
    case DataTypeSmallInt:
      Number = ReadNative<int16_t>();
      return;
    case DataTypeInteger:
      Number = ReadNative<int32_t>();
      return;
    case DataTypeBigInt:
      Number = ReadNative<int64_t>();
      return;
    default:
      Number = ReadAsLargeInt();
  }
}

int64_t TKDBContainedValue::GetRawLargeInt() {
  return ReadNative<int64_t>();
}

// A currency is stored as its scaled 64-bit integer, so no precision is lost on the way through
// the stream.
Currency TKDBContainedValue::GetRawCurrency() {
  return Currency{ReadNative<int64_t>()};
}

double TKDBContainedValue::GetRawDouble() {
  return ReadNative<double>();
}

// ---- Raw setters ------------------------------------------------------------------------------

void TKDBContainedValue::WriteVaryingData(const void* Data, int32_t Count, int32_t ByteCount) {
  // The count goes first and decides what is read back. Nothing here cuts the stream: after ABCDEF
  // is replaced by XY the count is 2, and whatever lies behind XY is ignored.
  FRawStream->WritePosition(0);
  FRawStream->WriteInteger(Count);
  if (ByteCount > 0) FRawStream->Write(Data, ByteCount);
}

// Ansi tells which of the two views holds the input; the setters pass the other one empty. Types
// that hold neither text nor a large object ignore the call.
void TKDBContainedValue::StoreText(KStringView Units, std::string_view AnsiBytes, bool Ansi) {
  if (!IsTextType() && ReadDataType() != DataTypeLargeObject) return;
  // Text is stored in the stream's own form: UTF-16 units, or bytes in the value's code page.
  bool unicode = ReadCharacterSet() == CharacterSetUnicode;
  // The views are redirected to these strings after a conversion, so the strings must live until
  // the last write below.
  KString unitsHeld;
  std::string bytesHeld;
  if (unicode && Ansi) {
    unitsHeld = CodePageToUnicode(AnsiBytes, ReadCodePage());
    Units = unitsHeld;
  } else if (!unicode && !Ansi) {
    bytesHeld = UnicodeToCodePage(Units, ReadCodePage());
    AnsiBytes = bytesHeld;
  }
  int32_t width = unicode ? 2 : 1;
  const void* data =
      unicode ? static_cast<const void*>(Units.data()) : static_cast<const void*>(AnsiBytes.data());
  int32_t count = static_cast<int32_t>(unicode ? Units.size() : AnsiBytes.size());

  if (ReadDataType() == DataTypeLargeObject) {
    // Emptying the stream removes the tail of a longer earlier content, which would otherwise
    // count as data, since a large object takes its length from the stream size.
    FRawStream->WriteSize(0);
    FRawStream->WritePosition(0);
    FRawStream->Write(data, count * width);
    return;
  }
  if (IsFixedWidth()) {
    // With FLength 3, ABCDE is stored as ABC, and A is stored as A with two blanks. This path does
    // not consult FRaiseTruncationErrors.
    int32_t keep = std::min(count, FLength);
    FRawStream->WritePosition(0);
    if (keep > 0) FRawStream->Write(data, keep * width);
    PadFixedText(keep);
    return;
  }
  // A defined length of 0 means no limit. With FLength 3, a text of ABC and two blanks has 3
  // significant characters, so it raises nothing and is stored with count 3. ABCD has 4: it raises
  // when truncation errors are on and is stored as ABC when they are off.
  if (FUseDefinedLength && FLength != 0) {
    int32_t significant = unicode ? LengthWithoutTrailingBlanks(Units.data(), count)
                                  : LengthWithoutTrailingBlanks(AnsiBytes.data(), count);
    if (significant > FLength && FRaiseTruncationErrors)
      RaiseTruncationError(unicode || !Ansi ? KString(Units) : CodePageToUnicode(AnsiBytes, ReadCodePage()),
                           true);
    // Trailing blanks beyond the length, and with truncation errors off anything beyond it, go.
    count = std::min(count, FLength);
  }
  WriteVaryingData(data, count, count * width);
}

void TKDBContainedValue::SetRawString(KStringView Value) {
  StoreText(Value, std::string_view(), false);
}

void TKDBContainedValue::SetRawAnsiString(std::string_view Value) {
  StoreText(KStringView(), Value, true);
}

void TKDBContainedValue::SetRawUnicodeString(KStringView Value) {
  StoreText(Value, std::string_view(), false);
}

void TKDBContainedValue::SetRawBytes(const TKDBBytes& Value) {
  int32_t byteCount = static_cast<int32_t>(Value.size());
  int32_t type = ReadDataType();
  if (type == DataTypeLargeObject) {
    // The size is set to exactly the new data, so nothing of a longer earlier content remains. The
    // position ends at 0 to let the next reader start at the beginning.
    FRawStream->WriteSize(byteCount);
    FRawStream->WritePosition(0);
    if (byteCount > 0) FRawStream->Write(Value.data(), byteCount);
    FRawStream->WritePosition(0);
    return;
  }
  if (type != DataTypeCharacter && type != DataTypeBytes) return;
  if (IsFixedWidth()) {
    FRawStream->WritePosition(0);
    // The target size is passed in bytes, so the defined length in characters is multiplied by the
    // width.
    FRawStream->WriteFixedBytes(Value, FLength * CharWidth());
    return;
  }
  // The count is in whole characters: 5 bytes at width 2 give a count of 2, and readers do not see
  // the odd byte.
  int32_t count = byteCount / CharWidth();
  if (FUseDefinedLength && FRaiseTruncationErrors && FLength != 0 && count > FLength)
    RaiseTruncationError(BinaryToSQLText(Value), true);
  WriteVaryingData(Value.data(), count, byteCount);
}

void TKDBContainedValue::SetRawBlobStream(TKDBStream* Stream, int32_t Size) {
  // The stream gets its full size before loading. With a null Stream, setting the size is all that
  // happens to the contents.
  FRawStream->WriteSize(Size);
  if (Stream != nullptr) FRawStream->LoadFromStream(*Stream, Size);
  FRawStream->WritePosition(0);
}

void TKDBContainedValue::SetRawBoolean(bool Value) {
  WriteNative<uint8_t>(Value ? 1 : 0);
}

void TKDBContainedValue::SetRawSmallInt(int16_t Value) {
  WriteNative(Value);
}

void TKDBContainedValue::SetRawInteger(int32_t Value) {
  WriteNative(Value);
}

void TKDBContainedValue::SetRawLargeInt(int64_t Value) {
  WriteNative(Value);
}

void TKDBContainedValue::SetRawCurrency(Currency Value) {
  WriteNative(Value.Value);
}

void TKDBContainedValue::SetRawDouble(double Value) {
  WriteNative(Value);
}

int64_t TKDBContainedValue::ReadMemorySize() {
  // The base part is subtracted because the inherited method already counts it. The stream adds
  // its capacity and not its size, as that is the memory it really holds.
  return TKDBValue::ReadMemorySize() + static_cast<int64_t>(sizeof(TKDBContainedValue) - sizeof(TKDBValue)) +
         FRawStream->ReadCapacity();
}

// A result of false means nothing was changed and the caller has to take the converting way. The
// stored bytes may be copied as they are only because every attribute that gives them meaning is
// compared first.
bool TKDBContainedValue::CopyStoredForm(const TKDBContainedValue& From) {
  // A null source goes the converting way, which clears the data to its zero form.
  if (&From == this || From.FNull || From.ReadDataType() != ReadDataType() || From.ReadSubType() != ReadSubType() ||
      From.FLength != FLength || From.ReadScale() != ReadScale() || From.ReadCharacterSet() != ReadCharacterSet() ||
      From.ReadCodePage() != ReadCodePage() ||
      From.FUseDefinedLength != FUseDefinedLength || From.ReadDataType() == DataTypeLargeObject)
    return false;
  const int64_t size = From.FRawStream->ReadSize();
  if (FRawStream->ReadSize() != size) FRawStream->WriteSize(size);
  // The memory pointer is fetched after the resize, which may have moved it. For varying data the
  // copy includes the count.
  if (size > 0) std::memcpy(FRawStream->ReadMemory(), From.FRawStream->ReadMemory(), static_cast<size_t>(size));
  FNull = false;
  return true;
}

// ---- Reference value --------------------------------------------------------------------------

TKDBValue& TKDBReferenceValue::Target() {
  // The target is asked for on every call and not remembered, so a reference that moves to another
  // value is followed at once.
  TKDBValue* target = GetReferencedValue();
  if (target == nullptr) throw EInvalidOperation(u"A reference value has no value to refer to");
  return *target;
}

void TKDBReferenceValue::Assign(TKDBValue& FromValue) {
  // The source is reached first, as the converting copy reads it first.
  TKDBValue& fromHolder = FromValue.DataHolder();
  // The target's own data holder gets the first try at taking the value as it is. Only when it
  // declines does the converting copy run.
  if (!Target().DataHolder().AssignWithoutConversion(*this, FromValue, fromHolder)) TKDBValue::Assign(FromValue);
}

}  // namespace kdb
