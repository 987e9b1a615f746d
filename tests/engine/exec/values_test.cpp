// The run-time values of the local evaluator: parameters take their direction and type from the
// token, arrays keep 1-based bounds and copy only the elements that exist, variables name
// themselves in their errors, rows compare element by element, references read what the running
// operation supplies (and refuse what it does not), and aggregate value sets stay sorted.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include "engine/base/kdbenginemgr.h"
#include "engine/exec/kdbexec_values.h"
#include "engine/storage/kdbstorage_rowset.h"
#include "tests/engine/base/row_helpers.h"
#include "tests/engine/catalog/column_fixture.h"
#include "tests/engine/exec/execution_helpers.h"
#include "tests/engine/sql/eval_helpers.h"
#include "tests/engine/storage/services_fake.h"
#include "tests/engine/storage/tablefile_fakes.h"
#include "tests/support/tempfolder.h"

namespace kdb {
namespace {

using testing_eval::C;
using testing_eval::Int;
using testing_eval::Str;
using testing_eval::Typed;
using testing_rows::TTestRowValues;
using testing_tokens::Clause;
using testing_tokens::Node;
using testing_tokens::TreePtr;
using testing_values::EngineError;
using testing_values::kUnicode;
using testing_values::Utf8;

// A declaration "DECLARE <Name> <type> ARRAY[<Size>]" shaped as the parser leaves it: the entry
// holds the clause of names, the data type and the size. Answers the array name token.
TKDBExprToken* DeclareArray(TreePtr& Tree, KStringView Name, KStringView Size, int32_t DataType,
                            int32_t Length = 0) {
  // The caller's Tree owns this token together with the declaration around it, so the answered
  // pointer is good only while that TreePtr lives. An array value is built from the name token
  // alone, which means its size has to be reached through the surrounding tree; a bare ttARRAY
  // token would not be enough.
  TKDBExprToken* array = Typed(Node(ttARRAY), DataType, SubTypeVarying, 0, Length);
  array->WriteName(Name);
  Tree.reset(Node(ttCLAUSE, toNONE, {Clause(toNONE, {array}), Node(ttDATATYPE), C(Size, DataTypeInteger)}));
  return array;
}

// A token of Type referring to Source.
TKDBExprToken* RefTo(TKDBTokenType Type, TKDBExprToken* Source) {
  // The source token is only pointed at, not taken over: callers keep source and reference in
  // separate owners, and the source has to outlive the reference.
  TKDBExprToken* token = Node(Type);
  token->WriteSourceToken(Source);
  return token;
}

// Both kinds of parameter value go through the same checks, so routine and dynamic parameters must
// map the token operator to the same number. An operator without a direction gives 0 rather than
// an error.
TEST(RunTimeValues, ParametersTakeDirectionNameAndTypeFromTheirToken) {
  struct Case {
    TKDBTokenOperator Operator;
    int32_t ParamType;
  };
  for (Case each :
       {Case{toINPUT, 1}, Case{toOUTPUT, 2}, Case{toINPUTOUTPUT, 3}, Case{toRESULT, 4}, Case{toNONE, 0}}) {
    // The last three arguments are scale, length and collation. Length 3 and collation 7 differ
    // from each other and from the zero scale, so a value that mixed up the fields would fail the
    // checks below.
    TreePtr token(Typed(Node(ttPARAM, each.Operator), DataTypeCharacter, SubTypeVarying, 0, 3, 7));
    token->WriteName(u"Diver");
    TKDBRoutineParamValue routine(kUnicode, token.get());
    TKDBDynamicParamValue dynamic(kUnicode, token.get());
    for (TKDBParamValue* param :
         {static_cast<TKDBParamValue*>(&routine), static_cast<TKDBParamValue*>(&dynamic)}) {
      EXPECT_EQ(param->ReadParamType(), each.ParamType) << "operator " << each.Operator;
      EXPECT_EQ(param->ReadName(), u"Diver");
      EXPECT_EQ(param->ReadDataType(), DataTypeCharacter);
      EXPECT_EQ(param->ReadDefinedLength(), 3);
      EXPECT_EQ(param->ReadCollation(), 7);
    }
  }
}

TEST(RunTimeValues, ParameterReferencesForwardDirectionAndRetypeAfterBinding) {
  testing::TEngineEvaluator evaluator(kUnicode);
  TreePtr param(Typed(Node(ttDYNPARAM, toOUTPUT), DataTypeInteger));
  param->WriteValue(new TKDBDynamicParamValue(kUnicode, param.get()));
  // The reference token has no data type, so Integer can only come from the parameter it refers
  // to, while collation 5 is set on the reference token alone. Direction 2 likewise comes from the
  // parameter's toOUTPUT, as this token has no operator.
  TreePtr token(Typed(RefTo(ttDYNPARAMREF, param.get()), DataTypeNone, 0, 0, 0, 5));
  TKDBDynamicParamReferenceValue reference(&evaluator, kUnicode, token.get());
  EXPECT_EQ(reference.ReadParamType(), 2);
  EXPECT_EQ(reference.ReadDataType(), DataTypeInteger);
  EXPECT_EQ(reference.ReadCollation(), 5) << "the collation is the reference token's own";

  // Binding gives the parameter another type; the reference follows only when told to.
  param->ReadValue()->WriteDataType(DataTypeDecimal);
  param->ReadValue()->WriteScale(2);
  // The type was taken over when the reference was built, so a parameter that is retyped later
  // needs this call before the reference is used. Here Integer becomes Decimal with scale 2.
  reference.UpdateTypeInformation();
  EXPECT_EQ(reference.ReadDataType(), DataTypeDecimal);
  EXPECT_EQ(reference.ReadScale(), 2);
  reference.WriteAsString(u"12.5");
  EXPECT_EQ(param->ReadValue()->ReadAsString(), u"12.5") << "writes land in the parameter";
}

// The source carries collation 11 and each reference token 3, so the number read back shows which
// of the two was used. Data type and scale come from the source for all four kinds, since the
// reference tokens are typed DataTypeNone.
TEST(RunTimeValues, ReferencesTakeTheirTypeFromTheSourceAndCollationAsTheirKindSays) {
  testing::TEngineEvaluator evaluator(kUnicode);
  TreePtr source(Typed(Node(ttVARIABLE), DataTypeDecimal, 0, 2, 0, 11));
  source->WriteValue(new TKDBVariableValue(kUnicode, source.get()));
  struct Case {
    TKDBTokenType Type;
    int32_t Collation;  // expected: 11 from the source, 3 from the reference token
  };
  for (Case each :
       {Case{ttVARIABLEREF, 3}, Case{ttCURSORREF, 11}, Case{ttSTATEMENTREF, 11}, Case{ttARRAYREF, 3}}) {
    TreePtr token(Typed(RefTo(each.Type, source.get()), DataTypeNone, 0, 0, 0, 3));
    std::unique_ptr<TKDBTokenReferenceValue> reference;
    // The same variable token serves as source for all four kinds, even for the cursor, statement
    // and array references. That works because the test reads only type information and never a
    // value through the reference.
    switch (each.Type) {
      case ttVARIABLEREF:
        reference = std::make_unique<TKDBVariableReferenceValue>(&evaluator, kUnicode, token.get());
        break;
      case ttCURSORREF:
        reference = std::make_unique<TKDBCursorReferenceValue>(&evaluator, kUnicode, token.get());
        break;
      case ttSTATEMENTREF:
        reference = std::make_unique<TKDBStatementReferenceValue>(&evaluator, kUnicode, token.get());
        break;
      default:
        reference = std::make_unique<TKDBArrayValuesReferenceValue>(&evaluator, kUnicode, token.get());
        break;
    }
    EXPECT_EQ(reference->ReadDataType(), DataTypeDecimal) << "token type " << each.Type;
    EXPECT_EQ(reference->ReadScale(), 2);
    EXPECT_EQ(reference->ReadCollation(), each.Collation) << "token type " << each.Type;
  }
}

// Cardinality is the highest index used so far, not the number of elements used, and GetValue
// counts as use even when nothing is written.
TEST(RunTimeValues, ArrayIndexesAreOneBasedWithinTheDeclaredSize) {
  TreePtr declaration;
  TKDBExprToken* name = DeclareArray(declaration, u"Scores", u"10", DataTypeInteger);
  TKDBArrayValuesValue array(kUnicode, name);
  EXPECT_EQ(array.ReadCardinality(), 0);
  EXPECT_NO_THROW(array.GetValue(1));
  EXPECT_EQ(array.ReadCardinality(), 1) << "an element exists once it was used";
  array.GetValue(10)->WriteAsInteger(42);
  // Only elements 1 and 10 were touched, yet the cardinality is 10, because it follows the highest
  // index.
  EXPECT_EQ(array.ReadCardinality(), 10);
  // 0 and 11 lie directly outside the range 1 to 10, so a check that is off by one at either end
  // fails here.
  for (int32_t index : {0, 11, -1})
    EXPECT_EQ(EngineError([&] { array.GetValue(index); }),
              "1011: An error occurred with the array Scores (The value " + std::to_string(index) +
                  " is out of the range of permissible index values)");

  // A size out of range is refused while the array value is being constructed, before any element
  // is asked for, and the message has the same form as for a bad index.
  for (const char* size : {"-1", "16777217", "2000000000"}) {
    TreePtr refusedDecl;
    TKDBExprToken* bad = DeclareArray(refusedDecl, u"Bad", FromUtf8(size), DataTypeInteger);
    EXPECT_EQ(EngineError([&] { TKDBArrayValuesValue refused(kUnicode, bad); }),
              std::string("1011: An error occurred with the array Bad (The value ") + size +
                  " is out of the range of permissible index values)");
  }
}

// A scalar goes to every declared element, used before or not, whereas an array source changes
// only the positions it has itself used.
TEST(RunTimeValues, ArrayAssignmentFromScalarFillsAndFromArrayCopiesOnlyExistingElements) {
  TreePtr targetDecl, sourceDecl;
  TKDBArrayValuesValue target(kUnicode, DeclareArray(targetDecl, u"Target", u"4", DataTypeInteger));
  TKDBArrayValuesValue source(kUnicode, DeclareArray(sourceDecl, u"Source", u"4", DataTypeInteger));

  auto seven = testing_values::Integer(7);
  target.Assign(*seven);
  for (int32_t index = 1; index <= 4; ++index) EXPECT_EQ(target.GetValue(index)->ReadAsInteger(), 7);

  // The source uses elements 2 and 3 only. Element 1 lies below its cardinality of 3 and still
  // counts as missing, so existence must be tracked per element and not derived from the
  // cardinality. Null is different from missing: element 3 exists and overwrites the 7.
  source.GetValue(2)->WriteAsInteger(20);
  source.GetValue(3)->WriteNull(true);
  target.Assign(source);
  EXPECT_EQ(target.GetValue(1)->ReadAsInteger(), 7) << "an element the source lacks stays";
  EXPECT_EQ(target.GetValue(2)->ReadAsInteger(), 20);
  EXPECT_TRUE(target.GetValue(3)->ReadNull()) << "a null element the source has is copied";
  EXPECT_EQ(target.GetValue(4)->ReadAsInteger(), 7);
}

// The reference has to behave like the array in both directions: as the target of a scalar it
// fills all 5 elements, and as the source for another array it must be recognised as an array, or
// each target element would get one and the same value.
TEST(RunTimeValues, ArrayReferencesAnswerAndAssignForTheWholeArray) {
  testing::TEngineEvaluator evaluator(kUnicode);
  TreePtr sourceDecl, targetDecl;
  TKDBExprToken* source = DeclareArray(sourceDecl, u"Heights", u"5", DataTypeInteger);
  source->WriteValue(new TKDBArrayValuesValue(kUnicode, source));
  auto& sourceArray = static_cast<TKDBArrayValuesValue&>(*source->ReadValue());
  TKDBArrayValuesValue target(kUnicode, DeclareArray(targetDecl, u"Copy", u"5", DataTypeInteger));
  TreePtr token(RefTo(ttARRAYREF, source));
  TKDBArrayValuesReferenceValue reference(&evaluator, kUnicode, token.get());

  EXPECT_EQ(reference.ReadCardinality(), 0);
  auto three = testing_values::Integer(3);
  reference.Assign(*three);
  EXPECT_EQ(reference.ReadCardinality(), 5) << "assigning to the reference fills the array it names";
  EXPECT_EQ(sourceArray.GetValue(5)->ReadAsInteger(), 3);
  // One element is made different from the fill value 3, so that an element-wise copy can be told
  // from a scalar fill: the target must show 10 at index 4 and 3 at index 1.
  sourceArray.GetValue(4)->WriteAsInteger(10);
  target.Assign(reference);
  EXPECT_EQ(target.GetValue(4)->ReadAsInteger(), 10) << "an array is copied through a reference to it";
  EXPECT_EQ(target.GetValue(1)->ReadAsInteger(), 3);
}

// The element reference is built once and used for reads and writes while the parameter behind its
// subscript changes. With parameter 2 it reads 85; with 3 the same object writes 90 into element
// 3. An element pointer remembered from the first access would break this.
TEST(RunTimeValues, ArrayElementReferenceEvaluatesItsSubscriptOnEveryAccess) {
  testing::TEngineEvaluator evaluator(kUnicode);
  TreePtr declaration;
  TKDBExprToken* name = DeclareArray(declaration, u"Marks", u"3", DataTypeInteger);
  name->WriteValue(new TKDBArrayValuesValue(kUnicode, name));
  auto& array = static_cast<TKDBArrayValuesValue&>(*name->ReadValue());
  array.GetValue(2)->WriteAsInteger(85);

  TreePtr param(Typed(Node(ttDYNPARAM), DataTypeInteger));
  param->WriteValue(new TKDBDynamicParamValue(kUnicode, param.get()));
  // The subscript is itself a reference to the parameter, so a new parameter value moves the
  // element without touching the subscript or element token.
  TKDBExprToken* subscript = Typed(RefTo(ttDYNPARAMREF, param.get()), DataTypeInteger);
  subscript->WriteValue(new TKDBDynamicParamReferenceValue(&evaluator, kUnicode, subscript));
  TreePtr element(RefTo(ttARRAYELEMENTREF, name));
  element->AddArgument(Clause(toNONE, {subscript}));
  element->WriteValue(new TKDBArrayElementReferenceValue(&evaluator, kUnicode, element.get()));
  TKDBValue& value = *element->ReadValue();

  param->ReadValue()->WriteAsInteger(2);
  EXPECT_EQ(value.ReadAsInteger(), 85);
  param->ReadValue()->WriteAsInteger(3);
  value.WriteAsInteger(90);
  EXPECT_EQ(array.GetValue(3)->ReadAsInteger(), 90);
  for (int32_t index : {0, 4}) {
    param->ReadValue()->WriteAsInteger(index);
    EXPECT_EQ(EngineError([&] { value.ReadAsInteger(); }),
              "1011: An error occurred with the array Marks (The value " + std::to_string(index) +
                  " is out of the range of permissible index values)");
  }
  param->ReadValue()->WriteNull(true);
  // Only the error number is checked, because a null subscript has no index value that the message
  // could be compared by.
  EXPECT_NE(EngineError([&] { value.ReadAsInteger(); }).find("1011: "), std::string::npos)
      << "a null subscript names no element";
}

// The three refusals take different paths: text too long for the length of 3, a number outside the
// SmallInt range, and text that is no number. Each must be raised again with the variable's name,
// and the long text is refused rather than cut to ABC.
TEST(RunTimeValues, VariableErrorsNameTheVariable) {
  TreePtr text(Typed(Node(ttVARIABLE), DataTypeCharacter, SubTypeVarying, 0, 3));
  text->WriteName(u"Initials");
  TreePtr small(Typed(Node(ttVARIABLE), DataTypeSmallInt));
  small->WriteName(u"Rank");
  TKDBVariableValue initials(kUnicode, text.get());
  TKDBVariableValue rank(kUnicode, small.get());
  EXPECT_EQ(initials.ReadDefinedLength(), 3) << "a variable keeps its defined length";
  EXPECT_EQ(
      EngineError([&] { initials.WriteAsString(u"ABCDEF"); }),
      "1011: An error occurred with the variable Initials (The value ABCDEF would result in truncation)");
  EXPECT_EQ(EngineError([&] { rank.WriteAsInteger(100000); }),
            "1011: An error occurred with the variable Rank (The value 100000 is out of the range of "
            "permissible values for the SmallInt type)");
  EXPECT_EQ(
      EngineError([&] { rank.WriteAsString(u"ten"); }),
      "1011: An error occurred with the variable Rank (A conversion error occurred with the value ten)");
}

// Two row constructors over the given elements, with values made by the evaluator.
struct TRows {
  // Members are destroyed in reverse order, so the row values go first, then the tokens they were
  // built on, and the evaluator last. Keep this order when adding members.
  testing::TEngineEvaluator Evaluator{kUnicode};
  TreePtr Left, Right;
  std::unique_ptr<TKDBRowValueValue> LeftValue, RightValue;

