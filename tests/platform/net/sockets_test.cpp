// The socket layer against loopback peers: replies framed by length or by close, limits on
// reply size, every failure kind of the TCP client, the asynchronous exchange's way of
// ending, and the UDP server's read handler.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QEventLoop>
#include <QTimer>

#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/net/sockets.h"
#include "platform/net/tcpexchange.h"
#include "tests/platform/net/loopback.h"

using namespace kdb;
using namespace std::chrono_literals;
using loopback::BigEndian32;
using loopback::TConnection;

namespace {

class TCPClientTest : public ::testing::Test {
 protected:
  void SetUp() override { loopback::EnsureQtApplication(); }

  void ConnectTo(const loopback::TTCPServer& server) {
    FClient.WriteHost(u"127.0.0.1");
    FClient.WritePort(server.Port());
    FClient.Connect();
  }

  TTCPClient FClient;
};

TEST_F(TCPClientTest, ReadsRepliesFramedByLengthOrByClose) {
  constexpr size_t kLimit = 64;
  struct Case {
    const char* name;
    std::string reply;  // what the server sends before it closes
    std::string expected;
  } cases[] = {
      {"length and body", BigEndian32(5) + "hello", "hello"},
      {"empty body", BigEndian32(0), ""},
      {"negative length reads to the close", BigEndian32(-1) + "until close|^", "until close|^"},
      {"exactly the limit", BigEndian32(kLimit) + std::string(kLimit, 'x'), std::string(kLimit, 'x')},
      {"bytes after the body are left alone", BigEndian32(2) + "okEXTRA", "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    loopback::TTCPServer server([&](TConnection& connection) { connection.Send(c.reply); });
    ConnectTo(server);
    EXPECT_EQ(FClient.ReadLengthPrefixed(kLimit), TBytes(c.expected.begin(), c.expected.end()));
    FClient.Disconnect();
    EXPECT_FALSE(FClient.Connected());
  }
}

TEST_F(TCPClientTest, RefusesBrokenAndOversizedReplies) {
  constexpr size_t kLimit = 64;
  struct Case {
    const char* name;
    std::string reply;
    bool closedEarly;  // EConnClosedGracefully rather than a plain ESocketError
  } cases[] = {
      {"body shorter than its length", BigEndian32(10) + "short", true},
      {"length cut short", std::string("\0\0", 2), true},
      {"nothing at all", "", true},
      {"length above the limit", BigEndian32(kLimit + 1) + "x", false},
      {"length far above the limit", BigEndian32(0x7FFFFFFF), false},
      {"read to the close grows past the limit", BigEndian32(-5) + std::string(kLimit + 1, 'y'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    loopback::TTCPServer server([&](TConnection& connection) { connection.Send(c.reply); });
    ConnectTo(server);
    if (c.closedEarly) {
      EXPECT_THROW(FClient.ReadLengthPrefixed(kLimit), EConnClosedGracefully);
    } else {
      try {
        FClient.ReadLengthPrefixed(kLimit);
        ADD_FAILURE() << "an oversized reply must be refused";
      } catch (const EConnClosedGracefully& e) {
        ADD_FAILURE() << "wrong failure kind: " << e.what();
      } catch (const ESocketError& e) {
        EXPECT_NE(std::string(e.what()).find("64"), std::string::npos) << e.what();
      }
    }
    FClient.Disconnect();
  }
}

TEST_F(TCPClientTest, WritesEverythingBeforeTheClose) {
  std::string received;
  loopback::TTCPServer server([&](TConnection& connection) { received = connection.ReadAll(); });
  ConnectTo(server);
  std::string payload(3 * 1024 * 1024, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 31);
  FClient.Write(std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
  FClient.Disconnect();
  ASSERT_TRUE(loopback::ProcessEventsUntil([&] { return received.size() == payload.size(); }));
  EXPECT_TRUE(received == payload);
}

TEST_F(TCPClientTest, SilentPeerTimesOut) {
  // The server stays silent far longer than the client waits, until the client gives up.
  loopback::TTCPServer server([](TConnection& connection) { connection.ReadAll(60s); });
  FClient.WriteReadTimeout(200);
  ConnectTo(server);
  auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(FClient.ReadLengthPrefixed(1024), ESocketTimeout);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  FClient.Disconnect();
}

TEST_F(TCPClientTest, UnansweredConnectTimesOut) {
  // A listener that never accepts and has a full backlog drops further connection requests.
  loopback::TTCPServer server(nullptr, 0, 0);
  server.PauseAccepting();
  std::vector<std::unique_ptr<TTCPClient>> fillers;
  bool timedOut = false;
  auto started = std::chrono::steady_clock::now();
  while (!timedOut && fillers.size() < 8) {
    fillers.push_back(std::make_unique<TTCPClient>());
    fillers.back()->WritePort(server.Port());
    fillers.back()->WriteConnectTimeout(300);
    try {
      fillers.back()->Connect();
    } catch (const ESocketTimeout&) {
      timedOut = true;
    }
  }
  EXPECT_TRUE(timedOut) << "no connection attempt timed out";
  // Far below the system's own give-up time of about two minutes.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

TEST_F(TCPClientTest, RefusedConnectionIsAnErrorButNotATimeout) {
  FClient.WriteHost(u"127.0.0.1");
  FClient.WritePort(loopback::UnusedTCPPort());
  try {
    FClient.Connect();
    FAIL() << "connecting to a closed port must fail";
  } catch (const ESocketTimeout& e) {
    FAIL() << "refusal reported as a timeout: " << e.what();
  } catch (const EConnClosedGracefully& e) {
    FAIL() << "refusal reported as a graceful close: " << e.what();
  } catch (const ESocketError& e) {
    EXPECT_NE(std::string(e.what()).find("127.0.0.1"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(FClient.Connected());
  EXPECT_THROW(FClient.Write(std::span<const uint8_t>()), ESocketError) << "writing while not connected";
}

// An exchange starts connecting at once, but ends only from the event loop, never inside
// Start, whether the peer answers or refuses at once: callers set their own state after Start
// and may start the next exchange from a completion.
TEST(TCPExchange, EndsFromTheEventLoopNeverInsideStart) {
  loopback::EnsureQtApplication();
  loopback::TTCPServer answering([](TConnection& connection) {
    connection.ReadUntil("?");
    connection.Send(BigEndian32(2) + "ok");
  });
  struct TCase {
    const char* Name;
    uint16_t Port;
    const char* Reply;  // null: refused
  };
  const TCase cases[] = {{"answered", answering.Port(), "ok"},
                         {"refused", loopback::UnusedTCPPort(), nullptr}};
  for (const TCase& test : cases) {
    SCOPED_TRACE(test.Name);
    TTCPExchange exchange;
    TTCPExchangeOptions options;
    options.Reply = trLengthPrefixed;
    options.ReplyLimit = 100;
    bool ended = false;
    TTCPResult result;
    exchange.Start(u"127.0.0.1", test.Port, TBytes{'?'}, options, [&](TTCPResult outcome) {
      ended = true;
      result = std::move(outcome);
    });
    EXPECT_FALSE(ended) << "the exchange ended inside Start";
    ASSERT_TRUE(loopback::ProcessEventsUntil([&] { return ended; }));
    if (test.Reply) {
      EXPECT_FALSE(result.Failure);
      EXPECT_EQ(std::string(result.Reply.begin(), result.Reply.end()), test.Reply);
    } else {
      EXPECT_THROW(std::rethrow_exception(result.Failure), EConnRefused);
    }
  }
}

// A host that holds what no host name holds (a NUL, which the system would take for the name's
// end, a blank, a slash, a line break) is refused whole, from the event loop, with the host shown
// in plain characters; nothing connects. Names and addresses of the host-name characters go on.
TEST(TCPExchange, AHostNoHostNameCanBeIsRefusedWithoutConnecting) {
  loopback::EnsureQtApplication();
  loopback::TTCPServer peer([](TConnection& connection) {
    connection.ReadUntil("?");
    connection.Send(BigEndian32(2) + "ok");
  });
  struct TCase {
    KString Host;
    const char* Named;  // in the failure; null: the exchange goes through
  };
  const TCase cases[] = {
      {KString(u"127.0.0.1\0anything", 18),
       "the host \"127.0.0.1\\x00anything\", whose character 10 no host"},
      {u"127.0.0.1 ", "the host \"127.0.0.1 \", whose character 10"},
      {u"127.0.0.1/x", "whose character 10"},
      {u"127.0.0.1\r\n", "the host \"127.0.0.1\\x0D\\x0A\""},
      {u"loc@lhost", "whose character 4"},
      {u"", "names no host"},
      {u"127.0.0.1", nullptr},
      {u"localhost", nullptr},
  };
  for (const TCase& test : cases) {
    SCOPED_TRACE(ToUtf8(test.Host));
    const int accepted = peer.Accepted();
    TTCPExchange exchange;
    TTCPExchangeOptions options;
    options.Purpose = "transfer";
    options.Reply = trLengthPrefixed;
    options.ReplyLimit = 100;
    bool ended = false;
    TTCPResult result;
    exchange.Start(test.Host, peer.Port(), TBytes{'?'}, options, [&](TTCPResult outcome) {
      ended = true;
      result = std::move(outcome);
    });
    EXPECT_FALSE(ended) << "the exchange ended inside Start";
    ASSERT_TRUE(loopback::ProcessEventsUntil([&] { return ended; }));
    if (test.Named == nullptr) {
      EXPECT_FALSE(result.Failure);
      continue;
    }
    ASSERT_TRUE(result.Failure) << "taken";
    try {
      std::rethrow_exception(result.Failure);
    } catch (const ESocketError& e) {
      EXPECT_NE(std::string(e.what()).find(test.Named), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("The transfer"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(result.Connected);
    EXPECT_EQ(peer.Accepted(), accepted) << "a connection was made";
  }
}

// One exchange object serves exchange after exchange, each started from the completion of the
// one before, whatever way that one ended; and a completion may destroy its exchange from
// inside the socket's signal.
TEST(TCPExchange, ServesExchangesBackToBackAndMayBeDestroyedByItsCompletion) {
  loopback::EnsureQtApplication();
  loopback::TTCPServer answering([](TConnection& connection) {
    connection.ReadUntil("?");
    connection.Send(BigEndian32(2) + "ok");
  });
  std::string board;  // every page the closing peer took, in order
  std::mutex boardMutex;
  loopback::TTCPServer closing([&](TConnection& connection) {
    std::string page = connection.ReadAll();
    std::lock_guard lock(boardMutex);
    board += page + ";";
  });
  struct TStep {
    const char* Name;
    uint16_t Port;
    TTCPReply Reply;
    const char* Request;
    const char* Expected;  // the reply; "" for a page; null: refused
  };
  const uint16_t refused = loopback::UnusedTCPPort();
  const TStep steps[] = {{"answered", answering.Port(), trLengthPrefixed, "?", "ok"},
                         {"refused", refused, trLengthPrefixed, "?", nullptr},
                         {"page after a refusal", closing.Port(), trAwaitClose, "page 1", ""},
                         {"page after a page", closing.Port(), trAwaitClose, "page 2", ""},
                         {"answered after pages", answering.Port(), trLengthPrefixed, "?", "ok"},
                         {"refused again", refused, trLengthPrefixed, "?", nullptr},
                         {"last page", closing.Port(), trAwaitClose, "page 3", ""}};
  auto exchange = std::make_unique<TTCPExchange>();
  std::vector<TTCPResult> results;
  std::function<void(size_t)> start = [&](size_t index) {
    const TStep& step = steps[index];
    TTCPExchangeOptions options;
    options.Reply = step.Reply;
    options.ReplyLimit = 100;
    exchange->Start(u"127.0.0.1", step.Port, TBytes(step.Request, step.Request + std::strlen(step.Request)),
                    options, [&, index](TTCPResult result) {
                      results.push_back(std::move(result));
                      if (index + 1 < std::size(steps)) {
                        start(index + 1);
                      } else {
                        exchange.reset();  // from inside the socket's signal
                      }
                    });
  };
  start(0);
  ASSERT_TRUE(loopback::ProcessEventsUntil([&] { return exchange == nullptr; }));
  ASSERT_EQ(results.size(), std::size(steps));
  for (size_t index = 0; index < std::size(steps); ++index) {
    SCOPED_TRACE(steps[index].Name);
    const TTCPResult& result = results[index];
    if (steps[index].Expected == nullptr) {
      EXPECT_THROW(std::rethrow_exception(result.Failure), EConnRefused);
    } else {
      EXPECT_FALSE(result.Failure);
      EXPECT_EQ(std::string(result.Reply.begin(), result.Reply.end()), steps[index].Expected);
    }
  }
  // The notifiers of the destroyed exchange go with the loop's next turn, and nothing fires.
  EXPECT_FALSE(loopback::ProcessEventsUntil([] { return false; }, 100ms));
  std::lock_guard lock(boardMutex);
  EXPECT_EQ(board, "page 1;page 2;page 3;");
}

// A connect still being made when Start returns (the listener's backlog is full, so its first
// SYN is dropped) waits for the connection: it times out at the connect deadline when nobody
// accepts it, and sends its request once a retried SYN is accepted. The backlog is filled until
// the listener's own counts say it is full: how long a filler's connect takes says nothing on a
// loaded machine.
TEST(TCPExchange, AConnectStillPendingAtStartWaitsForTheConnection) {
  loopback::EnsureQtApplication();
  struct TCase {
    const char* Name;
    bool Accepted;  // the listener takes connections again after Start
  };
  const TCase cases[] = {{"never accepted", false}, {"accepted later", true}};
  for (const TCase& test : cases) {
    SCOPED_TRACE(test.Name);
    loopback::TTCPServer server(
        [](TConnection& connection) {
          if (connection.ReadUntil("?").empty()) return;  // a filler, closed unanswered
          connection.Send(BigEndian32(2) + "ok");
        },
        0, 0);
    server.PauseAccepting();
    // Fillers until the backlog is full, each one in it before the next is sent.
    std::vector<int> fillers;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server.Port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    while (!server.AcceptQueueFull()) {
      ASSERT_LT(fillers.size(), 16u);
      int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      ASSERT_GE(filler, 0);
      fillers.push_back(filler);
      ::connect(filler, reinterpret_cast<const sockaddr*>(&address), sizeof address);
      pollfd ready{filler, POLLOUT, 0};
      ASSERT_EQ(::poll(&ready, 1, 10000), 1) << "a filler sent while the backlog had room";
    }
    TTCPExchange exchange;
    TTCPExchangeOptions options;
    options.Reply = trLengthPrefixed;
    options.ReplyLimit = 100;
    options.ConnectTimeout = test.Accepted ? 20000 : 300;
    bool ended = false;
    TTCPResult result;
    exchange.Start(u"127.0.0.1", server.Port(), TBytes{'?'}, options, [&](TTCPResult outcome) {
      ended = true;
      result = std::move(outcome);
    });
    if (test.Accepted) {
      for (int filler : fillers) ::close(filler);
      fillers.clear();
      server.ResumeAccepting();
    }
    ASSERT_TRUE(loopback::ProcessEventsUntil([&] { return ended; }, 30s));
    for (int filler : fillers) ::close(filler);
    if (test.Accepted) {
      ASSERT_FALSE(result.Failure);
      EXPECT_TRUE(result.Connected);
      EXPECT_EQ(std::string(result.Reply.begin(), result.Reply.end()), "ok");
    } else {
      EXPECT_FALSE(result.Connected);
      EXPECT_THROW(std::rethrow_exception(result.Failure), ESocketTimeout);
    }
  }
}

// A peer that takes the request and then stays silent ends the exchange at the idle deadline,
// counted from the request's last byte, long before the overall one; so does a peer that
// stops halfway through its reply.
TEST(TCPExchange, APeerFallingSilentEndsItAtTheIdleDeadline) {
  loopback::EnsureQtApplication();
  loopback::TTCPServer silent([](TConnection& connection) {
    connection.ReadUntil("?");
    connection.ReadAll();  // until the exchange gives up and closes
  });
  loopback::TTCPServer halfway([](TConnection& connection) {
    connection.ReadUntil("?");
    connection.Send(BigEndian32(4) + "ok");
    connection.ReadAll();
  });
  const std::pair<const char*, uint16_t> peers[] = {{"silent", silent.Port()}, {"halfway", halfway.Port()}};
  for (const auto& [name, port] : peers) {
    SCOPED_TRACE(name);
    TTCPExchange exchange;
    TTCPExchangeOptions options;
    options.Reply = trLengthPrefixed;
    options.ReplyLimit = 100;
    options.IdleTimeout = 200;
    options.OverallTimeout = 20000;
    bool ended = false;
    TTCPResult result;
    exchange.Start(u"127.0.0.1", port, TBytes{'?'}, options, [&](TTCPResult outcome) {
      ended = true;
      result = std::move(outcome);
    });
    ASSERT_TRUE(loopback::ProcessEventsUntil([&] { return ended; }, 10s));
    EXPECT_TRUE(result.Connected);
    try {
      std::rethrow_exception(result.Failure);
    } catch (const ESocketTimeout& e) {
      EXPECT_NE(std::string(e.what()).find("no data for 200 ms"), std::string::npos) << e.what();
    } catch (...) {
      ADD_FAILURE() << "the exchange did not end at its idle deadline";
    }
  }
}

TEST(TCPExchange, EachWaitEndsAtItsOwnDeadlineWhateverTheOthersAndTheExchangeBefore) {
  // The waits share one timer armed for the earliest deadline: one that moves later or goes
  // with its exchange leaves it early, and it must then wait for what is left.
  loopback::EnsureQtApplication();
  auto trickle = [](int bytes) {
    return [bytes](TConnection& connection) {
      connection.ReadUntil("?");
      connection.Send(BigEndian32(bytes < 0 ? 100 : bytes));
      for (int sent = 0; sent < (bytes < 0 ? 20 : bytes); ++sent) {
        std::this_thread::sleep_for(60ms);
        connection.Send("x");
      }
    };
  };
  loopback::TTCPServer trickling(trickle(8)), endless(trickle(-1));
  loopback::TTCPServer quick([](TConnection& connection) {
    connection.ReadUntil("?");
    connection.Send(BigEndian32(2) + "ok");
  });
  loopback::TTCPServer silent([](TConnection& connection) {
    connection.ReadUntil("?");
    connection.ReadAll();
  });
  struct TStep {
    const char* Name;
    uint16_t Port;
    int32_t Idle, Overall;
    const char* Expected;  // the reply, or a piece of the failure's text
    std::chrono::milliseconds AtLeast;  // the least time the exchange may take
  };
  const TStep steps[] = {
      {"bytes within the idle wait, longer than it in all", trickling.Port(), 250, 20000, "xxxxxxxx", 400ms},
      {"the overall deadline while bytes keep coming", endless.Port(), 250, 700, "not complete after 700 ms",
       650ms},
      {"a quick exchange with a short deadline", quick.Port(), 10000, 150, "ok", 0ms},
      {"then a silent peer with a longer one", silent.Port(), 400, 20000, "no data for 400 ms", 350ms},
  };
  TTCPExchange exchange;
  for (const TStep& step : steps) {
    SCOPED_TRACE(step.Name);
    TTCPExchangeOptions options;
    options.Reply = trLengthPrefixed;
    options.ReplyLimit = 100;
    options.IdleTimeout = step.Idle;
    options.OverallTimeout = step.Overall;
    bool ended = false;
    TTCPResult result;
    const auto started = std::chrono::steady_clock::now();
    exchange.Start(u"127.0.0.1", step.Port, TBytes{'?'}, options, [&](TTCPResult outcome) {
      ended = true;
      result = std::move(outcome);
    });
    ASSERT_TRUE(loopback::ProcessEventsUntil([&] { return ended; }, 10s)) << "the exchange never ended";
    EXPECT_GE(std::chrono::steady_clock::now() - started, step.AtLeast) << "it ended before its deadline";
    std::string outcome;
    try {
      if (result.Failure) std::rethrow_exception(result.Failure);
      outcome = std::string(result.Reply.begin(), result.Reply.end());
    } catch (const std::exception& e) {
      outcome = e.what();
    }
    EXPECT_NE(outcome.find(step.Expected), std::string::npos) << outcome;
  }
}

class UDPServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    loopback::EnsureQtApplication();
    FServer.WriteBindAddress("127.0.0.1");
    FServer.WriteDefaultPort(0);
    FServer.WriteActive(true);
  }

  TUDPServer FServer;
};

TEST_F(UDPServerTest, HandsEachDatagramWithItsSenderToTheHandler) {
  std::vector<std::pair<std::string, TPeerAddress>> received;
  FServer.OnUDPRead = [&](const TBytes& data, const TPeerAddress& peer) {
    received.emplace_back(std::string(data.begin(), data.end()), peer);
    FServer.SendTo(TPeerAddress{peer.Address, peer.Port}, data);  // echo
  };
  loopback::TUDPPeer peer;
  peer.SendTo(FServer.ReadBoundPort(), "first^");
  peer.SendTo(FServer.ReadBoundPort(), std::string("\0bytes\xFF", 7));
  ASSERT_TRUE(loopback::ProcessEventsUntil([&] { return received.size() == 2; }));
  EXPECT_EQ(received[0].first, "first^");
  EXPECT_EQ(received[1].first, std::string("\0bytes\xFF", 7));
  EXPECT_EQ(received[0].second.Address, "127.0.0.1");
  EXPECT_EQ(received[0].second.Port, peer.Port());
  EXPECT_EQ(peer.Receive(2s), "first^");
}

TEST_F(UDPServerTest, AFailingHandlerLosesOnlyItsOwnDatagram) {
  std::vector<std::string> handled, failures;
  FServer.OnUDPRead = [&](const TBytes& data, const TPeerAddress&) {
    std::string text(data.begin(), data.end());
    if (text == "bad") throw EConvertError(std::string_view("cannot read bad"));
    handled.push_back(text);
  };
  FServer.OnException = [&](std::exception_ptr failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      failures.push_back(e.what());
    }
  };
  loopback::TUDPPeer peer;
  for (const char* text : {"one", "bad", "two"}) peer.SendTo(FServer.ReadBoundPort(), text);
  ASSERT_TRUE(loopback::ProcessEventsUntil([&] { return handled.size() == 2; }));
  EXPECT_EQ(handled, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(failures, (std::vector<std::string>{"cannot read bad"}));
}

TEST_F(UDPServerTest, HandlersMayStopTheServer) {
  // A handler may stop the server itself, or a dialog it shows may: an event loop of its own
  // in which the program closes. The socket must outlive the datagram it is delivering.
  struct Case {
    const char* name;
    bool failing;  // the read handler fails and the failure's handler stops the server
    bool inDialog;
  } cases[] = {
      {"the read handler stops it", false, false},
      {"a dialog of the read handler stops it", false, true},
      {"a dialog showing the failure stops it", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FServer.WriteActive(true);
    int delivered = 0;
    auto stop = [&] {
      ++delivered;
      if (!c.inDialog) {
        FServer.WriteActive(false);
        return;
      }
      QEventLoop dialog;
      QTimer::singleShot(0, &dialog, [&] { FServer.WriteActive(false); });
      QTimer::singleShot(50, &dialog, &QEventLoop::quit);
      dialog.exec();
    };
    FServer.OnUDPRead = [&](const TBytes&, const TPeerAddress&) {
      if (c.failing) throw EConvertError(std::string_view("cannot read"));
      stop();
    };
    FServer.OnException = [&](std::exception_ptr) { stop(); };
    loopback::TUDPPeer peer;
    peer.SendTo(FServer.ReadBoundPort(), "one");
    peer.SendTo(FServer.ReadBoundPort(), "two");
    ASSERT_TRUE(loopback::ProcessEventsUntil([&] { return delivered > 0; }));
    loopback::ProcessEventsUntil([] { return false; }, 100ms);
    EXPECT_EQ(delivered, 1) << "nothing is read after the server stopped";
    EXPECT_FALSE(FServer.ReadActive());
  }
}

TEST_F(UDPServerTest, PortInUseAndInactiveServerAreErrors) {
  TUDPServer second;
  second.WriteBindAddress("127.0.0.1");
  second.WriteDefaultPort(FServer.ReadBoundPort());
  EXPECT_THROW(second.WriteActive(true), ESocketError);
  EXPECT_FALSE(second.ReadActive());
  EXPECT_THROW(second.SendTo(TPeerAddress{"127.0.0.1", 9}, std::span<const uint8_t>()), ESocketError);
  FServer.WriteActive(false);
  EXPECT_EQ(FServer.ReadBoundPort(), 0);
}

}  // namespace
