// Tables and views of a schema: the privileged schema object (what tables, views and routines
// share), the virtual table (columns, indexes, triggers and a lock slot: what a cursor reads)
// and the stored table with its storage parameters, system row-id column and primary key,
// structure checksum, publishing settings and ALTER TABLE state.
//
// Before changing a stream form: every catalog file ever written is read through Load, field
// by field as its stored version says. The CRC form is the structure checksum every table file
// carries in its header; a change to it makes every existing table file unreadable.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "engine/catalog/kdbconfig_catalog.h"
#include "engine/catalog/kdbconfig_column.h"
#include "engine/catalog/kdbconfig_depend.h"
#include "engine/catalog/kdbconfig_index.h"
#include "engine/catalog/kdbconfig_list.h"

namespace kdb {

class TKDBSchema;

// Catalog versions at which stored table and view fields appeared.
inline constexpr Currency VersionWithTriggerList = Currency::FromRaw(10300);  // above 1.02
inline constexpr Currency VersionWithBufferSizes = Currency::FromRaw(10500);  // above 1.04
inline constexpr Currency VersionWithPublishing = Currency::FromRaw(20000);
inline constexpr Currency VersionWithUserVersion = Currency::FromRaw(20400);

// The 4096 lock slots the tables and views of one database share.
inline constexpr int32_t MaximumVirtualTableLockSlots = 4096;
// The name of the hidden primary key of a table declared without one.
inline constexpr KStringView SystemPrimaryKeyName = u"__PrimaryKey";

// Buffer minima and defaults of stored tables (bytes).
inline constexpr int32_t MinimumRowBufferSize = 4096;
inline constexpr int32_t MinimumIndexBufferSize = 8192;
inline constexpr int32_t MinimumBlobBufferSize = 4096;
inline constexpr int32_t MinimumPublishBufferSize = 4096;
inline constexpr int32_t DefaultRowBufferSize = 32768;
inline constexpr int32_t DefaultIndexBufferSize = 65536;
inline constexpr int32_t DefaultBlobBufferSize = 32768;
inline constexpr int32_t DefaultPublishBufferSize = 32768;
// Index pages count their keys and a key's rows in Words: at this size even the smallest key
// (two bytes, primary-key entries of six bytes) stays well below 65535 entries per page, with
// room for the entry a page holds for a moment before it splits.
inline constexpr int32_t MaximumIndexPageSize = 262144;
inline constexpr int32_t MaximumPublishCompression = 9;

// Shapes a system information table (columns and indexes).
using TKDBInformationTableBuilder = std::function<void(TKDBInformationTable& TableToUse)>;

// ---- Schema objects ---------------------------------------------------------------------------

// A table, view, procedure or function of a schema: a privileged catalog object with a
// user-assigned version.
class TKDBPrivilegedSchemaObject : public TKDBPrivilegedCatalogObject {
 public:
  TKDBPrivilegedSchemaObject(TKDBConfig* OwnerConfig, TKDBUser* OwnerUser, TKDBCatalog* OwnerCatalog);
  TKDBPrivilegedSchemaObject(TKDBConfig* OwnerConfig, TKDBCatalog* OwnerCatalog);

  Currency ReadUserVersion() const { return FUserVersion; }
  // Stores and marks modified when the value differs.
  void WriteUserVersion(Currency Value);
  // The schema whose list holds the object; null outside one. Borrowed.
  TKDBSchema* ReadSchema() const;

  void Assign(TKDBConfigObject* FromObject, bool CopyReferences) override;
  bool Compare(TKDBConfigObject* ObjectToCompare, bool CompareID) override;
  // After the privileged object's form: UserVersion (read from stored version 2.04 on).
  void Save(TKDBMemoryStream& Stream, bool CRCOnly) override;
  void Load(TKDBMemoryStream& Stream) override;

