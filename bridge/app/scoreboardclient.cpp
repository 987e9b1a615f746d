// Scoreboard batches: composed, queued in order, sent one connection at a time.
#include "bridge/app/scoreboardclient.h"

#include <iostream>

namespace tidewell {

TScoreboardClient::~TScoreboardClient() {
  FExchange.Abort();
}

void TScoreboardClient::WritePort(int32_t Port) {
  if (Port < 1 || Port > 65535) throw kdb::ERangeError("Port " + std::to_string(Port) + " is no TCP port");
  FPort = static_cast<uint16_t>(Port);
}

void TScoreboardClient::Connect() {
  FComposing = TBatch{FHost, FPort, {}};
}

void TScoreboardClient::Write(const std::string& Bytes) {
  if (!FComposing)
    throw kdb::ESocketError("Not connected to " + kdb::ToUtf8(FHost) + ":" + std::to_string(FPort));
  // As bytes, so the page is copied in one move rather than converted character by character.
  const auto* bytes = reinterpret_cast<const uint8_t*>(Bytes.data());
  FComposing->Bytes.insert(FComposing->Bytes.end(), bytes, bytes + Bytes.size());
}

void TScoreboardClient::Disconnect() {
  if (!FComposing) return;
  TBatch batch = std::move(*FComposing);
  FComposing.reset();
  batch.Sequence = ++FLastQueued;
  if (FWaiting.size() >= kMaxWaitingPages) {
    // The board does not keep up: the oldest waiting page is the least worth showing.
    Report("A scoreboard page for " + FWaiting.front().PeerText() + " was dropped: " +
           std::to_string(kMaxWaitingPages) + " pages were already waiting for the scoreboard");
    FWaiting.pop_front();
  }
  FWaiting.push_back(std::move(batch));
  SendNext();
}

void TScoreboardClient::SendNext() {
  // A report may run an event loop (a dialog) that queues and starts the next page itself.
  if (FWaiting.empty() || FExchange.Busy()) return;
  FInFlight = std::move(FWaiting.front());
  FWaiting.pop_front();
  kdb::TTCPExchangeOptions options;
  options.Purpose = "scoreboard page";
  options.Reply = kdb::trAwaitClose;
  options.ConnectTimeout = kScoreboardConnectTimeout;
  options.IdleTimeout = kScoreboardIdleTimeout;
  options.OverallTimeout = kScoreboardPageTimeout;
  options.CloseWait = kScoreboardCloseWait;
  options.OnWritten = [this, sequence = FInFlight->Sequence] {
    if (OnPageWritten) OnPageWritten(sequence);
  };
  FExchange.Start(FInFlight->Host, FInFlight->Port, FInFlight->Bytes, options,
                  [this](kdb::TTCPResult result) {
                    FInFlight.reset();
                    if (result.Failure) Report(result.Failure);
                    SendNext();
                  });
}

void TScoreboardClient::AbandonAll() {
  FComposing.reset();
  // A page written whole that only waits for the board's close has reached the board.
  bool delivered = FExchange.AwaitingClose();
  if (FExchange.Abort() && FInFlight && !delivered)
    Report("A scoreboard page for " + FInFlight->PeerText() + " was abandoned: the program is closing");
  FInFlight.reset();
  for (const TBatch& batch : FWaiting)
    Report("A scoreboard page for " + batch.PeerText() + " was abandoned: the program is closing");
  FWaiting.clear();
}

void TScoreboardClient::Report(const std::string& text) {
  Report(std::make_exception_ptr(kdb::ESocketError(std::string_view(text))));
}

void TScoreboardClient::Report(std::exception_ptr failure) {
  if (OnFailure) {
    OnFailure(std::move(failure));
    return;
  }
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    std::cerr << "tidewell: scoreboard: " << e.what() << std::endl;
  }
}

}  // namespace tidewell
