// Views and derived tables as query sources and as cursors opened through the database: a view
// over a table or over other views, updateable views written through (also by a live query
// over them), the nesting limit, and the view's result following writes that another session
// makes to its tables.
#include <gtest/gtest.h>

#include "engine/catalog/kdbconfig_schema.h"
#include "engine/local/kdblocal_eval.h"
#include "platform/os/osfile.h"
#include "tests/engine/exec/query_helpers.h"
#include "tests/engine/exec/refusal_helpers.h"

namespace kdb::testing {
namespace {

using Lines = std::vector<std::string>;

class Views : public QueryTest {
 protected:
  void SetUp() override {
    RegisterDDLHandlers();
    QueryTest::SetUp();
    Tables(BuildMeet);
    Insert(u"Teams", {1, "Sharks"});
    Insert(u"Teams", {2, "Eels"});
    Insert(u"Divers", {1, "Ann", 1, 70});
    Insert(u"Divers", {2, "Bob", 2, 55});
    Insert(u"Divers", {3, "Cid", 1, 81});
  }

  std::unique_ptr<TKDBCursor> OpenView(const KString& Name, bool ReadOnly = false) {
    return std::unique_ptr<TKDBCursor>(Database->OpenTable(KString(), Name, ReadOnly, false));
  }

  // Sets column Column of the row the cursor stands on to Text and writes the row back.
  static bool UpdateCurrent(TKDBCursor& Cursor, int32_t Column, const char* Text) {
    std::unique_ptr<TKDBCursorRow> row = Cursor.CreateRow(true);
    Cursor.GetCurrentRow(*row, false);
    Cursor.GetCurrentRow(*row, true);
    row->ReadValues().GetValue(Column)->WriteAsString(FromUtf8(Text));
    return Cursor.Update(*row);
  }
};

TEST_F(Views, ViewsDerivedTablesAndViewsOverViewsAnswerQueries) {
  Query(u"CREATE VIEW Strong AS SELECT ID, Name, Team FROM Divers WHERE Score > 60");
  Query(
      u"CREATE VIEW TeamTotals AS SELECT Team, COUNT(*) AS Divers, SUM(Score) AS Total FROM Divers GROUP BY "
      u"Team");
  Query(u"CREATE VIEW StrongSharks AS SELECT Name FROM Strong WHERE Team = 1");
  const std::pair<const char16_t*, Lines> cases[] = {
      {u"SELECT Name FROM Strong ORDER BY Name", {"Ann", "Cid"}},
      {u"SELECT * FROM TeamTotals ORDER BY Team", {"1|2|151", "2|1|55"}},
      {u"SELECT Name FROM StrongSharks ORDER BY Name", {"Ann", "Cid"}},
      {u"SELECT t.Name, v.Total FROM TeamTotals v INNER JOIN Teams t ON t.ID = v.Team ORDER BY v.Total",
       {"Eels|55", "Sharks|151"}},
      {u"SELECT d.Name, t.Name FROM Divers d INNER JOIN Teams t ON t.ID = d.Team WHERE d.Score < 60",
       {"Bob|Eels"}},
      {u"SELECT d.Name FROM Divers d INNER JOIN TeamTotals t ON t.Team = d.Team WHERE t.Total < 60", {"Bob"}},
      {u"SELECT s.Name FROM (SELECT Name, Score FROM Divers WHERE Score < 75) s ORDER BY s.Score",
       {"Bob", "Ann"}},
      {u"SELECT MAX(Total) FROM (SELECT Team, SUM(Score) AS Total FROM Strong s2 INNER JOIN Divers d2 "
       u"ON d2.ID = s2.ID GROUP BY Team) x",
       {"151"}},
  };
  for (const auto& [text, rows] : cases) EXPECT_EQ(Query(text), rows) << ToUtf8(text);
}

TEST_F(Views, AnUpdateableViewWritesToItsTableAndOthersAreReadOnly) {
  Query(u"CREATE VIEW Strong AS SELECT ID, Name FROM Divers WHERE Score > 60");
  Query(u"CREATE VIEW TeamTotals AS SELECT Team, SUM(Score) AS Total FROM Divers GROUP BY Team");
  {
    std::unique_ptr<TKDBCursor> strong = OpenView(u"Strong");
    EXPECT_FALSE(strong->ReadReadOnly());
    EXPECT_EQ(Rows(*strong), (Lines{"1|Ann", "3|Cid"}));
    strong->First();
    ASSERT_TRUE(UpdateCurrent(*strong, 2, "Anna"));
  }
  EXPECT_EQ(Query(u"SELECT Name FROM Divers WHERE ID = 1"), Lines{"Anna"});
  // Two cursors over the view at once each show the view's rows.
  std::unique_ptr<TKDBCursor> first = OpenView(u"Strong");
  std::unique_ptr<TKDBCursor> second = OpenView(u"Strong");
  EXPECT_EQ(Rows(*second), (Lines{"1|Anna", "3|Cid"}));
  EXPECT_EQ(Rows(*first), (Lines{"1|Anna", "3|Cid"}));
  second.reset();
  EXPECT_EQ(Rows(*first), (Lines{"1|Anna", "3|Cid"}));
  first.reset();
  // Read-only as asked, and always over a grouped result, whatever was asked.
  EXPECT_TRUE(OpenView(u"Strong", true)->ReadReadOnly());
  std::unique_ptr<TKDBCursor> totals = OpenView(u"TeamTotals");
  EXPECT_TRUE(totals->ReadReadOnly());
  EXPECT_EQ(ToUtf8(totals->ReadName()), "TeamTotals");
  EXPECT_EQ(Rows(*totals), (Lines{"1|151", "2|55"}));
  totals->First();
  EXPECT_EQ(Refusal([&] { UpdateCurrent(*totals, 1, "9"); }),
            "1000@0:0 An error occurred with the cursor TeamTotals (An attempt was made to update a "
            "read-only cursor)");
}

TEST_F(Views, AViewWithCheckRefusesRowsItWouldNotShow) {
  Query(u"CREATE VIEW Strong AS SELECT ID, Name, Score FROM Divers WHERE Score > 60 WITH CHECK OPTION");
  std::unique_ptr<TKDBCursor> strong = OpenView(u"Strong");
  strong->First();
  EXPECT_EQ(Refusal([&] { UpdateCurrent(*strong, 4, "10"); }).substr(0, 4), "1009");
  EXPECT_TRUE(UpdateCurrent(*strong, 4, "99"));
  EXPECT_EQ(Query(u"SELECT Score FROM Divers WHERE ID = 1"), Lines{"99"});
}

TEST_F(Views, SixNestedViewsWorkAndTheSeventhIsRefused) {
  Query(u"CREATE VIEW V1 AS SELECT ID, Score FROM Divers");
  for (int level = 2; level <= 7; ++level)
    Query(FromUtf8("CREATE VIEW V" + std::to_string(level) + " AS SELECT ID, Score FROM V" +
                   std::to_string(level - 1) + " WHERE Score > " + std::to_string(level * 10)));
  EXPECT_EQ(Query(u"SELECT ID FROM V6 ORDER BY ID"), (Lines{"1", "3"}));
  EXPECT_EQ(Rows(*OpenView(u"V6")), (Lines{"1|70", "3|81"}));
  EXPECT_EQ(Refusal([&] { OpenView(u"V7"); }),
            "902@0:0 An error occurred with the view V7 (Views cannot be nested more than 6 levels deep)");
  EXPECT_EQ(Refusal([&] { Query(u"SELECT ID FROM V7"); }).substr(0, 3), "902");
  // The refusals left nothing open: the views can still be dropped.
  Query(u"DROP VIEW V7");
}

TEST_F(Views, AWriteByAnotherSessionRebuildsTheViewsNextExecution) {
  Query(u"CREATE VIEW TeamTotals AS SELECT Team, SUM(Score) AS Total FROM Divers GROUP BY Team");
  TKDBLocalStatementManager* statement = Prepare(u"SELECT Total FROM TeamTotals WHERE Team = 2");
  auto run = [&] {
    std::unique_ptr<TKDBCursor> cursor(statement->Execute());
    return Rows(*cursor);
  };
  EXPECT_EQ(run(), Lines{"55"});
  {
    TKDBMixedSessionManager& other = OpenFullSession();
    LoginAsAdministrator(other);
    auto* otherDatabase = static_cast<TKDBLocalDatabaseManager*>(other.OpenDatabase(u"Meet", ltShared));
    std::unique_ptr<TKDBCursor> divers(otherDatabase->OpenTable(KString(), u"Divers", false, false));
    std::unique_ptr<TKDBCursorRow> row = divers->CreateRow(true);
    divers->InitializeRow(*row);
    const char* cells[] = {"4", "Dee", "2", "40"};
    for (int32_t index = 0; index < 4; ++index)
      row->ReadValues().GetValue(index + 1)->WriteAsString(FromUtf8(cells[index]));
    ASSERT_TRUE(divers->Insert(*row));
    divers.reset();
    otherDatabase->Close(false);
  }
  EXPECT_EQ(run(), Lines{"95"});
  Free(statement);
}

// A cursor over a view's result still open when the database is closed at once: the cursor
// gives back its managers before they close, and the view's result table goes with the view.
TEST_F(Views, TheCloseDropsTheResultOfAViewStillRead) {
  Query(u"CREATE VIEW TeamTotals AS SELECT Team, SUM(Score) AS Total FROM Divers GROUP BY Team");
  std::unique_ptr<TKDBCursor> totals = OpenView(u"TeamTotals");
  EXPECT_EQ(Rows(*totals), (Lines{"1|151", "2|55"}));
  TKDBSchemaList* temporary = Database->ReadCatalog()->ReadDefaultSchema()->ReadTemporaryTables();
  EXPECT_EQ(temporary->ReadCount(), 1);
  totals.release();  // the database frees its cursors as it closes
  Database->Close(true);
  Database = nullptr;
  EXPECT_EQ(temporary->ReadCount(), 0);
  EXPECT_TRUE(os::FindFiles(FFolder + u"temp/*", true).empty());
}

// A live query over an updateable view (or a chain of them) stands on the table at the end of
// the chain and writes through, its conditions reading the rows as the views show them; a view
// that is not updateable always gives a read-only copy.
TEST_F(Views, ALiveQueryOverAnUpdateableViewIsWritableAndOthersAreCopies) {
  Query(u"CREATE VIEW Strong AS SELECT ID, Name, Team, Score * 2 AS Twice FROM Divers WHERE Score > 60");
  Query(u"CREATE VIEW StrongSharks AS SELECT ID, Name, Twice FROM Strong WHERE Team = 1");
  Query(u"CREATE VIEW HighTwice AS SELECT ID, Twice FROM Strong WHERE Twice > 150");
  Query(u"CREATE VIEW TeamTotals AS SELECT Team, SUM(Score) AS Total FROM Divers GROUP BY Team");
  // Sub-queries of a view read the row of the view's own source, one level down or two.
  Query(u"CREATE VIEW Named AS SELECT ID, Name, (SELECT Name FROM Teams WHERE Teams.ID = Divers.Team) AS TeamName "
        u"FROM Divers");
  Query(u"CREATE VIEW Everyone AS SELECT ID, Team FROM Divers");
  Query(u"CREATE VIEW EveryoneNamed AS SELECT ID, (SELECT Name FROM Teams WHERE Teams.ID = Everyone.Team) AS TeamName "
        u"FROM Everyone");
  struct Case {
    const char16_t* Text;
    bool Live;
    Lines Expected;
  };
  for (const Case& each : {
           Case{u"SELECT ID, Name, Twice + 1 FROM Strong WHERE ID > 1", true, {"3|Cid|163"}},
           Case{u"SELECT Name, Twice FROM StrongSharks", true, {"Ann|140", "Cid|162"}},
           // A condition on what the view computes reads each row as the view shows it.
           Case{u"SELECT ID FROM Strong WHERE Twice > 150", true, {"3"}},
           Case{u"SELECT ID, Name FROM Strong WHERE Twice = 140 OR (ID = 3 AND Twice + 0 < 200)", true,
                {"1|Ann", "3|Cid"}},
           Case{u"SELECT ID FROM Strong WHERE Twice > 150 ORDER BY Name", false, {"3"}},
           Case{u"SELECT ID, Twice FROM HighTwice", true, {"3|162"}},
           Case{u"SELECT Name, TeamName FROM Named WHERE ID > 1", true, {"Bob|Eels", "Cid|Sharks"}},
           Case{u"SELECT ID, Twice FROM Strong ORDER BY ID", true, {"1|140", "3|162"}},
           Case{u"SELECT ID FROM Everyone RANGE 2 TO 3", true, {"2", "3"}},
           Case{u"SELECT ID, TeamName FROM EveryoneNamed", true, {"1|Sharks", "2|Eels", "3|Sharks"}},
           Case{u"SELECT Team, Total FROM TeamTotals", false, {"1|151", "2|55"}},
       }) {
    TKDBLocalStatementManager* statement = Prepare(each.Text);
    std::unique_ptr<TKDBCursor> cursor(statement->Execute());
    EXPECT_EQ(statement->ReadLiveResult(), each.Live) << ToUtf8(each.Text);
    EXPECT_EQ(cursor->ReadReadOnly(), !each.Live) << ToUtf8(each.Text);
    EXPECT_EQ(Rows(*cursor), each.Expected) << ToUtf8(each.Text);
    cursor.reset();
    Free(statement);
  }

  // Opened as a table, the view shows its expressions the same way.
  EXPECT_EQ(Rows(*OpenView(u"Strong")), (Lines{"1|Ann|1|140", "3|Cid|1|162"}));

  TKDBLocalStatementManager* statement = Prepare(u"SELECT ID, Name, Twice FROM StrongSharks WHERE ID = 3");
  statement->WriteWantExecutionPlan(true);
  std::unique_ptr<TKDBCursor> cursor(statement->Execute());
  const std::string plan = ToUtf8(statement->ReadExecutionPlan());
  EXPECT_NE(plan.find("The result set was sensitive"), std::string::npos) << plan;
  EXPECT_NE(plan.find("The following filter condition was applied to the StrongSharks table:"), std::string::npos)
      << plan;
  cursor->First();
  ASSERT_TRUE(UpdateCurrent(*cursor, 2, "Cyd"));
  EXPECT_EQ(Rows(*cursor), Lines{"3|Cyd|162"});
  cursor.reset();
  Free(statement);
  EXPECT_EQ(Query(u"SELECT Name FROM Divers WHERE ID = 3"), Lines{"Cyd"});
}

TEST_F(Views, ALiveQueryOverAViewWithCheckStaysConstrained) {
  Query(u"CREATE VIEW Strong AS SELECT ID, Name, Score FROM Divers WHERE Score > 60 WITH CHECK OPTION");
  TKDBLocalStatementManager* statement = Prepare(u"SELECT ID, Score FROM Strong");
  std::unique_ptr<TKDBCursor> cursor(statement->Execute());
  ASSERT_TRUE(statement->ReadLiveResult());
  cursor->First();
  EXPECT_EQ(Refusal([&] { UpdateCurrent(*cursor, 4, "10"); }).substr(0, 4), "1009");
  EXPECT_TRUE(UpdateCurrent(*cursor, 4, "99"));
  cursor.reset();
  Free(statement);
  EXPECT_EQ(Query(u"SELECT Score FROM Divers WHERE ID = 1"), Lines{"99"});
}

}  // namespace
}  // namespace kdb::testing
