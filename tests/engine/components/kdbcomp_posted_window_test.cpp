// The window of a table dataset after an edit is posted or cancelled, and after a refresh, shows
// what reading it again shows: whether the record keeps its place or moves in the index order, also
// across the window's edges, and whatever else changed the table between two posts or before
// the refresh (another session, another process, a trigger of the update) or hides the record
// (a filter it leaves).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "engine/base/kdbtypefunc.h"
#include "engine/components/kdbcomp_query.h"
#include "tests/engine/components/table_components.h"
#include "tests/engine/exec/execution_helpers.h"
#include "tests/engine/local/local_helpers.h"

namespace kdb::testing {
namespace {

constexpr int32_t kScoredLanes = 20;

// Lanes 1 to 20 with scores 10 to 200, read in score order.
void BuildScoredLanes(TableBuilder& Build) {
  Build.Table(u"Lanes");
  Build.Column(u"Lane", DataTypeInteger);
  Build.Column(u"Diver", DataTypeCharacter, 30, SubTypeVarying);
  Build.Column(u"Score", DataTypeInteger);
  Build.Key(u"PK_Lanes", ConstraintTypePrimaryKey, {u"Lane"});
  Build.Index(u"ByScore", IndexTypeIndex, {u"Score"});
}

// A table dataset that reads its window again from the table, its cursor put on the active
// record by its bookmark: what its source knows is not asked.
class TRereadTable final : public TKDBTable {
 public:
  using TKDBTable::TKDBTable;
  void ReadWindowAgain() {
    CursorPosChanged();
    UpdateCursorPos();
    Resync({});
  }
};

// A grid's window of ten records.
class TWindowLink final : public TDataLink {
 public:
  TWindowLink() { WriteBufferCount(10); }
};

// A child process with its own engine that renames the diver of lane 1 and quits.
[[noreturn]] void RenameLaneOneInChild(const KString& Folder) {
  try {
    LocalEngine engine(Folder);
    TKDBLocalExecutionServices execution;
    std::unique_ptr<TKDBMixedSessionManager> session = AdministratorSession(engine, u"Child", &execution);
    std::unique_ptr<TKDBCursor> cursor(
        session->OpenDatabase(u"Pool", ltShared)->OpenTable(u"", u"Lanes", false, false));
    std::unique_ptr<TKDBCursorRow> row = cursor->CreateRow(true);
    cursor->First();
    cursor->ReadCurrentRow(*row);
    cursor->GetCurrentRow(*row, true);
    row->ReadValues().GetValue(2)->WriteAsString(u"From the child");
    ::_exit(cursor->Update(*row) ? 0 : 1);
  } catch (...) {
    ::_exit(3);
  }
}

class PostedWindow : public TableComponents {
 public:
  void SetUp() override {
    TableComponents::SetUp();
    Tables(BuildScoredLanes);
    if (WithTrigger) MakeRenamingTrigger();
    Lanes = CreateComponent<TRereadTable>(Owner.get());
    Lanes->WriteSessionName(u"Meet");
    Lanes->WriteDatabaseName(u"DiveDB");
    Lanes->WriteTableName(u"Lanes");
    Lanes->WriteIndexName(u"ByScore");
    Lanes->Open();
    for (int32_t lane = 1; lane <= kScoredLanes; ++lane)
      Lanes->InsertRecord({Variant(lane), Variant(u"Diver " + IntToStr(lane)), Variant(lane * 10)});
    Source.WriteDataSet(Lanes);
    Link.WriteDataSource(&Source);
  }
  void TearDown() override {
    Link.WriteDataSource(nullptr);
    Source.WriteDataSet(nullptr);
    TableComponents::TearDown();
  }
  // The window's records in order, the current one marked.
  std::vector<std::string> Window() {
    std::vector<std::string> rows;
    const int32_t active = Link.ReadActiveRecord();
    for (int32_t index = 0; index < Link.ReadRecordCount(); ++index) {
      Link.WriteActiveRecord(index);
      rows.push_back((index == active ? "> " : "  ") + ToUtf8(Lanes->FieldByName(u"Lane")->ReadAsString()) +
                     " " + ToUtf8(Lanes->FieldByName(u"Diver")->ReadAsString()) + " " +
                     ToUtf8(Lanes->FieldByName(u"Score")->ReadAsString()));
    }
    Link.WriteActiveRecord(active);
    return rows;
  }
  void Post(int32_t Score, const KString& Diver) {
    Lanes->Edit();
    Lanes->FieldByName(u"Score")->WriteAsInteger(Score);
    Lanes->FieldByName(u"Diver")->WriteAsString(Diver);
    Lanes->Post();
  }
  // Another session's dataset on Lanes renames the diver of lane 1.
  void RenameInOtherSession() {
    auto* session = CreateComponent<TKDBSession>(Owner.get());
    session->WriteSessionName(u"Other");
    session->WriteLoginUser(u"Administrator");
    session->WriteLoginPassword(KString(DefaultAdministratorPassword));
    session->Open();
    auto* database = CreateComponent<TKDBDatabase>(session);
    database->WriteDatabaseName(u"OtherDB");
    database->WriteSessionName(u"Other");
    database->WriteDatabase(u"Pool");
    database->Open();
    RenameLaneOneThrough(u"Other", u"OtherDB", u"From another session", false);
  }
  // A dataset of Session's Database renames the diver of lane 1 to Diver, or appends Diver to
  // the name with Append.
  void RenameLaneOneThrough(const char16_t* Session, const char16_t* Database, const KString& Diver,
                            bool Append) {
    auto* table = CreateComponent<TKDBTable>(Owner.get());
    table->WriteSessionName(Session);
    table->WriteDatabaseName(Database);
    table->WriteTableName(u"Lanes");
    table->Open();
    ASSERT_TRUE(table->Locate(u"Lane", Variant(1)));
    table->Edit();
    TField* diver = table->FieldByName(u"Diver");
    diver->WriteAsString(Append ? diver->ReadAsString() + Diver : Diver);
    table->Post();
    table->Close();
  }
  // This session renames the diver of lane 1 through SQL and through a second dataset.
  void RenameInThisSession() {
    auto* query = CreateComponent<TKDBQuery>(Owner.get());
    query->WriteSessionName(u"Meet");
    query->WriteDatabaseName(u"DiveDB");
    query->WriteSQLText(u"UPDATE Lanes SET Diver = 'From SQL' WHERE Lane = 1");
    query->ExecSQL();
    RenameLaneOneThrough(u"Meet", u"DiveDB", u" here", true);
  }
  void RenameInChildProcess() {
    TForkedChild child;
    ASSERT_TRUE(ForkChild(child, [this](int, int) { RenameLaneOneInChild(FFolder); }));
    int status = 0;
    ASSERT_EQ(::waitpid(child.Pid, &status, 0), child.Pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child did not write";
  }
  // An update trigger on Lanes that adds a lane ahead of all others; made before Lanes opens.
  void MakeRenamingTrigger() {
    auto* query = CreateComponent<TKDBQuery>(Owner.get());
    query->WriteSessionName(u"Meet");
    query->WriteDatabaseName(u"DiveDB");
    query->WriteSQLText(
        u"CREATE TRIGGER LanesU AFTER UPDATE ON Lanes WHEN NewRow.Lane > 1 BEGIN "
        u"EXECUTE IMMEDIATE 'INSERT INTO Lanes VALUES (?, ''From the trigger'', ?)' "
        u"USING 100 + NewRow.Score, -NewRow.Score; END");
    query->ExecSQL();
  }

  // The window as reading it again shows it, the dataset left as that read leaves it.
  std::vector<std::string> WindowReadAgain() {
    Lanes->ReadWindowAgain();
    return Window();
  }

  bool WithTrigger = false;
  TRereadTable* Lanes = nullptr;  // owned by Owner
  TDataSource Source;
  TWindowLink Link;
};

// The record edited (counted from the window's end, which First or Last filled), its new score,
// what changes the table between the two posts, the filter the table is under, and whether an
// update trigger adds a row at each post.
struct TPostCase {
  const char* Name;
  bool FromLast;
  int32_t Lane;
  int32_t Score;
  void (PostedWindow::*Before)();
  const char* Filter;
  bool Trigger = false;
};

class PostedWindows : public PostedWindow, public ::testing::WithParamInterface<TPostCase> {
 public:
  void SetUp() override {
    WithTrigger = GetParam().Trigger;
    PostedWindow::SetUp();
  }
};

TEST_P(PostedWindows, ShowWhatAFreshReadShows) {
  const TPostCase& item = GetParam();
  if (*item.Filter) {
    Lanes->WriteFilter(FromUtf8(item.Filter));
    Lanes->WriteFiltered(true);
  }
  if (item.FromLast) {
    Lanes->Last();
    Lanes->MoveBy(item.Lane - kScoredLanes);
  } else {
    Lanes->First();
    Lanes->MoveBy(item.Lane - 1);
  }
  ASSERT_EQ(Lanes->FieldByName(u"Lane")->ReadAsInteger(), item.Lane);
  // A first post that keeps the record's place and key, then the case's change, then the post.
  Post(item.Lane * 10, u"First post");
  if (item.Before) (this->*item.Before)();
  Post(item.Score, u"Second post");
  const std::vector<std::string> shown = Window();
  Lanes->Refresh();
  EXPECT_EQ(shown, Window()) << "after the refresh";
  EXPECT_EQ(shown, WindowReadAgain()) << "read again";
  if (!*item.Filter) {
    EXPECT_EQ(Lanes->FieldByName(u"Lane")->ReadAsInteger(), item.Lane);
  }
}

const TPostCase PostCases[] = {
    {"KeepsItsPlace", false, 5, 55, nullptr, ""},
    {"KeepsItsKey", false, 5, 50, nullptr, ""},
    {"MovesForwardPastANeighbour", false, 5, 75, nullptr, ""},
    {"MovesBackPastANeighbour", false, 5, 25, nullptr, ""},
    {"MovesBackAtTheFirstRecord", false, 1, 5, nullptr, ""},
    {"MovesForwardAtTheWindowsLastRecord", false, 10, 105, nullptr, ""},
    {"MovesBackBeforeTheWindow", true, 11, 95, nullptr, ""},
    {"MovesOutOfTheWindow", false, 3, 150, nullptr, ""},
    {"AnotherSessionChangedAWindowedRow", false, 5, 55, &PostedWindow::RenameInOtherSession, ""},
    {"AnotherProcessChangedAWindowedRow", false, 5, 55, &PostedWindow::RenameInChildProcess, ""},
    {"ATriggerChangesAWindowedRow", false, 5, 55, nullptr, "", true},
    {"TheRecordLeavesTheFilter", false, 5, 500, nullptr, "Score < 300"},
    {"TheRecordLeavesTheFilterByAColumnNoIndexHolds", false, 5, 50, nullptr, "Diver <> 'Second post'"},
};

INSTANTIATE_TEST_SUITE_P(Posts, PostedWindows, ::testing::ValuesIn(PostCases),
                         [](const ::testing::TestParamInfo<TPostCase>& Info) {
                           return std::string(Info.param.Name);
                         });

// What changes the table after a post kept the window in place and before the refresh: the
// refresh shows the change, or keeps the window when nothing changed, and the next edit
// writes the record the dataset shows.
struct TRefreshCase {
  const char* Name;
  void (PostedWindow::*Between)();
  const char* LaneOne;  // the diver the refresh shows in lane 1
};

class RefreshedWindows : public PostedWindow, public ::testing::WithParamInterface<TRefreshCase> {};

TEST_P(RefreshedWindows, ShowWhatAFreshReadShowsAndEditTheShownRecord) {
  const TRefreshCase& item = GetParam();
  Lanes->First();
  Lanes->MoveBy(4);
  Post(50, u"Posted");
  if (item.Between) (this->*item.Between)();
  Lanes->Refresh();
  const std::vector<std::string> shown = Window();
  EXPECT_EQ(shown, WindowReadAgain());
  EXPECT_EQ(shown.front(), std::string("  1 ") + item.LaneOne + " 10");
  // Left on lane 5 by the refresh; the edit must change that record and no other.
  Lanes->Refresh();
  ASSERT_EQ(Lanes->FieldByName(u"Lane")->ReadAsInteger(), 5);
  Post(50, u"Edited after the refresh");
  EXPECT_EQ(Lanes->FieldByName(u"Lane")->ReadAsInteger(), 5);
  const std::vector<std::string> edited = WindowReadAgain();
  EXPECT_EQ(edited[4], "> 5 Edited after the refresh 50");
  EXPECT_EQ(edited.front(), shown.front());
}

const TRefreshCase RefreshCases[] = {
    {"NothingChanged", nullptr, "Diver 1"},
    {"AnotherSessionChangedAWindowedRow", &PostedWindow::RenameInOtherSession, "From another session"},
    {"AnotherProcessChangedAWindowedRow", &PostedWindow::RenameInChildProcess, "From the child"},
    {"ThisSessionChangedAWindowedRow", &PostedWindow::RenameInThisSession, "From SQL here"},
};

INSTANTIATE_TEST_SUITE_P(Refreshes, RefreshedWindows, ::testing::ValuesIn(RefreshCases),
                         [](const ::testing::TestParamInfo<TRefreshCase>& Info) {
                           return std::string(Info.param.Name);
                         });

// An edit cancelled, with or without values written to the record, after something changed the
// table while the record was in edit: the window shows what a fresh read shows, the record as
// the table holds it, and the next edit writes that record.
struct TCancelCase {
  const char* Name;
  bool Write;
  void (PostedWindow::*Between)();
  const char* LaneOne;  // the diver the window shows in lane 1 after the cancel
};

class CancelledWindows : public PostedWindow, public ::testing::WithParamInterface<TCancelCase> {};

TEST_P(CancelledWindows, ShowWhatAFreshReadShowsAndEditTheShownRecord) {
  const TCancelCase& item = GetParam();
  Lanes->First();
  Lanes->MoveBy(4);
  Post(50, u"Posted");
  Lanes->Edit();
  if (item.Write) {
    Lanes->FieldByName(u"Score")->WriteAsInteger(175);
    Lanes->FieldByName(u"Diver")->WriteAsString(u"Never posted");
  }
  if (item.Between) (this->*item.Between)();
  Lanes->Cancel();
  const std::vector<std::string> shown = Window();
  EXPECT_EQ(shown, WindowReadAgain());
  EXPECT_EQ(shown.front(), std::string("  1 ") + item.LaneOne + " 10");
  EXPECT_EQ(shown[4], "> 5 Posted 50");
  Post(50, u"Edited after the cancel");
  const std::vector<std::string> edited = WindowReadAgain();
  EXPECT_EQ(edited[4], "> 5 Edited after the cancel 50");
  EXPECT_EQ(edited.front(), shown.front());
}

const TCancelCase CancelCases[] = {
    {"NothingWrittenNothingChanged", false, nullptr, "Diver 1"},
    {"ValuesWrittenNothingChanged", true, nullptr, "Diver 1"},
    {"NothingWrittenAnotherSessionChangedAWindowedRow", false, &PostedWindow::RenameInOtherSession,
     "From another session"},
    {"ValuesWrittenAnotherProcessChangedAWindowedRow", true, &PostedWindow::RenameInChildProcess,
     "From the child"},
    {"NothingWrittenAnotherProcessChangedAWindowedRow", false, &PostedWindow::RenameInChildProcess,
     "From the child"},
    {"NothingWrittenThisSessionChangedAWindowedRow", false, &PostedWindow::RenameInThisSession,
     "From SQL here"},
};

INSTANTIATE_TEST_SUITE_P(Cancels, CancelledWindows, ::testing::ValuesIn(CancelCases),
                         [](const ::testing::TestParamInfo<TCancelCase>& Info) {
                           return std::string(Info.param.Name);
                         });

}  // namespace
}  // namespace kdb::testing
