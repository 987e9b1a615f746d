// Lock files: the layout of lock spaces, session slots across processes, byte-range locks
// between sessions of one process and of several, the rules by lock type, read-only and
// missing lock files, release of everything a session holds on every path, the in-process
// emulation of exclusive-access mode, and lock ordering with roll-back.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <utility>
#include <vector>

#include "engine/base/kdbmemfilemgr.h"
#include "lock_helpers.h"

using namespace kdb;
using namespace kdb::testing;

namespace {

// Adapts a plain space function to the layout a TestObject takes. It suits objects whose range
// depends on the lock type alone; tables and users also need a number, so they go through
// TableLayout and UserLayout.
TLayout Layout(TKDBLockSpace (*Space)(TKDBLockType)) {
  return [Space](TKDBLockType LockType) { return Space(LockType); };
}

// FDatabase and FConfig play the object a lock file belongs to. A manager is built around one of
// them and sets its read-only flag when the file cannot be used for locking, so a test that must
// tell two sessions' flags apart makes a second object of its own.
class LockFiles : public LockFolderTest {
 protected:
  KString DatabaseFile() const { return Path(u"KDBDatabase.KDBLck"); }
  KString ConfigFile() const { return Path(u"KDBConfig.KDBLck"); }

  TestObject FDatabase{u"database", u"Scores", Layout(DatabaseLockSpace)};
  TestObject FConfig{u"configuration", u"KDBConfig", Layout(ConfigurationLockSpace)};
};

// Records the order in which objects are locked and unlocked.
class RecordingLockManager : public TestLockManager {
 public:
  using TestLockManager::TestLockManager;
  // The name is noted before the base class tries the lock, so Locked lists attempts and not
  // successes. The roll-back test depends on this: the refused object is the last entry.
  bool LockWrite(TKDBLockableObject* Object, TKDBLockType LockType, int32_t WaitTimeout) override {
    Locked.push_back(Object->ReadName());
    return TestLockManager::LockWrite(Object, LockType, WaitTimeout);
  }
  // Noted in the order of the calls, which is how the tests see that several objects are released
  // in reverse.
  bool UnlockWrite(TKDBLockableObject* Object, TKDBLockType LockType) override {
    Unlocked.push_back(Object->ReadName());
    return TestLockManager::UnlockWrite(Object, LockType);
  }
  std::vector<KString> Locked;
  std::vector<KString> Unlocked;
};

}  // namespace

// In the configuration file the spaces lie back to back. User n starts at 8194 + n * 4096, so user
// 1 is at 12290 and user 4096 ends just before 16789506, where job 1 begins. Numbers outside 1 to
// the limit, and lock types a kind of object does not use, give offset 0, range 0 and index -1.
TEST(LockLayout, SpacesOfEveryKindOfObject) {
  struct Case {
    const char* what;
    TKDBLockSpace space;
    int32_t offset, range, index;
  };
  // In the database file table n has its shared space at 8193 + n * 4096, its transaction byte at
  // 16789504 + n and its write space at 16789505 + n * 4096. For table 5 that gives 28673,
  // 16789509 and 16809985. These are positions on disk that several processes must agree on, so
  // the numbers are written out and not computed from the code under test.
  const Case cases[] = {
      {"configuration transaction", ConfigurationLockSpace(ltTransaction), 4096, 1, 0},
      {"configuration read", ConfigurationLockSpace(ltRead), 4097, 4096, 1},
      {"configuration write", ConfigurationLockSpace(ltWrite), 4097, 4096, 1},
      {"configuration shared (none)", ConfigurationLockSpace(ltShared), 0, 0, -1},
      {"log transaction", LogLockSpace(ltTransaction), 8193, 1, 2},
      {"log write", LogLockSpace(ltWrite), 8194, 4096, 3},
      {"user 1 shared", UserLockSpace(1, ltShared), 12290, 4096, 4},
      {"user 4096 exclusive", UserLockSpace(4096, ltExclusive), 4096 * 4096 + 8194, 4096, 4099},
      {"user 4097 (none)", UserLockSpace(4097, ltShared), 0, 0, -1},
      {"user read (none)", UserLockSpace(1, ltRead), 0, 0, -1},
      {"job 1", JobLockSpace(1, ltExclusive), 16789506, 4096, 4100},
      {"store 2", StoreLockSpace(2, ltShared), 33570818, 4096, 8197},
      {"module 1024", ModuleLockSpace(1024, ltShared), 1024 * 4096 + 50339842, 4096, 13315},
      {"module 1025 (none)", ModuleLockSpace(1025, ltShared), 0, 0, -1},
      {"database shared", DatabaseLockSpace(ltShared), 4096, 4096, 0},
      {"database transaction", DatabaseLockSpace(ltTransaction), 16789505, 4096, 4099},
      {"database write", DatabaseLockSpace(ltWrite), 16793601, 16777216, 8195},
      {"catalog transaction", CatalogLockSpace(ltTransaction), 8192, 1, 1},
      {"catalog read", CatalogLockSpace(ltRead), 8193, 4096, 2},
      {"table 5 shared", TableLockSpace(5, ltShared), 28673, 4096, 7},
      {"table 5 transaction", TableLockSpace(5, ltTransaction), 16789509, 1, 4103},
      {"table 5 write", TableLockSpace(5, ltWrite), 16809985, 4096, 8199},
      {"table 0 (none)", TableLockSpace(0, ltShared), 0, 0, -1},
      {"routine 4096", RoutineLockSpace(4096, ltExclusive), 4096 * 4096 + 33566721, 4096, 16386},
  };
  // The checks do not stop at the first mismatch, so the row's text is needed to tell which space
  // is off.
  for (const Case& c : cases) {
    EXPECT_EQ(c.space.Offset, c.offset) << c.what;
    EXPECT_EQ(c.space.Range, c.range) << c.what;
    EXPECT_EQ(c.space.Index, c.index) << c.what;
  }
  // Spaces of one file never overlap: the last user ends before the first job, and so on.
  EXPECT_LT(UserLockSpace(4096, ltShared).Offset + 4096, JobLockSpace(1, ltShared).Offset + 1);
  // The database's transaction range covers the transaction bytes of tables 1 to 4096: it starts
  // at 16789505 and its last byte, 16793600, is that of table 4096. Locking the whole range
  // therefore conflicts with a transaction on a single table.
  EXPECT_EQ(TableLockSpace(4096, ltTransaction).Offset,
            DatabaseLockSpace(ltTransaction).Offset + DatabaseLockSpace(ltTransaction).Range - 1);
  // The same holds for writing: 4096 tables of 4096 bytes make up the 16777216 bytes of the
  // database's write range, and both end at 33570817, where the first routine begins.
  EXPECT_EQ(TableLockSpace(4096, ltWrite).Offset + 4096,
            DatabaseLockSpace(ltWrite).Offset + DatabaseLockSpace(ltWrite).Range);
  EXPECT_EQ(LockTypeName(ltNone), u"none");
  EXPECT_EQ(LockTypeName(ltTransaction), u"transaction");
}

