// The import of transfer files: what lands in ScoreB and TempResult, the steering flags, the
// event line and style, refused files, and the DRCONFIG notification.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <tuple>

#include "bridge/core/TransferFile.h"
#include "bridge_fixture.h"

namespace tidewell::testing {
namespace {

struct TRankRow {
  kdb::Variant place, score;
  kdb::KString name;
};

std::vector<TRankRow> RankRows(TDataSet& list) {
  std::vector<TRankRow> rows;
  list.First();
  while (!list.ReadEof()) {
    rows.push_back({list.FieldByName(u"Place")->ReadAsVariant(), list.FieldByName(u"Score")->ReadAsVariant(),
                    list.FieldByName(u"Name")->ReadAsString()});
    list.Next();
  }
  return rows;
}

TEST_P(BridgeTest, FirstImportInsertsTheRowLaterImportsEditIt) {
  Import(IndividualDive());
  EXPECT_EQ(DM.ScoreBTable().ReadRecordCount(), 1);
  EXPECT_EQ(ScoreB(u"SurnameA"), u"SMITH");
  TTransfer next = IndividualDive();
  next.Fields[u"SurnameA"] = u"JONES";
  next.Fields[u"Tariff"] = u"2.8";
  Import(next);
  EXPECT_EQ(DM.ScoreBTable().ReadRecordCount(), 1);
  EXPECT_EQ(ScoreB(u"SurnameA"), u"JONES");
  EXPECT_DOUBLE_EQ(DM.ScoreBTable().FieldByName(u"Tariff")->ReadAsFloat(), 2.8);
  // Every column took the item at its position.
  for (const TColumnDef& column : ScoreBColumns) {
    auto sent = next.Fields.find(kdb::KString(column.Name));
    if (column.Kind == ckText && column.Name != u"Place") {
      EXPECT_EQ(ScoreB(column.Name), sent == next.Fields.end() ? u"" : sent->second)
          << kdb::ToUtf8(column.Name);
    }
  }
}

TEST_P(BridgeTest, RankingRowsTakePlaceAndScoreByTheRules) {
  TTransfer ranking = IndividualDive();
  ranking.Fields[u"SBMode"] = u"2";
  ranking.Rows = {{u"3", u"", u"6", u"A", u"1", u"T"},           // placed, no score: Score NULL
                  {u"", u"", u"6", u"B", u"2", u"T"},            // neither: Place NULL, Score 4096
                  {u"2", u" 301.255 ", u"6", u"C", u"3", u"T"},  // four decimals, rounded
                  {u"1", u"4096", u"6", u"D", u"4", u"T"},       // a placed row at 4096: Score NULL
                  {u"", u"12.5", u"6", u"E", u"5", u"T"}};
  Import(ranking);
  auto rows = RankRows(DM.TempResTable());
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0].place, kdb::Variant(3));
  EXPECT_TRUE(rows[0].score.IsNull());
  EXPECT_TRUE(rows[1].place.IsNull());
  EXPECT_EQ(rows[1].score, kdb::Variant(4096.0));
  EXPECT_EQ(rows[2].score, kdb::Variant(301.255));
  EXPECT_TRUE(rows[3].score.IsNull());
  EXPECT_TRUE(rows[4].place.IsNull());
  EXPECT_EQ(rows[4].score, kdb::Variant(12.5));
  // Rows come back in the order of the file.
  EXPECT_EQ(rows[0].name + rows[1].name + rows[2].name + rows[3].name + rows[4].name, u"ABCDE");
}

TEST_P(BridgeTest, DoNotRankClearsEveryPlace) {
  TTransfer ranking = IndividualDive();
  ranking.Fields[u"SBMode"] = u"2";
  ranking.Fields[u"DoNotRank"] = u"t";
  ranking.Fields[u"Place"] = u"4";
  // Places that do not count need not be numbers.
  ranking.Rows = {{u"1", u"300", u"6", u"A", u"1", u"T"}, {u"x", u"290", u"6", u"B", u"2", u"T"}};
  Import(ranking);
  ASSERT_EQ(RankRows(DM.TempResTable()).size(), 2u);
  for (const TRankRow& row : RankRows(DM.TempResTable())) EXPECT_TRUE(row.place.IsNull());
  EXPECT_EQ(ScoreB(u"Place"), u"");
  EXPECT_EQ(MainView.RankLabel, u"");
}

TEST_P(BridgeTest, PlaceOfTheRecordFollowsShowRank) {
  struct Case {
    const char16_t* place;
    const char16_t* showRank;
    const char16_t* stored;
  } cases[] = {{u"P5", u"True", u"5"},
               {u"P5", u"False", u""},
               {u"5", u"True", u"5"},
               {u"7", u"", u""},
               {u"", u"True", u""}};
  for (const Case& c : cases) {
    TTransfer dive = IndividualDive();
    dive.Fields[u"Place"] = c.place;
    dive.Fields[u"ShowRank"] = c.showRank;
    Import(dive);
    EXPECT_EQ(ScoreB(u"Place"), c.stored) << kdb::ToUtf8(c.place) << " " << kdb::ToUtf8(c.showRank);
    EXPECT_EQ(MainView.RankLabel, c.stored);
  }
}

TEST_P(BridgeTest, NamesAreCutBeforeTheClubExceptForMedals) {
  TTransfer ranking = IndividualDive();
  ranking.Fields[u"SBMode"] = u"2";
  ranking.Rows = {{u"1", u"300", u"6", u"SMITH John - Club - B", u"1", u"T"}};
  Import(ranking);
  EXPECT_EQ(RankRows(DM.TempResTable())[0].name, u"SMITH John");
  ranking.Fields[u"SBMode"] = u"9";
  Import(ranking);
  EXPECT_EQ(RankRows(DM.TempResTable())[0].name, u"SMITH John - Club - B");
  // Only a dash with a blank on either side starts the club.
  const struct {
    const char16_t* sent;
    const char16_t* listed;
  } names[] = {
      {u"JONES -X", u"JONES -X"}, {u"LEE- A", u"LEE- A"}, {u"KIM -- B", u"KIM -- B"}, {u"END - ", u"END"},
      {u" - LEAD", u""},          {u"A  - B", u"A "},     {u"-", u"-"},               {u"", u""},
  };
  ranking.Fields[u"SBMode"] = u"2";
  ranking.Rows.clear();
  for (const auto& name : names) ranking.Rows.push_back({u"1", u"300", u"6", name.sent, u"1", u"T"});
  Import(ranking);
  std::vector<TRankRow> rows = RankRows(DM.TempResTable());
  ASSERT_EQ(rows.size(), std::size(names));
  for (size_t row = 0; row < rows.size(); ++row)
    EXPECT_EQ(rows[row].name, names[row].listed) << kdb::ToUtf8(names[row].sent);
}

