// Conditions as long as a user cares to write them: the parser bounds nesting, not the length of
// an AND or OR chain, so every routine that walks a condition must take a chain of any length
// without running out of call stack or time. Each test here works on chains of 200,000 terms.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "engine/base/kdbstring.h"
#include "tests/engine/sql/parser_test_helpers.h"
#include "tests/engine/sql/token_helpers.h"

using namespace kdb;
using namespace kdb::testing_tokens;
using kdb::testing_parser::Dump;

namespace {

constexpr int32_t ChainLength = 200000;

// c0 = 0 AND c1 = 1 AND ... (left-deep, as the parser builds it), the columns resolved to Source.
TKDBExprToken* LeftDeepChain(TKDBTokenOperator Operator, TKDBExprToken* Source = nullptr) {
  TKDBExprToken* chain = nullptr;
  for (int32_t term = 0; term < ChainLength; ++term) {
    TKDBExprToken* condition =
        Bin(toEQ, At(ColRef(u"", u"c" + IntToKStr(term % 7), Source), 1, 10 * term + 1),
            At(Const(IntToKStr(term)), 1, 10 * term + 6));
    chain = chain == nullptr ? condition : Bin(Operator, chain, condition);
  }
  return chain;
}

// The same terms chained to the right: c0 = 0 AND (c1 = 1 AND (...)).
TKDBExprToken* RightDeepChain(TKDBTokenOperator Operator) {
  TKDBExprToken* chain = nullptr;
  for (int32_t term = ChainLength - 1; term >= 0; --term) {
    TKDBExprToken* condition = Bin(toEQ, ColRef(u"", u"c"), Const(IntToKStr(term)));
    chain = chain == nullptr ? condition : Bin(Operator, condition, chain);
  }
  return chain;
}

// The leaves of an AND/OR tree in text order, or with Arranged in the order its AND nodes'
// operands were arranged in.
std::vector<const TKDBExprToken*> Leaves(const TKDBExprToken* Root,
                                         const TKDBCompiledExpr* Arranged = nullptr) {
  std::vector<const TKDBExprToken*> leaves;
  std::vector<const TKDBExprToken*> pending{Root};
  while (!pending.empty()) {
    const TKDBExprToken* node = pending.back();
    pending.pop_back();
    const TKDBTokenOperator op = node->ReadTokenOperator();
    if (node->ReadTokenType() == ttBINARY && (op == toAND || op == toOR)) {
      pending.push_back(Arranged != nullptr ? Arranged->ReadArrangedRight(node) : node->ReadRightToken());
      pending.push_back(Arranged != nullptr ? Arranged->ReadArrangedLeft(node) : node->ReadLeftToken());
    } else {
      leaves.push_back(node);
    }
  }
  return leaves;
}

TEST(LongChains, TreeRoutinesTakeChainsOfAnyDepth) {
  TreePtr query(Query());
  TKDBExprToken* source = AddSource(query.get(), u"t");
  TKDBExprToken* other = AddSource(query.get(), u"u");
  TKDBExprToken* chain = LeftDeepChain(toAND, source);
  SetWhere(query.get(), chain);

  EXPECT_TRUE(TokenContainsColumnRef(chain));
  EXPECT_FALSE(TokenContainsAggregate(chain));
  EXPECT_TRUE(TokenReferencesSource(chain, source));
  EXPECT_FALSE(TokenReferencesSource(chain, other));
  EXPECT_FALSE(TokenCombinesSources(chain));
  // The first term starts first.
  const TKDBExprToken* first = LeftmostToken(chain);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->ReadCol(), 1);
  EXPECT_EQ(ToUtf8(NextColumnRef(chain, nullptr)->ReadName()), "c0");

  // A reference to the other source in the last term makes the chain combine sources.
  Leaves(chain).back()->ReadLeftToken()->WriteSourceToken(other);
  EXPECT_TRUE(TokenCombinesSources(chain));

  ReverseComparisons(chain);
  EXPECT_EQ(Leaves(chain).back()->ReadRightToken()->ReadTokenType(), ttCOLUMNREF);
}

