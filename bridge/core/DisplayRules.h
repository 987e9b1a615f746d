// The two tables that steer what the board shows after an import: the paging code carried by
// the last ranking row, which moves the list page, and the scoreboard mode Sprindle sends,
// which chooses one of the ten pages.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/rtl/rtltypes.h"

namespace tidewell {

// Display modes, the pages the board can show.
enum TDisplayMode : int32_t {
  dmNone = 0,
  dmIndividualDive = 1,
  dmSynchroDive = 2,
  dmStartList = 3,
  dmJudgeList = 4,
  dmRanking = 5,
  dmMessage = 6,
  dmBlank = 7,
  dmDualDive = 8,
  dmTripleDive = 9,
  dmMedals = 10
};

// Whether Code moves the list page (ApplyPagingCode answers true for it).
constexpr bool IsPagingCode(int32_t Code) {
  return Code >= 1 && Code <= 103;
}

// Moves the list page by Code: 1..100 first page, 101 page up, 102 page down, 103 last page.
// Returns false, leaving the bounds alone, for any other code.
bool ApplyPagingCode(int32_t Code, int32_t RowsPerPage, int32_t RowCount, int32_t& PageFirstRow,
                     int32_t& PageLastRow);

struct TDisplayChoice {
  int32_t DisplayMode;
  kdb::KStringView LabelId;  // string id of the page name shown in the main window
};

// The page for a scoreboard mode, or nothing when the mode keeps the current page.
std::optional<TDisplayChoice> ChooseDisplayMode(int32_t SBMode, int32_t ScoreboardStyle, bool Synch);

}  // namespace tidewell