TEST_P(BridgeTest, DecimalCommaLocaleStoresPointValuesAfterTheRetry) {
  kdb::FormatSettings.DecimalSeparator = u',';
  TTransfer dive = IndividualDive();
  dive.Fields[u"Tariff"] = u"2.8";
  dive.Fields[u"Points"] = u"50.40";
  dive.Fields[u"SBMode"] = u"2";
  dive.Rows = {{u"1", u"412.35", u"6", u"A", u"1", u"T"}};
  Import(dive);
  EXPECT_DOUBLE_EQ(DM.ScoreBTable().FieldByName(u"Tariff")->ReadAsFloat(), 2.8);
  EXPECT_DOUBLE_EQ(DM.ScoreBTable().FieldByName(u"Points")->ReadAsFloat(), 50.4);
  EXPECT_EQ(RankRows(DM.TempResTable())[0].score, kdb::Variant(412.35));
  // The board shows numbers with the locale's separator.
  EXPECT_NE(Link.Batches.back().find(" 412,35 \x04"), std::string::npos);
}

TEST_P(BridgeTest, ScoreboardModeWithoutAPageResendsTheCurrentPage) {
  TTransfer message = IndividualDive();
  message.Fields[u"SBMode"] = u"3";
  Import(message);
  for (const char16_t* mode : {u"5", u"0", u"12"}) {
    message.Fields[u"SBMode"] = mode;
    Link.Batches.clear();
    Import(message);
    EXPECT_EQ(DM.State.DisplayMode, dmMessage);
    ASSERT_EQ(Link.Batches.size(), 2u);
    EXPECT_EQ(Link.Batches[0], B("<01><12>2<14>G01<04>\r\n"));
  }
  // An empty SBMode reads as the ranking.
  message.Fields[u"SBMode"] = u"";
  Import(message);
  EXPECT_EQ(DM.State.DisplayMode, dmRanking);
}

TEST_P(BridgeTest, NoPageBeforeTheFirstModeIsChosen) {
  TTransfer idle = IndividualDive();
  idle.Fields[u"SBMode"] = u"0";
  Import(idle);
  EXPECT_TRUE(Link.Batches.empty());
  EXPECT_EQ(DM.State.DisplayMode, 0);
}

TEST_P(BridgeTest, StationWithoutStationsCountLeavesNoStyle) {
  TTransfer dive = IndividualDive();
  dive.Fields[u"Station"] = u"";
  dive.Fields[u"Stations"] = u"";
  Import(dive);
  EXPECT_EQ(DM.State.ScoreboardStyle, -1);
  EXPECT_EQ(MainView.StyleShown, std::vector<int32_t>{-1});
  // A dive then chooses no page: DisplayMode stays unchanged and nothing is sent.
  EXPECT_EQ(DM.State.DisplayMode, 0);
  EXPECT_TRUE(Link.Batches.empty());
}

TEST_P(BridgeTest, EventLineAndStyleFollowLetterHostAndStation) {
  struct Case {
    const char16_t* letter;
    const char16_t* host;  // announcing host
    const char16_t* flag;
    const char16_t* selected;  // followed host
    const char16_t* station;   // empty: the station leaves the line alone
    const char16_t* stations;
    int32_t styleBefore;
    int32_t eventLine, style;
  } cases[] = {
      {u"a", u"H1", u"1", u"", u"-1", u"", 0, 1, 0},
      {u"b", u"H1", u"1", u"", u"-1", u"", 0, 2, 1},    // a second event: two-event board
      {u"b", u"H1", u"1", u"H2", u"-1", u"", 0, 2, 0},  // another host followed: style kept
      {u"b", u"H1", u"1", u"H1", u"-1", u"", 2, 1, 0},  // the followed host: one event
      {u"b", u"H1", u"0", u"", u"-1", u"", 1, 1, 0},    // for every listener: one event
      {u"c", u"H1", u"0", u"", u"-1", u"", 2, 0, 2},    // other letters change nothing
      {u"a", u"H1", u"1", u"", u"0", u"1", 0, 1, 0},
      {u"a", u"H1", u"1", u"", u"1", u"3", 0, 2, 2},
      {u"a", u"H1", u"1", u"", u"1", u"2", 0, 1, 1},
      {u"a", u"H1", u"1", u"", u"3", u"3", 0, 3, 2},
      {u"a", u"H1", u"1", u"", u"3", u"2", 0, 2, 1},
      {u"b", u"H1", u"1", u"", u"2", u"3", 0, 2, 2},  // station 2 keeps the line
  };
  for (const Case& c : cases) {
    DM.State = TProgramState();
    DM.State.DataFolder = Folder.Folder();
    DM.State.ScoreboardStyle = c.styleBefore;
    DM.State.SelectedHost = c.selected;
    TTransfer dive = IndividualDive();
    dive.Letter = c.letter;
    dive.Host = c.host;
    dive.Flag = c.flag;
    dive.Fields[u"Station"] = c.station;
    dive.Fields[u"Stations"] = c.stations;
    Import(dive);
    std::string what = kdb::ToUtf8(kdb::KString(c.letter) + u" " + c.flag + u" " + c.selected + u" station " +
                                   c.station + u"/" + c.stations);
    EXPECT_EQ(DM.State.EventLine, c.eventLine) << what;
    EXPECT_EQ(DM.State.ScoreboardStyle, c.style) << what;
  }
}

TEST_P(BridgeTest, SynchronisedPreviousImportKeepsOneEvent) {
  TTransfer synchro = IndividualDive();
  synchro.Fields[u"Synch"] = u"True";
  Import(synchro);
  TTransfer dive = IndividualDive();
  dive.Letter = u"b";
  dive.Fields[u"Synch"] = u"";  // NULL keeps the previous flag
  dive.Fields[u"Station"] = u"-1";
  Import(dive);
  EXPECT_EQ(DM.State.EventLine, 1);
  EXPECT_EQ(DM.State.ScoreboardStyle, 0);
  EXPECT_TRUE(DM.State.Synch);
  EXPECT_EQ(DM.State.DisplayMode, dmSynchroDive);
}

