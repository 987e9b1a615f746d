// Lists of configuration objects. A list is itself a configuration object, so it saves,
// validates, compiles and writes SQL text through the same operations and passes dependency
// messages on to its items. An owning list creates, numbers, validates, saves and frees its
// items; a non-owning list (selections, reference lists) only holds references and never
// touches their position, parent or flags. Every list can also shape a system information
// table; the shape all those tables share is fixed here.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "engine/catalog/kdbconfig_object.h"

namespace kdb {

// Negative, 0 or positive as Item1 sorts before, with or after Item2.
using TKDBConfigObjectsCompare = std::function<int32_t(TKDBConfigObject* Item1, TKDBConfigObject* Item2)>;

// One column of a system information table.
struct TKDBInformationColumn {
  KStringView Name;
  int32_t DataType = 0;
  int32_t SubType = 0;
  int32_t Length = 0;
  bool IgnoreCase = false;  // character columns only
  bool Indexed = false;     // gets an index of its own, named after it
  int32_t Scale = 0;        // decimal columns only
};

// What a list needs of the system table it shapes: the base tables of the catalog implement it.
// The table arrives empty but for its row-id column 0, so the first column added is position 1.
class TKDBInformationTable {
 public:
  virtual ~TKDBInformationTable() = default;
  // The character set of the catalog the table belongs to.
  virtual int32_t ReadCatalogCharacterSet() const = 0;
  virtual void WriteBlobBlockSize(int32_t Value) = 0;
  virtual void WriteMaxRowBufferSize(int32_t Value) = 0;
  virtual void WriteMaxIndexBufferSize(int32_t Value) = 0;
  virtual void WriteMaxBlobBufferSize(int32_t Value) = 0;
  virtual void AddInformationColumn(const TKDBInformationColumn& Column) = 0;
  // An index of type 0 named Name with one key column: the column at ColumnPosition.
  virtual void AddInformationIndex(KStringView Name, int32_t ColumnPosition) = 0;
};

// Shapes TableToUse the way every system information table is shaped: smallest BLOB blocks of
// the catalog's character set, buffers of 4096 (rows), 8192 (indexes) and 4096 (BLOBs) bytes,
// the columns in order, then one index per indexed column in column order.
void BuildInformationTable(TKDBInformationTable& TableToUse, std::span<const TKDBInformationColumn> Columns);

// Invariants of an owning list:
// 1. Item i has Position i and the list as Parent after Add, Insert, Delete and Load.
// 2. System objects stand in front of all others: the roots add them first and the merge-load
//    never moves them.
// 3. FObjects.size() is the capacity: a multiple of 8 that never shrinks; slots at and above
//    Count are null.
// 4. Delete and Remove never free an item; Clear, shrinking Count, the merge-load and the
//    destructor do. Extract hands the item it takes out to the caller.
class TKDBConfigObjects : public TKDBConfigObject {
 public:
  TKDBConfigObjects(TKDBConfig* OwnerConfig, bool OwnsObjects = true);
  // An owning list frees its items.
  ~TKDBConfigObjects() override;

  int32_t ReadCount() const { return FCount; }
  // Growing an owning list fills the new slots with GetNewObject; shrinking frees the items
  // beyond the new count. A negative count raises ERangeError.
  void WriteCount(int32_t Value);
  int32_t ReadCapacity() const { return static_cast<int32_t>(FObjects.size()); }
  bool ReadOwnsObjects() const { return FOwnsObjects; }
  // Borrowed; Index must lie below Count (ERangeError otherwise). Inline: every catalog lookup by
  // position takes it (an index file's check of each page it fetches among them), and the call
  // cost more than the check.
  TKDBConfigObject* GetObject(int32_t Index) const {
    if (Index < 0 || Index >= FCount) RaisePosition(Index);
    return FObjects[static_cast<size_t>(Index)];
  }
  template <typename T>
  T* GetAs(int32_t Index) const {
    return static_cast<T*>(GetObject(Index));
  }
  std::span<TKDBConfigObject* const> Items() const { return {FObjects.data(), static_cast<size_t>(FCount)}; }

