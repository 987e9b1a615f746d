// Nested progress: who hears what at which depth, the report interval, status filtering and
// the total time, on a hand-moved clock.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "engine/base/kdbprogress.h"
#include "tests/engine/base/ticks_helpers.h"

using namespace kdb;
using testing_support::TManualTicks;

namespace {

// Records every report as "P<percent>", every abort poll as "A", statuses as "S:<text>" and
// log messages as "L:<text>".
class TRecordingProgress : public TKDBProgress {
 public:
  std::vector<std::string> Calls;
  // Both hooks return this, so a test sets it to false to play a user who asks for a stop.
  bool Answer = true;

  bool DoProgress() override {
    Calls.push_back("P" + std::to_string(ReadProgressInfo()->ReadPercentDone()));
    return Answer;
  }
  bool DoAbortCheck() override {
    Calls.push_back("A");
    return Answer;
  }
  void DoStatus(const KString& StatusMsg, bool) override { Calls.push_back("S:" + ToUtf8(StatusMsg)); }
  void DoLog(const KString& LogMsg) override { Calls.push_back("L:" + ToUtf8(LogMsg)); }

  // Empties the record as it returns it, so each expectation sees only the calls made since the
  // one before.
  std::vector<std::string> Take() { return std::exchange(Calls, {}); }
};

using Calls = std::vector<std::string>;

// Full readings at the hand-moved time; coarse ones Trail ms behind it, as between two kernel
// ticks, and allowed to lag by up to 4 ms.
class TTrailingTicks : public TManualTicks {
 public:
  using TManualTicks::TManualTicks;
  uint64_t Trail = 0;
  uint64_t CoarseMonotonicMs() override { return MonotonicMs() - Trail; }
  uint32_t CoarseLagMs() override { return 4; }
};

}  // namespace

// The report falls due when 10 + 990 = 1000 ms have passed since the start, not before. Finish
// reports 100 percent although the last value set was 40.
TEST(Progress, OutermostOperationReportsAtMostOncePerInterval) {
  TManualTicks ticks;
  TRecordingProgress progress;
  EXPECT_EQ(progress.ReadInterval(), 1000u);
  progress.Start();
  EXPECT_EQ(progress.Take(), (Calls{"P0"}));

  ticks.Advance(10);
  progress.ReadProgressInfo()->WritePercentDone(40);
  EXPECT_TRUE(progress.CheckInterval());
  EXPECT_TRUE(progress.Take().empty()) << "no report before the interval passed";

  ticks.Advance(990);
  progress.Answer = false;
  EXPECT_FALSE(progress.CheckInterval()) << "the report's answer comes back";
  EXPECT_EQ(progress.Take(), (Calls{"P40"}));
  // Answer is still false, so True here means that nobody was asked.
  EXPECT_TRUE(progress.CheckInterval()) << "the interval clock restarted with the report";
  EXPECT_TRUE(progress.Take().empty());

  EXPECT_FALSE(progress.UpdateProgress()) << "an update reports whatever the interval";
  EXPECT_EQ(progress.Take(), (Calls{"P40"}));

  progress.Finish();
  EXPECT_EQ(progress.Take(), (Calls{"P100"}));
}

// The outermost operation gets the reports; within it, starting, checking, updating and finishing
// an inner one each poll for an abort. The total covers the outer operation from start to finish:
// 300 + 1000 + 200 = 1500 ms.
TEST(Progress, NestedOperationsOnlyPollForAnAbort) {
  TManualTicks ticks;
  TRecordingProgress progress;
  progress.Start();
  ticks.Advance(300);
  progress.Start();
  EXPECT_EQ(progress.Take(), (Calls{"P0", "A"}));

  ticks.Advance(1000);
  EXPECT_TRUE(progress.CheckInterval());
  EXPECT_TRUE(progress.UpdateProgress());
  progress.Finish();
  EXPECT_EQ(progress.Take(), (Calls{"A", "A", "A"}));
  EXPECT_EQ(progress.ReadTotalTime(), 0u) << "the outer operation is still running";

  ticks.Advance(200);
  progress.Finish();
  EXPECT_EQ(progress.Take(), (Calls{"P100"}));
  EXPECT_EQ(progress.ReadTotalTime(), 1500u);

  progress.Finish();
  EXPECT_TRUE(progress.Take().empty()) << "Finish without Start does nothing";
  EXPECT_EQ(progress.ReadUseCount(), 0);
}

