// Function validation: one rule table gives every built-in function with an entry the shape
// and types of its arguments (checked in this order: validate every argument, reject row values,
// reject array references, check token kinds, refuse missing required ones, type dynamic
// parameters, check types) and the result type the evaluator relies on. CAST's clauses and
// user-defined functions, checked against the stored function's parameters, are hooks of it.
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
// Every built-in function with an entry differs from the others only in how many arguments it
// takes, which of them may be rows or arrays, what kind of token one must be, which are
// required, the type a dynamic parameter among them gets, the types each must have and how the
// result type follows. One table says that for all of them; ValidateByRule applies it in the
// order every function entry follows (validate the arguments, refuse rows and arrays, check
// token kinds, refuse a missing required one, type the dynamic parameters, check the types,
// set the result). What a few functions do besides is a hook their rule names.

// Which of the common refusals an argument goes through once validated.
enum class TArgShape : uint8_t {
  Value,       // rows and array references refused
  RowAllowed,  // array references refused
  Any,         // validated only: a reference the function reads by name (arrays, cursors)
};

enum class TResultRule : uint8_t {
  Unchanged,          // the type the parser gave the function (or a hook)
  Fixed,              // ResultType
  Argument,           // the type of argument ResultArgument
  ArgumentOrFixed,    // the same, or ResultType when the function has no such argument
  TextArgument,       // the same, as varying text of that length
  TextOfLength,       // the same, of the constant length given by argument LengthArgument
  TextRepeated,       // the same, as long as argument 0 repeated argument 1 times
  ClobOfArgument,     // a CLOB in the collation of argument ResultArgument
  Concatenation,      // arguments 0 and 1 joined by the rule of +
  Sum,                // argument 0's type, small integers widened one step
  CommonOfArguments,  // the common type of the arguments from ResultArgument on
};

// Work a function does besides its shape.
enum class TFunctionHook : uint8_t {
  None,
  CoalesceArity,  // before: a lone argument is refused
  ResolveUDF,     // before: the stored (or the enclosing, recursive) function gives the type
  CastTarget,     // after: the target type and the format clauses
  UDFArguments,   // after: the arguments against the parameters
};

struct TArgRule {
  bool Required = false;
  int32_t ParamType = DataTypeNone;             // what a dynamic parameter here becomes; none: left alone
  TValidateCheck Check = TValidateCheck::None;  // applied when the argument is present
  TKDBTokenType Kind = ttNONE;                  // when set, the argument must be such a token
  TArgShape Shape = TArgShape::Value;
};

// Count: arguments validated, from the first; every one of them for EveryArgument.
constexpr int32_t EveryArgument = -1;

struct TFunctionRule {
  std::array<TKDBTokenOperator, 13> Operators;  // the functions the rule serves; toNONE pads
  int32_t Count;
  std::array<TArgRule, 3> Args;  // the first arguments' rules; the others' is Rest
  TResultRule Result;
  int32_t ResultType = DataTypeNone;  // Fixed, ArgumentOrFixed
  int32_t ResultArgument = 0;
  int32_t LengthArgument = 0;  // TextOfLength
  TArgRule Rest = {};
  TKDBTypeSet Types = {};  // TValidateCheck::RuleTypes
  bool Transform = false;  // a boolean result standing as a condition is made explicit
  TFunctionHook Before = TFunctionHook::None;
  TFunctionHook After = TFunctionHook::None;
};

constexpr TArgRule RequiredNumber{true, DataTypeFloat, TValidateCheck::Numeric};
constexpr TArgRule RequiredText{true, DataTypeCharacter, TValidateCheck::String};
constexpr TArgRule RequiredCount{true, DataTypeInteger, TValidateCheck::Integer};
constexpr TArgRule OptionalCount{false, DataTypeInteger, TValidateCheck::Integer};
constexpr TArgRule Required{true};
constexpr TArgRule RequiredTimestamp{true, DataTypeTimeStamp, TValidateCheck::RuleTypes};

constexpr TArgRule NamedReference(TKDBTokenType Kind) {
  return {.Kind = Kind, .Shape = TArgShape::Any};
}

constexpr TFunctionRule Extract(TKDBTokenOperator Operator, TKDBTypeSet Types) {
  return {.Operators = {Operator},
          .Count = 1,
          .Args = {RequiredTimestamp},
          .Result = TResultRule::Fixed,
          .ResultType = DataTypeInteger,
          .Types = Types};
}

