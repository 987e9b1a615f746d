// The evaluator on chains as long as a condition or expression text makes them: AND and OR in
// any shape (the optimizer turns left-deep chains into right-deep ones), and left-deep chains of
// the other binary operators. Results, null rules and short-circuits are those of short chains,
// and nothing recurses once per link.
#include <gtest/gtest.h>

#include "engine/base/kdberror.h"
#include "tests/engine/sql/eval_helpers.h"

using namespace kdb;
using namespace kdb::testing_eval;

namespace {

constexpr int32_t ChainLength = 200000;

// Leaf(0) op Leaf(1) op ... chained to the left or to the right.
template <typename TLeaf>
TKDBExprToken* Chain(TKDBTokenOperator Operator, bool LeftDeep, int32_t DataType, TLeaf Leaf) {
  TKDBExprToken* chain = nullptr;
  for (int32_t step = 0; step < ChainLength; ++step) {
    const int32_t index = LeftDeep ? step : ChainLength - 1 - step;
    TKDBExprToken* leaf = Leaf(index);
    if (chain == nullptr)
      chain = leaf;
    else
      chain = LeftDeep ? Binary(Operator, chain, leaf, DataType) : Binary(Operator, leaf, chain, DataType);
  }
  return chain;
}

// Evaluates each chain alone and frees it before the next: long chains hold many values.
class LongChainEval : public EvalTest {
 protected:
  KString TextOf(TKDBExprToken* Root) {
    TreePtr tree(Root);
    Evaluator.Initialize(Root);
    Evaluator.Evaluate(Root);
    KString text = Root->ReadValue()->ReadNull() ? KString(u"<null>") : Root->ReadValue()->ReadAsString();
    Evaluator.Reset(Root);
    return text;
  }
};

TEST_F(LongChainEval, AndAndOrChainsOfEitherShape) {
  for (bool leftDeep : {true, false}) {
    SCOPED_TRACE(leftDeep ? "left-deep" : "right-deep");
    EXPECT_EQ(TextOf(Chain(toAND, leftDeep, DataTypeBoolean, [](int32_t) { return Bool(true); })), u"TRUE");
    EXPECT_EQ(TextOf(Chain(toAND, leftDeep, DataTypeBoolean,
                           [](int32_t index) { return index == ChainLength / 2 ? Null() : Bool(true); })),
              u"<null>");
    EXPECT_EQ(
        TextOf(Chain(toOR, leftDeep, DataTypeBoolean,
                     [](int32_t index) { return index == ChainLength - 1 ? Bool(true) : Bool(false); })),
        u"TRUE");
  }
}

TEST_F(LongChainEval, AFalseFirstTermEndsTheChainUnevaluated) {
  TKDBExprToken* last = nullptr;
  TKDBExprToken* chain = Chain(toAND, true, DataTypeBoolean, [&last](int32_t index) {
    TKDBExprToken* leaf = index == 0 ? Bool(false) : Bool(true);
    if (index == ChainLength - 1) last = leaf;
    return leaf;
  });
  EXPECT_EQ(Text(chain), u"FALSE");
  EXPECT_EQ(last->ReadValue(), nullptr);
}

TEST_F(LongChainEval, LeftDeepArithmeticChains) {
  EXPECT_EQ(TextOf(Chain(toADD, true, DataTypeInteger, [](int32_t) { return Int(1); })),
            IntToKStr(ChainLength));
  EXPECT_EQ(TextOf(Chain(toSUB, true, DataTypeBigInt,
                         [](int32_t index) { return index == 0 ? C(u"300000", DataTypeBigInt) : Int(1); })),
            u"100001");
  // A null anywhere makes the whole chain null; evaluating again gives the same.
  TKDBExprToken* withNull =
      Chain(toADD, true, DataTypeInteger, [](int32_t index) { return index == 12345 ? Null() : Int(1); });
  EXPECT_EQ(Text(withNull), u"<null>");
  Evaluator.Evaluate(withNull);
  EXPECT_TRUE(withNull->ReadValue()->ReadNull());
}

TEST_F(LongChainEval, AnErrorInsideAChainLeavesTheEvaluatorUsable) {
  // 2147483647 + 1 + 1 ...: the second link is out of the INTEGER range.
  TKDBExprToken* overflow = Hold(Chain(toADD, true, DataTypeInteger, [](int32_t index) {
    return index == 0 ? Int(2147483647) : Int(index % 2);
  }));
  Evaluator.Initialize(overflow);
  EXPECT_THROW(Evaluator.Evaluate(overflow), EKDBException);
  EXPECT_EQ(Text(Binary(toADD, Binary(toADD, Int(1), Int(2), DataTypeInteger), Int(3), DataTypeInteger)),
            u"6");
}

}  // namespace
