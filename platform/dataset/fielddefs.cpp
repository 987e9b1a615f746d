// Field definitions and the factory that picks a field class for a type.
#include "platform/dataset/db.h"

namespace kdb {

// Describes the columns of a dataset and turns each description into a field object. A list owns
// the definitions, numbers them as they are added and finds them by name. Writing a property of a
// definition reports to the list, which raises OnChange at once or, between BeginUpdate and
// EndUpdate, holds it back until the outermost end. CreateField asks CreateFieldOfType for the
// class that fits the data type and then copies the definition's properties onto the new field,
// which belongs to no dataset yet.
TFieldDef::TFieldDef(TFieldDefs* owner, KString name, TFieldType dataType, int32_t size, bool required,
                     int32_t fieldNo)
    : FOwner(owner), FName(std::move(name)), FDataType(dataType), FSize(size), FFieldNo(fieldNo) {
  if (required) FAttributes.Include(faRequired);
}

// Needs an owner: a definition without a list cannot report its changes.
void TFieldDef::Changed() {
  FOwner->Changed();
}

void TFieldDef::WriteName(KString value) {
  FName = std::move(value);
  Changed();
}

void TFieldDef::WriteDataType(TFieldType value) {
  FDataType = value;
  Changed();
}

void TFieldDef::WriteSize(int32_t value) {
  FSize = value;
  Changed();
}

void TFieldDef::WritePrecision(int32_t value) {
  FPrecision = value;
  Changed();
}

// Required is kept as one member of the attribute set, so this and WriteAttributes change the same
// state.
void TFieldDef::WriteRequired(bool value) {
  if (value)
    FAttributes.Include(faRequired);
  else
    FAttributes.Exclude(faRequired);
  Changed();
}

// Replaces the whole set, faRequired included.
void TFieldDef::WriteAttributes(TFieldAttributes value) {
  FAttributes = value;
  Changed();
}

void TFieldDef::WriteInternalCalcField(bool value) {
  FInternalCalcField = value;
  Changed();
}

// The caller owns the result. The field has no dataset at this point, so the setters used here
// pass their closed-dataset checks.
std::unique_ptr<TField> TFieldDef::CreateField() const {
  std::unique_ptr<TField> field = CreateFieldOfType(FDataType, FSize);
  if (!field) DatabaseErrorFmt(SFieldTypeNotSupported, {FName});
  field->WriteFieldName(FName);
  field->WriteRequired(ReadRequired());
  field->WriteReadOnly(FAttributes.Contains(faReadonly));
  if (FInternalCalcField) field->WriteFieldKind(fkInternalCalc);
  // A precision of 0 or less leaves the float field's own default in place; other field classes
  // ignore it.
  if (auto* floatField = dynamic_cast<TFloatField*>(field.get()); floatField && FPrecision > 0)
    floatField->WritePrecision(FPrecision);
  return field;
}

// Refused while the dataset is open. Numbers start at 1: the third definition added gets field
// number 3, and after Clear the count starts again.
TFieldDef* TFieldDefs::Add(KString name, TFieldType dataType, int32_t size, bool required) {
  if (FDataSet && FDataSet->ReadActive()) DatabaseError(SDataSetOpen);
  FItems.push_back(
      std::make_unique<TFieldDef>(this, std::move(name), dataType, size, required, ReadCount() + 1));
  Changed();
  return FItems.back().get();
}

void TFieldDefs::Clear() {
  if (FDataSet && FDataSet->ReadActive()) DatabaseError(SDataSetOpen);
  FItems.clear();
  Changed();
}

TFieldDef* TFieldDefs::operator[](int32_t index) const {
  if (index < 0 || index >= ReadCount())
    throw EListError(u"List index out of bounds (" + IntToStr(index) + u")");
  return FItems[index].get();
}

// A walk in list order, so the first of equal names is found; -1 when there is none.
int32_t TFieldDefs::IndexOf(KStringView name) const {
  for (int32_t i = 0; i < ReadCount(); ++i)
    if (SameFieldName(FItems[i]->ReadName(), name)) return i;
  return -1;
}

TFieldDef* TFieldDefs::FindDef(KStringView name) const {
  int32_t index = IndexOf(name);
  return index < 0 ? nullptr : FItems[index].get();
}

// For callers that cannot go on without the definition; FindDef gives null instead of raising.
TFieldDef* TFieldDefs::Find(KStringView name) const {
  TFieldDef* def = FindDef(name);
  if (!def) DatabaseErrorFmt(SFieldNotFound, {name});
  return def;
}

// Asks the dataset for its definitions once. The flag is set after the call, so when the dataset
// raises, the next Update tries again.
void TFieldDefs::Update() {
  if (!FUpdated && FDataSet) {
    FDataSet->InternalInitFieldDefs();
    FUpdated = true;
  }
}

void TFieldDefs::EndUpdate() {
  // An EndUpdate without a BeginUpdate does nothing. After two nested BeginUpdate calls and three
  // changes, the second EndUpdate raises OnChange once.
  if (FUpdateCount > 0 && --FUpdateCount == 0 && FChangedInUpdate) {
    // Cleared before the report, so that changes made by the handler in an update of its own are
    // noted afresh.
    FChangedInUpdate = false;
    Changed();
  }
}

void TFieldDefs::Changed() {
  if (FUpdateCount > 0) {
    FChangedInUpdate = true;
    return;
  }
  if (OnChange) OnChange(this);
}

// Returns null for a type without a field class, which CreateField turns into an error. Size
// matters to the text, byte and BCD kinds; the others ignore it.
std::unique_ptr<TField> CreateFieldOfType(TFieldType type, int32_t size) {
  switch (type) {
    case ftBoolean:
      return std::make_unique<TBooleanField>();
    case ftSmallint:
      return std::make_unique<TSmallintField>();
    case ftInteger:
      return std::make_unique<TIntegerField>();
    case ftAutoInc:
      return std::make_unique<TAutoIncField>();
    case ftLargeint:
      return std::make_unique<TLargeintField>();
    case ftFloat:
      return std::make_unique<TFloatField>();
    case ftWideString:
    // Fixed and varying text share a class, and WriteFixedChar switches the data type. The field
    // is still without a dataset, so the switch is allowed.
    case ftFixedWideChar: {
      auto field = std::make_unique<TWideStringField>(size);
      if (type == ftFixedWideChar) field->WriteFixedChar(true);
      return field;
    }
    case ftString:
    case ftFixedChar: {
      auto field = std::make_unique<TStringField>(size);
      if (type == ftFixedChar) field->WriteFixedChar(true);
      return field;
    }
    case ftGuid:
      return std::make_unique<TGuidField>();
    case ftCurrency:
      return std::make_unique<TCurrencyField>();
    case ftBCD: {
      auto field = std::make_unique<TBCDField>();
      field->WriteSize(size);
      return field;
    }
    case ftDate:
      return std::make_unique<TDateField>();
    case ftTime:
      return std::make_unique<TTimeField>();
    case ftDateTime:
      return std::make_unique<TDateTimeField>();
    case ftBytes:
      return std::make_unique<TBytesField>(size);
    case ftVarBytes:
      return std::make_unique<TVarBytesField>(size);
    case ftBlob:
      return std::make_unique<TBlobField>();
    case ftMemo:
      return std::make_unique<TMemoField>();
    case ftWideMemo:
      return std::make_unique<TWideMemoField>();
    default:
      return nullptr;
  }
}

}  // namespace kdb
