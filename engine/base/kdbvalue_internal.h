// Small helpers shared by the typed value's source files; not part of the value's interface.
#pragma once

#include <cstdint>

#include "engine/base/kdbtype.h"

namespace kdb {

// Milliseconds per unit of a one-field day-time subtype (MSECOND .. DAY); 0 for any other.
int64_t DayTimeFieldUnit(int32_t SubType);
// SMALLINT, INTEGER, BIGINT, FLOAT or DECIMAL.
bool IsNumberType(int32_t DataType);
// Value truncated toward zero, when that fits 64 bits (never for NaN or the infinities).
bool TruncateToLargeInt(double Value, int64_t& Result);

// The float and decimal literal parsers without their exception for text that passes the
// literal scan but is still no number: False instead.
bool ParseFloatText(KStringView Text, double& Value);
bool ParseCurrencyText(KStringView Text, Currency& Value);

}  // namespace kdb
