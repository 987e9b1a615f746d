// The script dataset over a real engine: ExecScript of a script without a result leaves the
// dataset closed and unprepared with its time measured; a failing statement comes back as
// EKDBError with the engine's code, line and column; parameters come from preparing and go
// both ways; an empty text is refused; the session and database components run scripts; and
// the application's two scripts (a converted statement list, the table script) make their
// tables.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "engine/catalog/kdbconfig_catalog.h"
#include "engine/catalog/kdbconfig_schema.h"
#include "engine/catalog/kdbconfig_table.h"
#include "engine/components/kdbcomp_script.h"
#include "tests/engine/local/component_helpers.h"
#include "tests/engine/local/local_helpers.h"

namespace kdb::testing {
namespace {

// "code@line:column" of the component error Action raises; "none" without one.
std::string ErrorPosition(const std::function<void()>& Action) {
  // Only EKDBError is turned into text. An exception of another type passes through to the test
  // framework and fails the test, so a refusal raised by the component itself can't be mistaken
  // for an engine error.
  try {
    Action();
  } catch (const EKDBError& E) {
    return std::to_string(E.ErrorCode()) + "@" + std::to_string(E.ErrorLine()) + ":" +
           std::to_string(E.ErrorColumn());
  }
  return "none";
}

// Each test gets its own chain of session, database and script over FFolder. The script is tied to
// the other two by name alone, so the strings given to it in SetUp must match the session's name
// and the database component's name.
class ScriptComponent : public LockFolderTest {
 protected:
  void SetUp() override {
    RaceTheClock();
    UseFolder(FFolder);
    Session = AdministratorSession(u"Scripts");
    Session->Open();
    AddFolderDatabase(*Session, u"Pool");
    Database = DatabaseComponent(*Session, u"Pool");
    Database->Open();
    // Created without an owner, so the unique_ptr is the one that frees it.
    Script.reset(CreateComponent<TKDBScript>(nullptr));
    Script->WriteSessionName(u"Scripts");
    Script->WriteDatabaseName(u"PoolAlias");
  }
  void TearDown() override {
    // The script goes first because it works through the session and its database. Freeing the
    // session also frees Database, which dangles from then on, and the engine is closed once no
    // component is left using it.
    Script.reset();
    Session.reset();
    GetDefaultEngine()->Close();
    LockFolderTest::TearDown();
  }
  // Looks in the catalog of the open database rather than through the script, so a test sees what
  // the engine really holds. The casts are unchecked: Database must be connected and belong to the
  // local engine. Null means that no such table exists, and callers don't free the result.
  TKDBBaseTable* FindTable(const KString& Name) {
    auto* manager = static_cast<TKDBLocalDatabaseManager*>(Database->ReadHandle());
    return static_cast<TKDBBaseTable*>(
        manager->ReadCatalog()->ReadDefaultSchema()->ReadTables()->FindByName(Name, true));
  }

