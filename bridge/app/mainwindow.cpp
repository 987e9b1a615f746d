// Main window: its controls, their texts in the active language, and its size.
#include "bridge/app/mainwindow.h"

#include <QAction>
#include <QActionGroup>
#include <QButtonGroup>
#include <QCoreApplication>
#include <QEvent>
#include <QGridLayout>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QScreen>
#include <QSpinBox>
#include <QTableView>
#include <QToolBar>
#include <QToolButton>

#include <algorithm>
#include <utility>

#include "bridge/app/languages.h"
#include "bridge/app/qtext.h"

namespace tidewell {

namespace {

// The fields of the scoreboard record the details show, with their caption ids.
struct TRecordLabel {
  KStringView Field;
  KStringView Caption;
};
constexpr TRecordLabel kRecordLabels[] = {
    {u"Tariff", u"frmMain.LblTariff"},
    {u"Board", u"frmMain.LblBoard"},
    {u"Points", u"frmMain.LblPoints"},
    {u"CumPoints", u"frmMain.LblCumPoints"},
    {u"Jdgs", u"frmMain.LblJdgs"},
    {u"EStart", u"frmMain.LblEStart"},
    {u"ERound", u"frmMain.LblERound"},
    {u"NoOfRounds", u"frmMain.LblNoOfRounds"},
    {u"NoOfDivers", u"frmMain.LblNoOfDivers"},
};
constexpr KStringView kJudgeCaptions[] = {
    u"frmMain.LblJ1", u"frmMain.LblJ2",  u"frmMain.LblJ3",  u"frmMain.LblJ4",
    u"frmMain.LblJ5", u"frmMain.LblJ6",  u"frmMain.LblJ7",  u"frmMain.LblJ8",
    u"frmMain.LblJ9", u"frmMain.LblJ10", u"frmMain.LblJ11",
};

// A label of a value: room for a short value even while empty, and never narrower than its
// text (an explicit minimum width would let the layout cut a longer text).
class TValueLabel final : public QLabel {
 public:
  using QLabel::QLabel;
  QSize minimumSizeHint() const override { return AtLeastValueWidth(QLabel::minimumSizeHint()); }
  QSize sizeHint() const override { return AtLeastValueWidth(QLabel::sizeHint()); }