constexpr TKDBTypeCodes DateTimeStampYearMonth{DataTypeDate, DataTypeTimeStamp, DataTypeYearMonthInterval};
constexpr TKDBTypeCodes TimeTimeStampDayTime{DataTypeTime, DataTypeTimeStamp, DataTypeDayTimeInterval};

const TFunctionRule FunctionRules[] = {
    // Numbers.
    {{toACOS, toASIN, toATAN, toCOS, toCOT, toDEGREES, toEXP, toLOG, toLOG10, toRADIANS, toSIN, toSQRT,
      toTAN},
     1,
     {RequiredNumber},
     TResultRule::Fixed,
     DataTypeFloat},
    {{toCEILING, toFLOOR, toSIGN}, 1, {RequiredNumber}, TResultRule::Fixed, DataTypeInteger},
    {{toABS}, 1, {TArgRule{true, DataTypeFloat, TValidateCheck::NumericOrInterval}}, TResultRule::Argument},
    {{toATAN2, toPOWER}, 2, {RequiredNumber, RequiredNumber}, TResultRule::Fixed, DataTypeFloat},
    {{toROUND, toTRUNCATE}, 2, {RequiredNumber, OptionalCount}, TResultRule::Argument},
    {{toPI}, 0, {}, TResultRule::Fixed, DataTypeFloat},
    {{toRAND}, 1, {OptionalCount}, TResultRule::ArgumentOrFixed, DataTypeFloat},
    // Text.
    {{toUPPER, toLOWER}, 1, {RequiredText}, TResultRule::Argument},
    {{toLENGTH},
     1,
     {TArgRule{true, DataTypeCharacter, TValidateCheck::Text}},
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
    {{toCONCAT}, 2, {RequiredText, RequiredText}, TResultRule::Concatenation},
    {{toQUOTEDSTR},
     2,
     {RequiredText, TArgRule{false, DataTypeCharacter, TValidateCheck::SingleCharacter}},
     TResultRule::TextArgument},
    {{toINTRANS}, 1, {TArgRule{.Check = TValidateCheck::String}}, TResultRule::Unchanged},
    // CAST: the target and the clauses are read from the tree when the value is converted.
    {.Operators = {toCAST},
     .Count = 1,
     .Args = {Required},
     .Result = TResultRule::Unchanged,
     .After = TFunctionHook::CastTarget},
    // Dates and times.
    Extract(toEXTRACTYEAR, {DateTimeStampYearMonth, {0, 4, 6}}),
    Extract(toEXTRACTMONTH, {DateTimeStampYearMonth, {0, 2, 6}}),
    Extract(toEXTRACTDAY, {{DataTypeDate, DataTypeTimeStamp, DataTypeDayTimeInterval},
                           TKDBTypeCodes{0} + typecodes::DayTimeWithDay}),
    Extract(toEXTRACTHOUR, {TimeTimeStampDayTime, {0, 64, 96, 112, 120, 192, 224, 240, 248}}),
    Extract(toEXTRACTMINUTE, {TimeTimeStampDayTime, {0, 32, 48, 56, 96, 112, 120, 224, 240, 248}}),
    Extract(toEXTRACTSECOND, {TimeTimeStampDayTime, {0, 16, 24, 48, 56, 112, 120, 240, 248}}),
    Extract(toEXTRACTMSECOND, {TimeTimeStampDayTime, {0, 8, 24, 56, 120, 248}}),
    {.Operators = {toEXTRACTWEEK, toEXTRACTDAYOFWEEK, toEXTRACTDAYOFYEAR},
     .Count = 1,
     .Args = {RequiredTimestamp},
     .Result = TResultRule::Fixed,
     .ResultType = DataTypeInteger,
     .Types = {{DataTypeDate, DataTypeTimeStamp}, {0}}},
    // Aggregates.
    {{toSUM, toRUNSUM}, 1, {TArgRule{true, DataTypeNone, TValidateCheck::Summable}}, TResultRule::Sum},
    {{toSUMSQUARE}, 1, {}, TResultRule::Fixed, DataTypeFloat},
    {{toAVG},
     1,
     {TArgRule{true, DataTypeNone, TValidateCheck::NumericTemporalOrInterval}},
     TResultRule::Argument},
    {{toSTDDEV},
     1,
     {TArgRule{true, DataTypeNone, TValidateCheck::NumericOrInterval}},
     TResultRule::Fixed,
     DataTypeFloat},
    {{toCOUNT}, 1, {}, TResultRule::Fixed, DataTypeInteger},
    {{toMIN, toMAX}, 1, {TArgRule{true, DataTypeNone, TValidateCheck::NoBlob}}, TResultRule::Argument},
    {{toLIST},
     2,
     {TArgRule{true, DataTypeNone, TValidateCheck::String},
      TArgRule{false, DataTypeNone, TValidateCheck::String}},
     TResultRule::ClobOfArgument},
    // Procedural functions: their first argument names a declared array, cursor or statement.
    {{toCARDINALITY}, 1, {NamedReference(ttARRAYREF)}, TResultRule::Fixed, DataTypeInteger},
    {{toCOLCOUNT, toBOF, toEOF, toROWCOUNT, toSENSITIVE},
     1,
     {NamedReference(ttCURSORREF)},
     TResultRule::Unchanged},
    {{toCOLNAME},
     2,
     {NamedReference(ttCURSORREF), TArgRule{true, DataTypeNone, TValidateCheck::Integer}},
     TResultRule::Unchanged},
    {{toROWSAFFECTED, toSTMTRESULT}, 1, {NamedReference(ttSTATEMENTREF)}, TResultRule::Unchanged},
    // Conditions and result lists.
    {.Operators = {toEXISTS},
     .Count = 1,
     .Args = {TArgRule{.Kind = ttQUERY}},
     .Result = TResultRule::Fixed,
     .ResultType = DataTypeBoolean,
     .Transform = true},
    {.Operators = {toCOALESCE},
     .Count = EveryArgument,
     .Args = {},
     .Result = TResultRule::CommonOfArguments,
     .Transform = true,
     .Before = TFunctionHook::CoalesceArity},
    {.Operators = {toIFNULL},
     .Count = 3,
     .Args = {},
     .Result = TResultRule::CommonOfArguments,
     .ResultArgument = 1,
     .Transform = true},
    {.Operators = {toIIF},
     .Count = 3,
     .Args = {TArgRule{true, DataTypeBoolean, TValidateCheck::BooleanOrInteger}},
     .Result = TResultRule::CommonOfArguments,
     .ResultArgument = 1,
     .Transform = true},
    {{toNULLIF}, 2, {TArgRule{}, TArgRule{.Shape = TArgShape::RowAllowed}}, TResultRule::CommonOfArguments},
    {.Operators = {toCASEOPTION},
     .Count = EveryArgument,
     .Args = {},
     .Result = TResultRule::Unchanged,
     .Rest = {false, DataTypeBoolean, TValidateCheck::BooleanOrInteger}},
    {{toCASERESULT}, EveryArgument, {}, TResultRule::CommonOfArguments},
    {.Operators = {toICASE},
     .Count = 2,
     .Args = {TArgRule{}, Required},
     .Result = TResultRule::Argument,
     .ResultArgument = 1,
     .Transform = true},
    {.Operators = {toABORTED, toLOADINGUPDATES},
     .Count = 0,
     .Args = {},
     .Result = TResultRule::Unchanged,
     .Transform = true},
    // User-defined functions.
    {.Operators = {toUDF},
     .Count = EveryArgument,
     .Args = {},
     .Result = TResultRule::Unchanged,
     .Transform = true,
     .Before = TFunctionHook::ResolveUDF,
     .After = TFunctionHook::UDFArguments},
};

// The rule of a function operator; null for the functions without an entry.
const TFunctionRule* FunctionRuleFor(TKDBTokenOperator Operator) {
  static const TRuleIndex<TFunctionRule, FirstFunctionOperator, LastFunctionOperator> index(FunctionRules);
  return index.Find(Operator);
}

// A rule over every argument says it once, in Rest.
const TArgRule& ArgRuleAt(const TFunctionRule& Rule, int32_t Index) {
  if (Rule.Count == EveryArgument) return Rule.Rest;
  return Index < static_cast<int32_t>(Rule.Args.size()) ? Rule.Args[static_cast<size_t>(Index)] : Rule.Rest;
}

}  // namespace

