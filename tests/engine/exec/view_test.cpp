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
  const auto create = [&](int Level, const std::string& Over) {
    Query(FromUtf8("CREATE VIEW V" + std::to_string(Level) + " AS SELECT ID, Score FROM " + Over +
                   " WHERE Score > " + std::to_string(Level * 10)));
  };
  Query(u"CREATE VIEW V1 AS SELECT ID, Score FROM Divers");
  for (int level = 2; level <= 6; ++level) create(level, "V" + std::to_string(level - 1));
  EXPECT_EQ(Query(u"SELECT ID FROM V6 ORDER BY ID"), (Lines{"1", "3"}));
  EXPECT_EQ(Rows(*OpenView(u"V6")), (Lines{"1|70", "3|81"}));
  // A seventh could never be read: it is not made.
  EXPECT_EQ(Refusal([&] { create(7, "V6"); }),
            "902@0:0 An error occurred with the view V7 (Views cannot be nested more than 6 levels deep)");
  // Renaming views (their readers keep the names they were written with) can still put one
  // seven deep, as can a catalog written before the limit: reading it is refused.
  Query(u"CREATE VIEW Shallow AS SELECT ID, Score FROM Divers");
  create(7, "Shallow");
  Query(u"RENAME VIEW Shallow TO Gone");
  Query(u"RENAME VIEW V6 TO Shallow");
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

