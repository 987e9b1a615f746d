// The table dataset over real tables: opening by name with its refusals and the database it
// holds, index definitions and index changes, key searches and ranges, the master link, BLOB
// and CLOB fields, bookmarks, a second session's edit refused while a row is locked, and the
// session's message channels given back after each write.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/base/kdbtypefunc.h"
#include "engine/catalog/kdbconfig_index.h"
#include "platform/dataset/classes.h"
#include "tests/engine/components/table_components.h"

namespace kdb::testing {
namespace {

// Events (EventID key) and Ranking (EventID, Place key; ByDiver; ByPoints descending).
void BuildMeet(TableBuilder& Build) {
  Build.Table(u"Events");
  Build.Column(u"EventID", DataTypeInteger);
  Build.Column(u"Title", DataTypeCharacter, 20, SubTypeVarying);
  Build.Key(u"PK_Events", ConstraintTypePrimaryKey, {u"EventID"});
  Build.Table(u"Ranking");
  Build.Column(u"EventID", DataTypeInteger);
  Build.Column(u"Place", DataTypeInteger);
  Build.Column(u"Diver", DataTypeCharacter, 30, SubTypeVarying);
  Build.Column(u"Points", DataTypeFloat);
  // Notes and Photo are the two large objects. The CLOB subtype makes Notes appear as ftWideMemo
  // in the field definitions, while Photo, given no subtype, appears as ftBlob.
  Build.Column(u"Notes", DataTypeLargeObject, 0, SubTypeCLOB);
  Build.Column(u"Photo", DataTypeLargeObject);
  // With two key columns, a search or a range can give EventID alone and match several rows, and a
  // detail can link on EventID and still have Place to order its rows.
  Build.Key(u"PK_Ranking", ConstraintTypePrimaryKey, {u"EventID", u"Place"});
  Build.Index(u"ByDiver", IndexTypeIndex, {u"Diver"});
  // The leading minus makes the column descending: the index definition lists Points among its
  // descending fields, and a walk starts at the highest score.
  Build.Index(u"ByPoints", IndexTypeIndex, {u"-Points"});
}

// One Ranking row as the fixture inserts it. Notes and Photo have no member here, so these rows
// start without either large object.
struct Entry {
  int32_t Event;
  int32_t Place;
  const char16_t* Diver;
  double Points;
};

// Each index gives these rows a different order, so a list of divers tells which one is in force.
// By primary key they read Mira, Ada, Kai, Bo, Lu; by diver Ada, Bo, Kai, Lu, Mira; by descending
// points Mira (310.5), Kai (301), Ada (298), Bo (280), Lu (275.5).
const Entry Entries[] = {{1, 1, u"Mira", 310.5},
                         {1, 2, u"Ada", 298.0},
                         {1, 3, u"Kai", 301.0},
                         {2, 1, u"Bo", 280.0},
                         {2, 2, u"Lu", 275.5}};

// A dataset over the plain cursor of a table in physical order.
class PlainTableDataSet : public TKDBDataSet {
 public:
  // Database is borrowed and outlives the dataset's opens.
  PlainTableDataSet(TKDBDatabaseManager* Database, KString TableName)
      : FDatabase(dynamic_cast<TKDBLocalDatabaseManager*>(Database)), FTableName(std::move(TableName)) {}
  // Closes here and not in the base destructor: by then a virtual call would no longer reach this
  // class's DestroyHandle, which frees the cursor.
  ~PlainTableDataSet() override { Close(); }

 protected:
  // The dataset receives a new cursor at each open and gives it back through DestroyHandle, which
  // deletes it. No index is chosen, so rows come in the order they were inserted.
  TKDBCursor* CreateHandle() override { return FDatabase->OpenQueryTable(u"", FTableName, false); }
  void DestroyHandle(TKDBCursor* Handle) override { delete Handle; }

