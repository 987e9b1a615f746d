// A cursor's rows and keys: TKDBCursorRow is one row with its header and buffer, its typed
// values, its bookmark values and its key values, with the stream form that moves rows between
// cursor, client and cached updates; the key value lists follow the cursor's active index for
// their collations, directions and row id.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/base/kdbkeptblocks.h"
#include "engine/base/kdbrow.h"

namespace kdb {

class TKDBCursor;
class TKDBCursorRow;

// The values of a cursor row; the row binds them with itself as their BLOB access and evaluator,
// so large objects and computed columns go through the cursor. Made and freed with every row,
// from the thread's kept blocks.
class TKDBCursorRowValues : public TKDBRowValues, public TKDBKeptAllocation<TKDBCursorRowValues, 64> {
 public:
  // OwnerRow and ColumnsToUse are borrowed and outlive the values.
  TKDBCursorRowValues(TKDBCursorRow& OwnerRow, const TKDBRowLayout& ColumnsToUse, bool CreateComputed);

  TKDBCursorRow& ReadCursorRow() const { return FCursorRow; }

 private:
  TKDBCursorRow& FCursorRow;
};

// Key values over a cursor row's own values (owns none): collation and direction of position i
// are those of key column i of the cursor's active index; the row id is the row's identifier
// (column 0) for plain, foreign-key and unique indexes, 0 for the primary key and text indexes.
// Without an active index every position is ascending in collation 0 and the row id is 0.
// Two per row (its key and bookmark, of one size), from the thread's kept blocks.
class TKDBCursorKeyValues : public TKDBKeyValues, public TKDBKeptAllocation<TKDBCursorKeyValues, 128> {
 public:
  explicit TKDBCursorKeyValues(TKDBCursorRow& OwnerRow);

  TKDBCursorRow& ReadCursorRow() const { return FCursorRow; }
  int32_t GetColumnCollation(int32_t Index) override;
  bool GetColumnDescending(int32_t Index) override;
  int32_t ReadRowID() override;
  // The row id is the row's: writing it changes nothing.
  void WriteRowID(int32_t Value) override { (void)Value; }

 private:
  TKDBCursorRow& FCursorRow;
};

// A bookmark of a cursor row: the row's values of the bookmark columns.
class TKDBBookmarkValues : public TKDBCursorKeyValues {
 public:
  using TKDBCursorKeyValues::TKDBCursorKeyValues;
};

// A key of the cursor's active index holding values of its own (search keys): one contained
// value per key column, typed after the key column's source column, with the key column's
// collation; the row id is stored here.
class TKDBContainedCursorKeyValues : public TKDBKeyValues {
 public:
  // OwnerCursor is borrowed and outlives the key; the key is built for the index active now.
  explicit TKDBContainedCursorKeyValues(TKDBCursor& OwnerCursor);

  TKDBCursor& ReadCursor() const { return FCursor; }
  int32_t GetColumnCollation(int32_t Index) override;
  bool GetColumnDescending(int32_t Index) override;
  int32_t ReadRowID() override { return FRowID; }
  void WriteRowID(int32_t Value) override { FRowID = Value; }

