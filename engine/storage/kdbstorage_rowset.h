// The row file (".KDBTbl"): the rows of a base table in fixed-size buffers numbered from 1 in
// physical order. A row keeps its buffer for life: a delete marks it and pushes it on the free
// list, and the next insert takes it back, BLOB chains included. The header counts the live
// rows and hands out RowIDs, row versions and identity values. Row locks are one-byte locks at
// MaximumLockedFileSize + row number, beyond any byte the rows can reach.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/base/kdbnavigate.h"
#include "engine/base/kdbrow.h"
#include "engine/catalog/kdbconfig_column.h"
#include "engine/storage/kdbstorage_tablefile.h"

namespace kdb {

class TKDBIndexNavigator;
class TKDBRowsetManager;

// What the row file needs of its table beyond the table-file layer: the column list with its
// row layout and identity columns, the services its rows are bound to, and the progress
// display of a verification. The table manager implements it and outlives the file.
class TKDBRowsetFileTable {
 public:
  // Borrowed; the table's columns in position order (column 0 is the RowID).
  virtual TKDBColumns* ReadRowColumns() = 0;
  // Borrowed; either may be null when the table's rows never need it.
  virtual TKDBRowBlobAccess* ReadRowBlobAccess() = 0;
  virtual TKDBComputedColumnEvaluator* ReadRowEvaluator() = 0;
  // "Verifying rows (structure-only)" and the end of that step.
  virtual void StartProgress(const KString& StatusMessage) = 0;
  virtual void EndProgress() = 0;

 protected:
  ~TKDBRowsetFileTable() = default;
};

// Row status byte.
enum TKDBRowStatus : uint8_t { rsLive = 0, rsDeleted = 1, rsReused = 4 };

// One row buffer. Layout: NextNumber (Int32, the free-list link, 0 in a live row), Status
// (Byte), Version, UpdateCounter, InternalCounter (Int32 each), then the row values from byte
// 17 (column 0, the RowID, is a not-null byte and an Int32 at 17).
//
// Nothing read from disk is trusted: Load records the first damage it finds (a status other
// than 0, 1 or 4; a varying value longer than its column or slot in a row that is not
// deleted), and the row file refuses to hand such a row to anyone but its verification.
class TKDBRowsetRow : public TKDBTableFileBuffer {
 public:
  // Owner is borrowed and outlives the row.
  explicit TKDBRowsetRow(TKDBRowsetManager* Owner);
  // A row of the cache's pool over Bytes (the row buffer's bytes, borrowed from the pool).
  TKDBRowsetRow(TKDBRowsetManager* Owner, uint8_t* Bytes);

  TKDBRowsetManager* ReadRowsetManager() const { return FRowsetManager; }
  // Read and written in the buffer bytes; the setter stores the not-null byte and sets Modified.
  int32_t ReadRowID();
  void WriteRowID(int32_t Value);
  // Each setter stores a changed value and sets Modified.
  uint8_t ReadStatus() const { return FStatus; }
  void WriteStatus(uint8_t Value);
  int32_t ReadVersion() const { return FVersion; }
  void WriteVersion(int32_t Value);
  int32_t ReadUpdateCounter() const { return FUpdateCounter; }
  void WriteUpdateCounter(int32_t Value);
  int32_t ReadInternalCounter() const { return FInternalCounter; }
  void WriteInternalCounter(int32_t Value);
  // What Load found wrong with the bytes; empty for a sound row.
  const KString& ReadDamage() const { return FDamage; }
  // The position of the first stored varying column whose count does not fit the column or
  // its slot, or -1. With SkipOverlong a count above the column's length alone is passed over:
  // the column's own length of units still lies in the slot (see FindOverlongColumn).
  int32_t FindDamagedColumn(bool SkipOverlong = false);
  // The position of the first stored varying column whose count is above the column's length
  // (StoredCount: that count), or -1; and the count of the column at Position written as is.
  int32_t FindOverlongColumn(int32_t& StoredCount);
  void WriteStoredCount(int32_t Position, int32_t Count);
  // Records the damage of the row as it stands (Load does, and a repair after its corrections).
  void CheckDamage();

  void IncVersion();
  void IncUpdateCounter();

