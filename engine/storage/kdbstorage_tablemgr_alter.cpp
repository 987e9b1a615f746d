// The table manager's steps of ALTER TABLE: the full rebuild of the rows into a working copy's
// files, the build of a new index file from the rows in place (added key constraints checked
// and given their enforcing index), the check of changed constraints against the rows, identity
// restarts and the copy of the published-updates log. The caller holds the table exclusively and
// decides, from each step's answer, whether the new files replace the old ones.
#include <cmath>

#include "engine/base/kdbstring.h"
#include "engine/base/kdbstring_literal.h"
#include "engine/catalog/kdbconfig_column.h"
#include "engine/catalog/kdbconfig_constraint.h"
#include "engine/catalog/kdbconfig_index.h"
#include "engine/storage/kdbstorage_tablemgr.h"

namespace kdb {

namespace {

constexpr KStringView AlterationFailed =
    u"The alteration could not complete due to an error with the row %s (%s)";

KString FailureMessage(const std::exception& Error) {
  if (auto* engine = dynamic_cast<const EKDBException*>(&Error)) return engine->ErrorMsg();
  if (auto* own = dynamic_cast<const Exception*>(&Error)) return own->Message();
  return FromUtf8(Error.what());
}

bool HasCheckChange(const TKDBAlterStates& State) {
  return State.Contains(asConstraintsAltered) &&
         (State.Contains(asCheckConstraintAdded) || State.Contains(asCheckConstraintAltered));
}

// Points NewTableManager's index entries into Source's row file while it lives.
class TRowsSourceScope {
 public:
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
  if (!IsKeyConstraint(Constraint) || Constraint.ReadHidden()) return false;
  return Constraint.ReadAltered() ||
         OldTable.ReadConstraints()->FindByID(Constraint.ReadID(), false) == nullptr;
}

// The key constraint whose enforcing index Index is, or null.
TKDBConstraint* EnforcedConstraint(TKDBBaseTable& Table, TKDBIndex& Index) {
  if (Index.ReadOwnerConstraintID() == 0) return nullptr;
  auto* constraint =
      static_cast<TKDBConstraint*>(Table.ReadConstraints()->FindByID(Index.ReadOwnerConstraintID(), false));
  return constraint != nullptr && IsKeyConstraint(*constraint) ? constraint : nullptr;
}

}  // namespace

KString TKDBTableManager::RowKeyText(TKDBRowValues& RowValues) {
  int32_t primaryKey = FTable->ReadIndexes()->GetIndexNumberForType(IndexTypePrimaryKey);
  if (primaryKey < 0) return KString();
  BuildKeyValues(RowValues, primaryKey, true);
  return KeyValuesToText(GetKeyValues(primaryKey));
}

void TKDBTableManager::CheckRequiredColumns(TKDBBaseTable& Table, TKDBRowValues& RowValues) {
  TKDBColumns* columns = Table.ReadColumns();
  for (int32_t position = 0; position < columns->ReadCount() && position < RowValues.ReadCount();
       ++position) {
    TKDBColumn* column = columns->GetColumn(position);
    if (column->ReadRequired() && RowValues.GetValue(position)->ReadNull()) RequiredColumnError(*column);
  }
}

void TKDBTableManager::CheckCheckConstraints(TKDBBaseTable& Table, TKDBRowValues& RowValues) {
  if (!HasCheckChange(Table.ReadAlterState())) return;
  TKDBCatalogObjects* constraints = Table.ReadConstraintList();
  for (int32_t number = 0; number < constraints->ReadCount(); ++number) {
    auto* constraint = static_cast<TKDBConstraint*>(constraints->GetObject(number));
    if (constraint->ReadHidden() || constraint->ReadConstraintType() != ConstraintTypeCheck) continue;
    TKDBContainedIndexKeyValue result(SessionCharacterSet());
    result.WriteDataType(DataTypeBoolean);
    Services().EvaluateExpression(tekCheck, *constraint->ReadCheckExpr(), RowValues, result);
    if (!result.ReadNull() && !result.ReadAsBoolean())
      ConstraintViolatedError(*constraint, u"Check expression evaluated to False");
  }
}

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
    if (live) row->Assign(*stored);
    FRowsetManager->PutRow(stored);
    if (!live) continue;
    values->WriteRow(row.get());
    try {
      CheckRequiredColumns(NewTable, *values);
      CheckCheckConstraints(NewTable, *values);
    } catch (const std::exception& error) {
      KString message = FailureMessage(error);
      Quietly([&] { LogMessage(FormatText(AlterationFailed, {RowKeyText(*values), message})); });
      throw;
    }
    values->WriteRow(nullptr);
  }
  return true;
}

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

