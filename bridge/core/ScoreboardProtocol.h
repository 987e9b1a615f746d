// The scoreboard controller's text protocol: every display field is one line made of a prefix
// that addresses the field, the value at the field's fixed width and an end-of-transmission
// byte; a page template switches the board's layout. The prefix texts are sent exactly as the
// controller expects them, so they must not change.
#pragma once

#include <cstdint>

#include "platform/rtl/rtltypes.h"

namespace tidewell {

using kdb::KString;
using kdb::KStringView;

constexpr char16_t EOT = 0x04;

// Prefix entries. Entries from pbEventTitle + 1 on come in triples, one per scoreboard event
// line: the entry for base b and event line n (1..3) is b + n.
enum TPrefixEntry : int32_t {
  peMeetTitle = 0,
  peMessageRow = 1,   // a row number follows
  peJudgeMiddle = 2,  // the middle part of a judge line
  peListName = 3,     // list entries: a row number follows
  peListName1 = 4,
  peListName2 = 5,
  peListTeamCode = 6,
  peListStart = 7,
  peListPlace = 8,
  peListScore = 9,
  peCount = 82
};

enum TPrefixBase : int32_t {
  pbEventTitle = 9,
  pbRound = 12,
  pbRounds = 15,
  pbStart = 18,
  pbDivers = 21,
  pbDiverA = 24,
  pbSurnameA = 27,
  pbFirstNameA = 30,
  pbTeamCodeA = 33,
  pbTeamA = 36,
  pbDiverB = 39,
  pbSurnameB = 42,
  pbFirstNameB = 45,
  pbTeamCodeB = 48,
  pbTeamB = 51,
  pbDive = 54,
  pbTariff = 57,
  pbBoard = 60,
  pbTotal = 63,
  pbPlace = 66,
  pbDiveName = 69,
  pbPoints = 72,
  pbPenalty = 75,
  pbJudge = 78
};

// The prefix text of Entry (0 .. peCount - 1); raises kdb::ERangeError otherwise.
const KString& Prefix(int32_t Entry);

// The template line of the page that a display mode (1..10) shows; empty for any other mode.
KString PageTemplate(int32_t DisplayMode);

// Blanks appended until Text has at least Width characters; a longer text stays whole.
KString PadRight(KStringView Text, int32_t Width);
// Blanks put in front until Text has at least Width characters; a longer text stays whole.
KString PadLeft(KStringView Text, int32_t Width);
// PadRight and PadLeft of Text appended to Out, for lines built in one text.
void AppendPadRight(KString& Out, KStringView Text, int32_t Width);
void AppendPadLeft(KString& Out, KStringView Text, int32_t Width);
// Cut to the first Width characters, or padded to exactly Width.
KString Fit(KStringView Text, int32_t Width);
// Every occurrence of From replaced by To.
KString ReplaceAll(KStringView Text, KStringView From, KStringView To);
// The decimal text of Value with at least Digits digits (leading zeros).
KString ZeroPadded(int32_t Value, int32_t Digits);
// ZeroPadded of Value appended to Out.
void AppendZeroPadded(KString& Out, int32_t Value, int32_t Digits);

// Fixed-point text of Value with Decimals decimals, right-aligned to Width. The value is taken
// as a 32-bit float first, as the board's figures always have been; halves round away from zero.
KString FormatFixed(double Value, int32_t Width, int32_t Decimals, char16_t DecimalSeparator);

}  // namespace tidewell
