// Queries over real tables of a local database: single-table results with WHERE and ORDER BY,
// joins, grouping and aggregates, DISTINCT and the set operations, RANGE, sub-queries, the
// plan text, result reuse and the life of result tables.
#include <gtest/gtest.h>

#include <algorithm>

#include "engine/base/kdberror.h"
#include "engine/catalog/kdbconfig_schema.h"
#include "engine/catalog/kdbconfig_table.h"
#include "engine/exec/kdbexec_cursorvalue.h"
#include "engine/exec/kdbexec_values.h"
#include "platform/os/osfile.h"
#include "tests/engine/exec/query_helpers.h"

namespace kdb {
namespace {

using testing::Cell;
using Texts = std::vector<std::string>;

class Queries : public testing::QueryTest {
 protected:
  void SetUp() override {
    QueryTest::SetUp();
    Tables(testing::BuildMeet);
    for (const auto& row : std::vector<std::vector<Cell>>{{1, "Ann", 10, 70},
                                                           {2, "Bob", 20, 55},
                                                           {3, "Cid", 10, 90},
                                                           {4, "Dee", 30, 55},
                                                           {5, "Eve", 20, Cell::NullCell()}})
      Insert(u"Divers", row);
    Insert(u"Teams", {10, "Red"});
    Insert(u"Teams", {20, "Blue"});
    Insert(u"Teams", {40, "Gold"});
  }
};

TEST_F(Queries, SingleTableWhereAndOrderBy) {
  EXPECT_EQ(Query(u"SELECT Name, Score FROM Divers WHERE Score > 50 ORDER BY Score DESC, Name"),
            (Texts{"Cid|90", "Ann|70", "Bob|55", "Dee|55"}));
  EXPECT_EQ(Query(u"SELECT * FROM Divers WHERE Team = 20 ORDER BY ID"), (Texts{"2|Bob|20|55", "5|Eve|20|NULL"}));
  EXPECT_EQ(Query(u"SELECT ID FROM Divers WHERE Name = 'Nobody'"), Texts{});
}

// A number column compared with a number constant of its own or another type, tested on each
// row of a scan, passes the rows (or fails with the error) the same comparison passes when the
// evaluator works out the column first: Nulls never pass, fractions and values beyond a narrower
// type compare as numbers.
TEST_F(Queries, ANumberColumnAgainstAConstantPassesTheRowsTheEvaluatorPasses) {
  Sql(u"CREATE TABLE Nums (ID INTEGER, S SMALLINT, I INTEGER, B BIGINT, F FLOAT)");
  for (const auto& row : std::vector<std::vector<Cell>>{{1, 2, 2, 2, "2"},
                                                         {2, -3, -3, "-9223372036854775807", "-3.5"},
                                                         {3, 32767, 2147483647, "9223372036854775807", "2.5"},
                                                         {4, Cell::NullCell(), Cell::NullCell(), Cell::NullCell(),
                                                          Cell::NullCell()},
                                                         {5, 0, 100000, 3, "1e300"}})
    Insert(u"Nums", row);
  struct TColumn {
    const char16_t* Name;
    const char16_t* Type;
  };
  const TColumn columns[] = {{u"S", u"SMALLINT"}, {u"I", u"INTEGER"}, {u"B", u"BIGINT"}, {u"F", u"FLOAT"}};
  const char16_t* const operators[] = {u"=", u"<>", u"<", u"<=", u">", u">="};
  const char16_t* const constants[] = {u"2", u"2.5", u"-3", u"40000", u"9223372036854775807", u"CAST(2 AS SMALLINT)"};
  auto outcome = [&](const KString& Condition) {
    Texts rows;
    const int32_t error = testing::ErrorCodeOf([&] { rows = Query(u"SELECT ID FROM Nums WHERE " + Condition); });
    if (error != 0) rows = {"error " + std::to_string(error)};
    return rows;
  };
  for (const TColumn& column : columns)
    for (const char16_t* op : operators)
      for (const char16_t* constant : constants) {
        const KString tail = KString(u" ") + op + u" " + constant;
        const KString worked = KString(u"CAST(") + column.Name + u" AS " + column.Type + u")";
        EXPECT_EQ(outcome(column.Name + tail), outcome(worked + tail)) << ToUtf8(column.Name + tail);
      }
}

// A text column's LIKE and NOT LIKE, tested on each row of a scan, pass the rows (or fail with
// the error) the evaluator passes when the condition is worked out inside a CASE, under
// every collation and case rule, for escapes, empty and Null texts and patterns, characters of
// more than one byte or unit, and blanks at the end of a text, a pattern or a fixed column.
TEST_F(Queries, ALikeOfATextColumnPassesTheRowsTheEvaluatorPasses) {
  Sql(u"CREATE TABLE Words (ID INTEGER, U VARCHAR(12) COLLATE \"UNI\", UC VARCHAR(12) COLLATE \"UNI_CI\", "
      u"E VARCHAR(12) COLLATE \"ENU\", EC VARCHAR(12) COLLATE \"ENU_CI\", D VARCHAR(12) COLLATE \"DEU_CI\", "
      u"F CHAR(6) COLLATE \"UNI_CI\")");
  const Cell texts[] = {"",
                        Cell::NullCell(),
                        "ab",
                        "Ab",
                        "AB",
                        "ab  ",
                        " ab",
                        "a_b",
                        "a%b",
                        "a!b",
                        "x17y",
                        "\xC3\xA9t\xC3\xA9",
                        "\xC3\x89T\xC3\x89",
                        "b\xF0\x9D\x84\x9E"};
  int32_t id = 0;
  for (const Cell& text : texts) Insert(u"Words", {++id, text, text, text, text, text, text});
  const char16_t* const columns[] = {u"U", u"UC", u"E", u"EC", u"D", u"F"};
  const char16_t* const patterns[] = {u"'%'",
                                      u"''",
                                      u"'_'",
                                      u"'__'",
                                      u"'a%'",
                                      u"'A%'",
                                      u"'%b'",
                                      u"'%B%'",
                                      u"'a_b'",
                                      u"'ab'",
                                      u"'ab '",
                                      u"'ab%'",
                                      u"'%ab %'",
                                      u"'%%b'",
                                      u"'%a%b%'",
                                      u"'%17%'",
                                      u"'_t_'",
                                      u"'\u00e9%'",
                                      u"'%\u00c9%'",
                                      u"'_\U0001D11E'",
                                      u"'a!%b' ESCAPE '!'",
                                      u"'a!_%' ESCAPE '!'",
                                      u"'ab!' ESCAPE '!'",
                                      u"'a%' ESCAPE ''",
                                      u"'a%b' ESCAPE 'a'",
                                      u"'%!!b' ESCAPE '!'",
                                      u"NULL",
                                      u"'a' || '%'"};
  auto outcome = [&](const KString& Condition) {
    Texts rows;
    const int32_t error =
        testing::ErrorCodeOf([&] { rows = Query(u"SELECT ID FROM Words WHERE " + Condition); });
    if (error != 0) rows = {"error " + std::to_string(error)};
    return rows;
  };
  for (const char16_t* column : columns)
    for (const char16_t* pattern : patterns) {
      const KString like = KString(column) + u" LIKE " + pattern;
      const KString unlike = KString(column) + u" NOT LIKE " + pattern;
      for (const KString& condition : {like, unlike}) {
        const KString worked = u"CASE WHEN " + condition + u" THEN 1 ELSE 0 END = 1";
        EXPECT_EQ(outcome(condition), outcome(worked)) << ToUtf8(condition);
      }
    }
}

// The stored text a row's LIKE is matched on ends where the slot's count says: a text filling
// its column, an empty one, blanks at the end and a fixed column's padding, case-blind or not.
TEST_F(Queries, ALikeMatchesAStoredTextToItsStoredLength) {
  Sql(u"CREATE TABLE Full (ID INTEGER, V VARCHAR(4) COLLATE \"UNI\", C VARCHAR(4) COLLATE \"UNI_CI\", "
      u"F CHAR(4) COLLATE \"UNI\")");
  const Cell texts[] = {"ab17", "AB17", "", Cell::NullCell(), "17  ", "  17", "1", "\xC3\xA9" "b17"};
  int32_t id = 0;
  for (const Cell& text : texts) Insert(u"Full", {++id, text, text, text});
  const char16_t* const conditions[] = {u"V LIKE '%17'",   u"V LIKE '%17%'", u"C LIKE 'ab17'", u"C LIKE '%B1_'",
                                        u"F LIKE '17'",    u"F LIKE '17%'",  u"V LIKE '17  '", u"V LIKE ''",
                                        u"V LIKE 'ab17_'", u"C NOT LIKE '%7'"};
  for (const char16_t* condition : conditions)
    EXPECT_EQ(Query(u"SELECT ID FROM Full WHERE " + KString(condition)),
              Query(u"SELECT ID FROM Full WHERE CASE WHEN " + KString(condition) + u" THEN 1 ELSE 0 END = 1"))
        << ToUtf8(condition);
}

// Inside a transaction a statement reads the rows the transaction changed, though the blocks
// read before the change still hold the disk's bytes for them: a condition tested on every row,
// a walk of the whole table and a live result all show the change; after the rollback, the rows
// as they were. Rows changed at both ends and in the middle of a table of many blocks.
TEST_F(Queries, AStatementInATransactionReadsItsChangedRowsNotTheirBlocks) {
  int64_t scores = 70 + 55 + 90 + 55;
  for (int32_t id = 6; id <= 2000; ++id) {
    Insert(u"Divers", {id, ("D" + std::to_string(id)).c_str(), 10 + id % 3, id % 50});
    scores += id % 50;
  }
  struct Probe {
    const char16_t* Text;
    Texts Before;
    Texts Changed;
  } probes[] = {
      {u"SELECT COUNT(*) FROM Divers WHERE Score > 1000", {"0"}, {"4"}},
      {u"SELECT SUM(Score) FROM Divers", {std::to_string(scores)}, {std::to_string(scores + 4 * 5000)}},
      {u"SELECT ID, Score FROM Divers WHERE Score > 1000",
       {},
       {"1|5070", "2|5055", "700|5000", "2000|5000"}},
  };
  auto expectAll = [&](bool Changed, const char* When) {
    for (const Probe& probe : probes)
      EXPECT_EQ(Query(probe.Text), Changed ? probe.Changed : probe.Before) << When << ": " << ToUtf8(probe.Text);
  };
  expectAll(false, "before");
  Database->StartTransaction(TKDBStringsArray{}, -1);
  Sql(u"UPDATE Divers SET Score = Score + 5000 WHERE ID IN (1, 2, 700, 2000)");
  expectAll(true, "in the transaction");
  Database->Rollback();
  expectAll(false, "after the rollback");
}

TEST_F(Queries, OrderByPositionSortsOnThatSelectColumn) {
  // The rows are stored in ID order, so each expected order differs from the stored one.
  EXPECT_EQ(Query(u"SELECT ID * -1, Name FROM Divers ORDER BY 1"),
            (Texts{"-5|Eve", "-4|Dee", "-3|Cid", "-2|Bob", "-1|Ann"}));
  EXPECT_EQ(Query(u"SELECT Name, CASE WHEN Score > 60 THEN 1 ELSE 2 END FROM Divers ORDER BY 2, 1 DESC"),
            (Texts{"Cid|1", "Ann|1", "Eve|2", "Dee|2", "Bob|2"}));
  EXPECT_EQ(Query(u"SELECT Team, COUNT(*) FROM Divers GROUP BY Team ORDER BY 2, 1 DESC"),
            (Texts{"30|1", "20|2", "10|2"}));
}

}  // namespace
}  // namespace kdb

