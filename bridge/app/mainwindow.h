// The main window. For now a plain shell around the notification road and the import: it
// owns the UDP server, the update queue (inside the road), the update timer and the
// file-transfer client, shows what the import reports, and hands transfers to the import and
// "DRCONFIG" texts to the configuration. The operator's controls are not here yet.
#pragma once

#include <QMainWindow>
#include <QTimer>
#include <memory>

#include "bridge/app/datamodule.h"
#include "bridge/app/hostchoice.h"
#include "bridge/core/Update.h"
#include "bridge/net/notificationroad.h"
#include "platform/net/sockets.h"

class QLabel;

namespace tidewell {

constexpr int32_t kTransferConnectTimeout = 5000;  // milliseconds
constexpr int32_t kTransferReadTimeout = 10000;    // without any data
constexpr int32_t kTransferWriteTimeout = 10000;

class TfrmMain final : public QMainWindow, public INotificationRoadOwner, public IMainView {
 public:
  // dm is borrowed and must outlive the window.
  explicit TfrmMain(TDataModule& dm);
  ~TfrmMain() override;

  // Starts the road: state reset, UDP server on its port, timer interval, caption, half-point
  // display. False when the window cannot work (the failure has been reported).
  bool FormCreate();
  // Stops the UDP server and the timer and writes the window's settings; runs once.
  void FormClose();

  TNotificationRoad& Road() { return *FRoad; }
  QTimer& UpdateTimer() { return FUpdateTimer; }
  THostChoice& HostChoice() { return FHostChoice; }

  // INotificationRoadOwner
  KString ReadSelectedHost() const override { return FDM.State().SelectedHost; }
  int32_t ReadScoreboardStyle() const override { return FDM.State().ScoreboardStyle; }
  void SendDatagram(const TPeerAddress& peer, const TBytes& bytes) override;
  bool ReadUpdateTimerEnabled() const override { return FUpdateTimer.isActive(); }
  void WriteUpdateTimerEnabled(bool enabled) override;
  void DoUpdate() override;
  void DoConfiguration(const KString& Msg) override;

  // IMainView
  void ShowScoreboardStyle(int32_t Style) override;
  void ShowDiveLabel(const KString& Text) override;
  void ShowRankLabel(const KString& Text) override;
  void ShowModeLabel(const KString& Text) override;
  void SetRoundColumnWidth(int32_t Width) override { FRoundColumnWidth = Width; }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  TDataModule& FDM;
  kdb::TUDPServer FUDPServer;
  QTimer FUpdateTimer;
  kdb::TTCPClient FTransferClient;
  TTCPTransferClient FTransferConnection{FTransferClient};
  THostChoice FHostChoice;
  TUpdater FUpdater;
  std::unique_ptr<TNotificationRoad> FRoad;
  // Labels owned by the window.
  QLabel* FModeLabel = nullptr;
  QLabel* FStyleLabel = nullptr;
  QLabel* FDiveLabel = nullptr;
  QLabel* FRankLabel = nullptr;
  QLabel* FStatusLabel = nullptr;
  int32_t FRoundColumnWidth = 40;
  bool FCreated = false;
};

}  // namespace tidewell
