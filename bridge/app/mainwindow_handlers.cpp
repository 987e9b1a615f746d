// Main window: creation and close, the road's owner, the import's view, and the handlers of
// the operator's controls.
#include <QAbstractButton>
#include <QAction>
#include <QButtonGroup>
#include <QCloseEvent>
#include <QFocusEvent>
#include <QGuiApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProcess>
#include <QScreen>
#include <QSpinBox>
#include <QTableView>

#include "bridge/app/languages.h"
#include "bridge/app/mainwindow.h"
#include "bridge/app/qtext.h"
#include "platform/dataset/db.h"
#include "platform/os/oswholefile.h"
#include "platform/rtl/formatnum.h"

namespace tidewell {

namespace {

bool FileExists(const KString& path) {
  return kdb::os::IsRegularFile(path);
}

// The private-port information, fixed English.
const KString kPrivatePortText =
    u"You are using a Private socket port and it is suggested that you should change to using a Dynamic one "
    u"instead.\n\r\n\rThis is not urgent but please read the Help topic \"Changing Socket Port\" for "
    u"information on how to do this.";

// What the test button writes into every message row.
constexpr KStringView kTestRow = u"1 2 3 4 5 6 7 8 9";

}  // namespace

// --- creation and close

bool TfrmMain::FormCreate() {
  TApplicationErrorHandler& errors = FDM.ErrorHandler();
  TProgramState& state = FDM.State();
  try {
    state.CurrentSBMode = 0;
    state.DisplayMode = 0;
    state.ScoreboardStyle = 0;
    FDetails = false;
    FTransferFile = TransferFilePath(state);
    FRoad = std::make_unique<TNotificationRoad>(*this, FTransferClient, FTransferFile.string(),
                                                state.TransferIdle);
    FHosts->WriteHostList(&FRoad->HostList());
    if (FTimings.Active()) {
      FRoad->OnQueued = [this](const KString& entry, TRoadTimings::TTimePoint received) {
        FTimings.Queued(entry, received);
      };
      FRoad->OnTaken = [this](const KString& entry) { FTimings.Taken(entry); };
      FDM.TCPClient().OnPageWritten = [this](uint64_t page) { FTimings.PageWritten(page); };
    }

    FUDPServer.WriteDefaultPort(kNotificationPort);
    FUDPServer.OnUDPRead = [this](const TBytes& data, const TPeerAddress& peer) {
      FRoad->UDPServerUDPRead(data, peer);
    };
    FUDPServer.OnException = [&errors](std::exception_ptr failure) { errors.HandleException(failure); };
    FUDPServer.WriteActive(true);

    FUpdateTimer.setInterval(
        UsableInteger(FDM.Settings(), kSettingsSection, u"TimerInterval").value_or(kDefaultTimerInterval));
    FUpdateTimer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&FUpdateTimer, &QTimer::timeout, this,
                     [this] { Guarded([this] { FRoad->UpdateTimerTimer(); }); });

    FDiveLabel->clear();
    FRankLabel->clear();
    ShowScoreboardStyle(state.ScoreboardStyle);
    setWindowTitle(QStringLiteral("Tidewell v ") + Q(FDM.VersionText()));
    DoLanguage();
    // The half-point control knows entries 0 and 1 only; anything else keeps the language's,
    // which is written back.
    if (std::optional<int32_t> half = UsableInteger(FDM.Settings(), kSettingsSection, u"Half")) {
      SelectRadio(*FRgHalf, *half);
    } else if (FDM.Settings().ValueExists(kSettingsSection, u"Half")) {
      FDM.WriteSettings([this](kdb::TIniFile& settings) {
        settings.WriteInteger(kSettingsSection, u"Half", FDM.State().HalfDecimal ? 1 : 0);
      });
    }

    int32_t port = FDM.TCPClient().ReadPort();
    FEdit1->setText(Q(FDM.TCPClient().ReadHost()));
    FEdit2->setText(QString::number(port));
    FCreated = true;
    CheckFormSize();
    if (QScreen* screen = QGuiApplication::primaryScreen())
      move(screen->availableGeometry().center() - QPoint(width() / 2, height() / 2));
    if (port < kFirstDynamicPort) errors.ShowMessage(kPrivatePortText);
  } catch (...) {
    errors.HandleException(std::current_exception());
    FUDPServer.WriteActive(false);
    FCreated = false;
    return false;
  }
  return true;
}

