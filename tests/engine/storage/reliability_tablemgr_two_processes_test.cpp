// Two processes on one table, each through a table-manager session of its own, forked before
// either opens anything. A writer's transaction lock queues the other writer until it commits;
// each sees the rows the other committed once it checks for changes; a row one of them holds is
// tried RowLockRetries + 1 times by the other and refused with 1005, and is free once its holder
// is killed. Every step is handed over through pipes, so nothing waits on a guessed time.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>

#include "tests/engine/storage/reliability_peer.h"
#include "tests/engine/storage/tablemgr_helpers.h"

namespace kdb::testing::reliability {
namespace {

bool EndsWith(KStringView Text, KStringView End) {
  return Text.size() >= End.size() && Text.substr(Text.size() - End.size()) == End;
}

// Locks the Scores row with ID Id for Owner as a cursor does before changing it.
bool LockById(TKDBTableManager& Manager, TKDBBaseObject& Owner, int32_t Id) {
  RowDraft row(Manager);
  int32_t number = NumberOf(StoredRows(Manager), Id);
  RowClient(Manager).Load(number, row);
  return Manager.LockAndRefresh(&Owner, number, row.Row->ReadVersion(), row.Row->ReadUpdateCounter(),
                                row[0].ReadAsInteger(), false, false, false);
}

void InsertRows(TKDBTableManager& Manager, int32_t From, int32_t To, const std::string& Name) {
  RowClient client(Manager);
  for (int32_t id = From; id <= To; ++id) client.Insert(ScoresRow(id, Name, id));
}

// The child of the row-lock test: commits rows 1-5 and locks row 3 ('A'); once the parent
// committed rows 6-10 ('B') sees them after checking for changes ('C'); then holds its lock
// until it is killed. Any other letter names the step that went wrong.
int RunLockHolder(const KString& Folder, int From, int To) {
  try {
    TableSession session(Folder, BuildScores);
    TKDBTableManager& table = session.Open(u"Scores");
    InsertRows(table, 1, 5, "child");
    TKDBBaseObject cursor;
    SendStep(To, LockById(table, cursor, 3) ? 'A' : 'L');
    if (ReceiveStep(From) != 'B') return 2;
    if (!table.CheckForChanges()) SendStep(To, 'U');  // the change is not noticed
    SendStep(To, StoredRows(table).size() == 10 ? 'C' : 'S');
    ReceiveStep(From);  // holds the lock until killed
  } catch (const std::exception& e) {
    std::fprintf(stderr, "child: %s\n", e.what());
    SendStep(To, 'X');
    return 3;
  }
  return 0;
}

// The child of the queueing test: commits rows 1-5 ('A'); once the parent's transaction is open
// ('B') starts its own, saying from inside its second try at the transaction lock that it waits
// ('W'); when it gets the lock, sees the parent's rows 6-10 and commits rows 11-12 ('C').
int RunQueuedWriter(const KString& Folder, int From, int To) {
  try {
    TableSession session(Folder, BuildScores);
    TKDBTableManager& table = session.Open(u"Scores");
    InsertRows(table, 1, 5, "child");
    SendStep(To, 'A');
    if (ReceiveStep(From) != 'B') return 2;
    int32_t tries = 0;
    os::SetFaultInjector([&](os::TOSOperation Operation, KStringView Path) {
      if (Operation == os::opLock && EndsWith(Path, u".KDBLck") && ++tries == 2) SendStep(To, 'W');
      return 0;
    });
    session.StartTransaction();
    os::SetFaultInjector(nullptr);
    if (tries < 2) SendStep(To, 'N');  // not queued
    table.CheckForChanges();
    if (StoredRows(table).size() != 10) SendStep(To, 'S');  // the parent's commit is not seen
    InsertRows(table, 11, 12, "child");
    session.Commit();
    SendStep(To, 'C');
  } catch (const std::exception& e) {
    std::fprintf(stderr, "child: %s\n", e.what());
    SendStep(To, 'X');
    return 3;
  }
  return 0;
}

class TableManagerTwoProcesses : public TableManagerTest {
 protected:
  // Starts the child and opens this process's session once the child committed its rows.
  TKDBTableManager& StartPeer(int (*Child)(const KString&, int, int)) {
    const KString folder = FScratch.Folder();
    EXPECT_TRUE(FPeer.Start([&](int From, int To) { return Child(folder, From, To); }))
        << std::strerror(errno);
    EXPECT_EQ(FPeer.Receive(), 'A');
    FSession = NewSession();
    TKDBTableManager& table = FSession->Open(u"Scores");
    EXPECT_EQ(StoredRows(table).size(), 5u) << "the other process's committed rows";
    return table;
  }

