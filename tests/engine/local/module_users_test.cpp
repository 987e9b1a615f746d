// Text filters, word generators and migrators through SQL with the test module's libraries: a
// text index whose rows pass a module filter and a module word generator, searched with
// CONTAINS; module answers beyond their buffers, and generators that would never finish,
// refused with 202 and nothing indexed; a generator's rename and drop reaching the text indexes
// that name it; a module in use kept from DROP MODULE; and the shapes and rows of the
// Configuration tables that show the objects and the chosen migrator.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/base/kdbtypefunc.h"
#include "engine/catalog/kdbconfig_catalog.h"
#include "engine/catalog/kdbconfig_column.h"
#include "engine/catalog/kdbconfig_index.h"
#include "engine/catalog/kdbconfig_root.h"
#include "engine/catalog/kdbconfig_schema.h"
#include "engine/catalog/kdbconfig_table.h"
#include "engine/local/kdblocal_database.h"
#include "tests/engine/exec/query_helpers.h"
#include "tests/engine/exec/refusal_helpers.h"

namespace kdb::testing {
// Named, so the helpers meet no namesake of another test file in a unity build.
namespace module_users {

class ModuleUsers : public QueryTest {
 protected:
  // The first column of every row of Text run on the Configuration database.
  std::vector<std::string> ConfigQuery(const KString& Text) {
    TKDBDatabaseManager& config = *Session->ReadConfigDatabaseManager();
    TKDBStatementManager* statement = config.PrepareStatement(Text);
    std::vector<std::string> rows;
    try {
      std::unique_ptr<TKDBCursor> cursor(statement->Execute());
      if (cursor != nullptr) rows = Rows(*cursor);
    } catch (...) {
      config.FreeStatementManager(statement);
      throw;
    }
    config.FreeStatementManager(statement);
    return rows;
  }
  static KString Path(const char* Library) { return FromUtf8(Library); }
  // Docs(ID, Kind, Body) with a text index on Body whose rows pass the filter of their Kind
  // and whose words come from Generator.
  void CreateDocs(const KString& Generator) {
    Sql(u"CREATE TABLE Docs (ID INTEGER NOT NULL, Kind VARCHAR(10), Body VARCHAR(200), PRIMARY KEY (ID))");
    Sql(u"CREATE TEXT INDEX Words ON Docs (Body) FILTER TYPE COLUMN Kind WORD GENERATOR " + Generator);
  }
  std::vector<std::string> Ids(const KString& Condition) {
    return Query(u"SELECT ID FROM Docs WHERE " + Condition + u" ORDER BY ID");
  }
};

TEST_F(ModuleUsers, EachObjectTakesOnlyALibraryThatServesItsKindOfWork) {
  struct Case {
    const char* Library;
    KString Statement;
    const char* Refusal;  // empty: created
  };
  // A library serving every kind names routines first, and still serves the others.
  const Case cases[] = {
      {KDBTEST_MODULE_FILTER_W, u"CREATE TEXT FILTER X TYPE 'html' MODULE M", ""},
      {KDBTEST_MODULE_ALL_W, u"CREATE TEXT FILTER X TYPE 'html' MODULE M", ""},
      {KDBTEST_MODULE_ROUTINES_W, u"CREATE TEXT FILTER X TYPE 'html' MODULE M",
       "The module is not a Text Filter module"},
      {KDBTEST_MODULE_GENERATOR_W, u"CREATE WORD GENERATOR X MODULE M", ""},
      {KDBTEST_MODULE_ALL_W, u"CREATE WORD GENERATOR X MODULE M", ""},
      {KDBTEST_MODULE_FILTER_W, u"CREATE WORD GENERATOR X MODULE M",
       "The module is not a Word Generator module"},
      {KDBTEST_MODULE_MIGRATOR_PLAIN_W, u"CREATE MIGRATOR X MODULE M", ""},
      {KDBTEST_MODULE_ALL_A, u"CREATE MIGRATOR X MODULE M",
       "The module is not compiled to use the Unicode character set"},
      {KDBTEST_MODULE_GENERATOR_W, u"CREATE MIGRATOR X MODULE M", "The module is not a Migrator module"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Library) + ": " + ToUtf8(c.Statement));
    Sql(u"CREATE MODULE M PATH '" + Path(c.Library) + u"'");
    const std::string refusal = Refusal([&] { Sql(c.Statement); });
    if (*c.Refusal == 0) {
      EXPECT_EQ(refusal, "none");
      Sql(u"DROP " + c.Statement.substr(7, c.Statement.find(u" X ") - 7) + u" X");
    } else {
      EXPECT_EQ(refusal.substr(0, 4), "202@") << refusal;
      EXPECT_NE(refusal.find(c.Refusal), std::string::npos) << refusal;
    }
    Sql(u"DROP MODULE M");
  }
}

TEST_F(ModuleUsers, ATextIndexKeepsTheWordsOfTheModulesFilterAndGenerator) {
  // A library is set up for the first use it serves: the filter and the generator each have theirs.
  Sql(u"CREATE MODULE Tags PATH '" + Path(KDBTEST_MODULE_FILTER_W) + u"'");
  Sql(u"CREATE MODULE Splitter PATH '" + Path(KDBTEST_MODULE_GENERATOR_W) + u"'");
  Sql(u"CREATE TEXT FILTER Html TYPE 'html' MODULE Tags");
  Sql(u"CREATE WORD GENERATOR Blanks MODULE Splitter");
  CreateDocs(u"Blanks");
  Sql(u"INSERT INTO Docs VALUES (1, 'HTML', '<p>Red <em>apple</em></p> pie')");
  Sql(u"INSERT INTO Docs VALUES (2, 'text', '<em>green</em> pear-drop')");
  Sql(u"INSERT INTO Docs VALUES (3, NULL, 'apple')");
  struct Case {
    const char* What;
    KString Condition;
    std::vector<std::string> Ids;
  };
  const Case cases[] = {
      {"a word the filter freed from its tags", u"Body CONTAINS 'apple'", {"1", "3"}},
      {"the filter's type matches without regard to case", u"Body CONTAINS 'red'", {"1"}},
      {"a filtered document keeps no tag names", u"Body CONTAINS 'em'", {}},
      // The blank splitter keeps what the built-in splitter would cut at punctuation.
      {"an unfiltered document keeps its tags inside its words", u"Body CONTAINS 'green'", {}},
      {"a word with punctuation stays whole", u"Body CONTAINS 'pear-drop'", {"2"}},
      {"search words come from the generator too", u"Body CONTAINS ANY 'pie pear-drop'", {"1", "2"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Ids(c.Condition), c.Ids) << c.What;
}

TEST_F(ModuleUsers, ModuleAnswersBeyondTheirBuffersAreRefusedAndNothingIsIndexed) {
  Sql(u"CREATE MODULE Tags PATH '" + Path(KDBTEST_MODULE_FILTER_W) + u"'");
  Sql(u"CREATE MODULE Splitter PATH '" + Path(KDBTEST_MODULE_GENERATOR_W) + u"'");
  Sql(u"CREATE MODULE Liar PATH '" + Path(KDBTEST_MODULE_OVERSIZE_W) + u"'");
  struct Case {
    const char* What;
    KString Filter;
    KString Generator;
  };
  // The oversize library claims, at the second call of each transfer, more than it announced,
  // and words longer than the 1024-character buffer it was given.
  const Case cases[] = {
      {"filtered text longer than announced", u"Liar", u"Splitter"},
      {"a word longer than the word buffer", u"Tags", u"Liar"},
  };
  for (const Case& c : cases) {
    Sql(u"CREATE TEXT FILTER Html TYPE 'html' MODULE " + c.Filter);
    Sql(u"CREATE WORD GENERATOR Blanks MODULE " + c.Generator);
    CreateDocs(u"Blanks");
    const std::string refusal =
        Refusal([&] { Sql(u"INSERT INTO Docs VALUES (1, 'html', '<b>big</b> words')"); });
    EXPECT_EQ(refusal.substr(0, 4), "202@") << c.What << ": " << refusal;
    EXPECT_NE(refusal.find("The module returned more data than it announced"), std::string::npos)
        << c.What << ": " << refusal;
    EXPECT_EQ(Query(u"SELECT ID FROM Docs"), std::vector<std::string>{}) << c.What;
    Sql(u"DROP TABLE Docs");
    Sql(u"DROP WORD GENERATOR Blanks");
    Sql(u"DROP TEXT FILTER Html");
  }
}

TEST_F(ModuleUsers, AGeneratorThatWouldNeverFinishIsRefused) {
  Sql(u"CREATE MODULE Cheat PATH '" + Path(KDBTEST_WORD_CHEAT) + u"'");
  Sql(u"CREATE WORD GENERATOR Endless MODULE Cheat");
  CreateDocs(u"Endless");
  struct Case {
    const char* What;
    KString Body;
    const char* Message;
  };
  const Case cases[] = {
      {"a word that leaves the position where it was", u"stuck here", "without moving past it"},
      {"words handed out past the end of the text", u"runaway text", "past the end of the text"},
  };
  for (const Case& c : cases) {
    const std::string refusal =
        Refusal([&] { Sql(u"INSERT INTO Docs VALUES (1, 'text', '" + c.Body + u"')"); });
    EXPECT_EQ(refusal.substr(0, 4), "202@") << c.What << ": " << refusal;
    EXPECT_NE(refusal.find(c.Message), std::string::npos) << c.What << ": " << refusal;
  }
  EXPECT_EQ(Query(u"SELECT ID FROM Docs"), std::vector<std::string>{});
}

TEST_F(ModuleUsers, RenamingOrDroppingAGeneratorReachesTheTextIndexesThatNameIt) {
  Sql(u"CREATE MODULE Splitter PATH '" + Path(KDBTEST_MODULE_GENERATOR_W) + u"'");
  Sql(u"CREATE WORD GENERATOR Blanks MODULE Splitter");
  CreateDocs(u"Blanks");
  auto indexText = [&] {
    Database->RefreshCatalog();
    auto* table = static_cast<TKDBBaseTable*>(
        static_cast<TKDBConfigObjects*>(Database->ReadCatalog()->ReadDefaultSchema()->ReadTables())
            ->FindByName(u"Docs", true));
    std::string text =
        ToUtf8(table->ReadIndexes()->FindByName(u"Words", true)->GetCreateSQL(false, false, false));
    return text.substr(text.find("WORD GENERATOR"));
  };
  Sql(u"RENAME WORD GENERATOR Blanks TO Spaces");
  EXPECT_EQ(indexText(), "WORD GENERATOR \"Spaces\"");
  Sql(u"DROP WORD GENERATOR Spaces");
  EXPECT_EQ(indexText(), "WORD GENERATOR \"Default\"");
}

TEST_F(ModuleUsers, AModuleInUseIsNotDroppedAndRenamingItReachesItsUsers) {
  Sql(u"CREATE MODULE Tags PATH '" + Path(KDBTEST_MODULE_ALL_W) + u"'");
  Sql(u"CREATE TEXT FILTER Html TYPE 'html' MODULE Tags");
  EXPECT_EQ(Refusal([&] { Sql(u"DROP MODULE Tags"); }).substr(0, 4), "201@");
  Sql(u"RENAME MODULE Tags TO Markup");
  EXPECT_EQ(ConfigQuery(u"SELECT ModuleName FROM TextFilters"), std::vector<std::string>{"Markup"});
  Sql(u"DROP TEXT FILTER Html");
  Sql(u"DROP MODULE Markup");
  EXPECT_EQ(ConfigQuery(u"SELECT Name FROM Modules"), std::vector<std::string>{});
}

TEST_F(ModuleUsers, ConfigurationTablesShowTheObjectsAndTheChosenMigrator) {
  Sql(u"CREATE MODULE Tags PATH '" + Path(KDBTEST_MODULE_ALL_W) + u"'");
  Sql(u"CREATE MODULE Old PATH '" + Path(KDBTEST_MODULE_MIGRATOR_PLAIN_W) + u"'");
  Sql(u"CREATE TEXT FILTER Html TYPE 'html' MODULE Tags DESCRIPTION 'Markup'");
  Sql(u"CREATE WORD GENERATOR Blanks MODULE Tags");
  Sql(u"CREATE MIGRATOR Legacy MODULE Old");
  struct Case {
    KString Query;
    std::vector<std::string> Rows;
  };
  const Case cases[] = {
      {u"SELECT Name || '|' || \"Type\" || '|' || ModuleName FROM TextFilters", {"Html|html|Tags"}},
      {u"SELECT CreateSQL FROM TextFilters",
       {"CREATE TEXT FILTER \"Html\"\r\nTYPE 'html'\r\nMODULE \"Tags\"\r\nDESCRIPTION 'Markup'"}},
      {u"SELECT DropSQL FROM WordGenerators ORDER BY Name",
       {"DROP WORD GENERATOR \"Blanks\"", "DROP WORD GENERATOR \"Default\""}},
      {u"SELECT CreateSQL FROM WordGenerators WHERE CreateSQL IS NOT NULL",
       {"CREATE WORD GENERATOR \"Blanks\"\r\nMODULE \"Tags\""}},
      {u"SELECT CreateSQL FROM Migrators", {"CREATE MIGRATOR \"Legacy\"\r\nMODULE \"Old\""}},
      // Nothing to show before a migrator is chosen.
      {u"SELECT Name FROM MigratorTables", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(ConfigQuery(c.Query), c.Rows) << ToUtf8(c.Query);

  Session->SetMigrator(u"Legacy");
  const Case chosen[] = {
      {u"SELECT Name FROM MigratorTables", {"Customers", "Orders"}},
      {u"SELECT Name FROM MigratorViews", {"BigOrders"}},
      {u"SELECT Name FROM MigratorFunctions", {}},
      {u"SELECT Name || '|' || \"Mode\" || '|' || \"Type\" FROM MigratorParams", {"Source|In|VarChar"}},
  };
  for (const Case& c : chosen) EXPECT_EQ(ConfigQuery(c.Query), c.Rows) << ToUtf8(c.Query);
  auto* module = static_cast<TKDBModule*>(Session->ReadConfig()->ReadModules()->FindByName(u"Old", true));
  EXPECT_EQ(module->ReadModuleInstanceCount(), 0) << "each read closes the migrator's module again";
}

TEST_F(ModuleUsers, ConfigurationTablesOfTheModuleUsersHaveTheirShapes) {
  auto shape = [&](const KString& Name) {
    auto* database = static_cast<TKDBLocalDatabaseManager*>(Session->ReadConfigDatabaseManager());
    auto* table =
        static_cast<TKDBBaseTable*>(database->ReadCatalog()->ReadDefaultSchema()->ReadTables()->FindByName(
            Name, Session->ReadCurrentUser(), true));
    std::string text;
    for (TKDBConfigObject* item : table->ReadColumns()->Items()) {
      auto* column = static_cast<TKDBColumn*>(item);
      if (column->ReadHidden()) continue;
      text += (text.empty() ? "" : ", ") + ToUtf8(column->ReadName()) + " " +
              ToUtf8(GetDataTypeName(column->ReadDataType(), column->ReadSubType()));
      if (column->ReadDataType() == DataTypeCharacter)
        text += "(" + std::to_string(column->ReadLength()) + ")";
      if (column->ReadIgnoreCase()) text += " ci";
    }
    text += " / indexes";
    for (TKDBConfigObject* item : table->ReadIndexes()->Items())
      if (!item->ReadHidden()) text += " " + ToUtf8(item->ReadName());
    return text;
  };
  const std::string moduleUsers =
      "Name VarChar(80) ci, Description CLOB, ModuleName VarChar(255) ci, CreateSQL CLOB ci, DropSQL CLOB ci "
      "/ "
      "indexes Name";
  const std::string names = "Name VarChar(80) ci / indexes Name";
  const std::pair<KString, std::string> cases[] = {
      {u"TextFilters",
       "Name VarChar(80) ci, Description CLOB, Type VarChar(15) ci, ModuleName VarChar(255) ci, CreateSQL "
       "CLOB ci, "
       "DropSQL CLOB ci / indexes Name"},
      {u"WordGenerators", moduleUsers},
      {u"Migrators", moduleUsers},
      {u"MigratorParams",
       "Name VarChar(80) ci, Mode VarChar(15) ci, Type VarChar(30) ci, Collation VarChar(80) ci, Length "
       "Integer, "
       "Precision Integer, Scale Integer, DefaultValue VarChar(60), OrdinalPos Integer / indexes Name"},
      {u"MigratorTables", names},
      {u"MigratorViews", names},
      {u"MigratorFunctions", names},
      {u"MigratorProcedures", names},
  };
  for (const auto& [table, expected] : cases) EXPECT_EQ(shape(table), expected) << ToUtf8(table);
}

}  // namespace module_users
}  // namespace kdb::testing