void TfrmMain::FormClose() {
  if (!FCreated) return;
  FCreated = false;
  FUDPServer.WriteActive(false);
  FUpdateTimer.stop();
  FHosts->ScanTimer().stop();
  // The program is closing: what is still reported goes to the log, no dialog holds it up.
  FDM.ErrorHandler().WriteShowDialogs(false);
  FRoad->AbandonTransfer();
  if (FImport.Abandon())
    FDM.ErrorHandler().LogProblem(u"The import of the transfer file was abandoned: the program is closing");
  FDM.TCPClient().OnPageWritten = nullptr;
  FDM.TCPClient().AbandonAll();
  FDM.WriteSettings([this](kdb::TIniFile& settings) {
    settings.WriteInteger(kSettingsSection, u"Half", FDM.State().HalfDecimal ? 1 : 0);
    settings.WriteInteger(kSettingsSection, u"TimerInterval", FUpdateTimer.interval());
  });
}

void TfrmMain::closeEvent(QCloseEvent* event) {
  FormClose();
  event->accept();
}

// --- the road's owner and the import's view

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

void TfrmMain::DoUpdate(TBytes file, TImportDone done) {
  const uint64_t firstPage = FDM.TCPClient().ReadLastQueued();
  // A small file is imported and its pages made before Start returns: the grid follows the
  // record's last place then, without a posted call's wake-up of the event loop. An import
  // that goes on in slices has the grid follow from the loop, between them, as always.
  FFollowHeld = true;
  auto release = [this] {
    FFollowHeld = false;
    if (!std::exchange(FFollowMissed, false)) return;
    if (FImport.Busy()) {
      RequestFollow();
    } else if (!FFollowPending) {
      FollowCurrentRow();
    }
  };
  try {
    if (FDM.TablesToReopen()) FDM.ReopenWorkingTables();
    FImport.Start(FTransferFile, std::move(file), FDM.DM().DecimalSeparator(),
                  [this, firstPage, done = std::move(done)](std::exception_ptr failure) {
                    if (failure) {
                      FTimings.Abandoned();
                      // Reported between the close of the working tables and their reopening.
                      if (FDM.CloseAfterFailure(failure)) {
                        FUpdater.ForgetTables();
                        done(std::move(failure));
                        FDM.ReopenAfterFailure();
                        return;
                      }
                    } else {
                      FTimings.Imported(firstPage, FDM.TCPClient().ReadLastQueued());
                    }
                    done(std::move(failure));
                  });
  } catch (...) {
    release();
    throw;
  }
  release();
}

void TfrmMain::DoConfiguration(const KString& Msg) {
  FUpdater.DoConfiguration(Msg);
}

void TfrmMain::ReportFailure(std::exception_ptr failure) {
  FDM.ErrorHandler().HandleException(std::move(failure));
}

void TfrmMain::ReportDropped(const KString& text) {
  FDM.ErrorHandler().LogProblem(text);
}

void TfrmMain::ShowScoreboardStyle(int32_t Style) {
  SelectRadio(*FRgpStyle, Style >= 0 && Style <= 2 ? Style : -1);
}

void TfrmMain::ShowDiveLabel(const KString& Text) {
  const QString text = Q(Text);
  if (FDiveLabel->text() == text) return;
  FDiveLabel->setText(text);
  FitStatusLine();
}

void TfrmMain::ShowRankLabel(const KString& Text) {
  const QString text = Q(Text);
  if (FRankLabel->text() == text) return;
  FRankLabel->setText(text);
  FitStatusLine();
}

void TfrmMain::ShowModeLabel(const KString& Text) {
  // Every write of the label comes here once a page name was shown: the label still holds the
  // text set last.
  if (FModeFromImport && Text == FModeLabelText) return;
  FModeFromImport = true;
  FModeLabelText = Text;
  const QString text = Q(Text);
  if (FModeLabel->text() == text) return;
  FModeLabel->setText(text);
  FitStatusLine();
}

void TfrmMain::SetRoundColumnWidth(int32_t Width) {
  // Every import sets the width: only a change costs the grid a new layout.
  const int32_t scaled = Width <= 0 ? 0 : ScaleDimension(Width);
  if (Width == FRoundColumnWidth && scaled == FRoundColumnShown) return;
  FRoundColumnWidth = Width;
  FRoundColumnShown = scaled;
  int column = FGridModel->ColumnOf(u"Round");
  if (Width <= 0) {
    FGrid->setColumnHidden(column, true);
  } else {
    FGrid->setColumnHidden(column, false);
    FGrid->setColumnWidth(column, ScaleDimension(Width));
    FitGridColumns();  // the title decides when the screen's width would clip it
  }
}

// --- radio groups

