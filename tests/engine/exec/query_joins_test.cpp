// The join order of queries: the optimiser makes a smaller inner-joined table the driver when
// its joins keep their index access, leaves outer joins and the inner joins below them alone,
// puts back an order it tried and rejected, and never changes the rows a query returns. The
// plan text tells what it did; NOJOINOPTIMIZE keeps the declared order.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/sql/kdbexpr_builder.h"
#include "tests/engine/exec/query_helpers.h"

namespace kdb {
namespace {

using testing::Cell;
using Texts = std::vector<std::string>;

// The rows of one execution and the plan text it wrote.
struct TRun {
  Texts Rows;
  std::string Plan;
};

// The driver and the joins, in the order the plan lists them before the optimiser runs (the ON
// texts are left out: turning an inner join round turns its comparisons).
std::string DeclaredJoins(const std::string& Plan) {
  const std::string heading = "Joins\r\n-----\r\n\r\n";
  size_t start = Plan.find(heading);
  if (start == std::string::npos) return {};
  const size_t end =
      std::min(Plan.find("\r\n\r\nThe optimizer", start), Plan.find("\r\n\r\nThe NOJOINOPTIMIZE", start));
  std::string lines;
  for (size_t line = start + heading.size(); line < end;) {
    size_t next = Plan.find("\r\n", line);
    if (Plan.compare(line, 4, "The ") == 0) lines += Plan.substr(line, next - line) + "\n";
    line = next + 2;
  }
  return lines;
}

class JoinOrder : public testing::QueryTest {
 protected:
  void SetUp() override {
    QueryTest::SetUp();
    Tables(testing::BuildMeet);
    Tables([](testing::TableBuilder& Build) {
      Build.Table(u"Medals");
      Build.Column(u"ID", DataTypeInteger);
      Build.Column(u"Diver", DataTypeInteger);
      Build.Column(u"Kind", DataTypeCharacter, 10);
      Build.Key(u"PK_Medals", ConstraintTypePrimaryKey, {u"ID"});
      Build.Index(u"ByDiver", IndexTypeIndex, {u"Diver"});
      Build.Table(u"Empty");
      Build.Column(u"ID", DataTypeInteger);
      Build.Key(u"PK_Empty", ConstraintTypePrimaryKey, {u"ID"});
    });
    for (const auto& row : std::vector<std::vector<Cell>>{{1, "Ann", 10, 70},
                                                          {2, "Bob", 20, 55},
                                                          {3, "Cid", 10, 90},
                                                          {4, "Dee", 30, 55},
                                                          {5, "Eve", 20, Cell::NullCell()}})
      Insert(u"Divers", row);
    Insert(u"Teams", {10, "Red"});
    Insert(u"Teams", {20, "Blue"});
    Insert(u"Teams", {40, "Gold"});
    Insert(u"Medals", {1, 1, "Gold"});
    Insert(u"Medals", {2, 3, "Silver"});
  }

  static TRun Execute(TKDBLocalStatementManager& Statement) {
    TRun run;
    std::unique_ptr<TKDBCursor> cursor(Statement.Execute());
    if (cursor != nullptr) run.Rows = Rows(*cursor);
    run.Plan = ToUtf8(Statement.ReadExecutionPlan());
    return run;
  }

  // A run of the held Statement (with its parameter set to Value, if given); a failure frees the
  // statement.
  TRun ExecuteHeld(TKDBLocalStatementManager* Statement, std::optional<int32_t> Value = std::nullopt) {
    try {
      if (Value) Statement->ReadParamValues()->ReadItems(0)->WriteAsInteger(*Value);
      return Execute(*Statement);
    } catch (...) {
      Free(Statement);
      throw;
    }
  }

  // Text with Value written for its parameter, prepared afresh: Spelling trailing blanks make it
  // a statement of its own.
  TRun RunWritten(const KString& Text, int32_t Value, int32_t Spelling) {
    KString fresh = Text;
    fresh.replace(fresh.find(u'?'), 1, IntegerToStr(Value));
    return Run(fresh + KString(static_cast<size_t>(Spelling), u' '));
  }

  // Runs a held statement of Text once for each of Values (its parameter), each run against the
  // text prepared afresh with the value written in: the same rows in the same order and the
  // same Order of the plan, the tree keeping its FROM list, join lists (entries, targets, kinds)
  // and text as prepared. Gives each run's Order.
  Texts SwingHeld(const KString& Text, std::initializer_list<int32_t> Values,
                  const std::function<std::string(const std::string&)>& Order);

