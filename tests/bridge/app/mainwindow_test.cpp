// The main window driven as the operator drives it, on the real notification port and
// against a scoreboard on loopback: what its controls change in the program-wide state, what
// they write to the settings file, and the bytes the scoreboard receives.
#include <QAction>
#include <QButtonGroup>
#include <QFocusEvent>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QRadioButton>
#include <QSpinBox>
#include <QTableView>
#include <QTest>

#include "bridge/app/languages.h"
#include "platform/ini/inifiles.h"
#include "tests/bridge/app/window_fixture.h"

using namespace tidewell;
using namespace tidewell::window_testing;
using namespace std::chrono_literals;

namespace {

// Starts the main window, works its actions, radio buttons, edits and spin box, and checks the
// program-wide state in FDM, the settings file and the byte batches that reach the loopback
// listener. StartDataModule comes before Window, because the window takes its first values from
// the settings. Sending runs with the Qt event loop, so a test triggers an action, waits in
// WaitForBatches and then reads Batches. Where a page goes out as two batches, the first is its
// template and the second its contents, hence the checks on index 1. Error reports are checked
// through FDialogs and FMessages.
const std::string kMessageTemplate =
    "\x01\x12"
    "2\x14"
    "G01\x04\r\n";

// The message page's batch: eight rows and the meet title, as the scoreboard receives them.
std::string MessagePage(const std::vector<std::string>& rows, const std::string& meetTitle) {
  // All eight rows are written even when fewer are given: a missing row becomes 40 blanks, so a
  // page always overwrites what the board showed before. Each field ends in \x04, while the \r\n
  // comes once, after the title.
  std::string page;
  for (size_t row = 0; row < 8; ++row) {
    // Four digits and the closing NUL need five bytes, so eight are enough for rows 0 to 7 ("0000"
    // to "0007").
    char number[8];
    std::snprintf(number, sizeof number, "%04zu", row);
    // The literals are split because a hex escape takes every hex digit that follows it: "\x122"
    // would be read as one escape, and "\x13DR" would swallow the D. Keep the breaks when editing
    // these strings.
    page += std::string(
                "\x01\x12"
                "2\x13"
                "DR\x02\x10") +
            number + Padded(row < rows.size() ? rows[row] : "", 40) + "\x04";
  }
  return page +
         std::string(
             "\x01\x12"
             "2\x13"
             "T1\x02\x10"
             "0013") +
         Padded(meetTitle, 50) + "\x04\r\n";
}

// Clicks a radio entry on its round button, as the operator does.
void Click(QAbstractButton* button) {
  // A fatal assertion leaves only this helper, not the calling test. It keeps a misspelt object
  // name from reaching mouseClick as a null pointer, and the test then goes on to its own checks.
  ASSERT_NE(button, nullptr);
  // The point lies near the left edge because a radio button reacts only on its indicator and
  // label. In a button stretched wider than its text, the default click in the centre could miss
  // both.
  QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(6, button->height() / 2));
}

// Takes the focus from an edit: by default as the operator does by moving to another control.
void Leave(QLineEdit& edit, Qt::FocusReason reason = Qt::TabFocusReason) {
  // The event is sent directly, so the edit handles it before Leave returns and the test needs
  // neither an active window nor a second control. The reason travels with the event, which lets a
  // test tell a real departure from a popup opening.
  QFocusEvent focusOut(QEvent::FocusOut, reason);
  QCoreApplication::sendEvent(&edit, &focusOut);
}

// Looks the action up by its object name, which stays the same in each language, unlike its text.
// The result is null when the window has no such action.
QAction* ActionNamed(QWidget& window, const char* name) {
  return window.findChild<QAction*>(QString::fromLatin1(name));
}

// Opens the settings file anew on each call, so it sees what has been written so far. The default
// of -1 tells a missing key from a stored 0.
int32_t SettingsInteger(const std::string& folder, KStringView key) {
  kdb::TIniFile settings(folder + "Tidewell.ini");
  return settings.ReadInteger(u"General", key, -1);
}

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class MainWindowTest : public WindowTest {};

