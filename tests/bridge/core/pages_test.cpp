// Whole transfer files go through DoUpdate; the template batch and the page batch that reach
// the scoreboard are compared byte for byte.
#include <gtest/gtest.h>

#include "bridge/core/TransferFile.h"
#include "bridge_fixture.h"

namespace tidewell::testing {
namespace {

// The tests import transfers built from named fields and ranking rows, then compare the batches
// collected in Link with expected bytes built by the helpers here. A page that goes out gives two
// batches, the template first and the page second. The comparison covers the whole string, so the
// order of lines, the padding and the terminators all count. Link.Batches grows with every import,
// so a test that imports again clears it first or counts on. The state in DM also lives on between
// imports of one test, and the paging and blank page tests rely on that.
const std::string CRLF = "\r\n";

// Prefix of a field on an event line: 01 12 digit 13 code+line 02 10 attribute.
std::string P(std::string_view code, char line, char digit, std::string_view attribute) {
  // The line character follows the two-letter code directly. P("GS", '1', '0', "0700") gives
  // <01><12>0<13>GS1<02><10>0700, the prefix that the synchronised test spells out in full.
  return B("<01><12>") + digit + B("<13>") + std::string(code) + line + B("<02><10>") +
         std::string(attribute);
}
// The byte 04 closes a single field, while CRLF closes the whole batch once. The text must arrive
// at its final width, as nothing is padded here.
std::string Line(const std::string& prefix, const std::string& text) {
  return prefix + text + "\x04";
}

// The defaults are the bytes expected for an unchanged IndividualDive(), so a test overrides only
// what its own transfer changes. Changing a default moves the expectation of each test that calls
// ExpectedIndividualPage.
struct TDiveBytes {
  char line = '1';
  std::string surname = "SMITH", first = "John", diver = "SMITH John", teamCode = "HBR",
              team = "Harbour Club";
  // The half sign is the single byte BD, as in code page 1252.
  std::string diveName = "Reverse 3\xBD Som Pike";
  // The four empty marks stay in the array because the page carries a line for each of the eleven
  // judges.
  std::array<std::string, 11> marks{"7", "7\xBD", "6\xBD", "7", "8", "10", "0", "", "", "", ""};
};

std::string ExpectedIndividualPage(const TDiveBytes& d) {
  const char n = d.line;
  std::string page =
      Line(P("T2", n, '2', "0013"), Pad("Men 3m Springboard", 50)) + Line(P("GS", n, '0', "0700"), " 3") +
      Line(P("GN", n, '0', "0000"), " 6") + Line(P("GB", n, '0', "0015"), " 5") +
      Line(P("GE", n, '0', "0015"), "12") + Line(P("GL", n, n, "0013"), Pad(d.surname, 20)) +
      Line(P("GF", n, n, "0013"), Pad(d.first, 20)) + Line(P("GA", n, '2', "0013"), Pad(d.diver, 40)) +
      Line(P("NY", n, '2', "0013"), Pad(d.teamCode, 4)) + Line(P("GZ", n, '2', "0013"), Pad(d.team, 30)) +
      Line(P("GD", n, '0', "0901"), " 107B") + Line(P("GC", n, '0', "0902"), "3.0") +
      Line(P("GH", n, '2', "0013"), "  3m") + Line(P("T3", n, '2', "0013"), Pad(d.diveName, 30));
  // Judges without a mark still get their line, with the empty text brought to three characters,
  // so the page has the same number of lines whatever marks were given.
  for (int judge = 1; judge <= 11; ++judge) {
    char number[8], previous[8];
    std::snprintf(number, sizeof number, "%02d", judge);
    std::snprintf(previous, sizeof previous, "%02d", judge - 1);
    page += B("<01><12>0<13>S") + n + number + B("<02><10>0") + previous + number + " " +
            Right(d.marks[static_cast<size_t>(judge - 1)], 3) + "\x04";
  }
  // The space after 0909 and 0910 and the P after 0911 belong to the prefix, before the padded
  // value starts. GP is forty blanks here because the dive has no penalty; the synchronised test
  // shows it filled.
  page += Line(P("DP", n, '0', "0909 "), " 63.00") + Line(P("DT", n, '0', "0910 "), " 187.50") +
          Line(P("PR", n, '0', "0911P"), "  2 ") + Line(P("GP", n, '0', "0009"), Pad("", 40)) +
          L("<01><12>2<13>T1<02><10>0013", Pad("Winter Open", 50)) + CRLF;
  return page;
}

TEST_P(BridgeTest, IndividualDiveSendsTemplateThenPage) {
  Import(IndividualDive());
  ASSERT_EQ(Link.Batches.size(), 2u);
  EXPECT_EQ(Link.Batches[0], B("<01><12>2<14>G03<04>") + CRLF);
  EXPECT_EQ(Link.Batches[1], ExpectedIndividualPage({}));
  // One disconnect is expected for each of the two batches.
  EXPECT_EQ(Link.Disconnects, 2);
  EXPECT_TRUE(DM.PendingLines.empty());
  EXPECT_EQ(DM.State.DisplayMode, dmIndividualDive);
  EXPECT_EQ(MainView.ModeLabel, u"Individual");
  EXPECT_EQ(MainView.DiveLabel, u"107B");
  EXPECT_EQ(MainView.RankLabel, u"2");
}

TEST_P(BridgeTest, IndividualDiveInCyrillicCodePage) {
  // The code page has to be set before the update runs, since it decides the bytes of the page.
  DM.State.CodePage = 1251;
  TTransfer dive = IndividualDive();
  // The text before " --" becomes the diver line and the club after it is left out, so the
  // expected diver below is only the surname and first name.
  dive.Fields[u"DiverA"] =
      u"\u0418\u0412\u0410\u041D\u041E\u0412 \u0418\u0432\u0430\u043D -- \u041A\u043B\u0443\u0431";
  dive.Fields[u"SurnameA"] = u"\u0418\u0412\u0410\u041D\u041E\u0412";
  dive.Fields[u"FirstNameA"] = u"\u0418\u0432\u0430\u043D";
  dive.Fields[u"TeamA"] = u"\u041A\u043B\u0443\u0431";
  // Cyrillic needs more than code page 1252: Sprindle then writes UTF-8 with a byte-order mark.
  WriteTransfer("\xEF\xBB\xBF" + kdb::ToUtf8(dive.Line()));
  Updater.DoUpdate(TransferFile());

  TDiveBytes expected;
  // Each Cyrillic letter becomes one byte in code page 1251, for example U+0418 becomes C8. The
  // team code is not overridden and stays HBR.
  expected.surname = "\xC8\xC2\xC0\xCD\xCE\xC2";
  expected.first = "\xC8\xE2\xE0\xED";
  expected.diver = "\xC8\xC2\xC0\xCD\xCE\xC2 \xC8\xE2\xE0\xED";
  expected.team = "\xCA\xEB\xF3\xE1";
  // Code page 1251 has no half-point sign.
  expected.diveName = "Reverse 3? Som Pike";
  expected.marks[1] = "7?";
  expected.marks[2] = "6?";
  ASSERT_EQ(Link.Batches.size(), 2u);
  EXPECT_EQ(Link.Batches[1], ExpectedIndividualPage(expected));
}

TEST_P(BridgeTest, TwoEventDiveGoesToItsEventLineAndKeepsTheList) {
  TTransfer ranking = IndividualDive();
  ranking.Fields[u"SBMode"] = u"2";
  // This single row is the baseline: the count of one must still hold after the dive has been
  // imported.
  ranking.Rows = {{u"1", u"63.00", u"3", u"SMITH John", u"5", u"HBR"}};
  Import(ranking);
  ASSERT_EQ(DM.TempResTable().ReadRecordCount(), 1);

  TTransfer dive = IndividualDive();
  dive.Letter = u"b";
  dive.Fields[u"Station"] = u"3";
  dive.Fields[u"Stations"] = u"2";
  // Without this the two batches of the ranking would still stand at indices 0 and 1, and the
  // checks below would read those.
  Link.Batches.clear();
  Import(dive);
  EXPECT_EQ(DM.State.ScoreboardStyle, 1);
  EXPECT_EQ(DM.State.EventLine, 2);
  EXPECT_EQ(DM.State.DisplayMode, dmDualDive);
  EXPECT_EQ(MainView.ModeLabel, u"Dual or Circuit-2");
  ASSERT_EQ(Link.Batches.size(), 2u);
  EXPECT_EQ(Link.Batches[0], B("<01><12>2<14>G06<04>") + CRLF);
  TDiveBytes expected;
  // Only the line differs from the plain individual page. It changes the suffix of the codes and
  // the digit of the GL and GF lines, while the texts stay the same.
  expected.line = '2';
  EXPECT_EQ(Link.Batches[1], ExpectedIndividualPage(expected));
  // The dive page of a two-event board leaves the list as it was.
  EXPECT_EQ(DM.TempResTable().ReadRecordCount(), 1);
}

TEST_P(BridgeTest, SynchronisedDiveShowsBothDivers) {
  TTransfer dive = IndividualDive();
  dive.Fields[u"Synch"] = u"True";
  dive.Fields[u"DiverA"] = u"SMITH John -- Harbour Club";
  dive.Fields[u"DiverB"] = u"JONES Mark";  // no " --": the line stays empty
  dive.Fields[u"SurnameB"] = u"JONES";
  dive.Fields[u"FirstNameB"] = u"Mark";
  dive.Fields[u"TeamB"] = u"Harbour Club";
  dive.Fields[u"TeamCodeB"] = u"HBR";
  // A single digit is filled on the right, "8 ", in the two characters where the individual page
  // has "12".
  dive.Fields[u"NoOfDivers"] = u"8";
  // With this value the DT line is expected as seven blanks, the width that " 187.50" takes on the
  // individual page.
  dive.Fields[u"Tots"] = u"F";
  // The penalty turns the otherwise blank GP line into "Restarted: -2 points", padded to forty.
  dive.Fields[u"Penalty"] = u"2";
  Import(dive);
  ASSERT_EQ(Link.Batches.size(), 2u);
  EXPECT_EQ(Link.Batches[0], B("<01><12>0<14>E1j<04>") + CRLF);
  // The page is written out in full because it differs from the individual one in its middle: the
  // second diver's BL, BF, BA, BY and BZ lines stand between the first diver's team and the dive
  // number.
  std::string page =
      L("<01><12>2<13>T21<02><10>0013", Pad("Men 3m Springboard", 50)) +
      L("<01><12>0<13>GS1<02><10>0700", " 3") + L("<01><12>0<13>GN1<02><10>0000", " 6") +
      L("<01><12>0<13>GB1<02><10>0015", " 5") + L("<01><12>0<13>GE1<02><10>0015", "8 ") +
      L("<01><12>1<13>GL1<02><10>0013", Pad("SMITH", 20)) +
      L("<01><12>1<13>GF1<02><10>0013", Pad("John", 20)) +
      L("<01><12>2<13>GA1<02><10>0013", Pad("SMITH John", 40)) + L("<01><12>2<13>NY1<02><10>0013", "HBR ") +
      L("<01><12>2<13>GZ1<02><10>0013", Pad("Harbour Club", 30)) +
      L("<01><12>2<13>BL1<02><10>0013", Pad("JONES", 20)) +
      L("<01><12>2<13>BF1<02><10>0013", Pad("Mark", 20)) + L("<01><12>2<13>BA1<02><10>0013", Pad("", 40)) +
      L("<01><12>2<13>BY1<02><10>0013", "HBR ") + L("<01><12>2<13>BZ1<02><10>0013", Pad("Harbour Club", 30)) +
      L("<01><12>0<13>GD1<02><10>0901", " 107B") + L("<01><12>0<13>GC1<02><10>0902", "3.0") +
      L("<01><12>2<13>GH1<02><10>0013", "  3m") +
      L("<01><12>2<13>T31<02><10>0013", Pad("Reverse 3\xBD Som Pike", 30));
  const char* marks[] = {"7", "7\xBD", "6\xBD", "7", "8", "10", "0", "", "", "", ""};
  for (int judge = 1; judge <= 11; ++judge) {
    char number[8], previous[8];
    std::snprintf(number, sizeof number, "%02d", judge);
    std::snprintf(previous, sizeof previous, "%02d", judge - 1);
    page += B("<01><12>0<13>S1") + number + B("<02><10>0") + previous + number + " " +
            Right(marks[judge - 1], 3) + "\x04";
  }
  page += L("<01><12>0<13>DP1<02><10>0909 ", " 63.00") + L("<01><12>0<13>DT1<02><10>0910 ", Pad("", 7)) +
          L("<01><12>0<13>PR1<02><10>0911P", "  2 ") +
          L("<01><12>0<13>GP1<02><10>0009", Pad("Restarted: -2 points", 40)) +
          L("<01><12>2<13>T1<02><10>0013", Pad("Winter Open", 50)) + CRLF;
  EXPECT_EQ(Link.Batches[1], page);
  EXPECT_EQ(MainView.ModeLabel, u"Synchro");
}

// A ranking row of the page: place, name, both name halves, team code, score.
std::string RankedRow(const char* row, const std::string& place, const std::string& name,
                      const std::string& team, const std::string& score) {
  // The four-digit row number leads the text of each line, unlike the dive page, where the line is
  // part of the code. The caller passes place with its leading P and score already at eight
  // characters. LF is blank even for a long name, since a ranking row puts only the first twenty
  // characters in LL.
  std::string r(row);
  return L("<01><12>0<13>LR<02><10>", r + place) + L("<01><12>2<13>LA<02><10>", r + Pad(name, 40)) +
         L("<01><12>2<13>LL<02><10>", r + Pad(name.substr(0, 20), 20)) +
         L("<01><12>2<13>LF<02><10>", r + Pad("", 20)) + L("<01><12>2<13>LY<02><10>", r + Pad(team, 4)) +
         L("<01><12>2<13>LP<02><10>", r + score);
}
std::string BlankRankedRow(const char* row) {
  // A blank row is not a filled row with empty values. LR moves from first place to just before
  // LP, and its text is five blanks without the leading P.
  std::string r(row);
  return L("<01><12>2<13>LA<02><10>", r + Pad("", 40)) + L("<01><12>2<13>LL<02><10>", r + Pad("", 20)) +
         L("<01><12>2<13>LF<02><10>", r + Pad("", 20)) + L("<01><12>2<13>LY<02><10>", r + Pad("", 4)) +
         L("<01><12>0<13>LR<02><10>", r + Pad("", 5)) + L("<01><12>2<13>LP<02><10>", r + Pad("", 8));
}
// The title opens the page, the event name closes it, and the one CRLF comes after both.
std::string Titled(const std::string& rows) {
  return L("<01><12>2<13>T21<02><10>0013", Pad("Men 3m Springboard", 50)) + rows +
         L("<01><12>2<13>T1<02><10>0013", Pad("Winter Open", 50)) + CRLF;
}

TEST_P(BridgeTest, RankingPageWithBlankRows) {
  // Four rows per page against three in the file forces one blank row at the end.
  DM.State.RowsPerPage = 4;
  TTransfer ranking = IndividualDive();
  ranking.Fields[u"SBMode"] = u"2";
  ranking.Fields[u"EStart"] = u"";
  // The ranking drops " - North" from the name and pads the score to " 412.35 ". The place -3 in
  // the next row is shown in brackets as (3), and 398.1 gets its second decimal.
  ranking.Rows = {{u"1", u"412.35", u"6", u"ADAMS Kate - North", u"3", u"NOR"},
                  {u"-3", u"398.1", u"6", u"BROWN Lee", u"1", u"EST"},
                  {u"", u"", u"6", u"CLARK Amy", u"2", u"WST"}};
  Import(ranking);
  ASSERT_EQ(Link.Batches.size(), 2u);
  EXPECT_EQ(Link.Batches[0], B("<01><12>2<14>G02<04>") + CRLF);
  EXPECT_EQ(Link.Batches[1],
            Titled(RankedRow("0000", "P   1 ", "ADAMS Kate", "NOR", " 412.35 ") +
                   RankedRow("0001", "P (3) ", "BROWN Lee", "EST", " 398.10 ") +
                   RankedRow("0002", "P     ", "CLARK Amy", "WST", "4096.00 ") + BlankRankedRow("0003")));
  EXPECT_EQ(MainView.ModeLabel, u"Ranking List");
  // The current row stays on the last row shown.
  EXPECT_EQ(DM.TempResTable().FieldByName(u"Name")->ReadAsString(), u"CLARK Amy");
  // The width follows the round value of the last row, here 6; the paging test shows 40 for values
  // below 100 and 0 from 100 on.
  EXPECT_EQ(MainView.RoundWidth, 40);
}

// A row holds place, score, round, name, start number and team code. The paging code travels in
// the round column of the last row, and the other rows carry 6. EStart is 7, which the step with
// code 150 needs to find DIVER 07.
TTransfer RankingOf(int32_t rows, int32_t pagingCode) {
  TTransfer ranking = IndividualDive();
  ranking.Fields[u"SBMode"] = u"8";
  ranking.Fields[u"EStart"] = u"7";
  for (int32_t row = 1; row <= rows; ++row) {
    kdb::KString number = kdb::FromUtf8((row < 10 ? "0" : "") + std::to_string(row));
    kdb::KString round = row == rows ? kdb::FromUtf8(std::to_string(pagingCode)) : u"6";
    ranking.Rows.push_back({number, u"300.5", round, u"DIVER " + number, number, u"T" + number});
  }
  return ranking;
}

TEST_P(BridgeTest, RankingPagesFollowThePagingCodes) {
  struct Step {
    int32_t code;
    int32_t first, last;  // page bounds after the import
    const char* top;      // the name on the page's first row
    const char* current;  // the current row after the page
  };
  // The steps build on each other and must keep their order, because each starts from the bounds
  // the one before left in DM.State. With 25 rows and eight to a page, 102 moves on by eight until
  // the end: after 17 to 24 it stops at 18 to 25 instead of 25 to 32. Code 101 then goes back
  // eight to 10 to 17, 103 jumps to the last full page, and 1 returns to the first.
  const Step steps[] = {
      {7, 1, 8, "DIVER 01", "DIVER 08"},
      {102, 9, 16, "DIVER 09", "DIVER 16"},
      {102, 17, 24, "DIVER 17", "DIVER 24"},
      {102, 18, 25, "DIVER 18", "DIVER 25"},
      {101, 10, 17, "DIVER 10", "DIVER 17"},
      {103, 18, 25, "DIVER 18", "DIVER 25"},
      {1, 1, 8, "DIVER 01", "DIVER 08"},
      // Any other code keeps the bounds; the page starts at the current start number's row.
      {150, 1, 8, "DIVER 07", "DIVER 14"},
  };
  for (const Step& step : steps) {
    // Only the batches are cleared; the page bounds must survive into the next step.
    Link.Batches.clear();
    Import(RankingOf(25, step.code));
    ASSERT_EQ(Link.Batches.size(), 2u) << "code " << step.code;
    EXPECT_EQ(Link.Batches[0], B("<01><12>2<14>G02<04>") + CRLF);
    EXPECT_EQ(DM.State.PageFirstRow, step.first) << "code " << step.code;
    EXPECT_EQ(DM.State.PageLastRow, step.last) << "code " << step.code;
    // The row number 0000 in the searched text ties the name to the top row. The name alone would
    // also match on a lower one.
    std::string topLine = L("<01><12>2<13>LA<02><10>", "0000" + Pad(step.top, 40));
    EXPECT_NE(Link.Batches[1].find(topLine), std::string::npos) << "code " << step.code;
    EXPECT_EQ(DM.TempResTable().FieldByName(u"Name")->ReadAsString(), kdb::FromUtf8(step.current))
        << "code " << step.code;
    EXPECT_EQ(MainView.RoundWidth, step.code < 100 ? 40 : 0) << "code " << step.code;
  }
  // One whole page: rows 18 to 25.
  Link.Batches.clear();
  Import(RankingOf(25, 103));
  std::string rows;
  const char* numbers[] = {"0000", "0001", "0002", "0003", "0004", "0005", "0006", "0007"};
  for (int row = 0; row < 8; ++row) {
    std::string diver = std::to_string(18 + row);
    rows += RankedRow(numbers[row], "P  " + diver + " ", "DIVER " + diver, "T" + diver, " 300.50 ");
  }
  EXPECT_EQ(Link.Batches[1], Titled(rows));
}

std::string ListRow(const char* row, const std::string& name, const std::string& team,
                    const std::string& start) {
  // A list row has neither place nor score and ends with the start number in three characters.
  // Unlike a ranking row, it carries a long name on into LF.
  std::string r(row);
  // The length check is needed because substr throws when its start lies beyond the end of the
  // string. For the 43 characters of longName, LL gets "VAN DER BERGHE-SOMME", LF gets "RFELD
  // Annalise Margo", and the last three characters appear in neither.
  std::string second = name.size() > 20 ? name.substr(20, 20) : "";
  return L("<01><12>2<13>LA<02><10>", r + Pad(name, 40)) +
         L("<01><12>2<13>LL<02><10>", r + Pad(name.substr(0, 20), 20)) +
         L("<01><12>2<13>LF<02><10>", r + Pad(second, 20)) + L("<01><12>2<13>LY<02><10>", r + Pad(team, 4)) +
         L("<01><12>2<13>LS<02><10>", r + Right(start, 3));
}
std::string BlankListRow(const char* row) {
  // The blank row keeps the line order of a filled list row, unlike the blank ranking row.
  std::string r(row);
  return L("<01><12>2<13>LA<02><10>", r + Pad("", 40)) + L("<01><12>2<13>LL<02><10>", r + Pad("", 20)) +
         L("<01><12>2<13>LF<02><10>", r + Pad("", 20)) + L("<01><12>2<13>LY<02><10>", r + Pad("", 4)) +
         L("<01><12>2<13>LS<02><10>", r + Pad("", 3));
}

TEST_P(BridgeTest, StartAndJudgeLists) {
  const std::string longName = "VAN DER BERGHE-SOMMERFELD Annalise Margot X";  // 43 characters
  TTransfer list = IndividualDive();
  list.Fields[u"SBMode"] = u"6";
  list.Fields[u"EStart"] = u"";
  list.Rows = {{u"", u"", u"1", kdb::FromUtf8(longName), u"12", u"NED"},
               {u"", u"", u"1", u"OKAFOR Chidi", u"101", u"NGR"}};
  Import(list);
  ASSERT_EQ(Link.Batches.size(), 2u);
  EXPECT_EQ(Link.Batches[0], B("<01><12>2<14>G04<04>") + CRLF);
  std::string rows = ListRow("0000", longName, "NED", "12") + ListRow("0001", "OKAFOR Chidi", "NGR", "101");
  // Two entries on a page of eight leave rows 2 to 7 to be blanked.
  const char* blanks[] = {"0002", "0003", "0004", "0005", "0006", "0007"};
  for (const char* row : blanks) rows += BlankListRow(row);
  EXPECT_EQ(Link.Batches[1], Titled(rows));
  EXPECT_EQ(DM.State.DisplayMode, dmStartList);
  EXPECT_EQ(MainView.ModeLabel, u"Start List");

  // The same rows are sent again as a judge list. Only the template and the mode label differ, so
  // the expected page is reused.
  list.Fields[u"SBMode"] = u"7";
  Link.Batches.clear();
  Import(list);
  ASSERT_EQ(Link.Batches.size(), 2u);
  EXPECT_EQ(Link.Batches[0], B("<01><12>0<14>E00<04>") + CRLF);
  EXPECT_EQ(Link.Batches[1], Titled(rows));
  EXPECT_EQ(MainView.ModeLabel, u"Judge List");
}

TEST_P(BridgeTest, MedalPageKeepsTheWholeName) {
  DM.State.RowsPerPage = 4;
  TTransfer medals = IndividualDive();
  medals.Fields[u"SBMode"] = u"9";
  medals.Fields[u"EStart"] = u"";
  // The ranking cuts such a name at " - ", but the medal page keeps it whole, in both LA and LL.
  medals.Rows = {{u"1", u"455.2", u"6", u"ADAMS Kate - North", u"3", u"NOR"},
                 {u"2", u"440", u"6", u"BROWN Lee - East", u"1", u"EST"},
                 {u"3", u"431.75", u"6", u"CLARK Amy - West", u"2", u"WST"}};
  Import(medals);
  ASSERT_EQ(Link.Batches.size(), 2u);
  EXPECT_EQ(Link.Batches[0], B("<01><12>2<14>G08<04>") + CRLF);
  EXPECT_EQ(Link.Batches[1], Titled(RankedRow("0000", "P   1 ", "ADAMS Kate - North", "NOR", " 455.20 ") +
                                    RankedRow("0001", "P   2 ", "BROWN Lee - East", "EST", " 440.00 ") +
                                    RankedRow("0002", "P   3 ", "CLARK Amy - West", "WST", " 431.75 ") +
                                    BlankRankedRow("0003")));
  EXPECT_EQ(DM.State.DisplayMode, dmMedals);
  EXPECT_EQ(MainView.ModeLabel, u"Medal Presentation");
}

TEST_P(BridgeTest, MessagePage) {
  TTransfer message = IndividualDive();
  message.Fields[u"SBMode"] = u"3";
  message.Fields[u"M1"] = u"Warm-up ends at 14:00";
  // The field numbers start at 1 and the rows on the page at 0, so M3 lands in row 0002. Fields
  // that are not set still send a row of forty blanks.
  message.Fields[u"M3"] = u"Final: 3\u00BD somersaults";
  message.Fields[u"M8"] = u"Thank you";
  Import(message);
  ASSERT_EQ(Link.Batches.size(), 2u);
  EXPECT_EQ(Link.Batches[0], B("<01><12>2<14>G01<04>") + CRLF);
  const char* texts[] = {
      "Warm-up ends at 14:00", "", "Final: 3\xBD somersaults", "", "", "", "", "Thank you"};
  std::string page;
  for (int row = 0; row < 8; ++row)
    page += L("<01><12>2<13>DR<02><10>", "000" + std::to_string(row) + Pad(texts[row], 40));
  // A message page has no T2 title line, so Titled cannot build it.
  page += L("<01><12>2<13>T1<02><10>0013", Pad("Winter Open", 50)) + CRLF;
  EXPECT_EQ(Link.Batches[1], page);
  EXPECT_EQ(MainView.ModeLabel, u"Message Panel");
}

TEST_P(BridgeTest, BlankPageLeavesItsTemplateForTheNextBatch) {
  TTransfer blank = IndividualDive();
  blank.Fields[u"SBMode"] = u"4";
  Import(blank);
  // A blank page has no page lines to follow, so only the template goes out, and it stays in
  // PendingLines.
  ASSERT_EQ(Link.Batches.size(), 1u);
  EXPECT_EQ(Link.Batches[0], B("<01><02><0C><04>") + CRLF);
  EXPECT_EQ(DM.PendingLines, std::vector<kdb::KString>{PageTemplate(dmBlank)});
  EXPECT_EQ(MainView.ModeLabel, u"Blank");

  Import(blank);
  ASSERT_EQ(Link.Batches.size(), 2u);
  // The batches were not cleared, so index 1 is the only batch of the second import. It holds the
  // template left over from the first import and the new one, closed by a single CRLF.
  EXPECT_EQ(Link.Batches[1], B("<01><02><0C><04><01><02><0C><04>") + CRLF);
  // One line is pending again, not two: the leftovers do not pile up with each blank page.
  EXPECT_EQ(DM.PendingLines.size(), 1u);
}

}  // namespace
}  // namespace tidewell::testing
