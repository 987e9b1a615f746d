// TField: naming, raw access through the dataset, the default typed accessors; and TFields.
#include <cstring>

#include "platform/dataset/db.h"
#include "platform/dataset/zeroedbuffer.h"
#include "platform/rtl/textcase.h"

namespace kdb {

namespace {

// A wider column's value beside a narrower field, zeroed, for one read or write: a list's name
// field under its wider column is read for every row of every page.
using TColumnBytes = TZeroedBuffer<uint8_t, 512>;

}  // namespace

TField::TField(TFieldType dataType, int32_t size) : FDataType(dataType), FSize(size) {}

TField::~TField() = default;

// The name can change while the dataset is closed or while the field belongs to none. The list is
// told after the new name is stored, because FindField answers from an index built from the names.
void TField::WriteFieldName(KString value) {
  if (FDataSet) FDataSet->CheckInactive();
  FFieldName = std::move(value);
  if (FDataSet) FDataSet->ReadFields().NamesChanged();
}

void TField::WriteFieldKind(TFieldKind value) {
  if (FDataSet) FDataSet->CheckInactive();
  FFieldKind = value;
}

void TField::WriteSize(int32_t value) {
  if (FDataSet) FDataSet->CheckInactive();
  FSize = value;
}

void TField::SetDataType(TFieldType value) {
  if (FDataSet) FDataSet->CheckInactive();
  FDataType = value;
}

int32_t TField::ReadIndex() const {
  return FDataSet ? FDataSet->ReadFields().IndexOf(this) : -1;
}

bool TField::ReadCanModify() const {
  return !FReadOnly && FDataSet && FDataSet->ReadActive() && FDataSet->ReadCanModify();
}

// Returns False for NULL and for a field without a dataset. A null buffer asks just whether there
// is a value, which is how ReadIsNull uses it.
bool TField::GetData(void* buffer) const {
  if (!FDataSet) return false;
  // A direct read is possible when the column's value fits the caller's buffer of ReadDataSize
  // bytes. With a 42-byte column under a 22-byte field it would write 20 bytes past the end, so
  // that case takes the detour below.
  if (!buffer || FColumnDataSize <= ReadDataSize()) return FDataSet->GetFieldData(this, buffer);
  // The dataset writes the column's whole value: read it beside, keep what fits the field.
  TColumnBytes column(static_cast<size_t>(FColumnDataSize));
  if (!FDataSet->GetFieldData(this, column.Data())) return false;
  CutToField(column.Data(), buffer);
  return true;
}

// Expects at least ReadDataSize bytes at columnData, which GetData ensures by coming here just for
// wider columns. For a 22-byte wide text field it copies bytes 0..21, then zeroes bytes 20 and 21;
// the one-byte kinds lose just the last byte.
void TField::CutToField(const void* columnData, void* fieldData) const {
  const size_t size = static_cast<size_t>(ReadDataSize());
  std::memcpy(fieldData, columnData, size);
  // The cut text ends at the field's last character, whatever the column held beyond it.
  const size_t terminator = FDataType == ftWideString || FDataType == ftFixedWideChar ? 2 : 1;
  std::memset(static_cast<uint8_t*>(fieldData) + size - terminator, 0, terminator);
}

// The common path of the writes: permission, validation, storage, then the notice to the dataset.
// An exception from OnValidate leaves before StoreData, so the old value stays and no event is
// sent. A null buffer stores NULL.
void TField::SetData(const void* buffer) {
  if (!FDataSet) DatabaseErrorFmt(u"Field '%s' has no dataset", {ReadDisplayName()});
  FDataSet->CheckFieldWritable(this);
  Validate(buffer);
  StoreData(buffer);
  FDataSet->DataEvent(deFieldChange, reinterpret_cast<intptr_t>(this));
}

// The counterpart of GetData's widening. NULL passes straight through, since there is no text to
// widen.
void TField::StoreData(const void* buffer) {
  if (!buffer || FColumnDataSize <= ReadDataSize()) {
    FDataSet->SetFieldData(this, buffer);
    return;
  }
  // The dataset reads a buffer of the column's size: the field's text, then zeros.
  TColumnBytes column(static_cast<size_t>(FColumnDataSize));
  // Just the field's own bytes are copied, as the caller's buffer holds no more. For a 22-byte
  // field over a 42-byte column the last 20 bytes stay zero from the buffer's construction.
  std::memcpy(column.Data(), buffer, static_cast<size_t>(ReadDataSize()));
  FDataSet->SetFieldData(this, column.Data());
}

// The handler gets the field, not the pending buffer. Assignments it makes to this same field are
// stored without another validation, because FValidating is already set.
void TField::Validate(const void* buffer) {
  (void)buffer;
  if (OnValidate && !FValidating) {
    // A validation handler may itself assign this field; it must not recurse.
    FValidating = true;
    try {
      OnValidate(this);
    } catch (...) {
      // Without this reset one refused value would switch validation off for later assignments.
      FValidating = false;
      throw;
    }
    FValidating = false;
  }
}

void TField::Change() {
  if (OnChange) OnChange(this);
}

bool TField::ReadIsNull() const {
  return !GetData(nullptr);
}

// Goes through SetData, so setting NULL is checked, validated and announced like any other value.
void TField::Clear() {
  SetData(nullptr);
}

// The raw bytes of the field buffer, ReadDataSize of them; NULL gives an empty array.
TBytes TField::ReadAsBytes() const {
  TBytes bytes(static_cast<size_t>(ReadDataSize()));
  if (!GetData(bytes.data())) bytes.clear();
  return bytes;
}

// An empty array means NULL. Anything else must have exactly the size of the field buffer, because
// SetData reads that many bytes from it.
void TField::WriteAsBytes(const TBytes& value) {
  if (value.empty()) {
    Clear();
    return;
  }
  if (value.size() != static_cast<size_t>(ReadDataSize())) AccessError(u"Bytes");
  SetData(value.data());
}

Variant TField::ReadOldValue() const {
  if (!FDataSet) return Variant::Null();
  return FDataSet->GetStateFieldValue(dsOldValue, this);
}

Variant TField::ReadNewValue() const {
  if (!FDataSet) return Variant::Null();
  return FDataSet->GetStateFieldValue(dsNewValue, this);
}

// Raises without a dataset, whereas reading the old or new value then gives Null.
void TField::WriteNewValue(const Variant& value) {
  if (!FDataSet) DatabaseErrorFmt(u"Field '%s' has no dataset", {ReadDisplayName()});
  FDataSet->SetStateFieldValue(dsNewValue, this, value);
}

// Does not return. The accessors below that have a result rely on this and end without a return
// statement.
void TField::AccessError(const char16_t* typeName) const {
  DatabaseErrorFmt(SFieldAccessError, {ReadDisplayName(), typeName});
}

// From here on the base class refuses each conversion; a field kind overrides those it can do.
KString TField::ReadAsString() const {
  AccessError(u"String");
}
void TField::WriteAsString(KStringView) {
  AccessError(u"String");
}
int32_t TField::ReadAsInteger() const {
  AccessError(u"Integer");
}
void TField::WriteAsInteger(int32_t) {
  AccessError(u"Integer");
}
int64_t TField::ReadAsLargeInt() const {
  AccessError(u"Largeint");
}
void TField::WriteAsLargeInt(int64_t) {
  AccessError(u"Largeint");
}
double TField::ReadAsFloat() const {
  AccessError(u"Float");
}
void TField::WriteAsFloat(double) {
  AccessError(u"Float");
}
// Built on ReadAsFloat, so a kind that overrides the float accessor gets currency with it, and a
// kind that does not raises the Float error.
Currency TField::ReadAsCurrency() const {
  return Variant(ReadAsFloat()).ToCurrency();
}
void TField::WriteAsCurrency(Currency value) {
  WriteAsFloat(value.ToDouble());
}
bool TField::ReadAsBoolean() const {
  AccessError(u"Boolean");
}
void TField::WriteAsBoolean(bool) {
  AccessError(u"Boolean");
}
TDateTime TField::ReadAsDateTime() const {
  AccessError(u"DateTime");
}
void TField::WriteAsDateTime(TDateTime) {
  AccessError(u"DateTime");
}

// The variant's kind picks the setter and the field class decides what to do with it: the text
// "12" given to an integer field arrives in WriteAsString and is parsed there.
void TField::WriteAsVariant(const Variant& value) {
  switch (value.Kind()) {
    case vkEmpty:
    case vkNull:
      Clear();
      break;
    case vkBoolean:
      WriteAsBoolean(value.ToBoolean());
      break;
    case vkInt32:
      WriteAsInteger(value.ToInt32());
      break;
    case vkInt64:
      WriteAsLargeInt(value.ToInt64());
      break;
    case vkDouble:
      WriteAsFloat(value.ToDouble());
      break;
    case vkCurrency:
      WriteAsCurrency(value.ToCurrency());
      break;
    case vkDateTime:
      WriteAsDateTime(value.ToDateTime());
      break;
    case vkString:
      WriteAsString(value.ToString());
      break;
    case vkBytes:
      // Byte and BLOB fields take bytes out before they come here. No break is needed, as
      // AccessError raises.
      AccessError(u"Bytes");
    case vkArray:
      AccessError(u"Array");
  }
}

// --- TFields

TField* TFields::operator[](int32_t index) const {
  if (index < 0 || index >= ReadCount())
    throw EListError(u"List index out of bounds (" + IntToStr(index) + u")");
  return FItems[index].field.get();
}

// Looks up a name without regard to case and returns null when there is none. The index is built
// on the first lookup after the names changed, which is why a const method fills it.
TField* TFields::FindField(KStringView name) const {
  if (FIndex.empty() && !FItems.empty()) {
    // The first of equal names wins, as a walk of the list would find it.
    try {
      // A spelling enters FSpelled just when its folded name was new. With "Id" before "ID", a
      // search for "ID" misses FSpelled, folds, and finds the field "Id".
      for (const Item& item : FItems)
        if (FIndex.try_emplace(FoldCase(item.field->ReadFieldName()), item.field.get()).second)
          FSpelled.try_emplace(item.field->ReadFieldName(), item.field.get());
    } catch (...) {
      FIndex.clear();  // never half made
      FSpelled.clear();
      throw;
    }
  }
  // An exact spelling is answered without folding the name first.
  if (auto spelled = FSpelled.find(name); spelled != FSpelled.end()) return spelled->second;
  auto found = FIndex.find(FoldCase(name));
  return found == FIndex.end() ? nullptr : found->second;
}

TField* TFields::FieldByName(KStringView name) const {
  TField* field = FindField(name);
  if (!field) DatabaseErrorFmt(SFieldNotFound, {name});
  return field;
}

TField* TFields::FieldByNumber(int32_t fieldNo) const {
  for (const Item& item : FItems)
    if (item.field->ReadFieldNo() == fieldNo) return item.field.get();
  return nullptr;
}

int32_t TFields::IndexOf(const TField* field) const {
  for (int32_t i = 0; i < ReadCount(); ++i)
    if (FItems[i].field.get() == field) return i;
  return -1;
}

// Takes the field over; when a check raises, the field is freed with the argument. The duplicate
// check ignores case, because FindField does.
TField* TFields::Add(std::unique_ptr<TField> field) {
  if (FDataSet) FDataSet->CheckInactive();
  if (field->ReadFieldName().empty()) DatabaseError(u"Field name missing");
  if (FindField(field->ReadFieldName())) DatabaseErrorFmt(SDuplicateFieldName, {field->ReadFieldName()});
  field->FDataSet = FDataSet;
  // True marks the field as persistent, so RemoveDefaultFields keeps it.
  FItems.push_back({std::move(field), true});
  // The duplicate check above may have built the index without this field, so it has to be told
  // after the insertion.
  NamesChanged();
  return FItems.back().field.get();
}

// Frees the fields, so pointers obtained from this list are dead afterwards.
void TFields::Clear() {
  if (FDataSet) FDataSet->CheckInactive();
  FItems.clear();
  NamesChanged();
}

// Frees the fields not marked persistent and keeps the others in their order.
void TFields::RemoveDefaultFields() {
  std::erase_if(FItems, [](const Item& item) { return !item.persistent; });
  NamesChanged();
}

}  // namespace kdb
