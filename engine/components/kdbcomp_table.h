// TKDBTable: one table of a database, opened by name as a dataset in the order of one of its
// indexes, with key searches, key ranges and a master/detail link whose master's current values
// limit the table to the rows whose leading index columns equal them.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/components/kdbcomp_dbdataset.h"

namespace kdb {

using TKDBTableProgressEvent = std::function<void(TComponent* Sender, int32_t PercentDone, bool& Continue)>;
using TKDBTableMessageEvent = std::function<void(TComponent* Sender, const KString& Text)>;

// Key buffers by position.
enum TKDBKeyIndex : int32_t {
  kiLookup,
  kiRangeStart,
  kiRangeEnd,
  kiCurRangeStart,
  kiCurRangeEnd,
  kiSave,
  kiCount
};

// One key being entered or in effect: a record buffer of the dataset (its row holds the key's
// column values), whether it was modified, and how many leading index columns it uses (0: all).
struct TKDBKeyBuffer {
  bool Modified = false;
  int32_t FieldCount = 0;
  TRecordBuffer Record = nullptr;  // owned by the table (its record buffer allocation)
};

// States: closed (settings only; no key buffers, IndexFieldCount 0) -> open (cursor from the
// database's OpenTable, index active, key buffers allocated; in dsSetKey field access goes to
// FKeyBuffer's row) -> closed (key buffers freed, cursor deleted, dbfOpened released).
// Invariants while open: FIndexFieldCount is the active index's column count; the buffers in
// effect (kiCurRangeStart/End) are what the cursor's range was last set from.
class TKDBTable : public TKDBDBDataSet {
 public:
  explicit TKDBTable(TComponent* AOwner = nullptr);
  ~TKDBTable() override;

  // ---- Properties ------------------------------------------------------------------------------
  KString ReadEngineVersion() const { return KString(KDBEngineVersionText); }
  bool ReadExclusive() const { return FExclusive; }
  void WriteExclusive(bool Value);
  // An optional schema name and ".", then the table name.
  const KString& ReadTableName() const { return FTableName; }
  void WriteTableName(const KString& Value);
  KString ReadIndexName() const { return FFieldsIndex ? KString() : FIndexName; }
  void WriteIndexName(const KString& Value) { SetIndex(Value, false); }
  KString ReadIndexFieldNames() const { return FFieldsIndex ? FIndexName : KString(); }
  void WriteIndexFieldNames(const KString& Value) { SetIndex(Value, !Value.empty()); }
  bool ReadStoreDefs() const { return FStoreDefs; }
  void WriteStoreDefs(bool Value) { FStoreDefs = Value; }
  void WriteIndexDefs(const TIndexDefs& Value);
  TDataSource* ReadMasterSource() const;
  // "Circular datalinks are not allowed" when Value follows this table.
  void WriteMasterSource(TDataSource* Value);
  const KString& ReadMasterFields() const;
  void WriteMasterFields(const KString& Value);
  int32_t ReadIndexFieldCount() const { return FIndexFieldCount; }
  // Set-key state only ("Dataset not in edit or insert mode" otherwise).
  int32_t ReadKeyFieldCount() const;
  void WriteKeyFieldCount(int32_t Value);
  bool ReadRanged();
  int32_t ReadPhysicalRecordCount();

  TKDBTableProgressEvent OnProgress;
  TKDBTableMessageEvent OnStatusMessage;
  TKDBTableMessageEvent OnLogMessage;
  virtual void DoProgress(int32_t PercentDone, bool& Continue);
  virtual void DoStatusMessage(const KString& StatusMessage);
  virtual void DoLogMessage(const KString& LogMessage);

  // ---- Indexes ---------------------------------------------------------------------------------
  void GetIndexNames(TStrings& List);
  // The field shown for the Index-th column of the active index ("Field index out of range",
  // "Cannot access index field '%s'").
  TField* GetIndexField(int32_t Index);
  void SetIndexField(int32_t Index, TField* Value);

  // ---- Keys and ranges -------------------------------------------------------------------------
  void SetKey();
  void EditKey();
  bool GotoKey();
  bool GotoNearest();
  bool FindKey(const std::vector<Variant>& KeyValues);
  bool FindNearest(const std::vector<Variant>& KeyValues);
  void SetRangeStart();
  void SetRangeEnd();
  void EditRangeStart();
  void EditRangeEnd();
  void ApplyRange();
  void CancelRange();
  void SetRange(const std::vector<Variant>& StartValues, const std::vector<Variant>& EndValues);
  // Moves to the row Table stands on; both must show the same table of the same database.
  void GotoCurrent(TKDBTable* Table);
  // The master's link fields and this table's index fields they select.
  void GetDetailLinkFields(std::vector<TField*>& MasterFields, std::vector<TField*>& DetailFields);

  TDataSource* GetDataSource() const override { return ReadMasterSource(); }

