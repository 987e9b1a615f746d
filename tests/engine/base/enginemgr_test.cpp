// The engine manager: its version and defaults, opening and closing its file managers (the
// buffered manager's flush timer runs only with buffered file input and output), the choice of
// file manager, timestamps that never go back, the registry of session managers with its
// walks, searches and busy sessions, progress cancelling, and the list of slow statements.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/kdbdatetime.h"
#include "engine/base/kdbenginemgr.h"
#include "engine/base/kdberror.h"
#include "lock_helpers.h"

using namespace kdb;
using namespace kdb::testing;

namespace {

// The least a session must be: everything beyond the registry is the local session's.
class TestSession : public TKDBEngineSessionManager {
 public:
  // Passes the engine and the lock wish on to the base class, which enters the session in the
  // engine's registry. With AcquireLock true the session comes out of construction already locked.
  TestSession(TKDBEngineManager* Engine, bool AcquireLock, int* FreedCount = nullptr)
      : TKDBEngineSessionManager(Engine, AcquireLock), FFreedCount(FreedCount) {}
  // Counting here lets a test see that the engine deleted a session at a point where the pointer
  // itself may no longer be touched.
  ~TestSession() override {
    if (FFreedCount != nullptr) ++*FFreedCount;
  }

  bool IsListed() override { return Listed; }
  // Returns a number chosen by the test and not the real thread, so a search by thread can be made
  // to match or miss.
  int32_t ReadThreadID() override { return ThreadID; }
  int32_t ReadCharacterSet() override { return 1; }
  KString ReadCurrentUserName() override { return u"Admin"; }
  uint32_t GetTickCount() override { return os::TickCount(); }
  // Unsigned subtraction stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x10 gives
  // 0x20, which is 32 ticks.
  uint32_t CalcElapsedTime(uint32_t BeginTicks, uint32_t EndTicks) override { return EndTicks - BeginTicks; }
  KString GetCollationName(int32_t) override { return u"UNI"; }
  void Login(const KString&, const KString&) override {}
  void Logout() override {}
  // Null is enough here, since these tests work with the registry and the locks and open no
  // database through a session.
  TKDBDatabaseManager* OpenDatabase(const KString&, TKDBLockType) override { return nullptr; }
  TKDBStoreManager* OpenStore(const KString&, TKDBLockType, bool) override { return nullptr; }
  void FreeCachedStatementManagers(const KString&) override {}
  void FreeCachedProcedureManagers(const KString&) override {}

  // Cleared by a test to hide the session from walks while it stays registered.
  bool Listed = true;
  int32_t ThreadID = 0;

