// The program-wide state that the notification road, the scoreboard writer and the windows
// share. It lives in one value so that tests (and a restart of the data module) can reset it by
// assigning a fresh TProgramState; every member starts at the value the program starts with.
#pragma once

#include <cstdint>

#include "platform/rtl/rtltypes.h"

namespace tidewell {

using kdb::KString;

// The half-point sign as Sprindle sends it.
inline constexpr char16_t HalfSign[] = u"\u00BD";

struct TProgramState {
  KString ExeFolder;          // folder of the program file, with trailing separator
  KString DataFolder;         // the program's data folder, with trailing separator
  KString HelpFile;           // help program started by the Help button
  int32_t LanguageIndex = 0;  // active interface language 1..18; 0 = not chosen yet
  KString LanguageMask;       // one character per language; "1" enables it

  KString HalfText = HalfSign;  // what replaces the half-point sign in scoreboard values
  bool HalfDecimal = false;     // the operator chose the decimal display of half points
  int32_t CodePage = 1252;      // Windows code page of scoreboard text
  int32_t RowsPerPage = 8;      // list rows per scoreboard page, 4..10
  int32_t ScoreboardStyle = 0;  // 0 one event, 1 two events, 2 three events (may become -1)
  int32_t EventLine = 0;        // event line 1..3 the dive fields go to; 0 until the first import
  int32_t DisplayMode = 0;      // current scoreboard page 1..10; 0 = none chosen yet
  int32_t CurrentSBMode = 0;    // last imported SBMode

  // Copies of the last imported flags.
  bool Synch = false;
  int32_t TeamEvent = 0;
  bool Tots = false;
  bool ShowRank = false;
  int32_t Stations = 0;

  int32_t PageFirstRow = 0;  // TempResult rows on the current list page, from 1
  int32_t PageLastRow = 0;

  KString SelectedHost;      // the followed scoring host; empty follows all
  bool TransferIdle = true;  // False while a transfer and its import run
};

}  // namespace tidewell