  TRows(std::initializer_list<TKDBExprToken*> LeftElements,
        std::initializer_list<TKDBExprToken*> RightElements)
      : Left(testing_eval::Row(LeftElements)), Right(testing_eval::Row(RightElements)) {
    // The elements must be evaluated before anything is compared, since a row value works on the
    // values held by its element tokens and does not create them itself.
    for (TKDBExprToken* row : {Left.get(), Right.get()})
      for (int32_t index = 0; index < row->ReadNumArguments(); ++index)
        Evaluator.Evaluate(row->ReadArgument(index));
    LeftValue = std::make_unique<TKDBRowValueValue>(kUnicode, Left.get());
    RightValue = std::make_unique<TKDBRowValueValue>(kUnicode, Right.get());
  }
  int32_t Compare() { return LeftValue->Compare(*RightValue, 0, false, 0); }
};

// The number of comparisons is set by the left row alone, so the result depends on which side a
// row stands. (1) against (1, 5) is 0, yet (1, 5) against (1) is 1, and a row without elements is
// less than a row with one. Code that needs true equality has to make sure both rows have the same
// length.
TEST(RunTimeValues, RowValuesCompareElementByElementOverTheirOwnElements) {
  struct Case {
    const char* Name;
    std::vector<int32_t> Left, Right;
    int32_t Expected;
  };
  for (const Case& each : std::vector<Case>{{"equal", {1, 2}, {1, 2}, 0},
                                            {"first differs", {1, 9}, {2, 0}, -1},
                                            {"second differs", {1, 9}, {1, 2}, 1},
                                            {"shorter than the other", {1}, {1, 5}, 0},
                                            {"longer than the other", {1, 5}, {1}, 1},
                                            {"no elements", {}, {1}, -1}}) {
    auto tokens = [](const std::vector<int32_t>& Numbers) {
      // The rows are filled by AddArgument because their length is known only at run time, while
      // the row helper takes a braced list.
      TKDBExprToken* row = testing_eval::Row({});
      for (int32_t number : Numbers) row->AddArgument(Int(number));
      return row;
    };
    testing::TEngineEvaluator evaluator(kUnicode);
    TreePtr left(tokens(each.Left)), right(tokens(each.Right));
    for (TKDBExprToken* row : {left.get(), right.get()})
      for (int32_t index = 0; index < row->ReadNumArguments(); ++index)
        evaluator.Evaluate(row->ReadArgument(index));
    TKDBRowValueValue leftValue(kUnicode, left.get()), rightValue(kUnicode, right.get());
    EXPECT_EQ(leftValue.Compare(rightValue, 0, false, 0), each.Expected) << each.Name;
  }
  // The scalar equals the row's only element, and the result is still -1: a row is not unpacked to
  // compare it with a scalar.
  TRows rows({Int(1)}, {Int(1)});
  auto one = testing_values::Integer(1);
  EXPECT_EQ(rows.LeftValue->Compare(*one, 0, false, 0), -1) << "a row against a scalar";
}

// Only the left element has the collation that ignores case, so the left side decides. The
// collation is then changed on the token after the row value was built, and the next comparison
// already follows it, which shows it is read at comparison time.
TEST(RunTimeValues, RowValuesCompareTextUnderEachElementsCollation) {
  TRows rows({Str(u"abc", testing_rows::kIgnoreCase)}, {Str(u"ABC")});
  EXPECT_EQ(rows.Compare(), 0);
  rows.Left->ReadArgument(0)->WriteCollation(0);
  EXPECT_NE(rows.Compare(), 0);
}

TEST(RunTimeValues, RowValueNullsClearAndAssignmentGoElementWise) {
  TKDBExprToken* variable = Typed(Node(ttVARIABLE), DataTypeInteger);
  TRows rows({Int(1), variable}, {Int(5), Int(6)});
  // The row value already exists when the variable token receives this value, so a row has to
  // fetch each element's value from its token on use. A pointer kept from construction would miss
  // the 2 written here.
  variable->WriteValue(new TKDBVariableValue(kUnicode, variable));
  variable->ReadValue()->WriteAsInteger(2);
  EXPECT_FALSE(rows.LeftValue->ReadAnyNull());

  rows.LeftValue->Clear();
  EXPECT_EQ(rows.Left->ReadArgument(0)->ReadValue()->ReadAsInteger(), 1) << "a constant keeps its value";
  EXPECT_EQ(variable->ReadValue()->ReadAsInteger(), 0);

  // Assignment goes by position: the variable is the second element and takes the 6. The first
  // element is a constant, for which only Clear is checked above.
  rows.LeftValue->Assign(*rows.RightValue);
  EXPECT_EQ(variable->ReadValue()->ReadAsInteger(), 6);
  variable->ReadValue()->WriteNull(true);
  EXPECT_TRUE(rows.LeftValue->ReadAnyNull());
}

// A table's current row: the hidden RowID, then Name and Points.
struct TCurrentRow {
  // Columns is declared before Row because the row values are built over it, so it must be
  // constructed first and destroyed last. Positions count from 0 with the RowID included: Name is
  // 1 and Points is 2.
  TKDBCursorTableColumns Columns{kUnicode};
  std::unique_ptr<TTestRowValues> Row;
  TCurrentRow() {
    Columns.AddColumn(u"__RowID", DataTypeInteger).WriteHidden(true);
    Columns.AddColumn(u"Name", DataTypeCharacter, SubTypeVarying, 20);
    Columns.AddColumn(u"Points", DataTypeDecimal, 0, 0, 2);
    Row = std::make_unique<TTestRowValues>(kUnicode, Columns);
    // Clearing comes before the writes; afterwards it would wipe the two values the tests expect.
    Row->Clear();
    Row->GetValue(1)->WriteAsString(u"Daley");
    Row->GetValue(2)->WriteAsString(u"96.5");
  }
};

TEST(RunTimeValues, ColumnReferencesReadTheRowTheOperationSupplies) {
  testing::TEngineEvaluator evaluator(kUnicode);
  TCurrentRow current;
  TreePtr column(Typed(Node(ttCOLUMNREF), DataTypeDecimal, 0, 2));
  // Position 2 is Points, counted with the hidden RowID at 0.
  column->WritePosition(2);
  TKDBColumnReferenceValue reference(&evaluator, kUnicode, column.get());
  EXPECT_EQ(
      EngineError([&] { reference.ReadAsString(); }),
      "900: An error occurred with the statement at line 0 and column 0 (This operation is not supported)")
      << "without a current row the column would be a source cursor's, which is not bound here";

  TKDBEvaluatorContext context;
  context.FCurrentRowValues = current.Row.get();
  // The scope makes the context current for the evaluator until it is destroyed. The context is
  // declared first so that it outlives the scope.
  TKDBContextScope scope(evaluator, context);
  EXPECT_EQ(reference.ReadAsString(), u"96.5");
}

// An assignment converts to the reference's own type (a decimal of scale 2 here) and writes the
// row the operation supplies at that moment: a copy refused on one row, or made on it, leaves
// the next assignment to find its own row.
TEST(RunTimeValues, ColumnReferenceAssignmentsWriteEachTimesOwnRow) {
  testing::TEngineEvaluator evaluator(kUnicode);
  TCurrentRow first, second;
  TreePtr column(Typed(Node(ttCOLUMNREF), DataTypeDecimal, 0, 2));
  column->WritePosition(2);
  // One reference serves both rows throughout the test. Anything it kept from an earlier
  // assignment, such as the resolved column or a half-finished conversion, would show up as a
  // value in the wrong row.
  TKDBColumnReferenceValue reference(&evaluator, kUnicode, column.get());
  // Assigns Text (NULL for null) with Row as the row the operation supplies.
  auto assign = [&](TCurrentRow& Row, const char16_t* Text) {
    TKDBContainedValue value(kUnicode);
    value.WriteDataType(DataTypeCharacter);
    value.WriteSubType(SubTypeVarying);
    value.WriteLength(20);
    if (Text != nullptr)
      value.WriteAsString(Text);
    else
      value.WriteNull(true);
    TKDBEvaluatorContext context;
    context.FCurrentRowValues = Row.Row.get();
    TKDBContextScope scope(evaluator, context);
    reference.Assign(value);
  };
  // The text x1 fails while being converted to a decimal. The assignment that follows uses the
  // same row and must work, so the failed one may leave nothing behind in the reference.
  EXPECT_THROW(assign(first, u"x1"), EKDBException);
  assign(first, u"12.345");
  assign(second, u"7");
  EXPECT_THROW(assign(first, u"x2"), EKDBException);
  assign(second, nullptr);
  // 12.345 is rounded to scale 2 and becomes 12.35, not 12.34. The refused x2 must not have
  // touched it either.
  EXPECT_EQ(first.Row->GetValue(2)->ReadAsString(), u"12.35");
  EXPECT_TRUE(second.Row->GetValue(2)->ReadNull());
  // The column was null, so this also shows that assigning a value ends the null state. Rounded to
  // two decimals, -0.004 is zero, and it is written without a sign.
  assign(second, u"-0.004");
  EXPECT_EQ(second.Row->GetValue(2)->ReadAsString(), u"0");
  EXPECT_EQ(first.Row->GetValue(2)->ReadAsString(), u"12.35");
}

// A held reference reads the column its first read resolved until the hold ends, also when the
// operation supplies another row meanwhile (a seek's key read twice); that first read still
// refuses what an unheld one refuses, and once the hold ends each read finds its row again.
TEST(RunTimeValues, AHeldColumnReferenceKeepsTheColumnItFirstReadUntilReleased) {
  testing::TEngineEvaluator evaluator(kUnicode);
  TCurrentRow first, second;
  // The second row gets 12.5 so that it can be told from the first, which has 96.5; with equal
  // rows a held column and a fresh one would look the same.
  second.Row->GetValue(2)->WriteAsString(u"12.5");
  TreePtr column(Typed(Node(ttCOLUMNREF), DataTypeDecimal, 0, 2));
  column->WritePosition(2);
  TKDBColumnReferenceValue reference(&evaluator, kUnicode, column.get());
  auto readWith = [&](TCurrentRow& Row) {
    TKDBEvaluatorContext context;
    context.FCurrentRowValues = Row.Row.get();
    TKDBContextScope scope(evaluator, context);
    return reference.ReadAsString();
  };
  {
    const TKDBColumnReferenceValue::THold hold(&reference);
    // The hold is already active, but a failed read resolves no column. The next read, which has a
    // row, is the one that fixes the column.
    EXPECT_THROW(reference.ReadAsString(), EKDBException) << "no row supplied: nothing to hold";
    EXPECT_EQ(readWith(first), u"96.5");
    EXPECT_EQ(readWith(second), u"96.5") << "held: the first row's column";
    {
      // Holds on the same reference nest. The inner one neither resolves the column again nor
      // releases it at its end; only the end of the outermost hold does.
      const TKDBColumnReferenceValue::THold inner(&reference);
      EXPECT_EQ(readWith(second), u"96.5");
    }
    EXPECT_EQ(readWith(second), u"96.5") << "an inner hold's end keeps the outer one's column";
  }
  EXPECT_EQ(readWith(second), u"12.5") << "released: each read finds its own row";
  EXPECT_EQ(readWith(first), u"96.5");
  // A hold over a null pointer is allowed and does nothing, so a caller need not check whether
  // there is a column reference to hold.
  const TKDBColumnReferenceValue::THold nothing(nullptr);
  EXPECT_EQ(readWith(second), u"12.5");
}

TEST(RunTimeValues, RowVariableColumnsRefuseARowTheOperationDoesNotSupply) {
  testing::TEngineEvaluator evaluator(kUnicode);
  TreePtr variable(Node(ttROWVARIABLE));
  variable->WriteName(u"OldRow");
  // The raw pointer is kept for WriteRowValues below, while the value itself is handed to the
  // token by WriteValue and is not deleted here.
  auto* rowVariable = new TKDBRowVariableValue(kUnicode, variable.get());
  variable->WriteValue(rowVariable);
  TreePtr column(Typed(RefTo(ttROWCOLUMNREF, variable.get()), DataTypeCharacter, SubTypeVarying, 0, 20));
  column->WritePosition(1);
  TKDBColumnReferenceValue reference(&evaluator, kUnicode, column.get());

  struct Case {
    TKDBTableOperation Operation;
    const char* Named;
  };
  // The operation named in the message comes from the context's FOperationType, not from the row
  // variable. An operation other than the three row changes is reported as All.
  for (Case each : {Case{toInsertRow, "INSERT"}, Case{toUpdateRow, "UPDATE"}, Case{toDeleteRow, "DELETE"},
                    Case{toVerifyRow, "All"}}) {
    TKDBEvaluatorContext context;
    context.FOperationType = each.Operation;
    TKDBContextScope scope(evaluator, context);
    EXPECT_EQ(EngineError([&] { reference.ReadAsString(); }),
              std::string(
                  "1011: An error occurred with the row OldRow (The row value cannot be referenced in an ") +
                  each.Named + " operation)");
  }
  TCurrentRow current;
  // The row is now handed to the row variable itself, so the read works without a context in
  // scope, unlike an ordinary column reference.
  rowVariable->WriteRowValues(current.Row.get());
  EXPECT_EQ(reference.ReadAsString(), u"Daley");
  EXPECT_THROW(rowVariable->ReadAsString(), Exception) << "a whole row is no scalar";
}

TEST(RunTimeValues, SelectColumnReferencesSkipTheResultRowsRowID) {
  testing::TEngineEvaluator evaluator(kUnicode);
  TCurrentRow result;
  TreePtr selectColumn(Typed(Node(ttSELECTCOLUMN), DataTypeCharacter, SubTypeVarying, 0, 20));
  // Select columns are numbered without the RowID, so position 0 means value 1 of the result row,
  // here Daley. Without that shift the reference would read the RowID.
  selectColumn->WritePosition(0);
  TreePtr token(RefTo(ttSELECTCOLUMNREF, selectColumn.get()));
  TKDBSelectColumnReferenceValue reference(&evaluator, kUnicode, token.get());
  EXPECT_EQ(reference.ReadDataType(), DataTypeCharacter);
  EXPECT_EQ(EngineError([&] { reference.ReadAsString(); }).substr(0, 4), "900:");
  TKDBEvaluatorContext context;
  // Select column references read from FResultRowValues; FCurrentRowValues, which serves ordinary
  // column references, is left unset here.
  context.FResultRowValues = result.Row.get();
  TKDBContextScope scope(evaluator, context);
  EXPECT_EQ(reference.ReadAsString(), u"Daley");
}

std::unique_ptr<TKDBContainedValue> Text(KStringView Value) {
  auto text = std::make_unique<TKDBContainedValue>(kUnicode);
  text->WriteDataType(DataTypeCharacter);
  text->WriteAsString(Value);
  return text;
}

TEST(AggregateValues, ListSortedDistinctOrAll) {
  struct Case {
    const char* Name;
    std::vector<KString> Added;
    bool Distinct;
    KString Listed;
    std::vector<bool> NewValue;  // AddValue's answer per addition
  };
  // AddValue answers whether the value was new to the set, not whether it was stored: with
  // duplicates kept, the second a answers false and is listed all the same. Text is compared with
  // regard to case, so A and a are two values and A sorts first.
  for (const Case& each :
       std::vector<Case>{{"sorted", {u"c", u"a", u"b"}, false, u"a;b;c", {true, true, true}},
                         {"duplicates kept", {u"b", u"a", u"a"}, false, u"a;a;b", {true, true, false}},
                         {"distinct", {u"b", u"a", u"a", u"b"}, true, u"a;b", {true, true, false, false}},
                         {"case matters", {u"a", u"A"}, true, u"A;a", {true, true}},
                         {"empty", {}, true, u"", {}}}) {
    TKDBAggregateValues values(kUnicode);
    for (size_t index = 0; index < each.Added.size(); ++index)
      EXPECT_EQ(values.AddValue(*Text(each.Added[index]), each.Distinct), each.NewValue[index])
          << each.Name << ", addition " << index;
    EXPECT_EQ(values.GetValuesAsString(u";"), each.Listed) << each.Name;
  }
}

TEST(AggregateValues, NumbersSortByValueAndNullsFirst) {
  TKDBAggregateValues values(kUnicode);
  // Sorted as text, 10 and 100 would come before 9, so the expected order -3, 9, 10, 100 proves a
  // numeric comparison.
  for (int32_t number : {10, 9, -3, 100}) values.AddValue(*testing_values::Integer(number), true);
  auto null = testing_values::Integer(0);
  null->WriteNull(true);
  EXPECT_TRUE(values.AddValue(*null, true));
  EXPECT_FALSE(values.AddValue(*null, true)) << "two nulls are one distinct value";
  EXPECT_TRUE(values.ReadValues(0)->ReadNull());
  // The null comes first and is listed as an empty text followed by its separator, hence the
  // leading comma.
  EXPECT_EQ(values.GetValuesAsString(u","), u",-3,9,10,100");
  // The set keeps its own copies: changing the added value changes nothing stored.
  auto nine = testing_values::Integer(9);
  // Whether duplicates are dropped is decided by each call and not by the set, so a second 9 can
  // join values that were added as distinct.
  values.AddValue(*nine, false);
  nine->WriteAsInteger(1000);
  EXPECT_EQ(values.GetValuesAsString(u","), u",-3,9,9,10,100");
}

TEST(AggregateValues, ManyValuesStaySortedAcrossCapacitySteps) {
  std::vector<int32_t> numbers(700);
  // Each number from 0 to 349 occurs exactly twice, so the distinct set must end with 350 values
  // and the full one with 700, where index / 2 gives the expected number: positions 6 and 7 both
  // hold 3.
  for (int32_t index = 0; index < 700; ++index) numbers[static_cast<size_t>(index)] = index % 350;
  std::shuffle(numbers.begin(), numbers.end(), std::mt19937(7));
  TKDBAggregateValues distinct(kUnicode), all(kUnicode);
  int32_t newValues = 0;
  for (int32_t number : numbers) {
    newValues += distinct.AddValue(*testing_values::Integer(number), true) ? 1 : 0;
    all.AddValue(*testing_values::Integer(number), false);
  }
  EXPECT_EQ(newValues, 350);
  ASSERT_EQ(distinct.ReadNumValues(), 350);
  ASSERT_EQ(all.ReadNumValues(), 700);
  for (int32_t index = 0; index < 350; ++index) EXPECT_EQ(distinct.ReadValues(index)->ReadAsInteger(), index);
  for (int32_t index = 0; index < 700; ++index) EXPECT_EQ(all.ReadValues(index)->ReadAsInteger(), index / 2);
  // Freeing leaves an empty set that can still be asked for its count and its list.
  all.FreeValues();
  EXPECT_EQ(all.ReadNumValues(), 0);
  EXPECT_EQ(all.GetValuesAsString(u","), u"");
}

TEST(AggregateValues, AggregateOutsideAResultRowIsRefused) {
  testing::TEngineEvaluator evaluator(kUnicode);
  TreePtr select(Node(ttSELECTCOLUMN));
  TKDBExprToken* aggregate = Typed(testing_tokens::Func(toLIST, {Str(u"x")}), DataTypeCharacter);
  // The aggregate hangs below a select column, as its running value belongs to that column of the
  // result row. What is absent here is only the result row, so adding and reading must both be
  // refused.
  select->AddArgument(aggregate);
  TKDBAggregateFunctionReferenceValue reference(&evaluator, kUnicode, aggregate);
  EXPECT_EQ(EngineError([&] { reference.AddValue(*Text(u"a"), true); }).substr(0, 4), "900:");
  EXPECT_EQ(EngineError([&] { reference.ReadNull(); }).substr(0, 4), "900:");
}

// A result table (__RowID, Total VARCHAR(40)) in a scratch folder, as a query's grouping fills
// it: a draft row for the group being built, stored when the group is complete.
class ResultRows : public testing::CatalogTest, public TKDBRowsetFileTable {
 public:
  struct TFiles : testing::FakeTable {
    TKDBTableFileDefinition Definition() const {
      TKDBTableFileDefinition definition = FakeTable::Definition();
      // The row size replaces the one in the base definition, so it has to be set before the
      // definition is asked for; the fixture's constructor does that ahead of SetUp.
      definition.RowBufferSize = RowSize;
      return definition;
    }
    int32_t RowSize = 0;
  };