  std::unique_ptr<TKDBSession> Session;
  TKDBDatabase* Database = nullptr;  // owned by the session
  std::unique_ptr<TKDBScript> Script;
};

TEST_F(ScriptComponent, ExecScriptRunsAndLeavesTheDatasetClosedAndUnprepared) {
  Script->ReadSQL().WriteText(
      u"SCRIPT ()\r\nBEGIN\r\n  EXECUTE IMMEDIATE 'CREATE TABLE Lanes (ID INTEGER)';\r\n"
      u"  EXECUTE IMMEDIATE 'CREATE TABLE Heats (ID INTEGER)';\r\nEND");
  // Nothing was prepared beforehand, so ExecScript prepares the script itself and must undo that
  // when it is done.
  Script->ExecScript();
  EXPECT_NE(FindTable(u"Lanes"), nullptr);
  EXPECT_NE(FindTable(u"Heats"), nullptr);
  EXPECT_FALSE(Script->ReadActive());
  EXPECT_FALSE(Script->ReadPrepared());
  EXPECT_EQ(Script->ReadScriptHandle(), nullptr);
  EXPECT_TRUE(Script->ReadDatabaseFlags().Empty()) << "the database is given back";
  EXPECT_GE(Script->ReadExecutionTime(), 0.0);

  // Prepare holds the script over runs.
  Script->ReadSQL().WriteText(u"SCRIPT () BEGIN SET STATUS MESSAGE TO 'run'; END");
  Script->Prepare();
  Script->ExecScript();
  EXPECT_TRUE(Script->ReadPrepared());
  // An explicit Prepare is ended only by an explicit UnPrepare. The run before it leaves the
  // script prepared, unlike the first run in this test.
  Script->UnPrepare();
  EXPECT_TRUE(Script->ReadDatabaseFlags().Empty());
}

TEST_F(ScriptComponent, AFailingStatementIsAComponentErrorWithTheEnginesPosition) {
  Script->ReadSQL().WriteText(
      u"SCRIPT ()\r\nBEGIN\r\n    EXECUTE IMMEDIATE 'CREATE TABLE Lanes (ID INTEGER)';\r\nEND");
  // The first run creates Lanes, so the same text fails on the next run.
  Script->ExecScript();
  EXPECT_EQ(ErrorPosition([&] { Script->ExecScript(); }), "400@3:23");
  EXPECT_FALSE(Script->ReadActive());
  EXPECT_FALSE(Script->ReadPrepared());
  EXPECT_TRUE(Script->ReadDatabaseFlags().Empty());

  // SET without a target can't be compiled, so this error comes from the script's own text and not
  // from a statement that it executes.
  Script->ReadSQL().WriteText(u"SCRIPT ()\r\nBEGIN\r\n  SET;\r\nEND");
  EXPECT_EQ(ComponentErrorOf([&] { Script->ExecScript(); }), 700);
  Script->ReadSQL().Clear();
  // An empty text is refused with EDatabaseError, so ErrorPosition would not catch it.
  EXPECT_EQ(MessageOf<EDatabaseError>([&] { Script->ExecScript(); }), "No SQL script specified");
}

TEST_F(ScriptComponent, ParametersComeFromPreparingAndGoBothWays) {
  Script->ReadSQL().WriteText(
      u"SCRIPT (IN N INTEGER, OUT R VARCHAR(20))\r\nBEGIN\r\n  DECLARE K INTEGER;\r\n  SET K = N;\r\n"
      u"  SET R = '';\r\n  WHILE K > 0 DO\r\n    SET R = R + 'x';\r\n    SET K = K - 1;\r\n  END "
      u"WHILE;\r\nEND");
  Script->Prepare();
  ASSERT_EQ(Script->ReadParamCount(), 2);
  EXPECT_EQ(Script->ReadParams()[0]->ReadName(), u"N");
  EXPECT_EQ(Script->ReadParams()[1]->ReadParamType(), ptOutput);
  // With N = 3, K counts 3, 2, 1 and the loop appends one x per pass, stopping at 0 with "xxx".
  // ParamByName works here because Prepare has already built the parameters from the script's
  // header.
  Script->ParamByName(u"N")->WriteAsInteger(3);
  Script->ExecScript();
  EXPECT_EQ(Script->ParamByName(u"R")->ReadAsString(), u"xxx");

  TParams copy;
  Script->UnPrepare();
  // Copying must still deliver both parameters although the script is no longer prepared.
  Script->CopyParams(copy);
  EXPECT_EQ(copy.ReadCount(), 2);
}

TEST_F(ScriptComponent, SessionAndDatabaseRunScripts) {
  TParams params;
  // No dataset prepares this script for the caller, so the parameter is made by hand, with the
  // name and direction of the script's header. The result is written back into the same list.
  params.CreateParam(ftWideString, u"R", ptOutput);
  Session->ExecuteScript(u"SCRIPT (OUT R VARCHAR(10)) BEGIN SET R = 'config'; END", &params);
  EXPECT_EQ(params.ParamByName(u"R")->ReadAsString(), u"config");
  Database->ExecuteScript(u"SCRIPT () BEGIN EXECUTE IMMEDIATE 'CREATE TABLE T (ID INTEGER)'; END");
  EXPECT_NE(FindTable(u"T"), nullptr);
  EXPECT_TRUE(Database->ReadConnected());
}

// The application's table script lets an existing table through.
TEST_F(ScriptComponent, TheTableScriptCreatesItsTableOnceAndRunsAgainWithoutError) {
  Script->ReadSQL().WriteText(
      u"SCRIPT ()\r\nBEGIN\r\n  EXECUTE IMMEDIATE 'CREATE TABLE \"ScoreB\" (\"ID\" INTEGER, \"Event\" "
      u"VARCHAR(40))';\r\n"
      u"EXCEPTION\r\n  IF ERRORCODE() <> 400 THEN\r\n    RAISE;\r\n  END IF;\r\nEND");
  Script->ExecScript();
  EXPECT_NE(FindTable(u"ScoreB"), nullptr);
  // CREATE TABLE now raises 400 inside the script. The handler's test for a code other than 400 is
  // false, so RAISE is skipped and the run ends normally. Other codes would still reach the
  // caller.
  Script->ExecScript();
  EXPECT_NE(FindTable(u"ScoreB"), nullptr);
  // Without the handler the second run reports the existing table at the literal.
  Script->ReadSQL().WriteText(
      u"SCRIPT ()\r\nBEGIN\r\n  EXECUTE IMMEDIATE 'CREATE TABLE \"ScoreB\" (\"ID\" INTEGER)';\r\nEND");
  // Two spaces of indent instead of four move the quote to column 21.
  EXPECT_EQ(ErrorPosition([&] { Script->ExecScript(); }), "400@3:21");
}

// The application's ranking table: a statement list converted into a script.
TEST_F(ScriptComponent, AConvertedStatementListCreatesATableAndItsIndexes) {
  Script->ReadSQL().WriteText(
      u"CREATE TABLE \"TempResult\" (\"Place\" INTEGER, \"Score\" DECIMAL(10,2), \"StartOrder\" INTEGER,\r\n"
      u"  \"Name\" VARCHAR(60));\r\n"
      u"CREATE INDEX \"PrimaryKey\" ON \"TempResult\" (\"Score\" DESC, \"Place\", \"StartOrder\");;\r\n"
      u"CREATE INDEX \"STARTORDER\" ON \"TempResult\" (\"StartOrder\")");
  // The list has a doubled semicolon after the first index, and its last statement has none.
  // Conversion has to cope with both, or the run below would fail.
  Script->ConvertSQL(2);
  // The list went in as four lines, so this count shows that the text itself was replaced.
  EXPECT_EQ(Script->ReadSQL().ReadCount(), 6);
  Script->ExecScript();
  TKDBBaseTable* table = FindTable(u"TempResult");
  ASSERT_NE(table, nullptr);
  EXPECT_NE(table->ReadIndexes()->FindByName(u"PrimaryKey", true), nullptr);
  EXPECT_NE(table->ReadIndexes()->FindByName(u"STARTORDER", true), nullptr);
}

TEST_F(ScriptComponent, AScriptWithAResultCursorOpensTheDatasetOnIt) {
  Database->ExecuteScript(
      u"SCRIPT () BEGIN EXECUTE IMMEDIATE 'CREATE TABLE Lanes (ID INTEGER, Name VARCHAR(10))'; END");
  {
    // The inner block frees the row and then the cursor before the script opens the same table.
    std::unique_ptr<TKDBCursor> lanes(Database->ReadHandle()->OpenTable(KString(), u"Lanes", false, false));
    std::unique_ptr<TKDBCursorRow> row = lanes->CreateRow(true);
    for (int32_t id : {1, 2}) {
      lanes->InitializeRow(*row);
      // Values are numbered from 1 in column order: 1 is ID and 2 is Name.
      row->ReadValues().GetValue(1)->WriteAsInteger(id);
      row->ReadValues().GetValue(2)->WriteAsString(id == 1 ? u"Ann" : u"Bob");
      ASSERT_TRUE(lanes->Insert(*row));
    }
  }
  Script->ReadSQL().WriteText(
      u"SCRIPT (IN Least INTEGER)\r\nBEGIN\r\n  DECLARE C INSENSITIVE CURSOR WITH RETURN FOR S;\r\n"
      u"  PREPARE S FROM 'SELECT Name FROM Lanes WHERE ID >= ? ORDER BY ID';\r\n  OPEN C USING "
      u"Least;\r\nEND");
  Script->Prepare();
  // Least is bound to the question mark in the query, so ID >= 2 keeps Bob and drops Ann, which
  // gives the single record expected below.
  Script->ParamByName(u"Least")->WriteAsInteger(2);
  Script->ExecScript();
  ASSERT_TRUE(Script->ReadActive());
  EXPECT_EQ(Script->FieldByName(u"Name")->ReadAsString(), u"Bob");
  EXPECT_EQ(Script->ReadRecordCount(), 1);
  // Close gives up the result, but the explicit Prepare still holds the script, so UnPrepare has
  // to follow before the database flags are checked.
  Script->Close();
  Script->UnPrepare();
  EXPECT_TRUE(Script->ReadDatabaseFlags().Empty())
      << "closing gives the cursor, the script and the database back";
}

}  // namespace
}  // namespace kdb::testing
