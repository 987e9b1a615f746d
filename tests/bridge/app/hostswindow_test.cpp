// The hosts window on the real ports: the "HELLO" broadcast of a scan (sent to loopback only),
// the list of hosts heard, the operator's choice of the followed host, and what a "DRCONFIG"
// notification chooses through it.
#include <QAction>
#include <QButtonGroup>
#include <QRadioButton>
#include <QTest>
#include <QTimer>

#include "tests/bridge/app/window_fixture.h"

using namespace tidewell;
using namespace tidewell::window_testing;
using namespace std::chrono_literals;

namespace {

// The machine as the tests present it: one address whose mask of all ones makes the address
// its own broadcast address, so a scan's datagram stays on loopback.
std::vector<TLocalAddress> LoopbackOnly() {
  return {{u"127.0.0.1", u"255.255.255.255"}};
}

// Clicks an entry's round button, as the operator does.
void ClickEntry(TfrmHosts& hosts, int32_t entry) {
  QRadioButton* button = hosts.EntryButton(entry);
  // The assertion returns from this helper only, so after a missing button the calling test runs
  // on with a failure recorded.
  ASSERT_NE(button, nullptr);
  // The click lands near the left edge, on the round indicator; the middle of a button wider than
  // its text may lie outside the area that reacts.
  QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(6, button->height() / 2));
}

class HostsWindowTest : public WindowTest {
 protected:
  // Every call puts back the loopback address and the 50 ms scan time, so a test that wants
  // another interval or address source sets it after calling this.
  TfrmHosts& Hosts() {
    TfrmHosts& hosts = Window().Hosts();
    hosts.WriteAddressSource(LoopbackOnly);
    hosts.ScanTimer().setInterval(50);
    return hosts;
  }
  // The scoring suite's side: where "HELLO" and control replies arrive.
  void Notify(std::string_view datagram) { FSprindle.SendTo(kNotificationPort, datagram); }
  // Timers fire only while events are processed, so a test waits through this instead of sleeping.
  bool Settle(const std::function<bool()>& condition) { return loopback::ProcessEventsUntil(condition); }
  std::vector<KString> Entries() { return Window().Hosts().Entries(); }

  // One socket plays both parts: it sends the notifications, and it is bound to the port where
  // "HELLO" and the control replies arrive.
  loopback::TUDPPeer FSprindle{kControlReplyPort};
};

TEST_F(HostsWindowTest, ScanBroadcastsHelloAndListsEveryHostHeard) {
  StartDataModule();
  // Read before Hosts() replaces the interval with 50 ms.
  EXPECT_EQ(Window().Hosts().ScanTimer().interval(), 2000);
  TfrmHosts& hosts = Hosts();
  EXPECT_EQ(hosts.Entries(), std::vector<KString>{u"&All"}) << "the design text before any scan";

  Notify("SPRINDLE|POOLSIDE^");  // heard before the scan
  ASSERT_TRUE(Settle([&] { return Window().Road().HostList().Count() == 1; }));
  // Set by hand so that the reset made by the scan can be seen.
  FDM.State().SelectedHost = u"POOLSIDE";
  hosts.ScanTimer().setInterval(3600000);  // the scan ends when the test has heard the answer
  hosts.ScanAction().trigger();
  EXPECT_EQ(hosts.Entries(), std::vector<KString>{u"All"});
  EXPECT_EQ(hosts.ReadItemIndex(), 0);
  EXPECT_EQ(FDM.State().SelectedHost, u"") << "a scan starts by following every host";
  EXPECT_TRUE(hosts.ScanTimer().isActive());
  EXPECT_EQ(hosts.cursor().shape(), Qt::WaitCursor);
  EXPECT_EQ(FSprindle.Receive(2s), "HELLO");
  EXPECT_EQ(hosts.AddressMaskList(), std::vector<KString>{u"127.0.0.1:255.255.255.255"});
  EXPECT_EQ(hosts.BroadcastAddress(), u"127.0.0.1");

  Notify("SPRINDLE|DIVETOWER^");  // the answer
  ASSERT_TRUE(Settle([&] { return Window().Road().HostList().Count() == 2; }));
  EXPECT_EQ(hosts.Entries(), std::vector<KString>{u"All"}) << "listed when the scan's time is up";
  // Changing the interval of a running timer restarts it, so with 0 it fires on the next pass of
  // the event loop instead of after the hour set above.
  hosts.ScanTimer().setInterval(0);  // the time is up
  ASSERT_TRUE(Settle([&] { return !hosts.ScanTimer().isActive(); }));
  // POOLSIDE was heard first yet stands last, so entry 2 is the one to click for it.
  EXPECT_EQ(hosts.Entries(), (std::vector<KString>{u"All", u"DIVETOWER", u"POOLSIDE"}));
  EXPECT_EQ(hosts.ReadItemIndex(), 0);
  EXPECT_EQ(hosts.cursor().shape(), Qt::ArrowCursor) << "the cursor is back to the default";

  // The operator follows one host; control requests now name it.
  ClickEntry(hosts, 2);
  EXPECT_EQ(FDM.State().SelectedHost, u"POOLSIDE");
  Notify("SBCONTROL^");
  std::optional<std::string> reply;
  // Each round waits only 10 ms for the reply and then lets events run again: one long blocking
  // wait would hold up the event loop that has to handle the request. Once a reply is in, it is
  // kept and no further one is read.
  ASSERT_TRUE(Settle([&] {
    if (!reply) reply = FSprindle.Receive(10ms);
    return reply.has_value();
  }));
  EXPECT_EQ(reply, "SCOREBOARD|CORVANE|POOLSIDE|0|");
  ClickEntry(hosts, 0);
  EXPECT_EQ(FDM.State().SelectedHost, u"");
  // The message after << is evaluated only when the expectation fails, so the index is not used on
  // an empty list.
  EXPECT_TRUE(FDialogs.empty()) << FDialogs[0];
}

