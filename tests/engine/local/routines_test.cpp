// Stored procedures and functions of a real database, made with CREATE and called by clients,
// by CALL in scripts and routines and from expressions: each recursive activation with its own
// parameters, variables and expression values, functions twice in one expression and in a
// WHERE clause, OUT and INOUT arguments (the caller's own parameters among them), routine
// changes past the session's idle cached calls, a WITH RETURN cursor for a client and none
// inside a script, errors placed at the call, the unprepared call (901), routines the user may
// not execute, the module's own error (202) from an external routine, and a function that a
// check constraint calls: kept from DROP, its new name written into the condition.
#include <gtest/gtest.h>

#include "engine/catalog/kdbconfig_constraint.h"
#include "engine/catalog/kdbconfig_root.h"
#include "engine/catalog/kdbconfig_routine.h"
#include "engine/catalog/kdbconfig_schema.h"
#include "engine/exec/kdbexec_values.h"
#include "engine/local/kdblocal_procedure.h"
#include "engine/local/kdblocal_script.h"
#include "tests/engine/exec/query_helpers.h"
#include "tests/engine/exec/refusal_helpers.h"
#include "tests/engine/local/script_helpers.h"

namespace kdb::testing {
// Named, so the helpers meet no namesake of another test file in a unity build.
namespace routines {

class Routines : public QueryTest {
 protected:
  void SetUp() override {
    QueryTest::SetUp();
    Tables(BuildMeet);
    for (const auto& row : std::vector<std::vector<Cell>>{
             {1, "Ann", 10, 70}, {2, "Bob", 20, 55}, {3, "Cid", 10, 90}, {4, "Dee", 30, 55}})
      Insert(u"Divers", row);
  }

  void Sql(const KString& Text) {
    TKDBLocalStatementManager* statement = Prepare(Text);
    try {
      statement->Execute();
    } catch (...) {
      Free(statement);
      throw;
    }
    Free(statement);
  }
  // The first column of every row of Text.
  std::vector<std::string> Column(const KString& Text) { return Query(Text); }
  void RunSqlOnConfig(const KString& Text) {
    TKDBDatabaseManager& config = *Session->ReadConfigDatabaseManager();
    TKDBStatementManager* statement = config.PrepareStatement(Text);
    try {
      statement->Execute();
    } catch (...) {
      config.FreeStatementManager(statement);
      throw;
    }
    config.FreeStatementManager(statement);
  }

  TKDBLocalProcedureManager* PrepareCall(const KString& Name) {
    return static_cast<TKDBLocalProcedureManager*>(Database->PrepareProcedure(Name));
  }
  void FreeCall(TKDBLocalProcedureManager* Manager) {
    TKDBProcedureManager* handed = Manager;
    Database->FreeProcedureManager(handed);
    EXPECT_EQ(handed, nullptr);
  }
  static std::string Text(TKDBValue* Value) {
    return Value->ReadNull() ? "NULL" : ToUtf8(Value->ReadAsString());
  }

