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
  // Peer and bytes are flattened into one string, so a single comparison checks address, port and
  // text together.
  void SendDatagram(const TPeerAddress& peer, const TBytes& bytes) override {
    Sent.push_back(peer.Address + ":" + std::to_string(peer.Port) + " " +
                   std::string(bytes.begin(), bytes.end()));
  }
  bool ReadUpdateTimerEnabled() const override { return TimerEnabled; }
  void WriteUpdateTimerEnabled(bool enabled) override {
    TimerEnabled = enabled;
    // Counts calls, not changes, so switching on a timer that is already on shows up in the tests.
    ++TimerSwitches;
  }
  // The call is logged before the hook runs, so an import that throws still leaves its log entry.
  // When the hook throws, done is never called, and the road has to end the transfer from the
  // exception itself.
  void DoUpdate(TBytes, TImportDone done) override {
    Log.push_back("DoUpdate");
    if (OnDoUpdate) OnDoUpdate();
    if (KeepImport) {
      // Holding the callback back stands for an import that outlives this call. The road must stay
      // busy until the test runs it.
      Import = std::move(done);
    } else {
      // A null exception pointer means the import succeeded.
      done(nullptr);
    }
  }
  void DoConfiguration(const KString& Msg) override { Log.push_back("DoConfiguration " + ToUtf8(Msg)); }
  void ReportFailure(std::exception_ptr failure) override {
    try {
      // The text of an exception_ptr can only be reached by rethrowing it.
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      Failures.push_back(e.what());
    }
  }
  void ReportDropped(const KString& text) override { Dropped.push_back(ToUtf8(text)); }

  KString SelectedHost;
  int32_t ScoreboardStyle = 0;
  bool TimerEnabled = false;
  int TimerSwitches = 0;
  std::vector<std::string> Sent;
  std::vector<std::string> Log;
  // Messages of reported failures in order of arrival. Tests compare the whole list, so a second
  // report for the same failure is noticed.
  std::vector<std::string> Failures;
  std::vector<std::string> Dropped;
  std::function<void()> OnDoUpdate;
  bool KeepImport = false;  // the import ends when the test runs Import
  TImportDone Import;
};

// A transfer client that records each fetch and completes it when the test says so, as the
// event loop would.
class TScriptedClient : public ITransferClient {
 public:
  // The client writes into the owner's log, so one list shows fetches, aborts and imports in the
  // order they happened. The log must outlive the client.
  explicit TScriptedClient(std::vector<std::string>& log) : FLog(log) {}
  void Fetch(const KString& host, std::chrono::milliseconds delay, std::chrono::milliseconds overall,
             TFetchDone done) override {
    FLog.push_back("Fetch " + ToUtf8(host) + " after " + std::to_string(delay.count()) + " ms");
    // Keeps the time limit of the latest fetch, so after a retry it shows what the road allowed
    // the second attempt.
    Overall = overall;
    FDone = std::move(done);
  }
  bool Abort() override {
    FLog.push_back("Abort");
    // The callback is dropped without being called, and the result tells whether a fetch was under
    // way. After an abort the road hears nothing more from the client, so it must settle its own
    // state.
    return std::exchange(FDone, nullptr) != nullptr;
  }
  bool Fetching() const { return FDone != nullptr; }
  // Ends the fetch under way.
  void Complete(const std::string& reply) {
    kdb::TTCPResult result;
    result.Connected = true;
    result.Reply.assign(reply.begin(), reply.end());
    // FDone is emptied before the callback runs, because the callback may start the next fetch and
    // store a new one there. Clearing it afterwards would wipe out that new fetch. A fetch must be
    // under way when this is called.
    std::exchange(FDone, nullptr)(std::move(result));
  }
  // The connected value decides about the retry: the same graceful close is retried when it is
  // false and reported at once when it is true.
  void Fail(std::exception_ptr failure, bool connected = true) {
    kdb::TTCPResult result;
    result.Failure = std::move(failure);
    result.Connected = connected;
    std::exchange(FDone, nullptr)(std::move(result));
  }

  std::chrono::milliseconds Overall{0};

 private:
  std::vector<std::string>& FLog;
  TFetchDone FDone;
};

