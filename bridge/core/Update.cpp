// The import of a transfer file, the choice of the page and the "DRCONFIG" notification.
#include "bridge/core/Update.h"

#include <cstdint>
#include <utility>

#include "bridge/core/DisplayRules.h"
#include "bridge/core/ScoreboardProtocol.h"
#include "bridge/core/TableAccess.h"
#include "bridge/core/TransferFile.h"
#include "platform/rtl/formatnum.h"

namespace tidewell {

namespace {

// A last round above this is a paging code rather than a round: the Round column is hidden.
constexpr int32_t LastPlainRound = 99;
constexpr int32_t RoundColumnWidth = 40;
// The list's view lets go of its window before this write of a rebuild.
constexpr int32_t ListWritesBeforeLettingGo = 1;
// A list the view's window holds whole keeps that window through a rebuild that edits at most
// this many rows in place and neither adds nor removes any: each such edit reads back its own
// record alone, where letting go of the window reads every row for the walk and again to fill
// the window at the end.
constexpr size_t EditsInPlaceKeepingTheView = 4;
// A one-go import works off the list in slices of this many rows as well.
constexpr int32_t WholeListSlice = 1 << 30;

// TempResult's columns by position, as its persistent fields lie.
enum TListColumn : int32_t { lcPlace, lcScore, lcStartOrder, lcRound, lcName, lcTeamCode, lcCount };

// Whether Field holds Value as its ReadAsVariant gives it. Every field kind reads as NULL
// exactly when it holds no data: a NULL is told without building the field's value.
bool HoldsStored(const kdb::TField& Field, const kdb::Variant& Value) {
  if (Value.IsNull()) return Field.ReadIsNull();
  return Field.ReadAsVariant() == Value;
}

// The text the record's place keeps of Text: without the "P" a place may come marked with,
// and none at all where places are hidden; nothing when Text stays as it is.
std::optional<KString> KeptPlace(KString Text, bool Hidden) {
  const bool marked = Text.starts_with(u'P');
  if (!marked && !Hidden) return std::nullopt;
  if (marked) Text.erase(0, 1);
  if (Hidden) Text.clear();
  return Text;
}

// Moves List, this session's own table, to its first record. A window that holds every record
// is up to date (every write of the session read its record back), so it moves within itself
// where First would read the whole window again; the step before the first record finds the
// start as First does.
void MoveToFirst(TDataSet& List) {
  const int32_t held = List.ReadBufferedRecordCount();
  if (held == 0 || held != List.ReadRecordCount()) {
    List.First();
    return;
  }
  List.MoveBy(-List.ReadActiveRecord() - 1);
}

}  // namespace

// The rebuild of the list under way, and what it was given.
struct TUpdater::TImport {
  enum TStep : int32_t { isWalk, isTrim, isAppend, isDone };