TEST(LongChains, NotIsPushedDownThroughLongChainsBothWays) {
  for (bool leftDeep : {true, false}) {
    TKDBExprToken* chain = leftDeep ? LeftDeepChain(toAND) : RightDeepChain(toAND);
    TreePtr result(PushNotDown(Not(chain), false));
    ASSERT_EQ(result.get(), chain) << leftDeep;
    EXPECT_EQ(result->ReadTokenOperator(), toOR);
    EXPECT_EQ(result->ReadUpperToken(), nullptr);
    const std::vector<const TKDBExprToken*> leaves = Leaves(result.get());
    ASSERT_EQ(leaves.size(), static_cast<size_t>(ChainLength));
    for (const TKDBExprToken* leaf : leaves) ASSERT_EQ(leaf->ReadTokenOperator(), toNE);
  }
}

// A compiled condition parsed from its text, with an index on one column.
class TIndexedCondition : public TKDBCompiledExpr {
 public:
  explicit TIndexedCondition(KStringView Text) {
    WriteParser(&FParser);
    WriteExpression(Text);
  }
  ~TIndexedCondition() override { Clear(); }
  TKDBExprToken* Parse() override {
    ReadParser()->Initialize(this);
    return ReadParser()->ParseExpr({poAllowTableQualifier}).release();
  }
  int32_t GetRowCount() override { return 100000; }
  int32_t GetRowSize() override { return 50; }
  KString GetPlanTableName() override { return u"t"; }
  void OptimizeCondition(TKDBExprToken* Token) override {
    TKDBCompiledExpr::OptimizeCondition(Token);
    TKDBNodeChoice& choice = WriteChoice(Token);
    choice.OptimizeName = u"t";
    choice.OptimizeCount = GetRowCount();
    choice.OptimizeCost = static_cast<int64_t>(GetRowCount()) * GetRowSize();
    const TKDBExprToken* column = Token->ReadLeftToken();
    if (column != nullptr) choice.OptimizeHintName = column->ReadName();
    if (Token->ReadTokenType() != ttBINARY || column == nullptr || column->ReadName() != u"Key") return;
    choice.OptimizeType = OptimizeIndexScan;
    choice.OptimizeCount = 1;
    choice.OptimizeCost = 10;
    choice.OptimizeName = u"t.Key";
  }

 private:
  TKDBExprParser FParser;
};

TEST(LongChains, NormalizeAndOptimizeTakeLongConditionsFromText) {
  // 0 < c0 AND 1 < c1 AND ... with one indexed condition in the middle.
  KString text;
  for (int32_t term = 0; term < ChainLength; ++term) {
    if (term > 0) text += u" AND ";
    text += term == ChainLength / 2 ? KString(u"Key = -1") : IntToKStr(term) + u" < c" + IntToKStr(term % 5);
  }
  TIndexedCondition condition(text);
  condition.Compile();
  condition.WriteCostOptimization(true);
  condition.WriteNoIndexThreshhold(0.5);
  condition.Normalize(true, false);
  condition.Optimize();

  const TKDBExprToken* root = condition.ReadTokens();
  const std::vector<const TKDBExprToken*> leaves = Leaves(root, &condition);
  ASSERT_EQ(leaves.size(), static_cast<size_t>(ChainLength));
  // The indexed condition leads; every other one has its column moved to the left.
  EXPECT_EQ(Dump(leaves.front()), "(COLUMNREF Key(-, -) EQ -1:6)");
  std::map<KString, int32_t> seen;
  for (const TKDBExprToken* leaf : leaves) {
    ASSERT_EQ(leaf->ReadLeftToken()->ReadTokenType(), ttCOLUMNREF);
    ++seen[leaf->ReadRightToken()->ReadTokenConstant()];
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(ChainLength));  // no term lost or doubled
  EXPECT_EQ(condition.ReadChoice(root).OptimizeType, OptimizePartial);
  // The order is the choices': the tree keeps the text's.
  EXPECT_EQ(Dump(Leaves(root)[ChainLength / 2]), "(COLUMNREF Key(-, -) EQ -1:6)");
}

TEST(LongChains, IndexHintsNameEachColumnOnce) {
  // Without an index on c0..c4 every condition is a row scan that hints at its column; the AND
  // nodes above them merge the hints, each column once, however long the chain. (All conditions
  // being equally good, reordering turns the chain around.)
  KString text;
  for (int32_t term = 0; term < 20000; ++term) {
    if (term > 0) text += u" AND ";
    text += u"c" + IntToKStr(term % 5) + u" = " + IntToKStr(term);
  }
  TIndexedCondition condition(text);
  condition.Compile();
  condition.Optimize();
  EXPECT_EQ(ToUtf8(condition.ReadChoice(condition.ReadTokens()).OptimizeHintName), "c4,c3,c2,c1,c0");
}

}  // namespace
