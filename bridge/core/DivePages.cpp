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

KString& TDM::BeginLine(int32_t Entry) {
  const KString& prefix = Prefix(Entry);
  KString& page = PageText();
  page += prefix;
  return page;
}

KString& TDM::BeginRowLine(int32_t Entry, int32_t Row) {
  KString& page = BeginLine(Entry);
  AppendZeroPadded(page, Row, 4);
  return page;
}

void TDM::EndLine() {
  PageText() += EOT;
}

void TDM::AddLine(int32_t Entry, KStringView Text, int32_t Width, TAlign Align) {
  KString& page = BeginLine(Entry);
  if (Align == alLeft) {
    AppendPadRight(page, Text, Width);
  } else {
    AppendPadLeft(page, Text, Width);
  }
  EndLine();
}

void TDM::AddRowLine(int32_t Entry, int32_t Row, KStringView Text, int32_t Width, TAlign Align) {
  KString& page = BeginRowLine(Entry, Row);
  if (Align == alLeft) {
    AppendPadRight(page, Text, Width);
  } else {
    AppendPadLeft(page, Text, Width);
  }
  EndLine();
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
  AddLine(LineEntry(pbEventTitle), FieldText(sb, u"EventTitle"), 50);
  AddLine(LineEntry(pbRound), FieldText(sb, u"ERound"), 2, alRight);
  AddLine(LineEntry(pbRounds), FieldText(sb, u"NoOfRounds"), 2, alRight);
  AddLine(LineEntry(pbStart), FieldText(sb, u"EStart"), 2, alRight);
  KString divers = FieldText(sb, u"NoOfDivers");
  AddLine(LineEntry(pbDivers), divers, 2, Synchro ? alLeft : alRight);

  if (Synchro || State.TeamEvent < 2) {
    AddLine(LineEntry(pbSurnameA), Fit(FieldText(sb, u"SurnameA"), 20));
    AddLine(LineEntry(pbFirstNameA), Fit(FieldText(sb, u"FirstNameA"), 20));
    AddLine(LineEntry(pbDiverA), Fit(BeforeDashes(FieldText(sb, u"DiverA")), 40));
    AddLine(LineEntry(pbTeamCodeA), FieldText(sb, u"TeamCodeA"), 4);
    AddLine(LineEntry(pbTeamA), FieldText(sb, u"TeamA"), 30);
    if (Synchro) {
      AddLine(LineEntry(pbSurnameB), Fit(FieldText(sb, u"SurnameB"), 20));
      AddLine(LineEntry(pbFirstNameB), Fit(FieldText(sb, u"FirstNameB"), 20));
      AddLine(LineEntry(pbDiverB), Fit(BeforeDashes(FieldText(sb, u"DiverB")), 40));
      AddLine(LineEntry(pbTeamCodeB), FieldText(sb, u"TeamCodeB"), 4);
      AddLine(LineEntry(pbTeamB), FieldText(sb, u"TeamB"), 30);
    }
  } else if (State.TeamEvent == 2) {
    AddLine(LineEntry(pbDiverA), FieldText(sb, u"TeamA"), 30);
    AddLine(LineEntry(pbTeamCodeA), FieldText(sb, u"TeamCodeA"), 4);
    AddLine(LineEntry(pbTeamA), u"", 30);
  } else {
    KString diver = FieldText(sb, u"DiverA");
    if (diver.find(u" -- ") != KString::npos) diver = BeforeDashes(diver);
    AddLine(LineEntry(pbDiverA), diver, 30);
    AddLine(LineEntry(pbTeamA), FieldText(sb, u"TeamA"), 30);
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
          ReplaceAll(PenaltyText(FieldInteger(sb, u"Penalty")), HalfSign, State.HalfText), 40);
  AddLine(peMeetTitle, FieldText(sb, u"MeetTitle"), 50);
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
  AddLine(pbEventTitle + 1, FieldText(sb, u"EventTitle"), 50);
  // The list's fields are looked up once for the page, not per row; a list at its end reads
  // none of them (the walk only moves on, so it stays at its end).
  kdb::TField *nameField = nullptr, *placeField = nullptr, *teamField = nullptr, *numberField = nullptr;
  if (!AtEnd(list)) {
    nameField = list.FieldByName(u"Name");
    if (Ranked) placeField = list.FieldByName(u"Place");
    teamField = list.FieldByName(u"TCode");
    numberField = list.FieldByName(Ranked ? u"Score" : u"StartOrder");
  }
  auto addRow = [&](int32_t row) {
    const KString name = nameField->ReadAsString();
    const KStringView nameView = name;
    if (Ranked) {
      KString place = placeField->ReadAsString();
      if (place.starts_with(u'-')) place = u"(" + place.substr(1) + u")";
      KString& line = BeginRowLine(peListPlace, row);
      line += u'P';
      AppendPadLeft(line, place, 4);
      line += u' ';
      EndLine();
    }
    AddRowLine(peListName, row, name, 40);
    AddRowLine(peListName1, row, nameView.substr(0, 20), 20);
    AddRowLine(peListName2, row,
               Ranked ? KStringView() : nameView.substr(std::min<size_t>(20, name.size()), 20), 20);
    AddRowLine(peListTeamCode, row, teamField->ReadAsString(), 4);
    if (Ranked) {
      const KString score = FormatFixed(numberField->ReadAsFloat(), 7, 2, separator);
      KString& line = BeginRowLine(peListScore, row);
      line += score;
      line += u' ';
      EndLine();
    } else {
      AddRowLine(peListStart, row, numberField->ReadAsString(), 3, alRight);
    }
  };
  // The page's rows and the one after them lie in the list's window (as they do while the
  // window's grid holds the list whole): they are read in place, and the list moves once, to
  // the page's last row, where the walk below leaves it, instead of telling the list's views
  // of every step.
  const int32_t first = list.ReadActiveRecord();
  if (State.RowsPerPage >= 2 && !AtEnd(list) && FPageLink.ReadActive() &&
      first + State.RowsPerPage < list.ReadBufferedRecordCount()) {
    const int32_t linkFirst = first - FPageLink.ReadActiveRecord();  // the link's window in the list's
    try {
      for (int32_t row = 0; row < State.RowsPerPage; ++row) {
        FPageLink.WriteActiveRecord(first + row - linkFirst);
        addRow(row);
      }
    } catch (...) {
      FPageLink.WriteActiveRecord(first - linkFirst);
      throw;
    }
    FPageLink.WriteActiveRecord(first - linkFirst);
    list.MoveBy(State.RowsPerPage - 1);
    AddLine(peMeetTitle, FieldText(sb, u"MeetTitle"), 50);
    TCPOutput();
    return;
  }
  for (int32_t row = 0; row < State.RowsPerPage; ++row) {
    if (AtEnd(list)) {
      AddRowLine(peListName, row, u"", 40);
      AddRowLine(peListName1, row, u"", 20);
      AddRowLine(peListName2, row, u"", 20);
      AddRowLine(peListTeamCode, row, u"", 4);
      if (Ranked) {
        AddRowLine(peListPlace, row, u"", 5);
        AddRowLine(peListScore, row, u"", 8);
      } else {
        AddRowLine(peListStart, row, u"", 3);
      }
    } else {
      addRow(row);
    }
    list.Next();
  }
  AddLine(peMeetTitle, FieldText(sb, u"MeetTitle"), 50);
  if (!AtEnd(list)) list.Prior();
  TCPOutput();
}

void TDM::SendMessageData() {
  TDataSet& sb = ScoreBTable();
  for (int32_t row = 0; row < 8; ++row)
    AddRowLine(peMessageRow, row, FieldText(sb, FMessageFields[static_cast<size_t>(row)]), 40);
  AddLine(peMeetTitle, FieldText(sb, FMessageFields[8]), 50);
  TCPOutput();
}

}  // namespace tidewell
