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
