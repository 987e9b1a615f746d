// Assignment compatibility, CAST, declared data types and the common type of result lists;
// and the validator's shared helpers about rows, select lists and constants.
#include <algorithm>

#include "engine/base/kdbstring_literal.h"
#include "engine/base/kdbvalue.h"
#include "engine/sql/kdbexpr_validate_internal.h"
#include "engine/sql/kdbexpr_validator.h"

namespace kdb {

// Null slots and hidden columns are left out, so a select list of three columns with one hidden
// counts as 2. IsRowExpr relies on this: hidden columns must not turn a single-value query into a
// row.
int32_t VisibleSelectColumnCount(const TKDBExprToken* Query) {
  const TKDBExprToken* select = Query != nullptr ? Query->ReadArgument(QuerySelectSlot) : nullptr;
  int32_t count = 0;
  for (int32_t index = 0; index < ArgumentCount(select); ++index) {
    const TKDBExprToken* column = select->ReadArgument(index);
    if (column != nullptr && !column->ReadHidden()) ++count;
  }
  return count;
}

// Index is zero-based and counts visible columns only. With columns a, hidden h and b, Index 1
// drops to 0 at a, passes over h and returns b. An Index past the last visible column gives
// nullptr.
TKDBExprToken* VisibleSelectColumn(const TKDBExprToken* Query, int32_t Index) {
  const TKDBExprToken* select = Query != nullptr ? Query->ReadArgument(QuerySelectSlot) : nullptr;
  for (int32_t index = 0; index < ArgumentCount(select); ++index) {
    TKDBExprToken* column = select->ReadArgument(index);
    if (column == nullptr || column->ReadHidden()) continue;
    if (Index-- == 0) return column;
  }
  return nullptr;
}

// A row value token is a row whatever its member count, while a query needs at least two visible
// columns; with one it is treated as a scalar.
bool IsRowExpr(const TKDBExprToken* Token) {
  if (IsKind(Token, ttROWVALUE)) return true;
  return IsKind(Token, ttQUERY) && VisibleSelectColumnCount(Token) > 1;
}

int32_t RowMemberCount(const TKDBExprToken* Token) {
  return IsKind(Token, ttQUERY) ? VisibleSelectColumnCount(Token) : ArgumentCount(Token);
}

// Shares its numbering with RowMemberCount, so indexes from 0 to count - 1 are the ones to pass.
// Token is dereferenced when it is not a query, so it must not be null.
TKDBExprToken* RowMember(TKDBExprToken* Token, int32_t Index) {
  return IsKind(Token, ttQUERY) ? VisibleSelectColumn(Token, Index) : Token->ReadArgument(Index);
}

TKDBExprToken* RowErrorToken(TKDBExprToken* Token) {
  if (!IsKind(Token, ttQUERY)) return Token;
  // The select list starts where its first column does; the column has a text to show.
  if (TKDBExprToken* first = VisibleSelectColumn(Token, 0)) return first;
  // With no visible column the error falls back to the select list, and without a select list to
  // the query itself.
  return Token->ReadArgument(QuerySelectSlot) != nullptr ? Token->ReadArgument(QuerySelectSlot) : Token;
}

// Value may be used only when the result is true; a token that is not a constant fails before its
// text is parsed.
bool ConstantIntegerValue(const TKDBExprToken* Token, int64_t& Value) {
  return IsKind(Token, ttCONST) && TryStrToLargeInt(Token->ReadTokenConstant(), Value);
}

// Blanks the token in place, so pointers to it held by its parent stay valid. The links to
// operands and arguments are dropped, so a caller that wants to reuse a child has to read it
// before this call. The source position is not among the fields written here.
void ClearTokenForRewrite(TKDBExprToken* Token) {
  Token->WriteNumArguments(0);
  Token->WriteLeftToken(nullptr);
  Token->WriteRightToken(nullptr);
  Token->WriteTokenConstant(u"");
  Token->WriteTokenType(ttNONE);
  Token->WriteTokenOperator(toNONE);
  Token->WriteTokenID(0);
  Token->WriteDataType(DataTypeNone);
  Token->WriteSubType(0);
  Token->WriteLength(0);
  Token->WriteScale(0);
  Token->WriteCollation(0);
  Token->WritePartialLength(0);
  Token->WriteDatabaseName(u"");
  Token->WriteDatabaseOpen(false);
  Token->WriteSourceName(u"");
  Token->WriteSourceToken(nullptr);
  Token->WriteTargetToken(nullptr);
  Token->WriteName(u"");
  Token->WriteOriginName(u"");
  Token->WriteID(0);
  Token->WriteCorrelationName(u"");
  Token->WriteCorrelationDescription(u"");
  Token->WriteParentheses(false);
  Token->WriteHidden(false);
}

// Assignment.

void TKDBExprValidater::CheckAssignable(TKDBExprToken* Value, TKDBExprToken* Target) {
  // Rows are compared member by member through recursion, so a nested row has to meet a row at the
  // same position. A row against a scalar is refused in both directions, and so are rows of
  // different sizes, such as (1, 2, 3) against a query with two visible columns.
  bool valueRow = IsRowExpr(Value), targetRow = IsRowExpr(Target);
  if (targetRow && !valueRow) RaiseExpected(Value, u"row value");
  if (valueRow && !targetRow) RaiseExpected(Value, u"expression");
  if (valueRow) {
    int32_t count = RowMemberCount(Value);
    if (count != RowMemberCount(Target))
      RaiseInvalid(Value, u"invalid number of row value members specified");
    for (int32_t index = 0; index < count; ++index)
      CheckAssignable(RowMember(Value, index), RowMember(Target, index));
    return;
  }
  // The parameter must take the target's type first, because the next line reads Value's data type
  // to choose the allowed set.
  if (IsDynamicParam(Value)) TakeParamType(Value, *Target);
  CheckTypes(Value, AssignableTypes(Target->ReadDataType(), Target->ReadSubType(), Value->ReadDataType()));
}

// The same check as CheckAssignable, but against the type demanded by the current binding instead
// of a target token. Rows are refused since that type describes a single value.
void TKDBExprValidater::CheckRequiredType(TKDBExprToken* Root) {
  if (IsRowExpr(Root)) RaiseExpected(Root, u"expression");
  if (IsDynamicParam(Root)) TypeDynamicParam(Root, FRequiredDataType, FRequiredSubType);
  CheckTypes(Root, AssignableTypes(FRequiredDataType, FRequiredSubType, Root->ReadDataType()));
}

void TKDBExprValidater::CheckCastable(TKDBExprToken* Source, TKDBExprToken* CastToken) {
  // A parameter or a NULL constant is accepted for every target type before any type check is
  // made.
  if (IsDynamicParam(Source) || (IsKind(Source, ttCONST) && Source->ReadNullConstant())) return;
  CheckTypes(Source, typesets::AnyValue);
  CheckTypes(Source, CastableTypes(CastToken->ReadDataType(), CastToken->ReadSubType()));
}

// Declared types.

namespace {

constexpr int32_t kLengthSlot = 0;
constexpr int32_t kCollationSlot = 1;
// Shares slot 1 with the collation: the character and CLOB cases read it as a collation, the
// decimal case as a scale, and no case reads both.
constexpr int32_t kScaleSlot = 1;

}  // namespace

void TKDBExprValidater::ValidateDataTypeDecl(TKDBExprToken* DataTypeToken) {
  int32_t dataType = DataTypeToken->ReadDataType();
  // The range test depends on the order of the type codes: a code placed after
  // DataTypeDayTimeInterval would be refused here.
  if (dataType <= DataTypeNone || dataType > DataTypeDayTimeInterval)
    RaiseInvalid(DataTypeToken, u"an invalid or unknown data type was specified");
  // A length or scale is read from the tree when the type is used, so it must be a constant.
  auto constantValue = [this](TKDBExprToken* Argument) {
    // The argument is validated before its type is tested. An integer expression that is not a
    // constant passes CheckInteger and is refused by the constant test.
    ValidateToken(Argument);
    CheckInteger(Argument);
    int64_t value = 0;
    if (!ConstantIntegerValue(Argument, value)) RaiseExpectedKinds(Argument, {ttCONST});
    return value;
  };
  auto declareLength = [&] {
    TKDBExprToken* length = DataTypeToken->ReadArgument(kLengthSlot);
    if (length == nullptr) return;
    int64_t value = constantValue(length);
    // Lengths from 1 to MaxTokenLength are accepted, which also keeps the narrowing cast below
    // from losing digits. A missing length argument leaves the token's length as it was.
    if (value <= 0 || value > MaxTokenLength) RaiseInvalid(length, u"an invalid length was specified");
    DataTypeToken->WriteLength(static_cast<int32_t>(value));
  };
  auto declareCollation = [&] {
    TKDBExprToken* collation = DataTypeToken->ReadArgument(kCollationSlot);
    if (collation == nullptr) return;
    // The reference has to be resolved first, since the collation is then read from that same
    // token.
    ResolveReferenceChecked(collation, ttCOLLATIONREF, 1);
    DataTypeToken->WriteCollation(collation->ReadCollation());
  };
  switch (dataType) {
    case DataTypeCharacter:
      if (DataTypeToken->ReadSubType() == SubTypeGUID) {
        // A GUID has a fixed length, so a length argument is neither read nor validated.
        DataTypeToken->WriteLength(38);
      } else {
        declareLength();
      }
      declareCollation();
      break;
    case DataTypeBytes:
      if (DataTypeToken->ReadSubType() == SubTypeGUID) {
        DataTypeToken->WriteLength(16);
      } else {
        declareLength();
      }
      break;
    case DataTypeLargeObject:
      if (DataTypeToken->ReadSubType() == SubTypeCLOB) declareCollation();
      break;
    case DataTypeDecimal:
      if (TKDBExprToken* scale = DataTypeToken->ReadArgument(kScaleSlot)) {
        int64_t value = constantValue(scale);
        // A scale outside the int32_t range becomes -1, as a negative one does. A bare cast would
        // turn 4294967298 into an innocent-looking 2.
        DataTypeToken->WriteScale(value >= 0 && value <= INT32_MAX ? static_cast<int32_t>(value) : -1);
      }
      break;
    default:
      break;
  }
}

// Result lists.

void TKDBExprValidater::CommonResultType(TKDBExprToken* Token, int32_t First) {
  // Works in three passes: find the first argument with a type of its own, check the others
  // against it while parameters take its type, then widen the result over all of them. First lets
  // a caller leave leading arguments out.
  int32_t count = Token->ReadNumArguments();
  auto isNullConstant = [](const TKDBExprToken* Candidate) {
    return IsKind(Candidate, ttCONST) && Candidate->ReadNullConstant();
  };
  TKDBExprToken* source = nullptr;
  for (int32_t index = First; index < count && source == nullptr; ++index) {
    TKDBExprToken* candidate = Token->ReadArgument(index);
    if (candidate != nullptr && !IsDynamicParam(candidate) && !isNullConstant(candidate)) source = candidate;
  }
  if (source == nullptr) {
    // Parameters are looked for before the NULL message is chosen, so a list of NULL and a
    // parameter reports the parameter.
    for (int32_t index = First; index < count; ++index)
      if (IsDynamicParam(Token->ReadArgument(index)))
        RaiseInvalid(Token->ReadArgument(index), u"dynamic parameter type cannot be inferred");
    // An empty list has no argument to point at, so the error goes to Token.
    RaiseInvalid(First < count ? Token->ReadArgument(First) : Token,
                 u"at least one of the result expressions must be non-NULL");
  }
  for (int32_t index = First; index < count; ++index) {
    TKDBExprToken* candidate = Token->ReadArgument(index);
    if (candidate == nullptr) continue;
    if (IsDynamicParam(candidate)) TakeParamType(candidate, *source);
    CheckAssignable(candidate, source);
  }
  // Widening starts from the source's type, so this assignment must come before the loop: lengths
  // 10 and 25 of one text type end as 25.
  Token->AssignType(*source);
  for (int32_t index = First; index < count; ++index)
    if (const TKDBExprToken* candidate = Token->ReadArgument(index)) WidenResultType(Token, *candidate);
}

void WidenResultType(TKDBExprToken* Token, const TKDBExprToken& Candidate) {
  // Token holds the result so far and its type is read afresh on every call. A decimal of scale 2
  // followed by one of scale 4 gives scale 4, and a float after them turns the result into a
  // float, which later candidates leave alone.
  int32_t type = Token->ReadDataType(), candidateType = Candidate.ReadDataType();
  switch (type) {
    case DataTypeCharacter:
    case DataTypeBytes:
      if (candidateType == DataTypeLargeObject) {
        // Only a large object of the text's kind gets here: assignability refused the others.
        Token->AssignType(Candidate);
      } else if (candidateType == type) {
        // One varying candidate makes the result varying, and a later fixed one does not undo it.
        if (Token->ReadSubType() != SubTypeVarying && Candidate.ReadSubType() == SubTypeVarying)
          Token->WriteSubType(SubTypeVarying);
        Token->WriteLength(std::max(Token->ReadLength(), Candidate.ReadLength()));
      }
      break;
    case DataTypeSmallInt:
    case DataTypeInteger:
    case DataTypeBigInt:
      // The numeric type codes serve as a ranking, the higher code winning, so renumbering them
      // would change result types.
      if (typecodes::Numeric.Contains(candidateType) && candidateType > type) Token->AssignType(Candidate);
      break;
    case DataTypeDecimal:
      if (candidateType == DataTypeFloat)
        Token->AssignType(Candidate);
      else
        Token->WriteScale(std::max(Token->ReadScale(), Candidate.ReadScale()));
      break;
    default:
      break;
  }
}

}  // namespace kdb
