// The table manager's index changes: a new index is built over the stored rows, and a build
// stopped through the progress check leaves the index file byte for byte as before; dropping
// an index renumbers the navigators after it and leaves the others in step.
#include "tests/engine/storage/tablemgr_helpers.h"

namespace kdb::testing {
namespace {

class IndexChangeTest : public TableManagerTest {
 protected:
  void SetUp() override {
    Session = NewSession();
    Manager = &Session->Open(u"Scores", ltExclusive);
    RowClient client(*Manager);
    for (int32_t id = 1; id <= 80; ++id) client.Insert(ScoresRow(id, "N" + std::to_string(id % 13), id % 7));
    Manager->Flush();
  }
  // The catalog's side of CREATE INDEX: the index over Points, last in the list.
  int32_t AddPointsIndex() {
    TableBuilder build(Session->Catalog, FLockSlots);
    build.Use(Session->Table(u"Scores"));
    build.Index(u"ByPoints", IndexTypeIndex, {u"-Points"});
    Session->Table(u"Scores")->SetCheckSum();
    return Manager->ReadIndexes()->ReadCount() - 1;
  }
  void RemoveIndex(int32_t Number) {
    TKDBIndexes* indexes = Manager->ReadIndexes();
    indexes->Extract(Number);
    Session->Table(u"Scores")->SetCheckSum();
  }

  std::unique_ptr<TableSession> Session;
  TKDBTableManager* Manager = nullptr;
  int32_t FLockSlots = 100;
};

TEST_F(IndexChangeTest, ABuildStoppedByTheProgressCheckLeavesTheIndexFileAsItWas) {
  ByteVector before = ReadDiskFile(FilePath(u"Scores.KDBIdx"));
  int32_t number = AddPointsIndex();
  Session->Services.ContinueProgress = false;
  EXPECT_FALSE(Manager->CreateIndex(number, false));
  EXPECT_EQ(ReadDiskFile(FilePath(u"Scores.KDBIdx")), before);
  RemoveIndex(number);
  ExpectRowsAndIndexesAgree(*Manager);
}

TEST_F(IndexChangeTest, ANewIndexIsBuiltOverTheStoredRowsAndSurvivesAReopen) {
  int32_t number = AddPointsIndex();
  ASSERT_TRUE(Manager->CreateIndex(number, false));
  Manager->DropIndexBackupCopy();
  ExpectRowsAndIndexesAgree(*Manager);
  // Descending points: the walk meets 6 first.
  TKDBIndexNavigator& navigator = *Manager->ReadIndexNavigator(number);
  bool changes = false;
  ASSERT_TRUE(navigator.First(changes));
  RowDraft draft(*Manager);
  RowClient(*Manager).Load(navigator.ReadRowNumber(), draft);
  EXPECT_EQ(draft[ColPoints].ReadAsInteger(), 6);
  Session->Close(u"Scores");
  Manager = &Session->Open(u"Scores");
  ExpectRowsAndIndexesAgree(*Manager);
}

TEST_F(IndexChangeTest, DroppingAnIndexRenumbersTheNavigatorsAfterIt) {
  int32_t number = AddPointsIndex();
  ASSERT_TRUE(Manager->CreateIndex(number, false));
  Manager->DropIndexBackupCopy();
  int32_t byName = number - 1;
  ASSERT_TRUE(Manager->DropIndex(byName, true));
  // The catalog's side: the index leaves the table, whose new checksum the files take.
  RemoveIndex(byName);
  Manager->SetFilesModified();
  Manager->DropIndexBackupCopy();
  EXPECT_EQ(Manager->ReadIndexNavigator(byName)->ReadIndexNumber(), byName);
  EXPECT_EQ(Manager->ReadIndexNavigator(byName + 1), nullptr);
  RowClient(*Manager).Insert(ScoresRow(500, "After", 3));
  ExpectRowsAndIndexesAgree(*Manager);
  Session->Close(u"Scores");
  Manager = &Session->Open(u"Scores");
  ExpectRowsAndIndexesAgree(*Manager);
}

}  // namespace
}  // namespace kdb::testing