  ResultRows() {
    Table->AddColumn(u"Total", DataTypeCharacter, SubTypeVarying, 40);
    // The layout has to be built after the last column is added and before the row size is read.
    // That size is then rounded up to a multiple of 8; 50 bytes, for instance, would become 56.
    Table->Columns.BuildRowLayout();
    View.RowSize = RoundUpToMultiple(Table->Columns.ReadRowsetRowSize(), 8);
  }
  void SetUp() override {
    // Each step needs the one before it: the rowset manager takes the owner, the owner is then
    // told of the manager, the header is set up before the file is created, and the navigator and
    // first draft row need the opened rowset.
    Files.Initialize();
    Owner = std::make_unique<testing::FakeOwner>(View, Files, Settings, Folder);
    Rows = std::make_unique<TKDBRowsetManager>(Owner.get(), View.Definition(), this);
    Owner->Files = {Rows.get()};
    Rows->InitializeHeader();
    Rows->CreateAndOpen();
    Navigator = std::make_unique<TKDBRowsetNavigator>(Rows.get());
    NewGroup();
  }
  void TearDown() override {
    // Whatever refers to the rowset is released before it is closed, and Values goes before Row
    // because it works on that row.
    Navigator.reset();
    Values.reset();
    Row.reset();
    Rows->Close();
  }

