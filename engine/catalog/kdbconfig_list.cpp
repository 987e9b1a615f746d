// Lists of configuration objects: membership with its checks (maximum, duplicate names, the
// item's own validation), list-local ids of temporary items, the merge-load that keeps the
// identity of every object whose id is stored again, unique names, and the information-table
// shape. The stored form of a list is a count followed by its non-system items.
#include "engine/catalog/kdbconfig_list.h"

#include <algorithm>

#include "engine/base/kdberror.h"
#include "engine/base/kdbstring.h"
#include "engine/catalog/kdbconfig_depend.h"
#include "engine/catalog/kdbconfig_lock.h"
#include "engine/catalog/kdbconfig_root.h"

namespace kdb {

namespace {

// Slots are added eight at a time, so a list filled one item at a time reallocates only on every
// eighth insertion.
constexpr int32_t CapacityStep = 8;
// The smallest stored item: its id and the two flag bytes every object writes.
constexpr int32_t MinimumStoredItemSize = 6;

}  // namespace

// Adds the columns in one full pass and the indexes in a second, so an index is requested only
// once every column exists. Positions count from 1 because column 0 is the row id: with columns A,
// B and C, of which B and C are indexed, the indexes go to positions 2 and 3.
void BuildInformationTable(TKDBInformationTable& TableToUse, std::span<const TKDBInformationColumn> Columns) {
  TableToUse.WriteBlobBlockSize(GetMinimumBlobBlockSize(TableToUse.ReadCatalogCharacterSet()));
  TableToUse.WriteMaxRowBufferSize(4096);
  TableToUse.WriteMaxIndexBufferSize(8192);
  TableToUse.WriteMaxBlobBufferSize(4096);
  for (const TKDBInformationColumn& column : Columns) TableToUse.AddInformationColumn(column);
  int32_t position = 0;
  for (const TKDBInformationColumn& column : Columns) {
    ++position;
    if (column.Indexed) TableToUse.AddInformationIndex(column.Name, position);
  }
}

TKDBConfigObjects::TKDBConfigObjects(TKDBConfig* OwnerConfig, bool OwnsObjects)
    : TKDBConfigObject(OwnerConfig), FOwnsObjects(OwnsObjects) {}

TKDBConfigObjects::~TKDBConfigObjects() {
  FreeItems();
}

// Empties the list but keeps its capacity. It neither marks anything modified nor calls Changed,
// which lets the destructor share it with Clear; Clear adds both steps itself.
void TKDBConfigObjects::FreeItems() {
  if (FOwnsObjects) {
    for (int32_t index = FCount - 1; index >= 0; --index)
      FreeAndNilObject(FObjects[static_cast<size_t>(index)]);
  } else {
    // A non-owning list only forgets its references; nulling the used slots keeps the rule that
    // slots at and above Count are null.
    std::fill(FObjects.begin(), FObjects.begin() + FCount, nullptr);
  }
  FCount = 0;
}

// ---- Slots -----------------------------------------------------------------------------------

void TKDBConfigObjects::CheckPosition(int32_t Index, int32_t Limit) const {
  // Limit is exclusive. Delete passes Count, while Insert passes Count + 1 so that the position
  // just behind the last item is accepted as an append.
  if (Index < 0 || Index >= Limit) RaisePosition(Index);
}

void TKDBConfigObjects::RaisePosition(int32_t Index) const {
  throw ERangeError(FormatText(u"List index out of bounds (%s)", {IntegerToStr(Index)}));
}

// Rounds up to the next multiple of 8: a need of 9 gives 16 slots. The resize may move the
// storage, so iterators and Items() spans taken earlier must not be used after this call.
void TKDBConfigObjects::GrowCapacity(int32_t NeededCount) {
  if (NeededCount <= ReadCapacity()) return;
  FObjects.resize(static_cast<size_t>(RoundUpToMultiple(NeededCount, CapacityStep)), nullptr);
}

void TKDBConfigObjects::InsertSlot(int32_t Index, TKDBConfigObject* Value) {
  GrowCapacity(FCount + 1);
  // Taken only after GrowCapacity, since growing would invalidate an earlier iterator.
  auto slot = FObjects.begin() + Index;
  // Source and target overlap, so the move runs from the back. With Count 3 and Index 1, slot 2
  // goes to 3, then slot 1 to 2, and slot 1 is free for Value.
  std::move_backward(slot, FObjects.begin() + FCount, FObjects.begin() + FCount + 1);
  *slot = Value;
  ++FCount;
}

// Closes the gap and returns the pointer without freeing it. Positions of the items behind the gap
// are not rewritten; Delete calls Renumber for that, and the merge-load sets positions itself.
TKDBConfigObject* TKDBConfigObjects::TakeSlot(int32_t Index) {
  TKDBConfigObject* taken = FObjects[static_cast<size_t>(Index)];
  std::move(FObjects.begin() + Index + 1, FObjects.begin() + FCount, FObjects.begin() + Index);
  --FCount;
  // After the shift the last pointer stands in two slots; clearing the upper one keeps the slots
  // above Count null.
  FObjects[static_cast<size_t>(FCount)] = nullptr;
  return taken;
}

void TKDBConfigObjects::Renumber(int32_t FromIndex) {
  for (int32_t index = FromIndex; index < FCount; ++index) {
    TKDBConfigObject* item = FObjects[static_cast<size_t>(index)];
    if (item != nullptr) item->WritePosition(index);
  }
}

// Turns a null from GetNewObject into an error, so ResizeCount and Load can use the result without
// a test.
std::unique_ptr<TKDBConfigObject> TKDBConfigObjects::NewItem() {
  std::unique_ptr<TKDBConfigObject> item = GetNewObject();
  if (!item) RaiseMetadataError(u"The list cannot create its items", 0, 0);
  return item;
}

void TKDBConfigObjects::ResizeCount(int32_t Value) {
  if (Value < 0) throw ERangeError(FormatText(u"Invalid list count (%s)", {IntegerToStr(Value)}));
  // Shrinks from the end. Count drops first, so it is then the index of the slot to clear.
  while (FCount > Value) {
    --FCount;
    if (FOwnsObjects)
      FreeAndNilObject(FObjects[static_cast<size_t>(FCount)]);
    else
      FObjects[static_cast<size_t>(FCount)] = nullptr;
  }
  if (Value <= FCount) return;
  GrowCapacity(Value);
  // Count goes up only after its slot is filled, so an error while creating an item leaves a list
  // in which each counted slot holds an item. A non-owning list gains null entries instead, which
  // is why so many loops here test for null.
  while (FCount < Value) {
    if (FOwnsObjects) {
      std::unique_ptr<TKDBConfigObject> item = NewItem();
      item->WritePosition(FCount);
      FObjects[static_cast<size_t>(FCount)] = item.release();
    }
    ++FCount;
  }
}

// Setting the current count changes nothing and marks nothing. New items come from NewItem rather
// than Add, so they pass no maximum or duplicate check and PrepareNewObject gives them no id.
void TKDBConfigObjects::WriteCount(int32_t Value) {
  if (Value == FCount) return;
  ResizeCount(Value);
  if (FOwnsObjects) WriteModified(true);
}

// ---- Overridable operations ------------------------------------------------------------------

std::unique_ptr<TKDBConfigObject> TKDBConfigObjects::CreateObject() {
  return nullptr;
}

// Runs before the new object enters the list, so it cannot collide with itself. The comparison
// goes through the virtual SameName, which lets a list define sameness by more than the name.
void TKDBConfigObjects::CheckDuplicate(TKDBConfigObject* NewObject) {
  for (TKDBConfigObject* item : Items())
    if (item != nullptr && SameName(item, NewObject)) RaiseAlreadyExists(item);
}

bool TKDBConfigObjects::SameName(TKDBConfigObject* Item, TKDBConfigObject* NewObject) {
  // Case is ignored: Orders and ORDERS count as the same name.
  return EqualsIgnoreCase(Item->ReadName(), NewObject->ReadName());
}

void TKDBConfigObjects::RaiseAlreadyExists(TKDBConfigObject* ExistingObject) const {
  KString parentType;
  KString parentName;
  if (HasNamedParent(parentType, parentName)) {
    throw EKDBException(400, FormatText(u"The %s %s already exists in the %s %s",
                                        {ExistingObject->ReadTypeName(), ExistingObject->ReadName(),
                                         parentType, parentName}));
  }
  throw EKDBException(400, FormatText(u"The %s %s already exists",
                                      {ExistingObject->ReadTypeName(), ExistingObject->ReadName()}));
}

void TKDBConfigObjects::RaiseNotFoundByID(int32_t SearchID) const {
  RaiseNotFound(IntegerToStr(SearchID));
}

void TKDBConfigObjects::RaiseNotFoundByName(const KString& SearchName) const {
  RaiseNotFound(SearchName);
}

// No item exists to ask for its type, so the type in the message is the one the list itself
// reports; RaiseAlreadyExists asks the existing item instead.
void TKDBConfigObjects::RaiseNotFound(const KString& SearchName) const {
  KString parentType;
  KString parentName;
  if (HasNamedParent(parentType, parentName)) {
    throw EKDBException(401, FormatText(u"The %s %s does not exist in the %s %s",
                                        {ReadTypeName(), SearchName, parentType, parentName}));
  }
  throw EKDBException(401, FormatText(u"The %s %s does not exist", {ReadTypeName(), SearchName}));
}

void TKDBConfigObjects::RaiseMaximumReached() const {
  KString parentType;
  KString parentName;
  KString maximum = IntegerToStr(GetMaximumCount());
  if (HasNamedParent(parentType, parentName)) {
    throw EKDBException(405, FormatText(u"The maximum number of %ss in the %s %s has been reached (%s)",
                                        {ReadTypeName(), parentType, parentName, maximum}));
  }
  throw EKDBException(
      405, FormatText(u"The maximum number of %ss has been reached (%s)", {ReadTypeName(), maximum}));
}

int32_t TKDBConfigObjects::GetMaximumCount() const {
  return INT32_MAX;
}

void TKDBConfigObjects::Changed() {}

// A linear search that returns the first match in list order.
TKDBConfigObject* TKDBConfigObjects::FindByID(int32_t SearchID, bool RaiseException) {
  for (TKDBConfigObject* item : Items())
    if (item != nullptr && item->ReadID() == SearchID) return item;
  if (RaiseException) RaiseNotFoundByID(SearchID);
  return nullptr;
}

TKDBConfigObject* TKDBConfigObjects::FindByName(KStringView SearchName, bool RaiseException) {
  for (TKDBConfigObject* item : Items())
    if (item != nullptr && item->HasName(SearchName)) return item;
  if (RaiseException) RaiseNotFoundByName(KString(SearchName));
  return nullptr;
}

TKDBConfigObject* TKDBConfigObjects::FindByInternalName(KStringView SearchName, bool RaiseException) {
  for (TKDBConfigObject* item : Items())
    if (item != nullptr && EqualsIgnoreCase(item->ReadInternalName(), SearchName)) return item;
  if (RaiseException) RaiseNotFoundByName(KString(SearchName));
  return nullptr;
}

// Changed comes last so that a list that rebuilds caches there sees itself already empty.
void TKDBConfigObjects::Clear() {
  FreeItems();
  if (FOwnsObjects) WriteModified(true);
  Changed();
}

std::unique_ptr<TKDBConfigObject> TKDBConfigObjects::GetNewObject() {
  std::unique_ptr<TKDBConfigObject> item = CreateObject();
  // A null from CreateObject is passed on rather than raised, so direct callers must expect it;
  // NewItem is the form that raises.
  if (!item) return item;
  item->WriteParent(this);
  item->WriteSystemObject(ReadSystemObject());
  item->WriteTemporary(ReadTemporary());
  item->WriteTemporaryForSession(ReadTemporaryForSession());
  return item;
}

// The maximum and the duplicate name are tested before the object is touched. If the later
// Validate raises, the slots are still unchanged, but the object may already carry this list as
// Parent, its flags and a new id.
void TKDBConfigObjects::PrepareNewObject(TKDBConfigObject* NewObject) {
  if (FCount >= GetMaximumCount()) RaiseMaximumReached();
  CheckDuplicate(NewObject);
  NewObject->WriteParent(this);
  // Flags are only ever switched on here: a system or temporary list passes its flag to the
  // object, while an ordinary list leaves a flag the object already has.
  if (ReadSystemObject() && !NewObject->ReadSystemObject()) NewObject->WriteSystemObject(true);
  if (ReadTemporary() && !NewObject->ReadTemporary()) NewObject->WriteTemporary(true);
  // A permanent object is sent through AssignNewID even if it already has an id. A temporary one
  // draws from this list's own counter, and only when its id is 0, so one added again keeps its
  // id.
  if (!NewObject->ReadTemporary()) {
    NewObject->AssignNewID();
  } else if (NewObject->ReadID() == 0) {
    NewObject->WriteID(IncrementWithWrap(FLastLocalID, 1));
  }
  NewObject->Validate();
}

// A non-owning list appends without any check, so the same object can stand in it more than once.
// An owning list runs every check before the slot is filled.
void TKDBConfigObjects::Add(TKDBConfigObject* NewObject) {
  if (!FOwnsObjects) {
    InsertSlot(FCount, NewObject);
    Changed();
    return;
  }
  PrepareNewObject(NewObject);
  NewObject->WritePosition(FCount);
  InsertSlot(FCount, NewObject);
  // Save skips system objects, so adding one changes nothing in the stored form of the list;
  // temporary objects do not mark it either.
  if (!NewObject->ReadSystemObject() && !NewObject->ReadTemporary()) WriteModified(true);
  Changed();
}

void TKDBConfigObjects::Insert(int32_t InsertPos, TKDBConfigObject* NewObject) {
  CheckPosition(InsertPos, FCount + 1);
  if (!FOwnsObjects) {
    InsertSlot(InsertPos, NewObject);
    return;
  }
  PrepareNewObject(NewObject);
  InsertSlot(InsertPos, NewObject);
  // Starts at InsertPos so that the new item is numbered along with those it pushed back: an
  // insertion at 1 into a list of 3 rewrites positions 1, 2 and 3.
  Renumber(InsertPos);
  if (!NewObject->ReadSystemObject() && !NewObject->ReadTemporary()) WriteModified(true);
  Changed();
}

// The object being renamed is left out of the search, so a change of case alone, such as orders to
// Orders, is allowed. Names are compared directly here, so an override of SameName has no effect
// on renaming.
void TKDBConfigObjects::CheckRename(TKDBConfigObject* ObjectToRename, const KString& NewName) {
  ValidateName(NewName);
  if (!FOwnsObjects) return;
  for (TKDBConfigObject* item : Items())
    if (item != nullptr && item != ObjectToRename && EqualsIgnoreCase(item->ReadName(), NewName))
      RaiseAlreadyExists(item);
}

// The pointer taken from the slot is dropped here. The caller must already hold it, as Extract and
// Remove do, or the item can no longer be reached or freed.
void TKDBConfigObjects::Delete(int32_t DeletePos) {
  CheckPosition(DeletePos, FCount);
  TakeSlot(DeletePos);
  if (FOwnsObjects) {
    Renumber(DeletePos);
    WriteModified(true);
  }
  Changed();
}

void TKDBConfigObjects::CheckOwnsObjects() const {
  if (!FOwnsObjects) RaiseMetadataError(u"The list does not own its items", 0, 0);
}

// The raw pointer goes through the virtual Add or Insert while the unique_ptr still owns the
// object. It is released only after they return, so an error from a check frees the object on the
// way out.
void TKDBConfigObjects::AddOwned(int32_t InsertPos, std::unique_ptr<TKDBConfigObject> NewObject) {
  CheckOwnsObjects();
  if (InsertPos < 0)
    Add(NewObject.get());
  else
    Insert(InsertPos, NewObject.get());
  NewObject.release();  // the list holds it now
}

// GetObject checks the position before the unique_ptr takes anything. Unlike ExtractObject, this
// path does not mark the item Removed.
std::unique_ptr<TKDBConfigObject> TKDBConfigObjects::Extract(int32_t ExtractPos) {
  CheckOwnsObjects();
  std::unique_ptr<TKDBConfigObject> extracted(GetObject(ExtractPos));
  Delete(ExtractPos);
  return extracted;
}

KString TKDBConfigObjects::GetCreateSQLSeparator() {
  return u",\r\n";
}

KString TKDBConfigObjects::GetTableName() {
  return {};
}

void TKDBConfigObjects::BuildTable(TKDBInformationTable&) {}

// ---- Overrides -------------------------------------------------------------------------------

// Flags reach only the items a list owns: a reference list must never make the objects it
// points at system or temporary objects.
void TKDBConfigObjects::WriteSystemObject(bool Value) {
  TKDBConfigObject::WriteSystemObject(Value);
  if (!FOwnsObjects) return;
  for (TKDBConfigObject* item : Items())
    if (item != nullptr) item->WriteSystemObject(Value);
}

void TKDBConfigObjects::WriteTemporary(bool Value) {
  TKDBConfigObject::WriteTemporary(Value);
  if (!FOwnsObjects) return;
  for (TKDBConfigObject* item : Items())
    if (item != nullptr) item->WriteTemporary(Value);
}

void TKDBConfigObjects::WriteTemporaryForSession(bool Value) {
  TKDBConfigObject::WriteTemporaryForSession(Value);
  if (!FOwnsObjects) return;
  for (TKDBConfigObject* item : Items())
    if (item != nullptr) item->WriteTemporaryForSession(Value);
}

bool TKDBConfigObjects::ReadNameRequired() const {
  return false;
}

KString TKDBConfigObjects::ReadParentName() const {
  return ReadParent() != nullptr ? ReadParent()->ReadName() : KString();
}

// ReferencedObject itself is skipped, so an object that stands in the list is not asked about its
// dependency on itself.
void TKDBConfigObjects::CollectDependency(TKDBConfigObject* ReferencedObject) {
  for (TKDBConfigObject* item : Items())
    if (item != nullptr && item != ReferencedObject) item->CollectDependency(ReferencedObject);
}

// There is no ownership test, so a reference list passes the message on as well. This holds for
// the rename and drop messages below too.
void TKDBConfigObjects::ReferencedIDChanged(TKDBConfigObject* ReferencedObject, int32_t NewID) {
  for (TKDBConfigObject* item : Items())
    if (item != nullptr) item->ReferencedIDChanged(ReferencedObject, NewID);
}

void TKDBConfigObjects::ReferencedObjectRenamed(TKDBConfigObject* ReferencedObject, const KString& NewName) {
  for (TKDBConfigObject* item : Items())
    if (item != nullptr) item->ReferencedObjectRenamed(ReferencedObject, NewName);
}

// The span is fixed before the loop starts. An item's handler must not add to or delete from this
// same list, because that shifts the slots or moves the storage being walked.
void TKDBConfigObjects::ReferencedObjectDropped(TKDBConfigObject* ReferencedObject) {
  for (TKDBConfigObject* item : Items())
    if (item != nullptr) item->ReferencedObjectDropped(ReferencedObject);
}

void TKDBConfigObjects::AddToSelection(TKDBSelectedConfigObjects* Selection) {
  for (TKDBConfigObject* item : Items())
    if (item != nullptr) item->AddToSelection(Selection);
}

void TKDBConfigObjects::AssignNewID() {}

// The subtraction leaves just the bytes a list adds to its base class. Pointers are counted by
// capacity, not by Count: 9 items occupy 16 slots, or 128 bytes with 8-byte pointers.
int64_t TKDBConfigObjects::ReadMemorySize() {
  int64_t size = TKDBConfigObject::ReadMemorySize() + static_cast<int64_t>(sizeof(TKDBConfigObjects)) -
                 static_cast<int64_t>(sizeof(TKDBConfigObject)) +
                 static_cast<int64_t>(sizeof(TKDBConfigObject*)) * ReadCapacity();
  if (FOwnsObjects)
    for (TKDBConfigObject* item : Items())
      if (item != nullptr) size += item->ReadMemorySize();
  return size;
}

int64_t TKDBConfigObjects::ReadMemoryCount() {
  int64_t count = 1 + FCount;
  if (FOwnsObjects)
    for (TKDBConfigObject* item : Items())
      if (item != nullptr) count += item->ReadMemoryCount();
  return count;
}

void TKDBConfigObjects::Reset() {
  TKDBConfigObject::Reset();
  for (TKDBConfigObject* item : Items())
    if (item != nullptr) item->Reset();
}

// A reference list stops here, since the ids belong to objects it does not own. The list's own id
// is not reset.
void TKDBConfigObjects::ResetID() {
  if (!FOwnsObjects) return;
  for (TKDBConfigObject* item : Items())
    if (item != nullptr) item->ResetID();
}

// Any argument that is not a list is ignored. An owning list copies item by item into its own
// objects: going from 2 items to 5, the first 2 are overwritten in place and 3 are created. A
// non-owning list copies the pointers, so both lists then refer to the same objects.
void TKDBConfigObjects::Assign(TKDBConfigObject* FromObject, bool CopyReferences) {
  auto* from = dynamic_cast<TKDBConfigObjects*>(FromObject);
  if (from == nullptr) return;
  WriteCount(from->FCount);
  for (int32_t index = 0; index < FCount; ++index) {
    TKDBConfigObject* source = from->FObjects[static_cast<size_t>(index)];
    if (FOwnsObjects)
      FObjects[static_cast<size_t>(index)]->Assign(source, CopyReferences);
    else
      FObjects[static_cast<size_t>(index)] = source;
  }
  Changed();
}

// Order counts, since items are compared slot by slot. Owning lists compare contents, while
// non-owning lists are equal only if they point at the very same objects.
bool TKDBConfigObjects::Compare(TKDBConfigObject* ObjectToCompare, bool CompareID) {
  auto* other = dynamic_cast<TKDBConfigObjects*>(ObjectToCompare);
  if (other == nullptr || other->FCount != FCount) return false;
  for (int32_t index = 0; index < FCount; ++index) {
    TKDBConfigObject* mine = FObjects[static_cast<size_t>(index)];
    TKDBConfigObject* theirs = other->FObjects[static_cast<size_t>(index)];
    if (FOwnsObjects) {
      if (mine == nullptr || !mine->Compare(theirs, CompareID)) return false;
    } else if (mine != theirs) {
      return false;
    }
  }
  return true;
}

// The count stands in front of the items, hence two passes. Both must use the same test, or Load
// would read the wrong number of items: 2 system and 3 other items write a 3 followed by three
// items. A non-owning list writes nothing, not even a count, and Load reads nothing for it.
void TKDBConfigObjects::Save(TKDBMemoryStream& Stream, bool CRCOnly) {
  if (!FOwnsObjects) return;
  int32_t stored = 0;
  for (TKDBConfigObject* item : Items())
    if (!item->ReadSystemObject()) ++stored;
  Stream.WriteInteger(stored);
  for (TKDBConfigObject* item : Items())
    if (!item->ReadSystemObject()) item->Save(Stream, CRCOnly);
}

void TKDBConfigObjects::Load(TKDBMemoryStream& Stream) {
  if (!FOwnsObjects) {
    Changed();
    return;
  }
  // With 60 bytes left in the stream, at most 60 / 6 = 10 items are accepted; a count of 11 is
  // refused before any item is created.
  int32_t storedCount = LoadInteger(Stream);
  // Every stored item takes some bytes, so a count beyond what the stream still holds is
  // corrupt; refusing it keeps a damaged file from creating millions of objects.
  if (storedCount < 0 || storedCount > Stream.RemainingSize() / MinimumStoredItemSize) RaiseCorruptData();
  // An empty list has nothing to merge and is filled directly. A stored count of 0 takes the other
  // branch, where both the matching and the reading are skipped and every non-system item is
  // removed.
  if (storedCount > 0 && FCount == 0) {
    // ResizeCount rather than WriteCount, so that loading does not mark the configuration
    // modified.
    ResizeCount(storedCount);
    for (int32_t index = 0; index < storedCount; ++index) {
      TKDBConfigObject* item = FObjects[static_cast<size_t>(index)];
      item->Load(Stream);
      item->WritePosition(index);
    }
  } else {
    int32_t firstLoaded = 0;
    for (int32_t index = 0; index < FCount; ++index) {
      TKDBConfigObject* item = FObjects[static_cast<size_t>(index)];
      // Clears the mark on every item. An item's own Load has to set it again, because the last
      // loop frees each non-system item that is still unmarked.
      item->WriteLoaded(false);
      if (item->ReadSystemObject()) firstLoaded = index + 1;
    }
    // Slots from firstLoaded up to target hold items already read. Take S (system), A1, B2, C3 and
    // stored ids 3, 1, 4: C is pulled to slot 1, A is matched at slot 2, a new D4 goes into slot
    // 3, and B is pushed to the end and removed, leaving S, C, A, D.
    for (int32_t stored = 0; stored < storedCount; ++stored) {
      int32_t target = firstLoaded + stored;
      // Only looks ahead: the stream must still stand at the start of the item, because the item's
      // Load reads it from there.
      int32_t storedID = PeekID(Stream);
      TKDBConfigObject* item = nullptr;
      // Searching from target on keeps system items and items already read from being matched, so
      // one object cannot be loaded twice.
      for (int32_t index = target; index < FCount; ++index) {
        if (MatchesStored(FObjects[static_cast<size_t>(index)], storedID, Stream)) {
          item = TakeSlot(index);
          break;
        }
      }
      if (item == nullptr) item = NewItem().release();
      item->WritePosition(target);
      // The item enters the list before it loads, so if its Load raises, the list already owns it
      // and it does not leak.
      InsertSlot(target, item);
      item->Load(Stream);
    }
    // Runs backwards so that taking a slot does not shift items still to be visited. Items no
    // longer stored stand behind the loaded ones by now, so the positions of those that stay
    // remain right without renumbering.
    for (int32_t index = FCount - 1; index >= 0; --index) {
      TKDBConfigObject* item = FObjects[static_cast<size_t>(index)];
      if (item->ReadLoaded() || item->ReadSystemObject()) continue;
      // Reported while the item is still alive and in the list; it is taken out and freed only
      // afterwards.
      if (ReadConfig() != nullptr) ReadConfig()->DoObjectRemoved(item);
      TakeSlot(index);
      delete item;
    }
  }
  Changed();
}

bool TKDBConfigObjects::MatchesStored(TKDBConfigObject* Item, int32_t StoredID, TKDBMemoryStream& Stream) {
  (void)Stream;
  return Item->ReadID() == StoredID;
}

void TKDBConfigObjects::Validate() {
  TKDBConfigObject::Validate();
  if (!FOwnsObjects) return;
  // A list may be filled up to its maximum through Add; only more than that is refused.
  if (FCount > GetMaximumCount()) RaiseMaximumReached();
  for (TKDBConfigObject* item : Items()) item->Validate();
}

void TKDBConfigObjects::Compile() {
  for (TKDBConfigObject* item : Items())
    if (item != nullptr) item->Compile();
}

void TKDBConfigObjects::Decompile() {
  for (TKDBConfigObject* item : Items())
    if (item != nullptr) item->Decompile();
}

bool TKDBConfigObjects::DependencyExists(TKDBConfigObject* SourceObject, bool OrderedOnly) {
  for (TKDBConfigObject* item : Items())
    if (item != nullptr && item->DependencyExists(SourceObject, OrderedOnly)) return true;
  return false;
}

KString TKDBConfigObjects::GetCreateSQL(bool IncludeDependentObjects, bool DependentObjectsOnly,
                                        bool Restricted) {
  TKDBStringBuilder text;
  KString separator = GetCreateSQLSeparator();
  for (TKDBConfigObject* item : Items()) {
    // Hidden items are skipped before AppendDelimited, so they add neither text nor a separator.
    if (item == nullptr || item->ReadHidden()) continue;
    AppendDelimited(item->GetCreateSQL(IncludeDependentObjects, DependentObjectsOnly, Restricted), text,
                    separator);
  }
  return text.ToString();
}

KString TKDBConfigObjects::GetDropSQL(bool IncludeDependentObjects, bool DependentObjectsOnly) {
  TKDBStringBuilder text;
  // The drop text uses the separator of the create text, so overriding GetCreateSQLSeparator
  // changes both.
  KString separator = GetCreateSQLSeparator();
  for (TKDBConfigObject* item : Items()) {
    if (item == nullptr || item->ReadHidden()) continue;
    AppendDelimited(item->GetDropSQL(IncludeDependentObjects, DependentObjectsOnly), text, separator);
  }
  return text.ToString();
}

// ---- Fixed operations ------------------------------------------------------------------------

KString TKDBConfigObjects::GetUniqueName(KStringView Prefix) const {
  // Counting restarts at 1 on each call, so gaps are filled: with Index1 and Index3 present, the
  // prefix Index gives Index2. Nothing is reserved, and a second call before the name is used
  // gives the same answer.
  for (int64_t number = 1;; ++number) {
    KString candidate = KString(Prefix) + LargeIntToStr(number);
    bool taken = false;
    for (TKDBConfigObject* item : Items()) {
      if (item != nullptr && EqualsIgnoreCase(item->ReadName(), candidate)) {
        taken = true;
        break;
      }
    }
    if (!taken) return candidate;
  }
}

// Each attempt draws a new number, so a rejected candidate uses its number up. The comparison is
// made on the name after MakeValidObjectName, the form that is returned.
KString TKDBConfigObjects::GetUniqueInternalName(KStringView Prefix) const {
  for (;;) {
    KString candidate = MakeValidObjectName(KString(Prefix) + IntegerToStr(GetNextUniqueNumber()));
    bool taken = false;
    for (TKDBConfigObject* item : Items()) {
      if (item != nullptr && EqualsIgnoreCase(item->ReadInternalName(), candidate)) {
        taken = true;
        break;
      }
    }
    if (!taken) return candidate;
  }
}

// Tries the object's own Position first and searches only if that slot holds something else, as
// can happen after Sort, which does not renumber. The range is tested before the slot is read,
// because an object from another list may carry any position. Object is read, so it must be alive
// even when it is not in this list.
int32_t TKDBConfigObjects::OwnedPosition(const TKDBConfigObject* Object) const {
  int32_t position = Object->ReadPosition();
  if (position >= 0 && position < FCount && FObjects[static_cast<size_t>(position)] == Object)
    return position;
  auto found = std::find(FObjects.begin(), FObjects.begin() + FCount, Object);
  return found == FObjects.begin() + FCount ? -1 : static_cast<int32_t>(found - FObjects.begin());
}

std::unique_ptr<TKDBConfigObject> TKDBConfigObjects::ExtractObject(TKDBConfigObject* ObjectToExtract) {
  CheckOwnsObjects();
  // Remove returns silently for an object the list does not hold, so membership is tested first;
  // otherwise the unique_ptr would claim an object that belongs to someone else.
  if (OwnedPosition(ObjectToExtract) < 0) return nullptr;
  Remove(ObjectToExtract);
  return std::unique_ptr<TKDBConfigObject>(ObjectToExtract);
}

// Marking the object after Delete is possible because Delete does not free it; from then on the
// caller has to.
void TKDBConfigObjects::Remove(TKDBConfigObject* ObjectToRemove) {
  if (FOwnsObjects) {
    const int32_t position = OwnedPosition(ObjectToRemove);
    if (position < 0) return;
    Delete(position);
    ObjectToRemove->WriteRemoved(true);
    return;
  }
  // Only the last matching entry goes; earlier references to the same object stay. The pointer is
  // compared but not followed in this loop.
  for (int32_t index = FCount - 1; index >= 0; --index) {
    if (FObjects[static_cast<size_t>(index)] == ObjectToRemove) {
      Delete(index);
      return;
    }
  }
}

// Sorts only the used slots. Null entries of a non-owning list reach CompareFunction as they are,
// so it must cope with them where they can occur, and it must order items consistently, as
// std::stable_sort requires.
void TKDBConfigObjects::Sort(const TKDBConfigObjectsCompare& CompareFunction) {
  std::stable_sort(
      FObjects.begin(), FObjects.begin() + FCount,
      [&](TKDBConfigObject* Item1, TKDBConfigObject* Item2) { return CompareFunction(Item1, Item2) < 0; });
}

}  // namespace kdb
