// Typed trees for evaluator tests, built by hand the way the validator leaves them: every token
// carries its data type, subtype, length, scale and collation. A fixture evaluates a tree with a
// Unicode evaluator and answers the root's value.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>

#include "engine/base/kdbdatetime.h"
#include "engine/base/kdbstring.h"
#include "engine/sql/kdbeval.h"
#include "tests/engine/sql/token_helpers.h"

namespace kdb::testing_eval {

using testing_tokens::TreePtr;

// Sets the type attributes on Token and answers it.
inline TKDBExprToken* Typed(TKDBExprToken* Token, int32_t DataType, int32_t SubType = 0, int32_t Scale = 0,
                            int32_t Length = 0, int32_t Collation = 0) {
  Token->WriteDataType(DataType);
  Token->WriteSubType(SubType);
  Token->WriteLength(Length);
  Token->WriteScale(Scale);
  Token->WriteCollation(Collation);
  return Token;
}

// A constant in SQL literal form (text without quotes).
inline TKDBExprToken* C(KStringView Text, int32_t DataType, int32_t SubType = 0, int32_t Scale = 0) {
  TKDBExprToken* token = testing_tokens::Node(ttCONST);
  token->WriteTokenConstant(Text);
  return Typed(token, DataType, SubType, Scale);
}
inline TKDBExprToken* Int(int64_t Value) {
  return C(IntToKStr(Value), DataTypeInteger);
}
inline TKDBExprToken* Str(KStringView Text, int32_t Collation = 0) {
  TKDBExprToken* token = C(Text, DataTypeCharacter);
  token->WriteCollation(Collation);
  return token;
}
inline TKDBExprToken* Dec(KStringView Text, int32_t Scale = 4) {
  return C(Text, DataTypeDecimal, 0, Scale);
}
inline TKDBExprToken* Flt(KStringView Text) {
  return C(Text, DataTypeFloat);
}
inline TKDBExprToken* Bool(bool Value) {
  return C(Value ? u"TRUE" : u"FALSE", DataTypeBoolean);
}
// The constant NULL, as the parser leaves it (data type 0).
inline TKDBExprToken* Null() {
  return C(u"NULL", DataTypeNone);
}

inline TKDBExprToken* Binary(TKDBTokenOperator Operator, TKDBExprToken* Left, TKDBExprToken* Right,
                             int32_t DataType, int32_t SubType = 0, int32_t Scale = 0) {
  TKDBExprToken* token = NewBinaryToken(Operator, Left, Right);
  return Typed(token, DataType, SubType, Scale);
}
inline TKDBExprToken* Unary(TKDBTokenOperator Operator, TKDBExprToken* Operand, int32_t DataType,
                            int32_t SubType = 0, int32_t Scale = 0) {
  TKDBExprToken* token = testing_tokens::Node(ttUNARY, Operator);
  token->WriteLeftToken(Operand);
  return Typed(token, DataType, SubType, Scale);
}
inline TKDBExprToken* Pred(TKDBTokenOperator Operator, std::initializer_list<TKDBExprToken*> Args) {
  return Typed(testing_tokens::Ext(Operator, Args), DataTypeBoolean);
}
inline TKDBExprToken* Fn(TKDBTokenOperator Operator, std::initializer_list<TKDBExprToken*> Args,
                         int32_t DataType, int32_t SubType = 0, int32_t Scale = 0, int32_t Length = 0) {
  return Typed(testing_tokens::Func(Operator, Args), DataType, SubType, Scale, Length);
}
inline TKDBExprToken* Row(std::initializer_list<TKDBExprToken*> Elements) {
  return testing_tokens::Node(ttROWVALUE, toNONE, Elements);
}
// A dynamic parameter reference whose bound value the test sets (the executor's job).
inline TKDBExprToken* Param(int32_t DataType) {
  return Typed(testing_tokens::Node(ttDYNPARAMREF), DataType);
}

// Day numbers and timestamps from calendar parts.
inline int32_t Day(int32_t Year, int32_t Month, int32_t DayOfMonth) {
  int32_t date = 0;
  EncodeDate({Year, Month, DayOfMonth}, date, false);
  return date;
}

// Evaluates trees with a Unicode evaluator; each tree is held by the test and freed with it.
class EvalTest : public ::testing::Test {
 protected:
  TKDBExprEvaluator Evaluator{CharacterSetUnicode};

  // Holds Root for the test's lifetime, evaluates it and answers its value.
  TKDBValue& Eval(TKDBExprToken* Root) {
    Trees.emplace_back(Root);
    Evaluator.Initialize(Root);
    Evaluator.Evaluate(Root);
    return *Root->ReadValue();
  }
  KString Text(TKDBExprToken* Root) {
    TKDBValue& value = Eval(Root);
    return value.ReadNull() ? KString(u"<null>") : value.ReadAsString();
  }

  std::vector<TreePtr> Trees;
};

}  // namespace kdb::testing_eval
