// Reading and checking the transfer file.
#include "bridge/core/TransferFile.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <string>

#include "bridge/core/ScoreboardProtocol.h"
#include "platform/rtl/codepage.h"
#include "platform/rtl/formatnum.h"
#include "platform/rtl/textcase.h"

namespace tidewell {

namespace {

// The Count items of Text between "|" separators, as TItem makes them from their views. Sized
// once: a transfer line has hundreds of items, and each growth would move every one.
template <class TItem>
std::vector<TItem> SplitCountedItems(KStringView Text, size_t Count) {
  std::vector<TItem> items;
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

// SplitTransferLine's items as views into Line: the file's reading copies only what it keeps.
// With FirstLineOnly, Line may hold more lines and only the first one, up to its first line
// break, is read: the file's text is walked once, not once for its line and again for items.
// Refusals name FileName (when given) and the host the line's item 2 announces (once the line
// has its end mark).
std::vector<KStringView> TransferLineItems(KStringView Line, KStringView FileName = {},
                                           bool FirstLineOnly = false) {
  // One pass finds the first "|^" and the items before it; beyond the most items a file may
  // hold they are only counted, so a file of millions of separators is refused without keeping
  // them. Most items are a few characters long.
  constexpr size_t MostItems = tiFirstRanking + MaxRankingRows * RankingRowItems;
  std::vector<KStringView> items;
  items.reserve(std::min(Line.size() / 4 + 8, MostItems));
  size_t itemCount = 0, start = 0;
  bool ended = false;
  for (size_t at = 0; at < Line.size() && !ended; ++at) {
    const char16_t c = Line[at];
    // Most characters are neither a separator nor a control character: one test passes them.
    if (c > u'\r' && c != u'|') continue;
    if (c != u'|') {
      if (FirstLineOnly && (c == u'\r' || c == u'\n')) break;
      continue;
    }
    // Each separator ends an item, the one of the end mark the last.
    if (++itemCount <= MostItems) items.emplace_back(Line.data() + start, at - start);
    start = at + 1;
    ended = start < Line.size() && Line[start] == u'^';
  }
  KString file = u"The transfer file";
  if (!FileName.empty()) file += u" " + KString(FileName);
  if (!ended) throw ETransferFileError(file + u" does not end with \"|^\"");
  if (items.size() > static_cast<size_t>(tiHost) && !items[tiHost].empty())
    file += u" from the host " + KString(items[tiHost]);
  if (itemCount < static_cast<size_t>(tiFirstRanking))
    throw ETransferFileError(file + u" holds " + kdb::FromUtf8(std::to_string(itemCount)) +
                             u" items where at least " + kdb::FromUtf8(std::to_string(tiFirstRanking)) +
                             u" are needed");
  if ((itemCount - tiFirstRanking) % RankingRowItems != 0)
    throw ETransferFileError(file + u": its ranking part is not made of whole rows of six items");
  const size_t rows = (itemCount - tiFirstRanking) / RankingRowItems;
  if (rows > MaxRankingRows)
    throw ETransferFileError(file + u" holds " + kdb::FromUtf8(std::to_string(rows)) +
                             u" ranking rows where at most " + kdb::FromUtf8(std::to_string(MaxRankingRows)) +
                             u" are taken: it is refused and the scoreboard keeps what it shows");
  return items;
}

}  // namespace

std::vector<KString> SplitItems(KStringView Text) {
  return SplitCountedItems<KString>(Text, ItemCount(Text));
}

KString DecodeTransferText(std::string_view Bytes) {
  if (Bytes.starts_with("\xEF\xBB\xBF")) return kdb::FromUtf8(Bytes.substr(3));
  if (Bytes.starts_with("\xFF\xFE")) return kdb::CodePageToUnicode(Bytes.substr(2), 1200);
  if (Bytes.starts_with("\xFE\xFF")) return kdb::CodePageToUnicode(Bytes.substr(2), 1201);
  return kdb::CodePageToUnicode(Bytes, kdb::CP_ACP);
}

std::vector<KString> SplitTransferLine(KStringView Line) {
  const std::vector<KStringView> items = TransferLineItems(Line);
  return std::vector<KString>(items.begin(), items.end());
}

KString TransferItemText(KStringView FileName, size_t Item, KStringView What) {
  return u"The transfer file " + KString(FileName) + u", line 1, item " +
         kdb::FromUtf8(std::to_string(Item)) + u" (" + KString(What) + u")";
}

bool TryReadScore(KStringView Text, char16_t DecimalSeparator, kdb::Currency& Value) {
  // Sprindle's scores are plain: digits, and at most four decimals after the separator. Such a
  // text is its value as it stands (at most 14 digits before the separator cannot overflow);
  // anything else takes the general road below.
  if (Text.size() <= 14 + 1 + 4) {
    size_t at = 0;
    int64_t units = 0;
    for (; at < Text.size() && at < 14 && Text[at] >= u'0' && Text[at] <= u'9'; ++at)
      units = units * 10 + (Text[at] - u'0');
    size_t digits = at;
    int32_t decimals = 0;
    if (at < Text.size() && Text[at] == DecimalSeparator) {
      for (++at; at < Text.size() && decimals < 4 && Text[at] >= u'0' && Text[at] <= u'9'; ++at, ++decimals)
        units = units * 10 + (Text[at] - u'0');
      digits += static_cast<size_t>(decimals);
    }
    if (at == Text.size() && digits > 0) {
      for (; decimals < 4; ++decimals) units *= 10;
      Value = kdb::Currency::FromRaw(units);
      return true;
    }
  }
  size_t begin = 0, end = Text.size();
  while (begin < end && Text[begin] <= u' ') ++begin;
  while (end > begin && Text[end - 1] <= u' ') --end;
  KStringView text = Text.substr(begin, end - begin);
  size_t at = 0;
  bool negative = false;
  if (at < text.size() && (text[at] == u'+' || text[at] == u'-')) negative = text[at++] == u'-';
  // The mantissa's digits are counted where they lie, not copied: every ranking row has a score.
  const size_t mantissa = at;
  size_t digitCount = 0;
  size_t integerDigits = KStringView::npos;  // the digits before the separator; npos without one
  for (; at < text.size(); ++at) {
    char16_t c = text[at];
    if (c >= u'0' && c <= u'9') {
      ++digitCount;
    } else if (c == DecimalSeparator && integerDigits == KStringView::npos) {
      integerDigits = digitCount;
    } else {
      break;
    }
  }
  if (digitCount == 0) return false;
  // Digit Index of the mantissa, the separator skipped.
  auto digitAt = [&](size_t Index) {
    const bool afterSeparator = integerDigits != KStringView::npos && Index >= integerDigits;
    return static_cast<uint64_t>(text[mantissa + Index + (afterSeparator ? 1 : 0)] - u'0');
  };
  const int64_t decimals =
      integerDigits == KStringView::npos ? 0 : static_cast<int64_t>(digitCount - integerDigits);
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

  // Value = digits * 10^(exponent - decimals); in units of 1/10000 the shift is 4 more. The
  // digits [first, kept) are the significant ones left once the shift has dropped its own.
  int64_t shift = exponent - decimals + 4;
  size_t kept = digitCount;
  bool roundUp = false;
  if (shift < 0) {
    const uint64_t dropped = static_cast<uint64_t>(-shift);
    if (dropped > digitCount) {
      kept = 0;
    } else {
      kept = digitCount - static_cast<size_t>(dropped);
      roundUp = digitAt(kept) >= 5;
    }
    shift = 0;
  }
  size_t first = 0;
  while (first < kept && digitAt(first) == 0) ++first;
  if (first < kept && kept - first + static_cast<uint64_t>(shift) > 19) return false;
  uint64_t units = 0;
  for (size_t index = first; index < kept; ++index) units = units * 10 + digitAt(index);
  if (first < kept)
    for (int64_t zero = 0; zero < shift; ++zero) units *= 10;
  if (roundUp) ++units;
  if (units > static_cast<uint64_t>(INT64_MAX)) return false;
  Value = kdb::Currency::FromRaw(negative ? -static_cast<int64_t>(units) : static_cast<int64_t>(units));
  return true;
}

namespace {

// The items of the scoreboard fields that the import reads as values whatever they hold: an
// empty one cannot be read, so the file is refused before anything is stored.
constexpr std::pair<size_t, KStringView> kRequiredItems[] = {
    {tiDoNotRank, u"DoNotRank"},
    {tiFirstField + 68, u"TeamEvent"},
};

// A text field that the import reads as an integer after storing it: empty, or an integer.
constexpr std::pair<size_t, KStringView> kIntegerTextItems[] = {
    {tiFirstField + 48, u"Stations"},
};

// TryStrToInt, with the plain digits of almost every ranking number read here at once: a run of
// at most nine digits is its value as it stands, with no sign, blank or overflow to look for.
bool ReadRankingInteger(KStringView Text, int32_t& Value) {
  if (Text.empty() || Text.size() > 9) return kdb::TryStrToInt(Text, Value);
  int32_t value = 0;
  for (char16_t c : Text) {
    if (c < u'0' || c > u'9') return kdb::TryStrToInt(Text, Value);
    value = value * 10 + (c - u'0');
  }
  Value = value;
  return true;
}

// A Boolean item as the record stores it: any leading part of "True" or "False", case ignored;
// nothing for another text (the record refuses it).
std::optional<bool> ReadBooleanItem(KStringView Text) {
  auto leadingPartOf = [&](KStringView Word) {
    return !Text.empty() && Text.size() <= Word.size() &&
           kdb::SameTextIgnoreCase(Text, Word.substr(0, Text.size()));
  };
  if (leadingPartOf(u"True")) return true;
  if (leadingPartOf(u"False")) return false;
  return std::nullopt;
}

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
  // Taken out of the stream's buffer a block at a time: a character at a time cost more than
  // the rest of the read. The buffer fills as before (same reads, same failures); a short
  // block is the end of the file.
  std::string bytes;
  char block[4096];
  for (std::streamsize got = sizeof block; got == static_cast<std::streamsize>(sizeof block);) {
    got = file.rdbuf()->sgetn(block, sizeof block);
    bytes.append(block, static_cast<size_t>(got));
  }
  if (file.bad()) kdb::RaiseLastOSError(errno ? errno : EIO, fileName);
  return ParseTransferContent(bytes, fileName, DecimalSeparator, Cancel);
}

TTransferContent ParseTransferContent(std::string_view Bytes, const KString& FileName,
                                      char16_t DecimalSeparator, const std::atomic<bool>* Cancel) {
  CheckCancel(Cancel);
  KString text = DecodeTransferText(Bytes);
  CheckCancel(Cancel);
  // Line 0 ends at the first line break. Views into text, which lives to the end: only what
  // the content keeps is copied.
  const std::vector<KStringView> items = TransferLineItems(text, FileName, true);

  TTransferContent content;
  content.FileName = FileName;
  for (const auto& [item, field] : kRequiredItems)
    if (items[item].empty())
      throw ETransferFileError(TransferItemText(FileName, item, field) +
                               u": the item is empty where the import needs a value");
  for (const auto& [item, field] : kIntegerTextItems) {
    int32_t value = 0;
    if (!items[item].empty() && !kdb::TryStrToInt(items[item], value))
      throw ETransferFileError(TransferItemText(FileName, item, field) + u": '" + KString(items[item]) +
                               u"' is not a valid integer value");
  }

  const KString separator(1, DecimalSeparator);
  auto notInteger = [&](size_t item, size_t row, KStringView what) {
    return ETransferFileError(
        TransferItemText(FileName, item,
                         u"ranking row " + kdb::FromUtf8(std::to_string(row)) + u", " + KString(what)) +
        u": '" + KString(items[item]) + u"' is not a valid integer value");
  };
  auto integer = [&](size_t item, size_t row, KStringView what) {
    int32_t value = 0;
    if (!ReadRankingInteger(items[item], value)) throw notInteger(item, row, what);
    return value;
  };
  // Places count where the record ranks: there a place that is no number is refused with the
  // rest. A DoNotRank the record refuses is named when the record is stored.
  const bool placesCount = ReadBooleanItem(items[tiDoNotRank]) == false;
  const size_t rowCount = (items.size() - tiFirstRanking) / RankingRowItems;
  content.Rows.reserve(rowCount);
  for (size_t row = 1, first = tiFirstRanking; first + RankingRowItems <= items.size();
       ++row, first += RankingRowItems) {
    if (row % 256 == 0) CheckCancel(Cancel);
    TRankingRow ranking;
    ranking.FirstItem = first;
    ranking.PlaceText = KString(items[first]);
    int32_t place = 0;
    if (!ranking.PlaceText.empty()) {
      if (ReadRankingInteger(ranking.PlaceText, place)) {
        ranking.Place = place;
      } else if (placesCount) {
        throw notInteger(first, row, u"place");
      }
    }
    const KStringView scoreText = items[first + 1];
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
          u": '" + KString(scoreText) + u"' is not a valid score");
    ranking.Round = integer(first + 2, row, u"round");
    ranking.Name = KString(items[first + 3]);
    ranking.StartOrder = integer(first + 4, row, u"start order");
    ranking.TeamCode = KString(items[first + 5]);
    content.Rows.push_back(std::move(ranking));
  }
  content.Items.assign(items.begin(), items.begin() + tiFirstRanking);
  return content;
}

}  // namespace tidewell
