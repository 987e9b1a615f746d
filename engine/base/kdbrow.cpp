// Row values over a row buffer: the column-naming errors and the modified tracking that every
// row value shares, and the static value that reads and writes its column's slot in place. The
// slot's byte form is the shared slot codec's (kdbslot.h); this file decides which slot a value
// has and keeps that slot inside the buffer.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <typeinfo>

#include "engine/base/kdbcommon_numeric.h"
#include "engine/base/kdberror.h"
#include "engine/base/kdbrow.h"
#include "engine/base/kdbrow_internal.h"
#include "engine/base/kdbslot.h"
#include "engine/base/kdbstring.h"
#include "engine/base/kdbtypefunc.h"

namespace kdb {

namespace {
// Offsets of the block number and the size inside a large object's value field.
constexpr int32_t kBlockNumberField = 0;
constexpr int32_t kBlobSizeField = 4;

// Holds a BLOB stream's loading mark for the life of a scope, so that the value's own fills never
// count as changes, and clears it on every path.
class TLoadingScope {
 public:
  explicit TLoadingScope(TKDBStaticRowValueBlobMemoryStream& Stream)
      : FStream(Stream), FWas(Stream.ReadLoading()) {
    FStream.WriteLoading(true);
  }
  ~TLoadingScope() { FStream.WriteLoading(FWas); }
  TLoadingScope(const TLoadingScope&) = delete;
  TLoadingScope& operator=(const TLoadingScope&) = delete;

