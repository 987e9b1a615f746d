// The table manager's maintenance: verification of the files and of every row (strings, BLOB
// chains, constraints, index entries) with repair, optimization of the rows into a new set of
// files in the order of an index, and the rewrite of the structure checksum. Findings go to the
// session's log; a repair rebuilds every index it found bad from the rows.
#include <cmath>
#include <utility>
#include <vector>

#include "engine/base/kdbcommon_bitmap.h"
#include "engine/base/kdbdatetime.h"
#include "engine/base/kdbstring.h"
#include "engine/base/kdbstring_literal.h"
#include "engine/catalog/kdbconfig_column.h"
#include "engine/catalog/kdbconfig_index.h"
#include "engine/storage/kdbstorage_tablemgr.h"

namespace kdb {

namespace {

// Hands a pinned row back to its file on every path.
class TPinnedRow {
 public:
  TPinnedRow(TKDBRowsetManager& Rows, TKDBRowsetRow* Row) : FRows(Rows), FRow(Row) {}
  ~TPinnedRow() { FRows.PutRow(FRow); }
  TPinnedRow(const TPinnedRow&) = delete;
  TPinnedRow& operator=(const TPinnedRow&) = delete;

 private:
  TKDBRowsetManager& FRows;
  TKDBRowsetRow* FRow;  // borrowed from the cache while pinned
};

int32_t Percent(int64_t Done, int64_t Total) {
  if (Total <= 0) return 100;
  return static_cast<int32_t>(std::lround(static_cast<double>(Done) / static_cast<double>(Total) * 100.0));
}

}  // namespace

void TKDBTableManager::LogMaintenanceTime(KStringView Template) {
  Quietly([&] {
    LogMessage(FormatText(Template, {FTable->ReadTypeName(), FTable->ReadName(),
                                     DateTimeToSQLText(CurrentTimeStamp(false), true)}));
  });
}

void TKDBTableManager::LogVerificationError(const KString& Text, TKDBConfigObject* Obj, bool Fixed) {
  KString fixed = Fixed ? u"Fixed" : u"Not Fixed";
  if (Obj != nullptr)
    LogMessage(FormatText(
        u"Verification error for the %s %s in the %s %s (%s) - %s",
        {Obj->ReadTypeName(), Obj->ReadName(), FTable->ReadName(), FTable->ReadTypeName(), Text, fixed}));
  else
    LogMessage(FormatText(u"Verification error for the %s %s (%s) - %s",
                          {FTable->ReadName(), FTable->ReadTypeName(), Text, fixed}));
}

void TKDBTableManager::UpdateCheckSum(uint32_t NewCheckSum) {
  FTable->AssignCheckSum(NewCheckSum);
  SetFilesModified();
}

bool TKDBTableManager::VerifyFiles(bool& FoundErrors, bool RepairErrors) {
  TKDBTableFileSet files = FileSet();
  for (TKDBTableFileManager* file : files) {
    bool found = false;
    bool proceed = file->Verify(found, RepairErrors);
    if (found) FoundErrors = true;
    if (!proceed) return false;
  }
  return true;
}

bool TKDBTableManager::Verify(bool& FoundErrors, bool RepairErrors, bool StructureOnly) {
  LogMaintenanceTime(u"Verification of the %s %s started at %s");
  FConstraintsDeletedRows = false;
  FIndexBuildDeletedRows = false;
  bool result = false;
  try {
    {
      // The check of the rows below reports and cuts strings longer than their column.
      FRowsetManager->WriteLeaveOverlongStrings(!StructureOnly);
      struct TReset {
        TKDBRowsetManager& Rows;
        ~TReset() { Rows.WriteLeaveOverlongStrings(false); }
      } reset{*FRowsetManager};
      result = VerifyFiles(FoundErrors, RepairErrors);
    }
    if (result && RepairErrors && FJournalDamageCleared) {
      // The write the damaged journal covered may have left any index part old, part new.
      FJournalDamageCleared = false;
      FoundErrors = true;
      TKDBIndexes* indexes = FTable->ReadIndexes();
      for (int32_t index = 0; index < indexes->ReadCount(); ++index)
        indexes->GetIndex(index)->WriteRequiresRebuild(true);
    }
    if (result && !StructureOnly) result = VerifyRows(FoundErrors, RepairErrors);
    if (result && RepairErrors) {
      if (FoundErrors) {
        SetFilesModified();
        Write(false);
      }
      result = RebuildMarkedIndexes();
      if (result && (FConstraintsDeletedRows || FIndexBuildDeletedRows)) {
        // The free list and the row count follow the rows that went.
        bool rowErrors = false;
        result = FRowsetManager->Verify(rowErrors, true);
      }
      if (FoundErrors) {
        SetFilesModified();
        Write(false);
      }
    }
  } catch (...) {
    LogMaintenanceTime(u"Verification of the %s %s ended at %s");
    throw;
  }
  LogMaintenanceTime(u"Verification of the %s %s ended at %s");
  return result;
}

bool TKDBTableManager::VerifyRows(bool& FoundErrors, bool RepairErrors) {
  Services().VerifyStatusMessage(0, *FTable, u"Verifying table contents (logical)");
  StartProgress(KString());
  struct TEnd {
    TKDBTableManager* Manager;
    ~TEnd() { Manager->EndProgress(); }
  } end{this};

  TKDBIndexes* indexes = FTable->ReadIndexes();
  TKDBColumns* columns = FTable->ReadColumns();
  const int32_t primaryKey = indexes->GetIndexNumberForType(IndexTypePrimaryKey);
  const int32_t last = FRowsetManager->ReadLastNumber();
  const int32_t readAhead = FRowsetManager->ReadMaxReadAheadBufferCount();
  const int32_t blobLast = FBlobManager ? FBlobManager->ReadLastNumber() : 0;
  TKDBSparseBitmap blobStarts(true, false, 0);
  blobStarts.WriteBitCount(blobLast);
  std::unique_ptr<TKDBRowsetRow> unused;
  std::unique_ptr<TKDBRowsetRowValues> values = CreateRowValues(unused);
  int64_t liveRows = 0;

  for (int32_t number = 1; number <= last; ++number) {
    TKDBRowsetRow* stored = FRowsetManager->GetRowAsStored(number, readAhead);
    TPinnedRow pin(*FRowsetManager, stored);
    // A string count above its column's length: the row is read with the column's length of
    // units (they lie in the slot), and only a repair keeps it so. Verifying, the counts go back
    // before the row is handed back, so that no reader meets a row the verification changed.
    std::vector<std::pair<int32_t, int32_t>> overlong;  // column position, stored count
    if (stored->ReadStatus() != rsDeleted) {
      int32_t count = 0;
      for (int32_t position = stored->FindOverlongColumn(count); position >= 0;
           position = stored->FindOverlongColumn(count)) {
        overlong.emplace_back(position, count);
        stored->WriteStoredCount(position, columns->GetColumn(position)->ReadLength());
      }
    }
    struct TCountsBack {
      TKDBRowsetRow* Row;
      const std::vector<std::pair<int32_t, int32_t>>& Counts;
      bool Keep;
      ~TCountsBack() {
        if (Counts.empty()) return;
        if (!Keep)
          for (const auto& [position, count] : Counts) Row->WriteStoredCount(position, count);
        Row->CheckDamage();
      }
    } countsBack{stored, overlong, RepairErrors};
    if (RepairErrors && !overlong.empty()) stored->WriteModified(true);
    // A row whose slots cannot be read was reported (and, repairing, mended) by the row file.
    if (stored->ReadStatus() != rsDeleted && stored->FindDamagedColumn() < 0) {
      values->WriteRow(stored);
      bool modified = false;
      KString keyText;
      if (primaryKey >= 0) {
        BuildKeyValues(*values, primaryKey, true);
        keyText = KeyValuesToText(GetKeyValues(primaryKey));
      }
      auto finding = [&](KStringView Template, const KString& Detail, TKDBConfigObject* Obj) {
        LogVerificationError(FormatText(Template, {keyText, Detail}), Obj, RepairErrors);
        FoundErrors = true;
      };
      for (const auto& [position, count] : overlong)
        finding(u"Invalid string column size in the row %s (%s)", IntToKStr(count),
                columns->GetColumn(position));

      // Strings past their column's length.
      for (int32_t position = 0; position < columns->ReadCount(); ++position) {
        TKDBColumn* column = columns->GetColumn(position);
        if (column->ReadComputed() || column->ReadDataType() != DataTypeCharacter ||
            column->ReadSubType() != SubTypeVarying)
          continue;
        TKDBRowValue* value = values->GetValue(position);
        if (value->ReadNull()) continue;
        KString text = value->ReadAsString();
        int32_t length = static_cast<int32_t>(text.size());
        if (length <= column->ReadLength()) continue;
        finding(u"Invalid string column size in the row %s (%s)", IntToKStr(length), column);
        if (RepairErrors) {
          value->WriteAsString(text.substr(0, static_cast<size_t>(column->ReadLength())));
          modified = true;
        }
      }

      // BLOB chains: each starts at a first block of its own, stamped with the row's version.
      for (int32_t position = 0; position < columns->ReadCount(); ++position) {
        TKDBColumn* column = columns->GetColumn(position);
        if (column->ReadComputed() || column->ReadDataType() != DataTypeLargeObject) continue;
        TKDBRowValue* value = values->GetValue(position);
        int32_t block = value->ReadBlobBlockNumber();
        int32_t size = value->ReadBlobSize();
        auto clear = [&] {
          if (!RepairErrors) return;
          value->WriteBlobBlockNumber(0);
          value->WriteBlobSize(0);
          modified = true;
        };
        if (block > 0 && block <= blobLast) {
          if (blobStarts.BitSet(block)) {
            finding(u"Invalid BLOB block number in the row %s (%s)", IntToKStr(block), column);
            clear();
            continue;
          }
          blobStarts.SetBit(block);
          TKDBChainBlock* first = FBlobManager->GetChainBlock(block, false, 0);
          auto* blob = static_cast<TKDBBlobBlock*>(first);
          try {
            if (first->ReadBlockType() != 1) {
              finding(u"Invalid BLOB block number in the row %s (%s)", IntToKStr(first->ReadBlockType()),
                      column);
              clear();
            } else if (size != 0) {
              if (blob->ReadVersion() != stored->ReadVersion()) {
                // A chain another write of the row left (a killed write, a stale block number):
                // its bytes are not this row's value, so the value is not kept.
                finding(u"Invalid BLOB row version in the row %s (%s)", IntToKStr(blob->ReadVersion()),
                        column);
                clear();
              } else if (first->ReadTotalSize() != size) {
                finding(u"Invalid BLOB size in the row %s (%s)", IntToKStr(first->ReadTotalSize()), column);
                if (RepairErrors) {
                  value->WriteBlobSize(first->ReadTotalSize());
                  modified = true;
                }
              }
            } else if (blob->ReadVersion() == 0 && stored->ReadVersion() != 0) {
              finding(u"Invalid BLOB row version in the row %s (%s)", IntToKStr(blob->ReadVersion()), column);
              clear();
            }
          } catch (...) {
            FBlobManager->PutBuffer(first);
            throw;
          }
          FBlobManager->PutBuffer(first);
        } else if (block != 0) {
          finding(u"Invalid BLOB block number in the row %s (%s)", IntToKStr(block), column);
          clear();
        }
      }

      auto anyIndexBad = [&] {
        for (int32_t index = 0; index < indexes->ReadCount(); ++index)
          if (indexes->GetIndex(index)->ReadRequiresRebuild()) return true;
        return false;
      };
      // The full constraint check: a row that breaks one has no place in the table.
      bool live = true;
      try {
        CheckConstraints(*values, number, coVerify, false);
        UnlockReferencedRows(values.get());
      } catch (const EKDBException& error) {
        // An index already known bad cannot answer the lookups of the check; its rebuild
        // applies the keys' rules instead.
        if (error.ErrorCode() != 1004 && !(error.ErrorCode() == 601 && anyIndexBad())) throw;
        if (error.ErrorCode() == 1004) finding(u"Row %s deleted (%s)", error.ErrorMsg(), nullptr);
        if (RepairErrors && error.ErrorCode() == 1004) {
          stored->WriteStatus(rsDeleted);
          FRowsetManager->SetNextFreeRow(stored);
          FRowsetManager->DecRowCount();
          FConstraintsDeletedRows = true;
          for (int32_t index = 0; index < indexes->ReadCount(); ++index)
            indexes->GetIndex(index)->WriteRequiresRebuild(true);
          live = false;
          modified = true;
        }
      }

      // Every index not yet known bad holds the row's key (or each of its words).
      for (int32_t index = 0; live && index < indexes->ReadCount(); ++index) {
        TKDBIndex* indexObject = indexes->GetIndex(index);
        if (indexObject->ReadRequiresRebuild()) continue;
        bool text = indexObject->ReadIndexType() == IndexTypeText;
        bool found = false;
        try {
          found = text ? VerifyTextKeys(*values, number, index) : VerifyKey(*values, number, index);
        } catch (const EKDBException& error) {
          if (error.ErrorCode() != 601) throw;  // a tree the structure check let pass
        }
        if (found) continue;
        if (text)
          finding(u"Invalid text index key value for row %s", KString(), indexObject);
        else
          finding(u"Invalid index key value for row %s (%s)", KeyValuesToText(GetKeyValues(index)),
                  indexObject);
        indexObject->WriteRequiresRebuild(true);
      }
      values->WriteRow(nullptr);
      if (modified) stored->WriteModified(true);
    }
    if (stored->ReadStatus() != rsDeleted) ++liveRows;
    if (!CheckProgressInterval(Percent(number, last))) return false;
  }

  // Each live row's key is there; a key beyond them belongs to a row that is gone (a write
  // killed between the row and its keys), and would keep answering for it.
  for (int32_t index = 0; index < indexes->ReadCount(); ++index) {
    TKDBIndex* indexObject = indexes->GetIndex(index);
    if (indexObject->ReadRequiresRebuild() || indexObject->ReadIndexType() == IndexTypeText) continue;
    int64_t keys = CountIndexKeys(index);
    if (keys == liveRows) continue;
    LogVerificationError(FormatText(u"Invalid index key count (%s)", {IntToKStr(keys)}), indexObject,
                         RepairErrors);
    FoundErrors = true;
    indexObject->WriteRequiresRebuild(true);
  }
  return true;
}

int64_t TKDBTableManager::CountIndexKeys(int32_t IndexNumber) {
  TKDBIndexNavigator& navigator = *ReadIndexNavigator(IndexNumber);
  bool changes = false;
  int64_t keys = 0;
  try {
    if (navigator.First(changes) && !navigator.ReadEoF()) {
      do ++keys;
      while (navigator.MoveNext(changes));
    }
  } catch (const EKDBException& error) {
    if (error.ErrorCode() != 601) throw;
    return -1;  // a tree the structure check let pass: as bad as a wrong count
  }
  return keys;
}

bool TKDBTableManager::RebuildMarkedIndexes() {
  FIndexBuildDeletedRows = false;
  TKDBIndexes* indexes = FTable->ReadIndexes();
  for (int32_t attempt = 0;; ++attempt) {
    try {
      for (int32_t index = 0; index < indexes->ReadCount(); ++index) {
        TKDBIndex* indexObject = indexes->GetIndex(index);
        if (!indexObject->ReadRequiresRebuild()) continue;
        Services().VerifyStatusMessage(0, *FTable,
                                       FormatText(u"Rebuilding index %s", {indexObject->ReadName()}));
        BeginAlterIndex(index);
        if (!EndAlterIndex(index, true)) return false;
        // The catalog keeps its structure: the rebuilt index stands once it is written.
        Write(false);
        EndStructureChange();
        indexObject->WriteRequiresRebuild(false);
      }
      return true;
    } catch (...) {
      if (attempt > 0) throw;
      // The file itself may be what failed: every index starts again from an empty file.
      FIndexManager->Empty();
      for (int32_t index = 0; index < indexes->ReadCount(); ++index)
        indexes->GetIndex(index)->WriteRequiresRebuild(true);
      SyncIndexAccess();
    }
  }
}

bool TKDBTableManager::Optimize(TKDBTableManager& NewTableManager, TKDBIndex* IndexToUse) {
  LogMaintenanceTime(u"Optimization of the %s %s started at %s");
  StartProgress(KString());
  bool result = true;
  try {
    int32_t index = IndexNumberOf(IndexToUse);
    if (index < 0) MetadataError(u"The index to optimize by is not one of the table's");
    const int32_t last = FRowsetManager->ReadLastNumber();
    std::unique_ptr<TKDBRowsetRow> fromRow;
    std::unique_ptr<TKDBRowsetRowValues> from = CreateRowValues(fromRow);
    TKDBColumns* columns = NewTableManager.FTable->ReadColumns();
    NewTableManager.BeginBatchUpdate();
    try {
      int64_t done = 0;
      for (bool more = ReadFirstIndexRow(*fromRow, index); more && result;
           more = ReadNextIndexRow(*fromRow, index)) {
        from->WriteRow(fromRow.get());
        std::unique_ptr<TKDBRowsetRow> toRow;
        std::unique_ptr<TKDBRowsetRowValues> to = NewTableManager.CreateRowValues(toRow);
        for (int32_t position = 0; position < columns->ReadCount() && position < from->ReadCount();
             ++position)
          to->GetValue(position)->Assign(*from->GetValue(position));
        int32_t newNumber = 0, version = 0, counter = 0;
        NewTableManager.InsertRow(*to, newNumber, version, counter, true);
        from->WriteRow(nullptr);
        result = CheckProgressInterval(Percent(++done, last));
      }
      NewTableManager.EndBatchUpdate();
    } catch (...) {
      Quietly([&] { NewTableManager.AbortBatchUpdate(); });
      throw;
    }
    if (result && NewTableManager.FTable->ReadDelayedConstraintCheck())
      result = NewTableManager.CheckAllRows(
          0, u"Checking constraints",
          u"The optimization could not complete due to an error with the row %s (%s)");
    if (result) {
      // Row ids, versions and identity values go on from where the table's stood.
      NewTableManager.FRowsetManager->AssignHeaderFields(*FRowsetManager);
      NewTableManager.SetFilesModified();
      NewTableManager.Write(true);
    }
  } catch (...) {
    EndProgress();
    LogMaintenanceTime(u"Optimization of the %s %s ended at %s");
    throw;
  }
  EndProgress();
  LogMaintenanceTime(u"Optimization of the %s %s ended at %s");
  return result;
}

}  // namespace kdb
