// Index key values bound to page bytes, key value lists and the key cursor of one index page.
// A key slot has the byte form of a row slot: both go through the shared slot codec, so a key
// built from a row holds the row's bytes. Every read of a stored count or offset is checked
// against the slot and the page: a page that does not hold what its counts claim is reported
// corrupt (601), never read past.
#include "engine/storage/kdbstorage_indexkey.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <typeinfo>

#include "engine/base/kdbcommon_numeric.h"
#include "engine/base/kdbenv.h"
#include "engine/base/kdberror.h"
#include "engine/base/kdbrow.h"
#include "engine/base/kdbstring_collation.h"
#include "engine/catalog/kdbconfig_index.h"
#include "engine/storage/kdbstorage_indexpage.h"
#include "engine/storage/kdbstorage_internal.h"
#include "platform/rtl/codepage.h"

namespace kdb {

namespace {

using storage_internal::LoadLittleEndian;
using storage_internal::StoreLittleEndian;

TKDBIndexColumn* KeyColumn(TKDBIndex* Index, int32_t Position) {
  if (Index == nullptr || Position < 0 || Position >= Index->ReadIndexColumns()->ReadCount()) return nullptr;
  return Index->ReadIndexColumns()->GetIndexColumn(Position);
}

int32_t KeyColumnCount(TKDBIndex* Index) {
  if (Index == nullptr) return 0;
  if (Index->ReadIndexType() == IndexTypeText) return 1;
  return Index->ReadIndexColumns()->ReadCount();
}

int32_t KeyColumnCollation(TKDBIndex* Index, int32_t Position) {
  TKDBIndexColumn* column = KeyColumn(Index, Position);
  return column == nullptr ? 0 : column->ReadCollation();
}

bool KeyColumnDescending(TKDBIndex* Index, int32_t Position) {
  TKDBIndexColumn* column = KeyColumn(Index, Position);
  return column != nullptr && column->ReadDescending();
}

}  // namespace

// ---- Key value bound to the page --------------------------------------------------------------

TKDBIndexKeyValue::TKDBIndexKeyValue(TKDBIndexKey* Owner, int32_t BindPosition, int32_t BindOffset)
    : TKDBValue(Owner->ReadCharacterSet()),
      FIndexKey(Owner),
      FKeyPosition(BindPosition),
      FKeyOffset(BindOffset) {
  TKDBIndex* index = Owner->ReadOwnerIndex();
  TKDBIndexColumn* keyColumn = KeyColumn(index, BindPosition);
  FColumn = keyColumn == nullptr ? nullptr : keyColumn->FindSourceColumn();
  if (index != nullptr && index->ReadIndexType() == IndexTypeText) {
    WriteDataType(DataTypeCharacter);
    WriteSubType(SubTypeVarying);
    FColumnLength = index->ReadTextWordLength();
    FColumnSize = FColumnLength + 2;
    FSlotSize = index->ReadKeySize();
  } else if (FColumn != nullptr) {
    WriteDataType(FColumn->ReadDataType());
    WriteSubType(FColumn->ReadSubType());
    WriteScale(FColumn->ReadScale());
    FColumnLength = FColumn->ReadLength();
    FColumnSize = FColumn->ReadSize();
    FSlotSize = FColumn->ReadIndexSize();
  }
  WriteCollation(keyColumn == nullptr ? 0 : keyColumn->ReadCollation());
}

TKDBSlotForm TKDBIndexKeyValue::Form() const {
  TKDBSlotForm form;
  form.DataType = ReadDataType();
  form.SubType = ReadSubType();
  form.Length = FColumnLength;
  form.CharWidth = CharWidth();
  form.SlotSize = FSlotSize;
  return form;
}

TKDBSlot TKDBIndexKeyValue::SlotAt(int32_t EntryOffset, const TKDBSlotForm& SlotForm) const {
  return TKDBSlot(FIndexKey->PageBytes(EntryOffset + FKeyOffset, FSlotSize), SlotForm, *this);
}

TKDBSlot TKDBIndexKeyValue::Slot() const {
  return SlotAt(FIndexKey->FPageOffset, Form());
}

void TKDBIndexKeyValue::RaiseSlotCorrupt(TKDBSlotDamage Damage) const {
  FIndexKey->Page().RaiseCorrupt(Damage == sdBeyondLength ? u"Index key value is longer than its column"
                                                          : u"Index key value exceeds its slot");
}

bool TKDBIndexKeyValue::IsCharOrBytes() const {
  return ReadDataType() == DataTypeCharacter || ReadDataType() == DataTypeBytes;
}

int32_t TKDBIndexKeyValue::CharWidth() const {
  return ReadDataType() == DataTypeCharacter && ReadCharacterSet() == CharacterSetUnicode ? 2 : 1;
}

bool TKDBIndexKeyValue::ReadNull() {
  return Slot().ReadNull();
}

void TKDBIndexKeyValue::SetRawNull(bool Value) {
  Slot().WriteNull(Value);
}

int32_t TKDBIndexKeyValue::ReadLength() {
  if (!IsCharOrBytes()) return 0;
  return Slot().ReadUnitCount();
}

const uint8_t* TKDBIndexKeyValue::StoredData(int32_t& UnitCount) {
  UnitCount = 0;
  if (!IsCharOrBytes()) return nullptr;
  return Slot().ReadUnits(UnitCount);
}

void TKDBIndexKeyValue::StoreText(KStringView Units, std::string_view AnsiBytes, bool Ansi) {
  if (ReadDataType() != DataTypeCharacter) return;
  if (ReadCharacterSet() == CharacterSetUnicode) {
    KString held;
    if (Ansi) {
      held = CodePageToUnicode(AnsiBytes, ReadCodePage());
      Units = held;
    }
    Slot().WriteUnits(Units.data(), static_cast<int32_t>(Units.size()), spBlank);
    return;
  }
  std::string held;
  if (!Ansi) {
    held = UnicodeToCodePage(Units, ReadCodePage());
    AnsiBytes = held;
  }
  Slot().WriteUnits(AnsiBytes.data(), static_cast<int32_t>(AnsiBytes.size()), spBlank);
}

namespace {

// Code pages in which printable ASCII stands for itself, one byte a character.
bool AsciiCodePage(int32_t CodePage) {
  if (CodePage == CP_ACP) CodePage = GetAnsiCodePage();
  return (CodePage >= 1250 && CodePage <= 1258) || CodePage == CP_UTF8;
}

}  // namespace

void TKDBIndexKeyValue::Assign(TKDBValue& FromValue) {
  if (ReadDataType() == DataTypeCharacter && ReadCharacterSet() == CharacterSetAnsi &&
      FromValue.ReadDataType() == DataTypeCharacter && FromValue.ReadCharacterSet() == CharacterSetAnsi &&
      FromValue.ReadCodePage() == ReadCodePage() && AsciiCodePage(ReadCodePage())) {
    int32_t length = 0;
    const char* bytes = nullptr;
    bool null = false;
    // A row's text is read from its slot in one look (the exact class: ReadSlotAnsi is not
    // virtual); any other value through its virtual reads.
    if (typeid(FromValue) != typeid(TKDBStaticRowValue) ||
        !static_cast<TKDBStaticRowValue&>(FromValue).ReadSlotAnsi(bytes, length, null)) {
      null = FromValue.ReadNull();
      if (!null) bytes = FromValue.GetRawAnsiBuffer(length);
    }
    if (!null && bytes != nullptr && std::all_of(bytes, bytes + length, [](char Byte) { return Byte >= 0x20 && Byte < 0x7f; })) {
      // One view of the slot for the flag and the units: the bytes WriteNull and StoreText leave.
      TKDBSlot slot = Slot();
      slot.WriteNull(false);
      slot.WriteUnits(bytes, length, spBlank);
      return;
    }
  }
  if (FromValue.ReadDataType() == ReadDataType() && AssignNumber(FromValue)) return;
  TKDBValue::Assign(FromValue);
}

template <typename T>
void TKDBIndexKeyValue::StoreNumber(T Value) {
  // A slot with room for the flag and the number takes both in place, the bytes the slot codec
  // writes; a smaller one goes through the codec, which reports it.
  if (FSlotSize >= 1 + static_cast<int32_t>(sizeof(T))) {
    uint8_t* slot = FIndexKey->PageBytes(FIndexKey->FPageOffset + FKeyOffset, FSlotSize);
    slot[0] = 1;
    std::memcpy(slot + 1, &Value, sizeof(T));
    return;
  }
  TKDBSlot slot = Slot();
  slot.WriteNull(false);
  slot.WriteNumber<T>(Value);
}

void TKDBIndexKeyValue::StoreRawBoolean(bool Value) {
  StoreNumber<uint8_t>(Value ? 1 : 0);
}
void TKDBIndexKeyValue::StoreRawSmallInt(int16_t Value) {
  StoreNumber(Value);
}
void TKDBIndexKeyValue::StoreRawInteger(int32_t Value) {
  StoreNumber(Value);
}
void TKDBIndexKeyValue::StoreRawLargeInt(int64_t Value) {
  StoreNumber(Value);
}
void TKDBIndexKeyValue::StoreRawDouble(double Value) {
  StoreNumber(Value);
}

// Inline: AssignKey's direct path takes it for every key.
inline bool TKDBIndexKeyValue::AssignRowInteger(const TKDBStaticRowValue& FromValue) {
  // The row's integer is read from its slot in one look, not through the value's virtual reads.
  int64_t number = 0;
  bool null = false;
  if (!FromValue.ReadSlotInteger(number, null) || null) return false;
  // The caller matched the data types, and the row's slot holds its own column's type.
  switch (ReadDataType()) {
    case DataTypeSmallInt:
      StoreNumber(static_cast<int16_t>(number));
      return true;
    case DataTypeInteger:
      StoreNumber(static_cast<int32_t>(number));
      return true;
    case DataTypeBigInt:
      StoreNumber(number);
      return true;
    default:
      return false;
  }
}

bool TKDBIndexKeyValue::AssignNumber(TKDBValue& FromValue) {
  // The exact class: ReadSlotInteger is not virtual.
  if (typeid(FromValue) == typeid(TKDBStaticRowValue) &&
      AssignRowInteger(static_cast<const TKDBStaticRowValue&>(FromValue)))
    return true;
  // Nulls clear the slot and decimals round to the column's scale: both go the general way.
  if (FromValue.ReadNull()) return false;
  switch (ReadDataType()) {
    case DataTypeBoolean:
      StoreNumber<uint8_t>(FromValue.GetRawBoolean() ? 1 : 0);
      return true;
    case DataTypeSmallInt:
      StoreNumber(FromValue.GetRawSmallInt());
      return true;
    case DataTypeInteger:
    case DataTypeDate:
    case DataTypeTime:
    case DataTypeYearMonthInterval:
      StoreNumber(FromValue.GetRawInteger());
      return true;
    case DataTypeBigInt:
    case DataTypeTimeStamp:
    case DataTypeDayTimeInterval:
      StoreNumber(FromValue.GetRawLargeInt());
      return true;
    case DataTypeFloat:
      StoreNumber(FromValue.GetRawDouble());
      return true;
    default:
      return false;
  }
}

void TKDBIndexKeyValue::GetRawString(KString& Value) {
  Value.clear();
  if (ReadDataType() != DataTypeCharacter) return;
  if (ReadCharacterSet() == CharacterSetUnicode) {
    Slot().ReadUnicode(Value);
  } else {
    int32_t count = 0;
    const uint8_t* data = StoredData(count);
    Value = CodePageToUnicode(
        std::string_view(reinterpret_cast<const char*>(data), static_cast<size_t>(count)), ReadCodePage());
  }
}

void TKDBIndexKeyValue::GetRawAnsiString(std::string& Value) {
  Value.clear();
  if (ReadDataType() != DataTypeCharacter) return;
  if (ReadCharacterSet() == CharacterSetUnicode) {
    KString units;
    GetRawString(units);
    Value = UnicodeToCodePage(units, ReadCodePage());
    return;
  }
  int32_t count = 0;
  const uint8_t* data = StoredData(count);
  Value.assign(reinterpret_cast<const char*>(data), static_cast<size_t>(count));
}

void TKDBIndexKeyValue::GetRawUnicodeString(KString& Value) {
  GetRawString(Value);
}

const char* TKDBIndexKeyValue::GetRawAnsiBuffer(int32_t& Length) {
  Length = 0;
  if (ReadDataType() != DataTypeCharacter || ReadCharacterSet() != CharacterSetAnsi) return nullptr;
  return reinterpret_cast<const char*>(StoredData(Length));
}

const char16_t* TKDBIndexKeyValue::GetRawUnicodeBuffer(int32_t& Length) {
  Length = 0;
  if (ReadDataType() != DataTypeCharacter || ReadCharacterSet() != CharacterSetUnicode) return nullptr;
  GetRawString(FUnicodeScratch);
  Length = static_cast<int32_t>(FUnicodeScratch.size());
  return FUnicodeScratch.data();
}

void TKDBIndexKeyValue::GetRawBytes(TKDBBytes& Bytes) {
  int32_t count = 0;
  const uint8_t* data = GetRawBytesBuffer(count);
  if (data == nullptr)
    Bytes.clear();
  else
    Bytes.assign(data, data + count);
}

const uint8_t* TKDBIndexKeyValue::GetRawBytesBuffer(int32_t& Size) {
  Size = 0;
  if (!IsCharOrBytes()) return nullptr;
  int32_t count = 0;
  const uint8_t* data = StoredData(count);
  Size = count * CharWidth();
  return data;
}

template <typename T>
T TKDBIndexKeyValue::ReadNative() {
  return Slot().ReadNumber<T>();
}

template <typename T>
void TKDBIndexKeyValue::WriteNative(T Value) {
  Slot().WriteNumber<T>(Value);
}

bool TKDBIndexKeyValue::GetRawBoolean() {
  return ReadNative<uint8_t>() != 0;
}
int16_t TKDBIndexKeyValue::GetRawSmallInt() {
  return ReadNative<int16_t>();
}
int32_t TKDBIndexKeyValue::GetRawInteger() {
  return ReadNative<int32_t>();
}
int64_t TKDBIndexKeyValue::GetRawLargeInt() {
  return ReadNative<int64_t>();
}
Currency TKDBIndexKeyValue::GetRawCurrency() {
  return Currency::FromRaw(ReadNative<int64_t>());
}
double TKDBIndexKeyValue::GetRawDouble() {
  return ReadNative<double>();
}

void TKDBIndexKeyValue::SetRawString(KStringView Value) {
  StoreText(Value, std::string_view(), false);
}
void TKDBIndexKeyValue::SetRawAnsiString(std::string_view Value) {
  StoreText(KStringView(), Value, true);
}
void TKDBIndexKeyValue::SetRawUnicodeString(KStringView Value) {
  StoreText(Value, std::string_view(), false);
}

void TKDBIndexKeyValue::SetRawBytes(const TKDBBytes& Value) {
  if (ReadDataType() == DataTypeBytes)
    Slot().WriteUnits(Value.data(), static_cast<int32_t>(Value.size()), spZero);
}

void TKDBIndexKeyValue::SetRawBoolean(bool Value) {
  WriteNative<uint8_t>(Value ? 1 : 0);
}
void TKDBIndexKeyValue::SetRawSmallInt(int16_t Value) {
  WriteNative(Value);
}
void TKDBIndexKeyValue::SetRawInteger(int32_t Value) {
  WriteNative(Value);
}
void TKDBIndexKeyValue::SetRawLargeInt(int64_t Value) {
  WriteNative(Value);
}
void TKDBIndexKeyValue::SetRawCurrency(Currency Value) {
  WriteNative<int64_t>(Value.Value);
}
void TKDBIndexKeyValue::SetRawDouble(double Value) {
  WriteNative(Value);
}

// ---- Key value lists ---------------------------------------------------------------------------

TKDBIndexKeyValues::TKDBIndexKeyValues(int32_t CharacterSetToUse, TKDBIndex* Owner)
    : TKDBIndexKeyValues(CharacterSetToUse, Owner, false) {}

TKDBIndexKeyValues::TKDBIndexKeyValues(int32_t CharacterSetToUse, TKDBIndex* Owner, bool OwnsValues)
    : TKDBKeyValues(CharacterSetToUse, OwnsValues), FOwnerIndex(Owner) {}

void TKDBIndexKeyValues::Clear() {
  TKDBKeyValues::Clear();
  FRowID = 0;
}

int32_t TKDBIndexKeyValues::GetColumnCollation(int32_t Index) {
  return KeyColumnCollation(FOwnerIndex, Index);
}

bool TKDBIndexKeyValues::GetColumnDescending(int32_t Index) {
  return KeyColumnDescending(FOwnerIndex, Index);
}

TKDBContainedIndexKeyValues::TKDBContainedIndexKeyValues(int32_t CharacterSetToUse, TKDBIndex* Owner)
    : TKDBIndexKeyValues(CharacterSetToUse, Owner, true) {
  int32_t count = KeyColumnCount(Owner);
  WriteCapacity(count);
  for (int32_t position = 0; position < count; ++position) {
    auto value = std::make_unique<TKDBContainedIndexKeyValue>(CharacterSetToUse);
    TKDBIndexColumn* keyColumn = KeyColumn(Owner, position);
    TKDBColumn* column = keyColumn == nullptr ? nullptr : keyColumn->FindSourceColumn();
    if (Owner->ReadIndexType() == IndexTypeText) {
      value->WriteDataType(DataTypeCharacter);
      value->WriteSubType(SubTypeVarying);
      value->WriteLength(Owner->ReadTextWordLength());
    } else if (column != nullptr) {
      value->WriteDataType(column->ReadDataType());
      value->WriteSubType(column->ReadSubType());
      value->WriteLength(column->ReadLength());
      value->WriteScale(column->ReadScale());
    }
    value->WriteCollation(keyColumn == nullptr ? 0 : keyColumn->ReadCollation());
    value->WriteRaiseTruncationErrors(false);
    Add(value.release());
  }
  FValueCount = count;
}

TKDBContainedIndexKeyValues::~TKDBContainedIndexKeyValues() {
  TKDBValues::SetCount(FValueCount);
}

TKDBValue* TKDBContainedIndexKeyValues::CreateValue(int32_t Index) {
  return Index >= 0 && Index < FValueCount ? ReadItems(Index) : nullptr;
}

void TKDBContainedIndexKeyValues::Assign(TKDBValues& FromValues) {
  // Never more values than were made: a longer source would expose empty positions.
  TKDBValues::SetCount(std::min(FromValues.ReadCount(), FValueCount));
  // Another contained key (the class is final: the exact type is one compare) holds values of
  // this one's forms position by position when both keys are of one index: stored bytes copied.
  if (typeid(FromValues) == typeid(TKDBContainedIndexKeyValues) && &FromValues != this) {
    auto& from = static_cast<TKDBContainedIndexKeyValues&>(FromValues);
    if (from.ReadOwnerIndex() == ReadOwnerIndex()) {
      for (int32_t index = 0, count = ReadCount(); index < count; ++index) {
        auto* target = static_cast<TKDBContainedValue*>(ReadItems(index));
        auto* source = static_cast<TKDBContainedValue*>(from.ReadItems(index));
        if (!target->CopyStoredForm(*source)) target->Assign(*source);
      }
      WriteRowID(from.ReadRowID());
      return;
    }
  }
  TKDBKeyValues::Assign(FromValues);
}

// ---- Key cursor -------------------------------------------------------------------------------

TKDBIndexKey::TKDBIndexKey(int32_t CharacterSetToUse, TKDBIndex* Owner)
    : TKDBKeyValues(CharacterSetToUse, true), FOwnerIndex(Owner) {
  int32_t count = KeyColumnCount(Owner);
  WriteCapacity(count);
  for (int32_t position = 0; position < count; ++position) {
    auto value = std::make_unique<TKDBIndexKeyValue>(this, position, FKeyOffset);
    FKeyOffset += Owner->ReadIndexType() == IndexTypeText ? Owner->ReadKeySize()
                  : value->ReadColumn() == nullptr        ? 0
                                                          : value->ReadColumn()->ReadIndexSize();
    FBoundValues.push_back(value.get());
    Add(value.release());
    FCollations.push_back(KeyColumnCollation(Owner, position));
    FDescending.push_back(KeyColumnDescending(Owner, position) ? 1 : 0);
  }
  FValueCount = count;
}

void TKDBIndexKey::RaiseUnbound() {
  throw EKDBException(601, u"The index key is not bound to an index page");
}

inline TKDBIndexPage& TKDBIndexKey::Page() const {
  if (FIndexPage == nullptr) RaiseUnbound();
  return *FIndexPage;
}

inline bool TKDBIndexKey::Unique() const {
  return Page().ReadUniqueKeys();
}

void TKDBIndexKey::RaiseOutsidePage() const {
  Page().RaiseCorrupt(u"Index entry lies outside the index page");
}

inline uint8_t* TKDBIndexKey::PageBytes(int32_t Offset, int32_t Count) const {
  TKDBMemoryStream& stream = Page().ReadBufferStream();
  if (Offset < 0 || Count < 0 || static_cast<int64_t>(Offset) + Count > stream.ReadSize()) RaiseOutsidePage();
  return stream.ReadMemory() + Offset;
}

inline int32_t TKDBIndexKey::KeyCountOfPage() const {
  return Page().ReadKeyCount();
}

int32_t TKDBIndexKey::ReadNumber() {
  if (Unique()) return LoadLittleEndian<int32_t>(PageBytes(FPageOffset + FKeyOffset, 4));
  return LoadLittleEndian<int32_t>(PageBytes(FRowIDPageOffset + 4, 4));
}

void TKDBIndexKey::WriteNumber(int32_t Value) {
  if (Unique())
    StoreLittleEndian<int32_t>(PageBytes(FPageOffset + FKeyOffset, 4), Value);
  else
    StoreLittleEndian<int32_t>(PageBytes(FRowIDPageOffset + 4, 4), Value);
}

uint16_t TKDBIndexKey::ReadRowCount() {
  if (Unique()) return 1;
  return LoadLittleEndian<uint16_t>(PageBytes(FPageOffset + FKeyOffset, 2));
}

void TKDBIndexKey::WriteRowCount(uint16_t Value) {
  if (!Unique()) StoreLittleEndian<uint16_t>(PageBytes(FPageOffset + FKeyOffset, 2), Value);
}

TKDBValue* TKDBIndexKey::CreateValue(int32_t Index) {
  return Index >= 0 && Index < FValueCount ? ReadItems(Index) : nullptr;
}

TKDBIndexKeyValue* TKDBIndexKey::BoundValue(int32_t Position) const {
  if (Position < 0 || Position >= FValueCount || static_cast<size_t>(Position) >= FBoundValues.size()) return nullptr;
  TKDBIndexKeyValue* bound = FBoundValues[static_cast<size_t>(Position)];
  return ReadItems(Position) == bound ? bound : nullptr;
}

bool TKDBIndexKey::ReadIntegerSlot(int32_t Column, int32_t& Offset, int32_t& Width) {
  if (BoundValue(Column) == nullptr) return false;
  if (FColumns.empty()) ReadColumns();
  const TKDBPreparedColumn& column = FColumns[static_cast<size_t>(Column)];
  if (column.IntegerWidth == 0) return false;
  Width = column.IntegerWidth;
  Offset = column.Fields.Offset;
  return true;
}

void TKDBIndexKey::Clear() {
  std::memset(PageBytes(FPageOffset, FKeyOffset), 0, static_cast<size_t>(FKeyOffset));
  if (!Unique()) std::memset(PageBytes(FRowIDPageOffset, 4), 0, 4);
}

inline const TKDBStaticRowValue* TKDBIndexKey::SingleRowSource(TKDBKeyValues& Values) {
  if (FValueCount != 1 || ReadCount() != 1 || Values.ReadCount() < 1) return nullptr;
  TKDBIndexKeyValue* bound = FBoundValues[0];
  TKDBValue* source = Values.ReadItems(0);
  if (ReadItems(0) != bound || source == nullptr || typeid(*source) != typeid(TKDBStaticRowValue) ||
      source->ReadDataType() != bound->ReadDataType())
    return nullptr;
  return static_cast<const TKDBStaticRowValue*>(source);
}

inline bool TKDBIndexKey::AssignSingleInteger(TKDBKeyValues& Values) {
  // The general assignment copies the one common position into the key's own value; for an
  // integer key value and a row value of its type, that value's Assign ends in AssignRowInteger.
  const TKDBStaticRowValue* source = SingleRowSource(Values);
  return source != nullptr && FBoundValues[0]->AssignRowInteger(*source);
}

bool TKDBIndexKey::ReadSingleInteger(TKDBKeyValues& Values, int64_t& Number) {
  if (Values.ReadCount() != 1 || FDescending.empty() || FDescending[0] != 0) return false;
  const TKDBStaticRowValue* source = SingleRowSource(Values);
  if (source == nullptr) return false;
  switch (FBoundValues[0]->ReadDataType()) {
    case DataTypeSmallInt:
    case DataTypeInteger:
    case DataTypeBigInt:
      break;
    default:
      return false;
  }
  bool null = false;
  return source->ReadSlotInteger(Number, null) && !null;
}

void TKDBIndexKey::AssignKey(TKDBKeyValues& Values) {
  if (&Values == this) return;
  if (!AssignSingleInteger(Values)) TKDBValues::Assign(Values);
  WriteRowID(Values.ReadRowID());
}

int32_t TKDBIndexKey::GetColumnCollation(int32_t Index) {
  if (Index >= 0 && Index < FValueCount) return FCollations[static_cast<size_t>(Index)];
  return KeyColumnCollation(FOwnerIndex, Index);
}

bool TKDBIndexKey::GetColumnDescending(int32_t Index) {
  if (Index >= 0 && Index < FValueCount) return FDescending[static_cast<size_t>(Index)] != 0;
  return KeyColumnDescending(FOwnerIndex, Index);
}

int32_t TKDBIndexKey::ReadRowID() {
  if (Unique()) return 0;
  return LoadLittleEndian<int32_t>(PageBytes(FRowIDPageOffset, 4));
}

void TKDBIndexKey::WriteRowID(int32_t Value) {
  if (!Unique()) StoreLittleEndian<int32_t>(PageBytes(FRowIDPageOffset, 4), Value);
}

void TKDBIndexKey::First() {
  FKeyIndex = 0;
  FRowIndex = 0;
  UpdateOffsets();
}

void TKDBIndexKey::Last() {
  int32_t keyCount = KeyCountOfPage();
  FKeyIndex = keyCount == 0 ? 0 : keyCount - 1;
  FRowIndex = 0;
  UpdateOffsets();
  if (keyCount > 0) LastRow();
}

bool TKDBIndexKey::Next() {
  int32_t keyCount = KeyCountOfPage();
  if (keyCount == 0) return false;
  if (FRowIndex + 1 < ReadRowCount()) {
    MoveToRow(FRowIndex + 1);
    return true;
  }
  if (FKeyIndex + 1 >= keyCount) return false;
  MoveTo(FKeyIndex + 1);
  return true;
}

bool TKDBIndexKey::Prior() {
  if (KeyCountOfPage() == 0) return false;
  if (FRowIndex > 0) {
    MoveToRow(FRowIndex - 1);
    return true;
  }
  if (FKeyIndex == 0) return false;
  MoveTo(FKeyIndex - 1);
  LastRow();
  return true;
}

void TKDBIndexKey::MoveTo(int32_t NewKeyIndex) {
  FKeyIndex = NewKeyIndex;
  FRowIndex = 0;
  UpdateOffsets();
}

void TKDBIndexKey::MoveToRow(int32_t NewRowIndex) {
  FRowIndex = NewRowIndex;
  UpdateOffsets();
}

void TKDBIndexKey::FirstRow() {
  MoveToRow(0);
}

void TKDBIndexKey::LastRow() {
  int32_t rows = ReadRowCount();
  MoveToRow(rows == 0 ? 0 : rows - 1);
}

void TKDBIndexKey::MoveToKey(TKDBIndexKey& KeyToUse) {
  FKeyIndex = KeyToUse.FKeyIndex;
  FRowIndex = KeyToUse.FRowIndex;
  FPageOffset = KeyToUse.FPageOffset;
  FKeyOffset = KeyToUse.FKeyOffset;
  FRowIDPageOffset = KeyToUse.FRowIDPageOffset;
}

int32_t TKDBIndexKey::SearchRow(int32_t SearchRowID) {
  if (Unique()) return 0;
  int32_t low = 0, high = ReadRowCount() - 1, result = 1;
  while (low <= high) {
    int32_t probe = (low + high) / 2;
    MoveToRow(probe);
    int32_t rowID = ReadRowID();
    if (rowID < SearchRowID) {
      result = -1;
      low = probe + 1;
    } else if (rowID > SearchRowID) {
      result = 1;
      high = probe - 1;
    } else {
      return 0;
    }
  }
  return result;
}

int32_t TKDBIndexKey::SearchRowForInsert(int32_t SearchRowID) {
  int32_t result = SearchRow(SearchRowID);
  if (result == -1) MoveToRow(FRowIndex + 1);
  return result;
}

void TKDBIndexKey::IncRowCount(int32_t IncrementBy) {
  WriteRowCount(static_cast<uint16_t>(ReadRowCount() + IncrementBy));
}

void TKDBIndexKey::DecRowCount(int32_t IncrementBy) {
  WriteRowCount(static_cast<uint16_t>(ReadRowCount() - IncrementBy));
}

void TKDBIndexKey::SetNextBitmapValue(TKDBSparseBitmap& Bitmap) {
  int32_t rows = ReadRowCount();
  for (int32_t row = FRowIndex; row < rows; ++row) {
    MoveToRow(row);
    int32_t number = ReadNumber();
    if (number >= 1 && number <= Bitmap.ReadBitCount()) Bitmap.SetBit(number);
  }
}

void TKDBIndexKey::SetPriorBitmapValue(TKDBSparseBitmap& Bitmap) {
  for (int32_t row = FRowIndex; row >= 0; --row) {
    MoveToRow(row);
    int32_t number = ReadNumber();
    if (number >= 1 && number <= Bitmap.ReadBitCount()) Bitmap.SetBit(number);
  }
}

void TKDBIndexKey::AppendRowNumbers(std::vector<int32_t>& Numbers) {
  const int32_t rows = ReadRowCount();
  MoveToRow(0);
  if (rows == 0) return;
  // A unique key's number lies in its key entry; an empty page has no row entries to span.
  if (Unique() || KeyCountOfPage() == 0) {
    for (int32_t row = 0; row < rows; ++row) {
      if (row > 0) MoveToRow(row);
      if (const int32_t number = ReadNumber(); number >= 1) Numbers.push_back(number);
    }
    return;
  }
  const int32_t stride = Page().ReadRowStreamSize();
  const uint8_t* entries = PageBytes(FRowIDPageOffset, (rows - 1) * stride + 8);
  for (int32_t row = 0; row < rows; ++row)
    if (const int32_t number = LoadLittleEndian<int32_t>(entries + row * stride + 4); number >= 1)
      Numbers.push_back(number);
  // Where MoveToRow puts the last row: the entries follow the first at the stride.
  FRowIndex = rows - 1;
  FRowIDPageOffset += FRowIndex * stride;
}

bool TKDBIndexKey::AnyNull(int32_t NumKeyValues) {
  int32_t count = std::min(NumKeyValues, ReadCount());
  for (int32_t position = 0; position < count; ++position)
    if (ReadItems(position)->ReadNull()) return true;
  return false;
}

bool TKDBIndexKey::AllNull(int32_t NumKeyValues) {
  int32_t count = std::min(NumKeyValues, ReadCount());
  for (int32_t position = 0; position < count; ++position)
    if (!ReadItems(position)->ReadNull()) return false;
  return true;
}

// ---- Prepared comparison ------------------------------------------------------------------------
//
// The same decisions as TKDBKeyValues::Compare over TKDBValue::Compare, taken apart: the
// searched side's nulls, types and values are read once per search; per entry only the stored
// slots are read, through the slot codec with the checks every key read makes. Anything the
// general comparison would settle by conversion (another type or character set) is left to it.

void TKDBIndexKey::ReadColumns() {
  FColumns.assign(static_cast<size_t>(FValueCount), TKDBPreparedColumn{});
  for (int32_t index = 0; index < FValueCount; ++index) {
    TKDBPreparedColumn& column = FColumns[static_cast<size_t>(index)];
    TKDBIndexKeyValue* stored = FBoundValues[static_cast<size_t>(index)];
    // Each slot lies inside the key entry, so one check of the entry covers them all.
    if (stored->FKeyOffset < 0 || stored->FKeyOffset + stored->FSlotSize > FKeyOffset) continue;
    TKDBPreparedFields& fields = column.Fields;
    fields.Stored = stored;
    fields.Form = stored->Form();
    fields.Offset = stored->FKeyOffset;
    fields.MaxUnits = fields.Form.IsVarying() ? std::min(fields.Form.Length, fields.Form.SlotSize - 3) : -1;
    fields.Collation = FCollations[static_cast<size_t>(index)];
    fields.Descending = FDescending[static_cast<size_t>(index)] != 0;
    column.Supported = true;
    switch (stored->ReadDataType()) {
      case DataTypeCharacter:
        if (stored->ReadCharacterSet() == CharacterSetAnsi) {
          fields.Kind = pkAnsi;
          int32_t locale = fields.Collation;
          ClearCollationFlags(locale);
          column.BuiltInOrder = locale == 0 && !IsFlagBitSet(fields.Collation, CollationIgnoreCaseBit);
        } else if (stored->ReadCharacterSet() == CharacterSetUnicode) {
          fields.Kind = pkUnicode;
        } else {
          column.Supported = false;
        }
        break;
      case DataTypeBytes:
        fields.Kind = pkBytes;
        break;
      case DataTypeBoolean:
        fields.Kind = pkBoolean;
        break;
      case DataTypeSmallInt:
        fields.Kind = pkSmallInt;
        column.IntegerWidth = 2;
        break;
      case DataTypeInteger:
        column.IntegerWidth = 4;
        [[fallthrough]];
      case DataTypeDate:
      case DataTypeTime:
      case DataTypeYearMonthInterval:
        fields.Kind = pkInteger;
        break;
      case DataTypeBigInt:
        column.IntegerWidth = 8;
        [[fallthrough]];
      case DataTypeTimeStamp:
      case DataTypeDayTimeInterval:
        fields.Kind = pkLargeInt;
        break;
      case DataTypeFloat:
        fields.Kind = pkDouble;
        break;
      case DataTypeDecimal:
        fields.Kind = pkCurrency;
        break;
      default:
        column.Supported = false;
        break;
    }
    // The integer read in place needs its whole field inside the slot.
    if (1 + column.IntegerWidth > fields.Form.SlotSize) column.IntegerWidth = 0;
  }
}

inline bool TKDBIndexKey::SamePreparation(TKDBValues& Values, int32_t PartialLength, bool CaseInsensitive) const {
  // The count the full preparation ended with must be the common count of the lists now, and
  // each position must hold the items it was made for.
  const int32_t count = FRepeatCount;
  if (!FRepeatable || FPreparedValues != &Values || FPreparedPartialLength != PartialLength ||
      FPreparedCaseInsensitive != CaseInsensitive || count <= 0 ||
      std::min(ReadCount(), Values.ReadCount()) != count)
    return false;
  for (int32_t index = 0; index < count; ++index)
    if (ReadItems(index) != FBoundValues[static_cast<size_t>(index)] ||
        Values.ReadItems(index) != FPrepared[static_cast<size_t>(index)].Source)
      return false;
  return true;
}

inline bool TKDBIndexKey::AdoptRepeated(const TKDBIndexKey& Source, TKDBValues& Values, int32_t PartialLength,
                                        bool CaseInsensitive) {
  // The adoption before took this very preparation (a stamp names one full preparation of one
  // cursor), and nothing of this cursor's own has written FPrepared since: the checks of that
  // adoption on the two cursors' fixed layout (owner index, key columns, the searched values not
  // bound here) stand. What either side may have changed since is checked again: the search,
  // the counts, the key offset a MoveToKey takes, and this list's items.
  const int32_t count = Source.FPreparedCount;
  if (FAdoptedStamp == 0 || FAdoptedStamp != Source.FPreparedStamp || !Source.FRepeatable || count <= 0 ||
      count != Source.FRepeatCount || Source.FPreparedValues != &Values ||
      Source.FPreparedPartialLength != PartialLength || Source.FPreparedCaseInsensitive != CaseInsensitive ||
      Source.FKeyOffset != FKeyOffset || std::min(ReadCount(), Values.ReadCount()) != count)
    return false;
  for (int32_t index = 0; index < count; ++index)
    if (ReadItems(index) != FBoundValues[static_cast<size_t>(index)]) return false;
  // Only the values are new.
  for (int32_t index = 0; index < count; ++index) {
    TKDBPreparedValue& prepared = FPrepared[static_cast<size_t>(index)];
    const TKDBPreparedValue& from = Source.FPrepared[static_cast<size_t>(index)];
    prepared.Null = from.Null;
    prepared.Number = from.Number;
    prepared.Real = from.Real;
    prepared.Data = from.Data;
    prepared.Size = from.Size;
    if (from.Kind == pkUnicode && !from.Null) prepared.Units = from.Units;
  }
  FPreparedCount = count;
  return true;
}

bool TKDBIndexKey::PrepareCompare(TKDBValues& Values, int32_t PartialLength, bool CaseInsensitive) {
  FPreparedCount = 0;
  if (&Values == this || FIndexPage == nullptr) return false;
  if (FPreparedSource != nullptr) {
    if (AdoptRepeated(*FPreparedSource, Values, PartialLength, CaseInsensitive)) return true;
    if (AdoptPrepared(*FPreparedSource, Values, PartialLength, CaseInsensitive)) {
      FRepeatable = false;
      return true;
    }
  }
  if (SamePreparation(Values, PartialLength, CaseInsensitive)) {
    // The same items as the last full preparation: their checks and column fields stand, and
    // only what the values hold now is read.
    for (int32_t index = 0; index < FRepeatCount; ++index) {
      TKDBPreparedValue& prepared = FPrepared[static_cast<size_t>(index)];
      if (!ReadPreparedValue(prepared, prepared.Source)) {
        FRepeatable = false;
        return false;
      }
    }
    FPreparedCount = FRepeatCount;
    return true;
  }
  FRepeatable = false;
  FAdoptedStamp = 0;
  FPreparedValues = &Values;
  FPreparedPartialLength = PartialLength;
  const int32_t otherCount = Values.ReadCount();
  const int32_t common = std::min(ReadCount(), otherCount);
  if (static_cast<int32_t>(FPrepared.size()) < common) FPrepared.resize(static_cast<size_t>(common));
  if (FColumns.empty()) ReadColumns();
  for (int32_t index = 0; index < common; ++index) {
    if (index >= FValueCount || ReadItems(index) != FBoundValues[static_cast<size_t>(index)]) return false;
    TKDBValue* other = Values.ReadItems(index);
    if (other == nullptr) return false;
    // A searched value bound to this cursor would move with it; one read twice could hand its
    // first buffer back for the second read.
    for (TKDBIndexKeyValue* bound : FBoundValues)
      if (other == bound) return false;
    for (int32_t earlier = 0; earlier < index; ++earlier)
      if (FPrepared[static_cast<size_t>(earlier)].Source == other) return false;
    const TKDBPreparedColumn& column = FColumns[static_cast<size_t>(index)];
    if (!column.Supported) return false;
    TKDBPreparedValue& prepared = FPrepared[static_cast<size_t>(index)];
    static_cast<TKDBPreparedFields&>(prepared) = column.Fields;
    prepared.Source = other;
    prepared.PartialLength = index == otherCount - 1 ? PartialLength : 0;
    prepared.ByteOrder = column.BuiltInOrder && !CaseInsensitive && prepared.PartialLength <= 0;
    if (!ReadPreparedValue(prepared, other)) return false;
  }
  FPreparedCount = common;
  FPreparedCaseInsensitive = CaseInsensitive;
  FPreparedDirect = true;
  for (int32_t index = 0; index < common; ++index)
    if (!DirectlyComparable(FPrepared[static_cast<size_t>(index)])) FPreparedDirect = false;
  FRepeatCount = common;
  FRepeatable = true;
  // Full preparations are few (one per key list and cursor, as a rule): one shared counter
  // serves them, and a stamp is never seen twice, also after a cursor is freed.
  static std::atomic<uint64_t> lastStamp{0};
  FPreparedStamp = lastStamp.fetch_add(1, std::memory_order_relaxed) + 1;
  return true;
}

inline bool TKDBIndexKey::ReadPreparedInteger(TKDBPreparedKind Kind, int32_t DataType, TKDBValue& Other,
                                              int64_t& Number, bool& Null) {
  // A reference (a column's value) is followed once for the data, not at every read; its
  // attributes are its own.
  TKDBValue& data = Other.DataHolder();
  // A row's integer of the key column's own type is read from its slot in one look, what
  // ReadNull and the raw read of that type answer (the exact class: ReadSlotInteger is not
  // virtual, and it reads the width of the row's type, which is then the kind's).
  if (typeid(data) == typeid(TKDBStaticRowValue) && data.ReadDataType() == DataType &&
      Other.ReadDataType() == DataType &&
      static_cast<TKDBStaticRowValue&>(data).ReadSlotInteger(Number, Null))
    return true;
  Null = data.ReadNull();
  if (Null) return true;
  if (Other.ReadDataType() != DataType) return false;
  Number = Kind == pkSmallInt ? data.GetRawSmallInt()
                              : (Kind == pkInteger ? data.GetRawInteger() : data.GetRawLargeInt());
  return true;
}

bool TKDBIndexKey::ReadPreparedValue(TKDBPreparedValue& Prepared, TKDBValue* Other) {
  if (Prepared.Kind == pkSmallInt || Prepared.Kind == pkInteger || Prepared.Kind == pkLargeInt)
    return ReadPreparedInteger(Prepared.Kind, Prepared.Form.DataType, *Other, Prepared.Number, Prepared.Null);
  const int32_t dataType = Prepared.Form.DataType;
  // A reference (a column's value) is followed once for the data, not at every read; its
  // attributes are its own.
  TKDBValue& data = Other->DataHolder();
  const bool rowValue = typeid(data) == typeid(TKDBStaticRowValue);
  // A row's ANSI text is read from its slot in one look, what ReadNull and GetRawAnsiBuffer
  // answer.
  const char* slotText = nullptr;
  int32_t slotLength = 0;
  bool slotNull = false;
  const bool slotRead = Prepared.Kind == pkAnsi && rowValue &&
                        static_cast<TKDBStaticRowValue&>(data).ReadSlotAnsi(slotText, slotLength, slotNull);
  Prepared.Null = slotRead ? slotNull : data.ReadNull();
  if (Prepared.Null) return true;
  if (Other->ReadDataType() != dataType) return false;
  switch (Prepared.Kind) {
    case pkAnsi:
      if (Other->ReadCharacterSet() != CharacterSetAnsi) return false;
      if (slotRead) {
        Prepared.Data = reinterpret_cast<const uint8_t*>(slotText);
        Prepared.Size = slotLength;
      } else {
        Prepared.Data = reinterpret_cast<const uint8_t*>(data.GetRawAnsiBuffer(Prepared.Size));
      }
      if (Prepared.ByteOrder)
        Prepared.Size = LengthWithoutTrailingBlanks(reinterpret_cast<const char*>(Prepared.Data), Prepared.Size);
      break;
    case pkUnicode: {
      if (Other->ReadCharacterSet() != CharacterSetUnicode) return false;
      const char16_t* units = data.GetRawUnicodeBuffer(Prepared.Size);
      if (units == nullptr || Prepared.Size <= 0)
        Prepared.Units.clear();
      else
        Prepared.Units.assign(units, static_cast<size_t>(Prepared.Size));
      break;
    }
    case pkBytes:
      Prepared.Data = data.GetRawBytesBuffer(Prepared.Size);
      break;
    case pkBoolean:
      Prepared.Number = data.GetRawBoolean() ? 1 : 0;
      break;
    case pkSmallInt:
    case pkInteger:
    case pkLargeInt:
      // Read above.
      break;
    case pkCurrency:
      Prepared.Number = data.GetRawCurrency().Value;
      break;
    case pkDouble:
      Prepared.Real = data.GetRawDouble();
      break;
  }
  return true;
}

bool TKDBIndexKey::ReadSearchInteger(TKDBValues& Values, int32_t& Offset, int32_t& Width, int64_t& Number,
                                     bool& Descending) {
  // As PrepareCompare would prepare it: the first key column, held by the list in place, alone
  // compared; a kind ReadDirectInteger answers for (a SMALLINT's slot is not read so).
  if (std::min(ReadCount(), Values.ReadCount()) != 1 || !ReadIntegerSlot(0, Offset, Width) || Width == 2)
    return false;
  const TKDBPreparedFields& column = FColumns[0].Fields;
  bool null = false;
  if (!ReadPreparedInteger(column.Kind, column.Form.DataType, *Values.ReadItems(0), Number, null) || null)
    return false;
  Descending = column.Descending;
  return true;
}

bool TKDBIndexKey::DirectlyComparable(const TKDBPreparedValue& Prepared) {
  const TKDBSlotForm& form = Prepared.Form;
  // Bytes after the flag that a read of a number needs.
  int32_t field = 0;
  switch (Prepared.Kind) {
    case pkAnsi:
    case pkBytes:
      if (Prepared.Kind == pkAnsi && !Prepared.ByteOrder) return false;
      if (form.CharWidth != 1) return false;
      // Varying: the Word count, checked per entry against MaxUnits; fixed: Length units.
      if (form.IsVarying()) return Prepared.MaxUnits >= 0;
      return form.IsFixed() && 1 + static_cast<int64_t>(std::max(form.Length, 0)) <= form.SlotSize;
    case pkBoolean:
      field = 1;
      break;
    case pkSmallInt:
      field = 2;
      break;
    case pkInteger:
      field = 4;
      break;
    case pkLargeInt:
    case pkCurrency:
    case pkDouble:
      field = 8;
      break;
    default:
      return false;
  }
  return 1 + field <= form.SlotSize;
}

bool TKDBIndexKey::AdoptPrepared(const TKDBIndexKey& Source, TKDBValues& Values, int32_t PartialLength,
                                 bool CaseInsensitive) {
  if (&Source == this || Source.FPreparedCount == 0 || Source.FPreparedValues != &Values ||
      Source.FPreparedPartialLength != PartialLength || Source.FPreparedCaseInsensitive != CaseInsensitive ||
      Source.FOwnerIndex != FOwnerIndex || Source.FKeyOffset != FKeyOffset || Source.FPreparedCount > FValueCount ||
      std::min(ReadCount(), Values.ReadCount()) != Source.FPreparedCount)
    return false;
  const int32_t count = Source.FPreparedCount;
  for (int32_t index = 0; index < count; ++index) {
    TKDBIndexKeyValue* stored = FBoundValues[static_cast<size_t>(index)];
    if (ReadItems(index) != stored) return false;
    // A searched value bound to this cursor would move with it.
    const TKDBValue* searched = Source.FPrepared[static_cast<size_t>(index)].Source;
    for (TKDBIndexKeyValue* bound : FBoundValues)
      if (searched == bound) return false;
  }
  if (static_cast<int32_t>(FPrepared.size()) < count) FPrepared.resize(static_cast<size_t>(count));
  for (int32_t index = 0; index < count; ++index) {
    TKDBPreparedValue& prepared = FPrepared[static_cast<size_t>(index)];
    const TKDBPreparedValue& from = Source.FPrepared[static_cast<size_t>(index)];
    static_cast<TKDBPreparedFields&>(prepared) = from;
    if (from.Kind == pkUnicode && !from.Null) prepared.Units = from.Units;
    prepared.Stored = FBoundValues[static_cast<size_t>(index)];
  }
  FPreparedValues = &Values;
  FPreparedPartialLength = PartialLength;
  FPreparedCaseInsensitive = CaseInsensitive;
  FPreparedDirect = Source.FPreparedDirect;
  FPreparedCount = count;
  FAdoptedStamp = Source.FRepeatable ? Source.FPreparedStamp : 0;
  return true;
}

int32_t TKDBIndexKey::CompareEntry(int32_t KeyIndex) {
  if (FPreparedCount == 0) return -1;
  TKDBIndexPage& page = Page();
  const int32_t entryOffset = page.ReadHeaderSize() + KeyIndex * page.ReadKeyStreamSize();
  // An entry reaching past the page is read slot by slot, to fail where a read would.
  TKDBMemoryStream& stream = page.ReadBufferStream();
  uint8_t* entry = entryOffset >= 0 && static_cast<int64_t>(entryOffset) + FKeyOffset <= stream.ReadSize()
                       ? stream.ReadMemory() + entryOffset
                       : nullptr;
  if (entry != nullptr && FPreparedDirect) {
    int32_t result = 0;
    if (CompareDirect(entry, result)) return result;
  }
  return CompareSlots(entryOffset, entry);
}

int32_t TKDBIndexKey::CompareSlots(int32_t EntryOffset, uint8_t* Entry) {
  for (int32_t index = 0; index < FPreparedCount; ++index) {
    const TKDBPreparedValue& prepared = FPrepared[static_cast<size_t>(index)];
    const TKDBSlot slot = Entry != nullptr ? prepared.Stored->SlotIn(Entry, prepared.Form)
                                           : prepared.Stored->SlotAt(EntryOffset, prepared.Form);
    const bool storedNull = slot.ReadNull();
    int32_t result = 0;
    if (storedNull || prepared.Null) {
      result = storedNull == prepared.Null ? 0 : (storedNull ? -1 : 1);
    } else {
      switch (prepared.Kind) {
        case pkAnsi: {
          int32_t count = 0;
          const uint8_t* units = slot.ReadUnits(count);
          if (prepared.ByteOrder) {
            // What the built-in comparison answers, without its per-character case test.
            result = CompareByteBuffers(
                units, LengthWithoutTrailingBlanks(reinterpret_cast<const char*>(units), count), prepared.Data,
                prepared.Size);
            break;
          }
          result = CompareAnsiWithCollation(prepared.Collation, reinterpret_cast<const char*>(units), count,
                                            reinterpret_cast<const char*>(prepared.Data), prepared.Size,
                                            prepared.PartialLength, FPreparedCaseInsensitive);
          break;
        }
        case pkUnicode:
          slot.ReadUnicode(FStoredUnits);
          result = CompareWideWithCollation(prepared.Collation, FStoredUnits.data(),
                                            static_cast<int32_t>(FStoredUnits.size()), prepared.Units.data(),
                                            static_cast<int32_t>(prepared.Units.size()),
                                            prepared.PartialLength, FPreparedCaseInsensitive);
          break;
        case pkBytes: {
          int32_t count = 0;
          const uint8_t* data = slot.ReadUnits(count);
          result = CompareByteBuffers(data, count * prepared.Form.CharWidth, prepared.Data, prepared.Size);
          break;
        }
        case pkBoolean:
          result = OrderOf(slot.ReadNumber<uint8_t>() != 0, prepared.Number != 0);
          break;
        case pkSmallInt:
          result = OrderOf<int64_t>(slot.ReadNumber<int16_t>(), prepared.Number);
          break;
        case pkInteger:
          result = OrderOf<int64_t>(slot.ReadNumber<int32_t>(), prepared.Number);
          break;
        case pkLargeInt:
        case pkCurrency:
          result = OrderOf<int64_t>(slot.ReadNumber<int64_t>(), prepared.Number);
          break;
        case pkDouble:
          result = OrderOfDoubles(slot.ReadNumber<double>(), prepared.Real);
          break;
      }
    }
    if (result != 0) return prepared.Descending ? -result : result;
  }
  return 0;
}

}  // namespace kdb
