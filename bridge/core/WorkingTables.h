// The two working tables: ScoreB, the one-row scoreboard record whose 69 columns follow the
// transfer file's field order, and TempResult, the rows of the current list page in the order
// the import inserted them. The column order of ScoreB is part of the transfer format: never
// reorder it.
#pragma once

#include <array>
#include <cstdint>

#include "bridge/core/TempResultScript.h"
#include "platform/rtl/rtltypes.h"

namespace tidewell {

using kdb::KString;
using kdb::KStringView;

enum TColumnKind : int32_t { ckBoolean, ckInteger, ckFloat, ckText };

struct TColumnDef {
  KStringView Name;
  TColumnKind Kind;
  int32_t Size;                    // characters of a text column; 0 otherwise
  KStringView DisplayFormat = {};  // how the main window shows a float column
};

constexpr int32_t ScoreBColumnCount = 69;
extern const std::array<TColumnDef, ScoreBColumnCount> ScoreBColumns;
extern const std::array<TColumnDef, 6> TempResultColumns;

// TempResultScript (TempResultScript.h) creates the temporary table TempResult and its two
// indexes.

// Name of the script file, relative to the program's folder, that makes ScoreB available.
inline constexpr KStringView ScoreBScriptFile = u"SQL/NewTabScoreB.SQL";

}  // namespace tidewell
