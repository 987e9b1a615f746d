// A text index follows its rows word by word: an insert adds each word once, an update of the
// text removes the words it lost and adds the new ones only, a delete removes the row's words.
#include "tests/engine/storage/tablemgr_helpers.h"

namespace kdb::testing {
namespace {

// Columns are numbered in the order they are declared, so ID is 1 and Body is 2, the positions the
// test writes to. The text index is declared after the primary key, which is why the test looks
// for it at the end of the index list.
void BuildNotes(TableBuilder& Build) {
  Build.Table(u"Notes");
  Build.Column(u"ID", DataTypeInteger);
  Build.Column(u"Body", DataTypeCharacter, 100);
  Build.Key(u"PK_Notes", ConstraintTypePrimaryKey, {u"ID"});
  Build.Index(u"Words", IndexTypeText, {u"Body"});
}

// The text index's entries in order, as "word@row".
std::vector<std::string> WordEntries(TKDBTableManager& Manager, int32_t IndexNumber) {
  std::vector<std::string> entries;
  TKDBIndexNavigator& navigator = *Manager.ReadIndexNavigator(IndexNumber);
  bool changes = false;
  // An empty index has no entry to read. The loop below reads before it moves, so it must not be
  // entered without a current entry.
  if (!navigator.First(changes) || navigator.ReadEoF()) return entries;
  do
    entries.push_back(ToUtf8(navigator.ReadKey().ReadItems(0)->ReadAsString()) + "@" +
                      std::to_string(navigator.ReadRowNumber()));
  while (navigator.MoveNext(changes));
  return entries;
}

TEST_F(TableManagerTest, ATextIndexFollowsTheWordsOfItsRows) {
  auto session = NewSession(BuildNotes);
  TKDBTableManager& manager = session->Open(u"Notes");
  int32_t words = manager.ReadIndexes()->ReadCount() - 1;
  ASSERT_EQ(manager.ReadIndexes()->GetIndex(words)->ReadIndexType(), IndexTypeText);
  RowClient client(manager);
  auto note = [](int32_t ID, const char* Body) {
    return [=](TKDBRowsetRowValues& Values) {
      Values.GetValue(1)->WriteAsInteger(ID);
      Values.GetValue(2)->WriteAsString(FromUtf8(Body));
    };
  };
  // Body 1 holds "red" twice but yields a single red@1. The number after the @ is the row's
  // number, not its ID.
  int32_t first = client.Insert(note(1, "red green red blue"));
  int32_t second = client.Insert(note(2, "green yellow"));
  EXPECT_EQ(WordEntries(manager, words),
            (std::vector<std::string>{"blue@1", "green@1", "green@2", "red@1", "yellow@2"}));
  // From "red green red blue" to "red black": blue@1 and green@1 go, black@1 comes and red@1
  // stays. green@2 belongs to the second row and must survive.
  client.Update(first, [](TKDBRowsetRowValues& Values) { Values.GetValue(2)->WriteAsString(u"red black"); });
  EXPECT_EQ(WordEntries(manager, words),
            (std::vector<std::string>{"black@1", "green@2", "red@1", "yellow@2"}));
  // This changes the primary key from 1 to 5, yet the entries still end in @1 because they hold
  // row numbers.
  client.Update(first, [](TKDBRowsetRowValues& Values) { Values.GetValue(1)->WriteAsInteger(5); });
  EXPECT_EQ(WordEntries(manager, words),
            (std::vector<std::string>{"black@1", "green@2", "red@1", "yellow@2"}))
      << "an update that leaves the text alone leaves the words alone";
  client.Delete(second);
  EXPECT_EQ(WordEntries(manager, words), (std::vector<std::string>{"black@1", "red@1"}));
  RowDraft row(manager);
  client.Load(first, row);
  EXPECT_TRUE(manager.VerifyTextKeys(*row.Values, first, words));
  ExpectRowsAndIndexesAgree(manager);
}

}  // namespace
}  // namespace kdb::testing
