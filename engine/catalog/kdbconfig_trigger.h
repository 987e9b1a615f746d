// Triggers of tables: when each runs (before, after or on error of a row operation), for which
// operation, its UPDATE OF columns, WHEN condition and body, its SQL text and stream form, and
// the twelve per-event firing lists the trigger list derives from its order.
//
// Before changing the per-event lists: the list order is the firing order, and "instead of"
// triggers are stored but never enter a list that is run.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/catalog/kdbconfig_catobj.h"
#include "engine/catalog/kdbconfig_colpart.h"
#include "engine/catalog/kdbconfig_column.h"

namespace kdb {

class TKDBTrigger;

// Action times.
inline constexpr int32_t TriggerTimeBefore = 1;
inline constexpr int32_t TriggerTimeAfter = 2;
inline constexpr int32_t TriggerTimeError = 3;
inline constexpr int32_t TriggerTimeInsteadOf = 4;

// Action types.
inline constexpr int32_t TriggerTypeInsert = 1;
inline constexpr int32_t TriggerTypeUpdate = 2;
inline constexpr int32_t TriggerTypeDelete = 3;
inline constexpr int32_t TriggerTypeAll = 4;
inline constexpr int32_t TriggerTypeLoadUpdate = 5;

// One UPDATE OF column of the owning table.
class TKDBTriggerColumn : public TKDBColumnPart {
 public:
  TKDBTriggerColumn(TKDBConfig* OwnerConfig, TKDBCatalog* OwnerCatalog);

  // The cached column, else the column with ColumnID in the table (error 401). Borrowed.
  TKDBColumn* ReadColumn() const { return ReadPartColumn(); }
  void WriteColumn(TKDBColumn* Value) { WritePartColumn(Value); }

  KString ReadTypeName() const override;
  void Assign(TKDBConfigObject* FromObject, bool CopyReferences) override;
  bool Compare(TKDBConfigObject* ObjectToCompare, bool CompareID) override;
  KString GetCreateSQL(bool IncludeDependentObjects, bool DependentObjectsOnly, bool Restricted) override;

 protected:
  TKDBConfigObject* ReadPartOwner() const override;
  // The trigger's table's columns.
  TKDBColumns* ReadPartColumns() const override;

 private:
  TKDBTrigger* OwnerTrigger() const;
};

class TKDBTriggerColumns : public TKDBCatalogObjects {
 public:
  TKDBTriggerColumns(TKDBConfig* OwnerConfig, TKDBCatalog* OwnerCatalog);
  TKDBTriggerColumn* GetTriggerColumn(int32_t Index) const { return GetAs<TKDBTriggerColumn>(Index); }

  KString ReadTypeName() const override;
  std::unique_ptr<TKDBConfigObject> CreateObject() override;
  bool SameName(TKDBConfigObject* Item, TKDBConfigObject* NewObject) override;
  KString GetCreateSQLSeparator() override;
  KString GetTableName() override;
  void BuildTable(TKDBInformationTable& TableToUse) override;
};

// The WHEN condition of a trigger (Parent): a BOOLEAN expression over the trigger's table.
class TKDBTriggerExpr : public TKDBCatalogExpr {
 public:
  using TKDBCatalogExpr::TKDBCatalogExpr;

  // The trigger's name, a blank and "trigger condition".
  KString ReadTypeName() const override;
  void Validate() override;
  KString GetDefaultTableName(TKDBExprToken* Token) override;
  TKDBConfigObject* GetCurrentTable() override;
  void ResolveRowColumn(TKDBExprToken* Token) override;
  void ColumnFound(TKDBExprToken* Token) override;
};

// The body of a trigger (Parent), parsed with the trigger-routine grammar.
class TKDBTriggerRoutine : public TKDBCatalogRoutine {
 public:
  using TKDBCatalogRoutine::TKDBCatalogRoutine;

  // The trigger's name, a blank and "trigger".
  KString ReadTypeName() const override;
  TKDBExprToken* Parse() override;
  KString GetDefaultTableName(TKDBExprToken* Token) override;
  TKDBConfigObject* GetCurrentTable() override;
  void ResolveRowColumn(TKDBExprToken* Token) override;
  void ColumnFound(TKDBExprToken* Token) override;
  // The body empties the trigger's row-column lists before it compiles and sorts them after.
  void AfterCompile() override;
  void AfterDecompile() override;
};

class TKDBTrigger : public TKDBCatalogObject, public TKDBRoutineTextOwner {
 public:
  TKDBTrigger(TKDBConfig* OwnerConfig, TKDBCatalog* OwnerCatalog);
  ~TKDBTrigger() override;
  TKDBTrigger(const TKDBTrigger&) = delete;
  TKDBTrigger& operator=(const TKDBTrigger&) = delete;

