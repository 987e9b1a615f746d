// The navigator's base rules: the defaults of its optional operations and the validation walk
// that settles a position on the nearest accepted row.
#include "engine/base/kdbnavigate.h"

#include "engine/base/kdbrow_internal.h"

namespace kdb {

bool TKDBNavigator::IsRowValid(int32_t RowNumber, int32_t Direction, bool& PastRange) {
  (void)RowNumber;
  (void)Direction;
  PastRange = false;
  return true;
}

int32_t TKDBNavigator::GetReadAhead(int32_t StartingRowNumber, int32_t Direction, int32_t MaxReadAhead) {
  (void)StartingRowNumber;
  (void)Direction;
  (void)MaxReadAhead;
  return 1;
}

bool TKDBNavigator::First(bool& FoundChanges) {
  (void)FoundChanges;
  return true;
}

bool TKDBNavigator::Last(bool& FoundChanges) {
  (void)FoundChanges;
  return true;
}

TKDBNavigator::TWalkResult TKDBNavigator::Walk(int32_t Direction, bool& FoundChanges) {
  bool backward = Direction == NavigateBackward;
  bool pastRange = false;
  while (!(backward ? FBoF : FEoF)) {
    const int32_t row = ReadRowNumber();
    if (IsRowValid(row, Direction, pastRange)) {
      FSettledRow = row;
      return wrFound;
    }
    if (pastRange) return wrPastRange;
    if (backward)
      Prior(FoundChanges);
    else
      Next(FoundChanges);
    if (FoundChanges) return wrChanged;
  }
  return wrEnd;
}

void TKDBNavigator::ValidatePosition(int32_t Direction, bool& FoundChanges) {
  FSettledRow = NoSettledRow;
  if (FValidating) return;
  TKDBFlagScope validating(FValidating);
  if (ReadRowCount() > 0) {
    bool backward = Direction >= NavigateBackward;
    // The flag of the end the first walk heads for, and the flag of the other end, which a
    // row found in either walk leaves as it was on entry.
    bool& firstEnd = backward ? FBoF : FEoF;
    bool& otherEnd = backward ? FEoF : FBoF;
    bool otherAtEntry = otherEnd;
    TWalkResult result = Walk(backward ? NavigateBackward : NavigateForward, FoundChanges);
    if (result == wrChanged) return;
    if (result == wrFound) {
      otherEnd = otherAtEntry;
      return;
    }
    // Nothing that way: the nearest row the other way, which then counts as the first (last).
    result = Walk(backward ? NavigateForward : NavigateBackward, FoundChanges);
    if (result == wrChanged) return;
    if (result == wrFound) {
      firstEnd = true;
      otherEnd = otherAtEntry;
      return;
    }
  }
  ClearPosition();
  FBoF = true;
  FEoF = true;
}

}  // namespace kdb