// The record of held locks counts the moments no lock keeping other writers out is held any
// more: a look at an object's files made under such a lock stands until the count moves.
TEST(LockRecord, TheExclusionOfWritersBreaksOnlyWhenTheLastLockKeepingThemOutGoes) {
  struct TStep {
    TKDBLockType Type;
    bool Take;
    bool Breaks;  // the count moves at this step
  };
  struct TCase {
    const char* Name;
    std::vector<TStep> Steps;
  };
  // The cases differ in which lock goes last. Giving up a write lock does not move the count while
  // the transaction lock remains, and the order of release between read and transaction locks
  // makes no difference. A shared lock that is still held does not stop the count from moving.
  const TCase cases[] = {
      {"a write lock per row inside a transaction lock",
       {{ltTransaction, true, false},
        {ltWrite, true, false},
        {ltWrite, false, false},
        {ltWrite, true, false},
        {ltWrite, false, false},
        {ltTransaction, false, true}}},
      {"a transaction lock inside a read lock",
       {{ltRead, true, false},
        {ltTransaction, true, false},
        {ltTransaction, false, false},
        {ltRead, false, true}}},
      {"a read lock given up before the transaction lock",
       {{ltRead, true, false},
        {ltTransaction, true, false},
        {ltRead, false, false},
        {ltTransaction, false, true}}},
      {"a shared lock keeps no writer out",
       {{ltShared, true, false}, {ltRead, true, false}, {ltRead, false, true}}},
      {"an exclusive lock", {{ltExclusive, true, false}, {ltExclusive, false, true}}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // A new object for each case, so that locks and counts of one sequence cannot reach the next.
    TestObject table(u"table", u"Results", TableLayout(2));
    int32_t step = 0;
    for (const TStep& s : c.Steps) {
      SCOPED_TRACE("step " + std::to_string(step++));
      // Read again before every step, so that each step is judged by itself. Only whether the
      // count moved matters, not by how much.
      const uint32_t before = table.ReadWriterExclusionBreaks();
      if (s.Take)
        table.Lock(s.Type);
      else
        table.Unlock(s.Type);
      EXPECT_EQ(table.ReadWriterExclusionBreaks() != before, s.Breaks);
    }
  }
}

// Shared and read locks take one byte per session, at the space's offset plus slot minus 1. The
// other types take the space's whole range, whatever the slot. With slot 3 a shared lock on table
// 5 is byte 28673 + 2 = 28675, while an exclusive one runs from 28673 to 32768.
TEST_F(LockFiles, WorkedOffsetsInADatabaseLockFile) {
  SharedOSFileManager files1, files2, files3;  // one descriptor per session
  TestLockManager first(&FDatabase, &files1, DatabaseFile());
  TestLockManager second(&FDatabase, &files2, DatabaseFile());
  TestLockManager third(&FDatabase, &files3, DatabaseFile());
  // The order of opening decides the slots. The session under test comes third so that its byte
  // differs from the start of the space; in slot 1 a missing slot offset would go unnoticed.
  first.Open();
  second.Open();
  third.Open();
  ASSERT_EQ(third.Slot, 3);
  // Slots count from 1 but their bytes from 0: slots 1, 2 and 3 hold bytes 0, 1 and 2 at the start
  // of the file.
  for (int64_t slotByte : {0, 1, 2}) EXPECT_FALSE(RangeFree(DatabaseFile(), slotByte, 1));

  TestObject table(u"table", u"Results", TableLayout(5));
  TestObject database(u"database", u"Scores", Layout(DatabaseLockSpace));
  struct Case {
    TestObject* object;
    TKDBLockType type;
    int64_t first, last;
  };
  const Case cases[] = {
      {&table, ltShared, 28675, 28675},
      {&table, ltExclusive, 28673, 32768},
      {&table, ltTransaction, 16789509, 16789509},
      {&table, ltRead, 16809987, 16809987},
      {&table, ltWrite, 16809985, 16814080},
      {&database, ltShared, 4098, 4098},
      {&database, ltExclusive, 4096, 8191},
  };
  // The first and last byte must be taken and their outer neighbours free, which pins down both
  // ends of the range. After the unlock the whole range is probed, so a partial release would
  // show.
  for (const Case& c : cases) {
    SCOPED_TRACE(ToUtf8(c.object->ReadName() + u" " + LockTypeName(c.type)));
    if (c.type == ltWrite) c.object->IncTransactionLockCount();  // writes need a transaction
    // The assertion ends the test on a refusal, since the checks that follow make sense only while
    // the lock is held.
    ASSERT_TRUE(third.LockObject(c.object, c.type, -1));
    EXPECT_TRUE(c.object->Locked(c.type));
    EXPECT_FALSE(RangeFree(DatabaseFile(), c.first, 1));
    EXPECT_FALSE(RangeFree(DatabaseFile(), c.last, 1));
    EXPECT_TRUE(RangeFree(DatabaseFile(), c.first - 1, 1));
    EXPECT_TRUE(RangeFree(DatabaseFile(), c.last + 1, 1));
    third.UnlockObject(c.object, c.type);
    EXPECT_FALSE(c.object->Locked(c.type));
    EXPECT_TRUE(RangeFree(DatabaseFile(), c.first, c.last - c.first + 1));
    // Undoes the count raised by hand above; otherwise the rows for the database and the final
    // check on the table would start from a wrong state.
    if (c.type == ltWrite) c.object->DecTransactionLockCount();
  }
  EXPECT_EQ(table.ReadTransactionLockCount(), 0);
}

namespace {

// A session in a child process: reports its slot through Report, then waits for a byte on Go
// and ends without closing anything, as a crashed process would.
pid_t SpawnSession(const KString& FileName, int Report, int Go) {
  // The child gets copies of the pipe ends and builds its own file manager and session, so its
  // locks belong to a separate process. It leaves through _exit on each path: returning would run
  // the rest of the test program a second time, and normal destruction would close the lock file,
  // which is what this test must avoid.
  pid_t child = ::fork();
  if (child != 0) return child;
  // Stays -1 until the session is open, so a failed Open is reported to the parent as a slot that
  // no test expects.
  int32_t slot = -1;
  try {
    SharedOSFileManager files;
    TestObject config(u"configuration", u"KDBConfig",
                      [](TKDBLockType LockType) { return ConfigurationLockSpace(LockType); });
    TestLockManager session(&config, &files, FileName, ConfigReadWriteLockCount);
    session.Open();
    slot = session.Slot;
    // Reported only after Open has returned, so once the parent has read the number the slot byte
    // is known to be locked.
    if (::write(Report, &slot, sizeof slot) != sizeof slot) ::_exit(2);
    char go = 0;
    // Blocks here with the slot still locked until the parent lets go. The distinct exit codes
    // tell a failed report (2) from a failed wait (3).
    if (::read(Go, &go, 1) != 1) ::_exit(3);
  } catch (...) {
    // The parent is blocked reading a slot. Without this answer an exception in the child would
    // leave it waiting.
    if (::write(Report, &slot, sizeof slot) != sizeof slot) ::_exit(2);
    ::_exit(1);
  }
  ::_exit(0);
}

// Owns both ends and closes them when the test leaves its scope. The forked children use their own
// copies, which end with them.
struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() { EXPECT_EQ(::pipe(fds), 0); }
  ~Pipe() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  // Blocks until a child has written its four bytes, which makes it the point where parent and
  // child meet. If the read fails, the -1 makes the caller's comparison fail too.
  int32_t ReadSlot() const {
    int32_t slot = -1;
    EXPECT_EQ(::read(fds[0], &slot, sizeof slot), static_cast<ssize_t>(sizeof slot));
    return slot;
  }
  // One byte frees one waiting child, so each child needs a pipe of its own to be released
  // separately.
  void Release() const { EXPECT_EQ(::write(fds[1], "g", 1), 1); }
};

// Returns once the child has ended and its descriptors are closed, so the locks it held are gone
// by then. A child killed by a signal fails the check as well as one with a nonzero code.
void ExpectCleanExit(pid_t Child) {
  int status = 0;
  ASSERT_EQ(::waitpid(Child, &status, 0), Child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
}

}  // namespace

// The children share one report pipe, so each slot is read before the next child starts. That
// keeps the answers apart and fixes the order in which slots are taken.
TEST_F(LockFiles, ProcessesTakeTheLowestFreeSlotAndACrashFreesIt) {
  Pipe report, goFirst, goSecond, goThird;
  pid_t first = SpawnSession(ConfigFile(), report.fds[1], goFirst.fds[0]);
  EXPECT_EQ(report.ReadSlot(), 1);
  pid_t second = SpawnSession(ConfigFile(), report.fds[1], goSecond.fds[0]);
  EXPECT_EQ(report.ReadSlot(), 2);
  goFirst.Release();  // the first process ends without closing its lock file
  // Must come before the third process starts. Until the first one has ended it may still hold
  // byte 0, and the third would then get slot 3.
  ExpectCleanExit(first);
  pid_t third = SpawnSession(ConfigFile(), report.fds[1], goThird.fds[0]);
  EXPECT_EQ(report.ReadSlot(), 1) << "the slot of the ended process is free again";
  goSecond.Release();
  goThird.Release();
  ExpectCleanExit(second);
  ExpectCleanExit(third);
}

// The operating system does not set locks taken through one descriptor against each other, so the
// refusals seen here must come from what the shared file object itself knows about its sessions.
TEST_F(LockFiles, SessionsOfOneProcessRefuseEachOtherThroughTheSharedFile) {
  RaceTheClock();
  SharedOSFileManager files;  // one file object, one descriptor for every session
  TestLockManager first(&FConfig, &files, ConfigFile(), ConfigReadWriteLockCount);
  TestLockManager second(&FConfig, &files, ConfigFile(), ConfigReadWriteLockCount);
  TestLockManager third(&FConfig, &files, ConfigFile(), ConfigReadWriteLockCount);
  first.Open();
  second.Open();
  third.Open();
  EXPECT_EQ(first.Slot, 1);
  EXPECT_EQ(second.Slot, 2);
  EXPECT_EQ(third.Slot, 3);

  // Each session has its own copy of the user object, as each has its own configuration.
  TestObject userOfFirst(u"user", u"Admin", UserLayout(1));
  TestObject userOfSecond(u"user", u"Admin", UserLayout(1));
  TestObject userOfThird(u"user", u"Admin", UserLayout(1));
  // Slots 1 and 2 take bytes 12290 and 12291 of user 1's space, so two shared locks do not meet.
  EXPECT_TRUE(first.LockObject(&userOfFirst, ltShared, -1));
  EXPECT_TRUE(second.LockObject(&userOfSecond, ltShared, -1));
  KString message;
  // An exclusive lock needs 12290 to 16385, which contains both shared bytes. The refusal has to
  // leave neither an entry in the object's record nor a held range in the manager.
  EXPECT_EQ(ErrorCodeOf([&] { third.LockObject(&userOfThird, ltExclusive, -1); }, &message), 300);
  EXPECT_EQ(message, u"Cannot lock the user Admin for exclusive access");
  EXPECT_FALSE(userOfThird.Locked(ltExclusive));
  EXPECT_EQ(third.ReadHeldLockCount(), 1) << "only its slot";

  first.UnlockObject(&userOfFirst, ltShared);
  second.UnlockObject(&userOfSecond, ltShared);
  // Succeeds only if both shared bytes were really given back, since either one would still block
  // the range.
  EXPECT_TRUE(third.LockObject(&userOfThird, ltExclusive, -1));
  EXPECT_EQ(ErrorCodeOf([&] { first.LockObject(&userOfFirst, ltShared, -1); }), 300)
      << "readers wait while a writer holds the space";
  third.UnlockObject(&userOfThird, ltExclusive);
  EXPECT_TRUE(first.LockObject(&userOfFirst, ltShared, -1));
}

// LockObject answers true when it has taken a new lock and false when there was nothing to take,
// which is not an error. A lock that cannot be had raises error 300 instead.
TEST_F(LockFiles, RulesByLockType) {
  RaceTheClock();
  SharedOSFileManager files;
  TestLockManager session(&FDatabase, &files, DatabaseFile());
  session.Open();
  TestObject table(u"table", u"Results", TableLayout(2));
  // The parent's type and name appear only in the message, which adds "in the database Scores"
  // when they are set.
  table.ParentType = u"database";
  table.Parent = u"Scores";

  EXPECT_FALSE(session.LockObject(&table, ltNone, -1));
  EXPECT_TRUE(session.LockObject(&table, ltShared, -1));
  EXPECT_FALSE(session.LockObject(&table, ltShared, -1)) << "already held";
  KString message;
  // A shared lock is not turned into an exclusive one: the session's own byte counts against it,
  // and the shared lock must be released first.
  EXPECT_EQ(ErrorCodeOf([&] { session.LockObject(&table, ltExclusive, -1); }, &message), 300);
  EXPECT_EQ(message, u"Cannot lock the table Results in the database Scores for exclusive access");
  session.UnlockObject(&table, ltShared);

  // An exclusive lock covers reading: nothing is taken or recorded, and nothing released.
  EXPECT_TRUE(session.LockObject(&table, ltExclusive, -1));
  EXPECT_FALSE(session.LockObject(&table, ltRead, -1));
  EXPECT_FALSE(table.Locked(ltRead));
  // Releasing a read lock that was never recorded must leave the exclusive range alone, which the
  // next check confirms.
  session.UnlockObject(&table, ltRead);
  EXPECT_FALSE(RangeFree(DatabaseFile(), TableLockSpace(2, ltExclusive).Offset, 1));
  session.UnlockObject(&table, ltExclusive);
  EXPECT_TRUE(table.ReadLockState().Empty());

  // Nested transactions: one range, counted.
  EXPECT_TRUE(session.LockObject(&table, ltTransaction, -1));
  // The answer is false although the count rises to 2, so each such call still needs its own
  // unlock. The answer alone does not tell whether one is due.
  EXPECT_FALSE(session.LockObject(&table, ltTransaction, -1));
  EXPECT_EQ(table.ReadTransactionLockCount(), 2);
  // At a count of 2 the write lock is skipped without an error; an inner level has nothing to
  // write to the files yet.
  EXPECT_FALSE(session.LockObject(&table, ltWrite, -1)) << "writes only at the outermost level";
  session.UnlockObject(&table, ltTransaction);
  EXPECT_EQ(table.ReadTransactionLockCount(), 1);
  EXPECT_FALSE(RangeFree(DatabaseFile(), TableLockSpace(2, ltTransaction).Offset, 1));
  session.UnlockObject(&table, ltTransaction);
  EXPECT_EQ(table.ReadTransactionLockCount(), 0);
  EXPECT_TRUE(RangeFree(DatabaseFile(), TableLockSpace(2, ltTransaction).Offset, 1));
  session.UnlockObject(&table, ltTransaction);
  EXPECT_EQ(table.ReadTransactionLockCount(), 0) << "the count never goes below 0";

  // A time-out of 0 makes no attempt.
  EXPECT_EQ(ErrorCodeOf([&] { session.LockObject(&table, ltShared, 0); }), 300);
  EXPECT_EQ(ErrorCodeOf([&] { session.LockObject(&table, ltTransaction, 0); }), 300);
  EXPECT_EQ(table.ReadTransactionLockCount(), 0) << "a refused transaction lock is not counted";
  EXPECT_EQ(session.ReadHeldLockCount(), 1);

  // A read-only object needs no read, write or transaction locks.
  TestObject readOnly(u"table", u"Archive", TableLayout(3));
  // False here means that no lock is needed. The transaction count stays at 0 too, so nothing has
  // to be released afterwards.
  readOnly.ReadOnly = true;
  EXPECT_FALSE(session.LockObject(&readOnly, ltRead, -1));
  EXPECT_FALSE(session.LockObject(&readOnly, ltTransaction, -1));
  EXPECT_EQ(readOnly.ReadTransactionLockCount(), 0);
  // Temporary objects are locked only in the record.
  TestObject temporary(u"table", u"Scratch", TableLayout(4));
  temporary.TemporaryForSession = true;
  // The answer is true and the record shows the lock, yet the file's range stays free, because no
  // other session can see the object.
  EXPECT_TRUE(session.LockObject(&temporary, ltExclusive, -1));
  EXPECT_TRUE(RangeFree(DatabaseFile(), TableLockSpace(4, ltExclusive).Offset, 4096));
  session.UnlockObject(&temporary, ltExclusive);
}

// Table 7's write space starts at 16818177. In slot 1 the session's read byte is that first byte,
// so its own read lock stands in the way of its write lock just as another session's would.
TEST_F(LockFiles, ASessionsOwnReadByteLiesInsideTheWriteRange) {
  RaceTheClock();
  SharedOSFileManager files, otherFiles;
  TestLockManager session(&FDatabase, &files, DatabaseFile());
  TestLockManager other(&FDatabase, &otherFiles, DatabaseFile());
  session.Open();
  other.Open();
  TestObject table(u"table", u"Results", TableLayout(7));
  TestObject tableOfOther(u"table", u"Results", TableLayout(7));

  EXPECT_TRUE(session.LockObject(&table, ltRead, -1));
  // Raises the count without taking a transaction lock, so that the write is attempted with the
  // read lock still held. Through LockObject the two would not come together, since no read lock
  // is taken inside a transaction.
  table.IncTransactionLockCount();
  EXPECT_EQ(ErrorCodeOf([&] { session.LockObject(&table, ltWrite, -1); }), 300);
  table.DecTransactionLockCount();
  session.UnlockObject(&table, ltRead);

  // Inside a transaction no read lock is taken; the write at commit meets only others' readers.
  EXPECT_TRUE(session.LockObject(&table, ltTransaction, -1));
  EXPECT_FALSE(session.LockObject(&table, ltRead, -1));
  EXPECT_TRUE(other.LockObject(&tableOfOther, ltRead, -1));
  // The other session reads at byte 16818178, inside the range wanted for the write. Transaction
  // bytes lie in a different space, so its read lock was granted although the transaction was
  // already open.
  EXPECT_EQ(ErrorCodeOf([&] { session.LockObject(&table, ltWrite, -1); }), 300);
  other.UnlockObject(&tableOfOther, ltRead);
  // The refused attempt must have left nothing behind, or this second one would be taken for a
  // lock already held and answer false.
  EXPECT_TRUE(session.LockObject(&table, ltWrite, -1));
  session.UnlockObject(&table, ltWrite);
  session.UnlockObject(&table, ltTransaction);
  EXPECT_TRUE(table.ReadLockState().Empty());
  EXPECT_EQ(session.ReadHeldLockCount(), 1);
}

TEST_F(LockFiles, ReadOnlyOrUncreatableLockFilesMeanNoLocking) {
  // Creates the file and closes it at once, as the temporary ends with the statement. The session
  // then finds an existing file.
  os::TOSFile::Open(ConfigFile(), {os::ooCreate});
  SharedOSFileManager files;
  TestLockManager session(&FConfig, &files, ConfigFile(), ConfigReadWriteLockCount);
  int opens = 0;
  // The injector is asked before each file operation: a nonzero result makes the operation fail
  // with that error and 0 lets it through. Refusing only the first open leaves the second, for
  // reading, to succeed.
  os::SetFaultInjector([&](os::TOSOperation operation, KStringView) {
    return operation == os::opOpen && ++opens == 1 ? EACCES : 0;  // reading only is allowed
  });
  session.Open();
  os::SetFaultInjector(nullptr);
  EXPECT_TRUE(FConfig.ReadReadOnly());
  EXPECT_TRUE(RangeFree(ConfigFile(), 0, 1)) << "no slot byte is locked";
  TestObject user(u"user", u"Admin", UserLayout(1));
  // Locking still answers true and fills the record, so callers work as usual. Only the file is
  // left untouched.
  EXPECT_TRUE(session.LockObject(&user, ltExclusive, -1));
  EXPECT_TRUE(user.Locked(ltExclusive));
  EXPECT_TRUE(RangeFree(ConfigFile(), UserLockSpace(1, ltExclusive).Offset, 4096));
  session.UnlockObject(&user, ltExclusive);
  session.Close();

  TestObject database(u"database", u"Elsewhere", Layout(DatabaseLockSpace));
  KString missing = Path(u"nowhere.KDBLck");
  TestLockManager uncreatable(&database, &files, missing);
  // Now each open is refused, so there is neither a writable nor a readable file. Open still
  // succeeds, without a stream and with the object marked read-only.
  os::SetFaultInjector(
      [](os::TOSOperation operation, KStringView) { return operation == os::opOpen ? EACCES : 0; });
  EXPECT_NO_THROW(uncreatable.Open());
  os::SetFaultInjector(nullptr);
  EXPECT_TRUE(uncreatable.ReadOpened());
  EXPECT_TRUE(database.ReadReadOnly());
  EXPECT_EQ(uncreatable.ReadFileStream(), nullptr);
  EXPECT_TRUE(uncreatable.LockObject(&database, ltExclusive, -1));
}

// Answers that the file is missing once, as when another session creates it between the
// check and the creation.
class LateFileManager : public SharedOSFileManager {
 public:
  // The exchange clears the flag as it reads it, so one call answers wrongly and later ones ask
  // the real file system.
  bool FileExists(KStringView FileName, TKDBFileOptions AOptions) override {
    if (std::exchange(FMissOnce, false)) return false;
    return SharedOSFileManager::FileExists(FileName, AOptions);
  }
  bool FMissOnce = false;
};

TEST_F(LockFiles, ALockFileCreatedMeanwhileIsOpenedNotGivenUp) {
  LateFileManager files;
  TestLockManager first(&FConfig, &files, ConfigFile(), ConfigReadWriteLockCount);
  first.Open();
  // A separate object, so that the read-only flag checked below can only come from the second
  // session.
  TestObject config(u"configuration", u"KDBConfig", Layout(ConfigurationLockSpace));
  TestLockManager second(&config, &files, ConfigFile(), ConfigReadWriteLockCount);
  // Set after the first session has opened, so the wrong answer goes to the second one, which then
  // tries to create a file that already exists.
  files.FMissOnce = true;
  second.Open();  // its creation is refused: the file is in use
  EXPECT_FALSE(config.ReadReadOnly()) << "the session would otherwise run without locks";
  EXPECT_EQ(second.Slot, 2);
  EXPECT_FALSE(RangeFree(ConfigFile(), 1, 1));
}

// The third session uses a file manager of its own, so the number of files open there shows
// whether the failed Open closed its stream. Two slots are enough to fill the table.
TEST_F(LockFiles, OpenFailsWhenEverySlotIsTakenAndLeavesNothingBehind) {
  SharedOSFileManager files, otherFiles;
  TestLockManager first(&FConfig, &files, ConfigFile(), ConfigReadWriteLockCount);
  TestLockManager second(&FConfig, &files, ConfigFile(), ConfigReadWriteLockCount);
  TestLockManager third(&FConfig, &otherFiles, ConfigFile(), ConfigReadWriteLockCount);
  for (TestLockManager* session : {&first, &second, &third}) session->MaximumSlots = 2;
  first.Open();
  second.Open();
  KString message;
  // Error 405 comes after the file was opened, so Open has to undo that step before the error
  // leaves it.
  EXPECT_EQ(ErrorCodeOf([&] { third.Open(); }, &message), 405);
  EXPECT_EQ(message, u"The maximum number of sessions has been reached (2)");
  EXPECT_FALSE(third.ReadOpened());
  EXPECT_EQ(third.ReadFileStream(), nullptr);
  EXPECT_EQ(third.ReadHeldLockCount(), 0);
  EXPECT_EQ(third.Slot, 0);
  EXPECT_EQ(otherFiles.ReadNumFiles(), 0) << "its lock file is closed again";
  EXPECT_FALSE(RangeFree(ConfigFile(), 0, 2)) << "the others keep their slots";
  EXPECT_TRUE(RangeFree(ConfigFile(), 2, 1));
}

// Because the keeper holds the shared file object open, the ranges come free only if the session
// unlocks them itself. Closing a descriptor cannot do it in its place.
TEST_F(LockFiles, CloseAndDestructionReleaseEverythingStillHeld) {
  SharedOSFileManager files;
  TestLockManager keeper(&FConfig, &files, ConfigFile(), ConfigReadWriteLockCount);
  keeper.Open();  // keeps the shared file object (and its descriptor) open throughout
  TestObject user(u"user", u"Admin", UserLayout(9));
  TestObject log(u"object", u"Log", Layout(LogLockSpace));
  {
    TestLockManager session(&FConfig, &files, ConfigFile(), ConfigReadWriteLockCount);
    session.Open();
    EXPECT_EQ(session.Slot, 2);
    session.LockObject(&user, ltExclusive, -1);
    session.LockObject(&log, ltTransaction, -1);
    // Closed with a user's exclusive range and the log's transaction byte still held; the manager
    // must remember them itself, as no unlock call names them.
    session.Close();
    EXPECT_EQ(session.Slot, 0) << "a found slot is given back; a reopen searches again";
    EXPECT_EQ(session.ReadHeldLockCount(), 0);
    EXPECT_TRUE(RangeFree(ConfigFile(), 1, 1));
    EXPECT_TRUE(RangeFree(ConfigFile(), UserLockSpace(9, ltExclusive).Offset, 4096));
    EXPECT_TRUE(RangeFree(ConfigFile(), LogLockSpace(ltTransaction).Offset, 1));

    session.Open();
    EXPECT_EQ(session.Slot, 2);
    TestObject userAgain(u"user", u"Admin", UserLayout(9));
    session.LockObject(&userAgain, ltShared, -1);
  }  // destroyed while holding its slot and a shared lock
  EXPECT_TRUE(RangeFree(ConfigFile(), 1, 1));
  EXPECT_TRUE(RangeFree(ConfigFile(), UserLockSpace(9, ltShared).Offset, 4096));
  EXPECT_FALSE(RangeFree(ConfigFile(), 0, 1)) << "the other session's slot stays locked";

  // A session never releases what it does not hold, even through a shared file object.
  TestLockManager stranger(&FConfig, &files, ConfigFile(), ConfigReadWriteLockCount);
  // A slot set beforehand is used as it is, without a search. Byte 0 belongs to the keeper, so the
  // stranger opens without owning it, and its Close must not unlock it.
  stranger.Slot = 1;  // as if copied from elsewhere: relocking the keeper's byte is refused
  stranger.Open();
  stranger.Close();
  EXPECT_FALSE(RangeFree(ConfigFile(), 0, 1)) << "the keeper's slot byte survives";
  EXPECT_EQ(stranger.Slot, 1) << "a given slot stays";
}

TEST_F(LockFiles, DropDeletesTheFileExceptForTemporaryObjects) {
  SharedOSFileManager files;
  TestLockManager session(&FDatabase, &files, DatabaseFile());
  session.Open();
  EXPECT_TRUE(os::FileExists(DatabaseFile()));
  // Drop closes the manager first, which gives back its slot, and then deletes the file.
  session.Drop();
  EXPECT_FALSE(session.ReadOpened());
  EXPECT_FALSE(os::FileExists(DatabaseFile()));
  EXPECT_NO_THROW(session.Drop()) << "failures are swallowed";

  TestObject temporary(u"database", u"Scratch", Layout(DatabaseLockSpace));
  // A temporary object gets no lock file at all, so Drop has nothing to delete, and locks exist
  // only in the record.
  temporary.Temporary = true;
  TestLockManager scratch(&temporary, &files, Path(u"scratch.KDBLck"));
  scratch.Open();
  EXPECT_FALSE(os::FileExists(Path(u"scratch.KDBLck")));
  EXPECT_TRUE(scratch.LockObject(&temporary, ltExclusive, -1));
  scratch.UnlockObject(&temporary, ltExclusive);
  scratch.Drop();
}

// With a memory file manager there are no byte ranges of the operating system. The shared file
// object counts sessions, readers and writers itself, and both managers reach it by the same name.
TEST_F(LockFiles, ExclusiveAccessEmulatesLocksInProcess) {
  TKDBMemoryFileManager files;
  files.Initialize();
  KString name = u"KDBConfig.KDBLck";
  TestLockManager first(&FConfig, &files, name, ConfigReadWriteLockCount);
  TestLockManager second(&FConfig, &files, name, ConfigReadWriteLockCount);
  first.Open();
  second.Open();
  EXPECT_EQ(first.Slot, 0) << "no slots in exclusive-access mode";
  EXPECT_TRUE(first.Checked);
  auto countSessions = [&] {
    // The probe counts itself in and takes 1 off the result, then counts itself out again, so
    // asking leaves the number unchanged.
    auto probe = files.OpenFile(name, {foHidden});
    int32_t count = probe->ExclusiveIncSessionCount() - 1;
    probe->ExclusiveDecSessionCount();
    return count;
  };
  EXPECT_EQ(countSessions(), 2);

  TestObject userOfFirst(u"user", u"Admin", UserLayout(1));
  TestObject userOfSecond(u"user", u"Admin", UserLayout(1));
  EXPECT_TRUE(first.LockObject(&userOfFirst, ltShared, 20));
  EXPECT_EQ(ErrorCodeOf([&] { second.LockObject(&userOfSecond, ltExclusive, 20); }), 300);
  first.UnlockObject(&userOfFirst, ltShared);
  EXPECT_TRUE(second.LockObject(&userOfSecond, ltExclusive, 20));
  EXPECT_EQ(ErrorCodeOf([&] { first.LockObject(&userOfFirst, ltShared, 20); }), 300);
  // No slot byte exists here, so nothing held means 0 and not 1 as with real files.
  EXPECT_EQ(first.ReadHeldLockCount(), 0);

  // The lock must be given back before the session is counted out; otherwise the reader below
  // would wait for a writer that no longer exists.
  second.Close();  // still holding its exclusive lock
  EXPECT_EQ(countSessions(), 1);
  EXPECT_TRUE(first.LockObject(&userOfFirst, ltShared, 20)) << "closing released the writer";
  first.UnlockObject(&userOfFirst, ltShared);
  first.Close();
  first.Open();
  EXPECT_EQ(countSessions(), 1) << "a reopened session is counted once";
}

// The tables are passed as 3, 1, 2 but locked as 1, 2, 3. A fixed order keeps two sessions that
// lock the same tables from each holding what the other waits for.
TEST_F(LockFiles, SeveralObjectsLockInAscendingOrderAndRollBack) {
  RaceTheClock();
  SharedOSFileManager files, blockerFiles;
  RecordingLockManager session(&FDatabase, &files, DatabaseFile());
  TestLockManager blocker(&FDatabase, &blockerFiles, DatabaseFile());
  session.Open();
  blocker.Open();
  TestObject results(u"table", u"Results", TableLayout(3));
  TestObject divers(u"table", u"Divers", TableLayout(1));
  TestObject judges(u"table", u"Judges", TableLayout(2));
  TestObject judgesOfBlocker(u"table", u"Judges", TableLayout(2));
  std::vector<TKDBLockableObject*> tables{&results, &divers, &judges};

  ASSERT_TRUE(blocker.LockObject(&judgesOfBlocker, ltTransaction, -1));
  KString message;
  EXPECT_EQ(ErrorCodeOf([&] { session.LockObjects(tables, ltTransaction, 1000); }, &message), 300);
  EXPECT_EQ(message, u"Cannot lock the table Judges for transaction access");
  // Divers was taken, Judges was tried and refused, and Results was never reached. Only Divers is
  // therefore released.
  EXPECT_EQ(session.Locked, (std::vector<KString>{u"Divers", u"Judges"}));
  EXPECT_EQ(session.Unlocked, (std::vector<KString>{u"Divers"})) << "what was taken is given back";
  for (TestObject* table : {&results, &divers, &judges}) {
    EXPECT_TRUE(table->ReadLockState().Empty()) << ToUtf8(table->ReadName());
    EXPECT_EQ(table->ReadTransactionLockCount(), 0) << ToUtf8(table->ReadName());
  }
  EXPECT_EQ(session.ReadHeldLockCount(), 1);

  blocker.UnlockObject(&judgesOfBlocker, ltTransaction);
  session.Locked.clear();
  session.Unlocked.clear();
  // Sets up the state an outer transaction leaves: a count of 1 and the lock in the record.
  // LockObjects then raises the count to 2 without calling LockWrite, and UnlockObjects lowers it
  // to 1 without calling UnlockWrite.
  divers.IncTransactionLockCount();  // nested in an outer transaction: only counted here
  divers.Lock(ltTransaction);
  session.LockObjects(tables, ltTransaction, 1000);
  EXPECT_EQ(session.Locked, (std::vector<KString>{u"Judges", u"Results"}));
  session.UnlockObjects(tables, ltTransaction);
  // Released in the reverse of the order in which they were taken.
  EXPECT_EQ(session.Unlocked, (std::vector<KString>{u"Results", u"Judges"}));
  EXPECT_EQ(divers.ReadTransactionLockCount(), 1);
  EXPECT_EQ(session.ReadHeldLockCount(), 1);
}

// Each thread has its own objects and manager and shares only the file manager, so what is tested
// is the exclusion between sessions inside one file object.
TEST_F(LockFiles, ThreadsOfOneProcessExcludeEachOther) {
  SharedOSFileManager files;
  std::atomic<int> writers{0};
  std::atomic<bool> overlap{false};
  std::atomic<int> failures{0};
  auto worker = [&] {
    try {
      TestObject config(u"configuration", u"KDBConfig", Layout(ConfigurationLockSpace));
      TestLockManager session(&config, &files, ConfigFile(), ConfigReadWriteLockCount);
      session.Open();
      TestObject user(u"user", u"Admin", UserLayout(1));
      for (int round = 0; round < 100; ++round) {
        if (round % 2 == 0) {
          session.LockObject(&user, ltExclusive, 10000);
          // fetch_add gives the number of writers before this one, so anything but 0 means a
          // second exclusive holder. Yielding while counted in gives other threads a chance to
          // show up.
          if (writers.fetch_add(1) != 0) overlap = true;
          std::this_thread::yield();
          writers.fetch_sub(1);
          session.UnlockObject(&user, ltExclusive);
        } else {
          session.LockObject(&user, ltShared, 10000);
          // A reader does not count itself, since readers may overlap. It only checks that no
          // writer is inside.
          if (writers.load() != 0) overlap = true;
          session.UnlockObject(&user, ltShared);
        }
      }
      session.Close();
    } catch (...) {
      // An exception leaving a thread's function would end the whole program, so it is counted
      // here and reported after the join.
      ++failures;
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back(worker);
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_FALSE(overlap.load()) << "an exclusive holder met another holder";
  EXPECT_TRUE(RangeFree(ConfigFile(), 0, INT32_MAX)) << "every session released everything";
}
