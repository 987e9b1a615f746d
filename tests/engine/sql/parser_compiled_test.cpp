// The compiled expression: text and compile state, the compile sequence and its failure path,
// error reporting, tree installation, comparison, storage, symbol renaming, the release walk,
// the default-name hooks, and the condition preparation of filters (normalization, linked
// columns, bitmaps, optimizer annotations).
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "engine/base/kdbcommon_stream.h"
#include "engine/sql/kdbexpr_builder.h"
#include "tests/engine/sql/parser_test_helpers.h"

using namespace kdb;
using namespace kdb::testing_parser;

namespace {

// A compiled expression that parses its text as one expression with the borrowed parser and
// records what the hooks saw.
class TParsedExpr : public TKDBCompiledExpr {
 public:
  explicit TParsedExpr(KStringView Text,
                       TKDBParseOptions Options = {poAllowTableQualifier, poAllowContains, poAllowQueries})
      : FOptions(Options) {
    WriteParser(&FParser);
    WriteExpression(Text);
  }
  ~TParsedExpr() override { Clear(); }

  KString ReadTypeName() const override { return u"filter expression"; }
  TKDBExprToken* Parse() override {
    ++ParseCount;
    ReadParser()->Initialize(this);
    return ReadParser()->ParseExpr(FOptions).release();
  }
  void Validate() override {
    if (OnValidate) OnValidate(*this);
  }
  void AfterCompile() override { ++AfterCompileCount; }
  void AfterDecompile() override { ++AfterDecompileCount; }
  void ReleaseToken(TKDBExprToken* Token) override { Released.push_back(Dump(Token)); }

  // Index accesses of the optimizer tests: column name -> keys read through its index.
  std::map<KString, int32_t> Indexes;
  int32_t GetRowCount() override { return 1000; }
  int32_t GetRowSize() override { return 100; }
  KString GetPlanTableName() override { return u"t"; }
  void OptimizeCondition(TKDBExprToken* Token) override {
    TKDBCompiledExpr::OptimizeCondition(Token);
    const TKDBExprToken* column =
        Token->ReadTokenType() == ttEXTBINARY ? Token->ReadArgument(0) : Token->ReadLeftToken();
    if (column == nullptr || column->ReadTokenType() != ttCOLUMNREF) return;
    const auto index = Indexes.find(column->ReadName());
    if (index == Indexes.end()) return;
    TKDBNodeChoice& choice = WriteChoice(Token);
    choice.OptimizeType = OptimizeIndexScan;
    choice.OptimizeCount = index->second;
    choice.OptimizeCost = static_cast<int64_t>(index->second) * 10;
    choice.OptimizeName = u"t." + index->first;
  }

  std::function<void(TParsedExpr&)> OnValidate;
  int32_t ParseCount = 0;
  int32_t AfterCompileCount = 0;
  int32_t AfterDecompileCount = 0;
  std::vector<std::string> Released;