 protected:
  // Reads that keep the stream honest for derived forms.
  int64_t LoadLargeInt(TKDBMemoryStream& Stream) const;
  // The value is read into the field directly: older tables keep it in their own part.
  void LoadUserVersion(TKDBMemoryStream& Stream) { FUserVersion = LoadCurrency(Stream); }

 private:
  Currency FUserVersion = Currency::FromRaw(10000);
};

// A table or view: columns, indexes and triggers, and a lock slot 1..4096 in the database lock
// file (0 = none).
//
// Invariants:
// 1. Columns, Indexes and Triggers exist as long as the object and have it as Parent.
// 2. The run-time flags (Maintenance .. Cached) are never saved, copied or compared.
class TKDBVirtualTable : public TKDBPrivilegedSchemaObject,
                         public TKDBTableDefinition,
                         public TKDBCatalogTable,
                         public TKDBResultTable {
 public:
  TKDBVirtualTable(TKDBConfig* OwnerConfig, TKDBUser* OwnerUser, TKDBCatalog* OwnerCatalog);
  ~TKDBVirtualTable() override;

  TKDBTableDefinition* ReadTableDefinitionRole() override { return this; }
  TKDBCatalogTable* ReadCatalogTableRole() override { return this; }

  // Borrowed; live as long as the table.
  TKDBColumns* ReadColumns() const final { return FColumns.get(); }
  TKDBIndexes* ReadIndexes() const override { return FIndexes.get(); }
  TKDBCatalogObjects* ReadTriggers() const { return FTriggers.get(); }
  int32_t ReadLockSlot() const override { return FLockSlot; }
  void WriteLockSlot(int32_t Value);
  bool ReadMaintenance() const override { return FMaintenance; }
  void WriteMaintenance(bool Value) { FMaintenance = Value; }
  bool ReadTemporaryMaintenance() const { return FTemporaryMaintenance; }
  void WriteTemporaryMaintenance(bool Value) { FTemporaryMaintenance = Value; }
  bool ReadMaintaining() const { return FMaintaining; }
  void WriteMaintaining(bool Value) { FMaintaining = Value; }
  bool ReadBatchOperation() const { return FBatchOperation; }
  void WriteBatchOperation(bool Value) { FBatchOperation = Value; }
  bool ReadLoadingCache() const { return FLoadingCache; }
  void WriteLoadingCache(bool Value) { FLoadingCache = Value; }
  bool ReadCached() const { return FCached; }
  void WriteCached(bool Value) { FCached = Value; }

  // ---- TKDBResultTable (a view's columns come from its query's result) ----------------------
  // Appends the hidden INTEGER column "__RowID"; stored tables call it first, so it is column 0.
  void CreateSystemColumns() override;
  void AddResultColumn(const TKDBResultColumn& Column) override;
  void AddResultIndex(KStringView Name, const std::vector<TKDBResultKey>& Keys) override;
  void AddColumnIndex(KStringView Name, int32_t ColumnPosition) override;
  void CheckForPrimaryKeyConstraint() override {}
  void CreateSystemConstraint(bool) override {}
  void ValidateTable() override { Validate(); }

  // Refuses an index on the object; views that can be updated raise error 902.
  virtual void CheckIndexable();

  // ---- TKDBCatalogTable ----------------------------------------------------------------------
  TKDBPrivilegedCatalogObject* ReadTableObject() override { return this; }
  TKDBCatalogObjects* ReadColumnList() override { return FColumns.get(); }
  bool ReadUpdateable() override { return false; }
  TKDBExprToken* ReadQueryTokens() override { return nullptr; }
  int32_t ReadIndexCount() const override { return FIndexes->ReadCount(); }
  int32_t ReadIndexType(int32_t Index) const override;
  std::vector<TKDBCatalogIndexKey> ReadIndexKeys(int32_t Index) const override;
  int32_t GetIndexNumberForToken(TKDBExprToken* Token) override;
  int32_t GetTextIndexNumberForToken(TKDBExprToken* Token) override;
  void WriteDefinitionTokens(TKDBExprToken*) override {}

  // ---- Lock space ----------------------------------------------------------------------------
  int32_t GetLockSpaceOffset(TKDBLockType LockType) const override;
  int32_t GetLockSpaceRange(TKDBLockType LockType) const override;
  int32_t GetLockIndex(TKDBLockType LockType) const override;

  // ---- Overrides -----------------------------------------------------------------------------
  void WriteSystemObject(bool Value) override;
  void WriteTemporary(bool Value) override;
  void WriteTemporaryForSession(bool Value) override;
  bool ReadNameValidation() const override;
  KString ReadTypeName() const override;
  void BuildDependencies() override;
  void AlterDependents(const KString& NewName) override;
  void CollectDependency(TKDBConfigObject* ReferencedObject) override;
  void ReferencedIDChanged(TKDBConfigObject* ReferencedObject, int32_t NewID) override;
  void ReferencedObjectRenamed(TKDBConfigObject* ReferencedObject, const KString& NewName) override;
  void ReferencedObjectDropped(TKDBConfigObject* ReferencedObject) override;
  int64_t ReadMemorySize() override;
  int64_t ReadMemoryCount() override;
  void Reset() override;
  void Assign(TKDBConfigObject* FromObject, bool CopyReferences) override;
  bool Compare(TKDBConfigObject* ObjectToCompare, bool CompareID) override;
  // Columns, indexes, triggers, lock slot; the CRC form only columns and indexes.
  void Save(TKDBMemoryStream& Stream, bool CRCOnly) override;
  void Load(TKDBMemoryStream& Stream) override;
  void Validate() override;
  void Compile() override;
  void Decompile() override;
  bool DependencyExists(TKDBConfigObject* SourceObject, bool OrderedOnly) override;

 protected:
  // Whether an index enters the CRC form of a maintenance copy: plain and text indexes that are
  // no system objects, key indexes that still have their constraint.
  static bool IndexQualifiesForCopy(TKDBIndex* Index);
  void SaveIndexesCRC(TKDBMemoryStream& Stream);
  // A result index was built: stored tables make their pages fit it.
  virtual void FitResultIndex(TKDBIndex*) {}
  // A new key column of Index over Column.
  static void AddKeyColumn(TKDBIndex* Index, TKDBColumn* Column);
  // A new index of the list, not added; the caller owns it.
  std::unique_ptr<TKDBIndex> NewIndex(KStringView Name, int32_t IndexType, bool Hidden);
  // A new column of that type, completed by Complete before it is added. Borrowed.
  TKDBColumn* AddTypedColumn(KStringView Name, int32_t DataType, int32_t SubType, int32_t Length,
                             int32_t Scale, const std::function<void(TKDBColumn*)>& Complete);

 private:
  std::unique_ptr<TKDBColumns> FColumns;
  std::unique_ptr<TKDBIndexes> FIndexes;
  std::unique_ptr<TKDBCatalogObjects> FTriggers;
  int32_t FLockSlot = 0;
  bool FMaintenance = false;
  bool FTemporaryMaintenance = false;
  bool FMaintaining = false;
  bool FBatchOperation = false;
  bool FLoadingCache = false;
  bool FCached = false;
};

// A stored table of a database.
//
// Invariants after Validate:
// 1. RowsetRowSize is the column list's row size rounded up to a multiple of 8.
// 2. IndexPageSize, BlobBlockSize and PublishBlockSize are multiples of 8 at least their
//    minima; the buffer sizes at least theirs; PublishCompression lies in 0..9.
// 3. Column 0 is "__RowID"; without a declared primary key the hidden "__PrimaryKey" index
//    (and, where the constraint list makes them, constraint) exists.
class TKDBBaseTable : public TKDBVirtualTable, public TKDBInformationTable {
 public:
  TKDBBaseTable(TKDBConfig* OwnerConfig, TKDBUser* OwnerUser, TKDBCatalog* OwnerCatalog);
  ~TKDBBaseTable() override;