  int32_t ReadHeaderSize() override { return RowHeaderSize; }
  void Save(TKDBMemoryStream& Stream) override;
  void Load(TKDBMemoryStream& Stream) override;
  // Every row read from a cached block: the header parsed and the damage checked as the bytes
  // are taken, without the stream's Load.
  void ReadAndLoadBytes(const uint8_t* Bytes) override;
  // The base reset; Version, UpdateCounter and InternalCounter 0; Status 4 for a deleted row
  // (it is being reused), else 0. The value bytes stay: a reused row still holds its old BLOB
  // block numbers for the insert that takes it.
  void Initialize() override;
  // Initialize of a deleted row taken off the free list without reading it: the fields as Load
  // of the stored row and Initialize leave them (Status 4), whatever the buffer held before.
  void InitializeReused();
  void Assign(TKDBTableFileBuffer& FromBuffer) override;
  bool TakeParsedFields(TKDBTableFileBuffer& Twin) override;
  bool Compare(TKDBTableFileBuffer& BufferToCompare) override;

 private:
  // CheckDamage's finding worded into Damage: the status (DamagedColumn -1) or the column at
  // DamagedColumn. Out of line: a sound row never comes here.
  [[gnu::cold, gnu::noinline]] void RecordDamage(int32_t DamagedColumn);
  // Load's parse of the header where it lies in BufferStream (at least RowHeaderSize long).
  void LoadHeaderInPlace();

  TKDBRowsetManager* FRowsetManager;  // borrowed
  uint8_t FStatus = rsLive;
  int32_t FVersion = 0;
  int32_t FUpdateCounter = 0;
  int32_t FInternalCounter = 0;
  KString FDamage;
};

// The typed values of one row, bound to a row buffer.
class TKDBRowsetRowValues : public TKDBRowValues {
 public:
  // Columns and both services are borrowed and outlive the values; either service may be null.
  TKDBRowsetRowValues(int32_t CharacterSetToUse, const TKDBRowLayout& Columns, TKDBRowBlobAccess* BlobAccess,
                      TKDBComputedColumnEvaluator* Evaluator);

  // Borrowed; null when unbound.
  TKDBRowsetRow* ReadRow() const { return FRow; }
  // Binds the values to Row's buffer (null unbinds); every value is reset.
  void WriteRow(TKDBRowsetRow* Row);

 private:
  TKDBRowsetRow* FRow = nullptr;  // borrowed
};

// The row file of one table.
//
// Header (after the 54 common bytes): RowCount, LastRowID, LastVersion (Int32), Status (Byte),
// Updated (Int64, local milliseconds), one Int32 LastValue per column; the actual size is
// RoundUpToMultiple(54 + 21 + 4 x columns, 8) of an area of 1024 bytes (system tables) or 16384.
//
// Free list: NextFreeNumber heads a chain of deleted rows (Status 1) linked by NextNumber and
// ended by 0. Taking a row off the list checks that it is deleted and that its link lies in the
// file (601 otherwise), so a damaged list never hands a live row to an insert. Rows are reused
// last-deleted first.
//
// Row states: live (0) -> deleted (1, on the free list) -> reused (4, between GetNextFreeRow and
// the end of the insert) -> live; a row appended at the end starts live.
class TKDBRowsetManager : public TKDBTableFileManager {
 public:
  static constexpr int32_t RowFileHeaderSize = 21;

  // Owner and RowsetTable are borrowed and outlive the manager (the table manager is both).
  TKDBRowsetManager(TKDBTableFileOwner* Owner, TKDBTableFileDefinition Definition,
                    TKDBRowsetFileTable* RowsetTable);

  TKDBRowsetFileTable* ReadRowsetTable() const { return FRowsetTable; }
  int32_t ReadRowCount() const { return FRowCount; }
  int32_t ReadLastRowID() const { return FLastRowID; }
  void WriteLastRowID(int32_t Value);
  int32_t ReadLastVersion() const { return FLastVersion; }
  void WriteLastVersion(int32_t Value);
  uint8_t ReadStatus() const { return FStatus; }
  void WriteStatus(uint8_t Value);
  int64_t ReadUpdated() const { return FUpdated; }
  int32_t ReadLastValue(int32_t Index) const { return FLastValues.at(static_cast<size_t>(Index)); }

