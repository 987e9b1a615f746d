// Function validation: the entry of each built-in function checks the shape and types of its
// arguments (in this order: validate every argument, reject row values, reject array
// references, type dynamic parameters, check types) and sets the result type the evaluator
// relies on. User-defined functions are checked against the stored function's parameters.
#include <algorithm>
#include <array>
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

// ---- The rule table --------------------------------------------------------------------------
// Most built-in functions differ only in how many arguments they take, which are required, the
// type a dynamic parameter among them gets, the types each must have and how the result type
// follows. One table says that for all of them; ValidateByRule applies it in the order every
// function entry follows (validate the arguments, refuse a missing required one, type the
// dynamic parameters, check the types, set the result).

enum class TArgCheck : uint8_t {
  None,
  Numeric,
  NumericOrInterval,
  NumericTemporalOrInterval,
  Integer,
  String,
  Text,
  NoBlob,
};

enum class TResultRule : uint8_t {
  Fixed,           // ResultType
  Argument,        // the type of argument ResultArgument
  TextArgument,    // the same, as varying text of that length
  TextOfLength,    // the same, of the constant length given by argument LengthArgument
  TextRepeated,    // the same, as long as argument 0 repeated argument 1 times
  ClobOfArgument,  // a CLOB in the collation of argument ResultArgument
};

struct TArgRule {
  bool Required = false;
  int32_t ParamType = DataTypeNone;   // what a dynamic parameter here becomes; none: left alone
  TArgCheck Check = TArgCheck::None;  // applied when the argument is present
};

struct TFunctionRule {
  std::array<TKDBTokenOperator, 13> Operators;  // the functions the rule serves; toNONE pads
  int32_t Count;                                // arguments validated, from the first
  std::array<TArgRule, 3> Args;
  TResultRule Result;
  int32_t ResultType = DataTypeNone;  // Fixed
  int32_t ResultArgument = 0;
  int32_t LengthArgument = 0;  // TextOfLength
};

constexpr TArgRule RequiredNumber{true, DataTypeFloat, TArgCheck::Numeric};
constexpr TArgRule RequiredText{true, DataTypeCharacter, TArgCheck::String};
constexpr TArgRule RequiredCount{true, DataTypeInteger, TArgCheck::Integer};
constexpr TArgRule OptionalCount{false, DataTypeInteger, TArgCheck::Integer};

const TFunctionRule FunctionRules[] = {
    // Numbers.
    {{toACOS, toASIN, toATAN, toCOS, toCOT, toDEGREES, toEXP, toLOG, toLOG10, toRADIANS, toSIN, toSQRT,
      toTAN},
     1,
     {RequiredNumber},
     TResultRule::Fixed,
     DataTypeFloat},
    {{toCEILING, toFLOOR, toSIGN}, 1, {RequiredNumber}, TResultRule::Fixed, DataTypeInteger},
    {{toABS}, 1, {TArgRule{true, DataTypeFloat, TArgCheck::NumericOrInterval}}, TResultRule::Argument},
    {{toATAN2, toPOWER}, 2, {RequiredNumber, RequiredNumber}, TResultRule::Fixed, DataTypeFloat},
    {{toROUND, toTRUNCATE}, 2, {RequiredNumber, OptionalCount}, TResultRule::Argument},
    {{toPI}, 0, {}, TResultRule::Fixed, DataTypeFloat},
    // Text.
    {{toUPPER, toLOWER}, 1, {RequiredText}, TResultRule::Argument},
    {{toLENGTH},
     1,
     {TArgRule{true, DataTypeCharacter, TArgCheck::Text}},
     TResultRule::Fixed,
     DataTypeInteger},
    {{toLEFT, toRIGHT}, 2, {RequiredText, RequiredCount}, TResultRule::TextOfLength, DataTypeNone, 0, 1},
    {{toREPEATSTR}, 2, {RequiredText, RequiredCount}, TResultRule::TextRepeated},
    {{toSUBSTRING},
     3,
     {RequiredText, RequiredCount, OptionalCount},
     TResultRule::TextOfLength,
     DataTypeNone,
     0,
     2},
    {{toTRIM, toTRIMBOTH, toTRIMLEADING, toTRIMTRAILING},
     2,
     {RequiredText, RequiredText},
     TResultRule::TextArgument,
     DataTypeNone,
     1},
    {{toREPLACE}, 3, {RequiredText, RequiredText, RequiredText}, TResultRule::TextArgument, DataTypeNone, 2},
    {{toPOS, toOCCURS, toLASTIDENTITY}, 2, {RequiredText, RequiredText}, TResultRule::Fixed, DataTypeInteger},
    // Aggregates.
    {{toSUMSQUARE}, 1, {}, TResultRule::Fixed, DataTypeFloat},
    {{toAVG}, 1, {TArgRule{true, DataTypeNone, TArgCheck::NumericTemporalOrInterval}}, TResultRule::Argument},
    {{toSTDDEV},
     1,
     {TArgRule{true, DataTypeNone, TArgCheck::NumericOrInterval}},
     TResultRule::Fixed,
     DataTypeFloat},
    {{toCOUNT}, 1, {}, TResultRule::Fixed, DataTypeInteger},
    {{toMIN, toMAX}, 1, {TArgRule{true, DataTypeNone, TArgCheck::NoBlob}}, TResultRule::Argument},
    {{toLIST},
     2,
     {TArgRule{true, DataTypeNone, TArgCheck::String}, TArgRule{false, DataTypeNone, TArgCheck::String}},
     TResultRule::ClobOfArgument},
};

