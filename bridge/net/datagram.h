// The grammar of the scoring suite's UDP datagrams: what a datagram says, how its items are
// split, which notifications the host filter lets through, and the reply to a control request.
//
//   text = body "^" [anything]      (decoded as UTF-8, trimmed of codes 0..32; a text that
//                                    does not end with "^" is ignored; from the first "^" on
//                                    everything is dropped)
//   body = item { "|" item } ["|"]  (item 0 begins with the keyword)
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "bridge/core/TransferFile.h"
#include "platform/rtl/rtltypes.h"

namespace tidewell {

using kdb::KString;
using kdb::KStringView;
using kdb::TBytes;

enum TDatagramKind : int32_t {
  dkIgnored,       // not a datagram of ours (no "^" at the end)
  dkControl,       // "SBCONTROL": answer at once
  dkHost,          // "SPRINDLE": Text is the announced host
  dkSilent,        // "AWARD", "VIDEO"
  dkNotification,  // anything else ("UPDATE", "DRCONFIG"): Text is the body without its last "|"
};

struct TDatagram {
  TDatagramKind Kind = dkIgnored;
  KString Text;
};

TDatagram ReadDatagram(std::span<const uint8_t> bytes);

// Items (split by SplitItems) 2 names the announcing host, item 3 is "0" for a notification
// meant for every listener. A notification with fewer than four items never passes.
bool PassesHostFilter(const std::vector<KString>& items, KStringView selectedHost);

// "SCOREBOARD|CORVANE|<followed host>|<style>|", sent as UTF-8.
KString ControlReplyText(KStringView selectedHost, int32_t scoreboardStyle);

}  // namespace tidewell