// Uses values that differ from the defaults or are out of range, so that each check shows either
// the setting arriving or its fallback. The second half changes one of them and looks for it in
// the file after closing.
TEST_F(MainWindowTest, StartsFromTheSettingsAndWritesThemBackOnClose) {
  StartDataModule("TimerInterval=0\nHalf=1\nHost=127.0.0.1\n");
  {
    TfrmMain& window = Window();
    EXPECT_EQ(window.windowTitle(),
              QStringLiteral("Tidewell v ") + QString::fromStdU16String(FDM.VersionText()));
    EXPECT_EQ(window.UpdateTimer().interval(), 70) << "an interval below 1 falls back to 70";
    EXPECT_FALSE(window.UpdateTimer().isActive());
    EXPECT_TRUE(window.Road().ReadTransferIdle());
    EXPECT_EQ(window.RgHalf().checkedId(), 1);
    // The half point text is built from the decimal separator in force, so it is ".5" or ",5"
    // depending on the format settings.
    EXPECT_EQ(FDM.State().HalfText, (KString{kdb::FormatSettings.DecimalSeparator, u'5'}));
    EXPECT_EQ(window.RgpStyle().checkedId(), 0);
    EXPECT_EQ(window.RgCodePage().checkedId(), 2) << "Western European (1252)";
    EXPECT_EQ(window.SeScrollRows().value(), 8);
    EXPECT_EQ(window.Edit1().text(), QStringLiteral("127.0.0.1"));
    EXPECT_EQ(window.Edit2().text(), QString::number(FScoreboard.Port()));
    EXPECT_EQ(window.DiveLabel().text(), QString()) << "the design text is emptied";
    EXPECT_EQ(window.ModeLabel().text(), QStringLiteral("Basic"));

    // A notification on the real port switches the timer on.
    window.UpdateTimer().setInterval(60000);
    loopback::TUDPPeer scoringHost;
    scoringHost.SendTo(kNotificationPort, "UPDATE|a|HOST|0|127.0.0.1|^");
    // The interval was raised to a minute first. At 70 ms the timer could fire and take the entry
    // out of the queue before the count of 1 was seen.
    ASSERT_TRUE(loopback::ProcessEventsUntil([&] { return window.Road().UpdateQueue().Count() == 1; }));
    EXPECT_TRUE(window.UpdateTimer().isActive());
    EXPECT_TRUE(window.close());
  }
  EXPECT_TRUE(FDialogs.empty());
  // 60000 is the interval the timer had when the window closed, neither the 0 in the file nor the
  // fallback of 70, so closing writes the live value back.
  EXPECT_EQ(SettingsInteger(FDataFolder, u"TimerInterval"), 60000);
  EXPECT_EQ(SettingsInteger(FDataFolder, u"Half"), 1);
}

// Covers both sides of the limit: 8080 brings the message, while 49152 is the first port that
// starts without one. Each port needs a complete start, so the test builds its own data module and
// window instead of using the fixture's.
TEST_F(MainWindowTest, APrivatePortIsPointedOutOnceAtStart) {
  for (int32_t port : {8080, 49152}) {
    SCOPED_TRACE(port);
    TApplicationErrorHandler errors;
    std::vector<std::string> messages;
    // Installed before DataModuleCreate and FormCreate, so a message from either step is caught.
    // The vector is declared ahead of the module and the window and therefore outlives both.
    errors.OnShowMessage = [&](const KString& text) { messages.push_back(kdb::ToUtf8(text)); };
    TDataModule dm(errors);
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // DataModuleCreate reads it.
    std::ofstream(FDataFolder + "Tidewell.ini") << "[General]\nPort=" << port << "\n";
    ASSERT_TRUE(dm.DataModuleCreate(Environment()));
    // Declared after the data module it refers to, so it is destroyed first.
    TfrmMain window(dm);
    ASSERT_TRUE(window.FormCreate());
    if (port < 49152) {
      ASSERT_EQ(messages.size(), 1u);
      EXPECT_TRUE(messages[0].starts_with("You are using a Private socket port")) << messages[0];
      EXPECT_NE(messages[0].find("\n\r\n\rThis is not urgent"), std::string::npos) << messages[0];
    } else {
      EXPECT_TRUE(messages.empty());
    }
  }
}

// The other server must hold the port before FormCreate runs. The window is built here directly so
// that the false result can be checked, along with the single dialog that names the port.
TEST_F(MainWindowTest, ATakenNotificationPortStopsTheStart) {
  StartDataModule();
  kdb::TUDPServer other;
  other.WriteDefaultPort(kNotificationPort);
  other.WriteActive(true);
  TfrmMain window(FDM);
  EXPECT_FALSE(window.FormCreate());
  ASSERT_EQ(FDialogs.size(), 1u);
  EXPECT_NE(FDialogs[0].find("58091"), std::string::npos) << FDialogs[0];
}

TEST_F(MainWindowTest, TestButtonSendsTheMessageTemplateAndTestRows) {
  StartDataModule();
  TfrmMain& window = Window();
  QAction* test = ActionNamed(window, "SpTBXTest");
  ASSERT_NE(test, nullptr);
  test->trigger();
  ASSERT_TRUE(FScoreboard.WaitForBatches(2));
  // Both batches are compared whole, so an extra, missing or misplaced byte fails the test. No
  // import has taken place, so the meet title is 50 blanks.
  EXPECT_EQ(FScoreboard.Batches(),
            (std::vector<std::string>{kMessageTemplate,
                                      MessagePage(std::vector<std::string>(8, "1 2 3 4 5 6 7 8 9"), "")}));
  EXPECT_EQ(FDM.State().DisplayMode, 6);
  EXPECT_EQ(window.ModeLabel().text(), QStringLiteral("Message Panel"));
  EXPECT_EQ(FDM.DM().ScoreBTable().ReadRecordCount(), 1) << "the test rows live in the scoreboard record";
  // The eight rows are fields of one record, not eight records; the last one is checked to show
  // that the filling reached the end.
  EXPECT_EQ(FDM.DM().ScoreBTable().FieldByName(u"M8")->ReadAsString(), u"1 2 3 4 5 6 7 8 9");
  EXPECT_TRUE(FDialogs.empty());
}

