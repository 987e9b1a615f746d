// The list of slow statements that statement logging keeps, slowest first.
#include <algorithm>

#include "engine/base/kdbdatetime.h"
#include "engine/base/kdbenginemgr.h"
#include "engine/base/kdbenginemgr_guard.h"

namespace kdb {

namespace {

// Keeps a bounded list ordered by falling execution time, so the entries worth keeping stand at
// the front and trimming cuts from the back. Add finds the place of a new entry by binary search
// through InsertPosition, and Clear uses the same search to find where to cut. Changes run under
// the write lock of FLock, while a reader brackets its walk through the list with BeginRead and
// EndRead.
constexpr size_t CapacityStep = 128;

}  // namespace

TKDBLoggedStatements::TKDBLoggedStatements(int32_t AMaxCount) : FMaxCount(std::max(AMaxCount, 0)) {}

int32_t TKDBLoggedStatements::ReadMaxCount() {
  TKDBEngineReadGuard guard(FLock);
  return FMaxCount;
}

void TKDBLoggedStatements::WriteMaxCount(int32_t Value) {
  TKDBEngineWriteGuard guard(FLock);
  Value = std::max(Value, 0);
  // Entries are sorted slowest first, so shrinking drops the fastest ones.
  if (static_cast<size_t>(Value) < FStatements.size()) FStatements.resize(static_cast<size_t>(Value));
  FMaxCount = Value;
}

// Takes no lock, so the caller must hold FLock. The result is the index of the first entry that
// ran no longer than ExecutionTime: for 900, 500, 500, 100 and a time of 500 it is 1, which puts a
// new entry ahead of older equal ones.
size_t TKDBLoggedStatements::InsertPosition(int64_t ExecutionTime) const {
  auto position = std::partition_point(FStatements.begin(), FStatements.end(),
                                       [ExecutionTime](const std::unique_ptr<TKDBLoggedStatement>& entry) {
                                         return entry->FExecutionTime > ExecutionTime;
                                       });
  return static_cast<size_t>(position - FStatements.begin());
}

void TKDBLoggedStatements::Add(const KString& AUserName, const KString& AProcessName, int32_t ASessionID,
                               const KString& ASessionName, const KString& ASessionDescription,
                               const KString& ADatabaseName, const KString& ASQL, uint32_t AExecutionTime,
                               int32_t ARowsAffected) {
  TKDBEngineWriteGuard guard(FLock);
  if (FMaxCount < 1) return;
  std::unique_ptr<TKDBLoggedStatement> entry;
  if (FStatements.size() >= static_cast<size_t>(FMaxCount)) {
    entry = std::move(FStatements.back());  // the fastest leaves; its object is reused
    // The moved-from slot is null and must go before InsertPosition runs, which dereferences the
    // entries it probes.
    FStatements.pop_back();
  } else {
    if (FStatements.size() == FStatements.capacity())
      FStatements.reserve(FStatements.capacity() + CapacityStep);
    entry = std::make_unique<TKDBLoggedStatement>();
  }
  // Every field is overwritten, since a reused object still holds the previous statement's values.
  entry->FDateTime = CurrentTimeStamp(false);
  entry->FUserName = AUserName;
  entry->FProcessName = AProcessName;
  entry->FSessionID = ASessionID;
  entry->FSessionName = ASessionName;
  entry->FSessionDescription = ASessionDescription;
  entry->FDatabaseName = ADatabaseName;
  entry->FSQL = ASQL;
  entry->FExecutionTime = AExecutionTime;
  entry->FRowsAffected = ARowsAffected;
  size_t position = InsertPosition(AExecutionTime);
  FStatements.insert(FStatements.begin() + static_cast<std::ptrdiff_t>(position), std::move(entry));
}

void TKDBLoggedStatements::Clear(int32_t MinExecutionTime) {
  TKDBEngineWriteGuard guard(FLock);
  // A search for 0 would keep every entry with a time above 0, so emptying the list needs its own
  // branch.
  if (MinExecutionTime == 0) {
    FStatements.clear();
    return;
  }
  FStatements.resize(InsertPosition(MinExecutionTime));
}

// Waits without a time limit; each call needs a matching EndRead, or Add, Clear and WriteMaxCount
// stay blocked.
void TKDBLoggedStatements::BeginRead() {
  FLock.EnterRead(InfiniteWait);
}

void TKDBLoggedStatements::EndRead() {
  FLock.LeaveRead();
}

}  // namespace kdb
