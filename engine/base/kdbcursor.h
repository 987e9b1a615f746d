// The cursor: the interface of every open table, view or query result, through which the
// dataset components and the statement executor navigate, read, edit, search, filter, stream
// and cache rows. The base keeps what every cursor shares (columns, cursor columns, indexes and
// the active index, bookmark columns, row locks, the error messages, the client-side row filter
// and key population); the local engine's cursors implement the rest.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "engine/base/kdbcursor_columns.h"
#include "engine/base/kdbcursor_row.h"
#include "engine/base/kdbnavigate.h"
#include "engine/base/kdbrow.h"

namespace kdb {

// The client-side row filter: sets Accept for the cursor's FilterRow (which starts False).
using TKDBFilterRowEvent = std::function<void(bool& Accept)>;

enum TKDBApplyUpdatesOption : int32_t {
  aoMergeDuplicateInserts,
  aoIgnoreMissingUpdates,
  aoInsertMissingUpdates
};
using TKDBApplyUpdatesOptions = TSet<TKDBApplyUpdatesOption, 3>;

// The handle object of a filter created on a cursor.
class TKDBFilter : public TKDBHandleObject {};

// Error codes of the cursor's own failures.
constexpr int32_t CursorReadOnlyErrorCode = 1000;
constexpr int32_t CursorFilterErrorCode = 1001;

// State of a cursor (the base's part):
//   created   Create: no columns, no indexes, no active index, no locks; RowsToRead 1
//   open      the concrete cursor has filled Columns, CursorColumns and Indexes and chosen the
//             active index; navigation keeps BoF and EoF as its navigation reports them
//             (UpdateBoFEoF): BoF set after First or a Prior that stopped at the first row,
//             EoF after Last or a Next that stopped at the last, both set when there is no row
//   destroyed the validation row, validation columns, row locks, indexes, bookmark columns,
//             cursor columns and column list are freed in that order
// Invariants: BookmarkColumns is a copy of the active index's key columns and BookmarkRowID
// says whether bookmarks end with the row id (every index but the primary key); the filter
// row's bookmark values follow the active index. Every row is laid out by Columns as they were
// when it was made, so rows never outlive a change of Columns (ReleaseWorkRows for the cursor's
// own). Row locks recorded here are this cursor's and are released by UnlockRow, UnlockAllRows
// or destruction.
//
// A cursor is used by one thread at a time (its session's); nothing here locks.
class TKDBCursor : public TKDBHandleObject {
 public:
  TKDBCursor(const KString& CursorName, int32_t CharacterSetToUse, bool OpenReadOnly, bool OpenExclusive);
  ~TKDBCursor() override;

  const KString& ReadName() const { return FName; }
  int32_t ReadCharacterSet() const { return FCharacterSet; }
  bool ReadReadOnly() const { return FReadOnly; }
  bool ReadExclusive() const { return FExclusive; }
  bool ReadBoF() const { return FBoF; }
  bool ReadEoF() const { return FEoF; }
  int32_t ReadRowsToRead() const { return FRowsToRead; }
  void WriteRowsToRead(int32_t Value) { FRowsToRead = Value; }
  TKDBCursorTableColumns& ReadColumns() const { return *FColumns; }
  TKDBCursorColumns& ReadCursorColumns() const { return *FCursorColumns; }
  TKDBBookmarkColumns& ReadBookmarkColumns() const { return *FBookmarkColumns; }
  bool ReadBookmarkRowID() const { return FBookmarkRowID; }
  TKDBCursorIndexes& ReadIndexes() const { return *FIndexes; }
  TKDBRowLocks& ReadRowLocks() const { return *FRowLocks; }
  const KString& ReadActiveIndexName() const { return FActiveIndexName; }
  // An empty name chooses the primary key, else the first plain index; another name is looked
  // up without regard to case (error 401 when missing). The same name again changes nothing.
  void WriteActiveIndexName(const KString& Value);
  // Borrowed; the row the client row filter looks at, null until a filter first runs.
  TKDBCursorRow* ReadFilterRow() const { return FFilterRow.get(); }
  const TKDBFilterRowEvent& ReadOnFilterRow() const { return FOnFilterRow; }
  void WriteOnFilterRow(TKDBFilterRowEvent Value) { FOnFilterRow = std::move(Value); }

