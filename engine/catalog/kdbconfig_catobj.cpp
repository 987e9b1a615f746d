// Catalog objects and their lists: ids, Modified and the format version come from the catalog.
#include "engine/catalog/kdbconfig_catobj.h"

#include "engine/base/kdberror.h"
#include "engine/catalog/kdbconfig_catalog.h"

namespace kdb {

namespace {

// Whether a change of the object reaches its catalog's Modified flag: only stored objects.
bool MarksCatalog(const TKDBConfigObject& Object, const TKDBCatalog* Catalog) {
  // The Parent test keeps an object that is still being built, and belongs to no list yet, from
  // marking the catalog. The last three tests leave out objects whose changes need no saving.
  return Catalog != nullptr && Object.ReadParent() != nullptr && !Object.ReadSystemObject() &&
         !Object.ReadTemporary() && !Object.ReadTemporaryForSession();
}

}  // namespace

// ---- TKDBCatalogObject -----------------------------------------------------------------------

TKDBCatalogObject::TKDBCatalogObject(TKDBConfig* OwnerConfig, TKDBCatalog* OwnerCatalog)
    : TKDBConfigObject(OwnerConfig), FCatalog(OwnerCatalog) {}

Currency TKDBCatalogObject::ReadConfigVersion() const {
  return FCatalog != nullptr ? FCatalog->ReadVersion() : Currency{};
}

// The flag belongs to the whole catalog: once one object has set it, the others read as modified
// too.
bool TKDBCatalogObject::ReadModified() const {
  return FCatalog != nullptr && FCatalog->ReadModified();
}

void TKDBCatalogObject::WriteModified(bool Value) {
  // False is passed on as well as True, so writing False through one stored object concerns the
  // flag of the whole catalog, not just this object.
  if (MarksCatalog(*this, FCatalog)) FCatalog->WriteModified(Value);
}

void TKDBCatalogObject::AssignNewID() {
  // An id already present is kept, which makes repeated calls harmless and preserves ids that were
  // loaded. Without a catalog the id stays 0.
  if (ReadID() == 0 && FCatalog != nullptr) WriteID(FCatalog->GetNextID());
}

// ---- TKDBCatalogObjects ----------------------------------------------------------------------

TKDBCatalogObjects::TKDBCatalogObjects(TKDBConfig* OwnerConfig, TKDBCatalog* OwnerCatalog, bool OwnsObjects)
    : TKDBConfigObjects(OwnerConfig, OwnsObjects), FCatalog(OwnerCatalog) {}

Currency TKDBCatalogObjects::ReadCatalogVersion() const {
  // The stored field counts only while there is no catalog; a value written to it has no effect on
  // the answer once the list has one.
  return FCatalog != nullptr ? FCatalog->ReadVersion() : FCatalogVersion;
}

int32_t TKDBCatalogObjects::ReadCatalogCharacterSet() const {
  return FCatalog != nullptr ? FCatalog->ReadConfigCharacterSet() : FCatalogCharacterSet;
}

int32_t TKDBCatalogObjects::ReadConfigCharacterSet() const {
  // Code that asks a list for the configuration's character set gets the catalog's here, since a
  // catalog may be kept in a different one.
  return ReadCatalogCharacterSet();
}

bool TKDBCatalogObjects::ReadModified() const {
  return FCatalog != nullptr && FCatalog->ReadModified();
}

void TKDBCatalogObjects::WriteModified(bool Value) {
  // The list is judged by its own Parent and flags, not by those of its items, so a list of
  // temporary objects must carry the flag itself.
  if (MarksCatalog(*this, FCatalog)) FCatalog->WriteModified(Value);
}

// ---- TKDBPrivilegedCatalogObject -------------------------------------------------------------

TKDBPrivilegedCatalogObject::TKDBPrivilegedCatalogObject(TKDBConfig* OwnerConfig, TKDBUser* OwnerUser,
                                                         TKDBCatalog* OwnerCatalog)
    : TKDBPrivilegedConfigObject(OwnerConfig, OwnerUser), FCatalog(OwnerCatalog) {}

TKDBPrivilegedCatalogObject::TKDBPrivilegedCatalogObject(TKDBConfig* OwnerConfig, TKDBCatalog* OwnerCatalog)
    : TKDBPrivilegedConfigObject(OwnerConfig), FCatalog(OwnerCatalog) {}

Currency TKDBPrivilegedCatalogObject::ReadConfigVersion() const {
  return FCatalog != nullptr ? FCatalog->ReadConfigVersion() : Currency{};
}

bool TKDBPrivilegedCatalogObject::ReadModified() const {
  return FCatalog != nullptr && FCatalog->ReadModified();
}

void TKDBPrivilegedCatalogObject::WriteModified(bool Value) {
  if (MarksCatalog(*this, FCatalog)) FCatalog->WriteModified(Value);
}

void TKDBPrivilegedCatalogObject::AssignNewID() {
  // Privileged objects draw from the same counter as TKDBCatalogObject, so a table and a column of
  // one catalog do not get the same new id.
  if (ReadID() == 0 && FCatalog != nullptr) WriteID(FCatalog->GetNextID());
}

bool TKDBPrivilegedCatalogObject::ReadUseAttributes() const {
  return true;
}

int32_t TKDBPrivilegedCatalogObject::DrawGrantID() {
  // Grants share the catalog's counter with its objects. Only an object without a catalog falls
  // back to the numbering of the base class.
  return FCatalog != nullptr ? FCatalog->GetNextID() : TKDBPrivilegedConfigObject::DrawGrantID();
}

// ---- TKDBPrivilegedCatalogObjects ------------------------------------------------------------

TKDBPrivilegedCatalogObjects::TKDBPrivilegedCatalogObjects(TKDBConfig* OwnerConfig, TKDBCatalog* OwnerCatalog,
                                                           bool OwnsObjects)
    : TKDBPrivilegedConfigObjects(OwnerConfig, OwnsObjects), FCatalog(OwnerCatalog) {}

std::unique_ptr<TKDBConfigObject> TKDBPrivilegedCatalogObjects::GetNewObjectForOwner(TKDBUser* OwnerUser) {
  std::unique_ptr<TKDBConfigObject> item = GetNewObject(OwnerUser);
  // Turns a null item into an error, so that callers such as CreateDerivedView can use the result
  // without testing it.
  if (!item) RaiseMetadataError(u"The list cannot create its items", 0, 0);
  return item;
}

TKDBConfigObject* TKDBPrivilegedCatalogObjects::FindByNameFor(KStringView SearchName, TKDBUser* EffectiveUser,
                                                              bool RaiseException) {
  // Passes straight on to the FindByName overload that takes a user; the two-argument overload
  // used elsewhere is given no user.
  return FindByName(SearchName, EffectiveUser, RaiseException);
}

bool TKDBPrivilegedCatalogObjects::ReadModified() const {
  return FCatalog != nullptr && FCatalog->ReadModified();
}

void TKDBPrivilegedCatalogObjects::WriteModified(bool Value) {
  if (MarksCatalog(*this, FCatalog)) FCatalog->WriteModified(Value);
}

}  // namespace kdb
