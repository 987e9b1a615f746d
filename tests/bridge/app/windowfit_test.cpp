// The main window on the scoring room's 1280 x 1024 screen in every language of a translation
// file with long texts (German and Russian as they are written, the others lengthened): no
// group box, radio button, label or toolbar button shows less than its text, no toolbar button
// hides behind the overflow arrow, and the details never push the window off the screen.
#include <QAction>
#include <QGroupBox>
#include <QLabel>
#include <QRadioButton>
#include <QScreen>
#include <QToolBar>
#include <QToolButton>

#include "bridge/app/translations.h"
#include "bridge/app/windowtexts.h"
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

}  // namespace
