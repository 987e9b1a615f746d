// The index navigator: the B+-tree engine of one index. It descends from the root to a leaf,
// keeps a position on a copy of the current leaf, moves in key order, positions by search
// values, a full key or a sequence number, estimates entry positions for the planner, and
// inserts and deletes entries with the splits, merges, separator updates, root splits and root
// collapses that keep the tree balanced. Cursors and filters add ranges and restricted keys
// through six hooks.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/base/kdbcommon_callable.h"
#include "engine/base/kdbnavigate.h"
#include "engine/storage/kdbstorage_indexmgr.h"

namespace kdb {

// One level of a descent: a cached page (borrowed; fetched for the operation and handed back at
// its end) and a key cursor on it (owned).
class TKDBIndexLevel : public TKDBBaseObject {
 public:
  // OwnerIndex is borrowed and outlives the level.
  TKDBIndexLevel(int32_t CharacterSetToUse, TKDBIndex* OwnerIndex);

  TKDBIndexPage* ReadPage() const { return FPage; }
  // Binds the key to Page and, for a page, moves it to First (ToFirst False: leaves it where
  // it was, for a caller whose next step positions it on Page before anything reads it).
  void WritePage(TKDBIndexPage* Page, bool ToFirst = true);
  TKDBIndexKey& ReadKey() { return *FKey; }

 private:
  TKDBIndexPage* FPage = nullptr;  // borrowed from the cache
  std::unique_ptr<TKDBIndexKey> FKey;
};

// The navigator of one index.
//
// Tree: entries ordered by (key values, RowID); a leaf entry names a row number; an internal
// entry holds the first (key values, RowID) of its child page and the child's number; leaves
// are chained by NextNumber and PriorNumber. Inserts split overflowed pages bottom-up and grow
// the tree only at the root; deletes free empty pages, merge an underflowed leaf into its prior
// leaf when both fit one page and collapse a root with one entry into its child.
//
// Between operations the navigator holds only its private copy of the current leaf (never in
// the cache), its position on it and BoF/EoF, and a private copy of the root for read descents
// (TKeptRoot); every cached page an operation fetched is handed back before it returns, on every
// path. Crossing to a neighbouring leaf requires the link back and an entry above (below) the
// last one seen, so a damaged chain cannot make a walk circle.
//
// FoundChanges: a fetch that finds the file changed on disk ends moves, searches and estimates
// at once with no new position; the caller starts over.
class TKDBIndexNavigator : public TKDBNavigator {
 public:
  // IndexManager is borrowed and outlives the navigator; Number is the index's position.
  TKDBIndexNavigator(TKDBIndexManager* IndexManager, int32_t Number);
  ~TKDBIndexNavigator() override;

  TKDBIndexManager* ReadIndexManager() const { return FIndexManager; }
  int32_t ReadIndexNumber() const { return FIndexNumber; }
  void WriteIndexNumber(int32_t Value);
  TKDBIndexPage& ReadPage() { return *FPage; }
  // Null re-initializes the private page; a page is copied into it. The key goes to First.
  void WritePage(TKDBIndexPage* Value);
  // The current position (bound to the private page).
  TKDBIndexKey& ReadKey() { return *FKey; }

  // The index's ExternalKeys.
  int32_t ReadRowCount() override;
  void ClearPosition() override;
  // False when a range or restricted key is in effect and the position lies outside it.
  bool IsRowValid(int32_t RowNumber, int32_t Direction, bool& PastRange) override;
  // The current entry's row number, 0 without one; a number outside the row file raises 601.
  int32_t ReadRowNumber() override;
  // ReadRowNumber for a walk that reads many entries of the private leaf: LastRow is the row
  // file's last number (ReadRowFileEnd), read once as the walk began. A number past it is
  // checked against the file itself before it raises, so an end read too early costs a look.
  int32_t ReadRowNumberWithin(int32_t LastRow);
  int32_t ReadRowFileEnd() const;
  int32_t GetReadAhead(int32_t StartingRowNumber, int32_t Direction, int32_t MaxReadAhead) override;
  // 0 found, -1 (1) when the position's key lies below (above) the search values.
  int32_t Search(TKDBValues& SearchValues, int32_t PartialLength, bool CaseInsensitive,
                 bool& FoundChanges) override;
  // Index navigators do not position by row number.
  bool GotoNumber(int32_t NewNumber, int32_t Direction, bool& FoundChanges) override;
  void GotoSequenceNumber(int32_t NewSequenceNumber, bool& FoundChanges) override;
  bool First(bool& FoundChanges) override;
  void Next(bool& FoundChanges) override { MoveNext(FoundChanges); }
  void Prior(bool& FoundChanges) override { MovePrior(FoundChanges); }
  bool Last(bool& FoundChanges) override;
  // Next and Prior with their answer: moved (no changes, not at the end). A move that answers
  // True has checked the row number of the entry it stopped on, as ReadRowNumber checks it;
  // RowNumber (when given) then receives it.
  bool MoveNext(bool& FoundChanges, int32_t* RowNumber = nullptr) {
    return Move(true, FoundChanges, RowNumber);
  }
  bool MovePrior(bool& FoundChanges, int32_t* RowNumber = nullptr) {
    return Move(false, FoundChanges, RowNumber);
  }

