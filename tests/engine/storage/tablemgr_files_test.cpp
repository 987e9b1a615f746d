// The table's files as a whole: a batch update keeps its rows in the caches until flushed or
// ended, and an abort drops what was not flushed; an empty leaves every file empty and the
// indexes in step; rename and drop work on the whole file set of a closed manager.
#include <filesystem>

#include "tests/engine/storage/tablemgr_helpers.h"

namespace kdb::testing {
namespace {

TEST_F(TableManagerTest, ABatchUpdateWritesAtItsFlushAndEndAndAnAbortDropsTheRest) {
  auto session = NewSession();
  TKDBTableManager& manager = session->Open(u"Scores");
  RowClient client(manager);
  client.Insert(ScoresRow(1, "Before", 1));
  std::vector<ByteVector> before = DiskFiles();
  manager.BeginBatchUpdate();
  for (int32_t id = 2; id <= 20; ++id) client.Insert(ScoresRow(id, "Batch", id, 30));
  EXPECT_EQ(DiskFiles(), before) << "a batch writes nothing until it is flushed";
  manager.FlushBatchUpdate();
  std::vector<ByteVector> flushed = DiskFiles();
  EXPECT_NE(flushed, before);
  for (int32_t id = 21; id <= 25; ++id) client.Insert(ScoresRow(id, "Lost", id));
  manager.AbortBatchUpdate();
  EXPECT_EQ(DiskFiles(), flushed);
  EXPECT_EQ(manager.ReadRowCount(), 20);
  ExpectRowsAndIndexesAgree(manager);

  manager.BeginBatchUpdate();
  client.Insert(ScoresRow(30, "Ended", 30));
  manager.EndBatchUpdate();
  auto reader = NewSession();
  EXPECT_EQ(reader->Open(u"Scores").ReadRowCount(), 21);
}

TEST_F(TableManagerTest, EmptyingATableLeavesEveryFileEmptyAndTheIndexesInStep) {
  auto session = NewSession();
  TKDBTableManager& manager = session->Open(u"Scores");
  RowClient client(manager);
  for (int32_t id = 1; id <= 40; ++id) client.Insert(ScoresRow(id, "Row", id, 90));
  EXPECT_TRUE(manager.Empty(false));
  EXPECT_EQ(manager.ReadRowCount(), 0);
  EXPECT_TRUE(StoredRows(manager).empty());
  ExpectRowsAndIndexesAgree(manager);
  int32_t number = client.Insert(ScoresRow(1, "Again", 1));
  EXPECT_EQ(number, 1) << "the emptied row file starts over";
  ExpectRowsAndIndexesAgree(manager);
}

TEST_F(TableManagerTest, RenameAndDropTakeTheWholeFileSetOfAClosedTable) {
  auto session = NewSession();
  RowClient(session->Open(u"Scores")).Insert(ScoresRow(1, "Row", 1, 10));
  session->Close(u"Scores");
  auto* manager =
      static_cast<TKDBTableManager*>(session->Managers.GetTableManager(session->Table(u"Scores"), false));
  ASSERT_NE(manager, nullptr);
  manager->Rename(u"Renamed", true, true, true, true);
  for (const char* extension : {".KDBTbl", ".KDBIdx", ".KDBBlb"}) {
    EXPECT_FALSE(std::filesystem::exists(FScratch / (std::string("Scores") + extension))) << extension;
    EXPECT_TRUE(std::filesystem::exists(FScratch / (std::string("Renamed") + extension))) << extension;
  }
  session->Table(u"Scores")->WriteInternalName(u"Renamed");  // the catalog's side of the rename
  manager->Drop(false);
  for (const char* extension : {".KDBTbl", ".KDBIdx", ".KDBBlb"})
    EXPECT_FALSE(std::filesystem::exists(FScratch / (std::string("Renamed") + extension))) << extension;
  manager->Drop(false);  // nothing left: never fails
}

}  // namespace
}  // namespace kdb::testing
