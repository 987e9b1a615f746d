// The program around the scoreboard core for the bridge fuzz targets: a scoreboard link that
// only counts bytes, windows that only remember, and one data module with its updater, built
// fresh for every input so that no state carries from one input to the next.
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

// A data module over in-memory tables with its windows and updater.
struct TBridge {
  TBridge() : DM(Link, Texts, *ScoreB, *TempResult), MainView(DM.State), HostsView(DM.State), Updater(DM, MainView, HostsView) {
    // The decimal separator is process-wide; every input starts from the program's default.
    kdb::FormatSettings.DecimalSeparator = u'.';
  }
  ~TBridge() { kdb::FormatSettings.DecimalSeparator = u'.'; }
  TBridge(const TBridge&) = delete;
  TBridge& operator=(const TBridge&) = delete;

  TCountingLink Link;
  TEnglishTexts Texts;
  std::unique_ptr<kdb::TMemoryDataSet> ScoreB = tidewell::testing::CreateScoreBTable();
  std::unique_ptr<kdb::TMemoryDataSet> TempResult = tidewell::testing::CreateTempResultTable();
  TDM DM;
  TQuietMainView MainView;
  TListHostsView HostsView;
  TUpdater Updater;
};

}  // namespace tidewell::fuzzing