void TfrmMain::SelectRadio(QButtonGroup& group, int32_t index) {
  QAbstractButton* button = group.button(index);
  if (button == nullptr) {
    // An exclusive group never unchecks its last button by itself.
    group.setExclusive(false);
    for (QAbstractButton* each : group.buttons()) each->setChecked(false);
    group.setExclusive(true);
    return;
  }
  button->setChecked(true);
  if (&group == FRgpStyle) {
    RgpStyleClick(index);
  } else if (&group == FRgHalf) {
    RgHalfClick(index);
  } else if (&group == FRgCodePage) {
    RgCodePageClick(index);
  }
}

void TfrmMain::SelectCodePage(int32_t codePage) {
  SelectRadio(*FRgCodePage, CodePageEntry(codePage));
}

void TfrmMain::RgCodePageClick(int32_t Index) {
  if (Index < 0 || Index >= static_cast<int32_t>(kCodePageEntries.size())) return;
  FDM.State().CodePage = kCodePageEntries[static_cast<size_t>(Index)];
}

void TfrmMain::RgHalfClick(int32_t Index) {
  if (Index == 0 || Index == 1) FDM.DM().SetHalfPoint(Index);
}

void TfrmMain::RgpStyleClick(int32_t Index) {
  if (Index >= 0 && Index <= 2) FDM.State().ScoreboardStyle = Index;
}

void TfrmMain::SeScrollRowsChange(int32_t Value) {
  FDM.State().RowsPerPage = Value;
}

// --- languages

void TfrmMain::ApplyLanguageSettings(int32_t language, bool fromMenu) {
  TLanguageSettings settings = LanguageSettings(language, fromMenu, FDM.State().ExeFolder, FileExists);
  FDM.State().HelpFile = settings.HelpFile;
  FDM.State().CodePage = settings.CodePage;
  SelectRadio(*FRgHalf, settings.HalfEntry);
}

void TfrmMain::DoLanguage() {
  TProgramState& state = FDM.State();
  ApplyLanguageSettings(0, false);
  FLanguageItems[0]->setChecked(true);
  // A mask longer than the menu counts by its first characters.
  size_t count = std::min(state.LanguageMask.size(), FLanguageItems.size());
  for (size_t index = 0; index < count; ++index) {
    int32_t language = static_cast<int32_t>(index + 1);
    FLanguageItems[index]->setEnabled(state.LanguageMask[index] == u'1');
    if (language == state.LanguageIndex) {
      ApplyLanguageSettings(language, false);
      FLanguageItems[index]->setChecked(true);
    }
  }
  SelectCodePage(state.CodePage);
}

void TfrmMain::Lang1Click(int32_t Tag) {
  if (Tag < 1 || Tag > static_cast<int32_t>(FLanguageItems.size())) return;
  FDM.State().LanguageIndex = Tag;
  FLanguageItems[static_cast<size_t>(Tag - 1)]->setChecked(true);
  // The data module reloads its penalty texts when the language really changes.
  FDM.Translations().WriteActiveLanguage(Tag);
  Retranslate();
  ApplyLanguageSettings(Tag, true);
  SelectCodePage(FDM.State().CodePage);
  // Texts of another length may need another size.
  CheckFormSize();
  KeepOnScreen();
}

void TfrmMain::LangXClick() {
  FDM.ErrorHandler().ShowMessage(T(u"IDS_309") + u"\r\n" + T(u"IDS_310"));
}

// --- scoreboard connection

bool TfrmMain::eventFilter(QObject* watched, QEvent* event) {
  // Only a move to another control leaves an edit: not a menu opening over it, nor another
  // window taking the focus. Return applies the edit as leaving it does.
  auto* focus = event->type() == QEvent::FocusOut ? static_cast<QFocusEvent*>(event) : nullptr;
  auto* key = event->type() == QEvent::KeyPress ? static_cast<QKeyEvent*>(event) : nullptr;
  const bool leaves = focus != nullptr && focus->reason() != Qt::PopupFocusReason &&
                      focus->reason() != Qt::ActiveWindowFocusReason;
  const bool returned = key != nullptr && (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter);
  if (FCreated && (leaves || returned)) {
    if (watched == FEdit1) {
      Guarded([this] { Edit1Exit(); });
    } else if (watched == FEdit2) {
      Guarded([this] { Edit2Exit(); });
    }
  }
  return QMainWindow::eventFilter(watched, event);
}

