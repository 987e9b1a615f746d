// Number text conversions. Parsing never depends on the C library's locale (from_chars only):
// the GUI toolkit may switch that locale, while these rules follow FormatSettings alone.
#include "platform/rtl/formatnum.h"

#include <charconv>
#include <cmath>
#include <string>
#include <vector>

#include "platform/rtl/sysutils.h"

namespace kdb {

// Turns integers, doubles, currency and date-times into text, and parses integers and doubles
// back. Float output rests on ToDecimal, which gives rounded digits and an exponent: FloatToStr
// lays them out directly, while FormatFloat picks a section, reads it into a Picture, rounds, then
// scans the section again to write the result. The Try parsers write their output argument on
// success alone, and the StrTo functions turn their false into EConvertError. This global is the
// default settings argument, read at each call, so a change takes effect from the next conversion.
TFormatSettings FormatSettings;

namespace {

// Strips spaces and tabs alone; a line break stays and makes the parsers fail.
KStringView TrimBlanks(KStringView text) {
  while (!text.empty() && (text.front() == u' ' || text.front() == u'\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == u' ' || text.back() == u'\t')) text.remove_suffix(1);
  return text;
}

KString Ascii(std::string_view text) {
  return KString(text.begin(), text.end());
}

// The value's decimal digits (15 significant, without trailing zeros) and the exponent of
// the first digit: value = 0.d1d2... * 10^(exponent + 1).
struct DecimalDigits {
  std::string digits;
  int exponent = 0;
  bool negative = false;
};

// Takes finite values only, since the code below relies on finding an 'e'. 1234.5 at precision 15
// prints as 1.23450000000000e+03 and gives digits "12345", exponent 3. Rounding happens here, so
// the exponent already includes any carry: 999.9 at precision 3 gives "1" and 3.
DecimalDigits ToDecimal(double value, int precision) {
  DecimalDigits result;
  result.negative = std::signbit(value) && value != 0;
  if (value == 0) {
    result.digits.assign(1, '0');
    return result;
  }
  char buffer[64];
  auto conv = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(value), std::chars_format::scientific,
                            precision - 1);
  std::string_view text(buffer, conv.ptr - buffer);
  size_t e = text.find('e');
  for (char c : text.substr(0, e))
    if (c != '.') result.digits += c;
  // from_chars rejects a leading plus, so it is skipped; a minus is left for it to read.
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(), result.exponent);
  while (result.digits.size() > 1 && result.digits.back() == '0') result.digits.pop_back();
  return result;
}

}  // namespace

KString IntToStr(int64_t value) {
  return Ascii(std::to_string(value));
}

bool TryStrToInt64(KStringView text, int64_t& value) {
  text = TrimBlanks(text);
  bool negative = false;
  if (!text.empty() && (text.front() == u'+' || text.front() == u'-')) {
    negative = text.front() == u'-';
    text.remove_prefix(1);
  }
  if (text.empty()) return false;
  uint64_t magnitude = 0;
  // The negative range reaches one further than the positive one, so the sign must be known before
  // the digits are checked.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  for (char16_t c : text) {
    if (c < u'0' || c > u'9') return false;
    uint64_t digit = c - u'0';
    // Tests before multiplying, so the magnitude can't wrap. For ...807 as limit and a last digit
    // 8, (limit - 8) / 10 is 922337203685477579, so 922337203685477580 is refused; with a minus
    // sign the limit is one higher and it passes.
    if (magnitude > (limit - digit) / 10) return false;
    magnitude = magnitude * 10 + digit;
  }
  // Negating in unsigned arithmetic keeps the lowest int64_t, whose magnitude has no positive
  // counterpart, free of signed overflow.
  value = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return true;
}

bool TryStrToInt(KStringView text, int32_t& value) {
  int64_t wide = 0;
  if (!TryStrToInt64(text, wide) || wide < INT32_MIN || wide > INT32_MAX) return false;
  value = static_cast<int32_t>(wide);
  return true;
}