 private:
  static QSize AtLeastValueWidth(QSize hint) {
    hint.setWidth(std::max(hint.width(), 40));
    return hint;
  }
};

// The ranking grid's columns: field and title id.
constexpr std::pair<KStringView, KStringView> kGridColumns[] = {
    {u"Place", u"frmMain.ColRank"},       {u"Score", u"frmMain.ColScore"}, {u"Name", u"frmMain.ColName"},
    {u"StartOrder", u"frmMain.ColStart"}, {u"Round", u"frmMain.ColRound"}, {u"TCode", u"frmMain.ColTeam"},
};

// Layout requests climb one level of nesting per round of posted events (a radio button's new
// text reaches its group box, then the panel, then the window), and a round leaves what it
// posts itself to the next: handled to the top, the sizes read next are current.
void SettleLayouts() {
  constexpr int kLayoutLevels = 6;
  for (int level = 0; level < kLayoutLevels; ++level)
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
}

}  // namespace

TfrmMain::TfrmMain(TDataModule& dm)
    : FDM(dm), FHosts(std::make_unique<TfrmHosts>(dm, this)), FUpdater(dm.DM(), *this, *FHosts) {
  setObjectName(QStringLiteral("frmMain"));
  CreateToolBar();
  auto* central = new QWidget(this);
  FPanels = new QGridLayout(central);
  FPanels->setContentsMargins(0, 0, 0, 0);
  FPanels->setSpacing(0);
  FBasicPanel = CreateBasicPanel();
  FRecordPanel = CreateRecordPanel();
  FGridPanel = CreateGridPanel();
  FPanels->addWidget(FBasicPanel, 0, 0, Qt::AlignTop | Qt::AlignLeft);
  FPanels->setColumnStretch(1, 1);
  ArrangeDetails(false);
  setCentralWidget(central);
  FRecordPanel->hide();
  FGridPanel->hide();
  Retranslate();
  CheckFormSize();
}

TfrmMain::~TfrmMain() {
  FormClose();
}

void TfrmMain::AddText(KStringView id, std::function<void(const QString&)> apply) {
  FTexts.push_back(TTranslatedText{id, std::move(apply)});
}

void TfrmMain::Retranslate() {
  for (const TTranslatedText& text : FTexts) text.Apply(Q(T(text.Id)));
  if (!FModeFromImport) FModeLabel->setText(Q(T(u"frmMain.ModeBasic")));
  for (size_t column = 0; column < std::size(kGridColumns); ++column)
    FGridModel->WriteTitle(static_cast<int32_t>(column), T(kGridColumns[column].second));
  FitGridColumns();
  FHosts->Retranslate();
}

// --- construction

void TfrmMain::CreateToolBar() {
  QToolBar* bar = addToolBar(QStringLiteral("Tools"));
  FToolBar = bar;
  bar->setObjectName(QStringLiteral("SpTBXToolbar"));
  bar->setMovable(false);
  bar->setFloatable(false);
  bar->setToolButtonStyle(Qt::ToolButtonTextOnly);
  bar->setContextMenuPolicy(Qt::PreventContextMenu);

  auto action = [this](QWidget* owner, const char* name, KStringView id, void (TfrmMain::*handler)()) {
    auto* item = new QAction(this);
    item->setObjectName(QString::fromLatin1(name));
    AddText(id, [item](const QString& text) { item->setText(text); });
    QObject::connect(item, &QAction::triggered, this,
                     [this, handler] { Guarded([this, handler] { (this->*handler)(); }); });
    owner->addAction(item);
    return item;
  };

  action(bar, "SpTBXExit", u"frmMain.Exit", &TfrmMain::SpTBXExitClick);
  action(bar, "SpTBXTest", u"frmMain.Test", &TfrmMain::SpTBXTestClick);

  FOverlayMenu = new QMenu(this);
  FOverlayMenu->setObjectName(QStringLiteral("SpTBXOverlayMenu"));
  action(FOverlayMenu, "SubMenuBlank", u"frmMain.Blank", &TfrmMain::SubMenuBlankClick);
  action(FOverlayMenu, "SubMenuMessage", u"frmMain.Message", &TfrmMain::SubMenuMessageClick);
  action(FOverlayMenu, "SubMenuStartList", u"frmMain.StartList", &TfrmMain::SubMenuStartListClick);
  action(FOverlayMenu, "SubMenuRankList", u"frmMain.RankList", &TfrmMain::SubMenuRankListClick);
  action(FOverlayMenu, "SubMenuDive", u"frmMain.Dive", &TfrmMain::SubMenuDiveClick);
  action(FOverlayMenu, "SubMenuSynchro", u"frmMain.Synchro", &TfrmMain::SubMenuSynchroClick);
  action(FOverlayMenu, "SubMenuJudgeList", u"frmMain.JudgeList", &TfrmMain::SubMenuJudgeListClick);
  FOverlayButton = new QToolButton(bar);
  FOverlayButton->setObjectName(QStringLiteral("SpTBXOverlay"));
  FOverlayButton->setMenu(FOverlayMenu);
  FOverlayButton->setPopupMode(QToolButton::InstantPopup);
  AddText(u"frmMain.Overlay", [this](const QString& text) { FOverlayButton->setText(text); });
  bar->addWidget(FOverlayButton);

  action(bar, "SpTBXHosts", u"frmMain.Hosts", &TfrmMain::SpTBXHostsClick);
  QAction* details = action(bar, "SpTBXDetails", u"frmMain.Details", &TfrmMain::SpTBXDetailsClick);
  details->setCheckable(true);

  // Language items: item n has tag n and is language n; one is checked, the active one.
  FLanguageMenu = new QMenu(this);
  FLanguageMenu->setObjectName(QStringLiteral("SpTBXLanguageMenu"));
  FLanguageGroup = new QActionGroup(this);
  FLanguageGroup->setExclusive(true);
  for (size_t index = 0; index < kLanguageItems.size(); ++index) {
    auto* item = new QAction(Q(kLanguageItems[index].Caption), FLanguageGroup);
    int32_t tag = static_cast<int32_t>(index + 1);
    item->setObjectName(QStringLiteral("Lang%1").arg(tag));
    item->setData(tag);
    item->setCheckable(true);
    QObject::connect(item, &QAction::triggered, this,
                     [this, tag] { Guarded([this, tag] { Lang1Click(tag); }); });
    FLanguageMenu->addAction(item);
    FLanguageItems[index] = item;
  }
  FLanguageMenu->addSeparator();
  action(FLanguageMenu, "LangX", u"frmMain.YourLanguage", &TfrmMain::LangXClick);
  FLanguageButton = new QToolButton(bar);
  FLanguageButton->setObjectName(QStringLiteral("SpTBXLanguage"));
  FLanguageButton->setMenu(FLanguageMenu);
  FLanguageButton->setPopupMode(QToolButton::InstantPopup);
  AddText(u"frmMain.Language", [this](const QString& text) { FLanguageButton->setText(text); });
  bar->addWidget(FLanguageButton);

  action(bar, "SpTBXIPs", u"frmMain.IPs", &TfrmMain::SpTBXIPsClick);
  action(bar, "SpTBXHelp", u"frmMain.Help", &TfrmMain::SpTBXHelpClick);
}

QWidget* TfrmMain::CreateBasicPanel() {
  auto* panel = new QWidget(this);
  panel->setObjectName(QStringLiteral("BasicPanel"));
  auto* layout = new QVBoxLayout(panel);

  auto caption = [this](QWidget* parent, KStringView id) {
    auto* label = new QLabel(parent);
    AddText(id, [label](const QString& text) { label->setText(text); });
    return label;
  };
  auto value = [](QWidget* parent, const char* name) {
    auto* label = new TValueLabel(parent);
    label->setObjectName(QString::fromLatin1(name));
    QFont font = label->font();
    font.setBold(true);
    label->setFont(font);
    return label;
  };
  auto* status = new QHBoxLayout();
  status->addWidget(caption(panel, u"frmMain.LblMode"));
  FModeLabel = value(panel, "LblModeValue");
  status->addWidget(FModeLabel);
  status->addSpacing(12);
  status->addWidget(caption(panel, u"frmMain.LblDive"));
  FDiveLabel = value(panel, "LblDiveValue");
  AddText(u"frmMain.DiveNA", [this](const QString& text) {
    if (!FCreated) FDiveLabel->setText(text);
  });
  status->addWidget(FDiveLabel);
  status->addSpacing(12);
  status->addWidget(caption(panel, u"frmMain.LblRank"));
  FRankLabel = value(panel, "LblRankValue");
  status->addWidget(FRankLabel);
  status->addStretch(1);
  layout->addLayout(status);

  auto* columns = new QHBoxLayout();
  // Scoreboard connection and rows per page.
  auto* connection = new QVBoxLayout();
  connection->addWidget(caption(panel, u"frmMain.LblHost"));
  FEdit1 = new QLineEdit(panel);
  FEdit1->setObjectName(QStringLiteral("Edit1"));
  AddText(u"frmMain.HostHint", [this](const QString& text) { FEdit1->setPlaceholderText(text); });
  connection->addWidget(FEdit1);
  connection->addWidget(caption(panel, u"frmMain.LblPort"));
  FEdit2 = new QLineEdit(panel);
  FEdit2->setObjectName(QStringLiteral("Edit2"));
  FEdit2->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), FEdit2));
  AddText(u"frmMain.PortHint", [this](const QString& text) { FEdit2->setPlaceholderText(text); });
  connection->addWidget(FEdit2);
  connection->addWidget(caption(panel, u"frmMain.LblScroll"));
  FSeScrollRows = new QSpinBox(panel);
  FSeScrollRows->setObjectName(QStringLiteral("SeScrollRows"));
  FSeScrollRows->setRange(4, 10);
  FSeScrollRows->setValue(FDM.State().RowsPerPage);
  QObject::connect(FSeScrollRows, &QSpinBox::valueChanged, this,
                   [this](int rows) { Guarded([this, rows] { SeScrollRowsChange(rows); }); });
  connection->addWidget(FSeScrollRows);
  connection->addStretch(1);
  columns->addLayout(connection, 1);

  // A radio group: a titled box of entries, each running handler(entry) when the operator
  // clicks it.
  auto radioGroup = [this, panel](const char* name, KStringView titleId,
                                  std::initializer_list<KStringView> entryIds,
                                  void (TfrmMain::*handler)(int32_t), int columnCount) {
    auto* box = new QGroupBox(panel);
    box->setObjectName(QString::fromLatin1(name));
    AddText(titleId, [box](const QString& text) { box->setTitle(text); });
    auto* grid = new QGridLayout(box);
    auto* group = new QButtonGroup(box);
    group->setExclusive(true);
    int entry = 0;
    int rows = (static_cast<int>(entryIds.size()) + columnCount - 1) / columnCount;
    for (KStringView id : entryIds) {
      auto* button = new QRadioButton(box);
      button->setObjectName(QStringLiteral("%1%2").arg(QString::fromLatin1(name)).arg(entry));
      AddText(id, [button](const QString& text) { button->setText(text); });
      group->addButton(button, entry);
      grid->addWidget(button, entry % rows, entry / rows);
      ++entry;
    }
    QObject::connect(group, &QButtonGroup::idClicked, this, [this, handler](int index) {
      Guarded([this, handler, index] { (this->*handler)(index); });
    });
    return std::pair{box, group};
  };

  auto* choices = new QVBoxLayout();
  auto [styleBox, styleGroup] =
      radioGroup("RgpStyle", u"frmMain.RgpStyle", {u"frmMain.Style0", u"frmMain.Style1", u"frmMain.Style2"},
                 &TfrmMain::RgpStyleClick, 1);
  FRgpStyle = styleGroup;
  choices->addWidget(styleBox);
  auto [halfBox, halfGroup] = radioGroup("RgHalf", u"frmMain.RgHalf", {u"frmMain.Half0", u"frmMain.Half1"},
                                         &TfrmMain::RgHalfClick, 1);
  FRgHalf = halfGroup;
  choices->addWidget(halfBox);
  choices->addStretch(1);
  columns->addLayout(choices, 1);

  auto [codePageBox, codePageGroup] =
      radioGroup("RgCodePage", u"frmMain.RgCodePage",
                 {u"frmMain.CodePage0", u"frmMain.CodePage1", u"frmMain.CodePage2", u"frmMain.CodePage3",
                  u"frmMain.CodePage4", u"frmMain.CodePage5", u"frmMain.CodePage6"},
                 &TfrmMain::RgCodePageClick, 1);
  FRgCodePage = codePageGroup;
  auto* codePages = new QVBoxLayout();
  codePages->addWidget(codePageBox);
  codePages->addStretch(1);
  columns->addLayout(codePages, 1);
  layout->addLayout(columns);
  layout->addStretch(1);

  // The address list lies over the panel while it is shown.
  FLbxIPs = new QListWidget(panel);
  FLbxIPs->setObjectName(QStringLiteral("LbxIPs"));
  FLbxIPs->hide();
  QObject::connect(FLbxIPs, &QListWidget::itemClicked, this, [this] { Guarded([this] { LbxIPsClick(); }); });

  // Edits take effect when the operator leaves them.
  for (QLineEdit* edit : {FEdit1, FEdit2}) edit->installEventFilter(this);
  return panel;
}