  // ---- Storage -------------------------------------------------------------------------------
  uint32_t ReadCheckSum() const { return FCheckSum; }
  // CheckSum := the CRC-32 of the CRC form; marks modified.
  void SetCheckSum();
  void AssignCheckSum(uint32_t NewCheckSum);
  bool ReadEncrypted() const { return FEncrypted; }
  void WriteEncrypted(bool Value);
  int32_t ReadRowsetRowSize() const { return FRowsetRowSize; }
  // The four sizes store the value rounded up to a multiple of 8.
  void WriteRowsetRowSize(int32_t Value);
  int32_t ReadIndexPageSize() const override { return FIndexPageSize; }
  void WriteIndexPageSize(int32_t Value);
  int32_t ReadBlobBlockSize() const { return FBlobBlockSize; }
  void WriteBlobBlockSize(int32_t Value) override;
  int32_t ReadPublishBlockSize() const { return FPublishBlockSize; }
  void WritePublishBlockSize(int32_t Value);
  // The buffer sizes store at least their minima.
  int32_t ReadMaxRowBufferSize() const { return FMaxRowBufferSize; }
  void WriteMaxRowBufferSize(int32_t Value) override;
  int32_t ReadMaxIndexBufferSize() const { return FMaxIndexBufferSize; }
  void WriteMaxIndexBufferSize(int32_t Value) override;
  int32_t ReadMaxBlobBufferSize() const { return FMaxBlobBufferSize; }
  void WriteMaxBlobBufferSize(int32_t Value) override;
  int32_t ReadMaxPublishBufferSize() const { return FMaxPublishBufferSize; }
  void WriteMaxPublishBufferSize(int32_t Value);
  // Raises IndexPageSize to fit Index (a multiple of the default page size); marks nothing.
  void FitIndexPageSize(TKDBIndex* Index);

