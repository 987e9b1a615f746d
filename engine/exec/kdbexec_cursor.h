// The local cursor: the one row-by-row view of a table through which datasets and statements
// read, position, lock and write rows, and the indexed cursor that shows the rows in the order
// of one index. Before changing an operation: every one runs in the change frame (re-sync on a
// foreign change, repeat a move that found changes, release the table's read lock on every path).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "engine/base/kdbcommon_bitmap.h"
#include "engine/base/kdbcommon_callable.h"
#include "engine/base/kdbcursor.h"
#include "engine/catalog/kdbconfig_view.h"
#include "engine/exec/kdbexec_filter.h"
#include "engine/exec/kdbexec_progress.h"
#include "engine/storage/kdbstorage_indexnav.h"
#include "engine/storage/kdbstorage_rowset.h"
#include "engine/storage/kdbstorage_tablemgr.h"
#include "engine/storage/kdbstorage_vtablemgr.h"

namespace kdb {

class TKDBEvaluatorContext;
class TKDBLocalCursor;
class TKDBQueryManager;
class TKDBQueryFilter;
class TKDBQueryPlan;
class TKDBConfigObject;
class TKDBLocalSessionManager;
class TKDBStoreManager;
struct TKDBTextFileOptions;

// Function codes under which failed cursor operations are logged.
enum : int32_t {
  fcRefreshCursor = 180,
  fcFlushCursor = 181,
  fcEmptyCursor = 183,
  fcFreeCursor = 184,
  fcReadBlob = 190,
  fcWriteBlob = 191,
  fcSetActiveIndex = 200,
  fcFirstRow = 210,
  fcLastRow = 211,
  fcNextRow = 212,
  fcPriorRow = 213,
  fcSetToSequence = 214,
  fcSetToRowNumber = 215,
  fcSetToRowValues = 216,
  fcSetToBookmark = 217,
  fcLocateRow = 218,
  fcFindRowByKey = 219,
  fcSetRange = 220,
  fcCancelRange = 221,
  fcCreateFilter = 222,
  fcDropFilter = 223,
  fcActivateFilter = 224,
  fcDeactivateFilter = 225,
  fcSetSequenceRange = 226,
  fcCancelSequenceRange = 227,
  fcLockRow = 230,
  fcUnlockRow = 231,
  fcUnlockAllRows = 232,
  fcInitializeRow = 233,
  fcGetCurrentRow = 234,
  fcInsertRow = 235,
  fcUpdateRow = 236,
  fcDeleteRow = 237,
  fcCancelRow = 238
};

// The cursor's navigator over the row file: the row file's own moves without filters, a walk of
// the cursor's filter bitmap with them.
class TKDBCursorRowsetNavigator : public TKDBRowsetNavigator {
 public:
  // Both borrowed; they outlive the navigator.
  TKDBCursorRowsetNavigator(TKDBLocalCursor& OwnerCursor, TKDBRowsetManager* Owner);
  // Serves OwnerCursor (borrowed as above), a new cursor over the same table, as if just made:
  // no row, neither end reached.
  void Rebind(TKDBLocalCursor& OwnerCursor);

  int32_t ReadRowCount() override;
  bool IsRowValid(int32_t RowNumber, int32_t Direction, bool& PastRange) override;
  int32_t GetReadAhead(int32_t StartingRowNumber, int32_t Direction, int32_t MaxReadAhead) override;
  int32_t Search(TKDBValues& SearchValues, int32_t PartialLength, bool CaseInsensitive,
                 bool& FoundChanges) override;
  bool First(bool& FoundChanges) override;
  void Next(bool& FoundChanges) override;
  void Prior(bool& FoundChanges) override;
  bool Last(bool& FoundChanges) override;

 private:
  // Reads RowNumber (read ahead in Direction) into the position; False on changes.
  bool ReachFiltered(int32_t RowNumber, int32_t Direction, bool& FoundChanges);
  // No current row: BoF and EoF both set.
  void NoRow();

  TKDBLocalCursor* FCursor;  // borrowed: the owner
};

// The cursor's navigator over one index: the cursor's key range and filter bitmap, and a
// restricted key while a search must stay inside one key.
class TKDBCursorIndexNavigator : public TKDBIndexNavigator {
 public:
  // Both borrowed; they outlive the navigator.
  TKDBCursorIndexNavigator(TKDBLocalCursor& OwnerCursor, TKDBIndexManager* Owner, int32_t Number);
  // As TKDBCursorRowsetNavigator::Rebind; no restricted key and nothing listed reached.
  void Rebind(TKDBLocalCursor& OwnerCursor);

  void SetRestrictedKey(int32_t IndexNumber, TKDBValues& SearchValues, int32_t PartialLength,
                        bool CaseInsensitive);
  void ClearRestrictedKey();
  // A move that ended without an entry (from no row, or in an index or range with none) leaves
  // no row with BoF and EoF both set, whatever flag the move itself set.
  void SettleNoRow();
  // GotoKey (KeyValues) without its descent, where the outcome is known: no listed position,
  // the position on the exact entry of KeyValues naming RowNumber on a current leaf
  // (StandsOnEntry), inside the range, and the cursor showing that row. Then the position is
  // settled as GotoKey settles it there (neither end set) and True answered; otherwise nothing
  // changes (but the index selected) and False.
  bool SettleOnEntry(TKDBKeyValues& KeyValues, int32_t RowNumber);
  // SettleOnEntry for whatever row the entry the position stands on names: GotoKey (KeyValues)
  // without its descent where the position is already the exact entry of KeyValues, as a step
  // off an end leaves it on the entry it started from.
  bool SettleOnStandingEntry(TKDBKeyValues& KeyValues);
  // SettleOnEntry for the row's own key, where the caller proves that key unchanged since the
  // position was reached (a write of the row that set no key column): an entry naming RowNumber
  // on a leaf no change has touched since it was read is then the row's, and its key needs no
  // build or comparison. RowID is the key's row id (0 where the index has none). Outside a range
  // only; False, nothing changed, wherever SettleOnEntry would have to judge more.
  bool SettleOnUnchangedEntry(int32_t RowNumber, int32_t RowID);

  int32_t ReadRowCount() override;
  bool IsRowValid(int32_t RowNumber, int32_t Direction, bool& PastRange) override;
  // A listed position answers its entry's row (see FPendingRow).
  int32_t ReadRowNumber() override;
  int32_t GetReadAhead(int32_t StartingRowNumber, int32_t Direction, int32_t MaxReadAhead) override;
  void ClearPosition() override;
  int32_t Search(TKDBValues& SearchValues, int32_t PartialLength, bool CaseInsensitive,
                 bool& FoundChanges) override;
  void GotoSequenceNumber(int32_t NewSequenceNumber, bool& FoundChanges) override;
  // The index's positioning and steps, each from the position in the tree: a listed position
  // is sought there first (or given up where the call replaces it). ReadKey and ReadPage show
  // the tree's position, and so are read after one of these, never after a listed move.
  int32_t GotoKey(TKDBKeyValues& NewKeyValues, bool& FoundChanges);
  bool GotoKeyInLeaf(TKDBKeyValues& NewKeyValues, bool Forward, bool& FoundChanges);
  bool GotoEntry(TKDBKeyValues& NewKeyValues, int32_t RowNumber, bool Nearby, bool Forward,
                 bool& FoundChanges);
  void RestoreBoFEoF(bool BookmarkBoF, bool BookmarkEoF, bool& FoundChanges);
  bool MoveNext(bool& FoundChanges, int32_t* RowNumber = nullptr);
  bool MovePrior(bool& FoundChanges, int32_t* RowNumber = nullptr);
  // Next (Forward) or Prior, RowNumber receiving ReadRowNumber of where the move settled where
  // the move read it as it settled (nothing has moved since), NoSettledRow where it did not.
  void Step(bool Forward, bool& FoundChanges, int32_t& RowNumber);
  // While the cursor's filters leave a listed sparse result on this index (ListedKeys), a move
  // goes from one listed key straight to the next one whose row passes, by descent, instead of
  // stepping over every key in between; otherwise the index's own moves.
  bool First(bool& FoundChanges) override;
  bool Last(bool& FoundChanges) override;
  // Inside the validation's walk, a step goes on past the entries of its leaf whose rows the
  // filter bitmap leaves out (SkipFiltered).
  void Next(bool& FoundChanges) override;
  void Prior(bool& FoundChanges) override;
  bool GetRangeInEffect() override;
  TKDBValues* GetRangeStartValues() override;
  TKDBValues* GetRangeEndValues() override;
  int32_t CompareRange(TKDBValues& Key) override;
  bool GetRestrictedKey() override { return FRestrictedKey; }
  int32_t CompareRestrictedKey(TKDBValues& Key) override;

