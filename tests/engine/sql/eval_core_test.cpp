// The evaluator's frame: values created once per token and typed from it, constants parsed once,
// Initialize and Reset walks (children first, nil-safe, any depth), dispatch to the hooks a
// descendant overrides, the value classes it creates, and malformed trees refused cleanly.
#include "engine/base/kdberror.h"
#include "tests/engine/sql/eval_helpers.h"

using namespace kdb;
using namespace kdb::testing_eval;

namespace {

// The evaluator lives in the fixture, and values stay attached to the tokens. That is why the
// tests can look at a token's value after the evaluation.
class Frame : public EvalTest {};

TEST_F(Frame, ConstantsAreParsedOnceIntoTheirType) {
  // The token is kept in a variable because its text is changed later, after its value has been
  // created.
  TKDBExprToken* constant = C(u"2024-02-29", DataTypeDate);
  TKDBValue& value = Eval(constant);
  EXPECT_EQ(value.ReadDataType(), DataTypeDate);
  EXPECT_EQ(value.ReadAsDate(), Day(2024, 2, 29));
  // A second evaluation keeps the value object and does not read the text again.
  constant->WriteTokenConstant(u"not a date");
  Evaluator.Evaluate(constant);
  // The address is compared first: if the value had been created anew, the reference taken earlier
  // would no longer point at the token's value.
  EXPECT_EQ(constant->ReadValue(), &value);
  EXPECT_EQ(value.ReadAsDate(), Day(2024, 2, 29));
}

// The word null, in lower case here, stands for a missing value in a typed constant such as an
// INTEGER, but stays ordinary text in a character constant. A column nobody has filled starts as
// NULL but already carries its type, subtype and length.
TEST_F(Frame, NullConstantsAndOtherTokensStartNull) {
  TKDBValue& typedNull = Eval(C(u"null", DataTypeInteger));
  EXPECT_TRUE(typedNull.ReadNull());
  EXPECT_TRUE(typedNull.ReadEmpty());
  // A character constant whose text is NULL is that text.
  EXPECT_EQ(Text(Str(u"NULL")), u"NULL");
  TKDBExprToken* column = Typed(testing_tokens::ColRef(u"t", u"c"), DataTypeCharacter, SubTypeFixed, 0, 5);
  TKDBValue& unbound = Eval(column);
  EXPECT_TRUE(unbound.ReadNull());
  EXPECT_EQ(unbound.ReadDataType(), DataTypeCharacter);
  EXPECT_EQ(unbound.ReadSubType(), SubTypeFixed);
  EXPECT_EQ(unbound.ReadLength(), 5);
}

TEST_F(Frame, BadLiteralsRaiseTheValueError) {
  try {
    Eval(C(u"12x", DataTypeInteger));
    ADD_FAILURE() << "no error";
  } catch (const EKDBException& e) {
    EXPECT_EQ(e.ErrorCode(), ValueErrorCode);
  }
}

// Reset must clear the whole tree and not just its root, so both operands are checked as well.
TEST_F(Frame, ResetFreesEveryValueAndIsNilSafe) {
  TKDBExprToken* sum = Binary(toADD, Int(1), Int(2), DataTypeInteger);
  Eval(sum);
  Evaluator.Reset(sum);
  EXPECT_EQ(sum->ReadValue(), nullptr);
  EXPECT_EQ(sum->ReadLeftToken()->ReadValue(), nullptr);
  EXPECT_EQ(sum->ReadRightToken()->ReadValue(), nullptr);
  // The tree has no values left at this point, so a repeated Reset must find nothing to free. The
  // evaluation after it must create the values again without a call to Initialize.
  Evaluator.Reset(sum);
  Evaluator.Evaluate(sum);
  EXPECT_EQ(sum->ReadValue()->ReadAsInteger(), 3);
  Evaluator.Evaluate(nullptr);
  Evaluator.Initialize(nullptr);
  Evaluator.Reset(nullptr);
}

// A walk that called itself for each level could run out of stack at 200000 levels, so this guards
// the walks against being turned into plain recursion.
TEST_F(Frame, WalksHandleTreesOfAnyDepth) {
  TKDBExprToken* root = Bool(true);
  for (int depth = 0; depth < 200000; ++depth) root = Unary(toNOT, root, DataTypeBoolean);
  // The fixture has to own the root, because this tree is walked directly and not passed through
  // Eval.
  Hold(root);
  TKDBExprToken* leaf = root;
  while (leaf->ReadLeftToken() != nullptr) leaf = leaf->ReadLeftToken();
  // Values are created at the two ends only, which is enough to see that Reset reaches the deepest
  // token as well as the root. The tree is never evaluated here, so the test covers the walks
  // alone.
  Evaluator.EnsureValue(leaf);
  Evaluator.EnsureValue(root);
  Evaluator.Initialize(root);
  Evaluator.Reset(root);
  EXPECT_EQ(leaf->ReadValue(), nullptr);
  EXPECT_EQ(root->ReadValue(), nullptr);
}

TEST_F(Frame, ValuesUseTheEvaluatorsCharacterSet) {
  TKDBExprEvaluator ansi(CharacterSetAnsi);
  // This evaluator is a local one, so the token is given to the fixture to own instead of going
  // through Eval.
  TKDBExprToken* text = Hold(Str(u"abc"));
  ansi.Evaluate(text);
  EXPECT_EQ(text->ReadValue()->ReadCharacterSet(), CharacterSetAnsi);
  EXPECT_EQ(Eval(Str(u"abc")).ReadCharacterSet(), CharacterSetUnicode);
}

TEST_F(Frame, CastWithALengthCutsTextSilently) {
  TKDBExprToken* cast =
      Fn(toCAST, {Str(u"abcdef"), testing_tokens::Node(ttDATATYPE)}, DataTypeCharacter, 0, 0, 3);
  EXPECT_EQ(Text(cast), u"abc");
  // The silent cut belongs to the value class made for CAST, so the class is checked too. A plain
  // sum with length 3 keeps all six characters.
  EXPECT_NE(dynamic_cast<TKDBCastContainedValue*>(cast->ReadValue()), nullptr);
  // A plain result longer than its token's length is not cut.
  EXPECT_EQ(
      Text(Typed(Binary(toADD, Str(u"abc"), Str(u"def"), DataTypeCharacter), DataTypeCharacter, 0, 0, 3)),
      u"abcdef");
}

// The row (NULL, 1) is not NULL but reports that it holds one; only a row such as (NULL, NULL) is
// NULL as a whole. The last case nests a row to show that the elements inside it do not count as
// missing.
TEST_F(Frame, RowValuesAreNullOnlyWhenEveryElementIs) {
  TKDBValue& someNull = Eval(Row({Null(), Int(1)}));
  EXPECT_FALSE(someNull.ReadNull());
  EXPECT_TRUE(someNull.ReadAnyNull());
  EXPECT_TRUE(Eval(Row({Null(), Null()})).ReadNull());
  TKDBValue& full = Eval(Row({Int(2), Row({Int(3), Str(u"x")})}));
  EXPECT_FALSE(full.ReadAnyNull());
}

TEST_F(Frame, MalformedTreesAreRefused) {
  struct Malformed {
    const char* Name;
    TKDBExprToken* Tree;
  };
  // The trees break one rule each: a node in the wrong general form, an operator that does not
  // suit its token type, or a missing operand. Each has to be refused with EInvalidOperation
  // before a null operand is used.
  for (const Malformed& m : {
           Malformed{"EXTRACT left generic",
                     Fn(toEXTRACT, {C(u"2024-01-01", DataTypeDate)}, DataTypeInteger)},
           Malformed{"a CASE part on its own", Fn(toCASEOPTION, {Bool(true)}, DataTypeBoolean)},
           Malformed{"TRIM left generic", Fn(toTRIM, {Str(u" "), Str(u"x")}, DataTypeCharacter)},
           Malformed{"binary without an operator", Binary(toNONE, Int(1), Int(2), DataTypeInteger)},
           Malformed{"predicate with a function operator", Pred(toABS, {Int(1)})},
           Malformed{"function with a statement operator", Fn(toSELECT, {}, DataTypeInteger)},
           Malformed{"binary without its right operand", Binary(toADD, Int(1), nullptr, DataTypeInteger)},
           Malformed{"SUBSTRING without its start", Fn(toSUBSTRING, {Str(u"abc")}, DataTypeCharacter)},
       }) {
    SCOPED_TRACE(m.Name);
    EXPECT_THROW(Eval(m.Tree), EInvalidOperation);
  }
}

// The evaluator of this fixture notes the name of each hook it enters in Calls and each token it
// prepares in Prepared.
class Dispatch : public RecordingEvalTest {};

TEST_F(Dispatch, FunctionsReachTheHooksADescendantOverrides) {
  struct Route {
    TKDBTokenOperator Operator;
    const char* Hook;
  };
  // Several operators share one hook, such as the six cursor functions or the two error functions,
  // so a descendant has to look at the token's operator to tell them apart.
  for (const Route& route : {Route{toCOUNT, "Count"},
                             Route{toLIST, "List"},
                             Route{toMAX, "Max"},
                             Route{toMIN, "Min"},
                             Route{toSUM, "Sum"},
                             Route{toSUMSQUARE, "SumSquare"},
                             Route{toERRORCODE, "Error"},
                             Route{toERRORMSG, "Error"},
                             Route{toBOF, "Cursor"},
                             Route{toEOF, "Cursor"},
                             Route{toROWCOUNT, "Cursor"},
                             Route{toCOLCOUNT, "Cursor"},
                             Route{toCOLNAME, "Cursor"},
                             Route{toSENSITIVE, "Cursor"},
                             Route{toROWSAFFECTED, "Statement"},
                             Route{toSTMTRESULT, "Statement"},
                             Route{toCARDINALITY, "Cardinality"},
                             Route{toCURCOMPUTER, "CurrentComputer"},
                             Route{toCURDATABASE, "CurrentDatabase"},
                             Route{toCURSESSIONID, "CurrentSessionID"},
                             Route{toCURUSER, "CurrentUser"},
                             Route{toCURVERSION, "CurrentVersion"},
                             Route{toINTRANS, "InTransaction"},
                             Route{toLASTIDENTITY, "LastIdentity"},
                             Route{toLOADINGUPDATES, "LoadingUpdates"},
                             Route{toOPERATION, "Operation"},
                             Route{toUDF, "UDF"}}) {
    // Calls keeps growing from one evaluation to the next, so it is emptied before each route.
    Evaluator.Calls.clear();
    // The functions get no arguments and a BOOLEAN type whatever they really return, because only
    // the route is under test.
    Eval(Fn(route.Operator, {}, DataTypeBoolean));
    // The whole list is compared, so a second hook entered by mistake fails as well as a wrong
    // one.
    EXPECT_EQ(Evaluator.Calls, std::vector<std::string>{route.Hook})
        << ToUtf8(TokenOperatorName(route.Operator));
  }
  Evaluator.Calls.clear();
  EXPECT_EQ(Text(Fn(toEXISTS, {testing_tokens::Query()}, DataTypeBoolean)), u"TRUE");
  Eval(testing_tokens::Node(ttTABLEREF));
  // The query hook comes before the one for EXISTS: the argument is evaluated first and its parent
  // afterwards.
  EXPECT_EQ(Evaluator.Calls, (std::vector<std::string>{"Query", "Exists", "TableRef"}));
}

TEST_F(Dispatch, BaseHooksLeaveTheirValuesAlone) {
  // This evaluator overrides none of the recorded hooks, so the values show what the base alone
  // leaves behind: FALSE for ABORTED and the starting NULL for the current user.
  UnicodeEvaluator base;
  TKDBExprToken* aborted = Hold(Fn(toABORTED, {}, DataTypeBoolean));
  base.Evaluate(aborted);
  EXPECT_FALSE(aborted->ReadValue()->ReadNull());
  EXPECT_FALSE(aborted->ReadValue()->ReadAsBoolean());
  TKDBExprToken* user = Hold(Fn(toCURUSER, {}, DataTypeCharacter));
  base.Evaluate(user);
  EXPECT_TRUE(user->ReadValue()->ReadNull());
}

TEST_F(Dispatch, InitializePreparesChildrenBeforeParents) {
  TKDBExprToken* left = Int(1);
  TKDBExprToken* right = Int(2);
  TKDBExprToken* argument = Int(3);
  TKDBExprToken* sum = Binary(toADD, left, right, DataTypeInteger);
  // The first argument is null on purpose; the walk has to skip it and go on to the ones after it.
  TKDBExprToken* call = Hold(Fn(toCOALESCE, {nullptr, sum, argument}, DataTypeInteger));
  Evaluator.Initialize(call);
  // Operands come from left to right and each parent follows its children: 1, 2, their sum, 3,
  // then the call. A hook that prepares a parent can therefore rely on its children being ready.
  EXPECT_EQ(Evaluator.Prepared, (std::vector<TKDBExprToken*>{left, right, sum, argument, call}));
}

}  // namespace