int32_t StrToInt(KStringView text) {
  int32_t value = 0;
  if (!TryStrToInt(text, value))
    throw EConvertError(u"'" + KString(text) + u"' is not a valid integer value");
  return value;
}

int64_t StrToInt64(KStringView text) {
  int64_t value = 0;
  if (!TryStrToInt64(text, value))
    throw EConvertError(u"'" + KString(text) + u"' is not a valid integer value");
  return value;
}

// Checks the syntax itself while copying the text to ASCII with '.' as separator, then lets
// from_chars compute the value. ".5" and "5." pass, but a lone separator fails for want of a
// digit.
bool TryTextToFloat(KStringView text, double& value, const TFormatSettings& settings) {
  text = TrimBlanks(text);
  std::string ascii;
  size_t i = 0;
  auto isDigit = [&](size_t at) { return at < text.size() && text[at] >= u'0' && text[at] <= u'9'; };
  if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) {
    // Just the minus is copied: from_chars does not accept a leading plus.
    if (text[i] == u'-') ascii += '-';
    ++i;
  }
  // The decimal magnitude (place of the first significant digit) tells overflow from
  // underflow when the value is out of range.
  size_t mantissaDigits = 0;
  // Counts integer digits from the first nonzero one, or goes down for each zero between the
  // separator and that digit: "123" gives 3, "0.001" gives -2. The exponent is added later, so
  // "1e-400" ends at -399 and reads as zero, while "1e400" ends at 401 and is refused.
  int64_t magnitude = 0;
  bool significant = false;
  for (; isDigit(i); ++i, ++mantissaDigits) {
    ascii += char(text[i]);
    significant = significant || text[i] != u'0';
    if (significant) ++magnitude;
  }
  if (i < text.size() && text[i] == settings.DecimalSeparator) {
    ascii += '.';
    for (++i; isDigit(i); ++i, ++mantissaDigits) {
      ascii += char(text[i]);
      if (!significant && text[i] == u'0') --magnitude;
      significant = significant || text[i] != u'0';
    }
  }
  if (mantissaDigits == 0) return false;
  if (i < text.size() && (text[i] == u'E' || text[i] == u'e')) {
    ascii += 'e';
    ++i;
    bool negativeExponent = false;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) {
      negativeExponent = text[i] == u'-';
      ascii += char(text[i++]);
    }
    size_t exponentDigits = 0;
    int64_t exponent = 0;
    for (; isDigit(i); ++i, ++exponentDigits) {
      ascii += char(text[i]);
      // Stops growing once it reaches a million, so a very long exponent can't overflow;
      // from_chars still sees all its digits.
      if (exponent < 1000000) exponent = exponent * 10 + (text[i] - u'0');
    }
    if (exponentDigits == 0) return false;
    magnitude += negativeExponent ? -exponent : exponent;
  }
  // Leftover text fails here, including a '.' when the settings use a decimal comma.
  if (i != text.size()) return false;
  double parsed = 0;
  auto conv = std::from_chars(ascii.data(), ascii.data() + ascii.size(), parsed);
  if (conv.ec == std::errc::result_out_of_range) {
    // Underflow reads as zero; overflow is no valid value.
    if (magnitude > 0) return false;
    parsed = 0;
  } else if (conv.ec != std::errc() || conv.ptr != ascii.data() + ascii.size()) {
    return false;
  }
  if (!std::isfinite(parsed)) return false;
  value = parsed;
  return true;
}

double StrToFloat(KStringView text, const TFormatSettings& settings) {
  double value = 0;
  if (!TryTextToFloat(text, value, settings))
    throw EConvertError(u"'" + KString(text) + u"' is not a valid floating point value");
  return value;
}

