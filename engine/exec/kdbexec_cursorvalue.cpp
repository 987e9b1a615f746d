// The joined-row walk of a FROM source: live rows only (deleted rows skipped), joins restarted
// for every new row of the source that holds them, and the innermost join advanced first.
#include "engine/exec/kdbexec_cursorvalue.h"

#include <atomic>
#include <typeinfo>

#include "engine/base/kdberror.h"
#include "engine/base/kdbstring.h"
#include "engine/exec/kdbexec_cursor.h"
#include "engine/exec/kdbexec_exprfilter.h"
#include "engine/exec/kdbexec_view.h"
#include "engine/local/kdblocal_database.h"
#include "engine/sql/kdbexpr_token.h"

namespace kdb {

bool CursorStillRegistered(TKDBLocalDatabaseManager* Database, const TKDBCursor* Cursor) {
  if (Database == nullptr) return false;
  int32_t handle = 0;
  TKDBHandleObject* object = nullptr;
  while (Database->ReadCursors().NextObject(handle, object))
    if (object == Cursor) return true;
  return false;
}

TKDBCursorValue::TKDBCursorValue(TKDBLocalExprEvaluator* EvaluatorToUse, int32_t CharacterSetToUse,
                                 TKDBExprToken* TableToken)
    : TKDBReferenceValue(CharacterSetToUse), FEvaluator(EvaluatorToUse), FToken(TableToken) {}

TKDBCursorValue::~TKDBCursorValue() {
  FActiveRow.reset();
  TKDBLocalCursor* cursor = FCursor.release();
  try {
    if (cursor != nullptr && CursorStillRegistered(FDatabaseManager, cursor)) delete cursor;
  } catch (...) {
  }
  TKDBLocalDatabaseManager* database = FDatabaseManager;
  FDatabaseManager = nullptr;
  try {
    if (database != nullptr) database->Close(false);
  } catch (...) {
    // A destructor never throws; the database's own close logs its failure.
  }
}

void TKDBCursorValue::NewRowStamp() {
  // One counter for every cursor value of the process: a stamp is never handed out twice.
  static std::atomic<uint64_t> lastStamp{0};
  FRowStamp = lastStamp.fetch_add(1, std::memory_order_relaxed) + 1;
}

void TKDBCursorValue::ClosedCursorError(const KString& Name, int32_t Line, int32_t Column) {
  throw EKDBException(1000,
                      FormatText(u"An error occurred with the cursor %s at line %s and column %s (%s)",
                                 {Name, IntegerToStr(Line), IntegerToStr(Column),
                                  KString(u"An attempt was made to access a closed cursor")}),
                      Line, Column);
}

std::unique_ptr<TKDBLocalCursor> TKDBCursorValue::OpenCursor(TKDBLocalDatabaseManager& Database) {
  TKDBCursor* opened = Database.OpenQueryTable(FToken->ReadSourceName(), FToken->ReadName(), false);
  return std::unique_ptr<TKDBLocalCursor>(static_cast<TKDBLocalCursor*>(opened));
}

bool TKDBCursorValue::ViewParamsChanged() const {
  for (int32_t index = 0; index < FCursor->ReadViewManagerCount(); ++index) {
    auto* view = dynamic_cast<TKDBViewManager*>(FCursor->ReadViewManager(index));
    TKDBViewQueryManager* query = view != nullptr ? view->ReadQueryManager() : nullptr;
    if (query != nullptr && query->ParamValuesChanged()) return true;
  }
  return false;
}

void TKDBCursorValue::Open() {
  if (FCursor != nullptr && ViewParamsChanged()) {
    // The view's query runs again for the new values, for a live result with a new filter.
    // The new cursor is made before the old one goes, so the view and its tables stay open
    // (the enclosing query holds their managers).
    std::unique_ptr<TKDBLocalCursor> cursor = OpenCursor(*FDatabaseManager);
    std::unique_ptr<TKDBCursorRow> row = cursor->CreateRow(true);
    FActiveRow = std::move(row);
    FCursor = std::move(cursor);
    NewRowStamp();
  } else if (FCursor != nullptr) {
    FCursor->Refresh();
  } else {
    TKDBEvaluatorContext* context = FEvaluator->ReadContext();
    TKDBLocalDatabaseManager* database = nullptr;
    if (!FToken->ReadDatabaseName().empty()) {
      TKDBDatabaseManager* current = context != nullptr ? context->FCurrentDatabaseManager : nullptr;
      auto* local = dynamic_cast<TKDBLocalDatabaseManager*>(current);
      if (local == nullptr) RaiseStatementNotSupported(FToken);
      database = static_cast<TKDBLocalDatabaseManager*>(
          local->ReadSessionManager()->OpenDatabase(FToken->ReadDatabaseName(), ltShared));
    } else {
      database = dynamic_cast<TKDBLocalDatabaseManager*>(context != nullptr ? context->FCurrentDatabaseManager
                                                                             : nullptr);
      if (database == nullptr) RaiseStatementNotSupported(FToken);
      database->Open(ltShared);
    }
    FDatabaseManager = database;
    try {
      FCursor = OpenCursor(*database);
      FActiveRow = FCursor->CreateRow(true);
      NewRowStamp();
    } catch (...) {
      NewRowStamp();
      FActiveRow.reset();
      FCursor.reset();
      FDatabaseManager = nullptr;
      try {
        database->Close(false);
      } catch (...) {
      }
      throw;
    }
  }
  // The session's interval is read again for this run.
  FProgressClockSet = false;
  if (!FPositionOnOpen) return;
  FCursor->First();
  ReadActive();
}

int32_t TKDBCursorValue::ReadRowNumber() const {
  return FActiveRow != nullptr && !FNullRow ? FActiveRow->ReadNumber() : 0;
}

TKDBValue* TKDBCursorValue::GetColumnValue(int32_t Position) {
  if (FCursor == nullptr) ClosedCursorError(FToken->ReadName(), FToken->ReadLine(), FToken->ReadCol());
  return FActiveRow->ReadValues().GetValue(Position);
}

TKDBValue* TKDBCursorValue::GetReferencedValue() {
  if (FCursor == nullptr) ClosedCursorError(FToken->ReadName(), FToken->ReadLine(), FToken->ReadCol());
  TKDBCursorColumns& columns = FCursor->ReadCursorColumns();
  for (int32_t index = 0; index < columns.ReadCount(); ++index) {
    TKDBCursorColumn* column = columns.GetCursorColumn(index);
    if (!column->ReadHidden())
      return FActiveRow->ReadValues().GetValue(column->ReadSourceColumn()->ReadPosition());
  }
  return nullptr;
}

TKDBCursorValue* TKDBCursorValue::JoinTarget(const TJoin& Join) const {
  TKDBValue* value = Join.Target != nullptr ? Join.Target->ReadValue() : nullptr;
  // The class is final, so its exact type answers what a cast would, for every step of a walk.
  if (value == nullptr || typeid(*value) != typeid(TKDBCursorValue)) RaiseStatementNotSupported(Join.Join);
  return static_cast<TKDBCursorValue*>(value);
}

void TKDBCursorValue::ResolveJoinTargets() {
  FJoinTargets.resize(FJoins.size());
  for (size_t index = 0; index < FJoins.size(); ++index) FJoinTargets[index] = JoinTarget(FJoins[index]);
}

bool TKDBCursorValue::IsFirstSource() const {
  TKDBExprToken* list = FToken->ReadUpperToken();
  return list == nullptr || list->ReadArgument(0) == FToken;
}

void TKDBCursorValue::ReadActive() {
  FCursor->GetCurrentRow(*FActiveRow, false);
  FNullRow = FCursor->ReadBoF() && FCursor->ReadEoF();
  if (FNullRow) FActiveRow->Initialize();
}

void TKDBCursorValue::StandOnNoRow() {
  // A move that ended on no row has shown Nulls already.
  if (FNullRow) return;
  FActiveRow->Initialize();
  FNullRow = true;
}

void TKDBCursorValue::ShowNullRow() {
  if (FCursor != nullptr) FActiveRow->Initialize();
  FNullRow = true;
  ShowJoinedNullRows();
}

void TKDBCursorValue::ShowJoinedNullRows() {
  for (const TJoin& join : FJoins) JoinTarget(join)->ShowNullRow();
}

void TKDBCursorValue::ShowExhaustedNullRow() {
  // A probe that met no row is the common case of a seek: its row is not cleared twice.
  if (FJoinAccess != nullptr && FNullRow)
    ShowJoinedNullRows();
  else
    ShowNullRow();
}

bool TKDBCursorValue::RowUsable() {
  if (FActiveRow->ReadStatus() != 0) return false;
  if (FRowConditions.empty()) return true;
  const TKDBExprToken* met = FJoinAccess != nullptr ? FJoinAccess->ReadMetCondition() : nullptr;
  for (TKDBExprToken* condition : FRowConditions) {
    if (condition == met) continue;
    FEvaluator->EvaluateToken(condition);
    TKDBValue* value = condition->ReadValue();
    if (value == nullptr || value->ReadNull() || !value->ReadAsBoolean()) return false;
  }
  return true;
}

void TKDBCursorValue::WriteJoinAccess(std::unique_ptr<TKDBJoinAccess> Access) {
  FJoinAccess = std::move(Access);
  FCandidates.clear();
  FCandidateAt = -1;
}

TKDBCursorValue::TStoredWalk TKDBCursorValue::WalkStoredRows(TKDBCallable<bool()> Visit) {
  auto visit = [&](TKDBRowsetRow*) { return Visit(); };
  return WalkStored<true>(visit);
}

template <bool TakeRows, typename TVisit>
TKDBCursorValue::TStoredWalk TKDBCursorValue::WalkStored(TVisit& Visit) {
  if (FCursor == nullptr) ClosedCursorError(FToken->ReadName(), FToken->ReadLine(), FToken->ReadCol());
  // A stop is carried out of the cursor's walk as a failure of the visit, which ends it.
  struct TStop {};
  auto visitStored = [&](TKDBRowsetRow* Stored) {
    FNullRow = false;
    if (TakeRows && Stored != nullptr) {
      TKDBLocalCursor::TakeStoredRow(*FActiveRow, *Stored);
      Stored = nullptr;
    }
    if (!Visit(Stored)) throw TStop{};
  };
  TStoredWalk result = swRefused;
  try {
    if (FCursor->WalkStoredRows(*FActiveRow, visitStored)) result = swWhole;
  } catch (const TStop&) {
    result = swStopped;
  }
  FActiveRow->Initialize();
  FNullRow = true;
  return result;
}

void TKDBCursorValue::ForEachLiveRow(TKDBCallable<void()> Start,
                                     TKDBCallable<void(TKDBCursorRow& Row, TKDBRowsetRow* Stored)> Visit) {
  if (FCursor == nullptr) ClosedCursorError(FToken->ReadName(), FToken->ReadLine(), FToken->ReadCol());
  Start();
  auto visitStored = [&](TKDBRowsetRow* Stored) {
    Visit(*FActiveRow, Stored);
    return true;
  };
  if (WalkStored<false>(visitStored) == swRefused) {
    Start();
    FCursor->First();
    ReadActive();
    while (!FNullRow && !FCursor->ReadEoF()) {
      if (FActiveRow->ReadStatus() == 0) Visit(*FActiveRow, nullptr);
      FCursor->Next();
      ReadActive();
    }
    FActiveRow->Initialize();
    FNullRow = true;
  }
}

TKDBCursorValue::TStoredWalk TKDBCursorValue::WalkStoredJoinedRows(bool WantProgress, bool& Continue,
                                                                   TKDBCallable<bool()> Visit) {
  const int32_t lastJoin = static_cast<int32_t>(FJoins.size()) - 1;
  // A source without joins is its stored rows' walk alone (a row a time counts there).
  if (lastJoin < 0) return WalkStoredRows(Visit);
  bool resolved = false;
  // One stored row, as FirstLiveRow or NextLiveRow and then SeekFrom and AdvanceJoin meet it.
  auto visitRow = [&]() {
    if (!RowUsable()) return true;
    if (!resolved) {
      ResolveJoinTargets();
      resolved = true;
    }
    bool found = FirstJoinRows(false, WantProgress, Continue);
    if (!Continue) return false;
    if (!found) {
      if (WantProgress) Continue = CheckProgress();
      return Continue;
    }
    do {
      if (!Visit()) return false;
      found = AdvanceJoin(lastJoin, false, WantProgress, Continue);
    } while (found);
    return Continue;
  };
  const TStoredWalk result = WalkStoredRows(visitRow);
  ShowNullRow();
  return result;
}

void TKDBCursorValue::StandOnCandidate(int64_t Index, bool Backward) {
  const int64_t count = static_cast<int64_t>(FCandidates.size());
  for (; Index >= 0 && Index < count; Index += Backward ? -1 : 1) {
    if (!FJoinAccess->ReadCandidate(FCandidates[static_cast<size_t>(Index)], *FCursor, *FActiveRow)) continue;
    FNullRow = false;
    if (RowUsable()) {
      FCandidateAt = Index;
      return;
    }
  }
  FCandidateAt = Backward ? -1 : count;
  FActiveRow->Initialize();
  FNullRow = true;
}

// Skips rows that are gone (status other than 0) or fail the row conditions, in the direction
// of the move.
void TKDBCursorValue::FirstLiveRow() {
  if (FJoinAccess != nullptr) return StandOnCandidate(0, false);
  FCursor->First();
  ReadActive();
  while (!FNullRow && !FCursor->ReadEoF() && !RowUsable()) {
    FCursor->Next();
    ReadActive();
  }
}

void TKDBCursorValue::LastLiveRow() {
  if (FJoinAccess != nullptr) return StandOnCandidate(static_cast<int64_t>(FCandidates.size()) - 1, true);
  FCursor->Last();
  ReadActive();
  while (!FNullRow && !FCursor->ReadBoF() && !RowUsable()) {
    FCursor->Prior();
    ReadActive();
  }
}

void TKDBCursorValue::NextLiveRow() {
  if (FJoinAccess != nullptr) return StandOnCandidate(FCandidateAt + 1, false);
  do {
    FCursor->Next();
    ReadActive();
  } while (!FNullRow && !FCursor->ReadEoF() && !RowUsable());
}

void TKDBCursorValue::PriorLiveRow() {
  if (FJoinAccess != nullptr) return StandOnCandidate(FCandidateAt - 1, true);
  do {
    FCursor->Prior();
    ReadActive();
  } while (!FNullRow && !FCursor->ReadBoF() && !RowUsable());
}

bool TKDBCursorValue::Exhausted(bool Backward) const {
  // Candidates end with the source on no row; the cursor's own ends say nothing of them.
  if (FJoinAccess != nullptr) return FNullRow;
  return FNullRow || (Backward ? FCursor->ReadBoF() : FCursor->ReadEoF());
}

bool TKDBCursorValue::CheckProgress() {
  if (FProgressClockSet && !FProgressClock.Due()) return true;
  TKDBEvaluatorContext* context = FEvaluator->ReadContext();
  auto* database =
      dynamic_cast<TKDBLocalDatabaseManager*>(context != nullptr ? context->FDatabaseManager : nullptr);
  if (database == nullptr) return true;
  TKDBSessionManager* session = database->ReadSessionManager();
  if (!FProgressClockSet) {
    FProgressClock = TKDBClockStride(session->ReadProgressInterval());
    FProgressClockSet = true;
    FProgressClock.Due();  // this row is the stride's first
  }
  return session->CheckProgressInterval();
}

bool TKDBCursorValue::JoinMatches(const TJoin& Entry, const TKDBCursorValue& Target) {
  if (Entry.Kind == toCROSSJOIN) return true;
  const TKDBExprToken* join = Entry.Join;
  // An activated join filter showed only matching rows; an access only narrows them, unless it
  // knows its rows meet the condition.
  const TKDBJoinAccess* access = Target.FJoinAccess.get();
  if (join->ReadFilterObject() != nullptr && access == nullptr) return true;
  const TKDBExprToken* met = access != nullptr ? access->ReadMetCondition() : nullptr;
  const int32_t count = join->ReadNumArguments();
  // The common ON of one equality the access matched whole.
  if (met != nullptr && count == 1 && join->ReadArgument(0) == met) return true;
  // The ON condition is checked in the order its join filter chose.
  const auto* filter = dynamic_cast<const TKDBExprFilter*>(join->ReadFilterObject());
  const TKDBArrangedScope arranged(*FEvaluator, filter != nullptr ? &filter->ReadExpr() : nullptr);
  for (int32_t index = 0; index < count; ++index) {
    TKDBExprToken* condition = join->ReadArgument(index);
    if (condition == nullptr || condition == met) continue;
    FEvaluator->EvaluateToken(condition);
    TKDBValue* value = condition->ReadValue();
    if (value == nullptr || value->ReadNull() || !value->ReadAsBoolean()) return false;
  }
  return true;
}

bool TKDBCursorValue::StartJoin(const TJoin& Join, TKDBCursorValue& Target, bool Backward, bool WantProgress,
                                bool& Continue) {
  bool found = Backward ? Target.LastRow(WantProgress, Continue) : Target.FirstRow(WantProgress, Continue);
  while (found && Continue && !JoinMatches(Join, Target))
    found = Backward ? Target.PriorRow(WantProgress, Continue) : Target.NextRow(WantProgress, Continue);
  return found && Continue;
}

bool TKDBCursorValue::StepJoin(const TJoin& Join, TKDBCursorValue& Target, bool Backward, bool WantProgress,
                               bool& Continue) {
  bool found;
  do
    found = Backward ? Target.PriorRow(WantProgress, Continue) : Target.NextRow(WantProgress, Continue);
  while (found && Continue && !JoinMatches(Join, Target));
  return found && Continue;
}

bool TKDBCursorValue::FirstJoinRow(const TJoin& Join, TKDBCursorValue& Target, bool Backward,
                                   bool WantProgress, bool& Continue) {
  // A new row of this source: the target's rows are sought (or looked up) again for it, or
  // its join filter is evaluated again.
  if (Target.FJoinAccess != nullptr) {
    Target.FJoinAccess->Probe(Target.FCandidates);
    Target.FCandidateAt = -1;
  } else if (auto* filter = dynamic_cast<TKDBLocalFilter*>(Join.Join->ReadFilterObject())) {
    Continue = Target.FCursor->ActivateQueryFilter(filter->ReadHandle(), WantProgress);
    if (!Continue) return true;
  }
  bool found = StartJoin(Join, Target, Backward, WantProgress, Continue);
  if (!Continue) return true;
  if (!found && Join.Kind == toLEFTOUTERJOIN) {
    Target.ShowNullRow();
    return true;
  }
  return found;
}

bool TKDBCursorValue::FirstJoinRows(bool Backward, bool WantProgress, bool& Continue) {
  bool result = true;
  for (size_t index = 0; index < FJoins.size() && Continue; ++index)
    // Later joins are still positioned after an earlier one failed.
    result = FirstJoinRow(FJoins[index], *FJoinTargets[index], Backward, WantProgress, Continue) && result;
  return result;
}

void TKDBCursorValue::PositionJoins(bool Backward, bool WantProgress, bool& Continue) {
  for (size_t index = 0; index < FJoins.size() && Continue; ++index) {
    const TJoin& join = FJoins[index];
    if (Exhausted(Backward))
      JoinTarget(join)->ShowNullRow();
    else
      FirstJoinRow(join, *JoinTarget(join), Backward, WantProgress, Continue);
  }
}

// From the current row on, the first row of this source for which every join finds its rows.
bool TKDBCursorValue::SeekFrom(bool Backward, bool WantProgress, bool& Continue) {
  bool result = false;
  while (Continue && !Exhausted(Backward)) {
    result = FirstJoinRows(Backward, WantProgress, Continue);
    if (result) break;
    Backward ? PriorLiveRow() : NextLiveRow();
    if (WantProgress) Continue = CheckProgress();
  }
  if (Exhausted(Backward)) {
    ShowNullRow();
    return false;
  }
  return result;
}

bool TKDBCursorValue::FirstRow(bool WantProgress, bool& Continue) {
  if (FCursor == nullptr) ClosedCursorError(FToken->ReadName(), FToken->ReadLine(), FToken->ReadCol());
  FirstLiveRow();
  if (Exhausted(false)) {
    // An empty source shows Nulls, and so do the sources joined to it.
    ShowExhaustedNullRow();
    return false;
  }
  if (FJoins.empty()) return true;
  ResolveJoinTargets();
  return SeekFrom(false, WantProgress, Continue);
}

bool TKDBCursorValue::LastRow(bool WantProgress, bool& Continue) {
  if (FCursor == nullptr) ClosedCursorError(FToken->ReadName(), FToken->ReadLine(), FToken->ReadCol());
  LastLiveRow();
  if (Exhausted(true)) {
    ShowExhaustedNullRow();
    return false;
  }
  if (FJoins.empty()) return true;
  ResolveJoinTargets();
  return SeekFrom(true, WantProgress, Continue);
}

bool TKDBCursorValue::AdvanceJoin(int32_t Index, bool Backward, bool WantProgress, bool& Continue) {
  if (Index < 0) return false;
  const TJoin& join = FJoins[static_cast<size_t>(Index)];
  TKDBCursorValue* target = FJoinTargets[static_cast<size_t>(Index)];
  // A row of Nulls has no successor of its own.
  if (!target->FNullRow && StepJoin(join, *target, Backward, WantProgress, Continue)) return true;
  if (!Continue) return false;
  if (!AdvanceJoin(Index - 1, Backward, WantProgress, Continue)) return false;
  // An earlier join advanced: this one starts again for the new combination. A cross join's
  // access keys on its row conditions, which may read the target of an earlier join of this
  // list: its rows are looked up again. An ON condition reads no such target, and its probe
  // still holds.
  if (target->FJoinAccess != nullptr && join.Kind == toCROSSJOIN) {
    target->FJoinAccess->Probe(target->FCandidates);
    target->FCandidateAt = -1;
  }
  bool found = StartJoin(join, *target, Backward, WantProgress, Continue);
  if (!found && Continue && join.Kind == toLEFTOUTERJOIN) {
    target->ShowNullRow();
    return true;
  }
  return found;
}

bool TKDBCursorValue::NextRow(bool WantProgress, bool& Continue) {
  if (FCursor == nullptr) ClosedCursorError(FToken->ReadName(), FToken->ReadLine(), FToken->ReadCol());
  if (FNullRow) return false;
  if (FJoins.empty()) {
    NextLiveRow();
    if (Exhausted(false)) {
      StandOnNoRow();
      return false;
    }
    return true;
  }
  if (FJoinTargets.size() != FJoins.size()) ResolveJoinTargets();
  if (AdvanceJoin(static_cast<int32_t>(FJoins.size()) - 1, false, WantProgress, Continue)) return true;
  if (!Continue) return false;
  NextLiveRow();
  if (Exhausted(false)) {
    ShowNullRow();
    return false;
  }
  return SeekFrom(false, WantProgress, Continue);
}

bool TKDBCursorValue::PriorRow(bool WantProgress, bool& Continue) {
  if (FCursor == nullptr) ClosedCursorError(FToken->ReadName(), FToken->ReadLine(), FToken->ReadCol());
  if (FNullRow) return false;
  if (FJoins.empty()) {
    PriorLiveRow();
    if (Exhausted(true)) {
      StandOnNoRow();
      return false;
    }
    return true;
  }
  if (FJoinTargets.size() != FJoins.size()) ResolveJoinTargets();
  if (AdvanceJoin(static_cast<int32_t>(FJoins.size()) - 1, true, WantProgress, Continue)) return true;
  if (!Continue) return false;
  PriorLiveRow();
  if (Exhausted(true)) {
    ShowNullRow();
    return false;
  }
  return SeekFrom(true, WantProgress, Continue);
}

bool TKDBCursorValue::RefreshRow(bool WantProgress, bool& Continue) {
  if (FCursor == nullptr) ClosedCursorError(FToken->ReadName(), FToken->ReadLine(), FToken->ReadCol());
  if (FJoinAccess != nullptr) {
    // The candidate in hand read again (it may have gone meanwhile).
    if (!FNullRow && !FCursor->ReadRowAt(FActiveRow->ReadNumber(), *FActiveRow)) FNullRow = true;
  } else {
    ReadActive();
  }
  if (FNullRow) {
    ShowNullRow();
    return false;
  }
  if (FJoins.empty()) return true;
  ResolveJoinTargets();
  return SeekFrom(false, WantProgress, Continue);
}

}  // namespace kdb
