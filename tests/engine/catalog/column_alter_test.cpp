// The ALTER TABLE steps a changed column definition needs, and what a structural change does
// to the indexes and constraints that depend on the column.
#include <gtest/gtest.h>

#include <functional>

#include "column_fixture.h"
#include "engine/sql/kdbexpr_parser.h"
#include "engine/sql/kdbexpr_validator.h"

using namespace kdb;
using namespace kdb::testing;

namespace {

std::string StatesText(TKDBAlterStates States) {
  // The position in this array is the numeric value of the state, so a new TKDBAlterState member
  // needs its name at the same place. The loop below reads up to asRebuildIndex, and a shorter
  // array would be read past its end.
  static const char* const names[] = {"Rebuild",
                                      "RebuildAll",
                                      "RebuildRows",
                                      "RebuildIndexes",
                                      "RebuildAllIndexes",
                                      "RebuildUpdates",
                                      "IdentityColumnsAltered",
                                      "ColumnsAltered",
                                      "ColumnAdded",
                                      "ColumnAltered",
                                      "ColumnDropped",
                                      "IndexesAltered",
                                      "IndexesDropped",
                                      "ConstraintsAltered",
                                      "KeyConstraintAdded",
                                      "KeyConstraintAltered",
                                      "KeyConstraintDropped",
                                      "CheckConstraintAdded",
                                      "CheckConstraintAltered",
                                      "CheckConstraintDropped",
                                      "IndexAltered",
                                      "RebuildIndex"};
  std::string text;
  // Runs in enum order, so the text does not show the order in which steps were added. States
  // holding RebuildRows and Rebuild always give "Rebuild,RebuildRows", which lets the tests
  // compare plain strings.
  for (int32_t state = 0; state <= asRebuildIndex; ++state)
    if (States.Contains(static_cast<TKDBAlterState>(state)))
      text += (text.empty() ? "" : ",") + std::string(names[state]);
  return text;
}

// The table has a text column, Name, and an integer column, Score, so a test can hang an index or
// constraint on one and use the other as a control.
class ColumnAlterTest : public CatalogTest {
 protected:
  ColumnAlterTest() {
    Name = Table->AddColumn(u"Name", DataTypeCharacter, SubTypeVarying, 20);
    Score = Table->AddColumn(u"Score", DataTypeInteger);
    AttachTable();
  }

  // The state of Column after Change, against its definition before.
  TKDBAlterStates AlterStateOf(TKDBColumn* Column, const std::function<void(TKDBColumn&)>& Change) {
    // The copy is made by the column list, so it has the list's item type and the cast below
    // holds. It is not added to the table and is freed on return.
    std::unique_ptr<TKDBConfigObject> item = Table->Columns.GetNewObject();
    auto* old = static_cast<TKDBColumn*>(item.get());
    // Must come before Change, or old and new would be equal. Column itself stays changed
    // afterwards, so a second call on it starts from the new definition.
    old->Assign(Column, false);
    Change(*Column);
    return Column->GetAlterState(old);
  }

  SampleConstraint* AddConstraint(int32_t Type, TKDBColumn* Column) {
    // The fixture owns the constraint and the table's list gets a bare pointer. Holding
    // unique_ptrs keeps that pointer valid when the vector grows and moves its elements.
    Constraints.push_back(
        std::make_unique<SampleConstraint>(&Config, Type, std::vector<int32_t>{Column->ReadID()}));
    Table->Constraints.Add(Constraints.back().get());
    return Constraints.back().get();
  }

  TKDBColumn* Name = nullptr;
  TKDBColumn* Score = nullptr;
  std::vector<std::unique_ptr<SampleConstraint>> Constraints;
};

}  // namespace

TEST_F(ColumnAlterTest, ACollationChangeRebuildsDependentIndexesButNoRows) {
  TKDBIndex* plain = Table->AddIndex(u"ByName", IndexTypeIndex, {u"Name"});
  TKDBIndex* text = Table->AddIndex(u"Words", IndexTypeText, {u"Name"});
  TKDBIndex* other = Table->AddIndex(u"ByScore", IndexTypeIndex, {u"Score"});
  SampleConstraint* key = AddConstraint(ConstraintTypeUnique, Name);
  // GetAlterState does more than compute steps: it also marks the dependent indexes and
  // constraints as altered and updates the collation of key columns, which the lines below check.
  TKDBAlterStates states = AlterStateOf(Name, [](TKDBColumn& Column) { Column.WriteCollation(1031); });
  // RebuildRows is missing because a collation changes how values are ordered, not how they are
  // stored, while the index order does depend on it.
  EXPECT_EQ(StatesText(states),
            "Rebuild,RebuildIndexes,ColumnsAltered,ColumnAltered,IndexesAltered,ConstraintsAltered,"
            "KeyConstraintAltered");
  EXPECT_TRUE(plain->ReadAltered());
  EXPECT_TRUE(text->ReadAltered());
  // The index on Score does not use the changed column and must stay untouched.
  EXPECT_FALSE(other->ReadAltered());
  EXPECT_TRUE(key->Altered);
  EXPECT_EQ(plain->ReadIndexColumns()->GetIndexColumn(0)->ReadCollation(), 1031)
      << "a key column with the default collation follows the column";
  // The text index takes the new collation but keeps ignoring case, so the flag is combined with
  // 1031.
  EXPECT_EQ(text->ReadIndexColumns()->GetIndexColumn(0)->ReadCollation(), 1031 | CollationIgnoreCase);
}