 private:
  // Not owned and may be null. The counter has to outlive the session, because the destructor
  // writes to it.
  int* FFreedCount;
};

// A clock standing still at a chosen moment (UTC is local time here).
class StillClock : public os::TOSClock {
 public:
  // Atomic, since several threads may ask for the time at once. The value is in milliseconds, so
  // adding 1000 moves the clock by one second.
  std::atomic<int64_t> Unix{1700000000000};
  int64_t UnixTimeMs() override { return Unix.load(); }
  int32_t UtcOffsetSeconds(int64_t) override { return 0; }
};

// A disk manager whose start or reset can be made to fail.
class FailingOSFileManager : public TKDBEngineOSFileManager {
 public:
  using TKDBEngineOSFileManager::TKDBEngineOSFileManager;
  // Throws before the base class runs, so the failed start leaves nothing started in this manager.
  void Initialize() override {
    if (FailInitialize) throw EKDBException(600, u"File manager error (cannot start)");
    TKDBEngineOSFileManager::Initialize();
  }
  // Runs the real reset first and throws afterwards, so the resources are released even when the
  // test asks for a failure.
  void Reset() override {
    TKDBEngineOSFileManager::Reset();
    if (FailReset) throw EKDBException(600, u"File manager error (cannot reset)");
  }
  bool FailInitialize = false;
  bool FailReset = false;
};

class FailingEngine : public TKDBEngineManager {
 public:
  // Closes while the overrides of this class still apply. By the time the base destructor runs,
  // virtual calls no longer reach them.
  ~FailingEngine() override { Close(); }
  // Ownership goes to the caller. Disk is a plain observer, taken before the return moves the
  // pointer away, and is valid only while the engine keeps this manager.
  std::unique_ptr<TKDBOSFileManager> CreateOSFileManager() override {
    auto manager = std::make_unique<FailingOSFileManager>(&ReadSettings());
    Disk = manager.get();
    return manager;
  }
  // Counts the call and then does the real work, so a test can tell that a failed open went
  // through the reset.
  void ResetFileManagers() override {
    ++Resets;
    TKDBEngineManager::ResetFileManagers();
  }
  FailingOSFileManager* Disk = nullptr;
  int Resets = 0;
};

// The timer may be missing altogether; that counts as not running.
bool FlushTimerRunning(TKDBEngineManager& Engine) {
  TKDBThreadTimer* timer = Engine.ReadBufferedOSFileManager().ReadFlushTimer();
  return timer != nullptr && timer->Running();
}

// Copies the times out between BeginRead and EndRead, so callers compare a plain vector and do not
// hold the list during their checks. The order is that of the list, slowest first.
std::vector<uint32_t> ExecutionTimes(TKDBLoggedStatements& Statements) {
  std::vector<uint32_t> times;
  Statements.BeginRead();
  for (int32_t index = 0; index < Statements.ReadCount(); ++index)
    times.push_back(Statements.ReadStatements(index).ReadExecutionTime());
  Statements.EndRead();
  return times;
}

// Only the time and the SQL text vary between calls, because order and eviction depend on the
// time, and the text tells equal times apart.
void AddStatement(TKDBLoggedStatements& Statements, uint32_t ExecutionTime,
                  const KString& SQL = u"SELECT 1") {
  Statements.Add(u"Admin", u"tidewell", 1, u"Default", u"", u"ZorvDatabase", SQL, ExecutionTime, 0);
}

// Gives the tests that need real files on disk a folder and its Path helper.
class EngineFolder : public LockFolderTest {};

}  // namespace

TEST(EngineManager, StartsClosedWithItsVersionAndDefaults) {
  TKDBEngineManager engine;
  EXPECT_FALSE(engine.ReadOpened());
  // Raw currency values carry four decimals, so 23800 stands for 2.38, and 20500 below for 2.05.
  EXPECT_EQ(engine.ReadVersion(), Currency::FromRaw(23800));
  EXPECT_EQ(engine.ReadBuildNumber(), 2);
  EXPECT_EQ(engine.ReadCatalogVersion(), Currency::FromRaw(20500));
  EXPECT_EQ(engine.ReadLoggedStatements().ReadMaxCount(), 128);
  // The engine is the owner of its own settings; this link is what lets them refuse changes while
  // it is open.
  EXPECT_EQ(engine.ReadSettings().ReadEngineManager(), &engine);
  EXPECT_FALSE(engine.JobEnabled(u"Backup"));
  EXPECT_FALSE(FlushTimerRunning(engine)) << "the flush timer exists but does not run";
}

TEST(EngineManager, OpensAndClosesItsFileManagers) {
  TKDBEngineManager engine;
  engine.Open();
  EXPECT_TRUE(engine.ReadOpened());
  EXPECT_FALSE(FlushTimerRunning(engine)) << "buffered file input and output is off";
  EXPECT_EQ(ErrorCodeOf([&] { engine.ReadSettings().WriteConfigName(u"Other"); }), 408)
      << "settings are frozen while the engine is open";
  engine.Open();  // nothing while open
  // Creates a file in the memory manager, so that there is something for Close to free.
  auto file = engine.GetConfigFileManager(true)->CreateFile(u"Configuration.KDBCat", {});
  file->Write("catalog", 7);
  // The handle goes before the engine closes, so no open file is left when the memory manager is
  // reset.
  file.reset();
  engine.Close();
  EXPECT_FALSE(engine.ReadOpened());
  EXPECT_FALSE(engine.GetConfigFileManager(true)->FileExists(u"Configuration.KDBCat", {}))
      << "closing frees every memory file";

  // Possible only because the engine has been closed again. Both settings must be in place before
  // Open, which decides whether the timer starts.
  engine.ReadSettings().WriteBufferedFileIO(true);
  engine.ReadSettings().WriteBufferedFileIOFlushInterval(1);
  engine.Open();
  EXPECT_TRUE(FlushTimerRunning(engine));
  engine.Close();
  EXPECT_FALSE(FlushTimerRunning(engine));
}

