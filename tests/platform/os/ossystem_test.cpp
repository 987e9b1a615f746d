// Clocks, random source, ids, names, folders, error texts and modules of the OS layer.
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/osfile.h"
#include "platform/os/osprogram.h"
#include "platform/os/ossystem.h"
#include "platform/os/osthread.h"
#include "platform/rtl/sysutils.h"

using namespace kdb;
using namespace kdb::os;

namespace {

// Time stands still unless a test assigns the fields, so expected values can be exact. Installed
// by pointer from a test's stack, it has to be taken out with SetClock(nullptr) before it goes out
// of scope.
class TFixedClock : public TOSClock {
 public:
  uint64_t Monotonic = 0;
  int64_t Unix = 0;
  uint64_t MonotonicMs() override { return Monotonic; }
  int64_t UnixTimeMs() override { return Unix; }
  int32_t UtcOffsetSeconds(int64_t) override { return 3600; }
};

// Hands out Value and then raises it by one, so a start of 10 gives the draws 10, 11, 12 and so
// on.
class TCountingRandom : public TOSRandom {
 public:
  uint32_t Value = 0;
  uint32_t Next() override { return Value++; }
};

// Sets an environment variable for one scope and restores it afterwards.
class ScopedEnv {
 public:
  // A null value removes the variable for the scope. The old text is copied before the change,
  // because the pointer from getenv may no longer hold after setenv or unsetenv.
  ScopedEnv(const char* name, const char* value) : FName(name) {
    if (const char* old = std::getenv(name)) FOld = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (FOld)
      ::setenv(FName, FOld->c_str(), 1);
    else
      ::unsetenv(FName);
  }

 private:
  // Only the pointer is kept, and the destructor uses it again, so the name must outlive the
  // object; string literals do.
  const char* FName;
  // Empty when the variable did not exist, which differs from existing with empty text: the
  // destructor removes it in the first case and sets it in the second.
  std::optional<std::string> FOld;
};

}  // namespace

TEST(OSClock, IsReplaceableAndTheTickCountWraps) {
  TFixedClock fixed;
  // Five past the 32-bit limit: the low 32 bits, which the tick count keeps, are 5.
  fixed.Monotonic = (uint64_t{1} << 32) + 5;
  fixed.Unix = 1700000000123;
  SetClock(&fixed);
  EXPECT_EQ(TickCount(), 5u);
  EXPECT_EQ(Clock().UnixTimeMs(), 1700000000123);
  EXPECT_EQ(Clock().UtcOffsetSeconds(0), 3600);
  SetClock(nullptr);
  uint64_t first = Clock().MonotonicMs();
  // Two readings may fall within the same millisecond, so equality has to pass.
  EXPECT_GE(Clock().MonotonicMs(), first);
  EXPECT_GT(Clock().UnixTimeMs(), 1600000000000);  // after September 2020
}

TEST(OSClock, CoarseTicksFollowASetClockExactly) {
  TFixedClock fixed;
  fixed.Monotonic = (uint64_t{1} << 32) + 9;
  SetClock(&fixed);
  EXPECT_EQ(CoarseTickCount(), 9u) << "a clock without a coarse reading of its own is read in full";
  EXPECT_EQ(CoarseTickLag(), 0u);
  // A single step must show at once, which a value remembered from the previous call would not do.
  fixed.Monotonic += 1;
  EXPECT_EQ(CoarseTickCount(), 10u);
  SetClock(nullptr);
}

// The interval checks rely on this: a coarse reading is never ahead of a full one taken after
// it, never behind one taken before it by more than the lag, never goes back, and moves.
TEST(OSClock, SystemCoarseTicksTrailTheFullOnesByTheLagAtMost) {
  const uint32_t lag = CoarseTickLag();
  // Counted rather than asserted inside the loop, so a broken clock gives three totals instead of
  // up to 200000 failure messages.
  int ahead = 0, tooFarBehind = 0, backwards = 0;
  const uint32_t first = CoarseTickCount();
  uint32_t last = first;
  for (int i = 0; i < 200000; ++i) {
    // The order matters: the coarse reading has to lie between the two full ones to be bounded
    // from both sides.
    const uint32_t before = TickCount();
    const uint32_t coarse = CoarseTickCount();
    const uint32_t after = TickCount();
    // The difference is taken modulo 2^32 and then read as signed, so a wrap does no harm: after =
    // 2 and coarse = 0xFFFFFFFE give 4, where a plain comparison would call the coarse reading
    // ahead.
    if (static_cast<int32_t>(after - coarse) < 0) ++ahead;
    // Widening the lag to int64_t keeps the comparison signed. Against an unsigned lag, a harmless
    // difference of -1 would turn into 4294967295 and be counted.
    if (static_cast<int32_t>(before - coarse) > static_cast<int64_t>(lag)) ++tooFarBehind;
    if (static_cast<int32_t>(coarse - last) < 0) ++backwards;
    last = coarse;
  }
  EXPECT_EQ(ahead, 0);
  EXPECT_EQ(tooFarBehind, 0);
  EXPECT_EQ(backwards, 0);
  Sleep(50);
  // Unsigned subtraction stays right across a wrap. Asking for 30 of the 50 ms slept leaves room
  // for the coarse clock's granularity.
  EXPECT_GE(CoarseTickCount() - first, 30u) << "the coarse clock moves with time";
}