  // Range and restricted-key hooks of cursors and filters. Compare answers -1 for a key before
  // the range (restricted key), 1 after it, 0 inside. Start and end values are borrowed.
  virtual bool GetRangeInEffect() { return false; }
  virtual TKDBValues* GetRangeStartValues() { return nullptr; }
  virtual TKDBValues* GetRangeEndValues() { return nullptr; }
  virtual int32_t CompareRange(TKDBValues& Key) {
    (void)Key;
    return 0;
  }
  virtual bool GetRestrictedKey() { return false; }
  virtual int32_t CompareRestrictedKey(TKDBValues& Key) {
    (void)Key;
    return 0;
  }

 protected:
  // A step's validation without its walk: the row number of the entry in hand (checked as
  // ReadRowNumber checks it) where the walk would stop on that entry at once, the walk's look at
  // it done as IsRowValid does it; NoSettledRow, nothing done, where it might go on. Called with
  // the move's end cleared. This class accepts every entry of an index with entries; a subclass
  // that judges entries answers for itself.
  virtual int32_t SettleAtOnce();

 public:
  // Adds NewValues (key values and RowID) naming row NewNumber. When ProbeInsert looked for
  // the same entry last and the tree has not changed since, its descent and leaf position are
  // followed instead of searched again. Inserts in key order meet one leaf entry after entry:
  // an entry that falls inside the leaf the last inserts changed alone goes there without a
  // descent (see TInsertLeaf).
  virtual void Insert(TKDBKeyValues& NewValues, int32_t NewNumber);
  // Entries From .. Count - 1 of a list in key order (Entry fills entry Index's values, key values
  // and RowID, and row number): entry From by Insert, then each next one that falls inside the
  // leaf that insert changed alone (where a descent would put it) straight onto that leaf, with
  // one fetch and one undo image of it for the run, until an entry falls elsewhere or the leaf
  // splits (as Insert splits it). On a non-unique leaf, new keys that each fall into a gap of
  // their own between its keys go in together (TKDBIndexPage::OpenNewKeys: each byte moved once)
  // while the leaf has room. Answers the first entry not inserted. Looks on the leaf the last
  // insert changed alone before it descends, as a run's first entry often lands there too.
  // Write lays entry Index's key values and RowID into a key cursor standing on a new key entry
  // just cleared, and gives its row number: the same entry Entry gives, without a key list.
  using TRunEntry = TKDBCallable<TKDBKeyValues&(int32_t Index, int32_t& Number)>;
  using TRunWrite = TKDBCallable<void(int32_t Index, TKDBIndexKey& Key, int32_t& Number)>;
  // Integer gives the raw number of entry Index's first key column as stored, False when it is
  // NULL or not kept so: once the leaf's search of an entry read the key as one integer in
  // place, a next entry is placed by that number alone, from the gap the entry before took,
  // without its key list.
  using TRunInteger = TKDBCallable<bool(int32_t Index, int64_t& Number)>;
  int32_t InsertRun(TRunEntry Entry, TRunWrite Write, TRunInteger Integer, int32_t From, int32_t Count);
  // Descends to where NewValues (key values and RowID) would be inserted, remembering the way
  // for the Insert of that entry, and answers whether an entry with the same key values is
  // there already, whatever its RowID. Changes nothing; the position is not moved. Looks on
  // the last inserts' leaf first, as Insert does; values above the tree's highest key, known
  // from the insert before (see TInsertLeaf), are answered without fetching a page.
  bool ProbeInsert(TKDBKeyValues& NewValues);
  // No effect: a changed key is deleted and inserted.
  virtual void Update(TKDBKeyValues& ExistingValues, int32_t ExistingNumber);
  // A changed key of row Number: Delete(ExistingValues, Number) then Insert(NewValues, Number),
  // the tree left page by page as the two leave it. When the delete changes its leaf alone and
  // the new entry falls inside that leaf (a descent would put it there), the delete's descent
  // serves both.
  void ChangeKey(TKDBKeyValues& ExistingValues, TKDBKeyValues& NewValues, int32_t Number);
  // Removes the entry (key values, RowID) naming row ExistingNumber. An entry that is missing,
  // or names another row, raises 601 "The index %s is missing a required key" (a missing entry
  // of a text index is ignored).
  virtual void Delete(TKDBKeyValues& ExistingValues, int32_t ExistingNumber);
  // Whether the entry (key values, RowID) exists and names ExistingNumber.
  bool Verify(TKDBKeyValues& ExistingValues, int32_t ExistingNumber);

