// External modules through SQL on a real session: CREATE and ALTER MODULE over each kind of test
// library, EXTERNAL NAME functions in SELECT and procedures in CALL, the callback's five
// requests answered by the session (a too small buffer gets nothing), DROP MODULE while a
// routine uses it, another session's drop of a module beside one in use, and the Modules table
// as an administrator and another user read it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/catalog/kdbconfig_root.h"
#include "engine/catalog/kdbconfig_user.h"
#include "engine/local/kdblocal_script.h"
#include "tests/engine/exec/query_helpers.h"
#include "tests/engine/exec/refusal_helpers.h"
#include "tests/engine/local/script_helpers.h"

namespace kdb::testing {
namespace modules_sql {

class ModulesSql : public QueryTest {
 protected:
  void SetUp() override {
    QueryTest::SetUp();
    Tables(BuildMeet);
    for (const auto& row :
         std::vector<std::vector<Cell>>{{1, "Ann", 10, 70}, {2, "Bob", 20, 55}, {3, "Cid", 10, 90}})
      Insert(u"Divers", row);
  }

  // The test library of every type built for the configuration's character set.
  std::string AllTypes() const {
    return Session->ReadConfig()->ReadCharacterSet() == CharacterSetUnicode ? KDBTEST_MODULE_ALL_W
                                                                            : KDBTEST_MODULE_ALL_A;
  }
  static KString PathText(const std::string& Path) { return QuoteText(FromUtf8(Path), u'\''); }

  std::string Run(const KString& Text) {
    return Refusal([&] {
      TKDBLocalStatementManager* statement = Prepare(Text);
      try {
        statement->Execute();
      } catch (...) {
        Free(statement);
        throw;
      }
      Free(statement);
    });
  }
  void Sql(const KString& Text) { ASSERT_EQ(Run(Text), "none") << ToUtf8(Text); }