TEST_P(BridgeTest, MalformedFilesAreRefusedBeforeAnythingChanges) {
  Import(IndividualDive());
  Link.Batches.clear();
  const TProgramState before = DM.State;
  TTransfer ranking = IndividualDive();
  ranking.Fields[u"SurnameA"] = u"CHANGED";
  ranking.Rows = {{u"1", u"300", u"6", u"A", u"1", u"T"}};
  kdb::KString good = ranking.Line();
  const kdb::KString bad[] = {
      good.substr(0, good.size() - 2),                 // no "|^"
      good.substr(0, good.find(u"|CHANGED")) + u"|^",  // too few items
      good.substr(0, good.size() - 4) + u"|^",         // the last ranking row is short
      good.substr(0, good.size() - 2) + u"|extra|^",   // one item beyond the last row
  };
  for (const kdb::KString& line : bad) {
    WriteTransfer(kdb::UnicodeToCodePage(line, 1252));
    EXPECT_THROW(Updater.DoUpdate(TransferFile()), ETransferFileError);
    EXPECT_EQ(ScoreB(u"SurnameA"), u"SMITH");
    EXPECT_EQ(DM.State.DisplayMode, before.DisplayMode);
    EXPECT_EQ(DM.State.EventLine, before.EventLine);
  }
  EXPECT_TRUE(Link.Batches.empty());
  WriteTransfer("");
  EXPECT_THROW(Updater.DoUpdate(TransferFile()), ETransferFileError);
}

TEST_P(BridgeTest, UnstorableValueCancelsTheWholeRow) {
  Import(IndividualDive());
  Link.Batches.clear();
  // Each refusal names the item and what it holds.
  const std::array<const char16_t*, 3> cases[] = {
      {u"NoOfRounds", u"six", u"item 62 (NoOfRounds): 'six' is not a valid integer value"},
      {u"Synch", u"maybe", u"item 46 (Synch): 'maybe' is not a valid boolean value"},
  };
  TTransfer bad = IndividualDive();
  for (const auto& [field, value, named] : cases) {
    SCOPED_TRACE(kdb::ToUtf8(field));
    bad = IndividualDive();
    bad.Fields[u"SurnameA"] = u"CHANGED";
    bad.Fields[field] = value;
    try {
      Import(bad);
      ADD_FAILURE() << "taken";
    } catch (const kdb::Exception& e) {
      EXPECT_NE(e.Message().find(named), kdb::KString::npos) << kdb::ToUtf8(e.Message());
    }
    EXPECT_EQ(DM.ScoreBTable().ReadState(), kdb::dsBrowse);
    EXPECT_EQ(ScoreB(u"SurnameA"), u"SMITH");
    EXPECT_EQ(ScoreB(u"NoOfRounds"), u"6");
    EXPECT_EQ(ScoreB(u"Synch"), u"False");
    EXPECT_TRUE(Link.Batches.empty());
  }
  // The same on a first import: no row is left behind.
  auto freshScoreB = CreateScoreBTable();
  auto freshList = CreateTempResultTable();
  TDM fresh(Link, Texts, *freshScoreB, *freshList);
  TFakeMainView view(fresh.State);
  TUpdater updater(fresh, view, HostsView);
  EXPECT_THROW(updater.DoUpdate(TransferFile()), kdb::Exception);
  EXPECT_EQ(fresh.ScoreBTable().ReadRecordCount(), 0);
}

TEST_P(BridgeTest, ARepeatedRecordPutsBackWhatChangedBehindTheImport) {
  TTransfer dive = IndividualDive();
  // The later imports find the record as the file has it.
  for (int round = 0; round < 3; ++round) Import(dive);
  TDataSet& sb = DM.ScoreBTable();
  auto change = [](TDataSet& table) {
    table.Edit();
    table.FieldByName(u"SurnameA")->WriteAsString(u"CHANGED");
    table.FieldByName(u"Tariff")->WriteAsFloat(1.5);
    table.FieldByName(u"M1")->WriteAsString(u"TEST");
    table.Post();
  };
  auto expectFileValues = [&](TDataSet& table) {
    EXPECT_EQ(table.FieldByName(u"SurnameA")->ReadAsString(), u"SMITH");
    EXPECT_DOUBLE_EQ(table.FieldByName(u"Tariff")->ReadAsFloat(), 3.0);
    EXPECT_TRUE(table.FieldByName(u"M1")->ReadIsNull());
  };
  // Through the program's own component, as its test page writes.
  change(sb);
  Import(dive);
  expectFileValues(sb);
  if (GetParam() == tkEngine) {
    // Through another component on the table, whose write the program's sees only in the row
    // it edits.
    kdb::TKDBTable other(nullptr);
    other.WriteSessionName(u"ZorvSession_1");
    other.WriteDatabaseName(u"DiveDB");
    other.WriteTableName(u"ScoreB");
    AddPersistentFields(other, ScoreBColumns);
    other.Open();
    change(other);
    Import(dive);
    expectFileValues(sb);
    other.Refresh();
    expectFileValues(other);
  }
  // A text read with one decimal separator is read again with another.
  kdb::FormatSettings.DecimalSeparator = u',';
  dive.Fields[u"Points"] = u"50,5";
  for (int round = 0; round < 3; ++round) Import(dive);
  EXPECT_DOUBLE_EQ(sb.FieldByName(u"Points")->ReadAsFloat(), 50.5);
  kdb::FormatSettings.DecimalSeparator = u'.';
  EXPECT_THROW(Import(dive), kdb::EConvertError);
}

