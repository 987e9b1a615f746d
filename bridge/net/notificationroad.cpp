// Notification intake, the update timer's rule and the asynchronous file transfer.
#include "bridge/net/notificationroad.h"

#include <QTimer>

#include "bridge/net/datagram.h"
#include "platform/os/osfile.h"
#include "platform/os/ossystem.h"
#include "platform/os/oswholefile.h"

namespace tidewell {

namespace {

TBytes Utf8Bytes(KStringView text) {
  std::string bytes = kdb::ToUtf8(text);
  return TBytes(bytes.begin(), bytes.end());
}

// The type of a stored exception can be told only by throwing it again. The pointer must not be
// null, which Fetched ensures by testing Failure first.
bool ClosedGracefully(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const kdb::EConnClosedGracefully&) {
    return true;
  } catch (...) {
    return false;
  }
}

KString Number(size_t value) {
  return kdb::FromUtf8(std::to_string(value));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TTCPTransferClient

TTCPTransferClient::TTCPTransferClient(uint16_t port) : FPort(port), FDelay(std::make_unique<QTimer>()) {
  FDelay->setSingleShot(true);
  QObject::connect(FDelay.get(), &QTimer::timeout, [this] { Begin(); });
}

TTCPTransferClient::~TTCPTransferClient() = default;

void TTCPTransferClient::Fetch(const KString& host, std::chrono::milliseconds delay,
                               std::chrono::milliseconds overall, TFetchDone done) {
  // Abort comes before the new values are stored because it also clears FDone. A fetch still
  // waiting or running is replaced, and its callback is dropped.
  Abort();
  FHost = host;
  FOverall = overall;
  FDone = std::move(done);
  // Without a delay the connect starts at once; the exchange still ends from the loop only.
  if (delay.count() > 0) {
    FDelay->start(static_cast<int>(delay.count()));
  } else {
    Begin();
  }
}

void TTCPTransferClient::Begin() {
  kdb::TTCPExchangeOptions options;
  options.Purpose = "transfer";
  options.Reply = kdb::trLengthPrefixed;
  options.ReplyLimit = kMaxTransferSize;
  options.ConnectTimeout = kTransferConnectTimeout;
  options.IdleTimeout = kTransferIdleTimeout;
  options.OverallTimeout = static_cast<int32_t>(std::max<int64_t>(FOverall.count(), 1));
  std::string_view request(kTransferRequest);
  FExchange.Start(FHost, FPort, TBytes(request.begin(), request.end()), options,
                  [this](kdb::TTCPResult result) {
                    // FDone is emptied before the call because the callback may start the next
                    // fetch, as the retry in Fetched does. That fetch stores its own callback in
                    // FDone, which must neither replace the function being run nor be cleared
                    // afterwards.
                    TFetchDone done = std::exchange(FDone, nullptr);
                    if (done) done(std::move(result));
                  });
}

// Answers whether there was anything to stop, either a delay still waiting or an exchange under
// way; AbandonTransfer relies on this. Both are stopped before the results are combined, so that a
// waiting delay does not skip the exchange.
bool TTCPTransferClient::Abort() {
  bool waiting = FDelay->isActive();
  FDelay->stop();
  bool running = FExchange.Abort();
  FDone = nullptr;
  return waiting || running;
}

// ---------------------------------------------------------------------------------------------
// TNotificationRoad

TNotificationRoad::TNotificationRoad(INotificationRoadOwner& owner, ITransferClient& client,
                                     std::string transferFileName, bool& transferIdle,
                                     const std::string& localeName)
    : FOwner(owner),
      FClient(client),
      FTransferFileName(std::move(transferFileName)),
      FTransferPath(kdb::FromUtf8(FTransferFileName)),
      FTransferIdle(transferIdle),
      FUpdateQueue(localeName),
      FHostList(localeName) {
  FTransferIdle = true;
}

TNotificationRoad::~TNotificationRoad() {
  // The fetch's callback holds this object, so it must be dropped before the object goes.
  FClient.Abort();
}

// Each kind has its own flag, so a full queue is still reported after a host name was refused as
// too long. The flag is set before the owner is called, so a report that raises is not repeated
// either.
void TNotificationRoad::Drop(TDropKind kind, const KString& text) {
  if (FDropReported[kind]) return;
  FDropReported[kind] = true;
  FOwner.ReportDropped(text + u" (reported once; later ones are dropped without a word)");
}

void TNotificationRoad::UDPServerUDPRead(const TBytes& data, const TPeerAddress& peer) {
  const TTimePoint received = std::chrono::steady_clock::now();
  TDatagram datagram = ReadDatagram(data);
  switch (datagram.Kind) {
    case dkControl:
      // The reply goes to the sender's address but to kControlReplyPort, not to the port the
      // request came from.
      FOwner.SendDatagram(
          TPeerAddress{peer.Address, kControlReplyPort},
          Utf8Bytes(ControlReplyText(FOwner.ReadSelectedHost(), FOwner.ReadScoreboardStyle())));
      return;
    case dkHost:
      if (datagram.Text.size() > kMaxHostNameLength) {
        Drop(drHostTooLong, u"A host name longer than " + Number(kMaxHostNameLength) + u" characters from " +
                                kdb::FromUtf8(peer.Address) + u" was refused");
      } else if (FHostList.Count() >= kMaxHosts && FHostList.IndexOf(datagram.Text) < 0) {
        Drop(drHostListFull, u"The host list holds " + Number(kMaxHosts) + u" hosts; the host announced by " +
                                 kdb::FromUtf8(peer.Address) + u" was not added");
      } else {
        FHostList.Add(datagram.Text);
      }
      return;
    case dkNotification: {
      std::vector<KString> items = SplitItems(datagram.Text);
      if (!PassesHostFilter(items, FOwner.ReadSelectedHost())) return;
      // The filter has let through at least four items, so item 2 exists here.
      if (items[2].size() > kMaxHostNameLength) {
        Drop(drHostTooLong, u"A host name longer than " + Number(kMaxHostNameLength) + u" characters from " +
                                kdb::FromUtf8(peer.Address) + u" was refused");
        return;
      }
      // A full queue refuses only text it does not already hold. A repeat goes on to Add and is
      // not reported as dropped, because the waiting entry covers it.
      if (FUpdateQueue.Count() >= kMaxQueuedUpdates && FUpdateQueue.IndexOf(datagram.Text) < 0) {
        Drop(drQueueFull, u"The update queue holds " + Number(kMaxQueuedUpdates) +
                              u" entries; a notification from " + kdb::FromUtf8(peer.Address) +
                              u" was dropped");
        return;
      }
      if (FUpdateQueue.Add(datagram.Text) && OnQueued) OnQueued(datagram.Text, received);
      // The timer is started after the entry is in the queue, since a tick that finds the queue
      // empty switches it off again. This also happens when Add answers false.
      if (!FOwner.ReadUpdateTimerEnabled()) FOwner.WriteUpdateTimerEnabled(true);
      return;
    }
    case dkIgnored:
    case dkSilent:
      return;
  }
}

// Each tick takes at most one entry. While a transfer or its import is under way, the tick leaves
// the queue alone and the timer on, so configuration changes wait as well.
void TNotificationRoad::UpdateTimerTimer() {
  if (!FTransferIdle) return;
  if (FUpdateQueue.Empty()) {
    FOwner.WriteUpdateTimerEnabled(false);
    return;
  }
  KString entry = FUpdateQueue[0];
  // The entry leaves the queue before it is handled, so one whose handling raises is not taken
  // again at the next tick. An entry with neither keyword is taken and has no effect.
  FUpdateQueue.Delete(0);
  if (OnTaken) OnTaken(entry);
  if (entry.starts_with(u"UPDATE")) {
    GetUpdateFile(entry);
  } else if (entry.starts_with(u"DRCONFIG")) {
    FOwner.DoConfiguration(entry);
  }
}

// Item 4 names the file server. The transfer's state is set before StartFetch, which reads the
// host and the start time; the early return leaves the road idle for the next entry.
void TNotificationRoad::GetUpdateFile(const KString& Msg) {
  std::vector<KString> items = SplitItems(Msg);
  if (items.size() < 5) return;  // no file server named
  FTransferIdle = false;
  ++FTransferNumber;
  FTransferHost = items[4];
  FTransferStart = kdb::os::Clock().MonotonicMs();
  FRetried = false;
  StartFetch(std::chrono::milliseconds(0));
  // The previous file goes while the request is on its way: the file server's answer cannot
  // come before this returns, and the deletion costs the update nothing but its own wait.
  try {
    kdb::os::DeleteFileIfExists(FTransferPath);
  } catch (...) {
    // Without this the flag would stay false after a failed deletion, and every later tick would
    // return at its first check.
    FClient.Abort();
    FTransferIdle = true;
    throw;
  }
}

void TNotificationRoad::StartFetch(std::chrono::milliseconds delay) {
  // The overall deadline counts from the first connect, the retry included.
  int64_t spent = static_cast<int64_t>(kdb::os::Clock().MonotonicMs() - FTransferStart);
  // If 300 ms have passed since the start, the retry gets kTransferOverallTimeout less 300. The
  // lower bound of 1 keeps the time positive once the limit is used up.
  std::chrono::milliseconds overall(std::max<int64_t>(kTransferOverallTimeout - spent, 1));
  FClient.Fetch(FTransferHost, delay, overall,
                [this](kdb::TTCPResult result) { Fetched(std::move(result)); });
}

void TNotificationRoad::Fetched(kdb::TTCPResult result) {
  // One retry is made, and only when the connection closed gracefully before it counted as
  // connected. The road stays busy and keeps its transfer number meanwhile, so no other entry is
  // taken between the two attempts.
  if (result.Failure && !result.Connected && !FRetried && ClosedGracefully(result.Failure)) {
    FRetried = true;
    StartFetch(FRetryDelay);
    return;
  }
  const uint64_t transfer = FTransferNumber;
  try {
    if (result.Failure) std::rethrow_exception(result.Failure);
    // The file is written before the reply is moved into DoUpdate, which may leave the buffer
    // empty. A failed write skips the import and ends the transfer through Imported, as a network
    // failure does.
    kdb::os::WriteWholeFile(
        FTransferPath,
        std::string_view(reinterpret_cast<const char*>(result.Reply.data()), result.Reply.size()), false);
    FOwner.DoUpdate(std::move(result.Reply),
                    [this, transfer](std::exception_ptr failure) { Imported(transfer, std::move(failure)); });
  } catch (...) {
    Imported(transfer, std::current_exception());
  }
}

void TNotificationRoad::Imported(uint64_t transfer, std::exception_ptr failure) {
  // An end told twice (a completion that raised after it ran) counts once.
  if (transfer != FTransferNumber || FTransferIdle) return;
  // The road is idle before the failure is reported, so a report that raises does not block later
  // updates.
  FTransferIdle = true;
  if (failure) FOwner.ReportFailure(std::move(failure));
}

void TNotificationRoad::AbandonTransfer() {
  // When the client had nothing to stop, the flag stays as it is, because an import under way
  // still ends through Imported. Otherwise the callback is gone and no end will come, so the
  // transfer is ended and reported here.
  if (!FClient.Abort()) return;
  FTransferIdle = true;
  FOwner.ReportFailure(std::make_exception_ptr(
      kdb::ESocketError("The transfer from " + kdb::ToUtf8(FTransferHost) + ":" +
                        std::to_string(kTransferPort) + " was abandoned: the program is closing")));
}

}  // namespace tidewell
