// Reading and checking the transfer file.
#include "bridge/core/TransferFile.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>

#include "bridge/core/ScoreboardProtocol.h"
#include "platform/rtl/codepage.h"
#include "platform/rtl/formatnum.h"

namespace tidewell {

namespace {

// The Count items of Text between "|" separators. Sized once: a transfer line has hundreds of
// items, and each growth would move every string.
std::vector<KString> SplitCountedItems(KStringView Text, size_t Count) {
  std::vector<KString> items;
  items.reserve(Count);
  size_t start = 0;
  for (size_t bar = Text.find(u'|'); bar != KStringView::npos; bar = Text.find(u'|', start)) {
    items.emplace_back(Text.substr(start, bar - start));
    start = bar + 1;
  }
  items.emplace_back(Text.substr(start));
  return items;
}

size_t ItemCount(KStringView Text) {
  return static_cast<size_t>(std::count(Text.begin(), Text.end(), u'|')) + 1;
}

}  // namespace

std::vector<KString> SplitItems(KStringView Text) {
  return SplitCountedItems(Text, ItemCount(Text));
}

KString DecodeTransferText(std::string_view Bytes) {
  if (Bytes.starts_with("\xEF\xBB\xBF")) return kdb::FromUtf8(Bytes.substr(3));
  if (Bytes.starts_with("\xFF\xFE")) return kdb::CodePageToUnicode(Bytes.substr(2), 1200);
  if (Bytes.starts_with("\xFE\xFF")) return kdb::CodePageToUnicode(Bytes.substr(2), 1201);
  return kdb::CodePageToUnicode(Bytes, kdb::CP_ACP);
}

std::vector<KString> SplitTransferLine(KStringView Line) {
  // One pass finds the first "|^" and counts the separators before it: a file of millions of
  // separators is refused without copying an item.
  size_t end = KStringView::npos, separators = 0;
  for (size_t at = 0; at < Line.size(); ++at) {
    if (Line[at] != u'|') continue;
    if (at + 1 < Line.size() && Line[at + 1] == u'^') {
      end = at;
      break;
    }
    ++separators;
  }
  if (end == KStringView::npos) throw ETransferFileError(u"The transfer file does not end with \"|^\"");
  KStringView body = Line.substr(0, end);
  const size_t itemCount = separators + 1;
  if (itemCount < static_cast<size_t>(tiFirstRanking))
    throw ETransferFileError(u"The transfer file holds " + kdb::FromUtf8(std::to_string(itemCount)) +
                             u" items where at least " + kdb::FromUtf8(std::to_string(tiFirstRanking)) +
                             u" are needed");
  if ((itemCount - tiFirstRanking) % RankingRowItems != 0)
    throw ETransferFileError(u"The ranking part of the transfer file is not made of whole rows of six items");
  const size_t rows = (itemCount - tiFirstRanking) / RankingRowItems;
  if (rows > MaxRankingRows)
    throw ETransferFileError(u"The transfer file holds " + kdb::FromUtf8(std::to_string(rows)) +
                             u" ranking rows where at most " + kdb::FromUtf8(std::to_string(MaxRankingRows)) +
                             u" are taken: it is refused and the scoreboard keeps what it shows");
  return SplitCountedItems(body, itemCount);
}

KString TransferItemText(KStringView FileName, size_t Item, KStringView What) {
  return u"The transfer file " + KString(FileName) + u", line 1, item " +
         kdb::FromUtf8(std::to_string(Item)) + u" (" + KString(What) + u")";
}

bool TryReadScore(KStringView Text, char16_t DecimalSeparator, kdb::Currency& Value) {
  size_t begin = 0, end = Text.size();
  while (begin < end && Text[begin] <= u' ') ++begin;
  while (end > begin && Text[end - 1] <= u' ') --end;
  KStringView text = Text.substr(begin, end - begin);
  size_t at = 0;
  bool negative = false;
  if (at < text.size() && (text[at] == u'+' || text[at] == u'-')) negative = text[at++] == u'-';
  // The digits of the mantissa without its separator, and how many of them are decimals.
  std::string digits;
  int32_t decimals = 0;
  bool inFraction = false;
  for (; at < text.size(); ++at) {
    char16_t c = text[at];
    if (c >= u'0' && c <= u'9') {
      digits += static_cast<char>(c);
      if (inFraction) ++decimals;
    } else if (c == DecimalSeparator && !inFraction) {
      inFraction = true;
    } else {
      break;
    }
  }
  if (digits.empty()) return false;
  int32_t exponent = 0;
  if (at < text.size() && (text[at] == u'e' || text[at] == u'E')) {
    ++at;
    bool negativeExponent = false;
    if (at < text.size() && (text[at] == u'+' || text[at] == u'-')) negativeExponent = text[at++] == u'-';
    size_t exponentStart = at;
    for (; at < text.size() && text[at] >= u'0' && text[at] <= u'9'; ++at)
      if (exponent < 1000) exponent = exponent * 10 + (text[at] - u'0');
    if (at == exponentStart) return false;
    if (negativeExponent) exponent = -exponent;
  }
  if (at != text.size()) return false;

  // Value = digits * 10^(exponent - decimals); in units of 1/10000 the shift is 4 more.
  int32_t shift = exponent - decimals + 4;
  bool roundUp = false;
  if (shift < 0) {
    size_t dropped = static_cast<size_t>(-static_cast<int64_t>(shift));
    if (dropped > digits.size()) {
      digits.clear();
    } else {
      roundUp = digits[digits.size() - dropped] >= '5';
      digits.resize(digits.size() - dropped);
    }
    shift = 0;
  }
  size_t first = digits.find_first_not_of('0');
  digits = first == std::string::npos ? std::string() : digits.substr(first);
  if (!digits.empty() && digits.size() + static_cast<size_t>(shift) > 19) return false;
  digits.append(static_cast<size_t>(shift) * (digits.empty() ? 0 : 1), '0');
  uint64_t units = 0;
  for (char digit : digits) units = units * 10 + static_cast<uint64_t>(digit - '0');
  if (roundUp) ++units;
  if (units > static_cast<uint64_t>(INT64_MAX)) return false;
  Value = kdb::Currency::FromRaw(negative ? -static_cast<int64_t>(units) : static_cast<int64_t>(units));
  return true;
}

namespace {

// The items of the scoreboard fields that the import reads as values whatever they hold: an
// empty one cannot be read, so the file is refused before anything is stored.
constexpr std::pair<size_t, KStringView> kRequiredItems[] = {
    {tiFirstField + 67, u"DoNotRank"},
    {tiFirstField + 68, u"TeamEvent"},
};

void CheckCancel(const std::atomic<bool>* Cancel) {
  if (Cancel != nullptr && Cancel->load(std::memory_order_relaxed)) kdb::Abort();
}

}  // namespace

std::optional<TTransferContent> ReadTransferContent(const std::filesystem::path& Path,
                                                    char16_t DecimalSeparator,
                                                    const std::atomic<bool>* Cancel) {
  std::error_code status;
  if (!std::filesystem::exists(Path, status)) return std::nullopt;
  const KString fileName = kdb::FromUtf8(Path.string());
  std::ifstream file(Path, std::ios::binary);
  if (!file) kdb::RaiseLastOSError(errno ? errno : EIO, fileName);
  std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) kdb::RaiseLastOSError(errno ? errno : EIO, fileName);
  return ParseTransferContent(bytes, fileName, DecimalSeparator, Cancel);
}