// The pointer holds an exception of exactly type E, which matters because the road reacts
// differently to a graceful close than to a refusal, a reset or a timeout.
template <typename E>
std::exception_ptr Failure(const char* text) {
  return std::make_exception_ptr(E(std::string_view(text)));
}

class NotificationRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The transfer file lives in this subfolder, so a test can remove the folder to make saving
    // fail.
    std::filesystem::create_directory(FFolder / "Xfer");
    FRoad = std::make_unique<TNotificationRoad>(FOwner, FClient, FFolder / "Xfer/Update.txt", FTransferIdle,
                                                "en_US");
    // A short delay that differs from the 0 ms of a first attempt makes a retry recognisable in
    // the log as "after 1 ms".
    FRoad->WriteRetryDelay(1ms);
  }

  void Receive(std::string_view text, std::string sender = "127.0.0.9") {
    // The sender's port is 40000 on purpose: control replies are expected at port 58092, so a road
    // that answered to the source port would fail.
    FRoad->UDPServerUDPRead(kdb::TBytes(text.begin(), text.end()), TPeerAddress{std::move(sender), 40000});
  }
  std::string TransferFile() const {
    // The marker tells an absent file from an empty one, since a transfer of length 0 must leave
    // an empty file.
    return testing_support::ReadFileBytes(FRoad->TransferFileName()).value_or("<missing>");
  }
  // The temporary stream closes at the end of the statement, so the bytes are in the file before
  // the road touches it.
  void WriteTransferFile(const std::string& bytes) { std::ofstream(FRoad->TransferFileName()) << bytes; }

  // Declaration order matters from here on. Members are destroyed in reverse, so the road goes
  // first, while the client, owner, flag and folder it was given still exist.
  testing_support::TTempFolder FFolder{"road_test"};
  bool FTransferIdle = false;  // the program's flag; the road starts it at true
  TFakeOwner FOwner;
  // Takes a reference to the owner's log, so FOwner must be declared before this member.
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
  // The spelling that arrived first stays in the queue, here "a|HOST1" and not "A|host1".
  // "DRCONFIG" arrived later but sorts ahead of "UPDATE".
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
  // A notification stopped by the filter must not start the timer either.
  EXPECT_FALSE(FOwner.TimerEnabled);
  Receive("UPDATE|a|HOST1|0|10.0.0.5^");
  Receive("UPDATE|b|HOST2|1|10.0.0.6^");
  EXPECT_EQ(FRoad->UpdateQueue().Items(),
            (std::vector<KString>{u"UPDATE|a|HOST1|0|10.0.0.5", u"UPDATE|b|HOST2|1|10.0.0.6"}));
}

TEST_F(NotificationRoadTest, AnswersControlRequestsAndCollectsHosts) {
  // The reply reads the owner's state when the request arrives: this one comes before a host is
  // set and so carries an empty host and style 0.
  Receive("  SBCONTROL^\r\n", "10.1.2.3");
  FOwner.SelectedHost = u"POOLSIDE";
  FOwner.ScoreboardStyle = 2;
  Receive("SBCONTROL^", "127.0.0.1");
  // The text does not end with "^", so it is ignored and the owner sees two replies, not three.
  Receive("SBCONTROL|x", "127.0.0.1");
  EXPECT_EQ(FOwner.Sent, (std::vector<std::string>{"10.1.2.3:58092 SCOREBOARD|CORVANE||0|",
                                                   "127.0.0.1:58092 SCOREBOARD|CORVANE|POOLSIDE|2|"}));
  Receive("SPRINDLE|POOLSIDE^");
  Receive("SPRINDLE^");
  // Equal to "POOLSIDE" ignoring case, so the list keeps two hosts and the first spelling.
  Receive("SPRINDLE|poolside^");
  EXPECT_EQ(FRoad->HostList().Items(), (std::vector<KString>{u"POOLSIDE", u"SPRINDLE"}));
  EXPECT_TRUE(FRoad->UpdateQueue().Empty());
  EXPECT_FALSE(FOwner.TimerEnabled);
}

