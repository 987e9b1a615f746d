// Small concrete rows and cursors for the row, navigator and cursor tests: a row over its own
// buffer with an in-memory BLOB store and an evaluation hook, and a cursor over a vector of row
// buffers that navigates in insertion order.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/kdbcursor.h"
#include "engine/base/kdbstring_literal.h"
#include "tests/engine/base/value_helpers.h"

namespace kdb::testing_rows {

using testing_values::EngineError;
using testing_values::kAnsi;
using testing_values::kUnicode;
using testing_values::Utf8;

constexpr int32_t kIgnoreCase = 1 << 20;

// Large objects by block number, and what the row asked of them.
struct TBlobStore {
  // Keyed by block number. Tests may also place a block here directly, as a row that was stored
  // earlier would have it.
  std::map<int32_t, TKDBBytes> Blocks;
  // Starts at 1 because block number 0 in a slot means that the large object has not been stored
  // yet. Blocks placed in the map by hand do not advance it.
  int32_t NextBlock = 1;
  int32_t Reads = 0;
  int32_t Writes = 0;
  bool LastCompressed = false;
  int32_t LastCompression = 0;
  int32_t LastRowVersion = 0;
  int32_t LargestCapacityHandedOver = 0;  // memory the row had taken before the store read

  // Replaces the stream's contents with the stored block and records how it was asked for. An
  // unknown block number throws std::out_of_range from the map lookup, after the read has been
  // counted.
  void Read(int32_t BlockNumber, TKDBMemoryStream& Stream, bool Compressed) {
    ++Reads;
    // Must be taken before the stream is filled: afterwards the capacity would reflect the stored
    // data and no longer show what the row reserved on the strength of its slot.
    LargestCapacityHandedOver = std::max(LargestCapacityHandedOver, Stream.ReadCapacity());
    LastCompressed = Compressed;
    const TKDBBytes& data = Blocks.at(BlockNumber);
    // Emptied first, so that a block shorter than the stream's former contents leaves no old tail
    // behind.
    Stream.WriteSize(0);
    Stream.WritePosition(0);
    if (!data.empty()) Stream.Write(data.data(), static_cast<int32_t>(data.size()));
  }

  // BlockNumber and Size are also results: the caller gets back the block used and the byte count,
  // which belong in the row's slot.
  void Write(int32_t RowVersion, int32_t& BlockNumber, int32_t& Size, int32_t Compression,
             TKDBMemoryStream& Stream) {
    ++Writes;
    LastRowVersion = RowVersion;
    LastCompression = Compression;
    // An object that already has a block overwrites it. With a fresh store the first new object
    // gets 1 and the next gets 2, while one arriving with block 7 stays at 7.
    if (BlockNumber == 0) BlockNumber = NextBlock++;
    Size = static_cast<int32_t>(Stream.ReadSize());
    // The bytes are copied, so later changes to the stream do not reach the store until the next
    // write.
    Blocks[BlockNumber] = TKDBBytes(Stream.ReadMemory(), Stream.ReadMemory() + Size);
  }
};

using TEvaluateHook = std::function<void(TKDBRowValues& Row, TKDBValue& Value)>;

// A row over a buffer of its own, bound with itself as its BLOB access and evaluator.
class TTestRowValues : public TKDBRowValues, public TKDBRowBlobAccess, public TKDBComputedColumnEvaluator {
 public:
  // Buffer is a member and is constructed after the base class, so it can be sized and bound only
  // here in the body. The binding passes the addresses of this object and its buffer, so the row
  // has to stay where it was built.
  TTestRowValues(int32_t CharacterSet, const TKDBRowLayout& Columns, bool CreateComputed = true)
      : TKDBRowValues(CharacterSet, Columns, CreateComputed), Buffer(CharacterSet) {
    Buffer.WriteSize(Columns.ReadRowsetRowSize());
    Bind(&Buffer, this, this);
  }

  void ReadBlobStream(TKDBRowValues&, int32_t BlockNumber, TKDBMemoryStream& Stream,
                      bool Compressed) override {
    Blobs.Read(BlockNumber, Stream, Compressed);
  }
  void WriteBlobStream(TKDBRowValues&, int32_t RowVersion, int32_t& BlockNumber, int32_t& Size,
                       int32_t Compression, TKDBMemoryStream& Stream) override {
    Blobs.Write(RowVersion, BlockNumber, Size, Compression, Stream);
  }
  void EvaluateComputedColumn(TKDBRowValues& Row, TKDBExprToken* Tokens, TKDBValue& Value) override {
    (void)Tokens;
    // Counted even when no hook is set, so a test can tell from the count whether a read evaluated
    // again or used the kept result.
    ++Evaluations;
    if (Evaluate) Evaluate(Row, Value);
  }

