// The run-time value of a FROM-clause table reference: it opens and owns a local cursor over
// the table the token names and walks that source's rows together with the sources joined to
// it, as an odometer in which the last join turns fastest. A LEFT OUTER join without a partner
// gives one row of Nulls for the joined source. Before changing the walk: the active row always
// mirrors the cursor's current row, or holds Nulls when the source stands on no row.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "engine/base/kdbcommon_callable.h"
#include "engine/base/kdbcursor.h"
#include "engine/base/kdbvalue.h"
#include "engine/exec/kdbexec_joinaccess.h"
#include "engine/exec/kdbexec_joinorder.h"
#include "engine/exec/kdbexec_progress.h"
#include "engine/local/kdblocal_eval.h"

namespace kdb {

class TKDBLocalCursor;
class TKDBRowsetRow;
class TKDBLocalDatabaseManager;

// Whether Cursor is still among Database's cursors, found without reading through the pointer
// (the application, or the database when it closed, may have freed it).
bool CursorStillRegistered(TKDBLocalDatabaseManager* Database, const TKDBCursor* Cursor);

// States: closed (no cursor) -> Open -> open; Open again refreshes (or replaces the cursor of
// a view whose parameters changed) and restarts at the first row (an INSERT's target stays
// where it stood: WritePositionOnOpen). A join whose condition
// carries no filter on the target's cursor (FilterObject nil) is checked row by row here
// instead, so the walk is right with or without join filters. A target with a join access
// walks the rows the access names for the outer rows in place (its candidates), not its
// cursor's order, and every one of them is checked against the ON condition here (but for an
// equality the access says its rows meet).
class TKDBCursorValue final : public TKDBReferenceValue {
 public:
  // EvaluatorToUse and TableToken (which owns this value) are borrowed.
  TKDBCursorValue(TKDBLocalExprEvaluator* EvaluatorToUse, int32_t CharacterSetToUse,
                  TKDBExprToken* TableToken);
  // Frees the row and the cursor and closes the database this value opened (failures swallowed).
  ~TKDBCursorValue() override;
  TKDBCursorValue(const TKDBCursorValue&) = delete;
  TKDBCursorValue& operator=(const TKDBCursorValue&) = delete;

  TKDBExprToken* ReadToken() const { return FToken; }
  // Borrowed; null while closed.
  TKDBLocalCursor* ReadCursor() const { return FCursor.get(); }
  TKDBCursorRow* ReadActiveRow() const { return FActiveRow.get(); }
  TKDBLocalDatabaseManager* ReadDatabaseManager() const { return FDatabaseManager; }
  bool ReadOpened() const { return FCursor != nullptr; }
  // Changes whenever the cursor or the active row object is replaced or dropped, to a stamp no
  // cursor value held before (a value made where a freed one lay has another): a value of the
  // active row found under a stamp lies in it still while this value holds that stamp.
  uint64_t ReadRowStamp() const { return FRowStamp; }

  // Opens (or refreshes) the source and stands on its first row (no joins looked at). A view
  // whose query reads parameters that changed since its cursor was made (a derived table of a
  // statement run again with other values) gets a new cursor.
  void Open();
  // An INSERT's target only receives rows: its Open refreshes the cursor and leaves it where
  // it stands, as a walk to the first row would pass every deleted slot ahead of it, for every
  // statement.
  void WritePositionOnOpen(bool Value) { FPositionOnOpen = Value; }

  // True when a combined row (this source with all its joins) is available. Continue False
  // (progress cancelled) ends every loop; the result is then what was found so far.
  bool FirstRow(bool WantProgress, bool& Continue);
  bool LastRow(bool WantProgress, bool& Continue);
  bool NextRow(bool WantProgress, bool& Continue);
  bool PriorRow(bool WantProgress, bool& Continue);
  bool RefreshRow(bool WantProgress, bool& Continue);
  // The source's current physical row number (0 on none).
  int32_t ReadRowNumber() const;

  // The active row's value of the cursor's first visible column (a table used as a scalar);
  // error 1000 while closed.
  TKDBValue* GetReferencedValue() override;
  // The active row's value at a column position; error 1000 while closed.
  TKDBValue* GetColumnValue(int32_t Position);