QWidget* TfrmMain::CreateRecordPanel() {
  auto* panel = new QWidget(this);
  panel->setObjectName(QStringLiteral("RecordPanel"));
  auto* layout = new QGridLayout(panel);
  layout->setHorizontalSpacing(12);
  kdb::TDataSource& source = FDM.DM().ScoreBDS();
  auto addPair = [&](int row, int column, KStringView captionId, KStringView field) {
    auto* captionLabel = new QLabel(panel);
    AddText(captionId, [captionLabel](const QString& text) { captionLabel->setText(text); });
    auto* valueLabel = new TDBText(source, KString(field), panel);
    valueLabel->setObjectName(QStringLiteral("DB") + Q(field));
    valueLabel->setMinimumWidth(48);
    layout->addWidget(captionLabel, row, column * 2);
    layout->addWidget(valueLabel, row, column * 2 + 1);
  };
  int row = 0;
  for (const TRecordLabel& label : kRecordLabels) addPair(row++, 0, label.Caption, label.Field);
  row = 0;
  for (size_t judge = 0; judge < std::size(kJudgeCaptions); ++judge) {
    KString field = u"J" + kdb::FromUtf8(std::to_string(judge + 1));
    addPair(row++, 1, kJudgeCaptions[judge], field);
  }
  layout->setColumnStretch(4, 1);
  layout->setRowStretch(row, 1);
  return panel;
}