TEST_F(HostsWindowTest, WithoutAUsableAddressNothingIsBroadcast) {
  StartDataModule();
  TfrmHosts& hosts = Hosts();
  Notify("SPRINDLE|POOLSIDE^");
  ASSERT_TRUE(Settle([&] { return Window().Road().HostList().Count() == 1; }));
  const std::vector<std::vector<TLocalAddress>> machines = {
      {},                                                              // no adapter
      {{u"10.0.0.5", u"255.0.0.0"}, {u"172.16.0.9", u"255.255.0.0"}},  // several, none in 192.168
      {{u"no address", u"255.0.0.0"}},
  };
  for (const auto& machine : machines) {
    SCOPED_TRACE(machine.size());
    // Cleared for each machine, so the count of one below belongs to this scan alone.
    FMessages.clear();
    hosts.WriteAddressSource([machine] { return machine; });
    hosts.ScanAction().trigger();
    EXPECT_EQ(hosts.BroadcastAddress(), u"");
    ASSERT_EQ(FMessages.size(), 1u);
    EXPECT_NE(FMessages[0].find("No IPv4 network address to broadcast on"), std::string::npos);
    // The scan runs its time even though nothing was sent, and the list is filled at its end.
    ASSERT_TRUE(Settle([&] { return !hosts.ScanTimer().isActive(); }));
    EXPECT_EQ(hosts.Entries(), (std::vector<KString>{u"All", u"POOLSIDE"})) << "the hosts heard so far";
  }
  // One wait serves all three scans, since a datagram sent by an earlier one would still be queued
  // in the socket.
  EXPECT_EQ(FSprindle.Receive(200ms), std::nullopt);
}

TEST_F(HostsWindowTest, ConfigurationChoosesTheHostThroughTheWindow) {
  StartDataModule();
  TfrmMain& window = Window();
  TfrmHosts& hosts = Hosts();
  Notify("DRCONFIG|CORVANE|POOL2|1|^");
  ASSERT_TRUE(Settle([&] { return FDM.State().SelectedHost == u"POOL2"; }));
  // No scan has run, so the first entry keeps its design text "&All"; POOL2 was never announced by
  // a "SPRINDLE" datagram and is added by the configuration itself.
  EXPECT_EQ(hosts.Entries(), (std::vector<KString>{u"&All", u"POOL2"}));
  EXPECT_EQ(hosts.ReadItemIndex(), 1);
  EXPECT_TRUE(hosts.EntryButton(1)->isChecked());
  EXPECT_EQ(window.RgpStyle().checkedId(), 1);

  // The host is found whatever its case, and the entry's own text is followed.
  Notify("DRCONFIG|CORVANE|pool2|0|^");
  // The wait is on the style because the followed host is POOL2 before and after, and would not
  // show that the notification had been handled.
  ASSERT_TRUE(Settle([&] { return window.RgpStyle().checkedId() == 0; }));
  EXPECT_EQ(hosts.Entries().size(), 2u);
  EXPECT_EQ(FDM.State().SelectedHost, u"POOL2");

  Notify("DRCONFIG|CORVANE||0^");
  ASSERT_TRUE(Settle([&] { return FDM.State().SelectedHost.empty(); }));
  EXPECT_EQ(hosts.ReadItemIndex(), 0);
  EXPECT_TRUE(hosts.EntryButton(0)->isChecked());
}

