// TMemoryDataSet: a dataset whose rows live in memory, in the order they were posted.
// It stands in for an engine table without a declared primary key (rows come back in
// insertion order, a posted insert goes to the end whatever the position it was started at),
// and it is the reference the dataset contract tests run against.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/dataset/db.h"

namespace kdb {

// Define the columns through ReadFieldDefs() before Open, or add persistent fields only: with
// no definitions, the persistent fields define the columns. Rows survive Close and Open;
// opening under other definitions discards them.
class TMemoryDataSet final : public TDataSet {
 public:
  explicit TMemoryDataSet(TComponent* owner = nullptr) : TDataSet(owner) {}
  ~TMemoryDataSet() override;

  bool ReadReadOnly() const { return FReadOnly; }
  void WriteReadOnly(bool value) { FReadOnly = value; }
  // Removes every row (dataset open or closed).
  void EmptyDataSet();

  bool BookmarkValid(const TBookmark& bookmark) override;
  int32_t CompareBookmarks(const TBookmark& a, const TBookmark& b) override;

 protected:
  bool IsCursorOpen() const override { return FCursorOpen; }
  void InternalOpen() override;
  void InternalClose() override;
  void InternalInitFieldDefs() override {}

  TRecordBuffer AllocRecordBuffer() override;
  void FreeRecordBuffer(TRecordBuffer& buffer) override;
  TGetResult GetRecord(TRecordBuffer buffer, TGetMode mode, bool doCheck) override;
  int32_t GetRecordSize() const override { return FDataSize; }
  void InternalFirst() override { FCursor = -1; }
  void InternalLast() override { FCursor = static_cast<int64_t>(FRows.size()); }
  // With OnFilterRecord active, the records it accepts.
  int32_t GetRecordCount() const override;
  int32_t GetRecNo() const override;
  void SetRecNo(int32_t value) override;
  bool IsSequenced() const override { return true; }

  void GetBookmarkData(TRecordBuffer buffer, TBookmark& data) const override;
  void SetBookmarkData(TRecordBuffer buffer, const TBookmark& data) override;
  TBookmarkFlag GetBookmarkFlag(TRecordBuffer buffer) const override;
  void SetBookmarkFlag(TRecordBuffer buffer, TBookmarkFlag value) override;
  void InternalGotoBookmark(const TBookmark& bookmark) override;
  void InternalSetToRecord(TRecordBuffer buffer) override;

  void InternalInitRecord(TRecordBuffer buffer) override;
  void ClearCalcFields(TRecordBuffer buffer) override;
  // Filter expressions are refused: only OnFilterRecord filters this dataset.
  void SetFiltered(bool value) override;
  void SetFilterText(KString value) override;
  bool FindRecord(bool restart, bool goForward) override;
  using TDataSet::GetFieldData;
  using TDataSet::SetFieldData;
  bool GetFieldData(const TField* field, void* buffer) const override;
  void SetFieldData(TField* field, const void* buffer) override;
  bool GetCanModify() const override { return !FReadOnly; }

  void InternalAddRecord(TRecordBuffer buffer, bool append) override;
  void InternalPost() override;
  void InternalDelete() override;
  void InternalRefresh() override {}

 private:
  // Per-record trailer of a buffer, after the field data.
  struct RecInfo {
    int64_t bookmark;  // row id; 0 for a record not yet posted
    TBookmarkFlag flag;
  };
  struct Row {
    int64_t id;  // ascending in row order: ids are handed out at post time
    std::vector<uint8_t> data;
  };

  RecInfo& Info(TRecordBuffer buffer) const;
  // Moves the cursor and copies the row it lands on, ignoring filters.
  TGetResult FetchRow(TRecordBuffer buffer, TGetMode mode);
  bool RecordAccepted(TRecordBuffer buffer);
  // Position of the row with this id, -1 when there is none.
  int64_t PositionOf(int64_t id) const;
  void CopyRowTo(int64_t position, TRecordBuffer buffer) const;
  int64_t BookmarkId(const TBookmark& bookmark) const;
  // Offset of a field's slot (a presence byte, then the field-buffer form) in the data area.
  size_t SlotOffset(const TField* field) const;
  size_t SlotSize(const TField* field) const;

  std::vector<Row> FRows;
  std::vector<int32_t> FSlotOffsets;  // by FieldNo - 1
  std::vector<int32_t> FSlotSizes;
  std::vector<TFieldType> FLayoutTypes;  // the definitions the rows were stored with
  std::vector<int32_t> FLayoutSizes;
  int32_t FDataSize = 0;
  int32_t FInfoOffset = 0;  // FDataSize rounded up to the trailer's alignment
  int64_t FCursor = -1;     // row position; -1 before the first, FRows.size() after the last
  int64_t FNextId = 1;
  bool FCursorOpen = false;
  bool FReadOnly = false;
};

}  // namespace kdb
