// Column parts of constraints, triggers and indexes: the id link to a column, its cache, the
// owner standing for the part in dependencies, and the messages that name the part by its
// column.
#include "engine/catalog/kdbconfig_colpart.h"

#include "engine/base/kdbcursor_columns.h"
#include "engine/base/kdberror.h"
#include "engine/base/kdbstring.h"
#include "engine/catalog/kdbconfig_depend.h"

namespace kdb {

// Keeps a reference to one table column by its id. The id is the lasting part of the reference;
// FindColumn turns it into a column, and the name, the error messages and the comparison by name
// depend on that lookup. A subclass supplies the column list to search and the owner, which is
// entered among the column's dependents in place of the part. Assigning, loading and clearing
// dependencies drop the cached column, so the next lookup searches the current list again.
TKDBColumnPart::TKDBColumnPart(TKDBConfig* OwnerConfig, TKDBCatalog* OwnerCatalog, bool NamesOwnersParent)
    : TKDBCatalogObject(OwnerConfig, OwnerCatalog), FNamesOwnersParent(NamesOwnersParent) {}

bool TKDBColumnPart::IsColumn(const TKDBConfigObject* Object) {
  return dynamic_cast<const TKDBColumn*>(Object) != nullptr;
}

TKDBColumn* TKDBColumnPart::FindColumn() const {
  if (FColumn != nullptr) return FColumn;
  // A failed lookup leaves the cache null, so a later call searches again once the column exists.
  if (TKDBColumns* columns = ReadPartColumns())
    FColumn = static_cast<TKDBColumn*>(columns->FindByID(FColumnID, false));
  return FColumn;
}

TKDBColumn* TKDBColumnPart::ReadPartColumn() const {
  if (TKDBColumn* column = FindColumn()) return column;
  RaiseObjectNotFound(u"column", IntToKStr(FColumnID));
}

void TKDBColumnPart::WritePartColumn(TKDBColumn* Value) {
  // The cache is replaced before the ids are compared, so a new object with the same id takes over
  // without a modified mark. A null Value stores id 0.
  FColumn = Value;
  int32_t id = Value != nullptr ? Value->ReadID() : 0;
  if (id == FColumnID) return;
  FColumnID = id;
  WriteModified(true);
}

void TKDBColumnPart::AssignColumnReference(const TKDBColumnPart& From) {
  FColumnID = From.FColumnID;
  // The cached column may belong to the list of the other part, so it is not taken over.
  FColumn = nullptr;
}

bool TKDBColumnPart::SameColumnReference(const TKDBColumnPart& Other, bool CompareID) const {
  return CompareID ? FColumnID == Other.FColumnID : EqualsIgnoreCase(ReadName(), Other.ReadName());
}

KString TKDBColumnPart::ReadName() const {
  TKDBColumn* column = FindColumn();
  return column != nullptr ? column->ReadName() : KString();
}

bool TKDBColumnPart::ReadNameRequired() const {
  return false;
}

KString TKDBColumnPart::ReadParentName() const {
  TKDBConfigObject* owner = FNamesOwnersParent ? ReadPartOwner() : nullptr;
  return owner != nullptr ? owner->ReadParentName() : TKDBCatalogObject::ReadParentName();
}

KString TKDBColumnPart::ReadParentTypeName() const {
  TKDBConfigObject* owner = FNamesOwnersParent ? ReadPartOwner() : nullptr;
  return owner != nullptr ? owner->ReadParentTypeName() : TKDBCatalogObject::ReadParentTypeName();
}

void TKDBColumnPart::RaiseMetadataError(const KString& Msg, int32_t Line, int32_t Column) const {
  if (!FNamesOwnersParent) TKDBCatalogObject::RaiseMetadataError(Msg, Line, Column);
  KString parentType = ReadParentTypeName();
  KString parentName = ReadParentName();
  if (!parentType.empty() && !parentName.empty())
    throw EKDBException(100,
                        FormatText(u"There is an error in the metadata for the %s %s in the %s %s (%s)",
                                   {ReadTypeName(), ReadName(), parentType, parentName, Msg}),
                        Line, Column);
  throw EKDBException(
      100,
      FormatText(u"There is an error in the metadata for the %s %s (%s)", {ReadTypeName(), ReadName(), Msg}),
      Line, Column);
}

void TKDBColumnPart::ClearDependencies() {
  TKDBCatalogObject::ClearDependencies();
  FColumn = nullptr;
}

TKDBConfigObject* TKDBColumnPart::ReadDependencyParentObject() {
  TKDBConfigObject* owner = ReadPartOwner();
  // A part outside an owner has nothing to stand for it and answers with itself.
  return owner != nullptr ? owner->ReadDependencyParentObject() : this;
}

void TKDBColumnPart::CollectDependency(TKDBConfigObject* ReferencedObject) {
  TKDBConfigObject* owner = ReadPartOwner();
  if (owner != nullptr && IsColumn(ReferencedObject) && ReferencedObject->ReadID() == FColumnID)
    ReferencedObject->ReadDependencies()->Add(owner);
}

void TKDBColumnPart::ReferencedIDChanged(TKDBConfigObject* ReferencedObject, int32_t NewID) {
  // The object must still carry its old id when this is called, because that id is what finds the
  // part.
  if (IsColumn(ReferencedObject) && ReferencedObject->ReadID() == FColumnID) FColumnID = NewID;
}

void TKDBColumnPart::SaveColumnReference(TKDBMemoryStream& Stream, bool) {
  Stream.WriteInteger(FColumnID);
}

void TKDBColumnPart::Save(TKDBMemoryStream& Stream, bool CRCOnly) {
  TKDBCatalogObject::Save(Stream, CRCOnly);
  SaveColumnReference(Stream, CRCOnly);
}

void TKDBColumnPart::Load(TKDBMemoryStream& Stream) {
  TKDBCatalogObject::Load(Stream);
  // Reads one integer, so an override of SaveColumnReference has to write the same in its stored
  // form.
  FColumnID = LoadInteger(Stream);
  FColumn = nullptr;
}

}  // namespace kdb