  const TKDBRoutineTextOwner* ReadRoutineTextOwnerRole() const override { return this; }

  // Lives only in memory: a freshly loaded trigger is enabled.
  bool ReadEnabled() const { return FEnabled; }
  void WriteEnabled(bool Value) { FEnabled = Value; }
  bool ReadOldEnabled() const { return FOldEnabled; }
  void SaveEnabled() { FOldEnabled = FEnabled; }
  void RestoreEnabled() { FEnabled = FOldEnabled; }
  int32_t ReadActionTime() const { return FActionTime; }
  void WriteActionTime(int32_t Value);
  int32_t ReadActionType() const { return FActionType; }
  void WriteActionType(int32_t Value);
  // "Before", "After", "Error", "Instead Of"; empty for other values.
  KString ReadActionTimeName() const;
  // "Insert", "Update", "Delete", "All", "Load Update"; empty for other values.
  KString ReadActionTypeName() const;
  // Owned; live as long as the trigger.
  TKDBTriggerColumns* ReadTriggerColumns() const { return FTriggerColumns.get(); }
  TKDBTriggerExpr* ReadConditionExpr() const { return FConditionExpr.get(); }
  TKDBTriggerRoutine* ReadDefinition() const { return FDefinition.get(); }
  bool ReadPositionChanged() const { return FPositionChanged; }
  void WritePositionChanged(bool Value) { FPositionChanged = Value; }
  int32_t ReadOldPosition() const { return FOldPosition; }
  void WriteOldPosition(int32_t Value) { FOldPosition = Value; }
  // The owning table; null outside one. Borrowed.
  TKDBConfigObject* ReadOwnerTable() const;

  // Binds a column reference qualified by OldRow or NewRow to the body's row variable, when the
  // action type has that row; anything else stays unbound and the validator refuses it.
  // Returns whether Token was a row reference.
  bool ResolveRowColumn(TKDBExprToken* Token);
  // Adds the table column a bound row reference reads to the old-row or new-row list.
  void AddRowColumn(TKDBExprToken* Token);
  // The table columns the condition and body read through OldRow and NewRow; owned.
  TKDBSelectedColumns* ReadReferencedOldRowColumns() const { return FReferencedOldRowColumns.get(); }
  TKDBSelectedColumns* ReadReferencedNewRowColumns() const { return FReferencedNewRowColumns.get(); }

  // "TRIGGER" name time type [OF columns] ON table, the WHEN line and the body.
  KString GetDefinitionSQL(bool IncludeDescription);

  [[noreturn]] void RaiseInvalidActionTime() const;
  [[noreturn]] void RaiseInvalidActionType() const;

  // TKDBRoutineTextOwner
  Currency ReadRoutineVersion() const override { return FRoutineVersion; }
  bool ReadRoutineIsFunction() const override { return false; }

  // Marking the trigger modified also stamps RoutineVersion with the catalog's version.
  void WriteModified(bool Value) override;
  void WriteSystemObject(bool Value) override;
  void WriteTemporary(bool Value) override;
  void WriteTemporaryForSession(bool Value) override;
  KString ReadTypeName() const override;
  TKDBConfigObject* ReadDependencyParentObject() override;
  void CollectDependency(TKDBConfigObject* ReferencedObject) override;
  void ReferencedIDChanged(TKDBConfigObject* ReferencedObject, int32_t NewID) override;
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
  KString GetCreateSQL(bool IncludeDependentObjects, bool DependentObjectsOnly, bool Restricted) override;
  KString GetAlterSQL() override;
  KString GetDropSQL(bool IncludeDependentObjects, bool DependentObjectsOnly) override;

 private:
  Currency StoredVersion() const;

