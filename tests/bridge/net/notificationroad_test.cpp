// The notification road: intake of datagrams, the update timer's rule, the file transfer with
// its one retry and its failure road, against a scripted client and against a loopback server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "bridge/net/notificationroad.h"
#include "tests/platform/net/loopback.h"
#include "tests/support/tempfolder.h"

using namespace tidewell;
using namespace std::chrono_literals;
using kdb::ToUtf8;

namespace {

// The program around the road: state it reads and what it asks the window to do.
class TFakeOwner : public INotificationRoadOwner {
 public:
  KString ReadSelectedHost() const override { return SelectedHost; }
  int32_t ReadScoreboardStyle() const override { return ScoreboardStyle; }
  void SendDatagram(const TPeerAddress& peer, const TBytes& bytes) override {
    Sent.push_back(peer.Address + ":" + std::to_string(peer.Port) + " " +
                   std::string(bytes.begin(), bytes.end()));
  }
  bool ReadUpdateTimerEnabled() const override { return TimerEnabled; }
  void WriteUpdateTimerEnabled(bool enabled) override {
    TimerEnabled = enabled;
    ++TimerSwitches;
  }
  void DoUpdate() override {
    Log.push_back("DoUpdate");
    if (OnDoUpdate) OnDoUpdate();
  }
  void DoConfiguration(const KString& Msg) override { Log.push_back("DoConfiguration " + ToUtf8(Msg)); }

  KString SelectedHost;
  int32_t ScoreboardStyle = 0;
  bool TimerEnabled = false;
  int TimerSwitches = 0;
  std::vector<std::string> Sent;
  std::vector<std::string> Log;
  std::function<void()> OnDoUpdate;
};

// A transfer client that plays back scripted connection outcomes and replies.
class TScriptedClient : public ITransferClient {
 public:
  explicit TScriptedClient(std::vector<std::string>& log) : FLog(log) {}
  bool Connected() const override { return FConnected; }
  void Disconnect() override {
    FLog.push_back("Disconnect");
    FConnected = false;
  }
  void WriteHost(const KString& host) override { FLog.push_back("Host " + ToUtf8(host)); }
  void Connect() override {
    FLog.push_back("Connect");
    if (!ConnectFailures.empty()) {
      std::exception_ptr failure = ConnectFailures.front();
      ConnectFailures.pop_front();
      if (failure) std::rethrow_exception(failure);
    }
    FConnected = true;
  }
  void ClearInputBuffer() override { FLog.push_back("ClearInputBuffer"); }
  void Write(std::span<const uint8_t> data) override {
    if (!FConnected) throw kdb::ESocketError(std::string_view("Not connected"));
    FLog.push_back("Write " + std::string(data.begin(), data.end()));
  }
  TBytes ReadLengthPrefixed(size_t limit) override {
    FLog.push_back("Read " + std::to_string(limit));
    if (ReplyFailure) std::rethrow_exception(ReplyFailure);
    return TBytes(Reply.begin(), Reply.end());
  }

  std::deque<std::exception_ptr> ConnectFailures;  // one per Connect; nullptr succeeds
  std::string Reply = "UPDATE|a|HOST|0|rest|^";
  std::exception_ptr ReplyFailure;

 private:
  std::vector<std::string>& FLog;
  bool FConnected = false;
};

template <typename E>
std::exception_ptr Failure(const char* text) {
  return std::make_exception_ptr(E(std::string_view(text)));
}

class NotificationRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(FFolder / "Xfer");
    FRoad = std::make_unique<TNotificationRoad>(FOwner, FClient, FFolder / "Xfer/Update.txt", FTransferIdle,
                                                "en_US");
    FRoad->WriteRetryDelay(1ms);
  }

  void Receive(std::string_view text, std::string sender = "127.0.0.9") {
    FRoad->UDPServerUDPRead(kdb::TBytes(text.begin(), text.end()), TPeerAddress{std::move(sender), 40000});
  }
  std::string TransferFile() const {
    return testing_support::ReadFileBytes(FRoad->TransferFileName()).value_or("<missing>");
  }
  void WriteTransferFile(const std::string& bytes) { std::ofstream(FRoad->TransferFileName()) << bytes; }

  testing_support::TTempFolder FFolder{"road_test"};
  bool FTransferIdle = false;  // the program's flag; the road starts it at true
  TFakeOwner FOwner;
  TScriptedClient FClient{FOwner.Log};
  std::unique_ptr<TNotificationRoad> FRoad;
};

TEST_F(NotificationRoadTest, QueuesNotificationsOnceAndSwitchesTheTimerOn) {
  Receive("UPDATE|a|HOST1|1|10.0.0.5|^");
  Receive("UPDATE|a|HOST1|1|10.0.0.5|^");  // the same notification before the timer takes it
  Receive("UPDATE|A|host1|1|10.0.0.5^");   // equal ignoring case
  Receive("DRCONFIG|CORVANE|POOL|1|^");
  Receive("AWARD|x^");
  Receive("UPDATE|a|H^");  // too few items for the host filter
  EXPECT_EQ(FRoad->UpdateQueue().Items(),
            (std::vector<KString>{u"DRCONFIG|CORVANE|POOL|1", u"UPDATE|a|HOST1|1|10.0.0.5"}));
  EXPECT_TRUE(FOwner.TimerEnabled);
  EXPECT_EQ(FOwner.TimerSwitches, 1) << "an enabled timer is left alone";
  EXPECT_TRUE(FOwner.Sent.empty());
}