namespace kdb {
namespace {

TEST_F(Queries, JoinsPairRowsAndOuterJoinsShowNulls) {
  struct Case {
    const char16_t* Text;
    Texts Expected;
  };
  for (const Case& each : {
           Case{u"SELECT d.Name, t.Name FROM Divers AS d INNER JOIN Teams AS t ON d.Team = t.ID ORDER BY d.ID",
                {"Ann|Red", "Bob|Blue", "Cid|Red", "Eve|Blue"}},
           Case{u"SELECT d.Name, t.Name FROM Divers AS d LEFT OUTER JOIN Teams AS t ON d.Team = t.ID ORDER BY d.ID",
                {"Ann|Red", "Bob|Blue", "Cid|Red", "Dee|NULL", "Eve|Blue"}},
           Case{u"SELECT t.Name, d.Name FROM Divers AS d RIGHT OUTER JOIN Teams AS t ON d.Team = t.ID ORDER BY t.ID, d.ID",
                {"Red|Ann", "Red|Cid", "Blue|Bob", "Blue|Eve", "Gold|NULL"}},
           Case{u"SELECT COUNT(*) FROM Divers, Teams", {"15"}},
           Case{u"SELECT d.Name, t.Name FROM Divers AS d, Teams AS t WHERE d.Team = t.ID AND t.Name = 'Blue' ORDER BY d.ID",
                {"Bob|Blue", "Eve|Blue"}},
       }) {
    EXPECT_EQ(Query(each.Text), each.Expected) << ToUtf8(each.Text);
  }
}

// A join whose ON condition reads one side only (it filters that side) still pairs each row of
// its target with the rows before it, also where another source follows after a comma.
TEST_F(Queries, AJoinWhoseConditionFiltersOneSideStillJoinsItsTarget) {
  struct Case {
    const char16_t* Text;
    Texts Expected;
  };
  for (const Case& each : {
           Case{u"SELECT COUNT(*) FROM Divers AS x JOIN Teams AS y ON x.ID > 3, Teams AS z", {"18"}},
           Case{u"SELECT COUNT(*) FROM Divers AS x JOIN Teams AS y ON y.ID > 10, Teams AS z", {"30"}},
           Case{u"SELECT COUNT(*) FROM Divers AS x JOIN Teams AS y ON TRUE, Teams AS z", {"45"}},
           Case{u"SELECT COUNT(*) FROM Teams AS z, Divers AS x JOIN Teams AS y ON x.ID > 3", {"18"}},
           Case{u"SELECT x.ID, y.ID, z.ID FROM Divers AS x JOIN Teams AS y ON x.ID = 1, Teams AS z "
                u"WHERE z.ID < 30 ORDER BY 2, 3",
                {"1|10|10", "1|10|20", "1|20|10", "1|20|20", "1|40|10", "1|40|20"}},
       }) {
    EXPECT_EQ(Query(each.Text), each.Expected) << ToUtf8(each.Text);
  }
}

TEST_F(Queries, JoinsWithAnEmptySideGiveNoRowsOrNulls) {
  Tables([](testing::TableBuilder& Build) {
    Build.Table(u"Empty");
    Build.Column(u"ID", DataTypeInteger);
  });
  EXPECT_EQ(Query(u"SELECT d.ID FROM Divers AS d, Empty AS e"), Texts{});
  EXPECT_EQ(Query(u"SELECT e.ID FROM Empty AS e, Divers AS d"), Texts{});
  EXPECT_EQ(Query(u"SELECT d.ID, e.ID FROM Divers AS d LEFT OUTER JOIN Empty AS e ON d.ID = e.ID WHERE d.ID < 3 ORDER BY d.ID"),
            (Texts{"1|NULL", "2|NULL"}));
  EXPECT_EQ(Query(u"SELECT d.ID FROM Empty AS e INNER JOIN Divers AS d ON d.ID = e.ID"), Texts{});
}

TEST_F(Queries, GroupingWithAggregatesAndHaving) {
  EXPECT_EQ(Query(u"SELECT Team, COUNT(*), COUNT(Score), SUM(Score), MIN(Score), MAX(Score), LIST(Name) FROM Divers "
                  u"GROUP BY Team ORDER BY Team"),
            (Texts{"10|2|2|160|70|90|Ann,Cid", "20|2|1|55|55|55|Bob,Eve", "30|1|1|55|55|55|Dee"}));
  EXPECT_EQ(Query(u"SELECT Team, COUNT(*) FROM Divers GROUP BY Team HAVING COUNT(*) > 1 ORDER BY Team"),
            (Texts{"10|2", "20|2"}));
  // A group of Nulls: COUNT of the column is 0, the other aggregates are NULL.
  EXPECT_EQ(Query(u"SELECT COUNT(Score), SUM(Score), MIN(Score), MAX(Score) FROM Divers WHERE ID = 5"),
            (Texts{"0|NULL|NULL|NULL"}));
  // No rows at all: COUNT is 0, the others NULL.
  EXPECT_EQ(Query(u"SELECT COUNT(*), SUM(Score), MAX(Name), LIST(Name) FROM Divers WHERE ID > 99"),
            (Texts{"0|NULL|NULL|NULL"}));
  EXPECT_EQ(Query(u"SELECT COUNT(*) FROM Divers"), (Texts{"5"}));
  EXPECT_EQ(Query(u"SELECT COUNT(DISTINCT Score), SUM(DISTINCT Score) FROM Divers"), (Texts{"3|215"}));
}

// One row per group whatever the types of its values: whole numbers, truth values and dates
// (a group met again is found by its values) and texts, NULL as a group of its own, alone or
// together; the counts say no group was split or merged. Sorted row lists are compared.
TEST_F(Queries, EveryGroupIsOneRowWhateverTheTypesOfItsValues) {
  Tables([](testing::TableBuilder& Build) {
    Build.Table(u"Kinds");
    Build.Column(u"S", DataTypeSmallInt);
    Build.Column(u"B", DataTypeBigInt);
    Build.Column(u"F", DataTypeBoolean);
    Build.Column(u"D", DataTypeDate);
    Build.Column(u"T", DataTypeCharacter, 10, SubTypeVarying);
  });
  for (const char16_t* values :
       {u"1, 5000000000, TRUE, DATE '2024-01-01', 'a'", u"1, 5000000000, FALSE, DATE '2024-01-02', 'A'",
        u"2, NULL, TRUE, DATE '2024-01-01', 'b'", u"NULL, 5000000000, NULL, NULL, NULL",
        u"2, -1, TRUE, DATE '2024-01-01', 'a'", u"NULL, NULL, FALSE, DATE '2024-01-02', 'b'"})
    Query(KString(u"INSERT INTO Kinds VALUES (") + values + u")");
  struct Case {
    const char16_t* Text;
    Texts Expected;
  };
  for (const Case& each : {
           Case{u"SELECT S, COUNT(*) FROM Kinds GROUP BY S", {"1|2", "2|2", "NULL|2"}},
           Case{u"SELECT B, COUNT(*) FROM Kinds GROUP BY B", {"-1|1", "5000000000|3", "NULL|2"}},
           Case{u"SELECT F, COUNT(*) FROM Kinds GROUP BY F", {"FALSE|2", "NULL|1", "TRUE|3"}},
           Case{u"SELECT D, COUNT(*) FROM Kinds GROUP BY D", {"2024-01-01|3", "2024-01-02|2", "NULL|1"}},
           Case{u"SELECT S, B, COUNT(*) FROM Kinds GROUP BY S, B",
                {"1|5000000000|2", "2|-1|1", "2|NULL|1", "NULL|5000000000|1", "NULL|NULL|1"}},
           Case{u"SELECT S, T, COUNT(*) FROM Kinds GROUP BY S, T",
                {"1|A|1", "1|a|1", "2|a|1", "2|b|1", "NULL|NULL|1", "NULL|b|1"}},
           Case{u"SELECT S * 2 AS Twice, SUM(B) FROM Kinds WHERE B IS NOT NULL GROUP BY Twice",
                {"2|10000000000", "4|-1", "NULL|5000000000"}},
       }) {
    Texts rows = Query(each.Text);
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, each.Expected) << ToUtf8(each.Text);
  }
}

// A group value that reads a source's column is that column's value wherever the row comes
// from: either side of an outer join (NULL, a group of its own, after rows that matched), the
// second source of a join, rows a filter passed, texts under a case-blind collation (the last
// met shows) and fixed texts with their blanks, in every run of the statement.
TEST_F(Queries, AGroupValueReadFromAColumnIsThatColumnsValue) {
  Sql(u"CREATE TABLE Tags (ID INTEGER, C VARCHAR(8) COLLATE \"UNI_CI\", F CHAR(4))");
  for (const auto& row : std::vector<std::vector<Cell>>{
           {1, "ab", "x"}, {2, "AB", "x"}, {3, Cell::NullCell(), "yy"}, {4, "Ab", Cell::NullCell()}, {5, "c", "yy"}})
    Insert(u"Tags", row);
  struct Case {
    const char16_t* Text;
    Texts Expected;
  };
  for (const Case& each : {
           Case{u"SELECT t.Name, COUNT(*) FROM Divers AS d LEFT OUTER JOIN Teams AS t ON d.Team = t.ID GROUP BY t.Name",
                {"Blue|2", "NULL|1", "Red|2"}},
           Case{u"SELECT d.Team, COUNT(*) FROM Teams AS t LEFT OUTER JOIN Divers AS d ON d.Team = t.ID GROUP BY d.Team",
                {"10|2", "20|2", "NULL|1"}},
           Case{u"SELECT t.Name, SUM(d.Score) FROM Divers AS d INNER JOIN Teams AS t ON d.Team = t.ID GROUP BY t.Name",
                {"Blue|55", "Red|160"}},
           Case{u"SELECT Team, COUNT(*) FROM Divers WHERE Score > 50 GROUP BY Team", {"10|2", "20|1", "30|1"}},
           Case{u"SELECT C, COUNT(*) FROM Tags GROUP BY C", {"Ab|3", "NULL|1", "c|1"}},
           Case{u"SELECT F, C, COUNT(*) FROM Tags GROUP BY F, C", {"NULL|Ab|1", "x   |AB|2", "yy  |NULL|1", "yy  |c|1"}},
       })
    for (int32_t run = 1; run <= 2; ++run) {
      Texts rows = Query(each.Text);
      std::sort(rows.begin(), rows.end());
      EXPECT_EQ(rows, each.Expected) << ToUtf8(each.Text) << ", run " << run;
    }
}

// Every group's row starts blank, whichever group the rows before it fell in: a shorter text
// key met after a longer one, a NULL key, and aggregates that met only NULLs keep nothing of
// another group's, in every run of the statement.
TEST_F(Queries, EachGroupStartsFromABlankRow) {
  Tables([](testing::TableBuilder& Build) {
    Build.Table(u"Words");
    Build.Column(u"W", DataTypeCharacter, 10, SubTypeVarying);
    Build.Column(u"N", DataTypeInteger);
  });
  for (const char16_t* values :
       {u"'longest', 5", u"'lo', NULL", u"'longest', 1", u"NULL, 7", u"'lo', 2", u"'l', NULL"})
    Query(KString(u"INSERT INTO Words VALUES (") + values + u")");
  const Texts expected{"NULL|1|1|7|NULL", "longest|2|2|6|longest", "lo|2|1|2|lo", "l|1|0|NULL|l"};
  for (int32_t run = 1; run <= 2; ++run) {
    Texts rows = Query(u"SELECT W, COUNT(*), COUNT(N), SUM(N), MIN(W) FROM Words GROUP BY W");
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, expected) << "run " << run;
  }
}