  // Positions on the first entry at or above NewKeyValues (key values and RowID); answers how
  // that entry's key values compare with NewKeyValues (0: equal values).
  int32_t GotoKey(TKDBKeyValues& NewKeyValues, bool& FoundChanges);
  // GotoKey onto the exact entry of NewKeyValues (key values and RowID) without a descent, when
  // the private leaf holds that entry and it lies inside the range: a seek to a near neighbour
  // after (Forward) or before the position. The leaf copy is as current as it is for a step
  // along it. False, nothing moved, otherwise.
  bool GotoKeyInLeaf(TKDBKeyValues& NewKeyValues, bool Forward, bool& FoundChanges);
  // Onto the exact entry of NewKeyValues (key values and RowID) when it names RowNumber: with
  // Nearby, looked for on the private leaf and then on the neighbouring leaf the step heads for
  // (Forward: the next one) before a descent from the root. Only the position moves: ranges,
  // the restricted key and BoF and EoF are the caller's. False, the position as it was, when
  // there is no such entry or with FoundChanges.
  bool GotoEntry(TKDBKeyValues& NewKeyValues, int32_t RowNumber, bool Nearby, bool Forward,
                 bool& FoundChanges);
  // Puts back the BoF and EoF of a bookmark after GotoKey.
  void RestoreBoFEoF(bool BookmarkBoF, bool BookmarkEoF, bool& FoundChanges);
  // Whether the private leaf is the tree's leaf as it stands now: copied from the cache with no
  // change of this index's tree and no drop of the cache since (see ReadTreeChanges).
  bool LeafCurrent() const;
  // Whether GotoKey (KeyValues) would reach the very entry the position stands on, and that
  // entry names RowNumber: the private leaf is current (LeafCurrent) and the entry is the exact
  // one of KeyValues (its values and, in an index with row entries, its RowID; entries are
  // unique by both). Changes nothing but the index selected, as every operation selects it.
  bool StandsOnEntry(TKDBKeyValues& KeyValues, int32_t RowNumber);

  // Estimated 0-based entry positions: the first entry at or above the search values, just
  // after the last entry matching them, and the last key.
  int32_t GetRowCountEstimate(TKDBValues& SearchValues, int32_t PartialLength, bool CaseInsensitive,
                              bool& FoundChanges);
  int32_t GetNextRowCountEstimate(TKDBValues& SearchValues, int32_t PartialLength, bool CaseInsensitive,
                                  bool& FoundChanges);
  int32_t GetLastRowCountEstimate(bool& FoundChanges);

