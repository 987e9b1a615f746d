// Typing of expressions: the operand checks and result types of binary and unary operators,
// the predicates, literal texts, row values, and the rewriting of a boolean value that stands
// as a condition into an explicit comparison with TRUE.
#include <algorithm>
#include <memory>

#include "engine/base/kdbstring_literal.h"
#include "engine/base/kdbvalue.h"
#include "engine/sql/kdbexpr_tree.h"
#include "engine/sql/kdbexpr_validate_internal.h"
#include "engine/sql/kdbexpr_validator.h"

namespace kdb {

// The base of the type checks: data type and subtype must both fit the set. A null token counts as
// a mismatch.
void TKDBExprValidater::CheckTypes(TKDBExprToken* Token, const TKDBTypeSet& Set) {
  if (Token == nullptr || !Set.Contains(Token->ReadDataType(), Token->ReadSubType()))
    RaiseExpectedTypes(Token, Set);
}

// Chooses the set by the token's own type, so that a large object is measured against the
// character large objects and everything else against the plain character types. The error then
// names the types that fit the kind of value found.
void TKDBExprValidater::CheckString(TKDBExprToken* Token) {
  bool large = Token != nullptr && Token->ReadDataType() == DataTypeLargeObject;
  CheckTypes(Token, large ? typesets::CharacterLargeObject : typesets::Character);
}

// Binary operators.

void TKDBExprValidater::ValidateBinary(TKDBExprToken* Token) {
  TKDBExprToken* left = Token->ReadLeftToken();
  TKDBExprToken* right = Token->ReadRightToken();
  // Both sides are needed, and they are validated before this node, because its own type is worked
  // out from theirs.
  if (left == nullptr || right == nullptr) RaiseExpected(Token, u"expression");
  ValidateToken(left);
  ValidateToken(right);
  CheckNoArrayRef(left);
  CheckNoArrayRef(right);
  TKDBTokenOperator op = Token->ReadTokenOperator();
  CheckBinaryOperands(op, left, right, Token);
  // The difference of two date-time values keeps the interval its text named.
  if (op == toSUBINTERVAL) return;

  // The types are read only now, because CheckBinaryOperands may just have given a dynamic
  // parameter the type of its partner. Read earlier, they would be out of date for an expression
  // such as ? + 1.
  int32_t leftType = left->ReadDataType(), leftSubType = left->ReadSubType();
  int32_t rightType = right->ReadDataType(), rightSubType = right->ReadSubType();
  int32_t resultType = BinaryResultDataType(op, leftType, leftSubType, rightType, rightSubType);
  Token->WriteDataType(resultType);
  Token->WriteSubType(BinaryResultSubType(op, leftType, leftSubType, rightType, rightSubType));
  bool collated =
      leftType == DataTypeCharacter || (leftType == DataTypeLargeObject && leftSubType == SubTypeCLOB);
  // Only a concatenation with a character or CLOB value on the left has a collation, and it is the
  // left one. Any other result gets 0.
  Token->WriteCollation(op == toADD && collated ? left->ReadCollation() : 0);

  auto isText = [](int32_t DataType) {
    return DataType == DataTypeCharacter || DataType == DataTypeBytes || DataType == DataTypeLargeObject;
  };
  // Lengths 10 and 20 give 30. The sum is formed in 64 bits, so two very long parts cannot
  // overflow before ClampedLength limits it.
  if (op == toADD && isText(leftType) && isText(rightType)) {
    // A concatenation is as long as both parts, bytes included.
    Token->WriteLength(ClampedLength(int64_t{left->ReadLength()} + right->ReadLength()));
  } else if (resultType == DataTypeCharacter) {
    // Any other character result has room for the longer operand: 10 and 20 give 20.
    Token->WriteLength(std::max(left->ReadLength(), right->ReadLength()));
  } else if (resultType == DataTypeDecimal) {
    // The larger scale is kept, so scales 2 and 4 give 4 and no operand loses decimals.
    Token->WriteScale(std::max(left->ReadScale(), right->ReadScale()));
  }
}

// Applies the operand rules of one operator. Comparisons are handed on because they accept rows;
// the operators that reach the end of the switch accept single values only. Token is needed for
// toSUBINTERVAL alone, whose interval type is already stored on it.
void TKDBExprValidater::CheckBinaryOperands(TKDBTokenOperator Operator, TKDBExprToken* Left,
                                            TKDBExprToken* Right, TKDBExprToken* Token) {
  switch (Operator) {
    case toSUBINTERVAL: {
      int32_t intervalType = Token->ReadDataType(), intervalSubType = Token->ReadSubType();
      CheckTypes(Left, LeftOperandTypes(Operator, intervalType, intervalSubType));
      CheckTypes(Right, RightOperandTypes(Operator, Left->ReadDataType(), Left->ReadSubType(),
                                          Right->ReadDataType(), intervalType, intervalSubType));
      return;
    }
    case toEQ:
    case toNE:
    case toLT:
    case toLE:
    case toGT:
    case toGE:
      CheckComparisonOperands(Operator, Left, Right);
      return;
    default:
      break;
  }
  CheckNoRowValue(Left);
  CheckNoRowValue(Right);
  // For toMOD a parameter does not take its type from the other side, so the operands are checked
  // with the types they already have.
  if (Operator != toMOD) InferParamPair(Left, Right);
  // The left side is checked first because the types allowed on the right depend on the type found
  // on the left.
  CheckTypes(Left, LeftOperandTypes(Operator));
  CheckTypes(Right,
             RightOperandTypes(Operator, Left->ReadDataType(), Left->ReadSubType(), Right->ReadDataType()));
}

// Rows are compared member by member through recursion: (a, b) = (1, 2) checks a with 1 and then b
// with 2, and nested rows work the same way. A row can be compared only with another row of the
// same size.
void TKDBExprValidater::CheckComparisonOperands(TKDBTokenOperator Operator, TKDBExprToken* Left,
                                                TKDBExprToken* Right) {
  bool leftRow = IsRowExpr(Left), rightRow = IsRowExpr(Right);
  if (leftRow && !rightRow) RaiseExpected(Right, u"row value");
  if (rightRow && !leftRow) RaiseExpected(Left, u"row value");
  if (leftRow) {
    int32_t count = RowMemberCount(Left);
    // The sizes must match before the loop, which uses one index for both rows.
    if (count != RowMemberCount(Right))
      RaiseInvalid(RowErrorToken(Right), u"invalid number of row value members specified");
    for (int32_t index = 0; index < count; ++index)
      CheckComparisonOperands(Operator, RowMember(Left, index), RowMember(Right, index));
    return;
  }
  InferParamPair(Left, Right);
  CheckTypes(Left, LeftOperandTypes(Operator));
  CheckTypes(Right,
             RightOperandTypes(Operator, Left->ReadDataType(), Left->ReadSubType(), Right->ReadDataType()));
}

// Gives a parameter the type of the other operand: in ? = price it takes the type of price. With ?
// = ? neither side can supply a type, so that is an error; with no parameter nothing changes.
void TKDBExprValidater::InferParamPair(TKDBExprToken* Left, TKDBExprToken* Right) {
  if (IsDynamicParam(Left)) {
    if (IsDynamicParam(Right)) RaiseInvalid(Left, u"dynamic parameter type cannot be inferred");
    TakeParamType(Left, *Right);
  } else if (IsDynamicParam(Right)) {
    TakeParamType(Right, *Left);
  }
}

void TKDBExprValidater::ValidateUnary(TKDBExprToken* Token) {
  TKDBExprToken* operand = Token->ReadLeftToken();
  if (operand == nullptr) RaiseExpected(Token, u"expression");
  ValidateToken(operand);
  CheckNoRowValue(operand);
  CheckNoArrayRef(operand);
  if (Token->ReadTokenOperator() == toNEGATE) {
    // Negation accepts both numbers and intervals, so the operator alone does not tell which type
    // a parameter should have.
    if (IsDynamicParam(operand)) RaiseInvalid(operand, u"dynamic parameter type cannot be inferred");
    CheckNumericOrInterval(operand);
    Token->WriteDataType(operand->ReadDataType());
    Token->WriteSubType(operand->ReadSubType());
  } else {
    // Every operator except negation is treated as a logical one, so here a parameter can only be
    // a boolean.
    if (IsDynamicParam(operand)) TypeDynamicParam(operand, DataTypeBoolean);
    CheckTypes(operand, typesets::Boolean);
    Token->WriteDataType(DataTypeBoolean);
    Token->WriteSubType(0);
  }
  Token->WriteLength(operand->ReadLength());
  Token->WriteScale(operand->ReadScale());
}

// Predicates.

void TKDBExprValidater::ValidatePredicate(TKDBExprToken* Token) {
  TKDBTokenOperator op = Token->ReadTokenOperator();
  TKDBExprToken* operand = Token->ReadArgument(PredicateOperandSlot);
  if (operand == nullptr) RaiseExpected(Token, u"expression");
  int32_t count = Token->ReadNumArguments();
  if (IsContainsOperator(op)) {
    TKDBExprToken* search = Token->ReadArgument(PredicateSearchSlot);
    if (search == nullptr) RaiseExpected(Token, u"expression");
    // Column and search text are validated before the checks below, which read the types that this
    // sets.
    ValidateArguments(Token, 0, 2);
    if (IsDynamicParam(search)) TypeDynamicParam(search, DataTypeCharacter);
    // The operand must be a bare column, because the text index tested below belongs to a column
    // and not to a computed value.
    CheckTokenKind(operand, {ttCOLUMNREF});
    CheckString(operand);
    CheckString(search);
    if (!ColumnHasTextIndex(operand))
      RaiseInvalid(
          operand,
          u"CONTAINS or DOES NOT CONTAIN can only be used with a text-indexed column with a matching "
          u"collation");
  } else if (op == toISNULL || op == toISNOTNULL) {
    // Unlike the text predicates, this one does not refuse a row value; only array references are
    // ruled out.
    ValidateToken(operand);
    CheckNoArrayRef(operand);
  } else if (op == toLIKE || op == toNOTLIKE) {
    TKDBExprToken* pattern = Token->ReadArgument(PredicatePatternSlot);
    TKDBExprToken* escape = Token->ReadArgument(PredicateEscapeSlot);
    if (pattern == nullptr) RaiseExpected(Token, u"expression");
    // The escape argument is included only if present, so either two or three arguments are
    // validated.
    ValidateArguments(Token, 0, escape != nullptr ? 3 : 2);
    // A pattern parameter takes the type of the operand, and an operand parameter becomes a
    // character value. In ? LIKE ? there is nothing to infer from, so it is rejected.
    if (IsDynamicParam(pattern)) {
      if (IsDynamicParam(operand)) RaiseInvalid(operand, u"dynamic parameter type cannot be inferred");
      TakeParamType(pattern, *operand);
    } else if (IsDynamicParam(operand)) {
      TypeDynamicParam(operand, DataTypeCharacter);
    }
    CheckString(operand);
    CheckString(pattern);
    if (escape != nullptr) {
      CheckTokenKind(escape, {ttCONST});
      CheckString(escape);
      if (escape->ReadTokenConstant().size() > 1) RaiseInvalid(escape, u"only a single character allowed");
    }
  } else {
    // BETWEEN and IN: the first argument that is no parameter types the parameters, and every
    // other argument must compare with the first.
    TKDBExprToken* typeSource = nullptr;
    for (int32_t index = 0; index < count; ++index) {
      TKDBExprToken* argument = Token->ReadArgument(index);
      if (argument == nullptr) continue;
      ValidateToken(argument);
      CheckNoArrayRef(argument);
    }
    // The search starts after all arguments are validated and stops at the first that is no
    // parameter. For ? BETWEEN 1 AND 10 that is the 1, and the operand then gets its type.
    for (int32_t index = 0; index < count && typeSource == nullptr; ++index) {
      TKDBExprToken* argument = Token->ReadArgument(index);
      if (argument != nullptr && !IsDynamicParam(argument)) typeSource = argument;
    }
    if (typeSource == nullptr) RaiseInvalid(operand, u"dynamic parameter type cannot be inferred");
    for (int32_t index = 0; index < count; ++index) {
      TKDBExprToken* argument = Token->ReadArgument(index);
      if (IsDynamicParam(argument)) TakeParamType(argument, *typeSource);
    }
    // Starts at 1 because argument 0 is the operand itself. Equality serves as the test for
    // BETWEEN as well, and since it goes through CheckComparisonOperands, row values are allowed:
    // (a, b) IN ((1, 2), (3, 4)) is checked pair by pair.
    for (int32_t index = 1; index < count; ++index) {
      TKDBExprToken* argument = Token->ReadArgument(index);
      if (argument != nullptr) CheckComparisonOperands(toEQ, operand, argument);
    }
  }
  Token->WriteDataType(DataTypeBoolean);
}

// Validates up to Count arguments from First on and refuses rows and array references among them.
// The end is limited to the arguments present, so asking for 3 of 2 visits 2. Validation runs as a
// pass of its own, so an error inside any argument is raised before a complaint about its form.
void TKDBExprValidater::ValidateArguments(TKDBExprToken* Token, int32_t First, int32_t Count) {
  int32_t end = std::min(First + Count, Token->ReadNumArguments());
  for (int32_t index = First; index < end; ++index) ValidateToken(Token->ReadArgument(index));
  for (int32_t index = First; index < end; ++index) CheckNoRowValue(Token->ReadArgument(index));
  for (int32_t index = First; index < end; ++index) CheckNoArrayRef(Token->ReadArgument(index));
}

// Literals and rows.

void TKDBExprValidater::ValidateConstant(TKDBExprToken* Token) {
  // Checks that the text of a literal can be read as the type it was given. Only date, time and
  // interval types need this; other constants pass unchanged. For intervals the subtype goes into
  // the test, since it determines which parts the text must have.
  const KString& text = Token->ReadTokenConstant();
  int32_t subType = Token->ReadSubType();
  switch (Token->ReadDataType()) {
    case DataTypeDate:
      if (!IsDateText(text)) RaiseExpectedTypes(Token, typesets::Date);
      break;
    case DataTypeTime:
      if (!IsTimeText(text)) RaiseExpectedTypes(Token, typesets::Time);
      break;
    case DataTypeTimeStamp:
      if (!IsDateTimeText(text)) RaiseExpectedTypes(Token, {{DataTypeTimeStamp}, {0}});
      break;
    case DataTypeYearMonthInterval:
      if (!IsYearMonthIntervalText(text, subType))
        RaiseExpectedTypes(Token, {{DataTypeYearMonthInterval}, {2, 4, 6}});
      break;
    case DataTypeDayTimeInterval:
      if (!IsDayTimeIntervalText(text, subType))
        RaiseExpectedTypes(Token, {{DataTypeDayTimeInterval}, typecodes::DayTimeIntervals});
      break;
    default:
      break;
  }
}

void TKDBExprValidater::ValidateRowValue(TKDBExprToken* Token) {
  // Members may themselves be rows, which fits the recursion in CheckComparisonOperands; only
  // array references are refused.
  for (int32_t index = 0; index < Token->ReadNumArguments(); ++index)
    ValidateToken(Token->ReadArgument(index));
  for (int32_t index = 0; index < Token->ReadNumArguments(); ++index)
    CheckNoArrayRef(Token->ReadArgument(index));
}

// Conditions.

void TKDBExprValidater::TransformBoolean(TKDBExprToken* Token) {
  // Turns a bare value used as a condition into a comparison, so WHERE active becomes WHERE active
  // = TRUE. It does nothing when the rewriting is switched off or the value is neither boolean nor
  // integer.
  if (!FTransformBooleans || Token == nullptr) return;
  int32_t dataType = Token->ReadDataType();
  if (dataType != DataTypeBoolean && !typecodes::Integers.Contains(dataType)) return;
  // The parent decides whether the value stands as a condition. Under AND, OR, NOT, a node without
  // an operator or no parent at all, it does. Under another operator, as in active = flag, or
  // inside a row it is an ordinary operand and stays as it is.
  TKDBExprToken* upper = Token->ReadUpperToken();
  if (upper != nullptr) {
    if (upper->ReadTokenType() == ttROWVALUE) return;
    TKDBTokenOperator op = upper->ReadTokenOperator();
    if (op != toNONE && op != toAND && op != toNOT && op != toOR) return;
  }
  // The node stays where it is (its parent's slot and any pointer to it remain valid) and
  // becomes the comparison; what it was moves into a new node, its left operand.
  auto former = std::make_unique<TKDBExprToken>();
  // The content must be taken over before ClearTokenForRewrite below, which prepares the node for
  // its new role.
  former->Assign(*Token, true);
  auto trueConstant = std::make_unique<TKDBExprToken>();
  trueConstant->WriteTokenType(ttCONST);
  trueConstant->WriteTokenConstant(u"TRUE");
  trueConstant->WriteDataType(DataTypeBoolean);
  // The added constant has no place in the statement text, so it borrows the position of the value
  // it belongs to.
  trueConstant->AssignPos(*Token);
  ClearTokenForRewrite(Token);
  Token->WriteTokenType(ttBINARY);
  Token->WriteTokenOperator(toEQ);
  Token->WriteDataType(DataTypeBoolean);
  // Releasing the pointers hands both nodes to the comparison. Until then the unique_ptr objects
  // own them and would free them if an earlier step raised an exception.
  Token->WriteLeftToken(former.release());
  Token->WriteRightToken(trueConstant.release());
}

}  // namespace kdb
