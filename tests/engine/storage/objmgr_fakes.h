// Shared by the manager tests: one session's database as the managers see it (a real lock
// manager over a lock file in a scratch folder, the fake services, the table registry), stored
// tables of a catalog, and a virtual-table manager whose rows live in memory in real row
// buffers. Its attempt brackets snapshot the rows, so an undone attempt really leaves nothing.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/base/kdbenginemgr.h"
#include "engine/catalog/kdbconfig_catalog.h"
#include "engine/catalog/kdbconfig_schema.h"
#include "engine/catalog/kdbconfig_table.h"
#include "engine/catalog/kdbconfig_trigger.h"
#include "engine/storage/kdbstorage_objmgr.h"
#include "engine/storage/kdbstorage_vtablemgr.h"
#include "tests/engine/base/lock_helpers.h"
#include "tests/engine/catalog/column_fixture.h"
#include "tests/engine/storage/services_fake.h"
#include "tests/engine/storage/tablefile_fakes.h"

namespace kdb::testing {

// One session's database: its own descriptor of the lock file, so that two of them refuse each
// other's locks as two sessions do.
class ManagerDatabase : public TKDBSchemaObjectOwner {
 public:
  ManagerDatabase(FakeTableManagerServices& Services, const KString& LockFile)
      : FServices(Services), Locks(&FLockObject, &FLockFiles, LockFile) {
    Locks.Open();
  }
  ~ManagerDatabase() override { Locks.Close(); }

  TKDBTableManagerServices& ReadSessionServices() override { return FServices; }
  TKDBLockManager& ReadLockManager() override { return Locks; }
  TKDBFileManager& GetSchemaFileManager(const KString&) override { return FLockFiles; }
  TKDBTableManagers& ReadTableManagers() override { return Tables; }
  void GetTableFileLocation(TKDBTableFileLocation& Location) override { Location.DatabaseName = u"Scores"; }
  bool ReadIsConfigurationDatabase() override { return false; }
  void RefreshCatalog() override {}
  void LoadInformationTable(TKDBVirtualTableManager&) override {}
  [[noreturn]] void RaiseBackupError(const KString& Msg) override { throw EKDBException(1300, Msg); }
  [[noreturn]] void RaiseRestoreError(const KString& Msg) override { throw EKDBException(1301, Msg); }

 private:
  FakeTableManagerServices& FServices;
  TestObject FLockObject{u"database", u"Scores", [](TKDBLockType Type) { return DatabaseLockSpace(Type); }};
  SharedOSFileManager FLockFiles;

 public:
  TestLockManager Locks;
  TKDBTableManagers Tables{this};
};

// A catalog with stored tables and the first session's database.
class ManagerTest : public LockFolderTest {
 public:
  ManagerTest() : Catalog(&Config) { Catalog.WriteVersion(KDBCatalogVersion); }

  // A stored table of the Default schema (of Catalog unless another is given) with its row-id
  // column, in lock slot Slot. Borrowed.
  TKDBBaseTable* AddTable(KStringView Name, int32_t Slot, TKDBCatalog* InCatalog = nullptr) {
    TKDBSchemaList* tables = (InCatalog != nullptr ? InCatalog : &Catalog)->ReadDefaultSchema()->ReadTables();
    std::unique_ptr<TKDBConfigObject> item = tables->GetNewObjectForOwner(nullptr);
    std::unique_ptr<TKDBBaseTable> table(dynamic_cast<TKDBBaseTable*>(item.release()));
    table->WriteName(Name);
    table->CreateSystemColumns();
    table->WriteLockSlot(Slot);
    return tables->Add(std::move(table));
  }

  KString LockFile() const { return Path(u"Scores.lck"); }
  // Whether no session holds any byte of the table's shared space.
  bool SharedSpaceFree(TKDBBaseTable& Table) const {
    TKDBLockSpace space = TableLockSpace(Table.ReadLockSlot(), ltShared);
    return RangeFree(LockFile(), space.Offset, space.Range);
  }

