// The trigger frame of the row operations, the old-row capture for UPDATE and DELETE triggers,
// the UPDATE OF test and the row errors. Each attempt of a row operation is bracketed so that
// the table manager can undo a failed one: a retry after an ERROR trigger corrected the row
// then repeats the operation instead of adding to what the failed attempt left.
#include "engine/storage/kdbstorage_vtablemgr.h"

#include <set>
#include <utility>

#include "engine/base/kdberror.h"
#include "engine/base/kdbstring_format.h"
#include "engine/catalog/kdbconfig_column.h"
#include "engine/catalog/kdbconfig_table.h"
#include "engine/catalog/kdbconfig_trigger.h"
#include "engine/sql/kdbexpr_compiled.h"

namespace kdb {

namespace {

// Copies Column of From into To at its position; a computed column is replaced by the columns
// it is computed from, each visited once (so a cycle in damaged metadata cannot loop).
void CopyOldColumn(const TKDBColumn& Column, TKDBRowValues& From, TKDBRowValues& To,
                   std::set<int32_t>& Done) {
  int32_t position = Column.ReadPosition();
  if (!Done.insert(position).second) return;
  if (Column.ReadComputed()) {
    if (TKDBSelectedColumns* sources = Column.ReadReferencedColumns())
      for (int32_t index = 0; index < sources->ReadCount(); ++index)
        CopyOldColumn(*sources->GetColumn(index), From, To, Done);
    return;
  }
  To.GetValue(position)->Assign(*From.GetValue(position));
}

bool NonEmpty(const TKDBReferencedTriggers* List) {
  return List != nullptr && List->ReadCount() > 0;
}

}  // namespace

// ---- TKDBTriggerState ------------------------------------------------------------------------

TKDBTriggerState::TKDBTriggerState(TKDBVirtualTableManager* Owner) : FVirtualTableManager(Owner) {
  TKDBTableManagerServices& services = Owner->ReadSessionServices();
  const TKDBColumns& columns = *Owner->ReadColumns();
  FOldRow = Owner->CreateNewRow();
  FOldRowValues =
      std::make_unique<TKDBRowsetRowValues>(services.ReadCharacterSet(), columns, Owner->ReadRowBlobAccess(),
                                            &services.ReadComputedColumnEvaluator());
  FOldRowValues->WriteRow(FOldRow.get());
  FTriggerRowValues =
      std::make_unique<TKDBRowsetRowValues>(services.ReadCharacterSet(), columns, Owner->ReadRowBlobAccess(),
                                            &services.ReadComputedColumnEvaluator());
}

TKDBTriggerState::~TKDBTriggerState() {
  // The values borrow the rows: unbind before the row goes.
  if (FOldRowValues) FOldRowValues->WriteRow(nullptr);
}

void TKDBTriggerState::Initialize(int32_t ExistingRowNumber) {
  FTriggerRow = FVirtualTableManager->GetRow(ExistingRowNumber, 0);
  try {
    FTriggerRowValues->WriteRow(FTriggerRow);
    FOldRow->Initialize();
    FOldRowValues->WriteRow(FOldRow.get());
    FOldRowValues->Clear();
    std::set<int32_t> done;
    TKDBTriggers* triggers =
        dynamic_cast<TKDBTriggers*>(FVirtualTableManager->ReadVirtualTable()->ReadTriggers());
    for (int32_t index = 0; triggers != nullptr && index < triggers->ReadCount(); ++index) {
      TKDBTrigger* trigger = triggers->GetTrigger(index);
      if (TKDBSelectedColumns* read = trigger->ReadReferencedOldRowColumns())
        for (int32_t column = 0; column < read->ReadCount(); ++column)
          CopyOldColumn(*read->GetColumn(column), *FTriggerRowValues, *FOldRowValues, done);
      // The UPDATE OF test compares with the old value: those columns are needed even when no
      // trigger reads them through OldRow.
      TKDBTriggerColumns* updateOf = trigger->ReadTriggerColumns();
      for (int32_t column = 0; column < updateOf->ReadCount(); ++column)
        CopyOldColumn(*updateOf->GetTriggerColumn(column)->ReadColumn(), *FTriggerRowValues, *FOldRowValues,
                      done);
    }
  } catch (...) {
    FTriggerRowValues->WriteRow(nullptr);
    FVirtualTableManager->PutRow(FTriggerRow);
    FTriggerRow = nullptr;
    throw;
  }
  FTriggerRowValues->WriteRow(nullptr);
  FVirtualTableManager->PutRow(FTriggerRow);
  FTriggerRow = nullptr;
}

// ---- TKDBVirtualTableManager: object, triggers in the evaluator, errors ----------------------

TKDBVirtualTableManager::TKDBVirtualTableManager(TKDBSchemaObjectOwner* OwnerDatabaseManager,
                                                 TKDBVirtualTable* SchemaObjectToManage)
    : TKDBSchemaObjectManager(OwnerDatabaseManager, SchemaObjectToManage),
      FVirtualTable(SchemaObjectToManage) {}

TKDBVirtualTableManager::~TKDBVirtualTableManager() = default;

TKDBTriggers* TKDBVirtualTableManager::Triggers() const {
  // The object owns its list for its whole life, so the same address is the same list.
  TKDBCatalogObjects* list = FVirtualTable->ReadTriggers();
  if (list != FTriggersSeen) {
    FTriggersTyped = dynamic_cast<TKDBTriggers*>(list);
    FTriggersSeen = list;
  }
  return FTriggersTyped;
}

TKDBRowBlobAccess* TKDBVirtualTableManager::ReadRowBlobAccess() {
  return nullptr;
}

void TKDBVirtualTableManager::VisitTriggerExpressions(const std::function<void(TKDBCatalogExpr&)>& Visit) {
  if (!HasTriggers() || FVirtualTable->ReadMaintenance()) return;
  TKDBTriggers* triggers = Triggers();
  for (int32_t index = 0; index < triggers->ReadCount(); ++index) {
    TKDBTrigger* trigger = triggers->GetTrigger(index);
    if (!trigger->ReadConditionExpr()->ReadExpression().empty()) Visit(*trigger->ReadConditionExpr());
    Visit(*trigger->ReadDefinition());
  }
}

void TKDBVirtualTableManager::InitializeTriggers() {
  TKDBTableManagerServices& services = ReadSessionServices();
  VisitTriggerExpressions(
      [&services](TKDBCatalogExpr& Expression) { services.InitializeExpression(Expression); });
}

void TKDBVirtualTableManager::ResetTriggers() {
  TKDBTableManagerServices& services = ReadSessionServices();
  VisitTriggerExpressions([&services](TKDBCatalogExpr& Expression) { services.ResetExpression(Expression); });
}

namespace {

[[noreturn]] void RaiseRowError(int32_t Code, KStringView Template, const TKDBVirtualTable& Table) {
  throw EKDBException(Code, FormatText(Template, {Table.ReadTypeName(), Table.ReadName()}));
}

}  // namespace

void TKDBVirtualTableManager::LockRowError() {
  RaiseRowError(1005, u"Cannot lock the row in the %s %s", *FVirtualTable);
}
void TKDBVirtualTableManager::UnlockRowError() {
  RaiseRowError(1006, u"Cannot unlock the row in the %s %s", *FVirtualTable);
}
void TKDBVirtualTableManager::RowDeletedError() {
  RaiseRowError(1007, u"The row has been deleted since last cached for the %s %s", *FVirtualTable);
}
void TKDBVirtualTableManager::RowModifiedError() {
  RaiseRowError(1008, u"The row has been modified since last cached for the %s %s", *FVirtualTable);
}
void TKDBVirtualTableManager::RowCorruptedError() {
  RaiseRowError(1012, u"The row has been corrupted since last cached for the %s %s", *FVirtualTable);
}
void TKDBVirtualTableManager::RowNotVisibleError() {
  RaiseRowError(1010, u"The row is no longer visible in the %s %s", *FVirtualTable);
}
void TKDBVirtualTableManager::ReadOnlyError(const KString& Operation) {
  throw EKDBException(403, FormatText(u"The %s %s is read-only and this operation cannot be performed (%s)",
                                      {FVirtualTable->ReadTypeName(), FVirtualTable->ReadName(), Operation}));
}

void TKDBVirtualTableManager::ApplyDefaultValues(TKDBRowValues&) {}
bool TKDBVirtualTableManager::Empty(bool) {
  return true;
}
void TKDBVirtualTableManager::BeginRowOperation() {}
void TKDBVirtualTableManager::EndRowOperation() {}
void TKDBVirtualTableManager::UndoRowOperation() noexcept {}

void TKDBVirtualTableManager::CheckReadOnly(const KString& Operation) {
  if (FVirtualTable->ReadReadOnly() && !FVirtualTable->ReadSystemObject()) ReadOnlyError(Operation);
}

void TKDBVirtualTableManager::BeginSetChange() {
  ++FSetChangeDepth;
}

void TKDBVirtualTableManager::EndSetChange() noexcept {
  if (FSetChangeDepth == 0 || --FSetChangeDepth > 0) return;
  FSetChangeGrants = 0;
  ReleaseSetChangeLock();
}

void TKDBVirtualTableManager::ReleaseSetChangeLock() noexcept {
  if (!std::exchange(FSetChangeLockKept, false)) return;
  try {
    UnlockObject(ltTransaction);
  } catch (...) {
    // A nested count only goes down: nothing is given back to the system here.
  }
}

// ---- Triggers --------------------------------------------------------------------------------

TKDBReferencedTriggers* TKDBVirtualTableManager::GetTriggerList(int32_t ActionTime, int32_t Kind) const {
  TKDBTriggers* triggers = Triggers();
  if (triggers == nullptr || triggers->ReadCount() == 0) return nullptr;
  if (Kind < TriggerKindInsert || Kind > TriggerKindLoadUpdate) return nullptr;
  switch (ActionTime * 4 + Kind) {
    case TriggerTimeBefore * 4 + TriggerKindInsert:
      return triggers->ReadBeforeInsertTriggers();
    case TriggerTimeBefore * 4 + TriggerKindUpdate:
      return triggers->ReadBeforeUpdateTriggers();
    case TriggerTimeBefore * 4 + TriggerKindDelete:
      return triggers->ReadBeforeDeleteTriggers();
    case TriggerTimeBefore * 4 + TriggerKindLoadUpdate:
      return triggers->ReadBeforeLoadTriggers();
    case TriggerTimeAfter * 4 + TriggerKindInsert:
      return triggers->ReadAfterInsertTriggers();
    case TriggerTimeAfter * 4 + TriggerKindUpdate:
      return triggers->ReadAfterUpdateTriggers();
    case TriggerTimeAfter * 4 + TriggerKindDelete:
      return triggers->ReadAfterDeleteTriggers();
    case TriggerTimeAfter * 4 + TriggerKindLoadUpdate:
      return triggers->ReadAfterLoadTriggers();
    case TriggerTimeError * 4 + TriggerKindInsert:
      return triggers->ReadErrorInsertTriggers();
    case TriggerTimeError * 4 + TriggerKindUpdate:
      return triggers->ReadErrorUpdateTriggers();
    case TriggerTimeError * 4 + TriggerKindDelete:
      return triggers->ReadErrorDeleteTriggers();
    case TriggerTimeError * 4 + TriggerKindLoadUpdate:
      return triggers->ReadErrorLoadTriggers();
    default:
      return nullptr;
  }
}

bool TKDBVirtualTableManager::UpdateOfQualifies(TKDBTrigger& Trigger, TKDBRowValues* OldRowValues,
                                                TKDBRowValues* NewRowValues) const {
  int32_t time = Trigger.ReadActionTime();
  if (time == TriggerTimeError || NewRowValues == nullptr) return false;
  TKDBTriggerColumns* columns = Trigger.ReadTriggerColumns();
  for (int32_t index = 0; index < columns->ReadCount(); ++index) {
    TKDBColumn* column = columns->GetTriggerColumn(index)->ReadColumn();
    TKDBRowValue* value = NewRowValues->GetValue(column->ReadPosition());
    // After the row operation the Modified marks are cleared; LastModified still tells.
    bool marked = time == TriggerTimeAfter ? value->ReadLastModified() : value->ReadModified();
    if (!marked) continue;
    if (OldRowValues == nullptr) return true;
    if (value->Compare(*OldRowValues->GetValue(column->ReadPosition()), 0, false, column->ReadCollation()) !=
        0)
      return true;
  }
  return false;
}

bool TKDBVirtualTableManager::ExecuteTrigger(TKDBTrigger& Trigger, int32_t OperationType,
                                             TKDBRowValues* OldRowValues, TKDBRowValues* NewRowValues,
                                             const EKDBException* E, bool& Retry, bool& Aborted) {
  Retry = false;
  Aborted = false;
  if (!Trigger.ReadEnabled()) return false;
  TKDBTableManagerServices& services = ReadSessionServices();
  try {
    if (OperationType == 1 && Trigger.ReadTriggerColumns()->ReadCount() > 0 &&
        !UpdateOfQualifies(Trigger, OldRowValues, NewRowValues))
      return false;
    TKDBTriggerRun run;
    run.OperationType = OperationType;
    auto* table = dynamic_cast<TKDBBaseTable*>(FVirtualTable);
    run.LoadingUpdates = table != nullptr && table->ReadLoadingUpdates();
    run.Error = E;
    run.OldRow = OldRowValues;
    run.NewRow = NewRowValues;
    TKDBTriggerOutcome outcome = services.RunTrigger(Trigger, run);
    Retry = outcome.Fired && outcome.Retry;
    Aborted = outcome.Fired && outcome.Aborted;
    return outcome.Fired;
  } catch (const std::exception& failure) {
    services.LogException(failure, 153);
    throw;
  }
}

bool TKDBVirtualTableManager::FireTriggers(TKDBReferencedTriggers* List, const EKDBException* E,
                                           TKDBRowValues* OldRowValues, TKDBRowValues* NewRowValues,
                                           int32_t OperationType, bool& Retry, bool& Aborted) {
  Retry = false;
  Aborted = false;
  if (!NonEmpty(List)) return false;
  bool fired = false;
  TKDBTableManagerServices& services = ReadSessionServices();
  services.StartProgress();
  try {
    services.RunAsSystemUser([&] {
      for (int32_t index = 0; index < List->ReadCount(); ++index) {
        bool retry = false;
        bool aborted = false;
        if (!ExecuteTrigger(*List->GetTrigger(index), OperationType, OldRowValues, NewRowValues, E, retry,
                            aborted))
          continue;
        fired = true;
        // BEFORE and AFTER triggers stop at an abort; ERROR triggers at a retry or an abort.
        if (aborted || (E != nullptr && retry)) {
          Retry = E != nullptr && retry;
          Aborted = aborted;
          break;
        }
      }
    });
  } catch (...) {
    services.EndProgress();
    throw;
  }
  services.EndProgress();
  return fired;
}

void TKDBVirtualTableManager::FireBeforeTriggers(TKDBRowValues* OldRowValues, TKDBRowValues* NewRowValues,
                                                 int32_t Kind, int32_t OperationType, bool& Aborted) {
  bool retry = false;
  FireTriggers(GetTriggerList(TriggerTimeBefore, Kind), nullptr, OldRowValues, NewRowValues, OperationType,
               retry, Aborted);
}

void TKDBVirtualTableManager::FireAfterTriggers(TKDBRowValues* OldRowValues, TKDBRowValues* NewRowValues,
                                                int32_t Kind, int32_t OperationType, bool& Aborted) {
  bool retry = false;
  FireTriggers(GetTriggerList(TriggerTimeAfter, Kind), nullptr, OldRowValues, NewRowValues, OperationType,
               retry, Aborted);
}

bool TKDBVirtualTableManager::FireErrorTriggers(const EKDBException& E, TKDBRowValues* OldRowValues,
                                                TKDBRowValues* NewRowValues, int32_t Kind,
                                                int32_t OperationType, bool& Retry, bool& Aborted) {
  return FireTriggers(GetTriggerList(TriggerTimeError, Kind), &E, OldRowValues, NewRowValues, OperationType,
                      Retry, Aborted);
}

// ---- Old-row capture -------------------------------------------------------------------------

void TKDBVirtualTableManager::CreateTriggerStates() {
  FTriggerStates.clear();
  FTriggerState.reset();
}

void TKDBVirtualTableManager::FreeTriggerStates() noexcept {
  FTriggerStates.clear();
  FTriggerState.reset();
}

void TKDBVirtualTableManager::PushTriggerState(int32_t ExistingRowNumber) {
  if (!HasTriggers()) return;
  // Made and filled before anything moves, so that a failure leaves the stack as it was.
  auto state = std::make_unique<TKDBTriggerState>(this);
  state->Initialize(ExistingRowNumber);
  FTriggerStates.push_back(std::move(FTriggerState));
  FTriggerState = std::move(state);
}

void TKDBVirtualTableManager::PopTriggerState() noexcept {
  if (FTriggerStates.empty()) {
    FTriggerState.reset();
    return;
  }
  FTriggerState = std::move(FTriggerStates.back());
  FTriggerStates.pop_back();
}

// ---- Row operations --------------------------------------------------------------------------

bool TKDBVirtualTableManager::RunOperation(int32_t Kind, TKDBRowValues* OldRowValues,
                                           TKDBRowValues* NewRowValues,
                                           TKDBCallable<void()> Operation) {
  // Most tables have no trigger at all: one look answers for the three lists.
  const bool triggered = HasTriggers();
  const bool hasBefore = triggered && NonEmpty(GetTriggerList(TriggerTimeBefore, Kind));
  const bool hasAfter = triggered && NonEmpty(GetTriggerList(TriggerTimeAfter, Kind));
  const bool hasError = triggered && NonEmpty(GetTriggerList(TriggerTimeError, Kind));
  // A retry repeats the whole attempt; like a row lock, it is tried at most RowLockRetries + 1
  // times, so that an ERROR trigger that always asks again cannot loop for ever. Only an ERROR
  // trigger asks for one: without, the session's setting is not read.
  int32_t attempts = 1;
  if (hasError) {
    const int32_t retries = ReadSessionServices().ReadRowLockRetries();
    attempts = retries < 0 ? 1 : retries + 1;
  }
  for (int32_t attempt = 1;; ++attempt) {
    bool completed = false;
    bool aborted = false;
    BeginRowOperation();
    try {
      if (hasBefore) FireBeforeTriggers(OldRowValues, NewRowValues, Kind, Kind, aborted);
      if (!aborted) {
        Operation();
        completed = true;
        if (hasAfter) FireAfterTriggers(OldRowValues, NewRowValues, Kind, Kind, aborted);
      }
    } catch (const EKDBException& failure) {
      // The failed attempt is undone first: the ERROR triggers see the table as it was, and a
      // retry never adds a second row.
      UndoRowOperation();
      if (!hasError) throw;
      bool retry = false;
      bool errorAborted = false;
      if (!FireErrorTriggers(failure, OldRowValues, NewRowValues, Kind, Kind, retry, errorAborted)) throw;
      if (errorAborted || !retry) return false;
      if (attempt >= attempts) throw;
      continue;
    } catch (...) {
      UndoRowOperation();
      throw;
    }
    EndRowOperation();
    return completed;
  }
}

namespace {

// The operations' names as the read-only and privilege checks quote them: made once, not at
// every row a set-wide change writes, and held at namespace scope so that a row's checks reach
// them without a guard of first use (no static initializer writes rows).
const KString OperationNames[] = {u"INSERT", u"UPDATE", u"DELETE"};

const KString& OperationName(int32_t Privilege) {
  return OperationNames[Privilege - 1];
}

}  // namespace

void TKDBVirtualTableManager::CheckRowPrivilege(int32_t Privilege) {
  const auto granted = static_cast<uint8_t>(1u << Privilege);
  if ((FSetChangeGrants & granted) != 0) return;
  CheckPrivilege(Privilege, OperationName(Privilege));
  if (FSetChangeDepth > 0 && !HasTriggers()) FSetChangeGrants |= granted;
}

bool TKDBVirtualTableManager::KeepSetChangeLock() {
  if (FSetChangeLockKept) return true;
  if (FSetChangeDepth == 0 || HasTriggers() || !FVirtualTable->ReadLockState().Contains(lsTransactionLocked))
    return false;
  LockObject(ltTransaction);
  FSetChangeLockKept = true;
  return true;
}

bool TKDBVirtualTableManager::Insert(TKDBRowValues& NewRowValues, int32_t& NewRowNumber,
                                     int32_t& NewRowVersion, int32_t& NewRowUpdateCounter,
                                     bool KeepExistingValues) {
  CheckReadOnly(OperationName(1));
  CheckRowPrivilege(1);
  auto insert = [&] {
    return RunOperation(TriggerKindInsert, nullptr, &NewRowValues, [&] {
      InsertRow(NewRowValues, NewRowNumber, NewRowVersion, NewRowUpdateCounter, KeepExistingValues);
    });
  };
  if (!KeepSetChangeLock()) return insert();
  // The row's change runs under the kept count rather than taking and giving back its own.
  struct THold {
    bool& Held;
    const bool Outer;
    ~THold() { Held = Outer; }
  } hold{FChangeLockHeld, std::exchange(FChangeLockHeld, true)};
  // A set change's row with nothing else to run: no frame.
  if (InsertSetRow(NewRowValues, NewRowNumber, NewRowVersion, NewRowUpdateCounter, KeepExistingValues))
    return true;
  return insert();
}

namespace {

// The RowID of a row's values (column 0); 0 when it has none.
int32_t RowIDOf(TKDBRowValues& Values) {
  TKDBRowValue* value = Values.GetValue(0);
  // An INTEGER one, as every table's is, comes with its null mark from one call: the same
  // number as ReadAsInteger reads, which neither converts nor range-checks that type.
  if (value->ReadDataType() == DataTypeInteger) {
    int64_t id = 0;
    bool null = false;
    value->ReadIntegerOrNull(id, null);
    return null ? 0 : static_cast<int32_t>(id);
  }
  return value->ReadNull() ? 0 : value->ReadAsInteger();
}

}  // namespace

bool TKDBVirtualTableManager::Update(TKDBBaseObject* ExistingRowOwner, TKDBRowValues& ExistingRowValues,
                                     int32_t ExistingRowNumber, int32_t ExistingRowVersion,
                                     int32_t& ExistingRowUpdateCounter) {
  CheckReadOnly(OperationName(2));
  CheckRowPrivilege(2);
  if (!ExistingRowValues.ReadModified()) return false;
  int32_t rowID = RowIDOf(ExistingRowValues);
  auto update = [&] {
    return RunOperation(TriggerKindUpdate, FTriggerState ? FTriggerState->ReadOldRowValues() : nullptr,
                        &ExistingRowValues, [&] {
                          UpdateRow(ExistingRowValues, ExistingRowNumber, ExistingRowVersion,
                                    ExistingRowUpdateCounter);
                        });
  };
  if (ReadSessionServices().ReadRowLockProtocol() == rpOptimistic) {
    bool locked = LockAndRefresh(ExistingRowOwner, ExistingRowNumber, ExistingRowVersion, ExistingRowUpdateCounter,
                                 rowID, false, false, true);
    return RunLocked(locked, ExistingRowNumber, update);
  }
  // A set change's row, locked and looked at just before, with nothing else to run: no frame.
  if (FSetChangeDepth > 0 &&
      UpdateSetRow(ExistingRowValues, ExistingRowNumber, ExistingRowVersion, rowID, ExistingRowUpdateCounter))
    return true;
  if (HasTriggers()) {
    Refresh(ExistingRowNumber, ExistingRowVersion, ExistingRowUpdateCounter, rowID, false, false);
    return RunLocked(false, ExistingRowNumber, update);
  }
  // The row is this session's since its edit. The change takes the transaction lock anyway:
  // taken before the refresh, it covers the refresh's look too, which then needs no read lock
  // of its own (two OS calls fewer per update), and no other writer comes between the look and
  // the change. Triggers may lock other tables, so with them the order of locks stays as above.
  // The change counts this hold as its own (ReadChangeLockHeld): its write takes the write lock.
  // Inside a set change the count taken over the batch's hold is kept for the next rows.
  if (!FSetChangeLockKept) {
    const bool keep = FSetChangeDepth > 0 && FVirtualTable->ReadLockState().Contains(lsTransactionLocked);
    LockObject(ltTransaction);
    FSetChangeLockKept = keep;
  }
  const bool outerHold = std::exchange(FChangeLockHeld, true);
  bool result = false;
  try {
    Refresh(ExistingRowNumber, ExistingRowVersion, ExistingRowUpdateCounter, rowID, false, false);
    result = RunLocked(false, ExistingRowNumber, update);
  } catch (...) {
    FChangeLockHeld = outerHold;
    if (!FSetChangeLockKept) {
      try {
        UnlockObject(ltTransaction);
      } catch (...) {
        // The failure of the update is the one to report.
      }
    }
    throw;
  }
  FChangeLockHeld = outerHold;
  if (!FSetChangeLockKept) UnlockObject(ltTransaction);
  return result;
}

bool TKDBVirtualTableManager::Delete(TKDBBaseObject* ExistingRowOwner, TKDBRowValues& ExistingRowValues,
                                     int32_t ExistingRowNumber, int32_t ExistingRowVersion,
                                     int32_t& ExistingRowUpdateCounter) {
  CheckReadOnly(OperationName(3));
  CheckRowPrivilege(3);
  bool locked = false;
  {
    // The row's look is a delete's for its own length only: the outer flag back however it ends.
    struct TLookScope {
      bool& Flag;
      const bool Outer;
      ~TLookScope() { Flag = Outer; }
    } look{FLookForDelete, std::exchange(FLookForDelete, true)};
    locked = LockAndRefresh(ExistingRowOwner, ExistingRowNumber, ExistingRowVersion, ExistingRowUpdateCounter,
                            RowIDOf(ExistingRowValues), false, true, true);
  }
  return RunLocked(locked, ExistingRowNumber, [&] {
    return RunOperation(
        TriggerKindDelete, FTriggerState ? FTriggerState->ReadOldRowValues() : nullptr, nullptr, [&] {
          DeleteRow(ExistingRowValues, ExistingRowNumber, ExistingRowVersion, ExistingRowUpdateCounter);
        });
  });
}

bool TKDBVirtualTableManager::RunLocked(bool Locked, int32_t ExistingRowNumber,
                                        TKDBCallable<bool()> Work) {
  bool result = false;
  try {
    // Without triggers there is no old row to keep: the push would only ask again.
    bool pushed = HasTriggers();
    if (pushed) PushTriggerState(ExistingRowNumber);
    try {
      result = Work();
    } catch (...) {
      if (pushed) PopTriggerState();
      throw;
    }
    if (pushed) PopTriggerState();
  } catch (...) {
    // The operation's failure is the one to report; the row is released all the same.
    if (Locked) {
      try {
        Unlock(ExistingRowNumber);
      } catch (...) {
      }
    }
    throw;
  }
  if (Locked) Unlock(ExistingRowNumber);
  return result;
}

}  // namespace kdb
