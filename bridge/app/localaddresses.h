// The machine's IPv4 addresses as the windows need them: the address list of the main
// window's IPs button, and the address and subnet mask from which the hosts window computes
// the broadcast address of its scan. Only interfaces that are up, running and not loopback
// count; tests put their own list in place of the machine's.
#pragma once

#include <functional>
#include <utility>
#include <vector>

#include "platform/rtl/rtltypes.h"

namespace tidewell {

using kdb::KString;

// One IPv4 address of the machine with its subnet mask, both dotted ("192.168.1.20").
struct TLocalAddress {
  KString Address;
  KString Mask;
};

using TAddressSource = std::function<std::vector<TLocalAddress>()>;

// The usable IPv4 addresses of this machine, in the order the system lists its interfaces.
std::vector<TLocalAddress> LocalIPv4Addresses();

// "address:mask", one text per address (the hosts window's address list).
std::vector<KString> AddressMaskTexts(const std::vector<TLocalAddress>& addresses);

// The entry a broadcast goes out on: the only one; of several, the last in 192.168.0.0/16;
// otherwise none (empty address and mask).
TLocalAddress ChooseBroadcastSource(const std::vector<TLocalAddress>& addresses);

// (IP AND SubnetMask) OR (NOT SubnetMask) as dotted text; empty when either text is not a
// dotted IPv4 address.
KString GetBroadcastIP(const KString& IP, const KString& SubnetMask);

}  // namespace tidewell
