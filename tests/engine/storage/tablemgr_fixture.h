// A table manager over real files in a folder, with the session and the database faked: what
// the table-manager tests, the reliability tests (killed writers, power loss, two processes) and
// the table benchmark set up. One TableSession is one session of one process: its own catalog
// objects (lock states live on them), lock manager, file manager and manager registry over the
// shared folder. Free of GoogleTest, so forked children and benchmarks can use it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/kdbenginemgr_settings.h"
#include "engine/base/kdblockmgr.h"
#include "engine/catalog/kdbconfig_catalog.h"
#include "engine/catalog/kdbconfig_constraint.h"
#include "engine/catalog/kdbconfig_schema.h"
#include "engine/catalog/kdbconfig_table.h"
#include "engine/catalog/kdbconfig_trigger.h"
#include "engine/sql/kdbexpr_parser.h"
#include "engine/sql/kdbexpr_validator.h"
#include "engine/storage/kdbstorage_objmgr.h"
#include "engine/storage/kdbstorage_tablefile.h"
#include "engine/storage/kdbstorage_tablemgr.h"
#include "tests/engine/storage/services_fake.h"
#include "tests/engine/storage/tablefile_fakes.h"

namespace kdb::testing {

// Builds the tables of a session's catalog, the way DDL builds them: columns, key constraints
// with their enforcing indexes, plain and text indexes, checks. Every call works on the table
// made last by Table().
class TableBuilder {
 public:
  TableBuilder(TKDBCatalog& Catalog, int32_t& NextLockSlot)
      : FCatalog(Catalog), FNextLockSlot(NextLockSlot) {}

  // A new table of the Default schema with its row-id column; the current table from now on.
  TKDBBaseTable* Table(KStringView Name) {
    std::unique_ptr<TKDBConfigObject> item =
        FCatalog.ReadDefaultSchema()->ReadTables()->GetNewObjectForOwner(nullptr);
    std::unique_ptr<TKDBBaseTable> table(static_cast<TKDBBaseTable*>(item.release()));
    table->WriteName(Name);
    table->WriteInternalName(Name);
    table->CreateSystemColumns();
    table->WriteLockSlot(FNextLockSlot++);
    FTable = FCatalog.ReadDefaultSchema()->ReadTables()->Add(std::move(table));
    return FTable;
  }
  TKDBBaseTable* Current() const { return FTable; }
  // Works on an existing table from now on (a definition change after the files exist).
  void Use(TKDBBaseTable* Table) { FTable = Table; }

  TKDBColumn* Column(KStringView Name, int32_t DataType, int32_t Length = 0, int32_t SubType = 0) {
    std::unique_ptr<TKDBColumn> column = FTable->ReadColumns()->GetNewObjectAs<TKDBColumn>();
    column->WriteName(Name);
    column->WriteDataType(DataType);
    if (SubType != 0) column->WriteSubType(SubType);
    if (Length != 0) column->WriteLength(Length);
    return FTable->ReadColumns()->Add(std::move(column));
  }
  TKDBColumn* FindColumn(TKDBBaseTable* Table, KStringView Name) {
    return static_cast<TKDBColumn*>(Table->ReadColumns()->FindByName(Name, true));
  }

  // A plain (0) or text (4) index over the named columns ("-Name" descending).
  TKDBIndex* Index(KStringView Name, int32_t IndexType, std::initializer_list<KStringView> Columns) {
    return AddIndex(FTable, Name, IndexType, Columns);
  }

  // A primary-key (1) or unique (3) constraint with its enforcing index.
  TKDBConstraint* Key(KStringView Name, int32_t ConstraintType, std::initializer_list<KStringView> Columns) {
    TKDBConstraint* constraint = Constraint(FTable, Name, ConstraintType, Columns);
    Enforce(FTable, constraint, ConstraintType, Columns);
    return constraint;
  }