// Set operations are compared as sorted row lists.
TEST_F(Queries, DistinctAndSetOperations) {
  struct Case {
    const char16_t* Text;
    Texts Expected;
  };
  for (const Case& each : {
           Case{u"SELECT DISTINCT Score FROM Divers WHERE Score IS NOT NULL", {"55", "70", "90"}},
           Case{u"SELECT Team FROM Divers UNION SELECT ID FROM Teams", {"10", "20", "30", "40"}},
           Case{u"SELECT Team FROM Divers UNION ALL SELECT ID FROM Teams",
                {"10", "10", "10", "20", "20", "20", "30", "40"}},
           Case{u"SELECT Team FROM Divers EXCEPT SELECT ID FROM Teams", {"30"}},
           Case{u"SELECT Team FROM Divers EXCEPT ALL SELECT ID FROM Teams", {"10", "20", "30"}},
           Case{u"SELECT Team FROM Divers INTERSECT SELECT ID FROM Teams", {"10", "20"}},
           // ALL keeps a row min(m, n) times: 10 once, 20 twice.
           Case{u"SELECT Team FROM Divers INTERSECT ALL SELECT Team FROM Divers WHERE ID <> 1",
                {"10", "20", "20", "30"}},
           // Left to right, and a step without ALL leaves no duplicates: the first result is
           // distinct {10, 20, 30}, UNION ALL adds {10, 20, 40}, EXCEPT {10} gives {20, 30, 40}.
           Case{u"SELECT Team FROM Divers UNION ALL SELECT ID FROM Teams EXCEPT SELECT ID FROM Teams WHERE "
                u"ID = 10",
                {"20", "30", "40"}},
           // A member is distinct only when its own operator asks: UNION ALL keeps the doubles.
           Case{u"SELECT ID FROM Teams WHERE ID = 40 UNION ALL SELECT Team FROM Divers WHERE Team = 20",
                {"20", "20", "40"}},
           // Groups that show the same values are one row of a distinct result, their hidden
           // grouping columns aside (random/groupby/slt_good_0.test:128 and its like).
           Case{u"SELECT DISTINCT Team FROM Divers GROUP BY ID, Team", {"10", "20", "30"}},
           Case{u"SELECT DISTINCT 7 FROM Divers GROUP BY Team", {"7"}},
           Case{u"SELECT DISTINCT Team FROM Divers GROUP BY ID, Team HAVING ID > 1", {"10", "20", "30"}},
           Case{u"SELECT 1 FROM Divers GROUP BY ID UNION SELECT 2 FROM Teams", {"1", "2"}},
           Case{u"SELECT 1 FROM Divers GROUP BY ID UNION ALL SELECT 2 FROM Teams GROUP BY ID",
                {"1", "1", "1", "1", "1", "2", "2", "2"}},
       }) {
    Texts rows = Query(each.Text);
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, each.Expected) << ToUtf8(each.Text);
  }
}

