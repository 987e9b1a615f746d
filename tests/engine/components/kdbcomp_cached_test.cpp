// Cached updates and streams through the table dataset: edits reach the table only on apply,
// cancel and refresh drop them, a table without a real key refuses caching, a second start
// reloads the copy, apply meets rows another session changed under each option, a failed
// apply keeps everything for another try, and the hidden cache session leaves no file behind.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/catalog/kdbconfig_schema.h"
#include "engine/exec/kdbexec_cursor.h"
#include "engine/local/kdblocal_cachedupdates.h"
#include "platform/dataset/classes.h"
#include "tests/engine/components/table_components.h"
#include "tests/support/kdb_errorcode.h"

namespace kdb::testing {
namespace {

// Scores (ID key), Pairs (two-column key), Loose (only the hidden row id key).
void BuildCachedTables(TableBuilder& Build) {
  Build.Table(u"Scores");
  Build.Column(u"ID", DataTypeInteger);
  Build.Column(u"Name", DataTypeCharacter, 20, SubTypeVarying);
  Build.Column(u"Points", DataTypeInteger);
  // The ID key is the caching test's positive ground: rows are matched by it on apply, and the
  // helpers below locate rows by it.
  Build.Key(u"PK_Scores", ConstraintTypePrimaryKey, {u"ID"});
  Build.Table(u"Pairs");
  Build.Column(u"A", DataTypeInteger);
  Build.Column(u"B", DataTypeInteger);
  Build.Key(u"PK_Pairs", ConstraintTypePrimaryKey, {u"A", u"B"});
  Build.Table(u"Loose");
  Build.Column(u"Name", DataTypeCharacter, 20, SubTypeVarying);
  // Members: a foreign key onto Teams and a check, both the real table's to enforce.
  TKDBBaseTable* teams = Build.Table(u"Teams");
  Build.Column(u"TeamID", DataTypeInteger);
  // The constraint is kept because the foreign key of Members refers to both the table and its
  // key. Teams therefore has to be built before Members.
  TKDBConstraint* teamKey = Build.Key(u"PK_Teams", ConstraintTypePrimaryKey, {u"TeamID"});
  Build.Table(u"Members");
  Build.Column(u"ID", DataTypeInteger);
  Build.Column(u"TeamID", DataTypeInteger);
  Build.Column(u"Age", DataTypeInteger);
  Build.Key(u"PK_Members", ConstraintTypePrimaryKey, {u"ID"});
  Build.ForeignKey(u"FK_Team", {u"TeamID"}, teams, teamKey, {u"TeamID"});
  Build.Check(u"AgeAboveZero", u"Age > 0");
}

// Fixture with three seeded rows in Scores. The helpers work on a plain TDataSet, so the same call
// reads or edits the cached copy while a dataset is caching and the table itself otherwise. Which
// of the two a test sees depends on the state of the dataset it passes in.
class CachedUpdates : public TableComponents {
 protected:
  void SetUp() override {
    TableComponents::SetUp();
    Tables(BuildCachedTables);
    TKDBTable* scores = NewTable(u"Scores");
    scores->Open();
    // Seeds 1:N1:10, 2:N2:20 and 3:N3:30. The expected lists of the Scores tests start from these
    // values, so a change here means changing them as well.
    for (int32_t id = 1; id <= 3; ++id)
      scores->InsertRecord({Variant(id), Variant(u"N" + IntToKStr(id)), Variant(id * 10)});
    scores->Close();
  }