void TfrmMain::Edit1Exit() {
  TScoreboardClient& client = FDM.TCPClient();
  if (client.Connected()) client.Disconnect();
  client.WriteHost(FEdit1->text().toStdU16String());
  FDM.WriteSettings(
      [&](kdb::TIniFile& settings) { settings.WriteString(kSettingsSection, u"Host", client.ReadHost()); });
}

void TfrmMain::Edit2Exit() {
  TScoreboardClient& client = FDM.TCPClient();
  KString text = FEdit2->text().toStdU16String();
  int32_t port = 0;
  if (!kdb::TryStrToInt(text, port) || port < 1 || port > 65535) {
    // The previous port stays, in the client, the settings and the edit.
    KString previous = kdb::IntToStr(client.ReadPort());
    FEdit2->setText(Q(previous));
    FDM.ErrorHandler().ShowMessage(kdb::FormatMessage(T(u"frmMain.BadPort"), {text, previous}));
    return;
  }
  if (client.Connected()) client.Disconnect();
  client.WritePort(port);
  FEdit2->setText(QString::number(port));
  FDM.WriteSettings(
      [port](kdb::TIniFile& settings) { settings.WriteInteger(kSettingsSection, u"Port", port); });
}

// --- toolbar

void TfrmMain::SpTBXExitClick() {
  close();
}

void TfrmMain::SpTBXTestClick() {
  TDM& dm = FDM.DM();
  dm.ChangeTemplate(6);
  kdb::TDataSet& scoreB = dm.ScoreBTable();
  scoreB.Edit();  // inserts the record when the table has none yet
  try {
    for (int row = 1; row <= 8; ++row) scoreB.FieldByName(u"M" + kdb::IntToStr(row))->WriteAsString(kTestRow);
    scoreB.Post();
  } catch (...) {
    scoreB.Cancel();
    throw;
  }
  ShowModeLabel(T(u"IDS_305"));
  dm.SendMessageData();
  FDM.State().DisplayMode = 6;
}

void TfrmMain::SendOverlay(int32_t mode) {
  FDM.DM().ChangeTemplate(mode);
}

void TfrmMain::SubMenuBlankClick() {
  SendOverlay(7);
}
void TfrmMain::SubMenuMessageClick() {
  SendOverlay(6);
}
void TfrmMain::SubMenuStartListClick() {
  SendOverlay(3);
}
void TfrmMain::SubMenuRankListClick() {
  SendOverlay(5);
}
void TfrmMain::SubMenuDiveClick() {
  SendOverlay(1);
}
void TfrmMain::SubMenuSynchroClick() {
  SendOverlay(2);
}
void TfrmMain::SubMenuJudgeListClick() {
  SendOverlay(4);
}

void TfrmMain::SpTBXHostsClick() {
  FHosts->exec();
}

void TfrmMain::SpTBXDetailsClick() {
  const QPoint place = pos();
  FDetails = !FDetails;
  if (auto* details = findChild<QAction*>(QStringLiteral("SpTBXDetails"))) details->setChecked(FDetails);
  FRecordPanel->setVisible(FDetails);
  FGridPanel->setVisible(FDetails);
  CheckFormSize();
  if (FDetails) {
    FPlaceBeforeDetails = place;
    FPlacedAt = place;
  } else {
    // Back where the details found the window, unless the operator has moved it since.
    if (FPlaceBeforeDetails && place == FPlacedAt) move(*FPlaceBeforeDetails);
    FPlaceBeforeDetails.reset();
  }
  KeepOnScreen();
}

void TfrmMain::SpTBXIPsClick() {
  FLbxIPs->clear();
  std::vector<TLocalAddress> addresses = FAddressSource ? FAddressSource() : std::vector<TLocalAddress>();
  if (addresses.empty()) FLbxIPs->addItem(Q(T(u"frmMain.NoConnection")));
  for (const TLocalAddress& address : addresses) FLbxIPs->addItem(Q(address.Address));
  FLbxIPs->addItem(Q(T(u"frmMain.ClickToHide")));
  FLbxIPs->show();
  FLbxIPs->raise();
}

void TfrmMain::LbxIPsClick() {
  FLbxIPs->hide();
}

void TfrmMain::SpTBXHelpClick() {
  const KString& helpFile = FDM.State().HelpFile;
  if (!FileExists(helpFile)) {
    FDM.ErrorHandler().ShowMessage(kdb::FormatMessage(T(u"frmMain.HelpMissing"), {helpFile}));
    return;
  }
  if (!QProcess::startDetached(Q(helpFile), {}))
    FDM.ErrorHandler().ShowMessage(kdb::FormatMessage(T(u"frmMain.HelpFailed"), {helpFile}));
}

}  // namespace tidewell
