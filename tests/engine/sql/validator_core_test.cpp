// The validator's frame: which operators have a validator, binding and nested validations
// (a hook that compiles another expression while one is validated), and Unlock.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "tests/engine/sql/validator_helpers.h"

using namespace kdb;
using namespace kdb::testing_validator;

namespace {

TEST(ValidatorTables, HoldAValidatorForEveryCheckedOperator) {
  TKDBExprValidater validater;
  // These function operators must have no validator, and each other operator in the range must
  // have one. A new operator without a validator has to be added here.
  const TKDBTokenOperator unchecked[] = {
      toCURCOMPUTER, toCURDATABASE, toCURDATE,   toCURGUID,  toCURSESSIONID, toCURTIME,  toCURTIMESTAMP,
      toCURUSER,     toCURVERSION,  toERRORCODE, toERRORMSG, toEXTRACT,      toOPERATION};
  int32_t functions = 0;
  for (int32_t op = FirstFunctionOperator; op <= LastFunctionOperator; ++op) {
    bool has = validater.FunctionEntry(static_cast<TKDBTokenOperator>(op)) != nullptr;
    bool listed = std::find(std::begin(unchecked), std::end(unchecked), op) != std::end(unchecked);
    EXPECT_NE(has, listed) << ToUtf8(TokenOperatorName(static_cast<TKDBTokenOperator>(op)));
    functions += has;
  }
  // The loop accepts any new operator that has a validator. The fixed count makes such an addition
  // show up here as well.
  EXPECT_EQ(functions, 81);

  // This list works the other way round: it names the statements that do have a validator, hence
  // EXPECT_EQ below where the function and control loops use EXPECT_NE.
  const TKDBTokenOperator statements[] = {
      toALTER,  toBACKUPDB,      toCOMPAREDB,   toCREATE, toDELETE,    toDISCONNECTSESSION,
      toENABLE, toEXPORTTABLE,   toIMPORTTABLE, toINSERT, toMIGRATEDB, toREMOVESESSION,
      toRESET,  toSAVEDBUPDATES, toSETDYN,      toUPDATE};
  for (int32_t op = FirstStatementOperator; op <= LastStatementOperator; ++op) {
    bool has = validater.StatementEntry(static_cast<TKDBTokenOperator>(op)) != nullptr;
    bool listed = std::find(std::begin(statements), std::end(statements), op) != std::end(statements);
    EXPECT_EQ(has, listed) << ToUtf8(TokenOperatorName(static_cast<TKDBTokenOperator>(op)));
  }
  const TKDBTokenOperator freeControls[] = {toABORT, toCOMMIT, toDECLARE, toFOR, toROLLBACK};
  for (int32_t op = FirstControlOperator; op <= LastControlOperator; ++op) {
    bool has = validater.ControlEntry(static_cast<TKDBTokenOperator>(op)) != nullptr;
    bool listed = std::find(std::begin(freeControls), std::end(freeControls), op) != std::end(freeControls);
    EXPECT_NE(has, listed) << ToUtf8(TokenOperatorName(static_cast<TKDBTokenOperator>(op)));
  }
  // Operators outside a table's group have no entry.
  EXPECT_EQ(validater.FunctionEntry(toADD), nullptr);
  EXPECT_EQ(validater.StatementEntry(toWHILE), nullptr);
}

// A catalog whose tables named VIEW... are views: resolving one compiles the view's own text
// with the same validator, as a catalog does for a view a query names.
class TViewCatalogExpr : public TFakeCatalogExpr {
 public:
  std::map<std::string, KString> Views;
  // Runs just before a view is compiled. It is not handed on to the inner expression, so it fires
  // for views named by the outer text and not for views inside views.
  std::function<void(TFakeCatalogExpr&)> OnView;

