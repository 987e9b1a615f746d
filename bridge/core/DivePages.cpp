// The scoreboard pages: each reads ScoreB (and, for lists, TempResult from its current row),
// brings every value to the fixed width of its display field and frames it with its prefix.
// The widths and the order of the lines are what the board's layouts expect.
#include "bridge/core/DisplayRules.h"
#include "bridge/core/DiveDM.h"
#include "bridge/core/ScoreboardProtocol.h"
#include "bridge/core/TableAccess.h"

namespace tidewell {

namespace {

// The part of a diver's text before its first " --" (the team follows it); empty without one.
KString BeforeDashes(KStringView Text) {
  size_t dashes = Text.find(u" --");
  return dashes == KStringView::npos ? KString() : KString(Text.substr(0, dashes));
}

KString Blanks(int32_t Width) {
  return PadRight(u"", Width);
}

}  // namespace

int32_t TDM::LineEntry(int32_t Base) const {
  // Before the first import no event line is chosen; the first line is the sound default.
  int32_t line = State.EventLine >= 1 && State.EventLine <= 3 ? State.EventLine : 1;
  return Base + line;
}

void TDM::AddLine(int32_t Entry, KStringView Text) {
  KString line = Prefix(Entry);
  line += Text;
  line += EOT;
  PendingLines.push_back(std::move(line));
}

void TDM::AddRowLine(int32_t Entry, int32_t Row, KStringView Text) {
  AddLine(Entry, ZeroPadded(Row, 4) + KString(Text));
}

void TDM::SendIndDiveData() {
  SendDivePage(false);
}

void TDM::SendSynchDiveData() {
  SendDivePage(true);
}

void TDM::SendDivePage(bool Synchro) {
  TDataSet& sb = ScoreBTable();
  const char16_t separator = DecimalSeparator();
  AddLine(LineEntry(pbEventTitle), PadRight(FieldText(sb, u"EventTitle"), 50));
  AddLine(LineEntry(pbRound), PadLeft(FieldText(sb, u"ERound"), 2));
  AddLine(LineEntry(pbRounds), PadLeft(FieldText(sb, u"NoOfRounds"), 2));
  AddLine(LineEntry(pbStart), PadLeft(FieldText(sb, u"EStart"), 2));
  KString divers = FieldText(sb, u"NoOfDivers");
  AddLine(LineEntry(pbDivers), Synchro ? PadRight(divers, 2) : PadLeft(divers, 2));

  if (Synchro || State.TeamEvent < 2) {
    AddLine(LineEntry(pbSurnameA), Fit(FieldText(sb, u"SurnameA"), 20));
    AddLine(LineEntry(pbFirstNameA), Fit(FieldText(sb, u"FirstNameA"), 20));
    AddLine(LineEntry(pbDiverA), Fit(BeforeDashes(FieldText(sb, u"DiverA")), 40));
    AddLine(LineEntry(pbTeamCodeA), PadRight(FieldText(sb, u"TeamCodeA"), 4));
    AddLine(LineEntry(pbTeamA), PadRight(FieldText(sb, u"TeamA"), 30));
    if (Synchro) {
      AddLine(LineEntry(pbSurnameB), Fit(FieldText(sb, u"SurnameB"), 20));
      AddLine(LineEntry(pbFirstNameB), Fit(FieldText(sb, u"FirstNameB"), 20));
      AddLine(LineEntry(pbDiverB), Fit(BeforeDashes(FieldText(sb, u"DiverB")), 40));
      AddLine(LineEntry(pbTeamCodeB), PadRight(FieldText(sb, u"TeamCodeB"), 4));
      AddLine(LineEntry(pbTeamB), PadRight(FieldText(sb, u"TeamB"), 30));
    }
  } else if (State.TeamEvent == 2) {
    AddLine(LineEntry(pbDiverA), PadRight(FieldText(sb, u"TeamA"), 30));
    AddLine(LineEntry(pbTeamCodeA), PadRight(FieldText(sb, u"TeamCodeA"), 4));
    AddLine(LineEntry(pbTeamA), Blanks(30));
  } else {
    KString diver = FieldText(sb, u"DiverA");
    if (diver.find(u" -- ") != KString::npos) diver = BeforeDashes(diver);
    AddLine(LineEntry(pbDiverA), PadRight(diver, 30));
    AddLine(LineEntry(pbTeamA), PadRight(FieldText(sb, u"TeamA"), 30));
  }

  AddLine(LineEntry(pbDive), PadLeft(FieldText(sb, u"DiveNo"), 4) + FieldText(sb, u"Position"));
  AddLine(LineEntry(pbTariff), FormatFixed(FieldFloat(sb, u"Tariff"), 3, 1, separator));
  AddLine(LineEntry(pbBoard), PadLeft(FieldText(sb, u"Board") + u"m", 4));
  AddLine(LineEntry(pbDiveName),
          Fit(ReplaceAll(FieldText(sb, u"ShortDiveName"), HalfSign, State.HalfText), 30));

  for (int32_t judge = 1; judge <= 11; ++judge) {
    KString mark = FieldText(sb, u"J" + ZeroPadded(judge, 1));
    if (State.HalfDecimal) mark = ReplaceAll(mark, HalfSign, State.HalfText);
    KString text = ZeroPadded(judge, 2) + Prefix(peJudgeMiddle) + ZeroPadded(judge - 1, 2) +
                   ZeroPadded(judge, 2) + u" " + PadLeft(mark, 3);
    AddLine(LineEntry(pbJudge), text);
  }

  AddLine(LineEntry(pbPoints), FormatFixed(FieldFloat(sb, u"Points"), 6, 2, separator));
  AddLine(LineEntry(pbTotal),
          State.Tots ? FormatFixed(FieldFloat(sb, u"CumPoints"), 7, 2, separator) : Blanks(7));
  AddLine(LineEntry(pbPlace), PadLeft(FieldText(sb, u"Place"), 3) + u" ");
  AddLine(LineEntry(pbPenalty),
          PadRight(ReplaceAll(PenaltyText(FieldInteger(sb, u"Penalty")), HalfSign, State.HalfText), 40));
  AddLine(peMeetTitle, PadRight(FieldText(sb, u"MeetTitle"), 50));
  TCPOutput();
}

void TDM::SendStartList() {
  SendListPage(dmStartList, false);
}

void TDM::SendJudgeList() {
  SendListPage(dmJudgeList, false);
}

void TDM::SendRankingData() {
  SendListPage(dmRanking, true);
}

void TDM::SendMedalData() {
  SendListPage(dmMedals, true);
}

void TDM::SendListPage(int32_t Mode, bool Ranked) {
  State.DisplayMode = Mode;
  TDataSet& sb = ScoreBTable();
  TDataSet& list = TempResTable();
  const char16_t separator = DecimalSeparator();
  AddLine(pbEventTitle + 1, PadRight(FieldText(sb, u"EventTitle"), 50));
  for (int32_t row = 0; row < State.RowsPerPage; ++row) {
    if (AtEnd(list)) {
      AddRowLine(peListName, row, Blanks(40));
      AddRowLine(peListName1, row, Blanks(20));
      AddRowLine(peListName2, row, Blanks(20));
      AddRowLine(peListTeamCode, row, Blanks(4));
      if (Ranked) {
        AddRowLine(peListPlace, row, Blanks(5));
        AddRowLine(peListScore, row, Blanks(8));
      } else {
        AddRowLine(peListStart, row, Blanks(3));
      }
    } else {
      KString name = FieldText(list, u"Name");
      KStringView nameView = name;
      if (Ranked) {
        KString place = FieldText(list, u"Place");
        if (place.starts_with(u'-')) place = u"(" + place.substr(1) + u")";
        AddRowLine(peListPlace, row, u"P" + PadLeft(place, 4) + u" ");
      }
      AddRowLine(peListName, row, PadRight(name, 40));
      AddRowLine(peListName1, row, PadRight(nameView.substr(0, 20), 20));
      AddRowLine(peListName2, row,
                 Ranked ? Blanks(20) : PadRight(nameView.substr(std::min<size_t>(20, name.size()), 20), 20));
      AddRowLine(peListTeamCode, row, PadRight(FieldText(list, u"TCode"), 4));
      if (Ranked) {
        AddRowLine(peListScore, row, FormatFixed(FieldFloat(list, u"Score"), 7, 2, separator) + u" ");
      } else {
        AddRowLine(peListStart, row, PadLeft(FieldText(list, u"StartOrder"), 3));
      }
    }
    list.Next();
  }
  AddLine(peMeetTitle, PadRight(FieldText(sb, u"MeetTitle"), 50));
  if (!AtEnd(list)) list.Prior();
  TCPOutput();
}

void TDM::SendMessageData() {
  TDataSet& sb = ScoreBTable();
  for (int32_t row = 0; row < 8; ++row)
    AddRowLine(peMessageRow, row, PadRight(FieldText(sb, u"M" + ZeroPadded(row + 1, 1)), 40));
  AddLine(peMeetTitle, PadRight(FieldText(sb, u"MeetTitle"), 50));
  TCPOutput();
}

}  // namespace tidewell
