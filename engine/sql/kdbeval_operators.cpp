// Handlers of the binary and unary operators: arithmetic with its numeric domains, date, time
// and interval arithmetic, three-valued logic and the comparisons. Each evaluates its operands,
// chooses its arithmetic by the operands' data types, and stores through the As* setter that
// converts into the result token's own type.
//
// Numeric domains of +, - and * (either order): two of SMALLINT/INTEGER compute in 32 bits and
// a pair with a BIGINT in 64 bits, a result beyond those bits being a range error (the result's
// setter then checks its own range); a FLOAT makes the work floating; a DECIMAL with integers or DECIMALs
// computes in 1/10000 units, checked against the 64-bit unit range.
#include <vector>

#include "engine/base/kdbdatetime.h"
#include "engine/base/kdbstring.h"
#include "engine/sql/kdbeval_internal.h"
#include "engine/sql/kdbexpr_compiled.h"

namespace kdb::evaluator {

namespace {

// ---- Operands ---------------------------------------------------------------------------------

// Evaluates both operands (left first). When either is null (or has a null part, with AnyNull)
// the result becomes null and the answer is False.
bool ReadOperands(TKDBExprEvaluator& Evaluator, TKDBExprToken* Token, bool AnyNull) {
  TKDBValue& left = Evaluator.EvaluateOperand(Token->ReadLeftToken());
  TKDBValue& right = Evaluator.EvaluateOperand(Token->ReadRightToken());
  bool isNull = AnyNull ? left.ReadAnyNull() || right.ReadAnyNull() : left.ReadNull() || right.ReadNull();
  if (isNull) ResultOf(Token).WriteNull(true);
  return !isNull;
}

// The value an operand's reads reach (its holder, for a reference) when that value is of the
// operand's own type and so reads a number exactly as the operand does; else the operand itself.
TKDBValue& NumberReadTarget(TKDBValue& Operand) {
  TKDBValue& holder = Operand.DataHolder();
  return holder.ReadDataType() == Operand.ReadDataType() ? holder : Operand;
}

// What ReadArithmeticOperands found: a NULL operand (the result is null already), two integer
// operands or a FLOAT with a FLOAT or an integer (read already), or any other pair.
enum TArithmeticOperands { aoNull, aoIntegers, aoFloats, aoOthers };

// The numbers of a pair read already. aoIntegers: both widened with their sign, Wide when either
// is a BIGINT (the work is then 64-bit, else 32-bit). aoFloats: both as NumberOf reads them, set
// only for that answer (left unset otherwise: the integer path pays nothing for them).
struct TNumberOperands {
  int64_t Left = 0;
  int64_t Right = 0;
  bool Wide = false;
  long double FloatLeft;
  long double FloatRight;
};

bool IsFloatOrInteger(int32_t DataType) {
  return DataType == DataTypeFloat || IsIntegerType(DataType);
}

// Reads a FLOAT or integer operand through NumberReadTarget, its null flag and then its number:
// False for a null, else Number is what NumberOf answers for the operand.
bool ReadFloatOperand(TKDBValue& Operand, long double& Number) {
  TKDBValue& target = NumberReadTarget(Operand);
  if (Operand.ReadDataType() == DataTypeFloat) {
    if (target.ReadNull()) return false;
    Number = target.ReadAsDouble();
    return true;
  }
  int64_t integer = 0;
  bool null = false;
  target.ReadIntegerOrNull(integer, null);
  Number = static_cast<long double>(integer);
  return !null;
}

// ReadOperands for +, - and *, answering the values to read the operands through. Integer and
// FLOAT operands are read through their holders, each reached once and read in one go for both
// its null flag and its number (a column reference would otherwise find its row's value at each
// read); left first, so a NULL left operand still leaves the right one unreached. No such read
// fails once its null flag was read and no read changes anything, so reading each operand whole
// in turn answers what reading both flags first did. Other operands are read as they are.
TArithmeticOperands ReadArithmeticOperands(TKDBExprEvaluator& Evaluator, TKDBExprToken* Token,
                                           TKDBValue*& Left, TKDBValue*& Right, TNumberOperands& Numbers) {
  TKDBValue& left = Evaluator.EvaluateOperand(Token->ReadLeftToken());
  TKDBValue& right = Evaluator.EvaluateOperand(Token->ReadRightToken());
  Left = &left;
  Right = &right;
  const int32_t leftType = left.ReadDataType(), rightType = right.ReadDataType();
  if (IsIntegerType(leftType) && IsIntegerType(rightType)) {
    bool null = false;
    NumberReadTarget(left).ReadIntegerOrNull(Numbers.Left, null);
    if (!null) {
      NumberReadTarget(right).ReadIntegerOrNull(Numbers.Right, null);
      if (!null) {
        Numbers.Wide = leftType == DataTypeBigInt || rightType == DataTypeBigInt;
        return aoIntegers;
      }
    }
  } else if (IsFloatOrInteger(leftType) && IsFloatOrInteger(rightType)) {
    if (ReadFloatOperand(left, Numbers.FloatLeft) && ReadFloatOperand(right, Numbers.FloatRight))
      return aoFloats;
  } else if (!left.ReadNull() && !right.ReadNull()) {
    return aoOthers;
  }
  ResultOf(Token).WriteNull(true);
  return aoNull;
}

TKDBValue& LeftOf(TKDBExprToken* Token) {
  return ResultOf(Token->ReadLeftToken());
}
TKDBValue& RightOf(TKDBExprToken* Token) {
  return ResultOf(Token->ReadRightToken());
}

// "left <sign> right" for messages.
KString OperationText(TKDBValue& Left, const char16_t* Sign, TKDBValue& Right) {
  return Left.ReadAsString() + u" " + Sign + u" " + Right.ReadAsString();
}

// A pair of operand types no rule computes: the result's conversion error (1011).
[[noreturn]] void RaiseUnsupported(TKDBExprToken* Token, TKDBValue& Left, const char16_t* Sign,
                                   TKDBValue& Right) {
  ResultOf(Token).RaiseConversionError(OperationText(Left, Sign, Right), true);
  // The value's error operations never return; this only keeps the promise if one did.
  RaiseInvalidNode(Token, "unsupported operand types");
}

// Date arithmetic answers 0 for a result outside the valid dates; that is the result's range
// error, never a stored day 0.
void StoreDate(TKDBExprToken* Token, int32_t Date, TKDBValue& Left, const char16_t* Sign, TKDBValue& Right) {
  if (Date == 0) RaiseResultOutOfRange(Token, OperationText(Left, Sign, Right));
  ResultOf(Token).WriteAsDate(Date);
}

void StoreTimeStamp(TKDBExprToken* Token, int64_t TimeStamp, TKDBValue& Left, const char16_t* Sign,
                    TKDBValue& Right) {
  if (TimeStamp == 0) RaiseResultOutOfRange(Token, OperationText(Left, Sign, Right));
  ResultOf(Token).WriteAsTimeStamp(TimeStamp);
}

void StoreMonths(TKDBExprToken* Token, int64_t Months, TKDBValue& Left, const char16_t* Sign,
                 TKDBValue& Right) {
  if (Months < INT32_MIN || Months > INT32_MAX)
    RaiseResultOutOfRange(Token, OperationText(Left, Sign, Right));
  ResultOf(Token).WriteAsYearMonthInterval(static_cast<int32_t>(Months));
}

void StoreMSeconds(TKDBExprToken* Token, TKDBWideUnits MSeconds, TKDBValue& Left, const char16_t* Sign,
                   TKDBValue& Right) {
  if (MSeconds < INT64_MIN || MSeconds > INT64_MAX)
    RaiseResultOutOfRange(Token, OperationText(Left, Sign, Right));
  ResultOf(Token).WriteAsDayTimeInterval(static_cast<int64_t>(MSeconds));
}

// The other operand of interval arithmetic in the interval's terms: another interval by its
// native count, a number counted in the interval's own field (INTERVAL '3' HOUR + 2 is five
// hours, not two days and three hours).
int64_t MonthsOperand(TKDBValue& Interval, TKDBValue& Other) {
  if (IsNumericType(Other.ReadDataType())) return Other.GetYearMonthInterval(Interval.ReadSubType());
  return Other.ReadAsYearMonthInterval();
}

TKDBWideUnits MSecondsOperand(TKDBValue& Interval, TKDBValue& Other) {
  if (IsNumericType(Other.ReadDataType())) return Other.GetDayTimeInterval(Interval.ReadSubType());
  return Other.ReadAsDayTimeInterval();
}

// ---- Numbers ----------------------------------------------------------------------------------

enum TNumericDomain { ndNone, ndInt32, ndInt64, ndFloat, ndUnits };

TNumericDomain NumericDomain(int32_t LeftType, int32_t RightType) {
  if (!IsNumericType(LeftType) || !IsNumericType(RightType)) return ndNone;
  if (LeftType == DataTypeFloat || RightType == DataTypeFloat) return ndFloat;
  if (LeftType == DataTypeDecimal || RightType == DataTypeDecimal) return ndUnits;
  if (LeftType == DataTypeBigInt || RightType == DataTypeBigInt) return ndInt64;
  return ndInt32;
}

// A DECIMAL's units, or an integer times 10000.
TKDBWideUnits UnitsOf(TKDBValue& Value) {
  if (Value.ReadDataType() == DataTypeDecimal) return Value.ReadAsCurrency().Value;
  return static_cast<TKDBWideUnits>(Value.ReadAsLargeInt()) * Currency::Scale;
}

// +, - or * of two integers (SMALLINT, INTEGER or BIGINT), by the integer domains above.
void ComputeIntegers(TKDBTokenOperator Operator, TKDBExprToken* Token, const TNumberOperands& Operands) {
  TKDBValue& result = ResultOf(Token);
  const int64_t a = Operands.Left, b = Operands.Right;
  if (!Operands.Wide) {
    StoreChecked32(result, Operator == toADD ? a + b : Operator == toSUB ? a - b : a * b);
    return;
  }
  const TKDBWideUnits wideA = a, wideB = b;
  StoreChecked64(result, Operator == toADD ? wideA + wideB : Operator == toSUB ? wideA - wideB : wideA * wideB);
}

// +, - or * of two numbers in floating work: long double, then checked into a double.
void ComputeFloats(TKDBTokenOperator Operator, TKDBExprToken* Token, long double A, long double B) {
  ResultOf(Token).WriteAsDouble(CheckedFloat(Operator == toADD ? A + B : Operator == toSUB ? A - B : A * B));
}

// +, - or * of two numbers by the domain table; answers False for a pair that is not numeric.
bool ComputeNumbers(TKDBTokenOperator Operator, TKDBExprToken* Token, TKDBValue& Left, TKDBValue& Right) {
  switch (NumericDomain(Left.ReadDataType(), Right.ReadDataType())) {
    case ndInt32:
    case ndInt64: {
      TNumberOperands operands;
      operands.Left = Left.ReadAsLargeInt();
      operands.Right = Right.ReadAsLargeInt();
      operands.Wide = Left.ReadDataType() == DataTypeBigInt || Right.ReadDataType() == DataTypeBigInt;
      ComputeIntegers(Operator, Token, operands);
      return true;
    }
    case ndFloat: {
      const long double a = NumberOf(Left), b = NumberOf(Right);
      ComputeFloats(Operator, Token, a, b);
      return true;
    }
    case ndUnits: {
      bool bothDecimal = Left.ReadDataType() == DataTypeDecimal && Right.ReadDataType() == DataTypeDecimal;
      TKDBWideUnits units;
      if (Operator == toADD) {
        units = UnitsOf(Left) + UnitsOf(Right);
      } else if (Operator == toSUB) {
        units = UnitsOf(Left) - UnitsOf(Right);
      } else if (bothDecimal) {
        units = RoundedDivide(UnitsOf(Left) * UnitsOf(Right), Currency::Scale);
      } else {
        // Units times the integer factor: exact.
        bool leftDecimal = Left.ReadDataType() == DataTypeDecimal;
        TKDBValue& amount = leftDecimal ? Left : Right;
        TKDBValue& factor = leftDecimal ? Right : Left;
        units = UnitsOf(amount) * factor.ReadAsLargeInt();
      }
      StoreUnits(Token, units);
      return true;
    }
    case ndNone:
      break;
  }
  return false;
}

// The work of +, - or * that reading its operands settled: True for a NULL operand (the result
// is null already), two integers and a float pair, False where the handler's own rules go on.
bool ComputeRead(TKDBTokenOperator Operator, TKDBExprToken* Token, TArithmeticOperands Operands,
                 const TNumberOperands& Numbers) {
  if (Operands == aoIntegers) {
    ComputeIntegers(Operator, Token, Numbers);
    return true;
  }
  if (Operands == aoFloats) {
    ComputeFloats(Operator, Token, Numbers.FloatLeft, Numbers.FloatRight);
    return true;
  }
  return Operands == aoNull;
}

// ---- + ----------------------------------------------------------------------------------------

// Interval + Other, for every Other an interval can be added to; Left and Right name the
// operands as written, for messages.
void AddToInterval(TKDBExprToken* Token, TKDBValue& Interval, TKDBValue& Other, TKDBValue& Left,
                   TKDBValue& Right) {
  int32_t otherType = Other.ReadDataType();
  int32_t subType = Interval.ReadSubType();
  if (Interval.ReadDataType() == DataTypeYearMonthInterval) {
    int32_t months = Interval.ReadAsYearMonthInterval();
    if (otherType == DataTypeDate)
      StoreDate(Token, AddYearMonthToDate(Other.ReadAsDate(), months, subType), Left, u"+", Right);
    else if (otherType == DataTypeTimeStamp)
      StoreTimeStamp(Token, AddYearMonthToTimeStamp(Other.ReadAsTimeStamp(), months, subType), Left, u"+",
                     Right);
    else
      StoreMonths(Token, int64_t{months} + MonthsOperand(Interval, Other), Left, u"+", Right);
    return;
  }
  int64_t mseconds = Interval.ReadAsDayTimeInterval();
  if (otherType == DataTypeDate)
    StoreTimeStamp(Token,
                   AddDayTimeToTimeStamp(DateToTimeStamp(Other.ReadAsDate(), false), mseconds, subType), Left,
                   u"+", Right);
  else if (otherType == DataTypeTimeStamp)
    StoreTimeStamp(Token, AddDayTimeToTimeStamp(Other.ReadAsTimeStamp(), mseconds, subType), Left, u"+",
                   Right);
  else if (otherType == DataTypeTime)
    ResultOf(Token).WriteAsTime(AddDayTimeToTime(Other.ReadAsTime(), mseconds, subType));
  else
    StoreMSeconds(Token, TKDBWideUnits{mseconds} + MSecondsOperand(Interval, Other), Left, u"+", Right);
}

void HandleAdd(TKDBExprEvaluator& Evaluator, TKDBExprToken* Token) {
  TKDBValue* leftRead = nullptr;
  TKDBValue* rightRead = nullptr;
  TNumberOperands numbers;
  const TArithmeticOperands operands = ReadArithmeticOperands(Evaluator, Token, leftRead, rightRead, numbers);
  if (ComputeRead(toADD, Token, operands, numbers)) return;
  TKDBValue& left = *leftRead;
  TKDBValue& right = *rightRead;
  int32_t leftType = left.ReadDataType(), rightType = right.ReadDataType();
  TKDBValue& result = ResultOf(Token);
  if (left.IsTextType()) {
    result.WriteAsString(left.ReadAsString() + right.ReadAsString());
    return;
  }
  if (left.IsBytesType()) {
    TKDBBytes bytes = left.ReadAsBytes();
    TKDBBytes tail = right.ReadAsBytes();
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    result.WriteAsBytes(bytes);
    return;
  }
  if (ComputeNumbers(toADD, Token, left, right)) return;
  if (IsIntervalType(leftType)) {
    AddToInterval(Token, left, right, left, right);
    return;
  }
  if (IsIntervalType(rightType)) {
    // DATE, TIME or TIMESTAMP + interval, and the mirrored integer + interval.
    if (leftType == DataTypeTime && rightType == DataTypeYearMonthInterval)
      RaiseUnsupported(Token, left, u"+", right);
    AddToInterval(Token, right, left, left, right);
    return;
  }
  RaiseUnsupported(Token, left, u"+", right);
}

// ---- - ----------------------------------------------------------------------------------------

void HandleSub(TKDBExprEvaluator& Evaluator, TKDBExprToken* Token) {
  TKDBValue* leftRead = nullptr;
  TKDBValue* rightRead = nullptr;
  TNumberOperands numbers;
  const TArithmeticOperands operands = ReadArithmeticOperands(Evaluator, Token, leftRead, rightRead, numbers);
  if (ComputeRead(toSUB, Token, operands, numbers)) return;
  TKDBValue& left = *leftRead;
  TKDBValue& right = *rightRead;
  if (ComputeNumbers(toSUB, Token, left, right)) return;
  int32_t leftType = left.ReadDataType(), rightType = right.ReadDataType();
  int32_t rightSubType = right.ReadSubType();
  int32_t subType = Token->ReadSubType();
  TKDBValue& result = ResultOf(Token);
  switch (leftType) {
    case DataTypeDate:
      if (rightType == DataTypeDate)
        result.WriteAsDayTimeInterval(
            SubtractDateFromDateAsDayTime(left.ReadAsDate(), right.ReadAsDate(), subType));
      else if (rightType == DataTypeYearMonthInterval)
        StoreDate(Token,
                  SubtractYearMonthFromDate(left.ReadAsDate(), right.ReadAsYearMonthInterval(), rightSubType),
                  left, u"-", right);
      else if (rightType == DataTypeDayTimeInterval)
        StoreTimeStamp(Token,
                       SubtractDayTimeFromTimeStamp(DateToTimeStamp(left.ReadAsDate(), false),
                                                    right.ReadAsDayTimeInterval(), rightSubType),
                       left, u"-", right);
      else
        RaiseUnsupported(Token, left, u"-", right);
      return;
    case DataTypeTime:
      if (rightType == DataTypeTime)
        result.WriteAsDayTimeInterval(
            SubtractTimeFromTimeAsDayTime(left.ReadAsTime(), right.ReadAsTime(), subType));
      else if (rightType == DataTypeDayTimeInterval)
        result.WriteAsTime(
            SubtractDayTimeFromTime(left.ReadAsTime(), right.ReadAsDayTimeInterval(), rightSubType));
      else
        RaiseUnsupported(Token, left, u"-", right);
      return;
    case DataTypeTimeStamp:
      // A DATE right operand counts from its midnight.
      if (rightType == DataTypeTimeStamp || rightType == DataTypeDate)
        result.WriteAsDayTimeInterval(SubtractTimeStampFromTimeStampAsDayTime(
            left.ReadAsTimeStamp(), right.ReadAsTimeStamp(), subType));
      else if (rightType == DataTypeYearMonthInterval)
        StoreTimeStamp(Token,
                       SubtractYearMonthFromTimeStamp(left.ReadAsTimeStamp(), right.ReadAsYearMonthInterval(),
                                                      rightSubType),
                       left, u"-", right);
      else if (rightType == DataTypeDayTimeInterval)
        StoreTimeStamp(
            Token,
            SubtractDayTimeFromTimeStamp(left.ReadAsTimeStamp(), right.ReadAsDayTimeInterval(), rightSubType),
            left, u"-", right);
      else
        RaiseUnsupported(Token, left, u"-", right);
      return;
    case DataTypeYearMonthInterval:
      StoreMonths(Token, int64_t{left.ReadAsYearMonthInterval()} - MonthsOperand(left, right), left, u"-",
                  right);
      return;
    case DataTypeDayTimeInterval:
      StoreMSeconds(Token, TKDBWideUnits{left.ReadAsDayTimeInterval()} - MSecondsOperand(left, right), left,
                    u"-", right);
      return;
    default:
      RaiseUnsupported(Token, left, u"-", right);
  }
}

// The difference of two dates or times read as the interval the result token names.
void HandleSubInterval(TKDBExprEvaluator& Evaluator, TKDBExprToken* Token) {
  if (!ReadOperands(Evaluator, Token, false)) return;
  TKDBValue& left = LeftOf(Token);
  TKDBValue& right = RightOf(Token);
  int32_t leftType = left.ReadDataType(), rightType = right.ReadDataType();
  int32_t subType = Token->ReadSubType();
  TKDBValue& result = ResultOf(Token);
  if (leftType == DataTypeTime && rightType == DataTypeTime) {
    result.WriteAsDayTimeInterval(
        SubtractTimeFromTimeAsDayTime(left.ReadAsTime(), right.ReadAsTime(), subType));
    return;
  }
  auto dateOf = [](TKDBValue& Value) {
    return Value.ReadDataType() == DataTypeTimeStamp ? TimeStampToDate(Value.ReadAsTimeStamp())
                                                     : Value.ReadAsDate();
  };
  if ((leftType != DataTypeDate && leftType != DataTypeTimeStamp) ||
      (rightType != DataTypeDate && rightType != DataTypeTimeStamp))
    RaiseUnsupported(Token, left, u"-", right);
  if (Token->ReadDataType() == DataTypeYearMonthInterval) {
    result.WriteAsYearMonthInterval(SubtractDateFromDateAsYearMonth(dateOf(left), dateOf(right), subType));
  } else if (leftType == DataTypeTimeStamp && rightType == DataTypeTimeStamp) {
    result.WriteAsDayTimeInterval(
        SubtractTimeStampFromTimeStampAsDayTime(left.ReadAsTimeStamp(), right.ReadAsTimeStamp(), subType));
  } else {
    result.WriteAsDayTimeInterval(SubtractDateFromDateAsDayTime(dateOf(left), dateOf(right), subType));
  }
}

// ---- * ----------------------------------------------------------------------------------------

void MultiplyInterval(TKDBExprToken* Token, TKDBValue& Interval, TKDBValue& Factor, TKDBValue& Left,
                      TKDBValue& Right) {
  if (!IsIntegerType(Factor.ReadDataType())) RaiseUnsupported(Token, Left, u"*", Right);
  TKDBValue& result = ResultOf(Token);
  if (Interval.ReadDataType() == DataTypeYearMonthInterval)
    result.WriteAsYearMonthInterval(MultiplyYearMonthInterval(
        Interval.ReadAsYearMonthInterval(), Interval.ReadSubType(), Factor.ReadAsInteger()));
  else
    result.WriteAsDayTimeInterval(MultiplyDayTimeInterval(Interval.ReadAsDayTimeInterval(),
                                                          Interval.ReadSubType(), Factor.ReadAsLargeInt()));
}

void HandleMul(TKDBExprEvaluator& Evaluator, TKDBExprToken* Token) {
  TKDBValue* leftRead = nullptr;
  TKDBValue* rightRead = nullptr;
  TNumberOperands numbers;
  const TArithmeticOperands operands = ReadArithmeticOperands(Evaluator, Token, leftRead, rightRead, numbers);
  if (ComputeRead(toMUL, Token, operands, numbers)) return;
  TKDBValue& left = *leftRead;
  TKDBValue& right = *rightRead;
  if (ComputeNumbers(toMUL, Token, left, right)) return;
  if (IsIntervalType(left.ReadDataType()))
    MultiplyInterval(Token, left, right, left, right);
  else if (IsIntervalType(right.ReadDataType()))
    MultiplyInterval(Token, right, left, left, right);
  else
    RaiseUnsupported(Token, left, u"*", right);
}

// ---- / ----------------------------------------------------------------------------------------

bool IsZero(TKDBValue& Value) {
  switch (Value.ReadDataType()) {
    case DataTypeFloat:
      return Value.ReadAsDouble() == 0.0;
    case DataTypeDecimal:
      return Value.ReadAsCurrency().Value == 0;
    default:
      return Value.ReadAsLargeInt() == 0;
  }
}

void HandleDiv(TKDBExprEvaluator& Evaluator, TKDBExprToken* Token) {
  if (!ReadOperands(Evaluator, Token, false)) return;
  TKDBValue& left = LeftOf(Token);
  TKDBValue& right = RightOf(Token);
  int32_t leftType = left.ReadDataType(), rightType = right.ReadDataType();
  TKDBValue& result = ResultOf(Token);
  bool numbers = IsNumericType(leftType) && IsNumericType(rightType);
  bool interval = IsIntervalType(leftType) && IsIntegerType(rightType);
  if (!numbers && !interval) RaiseUnsupported(Token, left, u"/", right);
  // Division by zero gives null, for numbers and intervals alike.
  if (IsZero(right)) {
    result.WriteNull(true);
    return;
  }
  if (interval) {
    int64_t divisor = right.ReadAsLargeInt();
    if (leftType == DataTypeYearMonthInterval) {
      // A divisor beyond 32 bits exceeds every month count: the quotient is 0.
      bool wide = divisor < INT32_MIN || divisor > INT32_MAX;
      result.WriteAsYearMonthInterval(wide ? 0
                                           : DivideYearMonthInterval(left.ReadAsYearMonthInterval(),
                                                                     left.ReadSubType(),
                                                                     static_cast<int32_t>(divisor)));
    } else {
      result.WriteAsDayTimeInterval(
          DivideDayTimeInterval(left.ReadAsDayTimeInterval(), left.ReadSubType(), divisor));
    }
    return;
  }
  bool leftDecimal = leftType == DataTypeDecimal, rightDecimal = rightType == DataTypeDecimal;
  bool anyFloat = leftType == DataTypeFloat || rightType == DataTypeFloat;
  if (anyFloat || (!leftDecimal && !rightDecimal)) {
    result.WriteAsDouble(CheckedFloat(NumberOf(left) / NumberOf(right)));
  } else if (leftDecimal && rightDecimal) {
    StoreUnits(Token, RoundedDivide(UnitsOf(left) * Currency::Scale, UnitsOf(right)));
  } else if (leftDecimal) {
    StoreUnits(Token, RoundedDivide(UnitsOf(left), right.ReadAsLargeInt()));
  } else {
    // integer / DECIMAL: the integer's units over the amount's units, in units.
    StoreUnits(Token, RoundedDivide(UnitsOf(left) * Currency::Scale, UnitsOf(right)));
  }
}

// ---- MOD --------------------------------------------------------------------------------------

// Truncated remainder (its sign is the dividend's); anything MOD -1 is 0, which also keeps the
// lowest integer MOD -1 away from the machine's overflow trap.
int64_t Remainder(int64_t Dividend, int64_t Divisor) {
  return Divisor == -1 ? 0 : Dividend % Divisor;
}

void HandleMod(TKDBExprEvaluator& Evaluator, TKDBExprToken* Token) {
  if (!ReadOperands(Evaluator, Token, true)) return;
  TKDBValue& left = LeftOf(Token);
  TKDBValue& right = RightOf(Token);
  int32_t leftType = left.ReadDataType(), rightType = right.ReadDataType();
  TKDBValue& result = ResultOf(Token);
  int64_t dividend = 0, divisor = 0;
  bool wide = false;
  if (IsIntegerType(leftType) && IsIntegerType(rightType)) {
    wide = leftType == DataTypeBigInt || rightType == DataTypeBigInt;
    dividend = wide ? left.ReadAsLargeInt() : left.ReadAsInteger();
    divisor = wide ? right.ReadAsLargeInt() : right.ReadAsInteger();
  } else if (leftType == DataTypeYearMonthInterval && rightType == leftType) {
    dividend = left.ReadAsYearMonthInterval();
    divisor = right.ReadAsYearMonthInterval();
  } else if (leftType == DataTypeDayTimeInterval && rightType == leftType) {
    dividend = left.ReadAsDayTimeInterval();
    divisor = right.ReadAsDayTimeInterval();
  } else if (IsIntervalType(leftType) && IsIntegerType(rightType)) {
    // The interval's count in its own field, MOD the integer, in that field again.
    dividend = left.ReadAsLargeInt();
    divisor = right.ReadAsLargeInt();
    wide = true;
  } else {
    RaiseUnsupported(Token, left, u"MOD", right);
  }
  if (divisor == 0) {
    result.WriteNull(true);
    return;
  }
  int64_t remainder = Remainder(dividend, divisor);
  if (leftType == DataTypeYearMonthInterval && rightType == leftType)
    result.WriteAsYearMonthInterval(static_cast<int32_t>(remainder));
  else if (leftType == DataTypeDayTimeInterval && rightType == leftType)
    result.WriteAsDayTimeInterval(remainder);
  else if (wide)
    result.WriteAsLargeInt(remainder);
  else
    result.WriteAsInteger(static_cast<int32_t>(remainder));
}

// ---- Unary minus ------------------------------------------------------------------------------

void HandleNegate(TKDBExprEvaluator& Evaluator, TKDBExprToken* Token) {
  TKDBValue& operand = Evaluator.EvaluateOperand(Token->ReadLeftToken());
  TKDBValue& result = ResultOf(Token);
  if (operand.ReadNull()) {
    result.WriteNull(true);
    return;
  }
  switch (operand.ReadDataType()) {
    case DataTypeSmallInt:
      // Stored through the 32-bit setter, so -(-32768) is the result type's range error.
      StoreChecked32(result, -static_cast<int64_t>(operand.ReadAsSmallInt()));
      return;
    case DataTypeInteger:
      StoreChecked32(result, -static_cast<int64_t>(operand.ReadAsInteger()));
      return;
    case DataTypeBigInt:
      StoreChecked64(result, -static_cast<TKDBWideUnits>(operand.ReadAsLargeInt()));
      return;
    case DataTypeFloat:
      result.WriteAsDouble(-operand.ReadAsDouble());
      return;
    case DataTypeDecimal:
      StoreUnits(Token, -static_cast<TKDBWideUnits>(operand.ReadAsCurrency().Value));
      return;
    case DataTypeYearMonthInterval: {
      int64_t months = -static_cast<int64_t>(operand.ReadAsYearMonthInterval());
      if (months > INT32_MAX) RaiseResultOutOfRange(Token, u"-" + operand.ReadAsString());
      result.WriteAsYearMonthInterval(static_cast<int32_t>(months));
      return;
    }
    case DataTypeDayTimeInterval: {
      int64_t mseconds = operand.ReadAsDayTimeInterval();
      if (mseconds == INT64_MIN) RaiseResultOutOfRange(Token, u"-" + operand.ReadAsString());
      result.WriteAsDayTimeInterval(-mseconds);
      return;
    }
    default:
      result.RaiseConversionError(u"-" + operand.ReadAsString(), true);
  }
}

// ---- Logic ------------------------------------------------------------------------------------

bool IsLogic(const TKDBExprToken* Token) {
  return Token != nullptr && Token->ReadTokenType() == ttBINARY &&
         (Token->ReadTokenOperator() == toAND || Token->ReadTokenOperator() == toOR);
}

// FALSE AND anything is FALSE, TRUE OR anything is TRUE: the right operand is never evaluated.
// Answers whether Left alone decided Token's result (and wrote it).
bool LeftDecides(TKDBExprToken* Token, TKDBValue& Left) {
  const bool isAnd = Token->ReadTokenOperator() == toAND;
  if (Left.ReadNull() || Left.ReadAsBoolean() == isAnd) return false;
  ResultOf(Token).WriteAsBoolean(!isAnd);
  return true;
}

// The result of an AND or OR whose left operand did not decide it.
void CombineLogic(TKDBExprToken* Token, TKDBValue& Left, TKDBValue& Right) {
  TKDBValue& result = ResultOf(Token);
  if (Token->ReadTokenOperator() == toAND) {
    if (Right.ReadNull())
      result.WriteNull(true);
    else if (Left.ReadNull())
      Right.ReadAsBoolean() ? result.WriteNull(true) : result.WriteAsBoolean(false);
    else
      result.WriteAsBoolean(Right.ReadAsBoolean());
    return;
  }
  if (Left.ReadNull())
    IsTrue(Right) ? result.WriteAsBoolean(true) : result.WriteNull(true);
  else if (Right.ReadNull())
    result.WriteNull(true);
  else
    result.WriteAsBoolean(Right.ReadAsBoolean());
}

// AND and OR, three-valued with short-circuit. A condition may chain any number of them in any
// shape, so the AND and OR nodes below are worked through with an explicit stack; only their
// other operands are evaluated through the evaluator. Each node's operands are taken in the
// order the optimiser chose for the condition under evaluation, the left one first.
void HandleLogic(TKDBExprEvaluator& Evaluator, TKDBExprToken* Token) {
  const TKDBCompiledExpr* arranged = Evaluator.ReadArrangedBy();
  const auto leftOf = [arranged](const TKDBExprToken* Node) {
    return arranged != nullptr ? arranged->ReadArrangedLeft(Node) : Node->ReadLeftToken();
  };
  const auto rightOf = [arranged](const TKDBExprToken* Node) {
    return arranged != nullptr ? arranged->ReadArrangedRight(Node) : Node->ReadRightToken();
  };
  // Stage 0: evaluate the left operand; 1: it is known; 2: the right operand is known.
  struct TFrame {
    TKDBExprToken* Token;
    int32_t Stage;
  };
  std::vector<TFrame> pending{{Token, 0}};
  // Starts Operand: an AND or OR becomes a frame of its own (True), anything else is evaluated.
  const auto start = [&](TKDBExprToken* Operand) {
    if (!IsLogic(Operand)) {
      Evaluator.EvaluateOperand(Operand);
      return;
    }
    Evaluator.EnsureValue(Operand);
    pending.push_back({Operand, 0});
  };
  while (!pending.empty()) {
    TFrame& frame = pending.back();
    TKDBExprToken* node = frame.Token;
    if (frame.Stage == 0) {
      frame.Stage = 1;
      start(leftOf(node));
    } else if (frame.Stage == 1) {
      if (LeftDecides(node, ResultOf(leftOf(node)))) {
        pending.pop_back();
        continue;
      }
      frame.Stage = 2;
      start(rightOf(node));
    } else {
      CombineLogic(node, ResultOf(leftOf(node)), ResultOf(rightOf(node)));
      pending.pop_back();
    }
  }
}

void HandleNot(TKDBExprEvaluator& Evaluator, TKDBExprToken* Token) {
  TKDBValue& operand = Evaluator.EvaluateOperand(Token->ReadLeftToken());
  TKDBValue& result = ResultOf(Token);
  if (operand.ReadNull())
    result.WriteNull(true);
  else
    result.WriteAsBoolean(!operand.ReadAsBoolean());
}

// ---- Comparisons ------------------------------------------------------------------------------

// The collation a comparison's texts compare under: the left operand's, unless that is a
// literal and the right operand is not. A literal has no collation of its own to give, so the
// data's collation decides on whichever side the literal was written, as it does once the
// condition is turned round to put its column first (by the validator, a filter or a join).
int32_t ComparisonCollation(const TKDBExprToken* Left, const TKDBExprToken* Right) {
  if (Left->ReadTokenType() == ttCONST && Right != nullptr && Right->ReadTokenType() != ttCONST)
    return Right->ReadCollation();
  return Left->ReadCollation();
}

// Constant, of another type than Left, as a value of Left's type that Left compares with exactly
// as it compares with Constant (a comparison converts its right operand to its left one's type
// the same way); null where the comparison does more than convert (text, bytes, a timestamp
// against a date) or gains little (an integer against a float, a decimal or a narrower integer).
std::unique_ptr<TKDBContainedValue> ConvertConstant(TKDBValue& Constant, TKDBValue& Left) {
  const int32_t type = Left.ReadDataType();
  const int32_t constantType = Constant.ReadDataType();
  auto converted = std::make_unique<TKDBContainedValue>(Constant.ReadCharacterSet());
  converted->WriteDataType(type);
  converted->WriteSubType(Left.ReadSubType());
  switch (type) {
    case DataTypeBoolean:
      converted->SetRawBoolean(Constant.ReadAsBoolean());
      break;
    case DataTypeBigInt:
      if (constantType != DataTypeSmallInt && constantType != DataTypeInteger) return nullptr;
      converted->SetRawLargeInt(Constant.ReadAsLargeInt());
      break;
    case DataTypeFloat:
      converted->SetRawDouble(Constant.ReadAsDouble());
      break;
    case DataTypeDecimal:
      converted->SetRawCurrency(Constant.ReadAsCurrency());
      break;
    case DataTypeDate:
      converted->SetRawInteger(Constant.ReadAsDate());
      break;
    case DataTypeTime:
      converted->SetRawInteger(Constant.ReadAsTime());
      break;
    case DataTypeTimeStamp:
      if (constantType == DataTypeDate) return nullptr;
      converted->SetRawLargeInt(Constant.ReadAsTimeStamp());
      break;
    case DataTypeYearMonthInterval:
      converted->SetRawInteger(Constant.GetYearMonthInterval(Left.ReadSubType()));
      break;
    case DataTypeDayTimeInterval:
      converted->SetRawLargeInt(Constant.GetDayTimeInterval(Left.ReadSubType()));
      break;
    default:
      return nullptr;
  }
  converted->SetRawNull(false);
  return converted;
}

// The right operand of Token as Left meets it: a constant of another type converted once, at
// the first row with Left of a given type, and kept with the node.
TKDBValue& ComparedRight(TKDBExprToken* Token, TKDBValue& Left) {
  TKDBExprToken* rightToken = Token->ReadRightToken();
  TKDBValue& right = ResultOf(rightToken);
  if (rightToken->ReadTokenType() != ttCONST || right.ReadDataType() == Left.ReadDataType()) return right;
  TKDBConvertedConstant& kept = Token->EnsureConvertedConstant();
  if (kept.Source != rightToken || kept.DataType != Left.ReadDataType() ||
      kept.SubType != Left.ReadSubType()) {
    kept.Source = rightToken;
    kept.DataType = Left.ReadDataType();
    kept.SubType = Left.ReadSubType();
    try {
      kept.Value = ConvertConstant(right, Left);
    } catch (const Exception&) {
      // The comparison itself raises the conversion's error, row by row as it would.
      kept.Value.reset();
    }
  }
  return kept.Value != nullptr ? *kept.Value : right;
}

void HandleComparison(TKDBExprEvaluator& Evaluator, TKDBExprToken* Token) {
  if (!ReadOperands(Evaluator, Token, true)) return;
  TKDBValue& left = LeftOf(Token);
  const int32_t collation = ComparisonCollation(Token->ReadLeftToken(), Token->ReadRightToken());
  int32_t order = left.Compare(ComparedRight(Token, left), Token->ReadPartialLength(), false, collation);
  bool truth = false;
  switch (Token->ReadTokenOperator()) {
    case toEQ:
      truth = order == 0;
      break;
    case toNE:
      truth = order != 0;
      break;
    case toLT:
      truth = order < 0;
      break;
    case toLE:
      truth = order <= 0;
      break;
    case toGT:
      truth = order > 0;
      break;
    default:  // toGE
      truth = order >= 0;
      break;
  }
  ResultOf(Token).WriteAsBoolean(truth);
}

}  // namespace

TKDBEvalHandler OperatorHandler(TKDBTokenOperator Operator) {
  if (IsComparisonOperator(Operator)) return HandleComparison;
  switch (Operator) {
    case toADD:
      return HandleAdd;
    case toAND:
      return HandleLogic;
    case toDIV:
      return HandleDiv;
    case toMOD:
      return HandleMod;
    case toMUL:
      return HandleMul;
    case toNEGATE:
      return HandleNegate;
    case toNOT:
      return HandleNot;
    case toOR:
      return HandleLogic;
    case toSUB:
      return HandleSub;
    case toSUBINTERVAL:
      return HandleSubInterval;
    default:
      return nullptr;
  }
}

}  // namespace kdb::evaluator