  bool FEnabled = true;
  bool FOldEnabled = false;
  int32_t FActionTime = 0;
  int32_t FActionType = 0;
  std::unique_ptr<TKDBTriggerColumns> FTriggerColumns;
  // Declared before the texts, which report to them while they live.
  std::unique_ptr<TKDBSelectedColumns> FReferencedOldRowColumns;
  std::unique_ptr<TKDBSelectedColumns> FReferencedNewRowColumns;
  std::unique_ptr<TKDBTriggerExpr> FConditionExpr;
  std::unique_ptr<TKDBTriggerRoutine> FDefinition;
  bool FPositionChanged = false;
  int32_t FOldPosition = 0;
  Currency FRoutineVersion;
  KString FAlterSQL;
};

// A firing list: triggers of one event in firing order. Borrows its triggers and never marks
// anything modified.
class TKDBReferencedTriggers : public TKDBCatalogObjects {
 public:
  TKDBReferencedTriggers(TKDBConfig* OwnerConfig, TKDBCatalog* OwnerCatalog);
  TKDBTrigger* GetTrigger(int32_t Index) const { return GetAs<TKDBTrigger>(Index); }

  void WriteModified(bool Value) override;
  void Changed() override;
};

// The triggers of one table in firing order, with the per-event lists derived from them.
class TKDBTriggers : public TKDBCatalogObjects {
 public:
  TKDBTriggers(TKDBConfig* OwnerConfig, TKDBCatalog* OwnerCatalog);
  ~TKDBTriggers() override;

  TKDBTrigger* GetTrigger(int32_t Index) const { return GetAs<TKDBTrigger>(Index); }
  // Rebuilds the twelve per-event lists from the list order.
  void SetupTriggerInformation();

  // Created on first use; owned by the list.
  TKDBReferencedTriggers* ReadBeforeInsertTriggers() { return EventList(FBeforeInsertTriggers); }
  TKDBReferencedTriggers* ReadAfterInsertTriggers() { return EventList(FAfterInsertTriggers); }
  TKDBReferencedTriggers* ReadErrorInsertTriggers() { return EventList(FErrorInsertTriggers); }
  TKDBReferencedTriggers* ReadBeforeUpdateTriggers() { return EventList(FBeforeUpdateTriggers); }
  TKDBReferencedTriggers* ReadAfterUpdateTriggers() { return EventList(FAfterUpdateTriggers); }
  TKDBReferencedTriggers* ReadErrorUpdateTriggers() { return EventList(FErrorUpdateTriggers); }
  TKDBReferencedTriggers* ReadBeforeDeleteTriggers() { return EventList(FBeforeDeleteTriggers); }
  TKDBReferencedTriggers* ReadAfterDeleteTriggers() { return EventList(FAfterDeleteTriggers); }
  TKDBReferencedTriggers* ReadErrorDeleteTriggers() { return EventList(FErrorDeleteTriggers); }
  TKDBReferencedTriggers* ReadBeforeLoadTriggers() { return EventList(FBeforeLoadTriggers); }
  TKDBReferencedTriggers* ReadAfterLoadTriggers() { return EventList(FAfterLoadTriggers); }
  TKDBReferencedTriggers* ReadErrorLoadTriggers() { return EventList(FErrorLoadTriggers); }

  KString ReadTypeName() const override;
  int64_t ReadMemorySize() override;
  std::unique_ptr<TKDBConfigObject> CreateObject() override;
  void Changed() override;
  KString GetTableName() override;
  void BuildTable(TKDBInformationTable& TableToUse) override;

 private:
  TKDBReferencedTriggers* EventList(std::unique_ptr<TKDBReferencedTriggers>& List);

  std::unique_ptr<TKDBReferencedTriggers> FBeforeInsertTriggers;
  std::unique_ptr<TKDBReferencedTriggers> FAfterInsertTriggers;
  std::unique_ptr<TKDBReferencedTriggers> FErrorInsertTriggers;
  std::unique_ptr<TKDBReferencedTriggers> FBeforeUpdateTriggers;
  std::unique_ptr<TKDBReferencedTriggers> FAfterUpdateTriggers;
  std::unique_ptr<TKDBReferencedTriggers> FErrorUpdateTriggers;
  std::unique_ptr<TKDBReferencedTriggers> FBeforeDeleteTriggers;
  std::unique_ptr<TKDBReferencedTriggers> FAfterDeleteTriggers;
  std::unique_ptr<TKDBReferencedTriggers> FErrorDeleteTriggers;
  std::unique_ptr<TKDBReferencedTriggers> FBeforeLoadTriggers;
  std::unique_ptr<TKDBReferencedTriggers> FAfterLoadTriggers;
  std::unique_ptr<TKDBReferencedTriggers> FErrorLoadTriggers;
};

}  // namespace kdb