TEST(EngineManager, AFailedOpenResetsAndACloseEndsClosedEvenWhenResetFails) {
  FailingEngine engine;
  // The managers cannot be made in the base constructor, where the overridden factory is not yet
  // reachable. This first access makes the disk manager, so the failure can be armed before Open.
  engine.ReadOSFileManager().Initialize();  // the factory made the failing manager
  ASSERT_NE(engine.Disk, nullptr);
  engine.Disk->FailInitialize = true;
  KString message;
  // The caller gets the original error with its own text, not one raised by the clean-up that
  // follows it.
  EXPECT_EQ(ErrorCodeOf([&] { engine.Open(); }, &message), 600);
  EXPECT_EQ(message, u"File manager error (cannot start)");
  EXPECT_FALSE(engine.ReadOpened());
  // One reset undoes whatever the other managers had started before the failure.
  EXPECT_EQ(engine.Resets, 1);

  // The same engine object can be opened after a failed attempt; nothing has to be rebuilt.
  engine.Disk->FailInitialize = false;
  engine.Open();
  int freed = 0;
  new TestSession(&engine, false, &freed);  // owned by the engine from now on
  engine.Disk->FailReset = true;
  // The reset error still reaches the caller, but only after the rest of the closing is done, as
  // the next three checks show.
  EXPECT_EQ(ErrorCodeOf([&] { engine.Close(); }), 600);
  EXPECT_FALSE(engine.ReadOpened());
  EXPECT_EQ(freed, 1) << "the sessions went although a reset failed";
  EXPECT_FALSE(engine.SessionManagerExists(1));
  // Switched off again because the destructor calls Close, and an exception leaving a destructor
  // would end the program.
  engine.Disk->FailReset = false;
}

TEST(EngineManager, ChoosesTheFileManagerByDatabaseAndSettings) {
  TKDBEngineManager engine;
  // The addresses are taken once and compared after every change of the settings, so a change must
  // pick between existing managers and not make new ones.
  TKDBFileManager* memoryDatabases = &engine.ReadMemoryDatabaseFileManager();
  TKDBFileManager* memory = &engine.ReadMemoryFileManager();
  TKDBFileManager* disk = &engine.ReadOSFileManager();
  TKDBFileManager* buffered = &engine.ReadBufferedOSFileManager();
  // configOnDisk also serves as the expected manager for an ordinary database, which follows the
  // same buffered or unbuffered choice.
  struct Case {
    bool buffered;
    TKDBFileManager* configInMemory;
    TKDBFileManager* configOnDisk;
  };
  for (Case c : {Case{false, memory, disk}, Case{true, memory, buffered}}) {
    SCOPED_TRACE(c.buffered);
    engine.ReadSettings().WriteBufferedFileIO(c.buffered);
    EXPECT_EQ(engine.GetConfigFileManager(true), c.configInMemory);
    EXPECT_EQ(engine.GetConfigFileManager(false), c.configOnDisk);
    // The flag alone decides here: a memory database goes to its own manager, apart from the one
    // used for the configuration in memory.
    EXPECT_EQ(engine.GetFileManagerForDatabase(true, u"ZorvDatabase"), memoryDatabases);
    // Here the flag is false and the name decides. This name and the cursor name below go to
    // memory whatever the buffering setting is.
    EXPECT_EQ(engine.GetFileManagerForDatabase(false, u"configuration"), memory);
    EXPECT_EQ(engine.GetFileManagerForDatabase(false, u"__CURSOR__cache"), memory);
    EXPECT_EQ(engine.GetFileManagerForDatabase(false, u"ZorvDatabase"), c.configOnDisk);
    EXPECT_EQ(engine.GetFileManagerForStore(), disk) << "stores never go through the cache";
  }
}

