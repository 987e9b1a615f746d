// Work that could run away stops, and work that is refused leaves nothing broken, as an
// application meets both through its query datasets: procedural loops that run no statement
// hear the progress handler's abort; a routine or trigger that calls itself stops at the nesting
// limit at once, with a short message and two log events; a text too long to parse is refused,
// and a long one is parsed under the session's progress; views can only be made as deep as they
// can be read; and an ALTER that is refused leaves the object and its readers as they were, in
// memory as on disk.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/kdblogmgr.h"
#include "engine/components/kdbcomp_query.h"
#include "engine/components/kdbcomp_script.h"
#include "engine/local/kdblocal_eval.h"
#include "engine/local/kdblocal_session.h"
#include "engine/sql/kdbexpr_parser.h"
#include "tests/engine/components/table_components.h"
#include "tests/support/timescale.h"

namespace kdb::testing {
namespace {

// What a statement gave: its rows' first column joined by ",", or the engine error as
// "<code> <message>", or "aborted" for the silent abort.
struct TOutcome {
  std::string Rows;
  int32_t Code = 0;
  std::string Message;
  bool Aborted = false;
};

class BoundedWork : public TableComponents {
 protected:
  void SetUp() override {
    TableComponents::SetUp();
    Tables([](TableBuilder& Build) {
      Build.Table(u"T");
      Build.Column(u"a", DataTypeInteger);
      Build.Table(u"Hits");
      Build.Column(u"n", DataTypeInteger);
    });
    Run(u"INSERT INTO T VALUES (1)");
    Run(u"INSERT INTO T VALUES (2)");
  }

