// Selections in dependency order and the difference between two selections. Dependency order
// is computed by passes over the unordered entries; a pass that orders nothing ends it, so the
// numbering always terminates, whatever cycles the objects form.
#include "engine/catalog/kdbconfig_depend.h"

#include "engine/base/kdbstring.h"
#include "engine/base/kdbtypefunc.h"

namespace kdb {

namespace {

// Compares instead of subtracting, so numbers at the ends of the int32_t range cannot overflow and
// reverse the order.
int32_t CompareNumbers(int32_t A, int32_t B) {
  return A < B ? -1 : (A > B ? 1 : 0);
}

// Empty slots sort first, so that sorting never dereferences them.
int32_t CompareEmpty(TKDBConfigObject* Item1, TKDBConfigObject* Item2) {
  return CompareNumbers(Item1 != nullptr ? 1 : 0, Item2 != nullptr ? 1 : 0);
}

constexpr TKDBInformationColumn ConfigObjectsColumns[] = {
    {u"ParentName", DataTypeCharacter, SubTypeVarying, 80, true, true},
    {u"ParentType", DataTypeCharacter, SubTypeVarying, 30, true, true},
    {u"Name", DataTypeCharacter, SubTypeVarying, 80, true, true},
    {u"Type", DataTypeCharacter, SubTypeVarying, 30, true, true},
    {u"CreateSQL", DataTypeLargeObject, SubTypeCLOB, 0, true, false},
    {u"PostCreateSQL", DataTypeLargeObject, SubTypeCLOB, 0, true, false},
    {u"PreDropSQL", DataTypeLargeObject, SubTypeCLOB, 0, true, false},
    {u"DropSQL", DataTypeLargeObject, SubTypeCLOB, 0, true, false},
};

constexpr TKDBInformationColumn DifferenceColumns[] = {
    {u"ParentName", DataTypeCharacter, SubTypeVarying, 80, true, true},
    {u"ParentType", DataTypeCharacter, SubTypeVarying, 30, true, true},
    {u"Name", DataTypeCharacter, SubTypeVarying, 80, true, true},
    {u"Type", DataTypeCharacter, SubTypeVarying, 30, true, true},
    {u"AlterSQL", DataTypeLargeObject, SubTypeCLOB, 0, true, false},
};

constexpr TKDBInformationColumn DependenciesColumns[] = {
    {u"ParentName", DataTypeCharacter, SubTypeVarying, 80, true, true},
    {u"ParentType", DataTypeCharacter, SubTypeVarying, 15, true, true},
    {u"Name", DataTypeCharacter, SubTypeVarying, 80, true, true},
    {u"Type", DataTypeCharacter, SubTypeVarying, 15, true, true},
    {u"DependentParentName", DataTypeCharacter, SubTypeVarying, 80, true, true},
    {u"DependentParentType", DataTypeCharacter, SubTypeVarying, 15, true, true},
    {u"DependentName", DataTypeCharacter, SubTypeVarying, 80, true, true},
    {u"DependentType", DataTypeCharacter, SubTypeVarying, 80, true, true},
};

}  // namespace

// ---- TKDBSelectedConfigObjects ---------------------------------------------------------------

TKDBSelectedConfigObjects::TKDBSelectedConfigObjects(TKDBConfig* OwnerConfig)
    : TKDBConfigObjects(OwnerConfig, false) {}

// The base adds nothing. Since Build clears before it fills, calling Build on a selection that
// does not override this leaves it empty.
void TKDBSelectedConfigObjects::FillSelection() {}

// A null result makes the difference pass over a target object that has no counterpart in the
// source, so a selection whose objects are to be created has to override this.
std::unique_ptr<TKDBConfigObject> TKDBSelectedConfigObjects::CreateMatchingObject(TKDBConfigObject*) {
  return nullptr;
}

// Entries are matched by id, not by pointer, so another instance of the same object also counts. A
// list without a parent has no holder to report and adds nothing.
void TKDBSelectedConfigObjects::CollectDependency(TKDBConfigObject* ReferencedObject) {
  TKDBConfigObject* holder = ReadParent();
  if (holder == nullptr) return;
  for (TKDBConfigObject* entry : Items())
    if (entry != nullptr && entry->ReadID() == ReferencedObject->ReadID())
      ReferencedObject->ReadDependencies()->Add(holder);
}

// The list does not own its entries, so the new id is written into the object itself. The first
// entry with the old id ends the search: SortByID reorders the list being walked, and the loop
// must not go on after that.
void TKDBSelectedConfigObjects::ReferencedIDChanged(TKDBConfigObject* ReferencedObject, int32_t NewID) {
  for (TKDBConfigObject* entry : Items()) {
    if (entry != nullptr && entry->ReadID() == ReferencedObject->ReadID()) {
      entry->WriteID(NewID);
      SortByID();
      return;
    }
  }
}

void TKDBSelectedConfigObjects::ReferencedObjectRenamed(TKDBConfigObject*, const KString&) {}

void TKDBSelectedConfigObjects::ReferencedObjectDropped(TKDBConfigObject*) {}

// Resetting FBuilt is what lets the next Build fill the list again. Emptying the list by another
// route would leave Build believing that the selection is still complete.
void TKDBSelectedConfigObjects::Clear() {
  TKDBConfigObjects::Clear();
  FBuilt = false;
}

KString TKDBSelectedConfigObjects::GetTableName() {
  return u"ConfigObjects";
}

void TKDBSelectedConfigObjects::BuildTable(TKDBInformationTable& TableToUse) {
  BuildInformationTable(TableToUse, ConfigObjectsColumns);
}

// Equal ids end up side by side here, which is what RemoveDuplicates relies on.
void TKDBSelectedConfigObjects::SortByID() {
  Sort([](TKDBConfigObject* Item1, TKDBConfigObject* Item2) {
    if (Item1 == nullptr || Item2 == nullptr) return CompareEmpty(Item1, Item2);
    return CompareNumbers(Item1->ReadID(), Item2->ReadID());
  });
}

void TKDBSelectedConfigObjects::SortByName() {
  Sort([](TKDBConfigObject* Item1, TKDBConfigObject* Item2) {
    if (Item1 == nullptr || Item2 == nullptr) return CompareEmpty(Item1, Item2);
    return CompareIgnoreCase(Item1->ReadName(), Item2->ReadName());
  });
}

// An order of 0 means not yet numbered, so such entries would come before the numbered ones.
// SetDependencyOrder has to run first.
void TKDBSelectedConfigObjects::SortByDependencyOrder() {
  Sort([](TKDBConfigObject* Item1, TKDBConfigObject* Item2) {
    if (Item1 == nullptr || Item2 == nullptr) return CompareEmpty(Item1, Item2);
    return CompareNumbers(Item1->ReadDependencyOrder(), Item2->ReadDependencyOrder());
  });
}

// Each pass numbers the entries that nothing unnumbered holds back. With the list A, B, C, where A
// refers to B and B to C, the first pass gives C 1, the second gives B 2 and the third gives A 3.
// An entry that already has a number is skipped and keeps it.
void TKDBSelectedConfigObjects::SetDependencyOrder() {
  int32_t ordered = 0;
  while (ordered < ReadCount()) {
    bool progress = false;
    for (TKDBConfigObject* entry : Items()) {
      if (entry == nullptr || entry->ReadDependencyOrder() != 0) continue;
      // The first unordered entry that entry refers to holds it back, unless they refer to
      // each other.
      TKDBConfigObject* blocker = nullptr;
      for (TKDBConfigObject* other : Items()) {
        if (other == nullptr || other == entry || other->ReadDependencyOrder() != 0) continue;
        if (other->DependencyExists(entry, true)) {
          blocker = other;
          break;
        }
      }
      if (blocker == nullptr || entry->DependencyExists(blocker, true)) {
        entry->WriteDependencyOrder(++ordered);
        progress = true;
      }
    }
    // Reached when the remaining entries hold each other back, and also when empty slots keep the
    // count above what can be numbered. The rest get the next numbers in list order, so no entry
    // stays at 0.
    if (!progress) {
      for (TKDBConfigObject* entry : Items())
        if (entry != nullptr && entry->ReadDependencyOrder() == 0) entry->WriteDependencyOrder(++ordered);
      break;
    }
  }
}

// Walks from the end so that a deletion does not shift entries still to be compared. With ids 3,
// 5, 5, 5 the entries at 3 and 2 go, which leaves 3, 5. Index 0 has nothing before it and stays.
void TKDBSelectedConfigObjects::RemoveDuplicates() {
  for (int32_t index = ReadCount() - 1; index >= 1; --index) {
    TKDBConfigObject* entry = GetObject(index);
    TKDBConfigObject* before = GetObject(index - 1);
    if (entry != nullptr && before != nullptr && entry->ReadID() == before->ReadID()) Delete(index);
  }
}

// Sorting by id before numbering makes the result independent of the order in which FillSelection
// added the objects, also where cycles are broken in list order. FBuilt is set last, so a build
// that fails with an exception is started afresh by the next call.
void TKDBSelectedConfigObjects::Build() {
  if (FBuilt) return;
  Clear();
  FillSelection();
  SortByID();
  SetDependencyOrder();
  SortByDependencyOrder();
  FBuilt = true;
}

// ---- TKDBConfigObjectsDifference -------------------------------------------------------------

TKDBConfigObjectsDifference::TKDBConfigObjectsDifference(TKDBConfig* OwnerConfig)
    : TKDBSelectedConfigObjects(OwnerConfig) {}

// Freed explicitly, because the vector's own destructor does not promise the reverse order that
// FreeNewObjects keeps.
TKDBConfigObjectsDifference::~TKDBConfigObjectsDifference() {
  FreeNewObjects();
}

void TKDBConfigObjectsDifference::FreeNewObjects() {
  // Last made, first freed: a later object may refer to an earlier one.
  while (!FNewObjects.empty()) FNewObjects.pop_back();
}

// The list is emptied first, so that it never holds pointers to objects already freed.
void TKDBConfigObjectsDifference::Clear() {
  TKDBSelectedConfigObjects::Clear();
  FreeNewObjects();
}

// Objects are paired by Same, not by pointer or position. The target is walked forwards for
// creations and alterations, then the source backwards for drops. The prepared text stays in the
// listed objects, so the source objects have to outlive the use of this list.
void TKDBConfigObjectsDifference::Build(TKDBSelectedConfigObjects* SourceObjects,
                                        TKDBSelectedConfigObjects* TargetObjects,
                                        char16_t StatementTerminator) {
  Clear();
  SourceObjects->Build();
  TargetObjects->Build();
  for (TKDBConfigObject* target : TargetObjects->Items()) {
    if (target == nullptr || target->ReadHidden()) continue;
    TKDBConfigObject* source = nullptr;
    for (TKDBConfigObject* candidate : SourceObjects->Items()) {
      if (candidate != nullptr && candidate->Same(target)) {
        source = candidate;
        break;
      }
    }
    if (source == nullptr) {
      std::unique_ptr<TKDBConfigObject> created = TargetObjects->CreateMatchingObject(target);
      if (!created) continue;
      TKDBConfigObject* made = created.get();
      // Ownership passes to FNewObjects before the object is filled, so it is freed even if Assign
      // or BuildDifferenceSQL throws. The text is prepared on the copy, which leaves the target
      // object without any.
      FNewObjects.push_back(std::move(created));
      made->Assign(target, false);
      made->BuildDifferenceSQL(DifferenceCreate, nullptr, StatementTerminator);
      Add(made);
    } else {
      source->BuildDifferenceSQL(DifferenceAlter, target, StatementTerminator);
      // Empty text means that the two objects do not differ, so the object gets no entry.
      if (!source->GetAlterSQL().empty()) Add(source);
    }
  }
  // If a table has order 1 and a view on it order 2, the view is dropped first.
  for (int32_t index = SourceObjects->ReadCount() - 1; index >= 0; --index) {
    TKDBConfigObject* source = SourceObjects->GetObject(index);
    if (source == nullptr || source->ReadHidden()) continue;
    bool kept = false;
    // Hidden targets are not skipped here, unlike in the loop above: a source object whose
    // counterpart is hidden is neither altered nor dropped.
    for (TKDBConfigObject* target : TargetObjects->Items()) {
      if (target != nullptr && source->Same(target)) {
        kept = true;
        break;
      }
    }
    if (kept) continue;
    source->BuildDifferenceSQL(DifferenceDrop, nullptr, StatementTerminator);
    Add(source);
  }
}

KString TKDBConfigObjectsDifference::GetTableName() {
  return u"ConfigDifference";
}

void TKDBConfigObjectsDifference::BuildTable(TKDBInformationTable& TableToUse) {
  BuildInformationTable(TableToUse, DifferenceColumns);
}

// ---- TKDBDependencies ------------------------------------------------------------------------

KString TKDBDependencies::GetTableName() {
  return u"Dependencies";
}

void TKDBDependencies::BuildTable(TKDBInformationTable& TableToUse) {
  BuildInformationTable(TableToUse, DependenciesColumns);
}

}  // namespace kdb