  TRun Run(const KString& Text) {
    TKDBLocalStatementManager* statement = Prepare(Text);
    statement->WriteWantExecutionPlan(true);
    TRun run;
    try {
      run = Execute(*statement);
    } catch (...) {
      Free(statement);
      throw;
    }
    Free(statement);
    return run;
  }
};

// Every kind of join, with empty sides and rows without a partner, gives the same rows whether
// the optimiser may re-order, may count rows, or must keep the declared order.
TEST_F(JoinOrder, EveryJoinKindGivesTheSameRowsInAnyOrder) {
  struct Case {
    const char16_t* Text;
    Texts Expected;
  };
  const Case cases[] = {
      {u"SELECT d.Name, t.Name FROM Divers d INNER JOIN Teams t ON d.Team = t.ID ORDER BY d.ID",
       {"Ann|Red", "Bob|Blue", "Cid|Red", "Eve|Blue"}},
      {u"SELECT d.Name, t.Name FROM Teams t INNER JOIN Divers d ON d.Team = t.ID ORDER BY d.ID",
       {"Ann|Red", "Bob|Blue", "Cid|Red", "Eve|Blue"}},
      {u"SELECT d.Name, t.Name FROM Divers d LEFT OUTER JOIN Teams t ON d.Team = t.ID ORDER BY d.ID",
       {"Ann|Red", "Bob|Blue", "Cid|Red", "Dee|NULL", "Eve|Blue"}},
      {u"SELECT t.Name, d.Name FROM Divers d RIGHT OUTER JOIN Teams t ON d.Team = t.ID ORDER BY t.ID, d.ID",
       {"Red|Ann", "Red|Cid", "Blue|Bob", "Blue|Eve", "Gold|NULL"}},
      {u"SELECT t.Name, m.Kind FROM Teams t, Medals m ORDER BY t.ID, m.ID",
       {"Red|Gold", "Red|Silver", "Blue|Gold", "Blue|Silver", "Gold|Gold", "Gold|Silver"}},
      {u"SELECT d.Name FROM Divers d INNER JOIN Empty e ON e.ID = d.ID", {}},
      {u"SELECT d.Name FROM Empty e INNER JOIN Divers d ON d.ID = e.ID", {}},
      {u"SELECT d.Name, e.ID FROM Divers d LEFT OUTER JOIN Empty e ON e.ID = d.ID WHERE d.ID < 3 ORDER BY "
       u"d.ID",
       {"Ann|NULL", "Bob|NULL"}},
      {u"SELECT t.Name, e.ID FROM Empty e RIGHT OUTER JOIN Teams t ON e.ID = t.ID ORDER BY t.ID",
       {"Red|NULL", "Blue|NULL", "Gold|NULL"}},
      {u"SELECT t.Name FROM Teams t, Empty e", {}},
      // Three tables: the inner join may turn round, the outer join below it stays.
      {u"SELECT d.Name, t.Name, m.Kind FROM Divers d INNER JOIN Teams t ON d.Team = t.ID "
       u"LEFT OUTER JOIN Medals m ON m.Diver = d.ID ORDER BY d.ID",
       {"Ann|Red|Gold", "Bob|Blue|NULL", "Cid|Red|Silver", "Eve|Blue|NULL"}},
      // An inner join under a LEFT OUTER join belongs to its inner side (a team whose divers have
      // no medal gets Nulls): the smallest table, Medals, must not drive.
      {u"SELECT t.Name, d.Name, m.Kind FROM Teams t LEFT OUTER JOIN Divers d ON d.Team = t.ID "
       u"INNER JOIN Medals m ON m.Diver = d.ID ORDER BY t.ID, d.ID",
       {"Red|Ann|Gold", "Red|Cid|Silver", "Blue|NULL|NULL", "Gold|NULL|NULL"}},
      // Medals' ON condition reads Divers and Teams: with Teams driving it would sit beside
      // Divers in Teams' join list and be filtered for a Divers row that has moved on.
      {u"SELECT d.Name, t.Name, m.Kind FROM Divers d INNER JOIN Teams t ON d.Team = t.ID "
       u"INNER JOIN Medals m ON m.Diver = d.ID AND m.Kind <> t.Name ORDER BY d.ID",
       {"Ann|Red|Gold", "Cid|Red|Silver"}},
      {u"SELECT COUNT(*) FROM Divers d INNER JOIN Teams t ON d.Team = t.ID", {"4"}},
      // Medals and Divers are both joined to Teams: a condition over the two that no diver of a
      // team meets with the first medal holds for one with the second.
      {u"SELECT t.Name, d.Name, m.Kind FROM Teams t INNER JOIN Divers d ON d.Team = t.ID "
       u"INNER JOIN Medals m ON m.ID < t.ID WHERE m.Diver = d.ID + 2",
       {"Red|Ann|Silver"}},
      // A RIGHT OUTER JOIN after an inner join keeps every row of its own table, whatever the
      // inner join before it finds: (Divers JOIN Medals) RIGHT JOIN Teams.
      {u"SELECT t.Name, d.Name FROM Medals m INNER JOIN Divers d ON m.Diver = d.ID "
       u"RIGHT OUTER JOIN Teams t ON d.Team = t.ID ORDER BY t.ID, d.ID",
       {"Red|Ann", "Red|Cid", "Blue|NULL", "Gold|NULL"}},
      {u"SELECT d.Name FROM Teams t INNER JOIN Divers d ON d.Team = t.ID RIGHT OUTER JOIN Empty e ON e.ID = "
       u"d.ID",
       {}},
  };
  for (const Case& each : cases) {
    for (const char16_t* option : {u"", u" NOJOINOPTIMIZE", u" JOINOPTIMIZECOSTS"}) {
      const KString text = KString(each.Text) + option;
      EXPECT_EQ(Run(text).Rows, each.Expected) << ToUtf8(text);
    }
  }
}

TEST_F(JoinOrder, ASmallerTableNamedSecondBecomesTheDriver) {
  const KString text =
      u"SELECT d.Name, t.Name FROM Divers d INNER JOIN Teams t ON d.Team = t.ID ORDER BY d.ID";
  const TRun run = Run(text);
  EXPECT_EQ(run.Rows, (Texts{"Ann|Red", "Bob|Blue", "Cid|Red", "Eve|Blue"}));
  for (const char* line :
       {"The optimizer attempted to re-order the joins to a more optimal order\r\n\r\n"
        "The optimizer successfully re-ordered the joins into this more optimal order:\r\n\r\n"
        "The driver table was the Teams (t) table\r\n\r\n"
        "The Teams (t) table was joined to the Divers (d) table with the inner join\r\nexpression:",
        "The following join condition was applied to the Divers (d) table:"})
    EXPECT_NE(run.Plan.find(line), std::string::npos) << "missing: " << line << "\nin:\n" << run.Plan;
  EXPECT_EQ(DeclaredJoins(run.Plan),
            "The driver table was the Divers (d) table\n"
            "The Divers (d) table was joined to the Teams (t) table with the inner join\n");
  EXPECT_EQ(run.Plan.find("already in the most optimal order"), std::string::npos) << run.Plan;
}

// With JOINOPTIMIZECOSTS the estimate also multiplies the rows each side finds: 5 Divers with
// one team each for the row Ann stands on beat 3 Teams with two divers for the row Red stands
// on, so the declared order stays, and the rows are the same.
TEST_F(JoinOrder, JoinOptimizeCostsWeighsTheRowsEachOrderFinds) {
  const TRun run =
      Run(u"SELECT d.Name, t.Name FROM Divers d INNER JOIN Teams t ON d.Team = t.ID ORDER BY d.ID "
          u"JOINOPTIMIZECOSTS");
  EXPECT_NE(run.Plan.find("The joins were already in the most optimal order"), std::string::npos) << run.Plan;
  EXPECT_EQ(run.Rows, (Texts{"Ann|Red", "Bob|Blue", "Cid|Red", "Eve|Blue"}));
}

TEST_F(JoinOrder, NoJoinOptimizeKeepsTheDeclaredOrder) {
  const TRun run = Run(u"SELECT d.Name FROM Divers d INNER JOIN Teams t ON d.Team = t.ID NOJOINOPTIMIZE");
  EXPECT_NE(
      run.Plan.find("The driver table was the Divers (d) table\r\n\r\nThe Divers (d) table was joined to the "
                    "Teams (t) table with the inner join\r\nexpression:"),
      std::string::npos)
      << run.Plan;
  EXPECT_NE(
      run.Plan.find("\r\n\r\nThe NOJOINOPTIMIZE clause was used and the optimizer left the joins in their\r\n"
                    "declared order\r\n\r\nThe following join condition was applied to the Teams (t) table:"),
      std::string::npos)
      << run.Plan;
  EXPECT_EQ(run.Plan.find("The optimizer attempted"), std::string::npos) << run.Plan;
}

// Orders the optimiser must keep, each with the reason in its comment.
TEST_F(JoinOrder, OrdersThatWouldChangeTheResultOrLoseTheIndexAreKept) {
  for (const char16_t* text : {
           // Medals is the smallest, but it is inner joined below a LEFT OUTER join.
           u"SELECT t.Name, d.Name, m.Kind FROM Teams t LEFT OUTER JOIN Divers d ON d.Team = t.ID "
           u"INNER JOIN Medals m ON m.Diver = d.ID",
           // Teams is smaller, but Divers has no index on Score: driving from Teams would scan it.
           u"SELECT d.Name, t.Name FROM Divers d INNER JOIN Teams t ON d.Score = t.ID",
           // An outer join is never turned round.
           u"SELECT d.Name, t.Name FROM Divers d LEFT OUTER JOIN Teams t ON d.Team = t.ID",
       }) {
    const TRun run = Run(text);
    EXPECT_NE(run.Plan.find("The optimizer attempted to re-order the joins to a more optimal order\r\n\r\n"
                            "The joins were already in the most optimal order\r\n"),
              std::string::npos)
        << ToUtf8(text) << "\n"
        << run.Plan;
    EXPECT_EQ(run.Rows, Run(KString(text) + u" NOJOINOPTIMIZE").Rows) << ToUtf8(text);
  }
}

// Conditions between comma-joined tables are checked as soon as the tables they read stand on
// a row, and the optimiser puts such tables next to each other: never for a table behind an
// outer join (its Nulls must meet the WHERE clause), never for a sub-query (it reads its own
// sources). The rows are those of the declared order.
TEST_F(JoinOrder, CommaJoinedTablesAreCheckedAsTheyJoin) {
  struct Case {
    const char16_t* Text;
    Texts Expected;
  };
  const Case cases[] = {
      {u"SELECT d.Name, m.Kind FROM Medals m, Teams t, Divers d WHERE m.Diver = d.ID AND t.ID = d.Team "
       u"AND t.Name <> 'Blue' ORDER BY d.ID",
       {"Ann|Gold", "Cid|Silver"}},
      {u"SELECT t.Name, d.Name, m.Kind FROM Teams t LEFT OUTER JOIN Divers d ON d.Team = t.ID, Medals m "
       u"WHERE d.Name IS NULL ORDER BY t.ID, m.ID",
       {"Gold|NULL|Gold", "Gold|NULL|Silver"}},
      {u"SELECT d.Name FROM Divers d, Teams t, Medals m WHERE d.Team = t.ID AND m.ID = 1 AND "
       u"EXISTS (SELECT * FROM Medals x WHERE x.Diver = d.ID) ORDER BY d.ID",
       {"Ann", "Cid"}},
      {u"SELECT t.Name, d.Name FROM Teams t, Divers d, Medals m WHERE (d.Team = t.ID OR t.ID = 40) "
       u"AND m.Diver = d.ID ORDER BY t.ID, d.ID, m.ID",
       {"Red|Ann", "Red|Cid", "Gold|Ann", "Gold|Cid"}},
      {u"SELECT COUNT(*) FROM Medals m, Teams t, Divers d WHERE d.Team = t.ID AND m.Diver = d.ID", {"2"}},
  };
  for (const Case& each : cases)
    for (const char16_t* option : {u"", u" NOJOINOPTIMIZE"}) {
      const KString text = KString(each.Text) + option;
      EXPECT_EQ(Run(text).Rows, each.Expected) << ToUtf8(text);
    }
}

// A derived table or view joins as a table does, whichever side of an inner, comma, left or
// right outer join it stands on and with its columns in another order than its table's: the
// plain walk with the optimizer off gives the rows the planned one gives, and writes through an
// updateable view reach its table.
TEST_F(JoinOrder, DerivedTablesJoinAlikeWithAndWithoutTheOptimizer) {
  Sql(u"CREATE VIEW TeamNames AS SELECT Name, ID FROM Teams");
  struct Case {
    const char16_t* Text;
    Texts Expected;
  };
  const Texts teamsOfDivers{"Ann|Red", "Bob|Blue", "Cid|Red", "Eve|Blue"};
  const Case cases[] = {
      {u"SELECT d.Name, n.Name FROM Divers d INNER JOIN TeamNames n ON n.ID = d.Team ORDER BY d.ID",
       teamsOfDivers},
      {u"SELECT Name FROM TeamNames WHERE ID > 10 ORDER BY ID", {"Blue", "Gold"}},
      {u"SELECT d.Name, t.Name FROM Divers d INNER JOIN (SELECT ID, Name FROM Teams) t ON t.ID = d.Team "
       u"ORDER BY d.ID",
       teamsOfDivers},
      {u"SELECT d.Name, t.Name FROM (SELECT Name, ID FROM Teams) t INNER JOIN Divers d ON d.Team = t.ID "
       u"ORDER BY d.ID",
       teamsOfDivers},
      {u"SELECT d.Name, t.Name FROM Divers d, (SELECT Name, ID FROM Teams) t WHERE t.ID = d.Team "
       u"ORDER BY d.ID",
       teamsOfDivers},
      {u"SELECT d.Name, t.Name FROM (SELECT ID, Name FROM Teams) t, Divers d WHERE t.ID = d.Team "
       u"AND t.Name = 'Red' ORDER BY d.ID",
       {"Ann|Red", "Cid|Red"}},
      {u"SELECT d.Name, t.Name FROM Divers d LEFT OUTER JOIN (SELECT Name, ID FROM Teams) t ON t.ID = d.Team "
       u"WHERE d.ID < 5 ORDER BY d.ID",
       {"Ann|Red", "Bob|Blue", "Cid|Red", "Dee|NULL"}},
      {u"SELECT t.Name, d.Name FROM (SELECT ID * 10 AS Ten, Name, ID FROM Teams) t LEFT OUTER JOIN Divers d "
       u"ON d.Team = t.ID ORDER BY t.ID, d.ID",
       {"Red|Ann", "Red|Cid", "Blue|Bob", "Blue|Eve", "Gold|NULL"}},
      {u"SELECT t.Name, d.Name FROM (SELECT Team, Name FROM Divers WHERE Score > 50) d "
       u"RIGHT OUTER JOIN Teams t ON d.Team = t.ID ORDER BY t.ID, d.Name",
       {"Red|Ann", "Red|Cid", "Blue|Bob", "Gold|NULL"}},
      {u"SELECT d.Name, t.Name FROM Teams t RIGHT OUTER JOIN (SELECT Name, Team, ID FROM Divers) d "
       u"ON d.Team = t.ID WHERE d.ID > 1 ORDER BY d.ID",
       {"Bob|Blue", "Cid|Red", "Dee|NULL", "Eve|Blue"}},
      {u"SELECT d.Name, t.Name, m.Kind FROM (SELECT Team, Name, ID FROM Divers) d INNER JOIN "
       u"(SELECT Name, ID FROM Teams) t ON t.ID = d.Team LEFT OUTER JOIN (SELECT Kind, Diver FROM Medals) m "
       u"ON m.Diver = d.ID ORDER BY d.ID",
       {"Ann|Red|Gold", "Bob|Blue|NULL", "Cid|Red|Silver", "Eve|Blue|NULL"}},
  };
  for (const Case& each : cases) {
    for (bool optimized : {true, false}) {
      Session->WriteQueryOptimizer(optimized);
      Texts rows;
      try {
        rows = Run(each.Text).Rows;
      } catch (const std::exception& E) {
        rows = {E.what()};
      }
      Session->WriteQueryOptimizer(true);
      EXPECT_EQ(rows, each.Expected) << ToUtf8(each.Text) << (optimized ? "" : " with the optimizer off");
    }
  }
  Session->WriteQueryOptimizer(false);
  Sql(u"UPDATE TeamNames SET Name = 'Azure' WHERE ID = 20");
  Session->WriteQueryOptimizer(true);
  EXPECT_EQ(Query(u"SELECT Name FROM Teams ORDER BY ID"), (Texts{"Red", "Azure", "Gold"}));
}

// Eight ten-row tables joined in a chain, named out of order: tested only on whole
// combinations this is 10^8 rows; as they join, tens.
TEST_F(JoinOrder, AChainOfCommaJoinedTablesFollowsItsConditions) {
  Tables([](testing::TableBuilder& Build) {
    Build.Table(u"Ten");
    Build.Column(u"X", DataTypeInteger);
  });
  for (int x = 0; x < 10; ++x) Insert(u"Ten", {x});
  const TRun run = Run(
      u"SELECT COUNT(*) FROM Ten h, Ten a, Ten g, Ten b, Ten f, Ten c, Ten e, Ten d WHERE a.X = b.X AND "
      u"b.X = c.X AND c.X = d.X AND d.X = e.X AND e.X = f.X AND f.X = g.X AND g.X = h.X");
  EXPECT_EQ(run.Rows, Texts{"10"});
  EXPECT_NE(run.Plan.find("The optimizer successfully re-ordered the joins"), std::string::npos) << run.Plan;
}

// Four tables where every inner join could turn round: with the index on Big's join column a
// chain of re-orders makes the smallest table drive; without it every trial is rejected and
// the declared order, join lists included, is exactly what runs (the rows come in its order).
class JoinChain : public JoinOrder {
 protected:
  void SetUp() override {
    JoinOrder::SetUp();
    Tables([](testing::TableBuilder& Build) {
      for (const char16_t* name : {u"Big", u"BigX"}) {
        Build.Table(name);
        Build.Column(u"ID", DataTypeInteger);
        Build.Column(u"X", DataTypeInteger);
        Build.Key(KString(u"PK_") + name, ConstraintTypePrimaryKey, {u"ID"});
      }
      Build.Index(u"ByX", IndexTypeIndex, {u"X"});  // BigX only
      Build.Table(u"Mid");
      Build.Column(u"ID", DataTypeInteger);
      Build.Column(u"X", DataTypeInteger);
      Build.Column(u"Y", DataTypeInteger);
      Build.Key(u"PK_Mid", ConstraintTypePrimaryKey, {u"ID"});
      Build.Index(u"MidX", IndexTypeIndex, {u"X"});
      Build.Index(u"MidY", IndexTypeIndex, {u"Y"});
      for (const char16_t* name : {u"Small", u"Pair"}) {
        Build.Table(name);
        Build.Column(u"ID", DataTypeInteger);
        Build.Column(u"M", DataTypeInteger);
        Build.Key(KString(u"PK_") + name, ConstraintTypePrimaryKey, {u"ID"});
        Build.Index(KString(name) + u"M", IndexTypeIndex, {u"M"});
      }
    });
    for (const char16_t* name : {u"Big", u"BigX"})
      for (const auto& row : std::vector<std::vector<Cell>>{{1, 1}, {2, 2}, {3, 3}, {4, 2}})
        Insert(name, row);
    for (const auto& row : std::vector<std::vector<Cell>>{{1, 1, 10}, {2, 2, 20}, {3, 3, 10}})
      Insert(u"Mid", row);
    for (const auto& row : std::vector<std::vector<Cell>>{{1, 10}, {2, 10}}) Insert(u"Small", row);
    // As many rows as Big: never a candidate itself, so nothing tidies up after Small's trial.
    for (const auto& row : std::vector<std::vector<Cell>>{{1, 10}, {2, 10}, {3, 20}, {4, 20}})
      Insert(u"Pair", row);
  }