// The port is one on which nothing listens, so both connections are refused. The failures show up
// only once the event loop runs, which is why the dialogs are still empty right after the trigger.
TEST_F(MainWindowTest, TestButtonWithoutAScoreboardReportsEveryLostPage) {
  StartDataModule("Port=" + std::to_string(loopback::UnusedTCPPort()) + "\n");
  TfrmMain& window = Window();
  ActionNamed(window, "SpTBXTest")->trigger();
  EXPECT_TRUE(FDialogs.empty()) << "the button never waits for the scoreboard";
  // Two dialogs are awaited because the template and the page are separate batches, and each
  // reports its own failure.
  ASSERT_TRUE(loopback::ProcessEventsUntil([&] { return FDialogs.size() >= 2; }));
  for (const std::string& dialog : FDialogs)
    EXPECT_NE(dialog.find("Could not connect to 127.0.0.1:"), std::string::npos) << dialog;
  EXPECT_NE(FDialogs[0].find("connection refused"), std::string::npos) << FDialogs[0];
  // A failed batch leaves the queue instead of waiting for another try. The display mode has
  // changed all the same, since it does not depend on the board answering.
  EXPECT_EQ(FDM.TCPClient().Pending(), 0u);
  EXPECT_EQ(FDM.State().DisplayMode, 6);
}

TEST_F(MainWindowTest, OverlaysSendOnlyTheirTemplate) {
  struct TOverlay {
    const char* Action;
    // None of these byte strings contains a NUL, so building the string from a plain literal keeps
    // every byte.
    std::string Bytes;
  };
  const TOverlay overlays[] = {
      {"SubMenuBlank", "\x01\x02\x0C\x04\r\n"},
      {"SubMenuMessage", kMessageTemplate},
      {"SubMenuStartList",
       "\x01\x12"
       "2\x14"
       "G04\x04\r\n"},
      {"SubMenuRankList",
       "\x01\x12"
       "2\x14"
       "G02\x04\r\n"},
      {"SubMenuDive",
       "\x01\x12"
       "2\x14"
       "G03\x04\r\n"},
      {"SubMenuSynchro",
       "\x01\x12"
       "0\x14"
       "E1j\x04\r\n"},
      {"SubMenuJudgeList",
       "\x01\x12"
       "0\x14"
       "E00\x04\r\n"},
  };
  StartDataModule();
  TfrmMain& window = Window();
  size_t sent = 0;
  for (const TOverlay& overlay : overlays) {
    SCOPED_TRACE(overlay.Action);
    QAction* action = ActionNamed(window, overlay.Action);
    ASSERT_NE(action, nullptr);
    action->trigger();
    // The batches are not cleared between overlays, so the awaited total grows by one each time.
    // Waiting before the next trigger makes back() the batch of the overlay just chosen.
    ASSERT_TRUE(FScoreboard.WaitForBatches(++sent));
    EXPECT_EQ(FScoreboard.Batches().back(), overlay.Bytes);
  }
  EXPECT_EQ(FDM.State().DisplayMode, 0) << "an overlay changes no page";
}

// The title has one letter that only 1251 can encode and one that only 1252 can. The same stored
// title is sent under both code pages, and the "?" moves from one letter to the other.
TEST_F(MainWindowTest, CodePageControlChoosesTheEncodingOfTheNextBatch) {
  StartDataModule();
  TfrmMain& window = Window();
  // The leading bytes are the UTF-8 byte order mark, which makes the import read the four title
  // bytes as two letters. The tests that leave it out have their bytes read in a single-byte code
  // page.
  Import("\xEF\xBB\xBF" + TransferLine("a", [] {
           auto fields = BaseFields(3);
           fields[kMeetTitle] = "\xD0\x96\xC3\xA9";  // "Жé" in UTF-8
           return fields;
         }()));
  ASSERT_TRUE(FScoreboard.WaitForBatches(2));
  // The blank after \xE9 is the start of the padding, so the match also proves that the title
  // became two bytes and not four.
  EXPECT_NE(FScoreboard.Batches()[1].find("0013?\xE9 "), std::string::npos) << "1252 has no Cyrillic";
  FScoreboard.Clear();

  Click(window.findChild<QRadioButton*>(QStringLiteral("RgCodePage1")));  // Cyrillic (1251)
  EXPECT_EQ(FDM.State().CodePage, 1251);
  ActionNamed(window, "SpTBXTest")->trigger();
  ASSERT_TRUE(FScoreboard.WaitForBatches(2));
  // The title was not imported again: the stored letters were encoded anew for the chosen page,
  // giving \xC6 for the first and "?" for the second.
  EXPECT_NE(FScoreboard.Batches()[1].find("0013\xC6? "), std::string::npos) << "1251 has no accents";
}