KString FloatToStr(double value, const TFormatSettings& settings, int precision) {
  if (std::isnan(value)) return u"NAN";
  if (std::isinf(value)) return value < 0 ? u"-INF" : u"INF";
  if (precision < 1) precision = 1;
  // 17 significant digits are enough to tell any two doubles apart, and the bound also keeps the
  // text within ToDecimal's buffer.
  if (precision > 17) precision = 17;
  DecimalDigits d = ToDecimal(value, precision);
  KString out = d.negative ? u"-" : u"";
  if (value == 0) return u"0";
  int digitCount = static_cast<int>(d.digits.size());
  // The exponent is that of the rounded digits. At precision 15, 1E14 is written out in full and
  // 1E15 becomes "1E15"; 0.00001 itself stays fixed.
  if (d.exponent >= precision || std::fabs(value) < 1E-5) {
    out += char16_t(d.digits[0]);
    if (digitCount > 1) {
      out += settings.DecimalSeparator;
      out += Ascii(std::string_view(d.digits).substr(1));
    }
    out += u'E';
    out += IntToStr(d.exponent);
    return out;
  }
  if (d.exponent < 0) {
    out += u'0';
    out += settings.DecimalSeparator;
    // The first digit's place gives the zeros after the separator: 0.00123 has exponent -3, so two
    // zeros precede "123".
    out.append(static_cast<size_t>(-d.exponent - 1), u'0');
    out += Ascii(d.digits);
    return out;
  }
  int integerDigits = d.exponent + 1;
  // ToDecimal dropped trailing zeros, so they are put back here: 1200 arrives as "12" with
  // exponent 3.
  for (int i = 0; i < integerDigits; ++i) out += i < digitCount ? char16_t(d.digits[i]) : u'0';
  if (digitCount > integerDigits) {
    out += settings.DecimalSeparator;
    out += Ascii(std::string_view(d.digits).substr(integerDigits));
  }
  return out;
}

