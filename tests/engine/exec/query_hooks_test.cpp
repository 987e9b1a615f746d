// The evaluator's hooks as queries and data changes reach them: the aggregates over groups with
// NULLs, DISTINCT and ORDERED lists and sums that leave their type's range; IN, EXISTS and
// scalar sub-queries beyond the plain cases; CONTAINS and CONTAINS ANY through the text index and
// row by row (the same answers both ways, in a WHERE, a join and an UPDATE).
#include <gtest/gtest.h>

#include <limits>

#include "tests/engine/exec/query_helpers.h"

namespace kdb::testing {
namespace query_hooks {

using Texts = std::vector<std::string>;

// What a statement gives: its rows, or "error <code>".
struct Outcome {
  Texts Rows;
  int32_t Error = 0;
};

class QueryHooks : public QueryTest {
 protected:
  Outcome Run(const KString& Text) {
    Outcome outcome;
    outcome.Error = ErrorCodeOf([&] { outcome.Rows = Query(Text); });
    return outcome;
  }
  void Expect(const KString& Text, const Texts& Rows) {
    Outcome outcome = Run(Text);
    EXPECT_EQ(outcome.Error, 0) << ToUtf8(Text);
    EXPECT_EQ(outcome.Rows, Rows) << ToUtf8(Text);
  }
  // Prepares, runs once and answers the affected row count.
  int32_t Change(const KString& Text) {
    TKDBLocalStatementManager* statement = Prepare(Text);
    try {
      std::unique_ptr<TKDBCursor>(statement->Execute()).reset();
    } catch (...) {
      Free(statement);
      throw;
    }
    const int32_t affected = statement->ReadAffectedRowCount();
    Free(statement);
    return affected;
  }
};

// ---- Aggregates ------------------------------------------------------------------------------------

// Groups: 1 with values and a NULL, 2 with NULLs only; 3 and 4 hold the largest values of each
// type, so their sums leave the range of the sum's type or show that it is wider.
class Aggregates : public QueryHooks {
 protected:
  void SetUp() override {
    QueryHooks::SetUp();
    Tables([](TableBuilder& Build) {
      Build.Table(u"Nums");
      Build.Column(u"G", DataTypeInteger);
      Build.Column(u"S", DataTypeSmallInt);
      Build.Column(u"I", DataTypeInteger);
      Build.Column(u"B", DataTypeBigInt);
      Build.Column(u"D", DataTypeDecimal)->WriteScale(2);
      Build.Column(u"T", DataTypeCharacter, 10, SubTypeVarying);
      Build.Column(u"M", DataTypeYearMonthInterval, 0, 6);
    });
    const Cell null = Cell::NullCell();
    for (const auto& row : std::vector<std::vector<Cell>>{
             {1, 1, 10, 100, "1.50", "b", null},
             {1, 1, 10, 200, "2.25", "a", null},
             {1, 2, null, 300, null, "a", null},
             {2, null, null, null, null, null, null},
             {3, 32767, 2147483647, "9223372036854775807", "900000000000000", "x", null},
             {3, 32767, 2147483647, "1", "900000000000000", "y", null},
             {4, -32768, -2147483647, "-9223372036854775807", "-900000000000000", "z", null},
             {4, -32768, -2147483647, "-2", "-900000000000000", "z", null}})
      Insert(u"Nums", row);
  }
};

TEST_F(Aggregates, EachAggregateOverDistinctOrderedNullAndEmptyGroups) {
  struct Case {
    const char16_t* Select;  // the aggregates, grouped by G over groups 1 and 2
    Texts Rows;
  };
  for (const Case& each : {
           Case{u"COUNT(*), COUNT(I), COUNT(DISTINCT S), COUNT(DISTINCT T)", {"1|3|2|2|2", "2|1|0|0|0"}},
           Case{u"SUM(I), SUM(S), SUM(DISTINCT S), SUM(B), SUM(D)",
                {"1|20|4|3|600|3.75", "2|NULL|NULL|NULL|NULL|NULL"}},
           Case{u"MIN(T), MAX(T), MIN(S), MAX(B)", {"1|a|b|1|300", "2|NULL|NULL|NULL|NULL"}},
           // Row order unless ORDERED; DISTINCT drops a value met before.
           Case{u"LIST(T), LIST(DISTINCT T), LIST(T, ';')", {"1|b,a,a|b,a|b;a;a", "2|NULL|NULL|NULL"}},
           Case{u"LIST(ORDERED T), LIST(DISTINCT ORDERED T)", {"1|a,a,b|a,b", "2|NULL|NULL"}},
       }) {
    Expect(KString(u"SELECT G, ") + each.Select + u" FROM Nums WHERE G < 3 GROUP BY G ORDER BY G", each.Rows);
  }
  // Without any row: COUNT gives 0, the others NULL.
  Expect(u"SELECT COUNT(*), COUNT(DISTINCT S), SUM(B), LIST(ORDERED T) FROM Nums WHERE G > 9",
         {"0|0|NULL|NULL"});
}

// A grouped query makes one row per group and none where no row qualifies, also when its select
// items read no column (a constant group key); an ungrouped query of aggregates makes its one
// row, and HAVING keeps it or not, also where the row count answers COUNT(*).
TEST_F(Aggregates, OneRowPerGroupAndOneOfAggregatesAsHavingLetsThrough) {
  struct Case {
    const char16_t* Text;
    Texts Rows;
  };
  for (const Case& each : {
           Case{u"SELECT 5 AS K, COUNT(*) FROM Nums WHERE G > 9 GROUP BY K", {}},
           Case{u"SELECT 5 AS K, COUNT(*) FROM Nums WHERE G < 3 GROUP BY K", {"5|4"}},
           Case{u"SELECT COUNT(*), MAX(I) FROM Nums WHERE G > 9 GROUP BY 'x'", {}},
           Case{u"SELECT COUNT(*), MAX(I) FROM Nums WHERE G = 1 GROUP BY 'x'", {"3|10"}},
           Case{u"SELECT COUNT(*) FROM Nums WHERE G > 9 GROUP BY G", {}},
           Case{u"SELECT 5 AS K, SUM(S) FROM Nums WHERE G < 3 GROUP BY K HAVING COUNT(*) > 9", {}},
           Case{u"SELECT COUNT(*) FROM Nums WHERE G > 9", {"0"}},
           Case{u"SELECT COUNT(*) FROM Nums HAVING COUNT(*) > 9", {}},
           Case{u"SELECT COUNT(*) FROM Nums HAVING COUNT(*) > 7", {"8"}},
           Case{u"SELECT COUNT(*) FROM Nums WHERE G = 1 HAVING COUNT(*) < 3", {}},
           Case{u"SELECT MAX(G) FROM Nums HAVING MAX(G) > 4", {}},
       }) {
    Expect(each.Text, each.Rows);
  }
}

// A SMALLINT sum is an INTEGER and an INTEGER sum a BIGINT: they hold what their values add up to.
// A BIGINT or DECIMAL sum that leaves its range is error 1011, up or down, never a wrapped number.
TEST_F(Aggregates, SumsHoldTheirTotalOrFailWithoutWrapping) {
  struct Case {
    const char16_t* Text;
    Texts Rows;
    int32_t Error;
  };
  for (const Case& each : {
           Case{u"SELECT SUM(S), SUM(I) FROM Nums WHERE G = 3", {"65534|4294967294"}, 0},
           Case{u"SELECT SUM(S), SUM(I) FROM Nums WHERE G = 4", {"-65536|-4294967294"}, 0},
           Case{u"SELECT SUM(B) FROM Nums WHERE G = 3", {}, 1011},
           Case{u"SELECT SUM(B) FROM Nums WHERE G = 4", {}, 1011},
           Case{u"SELECT SUM(D) FROM Nums WHERE G = 3", {}, 1011},
           Case{u"SELECT SUM(D) FROM Nums WHERE G = 4", {}, 1011},
           Case{u"SELECT SUM(DISTINCT D) FROM Nums WHERE G = 3", {"900000000000000"}, 0},
           Case{u"SELECT G, SUM(B) FROM Nums WHERE G <> 3 GROUP BY G ORDER BY G", {}, 1011},
       }) {
    Outcome outcome = Run(each.Text);
    EXPECT_EQ(outcome.Error, each.Error) << ToUtf8(each.Text);
    EXPECT_EQ(outcome.Rows, each.Rows) << ToUtf8(each.Text);
  }
}

// A sum or count runs on in the group's result column, whether its argument is a column, an
// expression of its own or a float; a sum that leaves its range says so in the sum's own words,
// not the result column's.
TEST_F(Aggregates, RunningValuesOverColumnsExpressionsAndFloats) {
  Expect(u"SELECT G, COUNT(*), COUNT(B), SUM(I + S), SUM(CAST(I AS FLOAT)) FROM Nums WHERE G < 3 GROUP BY G "
         u"ORDER BY G",
         {"1|3|3|22|20", "2|1|0|NULL|NULL"});
  Expect(u"SELECT G, SUM(CAST(I AS FLOAT)), SUM(CAST(S AS FLOAT)) FROM Nums WHERE G > 2 GROUP BY G ORDER BY G",
         {"3|4294967294|65534", "4|-4294967294|-65536"});
  KString message;
  EXPECT_EQ(ErrorCodeOf([&] { Query(u"SELECT G, SUM(B) FROM Nums WHERE G = 3 GROUP BY G"); }, &message), 1011);
  EXPECT_EQ(ToUtf8(message),
            "An error occurred with the value 9223372036854775807 (The value BIGINT sum is out of the range of "
            "permissible values for the BigInt type)");
}

TEST_F(Aggregates, IntervalSumsAreCheckedAsTheOthers) {
  std::unique_ptr<TKDBCursor> cursor(Database->OpenTable(KString(), u"Nums", false, false));
  for (auto [group, months] : std::vector<std::pair<int32_t, int32_t>>{
           {5, std::numeric_limits<int32_t>::max() - 5}, {5, 10}, {6, 10}, {6, 20}}) {
    std::unique_ptr<TKDBCursorRow> row = cursor->CreateRow(true);
    cursor->InitializeRow(*row);
    row->ReadValues().GetValue(1)->WriteAsInteger(group);
    row->ReadValues().GetValue(7)->WriteAsYearMonthInterval(months);
    ASSERT_TRUE(cursor->Insert(*row));
  }
  cursor.reset();
  EXPECT_EQ(Run(u"SELECT SUM(M) FROM Nums WHERE G = 5").Error, 1011);
  Outcome small = Run(u"SELECT SUM(M) FROM Nums WHERE G = 6");
  EXPECT_EQ(small.Error, 0);
  EXPECT_EQ(small.Rows, Texts{"2-06"});
}

// ---- Sub-queries ---------------------------------------------------------------------------------

class SubQueries : public QueryHooks {
 protected:
  void SetUp() override {
    QueryHooks::SetUp();
    Tables(BuildMeet);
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

TEST_F(SubQueries, NegatedEmptyRowValueAndAggregateSubQueries) {
  struct Case {
    const char16_t* Text;
    Texts Rows;
  };
  for (const Case& each : {
           Case{u"SELECT Name FROM Divers WHERE Team NOT IN (SELECT ID FROM Teams) ORDER BY ID", {"Dee"}},
           Case{u"SELECT Name FROM Teams AS t WHERE NOT EXISTS (SELECT ID FROM Divers WHERE Team = t.ID)",
                {"Gold"}},
           Case{u"SELECT Name FROM Divers WHERE (Team, Score) IN (SELECT Team, MAX(Score) FROM Divers GROUP "
                u"BY Team) "
                u"ORDER BY ID",
                {"Bob", "Cid", "Dee"}},
           Case{u"SELECT Name FROM Divers WHERE Team IN (SELECT ID FROM Teams WHERE ID > 99)", {}},
           Case{u"SELECT COUNT(*) FROM Divers WHERE EXISTS (SELECT ID FROM Teams WHERE ID > 99)", {"0"}},
           Case{u"SELECT COUNT(*) FROM Divers WHERE NOT EXISTS (SELECT ID FROM Teams WHERE ID > 99)", {"5"}},
           Case{u"SELECT (SELECT Name FROM Teams WHERE ID = 99)", {"NULL"}},
           Case{u"SELECT Name FROM Divers WHERE Score = (SELECT MAX(Score) FROM Divers)", {"Cid"}},
           Case{u"SELECT Name, (SELECT COUNT(*) FROM Divers AS d WHERE d.Team = t.ID) FROM Teams AS t ORDER "
                u"BY ID",
                {"Red|2", "Blue|2", "Gold|0"}},
       }) {
    Expect(each.Text, each.Rows);
  }
}

// ---- Text search -----------------------------------------------------------------------------------

class TextSearch : public QueryHooks {
 protected:
  void SetUp() override {
    QueryHooks::SetUp();
    Tables([](TableBuilder& Build) {
      Build.Table(u"Notes");
      Build.Column(u"ID", DataTypeInteger);
      Build.Column(u"Note", DataTypeCharacter, 60, SubTypeVarying);
      Build.Column(u"Hits", DataTypeInteger);
      Build.Key(u"PK_Notes", ConstraintTypePrimaryKey, {u"ID"});
      Build.Index(u"NoteWords", IndexTypeText, {u"Note"});
    });
    const Cell null = Cell::NullCell();
    for (const auto& row : std::vector<std::vector<Cell>>{{1, "red blue", 0},
                                                          {2, "reddish gown", 0},
                                                          {3, "green grey", 0},
                                                          {4, null, 0},
                                                          {5, "dark calm", 0},
                                                          {6, "Blue", 0}})
      Insert(u"Notes", row);
  }
};

// Every condition gives the same rows through the text index, row by row (compared with TRUE it
// is no condition an index serves, so each row is tested alone), on one side of a join, and as
// the rows an UPDATE changes row by row.
TEST_F(TextSearch, TheIndexAndTheRowByRowTestAgree) {
  struct Case {
    const char16_t* Condition;  // over the column Note
    Texts IDs;
  };
  for (const Case& each : {
           Case{u"Note CONTAINS 'red'", {"1"}},
           Case{u"Note CONTAINS 'red*'", {"1", "2"}},
           Case{u"Note CONTAINS 'g*n'", {"2", "3"}},
           Case{u"Note CONTAINS 'g*y'", {"3"}},
           Case{u"Note CONTAINS 'red blue'", {"1"}},
           Case{u"Note CONTAINS 'r*h g*n'", {"2"}},
           Case{u"Note CONTAINS ANY 'dark gr*'", {"3", "5"}},
           Case{u"Note CONTAINS ANY 'gown *alm'", {"2", "5"}},
           Case{u"Note DOES NOT CONTAIN 'red*'", {"3", "4", "5", "6"}},
           Case{u"Note DOES NOT CONTAIN ANY 'red blue'", {"2", "3", "4", "5"}},
           // Words shorter than three characters are never indexed: no search word at all.
           Case{u"Note CONTAINS 'an'", {}},
           Case{u"Note DOES NOT CONTAIN 'an'", {"1", "2", "3", "4", "5", "6"}},
       }) {
    const KString condition(each.Condition);
    SCOPED_TRACE(ToUtf8(condition));
    Expect(u"SELECT ID FROM Notes WHERE " + condition + u" ORDER BY ID", each.IDs);
    Expect(u"SELECT ID FROM Notes WHERE (" + condition + u") = TRUE ORDER BY ID", each.IDs);
    KString joined = condition;
    joined.replace(0, 4, u"b.Note");
    Expect(u"SELECT a.ID FROM Notes AS a, Notes AS b WHERE a.ID = b.ID AND " + joined + u" ORDER BY a.ID",
           each.IDs);
    EXPECT_EQ(Change(u"UPDATE Notes SET Hits = Hits + 1 WHERE (" + condition + u") = TRUE"),
              static_cast<int32_t>(each.IDs.size()));
    Expect(u"SELECT ID FROM Notes WHERE Hits > 0 ORDER BY ID", each.IDs);
    Change(u"UPDATE Notes SET Hits = 0");
  }
}

// NOT over a text condition is the negation of its value: on the NULL text of row 4, CONTAINS
// is NULL and DOES NOT CONTAIN holds, so NOT gives NULL and FALSE, and leaves the row out either
// way. Through the index and row by row (the negation compared with a truth value).
TEST_F(TextSearch, NotOverATextConditionNegatesItsValue) {
  struct Case {
    const char16_t* Condition;  // over the column Note
    Texts Values;               // of NOT (Condition) for rows 1 to 6
  };
  for (const Case& each : {
           Case{u"Note CONTAINS 'red*'", {"FALSE", "FALSE", "TRUE", "NULL", "TRUE", "TRUE"}},
           Case{u"Note CONTAINS ANY 'dark gr*'", {"TRUE", "TRUE", "FALSE", "NULL", "FALSE", "TRUE"}},
           Case{u"Note DOES NOT CONTAIN 'red*'", {"TRUE", "TRUE", "FALSE", "FALSE", "FALSE", "FALSE"}},
           Case{u"Note DOES NOT CONTAIN ANY 'red blue'",
                {"TRUE", "FALSE", "FALSE", "FALSE", "FALSE", "TRUE"}},
       }) {
    const KString negated = u"NOT (" + KString(each.Condition) + u")";
    SCOPED_TRACE(ToUtf8(negated));
    auto rowsWhere = [&](const char* Value) {
      Texts ids;
      for (size_t row = 0; row < each.Values.size(); ++row)
        if (each.Values[row] == Value) ids.push_back(std::to_string(row + 1));
      return ids;
    };
    Expect(u"SELECT ID FROM Notes WHERE " + negated + u" ORDER BY ID", rowsWhere("TRUE"));
    Expect(u"SELECT ID FROM Notes WHERE (" + negated + u") = TRUE ORDER BY ID", rowsWhere("TRUE"));
    Expect(u"SELECT ID FROM Notes WHERE (" + negated + u") = FALSE ORDER BY ID", rowsWhere("FALSE"));
    Expect(u"SELECT ID FROM Notes WHERE (" + negated + u") IS NULL ORDER BY ID", rowsWhere("NULL"));
  }
}

// An UPDATE that rewrites the searched text: each row is tested once, by its words before the
// change, and the index answers for the new words afterwards.
TEST_F(TextSearch, AnUpdateRewritingTheTextLeavesTheIndexCurrent) {
  EXPECT_EQ(Change(u"UPDATE Notes SET Note = 'calm sea' WHERE Note CONTAINS 'g*n'"), 2);
  Expect(u"SELECT ID FROM Notes WHERE Note CONTAINS 'calm' ORDER BY ID", {"2", "3", "5"});
  Expect(u"SELECT ID FROM Notes WHERE (Note CONTAINS 'calm') = TRUE ORDER BY ID", {"2", "3", "5"});
  Expect(u"SELECT ID FROM Notes WHERE Note CONTAINS ANY 'gown green' ORDER BY ID", {});
}

}  // namespace query_hooks
}  // namespace kdb::testing