 private:
  TKDBStaticRowValueBlobMemoryStream& FStream;
  bool FWas;
};

}  // namespace

// ---- Row value --------------------------------------------------------------------------------

TKDBRowValue::TKDBRowValue(TKDBRowValues& Owner, const TKDBRowColumn& ColumnToUse)
    : TKDBValue(Owner.ReadCharacterSet()),
      FRowValues(Owner),
      FColumn(ColumnToUse),
      FOriginalCollation(ColumnToUse.ReadCollation()) {
  TKDBValue::WriteDataType(ColumnToUse.ReadDataType());
  TKDBValue::WriteSubType(ColumnToUse.ReadSubType());
  TKDBValue::WriteScale(ColumnToUse.ReadScale());
  TKDBValue::WriteCollation(FOriginalCollation);
}

void TKDBRowValue::ClearModifiedMark() {
  // Every value of a row is reset for each row a cursor moves to: a clean one has nothing to do.
  if (FSettingModified || (!FModified && !FLastModified)) return;
  FLastModified = FModified;
  FModified = false;
  FRowValues.NotePending(*this);
}

void TKDBRowValue::WriteModified(bool Value) {
  if (!Value) return ClearModifiedMark();
  if (FSettingModified) return;
  FLastModified = FModified;
  FModified = true;
  FRowValues.NotePending(*this);
  // A row whose columns nothing computes from (a result row) skips the look for each write,
  // and a column nothing computes from skips the call.
  if (!FRowValues.FNoReferencingColumns && FColumn.ReadReferencingColumns() != nullptr) MarkReferencingColumns();
  FRowValues.FModified = true;
}

bool TKDBRowValue::MarksReferencingColumns() const {
  return !FRowValues.FNoReferencingColumns && FColumn.ReadReferencingColumns() != nullptr;
}

void TKDBRowValue::MarkModifiedTwice(bool MarksReferencing) {
  if (FSettingModified) return;
  // Both marks: the second makes LastModified true whatever the first found.
  FModified = true;
  FLastModified = true;
  FRowValues.NotePending(*this);
  if (MarksReferencing) {
    MarkReferencingColumns();
    MarkReferencingColumns();
  }
  FRowValues.FModified = true;
}

void TKDBRowValue::WriteHoldsState(bool Value) {
  FHoldsState = Value;
  if (Value) FRowValues.NotePending(*this);
}

void TKDBRowValue::MarkReferencingColumns() {
  // A computed or generated column over this one has a stale value now.
  const TKDBRowColumns* referencing = FColumn.ReadReferencingColumns();
  if (referencing == nullptr) return;
  TKDBFlagScope settingModified(FSettingModified);
  for (int32_t index = 0; index < referencing->ReadCount(); ++index) {
    int32_t position = referencing->GetColumn(index)->ReadPosition();
    if (position < 0 || position >= FRowValues.ReadCount()) continue;
    if (TKDBRowValue* value = FRowValues.GetValue(position); value != nullptr && value != this)
      value->WriteModified(true);
  }
}

void TKDBRowValue::ResetCollation() {
  WriteCollation(FOriginalCollation);
}

void TKDBRowValue::RaiseTruncationError(const KString& Text, bool IncludeValue) {
  RaiseValueError(u"column", FColumn.ReadName(), TruncationReason(Text, IncludeValue));
}

void TKDBRowValue::RaiseOutOfRangeError(const KString& Text, bool IncludeValue) {
  RaiseValueError(u"column", FColumn.ReadName(), OutOfRangeReason(Text, IncludeValue));
}

void TKDBRowValue::RaiseConversionError(const KString& Text, bool IncludeValue) {
  RaiseValueError(u"column", FColumn.ReadName(), ConversionReason(Text, IncludeValue));
}

void TKDBRowValue::RaiseReadOnlyError() {
  RaiseValueError(u"column", FColumn.ReadName(), u"The assignment target is read-only");
}

void TKDBRowValue::CheckReadOnly() {
  if (FColumn.ReadReadOnly()) RaiseReadOnlyError();
}

void TKDBRowValue::Reset() {
  // Every value of a row is reset for each row bound or copied: most are clean, and a clean
  // value's WriteModified(false) would change nothing.
  if (FModified || FLastModified) WriteModified(false);
  UnloadBlobStream();
}

// ---- BLOB stream of a static value ------------------------------------------------------------

TKDBStaticRowValueBlobMemoryStream::TKDBStaticRowValueBlobMemoryStream(TKDBStaticRowValue& Owner,
                                                                       int32_t CharacterSetToUse)
    : TKDBMemoryStream(CharacterSetToUse), FRowValue(Owner) {}

void TKDBStaticRowValueBlobMemoryStream::StoreSize(int64_t Value) {
  TKDBMemoryStream::StoreSize(Value);
  if (!FLoading) FRowValue.BlobStreamWritten();
}

int32_t TKDBStaticRowValueBlobMemoryStream::Write(const TKDBBytes& Buffer, int32_t Offset, int32_t Count) {
  int32_t written = TKDBMemoryStream::Write(Buffer, Offset, Count);
  if (!FLoading) FRowValue.BlobStreamWritten();
  return written;
}

int32_t TKDBStaticRowValueBlobMemoryStream::Write(const void* Buffer, int32_t Count) {
  int32_t written = TKDBMemoryStream::Write(Buffer, Count);
  if (!FLoading) FRowValue.BlobStreamWritten();
  return written;
}

// ---- Static value: layout ---------------------------------------------------------------------

namespace {
bool IsTextColumn(const TKDBRowColumn& Column) {
  return Column.ReadDataType() == DataTypeCharacter ||
         (Column.ReadDataType() == DataTypeLargeObject && Column.ReadSubType() == SubTypeCLOB);
}
}  // namespace

TKDBStaticRowValue::TKDBStaticRowValue(TKDBRowValues& Owner, const TKDBRowColumn& ColumnToUse)
    : TKDBRowValue(Owner, ColumnToUse),
      FForm(RowSlotForm(ColumnToUse, Owner.ReadCharacterSet())),
      FRowOffset(ColumnToUse.ReadRowOffset()),
      FHasSlot(!ColumnToUse.ReadComputed()),
      FTextColumn(FForm.DataType == DataTypeCharacter ||
                  (FForm.DataType == DataTypeLargeObject && FForm.SubType == SubTypeCLOB)) {
  // The column's attributes are read once, into the form: every row a cursor makes builds a
  // value per column, and each attribute read is a virtual call.
  const int32_t type = FForm.DataType;
  if (type == DataTypeCharacter || type == DataTypeBytes || type == DataTypeLargeObject)
    FBlobStream = std::make_unique<TKDBStaticRowValueBlobMemoryStream>(*this, Owner.ReadCharacterSet());
}

TKDBStaticRowValue::~TKDBStaticRowValue() = default;

// The layout follows the column, never the value's own attributes: a value whose type was
// changed by a caller still cannot write past its slot.
bool TKDBStaticRowValue::HasSlot() const {
  return FHasSlot;
}

bool TKDBStaticRowValue::IsVaryingColumn() const {
  int32_t type = FForm.DataType;
  return (type == DataTypeCharacter || type == DataTypeBytes) && FForm.SubType == SubTypeVarying;
}

bool TKDBStaticRowValue::IsFixedColumn() const {
  int32_t type = FForm.DataType;
  int32_t subType = FForm.SubType;
  return (type == DataTypeCharacter || type == DataTypeBytes) &&
         (subType == SubTypeFixed || subType == SubTypeGUID);
}

bool TKDBStaticRowValue::IsStreamType() const {
  return FBlobStream != nullptr;
}

int32_t TKDBStaticRowValue::CharWidth() const {
  if (!FTextColumn) return 1;
  return std::max(CharacterSetCharSize(ReadCharacterSet()), 1);
}

TKDBSlotForm RowSlotForm(const TKDBRowColumn& Column, int32_t CharacterSet) {
  TKDBSlotForm form;
  form.DataType = Column.ReadDataType();
  form.SubType = Column.ReadSubType();
  form.Length = Column.ReadLength();
  form.CharWidth = IsTextColumn(Column) ? std::max(CharacterSetCharSize(CharacterSet), 1) : 1;
  form.SlotSize = 1 + (form.DataType == DataTypeLargeObject ? BlobSlotFieldSize : Column.ReadSize());
  return form;
}

// Every read and write of the value comes here: FForm is taken as it is, its unit width made
// from the owner's character set as CharWidth makes it. Inline, its errors kept out of line:
// each field read of every row passes here, and the view it builds then folds away.
inline TKDBSlot TKDBStaticRowValue::Slot() const {
  TKDBMemoryStream* buffer = ReadRowValues().ReadBufferStream();
  if (buffer == nullptr) RaiseUnbound();
  // A buffer shorter than its layout is a binding mistake, not damaged data.
  int64_t offset = FRowOffset;
  if (offset < RowHeaderSize || FForm.SlotSize < 1 || offset + FForm.SlotSize > buffer->ReadSize())
    RaiseOutsideBuffer();
  return TKDBSlot(buffer->ReadMemory() + offset, FForm, *this);
}

namespace {
// The number FieldOffset bytes into the value field of the slot at Slot, which the caller
// checked to hold it.
template <typename T>
inline T LoadField(const uint8_t* Slot, int32_t FieldOffset = 0) {
  T value;
  std::memcpy(&value, Slot + 1 + FieldOffset, sizeof(T));
  return value;
}

// Bytes that lie within a slot's field of FieldBytes, or -1.
inline int32_t WithinField(int64_t Bytes, int32_t FieldBytes) {
  return Bytes <= FieldBytes ? static_cast<int32_t>(Bytes) : -1;
}
}  // namespace

// Inline: the text read in one look asks it as well (used in this file alone).
inline int32_t TKDBStaticRowValue::StoredUnitBytes(const uint8_t* Stored) const {
  const int32_t field = FForm.SlotSize - 1;
  if (FForm.IsFixed()) return WithinField(static_cast<int64_t>(std::max(FForm.Length, 0)) * FForm.CharWidth, field);
  if (!FForm.IsVarying()) return -1;
  // The count and its units; a count past the column's length is damage the checked path
  // reports.
  if (field < TKDBSlot::CountSize) return -1;
  uint16_t count = 0;
  std::memcpy(&count, Stored + 1, sizeof(count));
  if (count > FForm.Length) return -1;
  return WithinField(TKDBSlot::CountSize + static_cast<int64_t>(count) * FForm.CharWidth, field);
}

// Inline: a row copy asks it for every field it copies (used in this file alone).
inline int32_t TKDBStaticRowValue::StoredFieldBytes(const uint8_t* Stored) const {
  // The sizes the checked path reads and writes, each within the slot's field.
  const int32_t field = FForm.SlotSize - 1;
  if (const int32_t number = GetFixedNumberSize(FForm.DataType); number > 0) return WithinField(number, field);
  switch (FForm.DataType) {
    case DataTypeCharacter:
    case DataTypeBytes:
      return StoredUnitBytes(Stored);
    case DataTypeBoolean:
      return WithinField(1, field);
    default:
      return -1;
  }
}

void TKDBStaticRowValue::RaiseUnbound() const {
  throw EInvalidOperation(u"A row value was used before its row was bound to a buffer");
}

void TKDBStaticRowValue::RaiseOutsideBuffer() const {
  throw ERangeError(
      FormatText(u"The slot of the column %s lies outside its row buffer", {ReadColumn().ReadName()}));
}

void TKDBStaticRowValue::RaiseSlotCorrupt(TKDBSlotDamage Damage) const {
  KString detail = Damage == sdBeyondLength ? u"The stored value is longer than the column"
                                            : u"The stored value does not fit the column's slot";
  throw EKDBException(601,
                      FormatText(u"The %s %s is corrupt (%s)", {u"column", ReadColumn().ReadName(), detail}));
}

template <typename T>
T TKDBStaticRowValue::ReadField() const {
  return ReadFieldAt<T>(0);
}

template <typename T>
void TKDBStaticRowValue::WriteField(T Value) {
  if (!HasSlot()) return;
  WriteFieldAt<T>(0, Value);
  WriteModified(true);
}

template <typename T>
T TKDBStaticRowValue::ReadFieldAt(int32_t FieldOffset) const {
  if (!HasSlot()) return T{};
  // Read where it lies when slot and field pass the checks; anything they refuse takes the
  // slot's checked read, which raises as it always did.
  const uint8_t* bytes = SlotBytes();
  if (bytes != nullptr && FieldOffset >= 0 &&
      1 + static_cast<int64_t>(FieldOffset) + static_cast<int64_t>(sizeof(T)) <= FForm.SlotSize) {
    return LoadField<T>(bytes, FieldOffset);
  }
  return Slot().ReadNumber<T>(FieldOffset);
}

template <typename T>
void TKDBStaticRowValue::WriteFieldAt(int32_t FieldOffset, T Value) {
  if (HasSlot()) Slot().WriteNumber<T>(Value, FieldOffset);
}

const uint8_t* TKDBStaticRowValue::StoredData(int32_t& ByteCount) {
  ByteCount = 0;
  if (!HasSlot()) return nullptr;
  int32_t width = CharWidth();
  if (IsFixedColumn() || IsVaryingColumn()) {
    int32_t units = 0;
    const uint8_t* data = Slot().ReadUnits(units);
    ByteCount = units * width;
    return data;
  }
  if (FForm.DataType == DataTypeLargeObject) {
    TKDBMemoryStream* stream = ReadBlobStream();
    ByteCount = static_cast<int32_t>(stream->ReadSize()) / width * width;
    return ByteCount > 0 ? stream->ReadMemory() : nullptr;
  }
  return nullptr;
}

int32_t TKDBStaticRowValue::LargeObjectByteSize() {
  if (FBlobStreamLoaded) return static_cast<int32_t>(FBlobStream->ReadSize());
  return std::max(ReadFieldAt<int32_t>(kBlobSizeField), 0);
}

// ---- Static value: BLOB stream ----------------------------------------------------------------

TKDBMemoryStream* TKDBStaticRowValue::ReadBlobStream() {
  if (!FBlobStream) return nullptr;
  LoadBlobStream();
  return FBlobStream.get();
}

TKDBMemoryStream* TKDBStaticRowValue::GetRawBlobStream() {
  return ReadBlobStream();
}

int32_t TKDBStaticRowValue::ReadBlobBlockNumber() {
  if (FForm.DataType != DataTypeLargeObject) return 0;
  return ReadFieldAt<int32_t>(kBlockNumberField);
}

void TKDBStaticRowValue::WriteBlobBlockNumber(int32_t Value) {
  if (FForm.DataType == DataTypeLargeObject) WriteFieldAt<int32_t>(kBlockNumberField, Value);
}

int32_t TKDBStaticRowValue::ReadBlobSize() {
  if (FForm.DataType != DataTypeLargeObject) return 0;
  return ReadFieldAt<int32_t>(kBlobSizeField);
}

void TKDBStaticRowValue::WriteBlobSize(int32_t Value) {
  if (FForm.DataType == DataTypeLargeObject) WriteFieldAt<int32_t>(kBlobSizeField, Value);
}

void TKDBStaticRowValue::FillBlobStream(const void* Data, int32_t ByteCount) {
  TLoadingScope loading(*FBlobStream);
  FBlobStream->WriteSize(0);
  FBlobStream->WritePosition(0);
  if (ByteCount > 0) FBlobStream->Write(Data, ByteCount);
  FBlobStream->WritePosition(0);
  FBlobStreamLoaded = true;
  WriteHoldsState(true);
}

void TKDBStaticRowValue::LoadBlobStream() {
  if (!FBlobStream || FBlobStreamLoaded) return;
  TLoadingScope loading(*FBlobStream);
  FBlobStream->WriteSize(0);
  try {
    if (HasSlot() && !ReadNull()) {
      if (FForm.DataType == DataTypeLargeObject) {
        int32_t blockNumber = ReadFieldAt<int32_t>(kBlockNumberField);
        int32_t size = ReadFieldAt<int32_t>(kBlobSizeField);
        if (blockNumber > 0) {
          if (size < 0)
            ReadRowValues().RaiseDamagedBlob(
                FormatText(u"Invalid BLOB size %s in the column %s", {IntToKStr(size), ReadColumn().ReadName()}));
          // The reader sizes the stream from what the BLOB file really holds: the slot's size is
          // never taken as an amount of memory, so a damaged one cannot ask for gigabytes.
          if (size > 0)
            ReadRowValues().ReadBlobStream(blockNumber, *FBlobStream, ReadColumn().ReadBlobCompression() > 0);
        }
      } else {
        int32_t byteCount = 0;
        const uint8_t* data = StoredData(byteCount);
        if (byteCount > 0) {
          FBlobStream->WritePosition(0);
          FBlobStream->Write(data, byteCount);
        }
      }
    }
  } catch (...) {
    FBlobStream->WriteSize(0);
    throw;
  }
  FBlobStreamLoaded = true;
  WriteHoldsState(true);
  FBlobStream->WritePosition(0);
}

void TKDBStaticRowValue::SaveBlobStream(int32_t RowVersion) {
  if (FForm.DataType != DataTypeLargeObject || !FBlobStreamLoaded || !ReadModified()) return;
  int32_t blockNumber = ReadFieldAt<int32_t>(kBlockNumberField);
  int32_t size = 0;
  ReadRowValues().WriteBlobStream(RowVersion, blockNumber, size, ReadColumn().ReadBlobCompression(),
                                  *FBlobStream);
  WriteFieldAt<int32_t>(kBlockNumberField, blockNumber);
  WriteFieldAt<int32_t>(kBlobSizeField, size);
}

void TKDBStaticRowValue::UnloadBlobStream() {
  // A column without an id has nowhere its data could be reloaded from: its stream stays.
  if (!FBlobStream || !FBlobStreamLoaded || ReadModified() || ReadColumn().ReadID() <= 0) return;
  TLoadingScope loading(*FBlobStream);
  FBlobStreamLoaded = false;
  WriteHoldsState(false);
  FBlobStream->WriteSize(0);
}

void TKDBStaticRowValue::Reset() {
  // Every value is reset for each row bound or copied, and most have nothing to undo: neither
  // a modified mark to clear nor a stream to drop.
  // The inherited Reset's steps, reached without its virtual calls (the class is final).
  ClearModifiedMark();
  if (FBlobStreamLoaded) UnloadBlobStream();
}

void TKDBStaticRowValue::FillBlobStreamFrom(TKDBStream& Stream, int32_t Count) {
  if (!FBlobStream) return;
  TLoadingScope loading(*FBlobStream);
  FBlobStream->WriteSize(0);
  FBlobStream->WritePosition(0);
  if (Count > 0 && FBlobStream->CopyFrom(Stream, Count) != Count) {
    FBlobStream->WriteSize(0);
    throw EKDBStreamError(u"A BLOB in a row stream is cut short");
  }
  FBlobStream->WritePosition(0);
  FBlobStreamLoaded = true;
  WriteHoldsState(true);
}

void TKDBStaticRowValue::DropSlotCopy() {
  if (!FBlobStreamLoaded || FForm.DataType == DataTypeLargeObject) return;
  TLoadingScope loading(*FBlobStream);
  FBlobStreamLoaded = false;
  WriteHoldsState(false);
  FBlobStream->WriteSize(0);
}

void TKDBStaticRowValue::BlobStreamWritten() {
  if (!HasSlot()) return;
  Slot().WriteNull(false);
  // The stream of a character or bytes value is a copy of its slot: the slot follows it.
  if (FForm.DataType != DataTypeLargeObject)
    StoreBytes(FBlobStream->ReadMemory(), static_cast<int32_t>(FBlobStream->ReadSize()), false, nullptr);
  WriteModified(true);
}

// ---- Static value: getters --------------------------------------------------------------------

bool TKDBStaticRowValue::ReadNull() {
  if (!HasSlot()) return true;
  // Asked of every field read: the not-null byte is read where it lies; a slot the checks
  // refuse takes Slot, which raises.
  if (const uint8_t* bytes = SlotBytes()) return bytes[0] == 0;
  return Slot().ReadNull();
}

int32_t TKDBStaticRowValue::ReadSize() {
  if (FForm.DataType == DataTypeLargeObject) return HasSlot() ? LargeObjectByteSize() : 0;
  return ReadColumn().ReadSize();
}

int32_t TKDBStaticRowValue::ReadLength() {
  if (!HasSlot()) return 0;
  if (IsFixedColumn() || IsVaryingColumn()) return Slot().ReadUnitCount();
  if (FForm.DataType == DataTypeLargeObject) {
    int32_t bytes = LargeObjectByteSize();
    int32_t width = CharWidth();
    return (bytes + width - 1) / width;
  }
  return 0;
}

void TKDBStaticRowValue::GetRawString(KString& Value) {
  Value.clear();
  if (!FTextColumn) return;
  int32_t byteCount = 0;
  const uint8_t* data = StoredData(byteCount);
  if (data == nullptr) return;
  if (ReadCharacterSet() == CharacterSetUnicode) {
    const size_t units = static_cast<size_t>(byteCount / 2);
    // Slots sit at any byte offset. Units that happen to lie aligned are taken in one copy;
    // the others are copied over a zero-filled string, never read in place.
    if (reinterpret_cast<uintptr_t>(data) % alignof(char16_t) == 0) {
      Value.assign(reinterpret_cast<const char16_t*>(data), units);
    } else {
      Value.resize(units);
      std::memcpy(Value.data(), data, units * sizeof(char16_t));
    }
  } else {
    Value =
        CodePageToUnicode(std::string_view(reinterpret_cast<const char*>(data), byteCount), ReadCodePage());
  }
}

void TKDBStaticRowValue::GetRawAnsiString(std::string& Value) {
  Value.clear();
  if (!FTextColumn) return;
  if (ReadCharacterSet() == CharacterSetUnicode) {
    KString units;
    GetRawString(units);
    Value = UnicodeToCodePage(units, ReadCodePage());
    return;
  }
  int32_t byteCount = 0;
  const uint8_t* data = StoredData(byteCount);
  if (data != nullptr) Value.assign(reinterpret_cast<const char*>(data), static_cast<size_t>(byteCount));
}

void TKDBStaticRowValue::GetRawUnicodeString(KString& Value) {
  GetRawString(Value);
}

const char* TKDBStaticRowValue::GetRawAnsiBuffer(int32_t& Length) {
  Length = 0;
  if (!FTextColumn || ReadCharacterSet() != CharacterSetAnsi) return nullptr;
  return reinterpret_cast<const char*>(StoredData(Length));
}

const char16_t* TKDBStaticRowValue::GetRawUnicodeBuffer(int32_t& Length) {
  Length = 0;
  if (!FTextColumn || ReadCharacterSet() != CharacterSetUnicode) return nullptr;
  // Slots sit at any byte offset: the units are copied out, never read in place.
  GetRawString(FUnicodeScratch);
  Length = static_cast<int32_t>(FUnicodeScratch.size());
  return Length > 0 ? FUnicodeScratch.data() : nullptr;
}

void TKDBStaticRowValue::GetRawBytes(TKDBBytes& Bytes) {
  int32_t size = 0;
  const uint8_t* data = GetRawBytesBuffer(size);
  if (data == nullptr)
    Bytes.clear();
  else
    Bytes.assign(data, data + size);
}

const uint8_t* TKDBStaticRowValue::GetRawBytesBuffer(int32_t& Size) {
  return StoredData(Size);
}

bool TKDBStaticRowValue::GetRawBoolean() {
  return ReadField<uint8_t>() != 0;
}

int16_t TKDBStaticRowValue::GetRawSmallInt() {
  return ReadField<int16_t>();
}

int32_t TKDBStaticRowValue::GetRawInteger() {
  return ReadField<int32_t>();
}

int64_t TKDBStaticRowValue::GetRawLargeInt() {
  return ReadField<int64_t>();
}

Currency TKDBStaticRowValue::GetRawCurrency() {
  return Currency{ReadField<int64_t>()};
}

double TKDBStaticRowValue::GetRawDouble() {
  return ReadField<double>();
}

bool TKDBStaticRowValue::ReadCheckedSlotInteger(int64_t& Number, bool& Null) const {
  const TKDBSlot slot = Slot();
  Null = slot.ReadNull();
  if (Null) return true;
  const int32_t type = FForm.DataType;
  Number = type == DataTypeSmallInt  ? slot.ReadNumber<int16_t>()
           : type == DataTypeInteger ? slot.ReadNumber<int32_t>()
                                     : slot.ReadNumber<int64_t>();
  return true;
}

bool TKDBStaticRowValue::StoreSlotNumber(TKDBValue& From) {
  const int32_t type = FForm.DataType;
  const int32_t numberBytes = GetFixedNumberSize(type);
  // The base Assign switches on this value's type and writes the raw setter's width, which is
  // the column's only while the two types agree.
  if (numberBytes == 0 || ReadDataType() != type || From.ReadDataType() != type || !HasSlot() ||
      numberBytes >= FForm.SlotSize || From.ReadNull())
    return false;
  uint8_t* toBytes = SlotBytes();
  if (toBytes == nullptr) return false;
  // The not-null byte is written only over a NULL, as WriteNull(false) would; the data then as
  // the raw setter writes it (through the value's own getter, as the copy reads it).
  const bool wasNull = toBytes[0] == 0;
  if (wasNull) toBytes[0] = 1;
  if (type == DataTypeSmallInt) {
    const int16_t number = From.GetRawSmallInt();
    std::memcpy(toBytes + 1, &number, sizeof(number));
  } else if (type == DataTypeFloat) {
    const double number = From.GetRawDouble();
    std::memcpy(toBytes + 1, &number, sizeof(number));
  } else if (numberBytes == 4) {
    const int32_t number = From.GetRawInteger();
    std::memcpy(toBytes + 1, &number, sizeof(number));
  } else {
    const int64_t number = From.GetRawLargeInt();
    std::memcpy(toBytes + 1, &number, sizeof(number));
  }
  // SetRawNull's mark (over a NULL) and the setter's: a number has no stream copy to drop.
  if (wasNull && FBlobStreamLoaded) DropSlotCopy();
  if (wasNull)
    MarkModifiedTwice();
  else
    WriteModified(true);
  return true;
}

bool TKDBStaticRowValue::ReadSlotText(int32_t CharacterSet, const uint8_t*& Data, int32_t& ByteCount,
                                      bool& Null) const {
  if (!FTextColumn || FForm.DataType != DataTypeCharacter || ReadDataType() != DataTypeCharacter ||
      ReadCharacterSet() != CharacterSet || !HasSlot() || !(IsFixedColumn() || IsVaryingColumn()))
    return false;
  // Read where it lies when the slot passes the checks ReadUnits makes (each key built from a
  // row, each probe prepared from one, each row a LIKE scan tests asks): StoredUnitBytes is the
  // row copy's judgement of them. Anything refused takes Slot's checked reads, out of line,
  // which raise as they always did. No units: no data, as ReadUnits answers.
  if (const uint8_t* bytes = SlotBytes(); bytes != nullptr && FForm.CharWidth >= 1) {
    const int32_t start = FForm.IsVarying() ? TKDBSlot::CountSize : 0;
    if (const int32_t field = StoredUnitBytes(bytes); field >= start) {
      Null = bytes[0] == 0;
      if (Null) return true;
      // A single-byte unit, as an ANSI owner's is, needs no division.
      const int32_t units = FForm.CharWidth == 1 ? field - start : (field - start) / FForm.CharWidth;
      Data = units == 0 ? nullptr : bytes + 1 + start;
      ByteCount = units * CharWidth();
      return true;
    }
  }
  ReadSlotTextChecked(Data, ByteCount, Null);
  return true;
}

bool TKDBStaticRowValue::ReadSlotAnsi(const char*& Data, int32_t& Length, bool& Null) const {
  const uint8_t* bytes = nullptr;
  if (!ReadSlotText(CharacterSetAnsi, bytes, Length, Null)) return false;
  if (!Null) Data = reinterpret_cast<const char*>(bytes);
  return true;
}

void TKDBStaticRowValue::ReadSlotTextChecked(const uint8_t*& Data, int32_t& ByteCount, bool& Null) const {
  const TKDBSlot slot = Slot();
  Null = slot.ReadNull();
  if (Null) return;
  int32_t units = 0;
  Data = slot.ReadUnits(units);
  ByteCount = units * CharWidth();
}

void TKDBStaticRowValue::Save(TKDBMemoryStream& Stream) {
  const int32_t type = ReadDataType();
  const bool number = type == DataTypeSmallInt || type == DataTypeInteger || type == DataTypeBigInt ||
                      type == DataTypeFloat || type == DataTypeDecimal || type == DataTypeDate ||
                      type == DataTypeTime || type == DataTypeTimeStamp ||
                      type == DataTypeYearMonthInterval || type == DataTypeDayTimeInterval;
  // A value whose type a caller changed away from its column's reads through its conversions.
  if (!number || !HasSlot() || type != FForm.DataType) {
    TKDBValue::Save(Stream);
    return;
  }
  const TKDBSlot slot = Slot();
  const bool null = slot.ReadNull();
  Stream.WriteBoolean(null);
  if (null) return;
  switch (type) {
    case DataTypeSmallInt:
      Stream.WriteSmallInt(slot.ReadNumber<int16_t>());
      break;
    case DataTypeInteger:
    case DataTypeDate:
    case DataTypeTime:
    case DataTypeYearMonthInterval:
      Stream.WriteInteger(slot.ReadNumber<int32_t>());
      break;
    case DataTypeFloat:
      Stream.WriteDouble(slot.ReadNumber<double>());
      break;
    case DataTypeDecimal:
      Stream.WriteCurrency(Currency{slot.ReadNumber<int64_t>()});
      break;
    default:
      Stream.WriteLargeInt(slot.ReadNumber<int64_t>());
      break;
  }
}

// ---- Static value: setters --------------------------------------------------------------------

void TKDBStaticRowValue::SetRawNull(bool Value) {
  if (!HasSlot()) return;
  Slot().WriteNull(Value);
  // Every field set comes through here first: the stream test is made before the call.
  if (FBlobStreamLoaded) DropSlotCopy();
  WriteModified(true);
}

void TKDBStaticRowValue::StoreLargeObject(const void* Data, int32_t ByteCount) {
  FillBlobStream(Data, ByteCount);
  WriteFieldAt<int32_t>(kBlobSizeField, ByteCount);
}

void TKDBStaticRowValue::StoreText(KStringView Units, std::string_view AnsiBytes, bool Ansi) {
  int32_t type = FForm.DataType;
  if (!HasSlot() || (type != DataTypeCharacter && type != DataTypeLargeObject)) return;
  // Text is stored in the row's own form: UTF-16 units, or bytes in the value's code page.
  bool unicode = ReadCharacterSet() == CharacterSetUnicode;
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
  const uint8_t* data = unicode ? reinterpret_cast<const uint8_t*>(Units.data())
                                : reinterpret_cast<const uint8_t*>(AnsiBytes.data());
  int32_t count = static_cast<int32_t>(unicode ? Units.size() : AnsiBytes.size());

  if (type == DataTypeLargeObject) {
    StoreLargeObject(data, count * width);
  } else if (IsFixedColumn()) {
    Slot().WriteUnits(data, count, spBlank);
  } else {
    if (ReadRowValues().ReadRaiseTruncationErrors()) {
      int32_t significant = unicode ? LengthWithoutTrailingBlanks(Units.data(), count)
                                    : LengthWithoutTrailingBlanks(AnsiBytes.data(), count);
      if (significant > ReadColumn().ReadLength())
        RaiseTruncationError(unicode ? KString(Units) : CodePageToUnicode(AnsiBytes, ReadCodePage()), true);
    }
    // Blanks beyond the length, and with truncation errors off anything beyond it, are dropped.
    StoreBytes(data, count * width, false, nullptr);
  }
  DropSlotCopy();
  WriteModified(true);
}

void TKDBStaticRowValue::StoreBytes(const uint8_t* Data, int32_t Count, bool CheckTruncation,
                                    const TKDBBytes* ForMessage) {
  int32_t count = Count / CharWidth();
  if (IsFixedColumn()) {
    Slot().WriteUnits(Data, count, spZero);
    return;
  }
  if (!IsVaryingColumn()) return;
  if (CheckTruncation && ReadRowValues().ReadRaiseTruncationErrors() && count > ReadColumn().ReadLength())
    RaiseTruncationError(ForMessage != nullptr ? BinaryToSQLText(*ForMessage) : KString(),
                         ForMessage != nullptr);
  Slot().WriteUnits(Data, count, spZero);
}

void TKDBStaticRowValue::SetRawString(KStringView Value) {
  StoreText(Value, std::string_view(), false);
}

void TKDBStaticRowValue::SetRawAnsiString(std::string_view Value) {
  StoreText(KStringView(), Value, true);
}

void TKDBStaticRowValue::SetRawUnicodeString(KStringView Value) {
  StoreText(Value, std::string_view(), false);
}

void TKDBStaticRowValue::SetRawBytes(const TKDBBytes& Value) {
  if (!HasSlot() || !IsStreamType()) return;
  int32_t count = static_cast<int32_t>(Value.size());
  if (FForm.DataType == DataTypeLargeObject) {
    StoreLargeObject(Value.data(), count);
  } else {
    StoreBytes(Value.data(), count, true, &Value);
    DropSlotCopy();
  }
  WriteModified(true);
}

void TKDBStaticRowValue::SetRawBlobStream(TKDBStream* Stream, int32_t Size) {
  if (!HasSlot() || !IsStreamType() || Stream == FBlobStream.get()) return;
  if (FForm.DataType != DataTypeLargeObject) {
    TKDBMemoryStream data(-1);
    data.WriteSize(Size);
    if (Stream != nullptr) data.LoadFromStream(*Stream, Size);
    SetRawBytes(TKDBBytes(data.ReadMemory(), data.ReadMemory() + data.ReadSize()));
    return;
  }
  {
    TLoadingScope loading(*FBlobStream);
    FBlobStream->WriteSize(Size);
    if (Stream != nullptr) FBlobStream->LoadFromStream(*Stream, Size);
    FBlobStream->WritePosition(0);
    FBlobStreamLoaded = true;
    WriteHoldsState(true);
  }
  WriteFieldAt<int32_t>(kBlobSizeField, static_cast<int32_t>(FBlobStream->ReadSize()));
  WriteModified(true);
}

void TKDBStaticRowValue::SetRawBoolean(bool Value) {
  WriteField<uint8_t>(Value ? 1 : 0);
}

void TKDBStaticRowValue::SetRawSmallInt(int16_t Value) {
  WriteField(Value);
}

void TKDBStaticRowValue::SetRawInteger(int32_t Value) {
  WriteField(Value);
}

void TKDBStaticRowValue::LoadRaw(const void* Buffer, bool VCLFormat) {
  if (Buffer != nullptr && LoadUnicodeInPlace(static_cast<const uint8_t*>(Buffer))) return;
  TKDBValue::LoadRaw(Buffer, VCLFormat);
}

bool TKDBStaticRowValue::LoadUnicodeInPlace(const uint8_t* Units) {
  // The inherited load goes by the value's own type and character set, the slot by the column's.
  if (!HasSlot() || ReadDataType() != DataTypeCharacter || ReadCharacterSet() != CharacterSetUnicode ||
      FForm.DataType != DataTypeCharacter || !FForm.IsVarying() || FForm.CharWidth != 2)
    return false;
  uint8_t* bytes = SlotBytes();
  if (bytes == nullptr) return false;
  TKDBSlot slot(bytes, FForm, *this);
  // A text within the capacity is within the column's length: no truncation to raise or make.
  const int32_t capacity = slot.ReadCapacity();
  int32_t count = 0;
  while (count <= capacity) {
    char16_t unit;
    std::memcpy(&unit, Units + static_cast<size_t>(count) * 2, sizeof(unit));
    if (unit == 0) break;
    ++count;
  }
  if (count > capacity) return false;
  const bool wasNull = slot.ReadNull();
  slot.WriteNull(false);
  slot.WriteVaryingUnits(Units, count);
  if (FBlobStreamLoaded) DropSlotCopy();
  // The inherited load marks once for the text, and once before it for a NULL it makes not null.
  if (wasNull) {
    MarkModifiedTwice();
  } else {
    WriteModified(true);
  }
  return true;
}

void TKDBStaticRowValue::SetRawLargeInt(int64_t Value) {
  WriteField(Value);
}

void TKDBStaticRowValue::SetRawCurrency(Currency Value) {
  WriteField(Value.Value);
}

void TKDBStaticRowValue::SetRawDouble(double Value) {
  WriteField(Value);
}

void TKDBStaticRowValue::Assign(TKDBValue& FromValue) {
  if (!HasSlot()) return;
  if (!AssignWithoutConversion(*this, FromValue, FromValue.DataHolder())) TKDBValue::Assign(FromValue);
  WriteModified(true);
}

namespace {
// Types whose stored form AssignWithoutConversion copies: everything but large objects, whose
// data lives in their streams and the table's BLOB file.
bool CopiesStoredForm(int32_t DataType) {
  switch (DataType) {
    case DataTypeCharacter:
    case DataTypeBytes:
    case DataTypeBoolean:
    case DataTypeSmallInt:
    case DataTypeInteger:
    case DataTypeDate:
    case DataTypeTime:
    case DataTypeYearMonthInterval:
    case DataTypeBigInt:
    case DataTypeTimeStamp:
    case DataTypeDayTimeInterval:
    case DataTypeFloat:
    case DataTypeDecimal:
      return true;
    default:
      return false;
  }
}
}  // namespace

bool TKDBStaticRowValue::AssignWithoutConversion(const TKDBValue& Target, TKDBValue& FromValue,
                                                 TKDBValue& FromHolder) {
  // Only another static value, exactly, holds its data in a slot; the exact type is one compare,
  // where a cast would search the class tree on every row.
  if (&FromHolder == this || typeid(FromHolder) != typeid(TKDBStaticRowValue)) return false;
  auto& from = static_cast<TKDBStaticRowValue&>(FromHolder);
  return CopiesSlotOf(Target, FromValue, from) && CopySlotFrom(Target, from);
}

bool TKDBStaticRowValue::CopiesSlotOf(const TKDBValue& Target, const TKDBValue& FromValue,
                                      const TKDBStaticRowValue& From) const {
  const int32_t type = FForm.DataType;
  // The converting path goes by the attributes of the target and the source it was handed, and
  // reads and writes the slots by their columns: all of them must agree. ANSI text would pass
  // through Unicode and back, which need not give the same bytes.
  return HasSlot() && From.HasSlot() && CopiesStoredForm(type) && Target.ReadDataType() == type &&
         FromValue.ReadDataType() == type && From.FForm.DataType == type && From.FForm.SubType == FForm.SubType &&
         From.FForm.Length == FForm.Length && From.FForm.SlotSize == FForm.SlotSize &&
         From.ReadCharacterSet() == ReadCharacterSet() &&
         (!FTextColumn || ReadCharacterSet() == CharacterSetUnicode);
}

bool TKDBStaticRowValue::ReadsAsCopyOf(const TKDBStaticRowValue& Other) const {
  const TKDBSlotForm& form = Other.FForm;
  return HasSlot() && Other.HasSlot() && CopiesStoredForm(FForm.DataType) && FRowOffset == Other.FRowOffset &&
         FForm.DataType == form.DataType && FForm.SubType == form.SubType && FForm.Length == form.Length &&
         FForm.CharWidth == form.CharWidth && FForm.SlotSize == form.SlotSize && FTextColumn == Other.FTextColumn &&
         ReadCharacterSet() == Other.ReadCharacterSet() && ReadDataType() == Other.ReadDataType() &&
         ReadSubType() == Other.ReadSubType() &&
         ReadScale() == Other.ReadScale() && ReadCollation() == Other.ReadCollation() &&
         ReadColumn().ReadName() == Other.ReadColumn().ReadName();
}

TKDBStaticRowValue::TSlotCopyPlan TKDBStaticRowValue::PlanSlotCopy(const TKDBStaticRowValue& From) const {
  TSlotCopyPlan plan;
  plan.MarksReferencing = MarksReferencingColumns();
  if (From.FForm.CharWidth != FForm.CharWidth) return plan;
  // A number's width is its type's (StoredFieldBytes answers the same): known without the look
  // at the field.
  const int32_t numberBytes = GetFixedNumberSize(FForm.DataType);
  if (numberBytes > 0)
    plan.NumberBytes = numberBytes < FForm.SlotSize ? numberBytes : -1;
  else if (FForm.DataType != DataTypeDecimal)
    plan.NumberBytes = 0;
  return plan;
}

bool TKDBStaticRowValue::CopyStoredSlot(const TKDBStaticRowValue& From, const TSlotCopyPlan& Plan,
                                        bool Mark) {
  // Both slots in their buffers and a field whose stored bytes are its value: those bytes are
  // copied as they lie. The same bytes are one slot of one buffer, left to the converting path.
  const uint8_t* fromBytes = From.SlotBytes();
  uint8_t* toBytes = SlotBytes();
  if (Plan.NumberBytes < 0 || fromBytes == nullptr || toBytes == nullptr || fromBytes == toBytes) return false;
  // A Null source clears the target's data: the converting path does that.
  if (fromBytes[0] == 0) return false;
  const int32_t numberBytes = Plan.NumberBytes;
  const int32_t fieldBytes = numberBytes > 0 ? numberBytes : StoredFieldBytes(fromBytes);
  if (fieldBytes < 0) return false;
  // The not-null byte is written only over a Null, as WriteNull(false) would.
  const bool wasNull = toBytes[0] == 0;
  if (wasNull) toBytes[0] = 1;
  const int32_t type = FForm.DataType;
  switch (numberBytes) {
    case 2:
      std::memcpy(toBytes + 1, fromBytes + 1, 2);
      break;
    case 4:
      std::memcpy(toBytes + 1, fromBytes + 1, 4);
      break;
    case 8:
      std::memcpy(toBytes + 1, fromBytes + 1, 8);
      break;
    default:
      if (type == DataTypeBoolean)
        toBytes[1] = fromBytes[1] != 0 ? 1 : 0;
      else if (fieldBytes > 0)
        std::memcpy(toBytes + 1, fromBytes + 1, static_cast<size_t>(fieldBytes));
      break;
  }
  // A character or bytes value's stream is a copy of its slot, stale now. Only a loaded one
  // is dropped (DropSlotCopy's own test, asked before the call).
  if ((wasNull || type == DataTypeCharacter || type == DataTypeBytes) && FBlobStreamLoaded) DropSlotCopy();
  if (!Mark) return true;
  if (wasNull)
    MarkModifiedTwice(Plan.MarksReferencing);
  else
    WriteModified(true);
  return true;
}

bool TKDBStaticRowValue::SharesSlotWith(const TKDBStaticRowValue& Other) const {
  return HasSlot() && Other.HasSlot() && FRowOffset == Other.FRowOffset &&
         FForm.SlotSize == Other.FForm.SlotSize;
}

bool TKDBStaticRowValue::TidyCopiedSlot(uint8_t* Row, int64_t Size, const TSlotCopyPlan& Plan) {
  uint8_t* bytes = const_cast<uint8_t*>(SlotBytesIn(Row, Size));
  if (Plan.NumberBytes < 0 || bytes == nullptr) return false;
  // A stored slot may hold more than its value: a NULL keeps the data it had, and a shorter
  // text leaves the longer one's units behind its own. Neither comes into a cleared slot.
  const int32_t field = FForm.SlotSize - 1;
  int32_t kept = 0;
  if (bytes[0] != 0) {
    kept = Plan.NumberBytes > 0 ? Plan.NumberBytes : StoredFieldBytes(bytes);
    if (kept < 0) return false;
    bytes[0] = 1;
    if (FForm.DataType == DataTypeBoolean && kept > 0) bytes[1] = bytes[1] != 0 ? 1 : 0;
  }
  if (kept < field) std::memset(bytes + 1 + kept, 0, static_cast<size_t>(field - kept));
  return true;
}

bool TKDBStaticRowValue::ClearSlotIn(uint8_t* Row, int64_t Size) const {
  uint8_t* bytes = const_cast<uint8_t*>(SlotBytesIn(Row, Size));
  if (bytes == nullptr) return false;
  std::memset(bytes, 0, static_cast<size_t>(FForm.SlotSize));
  return true;
}

bool TKDBStaticRowValue::CopySlotFrom(const TKDBValue& Target, const TKDBStaticRowValue& From) {
  const int32_t type = FForm.DataType;
  // One slot in two rows bound to the same buffer: nothing to copy, left to the general path.
  if (&From == this ||
      (From.FRowOffset == FRowOffset && From.ReadRowValues().ReadBufferStream() == ReadRowValues().ReadBufferStream()))
    return false;
  if (CopyStoredSlot(From, PlanSlotCopy(From))) return true;
  // Anything else (a slot outside its buffer, a damaged count, a decimal to round) takes the
  // checked path below, which raises or converts.
  const TKDBSlot source = From.Slot();
  // A Null source clears the target's data: the converting path does that.
  if (source.ReadNull()) return false;
  TKDBSlot slot = Slot();
  // The raw setters mark a Null value twice, for not null and then the data: the marks are
  // made below, once the data is in (nothing between reads them).
  const bool wasNull = slot.ReadNull();
  if (wasNull) {
    slot.WriteNull(false);
    DropSlotCopy();
  }
  switch (type) {
    case DataTypeCharacter:
    case DataTypeBytes: {
      int32_t units = 0;
      const uint8_t* data = source.ReadUnits(units);
      slot.WriteUnits(data, units, FTextColumn && IsFixedColumn() ? spBlank : spZero);
      DropSlotCopy();
      break;
    }
    case DataTypeBoolean:
      slot.WriteNumber<uint8_t>(source.ReadNumber<uint8_t>() != 0 ? 1 : 0);
      break;
    case DataTypeSmallInt:
      slot.WriteNumber(source.ReadNumber<int16_t>());
      break;
    case DataTypeInteger:
    case DataTypeDate:
    case DataTypeTime:
    case DataTypeYearMonthInterval:
      slot.WriteNumber(source.ReadNumber<int32_t>());
      break;
    case DataTypeFloat:
      slot.WriteNumber(source.ReadNumber<double>());
      break;
    case DataTypeDecimal:
      slot.WriteNumber(RoundCurrency(Target.ReadScale(), Currency{source.ReadNumber<int64_t>()}).Value);
      break;
    default:
      slot.WriteNumber(source.ReadNumber<int64_t>());
      break;
  }
  if (wasNull)
    MarkModifiedTwice();
  else
    WriteModified(true);
  return true;
}

}  // namespace kdb