TEST_F(EngineFolder, BufferedStatisticsComeFromTheManagerInUse) {
  TKDBEngineManager engine;
  engine.Open();
  TKDBIOStatistics statistics;
  // A leftover value in the argument. It must come back as 0, so the call overwrites the record
  // and does not add to it.
  statistics.Hits = 5;
  // With buffering off there is no cache to ask, yet the record is still filled in: the requested
  // name and zero counters.
  engine.GetBufferedFileIOStatistics(u"*.KDBTbl", statistics);
  EXPECT_EQ(statistics.FileName, u"*.KDBTbl");
  EXPECT_EQ(statistics.Hits, 0);
  EXPECT_EQ(statistics.Writes, 0);
  engine.Close();

  engine.ReadSettings().WriteBufferedFileIO(true);
  engine.Open();
  KString name = Path(u"Results.KDBTbl");
  auto table = engine.GetConfigFileManager(false)->CreateFile(name, {});
  table->Write("row", 3);
  // Without the flush the row could still sit in the cache, and the count of one storage write
  // below would not be certain.
  table->Flush();
  TKDBIOStatisticsArray all;
  engine.GetAllBufferedFileIOStatistics(all);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].FileName, name);
  EXPECT_EQ(all[0].Writes, 1);
  // Let go only after the statistics have been read, since they describe the open file, and before
  // the engine closes.
  table.reset();
  engine.Close();
}

TEST(EngineManager, TimestampsNeverRepeatOrGoBack) {
  StillClock clock;
  os::SetClock(&clock);
  {
    // The inner block ends the engine's life while the still clock is in place, before the clock
    // is taken out again.
    TKDBEngineManager engine;
    // Read from the same still clock as the engine's own start, so both begin from one exact
    // value.
    int64_t now = CurrentTimeStamp(false);
    EXPECT_EQ(engine.GetNextTimeStamp(), now + 1) << "the start counts as handed out";
    EXPECT_EQ(engine.GetNextTimeStamp(), now + 2);
    EXPECT_EQ(engine.GetNextTimeStamp(), now + 3);
    // The last stamp was now + 3 and the clock now says now + 1000, so the clock is ahead and
    // wins.
    clock.Unix += 1000;
    EXPECT_EQ(engine.GetNextTimeStamp(), now + 1000) << "the clock again";
    // The clock now stands at now - 59000. The last stamp plus one, now + 1001, is larger and is
    // used instead.
    clock.Unix -= 60000;
    EXPECT_EQ(engine.GetNextTimeStamp(), now + 1001) << "a clock set back changes nothing";
    engine.SetTimeStamp(now);
    EXPECT_EQ(engine.GetNextTimeStamp(), now + 1002) << "a lower stamp is ignored";
    // A higher stamp lifts the counter, and the next one follows it directly although the clock is
    // far behind.
    engine.SetTimeStamp(now + 50000);
    EXPECT_EQ(engine.GetNextTimeStamp(), now + 50001);

    // Each thread fills its own vector, so only the engine is shared. The clock stands still, so
    // all 2000 stamps have to come from the counter, where a lost update would show as a repeat.
    std::vector<int64_t> stamps[4];
    std::vector<std::thread> threads;
    for (auto& mine : stamps)
      threads.emplace_back([&engine, &mine] {
        for (int i = 0; i < 500; ++i) mine.push_back(engine.GetNextTimeStamp());
      });
    for (std::thread& thread : threads) thread.join();
    std::vector<int64_t> every;
    for (auto& mine : stamps) every.insert(every.end(), mine.begin(), mine.end());
    std::sort(every.begin(), every.end());
    // After sorting, equal stamps would be neighbours, so finding no equal pair proves all of them
    // distinct.
    EXPECT_EQ(std::adjacent_find(every.begin(), every.end()), every.end()) << "no stamp twice";
  }
  // The installed pointer refers to a local object and has to be withdrawn before that object
  // goes.
  os::SetClock(nullptr);
}

