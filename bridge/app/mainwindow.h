// The operator's window. It shows the current diver, dive, marks and rank from the scoreboard
// record and the paged ranking in a grid, holds the operator's settings (scoreboard host and
// port, style, rows per page, half-point display, code page, interface language), sends the
// test and overlay pages, opens the hosts window, lists the machine's addresses and starts
// the help program. It owns the notification road: the UDP server, the update queue (inside
// the road), the update timer and the file-transfer client.
//
// Selecting an entry of one of its radio groups, by the operator or by the program, runs the
// group's handler, so the program-wide state always equals what the controls show. Every
// handler runs on the main thread; what escapes one goes to the application's error handler.
#pragma once

#include <QMainWindow>
#include <QTimer>
#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "bridge/app/datamodule.h"
#include "bridge/app/dbcontrols.h"
#include "bridge/app/hostswindow.h"
#include "bridge/app/localaddresses.h"
#include "bridge/app/roadtimings.h"
#include "bridge/app/transferimport.h"
#include "bridge/core/Update.h"
#include "bridge/net/notificationroad.h"
#include "platform/net/sockets.h"

class QAction;
class QActionGroup;
class QButtonGroup;
class QGridLayout;
class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QMenu;
class QSpinBox;
class QTableView;
class QToolBar;
class QToolButton;

namespace tidewell {

// Ports below this are registered ("private") ones; the operator is told once at start-up.
constexpr int32_t kFirstDynamicPort = 49152;
// Records the ranking grid holds at once: a whole competition's ranking.
constexpr int32_t kGridWindowRows = 256;

// The window's size before scaling, without and with the details.
constexpr int32_t kBasicWidth = 503, kBasicHeight = 345;
constexpr int32_t kDetailsWidth = 1049, kDetailsHeight = 623;

class TfrmMain final : public QMainWindow, public INotificationRoadOwner, public IMainView {
 public:
  // dm is borrowed and must outlive the window.
  explicit TfrmMain(TDataModule& dm);
  ~TfrmMain() override;

  // Starts the road and takes the settings into the controls. False when the window cannot
  // work (the failure has been reported).
  bool FormCreate();
  // Stops the UDP server and the timer, abandons (and reports) the transfer and the scoreboard
  // pages under way, and writes the window's settings; runs once. Never waits for a peer.
  void FormClose();

  TNotificationRoad& Road() { return *FRoad; }
  // The timing log of updates; inactive unless opened before FormCreate.
  TRoadTimings& Timings() { return FTimings; }
  QTimer& UpdateTimer() { return FUpdateTimer; }
  TfrmHosts& Hosts() { return *FHosts; }
  TDBGridModel& GridModel() { return *FGridModel; }
  QTableView& Grid() { return *FGrid; }
  // Where the IPs button finds the machine's addresses (the machine's own by default).
  void WriteAddressSource(TAddressSource source) { FAddressSource = std::move(source); }

  // Sizes follow the screen's pixels per inch unless scaling is off.
  bool ReadScaled() const { return FScaled; }
  void WriteScaled(bool scaled);
  bool ReadDetails() const { return FDetails; }
  // X times the screen's pixels per inch divided by 96, or X when the window is not scaled.
  int32_t ScaleDimension(int32_t X) const;
  // Forces the window's size: basic or detailed, grown where the texts need it, and never
  // larger than its screen leaves room for (the ranking grid scrolls); the details lie below
  // the basic controls where the screen is too narrow for them beside.
  void CheckFormSize();
  // Moves the window back inside the available area of the screen it is on, where a change of
  // its size pushed it over an edge (to the left where the right edge would leave it).
  void KeepOnScreen();

  // Handlers of the window's controls, as the operator's action runs them.
  void DoLanguage();
  void Lang1Click(int32_t Tag);
  void LangXClick();
  void RgCodePageClick(int32_t Index);
  void RgHalfClick(int32_t Index);
  void RgpStyleClick(int32_t Index);
  void SeScrollRowsChange(int32_t Value);
  void Edit1Exit();
  void Edit2Exit();
  void SpTBXExitClick();
  void SpTBXTestClick();
  void SubMenuBlankClick();
  void SubMenuMessageClick();
  void SubMenuStartListClick();
  void SubMenuRankListClick();
  void SubMenuDiveClick();
  void SubMenuSynchroClick();
  void SubMenuJudgeListClick();
  void SpTBXHostsClick();
  void SpTBXDetailsClick();
  void SpTBXIPsClick();
  void LbxIPsClick();
  void SpTBXHelpClick();
  // Sets every text of the window from the active translation.
  void Retranslate();

  // Controls the tests drive (owned by the window).
  QButtonGroup& RgpStyle() { return *FRgpStyle; }
  QButtonGroup& RgHalf() { return *FRgHalf; }
  QButtonGroup& RgCodePage() { return *FRgCodePage; }
  QSpinBox& SeScrollRows() { return *FSeScrollRows; }
  QLineEdit& Edit1() { return *FEdit1; }
  QLineEdit& Edit2() { return *FEdit2; }
  QListWidget& LbxIPs() { return *FLbxIPs; }
  QAction& LanguageItem(int32_t Language) { return *FLanguageItems.at(static_cast<size_t>(Language - 1)); }
  QLabel& ModeLabel() { return *FModeLabel; }
  QLabel& DiveLabel() { return *FDiveLabel; }
  QLabel& RankLabel() { return *FRankLabel; }

