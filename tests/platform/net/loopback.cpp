// Loopback test peers over plain POSIX sockets, independent of the Qt code under test.
#include "tests/platform/net/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>
#include <cerrno>
#include <stdexcept>

namespace loopback {

namespace {

// Port 0 leaves the choice of a free port to the kernel when the address is bound.
sockaddr_in Loopback(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Asks the kernel for the bound address, the only way to learn the port after a bind to port 0.
uint16_t LocalPort(int fd) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
    throw std::runtime_error("getsockname");
  return ntohs(address.sin_port);
}

// Also true on hang-up or a socket error, so the recv that follows reports the end instead of the
// wait running out.
bool WaitReadable(int fd, std::chrono::milliseconds timeout) {
  pollfd entry{fd, POLLIN, 0};
  return poll(&entry, 1, static_cast<int>(timeout.count())) > 0;
}

}  // namespace

// On a timeout or a closed peer the bytes gathered so far are returned, so the caller must check
// for the terminator itself.
std::string TConnection::ReadUntil(std::string_view terminator, std::chrono::milliseconds timeout) {
  std::string bytes;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (FFd >= 0 && !std::string_view(bytes).ends_with(terminator)) {
    // Recomputed on each pass, so the timeout bounds the whole call and not each wait.
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !WaitReadable(FFd, left)) break;
    // What has come is looked at first and taken only up to the terminator: what follows it
    // stays for the next read, and a peer that answers at once is not held up a byte at a time.
    char buffer[4096];
    ssize_t peeked = recv(FFd, buffer, sizeof buffer, MSG_PEEK);
    if (peeked <= 0) break;
    const size_t known = bytes.size();
    std::string_view seen = std::string_view(bytes.append(buffer, static_cast<size_t>(peeked)));
    // Starts early enough to find a terminator split between two reads: with 10 bytes known and a
    // terminator of 4, the search starts at 7, the last 3 known bytes.
    size_t from = known >= terminator.size() ? known - terminator.size() + 1 : 0;
    size_t end = seen.find(terminator, from);
    // Only the part not yet taken counts: a terminator of 4 found at 8 with 10 bytes known gives 8
    // + 4 - 10 = 2. It is at least 1, because the search cannot find a match that ends within the
    // known bytes.
    size_t take =
        end == std::string_view::npos ? static_cast<size_t>(peeked) : end + terminator.size() - known;
    // The peeked bytes were added only for the search; they come off again before the real read
    // takes its share from the socket.
    bytes.resize(known);
    if (recv(FFd, buffer, take, 0) != static_cast<ssize_t>(take)) break;
    bytes.append(buffer, take);
  }
  return bytes;
}

std::string TConnection::ReadAll(std::chrono::milliseconds timeout) {
  std::string bytes;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (FFd >= 0) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !WaitReadable(FFd, left)) break;
    char buffer[65536];
    ssize_t n = recv(FFd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  return bytes;
}