bool TKDBTableManager::Alter(TKDBTableManager& NewTableManager) {
  StartProgress(KString());
  bool result = true;
  try {
    TKDBColumns* columns = NewTableManager.FTable->ReadColumns();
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
          from->WriteRow(fromRow.get());
          KString keyText = RowKeyText(*from);
          std::unique_ptr<TKDBRowsetRow> toRow;
          std::unique_ptr<TKDBRowsetRowValues> to = NewTableManager.CreateRowValues(toRow);
          for (int32_t position = 0; position < columns->ReadCount(); ++position) {
            TKDBColumn* column = columns->GetColumn(position);
            int32_t old = column->ReadOldPosition();
            if (old < 0 || old >= from->ReadCount()) continue;
            try {
              to->GetValue(position)->Assign(*from->GetValue(old));
            } catch (const std::exception& error) {
              // One value that does not fit its new type never stops the alteration.
              to->GetValue(position)->WriteNull(true);
              KString message = FailureMessage(error);
              Quietly([&] {
                LogMessage(
                    FormatText(u"The value for the %s column has been set to NULL for the row %s due to an "
                               u"error (%s)",
                               {column->ReadName(), keyText, message}));
              });
            }
          }
          try {
            int32_t newNumber = 0, version = 0, counter = 0;
            NewTableManager.InsertRow(*to, newNumber, version, counter, true);
          } catch (const std::exception& error) {
            KString message = FailureMessage(error);
            Quietly([&] { LogMessage(FormatText(AlterationFailed, {keyText, message})); });
            throw;
          }
          from->WriteRow(nullptr);
        }
        int32_t percent = static_cast<int32_t>((static_cast<int64_t>(number) * 100 + last / 2) / last);
        result = CheckProgressInterval(percent);
      }
      NewTableManager.EndBatchUpdate();
    } catch (...) {
      Quietly([&] { NewTableManager.AbortBatchUpdate(); });
      throw;
    }
    if (result && NewTableManager.FTable->ReadDelayedConstraintCheck())
      result = NewTableManager.CheckAllRows(0, u"Checking constraints", KString(AlterationFailed));
    if (result) result = AlterPublishedUpdates(NewTableManager);
    if (result) {
      // Row ids, versions and identity values go on from where the table's stood.
      NewTableManager.FRowsetManager->AssignHeaderFields(*FRowsetManager);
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
  if (indexes->FindByName(name, false) != nullptr) name = indexes->GetUniqueName(name);
  index->WriteName(name);
  index->WriteHidden(Constraint.ReadHidden());
  index->WriteIndexType(Constraint.ReadConstraintType());
  index->WriteOwnerConstraint(&Constraint);
  TKDBConstraintColumns* parts = Constraint.ReadConstraintColumns();
  for (int32_t position = 0; position < parts->ReadCount(); ++position) {
    std::unique_ptr<TKDBIndexColumn> key = index->ReadIndexColumns()->GetNewObjectAs<TKDBIndexColumn>();
    key->WriteSourceColumn(parts->GetConstraintColumn(position)->ReadColumn());
    index->ReadIndexColumns()->Add(std::move(key));
  }
  Constraint.WriteEnforcingIndex(indexes->Add(std::move(index)));
}

