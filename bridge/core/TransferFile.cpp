// Reading and checking the transfer file.
#include "bridge/core/TransferFile.h"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/rtl/codepage.h"

namespace tidewell {

std::vector<KString> SplitItems(KStringView Text) {
  std::vector<KString> items;
  size_t start = 0;
  for (size_t bar = Text.find(u'|'); bar != KStringView::npos; bar = Text.find(u'|', start)) {
    items.emplace_back(Text.substr(start, bar - start));
    start = bar + 1;
  }
  items.emplace_back(Text.substr(start));
  return items;
}

KString DecodeTransferText(std::string_view Bytes) {
  if (Bytes.starts_with("\xEF\xBB\xBF")) return kdb::FromUtf8(Bytes.substr(3));
  if (Bytes.starts_with("\xFF\xFE")) return kdb::CodePageToUnicode(Bytes.substr(2), 1200);
  if (Bytes.starts_with("\xFE\xFF")) return kdb::CodePageToUnicode(Bytes.substr(2), 1201);
  return kdb::CodePageToUnicode(Bytes, kdb::CP_ACP);
}

std::vector<KString> SplitTransferLine(KStringView Line) {
  size_t end = Line.find(u"|^");
  if (end == KStringView::npos) throw ETransferFileError(u"The transfer file does not end with \"|^\"");
  std::vector<KString> items = SplitItems(Line.substr(0, end));
  if (items.size() < static_cast<size_t>(tiFirstRanking))
    throw ETransferFileError(u"The transfer file holds " + kdb::FromUtf8(std::to_string(items.size())) +
                             u" items where at least " + kdb::FromUtf8(std::to_string(tiFirstRanking)) +
                             u" are needed");
  if ((items.size() - tiFirstRanking) % RankingRowItems != 0)
    throw ETransferFileError(u"The ranking part of the transfer file is not made of whole rows of six items");
  return items;
}

std::optional<std::vector<KString>> ReadTransferItems(const std::filesystem::path& Path) {
  std::error_code status;
  if (!std::filesystem::exists(Path, status)) return std::nullopt;
  std::ifstream file(Path, std::ios::binary);
  if (!file) kdb::RaiseLastOSError(errno ? errno : EIO, kdb::FromUtf8(Path.string()));
  std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) kdb::RaiseLastOSError(errno ? errno : EIO, kdb::FromUtf8(Path.string()));
  KString text = DecodeTransferText(bytes);
  return SplitTransferLine(KStringView(text).substr(0, text.find_first_of(u"\r\n")));
}

}  // namespace tidewell
