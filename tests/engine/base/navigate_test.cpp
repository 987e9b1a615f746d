// The navigator's validation walk: from the current row to the nearest accepted row, first in
// the requested direction and then the other way, with the end flags it leaves, range ends
// that stop a walk, changes found on the way, and a cleared position when nothing is accepted.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "engine/base/kdbnavigate.h"
#include "engine/base/kdbvalue.h"

using namespace kdb;

namespace {

// Rows 1..Count; a row is valid when it is in Valid and inside [RangeLow, RangeHigh]. Moves
// stop at the ends with the row kept and BoF or EoF set; moving onto ChangedRow reports changes.
class TTestNavigator : public TKDBNavigator {
 public:
  int32_t Count = 0;
  std::set<int32_t> Valid;
  int32_t RangeLow = 1;
  int32_t RangeHigh = 1000;
  // 0 means no row reports changes, because a successful Next or Prior lands on row 1 or higher.
  int32_t ChangedRow = 0;
  int32_t Position = 0;
  bool Cleared = false;
  bool ValidateFromCheck = false;

  // Places the row and flags directly instead of moving there, so a case can begin in any
  // combination, such as row 5 with EoF already set.
  void Start(int32_t Row, bool BoF, bool EoF) {
    Position = Row;
    SetBoF(BoF);
    SetEoF(EoF);
  }

  int32_t ReadRowCount() override { return Count; }
  // Leaves BoF and EoF alone, so when a case expects both flags after a clear, they have to come
  // from the walk itself.
  void ClearPosition() override {
    Position = 0;
    Cleared = true;
  }
  bool IsRowValid(int32_t RowNumber, int32_t Direction, bool& PastRange) override {
    // Calls back into the walk from inside its own check. If the nested call were not ignored it
    // would reach this check again and recurse without end.
    if (ValidateFromCheck) {
      bool changes = false;
      ValidatePosition(Direction, changes);  // re-entry is ignored
    }
    PastRange = false;
    if (RowNumber > RangeHigh) {
      // A row above the range is past it only for a forward walk, which can only get further away.
      // With range 2 to 4 and row 5, forward sets PastRange, while backward merely rejects the row
      // and can go on to 4.
      PastRange = Direction == NavigateForward;
      return false;
    }
    if (RowNumber < RangeLow) {
      PastRange = Direction == NavigateBackward;
      return false;
    }
    return Valid.count(RowNumber) != 0;
  }
  int32_t ReadRowNumber() override { return Position; }
  int32_t Search(TKDBValues&, int32_t, bool, bool&) override { return 0; }
  bool GotoNumber(int32_t NewNumber, int32_t, bool&) override {
    Position = NewNumber;
    return true;
  }
  void GotoSequenceNumber(int32_t NewSequenceNumber, bool&) override { Position = NewSequenceNumber; }
  // A successful move clears BoF and overwrites FoundChanges, so a walk has to look at the result
  // after each step. At the last row the position stays, EoF is set and FoundChanges is left as it
  // was. With no rows, 0 < 0 fails and EoF is set at once.
  void Next(bool& FoundChanges) override {
    if (Position < Count) {
      ++Position;
      SetBoF(false);
      FoundChanges = Position == ChangedRow;
    } else {
      SetEoF(true);
    }
  }
  // Mirror of Next: rows 0 and 1 both count as the start. A successful step back clears EoF, so a
  // walk that hit the end and turned round has lost that flag by the time it settles.
  void Prior(bool& FoundChanges) override {
    if (Position > 1) {
      --Position;
      SetEoF(false);
      FoundChanges = Position == ChangedRow;
    } else {
      SetBoF(true);
    }
  }
};

std::string State(const TTestNavigator& Navigator) {
  return "row " + std::to_string(Navigator.Position) + (Navigator.ReadBoF() ? " BoF" : "") +
         (Navigator.ReadEoF() ? " EoF" : "");
}

}  // namespace