  // ---- Overridable operations ----------------------------------------------------------------
  // One new item of the list's item class (null in the base: concrete owning lists override).
  virtual std::unique_ptr<TKDBConfigObject> CreateObject();
  // Error 400 when an item has the same name.
  virtual void CheckDuplicate(TKDBConfigObject* NewObject);
  virtual bool SameName(TKDBConfigObject* Item, TKDBConfigObject* NewObject);
  [[noreturn]] virtual void RaiseAlreadyExists(TKDBConfigObject* ExistingObject) const;
  [[noreturn]] virtual void RaiseNotFoundByID(int32_t SearchID) const;
  [[noreturn]] virtual void RaiseNotFoundByName(const KString& SearchName) const;
  [[noreturn]] virtual void RaiseMaximumReached() const;
  virtual int32_t GetMaximumCount() const;
  // Called at the end of every change of the list's membership; lists with caches rebuild them.
  virtual void Changed();
  // Borrowed results; null, or error 401 with RaiseException.
  virtual TKDBConfigObject* FindByID(int32_t SearchID, bool RaiseException);
  virtual TKDBConfigObject* FindByName(KStringView SearchName, bool RaiseException);
  virtual TKDBConfigObject* FindByInternalName(KStringView SearchName, bool RaiseException);
  virtual void Clear();
  // A new item with the list as Parent and the list's system and temporary flags; not added.
  // Error 100 when the list cannot make items.
  virtual std::unique_ptr<TKDBConfigObject> GetNewObject();
  // A non-owning list appends the reference. Items of an owning list come through the
  // unique_ptr forms below; given a raw pointer, an owning list takes NewObject over once Add
  // returns, and when Add raises (405 full, 400 duplicate, or the item's own validation) the
  // list is unchanged and the caller still owns NewObject.
  virtual void Add(TKDBConfigObject* NewObject);
  // As Add, at InsertPos (0..Count; ERangeError otherwise).
  virtual void Insert(int32_t InsertPos, TKDBConfigObject* NewObject);
  // GetNewObject as the item class T of the list (T is that class or one of its bases).
  template <typename T>
  std::unique_ptr<T> GetNewObjectAs() {
    return std::unique_ptr<T>(static_cast<T*>(GetNewObject().release()));
  }
  // Owning lists: the list takes NewObject over with every check of Add. When a check raises,
  // the list is unchanged and NewObject is freed on the way out. Answers the added item,
  // borrowed for as long as the list holds it. Error 100 on a non-owning list.
  template <typename T>
  T* Add(std::unique_ptr<T> NewObject) {
    T* added = NewObject.get();
    AddOwned(-1, std::move(NewObject));
    return added;
  }
  // As Add, at InsertPos (0..Count; ERangeError otherwise).
  template <typename T>
  T* Insert(int32_t InsertPos, std::unique_ptr<T> NewObject) {
    T* added = NewObject.get();
    AddOwned(InsertPos, std::move(NewObject));
    return added;
  }
  // Owning lists: takes the item at ExtractPos out as Delete does and hands it to the caller.
  // Error 100 on a non-owning list, which owns nothing to hand over.
  std::unique_ptr<TKDBConfigObject> Extract(int32_t ExtractPos);
  // Owning lists: Remove, then the object goes to the caller; null when the list does not hold
  // it. Error 100 on a non-owning list.
  std::unique_ptr<TKDBConfigObject> ExtractObject(TKDBConfigObject* ObjectToExtract);
  // Checks NewName by the list's rules, and (owning lists) that no other item holds it.
  virtual void CheckRename(TKDBConfigObject* ObjectToRename, const KString& NewName);
  // Takes the item out without freeing it (ERangeError for a position outside the list).
  virtual void Delete(int32_t DeletePos);
  virtual KString GetCreateSQLSeparator();
  // The name of the system table this list describes; empty when none.
  virtual KString GetTableName();
  virtual void BuildTable(TKDBInformationTable& TableToUse);

