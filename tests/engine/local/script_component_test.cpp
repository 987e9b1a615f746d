// The script dataset over a real engine: ExecScript of a script without a result leaves the
// dataset closed and unprepared with its time measured; a failing statement comes back as
// EKDBError with the engine's code, line and column; parameters come from preparing and go
// both ways; an empty text is refused; and the session and database components run scripts.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "engine/components/kdbcomp_script.h"
#include "tests/engine/local/component_helpers.h"
#include "tests/engine/local/local_helpers.h"

namespace kdb::testing {
namespace {

// The tables the recording CREATE TABLE handler was asked for; a non-zero FailWith raises it.
struct TCreated {
  std::vector<KString> Tables;
  int32_t FailWith = 0;
};

TCreated& Created() {
  static TCreated created;
  return created;
}

TKDBExprToken* RecordCreate(TKDBLocalExprEvaluator&, TKDBExprToken* Token) {
  TKDBExprToken* table = Token->ReadArgument(0);
  Created().Tables.push_back(table != nullptr ? table->ReadName() : KString());
  if (Created().FailWith != 0) throw EKDBException(Created().FailWith, u"The table already exists");
  return nullptr;
}

class ScriptComponent : public LockFolderTest {
 protected:
  void SetUp() override {
    RaceTheClock();
    RegisterDDLHandler(dvCreate, DDLKindTable, &RecordCreate);
    Created() = TCreated();
    UseFolder(FFolder);
    Session = AdministratorSession(u"Scripts");
    Session->Open();
    AddFolderDatabase(*Session, u"Pool");
    Database = DatabaseComponent(*Session, u"Pool");
    Script.reset(CreateComponent<TKDBScript>(nullptr));
    Script->WriteSessionName(u"Scripts");
    Script->WriteDatabaseName(u"PoolAlias");
  }
  void TearDown() override {
    Script.reset();
    Session.reset();
    GetDefaultEngine()->Close();
    RegisterDDLHandler(dvCreate, DDLKindTable, nullptr);
    LockFolderTest::TearDown();
  }

  std::unique_ptr<TKDBSession> Session;
  TKDBDatabase* Database = nullptr;  // owned by the session
  std::unique_ptr<TKDBScript> Script;
};

TEST_F(ScriptComponent, ExecScriptRunsAndLeavesTheDatasetClosedAndUnprepared) {
  Script->ReadSQL().WriteText(
      u"SCRIPT ()\r\nBEGIN\r\n  EXECUTE IMMEDIATE 'CREATE TABLE Lanes (ID INTEGER)';\r\n"
      u"  EXECUTE IMMEDIATE 'CREATE TABLE Heats (ID INTEGER)';\r\nEND");
  Script->ExecScript();
  EXPECT_EQ(Created().Tables, (std::vector<KString>{u"Lanes", u"Heats"}));
  EXPECT_FALSE(Script->ReadActive());
  EXPECT_FALSE(Script->ReadPrepared());
  EXPECT_EQ(Script->ReadScriptHandle(), nullptr);
  EXPECT_TRUE(Script->ReadDatabaseFlags().Empty()) << "the database is given back";
  EXPECT_GE(Script->ReadExecutionTime(), 0.0);

  // Prepare holds the script over runs.
  Script->Prepare();
  Script->ExecScript();
  EXPECT_TRUE(Script->ReadPrepared());
  Script->UnPrepare();
  EXPECT_TRUE(Script->ReadDatabaseFlags().Empty());
}

TEST_F(ScriptComponent, AFailingStatementIsAComponentErrorWithTheEnginesPosition) {
  Created().FailWith = 401;
  Script->ReadSQL().WriteText(u"SCRIPT ()\r\nBEGIN\r\n    EXECUTE IMMEDIATE 'CREATE TABLE Lanes (ID INTEGER)';\r\nEND");
  try {
    Script->ExecScript();
    ADD_FAILURE() << "the script ran";
  } catch (const EKDBError& E) {
    EXPECT_EQ(E.ErrorCode(), 401);
    EXPECT_EQ(E.ErrorLine(), 3);
    EXPECT_EQ(E.ErrorColumn(), 23);
  }
  EXPECT_FALSE(Script->ReadActive());
  EXPECT_FALSE(Script->ReadPrepared());
  EXPECT_TRUE(Script->ReadDatabaseFlags().Empty());

  Script->ReadSQL().WriteText(u"SCRIPT ()\r\nBEGIN\r\n  SET;\r\nEND");
  EXPECT_EQ(ComponentErrorOf([&] { Script->ExecScript(); }), 700);
  Script->ReadSQL().Clear();
  EXPECT_EQ(MessageOf<EDatabaseError>([&] { Script->ExecScript(); }), "No SQL script specified");
}

TEST_F(ScriptComponent, ParametersComeFromPreparingAndGoBothWays) {
  Script->ReadSQL().WriteText(
      u"SCRIPT (IN N INTEGER, OUT R VARCHAR(20))\r\nBEGIN\r\n  DECLARE K INTEGER;\r\n  SET K = N;\r\n"
      u"  SET R = '';\r\n  WHILE K > 0 DO\r\n    SET R = R + 'x';\r\n    SET K = K - 1;\r\n  END WHILE;\r\nEND");
  Script->Prepare();
  ASSERT_EQ(Script->ReadParamCount(), 2);
  EXPECT_EQ(Script->ReadParams()[0]->ReadName(), u"N");
  EXPECT_EQ(Script->ReadParams()[1]->ReadParamType(), ptOutput);
  Script->ParamByName(u"N")->WriteAsInteger(3);
  Script->ExecScript();
  EXPECT_EQ(Script->ParamByName(u"R")->ReadAsString(), u"xxx");

  TParams copy;
  Script->UnPrepare();
  Script->CopyParams(copy);
  EXPECT_EQ(copy.ReadCount(), 2);
}

TEST_F(ScriptComponent, SessionAndDatabaseRunScripts) {
  TParams params;
  params.CreateParam(ftWideString, u"R", ptOutput);
  Session->ExecuteScript(u"SCRIPT (OUT R VARCHAR(10)) BEGIN SET R = 'config'; END", &params);
  EXPECT_EQ(params.ParamByName(u"R")->ReadAsString(), u"config");
  Database->ExecuteScript(u"SCRIPT () BEGIN EXECUTE IMMEDIATE 'CREATE TABLE T (ID INTEGER)'; END");
  EXPECT_EQ(Created().Tables, (std::vector<KString>{u"T"}));
  EXPECT_TRUE(Database->ReadConnected());
}

}  // namespace
}  // namespace kdb::testing
