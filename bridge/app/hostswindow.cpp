// Hosts window: the host choice, the "HELLO" broadcast and its timer.
#include "bridge/app/hostswindow.h"

#include <QAction>
#include <QButtonGroup>
#include <QGroupBox>
#include <QLabel>
#include <QRadioButton>
#include <QScrollArea>
#include <QToolBar>
#include <QUdpSocket>
#include <QVBoxLayout>
#include <iostream>

#include "bridge/app/qtext.h"
#include "bridge/net/notificationroad.h"

namespace tidewell {

namespace {

// Host names are shown as they are: an "&" is no mnemonic.
QString EntryCaption(const KString& text, bool designAll) {
  QString caption = Q(text);
  // Qt shows "&&" as one ampersand, so a host "A&B" becomes "A&&B"; the design text keeps its "&"
  // as a shortcut mark.
  if (!designAll) caption.replace(QLatin1Char('&'), QStringLiteral("&&"));
  return caption;
}

bool SameHost(const KString& a, const KString& b) {
  // Case is ignored, so "PC1" and "pc1" count as one host in the lookup.
  return Q(a).compare(Q(b), Qt::CaseInsensitive) == 0;
}

}  // namespace

TfrmHosts::TfrmHosts(TDataModule& dm, QWidget* parent) : QDialog(parent), FDM(dm) {
  setObjectName(QStringLiteral("frmHosts"));
  setModal(true);
  auto* layout = new QVBoxLayout(this);

  auto* toolBar = new QToolBar(this);
  toolBar->setToolButtonStyle(Qt::ToolButtonTextOnly);
  FCloseAction = toolBar->addAction(QString());
  FCloseAction->setObjectName(QStringLiteral("SpTBXClose"));
  FScanAction = toolBar->addAction(QString());
  FScanAction->setObjectName(QStringLiteral("SpTBXScan"));
  layout->addWidget(toolBar);

  FRgpHosts = new QGroupBox(this);
  FRgpHosts->setObjectName(QStringLiteral("RgpHosts"));
  auto* groupLayout = new QVBoxLayout(FRgpHosts);
  auto* scroll = new QScrollArea(FRgpHosts);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* entries = new QWidget(scroll);
  FEntryLayout = new QVBoxLayout(entries);
  // The stretch stays the last item of the layout and keeps the buttons at the top; AppendEntry
  // relies on it when it inserts at count() - 1.
  FEntryLayout->addStretch(1);
  scroll->setWidget(entries);
  groupLayout->addWidget(scroll);
  layout->addWidget(FRgpHosts, 1);
  FEntryGroup = new QButtonGroup(this);
  FEntryGroup->setExclusive(true);

  auto heading = [this](const char* name) {
    auto* label = new QLabel(this);
    label->setObjectName(QString::fromLatin1(name));
    QFont font = label->font();
    font.setBold(true);
    label->setFont(font);
    return label;
  };
  auto paragraph = [this](const char* name) {
    auto* label = new QLabel(this);
    label->setObjectName(QString::fromLatin1(name));
    label->setWordWrap(true);
    return label;
  };
  FNormally = heading("LblNormally");
  FNormallyText = paragraph("LblNormallyText");
  FParallel = heading("LblParallel");
  FParallelText = paragraph("LblParallelText");
  for (QLabel* label : {FNormally, FNormallyText, FParallel, FParallelText}) layout->addWidget(label);

  // Entry 0 is "All" with its design text until the first scan.
  AppendEntry(T(u"frmHosts.All"));

  FScanTimer.setInterval(kScanWait);
  // The timer repeats until ScanTimerTimer stops it, and its active state tells SpTBXScanClick
  // that a scan is still waiting.
  FScanTimer.setSingleShot(false);
  TApplicationErrorHandler& errors = FDM.ErrorHandler();
  QObject::connect(&FScanTimer, &QTimer::timeout, this,
                   [this, &errors] { errors.Guard([this] { ScanTimerTimer(); }); });
  QObject::connect(FScanAction, &QAction::triggered, this,
                   [this, &errors] { errors.Guard([this] { SpTBXScanClick(); }); });
  QObject::connect(FCloseAction, &QAction::triggered, this,
                   [this, &errors] { errors.Guard([this] { SpTBXCloseClick(); }); });
  QObject::connect(FEntryGroup, &QButtonGroup::idToggled, this, [this, &errors](int id, bool checked) {
    // A change of choice toggles two buttons, the one unchecked and the one checked, and only the
    // second counts. Selections made by WriteItemIndex are skipped because it runs RgpHostsClick
    // itself.
    if (!checked || FSelecting) return;
    FItemIndex = id;
    errors.Guard([this, id] { RgpHostsClick(id); });
  });

  Retranslate();
  resize(420, 440);
}

TfrmHosts::~TfrmHosts() = default;

void TfrmHosts::Retranslate() {
  setWindowTitle(Q(T(u"frmHosts.Caption")));
  FCloseAction->setText(Q(T(u"frmHosts.Close")));
  FScanAction->setText(Q(T(u"frmHosts.Scan")));
  FRgpHosts->setTitle(Q(T(u"frmHosts.RgpHosts")));
  FNormally->setText(Q(T(u"frmHosts.Normally")));
  FNormallyText->setText(Q(T(u"frmHosts.NormallyText")));
  FParallel->setText(Q(T(u"frmHosts.Parallel")));
  FParallelText->setText(Q(T(u"frmHosts.ParallelText")));
  // Only entry 0 is translated text; the entries after it are host names and stay as they are.
  if (!FEntries.empty()) {
    FEntries[0] = FAllFromScan ? T(u"IDS_200") : T(u"frmHosts.All");
    FButtons[0]->setText(EntryCaption(FEntries[0], !FAllFromScan));
  }
}

// --- the host choice

QRadioButton* TfrmHosts::EntryButton(int32_t Index) const {
  if (Index < 0 || Index >= static_cast<int32_t>(FButtons.size())) return nullptr;
  return FButtons[static_cast<size_t>(Index)];
}

// Leaves the window without even entry 0 and does not touch the followed host, so the caller must
// append "All" again before it selects anything.
void TfrmHosts::ClearEntries() {
  for (QRadioButton* button : FButtons) {
    FEntryGroup->removeButton(button);
    delete button;
  }
  FButtons.clear();
  FEntries.clear();
  FItemIndex = -1;
}

void TfrmHosts::AppendEntry(const KString& text) {
  int32_t index = static_cast<int32_t>(FEntries.size());
  // The caption depends on FAllFromScan, so the flag must be set before entry 0 is appended.
  auto* button = new QRadioButton(EntryCaption(text, index == 0 && !FAllFromScan), FRgpHosts);
  button->setObjectName(QStringLiteral("RgpHostsEntry%1").arg(index));
  FEntryGroup->addButton(button, index);
  FEntryLayout->insertWidget(FEntryLayout->count() - 1, button);  // before the stretch
  FEntries.push_back(text);
  FButtons.push_back(button);
}

int32_t TfrmHosts::IndexOfHost(const KString& Host) const {
  // The search includes entry 0, so a host named like the "All" text yields 0; callers looking for
  // a real host have to treat 0 as not found.
  for (size_t index = 0; index < FEntries.size(); ++index)
    if (SameHost(FEntries[index], Host)) return static_cast<int32_t>(index);
  return -1;
}

int32_t TfrmHosts::AddHost(const KString& Host) {
  // Entry 0 is "All"; the hosts after it are bounded like the host list they come from.
  if (FEntries.size() > kMaxHosts || Host.size() > kMaxHostNameLength) {
    if (!FRefusalReported) {
      FRefusalReported = true;
      FDM.ErrorHandler().LogProblem(u"A DRCONFIG notification named a host beyond the " +
                                    kdb::FromUtf8(std::to_string(kMaxHosts)) +
                                    u" hosts of the host choice, or a name that is too long; it was refused "
                                    u"(reported once; later ones are refused without a word)");
    }
    return -1;
  }
  AppendEntry(Host);
  return static_cast<int32_t>(FEntries.size()) - 1;
}

void TfrmHosts::SelectHost(int32_t Index) {
  if (Index < 0 || Index >= static_cast<int32_t>(FEntries.size()))
    throw kdb::EListError("List index out of bounds (" + std::to_string(Index) + ")");
  WriteItemIndex(Index);
}

void TfrmHosts::WriteItemIndex(int32_t Index) {
  // Holds off the idToggled handler while the buttons change, so that the click work runs once, at
  // the end, even when the button was already checked and no signal comes.
  FSelecting = true;
  if (Index < 0) {
    // An exclusive group never unchecks its last button by itself.
    FEntryGroup->setExclusive(false);
    for (QRadioButton* button : FButtons) button->setChecked(false);
    FEntryGroup->setExclusive(true);
  } else {
    FButtons[static_cast<size_t>(Index)]->setChecked(true);
  }
  FSelecting = false;
  FItemIndex = Index < 0 ? -1 : Index;
  if (FItemIndex >= 0) RgpHostsClick(FItemIndex);
}

void TfrmHosts::RgpHostsClick(int32_t Index) {
  if (Index < 0 || Index >= static_cast<int32_t>(FEntries.size())) return;
  // An empty name means that every host is followed, so the text of "All" never gets into the
  // program state.
  FDM.State().SelectedHost = Index == 0 ? KString() : FEntries[static_cast<size_t>(Index)];
}

// --- showing, scanning and closing

void TfrmHosts::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  FDM.ErrorHandler().Guard([this] { FormShow(); });
}

