// A session reaches execution only through the services it was made with. Made without any,
// it refuses queries, data changes, statements, table cursors and views with the errors of a
// build that has no execution layer; sessions of the same process made at the same time with
// the engine's services, or with a test's, each run through their own.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/local/kdblocal_database.h"
#include "engine/local/kdblocal_eval.h"
#include "tests/engine/exec/execution_helpers.h"
#include "tests/engine/exec/refusal_helpers.h"
#include "tests/engine/local/local_helpers.h"

namespace kdb::testing {
// Named, so the helpers meet no namesake of another test file in a unity build.
namespace execution_layers {

int32_t RecordedCreates = 0;

TKDBExprToken* RecordCreate(TKDBLocalExprEvaluator&, TKDBExprToken*) {
  ++RecordedCreates;
  return nullptr;
}

// Pool with the table Divers (one row) and the view Leaders over it, made by a session that
// runs through the engine's execution layer.
class ExecutionLayers : public EngineSessionsTest {
 protected:
  void SetUp() override {
    EngineSessionsTest::SetUp();
    TKDBMixedSessionManager& session = OpenFullSession();
    LoginAsAdministrator(session);
    AddDatabase(session, u"Pool", FFolder + u"Pool");
    EnginePool = &OpenPool(session);
    for (const char16_t* text : {u"CREATE TABLE Divers (ID INTEGER)", u"INSERT INTO Divers VALUES (7)",
                                 u"CREATE VIEW Leaders AS SELECT ID FROM Divers"})
      RunStatement(*EnginePool, text);
  }
  // Pool in a new logged-in session made with Services (null: none); owned by the fixture.
  TKDBLocalDatabaseManager& OpenPool(TKDBExecutionServices* Services) {
    Execution = Services;
    TKDBMixedSessionManager& session = OpenFullSession();
    LoginAsAdministrator(session);
    return OpenPool(session);
  }
  static TKDBLocalDatabaseManager& OpenPool(TKDBMixedSessionManager& Session) {
    return static_cast<TKDBLocalDatabaseManager&>(*Session.OpenDatabase(u"Pool", ltShared));
  }
  static int32_t RowCount(TKDBLocalDatabaseManager& Database, const KString& Query) {
    TKDBStatementManager* statement = Database.PrepareStatement(Query);
    int32_t rows = -1;
    try {
      std::unique_ptr<TKDBCursor> cursor(statement->Execute());
      rows = cursor->ReadRowCount();
    } catch (...) {
      Database.FreeStatementManager(statement);
      throw;
    }
    Database.FreeStatementManager(statement);
    return rows;
  }

  TKDBLocalDatabaseManager* EnginePool = nullptr;  // one use held by its session
  TPatchedExecution Recording;                     // outlives the sessions made with it
};

TEST_F(ExecutionLayers, ASessionMadeWithoutOneRefusesWhatNeedsExecution) {
  TKDBLocalDatabaseManager& pool = OpenPool(nullptr);
  auto notSupportedAt = [](int32_t Column) {
    const std::string at = "1 and column " + std::to_string(Column);
    return "900@1:" + std::to_string(Column) + " An error occurred with the statement at line " + at +
           " (This operation is not supported)";
  };
  struct Case {
    const char* What;
    std::function<void()> Action;
    std::string Expected;
  };
  for (const Case& each : std::vector<Case>{
           // The column has no run-time value class to read it with.
           {"query", [&] { RunStatement(pool, u"SELECT ID FROM Divers"); }, notSupportedAt(8)},
           {"data change", [&] { RunStatement(pool, u"INSERT INTO Divers VALUES (8)"); }, notSupportedAt(1)},
           {"statement", [&] { RunStatement(pool, u"CREATE TABLE Lanes (ID INTEGER)"); }, notSupportedAt(1)},
           {"table cursor",
            [&] { std::unique_ptr<TKDBCursor>(pool.OpenTable(KString(), u"Divers", false, false)).reset(); },
            "1011@0:0 An error occurred with the cursor Divers (no cursor implementation is registered)"},
           {"view cursor",
            [&] { std::unique_ptr<TKDBCursor>(pool.OpenTable(KString(), u"Leaders", true, false)).reset(); },
            "9999@0:0 The database Pool cannot perform this operation (OPEN TABLE of a view: not available "
            "in "
            "this engine build)"},
       })
    EXPECT_EQ(Refusal(each.Action), each.Expected) << each.What;

  // The engine's session of the same process runs all of it meanwhile, and nothing was changed.
  EXPECT_EQ(RowCount(*EnginePool, u"SELECT ID FROM Leaders"), 1);
  std::unique_ptr<TKDBCursor> view(EnginePool->OpenTable(KString(), u"Leaders", true, false));
  EXPECT_EQ(view->ReadRowCount(), 1);
}

TEST_F(ExecutionLayers, EachSessionRunsThroughTheServicesItWasMadeWith) {
  Recording.Patch = [](TKDBEvaluatorTables& Tables) {
    Tables.SetDDLHandler(dvCreate, DDLKindTable, &RecordCreate);
  };
  TKDBLocalDatabaseManager& recorded = OpenPool(&Recording);
  RecordedCreates = 0;
  RunStatement(recorded, u"CREATE TABLE Lanes (ID INTEGER)");
  EXPECT_EQ(RecordedCreates, 1);
  EXPECT_EQ(RowCount(recorded, u"SELECT ID FROM Divers"), 1) << "the rest is the engine's own";
  EXPECT_EQ(Refusal([&] { RowCount(*EnginePool, u"SELECT ID FROM Lanes"); }).substr(0, 4), "700@")
      << "the recording session made no table";

  RunStatement(*EnginePool, u"CREATE TABLE Lanes (ID INTEGER)");
  EXPECT_EQ(RecordedCreates, 1) << "the engine's session runs its own handler";
  EXPECT_EQ(RowCount(*EnginePool, u"SELECT ID FROM Lanes"), 0);
}

}  // namespace execution_layers
}  // namespace kdb::testing