  // Whether the structure check passes over a string count above its column's length alone:
  // the table's check of the rows then reports it by the row's key and cuts the text.
  bool ReadLeaveOverlongStrings() const { return FLeaveOverlongStrings; }
  void WriteLeaveOverlongStrings(bool Value) { FLeaveOverlongStrings = Value; }

  // ---- Table-file operations -----------------------------------------------------------------
  KString GetDefaultFileExtension() override;
  // Error 407 when a new row would end beyond MaximumLockedFileSize: the bytes above it are the
  // row locks'.
  void CheckFileSize() override;
  int32_t ReadAvailableHeaderSize() override;
  int32_t ReadActualHeaderSize() override;
  void InitializeHeader() override;
  void LoadHeader() override;
  void SaveHeader(bool IncrementUpdateCounter) override;
  void KeepHeaderFields(std::vector<int64_t>& Fields) override;
  void RestoreHeaderFields(const int64_t* Fields, size_t Count) override;
  // The header's Updated time: when it was last written.
  void StampHeader() override;
  // From the old row file of a table being rebuilt: LastRowID, LastVersion, Status and the
  // identity columns' last values (not the row count: the rows are inserted again).
  void AssignHeaderFields(TKDBTableFileManager& FromManager) override;
  KString ReadBufferName() override;
  std::unique_ptr<TKDBTableFileBuffer> CreateBuffer() override;
  int32_t GetDefaultMaxBufferCount() override;
  int32_t GetDefaultMaxReadAheadBufferCount() override;
  // Rows are read and cached in blocks of RowBlockBytes, a walk reading RowWalkBytes ahead
  // (both smaller when the budget is), within the table's MAX ROW BUFFER SIZE or the session's
  // SessionRowCacheBytes, the larger.
  int32_t ReadBlockBufferCount() override;
  int64_t ReadBlockCacheBytes() override;
  int32_t ReadBlockWalkBufferCount() override;
  // Beyond the budget, what the table's definition lends (SharedRowBlocks).
  TKDBSharedBlocks* ReadSharedBlocks() override { return ReadDefinition().SharedRowBlocks; }
  // The cache's rows are made in slabs: an insert takes no allocation of its own.
  size_t ReadPlacedBufferSize() override;
  TKDBTableFileBuffer* MakeBufferAt(void* Place, uint8_t* Bytes) override;
  int32_t ReadBufferSize() final;
  int32_t ReadBufferStreamSize() override;
  bool VerifyBuffers(bool& FoundErrors, bool RepairErrors) override;
  // The inherited empty file, with LastVersion kept: versions go on rising across an empty.
  void Empty() override;

