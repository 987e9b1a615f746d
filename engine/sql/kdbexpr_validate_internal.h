// Small helpers shared by the validator's source files: questions about rows, parameters and
// select lists, constant values, and the reset of a node that is rewritten in place.
#pragma once

#include <array>
#include <cstdint>

#include "engine/sql/kdbexpr_token.h"

namespace kdb {

// The longest length a character node can carry (its Unicode storage must fit 32 bits).
constexpr int32_t MaxTokenLength = (INT32_MAX - 4) / 2;

inline int32_t ClampedLength(int64_t Length) {
  if (Length < 0) return 0;
  return Length > MaxTokenLength ? MaxTokenLength : static_cast<int32_t>(Length);
}

inline bool IsDynamicParam(const TKDBExprToken* Token) {
  return Token != nullptr && Token->ReadTokenType() == ttDYNPARAMREF;
}

inline bool IsKind(const TKDBExprToken* Token, TKDBTokenType Type) {
  return Token != nullptr && Token->ReadTokenType() == Type;
}

inline int32_t ArgumentCount(const TKDBExprToken* Token) {
  return Token != nullptr ? Token->ReadNumArguments() : 0;
}

// The type checks an entry of the function or control rule tables names for an argument.
enum class TValidateCheck : uint8_t {
  None,
  Numeric,
  NumericOrInterval,
  NumericTemporalOrInterval,
  Integer,
  String,
  Text,
  BooleanOrInteger,
  NoBlob,
  RuleTypes,        // the type set of the function's own rule
  Summable,         // numbers and intervals; dates and times too for the partial sums of AVG
  SingleCharacter,  // a one-character constant text, or a dynamic parameter
};

// Finds the entry of a rule table (functions, controls) that serves an operator of the range
// First..Last; each rule lists its operators in Operators, padded with toNONE.
template <typename TRule, TKDBTokenOperator First, TKDBTokenOperator Last>
class TRuleIndex {
 public:
  template <size_t N>
  explicit TRuleIndex(const TRule (&Rules)[N]) {
    for (const TRule& rule : Rules)
      for (TKDBTokenOperator op : rule.Operators)
        if (op != toNONE) FByOperator[static_cast<size_t>(op - First)] = &rule;
  }
  // Null for an operator no rule serves.
  const TRule* Find(TKDBTokenOperator Operator) const {
    if (Operator < First || Operator > Last) return nullptr;
    return FByOperator[static_cast<size_t>(Operator - First)];
  }

 private:
  std::array<const TRule*, Last - First + 1> FByOperator{};
};

// The select columns that belong to the result (not Hidden).
int32_t VisibleSelectColumnCount(const TKDBExprToken* Query);
TKDBExprToken* VisibleSelectColumn(const TKDBExprToken* Query, int32_t Index);

// A row: a row value, or a query with more than one visible select column. Its members are
// the row value's elements or the query's visible select columns.
bool IsRowExpr(const TKDBExprToken* Token);
int32_t RowMemberCount(const TKDBExprToken* Token);
TKDBExprToken* RowMember(TKDBExprToken* Token, int32_t Index);
// Where a row's member count is reported: a query's select list (its first column), else the
// row itself.
TKDBExprToken* RowErrorToken(TKDBExprToken* Token);

// The value of an integer constant; False for any other node or text.
bool ConstantIntegerValue(const TKDBExprToken* Token, int64_t& Value);

// Widens a result type by one more candidate of a result list (CASE results, COALESCE and
// kin, the columns of set-operation members): varying text over fixed, the longer length, a
// large object over text, the wider number, the larger scale.
void WidenResultType(TKDBExprToken* Token, const TKDBExprToken& Candidate);

// Runs Restore when the scope ends, however it ends.
template <typename TRestore>
class TScopeExit {
 public:
  explicit TScopeExit(TRestore Restore) : FRestore(Restore) {}
  ~TScopeExit() { FRestore(); }
  TScopeExit(const TScopeExit&) = delete;
  TScopeExit& operator=(const TScopeExit&) = delete;

 private:
  TRestore FRestore;
};

// Empties a node's kind, names, references, type and operands before it is rewritten in place
// as another kind of node. Its operands and argument slots are dropped, not freed: the caller
// has moved or freed them. Position and parent stay.
void ClearTokenForRewrite(TKDBExprToken* Token);

}  // namespace kdb
