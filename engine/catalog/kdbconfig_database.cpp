// Database definitions: settings with their modified marks, the stored form with its version
// gates, the CREATE DATABASE text, the database lock space, and the locks, transactions and
// dependency messages that reach into the catalog's Default schema.
#include "engine/catalog/kdbconfig_database.h"

#include "engine/base/kdberror.h"
#include "engine/base/kdbstring.h"
#include "engine/base/kdbtypefunc.h"
#include "engine/catalog/kdbconfig_catalog.h"
#include "engine/catalog/kdbconfig_root.h"
#include "engine/catalog/kdbconfig_schema.h"

namespace kdb {

namespace {

// Column layout that BuildTable hands to BuildInformationTable for the Databases table. The
// maximum session count is kept in the stored form but has no column here.
constexpr TKDBInformationColumn DatabasesColumns[] = {
    {u"Name", DataTypeCharacter, SubTypeVarying, 80, true, true},
    {u"Description", DataTypeLargeObject, SubTypeCLOB, 0, false, false},
    {u"Attributes", DataTypeLargeObject, SubTypeCLOB, 0, false, false},
    {u"Path", DataTypeCharacter, SubTypeVarying, 255, true, false},
    {u"InMemory", DataTypeBoolean, 0, 0, false, false},
    {u"EncryptedCatalog", DataTypeBoolean, 0, 0, false, false},
    {u"DefaultCollation", DataTypeCharacter, SubTypeVarying, 80, true, false},
    {u"CatalogCharacterSet", DataTypeCharacter, SubTypeVarying, 30, true, false},
    {u"CatalogVersion", DataTypeDecimal, 0, 0, false, false, 2},
    {u"CreateSQL", DataTypeLargeObject, SubTypeCLOB, 0, true, false},
    {u"DropSQL", DataTypeLargeObject, SubTypeCLOB, 0, true, false},
};

}  // namespace

// OwnerUser may be null: CreateObject of the database list passes nullptr, while
// CreateObjectForOwner passes a user.
TKDBDatabaseContainer::TKDBDatabaseContainer(TKDBConfig* OwnerConfig, TKDBUser* OwnerUser)
    : TKDBPrivilegedConfigObject(OwnerConfig, OwnerUser) {}

// ---- Settings --------------------------------------------------------------------------------

void TKDBDatabaseContainer::WritePath(KStringView Value) {
  // Writing the value already held returns before WriteModified, so it does not mark the database
  // as changed. The other setters follow the same pattern.
  if (Value == FPath) return;
  FPath = KString(Value);
  WriteModified(true);
}

// FPath is left as it is when the flag is set; GetCreateSQL just stops showing it, and clearing
// the flag brings the old path back into the text.
void TKDBDatabaseContainer::WriteInMemory(bool Value) {
  if (Value == FInMemory) return;
  FInMemory = Value;
  WriteModified(true);
}

void TKDBDatabaseContainer::WriteEncryptedCatalog(bool Value) {
  if (Value == FEncryptedCatalog) return;
  FEncryptedCatalog = Value;
  WriteModified(true);
}

void TKDBDatabaseContainer::WriteDefaultCollation(int32_t Value) {
  if (Value == FDefaultCollation) return;
  FDefaultCollation = Value;
  WriteModified(true);
}

void TKDBDatabaseContainer::WriteMaxSessionCount(int32_t Value) {
  if (Value == FMaxSessionCount) return;
  FMaxSessionCount = Value;
  WriteModified(true);
}

// Must not return: NotifyCatalog dereferences the schema right after the null check that calls
// this.
void TKDBDatabaseContainer::RaiseCatalogNotRead() const {
  const KString message = u"The catalog was not read properly";
  RaiseMetadataError(message, 0, 0);
  throw EKDBException(100, message);  // only reached through an override that returns
}

// ---- Locks and transactions ------------------------------------------------------------------

void TKDBDatabaseContainer::Lock(TKDBLockType LockType) {
  // The database is locked before its Default schema and Unlock goes the other way round. The
  // schema is looked up again on each call, so the catalog has to stay the same between a Lock and
  // its Unlock for the two to balance. Without a catalog only the database itself is locked.
  TKDBPrivilegedConfigObject::Lock(LockType);
  if (TKDBSchema* schema = DefaultSchema()) schema->Lock(LockType);
}

void TKDBDatabaseContainer::Unlock(TKDBLockType LockType) {
  if (TKDBSchema* schema = DefaultSchema()) schema->Unlock(LockType);
  TKDBPrivilegedConfigObject::Unlock(LockType);
}

// Counts the database first and the schema second; DecTransactionLockCount undoes them in reverse
// order.
void TKDBDatabaseContainer::IncTransactionLockCount() {
  TKDBPrivilegedConfigObject::IncTransactionLockCount();
  if (TKDBSchema* schema = DefaultSchema()) schema->IncTransactionLockCount();
}

void TKDBDatabaseContainer::DecTransactionLockCount() {
  if (TKDBSchema* schema = DefaultSchema()) schema->DecTransactionLockCount();
  TKDBPrivilegedConfigObject::DecTransactionLockCount();
}

void TKDBDatabaseContainer::StartTransaction() {
  // The database's transaction encloses the schema's: it starts first here and ends last in
  // EndTransaction.
  TKDBPrivilegedConfigObject::StartTransaction();
  if (TKDBSchema* schema = DefaultSchema()) schema->StartTransaction();
}

void TKDBDatabaseContainer::EndTransaction() {
  if (TKDBSchema* schema = DefaultSchema()) schema->EndTransaction();
  TKDBPrivilegedConfigObject::EndTransaction();
}

// ---- Catalog ---------------------------------------------------------------------------------

TKDBSchema* TKDBDatabaseContainer::DefaultSchema() const {
  // Null when there is no catalog or the catalog returns no Default schema. Lock and transaction
  // calls then skip the schema, whereas NotifyCatalog raises an error.
  return FCatalog != nullptr ? FCatalog->ReadDefaultSchema() : nullptr;
}

// Sends Message to the four object lists of the Default schema, in the order tables, views,
// procedures, functions. An exception from one list keeps the later ones from being reached, so
// callers that change the catalog go through UpdateCatalog.
void TKDBDatabaseContainer::NotifyCatalog(const std::function<void(TKDBConfigObject*)>& Message) {
  TKDBSchema* schema = DefaultSchema();
  if (schema == nullptr) RaiseCatalogNotRead();
  for (TKDBConfigObject* list : std::initializer_list<TKDBConfigObject*>{
           schema->ReadTables(), schema->ReadViews(), schema->ReadProcedures(), schema->ReadFunctions()})
    Message(list);
}

// Runs Message on the lists between a begin and exactly one of end or cancel. A failure in any
// list, or a missing Default schema, cancels the update and passes the exception on. Without a
// configuration the lists are notified with no bracket around them.
void TKDBDatabaseContainer::UpdateCatalog(const std::function<void(TKDBConfigObject*)>& Message) {
  TKDBConfig* config = ReadConfig();
  if (config != nullptr) config->DoBeginUpdateCatalog(this);
  try {
    // The schema is looked up inside the bracket, after the begin call, so the lists are those of
    // the catalog as it stands once the update has begun.
    NotifyCatalog(Message);
  } catch (...) {
    if (config != nullptr) config->DoCancelUpdateCatalog(this);
    throw;
  }
  // Kept outside the try block, so an exception from the end call itself does not also trigger a
  // cancel.
  if (config != nullptr) config->DoEndUpdateCatalog(this);
}

void TKDBDatabaseContainer::CollectDependency(TKDBConfigObject* ReferencedObject) {
  TKDBPrivilegedConfigObject::CollectDependency(ReferencedObject);
  TKDBConfig* config = ReadConfig();
  // Collecting is bracketed as a read, not an update: there is nothing to cancel, so success and
  // failure both finish with DoEndReadCatalog.
  if (config != nullptr) config->DoBeginReadCatalog(this);
  try {
    NotifyCatalog([ReferencedObject](TKDBConfigObject* List) { List->CollectDependency(ReferencedObject); });
  } catch (...) {
    if (config != nullptr) config->DoEndReadCatalog(this);
    throw;
  }
  if (config != nullptr) config->DoEndReadCatalog(this);
}

void TKDBDatabaseContainer::ReferencedObjectRenamed(TKDBConfigObject* ReferencedObject,
                                                    const KString& NewName) {
  TKDBPrivilegedConfigObject::ReferencedObjectRenamed(ReferencedObject, NewName);
  // NewName can be captured by reference because UpdateCatalog runs the message before it returns.
  UpdateCatalog([ReferencedObject, &NewName](TKDBConfigObject* List) {
    List->ReferencedObjectRenamed(ReferencedObject, NewName);
  });
}

void TKDBDatabaseContainer::ReferencedObjectDropped(TKDBConfigObject* ReferencedObject) {
  // The base class handles the drop before the catalog update begins, so a cancelled update does
  // not take that part back.
  TKDBPrivilegedConfigObject::ReferencedObjectDropped(ReferencedObject);
  UpdateCatalog(
      [ReferencedObject](TKDBConfigObject* List) { List->ReferencedObjectDropped(ReferencedObject); });
}

// ---- Overrides -------------------------------------------------------------------------------

KString TKDBDatabaseContainer::ReadTypeName() const {
  return u"database";
}

KString TKDBDatabaseContainer::ReadParentName() const {
  return {};
}

KString TKDBDatabaseContainer::ReadParentTypeName() const {
  return {};
}

int64_t TKDBDatabaseContainer::ReadMemorySize() {
  // Adds only the size by which this class exceeds its base, since the base call accounts for its
  // own part: with a base of 200 bytes and a full object of 320, the difference added is 120. The
  // path's text and the catalog, if there is one, come on top.
  return TKDBPrivilegedConfigObject::ReadMemorySize() + static_cast<int64_t>(sizeof(TKDBDatabaseContainer)) -
         static_cast<int64_t>(sizeof(TKDBPrivilegedConfigObject)) + StrMemorySize(FPath) +
         (FCatalog != nullptr ? FCatalog->ReadMemorySize() : 0);
}

int64_t TKDBDatabaseContainer::ReadMemoryCount() {
  return TKDBPrivilegedConfigObject::ReadMemoryCount() +
         (FCatalog != nullptr ? FCatalog->ReadMemoryCount() : 0);
}

// Copies the settings directly into the fields, bypassing the setters and their WriteModified
// calls. FCatalog is not copied, so the target keeps its own catalog. An object of another type
// contributes only what the base class takes from it.
void TKDBDatabaseContainer::Assign(TKDBConfigObject* FromObject, bool CopyReferences) {
  TKDBPrivilegedConfigObject::Assign(FromObject, CopyReferences);
  auto* from = dynamic_cast<TKDBDatabaseContainer*>(FromObject);
  if (from == nullptr) return;
  FPath = from->FPath;
  FInMemory = from->FInMemory;
  FEncryptedCatalog = from->FEncryptedCatalog;
  FMaxSessionCount = from->FMaxSessionCount;
  FDefaultCollation = from->FDefaultCollation;
}

// The field order is the stored format and must match Load. All five fields are written whatever
// the version; only Load has version gates. CRCOnly matters to the base part alone.
void TKDBDatabaseContainer::Save(TKDBMemoryStream& Stream, bool CRCOnly) {
  TKDBPrivilegedConfigObject::Save(Stream, CRCOnly);
  Stream.WriteString(FPath);
  Stream.WriteBoolean(FInMemory);
  Stream.WriteBoolean(FEncryptedCatalog);
  Stream.WriteInteger(FMaxSessionCount);
  Stream.WriteInteger(FDefaultCollation);
}

void TKDBDatabaseContainer::Load(TKDBMemoryStream& Stream) {
  TKDBPrivilegedConfigObject::Load(Stream);
  // The gates below depend on this version. A field that an older catalog lacks must not be read,
  // or the fields after it would be taken from the wrong bytes.
  Currency version = ReadConfigVersion();
  FPath = LoadString(Stream);
  FInMemory = LoadBoolean(Stream);
  // The comparison is strict: a catalog at exactly KDBEncryptedCatalogVersion holds no flag, so it
  // loads as unencrypted and the next value read is the session count.
  FEncryptedCatalog = version > KDBEncryptedCatalogVersion ? LoadBoolean(Stream) : false;
  FMaxSessionCount = LoadInteger(Stream);
  // Here the bound is inclusive: a catalog at exactly KDBDefaultCollationVersion does hold the
  // value. Older ones get 0.
  FDefaultCollation = version >= KDBDefaultCollationVersion ? LoadInteger(Stream) : 0;
}

// For a database Sales with path data and an unencrypted catalog, the lines are CREATE DATABASE
// "Sales", PATH 'data' and UNENCRYPTED CATALOG. With Restricted the path is replaced by empty
// text, so the clause stays but does not reveal the location. The session maximum and default
// collation are not part of the text.
KString TKDBDatabaseContainer::GetCreateSQL(bool, bool, bool Restricted) {
  KString text = u"CREATE DATABASE " + QuoteText(ReadName(), u'"');
  if (FInMemory)
    text += u"\r\nIN MEMORY";
  else
    text += u"\r\nPATH " + QuoteText(Restricted ? KStringView() : KStringView(FPath), u'\'');
  text += FEncryptedCatalog ? u"\r\nENCRYPTED CATALOG" : u"\r\nUNENCRYPTED CATALOG";
  // Trimming serves only the test: a description of nothing but blanks adds no clause, while any
  // other is passed on untrimmed. Attributes are treated alike.
  if (!TrimSQLText(ReadDescription()).empty()) text += TextClauseSQL(u"DESCRIPTION", ReadDescription());
  if (!TrimSQLText(ReadAttributes()).empty()) text += TextClauseSQL(u"ATTRIBUTES", ReadAttributes());
  return text;
}

KString TKDBDatabaseContainer::GetDropSQL(bool, bool) {
  return u"DROP DATABASE " + QuoteText(ReadName(), u'"');
}

void TKDBDatabaseContainer::GrantAllPrivileges(TKDBUser* EffectiveUser, TKDBAuthorization* GrantTo) {
  GrantPrivileges(EffectiveUser, GrantTo,
                  {PrivilegeSelect, PrivilegeCreate, PrivilegeAlter, PrivilegeDrop, PrivilegeMaintain,
                   PrivilegeBackup, PrivilegeRestore});
}

// Grants select alone, against the seven privileges of GrantAllPrivileges.
void TKDBDatabaseContainer::GrantRestrictedPrivileges(TKDBUser* EffectiveUser, TKDBAuthorization* GrantTo) {
  GrantPrivileges(EffectiveUser, GrantTo, {PrivilegeSelect});
}

// Offset, range and index come from the same DatabaseLockSpace entry for the lock type, so the
// three getters agree with each other.
int32_t TKDBDatabaseContainer::GetLockSpaceOffset(TKDBLockType LockType) const {
  return DatabaseLockSpace(LockType).Offset;
}

int32_t TKDBDatabaseContainer::GetLockSpaceRange(TKDBLockType LockType) const {
  return DatabaseLockSpace(LockType).Range;
}

int32_t TKDBDatabaseContainer::GetLockIndex(TKDBLockType LockType) const {
  return DatabaseLockSpace(LockType).Index;
}

// ---- TKDBDatabaseContainers ------------------------------------------------------------------

KString TKDBDatabaseContainers::ReadTypeName() const {
  return u"database";
}

KString TKDBDatabaseContainers::ReadParentName() const {
  return {};
}

KString TKDBDatabaseContainers::ReadParentTypeName() const {
  return {};
}

std::unique_ptr<TKDBConfigObject> TKDBDatabaseContainers::CreateObject() {
  // Creates the database without an owner; use CreateObjectForOwner when the owner is known.
  return std::make_unique<TKDBDatabaseContainer>(ReadConfig(), nullptr);
}

std::unique_ptr<TKDBConfigObject> TKDBDatabaseContainers::CreateObjectForOwner(TKDBUser* OwnerUser) {
  return std::make_unique<TKDBDatabaseContainer>(ReadConfig(), OwnerUser);
}

int32_t TKDBDatabaseContainers::GetMaximumCount() const {
  return MaximumDatabaseCount;
}

KString TKDBDatabaseContainers::GetTableName() {
  return u"Databases";
}

void TKDBDatabaseContainers::BuildTable(TKDBInformationTable& TableToUse) {
  BuildInformationTable(TableToUse, DatabasesColumns);
}

}  // namespace kdb