QWidget* TfrmMain::CreateGridPanel() {
  auto* panel = new QWidget(this);
  panel->setObjectName(QStringLiteral("GridPanel"));
  auto* layout = new QVBoxLayout(panel);
  std::vector<TGridColumn> columns;
  for (const auto& [field, titleId] : kGridColumns) columns.push_back(TGridColumn{KString(field), KString()});
  FGridModel = new TDBGridModel(FDM.DM().TempResDS(), std::move(columns), kGridWindowRows, this);
  FGrid = new QTableView(panel);
  FGrid->setObjectName(QStringLiteral("DBGrid1"));
  FGrid->setHorizontalHeader(new TGridHeader(Qt::Horizontal, FGrid));
  FGrid->setVerticalHeader(new TGridHeader(Qt::Vertical, FGrid));
  FGrid->setModel(FGridModel);
  FGrid->setEditTriggers(QAbstractItemView::NoEditTriggers);
  // The grid follows the table's current record; the operator reads it, never moves it.
  FGrid->setSelectionBehavior(QAbstractItemView::SelectRows);
  FGrid->setSelectionMode(QAbstractItemView::NoSelection);
  FGrid->setFocusPolicy(Qt::NoFocus);
  FGrid->horizontalHeader()->setSectionResizeMode(FGridModel->ColumnOf(u"Name"), QHeaderView::Stretch);
  FGrid->verticalHeader()->setDefaultSectionSize(FGrid->fontMetrics().height() + 6);
  // An import and its page move the current record many times; the grid follows once, from
  // the event loop, after them.
  FGridModel->OnCurrentRowChanged = [this] {
    if (FFollowHeld) {
      FFollowMissed = true;
      return;
    }
    RequestFollow();
  };
  layout->addWidget(FGrid);
  return panel;
}

