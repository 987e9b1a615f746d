// TCP exchanges over non-blocking POSIX sockets with Qt socket notifiers and timers. Plain
// sockets rather than QTcpSocket because the program must tell a reset from a graceful close,
// which Qt reports alike; the event loop still drives everything on the owner's thread.
#include "platform/net/tcpexchange.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QHostAddress>
#include <QHostInfo>
#include <QObject>
#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/os/ossystem.h"

namespace kdb {

namespace {

// Reads per readiness event: a peer that floods the socket still lets the loop breathe.
constexpr int kReadsPerEvent = 16;

std::string SystemText(int errorCode) {
  return ToUtf8(os::ErrorMessage(errorCode));
}

std::string Duration(int32_t ms) {
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

// A numeric address as a socket address; false for a name.
bool NumericAddress(const std::string& text, sockaddr_storage& address, socklen_t& size, uint16_t port) {
  address = {};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
  if (::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    size = sizeof(sockaddr_in);
    return true;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
  if (::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    size = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

// Where host (a numeric address or a name) holds a character that no host name holds: a
// control character (NUL among them, which would end the name handed to the system), a blank,
// or punctuation other than "-", ".", "_" and ":"; npos when there is none. Letters beyond ASCII
// stay, for names of other scripts.
size_t BadHostCharacter(KStringView host) {
  for (size_t at = 0; at < host.size(); ++at) {
    const char16_t c = host[at];
    if (c >= 0x80) continue;
    const bool letterOrDigit =
        (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9');
    if (!letterOrDigit && c != u'-' && c != u'.' && c != u'_' && c != u':') return at;
  }
  return KStringView::npos;
}

// host as a message shows it: a character that is no printable ASCII as \xNN or \uNNNN.
std::string PrintableHost(KStringView host) {
  std::string text;
  for (char16_t c : host) {
    if (c >= 0x20 && c < 0x7F) {
      text += static_cast<char>(c);
      continue;
    }
    char escaped[8];
    std::snprintf(escaped, sizeof escaped, c < 0x100 ? "\\x%02X" : "\\u%04X", static_cast<unsigned>(c));
    text += escaped;
  }
  return text;
}

std::unique_ptr<QTimer> SingleShotTimer() {
  auto timer = std::make_unique<QTimer>();
  timer->setSingleShot(true);
  timer->setTimerType(Qt::PreciseTimer);
  return timer;
}

// A notifier of the given kind, not yet on a socket, whose signal runs handler in context and
// counts itself in running while it does.
std::unique_ptr<QSocketNotifier> WatchingNotifier(QSocketNotifier::Type type, QObject& context,
                                                  const std::shared_ptr<int32_t>& running,
                                                  std::function<void()> handler) {
  auto notifier = std::make_unique<QSocketNotifier>(type);
  QObject::connect(notifier.get(), &QSocketNotifier::activated, &context,
                   [running, handler = std::move(handler)] {
                     // Held in locals: the handler may destroy the exchange and this connection.
                     std::shared_ptr<int32_t> count = running;
                     std::function<void()> run = handler;
                     ++*count;
                     try {
                       run();
                     } catch (...) {
                       --*count;
                       throw;
                     }
                     --*count;
                   });
  return notifier;
}

}  // namespace

TTCPExchange::TTCPExchange()
    : FContext(std::make_unique<QObject>()),
      FDeadlineTimer(SingleShotTimer()) {
  QObject::connect(FDeadlineTimer.get(), &QTimer::timeout, FContext.get(), [this] { OnDeadline(); });
  FReadNotifier = WatchingNotifier(QSocketNotifier::Read, *FContext, FSignalsRunning, [this] { OnReadable(); });
  FWriteNotifier = WatchingNotifier(QSocketNotifier::Write, *FContext, FSignalsRunning, [this] { OnWritable(); });
}

TTCPExchange::~TTCPExchange() {
  Abort();
  // A completion destroying this exchange runs inside a notifier's signal: the notifiers go
  // once it has returned.
  if (*FSignalsRunning > 0) {
    for (std::unique_ptr<QSocketNotifier>* notifier : {&FReadNotifier, &FWriteNotifier}) {
      (*notifier)->disconnect();
      notifier->release()->deleteLater();
    }
  }
}

std::string TTCPExchange::PeerText() const {
  return PrintableHost(FHost) + ":" + std::to_string(FPort);
}

void TTCPExchange::Start(const KString& host, uint16_t port, TBytes request, TTCPExchangeOptions options,
                         TDone done) {
  if (Busy()) throw EInvalidOperation("An exchange with " + PeerText() + " is under way");
  ++FGeneration;
  FHost = host;
  FPort = port;
  FRequest = std::move(request);
  FWritten = 0;
  FOptions = std::move(options);
  FDone = std::move(done);
  FConnected = false;
  FReceived.clear();
  FExpected = -2;
  SetDeadline(FOverallDeadline, FOptions.OverallTimeout);
  uint64_t generation = FGeneration;
  // Refused whole rather than cut at a NUL or looked up as something else.
  if (host.empty() || BadHostCharacter(host) != KStringView::npos) {
    FState = stLookingUp;
    FInStart = true;
    FailWith<ESocketError>(host.empty()
                               ? "The " + FOptions.Purpose + " names no host"
                               : "The " + FOptions.Purpose + " names the host \"" + PrintableHost(host) +
                                     "\", whose character " + std::to_string(BadHostCharacter(host) + 1) +
                                     " no host name can hold: nothing was sent");
    FInStart = false;
    return;
  }
  std::string hostText = ToUtf8(host);
  sockaddr_storage address;
  socklen_t size = 0;
  if (NumericAddress(hostText, address, size, port)) {
    // Connected at once (a loopback peer has the connection standing before connect returns,
    // and the request goes out with it); a failure meanwhile still ends from the loop.
    FInStart = true;
    BeginConnect(address, size);
    FInStart = false;
    // The connect's deadline is set only for a connection not decided at once.
    if (FState == stConnecting) SetDeadline(FConnectDeadline, FOptions.ConnectTimeout);
    return;
  }
  SetDeadline(FConnectDeadline, FOptions.ConnectTimeout);
  FState = stLookingUp;
  FLookupId = QHostInfo::lookupHost(
      QString::fromStdString(hostText), FContext.get(), [this, generation](const QHostInfo& info) {
        if (generation != FGeneration) return;
        FLookupId = -1;
        if (info.addresses().isEmpty()) {
          FailWith<ESocketError>("Could not connect to " + PeerText() + ": the host name is unknown");
          return;
        }
        sockaddr_storage address;
        socklen_t size = 0;
        if (!NumericAddress(info.addresses().front().toString().toStdString(), address, size, FPort)) {
          FailWith<ESocketError>("Could not connect to " + PeerText() + ": no usable address");
          return;
        }
        BeginConnect(address, size);
      });
}

void TTCPExchange::BeginConnect(const sockaddr_storage& address, socklen_t size) {
  FState = stConnecting;
  FSocket = ::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (FSocket < 0) {
    FailWith<ESocketError>("Could not connect to " + PeerText() + ": " + SystemText(errno));
    return;
  }
  // Both stay off until there is something to wait for (Reset left them off already).
  FReadNotifier->setSocket(FSocket);
  FReadNotifier->setEnabled(false);
  FWriteNotifier->setSocket(FSocket);
  FWriteNotifier->setEnabled(false);
  int result;
  do {
    result = ::connect(FSocket, reinterpret_cast<const sockaddr*>(&address), size);
  } while (result != 0 && errno == EINTR);
  if (result == 0) {
    ConnectionStands();
    return;
  }
  if (errno != EINPROGRESS) {
    FailConnect(errno);
    return;
  }
  if (!FRequest.empty()) {
    // Often already decided (always on loopback). The request's first send tells which
    // without a look of its own: it goes out on a standing connection, waits (EAGAIN) on one
    // still being made, and takes the error of a refused one.
    ssize_t sent = SendSome();
    if (sent > 0) {
      FWritten = static_cast<size_t>(sent);
      ConnectionStands();
      return;
    }
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      FailConnect(errno);
      return;
    }
  }
  FWriteNotifier->setEnabled(true);  // the socket turns writable when the connect is decided
}

void TTCPExchange::FailConnect(int errorCode) {
  if (errorCode == ECONNREFUSED) {
    FailWith<EConnRefused>("Could not connect to " + PeerText() + ": connection refused");
  } else if (errorCode == ECONNRESET) {
    FailWith<EConnReset>("Could not connect to " + PeerText() + ": the connection was reset by the peer");
  } else if (errorCode == ETIMEDOUT) {
    FailWith<ESocketTimeout>("Connecting to " + PeerText() + " timed out");
  } else {
    FailWith<ESocketError>("Could not connect to " + PeerText() + ": " + SystemText(errorCode));
  }
}

ssize_t TTCPExchange::SendSome() {
  // When the close of our side follows the request, the kernel holds the request's last
  // segment back until that close, which then leaves in it: the peer is woken once for the
  // request's end, not twice.
  const int flags = MSG_NOSIGNAL | (FOptions.Reply == trAwaitClose ? MSG_MORE : 0);
  return ::send(FSocket, FRequest.data() + FWritten, FRequest.size() - FWritten, flags);
}

void TTCPExchange::OnWritable() {
  if (FState == stConnecting) {
    int errorCode = 0;
    socklen_t size = sizeof errorCode;
    if (::getsockopt(FSocket, SOL_SOCKET, SO_ERROR, &errorCode, &size) != 0) errorCode = errno;
    if (errorCode != 0) {
      FailConnect(errorCode);
    } else {
      ConnectionStands();
    }
    return;
  }
  if (FState == stWriting) SendRequest(false);
}

void TTCPExchange::ConnectionStands() {
  FConnected = true;
  FConnectDeadline = kNoDeadline;
  FState = stWriting;
  SendRequest(true);  // the connection standing counts as movement
}

void TTCPExchange::SendRequest(bool moved) {
  // The idle wait starts anew once when this call ends, if anything moved, rather than at
  // every send: a call takes no time that the wait could notice.
  while (FWritten < FRequest.size()) {
    ssize_t sent = SendSome();
    if (sent > 0) {
      FWritten += static_cast<size_t>(sent);
      moved = true;
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (moved) TouchIdle();
      FWriteNotifier->setEnabled(true);
      return;
    }
    int errorCode = sent < 0 ? errno : EIO;
    if (errorCode == ECONNRESET || errorCode == EPIPE) {
      FailWith<EConnReset>("Connection to " + PeerText() + " was reset by the peer");
    } else {
      FailWith<ESocketError>("Could not write to " + PeerText() + ": " + SystemText(errorCode));
    }
    return;
  }
  FWriteNotifier->setEnabled(false);
  if (FOptions.Reply == trAwaitClose) {
    // The peer learns that the request is whole from the close of our side.
    ::shutdown(FSocket, SHUT_WR);
    FState = stClosing;
    SetDeadline(FIdleDeadline, FOptions.CloseWait);
  } else {
    FState = stReading;
    if (moved) TouchIdle();
  }
  FReadNotifier->setEnabled(true);
  if (FOptions.OnWritten) FOptions.OnWritten();
}

bool TTCPExchange::ReplyComplete() const {
  return FExpected >= 0 && FReceived.size() >= static_cast<size_t>(FExpected);
}

void TTCPExchange::OnReadable() {
  if (FState != stReading && FState != stClosing) return;
  uint8_t buffer[65536];
  for (int read = 0; read < kReadsPerEvent; ++read) {
    ssize_t count = ::recv(FSocket, buffer, sizeof buffer, 0);
    if (count > 0) {
      if (FState == stClosing) continue;  // nothing is expected back; the close is what counts
      TouchIdle();
      FReceived.insert(FReceived.end(), buffer, buffer + count);
      if (FExpected == -2 && FReceived.size() >= 4) {
        uint32_t length = (uint32_t{FReceived[0]} << 24) | (uint32_t{FReceived[1]} << 16) |
                          (uint32_t{FReceived[2]} << 8) | FReceived[3];
        FReceived.erase(FReceived.begin(), FReceived.begin() + 4);
        FExpected = static_cast<int32_t>(length) < 0 ? -1 : static_cast<int64_t>(length);
        if (FExpected > static_cast<int64_t>(FOptions.ReplyLimit)) {
          FailWith<ESocketError>("The reply from " + PeerText() + " announces " + std::to_string(FExpected) +
                                 " bytes, more than the limit of " + std::to_string(FOptions.ReplyLimit));
          return;
        }
      }
      if (FExpected == -1 && FReceived.size() > FOptions.ReplyLimit) {
        FailWith<ESocketError>("The reply from " + PeerText() + " is longer than " +
                               std::to_string(FOptions.ReplyLimit) + " bytes");
        return;
      }
      if (ReplyComplete()) {
        FReceived.resize(static_cast<size_t>(FExpected));
        Succeed();
        return;
      }
      continue;
    }
    if (count == 0) {
      if (FState == stClosing || FExpected == -1) {
        Succeed();
      } else {
        FailWith<EConnClosedGracefully>("Connection to " + PeerText() +
                                        " was closed by the peer before the reply was complete");
      }
      return;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return;
    int errorCode = errno;
    if (errorCode == ECONNRESET || errorCode == EPIPE) {
      FailWith<EConnReset>("Connection to " + PeerText() + " was reset by the peer");
    } else if (errorCode == ETIMEDOUT) {
      FailWith<ESocketTimeout>("Connection to " + PeerText() + " timed out");
    } else {
      FailWith<ESocketError>("Could not read from " + PeerText() + ": " + SystemText(errorCode));
    }
    return;
  }
}

void TTCPExchange::OnConnectTimeout() {
  if (FState != stLookingUp && FState != stConnecting) return;
  FailWith<ESocketTimeout>("Connecting to " + PeerText() + " timed out after " +
                           Duration(FOptions.ConnectTimeout));
}

void TTCPExchange::OnIdleTimeout() {
  if (FState == stClosing) {
    // The peer keeps its side open: delivered when its TCP has acknowledged every byte.
    int unacknowledged = 0;
    if (::ioctl(FSocket, SIOCOUTQ, &unacknowledged) == 0 && unacknowledged == 0) {
      Succeed();
    } else {
      FailWith<ESocketTimeout>("The " + FOptions.Purpose + " to " + PeerText() + " was not taken within " +
                               Duration(FOptions.CloseWait));
    }
    return;
  }
  if (FState == stWriting) {
    FailWith<ESocketTimeout>("Writing to " + PeerText() + " timed out: nothing was taken for " +
                             Duration(FOptions.IdleTimeout));
  } else if (FState == stReading) {
    FailWith<ESocketTimeout>("Reading from " + PeerText() + " timed out: no data for " +
                             Duration(FOptions.IdleTimeout));
  }
}

void TTCPExchange::OnOverallTimeout() {
  if (!Busy()) return;
  FailWith<ESocketTimeout>("The " + FOptions.Purpose + " with " + PeerText() +
                           " timed out: not complete after " + Duration(FOptions.OverallTimeout));
}

void TTCPExchange::TouchIdle() {
  if (FState != stClosing) SetDeadline(FIdleDeadline, FOptions.IdleTimeout);
}

void TTCPExchange::SetDeadline(TTimePoint& deadline, int32_t ms) {
  if (ms <= 0) {
    deadline = kNoDeadline;
    return;
  }
  deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  if (deadline >= FArmedFor) return;
  FArmedFor = deadline;
  FDeadlineTimer->start(ms);
}

void TTCPExchange::OnDeadline() {
  FArmedFor = kNoDeadline;
  const TTimePoint now = std::chrono::steady_clock::now();
  // The earliest deadline that has passed is the one the exchange hears of.
  TTimePoint* due = nullptr;
  for (TTimePoint* deadline : {&FConnectDeadline, &FIdleDeadline, &FOverallDeadline})
    if (*deadline <= now && (due == nullptr || *deadline < *due)) due = deadline;
  if (due != nullptr) *due = kNoDeadline;
  // Armed for what is left before the handler runs: it may end the exchange and its completion
  // destroy this object, or leave the exchange as it is (a wait that no longer applies).
  const TTimePoint earliest = std::min({FConnectDeadline, FIdleDeadline, FOverallDeadline});
  if (earliest != kNoDeadline) {
    FArmedFor = earliest;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(earliest - now);
    FDeadlineTimer->start(static_cast<int>(std::max<int64_t>(left.count(), 1)));
  }
  if (due == &FConnectDeadline) {
    OnConnectTimeout();
  } else if (due == &FIdleDeadline) {
    OnIdleTimeout();
  } else if (due == &FOverallDeadline) {
    OnOverallTimeout();
  }
}

void TTCPExchange::Succeed() {
  TTCPResult result;
  result.Connected = FConnected;
  result.Reply = std::move(FReceived);
  // The finished connection is closed once the completion has run: what the completion starts
  // (the import, the next page) does not wait for that close. The close sends nothing the
  // peer does not get anyway, and the completion may destroy this object.
  struct TCloseAfter {
    int Socket;
    ~TCloseAfter() {
      if (Socket >= 0) ::close(Socket);
    }
  } finished{std::exchange(FSocket, -1)};
  TDone done = Reset();
  if (done) done(std::move(result));
}

void TTCPExchange::Fail(std::exception_ptr failure) {
  if (FInStart) {
    // Never inside Start: the caller sets its own state after Start returns. Until then the
    // socket is heard no more (a refused connect reads as connected once its error is taken).
    FReadNotifier->setEnabled(false);
    FWriteNotifier->setEnabled(false);
    QTimer::singleShot(0, FContext.get(), [this, generation = FGeneration, failure = std::move(failure)] {
      if (generation == FGeneration) Fail(failure);
    });
    return;
  }
  TTCPResult result;
  result.Failure = std::move(failure);
  result.Connected = FConnected;
  TDone done = Reset();
  if (done) done(std::move(result));
}

TTCPExchange::TDone TTCPExchange::Reset() {
  ++FGeneration;
  FState = stIdle;
  // The timer stays as it is: it finds nothing due when it comes.
  FConnectDeadline = FIdleDeadline = FOverallDeadline = kNoDeadline;
  if (FLookupId >= 0) {
    QHostInfo::abortHostLookup(FLookupId);
    FLookupId = -1;
  }
  // Disabled before the socket closes: the next exchange points them at its own.
  FReadNotifier->setEnabled(false);
  FWriteNotifier->setEnabled(false);
  if (FSocket >= 0) {
    ::close(FSocket);
    FSocket = -1;
  }
  FRequest.clear();
  FReceived.clear();
  return std::exchange(FDone, nullptr);
}

bool TTCPExchange::Abort() {
  if (!Busy()) return false;
  Reset();
  return true;
}

}  // namespace kdb
