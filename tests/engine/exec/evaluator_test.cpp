// The local evaluator's dispatch and services: every operator and object kind either reaches a
// handler its tables were given or is refused with 900 at the token's position, tokens get the value class
// of their kind, a handler's context flags never outlive PopContext, USING and CALL arguments
// follow the copy rules, and a filter keeps exactly the bitmaps whose parameters did not change.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "engine/base/kdberror.h"
#include "engine/exec/kdbexec_values.h"
#include "engine/local/kdblocal_statement.h"
#include "tests/engine/base/value_helpers.h"
#include "tests/engine/exec/execution_helpers.h"
#include "tests/engine/exec/refusal_helpers.h"
#include "tests/engine/sql/eval_helpers.h"
#include "tests/engine/sql/token_helpers.h"

namespace kdb {
namespace {

using testing::Refusal;
using testing_eval::Int;
using testing_eval::Param;
using testing_eval::Typed;
using testing_tokens::At;
using testing_tokens::Node;
using testing_tokens::TreePtr;
using testing_values::kUnicode;

constexpr char kNotSupported[] =
    "An error occurred with the statement at line 7 and column 3 (This operation is not supported)";

// The tokens handlers saw, most recent last.
std::vector<TKDBExprToken*>& Seen() {
  // One list serves the whole process and keeps its content from test to test, so a test that
  // compares all of it clears it first. It holds bare pointers: entries left behind by a finished
  // test point to tokens that its TreePtr has already freed, and may not be dereferenced.
  static std::vector<TKDBExprToken*> seen;
  return seen;
}

// Returns the token it was given, so a test can also check that a handler's result travels back
// through RunStatementHandler.
TKDBExprToken* Recording(TKDBLocalExprEvaluator&, TKDBExprToken* Token) {
  Seen().push_back(Token);
  return Token;
}

// An execution layer whose evaluators get only the handlers set here; one set after an
// evaluator was made reaches only the evaluators made after it.
struct THandlers {
  void Set(TKDBTokenOperator Operator, TKDBStatementHandler Handler) {
    // Nothing is written to a table here. The operator and handler are captured by value and the
    // call is replayed for each evaluator made afterwards, in the order the steps were added.
    Steps.push_back([=](TKDBEvaluatorTables& Tables) { Tables.SetStatementHandler(Operator, Handler); });
  }
  void Set(TKDBDDLVerb Verb, int32_t Kind, TKDBStatementHandler Handler) {
    Steps.push_back([=](TKDBEvaluatorTables& Tables) { Tables.SetDDLHandler(Verb, Kind, Handler); });
  }
  std::vector<std::function<void(TKDBEvaluatorTables&)>> Steps;
  // The lambda captures this, so a THandlers must stay where it was built: a copy's Execution
  // would go on reading the Steps of the original. It reads Steps when an evaluator asks for its
  // tables, not when the struct is made, which is why handlers may be set after construction.
  testing::TTablesOnlyExecution Execution{[this](TKDBEvaluatorTables& Tables) {
    for (const auto& step : Steps) step(Tables);
  }};
};

// Takes the operator as a plain number so that a loop can sweep values with no regard to their
// names. Kind is stored as the token ID, which is where the DDL dispatch looks up the object kind.
// The caller owns the token and wraps it in a TreePtr.
TKDBExprToken* Statement(int32_t Operator, int32_t Kind = 0) {
  TKDBExprToken* token = At(Node(ttDYNSTATEMENT, static_cast<TKDBTokenOperator>(Operator)), 7, 3);
  token->WriteTokenID(Kind);
  return token;
}

TEST(EvaluatorDispatch, EveryOperatorAndObjectKindWithoutAHandlerIsRefusedAt900) {
  testing::TTablesOnlyExecution nothingSet;
  TKDBLocalExprEvaluator evaluator(kUnicode, nothingSet);
  // Refusal() gives "code@line:column message", so one comparison checks the error code, the
  // position and the wording.
  const std::string refused = "900@7:3 " + std::string(kNotSupported);
  for (int32_t op = 0; op <= 255; ++op) {
    TreePtr token(Statement(op));
    EXPECT_EQ(Refusal([&] { evaluator.ExecuteStatement(token.get()); }), refused) << "operator " << op;
    // The list mixes kinds within the DDL table with kinds beyond it: 25 is registered in the next
    // test, while 0 and 26 are turned down by SetDDLHandler further down. A lookup with -1 or 1000
    // must therefore end in the same refusal and not read outside the table.
    for (int32_t kind : {-1, 0, 1, 2, 10, 12, 25, 26, 1000}) {
      token->WriteTokenID(kind);
      for (int32_t verb = 0; verb < DDLVerbCount; ++verb)
        EXPECT_EQ(Refusal([&] { evaluator.RunDDLHandler(static_cast<TKDBDDLVerb>(verb), token.get()); }),
                  refused)
            << "verb " << verb << " kind " << kind;
    }
  }
  EXPECT_EQ(Refusal([&] { evaluator.ExecuteStatement(nullptr); }),
            "900@0:0 An error occurred with the statement at line 0 and column 0 (This operation is not "
            "supported)");
}

TEST(EvaluatorDispatch, HandlersAreReachedByOperatorAndByVerbAndKind) {
  THandlers handlers;
  handlers.Set(toEMPTYTABLE, &Recording);
  handlers.Set(toLEAVE, &Recording);
  // No statement handler is set for toCREATE, toDROP or toENABLE. A toCREATE token whose ID is 10
  // must find its way to this entry through the verb and kind, even though it enters by the same
  // ExecuteStatement as the others.
  handlers.Set(dvCreate, 10, &Recording);
  handlers.Set(dvDrop, 4, &Recording);
  handlers.Set(dvEnable, 25, &Recording);
  TKDBLocalExprEvaluator evaluator(kUnicode, handlers.Execution);
  Seen().clear();

  TreePtr emptyTable(Statement(toEMPTYTABLE));
  TreePtr leaving(Statement(toLEAVE));
  TreePtr createTemporary(Statement(toCREATE, 10));
  TreePtr dropTextIndex(Statement(toDROP, 4));
  TreePtr enableLogging(Statement(toENABLE, 25));
  evaluator.ExecuteStatement(emptyTable.get());
  EXPECT_EQ(evaluator.RunStatementHandler(leaving.get()), leaving.get()) << "a control's token comes back";
  evaluator.ExecuteStatement(createTemporary.get());
  evaluator.ExecuteStatement(dropTextIndex.get());
  evaluator.ExecuteStatement(enableLogging.get());
  // Compares addresses in order, so a handler that ran twice, was skipped or received a different
  // token would show up as a different list.
  EXPECT_EQ(Seen(), (std::vector<TKDBExprToken*>{emptyTable.get(), leaving.get(), createTemporary.get(),
                                                 dropTextIndex.get(), enableLogging.get()}));

  // Kind 12 (text index) has no DROP entry of its own; the same verb with another kind stays refused.
  TreePtr dropKind12(Statement(toDROP, 12));
  EXPECT_EQ(Refusal([&] { evaluator.ExecuteStatement(dropKind12.get()); }),
            "900@7:3 " + std::string(kNotSupported));

  // An evaluator's tables are filled when it is made: a handler set later reaches later sessions.
  handlers.Set(toBACKUPDB, &Recording);
  TreePtr backupStatement(Statement(toBACKUPDB));
  EXPECT_EQ(Refusal([&] { evaluator.ExecuteStatement(backupStatement.get()); }).substr(0, 3), "900");
  TKDBLocalExprEvaluator later(kUnicode, handlers.Execution);
  later.ExecuteStatement(backupStatement.get());
  EXPECT_EQ(Seen().back(), backupStatement.get());
}

// Registering is stricter than running: an entry that has no place in a table raises ERangeError
// at once, while running a statement without a handler gives the 900 refusal. For DDL kinds, 0 and
// 26 are the nearest values on either side that are turned down; 25 was accepted above.
TEST(EvaluatorDispatch, EntriesOutsideTheTablesAreRefused) {
  TKDBEvaluatorTables tables;
  EXPECT_THROW(tables.SetStatementHandler(toUPPER, &Recording), ERangeError);
  EXPECT_THROW(tables.SetDDLHandler(dvSet, 0, &Recording), ERangeError);
  EXPECT_THROW(tables.SetDDLHandler(dvSet, 26, &Recording), ERangeError);
  EXPECT_THROW(tables.SetFunctionValueFactory(toADD, nullptr), ERangeError);
}

// ---- Values ----------------------------------------------------------------------------------

TEST(EvaluatorValues, EachTokenKindGetsItsValueClass) {
  // The value classes come from the tables AddLocalValues fills. With an empty Fill, the classes
  // from outside the base evaluator would be refused instead of made.
  testing::TTablesOnlyExecution localValues(&AddLocalValues);
  TKDBLocalExprEvaluator evaluator(kUnicode, localValues);
  struct Case {
    TKDBTokenType Type;
    TKDBTokenOperator Operator;
    // A type_info cannot be copied, but it lives until the program ends, so a reference can be
    // kept in the table.
    const std::type_info& Expected;
  };
  // For ttFUNCREF the kind alone does not settle the class: toCOUNT and toSUM lead to the
  // aggregate reference, toUPPER to a plain contained value, and toUDF is refused in the next
  // test. A new function operator needs a row of its own here.
  const std::vector<Case> cases = {
      {ttCOLUMNREF, toNONE, typeid(TKDBColumnReferenceValue)},
      {ttLINKEDCOLUMNREF, toNONE, typeid(TKDBColumnReferenceValue)},
      {ttROWCOLUMNREF, toNONE, typeid(TKDBColumnReferenceValue)},
      {ttCURSORREF, toNONE, typeid(TKDBCursorReferenceValue)},
      {ttDYNPARAM, toNONE, typeid(TKDBDynamicParamValue)},
      {ttDYNPARAMREF, toNONE, typeid(TKDBDynamicParamReferenceValue)},
      {ttPARAM, toINPUT, typeid(TKDBRoutineParamValue)},
      {ttPARAMREF, toNONE, typeid(TKDBRoutineParamReferenceValue)},
      {ttROWVALUE, toNONE, typeid(TKDBRowValueValue)},
      {ttROWVARIABLE, toNONE, typeid(TKDBRowVariableValue)},
      {ttSELECTCOLUMNREF, toNONE, typeid(TKDBSelectColumnReferenceValue)},
      {ttSTATEMENT, toNONE, typeid(TKDBStatementValue)},
      {ttSTATEMENTREF, toNONE, typeid(TKDBStatementReferenceValue)},
      {ttVARIABLE, toNONE, typeid(TKDBVariableValue)},
      {ttVARIABLEREF, toNONE, typeid(TKDBVariableReferenceValue)},
      {ttARRAYREF, toNONE, typeid(TKDBArrayValuesReferenceValue)},
      {ttFUNCREF, toCOUNT, typeid(TKDBAggregateFunctionReferenceValue)},
      {ttFUNCREF, toSUM, typeid(TKDBAggregateFunctionReferenceValue)},
      {ttFUNCREF, toUPPER, typeid(TKDBContainedValue)},
      {ttCONST, toNONE, typeid(TKDBContainedValue)},
      {ttBINARY, toADD, typeid(TKDBContainedValue)},
  };
  for (const Case& each : cases) {
    TreePtr token(Typed(Node(each.Type, each.Operator), DataTypeInteger));
    token->WriteTokenConstant(u"5");
    evaluator.EnsureValue(token.get());
    // Has to be an ASSERT: the next line dereferences the pointer, and carrying on after a failed
    // EXPECT would be undefined behaviour.
    ASSERT_NE(token->ReadValue(), nullptr) << ToUtf8(TokenTypeName(each.Type));
    // typeid applied to a reference to a polymorphic object gives the class of the object itself;
    // applied to the pointer it would give TKDBValue* in every row.
    TKDBValue& value = *token->ReadValue();
    EXPECT_EQ(typeid(value), each.Expected)
        << ToUtf8(TokenTypeName(each.Type)) << " " << ToUtf8(TokenOperatorName(each.Operator));
    TKDBValue* first = token->ReadValue();
    evaluator.EnsureValue(token.get());
    EXPECT_EQ(token->ReadValue(), first) << "a value is made once per token";
  }
}

TEST(EvaluatorValues, KindsWhoseValueClassIsNotBuiltAreRefused) {
  testing::TTablesOnlyExecution onlyLocalValues(&AddLocalValues);
  TKDBLocalExprEvaluator evaluator(kUnicode, onlyLocalValues);
  // The braces form an initializer_list, so each pair must deduce to the same type, token type
  // first and operator second.
  for (auto [type, op] : {std::pair{ttPROCREF, toNONE}, std::pair{ttFUNCREF, toUDF},
                          std::pair{ttQUERY, toNONE}, std::pair{ttTABLEREF, toNONE}}) {
    TreePtr token(At(Node(type, op), 7, 3));
    EXPECT_EQ(Refusal([&] { evaluator.EnsureValue(token.get()); }), "900@7:3 " + std::string(kNotSupported))
        << ToUtf8(TokenTypeName(type));
    // A refusal must not leave a half-made value on the token, or a later EnsureValue could take
    // it for a finished one.
    EXPECT_EQ(token->ReadValue(), nullptr);
  }
  // Preparation binds sub-queries outside FROM (refused the same way) and leaves FROM entries alone.
  TreePtr derived(Node(ttTABLEREF, toDERIVED, {At(Node(ttQUERY), 7, 3)}));
  // The query inside is the same kind of token that is refused just below, so this passes only if
  // Initialize does not bind it when it stands under a table reference.
  EXPECT_NO_THROW(evaluator.Initialize(derived.get()));
  // Only the query is placed at 7:3, so the expected prefix shows that the error names the
  // sub-query and not the IN around it.
  TreePtr subquery(Node(ttEXTBINARY, toIN, {Int(1), At(Node(ttQUERY), 7, 3)}));
  EXPECT_EQ(Refusal([&] { evaluator.Initialize(subquery.get()); }), "900@7:3 " + std::string(kNotSupported));
}

// The tokens are built without any arguments, which many kinds would have in a real tree, so this
// sweeps childless nodes through both calls for each token type and four operators. It runs on the
// engine's full services, not on hand-filled tables.
TEST(EvaluatorValues, EveryTokenKindBindsOrIsRefusedWithoutCrashing) {
  TKDBLocalExecutionServices engine;
  TKDBLocalExprEvaluator evaluator(kUnicode, engine);
  for (int32_t type = 0; type < TokenTypeCount; ++type) {
    for (TKDBTokenOperator op : {toNONE, toCOUNT, toUDF, toUSEDB}) {
      TreePtr token(Node(static_cast<TKDBTokenType>(type), op));
      // Both calls share one lambda, so when EnsureValue refuses, Initialize is not reached and
      // the outcome is that of the first refusal.
      std::string outcome = Refusal([&] {
        evaluator.EnsureValue(token.get());
        evaluator.Initialize(token.get());
      });
      // "none" means both calls went through. The "@" belongs to the compared prefix, so a longer
      // code that merely starts with 900 or 1011 does not pass. substr from position 0 is valid
      // for shorter strings too.
      EXPECT_TRUE(outcome == "none" || outcome.substr(0, 4) == "900@" || outcome.substr(0, 5) == "1011@")
          << ToUtf8(TokenTypeName(static_cast<TKDBTokenType>(type))) << ": " << outcome;
    }
  }
}

// ---- Contexts --------------------------------------------------------------------------------

TKDBExprToken* RaisesFlags(TKDBLocalExprEvaluator& Evaluator, TKDBExprToken* Token) {
  TKDBEvaluatorContext& context = *Evaluator.ReadContext();
  context.FAborted = true;
  context.FStatementResult = true;
  context.FRetryAfterException = true;
  if (Token->ReadTokenID() != 0) throw EKDBException(1, u"handler failed");
  return nullptr;
}

TEST(EvaluatorContexts, FlagsAHandlerRaisesNeverReachTheCallersContext) {
  THandlers handlers;
  handlers.Set(toABORT, &RaisesFlags);
  TKDBLocalExprEvaluator evaluator(kUnicode, handlers.Execution);
  // Both contexts are declared outside the loop, so a flag that leaked in the first round would
  // still be there to fail the second.
  TKDBEvaluatorContext outer;
  TKDBEvaluatorContext caller;
  for (bool failing : {false, true}) {
    TKDBContextScope outerScope(evaluator, outer);
    // The address is taken from the evaluator, not from outer, because the scope installs a copy.
    // This pointer is what must be current again after the inner scope ends.
    TKDBEvaluatorContext* outerInstalled = evaluator.ReadContext();
    TreePtr token(Node(ttCONTROL, toABORT));
    token->WriteTokenID(failing ? 1 : 0);
    try {
      // Declared inside the try block so that unwinding destroys it before the catch body runs. By
      // the time the checks below are reached, the inner context is popped on the failing path as
      // well as on the normal one.
      TKDBContextScope scope(evaluator, caller);
      evaluator.ExecuteStatement(token.get());
      EXPECT_TRUE(evaluator.ReadContext()->FAborted) << "the installed copy carries the flags until the pop";
    } catch (const EKDBException&) {
      EXPECT_TRUE(failing);
    }
    EXPECT_EQ(evaluator.ReadContext(), outerInstalled);
    for (const TKDBEvaluatorContext* context : {&caller, outerInstalled}) {
      EXPECT_FALSE(context->FAborted) << "failing " << failing;
      EXPECT_FALSE(context->FStatementResult);
      EXPECT_FALSE(context->FRetryAfterException);
    }
  }
  // Null after both rounds shows that pushes and pops balanced, including the round that ended in
  // an exception.
  EXPECT_EQ(evaluator.ReadContext(), nullptr);
}

// ---- Parameters ------------------------------------------------------------------------------

struct TParams {
  // Parameters are matched to arguments by position, so the order of the Add calls in a test
  // decides which argument each one meets.
  TKDBParamValues List{kUnicode};
  TKDBParamValue* Add(int32_t Direction, int32_t DataType) {
    TKDBParamValue* param = List.CreateNew();
    param->WriteParamType(Direction);
    param->WriteDataType(DataType);
    return param;
  }
};

TEST(EvaluatorParams, InputCopiesFillInAndInOutAndNullTheRest) {
  TKDBNoExecutionServices none;
  TKDBLocalExprEvaluator evaluator(kUnicode, none);
  TParams params;
  TKDBParamValue* in = params.Add(ParamTypeInput, DataTypeInteger);
  TKDBParamValue* out = params.Add(ParamTypeOutput, DataTypeInteger);
  TKDBParamValue* untyped = params.Add(ParamTypeInputOutput, DataTypeNone);
  TKDBParamValue* missingIn = params.Add(ParamTypeInput, DataTypeInteger);
  TKDBParamValue* missingOut = params.Add(ParamTypeOutput, DataTypeInteger);
  // The preset values make the outcomes distinguishable: 99 must survive untouched, while 5 and 6
  // must be wiped. Starting from null, a parameter that was skipped would look the same as one
  // that was cleared.
  out->WriteAsInteger(99);
  missingIn->WriteAsInteger(5);
  missingOut->WriteAsInteger(6);
  // Three arguments meet five parameters: 11 goes to in, 12 stands opposite the OUT parameter and
  // is dropped, the text goes to untyped, and the last two have no partner. "Daley" has five
  // characters, so a defined length of 10 can only come from the argument's declared type.
  TreePtr arguments(Node(ttCLAUSE, toNONE,
                         {Int(11), Int(12), Typed(Node(ttCONST), DataTypeCharacter, SubTypeVarying, 0, 10)}));
  arguments->ReadArgument(2)->WriteTokenConstant(u"Daley");

  evaluator.AssignInputParams(arguments.get(), params.List);
  EXPECT_EQ(in->ReadAsInteger(), 11);
  EXPECT_EQ(out->ReadAsInteger(), 99) << "an OUT parameter takes nothing on the way in";
  EXPECT_EQ(untyped->ReadDataType(), DataTypeCharacter) << "a typeless parameter takes the argument's type";
  EXPECT_EQ(untyped->ReadDefinedLength(), 10);
  EXPECT_EQ(untyped->ReadAsString(), u"Daley");
  EXPECT_TRUE(missingIn->ReadNull()) << "parameters beyond the arguments become null whatever their type";
  EXPECT_TRUE(missingOut->ReadNull());
}

TEST(EvaluatorParams, OutputCopiesGoBackOnlyAsFarAsArgumentsGo) {
  testing::TTablesOnlyExecution localValues(&AddLocalValues);
  TKDBLocalExprEvaluator evaluator(kUnicode, localValues);
  TParams params;
  TKDBParamValue* in = params.Add(ParamTypeInput, DataTypeInteger);
  TKDBParamValue* inOut = params.Add(ParamTypeInputOutput, DataTypeInteger);
  TKDBParamValue* result = params.Add(ParamTypeResult, DataTypeCharacter);
  TKDBParamValue* beyond = params.Add(ParamTypeOutput, DataTypeInteger);
  in->WriteAsInteger(1);
  inOut->WriteAsInteger(2);
  result->WriteAsString(u"gold");
  beyond->WriteAsInteger(4);
  // Three targets for four parameters: the fourth, holding 4, has nowhere to go and must be passed
  // over without an error. The third target has no data type, unlike the first two.
  TreePtr arguments(Node(ttCLAUSE, toNONE,
                         {Typed(Node(ttVARIABLE), DataTypeInteger), Typed(Node(ttVARIABLE), DataTypeInteger),
                          Node(ttVARIABLE)}));
  for (int32_t index = 0; index < 3; ++index) evaluator.EnsureValue(arguments->ReadArgument(index));
  // Differs from the 1 held by the IN parameter, so a wrong copy back would be seen.
  arguments->ReadArgument(0)->ReadValue()->WriteAsInteger(70);

  evaluator.AssignOutputParams(arguments.get(), params.List);
  EXPECT_EQ(arguments->ReadArgument(0)->ReadValue()->ReadAsInteger(), 70)
      << "IN parameters are not copied back";
  EXPECT_EQ(arguments->ReadArgument(1)->ReadValue()->ReadAsInteger(), 2);
  TKDBValue& typeless = *arguments->ReadArgument(2)->ReadValue();
  EXPECT_EQ(typeless.ReadDataType(), DataTypeCharacter) << "a typeless target takes the parameter's type";
  EXPECT_EQ(typeless.ReadAsString(), u"gold");
}

// ---- Filter bitmaps --------------------------------------------------------------------------

// (Grp = ?1) AND (Name = ?2), with bitmaps on every condition as a filter leaves them.
struct TFilter {
  TreePtr Root;
  // Borrowed pointers into the tree that Root owns; they are valid only as long as Root keeps it.
  TKDBExprToken *Left, *Right, *First, *Second;
  TFilter() {
    First = Param(DataTypeInteger);
    Second = Param(DataTypeInteger);
    Left = testing_eval::Binary(toEQ, Typed(Node(ttCOLUMNREF), DataTypeInteger), First, DataTypeBoolean);
    Right = testing_eval::Binary(toEQ, Typed(Node(ttCOLUMNREF), DataTypeInteger), Second, DataTypeBoolean);
    Root.reset(testing_eval::Binary(toAND, Left, Right, DataTypeBoolean));
    // Each parameter gets a value object up front, and WriteValue receives it through release().
    // The refreshes compare what these objects hold, so they must be filled before the first one.
    for (TKDBExprToken* param : {First, Second}) {
      auto value = std::make_unique<TKDBContainedValue>(kUnicode);
      value->WriteDataType(DataTypeInteger);
      param->WriteValue(value.release());
    }
    First->ReadValue()->WriteAsInteger(1);
    Second->ReadValue()->WriteAsInteger(2);
  }
  void BuildBitmaps() {
    // Gives all three conditions a bitmap again, so that the next Kept() shows what that one
    // refresh dropped.
    for (TKDBExprToken* condition : {Root.get(), Left, Right}) condition->CheckBitmap();
  }
  // Which of root, left and right still have their bitmaps.
  std::string Kept() const {
    // Digits stand for root, left, right in that order: "010" means only the condition on the
    // first parameter kept its bitmap.
    std::string kept;
    for (TKDBExprToken* condition : {Root.get(), Left, Right}) kept += condition->ReadBitmap() ? "1" : "0";
    return kept;
  }
};

TEST(EvaluatorFilterBitmaps, OnlyConditionsAboveAChangedParameterLoseTheirBitmaps) {
  TKDBNoExecutionServices none;
  TKDBLocalExprEvaluator evaluator(kUnicode, none);
  TFilter filter;
  filter.BuildBitmaps();
  evaluator.RefreshFilterBitmaps(filter.Root.get(), false);
  EXPECT_EQ(filter.Kept(), "000") << "nothing is remembered before the first refresh";

  filter.BuildBitmaps();
  evaluator.RefreshFilterBitmaps(filter.Root.get(), false);
  EXPECT_EQ(filter.Kept(), "111") << "unchanged parameters keep every bitmap";

  // Changes 2 to 3. Right compares with this parameter and Root combines Right's result, so both
  // are stale; Left depends only on the first parameter, still 1.
  filter.Second->ReadValue()->WriteAsInteger(3);
  evaluator.RefreshFilterBitmaps(filter.Root.get(), false);
  EXPECT_EQ(filter.Kept(), "010") << "the second parameter's condition and the root go, the first stays";

  filter.BuildBitmaps();
  evaluator.RefreshFilterBitmaps(filter.Root.get(), true);
  EXPECT_EQ(filter.Kept(), "000") << "ForceUpdate drops every bitmap";
  filter.BuildBitmaps();
  evaluator.RefreshFilterBitmaps(filter.Root.get(), false);
  EXPECT_EQ(filter.Kept(), "111") << "and remembers every value afresh";

  filter.First->WriteValue(nullptr);
  // No BuildBitmaps before this call: the bitmaps dropped here are the ones the previous refresh
  // kept.
  evaluator.RefreshFilterBitmaps(filter.Root.get(), false);
  EXPECT_EQ(filter.Kept(), "000") << "a parameter without a value counts as changed";
  EXPECT_NO_THROW(evaluator.RefreshFilterBitmaps(nullptr, true));
}

// The value a parameter's bitmaps were built for is remembered in that value's own form: a value
// of another type is never squeezed into the form of the last one (7.5 remembered as 7 would pass
// the next 7 for the value the bitmaps hold).
TEST(EvaluatorFilterBitmaps, AParameterGivenAnotherTypeIsRememberedInIt) {
  TKDBNoExecutionServices none;
  TKDBLocalExprEvaluator evaluator(kUnicode, none);
  TFilter filter;
  // Builds a new value object each time, so a bitmap can survive only if the refresh compares type
  // and content, not addresses. The type is written before the number, so that the number is
  // stored in that type.
  auto giveSecond = [&](int32_t DataType, double Number) {
    auto value = std::make_unique<TKDBContainedValue>(kUnicode);
    value->WriteDataType(DataType);
    value->WriteAsDouble(Number);
    filter.Second->WriteValue(value.release());
  };
  struct TStep {
    int32_t DataType;
    double Number;
    bool Forced;
    const char* Kept;
  };
  // The rows depend on each other, as each refresh compares with what the one before remembered.
  // In the third row, 7.5 squeezed into an integer would have been remembered as 7 and given
  // "111". The first parameter stays 1 throughout, so Left loses its bitmap only in the first and
  // the forced row.
  const TStep steps[] = {
      {DataTypeInteger, 7, false, "000"},  // nothing remembered yet
      {DataTypeFloat, 7.5, false, "010"},  // another type, another value
      {DataTypeInteger, 7, false, "010"},  // back to 7: not the 7.5 the bitmaps hold
      {DataTypeFloat, 7.5, true, "000"},   // forced: remembered afresh
      {DataTypeInteger, 7, false, "010"},  // another type again
      {DataTypeInteger, 7, false, "111"},  // unchanged at last
  };
  for (const TStep& step : steps) {
    giveSecond(step.DataType, step.Number);
    filter.BuildBitmaps();
    evaluator.RefreshFilterBitmaps(filter.Root.get(), step.Forced);
    EXPECT_EQ(filter.Kept(), step.Kept) << "second parameter " << step.Number << " of type " << step.DataType
                                        << (step.Forced ? ", forced" : "");
  }
}

}  // namespace
}  // namespace kdb
