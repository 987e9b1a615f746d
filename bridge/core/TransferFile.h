// The transfer file that Sprindle hands over: one line of "|"-separated items (keyword, event
// letter, host, flag, the 69 scoreboard fields, then ranking rows of six items) ending "|^".
// A file that does not have that shape, that carries more ranking rows than the program takes,
// or whose ranking numbers (places where the record ranks, scores, rounds, start orders) cannot
// be read is refused here, before anything is written; every refusal names the file, the line
// and the item. Nothing here touches the working tables, so a file may be read on a thread of
// its own.
#pragma once

#include <atomic>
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
constexpr int32_t tiFirstField = 4;  // the item of the first scoreboard field
constexpr int32_t tiDoNotRank = tiFirstField + 67;
constexpr int32_t tiFirstRanking = 73;  // the first item of the ranking rows
constexpr int32_t RankingRowItems = 6;
// The most ranking rows a transfer file may carry; a real meet has tens of divers, and a file
// server that sends more is refused rather than allowed to hold the program up.
constexpr size_t MaxRankingRows = 5000;
// A score the ranking leaves empty reads as this, and a placed row at or above it has no score.
constexpr int64_t NoScoreUnits = 4096 * kdb::Currency::Scale;

// One ranking row as the transfer file gives it, its numbers read and checked.
struct TRankingRow {
  KString PlaceText;  // as sent; empty: no place
  // PlaceText as an integer; empty when it is empty, or no integer where places do not count
  // (DoNotRank)
  std::optional<int32_t> Place;
  kdb::Currency Score;  // 4096.00 for an empty score
  int32_t Round = 0;
  KString Name;  // as sent, not cut
  int32_t StartOrder = 0;
  KString TeamCode;
  size_t FirstItem = 0;  // the number of the row's first item, for messages
};

// A transfer file read and checked: its items up to the ranking, and the ranking rows.
struct TTransferContent {
  KString FileName;  // the file's path, for messages
  std::vector<KString> Items;
  std::vector<TRankingRow> Rows;
};

// The start of every message about an item: the file, its one line and the item's number,
// with what the item holds in parentheses.
KString TransferItemText(KStringView FileName, size_t Item, KStringView What);

// The items of Text between "|" separators, empty items included.
std::vector<KString> SplitItems(KStringView Text);

// The file's text: in the encoding its byte-order mark names (UTF-8, UTF-16), otherwise in the
// process's ANSI code page.
KString DecodeTransferText(std::string_view Bytes);

// Line 0 cut before its first "|^" and split into items. Raises ETransferFileError when the
// line has no "|^", fewer than tiFirstRanking items, a ranking part that is not whole rows, or
// more than MaxRankingRows rows (counted before any item is copied).
std::vector<KString> SplitTransferLine(KStringView Line);

// A ranking score as a fixed-point number with four decimals, rounded to nearest (halves away
// from zero): blanks and control characters around it are ignored, DecimalSeparator separates
// the decimals and an exponent may follow. False for anything else or a value out of range.
bool TryReadScore(KStringView Text, char16_t DecimalSeparator, kdb::Currency& Value);

// A transfer file's bytes read and checked; FileName names the file in messages. Scores use
// DecimalSeparator as Sprindle's "." is read in the user's locale. Raises ETransferFileError
// for a malformed file (naming line, item and field) and kdb::EAbort as soon as Cancel (when
// given) turns true.
TTransferContent ParseTransferContent(std::string_view Bytes, const KString& FileName,
                                      char16_t DecimalSeparator, const std::atomic<bool>* Cancel = nullptr);

// The transfer file at Path read and checked as ParseTransferContent does, or nothing when the
// file does not exist; kdb::EOSError when it cannot be read.
std::optional<TTransferContent> ReadTransferContent(const std::filesystem::path& Path,
                                                    char16_t DecimalSeparator,
                                                    const std::atomic<bool>* Cancel = nullptr);

}  // namespace tidewell