void TfrmHosts::FormShow() {
  const KString& selected = FDM.State().SelectedHost;
  // A followed host that is not in the list gives -1: no button is checked, and because
  // RgpHostsClick is not run the followed host stays as it was.
  WriteItemIndex(selected.empty() ? 0 : IndexOfHost(selected));
}

void TfrmHosts::GetIPAddressesAndMasks() {
  // Without an address source the list is empty and is handled like a machine that has no
  // addresses.
  std::vector<TLocalAddress> addresses = FAddressSource ? FAddressSource() : std::vector<TLocalAddress>();
  FAddressMaskList = AddressMaskTexts(addresses);
  TLocalAddress source = ChooseBroadcastSource(addresses);
  FBroadcastAddress = GetBroadcastIP(source.Address, source.Mask);
}

void TfrmHosts::SpTBXScanClick() {
  ClearEntries();
  FAllFromScan = true;
  AppendEntry(T(u"IDS_200"));
  // Selecting "All" also clears the followed host, so from here until another choice is made the
  // program follows every host.
  WriteItemIndex(0);
  // Draws the shortened list now, since the event loop gets no turn until the address lookup and
  // the sending are done.
  repaint();

  // The machine's addresses are read at every scan: adapters come and go while it runs.
  GetIPAddressesAndMasks();
  if (FBroadcastAddress.empty()) {
    FDM.ErrorHandler().ShowMessage(T(u"frmHosts.NoBroadcast"));
  } else {
    Broadcast(FBroadcastAddress);
  }
  // The wait starts even when there was no broadcast address, so hosts heard earlier are still
  // listed. A second scan during the wait sends "HELLO" again but does not extend the running
  // interval. A failed send throws before this point and leaves timer and cursor alone.
  if (!FScanTimer.isActive()) {
    setCursor(Qt::WaitCursor);
    FScanTimer.start();
  }
}

