// Conditions as long as a user cares to write them: the parser bounds nesting, not the length of
// an AND or OR chain, so every routine that walks a condition must take a chain of any length
// without running out of call stack or time. Each test here works on chains of 200,000 terms.
#include <gtest/gtest.h>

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

// The leaves of an AND/OR tree in text order.
std::vector<const TKDBExprToken*> Leaves(const TKDBExprToken* Root) {
  std::vector<const TKDBExprToken*> leaves;
  std::vector<const TKDBExprToken*> pending{Root};
  while (!pending.empty()) {
    const TKDBExprToken* node = pending.back();
    pending.pop_back();
    const TKDBTokenOperator op = node->ReadTokenOperator();
    if (node->ReadTokenType() == ttBINARY && (op == toAND || op == toOR)) {
      pending.push_back(node->ReadRightToken());
      pending.push_back(node->ReadLeftToken());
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

  TreePtr copy(CopyTokenTree(chain));
  EXPECT_TRUE(CompareTokenTrees(copy.get(), chain));
  ReverseComparisons(copy.get());
  EXPECT_EQ(Leaves(copy.get()).back()->ReadRightToken()->ReadTokenType(), ttCOLUMNREF);

  // A reference to the other source in the last term makes the chain combine sources.
  Leaves(chain).back()->ReadLeftToken()->WriteSourceToken(other);
  EXPECT_TRUE(TokenCombinesSources(chain));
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

}  // namespace
