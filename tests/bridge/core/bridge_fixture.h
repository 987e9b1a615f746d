// Shared test doubles for the scoreboard core: a recording scoreboard connection, recording
// windows, a transfer-file builder, helpers that spell expected scoreboard bytes, and the
// fixture that runs each test over in-memory tables and over the engine's tables.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bridge/core/DisplayRules.h"
#include "bridge/core/DiveDM.h"
#include "bridge/core/ScoreboardProtocol.h"
#include "bridge/core/TableAccess.h"
#include "bridge/core/Update.h"
#include "bridge/core/WorkingTables.h"
#include "platform/rtl/codepage.h"
#include "platform/rtl/formatnum.h"
#include "platform/rtl/sysutils.h"
#include "tests/bridge/core/engine_tables.h"
#include "tests/bridge/core/memory_tables.h"
#include "tests/support/tempfolder.h"

namespace tidewell::testing {

// Records every connection: the bytes written in it, and whether it was closed.
class TFakeLink final : public IScoreboardLink {
 public:
  kdb::KString ReadHost() const override { return Host; }
  void WriteHost(const kdb::KString& host) override { Host = host; }
  int32_t ReadPort() const override { return Port; }
  void WritePort(int32_t port) override { Port = port; }
  bool Connected() const override { return IsConnected; }
  void Connect() override {
    if (FailConnect) throw kdb::EOSError(u"Connection refused", 111);
    EXPECT_FALSE(IsConnected) << "connect while connected";
    IsConnected = true;
    Batches.emplace_back();
  }
  void Write(const std::string& bytes) override {
    EXPECT_TRUE(IsConnected) << "write without a connection";
    if (FailWrite) throw kdb::EOSError(u"Connection reset", 104);
    Batches.back() += bytes;
  }
  void Disconnect() override {
    if (IsConnected) ++Disconnects;
    IsConnected = false;
  }

  kdb::KString Host = u"127.0.0.1";
  int32_t Port = 51327;
  bool IsConnected = false;
  bool FailConnect = false;
  bool FailWrite = false;
  int32_t Disconnects = 0;
  std::vector<std::string> Batches;  // one per connection
};

class TFakeMainView final : public IMainView {
 public:
  explicit TFakeMainView(TProgramState& state) : FState(state) {}
  void ShowScoreboardStyle(int32_t style) override {
    StyleShown.push_back(style);
    // The style control's click handler sets the style from the chosen entry.
    if (style >= 0 && style <= 2) FState.ScoreboardStyle = style;
  }
  void ShowDiveLabel(const kdb::KString& text) override { DiveLabel = text; }
  void ShowRankLabel(const kdb::KString& text) override { RankLabel = text; }
  void ShowModeLabel(const kdb::KString& text) override { ModeLabel = text; }
  void SetRoundColumnWidth(int32_t width) override { RoundWidth = width; }
  void BeginListRebuild() override {
    EXPECT_FALSE(ListSuspended) << "the list's view is let go of twice";
    ListSuspended = true;
    ++ListRebuilds;
    if (Grid) Grid->WriteBufferCount(1);
  }
  void EndListRebuild() override {
    EXPECT_TRUE(ListSuspended) << "the list's view is given back without being let go of";
    ListSuspended = false;
    if (Grid) Grid->WriteBufferCount(GridRows);
  }
  int32_t ReadListWindowRows() const override { return Grid ? GridRows : 0; }

  std::vector<int32_t> StyleShown;
  kdb::KString DiveLabel, RankLabel, ModeLabel;
  int32_t RoundWidth = -1;
  bool ListSuspended = false;
  int32_t ListRebuilds = 0;
  // A grid's link on the list, let go of and given back as the main window's grid is; borrowed.
  kdb::TDataLink* Grid = nullptr;
  int32_t GridRows = 0;  // the grid's window