TEST_F(NotificationRoadTest, TimerTakesOneEntryPerTickInSortedOrder) {
  Receive("UPDATE|b|HOST|0|127.0.0.2^");
  Receive("UPDATE|a|HOST|0|127.0.0.1^");
  Receive("DRCONFIG|CORVANE|HOST|1^");
  // The entry goes straight into the queue and sorts between "DRCONFIG" and "UPDATE", so the
  // second tick takes it.
  FRoad->UpdateQueue().Add(u"NOISE|x|y|z");
  FRoad->UpdateTimerTimer();
  EXPECT_EQ(FOwner.Log, (std::vector<std::string>{"DoConfiguration DRCONFIG|CORVANE|HOST|1"}));
  FOwner.Log.clear();
  FRoad->UpdateTimerTimer();  // "NOISE" is dropped without any other effect
  EXPECT_TRUE(FOwner.Log.empty());
  // Leaves an old file in place so that its removal can be seen when the fetch starts. Otherwise a
  // failed transfer could leave old data behind that looks new.
  WriteTransferFile("the previous transfer");
  FRoad->UpdateTimerTimer();
  EXPECT_EQ(FOwner.Log, (std::vector<std::string>{"Fetch 127.0.0.1 after 0 ms"}));
  EXPECT_EQ(TransferFile(), "<missing>") << "the previous file goes before the transfer starts";
  EXPECT_EQ(FClient.Overall, 15000ms);
  EXPECT_FALSE(FRoad->ReadTransferIdle());
  FRoad->UpdateTimerTimer();  // ticks while the file is on its way do nothing
  EXPECT_EQ(FRoad->UpdateQueue().Count(), 1u);
  // Completing the fetch saves the reply first and then starts the import, so the import finds the
  // file in place. The fake import ends at once, which makes the road idle again within this call.
  FClient.Complete("UPDATE|a|HOST|0|import me|^");
  EXPECT_EQ(FOwner.Log.back(), "DoUpdate");
  EXPECT_EQ(TransferFile(), "UPDATE|a|HOST|0|import me|^");
  EXPECT_TRUE(FRoad->ReadTransferIdle());
  FRoad->UpdateTimerTimer();
  EXPECT_EQ(FOwner.Log.back(), "Fetch 127.0.0.2 after 0 ms");
  FClient.Complete("");
  EXPECT_EQ(TransferFile(), "") << "a reply of length 0 gives an empty file";
  // Taking the last entry does not stop the timer. It is switched off by the next tick, which
  // finds the queue empty.
  EXPECT_TRUE(FOwner.TimerEnabled);
  FRoad->UpdateTimerTimer();  // the queue is empty: the timer stops
  EXPECT_FALSE(FOwner.TimerEnabled);
  // Two imports for two transfers: the empty reply is imported like any other.
  EXPECT_EQ(std::count(FOwner.Log.begin(), FOwner.Log.end(), "DoUpdate"), 2);
  EXPECT_TRUE(FOwner.Failures.empty());
}

TEST_F(NotificationRoadTest, TheImportRunsWhileTheTransferCountsAsBusy) {
  Receive("UPDATE|a|HOST|0|127.0.0.1^");
  Receive("UPDATE|b|HOST|0|127.0.0.2^");
  std::vector<bool> idleDuringImport;
  FOwner.OnDoUpdate = [&] {
    idleDuringImport.push_back(FRoad->ReadTransferIdle());
    // Without the busy flag this nested tick would take the second entry and start a transfer that
    // replaces the file while the first import is still using it.
    FRoad->UpdateTimerTimer();  // a tick delivered while the import runs
  };
  FRoad->UpdateTimerTimer();
  FClient.Complete("file");
  // A single false shows both that the import ran once and that the road counted as busy during
  // it.
  EXPECT_EQ(idleDuringImport, std::vector<bool>{false});
  EXPECT_EQ(FRoad->UpdateQueue().Count(), 1u) << "the entry queued meanwhile waits";
  EXPECT_TRUE(FRoad->ReadTransferIdle());
}

