// The program around the scoreboard core for the bridge fuzz targets: a scoreboard link that
// only counts bytes, windows that only remember, and one data module with its updater. The two
// in-memory working tables, whose 75 fields cost more to build than most inputs cost to run,
// are built once per process and emptied for every input; everything else that holds state
// (the data module, its windows and updater, the link) is built fresh for every input, so that
// no state carries from one input to the next.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bridge/core/DiveDM.h"
#include "bridge/core/Texts.h"
#include "bridge/core/Update.h"
#include "platform/rtl/sysutils.h"
#include "tests/bridge/core/memory_tables.h"

namespace tidewell::fuzzing {

class TCountingLink final : public IScoreboardLink {
 public:
  kdb::KString ReadHost() const override { return FHost; }
  void WriteHost(const kdb::KString& Host) override { FHost = Host; }
  int32_t ReadPort() const override { return FPort; }
  void WritePort(int32_t Port) override { FPort = Port; }
  bool Connected() const override { return FConnected; }
  void Connect() override { FConnected = true; }
  void Write(const std::string& Bytes) override { Written += Bytes.size(); }
  void Disconnect() override { FConnected = false; }

  size_t Written = 0;

 private:
  kdb::KString FHost = u"127.0.0.1";
  int32_t FPort = 51327;
  bool FConnected = false;
};

class TQuietMainView final : public IMainView {
 public:
  explicit TQuietMainView(TProgramState& State) : FState(State) {}
  // As the style control's click handler does: a shown style 0..2 becomes the state's.
  void ShowScoreboardStyle(int32_t Style) override {
    if (Style >= 0 && Style <= 2) FState.ScoreboardStyle = Style;
  }
  void ShowDiveLabel(const kdb::KString&) override {}
  void ShowRankLabel(const kdb::KString&) override {}
  void ShowModeLabel(const kdb::KString&) override {}
  void SetRoundColumnWidth(int32_t) override {}

 private:
  TProgramState& FState;
};

class TListHostsView final : public IHostsView {
 public:
  explicit TListHostsView(TProgramState& State) : FState(State) {}
  int32_t IndexOfHost(const kdb::KString& Host) const override {
    for (size_t index = 0; index < FHosts.size(); ++index)
      if (FHosts[index] == Host) return static_cast<int32_t>(index);
    return -1;
  }
  int32_t AddHost(const kdb::KString& Host) override {
    FHosts.push_back(Host);
    return static_cast<int32_t>(FHosts.size()) - 1;
  }
  void SelectHost(int32_t Index) override {
    FState.SelectedHost = Index <= 0 ? kdb::KString() : FHosts.at(static_cast<size_t>(Index));
  }

 private:
  TProgramState& FState;
  std::vector<kdb::KString> FHosts{u"All"};
};

// The working tables of the process, open and empty whenever an input starts.
struct TWorkingTables {
  std::unique_ptr<kdb::TMemoryDataSet> ScoreB = tidewell::testing::CreateScoreBTable();
  std::unique_ptr<kdb::TMemoryDataSet> TempResult = tidewell::testing::CreateTempResultTable();

  // As freshly built: browsing, controls enabled, no row. Whatever an input left (an edit an
  // import failed in, controls it left disabled) goes first; a fresh table has neither.
  static void Reset(kdb::TMemoryDataSet& Table) {
    if (Table.ReadState() != kdb::dsBrowse) Table.Cancel();
    while (Table.ControlsDisabled()) Table.EnableControls();
    Table.EmptyDataSet();
  }
  void Reset() {
    Reset(*ScoreB);
    Reset(*TempResult);
  }
  static TWorkingTables& OfProcess() {
    static TWorkingTables tables;
    return tables;
  }
};

// The process's tables for one input: reset when it starts, and when it ends, so that an input
// frees what it allocated (libFuzzer takes a difference for a leak and looks again).
struct TWorkingTablesLease {
  TWorkingTablesLease() : Tables(TWorkingTables::OfProcess()) { Tables.Reset(); }
  ~TWorkingTablesLease() { Tables.Reset(); }
  TWorkingTablesLease(const TWorkingTablesLease&) = delete;
  TWorkingTablesLease& operator=(const TWorkingTablesLease&) = delete;

  TWorkingTables& Tables;
};

// A data module over the process's in-memory tables with its windows and updater.
struct TBridge {
  TBridge()
      : DM(Link, Texts, *Lease.Tables.ScoreB, *Lease.Tables.TempResult),
        MainView(DM.State),
        HostsView(DM.State),
        Updater(DM, MainView, HostsView) {
    // The decimal separator is process-wide; every input starts from the program's default.
    kdb::FormatSettings.DecimalSeparator = u'.';
  }
  ~TBridge() { kdb::FormatSettings.DecimalSeparator = u'.'; }
  TBridge(const TBridge&) = delete;
  TBridge& operator=(const TBridge&) = delete;

  TWorkingTablesLease Lease;  // first: the tables are emptied after everything that uses them went
  TCountingLink Link;
  TEnglishTexts Texts;
  TDM DM;
  TQuietMainView MainView;
  TListHostsView HostsView;
  TUpdater Updater;
};

}  // namespace tidewell::fuzzing