void TConnection::Send(std::string_view bytes) {
  size_t done = 0;
  while (FFd >= 0 && done < bytes.size()) {
    // send may accept only a part, hence the loop. MSG_NOSIGNAL turns a write to a closed peer
    // into an error instead of a SIGPIPE that would end the test process.
    ssize_t n = send(FFd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;  // the client went away; the test sees that on its side
    done += static_cast<size_t>(n);
  }
}

void TConnection::Close() {
  if (FFd >= 0) close(FFd);
  // Makes a second Close harmless and ends the read and send loops, which test for FFd >= 0.
  FFd = -1;
}

// Highest byte first: 51327 is 0xC87F and gives 00 00 C8 7F; -1 gives four FF bytes.
std::string BigEndian32(int32_t value) {
  uint32_t bits = static_cast<uint32_t>(value);
  return {static_cast<char>(bits >> 24), static_cast<char>(bits >> 16), static_cast<char>(bits >> 8),
          static_cast<char>(bits)};
}

TTCPServer::TTCPServer(TBehaviour behaviour, uint16_t port, int backlog) : FBehaviour(std::move(behaviour)) {
  FListener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int yes = 1;
  // Lets a fixed port be bound again while connections of an earlier server linger in TIME_WAIT.
  setsockopt(FListener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address = Loopback(port);
  if (bind(FListener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(FListener, backlog) != 0)
    throw std::runtime_error("test TCP server: cannot listen on 127.0.0.1:" + std::to_string(port));
  FPort = LocalPort(FListener);
  // Started last, because Run uses the listener at once. Clients can connect as soon as the
  // constructor returns.
  FThread = std::thread([this] { Run(); });
}

TTCPServer::~TTCPServer() {
  FStop = true;
  // Joined before the listener is closed, since Run still polls it. This waits for a running
  // behaviour to return.
  FThread.join();
  close(FListener);
}

bool TTCPServer::AcceptQueueFull() const {
  // For a listening socket the kernel reports the queue's length and its bound in these two.
  tcp_info info{};
  socklen_t size = sizeof info;
  if (getsockopt(FListener, IPPROTO_TCP, TCP_INFO, &info, &size) != 0)
    throw std::runtime_error("test TCP server: cannot read the listener's queue");
  // Strictly greater, as the kernel counts it: a backlog of 1 is full with 2 connections waiting.
  return info.tcpi_unacked > info.tcpi_sacked;
}

void TTCPServer::PauseAccepting() {
  FPaused = true;
  // Bounded: a behaviour still running holds the thread until it ends.
  for (int wait = 0; !FHalted && wait < 5000; ++wait) std::this_thread::sleep_for(1ms);
}

void TTCPServer::Run() {
  while (!FStop) {
    if (FPaused) {
      FHalted = true;
      std::this_thread::sleep_for(20ms);
      continue;
    }
    FHalted = false;
    // The short wait bounds how late FStop and FPaused are noticed. FPaused is tested again
    // because a pause may begin during the wait, and that connection must stay in the backlog.
    if (!WaitReadable(FListener, 20ms) || FPaused) continue;
    int fd = accept4(FListener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++FAccepted;
    TConnection connection(fd);
    // An exception that left the thread's function would terminate the whole test binary.
    try {
      if (FBehaviour) FBehaviour(connection);
    } catch (...) {
    }
    connection.Close();
  }
}

uint16_t UnusedTCPPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = Loopback(0);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  uint16_t port = LocalPort(fd);
  close(fd);  // bound but never listening, then closed: connections are refused
  return port;
}

TUDPPeer::TUDPPeer(uint16_t port) {
  FFd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = Loopback(port);
  if (bind(FFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    throw std::runtime_error("test UDP peer: cannot bind 127.0.0.1:" + std::to_string(port));
  FPort = LocalPort(FFd);
}

TUDPPeer::~TUDPPeer() {
  close(FFd);
}

void TUDPPeer::SendTo(uint16_t port, std::string_view bytes) {
  sockaddr_in address = Loopback(port);
  // Sent from the bound socket, so the receiver sees Port() as the sender and can answer to it.
  sendto(FFd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof address);
}

std::optional<std::string> TUDPPeer::Receive(std::chrono::milliseconds timeout) {
  if (!WaitReadable(FFd, timeout)) return std::nullopt;
  // Larger than any UDP payload over IPv4, so no datagram is cut. An empty datagram gives an empty
  // string, not nullopt.
  char buffer[65536];
  ssize_t n = recv(FFd, buffer, sizeof buffer, 0);
  if (n < 0) return std::nullopt;
  return std::string(buffer, static_cast<size_t>(n));
}

bool ProcessEventsUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  QDeadlineTimer deadline(timeout.count());
  while (!condition() && !deadline.hasExpired()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    // processEvents returns at once when nothing is pending; the sleep keeps the loop from
    // spinning.
    QThread::msleep(1);
  }
  // Asked once more, so a condition met during the last pass still counts. It must therefore bear
  // repeated calls.
  return condition();
}

void EnsureQtApplication() {
  if (QCoreApplication::instance() != nullptr) return;
  // Static because QCoreApplication keeps a reference to argc and uses argv for as long as it
  // lives.
  static int argc = 1;
  static char name[] = "tests";
  static char* argv[] = {name, nullptr};
  static QCoreApplication application(argc, argv);
}

}  // namespace loopback