TEST_P(BridgeTest, ARepeatedRecordPutsBackANullOrATextChangedBehindTheImport) {
  // What each field is made behind the import (empty: NULL) and what the file gives it.
  const std::pair<const char16_t*, const char16_t*> cases[] = {
      {u"SurnameA", u""}, {u"DiverA", u""}, {u"SurnameA", u"SMITHS"}, {u"SurnameA", u"SMIT"},
      {u"M1", u"SMITH"},  {u"M2", u"X"}};
  TTransfer dive = IndividualDive();
  TDataSet& sb = DM.ScoreBTable();
  for (const auto& [name, behind] : cases) {
    // The later imports find the record as the file has it and remember its values.
    for (int round = 0; round < 3; ++round) Import(dive);
    kdb::TField* field = sb.FieldByName(name);
    const bool fileNull = field->ReadIsNull();
    const kdb::KString fileText = field->ReadAsString();
    sb.Edit();
    field->WriteAsString(behind);
    sb.Post();
    Import(dive);
    EXPECT_EQ(field->ReadIsNull(), fileNull) << kdb::ToUtf8(name) << " made " << kdb::ToUtf8(behind);
    EXPECT_EQ(field->ReadAsString(), fileText) << kdb::ToUtf8(name) << " made " << kdb::ToUtf8(behind);
  }
}

TEST_P(BridgeTest, SteeringItemsThatCannotBeReadAreRefusedBeforeAnythingChanges) {
  const std::tuple<const char16_t*, const char16_t*, const char*> cases[] = {
      {u"DoNotRank", u"", "item 71 (DoNotRank): the item is empty"},
      {u"TeamEvent", u"", "item 72 (TeamEvent): the item is empty"},
      {u"Stations", u"x", "item 52 (Stations): 'x' is not a valid integer value"}};
  Import(IndividualDive());
  for (const auto& [field, value, named] : cases) {
    TTransfer dive = IndividualDive();
    dive.Fields[field] = value;
    dive.Fields[u"SurnameA"] = kdb::KString(u"AFTER ") + field;
    Link.Batches.clear();
    try {
      Import(dive);
      ADD_FAILURE() << kdb::ToUtf8(field) << " '" << kdb::ToUtf8(value) << "' was taken";
    } catch (const ETransferFileError& e) {
      EXPECT_NE(e.Message().find(u"line 1, " + kdb::FromUtf8(named)), kdb::KString::npos)
          << kdb::ToUtf8(e.Message());
    }
    EXPECT_EQ(ScoreB(u"SurnameA"), u"SMITH");
    EXPECT_TRUE(Link.Batches.empty());
  }
}

TEST_P(BridgeTest, BadRankingItemsAreRefusedNamingTheirItemAndTheListStays) {
  TTransfer ranking = IndividualDive();
  ranking.Fields[u"SBMode"] = u"2";
  ranking.Rows = {{u"1", u"300", u"6", u"KEPT", u"1", u"T"}};
  Import(ranking);
  const TProgramState before = DM.State;
  struct Case {
    std::array<kdb::KString, 6> row;  // the second ranking row
    const char* named;
    const char16_t* doNotRank = u"False";
  } cases[] = {
      {{u"2", u"290", u"6", u"B", u"x", u"T"}, "item 83 (ranking row 2, start order): 'x'"},
      {{u"2", u"290", u"6", u"B", u"3.5", u"T"}, "item 83 (ranking row 2, start order): '3.5'"},
      {{u"2", u"290", u"six", u"B", u"2", u"T"}, "item 81 (ranking row 2, round): 'six'"},
      {{u"2", u"29O", u"6", u"B", u"2", u"T"}, "item 80 (ranking row 2, score): '29O'"},
      {{u"first", u"290", u"6", u"B", u"2", u"T"}, "item 79 (ranking row 2, place): 'first'"},
      {{u"x", u"290", u"6", u"B", u"2", u"T"}, "item 79 (ranking row 2, place): 'x'", u"f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.named);
    TTransfer bad = ranking;
    // Every part of the state the import changes: the record, the event letter's line and
    // style, the page.
    bad.Fields[u"SurnameA"] = u"CHANGED";
    bad.Fields[u"DoNotRank"] = c.doNotRank;
    bad.Letter = u"b";
    bad.Rows = {{u"1", u"300", u"6", u"CHANGED", u"1", u"T"}, c.row};
    Link.Batches.clear();
    try {
      Import(bad);
      ADD_FAILURE() << "taken";
    } catch (const kdb::Exception& e) {
      EXPECT_NE(e.Message().find(u"line 1, " + kdb::FromUtf8(c.named)), kdb::KString::npos)
          << kdb::ToUtf8(e.Message());
    }
    EXPECT_EQ(ScoreB(u"SurnameA"), u"SMITH");
    EXPECT_TRUE(Link.Batches.empty());
    EXPECT_EQ(DM.State.EventLine, before.EventLine);
    EXPECT_EQ(DM.State.ScoreboardStyle, before.ScoreboardStyle);
    std::vector<TRankRow> rows = RankRows(DM.TempResTable());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].name, u"KEPT");
    EXPECT_FALSE(DM.TempResTable().ControlsDisabled());
    EXPECT_FALSE(Updater.ReadImporting());
  }
}

class TCountingLink final : public kdb::TDataLink {
 public:
  int32_t Changes = 0;

 protected:
  void RecordChanged(kdb::TField*) override { ++Changes; }
};

TEST_P(BridgeTest, GridHearsOneChangePerRebuiltList) {
  TCountingLink grid;
  grid.WriteDataSource(&DM.TempResDS());
  TTransfer dive = IndividualDive();  // a dive page: the list is rebuilt but not sent
  for (int32_t row = 1; row <= 12; ++row)
    dive.Rows.push_back({u"1", u"300", u"6", u"A", kdb::FromUtf8(std::to_string(row)), u"T"});
  Import(dive);
  Import(dive);
  EXPECT_EQ(grid.Changes, 2);
  EXPECT_FALSE(DM.TempResTable().ControlsDisabled());
}

// A ranking of names N1..N<count>, with the scores given (300 - row by default).
TTransfer RankingOf(int32_t count, std::map<int32_t, kdb::KString> scores = {}) {
  TTransfer ranking = IndividualDive();
  ranking.Fields[u"SBMode"] = u"2";
  for (int32_t row = 1; row <= count; ++row) {
    kdb::KString score = scores.count(row) ? scores[row] : kdb::IntToStr(300 - row);
    ranking.Rows.push_back(
        {kdb::IntToStr(row), score, u"6", u"N" + kdb::IntToStr(row), kdb::IntToStr(row), u"T"});
  }
  return ranking;
}