TEST(EngineManager, SessionsTakeTheLowestFreeHandleAndTheirLocks) {
  TKDBEngineManager engine;
  engine.Open();
  auto first = std::make_unique<TestSession>(&engine, true);
  auto second = std::make_unique<TestSession>(&engine, false);
  auto third = std::make_unique<TestSession>(&engine, false);
  EXPECT_EQ(first->ReadHandle(), 1);
  EXPECT_EQ(third->ReadHandle(), 3);
  // Frees handle 2 between 1 and 3. The next session must fill the gap and not become number 4.
  second.reset();
  EXPECT_FALSE(engine.SessionManagerExists(2));
  auto again = std::make_unique<TestSession>(&engine, false);
  EXPECT_EQ(again->ReadHandle(), 2);

  // The same thread is refused too: the lock does not let its holder take it a second time.
  EXPECT_FALSE(first->TryLock(0)) << "locked since its creation";
  KString message;
  // Lock gives up after its timeout and throws, where TryLock returns false.
  EXPECT_EQ(ErrorCodeOf([&] { first->Lock(10); }, &message), 506);
  EXPECT_EQ(message, u"Cannot lock the session manager (ID: 1)");
  first->Unlock();
  // Takes the lock again on purpose, so that the session is freed while it is locked.
  EXPECT_TRUE(first->TryLock(0));

  // Freed while locked: released when asked to, so its handle can be locked again.
  first->WriteReleaseLockOnFree(true);
  first.reset();
  // Created with a lock on the reused handle 1. This could not succeed if the lock of the freed
  // session were still held.
  auto successor = std::make_unique<TestSession>(&engine, true);
  EXPECT_EQ(successor->ReadHandle(), 1);
  successor->Unlock();

  int freed = 0;
  new TestSession(&engine, false, &freed);
  // Deletes every session still registered, including those the unique pointers refer to. They
  // must release their pointers afterwards, or each session would be deleted twice. Only checks
  // that do not leave the test may stand in between.
  engine.Close();
  EXPECT_EQ(freed, 1);
  EXPECT_FALSE(engine.SessionManagerExists(1));
  // Freed by the engine's close.
  (void)successor.release();
  (void)third.release();
  (void)again.release();
}

TEST(EngineManager, WalksSkipUnlistedSessionsAndWaitForBusyOnes) {
  RacingClock clock(250);
  os::SetClock(&clock);
  {
    TKDBEngineManager engine;
    // Handles follow the order of creation: 1 for this one, 2 for the hidden one and 3 for the
    // busy one.
    auto own = std::make_unique<TestSession>(&engine, true);
    auto hidden = std::make_unique<TestSession>(&engine, false);
    hidden->Listed = false;
    auto busy = std::make_unique<TestSession>(&engine, true);

    std::vector<int32_t> seen;
    // The handle is the cursor of the walk: 0 starts it, and each call looks for the next session
    // after it.
    int32_t handle = 0;
    TKDBEngineSessionManager* session = nullptr;
    while (engine.NextSessionManager(handle, session, 0, false, 0)) seen.push_back(session->ReadHandle());
    // Session 2 is unlisted. Session 3 is locked but still appears, because this walk does not ask
    // for locks.
    EXPECT_EQ(seen, (std::vector<int32_t>{1, 3}));
    // The final call, which returns false, also clears the pointer, so no stale session is left
    // behind.
    EXPECT_EQ(session, nullptr);

    handle = 0;
    // The 1 names the caller's own session. It is already locked, so trying to lock it again would
    // only time out.
    ASSERT_TRUE(engine.NextSessionManager(handle, session, 1, true, 1000));
    EXPECT_EQ(session, own.get()) << "the caller's own session comes without locking";
    KString message;
    // The failed call must leave the cursor before 3. The same call is repeated below and then
    // finds the busy session, which would otherwise be skipped.
    EXPECT_EQ(ErrorCodeOf([&] { engine.NextSessionManager(handle, session, 1, true, 1000); }, &message), 506);
    EXPECT_EQ(message, u"Cannot lock the session manager (ID: 3)");

    busy->Unlock();
    ASSERT_TRUE(engine.NextSessionManager(handle, session, 1, true, 1000));
    EXPECT_EQ(session, busy.get());
    EXPECT_FALSE(busy->TryLock(0)) << "returned locked; the caller unlocks it";
    busy->Unlock();
    EXPECT_FALSE(engine.NextSessionManager(handle, session, 1, true, 1000));
  }
  os::SetClock(nullptr);
}

