// Indexes: key columns and their collations, key and page sizes, validation, text-index words,
// ALTER TABLE steps, SQL text, stream forms and the choice of an index for a condition.
#include "engine/catalog/kdbconfig_index.h"

#include <algorithm>
#include <climits>

#include "engine/base/kdbcursor_columns.h"
#include "engine/base/kdbenv.h"
#include "engine/base/kdberror.h"
#include "engine/base/kdbstring.h"
#include "engine/base/kdbstring_collation.h"
#include "engine/base/kdbtypefunc.h"
#include "engine/catalog/kdbconfig_catalog.h"
#include "engine/catalog/kdbconfig_root.h"
#include "engine/catalog/kdbconfig_schema.h"

namespace kdb {

namespace {

// Catalogs from this version name a text index's word generator instead of numbering it.
constexpr Currency VersionWithGeneratorName = Currency::FromRaw(20300);

// Bytes of a key entry besides the key: a 2-byte row count and an 8-byte child link or row
// number; four entries and the page header fill the smallest page.
constexpr int64_t KeyEntryOverhead = 2 + 8;
constexpr int64_t KeysPerPage = 4;
constexpr int64_t IndexPageHeaderSize = 11;
// A text-index key: the word with its 2-byte count and the not-null byte.
constexpr int64_t TextKeyOverhead = 3;

constexpr TKDBInformationColumn IndexesColumns[] = {
    {u"TableName", DataTypeCharacter, SubTypeVarying, 80, true, true},
    {u"Name", DataTypeCharacter, SubTypeVarying, 80, true, true},
    {u"Description", DataTypeLargeObject, SubTypeCLOB, 0, false, false},
    {u"Type", DataTypeCharacter, SubTypeVarying, 15, true, true},
    {u"OwnerConstraint", DataTypeCharacter, SubTypeVarying, 80, true, false},
    {u"IndexedWordLength", DataTypeInteger, 0, 0, false, false},
    {u"FilterTypeColumn", DataTypeCharacter, SubTypeVarying, 80, true, false},
    {u"WordGenerator", DataTypeCharacter, SubTypeVarying, 80, true, false},
    {u"CreateSQL", DataTypeLargeObject, SubTypeCLOB, 0, true, false},
    {u"DropSQL", DataTypeLargeObject, SubTypeCLOB, 0, true, false},
};

constexpr TKDBInformationColumn IndexColumnsColumns[] = {
    {u"TableName", DataTypeCharacter, SubTypeVarying, 80, true, true},
    {u"IndexName", DataTypeCharacter, SubTypeVarying, 80, true, true},
    {u"ColumnName", DataTypeCharacter, SubTypeVarying, 80, true, true},
    {u"Descending", DataTypeBoolean, 0, 0, false, false},
    {u"Collation", DataTypeCharacter, SubTypeVarying, 80, true, false},
    {u"OrdinalPos", DataTypeInteger, 0, 0, false, false},
};

// Negative values become 0 and values beyond the int32_t range become INT32_MAX, so a huge sum
// does not wrap into a small or negative size.
int32_t Saturated(int64_t Value) {
  return static_cast<int32_t>(std::clamp<int64_t>(Value, 0, INT32_MAX));
}

bool IsCollatedColumn(const TKDBColumn* Column) {
  return Column != nullptr && IsCollatedType(Column->ReadDataType(), Column->ReadSubType());
}

bool IsWordGenerator(const TKDBConfigObject* Object) {
  return dynamic_cast<const TKDBWordGenerator*>(Object) != nullptr;
}

// A word generator or text filter whose module cannot be called from here.
[[noreturn]] void RaiseModuleUnavailable(const KString& ModuleName) {
  throw EKDBException(
      202, FormatText(u"An error occurred with the %s %s (%s)",
                      {u"module", ModuleName, u"Module execution error: the module cannot be called"}));
}

// The name a token refers to for index choice: its origin in a result, else its own.
const KString& ReferenceName(const TKDBExprToken* Token) {
  return Token->ReadOriginName().empty() ? Token->ReadName() : Token->ReadOriginName();
}

// Whether a key column can serve a reference named Name with Collation: a collation difference
// disqualifies only character columns.
bool KeyServes(const TKDBIndexColumn* Key, const KString& Name, int32_t Collation) {
  const TKDBColumn* source = Key->FindSourceColumn();
  if (source == nullptr) return false;
  if (source->ReadDataType() == DataTypeCharacter && Key->ReadCollation() != Collation) return false;
  return EqualsIgnoreCase(source->ReadName(), Name);
}

// Whether a text-index key column serves a reference: its collation, without the ignore-case
// bit a text index adds to a default collation, must be the reference's.
bool TextKeyServes(const TKDBIndexColumn* Key, const TKDBExprToken* Token) {
  const TKDBColumn* source = Key->FindSourceColumn();
  if (source == nullptr) return false;
  int32_t collation = Key->ReadCollation();
  // Works on a local copy, so the key column keeps its collation. The bit is cleared just for a
  // default collation, where DefaultCollationOf added it. A collation chosen explicitly has to
  // equal the reference's exactly, including its case bit.
  if (collation != Token->ReadCollation() && Key->ReadDefaultCollation())
    ClearFlagBit(collation, CollationIgnoreCaseBit);
  return collation == Token->ReadCollation() && EqualsIgnoreCase(source->ReadName(), Token->ReadName());
}

}  // namespace

// A key of 20 bytes needs (20 + 10) * 4 + 11 = 131 bytes, rounded up to a multiple of 8, which is
// 136. The sum is made in 64 bits because a KeySize near INT32_MAX would overflow when multiplied.
int32_t GetRequiredIndexPageSize(int32_t KeySize) {
  int64_t bytes = (static_cast<int64_t>(KeySize) + KeyEntryOverhead) * KeysPerPage + IndexPageHeaderSize;
  return Saturated((bytes + 7) / 8 * 8);
}

// ---- TKDBIndexColumn -------------------------------------------------------------------------

TKDBIndexColumn::TKDBIndexColumn(TKDBConfig* OwnerConfig, TKDBCatalog* OwnerCatalog)
    : TKDBColumnPart(OwnerConfig, OwnerCatalog, true) {}

// The index is two levels up: the parent of a key column is its list and the parent of that list
// is the index. Null while the column is in no list or the list is in no index.
TKDBIndex* TKDBIndexColumn::OwnerIndex() const {
  TKDBConfigObject* list = ReadParent();
  return list != nullptr ? dynamic_cast<TKDBIndex*>(list->ReadParent()) : nullptr;
}

TKDBConfigObject* TKDBIndexColumn::ReadPartOwner() const {
  return OwnerIndex();
}

// A key column outside an index counts as not being in a text index, so its default collation gets
// no ignore-case bit and Validate applies the rules of ordinary indexes.
bool TKDBIndexColumn::InTextIndex() const {
  TKDBIndex* index = OwnerIndex();
  return index != nullptr && index->ReadIndexType() == IndexTypeText;
}

// Climbs from the index to its list and from there to the table's columns. Null while the index is
// in no index list or that list belongs to no table.
TKDBColumns* TKDBIndexColumn::ReadPartColumns() const {
  TKDBIndex* index = OwnerIndex();
  auto* indexes = index != nullptr ? dynamic_cast<TKDBIndexes*>(index->ReadParent()) : nullptr;
  return indexes != nullptr ? indexes->GetColumns() : nullptr;
}

// Validate, GetCreateSQL and the checksum form of SaveColumnReference use the result without
// testing it, so a column that cannot be found has to end in an error here and not in null.
TKDBColumn* TKDBIndexColumn::ReadSourceColumn() const {
  if (TKDBColumn* column = FindColumn()) return column;
  // The list's own 401 names the table when there is one.
  if (TKDBColumns* columns = ReadPartColumns()) columns->FindByID(FColumnID, true);
  return ReadPartColumn();
}

// TextKeyServes takes the same bit off again when it matches a reference, so the two have to be
// changed together.
int32_t TKDBIndexColumn::DefaultCollationOf(const TKDBColumn& Column) const {
  int32_t collation = Column.ReadCollation();
  // Words are matched without regard to case unless a collation says otherwise.
  if (InTextIndex()) SetFlagBit(collation, CollationIgnoreCaseBit);
  return collation;
}

// The pointer is a cache and FColumnID is the real reference. Null drops just the pointer and
// keeps the id, so the column can still be found by it. A different column brings its own default
// collation, which discards one chosen explicitly for the previous column.
void TKDBIndexColumn::WriteSourceColumn(TKDBColumn* Value) {
  FColumn = Value;
  if (Value == nullptr || Value->ReadID() == FColumnID) return;
  FColumnID = Value->ReadID();
  if (IsCollatedColumn(Value)) FCollation = DefaultCollationOf(*Value);
  FDefaultCollation = true;
  WriteModified(true);
}

// Ignored for a column that has no collation or cannot be found. Clearing FDefaultCollation is
// what protects the chosen value from ResetCollation when the column's own collation changes
// later.
void TKDBIndexColumn::WriteCollation(int32_t Value) {
  if (Value == FCollation || !IsCollatedColumn(FindColumn())) return;
  FCollation = Value;
  FDefaultCollation = false;
  WriteModified(true);
}

void TKDBIndexColumn::WriteDescending(bool Value) {
  if (Value == FDescending) return;
  FDescending = Value;
  WriteModified(true);
}

// Called with a changed column, and does nothing unless this key refers to it. A column that no
// longer holds collated text resets the key to collation 0. Otherwise a default collation follows
// the column, while an explicit one is kept.
void TKDBIndexColumn::ResetCollation(TKDBColumn* ColumnToReset) {
  if (ColumnToReset == nullptr || ColumnToReset->ReadID() != FColumnID) return;
  if (!IsCollatedColumn(ColumnToReset)) {
    FCollation = 0;
    FDefaultCollation = true;
    WriteModified(true);
  } else if (FDefaultCollation) {
    FCollation = DefaultCollationOf(*ColumnToReset);
  }
}

void TKDBIndexColumn::RaiseBlobInNonTextIndex() const {
  RaiseMetadataErrorOn(*this, u"BLOB columns cannot be included in a non-text index");
}

void TKDBIndexColumn::RaiseNotTextColumn() const {
  RaiseMetadataErrorOn(
      *this, u"Columns that are not CHAR, VARCHAR, or CLOB columns cannot be included in a text index");
}

KString TKDBIndexColumn::ReadTypeName() const {
  return u"index column";
}

// Key columns of hidden indexes are not reported as dependents, and neither are those outside an
// index.
void TKDBIndexColumn::CollectDependency(TKDBConfigObject* ReferencedObject) {
  TKDBIndex* index = OwnerIndex();
  if (index == nullptr || index->ReadHidden()) return;
  TKDBColumnPart::CollectDependency(ReferencedObject);
}

void TKDBIndexColumn::Assign(TKDBConfigObject* FromObject, bool CopyReferences) {
  TKDBCatalogObject::Assign(FromObject, CopyReferences);
  auto* from = dynamic_cast<TKDBIndexColumn*>(FromObject);
  if (from == nullptr || from == this) return;
  AssignColumnReference(*from);
  FCollation = from->FCollation;
  FDefaultCollation = from->FDefaultCollation;
  FDescending = from->FDescending;
}

// A collation that is the column's default and the same collation chosen explicitly count as
// different, because they behave differently once the column's collation changes.
bool TKDBIndexColumn::Compare(TKDBConfigObject* ObjectToCompare, bool CompareID) {
  auto* other = dynamic_cast<TKDBIndexColumn*>(ObjectToCompare);
  if (other == nullptr || !SameColumnReference(*other, CompareID)) return false;
  return FCollation == other->FCollation && FDefaultCollation == other->FDefaultCollation &&
         FDescending == other->FDescending;
}

// The checksum form holds the column's name in place of the stored reference, so renaming the
// column changes the checksum.
void TKDBIndexColumn::SaveColumnReference(TKDBMemoryStream& Stream, bool CRCOnly) {
  if (CRCOnly)
    Stream.WriteString(ReadSourceColumn()->ReadName());
  else
    TKDBColumnPart::SaveColumnReference(Stream, CRCOnly);
}

// The full form is collation, default flag, descending flag, and Load reads them back in exactly
// this order. The checksum form ends after the collation and is not meant for Load.
void TKDBIndexColumn::Save(TKDBMemoryStream& Stream, bool CRCOnly) {
  TKDBColumnPart::Save(Stream, CRCOnly);
  Stream.WriteInteger(FCollation);
  if (CRCOnly) return;
  Stream.WriteBoolean(FDefaultCollation);
  Stream.WriteBoolean(FDescending);
}

void TKDBIndexColumn::Load(TKDBMemoryStream& Stream) {
  TKDBColumnPart::Load(Stream);
  FCollation = LoadInteger(Stream);
  FDefaultCollation = LoadBoolean(Stream);
  FDescending = LoadBoolean(Stream);
}

// ReadSourceColumn reports a missing column before its type is looked at. A text index takes
// collated columns, CLOB included, while the other kinds refuse large objects of whatever subtype.
void TKDBIndexColumn::Validate() {
  TKDBCatalogObject::Validate();
  TKDBColumn* column = ReadSourceColumn();
  if (InTextIndex()) {
    if (!IsCollatedColumn(column)) RaiseNotTextColumn();
  } else if (column->ReadDataType() == DataTypeLargeObject) {
    RaiseBlobInNonTextIndex();
  }
}

// The collation is written even when it is the default, so the resulting index does not depend on
// the column's collation at the time the statement runs.
KString TKDBIndexColumn::GetCreateSQL(bool, bool, bool) {
  TKDBColumn* column = ReadSourceColumn();
  KString text = QuotedIdentifier(column->ReadName());
  if (IsCollatedColumn(column))
    text += u" COLLATE " + QuotedIdentifier(GetSQLCollationName(ReadConfig(), FCollation));
  if (FDescending) text += u" DESC";
  return text;
}

// ---- TKDBIndexColumns ------------------------------------------------------------------------

TKDBIndexColumns::TKDBIndexColumns(TKDBConfig* OwnerConfig, TKDBCatalog* OwnerCatalog)
    : TKDBCatalogObjects(OwnerConfig, OwnerCatalog, true) {}

TKDBIndex* TKDBIndexColumns::OwnerIndex() const {
  return dynamic_cast<TKDBIndex*>(ReadParent());
}

// The value lasts until the next UpdateKeySize, which a change of the list, Load and Validate all
// trigger.
void TKDBIndexColumns::WriteKeySize(int32_t Value) {
  if (Value == FKeySize) return;
  FKeySize = Value;
  FRequiredPageSize = GetRequiredIndexPageSize(Value);
}

// The key of a text index holds one word, so its size depends on the word length and not on the
// columns: 30 characters of 2 bytes give 2 * 30 + 3 = 63 bytes, for which a page needs 304. Other
// kinds add up the index sizes of their columns, where a column that cannot be found adds nothing.
void TKDBIndexColumns::UpdateKeySize() {
  TKDBIndex* index = OwnerIndex();
  int64_t keySize = 0;
  if (index != nullptr && index->ReadIndexType() == IndexTypeText) {
    keySize =
        static_cast<int64_t>(CharacterSetCharSize(ReadCatalogCharacterSet())) * index->ReadTextWordLength() +
        TextKeyOverhead;
  } else {
    for (TKDBConfigObject* item : Items()) {
      TKDBColumn* column = static_cast<TKDBIndexColumn*>(item)->FindSourceColumn();
      if (column != nullptr) keySize += column->ReadIndexSize();
    }
  }
  // Both fields are set directly, because WriteKeySize returns early for an equal key size and
  // would then leave the page size as it was.
  FKeySize = Saturated(keySize);
  FRequiredPageSize = GetRequiredIndexPageSize(FKeySize);
}

KString TKDBIndexColumns::ReadTypeName() const {
  return u"index column";
}

// The sizes are taken from the other list and not computed: a copy whose index is in no table has
// no column list from which to compute them.
void TKDBIndexColumns::Assign(TKDBConfigObject* FromObject, bool CopyReferences) {
  TKDBCatalogObjects::Assign(FromObject, CopyReferences);
  if (auto* from = dynamic_cast<TKDBIndexColumns*>(FromObject)) {
    FKeySize = from->FKeySize;
    FRequiredPageSize = from->FRequiredPageSize;
  }
}

void TKDBIndexColumns::Load(TKDBMemoryStream& Stream) {
  TKDBCatalogObjects::Load(Stream);
  UpdateKeySize();
}

// Computed again because the columns of the table may have changed size since the last time.
// TKDBIndex::Validate compares the required page size right after this call and relies on it being
// current.
void TKDBIndexColumns::Validate() {
  TKDBCatalogObjects::Validate();
  UpdateKeySize();
}

std::unique_ptr<TKDBConfigObject> TKDBIndexColumns::CreateObject() {
  return std::make_unique<TKDBIndexColumn>(ReadConfig(), ReadCatalog());
}

// Key columns are identified by the column they refer to and not by a name of their own, so no two
// of them are reported as having the same name.
bool TKDBIndexColumns::SameName(TKDBConfigObject*, TKDBConfigObject*) {
  return false;
}

// Adding, removing or altering a key column can change the key size, so it is brought up to date
// with each change the base reports.
void TKDBIndexColumns::Changed() {
  TKDBCatalogObjects::Changed();
  UpdateKeySize();
}

KString TKDBIndexColumns::GetCreateSQLSeparator() {
  return u", ";
}

KString TKDBIndexColumns::GetTableName() {
  return u"IndexColumns";
}

void TKDBIndexColumns::BuildTable(TKDBInformationTable& TableToUse) {
  BuildInformationTable(TableToUse, IndexColumnsColumns);
}

// ---- TKDBIndex: properties -------------------------------------------------------------------

TKDBIndex::TKDBIndex(TKDBConfig* OwnerConfig, TKDBCatalog* OwnerCatalog)
    : TKDBCatalogObject(OwnerConfig, OwnerCatalog),
      FIndexColumns(std::make_unique<TKDBIndexColumns>(OwnerConfig, OwnerCatalog)) {
  // The key columns reach their index, and through it the table and the index type, by way of this
  // parent. Without it a text index would be treated as an ordinary one.
  FIndexColumns->WriteParent(this);
}

TKDBIndex::~TKDBIndex() = default;

TKDBIndexes* TKDBIndex::OwnerList() const {
  return dynamic_cast<TKDBIndexes*>(ReadParent());
}

// The catalog's version decides, since the index is stored in the catalog. An index outside an
// index list falls back on the configuration's version.
Currency TKDBIndex::StoredVersion() const {
  if (TKDBIndexes* list = OwnerList()) return list->ReadCatalogVersion();
  return ReadConfigVersion();
}

// Version 2.03 and later use the name, while 2.02 still uses the number. Save, Load and the word
// generator's accessors all ask here, so that they agree on which of the two fields counts. If
// Save and Load disagreed, the stream would be misread from that field on.
bool TKDBIndex::NamesGeneratorByName() const {
  return StoredVersion() >= VersionWithGeneratorName;
}

// Asks the index list first, then the catalog, and the base class when the index has neither.
int32_t TKDBIndex::ReadConfigCharacterSet() const {
  if (TKDBIndexes* list = OwnerList()) return list->ReadCatalogCharacterSet();
  if (ReadCatalog() != nullptr) return ReadCatalog()->ReadConfigCharacterSet();
  return TKDBCatalogObject::ReadConfigCharacterSet();
}

// Text and ordinary indexes compute their key size by different rules, so a new type needs a new
// size even with the same columns.
void TKDBIndex::WriteIndexType(int32_t Value) {
  if (Value == FIndexType) return;
  FIndexType = Value;
  FIndexColumns->UpdateKeySize();
  WriteModified(true);
}

void TKDBIndex::WriteTextWordLength(int32_t Value) {
  if (Value == FTextWordLength) return;
  FTextWordLength = Value;
  FIndexColumns->UpdateKeySize();
  WriteModified(true);
}

// Looks the constraint up by its stored id on first use and keeps the pointer. The result is null
// without an id, a base table or its constraints. An id that is not found raises an error, except
// while the table is in maintenance.
TKDBConfigObject* TKDBIndex::ReadOwnerConstraint() {
  if (FOwnerConstraint != nullptr || FOwnerConstraintID == 0) return FOwnerConstraint;
  TKDBTableDefinition* table = GetTableDefinition(OwnerList());
  if (table == nullptr || !table->ReadIsBaseTable() || table->ReadConstraints() == nullptr) return nullptr;
  FOwnerConstraint = table->ReadConstraints()->FindByID(FOwnerConstraintID, !table->ReadMaintenance());
  return FOwnerConstraint;
}

// The pointer is replaced even when the id stays the same, but just a new id counts as a
// modification, because the id is what gets stored.
void TKDBIndex::WriteOwnerConstraint(TKDBConfigObject* Value) {
  FOwnerConstraint = Value;
  int32_t id = Value != nullptr ? Value->ReadID() : 0;
  if (id == FOwnerConstraintID) return;
  FOwnerConstraintID = id;
  WriteModified(true);
}

// Null means that no filter type column is set. A stored id whose column cannot be found raises an
// error instead, so callers need not tell the two cases apart. The id is tested before the cached
// pointer, so that an id of 0 prevails.
TKDBColumn* TKDBIndex::ReadTextFilterTypeColumn() {
  if (FTextFilterTypeColumnID == 0) return nullptr;
  if (FTextFilterTypeColumn != nullptr) return FTextFilterTypeColumn;
  TKDBIndexes* list = OwnerList();
  TKDBColumns* columns = list != nullptr ? list->GetColumns() : nullptr;
  if (columns == nullptr) RaiseObjectNotFound(u"column", IntToKStr(FTextFilterTypeColumnID));
  FTextFilterTypeColumn = static_cast<TKDBColumn*>(columns->FindByID(FTextFilterTypeColumnID, true));
  return FTextFilterTypeColumn;
}

void TKDBIndex::WriteTextFilterTypeColumn(TKDBColumn* Value) {
  FTextFilterTypeColumn = Value;
  if (Value == nullptr) {
    FTextFilterTypeColumnID = 0;
    WriteModified(true);
    return;
  }
  if (Value->ReadID() == FTextFilterTypeColumnID) return;
  FTextFilterTypeColumnID = Value->ReadID();
  WriteModified(true);
}

// The stored name or id is looked up without raising an error, and a generator that is missing is
// replaced by the default one. That affects just the cached pointer: the stored name or id stays,
// so Save still writes the original reference.
TKDBWordGenerator* TKDBIndex::ReadWordGenerator() {
  if (FWordGenerator != nullptr || ReadConfig() == nullptr) return FWordGenerator;
  TKDBWordGenerators* generators = ReadConfig()->ReadWordGenerators();
  if (NamesGeneratorByName()) {
    if (!FWordGeneratorName.empty())
      FWordGenerator = static_cast<TKDBWordGenerator*>(generators->FindByName(FWordGeneratorName, false));
  } else if (FWordGeneratorID != 0) {
    FWordGenerator = static_cast<TKDBWordGenerator*>(generators->FindByID(FWordGeneratorID, false));
  }
  if (FWordGenerator == nullptr) FWordGenerator = ReadConfig()->ReadDefaultWordGenerator();
  return FWordGenerator;
}

void TKDBIndex::WriteWordGenerator(TKDBWordGenerator* Value) {
  FWordGenerator = Value;
  if (Value == nullptr) {
    FWordGeneratorName.clear();
    WriteModified(true);
    return;
  }
  // Just the field that the stored version uses is compared and written. The cached pointer has
  // already been replaced, so choosing the same generator again does not mark the index as
  // modified.
  if (NamesGeneratorByName()) {
    if (EqualsIgnoreCase(FWordGeneratorName, Value->ReadName())) return;
    FWordGeneratorName = Value->ReadName();
  } else {
    if (FWordGeneratorID == Value->ReadID()) return;
    FWordGeneratorID = Value->ReadID();
  }
  WriteModified(true);
}

// The name alone is not enough: an ordinary index that happens to have one of these names is not
// hidden and gives false.
bool TKDBIndex::ReadResultSetIndex() const {
  if (!ReadHidden()) return false;
  KString name = ReadName();
  return EqualsIgnoreCase(name, u"__OrderBy") || EqualsIgnoreCase(name, u"__Distinct") ||
         EqualsIgnoreCase(name, u"__GroupBy");
}

// ---- Text-index words ------------------------------------------------------------------------

int32_t TKDBIndex::WordCollation() const {
  // The collation of the first key column applies to all words of the index, however many columns
  // it has. An index without columns uses 0.
  return FIndexColumns->ReadCount() > 0 ? FIndexColumns->GetIndexColumn(0)->ReadCollation() : 0;
}

// The first filter whose type matches, ignoring case, is used. A type with no filter leaves the
// text as it is. A filter whose module cannot be called raises error 202, since passing the raw
// text on would put its markup among the indexed words.
void TKDBIndex::FilterText(const KString& FilterType, const KString& TextToFilter, KString& FilteredText) {
  TKDBTextFilters* filters = ReadConfig() != nullptr ? ReadConfig()->ReadTextFilters() : nullptr;
  TKDBTextFilter* filter = nullptr;
  for (int32_t index = 0; filters != nullptr && index < filters->ReadCount() && filter == nullptr; ++index)
    if (EqualsIgnoreCase(filters->GetTextFilter(index)->ReadFilterType(), FilterType))
      filter = filters->GetTextFilter(index);
  if (filter == nullptr) {
    FilteredText = TextToFilter;
    return;
  }
  TKDBTextFilterModule* module = filter->ReadTextFilterModuleRole();
  if (module == nullptr) RaiseModuleUnavailable(filter->ReadModuleName());
  FilteredText = module->FilterText(WordCollation(), FilterType, TextToFilter);
}

// Used with SearchWords to tell whether the words are for a search, so that stored and sought
// words come from the same extractor and are cut in the same way. Position starts at 1 and is
// moved on by the extractor. An empty word ends the text.
std::unique_ptr<TKDBWordList> TKDBIndex::BuildWordList(const KString& Value, bool SearchWords) {
  int32_t collation = WordCollation();
  auto words = std::make_unique<TKDBWordList>(collation);
  TKDBWordGenerator* generator = ReadWordGenerator();
  TKDBWordGeneratorModule* module = nullptr;
  // The system generator stands for the built-in extractor and calls no module.
  if (generator != nullptr && !generator->ReadSystemObject()) {
    module = generator->ReadWordGeneratorModuleRole();
    // A null module means the built-in extractor in the loop below, so a missing one has to stop
    // here. Otherwise the words would silently be split by different rules.
    if (module == nullptr) RaiseModuleUnavailable(generator->ReadModuleName());
  }
  int32_t position = 1;
  for (;;) {
    int32_t before = position;
    KString word = module == nullptr ? ExtractNextWord(collation, Value, position, SearchWords)
                                     : module->GetNextTextIndexWord(collation, Value, position, SearchWords);
    if (word.empty()) break;
    // With a word length of 4, "index" is stored and sought as "inde", so a longer word still
    // finds its entry. A length of 0 or less cuts nothing.
    if (FTextWordLength > 0 && static_cast<int64_t>(word.size()) > FTextWordLength)
      word.resize(static_cast<size_t>(FTextWordLength));
    words->Add(word);
    // A module that hands out words without moving on would never reach the end of the text.
    if (position <= before) break;
  }
  return words;
}

void TKDBIndex::ResetCollation(TKDBColumn* Column) {
  for (int32_t index = 0; index < FIndexColumns->ReadCount(); ++index)
    FIndexColumns->GetIndexColumn(index)->ResetCollation(Column);
}

// Tells what altering OldIndex into this index requires. Different key columns call for a rebuild,
// and for a text index so does a different word length, filter type column or word generator,
// because the stored words would no longer match. A new description alone gives just
// asIndexAltered.
TKDBAlterStates TKDBIndex::GetAlterState(TKDBIndex* OldIndex) {
  FAltered = true;
  TKDBAlterStates result{asIndexAltered};
  if (OldIndex == nullptr) return result;
  if (!FIndexColumns->Compare(OldIndex->FIndexColumns.get(), true)) result.Include(asRebuildIndex);
  if (FIndexType == IndexTypeText && (FTextWordLength != OldIndex->FTextWordLength ||
                                      FTextFilterTypeColumnID != OldIndex->FTextFilterTypeColumnID ||
                                      FWordGeneratorID != OldIndex->FWordGeneratorID ||
                                      !EqualsIgnoreCase(FWordGeneratorName, OldIndex->FWordGeneratorName)))
    result.Include(asRebuildIndex);
  return result;
}

// ---- SQL text --------------------------------------------------------------------------------

KString TKDBIndex::QuotedTableName() const {
  return QuotedIdentifier(ReadParentName());
}

// The text starts after the verb, so that CREATE and ALTER can both use it. ALTER leaves the
// options out and appends just those that differ.
KString TKDBIndex::GetDefinitionSQL(bool IncludeOptions) {
  KString text = FIndexType == IndexTypeText ? u"TEXT INDEX " : u"INDEX ";
  text += QuotedIdentifier(ReadName()) + u" ON " + QuotedTableName() + u" (" +
          FIndexColumns->GetCreateSQL(false, false, false) + u")";
  if (!IncludeOptions) return text;
  if (!ReadDescription().empty()) text += TextClauseSQL(u"DESCRIPTION", ReadDescription());
  if (FIndexType == IndexTypeText) {
    text += u"\r\nINDEXED WORD LENGTH " + IntToKStr(FTextWordLength);
    if (TKDBColumn* filterColumn = ReadTextFilterTypeColumn())
      text += u"\r\nFILTER TYPE COLUMN " + QuotedIdentifier(filterColumn->ReadName());
    TKDBConfigObject* generator = ReadWordGenerator();
    text +=
        u"\r\nWORD GENERATOR " + QuotedIdentifier(generator != nullptr ? generator->ReadName() : KString());
  }
  return text;
}

// Index kinds other than plain and text give empty text, as they have no CREATE INDEX statement of
// their own.
KString TKDBIndex::GetCreateSQL(bool, bool, bool) {
  if (FIndexType != IndexTypeIndex && FIndexType != IndexTypeText) return {};
  return u"CREATE " + GetDefinitionSQL(true);
}

// Returns what the last BuildDifferenceSQL prepared, and is empty before the first call.
KString TKDBIndex::GetAlterSQL() {
  return FAlterSQL;
}

KString TKDBIndex::GetDropSQL(bool, bool) {
  return u"DROP INDEX " + QuotedIdentifier(ReadName()) + u" FROM " + QuotedTableName();
}

// For an alteration this index is the present state and OtherObject the wanted one, so the text
// describes the other. Equal indexes leave it empty, which keeps them out of the difference. The
// key columns are repeated even when just the description changes.
void TKDBIndex::BuildDifferenceSQL(int32_t Mode, TKDBConfigObject* OtherObject, char16_t) {
  FAlterSQL.clear();
  if (Mode == DifferenceCreate) {
    FAlterSQL = GetCreateSQL(false, false, false);
  } else if (Mode == DifferenceAlter) {
    auto* other = dynamic_cast<TKDBIndex*>(OtherObject);
    if (other == nullptr || Compare(other, false)) return;
    FAlterSQL = u"ALTER " + other->GetDefinitionSQL(false);
    // An empty description is written here, unlike in GetDefinitionSQL: leaving the clause out
    // would keep the old description.
    if (ReadDescription() != other->ReadDescription())
      FAlterSQL += TextClauseSQL(u"DESCRIPTION", other->ReadDescription());
    if (other->FIndexType == IndexTypeText) {
      if (FTextWordLength != other->FTextWordLength)
        FAlterSQL += u"\r\nINDEXED WORD LENGTH " + IntToKStr(other->FTextWordLength);
      TKDBColumn* otherFilter = other->ReadTextFilterTypeColumn();
      // When the wanted index has no filter type column, the clause is written with an empty name,
      // because an absent clause would say nothing about the change.
      if (ReadTextFilterTypeColumn() != otherFilter)
        FAlterSQL += u"\r\nFILTER TYPE COLUMN " +
                     QuotedIdentifier(otherFilter != nullptr ? otherFilter->ReadName() : KString());
      TKDBConfigObject* otherGenerator = other->ReadWordGenerator();
      if (ReadWordGenerator() != otherGenerator)
        FAlterSQL += u"\r\nWORD GENERATOR " +
                     QuotedIdentifier(otherGenerator != nullptr ? otherGenerator->ReadName() : KString());
    }
  } else if (Mode == DifferenceDrop) {
    FAlterSQL = GetDropSQL(false, false);
  }
}

void TKDBIndex::RaiseWordSizeBelowMinimum() const {
  RaiseMetadataErrorOn(
      *this, FormatText(u"The word size is below the minimum of %s", {IntToKStr(MinimumTextWordLength)}));
}

void TKDBIndex::RaiseWordSizeAboveMaximum() const {
  RaiseMetadataErrorOn(
      *this, FormatText(u"The word size is above the maximum of %s", {IntToKStr(MaximumTextWordLength)}));
}

void TKDBIndex::RaiseFilterTypeColumnNotChar() const {
  RaiseMetadataErrorOn(*this, u"The text filter type column must be a CHAR column");
}

// ---- TKDBIndex: overrides --------------------------------------------------------------------

void TKDBIndex::WriteHidden(bool Value) {
  if (Value == ReadHidden()) return;
  TKDBCatalogObject::WriteHidden(Value);
  WriteModified(true);
}

// Passed on to the key column list, as in the two setters below, so that the list carries the same
// flag as its index.
void TKDBIndex::WriteSystemObject(bool Value) {
  TKDBCatalogObject::WriteSystemObject(Value);
  FIndexColumns->WriteSystemObject(Value);
}

void TKDBIndex::WriteTemporary(bool Value) {
  TKDBCatalogObject::WriteTemporary(Value);
  FIndexColumns->WriteTemporary(Value);
}

void TKDBIndex::WriteTemporaryForSession(bool Value) {
  TKDBCatalogObject::WriteTemporaryForSession(Value);
  FIndexColumns->WriteTemporaryForSession(Value);
}

KString TKDBIndex::ReadTypeName() const {
  return u"index";
}

// Drops the cached pointers before the objects behind them can go away. The ids and the generator
// name stay, so the next read looks the objects up again.
void TKDBIndex::ClearDependencies() {
  TKDBCatalogObject::ClearDependencies();
  FOwnerConstraint = nullptr;
  FTextFilterTypeColumn = nullptr;
  FWordGenerator = nullptr;
}

// Looks for dependents of the index among the virtual tables of the Default schema. Without a
// catalog or that schema nothing is collected.
void TKDBIndex::BuildDependencies() {
  if (ReadCatalog() == nullptr || ReadCatalog()->ReadDefaultSchema() == nullptr) return;
  ReadCatalog()->ReadDefaultSchema()->ReadVirtualTables()->CollectDependency(this);
}

// The table that holds the index list stands for the index. An index in no list, or in a list
// without a parent, stands for itself.
TKDBConfigObject* TKDBIndex::ReadDependencyParentObject() {
  TKDBIndexes* list = OwnerList();
  return list != nullptr && list->ReadParent() != nullptr ? list->ReadParent() : this;
}

// Checks the object's type before its id, since a different kind of object may have the same
// number as the filter type column. The column is matched by id and the word generator by name.
void TKDBIndex::CollectDependency(TKDBConfigObject* ReferencedObject) {
  if (FIndexType != IndexTypeIndex && FIndexType != IndexTypeText) return;
  FIndexColumns->CollectDependency(ReferencedObject);
  if (FIndexType != IndexTypeText) return;
  bool refers = false;
  if (dynamic_cast<TKDBColumn*>(ReferencedObject) != nullptr)
    refers = FTextFilterTypeColumnID != 0 && ReferencedObject->ReadID() == FTextFilterTypeColumnID;
  else if (IsWordGenerator(ReferencedObject))
    refers = EqualsIgnoreCase(ReferencedObject->ReadName(), FWordGeneratorName);
  if (refers) ReferencedObject->ReadDependencies()->Add(this);
}

// The filter type column is stored as an id, so it has to follow the change like the key columns,
// or later lookups would miss the column.
void TKDBIndex::ReferencedIDChanged(TKDBConfigObject* ReferencedObject, int32_t NewID) {
  FIndexColumns->ReferencedIDChanged(ReferencedObject, NewID);
  if (FIndexType == IndexTypeText && dynamic_cast<TKDBColumn*>(ReferencedObject) != nullptr &&
      FTextFilterTypeColumnID != 0 && ReferencedObject->ReadID() == FTextFilterTypeColumnID)
    FTextFilterTypeColumnID = NewID;
}

// Has to be called while the generator still has its old name, because the stored name is compared
// with it. The cached pointer remains valid, as the object is the same.
void TKDBIndex::ReferencedObjectRenamed(TKDBConfigObject* ReferencedObject, const KString& NewName) {
  if (FIndexType != IndexTypeText || !IsWordGenerator(ReferencedObject) || FWordGeneratorName.empty() ||
      !EqualsIgnoreCase(ReferencedObject->ReadName(), FWordGeneratorName))
    return;
  FWordGeneratorName = NewName;
  WriteModified(true);
}

// The cached pointer is cleared along with the name, so that the index does not go on using the
// dropped generator. The next read then falls back on the default one.
void TKDBIndex::ReferencedObjectDropped(TKDBConfigObject* ReferencedObject) {
  if (FIndexType != IndexTypeText || !IsWordGenerator(ReferencedObject) || FWordGeneratorName.empty() ||
      !EqualsIgnoreCase(ReferencedObject->ReadName(), FWordGeneratorName))
    return;
  FWordGeneratorName.clear();
  FWordGenerator = nullptr;
  WriteModified(true);
}

// An index that belongs to a constraint is left out of the selection, so a difference writes no
// separate statement for it.
void TKDBIndex::AddToSelection(TKDBSelectedConfigObjects* Selection) {
  if (FOwnerConstraintID != 0) return;
  TKDBCatalogObject::AddToSelection(Selection);
}

// The base's figure already includes the size of a TKDBCatalogObject, so that part is subtracted
// to keep it from being counted twice.
int64_t TKDBIndex::ReadMemorySize() {
  return TKDBCatalogObject::ReadMemorySize() + static_cast<int64_t>(sizeof(TKDBIndex)) -
         static_cast<int64_t>(sizeof(TKDBCatalogObject)) + FIndexColumns->ReadMemorySize() +
         StrMemorySize(FWordGeneratorName) + StrMemorySize(FAlterSQL);
}

int64_t TKDBIndex::ReadMemoryCount() {
  return TKDBCatalogObject::ReadMemoryCount() + FIndexColumns->ReadMemoryCount();
}

void TKDBIndex::Reset() {
  TKDBCatalogObject::Reset();
  FIndexColumns->Reset();
}

// Takes over ids and the generator name but not the cached pointers, which lead into the other
// index's table and configuration. A new copy finds the objects through its own lists.
void TKDBIndex::Assign(TKDBConfigObject* FromObject, bool CopyReferences) {
  TKDBCatalogObject::Assign(FromObject, CopyReferences);
  auto* from = dynamic_cast<TKDBIndex*>(FromObject);
  if (from == nullptr || from == this) return;
  FIndexType = from->FIndexType;
  FIndexColumns->Assign(from->FIndexColumns.get(), CopyReferences);
  FOwnerConstraintID = from->FOwnerConstraintID;
  FTextWordLength = from->FTextWordLength;
  FTextFilterTypeColumnID = from->FTextFilterTypeColumnID;
  FWordGeneratorID = from->FWordGeneratorID;
  FWordGeneratorName = from->FWordGeneratorName;
}

// With CompareID the two are compared as states of the same database. Without it they may come
// from different ones, where ids mean nothing: the filter type columns are then matched by name,
// and the ids of the owner constraint and the word generator are not compared.
bool TKDBIndex::Compare(TKDBConfigObject* ObjectToCompare, bool CompareID) {
  if (!TKDBCatalogObject::Compare(ObjectToCompare, CompareID)) return false;
  auto* other = dynamic_cast<TKDBIndex*>(ObjectToCompare);
  if (other == nullptr) return true;
  if (FIndexType != other->FIndexType) return false;
  if (!FIndexColumns->Compare(other->FIndexColumns.get(), CompareID)) return false;
  if (CompareID && FOwnerConstraintID != other->FOwnerConstraintID) return false;
  if (FTextWordLength != other->FTextWordLength) return false;
  if (CompareID) {
    if (FTextFilterTypeColumnID != other->FTextFilterTypeColumnID) return false;
  } else if (FTextFilterTypeColumnID != 0 && other->FTextFilterTypeColumnID != 0) {
    // Both ids are known to be set at this point, so neither call returns null and the names can
    // be read directly.
    TKDBColumn* mine = ReadTextFilterTypeColumn();
    TKDBColumn* theirs = other->ReadTextFilterTypeColumn();
    if (!EqualsIgnoreCase(mine->ReadName(), theirs->ReadName())) return false;
  }
  if (CompareID && FWordGeneratorID != other->FWordGeneratorID) return false;
  return EqualsIgnoreCase(FWordGeneratorName, other->FWordGeneratorName);
}

// The fields after the key columns depend on the kind: constraint kinds store the constraint's id,
// text indexes their word settings, and plain indexes nothing more. Load repeats the same tests in
// the same order, so a change here needs the same change there.
void TKDBIndex::Save(TKDBMemoryStream& Stream, bool CRCOnly) {
  TKDBCatalogObject::Save(Stream, CRCOnly);
  Stream.WriteInteger(FIndexType);
  FIndexColumns->Save(Stream, CRCOnly);
  if (CRCOnly) {
    if (FIndexType == IndexTypeText) Stream.WriteInteger(FTextWordLength);
    return;
  }
  // Relies on the constraint kinds having adjacent numbers. A new kind numbered between them would
  // also be stored with a constraint id.
  if (FIndexType >= IndexTypePrimaryKey && FIndexType <= IndexTypeUnique)
    Stream.WriteInteger(FOwnerConstraintID);
  if (FIndexType == IndexTypeText) {
    Stream.WriteInteger(FTextWordLength);
    Stream.WriteInteger(FTextFilterTypeColumnID);
    if (NamesGeneratorByName())
      Stream.WriteString(FWordGeneratorName);
    else
      Stream.WriteInteger(FWordGeneratorID);
  }
}

void TKDBIndex::Load(TKDBMemoryStream& Stream) {
  TKDBCatalogObject::Load(Stream);
  FIndexType = LoadInteger(Stream);
  // The fields after the key columns depend on the kind; any other kind cannot be read on.
  if (FIndexType < IndexTypeIndex || FIndexType > IndexTypeText) RaiseCorruptData();
  FIndexColumns->Load(Stream);
  if (FIndexType >= IndexTypePrimaryKey && FIndexType <= IndexTypeUnique)
    FOwnerConstraintID = LoadInteger(Stream);
  if (FIndexType == IndexTypeText) {
    FTextWordLength = LoadInteger(Stream);
    FTextFilterTypeColumnID = LoadInteger(Stream);
    if (NamesGeneratorByName())
      FWordGeneratorName = LoadString(Stream);
    else
      FWordGeneratorID = LoadInteger(Stream);
  }
}

void TKDBIndex::Validate() {
  TKDBCatalogObject::Validate();
  // Has to come before the page size test, because it brings the key size and the required page
  // size up to date.
  FIndexColumns->Validate();
  TKDBTableDefinition* table = GetTableDefinition(OwnerList());
  // Just base tables are tested. A key of 63 bytes, for example, needs a page of 304 bytes, and a
  // table with a smaller index page size is refused.
  if (table != nullptr && table->ReadIsBaseTable() && table->ReadIndexPageSize() < ReadRequiredPageSize())
    RaiseMetadataErrorOn(*this, FormatText(u"The index page size is below the required of %s",
                                           {IntToKStr(ReadRequiredPageSize())}));
  // Neither Load nor Assign sets this flag. It is derived from the kind here.
  FUniqueKeys = FIndexType == IndexTypePrimaryKey;
  if (FIndexType != IndexTypeText) return;
  if (FTextWordLength < MinimumTextWordLength) RaiseWordSizeBelowMinimum();
  if (FTextWordLength > MaximumTextWordLength) RaiseWordSizeAboveMaximum();
  TKDBColumn* filterColumn = ReadTextFilterTypeColumn();
  if (filterColumn != nullptr && filterColumn->ReadDataType() != DataTypeCharacter)
    RaiseFilterTypeColumnNotChar();
  // Looks at the stored reference, because ReadWordGenerator would return the default even when
  // none is stored. Writing the default into the index fixes the choice, so a later change of
  // default does not alter how its words are made. It also marks the index as modified.
  bool generatorStored = NamesGeneratorByName() ? !FWordGeneratorName.empty() : FWordGeneratorID != 0;
  if (!generatorStored) {
    TKDBWordGenerator* defaultGenerator =
        ReadConfig() != nullptr ? ReadConfig()->ReadDefaultWordGenerator() : nullptr;
    if (defaultGenerator != nullptr) WriteWordGenerator(defaultGenerator);
  }
}

// An index that belongs to a constraint is refused with the same error as a system object, so it
// cannot be handled apart from its constraint.
void TKDBIndex::CheckSystemObject() const {
  TKDBCatalogObject::CheckSystemObject();
  if (FOwnerConstraintID != 0) RaiseSystemObjectError();
}

// ---- TKDBIndexes -----------------------------------------------------------------------------

TKDBIndexes::TKDBIndexes(TKDBConfig* OwnerConfig, TKDBCatalog* OwnerCatalog)
    : TKDBCatalogObjects(OwnerConfig, OwnerCatalog, true) {}

TKDBColumns* TKDBIndexes::GetColumns() const {
  TKDBTableDefinition* table = GetTableDefinition(this);
  return table != nullptr ? table->ReadColumns() : nullptr;
}

// The leading key columns have to match the elements of a row value in order and share one
// direction. For (A, B), an index on (B, A) or on (A, B DESC) does not serve. Of indexes on (A, B,
// C) with 24 bytes and (A, B) with 16, the second is chosen for its smaller key. Equal sizes keep
// the earlier index, and -1 means none.
int32_t TKDBIndexes::GetIndexNumberForToken(TKDBExprToken* Token) {
  if (Token == nullptr) return -1;
  bool rowValue = Token->ReadTokenType() == ttROWVALUE;
  int32_t needed = rowValue ? Token->ReadNumArguments() : 1;
  if (needed <= 0) return -1;
  int32_t best = -1;
  int32_t bestKeySize = 0;
  for (int32_t position = 0; position < ReadCount(); ++position) {
    TKDBIndex* index = GetIndex(position);
    TKDBIndexColumns* keys = index->ReadIndexColumns();
    if (index->ReadIndexType() == IndexTypeText || keys->ReadCount() < needed) continue;
    bool serves = true;
    for (int32_t element = 0; element < needed && serves; ++element) {
      const TKDBExprToken* reference = rowValue ? Token->ReadArgument(element) : Token;
      TKDBIndexColumn* key = keys->GetIndexColumn(element);
      serves = reference != nullptr && KeyServes(key, ReferenceName(reference), reference->ReadCollation()) &&
               key->ReadDescending() == keys->GetIndexColumn(0)->ReadDescending();
    }
    if (!serves) continue;
    // The test for best < 0 is needed because bestKeySize starts at 0, and no key size would be
    // below that.
    if (best < 0 || index->ReadKeySize() < bestKeySize) {
      best = position;
      bestKeySize = index->ReadKeySize();
    }
  }
  return best;
}

// Returns the first text index that serves, without comparing key sizes or directions. A row value
// needs a match for each of its elements, in order, among the leading key columns.
int32_t TKDBIndexes::GetTextIndexNumberForToken(TKDBExprToken* Token) {
  if (Token == nullptr) return -1;
  bool rowValue = Token->ReadTokenType() == ttROWVALUE;
  int32_t needed = rowValue ? Token->ReadNumArguments() : 1;
  if (needed <= 0) return -1;
  for (int32_t position = 0; position < ReadCount(); ++position) {
    TKDBIndex* index = GetIndex(position);
    TKDBIndexColumns* keys = index->ReadIndexColumns();
    if (index->ReadIndexType() != IndexTypeText || keys->ReadCount() < needed) continue;
    bool serves = true;
    for (int32_t element = 0; element < needed && serves; ++element) {
      const TKDBExprToken* reference = rowValue ? Token->ReadArgument(element) : Token;
      serves = reference != nullptr && TextKeyServes(keys->GetIndexColumn(element), reference);
    }
    if (serves) return position;
  }
  return -1;
}

int32_t TKDBIndexes::GetIndexNumberForType(int32_t IndexType) const {
  for (int32_t position = 0; position < ReadCount(); ++position)
    if (GetIndex(position)->ReadIndexType() == IndexType) return position;
  return -1;
}

KString TKDBIndexes::ReadTypeName() const {
  return u"index";
}

std::unique_ptr<TKDBConfigObject> TKDBIndexes::CreateObject() {
  return std::make_unique<TKDBIndex>(ReadConfig(), ReadCatalog());
}

// The limits for stored indexes apply to base tables, with a separate one for system tables. A
// list without a base table behind it gets the general MaximumIndexes.
int32_t TKDBIndexes::GetMaximumCount() const {
  TKDBTableDefinition* table = GetTableDefinition(this);
  if (table == nullptr || !table->ReadIsBaseTable()) return MaximumIndexes;
  return ReadSystemObject() ? MaximumSystemTableIndexes : MaximumStoredIndexes;
}

KString TKDBIndexes::GetTableName() {
  return u"Indexes";
}

void TKDBIndexes::BuildTable(TKDBInformationTable& TableToUse) {
  BuildInformationTable(TableToUse, IndexesColumns);
}

}  // namespace kdb