TEST_F(NotificationRoadTest, AnImportThatEndsLaterKeepsTheRoadBusyUntilItsEnd) {
  FOwner.KeepImport = true;
  Receive("UPDATE|a|HOST|0|127.0.0.1^");
  Receive("UPDATE|b|HOST|0|127.0.0.2^");
  FRoad->UpdateTimerTimer();
  FClient.Complete("file");
  // Stops here if the import was not handed over, because the callback is called below.
  ASSERT_TRUE(FOwner.Import);
  FRoad->UpdateTimerTimer();  // ticks while the import goes on in steps
  EXPECT_FALSE(FRoad->ReadTransferIdle());
  EXPECT_EQ(FRoad->UpdateQueue().Count(), 1u);
  // The stored callback is cleared before it runs, so the second import below is sure to be a
  // newly stored one.
  std::exchange(FOwner.Import, nullptr)(nullptr);
  EXPECT_TRUE(FRoad->ReadTransferIdle());
  EXPECT_TRUE(FOwner.Failures.empty());
  // The next one fails at its end: reported once, the road idle again.
  FRoad->UpdateTimerTimer();
  FClient.Complete("file");
  // Kept in a local variable so that the same callback can be called twice. The second call must
  // have no effect, or it would report again and could mark a later transfer as finished.
  INotificationRoadOwner::TImportDone done = std::exchange(FOwner.Import, nullptr);
  done(std::make_exception_ptr(kdb::EConvertError(std::string_view("bad row"))));
  done(std::make_exception_ptr(kdb::EConvertError(std::string_view("told twice"))));
  EXPECT_EQ(FOwner.Failures, std::vector<std::string>{"bad row"});
  EXPECT_TRUE(FRoad->ReadTransferIdle());
}

TEST_F(NotificationRoadTest, ShortUpdateEntriesAreDropped) {
  // The file server's address is the fifth item. Four items are enough for the host filter, so
  // such an entry can get into the queue and has to be checked again when it is taken.
  FRoad->UpdateQueue().Add(u"UPDATE|a|HOST|0");
  FOwner.TimerEnabled = true;
  FRoad->UpdateTimerTimer();
  EXPECT_TRUE(FOwner.Log.empty()) << "no transfer without a file server";
  EXPECT_TRUE(FRoad->ReadTransferIdle());
}

TEST_F(NotificationRoadTest, RetriesOnceWhenThePeerClosedWhileConnecting) {
  FRoad->GetUpdateFile(u"UPDATE|a|HOST|0|10.0.0.5");
  // The false says that the connection was never made, the one case here in which the road tries
  // again.
  FClient.Fail(Failure<kdb::EConnClosedGracefully>("closed"), false);
  EXPECT_EQ(FOwner.Log, (std::vector<std::string>{"Fetch 10.0.0.5 after 0 ms", "Fetch 10.0.0.5 after 1 ms"}));
  // The second attempt gets no more than the original 15 seconds, so a retry cannot double the
  // time a transfer may take.
  EXPECT_LE(FClient.Overall, 15000ms) << "the retry shares the transfer's deadline";
  // The road stays busy between the attempts, or a tick could start another transfer while the
  // retry is waiting.
  EXPECT_FALSE(FRoad->ReadTransferIdle());
  FClient.Complete("file");
  EXPECT_EQ(FOwner.Log.back(), "DoUpdate");
  EXPECT_TRUE(FOwner.Failures.empty());
}

