// Views over stored tables: the query compiles through the catalog, the columns and
// updateability follow the query's result, and renaming a table rewrites the query text.
#include <gtest/gtest.h>

#include "engine/base/kdbtypefunc.h"
#include "engine/catalog/kdbconfig_schema.h"
#include "engine/catalog/kdbconfig_view.h"
#include "engine/sql/kdbexpr_parser.h"
#include "table_fixture.h"
#include "tests/engine/catalog/catalog_fakes.h"

namespace kdb::testing {
namespace {

// Builds a catalog that holds one stored table, ScoreB, and checks how views over it compile,
// rebuild and follow a rename. Each test adds its views through AddView, which hands the fixture's
// parser, validater and builder to the view's definition before the query text, and then reads the
// outcome from the view's columns, references or text. Tests that look at the catalog's modified
// flag clear it after their setup, so the flag shows only what the step under test did.
class ViewQueryTest : public ::testing::Test {
 protected:
  ViewQueryTest() : Config(nullptr), Catalog(&Config) {
    Catalog.WriteVersion(KDBCatalogVersion);
    TKDBSchemaList* tables = Catalog.ReadDefaultSchema()->ReadTables();
    std::unique_ptr<TKDBConfigObject> item = tables->GetNewObject();
    auto* table = static_cast<TKDBBaseTable*>(item.get());
    table->WriteName(u"ScoreB");
    table->CreateSystemColumns();
    AddTableColumn(*table, u"Name", DataTypeCharacter, 20);
    AddTableColumn(*table, u"Points", DataTypeInteger);
    table->CheckForPrimaryKeyConstraint();
    // The list takes ownership and item is empty afterwards. ScoreB is the borrowed pointer that
    // Add returns, valid as long as the catalog keeps the table.
    ScoreB = static_cast<TKDBBaseTable*>(tables->Add(std::move(item)));
  }

  // A view of the Default schema over Query, added; borrowed.
  TKDBView* AddView(KStringView Name, KStringView Query) {
    TKDBSchemaList* views = Catalog.ReadDefaultSchema()->ReadViews();
    std::unique_ptr<TKDBConfigObject> item = views->GetNewObject();
    auto* view = static_cast<TKDBView*>(item.get());
    view->WriteName(Name);
    TKDBViewDefinition* definition = view->ReadDefinitionExpr();
    // The three helpers go in before WriteDefinition, so the definition has them by the time it
    // holds a query. They are shared by the views of a test and stay owned by the fixture.
    definition->WriteParser(&Parser);
    definition->WriteValidater(&Validater);
    definition->WriteBuilder(&Builder);
    view->WriteDefinition(Query);
    return static_cast<TKDBView*>(views->Add(std::move(item)));
  }

  static std::vector<std::string> VisibleColumns(TKDBView* View) {
    std::vector<std::string> names;
    for (TKDBConfigObject* column : View->ReadColumns()->Items())
      if (!column->ReadHidden()) names.push_back(ToUtf8(column->ReadName()));
    return names;
  }