  // ---- Overrides -----------------------------------------------------------------------------
  void WriteSystemObject(bool Value) override;
  void WriteTemporary(bool Value) override;
  void WriteTemporaryForSession(bool Value) override;
  bool ReadNameRequired() const override;
  KString ReadParentName() const override;
  void CollectDependency(TKDBConfigObject* ReferencedObject) override;
  void ReferencedIDChanged(TKDBConfigObject* ReferencedObject, int32_t NewID) override;
  void ReferencedObjectRenamed(TKDBConfigObject* ReferencedObject, const KString& NewName) override;
  void ReferencedObjectDropped(TKDBConfigObject* ReferencedObject) override;
  void AddToSelection(TKDBSelectedConfigObjects* Selection) override;
  void AssignNewID() override;
  int64_t ReadMemorySize() override;
  int64_t ReadMemoryCount() override;
  void Reset() override;
  void ResetID() override;
  void Assign(TKDBConfigObject* FromObject, bool CopyReferences) override;
  bool Compare(TKDBConfigObject* ObjectToCompare, bool CompareID) override;
  void Save(TKDBMemoryStream& Stream, bool CRCOnly) override;
  // The merge-load: items whose id is stored again keep their identity, system items stay in
  // front, new ids get new items, and items no longer stored are reported to the
  // configuration's OnObjectRemoved and freed. Ends in the stored order.
  void Load(TKDBMemoryStream& Stream) override;
  void Validate() override;
  void Compile() override;
  void Decompile() override;
  bool DependencyExists(TKDBConfigObject* SourceObject, bool OrderedOnly) override;
  KString GetCreateSQL(bool IncludeDependentObjects, bool DependentObjectsOnly, bool Restricted) override;
  KString GetDropSQL(bool IncludeDependentObjects, bool DependentObjectsOnly) override;

  // ---- Fixed operations ----------------------------------------------------------------------
  // Prefix followed by 1, 2, 3 ...: the first that no item holds as its name.
  KString GetUniqueName(KStringView Prefix) const;
  // Prefix followed by the next process-wide unique number, made a valid name, that no item
  // holds as its internal name.
  KString GetUniqueInternalName(KStringView Prefix) const;
  // Owning lists delete the item at its position and mark it Removed; non-owning lists delete
  // the last entry that holds it. Nothing when the list does not hold it.
  void Remove(TKDBConfigObject* ObjectToRemove);
  // Positions are not renumbered; equal items keep their order.
  void Sort(const TKDBConfigObjectsCompare& CompareFunction);

 protected:
  // Whether the merge-load takes Item for the stored object about to be read (Stream stands at
  // its start, and must be left there).
  virtual bool MatchesStored(TKDBConfigObject* Item, int32_t StoredID, TKDBMemoryStream& Stream);

 private:
  [[noreturn]] void RaiseNotFound(const KString& SearchName) const;
  void CheckPosition(int32_t Index, int32_t Limit) const;
  // CheckPosition's error, apart so that the check inlines.
  [[noreturn, gnu::cold, gnu::noinline]] void RaisePosition(int32_t Index) const;
  void GrowCapacity(int32_t NeededCount);
  // Count changes without marking the root modified (the merge-load and the Count setter).
  void ResizeCount(int32_t Value);
  // The checks and steps Add and Insert share before the item enters the list.
  void PrepareNewObject(TKDBConfigObject* NewObject);
  // Add (InsertPos -1) or Insert of an item whose ownership passes to the list.
  void AddOwned(int32_t InsertPos, std::unique_ptr<TKDBConfigObject> NewObject);
  void CheckOwnsObjects() const;
  // Where an owning list holds Object (its Position when that is right); -1 when it does not.
  int32_t OwnedPosition(const TKDBConfigObject* Object) const;
  void InsertSlot(int32_t Index, TKDBConfigObject* Value);
  TKDBConfigObject* TakeSlot(int32_t Index);
  void Renumber(int32_t FromIndex);
  void FreeItems();
  std::unique_ptr<TKDBConfigObject> NewItem();

  int32_t FCount = 0;
  std::vector<TKDBConfigObject*> FObjects;  // owned when FOwnsObjects
  bool FOwnsObjects;
  int32_t FLastLocalID = 0;
};

}  // namespace kdb
