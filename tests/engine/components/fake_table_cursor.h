// A small in-memory table cursor for the dataset component tests: rows in insertion order with
// a hidden row id as primary key (the bookmark), rows deleted by this cursor kept in place with
// status 1 until the next move, row locks another session holds, and a write that fails on
// request. TFakeTableDataSet is the engine dataset over it; it keeps its cursor over Close.
#pragma once

#include <memory>
#include <set>
#include <vector>

#include "engine/base/kdbtypefunc.h"
#include "engine/components/kdbcomp_dataset.h"
#include "tests/engine/base/row_helpers.h"

namespace kdb::testing_components {

using testing_rows::TTestCursor;

// What a column of the fake table is: name, engine type, subtype, length, scale.
struct TFakeColumn {
  KString Name;
  int32_t DataType;
  int32_t SubType = 0;
  int32_t Length = 0;
  int32_t Scale = 0;
};

class TFakeTableCursor : public TTestCursor {
 public:
  TFakeTableCursor(const std::vector<TFakeColumn>& Columns, int32_t CharacterSet = testing_rows::kUnicode)
      : TTestCursor(CharacterSet) {
    TKDBCursorTableColumns& columns = ReadColumns();
    columns.AddColumn(u"__RowID", DataTypeInteger).WriteHidden(true);
    for (const TFakeColumn& column : Columns)
      columns.AddColumn(column.Name, column.DataType, column.SubType, column.Length, column.Scale);
    MapDefaultTableColumns();
    ReadIndexes()
        .Add(u"PrimaryKey", TKDBCursorIndex::IndexTypePrimaryKey)
        .ReadIndexColumns()
        .Add(columns.GetTableColumn(0));
    WriteActiveIndex(0);
  }

  std::vector<bool> Gone;               // by position: deleted by this cursor
  std::vector<int32_t> UpdateCounters;  // by position
  std::set<int32_t> ForeignLocks;       // row ids another session holds locked
  bool FailNextWrite = false;           // the next Insert or Update raises a key violation
  int32_t Refreshes = 0;
  int32_t MostRowsToReadSeen = 0;  // while rows were read

  static int32_t IdOf(TKDBCursorRow& Row) { return Row.ReadValues().GetValue(0)->ReadAsInteger(); }

  int32_t PositionOfId(int32_t Id) {
    for (size_t position = 0; position < Rows.size(); ++position) {
      if (Gone[position]) continue;
      std::unique_ptr<TKDBCursorRow> row = CreateRow(false);
      std::copy(Rows[position].begin(), Rows[position].end(), row->ReadBufferStream().ReadMemory());
      row->ReadValues().Reset();
      if (IdOf(*row) == Id) return static_cast<int32_t>(position);
    }
    return -1;
  }
  int32_t AliveCount() const { return static_cast<int32_t>(std::count(Gone.begin(), Gone.end(), false)); }

