// The index navigator's reading side: descents, the private leaf copy, moves across leaves,
// searches, positioning by key and sequence number, bookmarks' BoF and EoF, and the entry
// position estimates of the query planner. Changes to the tree live in their own unit.
#include "engine/storage/kdbstorage_indexnav.h"

#include <algorithm>
#include <typeinfo>

#include "engine/base/kdbenv.h"
#include "engine/base/kdberror.h"
#include "engine/base/kdbstring.h"
#include "engine/catalog/kdbconfig_index.h"

namespace kdb {

namespace {

int32_t NavSign(int32_t Value) {
  return Value < 0 ? -1 : (Value > 0 ? 1 : 0);
}

// Changes found on disk may repeat while another process keeps writing; a positioning by
// sequence number gives up after this many attempts and reports the change.
constexpr int32_t MaximumSequenceAttempts = 16;

}  // namespace

// ---- Levels ---------------------------------------------------------------------------------------

TKDBIndexLevel::TKDBIndexLevel(int32_t CharacterSetToUse, TKDBIndex* OwnerIndex)
    : FKey(std::make_unique<TKDBIndexKey>(CharacterSetToUse, OwnerIndex)) {}

void TKDBIndexLevel::WritePage(TKDBIndexPage* Page, bool ToFirst) {
  FPage = Page;
  FKey->WriteIndexPage(Page);
  if (Page != nullptr && ToFirst) FKey->First();
}

// Hands back every page of the operation, also when it ends by an exception. Holds the lambda
// itself: no std::function to build and call through on every operation.
template <typename TRelease>
struct TKDBLevelsGuard {
  TRelease Release;
  ~TKDBLevelsGuard() { Release(); }
};
// Spelled out for compilers without deduction for aggregates.
template <typename TRelease>
TKDBLevelsGuard(TRelease) -> TKDBLevelsGuard<TRelease>;

// ---- Set-up ----------------------------------------------------------------------------------------

TKDBIndexNavigator::TKDBIndexNavigator(TKDBIndexManager* IndexManager, int32_t Number)
    : FIndexManager(IndexManager), FIndexNumber(Number) {
  WriteIndexNumber(Number);
}

TKDBIndexNavigator::~TKDBIndexNavigator() {
  ReleaseLevels();
}

void TKDBIndexNavigator::WriteIndexNumber(int32_t Value) {
  ReleaseLevels();
  FIndexNumber = Value;
  FInsertPath.Valid = false;
  FInsertLeaf = TInsertLeaf{};
  FDeleteLeaf = TDeleteLeaf{};
  FKeptRoot = TKeptRoot{};
  SelectIndex();
  TKDBIndex* index = FIndexManager->ReadActiveIndex();
  int32_t characterSet = FIndexManager->ReadCharacterSet();
  FLevels.clear();
  FLevels.push_back(std::make_unique<TKDBIndexLevel>(characterSet, index));
  FPage = FIndexManager->CreateNewPage();
  FKey = std::make_unique<TKDBIndexKey>(characterSet, index);
  FKey->WriteIndexPage(FPage.get());
  FKey->First();
  FReadAheadKey = std::make_unique<TKDBIndexKey>(characterSet, index);
  FReadAheadKey->WriteIndexPage(FPage.get());
  FNavigateLevel = std::make_unique<TKDBIndexLevel>(characterSet, index);
  FRootLevel = std::make_unique<TKDBIndexLevel>(characterSet, index);
  FSplitLevel = std::make_unique<TKDBIndexLevel>(characterSet, index);
  FMergeLevel = std::make_unique<TKDBIndexLevel>(characterSet, index);
}

void TKDBIndexNavigator::SelectIndex() {
  FIndexManager->WriteIndexNumber(FIndexNumber);
}

void TKDBIndexNavigator::WritePage(TKDBIndexPage* Value) {
  if (Value == nullptr) {
    FLeafCopied = false;
    FPage->Initialize();
  } else {
    CopyLeaf(*Value);
  }
  FKey->First();
}

void TKDBIndexNavigator::CopyLeaf(TKDBIndexPage& Leaf) {
  FPage->Assign(Leaf);
  FLeafCopied = true;
  FLeafGeneration = FIndexManager->ReadCacheGeneration();
  FLeafTreeChanges = FIndexManager->ReadTreeChanges(FIndexNumber);
}

bool TKDBIndexNavigator::LeafCurrent() const {
  return FLeafCopied && FLeafGeneration == FIndexManager->ReadCacheGeneration() &&
         FLeafTreeChanges == FIndexManager->ReadTreeChanges(FIndexNumber);
}

bool TKDBIndexNavigator::EmptyIndex() {
  return FIndexManager->ReadRootNumber() == 0;
}

// ---- Levels of a descent ----------------------------------------------------------------------------

void TKDBIndexNavigator::PushNewLevel() {
  if (FLevel + 1 >= MaximumIndexLevels)
    FIndexManager->RaiseIndexCorrupt(u"The index tree is deeper than any valid tree (a page cycle)");
  ++FLevel;
  if (static_cast<size_t>(FLevel) >= FLevels.size())
    FLevels.push_back(std::make_unique<TKDBIndexLevel>(FIndexManager->ReadCharacterSet(),
                                                       FIndexManager->ReadActiveIndex()));
}

void TKDBIndexNavigator::SetLevelPage(TKDBIndexLevel& Level, TKDBIndexPage* Page, bool ToFirst) {
  TKDBIndexPage* old = Level.ReadPage();
  Level.WritePage(Page, ToFirst);
  if (old != nullptr) FIndexManager->PutPage(old);
  if (&Level == &CurrentLevel())
    FDeepest = std::max(FDeepest, FLevel);
  else
    FAsideHeld = true;
}

void TKDBIndexNavigator::ReleaseLevels() {
  for (int32_t depth = 0; depth <= FDeepest && static_cast<size_t>(depth) < FLevels.size(); ++depth) {
    TKDBIndexLevel& level = Level(depth);
    if (level.ReadPage() != nullptr) FIndexManager->PutPage(level.ReadPage());
    level.WritePage(nullptr);
  }
  if (FAsideHeld) {
    auto release = [this](TKDBIndexLevel* Level) {
      if (Level == nullptr || Level->ReadPage() == nullptr) return;
      FIndexManager->PutPage(Level->ReadPage());
      Level->WritePage(nullptr);
    };
    release(FNavigateLevel.get());
    release(FRootLevel.get());
    release(FSplitLevel.get());
    release(FMergeLevel.get());
    FAsideHeld = false;
  }
  FLevel = 0;
  FDeepest = -1;
}

int32_t TKDBIndexNavigator::Descend(TLevelSearch Search, bool WithChanges, bool& FoundChanges,
                                    bool SearchPositions, bool KeptRoot) {
  return DescendWith<false>(Search, WithChanges, FoundChanges, SearchPositions, KeptRoot, nullptr);
}

template <bool WithInteger>
int32_t TKDBIndexNavigator::DescendWith(TLevelSearch Search, bool WithChanges, bool& FoundChanges,
                                        bool SearchPositions, bool KeptRoot, TIntegerDescent* Integer) {
  FLevel = 0;
  // The index every page must belong to, learnt by the first fetch for the levels below (or
  // handed in by the integer descent's caller).
  TKDBIndex* active = WithInteger && Integer != nullptr ? Integer->Active : nullptr;
  // The root's level: the kept copy's, Level 0 left without a page, or the fetched root's.
  TKDBIndexLevel* top = nullptr;
  if (KeptRoot && KeptRootHolds()) {
    top = FKeptRoot.Level.get();
  } else {
    TKDBIndexPage* page = FIndexManager->GetTreePage(
        FIndexManager->ReadRootNumber(), TKDBIndexManager::tpRoot, WithChanges, FoundChanges, active);
    if (page == nullptr) return 0;
    SetLevelPage(Level(0), page, !SearchPositions);
    if (KeptRoot) OfferRoot(*page);
    top = &Level(0);
  }
  // Every level searches for the same values: the levels below the root take the root search's
  // preparation of them, for this descent alone.
  TKDBIndexKey& rootKey = top->ReadKey();
  rootKey.ForgetPrepared();
  // One integer is read from the values straight; else the root's key prepares the values as
  // the root's search would, before that search: the internal pages then take the integer from
  // it, and the leaf's key adopts it as ever.
  const TKDBIndexPage::TKDBIntegerStep* direct = nullptr;
  if (WithInteger && Integer != nullptr) {
    TKDBIndexPage::TKDBIntegerStep& step = Integer->Step;
    Integer->Straight = rootKey.ReadSearchInteger(*Integer->Values, step.SlotOffset, step.Width, step.Number,
                                                  step.Descending);
    if (Integer->Straight ||
        (!top->ReadPage()->IsLeaf() &&
         rootKey.PrepareCompare(*Integer->Values, 0, Integer->CaseInsensitive) &&
         rootKey.ReadDirectInteger(step.SlotOffset, step.Width, step.Number, step.Descending))) {
      step.KeySize = rootKey.ReadKeySize();
      direct = &step;
    }
  }
  TKDBIndexLevel* level = top;
  while (true) {
    int32_t child = 0;
    if (WithInteger && direct != nullptr && level->ReadPage()->IsLeaf() && Integer->Straight) {
      // The leaf's key is not prepared by this search: a preparation it kept from another search
      // must not answer for these values.
      level->ReadKey().ForgetPrepared();
      return level->ReadPage()->IntegerSearch(*direct, *Integer->Values, level->ReadKey());
    }
    // A page whose bytes do not serve the integer is searched by its key, which reports them.
    if (!WithInteger || direct == nullptr || level->ReadPage()->IsLeaf() ||
        (child = level->ReadPage()->IntegerChild(*direct)) == 0) {
      int32_t result = 0;
      if (level == top) {
        result = Search(*level->ReadPage(), rootKey);
      } else {
        struct TSourceGuard {
          TKDBIndexKey& Key;
          ~TSourceGuard() { Key.WritePreparedSource(nullptr); }
        } source{level->ReadKey()};
        source.Key.WritePreparedSource(&rootKey);
        result = Search(*level->ReadPage(), level->ReadKey());
      }
      if (level->ReadPage()->IsLeaf()) return result;
      child = level->ReadKey().ReadNumber();
    }
    PushLevel();
    TKDBIndexPage* page =
        FIndexManager->GetTreePage(child, TKDBIndexManager::tpChild, WithChanges, FoundChanges, active);
    if (page == nullptr) return 0;
    level = &CurrentLevel();
    SetLevelPage(*level, page, !SearchPositions);
  }
}

bool TKDBIndexNavigator::KeptRootHolds() const {
  return FKeptRoot.Copied && FKeptRoot.Page == FIndexManager->ReadRootNumber() &&
         FKeptRoot.Generation == FIndexManager->ReadCacheGeneration() &&
         FKeptRoot.TreeChanges == FIndexManager->ReadTreeChanges(FIndexNumber);
}

void TKDBIndexNavigator::OfferRoot(TKDBIndexPage& Root) {
  const uint64_t generation = FIndexManager->ReadCacheGeneration();
  const uint32_t changes = FIndexManager->ReadTreeChanges(FIndexNumber);
  const bool again = FKeptRoot.Seen && FKeptRoot.Page == Root.ReadNumber() &&
                     FKeptRoot.Generation == generation && FKeptRoot.TreeChanges == changes;
  FKeptRoot.Seen = !Root.IsLeaf();
  FKeptRoot.Copied = false;
  FKeptRoot.Page = Root.ReadNumber();
  FKeptRoot.Generation = generation;
  FKeptRoot.TreeChanges = changes;
  if (!again || Root.IsLeaf()) return;
  if (FKeptRoot.Copy == nullptr) {
    FKeptRoot.Copy = FIndexManager->CreateNewPage();
    FKeptRoot.Level =
        std::make_unique<TKDBIndexLevel>(FIndexManager->ReadCharacterSet(), FIndexManager->ReadActiveIndex());
  }
  FKeptRoot.Copy->Assign(Root);
  // The page search positions the key before it reads it.
  FKeptRoot.Level->WritePage(FKeptRoot.Copy.get(), false);
  FKeptRoot.Copied = true;
}

void TKDBIndexNavigator::TakePosition() {
  TKDBIndexLevel& level = CurrentLevel();
  // MoveToKey sets every field of the position: the key is not moved to First on the way.
  CopyLeaf(*level.ReadPage());
  FKey->MoveToKey(level.ReadKey());
}

TKDBIndexPage* TKDBIndexNavigator::FetchNeighbour(TKDBIndexPage& From, TKDBIndexKey& FromKey, bool Forward,
                                                  bool& FoundChanges) {
  int32_t number = Forward ? From.ReadNextNumber() : From.ReadPriorNumber();
  TKDBIndexPage* page = FIndexManager->GetTreePage(number, TKDBIndexManager::tpSibling, true, FoundChanges);
  if (page == nullptr) return nullptr;
  SetLevelPage(*FNavigateLevel, page);
  TKDBIndexKey& key = FNavigateLevel->ReadKey();
  if (!Forward) key.Last();
  // The neighbour must link back and continue the order from the entry we leave.
  bool linked = (Forward ? page->ReadPriorNumber() : page->ReadNextNumber()) == From.ReadNumber();
  bool ordered = true;
  if (From.ReadKeyCount() > 0) {
    TKDBIndexKey& lower = Forward ? FromKey : key;
    TKDBIndexKey& upper = Forward ? key : FromKey;
    int32_t order = NavSign(upper.Compare(lower, 0, false));
    ordered = order > 0 || (order == 0 && !page->ReadUniqueKeys() && upper.ReadRowID() > lower.ReadRowID());
  }
  if (!linked || !ordered)
    FIndexManager->RaiseIndexCorrupt(
        FormatText(Forward ? u"Invalid next %s %s pointer (%s)" : u"Invalid prior %s %s pointer (%s)",
                   {u"index page", IntToKStr(From.ReadNumber()), IntToKStr(number)}));
  return page;
}

bool TKDBIndexNavigator::OutsideRange(TKDBValues& Key, int32_t Direction) {
  return (GetRangeInEffect() && CompareRange(Key) == Direction) ||
         (GetRestrictedKey() && CompareRestrictedKey(Key) == Direction);
}

// ---- Navigator operations -------------------------------------------------------------------------

int32_t TKDBIndexNavigator::ReadRowCount() {
  SelectIndex();
  return FIndexManager->ReadExternalKeys();
}

void TKDBIndexNavigator::ClearPosition() {
  SelectIndex();
  WritePage(nullptr);
}

bool TKDBIndexNavigator::IsRowValid(int32_t RowNumber, int32_t Direction, bool& PastRange) {
  (void)RowNumber;
  PastRange = false;
  int32_t comparison = 0;
  if (GetRangeInEffect()) comparison = CompareRange(*FKey);
  if (comparison == 0 && GetRestrictedKey()) comparison = CompareRestrictedKey(*FKey);
  if (comparison == 0) return true;
  if (Direction <= NavigateBackward) PastRange = comparison == (Direction == NavigateBackward ? -1 : 1);
  return false;
}

int32_t TKDBIndexNavigator::ReadRowNumber() {
  if (FPage->ReadKeyCount() == 0) return 0;
  const int32_t number = FKey->ReadNumber();
  CheckRowNumber(*FPage, number);
  return number;
}

int32_t TKDBIndexNavigator::ReadRowNumberWithin(int32_t LastRow) {
  if (FPage->ReadKeyCount() == 0) return 0;
  const int32_t number = FKey->ReadNumber();
  if (number < 1 || number > LastRow) CheckRowNumber(*FPage, number);
  return number;
}

int32_t TKDBIndexNavigator::ReadRowFileEnd() const {
  return FIndexManager->ReadIndexTable()->ReadRowLastNumber();
}

void TKDBIndexNavigator::CheckRowNumber(TKDBIndexPage& Page, int32_t Number) {
  if (Number < 1 || Number > ReadRowFileEnd())
    FIndexManager->RaiseIndexCorrupt(
        FormatText(u"Invalid %s %s key row pointer (%s)",
                   {u"index page", IntToKStr(Page.ReadNumber()), IntToKStr(Number)}));
}

int32_t TKDBIndexNavigator::GetReadAhead(int32_t StartingRowNumber, int32_t Direction, int32_t MaxReadAhead) {
  (void)StartingRowNumber;
  if (FPage->ReadKeyCount() == 0 || Direction == 0) return 1;
  FReadAheadKey->MoveToKey(*FKey);
  return FPage->GetReadAhead(*FReadAheadKey, Direction, MaxReadAhead);
}

bool TKDBIndexNavigator::ClearWhenEmpty() {
  if (!EmptyIndex()) return false;
  ClearPosition();
  SetBoF(true);
  SetEoF(true);
  return true;
}

void TKDBIndexNavigator::SetEnd(bool Forward, bool Value) {
  if (Forward)
    SetEoF(Value);
  else
    SetBoF(Value);
}

bool TKDBIndexNavigator::GoToEnd(bool ToFirst, bool& FoundChanges) {
  FoundChanges = false;
  SelectIndex();
  if (ClearWhenEmpty()) return false;
  {
    TKDBLevelsGuard guard{[this] { ReleaseLevels(); }};
    TKDBValues* bound = nullptr;
    if (GetRangeInEffect()) bound = ToFirst ? GetRangeStartValues() : GetRangeEndValues();
    int32_t result = Descend(
        [bound, ToFirst](TKDBIndexPage& Page, TKDBIndexKey& Key) {
          if (bound != nullptr)
            return ToFirst ? Page.SearchRangeStartKey(*bound, Key) : Page.SearchRangeEndKey(*bound, Key);
          if (ToFirst)
            Key.First();
          else
            Key.Last();
          return 0;
        },
        true, FoundChanges);
    if (FoundChanges) return false;
    if (ToFirst && bound != nullptr && result == -1) StepAndCompare(*bound, 0, false, FoundChanges);
    if (FoundChanges) return false;
    TakePosition();
  }
  SetBoF(ToFirst);
  SetEoF(!ToFirst);
  ValidatePosition(ToFirst ? NavigateForward : NavigateBackward, FoundChanges);
  return !FoundChanges && !(ToFirst ? ReadEoF() : ReadBoF());
}

bool TKDBIndexNavigator::First(bool& FoundChanges) {
  return GoToEnd(true, FoundChanges);
}

bool TKDBIndexNavigator::Last(bool& FoundChanges) {
  return GoToEnd(false, FoundChanges);
}

bool TKDBIndexNavigator::Move(bool Forward, bool& FoundChanges, int32_t* RowNumber) {
  FoundChanges = false;
  SelectIndex();
  if (ClearWhenEmpty()) return false;
  int32_t beyond = Forward ? 1 : -1;
  int32_t ahead = Forward ? NavigateForward : NavigateBackward;
  int32_t back = Forward ? NavigateBackward : NavigateForward;
  SetEnd(!Forward, false);
  if (FPage->ReadKeyCount() > 0 && (Forward ? FKey->Next() : FKey->Prior())) {
    if (OutsideRange(*FKey, beyond)) {
      if (Forward)
        FKey->Prior();
      else
        FKey->Next();
      SetEnd(Forward, true);
      ValidatePosition(back, FoundChanges);
      return false;
    }
    SetEnd(Forward, false);
  } else {
    if ((Forward ? FPage->ReadNextNumber() : FPage->ReadPriorNumber()) == 0) {
      SetEnd(Forward, true);
      return false;
    }
    TKDBLevelsGuard guard{[this] { ReleaseLevels(); }};
    TKDBIndexPage* leaf = FetchNeighbour(*FPage, *FKey, Forward, FoundChanges);
    if (leaf == nullptr) return false;
    if (OutsideRange(FNavigateLevel->ReadKey(), beyond)) {
      SetEnd(Forward, true);
      ReleaseLevels();
      ValidatePosition(back, FoundChanges);
      return false;
    }
    WritePage(leaf);
    if (!Forward) FKey->Last();
    SetEnd(Forward, false);
  }
  ValidateStep(ahead, FoundChanges, RowNumber);
  return !FoundChanges && !(Forward ? ReadEoF() : ReadBoF());
}

void TKDBIndexNavigator::ValidateStep(int32_t Direction, bool& FoundChanges, int32_t* RowNumber) {
  const int32_t settled = SettleAtOnce();
  if (settled != NoSettledRow) {
    if (RowNumber != nullptr) *RowNumber = settled;
    return;
  }
  ValidatePosition(Direction, FoundChanges);
  if (RowNumber == nullptr || FoundChanges) return;
  // The walk read the row of the entry it settled on, checked, and nothing has moved since.
  const int32_t walked = ReadSettledRow();
  *RowNumber = walked != NoSettledRow ? walked : ReadRowNumber();
}

int32_t TKDBIndexNavigator::SettleAtOnce() {
  // This very class has no range and no restricted key and accepts every row: with entries
  // counted, the validation's walk stops at once on the entry, having checked its row number.
  // The move selected the index.
  if (typeid(*this) != typeid(TKDBIndexNavigator) || FIndexManager->ReadExternalKeys() <= 0)
    return NoSettledRow;
  return TKDBIndexNavigator::ReadRowNumber();
}

bool TKDBIndexNavigator::StepOnLevel(bool& FoundChanges) {
  TKDBIndexLevel& level = CurrentLevel();
  if (level.ReadKey().Next()) return true;
  if (level.ReadPage()->ReadNextNumber() == 0) return false;
  TKDBIndexPage* next = FetchNeighbour(*level.ReadPage(), level.ReadKey(), true, FoundChanges);
  if (next == nullptr) return false;
  // The neighbour takes the level's place; the page left is handed back.
  TKDBIndexPage* old = level.ReadPage();
  FNavigateLevel->WritePage(nullptr);
  level.WritePage(next);
  FIndexManager->PutPage(old);
  return true;
}

int32_t TKDBIndexNavigator::StepAndCompare(TKDBValues& Values, int32_t PartialLength, bool CaseInsensitive,
                                           bool& FoundChanges) {
  StepOnLevel(FoundChanges);
  if (FoundChanges) return 0;
  return NavSign(CurrentLevel().ReadKey().Compare(Values, PartialLength, CaseInsensitive));
}

int32_t TKDBIndexNavigator::SkipPastKey(bool& FoundChanges) {
  TKDBIndexLevel& level = CurrentLevel();
  TKDBIndexKey& key = level.ReadKey();
  TKDBIndexPage& page = *level.ReadPage();
  int32_t count = key.ReadRowCount() - key.ReadRowIndex() - 1;
  if (key.ReadKeyIndex() < page.ReadKeyCount() - 1) return count + 1;
  if (page.ReadNextNumber() == 0) return count;
  if (FetchNeighbour(page, key, true, FoundChanges) == nullptr) return count;
  return count + 1;
}

bool TKDBIndexNavigator::ExactSearch(TKDBValues& SearchValues, int32_t PartialLength, TKDBIndex** Active) {
  TKDBIndex* index = FIndexManager->ReadActiveIndex();
  if (Active != nullptr) *Active = index;
  return index != nullptr && index->ReadUniqueKeys() && SearchValues.ReadCount() >= FKey->ReadCount() &&
         PartialLength == 0;
}

bool TKDBIndexNavigator::SequentialSearch(TKDBValues& SearchValues, int32_t PartialLength) {
  if (PartialLength == 0) return false;
  int32_t position = SearchValues.ReadCount() - 1;
  int32_t collation = position >= 0 && position < FKey->ReadCount() ? FKey->GetColumnCollation(position) : 0;
  ClearCollationFlags(collation);
  return collation != 0;
}

int32_t TKDBIndexNavigator::PositionOutsideRange(TKDBValues& Values, bool& FoundChanges) {
  int32_t range = GetRangeInEffect() ? NavSign(CompareRange(Values)) : 0;
  if (range == -1) First(FoundChanges);
  if (range == 1) Last(FoundChanges);
  return range;
}

int32_t TKDBIndexNavigator::SettleAndCompare(TKDBValues& Values, int32_t PartialLength, bool CaseInsensitive,
                                             bool& FoundChanges, int32_t Known) {
  SetBoF(false);
  SetEoF(false);
  const int32_t page = FPage->ReadNumber();
  const int32_t keyIndex = FKey->ReadKeyIndex();
  const int32_t rowIndex = FKey->ReadRowIndex();
  ValidatePosition(0, FoundChanges);
  if (FoundChanges) return 0;
  if (FPage->ReadKeyCount() == 0) return 1;
  // The leaf search compared this very entry already; a validation that moved elsewhere did not.
  if (Known != NoComparison && page == FPage->ReadNumber() && keyIndex == FKey->ReadKeyIndex() &&
      rowIndex == FKey->ReadRowIndex())
    return Known;
  return NavSign(FKey->Compare(Values, PartialLength, CaseInsensitive));
}

int32_t TKDBIndexNavigator::Search(TKDBValues& SearchValues, int32_t PartialLength, bool CaseInsensitive,
                                   bool& FoundChanges) {
  FoundChanges = false;
  SelectIndex();
  if (ClearWhenEmpty()) return 1;
  if (int32_t range = PositionOutsideRange(SearchValues, FoundChanges)) return range;
  int32_t known = NoComparison;
  {
    TKDBLevelsGuard guard{[this] { ReleaseLevels(); }};
    const int32_t result = DescendToSearch(SearchValues, PartialLength, CaseInsensitive, FoundChanges);
    if (FoundChanges) return 0;
    // The leaf search (or the step past the leaf's end) compared the entry the position takes.
    known = result;
    TakePosition();
  }
  return SettleAndCompare(SearchValues, PartialLength, CaseInsensitive, FoundChanges, known);
}

int32_t TKDBIndexNavigator::DescendToSearch(TKDBValues& SearchValues, int32_t PartialLength,
                                            bool CaseInsensitive, bool& FoundChanges,
                                            TIntegerDescent* Integer) {
  // The descent's fetches take the active index as read here: nothing between changes the list.
  TIntegerDescent own;
  TIntegerDescent& integer = Integer != nullptr ? *Integer : own;
  integer.Values = &SearchValues;
  integer.CaseInsensitive = CaseInsensitive;
  // One reference captured: the search function holds it in place, with no allocation per seek.
  struct TSearch {
    TKDBValues& Values;
    int32_t PartialLength;
    bool CaseInsensitive;
    bool Exact;
    bool Sequential;
  } search{SearchValues, PartialLength, CaseInsensitive,
           ExactSearch(SearchValues, PartialLength, &integer.Active), SequentialSearch(SearchValues, PartialLength)};
  // Internal pages search with no partial length: one integer is taken from their bytes.
  integer.Step.Exact = search.Exact;
  // Each page search positions the level's key before it reads it (a tree page is never empty):
  // the keys are bound to the pages unpositioned.
  int32_t result = DescendWith<true>(
      [&search](TKDBIndexPage& Page, TKDBIndexKey& Key) {
        if (search.Exact) return Page.Search(search.Values, search.CaseInsensitive, Key);
        if (Page.IsLeaf())
          return Page.SearchPartial(search.Values, search.PartialLength, search.CaseInsensitive, Key,
                                    search.Sequential);
        return Page.SearchPartial(search.Values, 0, search.CaseInsensitive, Key, false);
      },
      true, FoundChanges, true, true, &integer);
  if (FoundChanges) return 0;
  if (result == -1) result = StepAndCompare(SearchValues, PartialLength, CaseInsensitive, FoundChanges);
  return FoundChanges ? 0 : result;
}

void TKDBIndexNavigator::ListEqualKeys(TKDBValues& SearchValues, int32_t PartialLength, bool CaseInsensitive,
                                       TEqualKeyVisit Visit, int32_t& KeysCompared, bool& FoundChanges) {
  FoundChanges = false;
  KeysCompared = 0;
  SelectIndex();
  if (EmptyIndex()) return;
  TKDBLevelsGuard guard{[this] { ReleaseLevels(); }};
  TIntegerDescent integer;
  const int32_t result =
      DescendToSearch(SearchValues, PartialLength, CaseInsensitive, FoundChanges, &integer);
  // An index without entries, as its statistics count them, gives a search no position.
  if (FoundChanges || ReadRowCount() <= 0) return;
  // The leaf search compared the first key; every later one is compared here as the descent
  // searched: by its stored integer where the values were read as one straight, else in the
  // form the leaf search prepared on the level's key where it did (kept across leaves: one
  // index, one layout). Each key's first row number is checked where a step onto the key would
  // check it.
  TKDBIndexKey& key = CurrentLevel().ReadKey();
  const TKDBIndexPage::TKDBIntegerStep* straight = integer.Straight ? &integer.Step : nullptr;
  const bool prepared = key.ReadComparePrepared();
  // A straight descent prepared no key: what the key holds then is another search's.
  auto order = [&] {
    if (straight != nullptr) return CurrentLevel().ReadPage()->IntegerKeyOrder(*straight, SearchValues, key);
    return prepared ? key.ComparePrepared(key.ReadKeyIndex())
                    : key.Compare(SearchValues, PartialLength, CaseInsensitive);
  };
  // The row file's extent, read once per leaf: only a leaf's fetch looks for changes, and one it
  // finds ends the walk.
  int32_t lastRow = FIndexManager->ReadIndexTable()->ReadRowLastNumber();
  for (bool first = true;; first = false) {
    if (const int32_t number = key.ReadNumber(); number < 1 || number > lastRow)
      CheckRowNumber(*CurrentLevel().ReadPage(), number);
    if (first && result != 0) return;
    ++KeysCompared;
    if (!first && order() != 0) return;
    Visit(key);
    // The next key of the leaf straight away, wherever the visit left the key's row; the last
    // one's step crosses to the next leaf from its last row.
    TKDBIndexPage& leaf = *CurrentLevel().ReadPage();
    if (key.ReadKeyIndex() + 1 < leaf.ReadKeyCount()) {
      key.MoveTo(key.ReadKeyIndex() + 1);
      continue;
    }
    key.LastRow();
    if (!StepOnLevel(FoundChanges)) return;
    lastRow = FIndexManager->ReadIndexTable()->ReadRowLastNumber();
  }
}

int32_t TKDBIndexNavigator::GotoKey(TKDBKeyValues& NewKeyValues, bool& FoundChanges) {
  FoundChanges = false;
  SelectIndex();
  if (ClearWhenEmpty()) return 1;
  if (int32_t range = PositionOutsideRange(NewKeyValues, FoundChanges)) return range;
  {
    TKDBLevelsGuard guard{[this] { ReleaseLevels(); }};
    int32_t result =
        Descend([&](TKDBIndexPage& Page, TKDBIndexKey& Key) { return Page.SearchKey(NewKeyValues, Key); },
                true, FoundChanges);
    if (FoundChanges) return 0;
    // A key past the leaf's last entry continues on the next leaf, as every search does: the
    // position is the first entry at or above the key wherever the leaf boundary falls.
    if (result == -1) StepAndCompare(NewKeyValues, 0, false, FoundChanges);
    if (FoundChanges) return 0;
    TakePosition();
  }
  return SettleAndCompare(NewKeyValues, 0, false, FoundChanges);
}

bool TKDBIndexNavigator::GotoKeyInLeaf(TKDBKeyValues& NewKeyValues, bool Forward, bool& FoundChanges) {
  FoundChanges = false;
  SelectIndex();
  if (FPage->ReadKeyCount() == 0 || (ReadBoF() && ReadEoF())) return false;
  // Searched with the spare key so that a miss leaves the position where it was. A key beyond
  // the leaf's end the step heads for lies on another leaf: one comparison spares the rest
  // then. Only the exact entry counts.
  if (Forward) {
    FReadAheadKey->Last();
    if (FReadAheadKey->Compare(NewKeyValues, 0, false) < 0) return false;
  } else {
    FReadAheadKey->First();
    if (FReadAheadKey->Compare(NewKeyValues, 0, false) > 0) return false;
  }
  if (GetRangeInEffect() && CompareRange(NewKeyValues) != 0) return false;
  if (FPage->SearchKey(NewKeyValues, *FReadAheadKey) != 0) return false;
  FKey->MoveToKey(*FReadAheadKey);
  SettleAndCompare(NewKeyValues, 0, false, FoundChanges);
  return true;
}

bool TKDBIndexNavigator::StandsOnEntry(TKDBKeyValues& KeyValues, int32_t RowNumber) {
  SelectIndex();
  if (!LeafCurrent() || FPage->ReadKeyCount() == 0 || (ReadBoF() && ReadEoF()) || EmptyIndex()) return false;
  if (FKey->ReadNumber() != RowNumber || FKey->Compare(KeyValues, 0, false) != 0) return false;
  // A unique index holds one entry per key values. Otherwise the entry is the exact one only by
  // its RowID: without one, GotoKey reaches the first of the equal keys, wherever that lies.
  if (FPage->ReadUniqueKeys()) return true;
  return KeyValues.ReadRowID() != 0 && FKey->ReadRowID() == KeyValues.ReadRowID();
}

bool TKDBIndexNavigator::SearchEntry(TKDBIndexPage& Page, TKDBIndexKey& Probe, TKDBKeyValues& Values,
                                     int32_t RowNumber) {
  return Page.ReadKeyCount() > 0 && Page.SearchKey(Values, Probe) == 0 && Probe.ReadNumber() == RowNumber;
}

bool TKDBIndexNavigator::GotoEntry(TKDBKeyValues& NewKeyValues, int32_t RowNumber, bool Nearby, bool Forward,
                                   bool& FoundChanges) {
  FoundChanges = false;
  SelectIndex();
  if (EmptyIndex()) return false;
  if (Nearby && FPage->ReadKeyCount() > 0 && !(ReadBoF() && ReadEoF())) {
    // The spare key searches, so that the position stays for the neighbour's order check. An
    // entry past the leaf's end the step heads for is not searched for on it.
    if (Forward)
      FReadAheadKey->Last();
    else
      FReadAheadKey->First();
    const int32_t order = FReadAheadKey->Compare(NewKeyValues, 0, false);
    if ((Forward ? order >= 0 : order <= 0) && SearchEntry(*FPage, *FReadAheadKey, NewKeyValues, RowNumber)) {
      FKey->MoveToKey(*FReadAheadKey);
      return true;
    }
    // At or past that end (equal values go on by RowID) it may lie on the leaf the chain leads
    // to: no descent for it then.
    if ((Forward ? order <= 0 : order >= 0) &&
        (Forward ? FPage->ReadNextNumber() : FPage->ReadPriorNumber()) != 0) {
      TKDBLevelsGuard guard{[this] { ReleaseLevels(); }};
      TKDBIndexPage* leaf = FetchNeighbour(*FPage, *FKey, Forward, FoundChanges);
      if (leaf == nullptr) return false;
      TKDBIndexKey& probe = FNavigateLevel->ReadKey();
      if (SearchEntry(*leaf, probe, NewKeyValues, RowNumber)) {
        CopyLeaf(*leaf);
        FKey->MoveToKey(probe);
        return true;
      }
    }
  }
  TKDBLevelsGuard guard{[this] { ReleaseLevels(); }};
  const int32_t result =
      Descend([&](TKDBIndexPage& Page, TKDBIndexKey& Key) { return Page.SearchKey(NewKeyValues, Key); }, true,
              FoundChanges);
  // An internal entry holds its child's first entry: the exact entry lies on the leaf reached.
  if (FoundChanges || result != 0 || CurrentLevel().ReadKey().ReadNumber() != RowNumber) return false;
  TakePosition();
  return true;
}

void TKDBIndexNavigator::RestoreBoFEoF(bool BookmarkBoF, bool BookmarkEoF, bool& FoundChanges) {
  FoundChanges = false;
  SelectIndex();
  if (EmptyIndex() || FPage->ReadKeyCount() == 0 || OutsideRange(*FKey, -1) || OutsideRange(*FKey, 1)) {
    SetBoF(true);
    SetEoF(true);
    return;
  }
  bool eof = ReadEoF();
  if (BookmarkBoF) {
    if (MovePrior(FoundChanges)) {
      MoveNext(FoundChanges);
      SetBoF(false);
    }
    if (FoundChanges) return;
  } else {
    SetBoF(false);
  }
  SetEoF(eof);
  if (ReadBoF()) return;
  if (BookmarkEoF) {
    if (MoveNext(FoundChanges)) {
      MovePrior(FoundChanges);
      SetEoF(false);
    }
  } else {
    SetEoF(false);
  }
  SetBoF(false);
}

bool TKDBIndexNavigator::GotoNumber(int32_t NewNumber, int32_t Direction, bool& FoundChanges) {
  (void)NewNumber;
  (void)Direction;
  FoundChanges = false;
  return false;
}

void TKDBIndexNavigator::GotoSequenceNumber(int32_t NewSequenceNumber, bool& FoundChanges) {
  FoundChanges = false;
  SelectIndex();
  if (ClearWhenEmpty()) return;
  for (int32_t attempt = 0; attempt < MaximumSequenceAttempts; ++attempt) {
    int32_t total = FIndexManager->ReadExternalKeys();
    if (NewSequenceNumber > total) {
      Last(FoundChanges);
    } else if (NewSequenceNumber > total / 2) {
      Last(FoundChanges);
      if (!FoundChanges && !ReadBoF()) {
        SetEoF(false);
        for (int32_t step = total - NewSequenceNumber; step > 0 && !ReadBoF() && !FoundChanges; --step)
          MovePrior(FoundChanges);
      }
    } else {
      First(FoundChanges);
      if (!FoundChanges && !ReadEoF()) {
        SetBoF(false);
        for (int32_t step = NewSequenceNumber - 1; step > 0 && !ReadEoF() && !FoundChanges; --step)
          MoveNext(FoundChanges);
      }
    }
    if (!FoundChanges) return;
  }
}

// ---- Estimates ------------------------------------------------------------------------------------

int32_t TKDBIndexNavigator::Estimate(TKDBEstimateMode Mode, TKDBValues* SearchValues, int32_t PartialLength,
                                     bool CaseInsensitive, bool& FoundChanges) {
  FoundChanges = false;
  SelectIndex();
  if (EmptyIndex()) return 0;
  TKDBLevelsGuard guard{[this] { ReleaseLevels(); }};
  bool exact = SearchValues != nullptr && ExactSearch(*SearchValues, PartialLength);
  bool sequential = SearchValues != nullptr && SequentialSearch(*SearchValues, PartialLength);
  int64_t position = 0;
  int32_t result = Descend(
      [&](TKDBIndexPage& Page, TKDBIndexKey& Key) {
        int32_t answer = 0;
        if (Mode == emLast)
          Page.SearchLast(Key);
        else if (Mode == emNext)
          answer =
              exact ? Page.SearchNext(*SearchValues, CaseInsensitive, Key)
                    : Page.SearchNextPartial(*SearchValues, PartialLength, CaseInsensitive, Key, sequential);
        else if (exact)
          answer = Page.Search(*SearchValues, CaseInsensitive, Key);
        else if (Page.IsLeaf())
          answer = Page.SearchPartial(*SearchValues, PartialLength, CaseInsensitive, Key, sequential);
        else
          answer = Page.SearchPartial(*SearchValues, 0, CaseInsensitive, Key, false);
        int64_t average = Page.IsLeaf() ? FIndexManager->ReadAverageExternalKeys()
                                        : FIndexManager->ReadAverageInternalKeys();
        position = std::min<int64_t>(position + position * average + Page.EntryPosition(Key), INT32_MAX);
        return answer;
      },
      true, FoundChanges);
  if (FoundChanges) return 0;
  if (Mode == emFirst && result == -1) position += SkipPastKey(FoundChanges);
  if (Mode == emNext && result == 0) position += 1;
  if (Mode == emNext && result == -1) position += SkipPastKey(FoundChanges);
  return static_cast<int32_t>(std::clamp<int64_t>(position, 0, INT32_MAX));
}

int32_t TKDBIndexNavigator::GetRowCountEstimate(TKDBValues& SearchValues, int32_t PartialLength,
                                                bool CaseInsensitive, bool& FoundChanges) {
  return Estimate(emFirst, &SearchValues, PartialLength, CaseInsensitive, FoundChanges);
}

int32_t TKDBIndexNavigator::GetNextRowCountEstimate(TKDBValues& SearchValues, int32_t PartialLength,
                                                    bool CaseInsensitive, bool& FoundChanges) {
  return Estimate(emNext, &SearchValues, PartialLength, CaseInsensitive, FoundChanges);
}

int32_t TKDBIndexNavigator::GetLastRowCountEstimate(bool& FoundChanges) {
  return Estimate(emLast, nullptr, 0, false, FoundChanges);
}

}  // namespace kdb
