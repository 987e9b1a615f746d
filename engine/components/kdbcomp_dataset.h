// TKDBDataSet: the dataset layer's record-buffer protocol over one engine cursor, the base of
// the table, query and script datasets. A record buffer holds the index of its cursor row in
// the dataset's row pool, the calculated area, the record information and the bookmark; field
// values live in the cursor row and travel in the field-buffer form both ways. Every engine
// failure reaches the application as EKDBError.
#pragma once

#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "engine/base/kdbcursor.h"
#include "engine/base/kdbsessionmutex.h"
#include "engine/components/kdbcomp_support.h"
#include "platform/dataset/db.h"

namespace kdb {

class TKDBBlobStream;

// How applied cached updates meet the rows already in the table.
enum TKDBApplyCachedUpdatesOption : int32_t {
  acMergeDuplicateInserts,
  acIgnoreMissingUpdates,
  acInsertMissingUpdates
};
using TKDBApplyCachedUpdatesOptions = TSet<TKDBApplyCachedUpdatesOption, 3>;
// File formats and encodings of Import and Export.
enum TKDBFileFormat : int32_t { ffDelimited, ffXML };
enum TKDBFileEncoding : int32_t { feAuto, feAnsi, feUnicode };

class TKDBDataSet;

// Positions the dataset (through its cursor) on record number Value of its sequence field.
using TKDBSetSequenceEvent = std::function<void(TKDBDataSet* Sender, int32_t Value)>;

// Runs Operation under the wrapping rule, except that an abort (the engine's or the silent
// one) ends the operation quietly.
template <typename F>
void CallEngineAbortSwallowed(F&& Operation) {
  try {
    Operation();
  } catch (const EKDBAbortException&) {
  } catch (const EAbort&) {
  } catch (...) {
    RaiseComponentError();
  }
}

// Record buffer layout (offsets in bytes, all fields copied with memcpy):
//   0                    int32  index of the buffer's cursor row in the pool; -2 for the
//                               filter buffer, whose row is the cursor's FilterRow
//   CalcFieldsOffset     CalcFieldsSize bytes of calculated fields
//   FRecordInfoOffset    int32  sequence number (-1 fetched, 0 being inserted), uint8 flag,
//                               uint64 the cursor's rows stamp of the read (0 unknown)
//   FBookmarkOffset      BookmarkSize bytes: per bookmark column a null byte and the value in
//                        the engine's raw form, then the row id when bookmarks carry one
//
// States: closed (no cursor, no pooled rows, no work buffers); open (FHandle set, the platform
// dataset's states decide which buffer field access uses, GetActiveRecBuf).
class TKDBDataSet : public TDataSet {
 public:
  explicit TKDBDataSet(TComponent* AOwner = nullptr);
  ~TKDBDataSet() override;

  // Borrowed; null while closed.
  TKDBCursor* ReadHandle() const { return FHandle; }
  bool ReadReadOnly() const;
  // Raises SDataSetOpen while open.
  void WriteReadOnly(bool Value);
  bool ReadAutoDisplayLabels() const { return FAutoDisplayLabels; }
  void WriteAutoDisplayLabels(bool Value);
  bool ReadCopyOnAppend() const { return FCopyOnAppend; }
  void WriteCopyOnAppend(bool Value) { FCopyOnAppend = Value; }
  int32_t ReadRemoteReadSize() const { return FRemoteReadSize; }
  // Values of 0 or less change nothing.
  void WriteRemoteReadSize(int32_t Value);
  double ReadFilterExecutionTime() const { return FFilterExecutionTime; }

  // The active record's row: update counter, explicit locks.
  int32_t ReadRecordUpdateCounter();
  void LockCurrentRecord();
  void UnlockCurrentRecord();
  void UnlockAllRecords();
  bool RecordIsLocked();
  void FlushBuffers();

  // ---- Import and export (kdbcomp_dataset_importexport.cpp) ----
  // The cursor's Import and Export of a file of a store, while the session's progress, status
  // and log messages reach this dataset's events. Open dataset required; afterwards the cursor
  // stands on the current record again, and after an import the records are read again.
  void Import(const KString& ImportFile, const KString& StoreName, const TKDBStringsArray& ColumnsToImport,
              TKDBFileFormat Format, TKDBFileEncoding Encoding, char16_t DelimiterChar, char16_t QuoteChar,
              const KString& DateFormatStr, const KString& TimeFormatStr, const KString& AMStr,
              const KString& PMStr, char16_t DecimalChar, const KString& TrueStr, const KString& FalseStr,
              bool UseHeaders, int32_t MaxRows);
  void Export(const KString& ExportFile, const KString& StoreName, const TKDBStringsArray& ColumnsToExport,
              TKDBFileFormat Format, TKDBFileEncoding Encoding, char16_t DelimiterChar, char16_t QuoteChar,
              const KString& DateFormatStr, const KString& TimeFormatStr, const KString& AMStr,
              const KString& PMStr, char16_t DecimalChar, const KString& TrueStr, const KString& FalseStr,
              bool IncludeHeaders, int32_t MaxRows);