  SampleConfig Config;
  TKDBCatalog Catalog;
  FakeTableManagerServices Services;
  ManagerDatabase Database{Services, LockFile()};
};

// A table manager whose rows live in memory, in row buffers of a row file that is never opened.
// It records the storage calls the trigger frame makes; Fail hooks raise from inside the row
// operations, after the row has changed, as a failing index update would.
class MemoryTableManager : public TKDBVirtualTableManager, public TKDBRowsetFileTable {
 public:
  using TFailHook = std::function<void(TKDBRowValues& Values)>;

  MemoryTableManager(ManagerDatabase& Database, TKDBBaseTable* Table)
      : TKDBVirtualTableManager(&Database, Table),
        FTable(Table),
        FFiles(&FakeServices().Settings),
        FOwner(FFileTable, FFiles, FakeServices().Settings, u"/nonexistent/"),
        FRows(&FOwner, RowDefinition(*Table), this) {}
  ~MemoryTableManager() override { FreeTriggerStates(); }

  FakeTableManagerServices& FakeServices() const {
    return static_cast<FakeTableManagerServices&>(ReadSessionServices());
  }

  // Values over a fresh buffer, cleared, for a caller's row. The caller owns both.
  struct Draft {
    std::unique_ptr<TKDBRowsetRow> Row;
    std::unique_ptr<TKDBRowsetRowValues> Values;
  };
  Draft NewDraft() {
    Draft draft;
    draft.Row = FRows.CreateNewRow();
    draft.Values = MakeValues();
    draft.Values->WriteRow(draft.Row.get());
    draft.Values->Clear();
    return draft;
  }
  // A caller's copy of stored row Number, as a cursor holds it.
  Draft Fetch(int32_t Number) {
    Draft draft = NewDraft();
    draft.Row->Assign(*FStored.at(static_cast<size_t>(Number - 1)));
    draft.Values->WriteRow(draft.Row.get());
    return draft;
  }
  int32_t LiveRows() const {
    int32_t count = 0;
    for (const auto& row : FStored) count += row->ReadStatus() == rsLive ? 1 : 0;
    return count;
  }
  int32_t StoredRows() const { return static_cast<int32_t>(FStored.size()); }
  uint8_t StatusOf(int32_t Number) const { return FStored.at(static_cast<size_t>(Number - 1))->ReadStatus(); }
  int32_t VersionOf(int32_t Number) const {
    return FStored.at(static_cast<size_t>(Number - 1))->ReadVersion();
  }

  // ---- The row file's table ------------------------------------------------------------------
  TKDBColumns* ReadRowColumns() override { return FTable->ReadColumns(); }
  TKDBRowBlobAccess* ReadRowBlobAccess() override { return nullptr; }
  TKDBComputedColumnEvaluator* ReadRowEvaluator() override { return &FakeServices(); }
  void StartProgress(const KString&) override {}
  void EndProgress() override {}

  // ---- Life cycle ----------------------------------------------------------------------------
  void DoOpen() override { CreateTriggerStates(); }
  void DoInitialize() override { InitializeTriggers(); }
  void DoFinalize() override { ResetTriggers(); }
  void DoClose() override { FreeTriggerStates(); }