TEST(EngineManager, SearchesMatchTheIdentityAndCancelBusySessions) {
  RacingClock clock(250);
  os::SetClock(&clock);
  {
    TKDBEngineManager engine;
    auto session = std::make_unique<TestSession>(&engine, false);
    session->Open(u"tidewell", u"Default", u"");
    session->ThreadID = 42;
    TKDBEngineSessionManager* found = nullptr;
    // Fixes the handle at 1 and the timeout at 1000, so each check names only what it varies.
    auto find = [&](bool AcquireLock, bool Cancel, const KString& UniqueID, const KString& Process,
                    const KString& Name, int32_t Thread) {
      return engine.FindSessionManager(1, found, AcquireLock, 1000, Cancel, UniqueID, Process, Name, Thread);
    };
    KString lowerID = session->ReadUniqueID();
    // Lowers only the letters A to Z; digits and punctuation stay as they are. The result is the
    // same id in another case.
    for (char16_t& unit : lowerID)
      if (unit >= u'A' && unit <= u'Z') unit = static_cast<char16_t>(unit - u'A' + u'a');

    // An unused handle gives false and not an error, even when no identity is asked for.
    EXPECT_FALSE(engine.FindSessionManager(9, found, true, 1000, false, u"", u"", u"", 0));
    // An empty string or thread 0 means that this part is not compared; all parts that are given
    // have to match.
    struct Case {
      const char* what;
      KString uniqueID, process, name;
      int32_t thread;
      bool matches;
    };
    const Case cases[] = {
        {"no identity", u"", u"", u"", 0, true},
        {"unique id without regard to case", lowerID, u"", u"", 0, true},
        {"another unique id", u"{00000000-0000-0000-0000-000000000000}", u"", u"", 0, false},
        {"process, name and thread", u"", u"TIDEWELL", u"default", 42, true},
        {"another thread", u"", u"tidewell", u"Default", 41, false},
        {"another session name", u"", u"tidewell", u"Other", 42, false},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      EXPECT_EQ(find(true, false, c.uniqueID, c.process, c.name, c.thread), c.matches);
      // A mismatch must also clear the pointer left by the case before it.
      EXPECT_EQ(found, c.matches ? session.get() : nullptr);
      if (c.matches) session->Unlock();
      // After a match the test has unlocked the session itself; after a mismatch the search must
      // have done so. Either way the lock is free for the next case.
      EXPECT_TRUE(session->TryLock(0)) << "a search leaves no lock behind";
      session->Unlock();
    }

    // A busy session: found without locking, else asked to cancel and awaited in vain.
    ASSERT_TRUE(session->TryLock(0));
    EXPECT_TRUE(find(false, false, u"", u"", u"", 0));
    EXPECT_EQ(ErrorCodeOf([&] { find(true, false, u"", u"", u"", 0); }), 506);
    EXPECT_FALSE(session->ReadProgressAborted());
    // The cancel request is set although the search itself fails. This thread holds the lock and
    // reports no progress meanwhile, so the wait can only run out.
    EXPECT_EQ(ErrorCodeOf([&] { find(true, true, u"", u"", u"", 0); }), 506);
    EXPECT_TRUE(session->ReadProgressAborted());
    // One report delivers the request by returning false and uses it up, so the report after it
    // goes on as usual.
    EXPECT_FALSE(session->DoProgress(50)) << "the running operation hears it at its next report";
    EXPECT_FALSE(session->ReadProgressAborted());
    EXPECT_TRUE(session->DoProgress(60));
    session->Unlock();

    // While a progress report is delivered the session is left alone.
    int32_t during = 0;
    // The handler runs inside DoProgress, so its search meets the session in the middle of an
    // update. The lock is free at this point, which means error 506 comes from the update and not
    // from the lock.
    session->WriteOnProgress([&](int32_t, bool&) {
      EXPECT_TRUE(session->ReadInProgressUpdate());
      during = ErrorCodeOf([&] { find(true, false, u"", u"", u"", 0); });
    });
    EXPECT_TRUE(session->DoProgress(10));
    EXPECT_EQ(during, 506);
    EXPECT_FALSE(session->ReadInProgressUpdate());
    // The refused search must not have kept the lock.
    EXPECT_TRUE(session->TryLock(0));
    session->Unlock();
  }
  os::SetClock(nullptr);
}

