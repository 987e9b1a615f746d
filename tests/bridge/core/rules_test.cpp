// Paging codes, the display-mode table and the shape checks of the transfer file.
#include <gtest/gtest.h>

#include <climits>
#include <optional>

#include "bridge/core/DisplayRules.h"
#include "bridge/core/TransferFile.h"

namespace tidewell {
namespace {

// The steps share one range, so each starts where the one before ended. Code 102 moves on by 8
// rows; from 17..24 that would give 25..32, so the range stops at 18..25 and the last page stays
// full. Code 101 moves back in the same way, and from 2..9 it stops at 1..8. Code 103 jumps to the
// last page, while 50 and 1 return to the first.
TEST(PagingCodes, MoveThePageWithinTheList) {
  struct Step {
    int32_t code;
    int32_t first, last;
  };
  // 25 rows, 8 per page, starting on 1..8.
  const Step steps[] = {{102, 9, 16}, {102, 17, 24}, {102, 18, 25}, {101, 10, 17}, {101, 2, 9},
                        {101, 1, 8},  {103, 18, 25}, {50, 1, 8},    {103, 18, 25}, {1, 1, 8}};
  // Declared outside the loop because the call changes both in place and the next step builds on
  // the result.
  int32_t first = 1, last = 8;
  for (const Step& step : steps) {
    EXPECT_TRUE(ApplyPagingCode(step.code, 8, 25, first, last));
    EXPECT_EQ(first, step.first) << "code " << step.code;
    EXPECT_EQ(last, step.last) << "code " << step.code;
  }
}

// With 3 rows and 8 to a page the whole list is one page. The end is the row count and not the
// page size, and paging forward or to the last page leaves 1..3 as it is.
TEST(PagingCodes, ShortListsAndOtherCodes) {
  int32_t first = 0, last = 0;
  EXPECT_TRUE(ApplyPagingCode(100, 8, 3, first, last));
  EXPECT_EQ(first, 1);
  EXPECT_EQ(last, 3);
  EXPECT_TRUE(ApplyPagingCode(103, 8, 3, first, last));
  EXPECT_EQ(first, 1);
  EXPECT_EQ(last, 3);
  EXPECT_TRUE(ApplyPagingCode(102, 8, 3, first, last));
  EXPECT_EQ(first, 1);
  EXPECT_EQ(last, 3);
  // The neighbours of the accepted codes 1 and 103 and two values further out: the call returns
  // false and must leave the caller's range alone.
  for (int32_t code : {0, -1, 104, 500}) {
    // Set again for each code, to values that a paging move would change, so that a write by the
    // call shows.
    first = 4, last = 11;
    EXPECT_FALSE(ApplyPagingCode(code, 8, 30, first, last)) << "code " << code;
    EXPECT_EQ(first, 4);
    EXPECT_EQ(last, 11);
  }
}

// The style counts for scoreboard mode 1 alone, and there the synch flag decides between the
// individual and the synchro page of style 0. Modes 2 and 8 share the ranking page. Styles outside
// 0..2 in mode 1, and modes without a page such as 0, 5 and 10, give no choice.
TEST(DisplayModes, ChosenByScoreboardModeStyleAndSynch) {
  struct Case {
    int32_t sbMode, style;
    bool synch;
    int32_t mode;  // 0: keeps the current page
    std::u16string_view label;
  } cases[] = {
      {1, 0, false, dmIndividualDive, u"IDS_301"},
      {1, 0, true, dmSynchroDive, u"IDS_300"},
      {1, 1, true, dmDualDive, u"IDS_302"},
      {1, 2, false, dmTripleDive, u"IDS_303"},
      {1, -1, false, 0, u""},
      {1, 3, false, 0, u""},
      {2, 0, false, dmRanking, u"IDS_304"},
      {3, 1, false, dmMessage, u"IDS_305"},
      {4, 0, true, dmBlank, u"IDS_306"},
      {6, 2, false, dmStartList, u"IDS_307"},
      {7, 0, false, dmJudgeList, u"IDS_308"},
      {8, 0, false, dmRanking, u"IDS_304"},
      {9, 0, false, dmMedals, u"IDS_311"},
      {0, 0, false, 0, u""},
      {5, 0, false, 0, u""},
      {10, 0, false, 0, u""},
      {-2, 0, false, 0, u""},
  };
  for (const Case& c : cases) {
    auto choice = ChooseDisplayMode(c.sbMode, c.style, c.synch);
    if (c.mode == 0) {
      EXPECT_FALSE(choice.has_value()) << "SBMode " << c.sbMode << " style " << c.style;
    } else {
      // An assertion that ends the test, because the lines after it read the content of the
      // optional.
      ASSERT_TRUE(choice.has_value()) << "SBMode " << c.sbMode << " style " << c.style;
      EXPECT_EQ(choice->DisplayMode, c.mode) << "SBMode " << c.sbMode;
      EXPECT_EQ(choice->LabelId, c.label) << "SBMode " << c.sbMode;
    }
  }
}

// Builds a line of the given number of items. "UPDATE" is the first of them, so the loop adds one
// fewer: three items give UPDATE|x|x followed by the tail.
KString LineWith(int32_t items, KStringView tail = u"|^") {
  KString line = u"UPDATE";
  for (int32_t i = 1; i < items; ++i) line += u"|x";
  return line + KString(tail);
}

// Text after the first end mark does not count, even if it holds separators and a second mark. The
// 73 scoreboard fields may stand alone or be followed by whole ranking rows of six items, so 73 +
// 12 makes two rows.
TEST(TransferLine, SplitsBeforeTheEndMark) {
  auto items = SplitTransferLine(LineWith(73) + u"|ignored|^more");
  ASSERT_EQ(items.size(), 73u);
  EXPECT_EQ(items[0], u"UPDATE");
  EXPECT_EQ(items[72], u"x");
  EXPECT_EQ(SplitTransferLine(LineWith(73 + 12)).size(), 85u);
  // An empty item counts, both between two separators and after the last one, so that later items
  // keep their positions.
  EXPECT_EQ(SplitItems(u"a||b|"), (std::vector<KString>{u"a", u"", u"b", u""}));
}

// The item count must be 73 or 73 plus a multiple of six. 78 and 80 miss 79 on either side, and 72
// falls short of the fixed fields.
TEST(TransferLine, MalformedLinesAreRefused) {
  const KString bad[] = {
      LineWith(73, u""),   // no end mark
      LineWith(73, u"|"),  // end mark cut off
      LineWith(72),        // one scoreboard field short
      LineWith(73 + 5),    // half a ranking row
      LineWith(73 + 7),    // one row and one item
      u"",
      u"|^",
  };
  for (const KString& line : bad)
    EXPECT_THROW(SplitTransferLine(line), ETransferFileError) << kdb::ToUtf8(line);
}

// The limit itself is accepted. Beyond it the message must give the true number of rows, also at
// three times the limit, so counting may not stop at the first row too many.
TEST(TransferLine, TheMostRankingRowsAreTakenAndOneMoreIsRefusedByItsCount) {
  const int32_t most = tiFirstRanking + static_cast<int32_t>(MaxRankingRows) * RankingRowItems;
  auto items = SplitTransferLine(LineWith(most));
  ASSERT_EQ(items.size(), static_cast<size_t>(most));
  EXPECT_EQ(items.back(), u"x");
  for (const size_t rows : {MaxRankingRows + 1, 3 * MaxRankingRows}) {
    try {
      SplitTransferLine(LineWith(tiFirstRanking + static_cast<int32_t>(rows) * RankingRowItems));
      // Reached if the call did not throw; it records the failure and goes on to the next row
      // count.
      ADD_FAILURE() << rows << " rows were taken";
    } catch (const ETransferFileError& e) {
      EXPECT_NE(e.Message().find(u"holds " + kdb::FromUtf8(std::to_string(rows)) + u" ranking rows"),
                KString::npos)
          << kdb::ToUtf8(e.Message());
    }
  }
  // A file read whole names itself and the host it comes from.
  std::string file =
      kdb::ToUtf8(LineWith(tiFirstRanking + static_cast<int32_t>(MaxRankingRows + 1) * RankingRowItems));
  // The first match lies right after "UPDATE", so items 1 and 2 become "a" and "POOLSIDE". The
  // number of items stays the same and the row count is still the reason for the refusal. The
  // message then has to name item 2 as the host.
  file.replace(file.find("|x|x|"), 5, "|a|POOLSIDE|");
  try {
    ParseTransferContent(file, u"/d/Xfer/Update.txt", u'.');
    ADD_FAILURE() << "taken";
  } catch (const ETransferFileError& e) {
    EXPECT_NE(
        e.Message().find(u"The transfer file /d/Xfer/Update.txt from the host POOLSIDE holds 5001 ranking "
                         u"rows where at most 5000 are taken"),
        KString::npos)
        << kdb::ToUtf8(e.Message());
  }
}

// A whole file: line 0 ends at the first line break of any kind, and a ranking score written
// with "." reads in either separator's locale while one written with "," reads only in its own.
TEST(TransferContent, LineEndsAndScoreSeparators) {
  // Builds one line with a single ranking row: place 1, the given score, round 6, name A, start
  // order 1 and team code T. Among the scoreboard fields, item 52 and those from 71 on hold 0 and
  // the others x. The text given as end follows the end mark.
  auto file = [](std::string_view score, std::string_view end) {
    std::string line = "UPDATE";
    for (int32_t item = 1; item < tiFirstRanking; ++item) line += item >= 71 || item == 52 ? "|0" : "|x";
    return line + "|1|" + std::string(score) + "|6|A|1|T|^" + std::string(end);
  };
  // Units are ten-thousandths, so 412.35 reads as 4123500. An empty score is accepted here and
  // gives NoScoreUnits, whereas a malformed one refuses the whole file.
  struct TCase {
    const char* Score;
    char16_t Separator;
    const char* End;  // what follows the end mark
    bool Ok;
    int64_t Units;
  } cases[] = {
      {"412.35", u'.', "", true, 4123500},
      {"412.35", u'.', "\r\nUPDATE|not|^", true, 4123500},
      {"412.35", u'.', "\nx", true, 4123500},
      {"412.35", u'.', "\rx", true, 4123500},
      {"412.35", u',', "\r\n", true, 4123500},
      {"412,35", u',', "", true, 4123500},
      {"412,35", u'.', "", false, 0},
      {"1.2.3", u',', "", false, 0},
      {"", u',', "", true, NoScoreUnits},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Score) + " with '" + static_cast<char>(c.Separator) + "'");
    const std::string bytes = file(c.Score, c.End);
    if (!c.Ok) {
      EXPECT_THROW(ParseTransferContent(bytes, u"Update.txt", c.Separator), ETransferFileError);
      continue;
    }
    TTransferContent content = ParseTransferContent(bytes, u"Update.txt", c.Separator);
    ASSERT_EQ(content.Rows.size(), 1u);
    EXPECT_EQ(content.Rows[0].Score.Value, c.Units);
    EXPECT_EQ(content.Rows[0].TeamCode, u"T");
    // Items keeps just the scoreboard fields; the six items of the ranking row are found in Rows.
    EXPECT_EQ(content.Items.size(), static_cast<size_t>(tiFirstRanking));
  }
  // A line break before the end mark leaves line 0 without one.
  EXPECT_THROW(ParseTransferContent(file("1", "").insert(10, "\n"), u"Update.txt", u'.'), ETransferFileError);
  // Any other control character is part of its item.
  std::string controls = file("1", "\r\n");
  // Two places after the start of "|T|^" is the spot right behind the T, so the characters join
  // the team code. The hex escape ends before the U, which is no hex digit.
  controls.insert(controls.find("|T|^") + 2, "\t\v\f\x01U");
  TTransferContent content = ParseTransferContent(controls, u"Update.txt", u'.');
  ASSERT_EQ(content.Rows.size(), 1u);
  EXPECT_EQ(content.Rows[0].TeamCode, u"T\t\v\f\x01U");
  // Characters of any value around separators and control characters, at every offset.
  const std::string wide = "\xE8\xAA\x9E\xEF\xBF\xBD|\xE8\x80\x80\x0E\x0D";  // U+8A9E U+FFFD | U+8000 U+000E "\r"
  // Each turn puts one more "a" in front, so that the wide characters start at another position in
  // the line.
  for (size_t shift = 0; shift < 4; ++shift) {
    // The three bytes in front are the UTF-8 byte order mark. Without it the text would be read as
    // code page 1252, one character per byte, and the wide characters would come out wrong.
    std::string text = "\xEF\xBB\xBF" + file("1", "");
    const std::string team = std::string(shift, 'a') + wide;
    // The part before the separator holds two wide characters and no line break, so it simply
    // lengthens the team code.
    text.insert(text.find("|T|^") + 2, team.substr(0, team.find('|')));
    content = ParseTransferContent(text, u"Update.txt", u'.');
    ASSERT_EQ(content.Rows.size(), 1u);
    EXPECT_EQ(content.Rows[0].TeamCode, u"T" + KString(shift, u'a') + u"\u8A9E\uFFFD") << shift;
    // A line break among other characters before the end mark: no end mark in line 0.
    text = "\xEF\xBB\xBF" + file("1", "");
    text.insert(text.find("|T|^") + 2, team.substr(team.find('|') + 1));
    EXPECT_THROW(ParseTransferContent(text, u"Update.txt", u'.'), ETransferFileError) << shift;
  }
}