TEST(Navigator, ValidatePositionSettlesOnTheNearestAcceptedRow) {
  struct TCase {
    const char* What;
    int32_t Count;
    std::set<int32_t> Valid;
    int32_t RangeLow, RangeHigh;
    int32_t Start;
    bool BoF, EoF;
    int32_t Direction;
    const char* Result;
  };
  // Trace of the earlier-row case: from 4, Next reaches 5 and then sets EoF; going back to 2,
  // Prior clears it again. The expected "row 2 EoF" thus needs the walk to set the flag after
  // settling. In the past-range case no Next ever hits the end, yet row 4 must also finish with
  // EoF.
  const TCase cases[] = {
      {"current row accepted", 5, {3}, 1, 1000, 3, false, false, NavigateForward, "row 3"},
      {"next accepted row", 5, {5}, 1, 1000, 2, false, false, NavigateForward, "row 5"},
      {"only an earlier row: it counts as the last",
       5,
       {2},
       1,
       1000,
       4,
       false,
       false,
       NavigateForward,
       "row 2 EoF"},
      {"no row accepted", 5, {}, 1, 1000, 3, false, false, NavigateForward, "row 0 BoF EoF"},
      {"backward to an earlier row", 5, {1}, 1, 1000, 3, false, false, NavigateBackward, "row 1"},
      {"only a later row: it counts as the first",
       5,
       {4},
       1,
       1000,
       2,
       false,
       false,
       NavigateBackward,
       "row 4 BoF"},
      {"EoF kept when the current row is accepted",
       5,
       {5},
       1,
       1000,
       5,
       false,
       true,
       NavigateBackward,
       "row 5 EoF"},
      {"BoF kept when the current row is accepted",
       5,
       {1},
       1,
       1000,
       1,
       true,
       false,
       NavigateForward,
       "row 1 BoF"},
      {"past the range end: back into the range",
       5,
       {2, 3, 4},
       2,
       4,
       5,
       false,
       false,
       NavigateForward,
       "row 4 EoF"},
      {"nothing inside the range", 5, {1, 5}, 2, 4, 3, false, false, NavigateForward, "row 0 BoF EoF"},
      {"no rows", 0, {}, 1, 1000, 0, false, false, NavigateForward, "row 0 BoF EoF"},
      {"direction 0 walks forward", 5, {4}, 1, 1000, 2, false, false, 0, "row 4"},
  };
  for (const TCase& test : cases) {
    TTestNavigator navigator;
    navigator.Count = test.Count;
    navigator.Valid = test.Valid;
    navigator.RangeLow = test.RangeLow;
    navigator.RangeHigh = test.RangeHigh;
    navigator.Start(test.Start, test.BoF, test.EoF);
    bool changes = false;
    navigator.ValidatePosition(test.Direction, changes);
    EXPECT_EQ(State(navigator), test.Result) << test.What;
    // Cleared is checked apart from the row because the case without rows starts at 0, where the
    // position alone could not show that ClearPosition ran.
    EXPECT_EQ(navigator.Cleared, std::string(test.Result) == "row 0 BoF EoF") << test.What;
    EXPECT_FALSE(changes) << test.What;
  }
}

TEST(Navigator, ValidatePositionStopsAtOnceWhenAMoveFindsChanges) {
  TTestNavigator navigator;
  navigator.Count = 5;
  // Valid stays empty, so rows 1 and 2 are rejected and the move onto 3 reports the change. A walk
  // that carried on would find nothing and clear the position. BoF is gone from the result because
  // the first Next dropped it.
  navigator.ChangedRow = 3;
  navigator.Start(1, true, false);
  bool changes = false;
  navigator.ValidatePosition(NavigateForward, changes);
  EXPECT_TRUE(changes);
  EXPECT_EQ(State(navigator), "row 3") << "stopped where the change was found, flags untouched";
  EXPECT_FALSE(navigator.Cleared);
}

TEST(Navigator, ValidatePositionIgnoresReentry) {
  TTestNavigator navigator;
  navigator.Count = 3;
  // Rows 1 and 2 are rejected before 3 is accepted, so the nested call happens at several steps of
  // one walk, not just the first.
  navigator.Valid = {3};
  navigator.ValidateFromCheck = true;
  navigator.Start(1, false, false);
  bool changes = false;
  navigator.ValidatePosition(NavigateForward, changes);
  EXPECT_EQ(State(navigator), "row 3");
}

TEST(Navigator, OptionalOperationsHaveNeutralDefaults) {
  TTestNavigator navigator;
  bool pastRange = true, changes = false;
  // The qualified name bypasses the override and runs the base version; the override would reject
  // row 7, since Valid is empty. pastRange starts out true so that the base has to write false
  // itself.
  EXPECT_TRUE(navigator.TKDBNavigator::IsRowValid(7, NavigateForward, pastRange));
  EXPECT_FALSE(pastRange);
  EXPECT_EQ(navigator.GetReadAhead(1, NavigateForward, 64), 1);
  EXPECT_TRUE(navigator.First(changes));
  EXPECT_TRUE(navigator.Last(changes));
}