TEST_F(Queries, TableLessQueriesAndSubQueries) {
  EXPECT_EQ(Query(u"SELECT 1 + 2, 'x'"), (Texts{"3|x"}));
  // The one row of a query without FROM is what its aggregates take in
  // (random/expr/slt_good_0.test:150 and its like).
  EXPECT_EQ(Query(u"SELECT MAX(5), COUNT(5), SUM(3), COUNT(*), MIN('b')"), (Texts{"5|1|3|1|b"}));
  EXPECT_EQ(Query(u"SELECT MAX(5) + 1, 2 * COUNT(*), AVG(4)"), (Texts{"6|2|4"}));
  EXPECT_EQ(Query(u"SELECT COUNT(CAST(NULL AS INTEGER)), SUM(CAST(NULL AS INTEGER))"), (Texts{"0|NULL"}));
  EXPECT_EQ(Query(u"SELECT Name, (SELECT Name FROM Teams WHERE ID = Divers.Team) FROM Divers WHERE ID < 5 ORDER BY ID"),
            (Texts{"Ann|Red", "Bob|Blue", "Cid|Red", "Dee|NULL"}));
  EXPECT_EQ(Query(u"SELECT Name FROM Divers WHERE Team IN (SELECT ID FROM Teams WHERE Name <> 'Red') ORDER BY ID"),
            (Texts{"Bob", "Eve"}));
  EXPECT_EQ(Query(u"SELECT Name FROM Teams AS t WHERE EXISTS (SELECT ID FROM Divers WHERE Team = t.ID) ORDER BY ID"),
            (Texts{"Red", "Blue"}));
  EXPECT_EQ(testing::ErrorCodeOf([&] { Query(u"SELECT (SELECT ID FROM Teams) FROM Divers"); }), 1011);
}

}  // namespace
}  // namespace kdb