  // R of "SCRIPT (OUT R VARCHAR(200)) BEGIN <Body> END", the body from line 3.
  std::string Script(const std::string& Body) {
    return RunForResult(*Database, u"SCRIPT (OUT R VARCHAR(200))\r\nBEGIN\r\n" + FromUtf8(Body) + u"\r\nEND");
  }
};

TEST_F(Routines, EachRecursiveActivationKeepsItsOwnParametersAndVariables) {
  // The inner call changes N and Mine in its own activation only; the caller's INOUT Trace is
  // passed on as the inner call's INOUT and comes back with what the inner levels appended.
  Sql(u"CREATE PROCEDURE Countdown (IN N INTEGER, INOUT Trace VARCHAR(200))\r\nBEGIN\r\n"
      u"  DECLARE Mine INTEGER;\r\n  SET Mine = N * 10;\r\n"
      u"  IF N > 0 THEN\r\n    CALL Countdown(N - 1, Trace);\r\n  END IF;\r\n"
      u"  SET Trace = Trace + CAST(N AS VARCHAR(5)) + ':' + CAST(Mine AS VARCHAR(5)) + ',';\r\nEND");
  TKDBLocalProcedureManager* call = PrepareCall(u"Countdown");
  TKDBParamValues& params = *call->ReadParamValues();
  ASSERT_EQ(params.ReadCount(), 2);
  for (int run = 0; run < 2; ++run) {
    params.ReadItems(0)->WriteAsInteger(3);
    params.ReadItems(1)->WriteAsString(u"");
    EXPECT_EQ(call->Execute(), nullptr);
    EXPECT_EQ(Text(params.ReadItems(1)), "0:0,1:10,2:20,3:30,") << "run " << run;
    EXPECT_EQ(Text(params.ReadItems(0)), "3") << "the client's IN value is the outer activation's";
  }
  FreeCall(call);
  EXPECT_EQ(Session->ReadEvaluator()->ReadValueStackCount(), 0) << "every activation gave its values back";
}

TEST_F(Routines, FunctionsServeExpressionsAndWhereClauses) {
  Sql(u"CREATE FUNCTION Twice (IN X INTEGER) RETURNS INTEGER\r\nBEGIN\r\n  RETURN X * 2;\r\nEND");
  Sql(u"CREATE FUNCTION Fib (IN N INTEGER) RETURNS INTEGER\r\nBEGIN\r\n"
      u"  DECLARE A INTEGER;\r\n  IF N < 2 THEN\r\n    SET A = N;\r\n  ELSE\r\n"
      u"    SET A = Fib(N - 1);\r\n    SET A = A + Fib(N - 2);\r\n  END IF;\r\n  RETURN A;\r\nEND");
  EXPECT_EQ(Column(u"SELECT Twice(ID) + Twice(Team) FROM Divers WHERE ID = 3"),
            (std::vector<std::string>{"26"}));
  EXPECT_EQ(Column(u"SELECT Name FROM Divers WHERE Twice(Score) > 130 ORDER BY ID"),
            (std::vector<std::string>{"Ann", "Cid"}));
  EXPECT_EQ(Column(u"SELECT Fib(ID + 6) FROM Divers WHERE ID = 4"), (std::vector<std::string>{"55"}));
  EXPECT_EQ(Script("SET R = CAST(Twice(Twice(5)) AS VARCHAR(10));"), "20");
}

TEST_F(Routines, SeveralCallsOfOneRoutineInOneExpressionKeepTheirOperands) {
  // The first call's result waits in the expression while the second call, a new activation of
  // the same body, evaluates that very expression again.
  Sql(u"CREATE FUNCTION Fib (IN N INTEGER) RETURNS INTEGER\r\nBEGIN\r\n"
      u"  RETURN CASE WHEN N < 2 THEN N ELSE Fib(N - 1) + Fib(N - 2) END;\r\nEND");
  // The nodes of a full binary tree of depth N: two calls and a constant after them.
  Sql(u"CREATE FUNCTION Nodes (IN N INTEGER) RETURNS INTEGER\r\nBEGIN\r\n"
      u"  RETURN CASE WHEN N = 0 THEN 1 ELSE Nodes(N - 1) + Nodes(N - 1) + 1 END;\r\nEND");
  // A procedure and a function recursing through each other, the procedure's expression holding
  // two calls: Steps(N) = 2 * Steps(N - 1) + 1.
  Sql(u"CREATE FUNCTION Steps (IN N INTEGER) RETURNS INTEGER\r\nBEGIN\r\n  RETURN 1;\r\nEND");
  Sql(u"CREATE PROCEDURE Tally (IN N INTEGER, OUT T INTEGER)\r\nBEGIN\r\n"
      u"  SET T = Steps(N) + Steps(N);\r\nEND");
  Sql(u"ALTER FUNCTION Steps (IN N INTEGER) RETURNS INTEGER\r\nBEGIN\r\n  DECLARE T INTEGER DEFAULT 0;\r\n"
      u"  IF N > 0 THEN\r\n    CALL Tally(N - 1, T);\r\n  END IF;\r\n  RETURN T + 1;\r\nEND");
  struct Case {
    int depth;
    std::string fib, nodes;
  };
  for (const Case& c : {Case{0, "0", "1"}, Case{1, "1", "3"}, Case{2, "1", "7"}, Case{5, "5", "63"},
                        Case{10, "55", "2047"}}) {
    const std::string n = std::to_string(c.depth);
    EXPECT_EQ(Script("SET R = CAST(Fib(" + n + ") AS VARCHAR(10));"), c.fib) << "Fib(" << n << ")";
    EXPECT_EQ(Script("SET R = CAST(Nodes(" + n + ") AS VARCHAR(10));"), c.nodes) << "Nodes(" << n << ")";
    EXPECT_EQ(Script("SET R = CAST(Steps(" + n + ") AS VARCHAR(10));"), c.nodes) << "Steps(" << n << ")";
  }
  EXPECT_EQ(Column(u"SELECT Fib(ID + 6) - Fib(ID + 5) FROM Divers WHERE ID = 4"),
            (std::vector<std::string>{"21"}));
  EXPECT_EQ(Session->ReadEvaluator()->ReadValueStackCount(), 0) << "every activation gave its values back";
}

TEST_F(Routines, OutAndInOutArgumentsComeBackToTheCaller) {
  Sql(u"CREATE PROCEDURE Split (IN Total INTEGER, OUT Half INTEGER, INOUT Calls INTEGER)\r\nBEGIN\r\n"
      u"  SET Half = Total / 2;\r\n  SET Calls = Calls + 1;\r\nEND");
  // A routine passing its own parameters on, crossed: the inner call reads both before either
  // is its own, and the outer activation takes both back afterwards.
  Sql(u"CREATE PROCEDURE Flip (INOUT A INTEGER, INOUT B INTEGER, IN Depth INTEGER)\r\nBEGIN\r\n"
      u"  IF Depth > 0 THEN\r\n    CALL Flip(B, A, Depth - 1);\r\n  ELSE\r\n    SET A = A * 10;\r\n"
      u"  END IF;\r\nEND");
  EXPECT_EQ(Script("DECLARE H INTEGER;\r\nDECLARE C INTEGER DEFAULT 5;\r\nCALL Split(9, H, C);\r\n"
                   "CALL Split(H, H, C);\r\nSET R = CAST(H AS VARCHAR(5)) + ',' + CAST(C AS VARCHAR(5));"),
            "2,7");
  EXPECT_EQ(Script("DECLARE X INTEGER DEFAULT 1;\r\nDECLARE Y INTEGER DEFAULT 2;\r\nCALL Flip(X, Y, 1);\r\n"
                   "SET R = CAST(X AS VARCHAR(5)) + ',' + CAST(Y AS VARCHAR(5));"),
            "1,20");
}

TEST_F(Routines, RoutineChangesOfTheSessionGoPastItsIdleCachedCalls) {
  Database->Close(false);
  Session->WriteProcedureCacheSize(4);
  Session->WriteStatementCacheSize(4);
  Database = static_cast<TKDBLocalDatabaseManager*>(Session->OpenDatabase(u"Meet", ltShared));
  Sql(u"CREATE FUNCTION Twice (IN X INTEGER) RETURNS INTEGER\r\nBEGIN\r\n  RETURN X * 2;\r\nEND");
  Sql(u"CREATE PROCEDURE Noop BEGIN END");
  // A client call and a statement calling the function, both handed back to their caches: idle
  // there, they hold their routines open.
  const auto callNoop = [&] {
    TKDBLocalProcedureManager* call = PrepareCall(u"Noop");
    call->Execute();
    FreeCall(call);
  };
  callNoop();
  EXPECT_EQ(Column(u"SELECT Twice(ID) FROM Divers WHERE ID = 2"), (std::vector<std::string>{"4"}));
  ASSERT_EQ(Database->ReadStatementCaches()->ProcedureMisses, 2) << "both calls went through the cache";

  Sql(u"ALTER FUNCTION Twice (IN X INTEGER) RETURNS INTEGER\r\nBEGIN\r\n  RETURN X * 3;\r\nEND");
  EXPECT_EQ(Column(u"SELECT Twice(ID) FROM Divers WHERE ID = 2"), (std::vector<std::string>{"6"}));
  Sql(u"RENAME FUNCTION Twice TO Thrice");
  EXPECT_EQ(Column(u"SELECT Thrice(ID) FROM Divers WHERE ID = 2"), (std::vector<std::string>{"6"}));
  Sql(u"DROP FUNCTION Thrice");

  // A call still in use keeps its routine: the change waits for it.
  callNoop();
  TKDBLocalProcedureManager* held = PrepareCall(u"Noop");
  EXPECT_EQ(Refusal([&] { Sql(u"DROP PROCEDURE Noop"); }).substr(0, 4), "300@");
  FreeCall(held);
  EXPECT_EQ(Refusal([&] { Sql(u"DROP PROCEDURE Noop"); }), "none");
  EXPECT_EQ(Refusal([&] { PrepareCall(u"Noop"); }).substr(0, 4), "401@");
}

TEST_F(Routines, AResultCursorReachesAClientButNotAScript) {
  Sql(u"CREATE PROCEDURE Roster (IN T INTEGER)\r\nBEGIN\r\n"
      u"  DECLARE C INSENSITIVE CURSOR WITH RETURN FOR S;\r\n"
      u"  PREPARE S FROM 'SELECT Name FROM Divers WHERE Team = ? ORDER BY Name';\r\n  OPEN C USING "
      u"T;\r\nEND");
  TKDBLocalProcedureManager* call = PrepareCall(u"Roster");
  call->ReadParamValues()->ReadItems(0)->WriteAsInteger(10);
  std::vector<std::string> messages;
  Session->WriteOnStatusMessage([&](const KString& Msg) { messages.push_back(ToUtf8(Msg)); });
  TKDBCursor* cursor = call->Execute();
  ASSERT_NE(cursor, nullptr);
  EXPECT_EQ(Rows(*cursor), (std::vector<std::string>{"Ann", "Cid"}));
  delete cursor;
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], "Executing the Roster procedure...");
  FreeCall(call);