  KString FileName;
  std::vector<TRankingRow> Rows;
  bool DoNotRank = false;
  bool Rebuild = false;           // false: the list and its page bounds stay
  bool ControlsDisabled = false;  // TempResult's controls are disabled
  bool ViewLetGo = false;         // the list's view has let go of its window
  bool KeepView = false;          // the view keeps its window through the whole rebuild
  int32_t Writes = 0;             // rows of the list changed, removed or added so far
  TStep Step = isWalk;
  size_t Next = 0;                                 // the next of Rows to walk or add
  bool UseListed = false;                          // FListed holds the list as this rebuild found it
  std::vector<std::vector<kdb::Variant>> Written;  // the values of Rows[0 .. Next)
  // The values of every row of Rows that the list does not hold yet, worked out before the walk
  // when the rebuild planned its writes (empty otherwise; an empty entry for a row held); the
  // walk moves each out as it passes, and a held row's values out of FListed.
  std::vector<std::vector<kdb::Variant>> Planned;
  // Per planned row, whether the list's row already holds its values (by FListed as the
  // rebuild found it): the walk does not compare them again.
  std::vector<bool> PlannedHeld;
  int32_t ToRemove = 0;  // rows left beyond the last one kept
};

std::filesystem::path TransferFilePath(const TProgramState& State) {
  return std::filesystem::path(kdb::ToUtf8(State.DataFolder)) / "Xfer" / "Update.txt";
}

TUpdater::TUpdater(TDM& DM, IMainView& MainView, IHostsView& HostsView)
    : FDM(DM), FState(DM.State), FMainView(MainView), FHostsView(HostsView) {}

TUpdater::~TUpdater() {
  AbandonImport();
}

void TUpdater::ShowStyle() {
  FMainView.ShowScoreboardStyle(FState.ScoreboardStyle);
}

void TUpdater::DoUpdate(const std::filesystem::path& Path) {
  BeginImport(ReadTransferContent(Path, FDM.DecimalSeparator()));
  while (!ImportSlice(WholeListSlice)) {
  }
}

void TUpdater::DoUpdate() {
  DoUpdate(TransferFilePath(FState));
}

void TUpdater::BeginImport(std::optional<TTransferContent> Content) {
  AbandonImport();
  auto import = std::make_unique<TImport>();
  if (Content) {
    TakeEventLetter(Content->Items);
    // The window's labels follow ScoreB once the record is whole, not at every field.
    TDataSet& sb = FDM.ScoreBTable();
    sb.DisableControls();
    try {
      StoreScoreB(Content->Items, Content->FileName);
      import->DoNotRank = TakeFlags();
    } catch (...) {
      sb.EnableControls();
      throw;
    }
    sb.EnableControls();
    TakeStation();
    import->FileName = std::move(Content->FileName);
    import->Rows = std::move(Content->Rows);
  }
  import->Rebuild = FState.ScoreboardStyle < 1 || FState.CurrentSBMode != 1;
  if (import->Rebuild) BeginRebuild(*import);
  FImport = std::move(import);
}

bool TUpdater::ImportSlice(int32_t MaxRows) {
  if (!FImport) return true;
  TImport& import = *FImport;
  try {
    if (import.Rebuild && import.Step != TImport::isDone) {
      if (!RebuildSteps(import, MaxRows)) return false;
      FinishRebuild(import);
    }
    EndRebuild(import);
    FImport.reset();
  } catch (...) {
    AbandonImport();
    throw;
  }
  CompleteUpdate();
  return true;
}

void TUpdater::AbandonImport() noexcept {
  if (!FImport) return;
  // A rebuild that did not end whole leaves a list that only its fields tell.
  if (FImport->Rebuild) FListed.reset();
  try {
    EndRebuild(*FImport);
  } catch (...) {
    // Abandoned on the way out of a failure or of the program: that failure is what counts.
  }
  FImport.reset();
}

void TUpdater::ForgetTables() {
  AbandonImport();
  FListed.reset();
  FScoreBStored.clear();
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

void TUpdater::StoreScoreB(const std::vector<KString>& Items, const KString& FileName) {
  TDataSet& sb = FDM.ScoreBTable();
  if (sb.ReadRecordCount() > 0) {
    sb.Edit();
  } else {
    sb.Insert();
  }
  // A value that cannot be stored cancels the whole row: no half-written record stays behind.
  try {
    int32_t count = std::min<int32_t>(sb.ReadFieldCount(), ScoreBColumnCount);
    const char16_t decimalSeparator = FDM.DecimalSeparator();
    KString separator(1, decimalSeparator);
    // What a text stores as holds for the separator it was read with only.
    if (FScoreBSeparator != decimalSeparator) FScoreBStored.clear();
    FScoreBSeparator = decimalSeparator;
    FScoreBStored.resize(static_cast<size_t>(count));
    // An edited row holds the values as the table has them now: a field that already holds
    // what its text stores as is left alone, and a row that holds every one is not written.
    const bool editing = sb.ReadState() == kdb::dsEdit;
    if (editing) {
      // Most of the record's fields stay NULL from one update to the next: whether they still
      // are is asked of the dataset in one look at the record, before anything is written.
      const kdb::TFields& fields = sb.ReadFields();
      if (FScoreBFieldsOf != &sb || FScoreBFields.size() != static_cast<size_t>(count) ||
          FScoreBFieldsChange != fields.ReadChangeCount()) {
        FScoreBFields.clear();
        for (int32_t position = 0; position < count; ++position) FScoreBFields.push_back(fields[position]);
        FScoreBFieldsOf = &sb;
        FScoreBFieldsChange = fields.ReadChangeCount();
      }
      sb.GetFieldNulls(FScoreBFields, FScoreBNulls);
    }
    bool changed = false;
    for (int32_t position = 0; position < count; ++position) {
      kdb::TField* field = sb.ReadFields()[position];
      const size_t item = static_cast<size_t>(position + tiFirstField);
      const KString& text = Items[item];
      TStoredText& stored = FScoreBStored[static_cast<size_t>(position)];
      const bool repeated = stored.TextKnown && stored.Text == text;
      if (editing && repeated && stored.ValueKnown) {
        bool holds;
        if (stored.Value.IsNull()) {
          // A NULL the dataset could tell only for the moment is asked now.
          const TDataSet::TFieldNull null = FScoreBNulls[static_cast<size_t>(position)];
          holds = null == TDataSet::fnAsk ? field->ReadIsNull() : null == TDataSet::fnNull;
        } else {
          holds = HoldsStored(*field, stored.Value);
        }
        if (holds) continue;
      }
      stored.TextKnown = stored.ValueKnown = false;
      changed = true;
      try {
        field->WriteAsString(text);
      } catch (const kdb::Exception&) {
        // Sprindle writes "." whatever the locale's separator is. A value the field refuses
        // (not a number, not a Boolean) is named with its item.
        try {
          field->WriteAsString(ReplaceAll(text, u".", separator));
        } catch (const kdb::Exception& e) {
          throw kdb::EConvertError(TransferItemText(FileName, item, field->ReadFieldName()) + u": " +
                                   e.Message());
        }
      }
      stored.Text = text;
      stored.TextKnown = true;
      // Reading the value back costs about what writing it does: worth it for a text that
      // came again, as most of the record's texts do from one update to the next.
      if (repeated) {
        stored.Value = field->ReadAsVariant();
        stored.ValueKnown = true;
      }
    }
    if (!changed) {
      sb.Cancel();
      return;
    }
    if (editing) KeepPlace(sb);
    sb.Post();
  } catch (...) {
    sb.Cancel();
    throw;
  }
  sb.Refresh();
}

bool TUpdater::TakeFlags() {
  TDataSet& sb = FDM.ScoreBTable();
  FState.Tots = FFieldsRead.Tots.Of(sb)->ReadAsBoolean();
  FState.ShowRank = FFieldsRead.ShowRank.Of(sb)->ReadAsBoolean();
  // An empty DoNotRank or TeamEvent cannot be read as a value: the import stops there.
  bool doNotRank = FFieldsRead.DoNotRank.Of(sb)->ReadAsVariant().ToBoolean();

  // A record stored by an edit keeps its place already (KeepPlace): nothing is written then.
  kdb::TField* place = FFieldsRead.Place.Of(sb);
  if (!place->ReadIsNull()) {
    if (std::optional<KString> kept = KeptPlace(place->ReadAsString(), doNotRank || !FState.ShowRank)) {
      sb.Edit();
      try {
        place->WriteAsString(*kept);
        sb.Post();
      } catch (...) {
        sb.Cancel();
        throw;
      }
    }
  }

  kdb::TField* synch = FFieldsRead.Synch.Of(sb);
  if (!synch->ReadIsNull()) FState.Synch = synch->ReadAsBoolean();
  KString stations = FieldText(sb, FFieldsRead.Stations);
  if (!stations.empty()) FState.Stations = FFieldsRead.Stations.Of(sb)->ReadAsInteger();
  FState.TeamEvent = FFieldsRead.TeamEvent.Of(sb)->ReadAsVariant().ToInt32();
  kdb::TField* sbMode = FFieldsRead.SBMode.Of(sb);
  FState.CurrentSBMode = sbMode->ReadIsNull() ? 2 : sbMode->ReadAsInteger();

  FMainView.ShowDiveLabel(FieldText(sb, FFieldsRead.DiveNo) + FieldText(sb, FFieldsRead.Position));
  KString rank = FieldText(sb, FFieldsRead.Place);
  if (rank.find(u'P') != KString::npos) rank.erase(0, 1);
  FMainView.ShowRankLabel(rank);
  return doNotRank;
}

void TUpdater::KeepPlace(TDataSet& ScoreB) {
  // Only where TakeFlags would come to the place with these same values and write it: every
  // field it reads before is there and the flags are plain booleans, DoNotRank not NULL.
  kdb::TField* place = FFieldsRead.Place.Find(ScoreB);
  kdb::TField* showRank = FFieldsRead.ShowRank.Find(ScoreB);
  kdb::TField* doNotRank = FFieldsRead.DoNotRank.Find(ScoreB);
  kdb::TField* tots = FFieldsRead.Tots.Find(ScoreB);
  auto flag = [](const kdb::TField* Field) { return Field && Field->ReadDataType() == kdb::ftBoolean; };
  if (!place || !flag(tots) || !flag(showRank) || !flag(doNotRank) || doNotRank->ReadIsNull() ||
      place->ReadIsNull())
    return;
  const bool hidden = doNotRank->ReadAsBoolean() || !showRank->ReadAsBoolean();
  if (std::optional<KString> kept = KeptPlace(place->ReadAsString(), hidden)) place->WriteAsString(*kept);
}

void TUpdater::TakeStation() {
  int32_t station = FieldInteger(FDM.ScoreBTable(), FFieldsRead.Station);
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

void TUpdater::BeginRebuild(TImport& Import) {
  TDataSet& list = FDM.TempResTable();
  list.DisableControls();
  Import.ControlsDisabled = true;
  // A list that the view's window holds whole ends up in that window the same way whichever
  // moves brought it there: the view lets go of its window at once and takes it back in one
  // fill at the end, instead of the walk, the current diver and the page each filling it,
  // unless the rebuild only edits a few rows, each of which reads back its own record alone
  // and leaves the window as it was. A longer list keeps the window until the first write, as
  // where its window ends up depends on the window the moves were made in.
  Import.UseListed = FListed && static_cast<int32_t>(FListed->size()) == list.ReadRecordCount();
  const int32_t window = FMainView.ReadListWindowRows();
  if (window > 0 && Import.Rows.size() <= static_cast<size_t>(window)) {
    Import.KeepView = EditsFewRowsInPlace(Import);
    if (!Import.KeepView) LetGoOfView(Import);
  }
  MoveToFirst(list);
  Import.Step = TImport::isWalk;
}

bool TUpdater::EditsFewRowsInPlace(TImport& Import) const {
  if (!Import.UseListed || FListed->size() != Import.Rows.size()) return false;
  Import.Planned.reserve(Import.Rows.size());
  Import.PlannedHeld.reserve(Import.Rows.size());
  size_t edits = 0;
  for (size_t position = 0; position < Import.Rows.size(); ++position) {
    // Most rows stay as they are: only those to write have their values made.
    const TRankingRow& row = Import.Rows[position];
    const bool held = RowHasValues(row, Import.DoNotRank, (*FListed)[position]);
    Import.Planned.push_back(held ? std::vector<kdb::Variant>() : RowValues(row, Import.DoNotRank));
    Import.PlannedHeld.push_back(held);
    if (!held) ++edits;
  }
  return edits <= EditsInPlaceKeepingTheView;
}

void TUpdater::BeforeListWrite(TImport& Import) {
  // Each write refills the view's window of records; letting go of it costs one refill.
  if (Import.KeepView || ++Import.Writes < ListWritesBeforeLettingGo || Import.ViewLetGo) return;
  LetGoOfView(Import);
}

void TUpdater::LetGoOfView(TImport& Import) {
  FMainView.BeginListRebuild();
  Import.ViewLetGo = true;
}

std::vector<kdb::Variant> TUpdater::RowValues(const TRankingRow& Row, bool DoNotRank) const {
  // Every row of every import comes through here: the values are made in place, each text
  // copied once.
  std::vector<kdb::Variant> values;
  values.reserve(lcCount);
  const bool placed = Row.Place && !DoNotRank;
  values.push_back(placed ? kdb::Variant(*Row.Place) : kdb::VarNull());
  values.push_back(placed && Row.Score.Value >= NoScoreUnits ? kdb::VarNull()
                                                             : kdb::Variant(Row.Score.ToDouble()));
  values.emplace_back(Row.StartOrder);
  values.emplace_back(Row.Round);
  values.emplace_back(KString(ListedName(Row)));
  values.emplace_back(Row.TeamCode);
  return values;
}

bool TUpdater::RowHasValues(const TRankingRow& Row, bool DoNotRank,
                            const std::vector<kdb::Variant>& Values) const {
  // Column by column what RowValues makes, compared as Variant's == does: same kind, same value.
  if (Values.size() != static_cast<size_t>(lcCount)) return false;
  auto is = []<class T>(const kdb::Variant& Value, const T& Expected) {
    const T* value = Value.ValueIf<T>();
    return value && *value == Expected;
  };
  const bool placed = Row.Place && !DoNotRank;
  if (!(placed ? is(Values[0], *Row.Place) : Values[0].IsNull())) return false;
  if (!(placed && Row.Score.Value >= NoScoreUnits ? Values[1].IsNull() : is(Values[1], Row.Score.ToDouble())))
    return false;
  const KString* name = Values[4].ValueIf<KString>();
  return is(Values[2], Row.StartOrder) && is(Values[3], Row.Round) && name && *name == ListedName(Row) &&
         is(Values[5], Row.TeamCode);
}

KStringView TUpdater::ListedName(const TRankingRow& Row) const {
  KStringView name = Row.Name;
  if (FState.CurrentSBMode != 9) {
    // Every row of every import asks, mostly of a short name without a club: a plain scan
    // costs a fraction of the general search for a text.
    for (size_t at = 0; at + 3 <= name.size(); ++at)
      if (name[at] == u' ' && name[at + 1] == u'-' && name[at + 2] == u' ') return name.substr(0, at);
  }
  return name;
}

bool TUpdater::RebuildSteps(TImport& Import, int32_t& MaxRows) {
  TDataSet& list = FDM.TempResTable();
  while (Import.Step == TImport::isWalk) {
    if (list.ReadEof() || Import.Next >= Import.Rows.size()) {
      // What the walk did not reach goes; what the list lacked is added after it.
      Import.ToRemove = list.ReadEof() ? 0 : list.ReadRecordCount() - static_cast<int32_t>(Import.Next);
      Import.Step = Import.ToRemove > 0 ? TImport::isTrim : TImport::isAppend;
      break;
    }
    const bool planned = !Import.Planned.empty();
    if (planned && Import.PlannedHeld[Import.Next]) {
      // A run of rows the list holds already is passed in one move of as many steps as Next
      // would take one by one: most of a ranking stays from one update to the next. A held
      // row's values are FListed's, equal by ==, and FListed is not read again before it is
      // replaced whole (or dropped, when the rebuild does not end).
      int32_t run = 0;
      while (run < MaxRows && Import.Next < Import.Rows.size() && Import.PlannedHeld[Import.Next]) {
        Import.Written.push_back(std::move((*FListed)[Import.Next]));
        ++Import.Next;
        ++run;
      }
      if (run == 0) return false;
      MaxRows -= run;
      // A run to the list's end would only bring the list to stand past its last row, for the
      // rebuild's end to move it to the first row again whatever row it stood on (the last
      // row's round is a paging code): the step past the end, a read for nothing, is left out.
      if (Import.Next < Import.Rows.size() || !IsPagingCode(Import.Rows.back().Round)) list.MoveBy(run);
      continue;
    }
    if (MaxRows-- <= 0) return false;
    // A planned row here is one the list does not hold yet.
    std::vector<kdb::Variant> values = planned ? std::move(Import.Planned[Import.Next])
                                               : RowValues(Import.Rows[Import.Next], Import.DoNotRank);
    if (planned || !ListRowHolds(Import, Import.Next, values)) {
      BeforeListWrite(Import);
      // The row holds the values it was stored from (FListed) where the walk trusts them: only
      // the columns that differ are written, as a write of an equal value stores the same.
      const std::vector<kdb::Variant>* stored =
          Import.UseListed && Import.Next < FListed->size() ? &(*FListed)[Import.Next] : nullptr;
      if (stored && stored->size() != static_cast<size_t>(lcCount)) stored = nullptr;
      list.Edit();
      try {
        for (int32_t column = 0; column < lcCount; ++column) {
          const kdb::Variant& value = values[static_cast<size_t>(column)];
          if (stored && (*stored)[static_cast<size_t>(column)] == value) continue;
          list.ReadFields()[column]->WriteAsVariant(value);
        }
        list.Post();
      } catch (...) {
        list.Cancel();
        throw;
      }
    }
    list.Next();
    ++Import.Next;
    Import.Written.push_back(std::move(values));
  }
  for (; Import.Step == TImport::isTrim && Import.ToRemove > 0; --Import.ToRemove) {
    if (MaxRows-- <= 0) return false;
    BeforeListWrite(Import);
    list.Last();
    list.Delete();
  }
  if (Import.Step == TImport::isTrim) Import.Step = TImport::isAppend;
  for (; Import.Next < Import.Rows.size(); ++Import.Next) {
    if (MaxRows-- <= 0) return false;
    BeforeListWrite(Import);
    std::vector<kdb::Variant> values = RowValues(Import.Rows[Import.Next], Import.DoNotRank);
    list.InsertRecord(values);
    Import.Written.push_back(std::move(values));
  }
  Import.Step = TImport::isDone;
  FListed = std::move(Import.Written);
  return true;
}

bool TUpdater::ListRowHolds(const TImport& Import, size_t Position,
                            const std::vector<kdb::Variant>& Values) const {
  // A row is stored from these values, so values equal to those it was stored from store the
  // same row again.
  if (Import.UseListed && Position < FListed->size()) return (*FListed)[Position] == Values;
  TDataSet& list = FDM.TempResTable();
  for (int32_t column = 0; column < lcCount; ++column)
    if (!(list.ReadFields()[column]->ReadAsVariant() == Values[static_cast<size_t>(column)])) return false;
  return true;
}

void TUpdater::FinishRebuild(TImport& Import) {
  TDataSet& list = FDM.TempResTable();
  TDataSet& sb = FDM.ScoreBTable();
  const bool haveRow = !Import.Rows.empty();
  const int32_t lastRound = haveRow ? Import.Rows.back().Round : 0;
  FMainView.SetRoundColumnWidth(!haveRow || lastRound <= LastPlainRound ? RoundColumnWidth : 0);

  // Neither table is read again: TempResult is this session's own and every write of the
  // rebuild brought its records up to date, and ScoreB was read back after its record was
  // stored, with its labels told once. The current record goes straight to where it ends, the
  // page's first row when the paging code moves the page, else the current diver.
  const int32_t rowCount = list.ReadRecordCount();
  if (haveRow &&
      ApplyPagingCode(lastRound, FState.RowsPerPage, rowCount, FState.PageFirstRow, FState.PageLastRow)) {
    // From whatever row the walk left the list on: a planned walk relies on it.
    MoveToFirst(list);
    for (int32_t row = 1; row < FState.PageFirstRow; ++row) list.Next();
    return;
  }
  // An empty list has no row to find, and a locate that finds none leaves the list as it was.
  kdb::TField* start = FFieldsRead.EStart.Of(sb);
  if (!start->ReadIsNull() && !list.ReadIsEmpty())
    list.Locate(u"StartOrder", kdb::Variant(start->ReadAsInteger()));
}

void TUpdater::EndRebuild(TImport& Import) {
  if (!Import.ControlsDisabled) return;
  Import.ControlsDisabled = false;
  try {
    if (std::exchange(Import.ViewLetGo, false)) FMainView.EndListRebuild();
  } catch (...) {
    FDM.TempResTable().EnableControls();
    throw;
  }
  FDM.TempResTable().EnableControls();
}

void TUpdater::CompleteUpdate() {
  if (auto choice = ChooseDisplayMode(FState.CurrentSBMode, FState.ScoreboardStyle, FState.Synch)) {
    FState.DisplayMode = choice->DisplayMode;
    // Most updates show the page the one before showed: its name is looked up again only
    // when the page or the texts changed.
    const ITextLookup& texts = FDM.Texts();
    if (!FPageName || FPageName->Id != choice->LabelId || FPageName->Revision != texts.ReadRevision())
      FPageName = TPageName{KString(choice->LabelId), texts.ReadRevision(), texts.Text(choice->LabelId)};
    FMainView.ShowModeLabel(FPageName->Text);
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