  TKDBColumns* ReadRowColumns() override { return &Table->Columns; }
  // The table has neither blobs nor computed columns, so there is no blob access and no evaluator
  // to offer, matching the two null arguments in NewGroup.
  TKDBRowBlobAccess* ReadRowBlobAccess() override { return nullptr; }
  TKDBComputedColumnEvaluator* ReadRowEvaluator() override { return nullptr; }
  void StartProgress(const KString&) override {}
  void EndProgress() override {}

  // A fresh draft row: its Total is null, as a new group's running value is.
  void NewGroup() {
    Row = Rows->CreateNewRow();
    Values = std::make_unique<TKDBRowsetRowValues>(CharacterSetAnsi, Table->Columns, nullptr, nullptr);
    Values->WriteRow(Row.get());
    Values->Clear();
    // The context must be pointed at the new object every time, since replacing Values has
    // destroyed the one it pointed at before. This also leads back to a draft after Revisit.
    Context.FResultRowValues = Values.get();
  }
  // Stores the draft as the next result row and answers its number.
  int32_t Store() {
    // Clear left the RowID column empty, so it is filled before the row is inserted. Insert hands
    // the row number back through its argument, and that is the number Revisit expects.
    Values->GetValue(0)->WriteAsInteger(Rows->GetLastRowID());
    int32_t number = 0, counter = 0;
    Navigator->Insert(Rows->GetLastVersion(), *Values, number, counter);
    return number;
  }
  // Positions on stored row Number as the current result row.
  void Revisit(int32_t Number) {
    bool changes = false;
    // A failed assertion leaves only this method, not the calling test, and the context then still
    // points at the row used before.
    ASSERT_TRUE(Navigator->GotoNumber(Number, 0, changes));
    Context.FResultRowValues = &Navigator->ReadRowValues();
  }