namespace {

// One section of a picture format, reduced to what the digits need.
struct Picture {
  int integerPlaceholders = 0;
  // Counts placeholders from the first '0' on, even '#': "#,##0" needs 1 digit, "0##" needs 3.
  int minIntegerDigits = 0;
  // Position of the last '0' after the point, so "0.0#0" keeps three decimals.
  int minFraction = 0;
  int maxFraction = 0;
  bool grouping = false;
  bool scientific = false;
  bool exponentPlus = false;
  int exponentDigits = 0;
};

bool IsQuote(char16_t c) {
  return c == u'\'' || c == u'"';
}

// Quote marks stay in the sections because the later scans need them to recognise literals. A
// semicolon inside quotes does not split. There is at least one section, and sections may be
// empty.
std::vector<KString> SplitSections(KStringView format) {
  std::vector<KString> sections(1);
  char16_t quote = 0;
  for (char16_t c : format) {
    if (quote) {
      if (c == quote) quote = 0;
    } else if (IsQuote(c)) {
      quote = c;
    } else if (c == u';') {
      sections.emplace_back();
      continue;
    }
    sections.back() += c;
  }
  return sections;
}

// An E without a sign and a zero after it is ordinary text. The length test comes before the reads
// ahead.
bool IsExponentAt(KStringView section, size_t i) {
  return (section[i] == u'E' || section[i] == u'e') && i + 2 < section.size() &&
         (section[i + 1] == u'+' || section[i + 1] == u'-') && section[i + 2] == u'0';
}

// Uses the same quote and exponent rules as the writing loop in FormatFloat; the two must change
// together, or the digits prepared won't match the places written.
Picture ParsePicture(KStringView section) {
  Picture p;
  bool inFraction = false;
  bool seenZero = false;
  int fractionPos = 0;
  char16_t quote = 0;
  for (size_t i = 0; i < section.size(); ++i) {
    char16_t c = section[i];
    if (quote) {
      if (c == quote) quote = 0;
      continue;
    }
    if (IsQuote(c)) {
      quote = c;
    } else if (IsExponentAt(section, i)) {
      p.scientific = true;
      p.exponentPlus = section[i + 1] == u'+';
      for (i += 2; i < section.size() && section[i] == u'0'; ++i) ++p.exponentDigits;
      break;
    } else if (c == u'.' && !inFraction) {
      inFraction = true;
    } else if (c == u',' && !inFraction) {
      p.grouping = true;
    } else if (c == u'0' || c == u'#') {
      if (inFraction) {
        ++fractionPos;
        p.maxFraction = fractionPos;
        if (c == u'0') p.minFraction = fractionPos;
      } else {
        ++p.integerPlaceholders;
        if (c == u'0') seenZero = true;
        if (seenZero) ++p.minIntegerDigits;
      }
    }
  }
  return p;
}

// Rounds the magnitude half away from zero to `decimals` fraction digits, on its 15-digit form;
// gives the integer digits (no leading zeros, may be empty) and exactly `decimals` fraction digits.
void RoundDigits(double magnitude, int decimals, std::string& integerPart, std::string& fractionPart) {
  // Rounding the 15-digit form hides binary error: 1.005 is stored slightly low, yet gives digits
  // "1005" and rounds to 1.01 at two decimals.
  DecimalDigits d = ToDecimal(magnitude, 15);
  std::string digits = d.digits;
  int pointPos = d.exponent + 1;  // digits before the decimal point
  if (magnitude == 0) pointPos = 1;
  // Pad so that digits cover every position up to the rounding point.
  int leadingZeros = pointPos < 0 ? -pointPos : 0;
  digits.insert(0, static_cast<size_t>(leadingZeros), '0');
  pointPos += leadingZeros;
  int keep = pointPos + decimals;
  if (keep < 0) keep = 0;
  if (static_cast<int>(digits.size()) > keep) {
    bool roundUp = digits[keep] >= '5';
    digits.resize(keep);
    if (roundUp) {
      int i = keep - 1;
      for (; i >= 0; --i) {
        if (digits[i] == '9') {
          digits[i] = '0';
        } else {
          ++digits[i];
          break;
        }
      }
      // The carry ran through every kept digit: 9.99 at one decimal goes from "99" to "00" to
      // "100", with the point moved to 2. With no digits kept, 0.5 becomes "1" the same way.
      if (i < 0) {
        digits.insert(digits.begin(), '1');
        ++pointPos;
      }
    }
  }
  digits.resize(pointPos + decimals, '0');
  integerPart = digits.substr(0, pointPos);
  fractionPart = digits.substr(pointPos);
  // A value below 1 leaves an empty integer part, so "#.##" shows 0.5 as ".5"; '0' placeholders
  // add the zero later.
  size_t nonZero = integerPart.find_first_not_of('0');
  integerPart = nonZero == std::string::npos ? "" : integerPart.substr(nonZero);
}

// Puts the separator before a digit when the number of digits left is a multiple of three, so
// 1234567 becomes 1,234,567.
KString Group(const std::string& integerPart, char16_t separator) {
  KString out;
  for (size_t i = 0; i < integerPart.size(); ++i) {
    if (i > 0 && (integerPart.size() - i) % 3 == 0) out += separator;
    out += char16_t(integerPart[i]);
  }
  return out;
}

}  // namespace

