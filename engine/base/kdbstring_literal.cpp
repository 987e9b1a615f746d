// SQL literal text of every value type in both directions, and the number text routines of the
// string unit. The SQL forms are written and read with "." whatever the locale; only the
// message routines follow a separator their caller passes (DoubleToStr, StrTo*) or the
// platform's settings (FormatByteSize); none of them writes shared state.
#include "engine/base/kdbstring_literal.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "engine/base/kdbcommon_numeric.h"
#include "engine/base/kdbdatetime.h"
#include "engine/base/kdbstring.h"
#include "platform/rtl/formatnum.h"

namespace kdb {

namespace {

// Turns dates, times, intervals, numbers, Booleans and binary values into SQL literal text and
// reads them back. Writers decode a value into its parts and join their zero-filled digits;
// readers cut a trimmed copy of the text into fields, check each as a 32-bit integer and hand the
// parts to the encoders. Readers reset their result first and report bad text with False, but the
// float and currency readers can also raise EConvertError. Integer fields rest on TryStrToLargeInt
// and currency text on TryStrToCurrency, which both test for overflow before each digit is added.
// Most validity tests run the matching reader and drop its value.
constexpr char16_t kHexDigits[] = u"0123456789ABCDEF";

// Widens character by character, which is right only for ASCII such as the output of to_string and
// to_chars.
KString Ascii(std::string_view Text) {
  return KString(Text.begin(), Text.end());
}

// Only the separator of the settings takes part in reading a float; the rest stay at their
// defaults, so nothing shared is read.
TFormatSettings SettingsWithSeparator(char16_t Separator) {
  TFormatSettings settings;
  settings.DecimalSeparator = Separator;
  return settings;
}

// Decimal text of a magnitude filled with zeros to Width digits.
KString Digits(uint64_t Value, int32_t Width) {
  return PadWithZeros(Ascii(std::to_string(Value)), Width);
}

// Negating in unsigned arithmetic gives the smallest 64-bit value its magnitude of 2^63, which a
// signed negation could not hold.
uint64_t Magnitude(int64_t Value) {
  return Value < 0 ? 0 - static_cast<uint64_t>(Value) : static_cast<uint64_t>(Value);
}

int32_t HexValue(char16_t Ch) {
  if (Ch >= u'0' && Ch <= u'9') return Ch - u'0';
  if (Ch >= u'A' && Ch <= u'F') return Ch - u'A' + 10;
  if (Ch >= u'a' && Ch <= u'f') return Ch - u'a' + 10;
  return -1;
}

// A field of a date, time or interval text: an integer by IsIntegerText's rules.
bool ReadField(KStringView Text, bool AllowNegative, int32_t& Value) {
  int64_t wide = 0;
  if (!IsIntegerText(Text, AllowNegative) || !TryStrToLargeInt(Text, wide)) return false;
  // The cast loses nothing, since IsIntegerText has already limited the number to 32 bits. On
  // failure Value is left untouched.
  Value = static_cast<int32_t>(wide);
  return true;
}

// Removes a leading minus sign and reports whether there was one.
bool TakeMinus(KString& Text) {
  if (Text.empty() || Text.front() != u'-') return false;
  Text.erase(0, 1);
  return true;
}

// The day-time fields from the largest down, with what ends each one in text and how wide it
// is written after a larger field.
struct TDayTimeField {
  // Tested against the interval's SubType, a mask of the fields it contains.
  int32_t Bit;
  int64_t TKDBDayTimeParts::*Part;
  // Where the reader cuts this field off. It is not used for the last field of a subtype, which
  // takes all the remaining text.
  char16_t Terminator;
  // The first field written ignores this width and gets no padding.
  int32_t Width;
  char16_t Prefix;  // written before the field when a larger one precedes it
};

// Both the writer and the reader walk this table in order, so it must run from the largest field
// to the smallest. An interval of 1 day, 5 hours, 3 minutes, 7 seconds and 45 milliseconds is
// written as 1 5:03:07.045.
constexpr TDayTimeField kLiteralDayTimeFields[] = {
    {IntervalDay, &TKDBDayTimeParts::Days, u' ', 0, 0},
    {IntervalHour, &TKDBDayTimeParts::Hours, u':', 0, u' '},
    {IntervalMinute, &TKDBDayTimeParts::Minutes, u':', 2, u':'},
    {IntervalSecond, &TKDBDayTimeParts::Seconds, u'.', 2, u':'},
    {IntervalMSecond, &TKDBDayTimeParts::MSeconds, 0, 3, u'.'},
};

// The general floating text: 15 significant digits, fixed from 1E-4 up to below 1E15.
KString GeneralFloatText(double Value, char16_t Separator) {
  if (std::isnan(Value)) return u"NAN";
  if (std::isinf(Value)) return Value < 0 ? u"-INF" : u"INF";
  // Also catches negative zero, which is therefore written without a sign.
  if (Value == 0) return u"0";
  char buffer[64];
  // Fourteen decimals after the leading digit make the 15 significant digits. The sign is left out
  // here and put back when the output is built.
  auto conv =
      std::to_chars(buffer, buffer + sizeof buffer, std::fabs(Value), std::chars_format::scientific, 14);
  std::string_view text(buffer, static_cast<size_t>(conv.ptr - buffer));
  size_t exponentAt = text.find('e');
  // Collects the digits without the point and drops trailing zeros: 1234.5 arrives as
  // 1.23450000000000e+03 and leaves the digits 12345 with exponent 3.
  std::string digits;
  for (char c : text.substr(0, exponentAt))
    if (c != '.') digits += c;
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  int exponent = 0;
  std::string_view exponentText = text.substr(exponentAt + 1);
  // from_chars does not accept a leading plus sign, which to_chars writes for exponents from 0 up.
  if (!exponentText.empty() && exponentText.front() == '+') exponentText.remove_prefix(1);
  std::from_chars(exponentText.data(), exponentText.data() + exponentText.size(), exponent);

  KString out = Value < 0 ? u"-" : u"";
  const int digitCount = static_cast<int>(digits.size());
  // Outside the fixed range one digit stands before the separator, so 1.5E20 keeps that form; the
  // exponent gets neither a plus sign nor padding.
  if (exponent < -4 || exponent >= 15) {
    out += char16_t(digits[0]);
    if (digitCount > 1) {
      out += Separator;
      out += Ascii(std::string_view(digits).substr(1));
    }
    out += u'E';
    out += Ascii(std::to_string(exponent));
  } else if (exponent < 0) {
    out += u'0';
    out += Separator;
    // The value 0.00123 has the digits 123 and exponent -3, so two zeros go between the separator
    // and the digits.
    out.append(static_cast<size_t>(-exponent - 1), u'0');
    out += Ascii(digits);
  } else {
    const int integerDigits = exponent + 1;
    // Zeros dropped earlier are filled in again: 1200 has only the digits 12 but needs four
    // integer digits.
    for (int i = 0; i < integerDigits; ++i) out += i < digitCount ? char16_t(digits[i]) : u'0';
    if (digitCount > integerDigits) {
      out += Separator;
      out += Ascii(std::string_view(digits).substr(integerDigits));
    }
  }
  return out;
}

// The length tests are needed because EqualsIgnoreCase may also accept trailing blanks. Value is
// written only when a word matches.
bool SpecialFloatWord(KStringView Text, double& Value) {
  if (EqualsIgnoreCase(Text, u"NAN") && Text.size() == 3) {
    Value = std::numeric_limits<double>::quiet_NaN();
  } else if ((EqualsIgnoreCase(Text, u"INF") && Text.size() == 3) ||
             (EqualsIgnoreCase(Text, u"+INF") && Text.size() == 4)) {
    Value = std::numeric_limits<double>::infinity();
  } else if (EqualsIgnoreCase(Text, u"-INF") && Text.size() == 4) {
    Value = -std::numeric_limits<double>::infinity();
  } else {
    return false;
  }
  return true;
}

// The shape test of SQL float text; the platform decides the value.
bool LooksLikeSQLFloat(KStringView Text) {
  // Deliberately loose: a lone minus sign or 1E has an acceptable shape and is left for StrToFloat
  // to judge. A leading plus sign or a blank inside is refused here.
  if (Text.empty()) return false;
  size_t at = Text.front() == u'-' ? 1 : 0;
  bool point = false, exponent = false, sign = false;
  for (; at < Text.size(); ++at) {
    char16_t ch = Text[at];
    if (IsDigitChar(ch)) continue;
    if (ch == u'.' && !point) {
      point = true;
    } else if ((ch == u'E' || ch == u'e') && !exponent) {
      exponent = true;
    } else if ((ch == u'+' || ch == u'-') && exponent && !sign) {
      sign = true;
    } else {
      return false;
    }
  }
  return true;
}

// Allows a leading minus sign, digits and one point, but no exponent, plus sign or blanks. A text
// without digits, such as a lone point, still passes.
bool LooksLikeSQLCurrency(KStringView Text) {
  if (Text.empty()) return false;
  size_t at = Text.front() == u'-' ? 1 : 0;
  bool point = false;
  for (; at < Text.size(); ++at) {
    if (IsDigitChar(Text[at])) continue;
    if (Text[at] != u'.' || point) return false;
    point = true;
  }
  return true;
}

// Only narrows the view, so the result lives no longer than the caller's text. Line breaks are
// kept.
KStringView TrimSpacesAndTabs(KStringView Text) {
  while (!Text.empty() && (Text.front() == u' ' || Text.front() == u'\t')) Text.remove_prefix(1);
  while (!Text.empty() && (Text.back() == u' ' || Text.back() == u'\t')) Text.remove_suffix(1);
  return Text;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Value to text

KString BinaryToSQLText(const TBytes& Bytes) {
  // Two upper-case digits per byte, high half first, without prefix or quotes: the bytes 10 and
  // 255 give 0AFF.
  KString out;
  out.reserve(Bytes.size() * 2);
  for (uint8_t byte : Bytes) {
    out += kHexDigits[byte >> 4];
    out += kHexDigits[byte & 15];
  }
  return out;
}

KString DateToSQLText(int32_t Date) {
  TKDBDateParts parts;
  DecodeDate(Date, parts);
  return Digits(Magnitude(parts.Year), 4) + u'-' + Digits(Magnitude(parts.Month), 2) + u'-' +
         Digits(Magnitude(parts.Day), 2);
}

KString TimeToSQLText(int32_t Time, bool MilitaryTime) {
  TKDBTimeParts parts;
  DecodeTime(Time, parts);
  int32_t hour = parts.Hour;
  if (!MilitaryTime) {
    // On the 12-hour clock hour 0 and hour 12 are both written as 12, and 13 as 01. The marker
    // below is chosen from the undivided hour.
    hour %= 12;
    if (hour == 0) hour = 12;
  }
  KString out = Digits(Magnitude(hour), 2) + u':' + Digits(Magnitude(parts.Minute), 2);
  // Seconds are written even when 0 if milliseconds follow, because SQLTextToTime looks for a
  // fraction only after a second colon. A time of 13:05:00.250 becomes 01:05:00.250 PM.
  if (parts.Second != 0 || parts.MSecond != 0) out += u':' + Digits(Magnitude(parts.Second), 2);
  if (parts.MSecond != 0) out += u'.' + Digits(Magnitude(parts.MSecond), 3);
  if (!MilitaryTime) out += parts.Hour >= 12 ? u" PM" : u" AM";
  return out;
}

KString DateTimeToSQLText(int64_t TimeStamp, bool MilitaryTime) {
  // SQLTextToDateTime cuts at the first blank, so the blank before AM or PM stays with the time.
  return DateToSQLText(TimeStampToDate(TimeStamp)) + u' ' +
         TimeToSQLText(TimeStampToTime(TimeStamp), MilitaryTime);
}

KString YearMonthIntervalToSQLText(int32_t Value, int32_t SubType) {
  if (SubType != IntervalYearToMonth) {
    // MONTH and YEAR have one field; anything else is written as the plain count.
    TKDBYearMonthParts parts;
    DecodeYearMonthInterval(Value, SubType, parts);
    return LargeIntToStr(SubType == IntervalYear    ? parts.Years
                         : SubType == IntervalMonth ? parts.Months
                                                    : Value);
  }
  TKDBYearMonthParts parts;
  DecodeYearMonthInterval(Value, SubType, parts);
  // The sign comes from the whole value because the fields are written as magnitudes: -14 months
  // gives -1-02.
  KString out = Value < 0 ? u"-" : u"";
  out += Digits(Magnitude(parts.Years), 0) + u'-' + Digits(Magnitude(parts.Months), 2);
  return out;
}

KString DayTimeIntervalToSQLText(int64_t Value, int32_t SubType) {
  // A subtype that is no day-time one is written as its plain count.
  if (!IsDayTimeSubType(SubType)) return LargeIntToStr(Value);
  TKDBDayTimeParts parts;
  DecodeDayTimeInterval(Value, SubType, parts);
  KString out;
  bool negative = false;
  bool leading = true;
  for (const TDayTimeField& field : kLiteralDayTimeFields) {
    if (!(SubType & field.Bit)) continue;
    const int64_t part = parts.*field.Part;
    // The first field may be 0 in a negative interval, such as 0 days and -5 hours, so each field
    // has to be looked at for the sign.
    negative = negative || part < 0;
    if (leading) {
      out += Digits(Magnitude(part), 0);
      leading = false;
    } else {
      out += field.Prefix;
      out += Digits(Magnitude(part), field.Width);
    }
  }
  // Every decoded field carries the interval's sign, so any negative one makes it negative.
  if (negative) out.insert(0, 1, u'-');
  return out;
}

KString BooleanToSQLText(bool Value) {
  return Value ? u"TRUE" : u"FALSE";
}

KString FloatToSQLText(double Value) {
  return GeneralFloatText(Value, u'.');
}

KString CurrToSQLText(Currency Value, int32_t Scale) {
  // A scale of 0 or less leaves the decimals as CurrToStr writes them.
  KString out = CurrToStr(Value, SettingsWithSeparator(u'.'));
  if (Scale > 0) out = PadDecimalPlaces(out, Scale, u'.');
  return out;
}

KString QuotedSQLText(KStringView S) {
  KString out = u"'";
  for (char16_t ch : S) {
    // Control characters other than line feed and carriage return are taken out of the quotes and
    // joined as character codes: a, a tab and b give 'a'+#9+'b'.
    if (ch < 32 && ch != 10 && ch != 13) {
      out += u"'+#";
      out += IntegerToStr(ch);
      out += u"+'";
    } else {
      // An apostrophe is doubled so that it does not end the literal.
      if (ch == u'\'') out += ch;
      out += ch;
    }
  }
  out += u'\'';
  return out;
}

// ---------------------------------------------------------------------------------------------
// Text to value

bool SQLTextToBinary(KStringView Text, TBytes& Bytes) {
  // Empty text is valid and gives no bytes. After a bad digit Bytes still holds the pairs read
  // before it, so callers must go by the result.
  Bytes.clear();
  if (Text.size() % 2 != 0) return false;
  Bytes.reserve(Text.size() / 2);
  for (size_t at = 0; at < Text.size(); at += 2) {
    int32_t high = HexValue(Text[at]), low = HexValue(Text[at + 1]);
    if (high < 0 || low < 0) return false;
    Bytes.push_back(static_cast<uint8_t>(high * 16 + low));
  }
  return true;
}

bool SQLTextToDate(KStringView Text, int32_t& Date) {
  Date = 0;
  // Each ExtractToken call takes its field off the front of rest, and what is left at the end is
  // the day. With a dash missing, a later field stays empty and ReadField refuses it.
  KString rest = TrimBlanksAndLineBreaks(Text);
  KString yearText = ExtractToken(rest, u"-");
  KString monthText = ExtractToken(rest, u"-");
  TKDBDateParts parts;
  if (!ReadField(yearText, false, parts.Year) || !ReadField(monthText, false, parts.Month) ||
      !ReadField(rest, false, parts.Day))
    return false;
  return EncodeDate(parts, Date, false);
}

bool SQLTextToTime(KStringView Text, int32_t& Time) {
  Time = 0;
  KString rest = TrimBlanksAndLineBreaks(Text);
  KString hourText = ExtractToken(rest, u":");
  KString minuteText, secondText, msecondText;
  // A second colon decides whether there are seconds at all. Without one, the minutes run up to
  // the blank, and a point in them fails as a number.
  if (rest.find(u':') != KString::npos) {
    minuteText = ExtractToken(rest, u":");
    if (rest.find(u'.') != KString::npos) {
      secondText = ExtractToken(rest, u".");
      // The digits after the point are read as a count of milliseconds, not as a decimal fraction,
      // so the three digits that TimeToSQLText writes read back exactly.
      msecondText = ExtractToken(rest, u" ");
    } else {
      secondText = ExtractToken(rest, u" ");
    }
  } else {
    minuteText = ExtractToken(rest, u" ");
  }
  const bool am = EqualsIgnoreCase(rest, u"AM") && rest.size() == 2;
  const bool pm = EqualsIgnoreCase(rest, u"PM") && rest.size() == 2;
  // After the fields only AM, PM or nothing may remain.
  if (!rest.empty() && !am && !pm) return false;

  TKDBTimeParts parts;
  const std::pair<KString*, int32_t*> fields[] = {{&hourText, &parts.Hour},
                                                  {&minuteText, &parts.Minute},
                                                  {&secondText, &parts.Second},
                                                  {&msecondText, &parts.MSecond}};
  // A field that is empty, such as the seconds of 12:30, is skipped and keeps the value it started
  // with in parts.
  for (const auto& [fieldText, part] : fields)
    if (!fieldText->empty() && !ReadField(StripLeadingZeros(*fieldText), true, *part)) return false;
  // 12 AM is hour 0 and 12 PM stays 12; the other PM hours move up by 12, so 1 PM becomes 13.
  if (am && parts.Hour == 12) parts.Hour = 0;
  if (pm && parts.Hour != 12) parts.Hour += 12;
  return EncodeTime(parts, Time);
}

bool SQLTextToDateTime(KStringView Text, int64_t& TimeStamp) {
  TimeStamp = 0;
  KString rest = TrimBlanksAndLineBreaks(Text);
  KString dateText = ExtractToken(rest, u" ");
  int32_t date = 0, time = 0;
  if (!SQLTextToDate(dateText, date)) return false;
  // A date alone is accepted and stands for midnight. TimeStamp is set only after both parts have
  // been read, so it stays 0 on failure.
  if (!rest.empty() && !SQLTextToTime(rest, time)) return false;
  TimeStamp = date * MSecsPerDay + time;
  return true;
}

bool SQLTextToYearMonthInterval(KStringView Text, int32_t SubType, int32_t& Value) {
  Value = 0;
  if (!IsYearMonthSubType(SubType)) return false;
  KString rest = TrimBlanksAndLineBreaks(Text);
  // The minus sign covers the whole interval and is applied to the total: -1-02 is -14 months, not
  // -12 + 2.
  const bool negative = TakeMinus(rest);
  int32_t years = 0, months = 0;
  if (SubType == IntervalMonth) {
    if (!ReadField(rest, false, months)) return false;
  } else if (SubType == IntervalYear) {
    if (!ReadField(rest, false, years)) return false;
  } else {
    KString yearText = ExtractToken(rest, u"-");
    if (!ReadField(yearText, false, years) || !ReadField(StripLeadingZeros(rest), false, months))
      return false;
  }
  // Computed in 64 bits because 32-bit years times 12 can pass 32 bits. Months are not held to 11,
  // so 1-14 reads as 26 months.
  const int64_t total = int64_t{years} * 12 + months;
  // A negative interval may reach one unit further than a positive one, as 32-bit integers do.
  const int64_t limit =
      negative ? -int64_t{std::numeric_limits<int32_t>::min()} : std::numeric_limits<int32_t>::max();
  if (total > limit) return false;
  Value = static_cast<int32_t>(negative ? -total : total);
  return true;
}

bool SQLTextToDayTimeInterval(KStringView Text, int32_t SubType, int64_t& Value) {
  Value = 0;
  if (!IsDayTimeSubType(SubType)) return false;
  KString rest = TrimBlanksAndLineBreaks(Text);
  const bool negative = TakeMinus(rest);
  TKDBDayTimeParts parts;
  bool leading = true;
  // The last field of the subtype has to be known beforehand: the minutes of an hour-to-minute
  // interval end with the text, not at their usual colon.
  const TDayTimeField* last = nullptr;
  for (const TDayTimeField& field : kLiteralDayTimeFields)
    if (SubType & field.Bit) last = &field;
  for (const TDayTimeField& field : kLiteralDayTimeFields) {
    if (!(SubType & field.Bit)) continue;
    KString fieldText;
    if (&field == last) {
      fieldText.swap(rest);
    } else {
      // A missing terminator leaves nothing for the next field, which then fails.
      fieldText = ExtractToken(rest, KStringView(&field.Terminator, 1));
    }
    // Later fields are written with leading zeros, so these come off before the number is read;
    // the first field is read as it stands.
    if (!leading) fieldText = StripLeadingZeros(fieldText);
    leading = false;
    int32_t fieldValue = 0;
    if (!ReadField(fieldText, false, fieldValue)) return false;
    parts.*field.Part = fieldValue;
  }
  // 32-bit fields cannot overflow the 64-bit total.
  const int64_t total = EncodeDayTimeInterval(parts);
  Value = negative ? -total : total;
  return true;
}

bool SQLTextToBoolean(KStringView Text, bool& Value) {
  // The word FALSE and unreadable text both leave Value False; only the result tells them apart.
  Value = false;
  if (EqualsIgnoreCase(Text, u"TRUE")) {
    Value = true;
    return true;
  }
  return EqualsIgnoreCase(Text, u"FALSE");
}

bool SQLTextToFloat(KStringView Text, double& Value) {
  Value = 0;
  KString text = TrimBlanksAndLineBreaks(Text);
  // The words must be tried before the shape test, which would refuse their letters.
  if (SpecialFloatWord(text, Value)) return true;
  if (!LooksLikeSQLFloat(text)) return false;
  Value = StrToFloat(text, SettingsWithSeparator(u'.'));
  return true;
}

bool SQLTextToCurr(KStringView Text, Currency& Value) {
  Value = Currency{};
  if (!LooksLikeSQLCurrency(Text)) return false;
  // Text of the wrong shape returns False, but text of the right shape that has no digits or is
  // out of range raises, so callers must expect both.
  if (!TryStrToCurrency(Text, u'.', Value))
    throw EConvertError(u"'" + KString(Text) + u"' is not a valid floating point value");
  return true;
}

bool SQLTextToChar(KStringView Text, char16_t& Ch) {
  Ch = 0;
  int64_t code = 0;
  if (Text.empty() || Text.front() != u'#' || !TryStrToLargeInt(Text.substr(1), code)) return false;
  // Keeps the low 16 bits of the code: #65 gives the letter A, and so does #65601. IsCharCodeText
  // is the test that limits the range.
  Ch = static_cast<char16_t>(static_cast<uint64_t>(code) & 0xFFFF);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Validity tests

bool IsFloatText(KStringView Text) {
  double value;
  try {
    return SQLTextToFloat(Text, value);
  } catch (const EConvertError&) {
    return false;
  }
}

bool IsDateText(KStringView Text) {
  int32_t date;
  return SQLTextToDate(Text, date);
}

bool IsTimeText(KStringView Text) {
  int32_t time;
  return SQLTextToTime(Text, time);
}

bool IsDateTimeText(KStringView Text) {
  int64_t timeStamp;
  return SQLTextToDateTime(Text, timeStamp);
}

bool IsYearMonthIntervalText(KStringView Text, int32_t SubType) {
  int32_t value;
  return SQLTextToYearMonthInterval(Text, SubType, value);
}

bool IsDayTimeIntervalText(KStringView Text, int32_t SubType) {
  int64_t value;
  return SQLTextToDayTimeInterval(Text, SubType, value);
}

bool IsCharCodeText(KStringView Text) {
  // The number sign is optional here, while SQLTextToChar insists on it.
  if (!Text.empty() && Text.front() == u'#') Text.remove_prefix(1);
  int64_t code = 0;
  return TryStrToLargeInt(Text, code) && code >= 0 && code <= 65535;
}

bool IsIntegerText(KStringView Text, bool AllowNegative) {
  int64_t value = 0;
  // The text is read in 64 bits first, so 2147483648 is recognised as a number and then refused by
  // the range.
  return TryStrToLargeInt(Text, value) && value >= std::numeric_limits<int32_t>::min() &&
         value <= std::numeric_limits<int32_t>::max() && (AllowNegative || value >= 0);
}

bool IsLargeIntText(KStringView Text) {
  int64_t value;
  return TryStrToLargeInt(Text, value);
}

// Accepts an optional minus sign followed by decimal digits, with no blanks and no plus sign.
// Value stays 0 whenever the result is False.
bool TryStrToLargeInt(KStringView Text, int64_t& Value) {
  Value = 0;
  const bool negative = !Text.empty() && Text.front() == u'-';
  if (negative) Text.remove_prefix(1);
  if (Text.empty()) return false;
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t magnitude = 0;
  for (char16_t ch : Text) {
    if (!IsDigitChar(ch)) return false;
    const uint64_t digit = ch - u'0';
    // Tested before multiplying, so the product cannot overflow. With the positive limit
    // 9223372036854775807 and 922337203685477580 already read, a next digit 7 still fits and an 8
    // is refused.
    if (magnitude > (limit - digit) / 10) return false;
    magnitude = magnitude * 10 + digit;
  }
  Value = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Number text for messages

KString IntegerToStr(int32_t Value) {
  return Ascii(std::to_string(Value));
}

KString LargeIntToStr(int64_t Value) {
  return Ascii(std::to_string(Value));
}

KString ByteToHex(uint8_t Value) {
  return KString{kHexDigits[Value >> 4], kHexDigits[Value & 15]};
}

KString IntegerToHex(int32_t Value) {
  // Unsigned bits make the shifts below bring in zeros. The text always has eight digits, so 255
  // gives 000000FF and -1 gives FFFFFFFF.
  const uint32_t bits = static_cast<uint32_t>(Value);
  KString out(8, u'0');
  for (int32_t digit = 7, shift = 0; digit >= 0; --digit, shift += 4)
    out[digit] = kHexDigits[(bits >> shift) & 15];
  return out;
}

char16_t PlatformDecimalSeparator() {
  return FormatSettings.DecimalSeparator;
}

KString DoubleToStr(double Value, char16_t DecimalSeparator) {
  return GeneralFloatText(Value, DecimalSeparator);
}

int32_t StrToInteger(KStringView Text) {
  // The accepted forms and the error are those of the platform's StrToInt, not the stricter rules
  // of TryStrToLargeInt.
  return StrToInt(Text);
}

int64_t StrToLargeInt(KStringView Text) {
  return StrToInt64(Text);
}

bool StrToBoolean(KStringView Text) {
  KStringView text = TrimSpacesAndTabs(Text);
  if (text.size() == 4 && EqualsIgnoreCase(text, u"TRUE")) return true;
  if (text.size() == 5 && EqualsIgnoreCase(text, u"FALSE")) return false;
  // Text that is neither word counts as a number, where anything but 0 is True; only text that is
  // no number either raises.
  double number = 0;
  if (TryTextToFloat(text, number)) return number != 0;
  throw EConvertError(u"'" + KString(Text) + u"' is not a valid boolean value");
}

Currency StrToCurrency(KStringView Text, char16_t DecimalSeparator) {
  Currency value;
  if (!TryStrToCurrency(Text, DecimalSeparator, value))
    throw EConvertError(u"'" + KString(Text) + u"' is not a valid floating point value");
  return value;
}

double StrToDouble(KStringView Text, char16_t DecimalSeparator) {
  return StrToFloat(Text, SettingsWithSeparator(DecimalSeparator));
}

// Reads the decimal text without going through a double, so no binary rounding enters. For
// 12.34565 the digits are 1234565 with scale -5; in units of 1/10000 the scale is -1, so six
// digits are kept, and the 5 that is cut off rounds 123456 up to 123457, which is 12.3457.
bool TryStrToCurrency(KStringView Text, char16_t DecimalSeparator, Currency& Value) {
  Value = Currency{};
  KStringView text = TrimSpacesAndTabs(Text);
  size_t at = 0;
  bool negative = false;
  if (at < text.size() && (text[at] == u'+' || text[at] == u'-')) negative = text[at++] == u'-';
  // The significant digits and the power of ten of the last one.
  std::string digits;
  int64_t scale = 0;
  // Counts zeros as well, which digits leaves out at the front, so 0 is a valid number while a
  // lone separator is not.
  size_t mantissaDigits = 0;
  for (; at < text.size() && IsDigitChar(text[at]); ++at, ++mantissaDigits)
    if (!digits.empty() || text[at] != u'0') digits += char(text[at]);
  if (at < text.size() && text[at] == DecimalSeparator) {
    for (++at; at < text.size() && IsDigitChar(text[at]); ++at, ++mantissaDigits) {
      if (!digits.empty() || text[at] != u'0') digits += char(text[at]);
      --scale;
    }
  }
  if (mantissaDigits == 0) return false;
  if (at < text.size() && (text[at] == u'E' || text[at] == u'e')) {
    ++at;
    bool negativeExponent = false;
    if (at < text.size() && (text[at] == u'+' || text[at] == u'-')) negativeExponent = text[at++] == u'-';
    size_t exponentDigits = 0;
    int64_t exponent = 0;
    // The exponent stops growing once it has reached 1000000, so a long run of exponent digits
    // cannot overflow it; the remaining digits are still consumed and checked.
    for (; at < text.size() && IsDigitChar(text[at]); ++at, ++exponentDigits)
      if (exponent < 1000000) exponent = exponent * 10 + (text[at] - u'0');
    if (exponentDigits == 0) return false;
    scale += negativeExponent ? -exponent : exponent;
  }
  if (at != text.size()) return false;
  // A mantissa of zeros is 0 whatever its exponent, and Value has been set to that already.
  if (digits.empty()) return true;

  // Units of 1/10000: keep the digits down to that place, round half away from zero.
  scale += 4;
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  // How many leading digits lie at or above the smallest unit. At 0 the first digit can still
  // round up: 0.00005 becomes one unit and 0.00004 becomes 0.
  int64_t kept = static_cast<int64_t>(digits.size()) + (scale < 0 ? scale : 0);
  if (kept < 0) return true;  // far below the smallest unit
  uint64_t magnitude = 0;
  // Refuses a digit that would carry the magnitude past the limit for its sign, before anything is
  // multiplied.
  auto addDigit = [&](uint64_t digit) {
    if (magnitude > (limit - digit) / 10) return false;
    magnitude = magnitude * 10 + digit;
    return true;
  };
  for (int64_t index = 0; index < kept; ++index)
    if (!addDigit(static_cast<uint64_t>(digits[static_cast<size_t>(index)] - '0'))) return false;
  if (scale > 0) {
    // The first digit is not 0, so this many zeros behind it could not fit in 64 bits anyway.
    if (scale > 19) return false;
    for (int64_t zero = 0; zero < scale; ++zero)
      if (!addDigit(0)) return false;
  } else if (kept < static_cast<int64_t>(digits.size()) && digits[static_cast<size_t>(kept)] >= '5') {
    // Rounding up from the limit itself would leave the range.
    if (magnitude == limit) return false;
    ++magnitude;
  }
  // Negated in unsigned arithmetic so that a magnitude of 2^63 becomes the smallest raw value.
  Value = Currency::FromRaw(negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude));
  return true;
}

KString FormatByteSize(int64_t Size) {
  static constexpr struct {
    int32_t Shift;
    const char16_t* Unit;
  } kUnits[] = {{40, u"TB"}, {30, u"GB"}, {20, u"MB"}, {10, u"KB"}};
  // Runs from the largest unit down and takes the first one that the size reaches in either
  // direction, so 1536 is shown as 1.5 with KB directly behind it.
  for (const auto& unit : kUnits) {
    const __int128 divisor = __int128{1} << unit.Shift;
    if (Size >= divisor || Size <= -divisor) {
      // To currency units first (nearest, halves away from zero), then to 2 decimals.
      const __int128 scaled = __int128{Size} * Currency::Scale;
      __int128 units = scaled / divisor;
      const __int128 rest = scaled % divisor;
      // The remainder has the sign of the dividend, so its magnitude is compared and the step goes
      // away from zero on both sides.
      if ((rest < 0 ? -rest : rest) * 2 >= divisor) units += scaled < 0 ? -1 : 1;
      const Currency value = RoundCurrency(2, Currency::FromRaw(static_cast<int64_t>(units)));
      return CurrToStr(value, FormatSettings) + unit.Unit;
    }
  }
  // Sizes below 1024 in magnitude stay whole bytes.
  return LargeIntToStr(Size) + u"B";
}

}  // namespace kdb