// Goes through the start-up path, where the language sets the code page but the half point comes
// from the settings. The test after it goes through the menu path, where the language sets both;
// Croatian (7) gives different results in the two.
TEST_F(MainWindowTest, LanguageMaskEnablesItemsAndTheStartLanguageSetsTheCodePage) {
  struct TCase {
    int32_t Language;
    int32_t Half;
    int32_t CodePage;
    int32_t CodePageEntry;
    bool Decimal;
  };
  const TCase cases[] = {
      {8, 0, 1254, 4, false},   // Türkçe
      {7, 0, 1252, 2, false},   // Hrvatski keeps 1252 and the sign at start-up
      {11, 1, 1251, 1, true},   // Русский with the decimal half point kept by the settings
      {11, 0, 1251, 1, false},  // the "Half" setting is taken after the language
      {18, 0, 1256, 5, false},  // فارسی
  };
  for (const TCase& test : cases) {
    SCOPED_TRACE(test.Language);
    TApplicationErrorHandler errors;
    TDataModule dm(errors);
    std::ofstream(FDataFolder + "Tidewell.ini")
        << "[General]\nPort=50000\nLanguages=1001110000110000001111\nLanguage=" << test.Language
        << "\nHalf=" << test.Half << "\n";
    ASSERT_TRUE(dm.DataModuleCreate(Environment()));
    TfrmMain window(dm);
    ASSERT_TRUE(window.FormCreate());
    for (int32_t item = 1; item <= 18; ++item) {
      bool enabled = item == 1 || item == 4 || item == 5 || item == 6 || item == 11 || item == 12;
      EXPECT_EQ(window.LanguageItem(item).isEnabled(), enabled) << "item " << item;
      // The start language is checked even when the mask disables its item, as with 8 and 18: the
      // mask limits what can be chosen, not what the settings name.
      EXPECT_EQ(window.LanguageItem(item).isChecked(), item == test.Language) << "item " << item;
    }
    EXPECT_EQ(dm.State().CodePage, test.CodePage);
    EXPECT_EQ(window.RgCodePage().checkedId(), test.CodePageEntry);
    EXPECT_EQ(window.RgHalf().checkedId(), test.Decimal ? 1 : 0);
    EXPECT_EQ(dm.State().HalfDecimal, test.Decimal);
  }
}

// Runs through the languages in one window, so each choice must also undo the one before it. Going
// from 11 to 1, for example, has to bring back entry 2 and switch the decimal half point off.
TEST_F(MainWindowTest, ChoosingALanguageRetranslatesAndSetsCodePageAndHalfPoint) {
  std::ofstream(FDataFolder + "Tidewell.sib") << "[Croatian]\nfrmMain.Test=Proba\nIDS_102=Neuspjeli skok\n"
                                                 "frmHosts.Caption=Poslu\xC5\xBEitelji\n";
  StartDataModule("Languages=111111111111111111\n");
  TfrmMain& window = Window();
  struct TCase {
    int32_t Language;
    int32_t CodePageEntry;
    bool Decimal;
  };
  const TCase cases[] = {{8, 4, false}, {12, 6, false}, {13, 2, false},
                         {7, 0, true},  {11, 1, true},  {1, 2, false}};
  for (const TCase& test : cases) {
    SCOPED_TRACE(test.Language);
    window.LanguageItem(test.Language).trigger();
    EXPECT_EQ(FDM.State().LanguageIndex, test.Language);
    EXPECT_EQ(FDM.Translations().ReadActiveLanguage(), test.Language);
    EXPECT_EQ(window.RgCodePage().checkedId(), test.CodePageEntry);
    // The control holds the position of an entry, the state the code page number; the table turns
    // one into the other, such as entry 4 into 1254.
    EXPECT_EQ(FDM.State().CodePage, kCodePageEntries[static_cast<size_t>(test.CodePageEntry)]);
    EXPECT_EQ(FDM.State().HalfDecimal, test.Decimal);
    for (int32_t item = 1; item <= 18; ++item)
      EXPECT_EQ(window.LanguageItem(item).isChecked(), item == test.Language) << "item " << item;
    // The translation file covers only some of the Croatian texts, so this one step shows
    // translated texts and the English fallback side by side. It reaches the window, the hosts
    // window and the data module.
    if (test.Language == 7) {
      EXPECT_EQ(ActionNamed(window, "SpTBXTest")->text(), QStringLiteral("Proba"));
      EXPECT_EQ(window.Hosts().windowTitle(), QStringLiteral("Poslu\u017Eitelji"));
      EXPECT_EQ(FDM.DM().PenaltyText(1), u"Neuspjeli skok") << "the penalty texts follow the language";
      EXPECT_EQ(ActionNamed(window, "SpTBXExit")->text(), QStringLiteral("Exit")) << "untranslated: English";
    }
  }
  EXPECT_EQ(ActionNamed(window, "SpTBXTest")->text(), QStringLiteral("Test"));
  window.close();
  FDM.DataModuleDestroy();
  // Read back only after both the window and the data module have shut down, so the last language
  // chosen must have been written by then.
  EXPECT_EQ(SettingsInteger(FDataFolder, u"Language"), 1);
}