void TKDBExprValidater::RegisterRuledFunctions() {
  for (int32_t op = FirstFunctionOperator; op <= LastFunctionOperator; ++op)
    if (FunctionRuleFor(static_cast<TKDBTokenOperator>(op)) != nullptr)
      FFunctionsTable[op - FirstFunctionOperator] = &TKDBExprValidater::ValidateByRule;
}

void TKDBExprValidater::CheckArgument(TKDBExprToken* Argument, TValidateCheck Check,
                                      const TKDBTypeSet& Types) {
  switch (Check) {
    case TValidateCheck::None:
      break;
    case TValidateCheck::Numeric:
      CheckNumeric(Argument);
      break;
    case TValidateCheck::NumericOrInterval:
      CheckNumericOrInterval(Argument);
      break;
    case TValidateCheck::NumericTemporalOrInterval:
      CheckNumericTemporalOrInterval(Argument);
      break;
    case TValidateCheck::Integer:
      CheckInteger(Argument);
      break;
    case TValidateCheck::String:
      CheckString(Argument);
      break;
    case TValidateCheck::Text:
      CheckText(Argument);
      break;
    case TValidateCheck::BooleanOrInteger:
      CheckBooleanOrInteger(Argument);
      break;
    case TValidateCheck::NoBlob:
      CheckNoBlob(Argument);
      break;
    case TValidateCheck::RuleTypes:
      CheckTypes(Argument, Types);
      break;
    case TValidateCheck::Summable:
      // The partial sum of an average takes whatever the average takes (dates and times too).
      if (FAveragePartials)
        CheckNumericTemporalOrInterval(Argument);
      else
        CheckNumericOrInterval(Argument);
      break;
    case TValidateCheck::SingleCharacter: {
      // A quote character: a constant read from the tree, or a parameter checked when it runs.
      bool parameter = IsDynamicParam(Argument);
      if (!parameter) CheckTokenKind(Argument, {ttCONST});
      CheckString(Argument);
      if (!parameter && Argument->ReadTokenConstant().size() != 1)
        RaiseInvalid(Argument, u"only a single character allowed");
      break;
    }
  }
}