  bool Locate(KStringView KeyFields, const Variant& KeyValues, TLocateOptions Options = {}) override;
  Variant Lookup(KStringView KeyFields, const Variant& KeyValues, KStringView ResultFields) override;
  bool BookmarkValid(const TBookmark& Bookmark) override;
  int32_t CompareBookmarks(const TBookmark& Bookmark1, const TBookmark& Bookmark2) override;
  std::unique_ptr<TStream> CreateBlobStream(TField* Field, TBlobStreamMode Mode) override;
  // The active record's row read again into Buffer's row without locking; false when there is
  // none or the read failed.
  bool GetCurrentRecord(TRecordBuffer Buffer);
  KString GetCollationForField(KStringView FieldName);
  // For an interval column of that name (first match without regard to case); Unknown for any
  // other column or none.
  TKDBYearMonthIntervalType GetYearMonthIntervalTypeForField(KStringView FieldName);
  TKDBDayTimeIntervalType GetDayTimeIntervalTypeForField(KStringView FieldName);

  // ---- Streams and cached updates (kdbcomp_dataset_cached.cpp) ----------------------------------
  // The rows in the cursor stream form; LoadFromStream reads SourceStream from its start.
  void SaveToStream(TStream& DestStream);
  void LoadFromStream(TStream& SourceStream);
  // Caching: the dataset works on a cached copy of its cursor's rows (filters parked) until
  // ApplyCachedUpdates carries the edits into the table, CancelCachedUpdates drops them, or
  // the dataset closes (nothing applied). Refresh while caching drops the pending edits.
  void BeginCachedUpdates();
  void ApplyCachedUpdates(TKDBApplyCachedUpdatesOptions Options = {});
  void CancelCachedUpdates();
  bool ReadCachingUpdates() const { return FCachingUpdates; }
  // Some row was posted or deleted since caching began or was last refreshed.
  bool ReadCachedUpdatesModified() const { return FCachedUpdatesModified; }

  using TDataSet::GetFieldData;
  using TDataSet::SetFieldData;
  bool GetFieldData(const TField* Field, void* Buffer) const override;
  void SetFieldData(TField* Field, const void* Buffer) override;
  // Stored columns' null flags straight from the record's row; calculated fields, computed
  // columns and other datasets' fields answer fnAsk.
  void GetFieldNulls(std::span<TField* const> Fields, std::vector<TFieldNull>& Nulls) const override;

  // ---- Record numbers from a field ---------------------------------------------------------------
  // With a sequence field the dataset is sequenced: RecNo is that field's value, and setting
  // RecNo asks OnSetSequence (through DoSetSequence) to position the dataset. Closing forgets the
  // field. Borrowed from Fields; null without one.
  TField* ReadSequenceField() const { return FSequenceField; }
  // Open dataset required; the name of the field that is the sequence field already (any case)
  // changes nothing; the field must be an integer field ("A sequence field must have an Integer
  // field type").
  virtual void SetSequenceField(KStringView FieldName);
  // Calls OnSetSequence when assigned.
  virtual void DoSetSequence(int32_t Value);
  TKDBSetSequenceEvent OnSetSequence;

  // ---- Provider hooks -----------------------------------------------------------------------------
  // Runs OnUpdateRecord (action starting as uaFail) and answers whether it set uaApplied; false
  // without a handler.
  bool PSUpdateRecord(TUpdateKind UpdateKind, TDataSet* Delta) override;
  // An engine failure (or a component error built from one) keeps its code in the update error;
  // other failures as the platform wraps them.
  std::unique_ptr<EUpdateError> PSGetUpdateException(const std::exception& Error,
                                                     const EUpdateError* Previous) override;
  bool PSIsSQLSupported() const override { return true; }
  // The cursor, when there is one, reads its table again.
  void PSReset() override;
  TUpdateRecordEvent OnUpdateRecord;

