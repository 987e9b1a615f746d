// The data module's batches and templates, penalty texts and the working tables it owns.
#include "bridge/core/DiveDM.h"

#include <utility>

#include "bridge/core/ScoreboardProtocol.h"
#include "bridge/core/TableAccess.h"
#include "platform/rtl/codepage.h"

namespace tidewell {

namespace {

constexpr int32_t PenaltyWidth = 40;

}  // namespace

TDM::TDM(IScoreboardLink& Link, const ITextLookup& Texts, TDataSet& ScoreB, TDataSet& TempResult)
    : FLink(Link), FTexts(Texts), FScoreBTable(&ScoreB), FTempResTable(&TempResult) {
  FScoreBDS.WriteDataSet(FScoreBTable);
  FTempResDS.WriteDataSet(FTempResTable);
  FPageLink.WriteReadOnly(true);
  FPageLink.WriteDataSource(&FTempResDS);
  // The texts the board shows until the first change of language.
  FPenalties = {PadRight(u"", PenaltyWidth), PadRight(u"Failed dive", PenaltyWidth),
                PadRight(u"Restarted: -2 points", PenaltyWidth),
                PadRight(u"Position: Max 2 pts", PenaltyWidth),
                PadRight(u"Arms: Max 4\u00BD points", PenaltyWidth)};
}

TDM::~TDM() {
  // Borrowed tables outlive this object; the sources must not follow them any longer.
  FScoreBDS.WriteDataSet(nullptr);
  FTempResDS.WriteDataSet(nullptr);
}

void TDM::TCPOutput() {
  FPageOpen = false;
  if (PendingLines.empty()) return;
  // The batch takes over the first text, mostly the whole page, instead of copying it.
  KString batch = std::move(PendingLines.front());
  for (size_t index = 1; index < PendingLines.size(); ++index) batch += PendingLines[index];
  PendingLines.clear();
  batch += u"\r\n";
  FPageReserve = batch.size();
  // A batch that fails is lost: the board shows the next one, never a half-repeated page.
  std::string bytes = kdb::UnicodeToCodePage(batch, State.CodePage);
  FLink.Connect();
  try {
    FLink.Write(bytes);
  } catch (...) {
    FLink.Disconnect();
    throw;
  }
  FLink.Disconnect();
}

void TDM::ChangeTemplate(int32_t Mode) {
  KString layout = PageTemplate(Mode);
  if (!layout.empty()) PendingLines.push_back(std::move(layout));
  TCPOutput();
}

void TDM::Clear() {
  FPageOpen = false;
  PendingLines.push_back(PageTemplate(7));
}

KString& TDM::PageText() {
  // PendingLines is open to its users: a page text they emptied away is opened anew.
  if (!FPageOpen || PendingLines.empty()) {
    PendingLines.emplace_back().reserve(FPageReserve);
    FPageOpen = true;
  }
  return PendingLines.back();
}

void TDM::LoadPenalties() {
  FPenalties[0] = PadRight(u"", PenaltyWidth);
  const KStringView ids[] = {u"IDS_102", u"IDS_103", u"IDS_104", u"IDS_105"};
  for (size_t index = 0; index < std::size(ids); ++index) FPenalties[index + 1] = FTexts.Text(ids[index]);
}

const KString& TDM::PenaltyText(int32_t Penalty) const {
  if (Penalty < 0 || Penalty >= static_cast<int32_t>(FPenalties.size())) Penalty = 0;
  return FPenalties[static_cast<size_t>(Penalty)];
}

void TDM::SetHalfPoint(int32_t Entry) {
  State.HalfDecimal = Entry == 1;
  if (State.HalfDecimal) {
    State.HalfText = KString{DecimalSeparator(), u'5'};
  } else {
    State.HalfText = KString(HalfSign);
  }
}

char16_t TDM::DecimalSeparator() const {
  return LocaleDecimalSeparator();
}

}  // namespace tidewell
