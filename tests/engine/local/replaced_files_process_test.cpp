// Table files replaced under their names while this process keeps them open: a session leaves
// the table idle (its files open for its next statement), then another process, or another
// session here, puts new files under the table's names (a rebuilding ALTER, OPTIMIZE, a drop and
// a new create, a rename onto the name). A session opening the table next, and the idle session
// itself, read the files the names hold now, never the replaced ones.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

#include "engine/exec/kdbexec_cursor.h"
#include "engine/exec/kdbexec_query.h"
#include "engine/local/kdblocal_eval.h"
#include "platform/os/osfile.h"
#include "tests/engine/exec/execution_helpers.h"
#include "tests/engine/local/local_helpers.h"

namespace kdb::testing {
namespace {

class ReplacedFiles : public EngineSessionsTest {
 protected:
  void SetUp() override {
    EngineSessionsTest::SetUp();
    Admin = &OpenFullSession();
    LoginAsAdministrator(*Admin);
  }
  // A logged-in session of this process's engine on Database; borrowed from the fixture.
  TKDBDatabaseManager& OpenOn(const KString& Database) {
    TKDBMixedSessionManager& session = OpenFullSession();
    LoginAsAdministrator(session);
    return *session.OpenDatabase(Database, ltShared);
  }
  // Divers' rows in primary-key order as "id|name;", or the error that stopped the read.
  static std::string Rows(TKDBDatabaseManager& Database) {
    std::string text;
    try {
      std::unique_ptr<TKDBCursor> cursor(Database.OpenTable(u"", u"Divers", true, false));
      std::unique_ptr<TKDBCursorRow> row = cursor->CreateRow(true);
      for (cursor->First(); !cursor->ReadEoF(); cursor->Next()) {
        cursor->ReadCurrentRow(*row);
        text += ToUtf8(row->ReadValues().GetValue(1)->ReadAsString() + u"|" +
                       row->ReadValues().GetValue(2)->ReadAsString()) +
                ";";
      }
    } catch (const std::exception& E) {
      return std::string("error: ") + E.what();
    }
    return text;
  }
  // Runs Statements on Database in a forked process with an engine of its own; true when every
  // one of them ran.
  bool RunElsewhere(const KString& Database, const std::vector<KString>& Statements) {
    TForkedChild child;
    if (!ForkChild(child, [&](int ToParent, int) {
          try {
            LocalEngine engine(FFolder);
            TKDBLocalExecutionServices execution;  // borrowed by the session, which goes first
            std::unique_ptr<TKDBMixedSessionManager> session = engine.NewSession(&execution);
            session->WriteManagerFactory(&LocalEngineManagers());
            OpenSession(*session, u"Replacer");
            LoginAsAdministrator(*session);
            TKDBDatabaseManager* database = session->OpenDatabase(Database, ltShared);
            for (const KString& text : Statements) RunStatement(*database, text);
            session->CloseDatabase(database);
          } catch (const std::exception& E) {
            std::fprintf(stderr, "child: %s\n", E.what());
            ::_exit(3);
          }
          ::_exit(Send(ToParent, 'd') ? 0 : 5);
        }))
      return false;
    bool done = Receive(child.FromChild, 'd');
    int status = 0;
    return ::waitpid(child.Pid, &status, 0) == child.Pid && done && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
  }

  TKDBMixedSessionManager* Admin = nullptr;  // adds the databases; borrowed from the fixture
};

const std::vector<KString> ChangedRows = {u"UPDATE Divers SET Name = 'Changed'"};

TEST_F(ReplacedFiles, SessionsReadTheFilesTheTablesNamesHoldNow) {
  const KString create = u"CREATE TABLE Divers (ID INTEGER PRIMARY KEY, Name VARCHAR(20))";
  struct Case {
    const char* What;
    std::vector<KString> Statements;  // then every row's Name becomes 'Changed'
    std::string Rows;
  };
  const std::vector<Case> cases = {
      {"a rebuilding ALTER",
       {u"ALTER TABLE Divers ADD COLUMN Club VARCHAR(10)"},
       "1|Changed;2|Changed;3|Changed;"},
      {"OPTIMIZE", {u"OPTIMIZE TABLE Divers"}, "1|Changed;2|Changed;3|Changed;"},
      {"a drop and a new create",
       {u"DROP TABLE Divers", create, u"INSERT INTO Divers VALUES (1, 'x')",
        u"INSERT INTO Divers VALUES (3, 'y')"},
       "1|Changed;3|Changed;"},
      {"a rename onto the name",
       {u"CREATE TABLE Spare (ID INTEGER PRIMARY KEY, Name VARCHAR(20))",
        u"INSERT INTO Spare VALUES (2, 'z')", u"DROP TABLE Divers", u"RENAME TABLE Spare TO Divers"},
       "2|Changed;"},
  };
  int32_t number = 0;
  for (const Case& c : cases) {
    for (bool elsewhere : {true, false}) {
      SCOPED_TRACE(std::string(c.What) + (elsewhere ? ", another process" : ", another session here"));
      // A database of its own for each case.
      const KString name = u"Pool" + IntToKStr(++number);
      AddDatabase(*Admin, name, FFolder + name);
      TKDBDatabaseManager& idle = OpenOn(name);
      RunStatement(idle, create);
      for (const char16_t* values : {u"(1, 'Al')", u"(2, 'Bea')", u"(3, 'Cy')"})
        RunStatement(idle, u"INSERT INTO Divers VALUES " + KString(values));
      ASSERT_EQ(Rows(idle), "1|Al;2|Bea;3|Cy;");
      // The table is idle now: its files stay open, without the table's lock.
      const KString rowFile = FFolder + name + u"/Divers.KDBTbl";
      const uint64_t before = os::FileIdentity(rowFile);
      std::vector<KString> statements = c.Statements;
      statements.insert(statements.end(), ChangedRows.begin(), ChangedRows.end());
      if (elsewhere) {
        ASSERT_TRUE(RunElsewhere(name, statements));
      } else {
        TKDBDatabaseManager& other = OpenOn(name);
        for (const KString& text : statements) RunStatement(other, text);
      }
      // This process holds the old file open, so the new one cannot take over its number.
      if (elsewhere) {
        ASSERT_NE(os::FileIdentity(rowFile), before) << "the row file was not replaced";
      }
      EXPECT_EQ(Rows(OpenOn(name)), c.Rows) << "a new session";
      EXPECT_EQ(Rows(idle), c.Rows) << "the session that left the table idle";
    }
  }
}

}  // namespace
}  // namespace kdb::testing