void TfrmHosts::Broadcast(const KString& address) {
  // The socket is made at the first broadcast and kept for later scans.
  if (!FUDPClient) FUDPClient = std::make_unique<QUdpSocket>();
  static const QByteArray hello = QByteArrayLiteral("HELLO");
  qint64 sent = FUDPClient->writeDatagram(hello, QHostAddress(Q(address)), kControlReplyPort);
  // writeDatagram returns -1 on failure, which differs from the 5 bytes of "HELLO" and so raises
  // the error; the Guard around the click reports it.
  if (sent != hello.size())
    throw kdb::ESocketError("Could not send \"HELLO\" to " + kdb::ToUtf8(address) + ":" +
                            std::to_string(kControlReplyPort) + ": " +
                            FUDPClient->errorString().toStdString());
}

void TfrmHosts::ScanTimerTimer() {
  if (FHostList != nullptr) {
    // A host a "DRCONFIG" notification added since the scan is not listed twice.
    for (const KString& host : FHostList->Items())
      if (IndexOfHost(host) <= 0) AppendEntry(host);
  }
  FScanTimer.stop();
  const KString& selected = FDM.State().SelectedHost;
  // The scan cleared the followed host, so a name here was chosen during the wait, by the operator
  // or a notification, and is selected again now that the list is complete.
  if (!selected.empty()) WriteItemIndex(IndexOfHost(selected));
  // If that host is not listed, the index is -1 and the choice falls back to "All", which clears
  // the followed host; an index of 0 just selects "All" again.
  if (FItemIndex <= 0) WriteItemIndex(0);
  unsetCursor();
}

void TfrmHosts::SpTBXCloseClick() {
  close();
}

}  // namespace tidewell