  // ---- Provider hooks --------------------------------------------------------------------------
  // The platform's key fields; without any, those of the first key definition (primary or
  // unique) whose fields the dataset all has. Failures answer "".
  KString PSGetKeyFields() override;
  KString PSGetTableName() const override { return FTableName; }
  // A non-empty text becomes TableName.
  void PSSetCommandText(KStringView CommandText) override;
  // The definition IndexName or IndexFieldNames selects, else the first primary, else the first
  // unique one, each only when the dataset has all its fields; a copy, or null.
  std::unique_ptr<TIndexDef> PSGetDefaultOrder() override;
  // The platform's selection from the index definitions, brought up to date first.
  std::unique_ptr<TIndexDefs> PSGetIndexDefs(TIndexOptions IndexTypes) override;
  // With parameters: the dataset opens and its range runs from and to their values (a named
  // parameter sets the field of its name, an unnamed one the index field of its position);
  // without: the range is cancelled. The reset hook follows either way.
  void PSSetParams(const TParams& Params) override;

 protected:
  void RunWithMessages(const std::function<void()>& Work) override { WithMessages(Work); }
  TKDBCursor* CreateHandle() override;
  void DestroyHandle(TKDBCursor* Handle) override;
  void HandleOpened() override;
  void HandleClosing() override;
  void InternalInitFieldDefs() override;
  void UpdateIndexDefs() override;
  TRecordBuffer GetActiveRecBuf() const override;
  void PostKeyBuffer(bool Commit) override;
  void DataEvent(TDataEvent Event, intptr_t Info) override;
  void DoOnNewRecord() override;
  void InternalPost() override;
  void InternalDelete() override;

 private:
  // Schema and table named by TableName ("Missing table name" when empty).
  void SplitTableName(KString& SchemaName, KString& TableName) const;
  // A read-only cursor of the table for reading definitions without an open dataset, freed by
  // the caller; the held database must be set.
  std::unique_ptr<TKDBCursor> OpenDefinitionCursor();
  // Work over the open cursor, or over a definition cursor with Flag holding the database.
  void WithDefinitionCursor(TKDBDatabaseFlag Flag, const std::function<void(TKDBCursor& Cursor)>& Work);
  // The index definitions from Cursor's indexes (text indexes and those over hidden columns
  // left out).
  void FillIndexDefs(TKDBCursor& Cursor);
  // The index name IndexName or IndexFieldNames resolves to (definitions up to date); empty
  // with neither.
  KString ResolveIndexName();
  void SetIndex(const KString& Value, bool FieldsIndex);
  void SwitchToIndex(const KString& IndexName);
  void AllocKeyBuffers();
  void FreeKeyBuffers();
  TKDBKeyBuffer& Key(TKDBKeyIndex Index) { return FKeyBuffers[static_cast<size_t>(Index)]; }
  void ClearKeyBuffer(TKDBKeyBuffer& Buffer);
  void CopyKeyBuffer(TKDBKeyBuffer& Source, TKDBKeyBuffer& Target);
  bool KeyBuffersEqual(TKDBKeyBuffer& Buffer1, TKDBKeyBuffer& Buffer2);
  // Enters dsSetKey on buffer Index, cleared when Clear.
  void EditKeyBuffer(TKDBKeyIndex Index, bool Clear);
  // Values into buffer Index (cleared first) through the index fields in the set-key state;
  // the buffer counts as modified when Modified or when a field changed.
  void FillKeyBuffer(TKDBKeyIndex Index, const std::vector<Variant>& Values, bool Modified);
  // The same for the key values of searches and ranges ("No index currently active").
  void SetKeyFields(TKDBKeyIndex Index, const std::vector<Variant>& Values);
  bool GotoKeyOrNearest(bool Nearest);
  // The cursor's key values of Buffer's row (FieldCount columns, 0: all).
  TKDBKeyValues& PopulatedKey(TKDBKeyBuffer& Buffer);
  bool SetCursorRange();
  bool ResetCursorRange();
  std::vector<Variant> MasterValues() const;
  // The master's current values into both range buffers.
  void SetLinkRanges();
  void CheckMasterRange();
  void MasterChanged();
  void MasterDisabled();
  bool MasterLinked() const;
  // Runs Work with the session manager's progress, status and log callbacks pointed here.
  void WithMessages(const std::function<void()>& Work);
  // Whether the dataset has a field for every name of Def's fields.
  bool HasFieldsOf(const TIndexDef& Def) const;
  // Params into the key buffer being edited, by name or by index field position.
  void AssignRangeParams(const TParams& Params);

  bool FStoreDefs = false;
  std::unique_ptr<TMasterDataLink> FMasterLink;
  bool FExclusive = false;
  bool FFieldsIndex = false;
  KString FTableName;
  KString FIndexName;
  int32_t FIndexFieldCount = 0;
  std::array<TKDBKeyBuffer, kiCount> FKeyBuffers;
  TKDBKeyBuffer* FKeyBuffer = nullptr;  // one of FKeyBuffers while a key is entered
};

}  // namespace kdb
