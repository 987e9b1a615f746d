// Grants, authorizations and privileged objects: owner resolution, default grants, grant and
// revoke, effective privileges with their one-user cache, visibility, the stored forms and
// the dependency messages that follow renamed and dropped users and roles.
#include "engine/catalog/kdbconfig_privilege.h"

#include "engine/base/kdberror.h"
#include "engine/base/kdbstring.h"
#include "engine/base/kdbtypefunc.h"
#include "engine/catalog/kdbconfig_depend.h"
#include "engine/catalog/kdbconfig_root.h"

namespace kdb {

namespace {

// The rows go to BuildInformationTable as one fixed layout. Name is the one sized column here,
// with 80 characters; the CLOB columns carry a size of 0.
constexpr TKDBInformationColumn AuthorizationsColumns[] = {
    {u"Name", DataTypeCharacter, SubTypeVarying, 80, true, true},
    {u"Description", DataTypeLargeObject, SubTypeCLOB, 0, false, false},
    {u"Attributes", DataTypeLargeObject, SubTypeCLOB, 0, false, false},
    {u"CreateSQL", DataTypeLargeObject, SubTypeCLOB, 0, true, false},
    {u"DropSQL", DataTypeLargeObject, SubTypeCLOB, 0, true, false},
};

// Database and store privileges both build their tables from this array, so a column added or
// resized here changes both tables.
constexpr TKDBInformationColumn GrantsColumns[] = {
    {u"Name", DataTypeCharacter, SubTypeVarying, 80, true, true},
    {u"Privilege", DataTypeCharacter, SubTypeVarying, 15, true, false},
    {u"GrantedTo", DataTypeCharacter, SubTypeVarying, 80, true, true},
    {u"GrantedBy", DataTypeCharacter, SubTypeVarying, 80, true, false},
};

// Dependency messages arrive for objects of many kinds. The dynamic_cast lets through just those
// derived from TKDBAuthorization and also turns a null pointer into false.
bool IsAuthorization(TKDBConfigObject* Object) {
  return dynamic_cast<TKDBAuthorization*>(Object) != nullptr;
}

}  // namespace

// An unknown name falls back to the system user instead of returning null, so a grantor that no
// longer exists still resolves to somebody. Without a configuration there is nobody to fall back
// on and the result is null.
TKDBUser* FindUserOrSystem(TKDBConfig* Config, KStringView Name) {
  if (Config == nullptr) return nullptr;
  auto* user = static_cast<TKDBUser*>(Config->ReadUsers()->FindByName(Name, false));
  return user != nullptr ? user : Config->ReadSystemUser();
}

KString SystemUserName(TKDBConfig* Config) {
  TKDBUser* system = Config != nullptr ? Config->ReadSystemUser() : nullptr;
  return system != nullptr ? system->ReadName() : KString();
}

// Returns true when the field was changed, which callers use to decide whether to mark the object
// modified. Names that differ in case alone count as equal: with "Bob" stored, an object named
// "BOB" leaves the field as it is.
bool TakeObjectName(TKDBConfigObject* Object, KString& Field) {
  KString name = Object->ReadName();
  if (EqualsIgnoreCase(name, Field)) return false;
  Field = name;
  return true;
}

// ---- TKDBAuthorization -----------------------------------------------------------------------

KString TKDBAuthorization::ReadTypeName() const {
  return u"authorization";
}

bool TKDBAuthorization::ReadUseAttributes() const {
  return true;
}

// Walks the five lists whose objects can refer to an authorization by name. AlterDependents and
// DropDependents walk the same five, so a list added here must be added there too, or its objects
// would be reported as dependents but miss renames and drops.
void TKDBAuthorization::BuildDependencies() {
  TKDBConfig* config = ReadConfig();
  if (config == nullptr) return;
  for (TKDBConfigObjects* list : std::initializer_list<TKDBConfigObjects*>{
           config->ReadUsers(), config->ReadRoles(), config->ReadDatabases(), config->ReadJobs(),
           config->ReadStores()})
    list->CollectDependency(this);
}

// Must run while this object still returns its old name. The receivers compare ReadName() with the
// names they stored and then put NewName in place of the matches; after the rename nothing would
// match.
void TKDBAuthorization::AlterDependents(const KString& NewName) {
  TKDBConfig* config = ReadConfig();
  if (config == nullptr) return;
  for (TKDBConfigObjects* list : std::initializer_list<TKDBConfigObjects*>{
           config->ReadUsers(), config->ReadRoles(), config->ReadDatabases(), config->ReadJobs(),
           config->ReadStores()})
    list->ReferencedObjectRenamed(this, NewName);
}

// The receivers still read this object's name to find their references, so it has to be alive and
// named until these calls return.
void TKDBAuthorization::DropDependents() {
  TKDBConfig* config = ReadConfig();
  if (config == nullptr) return;
  for (TKDBConfigObjects* list : std::initializer_list<TKDBConfigObjects*>{
           config->ReadUsers(), config->ReadRoles(), config->ReadDatabases(), config->ReadJobs(),
           config->ReadStores()})
    list->ReferencedObjectDropped(this);
}

// ---- TKDBAuthorizations ----------------------------------------------------------------------

KString TKDBAuthorizations::ReadTypeName() const {
  return u"authorization";
}

KString TKDBAuthorizations::GetTableName() {
  return u"Authorizations";
}

void TKDBAuthorizations::BuildTable(TKDBInformationTable& TableToUse) {
  BuildInformationTable(TableToUse, AuthorizationsColumns);
}

// ---- TKDBPrivilege ---------------------------------------------------------------------------

void TKDBPrivilege::WriteNumber(int32_t Value) {
  if (Value == FNumber) return;
  FNumber = Value;
  WriteModified(true);
}

// Drops the cached pointer together with the name, so the next ReadGrantedTo looks up the new
// grantee. The comparison is exact, so unlike WriteGrantedTo this setter does store a change of
// case.
void TKDBPrivilege::WriteGrantedToName(KStringView Value) {
  if (Value == FGrantedToName) return;
  FGrantedToName = KString(Value);
  FGrantedTo = nullptr;
  WriteModified(true);
}

void TKDBPrivilege::WriteGrantedByName(KStringView Value) {
  if (Value == FGrantedByName) return;
  FGrantedByName = KString(Value);
  FGrantedBy = nullptr;
  WriteModified(true);
}

// Resolved by name on first use and then cached. There is no fallback to the system user as in
// ReadGrantedBy: an unknown grantee gives null, and GrantCounts then ignores the grant instead of
// crediting it to the system user.
TKDBAuthorization* TKDBPrivilege::ReadGrantedTo() {
  if (FGrantedTo == nullptr && ReadConfig() != nullptr)
    FGrantedTo = static_cast<TKDBAuthorization*>(
        ReadConfig()->ReadAuthorizations()->FindByName(FGrantedToName, false));
  return FGrantedTo;
}

// Passing null clears the cached pointer but keeps the name, so the next read resolves the old
// grantee again by name.
void TKDBPrivilege::WriteGrantedTo(TKDBAuthorization* Value) {
  FGrantedTo = Value;
  if (Value != nullptr && TakeObjectName(Value, FGrantedToName)) WriteModified(true);
}

TKDBUser* TKDBPrivilege::ReadGrantedBy() {
  if (FGrantedBy == nullptr) FGrantedBy = FindUserOrSystem(ReadConfig(), FGrantedByName);
  return FGrantedBy;
}

void TKDBPrivilege::WriteGrantedBy(TKDBUser* Value) {
  FGrantedBy = Value;
  if (Value != nullptr && TakeObjectName(Value, FGrantedByName)) WriteModified(true);
}

// A grant's parent is the TKDBPrivileges list, and the list's parent is the privileged object, so
// the holder is two steps up. The result is null while either link is unset.
TKDBConfigObject* TKDBPrivilege::ReadHolder() const {
  return ReadParent() != nullptr ? ReadParent()->ReadParent() : nullptr;
}

// A grant inside a list has no modified state of its own. The question passes to the list and from
// there to the holder, so a changed grant shows up as a changed holder.
bool TKDBPrivilege::ReadModified() const {
  if (ReadParent() != nullptr) return ReadParent()->ReadModified();
  return TKDBConfigObject::ReadModified();
}

// Changes climb from grant to list to holder, which makes the holder the object marked as changed.
// Grants that are system, temporary or temporary for the session stop the message here, so editing
// them leaves the holder unmarked.
void TKDBPrivilege::WriteModified(bool Value) {
  if (ReadParent() == nullptr || ReadSystemObject() || ReadTemporary() || ReadTemporaryForSession()) return;
  ReadParent()->WriteModified(Value);
}

KString TKDBPrivilege::ReadName() const {
  return GetPrivilegeName(FNumber);
}

bool TKDBPrivilege::ReadNameRequired() const {
  return false;
}

KString TKDBPrivilege::ReadTypeName() const {
  return u"privilege";
}

void TKDBPrivilege::ClearDependencies() {
  TKDBConfigObject::ClearDependencies();
  FGrantedTo = nullptr;
  FGrantedBy = nullptr;
}

// The dependent recorded is the holder, not the grant, because a grant has no name of its own
// beyond its privilege. Being either grantee or grantor is enough to make the holder depend on the
// authorization.
void TKDBPrivilege::CollectDependency(TKDBConfigObject* ReferencedObject) {
  if (!IsAuthorization(ReferencedObject)) return;
  KString name = ReferencedObject->ReadName();
  if (!EqualsIgnoreCase(FGrantedToName, name) && !EqualsIgnoreCase(FGrantedByName, name)) return;
  TKDBConfigObject* holder = ReadHolder();
  if (holder != nullptr) ReferencedObject->ReadDependencies()->Add(holder);
}

// ReferencedObject must still carry its old name. The two tests are independent because one
// authorization can fill both roles: for a grant from Ann to Ann, a rename to Anna changes both
// fields.
void TKDBPrivilege::ReferencedObjectRenamed(TKDBConfigObject* ReferencedObject, const KString& NewName) {
  if (!IsAuthorization(ReferencedObject)) return;
  KString name = ReferencedObject->ReadName();
  if (EqualsIgnoreCase(FGrantedToName, name)) {
    FGrantedToName = NewName;
    FGrantedTo = nullptr;
    WriteModified(true);
  }
  if (EqualsIgnoreCase(FGrantedByName, name)) {
    FGrantedByName = NewName;
    FGrantedBy = nullptr;
    WriteModified(true);
  }
}

// Handles the grantor alone: the grant survives and passes to the system user. Grants made to the
// dropped authorization are removed by the holder in its own ReferencedObjectDropped, since a
// grant cannot take itself out of its list.
void TKDBPrivilege::ReferencedObjectDropped(TKDBConfigObject* ReferencedObject) {
  if (!IsAuthorization(ReferencedObject)) return;
  if (!EqualsIgnoreCase(FGrantedByName, ReferencedObject->ReadName())) return;
  FGrantedByName = SystemUserName(ReadConfig());
  FGrantedBy = nullptr;
  WriteModified(true);
}

// An id that is already set is kept. Otherwise the number comes from the holder through
// DrawGrantID, and a 0 from there means no number could be drawn, so the grant stays without an
// id.
void TKDBPrivilege::AssignNewID() {
  if (ReadID() != 0) return;
  auto* holder = dynamic_cast<TKDBPrivilegedConfigObject*>(ReadHolder());
  if (holder == nullptr) {
    TKDBConfigObject::AssignNewID();
    return;
  }
  int32_t id = holder->DrawGrantID();
  if (id != 0) WriteID(id);
}

// The base size is swapped for the size of this class, so the shared part is not counted twice;
// the text of the two names is added on top.
int64_t TKDBPrivilege::ReadMemorySize() {
  return TKDBConfigObject::ReadMemorySize() + static_cast<int64_t>(sizeof(TKDBPrivilege)) -
         static_cast<int64_t>(sizeof(TKDBConfigObject)) + StrMemorySize(FGrantedToName) +
         StrMemorySize(FGrantedByName);
}

// Cached pointers are not copied. The names are, and they resolve again in this object's own
// configuration, which need not be the one FromObject belongs to.
void TKDBPrivilege::Assign(TKDBConfigObject* FromObject, bool CopyReferences) {
  TKDBConfigObject::Assign(FromObject, CopyReferences);
  auto* from = dynamic_cast<TKDBPrivilege*>(FromObject);
  if (from == nullptr) return;
  FNumber = from->FNumber;
  FGrantedToName = from->FGrantedToName;
  FGrantedByName = from->FGrantedByName;
  FGrantedTo = nullptr;
  FGrantedBy = nullptr;
}

// When the other object is not a privilege, the answer of the base comparison stands. Names are
// compared without case, as in the lookups.
bool TKDBPrivilege::Compare(TKDBConfigObject* ObjectToCompare, bool CompareID) {
  if (!TKDBConfigObject::Compare(ObjectToCompare, CompareID)) return false;
  auto* other = dynamic_cast<TKDBPrivilege*>(ObjectToCompare);
  if (other == nullptr) return true;
  return FNumber == other->FNumber && EqualsIgnoreCase(FGrantedToName, other->FGrantedToName) &&
         EqualsIgnoreCase(FGrantedByName, other->FGrantedByName);
}

// Load reads number, grantee and grantor in exactly this order, so a change here needs the same
// change there. All three are written for a checksum as well.
void TKDBPrivilege::Save(TKDBMemoryStream& Stream, bool CRCOnly) {
  TKDBConfigObject::Save(Stream, CRCOnly);
  Stream.WriteInteger(FNumber);
  Stream.WriteString(FGrantedToName);
  Stream.WriteString(FGrantedByName);
}

void TKDBPrivilege::Load(TKDBMemoryStream& Stream) {
  TKDBConfigObject::Load(Stream);
  FNumber = LoadInteger(Stream);
  FGrantedToName = LoadString(Stream);
  FGrantedByName = LoadString(Stream);
  FGrantedTo = nullptr;
  FGrantedBy = nullptr;
}

// ---- TKDBPrivileges --------------------------------------------------------------------------

bool TKDBPrivileges::ReadModified() const {
  if (ReadParent() != nullptr) return ReadParent()->ReadModified();
  return TKDBConfigObjects::ReadModified();
}

void TKDBPrivileges::WriteModified(bool Value) {
  if (ReadParent() != nullptr) ReadParent()->WriteModified(Value);
}

KString TKDBPrivileges::ReadTypeName() const {
  return u"privilege";
}

std::unique_ptr<TKDBConfigObject> TKDBPrivileges::CreateObject() {
  return std::make_unique<TKDBPrivilege>(ReadConfig());
}

// A grant is identified by privilege number and grantee. The grantor is left out, so the same
// privilege given to one grantee by two users counts as one grant.
bool TKDBPrivileges::SameName(TKDBConfigObject* Item, TKDBConfigObject* NewObject) {
  auto* item = dynamic_cast<TKDBPrivilege*>(Item);
  auto* other = dynamic_cast<TKDBPrivilege*>(NewObject);
  if (item == nullptr || other == nullptr) return TKDBConfigObjects::SameName(Item, NewObject);
  return item->ReadNumber() == other->ReadNumber() &&
         EqualsIgnoreCase(item->ReadGrantedToName(), other->ReadGrantedToName());
}

KString TKDBDatabasePrivileges::GetTableName() {
  return u"DatabasePrivileges";
}

void TKDBDatabasePrivileges::BuildTable(TKDBInformationTable& TableToUse) {
  BuildInformationTable(TableToUse, GrantsColumns);
}

KString TKDBStorePrivileges::GetTableName() {
  return u"StorePrivileges";
}

void TKDBStorePrivileges::BuildTable(TKDBInformationTable& TableToUse) {
  BuildInformationTable(TableToUse, GrantsColumns);
}

// ---- TKDBPrivilegedConfigObject: construction and owner ------------------------------------

TKDBPrivilegedConfigObject::TKDBPrivilegedConfigObject(TKDBConfig* OwnerConfig)
    : TKDBPrivilegedConfigObject(OwnerConfig, nullptr) {}

TKDBPrivilegedConfigObject::TKDBPrivilegedConfigObject(TKDBConfig* OwnerConfig, TKDBUser* OwnerUser)
    : TKDBLockableConfigObject(OwnerConfig), FPrivileges(std::make_unique<TKDBPrivileges>(OwnerConfig)) {
  // Grants find their holder and report changes through this parent link, so it has to be set
  // before grants are added or edited.
  FPrivileges->WriteParent(this);
  // An owner without a name is treated like no owner: the system user's name is stored and the
  // pointer stays null until ReadOwner resolves it.
  if (OwnerUser != nullptr && !OwnerUser->ReadName().empty()) {
    FOwner = OwnerUser;
    FOwnerName = OwnerUser->ReadName();
  } else {
    FOwnerName = SystemUserName(ReadConfig());
  }
}

TKDBPrivilegedConfigObject::~TKDBPrivilegedConfigObject() = default;

bool TKDBPrivilegedConfigObject::HasName(KStringView Name) const {
  return EqualsIgnoreCase(StoredName(), Name);
}

TKDBUser* TKDBPrivilegedConfigObject::SystemUser() const {
  return ReadConfig() != nullptr ? ReadConfig()->ReadSystemUser() : nullptr;
}

// Returns the cached owner if there is one. Otherwise a stored name is tried first, and an unknown
// name turns the owner into the system user, replacing the stored name as well. With an empty name
// the stored id is used, and the lookup is told to raise on a missing id, which is why its result
// is used without a null test.
TKDBUser* TKDBPrivilegedConfigObject::ReadOwner() {
  if (FOwner != nullptr || ReadConfig() == nullptr) return FOwner;
  TKDBUsers* users = ReadConfig()->ReadUsers();
  if (!FOwnerName.empty()) {
    FOwner = static_cast<TKDBUser*>(users->FindByName(FOwnerName, false));
    if (FOwner == nullptr) {
      FOwner = SystemUser();
      FOwnerName = SystemUserName(ReadConfig());
    }
  } else {
    FOwner = static_cast<TKDBUser*>(users->FindByID(FOwnerID, true));
    FOwnerName = FOwner->ReadName();
  }
  return FOwner;
}

// Null drops the cached pointer but keeps the stored name, so ReadOwner resolves the previous
// owner again.
void TKDBPrivilegedConfigObject::WriteOwner(TKDBUser* Value) {
  FOwner = Value;
  if (Value != nullptr && TakeObjectName(Value, FOwnerName)) WriteModified(true);
}

void TKDBPrivilegedConfigObject::WriteOwnerName(KStringView Value) {
  if (Value == FOwnerName) return;
  FOwnerName = KString(Value);
  FOwner = nullptr;
  WriteModified(true);
}

// Does nothing unless the given user is the current owner, so it can be called for objects of
// other owners too. Ownership falls to the system user, leaving no object without an owner.
void TKDBPrivilegedConfigObject::RemoveOwner(TKDBUser* OwnerToRemove) {
  if (OwnerToRemove == nullptr || !EqualsIgnoreCase(OwnerToRemove->ReadName(), FOwnerName)) return;
  FOwner = SystemUser();
  FOwnerName = SystemUserName(ReadConfig());
}

// OwnerToUpdate must still have its old name, because that is what gets compared with FOwnerName.
// The pointer is cleared so that the next ReadOwner looks up NewName.
void TKDBPrivilegedConfigObject::UpdateOwner(TKDBUser* OwnerToUpdate, const KString& NewName) {
  if (OwnerToUpdate == nullptr || !EqualsIgnoreCase(OwnerToUpdate->ReadName(), FOwnerName)) return;
  FOwnerName = NewName;
  FOwner = nullptr;
  ClearEffectivePrivileges();
}

// ---- Grants ----------------------------------------------------------------------------------

void TKDBPrivilegedConfigObject::CreateDynamically() {
  FDynamicallyCreated = true;
}

void TKDBPrivilegedConfigObject::GrantPrivileges(TKDBUser* EffectiveUser, TKDBAuthorization* GrantTo,
                                                 std::initializer_list<int32_t> Numbers) {
  for (int32_t number : Numbers) GrantPrivilege(EffectiveUser, GrantTo, number);
}

// HighestStoredPrivilege is itself a valid number, so the loop includes it. Numbers the grantee
// already holds are skipped in GrantPrivilege, which lets this fill the gaps in a partial set.
void TKDBPrivilegedConfigObject::GrantAllPrivileges(TKDBUser* EffectiveUser, TKDBAuthorization* GrantTo) {
  for (int32_t number = 0; number <= HighestStoredPrivilege; ++number)
    GrantPrivilege(EffectiveUser, GrantTo, number);
}

void TKDBPrivilegedConfigObject::GrantRestrictedPrivileges(TKDBUser* EffectiveUser,
                                                           TKDBAuthorization* GrantTo) {
  GrantPrivileges(EffectiveUser, GrantTo,
                  {PrivilegeSelect, PrivilegeInsert, PrivilegeUpdate, PrivilegeDelete});
}

// A null grantee or a grant that already exists is ignored silently. In the second case the first
// grantor stays recorded, even if EffectiveUser is someone else.
void TKDBPrivilegedConfigObject::GrantPrivilege(TKDBUser* EffectiveUser, TKDBAuthorization* GrantTo,
                                                int32_t PrivilegeToGrant) {
  if (GrantTo == nullptr) return;
  int32_t index = -1;
  if (FindGrant(GrantTo, PrivilegeToGrant, index)) return;
  std::unique_ptr<TKDBPrivilege> grant = FPrivileges->GetNewObjectAs<TKDBPrivilege>();
  // Number and grantee are filled in before Add, because they are what SameName uses to identify a
  // grant in the list.
  grant->WriteNumber(PrivilegeToGrant);
  grant->WriteGrantedTo(GrantTo);
  grant->WriteGrantedBy(EffectiveUser);
  FPrivileges->Add(std::move(grant));
  // The cached mask was computed from the old list and would otherwise hide the new grant from
  // CheckPrivilege.
  ClearEffectivePrivileges();
}

// Removes the grant no matter who gave it, and does nothing when there is none. Privileges the
// user also holds through a role remain, since those are separate grants with the role as grantee.
void TKDBPrivilegedConfigObject::RevokePrivilege(TKDBAuthorization* WasGrantedTo, int32_t PrivilegeToRevoke) {
  int32_t index = -1;
  if (!FindGrant(WasGrantedTo, PrivilegeToRevoke, index)) return;
  FPrivileges->Extract(index);  // freed on the way out
  ClearEffectivePrivileges();
}

void TKDBPrivilegedConfigObject::RevokeAllPrivileges(TKDBAuthorization* WasGrantedTo) {
  for (int32_t number = 0; number <= HighestStoredPrivilege; ++number) RevokePrivilege(WasGrantedTo, number);
}

// Matches the grantee by name rather than by pointer, so grants whose grantee has not been
// resolved yet are found too. Index is -1 whenever the result is false.
bool TKDBPrivilegedConfigObject::FindGrant(TKDBAuthorization* GrantedTo, int32_t Number,
                                           int32_t& Index) const {
  Index = -1;
  if (GrantedTo == nullptr) return false;
  KString name = GrantedTo->ReadName();
  for (int32_t index = 0; index < FPrivileges->ReadCount(); ++index) {
    TKDBPrivilege* grant = FPrivileges->GetPrivilege(index);
    if (grant->ReadNumber() == Number && EqualsIgnoreCase(grant->ReadGrantedToName(), name)) {
      Index = index;
      return true;
    }
  }
  return false;
}

// System objects give everything to the system user but just select, insert, update and delete to
// the admin role. Other objects give everything to the system user, the admin role and the owner.
// The public role gets the restricted set in both cases.
void TKDBPrivilegedConfigObject::GrantDefaultPrivileges() {
  TKDBConfig* config = ReadConfig();
  if (config == nullptr) return;
  TKDBUser* system = config->ReadSystemUser();
  if (ReadSystemObject()) {
    GrantAllPrivileges(system, system);
    GrantRestrictedPrivileges(system, config->ReadAdminRole());
  } else {
    // When the system user is the owner, the owner grant two lines below covers it, so this one is
    // skipped.
    if (ReadOwner() != system) GrantAllPrivileges(system, system);
    GrantAllPrivileges(system, config->ReadAdminRole());
    GrantAllPrivileges(system, ReadOwner());
  }
  GrantRestrictedPrivileges(system, config->ReadPublicRole());
}

void TKDBPrivilegedConfigObject::GrantOwnerPrivileges() {
  GrantAllPrivileges(SystemUser(), ReadOwner());
}

// ---- Effective privileges and visibility -----------------------------------------------------

void TKDBPrivilegedConfigObject::ClearEffectivePrivileges() {
  FEffectiveUserID = 0;
  FEffectivePrivilegesSet = false;
  FEffectivePrivileges = 0;
}

// A grant to a user counts when the ids match, and a grant to a role counts when the user has been
// granted that role. An unresolved grantee, or one that is neither user nor role, contributes
// nothing.
bool TKDBPrivilegedConfigObject::GrantCounts(TKDBPrivilege* Grant, TKDBUser* EffectiveUser) {
  TKDBAuthorization* grantee = Grant->ReadGrantedTo();
  if (grantee == nullptr) return false;
  if (auto* user = dynamic_cast<TKDBUser*>(grantee)) return user->ReadID() == EffectiveUser->ReadID();
  if (auto* role = dynamic_cast<TKDBRole*>(grantee)) return EffectiveUser->HasBeenGrantedRole(role);
  return false;
}

// Builds a mask with one bit for each stored privilege the user holds, directly or through roles.
// For example, a grant of number 0 to the user and of number 3 to one of the user's roles sets
// bits 0 and 3.
void TKDBPrivilegedConfigObject::ComputeEffectivePrivileges(TKDBUser* EffectiveUser) {
  if (EffectiveUser == nullptr) {
    ClearEffectivePrivileges();
    return;
  }
  int64_t stamp = ReadConfig() != nullptr ? ReadConfig()->ReadAuthorizationStamp() : 0;
  // The cache holds one user, so calls that alternate between two users compute the mask each
  // time. A different authorization stamp also invalidates it, which covers changes made outside
  // this object that its own clearing calls do not see.
  if (FEffectivePrivilegesSet && FEffectiveUserID == EffectiveUser->ReadID() && FEffectiveStamp == stamp)
    return;
  FEffectivePrivilegesSet = true;
  FEffectiveUserID = EffectiveUser->ReadID();
  FEffectiveStamp = stamp;
  FEffectivePrivileges = 0;
  for (int32_t index = 0; index < FPrivileges->ReadCount(); ++index) {
    TKDBPrivilege* grant = FPrivileges->GetPrivilege(index);
    int32_t number = grant->ReadNumber();
    // Numbers outside the stored range have no bit in the mask. Without this test the narrowing
    // cast would alias them, turning 256 into 0.
    if (number < 0 || number > HighestStoredPrivilege) continue;
    if (GrantCounts(grant, EffectiveUser)) IncludeBit(FEffectivePrivileges, static_cast<uint8_t>(number));
  }
}

// The range test comes before the cast to uint8_t, where -1 would become 255. A null user holds no
// privileges.
bool TKDBPrivilegedConfigObject::CheckPrivilege(TKDBUser* EffectiveUser, int32_t PrivilegeToCheck) {
  if (EffectiveUser == nullptr || PrivilegeToCheck < 0 || PrivilegeToCheck > HighestStoredPrivilege)
    return false;
  ComputeEffectivePrivileges(EffectiveUser);
  return IsBitSet(FEffectivePrivileges, static_cast<uint8_t>(PrivilegeToCheck));
}

// Select or execute is enough to see the object. Dynamic creation goes first, so the grants are
// examined after it has taken place.
bool TKDBPrivilegedConfigObject::ObjectVisible(TKDBUser* EffectiveUser) {
  CheckDynamicCreation();
  return CheckPrivilege(EffectiveUser, PrivilegeSelect) || CheckPrivilege(EffectiveUser, PrivilegeExecute);
}

void TKDBPrivilegedConfigObject::CheckDynamicCreation() {
  if (FDynamicCreation && !FDynamicallyCreated) CreateDynamically();
}

// Grants take their ids from the configuration's common sequence. 0 stands for no configuration,
// and AssignNewID then leaves the grant without an id.
int32_t TKDBPrivilegedConfigObject::DrawGrantID() {
  return ReadConfig() != nullptr ? ReadConfig()->GetNextID() : 0;
}

// ---- Object states ---------------------------------------------------------------------------

void TKDBPrivilegedConfigObject::SetObjectState(TKDBObjectState State, bool Value) {
  // States are members of a set, not counters. Two calls of StartTransaction followed by one
  // EndTransaction leave osInTransaction off, so nested pairs must be counted by the caller.
  if (Value)
    FObjectState.Include(State);
  else
    FObjectState.Exclude(State);
}

void TKDBPrivilegedConfigObject::StartTransaction() {
  SetObjectState(osInTransaction, true);
}

void TKDBPrivilegedConfigObject::EndTransaction() {
  SetObjectState(osInTransaction, false);
}

void TKDBPrivilegedConfigObject::StartBatchUpdate() {
  SetObjectState(osInBatchUpdate, true);
}

void TKDBPrivilegedConfigObject::EndBatchUpdate() {
  SetObjectState(osInBatchUpdate, false);
}

void TKDBPrivilegedConfigObject::StartRepair() {
  SetObjectState(osInRepair, true);
}

void TKDBPrivilegedConfigObject::EndRepair() {
  SetObjectState(osInRepair, false);
}

void TKDBPrivilegedConfigObject::StartUpdatingCheckSum() {
  SetObjectState(osUpdatingCheckSum, true);
}

void TKDBPrivilegedConfigObject::EndUpdatingCheckSum() {
  SetObjectState(osUpdatingCheckSum, false);
}

// ---- Overrides -------------------------------------------------------------------------------

void TKDBPrivilegedConfigObject::WriteSystemObject(bool Value) {
  TKDBLockableConfigObject::WriteSystemObject(Value);
  FPrivileges->WriteSystemObject(Value);
}

void TKDBPrivilegedConfigObject::WriteTemporary(bool Value) {
  TKDBLockableConfigObject::WriteTemporary(Value);
  FPrivileges->WriteTemporary(Value);
}

void TKDBPrivilegedConfigObject::WriteTemporaryForSession(bool Value) {
  TKDBLockableConfigObject::WriteTemporaryForSession(Value);
  FPrivileges->WriteTemporaryForSession(Value);
}

KString TKDBPrivilegedConfigObject::ReadTypeName() const {
  return u"privileged object";
}

bool TKDBPrivilegedConfigObject::ReadUseAttributes() const {
  return true;
}

// The cached owner pointer goes, but FOwnerName stays, so ReadOwner can resolve it again when
// needed.
void TKDBPrivilegedConfigObject::ClearDependencies() {
  TKDBLockableConfigObject::ClearDependencies();
  ClearEffectivePrivileges();
  FOwner = nullptr;
}

// An authorization can be tied to this object as owner, through grants, or both, so the grants are
// asked even when the owner already matched.
void TKDBPrivilegedConfigObject::CollectDependency(TKDBConfigObject* ReferencedObject) {
  if (IsAuthorization(ReferencedObject) && EqualsIgnoreCase(ReferencedObject->ReadName(), FOwnerName))
    ReferencedObject->ReadDependencies()->Add(this);
  FPrivileges->CollectDependency(ReferencedObject);
}

void TKDBPrivilegedConfigObject::ReferencedObjectRenamed(TKDBConfigObject* ReferencedObject,
                                                         const KString& NewName) {
  if (IsAuthorization(ReferencedObject) && EqualsIgnoreCase(ReferencedObject->ReadName(), FOwnerName)) {
    FOwnerName = NewName;
    FOwner = nullptr;
    WriteModified(true);
  }
  FPrivileges->ReferencedObjectRenamed(ReferencedObject, NewName);
  // Cleared even if no name matched here, which costs one new computation at the next privilege
  // check.
  ClearEffectivePrivileges();
}

// Ownership and grants given by the dropped authorization pass to the system user, while grants
// made to it are removed.
void TKDBPrivilegedConfigObject::ReferencedObjectDropped(TKDBConfigObject* ReferencedObject) {
  if (!IsAuthorization(ReferencedObject)) {
    FPrivileges->ReferencedObjectDropped(ReferencedObject);
    return;
  }
  KString name = ReferencedObject->ReadName();
  if (EqualsIgnoreCase(name, FOwnerName)) {
    FOwnerName = SystemUserName(ReadConfig());
    FOwner = nullptr;
    WriteModified(true);
  }
  // Runs from the end because Extract closes the gap. Taking out index 2 of 4 moves the old index
  // 3 to 2, which has already been visited; a forward loop would skip it.
  for (int32_t index = FPrivileges->ReadCount() - 1; index >= 0; --index) {
    TKDBPrivilege* grant = FPrivileges->GetPrivilege(index);
    if (EqualsIgnoreCase(grant->ReadGrantedToName(), name)) {
      FPrivileges->Extract(index);  // freed on the way out
    } else {
      // Reached just for grants that stay, so a grant both given by and made to the dropped
      // authorization is removed without first being rewritten.
      grant->ReferencedObjectDropped(ReferencedObject);
    }
  }
  ClearEffectivePrivileges();
}

// Replaces the base class size with this one's and adds the owner name and the whole grant list,
// which lives in its own allocation.
int64_t TKDBPrivilegedConfigObject::ReadMemorySize() {
  return TKDBLockableConfigObject::ReadMemorySize() +
         static_cast<int64_t>(sizeof(TKDBPrivilegedConfigObject)) -
         static_cast<int64_t>(sizeof(TKDBLockableConfigObject)) + StrMemorySize(FOwnerName) +
         FPrivileges->ReadMemorySize();
}

int64_t TKDBPrivilegedConfigObject::ReadMemoryCount() {
  return TKDBLockableConfigObject::ReadMemoryCount() + FPrivileges->ReadMemoryCount();
}

void TKDBPrivilegedConfigObject::Reset() {
  TKDBLockableConfigObject::Reset();
  FPrivileges->Reset();
}

// The owner is carried over by name and resolved again in this object's configuration. The cached
// mask belonged to the previous grants, so it is cleared last.
void TKDBPrivilegedConfigObject::Assign(TKDBConfigObject* FromObject, bool CopyReferences) {
  TKDBLockableConfigObject::Assign(FromObject, CopyReferences);
  auto* from = dynamic_cast<TKDBPrivilegedConfigObject*>(FromObject);
  if (from == nullptr) return;
  FOwnerName = from->FOwnerName;
  FOwner = nullptr;
  FPrivileges->Assign(from->FPrivileges.get(), CopyReferences);
  ClearEffectivePrivileges();
}

void TKDBPrivilegedConfigObject::Save(TKDBMemoryStream& Stream, bool CRCOnly) {
  TKDBLockableConfigObject::Save(Stream, CRCOnly);
  // Owner and grants stay out of the checksum form, so changing them does not alter an object's
  // checksum.
  if (CRCOnly) return;
  // Without a name the owner is known by id only (data older than 2.00 not yet resolved).
  bool ownerKnown = !FOwnerName.empty() || FOwnerID != 0;
  if (ReadConfigVersion() >= KDBOwnerNameVersion) {
    // Newer forms store the owner by name. If just the id is known, ReadOwner is called to turn it
    // into a name before the string is written.
    if (FOwnerName.empty() && ownerKnown && ReadOwner() != nullptr) FOwnerName = FOwner->ReadName();
    Stream.WriteString(FOwnerName);
  } else {
    // Older forms store the owner by id. If the owner cannot be resolved, as without a
    // configuration, the stored id is written back: an FOwnerID of 7 stays 7.
    TKDBUser* owner = ownerKnown ? ReadOwner() : nullptr;
    Stream.WriteInteger(owner != nullptr ? owner->ReadID() : FOwnerID);
  }
  FPrivileges->Save(Stream, CRCOnly);
}

void TKDBPrivilegedConfigObject::Load(TKDBMemoryStream& Stream) {
  TKDBLockableConfigObject::Load(Stream);
  FOwner = nullptr;
  // The version decides between a string and an integer and must agree with the one used in Save,
  // or everything after this point in the stream is read from the wrong position.
  if (ReadConfigVersion() >= KDBOwnerNameVersion) {
    FOwnerName = LoadString(Stream);
  } else {
    FOwnerID = LoadInteger(Stream);
    FOwnerName.clear();
    // The id is turned into a name at once when a configuration is there, and a missing id raises.
    // Without one the name stays empty, and ReadOwner can use FOwnerID later.
    if (ReadConfig() != nullptr) {
      auto* owner = static_cast<TKDBUser*>(ReadConfig()->ReadUsers()->FindByID(FOwnerID, true));
      FOwnerName = owner->ReadName();
    }
  }
  FPrivileges->Load(Stream);
  ClearEffectivePrivileges();
}

void TKDBPrivilegedConfigObject::Validate() {
  TKDBLockableConfigObject::Validate();
  FPrivileges->Validate();
}

// ---- TKDBPrivilegedConfigObjects -------------------------------------------------------------

std::unique_ptr<TKDBConfigObject> TKDBPrivilegedConfigObjects::CreateObjectForOwner(TKDBUser*) {
  return CreateObject();
}

// The new object is linked to this list and takes over its system and temporary flags, but it is
// not added; the caller owns it until then. A null from CreateObjectForOwner is passed on.
std::unique_ptr<TKDBConfigObject> TKDBPrivilegedConfigObjects::GetNewObject(TKDBUser* OwnerUser) {
  std::unique_ptr<TKDBConfigObject> item = CreateObjectForOwner(OwnerUser);
  if (!item) return item;
  item->WriteParent(this);
  item->WriteSystemObject(ReadSystemObject());
  item->WriteTemporary(ReadTemporary());
  item->WriteTemporaryForSession(ReadTemporaryForSession());
  return item;
}

// Visibility is enforced when there is an effective user and the caller wants exceptions. With
// RaiseException false a hidden object is still returned, and callers have to check it themselves.
// A hidden object is reported as not found, not as access denied.
void TKDBPrivilegedConfigObjects::CheckFound(TKDBConfigObject* Found, TKDBUser* EffectiveUser,
                                             bool RaiseException, KStringView SearchText) {
  TKDBPrivilegedConfigObject* privileged = Found->ReadPrivilegedRole();
  if (privileged == nullptr) return;
  privileged->CheckDynamicCreation();
  if (EffectiveUser != nullptr && RaiseException && !privileged->ObjectVisible(EffectiveUser))
    RaiseNotFoundByName(KString(SearchText));
}

// RaiseException governs just the visibility test here: passing false does not turn a missing id
// into a null result.
TKDBConfigObject* TKDBPrivilegedConfigObjects::FindByID(int32_t SearchID, TKDBUser* EffectiveUser,
                                                        bool RaiseException) {
  // Ids come from stored references: a missing one is always an error.
  TKDBConfigObject* found = TKDBConfigObjects::FindByID(SearchID, true);
  auto* privileged = dynamic_cast<TKDBPrivilegedConfigObject*>(found);
  if (privileged == nullptr) return found;
  privileged->CheckDynamicCreation();
  if (EffectiveUser != nullptr && RaiseException && !privileged->ObjectVisible(EffectiveUser))
    RaiseNotFoundByID(SearchID);
  return found;
}

// With RaiseException false a missing name gives null, so the result must be tested before use.
// With true, both a missing and a hidden object end in an exception.
TKDBConfigObject* TKDBPrivilegedConfigObjects::FindByName(KStringView SearchName, TKDBUser* EffectiveUser,
                                                          bool RaiseException) {
  TKDBConfigObject* found = TKDBConfigObjects::FindByName(SearchName, RaiseException);
  if (found != nullptr) CheckFound(found, EffectiveUser, RaiseException, SearchName);
  return found;
}

// Follows the same rules as FindByName; the one difference is that the base lookup goes by
// internal name.
TKDBConfigObject* TKDBPrivilegedConfigObjects::FindByInternalName(KStringView SearchName,
                                                                  TKDBUser* EffectiveUser,
                                                                  bool RaiseException) {
  TKDBConfigObject* found = TKDBConfigObjects::FindByInternalName(SearchName, RaiseException);
  if (found != nullptr) CheckFound(found, EffectiveUser, RaiseException, SearchName);
  return found;
}

}  // namespace kdb
