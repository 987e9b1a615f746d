// Test peers on loopback for the socket tests: a TCP server that runs in a thread of its own
// (so a client may block the test's thread while it talks to it), a UDP peer, and a helper
// that runs the Qt event loop until a condition holds. Every address here is 127.0.0.1.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace loopback {

using namespace std::chrono_literals;

// One accepted connection, seen from the server's side.
class TConnection {
 public:
  explicit TConnection(int fd) : FFd(fd) {}
  // Reads until the bytes end with terminator, the peer closes or the timeout passes. The
  // default timeouts here only bound a failing test: a loaded machine must not end a wait
  // that would have succeeded.
  std::string ReadUntil(std::string_view terminator, std::chrono::milliseconds timeout = 20s);
  // Reads until the peer closes (or the timeout passes).
  std::string ReadAll(std::chrono::milliseconds timeout = 20s);
  void Send(std::string_view bytes);
  // Closes the connection now; the server closes it anyway after the behaviour returns.
  void Close();
  int Fd() const { return FFd; }

 private:
  int FFd;
};

std::string BigEndian32(int32_t value);

// Listens on 127.0.0.1:port (0 picks a free port) and runs behaviour for each connection,
// one at a time, in the server's thread.
class TTCPServer {
 public:
  using TBehaviour = std::function<void(TConnection&)>;
  explicit TTCPServer(TBehaviour behaviour, uint16_t port = 0, int backlog = 16);
  ~TTCPServer();
  TTCPServer(const TTCPServer&) = delete;
  TTCPServer& operator=(const TTCPServer&) = delete;

  uint16_t Port() const { return FPort; }
  int Accepted() const { return FAccepted.load(); }
  // Stops accepting (connections then wait in the backlog or are refused when it is full); returns
  // once the server's thread has seen it, so a connection made after it is left in the backlog.
  void PauseAccepting();
  void ResumeAccepting() { FPaused = false; }
  // True when the listener's queue of connections waiting to be accepted is full: the next SYN
  // is dropped (the kernel's own counts, not a guess from how long a connect takes).
  bool AcceptQueueFull() const;

 private:
  void Run();

  TBehaviour FBehaviour;
  int FListener = -1;
  uint16_t FPort = 0;
  std::atomic<bool> FStop{false};
  std::atomic<bool> FPaused{false};
  std::atomic<bool> FHalted{false};  // the thread has seen FPaused and accepts nothing
  std::atomic<int> FAccepted{0};
  std::thread FThread;
};

// A port on 127.0.0.1 with nothing listening on it.
uint16_t UnusedTCPPort();

// A UDP socket on 127.0.0.1:port (0 picks a free port).
class TUDPPeer {
 public:
  explicit TUDPPeer(uint16_t port = 0);
  ~TUDPPeer();
  TUDPPeer(const TUDPPeer&) = delete;
  TUDPPeer& operator=(const TUDPPeer&) = delete;

  uint16_t Port() const { return FPort; }
  void SendTo(uint16_t port, std::string_view bytes);
  // The next datagram, or nothing when none arrives in time. Does not run the Qt event loop:
  // call it from a thread of its own, or after the datagram was sent.
  std::optional<std::string> Receive(std::chrono::milliseconds timeout);

 private:
  int FFd = -1;
  uint16_t FPort = 0;
};

// Runs the Qt event loop of the calling thread until condition() is true or timeout passes;
// returns condition().
bool ProcessEventsUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 20s);

// Creates the process's QCoreApplication when there is none yet.
void EnsureQtApplication();

}  // namespace loopback