TEST_F(MainWindowTest, LanguageChoiceChangesTheBytesOfTheNextPage) {
  StartDataModule("Languages=111111111111111111\n");
  TfrmMain& window = Window();
  // "Ş" exists in code page 1254 only.
  Import(TransferLine("a", [] {
    auto fields = BaseFields(3);
    fields[kMeetTitle] = "\xDE";
    return fields;
  }()));
  ASSERT_TRUE(FScoreboard.WaitForBatches(2));
  EXPECT_NE(FScoreboard.Batches()[1].find("0013\xDE "), std::string::npos);
  FScoreboard.Clear();
  // Read in 1252 the byte is "Þ"; Turkish makes it "?" on the board, English brings it back.
  window.LanguageItem(8).trigger();
  ActionNamed(window, "SpTBXTest")->trigger();
  ASSERT_TRUE(FScoreboard.WaitForBatches(2));
  // Had the raw byte been stored, \xDE would go out unchanged under each code page. The "?" shows
  // that the letter is stored and encoded again for each batch.
  EXPECT_NE(FScoreboard.Batches()[1].find("0013? "), std::string::npos);
  FScoreboard.Clear();
  window.LanguageItem(1).trigger();
  ActionNamed(window, "SpTBXTest")->trigger();
  ASSERT_TRUE(FScoreboard.WaitForBatches(2));
  EXPECT_NE(FScoreboard.Batches()[1].find("0013\xDE "), std::string::npos);
}

TEST_F(MainWindowTest, RowsPerPageShapesTheNextListPageAndTheGridShowsTheRanking) {
  StartDataModule();
  TfrmMain& window = Window();
  window.SeScrollRows().setValue(4);
  EXPECT_EQ(FDM.State().RowsPerPage, 4);
  window.SeScrollRows().setValue(11);
  // The spin box cuts 11 down to its maximum before the state hears of it, so the state never
  // holds more than the control shows.
  EXPECT_EQ(FDM.State().RowsPerPage, 10) << "the spin edit stops at 10";
  window.SeScrollRows().setValue(4);

  std::vector<std::vector<std::string>> rows;
  // Row n scores 300 - n and a half, so the second row has 298.5 and each row can be told from the
  // others. Six rows against four per page leave two that must not appear on the first page.
  for (int row = 1; row <= 6; ++row)
    rows.push_back({std::to_string(row), std::to_string(300 - row) + ".5", "3",
                    "DIVER " + std::to_string(row), std::to_string(row), "T" + std::to_string(row)});
  Import("\xEF\xBB\xBF" + TransferLine("a", BaseFields(6), rows));  // a start list
  ASSERT_TRUE(FScoreboard.WaitForBatches(2));
  std::string page = FScoreboard.Batches()[1];
  EXPECT_NE(page.find("LA\x02\x10"
                      "0003DIVER 4"),
            std::string::npos);
  EXPECT_EQ(page.find("LA\x02\x10"
                      "0004"),
            std::string::npos)
      << "four rows per page";

  TDBGridModel& grid = window.GridModel();
  ASSERT_EQ(grid.rowCount(), 6);
  ASSERT_EQ(grid.columnCount(), 6);
  const char* titles[] = {"Rank", "Score", "Name", "Start", "Round", "Team"};
  for (int column = 0; column < 6; ++column)
    EXPECT_EQ(grid.headerData(column, Qt::Horizontal).toString(), QString::fromLatin1(titles[column]));
  EXPECT_EQ(grid.CellText(1, 0), u"2");
  EXPECT_EQ(grid.CellText(1, 1), u"298.50") << "scores show two decimals";
  EXPECT_EQ(grid.CellText(1, 2), u"DIVER 2");
  EXPECT_EQ(grid.CellText(5, 5), u"T6");
  // Rows count from 0, so 3 is the fourth diver, the last one put on the page of four. Building
  // the page moves the current record, and the grid follows it.
  EXPECT_EQ(grid.ReadCurrentRow(), 3) << "the page ends on its last row";
  EXPECT_EQ(grid.headerData(3, Qt::Vertical).toString(), QStringLiteral("\u25B6"));
  QApplication::processEvents();  // the view follows once the import and its page are done
  const QModelIndexList selected = window.Grid().selectionModel()->selectedRows();
  ASSERT_EQ(selected.size(), 1);
  EXPECT_EQ(selected[0].row(), 3) << "the grid shows the current record selected";
  EXPECT_FALSE(window.Grid().isColumnHidden(4));
  // The column is at least 40 design pixels wide after scaling, and wider when its title needs
  // more room.
  EXPECT_EQ(window.Grid().columnWidth(4),
            std::max(window.ScaleDimension(40), window.Grid().horizontalHeader()->sectionSizeHint(4)));
  for (int column = 0; column < 6; ++column)
    EXPECT_GE(window.Grid().columnWidth(column), window.Grid().horizontalHeader()->sectionSizeHint(column))
        << "every title fits its column";

  // A paging code in the last round hides the Round column.
  rows.back()[2] = "102";
  // Only the last row's round has changed, from 3 to 102, and that is enough to hide the column
  // for the whole grid.
  Import("\xEF\xBB\xBF" + TransferLine("a", BaseFields(6), rows));
  EXPECT_TRUE(window.Grid().isColumnHidden(4));
}