  // ---- Rows ----------------------------------------------------------------------------------
  // A row outside the cache (owned by the caller).
  virtual std::unique_ptr<TKDBRowsetRow> CreateNewRow();
  // The cache fetch (Direction 0 none, 1 forward, 2 backward; RowNumber = NextNumber appends).
  // The row is held until handed back with PutRow. FoundChanges True answers null: the file
  // changed on disk, start over. A damaged row raises 601.
  virtual TKDBRowsetRow* GetRow(int32_t RowNumber, bool ReadAhead, int32_t Direction, int32_t ReadAheadRows,
                                bool& FoundChanges);
  // The same, trying once more after a change; a second change raises 601.
  virtual TKDBRowsetRow* GetRow(int32_t RowNumber, bool ReadAhead, int32_t Direction, int32_t ReadAheadRows);
  // The fetch, the read-ahead asked of ReadAheadOf only when the row must be read from disk.
  TKDBRowsetRow* GetRow(int32_t RowNumber, int32_t Direction, TKDBCallable<int32_t()> ReadAheadOf,
                        bool& FoundChanges);
  // GetRow's hit alone (see HoldCached): RowNumber's cached row held, to be handed back with
  // PutRow; null when the cache does not hold it: the caller fetches. A damaged row raises 601.
  TKDBRowsetRow* HoldCachedRow(int32_t RowNumber);
  // The forward fetch of a verification: a damaged row is handed over as it is (its ReadDamage
  // says what is wrong), to be reported instead of refused.
  TKDBRowsetRow* GetRowAsStored(int32_t RowNumber, int32_t ReadAheadRows);
  // The row an insert takes, held and initialized: the head of the free list, or a new row.
  // Rows deleted one after the other come back one after the other: once two taken rows lie
  // side by side, the rows beyond are read ahead with the row taken. Cleared, for an insert that
  // writes every byte of the row afresh: a row off the list whose block is cached is taken
  // without copying or parsing its dead values, its bytes zeroed.
  virtual TKDBRowsetRow* GetNextFreeRow(bool Cleared = false);
  // Pushes a row (deleted by the caller) on the head of the free list.
  virtual void SetNextFreeRow(TKDBRowsetRow* FreeRow);
  // Hands a row back to the cache (null is ignored).
  virtual void PutRow(TKDBRowsetRow* Row);
  // A look at a row that changes nothing (a scan comparing values in place): the row's bytes
  // (BufferStreamSize of them, laid out as a row buffer) and its Status, borrowed until the
  // next fetch or look of this file. A cached row is looked at where it lies, without a fetch
  // and without touching the cache's order; any other is fetched as GetRow fetches it (reading
  // ahead ReadAheadRows forward) and handed back at once. FoundChanges True answers null: the
  // file changed on disk, start over. A damaged row raises 601, as its fetch would.
  const uint8_t* LookAtRow(int32_t RowNumber, int32_t ReadAheadRows, uint8_t& Status, bool& FoundChanges);
  // LookAtRow's cached hits in a run, for a scan that changes nothing between its looks: Look
  // (bool(int32_t Number, uint8_t Status, const uint8_t* Bytes)) sees RowNumber and the rows
  // after it, up to Last and to the end of the cache directory's page, one at a time, until
  // Look answers False or a row would take more than a look where it lies (not cached, or
  // damaged): that row is LookAtRow's. Answers the number after the last row seen.
  template <typename TLook>
  int32_t LookAtCachedRows(int32_t RowNumber, int32_t Last, TLook&& Look);
  // RowNumber copied into Row (Assign) straight from its cached buffer, as GetRow, Assign and
  // PutRow would copy it, without holding and handing back the buffer. False, Row unchanged,
  // when the cache does not hold it so (see TakeCachedForCopy): the caller fetches. A damaged
  // row raises 601, as its fetch would.
  bool CopyCachedRow(int32_t RowNumber, TKDBRowsetRow& Row);
  // RowNumber's cached buffer, as GetRow's hit would hand it over, to read (never change) where
  // it lies: borrowed, without a hold, until the next fetch or change of this file. Null when
  // the cache does not hold it so (see TakeCachedForCopy): the caller fetches. A damaged row
  // raises 601, as its fetch would.
  TKDBRowsetRow* PeekCachedRow(int32_t RowNumber);
  // Before a walk in index order reads its row: the rows a few entries on along Navigator's
  // leaf, in the walk's direction, are asked of the processor (rows stored in another order
  // than the index's lie scattered through the cache, and each would otherwise be a wait for
  // memory). A hint only: nothing moves, nothing is read that a fetch would check, and a
  // navigator on no entry asks for nothing. With Judge, true when the rows there lie scattered
  // (far from the current one in number), false when they lie near or the navigator is on no
  // entry: a walk may then skip the hint for a few steps.
  bool PrefetchIndexRows(TKDBIndexNavigator& Navigator, bool Forward, bool Judge = false) const;
  // RowNumber read into Target, a row of the reader's own (made here on first use or when its
  // size no longer fits), when only the block cache holds it (see ReadFromBlock): a reader that
  // keeps nothing of the row takes no cache buffer for it. False: it must be fetched. A damaged
  // row raises 601, as its fetch would.
  bool ReadRowFromBlock(int32_t RowNumber, std::unique_ptr<TKDBRowsetRow>& Target);
  // ReadRowFromBlock for a reader that copies what it needs of the row before anything else is
  // done with this file: View (made here on first use, given to nothing but this) is made to
  // look at the row where the block cache holds it (ViewFromBlock) instead of taking a copy.
  bool ViewRowInBlock(int32_t RowNumber, std::unique_ptr<TKDBRowsetRow>& View);
  // ReadRowFromBlock through LoadFromBlock: a block not cached is read into the block cache
  // (FoundChanges: the files changed, nothing read). False without FoundChanges: it must be
  // fetched.
  bool LoadRowFromBlock(int32_t RowNumber, std::unique_ptr<TKDBRowsetRow>& Target, bool& FoundChanges);

