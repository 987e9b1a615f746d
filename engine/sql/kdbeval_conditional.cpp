// Handlers of the functions that choose or convert a value: CAST with its format clauses, the
// conditional expressions (COALESCE, IFNULL, IIF, NULLIF, CASE), the aggregate results computed
// from partial aggregates (AVG, STDDEV, RUNSUM), and the table entries that hand a function to
// one of the evaluator's hooks. A chosen value is copied with Assign, so it is converted into
// the result token's type.
#include <cmath>

#include "engine/base/kdbstring.h"
#include "engine/sql/kdbeval_internal.h"

namespace kdb::evaluator {

namespace {

// ---- CAST -------------------------------------------------------------------------------------

// Slots of a CAST token.
constexpr int32_t CastValueSlot = 0;
// Slots 2 to 5 must stay contiguous, with the date format first and the boolean clause last:
// HandleCast walks this range to find out whether the CAST has a format clause at all. A clause
// added outside the range would be ignored when it is the only one.
constexpr int32_t CastDateFormatSlot = 2;
constexpr int32_t CastTimeFormatSlot = 3;  // its arguments 0 and 1: the AM and PM texts
constexpr int32_t CastDecimalCharSlot = 4;
constexpr int32_t CastBooleanSlot = 5;  // a clause: argument 0 the TRUE text, 1 the FALSE text

// The text of an optional argument; Default when it is absent or null.
KString OptionalText(TKDBExprEvaluator& Evaluator, TKDBExprToken* Argument, const KString& Default) {
  // The nil test has to come first, because EvaluateOperand raises for a nil operand. A clause
  // that is present but evaluates to null is treated like an absent one.
  if (Argument == nullptr) return Default;
  TKDBValue& value = Evaluator.EvaluateOperand(Argument);
  return value.ReadNull() ? Default : value.ReadAsString();
}

// The clauses of one CAST in the form the conversions take: date and time formats already parsed,
// the rest as plain text. It is built afresh for each evaluation, so clauses that are expressions
// may differ from row to row.
struct TCastFormats {
  TKDBDateFormat DateFormat;
  TKDBTimeFormat TimeFormat;
  char16_t DecimalSeparator = u'.';
  KString TrueText;
  KString FalseText;
};

// Fills every member, whichever clauses are present, so the conversions never have to ask. A CAST
// with only a decimal character still gets yyyy-mm-dd, hh:mm:ss.zzz, AM, PM, TRUE and FALSE.
void ReadCastFormats(TKDBExprEvaluator& Evaluator, TKDBExprToken* Token, TCastFormats& Formats) {
  KString dateFormat = OptionalText(Evaluator, Token->ReadArgument(CastDateFormatSlot), u"yyyy-mm-dd");
  TKDBExprToken* timeFormatToken = Token->ReadArgument(CastTimeFormatSlot);
  KString timeFormat = OptionalText(Evaluator, timeFormatToken, u"hh:mm:ss.zzz");
  // The AM and PM texts hang below the time format token, not below the CAST itself, so without a
  // time format both fall back to their defaults.
  TKDBExprToken* amToken = timeFormatToken != nullptr ? timeFormatToken->ReadArgument(0) : nullptr;
  TKDBExprToken* pmToken = timeFormatToken != nullptr ? timeFormatToken->ReadArgument(1) : nullptr;
  KString am = OptionalText(Evaluator, amToken, u"AM");
  KString pm = OptionalText(Evaluator, pmToken, u"PM");
  // An empty separator keeps the default.
  KString separator = OptionalText(Evaluator, Token->ReadArgument(CastDecimalCharSlot), u".");
  // Only the first character counts: a clause text of ",;" gives a comma. The emptiness test also
  // guards front(), which is undefined on an empty string.
  if (!separator.empty()) Formats.DecimalSeparator = separator.front();
  // This token only groups the two texts. Its arguments are evaluated, the token itself is not.
  TKDBExprToken* booleans = Token->ReadArgument(CastBooleanSlot);
  Formats.TrueText =
      OptionalText(Evaluator, booleans != nullptr ? booleans->ReadArgument(0) : nullptr, u"TRUE");
  Formats.FalseText =
      OptionalText(Evaluator, booleans != nullptr ? booleans->ReadArgument(1) : nullptr, u"FALSE");
  // Parsing comes last because the time format takes in the AM and PM texts along with its
  // pattern.
  ParseDateFormat(dateFormat, Formats.DateFormat);
  ParseTimeFormat(timeFormat, am, pm, Formats.TimeFormat);
}

// The source written as text under the formats.
KString FormatForCast(TKDBValue& Source, const TCastFormats& Formats) {
  // Source must not be null; HandleCast has returned before this for a null source. Types without
  // a case, integers and text among them, ignore the formats and use their ordinary text form.
  switch (Source.ReadDataType()) {
    case DataTypeBoolean:
      return BooleanToStrWithFormat(Source.ReadAsBoolean(), Formats.TrueText, Formats.FalseText);
    case DataTypeFloat:
      return FloatToStrWithFormat(Source.ReadAsDouble(), Formats.DecimalSeparator);
    case DataTypeDecimal:
      return CurrToStrWithFormat(Source.ReadAsCurrency(), Formats.DecimalSeparator);
    case DataTypeDate:
      return DateToStrWithFormat(Source.ReadAsDate(), Formats.DateFormat);
    case DataTypeTime:
      return TimeToStrWithFormat(Source.ReadAsTime(), Formats.TimeFormat);
    case DataTypeTimeStamp:
      return DateTimeToStrWithFormat(Source.ReadAsTimeStamp(), Formats.DateFormat, Formats.TimeFormat);
    default:
      return Source.ReadAsString();
  }
}

// Reads Text under the formats into Result's own type; False when the text does not read or the
// type takes no format.
bool ReadWithFormat(TKDBValue& Result, const KString& Text, const TCastFormats& Formats) {
  // Each case parses into a local and writes Result only on success, so a text that does not read
  // leaves Result as it was and the caller decides how to fail.
  switch (Result.ReadDataType()) {
    case DataTypeBoolean: {
      bool value = false;
      if (!StrToBooleanWithFormat(Text, Formats.TrueText, Formats.FalseText, value)) return false;
      Result.WriteAsBoolean(value);
      return true;
    }
    case DataTypeFloat: {
      double value = 0;
      if (!StrToFloatWithFormat(Text, Formats.DecimalSeparator, value)) return false;
      Result.WriteAsDouble(value);
      return true;
    }
    case DataTypeDecimal: {
      Currency value;
      if (!StrToCurrWithFormat(Text, Formats.DecimalSeparator, value)) return false;
      Result.WriteAsCurrency(value);
      return true;
    }
    case DataTypeDate: {
      int32_t value = 0;
      if (!StrToDateWithFormat(Text, Formats.DateFormat, value)) return false;
      Result.WriteAsDate(value);
      return true;
    }
    case DataTypeTime: {
      int32_t value = 0;
      if (!StrToTimeWithFormat(Text, Formats.TimeFormat, value)) return false;
      Result.WriteAsTime(value);
      return true;
    }
    case DataTypeTimeStamp: {
      int64_t value = 0;
      if (!StrToDateTimeWithFormat(Text, Formats.DateFormat, Formats.TimeFormat, value)) return false;
      Result.WriteAsTimeStamp(value);
      return true;
    }
    default:
      return false;
  }
}

// Must list exactly the types that have a case in ReadWithFormat. A type listed only here would
// fail with a conversion error for every text; one listed only there would never be reached, since
// HandleCast would use Assign for it.
bool TakesFormat(int32_t DataType) {
  switch (DataType) {
    case DataTypeBoolean:
    case DataTypeFloat:
    case DataTypeDecimal:
    case DataTypeDate:
    case DataTypeTime:
    case DataTypeTimeStamp:
      return true;
    default:
      return false;
  }
}

// Takes one of four ways: null stays null, no clause means a plain Assign, a text result is
// written from the source under the formats, and a text source is parsed under them. Null is
// settled before the clauses are looked at, so their expressions are not evaluated for a null
// source.
void HandleCast(TKDBExprEvaluator& Evaluator, TKDBExprToken* Token) {
  TKDBValue& source = Evaluator.EvaluateOperand(RequiredArgument(Token, CastValueSlot));
  TKDBValue& result = ResultOf(Token);
  if (source.ReadNull()) {
    result.WriteNull(true);
    return;
  }
  bool formatted = false;
  // Presence of the token decides, not its value: a format clause that evaluates to null still
  // takes the formatted path, with the default texts.
  for (int32_t slot = CastDateFormatSlot; slot <= CastBooleanSlot; ++slot)
    formatted = formatted || Token->ReadArgument(slot) != nullptr;
  if (!formatted) {
    result.Assign(source);
    return;
  }
  TCastFormats formats;
  ReadCastFormats(Evaluator, Token, formats);
  // Tested before the source's type, so a CAST from text to text also comes through here and
  // simply copies the source's text.
  if (result.IsTextType()) {
    result.WriteAsString(FormatForCast(source, formats));
    return;
  }
  // Formats describe text: a source that is not text converts as an unformatted CAST would.
  if (!TakesFormat(result.ReadDataType()) || !source.IsTextType()) {
    result.Assign(source);
    return;
  }
  KString text = source.ReadAsString();
  if (!ReadWithFormat(result, text, formats)) result.RaiseConversionError(text, true);
}

// ---- Conditional expressions ------------------------------------------------------------------

// Evaluates Chosen and copies its value into the result (null stays null).
void AssignChosen(TKDBExprEvaluator& Evaluator, TKDBExprToken* Token, TKDBExprToken* Chosen) {
  // Chosen is evaluated here and not by the callers, so the branch that was not chosen is never
  // evaluated and cannot raise an error.
  TKDBValue& chosen = Evaluator.EvaluateOperand(Chosen);
  TKDBValue& result = ResultOf(Token);
  if (chosen.ReadNull())
    result.WriteNull(true);
  else
    result.Assign(chosen);
}

void HandleCoalesce(TKDBExprEvaluator& Evaluator, TKDBExprToken* Token) {
  TKDBValue& result = ResultOf(Token);
  // The result's value outlives one evaluation, so it is cleared first. When no argument has a
  // value, this null is the answer and the previous row's result does not linger.
  result.WriteNull(true);
  for (int32_t index = 0; index < Token->ReadNumArguments(); ++index) {
    TKDBExprToken* argument = Token->ReadArgument(index);
    if (argument == nullptr) continue;
    TKDBValue& value = Evaluator.EvaluateOperand(argument);
    if (!value.ReadNull()) {
      // The rest are not evaluated.
      result.Assign(value);
      return;
    }
  }
}

// Takes three arguments: the tested value, the result when it is null, and the result when it is
// not. IFNULL(x, 1, 2) gives 1 for a null x and 2 otherwise; x itself is not returned.
void HandleIfNull(TKDBExprEvaluator& Evaluator, TKDBExprToken* Token) {
  bool isNull = Evaluator.EvaluateOperand(RequiredArgument(Token, 0)).ReadNull();
  AssignChosen(Evaluator, Token, RequiredArgument(Token, isNull ? 1 : 2));
}

// Argument 1 is chosen only when IsTrue accepts the condition; every other outcome goes to
// argument 2.
void HandleIif(TKDBExprEvaluator& Evaluator, TKDBExprToken* Token) {
  bool truth = IsTrue(Evaluator.EvaluateOperand(RequiredArgument(Token, 0)));
  AssignChosen(Evaluator, Token, RequiredArgument(Token, truth ? 1 : 2));
}

// Gives null when both operands have values that compare equal, else the first operand: NULLIF(5,
// 5) is null, while NULLIF(5, 6) and NULLIF(5, NULL) are 5. Unlike the choosing functions above,
// it needs both operands evaluated every time.
void HandleNullIf(TKDBExprEvaluator& Evaluator, TKDBExprToken* Token) {
  TKDBExprToken* firstToken = RequiredArgument(Token, 0);
  TKDBValue& first = Evaluator.EvaluateOperand(firstToken);
  // Both references stay usable together because each value is owned by its own token. The
  // comparison below uses the first operand's collation, so swapping the operands can change the
  // answer for text.
  TKDBValue& second = Evaluator.EvaluateOperand(RequiredArgument(Token, 1));
  TKDBValue& result = ResultOf(Token);
  if (!first.ReadNull() && !second.ReadNull() &&
      first.Compare(second, Token->ReadPartialLength(), false, firstToken->ReadCollation()) == 0) {
    result.WriteNull(true);
  } else if (first.ReadNull()) {
    result.WriteNull(true);
  } else {
    // Reached when the first operand has a value and the second is null or different.
    result.Assign(first);
  }
}

// CASE: argument 0 lists the conditions, argument 1 the results at the same positions. The
// conditions end with the ELSE entry (operator toDEFAULT), which is selected without evaluation.
void HandleICase(TKDBExprEvaluator& Evaluator, TKDBExprToken* Token) {
  TKDBExprToken* conditions = RequiredArgument(Token, 0);
  TKDBExprToken* results = RequiredArgument(Token, 1);
  for (int32_t index = 0; index < conditions->ReadNumArguments(); ++index) {
    TKDBExprToken* condition = conditions->ReadArgument(index);
    // A nil entry is passed over but still uses up its index, which keeps conditions and results
    // paired by position.
    if (condition == nullptr) continue;
    // The operator is tested first so that the ELSE entry is never handed to the evaluator.
    // Conditions are evaluated in order and stop at the first that holds, so later ones have no
    // effect.
    bool selected =
        condition->ReadTokenOperator() == toDEFAULT || IsTrue(Evaluator.EvaluateOperand(condition));
    if (selected) {
      AssignChosen(Evaluator, Token, RequiredArgument(results, index));
      return;
    }
  }
  // No entry selected (a tree without its ELSE entry): no value, rather than a stale one.
  ResultOf(Token).WriteNull(true);
}

// ---- Aggregate results ------------------------------------------------------------------------

void HandleAvg(TKDBExprEvaluator& Evaluator, TKDBExprToken* Token) {
  // Argument 1 is the partial sum and argument 2 the number of rows counted; the division happens
  // anew at each evaluation.
  TKDBValue& sum = Evaluator.EvaluateOperand(RequiredArgument(Token, 1));
  TKDBValue& countValue = Evaluator.EvaluateOperand(RequiredArgument(Token, 2));
  TKDBValue& result = ResultOf(Token);
  if (sum.ReadNull()) {
    result.WriteNull(true);
    return;
  }
  int64_t count = countValue.ReadNull() ? 0 : countValue.ReadAsLargeInt();
  // A count is never negative; none counted averages to 0.
  if (count <= 0) {
    result.WriteAsInteger(0);
    return;
  }
  switch (sum.ReadDataType()) {
    case DataTypeSmallInt:
    case DataTypeInteger:
    case DataTypeBigInt:
      // Truncated toward zero.
      result.WriteAsLargeInt(sum.ReadAsLargeInt() / count);
      return;
    case DataTypeFloat:
      // The division is done in long double and narrowed once, through CheckedFloat.
      result.WriteAsDouble(CheckedFloat(static_cast<long double>(sum.ReadAsDouble()) / count));
      return;
    case DataTypeDecimal:
      // Works on the decimal's scaled integer units, so no binary fraction comes in: 10 units over
      // 3 rows give 3 units, rounded and not simply cut.
      StoreUnits(Token, RoundedDivide(sum.ReadAsCurrency().Value, count));
      return;
    case DataTypeYearMonthInterval:
      // Whole months, cut toward zero: 14 months over 3 rows give 4. The narrowing loses nothing,
      // because dividing by a count of at least 1 cannot enlarge the sum.
      result.WriteAsYearMonthInterval(static_cast<int32_t>(sum.ReadAsYearMonthInterval() / count));
      return;
    case DataTypeDayTimeInterval:
      result.WriteAsDayTimeInterval(
          static_cast<int64_t>(static_cast<TKDBWideUnits>(sum.ReadAsDayTimeInterval()) / count));
      return;
    default:
      // No average is defined for other sums.
      result.WriteNull(true);
  }
}

// Sample standard deviation from three partial aggregates: sum, sum of squares and count. For 2, 4
// and 6 these are 12, 56 and 3; 12 * 12 / 3 is 48, (56 - 48) / 2 is 4, and the result is 2.
void HandleStdDev(TKDBExprEvaluator& Evaluator, TKDBExprToken* Token) {
  TKDBValue& sum = Evaluator.EvaluateOperand(RequiredArgument(Token, 1));
  TKDBValue& sumSquare = Evaluator.EvaluateOperand(RequiredArgument(Token, 2));
  TKDBValue& countValue = Evaluator.EvaluateOperand(RequiredArgument(Token, 3));
  TKDBValue& result = ResultOf(Token);
  if (sum.ReadNull() || sumSquare.ReadNull()) {
    result.WriteNull(true);
    return;
  }
  int64_t count = countValue.ReadNull() ? 0 : countValue.ReadAsLargeInt();
  // The variance is divided by count - 1, which would be zero for a single row; one row, or none,
  // has a deviation of 0.
  if (count <= 1) {
    result.WriteAsDouble(0);
    return;
  }
  // In extended precision: the square of any sum fits.
  long double total = NumberOf(sum);
  // Holds the squared sum over the count, the term to subtract from the sum of squares, and not
  // the average of the values.
  long double mean = total * total / count;
  long double variance = (NumberOf(sumSquare) - mean) / (count - 1);
  // Rounding can leave a tiny negative variance for equal values.
  result.WriteAsDouble(CheckedFloat(std::sqrt(variance > 0 ? variance : 0)));
}

// The token's own Value is the accumulator: it is null until the first addend with a value and
// carries over from one evaluation to the next. Addends 5, null, 7 give 5, 5, 12. Evaluating the
// token twice for one row would therefore add that row twice, and only a Reset of the tree starts
// a new total.
void HandleRunSum(TKDBExprEvaluator& Evaluator, TKDBExprToken* Token) {
  TKDBValue& addend = Evaluator.EvaluateOperand(RequiredArgument(Token, 1));
  // Leaves the total untouched, so a null row repeats the running total; writing null here would
  // restart the sum at the next row.
  if (addend.ReadNull()) return;
  TKDBValue& total = ResultOf(Token);
  // Read before anything is stored. While it is true the total has no value to read, and each case
  // starts from 0.
  bool first = total.ReadNull();
  switch (addend.ReadDataType()) {
    case DataTypeSmallInt:
    case DataTypeInteger:
      // Added in 64 bits so that an overflow reaches the check as a real number: 2147483647 + 1
      // arrives as 2147483648 and does not wrap.
      StoreChecked32(total, (first ? 0 : int64_t{total.ReadAsInteger()}) + addend.ReadAsInteger());
      return;
    case DataTypeBigInt:
      // The same idea one size up: two 64-bit numbers are added in the wider type before the range
      // check.
      StoreChecked64(total, (first ? 0 : TKDBWideUnits{total.ReadAsLargeInt()}) + addend.ReadAsLargeInt());
      return;
    case DataTypeFloat:
      total.WriteAsDouble(
          CheckedFloat((first ? 0 : static_cast<long double>(total.ReadAsDouble())) + addend.ReadAsDouble()));
      return;
    case DataTypeDecimal:
      // Adds scaled units, so decimals accumulate exactly, with no rounding from row to row.
      StoreUnits(Token,
                 (first ? 0 : TKDBWideUnits{total.ReadAsCurrency().Value}) + addend.ReadAsCurrency().Value);
      return;
    case DataTypeYearMonthInterval: {
      int64_t months =
          (first ? 0 : int64_t{total.ReadAsYearMonthInterval()}) + addend.ReadAsYearMonthInterval();
      // The range is checked on the wide sum before the cast, which would otherwise cut it to a
      // wrong number of months.
      if (months < INT32_MIN || months > INT32_MAX) RaiseResultOutOfRange(Token, IntToKStr(months));
      total.WriteAsYearMonthInterval(static_cast<int32_t>(months));
      return;
    }
    case DataTypeDayTimeInterval: {
      TKDBWideUnits mseconds =
          (first ? 0 : TKDBWideUnits{total.ReadAsDayTimeInterval()}) + addend.ReadAsDayTimeInterval();
      // The error is given the addend's text, since the sum at this point lies outside the 64-bit
      // range.
      if (mseconds < INT64_MIN || mseconds > INT64_MAX) RaiseResultOutOfRange(Token, addend.ReadAsString());
      total.WriteAsDayTimeInterval(static_cast<int64_t>(mseconds));
      return;
    }
    default:
      total.Assign(addend);
  }
}

// ---- Functions handed to hooks ----------------------------------------------------------------

template <void (TKDBExprEvaluator::*Hook)(TKDBExprToken*)>
void CallHook(TKDBExprEvaluator& Evaluator, TKDBExprToken* Token) {
  (Evaluator.*Hook)(Token);
}

// The query is evaluated first and the hook then writes the answer into Token from it.
// EvaluateToken is used here because EvaluateOperand would raise for a query token left without a
// value.
void HandleExists(TKDBExprEvaluator& Evaluator, TKDBExprToken* Token) {
  TKDBExprToken* query = RequiredArgument(Token, 0);
  Evaluator.EvaluateToken(query);
  Evaluator.EvaluateExists(query, Token);
}

}  // namespace

// Pure lookup from operator to handler, with no state. Null means the operator does not belong to
// this group, so the caller has to test the result before calling it.
TKDBEvalHandler ConditionalFunctionHandler(TKDBTokenOperator Operator) {
  switch (Operator) {
    case toCAST:
      return HandleCast;
    case toCOALESCE:
      return HandleCoalesce;
    case toIFNULL:
      return HandleIfNull;
    case toIIF:
      return HandleIif;
    case toNULLIF:
      return HandleNullIf;
    case toICASE:
      return HandleICase;
    case toAVG:
      return HandleAvg;
    case toSTDDEV:
      return HandleStdDev;
    case toRUNSUM:
      return HandleRunSum;
    case toEXISTS:
      return HandleExists;
    case toABORTED:
      // Each CallHook instance is an ordinary function with the handler's signature. The call goes
      // through a pointer to a virtual member, so it lands in the override of the evaluator's
      // actual class.
      return CallHook<&TKDBExprEvaluator::EvaluateAborted>;
    // These six share one hook, which gets nothing but the token and so has to tell them apart by
    // its operator.
    case toBOF:
    case toEOF:
    case toROWCOUNT:
    case toCOLCOUNT:
    case toCOLNAME:
    case toSENSITIVE:
      return CallHook<&TKDBExprEvaluator::EvaluateCursorFunction>;
    case toERRORCODE:
    case toERRORMSG:
      return CallHook<&TKDBExprEvaluator::EvaluateErrorFunction>;
    case toROWSAFFECTED:
      return CallHook<&TKDBExprEvaluator::EvaluateStatementFunction>;
    case toSTMTRESULT:
      return CallHook<&TKDBExprEvaluator::EvaluateStatementResult>;
    case toUDF:
      return CallHook<&TKDBExprEvaluator::EvaluateUDF>;
    // COUNT to SUMSQUARE are left to the hooks because they need the rows; AVG, STDDEV and RUNSUM
    // above only combine values that their argument tokens deliver.
    case toCOUNT:
      return CallHook<&TKDBExprEvaluator::EvaluateCount>;
    case toLIST:
      return CallHook<&TKDBExprEvaluator::EvaluateList>;
    case toMAX:
      return CallHook<&TKDBExprEvaluator::EvaluateMax>;
    case toMIN:
      return CallHook<&TKDBExprEvaluator::EvaluateMin>;
    case toSUM:
      return CallHook<&TKDBExprEvaluator::EvaluateSum>;
    case toSUMSQUARE:
      return CallHook<&TKDBExprEvaluator::EvaluateSumSquare>;
    case toCARDINALITY:
      return CallHook<&TKDBExprEvaluator::EvaluateCardinality>;
    case toCURCOMPUTER:
      return CallHook<&TKDBExprEvaluator::EvaluateCurrentComputer>;
    case toCURDATABASE:
      return CallHook<&TKDBExprEvaluator::EvaluateCurrentDatabase>;
    case toCURSESSIONID:
      return CallHook<&TKDBExprEvaluator::EvaluateCurrentSessionID>;
    case toCURUSER:
      return CallHook<&TKDBExprEvaluator::EvaluateCurrentUser>;
    case toCURVERSION:
      return CallHook<&TKDBExprEvaluator::EvaluateCurrentVersion>;
    case toINTRANS:
      return CallHook<&TKDBExprEvaluator::EvaluateInTransaction>;
    case toLASTIDENTITY:
      return CallHook<&TKDBExprEvaluator::EvaluateLastIdentity>;
    case toLOADINGUPDATES:
      return CallHook<&TKDBExprEvaluator::EvaluateLoadingUpdates>;
    case toOPERATION:
      return CallHook<&TKDBExprEvaluator::EvaluateOperation>;
    default:
      return nullptr;
  }
}

}  // namespace kdb::evaluator
