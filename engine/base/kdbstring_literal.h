// The one text form of every SQL value type, written and read: literals of the SQL dialect,
// the text conversions of typed values, generated catalog and plan text. These forms never
// depend on the user's locale: numbers always use "." and dates are ISO-like. The enclosing
// apostrophes of string and date literals are not part of the forms (QuotedSQLText adds them
// for strings). Parsers return False for text that is no such literal and leave their result
// unspecified then; only the float and decimal parsers raise, as their comments say.
#pragma once

#include <cstdint>

#include "engine/base/kdbtype.h"

namespace kdb {

// Value to text.
// Two upper-case hexadecimal digits per byte, no prefix.
KString BinaryToSQLText(const TBytes& Bytes);
// Year with at least 4 digits, month and day with 2: 2024-03-05.
KString DateToSQLText(int32_t Date);
// hh:mm, then :ss when seconds or milliseconds are set, then .zzz when milliseconds are set;
// without MilitaryTime a 12-hour clock followed by " AM" or " PM" (midnight is 12 AM).
KString TimeToSQLText(int32_t Time, bool MilitaryTime);
// Date text, one blank, time text.
KString DateTimeToSQLText(int64_t TimeStamp, bool MilitaryTime);
// The leading field carries the sign of the whole interval, lesser fields are absolute; a
// negative interval with a zero leading field is written "-0...". An unknown subtype writes
// the plain count.
KString YearMonthIntervalToSQLText(int32_t Value, int32_t SubType);
KString DayTimeIntervalToSQLText(int64_t Value, int32_t SubType);
// "TRUE" or "FALSE".
KString BooleanToSQLText(bool Value);
// DoubleToStr with "." as decimal separator.
KString FloatToSQLText(double Value);
// Up to 4 decimals without trailing zeros; Scale > 0 fills to Scale decimals.
KString CurrToSQLText(Currency Value, int32_t Scale);
// An SQL string literal: apostrophes around, apostrophes doubled, and control characters other
// than CR and LF outside the quotes as +#<code>+ ('a'+#9+'b').
KString QuotedSQLText(KStringView S);

// Text to value.
// An even number of hexadecimal digits, either case.
bool SQLTextToBinary(KStringView Text, TBytes& Bytes);
// Year-month-day integers around "-" after trimming blanks and line breaks; strict calendar.
bool SQLTextToDate(KStringView Text, int32_t& Date);
// h[:m[:s[.z]]] with an optional AM or PM after one blank; missing numbers are 0 ('9' is 09:00,
// an empty text midnight). The millisecond field counts milliseconds ('1.5' is 5 ms).
bool SQLTextToTime(KStringView Text, int32_t& Time);
// A date, and when a blank follows it, a time.
bool SQLTextToDateTime(KStringView Text, int64_t& TimeStamp);
// A leading "-" negates the whole interval; each field is a non-negative 32-bit integer and
// lesser fields have no upper bound ('1 30' DAY TO HOUR is 1 day and 30 hours).
bool SQLTextToYearMonthInterval(KStringView Text, int32_t SubType, int32_t& Value);
bool SQLTextToDayTimeInterval(KStringView Text, int32_t SubType, int64_t& Value);
// TRUE or FALSE in any case; trailing blanks are ignored, leading blanks are not.
bool SQLTextToBoolean(KStringView Text, bool& Value);
// Digits with an optional leading "-", one "." and one exponent (E or e, then one sign); also
// NAN, INF, +INF and -INF. Text that passes that scan but is still no number ('1E', '-', a
// value beyond the double range) raises EConvertError.
bool SQLTextToFloat(KStringView Text, double& Value);
// Digits with an optional leading "-" and one "."; no blanks. More than 4 decimals round half
// away from zero. Text that passes the scan but is no number ('-', '.') or lies beyond the
// currency range raises EConvertError.
bool SQLTextToCurr(KStringView Text, Currency& Value);
// "#" and a decimal code; the character is the code's low 16 bits.
bool SQLTextToChar(KStringView Text, char16_t& Ch);

// Validity tests: True exactly when the parser above accepts the text (never raising).
bool IsFloatText(KStringView Text);
bool IsDateText(KStringView Text);
bool IsTimeText(KStringView Text);
bool IsDateTimeText(KStringView Text);
bool IsYearMonthIntervalText(KStringView Text, int32_t SubType);
bool IsDayTimeIntervalText(KStringView Text, int32_t SubType);
// Text, or Text after a leading "#", is an integer 0..65535.
bool IsCharCodeText(KStringView Text);
// A 32-bit integer by TryStrToLargeInt's rules, not negative unless AllowNegative.
bool IsIntegerText(KStringView Text, bool AllowNegative);
bool IsLargeIntText(KStringView Text);
// An optional "-" and at least one digit, nothing else (no blanks, no "+"), within 64 bits.
bool TryStrToLargeInt(KStringView Text, int64_t& Value);

// Number text for messages and generated text.
KString IntegerToStr(int32_t Value);
KString LargeIntToStr(int64_t Value);
KString ByteToHex(uint8_t Value);
// 8 upper-case digits of the 32-bit pattern.
KString IntegerToHex(int32_t Value);
// The message routines below take the decimal separator with every call and keep no state, so
// threads convert side by side; PlatformDecimalSeparator reads the process's format settings
// for a caller that follows them.
char16_t PlatformDecimalSeparator();
// General floating text: at most 15 significant digits, no trailing zeros, fixed notation from
// 0.0001 up to below 1E15, else mantissa, "E" and the exponent (1.5E20, 5E-5); "NAN", "INF"
// and "-INF".
KString DoubleToStr(double Value, char16_t DecimalSeparator);
// The platform's conversions; bad text raises EConvertError.
int32_t StrToInteger(KStringView Text);
int64_t StrToLargeInt(KStringView Text);
// True or False in any case, or a number (0 is False, anything else True).
bool StrToBoolean(KStringView Text);
// Blanks around allowed, 4 decimals rounded half away from zero.
Currency StrToCurrency(KStringView Text, char16_t DecimalSeparator);
double StrToDouble(KStringView Text, char16_t DecimalSeparator);
// Exact decimal text to currency: optional sign, digits, DecimalSeparator, digits and an
// exponent, blanks around allowed; False for anything else or a value beyond the range.
bool TryStrToCurrency(KStringView Text, char16_t DecimalSeparator, Currency& Value);
// "512B", "1.5KB", "2MB" ... up to TB, 2 decimals, in the platform's currency text.
KString FormatByteSize(int64_t Size);

}  // namespace kdb
