// The road from a scoring host's notification to the import: the UDP read handler sorts
// datagrams into a control reply, the host list or the update queue; the update timer takes
// one queued entry per tick while no transfer runs, fetches the transfer file over TCP for an
// "UPDATE" entry and hands it to the import, or applies a "DRCONFIG" entry.
//
// State: TransferIdle is true except from the start of a transfer until its import has ended
// or failed; only one transfer is ever in flight. Every call runs on the main thread.
// Failures of a transfer or an import leave UpdateTimerTimer as exceptions, after the
// connection is closed and TransferIdle is true again; the entry is lost, the next one is
// taken on the next tick.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

#include "bridge/net/sortedtextlist.h"
#include "platform/net/sockets.h"

namespace tidewell {

using kdb::TBytes;
using kdb::TPeerAddress;

constexpr uint16_t kNotificationPort = 58091;  // where notifications arrive
constexpr uint16_t kControlReplyPort = 58092;  // where a control request is answered
constexpr uint16_t kTransferPort = 58291;      // the scoring host's file server
constexpr char kTransferRequest[] = "XFER|Update.txt\r\n";
constexpr size_t kMaxTransferSize = 16 * 1024 * 1024;
constexpr int32_t kDefaultTimerInterval = 70;  // milliseconds

// What the road reads and calls outside itself: the program's state and the main window.
class INotificationRoadOwner {
 public:
  virtual ~INotificationRoadOwner() = default;
  virtual KString ReadSelectedHost() const = 0;
  virtual int32_t ReadScoreboardStyle() const = 0;
  virtual void SendDatagram(const TPeerAddress& peer, const TBytes& bytes) = 0;
  virtual bool ReadUpdateTimerEnabled() const = 0;
  virtual void WriteUpdateTimerEnabled(bool enabled) = 0;
  // Imports the transfer file just saved.
  virtual void DoUpdate() = 0;
  // Applies a queued "DRCONFIG" text.
  virtual void DoConfiguration(const KString& Msg) = 0;
};

// The connection to a scoring host's file server (a TCP client; a fake in tests).
class ITransferClient {
 public:
  virtual ~ITransferClient() = default;
  virtual bool Connected() const = 0;
  virtual void Disconnect() = 0;
  virtual void WriteHost(const KString& host) = 0;
  // Raises kdb::EConnClosedGracefully when the peer closed while connecting, another
  // kdb::ESocketError for every other failure.
  virtual void Connect() = 0;
  virtual void ClearInputBuffer() = 0;
  virtual void Write(std::span<const uint8_t> data) = 0;
  // A 32-bit big-endian length and that many bytes; negative: bytes until the close.
  virtual TBytes ReadLengthPrefixed(size_t limit) = 0;
};

// ITransferClient over the platform's TCP client, which it borrows for its own lifetime.
class TTCPTransferClient final : public ITransferClient {
 public:
  explicit TTCPTransferClient(kdb::TTCPClient& client) : FClient(client) {}
  bool Connected() const override { return FClient.Connected(); }
  void Disconnect() override { FClient.Disconnect(); }
  void WriteHost(const KString& host) override { FClient.WriteHost(host); }
  void Connect() override { FClient.Connect(); }
  void ClearInputBuffer() override { FClient.ClearInputBuffer(); }
  void Write(std::span<const uint8_t> data) override { FClient.Write(data); }
  TBytes ReadLengthPrefixed(size_t limit) override { return FClient.ReadLengthPrefixed(limit); }

 private:
  kdb::TTCPClient& FClient;
};

class TNotificationRoad final {
 public:
  // owner, client and transferIdle (the program's flag, set true here) are borrowed and must
  // outlive the road. transferFileName is the UTF-8 path of the transfer file; its folder
  // must exist.
  TNotificationRoad(INotificationRoadOwner& owner, ITransferClient& client, std::string transferFileName,
                    bool& transferIdle, const std::string& localeName = UserLocaleName("LC_COLLATE"));
  TNotificationRoad(const TNotificationRoad&) = delete;
  TNotificationRoad& operator=(const TNotificationRoad&) = delete;

  // The UDP server's read handler: one datagram and its sender.
  void UDPServerUDPRead(const TBytes& data, const TPeerAddress& peer);
  // The update timer's tick.
  void UpdateTimerTimer();
  // Fetches the file that an "UPDATE" text names and imports it; a text with fewer than five
  // items is dropped.
  void GetUpdateFile(const KString& Msg);

  bool ReadTransferIdle() const { return FTransferIdle; }
  TSortedTextList& UpdateQueue() { return FUpdateQueue; }
  const TSortedTextList& HostList() const { return FHostList; }
  const std::string& TransferFileName() const { return FTransferFileName; }
  // Wait before the one retry of a connection the peer closed gracefully.
  void WriteRetryDelay(std::chrono::milliseconds delay) { FRetryDelay = delay; }

 private:
  void Transfer();

  INotificationRoadOwner& FOwner;
  ITransferClient& FClient;
  std::string FTransferFileName;
  std::chrono::milliseconds FRetryDelay{50};
  bool& FTransferIdle;
  TSortedTextList FUpdateQueue;
  TSortedTextList FHostList;
};

}  // namespace tidewell