  static KString ChainQuery(const char16_t* Big) {
    return KString(u"SELECT a.ID, b.ID, c.ID, p.ID FROM ") + Big +
           u" a INNER JOIN Mid b ON a.X = b.X INNER JOIN Small c ON c.M = b.Y INNER JOIN Pair p ON p.M = b.Y";
  }
};

TEST_F(JoinChain, RejectedTrialsLeaveTheDeclaredOrderExactly) {
  const TRun declared = Run(ChainQuery(u"Big") + u" NOJOINOPTIMIZE");
  // Unordered: the rows come in the order of the declared joins, Small turning fastest.
  EXPECT_EQ(declared.Rows,
            (Texts{"1|1|1|1", "1|1|2|1", "1|1|1|2", "1|1|2|2", "3|3|1|1", "3|3|2|1", "3|3|1|2", "3|3|2|2"}));
  // The statement keeps the order its last run left: a second build (after a change to Big)
  // shows it in its join list and walks the joins in it.
  TKDBLocalStatementManager* statement = Prepare(ChainQuery(u"Big"));
  statement->WriteWantExecutionPlan(true);
  try {
    for (int run = 0; run < 2; ++run) {
      if (run == 1) Insert(u"Big", {5, 9});
      const TRun optimized = Execute(*statement);
      EXPECT_NE(optimized.Plan.find("The joins were already in the most optimal order"), std::string::npos)
          << optimized.Plan;
      EXPECT_EQ(DeclaredJoins(optimized.Plan), DeclaredJoins(declared.Plan)) << "run " << run;
      EXPECT_EQ(optimized.Rows, declared.Rows) << "run " << run;
    }
  } catch (...) {
    Free(statement);
    throw;
  }
  Free(statement);
}

TEST_F(JoinChain, AChainOfReordersEndsWithTheSmallestTableDriving) {
  const TRun run = Run(ChainQuery(u"BigX") + u" ORDER BY a.ID, b.ID, c.ID, p.ID");
  EXPECT_NE(run.Plan.find("this more optimal order:\r\n\r\nThe driver table was the Small (c) table"),
            std::string::npos)
      << run.Plan;
  EXPECT_EQ(run.Rows, Run(ChainQuery(u"BigX") + u" ORDER BY a.ID, b.ID, c.ID, p.ID NOJOINOPTIMIZE").Rows);
  EXPECT_EQ(run.Rows,
            (Texts{"1|1|1|1", "1|1|1|2", "1|1|2|1", "1|1|2|2", "3|3|1|1", "3|3|1|2", "3|3|2|1", "3|3|2|2"}));
}

// Hosts (5 rows) and Guests (3 rows) joined on K, where Guests has an index on K; the database
// keeps a freed statement for its text (a change of structure clears what it keeps), so each
// run of the query's text after the first is a run of the kept statement.
class KeptJoin : public JoinOrder {
 protected:
  void SetUp() override {
    JoinOrder::SetUp();
    Tables([](testing::TableBuilder& Build) {
      for (const char16_t* name : {u"Hosts", u"Guests"}) {
        Build.Table(name);
        Build.Column(u"ID", DataTypeInteger);
        Build.Column(u"K", DataTypeInteger);
        Build.Key(KString(u"PK_") + name, ConstraintTypePrimaryKey, {u"ID"});
      }
      Build.Index(u"ByGK", IndexTypeIndex, {u"K"});  // Guests only
    });
    for (int32_t id = 1; id <= 5; ++id) Insert(u"Hosts", {id, id % 3});
    for (int32_t id = 1; id <= 3; ++id) Insert(u"Guests", {id, id});
    Database->Close(false);
    Session->WriteStatementCacheSize(4);
    Database = static_cast<TKDBLocalDatabaseManager*>(Session->OpenDatabase(u"Meet", ltShared));
  }

