// Plumbing shared by the evaluator's source files: the handler type of the dispatch tables, the
// table lookups each file contributes, and the small helpers every handler uses (required
// arguments, result values, truth, numeric classes, 1/10000-unit arithmetic). Not part of the
// evaluator's published interface.
#pragma once

#include <cstdint>

#include "engine/base/kdbvalue.h"
#include "engine/sql/kdbeval.h"

namespace kdb::evaluator {

// A handler computes one token's Value; the token's value exists when it is called.
using TKDBEvalHandler = void (*)(TKDBExprEvaluator& Evaluator, TKDBExprToken* Token);

// Handler of each member of a group, or nullptr for a member without one.
TKDBEvalHandler OperatorHandler(TKDBTokenOperator Operator);   // toADD..toSUBINTERVAL
TKDBEvalHandler PredicateHandler(TKDBTokenOperator Operator);  // toBETWEEN..toNOTLIKE
TKDBEvalHandler FunctionHandler(TKDBTokenOperator Operator);   // toABORTED..toUPPER
// The function handlers are split by family over several files.
TKDBEvalHandler ScalarFunctionHandler(TKDBTokenOperator Operator);       // mathematics, text, dates
TKDBEvalHandler ConditionalFunctionHandler(TKDBTokenOperator Operator);  // CAST, CASE, aggregates, hooks

// A malformed tree (a node no handler computes, a required operand missing): EInvalidOperation.
[[noreturn]] void RaiseInvalidNode(const TKDBExprToken* Token, const char* Problem);

// The token's own value; EInvalidOperation when it has none.
TKDBValue& ResultOf(TKDBExprToken* Token);
// Argument Index of Token; EInvalidOperation when the slot is empty.
TKDBExprToken* RequiredArgument(TKDBExprToken* Token, int32_t Index);
// Null or False reads as not true.
bool IsTrue(TKDBValue& Value);
// The result value's range error (1011), quoting Text as the offending value.
[[noreturn]] void RaiseResultOutOfRange(TKDBExprToken* Token, const KString& Text);
// A floating result that is not finite raises the platform's floating-point error (EOverflow
// for an infinity, EInvalidOp for not-a-number); a finite one passes.
double CheckedFloat(long double Value);

// Numeric classes of data-type codes.
inline bool IsSmallOrInteger(int32_t DataType) {
  return DataType == DataTypeSmallInt || DataType == DataTypeInteger;
}
inline bool IsIntegerType(int32_t DataType) {
  return IsSmallOrInteger(DataType) || DataType == DataTypeBigInt;
}
inline bool IsNumericType(int32_t DataType) {
  return IsIntegerType(DataType) || DataType == DataTypeFloat || DataType == DataTypeDecimal;
}
inline bool IsIntervalType(int32_t DataType) {
  return DataType == DataTypeYearMonthInterval || DataType == DataTypeDayTimeInterval;
}

// 1/10000 units of DECIMAL arithmetic. Intermediates are 128-bit so no step overflows; a result
// beyond the 64-bit unit range is the result value's range error.
using TKDBWideUnits = __int128;
// Num / Den rounded to the nearest unit, halves away from zero; Den is never 0.
TKDBWideUnits RoundedDivide(TKDBWideUnits Num, TKDBWideUnits Den);
// Stores Units through the result's AsCurrency, or raises its range error.
void StoreUnits(TKDBExprToken* Token, TKDBWideUnits Units);
// Stores through AsInteger / AsLargeInt; a result beyond 32 / 64 bits raises the value's range
// error (error 1011) instead of wrapping into a wrong number. The result's own setter then
// checks its type's range.
void StoreChecked32(TKDBValue& Result, int64_t Value);
void StoreChecked64(TKDBValue& Result, TKDBWideUnits Value);

// A value read as a number for floating work: integers and floats as they are, DECIMAL as its
// amount, intervals as their native count (months or milliseconds).
long double NumberOf(TKDBValue& Value);

}  // namespace kdb::evaluator
