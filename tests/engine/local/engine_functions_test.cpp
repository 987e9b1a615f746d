// The evaluator's engine and session functions in SQL of a real database: the session's user,
// database (also after USE in a script), handle, computer and the engine's version; the current
// date and time by the OS layer's clock; INTRANSACTION before, inside and after a transaction
// over all tables and over some; LASTIDENTITY after inserts into an identity column; CARDINALITY
// of an array; and OPERATION and LOADINGUPDATES as the context of a trigger or constraint sets
// them.
#include <gtest/gtest.h>

#include "engine/base/kdbenv.h"
#include "engine/exec/kdbexec_values.h"
#include "platform/os/ossystem.h"
#include "tests/engine/exec/query_helpers.h"
#include "tests/engine/exec/refusal_helpers.h"
#include "tests/engine/local/script_helpers.h"
#include "tests/engine/sql/eval_helpers.h"

namespace kdb::testing {
namespace engine_functions {

using Texts = std::vector<std::string>;

class EngineFunctions : public QueryTest {
 protected:
  void SetUp() override {
    QueryTest::SetUp();
    Tables(BuildMeet);
    AddDatabase(*Session, u"Other", FFolder + u"Other");
  }
  void Sql(const KString& Text) {
    TKDBLocalStatementManager* statement = Prepare(Text);
    try {
      std::unique_ptr<TKDBCursor>(statement->Execute()).reset();
    } catch (...) {
      Free(statement);
      throw;
    }
    Free(statement);
  }
  // The one row of SELECT Expressions, or the refusal.
  std::string Select(const KString& Expressions) {
    std::string row;
    const std::string refusal = Refusal([&] { row = Query(u"SELECT " + Expressions).at(0); });
    return refusal == "none" ? row : refusal;
  }
  std::string Script(const std::string& Body) {
    return RunForResult(*Database, u"SCRIPT (OUT R VARCHAR(200))\r\nBEGIN\r\n" + FromUtf8(Body) + u"\r\nEND");
  }
};

TEST_F(EngineFunctions, TheSessionFunctionsNameTheSessionItsUserAndItsDatabase) {
  const std::string handle = std::to_string(Session->ReadHandle());
  EXPECT_EQ(Select(u"CURRENT_USER, CURRENT_DATABASE, CURRENT_SESSIONID, CURRENT_VERSION, CURRENT_COMPUTER"),
            "Administrator|Meet|" + handle + "|2.38|" + ToUtf8(Environment->ReadComputerName()));
  // Internal work as the system user does not change whom CURRENT_USER names.
  Session->RunAsSystemUser([&] { EXPECT_EQ(Select(u"CURRENT_USER"), "Administrator"); });
  EXPECT_EQ(Script("USE Other;\r\nSET R = CURRENT_DATABASE;"), "Other");
  EXPECT_EQ(Select(u"CURRENT_DATABASE"), "Meet") << "the script's USE ends with the script";
}

// The OS layer's clock decides the current date and time, shifted into the local time zone.
TEST_F(EngineFunctions, CurrentDateAndTimeReadTheClockInLocalTime) {
  struct FixedClock : os::TOSClock {
    FixedClock() { os::SetClock(this); }
    ~FixedClock() override { os::SetClock(nullptr); }
    int64_t UnixTimeMs() override { return 1772667015250; }  // 2026-03-04 23:30:15.250 UTC
    int32_t UtcOffsetSeconds(int64_t) override { return 3600; }
  } clock;
  EXPECT_EQ(Select(u"CURRENT_DATE, CURRENT_TIME, CURRENT_TIMESTAMP"),
            "2026-03-05|00:30:15.250|2026-03-05 00:30:15.250");
}

TEST_F(EngineFunctions, InTransactionFollowsTheDatabaseAndEachTable) {
  const KString asked = u"INTRANSACTION, INTRANSACTION('Divers'), INTRANSACTION('Teams')";
  EXPECT_EQ(Select(asked), "FALSE|FALSE|FALSE");
  Database->StartTransaction({u"Divers"}, -1);
  EXPECT_EQ(Select(asked), "TRUE|TRUE|FALSE");
  Database->Commit(false, false);
  EXPECT_EQ(Select(asked), "FALSE|FALSE|FALSE");
  Database->StartTransaction({}, -1);
  EXPECT_EQ(Select(asked), "TRUE|TRUE|TRUE");
  Database->Rollback();
  EXPECT_EQ(Select(asked), "FALSE|FALSE|FALSE");
}

// The value the last insert was given, whatever the first value of the sequence is.
TEST_F(EngineFunctions, LastIdentityIsTheLastValueTheColumnGenerated) {
  Sql(u"CREATE TABLE Entries (ID INTEGER GENERATED ALWAYS AS IDENTITY (START WITH 5, INCREMENT BY 2), "
      u"Name VARCHAR(10))");
  Sql(u"INSERT INTO Entries (Name) VALUES ('a')");
  const std::string first = Select(u"LASTIDENTITY('Entries', 'ID')");
  EXPECT_EQ(Query(u"SELECT ID FROM Entries"), Texts{first});
  Sql(u"INSERT INTO Entries (Name) VALUES ('b'), ('c')");
  EXPECT_EQ(Select(u"LASTIDENTITY('Entries', 'ID')"), std::to_string(std::stoi(first) + 4));
  EXPECT_EQ(Query(u"SELECT MAX(ID) FROM Entries WHERE Name = 'c'"),
            Texts{Select(u"LASTIDENTITY('Entries', 'ID')")});
}

TEST_F(EngineFunctions, AMissingTableOrColumnIsTheCatalogsNotFoundError) {
  for (const char16_t* expression : {u"INTRANSACTION('Nowhere')", u"LASTIDENTITY('Nowhere', 'ID')",
                                     u"LASTIDENTITY('Divers', 'Nothing')"}) {
    const std::string refusal = Select(expression);
    EXPECT_EQ(refusal.substr(0, 4), "401@") << ToUtf8(expression) << ": " << refusal;
  }
}

TEST_F(EngineFunctions, CardinalityIsThePositionOfTheLastElementUsed) {
  EXPECT_EQ(Script("DECLARE A INTEGER ARRAY[10];\r\nSET R = CAST(CARDINALITY(A) AS VARCHAR(10));"), "0");
  EXPECT_EQ(Script("DECLARE A INTEGER ARRAY[10];\r\nSET A[4] = 1;\r\nSET A[2] = 1;\r\n"
                   "SET R = CAST(CARDINALITY(A) AS VARCHAR(10));"),
            "4");
}

// OPERATION names the row operation a trigger or constraint runs for and keeps its value while
// rows are loaded or verified; LOADINGUPDATES tells whether the row comes from loading updates.
TEST_F(EngineFunctions, OperationAndLoadingUpdatesReadTheContext) {
  EXPECT_EQ(Select(u"LOADINGUPDATES(), OPERATION"), "FALSE|Insert") << "outside any row operation";
  TKDBLocalExprEvaluator& evaluator = *Session->ReadEvaluator();
  testing_tokens::TreePtr operation(testing_eval::Fn(toOPERATION, {}, DataTypeCharacter, 0, 0, 10));
  testing_tokens::TreePtr loading(testing_eval::Fn(toLOADINGUPDATES, {}, DataTypeBoolean));
  auto evaluate = [&](TKDBTableOperation Operation, bool LoadingUpdates) {
    TKDBEvaluatorContext context;
    context.FOperationType = Operation;
    context.FLoadingUpdates = LoadingUpdates;
    TKDBContextScope scope(evaluator, context);
    evaluator.EvaluateToken(operation.get());
    evaluator.EvaluateToken(loading.get());
    TKDBValue* value = operation->ReadValue();
    return (value->ReadNull() ? std::string("NULL") : ToUtf8(value->ReadAsString())) + "|" +
           (loading->ReadValue()->ReadAsBoolean() ? "True" : "False");
  };
  EXPECT_EQ(evaluate(toLoadRow, true), "NULL|True") << "never set";
  EXPECT_EQ(evaluate(toUpdateRow, false), "Update|False");
  EXPECT_EQ(evaluate(toVerifyRow, false), "Update|False");
  EXPECT_EQ(evaluate(toDeleteRow, true), "Delete|True");
  EXPECT_EQ(evaluate(toLoadRow, false), "Delete|False");
  EXPECT_EQ(evaluate(toInsertRow, false), "Insert|False");
  evaluator.Reset(operation.get());
  evaluator.Reset(loading.get());
}

}  // namespace engine_functions
}  // namespace kdb::testing