  // The next RowID, version and identity value of column Index, stored and answered.
  int32_t GetLastRowID();
  int32_t GetLastVersion();
  int32_t GetLastValue(int32_t Index);
  void SetLastValue(int32_t Index, int32_t Value);
  // Every identity column's last value raised to the value in Values when that is higher.
  void RaiseLastValues(TKDBRowValues& Values);
  void SetRowCount(int32_t Value);
  void IncRowCount();
  void DecRowCount();

  // One-byte lock at MaximumLockedFileSize + RowNumber through the OS layer (shared with other
  // processes and refused between sessions of this one), or the in-process row bitmap under
  // exclusive file access; a file only this session reaches (PrivateToSession) keeps the byte
  // in the file object's in-process list, with no system call. False for RowNumber <= 0 and for
  // a refusal.
  bool LockRow(int32_t RowNumber);
  bool UnlockRow(int32_t RowNumber);
  // The lock bytes of Count rows from FirstRow taken in one lock, and given back in one call
  // (held one by one or as ranges, wholly or in part). Under exclusive file access row by row
  // in the bitmap. False for an empty or invalid run and for a refusal (nothing held then).
  bool LockRows(int32_t FirstRow, int32_t Count);
  bool ReleaseRows(int32_t FirstRow, int32_t Count);

  // Error 601 "The %s %s is corrupt (%s)" naming the row and the file.
  [[noreturn]] void RaiseRowCorrupt(int32_t RowNumber, const KString& Damage);

  // A stored varying column's slot as the rows' checks read it.
  struct TVaryingSlot {
    int32_t Position;  // the column's
    int64_t Offset;    // of the slot in the row buffer
    TKDBSlotForm Form;
    // The largest stored count that fits both the column and the slot, for a slot of the plain
    // varying form (a Word count, units of one or two bytes); -1 for any other, which the checks
    // read through TKDBSlot.
    int32_t FittingCount;
  };
  // The stored varying columns' slots in position order, made from the table's columns once for
  // every row read: at the first check after the header was read (an open file's rows are laid
  // out as the columns its header was checked against), and again for another column list or
  // another layout of the list (told by TKDBColumns::ReadLayoutStamp).
  const std::vector<TVaryingSlot>& ReadVaryingSlots() {
    const TKDBColumns* columns = FRowsetTable == nullptr ? nullptr : FRowsetTable->ReadRowColumns();
    // Asked at every row read: the list shown still holds the slots when it shows the stamp they
    // were made at (no other list or layout ever shows it); their making stays out of line.
    if (columns == nullptr || columns->ReadLayoutStamp() != FVaryingSlotsStamp) MakeVaryingSlots(columns);
    return FVaryingSlots;
  }

 private:
  // The lock bytes of Count rows from FirstRow, in the OS or, for a private file, in memory.
  bool LockRegion(TKDBFileStream& File, int32_t FirstRow, int32_t Count);
  // Row (held, null passed through) unless it is damaged: then handed back and 601 raised.
  TKDBRowsetRow* RefuseDamaged(TKDBRowsetRow* Row, int32_t RowNumber);
  // ReadVaryingSlots' making of the slots of Columns (none for null); kept out of line.
  [[gnu::noinline]] void MakeVaryingSlots(const TKDBColumns* Columns);
  // The cache fetch without the damage check (verification reads damaged rows).
  TKDBRowsetRow* FetchRow(int32_t RowNumber, bool ReadAhead, int32_t Direction, int32_t ReadAheadRows,
                          bool& FoundChanges);
  int32_t ColumnCount() const;
  // GetNextFreeRow's take of the head of the free list (the list is not empty); out of line, so
  // that an append carries none of it.
  [[gnu::noinline]] TKDBRowsetRow* TakeListedRow(bool Cleared);
  // TakeListedRow's take of Number, the head of the list, from its cached block: held, zeroed,
  // initialized and off the list when the stored row is deleted and links into the file; else
  // null, nothing done, and the fetch checks it. Inline there: a statement's insert asks it in vain.
  [[gnu::always_inline]] inline TKDBRowsetRow* TakeFreeRowFromBlock(int32_t Number);
  // Whether a deleted row Number may come off the free list with Next as the list's new head:
  // a link into the file, not to itself (else the list is damaged).
  bool FreeLinkSound(int32_t Number, int32_t Next) const {
    return Next >= 0 && Next <= ReadLastNumber() && Next != Number;
  }

