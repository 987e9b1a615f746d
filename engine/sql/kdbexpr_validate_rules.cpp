// The type rules of the validator as plain tables: which types each binary operator takes on
// either side, what it yields, which values a target of each type accepts, which sources a
// CAST accepts, and how such a set of types reads in an error message. The validator applies
// them to tokens; nothing here looks at a tree.
#include <vector>

#include "engine/base/kdbtypefunc.h"
#include "engine/base/kdbvalue.h"
#include "engine/sql/kdbexpr_validator.h"

namespace kdb {

namespace {

using namespace typecodes;

bool IsIntegerType(int32_t DataType) {
  return Integers.Contains(DataType);
}
bool IsNumericType(int32_t DataType) {
  return Numeric.Contains(DataType);
}
bool IsIntervalType(int32_t DataType) {
  return Intervals.Contains(DataType);
}
// Takes a subtype, unlike the three tests above, which take a data type. The rules below ask it
// before they let a bare integer meet an interval: 5 can count days for subtype 128, but for 192
// (day to hour) nothing says which field it counts.
bool IsSingleField(int32_t SubType) {
  return SingleFieldIntervals.Contains(SubType);
}

// "a, b, or c" / "a or b" / "a", then " expression".
KString JoinPhrases(const std::vector<KString>& Phrases) {
  // With no phrases the result is just "expression", so an empty type set still gives readable
  // text. Two phrases give "a or b expression", and three give "a, b, or c expression".
  KString text;
  size_t count = Phrases.size();
  for (size_t index = 0; index < count; ++index) {
    if (index > 0) {
      if (index + 1 < count)
        text += u", ";
      else
        text += count == 2 ? u" or " : u", or ";
    }
    text += Phrases[index];
  }
  // The separating space depends on whether any text was collected; without the test an empty list
  // would yield " expression" with a leading space.
  if (!text.empty()) text += u" ";
  return text + u"expression";
}

// Day-time intervals in the order their names are listed: day first, then hour, minute,
// second and millisecond, each with its ranges.
constexpr int32_t kDayTimeNameOrder[] = {128, 192, 224, 240, 248, 64, 96, 112, 120, 32, 48, 56, 16, 24, 8};

}  // namespace

// Turns a set from the rule functions below into message text. Types and subtypes are held as two
// independent sets, so a type that has subtypes is named once for each of its subtypes present,
// and is left out when none of them is in SubTypes. The order of the blocks fixes the order of the
// names in the message.
KString DescribeTypeSet(const TKDBTypeSet& Set) {
  std::vector<KString> names;
  const TKDBTypeCodes& types = Set.DataTypes;
  const TKDBTypeCodes& subTypes = Set.SubTypes;
  if (types.Contains(DataTypeNone)) names.emplace_back(u"NULL");
  for (int32_t textType : {DataTypeCharacter, DataTypeBytes}) {
    if (!types.Contains(textType)) continue;
    for (int32_t subType : {SubTypeFixed, SubTypeGUID, SubTypeVarying})
      if (subTypes.Contains(subType)) names.push_back(GetDataTypeName(textType, subType));
  }
  // The subtype tells the two kinds of large object apart: SubTypeCLOB is character data and 0 is
  // binary. The same convention is used wherever a rule below builds a large object set.
  if (types.Contains(DataTypeLargeObject)) {
    if (subTypes.Contains(SubTypeCLOB)) names.emplace_back(u"CLOB");
    if (subTypes.Contains(0)) names.emplace_back(u"BLOB");
  }
  // Walks the type codes by number, so it relies on Boolean through TimeStamp forming one range,
  // and the names come out in code order. These types are named with subtype 0; text, large
  // objects and intervals need their subtype for a name and have blocks of their own.
  for (int32_t dataType = DataTypeBoolean; dataType <= DataTypeTimeStamp; ++dataType)
    if (types.Contains(dataType)) names.push_back(GetDataTypeName(dataType, 0));
  // A month interval alone has no name in the list: it passes wherever a year one does.
  if (types.Contains(DataTypeYearMonthInterval))
    for (int32_t subType : {4, 6})
      if (subTypes.Contains(subType)) names.push_back(GetDataTypeName(DataTypeYearMonthInterval, subType));
  if (types.Contains(DataTypeDayTimeInterval))
    for (int32_t subType : kDayTimeNameOrder)
      if (subTypes.Contains(subType)) names.push_back(GetDataTypeName(DataTypeDayTimeInterval, subType));
  return JoinPhrases(names);
}

// Names the kinds in the order given. Several reference kinds share one phrase, and repeats are
// not merged: passing both ttCOLUMNREF and ttROWCOLUMNREF gives "column name or column name
// expression".
KString DescribeTokenKinds(std::initializer_list<TKDBTokenType> Kinds) {
  std::vector<KString> phrases;
  for (TKDBTokenType kind : Kinds) {
    const char16_t* phrase = nullptr;
    switch (kind) {
      case ttARRAYREF:
        phrase = u"array variable name";
        break;
      case ttARRAYELEMENTREF:
        phrase = u"array variable element name";
        break;
      case ttBINARY:
        phrase = u"binary operator";
        break;
      case ttCOLUMNREF:
      case ttLINKEDCOLUMNREF:
      case ttROWCOLUMNREF:
        phrase = u"column name";
        break;
      case ttCONST:
        phrase = u"constant value";
        break;
      case ttCURSORREF:
        phrase = u"cursor name";
        break;
      case ttEXTBINARY:
        phrase = u"extended binary operator";
        break;
      case ttFUNCREF:
        phrase = u"function name";
        break;
      case ttPARAMREF:
        phrase = u"parameter name";
        break;
      case ttQUERY:
        phrase = u"query";
        break;
      case ttROWVALUE:
        phrase = u"row value";
        break;
      case ttSTATEMENTREF:
        phrase = u"statement name";
        break;
      case ttTABLEREF:
        phrase = u"table name";
        break;
      case ttUNARY:
        phrase = u"unary operator";
        break;
      case ttVARIABLEREF:
        phrase = u"variable name";
        break;
      // A kind without a phrase leaves the pointer null and is skipped below, so it adds nothing
      // to the message.
      default:
        break;
    }
    if (phrase != nullptr) phrases.emplace_back(phrase);
  }
  return JoinPhrases(phrases);
}

namespace {

// Text operands: a large object on the right must match the left's kind (a CLOB for text, a
// binary one for bytes); anything else must be of the left's own type with a string subtype.
TKDBTypeSet TextRightOperand(bool Characters, int32_t RightType) {
  // The set is narrowed by the right type the caller already knows. For a character left operand
  // and a large object on the right, only a CLOB fits; a binary left operand asks for subtype 0.
  if (RightType == DataTypeLargeObject) return {{DataTypeLargeObject}, {Characters ? SubTypeCLOB : 0}};
  return {{Characters ? DataTypeCharacter : DataTypeBytes}, StringSubTypes};
}

// Gives what may stand to the right of + once the left type is known. AddResult has to give a
// result type for the pairs admitted here, so a pair added to one must be added to the other. An
// empty set means the left type takes no right operand.
TKDBTypeSet AddRightOperand(int32_t LeftType, int32_t LeftSubType, int32_t RightType) {
  switch (LeftType) {
    case DataTypeCharacter:
    case DataTypeBytes:
      return TextRightOperand(LeftType == DataTypeCharacter, RightType);
    case DataTypeLargeObject:
      return TextRightOperand(LeftSubType == SubTypeCLOB, RightType);
    case DataTypeSmallInt:
    case DataTypeInteger:
    case DataTypeBigInt:
      // Subtype 0 is what types without subtypes carry, so it has to be in the set wherever
      // numbers and intervals are mixed. An integer goes only with a single-field interval, whose
      // unit it then takes on.
      return {Numeric + Intervals, TKDBTypeCodes{0} + SingleFieldIntervals};
    case DataTypeFloat:
    case DataTypeDecimal:
      return {Numeric, {0}};
    case DataTypeDate:
    case DataTypeTimeStamp:
      // No 0 among the subtypes here: the right side must be an interval, and each interval
      // carries a subtype of its own.
      return {Intervals, AllIntervals};
    case DataTypeTime:
      return {{DataTypeDayTimeInterval}, DayTimeWithoutDay};
    case DataTypeYearMonthInterval: {
      TKDBTypeCodes types = Temporal + TKDBTypeCodes{DataTypeYearMonthInterval};
      // 2 is a month interval and 4 a year interval, where an integer has one clear unit. For 6,
      // year to month, integers stay out.
      if (LeftSubType == 2 || LeftSubType == 4) types = types + Integers;
      return {types, {0, 2, 4, 6}};
    }
    case DataTypeDayTimeInterval: {
      // Days added to a time of day would leave the day: as TIME + interval, only an interval
      // without days goes with a time.
      TKDBTypeCodes types{DataTypeDate, DataTypeTimeStamp, DataTypeDayTimeInterval};
      if (!DayTimeWithDay.Contains(LeftSubType)) types.Include(DataTypeTime);
      if (IsSingleField(LeftSubType)) types = types + Integers;
      return {types, TKDBTypeCodes{0} + DayTimeIntervals};
    }
    default:
      return {};
  }
}

// Subtraction is not symmetric, so this table is narrower than the one for addition. An integer on
// the left does not take an interval, and an interval on the left does not take a date or time,
// although both orders work with +. Text is not in it at all.
TKDBTypeSet SubRightOperand(int32_t LeftType, int32_t LeftSubType) {
  switch (LeftType) {
    case DataTypeSmallInt:
    case DataTypeInteger:
    case DataTypeBigInt:
    case DataTypeFloat:
    case DataTypeDecimal:
      return {Numeric, {0}};
    case DataTypeDate:
      // A DATE takes another DATE or an interval but not a TIMESTAMP, while a TIMESTAMP on the
      // left takes either of the two. The 0 is there for the dates, which have no subtype.
      return {TKDBTypeCodes{DataTypeDate} + Intervals, TKDBTypeCodes{0} + AllIntervals};
    case DataTypeTime:
      // The interval may not contain days, as for addition. SubResult does not test the subtype
      // again for this pair and relies on this restriction.
      return {{DataTypeTime, DataTypeDayTimeInterval}, TKDBTypeCodes{0} + DayTimeWithoutDay};
    case DataTypeTimeStamp:
      return {TKDBTypeCodes{DataTypeDate, DataTypeTimeStamp} + Intervals, TKDBTypeCodes{0} + AllIntervals};
    case DataTypeYearMonthInterval:
      if (LeftSubType == 2 || LeftSubType == 4)
        return {Integers + TKDBTypeCodes{DataTypeYearMonthInterval}, {0, 2, 4, 6}};
      return {{DataTypeYearMonthInterval}, {0, 2, 4, 6}};
    case DataTypeDayTimeInterval: {
      TKDBTypeCodes types{DataTypeDayTimeInterval};
      if (IsSingleField(LeftSubType)) types = types + Integers;
      return {types, TKDBTypeCodes{0} + DayTimeIntervals};
    }
    default:
      return {};
  }
}

// Multiplication, division and MOD. An interval is only scaled by an integer, except that MOD
// also takes a single-field interval of the left one's kind (the remainder of two intervals);
// the product or quotient of two intervals is no value of any SQL type and is refused.
TKDBTypeSet ScaleRightOperand(TKDBTokenOperator Operator, int32_t LeftType) {
  if (LeftType == DataTypeYearMonthInterval || LeftType == DataTypeDayTimeInterval) {
    // Integers alone need only subtype 0. The left subtype is not looked at here, because
    // LeftOperandTypes has already limited the left interval to a single field.
    if (Operator != toMOD) return {Integers, {0}};
    // MOD adds the single-field subtypes of the left one's kind. They need not equal the left
    // field: a year interval may be followed by a month one, giving 4 | 2 = 6 as the result's
    // subtype.
    if (LeftType == DataTypeYearMonthInterval) return {Integers + TKDBTypeCodes{LeftType}, {0, 2, 4}};
    return {Integers + TKDBTypeCodes{LeftType}, {0, 8, 16, 32, 64, 128}};
  }
  if (IsIntegerType(LeftType)) {
    // Only the product works in both orders: 3 * INTERVAL is as good as INTERVAL * 3, but an
    // integer cannot be divided by an interval or reduced modulo one.
    if (Operator == toMUL) return {Numeric + Intervals, TKDBTypeCodes{0} + SingleFieldIntervals};
    if (Operator == toMOD) return {Integers, {0}};
    return {Numeric, {0}};
  }
  if (LeftType == DataTypeFloat || LeftType == DataTypeDecimal) {
    if (Operator == toMOD) return {};
    return {Numeric, {0}};
  }
  return {};
}

// Gives the right side of the six comparisons. Where two different types may meet, such as BOOLEAN
// and an integer, or an integer and a single-field interval, both orders have to be listed under
// their own left type.
TKDBTypeSet CompareRightOperand(TKDBTokenOperator Operator, int32_t LeftType, int32_t LeftSubType,
                                int32_t RightType) {
  // Matters only for a binary large object on the left. For = and <> it gets one set covering
  // bytes and large objects whatever the right type is; for the ordering operators the set follows
  // the right type.
  bool ordering = Operator != toEQ && Operator != toNE;
  switch (LeftType) {
    case DataTypeCharacter:
    case DataTypeBytes:
      return TextRightOperand(LeftType == DataTypeCharacter, RightType);
    case DataTypeLargeObject:
      if (LeftSubType == SubTypeCLOB) return TextRightOperand(true, RightType);
      if (ordering) return TextRightOperand(false, RightType);
      return {{DataTypeBytes, DataTypeLargeObject}, StringSubTypes};
    case DataTypeBoolean:
      return {TKDBTypeCodes{DataTypeBoolean} + Integers, {0}};
    case DataTypeSmallInt:
    case DataTypeInteger:
    case DataTypeBigInt:
      return {TKDBTypeCodes{DataTypeBoolean} + Numeric + Intervals, TKDBTypeCodes{0} + SingleFieldIntervals};
    case DataTypeFloat:
    case DataTypeDecimal:
      return {Numeric, {0}};
    case DataTypeDate:
    case DataTypeTimeStamp:
      return {{DataTypeDate, DataTypeTimeStamp}, {0}};
    case DataTypeTime:
      return {{DataTypeTime}, {0}};
    case DataTypeYearMonthInterval:
      // Intervals compare only when their subtypes are equal, so a year interval (4) is refused
      // against a month one (2). The added 0 is for the integers, which are allowed because the
      // left side has one field.
      if (LeftSubType == 2 || LeftSubType == 4)
        return {Integers + TKDBTypeCodes{DataTypeYearMonthInterval}, {0, LeftSubType}};
      return {{DataTypeYearMonthInterval}, {LeftSubType}};
    case DataTypeDayTimeInterval:
      if (IsSingleField(LeftSubType))
        return {Integers + TKDBTypeCodes{DataTypeDayTimeInterval}, {0, LeftSubType}};
      return {{DataTypeDayTimeInterval}, {LeftSubType}};
    default:
      return {};
  }
}

// Tells whether the requested interval reaches down to days or beyond, which a time of day cannot
// supply. Year-month intervals count as such whatever their subtype, so the subtype matters only
// for day-time ones.
bool IntervalHasDay(int32_t IntervalType, int32_t IntervalSubType) {
  return IntervalType == DataTypeYearMonthInterval || DayTimeWithDay.Contains(IntervalSubType);
}

}  // namespace

// First step of checking an operator: this screens the left operand alone, and RightOperandTypes
// then narrows the right one by it. The interval arguments are read only for toSUBINTERVAL. An
// operator not listed gets an empty set.
TKDBTypeSet LeftOperandTypes(TKDBTokenOperator Operator, int32_t IntervalType, int32_t IntervalSubType) {
  switch (Operator) {
    case toAND:
    case toOR:
      return typesets::Boolean;
    case toADD:
      return {TKDBTypeCodes{1, 2, 3} + Numeric + Temporal + Intervals, TKDBTypeCodes::All()};
    case toSUB:
      return {Numeric + Temporal + Intervals, TKDBTypeCodes{0} + AllIntervals};
    case toMUL:
    case toDIV:
      // Scaling is limited to single-field intervals on the left as well, so 64 (hour) may be
      // multiplied or divided by an integer, but 96 (hour to minute) may not.
      return {Numeric + Intervals, TKDBTypeCodes{0} + SingleFieldIntervals};
    case toMOD:
      return {Integers + Intervals, TKDBTypeCodes{0} + SingleFieldIntervals};
    case toEQ:
    case toNE:
      return typesets::AnyValue;
    case toLT:
    case toLE:
    case toGT:
    case toGE:
      return {TKDBTypeCodes{1, 2, 3} + Numeric + Temporal + Intervals, TKDBTypeCodes::All()};
    case toSUBINTERVAL:
      // An interval with days or with years and months needs dates on both sides, so TIME drops
      // out. For hour to minute (96) TIME remains possible.
      if (IntervalHasDay(IntervalType, IntervalSubType)) return {{DataTypeDate, DataTypeTimeStamp}, {0}};
      return {Temporal, {0}};
    default:
      return {};
  }
}

// Expects a left operand that LeftOperandTypes has accepted. For toSUBINTERVAL, for instance, a
// TIME on the left is answered with TIME before the interval is looked at, because an interval
// with days has already ruled it out.
TKDBTypeSet RightOperandTypes(TKDBTokenOperator Operator, int32_t LeftType, int32_t LeftSubType,
                              int32_t RightType, int32_t IntervalType, int32_t IntervalSubType) {
  switch (Operator) {
    case toAND:
    case toOR:
      return typesets::Boolean;
    case toADD:
      return AddRightOperand(LeftType, LeftSubType, RightType);
    case toSUB:
      return SubRightOperand(LeftType, LeftSubType);
    case toMUL:
    case toDIV:
    case toMOD:
      return ScaleRightOperand(Operator, LeftType);
    case toEQ:
    case toNE:
    case toLT:
    case toLE:
    case toGT:
    case toGE:
      return CompareRightOperand(Operator, LeftType, LeftSubType, RightType);
    case toSUBINTERVAL:
      if (LeftType == DataTypeDate) return {{DataTypeDate}, {0}};
      if (LeftType == DataTypeTime) return {{DataTypeTime}, {0}};
      if (IntervalHasDay(IntervalType, IntervalSubType)) return {{DataTypeDate, DataTypeTimeStamp}, {0}};
      return {Temporal, {0}};
    default:
      return {};
  }
}

namespace {

// SMALLINT and INTEGER widen to INTEGER; otherwise the wider of the two, FLOAT above DECIMAL.
int32_t NumericPair(int32_t LeftType, int32_t RightType) {
  // DataTypeNone doubles as the signal that the pair is not purely numeric. Callers test the
  // result as a condition and go on to their other rules, which depends on DataTypeNone being zero
  // and the numeric codes being nonzero.
  if (!IsNumericType(LeftType) || !IsNumericType(RightType)) return DataTypeNone;
  // The tests run from the widest type down and their order is the ranking: BIGINT with DECIMAL
  // gives DECIMAL, and DECIMAL with FLOAT gives FLOAT.
  if (LeftType == DataTypeFloat || RightType == DataTypeFloat) return DataTypeFloat;
  if (LeftType == DataTypeDecimal || RightType == DataTypeDecimal) return DataTypeDecimal;
  if (LeftType == DataTypeBigInt || RightType == DataTypeBigInt) return DataTypeBigInt;
  return DataTypeInteger;
}

bool IsTextType(int32_t DataType) {
  return DataType == DataTypeCharacter || DataType == DataTypeBytes || DataType == DataTypeLargeObject;
}

// Assumes the pair has passed AddRightOperand. It does not check text kinds again: two different
// text types are taken to include a large object, which then decides the result.
int32_t AddResult(int32_t LeftType, int32_t LeftSubType, int32_t RightType, int32_t RightSubType) {
  if (IsTextType(LeftType) && IsTextType(RightType)) {
    if (LeftType == RightType && LeftType != DataTypeLargeObject) return LeftType;
    return DataTypeLargeObject;
  }
  if (int32_t numeric = NumericPair(LeftType, RightType)) return numeric;
  if (IsIntegerType(LeftType) && IsIntervalType(RightType)) return RightType;
  switch (LeftType) {
    case DataTypeDate:
      if (RightType == DataTypeYearMonthInterval) return DataTypeDate;
      // Whole days (128) leave a DATE a date. Any other day-time interval brings in hours or
      // smaller fields, so DATE plus a day to hour interval (192) becomes a TIMESTAMP. The
      // mirrored case under DataTypeDayTimeInterval tests the left subtype in the same way.
      if (RightType == DataTypeDayTimeInterval) return RightSubType == 128 ? DataTypeDate : DataTypeTimeStamp;
      break;
    case DataTypeTime:
      if (RightType == DataTypeDayTimeInterval && DayTimeWithoutDay.Contains(RightSubType))
        return DataTypeTime;
      break;
    case DataTypeTimeStamp:
      if (IsIntervalType(RightType)) return DataTypeTimeStamp;
      break;
    case DataTypeYearMonthInterval:
      if (IsIntegerType(RightType) || RightType == DataTypeYearMonthInterval)
        return DataTypeYearMonthInterval;
      if (RightType == DataTypeDate) return DataTypeDate;
      if (RightType == DataTypeTime || RightType == DataTypeTimeStamp) return DataTypeTimeStamp;
      break;
    case DataTypeDayTimeInterval:
      if (IsIntegerType(RightType) || RightType == DataTypeDayTimeInterval) return DataTypeDayTimeInterval;
      if (RightType == DataTypeDate) return LeftSubType == 128 ? DataTypeDate : DataTypeTimeStamp;
      if (RightType == DataTypeTime && DayTimeWithoutDay.Contains(LeftSubType)) return DataTypeTime;
      if (RightType == DataTypeTimeStamp) return DataTypeTimeStamp;
      break;
    default:
      break;
  }
  return DataTypeNone;
}

// Counterpart of SubRightOperand. Two points in time give a day-time interval, whose fields
// BinaryResultSubType fills in; a point in time less an interval stays a point in time.
int32_t SubResult(int32_t LeftType, int32_t RightType, int32_t RightSubType) {
  if (int32_t numeric = NumericPair(LeftType, RightType)) return numeric;
  switch (LeftType) {
    case DataTypeDate:
      if (RightType == DataTypeDate) return DataTypeDayTimeInterval;
      if (RightType == DataTypeYearMonthInterval) return DataTypeDate;
      // The same split as for addition: only an interval of whole days (128) keeps the result a
      // DATE.
      if (RightType == DataTypeDayTimeInterval) return RightSubType == 128 ? DataTypeDate : DataTypeTimeStamp;
      break;
    case DataTypeTime:
      if (RightType == DataTypeTime) return DataTypeDayTimeInterval;
      if (RightType == DataTypeDayTimeInterval) return DataTypeTime;
      break;
    case DataTypeTimeStamp:
      if (RightType == DataTypeDate || RightType == DataTypeTimeStamp) return DataTypeDayTimeInterval;
      if (IsIntervalType(RightType)) return DataTypeTimeStamp;
      break;
    case DataTypeYearMonthInterval:
    case DataTypeDayTimeInterval:
      if (IsIntegerType(RightType) || RightType == LeftType) return LeftType;
      break;
    default:
      break;
  }
  return DataTypeNone;
}

// Differs from NumericPair only for two integers, which give FLOAT instead of an integer type, so
// the quotient's type can hold a fraction: 7 / 2 is typed FLOAT.
int32_t DivResult(int32_t LeftType, int32_t RightType) {
  if (IsIntegerType(LeftType)) {
    if (IsIntegerType(RightType) || RightType == DataTypeFloat) return DataTypeFloat;
    if (RightType == DataTypeDecimal) return DataTypeDecimal;
  } else if (LeftType == DataTypeFloat) {
    if (IsNumericType(RightType)) return DataTypeFloat;
  } else if (LeftType == DataTypeDecimal) {
    if (IsIntegerType(RightType) || RightType == DataTypeDecimal) return DataTypeDecimal;
    if (RightType == DataTypeFloat) return DataTypeFloat;
  } else if (IsIntervalType(LeftType) && IsIntegerType(RightType)) {
    return LeftType;
  }
  return DataTypeNone;
}

// Two integers stay integers, unlike in DivResult: BIGINT if either side is one, otherwise
// INTEGER, even for two SMALLINTs. FLOAT and DECIMAL have no remainder and end in DataTypeNone.
int32_t ModResult(int32_t LeftType, int32_t RightType) {
  if (IsIntegerType(LeftType) && IsIntegerType(RightType))
    return LeftType == DataTypeBigInt || RightType == DataTypeBigInt ? DataTypeBigInt : DataTypeInteger;
  // The remainder of an interval by an integer, or by an interval of the same kind.
  if (IsIntervalType(LeftType) && (IsIntegerType(RightType) || RightType == LeftType)) return LeftType;
  return DataTypeNone;
}

// Subtype of an interval result computed from an interval left operand.
int32_t IntervalLeftSubType(int32_t LeftSubType, int32_t RightType, int32_t RightSubType) {
  // Interval subtypes are sets of field bits, so OR joins the fields of both sides: day 128 | hour
  // 64 = 192, day to hour. An integer on the right has no fields and leaves the left subtype as it
  // is.
  return IsIntervalType(RightType) ? (LeftSubType | RightSubType) : LeftSubType;
}

}  // namespace

// Expects operands that the two operand functions have accepted. Logical operators and comparisons
// answer BOOLEAN without looking at them, so a call with unchecked operands proves nothing about
// their validity.
int32_t BinaryResultDataType(TKDBTokenOperator Operator, int32_t LeftType, int32_t LeftSubType,
                             int32_t RightType, int32_t RightSubType) {
  switch (Operator) {
    case toAND:
    case toOR:
    case toEQ:
    case toNE:
    case toLT:
    case toLE:
    case toGT:
    case toGE:
      return DataTypeBoolean;
    case toADD:
      return AddResult(LeftType, LeftSubType, RightType, RightSubType);
    case toSUB:
      return SubResult(LeftType, RightType, RightSubType);
    case toMUL:
      if (int32_t numeric = NumericPair(LeftType, RightType)) return numeric;
      if (IsIntegerType(LeftType) && IsIntervalType(RightType)) return RightType;
      if (IsIntervalType(LeftType) && IsIntegerType(RightType)) return LeftType;
      return DataTypeNone;
    case toDIV:
      return DivResult(LeftType, RightType);
    case toMOD:
      return ModResult(LeftType, RightType);
    // toSUBINTERVAL also ends here: its result depends on the requested interval, which is not
    // among the parameters.
    default:
      return DataTypeNone;
  }
}

int32_t BinaryResultSubType(TKDBTokenOperator Operator, int32_t LeftType, int32_t LeftSubType,
                            int32_t RightType, int32_t RightSubType) {
  // Only text and intervals have subtypes: an interval added to a date yields a plain date or
  // timestamp, never one carrying the interval's fields.
  int32_t resultType = BinaryResultDataType(Operator, LeftType, LeftSubType, RightType, RightSubType);
  // This early exit also lets the branches below ignore their operands' other uses: an interval
  // plus a DATE would otherwise reach IntervalLeftSubType and return the interval's fields.
  if (!IsTextType(resultType) && !IsIntervalType(resultType)) return 0;
  switch (Operator) {
    case toADD:
      if (LeftType == DataTypeCharacter || LeftType == DataTypeBytes) {
        // The large object decides the result, so its subtype is passed on: character text plus a
        // CLOB stays a CLOB.
        if (RightType == DataTypeLargeObject) return RightSubType;
        // Only two fixed or two GUID values stay so; any other mix is varying text.
        if (LeftSubType == RightSubType && (LeftSubType == SubTypeFixed || LeftSubType == SubTypeGUID))
          return LeftSubType;
        return SubTypeVarying;
      }
      if (LeftType == DataTypeLargeObject) return LeftSubType;
      if (IsIntegerType(LeftType)) return IsIntervalType(RightType) ? RightSubType : LeftSubType;
      if (IsIntervalType(LeftType)) return IntervalLeftSubType(LeftSubType, RightType, RightSubType);
      return 0;
    case toSUB:
      // The fields of a difference follow from what both sides hold: two dates give days (128),
      // two times give hour to millisecond (64 + 32 + 16 + 8 = 120), and a timestamp on the left
      // gives day to millisecond (128 + 120 = 248).
      if (LeftType == DataTypeDate && RightType == DataTypeDate) return 128;
      if (LeftType == DataTypeTime && RightType == DataTypeTime) return 120;
      if (LeftType == DataTypeTimeStamp && (RightType == DataTypeDate || RightType == DataTypeTimeStamp))
        return 248;
      if (IsIntervalType(LeftType)) return IntervalLeftSubType(LeftSubType, RightType, RightSubType);
      return 0;
    case toMUL:
      if (IsIntegerType(LeftType)) return IsIntervalType(RightType) ? RightSubType : LeftSubType;
      if (IsIntervalType(LeftType)) return IntervalLeftSubType(LeftSubType, RightType, RightSubType);
      return 0;
    case toDIV:
    case toMOD:
      // For division the right side is an integer, so the left subtype is kept. For MOD by another
      // interval the fields are joined: 128 by 64 gives 192.
      if (IsIntervalType(LeftType)) return IntervalLeftSubType(LeftSubType, RightType, RightSubType);
      return 0;
    default:
      return 0;
  }
}

// Rules for storing a value without a CAST. DataTypeNone is in the sets so that NULL can be
// assigned, and it needs subtype 0 beside it in the interval sets. ValueType only steers the
// choice among text and large object sets; the other targets ignore it. An unknown target or
// interval subtype gets an empty set.
TKDBTypeSet AssignableTypes(int32_t TargetType, int32_t TargetSubType, int32_t ValueType) {
  bool largeValue = ValueType == DataTypeLargeObject;
  switch (TargetType) {
    case DataTypeCharacter:
      if (largeValue) return {{DataTypeLargeObject}, {SubTypeCLOB}};
      return {{DataTypeNone, DataTypeCharacter}, StringSubTypes};
    case DataTypeBytes:
      if (largeValue) return {{DataTypeLargeObject}, {0}};
      return {{DataTypeNone, DataTypeBytes}, StringSubTypes};
    case DataTypeLargeObject: {
      bool clob = TargetSubType == SubTypeCLOB;
      if (largeValue) return {{DataTypeLargeObject}, {clob ? SubTypeCLOB : 0}};
      int32_t textType = clob ? DataTypeCharacter : DataTypeBytes;
      // A large object target takes ordinary text of its own kind, characters for a CLOB and bytes
      // for a binary one. With any other value that is not a large object only NULL is left.
      if (ValueType == textType) return {{textType}, StringSubTypes};
      return {{DataTypeNone}, {0}};
    }
    case DataTypeBoolean:
      return {TKDBTypeCodes{DataTypeNone, DataTypeBoolean} + Integers, {0}};
    case DataTypeSmallInt:
    case DataTypeInteger:
    case DataTypeBigInt:
      // Every numeric type is accepted, so FLOAT or DECIMAL may be assigned to an integer target.
      // Intervals must have a single field, so that one number can hold them.
      return {TKDBTypeCodes{DataTypeNone} + Numeric + Intervals, TKDBTypeCodes{0} + SingleFieldIntervals};
    case DataTypeFloat:
    case DataTypeDecimal:
      return {TKDBTypeCodes{DataTypeNone} + Numeric, {0}};
    case DataTypeDate:
      return {{DataTypeNone, DataTypeDate}, {0}};
    case DataTypeTime:
      return {{DataTypeNone, DataTypeTime}, {0}};
    case DataTypeTimeStamp:
      // Widening goes one way: a DATE may be stored in a TIMESTAMP, but a TIMESTAMP reaches a DATE
      // or TIME only through the rules of CastableTypes.
      return {{DataTypeNone, DataTypeDate, DataTypeTimeStamp}, {0}};
    case DataTypeYearMonthInterval:
      if (TargetSubType == 2 || TargetSubType == 4)
        return {TKDBTypeCodes{DataTypeNone, DataTypeYearMonthInterval} + Integers, {0, TargetSubType}};
      if (TargetSubType == 6) return {{DataTypeNone, DataTypeYearMonthInterval}, {0, 2, 4, 6}};
      return {};
    case DataTypeDayTimeInterval: {
      TKDBTypeCodes types{DataTypeNone, DataTypeDayTimeInterval};
      // A single-field target takes integers and intervals of exactly its own field; the 0 covers
      // NULL and the integers.
      if (IsSingleField(TargetSubType)) return {types + Integers, {0, TargetSubType}};
      if (TargetSubType == 24) return {types, {0, 16, 24}};
      // Ranges are matched by their leading field, not their last one. Both targets start at
      // minute, so 48 (minute to second) also takes 56 (minute to millisecond), while 96, which
      // starts at hour, is refused. The hour and day groups below work alike.
      if (TargetSubType == 48 || TargetSubType == 56) return {types, {0, 32, 48, 56}};
      if (TargetSubType == 96 || TargetSubType == 112 || TargetSubType == 120)
        return {types, {0, 64, 96, 112, 120}};
      // Has to follow the single-field test above: the day interval (128) returns there and so
      // does not accept the longer ranges listed here.
      if (DayTimeWithDay.Contains(TargetSubType)) return {types, {0, 128, 192, 224, 240, 248}};
      return {};
    }
    default:
      return {};
  }
}

// Wider than AssignableTypes: character and byte text can be cast to each type handled here, and
// BOOLEAN to the numeric ones. No value type is passed in, so the sets depend on the target alone.
TKDBTypeSet CastableTypes(int32_t TargetType, int32_t TargetSubType) {
  TKDBTypeCodes text{DataTypeCharacter, DataTypeBytes};
  TKDBTypeCodes textSubTypes{0, SubTypeFixed};
  switch (TargetType) {
    case DataTypeCharacter:
    case DataTypeBytes:
    case DataTypeLargeObject:
      return typesets::AnyValue;
    case DataTypeBoolean:
    case DataTypeFloat:
    case DataTypeDecimal:
      return {text + TKDBTypeCodes{DataTypeBoolean} + Numeric, textSubTypes};
    case DataTypeSmallInt:
    case DataTypeInteger:
    case DataTypeBigInt:
      // Of the numeric targets only the integer ones take intervals, again limited to a single
      // field; FLOAT and DECIMAL do not.
      return {text + TKDBTypeCodes{DataTypeBoolean} + Numeric + Intervals,
              textSubTypes + SingleFieldIntervals};
    case DataTypeDate:
      return {text + TKDBTypeCodes{DataTypeDate, DataTypeTimeStamp}, textSubTypes};
    case DataTypeTime:
      // A TIMESTAMP can give up its time part, but a DATE has none to give and is not a source for
      // TIME.
      return {text + TKDBTypeCodes{DataTypeTime, DataTypeTimeStamp}, textSubTypes};
    case DataTypeTimeStamp:
      return {text + Temporal, textSubTypes};
    case DataTypeYearMonthInterval: {
      TKDBTypeCodes types = text + TKDBTypeCodes{DataTypeYearMonthInterval};
      // Integers are left out only for year to month (6), where one number could not say which
      // field it fills.
      if (TargetSubType != 6) types = types + Integers;
      return {types, textSubTypes + TKDBTypeCodes{2, 4, 6}};
    }
    case DataTypeDayTimeInterval: {
      TKDBTypeCodes types = text + TKDBTypeCodes{DataTypeDayTimeInterval};
      if (IsSingleField(TargetSubType)) types = types + Integers;
      // Any day-time interval can be cast to any other, whatever their leading fields. That is how
      // hour to minute (96) reaches a day target, which AssignableTypes refuses.
      return {types, textSubTypes + DayTimeIntervals};
    }
    default:
      return {};
  }
}

}  // namespace kdb
