// Built-in functions: mathematics (null on the failures that mean "no value", errors otherwise),
// text, date and time parts, current values under an injected clock, conditional expressions,
// CAST with formats, and the aggregate results computed from partial aggregates.
#include <cmath>

#include "engine/base/kdberror.h"
#include "platform/os/ossystem.h"
#include "tests/engine/sql/eval_helpers.h"

using namespace kdb;
using namespace kdb::testing_eval;

namespace {

// These tests build expression trees by hand, evaluate them and compare the root's value, mostly
// as text, with a known answer. Each table row carries a lambda that makes its tree, so a tree is
// built only when its row runs, and the fixture then keeps it until the test ends. One recording
// evaluator serves a whole test, so call counts read at the end cover all the rows before them.
// The tests that replace the random source or the clock do so with a local object and detach it
// before their closing assertions.
class Functions : public RecordingEvalTest {};

// DataType is the type of the result, not of the argument. FLOAT suits most callers; CEILING,
// FLOOR, SIGN and ABS pass their own.
TKDBExprToken* Math(TKDBTokenOperator Operator, TKDBExprToken* Argument, int32_t DataType = DataTypeFloat) {
  return Fn(Operator, {Argument}, DataType);
}

// Expected texts carry no trailing zeros, and the longest are consistent with 15 significant
// digits: pi/2 is 1.57079632679490 at that length, which prints as 1.5707963267949.
TEST_F(Functions, MathematicsGivesNullWhereThereIsNoValue) {
  Check({
      {"LOG10(0)", [] { return Math(toLOG10, Int(0)); }, u"<null>"},
      {"LOG10(1000)", [] { return Math(toLOG10, Int(1000)); }, u"3"},
      {"LOG(-1)", [] { return Math(toLOG, Int(-1)); }, u"<null>"},
      {"LOG(1)", [] { return Math(toLOG, Int(1)); }, u"0"},
      {"ACOS(2)", [] { return Math(toACOS, Int(2)); }, u"<null>"},
      {"ASIN(1)", [] { return Math(toASIN, Int(1)); }, u"1.5707963267949"},
      {"COT(0)", [] { return Math(toCOT, Int(0)); }, u"<null>"},
      {"EXP(100000)", [] { return Math(toEXP, Int(100000)); }, u"<null>"},
      {"EXP(0)", [] { return Math(toEXP, Int(0)); }, u"1"},
      {"SQRT(2.25)", [] { return Math(toSQRT, Flt(u"2.25")); }, u"1.5"},
      {"DEGREES(PI)", [] { return Math(toDEGREES, Fn(toPI, {}, DataTypeFloat)); }, u"180"},
      {"SIN(NULL)", [] { return Math(toSIN, Null()); }, u"<null>"},
      {"POWER(2, 10)",
       [] {
         return Fn(toPOWER, {Int(2), Int(10)}, DataTypeFloat);
       },
       u"1024"},
      {"POWER(NULL, 2)",
       [] {
         // A null operand decides the result before any arithmetic, so this is null and not an
         // error.
         return Fn(toPOWER, {Null(), Int(2)}, DataTypeFloat);
       },
       u"<null>"},
      {"ATAN2(0, 1)",
       [] {
         return Fn(toATAN2, {Int(0), Int(1)}, DataTypeFloat);
       },
       u"0"},
      {"CEILING(1.2)", [] { return Math(toCEILING, Flt(u"1.2"), DataTypeBigInt); }, u"2"},
      {"FLOOR(-1.2)", [] { return Math(toFLOOR, Flt(u"-1.2"), DataTypeBigInt); }, u"-2"},
      {"SIGN(-3.5)", [] { return Math(toSIGN, Flt(u"-3.5"), DataTypeInteger); }, u"-1"},
      {"SIGN(0)", [] { return Math(toSIGN, Int(0), DataTypeInteger); }, u"0"},
  });
  // Failures of the other functions are errors, not null.
  EXPECT_THROW(Eval(Math(toSQRT, Int(-1))), EMathError);
  // Zero to the power -1 amounts to dividing by zero. It must throw, unlike EXP(100000), whose
  // overflow gives null.
  EXPECT_THROW(Eval(Fn(toPOWER, {Int(0), Int(-1)}, DataTypeFloat)), EMathError);
}

// SMALLINT ends at 32767, so the absolute value of -32768 does not fit its type and the input
// comes back unchanged. ROUND takes halves away from zero: 2.5 gives 3 and -2.5 gives -3, where
// rounding to even would give 2 and -2.
TEST_F(Functions, AbsRoundAndTruncateKeepTheirTypes) {
  Check({
      {"ABS of the lowest SMALLINT stays",
       [] { return Math(toABS, C(u"-32768", DataTypeSmallInt), DataTypeSmallInt); }, u"-32768"},
      {"ABS(-5)", [] { return Math(toABS, Int(-5), DataTypeInteger); }, u"5"},
      {"ABS decimal", [] { return Fn(toABS, {Dec(u"-1.25", 2)}, DataTypeDecimal, 0, 2); }, u"1.25"},
      {"ABS interval",
       [] {
         return Fn(toABS, {C(u"-3", DataTypeDayTimeInterval, IntervalHour)}, DataTypeDayTimeInterval,
                   IntervalHour);
       },
       u"3"},
      {"ROUND(2.5)", [] { return Fn(toROUND, {Flt(u"2.5")}, DataTypeFloat); }, u"3"},
      {"ROUND(-2.5)", [] { return Fn(toROUND, {Flt(u"-2.5")}, DataTypeFloat); }, u"-3"},
      {"ROUND(1.2345, 4) of a DECIMAL",
       [] {
         return Fn(toROUND, {Dec(u"1.2345"), Int(4)}, DataTypeDecimal, 0, 4);
       },
       u"1.2345"},
      {"ROUND(1.2345, 2) of a DECIMAL",
       [] {
         // The digits argument sets the rounding while the result type keeps scale 4. The value is
         // 1.2300, and the text drops the zeros.
         return Fn(toROUND, {Dec(u"1.2345"), Int(2)}, DataTypeDecimal, 0, 4);
       },
       u"1.23"},
      {"TRUNCATE(1.99, 1)",
       [] {
         // TRUNCATE only cuts digits off: 1.99 gives 1.9, where rounding to one digit would give
         // 2.
         return Fn(toTRUNCATE, {Flt(u"1.99"), Int(1)}, DataTypeFloat);
       },
       u"1.9"},
      {"ROUND of an integer",
       [] {
         // A negative digit count would mean tens, and 7 would become 10; an integer argument is
         // expected to come through untouched.
         return Fn(toROUND, {Int(7), Int(-1)}, DataTypeInteger);
       },
       u"7"},
      {"ROUND(NULL)", [] { return Fn(toROUND, {Null()}, DataTypeFloat); }, u"<null>"},
  });
}

// A random source with a fixed sequence.
class FixedRandom : public os::TOSRandom {
 public:
  // The index wraps round, so the sequence repeats after its last value and a test may draw as
  // often as it likes.
  uint32_t Next() override { return FValues[FIndex++ % FValues.size()]; }
  // 0xFFFFFFFF is the largest possible draw and the edge case for scaling into [0, 1): dividing it
  // by itself would give exactly 1.0.
  std::vector<uint32_t> FValues{7, 0xFFFFFFFF};
  size_t FIndex = 0;
};

TEST_F(Functions, RandDrawsFromTheInjectedSource) {
  FixedRandom random;
  os::SetRandom(&random);
  // The first draw is 7, and 7 modulo 5 is 2.
  EXPECT_EQ(Text(Fn(toRAND, {Int(5)}, DataTypeFloat)), u"2");
  // Zero cannot serve as a modulus, so an empty range has to answer 0 without dividing.
  EXPECT_EQ(Text(Fn(toRAND, {Int(0)}, DataTypeFloat)), u"0");
  double unit = Eval(Fn(toRAND, {}, DataTypeFloat)).ReadAsDouble();
  // The source was installed by address, so it is detached before the local object goes out of
  // scope.
  os::SetRandom(nullptr);
  EXPECT_GE(unit, 0.0);
  EXPECT_LT(unit, 1.0);
}

// Positions count from 1, and lengths or counts below zero give an empty text, not an error. Case
// conversion follows the argument's collation: under 1055 the capital of a plain i is the dotted
// U+0130, not I.
TEST_F(Functions, TextFunctions) {
  Check({
      {"SUBSTRING FROM 0 FOR 2",
       [] {
         // A start of 0 is treated as 1. If it counted as a place before the first character, two
         // places would yield only "a".
         return Fn(toSUBSTRING, {Str(u"abcdef"), Int(0), Int(2)}, DataTypeCharacter);
       },
       u"ab"},
      {"SUBSTRING FROM 3",
       [] {
         return Fn(toSUBSTRING, {Str(u"abcdef"), Int(3)}, DataTypeCharacter);
       },
       u"cdef"},
      {"SUBSTRING with a negative length",
       [] {
         return Fn(toSUBSTRING, {Str(u"abc"), Int(2), Int(-1)}, DataTypeCharacter);
       },
       u""},
      {"SUBSTRING past the end",
       [] {
         // 9 + 2147483647 does not fit a signed 32-bit integer, so the end position must not be
         // computed as a plain 32-bit sum.
         return Fn(toSUBSTRING, {Str(u"abc"), Int(9), Int(2147483647)}, DataTypeCharacter);
       },
       u""},
      {"LEFT",
       [] {
         return Fn(toLEFT, {Str(u"abcdef"), Int(2)}, DataTypeCharacter);
       },
       u"ab"},
      {"LEFT negative",
       [] {
         return Fn(toLEFT, {Str(u"abcdef"), Int(-2)}, DataTypeCharacter);
       },
       u""},
      {"RIGHT",
       [] {
         return Fn(toRIGHT, {Str(u"abcdef"), Int(2)}, DataTypeCharacter);
       },
       u"ef"},
      {"LENGTH(NULL) is 0", [] { return Fn(toLENGTH, {Null()}, DataTypeInteger); }, u"0"},
      {"LENGTH of a fixed value is its defined length",
       [] {
         // C sets no length, so Typed is applied again to declare a fixed text of 10. The answer
         // comes from that declaration, not from the two characters stored.
         return Fn(toLENGTH, {Typed(C(u"ab", DataTypeCharacter), DataTypeCharacter, SubTypeFixed, 0, 10)},
                   DataTypeInteger);
       },
       u"10"},
      {"LENGTH of a number is 0", [] { return Fn(toLENGTH, {Int(12345)}, DataTypeInteger); }, u"0"},
      {"POS",
       [] {
         // The text sought comes first and the text searched second; OCCURS takes the same order.
         return Fn(toPOS, {Str(u"c"), Str(u"abcabc")}, DataTypeInteger);
       },
       u"3"},
      {"POS in NULL",
       [] {
         // A null argument means "not found" here, so the result is 0, not null.
         return Fn(toPOS, {Str(u"x"), Null()}, DataTypeInteger);
       },
       u"0"},
      {"OCCURS",
       [] {
         return Fn(toOCCURS, {Str(u"ab"), Str(u"ababab")}, DataTypeInteger);
       },
       u"3"},
      {"TRIM BOTH a text",
       [] {
         // Trimming repeats on both sides: "abab" goes from the front and "ab" from the back,
         // leaving "x".
         return Fn(toTRIMBOTH, {Str(u"ab"), Str(u"ababxab")}, DataTypeCharacter);
       },
       u"x"},
      {"TRIM LEADING a character",
       [] {
         return Fn(toTRIMLEADING, {Str(u"a"), Str(u"aaxa")}, DataTypeCharacter);
       },
       u"xa"},
      {"TRIM TRAILING blanks",
       [] {
         return Fn(toTRIMTRAILING, {Str(u" "), Str(u" x  ")}, DataTypeCharacter);
       },
       u" x"},
      {"TRIM with empty characters",
       [] {
         // An empty text matches everywhere without using up a character, so it must be handled as
         // "nothing to trim" or a repeating trim would never end.
         return Fn(toTRIMBOTH, {Str(u""), Str(u"xx")}, DataTypeCharacter);
       },
       u"xx"},
      {"TRIM of NULL",
       [] {
         return Fn(toTRIMBOTH, {Str(u" "), Null()}, DataTypeCharacter);
       },
       u"<null>"},
      {"QUOTEDSTR", [] { return Fn(toQUOTEDSTR, {Str(u"it's")}, DataTypeCharacter); }, u"'it''s'"},
      {"QUOTEDSTR with a quote",
       [] {
         // The second argument replaces the apostrophe both as the enclosing mark and as the
         // character doubled inside the text.
         return Fn(toQUOTEDSTR, {Str(u"a\"b"), Str(u"\"")}, DataTypeCharacter);
       },
       u"\"a\"\"b\""},
      {"QUOTEDSTR with an empty quote",
       [] {
         // An empty quote falls back to the apostrophe.
         return Fn(toQUOTEDSTR, {Str(u"a"), Str(u"")}, DataTypeCharacter);
       },
       u"'a'"},
      {"REPEAT",
       [] {
         return Fn(toREPEATSTR, {Str(u"ab"), Int(3)}, DataTypeCharacter);
       },
       u"ababab"},
      {"REPEAT negative",
       [] {
         return Fn(toREPEATSTR, {Str(u"ab"), Int(-3)}, DataTypeCharacter);
       },
       u""},
      {"REPLACE",
       [] {
         // The order is text sought, replacement, subject. Inserted text grows the result, and
         // each of the three a's in "banana" is replaced once.
         return Fn(toREPLACE, {Str(u"a"), Str(u"xy"), Str(u"banana")}, DataTypeCharacter);
       },
       u"bxynxynxy"},
      {"REPLACE is case-sensitive",
       [] {
         return Fn(toREPLACE, {Str(u"A"), Str(u"x"), Str(u"aA")}, DataTypeCharacter);
       },
       u"ax"},
      {"REPLACE with NULL",
       [] {
         return Fn(toREPLACE, {Str(u"a"), Null(), Str(u"a")}, DataTypeCharacter);
       },
       u"<null>"},
      {"CONCAT",
       [] {
         return Fn(toCONCAT, {Str(u"ab"), Int(1)}, DataTypeCharacter);
       },
       u"ab1"},
      {"CONCAT with NULL",
       [] {
         return Fn(toCONCAT, {Str(u"ab"), Null()}, DataTypeCharacter);
       },
       u"<null>"},
      {"UPPER", [] { return Fn(toUPPER, {Str(u"abc\u00e9")}, DataTypeCharacter); }, u"ABC\u00c9"},
      {"LOWER", [] { return Fn(toLOWER, {Str(u"ABC")}, DataTypeCharacter); }, u"abc"},
      {"UPPER under a Turkish collation", [] { return Fn(toUPPER, {Str(u"i", 1055)}, DataTypeCharacter); },
       u"\u0130"},
  });
}

TEST_F(Functions, RepeatBeyondTheLongestTextIsARangeError) {
  try {
    // The result would need 4 * 1000000000 = 4000000000 characters. In signed 32-bit arithmetic
    // that product wraps to -294967296, which could pass for a negative count and give an empty
    // text, so the limit has to be tested without wrapping.
    Eval(Fn(toREPEATSTR, {Str(u"abcd"), Int(1000000000)}, DataTypeCharacter));
    ADD_FAILURE() << "no error";
  } catch (const EKDBException& e) {
    // The code is checked as well as the type, since other engine errors share this exception
    // class. An exception of another type leaves the handler and fails the test.
    EXPECT_EQ(e.ErrorCode(), ValueErrorCode);
  }
}

// Weekdays run from Monday as 1 to Sunday as 7. 2021-01-03 is a Sunday that still belongs to ISO
// week 53 of 2020, so the week number cannot be derived from the calendar year alone. A part the
// type lacks, such as the hour of a date, is null and not 0.
TEST_F(Functions, DateAndTimeParts) {
  auto extract = [](TKDBTokenOperator Operator, TKDBExprToken* Argument) {
    return Fn(Operator, {Argument}, DataTypeInteger);
  };
  Check({
      {"DAYOFWEEK of a Monday", [&] { return extract(toEXTRACTDAYOFWEEK, C(u"2024-01-01", DataTypeDate)); },
       u"1"},
      {"DAYOFWEEK of a Sunday", [&] { return extract(toEXTRACTDAYOFWEEK, C(u"2024-01-07", DataTypeDate)); },
       u"7"},
      {"DAYOFYEAR", [&] { return extract(toEXTRACTDAYOFYEAR, C(u"2024-12-31", DataTypeDate)); }, u"366"},
      {"ISO WEEK", [&] { return extract(toEXTRACTWEEK, C(u"2021-01-03", DataTypeDate)); }, u"53"},
      {"YEAR of a timestamp",
       [&] { return extract(toEXTRACTYEAR, C(u"2024-05-06 07:08:09.010", DataTypeTimeStamp)); }, u"2024"},
      {"MSECOND of a timestamp",
       [&] { return extract(toEXTRACTMSECOND, C(u"2024-05-06 07:08:09.010", DataTypeTimeStamp)); }, u"10"},
      {"MINUTE of a time", [&] { return extract(toEXTRACTMINUTE, C(u"13:45:00", DataTypeTime)); }, u"45"},
      {"HOUR of a date has no value", [&] { return extract(toEXTRACTHOUR, C(u"2024-01-01", DataTypeDate)); },
       u"<null>"},
      {"MONTH of a year-month interval",
       [&] { return extract(toEXTRACTMONTH, C(u"2-03", DataTypeYearMonthInterval, IntervalYearToMonth)); },
       u"3"},
      {"the leading field takes the whole remainder",
       [&] {
         // The subtype combines hour and minute flags and has no day field, so 26 hours stay 26
         // and are not reduced to 2.
         return extract(toEXTRACTHOUR, C(u"26:30", DataTypeDayTimeInterval, IntervalHour | IntervalMinute));
       },
       u"26"},
      {"NULL", [&] { return extract(toEXTRACTDAY, Null()); }, u"<null>"},
  });
}

// A clock fixed at 2024-01-01 20:00:00 UTC in a zone ten hours east.
class FixedClock : public os::TOSClock {
 public:
  int64_t UnixTimeMs() override { return 1704139200000; }
  // The offset ignores the instant it is asked about, so no daylight saving change can affect the
  // results.
  int32_t UtcOffsetSeconds(int64_t) override { return 10 * 3600; }
  uint64_t MonotonicMs() override { return 0; }
};

TEST_F(Functions, CurrentValuesReadTheClock) {
  // Ten hours past 20:00 is 06:00 the next day. Local and UTC dates therefore differ, and a mix-up
  // between the two shows in the date as well as in the time.
  FixedClock clock;
  os::SetClock(&clock);
  KString localDate = Text(Fn(toCURDATE, {}, DataTypeDate));
  KString utcDate = Text(Fn(toCURDATE, {C(u"UTC", DataTypeCharacter)}, DataTypeDate));
  KString utcTime = Text(Fn(toCURTIME, {C(u"UTC", DataTypeCharacter)}, DataTypeTime));
  KString localStamp = Text(Fn(toCURTIMESTAMP, {}, DataTypeTimeStamp));
  // The results are already held as strings, so the local clock can be detached before they are
  // compared.
  os::SetClock(nullptr);
  EXPECT_EQ(localDate, u"2024-01-02");
  EXPECT_EQ(utcDate, u"2024-01-01");
  // Seconds that are zero are left out of the text.
  EXPECT_EQ(utcTime, u"20:00");
  EXPECT_EQ(localStamp, u"2024-01-02 06:00");
  KString guid = Text(Fn(toCURGUID, {}, DataTypeCharacter, SubTypeGUID));
  // 32 hexadecimal digits, four hyphens and two braces make 38 characters.
  EXPECT_EQ(guid.size(), 38u);
  EXPECT_EQ(guid.front(), u'{');
}

// Udf serves as a probe: evaluating it adds "UDF" to the evaluator's Calls, so putting it in a
// branch that must be skipped reveals any needless evaluation.
TEST_F(Functions, ConditionalExpressionsEvaluateOnlyWhatTheyChoose) {
  Check({
      {"COALESCE(NULL, 2, f())",
       [] {
         return Fn(toCOALESCE, {Null(), Int(2), Udf(DataTypeInteger)}, DataTypeInteger);
       },
       u"2"},
      {"COALESCE of nulls",
       [] {
         return Fn(toCOALESCE, {Null(), Null()}, DataTypeInteger);
       },
       u"<null>"},
      {"IFNULL(NULL, 'a', 'b')",
       [] {
         // The first argument is only tested: the second is the answer when it is null, the third
         // when it is not.
         return Fn(toIFNULL, {Null(), Str(u"a"), Str(u"b")}, DataTypeCharacter);
       },
       u"a"},
      {"IFNULL(1, 'a', 'b')",
       [] {
         return Fn(toIFNULL, {Int(1), Str(u"a"), Str(u"b")}, DataTypeCharacter);
       },
       u"b"},
      {"IIF(NULL, 'a', 'b')",
       [] {
         // A null condition is not true, so the second alternative is taken.
         return Fn(toIIF, {Null(), Str(u"a"), Str(u"b")}, DataTypeCharacter);
       },
       u"b"},
      {"IIF(TRUE, 'a', f())",
       [] {
         return Fn(toIIF, {Bool(true), Str(u"a"), Udf(DataTypeCharacter)}, DataTypeCharacter);
       },
       u"a"},
      {"NULLIF(1, 1)",
       [] {
         return Fn(toNULLIF, {Int(1), Int(1)}, DataTypeInteger);
       },
       u"<null>"},
      {"NULLIF(1, 2)",
       [] {
         return Fn(toNULLIF, {Int(1), Int(2)}, DataTypeInteger);
       },
       u"1"},
      {"NULLIF(1, NULL)",
       [] {
         // Comparing with null does not give true, so the two count as different and the first
         // value is returned.
         return Fn(toNULLIF, {Int(1), Null()}, DataTypeInteger);
       },
       u"1"},
      {"NULLIF under the first argument's collation",
       [] {
         // Only the first text carries the case-insensitive collation. It governs the comparison,
         // so "A" equals "a" and the result is null.
         return Fn(toNULLIF, {Str(u"A", CollationIgnoreCase), Str(u"a")}, DataTypeCharacter);
       },
       u"<null>"},
      {"the chosen value converts into the result type",
       [] {
         return Fn(toCOALESCE, {Null(), Int(2)}, DataTypeDecimal, 0, 2);
       },
       u"2"},
  });
  // The count spans the whole table, so zero covers both the COALESCE and the IIF row.
  EXPECT_EQ(Evaluator.CallCount("UDF"), 0);
}

// CASE as the parser builds it: conditions and results at equal positions, ending with the ELSE
// entry (a TRUE constant with operator toDEFAULT).
TKDBExprToken* Case(std::initializer_list<TKDBExprToken*> Conditions,
                    std::initializer_list<TKDBExprToken*> Results, TKDBExprToken* Else, int32_t DataType) {
  // Callers must pass as many results as conditions. With two of each, both ELSE entries land at
  // index 2; unequal lists would pair conditions with the wrong results.
  TKDBExprToken* conditions = Fn(toCASEOPTION, Conditions, DataTypeBoolean);
  // Being TRUE, this entry ends a search for the first true condition even when all the others
  // fail.
  TKDBExprToken* elseEntry = Bool(true);
  elseEntry->WriteTokenOperator(toDEFAULT);
  conditions->AddArgument(elseEntry);
  TKDBExprToken* results = Fn(toCASERESULT, Results, DataType);
  // Without an ELSE a NULL constant fills the slot, which keeps the two lists equally long and
  // makes an unmatched CASE null.
  results->AddArgument(Else != nullptr ? Else : Null());
  return Fn(toICASE, {conditions, results}, DataType);
}

TEST_F(Functions, CaseTakesTheFirstTrueBranch) {
  Check({
      {"no ELSE and every condition false",
       [] { return Case({Bool(false)}, {Str(u"a")}, nullptr, DataTypeCharacter); }, u"<null>"},
      {"a NULL condition takes the next branch",
       [] {
         return Case({Null(), Bool(true)}, {Str(u"a"), Str(u"b")}, Str(u"c"), DataTypeCharacter);
       },
       u"b"},
      {"ELSE", [] { return Case({Bool(false)}, {Str(u"a")}, Str(u"c"), DataTypeCharacter); }, u"c"},
      {"simple CASE compares the operand",
       [] {
         // A simple CASE arrives as one comparison per branch with the operand built anew in each:
         // 2 = 1 fails, 2 = 2 holds, so the second result is chosen.
         return Case(
             {Binary(toEQ, Int(2), Int(1), DataTypeBoolean), Binary(toEQ, Int(2), Int(2), DataTypeBoolean)},
             {Str(u"one"), Str(u"two")}, nullptr, DataTypeCharacter);
       },
       u"two"},
  });
  // Results after the chosen one are never evaluated.
  Eval(Case({Bool(true)}, {Str(u"a")}, Udf(DataTypeCharacter), DataTypeCharacter));
  // The probe stood in the ELSE slot, behind a branch that was already true.
  EXPECT_EQ(Evaluator.CallCount("UDF"), 0);
}

// CAST(value AS type [DATE FORMAT d] [TIME FORMAT t [AM LITERAL a PM LITERAL p]] [DECIMAL CHAR c]
// [BOOLEAN TRUE LITERAL x FALSE LITERAL y]); an absent clause is a nil slot.
struct CastFormats {
  TKDBExprToken* Date = nullptr;
  // The format text itself is the token, and the AM and PM texts hang below it as arguments.
  TKDBExprToken* Time = nullptr;
  TKDBExprToken* Decimal = nullptr;
  TKDBExprToken* Booleans = nullptr;
};

// Designated initializers must name the formats in the order the struct declares them.
TKDBExprToken* Cast(TKDBExprToken* Value, int32_t DataType, int32_t Length, CastFormats Formats) {
  // The slots are positional: 0 value, 1 type node, 2 date, 3 time, 4 decimal, 5 Boolean texts.
  // Absent formats must still be passed as nil, or later ones would shift. A Length of 0 leaves
  // the token's length as it was.
  TKDBExprToken* cast = Fn(toCAST,
                           {Value, testing_tokens::Node(ttDATATYPE), Formats.Date, Formats.Time,
                            Formats.Decimal, Formats.Booleans},
                           DataType, 0, 0, Length);
  return cast;
}

TKDBExprToken* TimeFormat(KStringView Format, TKDBExprToken* AM = nullptr, TKDBExprToken* PM = nullptr) {
  TKDBExprToken* format = Str(Format);
  // Both texts are added even when nil, so AM is always argument 0 and PM argument 1.
  format->AddArgument(AM);
  format->AddArgument(PM);
  return format;
}

TKDBExprToken* BooleanTexts(KStringView True, KStringView False) {
  // The text for true comes first; swapping the two would invert every conversion.
  return testing_tokens::Clause(toNONE, {Str(True), Str(False)});
}

// Formats apply only when one side of the cast is text, and a clause that does not fit the type
// has no effect, as with a decimal separator on a date. Reading Boolean texts ignores case: "n"
// matches the false text "N".
TEST_F(Functions, CastWritesAndReadsTextInTheGivenFormats) {
  Check({
      {"plain CAST assigns", [] { return Cast(Str(u"12"), DataTypeInteger, 0, {}); }, u"12"},
      {"Boolean texts",
       [] { return Cast(Bool(true), DataTypeCharacter, 3, {.Booleans = BooleanTexts(u"Y", u"N")}); }, u"Y"},
      {"decimal separator of a FLOAT",
       [] { return Cast(Flt(u"1.5"), DataTypeCharacter, 10, {.Decimal = Str(u",")}); }, u"1,5"},
      {"decimal separator of a DECIMAL",
       [] { return Cast(Dec(u"2.25", 2), DataTypeCharacter, 10, {.Decimal = Str(u",")}); }, u"2,25"},
      {"a date with only a separator uses the default format",
       [] { return Cast(C(u"2024-12-31", DataTypeDate), DataTypeCharacter, 10, {.Decimal = Str(u",")}); },
       u"2024-12-31"},
      {"date format",
       [] {
         return Cast(C(u"2024-12-31", DataTypeDate), DataTypeCharacter, 10, {.Date = Str(u"dd/mm/yyyy")});
       },
       u"31/12/2024"},
      {"time format with AM and PM texts",
       [] {
         // The n in the format marks where the AM or PM text goes. 13:05 becomes 01:05 on the
         // twelve-hour clock, followed by the PM text "nm".
         return Cast(C(u"13:05:00", DataTypeTime), DataTypeCharacter, 20,
                     {.Time = TimeFormat(u"hh:mm n", Str(u"vm"), Str(u"nm"))});
       },
       u"01:05 nm"},
      {"text read in a date format",
       [] { return Cast(Str(u"31/12/2024"), DataTypeDate, 0, {.Date = Str(u"dd/mm/yyyy")}); }, u"2024-12-31"},
      {"text read with a separator",
       [] { return Cast(Str(u"3,25"), DataTypeFloat, 0, {.Decimal = Str(u",")}); }, u"3.25"},
      {"text read as a Boolean",
       [] { return Cast(Str(u"n"), DataTypeBoolean, 0, {.Booleans = BooleanTexts(u"Y", u"N")}); }, u"FALSE"},
      {"a non-text source ignores the formats",
       [] { return Cast(C(u"2024-12-31", DataTypeDate), DataTypeDate, 0, {.Date = Str(u"dd/mm/yyyy")}); },
       u"2024-12-31"},
      {"NULL", [] { return Cast(Null(), DataTypeDate, 0, {.Date = Str(u"dd/mm/yyyy")}); }, u"<null>"},
  });
}

TEST_F(Functions, CastFailuresAreEngineErrors) {
  struct ErrorCase {
    const char* Name;
    std::function<TKDBExprToken*()> Build;
    int32_t Code;
  };
  // Unreadable text gives 1011 with or without a format. A malformed format gives 1400 even though
  // the text "x" could not be read as a date either, so the format error takes precedence.
  for (const ErrorCase& c : {
           ErrorCase{"text that does not read in the format",
                     [] { return Cast(Str(u"2024-12-31"), DataTypeDate, 0, {.Date = Str(u"dd/mm/yyyy")}); },
                     1011},
           ErrorCase{"a bad date format",
                     [] { return Cast(Str(u"x"), DataTypeDate, 0, {.Date = Str(u"dd/qq")}); }, 1400},
           ErrorCase{"plain CAST of bad text", [] { return Cast(Str(u"x"), DataTypeInteger, 0, {}); }, 1011},
       }) {
    SCOPED_TRACE(c.Name);
    try {
      Eval(c.Build());
      // This records a failure without throwing, and is reached only when the evaluation
      // succeeded.
      ADD_FAILURE() << "no error";
    } catch (const EKDBException& e) {
      EXPECT_EQ(e.ErrorCode(), c.Code);
    }
  }
}

// Results come from the partials alone, so slot 0 holds a dummy 0 in place of the aggregated
// expression.
TEST_F(Functions, AggregateResultsFromPartials) {
  // AVG(x): slot 0 the expression, 1 its SUM partial, 2 its COUNT.
  auto avg = [](TKDBExprToken* Sum, TKDBExprToken* Count, int32_t DataType, int32_t Scale = 0,
                int32_t SubType = 0) {
    // The lambda takes Scale before SubType, while Fn expects SubType first.
    return Fn(toAVG, {Int(0), Sum, Count}, DataType, SubType, Scale);
  };
  auto stddev = [](TKDBExprToken* Sum, TKDBExprToken* SumSquare, TKDBExprToken* Count) {
    // Slots 1 to 3 are the sum, the sum of squares and the count.
    return Fn(toSTDDEV, {Int(0), Sum, SumSquare, Count}, DataTypeFloat);
  };
  // STDDEV is the sample deviation, dividing by count - 1. For the eight values, 232 - 40 * 40 / 8
  // = 32, and the root of 32 / 7 is 2.138; dividing by 8 would give 2. A single value would divide
  // by 0, so it answers 0, as AVG does for a count of 0.
  Check({
      {"AVG of INTEGER 1 and 2 truncates", [&] { return avg(Int(3), Int(2), DataTypeInteger); }, u"1"},
      {"AVG of FLOAT 1.0 and 2.0", [&] { return avg(Flt(u"3"), Int(2), DataTypeFloat); }, u"1.5"},
      {"AVG of DECIMAL rounds to the unit", [&] { return avg(Dec(u"1"), Int(3), DataTypeDecimal, 4); },
       u"0.3333"},
      {"AVG of intervals",
       [&] {
         // The sum has hours only but the result type adds minutes, so 9 / 2 hours keeps its half
         // as 4:30.
         return avg(C(u"9", DataTypeDayTimeInterval, IntervalHour), Int(2), DataTypeDayTimeInterval, 0,
                    IntervalHour | IntervalMinute);
       },
       u"4:30"},
      {"AVG with a null sum", [&] { return avg(Null(), Int(0), DataTypeInteger); }, u"<null>"},
      {"AVG of no rows counted", [&] { return avg(Int(0), Int(0), DataTypeInteger); }, u"0"},
      {"STDDEV of a single value", [&] { return stddev(Int(5), Flt(u"25"), Int(1)); }, u"0"},
      {"STDDEV of 2, 4, 4, 4, 5, 5, 7, 9", [&] { return stddev(Int(40), Flt(u"232"), Int(8)); },
       u"2.1380899352994"},
      {"STDDEV with a null sum", [&] { return stddev(Null(), Flt(u"1"), Int(1)); }, u"<null>"},
  });
  // Equal values leave only rounding noise in the variance, never a NaN.
  for (const char16_t* sum : {u"0.3", u"0.30000000000000004", u"0.29999999999999993"}) {
    // In exact arithmetic 0.03 - 0.3 * 0.3 / 3 is 0, but rounding can leave it slightly below, and
    // the root of a negative number is NaN. EXPECT_NEAR fails on a NaN, so the check catches that
    // too.
    double deviation = Eval(stddev(Flt(sum), Flt(u"0.03"), Int(3))).ReadAsDouble();
    EXPECT_NEAR(deviation, 0.0, 1e-6) << ToUtf8(sum);
  }
}

TEST_F(Functions, RunSumAccumulatesAcrossEvaluations) {
  TKDBExprToken* partial = Param(DataTypeInteger);
  // Held, not passed to Eval, because the test runs the same tree several times itself. The
  // parameter is an argument of this tree and must not be held separately.
  TKDBExprToken* runsum = Hold(Fn(toRUNSUM, {Int(0), partial}, DataTypeInteger));
  // The loop writes through ReadValue before the first evaluation, so the parameter needs its
  // value object now.
  Evaluator.EnsureValue(partial);
  std::vector<KString> totals;
  for (const char16_t* row : {u"1", u"NULL", u"2", u"-5"}) {
    // "NULL" is a marker in this list: it sets the null flag and is not written as text.
    if (KString(row) == u"NULL")
      partial->ReadValue()->WriteNull(true);
    else
      partial->ReadValue()->WriteAsString(row);
    Evaluator.Evaluate(runsum);
    totals.push_back(runsum->ReadValue()->ReadNull() ? u"<null>" : runsum->ReadValue()->ReadAsString());
  }
  // The null row adds nothing and does not make the total null: 1, still 1, 1 + 2 = 3, 3 - 5 = -2.
  EXPECT_EQ(totals, (std::vector<KString>{u"1", u"1", u"3", u"-2"}));
  // Reset starts a new total.
  Evaluator.Reset(runsum);
  // The parameter is written directly again, so its value object is ensured once more after the
  // reset.
  Evaluator.EnsureValue(partial);
  partial->ReadValue()->WriteAsInteger(4);
  Evaluator.Evaluate(runsum);
  // A total that survived the reset would give -2 + 4 = 2.
  EXPECT_EQ(runsum->ReadValue()->ReadAsInteger(), 4);
}

}  // namespace
