// The table manager's steps of ALTER TABLE: the full rebuild of the rows into a working copy's
// files, the check of changed constraints against the rows in place, identity restarts and the
// copy of the published-updates log. The caller holds the table exclusively and decides, from
// each step's answer, whether the new files replace the old ones.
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
