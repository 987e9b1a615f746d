// The main window. For now a plain shell around the notification road: it owns the UDP
// server, the update queue (inside the road), the update timer and the file-transfer client,
// and hands the road's work to the program. The operator's controls are not here yet.
#pragma once

#include <QMainWindow>
#include <QTimer>
#include <functional>
#include <memory>

#include "bridge/app/datamodule.h"
#include "bridge/net/notificationroad.h"
#include "platform/net/sockets.h"

class QLabel;

namespace tidewell {

constexpr int32_t kTransferConnectTimeout = 5000;  // milliseconds
constexpr int32_t kTransferReadTimeout = 10000;    // without any data
constexpr int32_t kTransferWriteTimeout = 10000;

class TfrmMain final : public QMainWindow, public INotificationRoadOwner {
 public:
  // dm is borrowed and must outlive the window.
  explicit TfrmMain(TDataModule& dm);
  ~TfrmMain() override;

  // Starts the road: UDP server on its port, timer interval, caption. False when the window
  // cannot work (the failure has been reported).
  bool FormCreate();
  // Stops the UDP server and the timer and writes the window's settings; runs once.
  void FormClose();

  TNotificationRoad& Road() { return *FRoad; }
  QTimer& UpdateTimer() { return FUpdateTimer; }

  // INotificationRoadOwner
  KString ReadSelectedHost() const override { return FSelectedHost; }
  int32_t ReadScoreboardStyle() const override { return FScoreboardStyle; }
  void SendDatagram(const TPeerAddress& peer, const TBytes& bytes) override;
  bool ReadUpdateTimerEnabled() const override { return FUpdateTimer.isActive(); }
  void WriteUpdateTimerEnabled(bool enabled) override;
  void DoUpdate() override;
  void DoConfiguration(const KString& Msg) override;

  // Where the import and the configuration go; set by the program.
  std::function<void()> OnDoUpdate;
  std::function<void(const KString& Msg)> OnDoConfiguration;

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  TDataModule& FDM;
  kdb::TUDPServer FUDPServer;
  QTimer FUpdateTimer;
  kdb::TTCPClient FTransferClient;
  TTCPTransferClient FTransferConnection{FTransferClient};
  std::unique_ptr<TNotificationRoad> FRoad;
  QLabel* FStatus = nullptr;  // owned by the window
  KString FSelectedHost;
  int32_t FScoreboardStyle = 0;
  int32_t FHalfIndex = 0;
  bool FCreated = false;
};

}  // namespace tidewell