  // A foreign key of the current table over Columns onto Target's key constraint (in Target's
  // own columns TargetColumns), with its enforcing index, wired both ways.
  TKDBConstraint* ForeignKey(KStringView Name, std::initializer_list<KStringView> Columns,
                             TKDBBaseTable* Target, TKDBConstraint* TargetKey,
                             std::initializer_list<KStringView> TargetColumns) {
    TKDBConstraint* foreign = Constraint(FTable, Name, ConstraintTypeForeignKey, Columns);
    foreign->WriteTargetTable(Target);
    for (KStringView column : TargetColumns) {
      std::unique_ptr<TKDBTargetTableColumn> part =
          foreign->ReadTargetTableColumns()->GetNewObjectAs<TKDBTargetTableColumn>();
      part->WriteColumn(FindColumn(Target, column));
      foreign->ReadTargetTableColumns()->Add(std::move(part));
    }
    foreign->WriteTargetTableConstraint(TargetKey);
    std::unique_ptr<TKDBSourceConstraint> source =
        TargetKey->ReadSourceConstraints()->GetNewObjectAs<TKDBSourceConstraint>();
    source->WriteSourceTable(FTable);
    source->WriteSourceTableConstraint(foreign);
    TargetKey->ReadSourceConstraints()->Add(std::move(source));
    Enforce(FTable, foreign, IndexTypeForeignKey, Columns);
    return foreign;
  }

  // A check constraint; the fake evaluator decides its value (Services.Evaluate).
  TKDBConstraint* Check(KStringView Name, KStringView Condition) {
    TKDBConstraint* check = Constraint(FTable, Name, ConstraintTypeCheck, {});
    check->ReadCheckExpr()->WriteExpression(Condition);
    return check;
  }

  // A trigger whose body the fake services run by its name (Services.Bodies).
  TKDBTrigger* Trigger(KStringView Name, int32_t ActionTime, int32_t ActionType) {
    auto* triggers = static_cast<TKDBTriggers*>(FTable->ReadTriggers());
    std::unique_ptr<TKDBTrigger> trigger = triggers->GetNewObjectAs<TKDBTrigger>();
    trigger->WriteName(Name);
    trigger->WriteActionTime(ActionTime);
    trigger->WriteActionType(ActionType);
    trigger->ReadDefinition()->WriteExpression(u"TRIGGER \"" + KString(Name) + u"\"\r\nBEGIN\r\nEND");
    return triggers->Add(std::move(trigger));
  }

  // The hidden primary key unless one was declared, then the catalog's validation.
  void Finish() {
    for (TKDBConfigObject* item : FCatalog.ReadDefaultSchema()->ReadTables()->Items()) {
      auto* table = static_cast<TKDBBaseTable*>(item);
      static_cast<TKDBTriggers*>(table->ReadTriggers())->SetupTriggerInformation();
      table->CheckForPrimaryKeyConstraint();
      table->Validate();
      table->SetCheckSum();
    }
  }

 private:
  TKDBIndex* AddIndex(TKDBBaseTable* Table, KStringView Name, int32_t IndexType,
                      std::initializer_list<KStringView> Columns) {
    std::unique_ptr<TKDBIndex> index = Table->ReadIndexes()->GetNewObjectAs<TKDBIndex>();
    index->WriteName(Name);
    index->WriteIndexType(IndexType);
    for (KStringView name : Columns) {
      bool descending = !name.empty() && name[0] == u'-';
      std::unique_ptr<TKDBIndexColumn> key = index->ReadIndexColumns()->GetNewObjectAs<TKDBIndexColumn>();
      key->WriteSourceColumn(FindColumn(Table, descending ? name.substr(1) : name));
      key->WriteDescending(descending);
      index->ReadIndexColumns()->Add(std::move(key));
    }
    return Table->ReadIndexes()->Add(std::move(index));
  }
  TKDBConstraint* Constraint(TKDBBaseTable* Table, KStringView Name, int32_t Type,
                             std::initializer_list<KStringView> Columns) {
    auto* list = static_cast<TKDBConstraints*>(Table->ReadConstraintList());
    std::unique_ptr<TKDBConstraint> constraint = list->GetNewObjectAs<TKDBConstraint>();
    constraint->WriteConstraintType(Type);
    constraint->WriteName(Name);
    for (KStringView name : Columns) {
      std::unique_ptr<TKDBConstraintColumn> part =
          constraint->ReadConstraintColumns()->GetNewObjectAs<TKDBConstraintColumn>();
      part->WriteColumn(FindColumn(Table, name));
      constraint->ReadConstraintColumns()->Add(std::move(part));
    }
    return list->Add(std::move(constraint));
  }
  void Enforce(TKDBBaseTable* Table, TKDBConstraint* Constraint, int32_t IndexType,
               std::initializer_list<KStringView> Columns) {
    TKDBIndex* index = AddIndex(Table, Constraint->ReadName(), IndexType, Columns);
    index->WriteOwnerConstraint(Constraint);
    Constraint->WriteEnforcingIndex(index);
  }

