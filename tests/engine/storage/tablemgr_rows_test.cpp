// The table manager's rows: random inserts, updates and deletes (BLOBs included) keep the row
// file and every index in step, across writes, reopens and another session's view (a look
// under a held read lock is trusted only while that lock lasts); a delete takes the stored
// row's keys, not the caller's.
#include <random>

#include "tests/engine/storage/tablemgr_helpers.h"

namespace kdb::testing {
namespace {

TEST_F(TableManagerTest, RandomRowChangesKeepRowsAndIndexesInStep) {
  auto session = NewSession();
  TKDBTableManager& manager = session->Open(u"Scores");
  RowClient client(manager);
  std::mt19937 random(20261212);
  std::map<int32_t, int32_t> byID;       // ID -> row number
  std::map<int32_t, std::string> model;  // row number -> expected stored text
  int32_t nextID = 1;
  for (int32_t batch = 0; batch < 12; ++batch) {
    for (int32_t step = 0; step < 60; ++step) {
      int32_t choice = static_cast<int32_t>(random() % 10);
      if (choice < 5 || byID.empty()) {
        int32_t id = nextID++;
        std::string name = "N" + std::to_string(random() % 50);
        int32_t points = static_cast<int32_t>(random() % 1000);
        int32_t photo = random() % 4 == 0 ? static_cast<int32_t>(random() % 300) : 0;
        int32_t number = client.Insert(ScoresRow(id, name, points, photo));
        ASSERT_GT(number, 0);
        byID[id] = number;
        model[number] =
            std::to_string(id) + "/" + name + "/" + std::to_string(points) + "/" + std::to_string(photo);
      } else {
        auto victim = byID.begin();
        std::advance(victim, static_cast<long>(random() % byID.size()));
        int32_t number = victim->second;
        if (choice < 8) {
          std::string name = "U" + std::to_string(random() % 50);
          ASSERT_TRUE(client.Update(number, [&](TKDBRowsetRowValues& Values) {
            Values.GetValue(ColName)->WriteAsString(FromUtf8(name));
          }));
          std::string& text = model[number];
          size_t first = text.find('/'), second = text.find('/', first + 1);
          text = text.substr(0, first + 1) + name + text.substr(second);
        } else {
          ASSERT_TRUE(client.Delete(number));
          model.erase(number);
          byID.erase(victim);
        }
      }
    }
    SCOPED_TRACE("batch " + std::to_string(batch));
    EXPECT_EQ(StoredRows(manager), model);
    ExpectRowsAndIndexesAgree(manager);
  }
  session->Close(u"Scores");
  // What reached the disk is what the model holds, for a session that opens the table anew.
  auto reader = NewSession();
  TKDBTableManager& reopened = reader->Open(u"Scores");
  EXPECT_EQ(StoredRows(reopened), model);
  ExpectRowsAndIndexesAgree(reopened);
}

TEST_F(TableManagerTest, AnotherSessionSeesCommittedRowsAfterItsChangeCheck) {
  auto writer = NewSession();
  auto reader = NewSession();
  TKDBTableManager& written = writer->Open(u"Scores");
  TKDBTableManager& read = reader->Open(u"Scores");
  RowClient client(written);
  client.Insert(ScoresRow(1, "Ada", 10));
  EXPECT_TRUE(read.CheckForChanges(false));
  read.UnlockObject(ltRead);
  EXPECT_EQ(StoredRows(read).size(), 1u);
  EXPECT_FALSE(read.CheckForChanges(false)) << "nothing new since";
  read.UnlockObject(ltRead);
}

TEST_F(TableManagerTest, ALookUnderAHeldReadLockIsTrustedOnlyUntilTheLockBreaks) {
  auto writer = NewSession();
  auto reader = NewSession();
  TKDBTableManager& written = writer->Open(u"Scores");
  TKDBTableManager& read = reader->Open(u"Scores");
  RowClient client(written);
  client.Insert(ScoresRow(1, "Ada", 10));
  ASSERT_TRUE(read.CheckForChanges(false));  // takes the read lock and looks
  EXPECT_FALSE(read.CheckForChanges()) << "nobody can write while the lock is held";
  read.UnlockObject(ltRead);
  client.Insert(ScoresRow(2, "Bob", 20));
  // The lock taken again directly, not through the change check: the earlier look is stale.
  ASSERT_TRUE(read.LockObject(ltRead));
  EXPECT_TRUE(read.CheckForChanges()) << "the other session wrote while the lock was released";
  EXPECT_EQ(StoredRows(read).size(), 2u);
  read.UnlockObject(ltRead);
}

// A look made under a lock that keeps writers out stands while some such lock is held (this
// session's own write locks coming and going inside a transaction lock), and no longer once the
// last of them is given up: another session's write made then is found when a lock is taken
// again directly. A look without any lock never stands.
TEST_F(TableManagerTest, ALookStandsWhileSomeLockKeepsWritersOutAndNotAfter) {
  struct TCase {
    const char* Name;
    TKDBLockType LookUnder;  // ltNone: no lock at all
    bool OwnWriteLockInside;
  };
  const TCase cases[] = {
      {"without a lock", ltNone, false},
      {"under a read lock", ltRead, false},
      {"under a transaction lock", ltTransaction, false},
      {"under a transaction lock with its own write lock inside", ltTransaction, true},
  };
  auto writer = NewSession();
  auto reader = NewSession();
  TKDBTableManager& written = writer->Open(u"Scores");
  TKDBTableManager& read = reader->Open(u"Scores");
  RowClient client(written);
  int32_t rows = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    ++rows;
    client.Insert(ScoresRow(rows, "Ada", rows));
    if (c.LookUnder != ltNone) {
      ASSERT_TRUE(read.LockObject(c.LookUnder));
    }
    // A full look, then row reads: the new row out of the block cache alone, as a cursor's walk
    // reads it (its glance at the headers counts as a look too), and the rows through the cache.
    EXPECT_TRUE(read.CheckForChanges());
    std::unique_ptr<TKDBRowsetRow> fromBlock;
    bool changes = false;
    ASSERT_TRUE(read.GetRowsetManager()->LoadRowFromBlock(rows, fromBlock, changes));
    ASSERT_TRUE(read.GetRowsetManager()->ReadRowFromBlock(rows, fromBlock));
    EXPECT_EQ(StoredRows(read).size(), static_cast<size_t>(rows));
    if (c.OwnWriteLockInside) {
      ASSERT_TRUE(read.LockObject(ltWrite));
      read.UnlockObject(ltWrite);
      EXPECT_FALSE(read.CheckForChanges()) << "the transaction lock kept other writers out throughout";
    }
    if (c.LookUnder != ltNone) read.UnlockObject(c.LookUnder);
    ++rows;
    client.Insert(ScoresRow(rows, "Bob", rows));
    // Taken again directly, not through the change check: the earlier look is stale.
    ASSERT_TRUE(read.LockObject(ltRead));
    EXPECT_TRUE(read.CheckForChanges()) << "the other session wrote while no lock kept it out";
    EXPECT_EQ(StoredRows(read).size(), static_cast<size_t>(rows));
    read.UnlockObject(ltRead);
  }
}

// The row the walk reads, as "ID/Name" or "deleted".
std::string WalkedRow(RowDraft& Draft) {
  if (Draft.Row->ReadStatus() == rsDeleted) return "deleted";
  Draft.Values->WriteRow(Draft.Row.get());
  return std::to_string(Draft.Values->GetValue(ColID)->ReadAsInteger()) + "/" +
         ToUtf8(Draft.Values->GetValue(ColName)->ReadAsString());
}

std::vector<std::string> WalkInKeyOrder(TKDBTableManager& Manager, RowDraft& Draft, int32_t Index) {
  std::vector<std::string> rows;
  for (bool on = Manager.ReadFirstIndexRow(*Draft.Row, Index); on;
       on = Manager.ReadNextIndexRow(*Draft.Row, Index))
    rows.push_back(WalkedRow(Draft));
  return rows;
}

// A walk in key order over rows that all sit in the walker's cache reads each row as it is
// stored now: the next row of a walk under way after a change check that found another
// session's change to it, and every row of a walk inside a transaction that changed one, and
// again after its rollback.
TEST_F(TableManagerTest, AWalkInKeyOrderReadsEachRowAsItIsStoredNow) {
  using TRows = std::vector<std::string>;
  struct TCase {
    const char* Change;
    std::function<void(RowClient& Client, int32_t Number)> Apply;
    const char* NextRow;  // read next by a walk under way, stepping onto the changed row
    TRows Walked;         // by a walk inside the transaction that made the change
  };
  const TCase cases[] = {
      {"delete",
       [](RowClient& Client, int32_t Number) { ASSERT_TRUE(Client.Delete(Number)); },
       "deleted",
       {"1/A", "3/C", "4/D"}},
      {"rename",
       [](RowClient& Client, int32_t Number) {
         ASSERT_TRUE(Client.Update(Number, [](TKDBRowsetRowValues& Values) {
           Values.GetValue(ColName)->WriteAsString(u"Renamed");
         }));
       },
       "2/Renamed",
       {"1/A", "2/Renamed", "3/C", "4/D"}},
      {"key change",
       [](RowClient& Client, int32_t Number) {
         ASSERT_TRUE(Client.Update(
             Number, [](TKDBRowsetRowValues& Values) { Values.GetValue(ColID)->WriteAsInteger(20); }));
       },
       "20/B",
       {"1/A", "3/C", "4/D", "20/B"}},
  };
  const TRows stored{"1/A", "2/B", "3/C", "4/D"};
  for (const TCase& item : cases) {
    for (bool ownTransaction : {false, true}) {
      SCOPED_TRACE(std::string(item.Change) +
                   (ownTransaction ? " in the walker's transaction" : " by another session"));
      for (const char* extension : {".KDBTbl", ".KDBIdx", ".KDBBlb"})
        std::remove(ToUtf8(FilePath(u"Scores" + FromUtf8(extension))).c_str());
      auto writer = NewSession();
      auto reader = NewSession();
      TKDBTableManager& written = writer->Open(u"Scores");
      TKDBTableManager& read = reader->Open(u"Scores");
      RowClient writes(written);
      std::vector<int32_t> numbers;
      for (int32_t id = 1; id <= 4; ++id)
        numbers.push_back(writes.Insert(ScoresRow(id, std::string(1, static_cast<char>('A' + id - 1)), id)));
      read.CheckForChanges(false);
      read.UnlockObject(ltRead);
      const int32_t primary = read.ReadIndexes()->GetIndexNumberForType(IndexTypePrimaryKey);
      RowDraft draft(read);
      ASSERT_EQ(WalkInKeyOrder(read, draft, primary), stored) << "a first walk caches every row";
      if (ownTransaction) {
        RowClient own(read);
        reader->StartTransaction();
        item.Apply(own, numbers[1]);
        EXPECT_EQ(WalkInKeyOrder(read, draft, primary), item.Walked);
        reader->Rollback();
        EXPECT_EQ(WalkInKeyOrder(read, draft, primary), stored) << "the rollback puts the row back";
        continue;
      }
      ASSERT_TRUE(read.ReadFirstIndexRow(*draft.Row, primary));
      item.Apply(writes, numbers[1]);
      ASSERT_TRUE(read.CheckForChanges(false));
      read.UnlockObject(ltRead);
      ASSERT_TRUE(read.ReadNextIndexRow(*draft.Row, primary));
      EXPECT_EQ(WalkedRow(draft), item.NextRow);
      ASSERT_TRUE(read.ReadNextIndexRow(*draft.Row, primary));
      EXPECT_EQ(WalkedRow(draft), "3/C");
    }
  }
}

TEST_F(TableManagerTest, ADeleteRemovesTheStoredRowsKeysWhateverTheCallerHolds) {
  auto session = NewSession();
  TKDBTableManager& manager = session->Open(u"Scores");
  RowClient client(manager);
  int32_t number = client.Insert(ScoresRow(7, "Stored", 1));
  // A stale copy: the caller believes the row holds other key values.
  RowDraft stale(manager);
  client.Load(number, stale);
  stale[ColID].WriteAsInteger(99);
  stale[ColName].WriteAsString(u"Stale");
  int32_t counter = stale.Row->ReadUpdateCounter();
  manager.DeleteRow(*stale.Values, number, stale.Row->ReadVersion(), counter);
  EXPECT_TRUE(StoredRows(manager).empty());
  ExpectRowsAndIndexesAgree(manager);
}

}  // namespace
}  // namespace kdb::testing