  TKDBRowsetFileTable* FRowsetTable;  // borrowed
  int32_t FRowCount = 0;
  int32_t FLastRowID = 0;
  int32_t FLastVersion = 0;
  uint8_t FStatus = 0;
  int64_t FUpdated = 0;
  std::vector<int32_t> FLastValues;
  bool FLeaveOverlongStrings = false;
  std::vector<TVaryingSlot> FVaryingSlots;
  uint64_t FVaryingSlotsStamp = 0;  // the layout stamp FVaryingSlots were made at; 0: to be made
  // The free row the last insert took while the list went on: a hint of the list's direction
  // for reading ahead, never stored.
  int32_t FLastFreeTaken = 0;
};

template <typename TLook>
int32_t TKDBRowsetManager::LookAtCachedRows(int32_t RowNumber, int32_t Last, TLook&& Look) {
  if (RowNumber < 1) return RowNumber;
  int32_t count = 0;
  TKDBTableFileBuffer* const* run = FindBufferRun(RowNumber, std::min(Last, ReadLastNumber()), count);
  for (int32_t at = 0; at < count; ++at) {
    // Rows are the only buffers of a row file's cache.
    auto* row = static_cast<TKDBRowsetRow*>(run[at]);
    if (row == nullptr) return RowNumber + at;
    // As LookAtRow's hit: parsed once; a damaged row is LookAtRow's to refuse.
    if (!row->ReadLoadFlag()) row->CheckLoad();
    if (!row->ReadDamage().empty()) return RowNumber + at;
    if (!Look(RowNumber + at, row->ReadStatus(), const_cast<const uint8_t*>(row->ReadBufferStream().ReadMemory())))
      return RowNumber + at + 1;
  }
  return RowNumber + count;
}

// A cursor over the row file in physical row order, with row insert, update and delete. The
// table manager calls Insert, Update and Delete under its row and table locks; they take none.
//
// Position: the private row, a copy of the row last reached (number 0: none). A move copies the
// cached row into it and hands the cached one back at once, or makes the row it read from the
// block cache the private row; either is skipped when Number,
// Version and UpdateCounter show it already holds that state of the row. A move that finds the
// file changed on disk stops at once with position, BoF and EoF untouched. First, Last, Next
// and Prior step over deleted rows; GotoNumber does not, so a caller standing on a row it (or
// another session) deleted stays there and sees the status.
class TKDBRowsetNavigator : public TKDBNavigator {
 public:
  // Owner is borrowed and outlives the navigator.
  explicit TKDBRowsetNavigator(TKDBRowsetManager* Owner);
  ~TKDBRowsetNavigator() override;

  TKDBRowsetManager* ReadRowsetManager() const { return FRowsetManager; }
  // The private row (owned by the navigator) and its values.
  TKDBRowsetRow* ReadRow() const { return FRow.get(); }
  TKDBRowsetRowValues& ReadRowValues() const { return *FRowValues; }
  // Borrowed; the row a move last read from the block cache, parsed (null before the first):
  // the private row itself when the move took it from there.
  TKDBRowsetRow* ReadBlockRow() const { return FRowFromBlock ? FRow.get() : FBlockRow.get(); }
  // Null clears the position; otherwise Row (a cached row) is copied into the private row.
  void WriteRow(TKDBRowsetRow* Row);
  // While set, a move reads its row into a buffer of the cache even when the block cache holds
  // it: for a reader whose rows are written next, the write then finds its row parsed in the
  // cache instead of reading and checking it again.
  void WriteFetchIntoCache(bool Value) { FFetchIntoCache = Value; }