  TKDBCatalog& FCatalog;
  int32_t& FNextLockSlot;
  TKDBBaseTable* FTable = nullptr;  // borrowed from the schema's list
};

// The fake session services with the limits a session sets on its table managers.
class TableSessionServices : public FakeTableManagerServices, public TKDBTableManagerLimits {
 public:
  TKDBTableManagerLimits* ReadLimits() override { return this; }
  int64_t ReadTransactionCacheBudget() override { return TransactionCacheBudget; }
  int64_t TransactionCacheBudget = DefaultTransactionCacheBudget;
};

// The engine's files with a maximum file size a test may lower (read at Initialize).
class SessionFileManager : public TKDBEngineOSFileManager {
 public:
  using TKDBEngineOSFileManager::TKDBEngineOSFileManager;
  int64_t GetMaximumFileSize() override { return MaximumFileSize; }
  int64_t MaximumFileSize = INT64_MAX;
};

// The database's lock file in the folder; the session's slot is taken at Open.
class FolderLockManager : public TKDBLockManager {
 public:
  FolderLockManager(TKDBLockableObject* Database, TKDBFileManager* Files, KString FullName)
      : TKDBLockManager(Database, Files), FFullName(std::move(FullName)) {}
  KString ReadFullFileName() override { return FFullName; }
  int32_t ReadSessionLockSlot() override { return FSlot; }
  void WriteSessionLockSlot(int32_t Value) override { FSlot = Value; }
  bool ReadSessionChecked() override { return FChecked; }
  void WriteSessionChecked(bool Value) override { FChecked = Value; }
  int32_t GetReadWriteLockCount() override { return DatabaseReadWriteLockCount; }

 private:
  KString FFullName;
  int32_t FSlot = 0;
  bool FChecked = false;
};

// One session of one process on the tables that Build describes, in Folder (ending with '/').
class TableSession : public TKDBSchemaObjectOwner {
 public:
  using TBuild = std::function<void(TableBuilder&)>;

  TableSession(KString Folder, const TBuild& Build, int32_t CharacterSet = CharacterSetAnsi,
               int64_t MaximumFileSize = INT64_MAX)
      : Config(), Catalog(&Config), FFolder(std::move(Folder)) {
    Files.MaximumFileSize = MaximumFileSize;
    Config.WriteCharacterSet(CharacterSet);
    Config.WriteParser(&Parser);
    Config.WriteValidater(&Validater);
    Catalog.WriteVersion(KDBCatalogVersion);
    Services.CharacterSet = CharacterSet;
    Services.Settings.WriteCharacterSet(CharacterSet);
    Services.RowLockWait = 0;
    Files.Initialize();
    TableBuilder builder(Catalog, FNextLockSlot);
    Build(builder);
    builder.Finish();
    Locks = std::make_unique<FolderLockManager>(&Catalog, &Files, FFolder + u"ZorvDatabase.KDBLck");
    Locks->Open();
    Managers.WriteTableManagerFactory([](TKDBSchemaObjectOwner* Owner, TKDBBaseTable* Table) {
      return std::unique_ptr<TKDBVirtualTableManager>(std::make_unique<TKDBTableManager>(Owner, Table));
    });
  }
  ~TableSession() override {
    try {
      Managers.CloseAll();
    } catch (...) {
    }
    try {
      Locks->Close();
    } catch (...) {
    }
  }
  TableSession(const TableSession&) = delete;
  TableSession& operator=(const TableSession&) = delete;

  TKDBBaseTable* Table(KStringView Name) {
    return static_cast<TKDBBaseTable*>(Catalog.ReadDefaultSchema()->ReadTables()->FindByName(Name, true));
  }
  // Opens the table's manager under Lock (one more use each call). Borrowed.
  TKDBTableManager& Open(KStringView Name, TKDBLockType Lock = ltShared) {
    return static_cast<TKDBTableManager&>(*Managers.OpenTable(Table(Name), Lock));
  }
  // Ends one use of the table's manager and, with its last use, closes it and drops its lock.
  void Close(KStringView Name) {
    if (TKDBVirtualTableManager* manager = Managers.GetTableManager(Table(Name), false))
      manager->Close(false, true, true);
  }
  // The database's transaction over every registered manager, as the database manager runs it.
  // The database's transaction lock on every table, as the database manager takes it.
  void StartTransaction() {
    for (TKDBConfigObject* item : Catalog.ReadDefaultSchema()->ReadTables()->Items()) {
      auto* table = static_cast<TKDBBaseTable*>(item);
      Locks->LockObject(table, ltTransaction, -1);
      table->StartTransaction();
    }
    Managers.StartTransaction();
  }
  void Commit(bool Flush = false) {
    Managers.Commit(Flush || Services.FlushWrites);
    EndTransaction();
  }
  void Rollback() {
    Managers.Rollback();
    EndTransaction();
  }