// The mode label names the page in the language active at each import, also when one import
// after another shows the same page; the Test button's name in between is replaced again.
TEST_F(MainWindowTest, ThePageNameFollowsTheLanguageFromOneImportOfAPageToTheNext) {
  std::ofstream(FDataFolder + "Tidewell.sib") << "[Croatian]\nIDS_304=Poredak\n[German]\nIDS_304=Rangliste\n";
  StartDataModule("Languages=111111111111111111\n");
  TfrmMain& window = Window();
  // The same line is imported at each step, so a change in the label can come only from the
  // language or from the Test button.
  const std::string line = TransferLine("a", BaseFields(8));
  struct TStep {
    int32_t Language;  // 0: the Test button instead of a language and an import
    const char16_t* Shown;
  } steps[] = {{1, u"Ranking List"},  {1, u"Ranking List"}, {7, u"Poredak"},   {7, u"Poredak"},
               {0, u"Message Panel"}, {7, u"Poredak"},      {4, u"Rangliste"}, {1, u"Ranking List"}};
  for (const TStep& step : steps) {
    SCOPED_TRACE(kdb::ToUtf8(step.Shown));
    if (step.Language == 0) {
      ActionNamed(window, "SpTBXTest")->trigger();
    } else {
      // Choosing the language comes first and the import second, because the label is checked for
      // the language active at the import. A repeated step must give the same name again.
      window.LanguageItem(step.Language).trigger();
      Import(line);
    }
    EXPECT_EQ(window.ModeLabel().text(), QString::fromStdU16String(step.Shown));
  }
}

// Each field has its own format: points are filled up to two decimals (61.2 becomes 61.20), while
// the board height keeps only what it needs (7.5, but 10 and not 10.0). The place loses its
// leading letter, and the dive label joins number and position.
TEST_F(MainWindowTest, RecordLabelsShowTheScoreboardRecordInItsFormats) {
  StartDataModule();
  TfrmMain& window = Window();
  auto fields = BaseFields(8);
  fields[kTariff] = "2.8";
  fields[kBoard] = "7.5";
  fields[kPoints] = "61.2";
  fields[kJ1] = "7\xBD";
  fields[kDiveNo] = "305";
  fields[kPosition] = "C";
  fields[kPlace] = "P3";
  Import(TransferLine("a", fields));
  auto label = [&](const char* field) {
    auto* found = window.findChild<QLabel*>(QStringLiteral("DB") + QString::fromLatin1(field));
    // The placeholder tells a label that does not exist from one that is empty; without it the
    // check on J2 would pass for a missing label.
    return found ? found->text() : QStringLiteral("<missing>");
  };
  EXPECT_EQ(label("Tariff"), QStringLiteral("2.8"));
  EXPECT_EQ(label("Board"), QStringLiteral("7.5"));
  EXPECT_EQ(label("Points"), QStringLiteral("61.20"));
  EXPECT_EQ(label("J1"), QStringLiteral("7\u00BD"));
  EXPECT_EQ(label("J2"), QString());
  EXPECT_EQ(window.DiveLabel().text(), QStringLiteral("305C"));
  EXPECT_EQ(window.RankLabel().text(), QStringLiteral("3"));
  EXPECT_EQ(window.ModeLabel().text(), QStringLiteral("Ranking List"));
  fields[kBoard] = "10";
  Import(TransferLine("a", fields));
  EXPECT_EQ(label("Board"), QStringLiteral("10"));
}

TEST_F(MainWindowTest, StyleControlAnswersControlRequestsAndFollowsConfiguration) {
  StartDataModule();
  TfrmMain& window = Window();
  loopback::TUDPPeer scoringHost(kControlReplyPort);
  auto control = [&] {
    scoringHost.SendTo(kNotificationPort, "SBCONTROL^");
    std::optional<std::string> reply;
    loopback::ProcessEventsUntil([&] {
      // Each turn waits at most 10 ms, so the event loop keeps running and the program can answer.
      // The first reply is kept, and no later call of the condition can overwrite it.
      if (!reply) reply = scoringHost.Receive(10ms);
      return reply.has_value();
    });
    return reply.value_or("<no reply>");
  };
  Click(window.findChild<QRadioButton*>(QStringLiteral("RgpStyle2")));
  EXPECT_EQ(FDM.State().ScoreboardStyle, 2);
  // The style is the last filled field of the reply, so clicking another entry must change just
  // that digit.
  EXPECT_EQ(control(), "SCOREBOARD|CORVANE||2|");
  Click(window.findChild<QRadioButton*>(QStringLiteral("RgpStyle1")));
  EXPECT_EQ(control(), "SCOREBOARD|CORVANE||1|");

  window.DoConfiguration(u"DRCONFIG|CORVANE||0");
  EXPECT_EQ(window.RgpStyle().checkedId(), 0);
  EXPECT_EQ(control(), "SCOREBOARD|CORVANE||0|");
  // A style outside 0..2 selects no entry (and the style stays).
  window.ShowScoreboardStyle(-1);
  // A button group answers -1 when none of its buttons is checked.
  EXPECT_EQ(window.RgpStyle().checkedId(), -1);
}