namespace kdb {
namespace {

TEST_F(Queries, SumLeavingItsTypeIsAnErrorNotAWrappedNumber) {
  Tables([](testing::TableBuilder& Build) {
    Build.Table(u"Big");
    Build.Column(u"V", DataTypeBigInt);
    Build.Column(u"S", DataTypeSmallInt);
  });
  Insert(u"Big", {"9223372036854775807", 30000});
  Insert(u"Big", {"1", 30000});
  EXPECT_EQ(testing::ErrorCodeOf([&] { Query(u"SELECT SUM(V) FROM Big"); }), 1011);
  // SMALLINT values add without wrapping at 32767.
  EXPECT_EQ(Query(u"SELECT SUM(S) FROM Big"), (Texts{"60000"}));
  // The failed build left nothing behind: the same statement text runs again.
  EXPECT_EQ(Query(u"SELECT SUM(S), COUNT(*) FROM Big WHERE V = 1"), (Texts{"30000|1"}));
}

TEST_F(Queries, RowsWiderThanTheKeyAreComparedWhole) {
  Tables([](testing::TableBuilder& Build) {
    Build.Table(u"Wide");
    for (int column = 1; column <= 130; ++column) Build.Column(u"C" + IntToKStr(column), DataTypeInteger);
  });
  auto row = [](int Last) {
    std::vector<Cell> cells(130, Cell(1));
    cells[129] = Cell(Last);
    return cells;
  };
  Insert(u"Wide", row(1));
  Insert(u"Wide", row(2));  // differs only after the 128th item
  Insert(u"Wide", row(1));  // equal to the first in every item
  EXPECT_EQ(Query(u"SELECT COUNT(*) FROM Wide").front(), "3");
  EXPECT_EQ(Query(u"SELECT DISTINCT * FROM Wide").size(), 2u);
  EXPECT_EQ(Query(u"SELECT * FROM Wide UNION SELECT * FROM Wide").size(), 2u);
  EXPECT_EQ(Query(u"SELECT * FROM Wide EXCEPT SELECT * FROM Wide WHERE C130 = 1").size(), 1u);
}

TEST_F(Queries, RangeLimitsPlainBuildsAndTheCursorOfOrderedOnes) {
  EXPECT_EQ(Query(u"SELECT ID FROM Divers WHERE ID > 0 RANGE 1 TO 2").size(), 2u);
  EXPECT_EQ(Query(u"SELECT ID FROM Divers WHERE ID > 0 ORDER BY ID DESC RANGE 2 TO 3"), (Texts{"4", "3"}));
  EXPECT_EQ(Query(u"SELECT ID FROM Divers WHERE ID > 0 ORDER BY ID RANGE 4"), (Texts{"4", "5"}));
  // A live result numbers the rows its WHERE leaves, not the index's entries.
  for (bool live : {true, false}) {
    TKDBLocalStatementManager* statement =
        Prepare(u"SELECT ID FROM Divers WHERE Score <> 55 ORDER BY ID RANGE 1 TO 2");
    statement->WriteWantLiveResult(live);
    std::unique_ptr<TKDBCursor> cursor(statement->Execute());
    EXPECT_EQ(Rows(*cursor), (Texts{"1", "3"})) << (live ? "live" : "copied");
    cursor.reset();
    Free(statement);
  }
}

// A group of a result built again for new parameter values counts its distinct values afresh:
// the group whose first row holds NULL meets 4 once in each build. The same holds for a nested
// query built again for every row of its enclosing query.
TEST_F(Queries, AResultBuiltAgainCountsDistinctValuesAfresh) {
  Sql(u"CREATE TABLE Marks (ID INTEGER, A INTEGER, B INTEGER)");
  Sql(u"INSERT INTO Marks VALUES (5, NULL, 37), (3, 4, 37), (6, NULL, 38), (7, 4, 38)");
  TKDBLocalStatementManager* statement =
      Prepare(u"SELECT B, COUNT(DISTINCT A) FROM Marks WHERE ID <> ? GROUP BY B");
  for (int32_t excluded : {2, 24, 7}) {
    statement->ReadParamValues()->ReadItems(0)->WriteAsInteger(excluded);
    std::unique_ptr<TKDBCursor> cursor(statement->Execute());
    EXPECT_EQ(Rows(*cursor), (Texts{"37|1", excluded == 7 ? "38|0" : "38|1"})) << "ID <> " << excluded;
  }
  Free(statement);
  EXPECT_EQ(Query(u"SELECT o.ID, (SELECT COUNT(DISTINCT i.A) FROM Marks i WHERE i.B = o.B) FROM Marks o"),
            (Texts{"5|1", "3|1", "6|1", "7|1"}));
}

// A kept statement (prepared again by its text after it was freed) tells once how its result is
// built and read (which result index groups, finds distinct rows and orders, what each row works
// out, how an ordered RANGE is kept) and keeps that while its tables keep their structure; which
// conditions each joined row is tested on it tells at each build. Runs
// with new parameter values (a RANGE end among them), with an index made and one dropped on the
// table read in between, each give the rows of the text with the value written in.
TEST_F(Queries, AKeptStatementBuildsItsResultAsTheTextWithItsValueWrittenIn) {
  struct Case {
    const char16_t* Text;
    std::vector<int32_t> Params;  // one run each
  };
  const Case cases[] = {
      {u"SELECT Team, COUNT(*), SUM(Score) FROM Divers WHERE ID <> ? GROUP BY Team HAVING COUNT(*) > 1",
       {2, 99, 4, 1, 3}},
      {u"SELECT Team, MAX(Score) - MIN(Score), COUNT(DISTINCT Score) FROM Divers WHERE ID <> ? GROUP BY Team "
       u"ORDER BY Team DESC",
       {4, 2, 99, 5, 1}},
      {u"SELECT DISTINCT Score FROM Divers WHERE ID <> ? ORDER BY Score DESC", {1, 99, 2, 3, 4}},
      {u"SELECT ID, Name, Score FROM Divers ORDER BY Score DESC, Name RANGE 1 TO ?", {2, 4, 1, 5, 3}},
      {u"SELECT COUNT(*), MAX(Score) FROM Divers WHERE ID <> ?", {3, 99, 1, 2, 5}},
      {u"SELECT d.Name, t.Name FROM Divers d, Teams t WHERE d.Team = t.ID AND d.Score > ? ORDER BY d.Name",
       {50, 0, 60, 99, 55}},
  };
  const char16_t* const changes[] = {nullptr, u"CREATE INDEX ByScore ON Divers (Score)", nullptr,
                                     u"DROP INDEX ByTeam FROM Divers", nullptr};
  auto runKept = [&](const KString& Text, int32_t Param) {
    TKDBLocalStatementManager* statement = Prepare(Text);
    statement->WriteWantLiveResult(false);
    statement->ReadParamValues()->ReadItems(0)->WriteAsInteger(Param);
    Texts rows;
    {
      std::unique_ptr<TKDBCursor> cursor(statement->Execute());
      rows = Rows(*cursor);
    }
    Free(statement);
    return rows;
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(ToUtf8(each.Text));
    for (size_t step = 0; step < std::size(changes); ++step) {
      if (changes[step] != nullptr) Sql(changes[step]);
      KString written = each.Text;
      written.replace(written.find(u'?'), 1, IntegerToStr(each.Params[step]));
      EXPECT_EQ(runKept(each.Text, each.Params[step]), Query(written)) << "run " << step;
    }
    Sql(u"DROP INDEX ByScore FROM Divers");
    Sql(u"CREATE INDEX ByTeam ON Divers (Team)");
  }
}

// A prepared AND chain is ordered by the optimiser at each run, the best condition first (here,
// both conditions using an index, the later one on a tie): the plan shows the condition the
// filter checks in that order, the rows are those of the written text, and the statement's own
// text (its tree) keeps the order it was written in, run after run.
TEST_F(Queries, APreparedChainShowsTheChosenOrderAndKeepsItsText) {
  Sql(u"CREATE INDEX ByScore ON Divers (Score)");
  TKDBLocalStatementManager* statement = Prepare(u"SELECT ID FROM Divers WHERE Score >= ? AND Team >= ?");
  statement->WriteWantLiveResult(false);
  statement->WriteWantExecutionPlan(true);
  const KString written = statement->ReadStatement().Build(nullptr, false, false, false);
  EXPECT_EQ(ToUtf8(written).find("\"Score\" >= ? AND \"Team\" >= ?") != std::string::npos, true)
      << ToUtf8(written);
  struct Run {
    int32_t Score, Team;
    Texts Rows;
  };
  for (const Run& run : {Run{60, 10, {"1", "3"}}, Run{50, 20, {"2", "4"}}, Run{60, 10, {"1", "3"}}}) {
    SCOPED_TRACE(run.Score);
    statement->ReadParamValues()->ReadItems(0)->WriteAsInteger(run.Score);
    statement->ReadParamValues()->ReadItems(1)->WriteAsInteger(run.Team);
    Texts rows;
    {
      std::unique_ptr<TKDBCursor> cursor(statement->Execute());
      rows = Rows(*cursor);
      std::sort(rows.begin(), rows.end());
    }
    EXPECT_EQ(rows, run.Rows);
    const std::string plan = ToUtf8(statement->ReadExecutionPlan());
    EXPECT_NE(plan.find("The following filter condition was applied to the Divers table:\r\n\r\n"
                        "\"Team\" >= ? AND \"Score\" >= ?\r\n"),
              std::string::npos)
        << plan;
    EXPECT_EQ(statement->ReadStatement().Build(nullptr, false, false, false), written);
  }
  Free(statement);
}

// The plan of a build, and the very same text when an unchanged result is used again.
TEST_F(Queries, PlanTextOfABuildIsKeptWhileTheResultIsReused) {
  TKDBLocalStatementManager* statement = Prepare(u"SELECT Name FROM Divers WHERE Score > 60");
  statement->WriteWantLiveResult(false);
  statement->WriteWantExecutionPlan(true);
  std::unique_ptr<TKDBCursor> first(statement->Execute());
  const std::string plan = ToUtf8(statement->ReadExecutionPlan());
  for (const char* line : {"SQL Query (Executed by Kelvra 2.38 Build 2)", "Source Tables\r\n-------------\r\n\r\nDivers: 5 rows",
                           "Result Set\r\n----------\r\n\r\nThe result set was insensitive and read-only\r\n"
                           "The result set consisted of zero or more rows",
                           "Filtering\r\n---------", "2 row(s) returned in"})
    EXPECT_NE(plan.find(line), std::string::npos) << "missing: " << line << "\nin:\n" << plan;
  EXPECT_EQ(plan.rfind("\r\n", 0), std::string::npos) << "the plan never starts with a line break";
  first.reset();
  std::unique_ptr<TKDBCursor> second(statement->Execute());
  EXPECT_EQ(ToUtf8(statement->ReadExecutionPlan()), plan);
  EXPECT_EQ(Rows(*second), (Texts{"Ann", "Cid"}));
  second.reset();
  Free(statement);

  TKDBLocalStatementManager* constants = Prepare(u"SELECT 1");
  constants->WriteWantExecutionPlan(true);
  std::unique_ptr<TKDBCursor>(constants->Execute()).reset();
  const std::string noTable = ToUtf8(constants->ReadExecutionPlan());
  EXPECT_EQ(noTable.find("Source Tables"), std::string::npos);
  EXPECT_NE(noTable.find("Result Set"), std::string::npos) << noTable;
  Free(constants);
}

}  // namespace
}  // namespace kdb

