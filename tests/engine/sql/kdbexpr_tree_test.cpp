// Tree routines: whole-tree copy (with references redirected into the copy), free and compare
// on trees of any depth; condition rewriting and NOT push-down; the contains-tests and other
// expression questions; navigation; and the query and join routines of the join optimizer.
#include <gtest/gtest.h>

#include "engine/base/kdbstring.h"
#include "tests/engine/sql/token_helpers.h"

using namespace kdb;
using namespace kdb::testing_tokens;

namespace {

// SELECT t.a FROM t JOIN u ON t.a = u.a ORDER BY 1, with the references resolved.
struct JoinedQuery {
  // Members initialise in declaration order, and the order matters: the sources need Root,
  // SelectColumn and Join need the sources, and OrderRef comes last because OrderBy() reads Root
  // and SelectColumn. Root owns the tree; the other members are borrowed pointers into it.
  TreePtr Root{Query()};
  TKDBExprToken* T = AddSource(Root.get(), u"t");
  TKDBExprToken* U = AddSource(Root.get(), u"u");
  TKDBExprToken* SelectColumn = AddSelectColumn(Root.get(), ColRef(u"t", u"a", T));
  TKDBExprToken* Join = AddJoin(T, toINNERJOIN, U, {Bin(toEQ, ColRef(u"t", u"a", T), ColRef(u"u", u"a", U))});
  TKDBExprToken* OrderRef = OrderBy();

