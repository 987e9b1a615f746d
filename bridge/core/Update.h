// The import road of the main window, kept free of widgets: DoUpdate turns a transfer file
// into the program's state (ScoreB, the steering flags, the event line and style, TempResult
// and the list page), CompleteUpdate chooses the page and sends its template and its lines,
// and DoConfiguration applies a "DRCONFIG" notification. What they need of the two windows
// goes through IMainView and IHostsView, so tests drive them headless.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "bridge/core/DiveDM.h"

namespace tidewell {

class IMainView {
 public:
  virtual ~IMainView() = default;
  // The style control shows Style (0..2; any other value selects no entry). A selection made
  // this way may set State.ScoreboardStyle again, but only to Style.
  virtual void ShowScoreboardStyle(int32_t Style) = 0;
  virtual void ShowDiveLabel(const KString& Text) = 0;
  virtual void ShowRankLabel(const KString& Text) = 0;
  // The page name, already translated.
  virtual void ShowModeLabel(const KString& Text) = 0;
  // Width of the ranking grid's Round column before scaling to the screen: 40, or 0 to hide it.
  virtual void SetRoundColumnWidth(int32_t Width) = 0;
};

class IHostsView {
 public:
  virtual ~IHostsView() = default;
  // Position of Host in the host choice (by the list's own comparison); entry 0 is "All";
  // -1 when absent.
  virtual int32_t IndexOfHost(const KString& Host) const = 0;
  // Appends Host to the host choice and answers its position; -1 when the choice refuses it
  // (it holds as many hosts as it may, or the name is too long).
  virtual int32_t AddHost(const KString& Host) = 0;
  // Selects entry Index as the operator would, which sets State.SelectedHost (empty for 0).
  virtual void SelectHost(int32_t Index) = 0;
};

// Where the transfer file of the data folder lies.
std::filesystem::path TransferFilePath(const TProgramState& State);

class TUpdater {
 public:
  // All three are borrowed for the updater's life.
  TUpdater(TDM& DM, IMainView& MainView, IHostsView& HostsView);

  // Imports the transfer file at Path and ends with CompleteUpdate. A missing file imports
  // nothing but still rebuilds the list and sends the page. A malformed file raises
  // ETransferFileError before anything changes; any other failure leaves through an exception.
  void DoUpdate(const std::filesystem::path& Path);
  // The same for the transfer file of the data folder (TransferFilePath).
  void DoUpdate();
  // Chooses DisplayMode from the last import, sends its template and then its page.
  void CompleteUpdate();
  // Applies a "DRCONFIG" notification: the followed host and the scoreboard style. A host the
  // host choice refuses leaves both unchanged.
  void DoConfiguration(KStringView Msg);

 private:
  void TakeEventLetter(const std::vector<KString>& Items);
  void StoreScoreB(const std::vector<KString>& Items);
  bool TakeFlags();
  void TakeStation();
  void RebuildList(const std::vector<KString>& Items, bool DoNotRank);
  int32_t InsertRankingRow(const std::vector<KString>& Items, size_t First, bool DoNotRank);
  void ShowStyle();

  TDM& FDM;
  TProgramState& FState;
  IMainView& FMainView;
  IHostsView& FHostsView;
};

}  // namespace tidewell