  const int32_t cursors = Database->ReadCursors().ReadNumObjects();
  messages.clear();
  EXPECT_EQ(Script("CALL Roster(10);\r\nSET R = 'called';"), "called");
  EXPECT_EQ(Database->ReadCursors().ReadNumObjects(), cursors) << "the script's call keeps no cursor";
  for (const std::string& message : messages)
    EXPECT_EQ(message.find("Roster"), std::string::npos)
        << "a call inside a script sends no status of its own";
}

TEST_F(Routines, ErrorsInsideARoutineArePlacedAtTheCall) {
  Sql(u"CREATE PROCEDURE Fail (IN Code INTEGER)\r\nBEGIN\r\n  RAISE ERROR CODE Code MESSAGE "
      u"'refused';\r\nEND");
  Sql(u"CREATE PROCEDURE Relay (IN Code INTEGER)\r\nBEGIN\r\n  CALL Fail(Code);\r\nEND");
  const std::string direct = Script("  CALL Fail(10001);");
  EXPECT_EQ(direct.substr(0, 12), "10001@3:8 An") << direct;
  EXPECT_NE(direct.find("Fail routine at line 3 and column 8 (refused)"), std::string::npos) << direct;
  const std::string relayed = Script("SET R = 'x';\r\n    CALL Relay(10002);");
  EXPECT_EQ(relayed.substr(0, 10), "10002@4:10") << relayed;
  EXPECT_NE(relayed.find(
                "Relay routine at line 4 and column 10 (An error occurred with the Fail routine at line 3"),
            std::string::npos)
      << relayed;
}