// The numbers of a ranking row read as integers: plain digits and everything else the integer
// rule takes (sign, blanks around, leading zeros), up to the 32-bit limits and no further.
TEST(TransferContent, RankingNumbersReadAsIntegers) {
  // Same layout as the builder in the test above, but the number goes into three places at once,
  // so one case checks the three integer columns. The score is a fixed 300.
  auto file = [](std::string_view number) {
    std::string line = "UPDATE";
    for (int32_t item = 1; item < tiFirstRanking; ++item) line += item >= 71 || item == 52 ? "|0" : "|x";
    const std::string text(number);
    // The same text as place, round and start order.
    return line + "|" + text + "|300|" + text + "|A|" + text + "|T|^";
  };
  // The value decides and not the number of digits: thirteen digits with leading zeros give 12,
  // while ten digits pass as 2147483647 and fail as 2147483648. The negative side reaches one
  // further, to -2147483648. Exponents and decimals, which a score may have, are refused here.
  struct TCase {
    const char* Text;
    std::optional<int32_t> Value;  // empty: no integer
  } cases[] = {
      {"0", 0},
      {"7", 7},
      {"42", 42},
      {"007", 7},
      {"123456789", 123456789},
      {"999999999", 999999999},
      {"1000000000", 1000000000},
      {"2147483647", 2147483647},
      {"0000000000012", 12},
      {"+7", 7},
      {"-3", -3},
      {"-2147483648", INT32_MIN},
      {" 5", 5},
      {"5 ", 5},
      {"2147483648", std::nullopt},
      {"99999999999", std::nullopt},
      {"1e3", std::nullopt},
      {"3.5", std::nullopt},
      {"x", std::nullopt},
      {"1x", std::nullopt},
      {"-", std::nullopt},
      {"\xd9\xa3", std::nullopt},  // a digit of another script
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string("'") + c.Text + "'");
    // The byte order mark makes the two bytes of the last case one character, a digit that is not
    // among 0 to 9. Read as code page 1252 they would be two unrelated characters, and the case
    // would test something else.
    const std::string bytes = "\xEF\xBB\xBF" + file(c.Text);
    if (!c.Value) {
      EXPECT_THROW(ParseTransferContent(bytes, u"Update.txt", u'.'), ETransferFileError);
      continue;
    }
    TTransferContent content = ParseTransferContent(bytes, u"Update.txt", u'.');
    ASSERT_EQ(content.Rows.size(), 1u);
    EXPECT_EQ(content.Rows[0].Place, c.Value);
    EXPECT_EQ(content.Rows[0].Round, *c.Value);
    EXPECT_EQ(content.Rows[0].StartOrder, *c.Value);
  }
}