// Both values take effect when the edit loses the focus, not at each key, and go into the settings
// file at once instead of waiting for the window to close.
TEST_F(MainWindowTest, HostAndPortTakeEffectWhenLeftAndBadPortsAreRefused) {
  StartDataModule();
  TfrmMain& window = Window();
  int32_t port = FScoreboard.Port();
  window.Edit1().setText(QStringLiteral("10.1.2.3"));
  Leave(window.Edit1());
  EXPECT_EQ(FDM.TCPClient().ReadHost(), u"10.1.2.3");
  EXPECT_EQ(kdb::TIniFile(FDataFolder + "Tidewell.ini").ReadString(u"General", u"Host", u""), u"10.1.2.3");
  window.Edit1().setText(QStringLiteral("127.0.0.1"));
  Leave(window.Edit1());

  // Covers a number above the range, one below it, an empty text, and one too large for 32 bits.
  // Each must give exactly one message and leave the client, the edit and the file with the old
  // port.
  for (const char* bad : {"70000", "0", "", "99999999999"}) {
    SCOPED_TRACE(bad);
    FMessages.clear();
    window.Edit2().setText(QString::fromLatin1(bad));
    Leave(window.Edit2());
    ASSERT_EQ(FMessages.size(), 1u);
    EXPECT_NE(FMessages[0].find("is not a port number from 1 to 65535"), std::string::npos) << FMessages[0];
    EXPECT_EQ(FDM.TCPClient().ReadPort(), port);
    EXPECT_EQ(window.Edit2().text(), QString::number(port)) << "the edit shows the port kept";
    EXPECT_EQ(SettingsInteger(FDataFolder, u"Port"), port);
  }
  // A menu opening over the edit does not leave it.
  FMessages.clear();
  window.Edit2().setText(QStringLiteral("70000"));
  // The same bad port that was refused above now passes without a message, because the operator is
  // still in the edit and may be about to paste or correct it.
  Leave(window.Edit2(), Qt::PopupFocusReason);
  EXPECT_TRUE(FMessages.empty());
  window.Edit2().setText(QStringLiteral("50123"));
  Leave(window.Edit2());
  EXPECT_TRUE(FMessages.empty());
  EXPECT_EQ(FDM.TCPClient().ReadPort(), 50123);
  EXPECT_EQ(SettingsInteger(FDataFolder, u"Port"), 50123);

  // Letters never reach the edit.
  window.Edit2().clear();
  // Typed as real key events, since setText would put letters in without asking the edit's input
  // filter.
  QTest::keyClicks(&window.Edit2(), "5a1b");
  EXPECT_EQ(window.Edit2().text(), QStringLiteral("51"));
}

TEST_F(MainWindowTest, DetailsToggleTheWindowSize) {
  StartDataModule();
  TfrmMain& window = Window();
  // A child counts as visible only when its window is shown, so the checks on the grid need this.
  window.show();
  QAction* details = ActionNamed(window, "SpTBXDetails");
  ASSERT_NE(details, nullptr);
  window.WriteScaled(false);
  EXPECT_EQ(window.size(), QSize(503, 345));
  details->trigger();
  EXPECT_TRUE(window.ReadDetails());
  EXPECT_EQ(window.size(), QSize(1049, 623));
  EXPECT_TRUE(window.Grid().isVisible());
  details->trigger();
  EXPECT_EQ(window.size(), QSize(503, 345));
  EXPECT_FALSE(window.Grid().isVisible());

  window.WriteScaled(true);
  int dpi = window.logicalDpiX();
  // The design sizes are meant for 96 dpi and the division drops the fraction: at 120 dpi 503
  // becomes 628 (from 628.75) and 345 becomes 431.
  EXPECT_EQ(window.ScaleDimension(503), 503 * dpi / 96);
  EXPECT_EQ(window.size(), QSize(503 * dpi / 96, 345 * dpi / 96));
}