TEST_F(Routines, AnUnpreparedCallIsRefusedAtItsPlace) {
  Sql(u"CREATE PROCEDURE Noop BEGIN END");
  TKDBExprToken call;
  call.WriteTokenType(ttPROCREF);
  call.WriteName(u"Noop");
  call.WriteLine(7);
  call.WriteCol(9);
  TKDBRoutineValue value(Session->ReadEvaluator(), Session->ReadCharacterSet(), &call);
  const std::string refusal = Refusal([&] { value.Execute(&call); });
  EXPECT_EQ(refusal,
            "901@7:9 An error occurred with the Noop routine at line 7 and column 9 (An attempt was made to "
            "execute the unprepared procedure Noop)");
}

TEST_F(Routines, RoutinesOutOfReachAreRefused) {
  Sql(u"CREATE FUNCTION Twice (IN X INTEGER) RETURNS INTEGER\r\nBEGIN\r\n  RETURN X * 2;\r\nEND");
  // Executing a routine needs the privilege: a user without it does not see the routine.
  RunSqlOnConfig(u"CREATE USER \"Judge\" PASSWORD 'pw'");
  TKDBMixedSessionManager& judge = OpenFullSession();
  judge.Login(u"Judge", u"pw");
  TKDBDatabaseManager* meet = judge.OpenDatabase(u"Meet", ltShared);
  EXPECT_EQ(Refusal([&] {
              TKDBProcedureManager* granted = meet->PrepareProcedure(u"Twice");
              meet->FreeProcedureManager(granted);
            }),
            "none")
      << "every user may execute a new routine";
  // As if the privilege had been revoked from everyone but its owner.
  auto* twice = static_cast<TKDBRoutine*>(static_cast<TKDBLocalDatabaseManager*>(meet)
                                              ->ReadCatalog()
                                              ->ReadDefaultSchema()
                                              ->ReadFunctions()
                                              ->FindByName(u"Twice", false));
  twice->RevokePrivilege(judge.ReadConfig()->ReadPublicRole(), PrivilegeExecute);
  EXPECT_EQ(Refusal([&] { meet->PrepareProcedure(u"Twice"); }).substr(0, 4), "401@");
  judge.CloseDatabase(meet);

  EXPECT_EQ(Refusal([&] { PrepareCall(u"Nowhere"); }).substr(0, 4), "401@");
}