void TKDBExprValidater::ValidateByRule(TKDBExprToken* Token) {
  const TFunctionRule* rule = FunctionRuleFor(Token->ReadTokenOperator());
  if (rule == nullptr) return;
  RunFunctionHook(Token, static_cast<uint8_t>(rule->Before));
  int32_t count = rule->Count == EveryArgument ? Token->ReadNumArguments() : rule->Count;
  int32_t present = std::min(count, Token->ReadNumArguments());
  for (int32_t index = 0; index < present; ++index) ValidateToken(Token->ReadArgument(index));
  for (int32_t index = 0; index < present; ++index)
    if (ArgRuleAt(*rule, index).Shape == TArgShape::Value) CheckNoRowValue(Token->ReadArgument(index));
  for (int32_t index = 0; index < present; ++index)
    if (ArgRuleAt(*rule, index).Shape != TArgShape::Any) CheckNoArrayRef(Token->ReadArgument(index));
  for (int32_t index = 0; index < count; ++index)
    if (ArgRuleAt(*rule, index).Kind != ttNONE)
      CheckTokenKind(Token->ReadArgument(index), {ArgRuleAt(*rule, index).Kind});
  for (int32_t index = 0; index < count; ++index)
    if (ArgRuleAt(*rule, index).Required && Token->ReadArgument(index) == nullptr)
      RaiseExpected(Token, u"expression");
  for (int32_t index = 0; index < count; ++index)
    if (ArgRuleAt(*rule, index).ParamType != DataTypeNone)
      TypeDynamicParam(Token->ReadArgument(index), ArgRuleAt(*rule, index).ParamType);
  for (int32_t index = 0; index < count; ++index)
    if (TKDBExprToken* argument = Token->ReadArgument(index))
      CheckArgument(argument, ArgRuleAt(*rule, index).Check, rule->Types);
  SetRuleResult(Token, static_cast<uint8_t>(rule->Result), rule->ResultType, rule->ResultArgument,
                rule->LengthArgument);
  RunFunctionHook(Token, static_cast<uint8_t>(rule->After));
  if (rule->Transform) TransformBoolean(Token);
}