  TKDBMemoryStream Buffer;
  TBlobStore Blobs;
  // While unset, an evaluation leaves the value it was given untouched.
  TEvaluateHook Evaluate;
  int32_t Evaluations = 0;
};

// The value of the column Name in a row over a table's columns.
inline TKDBRowValue& Value(TKDBRowValues& Row, const char16_t* Name) {
  // The row must have been built over cursor table columns and the name must exist: neither the
  // cast nor the lookup's result is checked.
  const TKDBCursorTableColumn& column =
      *static_cast<const TKDBCursorTableColumns&>(Row.ReadColumns()).FindByName(Name, true);
  return *Row.GetValue(column.ReadPosition());
}

// Hexadecimal text of Count bytes of a buffer from Offset.
inline std::string Hex(const TKDBMemoryStream& Buffer, int32_t Offset, int32_t Count) {
  // Offset and Count must lie within the buffer, as nothing here checks them. Each byte gives two
  // digits, so 41 6E 6E reads "416E6E".
  const uint8_t* data = Buffer.ReadMemory() + Offset;
  return Utf8(BinaryToSQLText(TKDBBytes(data, data + Count)));
}

// The bytes of a column's slot: the not-null byte and Size field bytes.
inline std::string SlotHex(const TKDBMemoryStream& Buffer, const TKDBRowColumn& Column, int32_t FieldBytes) {
  // An integer slot holding 258, shown with 4 field bytes, reads "0102010000": 01 for not null,
  // then 02 01 00 00, the low byte first.
  return Hex(Buffer, Column.ReadRowOffset(), 1 + FieldBytes);
}

// A cursor over a vector of row buffers in insertion order. Navigation stops at the ends with
// the row kept and BoF or EoF set, as table navigation does.
class TTestCursor : public TKDBCursor {
 public:
  explicit TTestCursor(int32_t CharacterSet = kUnicode, bool ReadOnly = false)
      : TKDBCursor(u"Scores", CharacterSet, ReadOnly, false) {}

  // Each entry is a whole row buffer, header included, with large objects present only by block
  // number and size.
  std::vector<TKDBBytes> Rows;
  // Zero-based, and -1 while there is no current row. Row numbers are one higher, so -1 reads as
  // row number 0.
  int32_t Position = -1;
  // Both ends are set at the start, the same state that First and Last leave on an empty cursor.
  bool NavBoF = true;
  bool NavEoF = true;
  int32_t Active = -1;
  TBlobStore Blobs;
  std::function<void(TKDBRowValues& Row, TKDBValue& Value)> Evaluate;

  // Appends a row built by Fill through a fresh cursor row.
  void AddRow(const std::function<void(TKDBCursorRowValues&)>& Fill) {
    std::unique_ptr<TKDBCursorRow> row = CreateRow(true);
    row->Initialize();
    // Column 0 takes the row identifier, 1 for the first row added. It is written before Fill, so
    // Fill may replace it.
    row->ReadValues().GetValue(0)->WriteAsInteger(static_cast<int32_t>(Rows.size()) + 1);
    Fill(row->ReadValues());
    // Adding a row moves neither the position nor the end flags.
    Insert(*row);
  }
  // Positions on a row without touching an end.
  void MoveTo(int32_t Index) {
    // The index is not checked here; one outside the rows throws only when the row is read.
    Position = Index;
    NavBoF = false;
    NavEoF = false;
  }

  using TKDBCursor::ReleaseWorkRows;