  std::unique_ptr<TableSession> FSession;
  TPeer FPeer;  // ended before the session: a child never outlives the test
};

TEST_F(TableManagerTwoProcesses, RefuseARowTheOtherHoldsUntilItDiesAndShareCommittedRows) {
  TKDBTableManager& table = StartPeer(RunLockHolder);
  ASSERT_FALSE(HasFailure());
  InsertRows(table, 6, 10, "parent");
  FPeer.Send('B');
  EXPECT_EQ(FPeer.Receive(), 'C') << "the other process saw these rows once it checked for changes";

  // Row 3 is held by the other process: every try is refused, with a wait after each.
  FSession->Services.RowLockRetries = 3;
  FSession->Services.RowLockWait = 7;
  int32_t tries = 0;
  os::SetFaultInjector([&](os::TOSOperation Operation, KStringView Path) {
    if (Operation == os::opLock && EndsWith(Path, u".KDBTbl")) ++tries;
    return 0;
  });
  TKDBBaseObject cursor;
  EXPECT_EQ(ErrorCodeOf([&] { LockById(table, cursor, 3); }), 1005);
  os::SetFaultInjector(nullptr);
  EXPECT_EQ(tries, 4) << "RowLockRetries + 1 tries";
  EXPECT_EQ(FSession->Services.Sleeps, (std::vector<int32_t>{7, 7, 7, 7}));
  EXPECT_TRUE(LockById(table, cursor, 4)) << "the rows it does not hold are free";
  table.UnlockAll(nullptr);

  const int status = FPeer.Kill();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
  FSession->Services.Sleeps.clear();
  EXPECT_TRUE(LockById(table, cursor, 3)) << "the lock went with its holder";
  EXPECT_TRUE(FSession->Services.Sleeps.empty());
  table.UnlockAll(nullptr);
}

// Every row change inside a transaction takes the table's transaction lock once more (a nested
// take that only counts); each must be released, or the count never returns to zero, the lock
// file byte stays held after the commit and the other process's writer fails with 300.
TEST_F(TableManagerTwoProcesses, QueueTheSecondWriterUntilTheFirstCommits) {
  TKDBTableManager& table = StartPeer(RunQueuedWriter);
  ASSERT_FALSE(HasFailure());
  FSession->StartTransaction();
  InsertRows(table, 6, 10, "parent");
  FPeer.Send('B');
  ASSERT_EQ(FPeer.Receive(), 'W') << "the other writer waits for the transaction lock";
  FSession->Commit();
  ASSERT_FALSE(FSession->Table(u"Scores")->Locked(ltTransaction))
      << "the commit ends the transaction lock; its count is "
      << FSession->Table(u"Scores")->ReadTransactionLockCount();
  ASSERT_EQ(FPeer.Receive(), 'C') << "the other writer went on after the commit, seeing its rows";
  EXPECT_TRUE(table.CheckForChanges());
  EXPECT_EQ(StoredRows(table).size(), 12u) << "the other writer's rows, once changes are checked";
  ExpectRowsAndIndexesAgree(table);
}

}  // namespace
}  // namespace kdb::testing::reliability