void TKDBExprValidater::SetRuleResult(TKDBExprToken* Token, uint8_t Result, int32_t ResultType,
                                      int32_t ResultArgument, int32_t LengthArgument) {
  TKDBExprToken* source = Token->ReadArgument(ResultArgument);
  int64_t value = 0;
  switch (static_cast<TResultRule>(Result)) {
    case TResultRule::Unchanged:
      break;
    case TResultRule::Fixed:
      Token->WriteDataType(ResultType);
      break;
    case TResultRule::Argument:
      Token->AssignType(*source);
      break;
    case TResultRule::ArgumentOrFixed:
      if (source != nullptr)
        Token->AssignType(*source);
      else
        Token->WriteDataType(ResultType);
      break;
    case TResultRule::TextArgument:
      Token->AssignType(*source);
      Token->AdjustCharType();
      break;
    case TResultRule::TextOfLength:
      Token->AssignType(*source);
      Token->AdjustCharType();
      if (ConstantIntegerValue(Token->ReadArgument(LengthArgument), value))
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
    case TResultRule::Concatenation: {
      TKDBExprToken* right = Token->ReadArgument(1);
      int32_t leftType = source->ReadDataType(), leftSubType = source->ReadSubType();
      int32_t rightType = right->ReadDataType(), rightSubType = right->ReadSubType();
      Token->WriteDataType(BinaryResultDataType(toADD, leftType, leftSubType, rightType, rightSubType));
      Token->WriteSubType(BinaryResultSubType(toADD, leftType, leftSubType, rightType, rightSubType));
      Token->WriteCollation(source->ReadCollation());
      Token->WriteLength(ClampedLength(int64_t{source->ReadLength()} + right->ReadLength()));
      break;
    }
    case TResultRule::Sum:
      Token->AssignType(*source);
      if (source->ReadDataType() == DataTypeSmallInt)
        Token->WriteDataType(DataTypeInteger);
      else if (source->ReadDataType() == DataTypeInteger)
        Token->WriteDataType(DataTypeBigInt);
      break;
    case TResultRule::CommonOfArguments:
      CommonResultType(Token, ResultArgument);
      break;
  }
}

void TKDBExprValidater::RunFunctionHook(TKDBExprToken* Token, uint8_t Hook) {
  switch (static_cast<TFunctionHook>(Hook)) {
    case TFunctionHook::None:
      break;
    case TFunctionHook::CoalesceArity:
      if (Token->ReadNumArguments() == 1)
        RaiseInvalid(Token, u"the COALESCE function must contain more than one argument");
      break;
    case TFunctionHook::ResolveUDF:
      ResolveUDF(Token);
      break;
    case TFunctionHook::CastTarget:
      ValidateCastTarget(Token);
      break;
    case TFunctionHook::UDFArguments:
      CheckRoutineArguments(Token, RecursiveRoutineOf(Token), false);
      break;
  }
}

void TKDBExprValidater::ValidateFunctionRef(TKDBExprToken* Token) {
  if (TValidateMethod entry = FunctionEntry(Token->ReadTokenOperator())) (this->*entry)(Token);
  FExpr->FunctionFound(Token);
}

// CAST: after its expression, the target type and the format clauses.

void TKDBExprValidater::ValidateCastTarget(TKDBExprToken* Token) {
  TKDBExprToken* source = Token->ReadArgument(0);
  TKDBExprToken* target = Token->ReadArgument(kCastTypeSlot);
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

// User-defined functions.

TKDBExprToken* TKDBExprValidater::RecursiveRoutineOf(TKDBExprToken* Token) {
  TKDBExprToken* routine = FindEnclosingRoutine(Token);
  TKDBExprToken* returns = routine != nullptr ? routine->ReadArgument(kRoutineReturnsSlot) : nullptr;
  bool recursive = routine != nullptr && returns != nullptr && returns->ReadArgument(0) != nullptr &&
                   EqualsIgnoreCase(routine->ReadName(), Token->ReadName());
  return recursive ? routine : nullptr;
}

void TKDBExprValidater::ResolveUDF(TKDBExprToken* Token) {
  if (TKDBExprToken* routine = RecursiveRoutineOf(Token)) {
    Token->AssignType(*routine->ReadArgument(kRoutineReturnsSlot)->ReadArgument(0));
    Token->WritePosition(0);
  } else {
    FExpr->OpenTokenDatabase(Token);
    ResolveReferenceChecked(Token, ttFUNCREF, 1);
  }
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