namespace kdb {
namespace {

std::string Classify(TKDBQueryManager& Manager) {
  std::string kinds;
  auto add = [&](bool Flag, const char* Name) {
    if (!Flag) return;
    if (!kinds.empty()) kinds += " ";
    kinds += Name;
  };
  // A live result names the index its cursor reads in.
  if (Manager.ReadLiveResult() && Manager.ReadResultTableManager() != nullptr)
    add(true, ("Live(" + ToUtf8(Manager.ReadResultTableManager()->ReadIndexes()->GetIndex(Manager.ReadLiveIndex())->ReadName()) + ")").c_str());
  add(Manager.ReadNoTableResult(), "NoTable");
  add(Manager.ReadSingleRowResult(), "SingleRow");
  add(Manager.ReadFunctionResult(), "Function");
  add(Manager.ReadDistinctResult(), "Distinct");
  add(Manager.ReadGroupedResult(), "Grouped");
  add(Manager.ReadOrderedResult(), "Ordered");
  add(Manager.ReadMergedResult(), "Merged");
  add(Manager.ReadRangedResult(), "Ranged");
  TKDBBaseTable* table = Manager.ReadResultTable();
  if (table != nullptr) {
    kinds += " [";
    for (int32_t index = 0; index < table->ReadIndexes()->ReadCount(); ++index)
      kinds += (index > 0 ? "," : "") + ToUtf8(table->ReadIndexes()->GetObject(index)->ReadName());
    kinds += "]";
  }
  return kinds;
}

TEST_F(Queries, ClassificationDecidesLiveOrResultTableKindAndIndexes) {
  struct Case {
    const char16_t* Text;
    const char* Expected;
  };
  for (const Case& each : {
           Case{u"SELECT ID, Name FROM Divers", "Live(PK_Divers)"},
           Case{u"SELECT ID, Name FROM Divers WHERE Team = 10", "Live(PK_Divers)"},
           Case{u"SELECT Name FROM Divers ORDER BY Team", "Live(ByTeam)"},
           Case{u"SELECT ID FROM Divers RANGE 1 TO 2", "Live(PK_Divers) Ranged"},
           Case{u"SELECT Name FROM Divers ORDER BY Name", "Ordered [__OrderBy]"},
           Case{u"SELECT ID FROM Divers ORDER BY ID DESC", "Ordered [__OrderBy]"},
           // Expressions of the source's own row, sub-queries included, keep a result live.
           Case{u"SELECT ID + 1 FROM Divers", "Live(PK_Divers)"},
           Case{u"SELECT Name || '!', CASE WHEN Score > 60 THEN 1 ELSE 0 END FROM Divers ORDER BY Team",
                "Live(ByTeam)"},
           Case{u"SELECT ID, (SELECT COUNT(*) FROM Teams) FROM Divers", "Live(PK_Divers)"},
           Case{u"SELECT Name FROM Divers WHERE Team IN (SELECT ID FROM Teams)", "Live(PK_Divers)"},
           Case{u"SELECT Name FROM Divers AS d WHERE EXISTS (SELECT ID FROM Teams WHERE ID = d.Team)", " [__OrderBy]"},
           Case{u"SELECT DISTINCT ID FROM Divers", "Live(PK_Divers)"},
           Case{u"SELECT DISTINCT ID, Name FROM Divers", "Distinct [__Distinct,__OrderBy]"},
           Case{u"SELECT DISTINCT Team FROM Divers", "Distinct [__Distinct,__OrderBy]"},
           Case{u"SELECT Team, COUNT(*) FROM Divers GROUP BY Team", "Grouped [__GroupBy]"},
           Case{u"SELECT Team, COUNT(*) FROM Divers GROUP BY Team ORDER BY Team", "Grouped Ordered [__GroupBy,__OrderBy]"},
           Case{u"SELECT COUNT(*) FROM Divers", "SingleRow Function [__OrderBy]"},
           Case{u"SELECT MAX(Score) FROM Divers", "SingleRow [__OrderBy]"},
           Case{u"SELECT 1", "NoTable [__OrderBy]"},
           Case{u"SELECT d.Name FROM Divers AS d, Teams AS t", " [__OrderBy]"},
           Case{u"SELECT Team FROM Divers UNION ALL SELECT ID FROM Teams", "Merged [__OrderBy,__Distinct]"},
           Case{u"SELECT Team FROM Divers UNION SELECT ID FROM Teams", "Distinct Merged [__Distinct,__OrderBy]"},
       }) {
    TKDBLocalStatementManager* statement = Prepare(each.Text);
    std::string kinds;
    {
      TKDBContextScope scope(*statement->ReadEvaluator(), statement->ReadContext());
      TKDBQueryManager manager(statement->ReadEvaluator(), statement->ReadStatement().ReadTokens());
      manager.Prepare();
      manager.PrepareResult(false);
      kinds = Classify(manager);
    }
    Free(statement);
    EXPECT_EQ(kinds, each.Expected) << ToUtf8(each.Text);
  }
}

TEST_F(Queries, LiveResultsFilterAndOrderTheSourceTable) {
  TKDBLocalStatementManager* statement = Prepare(u"SELECT ID, Name FROM Divers WHERE Team = 20 ORDER BY Team");
  statement->WriteWantExecutionPlan(true);
  std::unique_ptr<TKDBCursor> cursor(statement->Execute());
  EXPECT_TRUE(statement->ReadLiveResult());
  EXPECT_EQ(Rows(*cursor), (Texts{"2|Bob", "5|Eve"}));
  const std::string plan = ToUtf8(statement->ReadExecutionPlan());
  EXPECT_NE(plan.find("The result set was sensitive"), std::string::npos) << plan;
  EXPECT_NE(plan.find("The result set was ordered using the index ByTeam"), std::string::npos) << plan;
  EXPECT_NE(plan.find("The following filter condition was applied to the Divers table:"), std::string::npos) << plan;
  cursor.reset();
  Free(statement);
}

// A result table lives only as long as its statement: nothing stays in the catalog or in the
// temporary-tables folder once the statement is freed, and a build that fails removes its
// half-built table at once. (No memory budget: the result is on disk while it is held.)
TEST_F(Queries, ResultTablesGoWithTheirStatement) {
  Database->ReadSessionManager()->WriteQueryMemoryBudget(0);
  TKDBSchemaList* temporary = Database->ReadCatalog()->ReadDefaultSchema()->ReadTemporaryTables();
  auto temporaryFiles = [&] { return os::FindFiles(FFolder + u"temp/*", true).size(); };
  TKDBLocalStatementManager* statement = Prepare(u"SELECT Name FROM Divers WHERE Score > 60 ORDER BY Name");
  std::unique_ptr<TKDBCursor> cursor(statement->Execute());
  EXPECT_EQ(temporary->ReadCount(), 1);
  EXPECT_GT(temporaryFiles(), 0u);
  cursor.reset();
  Free(statement);
  EXPECT_EQ(temporary->ReadCount(), 0);
  EXPECT_EQ(temporaryFiles(), 0u);

  const std::pair<const char16_t*, int> failures[] = {
      {u"SELECT Name, (SELECT ID FROM Teams WHERE ID > 15) FROM Divers", 1011},
      {u"SELECT CAST(Name AS INTEGER) FROM Divers ORDER BY Score", 1011},
  };
  auto openCursors = [&] {
    int32_t count = 0;
    int32_t handle = 0;
    TKDBHandleObject* cursor = nullptr;
    while (Database->ReadCursors().NextObject(handle, cursor)) ++count;
    return count;
  };
  for (const auto& [text, code] : failures) {
    TKDBLocalStatementManager* failing = Prepare(text);
    failing->WriteWantLiveResult(false);  // a sub-query select item could be answered live
    const int32_t cursors = openCursors();
    for (int attempt = 0; attempt < 2; ++attempt) {
      EXPECT_EQ(testing::ErrorCodeOf([&] { std::unique_ptr<TKDBCursor>(failing->Execute()).reset(); }), code)
          << ToUtf8(text) << ": a failed build is never reused";
      EXPECT_EQ(Session->ReadEvaluator()->ReadContext(), nullptr) << "the build's context was popped";
      EXPECT_EQ(openCursors(), cursors) << ToUtf8(text) << ": the failed run's cursors are freed";
      EXPECT_EQ(temporary->ReadCount(), 0) << ToUtf8(text);
      EXPECT_EQ(temporaryFiles(), 0u) << ToUtf8(text);
    }
    Free(failing);
  }
}

// A result table's counter, the sum of its sources' counters that its cursors compare at every
// move, moves at each change of a source written in between, though nothing builds the result
// again, and stays put without one.
TEST_F(Queries, AResultCounterMovesWithEveryChangeOfASource) {
  TKDBLocalStatementManager* statement =
      Prepare(u"SELECT d.Name, t.Name FROM Divers d JOIN Teams t ON t.ID = d.Team ORDER BY d.Name");
  std::unique_ptr<TKDBCursor> cursor(statement->Execute());
  auto* result = dynamic_cast<TKDBQueryResultTableManager*>(static_cast<TKDBLocalCursor&>(*cursor).ReadTableManager());
  ASSERT_NE(result, nullptr);
  int32_t counter = result->ReadUpdateCounter();
  EXPECT_EQ(result->ReadUpdateCounter(), counter) << "no change, no move";
  const std::pair<const char16_t*, std::vector<Cell>> writes[] = {
      {u"Divers", {6, "Fay", 10, 60}}, {u"Teams", {50, "Green"}}, {u"Divers", {7, "Gus", 50, 65}}};
  for (const auto& [table, row] : writes) {
    Insert(table, row);
    const int32_t moved = result->ReadUpdateCounter();
    EXPECT_NE(moved, counter) << ToUtf8(table);
    counter = moved;
  }
  cursor.reset();
  Free(statement);
}

// A build that raises gives back what it held (the evaluator context, the result table's
// batch, the cursor): once the rows allow it the same statement answers right rows. Closing the
// database under a statement still prepared leaves no result table behind.
TEST_F(Queries, AStatementRunsAgainAfterAFailedBuildAndTheCloseDropsItsResult) {
  TKDBSchemaList* temporary = Database->ReadCatalog()->ReadDefaultSchema()->ReadTemporaryTables();
  auto temporaryFiles = [&] { return os::FindFiles(FFolder + u"temp/*", true).size(); };
  TKDBLocalStatementManager* statement =
      Prepare(u"SELECT Name, (SELECT Name FROM Teams WHERE ID > 15 AND ID < 99) FROM Divers ORDER BY Name");
  EXPECT_EQ(testing::ErrorCodeOf([&] { std::unique_ptr<TKDBCursor>(statement->Execute()).reset(); }), 1011);
  Query(u"DELETE FROM Teams WHERE ID = 40");
  std::unique_ptr<TKDBCursor> cursor(statement->Execute());
  EXPECT_EQ(Rows(*cursor), (Texts{"Ann|Blue", "Bob|Blue", "Cid|Blue", "Dee|Blue", "Eve|Blue"}));
  cursor.reset();
  EXPECT_GT(temporary->ReadCount(), 0);

  Database->Close(true);  // frees the statement too
  Database = nullptr;
  EXPECT_EQ(temporary->ReadCount(), 0);
  EXPECT_EQ(temporaryFiles(), 0u);
}

// Values that start afresh at every run of their statement: a sub-query run once per statement
// (of a query or of a data change) sees the parameter bound for this run, and a running sum
// restarts instead of adding onto the last run's total.
TEST_F(Queries, PerRunValuesStartAfreshAtEveryExecution) {
  TKDBLocalStatementManager* statement =
      Prepare(u"SELECT Name FROM Divers WHERE Team = (SELECT ID FROM Teams WHERE Name = ?) ORDER BY Name");
  auto run = [&](const char16_t* Team) {
    statement->ReadParamValues()->ReadItems(0)->WriteAsString(Team);
    std::unique_ptr<TKDBCursor> cursor(statement->Execute());
    return Rows(*cursor);
  };
  EXPECT_EQ(run(u"Red"), (Texts{"Ann", "Cid"}));
  EXPECT_EQ(run(u"Blue"), (Texts{"Bob", "Eve"}));
  Free(statement);

  statement = Prepare(u"SELECT Team, RUNSUM(Score) FROM Divers GROUP BY Team");
  std::unique_ptr<TKDBCursor> cursor(statement->Execute());
  EXPECT_EQ(Rows(*cursor), (Texts{"10|160", "20|215", "30|270"}));
  cursor.reset();
  Insert(u"Divers", {6, "Fay", 10, 1});
  cursor.reset(statement->Execute());
  EXPECT_EQ(Rows(*cursor), (Texts{"10|161", "20|216", "30|271"}));
  cursor.reset();
  Free(statement);

  statement = Prepare(u"DELETE FROM Divers WHERE Team = (SELECT ID FROM Teams WHERE Name = ?)");
  for (const auto& [team, deleted] : {std::pair{u"Red", 3}, std::pair{u"Blue", 2}}) {
    statement->ReadParamValues()->ReadItems(0)->WriteAsString(team);
    std::unique_ptr<TKDBCursor>(statement->Execute()).reset();
    EXPECT_EQ(statement->ReadAffectedRowCount(), deleted) << ToUtf8(team);
  }
  Free(statement);
  EXPECT_EQ(Query(u"SELECT Name FROM Divers ORDER BY Name"), (Texts{"Dee"}));
}

// The caller may bind a parameter with another type between runs: each run reads it as the type
// it has now, not as the one it had at the last run.
TEST_F(Queries, AParameterReboundWithAnotherTypeIsReadAsThatTypeAtTheNextRun) {
  TKDBLocalStatementManager* statement = Prepare(u"SELECT Name FROM Divers WHERE Score < ? ORDER BY Name");
  struct Case {
    int32_t DataType;
    const char16_t* Bound;
    Texts Expected;
  };
  for (const Case& each :
       {Case{DataTypeInteger, u"55", {}}, Case{DataTypeFloat, u"55.5", {"Bob", "Dee"}},
        Case{DataTypeInteger, u"70", {"Bob", "Dee"}}, Case{DataTypeFloat, u"70.5", {"Ann", "Bob", "Dee"}},
        Case{DataTypeFloat, u"55.5", {"Bob", "Dee"}}}) {
    SCOPED_TRACE(ToUtf8(each.Bound));
    TKDBValue* param = statement->ReadParamValues()->ReadItems(0);
    param->WriteDataType(each.DataType);
    param->WriteAsString(each.Bound);
    std::unique_ptr<TKDBCursor> cursor(statement->Execute());
    EXPECT_EQ(Rows(*cursor), each.Expected);
  }
  Free(statement);
}

// What starts afresh before a run is found again once the statement's tree changed under it: a
// reset and a second Prepare (here around a change of the table's structure) and an executor
// built again replace the tree's run-time values, and the runs after each must start the new
// ones, not the ones that went.
TEST_F(Queries, PerRunValuesStartAfreshAfterTheirTreeChangedBetweenRuns) {
  TKDBLocalStatementManager* statement = Prepare(
      u"SELECT Team, RUNSUM(Score) FROM Divers WHERE Team <> (SELECT ID FROM Teams WHERE Name = ?) "
      u"GROUP BY Team");
  auto run = [&](const char16_t* Team) {
    statement->ReadParamValues()->ReadItems(0)->WriteAsString(Team);
    std::unique_ptr<TKDBCursor> cursor(statement->Execute());
    return Rows(*cursor);
  };
  const Texts withoutRed{"20|55", "30|110"};
  const Texts withoutBlue{"10|160", "30|215"};
  EXPECT_EQ(run(u"Red"), withoutRed);
  EXPECT_EQ(run(u"Blue"), withoutBlue);
  // A reset lets the table go: its structure changes, and the statement is prepared again.
  const KString text = statement->ReadStatement().ReadExpression();
  statement->Reset();
  Sql(u"ALTER TABLE Divers ADD COLUMN Judge INTEGER");
  statement->Prepare(text);
  for (int32_t pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    EXPECT_EQ(run(u"Red"), withoutRed) << "after the table's structure changed";
  }
  // Another live wish makes the next run build its executor again, from a reset tree.
  statement->WriteWantLiveResult(!statement->ReadWantLiveResult());
  for (int32_t pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    EXPECT_EQ(run(u"Blue"), withoutBlue) << "after the executor was built again";
  }
  Free(statement);
}

// A reset lets the parameter values go with the tree's: a caller that binds before preparing
// again is refused with the list's error (it used to write through an empty slot), and a
// second Prepare gives the statement its parameters back.
TEST_F(Queries, BindingAfterAResetIsRefusedUntilPreparedAgain) {
  const struct {
    const char16_t* Text;
    const char16_t* Bound;
  } cases[] = {
      {u"SELECT Name FROM Divers WHERE Team = ?", u"30"},
      {u"UPDATE Divers SET Score = Score WHERE Team = ?", u"30"},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(ToUtf8(each.Text));
    TKDBLocalStatementManager* statement = Prepare(each.Text);
    statement->Reset();
    TKDBParamValues& params = *statement->ReadParamValues();
    EXPECT_EQ(params.ReadCount(), 0);
    EXPECT_THROW(params.ReadItems(0), EListError);
    statement->Prepare(each.Text);
    ASSERT_EQ(params.ReadCount(), 1);
    params.ReadItems(0)->WriteAsString(each.Bound);
    std::unique_ptr<TKDBCursor> cursor(statement->Execute());
    EXPECT_EQ(statement->ReadAffectedRowCount(), 1);
    cursor.reset();
    Free(statement);
  }
}

// A write by another session to a table the query reads makes the next execution rebuild.
TEST_F(Queries, AnotherSessionsWriteMakesTheNextExecutionRebuild) {
  TKDBLocalStatementManager* statement = Prepare(u"SELECT Name FROM Divers WHERE Team = 30 ORDER BY Name");
  std::unique_ptr<TKDBCursor> cursor(statement->Execute());
  EXPECT_EQ(Rows(*cursor), (Texts{"Dee"}));
  cursor.reset();
  {
    TKDBMixedSessionManager& other = OpenFullSession();
    testing::LoginAsAdministrator(other);
    auto* database = static_cast<TKDBLocalDatabaseManager*>(other.OpenDatabase(u"Meet", ltShared));
    std::unique_ptr<TKDBCursor> writer(database->OpenTable(KString(), u"Divers", false, false));
    std::unique_ptr<TKDBCursorRow> row = writer->CreateRow(true);
    writer->InitializeRow(*row);
    row->ReadValues().GetValue(1)->WriteAsInteger(6);
    row->ReadValues().GetValue(2)->WriteAsString(u"Fay");
    row->ReadValues().GetValue(3)->WriteAsInteger(30);
    ASSERT_TRUE(writer->Insert(*row));
    writer.reset();
    database->Close(false);
  }
  cursor.reset(statement->Execute());
  EXPECT_EQ(Rows(*cursor), (Texts{"Dee", "Fay"}));
  cursor.reset();
  Free(statement);
}

}  // namespace
}  // namespace kdb