TEST_F(NotificationRoadTest, FollowedHostFiltersNotifications) {
  FOwner.SelectedHost = u"HOST2";
  Receive("UPDATE|a|HOST1|1|10.0.0.5^");
  EXPECT_TRUE(FRoad->UpdateQueue().Empty());
  EXPECT_FALSE(FOwner.TimerEnabled);
  Receive("UPDATE|a|HOST1|0|10.0.0.5^");
  Receive("UPDATE|b|HOST2|1|10.0.0.6^");
  EXPECT_EQ(FRoad->UpdateQueue().Items(),
            (std::vector<KString>{u"UPDATE|a|HOST1|0|10.0.0.5", u"UPDATE|b|HOST2|1|10.0.0.6"}));
}

TEST_F(NotificationRoadTest, AnswersControlRequestsAndCollectsHosts) {
  Receive("  SBCONTROL^\r\n", "10.1.2.3");
  FOwner.SelectedHost = u"POOLSIDE";
  FOwner.ScoreboardStyle = 2;
  Receive("SBCONTROL^", "127.0.0.1");
  Receive("SBCONTROL|x", "127.0.0.1");
  EXPECT_EQ(FOwner.Sent, (std::vector<std::string>{"10.1.2.3:58092 SCOREBOARD|CORVANE||0|",
                                                   "127.0.0.1:58092 SCOREBOARD|CORVANE|POOLSIDE|2|"}));
  Receive("SPRINDLE|POOLSIDE^");
  Receive("SPRINDLE^");
  Receive("SPRINDLE|poolside^");
  EXPECT_EQ(FRoad->HostList().Items(), (std::vector<KString>{u"POOLSIDE", u"SPRINDLE"}));
  EXPECT_TRUE(FRoad->UpdateQueue().Empty());
  EXPECT_FALSE(FOwner.TimerEnabled);
}

TEST_F(NotificationRoadTest, TimerTakesOneEntryPerTickInSortedOrder) {
  FClient.Reply = "UPDATE|a|HOST|0|import me|^";
  Receive("UPDATE|b|HOST|0|127.0.0.2^");
  Receive("UPDATE|a|HOST|0|127.0.0.1^");
  Receive("DRCONFIG|CORVANE|HOST|1^");
  FRoad->UpdateQueue().Add(u"NOISE|x|y|z");
  FRoad->UpdateTimerTimer();
  EXPECT_EQ(FOwner.Log, (std::vector<std::string>{"DoConfiguration DRCONFIG|CORVANE|HOST|1"}));
  FOwner.Log.clear();
  FRoad->UpdateTimerTimer();  // "NOISE" is dropped without any other effect
  EXPECT_TRUE(FOwner.Log.empty());
  FRoad->UpdateTimerTimer();
  EXPECT_EQ(FOwner.Log, (std::vector<std::string>{"Host 127.0.0.1", "Connect", "Write XFER|Update.txt\r\n",
                                                  "Read 16777216", "Disconnect", "DoUpdate"}));
  EXPECT_EQ(TransferFile(), "UPDATE|a|HOST|0|import me|^");
  FRoad->UpdateTimerTimer();
  EXPECT_EQ(FRoad->UpdateQueue().Count(), 0u);
  EXPECT_TRUE(FOwner.TimerEnabled);
  FRoad->UpdateTimerTimer();  // the queue is empty: the timer stops
  EXPECT_FALSE(FOwner.TimerEnabled);
  EXPECT_EQ(std::count(FOwner.Log.begin(), FOwner.Log.end(), "DoUpdate"), 2);
}

TEST_F(NotificationRoadTest, TicksDuringATransferDoNothing) {
  Receive("UPDATE|a|HOST|0|127.0.0.1^");
  Receive("UPDATE|b|HOST|0|127.0.0.2^");
  std::vector<bool> idleDuringImport;
  FOwner.OnDoUpdate = [&] {
    idleDuringImport.push_back(FRoad->ReadTransferIdle());
    FRoad->UpdateTimerTimer();  // a tick delivered while the import runs
  };
  FRoad->UpdateTimerTimer();
  EXPECT_EQ(idleDuringImport, std::vector<bool>{false});
  EXPECT_EQ(FRoad->UpdateQueue().Count(), 1u) << "the entry queued meanwhile waits";
  EXPECT_TRUE(FRoad->ReadTransferIdle());
}

TEST_F(NotificationRoadTest, ShortUpdateEntriesAreDropped) {
  FRoad->UpdateQueue().Add(u"UPDATE|a|HOST|0");
  FOwner.TimerEnabled = true;
  FRoad->UpdateTimerTimer();
  EXPECT_TRUE(FOwner.Log.empty()) << "no transfer without a file server";
  EXPECT_TRUE(FRoad->ReadTransferIdle());
}