std::vector<kdb::KString> Names(TDataSet& list) {
  std::vector<kdb::KString> names;
  for (const TRankRow& row : RankRows(list)) names.push_back(row.name);
  return names;
}

std::vector<kdb::KString> NamesUpTo(int32_t count) {
  std::vector<kdb::KString> names;
  for (int32_t row = 1; row <= count; ++row) names.push_back(u"N" + kdb::IntToStr(row));
  return names;
}

// A transfer file of several kilobytes, more than a read takes at a time, is read to its end.
TEST_P(BridgeTest, ALongTransferFileIsReadToItsEnd) {
  const TTransfer ranking = RankingOf(400);
  ASSERT_GT(ranking.Line().size(), 8192u);
  Import(ranking);
  EXPECT_EQ(Names(DM.TempResTable()), NamesUpTo(400));
}

TEST_P(BridgeTest, TheListIsRebuiltByWhatChanged) {
  TDataSet& list = DM.TempResTable();
  Import(RankingOf(12));
  int32_t posts = 0, deletes = 0;
  list.AfterPost = [&](TDataSet*) { ++posts; };
  list.AfterDelete = [&](TDataSet*) { ++deletes; };
  struct Step {
    const char* name;
    TTransfer transfer;
    int32_t posts, deletes, rows;
  } steps[] = {
      {"the same ranking again", RankingOf(12), 0, 0, 12},
      {"one score moves", RankingOf(12, {{7, u"250.5"}}), 1, 0, 12},
      {"two divers fewer", RankingOf(10, {{7, u"250.5"}}), 0, 2, 10},
      {"three divers more", RankingOf(13, {{7, u"250.5"}}), 3, 0, 13},
      {"a new event", RankingOf(0), 0, 13, 0},
      {"its first ranking", RankingOf(4), 4, 0, 4},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    posts = deletes = 0;
    Import(step.transfer);
    EXPECT_EQ(posts, step.posts);
    EXPECT_EQ(deletes, step.deletes);
    EXPECT_EQ(Names(list), NamesUpTo(step.rows)) << "rows keep the order of the file";
  }
  Import(RankingOf(13, {{7, u"250.5"}}));
  std::vector<TRankRow> rows = RankRows(list);
  EXPECT_EQ(rows[6].score, kdb::Variant(250.5));
  EXPECT_EQ(rows[12].place, kdb::Variant(13));
  list.AfterPost = nullptr;
  list.AfterDelete = nullptr;
}

// A grid holding the list whole has the rebuild plan its writes before the walk: each row
// that changed is written, with its own values, and no other.
TEST_P(BridgeTest, APlannedRebuildWritesExactlyTheRowsThatChanged) {
  kdb::TDataLink grid;
  ShowListIn(grid, 64);
  TDataSet& list = DM.TempResTable();
  Import(RankingOf(12));
  int32_t posts = 0;
  list.AfterPost = [&](TDataSet*) { ++posts; };
  struct Step {
    const char* name;
    std::map<int32_t, kdb::KString> scores;
  } steps[] = {
      {"nothing moves", {}},
      {"the first and the last", {{1, u"11.5"}, {12, u"12.5"}}},
      {"they move back, one in the middle moves", {{6, u"6.5"}}},
      {"more than a few", {{2, u"2.5"}, {3, u"3.5"}, {5, u"5.5"}, {8, u"8.5"}, {9, u"9.5"}, {11, u"11.5"}}},
  };
  std::map<int32_t, kdb::KString> previous;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    posts = 0;
    Import(RankingOf(12, step.scores));
    int32_t changed = 0;
    for (int32_t row = 1; row <= 12; ++row)
      changed += (step.scores.count(row) ? step.scores.at(row) : u"") !=
                 (previous.count(row) ? previous.at(row) : u"");
    EXPECT_EQ(posts, changed);
    std::vector<TRankRow> rows = RankRows(list);
    ASSERT_EQ(rows.size(), 12u);
    for (int32_t row = 1; row <= 12; ++row) {
      const kdb::KString expected = step.scores.count(row) ? step.scores.at(row) : kdb::IntToStr(300 - row);
      EXPECT_EQ(rows[row - 1].score, kdb::Variant(kdb::StrToFloat(expected))) << "row " << row;
    }
    previous = step.scores;
  }
  list.AfterPost = nullptr;
  MainView.Grid = nullptr;
}

