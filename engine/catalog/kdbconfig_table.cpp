/*
 * Implements the catalog's tables: the user version of schema objects, the columns, indexes and
 * triggers common to tables and views, and a base table's constraints, storage sizes, publishing
 * state and SQL text. An operation usually runs the base class part first and then passes the call
 * to the owned lists, so a base table adds its constraints to what the virtual table did. Save and
 * Load must agree field by field, with the stored version deciding which fields are read. The
 * lists refer to one another, which fixes the order in which they are filled and freed.
 */
#include "engine/catalog/kdbconfig_table.h"

#include <algorithm>
#include <map>
#include <utility>

#include "engine/base/kdbdatetime.h"
#include "engine/base/kdberror.h"
#include "engine/base/kdblockmgr.h"
#include "engine/base/kdbstring.h"
#include "engine/base/kdbstring_literal.h"
#include "engine/base/kdbtypefunc.h"
#include "engine/catalog/kdbconfig_constraint.h"
#include "engine/catalog/kdbconfig_depend.h"
#include "engine/catalog/kdbconfig_privilege.h"
#include "engine/catalog/kdbconfig_schema.h"
#include "engine/catalog/kdbconfig_trigger.h"

namespace kdb {

namespace {

// INT32_MAX - 7 is the largest multiple of 8 an int32_t holds, so larger values are capped there,
// which also keeps the addition from overflowing. For example 4100 gives 4107 / 8 * 8 = 4104, and
// 4096 stays 4096.
int32_t RoundUpTo8(int32_t Value) {
  if (Value > INT32_MAX - 7) return INT32_MAX - 7;
  return (Value + 7) / 8 * 8;
}

}  // namespace

// ---- TKDBPrivilegedSchemaObject --------------------------------------------------------------

TKDBPrivilegedSchemaObject::TKDBPrivilegedSchemaObject(TKDBConfig* OwnerConfig, TKDBUser* OwnerUser,
                                                       TKDBCatalog* OwnerCatalog)
    : TKDBPrivilegedCatalogObject(OwnerConfig, OwnerUser, OwnerCatalog) {}

TKDBPrivilegedSchemaObject::TKDBPrivilegedSchemaObject(TKDBConfig* OwnerConfig, TKDBCatalog* OwnerCatalog)
    : TKDBPrivilegedCatalogObject(OwnerConfig, OwnerCatalog) {}

// Writing back the version already held returns before WriteModified, so it does not mark the
// object as changed.
void TKDBPrivilegedSchemaObject::WriteUserVersion(Currency Value) {
  if (Value == FUserVersion) return;
  FUserVersion = Value;
  WriteModified(true);
}

// An object's parent is its list and the list's parent is the schema, hence the two steps up. An
// object in no list, or in a list that hangs under something else, gives null, which callers must
// expect.
TKDBSchema* TKDBPrivilegedSchemaObject::ReadSchema() const {
  TKDBConfigObject* list = ReadParent();
  return list != nullptr ? dynamic_cast<TKDBSchema*>(list->ReadParent()) : nullptr;
}

void TKDBPrivilegedSchemaObject::Assign(TKDBConfigObject* FromObject, bool CopyReferences) {
  TKDBPrivilegedCatalogObject::Assign(FromObject, CopyReferences);
  if (auto* from = dynamic_cast<TKDBPrivilegedSchemaObject*>(FromObject)) FUserVersion = from->FUserVersion;
}

// A different user version turns even an equal base result into false. If the other object is no
// schema object, the base result alone counts.
bool TKDBPrivilegedSchemaObject::Compare(TKDBConfigObject* ObjectToCompare, bool CompareID) {
  bool result = TKDBPrivilegedCatalogObject::Compare(ObjectToCompare, CompareID);
  if (auto* other = dynamic_cast<TKDBPrivilegedSchemaObject*>(ObjectToCompare))
    if (other->FUserVersion != FUserVersion) return false;
  return result;
}

// The user version is written in the checksum form too, so a new version alone changes the bytes
// the checksum is taken from.
void TKDBPrivilegedSchemaObject::Save(TKDBMemoryStream& Stream, bool CRCOnly) {
  TKDBPrivilegedCatalogObject::Save(Stream, CRCOnly);
  Stream.WriteCurrency(FUserVersion);
}

// Older streams hold no user version at this place. FUserVersion then keeps its value here, and a
// base table reads it later, after its checksum.
void TKDBPrivilegedSchemaObject::Load(TKDBMemoryStream& Stream) {
  TKDBPrivilegedCatalogObject::Load(Stream);
  if (ReadConfigVersion() >= VersionWithUserVersion) FUserVersion = LoadCurrency(Stream);
}

// A large integer takes 8 bytes, so a stream with only 5 left raises the corrupt data error before
// anything is read.
int64_t TKDBPrivilegedSchemaObject::LoadLargeInt(TKDBMemoryStream& Stream) const {
  if (Stream.RemainingSize() < 8) RaiseCorruptData();
  return Stream.ReadLargeInt();
}

// ---- TKDBVirtualTable ------------------------------------------------------------------------

TKDBVirtualTable::TKDBVirtualTable(TKDBConfig* OwnerConfig, TKDBUser* OwnerUser, TKDBCatalog* OwnerCatalog)
    : TKDBPrivilegedSchemaObject(OwnerConfig, OwnerUser, OwnerCatalog),
      FColumns(std::make_unique<TKDBColumns>(OwnerConfig, OwnerCatalog)),
      FIndexes(std::make_unique<TKDBIndexes>(OwnerConfig, OwnerCatalog)),
      FTriggers(std::make_unique<TKDBTriggers>(OwnerConfig, OwnerCatalog)) {
  // With the table as parent of its lists, an item can find its table by going up from item to
  // list to table.
  FColumns->WriteParent(this);
  FIndexes->WriteParent(this);
  FTriggers->WriteParent(this);
}

TKDBVirtualTable::~TKDBVirtualTable() {
  // Triggers and indexes refer to columns: they go first.
  FTriggers.reset();
  FIndexes.reset();
  FColumns.reset();
}

// The slot is saved with the table and all lock positions are computed from it, so a new slot must
// mark the table as modified.
void TKDBVirtualTable::WriteLockSlot(int32_t Value) {
  if (Value == FLockSlot) return;
  FLockSlot = Value;
  WriteModified(true);
}

// CreateSystemConstraint takes the column at position 0 as the key right after this call, so the
// row id column has to be added while the list is still empty.
void TKDBVirtualTable::CreateSystemColumns() {
  std::unique_ptr<TKDBColumn> column = FColumns->GetNewObjectAs<TKDBColumn>();
  column->WriteName(RowIDColumnName);
  column->WriteHidden(true);
  column->WriteDataType(DataTypeInteger);
  FColumns->Add(std::move(column));
}

void TKDBVirtualTable::CheckIndexable() {}

int32_t TKDBVirtualTable::ReadIndexType(int32_t Index) const {
  return FIndexes->GetIndex(Index)->ReadIndexType();
}

// Gives one entry for each index column, in index order. A key without a source column gets an
// empty name instead of being left out, so positions in the result match positions in the index.
std::vector<TKDBCatalogIndexKey> TKDBVirtualTable::ReadIndexKeys(int32_t Index) const {
  std::vector<TKDBCatalogIndexKey> keys;
  TKDBIndexColumns* columns = FIndexes->GetIndex(Index)->ReadIndexColumns();
  for (TKDBConfigObject* item : columns->Items()) {
    auto* key = static_cast<TKDBIndexColumn*>(item);
    TKDBColumn* source = key->ReadSourceColumn();
    keys.push_back(
        {source != nullptr ? source->ReadName() : KString(), key->ReadCollation(), key->ReadDescending()});
  }
  return keys;
}

int32_t TKDBVirtualTable::GetIndexNumberForToken(TKDBExprToken* Token) {
  return FIndexes->GetIndexNumberForToken(Token);
}

int32_t TKDBVirtualTable::GetTextIndexNumberForToken(TKDBExprToken* Token) {
  return FIndexes->GetTextIndexNumberForToken(Token);
}

// Offset, range and index are computed from the slot and the lock type at each call, so they
// follow a new slot at once and nothing has to be refreshed.
int32_t TKDBVirtualTable::GetLockSpaceOffset(TKDBLockType LockType) const {
  return TableLockSpace(FLockSlot, LockType).Offset;
}

int32_t TKDBVirtualTable::GetLockSpaceRange(TKDBLockType LockType) const {
  return TableLockSpace(FLockSlot, LockType).Range;
}

int32_t TKDBVirtualTable::GetLockIndex(TKDBLockType LockType) const {
  return TableLockSpace(FLockSlot, LockType).Index;
}

// The lists carry the flag as well and must stay in step with the table: IndexQualifiesForCopy,
// for example, asks the index itself and not its table whether it is a system object.
void TKDBVirtualTable::WriteSystemObject(bool Value) {
  TKDBPrivilegedSchemaObject::WriteSystemObject(Value);
  FColumns->WriteSystemObject(Value);
  FIndexes->WriteSystemObject(Value);
  FTriggers->WriteSystemObject(Value);
}

void TKDBVirtualTable::WriteTemporary(bool Value) {
  TKDBPrivilegedSchemaObject::WriteTemporary(Value);
  FColumns->WriteTemporary(Value);
  FIndexes->WriteTemporary(Value);
  FTriggers->WriteTemporary(Value);
}

void TKDBVirtualTable::WriteTemporaryForSession(bool Value) {
  TKDBPrivilegedSchemaObject::WriteTemporaryForSession(Value);
  FColumns->WriteTemporaryForSession(Value);
  FIndexes->WriteTemporaryForSession(Value);
  FTriggers->WriteTemporaryForSession(Value);
}

// A working copy has its names exempt from validation; a table outside maintenance has them
// checked.
bool TKDBVirtualTable::ReadNameValidation() const {
  return !FMaintenance;
}

KString TKDBVirtualTable::ReadTypeName() const {
  return u"table or view";
}

// Asks the tables and views of the default schema to record where they refer to this object.
// Without a catalog or a default schema there is nobody to ask, and the call does nothing.
void TKDBVirtualTable::BuildDependencies() {
  TKDBCatalog* catalog = ReadCatalog();
  if (catalog == nullptr || catalog->ReadDefaultSchema() == nullptr) return;
  catalog->ReadDefaultSchema()->ReadVirtualTables()->CollectDependency(this);
}

// The new name travels from the schema's list to each table and view, whose
// ReferencedObjectRenamed hands it on to its own columns, indexes and triggers.
void TKDBVirtualTable::AlterDependents(const KString& NewName) {
  TKDBCatalog* catalog = ReadCatalog();
  if (catalog == nullptr || catalog->ReadDefaultSchema() == nullptr) return;
  catalog->ReadDefaultSchema()->ReadVirtualTables()->ReferencedObjectRenamed(this, NewName);
}

// The lists are asked too, because a column, index or trigger can refer to the object when the
// table itself does not.
void TKDBVirtualTable::CollectDependency(TKDBConfigObject* ReferencedObject) {
  TKDBPrivilegedSchemaObject::CollectDependency(ReferencedObject);
  FColumns->CollectDependency(ReferencedObject);
  FIndexes->CollectDependency(ReferencedObject);
  FTriggers->CollectDependency(ReferencedObject);
}

void TKDBVirtualTable::ReferencedIDChanged(TKDBConfigObject* ReferencedObject, int32_t NewID) {
  TKDBPrivilegedSchemaObject::ReferencedIDChanged(ReferencedObject, NewID);
  FColumns->ReferencedIDChanged(ReferencedObject, NewID);
  FIndexes->ReferencedIDChanged(ReferencedObject, NewID);
  FTriggers->ReferencedIDChanged(ReferencedObject, NewID);
}

void TKDBVirtualTable::ReferencedObjectRenamed(TKDBConfigObject* ReferencedObject, const KString& NewName) {
  TKDBPrivilegedSchemaObject::ReferencedObjectRenamed(ReferencedObject, NewName);
  FColumns->ReferencedObjectRenamed(ReferencedObject, NewName);
  FIndexes->ReferencedObjectRenamed(ReferencedObject, NewName);
  FTriggers->ReferencedObjectRenamed(ReferencedObject, NewName);
}

void TKDBVirtualTable::ReferencedObjectDropped(TKDBConfigObject* ReferencedObject) {
  TKDBPrivilegedSchemaObject::ReferencedObjectDropped(ReferencedObject);
  FIndexes->ReferencedObjectDropped(ReferencedObject);
}

int64_t TKDBVirtualTable::ReadMemorySize() {
  return TKDBPrivilegedSchemaObject::ReadMemorySize() + FColumns->ReadMemorySize() +
         FIndexes->ReadMemorySize() + FTriggers->ReadMemorySize();
}

int64_t TKDBVirtualTable::ReadMemoryCount() {
  return TKDBPrivilegedSchemaObject::ReadMemoryCount() + FColumns->ReadMemoryCount() +
         FIndexes->ReadMemoryCount() + FTriggers->ReadMemoryCount();
}

void TKDBVirtualTable::Reset() {
  TKDBPrivilegedSchemaObject::Reset();
  FColumns->Reset();
  FIndexes->Reset();
  FTriggers->Reset();
}

// Columns are copied before the indexes and triggers that refer to them. The lock slot is not
// copied here, so the receiving table keeps its own.
void TKDBVirtualTable::Assign(TKDBConfigObject* FromObject, bool CopyReferences) {
  TKDBPrivilegedSchemaObject::Assign(FromObject, CopyReferences);
  auto* from = dynamic_cast<TKDBVirtualTable*>(FromObject);
  if (from == nullptr) return;
  FColumns->Assign(from->FColumns.get(), CopyReferences);
  FIndexes->Assign(from->FIndexes.get(), CopyReferences);
  FTriggers->Assign(from->FTriggers.get(), CopyReferences);
}

// The first difference ends the work. The lock slot is not compared, so tables that differ only in
// their slot count as equal here.
bool TKDBVirtualTable::Compare(TKDBConfigObject* ObjectToCompare, bool CompareID) {
  if (!TKDBPrivilegedSchemaObject::Compare(ObjectToCompare, CompareID)) return false;
  auto* other = dynamic_cast<TKDBVirtualTable*>(ObjectToCompare);
  if (other == nullptr) return true;
  return FColumns->Compare(other->FColumns.get(), CompareID) &&
         FIndexes->Compare(other->FIndexes.get(), CompareID) &&
         FTriggers->Compare(other->FTriggers.get(), CompareID);
}

// Ordinary and text indexes stand on their own and qualify unless they are system objects. An
// index of another type serves a constraint and qualifies only while it has an owner constraint.
bool TKDBVirtualTable::IndexQualifiesForCopy(TKDBIndex* Index) {
  int32_t type = Index->ReadIndexType();
  if (type == IndexTypeIndex || type == IndexTypeText) return !Index->ReadSystemObject();
  return Index->ReadOwnerConstraint() != nullptr;
}

void TKDBVirtualTable::SaveIndexesCRC(TKDBMemoryStream& Stream) {
  if (!FMaintenance) {
    FIndexes->Save(Stream, true);
    return;
  }
  // A working copy leaves out the key indexes whose constraint the change drops, so that its
  // checksum describes the resulting structure.
  std::vector<TKDBIndex*> qualifying;
  for (TKDBConfigObject* item : FIndexes->Items()) {
    auto* index = static_cast<TKDBIndex*>(item);
    if (IndexQualifiesForCopy(index)) qualifying.push_back(index);
  }
  // The count must be that of the indexes written below, not of the whole list: with 4 indexes of
  // which 1 does not qualify, a 3 and then 3 indexes are written.
  Stream.WriteInteger(static_cast<int32_t>(qualifying.size()));
  for (TKDBIndex* index : qualifying) index->Save(Stream, true);
}

// The checksum form stops after the columns and indexes, so a changed trigger or lock slot leaves
// the checksum as it was. The full form adds both, in the order in which Load reads them.
void TKDBVirtualTable::Save(TKDBMemoryStream& Stream, bool CRCOnly) {
  TKDBPrivilegedSchemaObject::Save(Stream, CRCOnly);
  if (CRCOnly) {
    FColumns->Save(Stream, true);
    SaveIndexesCRC(Stream);
    return;
  }
  FColumns->Save(Stream, false);
  FIndexes->Save(Stream, false);
  FTriggers->Save(Stream, false);
  Stream.WriteInteger(FLockSlot);
}

// In streams from before the trigger list no triggers stand between indexes and lock slot; a base
// table finds them after its constraints. Trying to read them here would take the lock slot for
// part of a list.
void TKDBVirtualTable::Load(TKDBMemoryStream& Stream) {
  TKDBPrivilegedSchemaObject::Load(Stream);
  FColumns->Load(Stream);
  FIndexes->Load(Stream);
  if (ReadConfigVersion() >= VersionWithTriggerList) FTriggers->Load(Stream);
  FLockSlot = LoadInteger(Stream);
}

void TKDBVirtualTable::Validate() {
  TKDBPrivilegedSchemaObject::Validate();
  FColumns->Validate();
  FIndexes->Validate();
  FTriggers->Validate();
}

void TKDBVirtualTable::Compile() {
  FColumns->Compile();
  FTriggers->Compile();
}

void TKDBVirtualTable::Decompile() {
  FColumns->Decompile();
  FTriggers->Decompile();
}

// The chain stops at the first part that depends on SourceObject, so the lists are asked only when
// the base class found nothing.
bool TKDBVirtualTable::DependencyExists(TKDBConfigObject* SourceObject, bool OrderedOnly) {
  return TKDBPrivilegedSchemaObject::DependencyExists(SourceObject, OrderedOnly) ||
         FColumns->DependencyExists(SourceObject, OrderedOnly) ||
         FTriggers->DependencyExists(SourceObject, OrderedOnly);
}

// ---- TKDBBaseTable: construction -------------------------------------------------------------

TKDBBaseTable::TKDBBaseTable(TKDBConfig* OwnerConfig, TKDBUser* OwnerUser, TKDBCatalog* OwnerCatalog)
    : TKDBVirtualTable(OwnerConfig, OwnerUser, OwnerCatalog),
      FConstraints(std::make_unique<TKDBConstraints>(OwnerConfig, OwnerCatalog)) {
  FConstraints->WriteParent(this);
  int32_t characterSet = ReadConfigCharacterSet();
  // The column list is still empty here, so this is only a starting value; Validate computes the
  // row size again from the real columns.
  FRowsetRowSize = RoundUpTo8(ReadColumns()->ReadRowsetRowSize());
  FIndexPageSize = GetDefaultIndexPageSize(characterSet);
  FBlobBlockSize = GetDefaultBlobBlockSize(characterSet);
  FPublishBlockSize = GetDefaultPublishBlockSize(characterSet);
}

// C++ frees the members of this class before those of TKDBVirtualTable. Without the explicit Clear
// the constraints would thus go first, while indexes still pointed at them.
TKDBBaseTable::~TKDBBaseTable() {
  FConstraintTables.reset();
  // Indexes may name constraints as their owners: they go before the constraints.
  ReadIndexes()->Clear();
  FConstraints.reset();
}

// The parameters stand in another order than in the constructor: catalog before owner here, owner
// before catalog there.
std::unique_ptr<TKDBConfigObject> NewBaseTable(TKDBConfig* OwnerConfig, TKDBCatalog* OwnerCatalog,
                                               TKDBUser* OwnerUser) {
  return std::make_unique<TKDBBaseTable>(OwnerConfig, OwnerUser, OwnerCatalog);
}

// ---- TKDBBaseTable: storage ------------------------------------------------------------------

void TKDBBaseTable::SetCheckSum() {
  // The checksum form of Save does not contain FCheckSum, so the old value need not be cleared
  // first. Call this after the last change of structure, or the sum describes an earlier state.
  FCheckSum = ReadCRC32();
  WriteModified(true);
}

// Takes over a sum computed elsewhere and marks the table modified even when the sum is the same,
// unlike the setters built on StoreChanged.
void TKDBBaseTable::AssignCheckSum(uint32_t NewCheckSum) {
  FCheckSum = NewCheckSum;
  WriteModified(true);
}

namespace {

// Value must arrive already rounded or raised to its minimum, since it is compared with what is
// stored: a request for 4100 against a stored 4104 then counts as no change.
template <typename T>
void StoreChanged(TKDBBaseTable& Table, T& Field, T Value) {
  if (Field == Value) return;
  Field = Value;
  Table.WriteModified(true);
}

}  // namespace

void TKDBBaseTable::WriteEncrypted(bool Value) {
  StoreChanged(*this, FEncrypted, Value);
}

// A size set here lasts until the next Validate, which derives it from the columns again.
void TKDBBaseTable::WriteRowsetRowSize(int32_t Value) {
  StoreChanged(*this, FRowsetRowSize, RoundUpTo8(Value));
}

void TKDBBaseTable::WriteIndexPageSize(int32_t Value) {
  StoreChanged(*this, FIndexPageSize, RoundUpTo8(Value));
}

void TKDBBaseTable::WriteBlobBlockSize(int32_t Value) {
  StoreChanged(*this, FBlobBlockSize, RoundUpTo8(Value));
}

void TKDBBaseTable::WritePublishBlockSize(int32_t Value) {
  StoreChanged(*this, FPublishBlockSize, RoundUpTo8(Value));
}

// A size below the minimum is raised without an error, here and in the three setters below.
// Validate's tests of the buffer sizes therefore matter for values that came another way, such as
// through Load.
void TKDBBaseTable::WriteMaxRowBufferSize(int32_t Value) {
  StoreChanged(*this, FMaxRowBufferSize, std::max(Value, MinimumRowBufferSize));
}

void TKDBBaseTable::WriteMaxIndexBufferSize(int32_t Value) {
  StoreChanged(*this, FMaxIndexBufferSize, std::max(Value, MinimumIndexBufferSize));
}

void TKDBBaseTable::WriteMaxBlobBufferSize(int32_t Value) {
  StoreChanged(*this, FMaxBlobBufferSize, std::max(Value, MinimumBlobBufferSize));
}

void TKDBBaseTable::WriteMaxPublishBufferSize(int32_t Value) {
  StoreChanged(*this, FMaxPublishBufferSize, std::max(Value, MinimumPublishBufferSize));
}

// Rounds the index's required size up to a multiple of the default page size and never makes the
// table's page size smaller. With a default of 4096, a required 5000 becomes (1 + 1) * 4096 =
// 8192, while 4096 stays as it is. The test for a positive default comes first because the
// remainder would otherwise divide by zero.
void TKDBBaseTable::FitIndexPageSize(TKDBIndex* Index) {
  int32_t pageSize = GetDefaultIndexPageSize(ReadConfigCharacterSet());
  int32_t required = Index->ReadRequiredPageSize();
  if (pageSize > 0 && required % pageSize != 0) required = (required / pageSize + 1) * pageSize;
  FIndexPageSize = std::max(FIndexPageSize, required);
}

// ---- TKDBBaseTable: publishing ---------------------------------------------------------------

void TKDBBaseTable::WritePublishCompression(int32_t Value) {
  // Any number is accepted at this point; Validate raises an error for one outside the allowed
  // range.
  StoreChanged(*this, FPublishCompression, Value);
}

void TKDBBaseTable::WritePublishType(int32_t Value) {
  StoreChanged(*this, FPublishType, Value);
}

// Publishing a table that is already published keeps its time stamp and id. Unpublishing clears
// both, so publishing it again gives the table a new id.
void TKDBBaseTable::WriteIsPublished(bool Value) {
  if (Value == FPublished) return;
  FPublished = Value;
  if (Value) {
    FPublishedOn = CurrentTimeStamp(false);
    FPublishID = NewGUIDString();
  } else {
    FPublishedOn = 0;
    FPublishID.clear();
  }
  WriteModified(true);
}

// An unpublished table has an empty id and must keep it, hence the early return. The time of
// publishing stays as it was.
void TKDBBaseTable::ResetPublishID() {
  if (!FPublished) return;
  FPublishID = NewGUIDString();
  WriteModified(true);
}

// ---- TKDBBaseTable: system primary key -------------------------------------------------------

void TKDBVirtualTable::AddKeyColumn(TKDBIndex* Index, TKDBColumn* Column) {
  std::unique_ptr<TKDBIndexColumn> key = Index->ReadIndexColumns()->GetNewObjectAs<TKDBIndexColumn>();
  key->WriteSourceColumn(Column);
  Index->ReadIndexColumns()->Add(std::move(key));
}

// The index is made by the table's index list but not yet entered in it. The caller owns it, adds
// the key columns and then moves it into the list with Add.
std::unique_ptr<TKDBIndex> TKDBVirtualTable::NewIndex(KStringView Name, int32_t IndexType, bool Hidden) {
  std::unique_ptr<TKDBIndex> index = ReadIndexes()->GetNewObjectAs<TKDBIndex>();
  index->WriteName(Name);
  index->WriteIndexType(IndexType);
  index->WriteHidden(Hidden);
  return index;
}

// A primary key of any kind is enough, including the hidden one made here before, so a second call
// changes nothing. Only a table without one gets the system key together with its index.
void TKDBBaseTable::CheckForPrimaryKeyConstraint() {
  for (TKDBConfigObject* item : FConstraints->Items()) {
    TKDBConstraintDefinition* constraint =
        RequireRole(item, &TKDBConfigObject::ReadConstraintDefinitionRole, u"a constraint");
    if (constraint->ReadConstraintType() == ConstraintTypePrimaryKey) return;
  }
  CreateSystemConstraint(false);
}

// Puts a hidden primary key on column 0, making the row id column first if the table has no
// columns. With Altering true only the constraint is made and no index; RemoveSystemConstraint
// treats the flag in the same way.
void TKDBBaseTable::CreateSystemConstraint(bool Altering) {
  if (ReadColumns()->ReadCount() == 0) CreateSystemColumns();
  TKDBColumn* rowID = ReadColumns()->GetColumn(0);
  std::unique_ptr<TKDBConstraint> constraint = FConstraints->GetNewObjectAs<TKDBConstraint>();
  constraint->WriteName(SystemPrimaryKeyName);
  constraint->WriteHidden(true);
  constraint->WriteConstraintType(ConstraintTypePrimaryKey);
  std::unique_ptr<TKDBConstraintColumn> keyColumn =
      constraint->ReadConstraintColumns()->GetNewObjectAs<TKDBConstraintColumn>();
  keyColumn->WriteColumn(rowID);
  constraint->ReadConstraintColumns()->Add(std::move(keyColumn));
  // The returned pointer is needed because the local owner is empty after the move. Constraint and
  // index end up pointing at each other, and each is in its list before the other stores a pointer
  // to it.
  TKDBConstraint* added = FConstraints->Add(std::move(constraint));
  if (Altering) return;
  std::unique_ptr<TKDBIndex> index = NewIndex(SystemPrimaryKeyName, IndexTypePrimaryKey, true);
  AddKeyColumn(index.get(), rowID);
  index->WriteOwnerConstraint(added);
  added->WriteEnforcingIndex(ReadIndexes()->Add(std::move(index)));
}

bool TKDBBaseTable::RemoveSystemConstraint(bool Altering) {
  // Both conditions count: a visible object that happens to have the same name is not taken for
  // the system key.
  auto isSystemKey = [](TKDBConfigObject* Item) {
    return Item->ReadHidden() && EqualsIgnoreCase(Item->ReadName(), SystemPrimaryKeyName);
  };
  bool removed = false;
  // The index goes before the constraint it names as its owner. When altering, the indexes are
  // left alone, just as CreateSystemConstraint makes none then.
  if (!Altering) {
    TKDBIndexes* indexes = ReadIndexes();
    for (int32_t i = 0; i < indexes->ReadCount(); ++i) {
      if (!isSystemKey(indexes->GetObject(i))) continue;
      indexes->Extract(i);  // freed on the way out
      removed = true;
      break;
    }
  }
  for (int32_t i = 0; i < FConstraints->ReadCount(); ++i) {
    if (!isSystemKey(FConstraints->GetObject(i))) continue;
    FConstraints->Extract(i);  // freed on the way out
    return true;
  }
  // Reached only when no system constraint was found; the result then tells whether an index was
  // removed.
  return removed;
}

bool TKDBBaseTable::DependsUponTable(TKDBBaseTable* TableToCheck) {
  // Foreign keys may form a circle, and the flag ends the search when it returns to a table
  // already being searched. With A pointing at B and B at A, asking A about C goes to B and back
  // to A, which answers false.
  if (FCheckingDependsUpon) return false;
  FCheckingDependsUpon = true;
  // The destructor clears the flag on every way out, including the return inside the loop and an
  // exception. A flag left set would make every later call answer false.
  struct TReset {
    bool& Flag;
    ~TReset() { Flag = false; }
  } reset{FCheckingDependsUpon};
  for (TKDBConfigObject* item : FConstraints->Items()) {
    auto* constraint = static_cast<TKDBConstraint*>(item);
    if (constraint->ReadConstraintType() != ConstraintTypeForeignKey) continue;
    auto* target = dynamic_cast<TKDBBaseTable*>(constraint->ReadTargetTable());
    if (target == nullptr) continue;
    if (target == TableToCheck || target == this || target->DependsUponTable(TableToCheck)) return true;
  }
  return false;
}

// Looks for a primary or unique key with the same number of columns and, position by position, the
// same column ids and data types. A key on (A, B) thus does not match a search for (B, A). The
// first match in list order is returned; if there is none an error is raised, so callers need not
// test for null.
TKDBConfigObject* TKDBBaseTable::GetConstraintForColumns(const std::vector<TKDBColumn*>& TargetColumns) {
  for (TKDBConfigObject* item : FConstraints->Items()) {
    auto* key = static_cast<TKDBConstraint*>(item);
    int32_t type = key->ReadConstraintType();
    if (type != ConstraintTypePrimaryKey && type != ConstraintTypeUnique) continue;
    TKDBConstraintColumns* columns = key->ReadConstraintColumns();
    if (columns->ReadCount() != static_cast<int32_t>(TargetColumns.size())) continue;
    bool matches = true;
    for (int32_t i = 0; matches && i < columns->ReadCount(); ++i) {
      auto* keyColumn = static_cast<TKDBConstraintColumn*>(columns->GetObject(i));
      TKDBColumn* target = TargetColumns[static_cast<size_t>(i)];
      // A null target column fails before it is read, and different ids end the test before the
      // types are compared.
      matches = target != nullptr && keyColumn->ReadColumnID() == target->ReadID() &&
                keyColumn->ReadColumn()->ReadDataType() == target->ReadDataType();
    }
    if (matches) return key;
  }
  std::vector<KString> names;
  for (TKDBColumn* column : TargetColumns)
    names.push_back(column != nullptr ? column->ReadName() : KString());
  RaiseNoCandidateKey(names);
}

// Takes this table's foreign keys off the books of the keys they point at, after flagging the
// target table as altering. Target table and target key are tested separately because either may
// be null.
void TKDBBaseTable::RemoveSourceConstraints() {
  for (TKDBConfigObject* item : FConstraints->Items()) {
    auto* foreignKey = static_cast<TKDBConstraint*>(item);
    if (foreignKey->ReadConstraintType() != ConstraintTypeForeignKey) continue;
    if (auto* target = dynamic_cast<TKDBBaseTable*>(foreignKey->ReadTargetTable()))
      target->WriteAlteringConstraint(true);
    if (TKDBConstraint* key = foreignKey->ReadTargetTableConstraint())
      key->RemoveSourceConstraint(foreignKey);
  }
}

// The list is made at the first request and stays empty until SetupConstraintTables fills it.
TKDBSelectedConfigObjects* TKDBBaseTable::ReadConstraintTables() {
  if (!FConstraintTables) {
    FConstraintTables = std::make_unique<TKDBSelectedConfigObjects>(ReadConfig());
    FConstraintTables->WriteParent(this);
  }
  return FConstraintTables.get();
}

void TKDBBaseTable::SetupConstraintTables() {
  if (FProcessingConstraintTables) return;
  // The flag turns away a nested call, which would clear the list while the outer call is still
  // filling it.
  FProcessingConstraintTables = true;
  struct TReset {
    bool& Flag;
    ~TReset() { Flag = false; }
  } reset{FProcessingConstraintTables};
  FIsTargetOfForeignKey = false;
  TKDBSelectedConfigObjects* tables = ReadConstraintTables();
  tables->Clear();
  // A primary or unique key contributes the tables whose foreign keys point at it, a foreign key
  // the table it points at. A single source constraint is enough to make this table a foreign key
  // target.
  for (TKDBConfigObject* item : FConstraints->Items()) {
    auto* constraint = static_cast<TKDBConstraint*>(item);
    int32_t type = constraint->ReadConstraintType();
    if (type == ConstraintTypePrimaryKey || type == ConstraintTypeUnique) {
      for (TKDBConfigObject* sourceItem : constraint->ReadSourceConstraints()->Items()) {
        FIsTargetOfForeignKey = true;
        tables->Add(static_cast<TKDBSourceConstraint*>(sourceItem)->ReadSourceTable());
      }
    } else if (type == ConstraintTypeForeignKey) {
      tables->Add(constraint->ReadTargetTable());
    }
  }
  SortByLockSlot(*tables);
  // Entries of one table share a lock slot and so stand side by side after the sort, which lets a
  // comparison of neighbours find the repeats. Going backward keeps the positions still to be
  // visited valid after a Delete: entries with slots 3, 3, 5 become 3, 5.
  for (int32_t i = tables->ReadCount() - 1; i > 0; --i)
    if (tables->GetObject(i)->ReadID() == tables->GetObject(i - 1)->ReadID()) tables->Delete(i);
}

void TKDBBaseTable::ResetConstraintTables() {
  // While SetupConstraintTables runs, a reset would throw away what it has collected so far.
  // Otherwise the list is emptied but not freed, so a pointer from ReadConstraintTables stays
  // usable.
  if (FProcessingConstraintTables) return;
  FIsTargetOfForeignKey = false;
  if (FConstraintTables) FConstraintTables->Clear();
}

// Indexes behind primary, foreign and unique keys follow their column's collation. Ordinary and
// text indexes are passed over and keep the collation they were given.
void TKDBBaseTable::SetKeyColumnCollation(TKDBColumn* Column) {
  for (TKDBConfigObject* item : ReadIndexes()->Items()) {
    auto* index = static_cast<TKDBIndex*>(item);
    int32_t type = index->ReadIndexType();
    if (type != IndexTypePrimaryKey && type != IndexTypeForeignKey && type != IndexTypeUnique) continue;
    for (TKDBConfigObject* keyItem : index->ReadIndexColumns()->Items()) {
      auto* key = static_cast<TKDBIndexColumn*>(keyItem);
      if (key->ReadSourceColumnID() == Column->ReadID()) key->WriteCollation(Column->ReadCollation());
    }
  }
}

// ---- TKDBBaseTable: ALTER TABLE --------------------------------------------------------------

TKDBAlterStates TKDBBaseTable::GetAlterState(TKDBBaseTable* OldTable) {
  // This table is the wanted form and OldTable the present one. The states add up: a new index
  // page size together with a new BLOB block size asks for both the indexes and the rows to be
  // rebuilt.
  TKDBAlterStates result;
  // A change of encryption asks for everything to be rebuilt, so the finer states below would add
  // nothing and are not worked out.
  if (FEncrypted != OldTable->FEncrypted) {
    result.Include(asRebuild);
    result.Include(asRebuildAll);
    return result;
  }
  for (TKDBConfigObject* item : ReadIndexes()->Items())
    if (static_cast<TKDBIndex*>(item)->ReadResultSetIndex()) {
      result.Include(asRebuild);
      result.Include(asRebuildIndexes);
      result.Include(asIndexesDropped);
    }
  if (FIndexPageSize != OldTable->FIndexPageSize) {
    result.Include(asRebuild);
    result.Include(asRebuildIndexes);
    result.Include(asRebuildAllIndexes);
  }
  if (FBlobBlockSize != OldTable->FBlobBlockSize) {
    result.Include(asRebuild);
    result.Include(asRebuildRows);
  }
  // Either of these two settings concerns only the published updates, so no rebuild of rows or
  // indexes is asked for.
  if (FPublishBlockSize != OldTable->FPublishBlockSize ||
      FPublishCompression != OldTable->FPublishCompression) {
    result.Include(asRebuild);
    result.Include(asRebuildUpdates);
  }
  return result;
}

// Works out the dependents anew before using them. ClearDependencies also resets the alter state
// of this table, so a caller that needs that state must set it after this call.
void TKDBBaseTable::DecompileDependentViews() {
  ClearDependencies();
  UpdateDependencies();
  // A copy: decompiling may change what the table's dependents are.
  std::vector<TKDBConfigObject*> dependents(ReadDependencies()->Items().begin(),
                                            ReadDependencies()->Items().end());
  for (TKDBConfigObject* dependent : dependents) {
    TKDBCatalogTable* table = dependent->ReadCatalogTableRole();
    if (table != nullptr && table->ReadIsView()) dependent->Decompile();
  }
}

void ResetPublishIDs(TKDBConfigObjects& Tables) {
  for (TKDBConfigObject* item : Tables.Items())
    if (auto* table = dynamic_cast<TKDBBaseTable*>(item)) table->ResetPublishID();
}

// Each item must be a table or view; RequireRole refuses others. Comparing the slots instead of
// subtracting them avoids an overflow.
void SortByLockSlot(TKDBConfigObjects& Tables) {
  auto slot = [](TKDBConfigObject* Item) {
    return TKDBConfigObject::RequireRole(Item, &TKDBConfigObject::ReadCatalogTableRole, u"a table or view")
        ->ReadLockSlot();
  };
  Tables.Sort([&](TKDBConfigObject* A, TKDBConfigObject* B) {
    return slot(A) < slot(B) ? -1 : (slot(A) > slot(B) ? 1 : 0);
  });
}

// Orders tables by time stamp and, among equal stamps, puts a table after those its foreign keys
// lead to. Let A and C have stamp 5 and B stamp 3, with A referring to C. The first sort gives B,
// A, C; in the run A, C table A waits for C, so C moves ahead and the result is B, C, A. Each item
// must be a base table, as the casts are not checked.
void SortByTimeStamp(TKDBConfigObjects& Tables) {
  auto tableOf = [](TKDBConfigObject* Item) { return static_cast<TKDBBaseTable*>(Item); };
  std::vector<TKDBConfigObject*> order(Tables.Items().begin(), Tables.Items().end());
  // The sort is stable so that tables with equal stamps and no dependency between them keep their
  // given order.
  std::stable_sort(order.begin(), order.end(), [&](TKDBConfigObject* A, TKDBConfigObject* B) {
    return tableOf(A)->ReadBatchTimeStamp() < tableOf(B)->ReadBatchTimeStamp();
  });
  // "After what it depends on" is no strict weak order; each run is ordered by taking, again
  // and again, the first table that depends on none of the tables still left in the run.
  for (size_t start = 0; start < order.size();) {
    size_t end = start + 1;
    while (end < order.size() &&
           tableOf(order[end])->ReadBatchTimeStamp() == tableOf(order[start])->ReadBatchTimeStamp())
      ++end;
    // The last place of a run needs no search, since only one table is left for it.
    for (size_t place = start; place + 1 < end; ++place) {
      // The head of the rest is the fallback: when tables depend on each other in a circle all of
      // them wait, and taking the head lets the loop still come to an end.
      size_t chosen = place;
      for (size_t candidate = place; candidate < end; ++candidate) {
        bool waits = false;
        // Comparing the pointers as well as the positions keeps a table that is listed twice from
        // waiting for itself.
        for (size_t other = place; other < end && !waits; ++other)
          waits = other != candidate && order[other] != order[candidate] &&
                  tableOf(order[candidate])->DependsUponTable(tableOf(order[other]));
        if (!waits) {
          chosen = candidate;
          break;
        }
      }
      // Rotating moves the chosen table forward and shifts those it passes back by one, so X, Y, Z
      // becomes Z, X, Y. A swap would give Z, Y, X and lose the given order.
      std::rotate(order.begin() + static_cast<std::ptrdiff_t>(place),
                  order.begin() + static_cast<std::ptrdiff_t>(chosen),
                  order.begin() + static_cast<std::ptrdiff_t>(chosen) + 1);
    }
    start = end;
  }
  // The order found cannot be told from two tables alone, so the list is sorted by rank. For a
  // table listed twice emplace keeps the first rank, and its entries compare as equal.
  std::map<TKDBConfigObject*, size_t> rank;
  for (size_t index = 0; index < order.size(); ++index) rank.emplace(order[index], index);
  Tables.Sort([&](TKDBConfigObject* A, TKDBConfigObject* B) {
    return rank[A] < rank[B] ? -1 : (rank[A] > rank[B] ? 1 : 0);
  });
}

// ---- TKDBBaseTable: errors -------------------------------------------------------------------

void TKDBBaseTable::RaiseInvalidCompression() const {
  RaiseMetadataErrorOn(*this, FormatText(u"The compression %s is invalid", {IntToKStr(FPublishCompression)}));
}

void TKDBBaseTable::RaiseNoCandidateKey(const std::vector<KString>& TargetColumns) const {
  KString names;
  // The names are joined by commas without blanks, so Id and Code appear in the message as
  // [Id,Code].
  for (const KString& name : TargetColumns) names += (names.empty() ? u"" : u",") + name;
  RaiseMetadataErrorOn(*this,
                       FormatText(u"No candidate keys exist in the %s table for the foreign key columns [%s]",
                                  {ReadName(), names}));
}

// ---- TKDBBaseTable: result and information tables --------------------------------------------

void TKDBVirtualTable::AddResultColumn(const TKDBResultColumn& Column) {
  AddTypedColumn(Column.Name, Column.Type.DataType, Column.Type.SubType, Column.Type.Length,
                 Column.Type.Scale, [&](TKDBColumn* NewColumn) {
                   NewColumn->WriteDescription(Column.Description);
                   NewColumn->WriteCollation(Column.Type.Collation);
                   NewColumn->WriteHidden(Column.Hidden);
                   NewColumn->WriteOrigin(Column.Origin);
                 });
}

void TKDBVirtualTable::AddResultIndex(KStringView Name, const std::vector<TKDBResultKey>& Keys) {
  std::unique_ptr<TKDBIndex> index = NewIndex(Name, IndexTypeIndex, true);
  for (const TKDBResultKey& key : Keys) {
    std::unique_ptr<TKDBIndexColumn> keyColumn = index->ReadIndexColumns()->GetNewObjectAs<TKDBIndexColumn>();
    keyColumn->WriteSourceColumn(ReadColumns()->GetColumn(key.Position));
    // Without a collation of its own the key keeps the one it has after WriteSourceColumn; writing
    // key.Collation regardless would replace it with a value nobody asked for.
    if (key.HasCollation) keyColumn->WriteCollation(key.Collation);
    keyColumn->WriteDescending(key.Descending);
    index->ReadIndexColumns()->Add(std::move(keyColumn));
  }
  // Must follow the last key column, because the keys make up the index, and precede the move
  // below, which leaves the local pointer empty.
  FitResultIndex(index.get());
  ReadIndexes()->Add(std::move(index));
}

void TKDBVirtualTable::AddColumnIndex(KStringView Name, int32_t ColumnPosition) {
  // Unlike a result index, this one is visible, has a single key and is not passed to
  // FitResultIndex.
  std::unique_ptr<TKDBIndex> index = NewIndex(Name, IndexTypeIndex, false);
  AddKeyColumn(index.get(), ReadColumns()->GetColumn(ColumnPosition));
  ReadIndexes()->Add(std::move(index));
}

void TKDBBaseTable::AddInformationColumn(const TKDBInformationColumn& Column) {
  AddTypedColumn(Column.Name, Column.DataType, Column.SubType, Column.Length, Column.Scale,
                 [&](TKDBColumn* NewColumn) {
                   if (Column.IgnoreCase) NewColumn->WriteIgnoreCase(true);
                 });
}

TKDBColumn* TKDBVirtualTable::AddTypedColumn(KStringView Name, int32_t DataType, int32_t SubType,
                                             int32_t Length, int32_t Scale,
                                             const std::function<void(TKDBColumn*)>& Complete) {
  // Complete sets what is particular to the caller's kind of column before the column enters the
  // list, so Add receives it finished. A length of 0 means none was given and leaves the column's
  // length untouched.
  std::unique_ptr<TKDBColumn> column = ReadColumns()->GetNewObjectAs<TKDBColumn>();
  column->WriteName(Name);
  column->WriteDataType(DataType);
  column->WriteSubType(SubType);
  if (Length != 0) column->WriteLength(Length);
  column->WriteScale(Scale);
  Complete(column.get());
  return ReadColumns()->Add(std::move(column));
}

void TKDBBaseTable::AddInformationIndex(KStringView Name, int32_t ColumnPosition) {
  AddColumnIndex(Name, ColumnPosition);
}

// ---- TKDBBaseTable: overrides ----------------------------------------------------------------

void TKDBBaseTable::WriteSystemObject(bool Value) {
  // The base call has already reached columns, indexes and triggers; the constraints are the one
  // list it does not know. The two setters below are built in the same way.
  TKDBVirtualTable::WriteSystemObject(Value);
  FConstraints->WriteSystemObject(Value);
}

void TKDBBaseTable::WriteTemporary(bool Value) {
  TKDBVirtualTable::WriteTemporary(Value);
  FConstraints->WriteTemporary(Value);
}

void TKDBBaseTable::WriteTemporaryForSession(bool Value) {
  TKDBVirtualTable::WriteTemporaryForSession(Value);
  FConstraints->WriteTemporaryForSession(Value);
}

KString TKDBBaseTable::ReadTypeName() const {
  // The maintenance test comes in because a working copy is reported as a plain table even when
  // its temporary flag is set.
  if ((ReadTemporary() || ReadTemporaryForSession()) && !ReadMaintenance()) return u"temporary table";
  return u"table";
}

void TKDBBaseTable::ClearDependencies() {
  // Besides the dependencies, this takes the table's ALTER settings back to their start: no
  // delayed check, no alter states, and backup files on.
  TKDBVirtualTable::ClearDependencies();
  WriteMaintaining(false);
  FDelayedConstraintCheck = false;
  FAlteringConstraint = false;
  FAlterState = {};
  FAlterBackupFiles = true;
}

void TKDBBaseTable::CollectDependency(TKDBConfigObject* ReferencedObject) {
  TKDBVirtualTable::CollectDependency(ReferencedObject);
  FConstraints->CollectDependency(ReferencedObject);
}

void TKDBBaseTable::ReferencedObjectRenamed(TKDBConfigObject* ReferencedObject, const KString& NewName) {
  TKDBVirtualTable::ReferencedObjectRenamed(ReferencedObject, NewName);
  FConstraints->ReferencedObjectRenamed(ReferencedObject, NewName);
}

int64_t TKDBBaseTable::ReadMemorySize() {
  // The publish id counts by its characters at the size of char16_t, so with 2 bytes each a 36
  // character id adds 72.
  return TKDBVirtualTable::ReadMemorySize() + FConstraints->ReadMemorySize() +
         static_cast<int64_t>(FPublishID.size() * sizeof(char16_t));
}

int64_t TKDBBaseTable::ReadMemoryCount() {
  return TKDBVirtualTable::ReadMemoryCount() + FConstraints->ReadMemoryCount();
}

void TKDBBaseTable::Reset() {
  TKDBVirtualTable::Reset();
  FConstraints->Reset();
}

void TKDBBaseTable::Assign(TKDBConfigObject* FromObject, bool CopyReferences) {
  // Columns and indexes are in place after the base call, before the constraints that refer to
  // them are copied below. The checksum is not copied and has to be set by SetCheckSum or
  // AssignCheckSum; the publish id is, so the copy carries the same one.
  TKDBVirtualTable::Assign(FromObject, CopyReferences);
  auto* from = dynamic_cast<TKDBBaseTable*>(FromObject);
  if (from == nullptr) return;
  FEncrypted = from->FEncrypted;
  FRowsetRowSize = from->FRowsetRowSize;
  FIndexPageSize = from->FIndexPageSize;
  FBlobBlockSize = from->FBlobBlockSize;
  FPublishBlockSize = from->FPublishBlockSize;
  FConstraints->Assign(from->FConstraints.get(), CopyReferences);
  FMaxRowBufferSize = from->FMaxRowBufferSize;
  FMaxIndexBufferSize = from->FMaxIndexBufferSize;
  FMaxBlobBufferSize = from->FMaxBlobBufferSize;
  FMaxPublishBufferSize = from->FMaxPublishBufferSize;
  FPublishCompression = from->FPublishCompression;
  FPublished = from->FPublished;
  FPublishedOn = from->FPublishedOn;
  FPublishID = from->FPublishID;
  FPublishType = from->FPublishType;
}

bool TKDBBaseTable::Compare(TKDBConfigObject* ObjectToCompare, bool CompareID) {
  if (!TKDBVirtualTable::Compare(ObjectToCompare, CompareID)) return false;
  auto* other = dynamic_cast<TKDBBaseTable*>(ObjectToCompare);
  // Two objects of which only one is a base table are judged by the parts they share, which the
  // base call found equal.
  if (other == nullptr) return true;
  return FCheckSum == other->FCheckSum && FEncrypted == other->FEncrypted &&
         FRowsetRowSize == other->FRowsetRowSize && FIndexPageSize == other->FIndexPageSize &&
         FBlobBlockSize == other->FBlobBlockSize && FPublishBlockSize == other->FPublishBlockSize &&
         FConstraints->Compare(other->FConstraints.get(), CompareID) &&
         FMaxRowBufferSize == other->FMaxRowBufferSize && FMaxIndexBufferSize == other->FMaxIndexBufferSize &&
         FMaxBlobBufferSize == other->FMaxBlobBufferSize;
}

// The checksum form leaves out the constraint list, the buffer sizes, the checksum itself and the
// time and id of publishing. A new buffer size alone therefore does not make a stored checksum
// stale.
void TKDBBaseTable::Save(TKDBMemoryStream& Stream, bool CRCOnly) {
  TKDBVirtualTable::Save(Stream, CRCOnly);
  if (CRCOnly) {
    Stream.WriteBoolean(FEncrypted);
    Stream.WriteInteger(FRowsetRowSize);
    Stream.WriteInteger(FIndexPageSize);
    Stream.WriteInteger(FBlobBlockSize);
    Stream.WriteInteger(FPublishBlockSize);
    Stream.WriteInteger(FPublishCompression);
    Stream.WriteBoolean(FPublished);
    return;
  }
  // The unsigned sum is stored with its bits unchanged as a signed integer and cast back by Load:
  // 0xFFFFFFFF is written as -1 and comes back whole.
  Stream.WriteInteger(static_cast<int32_t>(FCheckSum));
  Stream.WriteBoolean(FEncrypted);
  Stream.WriteInteger(FRowsetRowSize);
  Stream.WriteInteger(FIndexPageSize);
  Stream.WriteInteger(FBlobBlockSize);
  Stream.WriteInteger(FPublishBlockSize);
  FConstraints->Save(Stream, false);
  Stream.WriteInteger(FMaxRowBufferSize);
  Stream.WriteInteger(FMaxIndexBufferSize);
  Stream.WriteInteger(FMaxBlobBufferSize);
  Stream.WriteInteger(FMaxPublishBufferSize);
  Stream.WriteInteger(FPublishCompression);
  Stream.WriteBoolean(FPublished);
  Stream.WriteLargeInt(FPublishedOn);
  Stream.WriteString(FPublishID);
  Stream.WriteInteger(FPublishType);
}

void TKDBBaseTable::Load(TKDBMemoryStream& Stream) {
  // What follows must keep the order of the full form of Save. A field the stored version lacks
  // keeps its present value, which in a new table is the constructor's default.
  TKDBVirtualTable::Load(Stream);
  Currency version = ReadConfigVersion();
  FCheckSum = static_cast<uint32_t>(LoadInteger(Stream));
  // The base class did not read the user version from these streams, because there it stands after
  // the checksum. The two version tests exclude each other, so it is read exactly once.
  if (version < VersionWithUserVersion) LoadUserVersion(Stream);
  FEncrypted = LoadBoolean(Stream);
  FRowsetRowSize = LoadInteger(Stream);
  FIndexPageSize = LoadInteger(Stream);
  FBlobBlockSize = LoadInteger(Stream);
  if (version >= VersionWithPublishing) FPublishBlockSize = LoadInteger(Stream);
  FConstraints->Load(Stream);
  // The counterpart of the test in TKDBVirtualTable::Load: in these streams the triggers follow
  // the constraints, and a stream takes exactly one of the two paths.
  if (version < VersionWithTriggerList) ReadTriggers()->Load(Stream);
  if (version >= VersionWithBufferSizes) {
    FMaxRowBufferSize = LoadInteger(Stream);
    FMaxIndexBufferSize = LoadInteger(Stream);
    FMaxBlobBufferSize = LoadInteger(Stream);
  }
  if (version >= VersionWithPublishing) {
    FMaxPublishBufferSize = LoadInteger(Stream);
    FPublishCompression = LoadInteger(Stream);
    FPublished = LoadBoolean(Stream);
    FPublishedOn = LoadLargeInt(Stream);
    FPublishID = LoadString(Stream);
  }
  if (version >= VersionWithUserVersion) FPublishType = LoadInteger(Stream);
}

// Lets the parts validate themselves, fills in missing table ids of foreign keys and then checks
// the sizes. The first failed check raises an error, so ids may already have been filled in by
// then.
void TKDBBaseTable::Validate() {
  TKDBVirtualTable::Validate();
  FConstraints->Validate();
  // A foreign key onto the table itself learns the table's id only once the table is listed.
  if (!ReadMaintenance() && !ReadMaintaining() && ReadID() != 0) {
    for (TKDBConfigObject* item : FConstraints->Items()) {
      auto* foreignKey = static_cast<TKDBConstraint*>(item);
      if (foreignKey->ReadConstraintType() != ConstraintTypeForeignKey) continue;
      if (foreignKey->ReadTargetTableID() == 0) {
        foreignKey->AssignTargetTableID(ReadID());
        WriteModified(true);
      }
      auto* target = dynamic_cast<TKDBBaseTable*>(foreignKey->ReadTargetTable());
      if (target == nullptr) continue;
      for (TKDBConfigObject* keyItem : target->FConstraints->Items()) {
        auto* key = static_cast<TKDBConstraint*>(keyItem);
        int32_t type = key->ReadConstraintType();
        if (type != ConstraintTypePrimaryKey && type != ConstraintTypeUnique) continue;
        // The other end of the foreign key is completed too: an entry at the target's keys that
        // has no source table id yet receives this table's.
        for (TKDBConfigObject* sourceItem : key->ReadSourceConstraints()->Items()) {
          auto* source = static_cast<TKDBSourceConstraint*>(sourceItem);
          if (source->ReadSourceTableID() != 0) continue;
          source->AssignSourceTableID(ReadID());
          WriteModified(true);
        }
      }
    }
  }
  // The row size is derived from the columns and so not checked but computed again, without
  // marking the table as modified.
  FRowsetRowSize = RoundUpTo8(ReadColumns()->ReadRowsetRowSize());
  int32_t characterSet = ReadConfigCharacterSet();
  auto fail = [this](KStringView Template, int32_t Number) {
    RaiseMetadataErrorOn(*this, FormatText(Template, {IntToKStr(Number)}));
  };
  // The setters already round these sizes up to a multiple of 8; the tests catch values that came
  // in through Load or Assign. The minimum is tested before the multiple of 8, so a size that
  // breaks both rules is reported as too small.
  if (FIndexPageSize < GetMinimumIndexPageSize(characterSet))
    fail(u"The index page size is below the minimum of %s", GetMinimumIndexPageSize(characterSet));
  if (FIndexPageSize % 8 != 0) fail(u"The index page size must be a multiple of %s", 8);
  if (FIndexPageSize > MaximumIndexPageSize)
    fail(u"The index page size is above the maximum of %s", MaximumIndexPageSize);
  if (FBlobBlockSize < GetMinimumBlobBlockSize(characterSet))
    fail(u"The BLOB block size is below the minimum of %s", GetMinimumBlobBlockSize(characterSet));
  if (FBlobBlockSize % 8 != 0) fail(u"The BLOB block size must be a multiple of %s", 8);
  if (FPublishBlockSize < GetMinimumPublishBlockSize(characterSet))
    fail(u"The published updates log block size is below the minimum of %s",
         GetMinimumPublishBlockSize(characterSet));
  if (FPublishBlockSize % 8 != 0) fail(u"The published updates log block size must be a multiple of %s", 8);
  if (FMaxRowBufferSize < MinimumRowBufferSize)
    fail(u"The row buffer size is below the minimum of %s", MinimumRowBufferSize);
  if (FMaxIndexBufferSize < MinimumIndexBufferSize)
    fail(u"The index buffer size is below the minimum of %s", MinimumIndexBufferSize);
  if (FMaxBlobBufferSize < MinimumBlobBufferSize)
    fail(u"The BLOB buffer size is below the minimum of %s", MinimumBlobBufferSize);
  if (FMaxPublishBufferSize < MinimumPublishBufferSize)
    fail(u"The published updates log buffer size is below the minimum of %s", MinimumPublishBufferSize);
  if (FPublishCompression < 0 || FPublishCompression > MaximumPublishCompression) RaiseInvalidCompression();
}

void TKDBBaseTable::Compile() {
  TKDBVirtualTable::Compile();
  FConstraints->Compile();
}

void TKDBBaseTable::Decompile() {
  TKDBVirtualTable::Decompile();
  FConstraints->Decompile();
}

bool TKDBBaseTable::DependencyExists(TKDBConfigObject* SourceObject, bool OrderedOnly) {
  return TKDBVirtualTable::DependencyExists(SourceObject, OrderedOnly) ||
         FConstraints->DependencyExists(SourceObject, OrderedOnly);
}

void TKDBBaseTable::GrantAllPrivileges(TKDBUser* EffectiveUser, TKDBAuthorization* GrantTo) {
  for (int32_t privilege = 0; privilege <= 6; ++privilege) GrantPrivilege(EffectiveUser, GrantTo, privilege);
}

// Privilege 0 is granted on every table, 1 to 3 only when the table is no system object. The
// numbers 4 to 6 are granted by GrantAllPrivileges alone of the two.
void TKDBBaseTable::GrantRestrictedPrivileges(TKDBUser* EffectiveUser, TKDBAuthorization* GrantTo) {
  GrantPrivilege(EffectiveUser, GrantTo, 0);
  if (ReadSystemObject()) return;
  for (int32_t privilege = 1; privilege <= 3; ++privilege) GrantPrivilege(EffectiveUser, GrantTo, privilege);
}

// ---- TKDBBaseTable: SQL text -----------------------------------------------------------------

KString TKDBBaseTable::QuotedName() const {
  return QuoteText(ReadName(), u'"');
}

KString TKDBBaseTable::GetOptionsSQL() {
  // Each clause starts with a line break, so the text can follow a closing parenthesis directly.
  // Apart from an empty description or empty attributes every option is written out, so the text
  // does not lean on any default.
  KString text;
  if (!ReadDescription().empty()) text += TextClauseSQL(u"DESCRIPTION", ReadDescription());
  text += CRLF + u"VERSION " + CurrToSQLText(ReadUserVersion(), 2);
  text += CRLF + (ReadReadOnly() ? u"READONLY" : u"READWRITE");
  text += CRLF + (FEncrypted ? u"ENCRYPTED" : u"UNENCRYPTED");
  text += CRLF + u"INDEX PAGE SIZE " + IntegerToStr(FIndexPageSize);
  text += CRLF + u"BLOB BLOCK SIZE " + IntegerToStr(FBlobBlockSize);
  text += CRLF + u"PUBLISH BLOCK SIZE " + IntegerToStr(FPublishBlockSize);
  text += CRLF + u"PUBLISH COMPRESSION " + IntegerToStr(FPublishCompression);
  text += CRLF + u"MAX ROW BUFFER SIZE " + IntegerToStr(FMaxRowBufferSize);
  text += CRLF + u"MAX INDEX BUFFER SIZE " + IntegerToStr(FMaxIndexBufferSize);
  text += CRLF + u"MAX BLOB BUFFER SIZE " + IntegerToStr(FMaxBlobBufferSize);
  text += CRLF + u"MAX PUBLISH BUFFER SIZE " + IntegerToStr(FMaxPublishBufferSize);
  if (!ReadAttributes().empty()) text += TextClauseSQL(u"ATTRIBUTES", ReadAttributes());
  return text;
}

// Gives the clauses that turn this table's options into those of Target, with Target's values. An
// index page size of 4096 here and 8192 there gives INDEX PAGE SIZE 8192; equal values give
// nothing, and tables without a difference an empty text.
KString TKDBBaseTable::GetOptionsAlterSQL(TKDBBaseTable* Target) {
  KString text;
  // Compared rather than tested for emptiness: a description that Target no longer has must still
  // give a clause, or the old one would stay.
  if (Target->ReadDescription() != ReadDescription())
    text += TextClauseSQL(u"DESCRIPTION", Target->ReadDescription());
  if (Target->ReadUserVersion() != ReadUserVersion())
    text += CRLF + u"VERSION " + CurrToSQLText(Target->ReadUserVersion(), 2);
  if (Target->ReadReadOnly() != ReadReadOnly())
    text += CRLF + (Target->ReadReadOnly() ? u"READONLY" : u"READWRITE");
  if (Target->FEncrypted != FEncrypted) text += CRLF + (Target->FEncrypted ? u"ENCRYPTED" : u"UNENCRYPTED");
  auto number = [&](KStringView Clause, int32_t Mine, int32_t Theirs) {
    if (Mine != Theirs) text += CRLF + KString(Clause) + u" " + IntegerToStr(Theirs);
  };
  number(u"INDEX PAGE SIZE", FIndexPageSize, Target->FIndexPageSize);
  number(u"BLOB BLOCK SIZE", FBlobBlockSize, Target->FBlobBlockSize);
  number(u"PUBLISH BLOCK SIZE", FPublishBlockSize, Target->FPublishBlockSize);
  number(u"PUBLISH COMPRESSION", FPublishCompression, Target->FPublishCompression);
  number(u"MAX ROW BUFFER SIZE", FMaxRowBufferSize, Target->FMaxRowBufferSize);
  number(u"MAX INDEX BUFFER SIZE", FMaxIndexBufferSize, Target->FMaxIndexBufferSize);
  number(u"MAX BLOB BUFFER SIZE", FMaxBlobBufferSize, Target->FMaxBlobBufferSize);
  number(u"MAX PUBLISH BUFFER SIZE", FMaxPublishBufferSize, Target->FMaxPublishBufferSize);
  if (Target->ReadAttributes() != ReadAttributes())
    text += TextClauseSQL(u"ATTRIBUTES", Target->ReadAttributes());
  return text;
}

KString TKDBBaseTable::GetCreateSQL(bool IncludeDependentObjects, bool DependentObjectsOnly,
                                    bool Restricted) {
  KString text =
      u"CREATE TABLE " + QuotedName() + CRLF + u"(" + CRLF + ReadColumns()->GetCreateSQL(true, false, false);
  KString constraints = FConstraints->GetCreateSQL(IncludeDependentObjects, DependentObjectsOnly, Restricted);
  // The comma is written only when constraints follow, since one right before the closing
  // parenthesis would spoil the statement.
  if (!constraints.empty()) text += u"," + CRLF + constraints;
  text += CRLF + u")" + GetOptionsSQL();
  return text;
}

// When two tables refer to each other, the one created first would name a table that does not
// exist yet. The dependent constraints are therefore added by a statement of their own once both
// tables exist. Without such a circle the text is empty.
KString TKDBBaseTable::GetPostCreateSQL() {
  if (!ReadHasMutualDependencies()) return {};
  return u"ALTER TABLE " + QuotedName() + CRLF + FConstraints->GetCreateSQL(true, true, false);
}

// The reverse of GetPostCreateSQL: the constraints that tie the tables to each other are dropped
// first, so that neither table stands in the way of dropping the other.
KString TKDBBaseTable::GetPreDropSQL() {
  if (!ReadHasMutualDependencies()) return {};
  return u"ALTER TABLE " + QuotedName() + CRLF + FConstraints->GetDropSQL(true, true);
}

KString TKDBBaseTable::GetDropSQL(bool, bool) {
  return u"DROP TABLE " + QuotedName();
}

void TKDBBaseTable::BuildDifferenceSQL(int32_t Mode, TKDBConfigObject* OtherObject,
                                       char16_t StatementTerminator) {
  FAlterSQL.clear();
  KString separator = KString(1, StatementTerminator) + CRLF + CRLF;
  // The separator goes in front of a statement and only when there is text already, so empty
  // statements leave no stray terminators behind.
  auto append = [&](const KString& Text) {
    if (Text.empty()) return;
    if (!FAlterSQL.empty()) FAlterSQL += separator;
    FAlterSQL += Text;
  };
  if (Mode == DifferenceCreate) {
    FAlterSQL = GetCreateSQL(true, false, false);
    // CREATE TABLE holds only columns, constraints and options, so indexes and triggers need
    // statements of their own, after the table they belong to exists.
    for (TKDBConfigObject* index : ReadIndexes()->Items()) append(index->GetCreateSQL(false, false, false));
    for (TKDBConfigObject* trigger : ReadTriggers()->Items())
      append(trigger->GetCreateSQL(false, false, false));
    return;
  }
  if (Mode == DifferenceDrop) {
    FAlterSQL = GetDropSQL(true, false);
    return;
  }
  auto* target = dynamic_cast<TKDBBaseTable*>(OtherObject);
  // An object that is no base table cannot be compared part by part, and FAlterSQL stays empty.
  if (target == nullptr) return;
  // Both selections are declared before the difference built from them, so they are destroyed
  // after it.
  TKDBBaseTableObjects sourceObjects(ReadConfig(), this);
  TKDBBaseTableObjects targetObjects(ReadConfig(), target);
  TKDBConfigObjectsDifference difference(ReadConfig());
  difference.Build(&sourceObjects, &targetObjects, StatementTerminator);
  // Columns and constraints in a row share one ALTER TABLE statement.
  bool lastWasTablePart = false;
  for (TKDBConfigObject* item : difference.Items()) {
    // A constraint is recognised by the list it belongs to. Both tables' lists are tested, because
    // the difference can hold items from either side.
    bool tablePart = dynamic_cast<TKDBColumn*>(item) != nullptr || item->ReadParent() == FConstraints.get() ||
                     item->ReadParent() == target->FConstraints.get();
    // Two columns, an index and then changed options give one ALTER TABLE with two parts joined by
    // a comma, the statement for the index, and a second ALTER TABLE for the options.
    if (tablePart) {
      if (lastWasTablePart)
        FAlterSQL += u",";
      else
        append(u"ALTER TABLE " + QuotedName());
      FAlterSQL += CRLF + item->GetAlterSQL();
    } else {
      append(item->GetAlterSQL());
    }
    lastWasTablePart = tablePart;
  }
  KString options = GetOptionsAlterSQL(target);
  if (!options.empty()) {
    // After a column or constraint the ALTER TABLE statement is still open and the option clauses
    // simply continue it. After anything else, or when nothing came before, a new one has to be
    // started.
    if (!lastWasTablePart) append(u"ALTER TABLE " + QuotedName());
    FAlterSQL += options;
  }
  if (!FAlterSQL.empty()) FAlterSQL += StatementTerminator;
}

// ---- TKDBBaseTableObjects --------------------------------------------------------------------

TKDBBaseTableObjects::TKDBBaseTableObjects(TKDBConfig* OwnerConfig, TKDBBaseTable* OwnerTable)
    : TKDBSelectedConfigObjects(OwnerConfig), FTable(OwnerTable) {}

// Columns are added first because constraints, indexes and triggers can refer to them.
void TKDBBaseTableObjects::FillSelection() {
  FTable->ReadColumns()->AddToSelection(this);
  FTable->ReadConstraintList()->AddToSelection(this);
  FTable->ReadIndexes()->AddToSelection(this);
  FTable->ReadTriggers()->AddToSelection(this);
}

// The new object comes from the table's list of the same kind as Template but is not entered in
// it; the caller owns it. A kind the table has no list for gives null.
std::unique_ptr<TKDBConfigObject> TKDBBaseTableObjects::CreateMatchingObject(TKDBConfigObject* Template) {
  if (dynamic_cast<TKDBColumn*>(Template) != nullptr) return FTable->ReadColumns()->GetNewObject();
  if (dynamic_cast<TKDBIndex*>(Template) != nullptr) return FTable->ReadIndexes()->GetNewObject();
  if (dynamic_cast<TKDBConstraint*>(Template) != nullptr) return FTable->ReadConstraintList()->GetNewObject();
  if (dynamic_cast<TKDBTrigger*>(Template) != nullptr) return FTable->ReadTriggers()->GetNewObject();
  return nullptr;
}

}  // namespace kdb
