// The validator's type rules as tables: how type sets and token kinds read in messages, what
// each binary operator accepts and yields, and which values assignment and CAST accept.
#include <gtest/gtest.h>

#include "engine/base/kdbstring.h"
#include "engine/base/kdbvalue.h"
#include "engine/sql/kdbexpr_validator.h"

using namespace kdb;

namespace {

// Name serves only to label a failure. Text is the whole phrase with its closing "expression",
// since that is what DescribeTypeSet returns.
struct DescriptionCase {
  const char* Name;
  TKDBTypeSet Set;
  const char16_t* Text;
};

// Order and punctuation are both pinned: one name stands alone, two are joined by "or" without a
// comma, and from three on there are commas with one before "or". A subtype without a name drops
// out silently, so {2, 4, 6} under type 13 gives two names and {2} alone leaves just the word
// "expression". The boolean target row shows that the set names what the target takes, even when
// the value type passed in is not among it.
TEST(ValidatorTypeDescriptions, ListNamesInTheFixedOrder) {
  const DescriptionCase cases[] = {
      {"character", typesets::Character, u"Char, GUID, or VarChar expression"},
      {"clob", typesets::CharacterLargeObject, u"CLOB expression"},
      {"text", typesets::Text, u"Char, GUID, VarChar, CLOB, or BLOB expression"},
      {"boolean or integer", typesets::BooleanOrInteger, u"Boolean, SmallInt, Integer, or BigInt expression"},
      {"numeric", typesets::Numeric, u"SmallInt, Integer, BigInt, Float, or Decimal expression"},
      {"integer", typesets::Integer, u"SmallInt, Integer, or BigInt expression"},
      {"date", typesets::Date, u"Date expression"},
      {"time", typesets::Time, u"Time expression"},
      {"boolean target", AssignableTypes(DataTypeBoolean, 0, DataTypeCharacter),
       u"NULL, Boolean, SmallInt, Integer, or BigInt expression"},
      {"year-month literal", {{13}, {2, 4, 6}}, u"Interval Year or Interval Year To Month expression"},
      {"month alone", {{13}, {2}}, u"expression"},
      {"numeric temporal or interval", typesets::NumericTemporalOrInterval,
       u"SmallInt, Integer, BigInt, Float, Decimal, Date, Time, Timestamp, Interval Year, Interval Year To "
       u"Month, Interval Day, Interval Day To Hour, Interval Day To Minute, Interval Day To Second, Interval "
       u"Day To MSecond, Interval Hour, Interval Hour To Minute, Interval Hour To Second, Interval Hour To "
       u"MSecond, Interval Minute, Interval Minute To Second, Interval Minute To MSecond, Interval Second, "
       u"Interval Second To MSecond, or Interval MSecond expression"},
      {"bytes with guid", {{2}, {0, 130, 140}}, u"Byte, GUID, or VarByte expression"},
  };
  for (const DescriptionCase& c : cases) EXPECT_EQ(DescribeTypeSet(c.Set), KString(c.Text)) << c.Name;
}

// This wording ends up inside validator messages. The first phrase below is the one a trigger
// reports for an assignment to a bare column, so changing it breaks the expected texts of the
// routine tests as well.
TEST(ValidatorTypeDescriptions, TokenKindsJoinTheirPhrases) {
  EXPECT_EQ(DescribeTokenKinds({ttARRAYREF, ttARRAYELEMENTREF, ttVARIABLEREF}),
            u"array variable name, array variable element name, or variable name expression");
  EXPECT_EQ(DescribeTokenKinds({ttCOLUMNREF}), u"column name expression");
  // Two phrases are joined by a plain "or", as in the type lists.
  EXPECT_EQ(DescribeTokenKinds({ttCONST, ttQUERY}), u"constant value or query expression");
  // Kinds without a phrase contribute nothing.
  EXPECT_EQ(DescribeTokenKinds({ttTABLEREF, ttBLOCK}), u"table name expression");
  // ttROWCOLUMNREF reads as "column name", the same words as ttCOLUMNREF, so a message does not
  // tell the two apart.
  EXPECT_EQ(
      DescribeTokenKinds({ttPARAMREF, ttARRAYREF, ttARRAYELEMENTREF, ttVARIABLEREF, ttROWCOLUMNREF}),
      u"parameter name, array variable name, array variable element name, variable name, or column name "
      u"expression");
}

// The result is held as a type and a subtype because an interval type says little without its
// subtype: a date minus a date gives DataTypeDayTimeInterval with 128, a timestamp minus a date
// the same type with 248.
struct ResultCase {
  TKDBTokenOperator Operator;
  int32_t LeftType, LeftSubType, RightType, RightSubType;
  int32_t DataType, SubType;
};

// The result functions are asked directly here, without first asking whether the operands are
// accepted; that is the subject of the operand tests. Interval subtypes combine as bits: 4 with 2
// gives 6, and 64 with 32 gives 96.
TEST(ValidatorBinaryResults, FollowTheResultTables) {
  // Several rows go against a first guess. Integer divided by integer is a float, and two SmallInt
  // operands add up to an Integer. A date plus an interval of 128 stays a date, but with 64, or
  // with 192, which is 128 and 64 together, it becomes a timestamp. Two character operands of
  // subtype 130 keep it, while a mix such as 140 with 130 falls back to 0.
  const ResultCase cases[] = {
      {toSUB, DataTypeDate, 0, DataTypeDate, 0, DataTypeDayTimeInterval, 128},
      {toSUB, DataTypeTimeStamp, 0, DataTypeDate, 0, DataTypeDayTimeInterval, 248},
      {toSUB, DataTypeTime, 0, DataTypeTime, 0, DataTypeDayTimeInterval, 120},
      {toDIV, DataTypeInteger, 0, DataTypeInteger, 0, DataTypeFloat, 0},
      {toDIV, DataTypeInteger, 0, DataTypeDecimal, 0, DataTypeDecimal, 0},
      {toDIV, DataTypeDecimal, 0, DataTypeFloat, 0, DataTypeFloat, 0},
      {toADD, DataTypeSmallInt, 0, DataTypeSmallInt, 0, DataTypeInteger, 0},
      {toADD, DataTypeInteger, 0, DataTypeBigInt, 0, DataTypeBigInt, 0},
      {toMUL, DataTypeDecimal, 0, DataTypeBigInt, 0, DataTypeDecimal, 0},
      {toSUB, DataTypeFloat, 0, DataTypeDecimal, 0, DataTypeFloat, 0},
      {toMOD, DataTypeBigInt, 0, DataTypeInteger, 0, DataTypeBigInt, 0},
      {toMOD, DataTypeSmallInt, 0, DataTypeInteger, 0, DataTypeInteger, 0},
      {toADD, DataTypeCharacter, 130, DataTypeCharacter, 0, DataTypeCharacter, 0},
      {toADD, DataTypeCharacter, 130, DataTypeCharacter, 130, DataTypeCharacter, 130},
      {toADD, DataTypeCharacter, 140, DataTypeCharacter, 130, DataTypeCharacter, 0},
      {toADD, DataTypeCharacter, 0, DataTypeLargeObject, 150, DataTypeLargeObject, 150},
      {toADD, DataTypeBytes, 0, DataTypeBytes, 0, DataTypeBytes, 0},
      {toADD, DataTypeDate, 0, DataTypeDayTimeInterval, 128, DataTypeDate, 0},
      {toADD, DataTypeDate, 0, DataTypeDayTimeInterval, 64, DataTypeTimeStamp, 0},
      {toADD, DataTypeDate, 0, DataTypeYearMonthInterval, 4, DataTypeDate, 0},
      {toADD, DataTypeTime, 0, DataTypeDayTimeInterval, 96, DataTypeTime, 0},
      {toADD, DataTypeInteger, 0, DataTypeDayTimeInterval, 64, DataTypeDayTimeInterval, 64},
      {toADD, DataTypeYearMonthInterval, 4, DataTypeYearMonthInterval, 2, DataTypeYearMonthInterval, 6},
      {toADD, DataTypeYearMonthInterval, 4, DataTypeTime, 0, DataTypeTimeStamp, 0},
      {toADD, DataTypeDayTimeInterval, 128, DataTypeDate, 0, DataTypeDate, 0},
      {toADD, DataTypeDayTimeInterval, 64, DataTypeDate, 0, DataTypeTimeStamp, 0},
      {toSUB, DataTypeDate, 0, DataTypeDayTimeInterval, 192, DataTypeTimeStamp, 0},
      {toSUB, DataTypeTimeStamp, 0, DataTypeYearMonthInterval, 6, DataTypeTimeStamp, 0},
      {toSUB, DataTypeDayTimeInterval, 64, DataTypeInteger, 0, DataTypeDayTimeInterval, 64},
      {toMUL, DataTypeInteger, 0, DataTypeYearMonthInterval, 2, DataTypeYearMonthInterval, 2},
      {toDIV, DataTypeDayTimeInterval, 32, DataTypeSmallInt, 0, DataTypeDayTimeInterval, 32},
      {toMOD, DataTypeDayTimeInterval, 64, DataTypeDayTimeInterval, 32, DataTypeDayTimeInterval, 96},
      {toEQ, DataTypeDate, 0, DataTypeTimeStamp, 0, DataTypeBoolean, 0},
      {toAND, DataTypeBoolean, 0, DataTypeBoolean, 0, DataTypeBoolean, 0},
  };
  for (const ResultCase& c : cases) {
    // The trace names the operator and both operands, because a bare mismatch of two integers
    // would not show which row failed.
    SCOPED_TRACE(ToUtf8(TokenOperatorName(c.Operator)) + " " + std::to_string(c.LeftType) + "/" +
                 std::to_string(c.LeftSubType) + " with " + std::to_string(c.RightType) + "/" +
                 std::to_string(c.RightSubType));
    // Type and subtype come from two separate functions given the same arguments, so a change to
    // the rules of one usually needs a matching change in the other. Both are checked for each row
    // to catch them drifting apart.
    EXPECT_EQ(BinaryResultDataType(c.Operator, c.LeftType, c.LeftSubType, c.RightType, c.RightSubType),
              c.DataType);
    EXPECT_EQ(BinaryResultSubType(c.Operator, c.LeftType, c.LeftSubType, c.RightType, c.RightSubType),
              c.SubType);
  }
}

// Accepted is the verdict on the pair as a whole. A false row does not record which operand was
// refused.
struct OperandCase {
  TKDBTokenOperator Operator;
  int32_t LeftType, LeftSubType, RightType, RightSubType;
  bool Accepted;
};

// Integers pair with intervals of a single field only: 4 and 64 accept one, 6 and 96 do not. A
// time accepts 120 but neither 128 nor, the other way round, 240, which contains 128. Large
// objects of subtype 150 go with character values and those of subtype 0 with bytes. Equality
// takes booleans, even against an integer, but toLT refuses two booleans.
TEST(ValidatorOperandRules, AcceptWhatTheOperatorDefines) {
  const OperandCase cases[] = {
      {toADD, DataTypeCharacter, 0, DataTypeInteger, 0, false},
      {toADD, DataTypeCharacter, 0, DataTypeLargeObject, 150, true},
      {toADD, DataTypeCharacter, 0, DataTypeLargeObject, 0, false},
      {toADD, DataTypeBytes, 0, DataTypeLargeObject, 0, true},
      {toADD, DataTypeBoolean, 0, DataTypeBoolean, 0, false},
      {toADD, DataTypeDate, 0, DataTypeInteger, 0, false},
      {toADD, DataTypeTime, 0, DataTypeDayTimeInterval, 128, false},
      {toADD, DataTypeTime, 0, DataTypeDayTimeInterval, 120, true},
      {toADD, DataTypeYearMonthInterval, 6, DataTypeInteger, 0, false},
      {toADD, DataTypeYearMonthInterval, 4, DataTypeInteger, 0, true},
      {toADD, DataTypeDayTimeInterval, 96, DataTypeInteger, 0, false},
      {toADD, DataTypeDayTimeInterval, 96, DataTypeTime, 0, true},
      {toADD, DataTypeDayTimeInterval, 128, DataTypeTime, 0, false},
      {toADD, DataTypeDayTimeInterval, 240, DataTypeTime, 0, false},
      {toADD, DataTypeDayTimeInterval, 128, DataTypeTimeStamp, 0, true},
      {toSUB, DataTypeCharacter, 0, DataTypeCharacter, 0, false},
      {toSUB, DataTypeTime, 0, DataTypeDayTimeInterval, 128, false},
      {toSUB, DataTypeDate, 0, DataTypeTime, 0, false},
      {toMUL, DataTypeYearMonthInterval, 6, DataTypeInteger, 0, false},
      {toMUL, DataTypeDayTimeInterval, 64, DataTypeInteger, 0, true},
      {toMUL, DataTypeDayTimeInterval, 64, DataTypeDayTimeInterval, 64, false},
      {toDIV, DataTypeInteger, 0, DataTypeDayTimeInterval, 64, false},
      {toMOD, DataTypeFloat, 0, DataTypeInteger, 0, false},
      {toMOD, DataTypeInteger, 0, DataTypeDecimal, 0, false},
      {toEQ, DataTypeBoolean, 0, DataTypeInteger, 0, true},
      {toEQ, DataTypeInteger, 0, DataTypeCharacter, 0, false},
      {toEQ, DataTypeDate, 0, DataTypeTimeStamp, 0, true},
      {toEQ, DataTypeDate, 0, DataTypeTime, 0, false},
      {toEQ, DataTypeDayTimeInterval, 96, DataTypeDayTimeInterval, 64, false},
      {toEQ, DataTypeDayTimeInterval, 64, DataTypeInteger, 0, true},
      {toEQ, DataTypeLargeObject, 0, DataTypeBytes, 0, true},
      {toEQ, DataTypeInteger, 0, DataTypeNone, 0, false},
      {toLT, DataTypeBoolean, 0, DataTypeBoolean, 0, false},
      {toLT, DataTypeLargeObject, 0, DataTypeLargeObject, 0, true},
      {toLT, DataTypeLargeObject, 150, DataTypeCharacter, 130, true},
  };
  for (const OperandCase& c : cases) {
    SCOPED_TRACE(ToUtf8(TokenOperatorName(c.Operator)) + " " + std::to_string(c.LeftType) + "/" +
                 std::to_string(c.LeftSubType) + " with " + std::to_string(c.RightType) + "/" +
                 std::to_string(c.RightSubType));
    // The right set depends on the left operand, so it is asked for only once the left one is
    // accepted; the && skips the second call otherwise. This is how a pair such as date plus
    // integer can fail although both types are valid operands of toADD in other rows.
    bool accepted = LeftOperandTypes(c.Operator).Contains(c.LeftType, c.LeftSubType) &&
                    RightOperandTypes(c.Operator, c.LeftType, c.LeftSubType, c.RightType)
                        .Contains(c.RightType, c.RightSubType);
    EXPECT_EQ(accepted, c.Accepted);
  }
}

// For toSUBINTERVAL the interval named in the expression takes part in the decision, so its type
// and subtype are passed as further arguments. With 96 a time is accepted on the left, and with
// 128 it is refused, as a time has no days to count.
TEST(ValidatorOperandRules, DateDifferenceDependsOnTheNamedInterval) {
  // (d1 - d2) DAY: only dates and timestamps; (t1 - t2) HOUR TO MINUTE also times.
  EXPECT_FALSE(LeftOperandTypes(toSUBINTERVAL, DataTypeDayTimeInterval, 128).Contains(DataTypeTime, 0));
  EXPECT_TRUE(LeftOperandTypes(toSUBINTERVAL, DataTypeDayTimeInterval, 96).Contains(DataTypeTime, 0));
  EXPECT_FALSE(LeftOperandTypes(toSUBINTERVAL, DataTypeYearMonthInterval, 2).Contains(DataTypeTime, 0));
  // The right type is passed as 0 in these calls, so the returned set has to follow from the left
  // operand and the named interval alone.
  EXPECT_TRUE(RightOperandTypes(toSUBINTERVAL, DataTypeTimeStamp, 0, 0, DataTypeDayTimeInterval, 96)
                  .Contains(DataTypeTime, 0));
  EXPECT_FALSE(RightOperandTypes(toSUBINTERVAL, DataTypeTimeStamp, 0, 0, DataTypeDayTimeInterval, 128)
                   .Contains(DataTypeTime, 0));
  // A date on the left narrows the right side further: with 128 even a timestamp is refused.
  EXPECT_FALSE(RightOperandTypes(toSUBINTERVAL, DataTypeDate, 0, 0, DataTypeDayTimeInterval, 128)
                   .Contains(DataTypeTimeStamp, 0));
}

// The target comes first and the value second, although the traces read "value into target". The
// assignment and cast tables share this layout, and a swapped row would test the opposite
// direction.
struct AssignCase {
  int32_t TargetType, TargetSubType, ValueType, ValueSubType;
  bool Accepted;
};

// An interval fits when the target holds the fields of the value. Read as bits, 24 contains 16 and
// 240 contains 128, so both are accepted; 112 does not contain 128 and 2 does not contain 4, so
// both are refused. Widening works one way: a date goes into a timestamp, but not a timestamp into
// a date. DataTypeNone is accepted by the character and large object targets, yet not by a target
// that is itself DataTypeNone.
TEST(ValidatorAssignment, AcceptsTheValuesATargetCanHold) {
  const AssignCase cases[] = {
      {DataTypeInteger, 0, DataTypeCharacter, 0, false},
      {DataTypeBoolean, 0, DataTypeInteger, 0, true},
      {DataTypeTimeStamp, 0, DataTypeDate, 0, true},
      {DataTypeDate, 0, DataTypeTimeStamp, 0, false},
      {DataTypeInteger, 0, DataTypeDayTimeInterval, 64, true},
      {DataTypeInteger, 0, DataTypeDayTimeInterval, 96, false},
      {DataTypeCharacter, 0, DataTypeNone, 0, true},
      {DataTypeCharacter, 130, DataTypeLargeObject, 150, true},
      {DataTypeCharacter, 0, DataTypeLargeObject, 0, false},
      {DataTypeBytes, 0, DataTypeLargeObject, 0, true},
      {DataTypeLargeObject, 150, DataTypeCharacter, 0, true},
      {DataTypeLargeObject, 150, DataTypeBytes, 0, false},
      {DataTypeLargeObject, 0, DataTypeBytes, 130, true},
      {DataTypeLargeObject, 0, DataTypeNone, 0, true},
      {DataTypeYearMonthInterval, 6, DataTypeYearMonthInterval, 4, true},
      {DataTypeYearMonthInterval, 6, DataTypeInteger, 0, false},
      {DataTypeYearMonthInterval, 2, DataTypeYearMonthInterval, 4, false},
      {DataTypeDayTimeInterval, 24, DataTypeDayTimeInterval, 16, true},
      {DataTypeDayTimeInterval, 112, DataTypeDayTimeInterval, 128, false},
      {DataTypeDayTimeInterval, 240, DataTypeDayTimeInterval, 128, true},
      {DataTypeNone, 0, DataTypeNone, 0, false},
  };
  for (const AssignCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.ValueType) + "/" + std::to_string(c.ValueSubType) + " into " +
                 std::to_string(c.TargetType) + "/" + std::to_string(c.TargetSubType));
    // The value type goes in twice: AssignableTypes gets it while building the set, and Contains
    // then looks it up together with the subtype, which the first call never sees.
    EXPECT_EQ(
        AssignableTypes(c.TargetType, c.TargetSubType, c.ValueType).Contains(c.ValueType, c.ValueSubType),
        c.Accepted);
  }
}