 protected:
  // The engine calls of a dataset run under the wrapping rule with the mutex of its session
  // held (when ReadEngineMutex gives one), so they come between two statements of a script
  // that session runs under the debugger. These hide the free functions of the same name.
  template <typename F>
  auto CallEngine(F&& Operation) const -> decltype(Operation()) {
    TKDBSessionMutexGuard lock(ReadEngineMutex());
    return kdb::CallEngine(std::forward<F>(Operation));
  }
  template <typename F>
  void CallEngineAbortSwallowed(F&& Operation) const {
    TKDBSessionMutexGuard lock(ReadEngineMutex());
    kdb::CallEngineAbortSwallowed(std::forward<F>(Operation));
  }
  // Borrowed: the mutex of the session the dataset's engine calls go to; null for none.
  virtual TKDBSessionMutex* ReadEngineMutex() const { return nullptr; }

  // Runs Work with the session's progress, status and log messages sent to this dataset's
  // events; the base has none and runs Work as it is.
  virtual void RunWithMessages(const std::function<void()>& Work) { Work(); }
  // The subclass's cursor, borrowed by the dataset until it closes; null raises "Error
  // creating table handle". Who owns it is the subclass's affair (a table's cursor belongs to
  // its database manager's registry): DestroyHandle frees it or gives it back. The dataset
  // forgets the cursor after DestroyHandle, whatever that raised.
  virtual TKDBCursor* CreateHandle() = 0;
  virtual void DestroyHandle(TKDBCursor* Handle) = 0;
  // After the cursor opened and before the first row is read; before it closes.
  virtual void HandleOpened() {}
  virtual void HandleClosing() {}
  // With AutoDisplayLabels, every data and internal calculated field whose source column has a
  // description takes it as display label.
  virtual void SetFieldDisplayLabels();
  // Every data and internal calculated field takes its source column's Origin, empty or not.
  virtual void SetFieldOrigins();

  void OpenCursor(bool InfoQuery) override;
  void CloseCursor() override;
  bool IsCursorOpen() const override { return FHandle != nullptr; }
  void InternalOpen() override;
  void InternalClose() override;
  void InternalInitFieldDefs() override;

  TRecordBuffer AllocRecordBuffer() override;
  void FreeRecordBuffer(TRecordBuffer& Buffer) override;
  TGetResult GetRecord(TRecordBuffer Buffer, TGetMode Mode, bool DoCheck) override;
  int32_t GetRecordSize() const override;
  void InternalFirst() override;
  void InternalLast() override;
  int32_t GetRecordCount() const override;
  int32_t GetRecNo() const override;
  void SetRecNo(int32_t Value) override;
  bool IsSequenced() const override { return FSequenceField != nullptr; }

  void GetBookmarkData(TRecordBuffer Buffer, TBookmark& Data) const override;
  void SetBookmarkData(TRecordBuffer Buffer, const TBookmark& Data) override;
  TBookmarkFlag GetBookmarkFlag(TRecordBuffer Buffer) const override;
  void SetBookmarkFlag(TRecordBuffer Buffer, TBookmarkFlag Value) override;
  void InternalGotoBookmark(const TBookmark& Bookmark) override;
  void InternalSetToRecord(TRecordBuffer Buffer) override;

  void ClearCalcFields(TRecordBuffer Buffer) override;
  void InternalInitRecord(TRecordBuffer Buffer) override;
  void InitRecord(TRecordBuffer Buffer) override;
  TRecordBuffer GetActiveRecBuf() const override;
  void SetStateFieldValue(TDataSetState State, TField* Field, const Variant& Value) override;
  void CloseBlob(TField* Field) override;
  bool GetCanModify() const override { return FCanModify && !ReadReadOnly(); }

  void InternalAddRecord(TRecordBuffer Buffer, bool Append) override;
  void InternalEdit() override;
  void InternalPost() override;
  bool RecordPostedInPlace(std::span<const TRecordBuffer> Window, int32_t Active) override;
  void InternalCancel() override;
  bool RecordCancelledInPlace(std::span<const TRecordBuffer> Window, int32_t Active) override;
  void InternalDelete() override;
  void InternalRefresh() override;
  bool RefreshedInPlace(std::span<const TRecordBuffer> Window, int32_t Active) override;
  void DoBeforeDelete() override;
  void DoOnNewRecord() override;