TEST_F(MainWindowTest, IPsListTheAddressesUntilClicked) {
  StartDataModule();
  TfrmMain& window = Window();
  window.show();
  window.WriteAddressSource([] {
    return std::vector<TLocalAddress>{{u"192.168.1.20", u"255.255.255.0"}, {u"10.0.0.5", u"255.0.0.0"}};
  });
  ActionNamed(window, "SpTBXIPs")->trigger();
  QListWidget& list = window.LbxIPs();
  // Two addresses and the closing hint make three entries; the network masks are not listed.
  ASSERT_EQ(list.count(), 3);
  EXPECT_EQ(list.item(0)->text(), QStringLiteral("192.168.1.20"));
  EXPECT_EQ(list.item(1)->text(), QStringLiteral("10.0.0.5"));
  EXPECT_EQ(list.item(2)->text(), QStringLiteral("Click to Hide"));
  EXPECT_TRUE(list.isVisible());
  // The click goes to the viewport, where a list widget receives its mouse events and in whose
  // coordinates visualItemRect answers. It hits an address, not the hint, so any entry hides the
  // list.
  QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, list.visualItemRect(list.item(1)).center());
  EXPECT_FALSE(list.isVisible());

  window.WriteAddressSource([] { return std::vector<TLocalAddress>(); });
  ActionNamed(window, "SpTBXIPs")->trigger();
  // Two entries and not five: the list is emptied before it is filled again.
  ASSERT_EQ(list.count(), 2);
  EXPECT_EQ(list.item(0)->text(), QStringLiteral("No connection"));
}

TEST_F(MainWindowTest, HelpStartsTheLanguagesHelpProgramOrSaysWhatIsMissing) {
  StartDataModule("Languages=111111111111111111\n");
  TfrmMain& window = Window();
  ActionNamed(window, "SpTBXHelp")->trigger();
  ASSERT_EQ(FMessages.size(), 1u);
  EXPECT_EQ(FMessages[0], "The help program " + FExeFolder + "Tidewell_Help was not found.");
  EXPECT_TRUE(FDialogs.empty());

  // A help program of its own for Dutch; it leaves a mark where it ran.
  std::string mark = FFolder / "help-ran";
  std::string program = FExeFolder + "TidewellNL_Help";
  // The script writes its own path into the mark file, so the file appears only if this program
  // really ran. The paths are quoted for the shell, and the stream is closed before the script is
  // started.
  std::ofstream(program) << "#!/bin/sh\necho \"$0\" > '" << mark << "'\n";
  // A newly written file has no execute permission, so it could not be started without this.
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  // The help file is settled when the language is chosen, so the program has to be in place before
  // this trigger.
  window.LanguageItem(2).trigger();
  EXPECT_EQ(kdb::ToUtf8(FDM.State().HelpFile), program);
  FMessages.clear();
  ActionNamed(window, "SpTBXHelp")->trigger();
  // The streamed text is evaluated only when the check fails, so an empty list is never indexed.
  EXPECT_TRUE(FMessages.empty()) << FMessages[0];
  // The help program runs as a process of its own and may finish after trigger() returns, so its
  // mark has to be awaited.
  ASSERT_TRUE(loopback::ProcessEventsUntil([&] { return std::filesystem::exists(mark); }));
  window.LanguageItem(4).trigger();
  EXPECT_EQ(kdb::ToUtf8(FDM.State().HelpFile), FExeFolder + "Tidewell_Help") << "German has none here";

  // A file that cannot run is named as well.
  std::ofstream(FExeFolder + "Tidewell_Help") << "not a program";
  // Without an execute permission the file is found but cannot be started, which separates this
  // message from the "not found" one above.
  std::filesystem::permissions(FExeFolder + "Tidewell_Help", std::filesystem::perms::owner_read);
  ActionNamed(window, "SpTBXHelp")->trigger();
  ASSERT_EQ(FMessages.size(), 1u);
  EXPECT_EQ(FMessages[0], "The help program " + FExeFolder + "Tidewell_Help could not be started.");
}

TEST_F(MainWindowTest, YourLanguageShowsTheInvitation) {
  StartDataModule();
  TfrmMain& window = Window();
  ActionNamed(window, "LangX")->trigger();
  ASSERT_EQ(FMessages.size(), 1u);
  EXPECT_EQ(
      FMessages[0],
      "If you are willing to help translate this program\r\ninto your language, please send me an email.");
}

// Exit must do all that closing does: hide the window, store the half point just clicked over the
// 0 in the file, and release the notification port. The window object still exists at that point,
// so it is the closing that frees the port.
TEST_F(MainWindowTest, ExitClosesTheWindowAndWritesItsSettings) {
  StartDataModule("Half=0\n");
  TfrmMain& window = Window();
  window.show();
  Click(window.findChild<QRadioButton*>(QStringLiteral("RgHalf1")));
  EXPECT_TRUE(FDM.State().HalfDecimal);
  ActionNamed(window, "SpTBXExit")->trigger();
  EXPECT_FALSE(window.isVisible());
  EXPECT_EQ(SettingsInteger(FDataFolder, u"Half"), 1);
  kdb::TUDPServer other;
  other.WriteDefaultPort(kNotificationPort);
  EXPECT_NO_THROW(other.WriteActive(true)) << "the notification port is free again";
}

}  // namespace