 protected:
  // On the current level: the next entry, crossing to the next leaf at the page's end; then the
  // level key compared with Values.
  int32_t StepAndCompare(TKDBValues& Values, int32_t PartialLength, bool CaseInsensitive, bool& FoundChanges);
  // Rows after the level key's current row in its key, plus 1 when an entry follows.
  int32_t SkipPastKey(bool& FoundChanges);
  // Search's descent, then the keys equal to SearchValues (compared as Search compares) in key
  // order across leaves, each given to Visit with its cursor on the key's first row, bound to
  // the cached leaf for the call alone (Visit may move it among the key's rows). The leaves are
  // read where the cache holds them: nothing is copied into the private page, and the position,
  // BoF and EoF stay as they were. KeysCompared counts the keys compared: the equal ones and
  // the one that ended the walk. Each key's first row number is checked as a step onto it
  // checks it. Neither IsRowValid nor the range hooks are asked: for navigators that have no
  // range, no restricted key and this class's IsRowValid. FoundChanges: the caller starts over.
  using TEqualKeyVisit = TKDBCallable<void(TKDBIndexKey& Key)>;
  void ListEqualKeys(TKDBValues& SearchValues, int32_t PartialLength, bool CaseInsensitive, TEqualKeyVisit Visit,
                     int32_t& KeysCompared, bool& FoundChanges);

 private:
  // How a descent searches each level: on internal pages and on the leaf. Borrowed for the
  // descent alone.
  using TLevelSearch = TKDBCallable<int32_t(TKDBIndexPage& Page, TKDBIndexKey& Key)>;
  enum TKDBEstimateMode { emFirst, emNext, emLast };

