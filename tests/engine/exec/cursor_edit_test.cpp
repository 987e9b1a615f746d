// Editing through cursors: read-only refusals, both row-lock protocols between sessions and
// between processes, explicit locks, and what a failed or interrupted write leaves behind.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "tests/engine/exec/cursor_helpers.h"

namespace kdb::testing {
namespace {

// The tests seed an Items table whose row n is named "N" followed by n, and reach it through
// cursors in separate sessions or forked processes. An edit follows one path: Current hands out a
// row buffer, GetCurrentRow with true starts the edit and reads the stored row into it, and Update
// posts it or Cancel gives it up. Failures are compared as error codes, where 0 means that nothing
// was thrown. What a write left behind is mostly checked through another session, so that the
// writing cursor's own state can't hide a difference.
std::string NameOf(TKDBCursorRow& Row) {
  return ToUtf8(Row.ReadValues().GetValue(ColName)->ReadAsString());
}

TEST_F(CursorTest, AReadOnlyCursorRefusesEveryWriteBeforeTouchingTheTable) {
  Seed(2);
  auto session = Open(false, true);
  TKDBLocalCursor& cursor = *session->Cursor;
  cursor.First();
  std::unique_ptr<TKDBCursorRow> row = Current(cursor);
  std::unique_ptr<TKDBCursorRow> fresh = cursor.CreateRow(true);
  FillRow(*fresh, {7, "X", 0, ""});
  EXPECT_EQ(ErrorCodeOf([&] { cursor.Insert(*fresh); }), 1000);
  // Changing the buffer is allowed on a read-only cursor; only handing it to the table is refused.
  row->ReadValues().GetValue(ColName)->WriteAsString(u"Changed");
  EXPECT_EQ(ErrorCodeOf([&] { cursor.Update(*row); }), 1000);
  EXPECT_EQ(ErrorCodeOf([&] { cursor.Delete(*row); }), 1000);
  EXPECT_EQ(ErrorCodeOf([&] { cursor.Empty(true); }), 1000);
  // A separate session confirms that both rows and the first name are still as seeded.
  auto reader = Open(false);
  EXPECT_EQ(WalkIDs(*reader->Cursor), (std::vector<int32_t>{1, 2}));
  reader->Cursor->First();
  EXPECT_EQ(NameOf(*Current(*reader->Cursor)), "N1");
}

TEST_F(CursorTest, EditingWithoutARowIsRefusedAtOnce) {
  auto session = Open(true);
  // With a wait configured, any lock retry would leave an entry in Sleeps. The empty list
  // therefore shows that the missing row is noticed before a lock is tried.
  session->Session->Services.RowLockWait = 1000;
  session->Cursor->First();
  std::unique_ptr<TKDBCursorRow> row = Current(*session->Cursor);
  EXPECT_EQ(ErrorCodeOf([&] { session->Cursor->GetCurrentRow(*row, true); }), 1010);
  EXPECT_TRUE(session->Session->Services.Sleeps.empty()) << "no lock retries for a row that is not there";
}

TEST_F(CursorTest, PessimisticEditLockRefusesASecondSessionUntilTheFirstPosts) {
  Seed(2);
  auto first = Open(true);
  auto second = Open(true);
  first->Cursor->First();
  second->Cursor->First();
  std::unique_ptr<TKDBCursorRow> editing = Current(*first->Cursor);
  first->Cursor->GetCurrentRow(*editing, true);
  std::unique_ptr<TKDBCursorRow> refused = Current(*second->Cursor);
  // Code 1005 is the answer for a row locked by someone else; the tests below rely on it too.
  EXPECT_EQ(ErrorCodeOf([&] { second->Cursor->GetCurrentRow(*refused, true); }), 1005);
  editing->ReadValues().GetValue(ColName)->WriteAsString(u"First");
  ASSERT_TRUE(first->Cursor->Update(*editing));

  // The second cursor read its row before the post, so it refreshes before trying again.
  second->Cursor->Refresh();
  std::unique_ptr<TKDBCursorRow> retried = Current(*second->Cursor);
  EXPECT_EQ(ErrorCodeOf([&] { second->Cursor->GetCurrentRow(*retried, true); }), 0);
  // The name comes from the stored row, which shows that starting the edit brought the first
  // session's post into this buffer.
  EXPECT_EQ(NameOf(*retried), "First");
  retried->ReadValues().GetValue(ColName)->WriteAsString(u"Second");
  EXPECT_TRUE(second->Cursor->Update(*retried));
  first->Cursor->Refresh();
  EXPECT_EQ(NameOf(*Current(*first->Cursor)), "Second");
}

TEST_F(CursorTest, PessimisticEditLockRefusesAnotherProcessUntilTheFirstPosts) {
  // The processes take turns by single letters: L says the child holds the lock, P lets it post, D
  // says it has posted, and Q lets it exit. Without this order the parent could try the row before
  // it is locked or after it is free.
  Pipe toParent, toChild;
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child has to leave through _exit, or it would go on running the test program as a second
  // copy. Its status tells what failed: 3 an exception, 4 an unexpected letter, 5 an Update that
  // returned false.
  if (child == 0) {
    int status = 0;
    try {
      Seed(1);
      auto holder = Open(true);
      holder->Cursor->First();
      std::unique_ptr<TKDBCursorRow> row = Current(*holder->Cursor);
      holder->Cursor->GetCurrentRow(*row, true);
      toParent.Send('L');
      if (toChild.Receive() != 'P') status = 4;
      row->ReadValues().GetValue(ColName)->WriteAsString(u"Child");
      if (!holder->Cursor->Update(*row)) status = 5;
      toParent.Send('D');
      // The child stays alive with its session open until Q, so the lock the parent gets after D
      // was freed by the post and not by the process ending.
      toChild.Receive();
    } catch (...) {
      status = 3;
    }
    ::_exit(status);
  }
  ASSERT_EQ(toParent.Receive(), 'L');
  auto waiting = Open(true);
  waiting->Cursor->First();
  std::unique_ptr<TKDBCursorRow> row = Current(*waiting->Cursor);
  EXPECT_EQ(ErrorCodeOf([&] { waiting->Cursor->GetCurrentRow(*row, true); }), 1005);
  toChild.Send('P');
  ASSERT_EQ(toParent.Receive(), 'D');
  waiting->Cursor->Refresh();
  row = Current(*waiting->Cursor);
  EXPECT_EQ(ErrorCodeOf([&] { waiting->Cursor->GetCurrentRow(*row, true); }), 0);
  EXPECT_EQ(NameOf(*row), "Child");
  waiting->Cursor->Cancel(*row);
  toChild.Send('Q');
  EXPECT_EQ(ChildStatus(child), 0);
}

TEST_F(CursorTest, OptimisticEditOfARowAnotherSessionDeletedFailsAtOnce) {
  Seed(2);
  auto editor = Open(false);
  editor->Session->Services.RowLockProtocol = rpOptimistic;
  editor->Cursor->First();
  std::unique_ptr<TKDBCursorRow> row = Current(*editor->Cursor);
  {
    // The scope closes the deleting session before the edit starts, so the row is gone rather than
    // locked, and the expected code is 1007 instead of 1005.
    auto other = Open(false);
    other->Cursor->First();
    ASSERT_TRUE(other->Cursor->Delete(*Current(*other->Cursor)));
  }
  EXPECT_EQ(ErrorCodeOf([&] { editor->Cursor->GetCurrentRow(*row, true); }), 1007);
  EXPECT_EQ(editor->Manager->ReadRowLocks().ReadCount(), 0) << "the optimistic protocol locks nothing";
}

TEST_F(CursorTest, AnExplicitLockSurvivesPostAndEndsWithDelete) {
  Seed(2);
  auto owner = Open(false);
  auto other = Open(false);
  TKDBLocalCursor& cursor = *owner->Cursor;
  cursor.First();
  std::unique_ptr<TKDBCursorRow> row = Current(cursor);
  // The explicit lock is taken before the edit adds its own. The post ends only the edit, so the
  // other session must still be refused afterwards.
  ASSERT_TRUE(cursor.LockRow(*row, -1, -1));
  cursor.GetCurrentRow(*row, true);
  row->ReadValues().GetValue(ColName)->WriteAsString(u"Posted");
  ASSERT_TRUE(cursor.Update(*row));
  other->Cursor->First();
  EXPECT_EQ(ErrorCodeOf([&] { other->Cursor->GetCurrentRow(*Current(*other->Cursor), true); }), 1005)
      << "still locked after the post";

  cursor.UnlockRow(*row);
  std::unique_ptr<TKDBCursorRow> borrowed = Current(*other->Cursor);
  EXPECT_EQ(ErrorCodeOf([&] { other->Cursor->GetCurrentRow(*borrowed, true); }), 0);
  // Cancel gives the borrowed lock back; otherwise the owner's second LockRow below would meet it.
  other->Cursor->Cancel(*borrowed);

  cursor.Refresh();
  row = Current(cursor);
  ASSERT_TRUE(cursor.LockRow(*row, -1, -1));
  ASSERT_TRUE(cursor.Delete(*row));
  // Both lists have to be empty: the cursor's own record of its locks and the manager's.
  EXPECT_EQ(cursor.ReadRowLocks().ReadCount(), 0);
  EXPECT_EQ(owner->Manager->ReadRowLocks().ReadCount(), 0) << "the delete ended the explicit lock";
  EXPECT_EQ(Current(cursor)->ReadStatus(), 1) << "a plain cursor stands on the row it deleted";
  cursor.Next();
  EXPECT_EQ(CurrentID(cursor), 2);
}

// A forked process writes a row at once: it fails when this process kept the table's read lock.
int ForeignInsertStatus(const KString& Folder, int32_t ID) {
  // The result is 0 when the row was stored, 4 when the insert returned false and 3 when anything
  // was thrown, a refused lock included.
  pid_t child = ::fork();
  if (child == 0) {
    int status = 0;
    try {
      CursorSession writer(Folder, false);
      // Without retries a lock still held shows up as a failure instead of a wait that might
      // outlast it.
      writer.Session->Services.RowLockRetries = 0;
      if (!InsertItem(*writer.Cursor, {ID, "Foreign", 0, ""})) status = 4;
    } catch (...) {
      status = 3;
    }
    ::_exit(status);
  }
  return ChildStatus(child);
}

TEST_F(CursorTest, NoOperationKeepsTheReadLockEvenWhenItFails) {
  Seed(3);
  // Both passes share one seeded table, so they insert different IDs: 10 to 12 in the plain pass
  // and 20 to 22 in the indexed one. Reusing an ID would fail as a duplicate key and look like a
  // kept lock.
  for (bool indexed : {false, true}) {
    SCOPED_TRACE(indexed ? "indexed" : "plain");
    auto session = Open(indexed);
    TKDBLocalCursor& cursor = *session->Cursor;
    cursor.First();
    EXPECT_EQ(ForeignInsertStatus(FScratch.Folder(), indexed ? 20 : 10), 0) << "between moves";
    EXPECT_NE(ErrorCodeOf([&] { InsertItem(cursor, {1, "Duplicate", 0, ""}); }), 0);
    EXPECT_EQ(ForeignInsertStatus(FScratch.Folder(), indexed ? 21 : 11), 0) << "after a failed insert";
    std::unique_ptr<TKDBCursorRow> row = Current(cursor);
    // The edit stays open across the next foreign insert: a locked row must not keep other
    // processes from adding rows.
    EXPECT_EQ(ErrorCodeOf([&] { cursor.GetCurrentRow(*row, true); }), 0);
    EXPECT_EQ(ForeignInsertStatus(FScratch.Folder(), indexed ? 22 : 12), 0) << "while editing";
    cursor.Cancel(*row);
    cursor.Last();
    // The last row is the one the other process wrote during the edit, so the cursor also sees
    // foreign rows without being reopened.
    EXPECT_EQ(CurrentID(cursor), indexed ? 22 : 12);
  }
}

TEST_F(CursorTest, AKilledLockHolderLeavesNoLock) {
  Seed(1);
  Pipe toParent;
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    try {
      auto holder = Open(false);
      holder->Cursor->First();
      std::unique_ptr<TKDBCursorRow> row = Current(*holder->Cursor);
      holder->Cursor->GetCurrentRow(*row, true);
      // The letter goes out only once the lock is held. SIGKILL then ends the process without
      // running destructors, so no code of the holder releases anything.
      toParent.Send('L');
    } catch (...) {
      ::_exit(3);
    }
    ::raise(SIGKILL);
  }
  ASSERT_EQ(toParent.Receive(), 'L');
  // A child ended by a signal is reported as the negative signal number. Waiting here also matters
  // for the order: L only proves that the lock was taken, not that its holder is dead yet.
  EXPECT_EQ(ChildStatus(child), -SIGKILL);
  auto editor = Open(false);
  // With no retries the very first attempt must succeed.
  editor->Session->Services.RowLockRetries = 0;
  editor->Cursor->First();
  std::unique_ptr<TKDBCursorRow> row = Current(*editor->Cursor);
  EXPECT_EQ(ErrorCodeOf([&] { editor->Cursor->GetCurrentRow(*row, true); }), 0) << "no waiting for the dead";
  editor->Cursor->Cancel(*row);
}

TEST_F(CursorTest, AFailedWriteLeavesTableRowBufferAndBitmapAsTheyWere) {
  Seed(6);
  auto session = Open(true);
  TKDBLocalCursor& cursor = *session->Cursor;
  // The range makes the cursor show a subset of the six rows, so its row count and walk depend on
  // the range and would reveal a row wrongly added or dropped by a failed write.
  SetGroupRange(cursor, u"1", u"2");
  std::vector<int32_t> shown = WalkIDs(cursor);
  cursor.First();
  cursor.Next();
  int32_t standing = CurrentID(cursor);

  // Compares the cursor's place, the stored name and the count within the range, then has a new
  // session walk the whole table.
  auto expectUnchanged = [&](const char* Step) {
    SCOPED_TRACE(Step);
    EXPECT_EQ(CurrentID(cursor), standing);
    EXPECT_EQ(NameOf(*Current(cursor)), "N" + std::to_string(standing));
    EXPECT_EQ(cursor.ReadRowCount(), static_cast<int32_t>(shown.size()));
    auto reader = Open(false);
    EXPECT_EQ(WalkIDs(*reader->Cursor), (std::vector<int32_t>{1, 2, 3, 4, 5, 6}));
  };

  // A key violation: another row's primary key.
  std::unique_ptr<TKDBCursorRow> row = Current(cursor);
  cursor.GetCurrentRow(*row, true);
  row->ReadValues().GetValue(ColID)->WriteAsInteger(3);
  EXPECT_NE(ErrorCodeOf([&] { cursor.Update(*row); }), 0);
  // A failed Update leaves the edit open, so it has to be given up before the next one starts.
  cursor.Cancel(*row);
  expectUnchanged("key violation");

  // An I/O error while the row file is written.
  {
    FaultSwitch fault(u".KDBTbl");
    row = Current(cursor);
    cursor.GetCurrentRow(*row, true);
    row->ReadValues().GetValue(ColName)->WriteAsString(u"Lost");
    // The fault is armed only after the edit has begun and disarmed before Cancel, so it strikes
    // the Update alone and the checks that follow can use the file normally.
    fault.Armed = true;
    EXPECT_ANY_THROW(cursor.Update(*row));
    fault.Armed = false;
    // Shows that the injected fault was really met, so the exception isn't from some other cause.
    EXPECT_GT(fault.Hits, 0);
    cursor.Cancel(*row);
  }
  expectUnchanged("I/O error");
  EXPECT_EQ(WalkIDs(cursor), shown);
  // Closing the session and opening a new one makes the last check read the table afresh instead
  // of through the cursor that failed.
  session.reset();
  auto reopened = Open(false);
  reopened->Cursor->First();
  MoveToID(*reopened->Cursor, standing);
  EXPECT_EQ(NameOf(*Current(*reopened->Cursor)), "N" + std::to_string(standing));
}

// A write that fails on the disk leaves the caller's row as it was given, values and marks of
// change included: the same row posted again without being touched stores it, once.
TEST_F(CursorTest, ARowWhoseWriteFailedIsStoredWhenPostedAgain) {
  Seed(3);
  // The update pass runs first and keeps the IDs at 1, 2, 3; the insert pass then adds 7 to the
  // same table.
  for (bool insert : {false, true}) {
    SCOPED_TRACE(insert ? "insert" : "update");
    auto session = Open(false);
    TKDBLocalCursor& cursor = *session->Cursor;
    std::unique_ptr<TKDBCursorRow> row = cursor.CreateRow(true);
    if (insert) {
      cursor.InitializeRow(*row);
      FillRow(*row, {7, "Again", 1, "note"});
    } else {
      MoveToID(cursor, 2);
      row = Current(cursor);
      cursor.GetCurrentRow(*row, true);
      row->ReadValues().GetValue(ColName)->WriteAsString(u"Again");
    }
    {
      FaultSwitch fault(u".KDBTbl");
      fault.Times = 1;  // the write fails; putting the file back goes through
      fault.Armed = true;
      EXPECT_ANY_THROW(insert ? cursor.Insert(*row) : cursor.Update(*row));
      EXPECT_GT(fault.Hits, 0);
    }
    EXPECT_EQ(NameOf(*row), "Again");
    EXPECT_TRUE(row->ReadValues().ReadModified()) << "the row still holds a change to post";
    // Nothing is written to the buffer between the attempts. Had the failure cleared its marks of
    // change, this post would have nothing to store.
    EXPECT_TRUE(insert ? cursor.Insert(*row) : cursor.Update(*row));
    session.reset();
    auto reader = Open(false);
    EXPECT_EQ(WalkIDs(*reader->Cursor),
              insert ? (std::vector<int32_t>{1, 2, 3, 7}) : (std::vector<int32_t>{1, 2, 3}));
    MoveToID(*reader->Cursor, insert ? 7 : 2);
    EXPECT_EQ(NameOf(*Current(*reader->Cursor)), "Again");
  }
}

// Inserts of a set leave the cursor standing until the set ends: then it stands on the last row
// written, read back as stored, as single inserts leave it, with every row counted and shown. A
// set ended by a failure hands the cursor back to single inserts, which move onto their rows.
TEST_F(CursorTest, ASetOfInsertsEndsOnItsLastRowAndAFailedSetLeavesInsertsAsBefore) {
  Seed(6);
  for (bool ranged : {false, true}) {
    SCOPED_TRACE(ranged ? "indexed, groups 1 to 2" : "physical order");
    auto session = Open(ranged);
    TKDBLocalCursor& cursor = *session->Cursor;
    if (ranged) SetGroupRange(cursor, u"1", u"2");
    // The passes share the table, so each has its own five IDs: 20 to 24 in physical order, then
    // 10 to 14 in the ranged pass.
    const int32_t first = ranged ? 10 : 20;
    const int32_t before = cursor.ReadRowCount();
    {
      TKDBLocalCursor::TSetInserts inserts(cursor);
      // The group is 1 + id % 2, so IDs 10, 11 and 12 get groups 1, 2 and 1. All lie inside the
      // range, so the ranged cursor must count and show each of them.
      for (int32_t id = first; id < first + 3; ++id)
        ASSERT_TRUE(InsertItem(cursor, {id, "S" + std::to_string(id), 1 + id % 2, "set"}));
      // Finish is what ends the set successfully and moves the cursor; leaving the scope without
      // it ends the set as failed.
      inserts.Finish();
    }
    EXPECT_EQ(CurrentID(cursor), first + 2);
    EXPECT_EQ(NameOf(*Current(cursor)), "S" + std::to_string(first + 2));
    EXPECT_EQ(cursor.ReadRowCount(), before + 3);
    std::vector<int32_t> shown = WalkIDs(cursor);
    for (int32_t id = first; id < first + 3; ++id)
      EXPECT_EQ(std::count(shown.begin(), shown.end(), id), 1) << "row " << id;

    {
      // This set gets no Finish after the duplicate, so its destructor has to return the cursor to
      // single inserts. The row stored before the failure stays.
      TKDBLocalCursor::TSetInserts inserts(cursor);
      ASSERT_TRUE(InsertItem(cursor, {first + 3, "Kept", 1, "set"}));
      EXPECT_NE(ErrorCodeOf([&] { InsertItem(cursor, {1, "Duplicate", 1, "set"}); }), 0);
    }
    ASSERT_TRUE(InsertItem(cursor, {first + 4, "Single", 2, "one"}));
    EXPECT_EQ(CurrentID(cursor), first + 4) << "a single insert moves onto its row again";
    // Three rows of the first set, "Kept" and "Single" make five. In the first pass the count goes
    // from 6 to 9 to 11.
    EXPECT_EQ(cursor.ReadRowCount(), before + 5);
  }
}

}  // namespace
}  // namespace kdb::testing