TEST_F(ColumnAlterTest, StepsByKindOfChange) {
  struct Case {
    const char* what;
    std::function<void(TKDBColumn&)> change;
    std::string states;
  };
  // The expected steps differ in whether stored rows are touched. A longer text column or one that
  // becomes computed needs its rows rebuilt; a description or NOT NULL does not. NOT NULL counts
  // as a check constraint change, although the table has no constraint object.
  const Case cases[] = {
      {"description only", [](TKDBColumn& Column) { Column.WriteDescription(u"new"); },
       "ColumnsAltered,ColumnAltered"},
      {"length", [](TKDBColumn& Column) { Column.WriteLength(30); },
       "Rebuild,RebuildRows,ColumnsAltered,ColumnAltered"},
      {"NOT NULL", [](TKDBColumn& Column) { Column.WriteRequired(true); },
       "ColumnsAltered,ColumnAltered,ConstraintsAltered,CheckConstraintAltered"},
      {"now computed", [](TKDBColumn& Column) { Column.WriteComputed(true); },
       "Rebuild,RebuildRows,ColumnsAltered,ColumnAltered"},
  };
  for (const Case& c : cases) {
    // Makes a new table per case, so no change carries over to the next. It has no indexes, which
    // is why no index steps appear.
    SampleTable scratch(&Config, &Catalog, u"S");
    TKDBColumn* column = scratch.AddColumn(u"Name", DataTypeCharacter, SubTypeVarying, 20);
    std::unique_ptr<TKDBConfigObject> item = scratch.Columns.GetNewObject();
    auto* old = static_cast<TKDBColumn*>(item.get());
    // Takes the copy by hand, because AlterStateOf works on the fixture's table and not on this
    // one.
    old->Assign(column, false);
    c.change(*column);
    EXPECT_EQ(StatesText(column->GetAlterState(old)), c.states) << c.what;
  }
}

TEST_F(ColumnAlterTest, ATypeChangeAltersCheckConstraintsOnTheColumn) {
  // No index is defined on Score, so the type change yields row and constraint steps but no index
  // steps. Compare the unique constraint in the collation test, which gives KeyConstraintAltered.
  SampleConstraint* check = AddConstraint(ConstraintTypeCheck, Score);
  TKDBAlterStates states =
      AlterStateOf(Score, [](TKDBColumn& Column) { Column.WriteDataType(DataTypeBigInt); });
  EXPECT_EQ(StatesText(states),
            "Rebuild,RebuildRows,ColumnsAltered,ColumnAltered,ConstraintsAltered,CheckConstraintAltered");
  EXPECT_TRUE(check->Altered);
}

TEST_F(ColumnAlterTest, ComputedAndGeneratedExpressions) {
  // Finding dependents compiles the table's expressions.
  TKDBExprParser parser;
  TKDBExprValidater validater;
  // The expression receives both tools by address, so they are declared in the test body and
  // outlive every call made here. The tools are set before an expression is written.
  auto tools = [&](TKDBCompiledExpr* Expr) {
    Expr->WriteParser(&parser);
    Expr->WriteValidater(&validater);
  };
  Score->WriteComputed(true);
  tools(Score->ReadComputeExpr());
  // Score already has the expression "1" when AlterStateOf takes its copy, so the change to "2" is
  // the only difference between the two definitions.
  Score->ReadComputeExpr()->WriteExpression(u"1");
  EXPECT_EQ(StatesText(AlterStateOf(
                Score, [](TKDBColumn& Column) { Column.ReadComputeExpr()->WriteExpression(u"2"); })),
            "ColumnsAltered,ColumnAltered")
      << "a new compute expression alone stores nothing new";

  TKDBColumn* stamp = Table->AddColumn(u"Stamp", DataTypeInteger);
  stamp->WriteGenerated(true);
  tools(stamp->ReadGenerateExpr());
  stamp->ReadGenerateExpr()->WriteExpression(u"1");
  // The two old positions differ on purpose, 3 here and 5 in the copy, to show which one is left
  // after GetAlterState.
  stamp->WriteOldPosition(3);
  std::unique_ptr<TKDBConfigObject> item = Table->Columns.GetNewObject();
  auto* old = static_cast<TKDBColumn*>(item.get());
  old->Assign(stamp, false);
  // Set after Assign, so that the copied definition cannot overwrite it.
  old->WriteOldPosition(5);
  EXPECT_EQ(StatesText(stamp->GetAlterState(old)), "ColumnsAltered,ColumnAltered");
  // With the expression unchanged the values can be carried over, so the column takes its old
  // position, 5, from the earlier definition and drops its own 3.
  EXPECT_EQ(stamp->ReadOldPosition(), 5);
  stamp->ReadGenerateExpr()->WriteExpression(u"2");
  // The copy still holds "1" against the new "2". Unlike a computed column, a generated one stores
  // its values, so the rows have to be rebuilt.
  EXPECT_EQ(StatesText(stamp->GetAlterState(old)), "Rebuild,RebuildRows,ColumnsAltered,ColumnAltered");
  EXPECT_EQ(stamp->ReadOldPosition(), -1) << "a new generate expression makes every value afresh";
}

TEST_F(ColumnAlterTest, CompressionCountsForLargeObjectsOnly) {
  TKDBColumn* notes = Table->AddColumn(u"Notes", DataTypeLargeObject, SubTypeCLOB);
  // No index or constraint uses Notes, so the steps are the same as for a changed length: the rows
  // are rebuilt and nothing else follows.
  EXPECT_EQ(StatesText(AlterStateOf(notes, [](TKDBColumn& Column) { Column.WriteBlobCompression(5); })),
            "Rebuild,RebuildRows,ColumnsAltered,ColumnAltered");
}
