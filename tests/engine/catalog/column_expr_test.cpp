// Generate, compute and default expressions of columns: what they reference once compiled,
// the referencing columns the list links from that, renames that rewrite the stored text, and
// the reference lists staying within the list when columns leave or definitions are copied.
#include <gtest/gtest.h>

#include "column_fixture.h"
#include "engine/sql/kdbexpr_parser.h"
#include "engine/sql/kdbexpr_validator.h"

using namespace kdb;
using namespace kdb::testing;

namespace {

// A table outside any catalog, as query results and cursors have them: its column list brings
// the session's parser and validator, and ids are given by hand.
class ColumnExprTest : public ::testing::Test {
 protected:
  // The null catalog keeps this table outside any schema, so its column list cannot find a parser
  // or validator through one and is handed both here. They must be in place before a test compiles
  // the list.
  ColumnExprTest() : Table(&Config, nullptr, u"T") {
    Table.Columns.WriteParser(&Parser);
    Table.Columns.WriteValidater(&Validater);
    Add(u"__RowID", DataTypeInteger)->WriteHidden(true);
  }

  // The count is read after the add, so an id is the list position plus one: __RowID gets 1 at
  // position 0, and the first column a test adds gets 2 at position 1.
  TKDBColumn* Add(KStringView Name, int32_t DataType) {
    TKDBColumn* column = Table.AddColumn(Name, DataType);
    column->WriteID(Table.Columns.ReadCount());
    return column;
  }
  // Stores the text without compiling it. References and tokens appear once the test calls Compile
  // on the list, so columns can be set up before anything is resolved.
  TKDBColumn* Computed(KStringView Name, KStringView Text) {
    TKDBColumn* column = Add(Name, DataTypeInteger);
    column->WriteComputed(true);
    column->ReadComputeExpr()->WriteExpression(Text);
    return column;
  }

  // A null list and an empty one both give an empty string, so a test that must tell them apart
  // compares the pointer with nullptr instead.
  static std::string Names(const TKDBRowColumns* Columns) {
    std::string text;
    for (int32_t index = 0; Columns != nullptr && index < Columns->ReadCount(); ++index)
      text += (text.empty() ? "" : ",") + ToUtf8(Columns->GetColumn(index)->ReadName());
    return text;
  }

  // Table is declared last and therefore destroyed first, while the configuration, parser and
  // validator it was given still exist.
  SampleConfig Config;
  TKDBExprParser Parser;
  TKDBExprValidater Validater;
  SampleTable Table;
};

}  // namespace

TEST_F(ColumnExprTest, CompiledExpressionsListTheirColumnsAndTheListLinksTheOtherWay) {
  TKDBColumn* a = Add(u"A", DataTypeInteger);
  TKDBColumn* b = Add(u"B", DataTypeInteger);
  // A appears twice in the text to show that a repeated reference is listed once. The ids are A 2,
  // B 3, C 4 and D 5.
  TKDBColumn* c = Computed(u"C", u"A + B * 2 + A");
  // References are direct: D lists C but not the A and B that C itself uses.
  TKDBColumn* d = Computed(u"D", u"ABS(C)");
  Table.Columns.Compile();

  EXPECT_EQ(Names(c->ReadReferencedColumns()), "A,B") << "sorted by id, without repeats";
  EXPECT_FALSE(c->ReadReferencesFunctions());
  EXPECT_EQ(Names(d->ReadReferencedColumns()), "C");
  EXPECT_TRUE(d->ReadReferencesFunctions());
  EXPECT_EQ(Names(a->ReadReferencingColumns()), "C");
  EXPECT_EQ(Names(b->ReadReferencingColumns()), "C");
  EXPECT_EQ(Names(c->ReadReferencingColumns()), "D");
  EXPECT_EQ(d->ReadReferencingColumns(), nullptr) << "rows see no list where nothing refers to the column";
  EXPECT_NE(c->ReadComputeTokens(), nullptr) << "rows evaluate the compiled tree";
  EXPECT_EQ(a->ReadComputeTokens(), nullptr);

  c->Decompile();
  EXPECT_EQ(Names(c->ReadReferencedColumns()), "");
  EXPECT_EQ(a->ReadReferencingColumns(), nullptr) << "a decompiled column no longer refers to A";
  EXPECT_EQ(c->ReadComputeTokens(), nullptr);
}

