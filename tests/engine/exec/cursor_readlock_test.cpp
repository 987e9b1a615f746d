// The table's read lock around cursor operations: a lone move over rows the session has cached
// takes no lock and asks the OS for nothing; one that reads the files takes the lock and gives
// it back at its end; the rows of a long operation (a scan for Locate, a stream save) are read
// under one lock, which is given up between them once its time is up, so writers get in.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "engine/base/kdbcommon_stream.h"
#include "tests/engine/exec/cursor_helpers.h"
#include "tests/engine/exec/manual_clock.h"
#include "tests/support/oscalls.h"

namespace kdb::testing {
namespace {

using testing_support::OSCallCount;

bool ReadLocked(CursorSession& Session) {
  return Session.Manager->ReadTable().ReadLockState().Contains(lsReadLocked);
}

// Runs Write over a cursor of a session of its own over Folder, here or in a forked process
// (whose verdict is its write's alone: it inherits the test's results so far); answers the
// write's engine error code, a child's failure other than 300 as 1.
int32_t WriteInOwnSession(const KString& Folder, bool Forked, const std::function<void(TKDBLocalCursor&)>& Write) {
  auto write = [&] {
    CursorSession writer(Folder, false);
    Write(*writer.Cursor);
  };
  if (!Forked) return ErrorCodeOf(write);
  pid_t child = ::fork();
  if (child == 0) {
    int32_t code = ErrorCodeOf(write);
    ::_exit(code == 0 ? 0 : code == 300 ? 2 : 1);
  }
  int status = ChildStatus(child);
  return status == 2 ? 300 : status;
}

// Renames item ID in a session of its own, as WriteInOwnSession.
int32_t RenameInOwnSession(const KString& Folder, bool Forked, int32_t ID, const std::string& Name) {
  return WriteInOwnSession(Folder, Forked, [&](TKDBLocalCursor& Cursor) {
    MoveToID(Cursor, ID);
    EditName(Cursor, Name);
  });
}

// Locate on Note for a value no row holds: a scan of every row.
bool LocateAbsentNote(TKDBLocalCursor& Cursor) {
  std::unique_ptr<TKDBMappedCursorColumns> columns = Cursor.GetColumnsForNames(u"Note");
  TKDBValues values(Cursor.ReadCharacterSet());
  auto* value = new TKDBContainedValue(Cursor.ReadCharacterSet());
  value->WriteDataType(DataTypeCharacter);
  value->WriteLength(30);
  value->WriteAsString(u"absent");
  values.Add(value);
  return Cursor.Locate(*columns, values, 0, false);
}

TEST_F(CursorTest, ALoneMoveTakesTheReadLockOnlyToReadTheFilesAndGivesItBackAtItsEnd) {
  Seed(200);
  for (bool indexed : {false, true}) {
    SCOPED_TRACE(indexed ? "indexed" : "plain");
    auto reader = Open(indexed);
    TKDBLocalCursor& cursor = *reader->Cursor;
    {
      OSCallCount calls;
      cursor.First();  // nothing cached yet: read from disk
      EXPECT_GE(calls[os::opRead], 1);
      EXPECT_EQ(calls[os::opLock], 1);
      EXPECT_EQ(calls[os::opUnlock], 1);
      EXPECT_FALSE(ReadLocked(*reader));
    }
    OSCallCount calls;
    for (int32_t step = 0; step < 20; ++step) cursor.Next();  // within what the first read brought
    EXPECT_EQ(CurrentID(cursor), 21);
    EXPECT_EQ(calls.Total(), 0) << calls.Text();
    EXPECT_FALSE(ReadLocked(*reader));
  }
}

TEST_F(CursorTest, ALongOperationReadsItsRowsUnderOneLockGivenUpBetweenThemOnceItsTimeIsUp) {
  Seed(30);
  struct LongOperation {
    const char* Name;
    void (*Run)(TKDBLocalCursor& Cursor);
  };
  const LongOperation operations[] = {
      {"Locate's scan", [](TKDBLocalCursor& Cursor) { EXPECT_FALSE(LocateAbsentNote(Cursor)); }},
      {"stream save",
       [](TKDBLocalCursor& Cursor) {
         TKDBMemoryStream stream(Cursor.ReadCharacterSet());
         Cursor.SaveToStream(stream, true);
       }},
  };
  for (const LongOperation& operation : operations) {
    for (uint64_t step : {uint64_t{0}, uint64_t{TKDBLocalCursor::ReadLockHoldInterval}}) {
      SCOPED_TRACE(std::string(operation.Name) +
                   (step == 0 ? ", the clock standing still" : ", every look 250 ms on"));
      auto reader = Open(false);
      // Whether the table was read-locked at each call, between the rows after each move (the
      // last call comes after the operation's end).
      std::vector<bool> locked;
      reader->Cursor->WriteOnFilterRow([&](bool& Accept) {
        locked.push_back(ReadLocked(*reader));
        Accept = true;
      });
      ManualClock clock;
      clock.StepPerRead = step;
      operation.Run(*reader->Cursor);
      ASSERT_GE(locked.size(), 31u);
      EXPECT_FALSE(locked.back()) << "kept after the operation";
      locked.pop_back();
      EXPECT_EQ(std::count(locked.begin(), locked.end(), step == 0), static_cast<ptrdiff_t>(locked.size()))
          << (step == 0 ? "the lock was given up between rows" : "a row went by with the lock kept");
    }
  }
}

// Locate's scan over rows the session holds cached gives the lock up every so many rows once its
// time is up, as one over rows it reads: the rows between are compared where they lie in one go,
// never past a give-back.
TEST_F(CursorTest, ALocateScanOverCachedRowsGivesTheLockUpOnceItsTimeIsUp) {
  Seed(2100);
  auto reader = Open(false);
  EXPECT_FALSE(LocateAbsentNote(*reader->Cursor));  // reads the rows into the cache
  ManualClock clock;
  clock.StepPerRead = TKDBLocalCursor::ReadLockHoldInterval;
  OSCallCount calls;
  EXPECT_FALSE(LocateAbsentNote(*reader->Cursor));
  // Given up at rows 1024 and 2048, and at the end.
  EXPECT_EQ(calls[os::opUnlock], 3) << calls.Text();
}

// A statement's walk keeps the table's read lock between its moves and gives it up once its time
// is up: what another session of this process, or another process, wrote while it was given up
// shows at the walk's next move.
TEST_F(CursorTest, AHeldWalkShowsAtItsNextMoveWhatWasWrittenWhileItsLockWasGivenUp) {
  Seed(12);
  int32_t round = 0;
  for (bool forked : {false, true}) {
    for (bool indexed : {false, true}) {
      SCOPED_TRACE(std::string(forked ? "another process" : "another session") +
                   (indexed ? ", indexed" : ", plain"));
      const int32_t from = 1 + 3 * round++;
      auto reader = Open(indexed);
      TKDBLocalCursor& cursor = *reader->Cursor;
      ManualClock clock;
      // Every reading of the clock finds the time up: each move's end gives the lock up.
      clock.StepPerRead = TKDBLocalCursor::ReadLockHoldInterval;
      TKDBLocalCursor::TReadLockHold hold(cursor);
      MoveToID(cursor, from);
      cursor.Next();
      ASSERT_FALSE(ReadLocked(*reader));
      clock.StepPerRead = 0;
      ASSERT_EQ(RenameInOwnSession(FScratch.Folder(), forked, from + 2, "Renamed"), 0);
      cursor.Next();
      EXPECT_EQ(CurrentID(cursor), from + 2);
      EXPECT_EQ(ToUtf8(Current(cursor)->ReadValues().GetValue(ColName)->ReadAsString()), "Renamed");
    }
  }
}

// A walk under a held read lock keeps writers of other sessions out, here and in another
// process: the write waits for the lock and fails once its time is up, leaving the row as it was;
// once the walk's hold ends, the same write goes through.
TEST_F(CursorTest, AWalkHoldingItsReadLockKeepsAnotherSessionsWriteOutUntilItGivesTheLockUp) {
  Seed(6);
  auto name = [this](int32_t ID) {
    auto reader = Open(false);
    MoveToID(*reader->Cursor, ID);
    return ToUtf8(Current(*reader->Cursor)->ReadValues().GetValue(ColName)->ReadAsString());
  };
  for (bool forked : {false, true}) {
    SCOPED_TRACE(forked ? "another process" : "another session");
    const int32_t id = forked ? 5 : 2;
    auto reader = Open(false);
    {
      ManualClock clock;
      TKDBLocalCursor::TReadLockHold hold(*reader->Cursor);
      MoveToID(*reader->Cursor, 1);
      ASSERT_TRUE(ReadLocked(*reader));
      // The writer's wait reads the clock: each reading is a second, so it gives up soon.
      clock.StepPerRead = 1000;
      EXPECT_EQ(RenameInOwnSession(FScratch.Folder(), forked, id, "Renamed"), 300);
      EXPECT_TRUE(ReadLocked(*reader));
    }
    EXPECT_FALSE(ReadLocked(*reader));
    EXPECT_EQ(name(id), "N" + std::to_string(id));
    EXPECT_EQ(RenameInOwnSession(FScratch.Folder(), forked, id, "Renamed"), 0);
    EXPECT_EQ(name(id), "Renamed");
  }
}

// A lone step follows what was written since the step before it, whoever wrote it: another
// cursor of its session (which moves the table's counters in memory only, the headers on disk
// being as this session wrote them), another session or another process (whose write the look
// at the headers finds). The range takes in the added row before the step moves onto it.
TEST_F(CursorTest, ALoneStepFollowsWhatWasWrittenSinceTheStepBeforeIt) {
  Seed(18);
  auto reader = Open(true);
  TKDBLocalCursor& cursor = *reader->Cursor;
  SetGroupRange(cursor, u"1", u"1");
  enum TWriter { wCursorOfSession, wSession, wProcess };
  int32_t added = 100;
  for (TWriter writer : {wCursorOfSession, wSession, wProcess, wCursorOfSession}) {
    SCOPED_TRACE(writer == wCursorOfSession ? "another cursor of the session"
                 : writer == wSession       ? "another session"
                                            : "another process");
    cursor.Last();
    const int32_t shown = cursor.ReadRowCount();
    ASSERT_NE(CurrentID(cursor), 0);
    const Item item{++added, "Joins", 1, ""};
    // Kept until the reader has stepped, as a user of the table that stays.
    std::unique_ptr<TKDBCursor> other;
    if (writer == wCursorOfSession) {
      other = NewCursor(*reader->Manager, u"Items", false, false, false);
      ASSERT_TRUE(InsertItem(static_cast<TKDBLocalCursor&>(*other), item));
    } else {
      ASSERT_EQ(WriteInOwnSession(FScratch.Folder(), writer == wProcess,
                                  [&](TKDBLocalCursor& Writer) { ASSERT_TRUE(InsertItem(Writer, item)); }),
                0);
    }
    cursor.Next();
    EXPECT_EQ(CurrentID(cursor), added) << "the range was evaluated again before the move";
    EXPECT_EQ(cursor.ReadRowCount(), shown + 1);
  }
}

}  // namespace
}  // namespace kdb::testing
