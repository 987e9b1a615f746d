// Typed trees for evaluator tests, built by hand the way the validator leaves them: every token
// carries its data type, subtype, length, scale and collation. A fixture evaluates a tree with a
// Unicode evaluator and answers the root's value.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "engine/base/kdbdatetime.h"
#include "engine/base/kdbenv.h"
#include "engine/base/kdbstring.h"
#include "engine/sql/kdbeval.h"
#include "tests/engine/sql/token_helpers.h"

namespace kdb::testing_eval {

using testing_tokens::TreePtr;

// Sets the type attributes on Token and answers it; a Length of 0 keeps what the type gave
// (a GUID's 38 characters).
inline TKDBExprToken* Typed(TKDBExprToken* Token, int32_t DataType, int32_t SubType = 0, int32_t Scale = 0,
                            int32_t Length = 0, int32_t Collation = 0) {
  Token->WriteDataType(DataType);
  Token->WriteSubType(SubType);
  if (Length != 0) Token->WriteLength(Length);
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

// An evaluator whose hooks record that they ran (in Calls, by name) and answer what the test
// set: a user-defined function writes UDFResult as text, CONTAINS and IN over a sub-query write
// their answers, EXISTS writes True. PrepareToken records the tokens in the order it sees them.
class RecordingEvaluator : public TKDBExprEvaluator {
 public:
  RecordingEvaluator() : TKDBExprEvaluator(CharacterSetUnicode) {}

  std::vector<std::string> Calls;
  std::vector<TKDBExprToken*> Prepared;
  KString UDFResult = u"TRUE";
  bool ContainsAnswer = true;
  bool InQueryAnswer = true;
  int32_t InQueryPartialLength = -1;
  TKDBExprToken* InQueryValueToken = nullptr;

  int CallCount(const std::string& Name) const {
    return static_cast<int>(std::count(Calls.begin(), Calls.end(), Name));
  }

  void EvaluateQuery(TKDBExprToken*) override { Calls.push_back("Query"); }
  void EvaluateTableRef(TKDBExprToken*) override { Calls.push_back("TableRef"); }
  void EvaluateUDF(TKDBExprToken* Token) override {
    Calls.push_back("UDF");
    Token->ReadValue()->WriteAsString(UDFResult);
  }
  void EvaluateCount(TKDBExprToken*) override { Calls.push_back("Count"); }
  void EvaluateList(TKDBExprToken*) override { Calls.push_back("List"); }
  void EvaluateMax(TKDBExprToken*) override { Calls.push_back("Max"); }
  void EvaluateMin(TKDBExprToken*) override { Calls.push_back("Min"); }
  void EvaluateSum(TKDBExprToken*) override { Calls.push_back("Sum"); }
  void EvaluateSumSquare(TKDBExprToken*) override { Calls.push_back("SumSquare"); }
  void EvaluateInQuery(TKDBExprToken* ValueToken, int32_t PartialLength, TKDBExprToken*,
                       TKDBExprToken* InToken) override {
    Calls.push_back("InQuery");
    InQueryValueToken = ValueToken;
    InQueryPartialLength = PartialLength;
    InToken->ReadValue()->WriteAsBoolean(InQueryAnswer);
  }
  void EvaluateExists(TKDBExprToken*, TKDBExprToken* Token) override {
    Calls.push_back("Exists");
    Token->ReadValue()->WriteAsBoolean(true);
  }
  void EvaluateContains(TKDBExprToken*, TKDBExprToken*, TKDBExprToken* Token) override {
    Calls.push_back("Contains");
    Token->ReadValue()->WriteAsBoolean(ContainsAnswer);
  }
  void EvaluateContainsAny(TKDBExprToken*, TKDBExprToken*, TKDBExprToken* Token) override {
    Calls.push_back("ContainsAny");
    Token->ReadValue()->WriteAsBoolean(ContainsAnswer);
  }
  void EvaluateErrorFunction(TKDBExprToken*) override { Calls.push_back("Error"); }
  void EvaluateCursorFunction(TKDBExprToken*) override { Calls.push_back("Cursor"); }
  void EvaluateStatementFunction(TKDBExprToken*) override { Calls.push_back("Statement"); }
  void EvaluateCardinality(TKDBExprToken*) override { Calls.push_back("Cardinality"); }
  void EvaluateCurrentComputer(TKDBExprToken*) override { Calls.push_back("CurrentComputer"); }
  void EvaluateCurrentDatabase(TKDBExprToken*) override { Calls.push_back("CurrentDatabase"); }
  void EvaluateCurrentSessionID(TKDBExprToken*) override { Calls.push_back("CurrentSessionID"); }
  void EvaluateCurrentUser(TKDBExprToken*) override { Calls.push_back("CurrentUser"); }
  void EvaluateCurrentVersion(TKDBExprToken*) override { Calls.push_back("CurrentVersion"); }
  void EvaluateInTransaction(TKDBExprToken*) override { Calls.push_back("InTransaction"); }
  void EvaluateLastIdentity(TKDBExprToken*) override { Calls.push_back("LastIdentity"); }
  void EvaluateLoadingUpdates(TKDBExprToken*) override { Calls.push_back("LoadingUpdates"); }
  void EvaluateOperation(TKDBExprToken*) override { Calls.push_back("Operation"); }
  void PrepareToken(TKDBExprToken* Token) override { Prepared.push_back(Token); }
};

// A user-defined function call typed as DataType (its result is the evaluator's UDFResult).
inline TKDBExprToken* Udf(int32_t DataType = DataTypeBoolean) {
  return Fn(toUDF, {}, DataType);
}

// One row of a table of cases: a tree builder and the expected text of its result ("<null>" for
// null).
struct EvalCase {
  const char* Name;
  std::function<TKDBExprToken*()> Build;
  const char16_t* Expected;
};

// Evaluates trees with a Unicode evaluator; each tree is held by the test and freed with it.
template <typename TEvaluator>
class EvalTestOf : public ::testing::Test {
 protected:
  TEvaluator Evaluator;

  // Holds Root for the test's lifetime, evaluates it and answers its value.
  TKDBValue& Eval(TKDBExprToken* Root) {
    Hold(Root);
    Evaluator.Initialize(Root);
    Evaluator.Evaluate(Root);
    return *Root->ReadValue();
  }
  TKDBExprToken* Hold(TKDBExprToken* Root) {
    Trees.emplace_back(Root);
    return Root;
  }
  KString Text(TKDBExprToken* Root) {
    TKDBValue& value = Eval(Root);
    return value.ReadNull() ? KString(u"<null>") : value.ReadAsString();
  }
  void Check(std::initializer_list<EvalCase> Cases) {
    for (const EvalCase& c : Cases) {
      SCOPED_TRACE(c.Name);
      EXPECT_EQ(Text(c.Build()), KString(c.Expected));
    }
  }

  std::vector<TreePtr> Trees;
};

struct UnicodeEvaluator : TKDBExprEvaluator {
  UnicodeEvaluator() : TKDBExprEvaluator(CharacterSetUnicode) {}
};
using EvalTest = EvalTestOf<UnicodeEvaluator>;
using RecordingEvalTest = EvalTestOf<RecordingEvaluator>;

}  // namespace kdb::testing_eval