TEST_F(HostsWindowTest, AHostChosenDuringAScanStaysChosenAndIsListedOnce) {
  StartDataModule();
  TfrmHosts& hosts = Hosts();
  Notify("SPRINDLE|POOLSIDE^");
  Notify("SPRINDLE|ANNEX^");
  ASSERT_TRUE(Settle([&] { return Window().Road().HostList().Count() == 2; }));
  hosts.ScanAction().trigger();
  // Called directly instead of sent as a datagram, so it is done before the event loop can run the
  // 50 ms timer and end the scan.
  Window().DoConfiguration(u"DRCONFIG|CORVANE|POOLSIDE|0");
  // The scan cut the list down to "All", so the chosen host is added as entry 1.
  EXPECT_EQ(hosts.ReadItemIndex(), 1);
  ASSERT_TRUE(Settle([&] { return !hosts.ScanTimer().isActive(); }));
  // The end of the scan adds only what is not listed yet: POOLSIDE keeps its place, and with it
  // the selection, and ANNEX follows.
  EXPECT_EQ(hosts.Entries(), (std::vector<KString>{u"All", u"POOLSIDE", u"ANNEX"}));
  EXPECT_EQ(hosts.ReadItemIndex(), 1);
  EXPECT_EQ(FDM.State().SelectedHost, u"POOLSIDE");
}

TEST_F(HostsWindowTest, ShowingSelectsTheFollowedHost) {
  StartDataModule();
  TfrmHosts& hosts = Hosts();
  hosts.AddHost(u"POOLSIDE");
  hosts.AddHost(u"ANNEX");
  struct TCase {
    KString Followed;
    int32_t Index;
    KString FollowedAfter;
  };
  // "annex" matches entry 2 whatever its case, and the state takes over the entry's spelling; an
  // empty host means entry 0; a host not in the list selects nothing (-1) and stays followed.
  const TCase cases[] = {{u"annex", 2, u"ANNEX"}, {u"", 0, u""}, {u"ELSEWHERE", -1, u"ELSEWHERE"}};
  for (const TCase& test : cases) {
    SCOPED_TRACE(kdb::ToUtf8(test.Followed));
    FDM.State().SelectedHost = test.Followed;
    hosts.show();
    EXPECT_EQ(hosts.ReadItemIndex(), test.Index);
    EXPECT_EQ(FDM.State().SelectedHost, test.FollowedAfter);
    // For index -1 no entry is equal to it, so all three buttons must be unchecked.
    for (int32_t entry = 0; entry < 3; ++entry)
      EXPECT_EQ(hosts.EntryButton(entry)->isChecked(), entry == test.Index);
    // Closing hides the window, so the next round's show() is a real showing that selects anew.
    hosts.CloseAction().trigger();
    EXPECT_FALSE(hosts.isVisible());
  }
  // The entries run from 0 to 2, so 3 is the first index past the end.
  EXPECT_THROW(hosts.SelectHost(3), kdb::EListError);
}

TEST_F(HostsWindowTest, HostsButtonShowsTheWindowModally) {
  StartDataModule();
  TfrmMain& window = Window();
  window.show();
  bool wasShownModally = false;
  // Queued before the trigger, because trigger() does not return while the modal window is open.
  // The timer fires inside that window's own event loop, notes what it sees and closes it; without
  // the close the test would hang.
  QTimer::singleShot(0, &window, [&] {
    wasShownModally = window.Hosts().isVisible() && window.Hosts().isModal();
    window.Hosts().CloseAction().trigger();
  });
  window.findChild<QAction*>(QStringLiteral("SpTBXHosts"))->trigger();
  EXPECT_TRUE(wasShownModally);
  EXPECT_FALSE(window.Hosts().isVisible());
}

}  // namespace
