// Main window shell: the notification road's owner on the main thread.
#include "bridge/app/mainwindow.h"

#include <QCloseEvent>
#include <QLabel>

namespace tidewell {

TfrmMain::TfrmMain(TDataModule& dm) : FDM(dm) {
  FStatus = new QLabel(QStringLiteral("Waiting for notifications"), this);
  FStatus->setAlignment(Qt::AlignCenter);
  setCentralWidget(FStatus);
  resize(503, 345);
}

TfrmMain::~TfrmMain() {
  FormClose();
}

bool TfrmMain::FormCreate() {
  TApplicationErrorHandler& errors = FDM.ErrorHandler();
  try {
    FScoreboardStyle = 0;
    FRoad =
        std::make_unique<TNotificationRoad>(*this, FTransferConnection, FDM.DataFolder() + "Xfer/Update.txt");
    FUDPServer.WriteDefaultPort(kNotificationPort);
    FUDPServer.OnUDPRead = [this](const TBytes& data, const TPeerAddress& peer) {
      FRoad->UDPServerUDPRead(data, peer);
    };
    FUDPServer.OnException = [&errors](std::exception_ptr failure) { errors.HandleException(failure); };
    FUDPServer.WriteActive(true);

    int32_t interval = FDM.Settings().ReadInteger(kSettingsSection, u"TimerInterval", kDefaultTimerInterval);
    FUpdateTimer.setInterval(interval < 1 ? kDefaultTimerInterval : interval);
    FUpdateTimer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&FUpdateTimer, &QTimer::timeout, this,
                     [this, &errors] { errors.Guard([this] { FRoad->UpdateTimerTimer(); }); });
    FTransferClient.WritePort(kTransferPort);
    FTransferClient.WriteConnectTimeout(kTransferConnectTimeout);
    FTransferClient.WriteReadTimeout(kTransferReadTimeout);
    FTransferClient.WriteWriteTimeout(kTransferWriteTimeout);

    setWindowTitle(QStringLiteral("Tidewell v ") + QString::fromStdU16String(FDM.VersionText()));
    FHalfIndex = FDM.Settings().ReadInteger(kSettingsSection, u"Half", 0);
  } catch (...) {
    errors.HandleException(std::current_exception());
    FUDPServer.WriteActive(false);
    return false;
  }
  FCreated = true;
  return true;
}

void TfrmMain::FormClose() {
  if (!FCreated) return;
  FCreated = false;
  FUDPServer.WriteActive(false);
  FUpdateTimer.stop();
  FDM.ErrorHandler().Guard([this] {
    FDM.Settings().WriteInteger(kSettingsSection, u"Half", FHalfIndex);
    FDM.Settings().WriteInteger(kSettingsSection, u"TimerInterval", FUpdateTimer.interval());
  });
}

void TfrmMain::closeEvent(QCloseEvent* event) {
  FormClose();
  event->accept();
}

void TfrmMain::SendDatagram(const TPeerAddress& peer, const TBytes& bytes) {
  FUDPServer.SendTo(peer, bytes);
}

void TfrmMain::WriteUpdateTimerEnabled(bool enabled) {
  if (enabled) {
    FUpdateTimer.start();
  } else {
    FUpdateTimer.stop();
  }
}

void TfrmMain::DoUpdate() {
  FStatus->setText(QStringLiteral("Transfer file received"));
  if (OnDoUpdate) OnDoUpdate();
}

void TfrmMain::DoConfiguration(const KString& Msg) {
  if (OnDoConfiguration) OnDoConfiguration(Msg);
}

}  // namespace tidewell