namespace kdb {
namespace {

// A column reference tells by its compares whether it still reaches the source row's column it
// resolved: while the source stays (a refresh included), not while the operation supplies a row
// of its own, and not once the source token holds another value, where resolving again reaches
// that value's row. Every opened source holds a stamp of its own.
TEST_F(Queries, AColumnReferenceReachesTheColumnItResolvedWhileItsSourceStays) {
  TKDBLocalExprEvaluator& evaluator = *Session->ReadEvaluator();
  TKDBEvaluatorContext context;
  context.FCurrentDatabaseManager = Database;
  TKDBContextScope scope(evaluator, context);
  TKDBExprToken table;
  table.WriteTokenType(ttTABLEREF);
  table.WriteName(u"Divers");
  auto* first = new TKDBCursorValue(&evaluator, 1, &table);
  table.WriteValue(first);
  first->Open();
  TKDBExprToken column;
  column.WriteTokenType(ttCOLUMNREF);
  column.WriteSourceToken(&table);
  column.WritePosition(2);
  TKDBColumnReferenceValue reference(&evaluator, 1, &column);

  const TKDBColumnReferenceValue::TResolution resolved = reference.Resolve();
  ASSERT_NE(resolved.Value, nullptr);
  EXPECT_EQ(resolved.Value, first->GetColumnValue(2));
  EXPECT_TRUE(reference.Reaches(resolved));
  first->Open();
  EXPECT_TRUE(reference.Reaches(resolved)) << "a refresh keeps the cursor and its row";
  {
    TKDBEvaluatorContext supplying;
    supplying.FCurrentDatabaseManager = Database;
    supplying.FCurrentRowValues = &first->ReadActiveRow()->ReadValues();
    TKDBContextScope rowScope(evaluator, supplying);
    EXPECT_FALSE(reference.Reaches(resolved)) << "the column is the supplied row's now";
    EXPECT_EQ(reference.Resolve().Value, nullptr);
  }
  EXPECT_TRUE(reference.Reaches(resolved));

  std::unique_ptr<TKDBValue> kept(table.ReleaseValue());
  auto* second = new TKDBCursorValue(&evaluator, 1, &table);
  table.WriteValue(second);
  second->Open();
  EXPECT_NE(second->ReadRowStamp(), first->ReadRowStamp());
  EXPECT_FALSE(reference.Reaches(resolved)) << "another source value";
  const TKDBColumnReferenceValue::TResolution again = reference.Resolve();
  EXPECT_EQ(again.Value, second->GetColumnValue(2));
  EXPECT_TRUE(reference.Reaches(again));
  EXPECT_FALSE(reference.Reaches(resolved));
  EXPECT_FALSE(reference.Reaches(TKDBColumnReferenceValue::TResolution{})) << "nothing resolved";
}

TEST_F(Queries, ATableReferenceReadBeforeItIsOpenedIsAClosedCursorError) {
  TKDBExprToken token;
  token.WriteTokenType(ttTABLEREF);
  token.WriteName(u"Divers");
  token.WriteLine(3);
  token.WriteCol(7);
  TKDBCursorValue value(Session->ReadEvaluator(), 1, &token);
  try {
    value.GetReferencedValue();
    ADD_FAILURE() << "no error";
  } catch (const EKDBException& E) {
    EXPECT_EQ(E.ErrorCode(), 1000);
    EXPECT_NE(ToUtf8(E.ErrorMsg()).find("the cursor Divers at line 3 and column 7 (An attempt was made to access a "
                                            "closed cursor)"),
              std::string::npos)
        << ToUtf8(E.ErrorMsg());
  }
}

}  // namespace
}  // namespace kdb

