// Column parts: the objects of constraints, triggers and indexes that name one column of a
// table by its id. The id is what is stored; the column itself is found on first use and cached.
// The part's owner (its constraint, trigger or index) stands for it in dependencies, so a
// column that is dropped or renumbered reaches the owner through its parts.
#pragma once

#include <cstdint>

#include "engine/catalog/kdbconfig_catobj.h"
#include "engine/catalog/kdbconfig_column.h"

namespace kdb {

// Invariant: FColumn is null or the column with FColumnID among ReadPartColumns(); it is never
// stored, and ClearDependencies, Assign and Load drop it.
class TKDBColumnPart : public TKDBCatalogObject {
 public:
  // NamesOwnersParent: messages name the part by its column and place it in its owner's parent
  // (the table); otherwise they keep the catalog object's own wording.
  TKDBColumnPart(TKDBConfig* OwnerConfig, TKDBCatalog* OwnerCatalog, bool NamesOwnersParent);

  int32_t ReadColumnID() const { return FColumnID; }

  // The column's name; empty while the column cannot be found.
  KString ReadName() const override;
  bool ReadNameRequired() const override;
  KString ReadParentName() const override;
  KString ReadParentTypeName() const override;
  [[noreturn]] void RaiseMetadataError(const KString& Msg, int32_t Line, int32_t Column) const override;
  void ClearDependencies() override;
  TKDBConfigObject* ReadDependencyParentObject() override;
  // The column with the part's id gets the owner as a dependent.
  void CollectDependency(TKDBConfigObject* ReferencedObject) override;
  void ReferencedIDChanged(TKDBConfigObject* ReferencedObject, int32_t NewID) override;
  // After the inherited fields: the column reference (SaveColumnReference); Load reads the id.
  void Save(TKDBMemoryStream& Stream, bool CRCOnly) override;
  void Load(TKDBMemoryStream& Stream) override;

 protected:
  // The constraint, trigger or index the part belongs to; null outside one. Borrowed.
  virtual TKDBConfigObject* ReadPartOwner() const = 0;
  // The columns the id names one of; null when there is nothing to look in. Borrowed.
  virtual TKDBColumns* ReadPartColumns() const = 0;
  // The stored column reference: the id (an index writes the name in its CRC form).
  virtual void SaveColumnReference(TKDBMemoryStream& Stream, bool CRCOnly);

  // The column, or null when it cannot be found. Borrowed.
  TKDBColumn* FindColumn() const;
  // The column, else error 401 for the id. Borrowed.
  TKDBColumn* ReadPartColumn() const;
  // Caches Value (borrowed) and takes its id; the root is marked modified when the id changes.
  void WritePartColumn(TKDBColumn* Value);
  // The shared halves of Assign and Compare; the subclasses check the class of the other part.
  void AssignColumnReference(const TKDBColumnPart& From);
  bool SameColumnReference(const TKDBColumnPart& Other, bool CompareID) const;
  static bool IsColumn(const TKDBConfigObject* Object);

  mutable TKDBColumn* FColumn = nullptr;  // borrowed cache
  int32_t FColumnID = 0;

 private:
  bool FNamesOwnersParent;
};

}  // namespace kdb