  // "id:name:points" of every row, in key order.
  static std::vector<std::string> Rows(TDataSet& Table) {
    // The walk moves the dataset and leaves it at the end, so a caller that needs a position must
    // locate its row afterwards. A Points column that got no value shows as 0, which is where
    // expectations such as "2:Mine:0" come from.
    std::vector<std::string> rows;
    for (Table.First(); !Table.ReadEof(); Table.Next())
      rows.push_back(std::to_string(Table.FieldByName(u"ID")->ReadAsInteger()) + ":" +
                     ToUtf8(Table.FieldByName(u"Name")->ReadAsString()) + ":" +
                     std::to_string(Table.FieldByName(u"Points")->ReadAsInteger()));
    return rows;
  }
  static void DeleteAll(TDataSet& Table) {
    // There is no Next in the loop because Delete itself brings the following row up as current.
    // An added Next would step over rows and leave some behind.
    for (Table.First(); !Table.ReadEof();) Table.Delete();
  }
  // The table as a fresh dataset of the same session reads it.
  std::vector<std::string> TableRows() {
    // A new dataset that does not cache is used on purpose: it shows what has really reached the
    // table even while another dataset of the session holds edits back.
    TKDBTable* reader = NewTable(u"Scores");
    reader->Open();
    std::vector<std::string> rows = Rows(*reader);
    reader->Close();
    return rows;
  }
  static void Rename(TDataSet& Table, int32_t Id, const KString& Name) {
    // A failed ASSERT returns from this helper alone, not from the calling test. The edit is then
    // skipped, and the test goes on with a recorded failure.
    ASSERT_TRUE(Table.Locate(u"ID", Variant(Id)));
    Table.Edit();
    Table.FieldByName(u"Name")->WriteAsString(Name);
    Table.Post();
  }
  // A dataset of a second session "Judges" on the same database.
  TKDBTable* OtherSessionTable() {
    // The counter gives each call its own names, Judges1 with Judges1DB, then Judges2 with
    // Judges2DB. The test with the option cases creates one such session per case and would
    // otherwise reuse a name.
    KString name = u"Judges" + IntToKStr(++FOtherSessions);
    auto* judges = CreateComponent<TKDBSession>(Owner.get());
    judges->WriteSessionName(name);
    judges->WriteLoginUser(u"Administrator");
    judges->WriteLoginPassword(KString(DefaultAdministratorPassword));
    auto* database = CreateComponent<TKDBDatabase>(judges);
    database->WriteDatabaseName(name + u"DB");
    database->WriteDatabase(u"Pool");
    TKDBTable* theirs = NewTable(u"Scores");
    // Points the new table at the second session and its database. This has to happen before the
    // table is opened, so it is handed back closed and the caller opens it.
    theirs->WriteSessionName(name);
    theirs->WriteDatabaseName(name + u"DB");
    return theirs;
  }
  int32_t FOtherSessions = 0;
};

TEST_F(CachedUpdates, InsertsUpdatesAndDeletesReachTheTableOnlyOnApply) {
  TKDBTable* scores = NewTable(u"Scores");
  scores->Open();
  scores->BeginCachedUpdates();
  EXPECT_TRUE(scores->ReadCachingUpdates());
  // Filling the copy at the start must not count as an edit.
  EXPECT_FALSE(scores->ReadCachedUpdatesModified());
  Rename(*scores, 1, u"Renamed");
  ASSERT_TRUE(scores->Locate(u"ID", Variant(2)));
  scores->Delete();
  scores->InsertRecord({Variant(4), Variant(u"N4"), Variant(40)});
  EXPECT_TRUE(scores->ReadCachedUpdatesModified());
  // Read through the caching dataset, so the rename, the deletion and the new row are visible
  // together, with 4 in its place by key.
  EXPECT_EQ(Rows(*scores), (std::vector<std::string>{"1:Renamed:10", "3:N3:30", "4:N4:40"}));
  EXPECT_EQ(TableRows(), (std::vector<std::string>{"1:N1:10", "2:N2:20", "3:N3:30"}))
      << "the table is untouched while the edits are cached";

  scores->ApplyCachedUpdates();
  EXPECT_FALSE(scores->ReadCachingUpdates());
  // One list serves for both checks: the fresh reader and the dataset that did the edits must
  // agree once the apply has ended caching.
  std::vector<std::string> applied{"1:Renamed:10", "3:N3:30", "4:N4:40"};
  EXPECT_EQ(TableRows(), applied);
  EXPECT_EQ(Rows(*scores), applied) << "the dataset is back on the table";
}

TEST_F(CachedUpdates, CancelAndRefreshDropTheCachedEdits) {
  TKDBTable* scores = NewTable(u"Scores");
  scores->Open();
  scores->BeginCachedUpdates();
  Rename(*scores, 1, u"Dropped by refresh");
  // A refresh throws the edits away but stays in caching mode, unlike the cancel further down,
  // which ends it.
  scores->Refresh();
  EXPECT_TRUE(scores->ReadCachingUpdates());
  EXPECT_FALSE(scores->ReadCachedUpdatesModified());
  EXPECT_EQ(Rows(*scores), (std::vector<std::string>{"1:N1:10", "2:N2:20", "3:N3:30"}));
  // After the refresh only what follows is applied.
  Rename(*scores, 2, u"Kept");
  scores->ApplyCachedUpdates();
  // Row 1 still has its old name, so the rename made before the refresh was removed from the
  // recorded updates and not just from the visible rows.
  EXPECT_EQ(TableRows(), (std::vector<std::string>{"1:N1:10", "2:Kept:20", "3:N3:30"}));

  scores->BeginCachedUpdates();
  Rename(*scores, 3, u"Dropped by cancel");
  scores->CancelCachedUpdates();
  EXPECT_FALSE(scores->ReadCachingUpdates());
  EXPECT_EQ(Rows(*scores), (std::vector<std::string>{"1:N1:10", "2:Kept:20", "3:N3:30"}));
  EXPECT_EQ(TableRows(), Rows(*scores));

  // Closing while caching applies nothing; the dataset opens on its table again.
  scores->BeginCachedUpdates();
  Rename(*scores, 1, u"Dropped by close");
  scores->Close();
  // Checked before the dataset is opened again, so it is the close that must end caching.
  EXPECT_FALSE(scores->ReadCachingUpdates());
  scores->Open();
  EXPECT_EQ(Rows(*scores), (std::vector<std::string>{"1:N1:10", "2:Kept:20", "3:N3:30"}));
}

TEST_F(CachedUpdates, CachingNeedsAPrimaryKeyOfTheTablesOwn) {
  struct Case {
    const char16_t* Table;
    // 0 stands for a start that is accepted. Any other value is the error code the refusal must
    // carry.
    int32_t Code;
    std::vector<Variant> Row;
  };
  // Loose has no declared key and is refused with 1307. Pairs shows that a key of two columns is
  // enough.
  for (const Case& item :
       {Case{u"Loose", 1307, {Variant(u"x")}}, Case{u"Pairs", 0, {Variant(7), Variant(8)}}}) {
    TKDBTable* table = NewTable(item.Table);
    table->Open();
    // Both outcomes pass through here. If the start succeeds, the line after it demands that 0 was
    // expected, so Loose would fail there; if it throws, the handler compares the code, so Pairs
    // would fail with any error.
    try {
      table->BeginCachedUpdates();
      EXPECT_EQ(item.Code, 0) << ToUtf8(item.Table);
    } catch (const EKDBError& E) {
      EXPECT_EQ(E.ErrorCode(), item.Code) << ToUtf8(item.Table);
      EXPECT_NE(ToUtf8(E.Message()).find("Cursor does not have access to a primary key"), std::string::npos)
          << ToUtf8(E.Message());
    }
    EXPECT_EQ(table->ReadCachingUpdates(), item.Code == 0) << ToUtf8(item.Table);
    // A refused start leaves the dataset on its own cursor, fully usable.
    table->InsertRecord(item.Row);
    // For Pairs the inserted row is still cached at this point and the close drops it. For Loose
    // the row went straight to the table.
    table->Close();
  }
}

TEST_F(CachedUpdates, TheRealTablesChecksAndForeignKeysJudgeTheAppliedEdits) {
  TKDBTable* teams = NewTable(u"Teams");
  teams->Open();
  // Team 1 is the one team that exists. The first member below points to team 9 and is refused,
  // the second points to team 1.
  teams->InsertRecord({Variant(1)});
  TKDBTable* members = NewTable(u"Members");
  members->Open();
  members->BeginCachedUpdates();
  // The copy takes what the table would refuse; the apply does not.
  members->InsertRecord({Variant(1), Variant(9), Variant(-4)});
  // The row breaks both rules, team 9 being absent and -4 not above zero. Which one is reported
  // first is left open, so any error code will do.
  EXPECT_NE(ComponentErrorOf([&] { members->ApplyCachedUpdates(); }), 0);
  EXPECT_TRUE(members->ReadCachingUpdates());
  // The failed apply is still caching and still holds the bad row. Without this cancel, the second
  // attempt would carry it along and use ID 1 twice.
  members->CancelCachedUpdates();
  members->BeginCachedUpdates();
  members->InsertRecord({Variant(1), Variant(1), Variant(30)});
  members->ApplyCachedUpdates();
  members->First();
  EXPECT_EQ(members->FieldByName(u"Age")->ReadAsInteger(), 30);
  // A count of one shows that nothing of the refused row was left in the table.
  EXPECT_EQ(members->ReadRecordCount(), 1);
}

TEST_F(CachedUpdates, ASecondStartReloadsTheCopyFromTheTable) {
  TKDBTable* scores = NewTable(u"Scores");
  // This dataset belongs to the same session but does not cache, so its rename further down
  // reaches the table at once.
  TKDBTable* other = NewTable(u"Scores");
  scores->Open();
  other->Open();
  scores->BeginCachedUpdates();
  Rename(*scores, 1, u"First");
  scores->ApplyCachedUpdates();
  Rename(*other, 2, u"Meanwhile");
  scores->BeginCachedUpdates();
  // The rename of row 2 was made between the two caching periods. A copy kept from the first start
  // would still show "2:N2:20" here.
  EXPECT_EQ(Rows(*scores), (std::vector<std::string>{"1:First:10", "2:Meanwhile:20", "3:N3:30"}));
  scores->ApplyCachedUpdates();
  EXPECT_EQ(TableRows(), (std::vector<std::string>{"1:First:10", "2:Meanwhile:20", "3:N3:30"}))
      << "a start without edits applies nothing";
}

TEST_F(CachedUpdates, ApplyMeetsRowsAnotherSessionChangedUnderEachOption) {
  // One conflict: an edit cached by this session, a change the other session makes to the table
  // meanwhile, the options of the apply and what must come out. After holds the table's rows
  // following that first apply, whether it succeeded or failed.
  struct Case {
    std::string Name;
    std::function<void(TDataSet& Mine)> CachedEdit;
    std::function<void(TDataSet& Theirs)> TheirChange;
    TKDBApplyCachedUpdatesOptions Options;
    int32_t Code;  // of the first apply
    std::vector<std::string> After;
  };
  // Changes Name alone, so the recorded update holds the key and Name but not Points. The results
  // with 99 and with 0 both rest on this.
  auto renameTwo = [](TDataSet& Mine) { Rename(Mine, 2, u"Mine"); };
  auto deleteTwo = [](TDataSet& Theirs) {
    ASSERT_TRUE(Theirs.Locate(u"ID", Variant(2)));
    Theirs.Delete();
  };
  // Serves both sides. When the two sessions run it, they insert the same key 5 and collide.
  auto insertFive = [](TDataSet& Table) { Table.InsertRecord({Variant(5), Variant(u"Five"), Variant(50)}); };
  // Touches the column that renameTwo leaves alone. Since the update writes just its own column,
  // the row ends as "2:Mine:99"; writing back the whole cached row would have returned Points to
  // 20.
  auto pointsTwo = [](TDataSet& Theirs) {
    ASSERT_TRUE(Theirs.Locate(u"ID", Variant(2)));
    Theirs.Edit();
    Theirs.FieldByName(u"Points")->WriteAsInteger(99);
    Theirs.Post();
  };
  std::vector<Case> cases = {
      {"updated row they changed: only my columns",
       renameTwo,
       pointsTwo,
       {},
       0,
       {"1:N1:10", "2:Mine:99", "3:N3:30"}},
      {"updated row they deleted", renameTwo, deleteTwo, {}, 1305, {"1:N1:10", "3:N3:30"}},
      // Ignoring a missing row, like inserting it, applies the update as an insert of what it
      // recorded: the key and the columns it changed.
      {"updated row they deleted, missing ignored",
       renameTwo,
       deleteTwo,
       {acIgnoreMissingUpdates},
       0,
       {"1:N1:10", "2:Mine:0", "3:N3:30"}},
      {"updated row they deleted, missing inserted",
       renameTwo,
       deleteTwo,
       {acInsertMissingUpdates},
       0,
       {"1:N1:10", "2:Mine:0", "3:N3:30"}},
      {"inserted key they inserted too",
       insertFive,
       insertFive,
       {},
       1305,
       {"1:N1:10", "2:N2:20", "3:N3:30", "5:Five:50"}},
      {"inserted key they inserted too, merged",
       [](TDataSet& Mine) {
         // The values differ from those of insertFive so that the outcome tells who won: the merge
         // turns 5:Five:50 into 5:MyFive:55 and adds no second row.
         Mine.InsertRecord({Variant(5), Variant(u"MyFive"), Variant(55)});
       },
       insertFive,
       {acMergeDuplicateInserts},
       0,
       {"1:N1:10", "2:N2:20", "3:N3:30", "5:MyFive:55"}},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.Name);
    TKDBTable* mine = NewTable(u"Scores");
    TKDBTable* theirs = OtherSessionTable();
    mine->Open();
    theirs->Open();
    mine->BeginCachedUpdates();
    item.CachedEdit(*mine);
    // Must come after caching has begun. Made earlier, the change would already be in the copy and
    // there would be no conflict to meet.
    item.TheirChange(*theirs);
    int32_t code = ComponentErrorOf([&] { mine->ApplyCachedUpdates(item.Options); });
    EXPECT_EQ(code, item.Code);
    EXPECT_EQ(TableRows(), item.After);
    EXPECT_EQ(mine->ReadCachingUpdates(), code != 0) << "a failed apply keeps caching";
    // After a success the dataset is back on its table and there is nothing to cancel.
    if (code != 0) mine->CancelCachedUpdates();
    theirs->Close();
    mine->Close();
    // Back to the three seeded rows for the next case.
    TKDBTable* reset = NewTable(u"Scores");
    reset->Open();
    // A case may leave a row 5, a changed row 2 or no row 2. Clearing the table first lets keys 1
    // to 3 be inserted again without duplicates.
    DeleteAll(*reset);
    for (int32_t id = 1; id <= 3; ++id)
      reset->InsertRecord({Variant(id), Variant(u"N" + IntToKStr(id)), Variant(id * 10)});
    reset->Close();
  }
}

TEST_F(CachedUpdates, TwoSessionsCacheAtOnceEachInItsOwnCacheSession) {
  TKDBTable* mine = NewTable(u"Scores");
  TKDBTable* theirs = OtherSessionTable();
  mine->Open();
  theirs->Open();
  mine->BeginCachedUpdates();
  theirs->BeginCachedUpdates();
  // The two sessions edit different rows, so neither apply finds its row changed by the other.
  Rename(*mine, 1, u"Mine");
  Rename(*theirs, 3, u"Theirs");
  // Row 1 still reads N1: the edit cached by the first session is not visible in the second
  // session's copy.
  EXPECT_EQ(Rows(*theirs), (std::vector<std::string>{"1:N1:10", "2:N2:20", "3:Theirs:30"}));
  mine->ApplyCachedUpdates();
  theirs->ApplyCachedUpdates();
  EXPECT_EQ(TableRows(), (std::vector<std::string>{"1:Mine:10", "2:N2:20", "3:Theirs:30"}));
}

TEST_F(CachedUpdates, AFailedApplyChangesNothingAndCanBeRetried) {
  TKDBTable* mine = NewTable(u"Scores");
  TKDBTable* theirs = OtherSessionTable();
  mine->Open();
  theirs->Open();
  mine->BeginCachedUpdates();
  // Applied in order: the rename of 1 would land before the update of 2 fails.
  Rename(*mine, 1, u"One");
  Rename(*mine, 2, u"Two");
  ASSERT_TRUE(theirs->Locate(u"ID", Variant(2)));
  // Deletes the row after its update was cached, so the apply succeeds on row 1 and then finds
  // nothing to update for row 2.
  theirs->Delete();
  EXPECT_EQ(ComponentErrorOf([&] { mine->ApplyCachedUpdates(); }), 1305);
  EXPECT_EQ(TableRows(), (std::vector<std::string>{"1:N1:10", "3:N3:30"})) << "the batch was aborted whole";
  EXPECT_TRUE(mine->ReadCachingUpdates());
  // The cached copy keeps both renames, including the one whose row is gone from the table. That
  // is what makes the second try possible.
  EXPECT_EQ(Rows(*mine), (std::vector<std::string>{"1:One:10", "2:Two:20", "3:N3:30"}));

  // The retry makes row 2 again from what the update recorded: its key and its new name.
  mine->ApplyCachedUpdates({acInsertMissingUpdates});
  EXPECT_FALSE(mine->ReadCachingUpdates());
  // Points was not part of the update, so the remade row 2 shows 0 where it had 20.
  EXPECT_EQ(TableRows(), (std::vector<std::string>{"1:One:10", "2:Two:0", "3:N3:30"}));
}

TEST_F(CachedUpdates, TheCacheSessionLeavesNoFileBehind) {
  TKDBTable* scores = NewTable(u"Scores");
  scores->Open();
  scores->BeginCachedUpdates();
  Rename(*scores, 1, u"Cached");
  TKDBCachedUpdatesManager* manager = Session->ReadHandle()->GetCachedUpdatesManager();
  ASSERT_NE(manager, nullptr);
  TKDBCachedUpdatesSessionManager& cache = manager->ReadCacheSessionManager();
  // The names are copied now because the managers that give them are reached through the session's
  // handle, and the session is closed before the files are looked for again.
  std::vector<KString> files{cache.ReadConfigManager()->ReadFullFileName(),
                             cache.ReadLogManager()->ReadFullFileName(),
                             cache.ReadLockManager()->ReadFullFileName()};
  // A cursor that stops being gives its cache table back.
  TKDBSchemaList& cacheTables =
      *cache.ReadCacheDatabaseManager()->ReadCatalog()->ReadDefaultSchema()->ReadTemporaryTables();
  // One caching dataset means one temporary table. The count goes to 2 when Pairs starts caching
  // and back to 1 when it closes.
  EXPECT_EQ(cacheTables.ReadCount(), 1);
  TKDBTable* pairs = NewTable(u"Pairs");
  pairs->Open();
  pairs->BeginCachedUpdates();
  EXPECT_EQ(cacheTables.ReadCount(), 2);
  pairs->Close();
  EXPECT_EQ(cacheTables.ReadCount(), 1);
  // Taken from the engine and not from the session, so it can still be asked after the session has
  // closed.
  TKDBFileManager& memory = Engine->ReadHandle().ReadMemoryFileManager();
  // The files must be there first; otherwise their absence after the close would prove nothing.
  for (const KString& file : files) EXPECT_TRUE(memory.FileExists(file, {})) << ToUtf8(file);
  Session->Close();
  EXPECT_FALSE(scores->ReadActive());
  for (const KString& file : files) EXPECT_FALSE(memory.FileExists(file, {})) << ToUtf8(file);
}

TEST_F(CachedUpdates, LoadedUpdatesMustLieWithinTheirStream) {
  TKDBTable* scores = NewTable(u"Scores");
  scores->Open();
  scores->BeginCachedUpdates();
  Rename(*scores, 1, u"Loaded");
  // While the dataset is caching, its handle is the cursor on the copy. Its table manager is the
  // key under which the recorded updates are fetched.
  auto* cache = dynamic_cast<TKDBLocalCursor*>(scores->ReadHandle());
  ASSERT_NE(cache, nullptr);
  TKDBMemoryStream updates(-1);
  // Saves the recorded updates in a stream of the test's own before the cancel discards them.
  Session->ReadHandle()->GetCachedUpdatesManager()->GetUpdatesForCursor(*cache->ReadTableManager(), updates,
                                                                        false);
  scores->CancelCachedUpdates();
  TKDBMemoryStream discarded(-1);
  Session->ReadHandle()->GetCachedUpdatesManager()->GetUpdatesForCursor(*cache->ReadTableManager(), discarded,
                                                                        false);
  EXPECT_EQ(discarded.ReadSize(), 0) << "a cancel leaves no recorded update";
  // The handle is read again because the cancel has put the dataset back on its table, and the
  // loads below must work on that cursor.
  auto* table = dynamic_cast<TKDBLocalCursor*>(scores->ReadHandle());
  ASSERT_NE(table, nullptr);
  int32_t size = static_cast<int32_t>(updates.ReadSize());
  // Keeps the shortened claim of size - 3 positive, so it tests a cut-off stream and not an empty
  // or negative size.
  ASSERT_GT(size, 4);
  std::vector<std::string> before = TableRows();
  // The claims are one byte more than the stream holds, a negative size, and a size that cuts off
  // the last three bytes. Each must be refused without changing a row.
  for (int32_t claimed : {size + 1, -1, size - 3}) {
    updates.WritePosition(0);
    EXPECT_EQ(ErrorCodeOf([&] { table->LoadCachedUpdates(updates, claimed, {}); }), 1305) << claimed;
    EXPECT_EQ(TableRows(), before) << claimed;
  }
  // The refused loads may have moved the position, so the stream is rewound before the true size
  // is tried. This shows that the same bytes load when the claim is right.
  updates.WritePosition(0);
  table->LoadCachedUpdates(updates, size, {});
  EXPECT_EQ(TableRows(), (std::vector<std::string>{"1:Loaded:10", "2:N2:20", "3:N3:30"}));
}

TEST_F(CachedUpdates, SavedRowsLoadIntoAnotherTableThroughTheDataset) {
  TKDBTable* scores = NewTable(u"Scores");
  scores->Open();
  TMemoryStream stream;
  scores->SaveToStream(stream);
  // The rows return to the table they came from, so it is emptied first to free keys 1 to 3.
  DeleteAll(*scores);
  EXPECT_TRUE(Rows(*scores).empty());
  // The stream is passed on just as the save left it, with no rewind by the caller.
  scores->LoadFromStream(stream);
  EXPECT_EQ(Rows(*scores), (std::vector<std::string>{"1:N1:10", "2:N2:20", "3:N3:30"}));
}

}  // namespace
}  // namespace kdb::testing
