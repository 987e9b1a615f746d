// Prefix texts, page templates and the width and number formats of scoreboard values.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bridge/core/ScoreboardProtocol.h"
#include "platform/rtl/sysutils.h"

namespace tidewell {
namespace {

// Control bytes written as in the controller's documentation: <01> for 0x01 and so on.
KString Bytes(std::u16string_view notation) {
  KString out;
  // A `<` opens a control byte where a `>` stands three places on; otherwise it is copied as it
  // is. So `<0C>` turns into the one character 0x0C, while the literal `<` of a shorter or
  // unclosed run stays in the text. The two characters between are read as hexadecimal, and
  // std::stoi throws if the first of them is no hex digit.
  for (size_t i = 0; i < notation.size(); ++i) {
    if (notation[i] == u'<' && i + 3 < notation.size() && notation[i + 3] == u'>') {
      out += static_cast<char16_t>(
          std::stoi(std::string{char(notation[i + 1]), char(notation[i + 2])}, nullptr, 16));
      // Together with the loop's own step this passes the four characters of the notation.
      i += 3;
    } else {
      out += notation[i];
    }
  }
  return out;
}

// Entries named pb... plus a number are per-line entries: the number added is the line, counted
// from 1, and it comes back as the last digit of the field code. pbRound + 3 gives GS3, pbTariff +
// 1 gives GC1. The pe... entries stand for themselves and carry no line.
TEST(PrefixTable, EntriesAddressTheirFields) {
  struct Case {
    int32_t entry;
    std::u16string_view bytes;
  } cases[] = {
      {peMeetTitle, u"<01><12>2<13>T1<02><10>0013"},
      {peMessageRow, u"<01><12>2<13>DR<02><10>"},
      {peJudgeMiddle, u"<02><10>0"},
      {peListName, u"<01><12>2<13>LA<02><10>"},
      {peListName2, u"<01><12>2<13>LF<02><10>"},
      {peListPlace, u"<01><12>0<13>LR<02><10>"},
      {peListScore, u"<01><12>2<13>LP<02><10>"},
      {pbEventTitle + 1, u"<01><12>2<13>T21<02><10>0013"},
      {pbRound + 3, u"<01><12>0<13>GS3<02><10>0700"},
      {pbRounds + 2, u"<01><12>0<13>GN2<02><10>0000"},
      {pbSurnameA + 1, u"<01><12>1<13>GL1<02><10>0013"},
      {pbSurnameA + 3, u"<01><12>3<13>GL3<02><10>0013"},
      {pbFirstNameA + 2, u"<01><12>2<13>GF2<02><10>0013"},
      {pbSurnameB + 3, u"<01><12>2<13>BL3<02><10>0013"},
      {pbTariff + 1, u"<01><12>0<13>GC1<02><10>0902"},
      {pbTotal + 2, u"<01><12>0<13>DT2<02><10>0910 "},
      {pbPlace + 1, u"<01><12>0<13>PR1<02><10>0911P"},
      {pbPoints + 3, u"<01><12>0<13>DP3<02><10>0909 "},
      {pbPenalty + 1, u"<01><12>0<13>GP1<02><10>0009"},
      {pbJudge + 1, u"<01><12>0<13>S1"},
      {pbJudge + 3, u"<01><12>0<13>S3"},
  };
  for (const Case& c : cases) EXPECT_EQ(Prefix(c.entry), Bytes(c.bytes)) << "entry " << c.entry;
}

TEST(PrefixTable, EveryLineEntryEndsItsCodeWithTheLineDigit) {
  // The line entries follow one another in threes, so the remainder by three gives the line:
  // pbEventTitle + 1 expects '1', + 3 expects '3' and + 4 starts again at '1'. A group with more
  // or fewer than three entries would shift the groups after it and fail here.
  for (int32_t entry = pbEventTitle + 1; entry < peCount; ++entry) {
    const KString& prefix = Prefix(entry);
    char16_t line = static_cast<char16_t>(u'1' + (entry - pbEventTitle - 1) % 3);
    // The field code ends just before 0x02. The judge entries have no 0x02 and end with the code
    // itself, hence the fallback to the prefix length.
    size_t codeEnd = prefix.find(u'\x02');
    if (codeEnd == KString::npos) codeEnd = prefix.size();
    EXPECT_EQ(prefix[codeEnd - 1], line) << "entry " << entry;
    EXPECT_EQ(prefix.substr(0, 2), Bytes(u"<01><12>")) << "entry " << entry;
  }
}

// The two values lie directly beside the valid range, which is 0 up to peCount - 1.
TEST(PrefixTable, EntriesOutsideTheTableAreRefused) {
  EXPECT_THROW(Prefix(-1), kdb::ERangeError);
  EXPECT_THROW(Prefix(peCount), kdb::ERangeError);
}

// The position in the list is the display mode. Modes 0 and 11 have no page and give an empty
// template.
TEST(PageTemplates, OnePerDisplayMode) {
  const std::u16string_view expected[] = {
      u"",
      u"<01><12>2<14>G03<04>",
      u"<01><12>0<14>E1j<04>",
      u"<01><12>2<14>G04<04>",
      u"<01><12>0<14>E00<04>",
      u"<01><12>2<14>G02<04>",
      u"<01><12>2<14>G01<04>",
      u"<01><02><0C><04>",
      u"<01><12>2<14>G06<04>",
      u"<01><12>2<14>G07<04>",
      u"<01><12>2<14>G08<04>",
      u"",
  };
  for (int32_t mode = 0; mode <= 11; ++mode)
    EXPECT_EQ(PageTemplate(mode), Bytes(expected[mode])) << "mode " << mode;
  // Unlike Prefix, an index below the range is answered with an empty text and not with an
  // exception.
  EXPECT_EQ(PageTemplate(-1), u"");
}

// The three helpers differ in what they do with a text longer than its width: PadLeft and PadRight
// hand it back whole, Fit cuts it at the end.
TEST(FieldWidths, PadAlignAndFit) {
  EXPECT_EQ(PadRight(u"ab", 4), u"ab  ");
  EXPECT_EQ(PadRight(u"abcdef", 4), u"abcdef");
  EXPECT_EQ(PadLeft(u"3m", 4), u"  3m");
  EXPECT_EQ(PadLeft(u"10.5m", 4), u"10.5m");
  EXPECT_EQ(PadLeft(u"", 2), u"  ");
  EXPECT_EQ(Fit(u"abcdef", 4), u"abcd");
  EXPECT_EQ(Fit(u"ab", 4), u"ab  ");
  EXPECT_EQ(Fit(u"", 3), u"   ");
  EXPECT_EQ(ZeroPadded(0, 4), u"0000");
  EXPECT_EQ(ZeroPadded(7, 2), u"07");
  EXPECT_EQ(ZeroPadded(11, 2), u"11");
  EXPECT_EQ(ZeroPadded(12345, 4), u"12345");
  EXPECT_EQ(ZeroPadded(2147483647, 1), u"2147483647");
  // The minus sign counts towards the width: four places hold the sign and three digits.
  EXPECT_EQ(ZeroPadded(-7, 4), u"-007");
  EXPECT_EQ(ReplaceAll(u"7\u00BD and 8\u00BD", u"\u00BD", u".5"), u"7.5 and 8.5");
  EXPECT_EQ(ReplaceAll(u"none", u"\u00BD", u".5"), u"none");
}

TEST(FieldWidths, PaddingOfAnyWidthAddsExactlyTheMissingBlanks) {
  // Widths below, at and beyond the run of blanks that padding copies from.
  for (int32_t width : {-1, 0, 1, 63, 64, 65, 128, 129, 200}) {
    for (size_t length : {0, 1, 64, 70}) {
      // Lengths 0 and 1 give short texts, 64 and 70 texts that reach or pass most of the smaller
      // widths.
      const kdb::KString text(length, u'x');
      // The comparison is made on signed numbers before the subtraction, which would wrap around
      // as size_t. Width 65 and length 64 give one blank; width 64 and length 70, or width -1,
      // give none.
      const kdb::KString blanks(
          width > static_cast<int32_t>(length) ? static_cast<size_t>(width) - length : 0, u' ');
      EXPECT_EQ(PadRight(text, width), text + blanks) << "width " << width << ", length " << length;
      EXPECT_EQ(PadLeft(text, width), blanks + text) << "width " << width << ", length " << length;
      // Appended to a line under way, whose start stays as it was.
      kdb::KString line = u"<>";
      // Both calls append to the same line, so the expected text is the start, the left-padded
      // copy and then the right-padded copy.
      AppendPadLeft(line, text, width);
      AppendPadRight(line, text, width);
      EXPECT_EQ(line, u"<>" + blanks + text + text + blanks) << "width " << width << ", length " << length;
    }
  }
  kdb::KString line = u"L";
  AppendZeroPadded(line, 7, 4);
  AppendZeroPadded(line, -7, 4);
  EXPECT_EQ(line, u"L0007-007");
}

TEST(FixedPointFormat, RoundsTheSingleValueHalfAwayFromZero) {
  struct Case {
    double value;
    int32_t width, decimals;
    char16_t separator;
    std::u16string_view text;
  } cases[] = {
      {2.8, 3, 1, u'.', u"2.8"},
      {3.0, 3, 1, u'.', u"3.0"},
      {2.85, 3, 1, u'.', u"2.8"},  // 2.85 as a float lies just below 2.85
      {0.25, 3, 1, u'.', u"0.3"},  // an exact half rounds away from zero
      {53.75, 6, 2, u'.', u" 53.75"},
      {7.125, 6, 2, u'.', u"  7.13"},
      {0.0, 7, 2, u'.', u"   0.00"},
      {412.35, 7, 2, u',', u" 412,35"},
      {-3.5, 6, 2, u'.', u" -3.50"},
      {-0.001, 6, 2, u'.', u"  0.00"},
      {9.96, 3, 1, u'.', u"10.0"},
      {99999.999, 7, 2, u'.', u"100000.00"},  // longer than the width: sent whole
      {4096.0, 7, 2, u'.', u"4096.00"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(FormatFixed(c.value, c.width, c.decimals, c.separator), c.text) << "value " << c.value;
}

// The rounding by the float's exact decimal expansion, digit by digit.
std::u16string ByExpansion(float value, int32_t decimals) {
  // The smallest float is 2 to the power -149, which needs 149 decimals, so 150 print a finite
  // float without rounding. The largest has 39 digits before the point, so the text fits the
  // buffer. The sign is left off here and put back at the end.
  char buffer[256];
  std::snprintf(buffer, sizeof buffer, "%.150f", std::fabs(static_cast<double>(value)));
  std::string digits(buffer);
  const size_t point = digits.find('.');
  // The digits to keep are joined without the point: 7.125 with two decimals gives "712".
  std::string kept = digits.substr(0, point) + digits.substr(point + 1, static_cast<size_t>(decimals));
  // Since the expansion is exact and unsigned, the first dropped digit alone decides, and a 5
  // rounds away from zero. For 7.125 it is a 5, and "712" becomes "713".
  if (digits[point + 1 + static_cast<size_t>(decimals)] >= '5') {
    // The carry turns nines at the end into zeros and raises the digit before them. If there were
    // nothing but nines, a new leading 1 is needed: 9.96 with one decimal keeps "99", which
    // becomes "100" and reads 10.0.
    size_t at = kept.size();
    while (at > 0 && kept[at - 1] == '9') kept[--at] = '0';
    if (at == 0)
      kept.insert(kept.begin(), '1');
    else
      ++kept[at - 1];
  }
  // Counted from the end and after the carry, because an inserted leading 1 makes the whole part
  // one digit longer.
  const size_t whole = kept.size() - static_cast<size_t>(decimals);
  // The minus sign is written if a digit other than zero is left, so -0.001 with two decimals
  // reads 0.00.
  std::string text = kept.find_first_not_of('0') != std::string::npos && value < 0 ? "-" : "";
  text += kept.substr(0, whole);
  if (decimals > 0) text += "." + kept.substr(whole);
  return kdb::FromUtf8(text);
}

TEST(FixedPointFormat, AgreesWithTheExactDecimalExpansion) {
  // Halves that a float holds exactly or nearly, and both ends of the float range, including the
  // smallest and almost the largest value.
  std::vector<float> values = {0.005f, 0.015f, 0.125f, 2.5f, 1e-30f, 1e30f, 3.4e38f, 1.4e-45f, 16777215.5f};
  for (int32_t hundredths = -20000; hundredths <= 20000; hundredths += 7) {
    values.push_back(static_cast<float>(hundredths) / 100);
    // The added 0.0005 puts the value close to the middle between two thousandths, where three
    // decimals are hardest to round.
    values.push_back(static_cast<float>(hundredths) / 1000 + 0.0005f);
  }
  // A fixed start value gives the same sequence of bit patterns in each run, so a failure can be
  // repeated. The unsigned multiplication wraps around by definition.
  uint32_t bits = 12345;
  for (int step = 0; step < 3000; ++step) {
    bits = bits * 1103515245u + 12345u;
    float value;
    std::memcpy(&value, &bits, sizeof value);
    // Infinities and NaN are left out because their printed text has no decimal point for
    // ByExpansion to find.
    if (std::isfinite(value)) values.push_back(value);
  }
  for (float value : values)
    for (int32_t decimals : {0, 1, 2, 3, 6})
      ASSERT_EQ(FormatFixed(value, 0, decimals, u'.'), ByExpansion(value, decimals))
          << "value " << value << ", decimals " << decimals;
}

// 1e300 is finite as a double but too large for a float, so it is shown as infinity. These words
// are padded to the width like numbers.
TEST(FixedPointFormat, ValuesOutsideTheFloatRangeDoNotBreakTheLine) {
  EXPECT_EQ(FormatFixed(1e300, 7, 2, u'.'), u"    INF");
  EXPECT_EQ(FormatFixed(-1e300, 7, 2, u'.'), u"   -INF");
  EXPECT_EQ(FormatFixed(std::nan(""), 6, 2, u'.'), u"   NAN");
}

}  // namespace
}  // namespace tidewell