 protected:
  // Where nothing but the filter bitmap could refuse the entry (no listed position, range or
  // restricted key) and the bitmap passes its row, that row; the validation's own steps, and an
  // entry the bitmap refuses, go the walk's way.
  int32_t SettleAtOnce() override;

 private:
  // The listed key from Index on in Direction (1 forwards, -1 backwards) whose row passes the
  // cursor's filters, reached by GotoKey (FromPosition: inside the leaf in hand when it holds the
  // key, a step's position being as current as the leaf it stands on); False (position unchanged
  // when none was tried) when no such key is left. EntryNearby: the listed entry itself is also
  // looked for on the leaf in hand (and the next one) first, while a key no longer listed as it
  // was is still found by descent.
  bool GoToListed(const TKDBFilterKeyList& List, int64_t Index, int32_t Direction, bool FromPosition,
                  bool& FoundChanges, bool EntryNearby = false);
  // A listed move reached entry Index of List: neither end, that entry remembered.
  void StandOnListed(const TKDBFilterKeyList& List, int64_t Index);
  // The first listed key after the position (Forward), or the last one before it.
  int64_t ListedNeighbour(const TKDBFilterKeyList& List, bool Forward);
  // Whether the listed entry just reached (RowNumber, the position) is one a move may stop on:
  // the cursor's range and restricted key, as IsRowValid checks them, where the range is
  // checked once per listing (ListingInRange).
  bool ListedEntryValid(const TKDBFilterKeyList& List, int32_t RowNumber);
  // Whether the cursor's range holds the listing's first and last keys, and so every listed key
  // between them: worked out once per listing generation.
  bool ListingInRange(const TKDBFilterKeyList& List);
  // First or Last, and Next or Prior, over the listed keys.
  bool ListedEnd(const TKDBFilterKeyList& List, bool ToFirst, bool& FoundChanges);
  void ListedStep(const TKDBFilterKeyList& List, bool Forward, bool& FoundChanges);
  // While only the filter bitmap decides (no range, no restricted key), steps the position
  // along the private leaf (Forward: onwards) from an entry whose row the bitmap leaves out to
  // the first one it holds, or to the leaf's end entry. The walk would step onto and reject the
  // same entries one move each, checking each row number as this does; a step inside the leaf
  // changes neither BoF nor EoF once the walk's first step has cleared the end it leaves.
  void SkipFiltered(bool Forward);
  // Seeks the listed position's entry in the tree (by key when it is no longer there as listed);
  // False, still listed, with FoundChanges.
  bool SeekListed(bool& FoundChanges);

  TKDBLocalCursor* FCursor;  // borrowed: the owner
  // A listed position: a step onto a listed entry whose row passes and lies in the range with
  // no restricted key reaches that row without seeking the entry in the tree, since the cursor
  // reads only the row. FPendingRow (0: none) is then the position's row and FPendingKey its
  // key; the page and key stand where the last seek left them, and the leaf is not trusted
  // for a nearby search. Whatever needs the position in the tree seeks it first (SeekListed);
  // whatever replaces the position drops it. Invariant: FPendingRow != 0 only with FListedAt the
  // entry of FListedGeneration it came from.
  int32_t FPendingRow = 0;
  std::unique_ptr<TKDBContainedIndexKeyValues> FPendingKey;
  // The entry of the listing of generation FListedGeneration that GoToListed last reached (-1:
  // none); it stands for the position only while the position is still on its row.
  int64_t FListedAt = -1;
  uint64_t FListedGeneration = 0;
  // The listing generation ListingInRange last looked at (0: none) and what it found.
  uint64_t FRangeCheckedGeneration = 0;
  bool FListingInRange = false;
  // The row SkipFiltered stopped on, which the bitmap holds: the walk's look at that very entry,
  // next and at once, takes that answer (0: none; any look clears it).
  int32_t FBitmapPassed = 0;
  bool FRestrictedKey = false;
  int32_t FRestrictedPartialLength = 0;
  bool FRestrictedCaseInsensitive = false;
  std::unique_ptr<TKDBContainedIndexKeyValues> FRestrictedKeyValues;
};

// One filter layer of a local cursor; the layer owns every filter in it.
struct TKDBFilterLayer {
  std::unique_ptr<TKDBLocalFilters> QueryFilters;
  std::unique_ptr<TKDBLocalFilters> UserFilters;
  int32_t ActiveIndex = -1;
  TKDBRangeFilter* RangeFilter = nullptr;  // owned by UserFilters
  // Its keys bound the walk; its bitmap is read only while the filter bitmap is built, and is
  // left empty when its rows would be the filter bitmap's own (a listed expression range alone).
  std::unique_ptr<TKDBRangeFilter> BoundRangeFilter;
  std::unique_ptr<TKDBExprRangeFilter> ExprRangeFilter;
  bool SeqRange = false;
  std::unique_ptr<TKDBSeqRangeFilter> SeqRangeFilter;
};

// The navigators a released cursor leaves for the next cursor over the same table, so that a
// prepared query's execution does not make their pages and row buffers again: owned by whoever
// keeps them (a query manager) until a cursor takes them at its making, bound to no cursor
// meanwhile (no operation may run on them then). Index navigators by index number, null where
// none was made.
struct TKDBParkedNavigators {
  std::unique_ptr<TKDBCursorRowsetNavigator> Rowset;  // null: none kept
  std::vector<std::unique_ptr<TKDBCursorIndexNavigator>> Indexes;
  // The cursor's one filter layer, as a new cursor makes it: no query or user filter besides
  // its key range, every filter inactive with no bits and bound to no cursor, no handle given
  // out past the range's; with the cursor's filter bitmap, empty. Null: the next cursor makes
  // its own. Its filters keep their key buffers and readers, and both bitmaps their nodes.
  std::unique_ptr<TKDBFilterLayer> Layer;
  std::unique_ptr<TKDBSparseBitmap> FilterBitmap;
};

// What a released result cursor leaves for the next cursor of its query over the same table
// while that table's structure stands: its lists (TKDBCursor::TDefinition, with the origins
// and names its query gave its columns) and its key value lists, one per index, empty. Owned
// by whoever keeps it (a query manager) until a cursor takes it at its making.
struct TKDBParkedDefinition {
  TKDBVirtualTableManager* Table = nullptr;  // borrowed: the table it describes; null: none kept
  TKDBCursor::TDefinition Lists;
  std::vector<std::unique_ptr<TKDBIndexKeyValues>> KeyValues;
};

// The local cursor over a table manager, in physical row order.
//
// Position: the rowset navigator's row (number 0: none). A plain cursor that deleted its row
// keeps standing on that row number (status 1) until its next move.
// Change frame of every operation: CheckTableChanges lets the table manager look at its files
// (which takes the table's read lock), compares the table's update counter with FUpdateCounter
// and re-evaluates the filters when it moved; a navigator move that reports
// FoundChanges is repeated after CheckTableChanges; the table's read lock, which reading may
// take, is released when the operation ends, whatever it raised; a failure is logged with the
// operation's function code and raised again unchanged.
// Filters: one layer here (views add more). Bit n of FFilterBitmap set = row n passes every
// active filter; navigation walks it while ReadFiltersInEffect.
// Edit locks (pessimistic protocol): GetCurrentRow with LockIt takes an implicit lock that
// Update or Cancel gives back; LockRow takes explicit ones, recorded in the base's row locks,
// which only UnlockRow, UnlockAllRows, Delete of that row or release end.
// Release: ReleaseAll runs once (FReset), also from the destructor. A result cursor that is
// being destroyed may leave its column and index lists to its query at the very end of it (see
// TKDBParkedDefinition); one released earlier (a session's close) keeps them.
// Query results: a cursor bound to a query manager (SetQueryManager) shows that query's result;
// over a live result its expression columns follow the row: computed ones are evaluated when
// read, generated ones (FExpressionColumns with Generated) each time a row is read. Both are
// read-only and carry negative ids.
class TKDBLocalCursor : public TKDBCursor {
 public:
  // TableManagerToUse is borrowed and must be open; the cursor ends one use of it (Close) when
  // released. Navigators (may be null) are taken over when they were made over this table
  // manager's rowset and index managers, for as many indexes as it has now; else made anew.
  // Without MapColumns the cursor shows no column until its maker maps them (a query result
  // maps its own at once, so the table's columns would be mapped only to be thrown away).
  // Definition (may be null) is emptied; its lists are taken in place of copying the table's
  // definition when they describe this table manager as it stands (ReadDefinitionAdopted), which
  // the caller made sure of; the columns shown are then the ones they map.
  TKDBLocalCursor(TKDBVirtualTableManager* TableManagerToUse, const KString& CursorName, bool OpenReadOnly,
                  bool OpenExclusive, TKDBParkedNavigators* Navigators = nullptr, bool MapColumns = true,
                  TKDBParkedDefinition* Definition = nullptr);
  ~TKDBLocalCursor() override;
  TKDBLocalCursor(const TKDBLocalCursor&) = delete;
  TKDBLocalCursor& operator=(const TKDBLocalCursor&) = delete;

