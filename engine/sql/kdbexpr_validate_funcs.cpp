// Function validation: the entry of each built-in function checks the shape and types of its
// arguments (in this order: validate every argument, reject row values, reject array
// references, type dynamic parameters, check types) and sets the result type the evaluator
// relies on. User-defined functions are checked against the stored function's parameters.
#include <algorithm>
#include <memory>

#include "engine/base/kdbstring_collation.h"
#include "engine/base/kdbvalue.h"
#include "engine/sql/kdbexpr_compiled.h"
#include "engine/sql/kdbexpr_lexer.h"
#include "engine/sql/kdbexpr_tree.h"
#include "engine/sql/kdbexpr_validate_internal.h"
#include "engine/sql/kdbexpr_validator.h"

namespace kdb {

namespace {

// Slots of CAST after the expression and its type.
constexpr int32_t kCastTypeSlot = 1;
constexpr int32_t kCastDateFormatSlot = 2;
constexpr int32_t kCastTimeFormatSlot = 3;
constexpr int32_t kCastDecimalCharSlot = 4;
constexpr int32_t kCastBooleanSlot = 5;
// Routine layout.
constexpr int32_t kRoutineParametersSlot = 0;
constexpr int32_t kRoutineReturnsSlot = 2;

}  // namespace

void TKDBExprValidater::ValidateFunctionRef(TKDBExprToken* Token) {
  if (TValidateMethod entry = FunctionEntry(Token->ReadTokenOperator())) (this->*entry)(Token);
  FExpr->FunctionFound(Token);
}

// Numbers.

void TKDBExprValidater::ValidateMathFunction(TKDBExprToken* Token) {
  ValidateArguments(Token, 0, 1);
  TKDBExprToken* argument = Token->ReadArgument(0);
  if (argument == nullptr) RaiseExpected(Token, u"expression");
  TypeDynamicParam(argument, DataTypeFloat);
  CheckNumeric(argument);
  Token->WriteDataType(DataTypeFloat);
}

void TKDBExprValidater::ValidateIntegerMathFunction(TKDBExprToken* Token) {
  ValidateMathFunction(Token);
  Token->WriteDataType(DataTypeInteger);
}

void TKDBExprValidater::ValidateAbs(TKDBExprToken* Token) {
  ValidateArguments(Token, 0, 1);
  TKDBExprToken* argument = Token->ReadArgument(0);
  if (argument == nullptr) RaiseExpected(Token, u"expression");
  TypeDynamicParam(argument, DataTypeFloat);
  CheckNumericOrInterval(argument);
  Token->AssignType(*argument);
}

void TKDBExprValidater::ValidateTwoFloatFunction(TKDBExprToken* Token) {
  ValidateArguments(Token, 0, 2);
  TKDBExprToken* first = Token->ReadArgument(0);
  TKDBExprToken* second = Token->ReadArgument(1);
  if (first == nullptr || second == nullptr) RaiseExpected(Token, u"expression");
  TypeDynamicParam(first, DataTypeFloat);
  TypeDynamicParam(second, DataTypeFloat);
  CheckNumeric(first);
  CheckNumeric(second);
  Token->WriteDataType(DataTypeFloat);
}

void TKDBExprValidater::ValidateRoundFunction(TKDBExprToken* Token) {
  ValidateArguments(Token, 0, 2);
  TKDBExprToken* value = Token->ReadArgument(0);
  TKDBExprToken* places = Token->ReadArgument(1);
  if (value == nullptr) RaiseExpected(Token, u"expression");
  TypeDynamicParam(value, DataTypeFloat);
  TypeDynamicParam(places, DataTypeInteger);
  CheckNumeric(value);
  if (places != nullptr) CheckInteger(places);
  Token->AssignType(*value);
}

void TKDBExprValidater::ValidatePi(TKDBExprToken* Token) {
  Token->WriteDataType(DataTypeFloat);
}

void TKDBExprValidater::ValidateRand(TKDBExprToken* Token) {
  TKDBExprToken* range = Token->ReadArgument(0);
  if (range == nullptr) {
    Token->WriteDataType(DataTypeFloat);
    return;
  }
  ValidateArguments(Token, 0, 1);
  TypeDynamicParam(range, DataTypeInteger);
  CheckInteger(range);
  Token->AssignType(*range);
}

// Text.

void TKDBExprValidater::ValidateCaseFunction(TKDBExprToken* Token) {
  ValidateArguments(Token, 0, 1);
  TKDBExprToken* text = Token->ReadArgument(0);
  if (text == nullptr) RaiseExpected(Token, u"expression");
  TypeDynamicParam(text, DataTypeCharacter);
  CheckString(text);
  Token->AssignType(*text);
}

void TKDBExprValidater::ValidateLength(TKDBExprToken* Token) {
  ValidateArguments(Token, 0, 1);
  TKDBExprToken* text = Token->ReadArgument(0);
  if (text == nullptr) RaiseExpected(Token, u"expression");
  TypeDynamicParam(text, DataTypeCharacter);
  CheckText(text);
  Token->WriteDataType(DataTypeInteger);
}

void TKDBExprValidater::ValidateLeftRight(TKDBExprToken* Token) {
  ValidateArguments(Token, 0, 2);
  TKDBExprToken* text = Token->ReadArgument(0);
  TKDBExprToken* count = Token->ReadArgument(1);
  if (text == nullptr || count == nullptr) RaiseExpected(Token, u"expression");
  TypeDynamicParam(text, DataTypeCharacter);
  TypeDynamicParam(count, DataTypeInteger);
  CheckString(text);
  CheckInteger(count);
  Token->AssignType(*text);
  Token->AdjustCharType();
  int64_t value = 0;
  if (ConstantIntegerValue(count, value)) Token->WriteLength(ClampedLength(value));
}

void TKDBExprValidater::ValidateRepeatStr(TKDBExprToken* Token) {
  ValidateArguments(Token, 0, 2);
  TKDBExprToken* text = Token->ReadArgument(0);
  TKDBExprToken* count = Token->ReadArgument(1);
  if (text == nullptr || count == nullptr) RaiseExpected(Token, u"expression");
  TypeDynamicParam(text, DataTypeCharacter);
  TypeDynamicParam(count, DataTypeInteger);
  CheckString(text);
  CheckInteger(count);
  Token->AssignType(*text);
  Token->AdjustCharType();
  int64_t value = 0;
  if (ConstantIntegerValue(count, value)) {
    // The product saturates rather than wrap: a huge repeat is simply as long as a value gets.
    int64_t length = text->ReadLength();
    int64_t product =
        value <= 0 ? 0 : (length != 0 && value > MaxTokenLength / length ? MaxTokenLength : value * length);
    Token->WriteLength(ClampedLength(product));
  }
}

void TKDBExprValidater::ValidateSubstring(TKDBExprToken* Token) {
  ValidateArguments(Token, 0, 3);
  TKDBExprToken* text = Token->ReadArgument(0);
  TKDBExprToken* start = Token->ReadArgument(1);
  TKDBExprToken* count = Token->ReadArgument(2);
  if (text == nullptr || start == nullptr) RaiseExpected(Token, u"expression");
  TypeDynamicParam(text, DataTypeCharacter);
  TypeDynamicParam(start, DataTypeInteger);
  TypeDynamicParam(count, DataTypeInteger);
  CheckString(text);
  CheckInteger(start);
  if (count != nullptr) CheckInteger(count);
  Token->AssignType(*text);
  Token->AdjustCharType();
  int64_t value = 0;
  if (ConstantIntegerValue(count, value)) Token->WriteLength(ClampedLength(value));
}

void TKDBExprValidater::ValidateTrim(TKDBExprToken* Token) {
  ValidateArguments(Token, 0, 2);
  TKDBExprToken* characters = Token->ReadArgument(0);
  TKDBExprToken* text = Token->ReadArgument(1);
  if (characters == nullptr || text == nullptr) RaiseExpected(Token, u"expression");
  TypeDynamicParam(characters, DataTypeCharacter);
  TypeDynamicParam(text, DataTypeCharacter);
  CheckString(characters);
  CheckString(text);
  Token->AssignType(*text);
  Token->AdjustCharType();
}

void TKDBExprValidater::ValidateReplace(TKDBExprToken* Token) {
  ValidateArguments(Token, 0, 3);
  for (int32_t index = 0; index < 3; ++index)
    if (Token->ReadArgument(index) == nullptr) RaiseExpected(Token, u"expression");
  for (int32_t index = 0; index < 3; ++index) TypeDynamicParam(Token->ReadArgument(index), DataTypeCharacter);
  for (int32_t index = 0; index < 3; ++index) CheckString(Token->ReadArgument(index));
  Token->AssignType(*Token->ReadArgument(2));
  Token->AdjustCharType();
}

void TKDBExprValidater::ValidateConcat(TKDBExprToken* Token) {
  ValidateArguments(Token, 0, 2);
  TKDBExprToken* left = Token->ReadArgument(0);
  TKDBExprToken* right = Token->ReadArgument(1);
  if (left == nullptr || right == nullptr) RaiseExpected(Token, u"expression");
  TypeDynamicParam(left, DataTypeCharacter);
  TypeDynamicParam(right, DataTypeCharacter);
  CheckString(left);
  CheckString(right);
  int32_t leftType = left->ReadDataType(), leftSubType = left->ReadSubType();
  int32_t rightType = right->ReadDataType(), rightSubType = right->ReadSubType();
  Token->WriteDataType(BinaryResultDataType(toADD, leftType, leftSubType, rightType, rightSubType));
  Token->WriteSubType(BinaryResultSubType(toADD, leftType, leftSubType, rightType, rightSubType));
  Token->WriteCollation(left->ReadCollation());
  Token->WriteLength(ClampedLength(int64_t{left->ReadLength()} + right->ReadLength()));
}

void TKDBExprValidater::ValidateStringSearch(TKDBExprToken* Token) {
  ValidateArguments(Token, 0, 2);
  TKDBExprToken* first = Token->ReadArgument(0);
  TKDBExprToken* second = Token->ReadArgument(1);
  if (first == nullptr || second == nullptr) RaiseExpected(Token, u"expression");
  TypeDynamicParam(first, DataTypeCharacter);
  TypeDynamicParam(second, DataTypeCharacter);
  CheckString(first);
  CheckString(second);
  Token->WriteDataType(DataTypeInteger);
}

void TKDBExprValidater::ValidateQuotedStr(TKDBExprToken* Token) {
  ValidateArguments(Token, 0, 2);
  TKDBExprToken* text = Token->ReadArgument(0);
  TKDBExprToken* quote = Token->ReadArgument(1);
  if (text == nullptr) RaiseExpected(Token, u"expression");
  TypeDynamicParam(text, DataTypeCharacter);
  TypeDynamicParam(quote, DataTypeCharacter);
  CheckString(text);
  if (quote != nullptr) {
    bool parameter = IsDynamicParam(quote);
    if (!parameter) CheckTokenKind(quote, {ttCONST});
    CheckString(quote);
    if (!parameter && quote->ReadTokenConstant().size() != 1)
      RaiseInvalid(quote, u"only a single character allowed");
  }
  Token->AssignType(*text);
  Token->AdjustCharType();
}

void TKDBExprValidater::ValidateInTrans(TKDBExprToken* Token) {
  TKDBExprToken* table = Token->ReadArgument(0);
  if (table == nullptr) return;
  ValidateArguments(Token, 0, 1);
  CheckString(table);
}

// CAST.

void TKDBExprValidater::ValidateCast(TKDBExprToken* Token) {
  ValidateArguments(Token, 0, 1);
  TKDBExprToken* source = Token->ReadArgument(0);
  TKDBExprToken* target = Token->ReadArgument(kCastTypeSlot);
  if (source == nullptr) RaiseExpected(Token, u"expression");
  if (!IsKind(target, ttDATATYPE)) RaiseExpected(target != nullptr ? target : Token, u"data type");
  ValidateDataTypeDecl(target);
  Token->AssignType(*target);
  if (!IsDynamicParam(source) && !(IsKind(source, ttCONST) && source->ReadNullConstant()))
    CheckCastable(source, Token);
  // Format clauses are read from the tree when the value is converted: constants only.
  auto constantText = [this](TKDBExprToken* Clause) {
    if (Clause == nullptr) return;
    CheckTokenKind(Clause, {ttCONST});
    CheckString(Clause);
  };
  constantText(Token->ReadArgument(kCastDateFormatSlot));
  if (TKDBExprToken* timeFormat = Token->ReadArgument(kCastTimeFormatSlot)) {
    constantText(timeFormat);
    constantText(timeFormat->ReadArgument(0));
    constantText(timeFormat->ReadArgument(1));
  }
  if (TKDBExprToken* decimalChar = Token->ReadArgument(kCastDecimalCharSlot)) {
    constantText(decimalChar);
    if (decimalChar->ReadTokenConstant().empty())
      RaiseInvalid(decimalChar, u"the decimal character cannot be empty");
  }
  if (TKDBExprToken* booleans = Token->ReadArgument(kCastBooleanSlot)) {
    for (int32_t index = 0; index < 2; ++index) {
      TKDBExprToken* literal = booleans->ReadArgument(index);
      if (literal == nullptr) RaiseExpectedKinds(booleans, {ttCONST});
      constantText(literal);
    }
  }
}

// Dates and times.

void TKDBExprValidater::ValidateExtract(TKDBExprToken* Token) {
  ValidateArguments(Token, 0, 1);
  TKDBExprToken* value = Token->ReadArgument(0);
  if (value == nullptr) RaiseExpected(Token, u"expression");
  TypeDynamicParam(value, DataTypeTimeStamp);
  TKDBTypeSet allowed;
  switch (Token->ReadTokenOperator()) {
    case toEXTRACTYEAR:
      allowed = {{DataTypeDate, DataTypeTimeStamp, DataTypeYearMonthInterval}, {0, 4, 6}};
      break;
    case toEXTRACTMONTH:
      allowed = {{DataTypeDate, DataTypeTimeStamp, DataTypeYearMonthInterval}, {0, 2, 6}};
      break;
    case toEXTRACTDAY:
      allowed = {{DataTypeDate, DataTypeTimeStamp, DataTypeDayTimeInterval},
                 TKDBTypeCodes{0} + typecodes::DayTimeWithDay};
      break;
    case toEXTRACTHOUR:
      allowed = {{DataTypeTime, DataTypeTimeStamp, DataTypeDayTimeInterval},
                 {0, 64, 96, 112, 120, 192, 224, 240, 248}};
      break;
    case toEXTRACTMINUTE:
      allowed = {{DataTypeTime, DataTypeTimeStamp, DataTypeDayTimeInterval},
                 {0, 32, 48, 56, 96, 112, 120, 224, 240, 248}};
      break;
    case toEXTRACTSECOND:
      allowed = {{DataTypeTime, DataTypeTimeStamp, DataTypeDayTimeInterval},
                 {0, 16, 24, 48, 56, 112, 120, 240, 248}};
      break;
    case toEXTRACTMSECOND:
      allowed = {{DataTypeTime, DataTypeTimeStamp, DataTypeDayTimeInterval}, {0, 8, 24, 56, 120, 248}};
      break;
    default:  // week, day of week, day of year
      allowed = {{DataTypeDate, DataTypeTimeStamp}, {0}};
      break;
  }
  CheckTypes(value, allowed);
  Token->WriteDataType(DataTypeInteger);
}

// Aggregates.

void TKDBExprValidater::ValidateSum(TKDBExprToken* Token) {
  ValidateArguments(Token, 0, 1);
  TKDBExprToken* value = Token->ReadArgument(0);
  if (value == nullptr) RaiseExpected(Token, u"expression");
  // The partial sum of an average takes whatever the average takes (dates and times too).
  if (FAveragePartials)
    CheckNumericTemporalOrInterval(value);
  else
    CheckNumericOrInterval(value);
  Token->AssignType(*value);
  if (value->ReadDataType() == DataTypeSmallInt)
    Token->WriteDataType(DataTypeInteger);
  else if (value->ReadDataType() == DataTypeInteger)
    Token->WriteDataType(DataTypeBigInt);
}

void TKDBExprValidater::ValidateSumSquare(TKDBExprToken* Token) {
  ValidateArguments(Token, 0, 1);
  Token->WriteDataType(DataTypeFloat);
}

void TKDBExprValidater::ValidateAvg(TKDBExprToken* Token) {
  ValidateArguments(Token, 0, 1);
  TKDBExprToken* value = Token->ReadArgument(0);
  if (value == nullptr) RaiseExpected(Token, u"expression");
  CheckNumericTemporalOrInterval(value);
  Token->AssignType(*value);
}

void TKDBExprValidater::ValidateStdDev(TKDBExprToken* Token) {
  ValidateArguments(Token, 0, 1);
  TKDBExprToken* value = Token->ReadArgument(0);
  if (value == nullptr) RaiseExpected(Token, u"expression");
  CheckNumericOrInterval(value);
  Token->WriteDataType(DataTypeFloat);
}

void TKDBExprValidater::ValidateCount(TKDBExprToken* Token) {
  ValidateArguments(Token, 0, 1);
  Token->WriteDataType(DataTypeInteger);
}

void TKDBExprValidater::ValidateMinMax(TKDBExprToken* Token) {
  ValidateArguments(Token, 0, 1);
  TKDBExprToken* value = Token->ReadArgument(0);
  if (value == nullptr) RaiseExpected(Token, u"expression");
  CheckNoBlob(value);
  Token->AssignType(*value);
}

void TKDBExprValidater::ValidateList(TKDBExprToken* Token) {
  ValidateArguments(Token, 0, 2);
  TKDBExprToken* value = Token->ReadArgument(0);
  TKDBExprToken* separator = Token->ReadArgument(1);
  if (value == nullptr) RaiseExpected(Token, u"expression");
  CheckString(value);
  if (separator != nullptr) CheckString(separator);
  Token->WriteDataType(DataTypeLargeObject);
  Token->WriteSubType(SubTypeCLOB);
  Token->WriteCollation(value->ReadCollation());
}

// Procedural functions: their argument names a declared array, cursor or statement.

void TKDBExprValidater::ValidateCardinality(TKDBExprToken* Token) {
  ValidateToken(Token->ReadArgument(0));
  CheckTokenKind(Token->ReadArgument(0), {ttARRAYREF});
  Token->WriteDataType(DataTypeInteger);
}

void TKDBExprValidater::ValidateCursorFunction(TKDBExprToken* Token) {
  ValidateToken(Token->ReadArgument(0));
  CheckTokenKind(Token->ReadArgument(0), {ttCURSORREF});
}

void TKDBExprValidater::ValidateColName(TKDBExprToken* Token) {
  ValidateToken(Token->ReadArgument(0));
  ValidateArguments(Token, 1, 1);
  CheckTokenKind(Token->ReadArgument(0), {ttCURSORREF});
  TKDBExprToken* column = Token->ReadArgument(1);
  if (column == nullptr) RaiseExpected(Token, u"expression");
  CheckInteger(column);
}

void TKDBExprValidater::ValidateStatementFunction(TKDBExprToken* Token) {
  ValidateToken(Token->ReadArgument(0));
  CheckTokenKind(Token->ReadArgument(0), {ttSTATEMENTREF});
}

// Conditions and result lists.

void TKDBExprValidater::ValidateExists(TKDBExprToken* Token) {
  ValidateArguments(Token, 0, 1);
  CheckTokenKind(Token->ReadArgument(0), {ttQUERY});
  Token->WriteDataType(DataTypeBoolean);
  TransformBoolean(Token);
}

void TKDBExprValidater::ValidateCoalesce(TKDBExprToken* Token) {
  if (Token->ReadNumArguments() == 1)
    RaiseInvalid(Token, u"the COALESCE function must contain more than one argument");
  ValidateArguments(Token, 0, Token->ReadNumArguments());
  CommonResultType(Token, 0);
  TransformBoolean(Token);
}

void TKDBExprValidater::ValidateIfNull(TKDBExprToken* Token) {
  ValidateArguments(Token, 0, 3);
  CommonResultType(Token, 1);
  TransformBoolean(Token);
}

void TKDBExprValidater::ValidateIif(TKDBExprToken* Token) {
  ValidateArguments(Token, 0, 3);
  TKDBExprToken* condition = Token->ReadArgument(0);
  if (condition == nullptr) RaiseExpected(Token, u"expression");
  TypeDynamicParam(condition, DataTypeBoolean);
  CheckBooleanOrInteger(condition);
  CommonResultType(Token, 1);
  TransformBoolean(Token);
}

void TKDBExprValidater::ValidateNullIf(TKDBExprToken* Token) {
  ValidateToken(Token->ReadArgument(0));
  ValidateToken(Token->ReadArgument(1));
  CheckNoRowValue(Token->ReadArgument(0));
  CheckNoArrayRef(Token->ReadArgument(0));
  CheckNoArrayRef(Token->ReadArgument(1));
  CommonResultType(Token, 0);
}

void TKDBExprValidater::ValidateCaseOption(TKDBExprToken* Token) {
  int32_t count = Token->ReadNumArguments();
  ValidateArguments(Token, 0, count);
  for (int32_t index = 0; index < count; ++index)
    TypeDynamicParam(Token->ReadArgument(index), DataTypeBoolean);
  for (int32_t index = 0; index < count; ++index)
    if (TKDBExprToken* condition = Token->ReadArgument(index)) CheckBooleanOrInteger(condition);
}

void TKDBExprValidater::ValidateCaseResult(TKDBExprToken* Token) {
  ValidateArguments(Token, 0, Token->ReadNumArguments());
  CommonResultType(Token, 0);
}

void TKDBExprValidater::ValidateICase(TKDBExprToken* Token) {
  ValidateArguments(Token, 0, 2);
  TKDBExprToken* results = Token->ReadArgument(1);
  if (results == nullptr) RaiseExpected(Token, u"expression");
  Token->AssignType(*results);
  TransformBoolean(Token);
}

void TKDBExprValidater::ValidateNoArguments(TKDBExprToken* Token) {
  TransformBoolean(Token);
}

// User-defined functions.

void TKDBExprValidater::ValidateUDF(TKDBExprToken* Token) {
  TKDBExprToken* routine = FindEnclosingRoutine(Token);
  TKDBExprToken* returns = routine != nullptr ? routine->ReadArgument(kRoutineReturnsSlot) : nullptr;
  bool recursive = routine != nullptr && returns != nullptr && returns->ReadArgument(0) != nullptr &&
                   EqualsIgnoreCase(routine->ReadName(), Token->ReadName());
  if (recursive) {
    Token->AssignType(*returns->ReadArgument(0));
    Token->WritePosition(0);
  } else {
    FExpr->OpenTokenDatabase(Token);
    ResolveReferenceChecked(Token, ttFUNCREF, 1);
  }
  ValidateArguments(Token, 0, Token->ReadNumArguments());
  CheckRoutineArguments(Token, recursive ? routine : nullptr, false);
  TransformBoolean(Token);
}

void TKDBExprValidater::CheckRoutineArguments(TKDBExprToken* Call, TKDBExprToken* Routine, bool Procedures) {
  TKDBExprToken* ownParameters = Routine != nullptr ? Routine->ReadArgument(kRoutineParametersSlot) : nullptr;
  for (int32_t index = 0; index < Call->ReadNumArguments(); ++index) {
    TKDBExprToken* argument = Call->ReadArgument(index);
    if (argument == nullptr) continue;
    TKDBTokenPtr found;
    TKDBExprToken* parameter = nullptr;
    if (Routine != nullptr) {
      parameter = ownParameters != nullptr ? ownParameters->ReadArgument(index) : nullptr;
    } else {
      found.reset(Procedures ? FExpr->FindProcedure(Call->ReadName(), index)
                             : FExpr->FindFunction(Call->ReadName(), index));
      parameter = found.get();
    }
    if (parameter == nullptr) RaiseInvalid(argument, u"invalid number of parameters specified");
    CheckAssignable(argument, parameter);
  }
}

}  // namespace kdb
