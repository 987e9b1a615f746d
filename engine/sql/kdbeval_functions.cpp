// Handlers of the built-in scalar functions that compute from their arguments alone:
// mathematics, text, date and time parts, and the current date, time and GUID. "Null in, null
// out" below means argument 0 is evaluated first and a null there makes the result null without
// evaluating anything else.
//
// Mathematical failures: the functions whose failure means "no value" (logarithms of 0 or of
// negatives, arc sine and cosine outside -1..1, the cotangent of 0, an exponential beyond the
// float range) give null; the others let the platform's floating-point error propagate.
#include <cmath>

#include "engine/base/kdbcommon_numeric.h"
#include "engine/base/kdbdatetime.h"
#include "engine/base/kdbstring.h"
#include "engine/sql/kdbeval_internal.h"
#include "platform/os/ossystem.h"

namespace kdb::evaluator {

namespace {

// Evaluates argument 0; a null makes the result null, and the answer is then nil.
TKDBValue* NullInNullOut(TKDBExprEvaluator& Evaluator, TKDBExprToken* Token) {
  // The pointer returned is the argument node's own value, not a copy. On nil the result is
  // already stored, so callers only have to return.
  TKDBValue& argument = Evaluator.EvaluateOperand(RequiredArgument(Token, 0));
  if (!argument.ReadNull()) return &argument;
  ResultOf(Token).WriteNull(true);
  return nullptr;
}

// ---- One-argument numeric functions -----------------------------------------------------------

using TFloatFunction = long double (*)(long double);

// Reads argument 0 as a float and applies Function. With NullOnFailure a floating-point error
// (raised, or a result that is not finite) makes the result null; otherwise the error
// propagates.
void ApplyFloatFunction(TKDBExprEvaluator& Evaluator, TKDBExprToken* Token, TFloatFunction Function,
                        bool NullOnFailure) {
  // LOG(0) and SQRT(-1) both raise in their function; LOG is registered with NullOnFailure and
  // gives null, SQRT is not and lets the error out.
  TKDBValue* argument = NullInNullOut(Evaluator, Token);
  if (argument == nullptr) return;
  long double x = argument->ReadAsDouble();
  double result = 0;
  try {
    // CheckedFloat runs inside the try, so a NaN or infinite result is treated like an error the
    // function raised itself.
    result = CheckedFloat(Function(x));
  } catch (const EMathError&) {
    if (!NullOnFailure) throw;
    ResultOf(Token).WriteNull(true);
    return;
  }
  // Stored outside the try, so an error from the write itself is not turned into a null.
  ResultOf(Token).WriteAsDouble(result);
}

// Zero and negatives are raised explicitly, because std::log by default answers them with minus
// infinity or NaN instead of an exception.
long double NaturalLog(long double X) {
  if (X == 0) throw EZeroDivide(std::string_view("Floating point division by zero"));
  if (X < 0) throw EInvalidOp(std::string_view("Invalid floating point operation"));
  return std::log(X);
}

// Raises for negatives before std::sqrt would answer with NaN.
long double SquareRoot(long double X) {
  if (X < 0) throw EInvalidOp(std::string_view("Invalid floating point operation"));
  return std::sqrt(X);
}

// Binds the function and its failure mode at compile time. Each instantiation is then a plain
// handler with the signature the function table stores.
template <TFloatFunction Function, bool NullOnFailure>
void FloatFunction(TKDBExprEvaluator& Evaluator, TKDBExprToken* Token) {
  ApplyFloatFunction(Evaluator, Token, Function, NullOnFailure);
}

// This and the next three wrappers pick the long double overload of the library function, which
// gives FloatFunction one definite function as its template argument.
long double ArcTangent(long double X) {
  return std::atan(X);
}
long double Cosine(long double X) {
  return std::cos(X);
}
long double Sine(long double X) {
  return std::sin(X);
}
// No range test is needed here: EXP(710) is beyond the largest double, and CheckedFloat catches it
// when narrowing. The handler is registered to give null then.
long double Exponential(long double X) {
  return std::exp(X);
}

// Both operators give a 64-bit integer: for -1.5 the ceiling is -1 and the floor -2. Any operator
// other than toCEILING is taken as the floor.
void HandleCeilingFloor(TKDBExprEvaluator& Evaluator, TKDBExprToken* Token) {
  TKDBValue* argument = NullInNullOut(Evaluator, Token);
  if (argument == nullptr) return;
  long double x = argument->ReadAsDouble();
  ResultOf(Token).WriteAsLargeInt(Token->ReadTokenOperator() == toCEILING ? CalcCeiling(x) : CalcFloor(x));
}

void HandleSign(TKDBExprEvaluator& Evaluator, TKDBExprToken* Token) {
  TKDBValue* argument = NullInNullOut(Evaluator, Token);
  if (argument == nullptr) return;
  // NaN needs its own test below, since both comparisons are false for it and the sign would come
  // out as 0.
  double x = argument->ReadAsDouble();
  TKDBValue& result = ResultOf(Token);
  if (std::isnan(x))
    result.WriteNull(true);
  else
    result.WriteAsInteger(x < 0 ? -1 : (x > 0 ? 1 : 0));
}

// ---- Two-argument and argument-less numeric functions -----------------------------------------

void HandleATan2Power(TKDBExprEvaluator& Evaluator, TKDBExprToken* Token) {
  // Both arguments are evaluated before either is tested for null, so an error in the second
  // surfaces even when the first is null.
  TKDBValue& first = Evaluator.EvaluateOperand(RequiredArgument(Token, 0));
  TKDBValue& second = Evaluator.EvaluateOperand(RequiredArgument(Token, 1));
  TKDBValue& result = ResultOf(Token);
  if (first.ReadNull() || second.ReadNull()) {
    result.WriteNull(true);
    return;
  }
  // A result that is NaN or infinite raises through CheckedFloat; these two functions do not turn
  // failures into null.
  long double a = first.ReadAsDouble(), b = second.ReadAsDouble();
  result.WriteAsDouble(
      CheckedFloat(Token->ReadTokenOperator() == toATAN2 ? CalcATan2(a, b) : CalcPower(a, b)));
}

void HandlePi(TKDBExprEvaluator&, TKDBExprToken* Token) {
  ResultOf(Token).WriteAsDouble(3.141592653589793);
}

void HandleRand(TKDBExprEvaluator& Evaluator, TKDBExprToken* Token) {
  TKDBValue& result = ResultOf(Token);
  // With one non-null argument the result comes from RandomBelow, still stored as a float. Without
  // an argument, or with a null one, control falls through to the fraction between 0 and 1.
  if (Token->ReadNumArguments() == 1) {
    TKDBValue& range = Evaluator.EvaluateOperand(RequiredArgument(Token, 0));
    if (!range.ReadNull()) {
      // A range of 0 or below has no member but 0.
      int32_t n = range.ReadAsInteger();
      result.WriteAsDouble(n > 0 ? os::RandomBelow(static_cast<uint32_t>(n)) : 0);
      return;
    }
  }
  // 53 random bits make every double of [0, 1) on the grid of 2^-53 equally likely.
  uint64_t bits = (uint64_t{os::Random().Next()} << 21) ^ (os::Random().Next() >> 11);
  // The mask keeps 53 bits, which a double holds exactly, and the divisor is 2^53. The largest
  // result is therefore (2^53 - 1) / 2^53, still below 1.
  result.WriteAsDouble(static_cast<double>(bits & ((uint64_t{1} << 53) - 1)) / 9007199254740992.0);
}

// Works in the argument's own type. Where the lowest value has no positive counterpart, the
// negation is done in a wider type or the value is tested beforehand.
void HandleAbs(TKDBExprEvaluator& Evaluator, TKDBExprToken* Token) {
  TKDBValue* argument = NullInNullOut(Evaluator, Token);
  if (argument == nullptr) return;
  TKDBValue& result = ResultOf(Token);
  switch (argument->ReadDataType()) {
    case DataTypeSmallInt: {
      // 16-bit: -32768 stays -32768.
      int32_t value = argument->ReadAsSmallInt();
      // The negation runs in 32 bits and gives 32768 for the lowest value; the cast through
      // uint16_t wraps that back to -32768 instead of raising.
      result.WriteAsSmallInt(static_cast<int16_t>(static_cast<uint16_t>(value < 0 ? -value : value)));
      return;
    }
    case DataTypeInteger: {
      // Read into 64 bits so that negating -2147483648 gives 2147483648, which StoreChecked32 then
      // refuses.
      int64_t value = argument->ReadAsInteger();
      StoreChecked32(result, value < 0 ? -value : value);
      return;
    }
    case DataTypeBigInt: {
      // Widened to 128 bits for the same reason: the lowest 64-bit value can be negated and is
      // then refused by StoreChecked64.
      TKDBWideUnits value = argument->ReadAsLargeInt();
      StoreChecked64(result, value < 0 ? -value : value);
      return;
    }
    case DataTypeFloat:
      result.WriteAsDouble(std::fabs(argument->ReadAsDouble()));
      return;
    case DataTypeDecimal: {
      // The units are negated in 128 bits, and StoreUnits tests the range before it narrows them.
      TKDBWideUnits units = argument->ReadAsCurrency().Value;
      StoreUnits(Token, units < 0 ? -units : units);
      return;
    }
    case DataTypeYearMonthInterval: {
      int64_t months = argument->ReadAsYearMonthInterval();
      // True only for -2147483648, whose negation fits the 64-bit variable but not the 32-bit
      // result. The error quotes the argument, as the result cannot be stored.
      if (-months > INT32_MAX) RaiseResultOutOfRange(Token, argument->ReadAsString());
      result.WriteAsYearMonthInterval(static_cast<int32_t>(months < 0 ? -months : months));
      return;
    }
    case DataTypeDayTimeInterval: {
      int64_t mseconds = argument->ReadAsDayTimeInterval();
      // No wider type is used here, so the one value that cannot be negated is tested before the
      // negation, which would be undefined for it.
      if (mseconds == INT64_MIN) RaiseResultOutOfRange(Token, argument->ReadAsString());
      result.WriteAsDayTimeInterval(mseconds < 0 ? -mseconds : mseconds);
      return;
    }
    default:
      result.Assign(*argument);
  }
}

void HandleRoundTruncate(TKDBExprEvaluator& Evaluator, TKDBExprToken* Token) {
  TKDBValue* argument = NullInNullOut(Evaluator, Token);
  if (argument == nullptr) return;
  int32_t places = 0;
  // The number of places is optional and defaults to 0. It is evaluated for each argument type, so
  // an error in it surfaces even for integers, which do not use it.
  if (TKDBExprToken* placesToken = Token->ReadArgument(1))
    places = Evaluator.EvaluateOperand(placesToken).ReadAsInteger();
  bool round = Token->ReadTokenOperator() == toROUND;
  TKDBValue& result = ResultOf(Token);
  // Floats and decimals have separate helpers, so a decimal is rounded as a Currency and does not
  // pass through a double.
  switch (argument->ReadDataType()) {
    case DataTypeFloat: {
      double x = argument->ReadAsDouble();
      result.WriteAsDouble(round ? RoundDouble(places, x) : TruncateDouble(places, x));
      return;
    }
    case DataTypeDecimal: {
      Currency x = argument->ReadAsCurrency();
      result.WriteAsCurrency(round ? RoundCurrency(places, x) : TruncateCurrency(places, x));
      return;
    }
    default:
      // Integers have nothing to round.
      result.Assign(*argument);
  }
}

// ---- Text -------------------------------------------------------------------------------------

// The longest text a value can hold: its stream counts bytes in 32 bits, two per character.
constexpr int64_t kMaxTextLength = (INT32_MAX - 4) / 2;

// Characters from the 1-based Start, at most Count of them; out-of-range parts are empty.
KString Slice(const KString& Text, int64_t Start, int64_t Count) {
  // Start is raised to 1 without shortening Count, so position -2 with count 3 on "abcdef" gives
  // "abc". Position 5 with count 10 is limited to the 6 - 5 + 1 = 2 characters left and gives
  // "ef".
  int64_t length = static_cast<int64_t>(Text.size());
  if (Start < 1) Start = 1;
  // Also keeps substr within bounds, as it throws for a position past the end of the text.
  if (Count <= 0 || Start > length) return KString();
  return Text.substr(static_cast<size_t>(Start - 1),
                     static_cast<size_t>(std::min(Count, length - Start + 1)));
}

void HandleConcat(TKDBExprEvaluator& Evaluator, TKDBExprToken* Token) {
  TKDBValue& first = Evaluator.EvaluateOperand(RequiredArgument(Token, 0));
  TKDBValue& second = Evaluator.EvaluateOperand(RequiredArgument(Token, 1));
  TKDBValue& result = ResultOf(Token);
  // A null on either side makes the whole result null; it is not treated as an empty text.
  if (first.ReadNull() || second.ReadNull())
    result.WriteNull(true);
  else
    result.WriteAsString(first.ReadAsString() + second.ReadAsString());
}

void HandleLeftRight(TKDBExprEvaluator& Evaluator, TKDBExprToken* Token) {
  TKDBValue* text = NullInNullOut(Evaluator, Token);
  if (text == nullptr) return;
  // The count is evaluated only once the text is known not to be null. For LEFT, a count of 0 or
  // below gives an empty text through Slice.
  int32_t count = Evaluator.EvaluateOperand(RequiredArgument(Token, 1)).ReadAsInteger();
  KString value = text->ReadAsString();
  if (Token->ReadTokenOperator() == toLEFT)
    ResultOf(Token).WriteAsString(Slice(value, 1, count));
  else
    ResultOf(Token).WriteAsString(RightStr(value, count));
}

void HandleSubstring(TKDBExprEvaluator& Evaluator, TKDBExprToken* Token) {
  TKDBValue* text = NullInNullOut(Evaluator, Token);
  if (text == nullptr) return;
  KString value = text->ReadAsString();
  int64_t start = Evaluator.EvaluateOperand(RequiredArgument(Token, 1)).ReadAsInteger();
  if (start < 1) start = 1;
  // Without a length argument the rest of the text is taken: from position 3 of "abcdef" that is 6
  // - 3 + 1 = 4 characters, "cdef". A start past the end makes the count 0 or negative, and Slice
  // then returns an empty text.
  int64_t count = static_cast<int64_t>(value.size()) - start + 1;
  if (TKDBExprToken* lengthToken = Token->ReadArgument(2))
    count = Evaluator.EvaluateOperand(lengthToken).ReadAsInteger();
  ResultOf(Token).WriteAsString(Slice(value, start, count));
}

void HandleLength(TKDBExprEvaluator& Evaluator, TKDBExprToken* Token) {
  // Evaluated directly and not through NullInNullOut, which would store a null where this function
  // gives 0.
  TKDBValue& argument = Evaluator.EvaluateOperand(RequiredArgument(Token, 0));
  // Characters of text (a fixed value's whole defined length), bytes of bytes; 0 for null and
  // for other types.
  bool measured = argument.IsTextType() || argument.IsBytesType();
  ResultOf(Token).WriteAsInteger(!argument.ReadNull() && measured ? argument.ReadLength() : 0);
}

void HandleCase(TKDBExprEvaluator& Evaluator, TKDBExprToken* Token) {
  TKDBValue* text = NullInNullOut(Evaluator, Token);
  if (text == nullptr) return;
  // The collation is that of the argument, not of the result node. Argument 0 cannot be missing
  // here, because NullInNullOut has already required it.
  int32_t collation = Token->ReadArgument(0)->ReadCollation();
  KString value = text->ReadAsString();
  ResultOf(Token).WriteAsString(Token->ReadTokenOperator() == toLOWER
                                    ? LowerCaseByCollation(collation, value)
                                    : UpperCaseByCollation(collation, value));
}

void HandlePosOccurs(TKDBExprEvaluator& Evaluator, TKDBExprToken* Token) {
  TKDBValue& sub = Evaluator.EvaluateOperand(RequiredArgument(Token, 0));
  TKDBValue& text = Evaluator.EvaluateOperand(RequiredArgument(Token, 1));
  TKDBValue& result = ResultOf(Token);
  // A null text to search in gives 0 and not null. A null search text is handled as an empty one.
  if (text.ReadNull()) {
    result.WriteAsInteger(0);
    return;
  }
  KString subText = sub.ReadNull() ? KString() : sub.ReadAsString();
  KString value = text.ReadAsString();
  result.WriteAsInteger(Token->ReadTokenOperator() == toPOS ? SubStrPos(subText, value)
                                                            : CountSubStr(subText, value));
}

// Only the first character of the quote argument is used; the rest of a longer text is ignored.
void HandleQuotedStr(TKDBExprEvaluator& Evaluator, TKDBExprToken* Token) {
  TKDBValue* text = NullInNullOut(Evaluator, Token);
  if (text == nullptr) return;
  char16_t quote = u'\'';
  if (TKDBExprToken* quoteToken = Token->ReadArgument(1)) {
    TKDBValue& quoteValue = Evaluator.EvaluateOperand(quoteToken);
    // An empty or null quote text keeps the apostrophe.
    KString quoteText = quoteValue.ReadNull() ? KString() : quoteValue.ReadAsString();
    if (!quoteText.empty()) quote = quoteText.front();
  }
  ResultOf(Token).WriteAsString(QuoteText(text->ReadAsString(), quote));
}

void HandleRepeatStr(TKDBExprEvaluator& Evaluator, TKDBExprToken* Token) {
  TKDBValue* text = NullInNullOut(Evaluator, Token);
  if (text == nullptr) return;
  int32_t count = Evaluator.EvaluateOperand(RequiredArgument(Token, 1)).ReadAsInteger();
  KString value = text->ReadAsString();
  // The product is formed in 64 bits and tested before anything is built. The limit is 1073741821
  // characters, so a text of 1,000,000 characters repeated 2,000 times is refused. Counts of 0 or
  // below skip the test. The message quotes at most 20 characters of the text.
  if (count > 0 && static_cast<int64_t>(value.size()) * count > kMaxTextLength)
    RaiseResultOutOfRange(
        Token, u"REPEAT(" + QuoteText(value.substr(0, 20), u'\'') + u", " + IntToKStr(count) + u")");
  ResultOf(Token).WriteAsString(RepeatText(value, count));
}

// The arguments come as search text, replacement, source. All three are evaluated before the null
// test, and a null in any of them makes the result null.
void HandleReplace(TKDBExprEvaluator& Evaluator, TKDBExprToken* Token) {
  TKDBValue& oldText = Evaluator.EvaluateOperand(RequiredArgument(Token, 0));
  TKDBValue& newText = Evaluator.EvaluateOperand(RequiredArgument(Token, 1));
  TKDBValue& source = Evaluator.EvaluateOperand(RequiredArgument(Token, 2));
  TKDBValue& result = ResultOf(Token);
  if (oldText.ReadNull() || newText.ReadNull() || source.ReadNull()) {
    result.WriteNull(true);
    return;
  }
  KString pattern = oldText.ReadAsString(), replacement = newText.ReadAsString(),
          value = source.ReadAsString();
  // Only a replacement longer than the pattern can make the text grow. Replacing "X" by "---" in
  // "aXbX" gives 4 + 2 * (3 - 1) = 8 characters. An empty pattern skips the estimate.
  if (!pattern.empty() && replacement.size() > pattern.size()) {
    // Each occurrence grows the text; refuse what no value could hold before building it.
    int64_t grown =
        static_cast<int64_t>(value.size()) + static_cast<int64_t>(CountSubStr(pattern, value)) *
                                                 static_cast<int64_t>(replacement.size() - pattern.size());
    if (grown > kMaxTextLength)
      RaiseResultOutOfRange(Token, u"REPLACE(" + QuoteText(pattern.substr(0, 20), u'\'') + u", ...)");
  }
  result.WriteAsString(ReplaceText(value, pattern, replacement, false));
}

// Argument 0 holds the characters to remove and argument 1 the text. Only a null text makes the
// result null.
void HandleTrim(TKDBExprEvaluator& Evaluator, TKDBExprToken* Token) {
  TKDBValue& characters = Evaluator.EvaluateOperand(RequiredArgument(Token, 0));
  TKDBValue& text = Evaluator.EvaluateOperand(RequiredArgument(Token, 1));
  TKDBValue& result = ResultOf(Token);
  if (text.ReadNull()) {
    result.WriteNull(true);
    return;
  }
  KString value = text.ReadAsString();
  // An empty or null characters text removes nothing.
  KString trimmed = characters.ReadNull() ? KString() : characters.ReadAsString();
  TKDBTokenOperator op = Token->ReadTokenOperator();
  // One character goes to the character helpers, a longer text to the string helpers, and an empty
  // one leaves the value as it is. The last branch of each choice serves toTRIMTRAILING, the third
  // operator registered for this handler.
  if (trimmed.size() == 1) {
    char16_t ch = trimmed.front();
    value = op == toTRIMBOTH      ? TrimChar(value, ch)
            : op == toTRIMLEADING ? TrimLeftChar(value, ch)
                                  : TrimRightChar(value, ch);
  } else if (!trimmed.empty()) {
    value = op == toTRIMBOTH      ? TrimStr(value, trimmed)
            : op == toTRIMLEADING ? TrimLeftStr(value, trimmed)
                                  : TrimRightStr(value, trimmed);
  }
  result.WriteAsString(value);
}

// ---- Date and time parts ----------------------------------------------------------------------

// The part of a DATE, TIME, TIMESTAMP or interval that the operator names; False when the
// argument has no such part.
bool ExtractPart(TKDBTokenOperator Operator, TKDBValue& Argument, int64_t& Part) {
  // Part has a meaning only when the answer is true; on false it may be untouched or hold a
  // filler, and HandleExtract ignores it.
  int32_t type = Argument.ReadDataType();
  if (type == DataTypeYearMonthInterval) {
    TKDBYearMonthParts parts;
    // The interval's subtype goes into the decoding along with the count, here and for day-time
    // intervals below.
    DecodeYearMonthInterval(Argument.ReadAsYearMonthInterval(), Argument.ReadSubType(), parts);
    if (Operator == toEXTRACTYEAR) Part = parts.Years;
    if (Operator == toEXTRACTMONTH) Part = parts.Months;
    return Operator == toEXTRACTYEAR || Operator == toEXTRACTMONTH;
  }
  if (type == DataTypeDayTimeInterval) {
    TKDBDayTimeParts parts;
    DecodeDayTimeInterval(Argument.ReadAsDayTimeInterval(), Argument.ReadSubType(), parts);
    // Day of week, day of year and week need a calendar date, so for an interval they end in the
    // default and give no part.
    switch (Operator) {
      case toEXTRACTDAY:
        Part = parts.Days;
        return true;
      case toEXTRACTHOUR:
        Part = parts.Hours;
        return true;
      case toEXTRACTMINUTE:
        Part = parts.Minutes;
        return true;
      case toEXTRACTSECOND:
        Part = parts.Seconds;
        return true;
      case toEXTRACTMSECOND:
        Part = parts.MSeconds;
        return true;
      default:
        return false;
    }
  }
  // A TIMESTAMP has both halves, a DATE or TIME only one, and any other type neither. The hour of
  // a DATE is thus reported as absent, and its extraction gives null and not 0.
  bool hasDate = type == DataTypeDate || type == DataTypeTimeStamp;
  bool hasTime = type == DataTypeTime || type == DataTypeTimeStamp;
  // The 0 for a type without a date is only a filler; the uses of date below are guarded by
  // hasDate, as those of time are by hasTime.
  int32_t date = type == DataTypeDate        ? Argument.ReadAsDate()
                 : type == DataTypeTimeStamp ? TimeStampToDate(Argument.ReadAsTimeStamp())
                                             : 0;
  int32_t time = type == DataTypeTime        ? Argument.ReadAsTime()
                 : type == DataTypeTimeStamp ? TimeStampToTime(Argument.ReadAsTimeStamp())
                                             : 0;
  TKDBDateParts dateParts;
  TKDBTimeParts timeParts;
  if (hasDate) DecodeDate(date, dateParts);
  if (hasTime) DecodeTime(time, timeParts);
  switch (Operator) {
    case toEXTRACTYEAR:
      Part = dateParts.Year;
      return hasDate;
    case toEXTRACTMONTH:
      Part = dateParts.Month;
      return hasDate;
    case toEXTRACTDAY:
      Part = dateParts.Day;
      return hasDate;
    case toEXTRACTDAYOFWEEK:
      // The calendar function is called only for a real date, never for the filler 0.
      Part = hasDate ? DayOfWeek(date) : 0;
      return hasDate;
    case toEXTRACTDAYOFYEAR:
      Part = hasDate ? DayOfYear(date) : 0;
      return hasDate;
    case toEXTRACTWEEK:
      Part = hasDate ? WeekOfYear(date) : 0;
      return hasDate;
    case toEXTRACTHOUR:
      Part = timeParts.Hour;
      return hasTime;
    case toEXTRACTMINUTE:
      Part = timeParts.Minute;
      return hasTime;
    case toEXTRACTSECOND:
      Part = timeParts.Second;
      return hasTime;
    case toEXTRACTMSECOND:
      Part = timeParts.MSecond;
      return hasTime;
    default:
      return false;
  }
}

// One handler serves all the extract operators; ExtractPart tells them apart by the token's
// operator.
void HandleExtract(TKDBExprEvaluator& Evaluator, TKDBExprToken* Token) {
  TKDBValue* argument = NullInNullOut(Evaluator, Token);
  if (argument == nullptr) return;
  int64_t part = 0;
  // A part the argument does not have gives null rather than a stale result.
  if (ExtractPart(Token->ReadTokenOperator(), *argument, part))
    ResultOf(Token).WriteAsLargeInt(part);
  else
    ResultOf(Token).WriteNull(true);
}

// ---- Current values ---------------------------------------------------------------------------

void HandleCurrent(TKDBExprEvaluator&, TKDBExprToken* Token) {
  // The parser's UTC form has one argument.
  bool utc = Token->ReadNumArguments() == 1;
  TKDBValue& result = ResultOf(Token);
  // The default branch is the timestamp, the third operator registered for this handler. The
  // current value is requested anew at each evaluation of the node.
  switch (Token->ReadTokenOperator()) {
    case toCURDATE:
      result.WriteAsDate(CurrentDate(utc));
      break;
    case toCURTIME:
      result.WriteAsTime(CurrentTime(utc));
      break;
    default:
      result.WriteAsTimeStamp(CurrentTimeStamp(utc));
      break;
  }
}

// Requests a new GUID at each evaluation, so evaluating the node again replaces the earlier text.
void HandleCurrentGUID(TKDBExprEvaluator&, TKDBExprToken* Token) {
  ResultOf(Token).WriteAsString(NewGUIDString());
}

}  // namespace

// Called through FunctionHandler while the function table is built, not during evaluation.
// Handlers shared by several operators read the operator again from the token and often treat the
// last one as the else case, so an operator added to a shared group needs its own branch in the
// handler.
TKDBEvalHandler ScalarFunctionHandler(TKDBTokenOperator Operator) {
  switch (Operator) {
    case toACOS:
      // The second template argument is NullOnFailure: true turns a mathematical error into a
      // null, false lets it propagate.
      return FloatFunction<CalcACos, true>;
    case toASIN:
      return FloatFunction<CalcASin, true>;
    case toATAN:
      return FloatFunction<ArcTangent, false>;
    case toCOS:
      return FloatFunction<Cosine, false>;
    case toCOT:
      return FloatFunction<CalcCot, true>;
    case toDEGREES:
      return FloatFunction<CalcDegrees, false>;
    case toEXP:
      return FloatFunction<Exponential, true>;
    case toLOG:
      return FloatFunction<NaturalLog, true>;
    case toLOG10:
      return FloatFunction<CalcLog10, true>;
    case toRADIANS:
      return FloatFunction<CalcRadians, false>;
    case toSIN:
      return FloatFunction<Sine, false>;
    case toSQRT:
      return FloatFunction<SquareRoot, false>;
    case toTAN:
      return FloatFunction<CalcTan, false>;
    case toCEILING:
    case toFLOOR:
      return HandleCeilingFloor;
    case toSIGN:
      return HandleSign;
    case toATAN2:
    case toPOWER:
      return HandleATan2Power;
    case toPI:
      return HandlePi;
    case toRAND:
      return HandleRand;
    case toABS:
      return HandleAbs;
    case toROUND:
    case toTRUNCATE:
      return HandleRoundTruncate;
    case toCONCAT:
      return HandleConcat;
    case toLEFT:
    case toRIGHT:
      return HandleLeftRight;
    case toSUBSTRING:
      return HandleSubstring;
    case toLENGTH:
      return HandleLength;
    case toLOWER:
    case toUPPER:
      return HandleCase;
    case toPOS:
    case toOCCURS:
      return HandlePosOccurs;
    case toQUOTEDSTR:
      return HandleQuotedStr;
    case toREPEATSTR:
      return HandleRepeatStr;
    case toREPLACE:
      return HandleReplace;
    case toTRIMBOTH:
    case toTRIMLEADING:
    case toTRIMTRAILING:
      return HandleTrim;
    case toEXTRACTDAY:
    case toEXTRACTDAYOFWEEK:
    case toEXTRACTDAYOFYEAR:
    case toEXTRACTHOUR:
    case toEXTRACTMINUTE:
    case toEXTRACTMONTH:
    case toEXTRACTMSECOND:
    case toEXTRACTSECOND:
    case toEXTRACTWEEK:
    case toEXTRACTYEAR:
      return HandleExtract;
    case toCURDATE:
    case toCURTIME:
    case toCURTIMESTAMP:
      return HandleCurrent;
    case toCURGUID:
      return HandleCurrentGUID;
    // Not an error here: FunctionHandler goes on to ask ConditionalFunctionHandler about the
    // operator.
    default:
      return nullptr;
  }
}

}  // namespace kdb::evaluator
