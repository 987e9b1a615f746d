// The catalog root: ids, format version, Modified flag, the built-in schemas, the stored body
// of the catalog file and the catalog's lock space.
#include "engine/catalog/kdbconfig_catalog.h"

#include "engine/base/kdberror.h"
#include "engine/base/kdbstring.h"
#include "engine/catalog/kdbconfig_root.h"
#include "engine/catalog/kdbconfig_schema.h"

namespace kdb {

TKDBCatalog::TKDBCatalog(TKDBConfig* OwnerConfig) : TKDBLockableConfigObject(OwnerConfig) {
  InitializeID(1);
  // The list must exist before the two calls below, which add to it. Their order puts Information
  // first and Default second.
  FSchemas = std::make_unique<TKDBSchemas>(OwnerConfig, this);
  CreateInformationSchema();
  CreateDefaultSchema();
}

TKDBCatalog::~TKDBCatalog() {
  // Compiled texts may hold temporary views of derived tables: release them while every
  // schema still stands.
  try {
    // An exception must not leave a destructor, as that would end the program, so a failure to
    // release the compiled texts is dropped and destruction goes on.
    FSchemas->Decompile();
  } catch (...) {
  }
}

void TKDBCatalog::CreateInformationSchema() {
  std::unique_ptr<TKDBConfigObject> schema = FSchemas->GetNewObject();
  schema->WriteName(u"Information");
  schema->WriteDescription(u"Information Schema");
  schema->WriteSystemObject(true);
  // Add takes over ownership and the catalog keeps a plain pointer, valid as long as the list
  // holds the schema. The name and the system mark are set before the schema enters the list.
  FInformationSchema = static_cast<TKDBSchema*>(FSchemas->Add(std::move(schema)));
}

// Called by the constructor, and again by Load when the stored body has no Default schema.
void TKDBCatalog::CreateDefaultSchema() {
  std::unique_ptr<TKDBConfigObject> schema = FSchemas->GetNewObject();
  schema->WriteName(u"Default");
  schema->WriteDescription(u"Default Schema");
  FDefaultSchema = static_cast<TKDBSchema*>(FSchemas->Add(std::move(schema)));
}

void TKDBCatalog::WriteVersion(Currency Value) {
  // Writing the version already held changes nothing, so it does not mark the catalog modified.
  if (Value == FVersion) return;
  FVersion = Value;
  WriteModified(true);
}

int32_t TKDBCatalog::GetNextID() {
  int32_t next = IncrementWithWrap(FLastID, 1);
  // LastID is part of the stored body, so handing out an id is itself a change to be saved.
  WriteModified(true);
  return next;
}

// ---- Overrides -------------------------------------------------------------------------------

Currency TKDBCatalog::ReadConfigVersion() const {
  return FVersion;
}

bool TKDBCatalog::ReadModified() const {
  return FModified;
}

void TKDBCatalog::WriteModified(bool Value) {
  FModified = Value;
}

void TKDBCatalog::WriteTemporary(bool Value) {
  TKDBLockableConfigObject::WriteTemporary(Value);
  // The mark is carried on to the Default schema only; the Information schema does not follow it.
  FDefaultSchema->WriteTemporary(Value);
}

void TKDBCatalog::WriteTemporaryForSession(bool Value) {
  TKDBLockableConfigObject::WriteTemporaryForSession(Value);
  FDefaultSchema->WriteTemporaryForSession(Value);
}

bool TKDBCatalog::ReadNameRequired() const {
  return false;
}

KString TKDBCatalog::ReadTypeName() const {
  return u"catalog";
}

int64_t TKDBCatalog::ReadMemorySize() {
  // The inherited figure already covers the base part, so only the size this class adds is
  // counted: with 400 bytes for the catalog and 250 for its base, 150 are added, then the schemas.
  return TKDBLockableConfigObject::ReadMemorySize() + static_cast<int64_t>(sizeof(TKDBCatalog)) -
         static_cast<int64_t>(sizeof(TKDBLockableConfigObject)) + FSchemas->ReadMemorySize();
}

int64_t TKDBCatalog::ReadMemoryCount() {
  return TKDBLockableConfigObject::ReadMemoryCount() + FSchemas->ReadMemoryCount();
}

void TKDBCatalog::Reset() {
  TKDBLockableConfigObject::Reset();
  // Only the Default schema is reset. The version, LastID and the Information schema stay as they
  // are.
  FDefaultSchema->Reset();
}

void TKDBCatalog::Assign(TKDBConfigObject* FromObject, bool CopyReferences) {
  TKDBLockableConfigObject::Assign(FromObject, CopyReferences);
  auto* other = dynamic_cast<TKDBCatalog*>(FromObject);
  if (other == nullptr) return;
  // The version goes through its setter, so a different one marks this catalog modified. LastID is
  // copied as well, so that ids handed out later continue from the source's counter.
  WriteVersion(other->FVersion);
  FLastID = other->FLastID;
  FSchemas->Assign(other->FSchemas.get(), CopyReferences);
}

bool TKDBCatalog::Compare(TKDBConfigObject* ObjectToCompare, bool CompareID) {
  if (!TKDBLockableConfigObject::Compare(ObjectToCompare, CompareID)) return false;
  auto* other = dynamic_cast<TKDBCatalog*>(ObjectToCompare);
  if (other == nullptr) return true;
  // LastID is left out: two catalogs with the same version and schemas are equal even when their
  // counters have moved on differently.
  return FVersion == other->FVersion && FSchemas->Compare(other->FSchemas.get(), CompareID);
}

void TKDBCatalog::Save(TKDBMemoryStream& Stream, bool CRCOnly) {
  // The order of version, LastID and schemas is the file format, and Load reads them in the same
  // order.
  Stream.WriteCurrency(FVersion);
  Stream.WriteInteger(FLastID);
  FSchemas->Save(Stream, CRCOnly);
  FModified = false;
}

void TKDBCatalog::Load(TKDBMemoryStream& Stream) {
  FVersion = LoadCurrency(Stream);
  // The version is checked before anything else is read, because it decides which fields the rest
  // of the body holds.
  CheckVersion(FVersion);
  FLastID = LoadInteger(Stream);
  FSchemas->Load(Stream);
  // Cleared after the schemas are in, so that marks set while they load do not make a freshly read
  // catalog look changed.
  FModified = false;
  // The merge-load replaces a Default schema stored under another id and frees one that is not
  // stored at all: find it again, and refuse a body without it (the catalog keeps a new one).
  FDefaultSchema = static_cast<TKDBSchema*>(FSchemas->FindByName(u"Default", false));
  if (FDefaultSchema == nullptr) {
    // The replacement is made before the error is raised, because Reset and the temporary flags
    // use FDefaultSchema without testing it for null. The flag is cleared again, as adding the
    // schema may have set it.
    CreateDefaultSchema();
    FModified = false;
    RaiseMetadataError(u"The Default schema is missing", 0, 0);
  }
}

void TKDBCatalog::Validate() {
  TKDBLockableConfigObject::Validate();
  FSchemas->Validate();
}

void TKDBCatalog::Compile() {
  FSchemas->Compile();
}

void TKDBCatalog::Decompile() {
  FSchemas->Decompile();
}

int32_t TKDBCatalog::GetLockSpaceOffset(TKDBLockType LockType) const {
  // Offset, range and index all come from the one CatalogLockSpace entry for the lock type, so the
  // three methods always describe the same space.
  return CatalogLockSpace(LockType).Offset;
}

int32_t TKDBCatalog::GetLockSpaceRange(TKDBLockType LockType) const {
  return CatalogLockSpace(LockType).Range;
}

int32_t TKDBCatalog::GetLockIndex(TKDBLockType LockType) const {
  return CatalogLockSpace(LockType).Index;
}

}  // namespace kdb
