// Notification intake, the update timer's rule and the file transfer.
#include "bridge/net/notificationroad.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "bridge/net/datagram.h"

namespace tidewell {

namespace {

TBytes Utf8Bytes(KStringView text) {
  std::string bytes = kdb::ToUtf8(text);
  return TBytes(bytes.begin(), bytes.end());
}

// Writes the whole file or raises EOSError naming it.
void SaveFile(const std::string& fileName, const TBytes& bytes) {
  int fd = ::open(fileName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) kdb::RaiseLastOSError(errno, kdb::FromUtf8(fileName));
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int errorCode = errno;
      ::close(fd);
      kdb::RaiseLastOSError(errorCode, kdb::FromUtf8(fileName));
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) kdb::RaiseLastOSError(errno, kdb::FromUtf8(fileName));
}

}  // namespace

TNotificationRoad::TNotificationRoad(INotificationRoadOwner& owner, ITransferClient& client,
                                     std::string transferFileName, bool& transferIdle,
                                     const std::string& localeName)
    : FOwner(owner),
      FClient(client),
      FTransferFileName(std::move(transferFileName)),
      FTransferIdle(transferIdle),
      FUpdateQueue(localeName),
      FHostList(localeName) {
  FTransferIdle = true;
}

void TNotificationRoad::UDPServerUDPRead(const TBytes& data, const TPeerAddress& peer) {
  TDatagram datagram = ReadDatagram(data);
  switch (datagram.Kind) {
    case dkControl:
      FOwner.SendDatagram(
          TPeerAddress{peer.Address, kControlReplyPort},
          Utf8Bytes(ControlReplyText(FOwner.ReadSelectedHost(), FOwner.ReadScoreboardStyle())));
      return;
    case dkHost:
      FHostList.Add(datagram.Text);
      return;
    case dkNotification:
      if (!PassesHostFilter(SplitItems(datagram.Text), FOwner.ReadSelectedHost())) return;
      FUpdateQueue.Add(datagram.Text);
      if (!FOwner.ReadUpdateTimerEnabled()) FOwner.WriteUpdateTimerEnabled(true);
      return;
    case dkIgnored:
    case dkSilent:
      return;
  }
}

void TNotificationRoad::UpdateTimerTimer() {
  if (!FTransferIdle) return;
  if (FUpdateQueue.Empty()) {
    FOwner.WriteUpdateTimerEnabled(false);
    return;
  }
  KString entry = FUpdateQueue[0];
  FUpdateQueue.Delete(0);
  if (entry.starts_with(u"UPDATE")) {
    GetUpdateFile(entry);
  } else if (entry.starts_with(u"DRCONFIG")) {
    FOwner.DoConfiguration(entry);
  }
}

void TNotificationRoad::GetUpdateFile(const KString& Msg) {
  std::vector<KString> items = SplitItems(Msg);
  if (items.size() < 5) return;  // no file server named
  FTransferIdle = false;
  struct TIdleAgain {
    bool& Idle;
    ~TIdleAgain() { Idle = true; }
  } idleAgain{FTransferIdle};
  if (FClient.Connected()) FClient.Disconnect();
  FClient.WriteHost(items[4]);
  ::unlink(FTransferFileName.c_str());
  Transfer();
  FOwner.DoUpdate();
}

void TNotificationRoad::Transfer() {
  std::exception_ptr retryFailure;
  try {
    FClient.Connect();
  } catch (const kdb::EConnClosedGracefully&) {
    FClient.Disconnect();
    FClient.ClearInputBuffer();
    std::this_thread::sleep_for(FRetryDelay);
    try {
      FClient.Connect();
    } catch (const kdb::ESocketError&) {
      retryFailure = std::current_exception();  // reported when the request cannot go out
    }
  }
  try {
    if (retryFailure) std::rethrow_exception(retryFailure);
    std::string_view request(kTransferRequest);
    FClient.Write(std::span(reinterpret_cast<const uint8_t*>(request.data()), request.size()));
    TBytes buffer = FClient.ReadLengthPrefixed(kMaxTransferSize);
    SaveFile(FTransferFileName, buffer);
  } catch (...) {
    FClient.Disconnect();
    throw;
  }
  FClient.Disconnect();
}

}  // namespace tidewell