void TKDBTableManager::PrepareAlteredIndexes(TKDBBaseTable& NewTable) {
  TKDBIndexes* indexes = NewTable.ReadIndexes();
  // From the last to the first: result-set indexes belong to query results, and the index of a
  // key constraint that went goes with it.
  for (int32_t number = indexes->ReadCount() - 1; number >= 0; --number) {
    TKDBIndex* index = indexes->GetIndex(number);
    bool orphan = index->ReadOwnerConstraintID() != 0 &&
                  NewTable.ReadConstraints()->FindByID(index->ReadOwnerConstraintID(), false) == nullptr;
    if (index->ReadResultSetIndex() || orphan) indexes->Extract(number).reset();
  }
  TKDBCatalogObjects* constraints = NewTable.ReadConstraintList();
  for (int32_t number = 0; number < constraints->ReadCount(); ++number) {
    auto* constraint = static_cast<TKDBConstraint*>(constraints->GetObject(number));
    if (!IsKeyConstraint(*constraint)) continue;
    bool enforced = constraint->ReadEnforcingIndexSet() &&
                    indexes->FindByID(constraint->ReadEnforcingIndexID(), false) != nullptr;
    if (!enforced) BuildEnforcingIndex(NewTable, *constraint);
  }
}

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

bool TKDBTableManager::FillConstraintIndex(TKDBTableManager& NewTableManager, TKDBConstraint& Constraint) {
  TKDBBaseTable& newTable = *NewTableManager.FTable;
  int32_t indexNumber = NewTableManager.IndexNumberOf(Constraint.ReadEnforcingIndex());
  newTable.WriteDelayedConstraintCheck(false);
  auto checkRow = [&](int32_t RowNumber, TKDBRowsetRowValues& Values, bool Deferred) {
    try {
      NewTableManager.CheckConstraint(Constraint, Values, RowNumber, coInsert, Deferred);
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

bool TKDBTableManager::AlterIndexes(TKDBTableManager& NewTableManager) {
  // The new index file was made from the new definition and holds every index empty: each one
  // that no key constraint to be checked fills is built from this table's rows, under their
  // row numbers, which the kept row file goes on using.
  TKDBBaseTable& newTable = *NewTableManager.FTable;
  TKDBIndexes* indexes = newTable.ReadIndexes();
  bool result = true;
  TRowsSourceScope source(NewTableManager.FRowsSource, this);
  NewTableManager.BeginBatchUpdate();
  try {
    for (int32_t number = 0; number < indexes->ReadCount() && result; ++number) {
      TKDBConstraint* constraint = EnforcedConstraint(newTable, *indexes->GetIndex(number));
      if (constraint != nullptr && KeyNeedsCheck(*constraint, *FTable)) continue;
      result = BuildIndexFromRows(NewTableManager, number);
    }
    NewTableManager.EndBatchUpdate();
  } catch (...) {
    Quietly([&] { NewTableManager.AbortBatchUpdate(); });
    throw;
  }
  if (result) NewTableManager.SetFilesModified();
  return result;
}

bool TKDBTableManager::AlterConstraints(TKDBTableManager& NewTableManager) {
  TKDBBaseTable& newTable = *NewTableManager.FTable;
  TKDBCatalogObjects* constraints = newTable.ReadConstraintList();
  bool result = true;
  TRowsSourceScope source(NewTableManager.FRowsSource, this);
  NewTableManager.BeginBatchUpdate();
  try {
    for (int32_t number = 0; number < constraints->ReadCount() && result; ++number) {
      auto* constraint = static_cast<TKDBConstraint*>(constraints->GetObject(number));
      if (!KeyNeedsCheck(*constraint, *FTable)) continue;
      bool added = FTable->ReadConstraints()->FindByID(constraint->ReadID(), false) == nullptr;
      Services().AlterStatusMessage(0, *FTable,
                                    FormatText(added ? u"Adding %s %s" : u"Altering %s %s",
                                               {constraint->ReadTypeName(), constraint->ReadName()}));
      result = FillConstraintIndex(NewTableManager, *constraint);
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
  if (!IsPublished() || !NewTableManager.IsPublished()) return true;
  Services().AlterStatusMessage(0, *FTable, u"Altering published updates");
  StartProgress(KString());
  bool result = true;
  TKDBMemoryStream record(SessionCharacterSet());
  try {
    const int32_t last = FPublishedUpdatesManager->ReadLastNumber();
    const int32_t compression = NewTableManager.FTable->ReadPublishCompression();
    for (int32_t block = 1; block <= last && result;) {
      record.Truncate();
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
