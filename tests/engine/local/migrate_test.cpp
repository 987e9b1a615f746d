// MIGRATE DATABASE through SQL with two migrator libraries: one that reports its objects (tables
// and a view in its own order, an index as post-create text, rows as INSERT parameters) and one
// that offers tables, then views (rows as literal INSERT statements). Each builds the same
// objects with or without their rows, resumes at a start table, and stops cleanly when the
// session's progress says so; a view is never filled as a table; the migrator's module is closed
// again on every path.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/catalog/kdbconfig_catalog.h"
#include "engine/catalog/kdbconfig_root.h"
#include "engine/catalog/kdbconfig_schema.h"
#include "engine/catalog/kdbconfig_table.h"
#include "tests/engine/exec/query_helpers.h"
#include "tests/engine/exec/refusal_helpers.h"

namespace kdb::testing {
// Named, so the helpers meet no namesake of another test file in a unity build.
namespace migrate {

// What a library builds: its tables in order with their row counts, its view with the rows the
// view shows, and the index it makes.
struct Library {
  const char* Name;
  const char* Path;
  std::vector<std::pair<KString, int32_t>> Tables;
  KString View;
  int32_t ViewRows;
  KString IndexTable;
  KString Index;
  bool TakesSource;  // the library has a parameter "Source"
};

void PrintTo(const Library& Value, std::ostream* Out) {
  *Out << Value.Name;
}

const Library Objects{"objects",
                      KDBTEST_OBJECTS_MIGRATOR,
                      {{u"Teams", 2}, {u"Divers", 3}},
                      u"TopDivers",
                      2,
                      u"Divers",
                      u"ByTeam",
                      false};
const Library Tables{"tables",
                     KDBTEST_MODULE_MIGRATOR_PLAIN_W,
                     {{u"Customers", 2}, {u"Orders", 3}},
                     u"BigOrders",
                     2,
                     u"Orders",
                     u"CustomerIdx",
                     true};

class Migrations : public QueryTest, public ::testing::WithParamInterface<Library> {
 protected:
  void SetUp() override {
    QueryTest::SetUp();
    Sql(u"CREATE MODULE Source PATH '" + FromUtf8(GetParam().Path) + u"'");
    Sql(u"CREATE MIGRATOR Legacy MODULE Source");
  }
  TKDBBaseTable* FindTable(const KString& Name) {
    return static_cast<TKDBBaseTable*>(
        static_cast<TKDBConfigObjects*>(Database->ReadCatalog()->ReadDefaultSchema()->ReadTables())
            ->FindByName(Name, false));
  }
  bool HasView(const KString& Name) {
    return static_cast<TKDBConfigObjects*>(Database->ReadCatalog()->ReadDefaultSchema()->ReadViews())
               ->FindByName(Name, false) != nullptr;
  }
  bool HasIndex() {
    TKDBBaseTable* table = FindTable(GetParam().IndexTable);
    return table != nullptr && table->ReadIndexes()->FindByName(GetParam().Index, false) != nullptr;
  }
  // Rows of Table, or -1 when the migration did not make it.
  int32_t RowCount(const KString& Table) {
    if (FindTable(Table) == nullptr) return -1;
    return std::stoi(Query(u"SELECT COUNT(*) FROM \"" + Table + u"\"").at(0));
  }
  int32_t ModuleReferences() {
    return static_cast<TKDBModule*>(Session->ReadConfig()->ReadModules()->FindByName(u"Source", true))
        ->ReadModuleInstanceCount();
  }
};

TEST_P(Migrations, BuildEveryObjectWithOrWithoutItsRows) {
  const Library& library = GetParam();
  // With the objects' own list, copying rows only into tables is what lets the view pass.
  Sql(u"MIGRATE DATABASE FROM Legacy WITH DATA");
  for (const auto& [table, rows] : library.Tables) EXPECT_EQ(RowCount(table), rows) << ToUtf8(table);
  EXPECT_EQ(Query(u"SELECT COUNT(*) FROM \"" + library.View + u"\""),
            std::vector<std::string>{std::to_string(library.ViewRows)});
  EXPECT_TRUE(HasIndex());
  EXPECT_EQ(ModuleReferences(), 0);

  Sql(u"DROP VIEW \"" + library.View + u"\"");
  for (const auto& [table, rows] : library.Tables) Sql(u"DROP TABLE \"" + table + u"\"");
  for (const KString& clause : {KString(u" WITH NO DATA"), KString()}) {
    Sql(u"MIGRATE DATABASE FROM Legacy" + clause);
    for (const auto& [table, rows] : library.Tables) EXPECT_EQ(RowCount(table), 0) << ToUtf8(table + clause);
    EXPECT_TRUE(HasView(library.View));
    EXPECT_TRUE(HasIndex());
    Sql(u"DROP VIEW \"" + library.View + u"\"");
    for (const auto& [table, rows] : library.Tables) Sql(u"DROP TABLE \"" + table + u"\"");
  }
}

TEST_P(Migrations, AStartTableSkipsTheObjectsBeforeItAndStillMakesTheViews) {
  const Library& library = GetParam();
  const KString& second = library.Tables[1].first;
  Sql(u"MIGRATE DATABASE FROM Legacy WITH DATA START AT TABLE \"" + second + u"\"");
  EXPECT_EQ(RowCount(library.Tables[0].first), -1);
  EXPECT_EQ(RowCount(second), library.Tables[1].second);
  EXPECT_TRUE(HasView(library.View));
  EXPECT_TRUE(HasIndex());
}

TEST_P(Migrations, AStopThroughProgressEndsAfterTheCurrentRowWithoutAnError) {
  const Library& library = GetParam();
  Session->WriteWantProgress(true);
  Session->WriteProgressInterval(0);
  Session->WriteOnProgress([](int32_t, bool& Continue) { Continue = false; });
  std::vector<std::string> messages;
  Session->WriteOnStatusMessage([&](const KString& Msg) { messages.push_back(ToUtf8(Msg)); });
  Sql(u"MIGRATE DATABASE FROM Legacy WITH DATA");
  Session->WriteOnProgress(nullptr);
  Session->WriteOnStatusMessage(nullptr);
  ASSERT_FALSE(messages.empty());
  EXPECT_NE(messages.back().find("The migrate of the database Meet did not complete"), std::string::npos)
      << messages.back();
  EXPECT_EQ(RowCount(library.Tables[0].first), 1);
  // Nothing after the stop: the other table's rows (or the table itself) and the index.
  EXPECT_LE(RowCount(library.Tables[1].first), 0);
  EXPECT_FALSE(HasIndex());
  EXPECT_EQ(ModuleReferences(), 0);
}

TEST_P(Migrations, RefusalsLeaveTheModuleClosed) {
  struct Case {
    const char* What;
    KString Statement;
    const char* Code;
  };
  const Case cases[] = {
      {"no such migrator", u"MIGRATE DATABASE FROM Nowhere", "401@"},
      {"no such parameter", u"MIGRATE DATABASE FROM Legacy USING Nothing = 'x'", "401@"},
      {"inside a transaction", u"MIGRATE DATABASE FROM Legacy", "404@"},
  };
  for (const Case& c : cases) {
    const bool transaction = c.Code == std::string("404@");
    if (transaction) Database->StartTransaction({}, -1);
    const std::string refusal = Refusal([&] { Sql(c.Statement); });
    if (transaction) Database->Rollback();
    EXPECT_EQ(refusal.substr(0, 4), c.Code) << c.What << ": " << refusal;
    EXPECT_EQ(ModuleReferences(), 0) << c.What;
    EXPECT_EQ(RowCount(GetParam().Tables[0].first), -1) << c.What;
  }
}

TEST_P(Migrations, UsingValuesGoToTheModulesParametersOfThatName) {
  const std::string refusal = Refusal([&] { Sql(u"MIGRATE DATABASE FROM Legacy USING source = 'old'"); });
  EXPECT_EQ(refusal, GetParam().TakesSource ? "none" : "401@0:0 The parameter source does not exist")
      << refusal;
  EXPECT_EQ(ModuleReferences(), 0);
}

INSTANTIATE_TEST_SUITE_P(Libraries, Migrations, ::testing::Values(Objects, Tables),
                         [](const ::testing::TestParamInfo<Library>& Info) {
                           return std::string(Info.param.Name);
                         });

}  // namespace migrate
}  // namespace kdb::testing
