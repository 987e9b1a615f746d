// Numeric helpers of the common unit: integer minimum and maximum, the trigonometric and
// logarithmic functions behind the SQL scalar functions, and the rounding and truncation
// rules of ROUND, TRUNCATE and DECIMAL scales. Floating-point work runs in extended precision
// and returns it; callers store a double. A domain error raises EInvalidOp, a pole (logarithm
// of 0, cotangent of 0) EZeroDivide, and a result beyond the double range or the Int64 range
// EOverflow: nothing here returns a silent infinity or NaN.
#pragma once

#include <cmath>
#include <cstdint>

#include "engine/base/kdbtype.h"

namespace kdb {

using TKDBExtended = long double;

// Three-way order of two values of one type: -1, 0 or 1.
template <typename T>
int32_t OrderOf(T Left, T Right) {
  return Left < Right ? -1 : (Right < Left ? 1 : 0);
}
// Doubles as stored values order them: NaN after every number and equal to itself, so that
// sorting and index keys keep a total order.
inline int32_t OrderOfDoubles(double Left, double Right) {
  bool leftNaN = std::isnan(Left), rightNaN = std::isnan(Right);
  if (leftNaN || rightNaN) return leftNaN == rightNaN ? 0 : (leftNaN ? 1 : -1);
  return OrderOf(Left, Right);
}

int32_t MinInteger(int32_t A, int32_t B);
int32_t MaxInteger(int32_t A, int32_t B);
int64_t MinLargeInt(int64_t A, int64_t B);
int64_t MaxLargeInt(int64_t A, int64_t B);

TKDBExtended CalcACos(TKDBExtended X);
TKDBExtended CalcASin(TKDBExtended X);
TKDBExtended CalcATan2(TKDBExtended Y, TKDBExtended X);
TKDBExtended CalcTan(TKDBExtended X);
TKDBExtended CalcCot(TKDBExtended X);
TKDBExtended CalcDegrees(TKDBExtended X);
TKDBExtended CalcRadians(TKDBExtended X);
TKDBExtended CalcLog10(TKDBExtended X);
TKDBExtended CalcPower(TKDBExtended Base, TKDBExtended Exponent);

// Smallest integer not below X, largest not above X; exact over the whole Int64 range.
int64_t CalcCeiling(TKDBExtended X);
int64_t CalcFloor(TKDBExtended X);

// SQL TRUNCATE and ROUND on floats. Decimals above 20 count as 20; Decimals <= 0 work on the
// integer part (they never round to tens). Rounding takes halves away from zero; truncation
// adds a tiny bias so that 1.15 truncated to 2 decimals stays 1.15.
double TruncateDouble(int32_t Decimals, double X);
double RoundDouble(int32_t Decimals, double X);

// The same on currency values, exactly: Decimals above 3 leave X unchanged.
Currency TruncateCurrency(int32_t Decimals, Currency X);
Currency RoundCurrency(int32_t Decimals, Currency X);

}  // namespace kdb