  // The view is compiled for its effect on the shared validator only. Its columns still come from
  // Tables through the base class, so a view needs an entry in both maps.
  void ResolveReference(TKDBExprToken* Token, TKDBTokenType ReferenceType, bool IncludeTemporary) override {
    auto view = ReferenceType == ttTABLEREF ? Views.find(Key(Token->ReadName())) : Views.end();
    if (view != Views.end()) {
      TViewCatalogExpr inner;
      // The outer text was parsed before its validation began: the session's parser is free.
      inner.Parser = Parser;
      // Sharing the validator is the point of the class: inner.Compile() binds it again while the
      // outer validation is still on the stack.
      inner.Validater = Validater;
      inner.Builder = Builder;
      inner.Tables = Tables;
      // Handing on the views lets one view name another. Views must not form a cycle, as nothing
      // here would end the recursion.
      inner.Views = Views;
      inner.Kind = TParseKind::Query;
      inner.WriteExpression(view->second);
      if (OnView) OnView(inner);
      inner.Compile();
    }
    TFakeCatalogExpr::ResolveReference(Token, ReferenceType, IncludeTemporary);
  }
};

struct NestingFixture {
  TKDBExprParser Parser;
  TKDBExprValidater Validater;
  TKDBExprBuilder Builder;
  TViewCatalogExpr Expr;

  NestingFixture() {
    // Built only to borrow its table definitions, which are copied before it goes out of scope.
    ValidatorFixture catalog;
    Expr.Parser = &Parser;
    Expr.Validater = &Validater;
    Expr.Builder = &Builder;
    Expr.Tables = catalog.Expr.Tables;
    Expr.Tables["VIEWX"] = {{u"K", DataTypeCharacter, 0, 8}};
    Expr.Tables["VIEWY"] = {{u"K", DataTypeCharacter, 0, 8}};
    // VIEWX reads VIEWY, which reads the table U, so a query on VIEWX has three validations open
    // at once.
    Expr.Views["VIEWX"] = u"SELECT K FROM VIEWY WHERE K > 'a'";
    Expr.Views["VIEWY"] = u"SELECT E AS K FROM U WHERE A = 1";
  }
};

TEST(ValidatorNesting, AnOuterValidationGoesOnWithItsOwnSettings) {
  NestingFixture f;
  // These settings belong to the outer expression alone. The views are compiled as plain queries
  // in between, and must neither inherit the settings nor clear them.
  f.Expr.RequiredDataType = DataTypeBoolean;
  f.Expr.TransformBooleans = true;
  f.Expr.Kind = TParseKind::Expression;
  f.Expr.WriteExpression(u"(SELECT MAX(K) FROM VIEWX)");
  // The scalar sub-query is text: with the filter's requirement kept across the nested view
  // compiles, it is refused.
  try {
    f.Expr.Compile();
    ADD_FAILURE() << "a text filter was accepted";
  } catch (const EKDBException& e) {
    EXPECT_EQ(testing_parser::InnerMessage(e.ErrorMsg()),
              "Expected NULL, Boolean, SmallInt, Integer, or BigInt expression but instead found (SELECT ALL "
              "MAX(\"K\") AS \"MAX of K\" FROM \"VIEWX\")");
  }
  // The binding must be given back after a failure too, or the next Compile on this fixture would
  // start as a nested one.
  EXPECT_EQ(f.Validater.ReadExpr(), nullptr);
  // The same expression object with the same Boolean requirement now passes, because a comparison
  // yields a Boolean.
  f.Expr.WriteExpression(u"(SELECT COUNT(*) FROM VIEWX) > 0");
  EXPECT_NO_THROW(f.Expr.Compile());
  EXPECT_EQ(f.Validater.ReadExpr(), nullptr);
}

TEST(ValidatorNesting, AFailedInnerValidationRestoresTheOuterExpression) {
  NestingFixture f;
  // Only the inner view is broken: Q is not a column of U. The error has to pass through VIEWX
  // before it reaches the outer query.
  f.Expr.Views["VIEWY"] = u"SELECT Q AS K FROM U";
  f.Expr.Kind = TParseKind::Query;
  TKDBCompiledExpr* boundDuringView = nullptr;
  f.Expr.OnView = [&](TFakeCatalogExpr& Inner) {
    (void)Inner;
    boundDuringView = f.Validater.ReadExpr();
  };
  f.Expr.WriteExpression(u"SELECT K FROM VIEWX");
  try {
    f.Expr.Compile();
    ADD_FAILURE() << "the view's error was lost";
  } catch (const EKDBException& e) {
    EXPECT_EQ(testing_parser::InnerMessage(e.ErrorMsg()), "The column Q does not exist");
  }
  // OnView runs before the inner Compile, so the validator is still bound to the outer expression
  // at that moment.
  EXPECT_EQ(boundDuringView, &f.Expr);
  EXPECT_EQ(f.Validater.ReadExpr(), nullptr);
  EXPECT_FALSE(f.Expr.ReadCompiled());
}

TEST(ValidatorUnlock, ClosesTheDatabasesOfNamesAndRestores) {
  ValidatorFixture f;
  ASSERT_EQ(f.Compile(u"SELECT U.A FROM Db2.U WHERE A IN (SELECT A FROM Db3.V)", TParseKind::Query).Message,
            "no error");
  // The database is opened once, although U is named both in the select list and in FROM.
  EXPECT_EQ(std::count(f.Expr.Events.begin(), f.Expr.Events.end(), "open DB2"), 1);
  // Dropping the events of the compile leaves only what Unlock adds.
  f.Expr.Events.clear();
  // Unlock works on the bound expression, so the validator has to be bound again after the compile
  // has ended.
  f.Validater.Initialize(&f.Expr);
  f.Validater.Unlock();
  // The order is part of the check: the database of the sub-query is closed before that of the
  // outer FROM.
  EXPECT_EQ(f.Expr.Events, (std::vector<std::string>{"close DB3", "close DB2"}));
  // Without a tree nothing is released, and the binding is still given back.
  f.Expr.Decompile();
  f.Validater.Initialize(&f.Expr);
  f.Validater.Unlock();
  EXPECT_EQ(f.Validater.ReadExpr(), nullptr);
  // Validate with nothing bound does nothing.
  EXPECT_NO_THROW(f.Validater.Validate());
}

}  // namespace

