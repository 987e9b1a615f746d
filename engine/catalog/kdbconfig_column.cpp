// Columns: type attributes by the data-type rules, validation, expressions and the lists of what
// they reference, ALTER TABLE steps, SQL text, stream forms and the origin walk of view columns.
// The column list lays out the row and keeps its selections; see kdbconfig_column.h for the
// invariants both keep.
#include "engine/catalog/kdbconfig_column.h"

#include <algorithm>
#include <atomic>
#include <unordered_set>

#include "engine/base/kdbenv.h"
#include "engine/base/kdberror.h"
#include "engine/base/kdbstring.h"
#include "engine/base/kdbstring_literal.h"
#include "engine/base/kdbtypefunc.h"
#include "engine/catalog/kdbconfig_catalog.h"
#include "engine/catalog/kdbconfig_index.h"
#include "engine/catalog/kdbconfig_root.h"
#include "engine/catalog/kdbconfig_schema.h"

namespace kdb {

namespace {

// Stored versions that introduced column fields.
constexpr Currency VersionWithGenerated = Currency::FromRaw(10000);  // read when above
// The origin flags are stored from this version on, the version itself included, while the
// generated fields need a version above theirs. Raw 10000 therefore has no generated flag and raw
// 10001 has one, whereas raw 10700 already has the origin flags. Save and Load have to apply the
// same two tests, or they would disagree about where a field starts.
constexpr Currency VersionWithOriginFlags = Currency::FromRaw(10700);

// Describes the TableColumns information table and is handed over as a whole by BuildTable.
// Character rows state a length, such as 80 for the names, while integer, boolean and large object
// rows leave it 0.
constexpr TKDBInformationColumn TableColumnsColumns[] = {
    {u"TableName", DataTypeCharacter, SubTypeVarying, 80, true, true},
    {u"Name", DataTypeCharacter, SubTypeVarying, 80, true, true},
    {u"Description", DataTypeLargeObject, SubTypeCLOB, 0, false, false},
    {u"Type", DataTypeCharacter, SubTypeVarying, 30, true, false},
    {u"Collation", DataTypeCharacter, SubTypeVarying, 80, true, false},
    {u"Length", DataTypeInteger, 0, 0, false, false},
    {u"Precision", DataTypeInteger, 0, 0, false, false},
    {u"Scale", DataTypeInteger, 0, 0, false, false},
    {u"BlobCompression", DataTypeInteger, 0, 0, false, false},
    {u"Nullable", DataTypeBoolean, 0, 0, false, false},
    {u"ErrorCode", DataTypeInteger, 0, 0, false, false},
    {u"ErrorMessage", DataTypeLargeObject, SubTypeCLOB, 0, false, false},
    {u"Generated", DataTypeBoolean, 0, 0, false, false},
    {u"GeneratedWhen", DataTypeCharacter, SubTypeVarying, 15, true, false},
    {u"GenerateExpr", DataTypeLargeObject, SubTypeCLOB, 0, false, false},
    {u"Identity", DataTypeBoolean, 0, 0, false, false},
    {u"IdentitySeed", DataTypeInteger, 0, 0, false, false},
    {u"IdentityIncrement", DataTypeInteger, 0, 0, false, false},
    {u"Computed", DataTypeBoolean, 0, 0, false, false},
    {u"ComputeExpr", DataTypeLargeObject, SubTypeCLOB, 0, false, false},
    {u"DefaultExpr", DataTypeLargeObject, SubTypeCLOB, 0, false, false},
    {u"OrdinalPos", DataTypeInteger, 0, 0, false, false},
    {u"CreateSQL", DataTypeLargeObject, SubTypeCLOB, 0, true, false},
    {u"DropSQL", DataTypeLargeObject, SubTypeCLOB, 0, true, false},
};

KString QuotedTrimmed(KStringView Text) {
  return QuoteText(TKDBConfigObject::TrimSQLText(Text), u'\'');
}

// A missing expression reads as an empty text, so callers can save, print or compare it without a
// null test.
KString ExprText(const TKDBCompiledExpr* Expr) {
  return Expr != nullptr ? Expr->ReadExpression() : KString();
}

// Relies on the type codes running without a gap from DataTypeCharacter to
// DataTypeDayTimeInterval. A type added outside that range would be refused by Validate.
bool KnownDataType(int32_t DataType) {
  return DataType >= DataTypeCharacter && DataType <= DataTypeDayTimeInterval;
}

// A selection owned by Holder: dependency messages it answers name Holder.
std::unique_ptr<TKDBSelectedColumns> NewColumnSelection(TKDBConfigObject* Holder) {
  auto selection = std::make_unique<TKDBSelectedColumns>(Holder->ReadConfig());
  selection->WriteParent(Holder);
  return selection;
}

// Functions are not columns, so they need the general selection class; the parent is set for the
// same reason as above.
std::unique_ptr<TKDBSelectedConfigObjects> NewFunctionSelection(TKDBConfigObject* Holder) {
  auto selection = std::make_unique<TKDBSelectedConfigObjects>(Holder->ReadConfig());
  selection->WriteParent(Holder);
  return selection;
}

// A missing expression of Owner, resolving in Owner's catalog.
template <typename TExpr>
void CreateExpression(TKDBColumn* Owner, std::unique_ptr<TExpr>& Expr) {
  // An existing expression is kept with its text, so the Create methods may be called again on a
  // column that already has its parts.
  if (Expr) return;
  Expr = std::make_unique<TExpr>(Owner);
  if (Owner->ReadCatalog() != nullptr) Expr->WriteCatalog(Owner->ReadCatalog());
}

// Brings a selection into order by id and leaves one entry for a column or function that an
// expression names several times. The order in which the expression named them is lost. Null and
// empty selections are left as they are.
void SortAndDeduplicate(TKDBSelectedConfigObjects* Selection) {
  if (Selection == nullptr || Selection->ReadCount() == 0) return;
  Selection->SortByID();
  Selection->RemoveDuplicates();
}

// Matches by id and not by address, so the entry of a copied definition counts as well. A column
// and a function may have the same id, so callers must pick the selection of the right kind before
// they ask.
bool SelectionHoldsID(const TKDBSelectedConfigObjects* Selection, int32_t ID) {
  if (Selection == nullptr) return false;
  for (TKDBConfigObject* item : Selection->Items())
    if (item != nullptr && item->ReadID() == ID) return true;
  return false;
}

// One step of an origin walk: the schema, table and column a dotted origin names in Catalog.
struct TOriginStep {
  TKDBConfigObject* Table = nullptr;
  TKDBCatalogTable* TableInfo = nullptr;
  // Filled last by FollowOrigin, so a column here means that Table and TableInfo are set too. The
  // walks test this field alone before they use the other two.
  TKDBColumn* Column = nullptr;
};

// Resolves the names from left to right and returns at the first one that is not found, with the
// later fields still null. A failed lookup is therefore an ordinary result here, and the caller
// decides what it means.
TOriginStep FollowOrigin(TKDBCatalog* Catalog, const KString& Schema, const KString& Table,
                         const KString& Column) {
  TOriginStep step;
  // An origin written without a schema part is looked up in the default schema of the catalog.
  TKDBSchema* schema = Schema.empty()
                           ? Catalog->ReadDefaultSchema()
                           : static_cast<TKDBSchema*>(Catalog->ReadSchemas()->FindByName(Schema, true));
  if (schema == nullptr) return step;
  step.Table = Catalog->FindVirtualTable(schema, Table, nullptr, true, true);
  if (step.Table == nullptr) return step;
  step.TableInfo = TKDBCatalog::AsCatalogTable(step.Table);
  if (step.TableInfo == nullptr) return step;
  TKDBCatalogObjects* columns = step.TableInfo->ReadColumnList();
  if (columns == nullptr) return step;
  step.Column = dynamic_cast<TKDBColumn*>(columns->FindByName(Column, true));
  return step;
}

// A table can come from either of two classes that know their catalog. A null table passes both
// casts as null and gives null.
TKDBCatalog* CatalogOfTable(TKDBConfigObject* Table) {
  if (auto* privileged = dynamic_cast<TKDBPrivilegedCatalogObject*>(Table)) return privileged->ReadCatalog();
  if (auto* object = dynamic_cast<TKDBCatalogObject*>(Table)) return object->ReadCatalog();
  return nullptr;
}

}  // namespace

// ---- Unit helpers ----------------------------------------------------------------------------

void RaiseMetadataErrorOn(const TKDBConfigObject& Object, const KString& Msg) {
  // The object words the message itself through its virtual method, which normally throws. The
  // throw that follows makes sure that this function does not return, which the Raise methods
  // below count on.
  Object.RaiseMetadataError(Msg, 0, 0);
  throw EKDBException(100, Msg);  // only reached through an override that returns
}

KString GetSQLCollationName(TKDBConfig* Config, int32_t Collation) {
  return Config != nullptr ? Config->GetInformationCollationName(Collation) : KString();
}

// The parent of a column list is the table or view that defines it. Null tells the callers that
// the list stands alone, and they then skip whatever concerns the table.
TKDBTableDefinition* GetTableDefinition(const TKDBConfigObject* List) {
  return List != nullptr
             ? TKDBConfigObject::RoleOf(List->ReadParent(), &TKDBConfigObject::ReadTableDefinitionRole)
             : nullptr;
}

// A large object has a collation only as a CLOB; GetDefinitionSQL uses this to decide whether to
// write COLLATE.
bool IsCollatedType(int32_t DataType, int32_t SubType) {
  return DataType == DataTypeCharacter || (DataType == DataTypeLargeObject && SubType == SubTypeCLOB);
}

// ---- TKDBColumn: construction and owners -----------------------------------------------------

TKDBColumn::TKDBColumn(TKDBConfig* OwnerConfig, TKDBCatalog* OwnerCatalog)
    : TKDBCatalogObject(OwnerConfig, OwnerCatalog) {}

TKDBColumn::~TKDBColumn() = default;

bool TKDBColumn::HasName(KStringView Name) const {
  return EqualsIgnoreCase(StoredName(), Name);
}

// Null for a column that is not in a column list. The methods that ask for the list then fall back
// to the column's own catalog and configuration, or do nothing.
TKDBColumns* TKDBColumn::OwnerList() const {
  return dynamic_cast<TKDBColumns*>(ReadParent());
}

// Save and Load both take their version from here, so the fields written match the fields read.
// The list's catalog decides for a column in a list, and the configuration for a column on its
// own.
Currency TKDBColumn::StoredVersion() const {
  if (TKDBColumns* list = OwnerList()) return list->ReadCatalogVersion();
  return ReadConfigVersion();
}

// The nearest source wins: the list, then the column's catalog, then the inherited value. The type
// setters pass the result to the rules that work out length and size, so a column outside its list
// may be sized by another character set.
int32_t TKDBColumn::ReadConfigCharacterSet() const {
  if (TKDBColumns* list = OwnerList()) return list->ReadCatalogCharacterSet();
  if (ReadCatalog() != nullptr) return ReadCatalog()->ReadConfigCharacterSet();
  return TKDBCatalogObject::ReadConfigCharacterSet();
}

// ---- Type ------------------------------------------------------------------------------------

void TKDBColumn::WriteDataType(int32_t Value) {
  // The rules work on copies, so nothing is stored or marked modified unless one of the six
  // attributes comes out different. A new type can change the other five as well. Set the type
  // before the subtype, and the subtype before length, scale and collation, because each of those
  // rules reads the attributes set earlier.
  int32_t dataType = FDataType, subType = FSubType, length = FLength, size = FSize, scale = FScale,
          collation = FCollation;
  ApplyDataType(ReadConfigCharacterSet(), Value, dataType, subType, length, size, scale, collation);
  if (dataType == FDataType && subType == FSubType && length == FLength && size == FSize && scale == FScale &&
      collation == FCollation)
    return;
  FDataType = dataType;
  FSubType = subType;
  FLength = length;
  FSize = size;
  FScale = scale;
  FCollation = collation;
  WriteModified(true);
}

void TKDBColumn::WriteSubType(int32_t Value) {
  int32_t subType = FSubType, length = FLength, size = FSize, scale = FScale, collation = FCollation;
  ApplySubType(ReadConfigCharacterSet(), FDataType, Value, subType, length, size, scale, collation);
  if (subType == FSubType && length == FLength && size == FSize && collation == FCollation) return;
  FSubType = subType;
  FLength = length;
  FSize = size;
  FCollation = collation;
  WriteModified(true);
}

void TKDBColumn::WriteLength(int32_t Value) {
  // The rules return length and size as a pair, and both are stored together. Row offsets are not
  // touched here; they follow when the list is laid out again, for example by its Validate.
  int32_t length = FLength, size = FSize;
  ApplyLength(ReadConfigCharacterSet(), FDataType, FSubType, Value, length, size, true);
  if (length == FLength && size == FSize) return;
  FLength = length;
  FSize = size;
  WriteModified(true);
}

void TKDBColumn::WriteScale(int32_t Value) {
  int32_t scale = FScale;
  ApplyScale(FDataType, FSubType, Value, scale);
  if (scale == FScale) return;
  FScale = scale;
  WriteModified(true);
}

void TKDBColumn::WriteCollation(int32_t Value) {
  int32_t collation = FCollation;
  ApplyCollation(FDataType, FSubType, Value, collation);
  bool changed = collation != FCollation;
  FCollation = collation;
  // Runs even when the collation stayed the same, so that key columns holding a different one are
  // brought back in line.
  PropagateCollation();
  if (changed) WriteModified(true);
}

// The four ignore flags are bits of the collation value and have no field of their own, so
// WriteCollation changes them too.
bool TKDBColumn::ReadIgnoreCase() const {
  return IsFlagBitSet(FCollation, CollationIgnoreCaseBit);
}

bool TKDBColumn::ReadIgnoreAccent() const {
  return IsFlagBitSet(FCollation, CollationIgnoreAccentBit);
}

bool TKDBColumn::ReadIgnoreKana() const {
  return IsFlagBitSet(FCollation, CollationIgnoreKanaBit);
}

bool TKDBColumn::ReadIgnoreWidth() const {
  return IsFlagBitSet(FCollation, CollationIgnoreWidthBit);
}

// Shared by the four flag setters. The bit is set or cleared in a copy, and the rules of the type
// decide what reaches FCollation.
void TKDBColumn::WriteCollationBit(int32_t Bit, bool Value) {
  int32_t collation = FCollation;
  if (Value)
    SetFlagBit(collation, Bit);
  else
    ClearFlagBit(collation, Bit);
  // Types without a collation keep none, whatever flag is asked for.
  ApplyCollation(FDataType, FSubType, collation, FCollation);
  WriteModified(true);
}

void TKDBColumn::WriteIgnoreCase(bool Value) {
  WriteCollationBit(CollationIgnoreCaseBit, Value);
}

void TKDBColumn::WriteIgnoreAccent(bool Value) {
  WriteCollationBit(CollationIgnoreAccentBit, Value);
}

void TKDBColumn::WriteIgnoreKana(bool Value) {
  WriteCollationBit(CollationIgnoreKanaBit, Value);
}

void TKDBColumn::WriteIgnoreWidth(bool Value) {
  WriteCollationBit(CollationIgnoreWidthBit, Value);
}

KString TKDBColumn::ReadDataTypeName() const {
  return GetDataTypeName(FDataType, FSubType);
}

// Room the column takes in a row. A large object takes its slot, one more than BlobSlotFieldSize,
// whatever size it declares. Other types take their size plus one, so a column of size 4 takes 5.
int32_t TKDBColumn::ReadRowsetSize() const {
  return FDataType == DataTypeLargeObject ? 1 + BlobSlotFieldSize : ReadIndexSize();
}

// Size plus one, except that INT32_MAX stays as it is, since adding to it would overflow.
int32_t TKDBColumn::ReadIndexSize() const {
  // A large object may declare any size; its slot never holds it, and no key may.
  return FSize < INT32_MAX ? FSize + 1 : INT32_MAX;
}

// ---- Plain properties ------------------------------------------------------------------------

void TKDBColumn::WriteRequired(bool Value) {
  // Writing the value already held returns early, so it does not mark the catalog modified. The
  // plain setters that follow keep to the same rule.
  if (Value == FRequired) return;
  FRequired = Value;
  WriteModified(true);
}

void TKDBColumn::WriteErrorCode(int32_t Value) {
  if (Value == FErrorCode) return;
  FErrorCode = Value;
  WriteModified(true);
}

void TKDBColumn::WriteErrorMessage(KStringView Value) {
  if (Value == FErrorMessage) return;
  FErrorMessage = KString(Value);
  WriteModified(true);
}

void TKDBColumn::WriteIdentity(bool Value) {
  if (Value == FIdentity) return;
  FIdentity = Value;
  WriteModified(true);
}

void TKDBColumn::WriteDefaultIdentity(bool Value) {
  if (Value == FDefaultIdentity) return;
  FDefaultIdentity = Value;
  WriteModified(true);
}

void TKDBColumn::WriteSeedValue(int32_t Value) {
  if (Value == FSeedValue) return;
  FSeedValue = Value;
  WriteModified(true);
}

void TKDBColumn::WriteIncrementValue(int32_t Value) {
  if (Value == FIncrementValue) return;
  FIncrementValue = Value;
  WriteModified(true);
}

void TKDBColumn::WriteAlterRestartIdentity(bool Value) {
  if (Value == FAlterRestartIdentity) return;
  // The identity flag must be written before a restart is asked for. The restart flag is neither
  // stored by Save nor copied by Assign, and setting it does not mark the column modified.
  if (Value && !FIdentity) RaiseRestartNotIdentity();
  FAlterRestartIdentity = Value;
}

void TKDBColumn::WriteBlobCompression(int32_t Value) {
  if (Value == FBlobCompression) return;
  FBlobCompression = Value;
  WriteModified(true);
}

void TKDBColumn::WriteOrigin(KStringView Value) {
  // Origins are compared without regard to case, so a value that differs in case alone leaves the
  // old spelling in place.
  if (EqualsIgnoreCase(Value, FOrigin)) return;
  FOrigin = KString(Value);
  WriteModified(true);
}

void TKDBColumn::WriteHidden(bool Value) {
  if (Value == ReadHidden()) return;
  TKDBCatalogObject::WriteHidden(Value);
  WriteModified(true);
}

void TKDBColumn::WriteReadOnly(bool Value) {
  if (Value == ReadReadOnly()) return;
  TKDBCatalogObject::WriteReadOnly(Value);
  WriteModified(true);
}

// ---- Expressions and their reference lists ----------------------------------------------------

void TKDBColumn::CreateGenerateParts() {
  // The expression and the two selections are made together because the callbacks ExprColumnFound
  // and ExprFunctionFound add to the selections and skip one that is missing. Generated and
  // computed expressions share this pair, since a column can be one or the other but not both.
  CreateExpression(this, FGenerateExpr);
  if (!FReferencedColumns) FReferencedColumns = NewColumnSelection(this);
  if (!FReferencedFunctions) FReferencedFunctions = NewFunctionSelection(this);
}

void TKDBColumn::CreateComputeParts() {
  CreateExpression(this, FComputeExpr);
  if (!FReferencedColumns) FReferencedColumns = NewColumnSelection(this);
  if (!FReferencedFunctions) FReferencedFunctions = NewFunctionSelection(this);
}

// A default has a pair of selections of its own, so compiling or dropping it leaves the references
// of a computed expression alone.
void TKDBColumn::CreateDefaultParts() {
  CreateExpression(this, FDefaultExpr);
  if (!FReferencedDefaultColumns) FReferencedDefaultColumns = NewColumnSelection(this);
  if (!FReferencedDefaultFunctions) FReferencedDefaultFunctions = NewFunctionSelection(this);
}

void TKDBColumn::FreeExpressionSelectionsUnlessUsed() {
  // With either flag on, the shared selections are still needed. WriteGenerated and WriteComputed
  // raise their own flag before they switch the other off, so a change from one to the other
  // passes through here without losing them.
  if (FGenerated || FComputed) return;
  // The columns this one referred to must not keep it as a referencing column.
  ClearExpressionReferences();
  FReferencedColumns.reset();
  FReferencedFunctions.reset();
}

// Undoes the links in both directions. This column is first taken out of the referencing list of
// the columns it names, and then its own lists are emptied. The order matters, because the columns
// to visit are found through the list that is cleared afterwards.
void TKDBColumn::ClearExpressionReferences() {
  if (FReferencedColumns) {
    for (int32_t index = 0; index < FReferencedColumns->ReadCount(); ++index) {
      TKDBColumn* referenced = FReferencedColumns->GetColumn(index);
      if (referenced != nullptr && referenced->FReferencingColumns)
        referenced->FReferencingColumns->Remove(this);
    }
    FReferencedColumns->Clear();
  }
  FReferencesFunctions = false;
  if (FReferencedFunctions) FReferencedFunctions->Clear();
}

// Defaults are not entered in the referencing lists of other columns, so there are no links back
// to remove.
void TKDBColumn::ClearDefaultReferences() {
  if (FReferencedDefaultColumns) FReferencedDefaultColumns->Clear();
  if (FReferencedDefaultFunctions) FReferencedDefaultFunctions->Clear();
}

void TKDBColumn::WriteGenerated(bool Value) {
  if (Value == FGenerated) return;
  // Raised before WriteComputed(false), which would otherwise free the shared selections. For a
  // computed column the calls run like this: FGenerated becomes true, WriteComputed drops
  // FComputeExpr but keeps the selections, and CreateGenerateParts then adds just the missing
  // expression. The two setters call each other with false alone, and that branch does not call
  // back, so they cannot loop.
  FGenerated = Value;
  if (Value) {
    WriteComputed(false);
    CreateGenerateParts();
    WriteReadOnly(true);
  } else {
    FGenerateExpr.reset();
    FreeExpressionSelectionsUnlessUsed();
  }
  WriteModified(true);
}

void TKDBColumn::WriteComputed(bool Value) {
  if (Value == FComputed) return;
  // Raised first for the same reason as in WriteGenerated, with the roles of the two flags
  // exchanged.
  FComputed = Value;
  if (Value) {
    WriteGenerated(false);
    CreateComputeParts();
    WriteReadOnly(true);
  } else {
    FComputeExpr.reset();
    FreeExpressionSelectionsUnlessUsed();
  }
  WriteModified(true);
}

void TKDBColumn::WriteDefaulted(bool Value) {
  // A clash with an identity or generated column is not refused here but in Validate, so the
  // properties can be written in any order.
  if (Value == FDefaulted) return;
  FDefaulted = Value;
  if (Value) {
    CreateDefaultParts();
  } else {
    // The default's selections serve nothing else, so they go with the expression without a test
    // of the other flags.
    FDefaultExpr.reset();
    FReferencedDefaultColumns.reset();
    FReferencedDefaultFunctions.reset();
  }
  WriteModified(true);
}

TKDBSelectedColumns& TKDBColumn::ReadReferencingColumnList() {
  if (!FReferencingColumns) FReferencingColumns = NewColumnSelection(this);
  return *FReferencingColumns;
}

// Asks without creating the list, unlike ReadReferencingColumnList, which makes one on first use.
bool TKDBColumn::ReadHasReferencingColumns() const {
  return FReferencingColumns && FReferencingColumns->ReadCount() > 0;
}

TKDBExprToken* TKDBColumn::ReadComputeTokens() const {
  return FComputed && FComputeExpr ? FComputeExpr->ReadTokens() : nullptr;
}

// Gives null instead of an empty list, so a caller needs one test to learn that no other column is
// computed or generated from this one.
const TKDBRowColumns* TKDBColumn::ReadReferencingColumns() const {
  return ReadHasReferencingColumns() ? FReferencingColumns.get() : nullptr;
}

TKDBExprColumn* TKDBColumn::ReadBaseExprColumn() {
  return ReadBaseColumn();
}

// The parser comes from the column list, like the validater and the builder below. A column
// outside a list has none of them, and the caller gets null.
TKDBExprParser* TKDBColumn::ReadListParser() const {
  TKDBColumns* list = OwnerList();
  return list != nullptr ? list->ReadParser() : nullptr;
}

TKDBExprValidater* TKDBColumn::ReadListValidater() const {
  TKDBColumns* list = OwnerList();
  return list != nullptr ? list->ReadValidater() : nullptr;
}

TKDBExprBuilder* TKDBColumn::ReadListBuilder() const {
  TKDBColumns* list = OwnerList();
  return list != nullptr ? list->ReadBuilder() : nullptr;
}

// The default expression is recognised by its address. Any other expression is taken for the
// generated or computed one, whose selections are shared. The callbacks during compilation just
// add entries, and the duplicates are removed here in one go at the end.
void TKDBColumn::ExprAfterCompile(TKDBCatalogExpr* Expr) {
  if (Expr != nullptr && Expr == FDefaultExpr.get()) {
    SortAndDeduplicate(FReferencedDefaultColumns.get());
    SortAndDeduplicate(FReferencedDefaultFunctions.get());
    return;
  }
  SortAndDeduplicate(FReferencedColumns.get());
  SortAndDeduplicate(FReferencedFunctions.get());
}

// The counterpart of ExprAfterCompile: what compiling added is dropped again, so that the next
// compile starts with empty lists. For a generated or computed expression this also removes the
// links held by other columns.
void TKDBColumn::ExprAfterDecompile(TKDBCatalogExpr* Expr) {
  if (Expr != nullptr && Expr == FDefaultExpr.get())
    ClearDefaultReferences();
  else
    ClearExpressionReferences();
}

void TKDBColumn::ExprColumnFound(TKDBCatalogExpr* Expr, TKDBExprToken* Token) {
  // A column of another source of a query is not a column of this table.
  if (Token == nullptr || Token->ReadSourceToken() != nullptr) return;
  TKDBColumns* list = OwnerList();
  if (list == nullptr) return;
  int32_t position = Token->ReadPosition();
  // The position counts columns in the table's list and is not an id, so a token that does not fit
  // the current list is ignored.
  if (position < 0 || position >= list->ReadCount()) return;
  TKDBColumn* column = list->GetColumn(position);
  // A reference to the column itself is left out of the lists. ReferencedObjectRenamed has to test
  // for that case on its own.
  if (column == this) return;
  TKDBSelectedColumns* target = Expr != nullptr && Expr == FDefaultExpr.get()
                                    ? FReferencedDefaultColumns.get()
                                    : FReferencedColumns.get();
  if (target != nullptr) target->Add(column);
}

void TKDBColumn::ExprFunctionFound(TKDBCatalogExpr* Expr, TKDBExprToken* Token) {
  if (Token == nullptr) return;
  bool isDefault = Expr != nullptr && Expr == FDefaultExpr.get();
  // Set before the operator is tested, so it also covers functions that are not toUDF and have no
  // object to list. A default expression leaves the flag alone, because it describes the generated
  // or computed expression.
  if (!isDefault) FReferencesFunctions = true;
  if (Token->ReadTokenOperator() != toUDF || ReadCatalog() == nullptr) return;
  TKDBSchema* schema = ReadCatalog()->ReadDefaultSchema();
  if (schema == nullptr) return;
  TKDBSchemaList* functions = schema->ReadFunctions();
  // As with columns, the position is an index, here into the functions of the default schema, and
  // it is checked before use.
  int32_t position = Token->ReadPosition();
  if (functions == nullptr || position < 0 || position >= functions->ReadCount()) return;
  TKDBSelectedConfigObjects* target =
      isDefault ? FReferencedDefaultFunctions.get() : FReferencedFunctions.get();
  if (target != nullptr) target->Add(functions->GetObject(position));
}

void TKDBColumn::ExprProcedureFound(TKDBCatalogExpr*, TKDBExprToken*) {}

// ---- Dependencies ----------------------------------------------------------------------------

void TKDBColumn::BuildDependencies() {
  // Starts at the virtual tables of the default schema and asks them who uses this column. The
  // users answer through their own CollectDependency, as column parts and other columns do.
  // Without a catalog or a default schema there is nothing to ask.
  if (ReadCatalog() == nullptr || ReadCatalog()->ReadDefaultSchema() == nullptr) return;
  ReadCatalog()->ReadDefaultSchema()->ReadVirtualTables()->CollectDependency(this);
}

void TKDBColumn::AlterDependents(const KString& NewName) {
  if (ReadCatalog() == nullptr || ReadCatalog()->ReadDefaultSchema() == nullptr) return;
  // The rename has to be announced while the column still has its old name, because the receivers
  // read that name from the object to find what they must replace.
  ReadCatalog()->ReadDefaultSchema()->ReadVirtualTables()->ReferencedObjectRenamed(this, NewName);
}

void TKDBColumn::CollectDependency(TKDBConfigObject* ReferencedObject) {
  // The reference lists are filled by compiling, so an uncompiled column would report no
  // dependency at all.
  Compile();
  bool isColumn = dynamic_cast<TKDBColumn*>(ReferencedObject) != nullptr;
  if (FGenerated || FComputed) {
    // Columns and functions are passed to separate selections. The selections have this column as
    // their parent, so the dependent they report is the column and not the list.
    if (isColumn && FReferencedColumns) FReferencedColumns->CollectDependency(ReferencedObject);
    if (!isColumn && FReferencedFunctions) FReferencedFunctions->CollectDependency(ReferencedObject);
  }
  if (FDefaulted) {
    if (isColumn && FReferencedDefaultColumns) FReferencedDefaultColumns->CollectDependency(ReferencedObject);
    if (!isColumn && FReferencedDefaultFunctions)
      FReferencedDefaultFunctions->CollectDependency(ReferencedObject);
  }
}

void TKDBColumn::ReferencedIDChanged(TKDBConfigObject* ReferencedObject, int32_t NewID) {
  Compile();
  // A selection that does not exist is skipped, which covers columns without expressions. The
  // flags need no test here, because a column that is neither generated, computed nor defaulted
  // has none of these lists.
  if (FReferencedColumns) FReferencedColumns->ReferencedIDChanged(ReferencedObject, NewID);
  if (FReferencedFunctions) FReferencedFunctions->ReferencedIDChanged(ReferencedObject, NewID);
  if (FReferencedDefaultColumns) FReferencedDefaultColumns->ReferencedIDChanged(ReferencedObject, NewID);
  if (FReferencedDefaultFunctions) FReferencedDefaultFunctions->ReferencedIDChanged(ReferencedObject, NewID);
}

void TKDBColumn::ReferencedObjectRenamed(TKDBConfigObject* ReferencedObject, const KString& NewName) {
  bool isColumn = dynamic_cast<TKDBColumn*>(ReferencedObject) != nullptr;
  // A column's expressions read columns of its own table only. Ids alone do not tell: an ALTER's
  // working copy holds columns of the same ids, and its rename must leave the live table alone
  // (a refused ALTER keeps it).
  if (isColumn) {
    TKDBTableDefinition* table = GetTableDefinition(OwnerList());
    if (table == nullptr ||
        table->ReadColumns()->FindByID(ReferencedObject->ReadID(), false) != ReferencedObject)
      return;
  }
  Compile();
  int32_t referencedID = ReferencedObject->ReadID();
  // This is the text to look for in the expressions, so the object must not have taken NewName
  // yet.
  KString oldName = ReferencedObject->ReadName();
  if (FGenerated || FComputed) {
    // The column itself is tested separately because its own id is not entered in its reference
    // list. Without that test, a self reference in the expression would keep the old name.
    if (isColumn && (ReferencedObject == this || SelectionHoldsID(FReferencedColumns.get(), referencedID))) {
      if (FComputeExpr) FComputeExpr->RenameSymbols(ttCOLUMNREF, oldName, NewName);
      if (FGenerateExpr) FGenerateExpr->RenameSymbols(ttCOLUMNREF, oldName, NewName);
      WriteModified(true);
    } else if (!isColumn && SelectionHoldsID(FReferencedFunctions.get(), referencedID)) {
      if (FComputeExpr) FComputeExpr->RenameSymbols(ttFUNCREF, oldName, NewName);
      if (FGenerateExpr) FGenerateExpr->RenameSymbols(ttFUNCREF, oldName, NewName);
      WriteModified(true);
    }
  }
  if (FDefaulted && FDefaultExpr) {
    if (isColumn &&
        (ReferencedObject == this || SelectionHoldsID(FReferencedDefaultColumns.get(), referencedID))) {
      FDefaultExpr->RenameSymbols(ttCOLUMNREF, oldName, NewName);
      WriteModified(true);
    } else if (!isColumn && SelectionHoldsID(FReferencedDefaultFunctions.get(), referencedID)) {
      FDefaultExpr->RenameSymbols(ttFUNCREF, oldName, NewName);
      WriteModified(true);
    }
  }
}

// ---- Origin ----------------------------------------------------------------------------------

TKDBColumn* TKDBColumn::ReadBaseColumn() {
  // Walks from a view column along its dotted origin towards the column it was taken from. The
  // walk ends at a stored table, at a view that is not updateable, at a column without an origin,
  // or where a name is not found. The last column reached is returned, so the result is not null,
  // and a column without an origin returns itself.
  TKDBColumn* current = this;
  TKDBCatalog* ownCatalog = ReadCatalog();
  // Starts with this column, so an origin that leads straight back is caught at the first step.
  std::unordered_set<TKDBColumn*> visited{this};
  while (!current->FOrigin.empty() && ownCatalog != nullptr) {
    KString database, schema, table, column;
    SplitQualifiedName(current->FOrigin, database, schema, table, column);
    TKDBCatalog* catalog = database.empty() ? ownCatalog : ownCatalog->GetDatabaseCatalog(database);
    if (catalog == nullptr) break;
    TOriginStep step = FollowOrigin(catalog, schema, table, column);
    if (step.Column == nullptr) break;
    // A damaged catalog whose view columns name each other must not walk forever.
    if (!visited.insert(step.Column).second)
      RaiseMetadataErrorOn(*this, FormatText(u"The origin %s leads back to the column", {FOrigin}));
    // Moved on before the test for the end, so the column of the stored table is itself the
    // result.
    current = step.Column;
    if (!step.TableInfo->ReadIsView() || !step.TableInfo->ReadUpdateable()) break;
  }
  return current;
}

namespace {

// Follows Origin (a column's, with Visited holding the columns already passed) from Catalog
// through views to a stored table and reports whether that table's primary key or a unique
// constraint holds the column reached. Reporter names the object of a circle's error.
void FollowOriginToKeys(const TKDBConfigObject& Reporter, const KString& Origin, TKDBCatalog* Catalog,
                        std::unordered_set<TKDBColumn*>& Visited, bool& OriginKey, bool& OriginUnique) {
  // Cleared first, so a walk that breaks off at any point leaves both answers false.
  OriginKey = false;
  OriginUnique = false;
  KString origin = Origin;
  TKDBColumn* current = nullptr;
  TKDBConfigObject* table = nullptr;
  while (!origin.empty() && Catalog != nullptr) {
    KString database, schema, tableName, column;
    SplitQualifiedName(origin, database, schema, tableName, column);
    // A database part moves the walk to that catalog; without one it stays in the catalog reached
    // so far.
    if (!database.empty()) Catalog = Catalog->GetDatabaseCatalog(database);
    if (Catalog == nullptr) return;
    TOriginStep step = FollowOrigin(Catalog, schema, tableName, column);
    if (step.Column == nullptr) return;
    if (!Visited.insert(step.Column).second)
      RaiseMetadataErrorOn(Reporter, FormatText(u"The origin %s leads back to the column", {Origin}));
    current = step.Column;
    // The next origin belongs to the view just reached, so its names must be resolved in the
    // catalog of that view.
    if (TKDBCatalog* reached = CatalogOfTable(step.Table)) Catalog = reached;
    // Unlike ReadBaseColumn, this walk also passes through views that are not updateable, because
    // it asks about keys and not about where to write.
    if (!step.TableInfo->ReadIsView()) {
      table = step.Table;
      break;
    }
    // An empty origin ends the loop with no stored table found, and both answers then stay false.
    origin = current->ReadOrigin();
  }
  TKDBTableDefinition* definition =
      TKDBConfigObject::RoleOf(table, &TKDBConfigObject::ReadTableDefinitionRole);
  if (current == nullptr || definition == nullptr || definition->ReadConstraints() == nullptr) return;
  for (TKDBConfigObject* item : definition->ReadConstraints()->Items()) {
    TKDBConstraintDefinition* constraint =
        TKDBConfigObject::RequireRole(item, &TKDBConfigObject::ReadConstraintDefinitionRole, u"a constraint");
    int32_t type = constraint->ReadConstraintType();
    // Check constraints and other kinds say nothing about uniqueness and are passed over, as are
    // keys that leave the column out.
    if ((type != ConstraintTypePrimaryKey && type != ConstraintTypeUnique) ||
        !constraint->IncludesColumn(current->ReadID()))
      continue;
    if (type == ConstraintTypePrimaryKey)
      OriginKey = true;
    else
      OriginUnique = true;
    // The first matching constraint settles the answer, so at most one of the two flags is set,
    // even for a column that is in the primary key and in a unique constraint.
    return;
  }
}

}  // namespace

void TKDBColumn::SetOriginConstraintInfo(TKDBConfigObject* TableToUse) {
  TKDBCatalog* catalog = CatalogOfTable(TableToUse);
  // The table in use decides where the walk starts; the column's own catalog is the fallback when
  // no table is given or it has no catalog.
  if (catalog == nullptr) catalog = ReadCatalog();
  std::unordered_set<TKDBColumn*> visited{this};
  FollowOriginToKeys(*this, FOrigin, catalog, visited, FOriginKey, FOriginUnique);
}

void TKDBColumn::GetOriginConstraintInfo(KStringView Origin, TKDBConfigObject* TableToUse, bool& OriginKey,
                                         bool& OriginUnique) {
  OriginKey = false;
  OriginUnique = false;
  if (TableToUse == nullptr) return;
  // Here an origin is given as text without the column that holds it, so the set starts empty and
  // a circle is noticed when the walk meets a column for the second time. The error then names the
  // table.
  std::unordered_set<TKDBColumn*> visited;
  FollowOriginToKeys(*TableToUse, KString(Origin), CatalogOfTable(TableToUse), visited, OriginKey,
                     OriginUnique);
}

// ---- ALTER TABLE -----------------------------------------------------------------------------

bool TKDBColumn::SameText(const TKDBCompiledExpr* A, const TKDBCompiledExpr* B) {
  return EqualsIgnoreCase(ExprText(A), ExprText(B));
}

// Compares the new form of a column, this object, with the old one and collects what ALTER TABLE
// has to redo. It does more than report: dependent constraints and indexes are marked as altered,
// and the old position is taken over. It must therefore run on the column that will stay.
TKDBAlterStates TKDBColumn::GetAlterState(TKDBColumn* OldColumn) {
  TKDBAlterStates result{asColumnsAltered, asColumnAltered};
  // For a column without an old form this is the whole answer, because there are no old values or
  // dependents to look at.
  if (OldColumn == nullptr) return result;
  bool bothGenerated = FGenerated && OldColumn->FGenerated;
  bool bothComputed = FComputed && OldColumn->FComputed;
  // The texts are compared only when both forms have the expression. A column that gains or loses
  // one is caught by the comparison of the flags.
  bool generateChanged = bothGenerated && !SameText(FGenerateExpr.get(), OldColumn->FGenerateExpr.get());
  bool computeChanged = bothComputed && !SameText(FComputeExpr.get(), OldColumn->FComputeExpr.get());
  bool typeChanged =
      FDataType != OldColumn->FDataType || FLength != OldColumn->FLength || FSize != OldColumn->FSize;
  // A changed computed expression is missing here on purpose: computed columns take no room in the
  // row, so no stored row becomes outdated. Switching the flag itself does alter the row layout
  // and is included.
  if (typeChanged || FGenerated != OldColumn->FGenerated || generateChanged ||
      FComputed != OldColumn->FComputed)
    result += TKDBAlterStates{asRebuild, asRebuildRows};
  if (FDataType == DataTypeLargeObject && FBlobCompression != OldColumn->FBlobCompression)
    result += TKDBAlterStates{asRebuild, asRebuildRows};
  // Rows already stored may hold nulls when NOT NULL is added, so they need a check. Removing it
  // cannot make a stored row invalid and asks for nothing.
  if (FRequired && !OldColumn->FRequired)
    result += TKDBAlterStates{asConstraintsAltered, asCheckConstraintAltered};
  // Wider than the test for rebuilding rows. A new collation or a new computed expression leaves
  // the rows alone but can change the order or the content of keys built on the column.
  bool structural = typeChanged || FCollation != OldColumn->FCollation ||
                    FGenerated != OldColumn->FGenerated || FComputed != OldColumn->FComputed ||
                    generateChanged || computeChanged;
  if (structural) {
    // Collected anew before they are read, so the loop works on the current users of the column.
    UpdateDependencies();
    if (ReadHasDependencies()) {
      TKDBSelectedConfigObjects* dependents = ReadDependencies();
      for (int32_t index = 0; index < dependents->ReadCount(); ++index) {
        TKDBConfigObject* dependent = dependents->GetConfigObject(index);
        if (TKDBConstraintDefinition* constraint = dependent->ReadConstraintDefinitionRole()) {
          constraint->WriteAltered(true);
          int32_t type = constraint->ReadConstraintType();
          // Relies on the codes of the key constraints lying next to each other, with the check
          // constraint outside that range. Keys need their indexes rebuilt, a check just needs to
          // be run again.
          if (type >= ConstraintTypePrimaryKey && type <= ConstraintTypeUnique)
            result +=
                TKDBAlterStates{asRebuild, asRebuildIndexes, asConstraintsAltered, asKeyConstraintAltered};
          else if (type == ConstraintTypeCheck)
            result += TKDBAlterStates{asConstraintsAltered, asCheckConstraintAltered};
        } else if (auto* index = dynamic_cast<TKDBIndex*>(dependent)) {
          int32_t type = index->ReadIndexType();
          // Other index types are skipped in this branch; for key constraints, the branch above
          // already asks for the rebuild of the indexes.
          if (type != IndexTypeIndex && type != IndexTypeText) continue;
          index->WriteAltered(true);
          index->ResetCollation(this);
          result += TKDBAlterStates{asRebuild, asRebuildIndexes, asIndexesAltered};
        }
      }
    }
  }
  // A generated column whose expression changed gets -1, which is no valid place in a column list,
  // instead of the place it had before.
  FOldPosition = generateChanged ? -1 : OldColumn->FOldPosition;
  return result;
}

// Copies the collation to the key columns built on this column, in indexes whose type lies between
// IndexTypePrimaryKey and IndexTypeUnique. Indexes outside that range keep the collation they
// have. Views and columns without a table are left alone.
void TKDBColumn::PropagateCollation() {
  TKDBTableDefinition* table = GetTableDefinition(OwnerList());
  if (table == nullptr || !table->ReadIsBaseTable() || table->ReadIndexes() == nullptr) return;
  TKDBIndexes* indexes = table->ReadIndexes();
  for (int32_t indexPos = 0; indexPos < indexes->ReadCount(); ++indexPos) {
    TKDBIndex* index = indexes->GetIndex(indexPos);
    int32_t type = index->ReadIndexType();
    if (type < IndexTypePrimaryKey || type > IndexTypeUnique) continue;
    TKDBIndexColumns* keys = index->ReadIndexColumns();
    for (int32_t keyPos = 0; keyPos < keys->ReadCount(); ++keyPos) {
      TKDBIndexColumn* key = keys->GetIndexColumn(keyPos);
      // Keys refer to their column by id, so the match does not depend on names.
      if (key->ReadSourceColumnID() == ReadID()) key->WriteCollation(FCollation);
    }
  }
}

// ---- SQL text --------------------------------------------------------------------------------

KString TKDBColumn::GetDefinitionSQL(bool IncludeDescription) {
  // Builds the text that follows the column name, with the clauses in a fixed order: type,
  // collation, compression, source of the value, NOT NULL and description. CREATE and ALTER texts
  // both use it.
  KString text = GetDataTypeSQL(FDataType, FSubType, FLength, FScale);
  if (IsCollatedType(FDataType, FSubType))
    text += u" COLLATE " + QuotedIdentifier(GetSQLCollationName(ReadConfig(), FCollation));
  if (FDataType == DataTypeLargeObject && FBlobCompression != 0)
    text += u" COMPRESSION " + IntToKStr(FBlobCompression);
  // One source of values is written at most, and the first flag that is set wins. An identity
  // column with seed 1 and increment 5 that is not by default gives GENERATED ALWAYS AS IDENTITY
  // (START WITH 1, INCREMENT BY 5).
  if (FGenerated) {
    text += u" GENERATED ALWAYS AS " + TrimSQLText(ExprText(FGenerateExpr.get()));
  } else if (FIdentity) {
    text += FDefaultIdentity ? u" GENERATED BY DEFAULT AS IDENTITY (START WITH "
                             : u" GENERATED ALWAYS AS IDENTITY (START WITH ";
    text += IntToKStr(FSeedValue) + u", INCREMENT BY " + IntToKStr(FIncrementValue) + u")";
  } else if (FComputed) {
    text += u" COMPUTED ALWAYS AS " + TrimSQLText(ExprText(FComputeExpr.get()));
  } else if (FDefaulted) {
    text += u" DEFAULT " + TrimSQLText(ExprText(FDefaultExpr.get()));
  }
  if (FRequired) {
    text += u" NOT NULL";
    // The message is tied to the code: with code 0 it is left out, even if a text is set. Code 7
    // with the message Missing gives NOT NULL ERROR CODE 7 MESSAGE 'Missing'.
    if (FErrorCode != 0)
      text += u" ERROR CODE " + IntToKStr(FErrorCode) + u" MESSAGE " + QuotedTrimmed(FErrorMessage);
  }
  // The qualified call reads the description from the base class, so an override of
  // ReadDescription has no say in the text.
  const KString& description = TKDBCatalogObject::ReadDescription();
  if (IncludeDescription && !description.empty()) text += u" DESCRIPTION " + QuotedTrimmed(description);
  return text;
}

KString TKDBColumn::GetCreateSQL(bool, bool, bool) {
  return QuotedIdentifier(ReadName()) + u" " + GetDefinitionSQL(true);
}

KString TKDBColumn::GetAlterSQL() {
  return FAlterSQL;
}

KString TKDBColumn::GetDropSQL(bool, bool) {
  return u"DROP COLUMN " + QuotedIdentifier(ReadName());
}

// This object is the column as it stands and OtherObject the column wanted: the name comes from
// here and the new definition from the other. The result is fetched with GetAlterSQL and stays
// empty when there is nothing to change.
void TKDBColumn::BuildDifferenceSQL(int32_t Mode, TKDBConfigObject* OtherObject, char16_t) {
  FAlterSQL.clear();
  if (Mode == DifferenceCreate) {
    FAlterSQL = u"ADD COLUMN " + GetCreateSQL(false, false, false);
  } else if (Mode == DifferenceAlter) {
    auto* other = dynamic_cast<TKDBColumn*>(OtherObject);
    // Compared without ids, so columns that differ in nothing but their id produce no statement.
    if (other == nullptr || Compare(other, false)) return;
    // The description is written even when it is empty, so that an old one is replaced. The
    // definition is asked for without it, or it would appear twice.
    FAlterSQL = u"ALTER COLUMN " + QuotedIdentifier(ReadName()) + u" AS " + other->GetDefinitionSQL(false) +
                u" DESCRIPTION " + QuotedTrimmed(other->TKDBCatalogObject::ReadDescription());
  } else if (Mode == DifferenceDrop) {
    FAlterSQL = GetDropSQL(false, false);
  }
}

// ---- Errors ----------------------------------------------------------------------------------

void TKDBColumn::RaiseInvalidDataType() const {
  // The Raise methods in this group end in RaiseMetadataErrorOn and do not return. Validate and
  // WriteAlterRestartIdentity rely on that and have no return of their own after the call.
  RaiseMetadataErrorOn(*this, FormatText(u"The data type %s is invalid", {ReadDataTypeName()}));
}

void TKDBColumn::RaiseSizeBelowMinimum() const {
  RaiseMetadataErrorOn(*this,
                       FormatText(u"The size is below the minimum of %s", {IntToKStr(MinimumColumnLength)}));
}

void TKDBColumn::RaiseSizeAboveMaximum() const {
  RaiseMetadataErrorOn(*this,
                       FormatText(u"The size is above the maximum of %s", {IntToKStr(MaximumColumnLength)}));
}

void TKDBColumn::RaiseScaleBelowMinimum() const {
  RaiseMetadataErrorOn(*this, FormatText(u"The scale is below the minimum of %s", {IntToKStr(0)}));
}

void TKDBColumn::RaiseScaleAboveMaximum() const {
  RaiseMetadataErrorOn(*this,
                       FormatText(u"The scale is above the maximum of %s", {IntToKStr(MaximumColumnScale)}));
}

void TKDBColumn::RaiseInvalidIdentityDataType() const {
  RaiseMetadataErrorOn(
      *this, FormatText(u"The data type %s is invalid for an identity column", {ReadDataTypeName()}));
}

void TKDBColumn::RaiseIdentityDefault() const {
  RaiseMetadataErrorOn(*this, u"Default expressions cannot be specified for identity columns");
}

void TKDBColumn::RaiseRestartNotIdentity() const {
  RaiseMetadataErrorOn(*this, u"Only identity columns can have their sequence restarted");
}

void TKDBColumn::RaiseInvalidCompression() const {
  RaiseMetadataErrorOn(*this, FormatText(u"The compression %s is invalid", {IntToKStr(FBlobCompression)}));
}

void TKDBColumn::RaiseIdentityGenerated() const {
  RaiseMetadataErrorOn(*this, u"Identity columns cannot be also generated columns");
}

void TKDBColumn::RaiseGeneratedDefault() const {
  RaiseMetadataErrorOn(*this, u"Default expressions cannot be specified for generated columns");
}

// ---- Life cycle ------------------------------------------------------------------------------

KString TKDBColumn::ReadTypeName() const {
  return u"column";
}

int64_t TKDBColumn::ReadMemorySize() {
  // The inherited size already contains the base part of the object, so just the difference
  // between the two classes is added, along with the strings, expressions and selections the
  // column owns.
  int64_t size = TKDBCatalogObject::ReadMemorySize() + static_cast<int64_t>(sizeof(TKDBColumn)) -
                 static_cast<int64_t>(sizeof(TKDBCatalogObject)) + StrMemorySize(FErrorMessage) +
                 StrMemorySize(FOrigin) + StrMemorySize(FAlterSQL);
  for (const TKDBCompiledExpr* expr : {static_cast<const TKDBCompiledExpr*>(FGenerateExpr.get()),
                                       static_cast<const TKDBCompiledExpr*>(FComputeExpr.get()),
                                       static_cast<const TKDBCompiledExpr*>(FDefaultExpr.get())})
    if (expr != nullptr) size += expr->ReadMemorySize();
  for (TKDBConfigObjects* selection : {static_cast<TKDBConfigObjects*>(FReferencedColumns.get()),
                                       static_cast<TKDBConfigObjects*>(FReferencingColumns.get()),
                                       static_cast<TKDBConfigObjects*>(FReferencedFunctions.get()),
                                       static_cast<TKDBConfigObjects*>(FReferencedDefaultColumns.get()),
                                       static_cast<TKDBConfigObjects*>(FReferencedDefaultFunctions.get())})
    if (selection != nullptr) size += selection->ReadMemorySize();
  return size;
}

// Copies the definition field by field without the setters, so the copy is not marked modified
// here and both expression flags can be set before the parts are made. FOldPosition, FAlterSQL and
// the restart flag are not taken over.
void TKDBColumn::Assign(TKDBConfigObject* FromObject, bool CopyReferences) {
  TKDBCatalogObject::Assign(FromObject, CopyReferences);
  auto* from = dynamic_cast<TKDBColumn*>(FromObject);
  if (from != nullptr && from != this) {
    FRowOffset = from->FRowOffset;
    FDataType = from->FDataType;
    FSubType = from->FSubType;
    FLength = from->FLength;
    FSize = from->FSize;
    FScale = from->FScale;
    FCollation = from->FCollation;
    FRequired = from->FRequired;
    FErrorCode = from->FErrorCode;
    FErrorMessage = from->FErrorMessage;
    FIdentity = from->FIdentity;
    FDefaultIdentity = from->FDefaultIdentity;
    FSeedValue = from->FSeedValue;
    FIncrementValue = from->FIncrementValue;

    // The expressions, their flags and their reference lists travel together.
    FGenerated = from->FGenerated;
    FComputed = from->FComputed;
    if (FGenerated) {
      CreateGenerateParts();
      // The source expression is used without a null test: a column with the flag on must have the
      // expression, and code that sets the flag directly has to keep to that.
      FGenerateExpr->Assign(*from->FGenerateExpr, CopyReferences);
    } else {
      FGenerateExpr.reset();
    }
    if (FComputed) {
      CreateComputeParts();
      FComputeExpr->Assign(*from->FComputeExpr, CopyReferences);
    } else {
      FComputeExpr.reset();
    }
    if (FGenerated || FComputed) {
      // The copied entries can still name columns of the source's table. The Changed method of the
      // list exchanges them for its own columns.
      FReferencedColumns->Assign(from->FReferencedColumns.get(), CopyReferences);
      FReferencesFunctions = from->FReferencesFunctions;
      FReferencedFunctions->Assign(from->FReferencedFunctions.get(), CopyReferences);
    } else {
      FReferencedColumns.reset();
      FReferencedFunctions.reset();
      FReferencesFunctions = false;
    }
    // An empty source list is not copied, and this column then goes without one.
    if (from->ReadHasReferencingColumns())
      ReadReferencingColumnList().Assign(from->FReferencingColumns.get(), CopyReferences);
    else
      FReferencingColumns.reset();

    FDefaulted = from->FDefaulted;
    if (FDefaulted) {
      CreateDefaultParts();
      FDefaultExpr->Assign(*from->FDefaultExpr, CopyReferences);
      FReferencedDefaultColumns->Assign(from->FReferencedDefaultColumns.get(), CopyReferences);
      FReferencedDefaultFunctions->Assign(from->FReferencedDefaultFunctions.get(), CopyReferences);
    } else {
      FDefaultExpr.reset();
      FReferencedDefaultColumns.reset();
      FReferencedDefaultFunctions.reset();
    }

    FBlobCompression = from->FBlobCompression;
    FOrigin = from->FOrigin;
    FOriginUnique = from->FOriginUnique;
    FOriginKey = from->FOriginKey;
  }
  // The collation was stored without WriteCollation, so the key columns have to be brought in line
  // here.
  PropagateCollation();
}

bool TKDBColumn::Compare(TKDBConfigObject* ObjectToCompare, bool CompareID) {
  if (!TKDBCatalogObject::Compare(ObjectToCompare, CompareID)) return false;
  auto* other = dynamic_cast<TKDBColumn*>(ObjectToCompare);
  if (other == nullptr) return true;
  if (FDataType != other->FDataType || FSubType != other->FSubType || FLength != other->FLength ||
      FSize != other->FSize || FScale != other->FScale || FCollation != other->FCollation ||
      FRequired != other->FRequired || FErrorCode != other->FErrorCode ||
      FErrorMessage != other->FErrorMessage)
    return false;
  // The flags are compared first; past this point both columns have the expression or neither
  // does, and the next line can use both pointers. The computed and default expressions follow the
  // same pattern.
  if (FGenerated != other->FGenerated) return false;
  if (FGenerated && !FGenerateExpr->Compare(*other->FGenerateExpr)) return false;
  if (FIdentity != other->FIdentity || FDefaultIdentity != other->FDefaultIdentity ||
      FSeedValue != other->FSeedValue || FIncrementValue != other->FIncrementValue)
    return false;
  if (FComputed != other->FComputed) return false;
  if (FComputed && !FComputeExpr->Compare(*other->FComputeExpr)) return false;
  if (FDefaulted != other->FDefaulted) return false;
  if (FDefaulted && !FDefaultExpr->Compare(*other->FDefaultExpr)) return false;
  // The origin and its flags are not compared here, so two columns that differ in nothing else
  // count as equal.
  return FBlobCompression == other->FBlobCompression;
}

void TKDBColumn::Save(TKDBMemoryStream& Stream, bool CRCOnly) {
  TKDBCatalogObject::Save(Stream, CRCOnly);
  // The checksum form is short and does not look at the stored version. A change of collation, of
  // NOT NULL or of an expression's text is not part of what the column adds to it.
  if (CRCOnly) {
    Stream.WriteInteger(FDataType);
    Stream.WriteInteger(FSubType);
    Stream.WriteInteger(FLength);
    Stream.WriteInteger(FSize);
    Stream.WriteInteger(FScale);
    Stream.WriteBoolean(FIdentity);
    Stream.WriteBoolean(FComputed);
    Stream.WriteInteger(FBlobCompression);
    return;
  }
  // From here on the order of the fields is the stored format. A new field needs a version test
  // like the ones below and the same place in Load.
  Currency version = StoredVersion();
  Stream.WriteInteger(FDataType);
  Stream.WriteInteger(FSubType);
  Stream.WriteInteger(FLength);
  Stream.WriteInteger(FSize);
  Stream.WriteInteger(FScale);
  Stream.WriteInteger(FCollation);
  Stream.WriteBoolean(FRequired);
  if (version >= KDBErrorMessageVersion) {
    Stream.WriteInteger(FErrorCode);
    Stream.WriteString(FErrorMessage);
  }
  if (version > VersionWithGenerated) {
    Stream.WriteBoolean(FGenerated);
    // The text follows the flag only when the flag is on, so Load must read the flag before it
    // knows whether a string comes next.
    if (FGenerated) Stream.WriteString(ExprText(FGenerateExpr.get()));
  }
  Stream.WriteBoolean(FIdentity);
  Stream.WriteBoolean(FDefaultIdentity);
  Stream.WriteInteger(FSeedValue);
  Stream.WriteInteger(FIncrementValue);
  Stream.WriteBoolean(FComputed);
  if (FComputed) Stream.WriteString(ExprText(FComputeExpr.get()));
  Stream.WriteBoolean(FDefaulted);
  if (FDefaulted) Stream.WriteString(ExprText(FDefaultExpr.get()));
  Stream.WriteInteger(FBlobCompression);
  Stream.WriteString(FOrigin);
  if (version >= VersionWithOriginFlags) {
    Stream.WriteBoolean(FOriginUnique);
    Stream.WriteBoolean(FOriginKey);
  }
}

void TKDBColumn::Load(TKDBMemoryStream& Stream) {
  TKDBCatalogObject::Load(Stream);
  Currency version = StoredVersion();
  FDataType = LoadInteger(Stream);
  FSubType = LoadInteger(Stream);
  FLength = LoadInteger(Stream);
  FSize = LoadInteger(Stream);
  FScale = LoadInteger(Stream);
  // Sizes lay out every row of the table: a negative one can only come from a damaged file.
  if (FLength < 0 || FSize < 0) RaiseCorruptData();
  FCollation = LoadInteger(Stream);
  FRequired = LoadBoolean(Stream);
  // An older stream does not contain these fields, and the column keeps the values it had before.
  if (version >= KDBErrorMessageVersion) {
    FErrorCode = LoadInteger(Stream);
    FErrorMessage = LoadString(Stream);
  }
  if (version > VersionWithGenerated) {
    FGenerated = LoadBoolean(Stream);
    if (FGenerated) {
      FComputed = false;
      CreateGenerateParts();
      FGenerateExpr->WriteExpression(LoadString(Stream));
    } else {
      FGenerateExpr.reset();
    }
  }
  FIdentity = LoadBoolean(Stream);
  FDefaultIdentity = LoadBoolean(Stream);
  FSeedValue = LoadInteger(Stream);
  FIncrementValue = LoadInteger(Stream);
  FComputed = LoadBoolean(Stream);
  if (FComputed) {
    CreateComputeParts();
    FComputeExpr->WriteExpression(LoadString(Stream));
  } else {
    FComputeExpr.reset();
  }
  // Generated and computed exclude each other whatever a damaged file says.
  if (FComputed && FGenerated) {
    // The computed flag wins. Its expression has just been loaded and stays, together with the
    // selections that both kinds share.
    FGenerated = false;
    FGenerateExpr.reset();
  }
  if (!FGenerated && !FComputed) {
    // Links held by other columns are removed while the list that leads to them still exists; once
    // it is freed they could not be found.
    ClearExpressionReferences();
    FReferencedColumns.reset();
    FReferencedFunctions.reset();
  }
  FDefaulted = LoadBoolean(Stream);
  if (FDefaulted) {
    CreateDefaultParts();
    FDefaultExpr->WriteExpression(LoadString(Stream));
  } else {
    FDefaultExpr.reset();
    FReferencedDefaultColumns.reset();
    FReferencedDefaultFunctions.reset();
  }
  FBlobCompression = LoadInteger(Stream);
  FOrigin = LoadString(Stream);
  if (version >= VersionWithOriginFlags) {
    FOriginUnique = LoadBoolean(Stream);
    FOriginKey = LoadBoolean(Stream);
  }
}

void TKDBColumn::Validate() {
  TKDBCatalogObject::Validate();
  // Tested first, because the limits checked after it depend on the type.
  if (!KnownDataType(FDataType)) RaiseInvalidDataType();
  if (FDataType == DataTypeCharacter || FDataType == DataTypeBytes) {
    // Length limits apply to character and byte columns alone, and scale limits to decimals; for
    // other types the two values are not checked here.
    if (FLength < MinimumColumnLength) RaiseSizeBelowMinimum();
    if (FLength > MaximumColumnLength) RaiseSizeAboveMaximum();
  } else if (FDataType == DataTypeDecimal) {
    if (FScale < 0) RaiseScaleBelowMinimum();
    if (FScale > MaximumColumnScale) RaiseScaleAboveMaximum();
  }
  if (FDataType == DataTypeLargeObject) {
    if (FBlobCompression < 0 || FBlobCompression > MaximumBlobCompression) RaiseInvalidCompression();
  } else if (FBlobCompression != 0) {
    RaiseInvalidCompression();
  }
  if (FIdentity) {
    if (FDataType != DataTypeInteger) RaiseInvalidIdentityDataType();
    // An identity column takes its values from its sequence, so a default would have no part to
    // play. Generated columns are refused a default in the same way below.
    if (FDefaulted) RaiseIdentityDefault();
  }
  if (FGenerated) {
    if (FIdentity) RaiseIdentityGenerated();
    if (FDefaulted) RaiseGeneratedDefault();
  }
}

void TKDBColumn::Compile() {
  TKDBColumns* list = OwnerList();
  // The generated expression waits until the list belongs to a parent, while the other two are
  // compiled in any case. A column in a list without a parent therefore has no references recorded
  // for its generated expression yet.
  if (FGenerateExpr && list != nullptr && list->ReadParent() != nullptr) FGenerateExpr->Compile();
  if (FComputeExpr) FComputeExpr->Compile();
  if (FDefaultExpr) FDefaultExpr->Compile();
}

void TKDBColumn::Decompile() {
  if (FGenerateExpr) FGenerateExpr->Decompile();
  if (FComputeExpr) FComputeExpr->Decompile();
  if (FDefaultExpr) FDefaultExpr->Decompile();
}

void TKDBColumn::CheckSystemObject() const {
  TKDBCatalogObject::CheckSystemObject();
  // The name of the row id column is reserved, in upper or lower case, so a column of that name
  // counts as a system object.
  if (EqualsIgnoreCase(ReadName(), RowIDColumnName)) RaiseSystemObjectError();
}

// ---- TKDBSelectedColumns ---------------------------------------------------------------------

TKDBSelectedColumns::TKDBSelectedColumns(TKDBConfig* OwnerConfig) : TKDBSelectedConfigObjects(OwnerConfig) {}

TKDBColumn* TKDBSelectedColumns::GetColumn(int32_t Index) const {
  // The cast is not checked, so nothing but columns may be added to this kind of selection.
  return static_cast<TKDBColumn*>(GetObject(Index));
}

bool TKDBSelectedColumns::ContainsID(int32_t ColumnID) const {
  return SelectionHoldsID(this, ColumnID);
}

// ---- TKDBColumns -----------------------------------------------------------------------------

namespace {

// Column lists of every session share one count, so that no two lists or layouts ever show the
// same stamp, not even a list made where a freed one lay.
uint64_t NewLayoutStamp() {
  static std::atomic<uint64_t> last{0};
  // The counter needs to hand out different numbers and orders no other memory, so relaxed
  // ordering is enough. Adding 1 makes the first stamp 1, which leaves 0 as a value that no list
  // starts with.
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

TKDBColumns::TKDBColumns(TKDBConfig* OwnerConfig, TKDBCatalog* OwnerCatalog)
    : TKDBCatalogObjects(OwnerConfig, OwnerCatalog, true), FLayoutStamp(NewLayoutStamp()) {}

TKDBColumns::~TKDBColumns() = default;

TKDBColumn* TKDBColumns::GetColumn(int32_t Index) const {
  // The unchecked cast holds because CreateObject makes columns for this list.
  return static_cast<TKDBColumn*>(GetObject(Index));
}

void TKDBColumns::CreateSelection(std::unique_ptr<TKDBSelectedColumns>& Slot) const {
  Slot = std::make_unique<TKDBSelectedColumns>(ReadConfig());
  // The list becomes the parent, so the selection can name it in messages. The cast removes const
  // because selections can also be made for readers such as ReadBlobColumns, which leave the list
  // itself unchanged.
  Slot->WriteParent(const_cast<TKDBColumns*>(this));
}

const TKDBSelectedColumns& TKDBColumns::ReadBlobColumns() const {
  return Selection(FBlobColumns);
}

void TKDBColumns::BuildRowLayout() {
  // The raising form, used by Assign, Load and Validate, where a row that is too large can still
  // be refused. Changed uses the other one.
  LayOutRows(true);
}

// Gives the columns their places in the row and sorts them into the selections in a single pass.
// The first column starts at RowHeaderSize. If that is H, and stored columns of size 4 and 8
// follow, they lie at H and H + 5, and the row is H + 14 long, because one is added to each size.
// With RaiseOnOverflow off, a row that is too large is capped without an error.
void TKDBColumns::LayOutRows(bool RaiseOnOverflow) {
  // A new stamp is taken on each run, even if the layout comes out the same, so anyone who kept
  // the old stamp can tell that offsets must be read again.
  FLayoutStamp = NewLayoutStamp();
  TKDBSelectedColumns& blobs = Selection(FBlobColumns);
  TKDBSelectedColumns& required = Selection(FRequiredColumns);
  TKDBSelectedColumns& generated = Selection(FGeneratedColumns);
  TKDBSelectedColumns& identity = Selection(FIdentityColumns);
  TKDBSelectedColumns& computed = Selection(FComputedColumns);
  TKDBSelectedColumns& defaulted = Selection(FDefaultColumns);
  TKDBSelectedColumns& varying = Selection(FVaryingColumns);
  for (TKDBSelectedColumns* selection :
       {&blobs, &required, &generated, &identity, &computed, &defaulted, &varying})
    selection->Clear();
  // Summed in 64 bits, so adding a column of the largest size cannot overflow before the cap below
  // is applied.
  int64_t rowSize = RowHeaderSize;
  for (int32_t index = 0; index < ReadCount(); ++index) {
    TKDBColumn* column = GetColumn(index);
    // A computed column gets an offset too, but it takes no room: the next column is given the
    // same one. The offset of a computed column must not be used to read the row.
    column->FRowOffset = static_cast<int32_t>(rowSize);
    if (column->FDataType == DataTypeLargeObject) blobs.Add(column);
    if (column->FRequired) required.Add(column);
    if (column->FGenerated) generated.Add(column);
    if (column->FIdentity) identity.Add(column);
    if (column->FComputed) computed.Add(column);
    if (column->FDefaulted) defaulted.Add(column);
    // The varying selection leaves computed columns out because they have no bytes in the row,
    // while the selections above take them in.
    if (!column->FComputed &&
        (column->FDataType == DataTypeCharacter || column->FDataType == DataTypeBytes) &&
        column->FSubType == SubTypeVarying)
      varying.Add(column);
    // Capped at INT32_MAX, so that the offsets still fit their type. A row of 2147483000 and a
    // column that takes 1001 would come to 2147484001 and is held at 2147483647.
    if (!column->FComputed) rowSize = std::min<int64_t>(rowSize + column->ReadRowsetSize(), INT32_MAX);
  }
  FRowsetRowSize = static_cast<int32_t>(rowSize);
  // The cap itself counts as too large, since a capped sum cannot be told from an exact one. The
  // largest row accepted is thus one below it. Offsets and selections are already set when the
  // error is raised.
  if (RaiseOnOverflow && rowSize == INT32_MAX)
    RaiseMetadataErrorOn(*this, u"The row size is above the maximum of " + IntToKStr(INT32_MAX - 1));
}

// Turns the reference lists around: a column that generated or computed columns read from gets
// those columns in its referencing list. The lists are not emptied first, so entries from an
// earlier run may be added again, and sorting with removal of duplicates at the end takes care of
// them. Defaults are not considered.
void TKDBColumns::BuildReferencingColumns() {
  for (int32_t target = 0; target < ReadCount(); ++target) {
    TKDBColumn* column = GetColumn(target);
    for (int32_t source = 0; source < ReadCount(); ++source) {
      TKDBColumn* other = GetColumn(source);
      // The column itself is passed over, and so are columns without a generated or computed
      // expression, whose reference list does not exist.
      if (other == column || !(other->FGenerated || other->FComputed)) continue;
      if (SelectionHoldsID(other->FReferencedColumns.get(), column->ReadID()))
        column->ReadReferencingColumnList().Add(other);
    }
    if (column->ReadHasReferencingColumns()) SortAndDeduplicate(column->FReferencingColumns.get());
  }
}

KString TKDBColumns::ReadTypeName() const {
  return u"column";
}

KString TKDBColumns::ReadParentName() const {
  // A temporary view is named by its internal name in messages; other parents use the inherited
  // way.
  TKDBCatalogTable* table = RoleOf(ReadParent(), &TKDBConfigObject::ReadCatalogTableRole);
  if (table != nullptr && table->ReadIsView() && ReadParent()->ReadTemporary())
    return ReadParent()->ReadInternalName();
  return TKDBCatalogObjects::ReadParentName();
}

int64_t TKDBColumns::ReadMemorySize() {
  int64_t size = TKDBCatalogObjects::ReadMemorySize();
  // Selections are made when first needed, so the empty slots are skipped.
  for (const auto* slot : {&FBlobColumns, &FRequiredColumns, &FGeneratedColumns, &FIdentityColumns,
                           &FComputedColumns, &FDefaultColumns, &FVaryingColumns})
    if (*slot) size += (*slot)->ReadMemorySize();
  return size;
}

void TKDBColumns::Assign(TKDBConfigObject* FromObject, bool CopyReferences) {
  TKDBCatalogObjects::Assign(FromObject, CopyReferences);
  // The copied columns bring the offsets of the source row with them, and the selections of this
  // list do not hold them yet, so the layout is made anew.
  BuildRowLayout();
}

void TKDBColumns::Load(TKDBMemoryStream& Stream) {
  TKDBCatalogObjects::Load(Stream);
  // Offsets and selections are not part of the stream and have to be built from the loaded
  // columns.
  BuildRowLayout();
}

void TKDBColumns::Validate() {
  TKDBCatalogObjects::Validate();
  // The setters of a column do not lay out the row, so a changed type, length or flag reaches
  // offsets and selections here. An oversized row that Changed let pass is reported here as well.
  BuildRowLayout();
}

void TKDBColumns::Compile() {
  TKDBCatalogObjects::Compile();
  // Must follow the inherited Compile, because compiling is what fills the reference lists that
  // are turned around here.
  BuildReferencingColumns();
}

void TKDBColumns::Changed() {
  TKDBCatalogObjects::Changed();
  // The reference lists of the columns may name columns that just left the list (Delete, the
  // merge-load) or columns of the list a definition was copied from (Assign): each is replaced
  // by the list's own column of the same id, or dropped. Former members may be freed already,
  // so they are recognised by address and never read.
  std::unordered_set<const TKDBConfigObject*> members(Items().begin(), Items().end());
  for (TKDBConfigObject* item : Items()) {
    auto* column = static_cast<TKDBColumn*>(item);
    for (TKDBSelectedColumns* selection :
         {column->FReferencedColumns.get(), column->FReferencingColumns.get(),
          column->FReferencedDefaultColumns.get()}) {
      if (selection == nullptr) continue;
      // Runs backwards, so deleting an entry does not move the ones still to be visited.
      for (int32_t index = selection->ReadCount() - 1; index >= 0; --index) {
        TKDBConfigObject* entry = selection->GetObject(index);
        if (members.count(entry) != 0) continue;
        // An entry that is neither a present nor a former member belongs to another list and can
        // be asked for its id. If it has id 7, this list's own column 7 takes its place.
        TKDBConfigObject* own = FFormerMembers.count(entry) != 0 ? nullptr : FindByID(entry->ReadID(), false);
        selection->Delete(index);
        // Put back at the same index, so the order by id made after compiling is kept.
        if (own != nullptr) selection->Insert(index, own);
      }
    }
  }
  // Replaced after the loop, because the loop still needs the members as they were before this
  // change.
  FFormerMembers = std::move(members);
  // Membership has changed already: a row too large for the sizes is reported by the next
  // Validate or Load, not here, where the caller could no longer tell who owns what.
  LayOutRows(false);
}

std::unique_ptr<TKDBConfigObject> TKDBColumns::CreateObject() {
  // New elements get the configuration and the catalog of the list, so their expressions resolve
  // names in the same catalog.
  return std::make_unique<TKDBColumn>(ReadConfig(), ReadCatalog());
}

int32_t TKDBColumns::GetMaximumCount() const {
  return MaximumColumns;
}

KString TKDBColumns::GetTableName() {
  return u"TableColumns";
}

void TKDBColumns::BuildTable(TKDBInformationTable& TableToUse) {
  BuildInformationTable(TableToUse, TableColumnsColumns);
}

}  // namespace kdb