 private:
  TKDBExprParser FParser;
  TKDBParseOptions FOptions;
};

// The dump of Token with every AND node's operands in the order Expr arranged them.
std::string ArrangedDump(const TKDBCompiledExpr& Expr, const TKDBExprToken* Token) {
  if (Token == nullptr || Token->ReadTokenType() != ttBINARY || Token->ReadTokenOperator() != toAND)
    return Dump(Token);
  return "(" + ArrangedDump(Expr, Expr.ReadArrangedLeft(Token)) + " AND " +
         ArrangedDump(Expr, Expr.ReadArrangedRight(Token)) + ")";
}

TEST(CompiledExpr, CompilesOnceAndKeepsTheTreeForAnEqualText) {
  TParsedExpr expr(u"a = 1");
  EXPECT_FALSE(expr.ReadCompiled());
  EXPECT_EQ(expr.ReadExpressionLength(), 5);
  expr.Compile();
  ASSERT_TRUE(expr.ReadCompiled());
  EXPECT_EQ(Dump(expr.ReadTokens()), "(COLUMNREF a(-, -) EQ 1:6)");
  EXPECT_EQ(expr.AfterCompileCount, 1);
  expr.Compile();
  expr.WriteExpression(u"a = 1");
  EXPECT_TRUE(expr.ReadCompiled());
  EXPECT_EQ(expr.ParseCount, 1);
  expr.WriteExpression(u"A = 1");
  EXPECT_FALSE(expr.ReadCompiled());
  EXPECT_EQ(expr.ReadTokens(), nullptr);
  EXPECT_EQ(expr.AfterDecompileCount, 1);
  expr.Compile();
  EXPECT_EQ(expr.ParseCount, 2);
}

TEST(CompiledExpr, FailedValidationLeavesNoTree) {
  TParsedExpr expr(u"a = 1");
  expr.OnValidate = [](TParsedExpr& Self) {
    Self.WriteCompiled(false);  // ignored while the compile runs
    Self.RaiseError(u"Invalid expression a found, not here", 1, 1);
  };
  EXPECT_THROW(expr.Compile(), EKDBException);
  EXPECT_FALSE(expr.ReadCompiled());
  EXPECT_EQ(expr.ReadTokens(), nullptr);
  EXPECT_EQ(expr.AfterCompileCount, 0);
  EXPECT_EQ(expr.Released.size(), 3u);  // the failed tree went through the release walk
  // The text is kept, so the same compile fails the same way.
  EXPECT_THROW(expr.Compile(), EKDBException);
  expr.OnValidate = nullptr;
  expr.Compile();
  EXPECT_TRUE(expr.ReadCompiled());
}

TEST(CompiledExpr, SyntaxErrorsCarryTheTypeNameAndPosition) {
  TParsedExpr expr(u"a =\n  = 1");
  try {
    expr.Compile();
    FAIL() << "no error";
  } catch (const EKDBException& e) {
    EXPECT_EQ(e.ErrorCode(), 700);
    EXPECT_EQ(ToUtf8(e.ErrorMsg()),
              "An error was found in the filter expression at line 2 and column 3 (Expected expression but "
              "instead found =)");
    EXPECT_EQ(e.ErrorLine(), 2);
    EXPECT_EQ(e.ErrorColumn(), 3);
  }
  EXPECT_FALSE(expr.ReadCompiled());
  expr.WriteStartLine(12);
  expr.WriteStartColumn(3);
  try {
    expr.Compile();
  } catch (const EKDBException& e) {
    EXPECT_EQ(e.ErrorLine(), 12);
    EXPECT_EQ(e.ErrorColumn(), 3);
    EXPECT_NE(ToUtf8(e.ErrorMsg()).find("at line 12 and column 3"), std::string::npos);
  }
}

TEST(CompiledExpr, BaseHooksParseNothing) {
  TKDBCompiledExpr expr;
  EXPECT_EQ(expr.ReadLineTerm(), u';');
  EXPECT_EQ(ToUtf8(expr.ReadTypeName()), "expression");
  expr.WriteExpression(u"a = 1");
  expr.Compile();
  EXPECT_TRUE(expr.ReadCompiled());
  EXPECT_EQ(expr.ReadTokens(), nullptr);
  EXPECT_FALSE(expr.TableQualifierAllowed());
  EXPECT_EQ(ToUtf8(expr.ReadPlan()), "");
  TKDBExprToken token;
  token.WriteTokenOperator(toEQ);
  expr.ResolveRowColumn(&token);
  EXPECT_EQ(token.ReadTokenOperator(), toNONE);
}

TEST(CompiledExpr, InstalledTreesTakeTheirTextFromTheUpperToken) {
  TKDBExprToken statement;
  statement.WriteTokenConstant(u"a + 1");
  auto* body = new TKDBExprToken;
  body->WriteTokenType(ttCOLUMNREF);
  body->WriteName(u"a");
  statement.AddArgument(body);
  TKDBCompiledExpr expr;
  expr.WriteTokens(body);
  EXPECT_TRUE(expr.ReadCompiled());
  EXPECT_EQ(ToUtf8(expr.ReadExpression()), "a + 1");
  EXPECT_EQ(expr.ReadExpressionLength(), 5);
  EXPECT_NE(expr.ReadTokens(), body);  // an owning expression keeps a copy
  expr.WriteTokens(nullptr);
  EXPECT_FALSE(expr.ReadCompiled());
  EXPECT_EQ(ToUtf8(expr.ReadExpression()), "");
  statement.SetArgument(0, nullptr);
  delete body;
}

TEST(CompiledExpr, CompareIgnoresCaseTrailingBlanksAndLineBreaks) {
  struct Case {
    const char16_t* A;
    const char16_t* B;
    bool Equal;
  };
  const Case cases[] = {
      {u"a = 1", u"A = 1   ", true}, {u"a = 1\r\n\r\n", u"a = 1", true}, {u"a = 1  \r\n", u"a = 1", true},
      {u"a = 1", u"a = 2", false},   {u"a = 1\n", u"a = 1", false},
  };
  for (const Case& c : cases) {
    TKDBCompiledExpr a;
    TKDBCompiledExpr b;
    a.WriteExpression(c.A);
    b.WriteExpression(c.B);
    EXPECT_EQ(a.Compare(b), c.Equal) << ToUtf8(c.A) << " / " << ToUtf8(c.B);
  }
}

TEST(CompiledExpr, AssignCopiesTextAndCompileStateByReference) {
  TParsedExpr source(u"a > 2");
  source.Compile();
  TKDBCompiledExpr copy;
  copy.Assign(source, true);
  EXPECT_TRUE(copy.ReadCompiled());
  EXPECT_EQ(ToUtf8(copy.ReadExpression()), "a > 2");
  EXPECT_TRUE(CompareTokenTrees(copy.ReadTokens(), source.ReadTokens()));
  TKDBCompiledExpr textOnly;
  textOnly.Assign(source, false);
  EXPECT_FALSE(textOnly.ReadCompiled());
  EXPECT_EQ(textOnly.ReadTokens(), nullptr);
  EXPECT_EQ(ToUtf8(textOnly.ReadExpression()), "a > 2");
}

TEST(CompiledExpr, StoresOnlyTheText) {
  TParsedExpr source(u"b < 'x'");
  source.Compile();
  TKDBMemoryStream stream(1);
  source.Save(stream);
  stream.WritePosition(0);
  TParsedExpr target(u"other");
  target.Compile();
  target.Load(stream);
  EXPECT_EQ(ToUtf8(target.ReadExpression()), "b < 'x'");
  EXPECT_FALSE(target.ReadCompiled());
  target.Compile();
  stream.WritePosition(0);
  target.Load(stream);  // the same text keeps the tree
  EXPECT_TRUE(target.ReadCompiled());
}

TEST(CompiledExpr, RenameSymbolsPatchesEveryPlaceInTheText) {
  TParsedExpr expr(u"a + \"a\" * 2 > t.a");
  expr.RenameSymbols(ttCOLUMNREF, u"A", u"LongName");
  EXPECT_EQ(ToUtf8(expr.ReadExpression()), "LongName + \"LongName\" * 2 > t.LongName");
  EXPECT_EQ(expr.ReadExpressionLength(), static_cast<int32_t>(expr.ReadExpression().size()));
  EXPECT_FALSE(expr.ReadCompiled());  // positions of the old text are gone with its tree
  expr.RenameSymbols(ttCOLUMNREF, u"longname", u"b");
  EXPECT_EQ(ToUtf8(expr.ReadExpression()), "b + \"b\" * 2 > t.b");
  EXPECT_EQ(expr.ReadExpressionLength(), 17);
  // Quoted or spaced qualifiers, and a qualifier the parse dropped, stay as written.
  struct TLooseQualifiers : TParsedExpr {
    explicit TLooseQualifiers(KStringView Text) : TParsedExpr(Text, {}) {}
    bool TableQualifierAllowed() override { return true; }
  } qualified(u"\"t\".\"a\" + t . a + x.A");
  qualified.RenameSymbols(ttCOLUMNREF, u"a", u"Odd \"Name\"");
  EXPECT_EQ(ToUtf8(qualified.ReadExpression()),
            "\"t\".\"Odd \"\"Name\"\"\" + t . \"Odd \"\"Name\"\"\" + x.\"Odd \"\"Name\"\"\"");
  qualified.RenameSymbols(ttCOLUMNREF, u"odd \"name\"", u"b");
  EXPECT_EQ(ToUtf8(qualified.ReadExpression()), "\"t\".\"b\" + t . \"b\" + x.\"b\"");
  TParsedExpr calls(u"f(f(1)) + g(f(2))");
  calls.RenameSymbols(ttFUNCREF, u"f", u"fun");
  EXPECT_EQ(ToUtf8(calls.ReadExpression()), "fun(fun(1)) + g(fun(2))");
  calls.RenameSymbols(ttFUNCREF, u"none", u"x");
  EXPECT_TRUE(calls.ReadCompiled());
}

TEST(CompiledExpr, ClearReleasesEveryTokenChildrenFirst) {
  TParsedExpr expr(u"a + f(b, 1)");
  expr.Compile();
  expr.Decompile();
  EXPECT_EQ(expr.Released,
            (std::vector<std::string>{"COLUMNREF a(-, -)", "COLUMNREF b(-, -)", "1:6",
                                      "FUNCREF:UDF f(COLUMNREF b(-, -), 1:6)",
                                      "(COLUMNREF a(-, -) ADD FUNCREF:UDF f(COLUMNREF b(-, -), 1:6))"}));
}

TEST(CompiledExpr, DefaultNamesComeFromTheFirstSourceOfTheEnclosingQuery) {
  TParsedExpr expr(u"x IN (SELECT c FROM db1.t, u)", {poAllowQueries, poAllowSchemaQualifier});
  expr.Compile();
  TKDBExprToken* query = expr.ReadTokens()->ReadArgument(1);
  TKDBExprToken* column = query->ReadArgument(QuerySelectSlot)->ReadArgument(0)->ReadArgument(0);
  EXPECT_EQ(ToUtf8(expr.GetDefaultDatabaseName(column)), "db1");
  EXPECT_EQ(ToUtf8(expr.GetDefaultTableName(column)), "t");
  EXPECT_EQ(ToUtf8(expr.GetDefaultSchemaName(column)), "");
  TKDBExprToken* outer = expr.ReadTokens()->ReadArgument(0);
  EXPECT_EQ(ToUtf8(expr.GetDefaultTableName(outer)), "");
  EXPECT_EQ(ToUtf8(expr.GetDefaultDatabaseName(query->ReadArgument(QueryFromSlot)->ReadArgument(1))), "");
}

TEST(CompiledExpr, MemorySizeCountsTheText) {
  TKDBCompiledExpr shortText;
  TKDBCompiledExpr longText;
  shortText.WriteExpression(u"a");
  longText.WriteExpression(u"abcdef");
  EXPECT_EQ(longText.ReadMemorySize() - shortText.ReadMemorySize(), 10);
}

std::string Normalized(KStringView Text, bool CaseInsensitive, bool NoPartialMatch) {
  TParsedExpr expr(Text);
  expr.Compile();
  expr.Normalize(CaseInsensitive, NoPartialMatch);
  return Dump(expr.ReadTokens());
}

TEST(ConditionPreparation, NormalizeSwapsConstantsRightAndMakesPrefixMatches) {
  EXPECT_EQ(Normalized(u"5 < Qty", false, false), "(COLUMNREF Qty(-, -) GT 5:6)");
  EXPECT_EQ(Normalized(u"A = B", true, false), "(COLUMNREF A(-, -) EQ COLUMNREF B(-, -))");
  EXPECT_EQ(Normalized(u"Name = '*'", false, false), "EXTBINARY:ISNOTNULL(COLUMNREF Name(-, -), NULL)");
  // <> "*" asks for no value at all, the same as NOT (= "*").
  EXPECT_EQ(Normalized(u"'*' <> Name", false, false), "EXTBINARY:ISNULL(COLUMNREF Name(-, -), NULL)");
  EXPECT_EQ(Normalized(u"NOT (Name = '*')", false, false), "EXTBINARY:ISNULL(COLUMNREF Name(-, -), NULL)");
  EXPECT_EQ(Normalized(u"NOT (Name <> '*')", false, false),
            "EXTBINARY:ISNOTNULL(COLUMNREF Name(-, -), NULL)");
  EXPECT_EQ(Normalized(u"Name = 'Smi*'", false, true), "(COLUMNREF Name(-, -) EQ 'Smi*')");
  EXPECT_EQ(Normalized(u"Name = 'S*i*'", false, false), "(COLUMNREF Name(-, -) EQ 'S*i*')");
  EXPECT_EQ(Normalized(u"NOT (a = 1 OR b > 2)", false, false),
            "((COLUMNREF a(-, -) NE 1:6) AND (COLUMNREF b(-, -) LE 2:6))");

  TParsedExpr expr(u"Name = 'Smi**' AND 'x' = Other");
  expr.Compile();
  expr.Normalize(true, false);
  const TKDBExprToken* prefix = expr.ReadTokens()->ReadLeftToken();
  EXPECT_EQ(prefix->ReadPartialLength(), 3);
  EXPECT_EQ(ToUtf8(prefix->ReadRightToken()->ReadTokenConstant()), "Smi");
  EXPECT_TRUE(prefix->ReadLeftToken()->ReadIgnoreCase());
  EXPECT_TRUE(expr.ReadTokens()->ReadRightToken()->ReadLeftToken()->ReadIgnoreCase());
}

TEST(ConditionPreparation, LinkedColumnsFollowTheTargetTable) {
  TParsedExpr expr(u"a = b");
  expr.Compile();
  TKDBExprToken target;
  TKDBExprToken other;
  TKDBExprToken* a = expr.ReadTokens()->ReadLeftToken();
  TKDBExprToken* b = expr.ReadTokens()->ReadRightToken();
  a->WriteSourceToken(&target);
  b->WriteSourceToken(&other);
  expr.SetupLinkedColumns(&target);
  EXPECT_EQ(a->ReadTokenType(), ttCOLUMNREF);
  EXPECT_EQ(b->ReadTokenType(), ttLINKEDCOLUMNREF);
  expr.SetupLinkedColumns(&other);
  EXPECT_EQ(a->ReadTokenType(), ttLINKEDCOLUMNREF);
  EXPECT_EQ(b->ReadTokenType(), ttCOLUMNREF);
  expr.SetupLinkedColumns(nullptr);
  EXPECT_EQ(a->ReadTokenType(), ttCOLUMNREF);
  EXPECT_EQ(b->ReadTokenType(), ttCOLUMNREF);
}

TEST(ConditionPreparation, ResetBitmapsFreesEveryConditionBitmap) {
  TParsedExpr expr(u"a = 1 AND NOT b = 2");
  expr.Compile();
  TKDBExprToken* root = expr.ReadTokens();
  root->CheckBitmap();
  root->ReadRightToken()->ReadLeftToken()->CheckBitmap();
  expr.ResetBitmaps();
  EXPECT_EQ(root->ReadBitmap(), nullptr);
  EXPECT_EQ(root->ReadRightToken()->ReadLeftToken()->ReadBitmap(), nullptr);
}

TEST(ConditionPreparation, CostCheckDemotesExpensiveIndexAccess) {
  for (const auto& [threshold, expectedType] :
       {std::pair{0.5, OptimizeRowScan}, std::pair{2.0, OptimizeIndexScan}}) {
    TParsedExpr expr(u"a = 1");
    expr.Indexes[u"a"] = 600;
    expr.Compile();
    expr.WriteCostOptimization(true);
    expr.WriteNoIndexThreshhold(threshold);
    expr.Optimize();
    const TKDBExprToken* condition = expr.ReadTokens();
    EXPECT_EQ(expr.ReadChoice(condition).OptimizeType, expectedType) << threshold;
    EXPECT_EQ(expr.ReadChoice(condition).OptimizeCount, expectedType == OptimizeRowScan ? 1000 : 600);
    EXPECT_EQ(expr.ReadChoice(condition).LastOptimizeType,
              expectedType == OptimizeRowScan ? OptimizeIndexScan : 0);
    EXPECT_EQ(ToUtf8(expr.ReadChoice(condition).OptimizeName), expectedType == OptimizeRowScan ? "t" : "t.a");
  }
}

TEST(ConditionPreparation, BestConditionMovesFirst) {
  TParsedExpr expr(u"A = 1 AND B = 2");
  expr.Indexes[u"B"] = 10;
  expr.Compile();
  expr.Optimize();
  const TKDBExprToken* root = expr.ReadTokens();
  EXPECT_EQ(ArrangedDump(expr, root), "((COLUMNREF B(-, -) EQ 2:6) AND (COLUMNREF A(-, -) EQ 1:6))");
  EXPECT_EQ(Dump(root), "((COLUMNREF A(-, -) EQ 1:6) AND (COLUMNREF B(-, -) EQ 2:6))");  // as written
  EXPECT_EQ(expr.ReadChoice(root).OptimizeType, OptimizePartial);
  EXPECT_EQ(expr.ReadChoice(root).OptimizeCount, 0);  // no counts without cost optimization
  EXPECT_EQ(expr.ReadChoice(root).OptimizeCost, 0);
  EXPECT_EQ(ToUtf8(expr.ReadChoice(root).OptimizeName), "");

  TParsedExpr both(u"A = 1 AND B = 2");
  both.Indexes[u"A"] = 10;
  both.Indexes[u"B"] = 20;
  both.Compile();
  both.Optimize();
  EXPECT_EQ(both.ReadChoice(both.ReadTokens()).OptimizeType, OptimizeIndexScan);
}

// The order the optimiser chooses for an AND chain is its choice, not the tree's: the tree keeps
// the text's order node for node (its SQL text is the text it was written as), while the text
// built with the choices, which plans show, and the order the condition is evaluated in follow
// the choice. A choice made again over changed accesses (as a prepared statement's parameter
// values change them) flips the order and brings it back.
TEST(ConditionPreparation, TheChosenOrderOfAChainLeavesTheTreeAsWritten) {
  TParsedExpr expr(u"A = 1 AND B = 2 AND C = 3");
  expr.Compile();
  expr.WriteCostOptimization(true);
  expr.WriteNoIndexThreshhold(2.0);
  const TKDBExprToken* root = expr.ReadTokens();
  const std::string tree = Dump(root);
  const auto text = [&](const TKDBOptimizeChoices* Choices) {
    TKDBExprBuilder builder;
    builder.WriteChoices(Choices);
    builder.BuildExpr(expr.ReadTokens());
    return ToUtf8(builder.ReadExpressionLiteral());
  };
  const std::string written = text(nullptr);
  ASSERT_EQ(written, "\"A\" = 1 AND \"B\" = 2 AND \"C\" = 3");
  using TIndexes = std::map<KString, int32_t>;
  struct Step {
    TIndexes Indexes;
    const char* Arranged;  // the text with the choices
  };
  // Conditions without an index cost nothing here, so with one on C it goes last; without any,
  // every condition is as good as the other and each AND node turns its operands around. (Z
  // names no column of the condition.)
  const char* const indexedC = "\"B\" = 2 AND (\"A\" = 1 AND \"C\" = 3)";
  for (const Step& step : {Step{TIndexes{{u"C", 10}, {u"Z", 1}}, indexedC},
                           Step{TIndexes{}, "\"C\" = 3 AND (\"B\" = 2 AND \"A\" = 1)"},
                           Step{TIndexes{{u"C", 10}, {u"Z", 1}}, indexedC}}) {
    expr.Indexes = step.Indexes;
    expr.Optimize();
    SCOPED_TRACE(step.Arranged);
    EXPECT_EQ(text(&expr.ReadChoices()), step.Arranged);
    EXPECT_EQ(expr.ReadTokens(), root);
    EXPECT_EQ(Dump(root), tree);
    EXPECT_EQ(text(nullptr), written);
  }
}

TEST(ConditionPreparation, CheaperConditionDemotesTheDearerOne) {
  TParsedExpr expr(u"B = 2 AND A = 1 AND C CONTAINS 'x'");
  expr.Indexes[u"A"] = 10;   // cost 100, scanning its rows costs 1000
  expr.Indexes[u"B"] = 500;  // cost 5000
  expr.Compile();
  expr.WriteCostOptimization(true);
  expr.WriteNoIndexThreshhold(2.0);
  expr.Optimize();
  const TKDBExprToken* root = expr.ReadTokens();
  // The text predicate's own access (no index here) costs nothing, so it leads the chain.
  ASSERT_EQ(expr.ReadArrangedLeft(root)->ReadTokenType(), ttEXTBINARY);
  const TKDBExprToken* pair = expr.ReadArrangedRight(root);
  ASSERT_EQ(ArrangedDump(expr, pair), "((COLUMNREF A(-, -) EQ 1:6) AND (COLUMNREF B(-, -) EQ 2:6))");
  const TKDBExprToken* demoted = expr.ReadArrangedRight(pair);
  EXPECT_EQ(expr.ReadChoice(demoted).OptimizeType, OptimizeRowScan);
  EXPECT_EQ(expr.ReadChoice(demoted).LastOptimizeType, OptimizeIndexScan);
  EXPECT_EQ(expr.ReadChoice(demoted).OptimizeCount, 10);
  EXPECT_EQ(expr.ReadChoice(demoted).OptimizeCost, 1000);
  EXPECT_EQ(expr.ReadChoice(pair).OptimizeCount, 10);
  EXPECT_EQ(expr.ReadChoice(pair).OptimizeCost, 1100);
  EXPECT_EQ(expr.ReadChoice(pair).OptimizeType, OptimizePartial);
  // The text predicate is only added up.
  EXPECT_EQ(expr.ReadChoice(root).OptimizeCost,
            1100 + expr.ReadChoice(expr.ReadArrangedLeft(root)).OptimizeCost);
}

// The optimiser's choices are the expression's own, kept beside its tree: each choice starts
// afresh (nothing of the last one's, such as its counts, stays), and a normalisation, which may
// replace nodes, or letting go of the tree drops them, so that no node reads a choice made over
// another node at its address.
TEST(ConditionPreparation, ChoicesGoWithTheTreeTheyWereMadeOver) {
  TParsedExpr expr(u"a = 1 AND b = 2");
  expr.Indexes[u"a"] = 10;
  expr.Indexes[u"b"] = 20;
  expr.Compile();
  expr.WriteCostOptimization(true);
  expr.WriteNoIndexThreshhold(2.0);
  expr.Optimize();
  const TKDBExprToken* root = expr.ReadTokens();
  EXPECT_EQ(expr.ReadChoice(root).OptimizeType, OptimizeIndexScan);
  EXPECT_EQ(expr.ReadChoice(root).OptimizeCount, 30);
  expr.Indexes.clear();
  expr.WriteCostOptimization(false);
  expr.Optimize();
  EXPECT_EQ(expr.ReadChoice(root).OptimizeType, OptimizeRowScan);
  EXPECT_EQ(expr.ReadChoice(root).OptimizeCount, 0);

  const std::pair<const char*, void (*)(TParsedExpr&)> drops[] = {
      {"normalised", [](TParsedExpr& Expr) { Expr.Normalize(false, false); }},
      {"decompiled", [](TParsedExpr& Expr) { Expr.Decompile(); }},
      {"given a tree", [](TParsedExpr& Expr) { Expr.WriteTokens(Expr.ReadTokens()); }},
  };
  for (const auto& [name, drop] : drops) {
    TParsedExpr chosen(u"a = 1");
    chosen.Indexes[u"a"] = 10;
    chosen.Compile();
    chosen.Optimize();
    ASSERT_EQ(chosen.ReadChoice(chosen.ReadTokens()).OptimizeType, OptimizeIndexScan) << name;
    drop(chosen);
    EXPECT_TRUE(chosen.ReadChoices().Empty()) << name;
  }
}

// The table of choices: each node reads back what was written for it, however many there are
// (a long chain is found through an index), an unreached node reads the defaults, a copy holds the
// same, and a cleared table reads nothing it held before, also where it reuses an entry's room.
TEST(OptimizeChoices, EachNodeReadsItsOwnChoiceUntilCleared) {
  for (const int32_t count : {1, 8, 16, 17, 40}) {
    SCOPED_TRACE(count);
    std::vector<std::unique_ptr<TKDBExprToken>> nodes;
    for (int32_t index = 0; index <= count; ++index) nodes.push_back(std::make_unique<TKDBExprToken>());
    const TKDBExprToken* unreached = nodes.back().get();
    TKDBOptimizeChoices choices;
    TKDBNodeChoice& first = choices.Write(nodes[0].get());
    for (int32_t index = 0; index < count; ++index) {
      TKDBNodeChoice& choice = choices.Write(nodes[static_cast<size_t>(index)].get());
      choice.OptimizeNumber = index;
      choice.OptimizeName = u"I" + IntToKStr(index);
      choice.Direct = index % 2 == 1;
    }
    EXPECT_EQ(first.OptimizeNumber, 0) << "a written choice stays where it was handed out";
    const TKDBOptimizeChoices copy(choices);
    const TKDBOptimizeChoices* tables[] = {&choices, &copy};
    for (const TKDBOptimizeChoices* table : tables) {
      for (int32_t index = count - 1; index >= 0; --index) {
        const TKDBNodeChoice& choice = table->Read(nodes[static_cast<size_t>(index)].get());
        EXPECT_EQ(choice.OptimizeNumber, index);
        EXPECT_EQ(ToUtf8(choice.OptimizeName), "I" + std::to_string(index));
        EXPECT_EQ(choice.Direct, index % 2 == 1);
      }
      EXPECT_EQ(table->Read(unreached).OptimizeNumber, -1);
      EXPECT_TRUE(table->Read(unreached).OptimizeName.empty());
    }
    choices.Clear();
    EXPECT_TRUE(choices.Empty());
    for (int32_t index = 0; index < count; ++index) {
      const TKDBExprToken* node = nodes[static_cast<size_t>(index)].get();
      EXPECT_EQ(choices.Read(node).OptimizeNumber, -1);
      const TKDBNodeChoice& again = choices.Write(node);
      EXPECT_EQ(again.OptimizeNumber, -1);
      EXPECT_TRUE(again.OptimizeName.empty());
      EXPECT_FALSE(again.Direct);
    }
  }
}

TEST(ConditionPreparation, NothingHappensUntilCompiled) {
  TParsedExpr expr(u"5 < a");
  expr.Normalize(true, false);
  expr.Optimize();
  expr.ResetBitmaps();
  expr.SetupLinkedColumns(nullptr);
  EXPECT_FALSE(expr.ReadCompiled());
  EXPECT_EQ(expr.ParseCount, 0);
}

}  // namespace