TEST_F(NotificationRoadTest, FailuresAreReportedAndLeaveTheRoadIdleWithoutImport) {
  struct Case {
    const char* name;
    // One entry for each fetch the road is expected to make, so the number of pairs in a row
    // equals its fetches value.
    std::vector<std::pair<std::exception_ptr, bool>> failures;  // each fetch's failure, connected
    const char* message;
    size_t fetches;
  } cases[] = {
      {"refused", {{Failure<kdb::EConnRefused>("refused"), false}}, "refused", 1},
      {"closed twice while connecting",
       {{Failure<kdb::EConnClosedGracefully>("closed"), false},
        {Failure<kdb::EConnClosedGracefully>("closed again"), false}},
       "closed again",
       2},
      {"closed before the reply was complete: no retry",
       {{Failure<kdb::EConnClosedGracefully>("closed early"), true}},
       "closed early",
       1},
      {"reset", {{Failure<kdb::EConnReset>("reset by the peer"), true}}, "reset by the peer", 1},
      {"deadline", {{Failure<kdb::ESocketTimeout>("timed out"), true}}, "timed out", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one road and one owner, so the records are cleared here. The idle check at
    // the end of a row also ensures that the next row can start its transfer.
    FOwner.Log.clear();
    FOwner.Failures.clear();
    FRoad->UpdateQueue().Add(u"UPDATE|a|HOST|0|10.0.0.5");
    FRoad->UpdateTimerTimer();
    // In the row with two failures, the first Fail makes the road start its retry inside the call,
    // and the second Fail then ends that retry.
    for (const auto& [failure, connected] : c.failures) FClient.Fail(failure, connected);
    EXPECT_FALSE(FClient.Fetching());
    EXPECT_EQ(FOwner.Failures, std::vector<std::string>{c.message});
    EXPECT_TRUE(FRoad->ReadTransferIdle());
    EXPECT_EQ(std::count(FOwner.Log.begin(), FOwner.Log.end(), "DoUpdate"), 0);
    // With no import and no abort the log holds nothing but fetches, so its size is the number of
    // attempts.
    EXPECT_EQ(FOwner.Log.size(), c.fetches);
    EXPECT_EQ(TransferFile(), "<missing>");
    EXPECT_TRUE(FRoad->UpdateQueue().Empty()) << "the entry is lost";
  }
}

TEST_F(NotificationRoadTest, ImportAndSaveFailuresAreReportedAndRestoreIdle) {
  // The exception leaves DoUpdate before done is called, so the road must catch it, report it and
  // become idle without the callback.
  FOwner.OnDoUpdate = [] { throw kdb::EConvertError(std::string_view("bad value")); };
  FRoad->GetUpdateFile(u"UPDATE|a|HOST|0|10.0.0.5");
  FClient.Complete("file");
  EXPECT_EQ(FOwner.Failures, std::vector<std::string>{"bad value"});
  EXPECT_TRUE(FRoad->ReadTransferIdle());
  // With the folder gone the reply cannot be saved. The hook still throws "bad value", so a single
  // failure that names the folder shows that the import was not reached.
  std::filesystem::remove_all(FFolder / "Xfer");
  FOwner.Failures.clear();
  FRoad->GetUpdateFile(u"UPDATE|a|HOST|0|10.0.0.5");
  FClient.Complete("file");
  ASSERT_EQ(FOwner.Failures.size(), 1u);
  EXPECT_NE(FOwner.Failures[0].find("Xfer"), std::string::npos) << FOwner.Failures[0];
  EXPECT_TRUE(FRoad->ReadTransferIdle());
}

TEST_F(NotificationRoadTest, ATransferUnderWayIsAbandonedAndReported) {
  FRoad->AbandonTransfer();
  EXPECT_TRUE(FOwner.Failures.empty()) << "nothing to abandon";
  FRoad->GetUpdateFile(u"UPDATE|a|HOST|0|10.0.0.5");
  // The client drops its callback on Abort, so the failure report and the return to idle must come
  // from the road itself.
  FRoad->AbandonTransfer();
  EXPECT_FALSE(FClient.Fetching());
  EXPECT_TRUE(FRoad->ReadTransferIdle());
  ASSERT_EQ(FOwner.Failures.size(), 1u);
  EXPECT_NE(FOwner.Failures[0].find("10.0.0.5:58291 was abandoned"), std::string::npos) << FOwner.Failures[0];
}

TEST_F(NotificationRoadTest, HostsAndQueuedUpdatesAreBoundedWithOneReportPerKind) {
  // One character over the limit of 255. The host and configuration lines below append a digit as
  // well, which makes their names 257 characters long.
  const std::string longName(kMaxHostNameLength + 1, 'h');
  for (int copy = 0; copy < 3; ++copy) {
    Receive("SPRINDLE|" + longName + std::to_string(copy) + "^");
    // The copy number is an item of its own, so the three texts differ and none is passed over as
    // a duplicate. Nine oversized datagrams in this loop must give one report.
    Receive("UPDATE|a|" + longName + "|0|127.0.0.1|" + std::to_string(copy) + "^");
    Receive("DRCONFIG|CORVANE|" + longName + std::to_string(copy) + "|0^");
  }
  EXPECT_TRUE(FRoad->HostList().Empty());
  EXPECT_TRUE(FRoad->UpdateQueue().Empty());
  Receive("SPRINDLE|" + std::string(kMaxHostNameLength, 'h') + "^");  // the longest name that fits
  // Sends 128 names against limits of 64. The 255-character name already holds one place, so the
  // host list takes POOL0 to POOL62, while the queue takes POOL0 to POOL63.
  for (size_t host = 0; host < 2 * kMaxHosts; ++host) {
    Receive("SPRINDLE|POOL" + std::to_string(host) + "^");
    Receive("UPDATE|a|POOL" + std::to_string(host) + "|0|127.0.0.1^");
  }
  EXPECT_EQ(FRoad->HostList().Count(), kMaxHosts);
  EXPECT_EQ(FRoad->UpdateQueue().Count(), kMaxQueuedUpdates);
  Receive("SPRINDLE|POOL0^");  // known hosts and queued texts still count as present
  Receive("UPDATE|a|POOL0|0|127.0.0.1^");
  EXPECT_EQ(FRoad->HostList().Count(), kMaxHosts);
  // One report each for the overlong name, the full host list and the full queue, in the order in
  // which the limits were first met.
  ASSERT_EQ(FOwner.Dropped.size(), 3u) << "one report per kind, not one per datagram";
  EXPECT_NE(FOwner.Dropped[0].find("longer than 255"), std::string::npos) << FOwner.Dropped[0];
  EXPECT_NE(FOwner.Dropped[1].find("host list holds 64"), std::string::npos) << FOwner.Dropped[1];
  EXPECT_NE(FOwner.Dropped[2].find("update queue holds 64"), std::string::npos) << FOwner.Dropped[2];
}

// The same road over the real TCP exchange and a loopback file server.
TEST_F(NotificationRoadTest, FetchesTheFileFromAFileServer) {
  // The real client works through Qt's event loop, which needs an application object before the
  // first transfer starts.
  loopback::EnsureQtApplication();
  std::string request;
  const std::string file = "UPDATE|a|HOST|0|\xC3\xA9|^\r\n";
  loopback::TTCPServer server([&](loopback::TConnection& connection) {
    request = connection.ReadUntil("\r\n");
    // The reply is a length of four bytes, high byte first, followed by the file. The length
    // counts bytes, not characters: "é" takes two, so this file is announced as 22.
    connection.Send(loopback::BigEndian32(static_cast<int32_t>(file.size())) + file);
  });
  TTCPTransferClient transfer(server.Port());
  bool transferIdle = false;
  // This road has its own client and flag but shares the owner and the file path with the
  // fixture's road, which stays unused here. Its fetches are not logged, so the log shows nothing
  // but the import.
  TNotificationRoad road(FOwner, transfer, FFolder / "Xfer/Update.txt", transferIdle, "en_US");
  EXPECT_TRUE(transferIdle);
  road.GetUpdateFile(u"UPDATE|a|HOST|0|127.0.0.1");
  // GetUpdateFile returns while the transfer is still going on, so events must be processed until
  // the road is idle. That state comes after the import, so the file and log can be checked right
  // away.
  ASSERT_TRUE(loopback::ProcessEventsUntil([&] { return road.ReadTransferIdle(); }));
  EXPECT_EQ(request, "XFER|Update.txt\r\n");
  // The file must arrive byte for byte, with its UTF-8 text and line end unchanged.
  EXPECT_EQ(TransferFile(), file);
  EXPECT_EQ(FOwner.Log, std::vector<std::string>{"DoUpdate"});

  // Nothing listens on this port, so the same path now ends in a real refusal, and the system's
  // error has to reach ReportFailure.
  TTCPTransferClient refused(loopback::UnusedTCPPort());
  TNotificationRoad refusedRoad(FOwner, refused, FFolder / "Xfer/Update.txt", transferIdle, "en_US");
  refusedRoad.GetUpdateFile(u"UPDATE|a|HOST|0|127.0.0.1");
  ASSERT_TRUE(loopback::ProcessEventsUntil([&] { return refusedRoad.ReadTransferIdle(); }));
  ASSERT_EQ(FOwner.Failures.size(), 1u);
  EXPECT_NE(FOwner.Failures[0].find("connection refused"), std::string::npos) << FOwner.Failures[0];
}

}  // namespace