  int32_t ReadRowCount() override { return AliveCount(); }
  void ReadCurrentRow(TKDBCursorRow& Row) override {
    MostRowsToReadSeen = std::max(MostRowsToReadSeen, ReadRowsToRead());
    TTestCursor::ReadCurrentRow(Row);
    Row.WriteStatus(Gone.at(static_cast<size_t>(Position)) ? 1 : 0);
    Row.WriteUpdateCounter(UpdateCounters.at(static_cast<size_t>(Position)));
  }
  void NextRow() override {
    int32_t next = Position + 1;
    while (next < static_cast<int32_t>(Rows.size()) && Gone[static_cast<size_t>(next)]) ++next;
    if (next < static_cast<int32_t>(Rows.size())) {
      Position = next;
      NavBoF = false;
    } else {
      NavEoF = true;
    }
  }
  void PriorRow() override {
    int32_t prior = Position - 1;
    while (prior >= 0 && Gone[static_cast<size_t>(prior)]) --prior;
    if (prior >= 0) {
      Position = prior;
      NavEoF = false;
    } else {
      NavBoF = true;
    }
  }
  void First() override {
    Position = -1;
    NavBoF = NavEoF = false;
    NextRow();
    if (NavEoF) {
      Position = -1;
      NavBoF = NavEoF = true;
      UpdateBoFEoF();
      return;
    }
    NavBoF = true;
    SkipFilteredRows(NavigateForward);
  }
  void Last() override {
    Position = static_cast<int32_t>(Rows.size());
    NavBoF = NavEoF = false;
    PriorRow();
    if (NavBoF) {
      Position = -1;
      NavBoF = NavEoF = true;
      UpdateBoFEoF();
      return;
    }
    NavEoF = true;
    SkipFilteredRows(NavigateBackward);
  }
  bool LockRow(TKDBCursorRow& RowToLock, int32_t RetryCount, int32_t WaitTime) override {
    if (ForeignLocks.count(IdOf(RowToLock)) != 0)
      throw EKDBException(1005, u"The row is locked by another session");
    return TTestCursor::LockRow(RowToLock, RetryCount, WaitTime);
  }
  bool Insert(TKDBCursorRow& NewRow) override {
    CheckReadOnly();
    FailIfAsked();
    if (NewRow.ReadValues().GetValue(0)->ReadNull())
      NewRow.ReadValues().GetValue(0)->WriteAsInteger(static_cast<int32_t>(Rows.size()) + 1);
    TTestCursor::Insert(NewRow);
    Gone.push_back(false);
    UpdateCounters.push_back(0);
    MoveTo(static_cast<int32_t>(Rows.size()) - 1);
    UpdateBoFEoF();
    return true;
  }
  bool Update(TKDBCursorRow& ExistingRow) override {
    CheckReadOnly();
    int32_t position = PositionOfId(IdOf(ExistingRow));
    if (position < 0) throw EKDBException(1007, u"The row has been deleted by another session");
    FailIfAsked();
    ExistingRow.ReadValues().SaveBlobStreams(ExistingRow.ReadVersion());
    TKDBMemoryStream& buffer = ExistingRow.ReadBufferStream();
    Rows[static_cast<size_t>(position)].assign(buffer.ReadMemory(), buffer.ReadMemory() + buffer.ReadSize());
    ++UpdateCounters[static_cast<size_t>(position)];
    UnlockRow(ExistingRow);
    MoveTo(position);
    UpdateBoFEoF();
    return true;
  }
  bool Delete(TKDBCursorRow& ExistingRow) override {
    CheckReadOnly();
    int32_t position = PositionOfId(IdOf(ExistingRow));
    if (position < 0) throw EKDBException(1007, u"The row has been deleted by another session");
    Gone[static_cast<size_t>(position)] = true;
    UnlockRow(ExistingRow);
    MoveTo(position);  // standing on the deleted row until the next move
    UpdateBoFEoF();
    return true;
  }
  void Cancel(TKDBCursorRow& ExistingRow) override { UnlockRow(ExistingRow); }
  bool Refresh() override {
    ++Refreshes;
    return false;
  }
  bool SetToBookmark(TKDBKeyValues& BookmarkValues) override {
    if (BookmarkValues.ReadCount() < 1 || BookmarkValues.ReadItems(0)->ReadNull()) return false;
    int32_t position = PositionOfId(BookmarkValues.ReadItems(0)->ReadAsInteger());
    if (position < 0) return false;
    MoveTo(position);
    UpdateBoFEoF();
    return true;
  }
  bool SetToSequenceNumber(int32_t Value) override {
    int32_t seen = 0;
    for (size_t position = 0; position < Rows.size(); ++position)
      if (!Gone[position] && ++seen == Value) {
        MoveTo(static_cast<int32_t>(position));
        UpdateBoFEoF();
        return true;
      }
    return false;
  }
  bool Locate(TKDBMappedCursorColumns& Columns, TKDBValues& Values, int32_t PartialLength,
              bool CaseInsensitive) override {
    int32_t saved = Position;
    bool savedBoF = NavBoF, savedEoF = NavEoF;
    for (size_t position = 0; position < Rows.size(); ++position) {
      if (Gone[position]) continue;
      MoveTo(static_cast<int32_t>(position));
      UpdateBoFEoF();
      // A row the client row filter hides is not found.
      if (CurrentRowMatches(Columns, Values, PartialLength, CaseInsensitive) &&
          SkipFilteredRows(NavigateForward))
        return true;
    }
    Position = saved;
    NavBoF = savedBoF;
    NavEoF = savedEoF;
    UpdateBoFEoF();
    return false;
  }
  // Expression filters do not exist here: the cursor refuses them, as the engine does until
  // it has them.
  int32_t CreateFilter(const KString& Expression, bool, bool, bool) override {
    RaiseFilterError(u"Filter expressions are not available: " + Expression);
    return 0;
  }

 private:
  void FailIfAsked() {
    if (!FailNextWrite) return;
    FailNextWrite = false;
    throw EKDBException(1003, u"A key violation occurred");
  }
};

// The engine dataset over a fake table cursor, which it keeps over Close so rows survive.
class TFakeTableDataSet : public TKDBDataSet {
 public:
  explicit TFakeTableDataSet(std::unique_ptr<TFakeTableCursor> Cursor, TComponent* AOwner = nullptr)
      : TKDBDataSet(AOwner), FCursor(std::move(Cursor)) {}
  ~TFakeTableDataSet() override {
    try {
      Close();
    } catch (...) {
    }
  }

  // Borrowed; the table, open or not.
  TFakeTableCursor& Cursor() const { return *FCursor; }
  void SetStateFieldValueForTest(TDataSetState State, TField* Field, const Variant& Value) {
    SetStateFieldValue(State, Field, Value);
  }

 protected:
  TKDBCursor* CreateHandle() override { return FCursor.get(); }
  void DestroyHandle(TKDBCursor* Handle) override { (void)Handle; }  // kept for the next open

 private:
  std::unique_ptr<TFakeTableCursor> FCursor;
};

}  // namespace kdb::testing_components
