// The import of a transfer file, the choice of the page and the "DRCONFIG" notification.
#include "bridge/core/Update.h"

#include "bridge/core/DisplayRules.h"
#include "bridge/core/ScoreboardProtocol.h"
#include "bridge/core/TableAccess.h"
#include "bridge/core/TransferFile.h"

namespace tidewell {

namespace {

// A last round above this is a paging code rather than a round: the Round column is hidden.
constexpr int32_t LastPlainRound = 99;
constexpr int32_t RoundColumnWidth = 40;
// A score the ranking leaves empty reads as this, and a placed row at or above it has no score.
constexpr int64_t NoScoreUnits = 4096 * kdb::Currency::Scale;

}  // namespace

std::filesystem::path TransferFilePath(const TProgramState& State) {
  return std::filesystem::path(kdb::ToUtf8(State.DataFolder)) / "Xfer" / "Update.txt";
}

TUpdater::TUpdater(TDM& DM, IMainView& MainView, IHostsView& HostsView)
    : FDM(DM), FState(DM.State), FMainView(MainView), FHostsView(HostsView) {}

void TUpdater::ShowStyle() {
  FMainView.ShowScoreboardStyle(FState.ScoreboardStyle);
}

void TUpdater::DoUpdate(const std::filesystem::path& Path) {
  std::optional<std::vector<KString>> read = ReadTransferItems(Path);
  std::vector<KString> items = read ? std::move(*read) : std::vector<KString>();
  bool doNotRank = false;
  if (read) {
    TakeEventLetter(items);
    StoreScoreB(items);
    doNotRank = TakeFlags();
    TakeStation();
  }
  if (FState.ScoreboardStyle < 1 || FState.CurrentSBMode != 1) RebuildList(items, doNotRank);
  CompleteUpdate();
}

void TUpdater::DoUpdate() {
  DoUpdate(TransferFilePath(FState));
}

void TUpdater::TakeEventLetter(const std::vector<KString>& Items) {
  const KString& letter = Items[tiEventLetter];
  if (letter != u"a" && letter != u"b") return;
  FState.EventLine = letter == u"a" ? 1 : 2;
  if (FState.SelectedHost == Items[tiHost] || Items[tiFlag] == u"0" || FState.Synch) {
    FState.EventLine = 1;
    if (FState.ScoreboardStyle != 0) {
      FState.ScoreboardStyle = 0;
      ShowStyle();
    }
  } else if (letter == u"b" && FState.SelectedHost.empty() && FState.ScoreboardStyle != 1) {
    FState.ScoreboardStyle = 1;
    ShowStyle();
  }
}

void TUpdater::StoreScoreB(const std::vector<KString>& Items) {
  TDataSet& sb = FDM.ScoreBTable();
  if (sb.ReadRecordCount() > 0) {
    sb.Edit();
  } else {
    sb.Insert();
  }
  // A value that cannot be stored cancels the whole row: no half-written record stays behind.
  try {
    int32_t count = std::min<int32_t>(sb.ReadFieldCount(), ScoreBColumnCount);
    KString separator(1, FDM.DecimalSeparator());
    for (int32_t position = 0; position < count; ++position) {
      kdb::TField* field = sb.ReadFields()[position];
      const KString& text = Items[static_cast<size_t>(position + tiFirstField)];
      try {
        field->WriteAsString(text);
      } catch (const kdb::Exception&) {
        // Sprindle writes "." whatever the locale's separator is.
        field->WriteAsString(ReplaceAll(text, u".", separator));
      }
    }
    sb.Post();
  } catch (...) {
    sb.Cancel();
    throw;
  }
  sb.Refresh();
}

bool TUpdater::TakeFlags() {
  TDataSet& sb = FDM.ScoreBTable();
  FState.Tots = sb.FieldByName(u"Tots")->ReadAsBoolean();
  FState.ShowRank = sb.FieldByName(u"ShowRank")->ReadAsBoolean();
  // An empty DoNotRank or TeamEvent cannot be read as a value: the import stops there.
  bool doNotRank = sb.FieldByName(u"DoNotRank")->ReadAsVariant().ToBoolean();

  kdb::TField* place = sb.FieldByName(u"Place");
  if (!place->ReadIsNull()) {
    KString text = place->ReadAsString();
    bool hidden = doNotRank || !FState.ShowRank;
    if (text.starts_with(u'P') || hidden) {
      if (text.starts_with(u'P')) text.erase(0, 1);
      if (hidden) text.clear();
      sb.Edit();
      try {
        place->WriteAsString(text);
        sb.Post();
      } catch (...) {
        sb.Cancel();
        throw;
      }
    }
  }

  kdb::TField* synch = sb.FieldByName(u"Synch");
  if (!synch->ReadIsNull()) FState.Synch = synch->ReadAsBoolean();
  KString stations = FieldText(sb, u"Stations");
  if (!stations.empty()) FState.Stations = sb.FieldByName(u"Stations")->ReadAsInteger();
  FState.TeamEvent = sb.FieldByName(u"TeamEvent")->ReadAsVariant().ToInt32();
  kdb::TField* sbMode = sb.FieldByName(u"SBMode");
  FState.CurrentSBMode = sbMode->ReadIsNull() ? 2 : sbMode->ReadAsInteger();

  FMainView.ShowDiveLabel(FieldText(sb, u"DiveNo") + FieldText(sb, u"Position"));
  KString rank = FieldText(sb, u"Place");
  if (rank.find(u'P') != KString::npos) rank.erase(0, 1);
  FMainView.ShowRankLabel(rank);
  return doNotRank;
}

void TUpdater::TakeStation() {
  int32_t station = FieldInteger(FDM.ScoreBTable(), u"Station");
  if (station < 0) return;
  switch (station) {
    case 0:
      FState.EventLine = 1;
      break;
    case 1:
      FState.EventLine = FState.Stations == 2 ? 1 : 2;
      break;
    case 3:
      FState.EventLine = FState.Stations == 2 ? 2 : 3;
      break;
    default:
      break;
  }
  if (FState.Stations != FState.ScoreboardStyle + 1) {
    FState.ScoreboardStyle = FState.Stations - 1;
    ShowStyle();
  }
}

void TUpdater::RebuildList(const std::vector<KString>& Items, bool DoNotRank) {
  TDataSet& list = FDM.TempResTable();
  TDataSet& sb = FDM.ScoreBTable();
  list.DisableControls();
  try {
    while (list.ReadRecordCount() > 0) {
      list.Last();
      list.Delete();
    }
    bool haveRow = false;
    int32_t lastRound = 0;
    for (size_t first = tiFirstRanking; first + RankingRowItems <= Items.size(); first += RankingRowItems) {
      lastRound = InsertRankingRow(Items, first, DoNotRank);
      haveRow = true;
    }
    FMainView.SetRoundColumnWidth(!haveRow || lastRound <= LastPlainRound ? RoundColumnWidth : 0);

    kdb::TField* start = sb.FieldByName(u"EStart");
    if (!start->ReadIsNull()) list.Locate(u"StartOrder", kdb::Variant(start->ReadAsInteger()));
    list.Refresh();
    sb.Refresh();
    int32_t rowCount = list.ReadRecordCount();
    if (haveRow &&
        ApplyPagingCode(lastRound, FState.RowsPerPage, rowCount, FState.PageFirstRow, FState.PageLastRow)) {
      list.First();
      for (int32_t row = 1; row < FState.PageFirstRow; ++row) list.Next();
    }
  } catch (...) {
    list.EnableControls();
    throw;
  }
  list.EnableControls();
}

int32_t TUpdater::InsertRankingRow(const std::vector<KString>& Items, size_t First, bool DoNotRank) {
  const KString& placeText = Items[First];
  const KString& scoreText = Items[First + 1];
  int32_t round = kdb::StrToInt(Items[First + 2]);
  KString name = Items[First + 3];
  int32_t startOrder = kdb::StrToInt(Items[First + 4]);
  const KString& teamCode = Items[First + 5];

  kdb::Variant place = kdb::VarNull();
  if (!placeText.empty() && !DoNotRank) place = kdb::Variant(kdb::StrToInt(placeText));
  kdb::Currency score = kdb::Currency::FromRaw(NoScoreUnits);
  if (!scoreText.empty()) {
    KString text = ReplaceAll(scoreText, u".", KString(1, FDM.DecimalSeparator()));
    if (!TryReadScore(text, FDM.DecimalSeparator(), score))
      throw kdb::EConvertError(u"'" + scoreText + u"' is not a valid score");
  }
  if (FState.CurrentSBMode != 9) {
    size_t dash = name.find(u" - ");
    if (dash != KString::npos) name.resize(dash);
  }
  kdb::Variant scoreValue(score.ToDouble());
  if (!place.IsNull() && score.Value >= NoScoreUnits) scoreValue = kdb::VarNull();
  FDM.TempResTable().InsertRecord({place, scoreValue, kdb::Variant(startOrder), kdb::Variant(round),
                                   kdb::Variant(name), kdb::Variant(teamCode)});
  return round;
}

void TUpdater::CompleteUpdate() {
  if (auto choice = ChooseDisplayMode(FState.CurrentSBMode, FState.ScoreboardStyle, FState.Synch)) {
    FState.DisplayMode = choice->DisplayMode;
    FMainView.ShowModeLabel(FDM.Texts().Text(choice->LabelId));
  }
  FDM.ChangeTemplate(FState.DisplayMode);
  switch (FState.DisplayMode) {
    case dmIndividualDive:
    case dmDualDive:
    case dmTripleDive:
      FDM.SendIndDiveData();
      break;
    case dmSynchroDive:
      FDM.SendSynchDiveData();
      break;
    case dmStartList:
      FDM.SendStartList();
      break;
    case dmJudgeList:
      FDM.SendJudgeList();
      break;
    case dmRanking:
      FDM.SendRankingData();
      break;
    case dmMessage:
      FDM.SendMessageData();
      break;
    case dmBlank:
      FDM.Clear();
      break;
    case dmMedals:
      FDM.SendMedalData();
      break;
    default:
      break;
  }
}

void TUpdater::DoConfiguration(KStringView Msg) {
  std::vector<KString> items = SplitItems(Msg);
  if (items.size() < 2 || items[1] != u"CORVANE") return;
  // Without a host and a style item the notification is refused before anything changes.
  if (items.size() < 4) throw kdb::EConvertError(u"The DRCONFIG notification lacks its host or style item");
  if (items[2].empty()) {
    FState.SelectedHost = items[2];
    FHostsView.SelectHost(0);
  } else {
    // A host found at entry 0 is the "All" entry, not a host: it is added like a new one.
    int32_t index = FHostsView.IndexOfHost(items[2]);
    if (index <= 0) index = FHostsView.AddHost(items[2]);
    if (index < 0) return;
    FState.SelectedHost = items[2];
    FHostsView.SelectHost(index);
  }
  int32_t style = kdb::StrToInt(items[3]);
  if (style >= 0 && style <= 2) {
    FState.ScoreboardStyle = style;
    ShowStyle();
  }
}

}  // namespace tidewell
