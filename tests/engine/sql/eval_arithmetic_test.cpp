// Arithmetic operators: the numeric domains (wrapping integers, DECIMAL units, floats), the
// null rule, division and MOD by zero, overflow caught by the result's type, unary minus, and
// date, time and interval arithmetic.

#include "engine/base/kdberror.h"
#include "tests/engine/sql/eval_helpers.h"

using namespace kdb;
using namespace kdb::testing_eval;

namespace {

// The derived class adds nothing to EvalTest; it gives these tests their own suite name and shares
// the evaluator and helpers of the base.
class Arithmetic : public EvalTest {};

TEST_F(Arithmetic, NumbersByDomain) {
  // Each case holds a name, a function that builds the tree, and the expected value as text. The
  // result type is given by hand because no step here derives it from the operands. In the
  // half-away case, -0.0001 is -1 unit, halved to -0.5 and rounded to -1 unit, which is -0.0001
  // again.
  Check({
      {"smallint + integer in 32 bits",
       [] { return Binary(toADD, C(u"7", DataTypeSmallInt), Int(5), DataTypeInteger); }, u"12"},
      {"bigint domain",
       [] { return Binary(toMUL, C(u"3000000000", DataTypeBigInt), Int(3), DataTypeBigInt); }, u"9000000000"},
      {"float with integer", [] { return Binary(toSUB, Flt(u"2.5"), Int(1), DataTypeFloat); }, u"1.5"},
      {"decimal with integer in units",
       [] { return Binary(toADD, Dec(u"1.25", 2), Int(2), DataTypeDecimal, 0, 2); }, u"3.25"},
      {"decimal times decimal rounds to the unit",
       [] { return Binary(toMUL, Dec(u"1.50", 2), Dec(u"1.50", 2), DataTypeDecimal, 0, 4); }, u"2.25"},
      {"decimal times integer", [] { return Binary(toMUL, Int(3), Dec(u"0.3333"), DataTypeDecimal, 0, 4); },
       u"0.9999"},
      {"decimal with float is floating", [] { return Binary(toMUL, Dec(u"0.5"), Flt(u"3"), DataTypeFloat); },
       u"1.5"},
      {"integer / integer into a FLOAT", [] { return Binary(toDIV, Int(7), Int(2), DataTypeFloat); }, u"3.5"},
      {"integer / integer into an INTEGER truncates",
       [] { return Binary(toDIV, Int(7), Int(2), DataTypeInteger); }, u"3"},
      {"decimal / decimal in units",
       [] { return Binary(toDIV, Dec(u"10.00", 2), Dec(u"3.00", 2), DataTypeDecimal, 0, 4); }, u"3.3333"},
      {"decimal result scale applies after the quotient",
       [] { return Binary(toDIV, Dec(u"10.00", 2), Dec(u"3.00", 2), DataTypeDecimal, 0, 2); }, u"3.33"},
      {"integer / decimal", [] { return Binary(toDIV, Int(1), Dec(u"8"), DataTypeDecimal, 0, 4); }, u"0.125"},
      {"decimal / integer rounds half away",
       [] { return Binary(toDIV, Dec(u"-0.0001"), Int(2), DataTypeDecimal, 0, 4); }, u"-0.0001"},
      {"decimal / float", [] { return Binary(toDIV, Dec(u"1"), Flt(u"4"), DataTypeFloat); }, u"0.25"},
  });
}

// A zero divisor yields NULL instead of an error in the integer, float, decimal and interval
// domains, and a NULL on either side yields NULL as well.
TEST_F(Arithmetic, NullOperandsAndZeroDivisorsGiveNull) {
  // The float case matters separately, since plain IEEE division would give infinity for 1.5 / 0.
  // The decimal zero is written 0.00 to show that its scale does not hide it.
  Check({
      {"null left", [] { return Binary(toADD, Null(), Int(1), DataTypeInteger); }, u"<null>"},
      {"null right", [] { return Binary(toMUL, Int(1), Null(), DataTypeInteger); }, u"<null>"},
      {"integer / 0", [] { return Binary(toDIV, Int(7), Int(0), DataTypeFloat); }, u"<null>"},
      {"float / 0.0", [] { return Binary(toDIV, Flt(u"1.5"), Flt(u"0"), DataTypeFloat); }, u"<null>"},
      {"decimal / decimal 0", [] { return Binary(toDIV, Dec(u"1"), Dec(u"0.00", 2), DataTypeDecimal); },
       u"<null>"},
      {"interval / 0",
       [] {
         // The divisor is a plain integer while the dividend is an interval, so this pair needs
         // the zero test of its own domain.
         return Binary(toDIV, C(u"3", DataTypeDayTimeInterval, IntervalHour), Int(0), DataTypeDayTimeInterval,
                       IntervalHour);
       },
       u"<null>"},
      {"MOD 0", [] { return Binary(toMOD, Int(7), Int(0), DataTypeInteger); }, u"<null>"},
      {"MOD null", [] { return Binary(toMOD, Null(), Int(3), DataTypeInteger); }, u"<null>"},
  });
}

// The sign follows the dividend: -7 is 3 * -2 with -1 left, and 7 is -3 * -2 with 1 left.
TEST_F(Arithmetic, ModTruncatesTowardZero) {
  // For the lowest integer, dividing by -1 gives 2147483648, which does not fit in 32 bits. C++
  // leaves the remainder undefined there and common processors trap, so the answer 0 has to be
  // reached without that division. The bigint pair works out as 7 * 1428571428 = 9999999996,
  // leaving 5.
  Check({
      {"-7 MOD 3", [] { return Binary(toMOD, Int(-7), Int(3), DataTypeInteger); }, u"-1"},
      {"7 MOD -3", [] { return Binary(toMOD, Int(7), Int(-3), DataTypeInteger); }, u"1"},
      {"lowest integer MOD -1 does not trap",
       [] { return Binary(toMOD, Int(-2147483648), Int(-1), DataTypeInteger); }, u"0"},
      {"lowest bigint MOD -1 does not trap",
       [] { return Binary(toMOD, C(u"-9223372036854775808", DataTypeBigInt), Int(-1), DataTypeBigInt); },
       u"0"},
      {"bigint pair", [] { return Binary(toMOD, C(u"10000000001", DataTypeBigInt), Int(7), DataTypeBigInt); },
       u"5"},
      {"interval MOD interval",
       [] {
         // Both sides are days, so 7 = 2 * 3 + 1 leaves one day.
         return Binary(toMOD, C(u"7", DataTypeDayTimeInterval, IntervalDay),
                       C(u"3", DataTypeDayTimeInterval, IntervalDay), DataTypeDayTimeInterval, IntervalDay);
       },
       u"1"},
      {"interval MOD integer counts in the interval's field",
       [] {
         // The integer takes the unit of the interval, so this is 7 days modulo 4 days. Read as 4
         // seconds instead, it would divide the 604800 seconds evenly and give 0.
         return Binary(toMOD, C(u"7", DataTypeDayTimeInterval, IntervalDay), Int(4), DataTypeDayTimeInterval,
                       IntervalDay);
       },
       u"3"},
  });
}

// The smallint is -32767 on purpose: its negation, 32767, is the largest value that fits. The
// lowest values of each type, which have no positive counterpart, are covered by the overflow
// test.
TEST_F(Arithmetic, UnaryMinus) {
  Check({
      {"smallint", [] { return Unary(toNEGATE, C(u"-32767", DataTypeSmallInt), DataTypeSmallInt); },
       u"32767"},
      {"integer", [] { return Unary(toNEGATE, Int(5), DataTypeInteger); }, u"-5"},
      {"float", [] { return Unary(toNEGATE, Flt(u"1.5"), DataTypeFloat); }, u"-1.5"},
      {"decimal", [] { return Unary(toNEGATE, Dec(u"2.25", 2), DataTypeDecimal, 0, 2); }, u"-2.25"},
      {"interval",
       [] {
         // The interval keeps its type and its field, so two years become minus two years and not
         // a count of months.
         return Unary(toNEGATE, C(u"2", DataTypeYearMonthInterval, IntervalYear), DataTypeYearMonthInterval,
                      IntervalYear);
       },
       u"-2"},
      {"null", [] { return Unary(toNEGATE, Null(), DataTypeInteger); }, u"<null>"},
  });
}

// The limit may be broken by the operands' domain or by the result type, and both have to end in
// the same kind of error, not in a wrapped number.
TEST_F(Arithmetic, OverflowOfTheResultTypeIsARangeError) {
  struct ErrorCase {
    const char* Name;
    std::function<TKDBExprToken*()> Build;
  };
  // 30000 + 10000 is fine in 32 bits but exceeds the smallint limit of 32767. In contrast 65536 *
  // 65536 = 4294967296 would fit its BIGINT result, yet it must fail because two integers are
  // multiplied in 32 bits. Widening the result type alone does not widen the calculation.
  for (const ErrorCase& c : {
           ErrorCase{
               "smallint result receiving 40000",
               [] { return Binary(toADD, C(u"30000", DataTypeSmallInt), Int(10000), DataTypeSmallInt); }},
           ErrorCase{"decimal units beyond 64 bits",
                     [] {
                       // Each operand fits on its own: with four decimals it is
                       // 9000000000000000000 units, below the 64-bit limit of 9223372036854775807.
                       // Only the product overflows, so the error cannot come from reading the
                       // constants.
                       return Binary(toMUL, Dec(u"900000000000000"), Dec(u"900000000000000"), DataTypeDecimal,
                                     0, 4);
                     }},
           ErrorCase{"negating the lowest decimal",
                     [] { return Unary(toNEGATE, Dec(u"-922337203685477.5808"), DataTypeDecimal); }},
           ErrorCase{"float quotient into an INTEGER out of range",
                     [] { return Binary(toDIV, Flt(u"1e300"), Int(1), DataTypeInteger); }},
           ErrorCase{"negated lowest smallint",
                     [] { return Unary(toNEGATE, C(u"-32768", DataTypeSmallInt), DataTypeSmallInt); }},
           ErrorCase{"negated lowest integer",
                     [] { return Unary(toNEGATE, Int(-2147483648), DataTypeInteger); }},
           ErrorCase{"integer sum beyond 32 bits",
                     [] { return Binary(toADD, Int(2147483647), Int(1), DataTypeInteger); }},
           ErrorCase{"integer product beyond 32 bits",
                     [] { return Binary(toMUL, Int(65536), Int(65536), DataTypeBigInt); }},
           ErrorCase{"bigint sum beyond 64 bits",
                     [] {
                       // The left operand is the highest 64-bit value, so adding 1 is the smallest
                       // step that overflows.
                       return Binary(toADD, C(u"9223372036854775807", DataTypeBigInt), Int(1),
                                     DataTypeBigInt);
                     }},
           ErrorCase{
               "negated lowest bigint",
               [] { return Unary(toNEGATE, C(u"-9223372036854775808", DataTypeBigInt), DataTypeBigInt); }},
           ErrorCase{"date beyond the last valid day",
                     [] {
                       // The start is a valid date in year 99999 and two more years leave the
                       // calendar's range, so the error comes from the sum and not from the
                       // literal.
                       return Binary(toADD, C(u"99999-12-31", DataTypeDate),
                                     C(u"2", DataTypeYearMonthInterval, IntervalYear), DataTypeDate);
                     }},
       }) {
    // The trace puts the case's name on failures raised further down, which would otherwise not
    // tell which tree they belong to.
    SCOPED_TRACE(c.Name);
    try {
      Eval(c.Build());
      // ADD_FAILURE records the failure and lets the loop go on, so the remaining cases still run.
      ADD_FAILURE() << "no error";
    } catch (const EKDBException& e) {
      EXPECT_EQ(e.ErrorCode(), ValueErrorCode);
      // The same code is also used for unsuitable operand pairs, so the message is needed to tell
      // that this is a range error.
      EXPECT_NE(e.ErrorMsg().find(u"out of the range"), KString::npos) << ToUtf8(e.ErrorMsg());
    }
  }
}

// 1e309 is above the largest double, about 1.8e308, so the operation itself fails and raises
// EOverflow. That differs from 1e300 going into an INTEGER, where the quotient is a valid double
// and only the result type refuses it.
TEST_F(Arithmetic, FloatOverflowIsAFloatingPointError) {
  EXPECT_THROW(Eval(Binary(toMUL, Flt(u"1e308"), Flt(u"10"), DataTypeFloat)), EOverflow);
}

// The + operator joins text as well as adding numbers. A number beside text is converted to text,
// and NULL still makes the whole result NULL instead of counting as an empty string.
TEST_F(Arithmetic, TextAndBytesConcatenate) {
  Check({
      {"'ab' + 'cd'", [] { return Binary(toADD, Str(u"ab"), Str(u"cd"), DataTypeCharacter); }, u"abcd"},
      {"'ab' + 5", [] { return Binary(toADD, Str(u"ab"), Int(5), DataTypeCharacter); }, u"ab5"},
      {"'ab' + NULL", [] { return Binary(toADD, Str(u"ab"), Null(), DataTypeCharacter); }, u"<null>"},
  });
  // Constants of the bytes type are written as hex digits, so 0102 stands for the two bytes 1 and
  // 2.
  TKDBValue& bytes = Eval(Binary(toADD, C(u"0102", DataTypeBytes), C(u"03", DataTypeBytes), DataTypeBytes));
  EXPECT_EQ(bytes.ReadAsBytes(), (TKDBBytes{1, 2, 3}));
}

// A year-month interval moves along the calendar, while a day-time interval adds a fixed span. The
// stated result type decides whether a time of day remains.
TEST_F(Arithmetic, DateAndTimeArithmetic) {
  Check({
      {"DATE + 1 MONTH clamps to the month's end",
       [] {
         // February has no 31st, so the day is cut to the last one of the month, the 29th in the
         // leap year 2024.
         return Binary(toADD, C(u"2024-01-31", DataTypeDate),
                       C(u"1", DataTypeYearMonthInterval, IntervalMonth), DataTypeDate);
       },
       u"2024-02-29"},
      {"interval + DATE mirrors",
       [] {
         // The interval stands on the left here, and adding works the same from either side. 2025
         // has no February 29, so the result is the 28th.
         return Binary(toADD, C(u"1", DataTypeYearMonthInterval, IntervalYear),
                       C(u"2024-02-29", DataTypeDate), DataTypeDate);
       },
       u"2025-02-28"},
      {"DATE + hours gives a timestamp",
       [] {
         // A date counts as its midnight, and 30 hours are one day and 6 hours. The TIMESTAMP
         // result keeps the 06:00.
         return Binary(toADD, C(u"2024-03-01", DataTypeDate), C(u"30", DataTypeDayTimeInterval, IntervalHour),
                       DataTypeTimeStamp);
       },
       u"2024-03-02 06:00"},
      {"TIME + minutes wraps at midnight",
       [] {
         // 23:50 plus 20 minutes is 24:10; a TIME has no day to carry into, so 00:10 remains.
         return Binary(toADD, C(u"23:50:00", DataTypeTime), C(u"20", DataTypeDayTimeInterval, IntervalMinute),
                       DataTypeTime);
       },
       u"00:10"},
      {"TIMESTAMP - 1 DAY",
       [] {
         // 2024 is a leap year, so the day before March 1 is February 29, and the time of day is
         // left as it was.
         return Binary(toSUB, C(u"2024-03-01 12:00", DataTypeTimeStamp),
                       C(u"1", DataTypeDayTimeInterval, IntervalDay), DataTypeTimeStamp);
       },
       u"2024-02-29 12:00"},
      {"DATE - DATE in days",
       [] {
         // The span is all of February 2024, hence 29 days.
         return Binary(toSUB, C(u"2024-03-01", DataTypeDate), C(u"2024-02-01", DataTypeDate),
                       DataTypeDayTimeInterval, IntervalDay);
       },
       u"29"},
      {"TIME - TIME",
       [] {
         // Fields are flags that can be joined: hours and minutes together give 2:30, where
         // minutes alone would be 150.
         return Binary(toSUB, C(u"10:30:00", DataTypeTime), C(u"08:00:00", DataTypeTime),
                       DataTypeDayTimeInterval, IntervalHour | IntervalMinute);
       },
       u"2:30"},
      {"TIMESTAMP - DATE counts from midnight",
       [] {
         // The date counts as midnight, so the distance is 24 hours plus 6.
         return Binary(toSUB, C(u"2024-03-02 06:00", DataTypeTimeStamp), C(u"2024-03-01", DataTypeDate),
                       DataTypeDayTimeInterval, IntervalHour);
       },
       u"30"},
      {"interval + integer counts in the interval's field",
       [] {
         // The bare 2 is taken as two hours, because hour is the field of the interval beside it.
         return Binary(toADD, C(u"3", DataTypeDayTimeInterval, IntervalHour), Int(2), DataTypeDayTimeInterval,
                       IntervalHour);
       },
       u"5"},
      {"integer + interval mirrors",
       [] {
         return Binary(toADD, Int(2), C(u"1", DataTypeYearMonthInterval, IntervalYear),
                       DataTypeYearMonthInterval, IntervalYear);
       },
       u"3"},
      {"interval - interval",
       [] {
         // In months this is 30 - 8 = 22, written back as one year and ten months.
         return Binary(toSUB, C(u"2-06", DataTypeYearMonthInterval, IntervalYearToMonth),
                       C(u"8", DataTypeYearMonthInterval, IntervalMonth), DataTypeYearMonthInterval,
                       IntervalYearToMonth);
       },
       u"1-10"},
      {"interval * integer",
       [] {
         // The result stays in the minutes field, so 270 is not split into hours and minutes.
         return Binary(toMUL, C(u"90", DataTypeDayTimeInterval, IntervalMinute), Int(3),
                       DataTypeDayTimeInterval, IntervalMinute);
       },
       u"270"},
      {"interval / integer truncates",
       [] {
         // Half of three hours is an hour and a half; the hour field holds whole hours and drops
         // the rest.
         return Binary(toDIV, C(u"3", DataTypeDayTimeInterval, IntervalHour), Int(2), DataTypeDayTimeInterval,
                       IntervalHour);
       },
       u"1"},
  });
}

// Here the stated interval type decides what is counted between the two operands, so the same kind
// of pair can be read as months, days or hours.
TEST_F(Arithmetic, DifferenceReadAsANamedInterval) {
  Check({
      {"DATE - DATE as months",
       [] {
         // From March 2023 to May 2024 is one year and two months, 14 in all. The 19 extra days do
         // not count in a result measured in months.
         return Binary(toSUBINTERVAL, C(u"2024-05-20", DataTypeDate), C(u"2023-03-01", DataTypeDate),
                       DataTypeYearMonthInterval, IntervalMonth);
       },
       u"14"},
      {"TIMESTAMP - DATE as days uses the date parts",
       [] {
         // The two dates are one day apart, and the 23:00 is left out. Rounding the 47 hours to
         // the nearest day would give 2.
         return Binary(toSUBINTERVAL, C(u"2024-03-02 23:00", DataTypeTimeStamp),
                       C(u"2024-03-01", DataTypeDate), DataTypeDayTimeInterval, IntervalDay);
       },
       u"1"},
      {"TIMESTAMP - TIMESTAMP as hours",
       [] {
         // Measured in hours the time of day counts: 24 hours for the full day and 23 more.
         return Binary(toSUBINTERVAL, C(u"2024-03-02 23:00", DataTypeTimeStamp),
                       C(u"2024-03-01 00:00", DataTypeTimeStamp), DataTypeDayTimeInterval, IntervalHour);
       },
       u"47"},
      {"TIME - TIME whatever the result says",
       [] {
         // Two times have no date part to compare, so the plain difference of 45 minutes is used.
         return Binary(toSUBINTERVAL, C(u"10:00:00", DataTypeTime), C(u"09:15:00", DataTypeTime),
                       DataTypeDayTimeInterval, IntervalMinute);
       },
       u"45"},
  });
}

TEST_F(Arithmetic, OperandPairsNoRuleComputesRaiseAConversionError) {
  try {
    // A month has no fixed length in hours, so it cannot be added to a time of day. The evaluator
    // must raise an error and not return the time unchanged.
    Eval(Binary(toADD, C(u"10:00:00", DataTypeTime), C(u"1", DataTypeYearMonthInterval, IntervalMonth),
                DataTypeTime));
    ADD_FAILURE() << "no error";
  } catch (const EKDBException& e) {
    EXPECT_EQ(e.ErrorCode(), ValueErrorCode);
  }
  // Booleans do not count as numbers: TRUE is not taken as 1, and the multiplication is refused
  // even though the result type is INTEGER.
  EXPECT_THROW(Eval(Binary(toMUL, Bool(true), Int(2), DataTypeInteger)), EKDBException);
}

}  // namespace