 private:
  TProgramState& FState;
};

class TFakeHostsView final : public IHostsView {
 public:
  explicit TFakeHostsView(TProgramState& state) : FState(state) {}
  int32_t IndexOfHost(const kdb::KString& host) const override {
    for (size_t i = 0; i < Hosts.size(); ++i)
      if (Hosts[i] == host) return static_cast<int32_t>(i);
    return -1;
  }
  int32_t AddHost(const kdb::KString& host) override {
    Hosts.push_back(host);
    return static_cast<int32_t>(Hosts.size()) - 1;
  }
  void SelectHost(int32_t index) override {
    Selected = index;
    FState.SelectedHost = index <= 0 ? kdb::KString() : Hosts.at(static_cast<size_t>(index));
  }

  std::vector<kdb::KString> Hosts{u"All"};
  int32_t Selected = -1;

 private:
  TProgramState& FState;
};

// One transfer file: the four leading items, the 69 fields by name and the ranking rows.
struct TTransfer {
  kdb::KString Keyword = u"UPDATE", Letter = u"a", Host = u"POOLSIDE", Flag = u"1";
  std::map<kdb::KString, kdb::KString> Fields;
  std::vector<std::array<kdb::KString, 6>> Rows;  // place, score, round, name, start, team

  kdb::KString Line() const {
    kdb::KString line = Keyword + u"|" + Letter + u"|" + Host + u"|" + Flag;
    for (const TColumnDef& column : ScoreBColumns) {
      auto found = Fields.find(kdb::KString(column.Name));
      line += u"|";
      if (found != Fields.end()) line += found->second;
    }
    for (const auto& row : Rows)
      for (const kdb::KString& item : row) line += u"|" + item;
    return line + u"|^";
  }
};

// A dive as Sprindle announces it for an individual event.
inline TTransfer IndividualDive() {
  TTransfer t;
  t.Fields = {
      {u"NewEvent", u"False"},
      {u"ERound", u"3"},
      {u"EAttempt", u"1"},
      {u"EStart", u"5"},
      {u"DiverA", u"SMITH John -- Harbour Club"},
      {u"SurnameA", u"SMITH"},
      {u"DiveNo", u"107"},
      {u"Position", u"B"},
      {u"Tariff", u"3.0"},
      {u"Board", u"3"},
      {u"J1", u"7"},
      {u"J2", u"7\u00BD"},
      {u"J3", u"6\u00BD"},
      {u"J4", u"7"},
      {u"J5", u"8"},
      {u"J6", u"10"},
      {u"J7", u"0"},
      {u"JTot", u"21"},
      {u"Points", u"63.00"},
      {u"CumPoints", u"187.5"},
      {u"SBMode", u"1"},
      {u"Place", u"P2"},
      {u"BackGrnd", u"0"},
      {u"AText", u"1"},
      {u"BText", u"2"},
      {u"Labels", u"0"},
      {u"Synch", u"False"},
      {u"Tots", u"True"},
      {u"ShowRank", u"True"},
      {u"Jdgs", u"7"},
      {u"Penalty", u"0"},
      {u"Station", u"0"},
      {u"Stations", u"1"},
      {u"FirstNameA", u"John"},
      {u"TeamA", u"Harbour Club"},
      {u"TeamCodeA", u"HBR"},
      {u"EventTitle", u"Men 3m Springboard"},
      {u"DiveDescription", u"Reverse 3\u00BD Somersaults Pike"},
      {u"MeetTitle", u"Winter Open"},
      {u"NoOfRounds", u"6"},
      {u"NoOfDivers", u"12"},
      {u"ShortDiveName", u"Reverse 3\u00BD Som Pike"},
      {u"DoNotRank", u"False"},
      {u"TeamEvent", u"0"},
  };
  return t;
}

// Expected bytes: "<xx>" is the byte 0xxx, everything else stands for itself.
inline std::string B(std::string_view notation) {
  std::string out;
  for (size_t i = 0; i < notation.size(); ++i) {
    if (notation[i] == '<' && i + 3 < notation.size() && notation[i + 3] == '>') {
      out += static_cast<char>(std::stoi(std::string(notation.substr(i + 1, 2)), nullptr, 16));
      i += 3;
    } else {
      out += notation[i];
    }
  }
  return out;
}
inline std::string Pad(std::string text, size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}
inline std::string Right(std::string text, size_t width) {
  return text.size() < width ? std::string(width - text.size(), ' ') + text : text;
}
// Prefix, text, end of transmission.
inline std::string L(std::string_view prefix, const std::string& text) {
  return B(prefix) + text + "\x04";
}

// Where the working tables live: in-memory datasets or tables of the engine.
enum TTablesKind { tkMemory, tkEngine };

inline std::string TablesKindName(const ::testing::TestParamInfo<TTablesKind>& info) {
  return info.param == tkEngine ? "Engine" : "Memory";
}

// The two working tables of one kind, owned for the life of a test.
class TWorkingTablesHolder {
 public:
  TWorkingTablesHolder(TTablesKind kind, const kdb::KString& folder) {
    if (kind == tkEngine) {
      FEngine = std::make_unique<TEngineWorkingTables>(folder + u"engine/");
    } else {
      FScoreB = CreateScoreBTable();
      FTempResult = CreateTempResultTable();
    }
  }
  kdb::TDataSet& ScoreB() { return FEngine ? static_cast<kdb::TDataSet&>(FEngine->ScoreB()) : *FScoreB; }
  kdb::TDataSet& TempResult() {
    return FEngine ? static_cast<kdb::TDataSet&>(FEngine->TempResult()) : *FTempResult;
  }