  void SelectIndex();
  TKDBIndexLevel& Level(int32_t Depth) { return *FLevels[static_cast<size_t>(Depth)]; }
  TKDBIndexLevel& CurrentLevel() { return Level(FLevel); }
  // One level deeper; the level is made on the first descent to reach that depth, and a depth
  // beyond any valid tree raises 601.
  void PushLevel() {
    if (FLevel + 1 < MaximumIndexLevels && static_cast<size_t>(FLevel) + 1 < FLevels.size())
      ++FLevel;
    else
      PushNewLevel();
  }
  // PushLevel's rare end, apart so that the step down carries no allocation or message.
  void PushNewLevel();
  void PopLevel() { --FLevel; }
  // Hands back every page the operation holds and resets the depth to 0.
  void ReleaseLevels();
  // ToFirst as TKDBIndexLevel::WritePage.
  void SetLevelPage(TKDBIndexLevel& Level, TKDBIndexPage* Page, bool ToFirst = true);
  // From the root to a leaf, Search choosing the entry to follow on each page; answers the
  // leaf's result (FoundChanges: no position; levels released by the caller's guard). With
  // SearchPositions, Search moves the level's key on every page before it reads it (as every
  // page search over a non-empty page does): the key is bound to each page unpositioned.
  // KeptRoot (a read's descent): the root is searched on the kept copy while that holds (see
  // TKeptRoot), Level 0 then left empty, and the descent offers its root to be kept.
  // Integer (borrowed for the call; null for none): a search whose internal pages Search would
  // search as Page.Search (Step.Exact) or Page.SearchPartial with no partial length would for
  // Values. Where the root's key prepares those values as one integer read in place, the rest
  // of Step is filled from that preparation, each internal page's child is read from its bytes
  // (TKDBIndexPage::IntegerChild) and that level's key is neither searched nor moved; the leaf
  // is searched as ever. Where the root's key reads Values as one integer straight, with no
  // preparation (TKDBIndexKey::ReadSearchInteger), Straight is set and Step filled from that,
  // and the leaf too is searched by its bytes (TKDBIndexPage::IntegerSearch); no level's key
  // prepares the values then, unless a page's bytes do not serve and its key searches. Active:
  // ReadActiveIndex as the caller read it just before, with nothing run since that could change
  // the index list (null: not read); the fetches take it.
  struct TIntegerDescent {
    TKDBValues* Values = nullptr;  // borrowed
    bool CaseInsensitive = false;
    TKDBIndexPage::TKDBIntegerStep Step;
    TKDBIndex* Active = nullptr;  // borrowed
    bool Straight = false;
  };
  int32_t Descend(TLevelSearch Search, bool WithChanges, bool& FoundChanges, bool SearchPositions = false,
                  bool KeptRoot = false);
  // Descend's work; WithInteger False leaves out every look at Integer, so that the descents
  // without one (inserts, deletes, walks' ends) run as tight as before.
  template <bool WithInteger>
  int32_t DescendWith(TLevelSearch Search, bool WithChanges, bool& FoundChanges, bool SearchPositions,
                      bool KeptRoot, TIntegerDescent* Integer);
  // After a descent: the leaf copied into the private page, the key on the level key's entry.
  void TakePosition();
  // WritePage's copy of Leaf and its stamp, the key left where it was.
  void CopyLeaf(TKDBIndexPage& Leaf);
  // Search's descent to the first entry at or above SearchValues, stepping onto the next leaf
  // past a leaf's last entry; answers that entry's comparison with them (levels held, released
  // by the caller's guard; FoundChanges: no position). Integer (when given) receives the
  // descent's integer search (Straight: the values were read as one integer, which orders every
  // entry by its bytes alone).
  int32_t DescendToSearch(TKDBValues& SearchValues, int32_t PartialLength, bool CaseInsensitive,
                          bool& FoundChanges, TIntegerDescent* Integer = nullptr);
  // The current level's key onto the next entry, crossing to the next leaf at the page's end;
  // False at the tree's last entry or with FoundChanges.
  bool StepOnLevel(bool& FoundChanges);
  // Error 601 unless Number, read from an entry of Page, names a row of the row file.
  void CheckRowNumber(TKDBIndexPage& Page, int32_t Number);
  // Fetches the leaf beside the private page into the navigate level (Forward: NextNumber),
  // checking its links and that its entries continue the order; null with FoundChanges.
  TKDBIndexPage* FetchNeighbour(TKDBIndexPage& From, TKDBIndexKey& FromKey, bool Forward, bool& FoundChanges);
  // Whether Page holds the exact entry of Values naming RowNumber: Probe (bound to Page) is left
  // on it when it does.
  static bool SearchEntry(TKDBIndexPage& Page, TKDBIndexKey& Probe, TKDBKeyValues& Values, int32_t RowNumber);
  // Whether the position lies beyond the range or restricted key in direction Sign (1 or -1).
  bool OutsideRange(TKDBValues& Key, int32_t Sign);
  bool EmptyIndex();
  // An empty index: position cleared, BoF and EoF set; answers whether it was empty.
  bool ClearWhenEmpty();
  // EoF (Forward) or BoF.
  void SetEnd(bool Forward, bool Value);
  // First and Last: along the first (last) entries, or to the range's start (end).
  bool GoToEnd(bool ToFirst, bool& FoundChanges);
  bool Move(bool Forward, bool& FoundChanges, int32_t* RowNumber);
  // ValidatePosition after a step that cleared the end flag it heads for (Direction: the
  // step's), the same outcome by a shorter way where this class's own rules apply. RowNumber
  // (when given) receives ReadRowNumber of where it settled, read once.
  void ValidateStep(int32_t Direction, bool& FoundChanges, int32_t* RowNumber);
  // Values before (after) the range: First (Last), answering -1 (1); 0 inside the range.
  int32_t PositionOutsideRange(TKDBValues& Values, bool& FoundChanges);
  // After a positioning descent: validated without BoF and EoF, then compared with Values (1
  // when no entry is left). Known, when not NoComparison, is that comparison for the entry the
  // descent left the position on: answered without comparing again while the validation stays
  // there.
  static constexpr int32_t NoComparison = 2;
  int32_t SettleAndCompare(TKDBValues& Values, int32_t PartialLength, bool CaseInsensitive,
                           bool& FoundChanges, int32_t Known = NoComparison);
  // The descent search of Search and the estimates: exact on a unique index with a whole key.
  // Active (when given) receives the active index it read.
  bool ExactSearch(TKDBValues& SearchValues, int32_t PartialLength, TKDBIndex** Active = nullptr);
  bool SequentialSearch(TKDBValues& SearchValues, int32_t PartialLength);
  int32_t Estimate(TKDBEstimateMode Mode, TKDBValues* SearchValues, int32_t PartialLength,
                   bool CaseInsensitive, bool& FoundChanges);
  [[noreturn]] void RaiseMissingKey();
  // Splits, separator updates and root splits from the current level upward.
  void PropagateChange();
  void RootSplit();
  // After a delete: frees empty pages, merges into the prior leaf, collapses the root. Answers
  // whether separators may have to follow (False once the root was freed or replaced).
  bool Rebalance();