KString FormatFloat(KStringView format, double value, const TFormatSettings& settings) {
  if (format.empty() || !std::isfinite(value)) return FloatToStr(value, settings);
  std::vector<KString> sections = SplitSections(format);
  KString section = sections[0];
  bool writeMinus = value < 0;
  // A negative section carries its own sign marking, so no minus is added; if it is empty, the
  // first section is used with a minus. The choice looks at the unrounded value: 0.001 under
  // "0.00;;none" gives "0.00".
  if (value < 0 && sections.size() > 1 && !sections[1].empty()) {
    section = sections[1];
    writeMinus = false;
  } else if (value == 0 && sections.size() > 2 && !sections[2].empty()) {
    section = sections[2];
  }
  Picture p = ParsePicture(section);
  double magnitude = std::fabs(value);

  int exponent = 0;
  if (p.scientific && magnitude != 0) {
    int integerDigits = p.integerPlaceholders > 0 ? p.integerPlaceholders : 1;
    DecimalDigits d = ToDecimal(magnitude, 15);
    // Scales by the number of integer placeholders: 1234 under "0.00E+00" gives 3 + 1 - 1 = 3 and
    // the magnitude 1.234. Zero skips this and keeps exponent 0.
    exponent = d.exponent + 1 - integerDigits;
    magnitude = magnitude / std::pow(10.0, exponent);
  }
  std::string integerPart, fractionPart;
  RoundDigits(magnitude, p.maxFraction, integerPart, fractionPart);
  while (static_cast<int>(fractionPart.size()) > p.minFraction && fractionPart.back() == '0')
    fractionPart.pop_back();
  if (static_cast<int>(integerPart.size()) < p.minIntegerDigits)
    integerPart.insert(0, p.minIntegerDigits - integerPart.size(), '0');
  // A negative value rounded to nothing loses its minus: -0.001 under "0.00" gives "0.00".
  if ((integerPart + fractionPart).find_first_not_of('0') == std::string::npos) writeMinus = false;

  KString out = writeMinus ? u"-" : u"";
  // Grouping comes after the zero padding, so 5 under "0,000" gives "0,005".
  auto integerText = [&] {
    return p.grouping ? Group(integerPart, settings.ThousandSeparator) : Ascii(integerPart);
  };
  // The first placeholder on each side of the point writes all digits of that side, and later ones
  // write nothing. That way a number with more digits than placeholders is not cut.
  bool inFraction = false, integerWritten = false, fractionWritten = false;
  char16_t quote = 0;
  for (size_t i = 0; i < section.size(); ++i) {
    char16_t c = section[i];
    if (quote) {
      if (c == quote)
        quote = 0;
      else
        out += c;
      continue;
    }
    if (IsQuote(c)) {
      quote = c;
    } else if (p.scientific && IsExponentAt(section, i)) {
      if (!integerWritten) out += integerText();
      integerWritten = true;
      out += c;
      if (exponent < 0)
        out += u'-';
      else if (p.exponentPlus)
        out += u'+';
      KString digits = IntToStr(exponent < 0 ? -exponent : exponent);
      if (static_cast<int>(digits.size()) < p.exponentDigits)
        digits.insert(0, p.exponentDigits - digits.size(), u'0');
      out += digits;
      // Stops on the last exponent zero, since the outer loop steps past it.
      for (i += 2; i + 1 < section.size() && section[i + 1] == u'0'; ++i) {
      }
    } else if (c == u'.' && !inFraction) {
      inFraction = true;
      // A picture such as ".00" has no integer placeholder, so the integer digits go out here:
      // 12.5 gives "12.50".
      if (!integerWritten) out += integerText();
      integerWritten = true;
      // With every optional decimal trimmed the separator goes too: 3 under "0.##" gives "3".
      if (!fractionPart.empty()) out += settings.DecimalSeparator;
    } else if (c == u'0' || c == u'#') {
      if (!inFraction && !integerWritten) {
        out += integerText();
        integerWritten = true;
      } else if (inFraction && !fractionWritten) {
        out += Ascii(fractionPart);
        fractionWritten = true;
      }
    } else if (c == u',' && !inFraction) {
      // grouping marker only
    } else {
      out += c;
    }
  }
  return out;
}

// Works on the scaled integer without going through double, so no digits are lost.
KString CurrToStr(Currency value, const TFormatSettings& settings) {
  uint64_t magnitude =
      value.Value < 0 ? 0 - static_cast<uint64_t>(value.Value) : static_cast<uint64_t>(value.Value);
  KString out = value.Value < 0 ? u"-" : u"";
  out += Ascii(std::to_string(magnitude / Currency::Scale));
  std::string fraction = std::to_string(magnitude % Currency::Scale);
  // Restores leading zeros of the remainder: 500 becomes "0500", then "05" after trimming. A
  // remainder of more than four digits would make the count wrap.
  fraction.insert(0, 4 - fraction.size(), '0');
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  if (!fraction.empty()) {
    out += settings.DecimalSeparator;
    out += Ascii(fraction);
  }
  return out;
}

