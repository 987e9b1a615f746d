// Local IPv4 addresses and the broadcast address of a scan.
#include "bridge/app/localaddresses.h"

#include <arpa/inet.h>

#include <QNetworkInterface>
#include <optional>

namespace tidewell {

namespace {

// Host-order value of a strictly dotted IPv4 text.
std::optional<uint32_t> ParseIPv4(const KString& text) {
  in_addr address{};
  // inet_pton returns 1 only for a complete dotted address, so a malformed text and an empty one
  // both end as nullopt.
  if (text.empty() || inet_pton(AF_INET, kdb::ToUtf8(text).c_str(), &address) != 1) return std::nullopt;
  // Host order lets the mask arithmetic work on plain integers; FormatIPv4 converts back.
  return ntohl(address.s_addr);
}

KString FormatIPv4(uint32_t value) {
  in_addr address{};
  address.s_addr = htonl(value);
  // INET_ADDRSTRLEN has room for the longest dotted address and its terminating zero.
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &address, text, sizeof text);
  return kdb::FromUtf8(text);
}

}  // namespace

std::vector<TLocalAddress> LocalIPv4Addresses() {
  std::vector<TLocalAddress> addresses;
  for (const QNetworkInterface& interface : QNetworkInterface::allInterfaces()) {
    QNetworkInterface::InterfaceFlags flags = interface.flags();
    if (!flags.testFlag(QNetworkInterface::IsUp) || !flags.testFlag(QNetworkInterface::IsRunning) ||
        flags.testFlag(QNetworkInterface::IsLoopBack))
      continue;
    for (const QNetworkAddressEntry& entry : interface.addressEntries()) {
      // An interface can carry several addresses, IPv6 among them; each IPv4 one becomes an entry
      // of its own.
      if (entry.ip().protocol() != QAbstractSocket::IPv4Protocol) continue;
      addresses.push_back(
          TLocalAddress{entry.ip().toString().toStdU16String(), entry.netmask().toString().toStdU16String()});
    }
  }
  return addresses;
}

std::vector<KString> AddressMaskTexts(const std::vector<TLocalAddress>& addresses) {
  std::vector<KString> texts;
  for (const TLocalAddress& address : addresses) texts.push_back(address.Address + u":" + address.Mask);
  return texts;
}

TLocalAddress ChooseBroadcastSource(const std::vector<TLocalAddress>& addresses) {
  if (addresses.size() == 1) return addresses.front();
  TLocalAddress chosen;
  for (const TLocalAddress& address : addresses)
    if (address.Address.starts_with(u"192.168.")) chosen = address;
  return chosen;
}

KString GetBroadcastIP(const KString& IP, const KString& SubnetMask) {
  std::optional<uint32_t> ip = ParseIPv4(IP);
  std::optional<uint32_t> mask = ParseIPv4(SubnetMask);
  if (!ip || !mask) return KString();
  return FormatIPv4((*ip & *mask) | ~*mask);
}

}  // namespace tidewell