 private:
  TKDBLocalDatabaseManager* FDatabase;  // borrowed
  KString FTableName;
};

// Builds both tables and fills them through table datasets before each test, so a test starts with
// two events, five ranking rows and both filling datasets closed.
class TableDataSets : public TableComponents {
 protected:
  void SetUp() override {
    TableComponents::SetUp();
    Tables(BuildMeet);
    TKDBTable* events = NewTable(u"Events");
    events->Open();
    events->InsertRecord({Variant(1), Variant(u"Platform")});
    events->InsertRecord({Variant(2), Variant(u"Springboard")});
    events->Close();
    TKDBTable* ranking = NewTable(u"Ranking");
    ranking->Open();
    for (const Entry& entry : Entries)
      ranking->InsertRecord(
          {Variant(entry.Event), Variant(entry.Place), Variant(entry.Diver), Variant(entry.Points)});
    // An open table holds a reference on the database component. Both filling tables are closed so
    // that the tests can count references from 0.
    ranking->Close();
  }
  // Walks from First to Eof and so moves the dataset. A check of the current row therefore has to
  // come before this call, not after it.
  static std::vector<std::string> Divers(TDataSet& Table) {
    std::vector<std::string> divers;
    for (Table.First(); !Table.ReadEof(); Table.Next())
      divers.push_back(ToUtf8(Table.FieldByName(u"Diver")->ReadAsString()));
    return divers;
  }
  static std::string Diver(TDataSet& Table) { return ToUtf8(Table.FieldByName(u"Diver")->ReadAsString()); }
};

TEST_F(TableDataSets, OpensByNameHoldingItsDatabaseOnlyWhileItNeedsIt) {
  TKDBTable* nameless = NewTable(u"");
  EXPECT_EQ(MessageOf<EDatabaseError>([&] { nameless->Open(); }), "Missing table name");
  TKDBTable* missing = NewTable(u"Missing");
  EXPECT_EQ(ComponentErrorOf([&] { missing->Open(); }), 401);
  EXPECT_FALSE(missing->ReadActive());
  // The failed open must undo what it had begun: neither a reference on the database nor an entry
  // in its list of datasets may remain.
  EXPECT_EQ(Database->ReadRefCount(), 0);
  EXPECT_EQ(Database->ReadDataSetCount(), 0);

  // Field definitions of a closed table come from a cursor opened and freed for the reading.
  TKDBTable* ranking = NewTable(u"Ranking");
  ranking->ReadFieldDefs().Update();
  // One definition per column, in the order BuildMeet declares them and counted from 0, so 4 is
  // Notes and 5 is Photo.
  ASSERT_EQ(ranking->ReadFieldDefs().ReadCount(), 6);
  EXPECT_EQ(ranking->ReadFieldDefs()[4]->ReadDataType(), ftWideMemo);
  EXPECT_EQ(ranking->ReadFieldDefs()[5]->ReadDataType(), ftBlob);
  EXPECT_EQ(Database->ReadRefCount(), 0);
  int32_t handle = 0;
  TKDBHandleObject* cursor = nullptr;
  // The reading of the definitions opened a cursor on a closed table. That the search finds none
  // from handle 0 on shows that the cursor was freed as well as the reference.
  EXPECT_FALSE(Database->ReadHandle()->ReadCursors().NextObject(handle, cursor));

  ranking->WriteReadOnly(true);
  ranking->Open();
  EXPECT_FALSE(ranking->ReadCanModify());
  EXPECT_EQ(Database->ReadRefCount(), 1);
  EXPECT_EQ(ranking->ReadDatabase(), Database);
  EXPECT_EQ(ranking->ReadPhysicalRecordCount(), 5);
  TKDBTable* events = NewTable(u"Events");
  events->Open();
  EXPECT_EQ(Database->ReadRefCount(), 2);  // two tables share the one database component
  // The name may change only while the table is closed, so the open table refuses it and keeps its
  // cursor.
  EXPECT_EQ(MessageOf<EDatabaseError>([&] { ranking->WriteTableName(u"Events"); }),
            "Cannot perform this operation on an open dataset");
  ranking->Close();
  events->Close();
  EXPECT_EQ(Database->ReadRefCount(), 0);
  EXPECT_TRUE(Database->ReadConnected());  // KeepConnection
}

TEST_F(TableDataSets, IndexesOrderTheRowsAndTheirDefinitionsDescribeThem) {
  TKDBTable* ranking = NewTable(u"Ranking");
  TStringList names;
  // Works on a closed table, and counts the primary key beside ByDiver and ByPoints, hence three
  // names.
  ranking->GetIndexNames(names);
  ASSERT_EQ(names.ReadCount(), 3);
  const TIndexDefs& defs = ranking->ReadIndexDefs();
  EXPECT_EQ(defs[0]->ReadName(), u"PK_Ranking");
  EXPECT_EQ(defs[0]->ReadFields(), u"EventID;Place");
  EXPECT_TRUE(defs[0]->ReadOptions().Contains(ixPrimary));
  EXPECT_EQ(defs.FindIndex(u"ByPoints")->ReadDescFields(), u"Points");
  // Reading names and definitions needed the database only for the moment; the closed table keeps
  // no reference on it.
  EXPECT_EQ(Database->ReadRefCount(), 0);

  ranking->WriteIndexName(u"ByDiver");
  ranking->Open();
  EXPECT_EQ(Divers(*ranking), (std::vector<std::string>{"Ada", "Bo", "Kai", "Lu", "Mira"}));
  EXPECT_EQ(ranking->ReadIndexFieldCount(), 1);
  // Puts the table on Kai, who is neither first nor last in the new order, so that keeping the
  // record cannot be mistaken for a jump to either end.
  ranking->Locate(u"Diver", Variant(u"Kai"));
  ranking->WriteIndexFieldNames(u"Points");  // the descending index covers it; Kai stays current
  // Choosing an index by its fields and choosing it by name replace each other: setting the fields
  // empties the name.
  EXPECT_EQ(ranking->ReadIndexName(), u"");
  EXPECT_EQ(Diver(*ranking), "Kai");
  EXPECT_EQ(Divers(*ranking), (std::vector<std::string>{"Mira", "Kai", "Ada", "Bo", "Lu"}));
  // An empty name goes back to the primary key, so the index has two fields again, EventID and
  // Place.
  ranking->WriteIndexName(u"");
  EXPECT_EQ(ranking->ReadIndexFieldCount(), 2);
  EXPECT_EQ(Divers(*ranking), (std::vector<std::string>{"Mira", "Ada", "Kai", "Bo", "Lu"}));
  // Title is a column of Events, and no index of Ranking begins with it.
  EXPECT_EQ(MessageOf<EDatabaseError>([&] { ranking->WriteIndexFieldNames(u"Title"); }),
            "No index for fields 'Title'");
  EXPECT_NE(ComponentErrorOf([&] { ranking->WriteIndexName(u"Nowhere"); }), 0);
  EXPECT_TRUE(ranking->ReadActive());
  // A refused index change leaves the table open in its former order: two index fields mean that
  // the primary key is still in force.
  EXPECT_EQ(ranking->ReadIndexFieldCount(), 2);
}

TEST_F(TableDataSets, KeysFindRowsAndRangesLimitThem) {
  TKDBTable* ranking = NewTable(u"Ranking");
  ranking->Open();
  EXPECT_TRUE(ranking->FindKey({Variant(1), Variant(3)}));
  EXPECT_EQ(Diver(*ranking), "Kai");
  EXPECT_TRUE(ranking->FindKey({Variant(2)}));  // one value: the first column only
  EXPECT_EQ(Diver(*ranking), "Bo");
  // The key (1, 9) lies after (1, 3), the last of event 1, and before (2, 1), which is Bo's. The
  // result is false because the match is not exact, although the table does stand on a row.
  EXPECT_FALSE(ranking->FindNearest({Variant(1), Variant(9)}));
  EXPECT_EQ(Diver(*ranking), "Bo");  // moved to the next key
  // The index has two columns, so a third value has no field to go to and is refused.
  EXPECT_EQ(MessageOf<EDatabaseError>([&] {
              ranking->FindKey({Variant(1), Variant(1), Variant(1)});
            }),
            "Field index out of range");

  // A key entered by field: all index columns count until KeyFieldCount says otherwise.
  ranking->SetKey();
  ranking->FieldByName(u"EventID")->WriteAsInteger(1);
  // During key entry Post keeps the entered key and ends the entry; it writes no row to the table.
  ranking->Post();
  // Place was given no value but still counts, so the search is not for EventID 1 alone and finds
  // no row.
  EXPECT_FALSE(ranking->GotoKey());
  // EditKey goes on from the key already entered, where SetKey would start a new one.
  ranking->EditKey();
  ranking->WriteKeyFieldCount(1);
  ranking->FieldByName(u"EventID")->WriteAsInteger(2);
  ranking->Cancel();  // the key from before EditKey again: EventID 1, all columns
  // The count of key fields belongs to key entry, which Cancel has just ended, so even reading it
  // is refused.
  EXPECT_EQ(MessageOf<EDatabaseError>([&] { ranking->ReadKeyFieldCount(); }),
            "Dataset not in edit or insert mode");
  ranking->EditKey();
  EXPECT_EQ(ranking->FieldByName(u"EventID")->ReadAsInteger(), 1);
  // With one column counting, the key is EventID 1 alone, and GotoKey stops at the first row that
  // has it, Mira's.
  ranking->WriteKeyFieldCount(1);
  ranking->Post();
  EXPECT_TRUE(ranking->GotoKey());
  EXPECT_EQ(Diver(*ranking), "Mira");

  ranking->SetRange({Variant(1)}, {Variant(1)});
  EXPECT_EQ(Divers(*ranking), (std::vector<std::string>{"Mira", "Ada", "Kai"}));
  ranking->SetRange({Variant(2)}, {Variant(2)});
  EXPECT_TRUE(ranking->ReadRanged());
  EXPECT_EQ(Divers(*ranking), (std::vector<std::string>{"Bo", "Lu"}));
  // Lu is the last row of the range. Setting a new range would move to Bo, its first, so staying
  // on Lu shows that the equal range was recognised.
  ranking->Last();
  ranking->SetRange({Variant(2)}, {Variant(2)});  // the same range: no new range, no move
  EXPECT_EQ(Diver(*ranking), "Lu");
  // Lifting the range keeps the current record and only widens what a walk can reach, from two
  // rows back to five.
  ranking->CancelRange();
  EXPECT_FALSE(ranking->ReadRanged());
  EXPECT_EQ(Diver(*ranking), "Lu");
  EXPECT_EQ(Divers(*ranking).size(), 5u);
}

TEST_F(TableDataSets, ADetailFollowsItsMasterAndNewRowsTakeTheMastersKey) {
  TKDBTable* events = NewTable(u"Events");
  TKDBTable* ranking = NewTable(u"Ranking");
  TDataSource eventSource;
  eventSource.WriteDataSet(events);
  TDataSource rankingSource;
  rankingSource.WriteDataSet(ranking);
  ranking->WriteMasterSource(&eventSource);
  ranking->WriteMasterFields(u"EventID");
  // Ranking already follows events through eventSource. Letting events follow ranking would close
  // the loop, with each move of one table moving the other, so the link is refused.
  EXPECT_EQ(MessageOf<EDatabaseError>([&] { events->WriteMasterSource(&rankingSource); }),
            "Circular datalinks are not allowed");
  events->Open();
  ranking->Open();
  EXPECT_EQ(Divers(*ranking), (std::vector<std::string>{"Mira", "Ada", "Kai"}));
  // Leaves the detail on its last row, so that the check after the master moves can tell a fresh
  // start at the first detail from a kept position.
  ranking->Last();
  events->Next();
  EXPECT_EQ(Diver(*ranking), "Bo");  // the master's next record, from its first detail
  EXPECT_EQ(Divers(*ranking), (std::vector<std::string>{"Bo", "Lu"}));
  // The new row takes EventID 2 from the master's current record before any field is written.
  // Place is not part of the link and must be filled in by hand.
  ranking->Append();
  EXPECT_EQ(ranking->FieldByName(u"EventID")->ReadAsInteger(), 2);
  ranking->FieldByName(u"Place")->WriteAsInteger(3);
  ranking->FieldByName(u"Diver")->WriteAsString(u"Noor");
  ranking->Post();
  EXPECT_EQ(Divers(*ranking), (std::vector<std::string>{"Bo", "Lu", "Noor"}));
  std::vector<TField*> masterFields, detailFields;
  ranking->GetDetailLinkFields(masterFields, detailFields);
  ASSERT_EQ(masterFields.size(), 1u);
  EXPECT_EQ(masterFields[0], events->FieldByName(u"EventID"));
  // The detail side lists every field of the index in use, EventID and Place, while the master
  // side lists just the linked one. The two lists may therefore differ in length.
  EXPECT_EQ(detailFields.size(), 2u);
  events->Close();  // the master gone: the detail shows every row again
  // Six rows: the five from the fixture and Noor, posted above.
  EXPECT_EQ(Divers(*ranking).size(), 6u);
  ranking->Close();
}

TEST_F(TableDataSets, BlobAndClobFieldsArePostedCancelledAndReadBack) {
  TKDBTable* ranking = NewTable(u"Ranking");
  ranking->Open();
  ranking->Edit();
  ranking->FieldByName(u"Notes")->WriteAsString(u"Clean entry, no splash");
  ranking->FieldByName(u"Photo")->WriteAsBytes(TBytes{1, 2, 3, 250});
  ranking->Post();
  ranking->Edit();
  ranking->FieldByName(u"Notes")->WriteAsString(u"overwritten");
  // Cancel must discard the changed text of the large object along with the record, so the posted
  // text shows again.
  ranking->Cancel();
  EXPECT_EQ(ranking->FieldByName(u"Notes")->ReadAsString(), u"Clean entry, no splash");
  // Reopening makes the next checks read what was stored and not what the dataset still held in
  // its record.
  ranking->Close();
  ranking->Open();
  EXPECT_EQ(ranking->FieldByName(u"Notes")->ReadAsString(), u"Clean entry, no splash");
  EXPECT_EQ(ranking->FieldByName(u"Photo")->ReadAsBytes(), (TBytes{1, 2, 3, 250}));
  // Moves on to Ada's row, which never had a photo: a large object that was not written reads as
  // null.
  ranking->Next();
  EXPECT_TRUE(ranking->FieldByName(u"Photo")->ReadIsNull());
}

TEST_F(TableDataSets, BookmarksFollowTheIndexAndGotoCurrentJoinsTwoTables) {
  TKDBTable* ranking = NewTable(u"Ranking");
  ranking->WriteIndexName(u"ByDiver");
  ranking->Open();
  ranking->Locate(u"Diver", Variant(u"Bo"));
  TBookmark bo = ranking->GetBookmark();
  ranking->Locate(u"Diver", Variant(u"Mira"));
  TBookmark mira = ranking->GetBookmark();
  // Bo sorts before Mira by diver, but after her by primary key, (2, 1) against (1, 1). A negative
  // result thus shows that bookmarks compare in the order of the active index.
  EXPECT_LT(ranking->CompareBookmarks(bo, mira), 0);
  ranking->GotoBookmark(bo);
  EXPECT_EQ(Diver(*ranking), "Bo");

  TKDBTable* other = NewTable(u"Ranking");
  other->Open();
  other->Last();
  // The other table stands on (2, 2), its last row by primary key. This one finds the same row
  // while keeping its own order by diver, where Lu is the fourth of five.
  ranking->GotoCurrent(other);
  EXPECT_EQ(Diver(*ranking), "Lu");
  TKDBTable* events = NewTable(u"Events");
  events->Open();
  EXPECT_EQ(MessageOf<EDatabaseError>([&] { ranking->GotoCurrent(events); }),
            "Source and destination tables are incompatible");
}

// A bookmark holds the index key: its decoding must give back every key width, the short ones
// and those wider than any usual key, NULL and text whose last character fills the column.
TEST_F(TableDataSets, BookmarksOfNarrowAndWideKeysFindTheirRowsAndEditsStayOnThem) {
  // Adds a table whose keys differ widely in size: a single integer for the primary key, up to 8
  // characters in ByShort and up to 608 in ByLong.
  Tables([](TableBuilder& Build) {
    Build.Table(u"Notes");
    Build.Column(u"ID", DataTypeInteger);
    Build.Column(u"Short", DataTypeCharacter, 8, SubTypeVarying);
    Build.Column(u"Long", DataTypeCharacter, 600, SubTypeVarying);
    Build.Column(u"Count", DataTypeInteger);
    Build.Key(u"PK_Notes", ConstraintTypePrimaryKey, {u"ID"});
    Build.Index(u"ByShort", IndexTypeIndex, {u"Short"});
    Build.Index(u"ByLong", IndexTypeIndex, {u"Long", u"Short"});
  });
  // Fills the Long column completely. The second row's text differs from it in the 600th character
  // alone, so a key cut short would make the two Long values equal.
  const KString wide(600, u'w');
  const std::vector<std::pair<Variant, Variant>> rows{
      {Variant(u"b"), Variant(wide)},
      {Variant(u"abcdefgh"), Variant(KString(599, u'w') + u"a")},
      {Variant(), Variant(u"x")},
      {Variant(u"c"), Variant()},
      {Variant(u"a"), Variant(KString(300, u'k'))}};
  TKDBTable* notes = NewTable(u"Notes");
  notes->Open();
  for (size_t row = 0; row < rows.size(); ++row)
    notes->InsertRecord(
        {Variant(static_cast<int32_t>(row + 1)), rows[row].first, rows[row].second, Variant(0)});
  notes->Close();
  // The empty name stands for the primary key. The index is set while the table is closed, and
  // each pass opens it anew.
  for (const char16_t* index : {u"", u"ByShort", u"ByLong"}) {
    SCOPED_TRACE(ToUtf8(index));
    notes->WriteIndexName(index);
    notes->Open();
    std::vector<std::pair<TBookmark, int32_t>> marks;
    for (notes->First(); !notes->ReadEof(); notes->Next())
      marks.emplace_back(notes->GetBookmark(), notes->FieldByName(u"ID")->ReadAsInteger());
    ASSERT_EQ(marks.size(), rows.size());
    // Taken in walking order, each bookmark must compare below the next one. Equal neighbours
    // would mean that two rows share a bookmark.
    for (size_t at = 1; at < marks.size(); ++at)
      EXPECT_LT(notes->CompareBookmarks(marks[at - 1].first, marks[at].first), 0) << "at " << at;
    // Backwards, each found by its bookmark, then edited where it stands: the post must find
    // the record again by its bookmark, the wide keys' included.
    for (auto mark = marks.rbegin(); mark != marks.rend(); ++mark) {
      notes->GotoBookmark(mark->first);
      ASSERT_EQ(notes->FieldByName(u"ID")->ReadAsInteger(), mark->second);
      notes->Edit();
      // Count is in none of the indexes, so the edit leaves the row's key alone and the bookmark
      // taken before it must still be valid.
      notes->FieldByName(u"Count")->WriteAsInteger(notes->FieldByName(u"Count")->ReadAsInteger() + 1);
      notes->Post();
      EXPECT_EQ(notes->FieldByName(u"ID")->ReadAsInteger(), mark->second);
      EXPECT_TRUE(notes->BookmarkValid(mark->first));
    }
    notes->Close();
  }
  notes->Open();
  // Each of the three index passes added 1 to every row, so a Count other than 3 would show an
  // edit that was lost or went to a wrong row.
  for (notes->First(); !notes->ReadEof(); notes->Next())
    EXPECT_EQ(notes->FieldByName(u"Count")->ReadAsInteger(), 3) << notes->FieldByName(u"ID")->ReadAsInteger();
  notes->Close();
}

TEST_F(TableDataSets, AnotherSessionIsRefusedTheLockedRowAndTheExclusiveTable) {
  auto* judges = CreateComponent<TKDBSession>(Owner.get());
  judges->WriteSessionName(u"Judges");
  judges->WriteLoginUser(u"Administrator");
  judges->WriteLoginPassword(KString(DefaultAdministratorPassword));
  // Keeps the number of retries and the wait between them small, so the refused Edit fails soon
  // and does not hold up the test.
  judges->WriteRecordLockRetryCount(1);
  judges->WriteRecordLockWaitTime(1);
  auto* judgesDatabase = CreateComponent<TKDBDatabase>(judges);
  judgesDatabase->WriteDatabaseName(u"JudgesDB");
  // Both sessions reach the same database, Pool, each through a database component of its own;
  // otherwise their locks would not meet.
  judgesDatabase->WriteDatabase(u"Pool");
  TKDBTable* mine = NewTable(u"Ranking");
  TKDBTable* theirs = NewTable(u"Ranking");
  theirs->WriteSessionName(u"Judges");
  theirs->WriteDatabaseName(u"JudgesDB");
  mine->Open();
  theirs->Open();
  mine->Edit();
  EXPECT_EQ(ComponentErrorOf([&] { theirs->Edit(); }), 1005);
  EXPECT_EQ(theirs->ReadState(), dsBrowse);
  mine->FieldByName(u"Points")->WriteAsFloat(311.0);
  mine->Post();
  // The Post released the row, so the Edit that was refused above now succeeds.
  theirs->Edit();
  theirs->Refresh();
  EXPECT_EQ(theirs->FieldByName(u"Points")->ReadAsFloat(), 311.0);
  theirs->Cancel();
  theirs->Close();
  mine->Close();

  // Exclusive use is asked for while both tables are closed; the other session's open table would
  // stand in its way.
  mine->WriteExclusive(true);
  mine->Open();
  EXPECT_EQ(ComponentErrorOf([&] { theirs->Open(); }), 300);
  EXPECT_FALSE(theirs->ReadActive());
}

// The table borrows its session's progress, status and log channels for each write; after a
// Post, a refused Post and a Delete the session's own handlers hear the engine again, and the
// table's do not.
TEST_F(TableDataSets, WritesGiveTheSessionItsMessageChannelsBack) {
  std::vector<std::string> heard;
  auto record = [&heard](const char* Who) {
    // The parentheses matter: they join the literal to a string first, since two character
    // pointers cannot be added. Who is kept as a pointer, which suits the literals passed here.
    return [&heard, Who](TComponent*, const KString& Text) { heard.push_back(Who + (": " + ToUtf8(Text))); };
  };
  Session->OnStatusMessage = record("session status");
  Session->OnLogMessage = record("session log");
  Session->OnProgress = [&heard](TComponent*, int32_t Percent, bool&) {
    heard.push_back("session progress: " + std::to_string(Percent));
  };
  TKDBTable* ranking = NewTable(u"Ranking");
  ranking->OnStatusMessage = record("table status");
  ranking->OnLogMessage = record("table log");
  ranking->OnProgress = [&heard](TComponent*, int32_t Percent, bool&) {
    heard.push_back("table progress: " + std::to_string(Percent));
  };
  ranking->Open();
  TKDBMixedSessionManager* manager = Session->ReadHandle();
  // Speaks through the session's manager directly, as the engine does, so the answer shows whose
  // handlers are connected at that moment.
  auto speak = [&](const char* After) {
    manager->DoStatusMessage(FromUtf8(After), false);
    manager->DoLogMessage(FromUtf8(After));
    manager->DoProgress(50);
  };
  // The exact list in the order speak sends it. A message heard by the table, heard twice or not
  // heard fails the comparison.
  const std::vector<std::string> sessionHears = {"session status: after", "session log: after",
                                                 "session progress: 50"};
  struct Write {
    const char* Name;
    std::function<void()> Run;
  };
  const Write writes[] = {
      {"Post",
       [&] {
         ranking->Edit();
         ranking->FieldByName(u"Points")->WriteAsFloat(312.0);
         ranking->Post();
       }},
      {"refused Post",
       [&] {
         ranking->Edit();
         // The table stands on Mira's row, (1, 1). Changing Place to 2 gives the key (1, 2), which
         // the primary key refuses.
         ranking->FieldByName(u"Place")->WriteAsInteger(2);  // the key of Ada's row
         EXPECT_NE(ComponentErrorOf([&] { ranking->Post(); }), 0);
         // A refused Post leaves the record in edit, so the change is dropped here before the next
         // write moves the table.
         ranking->Cancel();
       }},
      {"Delete", [&] { ranking->Delete(); }},
  };
  for (const Write& write : writes) {
    SCOPED_TRACE(write.Name);
    ranking->First();
    write.Run();
    // Forgets what the write itself reported, which may have gone to the table's handlers; only
    // what comes after it counts.
    heard.clear();
    speak("after");
    EXPECT_EQ(heard, sessionHears);
  }
}

TEST_F(TableDataSets, ATemporaryDatabaseClosingUnderItsTablesIsGivenBackOnce) {
  Session->FKeepConnections = false;
  TKDBTable* table = NewTable(u"Events");
  table->WriteDatabaseName(u"Pool");  // no component of that name: a temporary one
  table->Open();
  // Borrowed from the session. DropConnections below frees this component, so the pointer must not
  // be used after that call.
  TKDBDatabase* temporary = table->ReadDatabase();
  ASSERT_NE(temporary, Database);
  EXPECT_TRUE(temporary->ReadTemporary());
  // Its close closes the table first, which gives the database back without closing or
  // freeing it under that close; unused, it goes with the next DropConnections.
  temporary->Close();
  EXPECT_FALSE(table->ReadActive());
  EXPECT_EQ(temporary->ReadRefCount(), 0);
  Session->DropConnections();
  EXPECT_EQ(Session->FindDatabase(u"Pool"), nullptr);
  // The name Pool has no component again, so this open needs a new temporary database, and the
  // table works as it did before.
  table->Open();
  EXPECT_EQ(table->ReadRecordCount(), 2);
  // Closing the session must also close the tables that are open through it.
  Session->Close();
  EXPECT_FALSE(table->ReadActive());
}

TEST_F(TableDataSets, ARowDeletedThroughAPlainCursorIsNeverShown) {
  PlainTableDataSet plain(Database->ReadHandle(), u"Ranking");
  plain.Open();
  EXPECT_EQ(Divers(plain), (std::vector<std::string>{"Mira", "Ada", "Kai", "Bo", "Lu"}));
  plain.First();
  plain.Next();
  plain.Delete();  // the cursor keeps standing on the deleted row until it moves
  EXPECT_EQ(Diver(plain), "Kai");
  // From Kai, the row before is Mira: the deleted Ada between them must be skipped backwards as
  // well as forwards.
  plain.Prior();
  EXPECT_EQ(Diver(plain), "Mira");
  EXPECT_EQ(Divers(plain), (std::vector<std::string>{"Mira", "Kai", "Bo", "Lu"}));
}

TEST_F(TableDataSets, AnAutomaticSessionNameReachesTheTablesBesideIt) {
  Session->Close();  // an automatic session is the only open one
  TComponent module(nullptr);
  auto* table = CreateComponent<TKDBTable>(&module);
  // A name set earlier, which the automatic session name has to replace.
  table->WriteSessionName(u"Meet");
  auto* session = CreateComponent<TKDBSession>(&module);
  session->WriteName(u"Scoring");
  // Builds the session's name from its component name and a number, then hands it to the tables
  // that share its owner. The table must already exist in the module at this point.
  session->WriteAutoSessionName(true);
  EXPECT_EQ(session->ReadSessionName(), u"Scoring_1");
  EXPECT_EQ(table->ReadSessionName(), u"Scoring_1");
}

}  // namespace
}  // namespace kdb::testing