  // ---- Rows ----------------------------------------------------------------------------------
  void InsertRow(TKDBRowValues& NewRowValues, int32_t& NewRowNumber, int32_t& NewRowVersion,
                 int32_t& NewRowUpdateCounter, bool KeepExistingValues) override {
    Calls.push_back("insert");
    if (!KeepExistingValues) NewRowValues.GetValue(0)->WriteAsInteger(++FLastRowID);
    std::unique_ptr<TKDBRowsetRow> row = FRows.CreateNewRow();
    row->Initialize();
    CopyInto(*row, NewRowValues);
    NewRowVersion = ++FLastVersion;
    row->WriteVersion(NewRowVersion);
    row->WriteUpdateCounter(1);
    FStored.push_back(std::move(row));
    NewRowNumber = StoredRows();
    NewRowUpdateCounter = 1;
    if (FailInsert) FailInsert(NewRowValues);
    NewRowValues.WriteModified(false);
  }
  void UpdateRow(TKDBRowValues& ExistingRowValues, int32_t ExistingRowNumber, int32_t,
                 int32_t& ExistingRowUpdateCounter) override {
    Calls.push_back("update " + std::to_string(ExistingRowNumber));
    TKDBRowsetRow& row = Stored(ExistingRowNumber);
    CopyInto(row, ExistingRowValues);
    Changed(row, ExistingRowUpdateCounter, FailUpdate, ExistingRowValues);
  }
  void DeleteRow(TKDBRowValues& ExistingRowValues, int32_t ExistingRowNumber, int32_t,
                 int32_t& ExistingRowUpdateCounter) override {
    Calls.push_back("delete " + std::to_string(ExistingRowNumber));
    TKDBRowsetRow& row = Stored(ExistingRowNumber);
    row.WriteStatus(rsDeleted);
    Changed(row, ExistingRowUpdateCounter, FailDelete, ExistingRowValues);
  }
  std::unique_ptr<TKDBRowsetRow> CreateNewRow() override { return FRows.CreateNewRow(); }
  TKDBRowsetRow* GetRow(int32_t RowNumber, int32_t Direction) override {
    Calls.push_back("get " + std::to_string(RowNumber) + " " + std::to_string(Direction));
    ++PinnedRows;
    return &Stored(RowNumber);
  }
  void PutRow(TKDBRowsetRow*) override {
    Calls.push_back("put");
    --PinnedRows;
  }

  // ---- Locks and refresh ---------------------------------------------------------------------
  void Refresh(int32_t RowNumber, int32_t, int32_t, int32_t, bool, bool) override {
    Calls.push_back("refresh " + std::to_string(RowNumber));
  }
  bool LockAndRefresh(TKDBBaseObject*, int32_t RowNumber, int32_t, int32_t, int32_t RowID, bool,
                      bool ForceCheck, bool KeepTransaction) override {
    Calls.push_back("lock " + std::to_string(RowNumber) + (ForceCheck ? " force" : "") +
                    (KeepTransaction ? " keep" : ""));
    if (RefuseLock) LockRowError();
    if (Stored(RowNumber).ReadRowID() != RowID) RowCorruptedError();
    return !AlreadyLocked;
  }
  void Unlock(int32_t RowNumber) override {
    Calls.push_back("unlock " + std::to_string(RowNumber));
    if (FailUnlock) UnlockRowError();
  }
  void UnlockAll(TKDBBaseObject*) override {}
  void CheckLockVisibility(int32_t, int32_t) override {}

  // ---- Attempt brackets: a snapshot of every row per open attempt ------------------------------
  void BeginRowOperation() override {
    Calls.push_back("begin");
    Snapshot snapshot;
    snapshot.LastRowID = FLastRowID;
    snapshot.LastVersion = FLastVersion;
    for (const auto& row : FStored) {
      auto copy = FRows.CreateNewRow();
      copy->Assign(*row);
      snapshot.Rows.push_back(std::move(copy));
    }
    FSnapshots.push_back(std::move(snapshot));
  }
  void EndRowOperation() override {
    Calls.push_back("end");
    FSnapshots.pop_back();
  }
  void UndoRowOperation() noexcept override {
    Calls.push_back("undo");
    Snapshot& snapshot = FSnapshots.back();
    FStored = std::move(snapshot.Rows);
    FLastRowID = snapshot.LastRowID;
    FLastVersion = snapshot.LastVersion;
    FSnapshots.pop_back();
  }
  int32_t OpenAttempts() const { return static_cast<int32_t>(FSnapshots.size()); }

