// Schemas and their lists: the stored lists of tables, views, procedures and functions, the
// run-time lists derived from them, lock fan-out to the tables of the current transaction, and
// the schema's selection, difference and system table.
#include "engine/catalog/kdbconfig_schema.h"

#include "engine/base/kdberror.h"
#include "engine/base/kdbstring.h"
#include "engine/base/kdbstring_collation.h"
#include "engine/base/kdbtypefunc.h"
#include "engine/catalog/kdbconfig_catalog.h"
#include "engine/catalog/kdbconfig_routine.h"
#include "engine/catalog/kdbconfig_table.h"
#include "engine/catalog/kdbconfig_view.h"

namespace kdb {

// ---- TKDBSchemaList --------------------------------------------------------------------------

TKDBSchemaList::TKDBSchemaList(TKDBConfig* OwnerConfig, TKDBCatalog* OwnerCatalog, KStringView TypeWord,
                               bool OwnsObjects, int32_t MaximumCount)
    : TKDBPrivilegedCatalogObjects(OwnerConfig, OwnerCatalog, OwnsObjects),
      FTypeWord(TypeWord),
      FMaximumCount(MaximumCount) {}

// This word is more than display text: TKDBSchemaObjects::CreateMatchingObject compares it to tell
// kinds of list apart. The stored and the temporary tables both answer "table", so a template from
// either one leads to the stored table list.
KString TKDBSchemaList::ReadTypeName() const {
  return FTypeWord;
}

// Goes through the same factory with a null user, so the factory must accept a missing owner.
std::unique_ptr<TKDBConfigObject> TKDBSchemaList::CreateObject() {
  return CreateObjectForOwner(nullptr);
}

// Null when no factory was set. CreateLists gives none to the virtual, batch and transaction
// lists, which only refer to items that other lists hold.
std::unique_ptr<TKDBConfigObject> TKDBSchemaList::CreateObjectForOwner(TKDBUser* OwnerUser) {
  if (!FItemFactory) return nullptr;
  return FItemFactory(OwnerUser);
}

// The list's own check runs first, then the hook the schema installed. For stored tables and views
// that hook looks at the other kind's names and at the shared limit, which a single list cannot
// see for itself.
void TKDBSchemaList::CheckDuplicate(TKDBConfigObject* NewObject) {
  TKDBPrivilegedCatalogObjects::CheckDuplicate(NewObject);
  if (FOnCheckAdd) FOnCheckAdd(NewObject);
}

// Same two steps as CheckDuplicate: names in this list first, then names in the list that shares
// the name space.
void TKDBSchemaList::CheckRename(TKDBConfigObject* ObjectToRename, const KString& NewName) {
  TKDBPrivilegedCatalogObjects::CheckRename(ObjectToRename, NewName);
  if (FOnCheckRename) FOnCheckRename(ObjectToRename, NewName);
}

int32_t TKDBSchemaList::GetMaximumCount() const {
  return FMaximumCount;
}

// The stored lists report a change through this hook, and the schema answers by rebuilding the
// run-time list derived from them. Without a hook, as on the temporary lists, nothing is rebuilt.
void TKDBSchemaList::Changed() {
  if (FOnChanged) FOnChanged();
}

// ---- TKDBSchemaObjects -----------------------------------------------------------------------

TKDBSchemaObjects::TKDBSchemaObjects(TKDBConfig* OwnerConfig, TKDBSchema* OwnerSchema)
    : TKDBSelectedConfigObjects(OwnerConfig), FSchema(OwnerSchema) {}

// Takes the four stored lists only. Temporary, batch and transaction tables and temporary views
// are not part of the selection.
void TKDBSchemaObjects::FillSelection() {
  FSchema->ReadTables()->AddToSelection(this);
  FSchema->ReadViews()->AddToSelection(this);
  FSchema->ReadFunctions()->AddToSelection(this);
  FSchema->ReadProcedures()->AddToSelection(this);
}

// Makes an object in this schema of the same kind as Template, which may belong to another schema,
// and gives it the template's owner. A template that is not a privileged object passes a null
// owner. The result is null for a null template, or when the template's parent is no schema list
// or one of a kind not stored here.
std::unique_ptr<TKDBConfigObject> TKDBSchemaObjects::CreateMatchingObject(TKDBConfigObject* Template) {
  if (Template == nullptr) return nullptr;
  auto* templateList = dynamic_cast<TKDBSchemaList*>(Template->ReadParent());
  TKDBUser* owner = nullptr;
  if (auto* privileged = dynamic_cast<TKDBPrivilegedCatalogObject*>(Template))
    owner = privileged->ReadOwnerUser();
  // The template's kind is the kind of list it sits in; the matching list of this schema is
  // the one holding the same kind of items.
  for (TKDBSchemaList* list :
       {FSchema->ReadTables(), FSchema->ReadViews(), FSchema->ReadProcedures(), FSchema->ReadFunctions()}) {
    if (templateList != nullptr && templateList->ReadTypeName() == list->ReadTypeName())
      return list->GetNewObjectForOwner(owner);
  }
  return nullptr;
}

KString TKDBSchemaObjects::GetTableName() {
  return u"SchemaObjects";
}

KString TKDBSchemaDifference::GetTableName() {
  return u"SchemaDifference";
}

// ---- TKDBSchema ------------------------------------------------------------------------------

TKDBSchema::TKDBSchema(TKDBConfig* OwnerConfig, TKDBUser* OwnerUser, TKDBCatalog* OwnerCatalog)
    : TKDBPrivilegedCatalogObject(OwnerConfig, OwnerUser, OwnerCatalog) {
  CreateLists();
}

TKDBSchema::TKDBSchema(TKDBConfig* OwnerConfig, TKDBCatalog* OwnerCatalog)
    : TKDBPrivilegedCatalogObject(OwnerConfig, OwnerCatalog) {
  CreateLists();
}

TKDBSchema::~TKDBSchema() {
  // Derived lists first: they only refer to items of the stored lists.
  FSchemaDifference.reset();
  FSchemaObjects.reset();
  FFunctions.reset();
  FProcedures.reset();
  FRoutines.reset();
  FTemporaryViews.reset();
  FViews.reset();
  FTransactionTables.reset();
  FBatchTables.reset();
  FTemporaryTables.reset();
  FTables.reset();
  FVirtualTables.reset();
}

// Both constructors call this, so every list exists before a schema is used and the other methods
// use them without null checks. The order is lists, then hooks and factories, then the selection
// objects.
void TKDBSchema::CreateLists() {
  TKDBConfig* config = ReadConfig();
  TKDBCatalog* catalog = ReadCatalog();
  // OwnsObjects is true for lists that hold their items and false for lists of references. An item
  // must have just one owning list, or it would be freed twice.
  auto make = [&](KStringView TypeWord, bool OwnsObjects, int32_t Maximum = INT32_MAX) {
    auto list = std::make_unique<TKDBSchemaList>(config, catalog, TypeWord, OwnsObjects, Maximum);
    list->WriteParent(this);
    return list;
  };
  // The run-time lists are made first: the stored lists rebuild them on every change.
  FVirtualTables = make(u"table or view", false, MaximumSchemaVirtualTables);
  FRoutines = std::make_unique<TKDBRoutines>(config, catalog);
  FRoutines->WriteParent(this);
  FTables = make(u"table", true);
  FTemporaryTables = make(u"table", true);
  FBatchTables = make(u"table", false);
  FTransactionTables = make(u"table", false);
  FViews = make(u"view", true);
  FTemporaryViews = make(u"view", true);
  FProcedures = std::make_unique<TKDBProcedures>(config, catalog);
  FProcedures->WriteParent(this);
  FFunctions = std::make_unique<TKDBFunctions>(config, catalog);
  FFunctions->WriteParent(this);
  // Set here once. StoredLists leaves these two lists out, so a later WriteTemporary on the schema
  // does not change their flag.
  FTemporaryTables->WriteTemporary(true);
  FTemporaryViews->WriteTemporary(true);

  // The hooks capture this, so they are valid only while the schema lives. They go on the stored
  // lists alone, so temporary tables and views never enter the virtual table list through a
  // refresh.
  auto virtualTablesChanged = [this] { RefreshVirtualTables(); };
  auto routinesChanged = [this] { RefreshRoutines(); };
  FTables->WriteOnChanged(virtualTablesChanged);
  FViews->WriteOnChanged(virtualTablesChanged);
  // Each list is checked against the opposite one; clashes inside the list itself are left to the
  // base CheckRename.
  FTables->WriteOnCheckRename([this](TKDBConfigObject* Object, const KString& NewName) {
    CheckNameSpace(Object, NewName, FViews.get());
  });
  FViews->WriteOnCheckRename([this](TKDBConfigObject* Object, const KString& NewName) {
    CheckNameSpace(Object, NewName, FTables.get());
  });
  FTables->WriteOnCheckAdd(
      [this](TKDBConfigObject* NewObject) { CheckVirtualTableAdd(NewObject, FViews.get()); });
  FViews->WriteOnCheckAdd(
      [this](TKDBConfigObject* NewObject) { CheckVirtualTableAdd(NewObject, FTables.get()); });
  FProcedures->WriteOnChanged(routinesChanged);
  FFunctions->WriteOnChanged(routinesChanged);
  // The factories capture config and catalog by value. Capturing by reference would leave them
  // pointing at locals of this method, as they are called long after it returns.
  auto tableFactory = [config, catalog](TKDBUser* OwnerUser) {
    return NewBaseTable(config, catalog, OwnerUser);
  };
  auto viewFactory = [config, catalog](TKDBUser* OwnerUser) { return NewView(config, catalog, OwnerUser); };
  FTables->WriteItemFactory(tableFactory);
  FTemporaryTables->WriteItemFactory(tableFactory);
  FViews->WriteItemFactory(viewFactory);
  FTemporaryViews->WriteItemFactory(viewFactory);

  FSchemaObjects = std::make_unique<TKDBSchemaObjects>(config, this);
  FSchemaDifference = std::make_unique<TKDBSchemaDifference>(config);
}

std::array<TKDBSchemaList*, 4> TKDBSchema::StoredLists() const {
  return {FTables.get(), FViews.get(), FProcedures.get(), FFunctions.get()};
}

// Names are compared without regard to case, so a view "orders" clashes with a table "Orders".
// Object itself is skipped, and only OtherKind is searched.
void TKDBSchema::CheckNameSpace(TKDBConfigObject* Object, const KString& Name, TKDBSchemaList* OtherKind) {
  // Tables and views share one name space: a view may not take a table's name, nor the other
  // way round.
  for (TKDBConfigObject* item : OtherKind->Items())
    if (item != nullptr && item != Object && EqualsIgnoreCase(item->ReadName(), Name))
      OtherKind->RaiseAlreadyExists(item);
}

// The bound is strict: tables and views together stay below the maximum. With a maximum of 10, a
// ninth item gives 8 + 1 = 9 and passes, while a tenth gives 9 + 1 = 10 and is refused.
void TKDBSchema::CheckVirtualTableAdd(TKDBConfigObject* NewObject, TKDBSchemaList* OtherKind) {
  CheckNameSpace(NewObject, NewObject->ReadName(), OtherKind);
  // Checked before the item enters, so a refusal leaves the caller owning it.
  if (FTables->ReadCount() + FViews->ReadCount() + 1 >= MaximumSchemaVirtualTables)
    FVirtualTables->RaiseMaximumReached();
}

// Rebuilds the whole list from the stored tables and views rather than patching it, so additions,
// removals and reorderings need no separate handling. Clear drops references only, because this
// list does not own its items.
void TKDBSchema::RefreshVirtualTables() {
  FVirtualTables->Clear();
  for (TKDBConfigObject* item : FTables->Items()) FVirtualTables->Add(item);
  for (TKDBConfigObject* item : FViews->Items()) FVirtualTables->Add(item);
  // Same strict bound as CheckVirtualTableAdd, but on the finished total. At this point the items
  // are already in their stored lists.
  if (FVirtualTables->ReadCount() >= MaximumSchemaVirtualTables) FVirtualTables->RaiseMaximumReached();
}

// Functions go in before procedures, the reverse of their order in StoredLists. The hooks of both
// lists call this, so a change to either rebuilds the whole.
void TKDBSchema::RefreshRoutines() {
  FRoutines->Clear();
  for (TKDBConfigObject* item : FFunctions->Items()) FRoutines->Add(item);
  for (TKDBConfigObject* item : FProcedures->Items()) FRoutines->Add(item);
}

// ---- Locks and transactions ------------------------------------------------------------------

namespace {

// Only these two lock types are passed on to the transaction's tables; any other type stays on the
// schema's own lock.
bool FansOut(TKDBLockType LockType) {
  return LockType == ltWrite || LockType == ltTransaction;
}

// Hands Action each item's lockable role along with the item itself. Action must not add to or
// remove from List, since the loop is walking its items.
template <typename TAction>
void ForEachLockable(TKDBSchemaList* List, TAction Action) {
  for (TKDBConfigObject* item : List->Items())
    Action(*TKDBConfigObject::RequireRole(item, &TKDBConfigObject::ReadLockableRole, u"a lockable object"),
           item);
}

}  // namespace

// The schema is locked before its tables, and Unlock goes the other way round, so a table lock
// taken here is held only while the schema's own lock is.
void TKDBSchema::Lock(TKDBLockType LockType) {
  TKDBLockableObject::Lock(LockType);
  if (!FansOut(LockType)) return;
  ForEachLockable(FTransactionTables.get(),
                  [&](TKDBLockableObject& Table, TKDBConfigObject*) { Table.Lock(LockType); });
}

// Tables are released first, while the schema is still locked. LockType must be the one given to
// Lock, as it decides again whether the tables take part.
void TKDBSchema::Unlock(TKDBLockType LockType) {
  if (FansOut(LockType))
    ForEachLockable(FTransactionTables.get(),
                    [&](TKDBLockableObject& Table, TKDBConfigObject*) { Table.Unlock(LockType); });
  TKDBLockableObject::Unlock(LockType);
}

// The count goes to every transaction table with no test of lock type. It must be paired with
// DecTransactionLockCount over the same set of tables, or a table's count is left unbalanced.
void TKDBSchema::IncTransactionLockCount() {
  TKDBLockableObject::IncTransactionLockCount();
  ForEachLockable(FTransactionTables.get(),
                  [](TKDBLockableObject& Table, TKDBConfigObject*) { Table.IncTransactionLockCount(); });
}

void TKDBSchema::DecTransactionLockCount() {
  ForEachLockable(FTransactionTables.get(),
                  [](TKDBLockableObject& Table, TKDBConfigObject*) { Table.DecTransactionLockCount(); });
  TKDBLockableObject::DecTransactionLockCount();
}

// The schema enters the transaction before its tables and leaves after them in EndTransaction.
// Items that are not privileged objects are skipped silently, while the lock methods demand the
// lockable role.
void TKDBSchema::StartTransaction() {
  TKDBPrivilegedCatalogObject::StartTransaction();
  for (TKDBConfigObject* item : FTransactionTables->Items())
    if (auto* table = dynamic_cast<TKDBPrivilegedConfigObject*>(item)) table->StartTransaction();
}

void TKDBSchema::EndTransaction() {
  for (TKDBConfigObject* item : FTransactionTables->Items())
    if (auto* table = dynamic_cast<TKDBPrivilegedConfigObject*>(item)) table->EndTransaction();
  TKDBPrivilegedCatalogObject::EndTransaction();
}

// ---- Overrides -------------------------------------------------------------------------------

void TKDBSchema::WriteSystemObject(bool Value) {
  TKDBPrivilegedCatalogObject::WriteSystemObject(Value);
  for (TKDBSchemaList* list : StoredLists()) list->WriteSystemObject(Value);
}

void TKDBSchema::WriteTemporary(bool Value) {
  TKDBPrivilegedCatalogObject::WriteTemporary(Value);
  for (TKDBSchemaList* list : StoredLists()) list->WriteTemporary(Value);
}

void TKDBSchema::WriteTemporaryForSession(bool Value) {
  TKDBPrivilegedCatalogObject::WriteTemporaryForSession(Value);
  for (TKDBSchemaList* list : StoredLists()) list->WriteTemporaryForSession(Value);
}

KString TKDBSchema::ReadTypeName() const {
  return u"schema";
}

// The selection holds references to items of the schema, so it is emptied together with the other
// dependencies and has to be filled again before its next use.
void TKDBSchema::ClearDependencies() {
  TKDBPrivilegedCatalogObject::ClearDependencies();
  FSchemaObjects->Clear();
}

// The base figure is taken to include the size of the base class, so only the difference is added:
// with a base of 300 bytes and a schema of 420, that is 120. All twelve lists are then added,
// run-time ones included; a new list belongs here and in ReadMemoryCount.
int64_t TKDBSchema::ReadMemorySize() {
  int64_t size = TKDBPrivilegedCatalogObject::ReadMemorySize() + static_cast<int64_t>(sizeof(TKDBSchema)) -
                 static_cast<int64_t>(sizeof(TKDBPrivilegedCatalogObject));
  for (TKDBConfigObjects* list : std::initializer_list<TKDBConfigObjects*>{
           FTables.get(), FTemporaryTables.get(), FTemporaryViews.get(), FBatchTables.get(),
           FTransactionTables.get(), FViews.get(), FVirtualTables.get(), FProcedures.get(), FFunctions.get(),
           FRoutines.get(), FSchemaObjects.get(), FSchemaDifference.get()})
    size += list->ReadMemorySize();
  return size;
}

int64_t TKDBSchema::ReadMemoryCount() {
  int64_t count = TKDBPrivilegedCatalogObject::ReadMemoryCount();
  for (TKDBConfigObjects* list : std::initializer_list<TKDBConfigObjects*>{
           FTables.get(), FTemporaryTables.get(), FTemporaryViews.get(), FBatchTables.get(),
           FTransactionTables.get(), FViews.get(), FVirtualTables.get(), FProcedures.get(), FFunctions.get(),
           FRoutines.get(), FSchemaObjects.get(), FSchemaDifference.get()})
    count += list->ReadMemoryCount();
  return count;
}

void TKDBSchema::Reset() {
  TKDBPrivilegedCatalogObject::Reset();
  FTables->Reset();
  FViews->Reset();
  FFunctions->Reset();
  FProcedures->Reset();
}

// A source that is not a schema supplies only the base part. Temporary, batch and transaction
// lists are not copied.
void TKDBSchema::Assign(TKDBConfigObject* FromObject, bool CopyReferences) {
  TKDBPrivilegedCatalogObject::Assign(FromObject, CopyReferences);
  auto* other = dynamic_cast<TKDBSchema*>(FromObject);
  if (other == nullptr) return;
  FTables->Assign(other->FTables.get(), CopyReferences);
  FViews->Assign(other->FViews.get(), CopyReferences);
  FProcedures->Assign(other->FProcedures.get(), CopyReferences);
  FFunctions->Assign(other->FFunctions.get(), CopyReferences);
}

// Compares the cheap base part first and stops at the first list that differs. Only stored lists
// count, so two schemas that differ just in temporary tables are equal.
bool TKDBSchema::Compare(TKDBConfigObject* ObjectToCompare, bool CompareID) {
  if (!TKDBPrivilegedCatalogObject::Compare(ObjectToCompare, CompareID)) return false;
  auto* other = dynamic_cast<TKDBSchema*>(ObjectToCompare);
  if (other == nullptr) return true;
  return FTables->Compare(other->FTables.get(), CompareID) &&
         FViews->Compare(other->FViews.get(), CompareID) &&
         FProcedures->Compare(other->FProcedures.get(), CompareID) &&
         FFunctions->Compare(other->FFunctions.get(), CompareID);
}

// CRCOnly is passed down to each list, so a checksum run covers the schema's contents and not only
// its own fields.
void TKDBSchema::Save(TKDBMemoryStream& Stream, bool CRCOnly) {
  TKDBPrivilegedCatalogObject::Save(Stream, CRCOnly);
  for (TKDBSchemaList* list : StoredLists()) list->Save(Stream, CRCOnly);
}

// Must read in exactly the order Save writes: the schema's own part, then the lists as StoredLists
// gives them.
void TKDBSchema::Load(TKDBMemoryStream& Stream) {
  TKDBPrivilegedCatalogObject::Load(Stream);
  for (TKDBSchemaList* list : StoredLists()) list->Load(Stream);
}

void TKDBSchema::Validate() {
  TKDBPrivilegedCatalogObject::Validate();
  for (TKDBSchemaList* list : StoredLists()) list->Validate();
}

void TKDBSchema::Compile() {
  TKDBPrivilegedCatalogObject::Compile();
  for (TKDBSchemaList* list : StoredLists()) list->Compile();
}

void TKDBSchema::Decompile() {
  TKDBPrivilegedCatalogObject::Decompile();
  for (TKDBSchemaList* list : StoredLists()) list->Decompile();
}

// ---- TKDBSchemas -----------------------------------------------------------------------------

KString TKDBSchemas::ReadTypeName() const {
  return u"schema";
}

// Uses the constructor without a user instead of passing a null one to CreateObjectForOwner, as
// TKDBSchemaList does.
std::unique_ptr<TKDBConfigObject> TKDBSchemas::CreateObject() {
  return std::make_unique<TKDBSchema>(ReadConfig(), ReadCatalog());
}

std::unique_ptr<TKDBConfigObject> TKDBSchemas::CreateObjectForOwner(TKDBUser* OwnerUser) {
  return std::make_unique<TKDBSchema>(ReadConfig(), OwnerUser, ReadCatalog());
}

KString TKDBSchemas::GetTableName() {
  return u"Schema";
}

// The Name column takes its length from MaximumObjectNameLength, so it follows that limit if it
// changes.
void TKDBSchemas::BuildTable(TKDBInformationTable& TableToUse) {
  static constexpr TKDBInformationColumn columns[] = {
      {u"Name", 1, 0, MaximumObjectNameLength, true, true},
      {u"Description", 3, 150, 0, false, false},
  };
  BuildInformationTable(TableToUse, columns);
}

}  // namespace kdb