  TKDBVirtualTableManager* ReadTableManager() const { return FTableManager; }
  // Whether the cursor took a parked definition at its making (see the constructor).
  bool ReadDefinitionAdopted() const { return FDefinitionAdopted; }

  // Views read through this cursor, outermost first. The cursor holds one use of each and ends
  // it when released; null is ignored. With MaximumViewNesting already held: error 902.
  static constexpr int32_t MaximumViewNesting = ViewNestingLimit;
  void AddViewManager(TKDBSchemaObjectManager* ViewManager);
  int32_t ReadViewManagerCount() const { return static_cast<int32_t>(FViewManagers.size()); }
  TKDBSchemaObjectManager* ReadViewManager(int32_t Index) const {
    return FViewManagers[static_cast<size_t>(Index)];
  }
  // Error 902: the view ViewName is nested deeper than MaximumViewNesting.
  [[noreturn]] static void ViewNestingError(const KString& ViewName);
  TKDBCursorRowsetNavigator& ReadRowsetNavigator() const { return *FRowsetNavigator; }
  // Made on first use: most cursors move through one index, and a prepared statement makes a
  // cursor for every execution. Once made, finding it is an index into the list: every move
  // and every look at BoF or EoF of an indexed cursor finds its navigator.
  TKDBCursorIndexNavigator& GetIndexNavigator(int32_t IndexNumber) {
    const size_t slot = static_cast<size_t>(IndexNumber);
    if (slot < FIndexNavigators.size())
      if (TKDBCursorIndexNavigator* made = FIndexNavigators[slot].get()) return *made;
    return MakeIndexNavigator(IndexNumber);
  }
  TKDBSparseBitmap& ReadFilterBitmap() const { return *FFilterBitmap; }
  int32_t ReadUpdateCounter() const { return FUpdateCounter; }
  bool ReadStatic() const { return FStatic; }
  bool ReadConstrained() const { return FConstrained; }
  void WriteConstrained(bool Value) { FConstrained = Value; }

  // Binds the cursor to the query whose result it shows (null: none). The query it showed
  // before forgets it, the new one remembers it; the same query again changes nothing.
  // Borrowed: the query outlives the cursor or frees it first.
  void SetQueryManager(TKDBQueryManager* QueryManager);
  TKDBQueryManager* ReadQueryManager() const { return FQueryManager; }
  // A select item of Owner's query that this cursor shows as its column at Position: Tokens
  // (borrowed from Owner's tree, which outlives the cursor) are evaluated over the row in
  // Owner's context. Generated columns hold their value in the row and are evaluated on every
  // read; the others are computed columns of the column list.
  void AddExpressionColumn(int32_t Position, TKDBExprToken* Tokens, bool Generated, TKDBQueryManager* Owner);

  // A run of operations of one caller keeps the table's read lock from one operation to the
  // next once one of them took it (a lone operation gives it back at its end). Once
  // ReadLockHoldInterval ms passed since the hold began or last gave the lock up, the end of
  // the next operation (also one inside another; the clock is read once per stride of
  // operations, see TKDBClockStride) gives it up and pauses, so a writer waiting
  // for the table gets in; a later operation takes it again and sees the writer's rows. Holds
  // nest; the last EndReadLockHold gives the lock up.
  // A plain hold (a dataset filling its window) takes the lock, like a lone operation, only
  // when the files changed or must be read. A hold that TakesAtOnce (a statement reading its
  // sources, a stream save, an export, a scan for Locate) has its first operation take it in
  // any case: the run reads under it from its start.
  static constexpr uint32_t ReadLockHoldInterval = 250;
  // How long a long read waits, its lock given up, before it takes it again (ms): longer than a
  // waiting writer's poll of the lock (1 ms once it has waited a while), so that a writer that
  // is running sees the table free at least once, also on a busy machine.
  static constexpr uint32_t ReadLockPause = 3;
  void BeginReadLockHold() override { BeginReadLockHold(false); }
  void BeginReadLockHold(bool TakesAtOnce);
  void EndReadLockHold() noexcept override;
  bool ReadOwnUpdate(TOwnUpdate& Update) override;
  // A hold that takes at once, for the life of a scope.
  class TReadLockHold {
   public:
    explicit TReadLockHold(TKDBLocalCursor& Cursor) : FCursor(Cursor) { FCursor.BeginReadLockHold(true); }
    ~TReadLockHold() { FCursor.EndReadLockHold(); }
    TReadLockHold(const TReadLockHold&) = delete;
    TReadLockHold& operator=(const TReadLockHold&) = delete;

   private:
    TKDBLocalCursor& FCursor;
  };

  // ---- TKDBCursor --------------------------------------------------------------------------
  bool ReadRangeInEffect() override { return false; }
  TKDBKeyValues* ReadRangeStartValues() override { return nullptr; }
  TKDBKeyValues* ReadRangeEndValues() override { return nullptr; }
  bool GetNavigationBoF() override;
  bool GetNavigationEoF() override;
  bool ReadFiltersInEffect() override { return FStatic || FActiveFilters; }
  double ReadFilterExecutionTime() override { return FUserFilterExecutionTime; }
  int32_t ReadRowNumber() override;
  void WriteRowNumber(int32_t Value) override;
  int32_t ReadRowCount() override;
  int32_t ReadTotalRowCount() override;
  void ReadCurrentRow(TKDBCursorRow& Row) override;
  void NextRow() override;
  void PriorRow() override;
  void ReadBlobStream(int32_t RowVersion, int32_t BlockNumber, bool Compressed,
                      TKDBMemoryStream& Stream) override;
  void WriteBlobStream(int32_t RowVersion, int32_t& BlockNumber, int32_t& Size, int32_t Compression,
                       TKDBMemoryStream& Stream) override;
  void EvaluateComputedColumn(TKDBExprToken* Tokens, TKDBRowValues& RowValues, TKDBValue& Value) override;
  KString GetCollationName(int32_t ID) override;
  void First() override;
  void Next() override;
  void Prior() override;
  void Last() override;
  bool Refresh() override;
  bool LockRow(TKDBCursorRow& RowToLock, int32_t RetryCount, int32_t WaitTime) override;
  void UnlockRow(TKDBCursorRow& RowToUnlock) override;
  void UnlockAllRows() override;
  void InitializeRow(TKDBCursorRow& NewRow) override;
  void GetCurrentRow(TKDBCursorRow& CurrentRow, bool LockIt) override;
  bool Insert(TKDBCursorRow& NewRow) override;
  bool Update(TKDBCursorRow& ExistingRow) override;
  bool Delete(TKDBCursorRow& ExistingRow) override;
  void Cancel(TKDBCursorRow& ExistingRow) override;
  void Flush() override;
  bool SetToBookmark(TKDBKeyValues& BookmarkValues) override;
  bool SetToSequenceNumber(int32_t Value) override;
  bool SetToRowValues(TKDBRowValues& Values) override;
  bool Locate(TKDBMappedCursorColumns& ColumnsToSearch, TKDBValues& ColumnValues, int32_t PartialLength,
              bool CaseInsensitive) override;
  bool Find(TKDBKeyValues& Values, bool NearestMatch, bool CaseInsensitive) override;
  void SetRange(TKDBKeyValues& StartValues, TKDBKeyValues& EndValues) override;
  void CancelRange() override;
  void SetSequenceRange(int32_t StartSeqNumber, int32_t EndSeqNumber) override;
  void CancelSequenceRange() override;
  int32_t CreateFilter(const KString& FilterExpression, bool CaseInsensitiveMatch, bool NoPartialMatch,
                       bool OptimizationCosts) override;
  void DropFilter(int32_t FilterHandle) override;
  void ActivateFilter(int32_t FilterHandle) override;
  void DeactivateFilter(int32_t FilterHandle) override;
  void LoadFromStream(TKDBStream& SourceStream, int32_t BytesToLoad) override;
  void SaveToStream(TKDBStream& DestinationStream, bool WriteSize) override;
  void Import(const KString& ImportFile, const KString& StoreName, const TKDBStringsArray& ColumnsToImport,
              int32_t Format, int32_t Encoding, char16_t DelimiterChar, char16_t QuoteChar,
              const KString& DateFormatStr, const KString& TimeFormatStr, const KString& AMStr,
              const KString& PMStr, char16_t DecimalChar, const KString& TrueStr, const KString& FalseStr,
              bool UseHeaders, int32_t MaxRows) override;
  void Export(const KString& ExportFile, const KString& StoreName, const TKDBStringsArray& ColumnsToExport,
              int32_t Format, int32_t Encoding, char16_t DelimiterChar, char16_t QuoteChar,
              const KString& DateFormatStr, const KString& TimeFormatStr, const KString& AMStr,
              const KString& PMStr, char16_t DecimalChar, const KString& TrueStr, const KString& FalseStr,
              bool IncludeHeaders, int32_t MaxRows) override;
  void Copy(TKDBCursor& DestinationCursor) override;
  void Empty(bool IgnoreConstraints) override;
  TKDBCursor* StartCachedUpdates() override;
  void ApplyCachedUpdates(TKDBApplyUpdatesOptions ApplyOptions) override;
  void CancelCachedUpdates() override;

