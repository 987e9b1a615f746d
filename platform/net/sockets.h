// UDP server and blocking TCP client for the bridge, over Qt Network. Both live on the
// thread that creates them (the main thread) and need its Qt event loop only for the UDP
// server's incoming datagrams. The TCP client blocks its caller, but never without a bound:
// connecting, each wait for data and each wait for a write to drain have their own timeout,
// and a reply longer than the caller's limit is refused before it is stored.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/rtl/sysutils.h"

class QTcpSocket;
class QUdpSocket;

namespace kdb {

KDB_DECLARE_EXCEPTION(ESocketError, Exception)
// The peer closed the connection before the expected bytes arrived.
KDB_DECLARE_EXCEPTION(EConnClosedGracefully, ESocketError)
KDB_DECLARE_EXCEPTION(ESocketTimeout, ESocketError)

struct TPeerAddress {
  std::string Address;  // numeric IPv4 or IPv6 text
  uint16_t Port = 0;
};

// Receives datagrams on one port and hands each to OnUDPRead on the thread that owns the
// server. A handler that throws never takes the event loop down: OnException gets the
// failure (without it, it is written to standard error).
class TUDPServer final {
 public:
  using TUDPReadEvent = std::function<void(const TBytes& data, const TPeerAddress& peer)>;

  TUDPServer();
  ~TUDPServer();
  TUDPServer(const TUDPServer&) = delete;
  TUDPServer& operator=(const TUDPServer&) = delete;

  uint16_t ReadDefaultPort() const { return FDefaultPort; }
  void WriteDefaultPort(uint16_t port) { FDefaultPort = port; }
  // Local address to listen on; "0.0.0.0" (every IPv4 address) by default.
  const std::string& ReadBindAddress() const { return FBindAddress; }
  void WriteBindAddress(std::string address) { FBindAddress = std::move(address); }

  bool ReadActive() const;
  // True binds the port (ESocketError when that fails, for instance when it is in use);
  // false closes it. Datagrams that arrive while inactive are lost.
  void WriteActive(bool active);
  // The port actually bound (differs from the default port only when that is 0).
  uint16_t ReadBoundPort() const;

  // Sends one datagram from the server's socket; ESocketError when inactive or on failure.
  void SendTo(const TPeerAddress& peer, std::span<const uint8_t> data);

  TUDPReadEvent OnUDPRead;
  std::function<void(std::exception_ptr)> OnException;

 private:
  void ReadPendingDatagrams();

  uint16_t FDefaultPort = 0;
  std::string FBindAddress = "0.0.0.0";
  std::unique_ptr<QUdpSocket> FSocket;
  std::unique_ptr<uint8_t[]> FReceiveBuffer;  // a datagram's bytes as read, before they are handed on
  int FReadDepth = 0;                                 // datagram deliveries under way
  std::vector<std::unique_ptr<QUdpSocket>> FRetired;  // stopped during a delivery
};

// One TCP connection at a time, used blocking. Timeouts are milliseconds; a timeout of 0 or
// less sets no limit of our own. Failures raise ESocketError (or one of its kinds).
class TTCPClient final {
 public:
  TTCPClient();
  ~TTCPClient();
  TTCPClient(const TTCPClient&) = delete;
  TTCPClient& operator=(const TTCPClient&) = delete;

  const KString& ReadHost() const { return FHost; }
  void WriteHost(KString host) { FHost = std::move(host); }
  uint16_t ReadPort() const { return FPort; }
  void WritePort(uint16_t port) { FPort = port; }
  int32_t ReadConnectTimeout() const { return FConnectTimeout; }
  void WriteConnectTimeout(int32_t ms) { FConnectTimeout = ms; }
  // Longest wait for the next bytes of a reply.
  int32_t ReadReadTimeout() const { return FReadTimeout; }
  void WriteReadTimeout(int32_t ms) { FReadTimeout = ms; }
  // Longest wait for written bytes to leave, and for the peer to take the close.
  int32_t ReadWriteTimeout() const { return FWriteTimeout; }
  void WriteWriteTimeout(int32_t ms) { FWriteTimeout = ms; }

  // Connects to Host:Port, closing any earlier connection first.
  void Connect();
  bool Connected() const;
  // Closes the connection after the written bytes have left (within WriteTimeout). Never
  // raises; does nothing when not connected.
  void Disconnect();
  // Drops bytes received but not read yet.
  void ClearInputBuffer();

  void Write(std::span<const uint8_t> data);
  TBytes ReadBytes(size_t count);
  // A signed 32-bit integer sent most significant byte first.
  int32_t ReadInt32();
  // Everything until the peer closes; ESocketError as soon as it grows past limit.
  TBytes ReadUntilClose(size_t limit);
  // A signed 32-bit big-endian length, then that many bytes; a negative length means the
  // bytes run until the peer closes. ESocketError for a length above limit, without
  // reading or storing the bytes.
  TBytes ReadLengthPrefixed(size_t limit);

 private:
  QTcpSocket& Socket();  // the connected socket, ESocketError when not connected
  // Waits until count bytes are buffered; raises when they cannot arrive.
  void WaitForBytes(size_t count);
  std::string PeerText() const;

  KString FHost = u"127.0.0.1";
  uint16_t FPort = 0;
  int32_t FConnectTimeout = 5000;
  int32_t FReadTimeout = 10000;
  int32_t FWriteTimeout = 10000;
  std::unique_ptr<QTcpSocket> FSocket;
};

}  // namespace kdb
