// Live query results whose select lists hold expressions: the cursor stands straight on the
// source table and computes each expression from the row it reads, also after the row was
// edited through that cursor; expressions are read-only and named after their place.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tests/engine/exec/query_helpers.h"
#include "tests/engine/exec/refusal_helpers.h"
#include "tests/support/kdb_errorcode.h"

namespace kdb::testing {
namespace {

using Texts = std::vector<std::string>;

class LiveQueries : public QueryTest {
 protected:
  void SetUp() override {
    QueryTest::SetUp();
    Tables(BuildMeet);
    for (const auto& row : std::vector<std::vector<Cell>>{{1, "Ann", 10, 70},
                                                           {2, "Bob", 20, 55},
                                                           {3, "Cid", 10, 90},
                                                           {4, "Eve", 30, Cell::NullCell()}})
      Insert(u"Divers", row);
    Insert(u"Teams", {10, "Red"});
    Insert(u"Teams", {20, "Blue"});
  }

  // A live cursor over Text; the statement stays prepared until the fixture frees it.
  std::unique_ptr<TKDBCursor> OpenLive(const KString& Text) {
    Statement = Prepare(Text);
    std::unique_ptr<TKDBCursor> cursor(Statement->Execute());
    EXPECT_TRUE(Statement->ReadLiveResult()) << ToUtf8(Text);
    return cursor;
  }
  void TearDown() override {
    if (Statement != nullptr) Free(Statement);
    QueryTest::TearDown();
  }

  // Sets column Name of the row Cursor stands on to Text and posts it as an edit does.
  static void EditCurrent(TKDBCursor& Cursor, const KString& Name, const KString& Text) {
    std::unique_ptr<TKDBCursorRow> row = Cursor.CreateRow(true);
    Cursor.GetCurrentRow(*row, false);
    Cursor.GetCurrentRow(*row, true);
    TKDBCursorColumn* column = Cursor.ReadCursorColumns().FindByName(Name, true);
    row->ReadValues().GetValue(column->ReadSourceColumn()->ReadPosition())->WriteAsString(Text);
    ASSERT_TRUE(Cursor.Update(*row));
  }