  // The way ProbeInsert went: per level the page and the entry followed (on the leaf, where the
  // new entry goes), for the entry of Values (borrowed, compared only) and RowID, valid while the
  // cache generation and the index's tree changes are as they were.
  struct TInsertPath {
    bool Valid = false;
    uint64_t Generation = 0;
    uint32_t TreeChanges = 0;
    int32_t RowID = 0;
    // The leaf search's answer (as SearchKeyForInsert), the last step being where it left the key.
    int32_t LeafResult = 1;
    // The values' number where the key orders as numbers (TKDBIndexKey::ReadSingleInteger).
    bool NumberKnown = false;
    int64_t Number = 0;
    std::vector<TKDBValue*> Values;
    struct TStep {
      int32_t Page;
      int32_t KeyIndex;
      int32_t RowIndex;
    };
    // AtTail: the entry goes past the tree's highest key (FInsertLeaf's tail), the way down
    // being FInsertLeaf.Above and then its leaf at TailKeyCount; Steps is not kept. Otherwise
    // Steps holds the way, the leaf's step last.
    bool AtTail = false;
    std::vector<TStep> Steps;
  };
  // The search of an insert's descent on Page: on a leaf, where NewValues (key values and RowID)
  // goes, answering as SearchKeyForInsert (1 on an empty leaf). It positions Key on every page
  // before it reads it (a Descend with SearchPositions).
  static int32_t SearchForInsert(TKDBIndexPage& Page, TKDBIndexKey& Key, TKDBKeyValues& NewValues);
  // Completes FInsertPath (its Steps set) for NewValues; answers Exists.
  bool RememberInsertPath(TKDBKeyValues& NewValues, int32_t LeafResult, bool Exists);
  // Whether FInsertPath was taken for NewValues in the tree as it is now.
  bool InsertPathHolds(TKDBKeyValues& NewValues);
  // Fetches the leaf of FInsertPath with the key where its search left it; the levels above
  // are fetched by FetchAbove when the insert changes more than the leaf. Answers the way to
  // the leaf (borrowed: FInsertLeaf.Above, or FInsertPath.Steps less the leaf's step).
  const std::vector<TInsertPath::TStep>* FollowInsertPath();
  // Fetches levels 0 .. Steps.size() - 1 (the root down to the current leaf's parent) with the
  // entries the way to the leaf followed.
  void FetchAbove(const std::vector<TInsertPath::TStep>& Steps);

  // The leaf the last change of one kind (insert, delete) met, when that change altered the
  // leaf alone (nothing above it), valid while the cache generation and the index's tree
  // changes are as that change left them. Changes in key order meet one leaf entry after
  // entry: once two changes in a row met the same leaf (Repeated), the next one of that kind
  // looks there first. Scattered changes seldom meet one leaf twice in a row, so they seldom
  // look.
  struct TLastLeaf {
    bool Valid = false;
    bool Repeated = false;
    int32_t Page = 0;
    uint64_t Generation = 0;
    uint32_t TreeChanges = 0;
  };
  // Whether Leaf is valid and Repeated (or Once: valid) in the tree as it is now.
  bool LastLeafHolds(const TLastLeaf& Leaf, bool Once = false);
  // After a change of leaf Page: remembered in Leaf when it altered the leaf alone.
  void NoteLastLeaf(TLastLeaf& Leaf, int32_t Page, bool LeafOnly);

  // The last inserts' leaf: changed alone means no split and not at its first entry. Kept with
  // the entries followed to it from the root. An entry above the leaf's first entry and below
  // its last one (or beyond it on the last leaf) is where a descent would put it, through the
  // same entries; anything else descends.
  struct TInsertLeaf : TLastLeaf {
    std::vector<TInsertPath::TStep> Above;
    // The leaf as that insert left it, when its entry went last on the tree's last leaf and the
    // probe before it read the values' number (FInsertPath.Number): TailNumber is then the
    // tree's highest key and TailKeyCount the leaf's keys. While the leaf holds (LastLeafHolds)
    // a probe for values above TailNumber knows their place, past the last key, without the
    // leaf.
    bool TailKnown = false;
    int64_t TailNumber = 0;
    int32_t TailKeyCount = 0;
  };
  // Fetches FInsertLeaf's page as the current level and searches it for NewValues (Result as
  // SearchKeyForInsert): True when the entry falls inside it; False, levels released,
  // otherwise. WithChanges: a page changed on disk is not entered (the descent meets it).
  bool EnterInsertLeaf(TKDBKeyValues& NewValues, bool WithChanges, int32_t& Result);