TEST(LoggedStatements, SlowestFirstWithTheFastestPushedOut) {
  TKDBLoggedStatements statements(3);
  AddStatement(statements, 100);
  AddStatement(statements, 300, u"first 300");
  AddStatement(statements, 200);
  // The list is full with 300, 200 and 100. The 100 leaves, and this entry goes in front of the
  // earlier 300.
  AddStatement(statements, 300, u"second 300");
  EXPECT_EQ(ExecutionTimes(statements), (std::vector<uint32_t>{300, 300, 200}));
  statements.BeginRead();
  EXPECT_EQ(statements.ReadStatements(0).ReadSQL(), u"second 300") << "an equal time goes first";
  EXPECT_EQ(statements.ReadStatements(0).ReadDatabaseName(), u"ZorvDatabase");
  EXPECT_GT(statements.ReadStatements(0).ReadDateTime(), 0);
  statements.EndRead();
  // Room is made before inserting: the 200 leaves although it was slower than the new 50.
  AddStatement(statements, 50);
  EXPECT_EQ(ExecutionTimes(statements), (std::vector<uint32_t>{300, 300, 50}))
      << "a new statement always enters, replacing the fastest";

  statements.WriteMaxCount(128);
  for (uint32_t time : {40000u, 30000u, 20000u}) AddStatement(statements, time);
  // The limit itself is removed too: 30000 goes and only times above it stay.
  statements.Clear(30000);
  EXPECT_EQ(ExecutionTimes(statements), (std::vector<uint32_t>{40000})) << "only the slower ones stay";
  AddStatement(statements, 10);
  // Shrinking cuts from the fast end at once, so the 10 goes and the 40000 stays.
  statements.WriteMaxCount(1);
  EXPECT_EQ(ExecutionTimes(statements), (std::vector<uint32_t>{40000}));
  // Zero empties the whole list. It is not taken as a limit, or the 40000 would have stayed.
  statements.Clear(0);
  EXPECT_EQ(ExecutionTimes(statements), (std::vector<uint32_t>{}));
  statements.WriteMaxCount(0);
  AddStatement(statements, 10);
  EXPECT_EQ(ExecutionTimes(statements), (std::vector<uint32_t>{})) << "a list of no entries keeps none";
}

TEST(LoggedStatements, AFullListOf128AndTheOpenEnginesSettings) {
  TKDBEngineManager engine;
  TKDBLoggedStatements& statements = engine.ReadLoggedStatements();
  // Times 1000 to 1127 are exactly 128 entries, so the default list is full and the next entry has
  // to push one out.
  for (uint32_t time = 1000; time < 1128; ++time) AddStatement(statements, time);
  AddStatement(statements, 5, u"fastest");
  std::vector<uint32_t> times = ExecutionTimes(statements);
  ASSERT_EQ(times.size(), 128u);
  EXPECT_EQ(times.back(), 5u);
  // Positions 0 to 126 hold 1127 down to 1001, and the new entry of 5 takes the last one.
  EXPECT_EQ(times[126], 1001u) << "the former fastest (1000) left";

  engine.ReadSettings().WriteMaxLoggedStatements(64);
  EXPECT_EQ(ExecutionTimes(statements).size(), 128u) << "a closed engine's list keeps its size";
  engine.Open();
  engine.ReadSettings().WriteMaxLoggedStatements(10);
  EXPECT_EQ(ExecutionTimes(statements).size(), 10u);
  // The ten entries left are 1127 to 1118. A limit of 1120 removes 1120, 1119 and 1118, which
  // leaves seven.
  engine.ReadSettings().WriteMinStatementExecutionTime(1120);
  EXPECT_EQ(ExecutionTimes(statements), (std::vector<uint32_t>{1127, 1126, 1125, 1124, 1123, 1122, 1121}));
  engine.Close();
}

TEST(EngineManager, ASearchCancelsTheOperationOfABusySessionOnAnotherThread) {
  TKDBEngineManager engine;
  // Locked here on the main thread and unlocked by the worker, so the lock belongs to the session
  // and not to a thread.
  auto session = std::make_unique<TestSession>(&engine, true);  // the worker's session, locked
  std::thread worker([&] {
    // A long operation: it reports progress until asked to stop, then lets the session go.
    for (int percent = 0; session->DoProgress(percent % 100); ++percent) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    session->Unlock();
  });
  TKDBEngineSessionManager* found = nullptr;
  // Asks for cancellation and then waits. The worker's next report returns false, its loop ends
  // and it unlocks, which lets this call take the lock well within the 60000 allowed.
  bool located = engine.FindSessionManager(1, found, true, 60000, true, u"", u"", u"", 0);
  // Joined before any check and before the session goes, since the worker uses both the session
  // and the engine.
  worker.join();
  EXPECT_TRUE(located);
  EXPECT_EQ(found, session.get());
  session->Unlock();
}
