// Prefix table, page templates and the width and number formats of scoreboard values.
#include "bridge/core/ScoreboardProtocol.h"

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/rtl/sysutils.h"

namespace tidewell {

namespace {

constexpr char16_t SOH = 0x01, STX = 0x02, DLE = 0x10, DC2 = 0x12, DC3 = 0x13, DC4 = 0x14, FF = 0x0C;

// 01 12 digit 13 code [02 10 attribute]
KString Frame(char16_t Digit, KStringView Code, bool WithAttribute, KStringView Attribute) {
  KString text{SOH, DC2, Digit, DC3};
  text += Code;
  if (WithAttribute) {
    text += STX;
    text += DLE;
    text += Attribute;
  }
  return text;
}

struct TTriple {
  int32_t Base;
  KStringView Code;  // the event line's digit is appended
  char16_t Digit;    // 0: the event line's digit
  bool WithAttribute;
  KStringView Attribute;
};

constexpr TTriple kTriples[] = {
    {pbEventTitle, u"T2", u'2', true, u"0013"}, {pbRound, u"GS", u'0', true, u"0700"},
    {pbRounds, u"GN", u'0', true, u"0000"},     {pbStart, u"GB", u'0', true, u"0015"},
    {pbDivers, u"GE", u'0', true, u"0015"},     {pbDiverA, u"GA", u'2', true, u"0013"},
    {pbSurnameA, u"GL", 0, true, u"0013"},      {pbFirstNameA, u"GF", 0, true, u"0013"},
    {pbTeamCodeA, u"NY", u'2', true, u"0013"},  {pbTeamA, u"GZ", u'2', true, u"0013"},
    {pbDiverB, u"BA", u'2', true, u"0013"},     {pbSurnameB, u"BL", u'2', true, u"0013"},
    {pbFirstNameB, u"BF", u'2', true, u"0013"}, {pbTeamCodeB, u"BY", u'2', true, u"0013"},
    {pbTeamB, u"BZ", u'2', true, u"0013"},      {pbDive, u"GD", u'0', true, u"0901"},
    {pbTariff, u"GC", u'0', true, u"0902"},     {pbBoard, u"GH", u'2', true, u"0013"},
    {pbTotal, u"DT", u'0', true, u"0910 "},     {pbPlace, u"PR", u'0', true, u"0911P"},
    {pbDiveName, u"T3", u'2', true, u"0013"},   {pbPoints, u"DP", u'0', true, u"0909 "},
    {pbPenalty, u"GP", u'0', true, u"0009"},    {pbJudge, u"S", u'0', false, u""},
};

std::array<KString, peCount> BuildPrefixes() {
  std::array<KString, peCount> table;
  table[peMeetTitle] = Frame(u'2', u"T1", true, u"0013");
  table[peMessageRow] = Frame(u'2', u"DR", true, u"");
  table[peJudgeMiddle] = KString{STX, DLE, u'0'};
  table[peListName] = Frame(u'2', u"LA", true, u"");
  table[peListName1] = Frame(u'2', u"LL", true, u"");
  table[peListName2] = Frame(u'2', u"LF", true, u"");
  table[peListTeamCode] = Frame(u'2', u"LY", true, u"");
  table[peListStart] = Frame(u'2', u"LS", true, u"");
  table[peListPlace] = Frame(u'0', u"LR", true, u"");
  table[peListScore] = Frame(u'2', u"LP", true, u"");
  for (const TTriple& triple : kTriples) {
    for (char16_t line = 1; line <= 3; ++line) {
      char16_t lineDigit = static_cast<char16_t>(u'0' + line);
      KString code(triple.Code);
      code += lineDigit;
      table[triple.Base + line] =
          Frame(triple.Digit ? triple.Digit : lineDigit, code, triple.WithAttribute, triple.Attribute);
    }
  }
  return table;
}

}  // namespace

const KString& Prefix(int32_t Entry) {
  static const std::array<KString, peCount> table = BuildPrefixes();
  if (Entry < 0 || Entry >= peCount)
    throw kdb::ERangeError(u"Scoreboard prefix entry " + kdb::FromUtf8(std::to_string(Entry)) +
                           u" does not exist");
  return table[static_cast<size_t>(Entry)];
}

KString PageTemplate(int32_t DisplayMode) {
  auto layout = [](char16_t digit, KStringView code) {
    KString text{SOH, DC2, digit, DC4};
    text += code;
    text += EOT;
    return text;
  };
  switch (DisplayMode) {
    case 1:
      return layout(u'2', u"G03");
    case 2:
      return layout(u'0', u"E1j");
    case 3:
      return layout(u'2', u"G04");
    case 4:
      return layout(u'0', u"E00");
    case 5:
      return layout(u'2', u"G02");
    case 6:
      return layout(u'2', u"G01");
    case 7:
      return KString{SOH, STX, FF, EOT};
    case 8:
      return layout(u'2', u"G06");
    case 9:
      return layout(u'2', u"G07");
    case 10:
      return layout(u'2', u"G08");
    default:
      return {};
  }
}

namespace {

// Blanks are copied from here: every page line is padded, and a fill of one character at a
// time costs several times a copy.
constexpr KStringView kBlanks = u"                                                                ";

// The blanks that bring Text to Width, appended to Out.
void AppendBlanks(KString& Out, KStringView Text, int32_t Width) {
  if (static_cast<int64_t>(Text.size()) >= Width) return;
  size_t count = static_cast<size_t>(Width) - Text.size();
  for (; count > kBlanks.size(); count -= kBlanks.size()) Out += kBlanks;
  Out += kBlanks.substr(0, count);
}

}  // namespace

void AppendPadRight(KString& Out, KStringView Text, int32_t Width) {
  Out += Text;
  AppendBlanks(Out, Text, Width);
}

void AppendPadLeft(KString& Out, KStringView Text, int32_t Width) {
  AppendBlanks(Out, Text, Width);
  Out += Text;
}

KString PadRight(KStringView Text, int32_t Width) {
  KString text;
  AppendPadRight(text, Text, Width);
  return text;
}

KString PadLeft(KStringView Text, int32_t Width) {
  KString text;
  AppendPadLeft(text, Text, Width);
  return text;
}

KString Fit(KStringView Text, int32_t Width) {
  if (Width < 0) Width = 0;
  return PadRight(Text.substr(0, static_cast<size_t>(Width)), Width);
}

KString ReplaceAll(KStringView Text, KStringView From, KStringView To) {
  if (From.empty()) return KString(Text);
  KString result;
  size_t start = 0;
  for (size_t found = Text.find(From); found != KStringView::npos; found = Text.find(From, start)) {
    result.append(Text.substr(start, found - start));
    result.append(To);
    start = found + From.size();
  }
  result.append(Text.substr(start));
  return result;
}

namespace {

// The decimal digits of Value, at least MinDigits of them (zeros in front), appended to Out.
void AppendDecimalDigits(KString& Out, uint64_t Value, int32_t MinDigits) {
  char16_t digits[32];
  size_t count = 0;
  do {
    digits[count++] = static_cast<char16_t>(u'0' + Value % 10);
    Value /= 10;
  } while (Value != 0);
  if (MinDigits > 0 && count < static_cast<size_t>(MinDigits))
    Out.append(static_cast<size_t>(MinDigits) - count, u'0');
  while (count > 0) Out += digits[--count];
}

KString DecimalDigits(uint64_t Value, int32_t MinDigits) {
  KString text;
  AppendDecimalDigits(text, Value, MinDigits);
  return text;
}

// Decimals for which a float times 10^Decimals is exact in a double: the float's 24 bits and
// the 28 of 5^12 fit in 53.
constexpr int32_t MaxExactDecimals = 12;
constexpr double PowersOfTen[MaxExactDecimals + 1] = {1e0, 1e1, 1e2, 1e3,  1e4,  1e5, 1e6,
                                                      1e7, 1e8, 1e9, 1e10, 1e11, 1e12};

}  // namespace

void AppendZeroPadded(KString& Out, int32_t Value, int32_t Digits) {
  // Every page line carries one: digits are made here, not by the C library's formatting.
  if (Value >= 0 && Digits < 32) {
    AppendDecimalDigits(Out, static_cast<uint64_t>(Value), Digits);
    return;
  }
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%0*d", Digits, Value);
  Out += kdb::FromUtf8(buffer);
}

KString ZeroPadded(int32_t Value, int32_t Digits) {
  KString text;
  AppendZeroPadded(text, Value, Digits);
  return text;
}

KString FormatFixed(double Value, int32_t Width, int32_t Decimals, char16_t DecimalSeparator) {
  // A value beyond the float range becomes infinite rather than an undefined conversion.
  float single = std::isnan(Value)  ? NAN
                 : Value > FLT_MAX  ? INFINITY
                 : Value < -FLT_MAX ? -INFINITY
                                    : static_cast<float>(Value);
  if (std::isnan(single)) return PadLeft(u"NAN", Width);
  if (std::isinf(single)) return PadLeft(single > 0 ? u"INF" : u"-INF", Width);

  if (Decimals >= 0 && Decimals <= MaxExactDecimals) {
    // The float scaled by 10^Decimals is exact, and so are its whole part and the rest: the
    // rest decides the rounding as the first dropped digit of the decimal expansion would.
    const double scaled = std::fabs(static_cast<double>(single)) * PowersOfTen[Decimals];
    double units = std::floor(scaled);
    if (scaled - units >= 0.5) units += 1;
    KString digits;
    if (units < 1e18) {
      digits = DecimalDigits(static_cast<uint64_t>(units), Decimals + 1);
    } else {
      char whole[64];
      std::snprintf(whole, sizeof whole, "%.0f", units);  // an integer: printed exactly
      digits = kdb::FromUtf8(whole);
    }
    KString text;
    if (single < 0 && units != 0) text += u'-';
    const size_t wholeLength = digits.size() - static_cast<size_t>(Decimals);
    text.append(digits, 0, wholeLength);
    if (Decimals > 0) {
      text += DecimalSeparator;
      text.append(digits, wholeLength);
    }
    return PadLeft(text, Width);
  }

  // The exact decimal expansion of the float, rounded here half away from zero.
  char buffer[256];
  std::snprintf(buffer, sizeof buffer, "%.150f", std::fabs(static_cast<double>(single)));
  std::string digits(buffer);
  size_t point = digits.find('.');
  std::string whole = digits.substr(0, point);
  std::string fraction = digits.substr(point + 1, static_cast<size_t>(Decimals));
  bool roundUp = digits[point + 1 + static_cast<size_t>(Decimals)] >= '5';
  std::string kept = whole + fraction;
  if (roundUp) {
    size_t pos = kept.size();
    while (pos > 0) {
      --pos;
      if (kept[pos] == '9') {
        kept[pos] = '0';
      } else {
        ++kept[pos];
        break;
      }
      if (pos == 0) kept.insert(kept.begin(), '1');
    }
  }
  bool isZero = kept.find_first_not_of('0') == std::string::npos;
  size_t wholeLength = kept.size() - static_cast<size_t>(Decimals);
  KString text;
  if (single < 0 && !isZero) text += u'-';
  text += kdb::FromUtf8(kept.substr(0, wholeLength));
  if (Decimals > 0) {
    text += DecimalSeparator;
    text += kdb::FromUtf8(kept.substr(wholeLength));
  }
  return PadLeft(text, Width);
}

}  // namespace tidewell
