// The row navigator: moves in physical row order over a private copy of the row reached, the
// search scan, and the row insert, update and delete that the table manager calls.
#include <algorithm>
#include <cstring>
#include <utility>

#include "engine/base/kdbstring.h"
#include "engine/catalog/kdbconfig_column.h"
#include "engine/storage/kdbstorage_rowset.h"

namespace kdb {

TKDBRowsetNavigator::TKDBRowsetNavigator(TKDBRowsetManager* Owner)
    : FRowsetManager(Owner), FRow(Owner->CreateNewRow()) {
  FRowValues = MakeValues();
  FSearchRowValues = MakeValues();
  FUpdateRowValues = MakeValues();
  FRowValues->WriteRow(FRow.get());
}

TKDBRowsetNavigator::~TKDBRowsetNavigator() = default;

std::unique_ptr<TKDBRowsetRowValues> TKDBRowsetNavigator::MakeValues() {
  TKDBRowsetFileTable* table = FRowsetManager->ReadRowsetTable();
  return std::make_unique<TKDBRowsetRowValues>(
      FRowsetManager->ReadTableManager()->ReadSettings().ReadCharacterSet(), *table->ReadRowColumns(),
      table->ReadRowBlobAccess(), table->ReadRowEvaluator());
}

void TKDBRowsetNavigator::WriteRow(TKDBRowsetRow* Row) {
  if (Row == nullptr) {
    ClearPosition();
    return;
  }
  if (HoldsStateOf(*Row)) return;  // the private copy holds this state of the row: its decoded values stay
  FRowValues->Reset();
  FRow->Assign(*Row);
  FRowFromBlock = false;
}

bool TKDBRowsetNavigator::HoldsStateOf(const TKDBRowsetRow& Row) const {
  return Row.ReadNumber() == FRow->ReadNumber() && Row.ReadVersion() == FRow->ReadVersion() &&
         Row.ReadUpdateCounter() == FRow->ReadUpdateCounter() && Row.ReadStatus() == FRow->ReadStatus();
}

bool TKDBRowsetNavigator::ReachCached(int32_t RowNumber) {
  TKDBRowsetRow* cached = FRowsetManager->PeekCachedRow(RowNumber);
  if (cached == nullptr) return false;
  WriteRow(cached);
  return true;
}

bool TKDBRowsetNavigator::ReachFromBlock(int32_t RowNumber) {
  if (FFetchIntoCache || !FRowsetManager->ReadRowFromBlock(RowNumber, FBlockRow)) return false;
  if (HoldsStateOf(*FBlockRow)) return true;  // as WriteRow: the decoded values stay
  // The row read is the same size as the private one and nobody else holds either: the two
  // trade places instead of the bytes being copied across.
  std::swap(FRow, FBlockRow);
  FRowValues->WriteRow(FRow.get());
  FRowFromBlock = true;
  return true;
}

bool TKDBRowsetNavigator::ReachThroughCache(int32_t RowNumber, int32_t Direction, int32_t ReadAheadRows,
                                            bool& FoundChanges) {
  TKDBRowsetRow* row =
      FRowsetManager->GetRow(RowNumber, ReadAheadRows > 1, Direction, ReadAheadRows, FoundChanges);
  if (FoundChanges || row == nullptr) return false;
  try {
    WriteRow(row);
  } catch (...) {
    FRowsetManager->PutRow(row);
    throw;
  }
  FRowsetManager->PutRow(row);
  return true;
}

int32_t TKDBRowsetNavigator::ReadRowCount() {
  return FRowsetManager->ReadRowCount();
}

void TKDBRowsetNavigator::ClearPosition() {
  FRowFromBlock = false;
  FRow = FRowsetManager->CreateNewRow();
  FRowValues->WriteRow(FRow.get());
  FRowValues->Clear();
}

bool TKDBRowsetNavigator::IsRowValid(int32_t RowNumber, int32_t Direction, bool& PastRange) {
  // The row under examination: the search's while it scans, else the private row.
  const TKDBRowsetRow* row = FSearchRow != nullptr ? FSearchRow : FRow.get();
  if (row->ReadNumber() == RowNumber && row->ReadStatus() == rsDeleted) {
    PastRange = false;
    return false;
  }
  return TKDBNavigator::IsRowValid(RowNumber, Direction, PastRange);
}

int32_t TKDBRowsetNavigator::ReadRowNumber() {
  return FRow->ReadNumber();
}

void TKDBRowsetNavigator::ClearEmpty() {
  ClearPosition();
  SetBoF(true);
  SetEoF(true);
}

bool TKDBRowsetNavigator::Reach(int32_t RowNumber, int32_t Direction, int32_t ReadAheadRows,
                                bool& FoundChanges) {
  FoundChanges = false;
  // The private copy is all a move keeps of the row: a buffer of the cache taken for it would
  // only push out one a later fetch wants.
  return ReachCached(RowNumber) || ReachFromBlock(RowNumber) ||
         ReachThroughCache(RowNumber, Direction, ReadAheadRows, FoundChanges);
}

bool TKDBRowsetNavigator::First(bool& FoundChanges) {
  FoundChanges = false;
  if (FRowsetManager->ReadLastNumber() < 1) {
    ClearEmpty();
    return false;
  }
  if (!Reach(1, NavigateForward, FRowsetManager->ReadMaxReadAheadBufferCount(), FoundChanges)) return false;
  SetBoF(true);
  SetEoF(false);
  ValidatePosition(NavigateForward, FoundChanges);
  return !FoundChanges && !ReadEoF();
}

void TKDBRowsetNavigator::Next(bool& FoundChanges) {
  MoveNext(FoundChanges);
}

bool TKDBRowsetNavigator::MoveNext(bool& FoundChanges) {
  FoundChanges = false;
  int32_t last = FRowsetManager->ReadLastNumber();
  if (last < 1) {
    ClearEmpty();
    return false;
  }
  if (ReadRowNumber() >= last) {
    SetBoF(false);
    SetEoF(true);
    ValidatePosition(NavigateBackward, FoundChanges);
    return false;
  }
  if (!Reach(ReadRowNumber() + 1, NavigateForward, FRowsetManager->ReadMaxReadAheadBufferCount(),
             FoundChanges))
    return false;
  SetBoF(false);
  SetEoF(false);
  ValidatePosition(NavigateForward, FoundChanges);
  return !FoundChanges && !ReadEoF();
}

void TKDBRowsetNavigator::Prior(bool& FoundChanges) {
  MovePrior(FoundChanges);
}

bool TKDBRowsetNavigator::MovePrior(bool& FoundChanges) {
  FoundChanges = false;
  if (FRowsetManager->ReadLastNumber() < 1) {
    ClearEmpty();
    return false;
  }
  if (ReadRowNumber() < 2) {
    SetBoF(true);
    SetEoF(false);
    ValidatePosition(NavigateForward, FoundChanges);
    return false;
  }
  if (!Reach(ReadRowNumber() - 1, NavigateBackward, FRowsetManager->ReadMaxReadAheadBufferCount(),
             FoundChanges))
    return false;
  SetBoF(false);
  SetEoF(false);
  ValidatePosition(NavigateBackward, FoundChanges);
  return !FoundChanges && !ReadBoF();
}

bool TKDBRowsetNavigator::Last(bool& FoundChanges) {
  FoundChanges = false;
  int32_t last = FRowsetManager->ReadLastNumber();
  if (last < 1) {
    ClearEmpty();
    return false;
  }
  // Forward from the last row with the full count: only that row is read.
  if (!Reach(last, NavigateForward, FRowsetManager->ReadMaxReadAheadBufferCount(), FoundChanges))
    return false;
  SetBoF(false);
  SetEoF(true);
  ValidatePosition(NavigateBackward, FoundChanges);
  return !FoundChanges && !ReadBoF();
}

bool TKDBRowsetNavigator::GotoNumber(int32_t NewNumber, int32_t Direction, bool& FoundChanges) {
  FoundChanges = false;
  int32_t last = FRowsetManager->ReadLastNumber();
  if (last < 1) {
    ClearEmpty();
    return false;
  }
  int32_t target = NewNumber < 1 ? 1 : (NewNumber > last ? last : NewNumber);
  if (!ReachCached(target) && !ReachFromBlock(target)) {
    // The read-ahead matters only for a row still to be read: working it out walks the keys of
    // an indexed cursor.
    int32_t readAhead =
        FRowsetManager->ReadCached(target)
            ? 1
            : GetReadAhead(NewNumber, Direction, FRowsetManager->ReadMaxReadAheadBufferCount());
    if (!ReachThroughCache(target, Direction, readAhead, FoundChanges)) return false;
  }
  SetBoF(NewNumber < 1);
  SetEoF(NewNumber > last);
  return true;
}

void TKDBRowsetNavigator::GotoSequenceNumber(int32_t NewSequenceNumber, bool& FoundChanges) {
  GotoNumber(NewSequenceNumber, 0, FoundChanges);
}

int32_t TKDBRowsetNavigator::Search(TKDBValues& SearchValues, int32_t PartialLength, bool CaseInsensitive,
                                    bool& FoundChanges) {
  FoundChanges = false;
  int32_t last = FRowsetManager->ReadLastNumber();
  if (last < 1) {
    ClearEmpty();
    return 1;
  }
  int32_t readAhead = FRowsetManager->ReadMaxReadAheadBufferCount();
  for (int32_t number = 1; number <= last; ++number) {
    FSearchRow = FRowsetManager->GetRow(number, true, NavigateForward, readAhead, FoundChanges);
    if (FoundChanges || FSearchRow == nullptr) {
      FSearchRow = nullptr;
      return 1;
    }
    int32_t result = 1;
    try {
      bool pastRange = false;
      bool counts = IsRowValid(number, NavigateForward, pastRange);
      if (counts) {
        FSearchRowValues->WriteRow(FSearchRow);
        if (FSearchRowValues->Compare(SearchValues, PartialLength, CaseInsensitive) == 0) {
          WriteRow(FSearchRow);
          SetBoF(false);
          SetEoF(false);
          result = 0;
        } else if (number == last) {
          WriteRow(FSearchRow);
          SetBoF(false);
          SetEoF(true);
        }
      }
    } catch (...) {
      FSearchRowValues->WriteRow(nullptr);
      FRowsetManager->PutRow(std::exchange(FSearchRow, nullptr));
      throw;
    }
    FSearchRowValues->WriteRow(nullptr);
    FRowsetManager->PutRow(std::exchange(FSearchRow, nullptr));
    if (result == 0) return 0;
  }
  return 1;
}

// ---- Changes -------------------------------------------------------------------------------------

namespace {

// Hands the row being written back to the cache, and unbinds its values, on every path.
// Values left unbound were reset when last unbound: a write that never bound them spares it.
struct TUpdateRowRelease {
  TKDBRowsetManager& Manager;
  TKDBRowsetRow*& Row;
  TKDBRowsetRowValues& Values;
  ~TUpdateRowRelease() {
    if (Values.ReadRow() != nullptr) Values.WriteRow(nullptr);
    Manager.PutRow(std::exchange(Row, nullptr));
  }
};

}  // namespace

TKDBRowsetRow* TKDBRowsetNavigator::FetchLiveRow(int32_t ExistingNumber) {
  // A number outside the file would append a row; a deleted row would be written twice into
  // the free list: both are the caller's stale view of a changed file.
  if (ExistingNumber < 1 || ExistingNumber > FRowsetManager->ReadLastNumber())
    FRowsetManager->RaiseRowCorrupt(ExistingNumber, u"The row does not exist");
  // The row's copy last read from a block was parsed already: a fetch reading the same bytes
  // again takes its fields.
  TKDBRowsetRow* row;
  FRowsetManager->WriteParsedTwin(FBlockRow.get());
  try {
    // Most rows a change writes were just read by its cursor: taken from the cache at once.
    row = FRowsetManager->HoldCachedRow(ExistingNumber);
    if (row == nullptr) row = FRowsetManager->GetRow(ExistingNumber, false, 0, 0);
  } catch (...) {
    FRowsetManager->WriteParsedTwin(nullptr);
    throw;
  }
  FRowsetManager->WriteParsedTwin(nullptr);
  if (row->ReadStatus() == rsDeleted) {
    FRowsetManager->PutRow(row);
    FRowsetManager->RaiseRowCorrupt(ExistingNumber, u"The row is deleted");
  }
  return row;
}

void TKDBRowsetNavigator::Insert(int32_t NewVersion, TKDBRowValues& NewValues, int32_t& NewNumber,
                                 int32_t& NewUpdateCounter) {
  // A row off the free list that takes the slots straight keeps no byte of its deleted values
  // (no BLOB chains to take over): they need not be read. A reused row is one off the list, so
  // for it this is TakesSlotsStraight's answer.
  const bool straightOffList = FRowsetManager->ReadStoredNextFreeNumber() != 0 && TakesSlotsStraight(NewValues);
  FUpdateRow = FRowsetManager->GetNextFreeRow(straightOffList);
  TUpdateRowRelease release{*FRowsetManager, FUpdateRow, *FUpdateRowValues};
  NewNumber = FUpdateRow->ReadNumber();
  FUpdateRow->WriteVersion(NewVersion);
  FUpdateRow->IncUpdateCounter();
  NewUpdateCounter = FUpdateRow->ReadUpdateCounter();
  // Values without large objects have no chains to clear and no streams to save.
  const bool blobs = NewValues.ReadColumns().ReadBlobColumns().ReadCount() != 0;
  if (FUpdateRow->ReadStatus() == rsReused) {
    if (straightOffList) {
      // No BLOB chains to take over: the deleted row's bytes are cleared as its values' Clear
      // clears them, and the slots below go in straight, as into a fresh row.
      TKDBMemoryStream& bytes = FUpdateRow->ReadBufferStream();
      if (bytes.ReadSize() > 0) std::memset(bytes.ReadMemory(), 0, static_cast<size_t>(bytes.ReadSize()));
    } else {
      // The new values take over the deleted row's BLOB chains, rewritten in place.
      FUpdateRowValues->WriteRow(FUpdateRow);
      NewValues.SetBlobBlockNumbers(*FUpdateRowValues);
      FUpdateRowValues->Clear();
    }
    FUpdateRow->WriteStatus(rsLive);
  } else if (blobs) {
    NewValues.ClearBlobBlockNumbers();
  }
  if (blobs) NewValues.SaveBlobStreams(NewVersion);
  // A row without large objects, fresh or reused, takes the slots straight, its values never
  // bound: the bytes Assign would write, and the identity values read from the same bytes in
  // NewValues.
  const bool bound = FUpdateRowValues->ReadRow() != nullptr;
  if (bound || !CopyColumnSlots(NewValues, *FUpdateRow)) {
    if (!bound) FUpdateRowValues->WriteRow(FUpdateRow);
    FUpdateRowValues->Assign(NewValues);
  }
  FUpdateRow->WriteModified(true);
  FRowsetManager->WriteLastRowID(MaxInteger(FRowsetManager->ReadLastRowID(), FUpdateRow->ReadRowID()));
  FRowsetManager->WriteLastVersion(FUpdateRow->ReadVersion());
  FRowsetManager->RaiseLastValues(FUpdateRowValues->ReadRow() != nullptr ? *FUpdateRowValues
                                                                          : static_cast<TKDBRowValues&>(NewValues));
  FRowsetManager->IncRowCount();
}

void TKDBRowsetNavigator::Update(TKDBRowValues& ExistingValues, int32_t ExistingNumber,
                                 int32_t& ExistingUpdateCounter) {
  FUpdateRow = FetchLiveRow(ExistingNumber);
  TUpdateRowRelease release{*FRowsetManager, FUpdateRow, *FUpdateRowValues};
  FUpdateRow->IncUpdateCounter();
  ExistingUpdateCounter = FUpdateRow->ReadUpdateCounter();
  // Values without large objects have no streams to save.
  if (ExistingValues.ReadColumns().ReadBlobColumns().ReadCount() != 0)
    ExistingValues.SaveBlobStreams(FUpdateRow->ReadVersion());
  if (!CopyColumnSlots(ExistingValues, *FUpdateRow)) {
    FUpdateRowValues->WriteRow(FUpdateRow);
    FUpdateRowValues->Assign(ExistingValues);
  }
  FUpdateRow->WriteModified(true);
}

bool TKDBRowsetNavigator::TakesSlotsStraight(TKDBRowValues& From) const {
  // A large object still changed in From lives in its stream alone: only the row values'
  // Assign carries it over.
  return From.ReadBufferStream() != nullptr && FUpdateRowValues->ReadColumns().ReadBlobColumns().ReadCount() == 0;
}

bool TKDBRowsetNavigator::CopyColumnSlots(TKDBRowValues& From, TKDBRowsetRow& Row) {
  if (!TakesSlotsStraight(From)) return false;
  TKDBMemoryStream* source = From.ReadBufferStream();
  // What Assign writes into the bound row, byte for byte: the slots as far as the shorter of
  // the two buffers reaches, the header left to the row. A stored row is padded to a whole
  // number of 8 bytes where a cursor's row ends with its last slot; the padding stays as it is.
  TKDBMemoryStream& target = Row.ReadBufferStream();
  const int64_t count = std::min(target.ReadSize(), source->ReadSize()) - RowHeaderSize;
  if (count > 0)
    std::memmove(target.ReadMemory() + RowHeaderSize, source->ReadMemory() + RowHeaderSize,
                 static_cast<size_t>(count));
  return true;
}

void TKDBRowsetNavigator::Delete(TKDBRowValues&, int32_t ExistingNumber, int32_t& ExistingUpdateCounter) {
  FUpdateRow = FetchLiveRow(ExistingNumber);
  TUpdateRowRelease release{*FRowsetManager, FUpdateRow, *FUpdateRowValues};
  FUpdateRow->WriteStatus(rsDeleted);
  FUpdateRow->IncUpdateCounter();
  ExistingUpdateCounter = FUpdateRow->ReadUpdateCounter();
  FRowsetManager->SetNextFreeRow(FUpdateRow);
  FRowsetManager->DecRowCount();
}

}  // namespace kdb