  // ---- Added here --------------------------------------------------------------------------
  virtual bool CheckRowFilters(TKDBRowValues& RowValues);
  // Without filters in effect True; else whether RowNumber's bit is set.
  virtual bool CheckFilterBitmap(int32_t RowNumber);
  // With filters in effect: CheckFilterBitmap of FirstRow + n as bit n, FirstRow - 1 a multiple
  // of 32 (not checked), read in one look at the bitmap. For a walk that asks of rows that
  // mostly lie together while the filters stay as they are.
  uint32_t ReadFilterBitmapWord(int32_t FirstRow) const;
  virtual bool SourceChanged();
  // Puts the navigation back on the cursor's current row after a change.
  virtual void ResyncPosition();
  // ResyncPosition where the rowset navigator has just read its row with nothing between: that
  // read is not repeated. Here nothing is left to do (the rowset navigator is the position).
  // KeyUnchanged: the row is one this cursor just wrote alone, setting no column of the active
  // index's key (ActiveKeyUnwritten), from the position it stood on.
  virtual void PlaceOnReadRow(bool KeyUnchanged) { (void)KeyUnchanged; }
  // One try: the rowset navigator onto RowNumber (<= 0 clears); FoundChanges re-checks the
  // table and asks the caller to loop.
  virtual void GotoRowNumber(int32_t RowNumber, int32_t Direction, bool& FoundChanges);
  virtual int32_t GetRowsetReadAhead(int32_t RowNumber, int32_t Direction, int32_t MaxReadAhead);
  virtual int32_t BuildFilterBitmap();
  // The keys of index IndexNumber listed for the rows the filters leave, when that index is the
  // active one and the filters leave so few rows that the top layer's expression range listed
  // them all; null otherwise. Borrowed until the filter bitmap is built again.
  const TKDBFilterKeyList* ListedKeys(int32_t IndexNumber);
  virtual void RebuildFilters();
  // Error 1009.
  [[noreturn]] virtual void ConstraintError();
  // Error 1002 "A locate error occurred (%s)".
  [[noreturn]] virtual void LocateError(const KString& Msg);
  virtual void ReleaseAll();
  virtual bool CheckRangeFilter(TKDBRangeFilter& Filter, TKDBRowValues& RowValues, int32_t IndexNumber);
  // A row of a live query result takes what the query's sources read through it (the first
  // source's active row, and that of every live view it is read through) and its generated
  // columns; any other row is left as read.
  virtual void UpdateLiveRow(TKDBCursorRow& Row);
  // Whether the cursor shows expression columns of a query (rows read straight from the table
  // lack them).
  bool ReadHasExpressionColumns() const { return !FExpressionColumns.empty(); }
  // A stored row of the table (Source) as this cursor shows it: Target (a row of this cursor)
  // takes its values and the live row's computations run on it.
  void LoadLiveRow(TKDBRowValues& Source, TKDBCursorRow& Target);
  void UpdateViewLiveRows(TKDBRowValues& RowValues);
  // Each generated column of RowValues evaluated again; a failure passes on.
  void EvaluateGeneratedColumns(TKDBRowValues& RowValues);
  // A row to write whose expression column was given a value is refused: the value would be
  // lost (error 1011, the assignment target is read-only).
  void CheckExpressionColumns(TKDBRowValues& RowValues);

  // Stands on row RowNumber and reads it into Row (no lock) in one operation, when the row is
  // there and passes the cursor's filters; False otherwise, the position then undefined. For a
  // walk that finds the row numbers itself (a join's seek or hash): the caller skips a refused
  // number and goes on with the next one. Direction NavigateForward reads the rows after it
  // into the row cache with it, for a walk that goes on upwards. FromFilterBitmap: RowNumber
  // was taken from this cursor's filter bitmap, which a static cursor under TWalkedWrites keeps
  // as it is (no own write and no change of the table rebuilds it), so its bit is not looked
  // up again there; elsewhere the flag changes nothing.
  bool ReadRowAt(int32_t RowNumber, TKDBCursorRow& Row, int32_t Direction = 0, bool FromFilterBitmap = false);
  // ReadRowAt (Direction 0) that leaves the cursor where it stood: for a walk that keeps its own
  // place among the rows and never asks the cursor's. A cursor that shows its stored rows copies
  // the row from the block cache (its block read there when missing) into Row, taking no buffer
  // of the row cache; any other reads it through ReadRowAt, which moves it.
  bool ReadRowAside(int32_t RowNumber, TKDBCursorRow& Row);
  // Visits the live rows the cursor shows, in its order, without moving the cursor. Each visit
  // finds the row either in Row (a row of this cursor), as ReadRowAt would read it, copied from
  // the row file's cache (Stored null), or where the block cache holds it (Stored: borrowed for
  // the visit, read only; Row then not set), which TakeStoredRow makes that same read into Row
  // (never longer than Stored). For a walk that takes what it needs of every row in one pass (a
  // hash join's build). False when the cursor shows more than its stored rows (see
  // ShowsStoredRows) or not in physical order, or the table changed during the walk: Visit may
  // then have seen some of the rows, and the caller walks the cursor instead. A failure of Visit
  // passes through unchanged, not logged as the cursor's.
  // With filters in effect the walk looks only at the rows they keep, never at every stored one.
  bool WalkStoredRows(TKDBCursorRow& Row, TKDBCallable<void(TKDBRowsetRow* Stored)> Visit);
  // Stored (a row of this cursor's table) as Row's whole header and column slots, its values to
  // be read afresh: what a read of the row makes of it, for a Row no longer than Stored.
  static void TakeStoredRow(TKDBCursorRow& Row, TKDBRowsetRow& Stored);
  // The current row's status, version and values as GetCurrentRow (no lock) would copy them
  // into a row of this cursor, read where they lie instead: the navigator's copy of the row.
  // Only while the cursor stands on a row and adds nothing of its own to one read (expression
  // columns, views over it, a client filter); null, nothing read, otherwise. Borrowed until the
  // cursor moves. A value read there reads what the row's copy would only where the two values
  // agree (TKDBStaticRowValue::ReadsAsCopyOf): the caller asks that of each value it reads.
  TKDBRowValues* PeekCurrentStoredRow(uint8_t& Status, int32_t& Version);
  // For its life, Update and Delete on a static cursor leave the cursor where it stands instead
  // of moving it onto the row written and reading that row back: a set-wide change that reads
  // each of its rows with ReadRowAt never looks at the position. With EveryRowWritten (the
  // change tests nothing of a row before writing it) ReadRowAt reads each row into the row
  // file's cache, where the lock's look and the write that follow find it read and parsed,
  // instead of reading it from the block cache a second time; with NoteRows each row read so is
  // noted to the table manager for its lock (NoteWalkedRow). Not nested.
  // With LockRows too (the walk locks each row it writes with DoLockRow(Row, false) right after
  // reading it), a read that LockReads allowed hands the row to the table manager to be locked
  // at once (LockReadRow); DoLockRow's caller asks TakeWalkLock first.
  class TWalkedWrites {
   public:
    TWalkedWrites(TKDBLocalCursor& Cursor, bool EveryRowWritten, bool NoteRows, bool LockRows = false)
        : FCursor(Cursor) {
      FCursor.FWalkedWrites = FCursor.FStatic;
      FFetching = FCursor.FWalkedWrites && EveryRowWritten && FCursor.FRowsetNavigator != nullptr;
      if (FFetching) FCursor.FRowsetNavigator->WriteFetchIntoCache(true);
      // What the cursor shows stays as it is for the walk: asked once, not at every row.
      FCursor.FWalkFetching = FFetching && FCursor.ShowsStoredRows();
      FCursor.FWalkNotes = FCursor.FWalkFetching && NoteRows;
      FLocks = FCursor.FWalkNotes && LockRows;
    }
    ~TWalkedWrites() {
      FCursor.FWalkedWrites = false;
      FCursor.FWalkFetching = false;
      FCursor.FWalkNotes = false;
      FCursor.FWalkLocks = false;
      FCursor.FWalkLockedRow = 0;
      if (FFetching) FCursor.FRowsetNavigator->WriteFetchIntoCache(false);
    }
    // The reads from now on may lock their rows: from where each row's lock follows its read
    // with nothing run in between (the change begun, progress asked only between rows).
    void LockReads() { FCursor.FWalkLocks = FLocks; }
    TWalkedWrites(const TWalkedWrites&) = delete;
    TWalkedWrites& operator=(const TWalkedWrites&) = delete;

