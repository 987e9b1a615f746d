// Plan text: conditions written one to a line with the optimizer's annotation after each (scan
// kind, counts and costs, partial-length matches, index hints), and nothing of it outside plan
// mode.
#include <gtest/gtest.h>

#include "tests/engine/sql/builder_helpers.h"

using namespace kdb;
using namespace kdb::testing_tokens;

namespace {

// The optimiser's choices the plans below are written from; each test starts with none (a
// freed node's address may come back as another node).
TKDBOptimizeChoices& Choices() {
  // The table is shared by the tests of this file and outlives their trees and probes, so the
  // pointer a PlanProbe passes to its builder stays valid.
  static TKDBOptimizeChoices choices;
  return choices;
}

// Plan tests need TEST_F with this fixture: a plain TEST would start with the entries of whichever
// test ran before it.
class BuilderPlan : public ::testing::Test {
 protected:
  void SetUp() override { Choices().Clear(); }
};

// A condition with the choice the optimizer made for it.
TKDBExprToken* Annotated(TKDBExprToken* Condition, int32_t OptimizeType, KStringView OptimizeName,
                         int32_t Count, int64_t Cost, KStringView Hint = u"") {
  // The entry belongs to this very node, so the node annotated must be the one placed in the tree,
  // not an equal copy. ScanLinesByOptimizeType calls Write again for the same node and relies on
  // getting this entry back with its fields kept.
  TKDBNodeChoice& choice = Choices().Write(Condition);
  choice.OptimizeType = OptimizeType;
  choice.OptimizeName = KString(OptimizeName);
  choice.OptimizeCount = Count;
  choice.OptimizeCost = Cost;
  choice.OptimizeHintName = KString(Hint);
  // Handing the node back lets calls nest inside Bin, so an AND or OR and each of its sides can
  // carry separate choices.
  return Condition;
}

TKDBExprToken* NameIsSmith() {
  return Bin(toEQ, Col(u"Name"), Str(u"Smith"));
}
TKDBExprToken* CityIsX() {
  return Bin(toEQ, Col(u"City"), Str(u"X"));
}

// Expected costs go through FormatByteSize too, so the tests pin where the size stands in the line
// and not how a byte count is spelled.
std::string Size(int64_t Bytes) {
  return ToUtf8(FormatByteSize(Bytes));
}

struct PlanProbe : TextProbe {
  explicit PlanProbe(bool Costs) {
    // The builder has to read the live table, not a snapshot: AndOrTreatedAsOneAccess annotates
    // its second tree after the probe is built and still expects its hint.
    Builder.WriteChoices(&Choices());
    Builder.WriteIncludePlan(true);
    Builder.WriteIncludePlanCosts(Costs);
  }
};

TEST_F(BuilderPlan, ScanLinesByOptimizeType) {
  struct ScanCase {
    const char* Name;
    int32_t Type;
    // 0 gives the plain scan line; OptimizeIndexScan together with a row scan gives the wording
    // for eliminated index scans.
    int32_t LastType;
    bool Costs;
    std::string Expected;
  };
  // The blank line after the condition is written even when no scan line follows, which is why the
  // partially optimized case expects exactly this text.
  const std::string text = "\"Name\" = 'Smith'\r\n\r\n";
  const std::vector<ScanCase> cases = {
      {"row scan with costs", OptimizeRowScan, 0, true,
       text + "Row scan (Customers): 100 rows, " + Size(2048) + " estimated cost"},
      {"demoted with costs", OptimizeRowScan, OptimizeIndexScan, true,
       text + "Row scan with one or more index scans eliminated due to cost (Customers): 100 rows, " +
           Size(2048) + " estimated cost"},
      {"index scan with costs", OptimizeIndexScan, 0, true,
       text + "Index scan (Customers): 100 keys, " + Size(2048) + " estimated cost"},
      {"row scan", OptimizeRowScan, 0, false, text + "Row scan (Customers)"},
      {"demoted", OptimizeRowScan, OptimizeIndexScan, false,
       text + "Row scan with one or more index scans eliminated due to cost (Customers)"},
      {"index scan", OptimizeIndexScan, 0, false, text + "Index scan (Customers)"},
      {"partially optimized", OptimizePartial, 0, true, text},
  };
  for (const ScanCase& c : cases) {
    TreePtr condition(Annotated(NameIsSmith(), c.Type, u"Customers", 100, 2048));
    // Written for each case, 0 included: the previous tree is freed at the end of its pass, so
    // this node may get the same address and would otherwise inherit that case's last type.
    Choices().Write(condition.get()).LastOptimizeType = c.LastType;
    PlanProbe probe(c.Costs);
    EXPECT_EQ(probe.Expr(condition.get()), c.Expected) << c.Name;
  }
}

TEST_F(BuilderPlan, NoAnnotationWithoutColumnOrName) {
  PlanProbe probe(true);
  // A scan type and a name are not enough: 1 = 1 reads no column, so its choice is not printed.
  // The second tree has a column but an empty name, and prints nothing either.
  TreePtr constants(Annotated(Bin(toEQ, Const(u"1"), Const(u"1")), OptimizeRowScan, u"T", 1, 10));
  EXPECT_EQ(probe.Expr(constants.get()), "1 = 1\r\n\r\n");
  TreePtr unnamed(Annotated(NameIsSmith(), OptimizeRowScan, u"", 1, 10));
  EXPECT_EQ(probe.Expr(unnamed.get()), "\"Name\" = 'Smith'\r\n\r\n");
}

TEST_F(BuilderPlan, PartialLengthMatchPrefixesTheScanLine) {
  TreePtr condition(
      Annotated(Ext(toLIKE, {Col(u"Name"), Str(u"Smi%")}), OptimizeIndexScan, u"C.ByName", 3, 0));
  // The matched length is stored on the node itself, not in its choice. Here 3 is the length of
  // Smi, the part before the wildcard.
  condition->WritePartialLength(3);
  PlanProbe probe(false);
  EXPECT_EQ(probe.Expr(condition.get()),
            "\"Name\" LIKE 'Smi%'\r\n\r\nPartial length match on 3 char(s) Index scan (C.ByName)");
}

TEST_F(BuilderPlan, AndOrWithoutCommonAccessAnnotatesEachSide) {
  // The AND node gets no choice of its own, so each side is written with its own annotation and
  // AND stands alone between them. Only the right side names a hint column, so one hint closes the
  // text.
  TreePtr condition(Bin(toAND, Annotated(NameIsSmith(), OptimizeIndexScan, u"Customers.ByName", 5, 512),
                        Annotated(CityIsX(), OptimizeRowScan, u"Customers", 100, 2048, u"City")));
  PlanProbe probe(true);
  EXPECT_EQ(
      probe.Expr(condition.get()),
      "\"Name\" = 'Smith'\r\n\r\nIndex scan (Customers.ByName): 5 keys, " + Size(512) +
          " estimated cost\r\n\r\nAND\r\n\r\n\"City\" = 'X'\r\n\r\nRow scan (Customers): 100 rows, " +
          Size(2048) +
          " estimated cost\r\n\r\nHint: Create index(es) (Customers) on column(s) City for possible better "
          "performance");
  EXPECT_FALSE(probe.Builder.ReadIncludeLineBreaks()) << "line breaks are restored after the condition";
  EXPECT_TRUE(probe.Builder.ReadIncludePlan());
}

TEST_F(BuilderPlan, AndOrTreatedAsOneAccess) {
  // Both sides row scans of the same table: one line of text, one annotation, one hint.
  TreePtr same(
      Annotated(Bin(toOR, Annotated(NameIsSmith(), OptimizeRowScan, u"Customers", 100, 2048, u"Name"),
                    Annotated(CityIsX(), OptimizeRowScan, u"customers", 100, 2048, u"City")),
                OptimizeRowScan, u"Customers", 100, 4096, u"Name,City"));
  PlanProbe probe(false);
  // Customers and customers differ only in case and still count as one table. The hint is the OR
  // node's own Name,City; the separate hints of the two sides are not repeated.
  EXPECT_EQ(probe.Expr(same.get()),
            "\"Name\" = 'Smith' OR \"City\" = 'X'\r\n\r\nRow scan (Customers)\r\n\r\nHint: Create index(es) "
            "(Customers) on column(s) Name,City for possible better performance");

  // A partially optimized AND over different accesses: no scan line, the hints of its sides.
  TreePtr mixed(Annotated(Bin(toAND, Annotated(NameIsSmith(), OptimizeRowScan, u"Customers", 100, 0, u"Name"),
                              Annotated(CityIsX(), OptimizeIndexScan, u"Customers.ByCity", 4, 0)),
                          OptimizePartial, u"Customers", 4, 0, u"Name"));
  // Four line breaks in a row: two end the condition, the scan line between is left out, and two
  // more lead into the hint.
  EXPECT_EQ(
      probe.Expr(mixed.get()),
      "\"Name\" = 'Smith' AND \"City\" = 'X'\r\n\r\n\r\n\r\nHint: Create index(es) (Customers) on column(s) "
      "Name for possible better performance");
}

TEST_F(BuilderPlan, PlainTextOutsidePlanMode) {
  TreePtr condition(Bin(toAND, Annotated(NameIsSmith(), OptimizeIndexScan, u"Customers.ByName", 5, 512),
                        Annotated(CityIsX(), OptimizeRowScan, u"Customers", 100, 2048, u"City")));
  TextProbe probe;
  // The costs flag alone must change nothing: this probe has neither plan mode nor the choices
  // table set.
  probe.Builder.WriteIncludePlanCosts(true);
  EXPECT_EQ(probe.Expr(condition.get()), "\"Name\" = 'Smith' AND \"City\" = 'X'");
}

TEST_F(BuilderPlan, FilterConditionsInAQuery) {
  TreePtr query(Query());
  AddSelectColumn(query.get(), Col(u"*"));
  AddSource(query.get(), u"Customers");
  SetWhere(query.get(), Annotated(NameIsSmith(), OptimizeIndexScan, u"Customers.ByName", 5, 512));
  PlanProbe probe(false);
  // NoLineBreaks keeps the clauses on one line, but the annotation still brings its own blank
  // line.
  EXPECT_EQ(probe.Query(query.get(), true),
            "SELECT ALL \"*\" FROM \"Customers\" WHERE \"Name\" = 'Smith'\r\n\r\nIndex scan (Customers.ByName)");
}

}  // namespace