TEST_F(NotificationRoadTest, RetriesOnceWhenThePeerClosedWhileConnecting) {
  FClient.ConnectFailures = {Failure<kdb::EConnClosedGracefully>("closed"), nullptr};
  FRoad->GetUpdateFile(u"UPDATE|a|HOST|0|10.0.0.5");
  EXPECT_EQ(FOwner.Log, (std::vector<std::string>{"Host 10.0.0.5", "Connect", "Disconnect",
                                                  "ClearInputBuffer", "Connect", "Write XFER|Update.txt\r\n",
                                                  "Read 16777216", "Disconnect", "DoUpdate"}));
}

TEST_F(NotificationRoadTest, FailuresLeaveTheRoadIdleWithoutImport) {
  struct Case {
    const char* name;
    std::deque<std::exception_ptr> connectFailures;
    std::exception_ptr replyFailure;
    const char* message;
  } cases[] = {
      {"refused", {Failure<kdb::ESocketError>("refused")}, nullptr, "refused"},
      {"retry fails too",
       {Failure<kdb::EConnClosedGracefully>("closed"), Failure<kdb::ESocketError>("refused again")},
       nullptr,
       "refused again"},
      {"closed twice",
       {Failure<kdb::EConnClosedGracefully>("closed"), Failure<kdb::EConnClosedGracefully>("closed again")},
       nullptr,
       "closed again"},
      {"silent server", {}, Failure<kdb::ESocketTimeout>("timed out"), "timed out"},
      {"oversized reply", {}, Failure<kdb::ESocketError>("too long"), "too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteTransferFile("the previous transfer");
    FOwner.Log.clear();
    FClient.ConnectFailures = c.connectFailures;
    FClient.ReplyFailure = c.replyFailure;
    FRoad->UpdateQueue().Add(u"UPDATE|a|HOST|0|10.0.0.5");
    try {
      FRoad->UpdateTimerTimer();
      ADD_FAILURE() << "the failure must reach the caller";
    } catch (const kdb::ESocketError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    EXPECT_TRUE(FRoad->ReadTransferIdle());
    EXPECT_FALSE(FClient.Connected());
    EXPECT_EQ(std::count(FOwner.Log.begin(), FOwner.Log.end(), "DoUpdate"), 0);
    EXPECT_EQ(TransferFile(), "<missing>") << "the old transfer file is gone";
    EXPECT_TRUE(FRoad->UpdateQueue().Empty()) << "the entry is lost";
  }
}

TEST_F(NotificationRoadTest, ImportAndSaveFailuresRestoreIdleToo) {
  FOwner.OnDoUpdate = [] { throw kdb::EConvertError(std::string_view("bad value")); };
  EXPECT_THROW(FRoad->GetUpdateFile(u"UPDATE|a|HOST|0|10.0.0.5"), kdb::EConvertError);
  EXPECT_TRUE(FRoad->ReadTransferIdle());
  std::filesystem::remove_all(FFolder / "Xfer");
  FOwner.Log.clear();
  EXPECT_THROW(FRoad->GetUpdateFile(u"UPDATE|a|HOST|0|10.0.0.5"), kdb::EOSError);
  EXPECT_TRUE(FRoad->ReadTransferIdle());
  EXPECT_FALSE(FClient.Connected());
  EXPECT_EQ(FOwner.Log.back(), "Disconnect");
}

// The same road over the real TCP client and a loopback file server.
TEST_F(NotificationRoadTest, FetchesTheFileFromAFileServer) {
  loopback::EnsureQtApplication();
  std::string request;
  const std::string file = "UPDATE|a|HOST|0|\xC3\xA9|^\r\n";
  loopback::TTCPServer server([&](loopback::TConnection& connection) {
    request = connection.ReadUntil("\r\n");
    connection.Send(loopback::BigEndian32(static_cast<int32_t>(file.size())) + file);
  });
  kdb::TTCPClient client;
  client.WritePort(server.Port());
  TTCPTransferClient transfer(client);
  bool transferIdle = false;
  TNotificationRoad road(FOwner, transfer, FFolder / "Xfer/Update.txt", transferIdle, "en_US");
  EXPECT_TRUE(transferIdle);
  road.GetUpdateFile(u"UPDATE|a|HOST|0|127.0.0.1");
  EXPECT_EQ(request, "XFER|Update.txt\r\n");
  EXPECT_EQ(TransferFile(), file);
  EXPECT_EQ(FOwner.Log, std::vector<std::string>{"DoUpdate"});
  EXPECT_FALSE(client.Connected());

  client.WritePort(loopback::UnusedTCPPort());
  EXPECT_THROW(road.GetUpdateFile(u"UPDATE|a|HOST|0|127.0.0.1"), kdb::ESocketError);
  EXPECT_TRUE(road.ReadTransferIdle());
}

}  // namespace