  void SetFiltered(bool Value) override;
  void SetFilterText(KString Value) override;
  void SetFilterOptions(TFilterOptions Value) override;
  void SetOnFilterRecord(TFilterRecordEvent Value) override;
  bool FindRecord(bool Restart, bool GoForward) override;
  // The cursor reads at least a window of rows ahead while the platform fills its buffers.
  void BeginFetchRecords() override;
  void EndFetchRecords() override;

  // One field definition per column of Cursor (the open cursor, or one opened to read them).
  void InitFieldDefsFrom(TKDBCursor& Cursor);
  // The record buffers, work buffers and bookmark layout made again for the cursor's active
  // index (its bookmark size may differ); the dataset closes when that fails.
  void ResetRecordBuffers();

  // Borrowed: the cursor row of a record buffer (null for a buffer without one).
  TKDBCursorRow* RowOf(TRecordBuffer Buffer) const;
  // The row value of the field's column in Buffer's row; null for calculated fields.
  TKDBRowValue* RowValueOf(TRecordBuffer Buffer, const TField* Field) const;

  // How a field's value is reached in a cursor row: where its column's value lies, and whether
  // reading it is engine work. A stored column's value lies in the row's own buffer, which only
  // this dataset's calls (on the thread the session serves) fill, so it is read without the
  // session's mutex; a computed column's value is evaluated through the cursor's session on
  // first read and is read with it held.
  struct TColumnRead {
    int32_t Position = 0;
    bool Computed = false;
  };
  // Borrowed from FColumnReads: the column read of field number FieldNo; null for a number no
  // cursor column has (or no cursor). Inline: every field read asks.
  const TColumnRead* ColumnReadOf(int32_t FieldNo) const {
    if (FColumnReadsHandle != FHandle || !FHandle) MakeColumnReads();
    if (FieldNo < 1 || FieldNo > static_cast<int32_t>(FColumnReads.size())) return nullptr;
    return &FColumnReads[static_cast<size_t>(FieldNo - 1)];
  }
  // FColumnReads for FHandle's columns (none without a cursor).
  void MakeColumnReads() const;

 private:
  friend class TKDBBlobStream;

  int32_t TakePoolRow();
  void ReleasePoolRow(int32_t Index);
  void FreePoolRows();
  // Detaches the BLOB streams serving pool row RowIndex, or every stream for kAllBlobRows: their
  // row value is about to be freed (a buffer freed, the dataset closing or going).
  static constexpr int32_t kAllBlobRows = INT32_MIN;
  void DetachBlobStreams(int32_t RowIndex);
  void ComputeLayout();
  int32_t ComputeBookmarkSize() const;
  void AllocWorkBuffers();
  void FreeWorkBuffers();
  // The current row into Buffer; a row this cursor deleted (status 1, current until the next
  // move) answers false and fills nothing a reader would use.
  bool FillBuffer(TRecordBuffer Buffer);
  // FillBuffer for a Buffer whose row holds the current row already.
  bool TakeCurrentRow(TRecordBuffer Buffer);
  // The next (Forward) or prior record into Buffer, stepping over deleted rows.
  TGetResult StepRecord(TRecordBuffer Buffer, bool Forward);
  void WriteBookmark(TRecordBuffer Buffer, TKDBCursorRow& Row) const;
  // Two bookmarks' bytes in the cursor's order (as CompareBookmarks).
  int32_t CompareBookmarkData(const uint8_t* Data1, size_t Size1, const uint8_t* Data2, size_t Size2) const;
  // The cursor's rows stamp when Buffer's row was read; 0 when unknown (see TKDBCursor::ReadRowsStamp).
  uint64_t ReadRowsStamp(TRecordBuffer Buffer) const;
  void WriteRowsStamp(TRecordBuffer Buffer, uint64_t Value) const;
  // A bookmark's bytes into Values; false when it cannot be read (empty or the wrong size).
  bool ReadBookmark(const uint8_t* Data, size_t Size, TKDBContainedBookmarkValues& Values) const;
  void CopyRecordBuffer(TRecordBuffer Source, TRecordBuffer Target);
  int32_t ReadSequence(TRecordBuffer Buffer) const;
  void WriteSequence(TRecordBuffer Buffer, int32_t Value) const;
  // The cursor filter made of Text under Options (always with cost optimisation); 0 for an empty
  // text or when the engine aborted the creation. Wrapped.
  int32_t CreateExprFilter(const KString& Text, TFilterOptions Options);
  void SwitchExprFilter(int32_t Handle);
  void ActivateFilters();
  // Points the cursor's client row filter at OnFilterRecord, or takes it away.
  void HookFilterRow(bool Hook);
  void DeactivateFilters(bool Quietly);
  void SetInternalFiltered(bool Value);
  bool FindCursorRecord(KStringView KeyFields, const Variant& KeyValues, TLocateOptions Options);
  void CheckOpenHandle() const;
  // Borrowed: the source column of the first cursor column of that name; null without one.
  const TKDBCursorTableColumn* FindSourceColumn(KStringView FieldName) const;
  // The states in which field data may be written: SNotEditing otherwise.
  void CheckFieldDataState() const;

