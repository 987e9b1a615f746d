// Datagram grammar: decoding, trimming, cutting and the keyword roads.
#include "bridge/net/datagram.h"

namespace tidewell {

namespace {

// The result is a view into the caller's text, so that text must outlive it.
KStringView TrimControls(KStringView text) {
  while (!text.empty() && text.front() <= u' ') text.remove_prefix(1);
  while (!text.empty() && text.back() <= u' ') text.remove_suffix(1);
  return text;
}

}  // namespace

TDatagram ReadDatagram(std::span<const uint8_t> bytes) {
  KString decoded =
      kdb::FromUtf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  KStringView text = TrimControls(decoded);
  if (!text.ends_with(u'^')) return TDatagram{};
  // The first "^" ends the body even when more follow: "UPDATE|a^b^" becomes "UPDATE|a". The check
  // above guarantees that find succeeds.
  text = text.substr(0, text.find(u'^'));
  if (text.starts_with(u"SBCONTROL")) return TDatagram{dkControl, KString()};
  if (text.starts_with(u"SPRINDLE")) {
    size_t bar = text.find(u'|');
    return TDatagram{dkHost, KString(bar == KStringView::npos ? text : text.substr(bar + 1))};
  }
  if (text.starts_with(u"AWARD") || text.starts_with(u"VIDEO")) return TDatagram{dkSilent, KString()};
  // Exactly one closing bar goes, so "UPDATE|a||" keeps an empty last item.
  if (text.ends_with(u'|')) text.remove_suffix(1);
  return TDatagram{dkNotification, KString(text)};
}

bool PassesHostFilter(const std::vector<KString>& items, KStringView selectedHost) {
  // This test must come first, since items 2 and 3 are read below. With "pool1" followed, a
  // notification from "pool2" passes if its item 3 is "0"; with no host followed, every host's
  // passes.
  if (items.size() < 4) return false;
  return selectedHost.empty() || items[2] == selectedHost || items[3] == u"0";
}

KString ControlReplyText(KStringView selectedHost, int32_t scoreboardStyle) {
  return u"SCOREBOARD|CORVANE|" + KString(selectedHost) + u"|" +
         kdb::FromUtf8(std::to_string(scoreboardStyle)) + u"|";
}

}  // namespace tidewell
