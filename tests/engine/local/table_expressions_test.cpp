// A table's own expressions evaluated over the row being written, through SQL on a real
// database: column defaults (constants, expressions, the clock, the user), generated columns
// recomputed when their inputs change and refused as write targets, computed columns read per
// row (also through the table dataset), check constraints on a column and on the table with the
// engine's message or their own, failures inside an expression, each leaving the table and its
// indexes as they were, a column added by ALTER TABLE, and a check evaluated again from inside
// itself.
#include <gtest/gtest.h>

#include "platform/os/ossystem.h"
#include "tests/engine/components/table_components.h"
#include "tests/engine/exec/query_helpers.h"
#include "tests/engine/exec/refusal_helpers.h"

namespace kdb::testing {
// Named, so the helpers meet no namesake of another test file in a unity build.
namespace table_expressions {

using Texts = std::vector<std::string>;

class TableExpressions : public QueryTest {
 protected:
  // Prepares, runs once and answers the affected row count.
  int32_t Run(const KString& Text) {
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
  // The affected count as text, or the refusal.
  std::string Outcome(const KString& Text) {
    int32_t affected = 0;
    const std::string refusal = Refusal([&] { affected = Run(Text); });
    return refusal == "none" ? std::to_string(affected) : refusal;
  }
};

// 2026-03-04 23:30:15.250 UTC, one hour east of UTC.
struct FixedClock : os::TOSClock {
  FixedClock() { os::SetClock(this); }
  ~FixedClock() override { os::SetClock(nullptr); }
  int64_t UnixTimeMs() override { return 1772667015250; }
  int32_t UtcOffsetSeconds(int64_t) override { return 3600; }
};

TEST_F(TableExpressions, DefaultsFillTheColumnsAnInsertLeavesOut) {
  FixedClock clock;
  Run(u"CREATE TABLE Entries (ID INTEGER, Lane INTEGER DEFAULT 4, Points INTEGER DEFAULT (6 * 7), "
      u"Label VARCHAR(20) DEFAULT 'lane ' + CAST(3 AS VARCHAR(2)), Day DATE DEFAULT CURRENT_DATE, "
      u"Stamp TIMESTAMP DEFAULT CURRENT_TIMESTAMP, Who VARCHAR(40) DEFAULT CURRENT_USER, "
      u"Twice INTEGER DEFAULT ID * 2, PRIMARY KEY (ID))");
  struct Case {
    const char16_t* Insert;
    const char16_t* ID;
    const char* Row;
  };
  const Case cases[] = {
      // Every default: constants, expressions, the clock in local time, the user.
      {u"INSERT INTO Entries (ID) VALUES (1)", u"1",
       "1|4|42|lane 3|2026-03-05|2026-03-05 00:30:15.250|Administrator|2"},
      // A value given wins; a NULL given is filled like a value left out.
      {u"INSERT INTO Entries (ID, Lane, Label, Twice) VALUES (2, 8, 'mine', NULL)", u"2",
       "2|8|42|mine|2026-03-05|2026-03-05 00:30:15.250|Administrator|4"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Outcome(c.Insert), "1") << ToUtf8(c.Insert);
    EXPECT_EQ(Query(u"SELECT * FROM Entries WHERE ID = " + KString(c.ID)), Texts{c.Row}) << ToUtf8(c.Insert);
  }
  // The expressions are prepared once per use of the table and still right afterwards.
  Database->ClearCachedManagers(true);
  EXPECT_EQ(Outcome(u"INSERT INTO Entries (ID) VALUES (3)"), "1");
  EXPECT_EQ(Query(u"SELECT Twice FROM Entries WHERE ID = 3"), Texts{"6"});
}

TEST_F(TableExpressions, GeneratedColumnsFollowTheirInputsAndRefuseWrites) {
  Run(u"CREATE TABLE Orders (ID INTEGER, Price INTEGER, Qty INTEGER, "
      u"Total INTEGER GENERATED ALWAYS AS (Price * Qty), PRIMARY KEY (ID))");
  EXPECT_EQ(Outcome(u"INSERT INTO Orders (ID, Price, Qty) VALUES (1, 10, 3), (2, 5, 2)"), "2");
  EXPECT_EQ(Outcome(u"UPDATE Orders SET Qty = Qty + 1 WHERE ID = 1"), "1");
  EXPECT_EQ(Outcome(u"UPDATE Orders SET Price = 7 WHERE ID = 2"), "1");
  EXPECT_EQ(Query(u"SELECT ID, Total FROM Orders ORDER BY ID"), (Texts{"1|40", "2|14"}));

  for (const char16_t* write :
       {u"UPDATE Orders SET Total = 1", u"INSERT INTO Orders (ID, Price, Qty, Total) VALUES (3, 1, 1, 5)"}) {
    const std::string refusal = Outcome(write);
    EXPECT_EQ(refusal.substr(0, 5), "1011@") << ToUtf8(write) << ": " << refusal;
    EXPECT_NE(refusal.find("The assignment target is read-only"), std::string::npos) << refusal;
  }
  EXPECT_EQ(Query(u"SELECT ID, Total FROM Orders ORDER BY ID"), (Texts{"1|40", "2|14"}));
}

TEST_F(TableExpressions, ComputedColumnsAreReadFromEachRow) {
  Run(u"CREATE TABLE Scores (ID INTEGER, Points INTEGER, Bonus INTEGER COMPUTED ALWAYS AS (Points + 100), "
      u"PRIMARY KEY (ID))");
  EXPECT_EQ(Outcome(u"INSERT INTO Scores (ID, Points) VALUES (1, 5), (2, 7), (3, NULL)"), "3");
  EXPECT_EQ(Outcome(u"UPDATE Scores SET Points = 9 WHERE ID = 2"), "1");
  EXPECT_EQ(Query(u"SELECT ID, Bonus FROM Scores ORDER BY ID"), (Texts{"1|105", "2|109", "3|NULL"}));
  EXPECT_EQ(Query(u"SELECT ID FROM Scores WHERE Bonus > 106"), Texts{"2"});
}

// The source reaches the computed column whichever way it was written, and a result carries
// the computed value through the copying and the evaluating select paths alike.
TEST_F(TableExpressions, ComputedColumnsFollowTheirSourceThroughEveryWrite) {
  Run(u"CREATE TABLE Scores (ID INTEGER, Points INTEGER, Bonus INTEGER COMPUTED ALWAYS AS (Points + 100), "
      u"PRIMARY KEY (ID))");
  Run(u"CREATE TABLE Seeds (ID INTEGER, Points INTEGER, PRIMARY KEY (ID))");
  Run(u"INSERT INTO Seeds VALUES (4, 40), (5, NULL)");
  ASSERT_EQ(Outcome(u"INSERT INTO Scores (ID, Points) VALUES (1, 5), (2, 7), (3, NULL)"), "3");
  ASSERT_EQ(Outcome(u"INSERT INTO Scores (ID, Points) SELECT ID, Points FROM Seeds"), "2");
  ASSERT_EQ(Outcome(u"UPDATE Scores SET Points = Points * 2 WHERE ID = 2"), "1");
  ASSERT_EQ(Outcome(u"UPDATE Scores SET Points = 1 WHERE Points IS NULL AND ID = 3"), "1");
  ASSERT_EQ(Outcome(u"UPDATE Scores SET Points = NULL WHERE ID = 4"), "1");
  const Texts expected{"1|105", "2|114", "3|101", "4|NULL", "5|NULL"};
  EXPECT_EQ(Query(u"SELECT ID, Bonus FROM Scores ORDER BY ID"), expected);
  EXPECT_EQ(Query(u"SELECT ID, Bonus FROM (SELECT ID, Bonus FROM Scores) AS Inner1 ORDER BY ID"), expected);
  EXPECT_EQ(Query(u"SELECT s.ID, s.Bonus FROM Scores s JOIN Scores t ON s.ID = t.ID ORDER BY s.ID"), expected);
  EXPECT_EQ(Query(u"SELECT ID, Bonus + 0 FROM Scores ORDER BY Bonus DESC, ID"),
            (Texts{"2|114", "1|105", "3|101", "4|NULL", "5|NULL"}));
}

// The constraint's own error code and message when it has one, else 1004 with the engine's
// template; a NULL result passes.
TEST_F(TableExpressions, CheckConstraintsRefuseTheRowsThatBreakThem) {
  Run(u"CREATE TABLE Dives (ID INTEGER, Height INTEGER CONSTRAINT Positive CHECK (Height > 0), "
      u"Degree INTEGER, PRIMARY KEY (ID), "
      u"CONSTRAINT Sensible CHECK (Degree <= Height) ERROR CODE 10001 MESSAGE 'Too hard for the height')");
  ASSERT_EQ(Outcome(u"INSERT INTO Dives VALUES (1, 10, 3), (2, 3, 3)"), "2");
  struct Case {
    const char16_t* Change;
    const char* Refusal;
  };
  const Case cases[] = {
      {u"INSERT INTO Dives VALUES (3, 0, 1)",
       "1004@0:0 The check constraint Positive for the table Dives has been violated (Check expression "
       "evaluated "
       "to False)"},
      {u"INSERT INTO Dives VALUES (3, 5, 6)", "10001@0:0 Too hard for the height"},
      {u"UPDATE Dives SET Height = -1, ID = 9 WHERE ID = 1",
       "1004@0:0 The check constraint Positive for the table Dives has been violated (Check expression "
       "evaluated "
       "to False)"},
      {u"UPDATE Dives SET Degree = 4, ID = 9 WHERE ID = 2", "10001@0:0 Too hard for the height"},
  };
  for (const Case& c : cases) EXPECT_EQ(Outcome(c.Change), c.Refusal) << ToUtf8(c.Change);
  // Neither the rows nor the primary key index took anything of the refused changes.
  EXPECT_EQ(Query(u"SELECT * FROM Dives ORDER BY ID"), (Texts{"1|10|3", "2|3|3"}));
  EXPECT_EQ(Query(u"SELECT ID FROM Dives WHERE ID = 9"), Texts{});
  EXPECT_EQ(Outcome(u"INSERT INTO Dives VALUES (3, 4, 4)"), "1") << "no key of a refused row was left";

  // NULL is not False: both checks pass.
  EXPECT_EQ(Outcome(u"INSERT INTO Dives VALUES (4, NULL, NULL), (5, 2, NULL)"), "2");
  // The checks see the row as written, not as it was: the old row broke neither.
  EXPECT_EQ(Outcome(u"UPDATE Dives SET Height = 20, Degree = 15 WHERE ID = 1"), "1");
  EXPECT_EQ(Query(u"SELECT * FROM Dives ORDER BY ID"),
            (Texts{"1|20|15", "2|3|3", "3|4|4", "4|NULL|NULL", "5|2|NULL"}));
}

// A failure inside a table's expression reaches the statement with its own code and the row
// is not written. A division by zero is no failure: it gives NULL, as everywhere in SQL here,
// and a NULL check passes.
TEST_F(TableExpressions, FailuresInsideAnExpressionLeaveTheTableUnchanged) {
  Run(u"CREATE TABLE Codes (ID INTEGER, Code VARCHAR(10), Divisor INTEGER, "
      u"Number INTEGER GENERATED ALWAYS AS (CAST(Code AS INTEGER)), PRIMARY KEY (ID), "
      u"CONSTRAINT Ratio CHECK (100 / Divisor > 1), "
      u"CONSTRAINT Digits CHECK (CAST(Code AS INTEGER) >= 0))");
  ASSERT_EQ(Outcome(u"INSERT INTO Codes (ID, Code, Divisor) VALUES (1, '12', 5)"), "1");
  // A text that is no number fails the generated column, on insert and on update alike.
  EXPECT_EQ(Outcome(u"INSERT INTO Codes (ID, Code, Divisor) VALUES (2, 'x1', 5)"),
            "1011@0:0 An error occurred with the value x1 (A conversion error occurred with the value x1)");
  EXPECT_EQ(Outcome(u"UPDATE Codes SET Code = 'abc', ID = 2"),
            "1011@0:0 An error occurred with the value abc (A conversion error occurred with the value abc)");
  EXPECT_EQ(Query(u"SELECT * FROM Codes"), Texts{"1|12|5|12"});
  EXPECT_EQ(Outcome(u"INSERT INTO Codes (ID, Code, Divisor) VALUES (2, '7', 0)"), "1");
  EXPECT_EQ(Query(u"SELECT * FROM Codes ORDER BY ID"), (Texts{"1|12|5|12", "2|7|0|7"}));
}

// The rows a table already has are written again into the altered table: a new column takes
// its default and its generated value there.
TEST_F(TableExpressions, AColumnAddedByAlterTableIsFilledInTheExistingRows) {
  Run(u"CREATE TABLE Orders (ID INTEGER, Price INTEGER, PRIMARY KEY (ID))");
  Run(u"INSERT INTO Orders VALUES (1, 10), (2, 5)");
  EXPECT_EQ(Outcome(u"ALTER TABLE Orders ADD COLUMN Note VARCHAR(10) DEFAULT 'none', "
                    u"ADD COLUMN Twice INTEGER GENERATED ALWAYS AS (Price * 2)"),
            "0");
  EXPECT_EQ(Outcome(u"INSERT INTO Orders (ID, Price) VALUES (3, 7)"), "1");
  EXPECT_EQ(Query(u"SELECT * FROM Orders ORDER BY ID"),
            (Texts{"1|10|none|20", "2|5|none|10", "3|7|none|14"}));
}

// A check whose function writes the same table is evaluated again, nested, for the row the
// function writes; each evaluation still sees its own row and its own operands.
TEST_F(TableExpressions, ACheckEvaluatedAgainFromInsideItselfKeepsEachRowApart) {
  Run(u"CREATE TABLE Chain (N INTEGER)");
  Run(u"CREATE FUNCTION Extend (IN N INTEGER) RETURNS INTEGER\r\nBEGIN\r\n  IF N < 3 THEN\r\n"
      u"    EXECUTE IMMEDIATE 'INSERT INTO Chain VALUES (?)' USING N + 1;\r\n  END IF;\r\n"
      u"  RETURN N;\r\nEND");
  Run(u"ALTER TABLE Chain ADD CONSTRAINT Grows CHECK (N * 10 + Extend(N) = N * 11)");
  EXPECT_EQ(Outcome(u"INSERT INTO Chain VALUES (1)"), "1");
  EXPECT_EQ(Query(u"SELECT N FROM Chain ORDER BY N"), (Texts{"1", "2", "3"}));
}

// Rows read through the table dataset evaluate their computed columns as rows of a statement do.
class TableDataSetExpressions : public TableComponents {};

TEST_F(TableDataSetExpressions, ATableDatasetReadsComputedColumnsPerRow) {
  Database->Execute(
      u"CREATE TABLE Scores (ID INTEGER, Points INTEGER, "
      u"Bonus INTEGER COMPUTED ALWAYS AS (Points * 2), PRIMARY KEY (ID))");
  Database->Execute(u"INSERT INTO Scores (ID, Points) VALUES (1, 5), (2, 8)");
  auto* table = CreateComponent<TKDBTable>(Owner.get());
  table->WriteSessionName(u"Meet");
  table->WriteDatabaseName(u"DiveDB");
  table->WriteTableName(u"Scores");
  table->Open();
  std::vector<std::string> bonuses;
  for (table->First(); !table->ReadEof(); table->Next())
    bonuses.push_back(ToUtf8(table->FieldByName(u"Bonus")->ReadAsString()));
  EXPECT_EQ(bonuses, (Texts{"10", "16"}));
  table->Close();
}

}  // namespace table_expressions
}  // namespace kdb::testing
