// ALTER TABLE through SQL, step by step: tables of alterations, each checked for its outcome,
// for which of the table's files were replaced (an exchange changes a file's identity on disk),
// for the rows afterwards and for a clean VERIFY; constraints that the rows break refuse the
// alteration without touching a file; identity restarts; a published table keeps its log; and a
// child killed at every write, sync or exchange of a rebuild, a row rewrite or an index file
// copy leaves the old or the new table whole.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include "platform/os/osfile.h"
#include "tests/engine/exec/query_helpers.h"
#include "tests/engine/exec/refusal_helpers.h"
#include "tests/engine/local/local_helpers.h"

namespace kdb::testing {
// Named, so the helpers meet no namesake of another test file in a unity build.
namespace alter_steps {

using Texts = std::vector<std::string>;

class AlterSteps : public QueryTest {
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
  // "ok", or the refusal's code ("system" for a failure of the operating system).
  std::string Outcome(const KString& Text) {
    try {
      Run(Text);
    } catch (const EKDBException& error) {
      return std::to_string(error.ErrorCode());
    } catch (const std::exception&) {
      return "system";  // the operating system's failure
    }
    return "ok";
  }
  // VERIFY TABLE's answer: whether it found damage.
  bool FoundDamage(const KString& Table) {
    TKDBLocalStatementManager* verify = Prepare(u"VERIFY TABLE " + Table);
    bool found = false;
    try {
      std::unique_ptr<TKDBCursor>(verify->Execute()).reset();
      found = verify->ReadStmtResult();
    } catch (...) {
      Free(verify);
      throw;
    }
    Free(verify);
    return found;
  }
  std::string Path(const std::string& Name) const { return ToUtf8(FFolder) + "Meet/" + Name; }
  // The file's identity on disk (0 when it is missing): a file exchanged for a new one changes it.
  uint64_t Inode(const std::string& Name) const {
    struct stat status {};
    return ::stat(Path(Name).c_str(), &status) == 0 ? static_cast<uint64_t>(status.st_ino) : 0;
  }
  // A kill test's child: a session of its own engine runs the alterations in turn, acknowledging
  // each, until it is killed, or kills itself at the KillAt-th call of Operation (0: never).
  [[noreturn]] void AlterUntilKilled(int ToParent, const std::vector<KString>& Alterations,
                                     os::TOSOperation Operation, int32_t KillAt) {
    LocalEngine engine(FFolder);
    TKDBLocalExecutionServices execution;  // borrowed by the session, which goes first
    std::unique_ptr<TKDBMixedSessionManager> session = engine.NewSession(&execution);
    session->WriteManagerFactory(&LocalEngineManagers());
    OpenSession(*session, u"Child");
    LoginAsAdministrator(*session);
    Database = static_cast<TKDBLocalDatabaseManager*>(session->OpenDatabase(u"Meet", ltShared));
    int32_t calls = 0;
    if (KillAt > 0)
      os::SetFaultInjector([&](os::TOSOperation Called, KStringView) {
        if (Called == Operation && ++calls == KillAt) ::raise(SIGKILL);
        return 0;
      });
    for (size_t step = 0;; ++step) {
      Outcome(Alterations[step % Alterations.size()]);
      Send(ToParent, 'd');
    }
  }
  int64_t Size(const std::string& Name) const {
    struct stat status {};
    return ::stat(Path(Name).c_str(), &status) == 0 ? static_cast<int64_t>(status.st_size) : -1;
  }
};

TEST_F(AlterSteps, EachAlterationRewritesOnlyWhatItNeedsAndRowsThatBreakAConstraintRefuseIt) {
  Run(u"CREATE TABLE Divers (ID INTEGER, Name VARCHAR(20), Points INTEGER, PRIMARY KEY (ID))");
  Run(u"INSERT INTO Divers VALUES (1, 'Al', 5), (2, 'Bea', 8), (3, 'Cy', NULL)");
  const Texts all = {"1|Al|5", "2|Bea|8", "3|Cy|NULL"};
  struct Case {
    const char16_t* Alteration;
    std::string Outcome;
    bool Rewritten;          // the row file was exchanged for a new one
    Texts Rows;              // ID, Name, Points afterwards
    bool IndexOnly = false;  // the index file was exchanged (no index reads a rewritten column)
  };
  const Case cases[] = {
      // Key constraints and indexes alone: a new index file, the rows where they were.
      {u"ALTER TABLE Divers ADD CONSTRAINT OnePoints UNIQUE (Points)", "ok", false, all, true},
      {u"ALTER TABLE Divers DROP CONSTRAINT OnePoints", "ok", false, all, true},
      {u"ALTER TABLE Divers ADD CONSTRAINT OneName UNIQUE (Name), ADD CONSTRAINT Top CHECK (Points < 50)",
       "ok", false, all, true},
      {u"ALTER TABLE Divers DROP CONSTRAINT OneName, ADD CONSTRAINT Low CHECK (Points < 6)", "1004", false,
       all},
      {u"ALTER TABLE Divers DROP CONSTRAINT OneName, DROP CONSTRAINT Top", "ok", false, all, true},
      // A check that a row breaks: refused with the constraint's error, no file touched.
      {u"ALTER TABLE Divers ADD CONSTRAINT Low CHECK (Points < 6)", "1004", false, all},
      // One that every row keeps (NULL passes): checked in place, nothing rewritten.
      {u"ALTER TABLE Divers ADD CONSTRAINT High CHECK (Points < 100)", "ok", false, all},
      // Dropping one check in the same statement does not let a broken one in.
      {u"ALTER TABLE Divers DROP CONSTRAINT High, ADD CONSTRAINT Low CHECK (Points < 6)", "1004", false, all},
      {u"ALTER TABLE Divers ALTER CONSTRAINT High AS CHECK (Points < 8)", "1004", false, all},
      {u"ALTER TABLE Divers DROP CONSTRAINT High", "ok", false, all},
      // A new column: every row into a new row file under its old number, the column NULL.
      {u"ALTER TABLE Divers ADD COLUMN Club VARCHAR(10)", "ok", true, all},
      // A text that is no number becomes NULL; the rows stay.
      {u"ALTER TABLE Divers ALTER COLUMN Name AS INTEGER",
       "ok",
       true,
       {"1|NULL|5", "2|NULL|8", "3|NULL|NULL"}},
      {u"ALTER TABLE Divers DROP COLUMN Club", "ok", true, {"1|NULL|5", "2|NULL|8", "3|NULL|NULL"}},
      // A column check added together with a column is checked as the rows are copied.
      {u"ALTER TABLE Divers ADD COLUMN Lane INTEGER CHECK (Lane > 0)",
       "ok",
       true,
       {"1|NULL|5", "2|NULL|8", "3|NULL|NULL"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ToUtf8(c.Alteration));
    uint64_t rowFile = Inode("Divers.KDBTbl");
    uint64_t indexFile = Inode("Divers.KDBIdx");
    ASSERT_NE(rowFile, 0u);
    EXPECT_EQ(Outcome(c.Alteration), c.Outcome);
    EXPECT_EQ(Inode("Divers.KDBTbl") != rowFile, c.Rewritten);
    EXPECT_EQ(Inode("Divers.KDBIdx") != indexFile, c.IndexOnly);
    EXPECT_EQ(Size("Divers.KDBTbl.Exchange"), -1) << "the exchange was left open";
    EXPECT_EQ(Query(u"SELECT ID, Name, Points FROM Divers ORDER BY ID"), c.Rows);
    EXPECT_EQ(Query(u"SELECT COUNT(*) FROM Divers WHERE ID > 1"), Texts{"2"}) << "the primary key lost rows";
  }
  // The checks that went in hold for new rows too; the one refused never did.
  EXPECT_EQ(Outcome(u"INSERT INTO Divers (ID, Points, Lane) VALUES (4, 7, 1)"), "ok");
  EXPECT_EQ(Outcome(u"INSERT INTO Divers (ID, Lane) VALUES (5, 0)"), "1004");
}

// Each kind of alteration replaces only the files its change needs: rewritten rows keep their
// numbers, so the index file stays (or is copied, with only the changed indexes made again),
// and the BLOB file goes with the rows. Afterwards every value and BLOB is there, VERIFY finds
// nothing, and a deleted row's place is taken by the next insert without touching a BLOB.
TEST_F(AlterSteps, EachKindOfAlterationReplacesOnlyTheFilesItNeedsAndLeavesASoundTable) {
  Run(u"CREATE TABLE Divers (ID INTEGER, Name VARCHAR(20), Notes CLOB, PRIMARY KEY (ID))");
  Run(u"CREATE INDEX ByName ON Divers (Name)");
  Run(u"INSERT INTO Divers VALUES (1, 'Al', 'first'), (2, 'Bea', 'second'), (3, 'Cy', 'third'), "
      u"(4, 'Di', 'fourth')");
  Run(u"DELETE FROM Divers WHERE ID = 2");
  const Texts rows = {"1|Al|first", "3|Cy|third", "4|Di|fourth"};
  struct Case {
    const char16_t* Alteration;
    std::string Replaced;  // the file kinds exchanged for new ones
  };
  const Case cases[] = {
      {u"ALTER TABLE Divers ADD COLUMN Club VARCHAR(10) DEFAULT 'N'", "Tbl Blb"},
      {u"ALTER TABLE Divers ALTER COLUMN Club AS VARCHAR(12)", "Tbl Blb"},
      // An indexed column's type: its index is made again in a copy of the index file.
      {u"ALTER TABLE Divers ALTER COLUMN Name AS VARCHAR(30)", "Tbl Idx Blb"},
      {u"ALTER TABLE Divers ADD CONSTRAINT OneName UNIQUE (Name)", "Idx"},
      {u"ALTER TABLE Divers ADD CONSTRAINT OneClub UNIQUE (Club)", ""},  // refused: every Club is 'N'
      {u"ALTER TABLE Divers DROP CONSTRAINT OneName", "Idx"},
      // The primary key's column: its index is filled again from the rewritten rows.
      {u"ALTER TABLE Divers ALTER COLUMN ID AS BIGINT", "Tbl Idx Blb"},
      {u"ALTER TABLE Divers DROP COLUMN Club", "Tbl Blb"},
      {u"ALTER TABLE Divers ADD CONSTRAINT Positive CHECK (ID > 0)", ""},
  };
  const char* kinds[] = {"Tbl", "Idx", "Blb"};
  for (const Case& c : cases) {
    SCOPED_TRACE(ToUtf8(c.Alteration));
    std::map<std::string, uint64_t> before;
    for (const char* kind : kinds) before[kind] = Inode(std::string("Divers.KDB") + kind);
    Outcome(c.Alteration);
    std::string replaced;
    for (const char* kind : kinds)
      if (Inode(std::string("Divers.KDB") + kind) != before[kind])
        replaced += (replaced.empty() ? "" : " ") + std::string(kind);
    EXPECT_EQ(replaced, c.Replaced);
    EXPECT_EQ(Query(u"SELECT ID, Name, Notes FROM Divers ORDER BY ID"), rows);
    EXPECT_EQ(Query(u"SELECT ID FROM Divers WHERE Name = 'Cy'"), Texts{"3"}) << "an index lost its rows";
    EXPECT_EQ(Query(u"SELECT ID FROM Divers WHERE ID = 4"), Texts{"4"}) << "the primary key lost its rows";
    EXPECT_FALSE(FoundDamage(u"Divers"));
    // The deleted row's place is reused; its BLOB never reached the new files.
    Run(u"INSERT INTO Divers (ID, Name, Notes) VALUES (2, 'Bea', 'again')");
    EXPECT_EQ(Query(u"SELECT Notes FROM Divers WHERE ID = 2"), Texts{"again"});
    Run(u"DELETE FROM Divers WHERE ID = 2");
  }
  EXPECT_EQ(Query(u"SELECT COUNT(*) FROM Divers"), Texts{"3"});
}

// A generated column given a new expression gets new values in every row: its index is made
// again from them, while the other indexes of the copied index file stay as they were.
TEST_F(AlterSteps, AnIndexOverAGeneratedColumnFollowsItsNewExpression) {
  Run(u"CREATE TABLE Items (ID INTEGER, Price INTEGER, Twice INTEGER GENERATED ALWAYS AS (Price * 2), "
      u"PRIMARY KEY (ID))");
  Run(u"CREATE INDEX ByTwice ON Items (Twice)");
  Run(u"INSERT INTO Items (ID, Price) VALUES (1, 5), (2, 7)");
  ASSERT_EQ(Outcome(u"ALTER TABLE Items ALTER COLUMN Twice AS INTEGER GENERATED ALWAYS AS (Price * 3)"),
            "ok");
  EXPECT_EQ(Query(u"SELECT ID FROM Items WHERE Twice = 21"), Texts{"2"});
  EXPECT_EQ(Query(u"SELECT COUNT(*) FROM Items WHERE Twice = 14"), Texts{"0"});
  EXPECT_EQ(Query(u"SELECT ID FROM Items WHERE ID = 1"), Texts{"1"});
  EXPECT_FALSE(FoundDamage(u"Items"));
}

// A renamed column takes its new name into the checks, indexes and generated columns of the
// table that read it: they go on holding under that name.
TEST_F(AlterSteps, ARenamedColumnIsRenamedInWhatReadsIt) {
  Run(u"CREATE TABLE Dives (ID INTEGER, Score INTEGER, Twice INTEGER GENERATED ALWAYS AS (Score * 2), "
      u"CONSTRAINT Sane CHECK (Score < 100), PRIMARY KEY (ID))");
  Run(u"CREATE INDEX ByScore ON Dives (Score)");
  Run(u"INSERT INTO Dives (ID, Score) VALUES (1, 7)");
  // A refused alteration leaves the table reading its column under the old name.
  ASSERT_EQ(Outcome(u"ALTER TABLE Dives RENAME COLUMN Score TO Points, ADD CONSTRAINT Low CHECK (ID < 0)"),
            "1004");
  Run(u"INSERT INTO Dives (ID, Score) VALUES (4, 3)");
  EXPECT_EQ(Query(u"SELECT Twice FROM Dives WHERE ID = 4"), Texts{"6"});
  Run(u"DELETE FROM Dives WHERE ID = 4");
  ASSERT_EQ(Outcome(u"ALTER TABLE Dives RENAME COLUMN Score TO Points"), "ok");
  EXPECT_EQ(Outcome(u"INSERT INTO Dives (ID, Points) VALUES (2, 200)"), "1004");
  Run(u"INSERT INTO Dives (ID, Points) VALUES (3, 9)");
  EXPECT_EQ(Query(u"SELECT ID, Twice FROM Dives WHERE Points > 8"), Texts{"3|18"});
  EXPECT_FALSE(FoundDamage(u"Dives"));
}

// An added key constraint gets its index filled from the rows: rows that break it refuse the
// alteration and leave the index file as it was; one that goes in refuses rows breaking it
// afterwards, and once dropped lets them in again.
TEST_F(AlterSteps, AnAddedKeyConstraintIsCheckedAgainstTheRowsAndHoldsForNewRows) {
  Run(u"CREATE TABLE Clubs (Code VARCHAR(5), PRIMARY KEY (Code))");
  Run(u"INSERT INTO Clubs VALUES ('N'), ('S')");
  Run(u"CREATE TABLE Swimmers (ID INTEGER, Name VARCHAR(20), Club VARCHAR(5), Lane INTEGER)");
  Run(u"INSERT INTO Swimmers (ID, Name, Club, Lane) VALUES (1, 'Al', 'N', 1), (2, 'Bea', 'S', 1), (3, 'Cy', "
      u"'N', 2)");
  struct Case {
    const char16_t* Alteration;
    std::string Outcome;
    const char16_t* Probe;  // a row change run afterwards
    std::string ProbeOutcome;
    bool RowsRewritten = false;  // with a column change every row goes into new files
  };
  const Case cases[] = {
      // Two rows share a lane: refused with the constraint's error.
      {u"ALTER TABLE Swimmers ADD CONSTRAINT OneLane UNIQUE (Lane)", "1004",
       u"INSERT INTO Swimmers (ID, Name, Club, Lane) VALUES (4, 'Di', 'S', 1)", "ok"},
      {u"ALTER TABLE Swimmers ADD CONSTRAINT OneName UNIQUE (Name)", "ok",
       u"INSERT INTO Swimmers (ID, Name, Club, Lane) VALUES (5, 'Al', 'S', 3)", "1004"},
      {u"ALTER TABLE Swimmers ADD CONSTRAINT Key PRIMARY KEY (ID)", "ok",
       u"INSERT INTO Swimmers (ID, Name, Club, Lane) VALUES (1, 'Ed', 'S', 3)", "1004"},
      {u"ALTER TABLE Swimmers ADD CONSTRAINT InClub FOREIGN KEY (Club) REFERENCES Clubs (Code)", "ok",
       u"INSERT INTO Swimmers (ID, Name, Club, Lane) VALUES (6, 'Fe', 'X', 3)", "1004"},
      {u"ALTER TABLE Swimmers DROP CONSTRAINT InClub", "ok",
       u"INSERT INTO Swimmers (ID, Name, Club, Lane) VALUES (6, 'Fe', 'X', 3)", "ok"},
      // Row 6 has no club to belong to.
      {u"ALTER TABLE Swimmers ADD CONSTRAINT InClub FOREIGN KEY (Club) REFERENCES Clubs (Code)", "1004",
       u"INSERT INTO Swimmers (ID, Name, Club, Lane) VALUES (7, 'Gil', 'X', 3)", "ok"},
      {u"ALTER TABLE Swimmers DROP CONSTRAINT OneName", "ok",
       u"INSERT INTO Swimmers (ID, Name, Club, Lane) VALUES (8, 'Al', 'S', 3)", "ok"},
      // A duplicate ID: the primary key cannot move to Lane and stays on ID.
      {u"ALTER TABLE Swimmers DROP CONSTRAINT Key, ADD CONSTRAINT Key PRIMARY KEY (Lane)", "1004",
       u"INSERT INTO Swimmers (ID, Name, Club, Lane) VALUES (8, 'Hal', 'S', 4)", "1004"},
      // Together with a new column the key is checked as the rows go into the new files.
      {u"ALTER TABLE Swimmers ADD COLUMN Note VARCHAR(5), ADD CONSTRAINT OneLane UNIQUE (Lane)", "1004",
       u"INSERT INTO Swimmers (ID, Name, Club, Lane) VALUES (9, 'Al', 'N', 3)", "ok"},
      {u"ALTER TABLE Swimmers ADD COLUMN Note VARCHAR(5), ADD CONSTRAINT ClubName UNIQUE (Club, Name)",
       "1004", u"INSERT INTO Swimmers (ID, Name, Club, Lane) VALUES (10, 'Al', 'N', 3)", "ok"},
      {u"ALTER TABLE Swimmers ADD COLUMN Note VARCHAR(5), ADD CONSTRAINT OneID UNIQUE (ID)", "ok",
       u"INSERT INTO Swimmers (ID, Name, Club, Lane) VALUES (10, 'Al', 'N', 3)", "1004", true},
      // Without its primary key the table takes a row with no ID.
      {u"ALTER TABLE Swimmers DROP CONSTRAINT Key", "ok",
       u"INSERT INTO Swimmers (ID, Name, Club, Lane) VALUES (NULL, 'Zed', 'S', 5)", "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ToUtf8(c.Alteration));
    uint64_t rowFile = Inode("Swimmers.KDBTbl");
    uint64_t indexFile = Inode("Swimmers.KDBIdx");
    Texts before = Query(u"SELECT ID, Name, Club, Lane FROM Swimmers ORDER BY ID");
    EXPECT_EQ(Outcome(c.Alteration), c.Outcome);
    EXPECT_EQ(Inode("Swimmers.KDBTbl") != rowFile, c.RowsRewritten);
    EXPECT_EQ(Inode("Swimmers.KDBIdx") != indexFile, c.Outcome == "ok");
    EXPECT_EQ(Size("Swimmers.KDBTbl.Exchange"), -1) << "the exchange was left open";
    EXPECT_EQ(Query(u"SELECT ID, Name, Club, Lane FROM Swimmers ORDER BY ID"), before);
    EXPECT_EQ(Outcome(c.Probe), c.ProbeOutcome);
  }
  // Every index still finds every row.
  EXPECT_EQ(Query(u"SELECT COUNT(*) FROM Swimmers WHERE ID > 0"), Texts{"9"});
  EXPECT_EQ(Query(u"SELECT COUNT(*) FROM Swimmers"), Texts{"10"});
  EXPECT_EQ(Query(u"SELECT ID FROM Swimmers WHERE ID = 6"), Texts{"6"});
}

// A foreign key onto its own table is checked once every key of the new index file is in.
TEST_F(AlterSteps, AnAddedForeignKeyOntoItsOwnTableIsCheckedAgainstItsRows) {
  Run(u"CREATE TABLE Staff (ID INTEGER, Boss INTEGER, PRIMARY KEY (ID))");
  Run(u"INSERT INTO Staff VALUES (1, NULL), (2, 3), (3, 1)");
  EXPECT_EQ(Outcome(u"ALTER TABLE Staff ADD CONSTRAINT ToBoss FOREIGN KEY (Boss) REFERENCES Staff (ID)"),
            "ok");
  EXPECT_EQ(Outcome(u"INSERT INTO Staff VALUES (4, 9)"), "1004");
  Run(u"CREATE TABLE Crew (ID INTEGER, Boss INTEGER, PRIMARY KEY (ID))");
  Run(u"INSERT INTO Crew VALUES (1, NULL), (2, 1), (3, 9)");
  EXPECT_EQ(Outcome(u"ALTER TABLE Crew ADD CONSTRAINT ToBoss FOREIGN KEY (Boss) REFERENCES Crew (ID)"),
            "1004");
  EXPECT_EQ(Outcome(u"INSERT INTO Crew VALUES (4, 8)"), "ok") << "the refused key stayed";
}

// A session's temporary table goes the same way, its files outside the database folder.
TEST_F(AlterSteps, ASessionTableTakesAnAddedKeyConstraint) {
  Run(u"CREATE TEMPORARY TABLE Scratch (ID INTEGER, Name VARCHAR(20))");
  Run(u"INSERT INTO Scratch VALUES (1, 'Al'), (2, 'Al'), (3, 'Bea')");
  EXPECT_EQ(Outcome(u"ALTER TABLE Scratch ADD CONSTRAINT OneName UNIQUE (Name)"), "1004");
  Run(u"DELETE FROM Scratch WHERE ID = 2");
  EXPECT_EQ(Outcome(u"ALTER TABLE Scratch ADD CONSTRAINT OneName UNIQUE (Name)"), "ok");
  EXPECT_EQ(Outcome(u"INSERT INTO Scratch VALUES (4, 'Bea')"), "1004");
  EXPECT_EQ(Query(u"SELECT ID FROM Scratch WHERE Name = 'Bea'"), Texts{"3"});
  EXPECT_EQ(Outcome(u"ALTER TABLE Scratch DROP CONSTRAINT OneName"), "ok");
  EXPECT_EQ(Outcome(u"INSERT INTO Scratch VALUES (4, 'Bea')"), "ok");
  // Its rows are rewritten under their numbers too, the deleted one's place kept for the next.
  EXPECT_EQ(Outcome(u"ALTER TABLE Scratch ADD COLUMN Note VARCHAR(5) DEFAULT 'n'"), "ok");
  EXPECT_EQ(Outcome(u"INSERT INTO Scratch (ID, Name) VALUES (5, 'Cy')"), "ok");
  EXPECT_EQ(Query(u"SELECT ID, Name, Note FROM Scratch ORDER BY ID"),
            (Texts{"1|Al|n", "3|Bea|n", "4|Bea|n", "5|Cy|n"}));
}

TEST_F(AlterSteps, ANewNotNullColumnOrConstraintIsCheckedAgainstTheRows) {
  Run(u"CREATE TABLE Laps (ID INTEGER, Lane INTEGER, PRIMARY KEY (ID))");
  Run(u"INSERT INTO Laps VALUES (1, 4), (2, NULL)");
  EXPECT_EQ(Outcome(u"ALTER TABLE Laps ALTER COLUMN Lane AS INTEGER NOT NULL"), "1004");
  EXPECT_EQ(Outcome(u"INSERT INTO Laps VALUES (3, NULL)"), "ok") << "the refused NOT NULL stayed";
  Run(u"DELETE FROM Laps WHERE Lane IS NULL");
  EXPECT_EQ(Outcome(u"ALTER TABLE Laps ALTER COLUMN Lane AS INTEGER NOT NULL"), "ok");
  EXPECT_EQ(Outcome(u"INSERT INTO Laps VALUES (4, NULL)"), "1004");
}

TEST_F(AlterSteps, ARestartedIdentityGivesTheNextRowTheSeedPlusTheIncrement) {
  Run(u"CREATE TABLE Entries (ID INTEGER GENERATED ALWAYS AS IDENTITY (START WITH 5, INCREMENT BY 2), "
      u"Name VARCHAR(10), PRIMARY KEY (ID))");
  Run(u"INSERT INTO Entries (Name) VALUES ('a'), ('b')");
  uint64_t rowFile = Inode("Entries.KDBTbl");
  Run(u"ALTER TABLE Entries ALTER COLUMN ID RESTART WITH 100");
  EXPECT_EQ(Inode("Entries.KDBTbl"), rowFile) << "a restart needs no new files";
  Run(u"INSERT INTO Entries (Name) VALUES ('c')");
  // Together with a rebuild the restart holds in the new files.
  Run(u"ALTER TABLE Entries ALTER COLUMN ID RESTART WITH 200, ADD COLUMN Club VARCHAR(5)");
  EXPECT_NE(Inode("Entries.KDBTbl"), rowFile);
  Run(u"INSERT INTO Entries (Name) VALUES ('d')");
  EXPECT_EQ(Query(u"SELECT ID, Name FROM Entries ORDER BY ID"), (Texts{"7|a", "9|b", "102|c", "202|d"}));
}

TEST_F(AlterSteps, APublishedTableKeepsItsLoggedUpdatesThroughARebuild) {
  Run(u"CREATE TABLE Scores (ID INTEGER, Points INTEGER, PRIMARY KEY (ID))");
  ASSERT_TRUE(Database->Publish({u"Scores"}, 0));
  Run(u"INSERT INTO Scores VALUES (1, 5), (2, 8)");
  Run(u"UPDATE Scores SET Points = Points + 1");
  int64_t logged = Size("Scores.KDBPbl");
  ASSERT_GT(logged, 0);
  uint64_t logFile = Inode("Scores.KDBPbl");
  Run(u"ALTER TABLE Scores ADD COLUMN Note VARCHAR(10)");
  EXPECT_EQ(Inode("Scores.KDBPbl"), logFile) << "the log was copied although rows alone changed";
  EXPECT_EQ(Size("Scores.KDBPbl"), logged) << "logged updates were lost";
  Run(u"UPDATE Scores SET Note = 'x' WHERE ID = 1");
  EXPECT_GT(Size("Scores.KDBPbl"), logged) << "the new log takes no more updates";
  EXPECT_EQ(Query(u"SELECT ID, Points, Note FROM Scores ORDER BY ID"), (Texts{"1|6|x", "2|9|NULL"}));
}

// Every write, rename, exchange and sync of a rebuilding ALTER TABLE in turn fails once: the
// table is left as it was, its files byte for byte, and the alteration can be made afterwards.
TEST_F(AlterSteps, AnInjectedFailureAnywhereInARebuildLeavesTheTableAsItWas) {
  Run(u"CREATE TABLE Divers (ID INTEGER, Name VARCHAR(20), PRIMARY KEY (ID))");
  Run(u"INSERT INTO Divers VALUES (1, 'Al'), (2, 'Bea')");
  auto tableFiles = [&] {
    std::map<std::string, std::string> files;
    for (const char* name : {"Divers.KDBTbl", "Divers.KDBIdx"}) {
      std::ifstream in(Path(name), std::ios::binary);
      files[name] = std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return files;
  };
  // Each alteration with the one that undoes it: rows and indexes anew, or the index file alone
  // beside kept files whose headers take the new checksum.
  const std::pair<const char16_t*, const char16_t*> alterations[] = {
      {u"ALTER TABLE Divers ADD COLUMN Club VARCHAR(10) NO BACKUP FILES",
       u"ALTER TABLE Divers DROP COLUMN Club NO BACKUP FILES"},
      {u"ALTER TABLE Divers ADD CONSTRAINT OneName UNIQUE (Name) NO BACKUP FILES",
       u"ALTER TABLE Divers DROP CONSTRAINT OneName NO BACKUP FILES"},
  };
  for (const auto& [alteration, undo] : alterations) {
    bool done = false;
    for (os::TOSOperation operation :
         {os::opWrite, os::opRename, os::opExchange, os::opFlush, os::opSyncDirectory}) {
      for (int32_t failAt = 1;; ++failAt) {
        SCOPED_TRACE(ToUtf8(alteration) + ": operation " + std::to_string(operation) + " failing at call " +
                     std::to_string(failAt));
        std::map<std::string, std::string> before = tableFiles();
        int32_t calls = 0;
        os::SetFaultInjector([&](os::TOSOperation Operation, KStringView) {
          return Operation == operation && ++calls == failAt ? EIO : 0;
        });
        std::string outcome = Outcome(alteration);
        os::SetFaultInjector(nullptr);
        if (outcome == "ok") {
          // A header rewrite that failed after the catalog took the change is finished by the
          // next open.
          EXPECT_EQ(Query(u"SELECT ID, Name FROM Divers ORDER BY ID"), (Texts{"1|Al", "2|Bea"}));
          EXPECT_EQ(Size("Divers.KDBTbl.Exchange"), -1);
          Run(undo);
          done = true;
          break;
        }
        EXPECT_TRUE(tableFiles() == before) << "a failed alteration changed the table's files";
        EXPECT_EQ(Size("Divers.KDBTbl.Exchange"), -1);
        EXPECT_EQ(Query(u"SELECT * FROM Divers ORDER BY ID"), (Texts{"1|Al", "2|Bea"}));
        EXPECT_EQ(Outcome(u"INSERT INTO Divers VALUES (3, 'Al')"), "ok") << "a refused key stayed";
        Run(u"DELETE FROM Divers WHERE ID = 3");
        if (HasFailure()) return;
      }
    }
    EXPECT_TRUE(done);
  }
}

// A child rebuilds the table over and over and dies at a chosen exchange, rename or folder
// sync, or at some moment: another session then finds the table with the old or the new
// definition and its rows and primary key whole, never asking for a repair.
TEST_F(AlterSteps, AKilledRebuildLeavesTheOldOrTheNewTableWhole) {
  Run(u"CREATE TABLE Divers (ID INTEGER, Name VARCHAR(20), PRIMARY KEY (ID))");
  Run(u"INSERT INTO Divers VALUES (1, 'Al'), (2, 'Bea'), (3, 'Cy')");
  // Key constraints come and go between column changes; OneName's index is dropped from the
  // middle of the index list, so index files and catalog that disagree would mix up trees.
  const std::vector<KString> alterations = {u"ALTER TABLE Divers ADD COLUMN Club VARCHAR(10)",
                                            u"ALTER TABLE Divers ADD CONSTRAINT OneName UNIQUE (Name)",
                                            u"ALTER TABLE Divers ALTER COLUMN Club AS INTEGER",
                                            u"ALTER TABLE Divers ADD CONSTRAINT OneClub UNIQUE (Club)",
                                            u"ALTER TABLE Divers DROP CONSTRAINT OneName NO BACKUP FILES",
                                            u"ALTER TABLE Divers DROP CONSTRAINT OneClub",
                                            u"ALTER TABLE Divers ADD CONSTRAINT Small CHECK (ID < 100)",
                                            u"ALTER TABLE Divers DROP CONSTRAINT Small",
                                            u"ALTER TABLE Divers DROP COLUMN Club NO BACKUP FILES"};
  struct Kill {
    os::TOSOperation Operation;
    int32_t At;  // 0: at a moment instead
  };
  std::vector<Kill> kills;
  for (int32_t at = 1; at <= 16; ++at)
    for (os::TOSOperation operation : {os::opExchange, os::opRename, os::opSyncDirectory, os::opFlush})
      kills.push_back({operation, at});
  for (int32_t moment = 0; moment < 6; ++moment) kills.push_back({os::opWrite, 0});
  int32_t round = 0;
  for (const Kill& kill : kills) {
    SCOPED_TRACE("operation " + std::to_string(kill.Operation) + " call " + std::to_string(kill.At) +
                 " round " + std::to_string(round));
    int32_t acknowledgements = kill.At > 0 ? 1000 : 1 + round % 3;
    useconds_t pause = kill.At > 0 ? 0 : static_cast<useconds_t>(round * 300);
    ++round;
    int32_t acknowledged = RunAndKillAfter(acknowledgements, pause, [&](int ToParent) {
      AlterUntilKilled(ToParent, alterations, kill.Operation, kill.At);
    });
    if (kill.At > 0) {
      EXPECT_LT(acknowledged, acknowledgements) << "the child never reached the call";
    }
    std::vector<std::string> rows;
    std::string outcome = "ok";
    try {
      rows = Query(u"SELECT ID, Name FROM Divers ORDER BY ID");
      EXPECT_EQ(Query(u"SELECT COUNT(*) FROM Divers WHERE ID >= 2"), Texts{"2"})
          << "the primary key lost rows";
      EXPECT_EQ(Query(u"SELECT ID FROM Divers WHERE Name = 'Bea'"), Texts{"2"}) << "an index lost its rows";
    } catch (const EKDBException& error) {
      outcome = std::to_string(error.ErrorCode()) + " " + ToUtf8(error.ErrorMsg());
    }
    ASSERT_EQ(outcome, "ok");
    EXPECT_EQ(rows, (Texts{"1|Al", "2|Bea", "3|Cy"}));
    EXPECT_EQ(Size("Divers.KDBTbl.Exchange"), -1) << "the open left the exchange unfinished";
  }
}

// A child rewrites rows under their numbers, copies the index file and makes single indexes
// again, and dies at a chosen write, sync or exchange: another session then finds every row
// with its BLOB, the indexes finding them, and VERIFY nothing wrong.
TEST_F(AlterSteps, AKilledRowRewriteOrIndexFileCopyLeavesASoundTable) {
  Run(u"CREATE TABLE Divers (ID INTEGER, Name VARCHAR(20), Notes CLOB, PRIMARY KEY (ID))");
  Run(u"CREATE INDEX ByName ON Divers (Name)");
  Run(u"INSERT INTO Divers VALUES (1, 'Al', 'first'), (2, 'Bea', 'second'), (3, 'Cy', 'third')");
  Run(u"DELETE FROM Divers WHERE ID = 2");
  const std::vector<KString> alterations = {u"ALTER TABLE Divers ADD COLUMN Club VARCHAR(10)",
                                            u"ALTER TABLE Divers ALTER COLUMN Name AS VARCHAR(30)",
                                            u"ALTER TABLE Divers ADD CONSTRAINT OneName UNIQUE (Name)",
                                            u"ALTER TABLE Divers DROP CONSTRAINT OneName NO BACKUP FILES",
                                            u"ALTER TABLE Divers ALTER COLUMN Name AS VARCHAR(20)",
                                            u"ALTER TABLE Divers DROP COLUMN Club NO BACKUP FILES"};
  struct Kill {
    os::TOSOperation Operation;
    int32_t At;
  };
  std::vector<Kill> kills;
  // About twenty writes make one alteration: the kills reach every step of the cycle.
  for (int32_t at = 1; at <= 130; at += 2) kills.push_back({os::opWrite, at});
  for (os::TOSOperation operation : {os::opFlush, os::opRename, os::opExchange})
    for (int32_t at = 1; at <= 12; at += 2) kills.push_back({operation, at});
  for (const Kill& kill : kills) {
    SCOPED_TRACE("operation " + std::to_string(kill.Operation) + " call " + std::to_string(kill.At));
    int32_t acknowledged = RunAndKillAfter(
        1000, 0, [&](int ToParent) { AlterUntilKilled(ToParent, alterations, kill.Operation, kill.At); });
    EXPECT_LT(acknowledged, 1000) << "the child never reached the call";
    std::string outcome = "ok";
    try {
      EXPECT_EQ(Query(u"SELECT ID, Name, Notes FROM Divers ORDER BY ID"),
                (Texts{"1|Al|first", "3|Cy|third"}));
      EXPECT_EQ(Query(u"SELECT ID FROM Divers WHERE Name = 'Cy'"), Texts{"3"}) << "an index lost its rows";
      EXPECT_FALSE(FoundDamage(u"Divers"));
    } catch (const EKDBException& error) {
      outcome = std::to_string(error.ErrorCode()) + " " + ToUtf8(error.ErrorMsg());
    }
    ASSERT_EQ(outcome, "ok");
    EXPECT_EQ(Size("Divers.KDBTbl.Exchange"), -1) << "the open left the exchange unfinished";
  }
}

}  // namespace alter_steps
}  // namespace kdb::testing