namespace {

// The width is a minimum; longer numbers are kept whole.
KString Padded(int64_t value, size_t width) {
  KString digits = IntToStr(value);
  if (digits.size() < width) digits.insert(0, width - digits.size(), u'0');
  return digits;
}

// Replaces the date and time tokens of a picture; anything else is copied.
KString ApplyDateTimePicture(KStringView picture, int64_t year, int month, int day, int64_t msOfDay) {
  KString out;
  size_t i = 0;
  // Setting bit 0x20 lowers ASCII letters, so "YYYY" matches too. Tokens must be given in lower
  // case.
  auto startsWith = [&](KStringView token) {
    if (picture.size() - i < token.size()) return false;
    for (size_t k = 0; k < token.size(); ++k)
      if ((picture[i + k] | 0x20) != token[k]) return false;
    return true;
  };
  while (i < picture.size()) {
    if (startsWith(u"yyyy")) {
      out += Padded(year, 4), i += 4;
    } else if (startsWith(u"mm")) {
      // "mm" means the month in time pictures as well; minutes are "nn".
      out += Padded(month, 2), i += 2;
    } else if (startsWith(u"dd")) {
      out += Padded(day, 2), i += 2;
    } else if (startsWith(u"hh")) {
      out += Padded(msOfDay / 3600000, 2), i += 2;
    } else if (startsWith(u"nn")) {
      out += Padded(msOfDay / 60000 % 60, 2), i += 2;
    } else if (startsWith(u"ss")) {
      out += Padded(msOfDay / 1000 % 60, 2), i += 2;
    } else if (startsWith(u"zzz")) {
      out += Padded(msOfDay % 1000, 3), i += 3;
    } else {
      out += picture[i++];
    }
  }
  return out;
}

}  // namespace

KString DateTimeToStr(TDateTime value, const TFormatSettings& settings) {
  // The bound keeps the conversion to a day count well inside int64_t; values beyond it are
  // written as plain numbers.
  if (!std::isfinite(value.Value) || std::fabs(value.Value) > 1e9) return FloatToStr(value.Value, settings);
  // Whole milliseconds; a negative date-time counts its time of day away from midnight.
  int64_t days = static_cast<int64_t>(std::trunc(value.Value));
  int64_t msOfDay = std::llround(std::fabs(value.Value - static_cast<double>(days)) * 86400000.0);
  // A time that rounds up to a full day stays at the last millisecond, so the date need not
  // change.
  if (msOfDay >= 86400000) msOfDay = 86399999;
  // Civil date from a day count (proleptic Gregorian); day 0 is 1899-12-30.
  int64_t z = days - 25569 + 719468;  // days since 0000-03-01
  // Division truncates toward zero, so negative counts are shifted first to round down and keep
  // dayOfEra at zero or above.
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t dayOfEra = z - era * 146097;
  int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  // Months are counted from March, which puts the leap day at the year's end. Day 0 gives z
  // 693899, era 4, yearOfEra 299, dayOfYear 304 and mp 9: 30 December 1899.
  int64_t mp = (5 * dayOfYear + 2) / 153;
  int day = static_cast<int>(dayOfYear - (153 * mp + 2) / 5 + 1);
  int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February close the March-based year, so they belong to the next calendar year.
  int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
  KString out = ApplyDateTimePicture(settings.ShortDateFormat, year, month, day, msOfDay);
  if (msOfDay != 0) out += u' ' + ApplyDateTimePicture(settings.LongTimeFormat, year, month, day, msOfDay);
  return out;
}

}  // namespace kdb