  // ---- Virtual operations -----------------------------------------------------------------
  // Position of the active index in Indexes; -1 here (no index).
  virtual int32_t ReadActiveIndex();
  // For a position other than the current one and within Indexes: the bookmark columns, the
  // row-id flag and the active index name follow that index. Cursors with indexes store the
  // position after calling this.
  virtual void WriteActiveIndex(int32_t Value);
  virtual bool ReadRangeInEffect() = 0;
  // Borrowed, or null without a range.
  virtual TKDBKeyValues* ReadRangeStartValues() = 0;
  virtual TKDBKeyValues* ReadRangeEndValues() = 0;
  // Error 1000 "An error occurred with the cursor <name> (An attempt was made to update a
  // read-only cursor)".
  [[noreturn]] virtual void RaiseReadOnlyError();
  // BoF and EoF as the cursor's navigation reports them; the stored flags here.
  virtual bool GetNavigationBoF();
  virtual bool GetNavigationEoF();
  // Error 1001 "A filter error occurred (<Msg>)".
  [[noreturn]] virtual void RaiseFilterError(const KString& Msg);
  virtual bool ReadFiltersInEffect() = 0;
  // Seconds the last filter activation took.
  virtual double ReadFilterExecutionTime() = 0;
  virtual int32_t ReadRowNumber() = 0;
  virtual void WriteRowNumber(int32_t Value) = 0;
  // Whether the current row is among this cursor's row locks.
  virtual bool ReadRowLocked();
  virtual int32_t ReadRowCount() = 0;
  virtual int32_t ReadTotalRowCount() = 0;
  // The navigation's current row into Row, without locking.
  virtual void ReadCurrentRow(TKDBCursorRow& Row) = 0;
  // The raw moves the client row filter walks with (no filter event).
  virtual void NextRow() = 0;
  virtual void PriorRow() = 0;
  virtual void ReadBlobStream(int32_t RowVersion, int32_t BlockNumber, bool Compressed,
                              TKDBMemoryStream& Stream) = 0;
  virtual void WriteBlobStream(int32_t RowVersion, int32_t& BlockNumber, int32_t& Size, int32_t Compression,
                               TKDBMemoryStream& Stream) = 0;
  virtual void EvaluateComputedColumn(TKDBExprToken* Tokens, TKDBRowValues& RowValues, TKDBValue& Value) = 0;
  virtual KString GetCollationName(int32_t ID) = 0;
  virtual void First() = 0;
  virtual void Next() = 0;
  virtual void Prior() = 0;
  virtual void Last() = 0;
  virtual bool Refresh() = 0;
  // Records the row in the row locks (owner this cursor, kept past the transaction); no wait.
  virtual bool LockRow(TKDBCursorRow& RowToLock, int32_t RetryCount, int32_t WaitTime);
  virtual void UnlockRow(TKDBCursorRow& RowToUnlock);
  virtual void UnlockAllRows();
  // A new row of this cursor's columns; the caller owns it.
  virtual std::unique_ptr<TKDBCursorRow> CreateRow(bool CreateComputedColumns);
  // Every column of NewRow null.
  virtual void InitializeRow(TKDBCursorRow& NewRow);
  virtual void GetCurrentRow(TKDBCursorRow& CurrentRow, bool LockIt) = 0;
  // The current row made ready to insert as a new one: no number, no update counter, row id
  // 0, BLOBs loaded, every value modified.
  virtual void CloneCurrentRow(TKDBCursorRow& NewRow);
  virtual bool Insert(TKDBCursorRow& NewRow) = 0;
  virtual bool Update(TKDBCursorRow& ExistingRow) = 0;
  virtual bool Delete(TKDBCursorRow& ExistingRow) = 0;
  virtual void Cancel(TKDBCursorRow& ExistingRow) = 0;
  virtual void Flush() = 0;
  virtual bool SetToBookmark(TKDBKeyValues& BookmarkValues) = 0;
  virtual bool SetToSequenceNumber(int32_t Value) = 0;
  virtual bool SetToRowValues(TKDBRowValues& Values) = 0;
  virtual bool Locate(TKDBMappedCursorColumns& ColumnsToSearch, TKDBValues& ColumnValues,
                      int32_t PartialLength, bool CaseInsensitive) = 0;
  // Row's key values <- Row's values of the first ColumnCount key columns of the active index
  // (-1: all of them); empty without an active index.
  virtual void PopulateKey(TKDBCursorRow& Row, int32_t ColumnCount);
  virtual bool Find(TKDBKeyValues& Values, bool NearestMatch, bool CaseInsensitive) = 0;
  virtual void SetRange(TKDBKeyValues& StartValues, TKDBKeyValues& EndValues) = 0;
  virtual void CancelRange() = 0;
  virtual void SetSequenceRange(int32_t StartSeqNumber, int32_t EndSeqNumber) = 0;
  virtual void CancelSequenceRange() = 0;
  // Answers the filter's handle.
  virtual int32_t CreateFilter(const KString& FilterExpression, bool CaseInsensitiveMatch,
                               bool NoPartialMatch, bool OptimizationCosts) = 0;
  virtual void DropFilter(int32_t FilterHandle) = 0;
  virtual void ActivateFilter(int32_t FilterHandle) = 0;
  virtual void DeactivateFilter(int32_t FilterHandle) = 0;
  // BytesToLoad 0 loads all.
  virtual void LoadFromStream(TKDBStream& SourceStream, int32_t BytesToLoad) = 0;
  virtual void SaveToStream(TKDBStream& DestinationStream, bool WriteSize) = 0;
  // Format 0 delimited, 1 XML; Encoding -1 the cursor's character set, 0 ANSI, 1 Unicode.
  virtual void Import(const KString& ImportFile, const KString& StoreName,
                      const TKDBStringsArray& ColumnsToImport, int32_t Format, int32_t Encoding,
                      char16_t DelimiterChar, char16_t QuoteChar, const KString& DateFormatStr,
                      const KString& TimeFormatStr, const KString& AMStr, const KString& PMStr,
                      char16_t DecimalChar, const KString& TrueStr, const KString& FalseStr, bool UseHeaders,
                      int32_t MaxRows) = 0;
  virtual void Export(const KString& ExportFile, const KString& StoreName,
                      const TKDBStringsArray& ColumnsToExport, int32_t Format, int32_t Encoding,
                      char16_t DelimiterChar, char16_t QuoteChar, const KString& DateFormatStr,
                      const KString& TimeFormatStr, const KString& AMStr, const KString& PMStr,
                      char16_t DecimalChar, const KString& TrueStr, const KString& FalseStr,
                      bool IncludeHeaders, int32_t MaxRows) = 0;
  virtual void Copy(TKDBCursor& DestinationCursor) = 0;
  virtual void Empty(bool IgnoreConstraints) = 0;
  // Borrowed: the cursor over the cached copy (the same one on every call).
  virtual TKDBCursor* StartCachedUpdates() = 0;
  virtual void ApplyCachedUpdates(TKDBApplyUpdatesOptions ApplyOptions) = 0;
  virtual void CancelCachedUpdates() = 0;
  // A run of operations that belong together (a dataset filling its window of records) keeps
  // what they share with other sessions, such as a table's read lock, from one operation to
  // the next, until the run ends. Runs nest, and every Begin is paired with an End. The base
  // keeps nothing.
  virtual void BeginReadLockHold() {}
  virtual void EndReadLockHold() noexcept {}
  // A number for the state of the rows the cursor shows: two reads under one stamp saw the
  // same rows in the same order. 0: the cursor cannot tell (the base cannot, nor can any cursor
  // under a client row filter). Read with every row a dataset takes, so kept, not computed.
  uint64_t ReadRowsStamp() const { return FOnFilterRow ? 0 : FRowsStamp; }
  // The last Update of this cursor, when it wrote its row and changed nothing else: the stamp
  // the rows had just before it (comparable with ReadRowsStamp's), the stamp they have after
  // it, and the row written, on which the cursor stood afterwards. RowStored: the row given to
  // Update holds the stored row as a read of the current row would give it (the write stored
  // its bytes as they are), so it need not be read again. False otherwise (the base).
  struct TOwnUpdate {
    uint64_t Before = 0;
    uint64_t After = 0;
    int32_t RowNumber = 0;
    bool RowStored = false;
  };
  virtual bool ReadOwnUpdate(TOwnUpdate& Update) {
    (void)Update;
    return false;
  }