// With no operation running there is nothing to report, so a check polls for an abort instead. The
// first check polls at once, the next 999 ms later stays silent, and the full 1000 ms bring the
// second poll.
TEST(Progress, IdleChecksPollOnTheAbortClock) {
  TManualTicks ticks;
  TRecordingProgress progress;
  EXPECT_TRUE(progress.CheckInterval());
  EXPECT_EQ(progress.Take(), (Calls{"A"}));
  ticks.Advance(999);
  EXPECT_TRUE(progress.CheckInterval());
  EXPECT_TRUE(progress.Take().empty());
  ticks.Advance(1);
  progress.CheckInterval();
  EXPECT_EQ(progress.Take(), (Calls{"A"}));
}

TEST(Progress, TotalTimeSurvivesTheTickCounterWrap) {
  TManualTicks ticks(0xFFFFFF00u);
  TRecordingProgress progress;
  EXPECT_EQ(progress.ReadTotalTime(), 0u) << "nothing finished yet";
  progress.Start();
  // The counter goes from 0xFFFFFF00 to 0x200. Unsigned subtraction still gives 0x300, or 768 ms,
  // which is below the interval of 1000.
  ticks.Advance(0x300);  // the 32-bit counter wraps past zero
  EXPECT_TRUE(progress.CheckInterval());
  EXPECT_TRUE(progress.Take() == (Calls{"P0"})) << "768 ms is within the interval despite the wrap";
  progress.Finish();
  EXPECT_EQ(progress.ReadTotalTime(), 0x300u);
}

// Outside any operation a status passes even with false. Within the outermost one it needs true,
// and within a nested one it is dropped even then; log messages pass at any depth.
TEST(Progress, StatusOnlyFromTheOutermostOperationAndLogAlways) {
  TRecordingProgress progress;
  progress.Status(u"idle", false);
  progress.Start();
  progress.Status(u"dropped", false);
  progress.Status(u"user", true);
  progress.Start();
  progress.Status(u"nested user", true);
  progress.Log(u"nested log");
  progress.Finish();
  progress.Finish();
  EXPECT_EQ(progress.Take(), (Calls{"S:idle", "P0", "S:user", "A", "L:nested log", "A", "P100"}));
}

TEST(Progress, ATrailingCoarseReadingNeitherCutsTheIntervalShortNorWraps) {
  TTrailingTicks ticks;
  TRecordingProgress progress;
  progress.Start();
  EXPECT_EQ(progress.Take(), (Calls{"P0"}));

  // The coarse reading is now 3 ms before the start. Taken as a plain unsigned difference, that
  // would look like almost the whole counter range and trigger a report.
  ticks.Trail = 3;
  EXPECT_TRUE(progress.CheckInterval());
  EXPECT_TRUE(progress.Take().empty()) << "a reading behind the start is no time, not a wrap";
  ticks.Advance(1000);
  // The full clock shows 1000 ms, but the coarse one only 997, so the report waits for the 3 ms
  // added below.
  EXPECT_TRUE(progress.CheckInterval());
  EXPECT_TRUE(progress.Take().empty()) << "the interval counts from the full reading at the start";
  ticks.Advance(3);
  progress.Answer = false;
  EXPECT_FALSE(progress.CheckInterval()) << "a stop is heard once the coarse reading catches up";
  EXPECT_EQ(progress.Take(), (Calls{"P0"}));

  ticks.Trail = 0;
  // The report came at 1003 on the full clock and 1000 on the coarse one. At 2000 only 997 ms have
  // passed since the full reading; counted from the coarse one, the interval would be over.
  ticks.Advance(997);
  EXPECT_TRUE(progress.CheckInterval());
  EXPECT_TRUE(progress.Take().empty()) << "the report restarted the interval from a full reading";
  progress.Finish();
  EXPECT_EQ(progress.Take(), (Calls{"P100"}));
  EXPECT_EQ(progress.ReadTotalTime(), 2000u) << "the total time stays on the full clock";
}

TEST(Progress, AnElapsedTimeNearTheWrapStillPollsWithACoarseClock) {
  // The idle abort clock starts at 0: 256 ms short of the wrap is far more than the lag.
  TTrailingTicks ticks(0xFFFFFF00u);
  TRecordingProgress progress;
  EXPECT_TRUE(progress.CheckInterval());
  EXPECT_EQ(progress.Take(), (Calls{"A"}));
}
