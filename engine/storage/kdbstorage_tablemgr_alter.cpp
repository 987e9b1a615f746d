// The table manager's steps of ALTER TABLE: the full rebuild of the rows into a working copy's
// files, the rewrite of the rows under their own numbers, the new index file (the old one copied
// with only the changed indexes made again, or every index built from the rows; added key
// constraints checked and given their enforcing index), the check of changed constraints against
// the rows, identity restarts and the copy of the published-updates log. The caller holds the
// table exclusively and decides, from each step's answer, which new files replace the old ones.
#include <algorithm>
#include <cmath>
#include <vector>

#include "engine/base/kdbstring.h"
#include "engine/base/kdbstring_literal.h"
#include "engine/catalog/kdbconfig_column.h"
#include "engine/catalog/kdbconfig_constraint.h"
#include "engine/catalog/kdbconfig_index.h"
#include "engine/storage/kdbstorage_tablemgr.h"

namespace kdb {

namespace {

// The two places are filled in order with the row's key text and the message of the error. Both
// parts can be short of detail: RowKeyText gives an empty string for a table without a primary
// key.
constexpr KStringView AlterationFailed =
    u"The alteration could not complete due to an error with the row %s (%s)";

// The order of the casts decides which text is used: the message of an EKDBException comes first,
// then that of an Exception, and an error of neither type falls back to what(), read as UTF-8.
KString FailureMessage(const std::exception& Error) {
  if (auto* engine = dynamic_cast<const EKDBException*>(&Error)) return engine->ErrorMsg();
  if (auto* own = dynamic_cast<const Exception*>(&Error)) return own->Message();
  return FromUtf8(Error.what());
}

// The general constraint state and one of the two check states must both be set. With
// asCheckConstraintAdded alone the answer is false, and CheckCheckConstraints then evaluates
// nothing.
bool HasCheckChange(const TKDBAlterStates& State) {
  return State.Contains(asConstraintsAltered) &&
         (State.Contains(asCheckConstraintAdded) || State.Contains(asCheckConstraintAltered));
}

// Points NewTableManager's index entries into Source's row file while it lives.
class TRowsSourceScope {
 public:
  // FSlot is a reference to the manager's own field, so the manager must outlive the scope. The
  // destructor writes null instead of the earlier value, so two scopes over the same slot must not
  // be nested. A null Source is a normal argument, passed when the rows were rewritten into the
  // new table's own file.
  TRowsSourceScope(TKDBTableManager*& Slot, TKDBTableManager* Source) : FSlot(Slot) { FSlot = Source; }
  ~TRowsSourceScope() { FSlot = nullptr; }
  TRowsSourceScope(const TRowsSourceScope&) = delete;
  TRowsSourceScope& operator=(const TRowsSourceScope&) = delete;