  [[noreturn]] static void ClosedCursorError(const KString& Name, int32_t Line, int32_t Column);

  // Conditions of the query checked as soon as this source stands on a row: every source they
  // read is positioned before this one and stays put while this one moves, so a row that fails
  // them fails every combination it would make. The query manager sets them after choosing the
  // join order and clears them before the next run; the tokens are borrowed from its tree.
  void WriteRowConditions(std::vector<TKDBExprToken*> Conditions) { FRowConditions = std::move(Conditions); }

  // The joins this source drives, in the order it walks them, as the query's join order gives
  // them (copied: the order is the query's). The query manager sets them once the order is
  // chosen, before any walk; a source never handed any drives none.
  void WriteJoins(const std::vector<TKDBJoinArrangement::TJoin>& Joins) {
    FJoins.assign(Joins.begin(), Joins.end());
  }
  bool ReadHasJoins() const { return !FJoins.empty(); }

  // How this source, as the target of a join, finds its rows for each combination of outer rows
  // (a seek or a hash); null: the join's filter on this cursor is activated for each, or the
  // join is tested row by row. Set by the query manager after the join filters were made, for
  // one execution, and cleared before they go.
  void WriteJoinAccess(std::unique_ptr<TKDBJoinAccess> Access);
  TKDBJoinAccess* ReadJoinAccess() const { return FJoinAccess.get(); }
  // Visits every live row the cursor's filters leave, in the cursor's order (row conditions are
  // not looked at): the active row (Row) holds it, or, with Stored set, the row is where the
  // table's block cache holds it (borrowed for the visit, read only) and Row is not set until
  // the visit asks TKDBLocalCursor::TakeStoredRow to. The source then stands on no row. The
  // rows are read straight from the table where the cursor shows them as stored, else by
  // walking the cursor. Start runs before the first visit, and again when a read of the stored
  // rows stopped part-way (the table changed) and the visits begin anew with the cursor's walk.
  void ForEachLiveRow(TKDBCallable<void()> Start, TKDBCallable<void(TKDBCursorRow& Row, TKDBRowsetRow* Stored)> Visit);
  // How a walk of the stored rows ended: every row visited, stopped by a visit, or not taken
  // (the cursor shows more than its stored rows, or the table changed part-way: the visits
  // made then count for nothing, and the caller walks the cursor instead).
  enum TStoredWalk { swWhole, swStopped, swRefused };
  // Visits the live rows the cursor shows as stored, in physical order, with the active row
  // holding each (row conditions and joins are not looked at), without moving the cursor;
  // Visit returns False to stop. The source then stands on no row. A failure of Visit passes
  // through.
  TStoredWalk WalkStoredRows(TKDBCallable<bool()> Visit);
  // WalkStoredRows with this source's joins: Visit sees every joined row that FirstRow and
  // NextRow would stand on, in their order, with the active rows they would show (row
  // conditions checked, the joins positioned and advanced as there); a row that no join
  // takes is passed. Visit returns False to stop, and so does a stop of the progress (Continue
  // False). The source then stands on no row and its joined sources show Nulls. The progress is
  // asked as SeekFrom asks it, after a row the joins passed. A source without joins: its
  // WalkStoredRows.
  TStoredWalk WalkStoredJoinedRows(bool WantProgress, bool& Continue, TKDBCallable<bool()> Visit);

