// Scripts of a real database run through the script manager: labels, LEAVE and ITERATE, the
// three loops, IF and CASE, EXCEPTION and FINALLY sections with bare and coded RAISE, ABORT,
// declarations per activation, EXECUTE IMMEDIATE (its error wrapping and the shape of the
// application's table script), PREPARE and EXECUTE, USE, transactions, the script's parameters
// and breakpoints. Statements other than the procedural ones reach a recording CREATE TABLE
// handler, so these tests do not depend on the DDL layer.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/base/kdberror.h"
#include "engine/catalog/kdbconfig_database.h"
#include "engine/local/kdblocal_script.h"
#include "tests/engine/exec/execution_helpers.h"
#include "tests/engine/exec/refusal_helpers.h"
#include "tests/engine/local/local_helpers.h"
#include "tests/engine/local/script_helpers.h"

namespace kdb::testing {
namespace {

// What the recording CREATE TABLE handler saw and what it does: each call appends the name of
// the database it ran against and the table's name; a non-zero FailWith raises that code.
struct TCreateTableLog {
  std::vector<std::string> Calls;
  int32_t FailWith = 0;
};

// The handler is installed as a plain function and carries no fixture with it, so it and the tests
// meet in this one static log. It outlives each test, which is why SetUp has to clear it.
TCreateTableLog& CreateLog() {
  static TCreateTableLog log;
  return log;
}

TKDBExprToken* RecordCreateTable(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) {
  // The database is read from the evaluator's context at the moment of the call, so a USE earlier
  // in the script shows in the recorded name.
  auto* database = dynamic_cast<TKDBLocalDatabaseManager*>(Evaluator.ReadContext()->FCurrentDatabaseManager);
  TKDBExprToken* table = Token->ReadArgument(0);
  const KString name = table != nullptr ? table->ReadName() : KString();
  // The entry is made before the failure below is raised, so a refused CREATE TABLE is recorded
  // too. Creating Lanes in Pool gives "Pool.Lanes".
  CreateLog().Calls.push_back(ToUtf8(database->ReadDatabase()->ReadName()) + "." + ToUtf8(name));
  if (CreateLog().FailWith != 0)
    throw EKDBException(CreateLog().FailWith, u"The table " + name + u" already exists");
  return nullptr;
}

class Scripts : public LocalSessionsTest {
 protected:
  void SetUp() override {
    FExecution.Patch = [](TKDBEvaluatorTables& Tables) {
      Tables.SetDDLHandler(dvCreate, DDLKindTable, &RecordCreateTable);
    };
    // Drops the calls and the failure code of the test that ran before; a FailWith left at 400
    // would make the next test's CREATE TABLE fail.
    CreateLog() = TCreateTableLog();
    LocalSessionsTest::SetUp();
    // Set before the session is opened below, because the tests need that session's CREATE TABLE
    // to reach the recorder.
    Execution = &FExecution;
    Session = &OpenFullSession();
    LoginAsAdministrator(*Session);
    AddDatabase(*Session, u"Pool", FFolder + u"Pool");
    AddDatabase(*Session, u"Other", FFolder + u"Other");
    // Other is only registered here. Its test opens it itself, as it needs a use count to compare
    // with.
    Pool = static_cast<TKDBLocalDatabaseManager*>(Session->OpenDatabase(u"Pool", ltShared));
  }
  // The engine's execution layer with CREATE TABLE recorded instead of run.
  TPatchedExecution FExecution;

  // The caller must hand the manager back with Free before the database goes. When the text is
  // refused this throws and there is nothing to free.
  TKDBLocalScriptManager* Prepare(const KString& Text) {
    return static_cast<TKDBLocalScriptManager*>(Pool->PrepareScript(Text));
  }
  void Free(TKDBLocalScriptManager* Manager) {
    // A copy of the base pointer type is handed over, so the caller's own pointer keeps its old
    // value and must not be used after Free.
    TKDBScriptManager* handed = Manager;
    Pool->FreeScriptManager(handed);
  }
  // Runs Body inside "SCRIPT (OUT R VARCHAR(200)) BEGIN ... END" (Body starts on line 3) and
  // answers R, or the refusal of preparing or running it.
  std::string Run(const std::string& Body) {
    const KString text = u"SCRIPT (OUT R VARCHAR(200))\r\nBEGIN\r\n" + FromUtf8(Body) + u"\r\nEND";
    return RunForResult(*Pool, text);
  }

