// One TCP exchange driven by the event loop of the thread that owns it: connect, write a
// request, then read a length-prefixed reply (the file transfer) or half-close and wait for
// the peer to close (a scoreboard page). Nothing here ever blocks its thread: the socket is
// non-blocking, readiness comes from socket notifiers and every wait is a timer, so a slow,
// silent or chatty peer costs the program nothing but the exchange itself.
//
// States: idle -> (looking up the name) -> connecting -> writing -> reading or closing -> idle.
// Start leaves idle; the end of the exchange (success, failure, deadline) returns to idle
// before the completion runs, so the completion may start the next exchange or destroy the
// object. Abort returns to idle without running it. Failures name their cause: refused, reset
// by the peer, closed before the reply was complete, timed out.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include <sys/socket.h>

#include "platform/net/sockets.h"

class QObject;
class QSocketNotifier;
class QTimer;

namespace kdb {

KDB_DECLARE_EXCEPTION(EConnRefused, ESocketError)
KDB_DECLARE_EXCEPTION(EConnReset, ESocketError)

enum TTCPReply : int32_t {
  trAwaitClose,      // after the request, half-close and wait for the peer to close its side
  trLengthPrefixed,  // a signed 32-bit big-endian length, then that many bytes (negative: until
                     // the peer closes)
};

// How one exchange runs. Times are milliseconds; 0 or less sets no limit.
struct TTCPExchangeOptions {
  std::string Purpose = "exchange";  // named in failure texts ("transfer", "scoreboard page")
  TTCPReply Reply = trAwaitClose;
  size_t ReplyLimit = 0;           // most bytes a length-prefixed reply may have
  int32_t ConnectTimeout = 5000;   // until the connection stands
  int32_t IdleTimeout = 10000;     // without a byte moving either way
  int32_t OverallTimeout = 15000;  // from Start to the end, whatever trickles in
  // trAwaitClose: how long a peer that keeps its side open after the request is waited for;
  // then the request counts as delivered when the peer's TCP acknowledged every byte.
  int32_t CloseWait = 500;
  // Runs once the request has gone out whole (before any reply or close is awaited); it may
  // read the clock or count, but must neither start nor abort the exchange.
  std::function<void()> OnWritten;
};

struct TTCPResult {
  std::exception_ptr Failure;  // null on success; an ESocketError kind
  bool Connected = false;      // the connection stood before the failure
  TBytes Reply;                // trLengthPrefixed: the reply's bytes
};

class TTCPExchange final {
 public:
  // Runs from the event loop, never inside Start.
  using TDone = std::function<void(TTCPResult result)>;

  TTCPExchange();
  ~TTCPExchange();  // abandons an exchange under way without running its completion
  TTCPExchange(const TTCPExchange&) = delete;
  TTCPExchange& operator=(const TTCPExchange&) = delete;

  bool Busy() const { return FState != stIdle; }
  // The request is written whole and half-closed; only the peer's close is awaited.
  bool AwaitingClose() const { return FState == stClosing; }
  // Starts an exchange with host (numeric address or name) and port; EInvalidOperation while
  // one is under way. A numeric address is connected to at once, and the request written as
  // far as the connection takes it, before Start returns.
  void Start(const KString& host, uint16_t port, TBytes request, TTCPExchangeOptions options, TDone done);
  // Ends the exchange under way at once; its completion does not run. False when idle.
  bool Abort();

  std::string PeerText() const;

 private:
  enum TState : int32_t { stIdle, stLookingUp, stConnecting, stWriting, stReading, stClosing };

  // Connects to address (of size bytes, port included).
  void BeginConnect(const sockaddr_storage& address, socklen_t size);
  void OnWritable();
  // The connect failed with errorCode (an errno value).
  void FailConnect(int errorCode);
  // One send of what is left of the request; the send's result.
  ssize_t SendSome();
  // The connection stands: the request goes out.
  void ConnectionStands();
  void OnReadable();
  void OnIdleTimeout();
  void OnOverallTimeout();
  void OnConnectTimeout();
  // Writes what the socket takes of the request; moved: the connection moved just before.
  void SendRequest(bool moved);
  bool ReplyComplete() const;
  void Succeed();
  void Fail(std::exception_ptr failure);
  template <typename E>
  void FailWith(const std::string& text) {
    Fail(std::make_exception_ptr(E(std::string_view(text))));
  }
  // Ends the exchange: closes the socket, stops the timers; returns the completion to run.
  TDone Reset();
  void TouchIdle();

  TState FState = stIdle;
  KString FHost;
  uint16_t FPort = 0;
  TBytes FRequest;
  size_t FWritten = 0;
  TTCPExchangeOptions FOptions;
  TDone FDone;
  bool FConnected = false;
  bool FInStart = false;  // Start runs: a failure found meanwhile ends the exchange from the loop
  TBytes FReceived;
  int64_t FExpected = -2;  // reply length once read; -1 until the close; -2 not read yet
  int FSocket = -1;
  int FLookupId = -1;
  uint64_t FGeneration = 0;  // tells callbacks queued for an earlier exchange to do nothing
  std::unique_ptr<QObject> FContext;
  // Made once and pointed at each exchange's socket (disabled between exchanges): a pair made
  // and deleted per exchange cost the event loop an extra turn for their deferred deletion.
  std::unique_ptr<QSocketNotifier> FReadNotifier;
  std::unique_ptr<QSocketNotifier> FWriteNotifier;
  // How many notifier signals run now; shared with their handlers, which outlive this object
  // when a completion destroys it from inside one.
  std::shared_ptr<int32_t> FSignalsRunning = std::make_shared<int32_t>(0);
  // The three waits are deadlines under one timer, armed for the earliest. A deadline that
  // moves later (the idle wait at every byte) or goes (the exchange's end) leaves the timer as
  // it is: when it comes early it finds nothing due and is armed for what is left. Starting and
  // killing a timer per wait cost the event loop's timer list several changes per exchange.
  // FArmedFor is when the timer comes, kNoDeadline while it is off; every deadline of an
  // exchange under way is at or after it.
  using TTimePoint = std::chrono::steady_clock::time_point;
  static constexpr TTimePoint kNoDeadline = TTimePoint::max();
  void SetDeadline(TTimePoint& deadline, int32_t ms);
  void OnDeadline();
  TTimePoint FConnectDeadline = kNoDeadline;
  TTimePoint FIdleDeadline = kNoDeadline;
  TTimePoint FOverallDeadline = kNoDeadline;
  TTimePoint FArmedFor = kNoDeadline;
  std::unique_ptr<QTimer> FDeadlineTimer;
};

}  // namespace kdb
