// The road from a scoring host's notification to the import: the UDP read handler sorts
// datagrams into a control reply, the host list or the update queue; the update timer takes
// one queued entry per tick while no transfer runs, starts fetching the transfer file for an
// "UPDATE" entry and hands the file to the import when it has come, or applies a "DRCONFIG"
// entry.
//
// State: TransferIdle is true except from the start of a transfer until its import has ended
// or failed; only one transfer is ever in flight. The transfer runs asynchronously (the
// window's thread never waits for the file server) and has its own deadlines; its end, good
// or bad, comes back on the main thread. So does the import's: the owner may run it in steps
// and tell its end later. A failed transfer or import is reported through the owner,
// TransferIdle is true again, the entry is lost and the next one is taken on the next tick.
// Every call runs on the main thread.
//
// Bounds: the host list keeps at most kMaxHosts hosts and the update queue kMaxQueuedUpdates
// entries; a host name longer than kMaxHostNameLength is refused. What goes beyond is
// dropped, with one report per kind for the whole run.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <span>
#include <string>

#include "bridge/net/sortedtextlist.h"
#include "platform/net/sockets.h"
#include "platform/net/tcpexchange.h"

class QTimer;

namespace tidewell {

using kdb::TBytes;
using kdb::TPeerAddress;

constexpr uint16_t kNotificationPort = 58091;  // where notifications arrive
constexpr uint16_t kControlReplyPort = 58092;  // where a control request is answered
constexpr uint16_t kTransferPort = 58291;      // the scoring host's file server
constexpr char kTransferRequest[] = "XFER|Update.txt\r\n";
constexpr size_t kMaxTransferSize = 16 * 1024 * 1024;
constexpr int32_t kDefaultTimerInterval = 70;  // milliseconds
constexpr int32_t kTransferConnectTimeout = 5000;
constexpr int32_t kTransferIdleTimeout = 10000;     // without any data
constexpr int32_t kTransferOverallTimeout = 15000;  // from the connect, whatever trickles in
constexpr size_t kMaxHosts = 64;
constexpr size_t kMaxHostNameLength = 255;  // UTF-16 code units
constexpr size_t kMaxQueuedUpdates = 64;

// What the road reads and calls outside itself: the program's state and the main window.
class INotificationRoadOwner {
 public:
  virtual ~INotificationRoadOwner() = default;
  virtual KString ReadSelectedHost() const = 0;
  virtual int32_t ReadScoreboardStyle() const = 0;
  virtual void SendDatagram(const TPeerAddress& peer, const TBytes& bytes) = 0;
  virtual bool ReadUpdateTimerEnabled() const = 0;
  virtual void WriteUpdateTimerEnabled(bool enabled) = 0;
  // Imports the transfer file just saved, whose bytes are file (handed over, so that nobody
  // reads back what has just been written); done runs exactly once when the import has ended
  // (with its failure, or null), inside DoUpdate or later from the event loop. A failure
  // raised by DoUpdate itself counts as its end.
  using TImportDone = std::function<void(std::exception_ptr failure)>;
  virtual void DoUpdate(TBytes file, TImportDone done) = 0;
  // Applies a queued "DRCONFIG" text.
  virtual void DoConfiguration(const KString& Msg) = 0;
  // A transfer or its import failed.
  virtual void ReportFailure(std::exception_ptr failure) = 0;
  // Something a peer sent was dropped by a bound (a line for the bug report, no dialog).
  virtual void ReportDropped(const KString& text) = 0;
};

// The end of one fetch: the file's bytes, or the failure and whether it came while connecting.
using TFetchDone = std::function<void(kdb::TTCPResult result)>;

// The connection to a scoring host's file server (TCP; a fake in tests).
class ITransferClient {
 public:
  virtual ~ITransferClient() = default;
  // After delay, connects to host, sends the request, reads the length-prefixed file (at most
  // kMaxTransferSize bytes) and closes; the whole fetch ends after overall at the latest. done
  // runs later from the event loop, exactly once, unless Abort comes first.
  virtual void Fetch(const KString& host, std::chrono::milliseconds delay, std::chrono::milliseconds overall,
                     TFetchDone done) = 0;
  // Ends the fetch under way without running its completion; false when there is none.
  virtual bool Abort() = 0;
};

// ITransferClient over an asynchronous TCP exchange, on the file server's port.
class TTCPTransferClient final : public ITransferClient {
 public:
  explicit TTCPTransferClient(uint16_t port = kTransferPort);
  ~TTCPTransferClient() override;
  void Fetch(const KString& host, std::chrono::milliseconds delay, std::chrono::milliseconds overall,
             TFetchDone done) override;
  bool Abort() override;