  // ---- Publishing ----------------------------------------------------------------------------
  int32_t ReadPublishCompression() const { return FPublishCompression; }
  void WritePublishCompression(int32_t Value);
  int32_t ReadPublishType() const { return FPublishType; }
  void WritePublishType(int32_t Value);
  bool ReadIsPublished() const { return FPublished; }
  // On: stamps PublishedOn and a new PublishID; off: clears both.
  void WriteIsPublished(bool Value);
  int64_t ReadPublishedOn() const { return FPublishedOn; }
  const KString& ReadPublishID() const { return FPublishID; }
  // A published table gets a new PublishID.
  void ResetPublishID();
  bool ReadDefaultsEnabled() const { return FDefaultsEnabled; }
  void WriteDefaultsEnabled(bool Value) { FDefaultsEnabled = Value; }
  bool ReadGeneratedEnabled() const { return FGeneratedEnabled; }
  void WriteGeneratedEnabled(bool Value) { FGeneratedEnabled = Value; }

  // ---- Constraints and the system primary key -------------------------------------------------
  TKDBCatalogObjects* ReadConstraintList() const { return FConstraints.get(); }
  TKDBConfigObjects* ReadConstraints() const override { return FConstraints.get(); }
  // Adds the system primary key unless a primary key is declared (result tables ask as well).
  void CheckForPrimaryKeyConstraint() override;
  // The hidden "__PrimaryKey" constraint and, unless Altering, its hidden primary-key index
  // over column 0, which enforces it.
  void CreateSystemConstraint(bool Altering) override;
  // Removes (and frees) the hidden primary key; whether there was one.
  bool RemoveSystemConstraint(bool Altering);
  // Whether a foreign key of the table leads, directly or through the tables it references, to
  // TableToCheck; a foreign key onto the table itself counts for any table.
  bool DependsUponTable(TKDBBaseTable* TableToCheck);
  // The first primary-key or unique constraint over exactly TargetColumns (same ids and types,
  // in order); RaiseNoCandidateKey when none. Borrowed.
  TKDBConfigObject* GetConstraintForColumns(const std::vector<TKDBColumn*>& TargetColumns);
  // Before the table is dropped: its foreign keys leave the referencing lists of their keys.
  void RemoveSourceConstraints();
  // ConstraintTables := the tables linked to this one by foreign keys either way, by lock slot,
  // each once; IsTargetOfForeignKey from the keys' referencing lists. Computed on every call.
  void SetupConstraintTables();
  void ResetConstraintTables();
  // Created on first read; never owns. Borrowed.
  TKDBSelectedConfigObjects* ReadConstraintTables();
  bool ReadHasConstraintTables() const { return FConstraintTables && FConstraintTables->ReadCount() > 0; }
  bool ReadIsTargetOfForeignKey() const { return FIsTargetOfForeignKey; }
  // Every key column of the key indexes over Column takes its collation.
  void SetKeyColumnCollation(TKDBColumn* Column);