  TKDBLocalStatementManager* Statement = nullptr;
};

TEST_F(LiveQueries, ExpressionColumnsFollowEachRow) {
  struct Case {
    const char16_t* Text;
    Texts Expected;
  };
  for (const Case& each : {
           Case{u"SELECT ID, Score * 2 + 1 FROM Divers", {"1|141", "2|111", "3|181", "4|NULL"}},
           Case{u"SELECT UPPER(Name), ID FROM Divers WHERE Team = 10", {"ANN|1", "CID|3"}},
           Case{u"SELECT ID, CASE WHEN Score > 60 THEN 'high' WHEN Score IS NULL THEN 'none' ELSE 'low' END "
                u"FROM Divers",
                {"1|high", "2|low", "3|high", "4|none"}},
           Case{u"SELECT Name || '/' || CAST(Team AS VARCHAR(5)) FROM Divers WHERE ID < 3", {"Ann/10", "Bob/20"}},
           // Sub-queries and constants are worked out once per row read.
           Case{u"SELECT ID, (SELECT Name FROM Teams WHERE Teams.ID = Divers.Team) FROM Divers",
                {"1|Red", "2|Blue", "3|Red", "4|NULL"}},
           Case{u"SELECT ID, 7 FROM Divers WHERE ID = 2", {"2|7"}},
           // A sub-query is live too, its own expression worked out from its own row.
           Case{u"SELECT ID, (SELECT Name || '!' FROM Teams WHERE Teams.ID = Divers.Team) FROM Divers WHERE ID < 3",
                {"1|Red!", "2|Blue!"}},
       }) {
    std::unique_ptr<TKDBCursor> cursor = OpenLive(each.Text);
    EXPECT_EQ(Rows(*cursor), each.Expected) << ToUtf8(each.Text);
    cursor.reset();
    Free(Statement);
    Statement = nullptr;
  }
}

// Two cursors of one live statement walk its rows in opposite directions: each row read shows
// that cursor's row and the expressions worked out from it, whichever cursor moved last (a
// sub-query reads the statement's source, which both cursors share).
TEST_F(LiveQueries, TwoCursorsOfOneStatementEachShowTheirOwnRow) {
  auto shown = [](TKDBCursor& Cursor) {
    std::unique_ptr<TKDBCursorRow> row = Cursor.CreateRow(true);
    Cursor.GetCurrentRow(*row, false);
    std::string text;
    TKDBCursorColumns& columns = Cursor.ReadCursorColumns();
    for (int32_t index = 0; index < columns.ReadCount(); ++index) {
      TKDBValue* value =
          row->ReadValues().GetValue(columns.GetCursorColumn(index)->ReadSourceColumn()->ReadPosition());
      text += (index > 0 ? "|" : "") + (value->ReadNull() ? std::string("NULL") : ToUtf8(value->ReadAsString()));
    }
    return text;
  };
  for (const char16_t* text :
       {u"SELECT ID, Name, Score * 2 FROM Divers",
        u"SELECT ID, Score * 2, (SELECT Name FROM Teams WHERE Teams.ID = Divers.Team) FROM Divers"}) {
    SCOPED_TRACE(ToUtf8(text));
    std::unique_ptr<TKDBCursor> forward = OpenLive(text);
    const Texts rows = Rows(*forward);
    ASSERT_EQ(rows.size(), 4u);
    std::unique_ptr<TKDBCursor> backward(Statement->Execute());
    forward->First();
    backward->Last();
    for (size_t step = 0; step < rows.size(); ++step) {
      EXPECT_EQ(shown(*forward), rows[step]);
      EXPECT_EQ(shown(*backward), rows[rows.size() - 1 - step]);
      EXPECT_EQ(shown(*forward), rows[step]) << "after the other cursor's read";
      forward->Next();
      backward->Prior();
    }
    forward.reset();
    backward.reset();
    Free(Statement);
    Statement = nullptr;
  }
}

TEST_F(LiveQueries, ExpressionColumnsAreNamedByPlaceReadOnlyAndFollowAnEdit) {
  std::unique_ptr<TKDBCursor> cursor = OpenLive(
      u"SELECT ID, Score, Score * 2 AS Twice, (SELECT Name FROM Teams WHERE Teams.ID = Divers.Team) AS TeamName, "
      u"Team FROM Divers WHERE ID < 3");
  EXPECT_FALSE(cursor->ReadReadOnly());
  TKDBCursorTableColumn* twice = cursor->ReadCursorColumns().FindByName(u"Twice", true)->ReadSourceColumn();
  TKDBCursorTableColumn* team = cursor->ReadCursorColumns().FindByName(u"TeamName", true)->ReadSourceColumn();
  EXPECT_EQ(ToUtf8(twice->ReadName()), "__Column-1");
  EXPECT_EQ(ToUtf8(team->ReadName()), "__Column-2");
  EXPECT_TRUE(twice->ReadReadOnly() && twice->ReadComputed());
  EXPECT_TRUE(team->ReadReadOnly() && team->ReadGenerated());

  cursor->First();
  EditCurrent(*cursor, u"Score", u"10");
  EditCurrent(*cursor, u"Team", u"20");
  std::unique_ptr<TKDBCursorRow> row = cursor->CreateRow(true);
  cursor->GetCurrentRow(*row, false);
  EXPECT_EQ(row->ReadValues().GetValue(twice->ReadPosition())->ReadAsInteger(), 20);
  EXPECT_EQ(ToUtf8(row->ReadValues().GetValue(team->ReadPosition())->ReadAsString()), "Blue");
  EXPECT_EQ(Rows(*cursor), (Texts{"1|10|20|Blue|20", "2|55|110|Blue|20"}));
  EXPECT_EQ(Query(u"SELECT Score, Team FROM Divers WHERE ID = 1"), Texts{"10|20"});
}

// A value written into a generated column would be lost with the row: the write is refused,
// for an edit and for a new row, and nothing reaches the table. (A computed column's value is
// its expression's whatever is written; the dataset refuses both kinds, see the component tests.)
// A second execution's cursor names the same origins (kept with the statement's plan).
TEST_F(LiveQueries, StoredColumnsNameTheirOriginAndExpressionsKeepTheirText) {
  std::unique_ptr<TKDBCursor> cursor = OpenLive(u"SELECT id, name AS Diver, score * 2, Team FROM Divers");
  const struct {
    const char* Origin;
    bool Key;
  } expected[] = {{"Divers.ID", true}, {"Divers.Name", false}, {"", false}, {"Divers.Team", false}};
  for (int32_t execution = 1; execution <= 2; ++execution) {
    SCOPED_TRACE("execution " + std::to_string(execution));
    if (execution > 1) cursor.reset(Statement->Execute());
    TKDBCursorColumns& columns = cursor->ReadCursorColumns();
    ASSERT_EQ(columns.ReadCount(), 4);
    for (int32_t index = 0; index < 4; ++index) {
      const TKDBCursorTableColumn& source = *columns.GetCursorColumn(index)->ReadSourceColumn();
      EXPECT_EQ(ToUtf8(source.ReadOrigin()), expected[index].Origin) << index;
      EXPECT_EQ(source.ReadOriginKey(), expected[index].Key) << index;
      EXPECT_FALSE(source.ReadOriginUnique()) << index;
    }
  }
  // The computed column's select item keeps its text, in the names the cursor shows.
  TKDBExprToken* select = Statement->ReadStatement().ReadTokens()->ReadArgument(QuerySelectSlot);
  EXPECT_EQ(ToUtf8(select->ReadArgument(2)->ReadTokenConstant()), "\"Score\" * 2");
}

TEST_F(LiveQueries, AWriteIntoAGeneratedColumnIsRefused) {
  std::unique_ptr<TKDBCursor> cursor =
      OpenLive(u"SELECT ID, Name, Score, (SELECT 1 FROM Teams WHERE ID = 10) AS One FROM Divers WHERE ID > 3");
  TKDBCursorTableColumn* one = cursor->ReadCursorColumns().FindByName(u"One", true)->ReadSourceColumn();
  const std::string refusal =
      "1011@0:0 An error occurred with the column " + ToUtf8(one->ReadName()) + " (The assignment target is read-only)";
  cursor->First();
  EXPECT_EQ(Refusal([&] { EditCurrent(*cursor, u"One", u"5"); }), refusal);
  std::unique_ptr<TKDBCursorRow> row = cursor->CreateRow(true);
  cursor->GetCurrentRow(*row, false);
  cursor->Cancel(*row);
  cursor->InitializeRow(*row);
  row->ReadValues().GetValue(1)->WriteAsInteger(9);
  row->ReadValues().GetValue(one->ReadPosition())->WriteAsInteger(5);
  EXPECT_EQ(Refusal([&] { cursor->Insert(*row); }), refusal);
  // Without such a value the row is written and shows the column worked out.
  cursor->InitializeRow(*row);
  row->ReadValues().GetValue(1)->WriteAsInteger(9);
  ASSERT_TRUE(cursor->Insert(*row));
  EXPECT_EQ(Rows(*cursor), (Texts{"4|Eve|NULL|1", "9|NULL|NULL|1"}));
  EXPECT_EQ(Query(u"SELECT COUNT(*) FROM Divers"), Texts{"5"});
}

// Refresh asks the whole query: a change to a table that only a sub-query reads is found, and
// the live rows are filtered again.
TEST_F(LiveQueries, RefreshFollowsATableReadOnlyByASubQuery) {
  std::unique_ptr<TKDBCursor> cursor =
      OpenLive(u"SELECT ID, Name FROM Divers WHERE Team IN (SELECT ID FROM Teams WHERE Name = 'Red')");
  EXPECT_EQ(Rows(*cursor), (Texts{"1|Ann", "3|Cid"}));
  EXPECT_FALSE(cursor->Refresh()) << "nothing changed yet";
  {
    TKDBMixedSessionManager& other = OpenFullSession();
    LoginAsAdministrator(other);
    auto* database = static_cast<TKDBLocalDatabaseManager*>(other.OpenDatabase(u"Meet", ltShared));
    TKDBStatementManager* update = database->PrepareStatement(u"UPDATE Teams SET Name = 'Red' WHERE ID = 20");
    std::unique_ptr<TKDBCursor>(update->Execute()).reset();
    database->FreeStatementManager(update);
    database->Close(false);
  }
  EXPECT_TRUE(cursor->Refresh());
  EXPECT_EQ(Rows(*cursor), (Texts{"1|Ann", "2|Bob", "3|Cid"}));
}

// INSERT ... SELECT reads its rows through a live result: the expressions arrive worked out.
TEST_F(LiveQueries, InsertFromALiveQueryCopiesItsExpressions) {
  Tables([](TableBuilder& Build) {
    Build.Table(u"Scores");
    Build.Column(u"Who", DataTypeCharacter, 30);
    Build.Column(u"Twice", DataTypeInteger);
    Build.Column(u"Team", DataTypeCharacter, 30);
  });
  Query(u"INSERT INTO Scores (Who, Twice, Team) SELECT UPPER(Name), Score * 2, "
        u"(SELECT Name FROM Teams WHERE Teams.ID = Divers.Team) FROM Divers WHERE ID < 4");
  EXPECT_EQ(Query(u"SELECT Who, Twice, Team FROM Scores ORDER BY Who"),
            (Texts{"ANN|140|Red", "BOB|110|Blue", "CID|180|Red"}));
}

// A wrong expression fails the read as it fails the build of a copied result: never a Null.
TEST_F(LiveQueries, AFailingExpressionFailsTheReadLikeACopiedResult) {
  for (bool live : {true, false}) {
    TKDBLocalStatementManager* statement = Prepare(u"SELECT ID, (SELECT ID FROM Teams) FROM Divers");
    statement->WriteWantLiveResult(live);
    EXPECT_EQ(ErrorCodeOf([&] {
                std::unique_ptr<TKDBCursor> cursor(statement->Execute());
                Rows(*cursor);
              }),
              1011)
        << (live ? "live" : "copied");
    Free(statement);
  }
}

// A prepared live query's cursors follow one another over the same filters: each execution
// shows the table as it is then, whatever happened between two of them.
TEST_F(LiveQueries, APreparedLiveQueryShowsTheTableAsItIsAtEachExecution) {
  struct Case {
    const char* What;
    const char16_t* Change;  // SQL run between the executions (nullptr: none)
    int32_t Team;
    Texts Expected;
    bool OtherSession = false;  // Change runs in a session of its own
  };
  TKDBLocalStatementManager* other = nullptr;  // a change's own statement
  for (const char16_t* text : {u"SELECT ID, Name FROM Divers WHERE Team = ?",
                               u"SELECT ID, Name FROM Divers WHERE Team = ? AND Score > 0",
                               u"SELECT ID, Name FROM Divers WHERE ID < 100 AND Team = ?"}) {
    SCOPED_TRACE(ToUtf8(text));
    // The rows as the fixture made them.
    Sql(u"DELETE FROM Divers WHERE ID > 4");
    Sql(u"UPDATE Divers SET Team = 10 WHERE ID = 1");
    Sql(u"UPDATE Divers SET Team = 20 WHERE ID = 2");
    Sql(u"UPDATE Divers SET Team = 30, Score = NULL WHERE ID = 4");
    Statement = Prepare(text);
    auto run = [&](int32_t Team) {
      Statement->ReadParamValues()->ReadItems(0)->WriteAsInteger(Team);
      std::unique_ptr<TKDBCursor> cursor(Statement->Execute());
      EXPECT_TRUE(Statement->ReadLiveResult());
      return Rows(*cursor);
    };
    for (const Case& each : {
             Case{"first run", nullptr, 10, {"1|Ann", "3|Cid"}},
             Case{"another value", nullptr, 20, {"2|Bob"}},
             Case{"the same value again", nullptr, 20, {"2|Bob"}},
             Case{"a row added", u"INSERT INTO Divers (ID, Name, Team, Score) VALUES (5, 'Fay', 20, 60)", 20,
                  {"2|Bob", "5|Fay"}},
             Case{"a row moved away", u"UPDATE Divers SET Team = 30 WHERE ID = 2", 20, {"5|Fay"}},
             Case{"a row moved in", u"UPDATE Divers SET Team = 20 WHERE ID = 1", 20, {"1|Ann", "5|Fay"}},
             Case{"a row deleted", u"DELETE FROM Divers WHERE ID = 5", 20, {"1|Ann"}},
             Case{"another session's change", u"UPDATE Divers SET Team = 20, Score = 5 WHERE ID = 4", 20, {"1|Ann", "4|Eve"},
                  true},
             Case{"to the other value", nullptr, 10, {"3|Cid"}},
             Case{"back to the first value", u"UPDATE Divers SET Team = 10 WHERE ID = 1", 10, {"1|Ann", "3|Cid"}},
             Case{"and to the other", u"UPDATE Divers SET Team = 30 WHERE ID = 4", 20, {}},
         }) {
      SCOPED_TRACE(each.What);
      if (each.OtherSession) {
        TKDBMixedSessionManager& session = OpenFullSession();
        LoginAsAdministrator(session);
        auto* database = static_cast<TKDBLocalDatabaseManager*>(session.OpenDatabase(u"Meet", ltShared));
        RunStatement(*database, each.Change);
        database->Close(false);
      } else if (each.Change != nullptr) {
        other = Prepare(each.Change);
        std::unique_ptr<TKDBCursor>(other->Execute()).reset();
        Free(other);
      }
      EXPECT_EQ(run(each.Team), each.Expected);
    }
    Free(Statement);
    Statement = nullptr;
  }
}

// A condition's bitmap freed at a new parameter value keeps its nodes for the next build: what
// each build finds is what a statement prepared afresh finds, whatever the last one found, for
// each way a condition is built (a seek, an index walk, a pattern, a row scan, and trees of them).
TEST_F(LiveQueries, APreparedConditionFindsOnlyTheRowsOfItsNewValue) {
  for (int32_t id = 5; id <= 40; ++id)
    Sql(FromUtf8("INSERT INTO Divers (ID, Name, Team, Score) VALUES (" + std::to_string(id) + ", 'N" +
                 std::to_string(id % 7) + "', " + std::to_string(id % 3 * 10) + ", " +
                 std::to_string(id * 3 % 50) + ")"));
  struct Case {
    const char16_t* Text;
    std::vector<Cell> Values;  // one execution each, its one parameter
  };
  const Case cases[] = {
      {u"SELECT ID FROM Divers WHERE ID = ?", {3, 38, 7, 99, 7}},
      {u"SELECT ID FROM Divers WHERE Team = ?", {10, 0, 30, 20, 10}},
      {u"SELECT ID FROM Divers WHERE ID >= ?", {2, 30, 38, 41, 1}},
      {u"SELECT ID FROM Divers WHERE Team IN (?, 30)", {10, 0, 20, 99}},
      {u"SELECT ID FROM Divers WHERE Name LIKE ?", {"N%", "N3", "A%", "%"}},
      {u"SELECT ID FROM Divers WHERE Score > ?", {0, 40, 45, 60, 10}},
      {u"SELECT ID FROM Divers WHERE Team = ? AND Score < 30", {10, 0, 20}},
      {u"SELECT ID FROM Divers WHERE Team = ? OR ID = 40", {10, 20, 99, 0}},
      {u"SELECT ID FROM Divers WHERE ID = ? OR Score > 45", {3, 12, 99}},
  };
  auto execute = [](TKDBLocalStatementManager& Prepared, const Cell& Value) {
    TKDBValue* value = Prepared.ReadParamValues()->ReadItems(0);
    value->WriteAsString(FromUtf8(Value.Text));
    std::unique_ptr<TKDBCursor> cursor(Prepared.Execute());
    return Rows(*cursor);
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(ToUtf8(each.Text));
    Statement = Prepare(each.Text);
    for (const Cell& value : each.Values) {
      SCOPED_TRACE(value.Text);
      TKDBLocalStatementManager* fresh = Prepare(each.Text);
      const Texts expected = execute(*fresh, value);
      Free(fresh);
      EXPECT_EQ(execute(*Statement, value), expected);
    }
    Free(Statement);
    Statement = nullptr;
  }
}

// The result's own edits, a failed execution and cursors outliving one another.
TEST_F(LiveQueries, APreparedLiveQueryRerunsAfterAnEditAFailureAndOverlappingCursors) {
  OpenLive(u"SELECT ID, Name, Team FROM Divers WHERE Team = ?");
  auto execute = [&](const Cell& Team) {
    TKDBValue* value = Statement->ReadParamValues()->ReadItems(0);
    if (Team.Null)
      value->WriteNull(true);
    else
      value->WriteAsString(FromUtf8(Team.Text));
    return std::unique_ptr<TKDBCursor>(Statement->Execute());
  };
  // An edit through the cursor moves Cid out of team 10 and Ann's name changes.
  {
    std::unique_ptr<TKDBCursor> cursor = execute(10);
    cursor->First();
    EditCurrent(*cursor, u"Name", u"Ana");
    cursor->Next();
    EditCurrent(*cursor, u"Team", u"20");
  }
  EXPECT_EQ(Rows(*execute(10)), Texts{"1|Ana|10"});
  EXPECT_EQ(Rows(*execute(20)), (Texts{"2|Bob|20", "3|Cid|20"}));
  // A value that cannot be compared fails that execution only.
  EXPECT_NE(ErrorCodeOf([&] { Rows(*execute("not a number")); }), 0);
  EXPECT_EQ(Rows(*execute(20)), (Texts{"2|Bob|20", "3|Cid|20"}));
  EXPECT_EQ(Rows(*execute(Cell::NullCell())), Texts{});
  // Two cursors at once, freed in the order they were made and the other way round.
  for (bool firstGoesFirst : {true, false}) {
    SCOPED_TRACE(firstGoesFirst ? "first freed first" : "second freed first");
    std::unique_ptr<TKDBCursor> first = execute(20);
    std::unique_ptr<TKDBCursor> second = execute(10);
    EXPECT_EQ(Rows(*first), (Texts{"2|Bob|20", "3|Cid|20"}));
    EXPECT_EQ(Rows(*second), Texts{"1|Ana|10"});
    if (firstGoesFirst) first.reset();
    second.reset();
    first.reset();
    EXPECT_EQ(Rows(*execute(30)), Texts{"4|Eve|30"});
    EXPECT_EQ(Rows(*execute(20)), (Texts{"2|Bob|20", "3|Cid|20"}));
  }
}

// The cursors of a kept live query follow one another over one table: one made after the
// table's indexes were made or dropped, while an earlier one is still open or after one left
// off on its first row shows, read forwards and backwards, what the text prepared afresh shows.
TEST_F(LiveQueries, AKeptLiveQueryFollowsItsTableThroughIndexChangesAndOpenCursors) {
  // Freed statements stay kept, so the table's indexes can change between two runs of one.
  Session->WriteStatementCacheSize(4);
  struct Case {
    const char16_t* Change;  // SQL run before the execution (nullptr: none)
    int32_t Key;
  };
  auto backwards = [](TKDBCursor& Cursor) {
    std::vector<std::string> rows;
    std::unique_ptr<TKDBCursorRow> row = Cursor.CreateRow(true);
    for (Cursor.Last(); !Cursor.ReadBoF(); Cursor.Prior()) {
      Cursor.GetCurrentRow(*row, false);
      rows.insert(rows.begin(), ToUtf8(row->ReadValues().GetValue(1)->ReadAsString()));
    }
    return rows;
  };
  for (const char16_t* text :
       {u"SELECT ID, Name FROM Divers WHERE ID = ?", u"SELECT ID, Name FROM Divers WHERE ID >= ?"}) {
    SCOPED_TRACE(ToUtf8(text));
    auto run = [&](int32_t Key) {
      Statement->ReadParamValues()->ReadItems(0)->WriteAsInteger(Key);
      return std::unique_ptr<TKDBCursor>(Statement->Execute());
    };
    for (const Case& each : {Case{nullptr, 2}, Case{nullptr, 3}, Case{u"CREATE INDEX ByName ON Divers (Name)", 2},
                             Case{u"DROP INDEX ByTeam FROM Divers", 1}, Case{nullptr, 4},
                             Case{u"CREATE INDEX ByTeam ON Divers (Team)", 3}, Case{u"DROP INDEX ByName FROM Divers", 1}}) {
      SCOPED_TRACE(each.Change != nullptr ? ToUtf8(each.Change) : "no change");
      if (each.Change != nullptr) Sql(each.Change);
      KString literal = text;
      literal.replace(literal.find(u'?'), 1, IntToKStr(each.Key));
      const Texts expected = Query(literal);
      ASSERT_FALSE(expected.empty());
      Texts ids;
      for (const std::string& row : expected) ids.push_back(row.substr(0, row.find('|')));
      // One left off on its first row, then one held open while the next is made.
      Statement = Prepare(text);
      std::unique_ptr<TKDBCursor> first = run(each.Key);
      first->First();
      first.reset();
      std::unique_ptr<TKDBCursor> held = run(each.Key);
      std::unique_ptr<TKDBCursor> next = run(each.Key);
      EXPECT_EQ(Rows(*next), expected);
      EXPECT_EQ(backwards(*next), ids);
      EXPECT_EQ(Rows(*held), expected);
      next.reset();
      held.reset();
      EXPECT_EQ(backwards(*run(each.Key)), ids);
      Free(Statement);
      Statement = nullptr;
    }
  }
}

// What a released cursor of a kept live query did to its filters (a key range, a sequence
// range, a dataset's filter made, used or dropped) is not seen by the next cursor: it shows,
// counts and numbers the rows of its own key, including none (a missing key, NULL) and a row
// another session changed or deleted in between, as the text prepared afresh does, and gives a
// dataset's new filter the handle a fresh cursor gives.
TEST_F(LiveQueries, AKeptLiveQuerysNextCursorStartsFromCleanFilters) {
  struct Leftover {
    const char* What;
    std::function<void(TKDBCursor&)> Do;
  };
  const Leftover leftovers[] = {
      {"read only", [](TKDBCursor& Cursor) { Rows(Cursor); }},
      {"a key range",
       [](TKDBCursor& Cursor) {
         if (Cursor.ReadActiveIndex() < 0) return;
         TKDBContainedCursorKeyValues start(Cursor);
         TKDBContainedCursorKeyValues end(Cursor);
         start.ReadItems(0)->WriteAsInteger(4);
         end.ReadItems(0)->WriteAsInteger(4);
         Cursor.SetRange(start, end);
         Rows(Cursor);
       }},
      {"a sequence range", [](TKDBCursor& Cursor) { Cursor.SetSequenceRange(2, 2); }},
      {"another active index", [](TKDBCursor& Cursor) { Cursor.WriteActiveIndexName(u"ByTeam"); }},
      {"an active filter", [](TKDBCursor& Cursor) { Cursor.ActivateFilter(Cursor.CreateFilter(u"Name = 'Bob'", false, true, true)); }},
      {"a dropped filter",
       [](TKDBCursor& Cursor) { Cursor.DropFilter(Cursor.CreateFilter(u"Name <> 'Bob'", false, true, true)); }},
  };
  struct Run {
    const char* What;
    Cell Key;
    const char16_t* Change;  // run by another session first (nullptr: none)
  };
  const Run runs[] = {{"a row", 2, nullptr},
                      {"another row", 3, nullptr},
                      {"a missing key", 9, nullptr},
                      {"NULL", Cell::NullCell(), nullptr},
                      {"a row changed by another session", 2, u"UPDATE Divers SET Name = 'Bo', ID = 2 WHERE ID = 2"},
                      {"a row deleted by another session", 3, u"DELETE FROM Divers WHERE ID = 3"},
                      {"a row added by another session", 3, u"INSERT INTO Divers (ID, Name, Team) VALUES (3, 'Cy', 10)"}};
  auto execute = [](TKDBLocalStatementManager& Prepared, const Cell& Key) {
    TKDBValue* value = Prepared.ReadParamValues()->ReadItems(0);
    if (Key.Null)
      value->WriteNull(true);
    else
      value->WriteAsString(FromUtf8(Key.Text));
    return std::unique_ptr<TKDBCursor>(Prepared.Execute());
  };
  // Rows forwards and backwards, the count, each row's number and where moves past the ends
  // leave the cursor, then the handle a new filter gets.
  auto shown = [](TKDBCursor& Cursor) {
    Texts seen = Rows(Cursor);
    seen.push_back("count " + std::to_string(Cursor.ReadRowCount()));
    for (Cursor.Last(); !Cursor.ReadBoF(); Cursor.Prior()) seen.push_back("at " + std::to_string(Cursor.ReadRowNumber()));
    Cursor.First();
    Cursor.Next();
    Cursor.Next();
    seen.push_back(Cursor.ReadEoF() ? "EoF" : "not EoF");
    Cursor.Prior();
    Cursor.Prior();
    Cursor.Prior();
    seen.push_back(Cursor.ReadBoF() ? "BoF" : "not BoF");
    seen.push_back("handle " + std::to_string(Cursor.CreateFilter(u"ID > 0", false, true, true)));
    return seen;
  };
  for (const char16_t* text : {u"SELECT ID, Name FROM Divers WHERE ID = ?", u"SELECT ID, Name FROM Divers WHERE ID >= ?"}) {
    SCOPED_TRACE(ToUtf8(text));
    for (const Leftover& leftover : leftovers) {
      SCOPED_TRACE(leftover.What);
      Sql(u"DELETE FROM Divers WHERE ID = 3");
      Sql(u"INSERT INTO Divers (ID, Name, Team, Score) VALUES (3, 'Cid', 10, 90)");
      Sql(u"UPDATE Divers SET Name = 'Bob' WHERE ID = 2");
      Statement = Prepare(text);
      for (const Run& run : runs) {
        SCOPED_TRACE(run.What);
        if (run.Change != nullptr) {
          TKDBMixedSessionManager& session = OpenFullSession();
          LoginAsAdministrator(session);
          auto* database = static_cast<TKDBLocalDatabaseManager*>(session.OpenDatabase(u"Meet", ltShared));
          RunStatement(*database, run.Change);
          database->Close(false);
        }
        leftover.Do(*execute(*Statement, run.Key));
        std::unique_ptr<TKDBCursor> next = execute(*Statement, run.Key);
        TKDBLocalStatementManager* fresh = Prepare(text);
        std::unique_ptr<TKDBCursor> expected = execute(*fresh, run.Key);
        EXPECT_EQ(shown(*next), shown(*expected));
        expected.reset();
        Free(fresh);
      }
      Free(Statement);
      Statement = nullptr;
    }
  }
}

// What a kept statement's cursor tells of its columns and indexes, read after the cursor it
// follows went (its lists may be taken over) or while one made before it is still open, is what
// the text prepared afresh tells: names, origins with their key flags, types and places, the
// table's indexes with their key columns, the active index and its bookmark columns; for live
// results (one ordered by another index, one with expression columns) and built ones.
TEST_F(LiveQueries, AKeptStatementsCursorDescribesItselfAsAFreshOneDoes) {
  auto described = [](TKDBCursor& Cursor) {
    Texts lines;
    TKDBCursorColumns& columns = Cursor.ReadCursorColumns();
    for (int32_t index = 0; index < columns.ReadCount(); ++index) {
      const TKDBCursorColumn& column = *columns.GetCursorColumn(index);
      const TKDBCursorTableColumn& source = *column.ReadSourceColumn();
      lines.push_back("column " + ToUtf8(column.ReadName()) + " " + ToUtf8(column.ReadDescription()) + " from " +
                      ToUtf8(source.ReadName()) + " at " + std::to_string(source.ReadPosition()) + " type " +
                      std::to_string(source.ReadDataType()) + " origin " + ToUtf8(source.ReadOrigin()) +
                      (source.ReadOriginKey() ? " key" : "") + (source.ReadOriginUnique() ? " unique" : "") +
                      (column.ReadReadOnly() ? " read-only" : ""));
    }
    lines.push_back("columns " + std::to_string(Cursor.ReadColumns().ReadCount()));
    TKDBCursorIndexes& indexes = Cursor.ReadIndexes();
    for (int32_t index = 0; index < indexes.ReadCount(); ++index) {
      TKDBCursorIndex& each = *indexes.GetIndex(index);
      std::string keys;
      for (int32_t key = 0; key < each.ReadIndexColumns().ReadCount(); ++key)
        keys += " " + ToUtf8(each.ReadIndexColumns().GetIndexColumn(key)->ReadSourceColumn()->ReadName());
      lines.push_back("index " + ToUtf8(each.ReadName()) + " type " + std::to_string(each.ReadIndexType()) + keys);
    }
    lines.push_back("active " + ToUtf8(Cursor.ReadActiveIndexName()) + " bookmarks " +
                    std::to_string(Cursor.ReadBookmarkColumns().ReadCount()) +
                    (Cursor.ReadBookmarkRowID() ? " with row id" : ""));
    for (const std::string& row : Rows(Cursor)) lines.push_back(row);
    return lines;
  };
  const struct {
    const char16_t* Text;
    bool Live;
  } cases[] = {{u"SELECT ID, Name AS Diver, Team FROM Divers WHERE ID >= ?", true},
               {u"SELECT Name, ID FROM Divers WHERE Team = ?", true},
               {u"SELECT ID, Score * 2 AS Twice, UPPER(Name) FROM Divers WHERE ID >= ?", true},
               {u"SELECT DISTINCT Name, Team FROM Divers WHERE Team >= ?", false},
               {u"SELECT Team, COUNT(*) AS Members FROM Divers WHERE ID >= ? GROUP BY Team", false}};
  for (const auto& each : cases) {
    SCOPED_TRACE(ToUtf8(each.Text));
    auto run = [](TKDBLocalStatementManager& Prepared, int32_t Key) {
      Prepared.ReadParamValues()->ReadItems(0)->WriteAsInteger(Key);
      return std::unique_ptr<TKDBCursor>(Prepared.Execute());
    };
    Statement = Prepare(each.Text);
    for (int32_t key : {1, 10, 2, 20}) {
      SCOPED_TRACE(key);
      TKDBLocalStatementManager* fresh = Prepare(each.Text);
      const Texts expected = described(*run(*fresh, key));
      Free(fresh);
      // One that went, then one made while an earlier one is still open, then one after both.
      run(*Statement, key).reset();
      std::unique_ptr<TKDBCursor> held = run(*Statement, key);
      EXPECT_EQ(Statement->ReadLiveResult(), each.Live);
      std::unique_ptr<TKDBCursor> next = run(*Statement, key);
      EXPECT_EQ(described(*next), expected);
      EXPECT_EQ(described(*held), expected);
      held.reset();
      next.reset();
      EXPECT_EQ(described(*run(*Statement, key)), expected);
    }
    Free(Statement);
    Statement = nullptr;
  }
}

// The cursors of a kept query whose result is a table of its own follow one another over that
// table, emptied and filled again at each run: one left off on its last row, one held open while
// the next is made, results growing and shrinking show, read forwards and backwards, what the
// text prepared afresh shows; the database then closes with the statement still prepared.
TEST_F(LiveQueries, AKeptBuiltResultsCursorsFollowOneAnotherOverItsTable) {
  auto backwards = [](TKDBCursor& Cursor) {
    Texts rows;
    std::unique_ptr<TKDBCursorRow> row = Cursor.CreateRow(true);
    for (Cursor.Last(); !Cursor.ReadBoF(); Cursor.Prior()) {
      Cursor.GetCurrentRow(*row, false);
      rows.insert(rows.begin(), ToUtf8(row->ReadValues().GetValue(1)->ReadAsString()));
    }
    return rows;
  };
  const char16_t* text =
      u"SELECT Divers.ID, Teams.Name FROM Divers INNER JOIN Teams ON Teams.ID = Divers.Team "
      u"WHERE Divers.ID <= ?";
  Statement = Prepare(text);
  auto run = [&](int32_t Key) {
    Statement->ReadParamValues()->ReadItems(0)->WriteAsInteger(Key);
    return std::unique_ptr<TKDBCursor>(Statement->Execute());
  };
  for (int32_t key : {3, 1, 4, 0, 2, 3}) {
    SCOPED_TRACE(key);
    KString literal = text;
    literal.replace(literal.find(u'?'), 1, IntToKStr(key));
    const Texts expected = Query(literal);
    Texts ids;
    for (const std::string& row : expected) ids.push_back(row.substr(0, row.find('|')));
    std::unique_ptr<TKDBCursor> first = run(key);
    EXPECT_FALSE(Statement->ReadLiveResult());
    first->Last();
    first.reset();
    std::unique_ptr<TKDBCursor> held = run(key);
    std::unique_ptr<TKDBCursor> next = run(key);
    EXPECT_EQ(Rows(*next), expected);
    EXPECT_EQ(backwards(*next), ids);
    EXPECT_EQ(Rows(*held), expected);
    next.reset();
    held.reset();
    EXPECT_EQ(backwards(*run(key)), ids);
  }
  std::unique_ptr<TKDBCursor> left = run(2);
  left.reset();
  Database->Close(false);
  Database = nullptr;
  Statement = nullptr;
}

// A statement freed while its last cursor still stands, and a database closed with a prepared
// live query whose cursors are gone: both let go of what they kept without touching freed tables.
TEST_F(LiveQueries, APreparedLiveQueryGoesCleanlyWhicheverGoesFirst) {
  std::unique_ptr<TKDBCursor> cursor = OpenLive(u"SELECT ID FROM Divers WHERE Team = 10");
  cursor.reset();
  cursor.reset(Statement->Execute());
  EXPECT_EQ(Rows(*cursor), (Texts{"1", "3"}));
  // The statement frees the cursors it made.
  (void)cursor.release();
  Free(Statement);
  Statement = nullptr;
  EXPECT_EQ(Query(u"SELECT COUNT(*) FROM Divers"), Texts{"4"});
  // The fixture's TearDown closes the database with this statement still prepared.
  cursor = OpenLive(u"SELECT ID FROM Divers WHERE Team = 20");
  cursor.reset();
  EXPECT_EQ(Rows(*std::unique_ptr<TKDBCursor>(Statement->Execute())), Texts{"2"});
  Database->Close(false);
  Database = nullptr;
  Statement = nullptr;
}

// A kept statement's result shows the columns of its select list in their order (not the
// table's), with its rows, at every execution: for a key present, missing or NULL, and after the
// table gained a column; as the text prepared afresh does, for a live result and a built one.
TEST_F(LiveQueries, AKeptStatementsResultShowsItsSelectListAtEachExecution) {
  // Freed statements stay kept, so the table can change between two runs of one.
  Session->WriteStatementCacheSize(4);
  auto shown = [](TKDBCursor& Cursor) {
    std::string names;
    TKDBCursorColumns& columns = Cursor.ReadCursorColumns();
    for (int32_t index = 0; index < columns.ReadCount(); ++index)
      names += (index > 0 ? "|" : "") + ToUtf8(columns.GetCursorColumn(index)->ReadName());
    Texts rows = Rows(Cursor);
    rows.insert(rows.begin(), names);
    return rows;
  };
  struct Case {
    const char16_t* Text;
    bool Live;
    const char* Names;  // the columns shown, in order
  };
  for (const Case& each :
       {Case{u"SELECT Score, Name, ID FROM Divers WHERE ID = ?", true, "Score|Name|ID"},
        Case{u"SELECT DISTINCT Name, Team FROM Divers WHERE Team = ?", false, "Name|Team"}}) {
    SCOPED_TRACE(ToUtf8(each.Text));
    for (const char16_t* change :
         {static_cast<const char16_t*>(nullptr), u"ALTER TABLE Divers ADD COLUMN Judge INTEGER",
          u"UPDATE Divers SET Judge = ID * 2, Name = 'Ari' WHERE ID = 1"}) {
      SCOPED_TRACE(change != nullptr ? ToUtf8(change) : "no change");
      if (change != nullptr) Sql(change);
      for (const Cell& key : {Cell(1), Cell(10), Cell(99), Cell::NullCell()}) {
        SCOPED_TRACE(key.Null ? "NULL" : key.Text);
        KString literal = each.Text;
        literal.replace(literal.find(u'?'), 1,
                        key.Null ? KString(u"CAST(NULL AS INTEGER)") : FromUtf8(key.Text));
        TKDBLocalStatementManager* fresh = Prepare(literal);
        Texts expected = shown(*std::unique_ptr<TKDBCursor>(fresh->Execute()));
        Free(fresh);
        EXPECT_EQ(expected.front(), each.Names);
        Statement = Prepare(each.Text);
        // Twice: the second cursor is made from what the first one left.
        for (int32_t run = 0; run < 2; ++run) {
          TKDBValue* value = Statement->ReadParamValues()->ReadItems(0);
          if (key.Null)
            value->WriteNull(true);
          else
            value->WriteAsString(FromUtf8(key.Text));
          std::unique_ptr<TKDBCursor> cursor(Statement->Execute());
          EXPECT_EQ(Statement->ReadLiveResult(), each.Live);
          EXPECT_EQ(shown(*cursor), expected);
        }
        Free(Statement);
        Statement = nullptr;
      }
    }
    Sql(u"ALTER TABLE Divers DROP COLUMN Judge");
    Sql(u"UPDATE Divers SET Name = 'Ann' WHERE ID = 1");
  }
}

}  // namespace
}  // namespace kdb::testing