  TKDBMixedSessionManager* Session = nullptr;  // owned by the fixture
  TKDBLocalDatabaseManager* Pool = nullptr;    // borrowed from the session
};

// Expected is compared with what Run answers, so it holds either the value of R or a refusal
// written as code@line:column and the message.
struct TScriptCase {
  const char* What;
  std::string Body;
  std::string Expected;
};

TEST_F(Scripts, ControlFlowRunsAsWritten) {
  const TScriptCase cases[] = {
      {"LEAVE of a labelled block skips its rest only, and its FINALLY still runs",
       "SET R = '';\r\nOuter: BEGIN\r\n  SET R = R + 'a';\r\n  LEAVE Outer;\r\n  SET R = R + 'b';\r\n"
       "FINALLY\r\n  SET R = R + 'f';\r\nEND;\r\nSET R = R + 'c';",
       "afc"},
      {"LEAVE of a loop from nested blocks ends every block and the loop",
       "DECLARE I INTEGER DEFAULT 0;\r\nSET R = '';\r\nL: LOOP\r\n  SET I = I + 1;\r\n"
       "  BEGIN\r\n    DECLARE J INTEGER DEFAULT 5;\r\n    BEGIN\r\n      IF I = 3 THEN LEAVE L; END IF;\r\n"
       "    END;\r\n  END;\r\n  SET R = R + 'x';\r\nEND LOOP L;\r\nSET R = R + 'e';",
       "xxe"},
      {"ITERATE in a WHILE starts the next pass; the WHILE then ends normally",
       "DECLARE I INTEGER DEFAULT 0;\r\nSET R = '';\r\nWHILE I < 5 DO\r\n  SET I = I + 1;\r\n"
       "  IF I = 2 THEN ITERATE; END IF;\r\n  SET R = R + 'w';\r\nEND WHILE;\r\nSET R = R + 'e';",
       "wwwwe"},
      {"a WHILE whose condition is false at once never runs its body",
       "SET R = '';\r\nWHILE 1 = 0 DO\r\n  SET R = R + 'x';\r\nEND WHILE;\r\nSET R = R + 'e';", "e"},
      {"a REPEAT runs its body at least once",
       "SET R = '';\r\nREPEAT\r\n  SET R = R + 'r';\r\nUNTIL 1 = 1 END REPEAT;", "r"},
      {"ITERATE addressed to a REPEAT starts the next pass without testing UNTIL",
       "DECLARE I INTEGER DEFAULT 0;\r\nSET R = '';\r\nREPEAT\r\n  SET I = I + 1;\r\n"
       "  IF I < 3 THEN ITERATE; END IF;\r\n  SET R = R + 'r';\r\nUNTIL I >= 2 END REPEAT;",
       "r"},
      {"IF takes the first true branch, CASE with and without an operand",
       "DECLARE I INTEGER DEFAULT 2;\r\nIF I = 1 THEN SET R = 'one'; ELSEIF I = 2 THEN SET R = 'two'; "
       "ELSE SET R = 'other'; END IF;\r\nCASE I WHEN 1 THEN SET R = R + '1'; WHEN 2 THEN SET R = R + '2'; "
       "ELSE SET R = R + '?'; END CASE;\r\nCASE WHEN I > 5 THEN SET R = R + 'big'; ELSE SET R = R + 'small'; "
       "END CASE;\r\nIF I = 7 THEN SET R = 'seven'; END IF;",
       "two2small"},
      {"a FINALLY section that ends normally keeps the LEAVE of its block's statements",
       "DECLARE I INTEGER DEFAULT 0;\r\nSET R = '';\r\nL: LOOP\r\n  SET I = I + 1;\r\n"
       "  IF I > 10 THEN RAISE ERROR CODE 10099 MESSAGE 'the loop was never left'; END IF;\r\n"
       "  BEGIN\r\n    IF I = 2 THEN LEAVE L; END IF;\r\n  FINALLY\r\n    SET R = R + 'f';\r\n  END;\r\n"
       "END LOOP;",
       "ff"},
      {"a variable without DEFAULT starts NULL in every activation of its block",
       "DECLARE I INTEGER DEFAULT 0;\r\nSET R = '';\r\nWHILE I < 2 DO\r\n  SET I = I + 1;\r\n"
       "  BEGIN\r\n    DECLARE X VARCHAR(5);\r\n    IF X IS NULL THEN SET R = R + 'n'; END IF;\r\n"
       "    SET X = 'v';\r\n  END;\r\nEND WHILE;",
       "nn"},
      {"a DEFAULT is copied into every name of its declaration",
       "DECLARE A, B VARCHAR(5) DEFAULT 'd';\r\nSET A = 'a';\r\nSET R = A + B;", "ad"},
      {"ABORT sets the flag ABORTED() reads and does not end the block",
       "SET R = 'x';\r\nABORT;\r\nIF ABORTED() THEN SET R = R + 'aborted'; END IF;", "xaborted"},
  };
  // EXPECT rather than ASSERT lets the remaining cases run after one fails, and What names the one
  // that did.
  for (const TScriptCase& each : cases) EXPECT_EQ(Run(each.Body), each.Expected) << each.What;
}

TEST_F(Scripts, ExceptionSectionsHandleRaiseAndReraise) {
  // Where the error escapes, Run answers the refusal and the value of R is lost, as in the last
  // case, which sets R to x first. Errors raised by RAISE with a code are expected at 0:0, without
  // a place in the script. In the case expecting innerouter, ERRORMSG() is read once inside the
  // nested handler and once after it, so the order of the two words shows the outer exception
  // coming back.
  const TScriptCase cases[] = {
      {"a handler sees the code and message and the script goes on after the block",
       "SET R = '';\r\nBEGIN\r\n  RAISE ERROR CODE 10000 MESSAGE 'boom';\r\n  SET R = 'not here';\r\n"
       "EXCEPTION\r\n  IF ERRORCODE() = 10000 THEN SET R = ERRORMSG(); END IF;\r\nEND;\r\nSET R = R + '!';",
       "boom!"},
      {"FINALLY runs when the block fails, before the enclosing handler",
       "SET R = '';\r\nBEGIN\r\n  BEGIN\r\n    RAISE ERROR CODE 10005 MESSAGE 'x';\r\n  FINALLY\r\n"
       "    SET R = R + 'f';\r\n  END;\r\nEXCEPTION\r\n  SET R = R + 'h';\r\nEND;",
       "fh"},
      {"after a nested handler ends the outer handler's exception is current again",
       "SET R = '';\r\nBEGIN\r\n  RAISE ERROR CODE 10001 MESSAGE 'outer';\r\nEXCEPTION\r\n  BEGIN\r\n"
       "    RAISE ERROR CODE 10002 MESSAGE 'inner';\r\n  EXCEPTION\r\n    SET R = R + ERRORMSG();\r\n"
       "  END;\r\n  SET R = R + ERRORMSG();\r\nEND;",
       "innerouter"},
      {"a bare RAISE directly in the handler raises the caught error again",
       "BEGIN\r\n  RAISE ERROR CODE 10003 MESSAGE 'again';\r\nEXCEPTION\r\n  RAISE;\r\nEND;",
       "10003@0:0 again"},
      {"a bare RAISE nested in the handler raises the caught error again",
       "BEGIN\r\n  RAISE ERROR CODE 10004 MESSAGE 'nested';\r\nEXCEPTION\r\n  IF 1 = 1 THEN RAISE; END "
       "IF;\r\nEND;",
       "10004@0:0 nested"},
      {"a bare RAISE after a nested handler ended raises the outer handler's error",
       "BEGIN\r\n  RAISE ERROR CODE 10001 MESSAGE 'outer';\r\nEXCEPTION\r\n  BEGIN\r\n"
       "    RAISE ERROR CODE 10002 MESSAGE 'inner';\r\n  EXCEPTION\r\n    SET R = 'x';\r\n  END;\r\n  "
       "RAISE;\r\nEND;",
       "10001@0:0 outer"},
      {"an error nobody handles reaches the caller",
       "SET R = 'x';\r\nRAISE ERROR CODE 12345 MESSAGE 'unhandled';", "12345@0:0 unhandled"},
  };
  for (const TScriptCase& each : cases) EXPECT_EQ(Run(each.Body), each.Expected) << each.What;
}

TEST_F(Scripts, BareRaiseKeepsTheLineAndColumnOfTheCaughtError) {
  // A text that does not compile fails with 700 at its place in the script.
  const std::string failing = "EXECUTE IMMEDIATE 'CREATE TABLE';";
  const std::string direct = Run(failing);
  ASSERT_EQ(direct.substr(0, 6), "700@3:") << direct;
  EXPECT_EQ(Run("BEGIN\r\n" + failing + "\r\nEXCEPTION\r\n  RAISE;\r\nEND;").substr(0, 6), "700@4:");
  const std::string nested =
      Run("BEGIN\r\n" + failing + "\r\nEXCEPTION\r\n  BEGIN\r\n    RAISE;\r\n  END;\r\nEND;");
  const std::string viaHandler = Run("BEGIN\r\n" + failing + "\r\nEXCEPTION\r\n  RAISE;\r\nEND;");
  // The whole texts are compared, so the column and the message must agree as well, although the
  // nested RAISE stands one line lower.
  EXPECT_EQ(nested, viaHandler);
}

TEST_F(Scripts, ExecuteImmediateRunsTheStatementAndWrapsItsFailureAtTheLiteral) {
  EXPECT_EQ(Run("SET R = 'ok';\r\nEXECUTE IMMEDIATE 'CREATE TABLE Lanes (ID INTEGER)';\r\n"
                "EXECUTE IMMEDIATE 'CREATE TABLE Heats (ID INTEGER)';"),
            "ok");
  // The whole list is compared, so each statement must have run exactly once and in script order.
  EXPECT_EQ(CreateLog().Calls, (std::vector<std::string>{"Pool.Lanes", "Pool.Heats"}));

  CreateLog().FailWith = 400;
  EXPECT_EQ(Run("SET R = 'ok';\r\n  EXECUTE IMMEDIATE 'CREATE TABLE Lanes (ID INTEGER)';"),
            "400@4:21 An error occurred with the statement at line 4 and column 21 (The table Lanes already "
            "exists)");
  // A syntax error of the text is not wrapped.
  const std::string syntax = Run("EXECUTE IMMEDIATE 'CREATE TABLES Lanes';");
  // FailWith is still 400 here, so a 700 shows that the text was refused before the recorder was
  // reached.
  EXPECT_EQ(syntax.substr(0, 6), "700@3:") << syntax;
  EXPECT_EQ(syntax.find("An error occurred with the statement"), std::string::npos) << syntax;
  // Every statement manager was handed back.
  int32_t handle = 0, registered = 0;
  TKDBHandleObject* object = nullptr;
  while (Pool->ReadStatementManagers().NextObject(handle, object)) ++registered;
  // The runs above ended both normally and with errors, so a manager kept on either path would
  // show as a count above zero.
  EXPECT_EQ(registered, 0);
}

TEST_F(Scripts, TheTableScriptLetsAnExistingTableThroughAndRaisesAnyOtherError) {
  // The shape of the application's scoreboard table script.
  const KString script =
      u"SCRIPT ()\r\nBEGIN\r\n  EXECUTE IMMEDIATE 'CREATE TABLE \"ScoreB\" (\"ID\" INTEGER)';\r\n"
      u"EXCEPTION\r\n  IF ERRORCODE() <> 400 THEN\r\n    RAISE;\r\n  END IF;\r\nEND";
  for (int32_t code : {0, 400, 401}) {
    CreateLog().FailWith = code;
    TKDBLocalScriptManager* manager = Prepare(script);
    // Refusal turns the exception into text, so Free below is reached for 401 as well.
    const std::string refusal = Refusal([&] { manager->Execute(); });
    Free(manager);
    if (code == 401)
      EXPECT_EQ(refusal.substr(0, 9), "401@3:21 ") << refusal;
    else
      EXPECT_EQ(refusal, "none") << "code " << code;
  }
}

TEST_F(Scripts, PreparedStatementsRunAgainUntilUnprepared) {
  // The statement text is an expression joined from two parts, so the table name Two exists only
  // once PREPARE has evaluated it.
  EXPECT_EQ(Run("DECLARE S STATEMENT;\r\nPREPARE S FROM 'CREATE TABLE T' + 'wo (ID INTEGER)';\r\n"
                "EXECUTE S;\r\nEXECUTE S;\r\nUNPREPARE S;\r\nSET R = 'ok';"),
            "ok");
  // Two entries for two EXECUTEs: neither PREPARE nor UNPREPARE runs the statement.
  EXPECT_EQ(CreateLog().Calls, (std::vector<std::string>{"Pool.Two", "Pool.Two"}));
  const std::string unprepared = Run("DECLARE S STATEMENT;\r\n  EXECUTE S;");
  EXPECT_EQ(unprepared.substr(0, 8), "900@4:11") << unprepared;
  CreateLog().FailWith = 400;
  EXPECT_EQ(Run("DECLARE S STATEMENT;\r\nPREPARE S FROM 'CREATE TABLE Two (ID INTEGER)';\r\nEXECUTE S;")
                .substr(0, 4),
            "400@");
}

TEST_F(Scripts, UseSwitchesTheCurrentDatabaseAndGivesItBackAfterwards) {
  auto* other = static_cast<TKDBLocalDatabaseManager*>(Session->OpenDatabase(u"Other", ltShared));
  // Taken after the open above, so the test's own use is part of the base value and only uses left
  // behind by a script would change it.
  const int32_t uses = other->ReadUseCount();
  // The lower-case pool must find Pool, so the name is matched without regard to case. The closing
  // USE Other leaves the script on a foreign database at its end, which is the case the use count
  // checks.
  EXPECT_EQ(Run("SET R = 'ok';\r\nUSE Other;\r\nEXECUTE IMMEDIATE 'CREATE TABLE A (ID INTEGER)';\r\n"
                "USE pool;\r\nEXECUTE IMMEDIATE 'CREATE TABLE B (ID INTEGER)';\r\nUSE Other;"),
            "ok");
  EXPECT_EQ(CreateLog().Calls, (std::vector<std::string>{"Other.A", "Pool.B"}));
  EXPECT_EQ(other->ReadUseCount(), uses) << "the body's end closes the database it switched to";
  // Also when the body fails.
  EXPECT_EQ(Run("USE Other;\r\nRAISE ERROR CODE 10010 MESSAGE 'stop';"), "10010@0:0 stop");
  EXPECT_EQ(other->ReadUseCount(), uses);
  // A USE without a name goes back to the database the script was prepared on, so C is created in
  // Pool.
  EXPECT_EQ(Run("USE Other;\r\nUSE;\r\nEXECUTE IMMEDIATE 'CREATE TABLE C (ID INTEGER)';\r\nSET R = 'ok';"),
            "ok");
  // Only the last entry is looked at because the log still holds A and B from the first run.
  EXPECT_EQ(CreateLog().Calls.back(), "Pool.C");
  EXPECT_EQ(other->ReadUseCount(), uses);
}

TEST_F(Scripts, TransactionsStartCommitAndRollBack) {
  // Reads the state anew at each call, so the same lambda can be asked before and after each
  // script.
  const auto inTransaction = [&] {
    return Pool->ReadDatabase()->ReadObjectState().Contains(osInTransaction);
  };
  // The transaction outlives the script that started it; the ROLLBACK below belongs to a separate
  // script and ends it.
  EXPECT_EQ(Run("START TRANSACTION;\r\nSET R = 'open';"), "open");
  EXPECT_TRUE(inTransaction());
  EXPECT_EQ(Run("ROLLBACK;\r\nSET R = 'rolled back';"), "rolled back");
  EXPECT_FALSE(inTransaction());
  // Each form of COMMIT has its own START TRANSACTION. The check that follows sees only the state
  // after the last one.
  EXPECT_EQ(Run("START TRANSACTION;\r\nCOMMIT NO FLUSH;\r\nSTART TRANSACTION;\r\nCOMMIT;\r\nSET R = 'ok';"),
            "ok");
  EXPECT_FALSE(inTransaction());
}

TEST_F(Scripts, ParametersComeFromTheScriptHeaderAndGoBothWays) {
  TKDBLocalScriptManager* manager = Prepare(
      u"SCRIPT (IN N INTEGER, OUT R VARCHAR(20))\r\nBEGIN\r\n  DECLARE K INTEGER;\r\n  SET K = N;\r\n"
      u"  SET R = '';\r\n  WHILE K > 0 DO\r\n    SET R = R + '*';\r\n    SET K = K - 1;\r\n  END "
      u"WHILE;\r\nEND");
  // The values belong to the manager, so this reference is good only until Free at the end.
  TKDBParamValues& params = *manager->ReadParamValues();
  ASSERT_EQ(params.ReadCount(), 2);
  // One prepared manager runs twice, first with the larger number: stars or a count left from the
  // first run would make the second result longer than one star.
  for (int32_t n : {3, 1}) {
    params.ReadItems(0)->WriteAsInteger(n);
    // The script opens no cursor to return, so there is no result and Execute answers null.
    EXPECT_EQ(manager->Execute(), nullptr);
    EXPECT_EQ(params.ReadItems(1)->ReadAsString(), KString(static_cast<size_t>(n), u'*'));
  }
  Free(manager);
}

TEST_F(Scripts, PreparingRefusesBadTextAndAClosedDatabase) {
  // X is declared nowhere, so the text is refused when it is prepared, before anything runs.
  EXPECT_EQ(Refusal([&] { Prepare(u"SCRIPT ()\r\nBEGIN\r\n  SET X = 1;\r\nEND"); }).substr(0, 4), "700@");
  EXPECT_EQ(Refusal([&] { Prepare(u"SELECT 1"); }).substr(0, 4), "700@");
  int32_t handle = 0;
  TKDBHandleObject* object = nullptr;
  EXPECT_FALSE(Pool->ReadScriptManagers().NextObject(handle, object)) << "a failed prepare leaves no manager";
  // This has to come after the other checks, which need an open database; from here on even a
  // valid text is refused with 402.
  Pool->Close(true);
  EXPECT_EQ(Refusal([&] { Prepare(u"SCRIPT () BEGIN END"); }).substr(0, 4), "402@");
}

TEST_F(Scripts, BreakpointsMarkTheStatementThatStartsAtALine) {
  TKDBLocalScriptManager* manager = Prepare(
      u"SCRIPT ()\r\nBEGIN\r\n  DECLARE I INTEGER DEFAULT 0;\r\n\r\n  WHILE I < 2 DO\r\n"
      u"    SET I = I + 1;\r\n  END WHILE;\r\nEND");
  EXPECT_FALSE(manager->SetBreakpoint(4)) << "no statement starts on a blank line";
  EXPECT_FALSE(manager->BreakpointSet(6));
  EXPECT_TRUE(manager->SetBreakpoint(6));
  EXPECT_TRUE(manager->BreakpointSet(6));
  EXPECT_TRUE(manager->BreakpointSet(5) == false);
  EXPECT_TRUE(manager->RemoveBreakpoint(6));
  EXPECT_FALSE(manager->BreakpointSet(6));
  // Without a debug run the debugger's controls are refused.
  EXPECT_EQ(Refusal([&] { manager->Pause(); }), "701@0:0 Debugger error (Debugger not active)");
  // Unlike Pause, asking for a variable without a run is no error: it answers the type that means
  // none, even for a declared name such as I.
  EXPECT_EQ(manager->GetVariableData(u"I").VariableType, VariableTypeNone);
  Free(manager);
}

TEST_F(Scripts, ADeclarationThatFailsGivesBackWhatItsBlockAlreadyDeclared) {
  // The evaluator is the session's and outlives the script, so a value left on its stack would
  // stay there after the manager is freed.
  TKDBLocalExprEvaluator& evaluator = *Session->ReadEvaluator();
  // The inner block declares A first, then B and C fail because the eight characters of S do not
  // fit VARCHAR(2). A is what has to be given back.
  const std::string body =
      "DECLARE S VARCHAR(10) DEFAULT 'too long';\r\nSET R = 'outer';\r\nBEGIN\r\n  DECLARE A INTEGER DEFAULT "
      "1;\r\n"
      "  DECLARE B, C VARCHAR(2) DEFAULT S;\r\n  SET R = 'not here';\r\nEND;";
  const std::string refusal = Run(body);
  EXPECT_EQ(refusal.substr(0, 5), "1011@") << refusal;
  EXPECT_EQ(evaluator.ReadValueStackCount(), 0) << "every value the block pushed was popped again";
  // An enclosing handler catches it, and the variables of the enclosing block are its own again.
  EXPECT_EQ(
      Run("DECLARE S VARCHAR(10) DEFAULT 'too long';\r\nSET R = '';\r\nBEGIN\r\n  BEGIN\r\n"
          "    DECLARE S VARCHAR(2) DEFAULT 'ok';\r\n    DECLARE B VARCHAR(2) DEFAULT 'xyz';\r\n  END;\r\n"
          "EXCEPTION\r\n  SET R = S;\r\nEND;"),
      "too long");
  // In the run above the inner S had already become ok when B failed on three characters for
  // VARCHAR(2). The handler reading too long shows that the name S means the outer variable again.
  EXPECT_EQ(evaluator.ReadValueStackCount(), 0);
}

TEST_F(Scripts, MessagesProgressAndCacheSizesReachTheSession) {
  std::vector<KString> statuses, logs;
  // The handlers write to vectors that live only in this test, while the session belongs to the
  // fixture. They must be taken off before the test returns.
  Session->WriteOnStatusMessage([&](const KString& Text) { statuses.push_back(Text); });
  Session->WriteOnLogMessage([&](const KString& Text) { logs.push_back(Text); });
  EXPECT_EQ(Run("SET STATUS MESSAGE TO 'half ' + 'way';\r\nSET LOG MESSAGE TO 'noted';\r\n"
                "SET STATEMENT CACHE TO 7;\r\nSET PROCEDURE CACHE TO 3;\r\nSET R = 'ok';"),
            "ok");
  // Other status messages may come as well, so the text is searched for; the log must hold exactly
  // the one message.
  EXPECT_NE(std::find(statuses.begin(), statuses.end(), u"half way"), statuses.end());
  EXPECT_EQ(logs, (std::vector<KString>{u"noted"}));
  EXPECT_EQ(Session->ReadStatementCacheSize(), 7);
  // A progress handler that asks to stop sets the flag ABORTED() reads; the script goes on.
  const std::string progress =
      "SET PROGRESS TO 50;\r\nIF ABORTED() THEN SET R = 'stopped'; ELSE SET R = 'going'; END IF;";
  // With no progress handler set nothing asks to stop, so the flag stays clear.
  EXPECT_EQ(Run(progress), "going");
  // Continue turns false only at 50, the value the script reports.
  Session->WriteOnProgress([](int32_t PercentDone, bool& Continue) { Continue = PercentDone != 50; });
  EXPECT_EQ(Run(progress), "stopped");
  Session->WriteOnProgress(nullptr);
  // Two further scripts have run since the size was set, so it is kept by the session and not by
  // the script that set it.
  EXPECT_EQ(Session->ReadProcedureCacheSize(), 3);
  Session->WriteOnStatusMessage(nullptr);
  Session->WriteOnLogMessage(nullptr);
}

}  // namespace
}  // namespace kdb::testing