  // Finds the views that depend on the table afresh and decompiles them, so that they compile
  // against the new structure on next use.
  void DecompileDependentViews();

  // ---- Information tables --------------------------------------------------------------------
  // The shape of a system information table, applied when it is first used (CreateDynamically).
  void WriteTableLoadBuilder(TKDBInformationTableBuilder Value) { FTableLoadBuilder = std::move(Value); }
  bool ReadTableLoaded() const { return FTableLoaded; }
  void WriteTableLoaded(bool Value) { FTableLoaded = Value; }
  bool ReadAlwaysLoadTable() const { return FAlwaysLoadTable; }
  void WriteAlwaysLoadTable(bool Value) { FAlwaysLoadTable = Value; }
  bool ReadNonCatalogTableLoad() const { return FNonCatalogTableLoad; }
  void WriteNonCatalogTableLoad(bool Value) { FNonCatalogTableLoad = Value; }
  const KString& ReadTableLoadUserName() const { return FTableLoadUserName; }
  void WriteTableLoadUserName(KStringView Value) { FTableLoadUserName = KString(Value); }
  // Row id, system primary key, default grants, Select for Public, the shape, Validate.
  void CreateDynamically() override;

  // ---- ALTER TABLE ---------------------------------------------------------------------------
  // The file work a change from OldTable to this definition needs.
  TKDBAlterStates GetAlterState(TKDBBaseTable* OldTable);
  TKDBAlterStates ReadAlterState() const { return FAlterState; }
  void WriteAlterState(TKDBAlterStates Value) { FAlterState = Value; }
  bool ReadAlterBackupFiles() const { return FAlterBackupFiles; }
  void WriteAlterBackupFiles(bool Value) { FAlterBackupFiles = Value; }
  bool ReadResultSet() const { return FResultSet; }
  void WriteResultSet(bool Value) { FResultSet = Value; }
  // The options clauses (each after CRLF) that turn this table's options into Target's.
  KString GetOptionsAlterSQL(TKDBBaseTable* Target);

  // ---- Run-time state of batches, update loading and constraint checks (never saved) ---------
  int64_t ReadBatchOffset() const { return FBatchOffset; }
  void WriteBatchOffset(int64_t Value) { FBatchOffset = Value; }
  int64_t ReadBatchSize() const { return FBatchSize; }
  void WriteBatchSize(int64_t Value) { FBatchSize = Value; }
  int64_t ReadBatchPos() const { return FBatchPos; }
  void WriteBatchPos(int64_t Value) { FBatchPos = Value; }
  int64_t ReadBatchTimeStamp() const { return FBatchTimeStamp; }
  void WriteBatchTimeStamp(int64_t Value) { FBatchTimeStamp = Value; }
  bool ReadDelayedConstraintCheck() const { return FDelayedConstraintCheck; }
  void WriteDelayedConstraintCheck(bool Value) { FDelayedConstraintCheck = Value; }
  bool ReadAlteringConstraint() const { return FAlteringConstraint; }
  void WriteAlteringConstraint(bool Value) { FAlteringConstraint = Value; }
  bool ReadLoadingUpdates() const { return FLoadingUpdates; }
  void WriteLoadingUpdates(bool Value) { FLoadingUpdates = Value; }
  // Publication ids of the update being loaded, written into the updates logged meanwhile.
  std::vector<KString>& ReadUpdatePublishIDs() { return FUpdatePublishIDs; }
  bool ReadSuppressCreateWarning() const { return FSuppressCreateWarning; }
  void WriteSuppressCreateWarning(bool Value) { FSuppressCreateWarning = Value; }