 private:
  void Begin();

  uint16_t FPort;
  KString FHost;
  std::chrono::milliseconds FOverall{0};
  TFetchDone FDone;
  std::unique_ptr<QTimer> FDelay;  // the wait before connecting
  kdb::TTCPExchange FExchange;
};

class TNotificationRoad final {
 public:
  // owner, client and transferIdle (the program's flag, set true here) are borrowed and must
  // outlive the road. transferFileName is the UTF-8 path of the transfer file; its folder
  // must exist.
  TNotificationRoad(INotificationRoadOwner& owner, ITransferClient& client, std::string transferFileName,
                    bool& transferIdle, const std::string& localeName = UserLocaleName("LC_COLLATE"));
  ~TNotificationRoad();
  TNotificationRoad(const TNotificationRoad&) = delete;
  TNotificationRoad& operator=(const TNotificationRoad&) = delete;

  // The UDP server's read handler: one datagram and its sender.
  void UDPServerUDPRead(const TBytes& data, const TPeerAddress& peer);
  // The update timer's tick.
  void UpdateTimerTimer();
  // Starts fetching the file that an "UPDATE" text names; the import follows when it has
  // come. A text with fewer than five items is dropped.
  void GetUpdateFile(const KString& Msg);
  // Abandons the transfer under way (the program is closing) and reports it.
  void AbandonTransfer();

  bool ReadTransferIdle() const { return FTransferIdle; }
  TSortedTextList& UpdateQueue() { return FUpdateQueue; }
  const TSortedTextList& HostList() const { return FHostList; }
  const std::string& TransferFileName() const { return FTransferFileName; }
  // Wait before the one retry of a connection the peer closed gracefully.
  void WriteRetryDelay(std::chrono::milliseconds delay) { FRetryDelay = delay; }

  // Where an update's time goes (the program's timing log): an entry has been queued, from a
  // datagram that arrived at received; a tick has taken an entry.
  using TTimePoint = std::chrono::steady_clock::time_point;
  std::function<void(const KString& entry, TTimePoint received)> OnQueued;
  std::function<void(const KString& entry)> OnTaken;

 private:
  enum TDropKind : int32_t { drHostTooLong, drHostListFull, drQueueFull, drKinds };

  void StartFetch(std::chrono::milliseconds delay);
  void Fetched(kdb::TTCPResult result);
  void Imported(uint64_t transfer, std::exception_ptr failure);
  void Drop(TDropKind kind, const KString& text);

  INotificationRoadOwner& FOwner;
  ITransferClient& FClient;
  std::string FTransferFileName;
  KString FTransferPath;  // FTransferFileName as the file functions take it, made once
  std::chrono::milliseconds FRetryDelay{50};
  bool& FTransferIdle;
  TSortedTextList FUpdateQueue;
  TSortedTextList FHostList;
  KString FTransferHost;        // the file server of the transfer under way
  uint64_t FTransferStart = 0;  // monotonic milliseconds of its first connect
  bool FRetried = false;
  uint64_t FTransferNumber = 0;  // counts transfers: tells an earlier import's end from the current one's
  bool FDropReported[drKinds] = {};
};

}  // namespace tidewell