// Parameters reach every query nested in the statement: a derived table's query (live or
// built into a result table, joined, nested, over a view), scalar, IN and EXISTS sub-queries,
// and the outer WHERE over a view. Each statement runs twice with other values, so a result
// kept from the first run (or built at preparation, before any value was bound) would show.
TEST_F(Views, ParametersReachDerivedTablesAndSubQueriesAtEveryRun) {
  Query(u"CREATE VIEW Strong AS SELECT ID, Name, Team FROM Divers WHERE Score > 60");
  struct Case {
    const char16_t* Text;
    std::vector<const char16_t*> First;
    Lines FirstRows;
    std::vector<const char16_t*> Second;
    Lines SecondRows;
  };
  const Case cases[] = {
      {u"SELECT s.Name FROM (SELECT Name FROM Divers WHERE Team = ?) s ORDER BY s.Name",
       {u"1"},
       {"Ann", "Cid"},
       {u"2"},
       {"Bob"}},
      {u"SELECT s.Team, s.Total FROM (SELECT Team, SUM(Score) AS Total FROM Divers WHERE Score > ? GROUP BY "
       u"Team) s",
       {u"60"},
       {"1|151"},
       {u"50"},
       {"1|151", "2|55"}},
      {u"SELECT t.Name, s.Name FROM Teams t INNER JOIN (SELECT Name, Team FROM Divers WHERE Score < ?) s "
       u"ON s.Team = t.ID ORDER BY s.Name",
       {u"60"},
       {"Eels|Bob"},
       {u"80"},
       {"Sharks|Ann", "Eels|Bob"}},
      {u"SELECT x.Name FROM (SELECT s.Name FROM (SELECT Name, Score FROM Divers WHERE Team = ?) s "
       u"WHERE s.Score > ?) x ORDER BY x.Name",
       {u"1", u"75"},
       {"Cid"},
       {u"1", u"0"},
       {"Ann", "Cid"}},
      {u"SELECT v.Name FROM (SELECT Name FROM Strong WHERE Team = ?) v ORDER BY v.Name",
       {u"1"},
       {"Ann", "Cid"},
       {u"2"},
       Lines{}},
      {u"SELECT s.Name FROM (SELECT Name FROM Divers WHERE Team IN (SELECT ID FROM Teams WHERE Name = ?)) s "
       u"ORDER BY s.Name",
       {u"Eels"},
       {"Bob"},
       {u"Sharks"},
       {"Ann", "Cid"}},
      {u"SELECT d.Name FROM Divers d WHERE EXISTS "
       u"(SELECT x.Team FROM (SELECT Team FROM Divers WHERE Score > ?) x WHERE x.Team = d.Team) "
       u"ORDER BY d.Name",
       {u"80"},
       {"Ann", "Cid"},
       {u"50"},
       {"Ann", "Bob", "Cid"}},
      {u"SELECT s.Name FROM (SELECT Name, Team FROM Divers) s WHERE s.Team = ? ORDER BY s.Name",
       {u"2"},
       {"Bob"},
       {u"1"},
       {"Ann", "Cid"}},
      {u"SELECT Name FROM Strong WHERE Team = ? ORDER BY Name", {u"1"}, {"Ann", "Cid"}, {u"2"}, Lines{}},
      {u"SELECT Name FROM Divers WHERE Team = (SELECT ID FROM Teams WHERE Name = ?) ORDER BY Name",
       {u"Eels"},
       {"Bob"},
       {u"Sharks"},
       {"Ann", "Cid"}},
      {u"SELECT Name, (SELECT Name FROM Teams WHERE ID = ?) FROM Divers WHERE ID = 1",
       {u"1"},
       {"Ann|Sharks"},
       {u"2"},
       {"Ann|Eels"}},
      {u"SELECT Name FROM Divers WHERE Team IN (SELECT ID FROM Teams WHERE Name = ?) ORDER BY Name",
       {u"Eels"},
       {"Bob"},
       {u"Sharks"},
       {"Ann", "Cid"}},
      {u"SELECT Name FROM Divers WHERE EXISTS (SELECT ID FROM Teams WHERE Name = ?) ORDER BY Name",
       {u"Eels"},
       {"Ann", "Bob", "Cid"},
       {u"Carp"},
       Lines{}},
      {u"SELECT d.Name FROM Divers d WHERE EXISTS "
       u"(SELECT ID FROM Teams t WHERE t.ID = d.Team AND t.Name = ?) ORDER BY d.Name",
       {u"Eels"},
       {"Bob"},
       {u"Sharks"},
       {"Ann", "Cid"}},
  };
  for (const Case& item : cases) {
    TKDBLocalStatementManager* statement = Prepare(item.Text);
    auto run = [&](const std::vector<const char16_t*>& Values) {
      for (size_t index = 0; index < Values.size(); ++index)
        statement->ReadParamValues()->ReadItems(static_cast<int32_t>(index))->WriteAsString(Values[index]);
      std::unique_ptr<TKDBCursor> cursor(statement->Execute());
      return cursor != nullptr ? Rows(*cursor) : Lines{"no cursor"};
    };
    EXPECT_EQ(run(item.First), item.FirstRows) << ToUtf8(item.Text);
    EXPECT_EQ(run(item.Second), item.SecondRows) << ToUtf8(item.Text);
    Free(statement);
  }
}

// A view's result built again because a table it reads changed (found while the enclosing
// statement runs, not when a cursor is asked for) starts its running sums afresh, as a derived
// table's does when its parameter or a source changed.
TEST_F(Views, ARebuiltViewStartsItsRunningSumsAfresh) {
  Query(u"CREATE VIEW Totals AS SELECT Team, RUNSUM(Score) AS Running FROM Divers GROUP BY Team");
  const std::pair<const char16_t*, std::vector<Lines>> cases[] = {
      {u"SELECT * FROM Totals ORDER BY Team", {{"1|151", "2|206"}, {"1|151", "2|207"}, {"1|151", "2|208"}}},
      {u"SELECT * FROM (SELECT Team, RUNSUM(Score) AS Running FROM Divers WHERE Score > ? GROUP BY Team) s "
       u"ORDER BY Team",
       {{"1|151", "2|206"}, {"1|151", "2|207"}, {"1|151", "2|208"}}},
  };
  int32_t id = 10;
  for (const auto& [text, runs] : cases) {
    TKDBLocalStatementManager* statement = Prepare(text);
    for (const Lines& rows : runs) {
      if (statement->ReadParamValues()->ReadCount() > 0)
        statement->ReadParamValues()->ReadItems(0)->WriteAsString(u"0");
      std::unique_ptr<TKDBCursor> cursor(statement->Execute());
      EXPECT_EQ(Rows(*cursor), rows) << ToUtf8(text);
      cursor.reset();
      Insert(u"Divers", {++id, "New", 2, 1});
    }
    Free(statement);
    Query(u"DELETE FROM Divers WHERE ID > 10");
  }
}

