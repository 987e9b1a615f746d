// Foreign keys through SQL: a key onto another table and a key onto the row's own table, made
// by CREATE TABLE or added by ALTER TABLE, refuse orphans and refuse to delete or change a key
// that rows still refer to, hold after the database is opened again, and go with DROP
// CONSTRAINT.
#include <gtest/gtest.h>

#include "tests/engine/exec/query_helpers.h"
#include "tests/engine/local/local_helpers.h"

namespace kdb::testing {
// Named, so the helpers meet no namesake of another test file in a unity build.
namespace foreign_keys {

using Texts = std::vector<std::string>;

// One statement, what it ends in, and the rows of the checked query afterwards.
struct Step {
  const char16_t* Statement;
  std::string Outcome;  // "ok", the refusal's code and message, or its code alone
  Texts Rows;
};

class ForeignKeys : public QueryTest {
 protected:
  void Run(const KString& Text) {
    TKDBLocalStatementManager* statement = Prepare(Text);
    try {
      std::unique_ptr<TKDBCursor>(statement->Execute()).reset();
    } catch (...) {
      Free(statement);
      throw;
    }
    Free(statement);
  }
  std::string Outcome(const KString& Text) {
    try {
      Run(Text);
    } catch (const EKDBException& error) {
      return std::to_string(error.ErrorCode()) + " " + ToUtf8(error.ErrorMsg());
    }
    return "ok";
  }
  // The catalog read back from its file, as the next process would see it.
  void Reopen() {
    Database->Close(false);
    Database = static_cast<TKDBLocalDatabaseManager*>(Session->OpenDatabase(u"Meet", ltShared));
  }
  void RunSteps(const std::vector<Step>& Steps, const KString& Rows) {
    for (const Step& step : Steps) {
      SCOPED_TRACE(ToUtf8(step.Statement));
      if (KStringView(step.Statement) == u"reopen")
        Reopen();
      else if (std::string outcome = Outcome(step.Statement); step.Outcome.find(' ') == std::string::npos)
        EXPECT_EQ(outcome.substr(0, outcome.find(' ')), step.Outcome) << outcome;
      else
        EXPECT_EQ(outcome, step.Outcome);
      EXPECT_EQ(Query(Rows), step.Rows);
    }
  }
};

std::string Violated(const std::string& Constraint, const std::string& Table, const std::string& Detail) {
  return "1004 The foreign key constraint " + Constraint + " for the table " + Table +
         " has been violated (" + Detail + ")";
}

// The steps a key from Staff.Boss onto Staff.ID goes through, however it was made.
std::vector<Step> SelfReferenceSteps() {
  const std::string referred = Violated(
      "ToBoss", "Staff", "Foreign keys exist which refer to the primary or unique key 1 in the table Staff");
  const Texts start = {"1|NULL", "2|1", "3|2"};
  return {
      {u"INSERT INTO Staff VALUES (4, 9)",
       Violated("ToBoss", "Staff",
                "The foreign key 9 does not match any existing primary or "
                "unique key in the table Staff"),
       start},
      {u"UPDATE Staff SET Boss = 9 WHERE ID = 3", "1004", start},
      {u"DELETE FROM Staff WHERE ID = 1", referred, start},
      {u"UPDATE Staff SET ID = 5 WHERE ID = 1", referred, start},
      // A row that refers to itself may come, change its key along with the reference, and go.
      {u"INSERT INTO Staff VALUES (4, 4)", "ok", {"1|NULL", "2|1", "3|2", "4|4"}},
      {u"UPDATE Staff SET ID = 6 WHERE ID = 4", "1004", {"1|NULL", "2|1", "3|2", "4|4"}},
      {u"UPDATE Staff SET ID = 6, Boss = 6 WHERE ID = 4", "ok", {"1|NULL", "2|1", "3|2", "6|6"}},
      {u"DELETE FROM Staff WHERE ID = 6", "ok", start},
      // A key nobody refers to any more may change and go.
      {u"UPDATE Staff SET Boss = NULL WHERE ID = 3", "ok", {"1|NULL", "2|1", "3|NULL"}},
      {u"UPDATE Staff SET ID = 7 WHERE ID = 3", "ok", {"1|NULL", "2|1", "7|NULL"}},
      {u"reopen", "", {"1|NULL", "2|1", "7|NULL"}},
      {u"DELETE FROM Staff WHERE ID = 1", referred, {"1|NULL", "2|1", "7|NULL"}},
      {u"INSERT INTO Staff VALUES (8, 9)", "1004", {"1|NULL", "2|1", "7|NULL"}},
      {u"ALTER TABLE Staff DROP CONSTRAINT ToBoss", "ok", {"1|NULL", "2|1", "7|NULL"}},
      {u"DELETE FROM Staff WHERE ID = 1", "ok", {"2|1", "7|NULL"}},
      {u"INSERT INTO Staff VALUES (8, 9)", "ok", {"2|1", "7|NULL", "8|9"}},
      {u"reopen", "", {"2|1", "7|NULL", "8|9"}},
      {u"INSERT INTO Staff VALUES (9, 10)", "ok", {"2|1", "7|NULL", "8|9", "9|10"}},
  };
}

TEST_F(ForeignKeys, AKeyOntoItsOwnTableHoldsWhetherCreatedWithTheTableOrAddedLater) {
  struct Case {
    const char16_t* Name;
    std::vector<const char16_t*> Setup;
    std::vector<const char16_t*> Drops;
  };
  const Case cases[] = {
      {u"created",
       {u"CREATE TABLE Staff (ID INTEGER, Boss INTEGER, PRIMARY KEY (ID), "
        u"CONSTRAINT ToBoss FOREIGN KEY (Boss) REFERENCES Staff (ID) ON UPDATE RESTRICT)",
        u"INSERT INTO Staff VALUES (1, NULL), (2, 1), (3, 2)"},
       {u"DROP TABLE Staff"}},
      {u"added",
       {u"CREATE TABLE Staff (ID INTEGER, Boss INTEGER, PRIMARY KEY (ID))",
        u"INSERT INTO Staff VALUES (1, NULL), (2, 1), (3, 2)",
        u"ALTER TABLE Staff ADD CONSTRAINT ToBoss FOREIGN KEY (Boss) REFERENCES Staff (ID)"},
       {u"DROP TABLE Staff"}},
      // A second table's key onto the same primary key stands beside the self reference.
      {u"created beside another table's key",
       {u"CREATE TABLE Staff (ID INTEGER, Boss INTEGER, PRIMARY KEY (ID), "
        u"CONSTRAINT ToBoss FOREIGN KEY (Boss) REFERENCES Staff (ID))",
        u"CREATE TABLE Desks (ID INTEGER, Owner INTEGER, PRIMARY KEY (ID), "
        u"CONSTRAINT ToOwner FOREIGN KEY (Owner) REFERENCES Staff (ID))",
        u"INSERT INTO Staff VALUES (1, NULL), (2, 1), (3, 2)"},
       {u"DROP TABLE Desks", u"DROP TABLE Staff"}},
      // Rebuilds of the table carry the key through its working copy.
      {u"created, then rebuilt",
       {u"CREATE TABLE Staff (ID INTEGER, Boss INTEGER, PRIMARY KEY (ID), "
        u"CONSTRAINT ToBoss FOREIGN KEY (Boss) REFERENCES Staff (ID))",
        u"INSERT INTO Staff VALUES (1, NULL), (2, 1), (3, 2)",
        u"ALTER TABLE Staff ADD COLUMN Note VARCHAR(5)", u"ALTER TABLE Staff DROP COLUMN Note"},
       {u"DROP TABLE Staff"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ToUtf8(c.Name));
    for (const char16_t* statement : c.Setup) ASSERT_EQ(Outcome(statement), "ok") << ToUtf8(statement);
    RunSteps(SelfReferenceSteps(), u"SELECT ID, Boss FROM Staff ORDER BY ID");
    for (const char16_t* statement : c.Drops) EXPECT_EQ(Outcome(statement), "ok") << ToUtf8(statement);
  }
}

TEST_F(ForeignKeys, AKeyOntoAnotherTableRefusesOrphansAndKeepsReferredRows) {
  Run(u"CREATE TABLE Clubs (Code VARCHAR(4), PRIMARY KEY (Code))");
  Run(u"CREATE TABLE Swimmers (ID INTEGER, Club VARCHAR(4), PRIMARY KEY (ID), "
      u"CONSTRAINT InClub FOREIGN KEY (Club) REFERENCES Clubs (Code))");
  Run(u"INSERT INTO Clubs VALUES ('N'), ('S')");
  Run(u"INSERT INTO Swimmers VALUES (1, 'N'), (2, NULL)");
  const std::string referred =
      Violated("InClub", "Swimmers",
               "Foreign keys exist which refer to the primary or unique key N in the table Clubs");
  const Texts start = {"N|1", "S|NULL"};
  const std::vector<Step> steps = {
      {u"INSERT INTO Swimmers VALUES (3, 'X')",
       Violated("InClub", "Swimmers",
                "The foreign key X does not match any existing primary or unique key in the table Clubs"),
       start},
      {u"DELETE FROM Clubs WHERE Code = 'N'", referred, start},
      {u"UPDATE Clubs SET Code = 'M' WHERE Code = 'N'", referred, start},
      {u"UPDATE Swimmers SET Club = 'S' WHERE ID = 1", "ok", {"N|NULL", "S|1"}},
      {u"DELETE FROM Clubs WHERE Code = 'N'", "ok", {"S|1"}},
      {u"reopen", "", {"S|1"}},
      {u"DELETE FROM Clubs WHERE Code = 'S'", "1004", {"S|1"}},
      {u"ALTER TABLE Swimmers DROP CONSTRAINT InClub", "ok", {"S|1"}},
      {u"DELETE FROM Clubs WHERE Code = 'S'", "ok", {}},
  };
  RunSteps(steps,
           u"SELECT Clubs.Code, Swimmers.ID FROM Clubs LEFT OUTER JOIN Swimmers ON Swimmers.Club = "
           u"Clubs.Code ORDER BY Clubs.Code");
}

// Cascading and nulling actions are parsed but not carried out, so the key is refused outright
// rather than made and then quietly ignored.
TEST_F(ForeignKeys, ActionsOtherThanRefusingAreRefusedWhenTheKeyIsMade) {
  Run(u"CREATE TABLE Staff (ID INTEGER, Boss INTEGER, PRIMARY KEY (ID))");
  for (const char16_t* action : {u"ON DELETE CASCADE", u"ON UPDATE SET NULL", u"ON DELETE SET DEFAULT"}) {
    SCOPED_TRACE(ToUtf8(action));
    KString clause = KString(u" FOREIGN KEY (Boss) REFERENCES Staff (ID) ") + action;
    EXPECT_EQ(Outcome(u"CREATE TABLE Crew (ID INTEGER, Boss INTEGER, PRIMARY KEY (ID), CONSTRAINT ToBoss" +
                      KString(u" FOREIGN KEY (Boss) REFERENCES Crew (ID) ") + action + u")")
                  .substr(0, 4),
              "100 ");
    EXPECT_EQ(Outcome(u"ALTER TABLE Staff ADD CONSTRAINT ToBoss" + clause).substr(0, 4), "100 ");
  }
  Run(u"INSERT INTO Staff VALUES (1, NULL), (2, 1)");
  EXPECT_EQ(Outcome(u"DELETE FROM Staff WHERE ID = 1"), "ok") << "a refused key was left behind";
  EXPECT_EQ(Outcome(u"INSERT INTO Staff VALUES (3, 9)"), "ok") << "a refused key was left behind";
}

}  // namespace foreign_keys
}  // namespace kdb::testing