 private:
  TKDBTableManager*& FSlot;
};

bool IsKeyConstraint(const TKDBConstraint& Constraint) {
  int32_t type = Constraint.ReadConstraintType();
  return type == ConstraintTypePrimaryKey || type == ConstraintTypeForeignKey || type == ConstraintTypeUnique;
}

// A key constraint of NewTable whose enforcing index must be filled with a check of every row:
// one the old table lacked, or one whose columns or target changed.
bool KeyNeedsCheck(TKDBConstraint& Constraint, TKDBBaseTable& OldTable) {
  // A hidden key constraint is left out here, so AlterConstraints passes it over. If its index has
  // to be filled, AlterIndexes does so through BuildIndexFromRows, which adds the keys without
  // calling CheckConstraint.
  if (!IsKeyConstraint(Constraint) || Constraint.ReadHidden()) return false;
  return Constraint.ReadAltered() ||
         OldTable.ReadConstraints()->FindByID(Constraint.ReadID(), false) == nullptr;
}

// The key constraint whose enforcing index Index is, or null.
TKDBConstraint* EnforcedConstraint(TKDBBaseTable& Table, TKDBIndex& Index) {
  // An owner id of 0 marks an index that no constraint owns. The lookup that follows may find
  // nothing, and an owner that is not a key constraint also gives null, so callers need to test
  // for null only.
  if (Index.ReadOwnerConstraintID() == 0) return nullptr;
  auto* constraint =
      static_cast<TKDBConstraint*>(Table.ReadConstraints()->FindByID(Index.ReadOwnerConstraintID(), false));
  return constraint != nullptr && IsKeyConstraint(*constraint) ? constraint : nullptr;
}

// Whether the entries New's pages hold are still those of Old: the same kind of key over the
// same columns, each of the same type and collation and keeping its values (a column whose
// values are made anew, such as a generated one with a new expression, has no old position).
bool SameEntries(TKDBIndex& Old, TKDBIndex& New, TKDBBaseTable& OldTable, TKDBBaseTable& NewTable) {
  // A false answer costs only a rebuild of the index, while a wrong true would leave keys in the
  // copied file that no longer match the rows. Any new property that affects the stored keys or
  // their order therefore has to be compared here too.
  if (New.ReadAltered() || Old.ReadIndexType() != New.ReadIndexType() ||
      Old.ReadKeySize() != New.ReadKeySize() || Old.ReadUniqueKeys() != New.ReadUniqueKeys())
    return false;
  TKDBIndexColumns* oldKeys = Old.ReadIndexColumns();
  TKDBIndexColumns* newKeys = New.ReadIndexColumns();
  if (oldKeys->ReadCount() != newKeys->ReadCount()) return false;
  // Key columns are compared position by position, because their order is part of the key: an
  // index over (A, B) that becomes one over (B, A) already differs at position 0, though it names
  // the same columns.
  for (int32_t position = 0; position < newKeys->ReadCount(); ++position) {
    TKDBIndexColumn* oldKey = oldKeys->GetIndexColumn(position);
    TKDBIndexColumn* newKey = newKeys->GetIndexColumn(position);
    if (oldKey->ReadSourceColumnID() != newKey->ReadSourceColumnID() ||
        oldKey->ReadCollation() != newKey->ReadCollation() ||
        oldKey->ReadDescending() != newKey->ReadDescending())
      return false;
    auto* oldColumn =
        static_cast<TKDBColumn*>(OldTable.ReadColumns()->FindByID(oldKey->ReadSourceColumnID(), false));
    auto* newColumn =
        static_cast<TKDBColumn*>(NewTable.ReadColumns()->FindByID(newKey->ReadSourceColumnID(), false));
    if (oldColumn == nullptr || newColumn == nullptr || newColumn->ReadOldPosition() < 0 ||
        oldColumn->ReadDataType() != newColumn->ReadDataType() ||
        oldColumn->ReadLength() != newColumn->ReadLength() ||
        oldColumn->ReadSize() != newColumn->ReadSize() ||
        oldColumn->ReadCollation() != newColumn->ReadCollation() ||
        oldColumn->ReadComputed() != newColumn->ReadComputed())
      return false;
    // A computed column's values are its expression's.
    TKDBComputedColumnExpr* oldCompute = oldColumn->ReadComputeExpr();
    TKDBComputedColumnExpr* newCompute = newColumn->ReadComputeExpr();
    // The two columns were found alike in ReadComputed above, so asking the new one is enough. A
    // computed column that lacks its expression on either side counts as changed, which leads to a
    // rebuild.
    if (newColumn->ReadComputed() &&
        (oldCompute == nullptr || newCompute == nullptr || !newCompute->Compare(*oldCompute)))
      return false;
  }
  return true;
}

}  // namespace

// BuildKeyValues leaves the key where GetKeyValues picks it up, under the same index number, so
// the two calls belong together. The primary key is that of this manager's own table, and
// RowValues must therefore be laid out in that table's column order. Without a primary key the
// text is empty.
KString TKDBTableManager::RowKeyText(TKDBRowValues& RowValues) {
  int32_t primaryKey = FTable->ReadIndexes()->GetIndexNumberForType(IndexTypePrimaryKey);
  if (primaryKey < 0) return KString();
  BuildKeyValues(RowValues, primaryKey, true);
  return KeyValuesToText(GetKeyValues(primaryKey));
}

// Values are matched to columns by position alone, so RowValues has to follow the column order of
// Table. The loop ends at the shorter of the two lists, and columns beyond the last value are not
// tested.
void TKDBTableManager::CheckRequiredColumns(TKDBBaseTable& Table, TKDBRowValues& RowValues) {
  TKDBColumns* columns = Table.ReadColumns();
  for (int32_t position = 0; position < columns->ReadCount() && position < RowValues.ReadCount();
       ++position) {
    TKDBColumn* column = columns->GetColumn(position);
    if (column->ReadRequired() && RowValues.GetValue(position)->ReadNull()) RequiredColumnError(*column);
  }
}

void TKDBTableManager::CheckCheckConstraints(TKDBBaseTable& Table, TKDBRowValues& RowValues) {
  // When no check constraint was added or altered, the rows are taken to satisfy the constraints
  // as before, and the cost of evaluating every expression for each row is saved.
  if (!HasCheckChange(Table.ReadAlterState())) return;
  TKDBCatalogObjects* constraints = Table.ReadConstraintList();
  for (int32_t number = 0; number < constraints->ReadCount(); ++number) {
    auto* constraint = static_cast<TKDBConstraint*>(constraints->GetObject(number));
    if (constraint->ReadHidden() || constraint->ReadConstraintType() != ConstraintTypeCheck) continue;
    TKDBContainedIndexKeyValue result(SessionCharacterSet());
    result.WriteDataType(DataTypeBoolean);
    Services().EvaluateExpression(tekCheck, *constraint->ReadCheckExpr(), RowValues, result);
    // Only a definite False is a violation. A null result passes, as is usual for SQL check
    // constraints, which is why ReadNull has to be asked before ReadAsBoolean.
    if (!result.ReadNull() && !result.ReadAsBoolean())
      ConstraintViolatedError(*constraint, u"Check expression evaluated to False");
  }
}

// Tests this table's stored rows against the columns and constraints of NewTable without changing
// a row. The values are handed over in this table's order, so the step fits only an alteration
// that leaves the column positions alone. It returns true or throws; there is no false answer for
// a stop by the user.
bool TKDBTableManager::AlterCheckConstraints(TKDBBaseTable& NewTable) {
  Services().AlterStatusMessage(0, *FTable, u"Altering check constraints");
  std::unique_ptr<TKDBRowsetRow> row;
  std::unique_ptr<TKDBRowsetRowValues> values = CreateRowValues(row);
  const int32_t last = FRowsetManager->ReadLastNumber();
  // Every row is checked to the end: this step cannot be stopped half-way.
  for (int32_t number = 1; number <= last; ++number) {
    TKDBRowsetRow* stored =
        FRowsetManager->GetRow(number, true, 1, FRowsetManager->ReadMaxReadAheadBufferCount());
    bool live = stored->ReadStatus() != rsDeleted;
    // The row is copied before PutRow gives the buffered one back, and everything after works on
    // the copy. The status is read beforehand for the same reason: stored must not be used once it
    // has been put back.
    if (live) row->Assign(*stored);
    FRowsetManager->PutRow(stored);
    if (!live) continue;
    values->WriteRow(row.get());
    try {
      CheckRequiredColumns(NewTable, *values);
      CheckCheckConstraints(NewTable, *values);
    } catch (const std::exception& error) {
      KString message = FailureMessage(error);
      // The key text is read while values still points at the failing row. Logging runs inside
      // Quietly so that trouble with the log does not take the place of the real error, which the
      // bare throw then passes on unchanged.
      Quietly([&] { LogMessage(FormatText(AlterationFailed, {RowKeyText(*values), message})); });
      throw;
    }
    values->WriteRow(nullptr);
  }
  return true;
}

// Works on this table's own row file, not on a new one. A position in NewTable is used directly as
// the position in that file, so the identity columns must stand at the same places in both.
// Identity columns without a requested restart keep their last value.
bool TKDBTableManager::AlterIdentityColumns(TKDBBaseTable& NewTable) {
  TKDBColumns* columns = NewTable.ReadColumns();
  for (int32_t position = 0; position < columns->ReadCount(); ++position) {
    TKDBColumn* column = columns->GetColumn(position);
    if (!column->ReadIdentity() || !column->ReadAlterRestartIdentity()) continue;
    FRowsetManager->SetLastValue(position, column->ReadSeedValue());
  }
  FRowsetManager->WriteModified(true);
  return true;
}

// Fills To by looking up, for each new column, where its value stood before. If (A, B, C) becomes
// (D, A, C), the old positions are -1, 0 and 2: D is skipped, To[1] takes From[0] and To[2] takes
// From[2]. Skipped columns are left for the caller's insert step to fill.
void TKDBTableManager::CopyValuesByOldPosition(TKDBBaseTable& NewTable, TKDBRowValues& From,
                                               TKDBRowValues& To, const KString& KeyText) {
  TKDBColumns* columns = NewTable.ReadColumns();
  for (int32_t position = 0; position < columns->ReadCount(); ++position) {
    TKDBColumn* column = columns->GetColumn(position);
    int32_t old = column->ReadOldPosition();
    if (old < 0 || old >= From.ReadCount()) continue;
    try {
      To.GetValue(position)->Assign(*From.GetValue(old));
    } catch (const std::exception& error) {
      // One value that does not fit its new type never stops the alteration.
      To.GetValue(position)->WriteNull(true);
      // The null put in place of the value is an ordinary value to the later steps. In AlterRows
      // it still passes through CheckRequiredColumns, so a required column is not exempt. KeyText
      // comes from the caller because the row's key is already known there.
      KString message = FailureMessage(error);
      Quietly([&] {
        LogMessage(
            FormatText(u"The value for the %s column has been set to NULL for the row %s due to an "
                       u"error (%s)",
                       {column->ReadName(), KeyText, message}));
      });
    }
  }
}

// The part that AlterRows and Alter share: the old row is read and converted here, and Insert
// decides how the result is stored. FromRow must be the caller's own copy, since From points into
// it until the end of the call.
void TKDBTableManager::CopyLiveRow(TKDBTableManager& NewTableManager, TKDBRowsetRowValues& From,
                                   TKDBRowsetRow& FromRow,
                                   const std::function<void(TKDBRowsetRowValues& To)>& Insert) {
  // The key text is taken from the old values before any conversion, so log lines name the row by
  // the key it had in the old table, even if the key column itself is what fails to convert.
  From.WriteRow(&FromRow);
  KString keyText = RowKeyText(From);
  // A new row is made on each call, so a column without an old position cannot inherit a value
  // from the row handled before.
  std::unique_ptr<TKDBRowsetRow> toRow;
  std::unique_ptr<TKDBRowsetRowValues> to = NewTableManager.CreateRowValues(toRow);
  CopyValuesByOldPosition(*NewTableManager.FTable, From, *to, keyText);
  try {
    Insert(*to);
  } catch (const std::exception& error) {
    KString message = FailureMessage(error);
    Quietly([&] { LogMessage(FormatText(AlterationFailed, {keyText, message})); });
    throw;
  }
  From.WriteRow(nullptr);
}

// Rewrites every row under its old number, deleted ones included, so that index entries that hold
// row numbers stay valid. That is what lets AlterIndexes keep copied entries after the rows were
// rewritten. A false result means the user stopped the work and the new files are incomplete.
bool TKDBTableManager::AlterRows(TKDBTableManager& NewTableManager) {
  Services().AlterStatusMessage(0, *FTable, u"Altering rows");
  TKDBBaseTable& newTable = *NewTableManager.FTable;
  TKDBRowsetManager& target = *NewTableManager.FRowsetManager;
  StartProgress(KString());
  bool result = true;
  try {
    const int32_t last = FRowsetManager->ReadLastNumber();
    std::unique_ptr<TKDBRowsetRow> fromRow;
    std::unique_ptr<TKDBRowsetRowValues> from = CreateRowValues(fromRow);
    NewTableManager.BeginBatchUpdate();
    try {
      for (int32_t number = 1; number <= last && result; ++number) {
        TKDBRowsetRow* stored =
            FRowsetManager->GetRow(number, true, 1, FRowsetManager->ReadMaxReadAheadBufferCount());
        bool live = stored->ReadStatus() != rsDeleted;
        // Version and free-list link are read before PutRow, because both branches below need them
        // when stored may no longer be touched.
        int32_t version = stored->ReadVersion();
        int32_t nextFree = stored->ReadNextNumber();
        fromRow->Assign(*stored);
        FRowsetManager->PutRow(stored);
        int32_t newNumber = 0;
        if (!live) {
          // The deleted row keeps its place and its link in the free list. Its BLOB chains stay
          // behind in the old BLOB file: the insert that takes the row starts it without any.
          TKDBRowsetRow* row = target.GetNextFreeRow();
          newNumber = row->ReadNumber();
          row->WriteStatus(rsDeleted);
          row->WriteNextNumber(nextFree);
          row->WriteVersion(version);
          row->WriteModified(true);
          target.PutRow(row);
        } else {
          CopyLiveRow(NewTableManager, *from, *fromRow, [&](TKDBRowsetRowValues& To) {
            // The maintenance copy fills in only the columns that are new to the rows.
            NewTableManager.ApplyIdentityValues(To);
            // The values are completed before they are tested. A new required column with a
            // default is still null when the copy ends, and CheckRequiredColumns would refuse it
            // if it ran before ApplyDefaultValues.
            NewTableManager.ApplyGeneratedValues(To, true);
            NewTableManager.ApplyDefaultValues(To);
            NewTableManager.CheckRequiredColumns(newTable, To);
            NewTableManager.CheckCheckConstraints(newTable, To);
            int32_t counter = 0;
            // Under the row's own version, BLOBs into the new BLOB file, identity values raised.
            NewTableManager.FRowsetNavigator->Insert(version, To, newNumber, counter);
          });
        }
        // Numbers must be handed out as 1, 2, 3 without a gap. Were one row to land elsewhere,
        // kept index entries and free-list links would lead to the wrong rows from there on, so
        // the first difference ends the alteration.
        if (newNumber != number)
          target.RaiseRowCorrupt(newNumber, FormatText(u"Invalid row number (%s)", {IntToKStr(number)}));
        // Half of last is added to round to the nearest percent: with 3 rows the steps are 101/3 =
        // 33, 201/3 = 67 and 301/3 = 100. The product is taken in 64 bits because number * 100
        // passes the 32-bit range above 21,474,836 rows. The loop does not run for an empty table,
        // so last is not zero here.
        int32_t percent = static_cast<int32_t>((static_cast<int64_t>(number) * 100 + last / 2) / last);
        result = CheckProgressInterval(percent);
      }
      // The start of the free list is set only once all rows are placed. During the loop
      // GetNextFreeRow has to hand out fresh numbers; with the list already set, it could offer a
      // deleted row that was just written. After a stop by the user the header is left as it is.
      if (result) {
        // The free list goes on where the old one stood: its rows lie under the same numbers.
        target.WriteNextFreeNumber(FRowsetManager->ReadStoredNextFreeNumber());
        target.AssignHeaderFields(*FRowsetManager);
      }
      NewTableManager.EndBatchUpdate();
    } catch (...) {
      Quietly([&] { NewTableManager.AbortBatchUpdate(); });
      throw;
    }
    if (result) {
      // Reached only when the batch has ended and the user did not stop the work. A stopped run
      // closes its batch in the ordinary way but skips this write.
      NewTableManager.SetFilesModified();
      NewTableManager.Write(true);
    }
  } catch (...) {
    EndProgress();
    throw;
  }
  EndProgress();
  return result;
}

// Builds the working copy by inserting each live row anew. Unlike AlterRows it leaves deleted rows
// out, so row numbers may change and nothing that refers to the old ones can be kept.
bool TKDBTableManager::Alter(TKDBTableManager& NewTableManager) {
  StartProgress(KString());
  bool result = true;
  try {
    const int32_t last = FRowsetManager->ReadLastNumber();
    std::unique_ptr<TKDBRowsetRow> fromRow;
    std::unique_ptr<TKDBRowsetRowValues> from = CreateRowValues(fromRow);
    NewTableManager.BeginBatchUpdate();
    try {
      for (int32_t number = 1; number <= last && result; ++number) {
        TKDBRowsetRow* stored =
            FRowsetManager->GetRow(number, true, 1, FRowsetManager->ReadMaxReadAheadBufferCount());
        bool live = stored->ReadStatus() != rsDeleted;
        if (live) fromRow->Assign(*stored);
        FRowsetManager->PutRow(stored);
        if (live) {
          CopyLiveRow(NewTableManager, *from, *fromRow, [&](TKDBRowsetRowValues& To) {
            // The number, version and counter that InsertRow hands back are not needed. The old
            // version is not passed on either, in contrast to AlterRows.
            int32_t newNumber = 0, version = 0, counter = 0;
            NewTableManager.InsertRow(To, newNumber, version, counter, true);
          });
        }
        int32_t percent = static_cast<int32_t>((static_cast<int64_t>(number) * 100 + last / 2) / last);
        result = CheckProgressInterval(percent);
      }
      NewTableManager.EndBatchUpdate();
    } catch (...) {
      Quietly([&] { NewTableManager.AbortBatchUpdate(); });
      throw;
    }
    // Constraints whose check was put off during the inserts are checked here, when all rows are
    // in. A false answer from this or from the log copy below skips the remaining steps and
    // becomes the result.
    if (result && NewTableManager.FTable->ReadDelayedConstraintCheck())
      result = NewTableManager.CheckAllRows(0, u"Checking constraints", KString(AlterationFailed));
    if (result) result = AlterPublishedUpdates(NewTableManager);
    if (result) {
      // Row ids, versions and identity values go on from where the table's stood.
      NewTableManager.FRowsetManager->AssignHeaderFields(*FRowsetManager);
      // The header fields are taken over after the last insert, so that counters moved by the
      // inserts are replaced by those of the old table before the final write.
      NewTableManager.SetFilesModified();
      NewTableManager.Write(true);
    }
  } catch (...) {
    EndProgress();
    throw;
  }
  EndProgress();
  return result;
}

// ---- Indexes and key constraints -----------------------------------------------------------------

void TKDBTableManager::BuildEnforcingIndex(TKDBBaseTable& Table, TKDBConstraint& Constraint) {
  TKDBIndexes* indexes = Table.ReadIndexes();
  std::unique_ptr<TKDBIndex> index = indexes->GetNewObjectAs<TKDBIndex>();
  KString name = Constraint.ReadName();
  // The constraint's name may already belong to another index of the table, in which case a unique
  // one is derived from it. The link between the two is the owner written below, not the name.
  if (indexes->FindByName(name, false) != nullptr) name = indexes->GetUniqueName(name);
  index->WriteName(name);
  index->WriteHidden(Constraint.ReadHidden());
  // The constraint type is stored as the index type without translation. This fits the key types
  // that IsKeyConstraint accepts, so the method must not be called for a check constraint.
  index->WriteIndexType(Constraint.ReadConstraintType());
  index->WriteOwnerConstraint(&Constraint);
  TKDBConstraintColumns* parts = Constraint.ReadConstraintColumns();
  for (int32_t position = 0; position < parts->ReadCount(); ++position) {
    std::unique_ptr<TKDBIndexColumn> key = index->ReadIndexColumns()->GetNewObjectAs<TKDBIndexColumn>();
    key->WriteSourceColumn(parts->GetConstraintColumn(position)->ReadColumn());
    index->ReadIndexColumns()->Add(std::move(key));
  }
  // Add takes ownership of the index and returns the stored object, which is what the constraint
  // has to point to. Setting it marks the constraint as enforced, so a second run of
  // PrepareAlteredIndexes would not build another.
  Constraint.WriteEnforcingIndex(indexes->Add(std::move(index)));
}

// Makes the new table's index list agree with its constraints and touches no file. It has to run
// before AlterIndexes and AlterConstraints, which go by this list and by each key constraint's
// enforcing index.
void TKDBTableManager::PrepareAlteredIndexes(TKDBBaseTable& NewTable) {
  TKDBIndexes* indexes = NewTable.ReadIndexes();
  // From the last to the first: result-set indexes belong to query results, and the index of a
  // key constraint that went goes with it.
  for (int32_t number = indexes->ReadCount() - 1; number >= 0; --number) {
    // Going backwards keeps the numbers still to be visited valid, since taking an entry out
    // shifts only those behind it. Extract hands over the ownership and reset destroys the index.
    TKDBIndex* index = indexes->GetIndex(number);
    bool orphan = index->ReadOwnerConstraintID() != 0 &&
                  NewTable.ReadConstraints()->FindByID(index->ReadOwnerConstraintID(), false) == nullptr;
    if (index->ReadResultSetIndex() || orphan) indexes->Extract(number).reset();
  }
  TKDBCatalogObjects* constraints = NewTable.ReadConstraintList();
  for (int32_t number = 0; number < constraints->ReadCount(); ++number) {
    auto* constraint = static_cast<TKDBConstraint*>(constraints->GetObject(number));
    if (!IsKeyConstraint(*constraint)) continue;
    // Having an enforcing index recorded is not enough, because the index itself may be gone from
    // the list. This is tested after the removals above, so a constraint whose index was taken out
    // there gets a new one.
    bool enforced = constraint->ReadEnforcingIndexSet() &&
                    indexes->FindByID(constraint->ReadEnforcingIndexID(), false) != nullptr;
    if (!enforced) BuildEnforcingIndex(NewTable, *constraint);
  }
}

// This manager supplies the rows and NewTableManager receives the entries. The index is named by
// its number in the new table, and it must be empty beforehand, as nothing is cleared here. A text
// index takes the words of each row, any other index one key per row.
bool TKDBTableManager::BuildIndexFromRows(TKDBTableManager& NewTableManager, int32_t IndexNumber) {
  TKDBIndex* index = NewTableManager.IndexAt(IndexNumber);
  Services().AlterStatusMessage(0, *FTable, FormatText(u"Rebuilding index %s", {index->ReadName()}));
  bool text = index->ReadIndexType() == IndexTypeText;
  StartProgress(KString());
  bool result = true;
  try {
    result = ScanRows([&](int32_t RowNumber, TKDBRowsetRowValues& Values) {
      try {
        if (text)
          NewTableManager.AddWords(Values, RowNumber, IndexNumber);
        else
          NewTableManager.AddKey(Values, RowNumber, IndexNumber);
      } catch (const std::exception& error) {
        KString message = FailureMessage(error);
        Quietly([&] { LogMessage(FormatText(AlterationFailed, {RowKeyText(Values), message})); });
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

// Checks each row as if it were being inserted and adds its key in the same pass. The enforcing
// index must exist and be empty, which AlterIndexes sees to by leaving out the indexes of
// constraints that need a check.
bool TKDBTableManager::FillConstraintIndex(TKDBTableManager& NewTableManager, TKDBConstraint& Constraint) {
  TKDBBaseTable& newTable = *NewTableManager.FTable;
  int32_t indexNumber = NewTableManager.IndexNumberOf(Constraint.ReadEnforcingIndex());
  // The flag is cleared first so that its value after the scan tells whether this constraint put
  // off its check; one left from an earlier constraint would cause a needless second pass.
  newTable.WriteDelayedConstraintCheck(false);
  auto checkRow = [&](int32_t RowNumber, TKDBRowsetRowValues& Values, bool Deferred) {
    try {
      // The check comes before AddKey, so the index holds only the keys of earlier rows at that
      // moment: with the values 5, 7, 5 the third row is checked against 5 and 7, not against
      // itself.
      NewTableManager.CheckConstraint(Constraint, Values, RowNumber, coInsert, Deferred);
      // Referenced rows are released after each row, and in the error path too, so that locks do
      // not pile up over a long scan.
      NewTableManager.UnlockReferencedRows(&Values);
      if (!Deferred) NewTableManager.AddKey(Values, RowNumber, indexNumber);
    } catch (const std::exception& error) {
      Quietly([&] { NewTableManager.UnlockReferencedRows(&Values); });
      KString message = FailureMessage(error);
      Quietly([&] { LogMessage(FormatText(AlterationFailed, {RowKeyText(Values), message})); });
      throw;
    }
  };
  StartProgress(KString());
  bool result = true;
  try {
    result =
        ScanRows([&](int32_t RowNumber, TKDBRowsetRowValues& Values) { checkRow(RowNumber, Values, false); });
  } catch (...) {
    EndProgress();
    throw;
  }
  EndProgress();
  // A foreign key on a table in maintenance is checked once every key is in.
  if (result && newTable.ReadDelayedConstraintCheck()) {
    int32_t last = FRowsetManager->ReadLastNumber();
    std::unique_ptr<TKDBRowsetRow> row;
    std::unique_ptr<TKDBRowsetRowValues> values = CreateRowValues(row);
    // The keys were all added in the first pass, so this one only checks, with Deferred set. It
    // has no progress test and cannot be stopped by the user: it ends with the last row or with an
    // error.
    for (int32_t number = 1; number <= last; ++number) {
      TKDBRowsetRow* stored =
          FRowsetManager->GetRow(number, true, 1, FRowsetManager->ReadMaxReadAheadBufferCount());
      bool live = stored->ReadStatus() != rsDeleted;
      if (live) row->Assign(*stored);
      FRowsetManager->PutRow(stored);
      if (!live) continue;
      values->WriteRow(row.get());
      checkRow(number, *values, true);
      values->WriteRow(nullptr);
    }
  }
  return result;
}

// The index file is addressed by position, so it can be copied only if the kept indexes come first
// in the new list, in their old order. Old ids 1, 2, 3 against new 1, 3, 9 pass: 2 is dropped and
// 9 comes behind. New 3, 1 fails, and so does 9, 1. Pages of another size also rule a copy out.
bool TKDBTableManager::IndexFileCopyable(TKDBBaseTable& NewTable) {
  if (NewTable.ReadIndexPageSize() != FTable->ReadIndexPageSize()) return false;
  TKDBIndexes* oldIndexes = FTable->ReadIndexes();
  TKDBIndexes* newIndexes = NewTable.ReadIndexes();
  int32_t kept = 0;
  for (int32_t number = 0; number < oldIndexes->ReadCount(); ++number) {
    int32_t id = oldIndexes->GetIndex(number)->ReadID();
    if (newIndexes->FindByID(id, false) == nullptr) continue;
    if (kept >= newIndexes->ReadCount() || newIndexes->GetIndex(kept)->ReadID() != id) return false;
    ++kept;
  }
  for (int32_t number = kept; number < newIndexes->ReadCount(); ++number)
    if (oldIndexes->FindByID(newIndexes->GetIndex(number)->ReadID(), false) != nullptr) return false;
  return true;
}

// Stricter than IndexFileCopyable: no index may be added, dropped, moved or changed. A true answer
// means that the entries of the present index file still describe every index of NewTable.
bool TKDBTableManager::IndexEntriesKept(TKDBBaseTable& NewTable) {
  if (NewTable.ReadIndexPageSize() != FTable->ReadIndexPageSize()) return false;
  TKDBIndexes* oldIndexes = FTable->ReadIndexes();
  TKDBIndexes* newIndexes = NewTable.ReadIndexes();
  if (oldIndexes->ReadCount() != newIndexes->ReadCount()) return false;
  for (int32_t number = 0; number < newIndexes->ReadCount(); ++number) {
    TKDBIndex* old = oldIndexes->GetIndex(number);
    TKDBIndex* index = newIndexes->GetIndex(number);
    if (old->ReadID() != index->ReadID() || !SameEntries(*old, *index, *FTable, NewTable)) return false;
  }
  return true;
}

bool TKDBTableManager::CopyIndexFile(TKDBTableManager& NewTableManager) {
  Services().AlterStatusMessage(0, *FTable, u"Backing up indexes used for constraints");
  TKDBIndexManager& target = *NewTableManager.FIndexManager;
  TKDBFileStream* source = FIndexManager->ReadFileStream();
  TKDBFileStream* copy = target.ReadFileStream();
  if (source == nullptr || copy == nullptr)
    throw EKDBException(100, FormatText(u"There is an error in the metadata for the %s %s (%s)",
                                        {FTable->ReadTypeName(), FTable->ReadName(), u"no index file"}));
  constexpr int32_t ChunkSize = 65536;
  StartProgress(KString());
  bool result = true;
  try {
    const int64_t size = source->ReadSize();
    std::vector<uint8_t> chunk(ChunkSize);
    source->Seek(0, orBeginning);
    copy->Seek(0, orBeginning);
    // The offset moves on only after a whole chunk is written. A file of 150,000 bytes goes over
    // in pieces of 65,536, 65,536 and 18,928 bytes, reported as 43, 87 and 100 percent.
    for (int64_t offset = 0; offset < size && result;) {
      int32_t wanted = static_cast<int32_t>(std::min<int64_t>(size - offset, ChunkSize));
      if (source->Read(chunk.data(), wanted) != wanted)
        ReadFileManager().RaiseFileManagerError(
            FormatText(u"Error reading the file %s", {FIndexManager->ReadFullFileName()}));
      if (copy->Write(chunk.data(), wanted) != wanted)
        ReadFileManager().RaiseFileManagerError(
            FormatText(u"Error writing the file %s", {target.ReadFullFileName()}));
      offset += wanted;
      result = CheckProgressInterval(static_cast<int32_t>(offset * 100 / std::max<int64_t>(size, 1)));
    }
    // The copy holds the old table's records until AlterIndexes has reshaped them.
    if (result) target.ReloadCopiedHeader(FIndexManager->ReadIndexHeaderCount());
  } catch (...) {
    EndProgress();
    throw;
  }
  EndProgress();
  return result;
}

// Works in up to three stages: copy the old index file, reshape it to the new index list, then
// fill the indexes marked in fill. Without a copy all marks stay true and each index is built from
// rows, apart from those left to AlterConstraints, which therefore has to run afterwards.
bool TKDBTableManager::AlterIndexes(TKDBTableManager& NewTableManager) {
  TKDBBaseTable& newTable = *NewTableManager.FTable;
  TKDBIndexes* indexes = newTable.ReadIndexes();
  // The rows the entries point at: the new row file's when the rows were rewritten (under the
  // same numbers), else this table's.
  bool rowsRewritten = newTable.ReadAlterState().Contains(asRebuildRows);
  TKDBTableManager& rows = rowsRewritten ? NewTableManager : *this;
  TRowsSourceScope source(NewTableManager.FRowsSource, rowsRewritten ? nullptr : this);
  // Which indexes of the new table get their keys from the rows here (or, for a key constraint
  // to be checked, in AlterConstraints); the others keep the copied entries.
  std::vector<bool> fill(static_cast<size_t>(indexes->ReadCount()), true);
  bool copied = !newTable.ReadAlterState().Contains(asRebuildAllIndexes) && IndexFileCopyable(newTable);
  if (copied) {
    if (!CopyIndexFile(NewTableManager)) return false;
    TKDBIndexManager& file = *NewTableManager.FIndexManager;
    TKDBIndexes* oldIndexes = FTable->ReadIndexes();
    {
      // Emptied and dropped with the old layout, which their pages were written with.
      NewTableManager.FIndexListView = oldIndexes;
      // A guard object is used because the block can also be left by the early return or by an
      // exception, and the view of the old table's indexes must not remain set in either case.
      struct TViewReset {
        TKDBTableManager& Manager;
        ~TViewReset() { Manager.FIndexListView = nullptr; }
      } reset{NewTableManager};
      // Goes from last to first because dropping an index moves those behind it down. With old ids
      // 1, 2, 3 and new 1, 3, 9, number 2 is kept as position 1, number 1 is dropped and number 0
      // is kept. Two headers remain, and the loop below creates number 2 for id 9.
      for (int32_t number = oldIndexes->ReadCount() - 1; number >= 0; --number) {
        TKDBIndex* old = oldIndexes->GetIndex(number);
        int32_t kept = -1;
        for (int32_t position = 0; position < indexes->ReadCount() && kept < 0; ++position)
          if (indexes->GetIndex(position)->ReadID() == old->ReadID()) kept = position;
        if (kept < 0) {
          if (!file.DropIndex(number)) return false;
          continue;
        }
        TKDBIndex* index = indexes->GetIndex(kept);
        TKDBConstraint* constraint = EnforcedConstraint(newTable, *index);
        bool rebuilt = !SameEntries(*old, *index, *FTable, newTable) ||
                       (constraint != nullptr && KeyNeedsCheck(*constraint, *FTable));
        // An index with unchanged entries is still redone if its constraint needs a check, because
        // FillConstraintIndex adds the keys itself and would otherwise meet the copied ones.
        fill[static_cast<size_t>(kept)] = rebuilt;
        if (rebuilt) file.AlterIndex(number);
      }
      // No page keeps the old layout in the cache.
      file.ClearBuffers(false);
    }
    // The table's new indexes come after those it kept.
    for (int32_t number = file.ReadIndexHeaderCount(); number < indexes->ReadCount(); ++number)
      file.CreateIndex(number);
  }
  bool result = true;
  NewTableManager.BeginBatchUpdate();
  try {
    for (int32_t number = 0; number < indexes->ReadCount() && result; ++number) {
      if (!fill[static_cast<size_t>(number)]) continue;
      TKDBConstraint* constraint = EnforcedConstraint(newTable, *indexes->GetIndex(number));
      // These indexes stay empty for now; AlterConstraints applies the same test and fills them
      // together with the check.
      if (constraint != nullptr && KeyNeedsCheck(*constraint, *FTable)) continue;
      result = rows.BuildIndexFromRows(NewTableManager, number);
    }
    NewTableManager.EndBatchUpdate();
  } catch (...) {
    Quietly([&] { NewTableManager.AbortBatchUpdate(); });
    throw;
  }
  if (result) NewTableManager.SetFilesModified();
  return result;
}

// Handles the constraints that AlterIndexes passed over, choosing the source of the rows in the
// same way. The first one that fails throws and aborts the batch; a stop by the user ends the loop
// with false.
bool TKDBTableManager::AlterConstraints(TKDBTableManager& NewTableManager) {
  TKDBBaseTable& newTable = *NewTableManager.FTable;
  TKDBCatalogObjects* constraints = newTable.ReadConstraintList();
  bool rowsRewritten = newTable.ReadAlterState().Contains(asRebuildRows);
  TKDBTableManager& rows = rowsRewritten ? NewTableManager : *this;
  bool result = true;
  TRowsSourceScope source(NewTableManager.FRowsSource, rowsRewritten ? nullptr : this);
  NewTableManager.BeginBatchUpdate();
  try {
    for (int32_t number = 0; number < constraints->ReadCount() && result; ++number) {
      auto* constraint = static_cast<TKDBConstraint*>(constraints->GetObject(number));
      if (!KeyNeedsCheck(*constraint, *FTable)) continue;
      bool added = FTable->ReadConstraints()->FindByID(constraint->ReadID(), false) == nullptr;
      Services().AlterStatusMessage(0, *FTable,
                                    FormatText(added ? u"Adding %s %s" : u"Altering %s %s",
                                               {constraint->ReadTypeName(), constraint->ReadName()}));
      result = rows.FillConstraintIndex(NewTableManager, *constraint);
    }
    NewTableManager.EndBatchUpdate();
  } catch (...) {
    Quietly([&] { NewTableManager.AbortBatchUpdate(); });
    throw;
  }
  if (result) NewTableManager.SetFilesModified();
  return result;
}

bool TKDBTableManager::AlterPublishedUpdates(TKDBTableManager& NewTableManager) {
  // The log is carried over only if the table is published both before and after. Otherwise there
  // is nothing to copy, which counts as success so that Alter goes on.
  if (!IsPublished() || !NewTableManager.IsPublished()) return true;
  Services().AlterStatusMessage(0, *FTable, u"Altering published updates");
  StartProgress(KString());
  bool result = true;
  TKDBMemoryStream record(SessionCharacterSet());
  try {
    const int32_t last = FPublishedUpdatesManager->ReadLastNumber();
    const int32_t compression = NewTableManager.FTable->ReadPublishCompression();
    // The loop header has no step: ReadPublishedUpdatesStream has to move block on past the record
    // it read, which may take up several blocks. Block can then lie beyond last, so the percentage
    // uses the smaller of the two.
    for (int32_t block = 1; block <= last && result;) {
      record.Truncate();
      // Each record is read according to the old table's compression setting and written with the
      // new table's, so a change of that setting takes effect on the records already logged. The
      // stream is emptied first because it is reused for all records.
      ReadPublishedUpdatesStream(block, record, FTable->ReadPublishCompression() > 0);
      NewTableManager.WritePublishedUpdatesStream(record, compression);
      int32_t percent =
          static_cast<int32_t>((static_cast<int64_t>(std::min(block, last)) * 100 + last / 2) / last);
      result = CheckProgressInterval(percent);
    }
    if (result) {
      // The time stamps of later records go on rising from the last one logged.
      NewTableManager.FPublishedUpdatesManager->AssignHeaderFields(*FPublishedUpdatesManager);
      NewTableManager.SetFilesModified();
    }
  } catch (...) {
    record.Truncate();
    EndProgress();
    throw;
  }
  record.Truncate();
  EndProgress();
  return result;
}

}  // namespace kdb
