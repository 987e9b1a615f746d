// The row file's structure check: the free list (range, deleted rows only, no loops), every
// row's status, links, version, update counter, RowID and varying values, and the header's
// counters against what the rows hold. Reports go to the verification log; with RepairErrors
// the findings are corrected in the cache and written by the caller's commit of the repair.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/base/kdbcommon_bitmap.h"
#include "engine/base/kdbstring.h"
#include "engine/catalog/kdbconfig_column.h"
#include "engine/storage/kdbstorage_rowset.h"

namespace kdb {

namespace {

// Holds a row fetched for the check and hands it back when replaced or destroyed.
class TRowHold {
 public:
  explicit TRowHold(TKDBRowsetManager& Manager) : FManager(Manager) {}
  ~TRowHold() { FManager.PutRow(FRow); }
  TRowHold(const TRowHold&) = delete;
  TRowHold& operator=(const TRowHold&) = delete;
  void Reset(TKDBRowsetRow* Row) {
    FManager.PutRow(FRow);
    FRow = Row;
  }
  TKDBRowsetRow* operator->() const { return FRow; }
  TKDBRowsetRow* Get() const { return FRow; }

 private:
  TKDBRowsetManager& FManager;
  TKDBRowsetRow* FRow = nullptr;  // borrowed from the cache while held
};

}  // namespace

bool TKDBRowsetManager::VerifyBuffers(bool& FoundErrors, bool RepairErrors) {
  FoundErrors = false;
  KString name = ReadBufferName();
  auto report = [&](const KString& Msg) {
    LogVerificationError(Msg, nullptr, RepairErrors);
    FoundErrors = true;
  };
  FRowsetTable->StartProgress(u"Verifying rows (structure-only)");
  struct TEnd {
    TKDBRowsetFileTable* Table;
    ~TEnd() { Table->EndProgress(); }
  } end{FRowsetTable};

  const int32_t last = ReadLastNumber();
  const int32_t readAhead = ReadMaxReadAheadBufferCount();
  bool proceed = true;
  bool cutFreeList = false;
  TRowHold row(*this);
  bool changes = false;

  // 1. The free list, from its head while the links stay in the file.
  TKDBSparseBitmap visited(true, false, 0);
  int32_t number = ReadStoredNextFreeNumber();
  while (proceed && number > 0 && number <= last) {
    row.Reset(FetchRow(number, true, 1, readAhead, changes));
    if (row.Get() == nullptr) RaiseRowCorrupt(number, u"The file changed on disk during its verification");
    visited.SetBit(number);
    int32_t next = row->ReadNextNumber();
    KString finding;
    if (row->ReadStatus() != rsDeleted)
      finding = FormatText(u"Invalid next free %s pointer (%s)", {name, IntToKStr(number)});
    else if (next < 0 || next > last + 1)
      finding = FormatText(u"Invalid next free %s pointer (%s)", {name, IntToKStr(next)});
    else if (next != 0 && visited.BitSet(next))
      finding = FormatText(u"Recursive next %s pointer (%s)", {name, IntToKStr(next)});
    if (!finding.empty()) {
      report(finding);
      if (RepairErrors) {
        if (row->ReadStatus() == rsDeleted) row->WriteNextNumber(0);
        WriteNextFreeNumber(0);
        cutFreeList = true;
      }
      break;
    }
    number = next;
    proceed = ReadTableManager()->CheckProgressInterval(0);
  }

  // 2. Every row. A repaired free list is rebuilt from every deleted row.
  TKDBSparseBitmap rowIDs(true, false, 0);
  TKDBColumns* columns = FRowsetTable->ReadRowColumns();
  const TKDBSelectedColumns& identity = columns->ReadIdentityColumns();
  std::vector<int32_t> highestValues(FLastValues.size(), INT32_MIN);
  TKDBRowsetRowValues identityValues(ReadCharacterSet(), *columns, nullptr, nullptr);
  int32_t liveCount = 0;
  int32_t highestRowID = 0;
  int32_t highestVersion = 0;
  bool scanned = true;
  for (number = 1; number <= last; ++number) {
    if (!proceed) {
      scanned = false;
      break;
    }
    row.Reset(FetchRow(number, true, 1, readAhead, changes));
    if (row.Get() == nullptr) RaiseRowCorrupt(number, u"The file changed on disk during its verification");
    KString rowText = IntToKStr(number);
    uint8_t status = row->ReadStatus();
    if (status != rsLive && status != rsDeleted && status != rsReused) {
      // The values may well be sound: keep the row live and let the checks below judge it.
      report(FormatText(u"Invalid %s %s status (%s)", {name, rowText, IntToKStr(status)}));
      if (RepairErrors) row->WriteStatus(rsLive);
      status = rsLive;
    }
    if (status == rsDeleted) {
      if (RepairErrors && cutFreeList) {
        SetNextFreeRow(row.Get());
        row->WriteModified(true);
      }
    } else {
      if (row->ReadNextNumber() != 0) {
        report(FormatText(u"Invalid next %s pointer (%s)", {name, IntToKStr(row->ReadNextNumber())}));
        if (RepairErrors) row->WriteNextNumber(0);
      }
      if (row->ReadVersion() < 0) {
        report(FormatText(u"Invalid %s %s version (%s)", {name, rowText, IntToKStr(row->ReadVersion())}));
        if (RepairErrors) row->WriteVersion(GetLastVersion());
      }
      if (row->ReadUpdateCounter() < 0) {
        report(FormatText(u"Invalid %s %s update counter (%s)",
                          {name, rowText, IntToKStr(row->ReadUpdateCounter())}));
        if (RepairErrors) row->WriteUpdateCounter(1);
      }
      // A string count above the column's length alone may be left to the table's check of the
      // rows, which names the row by its key and keeps the column's length of the text.
      for (int32_t damaged = row->FindDamagedColumn(FLeaveOverlongStrings); damaged >= 0;
           damaged = row->FindDamagedColumn(FLeaveOverlongStrings)) {
        const TKDBRowColumn& column = *columns->GetColumn(damaged);
        report(FormatText(u"Invalid %s %s value (%s)", {name, rowText, column.ReadName()}));
        if (!RepairErrors) break;
        // The stored count cannot be trusted: the value becomes NULL with an empty slot.
        uint8_t* slot = row->ReadBufferStream().ReadMemory() + column.ReadRowOffset();
        std::fill(slot, slot + 1 + std::min<int64_t>(column.ReadSize(), 2), uint8_t{0});
        row->WriteModified(true);
      }
      int32_t rowID = row->ReadRowID();
      if (rowID <= 0 || rowIDs.BitSet(rowID)) {
        report(FormatText(u"Invalid %s %s ID (%s)", {name, rowText, IntToKStr(rowID)}));
        if (RepairErrors) {
          rowID = GetLastRowID();
          row->WriteRowID(rowID);
        }
      }
      if (rowID > 0) rowIDs.SetBit(rowID);
      highestRowID = std::max(highestRowID, rowID);
      ++liveCount;
      identityValues.WriteRow(row.Get());
      for (int32_t index = 0; index < identity.ReadCount(); ++index) {
        TKDBColumn* column = identity.GetColumn(index);
        size_t position = static_cast<size_t>(column->ReadPosition());
        if (!column->ReadIdentity() || position >= highestValues.size()) continue;
        TKDBRowValue* value = identityValues.GetValue(column->ReadPosition());
        if (!value->ReadNull())
          highestValues[position] = std::max(highestValues[position], value->ReadAsInteger());
      }
      identityValues.WriteRow(nullptr);
    }
    highestVersion = std::max(highestVersion, row->ReadVersion());
    proceed = ReadTableManager()->CheckProgressInterval(
        static_cast<int32_t>(std::lround(static_cast<double>(number) / last * 100.0)));
    if (RepairErrors) row->CheckDamage();
  }
  row.Reset(nullptr);
  if (!scanned) return false;

  // 3. The header's counters against the rows.
  if (FRowCount != liveCount) {
    report(FormatText(u"Invalid %s count (%s)", {name, IntToKStr(FRowCount)}));
    if (RepairErrors) SetRowCount(liveCount);
  }
  if (FLastRowID < highestRowID) {
    report(FormatText(u"Invalid last %s ID (%s)", {name, IntToKStr(FLastRowID)}));
    if (RepairErrors) WriteLastRowID(highestRowID);
  }
  if (FLastVersion < highestVersion) {
    report(FormatText(u"Invalid last %s version (%s)", {name, IntToKStr(FLastVersion)}));
    if (RepairErrors) WriteLastVersion(highestVersion);
  }
  for (size_t position = 0; position < highestValues.size(); ++position) {
    if (highestValues[position] == INT32_MIN || FLastValues[position] >= highestValues[position]) continue;
    report(FormatText(u"Invalid last %s identity value (%s)", {name, IntToKStr(FLastValues[position])}));
    if (RepairErrors) SetLastValue(static_cast<int32_t>(position), highestValues[position]);
  }
  return proceed;
}

}  // namespace kdb