  // The folder comes first so that it is destroyed last, after the owner and the rowset that work
  // in it. Folder, Files and the members below are built from those above them, so their order
  // must be kept.
  testing_support::TTempFolder Scratch{"kdbvalues"};
  KString Folder = Scratch.Folder();
  TKDBEngineManagerSettings Settings{nullptr};
  TKDBEngineOSFileManager Files{&Settings};
  TFiles View;
  std::unique_ptr<testing::FakeOwner> Owner;
  std::unique_ptr<TKDBRowsetManager> Rows;
  std::unique_ptr<TKDBRowsetNavigator> Navigator;
  std::unique_ptr<TKDBRowsetRow> Row;
  std::unique_ptr<TKDBRowsetRowValues> Values;
  TKDBEvaluatorContext Context;
};

TEST_F(ResultRows, EachGroupKeepsItsOwnValueSetAndANullRunningValueStartsAfresh) {
  testing::TEngineEvaluator evaluator(CharacterSetAnsi);
  TreePtr select(Node(ttSELECTCOLUMN));
  // Position 0 is Total, found at value 1 of the result row behind the RowID.
  select->WritePosition(0);
  TKDBExprToken* aggregate =
      Typed(testing_tokens::Func(toLIST, {Str(u"x")}), DataTypeCharacter, SubTypeVarying);
  select->AddArgument(aggregate);
  TKDBAggregateFunctionReferenceValue list(&evaluator, CharacterSetAnsi, aggregate);
  // What LIST(DISTINCT ORDERED x) does per source row: add, then rebuild the running text.
  auto add = [&](KStringView Entry) {
    // The scope is opened anew for each entry, so every call works on the row that Context points
    // at by then: the draft, the next draft or a stored row.
    TKDBContextScope scope(evaluator, Context);
    bool added = list.AddValue(*Text(Entry), true);
    // The text is rebuilt only after the value was added. Besides showing the new entry, this
    // makes the running value non-null, and that is what tells the next AddValue to go on with the
    // same set.
    list.WriteAsString(list.GetValuesAsString(u","));
    return added;
  };

  EXPECT_TRUE(add(u"b"));
  EXPECT_TRUE(add(u"a"));
  EXPECT_FALSE(add(u"b"));
  EXPECT_EQ(Values->GetValue(1)->ReadAsString(), u"a,b") << "the running value is the result row's column";
  int32_t first = Store();

  NewGroup();
  EXPECT_TRUE(add(u"c")) << "a new result row has a set of its own";
  int32_t second = Store();
  ASSERT_NE(first, second);

  // Another group has been built since, so a set kept in the reference itself would now hold only
  // c and accept the a as new.
  Revisit(first);
  EXPECT_FALSE(add(u"a")) << "a stored row keeps its group's set";
  EXPECT_EQ(Context.FResultRowValues->GetValue(1)->ReadAsString(), u"a,b");
  // Had the old set survived, a would be refused and the text would be a,b; the expected answer is
  // true and the text a alone.
  Context.FResultRowValues->GetValue(1)->WriteNull(true);
  EXPECT_TRUE(add(u"a")) << "a null running value means the group began again";
  EXPECT_EQ(Context.FResultRowValues->GetValue(1)->ReadAsString(), u"a");
}

}  // namespace
}  // namespace kdb
