// Main window shell: the notification road's owner on the main thread, and the import's view.
#include "bridge/app/mainwindow.h"

#include <QCloseEvent>
#include <QFormLayout>
#include <QLabel>
#include <QWidget>

namespace tidewell {

namespace {

QString Q(const KString& text) {
  return QString::fromStdU16String(text);
}

}  // namespace

TfrmMain::TfrmMain(TDataModule& dm)
    : FDM(dm),
      FHostChoice(dm.State(), dm.Translations().Translate(u"IDS_200")),
      FUpdater(dm.DM(), *this, FHostChoice) {
  auto* panel = new QWidget(this);
  auto* layout = new QFormLayout(panel);
  FModeLabel = new QLabel(QStringLiteral("Basic"), panel);
  FStyleLabel = new QLabel(panel);
  FDiveLabel = new QLabel(QStringLiteral("N/A"), panel);
  FRankLabel = new QLabel(panel);
  FStatusLabel = new QLabel(QStringLiteral("Waiting for notifications"), panel);
  layout->addRow(QStringLiteral("Scoreboard mode:"), FModeLabel);
  layout->addRow(QStringLiteral("ScoreBoard Style:"), FStyleLabel);
  layout->addRow(QStringLiteral("Dive number:"), FDiveLabel);
  layout->addRow(QStringLiteral("Rank:"), FRankLabel);
  layout->addRow(FStatusLabel);
  setCentralWidget(panel);
  resize(503, 345);
}

TfrmMain::~TfrmMain() {
  FormClose();
}

bool TfrmMain::FormCreate() {
  TApplicationErrorHandler& errors = FDM.ErrorHandler();
  TProgramState& state = FDM.State();
  try {
    state.CurrentSBMode = 0;
    state.DisplayMode = 0;
    state.ScoreboardStyle = 0;
    FRoad = std::make_unique<TNotificationRoad>(*this, FTransferConnection, TransferFilePath(state).string(),
                                                state.TransferIdle);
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

    FDiveLabel->clear();
    FRankLabel->clear();
    ShowScoreboardStyle(state.ScoreboardStyle);
    setWindowTitle(QStringLiteral("Tidewell v ") + Q(FDM.VersionText()));
    // The half-point control knows entries 0 and 1 only; anything else selects none.
    int32_t half = FDM.Settings().ReadInteger(kSettingsSection, u"Half", 0);
    if (half == 0 || half == 1) FDM.DM().SetHalfPoint(half);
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
    FDM.Settings().WriteInteger(kSettingsSection, u"Half", FDM.State().HalfDecimal ? 1 : 0);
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
  FStatusLabel->setText(QStringLiteral("Importing the transfer file"));
  FUpdater.DoUpdate();
  FStatusLabel->setText(QStringLiteral("Scoreboard updated"));
}

void TfrmMain::DoConfiguration(const KString& Msg) {
  FUpdater.DoConfiguration(Msg);
}

void TfrmMain::ShowScoreboardStyle(int32_t Style) {
  static const char* const kStyles[] = {"One event", "Two events", "Three events"};
  // Selecting an entry of the style control sets the style, as the operator's click would.
  if (Style >= 0 && Style <= 2) {
    FDM.State().ScoreboardStyle = Style;
    FStyleLabel->setText(QString::fromLatin1(kStyles[Style]));
  } else {
    FStyleLabel->clear();
  }
}

void TfrmMain::ShowDiveLabel(const KString& Text) {
  FDiveLabel->setText(Q(Text));
}

void TfrmMain::ShowRankLabel(const KString& Text) {
  FRankLabel->setText(Q(Text));
}

void TfrmMain::ShowModeLabel(const KString& Text) {
  FModeLabel->setText(Q(Text));
}

}  // namespace tidewell
