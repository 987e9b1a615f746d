// The index navigator's changes: insert with splits, separator updates and root splits; delete
// with freeing of empty pages, merges into the prior leaf and root collapse; a changed key moved
// on its leaf by one descent; and the check that an entry names the expected row. Writers run
// under the table's write locks, so their fetches treat a change on disk as a corrupt file.
#include "engine/base/kdberror.h"
#include "engine/base/kdbstring.h"
#include "engine/catalog/kdbconfig_index.h"
#include "engine/storage/kdbstorage_indexnav.h"

namespace kdb {

namespace {

bool AtFirstEntry(TKDBIndexKey& Key) {
  return Key.ReadKeyIndex() == 0 && Key.ReadRowIndex() == 0;
}

bool IsRootType(uint8_t PageType) {
  return PageType == IndexPageRoot || PageType == IndexPageRootLeaf;
}

// Whether a delete's rebalance leaves a leaf below the root alone when it holds RowsLeft rows:
// enough of them, or some and no prior leaf to merge into. Otherwise it frees the empty leaf or
// tries the merge, either of which changes the parent.
bool LeafStays(TKDBIndexPage& Leaf, int32_t RowsLeft) {
  return RowsLeft >= Leaf.ReadMinKeyCount() || (RowsLeft > 0 && Leaf.ReadPriorNumber() == 0);
}

}  // namespace

// Runs Release when the change's scope ends, also by an exception; holds the lambda itself.
template <typename TRelease>
struct TKDBChangeGuard {
  TRelease Release;
  ~TKDBChangeGuard() { Release(); }
};
// Spelled out for compilers without deduction for aggregates.
template <typename TRelease>
TKDBChangeGuard(TRelease) -> TKDBChangeGuard<TRelease>;

void TKDBIndexNavigator::RaiseMissingKey() {
  TKDBIndex* index = FIndexManager->ReadActiveIndex();
  FIndexManager->RaiseIndexCorrupt(FormatText(u"The index %s is missing a required key",
                                              {index == nullptr ? KString() : index->ReadName()}));
}

bool TKDBIndexNavigator::ProbeInsert(TKDBKeyValues& NewValues) {
  SelectIndex();
  FInsertPath.Valid = false;
  FInsertPath.AtTail = false;
  if (EmptyIndex()) return false;
  FInsertPath.Steps.clear();
  // Read once here for the insert that follows, which keeps it as the tail's number.
  FInsertPath.NumberKnown = Level(0).ReadKey().ReadSingleInteger(NewValues, FInsertPath.Number);
  if (FInsertPath.NumberKnown && FInsertLeaf.TailKnown && LastLeafHolds(FInsertLeaf) &&
      FInsertPath.Number > FInsertLeaf.TailNumber) {
    // Above the tree's highest key: no equal key, and the entry goes past the last leaf's last
    // key, the way down the one the inserts before took. The leaf is not fetched: unchanged
    // since that insert, it is as the insert left it. The way is read from FInsertLeaf, not
    // copied: the insert that follows changes FInsertLeaf only after it has taken the way.
    FInsertPath.AtTail = true;
    return RememberInsertPath(NewValues, -1, false);
  }
  TKDBChangeGuard guard{[this] { ReleaseLevels(); }};
  // The probe only reads: the pages it fetches are imaged for undo by the insert that changes
  // them, not here.
  FIndexManager->WriteDeferImages(true);
  TKDBChangeGuard deferral{[this] { FIndexManager->WriteDeferImages(false); }};
  int32_t result = 1;
  bool changes = false;
  if (LastLeafHolds(FInsertLeaf) && EnterInsertLeaf(NewValues, true, result)) {
    // Inside the leaf: equal key values, if any, lie on it (its first and last entries fence
    // them in), and the way down is the one the inserts before took.
    FInsertPath.Steps = FInsertLeaf.Above;
    TKDBIndexKey& key = CurrentLevel().ReadKey();
    FInsertPath.Steps.push_back({FInsertLeaf.Page, key.ReadKeyIndex(), key.ReadRowIndex()});
    return RememberInsertPath(NewValues, result, result == 0);
  }
  auto search = [&](TKDBIndexPage& Page, TKDBIndexKey& Key) { return SearchForInsert(Page, Key, NewValues); };
  for (int32_t attempt = 0;; ++attempt) {
    ReleaseLevels();
    result = Descend(search, true, changes, true);
    if (!changes) break;
    if (attempt > 0) FIndexManager->RaiseIndexCorrupt(u"The index changed on disk during a key search");
  }
  TKDBIndexLevel& leaf = CurrentLevel();
  TKDBIndexKey& key = leaf.ReadKey();
  // Where the leaf search left the key, before the link check below moves it.
  const TInsertPath::TStep leafStep{leaf.ReadPage()->ReadNumber(), key.ReadKeyIndex(), key.ReadRowIndex()};
  bool exists = result == 0;
  // Past the leaf's last entry, equal key values may start the next leaf.
  if (!exists && key.ReadKeyIndex() >= leaf.ReadPage()->ReadKeyCount() && leaf.ReadPage()->ReadNextNumber() != 0) {
    // The link is checked from the leaf's last entry (the insert goes to leafStep).
    key.Last();
    TKDBIndexPage* next = FetchNeighbour(*leaf.ReadPage(), key, true, changes);
    if (next == nullptr) FIndexManager->RaiseIndexCorrupt(u"The index changed on disk during a key search");
    TKDBIndexKey& first = FNavigateLevel->ReadKey();
    first.First();
    exists = next->ReadKeyCount() > 0 && first.Compare(NewValues, 0, false) == 0;
  }
  for (int32_t depth = 0; depth < FLevel; ++depth) {
    TKDBIndexLevel& level = Level(depth);
    FInsertPath.Steps.push_back(
        {level.ReadPage()->ReadNumber(), level.ReadKey().ReadKeyIndex(), level.ReadKey().ReadRowIndex()});
  }
  FInsertPath.Steps.push_back(leafStep);
  return RememberInsertPath(NewValues, result, exists);
}

int32_t TKDBIndexNavigator::SearchForInsert(TKDBIndexPage& Page, TKDBIndexKey& Key, TKDBKeyValues& NewValues) {
  if (!Page.IsLeaf()) return Page.SearchKey(NewValues, Key);
  if (Page.ReadKeyCount() > 0) return Page.SearchKeyForInsert(NewValues, Key);
  Key.MoveTo(0);
  return 1;
}

bool TKDBIndexNavigator::RememberInsertPath(TKDBKeyValues& NewValues, int32_t LeafResult, bool Exists) {
  FInsertPath.LeafResult = LeafResult;
  FInsertPath.Values.assign(NewValues.ReadCount(), nullptr);
  for (int32_t position = 0; position < NewValues.ReadCount(); ++position)
    FInsertPath.Values[static_cast<size_t>(position)] = NewValues.ReadItems(position);
  FInsertPath.RowID = NewValues.ReadRowID();
  FInsertPath.Generation = FIndexManager->ReadCacheGeneration();
  FInsertPath.TreeChanges = FIndexManager->ReadTreeChanges(FIndexNumber);
  FInsertPath.Valid = true;
  return Exists;
}

bool TKDBIndexNavigator::InsertPathHolds(TKDBKeyValues& NewValues) {
  if (!FInsertPath.Valid || FInsertPath.Generation != FIndexManager->ReadCacheGeneration() ||
      FInsertPath.TreeChanges != FIndexManager->ReadTreeChanges(FIndexNumber) ||
      FInsertPath.RowID != NewValues.ReadRowID() ||
      FInsertPath.Values.size() != static_cast<size_t>(NewValues.ReadCount()))
    return false;
  // The way starts at the root.
  const std::vector<TInsertPath::TStep>& steps = FInsertPath.AtTail ? FInsertLeaf.Above : FInsertPath.Steps;
  const int32_t* first = !steps.empty()       ? &steps.front().Page
                         : FInsertPath.AtTail ? &FInsertLeaf.Page
                                              : nullptr;
  if (first == nullptr || *first != FIndexManager->ReadRootNumber()) return false;
  for (int32_t position = 0; position < NewValues.ReadCount(); ++position)
    if (FInsertPath.Values[static_cast<size_t>(position)] != NewValues.ReadItems(position)) return false;
  return true;
}

namespace {

// Where a level of the way down may stand: the root at depth 0, below it internal pages and
// leaves.
TKDBIndexManager::TKDBTreePlace PlaceAt(size_t Depth) {
  return Depth == 0 ? TKDBIndexManager::tpRoot : TKDBIndexManager::tpChild;
}

}  // namespace

const std::vector<TKDBIndexNavigator::TInsertPath::TStep>* TKDBIndexNavigator::FollowInsertPath() {
  bool changes = false;
  const bool tail = FInsertPath.AtTail;
  const size_t depth = tail ? FInsertLeaf.Above.size() : FInsertPath.Steps.size() - 1;
  const TInsertPath::TStep step =
      tail ? TInsertPath::TStep{FInsertLeaf.Page, FInsertLeaf.TailKeyCount, 0} : FInsertPath.Steps.back();
  FLevel = 0;
  while (static_cast<size_t>(FLevel) < depth) PushLevel();
  TKDBIndex* active = nullptr;
  SetLevelPage(CurrentLevel(), FIndexManager->GetTreePage(step.Page, PlaceAt(depth), false, changes, active));
  TKDBIndexKey& key = CurrentLevel().ReadKey();
  key.MoveTo(step.KeyIndex);
  if (step.RowIndex != 0) key.MoveToRow(step.RowIndex);
  if (tail) return &FInsertLeaf.Above;
  FInsertPath.Steps.pop_back();
  return &FInsertPath.Steps;
}

void TKDBIndexNavigator::FetchAbove(const std::vector<TInsertPath::TStep>& Steps) {
  bool changes = false;
  TKDBIndex* active = nullptr;
  for (size_t depth = 0; depth < Steps.size(); ++depth) {
    const TInsertPath::TStep& step = Steps[depth];
    TKDBIndexLevel& level = Level(static_cast<int32_t>(depth));
    SetLevelPage(level, FIndexManager->GetTreePage(step.Page, PlaceAt(depth), false, changes, active));
    level.ReadKey().MoveTo(step.KeyIndex);
    if (step.RowIndex != 0) level.ReadKey().MoveToRow(step.RowIndex);
  }
}

bool TKDBIndexNavigator::LastLeafHolds(const TLastLeaf& Leaf, bool Once) {
  return Leaf.Valid && (Leaf.Repeated || Once) && Leaf.Generation == FIndexManager->ReadCacheGeneration() &&
         Leaf.TreeChanges == FIndexManager->ReadTreeChanges(FIndexNumber);
}

void TKDBIndexNavigator::NoteLastLeaf(TLastLeaf& Leaf, int32_t Page, bool LeafOnly) {
  const bool repeated = Leaf.Page == Page;
  Leaf.Page = Page;
  Leaf.Valid = LeafOnly;
  Leaf.Repeated = LeafOnly && repeated;
  Leaf.Generation = FIndexManager->ReadCacheGeneration();
  Leaf.TreeChanges = FIndexManager->ReadTreeChanges(FIndexNumber);
}

bool TKDBIndexNavigator::EnterInsertLeaf(TKDBKeyValues& NewValues, bool WithChanges, int32_t& Result) {
  bool changes = false;
  const size_t depth = FInsertLeaf.Above.size();
  FLevel = 0;
  while (static_cast<size_t>(FLevel) < depth) PushLevel();
  TKDBIndex* active = nullptr;
  TKDBIndexPage* page =
      FIndexManager->GetTreePage(FInsertLeaf.Page, PlaceAt(depth), WithChanges, changes, active);
  // A page changed on disk is left to the descent, which starts over from the root.
  if (page != nullptr) SetLevelPage(CurrentLevel(), page);
  if (page != nullptr && page->IsLeaf()) {
    TKDBIndexPage& leaf = *page;
    TKDBIndexKey& key = CurrentLevel().ReadKey();
    // Keys in order go past the last key: one comparison tells, and leaves the key where the
    // page's search would (every key below the values: after the last one, answering -1).
    if (leaf.CompareLastKey(NewValues, key) < 0) {
      key.MoveTo(leaf.ReadKeyCount());
      Result = -1;
    } else {
      Result = leaf.SearchKeyForInsert(NewValues, key);
    }
    // Not before the first entry (it names the leaf above: the entry may belong to the leaf
    // before), and not past the last one while a leaf follows (it may belong there).
    const int32_t position = leaf.EntryPosition(key);
    if (position > 0 && (position < leaf.ReadRowCount() || leaf.ReadNextNumber() == 0)) return true;
  }
  ReleaseLevels();
  return false;
}

void TKDBIndexNavigator::Insert(TKDBKeyValues& NewValues, int32_t NewNumber) {
  SelectIndex();
  TKDBChangeGuard guard{[this] { ReleaseLevels(); }};
  const bool followPath = InsertPathHolds(NewValues);
  const bool lastLeaf = !followPath && LastLeafHolds(FInsertLeaf, FInsertsInKeyOrder);
  FInsertPath.Valid = false;
  // Whatever happens below, the tree changes: the leaf is remembered again only at the end.
  FInsertLeaf.Valid = false;
  FIndexManager->NoteTreeChange(FIndexNumber);
  if (EmptyIndex()) {
    TKDBIndexPage* root = FIndexManager->GetNextFreePage(IndexPageRootLeaf);
    FLevel = 0;
    SetLevelPage(Level(0), root);
    FIndexManager->WriteRootNumber(root->ReadNumber());
    root->InsertKey(NewValues, NewNumber, Level(0).ReadKey());
    return;
  }
  bool changes = false;
  int32_t leafResult = FInsertPath.LeafResult;
  // The levels above the leaf when only the leaf was fetched: the way to it.
  const std::vector<TInsertPath::TStep>* above = nullptr;
  {
    // Most pages of the descent are only read: each is imaged for undo when it changes (the
    // leaf here, a parent in PropagateChange), not on every fetch.
    FIndexManager->WriteDeferImages(true);
    TKDBChangeGuard deferral{[this] { FIndexManager->WriteDeferImages(false); }};
    if (followPath) {
      above = FollowInsertPath();
    } else if (lastLeaf && EnterInsertLeaf(NewValues, false, leafResult)) {
      above = &FInsertLeaf.Above;
    } else {
      // The leaf is searched in the descent, with the reading of the values the levels above
      // made.
      leafResult = Descend(
          [&](TKDBIndexPage& Page, TKDBIndexKey& Key) { return SearchForInsert(Page, Key, NewValues); }, false,
          changes, true);
    }
  }
  TKDBIndexLevel& leaf = CurrentLevel();
  TKDBIndexKey& key = leaf.ReadKey();
  {
    // The entry goes in where the key stands (a new key's at its first row): the statement may
    // note that place for its undo instead of imaging the leaf.
    TKDBIndexPage& page = *leaf.ReadPage();
    const bool newKey = page.ReadUniqueKeys() || leafResult != 0;
    FIndexManager->KeepStatementEntry(
        page, TKDBEntryPlace{key.ReadKeyIndex(), newKey ? 0 : key.ReadRowIndex(), page.ReadRowCount()});
  }
  // The probe's, the leaf's own or the descent's search answered for this very page: its
  // position is where the entry goes.
  leaf.ReadPage()->InsertKeyAt(NewValues, NewNumber, key, leafResult);
  const int32_t leafNumber = leaf.ReadPage()->ReadNumber();
  const bool leafOnly = !leaf.ReadPage()->ReadOverflowed() && !AtFirstEntry(key);
  // The entry went last on the tree's last leaf: its values are the tree's highest key.
  const bool atTail = leafOnly && leaf.ReadPage()->ReadNextNumber() == 0 &&
                      leaf.ReadPage()->EntryPosition(key) == leaf.ReadPage()->ReadRowCount() - 1;
  const int32_t keyCount = leaf.ReadPage()->ReadKeyCount();
  // A split or a new first entry changes the leaf again: imaged with its new entry first, which
  // the undo then takes out (a leaf imaged before the entry keeps that image).
  if (!leafOnly) FIndexManager->KeepStatementImage(*leaf.ReadPage());
  if (above == nullptr) {
    // The descent's way, kept for the next insert when this one changes the leaf alone.
    above = &FInsertLeaf.Above;
    if (leafOnly) {
      FInsertLeaf.Above.clear();
      for (int32_t depth = 0; depth < FLevel; ++depth) {
        TKDBIndexKey& followed = Level(depth).ReadKey();
        FInsertLeaf.Above.push_back(
            {Level(depth).ReadPage()->ReadNumber(), followed.ReadKeyIndex(), followed.ReadRowIndex()});
      }
    }
  } else if (!leafOnly) {
    // A split or a new first entry changes the levels above: they are fetched now.
    FIndexManager->WriteDeferImages(true);
    TKDBChangeGuard deferral{[this] { FIndexManager->WriteDeferImages(false); }};
    FetchAbove(*above);
  }
  // The probe's way is spent (FInsertPath is invalid from the start of the insert): it is taken
  // over, not copied.
  if (leafOnly && above == &FInsertPath.Steps)
    FInsertLeaf.Above.swap(FInsertPath.Steps);
  else if (leafOnly && above != &FInsertLeaf.Above)
    FInsertLeaf.Above = *above;
  if (!leafOnly) PropagateChange();
  NoteLastLeaf(FInsertLeaf, leafNumber, leafOnly);
  FInsertLeaf.TailKnown = atTail && followPath && FInsertPath.NumberKnown;
  FInsertLeaf.TailNumber = FInsertPath.Number;
  FInsertLeaf.TailKeyCount = keyCount;
}

int32_t TKDBIndexNavigator::InsertRun(TRunEntry Entry, TRunWrite Write, TRunInteger Integer, int32_t From,
                                      int32_t Count) {
  int32_t number = 0;
  FInsertsInKeyOrder = true;
  {
    TKDBChangeGuard order{[this] { FInsertsInKeyOrder = false; }};
    TKDBKeyValues& first = Entry(From, number);
    Insert(first, number);
  }
  int32_t next = From + 1;
  if (next >= Count || !LastLeafHolds(FInsertLeaf, true)) return next;
  SelectIndex();
  TKDBChangeGuard guard{[this] { ReleaseLevels(); }};
  const size_t depth = FInsertLeaf.Above.size();
  FLevel = 0;
  while (static_cast<size_t>(FLevel) < depth) PushLevel();
  {
    FIndexManager->WriteDeferImages(true);
    TKDBChangeGuard deferral{[this] { FIndexManager->WriteDeferImages(false); }};
    bool changes = false;
    TKDBIndex* active = nullptr;
    SetLevelPage(CurrentLevel(),
                 FIndexManager->GetTreePage(FInsertLeaf.Page, PlaceAt(depth), false, changes, active));
  }
  TKDBIndexPage& leaf = *CurrentLevel().ReadPage();
  TKDBIndexKey& key = CurrentLevel().ReadKey();
  const int32_t leafNumber = leaf.ReadNumber();
  bool changed = false;
  auto change = [&] {
    if (changed) return;
    // One image takes the run back, whatever it adds.
    FIndexManager->NoteTreeChange(FIndexNumber);
    FIndexManager->KeepStatementImage(leaf);
    FInsertPath.Valid = false;
    FInsertLeaf.Valid = false;
    FInsertLeaf.TailKnown = false;
    changed = true;
  };
  // New keys of a non-unique leaf, each in a gap between present keys of its own, are laid in
  // together while the leaf has room for them (the entry before them in FRunEntries, its gap in
  // FRunPlaces); a key equal to one there, or sharing a gap with the one before, goes in alone.
  const bool together = !leaf.ReadUniqueKeys();
  const int32_t room = FIndexManager->ReadBufferSize();
  FRunPlaces.clear();
  FRunEntries.clear();
  auto layNewKeys = [&] {
    change();
    leaf.OpenNewKeys(FRunPlaces.data(), static_cast<int32_t>(FRunPlaces.size()));
    for (size_t at = 0; at < FRunPlaces.size(); ++at) {
      key.MoveTo(FRunPlaces[at] + static_cast<int32_t>(at));
      key.Clear();
      key.WriteRowCount(1);
      Write(FRunEntries[at], key, number);
      key.WriteNumber(number);
    }
    FRunPlaces.clear();
    FRunEntries.clear();
  };
  // Where a descent would put the key the search left key on, as EnterInsertLeaf judges: not
  // before the first entry, and past the last one only on the tree's last leaf.
  auto inside = [&] {
    const int32_t position = leaf.EntryPosition(key);
    return position > 0 && (position < leaf.ReadRowCount() || leaf.ReadNextNumber() == 0);
  };
  // Whether the searched entry joins the new keys laid in together (the search answering Result).
  auto joins = [&](int32_t Result) {
    return together && Result != 0 && inside() &&
           (FRunPlaces.empty() || key.ReadKeyIndex() > FRunPlaces.back()) &&
           leaf.ReadTotalPageSize() + static_cast<int64_t>(FRunPlaces.size() + 1) * leaf.EntrySize(true) <=
               room;
  };
  // The integer search's slot, once a search of this leaf read the key so (byInteger). Keys come
  // in order: the keys before the last gap taken lie below the next one. An entry that does not
  // join the new keys (a key equal to one on the leaf, a gap shared, no room, not inside) takes
  // the key's search, which decides as ever.
  TKDBIndexPage::TKDBIntegerStep step;
  step.Exact = true;
  bool byInteger = false;
  while (next < Count && leaf.IsLeaf()) {
    if (byInteger && Integer(next, step.Number)) {
      const int32_t low = FRunPlaces.empty() ? 0 : FRunPlaces.back();
      const int32_t result = leaf.IntegerPlaceForInsert(step, low, key);
      if (result != TKDBIndexPage::NoIntegerPlace && joins(result)) {
        FRunPlaces.push_back(key.ReadKeyIndex());
        FRunEntries.push_back(next);
        ++next;
        continue;
      }
    }
    TKDBKeyValues& values = Entry(next, number);
    // The leaf's search: a run inside the tree meets the last key's comparison only to pass it.
    const int32_t result = leaf.SearchKeyForInsert(values, key);
    if (together && !byInteger) {
      int64_t searched = 0;
      byInteger = key.ReadDirectInteger(step.SlotOffset, step.Width, searched, step.Descending);
      step.KeySize = key.ReadKeySize();
    }
    if (joins(result)) {
      FRunPlaces.push_back(key.ReadKeyIndex());
      FRunEntries.push_back(next);
      ++next;
      continue;
    }
    if (!FRunPlaces.empty()) {
      // The leaf changes: this entry is searched again on it.
      layNewKeys();
      continue;
    }
    if (!inside()) break;
    change();
    leaf.InsertKeyAt(values, number, key, result);
    ++next;
    if (leaf.ReadOverflowed()) break;
  }
  if (!FRunPlaces.empty()) layNewKeys();
  if (!changed) return next;
  const bool split = leaf.ReadOverflowed();
  if (split) {
    FIndexManager->WriteDeferImages(true);
    TKDBChangeGuard deferral{[this] { FIndexManager->WriteDeferImages(false); }};
    FetchAbove(FInsertLeaf.Above);
  }
  if (split) PropagateChange();
  NoteLastLeaf(FInsertLeaf, leafNumber, !split);
  return next;
}

void TKDBIndexNavigator::Update(TKDBKeyValues& ExistingValues, int32_t ExistingNumber) {
  (void)ExistingValues;
  (void)ExistingNumber;
}

void TKDBIndexNavigator::PropagateChange() {
  // A parent about to change is imaged for undo first: an insert's descent fetched it without.
  auto ToParent = [this]() -> TKDBIndexLevel& {
    PopLevel();
    TKDBIndexLevel& parent = CurrentLevel();
    FIndexManager->KeepStatementImage(*parent.ReadPage());
    return parent;
  };
  while (true) {
    TKDBIndexLevel& level = CurrentLevel();
    TKDBIndexPage* page = level.ReadPage();
    TKDBIndexKey& key = level.ReadKey();
    bool atFirst = AtFirstEntry(key);
    if (page->ReadOverflowed()) {
      bool leaf = page->IsLeaf();
      TKDBIndexPage* newPage = FIndexManager->GetNextFreePage(leaf ? IndexPageLeaf : IndexPageInternal);
      SetLevelPage(*FSplitLevel, newPage);
      if (leaf) {
        newPage->WritePriorNumber(page->ReadNumber());
        newPage->WriteNextNumber(page->ReadNextNumber());
        if (page->ReadNextNumber() != 0) {
          bool changes = false;
          TKDBIndexPage* next =
              FIndexManager->GetTreePage(page->ReadNextNumber(), TKDBIndexManager::tpSibling, false, changes);
          next->WritePriorNumber(newPage->ReadNumber());
          FIndexManager->PutPage(next);
        }
        page->WriteNextNumber(newPage->ReadNumber());
      }
      page->Split(*newPage);
      TKDBIndexKey& newFirst = FSplitLevel->ReadKey();
      newFirst.First();
      if (IsRootType(page->ReadPageType())) {
        RootSplit();
        return;
      }
      if (!atFirst) {
        TKDBIndexLevel& parent = ToParent();
        parent.ReadPage()->InsertKey(newFirst, newPage->ReadNumber(), parent.ReadKey());
      } else {
        // The page's first entry changed too: its separator is replaced along with the new one.
        key.First();
        TKDBIndexLevel& parent = ToParent();
        parent.ReadPage()->DeleteKey(parent.ReadKey());
        parent.ReadPage()->InsertKey(newFirst, newPage->ReadNumber(), parent.ReadKey());
        parent.ReadPage()->InsertKey(key, page->ReadNumber(), parent.ReadKey());
      }
      FIndexManager->PutPage(newPage);
      FSplitLevel->WritePage(nullptr);
      continue;
    }
    if (FLevel == 0 || !atFirst) return;
    key.First();
    TKDBIndexLevel& parent = ToParent();
    // The new separator mostly falls where the old one was: written over it there, else
    // removed and inserted where it belongs.
    if (parent.ReadPage()->ReplaceKey(parent.ReadKey(), key, page->ReadNumber())) continue;
    parent.ReadPage()->DeleteKey(parent.ReadKey());
    parent.ReadPage()->InsertKey(key, page->ReadNumber(), parent.ReadKey());
  }
}

void TKDBIndexNavigator::RootSplit() {
  TKDBIndexLevel& rootLevel = CurrentLevel();
  TKDBIndexPage* oldRoot = rootLevel.ReadPage();
  TKDBIndexPage* newPage = FSplitLevel->ReadPage();
  if (oldRoot->ReadPageType() == IndexPageRootLeaf) {
    oldRoot->WritePageType(IndexPageLeaf);
  } else {
    // Root entries are not counted; as an internal page the old root's are.
    oldRoot->WritePageType(IndexPageInternal);
    FIndexManager->IncInternalPages();
    FIndexManager->WriteInternalKeys(FIndexManager->ReadInternalKeys() + oldRoot->ReadRowCount() +
                                     newPage->ReadRowCount());
  }
  rootLevel.ReadKey().First();
  TKDBIndexPage* newRoot = FIndexManager->GetNextFreePage(IndexPageRoot);
  SetLevelPage(*FRootLevel, newRoot);
  FIndexManager->WriteRootNumber(newRoot->ReadNumber());
  newRoot->InsertKey(rootLevel.ReadKey(), oldRoot->ReadNumber(), FRootLevel->ReadKey());
  newRoot->InsertKey(FSplitLevel->ReadKey(), newPage->ReadNumber(), FRootLevel->ReadKey());
  FIndexManager->PutPage(newRoot);
  FRootLevel->WritePage(nullptr);
  FIndexManager->PutPage(newPage);
  FSplitLevel->WritePage(nullptr);
}

bool TKDBIndexNavigator::LeafOnlyDelete(TKDBIndexPage& Leaf, TKDBIndexKey& Key) {
  // The first entry names the leaf in its parent; one row fewer must leave the leaf as the
  // rebalance would: alone.
  return Leaf.ReadPageType() == IndexPageLeaf && !AtFirstEntry(Key) && LeafStays(Leaf, Leaf.ReadRowCount() - 1);
}

bool TKDBIndexNavigator::DeleteOnLastLeaf(TKDBKeyValues& ExistingValues, int32_t ExistingNumber) {
  bool changes = false;
  FLevel = 0;
  // The leaf's search positions the key before it reads it.
  SetLevelPage(Level(0), FIndexManager->GetTreePage(FDeleteLeaf.Page, TKDBIndexManager::tpSibling, false, changes),
               false);
  TKDBIndexPage& leaf = *Level(0).ReadPage();
  TKDBIndexKey& key = Level(0).ReadKey();
  // Only an entry found here whole, naming the row, is the one a descent would find: any other
  // answer (a missing key among them) is left to the descent.
  if (leaf.SearchKey(ExistingValues, key) != 0 || key.ReadNumber() != ExistingNumber ||
      !LeafOnlyDelete(leaf, key)) {
    ReleaseLevels();
    return false;
  }
  leaf.DeleteKey(key);
  NoteLastLeaf(FDeleteLeaf, FDeleteLeaf.Page, true);
  return true;
}

void TKDBIndexNavigator::Delete(TKDBKeyValues& ExistingValues, int32_t ExistingNumber) {
  RemoveEntry(ExistingValues, ExistingNumber, nullptr);
}

void TKDBIndexNavigator::ChangeKey(TKDBKeyValues& ExistingValues, TKDBKeyValues& NewValues, int32_t Number) {
  if (!RemoveEntry(ExistingValues, Number, &NewValues)) Insert(NewValues, Number);
}

bool TKDBIndexNavigator::InsertOnDeleteLeaf(TKDBKeyValues& NewValues, int32_t NewNumber) {
  TKDBIndexLevel& leaf = CurrentLevel();
  TKDBIndexPage& page = *leaf.ReadPage();
  TKDBIndexKey& key = leaf.ReadKey();
  const int32_t deletedKey = key.ReadKeyIndex(), deletedRow = key.ReadRowIndex();
  const int32_t result = page.SearchKeyForInsert(NewValues, key);
  const int32_t position = page.EntryPosition(key);
  // The leaf's first entry names it above (the entry may belong to the leaf before), and past
  // its last one a leaf that follows may be where it belongs.
  if (FLevel > 0 && (position == 0 || (position >= page.ReadRowCount() && page.ReadNextNumber() != 0))) {
    // The delete's separator check looks at where it left the key.
    key.MoveTo(deletedKey);
    key.MoveToRow(deletedRow);
    return false;
  }
  page.InsertKeyAt(NewValues, NewNumber, key, result);
  // The levels above are the ones an insert's descent would meet: a split goes up from here.
  if (page.ReadOverflowed()) PropagateChange();
  return true;
}

bool TKDBIndexNavigator::RemoveEntry(TKDBKeyValues& ExistingValues, int32_t ExistingNumber,
                                     TKDBKeyValues* NewValues) {
  SelectIndex();
  FInsertPath.Valid = false;
  const bool lastLeaf = LastLeafHolds(FDeleteLeaf);
  // Whatever happens below, the tree changes: the leaf is remembered again only at the end.
  FDeleteLeaf.Valid = false;
  FIndexManager->NoteTreeChange(FIndexNumber);
  // Asked only when the entry is not there: a text index lets a missing word go.
  auto textIndex = [this] {
    TKDBIndex* index = FIndexManager->ReadActiveIndex();
    return index != nullptr && index->ReadIndexType() == IndexTypeText;
  };
  TKDBChangeGuard guard{[this] { ReleaseLevels(); }};
  if (EmptyIndex()) {
    if (textIndex()) return false;
    RaiseMissingKey();
  }
  // The last deletes' leaf comes without the levels above, which a split of the insert needs.
  if (lastLeaf && NewValues == nullptr && DeleteOnLastLeaf(ExistingValues, ExistingNumber)) return false;
  int32_t result = 0;
  {
    // The way down is only read until the entry is found: the pages the delete changes are
    // imaged for undo below, not every page the descent fetches.
    FIndexManager->WriteDeferImages(true);
    TKDBChangeGuard deferral{[this] { FIndexManager->WriteDeferImages(false); }};
    bool changes = false;
    result = Descend(
        [&](TKDBIndexPage& Page, TKDBIndexKey& Key) { return Page.SearchKey(ExistingValues, Key); }, false,
        changes, true);
  }
  TKDBIndexLevel& leaf = CurrentLevel();
  if (result != 0) {
    if (textIndex()) return false;
    RaiseMissingKey();
  }
  // The entry must name the row being deleted: a key that merely compares equal (the primary
  // key has no RowIDs) may belong to another row.
  if (leaf.ReadKey().ReadNumber() != ExistingNumber) RaiseMissingKey();
  const int32_t leafNumber = leaf.ReadPage()->ReadNumber();
  const bool leafOnly = FLevel > 0 && LeafOnlyDelete(*leaf.ReadPage(), leaf.ReadKey());
  // Imaged before their first change: the leaf alone, or the whole way down when more than the
  // leaf may change (a rebalance or a separator above). Pages fetched from here on (siblings, a
  // merge's prior leaf, the child of a collapsing root) are imaged by their fetch.
  for (int32_t depth = leafOnly ? FLevel : 0; depth <= FLevel; ++depth)
    FIndexManager->KeepStatementImage(*Level(depth).ReadPage());
  leaf.ReadPage()->DeleteKey(leaf.ReadKey());
  // A root leaf that keeps entries changes alone whatever the entry's place.
  if (NewValues != nullptr && (leafOnly || (FLevel == 0 && leaf.ReadPage()->ReadRowCount() > 0)) &&
      InsertOnDeleteLeaf(*NewValues, ExistingNumber))
    return true;
  if (Rebalance()) PropagateChange();
  NoteLastLeaf(FDeleteLeaf, leafNumber, leafOnly);
  return false;
}

bool TKDBIndexNavigator::Rebalance() {
  while (true) {
    TKDBIndexLevel& level = CurrentLevel();
    TKDBIndexPage* page = level.ReadPage();
    uint8_t type = page->ReadPageType();
    if (type == IndexPageLeaf ? LeafStays(*page, page->ReadRowCount()) : !page->ReadUnderflowed()) return true;
    bool changes = false;
    if (type == IndexPageRootLeaf) {
      if (page->ReadRowCount() > 0) return true;
      FIndexManager->SetNextFreePage(page);
      FIndexManager->WriteRootNumber(0);
      return false;
    }
    if (type == IndexPageRoot) {
      if (page->ReadRowCount() == 0) {
        FIndexManager->SetNextFreePage(page);
        FIndexManager->WriteRootNumber(0);
        return false;
      }
      if (page->ReadRowCount() != 1) return true;
      // The tree shrinks: the only child becomes the root.
      level.ReadKey().First();
      TKDBIndexPage* child =
          FIndexManager->GetTreePage(level.ReadKey().ReadNumber(), TKDBIndexManager::tpChild, false, changes);
      SetLevelPage(*FRootLevel, child);
      FIndexManager->SetNextFreePage(page);
      if (child->IsLeaf()) {
        child->WritePageType(IndexPageRootLeaf);
      } else {
        child->WritePageType(IndexPageRoot);
        FIndexManager->DecInternalPages();
        FIndexManager->WriteInternalKeys(FIndexManager->ReadInternalKeys() - child->ReadRowCount());
      }
      FIndexManager->WriteRootNumber(child->ReadNumber());
      child->WriteNextNumber(0);
      child->WritePriorNumber(0);
      return false;
    }
    if (page->ReadRowCount() == 0) {
      if (page->IsLeaf()) {
        if (page->ReadPriorNumber() != 0) {
          TKDBIndexPage* prior = FIndexManager->GetTreePage(page->ReadPriorNumber(),
                                                            TKDBIndexManager::tpSibling, false, changes);
          prior->WriteNextNumber(page->ReadNextNumber());
          FIndexManager->PutPage(prior);
        }
        if (page->ReadNextNumber() != 0) {
          TKDBIndexPage* next =
              FIndexManager->GetTreePage(page->ReadNextNumber(), TKDBIndexManager::tpSibling, false, changes);
          next->WritePriorNumber(page->ReadPriorNumber());
          FIndexManager->PutPage(next);
        }
      }
      FIndexManager->SetNextFreePage(page);
      PopLevel();
      TKDBIndexLevel& parent = CurrentLevel();
      parent.ReadPage()->DeleteKey(parent.ReadKey());
      continue;
    }
    // An underflowed internal page stays; a leaf here has a prior leaf (LeafStays).
    if (!page->IsLeaf()) return true;
    TKDBIndexPage* prior =
        FIndexManager->GetTreePage(page->ReadPriorNumber(), TKDBIndexManager::tpSibling, false, changes);
    SetLevelPage(*FMergeLevel, prior);
    TKDBIndexKey& first = level.ReadKey();
    TKDBIndexKey& priorLast = FMergeLevel->ReadKey();
    // Where the delete left the key: the separator update that follows a refused merge
    // depends on it.
    int32_t deletedKey = first.ReadKeyIndex(), deletedRow = first.ReadRowIndex();
    first.First();
    priorLast.Last();
    int32_t adjust = 0;
    if (!page->ReadUniqueKeys() && first.Compare(priorLast, 0, false) == 0) adjust = 1;
    // A joined key's rows must still fit its Word count.
    bool fits = page->CanMerge(*prior) &&
                (adjust == 0 || priorLast.ReadRowCount() + first.ReadRowCount() <= MaxIndexPageCount);
    if (!fits) {
      first.MoveTo(deletedKey);
      first.MoveToRow(deletedRow);
      FIndexManager->PutPage(prior);
      FMergeLevel->WritePage(nullptr);
      return true;
    }
    if (adjust == 1) priorLast.IncRowCount(first.ReadRowCount());
    page->Merge(*prior, adjust);
    prior->WriteNextNumber(page->ReadNextNumber());
    if (page->ReadNextNumber() != 0) {
      TKDBIndexPage* next =
          FIndexManager->GetTreePage(page->ReadNextNumber(), TKDBIndexManager::tpSibling, false, changes);
      next->WritePriorNumber(prior->ReadNumber());
      FIndexManager->PutPage(next);
    }
    FIndexManager->SetNextFreePage(page);
    PopLevel();
    TKDBIndexLevel& parent = CurrentLevel();
    parent.ReadPage()->DeleteKey(parent.ReadKey());
    FIndexManager->PutPage(prior);
    FMergeLevel->WritePage(nullptr);
  }
}

bool TKDBIndexNavigator::Verify(TKDBKeyValues& ExistingValues, int32_t ExistingNumber) {
  SelectIndex();
  if (EmptyIndex()) return false;
  TKDBChangeGuard guard{[this] { ReleaseLevels(); }};
  bool changes = false;
  int32_t result =
      Descend([&](TKDBIndexPage& Page, TKDBIndexKey& Key) { return Page.SearchKey(ExistingValues, Key); },
              false, changes);
  return result == 0 && CurrentLevel().ReadKey().ReadNumber() == ExistingNumber;
}

}  // namespace kdb