 private:
  std::unique_ptr<TEngineWorkingTables> FEngine;
  std::unique_ptr<kdb::TDataSet> FScoreB, FTempResult;
};

// A data module with its working tables (in memory or on the engine, by the test's
// parameter), recording windows and a scratch data folder.
class BridgeTest : public ::testing::TestWithParam<TTablesKind> {
 protected:
  BridgeTest()
      : Tables(GetParam(), Folder.Folder()),
        DM(Link, Texts, Tables.ScoreB(), Tables.TempResult()),
        MainView(DM.State),
        HostsView(DM.State),
        Updater(DM, MainView, HostsView) {
    std::filesystem::create_directories(Folder / "Xfer");
    DM.State.DataFolder = Folder.Folder();
  }
  ~BridgeTest() override { kdb::FormatSettings.DecimalSeparator = u'.'; }

  std::filesystem::path TransferFile() const { return TransferFilePath(DM.State); }

  void WriteTransfer(const std::string& bytes) { std::ofstream(TransferFile(), std::ios::binary) << bytes; }
  // Writes the transfer in code page 1252, as Sprindle does without a byte-order mark.
  void Import(const TTransfer& transfer) {
    WriteTransfer(kdb::UnicodeToCodePage(transfer.Line() + u"\r\n", 1252));
    Updater.DoUpdate();
  }

  kdb::KString ScoreB(kdb::KStringView name) { return DM.ScoreBTable().FieldByName(name)->ReadAsString(); }

  // Puts a read-only grid's link with a window of that many records on the list; the main view
  // lets go of it and gives it back as the main window does its grid.
  void ShowListIn(kdb::TDataLink& grid, int32_t window) {
    grid.WriteBufferCount(window);
    grid.WriteReadOnly(true);
    grid.WriteDataSource(&DM.TempResDS());
    MainView.Grid = &grid;
    MainView.GridRows = window;
  }

  testing_support::TTempFolder Folder{"tidewell-core"};
  TFakeLink Link;
  TEnglishTexts Texts;
  TWorkingTablesHolder Tables;
  TDM DM;
  TFakeMainView MainView;
  TFakeHostsView HostsView;
  TUpdater Updater;
};

}  // namespace tidewell::testing