   private:
    TKDBLocalCursor& FCursor;
    bool FFetching = false;  // the cursor's row navigator fetches into the cache until the end
    bool FLocks = false;     // LockRows asked, and the walk notes its rows
  };
  // Whether the walk's read of RowNumber locked it (see TWalkedWrites), as DoLockRow(Row, false)
  // would have: answered once, for the row last read.
  bool TakeWalkLock(int32_t RowNumber) {
    return RowNumber > 0 && std::exchange(FWalkLockedRow, 0) == RowNumber;
  }

  // For its life, Insert leaves the cursor where it stands instead of moving onto each row it
  // wrote and reading that row back: a statement inserting a set of rows never looks at the
  // position between them. Finish, on the way out that keeps the rows, moves the cursor onto the
  // last row written as the inserts would have left it; a way out by an exception leaves the
  // position to the batch's abort, which takes the rows back. Not nested.
  // Nor is the filter bitmap or the rows stamp looked at between the rows: on a cursor without
  // filters or ranges the bitmap's size and the view change of each row wait for the way out
  // (either one), where they are made once, as the last row would have left them.
  class TSetInserts {
   public:
    explicit TSetInserts(TKDBLocalCursor& Cursor) : FCursor(Cursor) {
      FCursor.FSetInserts = true;
      FCursor.FSetInsertsLastRow = 0;
    }
    ~TSetInserts() {
      FCursor.FSetInserts = false;
      FCursor.CatchUpUnfilteredInserts();
    }
    void Finish();
    TSetInserts(const TSetInserts&) = delete;
    TSetInserts& operator=(const TSetInserts&) = delete;

   private:
    TKDBLocalCursor& FCursor;
  };

  // Query filters: a statement's condition over this cursor, made by the query and data-change
  // managers. Tokens (borrowed; the statement's tree, which keeps owning it) is normalised in
  // place: when its root is replaced, the new root is put where the old one hung in its upper
  // token. LinkedToken, when given, is the FROM source the condition's own columns belong to;
  // columns of other sources become linked columns. The filter is added inactive to the top
  // layer's query filters and is owned by the cursor (borrowed by the caller until
  // DropQueryFilter or the cursor's release); a failure frees it and passes through unchanged.
  // The unused Integer argument of the original interface is kept as Reserved. Plan (borrowed,
  // may be null) is the query's plan: a condition whose choices it keeps is not optimised again.
  // Reversed: the condition is a join's driven the other way round than written (see
  // TKDBCompiledExpr::Normalize).
  TKDBQueryFilter* CreateQueryFilter(TKDBEvaluatorContext& ContextToUse, TKDBExprToken* Tokens,
                                     bool CaseInsensitiveMatch, bool NoPartialMatch, bool CostOptimization,
                                     double NoIndexThreshhold, int32_t Reserved, TKDBExprToken* LinkedToken,
                                     bool OptimizationOrder, TKDBQueryPlan* Plan = nullptr,
                                     bool Reversed = false);
  void DropQueryFilter(int32_t FilterHandle);
  // False: the evaluation was stopped through the session's progress; the filter is then left
  // inactive and the cursor shows what it showed before.
  bool ActivateQueryFilter(int32_t FilterHandle, bool WantProgress);

  // Parking (see TKDBParkedFilters). Takes the top layer's query filter whose condition root is Condition (if any) and the top
  // layer's expression range out of this cursor. Only while the cursor is being released (the
  // layer goes right after) and only for a cursor of one layer; otherwise nothing is taken.
  TKDBParkedFilters ParkFilters(TKDBExprToken* Condition) noexcept;
  // The navigators out of this cursor, on the same terms as ParkFilters (none otherwise), with
  // its filter layer and bitmap when ParkFilters left the layer as a new cursor makes it but
  // for its state (see TKDBParkedNavigators::Layer).
  TKDBParkedNavigators ParkNavigators() noexcept;
  // A parked query filter (made by CreateQueryFilter on an earlier cursor over this cursor's
  // table, for the same condition with the same settings) joins the top layer as that call
  // would add it: prepared, its access chosen again (or the plan's kept choices applied),
  // inactive. The cursor owns it from here; a failure frees it and passes through.
  TKDBQueryFilter* AdoptQueryFilter(std::unique_ptr<TKDBLocalFilter> Filter, bool CostOptimization,
                                    double NoIndexThreshhold, bool OptimizationOrder, TKDBQueryPlan* Plan);
  // A parked expression range replaces the top layer's (both inactive).
  void AdoptExprRangeFilter(std::unique_ptr<TKDBExprRangeFilter> Filter) noexcept;

  // Spare filter navigators: an index navigator a freed filter of this cursor made is kept here
  // (one per index number) and handed to the next filter of this cursor that reads that index,
  // rebound to it, so that a prepared query, which makes its filters again at every execution,
  // does not make their navigators (pages, keys) again. A spare serves only while the table
  // keeps the structure it was kept under (its index manager, index list, index count, column
  // count and structure checksum, and the navigator's index still in its place); otherwise
  // every spare is freed. None is kept while the cursor is being released.
  // Take answers null when none serves; Keep frees what it cannot keep.
  std::unique_ptr<TKDBFilterIndexNavigator> TakeSpareFilterNavigator(int32_t IndexNumber,
                                                                     TKDBLocalFilter& Filter) noexcept;
  void KeepSpareFilterNavigator(std::unique_ptr<TKDBFilterIndexNavigator> Navigator) noexcept;

