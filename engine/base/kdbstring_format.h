// User date, time, number and Boolean formats of table import and export and of the evaluator's
// format functions. A date or time format ('dd/mm/yyyy', 'hh:mm:ss n') is parsed once into its
// components and a template in which each component stands as "%" and its upper-case letter
// (%D/%M/%Y); text is then read and written by walking that template. Bad formats raise error
// 1400; bad text only makes a reader return False.
#pragma once

#include <array>
#include <cstdint>

#include "engine/base/kdbtype.h"

namespace kdb {

// Components in the order of the format, each a run of one letter stored upper-cased (YYYY).
struct TKDBDateFormat {
  std::array<KString, 3> Components;
  KString FormatString;
  // Without delimiters the components are read with fixed widths.
  bool ContainsDelimiters = false;
};

struct TKDBTimeFormat {
  std::array<KString, 5> Components;
  KString FormatString;
  KString AM;
  KString PM;
  bool ContainsDelimiters = false;
};

// Raise EKDBException 1400 naming the reason on a bad format.
void ParseDateFormat(KStringView Format, TKDBDateFormat& DateFormat);
void ParseTimeFormat(KStringView Format, KStringView AM, KStringView PM, TKDBTimeFormat& TimeFormat);
[[noreturn]] void RaiseFormatStringError(KStringView Format, KStringView Reason);

// Readers: False for text that does not fit the format or no valid date or time. A two-digit
// year falls in the hundred years from the current year - 50.
bool StrToDateWithFormat(KStringView Text, const TKDBDateFormat& DateFormat, int32_t& Date);
bool StrToTimeWithFormat(KStringView Text, const TKDBTimeFormat& TimeFormat, int32_t& Time);
// The date before the first blank, the time after it.
bool StrToDateTimeWithFormat(KStringView Text, const TKDBDateFormat& DateFormat,
                             const TKDBTimeFormat& TimeFormat, int64_t& TimeStamp);

KString DateToStrWithFormat(int32_t Date, const TKDBDateFormat& DateFormat);
// A format with an AM/PM component writes a 12-hour clock.
KString TimeToStrWithFormat(int32_t Time, const TKDBTimeFormat& TimeFormat);
KString DateTimeToStrWithFormat(int64_t TimeStamp, const TKDBDateFormat& DateFormat,
                                const TKDBTimeFormat& TimeFormat);

// Numbers with a chosen decimal separator; the readers never raise.
bool StrToFloatWithFormat(KStringView Text, char16_t DecimalSeparator, double& Value);
KString FloatToStrWithFormat(double Value, char16_t DecimalSeparator);
bool StrToCurrWithFormat(KStringView Text, char16_t DecimalSeparator, Currency& Value);
KString CurrToStrWithFormat(Currency Value, char16_t DecimalSeparator);

// Booleans with chosen words, compared without regard to case.
bool StrToBooleanWithFormat(KStringView Text, KStringView TrueText, KStringView FalseText, bool& Value);
KString BooleanToStrWithFormat(bool Value, KStringView TrueText, KStringView FalseText);

}  // namespace kdb