// The rule of a function operator; null for the functions validated by a routine of their own.
const TFunctionRule* FunctionRuleFor(TKDBTokenOperator Operator) {
  static const auto byOperator = [] {
    std::array<const TFunctionRule*, LastFunctionOperator - FirstFunctionOperator + 1> table{};
    for (const TFunctionRule& rule : FunctionRules)
      for (TKDBTokenOperator op : rule.Operators)
        if (op != toNONE) table[static_cast<size_t>(op - FirstFunctionOperator)] = &rule;
    return table;
  }();
  if (Operator < FirstFunctionOperator || Operator > LastFunctionOperator) return nullptr;
  return byOperator[static_cast<size_t>(Operator - FirstFunctionOperator)];
}

}  // namespace

void TKDBExprValidater::RegisterRuledFunctions() {
  for (const TFunctionRule& rule : FunctionRules)
    for (TKDBTokenOperator op : rule.Operators)
      if (op != toNONE) FFunctionsTable[op - FirstFunctionOperator] = &TKDBExprValidater::ValidateByRule;
}

void TKDBExprValidater::CheckArgument(TKDBExprToken* Argument, uint8_t Check) {
  switch (static_cast<TArgCheck>(Check)) {
    case TArgCheck::None:
      break;
    case TArgCheck::Numeric:
      CheckNumeric(Argument);
      break;
    case TArgCheck::NumericOrInterval:
      CheckNumericOrInterval(Argument);
      break;
    case TArgCheck::NumericTemporalOrInterval:
      CheckNumericTemporalOrInterval(Argument);
      break;
    case TArgCheck::Integer:
      CheckInteger(Argument);
      break;
    case TArgCheck::String:
      CheckString(Argument);
      break;
    case TArgCheck::Text:
      CheckText(Argument);
      break;
    case TArgCheck::NoBlob:
      CheckNoBlob(Argument);
      break;
  }
}

void TKDBExprValidater::ValidateByRule(TKDBExprToken* Token) {
  const TFunctionRule* rule = FunctionRuleFor(Token->ReadTokenOperator());
  if (rule == nullptr) return;
  ValidateArguments(Token, 0, rule->Count);
  const auto arguments = static_cast<int32_t>(rule->Args.size());
  for (int32_t index = 0; index < arguments; ++index)
    if (rule->Args[static_cast<size_t>(index)].Required && Token->ReadArgument(index) == nullptr)
      RaiseExpected(Token, u"expression");
  for (int32_t index = 0; index < arguments; ++index) {
    const TArgRule& arg = rule->Args[static_cast<size_t>(index)];
    if (arg.ParamType != DataTypeNone) TypeDynamicParam(Token->ReadArgument(index), arg.ParamType);
  }
  for (int32_t index = 0; index < arguments; ++index) {
    TKDBExprToken* argument = Token->ReadArgument(index);
    if (argument != nullptr)
      CheckArgument(argument, static_cast<uint8_t>(rule->Args[static_cast<size_t>(index)].Check));
  }
  TKDBExprToken* source = Token->ReadArgument(rule->ResultArgument);
  int64_t value = 0;
  switch (rule->Result) {
    case TResultRule::Fixed:
      Token->WriteDataType(rule->ResultType);
      break;
    case TResultRule::Argument:
      Token->AssignType(*source);
      break;
    case TResultRule::TextArgument:
      Token->AssignType(*source);
      Token->AdjustCharType();
      break;
    case TResultRule::TextOfLength:
      Token->AssignType(*source);
      Token->AdjustCharType();
      if (ConstantIntegerValue(Token->ReadArgument(rule->LengthArgument), value))
        Token->WriteLength(ClampedLength(value));
      break;
    case TResultRule::TextRepeated:
      Token->AssignType(*source);
      Token->AdjustCharType();
      if (ConstantIntegerValue(Token->ReadArgument(1), value)) {
        // The product saturates rather than wrap: a huge repeat is simply as long as a value gets.
        int64_t length = source->ReadLength();
        int64_t product =
            value <= 0 ? 0
                       : (length != 0 && value > MaxTokenLength / length ? MaxTokenLength : value * length);
        Token->WriteLength(ClampedLength(product));
      }
      break;
    case TResultRule::ClobOfArgument:
      Token->WriteDataType(DataTypeLargeObject);
      Token->WriteSubType(SubTypeCLOB);
      Token->WriteCollation(source->ReadCollation());
      break;
  }
}

void TKDBExprValidater::ValidateFunctionRef(TKDBExprToken* Token) {
  if (TValidateMethod entry = FunctionEntry(Token->ReadTokenOperator())) (this->*entry)(Token);
  FExpr->FunctionFound(Token);
}

// Numbers.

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