  // ---- Errors --------------------------------------------------------------------------------
  [[noreturn]] void RaiseInvalidCompression() const;
  // Error 100: no primary key or unique constraint matches the columns a foreign key names.
  [[noreturn]] void RaiseNoCandidateKey(const std::vector<KString>& TargetColumns) const;

  // ---- TKDBResultTable -----------------------------------------------------------------------
  bool ReadIsBaseTable() const override { return true; }

  // ---- TKDBInformationTable ------------------------------------------------------------------
  int32_t ReadCatalogCharacterSet() const override { return ReadConfigCharacterSet(); }
  void AddInformationColumn(const TKDBInformationColumn& Column) override;
  void AddInformationIndex(KStringView Name, int32_t ColumnPosition) override;

  // ---- TKDBCatalogTable ----------------------------------------------------------------------
  bool ReadIsView() const override { return false; }

  // ---- Overrides -----------------------------------------------------------------------------
  void WriteSystemObject(bool Value) override;
  void WriteTemporary(bool Value) override;
  void WriteTemporaryForSession(bool Value) override;
  KString ReadTypeName() const override;
  void ClearDependencies() override;
  void CollectDependency(TKDBConfigObject* ReferencedObject) override;
  // Also the constraints: a check condition names columns and functions.
  void ReferencedObjectRenamed(TKDBConfigObject* ReferencedObject, const KString& NewName) override;
  void BuildDifferenceSQL(int32_t Mode, TKDBConfigObject* OtherObject, char16_t StatementTerminator) override;
  int64_t ReadMemorySize() override;
  int64_t ReadMemoryCount() override;
  void Reset() override;
  void Assign(TKDBConfigObject* FromObject, bool CopyReferences) override;
  bool Compare(TKDBConfigObject* ObjectToCompare, bool CompareID) override;
  void Save(TKDBMemoryStream& Stream, bool CRCOnly) override;
  void Load(TKDBMemoryStream& Stream) override;
  void Validate() override;
  void Compile() override;
  void Decompile() override;
  bool DependencyExists(TKDBConfigObject* SourceObject, bool OrderedOnly) override;
  void GrantAllPrivileges(TKDBUser* EffectiveUser, TKDBAuthorization* GrantTo) override;
  void GrantRestrictedPrivileges(TKDBUser* EffectiveUser, TKDBAuthorization* GrantTo) override;
  KString GetCreateSQL(bool IncludeDependentObjects, bool DependentObjectsOnly, bool Restricted) override;
  KString GetPostCreateSQL() override;
  KString GetAlterSQL() override { return FAlterSQL; }
  KString GetPreDropSQL() override;
  KString GetDropSQL(bool IncludeDependentObjects, bool DependentObjectsOnly) override;

 protected:
  void FitResultIndex(TKDBIndex* Index) override { FitIndexPageSize(Index); }

 private:
  // The clauses of the options part of CREATE TABLE, each after CRLF.
  KString GetOptionsSQL();
  KString QuotedName() const;