// The same for data changes: INSERT ... SELECT over a derived table, and DELETE whose IN
// sub-query reads one, each run twice with other values.
TEST_F(Views, ParametersReachDerivedTablesOfDataChanges) {
  Query(u"CREATE TABLE Picked (Name VARCHAR(30))");
  const std::pair<const char16_t*, std::vector<std::pair<const char16_t*, int32_t>>> cases[] = {
      {u"INSERT INTO Picked (Name) SELECT s.Name FROM (SELECT Name FROM Divers WHERE Team = ?) s",
       {{u"1", 2}, {u"2", 1}}},
      {u"DELETE FROM Picked WHERE Name IN (SELECT s.Name FROM (SELECT Name FROM Divers WHERE Team = ?) s)",
       {{u"2", 1}, {u"1", 2}}},
  };
  for (const auto& [text, runs] : cases) {
    TKDBLocalStatementManager* statement = Prepare(text);
    for (const auto& [team, affected] : runs) {
      statement->ReadParamValues()->ReadItems(0)->WriteAsString(team);
      std::unique_ptr<TKDBCursor>(statement->Execute()).reset();
      EXPECT_EQ(statement->ReadAffectedRowCount(), affected) << ToUtf8(text) << " " << ToUtf8(team);
    }
    Free(statement);
  }
  EXPECT_EQ(Query(u"SELECT Name FROM Picked"), Lines{});
}

// A derived table's result is kept while its parameter and its sources stay the same, and built
// again when either changed: the result table's own counter moves only at a build.
TEST_F(Views, ADerivedResultIsKeptUntilItsParameterOrASourceChanges) {
  TKDBLocalStatementManager* statement = Prepare(
      u"SELECT s.Total FROM (SELECT Team, SUM(Score) AS Total FROM Divers WHERE Score > ? GROUP BY Team) s "
      u"WHERE s.Team = 1");
  TKDBExprToken* derived =
      statement->ReadStatement().ReadTokens()->ReadArgument(QueryFromSlot)->ReadArgument(0);
  auto run = [&](const char16_t* Score) {
    statement->ReadParamValues()->ReadItems(0)->WriteAsString(Score);
    std::unique_ptr<TKDBCursor> cursor(statement->Execute());
    Lines rows = Rows(*cursor);
    auto* value = dynamic_cast<TKDBCursorValue*>(derived->ReadValue());
    auto* result = dynamic_cast<TKDBQueryResultTableManager*>(value->ReadCursor()->ReadTableManager());
    EXPECT_NE(result, nullptr) << "the derived result is read from its result table";
    return std::pair{rows, result != nullptr ? result->TKDBTableManager::ReadUpdateCounter() : -1};
  };
  const auto [first, firstBuild] = run(u"60");
  EXPECT_EQ(first, Lines{"151"});
  EXPECT_EQ(run(u"60"), std::pair(Lines{"151"}, firstBuild)) << "same value, same sources: kept";
  const auto [other, otherBuild] = run(u"75");
  EXPECT_EQ(other, Lines{"81"});
  EXPECT_NE(otherBuild, firstBuild) << "another value: built again";
  Insert(u"Divers", {4, "Dee", 1, 90});
  const auto [grown, grownBuild] = run(u"75");
  EXPECT_EQ(grown, Lines{"171"});
  EXPECT_NE(grownBuild, otherBuild) << "a source changed: built again";
  Free(statement);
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