TEST(TransferText, ByteOrderMarkChoosesTheEncoding) {
  // The literal is split after the mark because a hex escape takes as many hex digits as follow,
  // and the A would be read as part of it.
  EXPECT_EQ(DecodeTransferText("\xEF\xBB\xBF"
                               "A\xC3\xA9|\xC2\xBD"),
            u"A\u00E9|\u00BD");
  // The length is passed because the text holds zero bytes, at which a plain C string would end.
  // FF FE marks UTF-16 with the low byte first, so 41 00 is an A.
  EXPECT_EQ(DecodeTransferText(std::string("\xFF\xFE"
                                           "A\0\xE9\0",
                                           6)),
            u"A\u00E9");
  // FE FF marks the opposite byte order, with the high byte first: 00 41 is the A and 00 E9 the
  // accented letter.
  EXPECT_EQ(DecodeTransferText(std::string("\xFE\xFF\0A\0\xE9", 6)), u"A\u00E9");
  EXPECT_EQ(DecodeTransferText("A\xE9|\xBD"), u"A\u00E9|\u00BD");  // ANSI code page 1252
}

// The result counts ten-thousandths in 64 bits and rounds halves away from zero. 301.25555 is
// 3012555.5 units and becomes 3012556; -0.00005 is half a unit and becomes -1, but -4e-5 is 0.4 of
// a unit and becomes 0. The exponent is applied before the range check: 9223372036854775807e-4
// just fits and e-3 does not. A value too small gives 0, one too large is refused.
TEST(RankingScore, ReadAsFourDecimalFixedPoint) {
  struct Case {
    std::u16string_view text;
    char16_t separator;
    bool ok;
    int64_t units;
  } cases[] = {
      {u"412.35", u'.', true, 4123500},
      {u" \t301.25555\r", u'.', true, 3012556},
      {u"301.25554", u'.', true, 3012555},
      {u"-0.00005", u'.', true, -1},
      {u"1.5E2", u'.', true, 1500000},
      {u"25e-1", u'.', true, 25000},
      {u"7,5", u',', true, 75000},
      {u"7.5", u',', false, 0},
      {u".5", u'.', true, 5000},
      {u"", u'.', false, 0},
      {u"3OO", u'.', false, 0},
      {u"1e", u'.', false, 0},
      {u"1 000", u'.', false, 0},
      {u"922337203685477.5807", u'.', true, INT64_MAX},
      {u"922337203685477.5808", u'.', false, 0},
      {u"1e400", u'.', false, 0},
      {u"1e-400", u'.', true, 0},
      {u"000000000000000000000000012.5", u'.', true, 125000},
      {u"12.500000000000000000000000000", u'.', true, 125000},
      {u"0.00005", u'.', true, 1},
      {u"5e-5", u'.', true, 1},
      {u"4.9e-4", u'.', true, 5},
      {u"-4e-5", u'.', true, 0},
      {u"9223372036854775807e-4", u'.', true, INT64_MAX},
      {u"9223372036854775807e-3", u'.', false, 0},
      {u"00000000000000000001e14", u'.', true, 1000000000000000000},
      // Plain scores of every length around the four decimals and fourteen digits.
      {u"0", u'.', true, 0},
      {u"5.", u'.', true, 50000},
      {u".", u'.', false, 0},
      {u"12.", u',', false, 0},
      {u"36,5", u',', true, 365000},
      {u"1.2345", u'.', true, 12345},
      {u"1.23456", u'.', true, 12346},
      {u"99999999999999.9999", u'.', true, 999999999999999999},
      {u"123456789012345", u'.', true, 1234567890123450000},
      {u"922337203685477", u'.', true, 9223372036854770000},
      {u"922337203685478", u'.', false, 0},
  };
  for (const Case& c : cases) {
    kdb::Currency value;
    EXPECT_EQ(TryReadScore(c.text, c.separator, value), c.ok) << kdb::ToUtf8(c.text);
    // The value is compared after a successful read alone; what a refused text leaves in it is not
    // laid down here.
    if (c.ok) {
      EXPECT_EQ(value.Value, c.units) << kdb::ToUtf8(c.text);
    }
  }
}

}  // namespace
}  // namespace tidewell