void TfrmMain::FitGridColumns() {
  QHeaderView* header = FGrid->horizontalHeader();
  for (int column = 0; column < FGridModel->columnCount(); ++column) {
    if (FGrid->isColumnHidden(column) || header->sectionResizeMode(column) == QHeaderView::Stretch) continue;
    int wanted = header->sectionSizeHint(column);  // the title in the header's font, with margins
    if (FGrid->columnWidth(column) < wanted) FGrid->setColumnWidth(column, wanted);
  }
}

void TfrmMain::RequestFollow() {
  if (std::exchange(FFollowPending, true)) return;
  QMetaObject::invokeMethod(
      this,
      [this] {
        FFollowPending = false;
        FollowCurrentRow();
      },
      Qt::QueuedConnection);
}

void TfrmMain::FollowCurrentRow() {
  FGrid->verticalHeader()->viewport()->update();  // the mark moved
  int32_t row = FGridModel->ReadCurrentRow();
  if (row < 0) {
    FGrid->clearSelection();
    return;
  }
  QModelIndex index = FGridModel->index(row, 0);
  FGrid->selectionModel()->select(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  FGrid->scrollTo(index);
}

// --- size

void TfrmMain::WriteScaled(bool scaled) {
  FScaled = scaled;
  CheckFormSize();
  SetRoundColumnWidth(FRoundColumnWidth);
}

int32_t TfrmMain::ScaleDimension(int32_t X) const {
  if (!FScaled) return X;
  return static_cast<int32_t>(static_cast<int64_t>(X) * logicalDpiX() / 96);
}

QSize TfrmMain::ScreenRoom() const {
  const QScreen* display = screen();
  if (display == nullptr) return QSize();
  // The frame is the window system's: known once the window is shown, nothing before.
  return display->availableGeometry().size() - (frameGeometry().size() - geometry().size());
}

void TfrmMain::ArrangeDetails(bool below) {
  if (FPanels->indexOf(FRecordPanel) >= 0 && below == FDetailsBelow) return;
  FDetailsBelow = below;
  FPanels->removeWidget(FRecordPanel);
  FPanels->removeWidget(FGridPanel);
  if (below) {
    FPanels->addWidget(FRecordPanel, 1, 0, 1, 2, Qt::AlignTop | Qt::AlignLeft);
    FPanels->addWidget(FGridPanel, 2, 0, 1, 2);
    FPanels->setRowStretch(1, 0);
    FPanels->setRowStretch(2, 1);
  } else {
    FPanels->addWidget(FRecordPanel, 0, 1, Qt::AlignTop);
    FPanels->addWidget(FGridPanel, 1, 0, 1, 2);
    FPanels->setRowStretch(2, 0);
    FPanels->setRowStretch(1, 1);
  }
  SettleLayouts();
}

void TfrmMain::CheckFormSize() {
  if (isMinimized()) return;
  // The sizes of the Part, grown where the active language's texts need more: no group box,
  // radio button or label cuts its text, and the toolbar never hides a button behind its arrow.
  // Texts that just changed have posted their layouts' requests: handled first, the sizes are
  // current. So is the panel's new width, read by the window's layout.
  SettleLayouts();
  const int32_t basicWidth =
      std::max(ScaleDimension(kBasicWidth), FBasicPanel->layout()->minimumSize().width());
  FBasicPanel->setFixedWidth(basicWidth);
  SettleLayouts();
  FLbxIPs->setGeometry(8, 8, ScaleDimension(200), ScaleDimension(kBasicHeight) - 80);
  const QSize room = ScreenRoom();
  // A projector's 1024 pixels may be too narrow for the record beside the basic controls.
  if (FDetails)
    ArrangeDetails(room.isValid() && basicWidth + FRecordPanel->minimumSizeHint().width() > room.width());
  QSize part = FDetails ? QSize(ScaleDimension(kDetailsWidth), ScaleDimension(kDetailsHeight))
                        : QSize(ScaleDimension(kBasicWidth), ScaleDimension(kBasicHeight));
  // The record below the basic controls takes its height from the grid's unless the screen has
  // more to give.
  if (FDetails && FDetailsBelow) part.rheight() += FRecordPanel->sizeHint().height();
  const QSize needed = layout()->minimumSize();
  const int toolBarWidth = FToolBar->sizeHint().width() + 2 * layout()->contentsMargins().left();
  QSize size = needed.expandedTo(part).expandedTo(QSize(toolBarWidth, 0));
  // No larger than the screen: the ranking grid gives up the room and scrolls. Only a toolbar
  // wider than the screen itself puts its last buttons behind its arrow, where they can still
  // be reached; beyond the screen's edge they could not.
  if (room.isValid()) size = size.boundedTo(room).expandedTo(needed);
  setFixedSize(size);
}

void TfrmMain::KeepOnScreen() {
  QScreen* display = screen();
  if (display == nullptr || isMinimized()) return;
  const QRect available = display->availableGeometry();
  const QRect frame = frameGeometry();
  QPoint corner = frame.topLeft();
  // Back inside from the right and the bottom first, so that a window larger than the screen
  // keeps its top left corner on it.
  if (frame.right() > available.right()) corner.setX(available.right() - frame.width() + 1);
  if (frame.bottom() > available.bottom()) corner.setY(available.bottom() - frame.height() + 1);
  corner.setX(std::max(corner.x(), available.left()));
  corner.setY(std::max(corner.y(), available.top()));
  if (corner == frame.topLeft()) return;
  move(corner);
  FPlacedAt = pos();
}

void TfrmMain::FitStatusLine() {
  if (!FCreated) return;
  // The label's new text has asked its panel, its parent, for a new layout: handled first, the
  // panel's minimum is current.
  QCoreApplication::sendPostedEvents(FBasicPanel, QEvent::LayoutRequest);
  if (FBasicPanel->layout()->minimumSize().width() <= FBasicPanel->width()) return;
  CheckFormSize();
  KeepOnScreen();
}

void TfrmMain::changeEvent(QEvent* event) {
  QMainWindow::changeEvent(event);
  if (event->type() == QEvent::WindowStateChange) CheckFormSize();
}

void TfrmMain::moveEvent(QMoveEvent* event) {
  QMainWindow::moveEvent(event);
  // A move may take the window to a screen of another density.
  CheckFormSize();
}

}  // namespace tidewell
