// The scoreboard controller's connection: the core's link interface over asynchronous TCP
// exchanges. A batch is composed between Connect and Disconnect (which never touch the
// network) and then queued; batches leave in the order they were made, one connection each,
// one at a time, driven by the event loop, so the window's thread never waits for the board.
//
// Each page has its deadlines (connect, idle, overall) and ends only when the controller has
// closed its side after reading it, or has acknowledged every byte. A page that does not
// reach the board is reported through OnFailure with its cause; so is every page still
// waiting when the queue is full (the oldest waiting one goes) or abandoned at shutdown.
#pragma once

#include <deque>
#include <exception>
#include <functional>
#include <optional>

#include "bridge/core/ScoreboardLink.h"
#include "platform/net/tcpexchange.h"

namespace tidewell {

constexpr int32_t kScoreboardConnectTimeout = 3000;  // milliseconds
constexpr int32_t kScoreboardIdleTimeout = 3000;     // while the page is written
constexpr int32_t kScoreboardPageTimeout = 5000;     // connect, write and close of one page
constexpr int32_t kScoreboardCloseWait = 500;        // for the board to close after the page
constexpr size_t kMaxWaitingPages = 16;

class TScoreboardClient final : public IScoreboardLink {
 public:
  TScoreboardClient() = default;
  ~TScoreboardClient() override;

  kdb::KString ReadHost() const override { return FHost; }
  void WriteHost(const kdb::KString& Host) override { FHost = Host; }
  int32_t ReadPort() const override { return FPort; }
  // Ports outside 1..65535 raise kdb::ERangeError.
  void WritePort(int32_t Port) override;
  // True while a batch is being composed.
  bool Connected() const override { return FComposing.has_value(); }
  // Starts a batch for the current host and port.
  void Connect() override;
  void Write(const std::string& Bytes) override;
  // Queues the batch composed since Connect; nothing when none is.
  void Disconnect() override;

  // Batches queued or under way.
  size_t Pending() const { return FWaiting.size() + (FExchange.Busy() ? 1 : 0); }
  // Drops every batch, the one under way included, reporting each (the program is closing).
  void AbandonAll();

  // Told about every page that does not reach the board; set by the data module.
  std::function<void(std::exception_ptr failure)> OnFailure;

  // Batches are numbered from 1 in the order they are queued; 0 before the first.
  uint64_t ReadLastQueued() const { return FLastQueued; }
  // Told when a batch's bytes have all been written to the board's connection.
  std::function<void(uint64_t sequence)> OnPageWritten;

 private:
  struct TBatch {
    kdb::KString Host;
    uint16_t Port = 0;
    kdb::TBytes Bytes;
    uint64_t Sequence = 0;
    std::string PeerText() const { return kdb::ToUtf8(Host) + ":" + std::to_string(Port); }
  };
  void SendNext();
  void Report(const std::string& text);
  void Report(std::exception_ptr failure);

  kdb::KString FHost = u"127.0.0.1";
  uint16_t FPort = 0;
  std::optional<TBatch> FComposing;
  std::deque<TBatch> FWaiting;
  std::optional<TBatch> FInFlight;
  uint64_t FLastQueued = 0;
  kdb::TTCPExchange FExchange;
};

}  // namespace tidewell