  // Change detection: True (after re-evaluating the filters) when Force or the table's update
  // counter moved since this cursor last looked; always False while static.
  bool CheckTableChanges(bool Force);
  // CheckTableChanges without the look at the files: what this session itself changed is
  // followed. For an operation that reads nothing of the table, whose look the next operation
  // makes (as if a change had come just after this one's look).
  bool FollowTableCounter(bool Force);
  // A static cursor walks the slots its filter bitmap held when it was made static: no change
  // of the table, its own writes included, evaluates the bitmap again.
  void SetStatic(bool Value);
  // Whether a stored row of version RowVersion is one of the rows the cursor was made static
  // over, not one put since into a slot of its bitmap freed meanwhile (by an insert of this or
  // another process): the bitmap holds slots, not rows, and a walk by key meets such a row
  // wherever its key lies, or in the old row's place on a leaf read before. Rows put past the
  // bitmap's slots are left out by its count; a static walk's reader leaves these out with
  // them (as it leaves out a row deleted since), so that it reads no row added after it
  // began, in whatever order it walks. Always True while not static. Relies on a row's version
  // being the row file's next one when the row is added, kept for the row's life. Inline up to
  // the look at the row file's last version: a walk that nothing has added to since it began
  // asks it of every row.
  bool InStaticSet(int32_t RowVersion) const {
    return !FStatic || !FRowsetNavigator ||
           FRowsetNavigator->ReadRowsetManager()->ReadLastVersion() == FStaticLastVersion ||
           !AddedSinceStatic(RowVersion);
  }
  // InStaticSet's answer once a version was handed out since the cursor was made static.
  bool AddedSinceStatic(int32_t RowVersion) const;
  void EvaluateFilters(bool ForceUpdate);
  void UpdateActiveFilters();
  // Any filter of a layer active but Except (may be null): what UpdateActiveFilters records.
  bool AnyFilterActive(const TKDBLocalFilter* Except) const;
  void SetFilterBitmapSize();
  void DeactivateRangeFilters();
  void AddFilterLayer();
  void FreeFilterLayers() noexcept;
  int32_t ReadFilterLayer() const { return static_cast<int32_t>(FLayers.size()); }

  // Editing helpers the statement managers share.
  void BeginUpdate();
  void FlushUpdate();
  void EndUpdate();
  void AbortUpdate();
  void DoLockRow(TKDBCursorRow& Row, bool KeepLock);
  void DoUnlockRow(TKDBCursorRow& Row, bool ExplicitLock);
  void RefreshRow(TKDBCursorRow& RowToRefresh, bool SkipRowModifiedCheck, bool ForceRowModifiedCheck);
  void ReadLockedRow(TKDBCursorRow& Row);
  void CheckConstraint(TKDBRowValues& RowValues);
  void UpdateFilterRow(int32_t RowNumber, uint8_t RowStatus, TKDBRowValues& RowValues);
  // Whether UpdateFilterRow would only size the bitmap and mark a view change: not static, no
  // filter in effect and no range filter left active for its build to switch off.
  bool FiltersIdleForWrites();
  // The UpdateFilterRow that inserts under TSetInserts put off (FSetInsertsFilterDue), if any.
  void CatchUpUnfilteredInserts() noexcept;

  // Key routines over the cursor's key buffers (IndexNumber -1: the active index).
  void BuildKeyFromRow(TKDBRowValues& RowValues, int32_t IndexNumber);
  // What BuildKeyFromRow takes of a row for index IndexNumber: the row positions of the key's
  // values, in key order, and whether the key's RowID is the row's (else 0).
  void ReadKeyLayout(int32_t IndexNumber, std::vector<int32_t>& Positions, bool& WithRowID);
  // After a write of Written that the table has just unmarked: whether no value of the active
  // index's key columns, nor the row id, was set (neither mark). False without an active index.
  bool ActiveKeyUnwritten(TKDBRowValues& Written);
  TKDBIndexKeyValues& GetKeyValues(int32_t IndexNumber);
  void CopyKeyToValues(TKDBKeyValues& KeyValues, int32_t IndexNumber);
  // The rows at sequence numbers StartSeq to EndSeq of the index; with Within (borrowed for the
  // call; null: every row) the numbers count only the index entries of rows set there.
  void FillSequenceRangeBitmap(TKDBSparseBitmap& Bitmap, int32_t IndexNumber, int32_t StartSeq,
                               int32_t EndSeq, TKDBContainedIndexKeyValues& StartKey,
                               TKDBContainedIndexKeyValues& EndKey, const TKDBSparseBitmap* Within = nullptr);
  // The table's catalog index at IndexNumber. Borrowed.
  TKDBIndex* GetTableIndex(int32_t IndexNumber) const;

  // ---- Import and export (kdbexec_cursor_export.cpp, kdbexec_cursor_import.cpp) -------------
  // The workers over Store, whose transfer of FileName has begun; FileSize is the bytes to
  // import. False: stopped through the session's progress. A failure passes on; the caller
  // cancels the transfer, so a failed export leaves no file.
  bool ExportRows(TKDBStoreManager& Store, const KString& FileName, const TKDBStringsArray& ColumnsToExport,
                  const TKDBTextFileOptions& Options);
  bool ImportRows(TKDBStoreManager& Store, const KString& FileName, int64_t FileSize,
                  const TKDBStringsArray& ColumnsToImport, const TKDBTextFileOptions& Options);
  // The column map: each name a cursor column (without regard to case; error 401 otherwise);
  // empty: every non-hidden cursor column in order. Borrowed from the cursor's column list.
  std::vector<TKDBCursorTableColumn*> MapTextFileColumns(const TKDBStringsArray& ColumnNames);
  // 904 "Error importing the file %s into the %s %s at line %s and column %s (%s)".
  [[noreturn]] void ImportError(const KString& FileName, const KString& Msg, int32_t Column, int32_t Line);
  // 905 "Error exporting the %s %s to the file %s (%s)".
  [[noreturn]] void ExportError(const KString& FileName, const KString& Msg);
  // The table, or the view the cursor reads through, that import and export messages name.
  TKDBConfigObject* GetSourceObject() const;
  // The session of the cursor's local database (store, status messages, user).
  TKDBLocalSessionManager& TextFileSession() const;

  // ---- Streams and cached updates (kdbexec_cursor_stream.cpp, kdbexec_cursor_cached.cpp) -------
  // Error 1003 "An error occurred in the cursor stream (%s)".
  [[noreturn]] void StreamError(const KString& Msg);
  // Applies UpdatesSize bytes of saved update records from SourceStream's position to the table
  // (1305 when they are not there or do not hold together); nothing is applied on a failure.
  void LoadCachedUpdates(TKDBStream& SourceStream, int32_t UpdatesSize, TKDBLoadUpdatesOptions LoadOptions);
  // Borrowed: the cursor over the cached copy, null until StartCachedUpdates; owned by this
  // cursor and freed by ReleaseAll.
  TKDBLocalCursor* ReadCacheCursor() const { return FCacheCursor.get(); }

  // ---- Synchronizing with a bookmark held elsewhere (kdbexec_cursor_locate.cpp) ---------------
  // For a peer that keeps its own copy of the cursor's position (a server side, which this
  // system does not have). CreateSynchronizeRow makes the cursor's synchronize row (with
  // computed columns, owned here, made again by each call).
  void CreateSynchronizeRow();
  // Borrowed; null until CreateSynchronizeRow.
  TKDBCursorRow* ReadSynchronizeRow() const { return FSynchronizeRow.get(); }
  // Once per cursor: the navigator of the index the bookmarks follow goes to BookmarkValues,
  // takes the bookmark's BoF and EoF back, and the cursor goes to the row it stands on; later
  // calls do nothing, as they do on an indexed cursor, which keeps its position by key itself.
  // A plain cursor follows the index its ActiveIndexName names; without one: error 1000.
  void SynchronizeToBookmark(TKDBKeyValues& BookmarkValues, bool BookmarkBOF, bool BookmarkEOF);
  bool ReadSynchronized() const { return FSynchronized; }

 private:
  // The cached copy's cursor; it belongs to the cache session's database, which outlives it
  // (ReleaseAll frees it before this cursor's session closes its cache).
  std::unique_ptr<TKDBLocalCursor> FCacheCursor;
  // Frees the cache cursor with its cache table (nothing without one).
  void ReleaseCacheCursor();
  // The recorded updates of the cache cursor replayed on this cursor's table in one batch.
  void ReplayUpdates(TKDBStream& SourceStream, int64_t UpdatesSize, TKDBLoadUpdatesOptions LoadOptions);

 protected:
  using TFilterLayer = TKDBFilterLayer;
  TFilterLayer& TopLayer() { return *FLayers.back(); }