 private:
  // WalkStoredRows with Visit (bool(TKDBRowsetRow* Stored)) handed each row where the table's
  // block cache holds it (Stored, as TKDBLocalCursor::WalkStoredRows hands it), unless TakeRows:
  // the active row then always holds it. Defined where it is used.
  template <bool TakeRows, typename TVisit>
  TStoredWalk WalkStored(TVisit& Visit);
  using TJoin = TKDBJoinArrangement::TJoin;
  // The value of Join's target; error when it is no source's cursor value.
  TKDBCursorValue* JoinTarget(const TJoin& Join) const;
  // FJoinTargets from FJoins.
  void ResolveJoinTargets();
  bool IsFirstSource() const;
  // The cursor over the token's table or view in Database; the caller owns it.
  std::unique_ptr<TKDBLocalCursor> OpenCursor(TKDBLocalDatabaseManager& Database);
  bool ViewParamsChanged() const;
  void ReadActive();
  // The source stands on no row: Nulls in the active row and in every joined source's.
  void ShowNullRow();
  // Nulls in every joined source's active row (ShowNullRow without this source's own row).
  void ShowJoinedNullRows();
  // After FirstLiveRow or LastLiveRow left the source exhausted: ShowNullRow, but for the row
  // of a source with a join access, which its candidates left showing Nulls already.
  void ShowExhaustedNullRow();
  // After a move of this source alone past its last row: Nulls in the active row, unless the
  // move left them there (FNullRow).
  void StandOnNoRow();
  void FirstLiveRow();
  void LastLiveRow();
  void NextLiveRow();
  void PriorLiveRow();
  bool Exhausted(bool Backward) const;
  // With a join access: stands on the first candidate from Index on (Backward: back from it) that
  // the cursor shows and that is usable, or on no row past the candidates (its row then shows
  // Nulls).
  void StandOnCandidate(int64_t Index, bool Backward);
  // The active row is one to stand on: not gone, and meeting the row conditions.
  bool RowUsable();
  // Whether the join's ON conditions hold for the current rows (True when a filter on the
  // target's cursor already guarantees it).
  // Target is the join's (JoinTarget), looked up once by the caller for a whole step.
  bool JoinMatches(const TJoin& Join, const TKDBCursorValue& Target);
  // The target's first (Backward: last) combined row that satisfies the join.
  bool StartJoin(const TJoin& Join, TKDBCursorValue& Target, bool Backward, bool WantProgress,
                 bool& Continue);
  bool StepJoin(const TJoin& Join, TKDBCursorValue& Target, bool Backward, bool WantProgress, bool& Continue);
  bool FirstJoinRow(const TJoin& Join, TKDBCursorValue& Target, bool Backward, bool WantProgress,
                    bool& Continue);
  bool FirstJoinRows(bool Backward, bool WantProgress, bool& Continue);
  void PositionJoins(bool Backward, bool WantProgress, bool& Continue);
  bool AdvanceJoin(int32_t Index, bool Backward, bool WantProgress, bool& Continue);
  bool SeekFrom(bool Backward, bool WantProgress, bool& Continue);
  // The session's progress, asked once per stride of rows (see FProgressClock).
  bool CheckProgress();
  // Hands the value a new row stamp (ReadRowStamp).
  void NewRowStamp();

  TKDBLocalExprEvaluator* FEvaluator;                    // borrowed
  TKDBExprToken* FToken;                                 // borrowed: owns this value
  TKDBLocalDatabaseManager* FDatabaseManager = nullptr;  // opened once more while held
  std::unique_ptr<TKDBLocalCursor> FCursor;              // owned (also registered with its database)
  std::unique_ptr<TKDBCursorRow> FActiveRow;
  uint64_t FRowStamp = 0;  // see ReadRowStamp; 0 before the first open
  bool FNullRow = false;        // the active row shows Nulls (outer join without partner, or no row)
  bool FPositionOnOpen = true;  // Open stands on the first row (see WritePositionOnOpen)
  std::vector<TKDBExprToken*> FRowConditions;  // borrowed: see WriteRowConditions
  std::unique_ptr<TKDBJoinAccess> FJoinAccess;
  // With FJoinAccess: the rows its last probe named, and the one the source stands on (outside
  // the list while on no row).
  std::vector<int32_t> FCandidates;
  int64_t FCandidateAt = -1;
  // See WriteJoins; the tokens are borrowed from the query's tree.
  std::vector<TJoin> FJoins;
  // Each join's target by its place in FJoins, borrowed: found when a walk starts (FirstRow,
  // LastRow, RefreshRow with joins), as neither the joins nor the targets' values change while
  // it lasts, so its steps look none up again.
  std::vector<TKDBCursorValue*> FJoinTargets;
  // Spaces out CheckProgress's looks at the session's clock, as the query's build spaces out its
  // own: rows that join nothing pass quickly. Set from the session's interval at the first check
  // after each Open (every row is asked while rows are slow or the interval is 0).
  TKDBClockStride FProgressClock{0};
  bool FProgressClockSet = false;
};

}  // namespace kdb