  int32_t ReadRowCount() override;
  void ClearPosition() override;
  // A deleted row keeps its place in the file until an insert reuses it: no move settles on it.
  bool IsRowValid(int32_t RowNumber, int32_t Direction, bool& PastRange) override;
  int32_t ReadRowNumber() override;
  int32_t Search(TKDBValues& SearchValues, int32_t PartialLength, bool CaseInsensitive,
                 bool& FoundChanges) override;
  bool GotoNumber(int32_t NewNumber, int32_t Direction, bool& FoundChanges) override;
  void GotoSequenceNumber(int32_t NewSequenceNumber, bool& FoundChanges) override;
  bool First(bool& FoundChanges) override;
  void Next(bool& FoundChanges) override;
  void Prior(bool& FoundChanges) override;
  bool Last(bool& FoundChanges) override;
  // Next and Prior with their answer: positioned and not past the end moved to.
  bool MoveNext(bool& FoundChanges);
  bool MovePrior(bool& FoundChanges);

  // Stores NewValues in the next free row with NewVersion (a reused row's BLOB chains handed to
  // NewValues first) and answers its number and update counter.
  virtual void Insert(int32_t NewVersion, TKDBRowValues& NewValues, int32_t& NewNumber,
                      int32_t& NewUpdateCounter);
  // Stores ExistingValues over the live row ExistingNumber and answers its new update counter.
  virtual void Update(TKDBRowValues& ExistingValues, int32_t ExistingNumber, int32_t& ExistingUpdateCounter);
  // Deletes the live row ExistingNumber (its values and BLOB chains stay for the insert that
  // reuses it) and answers its new update counter.
  virtual void Delete(TKDBRowValues& ExistingValues, int32_t ExistingNumber, int32_t& ExistingUpdateCounter);

 protected:
  // Fetches RowNumber, copies it into the private row and hands it back; False on changes. A
  // row whose bytes only the block cache holds is copied from there without a cache buffer.
  bool Reach(int32_t RowNumber, int32_t Direction, int32_t ReadAheadRows, bool& FoundChanges);

 private:
  // Reach's ways: a row the cache holds ready to copy (PeekCachedRow) copied from where it lies,
  // as the fetch's hit, copy and hand-back would copy it (False: not so held, nothing changed);
  // the block cache's copy made the private row (False: not there, nothing changed); and the
  // fetch through the row cache with its read-ahead. A row held in a cache buffer is never in
  // the block cache's way, so trying the cached copy first changes no outcome.
  bool ReachCached(int32_t RowNumber);
  bool ReachFromBlock(int32_t RowNumber);
  bool ReachThroughCache(int32_t RowNumber, int32_t Direction, int32_t ReadAheadRows, bool& FoundChanges);
  // Whether the private row holds Row's number, version, update counter and status.
  bool HoldsStateOf(const TKDBRowsetRow& Row) const;
  std::unique_ptr<TKDBRowsetRowValues> MakeValues();
  // Fetches ExistingNumber for a change and refuses a row that is not live (601).
  TKDBRowsetRow* FetchLiveRow(int32_t ExistingNumber);
  // Whether From's slots can go into a row without binding the update values: the table has no
  // large objects (only Assign carries them) and From has a buffer.
  bool TakesSlotsStraight(TKDBRowValues& From) const;
  // An update's or an insert's values written into Row's slots without binding the update
  // values (whose binding and Assign reset every value, three times a row); False, nothing
  // written, when TakesSlotsStraight says no.
  bool CopyColumnSlots(TKDBRowValues& From, TKDBRowsetRow& Row);
  void ClearEmpty();

  TKDBRowsetManager* FRowsetManager;  // borrowed
  std::unique_ptr<TKDBRowsetRow> FRow;
  std::unique_ptr<TKDBRowsetRowValues> FRowValues;
  // A row read from the block cache on its way to becoming FRow; the two swap rather than copy.
  std::unique_ptr<TKDBRowsetRow> FBlockRow;
  // FRow is the block cache's copy as read (see ReadBlockRow).
  bool FRowFromBlock = false;
  TKDBRowsetRow* FSearchRow = nullptr;  // borrowed from the cache while examined
  std::unique_ptr<TKDBRowsetRowValues> FSearchRowValues;
  TKDBRowsetRow* FUpdateRow = nullptr;  // borrowed from the cache while written
  bool FFetchIntoCache = false;  // see WriteFetchIntoCache
  std::unique_ptr<TKDBRowsetRowValues> FUpdateRowValues;
};

}  // namespace kdb