  // The last deletes' leaf: changed alone means no merge, no freed page, no separator above.
  // A delete looking there descends when its entry is not there or its removal would change
  // more than the leaf.
  using TDeleteLeaf = TLastLeaf;
  // Whether removing the entry at Key (on a leaf below the root) changes that leaf alone.
  bool LeafOnlyDelete(TKDBIndexPage& Leaf, TKDBIndexKey& Key);
  // The delete of the entry (ExistingValues, ExistingNumber) on FDeleteLeaf's page, when it is
  // there and its removal changes the leaf alone; False with nothing changed otherwise.
  bool DeleteOnLastLeaf(TKDBKeyValues& ExistingValues, int32_t ExistingNumber);
  // Delete's work; with NewValues (ChangeKey) also the insert of that entry naming
  // ExistingNumber when it goes on the leaf the delete changed alone: answers whether it did.
  bool RemoveEntry(TKDBKeyValues& ExistingValues, int32_t ExistingNumber, TKDBKeyValues* NewValues);
  // After a delete that changed the current leaf alone (the levels above it the way down to
  // it): the entry (NewValues, NewNumber) put on it, with the splits that follow, when a descent
  // would put it there: on a root leaf always, below the root after the leaf's first entry and
  // before its last one (or past it on the last leaf). False, nothing changed, otherwise.
  bool InsertOnDeleteLeaf(TKDBKeyValues& NewValues, int32_t NewNumber);

  // A private copy of an internal root that read descents search instead of fetching the root
  // from the cache, valid while the cache generation, the index's tree changes and the root
  // number are as when it was copied (then the cached root holds the same bytes). Copied on the
  // second read descent in a row over the same tree, so that changes between seeks do not pay a
  // copy each. A root that is a leaf is never kept: the descent ends on a cached page.
  struct TKeptRoot {
    bool Seen = false;    // a read descent fetched the root with the stamp below
    bool Copied = false;  // Level holds the copy for that stamp
    int32_t Page = 0;
    uint64_t Generation = 0;
    uint32_t TreeChanges = 0;
    std::unique_ptr<TKDBIndexPage> Copy;    // owned; made on the first copy
    std::unique_ptr<TKDBIndexLevel> Level;  // owned; its key bound to Copy, never in the cache
  };
  // Whether FKeptRoot's copy is the tree's root as it stands now.
  bool KeptRootHolds() const;
  // After a read descent fetched Root: remembered, and copied when the last one met it alike.
  void OfferRoot(TKDBIndexPage& Root);

  TKDBIndexManager* FIndexManager;  // borrowed
  int32_t FIndexNumber;
  TKeptRoot FKeptRoot;
  TInsertPath FInsertPath;
  TInsertLeaf FInsertLeaf;
  bool FInsertsInKeyOrder = false;  // set while InsertRun inserts a run's first entry
  // InsertRun's new keys waiting to be laid in together: each one's gap and entry.
  std::vector<int32_t> FRunPlaces;
  std::vector<int32_t> FRunEntries;
  TDeleteLeaf FDeleteLeaf;
  std::unique_ptr<TKDBIndexPage> FPage;
  // When FPage was copied from a cached leaf: the cache generation and the index's tree changes
  // then (FLeafCopied False: the private page is no tree's leaf).
  bool FLeafCopied = false;
  uint64_t FLeafGeneration = 0;
  uint32_t FLeafTreeChanges = 0;
  std::unique_ptr<TKDBIndexKey> FKey;
  std::unique_ptr<TKDBIndexKey> FReadAheadKey;
  std::unique_ptr<TKDBIndexLevel> FNavigateLevel;
  std::unique_ptr<TKDBIndexLevel> FRootLevel;
  std::unique_ptr<TKDBIndexLevel> FSplitLevel;
  std::unique_ptr<TKDBIndexLevel> FMergeLevel;
  int32_t FLevel = 0;
  int32_t FDeepest = -1;  // deepest level holding a page in the current operation
  // Whether a level beside the descent's (navigate, root, split, merge) may hold a page: set by
  // SetLevelPage, through which alone they are given pages, and cleared when ReleaseLevels has
  // handed theirs back.
  bool FAsideHeld = false;
  std::vector<std::unique_ptr<TKDBIndexLevel>> FLevels;
};

}  // namespace kdb
