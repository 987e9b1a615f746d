// Triggers of a real table running their SQL bodies: a BEFORE trigger that changes the new row,
// AFTER triggers that write another table with the old and new rows of INSERT, UPDATE and
// DELETE, a veto by ABORT (the row is neither written nor counted), an error in a body that
// reaches the statement with its code and leaves no row behind, a WHEN condition, an ERROR
// trigger that retries, and a trigger fired again from inside its own body.
#include <gtest/gtest.h>

#include "tests/engine/exec/query_helpers.h"
#include "tests/engine/exec/refusal_helpers.h"

namespace kdb::testing {
// Named, so the helpers meet no namesake of another test file in a unity build.
namespace triggers {

class Triggers : public QueryTest {
 protected:
  void SetUp() override {
    QueryTest::SetUp();
    Run(u"CREATE TABLE Divers (ID INTEGER, Name VARCHAR(20), Score INTEGER, PRIMARY KEY (ID))");
    Run(u"CREATE TABLE Audit (Seq INTEGER, Kind VARCHAR(10), OldScore INTEGER, NewScore INTEGER)");
    Run(u"INSERT INTO Divers VALUES (1, 'Ann', 10), (2, 'Bob', 20)");
  }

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
  std::vector<std::string> Contents(const KString& Table, const KString& Order) {
    return Query(u"SELECT * FROM " + Table + u" ORDER BY " + Order);
  }
};

TEST_F(Triggers, ABeforeInsertTriggerChangesTheRowThatIsWritten) {
  Run(u"CREATE TRIGGER Cap BEFORE INSERT ON Divers\r\nBEGIN\r\n"
      u"  IF NewRow.Score > 100 THEN\r\n    SET NewRow.Score = 100;\r\n  END IF;\r\n"
      u"  SET NewRow.Name = UPPER(NewRow.Name);\r\nEND");
  EXPECT_EQ(Run(u"INSERT INTO Divers VALUES (3, 'Cid', 250), (4, 'Dee', 40), (5, 'Eve', NULL)"), 3);
  EXPECT_EQ(Contents(u"Divers", u"ID"),
            (std::vector<std::string>{"1|Ann|10", "2|Bob|20", "3|CID|100", "4|DEE|40", "5|EVE|NULL"}));
}

TEST_F(Triggers, AfterTriggersSeeTheOldAndNewRowsOfEachOperation) {
  // One trigger per operation writes what it saw into Audit, under the row's ID.
  for (const char16_t* operation : {u"INSERT", u"UPDATE", u"DELETE"}) {
    const KString kind = operation;
    const KString row = kind == u"DELETE" ? u"OldRow" : u"NewRow";
    const KString oldScore = kind == u"INSERT" ? u"NULL" : u"OldRow.Score";
    const KString newScore = kind == u"DELETE" ? u"NULL" : u"NewRow.Score";
    Run(u"CREATE TRIGGER Log" + kind + u" AFTER " + kind +
        u" ON Divers\r\nBEGIN\r\n"
        u"  EXECUTE IMMEDIATE 'INSERT INTO Audit VALUES (?, ?, ?, ?)' USING " +
        row + u".ID, '" + kind + u"', " + oldScore + u", " + newScore + u";\r\nEND");
  }
  EXPECT_EQ(Run(u"INSERT INTO Divers VALUES (3, 'Cid', 30)"), 1);
  EXPECT_EQ(Run(u"UPDATE Divers SET Score = Score + 5 WHERE ID <= 2"), 2);
  EXPECT_EQ(Run(u"DELETE FROM Divers WHERE ID = 3"), 1);
  EXPECT_EQ(
      Contents(u"Audit", u"Kind DESC, Seq"),
      (std::vector<std::string>{"1|UPDATE|10|15", "2|UPDATE|20|25", "3|INSERT|NULL|30", "3|DELETE|30|NULL"}));
  EXPECT_EQ(Contents(u"Divers", u"ID"), (std::vector<std::string>{"1|Ann|15", "2|Bob|25"}));
}

TEST_F(Triggers, AbortVetoesTheRowAndAWhenConditionChoosesTheRows) {
  // Rows with a negative score are vetoed; the rest are counted by an AFTER trigger that fires
  // only for scores above 25.
  Run(u"CREATE TRIGGER NoNegative BEFORE INSERT ON Divers\r\nBEGIN\r\n  IF NewRow.Score < 0 THEN\r\n"
      u"    ABORT;\r\n  END IF;\r\nEND");
  Run(u"CREATE TRIGGER NoDrop BEFORE UPDATE ON Divers WHEN NewRow.Score < OldRow.Score\r\nBEGIN\r\n"
      u"  ABORT;\r\nEND");
  Run(u"CREATE TRIGGER High AFTER INSERT ON Divers WHEN NewRow.Score > 25\r\nBEGIN\r\n"
      u"  EXECUTE IMMEDIATE 'INSERT INTO Audit VALUES (?, ''HIGH'', NULL, ?)' USING NewRow.ID, "
      u"NewRow.Score;\r\nEND");
  EXPECT_EQ(Run(u"INSERT INTO Divers VALUES (3, 'Cid', -1), (4, 'Dee', 40), (5, 'Eve', 25), (6, 'Fay', -5)"),
            2);
  EXPECT_EQ(Run(u"UPDATE Divers SET Score = 50 - Score"), 3) << "Dee's 40 would drop to 10";
  EXPECT_EQ(Contents(u"Divers", u"ID"),
            (std::vector<std::string>{"1|Ann|40", "2|Bob|30", "4|Dee|40", "5|Eve|25"}));
  EXPECT_EQ(Contents(u"Audit", u"Seq"), (std::vector<std::string>{"4|HIGH|NULL|40"}));
}

TEST_F(Triggers, AnErrorInATriggerBodyReachesTheStatementAndLeavesNoRow) {
  Run(u"CREATE TRIGGER Guard AFTER INSERT ON Divers\r\nBEGIN\r\n  IF NewRow.Score > 90 THEN\r\n"
      u"    RAISE ERROR CODE 10042 MESSAGE 'score too high';\r\n  END IF;\r\nEND");
  Run(u"CREATE TRIGGER Keep BEFORE DELETE ON Divers\r\nBEGIN\r\n"
      u"  RAISE ERROR CODE 10043 MESSAGE 'kept: ' + OldRow.Name;\r\nEND");
  const std::string insert = Outcome(u"INSERT INTO Divers VALUES (3, 'Cid', 95)");
  EXPECT_EQ(insert.substr(0, 6), "10042@") << insert;
  EXPECT_NE(insert.find("score too high"), std::string::npos) << insert;
  const std::string remove = Outcome(u"DELETE FROM Divers WHERE ID = 2");
  EXPECT_EQ(remove.substr(0, 6), "10043@") << remove;
  EXPECT_NE(remove.find("kept: Bob"), std::string::npos) << remove;
  EXPECT_EQ(Contents(u"Divers", u"ID"), (std::vector<std::string>{"1|Ann|10", "2|Bob|20"}))
      << "the row the AFTER trigger refused was taken back, the one the BEFORE trigger kept stays";
  EXPECT_EQ(Outcome(u"INSERT INTO Divers VALUES (3, 'Cid', 50)"), "1") << "the table takes rows again";
}

TEST_F(Triggers, AnErrorTriggerSeesTheErrorAndRetriesWithAChangedRow) {
  // A duplicate key is moved out of the way and the insert tried again; any other error is
  // left to the statement.
  const std::string duplicate = Outcome(u"INSERT INTO Divers VALUES (1, 'Dup', 0)");
  ASSERT_NE(duplicate, "1");
  const KString code = FromUtf8(duplicate.substr(0, duplicate.find('@')));
  Run(u"CREATE TRIGGER Renumber ERROR INSERT ON Divers\r\nBEGIN\r\n  IF ERRORCODE() = " + code +
      u" THEN\r\n    SET NewRow.ID = NewRow.ID + 100;\r\n    RETRY;\r\n  END IF;\r\nEND");
  EXPECT_EQ(Outcome(u"INSERT INTO Divers VALUES (1, 'Cid', 30), (3, 'Dee', 40)"), "2");
  EXPECT_EQ(Contents(u"Divers", u"ID"),
            (std::vector<std::string>{"1|Ann|10", "2|Bob|20", "3|Dee|40", "101|Cid|30"}));
}

TEST_F(Triggers, ATriggerFiredFromItsOwnBodyKeepsEachFiringApart) {
  // Each row below 3 makes Extend insert its successor from the middle of the trigger's
  // expression, so one INSERT fires the trigger three times, nested; every firing must still see
  // its own row, its own variable and the left operand it computed before the nested firing.
  Run(u"CREATE TABLE Chain (N INTEGER, Label VARCHAR(40))");
  Run(u"CREATE FUNCTION Extend (IN N INTEGER) RETURNS INTEGER\r\nBEGIN\r\n  IF N < 3 THEN\r\n"
      u"    EXECUTE IMMEDIATE 'INSERT INTO Chain VALUES (?, ''inner'')' USING N + 1;\r\n  END IF;\r\n"
      u"  RETURN N;\r\nEND");
  Run(u"CREATE TRIGGER Grow AFTER INSERT ON Chain\r\nBEGIN\r\n  DECLARE Mine INTEGER;\r\n"
      u"  SET Mine = NewRow.N * 10 + Extend(NewRow.N);\r\n"
      u"  EXECUTE IMMEDIATE 'INSERT INTO Audit VALUES (?, ''SEEN'', ?, ?)' USING NewRow.N, Mine, NewRow.N + "
      u"Mine;\r\n"
      u"END");
  EXPECT_EQ(Run(u"INSERT INTO Chain VALUES (1, 'outer')"), 1);
  EXPECT_EQ(Contents(u"Chain", u"N"), (std::vector<std::string>{"1|outer", "2|inner", "3|inner"}));
  EXPECT_EQ(Contents(u"Audit", u"Seq"),
            (std::vector<std::string>{"1|SEEN|11|12", "2|SEEN|22|24", "3|SEEN|33|36"}));
  EXPECT_EQ(Session->ReadEvaluator()->ReadValueStackCount(), 0) << "every firing gave its values back";
}

TEST_F(Triggers, ATriggerOnATableInUseIsRefusedAndNotKept) {
  std::unique_ptr<TKDBCursor> open(Database->OpenTable(KString(), u"Divers", false, false));
  EXPECT_NE(Outcome(u"CREATE TRIGGER Late AFTER INSERT ON Divers\r\nBEGIN\r\n"
                    u"  EXECUTE IMMEDIATE 'INSERT INTO Audit VALUES (0, ''LATE'', 0, 0)';\r\nEND"),
            "0");
  open.reset();
  EXPECT_EQ(Run(u"INSERT INTO Divers VALUES (3, 'Cid', 30)"), 1);
  EXPECT_TRUE(Contents(u"Audit", u"Seq").empty());
}

}  // namespace triggers
}  // namespace kdb::testing
