// Numeric helpers: extended-precision SQL functions with explicit domain, pole and range
// checks (C++ reports these as NaN and infinities, which must not reach stored values), and
// the rounding rules, which never pass through an integer type that could overflow.
#include "engine/base/kdbcommon_numeric.h"

#include <cfloat>
#include <cmath>

namespace kdb {

namespace {

// Exactly representable as a power of two, unlike the largest Int64 (2^63 - 1), which a 53-bit
// long double would round up; range checks therefore exclude this value instead of including the
// maximum.
constexpr TKDBExtended kTwoTo63 = 9223372036854775808.0L;
// A double this large has no fractional part.
constexpr double kTwoTo52 = 4503599627370496.0;

[[noreturn]] void RaiseInvalid(const char* what) {
  throw EInvalidOp(std::string_view(std::string("Invalid floating point operation in ") + what));
}
[[noreturn]] void RaisePole(const char* what) {
  throw EZeroDivide(std::string_view(std::string("Floating point division by zero in ") + what));
}
[[noreturn]] void RaiseOverflow(const char* what) {
  throw EOverflow(std::string_view(std::string("Floating point overflow in ") + what));
}

// Stops only NaN. An infinite argument goes on and is judged by the function's own domain test or
// by its result: tan of infinity is NaN and raises EInvalidOp, while atan2 gives a finite angle.
void CheckArgument(TKDBExtended X, const char* what) {
  if (std::isnan(X)) RaiseInvalid(what);
}

// A result must be a number that a double can hold.
TKDBExtended Checked(TKDBExtended result, const char* what) {
  if (std::isnan(result)) RaiseInvalid(what);
  // Where long double is wider than double, a finite result can still exceed DBL_MAX and would
  // become infinite once stored as a double.
  if (std::isinf(result) || std::fabs(result) > static_cast<TKDBExtended>(DBL_MAX)) RaiseOverflow(what);
  return result;
}

TKDBExtended PowerOfTen(int32_t exponent) {
  TKDBExtended power = 1;
  for (int32_t step = 0; step < exponent; ++step) power *= 10;  // exact up to 10^27
  return power;
}

// Raw currency units in one step of the last kept decimal. Callers pass 0 to 3; a unit of 0 would
// make their divisions fail.
int64_t CurrencyUnit(int32_t Decimals) {
  int64_t unit = Currency::Scale;
  for (int32_t step = 0; step < Decimals; ++step) unit /= 10;
  return unit;
}

int64_t ToInt64(TKDBExtended value, const char* what) {
  if (std::isnan(value)) RaiseInvalid(what);
  // -2^63 passes and 2^63 does not. The test must precede the cast, which is undefined for values
  // out of range; infinities also end here.
  if (value < -kTwoTo63 || value >= kTwoTo63) RaiseOverflow(what);
  return static_cast<int64_t>(value);
}

}  // namespace

int32_t MinInteger(int32_t A, int32_t B) {
  return A < B ? A : B;
}
int32_t MaxInteger(int32_t A, int32_t B) {
  return A > B ? A : B;
}
int64_t MinLargeInt(int64_t A, int64_t B) {
  return A < B ? A : B;
}
int64_t MaxLargeInt(int64_t A, int64_t B) {
  return A > B ? A : B;
}

TKDBExtended CalcACos(TKDBExtended X) {
  CheckArgument(X, "ACOS");
  if (X < -1 || X > 1) RaiseInvalid("ACOS");
  return std::acos(X);
}

TKDBExtended CalcASin(TKDBExtended X) {
  CheckArgument(X, "ASIN");
  if (X < -1 || X > 1) RaiseInvalid("ASIN");
  return std::asin(X);
}

TKDBExtended CalcATan2(TKDBExtended Y, TKDBExtended X) {
  CheckArgument(Y, "ATAN2");
  CheckArgument(X, "ATAN2");
  // Both arguments zero is no pole: atan2 answers 0 or pi by their signs.
  return Checked(std::atan2(Y, X), "ATAN2");
}

TKDBExtended CalcTan(TKDBExtended X) {
  CheckArgument(X, "TAN");
  return Checked(std::tan(X), "TAN");
}

TKDBExtended CalcCot(TKDBExtended X) {
  CheckArgument(X, "COT");
  TKDBExtended tangent = Checked(std::tan(X), "COT");
  // Must come before the division, whose infinity Checked would report as an overflow instead of a
  // pole.
  if (tangent == 0) RaisePole("COT");
  return Checked(1 / tangent, "COT");
}

TKDBExtended CalcDegrees(TKDBExtended X) {
  CheckArgument(X, "DEGREES");
  return Checked(X * 57.295779513082320877L, "DEGREES");
}

TKDBExtended CalcRadians(TKDBExtended X) {
  CheckArgument(X, "RADIANS");
  return Checked(X * 0.017453292519943295769L, "RADIANS");
}

TKDBExtended CalcLog10(TKDBExtended X) {
  CheckArgument(X, "LOG10");
  // Negative zero compares equal to 0, so it is a pole too.
  if (X == 0) RaisePole("LOG10");
  if (X < 0) RaiseInvalid("LOG10");
  return Checked(std::log10(X), "LOG10");
}

TKDBExtended CalcPower(TKDBExtended Base, TKDBExtended Exponent) {
  CheckArgument(Base, "POWER");
  CheckArgument(Exponent, "POWER");
  // Without this test pow would return infinity and raise EOverflow. A negative base with a
  // fractional exponent gives NaN, which Checked turns into EInvalidOp.
  if (Base == 0 && Exponent < 0) RaisePole("POWER");
  return Checked(std::pow(Base, Exponent), "POWER");
}

int64_t CalcCeiling(TKDBExtended X) {
  return ToInt64(std::ceil(X), "CEILING");
}

int64_t CalcFloor(TKDBExtended X) {
  return ToInt64(std::floor(X), "FLOOR");
}

double TruncateDouble(int32_t Decimals, double X) {
  if (!std::isfinite(X)) RaiseInvalid("TRUNCATE");
  if (X == 0 || std::fabs(X) >= kTwoTo52) return X;
  if (Decimals > 20) Decimals = 20;
  if (Decimals <= 0) return std::trunc(X);
  TKDBExtended value = X;
  // The double 1.15 is really 1.14999999999999991, so times 100 it would truncate to 114; adding
  // about 1.15e-16 first lifts it past 1.15 and gives 115.
  TKDBExtended bias = std::fmax(std::fabs(value) * 1e-16L, 1e-16L);
  TKDBExtended power = PowerOfTen(Decimals);
  TKDBExtended cut = std::trunc(power * (X > 0 ? value + bias : value - bias)) / power;
  double result = static_cast<double>(cut);
  // The bias only undoes representation error; it must never carry past X itself.
  return std::fabs(result) > std::fabs(X) ? X : result;
}

double RoundDouble(int32_t Decimals, double X) {
  if (!std::isfinite(X)) RaiseInvalid("ROUND");
  if (X == 0 || std::fabs(X) >= kTwoTo52) return X;
  if (Decimals > 20) Decimals = 20;
  TKDBExtended value = X;
  // Takes the sign of X, because trunc cuts towards zero: 2.5 becomes 3 and -2.5 becomes -3.
  TKDBExtended half = X > 0 ? 0.5L : -0.5L;
  if (Decimals <= 0) return static_cast<double>(std::trunc(value + half));
  TKDBExtended power = PowerOfTen(Decimals);
  // For -1.25 at one decimal: -12.5 - 0.5 = -13, then -1.3.
  return static_cast<double>(std::trunc(value * power + half) / power);
}

Currency TruncateCurrency(int32_t Decimals, Currency X) {
  if (X.Value == 0 || Decimals > 3) return X;
  int64_t unit = CurrencyUnit(Decimals > 0 ? Decimals : 0);
  // Integer division drops the remainder towards zero: with unit 10, raw -19 becomes -10. The
  // magnitude never grows, so the product cannot overflow.
  return Currency::FromRaw(X.Value / unit * unit);
}

Currency RoundCurrency(int32_t Decimals, Currency X) {
  if (X.Value == 0 || Decimals > 3) return X;
  int64_t unit = CurrencyUnit(Decimals > 0 ? Decimals : 0);
  int64_t units = X.Value / unit, rest = X.Value % unit;
  // Halves away from zero; |rest| < unit, so doubling it cannot overflow.
  if ((rest < 0 ? -rest : rest) * 2 >= unit) units += X.Value < 0 ? -1 : 1;
  int64_t result;
  // Rounding away from zero can leave the Int64 range: with unit 10, raw 9223372036854775807
  // rounds to 922337203685477581 units, whose product is 3 too large.
  if (__builtin_mul_overflow(units, unit, &result))
    throw EOverflow(std::string_view("Currency rounding overflow"));
  return Currency::FromRaw(result);
}

}  // namespace kdb