  // INotificationRoadOwner
  KString ReadSelectedHost() const override { return FDM.State().SelectedHost; }
  int32_t ReadScoreboardStyle() const override { return FDM.State().ScoreboardStyle; }
  void SendDatagram(const TPeerAddress& peer, const TBytes& bytes) override;
  bool ReadUpdateTimerEnabled() const override { return FUpdateTimer.isActive(); }
  void WriteUpdateTimerEnabled(bool enabled) override;
  void DoUpdate(TBytes file, TImportDone done) override;
  void DoConfiguration(const KString& Msg) override;
  void ReportFailure(std::exception_ptr failure) override;
  void ReportDropped(const KString& text) override;

  // IMainView
  void ShowScoreboardStyle(int32_t Style) override;
  void ShowDiveLabel(const KString& Text) override;
  void ShowRankLabel(const KString& Text) override;
  void ShowModeLabel(const KString& Text) override;
  void SetRoundColumnWidth(int32_t Width) override;
  void BeginListRebuild() override { FGridModel->Suspend(); }
  void EndListRebuild() override { FGridModel->Resume(); }
  int32_t ReadListWindowRows() const override { return kGridWindowRows; }

 protected:
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;
  void moveEvent(QMoveEvent* event) override;
  // Leaving the host or port edit.
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  KString T(KStringView id) const { return FDM.Translations().Translate(id); }
  // Runs a control's handler; what escapes it goes to the error handler.
  template <typename Handler>
  void Guarded(Handler&& handler) {
    FDM.ErrorHandler().Guard(std::forward<Handler>(handler));
  }
  void CreateToolBar();
  QWidget* CreateBasicPanel();
  QWidget* CreateRecordPanel();
  QWidget* CreateGridPanel();
  // Selects a radio entry as the program; -1 selects none. The handler runs for an entry.
  void SelectRadio(QButtonGroup& group, int32_t index);
  void SelectCodePage(int32_t codePage);
  // The reset and one column of the language table.
  void ApplyLanguageSettings(int32_t language, bool fromMenu);
  void SendOverlay(int32_t mode);
  void FollowCurrentRow();
  // The grid follows the current record once, from the event loop.
  void RequestFollow();
  // Widens the ranking grid's columns that are narrower than their titles.
  void FitGridColumns();
  // The window's inner size that its screen's available area leaves room for; empty without a
  // screen.
  QSize ScreenRoom() const;
  // Puts the scoreboard record's panel beside or below the basic controls.
  void ArrangeDetails(bool below);
  // After a status value changed: a status line wider than the basic controls grows the window.
  void FitStatusLine();
  // Registers a text of the window: apply gets the translation of id now and after every
  // change of language.
  void AddText(KStringView id, std::function<void(const QString&)> apply);

  struct TTranslatedText {
    KStringView Id;
    std::function<void(const QString&)> Apply;
  };

  TDataModule& FDM;
  kdb::TUDPServer FUDPServer;
  QTimer FUpdateTimer;
  TTCPTransferClient FTransferClient;
  std::unique_ptr<TfrmHosts> FHosts;  // a top-level window of its own, parented for modality
  TUpdater FUpdater;
  TTransferImport FImport{FUpdater};
  std::unique_ptr<TNotificationRoad> FRoad;
  // Where the road writes the transfer file, made once: the data folder stays from the start.
  std::filesystem::path FTransferFile;
  TRoadTimings FTimings;
  TAddressSource FAddressSource = LocalIPv4Addresses;
  bool FScaled = true;
  bool FDetails = false;
  bool FDetailsBelow = false;
  // Where the window stood when the details were opened, and where the program last placed it
  // since: closing the details takes it back unless the operator has moved it meanwhile.
  std::optional<QPoint> FPlaceBeforeDetails;
  QPoint FPlacedAt;
  bool FModeFromImport = false;  // the mode label shows a page name, not its design text
  KString FModeLabelText;        // what ShowModeLabel set last, once FModeFromImport
  int32_t FRoundColumnWidth = 40;
  int32_t FRoundColumnShown = -1;  // the Round column's width on the screen; -1 before the first
  bool FCreated = false;
  bool FFollowPending = false;  // the grid is to follow the current record from the event loop
  // DoUpdate runs: a move of the current record is followed when it returns, not posted.
  bool FFollowHeld = false;
  bool FFollowMissed = false;  // the current record moved while the follow was held

  std::vector<TTranslatedText> FTexts;

  // Controls, owned by the window.
  std::array<QAction*, 18> FLanguageItems{};
  QActionGroup* FLanguageGroup = nullptr;
  QMenu* FLanguageMenu = nullptr;
  QToolBar* FToolBar = nullptr;
  QMenu* FOverlayMenu = nullptr;
  QToolButton* FOverlayButton = nullptr;
  QToolButton* FLanguageButton = nullptr;
  QGridLayout* FPanels = nullptr;  // the central widget's layout of the three panels
  QWidget* FBasicPanel = nullptr;
  QWidget* FRecordPanel = nullptr;
  QWidget* FGridPanel = nullptr;
  QLabel* FModeLabel = nullptr;
  QLabel* FDiveLabel = nullptr;
  QLabel* FRankLabel = nullptr;
  QButtonGroup* FRgpStyle = nullptr;
  QButtonGroup* FRgHalf = nullptr;
  QButtonGroup* FRgCodePage = nullptr;
  QSpinBox* FSeScrollRows = nullptr;
  QLineEdit* FEdit1 = nullptr;
  QLineEdit* FEdit2 = nullptr;
  QListWidget* FLbxIPs = nullptr;
  TDBGridModel* FGridModel = nullptr;
  QTableView* FGrid = nullptr;
};

}  // namespace tidewell