namespace kdb {
namespace {

// A build stopped through the session's progress is never reused: the next run builds again.
TEST_F(Queries, AnAbortedBuildIsBuiltAgainNextTime) {
  bool stop = true;
  int32_t asked = 0;
  Session->WriteProgressInterval(0);
  Session->WriteOnProgress([&](int32_t, bool& Continue) {
    ++asked;
    Continue = !stop;
  });
  TKDBLocalStatementManager* statement = Prepare(u"SELECT Name FROM Divers ORDER BY Name");
  statement->WriteWantLiveResult(false);
  statement->WriteWantProgress(true);
  std::unique_ptr<TKDBCursor> cursor(statement->Execute());
  EXPECT_GT(asked, 0) << "the build asks the session's progress";
  ASSERT_NE(cursor, nullptr);
  EXPECT_LT(Rows(*cursor).size(), 5u) << "the build stopped early";
  cursor.reset();
  stop = false;
  cursor.reset(statement->Execute());
  EXPECT_EQ(Rows(*cursor), (Texts{"Ann", "Bob", "Cid", "Dee", "Eve"}));
  cursor.reset();
  Free(statement);
}

}  // namespace
}  // namespace kdb

namespace kdb {
namespace {

// The join's walk asks the session's progress at the interval the session sets for each run of
// a prepared statement: a run with interval 0 asks at every row that joins nothing, however
// rarely the run before (with a long interval) had asked.
TEST_F(Queries, AJoinAsksTheProgressAtTheIntervalOfEachRun) {
  Sql(u"CREATE TABLE Lefts (ID INTEGER, K INTEGER)");
  Sql(u"CREATE TABLE Rights (ID INTEGER, K INTEGER)");
  constexpr int32_t RowCount = 200;
  for (int32_t row = 1; row <= RowCount; ++row) {
    Insert(u"Lefts", {row, row});
    Insert(u"Rights", {row, row + 1000});
  }
  int32_t asked = 0;
  Session->WriteOnProgress([&](int32_t, bool& Continue) {
    ++asked;
    Continue = true;
  });
  TKDBLocalStatementManager* statement =
      Prepare(u"SELECT l.ID, r.ID FROM Lefts AS l INNER JOIN Rights AS r ON r.K = l.K + ?");
  statement->WriteWantLiveResult(false);
  statement->WriteWantProgress(true);
  statement->ReadParamValues()->ReadItems(0)->WriteAsInteger(0);
  for (const uint32_t interval : {1000000u, 0u}) {
    Session->WriteProgressInterval(interval);
    asked = 0;
    std::unique_ptr<TKDBCursor> cursor(statement->Execute());
    ASSERT_NE(cursor, nullptr);
    EXPECT_EQ(Rows(*cursor), Texts{}) << "no row joins";
  }
  EXPECT_GE(asked, RowCount) << "with interval 0 every row that joins nothing asks the progress";
  Free(statement);
}

// COUNT(*) from the rows the source filters leave, MIN and MAX of an indexed column from one
// index walk: the same answers as a scan.
TEST_F(Queries, FunctionResultsAgreeWithAScan) {
  EXPECT_EQ(Query(u"SELECT COUNT(*) FROM Divers WHERE Team = 20"), (Texts{"2"}));
  EXPECT_EQ(Query(u"SELECT MIN(Team) FROM Divers"), (Texts{"10"}));
  EXPECT_EQ(Query(u"SELECT MAX(Team) FROM Divers"), (Texts{"30"}));
  EXPECT_EQ(Query(u"SELECT MAX(Team) FROM Divers WHERE Score > 60"), (Texts{"10"}));
  EXPECT_EQ(Query(u"SELECT MAX(ID) FROM Divers WHERE ID > 99"), (Texts{"NULL"}));
}

}  // namespace
}  // namespace kdb