  // The reference under ORDER BY has a select column as its source, not a table, which gives the
  // copy tests a second kind of link to redirect.
  TKDBExprToken* OrderBy() {
    TKDBExprToken* ref = Node(ttSELECTCOLUMNREF);
    ref->WriteSourceToken(SelectColumn);
    Root->SetArgument(QueryOrderBySlot, Clause(toNONE, {Node(ttSELECTCOLUMN, toNONE, {ref})}));
    return ref;
  }
};

// Relies on CopyTokenTree leaving in each copied node, as its assigned token, the node it was
// copied from. The search goes through left, right and then the arguments and returns the first
// match, or nullptr. It follows child links only, not source or target links, and it recurses, so
// it suits shallow trees.
TKDBExprToken* FindCopyOf(TKDBExprToken* Tree, const TKDBExprToken* Original) {
  if (Tree == nullptr) return nullptr;
  if (Tree->ReadAssignedToken() == Original) return Tree;
  for (TKDBExprToken* child : {Tree->ReadLeftToken(), Tree->ReadRightToken()})
    if (TKDBExprToken* found = FindCopyOf(child, Original)) return found;
  for (int32_t index = 0; index < Tree->ReadNumArguments(); ++index)
    if (TKDBExprToken* found = FindCopyOf(Tree->ReadArgument(index), Original)) return found;
  return nullptr;
}

TEST(TreeCopy, RedirectsReferencesToTheCopiedSources) {
  JoinedQuery q;
  TreePtr copy(CopyTokenTree(q.Root.get()));
  ASSERT_TRUE(CompareTokenTrees(copy.get(), q.Root.get()));
  TKDBExprToken* newT = FindCopyOf(copy.get(), q.T);
  TKDBExprToken* newU = FindCopyOf(copy.get(), q.U);
  TKDBExprToken* newJoin = FindCopyOf(copy.get(), q.Join);
  ASSERT_NE(newT, nullptr);
  ASSERT_NE(newU, nullptr);
  // The target is a cross link to another source rather than a child, so copying the children
  // alone would leave it pointing into the original tree.
  EXPECT_EQ(newJoin->ReadTargetToken(), newU);
  TKDBExprToken* on = newJoin->ReadArgument(0);
  EXPECT_EQ(on->ReadLeftToken()->ReadSourceToken(), newT);
  EXPECT_EQ(on->ReadRightToken()->ReadSourceToken(), newU);
  EXPECT_EQ(FindCopyOf(copy.get(), q.SelectColumn)->ReadArgument(0)->ReadSourceToken(), newT);
  // Here the link must lead to the copied select column; a copy that redirected only references to
  // sources would fail.
  EXPECT_EQ(FindCopyOf(copy.get(), q.OrderRef)->ReadSourceToken(), FindCopyOf(copy.get(), q.SelectColumn));
  // Two steps up from a source: the FROM clause first, then the query.
  EXPECT_EQ(newT->ReadUpperToken()->ReadUpperToken(), copy.get());
  // The original keeps its own links.
  EXPECT_EQ(q.Join->ReadTargetToken(), q.U);
  EXPECT_EQ(q.OrderRef->ReadSourceToken(), q.SelectColumn);
}

TEST(TreeCopy, CopyingAPartNeverChangesTheOriginal) {
  JoinedQuery q;
  // A select column copied alone: its enclosing query lies outside the copy.
  TreePtr column(CopyTokenTree(q.SelectColumn));
  // The copied column still names the original's parent as its upper token, although that parent
  // does not hold the copy among its arguments.
  EXPECT_EQ(column->ReadUpperToken(), q.SelectColumn->ReadUpperToken());
  // OrderRef lies outside the copied part and points into it, so redirecting it to the copy would
  // damage the original query.
  EXPECT_EQ(q.OrderRef->ReadSourceToken(), q.SelectColumn);
  EXPECT_EQ(column->ReadArgument(0)->ReadSourceToken(), q.T);  // t was not copied along
  // The join hangs below t, so this copy takes along a reference to t itself. Neither the select
  // column outside the part nor the original ON condition inside it may be redirected to the new
  // t.
  TreePtr source(CopyTokenTree(q.T));
  EXPECT_EQ(q.SelectColumn->ReadArgument(0)->ReadSourceToken(), q.T);
  EXPECT_EQ(q.Join->ReadArgument(0)->ReadLeftToken()->ReadSourceToken(), q.T);
  EXPECT_EQ(CopyTokenTree(nullptr), nullptr);
}

TEST(TreeCopy, DeepChainsCopyCompareAndFreeWithoutRecursion) {
  // a + 1 + 1 + ... nested 200000 deep on the left.
  TKDBExprToken* chain = ColRef(u"t", u"a");
  // Each round makes the chain so far the left operand of a new addition, which ends in 200000
  // additions, 200000 constants and one column. A routine that used a stack frame for each level
  // could run out of stack here.
  for (int index = 0; index < 200000; ++index) chain = Bin(toADD, chain, Const(u"1"));
  TreePtr tree(chain);
  TreePtr copy(CopyTokenTree(tree.get()));
  EXPECT_TRUE(CompareTokenTrees(tree.get(), copy.get()));
  EXPECT_EQ(tree->ReadMemorySize(), copy->ReadMemorySize());
  // The raw pointer is taken out of its owner first, so that the tree is not freed a second time
  // when the test ends. FreeTokenTree takes the pointer by reference and sets it to null.
  TKDBExprToken* raw = copy.release();
  FreeTokenTree(raw);
  EXPECT_EQ(raw, nullptr);
}

TEST(TreeCompare, ShapeCountsCaseOfConstantsDoesNot) {
  TreePtr a(Func(toSUBSTRING, {Const(u"abc", DataTypeCharacter), Const(u"1"), nullptr}));
  TreePtr b(Func(toSUBSTRING, {Const(u"ABC", DataTypeCharacter), Const(u"1"), nullptr}));
  EXPECT_TRUE(CompareTokenTrees(a.get(), b.get()));
  // The third argument is now null in a and a constant in b. Both directions are compared, because
  // the null may stand on either side.
  b->SetArgument(2, Const(u"2"));
  EXPECT_FALSE(CompareTokenTrees(a.get(), b.get()));
  EXPECT_FALSE(CompareTokenTrees(b.get(), a.get()));

  TreePtr sum(Bin(toADD, Const(u"1"), Const(u"2")));
  TreePtr differentRight(Bin(toADD, Const(u"1"), Const(u"3")));
  // Two arguments against the three of a, the third of which is null: a missing argument is not
  // the same shape as a null one.
  TreePtr fewerArgs(Func(toSUBSTRING, {Const(u"abc", DataTypeCharacter), Const(u"1")}));
  EXPECT_FALSE(CompareTokenTrees(sum.get(), differentRight.get()));
  EXPECT_FALSE(CompareTokenTrees(a.get(), fewerArgs.get()));
  EXPECT_TRUE(CompareTokenTrees(nullptr, nullptr));
  EXPECT_FALSE(CompareTokenTrees(sum.get(), nullptr));
}

TEST(TreeRewrite, MirrorAndNegateOperators) {
  struct Case {
    TKDBTokenOperator Operator, Mirrored, Negated;
  };
  // Mirroring is what an exchange of operands needs: 5 < a says the same as a > 5, while = and <>
  // stay. Negation gives the complement, so >= becomes <. AND and OR turn into each other only
  // under negation, and an operator such as ADD is left alone by both routines.
  for (const Case& c : {Case{toEQ, toEQ, toNE}, Case{toNE, toNE, toEQ}, Case{toGE, toLE, toLT},
                        Case{toGT, toLT, toLE}, Case{toLE, toGE, toGT}, Case{toLT, toGT, toGE},
                        Case{toAND, toAND, toOR}, Case{toOR, toOR, toAND}, Case{toADD, toADD, toADD}}) {
    TKDBExprToken token;
    token.WriteTokenOperator(c.Operator);
    MirrorComparison(&token);
    EXPECT_EQ(token.ReadTokenOperator(), c.Mirrored) << ToUtf8(TokenOperatorName(c.Operator));
    // MirrorComparison has changed the token in place, so the operator is set again before the
    // negation is tried.
    token.WriteTokenOperator(c.Operator);
    NegateBinaryOperator(&token);
    EXPECT_EQ(token.ReadTokenOperator(), c.Negated) << ToUtf8(TokenOperatorName(c.Operator));
  }
  // Each pair is run there and back, since negating a predicate twice has to restore it.
  for (auto [positive, negative] : {std::pair{toBETWEEN, toNOTBETWEEN}, std::pair{toCONTAINS, toNOTCONTAINS},
                                    std::pair{toCONTAINSANY, toNOTCONTAINSANY}, std::pair{toIN, toNOTIN},
                                    std::pair{toISNULL, toISNOTNULL}, std::pair{toLIKE, toNOTLIKE}}) {
    TKDBExprToken token;
    token.WriteTokenOperator(positive);
    NegatePredicate(&token);
    EXPECT_EQ(token.ReadTokenOperator(), negative);
    NegatePredicate(&token);
    EXPECT_EQ(token.ReadTokenOperator(), positive);
  }
}

TEST(TreeRewrite, ReverseComparisonsKeepsTheTruth) {
  // 5 < t.a AND NOT (u.b >= 2) becomes t.a > 5 AND NOT (2 <= u.b).
  TreePtr tree(Bin(toAND, Bin(toLT, Const(u"5"), ColRef(u"t", u"a")),
                   Not(Bin(toGE, ColRef(u"u", u"b"), Const(u"2")))));
  // Every comparison below AND and NOT is turned, whichever side its constant is on, so u.b >= 2
  // ends up with its constant on the left.
  ReverseComparisons(tree.get());
  TKDBExprToken* first = tree->ReadLeftToken();
  EXPECT_EQ(first->ReadTokenOperator(), toGT);
  EXPECT_EQ(first->ReadLeftToken()->ReadName(), u"a");
  // The moved operand must still name the comparison as its upper token, or later walks up the
  // tree would go astray.
  EXPECT_EQ(first->ReadLeftToken()->ReadUpperToken(), first);
  TKDBExprToken* second = tree->ReadRightToken()->ReadLeftToken();
  EXPECT_EQ(second->ReadTokenOperator(), toLE);
  EXPECT_EQ(second->ReadLeftToken()->ReadTokenConstant(), u"2");
  EXPECT_EQ(tree->ReadTokenOperator(), toAND);
}

TEST(TreeRewrite, SwapTokensExchangesPlacesInTheirParents) {
  TKDBExprToken* a = ColRef(u"t", u"a");
  TKDBExprToken* b = ColRef(u"t", u"b");
  TreePtr tree(Bin(toAND, Bin(toEQ, a, Const(u"1")), Bin(toEQ, Const(u"2"), b)));
  TKDBExprToken* left = tree->ReadLeftToken();
  TKDBExprToken* right = tree->ReadRightToken();
  // a is a left operand and b a right one, so each must land in the other's slot and not merely in
  // the other's parent. The tree then reads b = 1 AND 2 = a.
  SwapTokens(a, b);
  EXPECT_EQ(left->ReadLeftToken(), b);
  EXPECT_EQ(right->ReadRightToken(), a);
  EXPECT_EQ(a->ReadUpperToken(), right);
  EXPECT_EQ(b->ReadUpperToken(), left);
  // Both tokens now share one parent, so filling the first slot must not lose track of which token
  // belongs in the second.
  SwapTokens(left, right);  // siblings
  EXPECT_EQ(tree->ReadLeftToken(), right);
  EXPECT_EQ(tree->ReadRightToken(), left);
}

TEST(TreeRewrite, PushNotDownAppliesDeMorgan) {
  // NOT (a = 1 AND b < 2) gives a <> 1 OR b >= 2.
  TKDBExprToken* upper = Clause(toNONE);
  TreePtr holder(upper);
  TKDBExprToken* notNode =
      Not(Bin(toAND, Bin(toEQ, ColRef(u"", u"a"), Const(u"1")), Bin(toLT, ColRef(u"", u"b"), Const(u"2"))));
  upper->AddArgument(notNode);
  // The condition returned takes the place of the NOT and need not be the node passed in, so the
  // caller stores the result back into the slot that held the NOT.
  TKDBExprToken* result = PushNotDown(notNode, false);
  upper->SetArgument(0, result);
  EXPECT_EQ(result->ReadTokenType(), ttBINARY);
  EXPECT_EQ(result->ReadTokenOperator(), toOR);
  EXPECT_EQ(result->ReadUpperToken(), upper);
  // Both operands of the former AND are negated as well: = turns into <> and < into >=.
  EXPECT_EQ(result->ReadLeftToken()->ReadTokenOperator(), toNE);
  EXPECT_EQ(result->ReadRightToken()->ReadTokenOperator(), toGE);
  // A null tree is a valid question and contains no column reference.
  EXPECT_FALSE(TokenContainsColumnRef(nullptr));
}

TEST(TreeRewrite, PushNotDownCancelsDoubleNegation) {
  TKDBExprToken* like = Ext(toLIKE, {ColRef(u"", u"x"), Const(u"a%", DataTypeCharacter)});
  // The two NOTs cancel, and the very same LIKE node comes back with its operator untouched. As it
  // is now the root, its upper token must be null.
  TreePtr tree(PushNotDown(Not(Not(like)), false));
  EXPECT_EQ(tree.get(), like);
  EXPECT_EQ(like->ReadTokenOperator(), toLIKE);
  EXPECT_EQ(like->ReadUpperToken(), nullptr);

  // The list holds non-null constants, so the NOT folds into the predicate and gives x NOT IN (1,
  // 2).
  TreePtr negated(PushNotDown(Not(Ext(toIN, {ColRef(u"", u"x"), Const(u"1"), Const(u"2")})), false));
  EXPECT_EQ(negated->ReadTokenOperator(), toNOTIN);
}

// A NOT folds into a predicate only where the negated predicate gives the negation of its
// value on every row, NULL staying NULL. Not into IN over a list that may hold only NULLs (IN
// and NOT IN are then both FALSE), nor IS NULL of a row (a row with some NULLs is neither), nor
// the text conditions (on a NULL text CONTAINS is NULL, DOES NOT CONTAIN TRUE).
TEST(TreeRewrite, PushNotDownFoldsOnlyANegationThatKeepsTheValue) {
  // These build a new node on each call, because a node can stand in only one place of one tree.
  auto x = [] { return ColRef(u"", u"x"); };
  auto null = [] { return Const(u"NULL"); };
  struct Case {
    const char* Name;
    TKDBExprToken* Predicate;
    TKDBTokenOperator Folded;  // toNONE: the NOT stays over the predicate
  };
  for (const Case& each : {
           Case{"IN with a non-null constant", Ext(toIN, {x(), Const(u"1"), null()}), toNOTIN},
           Case{"NOT IN with a non-null constant", Ext(toNOTIN, {x(), null(), Const(u"2")}), toIN},
           Case{"IN over NULL alone", Ext(toIN, {x(), null()}), toNONE},
           Case{"NOT IN over NULLs alone", Ext(toNOTIN, {x(), null(), null()}), toNONE},
           Case{"IN over a column", Ext(toIN, {x(), ColRef(u"", u"y")}), toNONE},
           Case{"IN a sub-query", Ext(toIN, {x(), Query()}), toNOTIN},
           Case{"IS NULL", Ext(toISNULL, {x()}), toISNOTNULL},
           Case{"IS NULL of a row", Ext(toISNULL, {Node(ttROWVALUE, toNONE, {x(), ColRef(u"", u"y")})}),
                toNONE},
           Case{"IS NOT NULL of a row", Ext(toISNOTNULL, {Node(ttROWVALUE, toNONE, {x(), x()})}), toNONE},
           Case{"BETWEEN", Ext(toBETWEEN, {x(), Const(u"1"), null()}), toNOTBETWEEN},
           Case{"CONTAINS", Ext(toCONTAINS, {x(), Const(u"a", DataTypeCharacter)}), toNONE},
           Case{"DOES NOT CONTAIN ANY", Ext(toNOTCONTAINSANY, {x(), Const(u"a", DataTypeCharacter)}), toNONE},
       }) {
    SCOPED_TRACE(each.Name);
    // Read before the rewrite, since folding changes the operator of this same node.
    const TKDBTokenOperator written = each.Predicate->ReadTokenOperator();
    TreePtr tree(PushNotDown(Not(each.Predicate), false));
    // Where the NOT stays, the predicate below it must keep its operator; changing both would
    // negate twice and give back the original condition.
    if (each.Folded == toNONE) {
      EXPECT_EQ(tree->ReadTokenOperator(), toNOT);
      EXPECT_EQ(tree->ReadLeftToken(), each.Predicate);
      EXPECT_EQ(each.Predicate->ReadTokenOperator(), written);
    } else {
      // A folded NOT disappears altogether, and the predicate itself becomes the root.
      EXPECT_EQ(tree.get(), each.Predicate);
      EXPECT_EQ(each.Predicate->ReadTokenOperator(), each.Folded);
    }
  }
  // Under De Morgan such a predicate gets a NOT of its own.
  TreePtr tree(PushNotDown(Not(Bin(toOR, Bin(toLT, x(), Const(u"1")), Ext(toIN, {x(), null()}))), false));
  // NOT (x < 1 OR x IN (NULL)) gives x >= 1 AND NOT (x IN (NULL)): the comparison is negated in
  // place, while the IN cannot be and is wrapped.
  EXPECT_EQ(tree->ReadTokenOperator(), toAND);
  EXPECT_EQ(tree->ReadLeftToken()->ReadTokenOperator(), toGE);
  EXPECT_EQ(tree->ReadRightToken()->ReadTokenOperator(), toNOT);
  EXPECT_EQ(tree->ReadRightToken()->ReadLeftToken()->ReadTokenOperator(), toIN);
}

TEST(TreeRewrite, PushNotDownKeepsTheNegationOfPlainConditions) {
  // NOT over a BOOLEAN column stays; under De Morgan such a leaf gets a NOT of its own.
  TKDBExprToken* flag = ColRef(u"", u"Active");
  TKDBExprToken* notFlag = Not(flag);
  // A bare column has no operator that could be negated, so the NOT passed in is itself the
  // result.
  TreePtr kept(PushNotDown(notFlag, false));
  EXPECT_EQ(kept.get(), notFlag);
  EXPECT_EQ(kept->ReadLeftToken(), flag);

  TreePtr tree(
      PushNotDown(Not(Bin(toAND, Bin(toEQ, ColRef(u"", u"x"), Const(u"1")), ColRef(u"", u"Active"))), false));
  EXPECT_EQ(tree->ReadTokenOperator(), toOR);
  EXPECT_EQ(tree->ReadLeftToken()->ReadTokenOperator(), toNE);
  // NOT (x = 1 AND Active) gives x <> 1 OR NOT Active. The added NOT has to be linked in both
  // directions, to the OR above it and to the column below it.
  TKDBExprToken* wrapped = tree->ReadRightToken();
  EXPECT_EQ(wrapped->ReadTokenType(), ttUNARY);
  EXPECT_EQ(wrapped->ReadTokenOperator(), toNOT);
  EXPECT_EQ(wrapped->ReadUpperToken(), tree.get());
  EXPECT_EQ(wrapped->ReadLeftToken()->ReadName(), u"Active");
  EXPECT_EQ(wrapped->ReadLeftToken()->ReadUpperToken(), wrapped);
}

TEST(TreeTests, ContainsTestsWalkExpressionsButNotSubQueries) {
  TKDBExprToken* subQuery = Query();
  // The MAX and the u.b in this select list are there for the tests to pass over.
  AddSelectColumn(subQuery, Func(toMAX, {ColRef(u"u", u"b")}));
  TreePtr tree(Bin(toAND, Ext(toIN, {Func(toUPPER, {ColRef(u"t", u"a")}), subQuery}),
                   Not(Bin(toGT, Func(toCOUNT, {Const(u"1")}), Func(toUDF, {})))));
  // The things looked for lie at different depths: t.a inside UPPER within the IN, COUNT and the
  // UDF under NOT and a comparison.
  EXPECT_TRUE(TokenContainsColumnRef(tree.get()));
  EXPECT_TRUE(TokenContainsAggregate(tree.get()));
  EXPECT_TRUE(TokenContainsUDF(tree.get()));
  EXPECT_TRUE(TokenContainsQuery(tree.get()));
  EXPECT_FALSE(TokenContainsCorrelatedQuery(tree.get()));
  // Correlation is read from the operator of the query node, so setting it is enough to change the
  // answer; the query's own references are not examined for it.
  subQuery->WriteTokenOperator(toCORRELATED);
  EXPECT_TRUE(TokenContainsCorrelatedQuery(tree.get()));
  EXPECT_FALSE(TokenContainsSelectColumnRef(tree.get()));
  // The aggregate inside the sub-query does not count.
  TKDBExprToken* in = tree->ReadLeftToken();
  EXPECT_FALSE(TokenContainsAggregate(in));
  EXPECT_TRUE(TokenContainsColumnRef(in));
  // A query is not entered even when it is the token asked about.
  EXPECT_FALSE(TokenContainsColumnRef(subQuery));
}

TEST(TreeTests, JoinedSourceReferences) {
  JoinedQuery q;
  TKDBExprToken* on = q.Join->ReadArgument(0);
  // In t JOIN u only u is the target of a join, so t.a does not count and u.a does. One such
  // operand is enough for the whole comparison.
  EXPECT_FALSE(TokenReferencesJoinedSource(on->ReadLeftToken()));
  EXPECT_TRUE(TokenReferencesJoinedSource(on->ReadRightToken()));
  EXPECT_TRUE(TokenReferencesJoinedSource(on));
  EXPECT_TRUE(TokenReferencesSource(on, q.U));
  // The list here is the arguments of the join, that is its ON conditions.
  EXPECT_TRUE(ListReferencesSource(q.Join, q.T));
  TreePtr arithmetic(Bin(toADD, ColRef(u"u", u"a", q.U), Const(u"1")));
  // A reference within an addition does not count, unlike the operands of the comparison above.
  EXPECT_FALSE(TokenReferencesSource(arithmetic.get(), q.U));
}

TEST(TreeTests, InputParameterReferencesReachIntoQueries) {
  // Argument 0 is the input parameter and argument 1 the output parameter. The clause is declared
  // before the trees that refer to it, so it is destroyed after them.
  TreePtr declarations(Clause(toNONE, {Node(ttDYNPARAM, toINPUT), Node(ttDYNPARAM, toOUTPUT)}));
  auto paramRef = [&](int index) {
    TKDBExprToken* ref = Node(ttDYNPARAMREF);
    ref->WriteSourceToken(declarations->ReadArgument(index));
    return ref;
  };
  TKDBExprToken* inner = Query();
  TKDBExprToken* source = AddSource(inner, u"t");
  SetWhere(inner, Bin(toEQ, ColRef(u"t", u"a", source), paramRef(1)));
  TreePtr outer(Query());
  AddSelectColumn(outer.get(), Ext(toIN, {Const(u"1"), inner}));
  // The only parameter reached so far is the output one in the WHERE of the sub-query, and that
  // does not count.
  EXPECT_FALSE(TokenReferencesInputParams(outer.get()));

  TKDBExprToken* derived = Query();
  AddSource(outer.get(), u"d", derived);
  // To find this input parameter the walk must go from the outer query through its source into the
  // derived table, and there into the arguments of an option.
  AddOption(derived, toRANGE, {Const(u"1"), paramRef(0)});
  EXPECT_TRUE(TokenReferencesInputParams(outer.get()));
  EXPECT_TRUE(TokenReferencesInputParams(derived));
  TreePtr output(paramRef(1));
  EXPECT_FALSE(TokenReferencesInputParams(output.get()));
}

TEST(TreeTests, ColumnRefExpressions) {
  TreePtr column(ColRef(u"t", u"a"));
  TreePtr row(Node(ttROWVALUE, toNONE, {ColRef(u"t", u"a"), ColRef(u"t", u"b")}));
  // A row without columns holds nothing that fails the test, so it passes; in the mixed row a
  // single constant is enough to fail.
  TreePtr emptyRow(Node(ttROWVALUE));
  TreePtr mixedRow(Node(ttROWVALUE, toNONE, {ColRef(u"t", u"a"), Const(u"1")}));
  TreePtr function(Func(toUPPER, {ColRef(u"t", u"a")}));
  EXPECT_TRUE(IsColumnRefExpr(column.get()));
  EXPECT_TRUE(IsColumnRefExpr(row.get()));
  EXPECT_TRUE(IsColumnRefExpr(emptyRow.get()));
  EXPECT_FALSE(IsColumnRefExpr(mixedRow.get()));
  EXPECT_FALSE(IsColumnRefExpr(function.get()));
}

TEST(TreeTests, LeftmostTokenAndColumnRefIteration) {
  // The line decides before the column: b at 1:9 stands left of a at 2:5, although 5 is less than
  // 9.
  TKDBExprToken* a = At(ColRef(u"", u"a"), 2, 5);
  TKDBExprToken* b = At(ColRef(u"", u"b"), 1, 9);
  TKDBExprToken* upper = At(Func(toUPPER, {ColRef(u"", u"c")}), 1, 9);
  TreePtr tree(Bin(toOR, Bin(toEQ, a, b), Not(upper)));
  // b and the function call start at the same place: the right side's wins. A function is a
  // leaf of this walk.
  EXPECT_EQ(LeftmostToken(tree.get()), upper);
  EXPECT_EQ(LeftmostToken(tree->ReadLeftToken()), b);

  TreePtr sum(Bin(toADD, At(ColRef(u"", u"x"), 1, 1), Func(toABS, {At(ColRef(u"", u"y"), 1, 8)})));
  std::vector<KString> names;
  // Passing nullptr asks for the first reference and passing the last one found asks for the next,
  // until nullptr ends the walk. Unlike LeftmostToken, this walk goes into function arguments and
  // so finds y inside ABS.
  for (TKDBExprToken* ref = NextColumnRef(sum.get(), nullptr); ref != nullptr;
       ref = NextColumnRef(sum.get(), ref))
    names.push_back(ref->ReadName());
  EXPECT_EQ(names, (std::vector<KString>{u"x", u"y"}));
}

TEST(TreeTests, CombinedSourcesOutsidePlainComparisons) {
  JoinedQuery q;
  TKDBExprToken* where = Clause(toNONE);
  q.Root->SetArgument(QueryWhereSlot, where);
  // Each condition is tested while it hangs in the WHERE of the query. Afterwards it is taken out
  // again, so that every check starts from an empty clause.
  auto check = [&](TKDBExprToken* condition) {
    where->AddArgument(condition);
    bool result = TokenCombinesSources(condition);
    // Takes over the condition and frees it when the lambda returns, by which time the clause no
    // longer holds it.
    TreePtr removed(condition);
    where->DeleteArgument(0);
    return result;
  };
  // A comparison with one source on each side is a plain join condition and does not count as
  // combining them.
  EXPECT_FALSE(check(Bin(toEQ, ColRef(u"t", u"a", q.T), ColRef(u"u", u"a", q.U))));
  // Here t and u meet within one operand, so neither source alone can supply that side's value.
  EXPECT_TRUE(check(Bin(toEQ, Bin(toADD, ColRef(u"t", u"a", q.T), ColRef(u"u", u"a", q.U)), Const(u"5"))));
  EXPECT_TRUE(check(Func(toCONCAT, {ColRef(u"t", u"a", q.T), Const(u"x"), ColRef(u"u", u"a", q.U)})));
  EXPECT_FALSE(check(Func(toCONCAT, {ColRef(u"t", u"a", q.T), ColRef(u"t", u"b", q.T)})));
  // Each side uses one source only, but OR is not a comparison, so joining the two flags counts as
  // combining.
  EXPECT_TRUE(check(Bin(toOR, ColRef(u"t", u"flag", q.T), ColRef(u"u", u"flag", q.U))));
}

TEST(TreeNavigation, FindsEnclosingQueriesRoutinesAndBlocks) {
  // SELECT ... FROM (SELECT ... UNION SELECT ... WHERE x IN (SELECT ...)) d, inside a block of a
  // procedure.
  TreePtr procedure(Node(ttPROCEDURE));
  TKDBExprToken* block = Node(ttBLOCK);
  procedure->AddArgument(block);
  TKDBExprToken* outer = Query();
  block->AddArgument(outer);
  TKDBExprToken* lead = Query();
  AddSource(outer, u"d", lead);
  TKDBExprToken* member = Query(toUNION);
  // The second SELECT of the UNION hangs below the first, in its next-query slot, so the way up
  // from member leads through lead.
  lead->SetArgument(QueryNextQuerySlot, member);
  TKDBExprToken* sub = Query();
  sub->WriteTokenOperator(toUNCORRELATED);
  TKDBExprToken* column = ColRef(u"", u"x");
  SetWhere(member, Ext(toIN, {column, sub}));
  TKDBExprToken* inSub = ColRef(u"", u"y");
  AddSelectColumn(sub, inSub);

  // The enclosing query of x is the UNION member it is written in, while the lead query is the
  // first SELECT of that UNION.
  EXPECT_EQ(FindEnclosingQuery(column), member);
  EXPECT_EQ(FindLeadQuery(column), lead);
  // The way up passes the sub-query, the UNION and the derived table, and ends at the last query
  // below the block.
  EXPECT_EQ(FindOutermostQuery(inSub), outer);
  EXPECT_EQ(FindOutermostQuery(column), outer);
  // The search starts above the token given, so a query does not enclose itself; the same goes for
  // a block, as the last check shows.
  EXPECT_EQ(FindEnclosingQuery(outer), nullptr);
  EXPECT_EQ(FindOutermostQuery(outer), nullptr);
  EXPECT_EQ(FindEnclosingRoutine(inSub), procedure.get());
  EXPECT_EQ(FindEnclosingBlock(inSub), block);
  EXPECT_EQ(FindEnclosingBlock(block), nullptr);
}

TEST(TreeQuery, OptionsAndConditions) {
  TreePtr query(Query());
  EXPECT_FALSE(QueryHasConditions(query.get()));
  EXPECT_EQ(QueryJoinIndexThreshhold(query.get()), 0.0);
  TKDBExprToken* t = AddSource(query.get(), u"t");
  EXPECT_FALSE(QueryHasMultipleSources(query.get()));
  AddSource(query.get(), u"u");
  EXPECT_TRUE(QueryHasMultipleSources(query.get()));
  // A condition stored with a source counts too; the WHERE clause is still empty here.
  t->ReadArgument(SourceConditionsSlot)->AddArgument(Bin(toEQ, ColRef(u"t", u"a", t), Const(u"1")));
  EXPECT_TRUE(QueryHasConditions(query.get()));

  AddOption(query.get(), toNOJOINOPTIMIZE);
  TKDBExprToken* threshold = AddOption(query.get(), toJOININDEXTHRESHHOLD, {Const(u"50")});
  EXPECT_TRUE(QueryNoJoinOptimize(query.get()));
  EXPECT_FALSE(QueryJoinOptimizeCosts(query.get()));
  EXPECT_TRUE(QueryHasJoinIndexThreshhold(query.get()));
  // The option is written as a percentage and read as a fraction, so 50 gives 0.5. Without the
  // option the result is 0.0, as checked at the start.
  EXPECT_DOUBLE_EQ(QueryJoinIndexThreshhold(query.get()), 0.5);
  // The second character is the letter O, so the text is not a number and reading it must raise an
  // error instead of falling back to a default.
  threshold->ReadArgument(0)->WriteTokenConstant(u"5O");
  EXPECT_THROW(QueryJoinIndexThreshhold(query.get()), EConvertError);
}

TEST(TreeQuery, OptimizeTypeCombinations) {
  EXPECT_EQ(CombineOptimizeTypes(2, 2), 2);
  // Equal types are kept, while 0 and 2 meet at 1.
  EXPECT_EQ(CombineOptimizeTypes(0, 2), 1);
  EXPECT_EQ(CombineOrOptimizeTypes(2, false, 2, false), 2);
  // Each flag belongs to the type before it. This call and the next are the same case with the
  // sides exchanged, so the order of the operands must not matter.
  EXPECT_EQ(CombineOrOptimizeTypes(2, true, 0, false), 1);
  EXPECT_EQ(CombineOrOptimizeTypes(0, false, 2, true), 1);
  EXPECT_EQ(CombineOrOptimizeTypes(2, false, 1, true), 0);
}

// FROM a RIGHT OUTER JOIN b ON a.x = b.y.
TEST(TreeJoins, ReverseRightOuterJoinMakesTheTargetDrive) {
  TreePtr query(Query());
  TKDBExprToken* a = AddSource(query.get(), u"a");
  TKDBExprToken* b = AddSource(query.get(), u"b");
  AddJoin(a, toRIGHTOUTERJOIN, b, {Bin(toEQ, ColRef(u"a", u"x", a), ColRef(u"b", u"y", b))});
  EXPECT_EQ(FindJoinSource(query.get(), toRIGHTOUTERJOIN, b), a);
  // No right outer join has a as its target, so there is nothing to reverse and the call reports
  // false.
  EXPECT_FALSE(ReverseJoin(query.get(), toRIGHTOUTERJOIN, a, false));

  // a RIGHT OUTER JOIN b keeps every row of b, which is the same as b LEFT OUTER JOIN a. The join
  // therefore moves from the list of a to that of b, with its kind and target changed.
  ASSERT_TRUE(ReverseJoin(query.get(), toRIGHTOUTERJOIN, b, false));
  EXPECT_EQ(a->ReadArgument(SourceJoinsSlot)->ReadNumArguments(), 0);
  TKDBExprToken* joins = b->ReadArgument(SourceJoinsSlot);
  ASSERT_EQ(joins->ReadNumArguments(), 1);
  TKDBExprToken* entry = joins->ReadArgument(0);
  EXPECT_EQ(entry->ReadTokenOperator(), toLEFTOUTERJOIN);
  EXPECT_EQ(entry->ReadTargetToken(), a);
  EXPECT_EQ(entry->ReadUpperToken(), joins);
  TKDBExprToken* on = entry->ReadArgument(0);
  // a.x = b.y has become b.y = a.x, so the column of the source that now drives stands on the
  // left.
  EXPECT_EQ(on->ReadLeftToken()->ReadName(), u"y");
  EXPECT_EQ(on->ReadRightToken()->ReadName(), u"x");
  TKDBExprToken* from = query->ReadArgument(QueryFromSlot);
  // The join of b now targets a, so b has to come first in FROM, and the stored positions must
  // follow the new order.
  EXPECT_EQ(from->ReadArgument(0), b);
  EXPECT_EQ(from->ReadArgument(1), a);
  EXPECT_EQ(b->ReadPosition(), 0);
  EXPECT_EQ(a->ReadPosition(), 1);
}

TEST(TreeJoins, ReverseJoinStopsAtACycleOfJoins) {
  TreePtr query(Query());
  TKDBExprToken* a = AddSource(query.get(), u"a");
  TKDBExprToken* b = AddSource(query.get(), u"b");
  // Each source is the target of the other, so following joins back to a source that nothing joins
  // to would never end.
  AddJoin(a, toINNERJOIN, b, {});
  AddJoin(b, toINNERJOIN, a, {});
  EXPECT_TRUE(IsJoinTargetViaInnerJoins(query.get(), toLEFTOUTERJOIN, a) == false);
  // The result is left open; what matters is that the call returns and that both sources are still
  // in FROM.
  ReverseJoin(query.get(), toINNERJOIN, b, false);  // must come back
  EXPECT_EQ(query->ReadArgument(QueryFromSlot)->ReadNumArguments(), 2);
}

TEST(TreeJoins, InsertPositionOfAMovedJoin) {
  TreePtr query(Query());
  TKDBExprToken* a = AddSource(query.get(), u"a");
  TKDBExprToken* b = AddSource(query.get(), u"b");
  TKDBExprToken* c = AddSource(query.get(), u"c");
  TKDBExprToken* d = AddSource(query.get(), u"d");
  AddJoin(a, toLEFTOUTERJOIN, b, {});
  AddJoin(a, toLEFTOUTERJOIN, c, {});
  TreePtr unrelated(Node(ttJOIN, toINNERJOIN, {Bin(toEQ, ColRef(u"a", u"x", a), ColRef(u"d", u"x", d))}));
  // The condition uses a and d, neither of which is brought in by a join of a, so the inner join
  // can go ahead of both outer joins.
  EXPECT_EQ(JoinInsertPosition(a, unrelated.get()), 0);
  TreePtr usesB(Node(ttJOIN, toINNERJOIN, {Bin(toEQ, ColRef(u"b", u"x", b), ColRef(u"d", u"x", d))}));
  // This one uses b, which the first join brings in, so it must follow that join, but it can still
  // go before the join to c.
  EXPECT_EQ(JoinInsertPosition(a, usesB.get()), 1);
  TreePtr outer(Node(ttJOIN, toLEFTOUTERJOIN, {}));
  EXPECT_EQ(JoinInsertPosition(a, outer.get()), 0);
}

TEST(TreeJoins, MoveQuerySourceShiftsOrExchanges) {
  TreePtr query(Query());
  TKDBExprToken* a = AddSource(query.get(), u"a");
  TKDBExprToken* b = AddSource(query.get(), u"b");
  TKDBExprToken* c = AddSource(query.get(), u"c");
  TKDBExprToken* from = query->ReadArgument(QueryFromSlot);
  auto order = [&] {
    KString names;
    for (int32_t index = 0; index < from->ReadNumArguments(); ++index)
      names += from->ReadArgument(index)->ReadName();
    return names;
  };
  // With true, c goes to the place of a and the sources between shift one place on: a, b, c
  // becomes c, a, b.
  MoveQuerySource(query.get(), a, c, true);
  EXPECT_EQ(order(), u"cab");
  EXPECT_EQ(b->ReadPosition(), 2);
  // With false, the two sources change places and the rest stay put: c, a, b becomes b, a, c.
  MoveQuerySource(query.get(), c, b, false);
  EXPECT_EQ(order(), u"bac");
  EXPECT_EQ(a->ReadPosition(), 1);
}

TEST(TreeJoins, JoinOrderAndTargets) {
  TreePtr query(Query());
  TKDBExprToken* a = AddSource(query.get(), u"a");
  TKDBExprToken* b = AddSource(query.get(), u"b");
  TKDBExprToken* c = AddSource(query.get(), u"c");
  TKDBExprToken* ab = AddJoin(a, toINNERJOIN, b, {Bin(toEQ, ColRef(u"a", u"x", a), ColRef(u"b", u"x", b))});
  TKDBExprToken* bc =
      AddJoin(b, toLEFTOUTERJOIN, c, {Bin(toEQ, ColRef(u"b", u"x", b), ColRef(u"c", u"x", c))});
  EXPECT_TRUE(QueryJoinOrderValid(query.get()));
  EXPECT_TRUE(IsInnerJoinTarget(query.get(), b));
  EXPECT_FALSE(IsInnerJoinTarget(query.get(), c));
  // c is reached from a by the inner join to b and then the left outer join to c. The kind asked
  // for is that of the join onto c itself, so asking for a right outer join fails.
  EXPECT_TRUE(IsJoinTargetViaInnerJoins(query.get(), toLEFTOUTERJOIN, c));
  EXPECT_FALSE(IsJoinTargetViaInnerJoins(query.get(), toRIGHTOUTERJOIN, c));
  // The join passed in is left out of the search. Without bc nothing targets c, while without ab
  // the join bc still does.
  EXPECT_FALSE(IsJoinTargetElsewhere(query.get(), bc, c));
  EXPECT_TRUE(IsJoinTargetElsewhere(query.get(), ab, c));

  NumberQuerySources(query.get(), true);
  // bc is the first and only join of b, hence position 0.
  EXPECT_EQ(bc->ReadPosition(), 0);
  // a's join now also looks at c, which comes after a and is not its target.
  ab->AddArgument(Bin(toEQ, ColRef(u"a", u"y", a), ColRef(u"c", u"y", c)));
  EXPECT_FALSE(JoinOrderValidFor(query.get(), a, ab));
  EXPECT_FALSE(QueryJoinOrderValid(query.get()));
  // The same join would be valid if c held it, because a and b both come before c in FROM.
  EXPECT_TRUE(JoinOrderValidFor(query.get(), c, ab));
}

}  // namespace