TEST_F(Routines, ExternalRoutinesRaiseTheModuleError) {
  // The test module's routine "Fail" refuses with its own message.
  Sql(u"CREATE MODULE Tools PATH '" + FromUtf8(KDBTEST_MODULE_ROUTINES_W) + u"'");
  Sql(u"CREATE PROCEDURE Fail (IN A INTEGER) EXTERNAL NAME Tools");
  TKDBLocalProcedureManager* call = PrepareCall(u"Fail");
  const std::string refusal = Refusal([&] { call->Execute(); });
  EXPECT_EQ(refusal.substr(0, 4), "202@") << refusal;
  EXPECT_NE(refusal.find("Module execution error: The routine failed on purpose"), std::string::npos)
      << refusal;
  FreeCall(call);
  const std::string inScript = Script("  CALL Fail(1);");
  EXPECT_EQ(inScript.substr(0, 9), "202@3:8 A") << inScript;
}

TEST_F(Routines, AFunctionACheckCallsIsKeptAndItsRenameRewritesTheCheck) {
  Sql(u"CREATE FUNCTION Allowance (IN X INTEGER) RETURNS INTEGER\r\nBEGIN\r\n  RETURN X * 10;\r\nEND");
  Sql(u"CREATE FUNCTION Spare (IN X INTEGER) RETURNS INTEGER\r\nBEGIN\r\n  RETURN X;\r\nEND");
  Sql(u"CREATE TABLE Entries (ID INTEGER, Points INTEGER, "
      u"CONSTRAINT WithinAllowance CHECK (Points <= Allowance(ID) AND Allowance(1) = 10))");
  const auto checkText = [&] {
    auto* table = Database->ReadCatalog()->ReadDefaultSchema()->ReadTables()->FindByName(u"Entries", true);
    auto* check = static_cast<TKDBConstraint*>(
        static_cast<TKDBBaseTable*>(table)->ReadConstraints()->FindByName(u"WithinAllowance", true));
    return ToUtf8(check->ReadCheckExpr()->ReadExpression());
  };
  Sql(u"INSERT INTO Entries VALUES (2, 20)");
  EXPECT_EQ(Refusal([&] { Sql(u"INSERT INTO Entries VALUES (2, 21)"); }).substr(0, 5), "1004@");

  EXPECT_EQ(Refusal([&] { Sql(u"DROP FUNCTION Allowance"); }).substr(0, 4), "201@");
  EXPECT_EQ(Refusal([&] { Sql(u"DROP FUNCTION Spare"); }), "none") << "a function no check calls";

  Sql(u"RENAME FUNCTION Allowance TO Quota");
  EXPECT_EQ(checkText(), "(Points <= Quota(ID) AND Quota(1) = 10)");
  // The rewritten condition is the stored one: a reopened database compiles it and still holds
  // the function.
  Database->Close(false);
  Database = static_cast<TKDBLocalDatabaseManager*>(Session->OpenDatabase(u"Meet", ltShared));
  EXPECT_EQ(checkText(), "(Points <= Quota(ID) AND Quota(1) = 10)");
  EXPECT_EQ(Refusal([&] { Sql(u"INSERT INTO Entries VALUES (3, 31)"); }).substr(0, 5), "1004@");
  Sql(u"INSERT INTO Entries VALUES (3, 30)");
  EXPECT_EQ(Refusal([&] { Sql(u"DROP FUNCTION Quota"); }).substr(0, 4), "201@");

  Sql(u"DROP TABLE Entries");
  EXPECT_EQ(Refusal([&] { Sql(u"DROP FUNCTION Quota"); }), "none");
}

