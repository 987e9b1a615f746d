// The index file manager: header records that follow the index list through create, alter and
// drop, pages of a dropped or altered index reused through the free list, the header-record
// limits, the dump and space figures, and backup copies synced with their folder.
#include <gtest/gtest.h>

#include "tests/engine/storage/indexfile_helpers.h"

namespace kdb::testing {
namespace {

class IndexManagerTest : public IndexFileTest {
 protected:
  void SetUp() override {
    IndexFileTest::SetUp();
    AddIndex(u"PK", IndexTypePrimaryKey, {u"Num"});
    AddIndex(u"ByNum", IndexTypeIndex, {u"Num"});
    AddIndex(u"ByCode", IndexTypeIndex, {u"Code"});
    UseMinimumPages();
  }
  // Entries 0 .. Count - 1 in the index.
  void Fill(int32_t Index, int32_t Count) {
    for (int32_t num = 0; num < Count; ++num) {
      std::vector<std::optional<std::string>> texts;
      std::vector<std::optional<int32_t>> ints;
      TKDBIndex* index = Table->Indexes.GetIndex(Index);
      if (index->ReadIndexColumns()->GetIndexColumn(0)->ReadSourceColumn()->ReadDataType() != DataTypeInteger)
        texts.push_back(std::to_string(num));
      else
        ints.push_back(num);
      Navigators[static_cast<size_t>(Index)]->Insert(*Key(Index, ints, texts, num + 1), num + 1);
    }
  }
  int32_t ExternalKeys(int32_t Index) { return Manager->ReadIndexHeader(Index).ExternalKeys; }
};

TEST_F(IndexManagerTest, RecordsFollowTheIndexListThroughCreateAlterAndDrop) {
  OpenFile();
  EXPECT_EQ(Manager->ReadActualHeaderSize(), 120);
  Fill(0, 30);
  Fill(1, 40);
  Fill(2, 50);
  Manager->WriteChanges(false);
  int32_t pages = Manager->ReadLastNumber();

  // Dropping the second index moves the third record into its place; its pages are free.
  ASSERT_TRUE(Manager->DropIndex(1));
  TKDBIndex* dropped = Table->Indexes.GetIndex(1);
  Table->Indexes.Remove(dropped);
  delete dropped;
  EXPECT_EQ(Manager->ReadIndexHeaderCount(), 2);
  EXPECT_EQ(Manager->ReadActualHeaderSize(), 96);
  EXPECT_EQ(ExternalKeys(1), 50);
  Reopen();
  EXPECT_EQ(ExternalKeys(0), 30);
  EXPECT_EQ(ExternalKeys(1), 50);
  EXPECT_TRUE(Verification().empty());

  // Altering empties the index; its pages and the dropped one's serve the next inserts.
  Manager->AlterIndex(0);
  EXPECT_EQ(ExternalKeys(0), 0);
  EXPECT_EQ(Manager->ReadIndexHeader(0).RootNumber, 0);
  Fill(0, 60);
  EXPECT_EQ(Manager->ReadLastNumber(), pages);
  EXPECT_TRUE(Verification().empty());

  // A new index at the end of the list gets a zeroed record, kept across a reopen.
  AddIndex(u"Again", IndexTypeIndex, {u"Num"});
  Manager->CreateIndex(2);
  Reopen();
  EXPECT_EQ(Manager->ReadIndexHeaderCount(), 3);
  EXPECT_EQ(ExternalKeys(0), 60);
  EXPECT_EQ(ExternalKeys(1), 50);
  EXPECT_EQ(ExternalKeys(2), 0);
  Fill(2, 10);
  EXPECT_TRUE(Verification().empty());
}

TEST_F(IndexManagerTest, DropCancelledByTheProgressCheckChangesNothing) {
  OpenFile();
  Fill(1, 200);
  Manager->WriteChanges(false);
  ByteVector before = ReadDiskFile(FilePath());
  Owner.StopAfter = 1;
  EXPECT_FALSE(Manager->DropIndex(1));
  Owner.StopAfter = INT32_MAX;
  Manager->WriteChanges(false);
  EXPECT_EQ(ReadDiskFile(FilePath()), before);
  EXPECT_EQ(ExternalKeys(1), 200);
  EXPECT_TRUE(Verification().empty());
}

TEST_F(IndexManagerTest, HeaderRecordsMustFitTheHeaderArea) {
  // The catalog refuses the index whose record would not fit.
  for (int32_t index = 3; index < MaximumStoredIndexes; ++index)
    Table->AddIndex(u"I" + IntToKStr(index), IndexTypeIndex, {u"Num"});
  RaisedError error = ErrorOf([&] { Table->AddIndex(u"OneTooMany", IndexTypeIndex, {u"Num"}); });
  EXPECT_EQ(error.Code, 405);
  EXPECT_NE(error.Message.find("The maximum number of indexs in the table T has been reached (406)"),
            std::string::npos)
      << error.Message;
  Table->Indexes.WriteSystemObject(true);
  EXPECT_EQ(Table->Indexes.GetMaximumCount(), MaximumSystemTableIndexes);
  Table->Indexes.WriteSystemObject(false);

  // 406 records are the most the file holds; one more is refused before any header is built.
  OpenFile();
  EXPECT_EQ(Manager->ReadActualHeaderSize(), 8176);
  CloseFile();
  Table->IsView = true;  // a view's list takes more
  Table->AddIndex(u"OneTooMany", IndexTypeIndex, {u"Num"});
  Table->IsView = false;
  error = ErrorOf([&] { OpenFile(); });
  EXPECT_EQ(error.Code, 405);
  EXPECT_NE(error.Message.find("The maximum number of indexs in the table Scores has been reached (406)"),
            std::string::npos)
      << error.Message;
  Manager.reset();
}

TEST_F(IndexManagerTest, DumpSpaceAndCost) {
  OpenFile();
  Fill(0, 3);
  KString dump = Manager->DumpIndex(0, false);
  EXPECT_EQ(dump.rfind(u"\r\n\r\nRoot/External Page # 1\r\n" + KString(30, u'='), 0), 0u) << ToUtf8(dump);
  EXPECT_NE(dump.find(u"\r\n0\r\n\r\nRow/Page Pointer: 1\r\n"), KString::npos) << ToUtf8(dump);
  EXPECT_EQ(Manager->CalculateSpace(0), 11 + 3 * 9);
  EXPECT_EQ(Manager->CalculateSlackSpace(0), TableView.PageSize - (11 + 3 * 9));
  Fill(1, 2);
  KString rows = Manager->DumpIndex(1, true);
  EXPECT_NE(rows.find(u"\r\nRow Count: 1\r\nFirst Row ID: 2\r\nFirst Row/Page Pointer: 2\r\n2-2\r\n"),
            KString::npos)
      << ToUtf8(rows);
  Manager->WriteIndexNumber(0);
  EXPECT_EQ(Manager->GetCostForCount(10), 4 * TableView.PageSize);
  EXPECT_EQ(Manager->GetCostForCount(2), TableView.PageSize);
  EXPECT_EQ(Manager->DumpIndex(2, false), KString());
}

TEST_F(IndexManagerTest, ATextIndexIgnoresRepeatedAndMissingWords) {
  AddIndex(u"Words", IndexTypeText, {u"Code"});
  OpenFile();
  TKDBIndexNavigator& words = *Navigators[3];
  auto word = [&](const char* Text, int32_t Row) { return Key(3, {}, {std::string(Text)}, Row); };
  words.Delete(*word("abc", 7), 7);
  words.Insert(*word("abc", 7), 7);
  words.Insert(*word("abc", 7), 7);
  words.Insert(*word("abd", 7), 7);
  EXPECT_EQ(words.ReadRowCount(), 2);
  words.Delete(*word("zzz", 7), 7);
  words.Delete(*word("abc", 7), 7);
  words.Delete(*word("abc", 7), 7);
  EXPECT_EQ(words.ReadRowCount(), 1);
  EXPECT_TRUE(words.Verify(*word("abd", 7), 7));
  EXPECT_FALSE(words.Verify(*word("abc", 7), 7));
  EXPECT_TRUE(Verification().empty());
}

TEST_F(IndexManagerTest, BackupCopiesAreSyncedWithTheirFolder) {
  OpenFile();
  Fill(0, 10);
  Manager->WriteChanges(true);
  FaultSwitch folderSync(Folder, os::opSyncDirectory);
  folderSync.Armed = true;
  EXPECT_THROW(Manager->CreateBackupCopy(false), EOSError);
  EXPECT_EQ(folderSync.Hits, 1);
  folderSync.Armed = false;
  Manager->CreateBackupCopy(false);
  EXPECT_EQ(ReadDiskFile(FilePath() + u".Old"), ReadDiskFile(FilePath()));
}

}  // namespace
}  // namespace kdb::testing
