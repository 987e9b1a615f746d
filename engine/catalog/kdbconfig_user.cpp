// Users, roles and granted roles: passwords and login, the shared name space of users and
// roles, role grants stored by role id, the stored forms, SQL text and the dependency
// messages that follow renamed and dropped grantors and roles.
#include "engine/catalog/kdbconfig_user.h"

#include "engine/base/kdbdatetime.h"
#include "engine/base/kdberror.h"
#include "engine/base/kdbstring.h"
#include "engine/base/kdbtypefunc.h"
#include "engine/catalog/kdbconfig_depend.h"
#include "engine/catalog/kdbconfig_root.h"

namespace kdb {

namespace {

// TKDBUsers::BuildTable hands this layout to BuildInformationTable. Names have the same length of
// 80 here, in RolesColumns and in UserRolesColumns, so a change to one length has to be carried
// through all three.
constexpr TKDBInformationColumn UsersColumns[] = {
    {u"Name", DataTypeCharacter, SubTypeVarying, 80, true, true},
    {u"Password", DataTypeCharacter, SubTypeVarying, 80, false, false},
    {u"PasswordLastChanged", DataTypeTimeStamp, 0, 0, false, false},
    {u"Description", DataTypeLargeObject, SubTypeCLOB, 0, false, false},
    {u"Attributes", DataTypeLargeObject, SubTypeCLOB, 0, false, false},
    {u"CreateSQL", DataTypeLargeObject, SubTypeCLOB, 0, true, false},
    {u"DropSQL", DataTypeLargeObject, SubTypeCLOB, 0, true, false},
};

constexpr TKDBInformationColumn RolesColumns[] = {
    {u"Name", DataTypeCharacter, SubTypeVarying, 80, true, true},
    {u"Description", DataTypeLargeObject, SubTypeCLOB, 0, false, false},
    {u"Attributes", DataTypeLargeObject, SubTypeCLOB, 0, false, false},
    {u"CreateSQL", DataTypeLargeObject, SubTypeCLOB, 0, true, false},
    {u"DropSQL", DataTypeLargeObject, SubTypeCLOB, 0, true, false},
};

constexpr TKDBInformationColumn UserRolesColumns[] = {
    {u"Name", DataTypeCharacter, SubTypeVarying, 80, true, true},
    {u"GrantedTo", DataTypeCharacter, SubTypeVarying, 80, true, true},
    {u"GrantedBy", DataTypeCharacter, SubTypeVarying, 80, true, false},
    {u"CreateSQL", DataTypeLargeObject, SubTypeCLOB, 0, true, false},
    {u"DropSQL", DataTypeLargeObject, SubTypeCLOB, 0, true, false},
};

// The DESCRIPTION and ATTRIBUTES lines that close a CREATE USER or CREATE ROLE text.
KString DescriptionLines(KStringView Description, KStringView Attributes) {
  // Each clause opens with its own line break, so callers append the result directly to the
  // statement. A text that trims to nothing adds no clause: the description Clerk with blank
  // attributes gives a single line, DESCRIPTION 'Clerk'.
  KString text;
  if (!TKDBConfigObject::TrimSQLText(Description).empty())
    text += u"\r\nDESCRIPTION " + QuoteText(TKDBConfigObject::TrimSQLText(Description), u'\'');
  if (!TKDBConfigObject::TrimSQLText(Attributes).empty())
    text += u"\r\nATTRIBUTES " + QuoteText(TKDBConfigObject::TrimSQLText(Attributes), u'\'');
  return text;
}

// The users' and roles' duplicate check of a name in the shared name space.
void CheckNameSpaceClash(TKDBConfigObjects* Other, TKDBConfigObject* ObjectToRename, const KString& NewName) {
  // Letter case is ignored, so renaming a user to sales fails while a role Sales exists. The
  // object being renamed is passed over, and the error is raised by the list that holds the
  // clashing object.
  for (TKDBConfigObject* item : Other->Items())
    if (item != nullptr && item != ObjectToRename && EqualsIgnoreCase(item->ReadName(), NewName))
      Other->RaiseAlreadyExists(item);
}

}  // namespace

// ---- TKDBUser --------------------------------------------------------------------------------

TKDBUser::TKDBUser(TKDBConfig* OwnerConfig)
    : TKDBAuthorization(OwnerConfig), FUserRoles(std::make_unique<TKDBUserRoles>(OwnerConfig)) {
  // The link from list to user is what lets an entry find its holder: TKDBUserRole::ReadHolder
  // climbs from the entry to the list and from there to this user.
  FUserRoles->WriteParent(this);
}

// Defined here, where TKDBUserRoles is a complete type; the header only declares it ahead of
// TKDBUser, and unique_ptr needs the full type to delete it.
TKDBUser::~TKDBUser() = default;

void TKDBUser::WritePassword(KStringView Value) {
  // Tested before the comparison below, because a new user starts with an empty password and an
  // empty value would otherwise return quietly as unchanged.
  if (Value.empty()) RaiseMetadataError(u"The user password cannot be blank", 0, 0);
  // This comparison is exact, unlike the one in Login: a value that differs from the stored
  // password only by a trailing blank counts as new and renews the time stamp.
  if (Value == FPassword) return;
  FPassword = KString(Value);
  FPasswordChanged = CurrentTimeStamp(false);
  WriteModified(true);
}

// Setting the value already held returns early and so leaves the configuration unmodified, as in
// the other setters here. Only Login reads the flag in this class, so disabling a user bars later
// logins and does nothing here to sessions already open.
void TKDBUser::WriteDisabled(bool Value) {
  if (Value == FDisabled) return;
  FDisabled = Value;
  WriteModified(true);
}

// The slot decides what the three GetLock methods answer, so it must not change while a lock
// placed with their values is still held: the release would be worked out from another slot.
void TKDBUser::WriteLockSlot(int32_t Value) {
  if (Value == FLockSlot) return;
  FLockSlot = Value;
  WriteModified(true);
}

// The count is stored as given and Login does not consult it; a new user starts with
// DefaultMaxSessionCount.
void TKDBUser::WriteMaxSessionCount(int32_t Value) {
  if (Value == FMaxSessionCount) return;
  FMaxSessionCount = Value;
  WriteModified(true);
}

bool TKDBUser::Login(KStringView LoginPassword) const {
  // The system user is recognised by object identity, not by name, and is refused before the
  // password is looked at. A user without a configuration skips this test.
  if (ReadConfig() != nullptr && ReadConfig()->ReadSystemUser() == this) return false;
  if (FDisabled) return false;
  return EqualsCaseSensitive(LoginPassword, FPassword);
}

// Entries take their name from the role itself, so the search by name still succeeds after the
// role has been renamed.
bool TKDBUser::HasBeenGrantedRole(TKDBRole* Role) const {
  if (Role == nullptr) return false;
  return FUserRoles->FindByName(Role->ReadName(), false) != nullptr;
}

void TKDBUser::GrantRole(TKDBUser* EffectiveUser, TKDBRole* RoleToGrant) {
  if (RoleToGrant == nullptr || HasBeenGrantedRole(RoleToGrant)) return;
  std::unique_ptr<TKDBUserRole> entry = FUserRoles->GetNewObjectAs<TKDBUserRole>();
  // The role has to be set before Add: the list's duplicate check compares entries by role id, and
  // the entry's name comes from its role.
  entry->WriteRole(RoleToGrant);
  entry->WriteGrantedBy(EffectiveUser);
  FUserRoles->Add(std::move(entry));
}

void TKDBUser::RevokeRole(TKDBRole* RoleToRevoke) {
  if (RoleToRevoke == nullptr) return;
  // Revoke while the role is still in the configuration. An entry that cannot find its role reads
  // as nameless and would not be matched here.
  TKDBConfigObject* entry = FUserRoles->FindByName(RoleToRevoke->ReadName(), false);
  if (entry == nullptr) return;
  FUserRoles->Extract(entry->ReadPosition());  // freed on the way out
}

// This flag and the two temporary flags below are passed on to the list of grants, so that the
// grants are treated the same way as the user who holds them.
void TKDBUser::WriteSystemObject(bool Value) {
  TKDBAuthorization::WriteSystemObject(Value);
  FUserRoles->WriteSystemObject(Value);
}

void TKDBUser::WriteTemporary(bool Value) {
  TKDBAuthorization::WriteTemporary(Value);
  FUserRoles->WriteTemporary(Value);
}

void TKDBUser::WriteTemporaryForSession(bool Value) {
  TKDBAuthorization::WriteTemporaryForSession(Value);
  FUserRoles->WriteTemporaryForSession(Value);
}

KString TKDBUser::ReadTypeName() const {
  return u"user";
}

// The references a user adds of its own sit in its grants, so this and the two messages below go
// to the list, whose entries decide whether they are concerned.
void TKDBUser::CollectDependency(TKDBConfigObject* ReferencedObject) {
  FUserRoles->CollectDependency(ReferencedObject);
}

void TKDBUser::ReferencedObjectRenamed(TKDBConfigObject* ReferencedObject, const KString& NewName) {
  FUserRoles->ReferencedObjectRenamed(ReferencedObject, NewName);
}

void TKDBUser::ReferencedObjectDropped(TKDBConfigObject* ReferencedObject) {
  FUserRoles->ReferencedObjectDropped(ReferencedObject);
}

// The inherited figure already counts the base object, so only the difference of the two sizes is
// added: with 200 bytes for the base and 260 for TKDBUser, 60 are added, then the password text
// and the grants.
int64_t TKDBUser::ReadMemorySize() {
  return TKDBAuthorization::ReadMemorySize() + static_cast<int64_t>(sizeof(TKDBUser)) -
         static_cast<int64_t>(sizeof(TKDBAuthorization)) + StrMemorySize(FPassword) +
         FUserRoles->ReadMemorySize();
}

int64_t TKDBUser::ReadMemoryCount() {
  return TKDBAuthorization::ReadMemoryCount() + FUserRoles->ReadMemoryCount();
}

// TKDBRole applies the same test, which keeps a name valid for both kinds or for neither, as their
// common name space needs.
bool TKDBUser::IsValidIdentifier(const KString& Name) const {
  return IsValidUserName(Name);
}

// Copies the fields directly instead of calling the setters, so the source's password time stamp
// is kept rather than replaced by the current time. The lock slot is not copied: the target keeps
// its own, since two users with one slot would get the same lock space. A source that is not a
// user supplies only the inherited part.
void TKDBUser::Assign(TKDBConfigObject* FromObject, bool CopyReferences) {
  TKDBAuthorization::Assign(FromObject, CopyReferences);
  auto* from = dynamic_cast<TKDBUser*>(FromObject);
  if (from == nullptr) return;
  FPassword = from->FPassword;
  FPasswordChanged = from->FPasswordChanged;
  FDisabled = from->FDisabled;
  FMaxSessionCount = from->FMaxSessionCount;
  FUserRoles->Assign(from->FUserRoles.get(), CopyReferences);
}

// The order of these writes is the stored format. Load reads in the same order, so a field added
// or moved here must be matched there.
void TKDBUser::Save(TKDBMemoryStream& Stream, bool CRCOnly) {
  TKDBAuthorization::Save(Stream, CRCOnly);
  Stream.WriteString(FPassword);
  Stream.WriteLargeInt(FPasswordChanged);
  Stream.WriteBoolean(FDisabled);
  Stream.WriteInteger(FLockSlot);
  Stream.WriteInteger(FMaxSessionCount);
  FUserRoles->Save(Stream, CRCOnly);
}

void TKDBUser::Load(TKDBMemoryStream& Stream) {
  TKDBAuthorization::Load(Stream);
  FPassword = LoadString(Stream);
  // An older stream goes straight from the password to the disabled flag. Reading eight bytes for
  // the time there would shift every later field, so the member keeps the value it had. The size
  // test catches a stream cut short before those eight bytes.
  if (ReadConfigVersion() >= KDBPasswordChangedVersion) {
    if (Stream.RemainingSize() < 8) RaiseCorruptData();
    FPasswordChanged = Stream.ReadLargeInt();
  }
  FDisabled = LoadBoolean(Stream);
  FLockSlot = LoadInteger(Stream);
  FMaxSessionCount = LoadInteger(Stream);
  FUserRoles->Load(Stream);
}

// The three flags are ignored and the granted roles are not part of the text; each grant has its
// own statement from TKDBUserRole::GetCreateSQL.
KString TKDBUser::GetCreateSQL(bool, bool, bool) {
  // The real password never appears in SQL text.
  return u"CREATE USER " + QuotedIdentifier(ReadName()) + u"\r\nPASSWORD " + QuoteText(u"<Password>", u'\'') +
         DescriptionLines(ReadDescription(), ReadAttributes());
}

KString TKDBUser::GetDropSQL(bool, bool) {
  return u"DROP USER " + QuotedIdentifier(ReadName());
}

// Offset, range and index come from the same UserLockSpace call for one slot and lock type, so the
// three answers always describe the same lock.
int32_t TKDBUser::GetLockSpaceOffset(TKDBLockType LockType) const {
  return UserLockSpace(FLockSlot, LockType).Offset;
}

int32_t TKDBUser::GetLockSpaceRange(TKDBLockType LockType) const {
  return UserLockSpace(FLockSlot, LockType).Range;
}

int32_t TKDBUser::GetLockIndex(TKDBLockType LockType) const {
  return UserLockSpace(FLockSlot, LockType).Index;
}

// ---- TKDBRole --------------------------------------------------------------------------------

KString TKDBRole::ReadTypeName() const {
  return u"role";
}

bool TKDBRole::IsValidIdentifier(const KString& Name) const {
  return IsValidUserName(Name);
}

KString TKDBRole::GetCreateSQL(bool, bool, bool) {
  return u"CREATE ROLE " + QuotedIdentifier(ReadName()) +
         DescriptionLines(ReadDescription(), ReadAttributes());
}

KString TKDBRole::GetDropSQL(bool, bool) {
  return u"DROP ROLE " + QuotedIdentifier(ReadName());
}

// ---- TKDBUserRole ----------------------------------------------------------------------------

TKDBRole* TKDBUserRole::FindRole() const {
  if (ReadConfig() == nullptr) return nullptr;
  // The false argument makes a missing role come back as null, where ReadRole passes true and gets
  // an error. The cast relies on the roles list holding TKDBRole objects, which is what its
  // CreateObject makes.
  return static_cast<TKDBRole*>(ReadConfig()->ReadRoles()->FindByID(FRoleID, false));
}

TKDBRole* TKDBUserRole::ReadRole() {
  if (FRole != nullptr) return FRole;
  if (ReadConfig() == nullptr) return nullptr;
  FRole = static_cast<TKDBRole*>(ReadConfig()->ReadRoles()->FindByID(FRoleID, true));
  return FRole;
}

// The cache takes the new pointer even when the id is unchanged. Null clears only the cache: the
// stored id stays, and the next ReadRole looks that role up again.
void TKDBUserRole::WriteRole(TKDBRole* Value) {
  FRole = Value;
  if (Value == nullptr || Value->ReadID() == FRoleID) return;
  FRoleID = Value->ReadID();
  WriteModified(true);
}

TKDBUser* TKDBUserRole::ReadGrantedBy() {
  if (FGrantedBy == nullptr) FGrantedBy = FindUserOrSystem(ReadConfig(), FGrantedByName);
  return FGrantedBy;
}

// The pointer is cached at once, but the entry is marked modified only when TakeObjectName reports
// true for the stored name.
void TKDBUserRole::WriteGrantedBy(TKDBUser* Value) {
  FGrantedBy = Value;
  if (Value != nullptr && TakeObjectName(Value, FGrantedByName)) WriteModified(true);
}

// Two steps up: the entry's parent is the list, and the list's parent is the user. The cast gives
// null when the list belongs to something else.
TKDBUser* TKDBUserRole::ReadHolder() const {
  return ReadParent() != nullptr ? dynamic_cast<TKDBUser*>(ReadParent()->ReadParent()) : nullptr;
}

KString TKDBUserRole::ReadName() const {
  // A role dropped under the entry has no name to give: the entry then matches nothing.
  TKDBRole* role = FRole != nullptr ? FRole : FindRole();
  return role != nullptr ? role->ReadName() : KString();
}

// An entry has no name of its own and may read as empty, so neither a name nor a check of one can
// be demanded of it.
bool TKDBUserRole::ReadNameRequired() const {
  return false;
}

bool TKDBUserRole::ReadNameValidation() const {
  return false;
}

KString TKDBUserRole::ReadTypeName() const {
  return u"granted role";
}

// Only the borrowed pointers go. The role id and the grantor's name remain, so both objects can be
// found again on the next use.
void TKDBUserRole::ClearDependencies() {
  TKDBConfigObject::ClearDependencies();
  FRole = nullptr;
  FGrantedBy = nullptr;
}

// A role is matched by id and a grantor by name, following how each is stored. An object of
// another kind never counts as referred to.
void TKDBUserRole::CollectDependency(TKDBConfigObject* ReferencedObject) {
  bool refers = false;
  if (dynamic_cast<TKDBRole*>(ReferencedObject) != nullptr)
    refers = ReferencedObject->ReadID() == FRoleID;
  else if (dynamic_cast<TKDBUser*>(ReferencedObject) != nullptr)
    refers = EqualsIgnoreCase(ReferencedObject->ReadName(), FGrantedByName);
  // The dependency is recorded for the user holding the grant, not for the entry. Outside a list
  // there is no holder, and nothing is added.
  TKDBUser* holder = ReadHolder();
  if (refers && holder != nullptr) ReferencedObject->ReadDependencies()->Add(holder);
}

// A renamed role needs no work, because the entry stores its id. For a grantor, the message must
// arrive while the object still has its old name: when Ann becomes Anna, ReadName has to give Ann
// for the entry to match and take the new name.
void TKDBUserRole::ReferencedObjectRenamed(TKDBConfigObject* ReferencedObject, const KString& NewName) {
  if (dynamic_cast<TKDBUser*>(ReferencedObject) == nullptr) return;
  if (!EqualsIgnoreCase(ReferencedObject->ReadName(), FGrantedByName)) return;
  FGrantedByName = NewName;
  FGrantedBy = nullptr;
  WriteModified(true);
}

// The grant outlives its grantor: it passes to the system user instead of being revoked. The
// cached pointer is cleared because it would point at the dropped user.
void TKDBUserRole::ReferencedObjectDropped(TKDBConfigObject* ReferencedObject) {
  if (dynamic_cast<TKDBUser*>(ReferencedObject) == nullptr) return;
  if (!EqualsIgnoreCase(ReferencedObject->ReadName(), FGrantedByName)) return;
  FGrantedByName = SystemUserName(ReadConfig());
  FGrantedBy = nullptr;
  WriteModified(true);
}

int64_t TKDBUserRole::ReadMemorySize() {
  return TKDBConfigObject::ReadMemorySize() + static_cast<int64_t>(sizeof(TKDBUserRole)) -
         static_cast<int64_t>(sizeof(TKDBConfigObject)) + StrMemorySize(FGrantedByName);
}

void TKDBUserRole::Assign(TKDBConfigObject* FromObject, bool CopyReferences) {
  TKDBConfigObject::Assign(FromObject, CopyReferences);
  auto* from = dynamic_cast<TKDBUserRole*>(FromObject);
  if (from == nullptr) return;
  FRoleID = from->FRoleID;
  FGrantedByName = from->FGrantedByName;
  // The source may belong to another configuration, so its pointers are not taken over; the id and
  // the name are resolved again in this entry's own configuration.
  FRole = nullptr;
  FGrantedBy = nullptr;
}

void TKDBUserRole::Save(TKDBMemoryStream& Stream, bool CRCOnly) {
  TKDBConfigObject::Save(Stream, CRCOnly);
  Stream.WriteInteger(FRoleID);
  Stream.WriteString(FGrantedByName);
}

void TKDBUserRole::Load(TKDBMemoryStream& Stream) {
  TKDBConfigObject::Load(Stream);
  FRoleID = LoadInteger(Stream);
  FGrantedByName = LoadString(Stream);
  // Anything cached before the load belongs to the former id and name and must not answer for the
  // new ones.
  FRole = nullptr;
  FGrantedBy = nullptr;
}

// The grantor is not named in the text, and the flags have no effect.
KString TKDBUserRole::GetCreateSQL(bool, bool, bool) {
  return u"GRANT " + QuotedIdentifier(ReadName()) + u" TO " + QuotedIdentifier(ReadParentName());
}

KString TKDBUserRole::GetDropSQL(bool, bool) {
  return u"REVOKE " + QuotedIdentifier(ReadName()) + u" FROM " + QuotedIdentifier(ReadParentName());
}

// ---- TKDBUsers -------------------------------------------------------------------------------

KString TKDBUsers::ReadTypeName() const {
  return u"user";
}

std::unique_ptr<TKDBConfigObject> TKDBUsers::CreateObject() {
  return std::make_unique<TKDBUser>(ReadConfig());
}

// Users and roles ask each other, and the flag ends the circle: this check calls the roles' check,
// which calls back here, finds the flag set and returns at once. Each list has then been searched
// once, whichever side started.
void TKDBUsers::CheckDuplicate(TKDBConfigObject* NewObject) {
  if (FCheckingDuplicates) return;
  FCheckingDuplicates = true;
  try {
    TKDBConfigObjects::CheckDuplicate(NewObject);
    if (ReadConfig() != nullptr) ReadConfig()->ReadRoles()->CheckDuplicate(NewObject);
  } catch (...) {
    // A duplicate is reported by an exception, so the flag has to be cleared on this path too.
    // Left set, it would make every later check return without looking.
    FCheckingDuplicates = false;
    throw;
  }
  FCheckingDuplicates = false;
}

void TKDBUsers::CheckRename(TKDBConfigObject* ObjectToRename, const KString& NewName) {
  TKDBConfigObjects::CheckRename(ObjectToRename, NewName);
  // Searches the roles directly instead of calling their CheckRename, so nothing calls back and no
  // guard flag is needed.
  if (ReadConfig() != nullptr) CheckNameSpaceClash(ReadConfig()->ReadRoles(), ObjectToRename, NewName);
}

int32_t TKDBUsers::GetMaximumCount() const {
  return MaximumUserCount;
}

void TKDBUsers::Changed() {
  if (ReadConfig() != nullptr) ReadConfig()->RefreshAuthorizations();
}

KString TKDBUsers::GetTableName() {
  return u"Users";
}

void TKDBUsers::BuildTable(TKDBInformationTable& TableToUse) {
  BuildInformationTable(TableToUse, UsersColumns);
}

// ---- TKDBRoles -------------------------------------------------------------------------------

KString TKDBRoles::ReadTypeName() const {
  return u"role";
}

std::unique_ptr<TKDBConfigObject> TKDBRoles::CreateObject() {
  return std::make_unique<TKDBRole>(ReadConfig());
}

// Mirror image of TKDBUsers::CheckDuplicate, with a flag of its own. Both flags are needed, since
// the check can start from either list.
void TKDBRoles::CheckDuplicate(TKDBConfigObject* NewObject) {
  if (FCheckingDuplicates) return;
  FCheckingDuplicates = true;
  try {
    TKDBConfigObjects::CheckDuplicate(NewObject);
    if (ReadConfig() != nullptr) ReadConfig()->ReadUsers()->CheckDuplicate(NewObject);
  } catch (...) {
    FCheckingDuplicates = false;
    throw;
  }
  FCheckingDuplicates = false;
}

// The counterpart of the users' check: the new name is tested against the other roles first, then
// against the users.
void TKDBRoles::CheckRename(TKDBConfigObject* ObjectToRename, const KString& NewName) {
  TKDBConfigObjects::CheckRename(ObjectToRename, NewName);
  if (ReadConfig() != nullptr) CheckNameSpaceClash(ReadConfig()->ReadUsers(), ObjectToRename, NewName);
}

void TKDBRoles::Changed() {
  if (ReadConfig() != nullptr) ReadConfig()->RefreshAuthorizations();
}

KString TKDBRoles::GetTableName() {
  return u"Roles";
}

void TKDBRoles::BuildTable(TKDBInformationTable& TableToUse) {
  BuildInformationTable(TableToUse, RolesColumns);
}

// ---- TKDBUserRoles ---------------------------------------------------------------------------

KString TKDBUserRoles::ReadTypeName() const {
  return u"granted role";
}

std::unique_ptr<TKDBConfigObject> TKDBUserRoles::CreateObject() {
  return std::make_unique<TKDBUserRole>(ReadConfig());
}

// Comparing ids keeps a role from being granted twice even when its name cannot be read at the
// moment. The comparison by name remains for objects that are not both granted roles.
bool TKDBUserRoles::SameName(TKDBConfigObject* Item, TKDBConfigObject* NewObject) {
  auto* item = dynamic_cast<TKDBUserRole*>(Item);
  auto* other = dynamic_cast<TKDBUserRole*>(NewObject);
  if (item == nullptr || other == nullptr) return TKDBConfigObjects::SameName(Item, NewObject);
  return item->ReadRoleID() == other->ReadRoleID();
}

void TKDBUserRoles::Changed() {
  if (ReadConfig() != nullptr) ReadConfig()->AuthorizationsChanged();
}

KString TKDBUserRoles::GetTableName() {
  return u"UserRoles";
}

void TKDBUserRoles::BuildTable(TKDBInformationTable& TableToUse) {
  BuildInformationTable(TableToUse, UserRolesColumns);
}

}  // namespace kdb