namespace kdb::testing {
namespace {

TEST_F(CursorTest, FailuresAreLoggedWithTheOperationsFunctionCode) {
  Seed(2);
  auto first = Open(false);
  auto second = Open(false);
  // Each entry pairs a function code with an error code. The log belongs to the second session, so
  // only its failures are expected here.
  auto& logged = second->Session->Services.LoggedExceptions;
  EXPECT_NE(ErrorCodeOf([&] { InsertItem(*second->Cursor, {1, "Duplicate", 0, ""}); }), 0);
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged.back().first, fcInsertRow);
  first->Cursor->First();
  second->Cursor->First();
  std::unique_ptr<TKDBCursorRow> held = Current(*first->Cursor);
  first->Cursor->GetCurrentRow(*held, true);
  std::unique_ptr<TKDBCursorRow> row = Current(*second->Cursor);
  EXPECT_EQ(ErrorCodeOf([&] { second->Cursor->GetCurrentRow(*row, true); }), 1005);
  EXPECT_EQ(logged.back(), std::make_pair(int32_t{fcGetCurrentRow}, int32_t{1005}))
      << "the services decide what not to keep; the cursor hands every failure over";
  first->Cursor->Cancel(*held);
}

TEST_F(CursorTest, AnIndexedCursorFindsItsPlaceByKeyAfterItsOwnDelete) {
  Seed(5);
  auto session = Open(true);
  TKDBLocalCursor& cursor = *session->Cursor;
  cursor.WriteActiveIndexName(u"ByGrp");  // order 3, 1, 4, 2, 5
  MoveToID(cursor, 4);
  // Deleting 4 from 3, 1, 4, 2, 5 leaves the cursor on 2, the key that followed. A plain cursor
  // would stay on the deleted row instead.
  ASSERT_TRUE(cursor.Delete(*Current(cursor)));
  EXPECT_EQ(CurrentID(cursor), 2) << "the neighbouring key";
  EXPECT_EQ(WalkIDs(cursor), (std::vector<int32_t>{3, 1, 2, 5}));
  EXPECT_EQ(cursor.ReadRowCount(), 4);
}

// A post that changes no key of the cursor's index leaves the cursor on its row, neither end
// set, its steps meeting every row as a fresh look at the index would: also one another
// cursor of the session or another session wrote between the edit and the post, right after
// the edited row in the index's order.
TEST_F(CursorTest, APostThatLeavesTheKeysAloneKeepsThePlaceAndStepsOntoRowsWrittenMeanwhile) {
  enum TBetween { bwNothing, bwSameSession, bwOtherSession };
  struct TCase {
    const char* Name;
    const char16_t* Index;
    TBetween Between;
  } cases[] = {
      {"primary key, nothing between", u"PK_Items", bwNothing},
      {"primary key, the session's other cursor inserts", u"PK_Items", bwSameSession},
      {"primary key, another session inserts", u"PK_Items", bwOtherSession},
      {"by name, nothing between", u"ByName", bwNothing},
      {"by name, the session's other cursor inserts", u"ByName", bwSameSession},
      {"by name, another session inserts", u"ByName", bwOtherSession},
  };
  // The table is seeded once, so rows inserted by one case are there for the next. The second case
  // edits row 5 and adds 102; the third then finds 102 last, edits it and adds 103.
  Seed(5);
  int32_t nextID = 100;
  for (const TCase& item : cases) {
    SCOPED_TRACE(item.Name);
    auto session = Open(true);
    TKDBLocalCursor& cursor = *session->Cursor;
    cursor.WriteActiveIndexName(item.Index);
    cursor.Last();
    cursor.Prior();
    const int32_t before = CurrentID(cursor);
    cursor.Next();
    const int32_t edited = CurrentID(cursor);
    // Stepping past the last row sets the end mark but keeps the row current. The post must clear
    // that mark, or the next step could not reach a row added behind it.
    cursor.Next();
    ASSERT_TRUE(cursor.ReadEoF() && CurrentID(cursor) == edited) << "on the last row, the end reached";
    std::unique_ptr<TKDBCursorRow> row = Current(cursor);
    cursor.GetCurrentRow(*row, true);
    // A row whose ID and name both sort after every row there.
    const int32_t added = ++nextID;
    // Names sort as wanted because "Z" follows the seeded "N" and all the numbers have three
    // digits, so "Z105" comes after "Z103".
    const Item newcomer{added, "Z" + std::to_string(added), 0, ""};
    // Declared outside the branches so that the session's second cursor stays open through the
    // post and the steps after it.
    std::unique_ptr<TKDBCursor> other;
    if (item.Between == bwSameSession) {
      other = NewCursor(*session->Manager, u"Items", false, false, false);
      ASSERT_TRUE(InsertItem(static_cast<TKDBLocalCursor&>(*other), newcomer));
    } else if (item.Between == bwOtherSession) {
      // The other session lives only for this statement, so its row is stored and the session
      // closed before the post.
      ASSERT_TRUE(InsertItem(*Open(false)->Cursor, newcomer));
    }
    row->ReadValues().GetValue(ColNote)->WriteAsString(u"posted");
    ASSERT_TRUE(cursor.Update(*row));
    EXPECT_EQ(CurrentID(cursor), edited);
    EXPECT_FALSE(cursor.ReadBoF() || cursor.ReadEoF()) << "the post settles the cursor on its row";
    cursor.Next();
    if (item.Between == bwNothing) {
      EXPECT_TRUE(cursor.ReadEoF());
      EXPECT_EQ(CurrentID(cursor), edited);
    } else {
      EXPECT_FALSE(cursor.ReadEoF()) << "the row written meanwhile follows";
      EXPECT_EQ(CurrentID(cursor), added);
      // Steps back from the new row to the edited one, so that the shared Prior below ends on the
      // same row in every case.
      cursor.Prior();
    }
    cursor.Prior();
    EXPECT_EQ(CurrentID(cursor), before);
  }
}

// A rollback takes back rows the cursor's index leaf showed; the cursor's next step after it
// finds its place again and meets none of them.
TEST_F(CursorTest, AfterARollbackTheCursorStepsOverNoRowItTookBack) {
  Seed(3);
  auto session = Open(true);
  TKDBLocalCursor& cursor = *session->Cursor;
  // The transaction belongs to the session, so both of its cursors work inside it and this one can
  // see row 50 before any commit.
  session->Session->StartTransaction();
  std::unique_ptr<TKDBCursor> other = NewCursor(*session->Manager, u"Items", false, false, false);
  ASSERT_TRUE(InsertItem(static_cast<TKDBLocalCursor&>(*other), {50, "Gone", 0, ""}));
  cursor.Last();
  ASSERT_EQ(CurrentID(cursor), 50);
  // Standing on 3 puts the uncommitted row 50 right behind the cursor. If the index leaf read here
  // were still used after the rollback, Next would step onto a row that no longer exists.
  cursor.Prior();
  ASSERT_EQ(CurrentID(cursor), 3);
  session->Session->Rollback();
  cursor.Refresh();
  EXPECT_EQ(CurrentID(cursor), 3);
  cursor.Next();
  EXPECT_TRUE(cursor.ReadEoF()) << "no row follows the last one left";
  EXPECT_EQ(CurrentID(cursor), 3);
  EXPECT_EQ(WalkIDs(cursor), (std::vector<int32_t>{1, 2, 3}));
}

}  // namespace
}  // namespace kdb::testing
