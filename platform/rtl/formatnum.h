// Numbers as text the way the class library reads and writes them: the process's format
// settings (decimal separator, date and time formats), strict integer and float parsing,
// general float text with 15 significant digits and picture formats such as "0.00".
// Everything here runs on the main thread; FormatSettings is a plain global for that reason.
#pragma once

#include <cstdint>

#include "platform/rtl/rtltypes.h"

namespace kdb {

struct TFormatSettings {
  char16_t DecimalSeparator = u'.';
  char16_t ThousandSeparator = u',';
  char16_t DateSeparator = u'-';
  char16_t TimeSeparator = u':';
  KString ShortDateFormat = u"yyyy-mm-dd";
  KString LongTimeFormat = u"hh:nn:ss";
};

// The process's settings; tests may change them (for instance to a decimal comma).
extern TFormatSettings FormatSettings;

KString IntToStr(int64_t value);

// Decimal integers with an optional sign, surrounding blanks allowed; nothing else.
bool TryStrToInt(KStringView text, int32_t& value);
bool TryStrToInt64(KStringView text, int64_t& value);
// Raise EConvertError "'<text>' is not a valid integer value".
int32_t StrToInt(KStringView text);
int64_t StrToInt64(KStringView text);

// Sign, digits, the settings' decimal separator and an exponent, surrounding blanks allowed.
// No thousands separators, no infinities or NaNs.
bool TryTextToFloat(KStringView text, double& value, const TFormatSettings& settings = FormatSettings);
// Raises EConvertError "'<text>' is not a valid floating point value".
double StrToFloat(KStringView text, const TFormatSettings& settings = FormatSettings);

// General format: up to `precision` significant digits, no trailing zeros, fixed notation
// unless the value is below 1E-5 or has more integer digits than the precision.
KString FloatToStr(double value, const TFormatSettings& settings = FormatSettings, int precision = 15);

// Picture format: sections "positive;negative;zero", "0" (digit), "#" (optional digit),
// "." (decimal separator), "," (thousands grouping), quoted literals, "E+0"/"E-0" exponents.
// Rounds half away from zero on the value's 15-digit decimal form.
KString FormatFloat(KStringView format, double value, const TFormatSettings& settings = FormatSettings);

// Currency as text: up to four decimals, no trailing zeros.
KString CurrToStr(Currency value, const TFormatSettings& settings = FormatSettings);

// Date-time as text with ShortDateFormat and LongTimeFormat ("yyyy", "mm", "dd", "hh", "nn",
// "ss", "zzz" and literals); the time is left out at midnight.
KString DateTimeToStr(TDateTime value, const TFormatSettings& settings = FormatSettings);

}  // namespace kdb