  // Column Column of the Configuration database's Modules table, read by Reader.
  std::vector<std::string> ModulesColumn(TKDBLocalSessionManager& Reader, const KString& Columns) {
    TKDBDatabaseManager& config = *Reader.ReadConfigDatabaseManager();
    TKDBStatementManager* statement =
        config.PrepareStatement(u"SELECT " + Columns + u" FROM Modules ORDER BY Name");
    std::vector<std::string> rows;
    try {
      std::unique_ptr<TKDBCursor> cursor(statement->Execute());
      rows = Rows(*cursor);
    } catch (...) {
      config.FreeStatementManager(statement);
      throw;
    }
    config.FreeStatementManager(statement);
    return rows;
  }
};

TEST_F(ModulesSql, CreateAndAlterModuleCheckTheLibrary) {
  std::filesystem::create_directories(ToUtf8(FFolder));
  const std::string text = ToUtf8(FFolder) + "notes.so";
  std::ofstream(text) << "not a library";
  struct Case {
    std::string Path;
    std::string Outcome;  // "none" or the refusal's code and text after the position
  };
  const Case cases[] = {
      {ToUtf8(FFolder) + "missing.so", "202 An error occurred with the module M (The module " +
                                           ToUtf8(FFolder) + "missing.so does not exist)"},
      {text, "202 An error occurred with the module M (The module " + text + " does not exist)"},
      {KDBTEST_MODULE_NOVALIDATE_W, std::string("202 An error occurred with the module M (The module ") +
                                        KDBTEST_MODULE_NOVALIDATE_W + " is not a valid Kelvra module)"},
      {KDBTEST_MODULE_ROUTINES_W, "none"},
      {KDBTEST_MODULE_MIGRATOR_PLAIN_W, "none"},
      {KDBTEST_MODULE_NOCHARSET_W, "none"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.Path);
    std::string created = Run(u"CREATE MODULE M PATH " + PathText(test.Path));
    if (created != "none") created = created.substr(0, 3) + created.substr(created.find(' '));
    EXPECT_EQ(created, test.Outcome);
    if (created == "none") Sql(u"DROP MODULE M");
  }
  // With libraries cached, the old path's library stays loaded after the check; it must not
  // answer for the new path.
  Session->ReadConfig()->WriteCacheModuleLibraries(true);
  Sql(u"CREATE MODULE M PATH " + PathText(KDBTEST_MODULE_ROUTINES_W));
  ASSERT_TRUE(Session->ReadConfig()->ReadModules()->GetModule(0)->ReadModuleLoaded());
  std::string altered = Run(u"ALTER MODULE M PATH " + PathText(text));
  EXPECT_EQ(altered.substr(0, 4), "202@") << altered;
  Sql(u"ALTER MODULE M PATH " + PathText(KDBTEST_MODULE_GENERATOR_W) + u" DESCRIPTION 'words'");
  EXPECT_EQ(ToUtf8(Session->ReadConfig()->ReadModules()->FindByName(u"M", true)->ReadDescription()), "words");
}

TEST_F(ModulesSql, ExternalFunctionsServeSelectAndExternalProceduresServeCall) {
  Sql(u"CREATE MODULE Tools PATH " + PathText(AllTypes()));
  Sql(u"CREATE FUNCTION Add (IN A INTEGER, IN B INTEGER) RETURNS INTEGER EXTERNAL NAME Tools");
  EXPECT_EQ(Query(u"SELECT Name, Add(Score, ID) FROM Divers ORDER BY ID"),
            (std::vector<std::string>{"Ann|71", "Bob|57", "Cid|93"}));
  Sql(u"DROP FUNCTION Add");
  Sql(u"CREATE PROCEDURE Add (IN A INTEGER, IN B INTEGER, OUT S INTEGER) EXTERNAL NAME Tools");
  EXPECT_EQ(
      RunForResult(*Database,
                   u"SCRIPT (OUT R VARCHAR(200))\r\nBEGIN\r\n"
                   u"  DECLARE X INTEGER;\r\n  CALL Add(40, 2, X);\r\n  SET R = CAST(X AS VARCHAR(20));\r\n"
                   u"END"),
      "42");
  // A routine refused by the module names the module; the call's place is kept.
  Sql(u"CREATE PROCEDURE Fail (IN A INTEGER) EXTERNAL NAME Tools");
  const std::string failed =
      RunForResult(*Database, u"SCRIPT (OUT R VARCHAR(200))\r\nBEGIN\r\n  CALL Fail(1);\r\nEND");
  EXPECT_EQ(failed.substr(0, 8), "202@3:8 ") << failed;
  EXPECT_NE(failed.find("The routine failed on purpose"), std::string::npos) << failed;
  // A module that serves no routines is refused when the routine is made.
  Sql(u"CREATE MODULE Words PATH " + PathText(KDBTEST_MODULE_GENERATOR_W));
  const std::string wrongType = Run(u"CREATE PROCEDURE P (IN A INTEGER) EXTERNAL NAME Words");
  EXPECT_NE(wrongType.find("The module is not a External Routines module"), std::string::npos) << wrongType;
}

TEST_F(ModulesSql, TheSessionAnswersTheCallbackAndATooSmallBufferGetsNothing) {
  std::vector<KString> statuses;
  Session->WriteOnStatusMessage([&](const KString& Message) { statuses.push_back(Message); });
  Sql(u"CREATE MODULE Tools PATH " + PathText(AllTypes()));
  Sql(u"CREATE FUNCTION Callback (IN K INTEGER, IN V VARCHAR(100)) RETURNS VARCHAR(500) EXTERNAL NAME Tools");
  auto ask = [&](int32_t Kind, const std::string& Argument) {
    std::vector<std::string> rows = Query(u"SELECT Callback(" + IntToKStr(Kind) + u", '" +
                                          FromUtf8(Argument) + u"') FROM Divers WHERE ID = 1");
    return rows.size() == 1 ? rows[0] : std::string("no row");
  };
  // The module itself checks that its too small buffer was left untouched.
  EXPECT_EQ(ask(1, ""), ToUtf8(Session->ReadSettings().ReadConfigPath()));
  EXPECT_EQ(ask(2, ""), ToUtf8(Session->ReadSettings().ReadTempTablesPath()));
  EXPECT_EQ(ask(3, "40"), "1");
  EXPECT_EQ(ask(4, "halfway there"), "sent");
  EXPECT_NE(std::find(statuses.begin(), statuses.end(), u"halfway there"), statuses.end());
  EXPECT_EQ(ask(5, "a line for the log"), "sent");
  // Inside a query the session answers through its abort check.
  Session->WriteOnProgress([](int32_t, bool& Continue) { Continue = false; });
  Session->WriteOnAbortCheck([](bool& Continue) { Continue = false; });
  EXPECT_EQ(ask(3, "60"), "0");
}

TEST_F(ModulesSql, AModuleInUseCannotBeDropped) {
  Sql(u"CREATE MODULE Tools PATH " + PathText(AllTypes()));
  Sql(u"CREATE FUNCTION Add (IN A INTEGER, IN B INTEGER) RETURNS INTEGER EXTERNAL NAME Tools");
  const std::string refused = Run(u"DROP MODULE Tools");
  EXPECT_EQ(refused.substr(0, 4), "201@") << refused;
  EXPECT_EQ(Query(u"SELECT Add(1, 2) FROM Divers WHERE ID = 1"), (std::vector<std::string>{"3"}));
  Sql(u"DROP FUNCTION Add");
  Sql(u"DROP MODULE Tools");
  EXPECT_EQ(Session->ReadConfig()->ReadModules()->FindByName(u"Tools", false), nullptr);
}

TEST_F(ModulesSql, AnotherSessionsDropLeavesAModuleInUseHereAsItWas) {
  Sql(u"CREATE MODULE Spare PATH " + PathText(KDBTEST_MODULE_GENERATOR_W));
  Sql(u"CREATE MODULE Tools PATH " + PathText(AllTypes()));
  Sql(u"CREATE PROCEDURE Add (IN A INTEGER, IN B INTEGER, OUT S INTEGER) EXTERNAL NAME Tools");
  TKDBMixedSessionManager& other = OpenFullSession();
  LoginAsAdministrator(other);
  TKDBDatabaseManager* meet = other.OpenDatabase(u"Meet", ltShared);
  TKDBProcedureManager* call = meet->PrepareProcedure(u"Add");
  auto* tools = static_cast<TKDBModule*>(other.ReadConfig()->ReadModules()->FindByName(u"Tools", true));
  ASSERT_TRUE(tools->ReadModuleLoaded());
  auto run = [&](int32_t A, int32_t B) {
    TKDBParamValues& params = *call->ReadParamValues();
    params.ReadParams(0)->WriteAsInteger(A);
    params.ReadParams(1)->WriteAsInteger(B);
    call->Execute();
    return ToUtf8(params.ReadParams(2)->ReadAsString());
  };
  EXPECT_EQ(run(1, 2), "3");

  // Modules have no id: the other session's re-read must match them by name, not by position.
  Sql(u"DROP MODULE Spare");
  other.ReadConfigManager()->BeginRead();
  other.ReadConfigManager()->EndRead();
  ASSERT_EQ(other.ReadConfig()->ReadModules()->ReadCount(), 1);
  EXPECT_EQ(other.ReadConfig()->ReadModules()->GetModule(0), tools);
  EXPECT_TRUE(tools->ReadModuleLoaded());
  EXPECT_EQ(run(20, 22), "42");
  // The library in use holds its module: it cannot be changed under the other session.
  EXPECT_EQ(Run(u"ALTER MODULE Tools PATH " + PathText(KDBTEST_MODULE_GENERATOR_W)).substr(0, 4), "300@");
  meet->FreeProcedureManager(call);
  other.CloseDatabase(meet);
}

TEST_F(ModulesSql, TheModulesTableShowsThePathToAdministratorsOnly) {
  Sql(u"CREATE MODULE Tools PATH " + PathText(AllTypes()) + u" DESCRIPTION 'all kinds'");
  Sql(u"CREATE MODULE Words PATH " + PathText(KDBTEST_MODULE_GENERATOR_W));
  const std::string characterSet =
      Session->ReadConfig()->ReadCharacterSet() == CharacterSetUnicode ? "Unicode" : "ANSI";
  EXPECT_EQ(ModulesColumn(*Session, u"Name, FilePath, Type, CharacterSet"),
            (std::vector<std::string>{
                "Tools|" + AllTypes() + "|External Routines|" + characterSet,
                std::string("Words|") + KDBTEST_MODULE_GENERATOR_W + "|Word Generator|Unicode"}));
  // Each library describes itself, in the configuration's character set; one that does not
  // speak it is described by its file.
  const bool unicode = Session->ReadConfig()->ReadCharacterSet() == CharacterSetUnicode;
  const std::vector<std::string> described = ModulesColumn(*Session, u"Name, FileVersion, FileDescription");
  ASSERT_EQ(described.size(), 2u);
  EXPECT_EQ(described[0], std::string("Tools|1.2.") + (unicode ? "1" : "0") + ".15|Kelvra test module");
  if (unicode)
    EXPECT_EQ(described[1], "Words|1.2.1.4|Kelvra test module");
  else
    EXPECT_TRUE(
        described[1].ends_with("|" + std::filesystem::path(KDBTEST_MODULE_GENERATOR_W).filename().string()))
        << described[1];

  Session->ReadConfigManager()->BeginUpdate();
  TKDBConfig& config = *Session->ReadConfig();
  std::unique_ptr<TKDBUser> user = config.ReadUsers()->GetNewObjectAs<TKDBUser>();
  user->WriteName(u"Coach");
  user->WritePassword(u"lane-four");
  user->WriteLockSlot(config.GetNewUserLockSlot());
  config.ReadUsers()->Add(std::move(user))->GrantRole(config.ReadSystemUser(), config.ReadPublicRole());
  Session->ReadConfigManager()->EndUpdate();
  TKDBMixedSessionManager& coach = OpenFullSession();
  coach.Login(u"Coach", u"lane-four");
  EXPECT_EQ(ModulesColumn(coach, u"Name, FilePath, Type, CreateSQL"),
            (std::vector<std::string>{
                "Tools|NULL|External Routines|CREATE MODULE \"Tools\"\r\nPATH ''\r\nDESCRIPTION "
                "'all kinds'",
                "Words|NULL|Word Generator|CREATE MODULE \"Words\"\r\nPATH ''"}));
  // Reading the table leaves no library held.
  for (TKDBLocalSessionManager* reader :
       {static_cast<TKDBLocalSessionManager*>(Session), static_cast<TKDBLocalSessionManager*>(&coach)}) {
    TKDBModules& modules = *reader->ReadConfig()->ReadModules();
    for (int32_t index = 0; index < modules.ReadCount(); ++index)
      EXPECT_EQ(modules.GetModule(index)->ReadModuleInstanceCount(), 0);
  }
}

}  // namespace modules_sql
}  // namespace kdb::testing
