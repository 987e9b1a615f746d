// The table manager's constraints and computed values: NOT NULL, primary keys, unique keys,
// foreign keys (both ways, this table or another), checks, and the identity, generated and
// default values a row change fills in. A violation raises before anything of the row is
// written, and carries the kind of constraint as its typed reason.
#include "engine/base/kdbtypefunc.h"
#include "engine/catalog/kdbconfig_constraint.h"
#include "engine/storage/kdbstorage_tablemgr.h"

namespace kdb {

namespace {

// The numbers are those of ReadConstraintType: 1, 2 and 3 have reasons of their own, and anything
// else, the check constraint's 4 included, is reported as a violated check.
TKDBErrorReason ReasonOf(int32_t ConstraintType) {
  switch (ConstraintType) {
    case 1:
      return erPrimaryKeyViolated;
    case 2:
      return erForeignKeyViolated;
    case 3:
      return erUniqueViolated;
    default:
      return erCheckViolated;
  }
}

// The reason is written on the error object before the throw, so a handler finds it there beside
// code and text. Being noreturn, it lets the error methods below end in a call to it.
[[noreturn]] void RaiseWithReason(int32_t Code, const KString& Msg, TKDBErrorReason Reason) {
  EKDBException error(Code, Msg);
  error.WriteReason(Reason);
  throw error;
}

}  // namespace

// ---- Errors -------------------------------------------------------------------------------------

[[noreturn]] void TKDBTableManager::RequiredColumnError(TKDBColumn& Column) {
  // A message set on the column replaces the built text and brings its own code. A code set
  // without a message has no effect, because 1004 is then raised. The reason is erRequiredColumn
  // either way.
  if (!Column.ReadErrorMessage().empty())
    RaiseWithReason(Column.ReadErrorCode(), Column.ReadErrorMessage(), erRequiredColumn);
  RaiseWithReason(
      1004,
      FormatText(u"The %s %s in the %s %s cannot be NULL",
                 {Column.ReadTypeName(), Column.ReadName(), FTable->ReadTypeName(), FTable->ReadName()}),
      erRequiredColumn);
}

// Raised when a check needs another table that is not open. No typed reason is written, since no
// rule about the row has been broken.
[[noreturn]] void TKDBTableManager::ConstraintTableClosedError(TKDBBaseTable& Table) {
  throw EKDBException(402, FormatText(u"The %s %s must be open in order to perform this operation (%s)",
                                      {Table.ReadTypeName(), Table.ReadName(), u"CHECK CONSTRAINT"}));
}

namespace {

KString ConstraintText(TKDBConstraint& Constraint, TKDBBaseTable& Table, const KString& Msg) {
  return FormatText(u"The %s %s for the %s %s has been violated (%s)",
                    {Constraint.ReadConstraintTypeName(), Constraint.ReadName(), Table.ReadTypeName(),
                     Table.ReadName(), Msg});
}

}  // namespace

// The reason is taken from the constraint's type before the message is chosen, so a constraint
// with its own code and text can still be told apart by kind. Msg is dropped when that text is
// used.
[[noreturn]] void TKDBTableManager::ConstraintViolatedError(TKDBConstraint& Constraint, const KString& Msg) {
  TKDBErrorReason reason = ReasonOf(Constraint.ReadConstraintType());
  if (!Constraint.ReadErrorMessage().empty())
    RaiseWithReason(Constraint.ReadErrorCode(), Constraint.ReadErrorMessage(), reason);
  RaiseWithReason(1004, ConstraintText(Constraint, *FTable, Msg), reason);
}

// A lock failure is no violation: it keeps code 1005 and the built text even when the constraint
// has an error message of its own, and its reason is erRowLocked.
[[noreturn]] void TKDBTableManager::ConstraintLockError(TKDBConstraint& Constraint, const KString& Msg) {
  RaiseWithReason(1005, ConstraintText(Constraint, *FTable, Msg), erRowLocked);
}

[[noreturn]] void TKDBTableManager::ConstraintUnlockError(TKDBConstraint& Constraint, const KString& Msg) {
  throw EKDBException(1006, ConstraintText(Constraint, *FTable, Msg));
}

// ---- Identity, generated and default values -----------------------------------------------------

namespace {

// A column's value is filled in by the table unless the table is a maintenance copy, except for
// a column new to a table rebuilt with new rows.
bool FilledByTable(TKDBBaseTable& Table, TKDBColumn& Column) {
  // In a maintenance copy being rebuilt, a column with old position 3 keeps the value brought
  // over, while one with old position -1 had none and is filled.
  if (!Table.ReadMaintenance()) return true;
  return Table.ReadAlterState().Contains(asRebuildRows) && Column.ReadOldPosition() < 0;
}

// Member Position (below the list's count) of a list a pass walks at every row written: read
// straight from the list, without the out-of-line lookup and its range check that each column of
// each row would pay. The count is read again at each step, as the lookup did.
template <typename T>
T* MemberAt(const TKDBConfigObjects& List, int32_t Position) {
  // The cast is unchecked, so List must really hold objects of type T.
  return static_cast<T*>(List.Items()[static_cast<size_t>(Position)]);
}

}  // namespace

// Rows being loaded into a cached table keep the identity values they carry, and a set change
// whose shape has no identity column skips the walk.
void TKDBTableManager::ApplyIdentityValues(TKDBRowValues& RowValues) {
  if ((FTable->ReadCached() && FTable->ReadLoadingCache()) || (FSetShape.Valid && !FSetShape.Identity)) return;
  TKDBColumns* columns = FTable->ReadColumns();
  for (int32_t position = 0; position < columns->ReadCount(); ++position) {
    TKDBColumn* column = MemberAt<TKDBColumn>(*columns, position);
    if (!column->ReadIdentity()) continue;
    TKDBRowValue* value = RowValues.GetValue(position);
    // A default identity gives way to a value already in the row. Any other identity column goes
    // on and has its value overwritten.
    if (column->ReadDefaultIdentity() && !value->ReadNull()) continue;
    if (!FilledByTable(*FTable, *column)) continue;
    // With a last value of 10 and an increment of 5 the row gets 15, and 15 is recorded in both
    // the rowset manager and the column. This happens before the constraints see the number, and
    // nothing here gives it back if the row is then refused.
    int32_t next = FRowsetManager->ReadLastValue(position);
    IncrementWithWrap(next, column->ReadIncrementValue());
    FRowsetManager->SetLastValue(position, next);
    column->WriteLastValue(next);
    value->WriteAsInteger(next);
  }
}

// Columns are worked out in position order, so an expression that reads a later generated column
// sees the value that column had before this pass.
void TKDBTableManager::ApplyGeneratedValues(TKDBRowValues& RowValues, bool All) {
  if (!FTable->ReadGeneratedEnabled() || (FSetShape.Valid && !FSetShape.Generated)) return;
  TKDBColumns* columns = FTable->ReadColumns();
  for (int32_t position = 0; position < columns->ReadCount(); ++position) {
    TKDBColumn* column = MemberAt<TKDBColumn>(*columns, position);
    if (!column->ReadGenerated() || !FilledByTable(*FTable, *column)) continue;
    TKDBRowValue* value = RowValues.GetValue(position);
    // Without All, a value is worked out again only if its expression references functions, whose
    // result may differ from one call to the next, or if it was marked modified before this call.
    // Otherwise the stored value stands.
    if (!All && !column->ReadReferencesFunctions() && !value->ReadModified()) continue;
    Services().EvaluateExpression(tekGenerated, *column->ReadGenerateExpr(), RowValues, *value);
  }
}

// Defaults go only into values that are still NULL, so whatever the row was given beforehand wins.
// A NULL given on purpose cannot be told from a missing value here.
void TKDBTableManager::ApplyDefaultValues(TKDBRowValues& RowValues) {
  if (FTable->ReadCached() || !FTable->ReadDefaultsEnabled() || (FSetShape.Valid && !FSetShape.Defaults)) return;
  TKDBColumns* columns = FTable->ReadColumns();
  // Every new row a cursor prepares passes here: a table without defaults answers from its
  // layout's selection instead of a look at each column.
  if (!columns->ReadHasDefaultColumns()) return;
  for (int32_t position = 0; position < columns->ReadCount(); ++position) {
    TKDBColumn* column = MemberAt<TKDBColumn>(*columns, position);
    if (column->ReadDefaultExpr() == nullptr || !FilledByTable(*FTable, *column)) continue;
    TKDBRowValue* value = RowValues.GetValue(position);
    if (!value->ReadNull()) continue;
    Services().EvaluateExpression(tekDefault, *column->ReadDefaultExpr(), RowValues, *value);
  }
}

// Gathers once what the passes over each row of a set change would otherwise look up again. Valid
// is cleared first and set last, so an early return leaves the other members unusable and sends
// every reader of the shape down its slower general path.
void TKDBTableManager::TakeSetChangeShape() {
  FSetShape.Valid = false;
  if (FIndexManager == nullptr || FIndexListView != nullptr) return;
  SyncIndexAccess();
  // Still stale after the sync means the index numbers cannot be relied on, and both the key
  // columns and the enforcing indexes below depend on them.
  if (FIndexAccessStale) return;
  TKDBColumns* columns = FTable->ReadColumns();
  const int32_t columnCount = columns->ReadCount();
  std::vector<bool> keys(static_cast<size_t>(columnCount), false);
  // False for a column that is no column of this table: the shape is then not taken.
  auto mark = [&](TKDBColumn* Column) {
    if (Column == nullptr || Column->ReadPosition() < 0 || Column->ReadPosition() >= columnCount) return false;
    keys[static_cast<size_t>(Column->ReadPosition())] = true;
    return true;
  };
  TKDBIndexes* indexes = FTable->ReadIndexes();
  for (int32_t number = 0; number < indexes->ReadCount(); ++number) {
    TKDBIndex* index = indexes->GetIndex(number);
    TKDBIndexColumns* indexColumns = index->ReadIndexColumns();
    for (int32_t position = 0; position < indexColumns->ReadCount(); ++position)
      if (!mark(indexColumns->GetIndexColumn(position)->ReadSourceColumn())) return;
    // The filter type column is not among the index columns, yet it counts as a key column, so
    // that KeysMayChange also answers true when only this column was modified.
    if (TKDBColumn* filter = index->ReadTextFilterTypeColumn(); filter != nullptr && !mark(filter)) return;
  }
  TKDBCatalogObjects* constraints = FTable->ReadConstraintList();
  std::vector<int32_t> checks;
  bool foreignKeys = false;
  for (int32_t number = 0; number < constraints->ReadCount(); ++number) {
    auto* constraint = MemberAt<TKDBConstraint>(*constraints, number);
    const int32_t type = constraint->ReadConstraintType();
    // Primary, foreign and unique keys are checked through their enforcing index, so one without
    // an index number here rules the shape out. Hidden constraints are exempt because
    // CheckConstraint passes over them.
    if ((type == 1 || type == 2 || type == 3) && !constraint->ReadHidden() &&
        IndexNumberOf(constraint->ReadEnforcingIndex()) < 0)
      return;
    // Checks are kept as numbers in the constraint list, not as pointers. CheckConstraintList
    // therefore compares the list's count with ConstraintCount before it uses them.
    if (type == 4) checks.push_back(number);
    foreignKeys = foreignKeys || type == 2;
  }
  bool generated = false, identity = false, defaults = false;
  std::vector<int32_t> required;
  for (int32_t position = 0; position < columnCount; ++position) {
    TKDBColumn* column = MemberAt<TKDBColumn>(*columns, position);
    generated = generated || column->ReadGenerated();
    identity = identity || column->ReadIdentity();
    defaults = defaults || column->ReadDefaultExpr() != nullptr;
    if (column->ReadRequired()) required.push_back(position);
  }
  // No return lies beyond this point, so the shape is filled as a whole from the values gathered
  // above.
  FSetShape.ColumnCount = columnCount;
  FSetShape.KeyColumns.clear();
  // Each column is listed once, in position order: an index on column 2 and another on columns 0
  // and 2 give KeyColumns 0, 2.
  for (int32_t position = 0; position < columnCount; ++position)
    if (keys[static_cast<size_t>(position)]) FSetShape.KeyColumns.push_back(position);
  FSetShape.Generated = generated;
  FSetShape.Identity = identity;
  FSetShape.Defaults = defaults;
  FSetShape.Required = std::move(required);
  FSetShape.ConstraintCount = constraints->ReadCount();
  FSetShape.Checks = std::move(checks);
  FSetShape.ForeignKeys = foreignKeys;
  // Primary and unique keys do not keep a change from being plain, and neither do identity or
  // default columns. Generated columns, required columns, checks and foreign keys do.
  FSetShape.Plain = !generated && FSetShape.Required.empty() && FSetShape.Checks.empty() && !foreignKeys;
  FSetShape.Blobs = HasBlobColumns();
  // The RowID read straight from a row's bytes is the value that column 0 decodes to.
  auto* rowID = columnCount > 0 ? MemberAt<TKDBColumn>(*columns, 0) : nullptr;
  FSetShape.PlainRowID = rowID != nullptr && rowID->ReadDataType() == DataTypeInteger &&
                         rowID->ReadRowOffset() == RowHeaderSize && !rowID->ReadComputed();
  FSetShape.Valid = true;
}

// True is the careful answer, given whenever the shape cannot be used for this row. The modified
// marks decide, not a comparison of values, so true does not prove that a key differs. With
// KeyColumns 0, 2 and only column 5 modified the answer is false.
bool TKDBTableManager::KeysMayChange(TKDBRowValues& RowValues) const {
  if (!FSetShape.Valid || !FSetChange || FIndexAccessStale || !FDeferredIndexes.empty() ||
      RowValues.ReadCount() != FSetShape.ColumnCount)
    return true;
  // Asked for every row written: only the key columns are looked at.
  for (int32_t position : FSetShape.KeyColumns)
    if (RowValues.GetValue(position)->ReadModified()) return true;
  return false;
}

// The count is compared again because a constraint added since the shape was taken would make
// Plain out of date.
bool TKDBTableManager::PlainSetChange() const {
  return FSetShape.Valid && FSetShape.Plain &&
         FTable->ReadConstraintList()->ReadCount() == FSetShape.ConstraintCount;
}

// A table without constraints also answers true. One foreign key or check is enough for false.
bool TKDBTableManager::OnlyKeyConstraints() const {
  TKDBCatalogObjects* constraints = FTable->ReadConstraintList();
  for (int32_t number = 0; number < constraints->ReadCount(); ++number) {
    const int32_t type = MemberAt<TKDBConstraint>(*constraints, number)->ReadConstraintType();
    if (type != ConstraintTypePrimaryKey && type != ConstraintTypeUnique) return false;
  }
  return true;
}

// True only when a row needs no work of its own beyond its keys: no published table, no triggers,
// no blobs, no foreign keys or checks, and no column whose value the table works out or fills in.
bool TKDBTableManager::TakesStoredRowCopies() const {
  if (IsPublished() || HasTriggers() || FTable->ReadColumns()->ReadHasBlobColumns() || !OnlyKeyConstraints())
    return false;
  TKDBColumns* columns = FTable->ReadColumns();
  for (int32_t position = 0; position < columns->ReadCount(); ++position) {
    TKDBColumn* column = columns->GetColumn(position);
    if (column->ReadIdentity() || column->ReadGenerated() || column->ReadComputed() ||
        column->ReadDefaultExpr() != nullptr)
      return false;
  }
  return true;
}

// ---- Constraint checks --------------------------------------------------------------------------

void TKDBTableManager::CheckConstraints(TKDBRowValues& RowValues, int32_t RowNumber, int32_t Operation,
                                        bool Deferred) {
  // The full check, with primary, unique and foreign keys included. CheckConstraintList called
  // with KeyConstraints false leaves those three out.
  CheckConstraintList(RowValues, RowNumber, Operation, Deferred, true);
}

// Required columns come first, whatever Operation and Deferred say, and then the constraints in
// list order. The first failure raises, so a row that breaks several rules reports only the
// earliest.
void TKDBTableManager::CheckConstraintList(TKDBRowValues& RowValues, int32_t RowNumber, int32_t Operation,
                                           bool Deferred, bool KeyConstraints) {
  try {
    TKDBColumns* columns = FTable->ReadColumns();
    if (FSetShape.Valid) {
      // A set change knows its required columns: the others are not looked at for each row.
      for (int32_t position : FSetShape.Required)
        if (RowValues.GetValue(position)->ReadNull())
          RequiredColumnError(*MemberAt<TKDBColumn>(*columns, position));
    } else {
      for (int32_t position = 0; position < columns->ReadCount(); ++position) {
        TKDBColumn* column = MemberAt<TKDBColumn>(*columns, position);
        if (column->ReadRequired() && RowValues.GetValue(position)->ReadNull()) RequiredColumnError(*column);
      }
    }
    TKDBCatalogObjects* constraints = FTable->ReadConstraintList();
    // The numbers in Checks fit the list only while its count is the one the shape was taken with.
    // Otherwise the whole list is walked below and filtered by type.
    if (FSetShape.Valid && !KeyConstraints && constraints->ReadCount() == FSetShape.ConstraintCount) {
      // Only the check constraints are asked: a set change knows them.
      for (int32_t number : FSetShape.Checks)
        CheckConstraint(*MemberAt<TKDBConstraint>(*constraints, number), RowValues, RowNumber, Operation,
                        Deferred);
      return;
    }
    for (int32_t number = 0; number < constraints->ReadCount(); ++number) {
      auto* constraint = MemberAt<TKDBConstraint>(*constraints, number);
      if (!KeyConstraints && constraint->ReadConstraintType() != 4) continue;
      CheckConstraint(*constraint, RowValues, RowNumber, Operation, Deferred);
    }
  } catch (...) {
    // A foreign key that passed earlier in the list may have left a row locked in its target
    // table, and that lock must go when a later check fails. The unlock can itself raise, hence
    // Quietly: the error to report is the one already caught.
    Quietly([&] { UnlockReferencedRows(&RowValues); });
    throw;
  }
}

namespace {

// The values of Key as "v1,v2" (a NULL as an empty text).
KString KeyText(TKDBValues& Key) {
  // The values 5, NULL and 7 give "5,,7". The text serves messages only, where a NULL and an empty
  // string look alike.
  KString text;
  for (int32_t position = 0; position < Key.ReadCount(); ++position) {
    if (position > 0) text += u",";
    TKDBValue* value = Key.ReadItems(position);
    if (!value->ReadNull()) text += value->ReadAsString();
  }
  return text;
}

}  // namespace

// The own table needs neither lookup nor lock. Another table must be open already, as nothing here
// opens it, and its changes are taken in before its index is searched.
TKDBTableManager* TKDBTableManager::OpenTargetManager(TKDBBaseTable* Table) {
  if (Table == FTable) return this;
  TKDBTableManager* manager = FindTableManager(Table);
  if (manager == nullptr || !manager->ReadOpened()) ConstraintTableClosedError(*Table);
  // The read lock covers only CheckForChanges and is released before the manager is returned, so
  // callers must not count on holding it. It is released only if LockObject reported it taken.
  bool locked = manager->LockObject(ltRead);
  try {
    manager->CheckForChanges();
  } catch (...) {
    if (locked) manager->UnlockObject(ltRead);
    throw;
  }
  if (locked) manager->UnlockObject(ltRead);
  return manager;
}

// Deferred splits the work in two: a deferred call skips primary keys, unique keys and checks and
// leaves only foreign keys to run, while with coVerify foreign keys run only when deferred.
void TKDBTableManager::CheckConstraint(TKDBConstraint& Constraint, TKDBRowValues& RowValues,
                                       int32_t ExcludeRowNumber, int32_t Operation, bool Deferred) {
  if (Constraint.ReadHidden()) return;
  int32_t type = Constraint.ReadConstraintType();
  if (type == 1 || type == 3) {
    if (Deferred) return;
    int32_t indexNumber = IndexNumberOf(Constraint.ReadEnforcingIndex());
    // KeyChanged is asked only for an update. An update that leaves the key alone needs neither
    // the search for duplicates nor the look at referring tables.
    bool keyChanged = Operation == coUpdate && KeyChanged(RowValues, indexNumber);
    if (Operation == coInsert || Operation == coVerify || keyChanged) {
      // An insert looks where its key goes: the descent that finds a duplicate is the one the
      // key's insert follows afterwards (the key is built as the insert builds it).
      const bool insert = Operation == coInsert;
      BuildKeyValues(RowValues, indexNumber, insert);
      TKDBIndexKeyValues& key = GetKeyValues(indexNumber);
      if (type == 1 && AnyKeyValueNull(indexNumber))
        ConstraintViolatedError(Constraint, u"NULL values are not allowed in a primary key");
      // A unique key made up wholly of NULLs may repeat, but a partly NULL one such as (1, NULL)
      // is still looked up. KeyExists is told to leave out the row's own number, so a verified or
      // updated row is not its own duplicate.
      if ((type == 1 || !AllKeyValuesNull(indexNumber)) &&
          (insert ? Navigator(indexNumber).ProbeInsert(key) : KeyExists(key, indexNumber, ExcludeRowNumber)))
        ConstraintViolatedError(Constraint, FormatText(u"Duplicate key %s found", {KeyText(key)}));
    }
    if (Operation == coDelete || keyChanged)
      CheckReferringKeys(Constraint, RowValues, indexNumber, Operation);
    return;
  }
  if (type == 2) {
    CheckForeignKey(Constraint, RowValues, Operation, Deferred);
    return;
  }
  if (type == 4 && !Deferred && Operation != coDelete) {
    TKDBContainedIndexKeyValue result(SessionCharacterSet());
    result.WriteDataType(DataTypeBoolean);
    Services().EvaluateExpression(tekCheck, *Constraint.ReadCheckExpr(), RowValues, result);
    // Only a definite False is a violation. A check that comes out NULL, as a comparison with a
    // NULL column does in SQL, lets the row pass.
    if (!result.ReadNull() && !result.ReadAsBoolean())
      ConstraintViolatedError(Constraint, u"Check expression evaluated to False");
  }
}

// A key given up by a delete or an update: no foreign key may still refer to it.
void TKDBTableManager::CheckReferringKeys(TKDBConstraint& Constraint, TKDBRowValues& RowValues,
                                          int32_t IndexNumber, int32_t Operation) {
  TKDBSourceConstraints* sources = Constraint.ReadSourceConstraints();
  // Without a referring foreign key no key has to be built or copied, and the row can give up its
  // key freely.
  if (sources == nullptr || sources->ReadCount() == 0) return;
  // The stored key, copied: the key buffers are rebuilt for each referring table below.
  TKDBContainedIndexKeyValues oldKey(SessionCharacterSet(), IndexAt(IndexNumber));
  // The key being given up comes from the stored row, because in an update RowValues already holds
  // the new one.
  BuildKeyValues(StoredRow(), IndexNumber, false);
  oldKey.Assign(GetKeyValues(IndexNumber));
  KString keyText = KeyText(oldKey);
  for (int32_t number = 0; number < sources->ReadCount(); ++number) {
    auto* source = static_cast<TKDBSourceConstraint*>(sources->GetObject(number));
    TKDBConstraint* foreignKey = source->ReadSourceTableConstraint();
    auto* referringTable = static_cast<TKDBBaseTable*>(source->ReadSourceTable());
    if (foreignKey == nullptr || referringTable == nullptr) continue;
    KString message =
        FormatText(u"Foreign keys exist which refer to the primary or unique key %s in the %s %s",
                   {keyText, FTable->ReadTypeName(), FTable->ReadName()});
    TKDBTableManager* referring = OpenTargetManager(referringTable);
    int32_t foreignIndex = referring->IndexNumberOf(foreignKey->ReadEnforcingIndex());
    TKDBIndexKeyValues& search = referring->GetKeyValues(foreignIndex);
    search.DeleteAll();
    // Values are carried over by position, so the foreign key's columns must stand in the same
    // order as those of the key they refer to.
    for (int32_t position = 0; position < oldKey.ReadCount(); ++position)
      search.Add(oldKey.ReadItems(position));
    search.WriteRowID(0);
    if (referring == this) {
      // The row itself may refer to the key it gives up: with its new values it still does.
      BuildKeyValues(RowValues, foreignIndex, false);
      // Say a row has key 1 and refers to 1. Changing only its key to 2 leaves it referring to the
      // lost key 1, which is a violation. Changing the reference to 2 as well makes this false. A
      // delete never sets it, since the reference goes with the row.
      bool stillSelf = Operation == coUpdate && !AnyKeyValueNull(foreignIndex) &&
                       GetKeyValues(foreignIndex).Compare(oldKey, 0, false) == 0;
      // With the referring table being this one, search is the very buffer BuildKeyValues has just
      // filled with the row's new foreign key, so the old key has to be put back before the
      // search.
      search.DeleteAll();
      for (int32_t position = 0; position < oldKey.ReadCount(); ++position)
        search.Add(oldKey.ReadItems(position));
      // The row's own number is left out because its index entry still shows the old reference.
      // stillSelf has already judged the row by its new values.
      if (stillSelf || KeyExists(search, foreignIndex, FRowsetNavigator->ReadRowNumber()))
        ConstraintViolatedError(*foreignKey, message);
    } else if (referring->KeyExists(search, foreignIndex, 0)) {
      // Raised through the referring manager, so that the message names the table that owns the
      // foreign key.
      referring->ConstraintViolatedError(*foreignKey, message);
    }
  }
}

// Makes sure the key the row refers to exists and then locks the row that holds it. A delete, or
// an update that keeps the foreign key, has nothing to look up.
void TKDBTableManager::CheckForeignKey(TKDBConstraint& Constraint, TKDBRowValues& RowValues,
                                       int32_t Operation, bool Deferred) {
  int32_t indexNumber = IndexNumberOf(Constraint.ReadEnforcingIndex());
  if (Operation == coDelete) return;
  if (Operation == coUpdate && !KeyChanged(RowValues, indexNumber)) return;
  if (Operation == coVerify && !Deferred) return;
  auto* targetTable = static_cast<TKDBBaseTable*>(Constraint.ReadTargetTable());
  // A target under maintenance may not hold its rows yet, so the table is marked as owing the
  // check. A deferred call goes past this point and does the lookup.
  if (targetTable->ReadMaintenance() && !Deferred) {
    FTable->WriteDelayedConstraintCheck(true);
    return;
  }
  BuildKeyValues(RowValues, indexNumber, false);
  // One NULL is enough to exempt the foreign key: (5, NULL) is not looked up, and no row is locked
  // for it.
  if (AnyKeyValueNull(indexNumber)) return;
  TKDBIndexKeyValues& foreignKey = GetKeyValues(indexNumber);
  TKDBConstraint* targetConstraint = Constraint.ReadTargetTableConstraint();
  TKDBTableManager* target = OpenTargetManager(targetTable);
  int32_t targetIndex = target->IndexNumberOf(targetConstraint->ReadEnforcingIndex());
  KString keyText = KeyText(foreignKey);
  // A new row with key 7 that refers to 7 is valid although its key is not in the index yet, so
  // the row's own new key is compared before the index is searched. Such a reference needs no lock
  // on another row.
  if (target == this) {
    TKDBContainedIndexKeyValues own(SessionCharacterSet(), IndexAt(targetIndex));
    BuildKeyValues(RowValues, targetIndex, false);
    own.Assign(GetKeyValues(targetIndex));
    BuildKeyValues(RowValues, indexNumber, false);
    if (GetKeyValues(indexNumber).Compare(own, 0, false) == 0) return;  // refers to itself
  }
  TKDBIndexKeyValues& search = target->GetKeyValues(targetIndex);
  search.DeleteAll();
  for (int32_t position = 0; position < foreignKey.ReadCount(); ++position)
    search.Add(foreignKey.ReadItems(position));
  search.WriteRowID(0);
  if (!target->KeyExists(search, targetIndex, 0))
    ConstraintViolatedError(
        Constraint,
        FormatText(u"The foreign key %s does not match any existing primary or unique key in the %s %s",
                   {keyText, targetTable->ReadTypeName(), targetTable->ReadName()}));
  // Must follow KeyExists directly: LockConstraintRow takes the row number from where that search
  // left the target's navigator. The lock keeps the matched key in place until
  // UnlockReferencedRows lets it go.
  if (!target->LockConstraintRow(targetIndex))
    ConstraintLockError(Constraint,
                        FormatText(u"Cannot lock the matching primary or unique key %s in the %s %s",
                                   {keyText, targetTable->ReadTypeName(), targetTable->ReadName()}));
}

bool TKDBTableManager::LockConstraintRow(int32_t IndexNumber) {
  // An exclusive or transaction lock on the whole table already covers the row, so no row lock is
  // taken or recorded.
  TKDBLockState locks = FTable->ReadLockState();
  if (locks.Contains(lsExclusiveLocked) || locks.Contains(lsTransactionLocked)) return true;
  int32_t rowNumber = Navigator(IndexNumber).ReadRowNumber();
  // A row this manager already holds for another purpose counts as locked but is not added to
  // FConstraintRowLocks. If it were, UnlockConstraintRows would release a lock that is still
  // needed elsewhere.
  if (FRowLocks.Find(rowNumber) || FTransactionRowLocks.Find(rowNumber) ||
      FEscalatedParked.Contains(rowNumber))
    return true;
  if (!LockRow(this, rowNumber, true)) return false;
  FConstraintRowLocks.Add(this, rowNumber, true);
  return true;
}

// Releases just the locks LockConstraintRow recorded. Under an exclusive hold the records are
// dropped without any row being unlocked.
bool TKDBTableManager::UnlockConstraintRows() {
  if (ExclusivelyHeld()) {
    FConstraintRowLocks.RemoveAll();
    return true;
  }
  bool result = true;
  int32_t rowNumber = 0;
  // A failed unlock does not stop the loop: the remaining rows are still tried, and the failure
  // shows in the result. The list is emptied in either case.
  while (FConstraintRowLocks.FindNext(rowNumber))
    if (!UnlockRow(rowNumber)) result = false;
  FConstraintRowLocks.RemoveAll();
  return result;
}

// Counterpart of the locks taken in CheckForeignKey, to be called once the row is done with or
// refused. RowValues serves only to name the key in an error and may be null, in which case the
// key text stays empty.
void TKDBTableManager::UnlockReferencedRows(TKDBRowValues* RowValues) {
  TKDBCatalogObjects* constraints = FTable->ReadConstraintList();
  // Without a foreign key no check locked a row elsewhere; a set change knows it per statement.
  if (FSetShape.Valid && !FSetShape.ForeignKeys && constraints->ReadCount() == FSetShape.ConstraintCount)
    return;
  for (int32_t number = 0; number < constraints->ReadCount(); ++number) {
    auto* constraint = MemberAt<TKDBConstraint>(*constraints, number);
    if (constraint->ReadConstraintType() != 2) continue;
    auto* targetTable = static_cast<TKDBBaseTable*>(constraint->ReadTargetTable());
    TKDBTableManager* target = targetTable == FTable ? this : FindTableManager(targetTable);
    // A target that is closed is passed over here, where OpenTargetManager would raise.
    if (target == nullptr || !target->ReadOpened()) continue;
    // The call releases every constraint lock of the target, so a second foreign key to the same
    // table finds nothing left to unlock.
    if (target->UnlockConstraintRows()) continue;
    // The key named is the foreign key's value in the row being written.
    KString keyText;
    if (RowValues != nullptr) {
      int32_t index = IndexNumberOf(constraint->ReadEnforcingIndex());
      BuildKeyValues(*RowValues, index, false);
      keyText = KeyText(GetKeyValues(index));
    }
    ConstraintUnlockError(*constraint,
                          FormatText(u"Cannot unlock a primary or unique key %s in the %s %s",
                                     {keyText, targetTable->ReadTypeName(), targetTable->ReadName()}));
  }
}

// Passes Deferred as true, so for each row only the required columns and the foreign keys are
// checked, not primary keys, unique keys or check expressions.
bool TKDBTableManager::CheckAllRows(int32_t Operation, const KString& ProgressText,
                                    const KString& ErrorTemplate) {
  if (Operation != coDelete) Services().AlterStatusMessage(0, *FTable, ProgressText);
  StartProgress(KString());
  bool result = true;
  try {
    LockObject(ltRead);
    CheckForChanges();
    result = ScanRows([&](int32_t RowNumber, TKDBRowsetRowValues& Values) {
      try {
        CheckConstraints(Values, RowNumber, Operation, true);
        // Released after each row, so the locks on referenced rows do not pile up over the whole
        // scan.
        UnlockReferencedRows(&Values);
      } catch (const Exception& error) {
        KString keyText;
        TKDBIndexes* indexes = FTable->ReadIndexes();
        // The log names the failing row by its primary key. In a table without one the key text
        // stays empty.
        for (int32_t index = 0; index < indexes->ReadCount(); ++index)
          if (indexes->GetIndex(index)->ReadIndexType() == IndexTypePrimaryKey) {
            BuildKeyValues(Values, index, true);
            keyText = KeyText(GetKeyValues(index));
          }
        LogMessage(FormatText(ErrorTemplate, {keyText, error.Message()}));
        // Passing the error on ends the scan at the first bad row, so no later row is checked or
        // logged.
        throw;
      }
    });
  } catch (...) {
    EndProgress();
    throw;
  }
  EndProgress();
  return result;
}

}  // namespace kdb
