// The configuration root: construction of the lists and the system objects in their fixed id
// order, the id counter and lock slots, the authorization list, the events, and the
// configuration body with its version gates.
#include "engine/catalog/kdbconfig_root.h"

#include <exception>
#include <vector>

#include "engine/base/kdberror.h"
#include "engine/base/kdbstring.h"

namespace kdb {

namespace {

// Builds a complete configuration in memory, then copies, saves, loads and measures it by passing
// each operation on to the lists it owns. The constructor makes the lists first and the built-in
// users, roles, databases and store after them, each step using objects made earlier. Ids come
// from one counter, FLastID, which is part of the saved body, while lock slots are worked out from
// the slots the listed items already hold. Users and roles are also mirrored in a non-owning
// authorization list that is rebuilt from the two owning ones. Save and Load must agree on order,
// since the body is a plain sequence with the version first.
template <typename T, typename SlotOf>
int32_t NewLockSlot(TKDBConfigObjects* List, int32_t SlotCount, SlotOf Slot) {
  std::vector<int32_t> used;
  used.reserve(static_cast<size_t>(List->ReadCount()));
  // Slots are collected afresh on each call, so nothing is reserved: a slot counts as used only
  // once the item carrying it is in the list. Add that item before asking for another slot.
  for (TKDBConfigObject* item : List->Items()) used.push_back(Slot(static_cast<T*>(item)));
  return GetNewLockSlot(used, SlotCount);
}

}  // namespace

// ---- Construction ----------------------------------------------------------------------------

TKDBConfig::TKDBConfig(TKDBConfig* OwnerConfig) : TKDBLockableConfigObject(OwnerConfig) {
  InitializeID(1);
  FDataTypes = std::make_unique<TKDBDataTypes>(this);
  FCollations = std::make_unique<TKDBCollations>(this);
  FModules = std::make_unique<TKDBModules>(this);
  FTextFilters = std::make_unique<TKDBTextFilters>(this);
  FWordGenerators = std::make_unique<TKDBWordGenerators>(this);
  FMigrators = std::make_unique<TKDBMigrators>(this);
  FAuthorizations = std::make_unique<TKDBAuthorizations>(this);
  FUsers = std::make_unique<TKDBUsers>(this);
  FRoles = std::make_unique<TKDBRoles>(this);
  FDatabases = std::make_unique<TKDBDatabaseContainers>(this);
  FJobs = std::make_unique<TKDBJobs>(this);
  FStores = std::make_unique<TKDBStores>(this);
  // The parents are set before the first built-in object is added, so every Add below works on a
  // list that already belongs to this configuration.
  for (TKDBConfigObjects* list : std::initializer_list<TKDBConfigObjects*>{
           FDataTypes.get(), FCollations.get(), FModules.get(), FTextFilters.get(), FWordGenerators.get(),
           FMigrators.get(), FAuthorizations.get(), FUsers.get(), FRoles.get(), FDatabases.get(), FJobs.get(),
           FStores.get()})
    list->WriteParent(this);

  // The order matters beyond the ids. The administrator's role grant needs FSystemUser and
  // FAdminRole, and the two databases need FSystemUser as owner and grantor and FPublicRole as
  // grantee.
  CreateDefaultWordGenerator();
  CreateSystemUser();
  CreateAdminRole();
  CreatePublicRole();
  CreateAdminUser();
  CreateConfigDatabase();
  CreateCacheDatabase();
  CreateTemporaryStore();
  // Drawing ids through GetNextID marks the configuration modified, so the flag is cleared last; a
  // newly built configuration starts as unmodified.
  FModified = false;
}

TKDBConfig::~TKDBConfig() {
  // Objects that refer to users and roles go before them; the authorizations only point.
  FStores.reset();
  FJobs.reset();
  FDatabases.reset();
  // A unique_ptr is already null while reset destroys its old object, so a RefreshAuthorizations
  // call made during this teardown finds no role list and skips it instead of walking a
  // half-destroyed one.
  FRoles.reset();
  FUsers.reset();
  FAuthorizations.reset();
  FMigrators.reset();
  FWordGenerators.reset();
  FTextFilters.reset();
  FModules.reset();
  FCollations.reset();
  FDataTypes.reset();
}

void TKDBConfig::CreateDefaultWordGenerator() {
  auto generator = std::make_unique<TKDBWordGenerator>(this);
  generator->WriteSystemObject(true);
  generator->WriteName(u"Default");
  generator->WriteDescription(u"Default Word Generator");
  // The list takes ownership and Add hands back a borrowed pointer. The same holds for the other
  // built-in objects kept in members: they must not be deleted through those members.
  FDefaultWordGenerator = FWordGenerators->Add(std::move(generator));
}

void TKDBConfig::CreateSystemUser() {
  auto user = std::make_unique<TKDBUser>(this);
  user->WriteSystemObject(true);
  user->WriteName(u"System");
  user->WriteDescription(u"System User");
  user->WriteLockSlot(GetNewUserLockSlot());
  FSystemUser = FUsers->Add(std::move(user));
}

void TKDBConfig::CreateAdminRole() {
  auto role = std::make_unique<TKDBRole>(this);
  role->WriteSystemObject(true);
  role->WriteName(u"Administrators");
  role->WriteDescription(u"Administrators Role");
  FAdminRole = FRoles->Add(std::move(role));
}

void TKDBConfig::CreatePublicRole() {
  auto role = std::make_unique<TKDBRole>(this);
  role->WriteSystemObject(true);
  role->WriteName(u"Public");
  role->WriteDescription(u"Public Role");
  FPublicRole = FRoles->Add(std::move(role));
}

void TKDBConfig::CreateAdminUser() {
  auto user = std::make_unique<TKDBUser>(this);
  user->WriteName(u"Administrator");
  user->WriteDescription(u"Administrator User");
  user->WritePassword(DefaultAdministratorPassword);
  // Users holds just the system user at this point, so that user's slot is the one value reported
  // as used.
  user->WriteLockSlot(GetNewUserLockSlot());
  // The role grant enters the user's list, and takes its id, before the user enters Users.
  user->GrantRole(FSystemUser, FAdminRole);
  // Only the id is kept, since this user is not marked as a system object as the others are. Save
  // does not write the id and Load does not set it, so it depends on the fixed creation order
  // giving the administrator the same id in every configuration.
  FAdminUserID = FUsers->Add(std::move(user))->ReadID();
}

// Makes both built-in databases, which differ in two flags. Configuration passes true and false:
// it is read-only and Public gets Select alone, which is enough to make it visible. The cursor
// cache passes false and true: it stays writable and Public gets the full set of database
// privileges.
TKDBDatabaseContainer* TKDBConfig::CreateSystemDatabase(KStringView Name, KStringView Description,
                                                        bool ReadOnly, bool PublicGetsAll) {
  auto database = std::make_unique<TKDBDatabaseContainer>(this, FSystemUser);
  database->WriteSystemObject(true);
  if (ReadOnly) database->WriteReadOnly(true);
  database->WriteName(Name);
  database->WriteDescription(Description);
  // Each grant draws its id from this configuration when it is made, so the order of these calls
  // is part of the fixed id order. The defaults come first, and a later grant that repeats one of
  // them adds nothing.
  database->GrantDefaultPrivileges();
  if (PublicGetsAll)
    database->GrantAllPrivileges(FSystemUser, FPublicRole);
  else
    database->GrantPrivilege(FSystemUser, FPublicRole, PrivilegeSelect);
  database->WriteSessionIsolation(true);
  return FDatabases->Add(std::move(database));
}

void TKDBConfig::CreateConfigDatabase() {
  FConfigDatabase = CreateSystemDatabase(u"Configuration", u"Configuration Database", true, false);
}

void TKDBConfig::CreateCacheDatabase() {
  FCacheDatabase = CreateSystemDatabase(u"__Cursor__Cache", u"Cached Cursors Database", false, true);
}

// Unlike the two databases, the store gets no extra grant for Public here; access rests on the
// default privileges alone.
void TKDBConfig::CreateTemporaryStore() {
  auto store = std::make_unique<TKDBStore>(this, FSystemUser);
  store->WriteSystemObject(true);
  store->WriteTemporary(true);
  store->WriteName(u"__Temp_Files");
  store->WriteDescription(u"Temporary Files Store");
  store->GrantDefaultPrivileges();
  FTemporaryStore = FStores->Add(std::move(store));
}

// ---- Properties and services -----------------------------------------------------------------

TKDBUser* TKDBConfig::ReadAdminUser() const {
  return static_cast<TKDBUser*>(FUsers->FindByID(FAdminUserID, false));
}

void TKDBConfig::WriteVersion(Currency Value) {
  // Writing the version it already has must not mark the configuration as modified.
  if (Value == FVersion) return;
  FVersion = Value;
  WriteModified(true);
}

int32_t TKDBConfig::GetNextID() {
  int32_t next = IncrementWithWrap(FLastID, 1);
  // The counter is saved with the body, so drawing an id is itself a change, even when the object
  // it was meant for is later thrown away.
  WriteModified(true);
  return next;
}

int32_t TKDBConfig::GetNewUserLockSlot() const {
  return NewLockSlot<TKDBUser>(FUsers.get(), MaximumObjectLockSlots,
                               [](TKDBUser* User) { return User->ReadLockSlot(); });
}

int32_t TKDBConfig::GetNewJobLockSlot() const {
  return NewLockSlot<TKDBJob>(FJobs.get(), MaximumObjectLockSlots,
                              [](TKDBJob* Job) { return Job->ReadLockSlot(); });
}

int32_t TKDBConfig::GetNewStoreLockSlot() const {
  return NewLockSlot<TKDBStore>(FStores.get(), MaximumObjectLockSlots,
                                [](TKDBStore* Store) { return Store->ReadLockSlot(); });
}

// Modules are numbered within their own limit, MaximumModuleLockSlots; users, jobs and stores
// share the other limit, but each kind is checked only against its own list.
int32_t TKDBConfig::GetNewModuleLockSlot() const {
  return NewLockSlot<TKDBModule>(FModules.get(), MaximumModuleLockSlots,
                                 [](TKDBModule* Module) { return Module->ReadLockSlot(); });
}

bool TKDBConfig::IsAdministrator(TKDBUser* EffectiveUser) const {
  if (EffectiveUser == nullptr) return false;
  // The system user is recognised by pointer, not by name, and needs no role grant. Any other user
  // counts only through the administrators role.
  return EffectiveUser == FSystemUser || EffectiveUser->HasBeenGrantedRole(FAdminRole);
}

void TKDBConfig::RefreshAuthorizations() {
  // This comes before the early return, so it happens even when there is no list to rebuild.
  // Cached effective privileges must go stale after any change of users or roles.
  AuthorizationsChanged();
  // Lists that are still being built or torn down are left out.
  if (!FAuthorizations) return;
  // The list only points at its items, so clearing it destroys no user or role. A new
  // configuration ends up with four entries: its two users, then its two roles.
  FAuthorizations->Clear();
  if (FUsers)
    for (TKDBConfigObject* user : FUsers->Items()) FAuthorizations->Add(user);
  if (FRoles)
    for (TKDBConfigObject* role : FRoles->Items()) FAuthorizations->Add(role);
}

KString TKDBConfig::GetInformationCollationName(int32_t Collation) const {
  // Without a handler the answer is an empty name, not an error.
  return FOnGetInformationCollationName ? FOnGetInformationCollationName(Collation) : KString();
}

// ---- Events ----------------------------------------------------------------------------------

void TKDBConfig::RaiseEvent(const TKDBCatalogEvent& Event, TKDBDatabaseContainer* Database) {
  // Handlers are optional; with none set, the catalog events below do nothing.
  if (Event) Event(Database);
}

void TKDBConfig::DoObjectRemoved(TKDBConfigObject* ConfigObject) {
  if (FOnObjectRemoved) FOnObjectRemoved(ConfigObject);
}

void TKDBConfig::DoBeginReadCatalog(TKDBDatabaseContainer* Database) {
  RaiseEvent(FOnBeginReadCatalog, Database);
}

void TKDBConfig::DoEndReadCatalog(TKDBDatabaseContainer* Database) {
  RaiseEvent(FOnEndReadCatalog, Database);
}

void TKDBConfig::DoBeginUpdateCatalog(TKDBDatabaseContainer* Database) {
  RaiseEvent(FOnBeginUpdateCatalog, Database);
}

void TKDBConfig::DoEndUpdateCatalog(TKDBDatabaseContainer* Database) {
  RaiseEvent(FOnEndUpdateCatalog, Database);
}

void TKDBConfig::DoCancelUpdateCatalog(TKDBDatabaseContainer* Database) {
  RaiseEvent(FOnCancelUpdateCatalog, Database);
}

void TKDBConfig::UnloadAllModules() {
  std::exception_ptr first;
  for (int32_t index = 0; index < FModules->ReadCount(); ++index) {
    try {
      // With three modules of which the second fails, the third is still released and the second's
      // exception is then rethrown. If the third fails too, its exception is dropped.
      FModules->GetModule(index)->ReleaseLibraryReference(true);
    } catch (...) {
      // Every library is freed; the first failure is reported afterwards.
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
}

void TKDBConfig::DoModuleLoad(TKDBModule* Module) {
  if (FOnModuleLoad) FOnModuleLoad(Module);
}

void TKDBConfig::DoModuleLoadError(TKDBModule* Module, const Exception& LoadException) {
  if (FOnModuleLoadError) FOnModuleLoadError(Module, LoadException);
}

void TKDBConfig::DoModuleCallback(TKDBModule* Module, int32_t ID, intptr_t Data, int32_t& DataSize) {
  // DataSize is passed by reference so that the handler can change it; without a handler the
  // caller's value stays as it was.
  if (FOnModuleCallback) FOnModuleCallback(Module, ID, Data, DataSize);
}

void TKDBConfig::DoModuleUnload(TKDBModule* Module) {
  if (FOnModuleUnload) FOnModuleUnload(Module);
}

// ---- Overrides -------------------------------------------------------------------------------

int32_t TKDBConfig::ReadConfigCharacterSet() const {
  return FCharacterSet;
}

Currency TKDBConfig::ReadConfigVersion() const {
  return FVersion;
}

bool TKDBConfig::ReadModified() const {
  return FModified;
}

void TKDBConfig::WriteModified(bool Value) {
  // The mark ends here in the configuration's own flag; grants held outside a catalog pass theirs
  // up to it.
  FModified = Value;
}

bool TKDBConfig::ReadNameRequired() const {
  return false;
}

bool TKDBConfig::ReadNameValidation() const {
  return false;
}

KString TKDBConfig::ReadTypeName() const {
  return u"configuration";
}

int64_t TKDBConfig::ReadMemorySize() {
  // The base result already covers the base class part, so only the difference of the two sizes is
  // added. With sizes of 200 and 500 bytes, that is 300. The list pointers are inside that figure;
  // what they point to is added in the loop.
  int64_t size = TKDBLockableConfigObject::ReadMemorySize() + static_cast<int64_t>(sizeof(TKDBConfig)) -
                 static_cast<int64_t>(sizeof(TKDBLockableConfigObject)) + StrMemorySize(FPath);
  for (TKDBConfigObjects* list : std::initializer_list<TKDBConfigObjects*>{
           FUsers.get(), FRoles.get(), FDataTypes.get(), FCollations.get(), FModules.get(),
           FTextFilters.get(), FWordGenerators.get(), FMigrators.get(), FAuthorizations.get(),
           FDatabases.get(), FJobs.get(), FStores.get()})
    size += list->ReadMemorySize();
  return size;
}

int64_t TKDBConfig::ReadMemoryCount() {
  int64_t count = TKDBLockableConfigObject::ReadMemoryCount();
  for (TKDBConfigObjects* list : std::initializer_list<TKDBConfigObjects*>{
           FUsers.get(), FRoles.get(), FDataTypes.get(), FCollations.get(), FModules.get(),
           FTextFilters.get(), FWordGenerators.get(), FMigrators.get(), FAuthorizations.get(),
           FDatabases.get(), FJobs.get(), FStores.get()})
    count += list->ReadMemoryCount();
  return count;
}

// FVersion and FLastID are not touched here, so the id counter goes on from where it was and does
// not start again.
void TKDBConfig::Reset() {
  TKDBLockableConfigObject::Reset();
  for (TKDBConfigObjects* list : std::initializer_list<TKDBConfigObjects*>{
           FTextFilters.get(), FWordGenerators.get(), FUsers.get(), FRoles.get(), FDatabases.get(),
           FJobs.get(), FStores.get(), FModules.get()})
    list->Reset();
}

void TKDBConfig::Assign(TKDBConfigObject* FromObject, bool CopyReferences) {
  TKDBLockableConfigObject::Assign(FromObject, CopyReferences);
  auto* from = dynamic_cast<TKDBConfig*>(FromObject);
  // The base fields have been copied by now; a source that is not a configuration contributes
  // nothing more.
  if (from == nullptr) return;
  FVersion = from->FVersion;
  FLastID = from->FLastID;
  FTextFilters->Assign(from->FTextFilters.get(), CopyReferences);
  FWordGenerators->Assign(from->FWordGenerators.get(), CopyReferences);
  FMigrators->Assign(from->FMigrators.get(), CopyReferences);
  FUsers->Assign(from->FUsers.get(), CopyReferences);
  FRoles->Assign(from->FRoles.get(), CopyReferences);
  FDatabases->Assign(from->FDatabases.get(), CopyReferences);
  FJobs->Assign(from->FJobs.get(), CopyReferences);
  FStores->Assign(from->FStores.get(), CopyReferences);
  // The authorization list is deliberately absent from these copies: it has to point at this
  // configuration's own users and roles, and copying it would leave pointers into the source.
  FModules->Assign(from->FModules.get(), CopyReferences);
}

void TKDBConfig::Save(TKDBMemoryStream& Stream, bool CRCOnly) {
  // The version goes first because Load needs it to know which lists follow. The lists carry no
  // tags here, so a change of order must be made in Load as well.
  Stream.WriteCurrency(FVersion);
  Stream.WriteInteger(FLastID);
  FTextFilters->Save(Stream, CRCOnly);
  FWordGenerators->Save(Stream, CRCOnly);
  FMigrators->Save(Stream, CRCOnly);
  FUsers->Save(Stream, CRCOnly);
  FRoles->Save(Stream, CRCOnly);
  FDatabases->Save(Stream, CRCOnly);
  FJobs->Save(Stream, CRCOnly);
  FStores->Save(Stream, CRCOnly);
  FModules->Save(Stream, CRCOnly);
  FModified = false;
}

void TKDBConfig::Load(TKDBMemoryStream& Stream) {
  FVersion = LoadCurrency(Stream);
  // The version is stored in FVersion and checked before any list is read. It decides the layout
  // of what follows, including inside the items: owners are stored by name from 2.00 on and by id
  // before that.
  CheckVersion(FVersion);
  FLastID = LoadInteger(Stream);
  FTextFilters->Load(Stream);
  FWordGenerators->Load(Stream);
  if (FVersion > KDBMigratorsVersion) FMigrators->Load(Stream);
  FUsers->Load(Stream);
  FRoles->Load(Stream);
  FDatabases->Load(Stream);
  FJobs->Load(Stream);
  // Reading a list that the stream does not hold would consume bytes belonging to whatever comes
  // next. A skipped list is left untouched, so for older data FStores keeps what it held before,
  // such as the temporary store made by the constructor.
  if (FVersion >= KDBStoresVersion) FStores->Load(Stream);
  if (FVersion >= KDBModulesVersion) FModules->Load(Stream);
  // Cleared last, because reading the lists may mark the configuration modified. If a read raises,
  // this line is not reached.
  FModified = false;
}

void TKDBConfig::Validate() {
  TKDBLockableConfigObject::Validate();
  for (TKDBConfigObjects* list : std::initializer_list<TKDBConfigObjects*>{
           FUsers.get(), FRoles.get(), FDatabases.get(), FJobs.get(), FStores.get(), FModules.get()})
    list->Validate();
}

// Offset, range and index are read from the same ConfigurationLockSpace entry, so for a given lock
// type the three answers describe one lock space.
int32_t TKDBConfig::GetLockSpaceOffset(TKDBLockType LockType) const {
  return ConfigurationLockSpace(LockType).Offset;
}

int32_t TKDBConfig::GetLockSpaceRange(TKDBLockType LockType) const {
  return ConfigurationLockSpace(LockType).Range;
}

int32_t TKDBConfig::GetLockIndex(TKDBLockType LockType) const {
  return ConfigurationLockSpace(LockType).Index;
}

}  // namespace kdb