// Each way a check comes to call a function holds the function until the check goes.
TEST_F(Routines, EveryCheckThatCallsAFunctionHoldsItUntilTheCheckGoes) {
  struct Case {
    const char16_t* made;
    const char16_t* gone;
  };
  const Case cases[] = {
      {u"CREATE TABLE Lanes (N INTEGER CHECK (Widest(N) > 0))", u"DROP TABLE Lanes"},
      {u"CREATE TABLE Lanes (N INTEGER, CONSTRAINT Wide CHECK (Widest(N) > 0))",
       u"ALTER TABLE Lanes DROP CONSTRAINT Wide"},
      {u"ALTER TABLE Divers ADD CONSTRAINT Wide CHECK (Widest(Team) > 0)",
       u"ALTER TABLE Divers DROP CONSTRAINT Wide"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ToUtf8(c.made));
    Sql(u"CREATE FUNCTION Widest (IN X INTEGER) RETURNS INTEGER\r\nBEGIN\r\n  RETURN X + 1;\r\nEND");
    Sql(c.made);
    EXPECT_EQ(Refusal([&] { Sql(u"DROP FUNCTION Widest"); }).substr(0, 4), "201@");
    Sql(c.gone);
    EXPECT_EQ(Refusal([&] { Sql(u"DROP FUNCTION Widest"); }), "none");
  }
}

TEST_F(Routines, TheTraceListsThePreparedWorkCursorsAndTemporaryObjects) {
  Sql(u"CREATE PROCEDURE Noop ()\r\nBEGIN\r\nEND");
  Sql(u"CREATE TEMPORARY TABLE Scratch (ID INTEGER)");
  TKDBScriptManager* script = Database->PrepareScript(u"SCRIPT () BEGIN END");
  TKDBLocalProcedureManager* call = PrepareCall(u"Noop");
  // A derived table lives as a temporary view while its statement is prepared.
  TKDBLocalStatementManager* derived = Prepare(u"SELECT * FROM (SELECT Name FROM Divers) AS D");
  std::unique_ptr<TKDBCursor> cursor(Database->OpenTable(KString(), u"Teams", true, false));
  KString trace;
  Database->GetTraceData(trace);
  std::vector<std::string> items;
  for (size_t start = 0;;) {
    size_t end = trace.find(u"\r\n\r\n", start);
    items.push_back(ToUtf8(trace.substr(start, end == KString::npos ? KString::npos : end - start)));
    if (end == KString::npos) break;
    start = end + 4;
  }
  // The prepared query holds cursors over its sources (the derived table's view among them).
  EXPECT_EQ(items, (std::vector<std::string>{
                       "Database Objects", "Script: SCRIPT () BEGIN END", "Procedure: Noop",
                       "Statement: SELECT * FROM (SELECT Name FROM Divers) AS D", "Cursor: Divers",
                       "Cursor: D1", "Cursor: Teams", "Temporary Views/Tables",
                       "View: SELECT Name FROM Divers", "Table: Scratch"}))
      << ToUtf8(trace);
  cursor.reset();
  Free(derived);
  FreeCall(call);
  Database->FreeScriptManager(script);
  Database->GetTraceData(trace);
  EXPECT_EQ(ToUtf8(trace), "Database Objects\r\n\r\nTemporary Views/Tables\r\n\r\nTable: Scratch");
}

}  // namespace routines
}  // namespace kdb::testing
