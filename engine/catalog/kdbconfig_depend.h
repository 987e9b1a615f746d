// Selections and differences over configuration objects. A selection is a non-owning list:
// the cached dependents of an object, the references an object keeps of what it refers to,
// and the object sets of schemas and tables. It puts its objects into dependency order (every
// object after the objects it refers to). A difference compares two selections and collects
// the objects whose CREATE, ALTER or DROP text turns the first into the second, in an order
// that runs as a script: creations and alterations in the target's dependency order, then
// drops in the reverse of the source's.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/catalog/kdbconfig_list.h"

namespace kdb {

// Owns nothing: Clear only empties it, Save writes nothing and Load reads nothing.
// FBuilt is set by Build and cleared by Clear; Build does nothing while it is set.
class TKDBSelectedConfigObjects : public TKDBConfigObjects {
 public:
  explicit TKDBSelectedConfigObjects(TKDBConfig* OwnerConfig);

  bool ReadBuilt() const { return FBuilt; }

  // Subclasses add their objects, usually through AddToSelection.
  virtual void FillSelection();
  // A new object of Template's kind that belongs to no list; null in the base.
  virtual std::unique_ptr<TKDBConfigObject> CreateMatchingObject(TKDBConfigObject* Template);

  // A reference list adds its holder (Parent) to the dependents of each object it refers to.
  void CollectDependency(TKDBConfigObject* ReferencedObject) override;
  void ReferencedIDChanged(TKDBConfigObject* ReferencedObject, int32_t NewID) override;
  // A reference list keeps its entries: the holder deals with renamed and dropped objects.
  void ReferencedObjectRenamed(TKDBConfigObject* ReferencedObject, const KString& NewName) override;
  void ReferencedObjectDropped(TKDBConfigObject* ReferencedObject) override;
  void Clear() override;
  KString GetTableName() override;
  void BuildTable(TKDBInformationTable& TableToUse) override;

  // Borrowed; ERangeError outside the list.
  TKDBConfigObject* GetConfigObject(int32_t Index) const { return GetObject(Index); }
  void SortByID();
  void SortByName();
  // Numbers every entry so that it comes after the entries it refers to; mutual dependencies
  // and cycles are broken in list order.
  void SetDependencyOrder();
  void SortByDependencyOrder();
  // Drops entries whose id repeats the one before (for a selection sorted by id).
  void RemoveDuplicates();
  // Clear, fill, sort by id and put into dependency order; nothing while built.
  void Build();

 private:
  bool FBuilt = false;
};

// The entries are the objects whose GetAlterSQL, prepared by BuildDifferenceSQL, turns the
// source selection into the target selection. Objects made for CREATE entries belong to the
// difference until its next Build, Clear or its destruction.
class TKDBConfigObjectsDifference : public TKDBSelectedConfigObjects {
 public:
  explicit TKDBConfigObjectsDifference(TKDBConfig* OwnerConfig);
  ~TKDBConfigObjectsDifference() override;

  // Both selections are built (put into dependency order) on the way.
  void Build(TKDBSelectedConfigObjects* SourceObjects, TKDBSelectedConfigObjects* TargetObjects,
             char16_t StatementTerminator);
  using TKDBSelectedConfigObjects::Build;

  void Clear() override;
  KString GetTableName() override;
  void BuildTable(TKDBInformationTable& TableToUse) override;

 private:
  void FreeNewObjects();

  std::vector<std::unique_ptr<TKDBConfigObject>> FNewObjects;  // made for CREATE entries
};

// The list behind the system table of dependencies.
class TKDBDependencies : public TKDBConfigObjects {
 public:
  using TKDBConfigObjects::TKDBConfigObjects;

  KString GetTableName() override;
  void BuildTable(TKDBInformationTable& TableToUse) override;
};

}  // namespace kdb