  // ---- TKDBSchemaObjectOwner -----------------------------------------------------------------
  TKDBTableManagerServices& ReadSessionServices() override { return Services; }
  TKDBLockManager& ReadLockManager() override { return *Locks; }
  TKDBFileManager& GetSchemaFileManager(const KString&) override { return Files; }
  TKDBTableManagers& ReadTableManagers() override { return Managers; }
  void GetTableFileLocation(TKDBTableFileLocation& Location) override { FillTestLocation(Location, FFolder); }
  bool ReadIsConfigurationDatabase() override { return false; }
  void RefreshCatalog() override {}
  void LoadInformationTable(TKDBVirtualTableManager&) override {}
  [[noreturn]] void RaiseBackupError(const KString& Msg) override {
    throw EKDBException(1300,
                        FormatText(u"Error backing up the %s %s (%s)", {u"database", u"ZorvDatabase", Msg}));
  }
  [[noreturn]] void RaiseRestoreError(const KString& Msg) override {
    throw EKDBException(1301,
                        FormatText(u"Error restoring the %s %s (%s)", {u"database", u"ZorvDatabase", Msg}));
  }

  TableSessionServices Services;
  SessionFileManager Files{&Services.Settings};
  // The tools outlive the catalog, whose texts compile with them.
  TKDBExprParser Parser;
  TKDBExprValidater Validater;
  TKDBConfig Config;
  TKDBCatalog Catalog;
  std::unique_ptr<FolderLockManager> Locks;
  TKDBTableManagers Managers{this};

 private:
  void EndTransaction() {
    for (TKDBConfigObject* item : Catalog.ReadDefaultSchema()->ReadTables()->Items()) {
      auto* table = static_cast<TKDBBaseTable*>(item);
      table->EndTransaction();
      Locks->UnlockObject(table, ltTransaction);
    }
  }

  KString FFolder;
  int32_t FNextLockSlot = 1;
};

// A row to insert or change: a private row buffer and its values, cleared.
struct RowDraft {
  explicit RowDraft(TKDBTableManager& Manager) : Values(Manager.CreateRowValues(Row)) {}
  std::unique_ptr<TKDBRowsetRow> Row;
  std::unique_ptr<TKDBRowsetRowValues> Values;
  TKDBRowValue& operator[](int32_t Position) { return *Values->GetValue(Position); }
};

// Row operations through the manager's trigger frame, as a cursor would run them.
class RowClient {
 public:
  explicit RowClient(TKDBTableManager& Manager) : FManager(Manager) {}
  using TFill = std::function<void(TKDBRowsetRowValues& Values)>;

  // Inserts the row Fill makes; answers its row number (0 when a trigger swallowed it).
  int32_t Insert(const TFill& Fill) {
    RowDraft draft(FManager);
    Fill(*draft.Values);
    int32_t number = 0, version = 0, counter = 0;
    FManager.Insert(*draft.Values, number, version, counter, false);
    return number;
  }
  // Changes the stored row Number as Fill says (only what Fill writes is marked modified).
  bool Update(int32_t Number, const TFill& Fill) {
    RowDraft draft(FManager);
    Load(Number, draft);
    Fill(*draft.Values);
    int32_t counter = draft.Row->ReadUpdateCounter();
    return FManager.Update(&FOwner, *draft.Values, Number, draft.Row->ReadVersion(), counter);
  }
  bool Delete(int32_t Number) {
    RowDraft draft(FManager);
    Load(Number, draft);
    int32_t counter = draft.Row->ReadUpdateCounter();
    return FManager.Delete(&FOwner, *draft.Values, Number, draft.Row->ReadVersion(), counter);
  }
  // The stored row Number copied into Draft (values unmodified).
  void Load(int32_t Number, RowDraft& Draft) {
    FManager.ReadRowByNumber(Number, *Draft.Row);
    Draft.Values->WriteRow(Draft.Row.get());
    Draft.Values->WriteModified(false);
  }

 private:
  TKDBTableManager& FManager;
  TKDBBaseObject FOwner;  // the cursor that locks the rows it changes
};

}  // namespace kdb::testing