// Where neither a paging code nor the current diver places the list, a planned rebuild leaves
// it past its last row, as a walk through every row does, whether it wrote none, the last
// rows or rows in the middle, and the ranking page shows blank rows.
TEST_P(BridgeTest, APlannedRebuildWithoutAPlaceToGoEndsPastTheLastRow) {
  kdb::TDataLink grid;
  ShowListIn(grid, 64);
  TDataSet& list = DM.TempResTable();
  auto unplaced = [](std::map<int32_t, kdb::KString> scores, const kdb::KString& start) {
    TTransfer ranking = RankingOf(12, std::move(scores));
    for (auto& row : ranking.Rows) row[2] = u"0";  // a round that is no paging code
    ranking.Fields[u"EStart"] = start;
    return ranking;
  };
  Import(unplaced({}, u""));
  const struct Step {
    const char* name;
    std::map<int32_t, kdb::KString> scores;
    const char16_t* start;  // empty: no current diver; else one the list does not hold
  } steps[] = {
      {"nothing moves", {}, u""},
      {"one in the middle", {{6, u"6.5"}}, u""},
      {"the last", {{12, u"12.5"}}, u"99"},
      {"nothing moves, no diver found", {{12, u"12.5"}}, u"99"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    Import(unplaced(step.scores, step.start));
    EXPECT_TRUE(list.ReadEof());
    ASSERT_EQ(RankRows(list).size(), 12u);
    ASSERT_FALSE(Link.Batches.empty());
    EXPECT_EQ(Link.Batches.back().find("N1"), std::string::npos) << Link.Batches.back();
  }
  MainView.Grid = nullptr;
}

// Every value of every row, as the list's fields give them.
std::vector<std::vector<kdb::Variant>> ListValues(TDataSet& list) {
  std::vector<std::vector<kdb::Variant>> rows;
  for (list.First(); !list.ReadEof(); list.Next()) {
    rows.emplace_back();
    for (int32_t column = 0; column < list.ReadFieldCount(); ++column)
      rows.back().push_back(list.ReadFields()[column]->ReadAsVariant());
  }
  return rows;
}

// A planned rebuild tells a row that stays from one that changes by every value the list
// stores: one value of each kind changed alone is written, a change the list does not store
// (a club after " - ", the same score written otherwise) is not. Either way the list, and the
// page sent, are those that the same file gives a list built afresh, and the copy the next
// rebuild compares with still holds the rows.
TEST_P(BridgeTest, APlannedRebuildTellsEachStoredValueOfARow) {
  kdb::TDataLink grid;
  ShowListIn(grid, 64);
  TDataSet& list = DM.TempResTable();
  int32_t posts = 0;
  list.AfterPost = [&](TDataSet*) { ++posts; };
  using TRow = std::array<kdb::KString, 6>;  // place, score, round, name, start, team
  struct Case {
    const char* name;
    std::function<void(TTransfer&, TRow&)> change;  // of row 5
    int32_t posts;
  } cases[] = {
      {"nothing", [](TTransfer&, TRow&) {}, 0},
      {"place", [](TTransfer&, TRow& row) { row[0] = u"6"; }, 1},
      {"no place", [](TTransfer&, TRow& row) { row[0] = u""; }, 1},
      {"no place, no score", [](TTransfer&, TRow& row) { row[0] = row[1] = u""; }, 1},
      {"score", [](TTransfer&, TRow& row) { row[1] = u"295.5"; }, 1},
      {"the same score written otherwise", [](TTransfer&, TRow& row) { row[1] = u"295.00"; }, 0},
      {"no score", [](TTransfer&, TRow& row) { row[1] = u""; }, 1},
      {"round", [](TTransfer&, TRow& row) { row[2] = u"5"; }, 1},
      {"name", [](TTransfer&, TRow& row) { row[3] = u"N55"; }, 1},
      {"a club after the name", [](TTransfer&, TRow& row) { row[3] = u"N5 - Club"; }, 0},
      {"a club after the name, medal page",
       [](TTransfer& t, TRow& row) {
         t.Fields[u"SBMode"] = u"9";
         row[3] = u"N5 - Club";
       },
       1},
      {"start order", [](TTransfer&, TRow& row) { row[4] = u"50"; }, 1},
      {"team", [](TTransfer&, TRow& row) { row[5] = u"U"; }, 1},
      {"places not ranked", [](TTransfer& t, TRow&) { t.Fields[u"DoNotRank"] = u"True"; }, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TTransfer base = RankingOf(12);
    TTransfer changed = base;
    c.change(changed, changed.Rows[4]);
    // There and back, each from a list that a planned rebuild left: the copy it compares with
    // holds the rows kept as well as those written.
    using TStep = std::pair<const TTransfer*, const TTransfer*>;
    for (const auto& [from, to] : {TStep{&base, &changed}, TStep{&changed, &base}}) {
      Import(*from);
      Import(*from);
      const int32_t letGoBefore = MainView.ListRebuilds;
      posts = 0;
      Link.Batches.clear();
      Import(*to);
      EXPECT_EQ(posts, c.posts);
      EXPECT_EQ(MainView.ListRebuilds - letGoBefore, c.posts > 4 ? 1 : 0);
      const std::vector<std::vector<kdb::Variant>> rows = ListValues(list);
      const std::vector<std::string> sent = Link.Batches;
      Import(RankingOf(0));
      Link.Batches.clear();
      Import(*to);
      EXPECT_EQ(rows, ListValues(list)) << "as built afresh";
      EXPECT_EQ(sent, Link.Batches) << "the same page";
    }
  }
  list.AfterPost = nullptr;
  MainView.Grid = nullptr;
}

// The records of a link's window ("first-last"), the marked row and the list's current record.
std::string WindowOf(kdb::TDataLink& link) {
  kdb::TField* name = link.ReadDataSet()->FieldByName(u"Name");
  const int32_t marked = link.ReadActiveRecord();
  auto nameAt = [&](int32_t row) {
    link.WriteActiveRecord(row);
    std::string text = kdb::ToUtf8(name->ReadAsString());
    link.WriteActiveRecord(marked);
    return text;
  };
  if (link.ReadRecordCount() == 0) return "empty";
  return nameAt(0) + "-" + nameAt(link.ReadRecordCount() - 1) + " @" + std::to_string(marked) + " " +
         kdb::ToUtf8(name->ReadAsString());
}

// A grid with a window of twelve records (more than the list's own), let go of while the list is rebuilt,
// shows after an import the window that the current diver or the page gives, whether the list fits the window
// or not and whether rows changed or not.
TEST_P(BridgeTest, TheGridsWindowFollowsTheDiverAndThePage) {
  constexpr int32_t kWindow = 12;
  kdb::TDataLink grid;
  ShowListIn(grid, kWindow);
  DM.State.RowsPerPage = 4;
  // A blank page: the list is rebuilt and no page moves its current record afterwards. The
  // last row's round is the paging code (104: none).
  auto list = [](int32_t count, kdb::KString code, kdb::KString start,
                 std::map<int32_t, kdb::KString> scores = {}) {
    TTransfer transfer = RankingOf(count, std::move(scores));
    transfer.Fields[u"SBMode"] = u"4";
    transfer.Fields[u"EStart"] = std::move(start);
    if (!transfer.Rows.empty()) transfer.Rows.back()[2] = std::move(code);
    return transfer;
  };
  const std::map<int32_t, kdb::KString> moved{{25, u"250.5"}}, movedEarly{{2, u"299.5"}};
  struct Case {
    const char* name;
    TTransfer before, after;
    const char* window;
  } cases[] = {
      {"short, the same, diver 3", list(6, u"104", u"3"), list(6, u"104", u"3"), "N1-N6 @2 N3"},
      {"none before, diver 3", list(0, u"104", u"3"), list(6, u"104", u"3"), "N1-N6 @2 N3"},
      {"none after, diver 3", list(6, u"104", u"3"), list(0, u"104", u"3"), "empty"},
      {"short, a score moves, diver 3", list(6, u"104", u"3"), list(6, u"104", u"3", {{5, u"250.5"}}),
       "N1-N6 @2 N3"},
      {"short, the same, first page", list(6, u"6", u"3"), list(6, u"6", u"3"), "N1-N6 @0 N1"},
      {"short, one more, page down", list(6, u"6", u"3"), list(7, u"102", u"3"), "N1-N7 @3 N4"},
      {"long, the same, diver 20", list(30, u"104", u"20"), list(30, u"104", u"20"), "N15-N26 @5 N20"},
      {"long, a score moves, diver 20", list(30, u"104", u"20"), list(30, u"104", u"20", moved),
       "N16-N27 @4 N20"},
      {"long, the same, page down", list(30, u"6", u"20"), list(30, u"102", u"20"), "N1-N12 @4 N5"},
      {"long, the same, last page", list(30, u"6", u"20"), list(30, u"103", u"20"), "N18-N29 @9 N27"},
      {"long, an early score moves, last page", list(30, u"6", u"20"), list(30, u"103", u"20", movedEarly),
       "N18-N29 @9 N27"},
      {"long, the same, no diver", list(30, u"104", u""), list(30, u"104", u""), "N19-N30 @11 N30"},
      {"long, a score moves, no diver", list(30, u"104", u""), list(30, u"104", u"", moved),
       "N19-N30 @11 N30"},
      {"long, the same, diver 29", list(30, u"104", u"20"), list(30, u"104", u"29"), "N19-N30 @10 N29"},
      {"long, three more, no diver", list(30, u"104", u"20"), list(33, u"104", u""), "N22-N33 @11 N33"},
      {"long, three fewer, diver 20", list(33, u"104", u"2"), list(30, u"104", u"20"), "N16-N27 @4 N20"},
      {"long, three fewer, first page", list(33, u"104", u"2"), list(30, u"6", u"20"), "N1-N12 @0 N1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Import(c.before);
    Import(c.after);
    EXPECT_EQ(WindowOf(grid), c.window);
  }
  MainView.Grid = nullptr;
}

// The rows of a link's window, or of the list read afresh from its first record: place, score and
// name as the fields give them.
std::vector<std::string> WindowTexts(kdb::TDataLink& link) {
  TDataSet& list = *link.ReadDataSet();
  const int32_t marked = link.ReadActiveRecord();
  std::vector<std::string> rows;
  for (int32_t row = 0; row < link.ReadRecordCount(); ++row) {
    link.WriteActiveRecord(row);
    rows.push_back(kdb::ToUtf8(FieldText(list, u"Place") + u" " + FieldText(list, u"Score") + u" " +
                               FieldText(list, u"Name")));
  }
  link.WriteActiveRecord(marked);
  return rows;
}
std::vector<std::string> FreshTexts(TDataSet& list) {
  std::vector<std::string> rows;
  for (list.First(); !list.ReadEof(); list.Next())
    rows.push_back(kdb::ToUtf8(FieldText(list, u"Place") + u" " + FieldText(list, u"Score") + u" " +
                               FieldText(list, u"Name")));
  return rows;
}

// A grid whose window holds the list whole keeps that window while a rebuild only edits a few rows
// in place, and lets go of it for more edits or another number of rows; either way the window, the
// page and the current record show the rows as stored, as a fresh read gives them.
TEST_P(BridgeTest, AGridHoldingTheListWholeKeepsItsWindowThroughAFewEdits) {
  constexpr int32_t kWindow = 64;
  kdb::TDataLink grid;
  ShowListIn(grid, kWindow);
  TDataSet& list = DM.TempResTable();
  // The last row's round is a paging code: 6 shows the first page, 104 none (the current diver
  // then). Changing it edits the last row too.
  auto ranking = [](int32_t count, std::map<int32_t, kdb::KString> scores, kdb::KString code,
                    kdb::KString start) {
    TTransfer transfer = RankingOf(count, std::move(scores));
    transfer.Fields[u"EStart"] = std::move(start);
    transfer.Rows.back()[2] = std::move(code);
    return transfer;
  };
  Import(ranking(30, {}, u"104", u"20"));
  const std::map<int32_t, kdb::KString> two{{2, u"250.5"}, {21, u"240.5"}},
      five{{1, u"1.5"}, {2, u"2.5"}, {3, u"3.5"}, {4, u"4.5"}, {5, u"5.5"}};
  struct Step {
    const char* name;
    TTransfer transfer;
    int32_t letGo;        // times the view let go of its window
    const char* onPage;   // a score the page shows
    const char* current;  // the current record's name: the page's last row
  } steps[] = {
      {"the same list", ranking(30, {}, u"104", u"20"), 0, " 280.00 \x04", "N27"},
      {"two scores move, first page", ranking(30, two, u"6", u"20"), 0, " 250.50 \x04", "N8"},
      {"they move back, another diver", ranking(30, {}, u"104", u"3"), 0, " 297.00 \x04", "N10"},
      {"five scores move, first page", ranking(30, five, u"6", u"3"), 1, "   1.50 \x04", "N8"},
      {"one diver more", ranking(31, {}, u"104", u"31"), 1, " 269.00 \x04", "N31"},
      {"a score moves in the longer list", ranking(31, {{31, u"99"}}, u"104", u"31"), 0, "  99.00 \x04",
       "N31"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const int32_t letGoBefore = MainView.ListRebuilds;
    Link.Batches.clear();
    Import(step.transfer);
    EXPECT_EQ(MainView.ListRebuilds - letGoBefore, step.letGo);
    EXPECT_FALSE(MainView.ListSuspended);
    EXPECT_EQ(FieldText(list, u"Name"), kdb::FromUtf8(step.current));
    ASSERT_FALSE(Link.Batches.empty());
    EXPECT_NE(Link.Batches.back().find(step.onPage), std::string::npos) << "the page shows the stored rows";
    std::vector<std::string> window = WindowTexts(grid);
    EXPECT_EQ(window, FreshTexts(list));
  }
  MainView.Grid = nullptr;
}

TEST_P(BridgeTest, ASlicedImportWorksOffTheListInBoundedStepsAndCanBeAbandoned) {
  TDataSet& list = DM.TempResTable();
  Import(RankingOf(3));
  Link.Batches.clear();
  WriteTransfer(kdb::UnicodeToCodePage(RankingOf(25).Line() + u"\r\n", 1252));
  Updater.BeginImport(ReadTransferContent(TransferFile(), u'.'));
  EXPECT_EQ(ScoreB(u"SBMode"), u"2") << "the record is stored at the start";
  int32_t slices = 1;
  while (!Updater.ImportSlice(4)) {
    ++slices;
    EXPECT_TRUE(Updater.ReadImporting());
    EXPECT_TRUE(Link.Batches.empty()) << "no page before the list is whole";
  }
  EXPECT_EQ(slices, 7) << "25 rows, four at a time";
  EXPECT_FALSE(Updater.ReadImporting());
  EXPECT_FALSE(list.ControlsDisabled());
  EXPECT_EQ(Names(list), NamesUpTo(25));
  EXPECT_EQ(Link.Batches.size(), 2u) << "the template and the ranking page";
  EXPECT_EQ(MainView.ListRebuilds, 2) << "the view let go of its window once per import";
  EXPECT_FALSE(MainView.ListSuspended);

  Link.Batches.clear();
  Updater.BeginImport(ReadTransferContent(TransferFile(), u'.'));
  EXPECT_FALSE(Updater.ImportSlice(4));
  Updater.AbandonImport();
  EXPECT_FALSE(Updater.ReadImporting());
  EXPECT_FALSE(list.ControlsDisabled());
  EXPECT_FALSE(MainView.ListSuspended);
  EXPECT_TRUE(Link.Batches.empty()) << "an abandoned import sends nothing";
  EXPECT_TRUE(Updater.ImportSlice(4)) << "nothing is under way";
}

// A rebuild compares the file with what the last whole rebuild stored: one that was broken
// off leaves rows that only the table tells, and the next import puts every row right.
TEST_P(BridgeTest, ARebuildBrokenOffIsMadeGoodByTheNextImport) {
  TDataSet& list = DM.TempResTable();
  const TTransfer first = RankingOf(12);
  std::map<int32_t, kdb::KString> moved;
  for (int32_t row = 1; row <= 12; ++row) moved[row] = kdb::IntToStr(200 - row);
  Import(first);
  struct Case {
    const char* name;
    bool fails;  // the fifth row's write fails instead of the rebuild being abandoned
  } cases[] = {{"abandoned", false}, {"failed", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int32_t posts = 0;
    list.BeforePost = [&](TDataSet*) {
      if (c.fails && ++posts == 5) throw kdb::Exception(u"the disk is full");
    };
    WriteTransfer(kdb::UnicodeToCodePage(RankingOf(12, moved).Line() + u"\r\n", 1252));
    try {
      Updater.BeginImport(ReadTransferContent(TransferFile(), u'.'));
      EXPECT_FALSE(Updater.ImportSlice(c.fails ? 100 : 4));
      Updater.AbandonImport();
    } catch (const kdb::Exception&) {
      EXPECT_TRUE(c.fails);
    }
    list.BeforePost = nullptr;
    EXPECT_FALSE(Updater.ReadImporting());
    ASSERT_NE(RankRows(list)[0].score, kdb::Variant(299.0)) << "the first rows were changed";
    Import(first);
    std::vector<TRankRow> rows = RankRows(list);
    ASSERT_EQ(rows.size(), 12u);
    for (int32_t row = 0; row < 12; ++row)
      EXPECT_EQ(rows[static_cast<size_t>(row)].score, kdb::Variant(299.0 - row));
  }
}

TEST_P(BridgeTest, MissingTransferFileEmptiesTheListAndResendsThePage) {
  TTransfer ranking = IndividualDive();
  ranking.Fields[u"SBMode"] = u"2";
  ranking.Rows = {{u"1", u"300", u"106", u"A", u"1", u"T"}};
  Import(ranking);
  EXPECT_EQ(MainView.RoundWidth, 0);
  std::filesystem::remove(TransferFile());
  Link.Batches.clear();
  Updater.DoUpdate(TransferFile());
  EXPECT_EQ(DM.TempResTable().ReadRecordCount(), 0);
  EXPECT_EQ(MainView.RoundWidth, 40);
  ASSERT_EQ(Link.Batches.size(), 2u);
  EXPECT_EQ(Link.Batches[0], B("<01><12>2<14>G02<04>\r\n"));
}

TEST_P(BridgeTest, ConfigurationChoosesHostAndStyle) {
  HostsView.Hosts = {u"All", u"POOL-A"};
  Updater.DoConfiguration(u"DRCONFIG|CORVANE|POOL-A|2|");
  EXPECT_EQ(HostsView.Selected, 1);
  EXPECT_EQ(DM.State.SelectedHost, u"POOL-A");
  EXPECT_EQ(DM.State.ScoreboardStyle, 2);

  Updater.DoConfiguration(u"DRCONFIG|CORVANE|POOL-B|7|");  // a new host; style out of range
  EXPECT_EQ(HostsView.Hosts.back(), u"POOL-B");
  EXPECT_EQ(HostsView.Selected, 2);
  EXPECT_EQ(DM.State.ScoreboardStyle, 2);

  Updater.DoConfiguration(u"DRCONFIG|CORVANE|All|0|");  // "All" is no host: added as one
  EXPECT_EQ(HostsView.Hosts.size(), 4u);
  EXPECT_EQ(HostsView.Selected, 3);
  EXPECT_EQ(DM.State.ScoreboardStyle, 0);

  Updater.DoConfiguration(u"DRCONFIG|CORVANE||1|");
  EXPECT_EQ(HostsView.Selected, 0);
  EXPECT_EQ(DM.State.SelectedHost, u"");
  EXPECT_EQ(MainView.StyleShown, (std::vector<int32_t>{2, 0, 1}));

  Updater.DoConfiguration(u"DRCONFIG|OTHER|POOL-A|2|");
  EXPECT_EQ(DM.State.SelectedHost, u"");
  EXPECT_THROW(Updater.DoConfiguration(u"DRCONFIG|CORVANE|POOL-A"), kdb::EConvertError);
  EXPECT_EQ(DM.State.SelectedHost, u"");
  // A style that is no number fails after the host has changed.
  EXPECT_THROW(Updater.DoConfiguration(u"DRCONFIG|CORVANE|POOL-A|two|"), kdb::EConvertError);
  EXPECT_EQ(DM.State.SelectedHost, u"POOL-A");
}

}  // namespace
}  // namespace tidewell::testing