  int32_t ReadActiveIndex() override { return Active; }
  void WriteActiveIndex(int32_t Value) override {
    TKDBCursor::WriteActiveIndex(Value);
    // An index out of range, negative ones included, leaves the former active index in place.
    if (Value >= 0 && Value < ReadIndexes().ReadCount()) Active = Value;
  }
  bool GetNavigationBoF() override { return NavBoF; }
  bool GetNavigationEoF() override { return NavEoF; }
  int32_t ReadRowNumber() override { return Position + 1; }
  void WriteRowNumber(int32_t Value) override { MoveTo(Value - 1); }
  int32_t ReadRowCount() override { return static_cast<int32_t>(Rows.size()); }
  int32_t ReadTotalRowCount() override { return static_cast<int32_t>(Rows.size()); }
  void ReadCurrentRow(TKDBCursorRow& Row) override {
    TKDBMemoryStream& buffer = Row.ReadBufferStream();
    const TKDBBytes& stored = Rows.at(static_cast<size_t>(Position));
    // The copy does not grow the target, so the row's buffer must already have at least the stored
    // size.
    std::copy(stored.begin(), stored.end(), buffer.ReadMemory());
    Row.WriteNumber(Position + 1);
    // Reset after the new bytes are in, so that marks and loaded large objects kept for the
    // previous row do not show through on this one.
    Row.ReadValues().Reset();
  }
  // With three rows, a step from position 1 reaches 2 with EoF still false; only the next step,
  // which stays at 2, sets it.
  void NextRow() override {
    if (Position + 1 < static_cast<int32_t>(Rows.size())) {
      ++Position;
      NavBoF = false;
    } else {
      NavEoF = true;
    }
  }
  void PriorRow() override {
    if (Position > 0) {
      --Position;
      NavEoF = false;
    } else {
      NavBoF = true;
    }
  }
  void ReadBlobStream(int32_t RowVersion, int32_t BlockNumber, bool Compressed,
                      TKDBMemoryStream& Stream) override {
    (void)RowVersion;
    Blobs.Read(BlockNumber, Stream, Compressed);
  }
  void WriteBlobStream(int32_t RowVersion, int32_t& BlockNumber, int32_t& Size, int32_t Compression,
                       TKDBMemoryStream& Stream) override {
    Blobs.Write(RowVersion, BlockNumber, Size, Compression, Stream);
  }
  void EvaluateComputedColumn(TKDBExprToken* Tokens, TKDBRowValues& RowValues, TKDBValue& Value) override {
    (void)Tokens;
    if (Evaluate) Evaluate(RowValues, Value);
  }
  void First() override {
    if (Rows.empty()) {
      Position = -1;
      NavBoF = NavEoF = true;
    } else {
      MoveTo(0);
      // Set after MoveTo, which clears both flags.
      NavBoF = true;
    }
    SkipFilteredRows(NavigateForward);
  }
  // NextRow is the bare step; this adds the base class's filter skip, in the direction of travel.
  void Next() override {
    NextRow();
    SkipFilteredRows(NavigateForward);
  }
  void Prior() override {
    PriorRow();
    SkipFilteredRows(NavigateBackward);
  }
  void Last() override {
    if (Rows.empty()) {
      Position = -1;
      NavBoF = NavEoF = true;
    } else {
      MoveTo(static_cast<int32_t>(Rows.size()) - 1);
      NavEoF = true;
    }
    SkipFilteredRows(NavigateBackward);
  }
  void GetCurrentRow(TKDBCursorRow& CurrentRow, bool LockIt) override {
    // Read first, so that the row carries its number by the time it is locked.
    ReadCurrentRow(CurrentRow);
    if (LockIt) LockRow(CurrentRow, -1, -1);
  }
  bool Insert(TKDBCursorRow& NewRow) override {
    // Must come before the bytes are copied: saving puts the block numbers and sizes into the
    // slots, and an earlier copy would keep block 0 for new large objects.
    NewRow.ReadValues().SaveBlobStreams(NewRow.ReadVersion());
    TKDBMemoryStream& buffer = NewRow.ReadBufferStream();
    Rows.emplace_back(buffer.ReadMemory(), buffer.ReadMemory() + buffer.ReadSize());
    return true;
  }

  // Operations these tests do not reach.
  bool ReadRangeInEffect() override { return false; }
  TKDBKeyValues* ReadRangeStartValues() override { return nullptr; }
  TKDBKeyValues* ReadRangeEndValues() override { return nullptr; }
  bool ReadFiltersInEffect() override { return false; }
  double ReadFilterExecutionTime() override { return 0; }
  KString GetCollationName(int32_t ID) override { return ID == 0 ? u"UNI" : KString(); }
  bool Refresh() override { return false; }
  // Reports false and leaves the stored rows as they are.
  bool Update(TKDBCursorRow&) override { return false; }
  bool Delete(TKDBCursorRow&) override { return false; }
  void Cancel(TKDBCursorRow&) override {}
  void Flush() override {}
  bool SetToBookmark(TKDBKeyValues&) override { return false; }
  bool SetToSequenceNumber(int32_t) override { return false; }
  bool SetToRowValues(TKDBRowValues&) override { return false; }
  bool Locate(TKDBMappedCursorColumns&, TKDBValues&, int32_t, bool) override { return false; }
  bool Find(TKDBKeyValues&, bool, bool) override { return false; }
  void SetRange(TKDBKeyValues&, TKDBKeyValues&) override {}
  void CancelRange() override {}
  void SetSequenceRange(int32_t, int32_t) override {}
  void CancelSequenceRange() override {}
  int32_t CreateFilter(const KString&, bool, bool, bool) override { return 0; }
  void DropFilter(int32_t) override {}
  void ActivateFilter(int32_t) override {}
  void DeactivateFilter(int32_t) override {}
  void LoadFromStream(TKDBStream&, int32_t) override {}
  void SaveToStream(TKDBStream&, bool) override {}
  void Import(const KString&, const KString&, const TKDBStringsArray&, int32_t, int32_t, char16_t, char16_t,
              const KString&, const KString&, const KString&, const KString&, char16_t, const KString&,
              const KString&, bool, int32_t) override {}
  void Export(const KString&, const KString&, const TKDBStringsArray&, int32_t, int32_t, char16_t, char16_t,
              const KString&, const KString&, const KString&, const KString&, char16_t, const KString&,
              const KString&, bool, int32_t) override {}
  void Copy(TKDBCursor&) override {}
  void Empty(bool) override {}
  TKDBCursor* StartCachedUpdates() override { return nullptr; }
  void ApplyCachedUpdates(TKDBApplyUpdatesOptions) override {}
  void CancelCachedUpdates() override {}
};

}  // namespace kdb::testing_rows