  // ---- Shared bookkeeping -----------------------------------------------------------------
  // Borrowed: the index at ReadActiveIndex, or null when none is active.
  TKDBCursorIndex* GetActiveIndexObject();
  // RaiseReadOnlyError when the cursor is read-only; cursors call it before every change.
  void CheckReadOnly();
  // BoF and EoF <- the navigation's: read straight from the ends navigator where the cursor
  // named one (see WriteEndsNavigator), else asked of GetNavigationBoF and GetNavigationEoF.
  void UpdateBoFEoF() {
    if (FEndsNavigator != nullptr) {
      FBoF = FEndsNavigator->ReadBoF();
      FEoF = FEndsNavigator->ReadEoF();
      return;
    }
    FBoF = GetNavigationBoF();
    FEoF = GetNavigationEoF();
  }
  // False without a current row; otherwise whether the current row's values of Columns equal
  // Values.
  bool CurrentRowMatches(TKDBMappedCursorColumns& Columns, TKDBValues& Values, int32_t PartialLength,
                         bool CaseInsensitive);
  // Characters of the last key value when the active index orders that position by a
  // character column; else 0.
  int32_t GetKeyPartialLength(TKDBKeyValues& KeyValues);
  // The client row filter. With a handler and rows: from the current row, the nearest row the
  // handler accepts, first in Direction (backward for NavigateBackward and above, forward
  // otherwise), then the other way; no accepted row leaves BoF and EoF set. True when the
  // current row was accepted without moving. Every move and every row read ends here, most
  // without a handler: that case stays inline.
  bool SkipFilteredRows(int32_t Direction) {
    UpdateBoFEoF();
    return !FOnFilterRow || WalkFilteredRows(Direction);
  }
  // One cursor column per visible column of Columns, in order, over that column.
  void MapDefaultTableColumns();

