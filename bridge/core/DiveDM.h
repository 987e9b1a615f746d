// The data module: the spine of the program. It holds the program-wide state, the two working
// tables, the scoreboard connection and the lines waiting for the next batch, and it writes
// every scoreboard page. Each page appends its lines to PendingLines and ends with TCPOutput,
// which sends them as one batch over one connection; nothing here touches widgets or sockets.
// A page's lines go into one text, the last of PendingLines, each value padded in place: a
// page has dozens of lines, and a text of its own for each would be allocated and copied again
// into the batch.
#pragma once

#include <array>
#include <memory>
#include <vector>

#include "bridge/core/ProgramState.h"
#include "bridge/core/ScoreboardLink.h"
#include "bridge/core/TableAccess.h"
#include "bridge/core/Texts.h"
#include "bridge/core/WorkingTables.h"
#include "platform/dataset/db.h"

namespace tidewell {

using kdb::TDataSet;

class TDM {
 public:
  // Everything is borrowed for the life of the data module. ScoreB and TempResult are the
  // program's table components of its database (the tests' in-memory stand-ins otherwise).
  TDM(IScoreboardLink& Link, const ITextLookup& Texts, TDataSet& ScoreB, TDataSet& TempResult);
  ~TDM();
  TDM(const TDM&) = delete;
  TDM& operator=(const TDM&) = delete;

  TProgramState State;
  // Texts waiting for the next batch, in order: templates, and the lines of the page under way
  // joined in one text.
  std::vector<KString> PendingLines;

  // The windows' grid and labels follow the tables through these sources.
  kdb::TDataSource& ScoreBDS() { return FScoreBDS; }
  kdb::TDataSource& TempResDS() { return FTempResDS; }
  TDataSet& ScoreBTable() { return *FScoreBTable; }
  TDataSet& TempResTable() { return *FTempResTable; }
  IScoreboardLink& TCPClient() { return FLink; }
  const ITextLookup& Texts() const { return FTexts; }

  // Sends PendingLines as one batch: joined, emptied, then one connection that writes the
  // batch and a line end in State.CodePage. With nothing pending no connection is opened.
  void TCPOutput();
  // Appends the template of Mode (1..10) and sends the batch; another Mode only sends.
  void ChangeTemplate(int32_t Mode);
  // Appends the blank template without sending it.
  void Clear();
  // Reloads the penalty texts from the active translation (on every change of language).
  void LoadPenalties();
  // The penalty text for ScoreB.Penalty; values outside 0..4 read as 0 (no penalty).
  const KString& PenaltyText(int32_t Penalty) const;

  // The half-point control: entry 0 shows the sign, entry 1 the decimal form.
  void SetHalfPoint(int32_t Entry);
  // The decimal separator of numbers on the board and in imported values.
  char16_t DecimalSeparator() const;

  // Scoreboard pages: each appends its lines and sends them.
  void SendIndDiveData();
  void SendSynchDiveData();
  void SendStartList();
  void SendJudgeList();
  void SendRankingData();
  void SendMedalData();
  void SendMessageData();

 private:
  // Where a value lies in a field wider than itself; a longer value stays whole.
  enum TAlign : int32_t { alLeft, alRight };

  void SendDivePage(bool Synchro);
  void SendListPage(int32_t Mode, bool Ranked);
  // The text the page's lines go into: the last of PendingLines, opened by the page's first
  // line and closed by TCPOutput, Clear and ChangeTemplate.
  KString& PageText();
  // A line in parts: BeginLine appends Entry's prefix (BeginRowLine the row number too) and
  // answers the text to append the value to; EndLine ends the line. Values are read before
  // BeginLine, so a read that fails leaves no half line behind.
  KString& BeginLine(int32_t Entry);
  KString& BeginRowLine(int32_t Entry, int32_t Row);
  void EndLine();
  // A whole line with Text aligned in Width characters.
  void AddLine(int32_t Entry, KStringView Text, int32_t Width = 0, TAlign Align = alLeft);
  void AddRowLine(int32_t Entry, int32_t Row, KStringView Text, int32_t Width = 0, TAlign Align = alLeft);
  int32_t LineEntry(int32_t Base) const;

  IScoreboardLink& FLink;
  const ITextLookup& FTexts;
  TDataSet* FScoreBTable;   // borrowed
  TDataSet* FTempResTable;  // borrowed
  // Declared after the tables: a source lets go of its table before the table goes.
  kdb::TDataSource FScoreBDS;
  kdb::TDataSource FTempResDS;
  std::array<KString, 5> FPenalties;
  bool FPageOpen = false;   // the last of PendingLines is the page's text
  size_t FPageReserve = 0;  // the last batch's length: a page's text is sized for it at once
  // The message page's fields of ScoreB: its eight rows, then the meet's title.
  std::array<TFieldRef, 9> FMessageFields{TFieldRef(u"M1"), TFieldRef(u"M2"), TFieldRef(u"M3"),
                                          TFieldRef(u"M4"), TFieldRef(u"M5"), TFieldRef(u"M6"),
                                          TFieldRef(u"M7"), TFieldRef(u"M8"), TFieldRef(u"MeetTitle")};
  // Follows TempResult with a window of one record, only so that a list page held in the
  // table's window is read row by row in place (WriteActiveRecord) instead of by moving the
  // list through it. Declared after its source, so that it lets go of the source first.
  kdb::TDataLink FPageLink;
};

}  // namespace tidewell