  static constexpr const char16_t* Text =
      u"SELECT h.ID, g.ID FROM Hosts h INNER JOIN Guests g ON h.K = g.K WHERE h.ID > ? ORDER BY h.ID, g.ID";

  // A run of the kept statement with a new value: its result is built again, not reused.
  TRun RunKept(int32_t Value, const KString& Query = Text) {
    TKDBLocalStatementManager* statement = Prepare(Query);
    statement->WriteWantExecutionPlan(true);
    TRun result;
    try {
      statement->ReadParamValues()->ReadItems(0)->WriteAsInteger(Value);
      result = Execute(*statement);
    } catch (...) {
      Free(statement);
      throw;
    }
    Free(statement);
    return result;
  }
  // The same query with the value written in: never the kept statement.
  TRun RunFresh(int32_t Value, const KString& Query = Text) {
    KString written = Query;
    written.replace(written.find(u'?'), 1, IntegerToStr(Value));
    return Run(written);
  }

  static constexpr const char* Turned = "The optimizer successfully re-ordered the joins";
};

// The plan's lines that tell the join order: drivers, joins and what the optimiser did.
std::string JoinOrderLines(const std::string& Plan) {
  std::string lines;
  for (size_t line = 0; line < Plan.size();) {
    size_t next = std::min(Plan.find("\r\n", line), Plan.size());
    if (Plan.compare(line, 4, "The ") == 0) lines += Plan.substr(line, next - line) + "\n";
    line = next + 2;
  }
  return lines;
}

// A kept statement keeps what its runs decided only while its tables keep their structure.
// Hosts is larger, but driving from Guests is rejected while only Guests has an index on K, and
// a run of the kept statement rejects it as its first did; an index made on Hosts, or Guests'
// dropped, turns the join round at the next run of the text, as the text prepared afresh does.
// Each run (a value every Hosts row passes, so Hosts stays the larger) gives the rows of a fresh
// statement, and its join order while it still holds the declared one (later it shows the order
// it kept).
TEST_F(KeptJoin, AnIndexMadeOrDroppedDecidesTheOrderAgain) {
  struct Case {
    const char16_t* Change;
    const char16_t* Undo;
  };
  int32_t value = 0;
  for (const Case& each : {Case{u"CREATE INDEX ByHK ON Hosts (K)", u"DROP INDEX ByHK FROM Hosts"},
                           Case{u"DROP INDEX ByGK FROM Guests", u"CREATE INDEX ByGK ON Guests (K)"}}) {
    SCOPED_TRACE(ToUtf8(each.Change));
    for (int32_t again = 0; again < 2; ++again) {
      const TRun declared = RunKept(--value);
      const TRun reference = RunFresh(value);
      EXPECT_EQ(declared.Plan.find(Turned), std::string::npos) << declared.Plan;
      EXPECT_EQ(JoinOrderLines(declared.Plan), JoinOrderLines(reference.Plan)) << "run " << again;
      EXPECT_EQ(declared.Rows, reference.Rows) << "run " << again;
    }
    Sql(each.Change);
    const TRun changed = RunKept(--value);
    const TRun reference = RunFresh(value);
    EXPECT_NE(changed.Plan.find(Turned), std::string::npos) << changed.Plan;
    EXPECT_EQ(JoinOrderLines(changed.Plan), JoinOrderLines(reference.Plan));
    EXPECT_EQ(changed.Rows, reference.Rows);
    // Kept again, then undone: no longer the declared order, so the rows only.
    for (const char16_t* change : {static_cast<const char16_t*>(nullptr), each.Undo}) {
      if (change != nullptr) Sql(change);
      const TRun later = RunKept(--value);
      EXPECT_EQ(later.Rows, RunFresh(value).Rows);
    }
  }
}

// Row counts that swing between runs of one kept statement turn the join round and back: with
// an index on K in both tables the smaller one drives, and a run meeting an order an earlier run
// turned round turns it the same way. The rows are those of the text prepared afresh.
TEST_F(KeptJoin, RowCountsThatSwingTurnTheJoinEachWay) {
  Sql(u"CREATE INDEX ByHK ON Hosts (K)");
  // All five Hosts rows, then one: Guests drives, then Hosts, then Guests again.
  std::string guestsDrive, hostsDrive;
  for (int32_t value : {0, 4, -1, 3, -2}) {
    SCOPED_TRACE(value);
    const TRun each = RunKept(value);
    EXPECT_NE(each.Plan.find(Turned), std::string::npos) << each.Plan;
    std::string& same = value <= 0 ? guestsDrive : hostsDrive;
    if (same.empty()) same = JoinOrderLines(each.Plan);
    EXPECT_EQ(JoinOrderLines(each.Plan), same);
    EXPECT_EQ(each.Rows, RunFresh(value).Rows);
  }
}

// Where the conditions left to the generated rows are checked as the tables join is kept with
// the statement for each join order and set of such conditions it meets. Values that swing the
// join order, move a wide condition off its table (the join threshold) or leave it there, and
// indexes made and dropped between runs must each give the rows of the text prepared afresh.
TEST_F(KeptJoin, KeptConditionPlacesGiveTheRowsOfAFreshStatement) {
  const char16_t* texts[] = {
      // Both tables' columns in WHERE: checked at whichever table joins second.
      u"SELECT h.ID, g.ID FROM Hosts h INNER JOIN Guests g ON h.K = g.K WHERE h.ID > ? AND h.ID + g.ID <> 4 "
      u"ORDER BY h.ID, g.ID",
      // A chain of comma-joined tables whose order follows the rows Hosts keeps.
      u"SELECT h.ID, g.ID, d.ID FROM Divers d, Hosts h, Guests g WHERE h.K = g.K AND d.Team = g.ID * 10 "
      u"AND h.ID > ? ORDER BY h.ID, g.ID, d.ID",
      // Moved to the generated rows when it keeps most of Hosts, filtered on Hosts otherwise.
      u"SELECT h.ID, g.ID FROM Guests g INNER JOIN Hosts h ON h.K = g.K WHERE h.K >= ? AND g.ID + h.ID > 2 "
      u"ORDER BY h.ID, g.ID",
  };
  const char16_t* changes[] = {nullptr, u"CREATE INDEX ByHK ON Hosts (K)", u"DROP INDEX ByGK FROM Guests",
                               u"CREATE INDEX ByGK ON Guests (K)", u"DROP INDEX ByHK FROM Hosts"};
  for (const char16_t* text : texts) {
    SCOPED_TRACE(ToUtf8(text));
    size_t rows = 0;
    for (const char16_t* change : changes) {
      SCOPED_TRACE(change != nullptr ? ToUtf8(change) : "as built");
      if (change != nullptr) Sql(change);
      for (int32_t value : {0, 4, 2, -1, 3, 0}) {
        SCOPED_TRACE(value);
        const TRun kept = RunKept(value, text);
        EXPECT_EQ(kept.Rows, RunFresh(value, text).Rows);
        rows += kept.Rows.size();
      }
    }
    EXPECT_GT(rows, 0u);
  }
}

// One prepared statement of each join, held over many runs: values and row changes swing which
// table has the fewest rows, indexes are made and dropped between runs (the statement is freed
// for each and prepared again: a held statement keeps them from it). Every run gives the rows
// of a fresh statement of the text. Each run starts from the order the run before left, and a
// fresh statement of a spelling of the query that declares that order must tell the same join
// order in its plan: a kept order is the one the trials give from there.
TEST_F(KeptJoin, AHeldStatementOrdersItsJoinsAsAFreshOneFromTheSameStart) {
  struct Case {
    const char16_t* Select;
    std::vector<const char16_t*> Froms;  // the first is the held statement's
    const char16_t* Rest;
    // Whether the plan's join lines tell the whole order a run starts from. Of three tables
    // they leave out the FROM place of the two joined (the order trials are made in), of
    // comma-joined tables all but the driver: such a run is compared only while it starts from
    // the declared order.
    bool PlanTellsOrder = true;
  };
  const Case cases[] = {
      {u"SELECT h.ID, g.ID FROM ",
       {u"Hosts h INNER JOIN Guests g ON h.K = g.K", u"Guests g INNER JOIN Hosts h ON h.K = g.K"},
       u" WHERE h.ID > ? ORDER BY h.ID, g.ID"},
      {u"SELECT h.ID, g.ID, d.ID FROM ",
       {u"Hosts h INNER JOIN Guests g ON h.K = g.K INNER JOIN Divers d ON d.ID = g.ID",
        u"Guests g INNER JOIN Hosts h ON h.K = g.K INNER JOIN Divers d ON d.ID = g.ID",
        u"Guests g INNER JOIN Divers d ON d.ID = g.ID INNER JOIN Hosts h ON h.K = g.K",
        u"Divers d INNER JOIN Guests g ON d.ID = g.ID INNER JOIN Hosts h ON h.K = g.K"},
       u" WHERE h.ID > ? ORDER BY h.ID, g.ID, d.ID",
       false},
      {u"SELECT h.ID, g.ID, d.ID FROM ",
       {u"Divers d, Hosts h, Guests g", u"Hosts h, Guests g, Divers d", u"Guests g, Hosts h, Divers d",
        u"Guests g, Divers d, Hosts h", u"Hosts h, Divers d, Guests g", u"Divers d, Guests g, Hosts h"},
       u" WHERE h.K = g.K AND d.Team = g.ID * 10 AND h.ID > ? ORDER BY h.ID, g.ID, d.ID",
       false},
  };
  struct Step {
    const char16_t* Change;
    int32_t Value;
  };
  // Values swing Hosts' rows between five and one, Guests holds three rows or seven.
  const Step steps[] = {
      {nullptr, 0},
      {nullptr, 4},
      {nullptr, -1},
      {nullptr, 4},
      {u"CREATE INDEX ByHK ON Hosts (K)", 3},
      {nullptr, 0},
      {nullptr, 4},
      {nullptr, 0},
      {nullptr, 4},
      {u"INSERT INTO Guests VALUES (4, 1), (5, 2), (6, 0), (7, 1)", 0},
      {nullptr, 4},
      {nullptr, 0},
      {u"DROP INDEX ByGK FROM Guests", 0},
      {nullptr, 3},
      {nullptr, 0},
      {u"DELETE FROM Guests WHERE ID > 3", -1},
      {nullptr, 0},
      {u"CREATE INDEX ByGK ON Guests (K)", 4},
      {nullptr, 0},
      {nullptr, 4},
      {u"DROP INDEX ByHK FROM Hosts", 0},
      {nullptr, 4},
      {nullptr, 0},
  };
  int32_t spelling = 0;
  // A fresh statement: a text no statement was prepared from before.
  auto fresh = [&](const KString& Text, int32_t Value) {
    KString written = Text;
    written.replace(written.find(u'?'), 1, IntegerToStr(Value));
    return Run(written + KString(static_cast<size_t>(++spelling), u' '));
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(ToUtf8(each.Froms[0]));
    const KString text = KString(each.Select) + each.Froms[0] + each.Rest;
    TKDBLocalStatementManager* statement = Prepare(text);
    statement->WriteWantExecutionPlan(true);
    size_t compared = 0;
    bool turned = false;
    bool declared = true;  // the next run starts from the declared order (no run turned it yet)
    try {
      for (const Step& step : steps) {
        SCOPED_TRACE(step.Change != nullptr ? ToUtf8(step.Change) : std::to_string(step.Value));
        // A held statement keeps its tables from an index change: freed for it, prepared again.
        const bool structure =
            step.Change != nullptr && KStringView(step.Change).find(u"INDEX") != KStringView::npos;
        if (structure) {
          Free(std::exchange(statement, nullptr));
          Sql(step.Change);
          statement = Prepare(text);
          statement->WriteWantExecutionPlan(true);
          declared = true;
        } else if (step.Change != nullptr) {
          Sql(step.Change);
        }
        statement->ReadParamValues()->ReadItems(0)->WriteAsInteger(step.Value);
        const TRun held = Execute(*statement);
        EXPECT_EQ(held.Rows, fresh(text, step.Value).Rows);
        turned = turned || held.Plan.find(Turned) != std::string::npos;
        for (const char16_t* from : each.Froms) {
          if (!each.PlanTellsOrder && !(declared && from == each.Froms[0])) continue;
          const TRun reference = fresh(KString(each.Select) + from + each.Rest, step.Value);
          if (DeclaredJoins(reference.Plan) != DeclaredJoins(held.Plan)) continue;
          EXPECT_EQ(JoinOrderLines(held.Plan), JoinOrderLines(reference.Plan)) << ToUtf8(from);
          ++compared;
        }
        declared = declared && held.Plan.find(Turned) == std::string::npos;
      }
    } catch (...) {
      if (statement != nullptr) Free(statement);
      throw;
    }
    Free(statement);
    EXPECT_TRUE(turned);
    EXPECT_GT(compared, 0u);
  }
}

// A condition on an inner-joined table that its index would answer with more than the
// threshold's share of rows is checked on each generated row instead; a threshold of 100
// keeps it as the table's filter. The rows are the same.
TEST_F(JoinOrder, TheJoinIndexThresholdMovesAWideConditionToTheGeneratedRows) {
  const KString text =
      u"SELECT t.Name, d.Name FROM Teams t INNER JOIN Divers d ON d.Team = t.ID WHERE d.Team >= 10 "
      u"ORDER BY d.ID";
  const char* onTable = "The following filter condition was applied to the Divers (d) table:";
  const char* onRows =
      "The following filter condition was applied to the result set rows as they were\r\ngenerated:";
  const Texts expected{"Red|Ann", "Blue|Bob", "Red|Cid", "Blue|Eve"};

  const TRun moved = Run(text);
  EXPECT_EQ(moved.Rows, expected);
  EXPECT_EQ(moved.Plan.find(onTable), std::string::npos) << moved.Plan;
  EXPECT_NE(moved.Plan.find(onRows), std::string::npos) << moved.Plan;

  const TRun kept = Run(text + u" JOININDEXTHRESHHOLD 100");
  EXPECT_EQ(kept.Rows, expected);
  EXPECT_NE(kept.Plan.find(onTable), std::string::npos) << kept.Plan;
  EXPECT_EQ(kept.Plan.find(onRows), std::string::npos) << kept.Plan;
}


// The filtering a plan tells, one line per condition: "table: " and the filter's first line for
// a condition filtered on its table, "rows: " and its text for one checked on the generated rows.
Texts FilterLines(const std::string& Plan) {
  Texts lines;
  const std::string onTable = "The following filter condition was applied to the ";
  const std::string onRows = "result set rows as they were\r\ngenerated:\r\n\r\n";
  for (size_t at = Plan.find(onTable); at != std::string::npos; at = Plan.find(onTable, at + 1)) {
    const bool rows = Plan.compare(at + onTable.size(), onRows.size(), onRows) == 0;
    const size_t text = rows ? at + onTable.size() + onRows.size() : Plan.find("\r\n\r\n", at) + 4;
    lines.push_back((rows ? "rows: " : "table: ") + Plan.substr(text, Plan.find("\r\n", text) - text));
  }
  return lines;
}

// A held statement whose inner-joined table's rows change between runs, so that the join
// threshold moves its condition to the generated rows on some runs and not on others: each run
// filters on the table or checks on the rows as its own rows decide, and the condition keeps
// the team 30 divers out either way.
TEST_F(JoinOrder, TheJoinThresholdMovesAConditionForOneRunOnly) {
  Sql(u"INSERT INTO Teams VALUES (30, 'Gray')");
  struct Step {
    const char16_t* Change;
    bool Moved;  // the condition keeps more than three in four Divers rows
  };
  const char16_t* add = u"INSERT INTO Divers VALUES (6, 'Fay', 30, 1), (7, 'Gus', 30, 2), (8, 'Hal', 30, 3)";
  const char16_t* remove = u"DELETE FROM Divers WHERE ID > 5";
  const Step steps[] = {{nullptr, true}, {add, false}, {nullptr, false}, {remove, true}, {add, false}, {remove, true}};
  TKDBLocalStatementManager* statement = Prepare(
      u"SELECT t.Name, d.Name FROM Teams t INNER JOIN Divers d ON d.Team = t.ID WHERE d.Team <= 20 ORDER BY d.ID");
  statement->WriteWantExecutionPlan(true);
  try {
    int32_t run = 0;
    for (const Step& step : steps) {
      SCOPED_TRACE(++run);
      if (step.Change != nullptr) Sql(step.Change);
      const TRun held = Execute(*statement);
      EXPECT_EQ(held.Rows, (Texts{"Red|Ann", "Blue|Bob", "Red|Cid", "Blue|Eve"}));
      EXPECT_EQ(FilterLines(held.Plan), Texts{(step.Moved ? "rows: " : "table: ") + std::string("\"d\".\"Team\" <= 20")});
    }
  } catch (...) {
    Free(statement);
    throw;
  }
  Free(statement);
}


// The join threshold's demotion of an OR's operands is a choice over the values of one run: a
// kept statement whose first run moved the OR to the generated rows (both operands wider than
// the threshold's share of Divers) filters it on Divers, as the text prepared afresh does, when
// a later run demotes only one operand (a row scan, no index scan demoted as a whole), and
// moves it again when both are wide again.
TEST_F(KeptJoin, ADemotionIsTheRunsOwnAndLeavesNoMarkForTheNext) {
  const KString text = u"SELECT t.Name, d.Name FROM Teams t INNER JOIN Divers d ON d.Team = t.ID "
                       u"WHERE d.Team <= ? OR d.Team >= ? ORDER BY d.ID";
  // Where each condition a plan tells of is checked: "rows" or "table".
  auto checkedAt = [](const TRun& Run) {
    Texts at;
    for (const std::string& line : FilterLines(Run.Plan)) at.push_back(line.substr(0, line.find(':')));
    return at;
  };
  struct Step {
    int32_t Low, High;
    const char* Filter;  // where the condition is checked
  };
  for (const Step& step : {Step{20, 10, "rows"}, Step{10, 10, "table"}, Step{10, 20, "table"},
                           Step{20, 10, "rows"}, Step{10, 10, "table"}}) {
    SCOPED_TRACE(std::to_string(step.Low) + " " + std::to_string(step.High));
    TKDBLocalStatementManager* statement = Prepare(text);
    statement->WriteWantExecutionPlan(true);
    TRun kept;
    try {
      statement->ReadParamValues()->ReadItems(0)->WriteAsInteger(step.Low);
      statement->ReadParamValues()->ReadItems(1)->WriteAsInteger(step.High);
      kept = Execute(*statement);
    } catch (...) {
      Free(statement);
      throw;
    }
    Free(statement);
    KString written = text;
    written.replace(written.find(u'?'), 1, IntegerToStr(step.Low));
    written.replace(written.find(u'?'), 1, IntegerToStr(step.High));
    const TRun fresh = Run(written);
    EXPECT_EQ(kept.Rows, fresh.Rows);
    EXPECT_EQ(checkedAt(kept), Texts{step.Filter}) << kept.Plan;
    EXPECT_EQ(checkedAt(fresh), Texts{step.Filter}) << fresh.Plan;
  }
}

// The optimiser's order of an AND chain is the run's own: a held statement starts each run from
// the order its text was written in, as the text prepared afresh with the same values does. Its
// filter shows the conditions in that order, and a condition that fails on a row fails on the
// same row first (here the row scan meets Eve's missing Score only when Score is tested first).
// Two row scans tie, and a tie went the other way over the order the last run left.
TEST_F(KeptJoin, AnAndChainsOrderIsTheRunsOwn) {
  const char16_t* texts[] = {
      u"SELECT d.ID FROM Divers d WHERE d.Name <> 'x' AND d.Score > ? ORDER BY d.Name",
      // A live result: the next run takes over the last one's filter.
      u"SELECT d.ID FROM Divers d WHERE d.Name <> 'x' AND d.Score > ? ORDER BY d.ID",
      u"SELECT d.ID FROM Divers d WHERE CAST(d.Name AS INTEGER) > 1 AND d.Score > ? ORDER BY d.Name",
      // The values move which condition is cheapest.
      u"SELECT d.ID FROM Divers d WHERE d.Team >= ? AND d.Name <> 'x' AND d.ID <= 3 ORDER BY d.Name",
  };
  // The filter lines of a run, or its error.
  auto outcome = [](TKDBLocalStatementManager& Statement) {
    try {
      return FilterLines(Execute(Statement).Plan);
    } catch (const std::exception& Error) {
      return Texts{Error.what()};
    }
  };
  int32_t spelling = 0;
  for (const char16_t* text : texts) {
    SCOPED_TRACE(ToUtf8(text));
    TKDBLocalStatementManager* statement = Prepare(text);
    statement->WriteWantExecutionPlan(true);
    for (const int32_t value : {1000, 1001, 0, 30, 1002, 10}) {
      SCOPED_TRACE(value);
      Texts held;
      try {
        statement->ReadParamValues()->ReadItems(0)->WriteAsInteger(value);
        held = outcome(*statement);
        // The held statement's plan shows its parameter where the fresh text has the value.
        for (std::string& line : held)
          if (const size_t at = line.find('?'); at != std::string::npos) line.replace(at, 1, std::to_string(value));
      } catch (...) {
        Free(statement);
        throw;
      }
      KString written = text;
      written.replace(written.find(u'?'), 1, IntegerToStr(value));
      Texts fresh;
      try {
        fresh = FilterLines(Run(written + KString(static_cast<size_t>(++spelling), u' ')).Plan);
      } catch (const std::exception& Error) {
        fresh = Texts{Error.what()};
      }
      EXPECT_EQ(held, fresh);
    }
    Free(statement);
  }
}

// The SQL text at the head of a plan, on one line (its line breaks read as blanks).
std::string HeaderSql(const std::string& Plan) {
  const std::string ruleAbove = std::string(80, '=') + "\r\n\r\n";
  const size_t start = Plan.find(ruleAbove) + ruleAbove.size();
  std::string text = Plan.substr(start, Plan.find("\r\n\r\n", start) - start);
  for (size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at)) text.replace(at, 2, " ");
  return text;
}

// A query's text shows the conditions its last execution left to the generated rows after its
// own WHERE list, whether it is the statement's query or nested in it (a sub-query, a UNION
// member, a sub-query of an UPDATE), until it runs again: a held statement's second run (over a
// changed Medals) writes its text before its nested queries run.
TEST_F(JoinOrder, AQueryTextShowsItsLastRunsRowCheckedConditionsAfterItsWhereList) {
  struct Case {
    const char16_t* Text;
    const char* First;  // the text before any run moved a condition
    const char* Second;
  };
  const Case cases[] = {
      {u"SELECT m.Kind FROM Medals m WHERE EXISTS (SELECT d.ID FROM Teams x INNER JOIN Divers d ON d.Team = x.ID "
       u"WHERE d.Team <= 20 AND d.Name <> x.Name AND d.ID = m.Diver) ORDER BY m.ID",
       R"(SELECT ALL "m"."Kind" AS "Kind" FROM "Medals" AS "m" WHERE EXISTS (SELECT ALL "d"."ID" AS "ID" FROM )"
       R"("Teams" AS "x" INNER JOIN "Divers" AS "d" ON "d"."Team" = "x"."ID" WHERE "d"."Team" <= 20 AND "d"."ID" = )"
       R"("m"."Diver" AND "d"."Name" <> "x"."Name") = TRUE ORDER BY "m"."ID")",
       R"(SELECT ALL "m"."Kind" AS "Kind" FROM "Medals" AS "m" WHERE EXISTS (SELECT ALL "d"."ID" AS "ID" FROM )"
       R"("Teams" AS "x" INNER JOIN "Divers" AS "d" ON "d"."Team" = "x"."ID" WHERE "d"."Name" <> "x"."Name" AND )"
       R"(("d"."Team" <= 20 AND "d"."ID" = "m"."Diver")) = TRUE ORDER BY "m"."ID")"},
      {u"SELECT m.Kind FROM Medals m UNION SELECT d.Name FROM Teams x INNER JOIN Divers d ON d.Team = x.ID "
       u"WHERE d.Team <= 20 AND d.Name <> x.Name",
       R"(SELECT ALL "m"."Kind" AS "Kind" FROM "Medals" AS "m" UNION SELECT ALL "d"."Name" AS "Name" FROM "Teams" )"
       R"(AS "x" INNER JOIN "Divers" AS "d" ON "d"."Team" = "x"."ID" WHERE "d"."Team" <= 20 AND "d"."Name" <> )"
       R"("x"."Name")",
       R"(SELECT ALL "m"."Kind" AS "Kind" FROM "Medals" AS "m" UNION SELECT ALL "d"."Name" AS "Name" FROM "Teams" )"
       R"(AS "x" INNER JOIN "Divers" AS "d" ON "d"."Team" = "x"."ID" WHERE "d"."Name" <> "x"."Name" AND )"
       R"("d"."Team" <= 20)"},
      // The statement's own moved condition stays out of its sub-query's WHERE list.
      {u"SELECT d.Name, (SELECT MAX(m.Kind) FROM Medals m WHERE m.ID > 1) FROM Teams t INNER JOIN Divers d "
       u"ON d.Team = t.ID WHERE d.Team <= 20 AND d.Name <> t.Name ORDER BY d.ID",
       R"(SELECT ALL "d"."Name" AS "Name", (SELECT ALL MAX("m"."Kind") AS "MAX of Kind" FROM "Medals" AS "m" )"
       R"(WHERE "m"."ID" > 1) AS "Expression" FROM "Teams" AS "t" INNER JOIN "Divers" AS "d" ON "d"."Team" = )"
       R"("t"."ID" WHERE "d"."Team" <= 20 AND "d"."Name" <> "t"."Name" ORDER BY "d"."ID")",
       R"(SELECT ALL "d"."Name" AS "Name", (SELECT ALL MAX("m"."Kind") AS "MAX of Kind" FROM "Medals" AS "m" )"
       R"(WHERE "m"."ID" > 1) AS "Expression" FROM "Teams" AS "t" INNER JOIN "Divers" AS "d" ON "d"."Team" = )"
       R"("t"."ID" WHERE "d"."Name" <> "t"."Name" AND "d"."Team" <= 20 ORDER BY "d"."ID")"},
      // A statement's text starts with a line break.
      {u"UPDATE Medals SET Kind = Kind WHERE EXISTS (SELECT d.ID FROM Teams x INNER JOIN Divers d ON d.Team = x.ID "
       u"WHERE d.Team <= 20 AND d.Name <> x.Name AND d.ID = Medals.Diver)",
       R"( UPDATE "Medals" SET "Kind" = "Kind" WHERE EXISTS (SELECT ALL "d"."ID" AS "ID" FROM "Teams" AS "x" INNER )"
       R"(JOIN "Divers" AS "d" ON "d"."Team" = "x"."ID" WHERE "d"."Team" <= 20 AND "d"."ID" = "Medals"."Diver" AND )"
       R"("d"."Name" <> "x"."Name") = TRUE)",
       R"( UPDATE "Medals" SET "Kind" = "Kind" WHERE EXISTS (SELECT ALL "d"."ID" AS "ID" FROM "Teams" AS "x" INNER )"
       R"(JOIN "Divers" AS "d" ON "d"."Team" = "x"."ID" WHERE "d"."Name" <> "x"."Name" AND ("d"."Team" <= 20 AND )"
       R"("d"."ID" = "Medals"."Diver")) = TRUE)"},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(ToUtf8(each.Text));
    TKDBLocalStatementManager* statement = Prepare(each.Text);
    statement->WriteWantExecutionPlan(true);
    try {
      EXPECT_EQ(HeaderSql(Execute(*statement).Plan), each.First);
      Sql(u"INSERT INTO Medals VALUES (3, 2, 'Bronze')");
      EXPECT_EQ(HeaderSql(Execute(*statement).Plan), each.Second);
    } catch (...) {
      Free(statement);
      throw;
    }
    Free(statement);
    Sql(u"DELETE FROM Medals WHERE ID = 3");
  }
}

// A scalar sub-query's error quotes its text as the run that failed checked it.
TEST_F(JoinOrder, AScalarSubQuerysErrorShowsItsRowCheckedConditionAfterItsWhereList) {
  try {
    Run(u"SELECT (SELECT d.Name FROM Teams x INNER JOIN Divers d ON d.Team = x.ID WHERE d.Team <= 20 AND "
        u"d.Name <> x.Name) FROM Teams t");
    ADD_FAILURE() << "no error";
  } catch (const EKDBException& error) {
    EXPECT_NE(std::string(error.what()).find(R"(WHERE "d"."Name" <> "x"."Name" AND "d"."Team" <= 20))"),
              std::string::npos)
        << error.what();
  }
}
// The order the validator gives an IN sub-query to read its rows in is no part of its text.
TEST_F(JoinOrder, AnInSubQuerysTextLeavesOutTheOrderItIsReadIn) {
  const std::pair<const char16_t*, const char*> cases[] = {
      {u"SELECT m.Kind FROM Medals m WHERE m.Diver IN (SELECT d.ID FROM Divers d WHERE d.ID > 1)",
       R"(SELECT ALL "m"."Kind" AS "Kind" FROM "Medals" AS "m" WHERE "m"."Diver" IN (SELECT ALL "d"."ID" AS )"
       R"("ID" FROM "Divers" AS "d" WHERE "d"."ID" > 1))"},
      {u"SELECT m.Kind FROM Medals m WHERE m.Diver NOT IN (SELECT d.ID FROM Divers d ORDER BY d.ID DESC)",
       R"(SELECT ALL "m"."Kind" AS "Kind" FROM "Medals" AS "m" WHERE "m"."Diver" NOT IN (SELECT ALL "d"."ID" AS )"
       R"("ID" FROM "Divers" AS "d" ORDER BY "d"."ID" DESC))"},
  };
  for (const auto& [text, header] : cases) {
    SCOPED_TRACE(ToUtf8(text));
    TKDBLocalStatementManager* statement = Prepare(text);
    statement->WriteWantExecutionPlan(true);
    std::string plan;
    try {
      plan = Execute(*statement).Plan;
    } catch (...) {
      Free(statement);
      throw;
    }
    Free(statement);
    EXPECT_EQ(HeaderSql(plan), header);
  }
}

// The FROM list and, for each source, its join entries with their targets and kinds, as the tree
// holds them; and the query's text built from the tree.
struct TTreeJoins {
  std::vector<std::vector<const void*>> Lists;
  std::string Text;
};
TTreeJoins TreeJoins(TKDBExprToken* Query) {
  TTreeJoins tree;
  TKDBExprToken* from = Query->ReadArgument(QueryFromSlot);
  for (int32_t index = 0; from != nullptr && index < from->ReadNumArguments(); ++index) {
    TKDBExprToken* source = from->ReadArgument(index);
    std::vector<const void*> list{source};
    TKDBExprToken* joins = source->ReadArgument(SourceJoinsSlot);
    for (int32_t item = 0; joins != nullptr && item < joins->ReadNumArguments(); ++item) {
      TKDBExprToken* join = joins->ReadArgument(item);
      list.insert(list.end(),
                  {join, join->ReadTargetToken(),
                   reinterpret_cast<const void*>(static_cast<uintptr_t>(join->ReadTokenOperator()))});
    }
    tree.Lists.push_back(std::move(list));
  }
  TKDBExprBuilder builder;
  builder.WriteIndentationLevel(-1);
  builder.WriteIncludeLineBreaks(false);
  builder.BuildQuery(Query, true);
  tree.Text = ToUtf8(builder.ReadExpressionLiteral());
  return tree;
}

// The plan's last line naming the driver: the one the joins ran from.
std::string DriverLine(const std::string& Plan) {
  const size_t start = Plan.rfind("The driver table was");
  return start == std::string::npos ? std::string() : Plan.substr(start, Plan.find("\r\n", start) - start);
}

Texts JoinOrder::SwingHeld(const KString& Text, std::initializer_list<int32_t> Values,
                          const std::function<std::string(const std::string&)>& Order) {
  TKDBLocalStatementManager* statement = Prepare(Text);
  statement->WriteWantExecutionPlan(true);
  TKDBExprToken* query = statement->ReadStatement().ReadTokens();
  const TTreeJoins written = TreeJoins(query);
  int32_t spelling = 0;
  Texts orders;
  for (const int32_t value : Values) {
    SCOPED_TRACE(value);
    const TRun held = ExecuteHeld(statement, value);
    const TRun reference = RunWritten(Text, value, ++spelling);
    EXPECT_EQ(Order(held.Plan), Order(reference.Plan));
    EXPECT_EQ(held.Rows, reference.Rows);
    const TTreeJoins tree = TreeJoins(query);
    EXPECT_EQ(tree.Text, written.Text);
    EXPECT_EQ(tree.Lists, written.Lists);
    orders.push_back(Order(held.Plan));
  }
  Free(statement);
  return orders;
}

// The order the optimiser puts a comma-joined chain in is the run's, not written onto the tree:
// a held statement whose value swings which table is smallest starts the chain from another
// table at each run (the tables tied by a condition to those placed come next), each way and
// back, and its tree keeps the FROM list and join lists as written, entries, targets and kinds
// alike, so its text is the one prepared. Each run's driver and rows (in the order the chosen
// chain walks them) are those of the text prepared afresh with the value written in.
TEST_F(JoinOrder, ACommaChainsOrderIsTheRunsAndLeavesTheTreeAsWritten) {
  Tables([](testing::TableBuilder& Build) {
    for (const char16_t* name : {u"P", u"Q", u"R"}) {
      Build.Table(name);
      Build.Column(u"K", DataTypeInteger);
      Build.Column(u"V", DataTypeInteger);
      Build.Index(KString(u"By") + name, IndexTypeIndex, {u"V"});
    }
  });
  // Six P rows, four Q, five R: all of P leaves Q the smallest, one leaves P.
  for (int32_t k = 0; k < 6; ++k) Insert(u"P", {k % 3, k});
  for (int32_t k = 0; k < 4; ++k) Insert(u"Q", {k % 3, k});
  for (int32_t k = 0; k < 5; ++k) Insert(u"R", {k % 3, k});
  const Texts drivers =
      SwingHeld(u"SELECT p.V, q.V, r.V FROM P p, Q q, R r WHERE p.K = q.K AND q.K = r.K AND p.V < ?",
                {100, 1, 100, 1}, DriverLine);
  const std::string q = "The driver table was the Q (q) table", p = "The driver table was the P (p) table";
  EXPECT_EQ(drivers, (Texts{q, p, q, p}));
}

// The ON comparison of the first join as the tree holds it: the node, its operands and operator.
std::vector<uintptr_t> OnComparison(TKDBExprToken* Query) {
  TKDBExprToken* source = Query->ReadArgument(QueryFromSlot)->ReadArgument(0);
  TKDBExprToken* condition = source->ReadArgument(SourceJoinsSlot)->ReadArgument(0)->ReadArgument(0);
  return {reinterpret_cast<uintptr_t>(condition), reinterpret_cast<uintptr_t>(condition->ReadLeftToken()),
          reinterpret_cast<uintptr_t>(condition->ReadRightToken()),
          static_cast<uintptr_t>(condition->ReadTokenOperator())};
}

// A plan without its closing count and time, which vary from run to run.
std::string PlanBeforeClosing(const std::string& Plan) {
  return Plan.substr(0, Plan.find(" row(s) returned in "));
}

// A join's comparison written with the joined table's column on the right is read turned round
// by the join filter (its plan shows the column first, the operator mirrored) but stays on the
// tree as written: a held statement run twice, with the optimiser or without, keeps the
// comparison's node, operands, operator and text, and each run's plan and rows are those of the
// text prepared afresh.
TEST_F(JoinOrder, AJoinFiltersTurnedComparisonLeavesTheTreeAsWritten) {
  struct Case {
    const char16_t* Condition;
    const char* Filtered;  // the join filter's condition in the plan
  };
  const Case cases[] = {{u"t.ID = d.Team", "\"d\".\"Team\" = \"t\".\"ID\""},
                        {u"t.ID < d.Team", "\"d\".\"Team\" > \"t\".\"ID\""},
                        {u"t.Name >= d.Name", "\"d\".\"Name\" <= \"t\".\"Name\""}};
  int32_t spelling = 0;
  for (const auto& [condition, filtered] : cases) {
    for (const char16_t* option : {u"", u" NOJOINOPTIMIZE"}) {
      const KString text =
          KString(u"SELECT t.Name, d.Name FROM Teams t INNER JOIN Divers d ON ") + condition + option;
      SCOPED_TRACE(ToUtf8(text));
      TKDBLocalStatementManager* statement = Prepare(text);
      statement->WriteWantExecutionPlan(true);
      TKDBExprToken* query = statement->ReadStatement().ReadTokens();
      const std::string written = TreeJoins(query).Text;
      const std::vector<uintptr_t> comparison = OnComparison(query);
      for (int32_t run = 0; run < 2; ++run) {
        const TRun held = ExecuteHeld(statement);
        const TRun reference = Run(text + KString(static_cast<size_t>(++spelling), u' '));
        EXPECT_NE(held.Plan.find(std::string("applied to the Divers (d) table:\r\n\r\n") + filtered + "\r\n"),
                  std::string::npos);
        EXPECT_EQ(PlanBeforeClosing(held.Plan), PlanBeforeClosing(reference.Plan));
        EXPECT_EQ(held.Rows, reference.Rows);
        EXPECT_EQ(TreeJoins(query).Text, written);
        EXPECT_EQ(OnComparison(query), comparison);
      }
      Free(statement);
    }
  }
}

// The plan's text from the optimiser's outcome on (the order it ran), without the closing count.
std::string RunOrder(const std::string& Plan) {
  const size_t start = Plan.find("The optimizer successfully re-ordered");
  return start == std::string::npos ? std::string() : PlanBeforeClosing(Plan.substr(start));
}

// The plan's text from its last driver line on (the order the joins ran in, the join and filter
// conditions), without the closing count.
std::string RanOrder(const std::string& Plan) {
  const size_t start = Plan.rfind("The driver table was");
  if (start == std::string::npos) return std::string();
  std::string order = PlanBeforeClosing(Plan.substr(start));
  // A run that kept the order it started from tells so after the joins.
  for (const char* told : {"The optimizer attempted to re-order the joins to a more optimal order\r\n\r\n",
                           "The joins were already in the most optimal order\r\n\r\n"})
    if (const size_t at = order.find(told); at != std::string::npos) order.erase(at, std::string(told).size());
  return order;
}

// An inner join the optimiser turns round (the smaller Teams drives) is turned in the run's join
// order alone: a held statement run twice keeps its FROM list, join lists, targets, kinds and
// text as prepared, while each run's plan (the joins in the order they ran, the ON comparisons
// read reversed, as the turned join's filter reads them) and rows are those of the text prepared
// afresh.
TEST_F(JoinOrder, ATurnedInnerJoinLeavesTheTreeAsWritten) {
  struct Case {
    const char16_t* Condition;
    const char* Joined;  // the turned join's expression in the plan
  };
  const Case cases[] = {
      {u"d.Team = t.ID", "\"t\".\"ID\" = \"d\".\"Team\""},
      {u"t.ID = d.Team", "\"d\".\"Team\" = \"t\".\"ID\""},
      {u"d.Team = t.ID AND d.Name <> t.Name", "\"t\".\"ID\" = \"d\".\"Team\" AND \"t\".\"Name\" <> \"d\".\"Name\""},
      {u"d.Team = t.ID AND t.Name <> d.Name", "\"t\".\"ID\" = \"d\".\"Team\" AND \"d\".\"Name\" <> \"t\".\"Name\""},
      {u"d.Team = t.ID AND d.Score + t.ID > 60", "\"t\".\"ID\" = \"d\".\"Team\" AND \"d\".\"Score\" + \"t\".\"ID\" > 60"},
  };
  int32_t spelling = 0;
  for (const auto& [condition, joined] : cases) {
    const KString text = KString(u"SELECT d.Name, t.Name FROM Divers d INNER JOIN Teams t ON ") + condition;
    SCOPED_TRACE(ToUtf8(text));
    TKDBLocalStatementManager* statement = Prepare(text);
    statement->WriteWantExecutionPlan(true);
    TKDBExprToken* query = statement->ReadStatement().ReadTokens();
    const TTreeJoins written = TreeJoins(query);
    for (int32_t run = 0; run < 2; ++run) {
      const TRun held = ExecuteHeld(statement);
      const TRun reference = Run(text + KString(static_cast<size_t>(++spelling), u' '));
      const std::string order = RunOrder(held.Plan);
      EXPECT_NE(order.find("The driver table was the Teams (t) table"), std::string::npos) << held.Plan;
      EXPECT_NE(order.find(std::string("Divers (d) table with the inner join\r\nexpression:\r\n\r\n") + joined +
                           "\r\n"),
                std::string::npos)
          << held.Plan;
      EXPECT_EQ(order, RunOrder(reference.Plan));
      EXPECT_EQ(held.Rows, reference.Rows);
      const TTreeJoins tree = TreeJoins(query);
      EXPECT_EQ(tree.Text, written.Text);
      EXPECT_EQ(tree.Lists, written.Lists);
    }
    Free(statement);
  }
}

// A held statement whose value swings which table is smaller turns its join round, back, and
// round again in its join order alone: the tree keeps its lists and text as prepared, and each
// run's order (with its join and filter conditions) and rows (in the order that order walks
// them) are those of the text prepared afresh with the value written in.
TEST_F(KeptJoin, AHeldStatementTurnsItsJoinEachWayAndKeepsItsTree) {
  Sql(u"CREATE INDEX ByHK ON Hosts (K)");
  const Texts orders = SwingHeld(u"SELECT h.ID, g.ID FROM Hosts h INNER JOIN Guests g ON h.K = g.K WHERE h.ID > ?",
                                 {0, 4, 0, 4}, RanOrder);
  const std::string g = "The driver table was the Guests (g) table", h = "The driver table was the Hosts (h) table";
  Texts drivers;
  for (const std::string& order : orders) drivers.push_back(order.substr(0, order.find("\r\n")));
  EXPECT_EQ(drivers, (Texts{g, h, g, h}));
}

}  // namespace

}  // namespace kdb
