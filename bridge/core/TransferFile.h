// The transfer file that Sprindle hands over: one line of "|"-separated items (keyword, event
// letter, host, flag, the 69 scoreboard fields, then ranking rows of six items) ending "|^".
// A file that does not have that shape is refused here, before anything is written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/rtl/sysutils.h"

namespace tidewell {

using kdb::KString;
using kdb::KStringView;

class ETransferFileError : public kdb::Exception {
 public:
  using kdb::Exception::Exception;
};

constexpr int32_t tiEventLetter = 1;
constexpr int32_t tiHost = 2;
constexpr int32_t tiFlag = 3;
constexpr int32_t tiFirstField = 4;     // the item of the first scoreboard field
constexpr int32_t tiFirstRanking = 73;  // the first item of the ranking rows
constexpr int32_t RankingRowItems = 6;

// The items of Text between "|" separators, empty items included.
std::vector<KString> SplitItems(KStringView Text);

// The file's text: in the encoding its byte-order mark names (UTF-8, UTF-16), otherwise in the
// process's ANSI code page.
KString DecodeTransferText(std::string_view Bytes);

// Line 0 cut before its first "|^" and split into items. Raises ETransferFileError when the
// line has no "|^", fewer than tiFirstRanking items, or a ranking part that is not whole rows.
std::vector<KString> SplitTransferLine(KStringView Line);

// A ranking score as a fixed-point number with four decimals, rounded to nearest (halves away
// from zero): blanks and control characters around it are ignored, DecimalSeparator separates
// the decimals and an exponent may follow. False for anything else or a value out of range.
bool TryReadScore(KStringView Text, char16_t DecimalSeparator, kdb::Currency& Value);

// The items of the transfer file at Path, or nothing when the file does not exist. Raises
// ETransferFileError for a malformed file and kdb::EOSError when it cannot be read.
std::optional<std::vector<KString>> ReadTransferItems(const std::filesystem::path& Path);

}  // namespace tidewell
