// The main window on the scoring room's 1280 x 1024 screen and on a 1024 x 768 projector, in
// every language of a translation file with long texts (German, Russian and French as they are
// written, the others lengthened): no group box, radio button, label or toolbar button shows
// less than its text, no toolbar button hides behind the overflow arrow, no control lies
// beyond the window's edge whatever the status line shows, and the details never push the
// window off the screen and give it back its place when they close.
#include <QAction>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QRadioButton>
#include <QScreen>
#include <QTableView>
#include <QToolBar>
#include <QToolButton>

#include "bridge/app/qtext.h"
#include "bridge/app/translations.h"
#include "bridge/app/windowtexts.h"
#include "bridge/core/Texts.h"
#include "tests/bridge/app/window_fixture.h"

using namespace tidewell;
using namespace tidewell::window_testing;

namespace {

// Texts as a German and a Russian translation give them: the ones that were cut before.
const std::map<std::string, std::map<std::string, std::string>> kWrittenTexts = {
    {"German",
     {{"frmMain.RgpStyle", "Stil der Anzeigetafel"},
      {"frmMain.Style0", "Ein Wettkampf"},
      {"frmMain.Style1", "Zwei Wettk\xC3\xA4mpfe"},
      {"frmMain.Style2", "Drei Wettk\xC3\xA4mpfe"},
      {"frmMain.RgHalf", "Anzeige des halben Punktes"},
      {"frmMain.Half0", "\xC2\xBD-Zeichen"},
      {"frmMain.Half1", "Dezimalschreibweise"},
      {"frmMain.RgCodePage", "Windows-Codepage"},
      {"frmMain.CodePage0", "Mitteleurop\xC3\xA4isch (1250)"},
      {"frmMain.CodePage1", "Kyrillisch (1251)"},
      {"frmMain.CodePage2", "Westeurop\xC3\xA4isch (1252)"},
      {"frmMain.CodePage3", "Griechisch (1253)"},
      {"frmMain.CodePage4", "T\xC3\xBCrkisch (1254)"},
      {"frmMain.CodePage5", "Arabisch (1256)"},
      {"frmMain.CodePage6", "Baltisch (1257)"},
      {"frmMain.LblHost", "IP-Adresse der Anzeigetafel"},
      {"frmMain.LblScroll", "Zeilen pro Listenseite"},
      {"frmMain.Exit", "Beenden"},
      {"frmMain.Test", "Testseite"},
      {"frmMain.Overlay",
       "\xC3\x9C"
       "berlagerung.."},
      {"frmMain.Hosts", "Rechner"},
      {"frmMain.Details", "Einzelheiten"},
      {"frmMain.Language", "Sprache.."},
      {"frmMain.IPs", "IP-Adressen"},
      {"frmMain.Help", "Hilfe"}}},
    {"Russian",
     {{"frmMain.RgpStyle",
       "\xD0\xA1\xD1\x82\xD0\xB8\xD0\xBB\xD1\x8C \xD1\x82\xD0\xB0\xD0\xB1\xD0\xBB\xD0\xBE"},
      {"frmMain.Style0",
       "\xD0\x9E\xD0\xB4\xD0\xBD\xD0\xBE \xD1\x81\xD0\xBE\xD1\x80\xD0\xB5\xD0\xB2\xD0\xBD\xD0\xBE"
       "\xD0\xB2\xD0\xB0\xD0\xBD\xD0\xB8\xD0\xB5"},
      {"frmMain.RgHalf",
       "\xD0\x9E\xD1\x82\xD0\xBE\xD0\xB1\xD1\x80\xD0\xB0\xD0\xB6\xD0\xB5\xD0\xBD\xD0\xB8\xD0\xB5 "
       "\xD0\xBF\xD0\xBE\xD0\xBB\xD0\xBE\xD0\xB2\xD0\xB8\xD0\xBD\xD1\x8B \xD0\xB1\xD0\xB0\xD0\xBB"
       "\xD0\xBB\xD0\xB0"},
      {"frmMain.Half1",
       "\xD0\x94\xD0\xB5\xD1\x81\xD1\x8F\xD1\x82\xD0\xB8\xD1\x87\xD0\xBD\xD0\xB0\xD1\x8F "
       "\xD0\xB4\xD1\x80\xD0\xBE\xD0\xB1\xD1\x8C"},
      {"frmMain.CodePage0",
       "\xD0\xA6\xD0\xB5\xD0\xBD\xD1\x82\xD1\x80\xD0\xB0\xD0\xBB\xD1\x8C\xD0\xBD\xD0\xBE"
       "\xD0\xB5\xD0\xB2\xD1\x80\xD0\xBE\xD0\xBF\xD0\xB5\xD0\xB9\xD1\x81\xD0\xBA\xD0\xB0"
       "\xD1\x8F (1250)"},
      {"frmMain.Details",
       "\xD0\x9F\xD0\xBE\xD0\xB4\xD1\x80\xD0\xBE\xD0\xB1\xD0\xBD\xD0\xBE\xD1\x81\xD1\x82\xD0\xB8"},
      {"frmMain.Help", "\xD0\xA1\xD0\xBF\xD1\x80\xD0\xB0\xD0\xB2\xD0\xBA\xD0\xB0"}}},
};

// A translation file: German and Russian as written, every other language's window texts the
// English ones lengthened by the language's name.
std::string LongTextTranslations() {
  std::string file;
  for (const char16_t* language : kLanguageNames) {
    const std::string name = kdb::ToUtf8(language);
    file += "[" + name + "]\n";
    auto written = kWrittenTexts.find(name);
    for (const TWindowText& text : WindowTexts()) {
      const std::string id = kdb::ToUtf8(text.Id);
      if (!id.starts_with("frmMain.")) continue;
      if (written != kWrittenTexts.end()) {
        if (auto found = written->second.find(id); found != written->second.end())
          file += id + "=" + found->second + "\n";
      } else {
        file += id + "=" + kdb::ToUtf8(text.English) + " (" + name + ")\n";
      }
    }
  }
  return file;
}

// Names of the window's visible controls that show less than their text.
std::vector<std::string> CutTexts(QWidget& window) {
  std::vector<std::string> cut;
  auto check = [&](QWidget* widget, const QString& text, int needed) {
    if (widget->isVisible() && widget->width() < needed)
      cut.push_back(text.toStdString() + " (" + std::to_string(widget->width()) + " < " +
                    std::to_string(needed) + ")");
  };
  for (QGroupBox* box : window.findChildren<QGroupBox*>())
    check(box, box->title(), box->minimumSizeHint().width());
  for (QRadioButton* button : window.findChildren<QRadioButton*>())
    check(button, button->text(), button->sizeHint().width());
  for (QLabel* label : window.findChildren<QLabel*>())
    if (!label->wordWrap()) check(label, label->text(), label->sizeHint().width());
  for (QToolBar* bar : window.findChildren<QToolBar*>()) {
    for (QToolButton* button : bar->findChildren<QToolButton*>()) {
      if (button->objectName() == QStringLiteral("qt_toolbar_ext_button")) {
        if (button->isVisible()) cut.push_back("the toolbar's overflow arrow shows");
        continue;
      }
      check(button, button->text(), button->sizeHint().width());
    }
  }
  return cut;
}

// Names of the window's visible controls that lie, whole or in part, beyond its edges.
std::vector<std::string> OutsideTheWindow(QWidget& window) {
  std::vector<std::string> outside;
  for (QWidget* widget : window.findChildren<QWidget*>()) {
    if (!widget->isVisible() || widget->window() != &window) continue;
    const QRect place(widget->mapTo(&window, QPoint(0, 0)), widget->size());
    if (!window.rect().contains(place))
      outside.push_back(widget->metaObject()->className() + (" " + widget->objectName().toStdString()) +
                        " at " + std::to_string(place.left()) + ".." + std::to_string(place.right()) +
                        " of a window " + std::to_string(window.width()) + " wide");
  }
  return outside;
}

std::string Frame(const QWidget& window) {
  const QRect frame = window.frameGeometry();
  return std::to_string(frame.x()) + "," + std::to_string(frame.y()) + " " + std::to_string(frame.width()) +
         "x" + std::to_string(frame.height());
}

// Status and details texts as French, German and Russian translations give them, longer than
// the English ones: the page names, the status line's captions and the record's labels.
const std::map<std::string, std::map<std::string, std::string>> kStatusTexts = {
    {"French",
     {{"frmMain.LblMode", "Mode du tableau d'affichage :"},
      {"frmMain.LblDive", "Numéro du plongeon :"},
      {"frmMain.LblRank", "Classement :"},
      {"frmMain.LblTariff", "Coefficient de difficulté :"},
      {"frmMain.LblBoard", "Hauteur du plongeoir :"},
      {"frmMain.LblPoints", "Note du plongeon :"},
      {"frmMain.LblCumPoints", "Note totale :"},
      {"frmMain.LblJdgs", "Nombre de juges :"},
      {"frmMain.LblEStart", "Numéro de départ :"},
      {"frmMain.LblERound", "Numéro du tour :"},
      {"frmMain.LblNoOfRounds", "Nombre de tours :"},
      {"frmMain.LblNoOfDivers", "Nombre de plongeurs :"},
      {"frmMain.LblJ11", "Juge 11 :"},
      {"frmMain.RgpStyle", "Style du tableau d'affichage"},
      {"frmMain.Style0", "Une épreuve"},
      {"frmMain.Style1", "Deux épreuves"},
      {"frmMain.Style2", "Trois épreuves"},
      {"frmMain.RgHalf", "Affichage du demi-point"},
      {"frmMain.Half0", "Symbole ½"},
      {"frmMain.Half1", "Décimal"},
      {"frmMain.LblHost", "Adresse IP du tableau Peldrith"},
      {"frmMain.LblScroll", "Lignes par page de liste"},
      {"frmMain.RgCodePage", "Page de codes Windows"},
      {"frmMain.CodePage0", "Europe centrale (1250)"},
      {"frmMain.CodePage1", "Cyrillique (1251)"},
      {"frmMain.CodePage2", "Europe occidentale (1252)"},
      {"frmMain.Overlay", "Superposition.."},
      {"frmMain.Details", "Détails"},
      {"frmMain.Language", "Langue.."},
      {"IDS_300", "Plongeon synchronisé"},
      {"IDS_301", "Plongeon individuel"},
      {"IDS_302", "Duel ou circuit à deux"},
      {"IDS_303", "Circuit à trois"},
      {"IDS_304", "Liste de classement"},
      {"IDS_305", "Panneau de messages"},
      {"IDS_306", "Tableau vide"},
      {"IDS_307", "Liste de départ"},
      {"IDS_308", "Liste des juges"},
      {"IDS_311", "Cérémonie de remise des médailles"}}},
    {"German",
     {{"frmMain.LblMode", "Modus der Anzeigetafel:"},
      {"frmMain.LblDive", "Sprungnummer:"},
      {"frmMain.LblRank", "Platzierung:"},
      {"frmMain.LblTariff", "Schwierigkeitsgrad:"},
      {"frmMain.LblBoard", "Höhe des Sprungbretts:"},
      {"frmMain.LblPoints", "Wertung des Sprungs:"},
      {"frmMain.LblCumPoints", "Gesamtwertung:"},
      {"frmMain.LblJdgs", "Anzahl der Kampfrichter:"},
      {"frmMain.LblEStart", "Startnummer:"},
      {"frmMain.LblERound", "Durchgang:"},
      {"frmMain.LblNoOfRounds", "Anzahl der Durchgänge:"},
      {"frmMain.LblNoOfDivers", "Anzahl der Springer:"},
      {"frmMain.LblJ11", "Kampfrichter 11:"},
      {"IDS_300", "Synchronspringen"},
      {"IDS_301", "Einzelspringen"},
      {"IDS_302", "Duell oder Rundkurs mit zwei Wettkämpfen"},
      {"IDS_303", "Rundkurs mit drei Wettkämpfen"},
      {"IDS_304", "Ergebnisliste"},
      {"IDS_305", "Nachrichtentafel"},
      {"IDS_306", "Leere Tafel"},
      {"IDS_307", "Startliste"},
      {"IDS_308", "Liste der Kampfrichter"},
      {"IDS_311", "Siegerehrung"}}},
    {"Russian",
     {{"frmMain.LblMode", "Режим табло:"},
      {"frmMain.LblDive", "Номер прыжка:"},
      {"frmMain.LblRank", "Место:"},
      {"frmMain.LblTariff", "Коэффициент трудности:"},
      {"frmMain.LblBoard", "Высота трамплина:"},
      {"frmMain.LblPoints", "Оценка за прыжок:"},
      {"frmMain.LblCumPoints", "Общая сумма баллов:"},
      {"frmMain.LblJdgs", "Количество судей:"},
      {"frmMain.LblEStart", "Стартовый номер:"},
      {"frmMain.LblERound", "Номер раунда:"},
      {"frmMain.LblNoOfRounds", "Количество раундов:"},
      {"frmMain.LblNoOfDivers", "Количество спортсменов:"},
      {"frmMain.LblJ11", "Судья 11:"},
      {"IDS_300", "Синхронные прыжки"},
      {"IDS_301", "Индивидуальные прыжки"},
      {"IDS_302", "Дуэль или круговая система на два соревнования"},
      {"IDS_303", "Круговая система на три соревнования"},
      {"IDS_304", "Итоговый протокол"},
      {"IDS_305", "Панель сообщений"},
      {"IDS_306", "Пустое табло"},
      {"IDS_307", "Стартовый протокол"},
      {"IDS_308", "Список судей"},
      {"IDS_311", "Церемония награждения победителей"}}},
};

// The page names of the status line, by string id.
constexpr const char16_t* kPageNames[] = {u"IDS_300", u"IDS_301", u"IDS_302", u"IDS_303", u"IDS_304",
                                          u"IDS_305", u"IDS_306", u"IDS_307", u"IDS_308", u"IDS_311"};

// A translation file: French, German and Russian with the texts above (and German and Russian
// with the settings' texts of kWrittenTexts), every other language but English with the main
// window's labels and the page names lengthened by the language's name.
std::string StatusTranslations() {
  std::string file;
  for (const char16_t* language : kLanguageNames) {
    const std::string name = kdb::ToUtf8(language);
    if (name == "English") continue;
    file += "[" + name + "]\n";
    auto status = kStatusTexts.find(name);
    if (status != kStatusTexts.end()) {
      for (const auto& [id, text] : status->second) file += id + "=" + text + "\n";
      if (auto written = kWrittenTexts.find(name); written != kWrittenTexts.end())
        for (const auto& [id, text] : written->second)
          if (!status->second.contains(id)) file += id + "=" + text + "\n";
      continue;
    }
    for (const TWindowText& text : WindowTexts())
      if (kdb::ToUtf8(text.Id).starts_with("frmMain.Lbl"))
        file += kdb::ToUtf8(text.Id) + "=" + kdb::ToUtf8(text.English) + " (" + name + ")\n";
    for (const char16_t* id : kPageNames)
      file += kdb::ToUtf8(id) + "=" + kdb::ToUtf8(EnglishText(id)) + " (" + name + ")\n";
  }
  return file;
}

// An update showing each page name: its scoreboard mode, stations and synchro flag.
struct TPageCase {
  const char16_t* Name;
  int SBMode;
  const char* Stations;
  const char* Synch;
};
constexpr TPageCase kPages[] = {
    {u"IDS_301", 1, "1", "False"}, {u"IDS_300", 1, "1", "True"},  {u"IDS_302", 1, "2", "False"},
    {u"IDS_303", 1, "3", "False"}, {u"IDS_304", 2, "1", "False"}, {u"IDS_305", 3, "1", "False"},
    {u"IDS_306", 4, "1", "False"}, {u"IDS_307", 6, "1", "False"}, {u"IDS_308", 7, "1", "False"},
    {u"IDS_311", 9, "1", "False"},
};

class StatusFitTest : public WindowTest {
 protected:
  // Shows a page with the longest dive and rank texts the record holds (four characters and a
  // position, four characters); the mode label shows the page's name.
  void ShowPage(const TPageCase& page) {
    std::map<int, std::string> fields = BaseFields(page.SBMode);
    fields[kStations] = page.Stations;
    fields[kSynch] = page.Synch;
    fields[kDiveNo] = "5337";
    fields[kPosition] = "D";
    fields[kPlace] = "=100";
    Import(TransferLine("a", fields, {{"1", "412.50", "6", "DUPONT Marie-Helene", "1", "FRA"}}));
    // Its pages reach the board before the next update: none waits long enough to be dropped.
    ASSERT_TRUE(loopback::ProcessEventsUntil([&] { return FDM.TCPClient().Pending() == 0; }));
  }
};

TEST_F(StatusFitTest, TheWindowFitsTheRoomAndTheProjectorWhateverTheStatusLineShows) {
  std::ofstream(FDataFolder + "Tidewell.sib", std::ios::binary) << StatusTranslations();
  StartDataModule("Languages=111111111111111111\n");
  TfrmMain& window = Window();
  window.show();
  QApplication::processEvents();
  QAction& details = *window.findChild<QAction*>(QStringLiteral("SpTBXDetails"));
  for (const char* screenName : {kRoomScreen, kProjectorScreen}) {
    QScreen* screen = ScreenNamed(QString::fromLatin1(screenName));
    ASSERT_NE(screen, nullptr) << screenName;
    const QRect available = screen->availableGeometry();
    for (int32_t language = 1; language <= 18; ++language) {
      SCOPED_TRACE(std::string(screenName) + ", " +
                   kdb::ToUtf8(kLanguageNames[static_cast<size_t>(language - 1)]));
      window.LanguageItem(language).trigger();
      // At the screen's right edge: a longer status line grows the window to the left.
      window.move(available.right() - window.frameGeometry().width() + 1, available.top() + 50);
      QApplication::processEvents();
      ASSERT_EQ(window.screen(), screen);
      for (const TPageCase& page : kPages) {
        ASSERT_NO_THROW(ShowPage(page));
        ASSERT_EQ(window.ModeLabel().text(), Q(FDM.Translations().Translate(page.Name)));
        QApplication::processEvents();
        EXPECT_TRUE(available.contains(window.frameGeometry()))
            << Frame(window) << " after " << kdb::ToUtf8(page.Name);
        EXPECT_EQ(window.frameGeometry().right(), available.right());
        EXPECT_EQ(OutsideTheWindow(window), std::vector<std::string>{}) << kdb::ToUtf8(page.Name);
        EXPECT_EQ(CutTexts(window), std::vector<std::string>{}) << kdb::ToUtf8(page.Name);
      }
      EXPECT_EQ(window.DiveLabel().text(), QStringLiteral("5337D"));
      EXPECT_EQ(window.RankLabel().text(), QStringLiteral("=100"));

      // The details from the screen's lower right corner: they stay on the screen, the ranking
      // grid shows rows (it scrolls), and closing them puts the window back.
      window.move(available.right() - window.frameGeometry().width() + 1,
                  available.bottom() - window.frameGeometry().height() + 1);
      const QPoint place = window.pos();
      const QSize basicSize = window.size();
      details.trigger();
      QApplication::processEvents();
      EXPECT_TRUE(available.contains(window.frameGeometry())) << Frame(window) << " with the details";
      EXPECT_EQ(OutsideTheWindow(window), std::vector<std::string>{});
      EXPECT_EQ(CutTexts(window), std::vector<std::string>{});
      QTableView& grid = window.Grid();
      EXPECT_GE(grid.viewport()->height(), 3 * grid.verticalHeader()->defaultSectionSize())
          << "the grid's rows";
      details.trigger();
      QApplication::processEvents();
      EXPECT_EQ(window.pos(), place) << "where the details found the window";
      // As high as before; as wide as the status line needs now (it grew for a longer one).
      EXPECT_EQ(window.height(), basicSize.height());
      EXPECT_LE(window.width(), basicSize.width());
    }
  }
  EXPECT_TRUE(FDialogs.empty()) << FDialogs[0];
}

TEST_F(WindowTest, EveryLanguageFitsItsTextsAndTheDetailsStayOnTheScreen) {
  std::ofstream(FDataFolder + "Tidewell.sib", std::ios::binary) << LongTextTranslations();
  StartDataModule("Languages=111111111111111111\n");
  TfrmMain& window = Window();
  window.show();
  QApplication::processEvents();
  const QRect screen = window.screen()->availableGeometry();
  ASSERT_EQ(screen.size(), QSize(1280, 1024)) << "the scoring room's screen";
  QAction& details = *window.findChild<QAction*>(QStringLiteral("SpTBXDetails"));
  for (int32_t language = 1; language <= 18; ++language) {
    SCOPED_TRACE(kdb::ToUtf8(kLanguageNames[static_cast<size_t>(language - 1)]));
    window.LanguageItem(language).trigger();
    QApplication::processEvents();
    EXPECT_EQ(CutTexts(window), std::vector<std::string>{});
    // Details on a window placed at the right of the screen: it comes back inside.
    window.move(screen.right() - window.frameGeometry().width() - 10, 100);
    details.trigger();
    QApplication::processEvents();
    EXPECT_TRUE(screen.contains(window.frameGeometry()))
        << window.frameGeometry().x() << "," << window.frameGeometry().y() << " "
        << window.frameGeometry().width() << "x" << window.frameGeometry().height();
    EXPECT_EQ(CutTexts(window), std::vector<std::string>{});
    details.trigger();
    QApplication::processEvents();
  }
  EXPECT_TRUE(FDialogs.empty()) << FDialogs[0];
}

TEST_F(WindowTest, ClosingTheDetailsLeavesAWindowTheOperatorMovedWhereHePutIt) {
  StartDataModule();
  TfrmMain& window = Window();
  window.show();
  const QRect available = ScreenNamed(QString::fromLatin1(kProjectorScreen))->availableGeometry();
  const QPoint corner(available.right() - window.frameGeometry().width() + 1,
                      available.bottom() - window.frameGeometry().height() + 1);
  window.move(corner);
  QApplication::processEvents();
  QAction& details = *window.findChild<QAction*>(QStringLiteral("SpTBXDetails"));
  details.trigger();
  ASSERT_NE(window.pos(), corner) << "the details moved the window back inside the screen";
  const QPoint operatorsPlace = window.pos() + QPoint(0, -30);
  window.move(operatorsPlace);
  QApplication::processEvents();
  details.trigger();
  EXPECT_EQ(window.pos(), operatorsPlace);
}

}  // namespace