 private:
  TKDBCursor& FCursor;
  int32_t FRowID = 0;
};

class TKDBContainedBookmarkValues : public TKDBContainedCursorKeyValues {
 public:
  using TKDBContainedCursorKeyValues::TKDBContainedCursorKeyValues;
};

// One row of a cursor: header fields, a buffer of the cursor's row size, the values over it,
// the bookmark values (the row's own values of the bookmark columns) and key values filled by
// the cursor's PopulateKey.
//
// Stream form (little-endian): Number (4), Status (1), Version (4), UpdateCounter (4),
// InternalCounter (4), the buffer from byte 17 on, then optionally one Boolean per value (its
// Modified) and a BLOB section: an Integer count of modified large-object columns, then for
// each in column order its Integer position, Integer size and the bytes of its BLOB stream.
class TKDBCursorRow : public TKDBBaseObject,
                      private TKDBRowBlobAccess,
                      private TKDBComputedColumnEvaluator,
                      public TKDBKeptAllocation<TKDBCursorRow, 64> {
 public:
  // A row of Owner's current column list; Owner is borrowed and outlives the row.
  TKDBCursorRow(TKDBCursor& Owner, bool CreateComputedColumns);
  ~TKDBCursorRow() override;

  TKDBCursor& ReadCursor() const { return FCursor; }
  TKDBMemoryStream& ReadBufferStream() const { return *FBufferStream; }
  int32_t ReadNumber() const { return FNumber; }
  void WriteNumber(int32_t Value) { FNumber = Value; }
  uint8_t ReadStatus() const { return FStatus; }
  void WriteStatus(uint8_t Value) { FStatus = Value; }
  int32_t ReadVersion() const { return FVersion; }
  void WriteVersion(int32_t Value) { FVersion = Value; }
  int32_t ReadUpdateCounter() const { return FUpdateCounter; }
  void WriteUpdateCounter(int32_t Value) { FUpdateCounter = Value; }
  int32_t ReadInternalCounter() const { return FInternalCounter; }
  void WriteInternalCounter(int32_t Value) { FInternalCounter = Value; }
  TKDBCursorRowValues& ReadValues() const { return *FValues; }
  TKDBBookmarkValues& ReadBookmarkValues() const { return *FBookmarkValues; }
  TKDBCursorKeyValues& ReadKeyValues() const { return *FKeyValues; }

  // The bookmark values become the row's values of the cursor's bookmark columns (the same
  // value objects). Needed whenever the cursor's active index changes.
  void ResetBookmarkValues();
  // Every column null.
  void Initialize();
  // The five header fields equal and the values equal (whole values, case-sensitive).
  bool Compare(TKDBCursorRow& RowToCompare);

  // The header fields, then the values (the buffer from byte 17).
  virtual void Assign(TKDBCursorRow& FromRow);
  // Initialize, then Assign(FromRow), in one pass over the buffer.
  void InitializeAndAssign(TKDBCursorRow& FromRow);
  virtual void Save(TKDBMemoryStream& Stream);
  virtual void Load(TKDBMemoryStream& Stream);
  virtual void Save(TKDBMemoryStream& Stream, bool StreamModified, bool StreamBlobs);
  // A stream cut short or a BLOB section that names no large-object column raises
  // EKDBStreamError.
  virtual void Load(TKDBMemoryStream& Stream, bool StreamModified, bool StreamBlobs);

 private:
  // The five header fields, as Assign and InitializeAndAssign copy them.
  void AssignHeader(const TKDBCursorRow& FromRow);
  // The cursor's BLOB operations with this row's version, and its evaluator.
  void ReadBlobStream(TKDBRowValues& Row, int32_t BlockNumber, TKDBMemoryStream& Stream,
                      bool Compressed) override;
  void WriteBlobStream(TKDBRowValues& Row, int32_t RowVersion, int32_t& BlockNumber, int32_t& Size,
                       int32_t Compression, TKDBMemoryStream& Stream) override;
  void EvaluateComputedColumn(TKDBRowValues& Row, TKDBExprToken* Tokens, TKDBValue& Value) override;

  TKDBCursor& FCursor;
  std::unique_ptr<TKDBMemoryStream> FBufferStream;
  int32_t FNumber = 0;
  uint8_t FStatus = 0;
  int32_t FVersion = 0;
  int32_t FUpdateCounter = 0;
  int32_t FInternalCounter = 0;
  std::unique_ptr<TKDBCursorRowValues> FValues;
  std::unique_ptr<TKDBBookmarkValues> FBookmarkValues;
  std::unique_ptr<TKDBCursorKeyValues> FKeyValues;
};

}  // namespace kdb
