// Three-valued logic with short-circuit, comparisons with collations and partial lengths, row
// values, and the predicates: BETWEEN, IN (sorted list of constants and parameters, linear scan,
// sub-query hook), LIKE with escape, IS NULL and the CONTAINS hooks.

#include "engine/base/kdberror.h"
#include "engine/sql/kdbexpr_compiled.h"
#include "tests/engine/sql/eval_helpers.h"

using namespace kdb;
using namespace kdb::testing_eval;

namespace {

// The recording base is needed because these tests prove short-circuiting by counting how often
// the UDF operand was evaluated, which the result alone cannot show.
class Logic : public RecordingEvalTest {};

// A BOOLEAN operand: TRUE, FALSE or NULL by name.
TKDBExprToken* B(const char* Which) {
  // Any name other than NULL and TRUE gives FALSE, so a table row must spell those two exactly.
  std::string which(Which);
  return which == "NULL" ? Null() : Bool(which == "TRUE");
}

// The nine rows cover every pair of the three values. NULL acts as unknown: FALSE AND NULL is
// FALSE because neither answer could make it TRUE, while TRUE AND NULL stays NULL because the
// unknown side decides.
TEST_F(Logic, AndOrNotFollowThreeValuedLogic) {
  struct Row {
    const char* Left;
    const char* Right;
    const char16_t* And;
    const char16_t* Or;
  };
  for (const Row& row : {Row{"TRUE", "TRUE", u"TRUE", u"TRUE"}, Row{"TRUE", "FALSE", u"FALSE", u"TRUE"},
                         Row{"TRUE", "NULL", u"<null>", u"TRUE"}, Row{"FALSE", "TRUE", u"FALSE", u"TRUE"},
                         Row{"FALSE", "FALSE", u"FALSE", u"FALSE"}, Row{"FALSE", "NULL", u"FALSE", u"<null>"},
                         Row{"NULL", "TRUE", u"<null>", u"TRUE"}, Row{"NULL", "FALSE", u"FALSE", u"<null>"},
                         Row{"NULL", "NULL", u"<null>", u"<null>"}}) {
    SCOPED_TRACE(std::string(row.Left) + " op " + row.Right);
    // The operands are built anew for each node, since a token has a single upper link and cannot
    // sit in the AND tree and the OR tree at once.
    EXPECT_EQ(Text(Binary(toAND, B(row.Left), B(row.Right), DataTypeBoolean)), KString(row.And));
    EXPECT_EQ(Text(Binary(toOR, B(row.Left), B(row.Right), DataTypeBoolean)), KString(row.Or));
  }
  EXPECT_EQ(Text(Unary(toNOT, Bool(true), DataTypeBoolean)), u"FALSE");
  EXPECT_EQ(Text(Unary(toNOT, Null(), DataTypeBoolean)), u"<null>");
}

TEST_F(Logic, ShortCircuitSkipsTheRightOperand) {
  // FALSE settles an AND and TRUE settles an OR, so neither line may reach its UDF. The count of 0
  // below covers both.
  EXPECT_EQ(Text(Binary(toAND, Bool(false), Udf(), DataTypeBoolean)), u"FALSE");
  EXPECT_EQ(Text(Binary(toOR, Bool(true), Udf(), DataTypeBoolean)), u"TRUE");
  EXPECT_EQ(Evaluator.CallCount("UDF"), 0);
  // NULL on the left does not settle an AND, because a FALSE on the right would still turn the
  // result into FALSE. The right operand therefore has to run, and the count rises to 1.
  EXPECT_EQ(Text(Binary(toAND, Null(), Udf(), DataTypeBoolean)), u"<null>");
  EXPECT_EQ(Evaluator.CallCount("UDF"), 1);
}

// An AND node is evaluated in the order the optimiser chose for the condition installed on the
// evaluator, whose tree stays as written: the operand put first decides alone, the other one is
// not evaluated. Without the condition installed, the tree's own order holds.
TEST_F(Logic, ShortCircuitFollowsTheChosenOrder) {
  // The UDF is written first on purpose: in the tree's own order it must run, so a count of 0 can
  // come only from the rearranged order.
  TKDBExprToken* udfFirst = Hold(Binary(toAND, Udf(), Bool(false), DataTypeBoolean));
  TKDBCompiledExpr condition(false);  // borrows the tree
  // The condition has to refer to the very nodes that the evaluator walks, because the chosen
  // order is looked up by node, as ReadArrangedLeft shows.
  condition.WriteTokens(udfFirst);
  condition.Optimize();  // two equal conditions: the later one goes first
  // The arranged left operand is the tree's right one, while the next check shows that the tree's
  // own links were not swapped.
  ASSERT_EQ(condition.ReadArrangedLeft(udfFirst), udfFirst->ReadRightToken());
  ASSERT_EQ(udfFirst->ReadLeftToken()->ReadTokenOperator(), toUDF);
  // One initialisation serves both evaluations below; installing or removing the condition does
  // not call for another.
  Evaluator.Initialize(udfFirst);
  const auto evaluated = [&] {
    Evaluator.Evaluate(udfFirst);
    return udfFirst->ReadValue()->ReadAsString();
  };
  {
    // The condition is installed only while this object lives. Leaving the block brings back the
    // tree's own order, which the second evaluation relies on.
    const TKDBArrangedScope arranged(Evaluator, &condition);
    EXPECT_EQ(evaluated(), u"FALSE");
  }
  // Both orders give FALSE, so only the count tells them apart: 0 with the condition installed,
  // then 1 without it.
  EXPECT_EQ(Evaluator.CallCount("UDF"), 0);
  EXPECT_EQ(evaluated(), u"FALSE");
  EXPECT_EQ(Evaluator.CallCount("UDF"), 1);
}

class Comparisons : public EvalTest {};

// A partial length of 0 means that whole values are compared. Were it taken as an empty prefix,
// 'ABC' and 'abc' would be equal in the case-sensitive test below.
TKDBExprToken* Compare(TKDBTokenOperator Operator, TKDBExprToken* Left, TKDBExprToken* Right,
                       int32_t Partial = 0) {
  TKDBExprToken* token = Binary(Operator, Left, Right, DataTypeBoolean);
  token->WritePartialLength(Partial);
  return token;
}

TEST_F(Comparisons, OperatorsCollationsAndNulls) {
  // Each case holds a label, a function that builds the tree and the expected text. In the
  // partial-length case 'abcdef' and 'abx' are cut to 2 characters, so 'ab' is compared with 'ab'
  // and the third character never counts.
  Check({
      {"1 < 2", [] { return Compare(toLT, Int(1), Int(2)); }, u"TRUE"},
      {"2 <= 2", [] { return Compare(toLE, Int(2), Int(2)); }, u"TRUE"},
      {"3 > 2", [] { return Compare(toGT, Int(3), Int(2)); }, u"TRUE"},
      {"1 >= 2", [] { return Compare(toGE, Int(1), Int(2)); }, u"FALSE"},
      {"1 <> 2", [] { return Compare(toNE, Int(1), Int(2)); }, u"TRUE"},
      {"integer = decimal", [] { return Compare(toEQ, Int(1), Dec(u"1.0000")); }, u"TRUE"},
      {"null = 1", [] { return Compare(toEQ, Null(), Int(1)); }, u"<null>"},
      {"case-sensitive by default", [] { return Compare(toEQ, Str(u"ABC"), Str(u"abc")); }, u"FALSE"},
      {"ignore-case collation of the left operand",
       [] { return Compare(toEQ, Str(u"ABC", CollationIgnoreCase), Str(u"abc")); }, u"TRUE"},
      {"trailing blanks do not count", [] { return Compare(toEQ, Str(u"ab"), Str(u"ab  ")); }, u"TRUE"},
      {"partial length compares a prefix", [] { return Compare(toEQ, Str(u"abcdef"), Str(u"abx"), 2); },
       u"TRUE"},
      {"row values equal",
       [] {
         return Compare(toEQ, Row({Int(1), Int(2)}), Row({Int(1), Int(2)}));
       },
       u"TRUE"},
      {"row values order by the first difference",
       [] {
         // The first elements tie at 1, so the second pair decides: 2 < 3 gives TRUE.
         return Compare(toLT, Row({Int(1), Int(2)}), Row({Int(1), Int(3)}));
       },
       u"TRUE"},
      {"row values differ",
       [] {
         return Compare(toEQ, Row({Int(1), Int(2)}), Row({Int(1), Int(3)}));
       },
       u"FALSE"},
      {"a row with a null element gives null",
       [] {
         // The first pair is equal, so the result hangs on NULL = 2, which is unknown.
         return Compare(toEQ, Row({Int(1), Null()}), Row({Int(1), Int(2)}));
       },
       u"<null>"},
  });
}

TEST_F(Comparisons, ConversionFailuresPropagate) {
  // The text 'one' has no integer form. The comparison must raise the error instead of turning it
  // into FALSE or NULL.
  EXPECT_THROW(Eval(Compare(toEQ, Int(1), Str(u"one"))), EKDBException);
}

TEST_F(Comparisons, BetweenLikeAndIsNull) {
  // The argument order is fixed: the tested value in slot 0, the lower bound in slot 1 and the
  // upper bound in slot 2.
  auto between = [](TKDBTokenOperator Operator, TKDBExprToken* Value, TKDBExprToken* Low,
                    TKDBExprToken* High) {
    return Pred(Operator, {Value, Low, High});
  };
  auto like = [](TKDBTokenOperator Operator, TKDBExprToken* Value, TKDBExprToken* Pattern,
                 TKDBExprToken* Escape = nullptr) {
    // Without an escape the node gets two arguments, not a third one that is nil, so the argument
    // count tells the two forms apart.
    return Escape != nullptr ? Pred(Operator, {Value, Pattern, Escape}) : Pred(Operator, {Value, Pattern});
  };
  // A null bound leaves NOT BETWEEN unknown when the other bound does not settle it: 5 >= 1 holds,
  // but 5 <= NULL has no answer. With '!' as escape, 'a!%c' matches the text 'a%c' alone, so 'abc'
  // fails.
  Check({
      {"5 BETWEEN 1 AND 10", [&] { return between(toBETWEEN, Int(5), Int(1), Int(10)); }, u"TRUE"},
      {"bounds are inclusive", [&] { return between(toBETWEEN, Int(10), Int(1), Int(10)); }, u"TRUE"},
      {"NOT BETWEEN", [&] { return between(toNOTBETWEEN, Int(11), Int(1), Int(10)); }, u"TRUE"},
      {"null value", [&] { return between(toBETWEEN, Null(), Int(1), Int(10)); }, u"<null>"},
      {"null bound", [&] { return between(toNOTBETWEEN, Int(5), Int(1), Null()); }, u"<null>"},
      {"collation of the tested value",
       [&] { return between(toBETWEEN, Str(u"B", CollationIgnoreCase), Str(u"a"), Str(u"c")); }, u"TRUE"},
      {"'abc' LIKE 'a%'", [&] { return like(toLIKE, Str(u"abc"), Str(u"a%")); }, u"TRUE"},
      {"'abc' LIKE 'a_'", [&] { return like(toLIKE, Str(u"abc"), Str(u"a_")); }, u"FALSE"},
      {"escaped wildcard", [&] { return like(toLIKE, Str(u"a%c"), Str(u"a!%c"), Str(u"!")); }, u"TRUE"},
      {"escaped wildcard is literal", [&] { return like(toLIKE, Str(u"abc"), Str(u"a!%c"), Str(u"!")); },
       u"FALSE"},
      {"empty escape means none", [&] { return like(toLIKE, Str(u"abc"), Str(u"a%"), Str(u"")); }, u"TRUE"},
      {"NULL LIKE", [&] { return like(toLIKE, Null(), Str(u"a%")); }, u"<null>"},
      {"LIKE NULL", [&] { return like(toLIKE, Str(u"a"), Null()); }, u"<null>"},
      {"NOT LIKE", [&] { return like(toNOTLIKE, Str(u"abc"), Str(u"b%")); }, u"TRUE"},
      {"ignore-case LIKE", [&] { return like(toLIKE, Str(u"ABC", CollationIgnoreCase), Str(u"a%c")); },
       u"TRUE"},
      {"NULL IS NULL",
       [] {
         // The tested value is in slot 0; the predicate's node also carries a NULL operand in slot
         // 1.
         return Pred(toISNULL, {Null(), Null()});
       },
       u"TRUE"},
      {"1 IS NULL",
       [] {
         return Pred(toISNULL, {Int(1), Null()});
       },
       u"FALSE"},
      {"1 IS NOT NULL",
       [] {
         return Pred(toISNOTNULL, {Int(1), Null()});
       },
       u"TRUE"},
      {"(NULL, 1) IS NULL",
       [] {
         // A row is null only when all its elements are. The 1 makes this FALSE.
         return Pred(toISNULL, {Row({Null(), Int(1)}), Null()});
       },
       u"FALSE"},
      {"(NULL, 1) IS NOT NULL",
       [] {
         // IS NOT NULL in turn asks that no element is null, so a mixed row gives FALSE for both
         // predicates. For rows the two are not each other's negation, and neither may be computed
         // by inverting the other.
         return Pred(toISNOTNULL, {Row({Null(), Int(1)}), Null()});
       },
       u"FALSE"},
      {"(NULL, NULL) IS NULL",
       [] {
         return Pred(toISNULL, {Row({Null(), Null()}), Null()});
       },
       u"TRUE"},
  });
}

TEST_F(Comparisons, InListsIgnoreNullElements) {
  Check({
      {"2 IN (1, 2)",
       [] {
         // Slot 0 holds the tested value and the slots after it hold the list.
         return Pred(toIN, {Int(2), Int(1), Int(2)});
       },
       u"TRUE"},
      {"2 IN (1, NULL)",
       [] {
         // The null element is passed over, so a miss gives FALSE. Standard SQL would give NULL
         // here, because 2 = NULL is unknown.
         return Pred(toIN, {Int(2), Int(1), Null()});
       },
       u"FALSE"},
      {"NULL IN (1)",
       [] {
         return Pred(toIN, {Null(), Int(1)});
       },
       u"<null>"},
      {"empty list", [] { return Pred(toIN, {Int(1)}); }, u"FALSE"},
      {"2 NOT IN (NULL, NULL)",
       [] {
         // A list of nulls alone is not treated like an empty one: NOT IN gives FALSE here, but
         // TRUE for the list without elements further down.
         return Pred(toNOTIN, {Int(2), Null(), Null()});
       },
       u"FALSE"},
      {"2 NOT IN (1, NULL)",
       [] {
         // With the null passed over only 1 is left, and 2 differs from it, so the result is TRUE
         // and not NULL.
         return Pred(toNOTIN, {Int(2), Int(1), Null()});
       },
       u"TRUE"},
      {"1 NOT IN (1, NULL)",
       [] {
         return Pred(toNOTIN, {Int(1), Int(1), Null()});
       },
       u"FALSE"},
      {"NOT IN empty list", [] { return Pred(toNOTIN, {Int(1)}); }, u"TRUE"},
      {"expression elements scan linearly",
       [] {
         return Pred(toIN, {Int(2), Binary(toADD, Int(1), Int(1), DataTypeInteger)});
       },
       u"TRUE"},
      {"sorted list under the tested value's collation",
       [] {
         // The elements are given out of order. Sorting and searching must both use the collation
         // of the tested value, under which 'B' finds 'b'.
         return Pred(toIN, {Str(u"B", CollationIgnoreCase), Str(u"c"), Str(u"b"), Str(u"a")});
       },
       u"TRUE"},
      {"row values in a list",
       [] {
         // A row matches only when all its elements do: (3, 4) fails and (1, 2) is found.
         return Pred(toIN, {Row({Int(1), Int(2)}), Row({Int(3), Int(4)}), Row({Int(1), Int(2)})});
       },
       u"TRUE"},
  });
}

TEST_F(Comparisons, InListOfConstantsIsSortedOnceAndSearched) {
  // The tested constant's value stands in for a column that changes from row to row.
  TKDBExprToken* in = Hold(Pred(toIN, {Int(0), Int(9), Int(3), Null(), Int(5), Int(1)}));
  // The list is prepared once here, and the loop then evaluates the same node six times without
  // initialising it again.
  Evaluator.Initialize(in);
  for (int value : {9, 3, 5, 1, 2, 4}) {
    // A new token has no value object, so one must exist before the next line writes through
    // ReadValue.
    Evaluator.EnsureValue(in->ReadArgument(0));
    in->ReadArgument(0)->ReadValue()->WriteAsInteger(value);
    Evaluator.Evaluate(in);
    // The odd numbers in the loop (9, 3, 5, 1) are exactly the non-null list elements, while 2 and
    // 4 are absent, so oddness stands for membership.
    EXPECT_EQ(in->ReadValue()->ReadAsBoolean(), value % 2 == 1) << value;
  }
  // The sorted list lives in the IN node's own result value, which has a special class for it. The
  // cast therefore tells whether the sorted search was set up.
  auto* list = dynamic_cast<TKDBInContainedValue*>(in->ReadValue());
  ASSERT_NE(list, nullptr);
  // Five elements were given and the null one is left out, which leaves 1, 3, 5 and 9.
  EXPECT_EQ(list->ReadNumValues(), 4);

  // A list with an expression element gets a plain value.
  TKDBExprToken* scanned = Pred(toIN, {Int(2), Binary(toADD, Int(1), Int(1), DataTypeInteger)});
  Eval(scanned);
  EXPECT_EQ(dynamic_cast<TKDBInContainedValue*>(scanned->ReadValue()), nullptr);
}

TEST_F(Comparisons, InListFollowsItsParameterWhenItChanges) {
  TKDBExprToken* tested = Int(5);
  TKDBExprToken* param = Param(DataTypeInteger);
  // A constant next to a parameter still qualifies for the sorted list, so the sorting has to be
  // redone whenever the parameter's value changes.
  TKDBExprToken* in = Hold(Pred(toIN, {tested, Int(5), param}));
  Evaluator.Initialize(in);
  Evaluator.EnsureValue(tested);
  Evaluator.EnsureValue(param);
  // Only the tested value is written before each evaluation. Changes to the parameter must be
  // noticed by Evaluate itself, as Initialize is not called again.
  auto evaluate = [&](int32_t Tested) {
    tested->ReadValue()->WriteAsInteger(Tested);
    Evaluator.Evaluate(in);
    return in->ReadValue()->ReadAsBoolean();
  };
  param->ReadValue()->WriteAsInteger(1);
  EXPECT_TRUE(evaluate(5));
  // The list was sorted as (1, 5); a stale list (9, 5) would no longer find 5.
  param->ReadValue()->WriteAsInteger(9);
  EXPECT_TRUE(evaluate(5));
  EXPECT_TRUE(evaluate(9));
  // A parameter that turns null drops out like any null element, which leaves the list (5). A
  // search for 9 then gives FALSE, not NULL.
  param->ReadValue()->WriteNull(true);
  EXPECT_FALSE(evaluate(9));

  // A new value object bound in place of the old one is followed too (no stale reference).
  auto rebound = std::make_unique<TKDBContainedValue>(CharacterSetUnicode);
  rebound->WriteDataType(DataTypeInteger);
  rebound->WriteAsInteger(9);
  // The token takes ownership and frees the value object it held before. A list that still pointed
  // to the old object would now read freed memory.
  param->WriteValue(rebound.release());
  EXPECT_TRUE(evaluate(9));
}

class Hooks : public RecordingEvalTest {};

TEST_F(Hooks, InSubQueryAndContainsGoThroughTheHooks) {
  TKDBExprToken* query = testing_tokens::Query();
  TKDBExprToken* in = Pred(toIN, {Int(1), query});
  // The partial length is set on the IN node itself and has to reach the hook unchanged.
  in->WritePartialLength(3);
  Evaluator.InQueryAnswer = true;
  EXPECT_EQ(Text(in), u"TRUE");
  // The sub-query is evaluated first, and only then is the membership question put to the hook.
  EXPECT_EQ(Evaluator.Calls, (std::vector<std::string>{"Query", "InQuery"}));
  // The hook receives the token of the tested value, not a copy of it.
  EXPECT_EQ(Evaluator.InQueryValueToken, in->ReadArgument(0));
  EXPECT_EQ(Evaluator.InQueryPartialLength, 3);
  // The hook still answers TRUE, so NOT IN has to invert it. There is no separate hook for the
  // negated form.
  EXPECT_EQ(Text(Pred(toNOTIN, {Int(1), testing_tokens::Query()})), u"FALSE");
  EXPECT_EQ(Text(Pred(toNOTIN, {Null(), testing_tokens::Query()})), u"<null>");

  // The earlier calls are dropped so that the final check sees the CONTAINS calls alone.
  Evaluator.Calls.clear();
  Evaluator.ContainsAnswer = true;
  EXPECT_EQ(Text(Pred(toCONTAINS, {Str(u"some text"), Str(u"text")})), u"TRUE");
  // The stored answer serves both hooks; the negated operator inverts TRUE to FALSE.
  EXPECT_EQ(Text(Pred(toNOTCONTAINSANY, {Str(u"some text"), Str(u"text")})), u"FALSE");
  EXPECT_EQ(Text(Pred(toCONTAINS, {Null(), Str(u"text")})), u"<null>");
  // A NULL text lacks every word, as a text index search sees it.
  EXPECT_EQ(Text(Pred(toNOTCONTAINS, {Null(), Str(u"text")})), u"TRUE");
  EXPECT_EQ(Text(Pred(toNOTCONTAINSANY, {Null(), Str(u"text")})), u"TRUE");
  // Five predicates were evaluated but only the two with a text reached a hook. The three with a
  // NULL text are decided beforehand.
  EXPECT_EQ(Evaluator.Calls, (std::vector<std::string>{"Contains", "ContainsAny"}));
}

}  // namespace