namespace {

// Terms sets the depth of the tree: LongSum(3) gives A + 1 + 1 + 1, and since + groups to the
// left, each term adds one level above A.
KString LongSum(int32_t Terms) {
  KString text = u"A";
  for (int32_t term = 0; term < Terms; ++term) text += u" + 1";
  return text;
}

TEST(ValidatorNesting, DeepExpressionsAreRefusedBeforeTheStackRunsOut) {
  ValidatorFixture f;
  // Ten levels under the limit leave room for the comparison and the AND around the sum. The sum
  // is used twice, so the test also needs depth to be given back after the select list instead of
  // adding up over the statement.
  KString deep = LongSum(MaxValidateNesting - 10);
  EXPECT_EQ(f.Compile(u"SELECT " + deep + u" FROM T WHERE " + deep + u" > 0 AND B = 'x'", TParseKind::Query)
                .Message,
            "no error");
  // Far deeper than the limit, so that a check made too late would exhaust the stack rather than
  // report an error.
  KString tooDeep = LongSum(100000);
  Failure failure = f.Compile(u"SELECT A FROM T WHERE " + tooDeep + u" > 0", TParseKind::Query);
  EXPECT_EQ(failure.Message, "Invalid expression \"A\" found, expression nested too deeply");
  // The text before the sum is 22 characters long, so column 23 is the A that opens it.
  EXPECT_EQ(failure.Column, 23);
  // Giving back what the failed validation opened (the fixture unlocks) walks no deeper than it
  // went.
  failure = f.Compile(u"SELECT SUM(A) FROM T GROUP BY B HAVING " + tooDeep + u" > 0", TParseKind::Query);
  // HAVING has to be guarded as well as WHERE, and with the same message.
  EXPECT_EQ(failure.Message, "Invalid expression \"A\" found, expression nested too deeply");
}

}  // namespace