TEST_F(ColumnExprTest, AGeneratedColumnDoesNotListItself) {
  Add(u"A", DataTypeInteger);
  TKDBColumn* g = Add(u"G", DataTypeInteger);
  g->WriteGenerated(true);
  // The text names its own column. It must still compile, but a self-reference would make G its
  // own dependent, so just A is listed.
  g->ReadGenerateExpr()->WriteExpression(u"G + A");
  Table.Columns.Compile();
  EXPECT_TRUE(g->ReadGenerateExpr()->ReadCompiled());
  EXPECT_EQ(Names(g->ReadReferencedColumns()), "A");
}

TEST_F(ColumnExprTest, GeneratedExpressionsOfAListWithoutTableStayUncompiled) {
  // No parent is written to this list. The parser and validator are set all the same, so the
  // absent table is what keeps the expression uncompiled.
  TKDBColumns loose(&Config, nullptr);
  loose.WriteParser(&Parser);
  loose.WriteValidater(&Validater);
  std::unique_ptr<TKDBColumn> g = loose.GetNewObjectAs<TKDBColumn>();
  g->WriteName(u"G");
  g->WriteDataType(DataTypeInteger);
  g->WriteGenerated(true);
  // A constant needs no column to resolve, so a name that cannot be found is ruled out as the
  // reason.
  g->ReadGenerateExpr()->WriteExpression(u"1");
  TKDBColumn* added = loose.Add(std::move(g));
  loose.Compile();
  EXPECT_FALSE(added->ReadGenerateExpr()->ReadCompiled());
}

TEST_F(ColumnExprTest, ErrorsOfTheTextNameTheColumnExpression) {
  Add(u"A", DataTypeInteger);
  // Nope starts at the fifth character of the text, after "A", a blank, "+" and another blank.
  // That is the column the message reports.
  TKDBColumn* c = Computed(u"C", u"A + Nope");
  RaisedError error = ErrorOf([&] { Table.Columns.Compile(); });
  EXPECT_EQ(error.Code, 700);
  // Searching backwards from position 0 can match just at the start, so this is a prefix test that
  // leaves the rest of the message open.
  EXPECT_EQ(
      error.Message.rfind("An error was found in the C computed column expression at line 1 and column 5", 0),
      0u)
      << error.Message;
  EXPECT_FALSE(c->ReadComputeExpr()->ReadCompiled());
}

TEST_F(ColumnExprTest, RenamingAReferencedColumnRewritesTheStoredText) {
  TKDBColumn* a = Add(u"A", DataTypeInteger);
  Add(u"B", DataTypeInteger);
  // The lower-case a still resolves to column A, and the rename then replaces it with the new name
  // exactly as given.
  TKDBColumn* c = Computed(u"C", u"a + B");
  TKDBColumn* d = Computed(u"D", u"B * 2");
  Table.Columns.Compile();
  // The new name is passed in because the column still carries its old one. This call rewrites the
  // texts that refer to the column and leaves the column's own name to the caller.
  Table.Columns.ReferencedObjectRenamed(a, u"Alpha");
  EXPECT_EQ(c->ReadComputeExpr()->ReadExpression(), u"Alpha + B");
  EXPECT_EQ(d->ReadComputeExpr()->ReadExpression(), u"B * 2") << "D does not refer to A";
}