  // Runs Sql, a statement through a query or a text starting "SCRIPT" through a script; a
  // statement that gives rows leaves them in Rows.
  TOutcome Outcome(const KString& Sql, const TKDBComponentProgressEvent& Progress = nullptr) {
    TOutcome outcome;
    std::unique_ptr<TKDBScript> script;
    std::unique_ptr<TKDBQuery> query;
    try {
      if (Sql.starts_with(u"SCRIPT")) {
        script.reset(CreateComponent<TKDBScript>(nullptr));
        script->WriteSessionName(u"Meet");
        script->WriteDatabaseName(u"DiveDB");
        script->ReadSQL().WriteText(Sql);
        script->OnProgress = Progress;
        script->ExecScript();
        return outcome;
      }
      query.reset(CreateComponent<TKDBQuery>(nullptr));
      query->WriteSessionName(u"Meet");
      query->WriteDatabaseName(u"DiveDB");
      query->WriteSQLText(Sql);
      query->OnProgress = Progress;
      query->ExecSQL();
      if (query->ReadActive()) {
        for (query->First(); !query->ReadEof(); query->Next()) {
          if (!outcome.Rows.empty()) outcome.Rows += ",";
          outcome.Rows += ToUtf8(query->ReadFields()[0]->ReadAsString());
        }
        query->Close();
      }
    } catch (const EKDBError& E) {
      outcome.Code = E.ErrorCode();
      outcome.Message = ToUtf8(E.ErrorMsg());
    } catch (const EAbort&) {
      outcome.Aborted = true;
    }
    return outcome;
  }
  void Run(const KString& Sql) {
    TOutcome outcome = Outcome(Sql);
    ASSERT_EQ(outcome.Code, 0) << ToUtf8(Sql) << ": " << outcome.Message;
  }
  std::string Rows(const KString& Sql) {
    TOutcome outcome = Outcome(Sql);
    EXPECT_EQ(outcome.Code, 0) << ToUtf8(Sql) << ": " << outcome.Message;
    return outcome.Rows;
  }
  TKDBMixedSessionManager& Engine() { return *Session->ReadHandle(); }
  // Error events in the session's log.
  int32_t LoggedErrors() {
    TKDBLogManager& log = *Engine().ReadLogManager();
    TKDBLogEvent event(&log);
    int32_t errors = 0;
    log.BeginRead();
    for (bool found = log.First(event); found; found = log.Next(event)) errors += event.ReadCategory() == 2;
    log.EndRead();
    return errors;
  }
};

// Runs Work on a thread of its own and waits for it. A loop that never hears the progress
// handler cannot be stopped: past the bound the process ends with the failure.
void EndsWithin(std::chrono::seconds Bound, const std::function<void()>& Work) {
  std::promise<void> ended;
  std::future<void> done = ended.get_future();
  std::thread worker([&] {
    try {
      Work();
      ended.set_value();
    } catch (...) {
      ended.set_exception(std::current_exception());
    }
  });
  if (done.wait_for(testing_support::PromptBound(Bound)) != std::future_status::ready) {
    std::fprintf(stderr, "The work did not end: its loop never heard the progress handler\n");
    std::fflush(stderr);
    std::_Exit(1);
  }
  worker.join();
  done.get();
}

// A routine or trigger made by Create, run by Statement and dropped by Drop.
struct TRoutineCase {
  const char16_t* Create;
  const char16_t* Statement;
  const char16_t* Drop;
};

TEST_F(BoundedWork, LoopsThatRunNoStatementStopWhenTheProgressHandlerAborts) {
  Engine().WriteProgressInterval(0);
  // Each body holds the loop.
  const TRoutineCase cases[] = {
      {u"CREATE FUNCTION F () RETURNS INTEGER BEGIN WHILE TRUE DO END WHILE; RETURN 1; END",
       u"SELECT F() FROM T", u"DROP FUNCTION F"},
      {u"CREATE FUNCTION F () RETURNS INTEGER BEGIN REPEAT UNTIL FALSE END REPEAT; RETURN 1; END",
       u"SELECT F() FROM T", u"DROP FUNCTION F"},
      {u"CREATE FUNCTION F () RETURNS INTEGER BEGIN LOOP END LOOP; RETURN 1; END", u"SELECT F() FROM T",
       u"DROP FUNCTION F"},
      {u"CREATE FUNCTION F () RETURNS INTEGER BEGIN Again: LOOP ITERATE Again; END LOOP; RETURN 1; END",
       u"SELECT a FROM T WHERE F() = 1", u"DROP FUNCTION F"},
      // Assignments ask nothing of the session either.
      {u"CREATE PROCEDURE F () BEGIN DECLARE n INTEGER DEFAULT 0; WHILE n >= 0 DO SET n = n + 1; "
       u"SET n = n - 1; END WHILE; END",
       u"SCRIPT BEGIN CALL F(); END", u"DROP PROCEDURE F"},
      // The abort is no error: an EXCEPTION section around the loop's pass does not take it.
      {u"CREATE PROCEDURE F () BEGIN WHILE TRUE DO BEGIN RAISE ERROR CODE 10000 MESSAGE 'x'; "
       u"EXCEPTION END; END WHILE; END",
       u"SCRIPT BEGIN CALL F(); END", u"DROP PROCEDURE F"},
      {u"CREATE TRIGGER F BEFORE INSERT ON Hits BEGIN WHILE TRUE DO END WHILE; END",
       u"INSERT INTO Hits VALUES (1)", u"DROP TRIGGER F FROM Hits"},
  };
  for (const TRoutineCase& test : cases) {
    SCOPED_TRACE(ToUtf8(test.Create));
    Run(test.Create);
    // The dataset's handler hears the outermost run; a trigger's work, inside the statement's
    // run, reaches the session's abort check.
    int32_t asked = 0;
    Engine().WriteOnAbortCheck([&](bool& Continue) {
      ++asked;
      Continue = false;
    });
    const int32_t logged = LoggedErrors();
    TOutcome outcome;
    EndsWithin(std::chrono::seconds(60), [&] {
      outcome = Outcome(test.Statement, [&](TComponent*, int32_t, bool& Continue) {
        ++asked;
        Continue = false;
      });
    });
    Engine().WriteOnAbortCheck(nullptr);
    EXPECT_TRUE(outcome.Aborted) << outcome.Code << " " << outcome.Message;
    EXPECT_GT(asked, 0);
    EXPECT_EQ(LoggedErrors(), logged) << "a stop asked for is no failure";
    // Nothing of the stopped activation stays behind: the session works on, the trigger's row
    // is not written, and the routine can be dropped.
    EXPECT_EQ(Engine().ReadEvaluator()->ReadValueStackCount(), 0);
    EXPECT_EQ(Rows(u"SELECT COUNT(*) FROM Hits"), "0");
    Run(test.Drop);
  }
}

TEST_F(BoundedWork, RecursionStopsAtTheNestingLimitWithABoundedMessage) {
  const TRoutineCase cases[] = {
      {u"CREATE FUNCTION Again (IN N INTEGER) RETURNS INTEGER BEGIN RETURN Again(N + 1); END",
       u"SELECT Again(1) FROM T WHERE a = 1", u"DROP FUNCTION Again"},
      {u"CREATE PROCEDURE Again (IN N INTEGER) BEGIN CALL Again(N + 1); END",
       u"SCRIPT BEGIN CALL Again(1); END", u"DROP PROCEDURE Again"},
      {u"CREATE TRIGGER Again AFTER INSERT ON Hits BEGIN "
       u"EXECUTE IMMEDIATE 'INSERT INTO Hits VALUES (?)' USING NewRow.n + 1; END",
       u"INSERT INTO Hits VALUES (1)", u"DROP TRIGGER Again FROM Hits"},
  };
  const std::string limit = "(Routines and triggers cannot be nested more than 256 levels deep)";
  for (const TRoutineCase& test : cases) {
    SCOPED_TRACE(ToUtf8(test.Create));
    Run(test.Create);
    const int32_t logged = LoggedErrors();
    TOutcome outcome = Outcome(test.Statement);
    EXPECT_EQ(outcome.Code, 901);
    // The four outermost calls, the count of those between, the four innermost and the cause.
    const std::string& message = outcome.Message;
    EXPECT_LT(message.size(), 1000u) << message.substr(0, 300);
    EXPECT_NE(message.find(" levels left out ("), std::string::npos) << message.substr(0, 300);
    EXPECT_EQ(message.substr(message.find(limit), limit.size()), limit);
    int32_t frames = 0;
    for (size_t at = message.find("An error occurred with the "); at != std::string::npos;
         at = message.find("An error occurred with the ", at + 1))
      ++frames;
    EXPECT_EQ(frames, 2 * NestedErrorEnds);
    // Logged where it arose and where the statement ended, not at every call between.
    EXPECT_EQ(LoggedErrors() - logged, 2);
    EXPECT_EQ(Rows(u"SELECT COUNT(*) FROM Hits"), "0");
    Run(test.Drop);
  }
  // Recursion within the limit, after the refusals, goes as deep as it asks.
  Run(u"CREATE FUNCTION Depth (IN N INTEGER) RETURNS INTEGER BEGIN "
      u"RETURN CASE WHEN N <= 0 THEN 0 ELSE Depth(N - 1) + 1 END; END");
  EXPECT_EQ(Rows(u"SELECT Depth(250) FROM T WHERE a = 1"), "250");
  Run(u"CREATE TRIGGER Down AFTER INSERT ON Hits WHEN NewRow.n > 1 BEGIN "
      u"EXECUTE IMMEDIATE 'INSERT INTO Hits VALUES (?)' USING NewRow.n - 1; END");
  Run(u"INSERT INTO Hits VALUES (200)");
  EXPECT_EQ(Rows(u"SELECT COUNT(*) FROM Hits"), "200");
}

// A view over T whose condition is an IN list of Count constants: Count and a few more nodes to
// parse, and nothing to read while it is made.
KString InListView(int32_t Count) {
  KString text = u"CREATE VIEW Listed AS SELECT a FROM T WHERE a IN (0";
  for (int32_t item = 1; item < Count; ++item) text += u"," + IntToKStr(item);
  return text + u")";
}

TEST_F(BoundedWork, ALongTextIsParsedUnderTheSessionsProgressAndATooLongOneIsRefused) {
  // Outside a progress bracket the session's abort check hears the parse.
  Engine().WriteProgressInterval(0);
  int32_t asked = 0;
  Engine().WriteOnAbortCheck([&](bool& Continue) {
    ++asked;
    Continue = false;
  });
  Run(InListView(100));
  EXPECT_EQ(asked, 0) << "a short text asks nothing";
  Run(u"DROP VIEW Listed");
  EXPECT_TRUE(Outcome(InListView(5000)).Aborted);
  EXPECT_GT(asked, 0);
  Engine().WriteOnAbortCheck(nullptr);
  EXPECT_EQ(Outcome(u"SELECT a FROM Listed").Code, 700) << "not made";

  // The budget, lowered here so that the text needs no hundreds of megabytes to pass it.
  TKDBExprParser& parser = *Engine().ReadConfig()->ReadParser();
  parser.WriteMemoryLimit(int64_t{1} << 20);
  TOutcome refused = Outcome(InListView(5000));
  parser.WriteMemoryLimit(MaxParseMemory);
  EXPECT_EQ(refused.Code, 700);
  EXPECT_NE(refused.Message.find("(The text is too long: parsing it would take more than 1 MB)"),
            std::string::npos)
      << refused.Message;
  Run(InListView(5000));
  EXPECT_EQ(Rows(u"SELECT a FROM Listed ORDER BY a"), "1,2");
}

TEST_F(BoundedWork, AViewIsMadeOnlyAsDeepAsItCanBeRead) {
  const std::string tooDeep = "(Views cannot be nested more than 6 levels deep)";
  Run(u"CREATE VIEW V1 AS SELECT a FROM T");
  for (int32_t level = 2; level <= 6; ++level)
    Run(u"CREATE VIEW V" + IntToKStr(level) + u" AS SELECT a FROM V" + IntToKStr(level - 1));
  EXPECT_EQ(Rows(u"SELECT a FROM V6 ORDER BY a"), "1,2");
  TOutcome seventh = Outcome(u"CREATE VIEW V7 AS SELECT a FROM V6");
  EXPECT_EQ(seventh.Code, 902);
  EXPECT_EQ(seventh.Message, "An error occurred with the view V7 " + tooDeep);
  EXPECT_EQ(Outcome(u"SELECT a FROM V7").Code, 700) << "not made";
  // A view changed under its readers: V1 one view deeper would put V6 seven deep.
  Run(u"CREATE VIEW Base AS SELECT a FROM T");
  TOutcome deeper = Outcome(u"ALTER VIEW V1 AS SELECT a FROM Base");
  EXPECT_EQ(deeper.Code, 902);
  EXPECT_EQ(deeper.Message, "An error occurred with the view V1 " + tooDeep);
  EXPECT_EQ(Rows(u"SELECT a FROM V6 ORDER BY a"), "1,2");
  // As deep as before it may change.
  Run(u"ALTER VIEW V1 AS SELECT a FROM T WHERE a > 1");
  EXPECT_EQ(Rows(u"SELECT a FROM V6"), "2");
}

TEST_F(BoundedWork, ARefusedAlterLeavesTheObjectAndItsReadersAsTheyWere) {
  Run(u"CREATE VIEW va AS SELECT a FROM T");
  Run(u"CREATE VIEW vb AS SELECT a FROM va");
  Run(u"CREATE FUNCTION Twice (IN N INTEGER) RETURNS INTEGER BEGIN RETURN N * 2; END");
  Run(u"CREATE PROCEDURE Hit () BEGIN EXECUTE IMMEDIATE 'INSERT INTO Hits VALUES (1)'; END");
  Run(u"CREATE TRIGGER Stamp BEFORE INSERT ON Hits BEGIN SET NewRow.n = NewRow.n + 100; END");
  // Every object at work, and the texts the catalog keeps.
  const auto state = [&] {
    Run(u"DELETE FROM Hits");
    Run(u"SCRIPT BEGIN CALL Hit(); END");
    return Rows(u"SELECT a FROM va ORDER BY a") + " | " + Rows(u"SELECT a FROM vb ORDER BY a") + " | " +
           Rows(u"SELECT Twice(a) FROM T ORDER BY a") + " | " + Rows(u"SELECT n FROM Hits") + " | " +
           Rows(u"SELECT Definition FROM Information.Views ORDER BY Name") + " | " +
           Rows(u"SELECT Definition FROM Information.Functions") + " | " +
           Rows(u"SELECT Definition FROM Information.Procedures") + " | " +
           Rows(u"SELECT Definition FROM Information.Triggers");
  };
  const std::string before = state();
  struct TCase {
    const char16_t* Alter;
    int32_t Code;
  };
  // Each is refused after the object was taken for the change.
  const TCase cases[] = {
      {u"ALTER VIEW va AS SELECT a FROM vb", 700},
      {u"ALTER TRIGGER Stamp BEFORE UPDATE OF n, Nope ON Hits BEGIN SET NewRow.n = 0; END", 401},
      {u"ALTER TRIGGER Stamp AFTER INSERT ON Hits AT 'first' BEGIN END", 1011},
      {u"ALTER FUNCTION Twice (IN N INTEGER) RETURNS INTEGER EXTERNAL NAME Nope", 401},
      {u"ALTER PROCEDURE Hit () EXTERNAL NAME Nope", 401},
  };
  for (const TCase& test : cases) {
    SCOPED_TRACE(ToUtf8(test.Alter));
    EXPECT_EQ(Outcome(test.Alter).Code, test.Code);
    EXPECT_EQ(state(), before);
  }
  Database->Close();
  Database->Open();
  EXPECT_EQ(state(), before);
}

}  // namespace
}  // namespace kdb::testing