  uint32_t FCheckSum = 0;
  bool FEncrypted = false;
  int32_t FRowsetRowSize = 0;
  int32_t FIndexPageSize = 0;
  int32_t FBlobBlockSize = 0;
  int32_t FPublishBlockSize = 0;
  std::unique_ptr<TKDBCatalogObjects> FConstraints;
  int32_t FMaxRowBufferSize = DefaultRowBufferSize;
  int32_t FMaxIndexBufferSize = DefaultIndexBufferSize;
  int32_t FMaxBlobBufferSize = DefaultBlobBufferSize;
  int32_t FMaxPublishBufferSize = DefaultPublishBufferSize;
  int32_t FPublishCompression = 0;
  bool FPublished = false;
  int64_t FPublishedOn = 0;
  KString FPublishID;
  int32_t FPublishType = 0;
  bool FDefaultsEnabled = true;
  bool FGeneratedEnabled = true;
  TKDBAlterStates FAlterState;
  bool FAlterBackupFiles = true;
  bool FResultSet = false;
  KString FAlterSQL;
  bool FCheckingDependsUpon = false;
  bool FProcessingConstraintTables = false;
  bool FIsTargetOfForeignKey = false;
  std::unique_ptr<TKDBSelectedConfigObjects> FConstraintTables;
  int64_t FBatchOffset = 0;
  int64_t FBatchSize = 0;
  int64_t FBatchPos = 0;
  int64_t FBatchTimeStamp = 0;
  bool FDelayedConstraintCheck = false;
  bool FAlteringConstraint = false;
  bool FLoadingUpdates = false;
  std::vector<KString> FUpdatePublishIDs;
  bool FSuppressCreateWarning = false;
  TKDBInformationTableBuilder FTableLoadBuilder;
  bool FTableLoaded = false;
  bool FAlwaysLoadTable = false;
  bool FNonCatalogTableLoad = false;
  KString FTableLoadUserName;
};

// ResetPublishID for every table of the list (after a database restore).
void ResetPublishIDs(TKDBConfigObjects& Tables);
// Orders a list of tables and views by ascending lock slot: the order several are locked in.
void SortByLockSlot(TKDBConfigObjects& Tables);
// Orders a list of base tables by ascending BatchTimeStamp, stably; within a run of equal stamps
// a table comes after every table of the run it depends on (through foreign keys), so that
// referenced tables are loaded first. Tables of a dependency cycle keep their order.
void SortByTimeStamp(TKDBConfigObjects& Tables);

// The shapes of the information tables of tables and views.
void BuildTablesInformationTable(TKDBInformationTable& TableToUse);
void BuildTemporaryTablesInformationTable(TKDBInformationTable& TableToUse);
void BuildTablePrivilegesInformationTable(TKDBInformationTable& TableToUse);
void BuildViewsInformationTable(TKDBInformationTable& TableToUse);
void BuildTemporaryViewsInformationTable(TKDBInformationTable& TableToUse);
void BuildViewColumnsInformationTable(TKDBInformationTable& TableToUse);
void BuildViewIndexesInformationTable(TKDBInformationTable& TableToUse);
void BuildViewIndexColumnsInformationTable(TKDBInformationTable& TableToUse);
void BuildViewPrivilegesInformationTable(TKDBInformationTable& TableToUse);

// The parts of a table that ALTER TABLE compares: columns, constraints, indexes, triggers.
class TKDBBaseTableObjects : public TKDBSelectedConfigObjects {
 public:
  // OwnerTable is borrowed and outlives the selection.
  TKDBBaseTableObjects(TKDBConfig* OwnerConfig, TKDBBaseTable* OwnerTable);

  void FillSelection() override;
  // A new, unadded object of the owner's list that Template's kind belongs to; null for others.
  std::unique_ptr<TKDBConfigObject> CreateMatchingObject(TKDBConfigObject* Template) override;

 private:
  TKDBBaseTable* FTable;  // borrowed
};

// Factories the schema lists take: a new table or view for an owner (null: the system user).
std::unique_ptr<TKDBConfigObject> NewBaseTable(TKDBConfig* OwnerConfig, TKDBCatalog* OwnerCatalog,
                                               TKDBUser* OwnerUser);

}  // namespace kdb