  // Runs Body in the change frame: the read lock released at the end of the outermost frame
  // (whatever Body raised), a failure logged with FunctionCode (0: not logged) and raised again.
  void RunFrame(int32_t FunctionCode, TKDBCallable<void()> Body);
  // Repeats Move until it completes without FoundChanges, re-checking the table in between.
  // Nearly every move completes at its first try, which runs here; the retries out of line.
  void ChangeLoop(TKDBCallable<void(bool& FoundChanges)> Move) {
    bool foundChanges = false;
    Move(foundChanges);
    if (foundChanges) RetryAfterChanges(Move);
  }
  // ChangeLoop once Move's first try found changes.
  void RetryAfterChanges(TKDBCallable<void(bool& FoundChanges)> Move);
  void ReleaseReadLock() noexcept;
  void LogFailure(const std::exception& E, int32_t FunctionCode) noexcept;
  TKDBRowLockProtocol RowLockProtocol();
  void ActivateUserFilter(int32_t FilterHandle);
  void DeactivateUserFilter(int32_t FilterHandle);
  // The filter operations on one filter list of the top layer. A failed or stopped activation
  // leaves the list as it was (the filter back to its former state, its dependants rebuilt).
  bool ActivateInLayer(TKDBLocalFilters& Filters, int32_t FilterHandle, bool WantProgress);
  // The part of CreateQueryFilter and AdoptQueryFilter after the tree is in place: Filter
  // prepared on the top layer's index, its access chosen (Plan's kept choices where it has
  // them), added to the top layer's query filters.
  TKDBQueryFilter* AddQueryFilter(std::unique_ptr<TKDBQueryFilter> Filter, TKDBExprToken* Root,
                                  bool CostOptimization, double NoIndexThreshhold, bool OptimizationOrder,
                                  TKDBQueryPlan* Plan);
  void RestoreAfterFailedActivation(TKDBLocalFilters& Filters, TKDBLocalFilter& Filter, bool WasActive) noexcept;
  void DeactivateInLayer(TKDBLocalFilters& Filters, int32_t FilterHandle);
  // BeforeRemoval (may be empty) sees the filter before it is freed.
  void DropFromLayer(TKDBLocalFilters& Filters, int32_t FilterHandle,
                     const std::function<void(TKDBLocalFilter&)>& BeforeRemoval);
  // The cursor's row buffer takes Row's header and values after a write of this cursor;
  // without MoveOnto (an insert under TSetInserts) the cursor stays and the row is noted.
  // KeyUnchanged as PlaceOnReadRow's.
  void TakeWrittenRow(TKDBCursorRow& Row, bool MoveOnto = true, bool KeyUnchanged = false);
  // Moves the cursor onto RowNumber, which this cursor wrote, reading the stored row.
  void MoveOntoWrittenRow(int32_t RowNumber, bool KeyUnchanged = false);
  // After an update of a cursor whose rows follow its table alone moved the cursor onto Row's
  // stored row: when the stored slots are Row's bytes, Row takes the stored header (its values
  // reset, as a read would leave them) and True is the answer; otherwise Row stays as it is.
  bool TakeStoredRowHeader(TKDBCursorRow& Row);
  // The rows shown may differ from now on though the table did not change (ReadRowsStamp).
  void MarkViewChange() {
    ++FViewChanges;
    RefreshRowsStamp();
  }
  // The rows stamp: the table's change counter as the cursor last saw it, with the count of the
  // cursor's own changes of filters, ranges and order; 0 for a cursor whose rows follow more
  // than its table (RowsFollowTable). Called after every change of what it is made of.
  void RefreshRowsStamp() { WriteRowsStamp(RowsFollowTable() ? RowsStamp(FUpdateCounter) : 0); }

  std::vector<std::unique_ptr<TFilterLayer>> FLayers;
  // SynchronizeToBookmark has run (from creation on an indexed cursor).
  bool FSynchronized = false;
  std::unique_ptr<TKDBCursorRow> FSynchronizeRow;

 private:
  // The table's columns and indexes; the table's columns shown when MapColumns.
  void CopyTableDefinition(bool MapColumns);
  // Definition (emptied either way) when its lists and key values describe TableManagerToUse
  // with its index and column counts now; else an empty one (no Table), what it held freed.
  static TKDBParkedDefinition TakeMatchingDefinition(TKDBVirtualTableManager* TableManagerToUse,
                                                     TKDBParkedDefinition* Definition);
  // The public constructor's work, given the definition it takes (or none: no Table): a matching
  // one's lists go straight into the base, which then makes no empty ones of its own to drop.
  TKDBLocalCursor(TKDBVirtualTableManager* TableManagerToUse, const KString& CursorName, bool OpenReadOnly,
                  bool OpenExclusive, TKDBParkedNavigators* Navigators, bool MapColumns,
                  TKDBParkedDefinition&& Definition);
  // See the constructor: Navigators is emptied, what is not taken freed; a parked filter layer
  // is taken with them.
  void TakeNavigators(TKDBParkedNavigators& Navigators, int32_t IndexCount);
  // Moves the filter layer and bitmap into Parked, emptied, when the layer holds nothing a new
  // cursor's would not (see TKDBParkedNavigators::Layer); else leaves them.
  void ParkFilterLayer(TKDBParkedNavigators& Parked) noexcept;
  // GetIndexNavigator's first use of IndexNumber; a number outside the table's indexes throws
  // std::out_of_range.
  TKDBCursorIndexNavigator& MakeIndexNavigator(int32_t IndexNumber);

  TKDBVirtualTableManager* FTableManager;  // borrowed; one use of it held until ReleaseAll
  // Borrowed: the database that registered this cursor; it outlives the cursor and frees it at
  // its close at the latest.
  TKDBSchemaObjectOwner* FDatabaseManager;
  std::vector<TKDBSchemaObjectManager*> FViewManagers;  // borrowed; one use of each held until ReleaseAll
  std::unique_ptr<TKDBCursorRowsetNavigator> FRowsetNavigator;
  std::vector<std::unique_ptr<TKDBCursorIndexNavigator>> FIndexNavigators;  // by index number; null until used
  // The structure the spare filter navigators were kept under (see TakeSpareFilterNavigator).
  struct TSpareStamp {
    TKDBIndexManager* IndexManager = nullptr;  // borrowed, compared only
    TKDBIndexes* Indexes = nullptr;            // borrowed, compared only
    int32_t IndexCount = 0;
    int32_t ColumnCount = 0;
    uint32_t CheckSum = 0;  // a stored table's structure checksum; 0 for others
    bool operator==(const TSpareStamp&) const = default;
  };
  TSpareStamp SpareStampNow() const;
  TSpareStamp FSpareStamp;
  // By index number; null: none kept for that index.
  std::vector<std::unique_ptr<TKDBFilterIndexNavigator>> FSpareFilterNavigators;
  std::vector<std::unique_ptr<TKDBIndexKeyValues>> FKeyValues;
  std::unique_ptr<TKDBSparseBitmap> FFilterBitmap;
  // ReadFilterBitmapWord's last word as the bitmap's tree held it: the bits of rows FWordFirst
  // on, read while the bitmap's ReadChanges answered FWordChanges (which no other bitmap, nor
  // this one changed since, answers). FWordFirst 0: none read.
  mutable int32_t FWordFirst = 0;
  mutable uint32_t FWordBits = 0;
  mutable uint64_t FWordChanges = 0;
  int32_t FFilterRowCount = 0;
  bool FActiveFilters = false;
  double FUserFilterExecutionTime = 0;
  int32_t FUpdateCounter = 0;
  // The process's counters stamp read just before the table's counter was last found to be
  // FUpdateCounter (0: not since the cursor was made): while the stamp reads the same, no
  // counter of any table moved, so the table's still is FUpdateCounter and a step need not sum
  // its files' counters again. Only FollowTableCounter sets it; every other write of
  // FUpdateCounter takes the table's counter of the moment, which keeps it true.
  uint64_t FCounterStamp = 0;
  uint32_t FViewChanges = 0;  // the cursor's own changes of filters, ranges and order
  // The last Update, when it wrote its row and nothing else (ReadOwnUpdate); reset by the next.
  TOwnUpdate FOwnUpdate;
  bool FOwnUpdateClean = false;
  // The stamp for the table's change counter Counter.
  uint64_t RowsStamp(int32_t Counter) const {
    return (uint64_t{1} << 63) | (static_cast<uint64_t>(FViewChanges & 0x7FFFFFFFu) << 32) |
           static_cast<uint32_t>(Counter);
  }
  // Whether the rows shown follow the table alone: not static, no query's result, views or
  // expression columns (a client row filter the base answers for).
  bool RowsFollowTable() const {
    return !FStatic && FQueryManager == nullptr && FViewManagers.empty() && FExpressionColumns.empty();
  }
  // Moves whenever a file of the table drops what it cached: a change on disk found by a look,
  // an undone statement, a rollback.
  uint64_t ReadCacheGenerations();
  bool FConstrained = false;
  bool FStatic = false;
  // The row file's last row version when the cursor was made static: every version handed out
  // since is a row added since (see InStaticSet).
  int32_t FStaticLastVersion = 0;
  bool FWalkedWrites = false;  // see TWalkedWrites; only while FStatic
  // A TWalkedWrites that fetches into the cache is open over a cursor that shows its stored
  // rows: ReadRowAt copies each row from its cached buffer into the caller's row, the navigator
  // left where it stood.
  bool FWalkFetching = false;
  bool FWalkNotes = false;         // under FWalkFetching: each live row read is noted (NoteWalkedRow)
  bool FWalkLocks = false;     // under FWalkNotes: a live row read is locked where it can be (LockReadRow)
  int32_t FWalkLockedRow = 0;  // the row a read locked, until TakeWalkLock; 0: none
  bool FSetInserts = false;        // see TSetInserts
  int32_t FSetInsertsLastRow = 0;  // the last row Insert wrote under TSetInserts; 0 for none
  // An insert under TSetInserts put off its UpdateFilterRow, which the cursor's filters left
  // without work of its own (FiltersIdleForWrites); made once by the set's end.
  bool FSetInsertsFilterDue = false;
  bool FReset = false;
  bool FResetting = false;
  bool FDefinitionAdopted = false;
  // Set by the destructor: only a cursor that goes leaves its lists to its query (one merely
  // released, as at a session's close, may still be read).
  bool FGoing = false;
  int32_t FFrameDepth = 0;  // operations running (one inside another, e.g. Locate's scan)
  int32_t FReadLockHolds = 0;
  // Whether each hold under way takes at once, innermost last (holds end in reverse order);
  // FReadLockHoldsTakingAtOnce counts those that do.
  std::vector<bool> FReadLockHoldKinds;
  int32_t FReadLockHoldsTakingAtOnce = 0;
  uint32_t FReadLockHoldTicks = 0;  // when the hold began or last gave the lock up
  // Spares the operations of a hold most of their clock reads.
  TKDBClockStride FReadLockHoldClock{ReadLockHoldInterval};
  // The end of the outermost operation: the read lock given back, or kept while held.
  void EndOperation() noexcept;
  // Inside a hold that kept the read lock for ReadLockHoldInterval ms: gives it up, pauses for
  // a waiting writer and answers True (the next look at the table takes it again); else False.
  bool PauseReadLockWhenDue() noexcept;