TEST(OSClock, LocalOffsetFollowsTheTimeZone) {
  // The rule is written out in POSIX form, so no time zone database is needed. The sign counts
  // westward, hence -1 is one hour east of UTC; summer time runs from the last Sunday of March to
  // the last Sunday of October.
  ScopedEnv zone("TZ", "CET-1CEST,M3.5.0,M10.5.0/3");
  ::tzset();
  TOSClock system;
  EXPECT_EQ(system.UtcOffsetSeconds(1704067200000), 3600);  // 2024-01-01
  EXPECT_EQ(system.UtcOffsetSeconds(1719792000000), 7200);  // 2024-07-01
}

TEST(OSRandom, IsReplaceableAndRangesStayInBounds) {
  TCountingRandom counting;
  counting.Value = 10;
  SetRandom(&counting);
  // The draws are 10 and 11, which leave 3 and 4 when divided by 7.
  EXPECT_EQ(RandomBelow(7), 3u);
  EXPECT_EQ(RandomBelow(7), 4u);
  SetRandom(nullptr);
  for (int i = 0; i < 1000; ++i) ASSERT_LT(RandomBelow(3), 3u);
  // An empty range gives 0 instead of a division by zero.
  EXPECT_EQ(RandomBelow(0), 0u);
}

// A forked child must not repeat its parent's draws (GUIDs made on both sides would match).
TEST(OSRandom, AForkedChildDrawsItsOwnSequence) {
  Random().Next();  // the parent is seeded before it forks
  int channel[2];
  ASSERT_EQ(::pipe(channel), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child makes no assertions, since their failures would stay in its own copy of the test
  // state. It reports through the pipe and its exit status, and leaves by _exit so that the
  // parent's exit handlers do not run twice.
  if (child == 0) {
    uint32_t drawn[4];
    for (uint32_t& value : drawn) value = Random().Next();
    ::_exit(::write(channel[1], drawn, sizeof drawn) == sizeof drawn ? 0 : 1);
  }
  ::close(channel[1]);
  uint32_t parent[4], fromChild[4];
  for (uint32_t& value : parent) value = Random().Next();
  // With the parent's write end closed, a child that dies before writing makes this read return 0
  // instead of blocking forever.
  ASSERT_EQ(::read(channel[0], fromChild, sizeof fromChild), static_cast<ssize_t>(sizeof fromChild));
  ::close(channel[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Whole sequences are compared, so one value that happens to match does not fail the test.
  EXPECT_NE(std::vector<uint32_t>(parent, parent + 4), std::vector<uint32_t>(fromChild, fromChild + 4));
}

// Unique numbers are never drawn twice: not by a forked child after its parent (the child would
// go on with the parent's sequence), also when the system's entropy is refused (the process id
// and the clock still set the two apart), and not by threads drawing at once.
TEST(OSUniqueNumbers, NeitherAForkedChildNorAnotherThreadDrawsOneTwice) {
  for (bool entropyRefused : {false, true}) {
    SCOPED_TRACE(entropyRefused ? "entropy refused" : "entropy read");
    int entropyReads = 0;
    // Operations other than the entropy read get 0 and go on undisturbed. The lambda holds
    // references to locals of this pass, so it must be removed before the pass ends.
    SetFaultInjector([&](TOSOperation Operation, KStringView) {
      if (Operation != opEntropy) return 0;
      ++entropyReads;
      return entropyRefused ? EIO : 0;
    });
    UniqueNumber();  // the parent's sequence is seeded before it forks
    constexpr int Draws = 64;
    int channel[2];
    ASSERT_EQ(::pipe(channel), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      uint64_t drawn[Draws];
      for (uint64_t& value : drawn) value = UniqueNumber();
      ::_exit(::write(channel[1], drawn, sizeof drawn) == sizeof drawn ? 0 : 1);
    }
    ::close(channel[1]);
    std::vector<uint64_t> all;
    for (int draw = 0; draw < Draws; ++draw) all.push_back(UniqueNumber());
    uint64_t fromChild[Draws];
    // One read is enough: 64 numbers of 8 bytes are 512 bytes, the smallest size POSIX allows for
    // the limit up to which pipe writes are atomic.
    ASSERT_EQ(::read(channel[0], fromChild, sizeof fromChild), static_cast<ssize_t>(sizeof fromChild));
    ::close(channel[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    all.insert(all.end(), fromChild, fromChild + Draws);

    // Each thread fills a vector of its own, so no lock is needed that might hide a race in
    // UniqueNumber. The outer vector gets its full size first, which keeps the captured references
    // valid.
    std::vector<std::vector<uint64_t>> byThread(4);
    std::vector<std::thread> threads;
    for (std::vector<uint64_t>& drawn : byThread)
      threads.emplace_back([&drawn] {
        for (int draw = 0; draw < 1000; ++draw) drawn.push_back(UniqueNumber());
      });
    for (std::thread& thread : threads) thread.join();
    for (const std::vector<uint64_t>& drawn : byThread) all.insert(all.end(), drawn.begin(), drawn.end());
    SetFaultInjector(nullptr);

    // Sorting puts equal numbers side by side, so one pass over neighbours finds a repeat among
    // all 4128 draws of parent, child and threads.
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "a number was drawn twice";
    // The entropy is read for a seed, never for a draw (the child's reads are its own).
    EXPECT_LE(entropyReads, 1);
  }
}

TEST(OSIdentity, IdsAndNamesComeFromTheSystem) {
  EXPECT_EQ(ProcessID(), static_cast<int32_t>(::getpid()));
  int32_t mainThread = ThreadID(), otherThread = 0;
  std::thread([&] { otherThread = ThreadID(); }).join();
  EXPECT_NE(mainThread, otherThread);
  // Holds on Linux, and only while the test body itself runs on the main thread.
  EXPECT_EQ(mainThread, ProcessID()) << "the main thread's id is the process id";

  // The zeroed buffer and the length one short of its size keep a terminator even if the name is
  // cut.
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(ComputerName(), FromUtf8(host));
  // A user id may have no passwd entry, as in some containers; the name is then not compared.
  if (const struct passwd* entry = ::getpwuid(::geteuid())) {
    EXPECT_EQ(UserName(), FromUtf8(entry->pw_name));
  }
  EXPECT_FALSE(ModuleFileName().empty());
  EXPECT_EQ(ModuleFileName().front(), u'/');
  int32_t major = 0, minor = 0;
  SystemVersion(major, minor);
  EXPECT_GE(major, 3);
}

TEST(OSFolders, ComeFromTheEnvironmentWithDefaults) {
  {
    ScopedEnv temp("TMPDIR", "/var/tmp");
    EXPECT_EQ(TempDirectory(), u"/var/tmp/");
  }
  {
    ScopedEnv temp("TMPDIR", nullptr);
    EXPECT_EQ(TempDirectory(), u"/tmp/");
  }
  // Stays set to the end of the test, because the default data folder below is built from it.
  ScopedEnv home("HOME", "/home/diver");
  EXPECT_EQ(HomeDirectory(), u"/home/diver/");
  {
    ScopedEnv data("XDG_DATA_HOME", "/srv/data/");
    EXPECT_EQ(DataDirectory(), u"/srv/data/");
  }
  {
    // A relative path is passed over in favour of the default, just as if the variable were not
    // set.
    ScopedEnv data("XDG_DATA_HOME", "relative/data");
    EXPECT_EQ(DataDirectory(), u"/home/diver/.local/share/");
  }
  ScopedEnv data("XDG_DATA_HOME", nullptr);
  EXPECT_EQ(DataDirectory(), u"/home/diver/.local/share/");
}

TEST(OSErrors, LastErrorAndItsText) {
  SetLastError(ENOENT);
  EXPECT_EQ(LastError(), ENOENT);
  EXPECT_EQ(ErrorMessage(ENOENT), u"No such file or directory");
  EXPECT_FALSE(ErrorMessage(123456).empty());
  EXPECT_EQ(NeutralErrorMessage(ENOENT), u"No such file or directory");
  try {
    RaiseLastOSError(ENOENT, u"open");
    ADD_FAILURE() << "RaiseLastOSError returned";
  } catch (const EOSError& e) {
    EXPECT_EQ(e.ErrorCode(), ENOENT);
    // The message joins the code (ENOENT is 2), the system's text and the caller's context in
    // brackets.
    EXPECT_EQ(e.Message(), u"System Error.  Code: 2.\nNo such file or directory (open)");
  }
}

TEST(OSModules, LoadCallAndFree) {
  TOSModuleHandle module = LoadModule(FromUtf8(OS_TEST_MODULE));
  ASSERT_NE(module, 0u) << ToUtf8(LastModuleError());
  static_assert(sizeof(TOSModuleHandle) == sizeof(void*));
  auto answer = reinterpret_cast<int (*)()>(ModuleSymbol(module, u"TestModuleAnswer"));
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer(), 42);
  EXPECT_EQ(ModuleSymbol(module, u"NoSuchFunction"), nullptr);
  // A missing symbol leaves the loader's own text, naming it.
  EXPECT_NE(LastModuleError().find(u"NoSuchFunction"), KString::npos) << ToUtf8(LastModuleError());
  // The length 18 covers the 16 letters, the zero and the x. Cut at the zero, the name would match
  // the real function, so the lookup has to refuse it.
  EXPECT_EQ(ModuleSymbol(module, KString(u"TestModuleAnswer\0x", 18)), nullptr);
  // The handle is taken by reference and set to 0, which makes the second call below harmless.
  FreeModule(module);
  EXPECT_EQ(module, 0u);
  FreeModule(module);  // nothing for 0
  EXPECT_EQ(ModuleSymbol(0, u"TestModuleAnswer"), nullptr);

  EXPECT_EQ(LoadModule(u"/nonexistent/libnothing.so"), 0u);
  EXPECT_NE(LastModuleError().find(u"libnothing"), KString::npos);
  // Names the system would take as the program itself load nothing.
  EXPECT_EQ(LoadModule(u""), 0u);
  EXPECT_EQ(LoadModule(KString(u"\0x", 2)), 0u);
  EXPECT_FALSE(LastModuleError().empty());
}

TEST(OSThreads, SleepAndYieldReturn) {
  TOSClock system;
  uint64_t before = system.MonotonicMs();
  Sleep(20);
  EXPECT_GE(system.MonotonicMs() - before, 19u);
  YieldThread();
}

TEST(OSThreads, WaitClockIgnoresAReplacedClock) {
  TFixedClock fixed;
  SetClock(&fixed);
  // Measured with the installed clock, the wait would come out as 0, since nothing moves it; 20 ms
  // are 20000000 ns.
  const uint64_t before = WaitClockNs();
  Sleep(20);
  const uint64_t after = WaitClockNs();
  SetClock(nullptr);
  EXPECT_GE(after - before, 20000000u) << "waits measure real time even while a test fixes the clock";
}

TEST(OSThreads, PrioritiesOfTheProcessAndOfAThread) {
  // Starts outside the valid range of -20 to 19, so a call that reports success without storing a
  // value is caught.
  int nice = 100;
  ASSERT_EQ(ReadProcessNice(nice), 0);
  EXPECT_GE(nice, -20);
  EXPECT_LE(nice, 19);
  // Running nicer needs no rights; the thread may then not return to the old value.
  int32_t worker = 0;
  int result = -1;
  // The change is made to a short-lived thread, so the lowered priority ends with it and the
  // remaining tests keep theirs.
  std::thread([&] {
    worker = ThreadID();
    result = WriteThreadNice(worker, 19);
  }).join();
  EXPECT_NE(worker, 0);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(WriteThreadNice(-5, 0), ESRCH) << "no thread has a negative id";
}

TEST(OSProgram, FileNameIsTheRunningProgram) {
  const KString name = ProgramFileName();
  ASSERT_FALSE(name.empty());
  EXPECT_EQ(name.front(), u'/');
  // Tied to the name of the test binary: renaming that program means changing this text too.
  EXPECT_TRUE(name.ends_with(u"/os_tests")) << ToUtf8(name);
}