  // ---- What the frame never reaches here -----------------------------------------------------
  TKDBRowsetManager* GetRowsetManager() override { return &FRows; }
  TKDBIndexManager* GetIndexManager() override { return nullptr; }
  TKDBBlobManager* GetBlobManager() override { return nullptr; }
  TKDBPublishedUpdatesManager* GetPublishedUpdatesManager() override { return nullptr; }
  int32_t ReadRowCount() override { return LiveRows(); }
  int32_t ReadPhysicalRowCount() override { return StoredRows(); }
  int32_t ReadRowSize() override { return FRows.ReadBufferSize(); }
  int32_t ReadUpdateCounter() override { return 0; }
  int32_t ReadBatchSize() override { return 0; }
  bool ReadEncrypted() override { return false; }
  TKDBColumns* ReadColumns() override { return FTable->ReadColumns(); }
  TKDBIndexes* ReadIndexes() override { return FTable->ReadIndexes(); }
  bool CheckForChanges(bool) override { return false; }
  void BeginBatchUpdate() override {}
  void FlushBatchUpdate() override {}
  void EndBatchUpdate() override {}
  void AbortBatchUpdate() override {}
  void Flush() override {}
  bool CreateIndex(int32_t, bool) override { return true; }
  void BeginAlterIndex(int32_t) override {}
  bool EndAlterIndex(int32_t, bool) override { return true; }
  void CancelAlterIndex(int32_t) override {}
  bool DropIndex(int32_t, bool) override { return true; }
  void ReadBlobStream(int32_t, int32_t, TKDBMemoryStream&, bool) override {}
  void WriteBlobStream(int32_t, int32_t&, TKDBMemoryStream&, int32_t, int32_t&) override {}
  void ReadPublishedUpdatesStream(int32_t&, TKDBMemoryStream&, bool) override {}
  void WritePublishedUpdatesStream(TKDBMemoryStream&, int32_t) override {}
  void StartTransaction(bool RequireOpen) override { Calls.push_back(RequireOpen ? "start open" : "start"); }
  void Commit(bool Flush) override {
    Calls.push_back(Flush ? "commit flush" : "commit");
    if (FailCommit) throw EKDBException(601, u"commit failed");
  }
  void Rollback() override {
    Calls.push_back("rollback");
    if (FailRollback) throw EKDBException(601, u"rollback failed");
  }

  std::vector<std::string> Calls;
  TFailHook FailInsert;
  TFailHook FailUpdate;
  TFailHook FailDelete;
  bool RefuseLock = false;
  bool AlreadyLocked = false;
  bool FailUnlock = false;
  bool FailCommit = false;
  bool FailRollback = false;
  int32_t PinnedRows = 0;

 private:
  struct Snapshot {
    std::vector<std::unique_ptr<TKDBRowsetRow>> Rows;
    int32_t LastRowID = 0;
    int32_t LastVersion = 0;
  };

  static TKDBTableFileDefinition RowDefinition(TKDBBaseTable& Table) {
    Table.ReadColumns()->BuildRowLayout();
    FakeTable view;
    TKDBTableFileDefinition definition = view.Definition();
    definition.RowBufferSize = RoundUpToMultiple(Table.ReadColumns()->ReadRowsetRowSize(), 8);
    return definition;
  }
  std::unique_ptr<TKDBRowsetRowValues> MakeValues() {
    return std::make_unique<TKDBRowsetRowValues>(FakeServices().ReadCharacterSet(), *FTable->ReadColumns(),
                                                 nullptr, &FakeServices());
  }
  void CopyInto(TKDBRowsetRow& Row, TKDBRowValues& From) {
    std::unique_ptr<TKDBRowsetRowValues> values = MakeValues();
    values->WriteRow(&Row);
    values->Assign(From);
    values->WriteRow(nullptr);
  }
  // The end of a stored change: a new update counter, the failure hook (after the change, as a
  // failing index update comes after the row), the caller's marks cleared.
  static void Changed(TKDBRowsetRow& Row, int32_t& Counter, const TFailHook& Fail, TKDBRowValues& Values) {
    Row.IncUpdateCounter();
    Counter = Row.ReadUpdateCounter();
    if (Fail) Fail(Values);
    Values.WriteModified(false);
  }
  TKDBRowsetRow& Stored(int32_t Number) {
    if (Number < 1 || Number > StoredRows()) throw EKDBException(601, u"no such row");
    return *FStored[static_cast<size_t>(Number - 1)];
  }

  TKDBBaseTable* FTable;  // borrowed
  FakeTable FFileTable;
  TKDBEngineOSFileManager FFiles;
  FakeOwner FOwner;
  TKDBRowsetManager FRows;
  std::vector<std::unique_ptr<TKDBRowsetRow>> FStored;
  std::vector<Snapshot> FSnapshots;
  int32_t FLastRowID = 0;
  int32_t FLastVersion = 0;
};

}  // namespace kdb::testing