TTransferContent ParseTransferContent(std::string_view Bytes, const KString& FileName,
                                      char16_t DecimalSeparator, const std::atomic<bool>* Cancel) {
  CheckCancel(Cancel);
  KString text = DecodeTransferText(Bytes);
  CheckCancel(Cancel);
  // Line 0 ends at the first line break (a plain scan: a set of two is looked up per character).
  const KStringView whole(text);
  const size_t lineEnd = static_cast<size_t>(
      std::find_if(whole.begin(), whole.end(), [](char16_t c) { return c == u'\r' || c == u'\n'; }) -
      whole.begin());
  std::vector<KString> items = SplitTransferLine(whole.substr(0, lineEnd));
  text = KString();

  TTransferContent content;
  content.FileName = FileName;
  for (const auto& [item, field] : kRequiredItems)
    if (items[item].empty())
      throw ETransferFileError(TransferItemText(FileName, item, field) +
                               u": the item is empty where the import needs a value");

  const KString separator(1, DecimalSeparator);
  auto integer = [&](size_t item, size_t row, KStringView what) {
    int32_t value = 0;
    if (!kdb::TryStrToInt(items[item], value))
      throw ETransferFileError(
          TransferItemText(FileName, item,
                           u"ranking row " + kdb::FromUtf8(std::to_string(row)) + u", " + KString(what)) +
          u": '" + items[item] + u"' is not a valid integer value");
    return value;
  };
  const size_t rowCount = (items.size() - tiFirstRanking) / RankingRowItems;
  content.Rows.reserve(rowCount);
  for (size_t row = 1, first = tiFirstRanking; first + RankingRowItems <= items.size();
       ++row, first += RankingRowItems) {
    if (row % 256 == 0) CheckCancel(Cancel);
    TRankingRow ranking;
    ranking.FirstItem = first;
    ranking.PlaceText = std::move(items[first]);
    int32_t place = 0;
    if (!ranking.PlaceText.empty() && kdb::TryStrToInt(ranking.PlaceText, place)) ranking.Place = place;
    const KString& scoreText = items[first + 1];
    ranking.Score = kdb::Currency::FromRaw(NoScoreUnits);
    // Sprindle writes "."; a copy with the locale's separator is needed only where that differs.
    KString localScore;
    KStringView score = scoreText;
    if (DecimalSeparator != u'.' && score.find(u'.') != KStringView::npos) {
      localScore = ReplaceAll(scoreText, u".", separator);
      score = localScore;
    }
    if (!scoreText.empty() && !TryReadScore(score, DecimalSeparator, ranking.Score))
      throw ETransferFileError(
          TransferItemText(FileName, first + 1,
                           u"ranking row " + kdb::FromUtf8(std::to_string(row)) + u", score") +
          u": '" + scoreText + u"' is not a valid score");
    ranking.Round = integer(first + 2, row, u"round");
    ranking.Name = std::move(items[first + 3]);
    ranking.StartOrder = integer(first + 4, row, u"start order");
    ranking.TeamCode = std::move(items[first + 5]);
    content.Rows.push_back(std::move(ranking));
  }
  items.resize(tiFirstRanking);
  content.Items = std::move(items);
  return content;
}

}  // namespace tidewell
