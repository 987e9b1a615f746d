// Paging codes and the choice of the display mode.
#include "bridge/core/DisplayRules.h"

#include <algorithm>

namespace tidewell {

// Works out which rows of a list are on view and which page a scoreboard mode calls for, keeping
// no state between calls. Paging rewrites the caller's 1-based, inclusive bounds; paging up or
// down starts from the old last row alone, and the first row is derived from the new one.
bool ApplyPagingCode(int32_t Code, int32_t RowsPerPage, int32_t RowCount, int32_t& PageFirstRow,
                     int32_t& PageLastRow) {
  if (!IsPagingCode(Code)) return false;
  if (Code <= 100) {
    PageFirstRow = 1;
    PageLastRow = std::min(RowsPerPage, RowCount);
  } else if (Code == 101) {
    // With 10 rows a page, a last row of 25 becomes 15, showing 6 to 15; from 15 it stops at 10,
    // showing 1 to 10.
    PageLastRow = std::max(PageLastRow - RowsPerPage, RowsPerPage);
    PageFirstRow = PageLastRow - RowsPerPage + 1;
  } else if (Code == 102) {
    // The last page stays full by overlapping: 25 rows, 10 a page, last row 20 gives 16 to 25.
    PageLastRow = std::min(PageLastRow + RowsPerPage, RowCount);
    PageFirstRow = std::max(PageLastRow - RowsPerPage + 1, 1);
  } else {
    PageLastRow = RowCount;
    PageFirstRow = std::max(RowCount - RowsPerPage + 1, 1);
  }
  return true;
}

std::optional<TDisplayChoice> ChooseDisplayMode(int32_t SBMode, int32_t ScoreboardStyle, bool Synch) {
  switch (SBMode) {
    // Only this mode depends on the style, and only style 0 on Synch.
    case 1:
      switch (ScoreboardStyle) {
        case 0:
          return Synch ? TDisplayChoice{dmSynchroDive, u"IDS_300"}
                       : TDisplayChoice{dmIndividualDive, u"IDS_301"};
        case 1:
          return TDisplayChoice{dmDualDive, u"IDS_302"};
        case 2:
          return TDisplayChoice{dmTripleDive, u"IDS_303"};
        default:
          return std::nullopt;
      }
    case 2:
      return TDisplayChoice{dmRanking, u"IDS_304"};
    case 3:
      return TDisplayChoice{dmMessage, u"IDS_305"};
    case 4:
      return TDisplayChoice{dmBlank, u"IDS_306"};
    case 6:
      return TDisplayChoice{dmStartList, u"IDS_307"};
    case 7:
      return TDisplayChoice{dmJudgeList, u"IDS_308"};
    case 8:
      return TDisplayChoice{dmRanking, u"IDS_304"};
    case 9:
      return TDisplayChoice{dmMedals, u"IDS_311"};
    default:
      return std::nullopt;
  }
}

}  // namespace tidewell