  // Cached updates: while caching, FHandle is the cache cursor (owned by FCachedHandle) and
  // FCachedHandle the dataset's own cursor with the filters it held, parked in FSavedFilters.
  struct TSavedFilters {
    bool Filtered = false;
    bool InternalFiltered = false;
    KString Text;
    TFilterOptions Options;
    int32_t ExprFilterHandle = 0;
    TFilterRecordEvent OnFilterRecord;
    double ExecutionTime = 0;
  };
  void SaveFilters();
  void ClearFilters();
  void RestoreFilters();
  void EndCachedUpdates();
  // Closing while caching: the dataset's own cursor back, nothing applied.
  void DropCachedUpdates() noexcept;
  TKDBCursor* FCachedHandle = nullptr;  // borrowed like FHandle; null unless caching
  bool FCachingUpdates = false;
  bool FCachedUpdatesModified = false;
  TSavedFilters FSavedFilters;

  TKDBCursor* FHandle = nullptr;                            // borrowed from CreateHandle until DestroyHandle
  std::vector<std::unique_ptr<TKDBCursorRow>> FCursorRows;  // the pool; null entries are free
  int32_t FNumUsedCursorRows = 0;
  std::unique_ptr<TKDBContainedBookmarkValues> FBookmarkValues1;
  std::unique_ptr<TKDBContainedBookmarkValues> FBookmarkValues2;
  // WriteBookmark's room for one raw key value, kept so a record read allocates nothing.
  mutable std::vector<uint8_t> FBookmarkScratch;
  TRecordBuffer FOldRecordBuffer = nullptr;     // owned; AllocRecordBuffer
  TRecordBuffer FFilterRecordBuffer = nullptr;  // owned; its row is the cursor's FilterRow
  int32_t FRecordInfoOffset = 0;
  int32_t FBookmarkOffset = 0;
  int32_t FRecordBufferSize = 0;
  bool FCanModify = false;
  bool FReadOnly = false;
  bool FAutoDisplayLabels = false;
  bool FCopyOnAppend = false;
  bool FInternalFiltered = false;
  int32_t FRemoteReadSize = 10;
  int32_t FSavedRowsToRead = 0;  // RowsToRead before the fill in progress; 0 outside one
  // Borrowed: FHandle while a fill of the window is in progress (its hold is ended with the
  // fill unless the cursor was closed meanwhile); null outside one. Nested fills add nothing.
  TKDBCursor* FFetchingHandle = nullptr;
  // The cursor's account of the Post in progress (InternalPost to RecordPostedInPlace): only
  // with FPostedUpdateKnown did the update change nothing but its row.
  TKDBCursor::TOwnUpdate FPostedUpdate;
  bool FPostedUpdateKnown = false;
  // The posted (or cancelled) record's bookmark before it was read again.
  std::vector<uint8_t> FPostedBookmark;
  // The cursor cancelled the edit in progress (InternalCancel to RecordCancelledInPlace), and
  // whether the record's row was left as the edit read it (nothing written to it).
  bool FCancelKnown = false;
  bool FCancelUntouched = false;
  // The cursor's Refresh found no change (InternalRefresh to RefreshedInPlace).
  bool FRefreshUnchanged = false;
  int32_t FExprFilterHandle = 0;
  double FFilterExecutionTime = 0;
  TField* FSequenceField = nullptr;  // borrowed from Fields while open
  // One entry per cursor column of FColumnReadsHandle, made on first use: a cursor's columns
  // are fixed for its life, so the entries hold while FHandle is that cursor. ComputeLayout and
  // closing forget them, so that a cursor made later at the same address is not taken for it.
  mutable std::vector<TColumnRead> FColumnReads;
  mutable const TKDBCursor* FColumnReadsHandle = nullptr;  // borrowed; only compared
  mutable bool FAnyComputedRead = false;                   // some entry of FColumnReads is computed
  // Borrowed: the live streams serving a row of this dataset; each removes itself when freed.
  std::vector<TKDBBlobStream*> FBlobStreams;
};

}  // namespace kdb