TEST_F(ColumnExprTest, ReferencesNeverOutliveTheColumnsTheyName) {
  TKDBColumn* a = Add(u"A", DataTypeInteger);
  TKDBColumn* b = Add(u"B", DataTypeInteger);
  TKDBColumn* c = Computed(u"C", u"A + B");
  Table.Columns.Compile();

  // A copy of the list refers to its own columns, not to those it was copied from.
  SampleTable copy(&Config, nullptr, u"T2");
  copy.Columns.Assign(&Table.Columns, true);
  // Position 3 is C, after __RowID, A and B.
  auto* copiedC = copy.Columns.GetColumn(3);
  ASSERT_EQ(copiedC->ReadReferencedColumns()->ReadCount(), 2);
  // Pointers are compared, not names: both lists have a column called A, so names would match even
  // if the copy still referred to the source list.
  EXPECT_EQ(copiedC->ReadReferencedColumns()->GetColumn(0), copy.Columns.GetColumn(1));
  EXPECT_EQ(copy.Columns.GetColumn(1)->ReadReferencingColumns()->GetColumn(0), copiedC);

  // A column that leaves the list leaves every reference list with it.
  Table.Columns.Remove(b);
  // Remove hands ownership back to the caller. With b destroyed, an entry left in a reference list
  // would make the checks below read freed memory.
  delete b;
  EXPECT_EQ(Names(c->ReadReferencedColumns()), "A");
  EXPECT_EQ(Names(a->ReadReferencingColumns()), "C");
}

namespace {

// Column expressions inside a catalog resolve through it with the configuration's tools.
class ColumnCatalogExprTest : public CatalogTest {
 protected:
  ColumnCatalogExprTest() {
    Config.WriteParser(&Parser);
    Config.WriteValidater(&Validater);
  }
  // Parser and Validater are destroyed before the base fixture's Config and Catalog, so the
  // configuration must let go of them first.
  ~ColumnCatalogExprTest() override {
    Config.WriteParser(nullptr);
    Config.WriteValidater(nullptr);
  }
  TKDBExprParser Parser;
  TKDBExprValidater Validater;
};

}  // namespace

TEST_F(ColumnCatalogExprTest, ReferencedColumnsKnowTheirDependentsAndRenames) {
  TKDBColumn* a = Table->AddColumn(u"A", DataTypeInteger);
  TKDBColumn* b = Table->AddColumn(u"B", DataTypeInteger);
  TKDBColumn* c = Table->AddColumn(u"C", DataTypeInteger);
  c->WriteComputed(true);
  c->ReadComputeExpr()->WriteExpression(u"A + 1");
  TKDBColumn* d = Table->AddColumn(u"D", DataTypeInteger);
  d->WriteDefaulted(true);
  d->ReadDefaultExpr()->WriteExpression(u"B * 2");
  // The schema now owns the table, but Table and the column pointers stay valid as borrowed
  // pointers.
  AttachTable();
  Table->Columns.Compile();
  ASSERT_TRUE(c->ReadComputeExpr()->ReadCompiled());
  EXPECT_EQ(c->ReadReferencedColumns()->GetColumn(0), a);
  // Columns named by a default are kept in a list apart from those of the compute expression.
  EXPECT_EQ(d->ReadReferencedDefaultColumns()->GetColumn(0), b);

  a->UpdateDependencies();
  ASSERT_TRUE(a->ReadHasDependencies());
  EXPECT_EQ(a->ReadDependencies()->GetConfigObject(0), c);
  b->UpdateDependencies();
  ASSERT_TRUE(b->ReadHasDependencies());
  EXPECT_EQ(b->ReadDependencies()->GetConfigObject(0), d) << "defaults count as references too";

  // Cleared so that the later check sees what renaming A did, not what the setup did.
  Catalog.WriteModified(false);
  // Dependents are rewritten while the column still has its old name, and WriteName follows.
  a->AlterDependencies(u"Alpha");
  a->WriteName(u"Alpha");
  EXPECT_EQ(c->ReadComputeExpr()->ReadExpression(), u"Alpha + 1");
  EXPECT_TRUE(Catalog.ReadModified());
  // Here the column itself is not renamed, which shows that the text of D is changed by
  // AlterDependencies alone.
  b->AlterDependencies(u"Beta");
  EXPECT_EQ(d->ReadDefaultExpr()->ReadExpression(), u"Beta * 2");
}