  // Locate without an index: the rows the cursor shows are compared as they lie in the row
  // file's cache, each in its stored form against Values (no copy, no decoding of the other
  // columns), in physical order. In physical order the first match is the cursor's; in index
  // order the scan only decides when no row or exactly one matches, and a second match leaves
  // the choice to the walk in the cursor's order (ssUndecided), as does a change of the table
  // seen during the scan or a cursor whose rows are more than stored rows (see
  // StoredRowsComparable). RowNumber: the match of ssMatch.
  enum TStoredScan { ssNoMatch, ssMatch, ssUndecided };
  TStoredScan ScanStoredRows(TKDBMappedCursorColumns& Columns, TKDBValues& Values, int32_t PartialLength,
                             bool CaseInsensitive, int32_t& RowNumber);
  // Whether the cursor shows its table's stored rows as they are (no client row filter, query,
  // view, key range or text index order) and Columns are stored columns read in place (not
  // computed, not large objects): then a stored row matches exactly when the cursor's row does.
  bool StoredRowsComparable(TKDBMappedCursorColumns& Columns);
  // Whether the rows the cursor shows are its table's stored rows as they are, in the order of
  // the row file or of a plain index: no client row filter, query, view, expression column, key
  // range or text index order.
  bool ShowsStoredRows();
  // ReadRowAt's way under a fetching TWalkedWrites for a cursor that shows its stored rows:
  // RowNumber fetched into the row cache and copied from there into Row (no longer than a
  // stored row), the navigator not moved; False past the file's end. Under FWalkNotes a live
  // row read is noted to the table manager (NoteWalkedRow) for the lock that follows.
  bool ReadCachedRow(int32_t RowNumber, TKDBCursorRow& Row, int32_t Direction);
  // ReadRowAside's own row of the row file, which the block's bytes are read into (owned; made
  // on first use).
  std::unique_ptr<TKDBRowsetRow> FAsideRow;

  TKDBQueryManager* FQueryManager = nullptr;  // borrowed; see SetQueryManager
  struct TExpressionColumn {
    int32_t Position;
    TKDBExprToken* Tokens;  // borrowed from Owner's tree
    bool Generated;
    TKDBQueryManager* Owner;  // borrowed; evaluates in its context
  };
  std::vector<TExpressionColumn> FExpressionColumns;
  const TExpressionColumn* FindExpressionColumn(TKDBExprToken* Tokens) const;
  void EvaluateExpression(const TExpressionColumn& Column, TKDBRowValues& RowValues, TKDBValue& Target);
};

// The local cursor in the order of one index (the active index). The active index navigator
// decides order and position; the rowset navigator then stands on that entry's row.
class TKDBIndexedLocalCursor : public TKDBLocalCursor {
 public:
  TKDBIndexedLocalCursor(TKDBVirtualTableManager* TableManagerToUse, const KString& CursorName,
                         bool OpenReadOnly, bool OpenExclusive, TKDBParkedNavigators* Navigators = nullptr,
                         bool MapColumns = true, TKDBParkedDefinition* Definition = nullptr);

  int32_t ReadActiveIndex() override { return FActiveIndex; }
  void WriteActiveIndex(int32_t Value) override;
  bool ReadRangeInEffect() override;
  TKDBKeyValues* ReadRangeStartValues() override;
  TKDBKeyValues* ReadRangeEndValues() override;
  bool GetNavigationBoF() override;
  bool GetNavigationEoF() override;
  int32_t ReadRowNumber() override;
  void NextRow() override;
  void PriorRow() override;
  void First() override;
  void Next() override;
  void Prior() override;
  void Last() override;
  bool SetToBookmark(TKDBKeyValues& BookmarkValues) override;
  bool SetToSequenceNumber(int32_t Value) override;
  bool SetToRowValues(TKDBRowValues& Values) override;
  bool Find(TKDBKeyValues& Values, bool NearestMatch, bool CaseInsensitive) override;
  void SetRange(TKDBKeyValues& StartValues, TKDBKeyValues& EndValues) override;
  void CancelRange() override;
  void SetSequenceRange(int32_t StartSeqNumber, int32_t EndSeqNumber) override;
  void CancelSequenceRange() override;
  void ResyncPosition() override;
  void PlaceOnReadRow(bool KeyUnchanged) override;
  int32_t GetRowsetReadAhead(int32_t RowNumber, int32_t Direction, int32_t MaxReadAhead) override;
  bool CheckRangeFilter(TKDBRangeFilter& Filter, TKDBRowValues& RowValues, int32_t IndexNumber) override;

 private:
  TKDBCursorIndexNavigator& ActiveNavigator() { return GetIndexNavigator(FActiveIndex); }
  // The active index navigator's move, then the rowset navigator onto its row; a change found
  // by the index move repeats both, one found by the row read repeats the row read only.
  // KnownRow (when given, borrowed for the call) is where IndexMove leaves the navigator's
  // ReadRowNumber as it read it, or NoSettledRow where it read none: then it is read here.
  void MoveFrame(TKDBCallable<void(bool& FoundChanges)> IndexMove, int32_t Direction,
                 const int32_t* KnownRow = nullptr);
  // NextRow (Forward) and PriorRow with an active index.
  void StepFrame(bool Forward);
  // ResyncPosition with an active index and the rowset navigator on a row: the active index's
  // navigator onto that row's key, and the rowset navigator onto the row it reaches. Where the
  // navigator provably stands there already (SettleOnEntry: after a write that left the index's
  // tree alone, say), no descent; the row is then read again unless RowRead.
  void ResyncOnKey(bool RowRead);

  int32_t FActiveIndex = -1;
  // Whether the rows ahead of a step lie scattered, so that the step asks the processor for
  // them, and the steps left before that is judged again (see StepFrame).
  static constexpr int32_t PrefetchJudgeSteps = 15;
  bool FPrefetchScattered = false;
  int32_t FPrefetchPause = 0;
};

}  // namespace kdb