  // Members are built in this order and destroyed in reverse. Catalog receives the address of
  // Config, so Config comes first, and Catalog goes before the helpers that its view definitions
  // point to.
  TKDBConfig Config;
  TKDBExprParser Parser;
  TKDBExprValidater Validater;
  TKDBExprBuilder Builder;
  TKDBCatalog Catalog;
  TKDBBaseTable* ScoreB = nullptr;
};

TEST_F(ViewQueryTest, ColumnsAndUpdateabilityFollowTheQuery) {
  TKDBView* all = AddView(u"AllScores", u"SELECT * FROM ScoreB");
  TKDBView* grouped = AddView(u"PerName", u"SELECT Name, COUNT(*) AS Dives FROM ScoreB GROUP BY Name");
  // No Compile call follows in this part, so the reads below must deliver the query's result by
  // themselves.
  Catalog.WriteModified(false);

  EXPECT_TRUE(all->ReadUpdateable());
  EXPECT_EQ(VisibleColumns(all), (std::vector<std::string>{"Name", "Points"}));
  // A grouped row stands for several stored rows, so an update of it would have no single target.
  EXPECT_FALSE(grouped->ReadUpdateable());
  EXPECT_EQ(VisibleColumns(grouped), (std::vector<std::string>{"Name", "Dives"}));
  // The rebuild on compile leaves the catalog unmodified.
  EXPECT_FALSE(Catalog.ReadModified());
  EXPECT_EQ(all->ReadReferencedTables()->ReadCount(), 1);
  // The comparison is by pointer: the view refers to the catalog's own table object, not to a
  // copy.
  EXPECT_EQ(all->ReadReferencedTables()->GetObject(0), ScoreB);
  // An updateable view takes no index.
  EXPECT_EQ(CaughtError([&] { all->CheckIndexable(); }).ErrorCode(), 902);

  // After the table gains a column the decompiled view rebuilds on its next compile.
  AddTableColumn(*ScoreB, u"Judge", DataTypeInteger);
  all->Decompile();
  Catalog.WriteModified(false);
  all->Compile();
  EXPECT_EQ(VisibleColumns(all), (std::vector<std::string>{"Name", "Points", "Judge"}));
  EXPECT_FALSE(Catalog.ReadModified());
}

TEST_F(ViewQueryTest, DerivedTablesBecomeTemporaryViews) {
  TKDBView* derived =
      AddView(u"Derived", u"SELECT Name FROM (SELECT Name, COUNT(*) AS N FROM ScoreB GROUP BY Name) AS D");
  Catalog.WriteModified(false);
  derived->Compile();
  // N exists only inside the derived table D and must not surface among the outer query's columns.
  EXPECT_EQ(VisibleColumns(derived), (std::vector<std::string>{"Name"}));
  EXPECT_FALSE(Catalog.ReadModified());
}

TEST_F(ViewQueryTest, TableChangesDecompileTheViewsThatUseIt) {
  TKDBView* all = AddView(u"AllScores", u"SELECT Name FROM ScoreB");
  TKDBView* other = AddView(u"Constant", u"SELECT 1 AS One");
  // Both views must be compiled first, or the check that AllScores is no longer compiled would
  // prove nothing. Constant reads no table and is the control.
  all->Compile();
  other->Compile();
  ScoreB->DecompileDependentViews();
  EXPECT_FALSE(all->ReadDefinitionExpr()->ReadCompiled());
  EXPECT_TRUE(other->ReadDefinitionExpr()->ReadCompiled());

  // Lock order follows the slots.
  all->WriteLockSlot(9);
  other->WriteLockSlot(2);
  ScoreB->WriteLockSlot(5);
  TKDBSelectedConfigObjects tables(&Config);
  for (TKDBConfigObject* item : {static_cast<TKDBConfigObject*>(all), static_cast<TKDBConfigObject*>(ScoreB),
                                 static_cast<TKDBConfigObject*>(other)})
    tables.Add(item);
  // The objects go in with slots 9, 5 and 2, so the sort has to reverse them: Constant with 2
  // first, ScoreB with 5 in the middle, AllScores with 9 last.
  SortByLockSlot(tables);
  EXPECT_EQ(tables.GetObject(0), other);
  EXPECT_EQ(tables.GetObject(2), all);
}

TEST_F(ViewQueryTest, RenamingATableRewritesTheQueriesThatNameIt) {
  TKDBView* all = AddView(u"AllScores", u"SELECT Name FROM ScoreB");
  TKDBView* other = AddView(u"Constant", u"SELECT 1 AS One");
  all->Compile();
  other->Compile();
  Catalog.WriteModified(false);
  // ScoreB itself keeps its name here. The call gets the table and the future name, and only the
  // view's text is checked.
  all->ReferencedObjectRenamed(ScoreB, u"Scores");
  other->ReferencedObjectRenamed(ScoreB, u"Scores");
  // Searching for the names leaves the layout of the rewritten text open, while the unrelated view
  // must keep its text exactly.
  EXPECT_NE(ToUtf8(all->ReadDefinition()).find("Scores"), std::string::npos) << ToUtf8(all->ReadDefinition());
  EXPECT_EQ(ToUtf8(all->ReadDefinition()).find("ScoreB"), std::string::npos);
  EXPECT_EQ(ToUtf8(other->ReadDefinition()), "SELECT 1 AS One");
  EXPECT_TRUE(Catalog.ReadModified());
}

TEST_F(ViewQueryTest, AQueryThatDoesNotCompileRaisesAndKeepsTheCatalogFlag) {
  // Adding the view must succeed although ScoreB has no column Missing; the error is expected from
  // Compile.
  TKDBView* broken = AddView(u"Broken", u"SELECT Missing FROM ScoreB");
  Catalog.WriteModified(false);
  EXPECT_NE(CaughtError([&] { broken->Compile(); }).ErrorCode(), 0);
  EXPECT_FALSE(Catalog.ReadModified());
}

}  // namespace
}  // namespace kdb::testing
