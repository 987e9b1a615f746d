// The row navigator: a position over an ordered set of rows with beginning-of-file and
// end-of-file flags. Table files, indexes, filters and cursors specialise it; the one rule the
// base owns is ValidatePosition, which settles on the nearest row the subclass accepts.
#pragma once

#include <cstdint>

#include "engine/base/kdbcommon_base.h"

namespace kdb {

class TKDBValues;

// Directions of movement and validation.
constexpr int32_t NavigateForward = 1;
constexpr int32_t NavigateBackward = 2;

// State machine of a navigator:
//   positioned      a current row (RowNumber); BoF set when a move stopped at the first row,
//                   EoF when one stopped at the last; at most one of them set
//   cleared         no row: BoF and EoF both set (after ClearPosition by ValidatePosition, or
//                   when the set has no row the subclass accepts)
// First, Last, Next, Prior, GotoNumber and Search move between rows and set the flags at the
// ends; ValidatePosition moves from the current row to the nearest accepted one, or clears.
// Invariant: BoF and EoF both set means there is no current row. ValidatePosition is the only
// base operation that changes the flags; subclasses set them through SetBoF and SetEoF.
//
// FoundChanges: a move that notices the underlying rows changed under it answers True, and
// every multi-step operation stops at once so the caller can resynchronise.
class TKDBNavigator : public TKDBBaseObject {
 public:
  // No row number known (row numbers are 0, no row, or above).
  static constexpr int32_t NoSettledRow = -1;

  bool ReadBoF() const { return FBoF; }
  bool ReadEoF() const { return FEoF; }

  virtual int32_t ReadRowCount() = 0;
  // Drops the current row.
  virtual void ClearPosition() = 0;
  // Whether the row is one this navigator shows; PastRange tells that no row further in
  // Direction can be either (the end of a range was passed).
  virtual bool IsRowValid(int32_t RowNumber, int32_t Direction, bool& PastRange);
  virtual int32_t ReadRowNumber() = 0;
  // Rows worth reading ahead from StartingRowNumber in Direction, at most MaxReadAhead.
  virtual int32_t GetReadAhead(int32_t StartingRowNumber, int32_t Direction, int32_t MaxReadAhead);
  virtual int32_t Search(TKDBValues& SearchValues, int32_t PartialLength, bool CaseInsensitive,
                         bool& FoundChanges) = 0;
  virtual bool GotoNumber(int32_t NewNumber, int32_t Direction, bool& FoundChanges) = 0;
  virtual void GotoSequenceNumber(int32_t NewSequenceNumber, bool& FoundChanges) = 0;
  virtual bool First(bool& FoundChanges);
  virtual void Next(bool& FoundChanges) = 0;
  virtual void Prior(bool& FoundChanges) = 0;
  virtual bool Last(bool& FoundChanges);
  // From the current row, the nearest row IsRowValid accepts: first in Direction (backward for
  // NavigateBackward and above, forward otherwise), then the other way; a row found the other
  // way sets the flag of the end it lies beyond. Without one: ClearPosition, BoF and EoF set.
  // Does nothing while already validating.
  virtual void ValidatePosition(int32_t Direction, bool& FoundChanges);

 protected:
  void SetBoF(bool Value) { FBoF = Value; }
  void SetEoF(bool Value) { FEoF = Value; }
  // Inside ValidatePosition's walks (moves made there must not start another).
  bool ReadValidating() const { return FValidating; }
  // The row number IsRowValid was given for the row the last ValidatePosition of this class
  // settled on, which ReadRowNumber answers until the position moves again; NoSettledRow when
  // it settled on none (no row, changes found, or nothing done inside a walk).
  int32_t ReadSettledRow() const { return FSettledRow; }

 private:
  enum TWalkResult { wrFound, wrEnd, wrPastRange, wrChanged };
  // From the current row in Direction until IsRowValid accepts a row, the end is reached, a
  // range's end is passed or a move finds changes.
  TWalkResult Walk(int32_t Direction, bool& FoundChanges);

  bool FBoF = false;
  bool FEoF = false;
  bool FValidating = false;
  int32_t FSettledRow = NoSettledRow;
};

}  // namespace kdb