// CastableTypes depends on the target alone, unlike AssignableTypes. The single-field rule for
// integers and intervals holds here too: 64 converts to an integer and 96 does not, an integer
// converts to 4 but not to 6. A time can become a timestamp but not a date, and a character value
// of subtype 130 can become a boolean while one of subtype 140 cannot.
TEST(ValidatorCast, AcceptsConvertibleSources) {
  const AssignCase cases[] = {
      {DataTypeBoolean, 0, DataTypeCharacter, 140, false},
      {DataTypeBoolean, 0, DataTypeCharacter, 130, true},
      {DataTypeCharacter, 0, DataTypeDayTimeInterval, 240, true},
      {DataTypeLargeObject, 150, DataTypeDate, 0, true},
      {DataTypeDate, 0, DataTypeTime, 0, false},
      {DataTypeTimeStamp, 0, DataTypeTime, 0, true},
      {DataTypeInteger, 0, DataTypeDayTimeInterval, 64, true},
      {DataTypeInteger, 0, DataTypeDayTimeInterval, 96, false},
      {DataTypeYearMonthInterval, 6, DataTypeInteger, 0, false},
      {DataTypeYearMonthInterval, 4, DataTypeInteger, 0, true},
      {DataTypeDayTimeInterval, 96, DataTypeInteger, 0, false},
      {DataTypeDayTimeInterval, 64, DataTypeBytes, 130, true},
      {DataTypeFloat, 0, DataTypeDate, 0, false},
  };
  // The trace says "to" where the assignment test says "into", which tells the two apart in a
  // failure log.
  for (const AssignCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.ValueType) + "/" + std::to_string(c.ValueSubType) + " to " +
                 std::to_string(c.TargetType) + "/" + std::to_string(c.TargetSubType));
    EXPECT_EQ(CastableTypes(c.TargetType, c.TargetSubType).Contains(c.ValueType, c.ValueSubType), c.Accepted);
  }
}

}  // namespace