  // The lists that describe a cursor's table and what it shows, moved whole from a cursor that
  // goes to a new cursor over the same table and of the same shape, which then need not build
  // them again. Owned by whoever holds them; bound to no cursor meanwhile.
  struct TDefinition {
    std::unique_ptr<TKDBCursorTableColumns> Columns;
    std::unique_ptr<TKDBCursorColumns> CursorColumns;
    std::unique_ptr<TKDBCursorIndexes> Indexes;
    explicit operator bool() const { return Columns != nullptr; }
  };
  // New selections the caller owns. Names are separated by ";" (leading blanks dropped) and
  // found without regard to case; a missing one is error 401.
  std::unique_ptr<TKDBMappedCursorColumns> GetColumnsForNames(const KString& ColumnNames);
  std::unique_ptr<TKDBMappedCursorColumns> GetColumnsForNames(const TKDBStringsArray& ColumnNames);
  // The cursor columns over the key columns of index IndexNumber (-1: the active index), in
  // key order; empty without such an index.
  std::unique_ptr<TKDBMappedCursorColumns> GetColumnsForIndex(int32_t IndexNumber);
  std::unique_ptr<TKDBMappedCursorColumns> GetColumnsForActiveIndex() { return GetColumnsForIndex(-1); }
  // Borrowed: the first index (not a text index) whose leading key columns are Columns' source
  // columns, with case-insensitive collation exactly for character columns when CaseInsensitive;
  // null when there is none.
  TKDBCursorIndex* GetIndexForColumns(TKDBMappedCursorColumns& Columns, bool CaseInsensitive);

 protected:
  void WriteBoF(bool Value) { FBoF = Value; }
  void WriteEoF(bool Value) { FEoF = Value; }
  // A cursor that can tell keeps its stamp (ReadRowsStamp) up to date with every change of its rows.
  void WriteRowsStamp(uint64_t Value) { FRowsStamp = Value; }
  // Frees the filter and validation rows, which are laid out by the column list as it was when
  // they were made; a cursor calls it before it changes Columns (they are made again on use).
  void ReleaseWorkRows();
  // The navigator whose BoF and EoF GetNavigationBoF and GetNavigationEoF answer, as long as
  // they do: every move and every row read ends in UpdateBoFEoF, which then reads them without
  // the two calls. Borrowed: the cursor names it again (or null) before that navigator goes or
  // stops being the one they answer from. Null: they are asked.
  void WriteEndsNavigator(const TKDBNavigator* Navigator) { FEndsNavigator = Navigator; }
  // Moves Columns, CursorColumns and Indexes out, the work rows and bookmark columns freed
  // first (they borrow them): only for a cursor that is going, which has none of them after.
  TDefinition TakeDefinition() noexcept;
  // As the public constructor, with Definition's lists (when it holds any) taken in place of
  // empty ones made only to go again; no index active yet.
  TKDBCursor(const KString& CursorName, int32_t CharacterSetToUse, bool OpenReadOnly, bool OpenExclusive,
             TDefinition&& Definition);

 private:
  // SkipFilteredRows with a handler, BoF and EoF just taken from the navigation.
  bool WalkFilteredRows(int32_t Direction);

  KString FName;
  int32_t FCharacterSet;
  bool FReadOnly;
  bool FExclusive;
  bool FBoF = false;
  bool FEoF = false;
  int32_t FRowsToRead = 1;
  KString FActiveIndexName;
  std::unique_ptr<TKDBCursorTableColumns> FColumns;
  std::unique_ptr<TKDBCursorColumns> FCursorColumns;
  std::unique_ptr<TKDBBookmarkColumns> FBookmarkColumns;
  bool FBookmarkRowID = false;
  std::unique_ptr<TKDBCursorIndexes> FIndexes;
  std::unique_ptr<TKDBRowLocks> FRowLocks;
  TKDBFilterRowEvent FOnFilterRow;
  const TKDBNavigator* FEndsNavigator = nullptr;  // borrowed; see WriteEndsNavigator
  uint64_t FRowsStamp = 0;
  std::unique_ptr<TKDBCursorRow> FFilterRow;
  std::unique_ptr<TKDBMappedColumns> FValidateColumns;
  std::unique_ptr<TKDBCursorRow> FValidateRow;
};

}  // namespace kdb
