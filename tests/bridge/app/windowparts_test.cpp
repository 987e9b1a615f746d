// The windows' parts that need no network: the broadcast address of a scan, the language
// table, the code-page entries, the window texts of the translation file, and the data-aware
// label and grid model over the in-memory working tables.
#include <gtest/gtest.h>

#include <QApplication>
#include <fstream>
#include <set>

#include "bridge/app/dbcontrols.h"
#include "bridge/app/languages.h"
#include "bridge/app/localaddresses.h"
#include "bridge/app/translations.h"
#include "bridge/app/windowtexts.h"
#include "bridge/core/TableAccess.h"
#include "platform/dataset/memdataset.h"
#include "tests/bridge/core/memory_tables.h"
#include "tests/support/tempfolder.h"

using namespace tidewell;

namespace {

// The label tests build widgets, which Qt allows only once a QApplication exists. An application
// that is already there is kept, since Qt permits one per process, so calling this before each
// test is harmless.
void EnsureWidgetApplication() {
  if (QCoreApplication::instance() != nullptr) return;
  // QApplication holds on to argc by reference and to argv by pointer for its whole life, and it
  // outlives this call. Locals without static would leave it with dangling references.
  static int argc = 1;
  static char name[] = "tests";
  static char* argv[] = {name, nullptr};
  // Left alive until the process ends: destroying it during exit races the input devices that
  // simulated clicks leave behind.
  new QApplication(argc, argv);
}

TEST(BroadcastAddress, ComesFromTheChosenAddressAndMask) {
  struct TCase {
    KString IP, Mask, Broadcast;
  };
  const TCase cases[] = {
      {u"192.168.1.20", u"255.255.255.0", u"192.168.1.255"},
      {u"10.0.0.5", u"255.0.0.0", u"10.255.255.255"},
      {u"172.16.4.9", u"255.255.240.0", u"172.16.15.255"},
      {u"127.0.0.1", u"255.255.255.255", u"127.0.0.1"},
      {u"", u"", u""},  // no address: nothing to broadcast to
      {u"192.168.1.20", u"", u""},
      {u"192.168.1", u"255.255.255.0", u""},  // only strict dotted addresses
      {u"192.168.1.256", u"255.255.255.0", u""},
  };
  for (const TCase& test : cases)
    EXPECT_EQ(GetBroadcastIP(test.IP, test.Mask), test.Broadcast)
        << kdb::ToUtf8(test.IP) << "/" << kdb::ToUtf8(test.Mask);
}

// No address gives an empty one, a single address is taken whatever its range, and among several
// the last one starting with 192.168 wins. The chosen pair then feeds GetBroadcastIP.
TEST(BroadcastAddress, TheOnlyAddressOrTheLastOneInTheUsualHomeRange) {
  using TMachine = std::vector<TLocalAddress>;
  const TLocalAddress office{u"10.0.0.5", u"255.0.0.0"}, home{u"192.168.0.7", u"255.255.255.0"},
      other{u"192.168.5.1", u"255.255.255.0"};
  EXPECT_EQ(ChooseBroadcastSource(TMachine{}).Address, u"");
  EXPECT_EQ(ChooseBroadcastSource(TMachine{office}).Address, u"10.0.0.5");
  TLocalAddress two = ChooseBroadcastSource(TMachine{office, home});
  EXPECT_EQ(GetBroadcastIP(two.Address, two.Mask), u"192.168.0.255");
  // The 10.x address stands between two candidates, so this fails if the choice takes the first
  // match instead of the last.
  EXPECT_EQ(ChooseBroadcastSource(TMachine{home, office, other}).Address, u"192.168.5.1");
  EXPECT_EQ(ChooseBroadcastSource(TMachine{office, {u"172.16.0.1", u"255.255.0.0"}}).Address, u"")
      << "several addresses, none to prefer";
  EXPECT_EQ(AddressMaskTexts(TMachine{office, home}),
            (std::vector<KString>{u"10.0.0.5:255.0.0.0", u"192.168.0.7:255.255.255.0"}));
}

TEST(LanguageTable, ChoicesSetCodePageHalfPointAndHelpProgram) {
  struct TCase {
    int32_t Language;
    bool FromMenu;
    int32_t CodePage;
    int32_t HalfEntry;
  };
  // The same language can give different settings at start-up and from the menu, so each is listed
  // both ways, apart from 0 and 19. Language 7, for example, starts with code page 1252 and half
  // entry 0 but gets 1250 and entry 1 when picked from the menu.
  const TCase cases[] = {
      {1, false, 1252, 0},  {1, true, 1252, 0},  {7, false, 1252, 0},  {7, true, 1250, 1},
      {8, false, 1254, 0},  {8, true, 1254, 0},  {10, false, 1252, 0}, {10, true, 1250, 1},
      {11, false, 1251, 1}, {11, true, 1251, 1}, {12, false, 1257, 0}, {12, true, 1257, 0},
      {13, false, 1257, 0}, {13, true, 1252, 0}, {14, false, 1250, 0}, {14, true, 1250, 0},
      {18, false, 1256, 0}, {18, true, 1252, 0}, {0, false, 1252, 0},  {19, true, 1252, 0},
  };
  // Stands in for the file check and finds nothing, so every row of the table must fall back to
  // the general help program.
  auto none = [](const KString&) { return false; };
  for (const TCase& test : cases) {
    SCOPED_TRACE(std::to_string(test.Language) + (test.FromMenu ? " from the menu" : " at start-up"));
    TLanguageSettings settings = LanguageSettings(test.Language, test.FromMenu, u"/opt/tidewell/", none);
    EXPECT_EQ(settings.CodePage, test.CodePage);
    EXPECT_EQ(settings.HalfEntry, test.HalfEntry);
    EXPECT_EQ(settings.HelpFile, u"/opt/tidewell/Tidewell_Help") << "no help program of its own here";
  }
  // Only these two help programs exist for the second check. Languages 4 and 18 find theirs, one
  // by the menu and one at start-up, while 5 has none in the set and falls back to Tidewell_Help.
  std::set<KString> present = {u"/opt/tidewell/TidewellDE_Help", u"/opt/tidewell/TidewellIR_Help"};
  auto exists = [&](const KString& path) { return present.contains(path); };
  EXPECT_EQ(LanguageSettings(4, true, u"/opt/tidewell/", exists).HelpFile, u"/opt/tidewell/TidewellDE_Help");
  EXPECT_EQ(LanguageSettings(18, false, u"/opt/tidewell/", exists).HelpFile,
            u"/opt/tidewell/TidewellIR_Help");
  EXPECT_EQ(LanguageSettings(5, true, u"/opt/tidewell/", exists).HelpFile, u"/opt/tidewell/Tidewell_Help");
  EXPECT_EQ(kLanguageItems[7].Caption, u"T\u00FCrk\u00E7e");
  // The trailing space belongs to the caption and counts in the comparison.
  EXPECT_EQ(kLanguageItems[16].Caption, u"\u0423\u043A\u0440\u0430\u0457\u043D\u0441\u044C\u043A\u0430 ");
}

TEST(LanguageTable, CodePageEntries) {
  // The entry cannot be computed as the code page minus 1250: 1255 has no entry, so 1256 is entry
  // 5 and 1257 entry 6. Code pages without an entry give -1.
  const std::pair<int32_t, int32_t> cases[] = {{1250, 0},  {1251, 1}, {1252, 2}, {1253, 3},  {1254, 4},
                                               {1255, -1}, {1256, 5}, {1257, 6}, {1258, -1}, {0, -1}};
  for (auto [codePage, entry] : cases) EXPECT_EQ(CodePageEntry(codePage), entry) << codePage;
}

TEST(WindowTexts, EveryIdHasOneEnglishTextAndTheFileMayTranslateIt) {
  std::set<KStringView> ids;
  for (const TWindowText& text : WindowTexts()) {
    // The insert reports false in its second member when the id is already in the set, which is
    // how a duplicate shows.
    EXPECT_TRUE(ids.insert(text.Id).second) << kdb::ToUtf8(text.Id) << " twice";
    EXPECT_FALSE(text.English.empty()) << kdb::ToUtf8(text.Id);
  }
  testing_support::TTempFolder folder("windowtexts_test");
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the dispatcher reads the file.
  std::ofstream(folder / "Tidewell.sib") << "[German]\nfrmMain.Exit=Beenden\nfrmHosts.Scan=Suchen\n";
  TTranslationDispatcher dispatcher;
  dispatcher.WriteFileName(folder / "Tidewell.sib");
  EXPECT_TRUE(dispatcher.LoadAllFromFile().empty());
  // Loading the file does not switch the language: the text stays English until language 4 makes
  // the German section active.
  EXPECT_EQ(dispatcher.Translate(u"frmMain.Exit"), u"Exit");
  dispatcher.WriteActiveLanguage(4);
  EXPECT_EQ(dispatcher.Translate(u"frmMain.Exit"), u"Beenden");
  EXPECT_EQ(dispatcher.Translate(u"frmHosts.Scan"), u"Suchen");
  EXPECT_EQ(dispatcher.Translate(u"frmMain.Half0"), u"\u00BD symbol") << "English where the file has none";
  EXPECT_EQ(dispatcher.Translate(u"IDS_305"), u"Message Panel") << "the core's texts still come through";
}

// The data-aware controls over the in-memory working tables.
class DataAwareControls : public ::testing::Test {
 protected:
  // The application comes first because the labels made in the test bodies are widgets. Attaching
  // the sources here lets each test start with both tables already linked.
  void SetUp() override {
    EnsureWidgetApplication();
    FSource.WriteDataSet(FTable.get());
    FScoreBSource.WriteDataSet(FScoreB.get());
  }
  // Detaches the sources while both tables still exist. A test may already have detached one
  // itself, as the label test does, so this must also work on a source without a dataset.
  void TearDown() override {
    FSource.WriteDataSet(nullptr);
    FScoreBSource.WriteDataSet(nullptr);
  }
  // Values go in by column position. Record n has place n, score 100 - n and the name "DIVER n",
  // so grid row r of an unshifted window shows record r + 1.
  void AddRows(int count) {
    for (int row = 1; row <= count; ++row)
      FTable->InsertRecord({kdb::Variant(row), kdb::Variant(100.0 - row), kdb::Variant(row), kdb::Variant(1),
                            kdb::Variant(KString(u"DIVER ") + kdb::IntToStr(row)),
                            kdb::Variant(KString(u"T"))});
  }

  // The tables are declared before the sources, so they are destroyed after them and no source
  // outlives its dataset.
  std::unique_ptr<kdb::TMemoryDataSet> FTable = tidewell::testing::CreateTempResultTable();
  std::unique_ptr<kdb::TMemoryDataSet> FScoreB = tidewell::testing::CreateScoreBTable();
  kdb::TDataSource FSource;
  kdb::TDataSource FScoreBSource;
};

TEST_F(DataAwareControls, GridFollowsTheTableWithoutMovingIt) {
  // The last argument is the largest number of records the grid shows at once. At 256 the five
  // records all fit and the window has no need to move.
  TDBGridModel model(FSource, {{u"Place", u"Rank"}, {u"Score", u"Score"}, {u"Name", u"Name"}}, 256);
  int resets = 0;
  model.OnCurrentRowChanged = [&] { ++resets; };
  EXPECT_EQ(model.rowCount(), 0);
  EXPECT_EQ(model.ReadCurrentRow(), -1);

  // Five inserts with the controls off must reach the grid as a single change, announced when the
  // controls come back on.
  FTable->DisableControls();
  AddRows(5);
  EXPECT_EQ(resets, 0) << "nothing while the controls are off";
  FTable->EnableControls();
  EXPECT_EQ(resets, 1) << "one change when they are on again";
  ASSERT_EQ(model.rowCount(), 5);
  FTable->First();
  FTable->Next();
  EXPECT_EQ(model.ReadCurrentRow(), 1);
  EXPECT_EQ(model.headerData(1, Qt::Vertical).toString(), QStringLiteral("\u25B6"));
  EXPECT_EQ(model.headerData(0, Qt::Vertical).toString(), QString());
  EXPECT_EQ(model.CellText(3, 2), u"DIVER 4");
  // Row 3 is record 4, whose score is 100 - 4 = 96, shown with the two decimals of the field's
  // display format.
  EXPECT_EQ(model.CellText(3, 1), u"96.00");
  EXPECT_EQ(model.data(model.index(4, 0)).toString(), QStringLiteral("5"));
  EXPECT_EQ(model.data(model.index(4, 1), Qt::TextAlignmentRole).value<Qt::Alignment>() & Qt::AlignRight,
            Qt::AlignRight);
  EXPECT_EQ(model.CellText(9, 0), u"") << "outside the rows";
  // The cells read above belong to records 4 and 5, yet the table must still stand on record 2,
  // where First and Next left it.
  EXPECT_EQ(FTable->FieldByName(u"Name")->ReadAsString(), u"DIVER 2") << "reading the grid moved the table";
  // Column names are matched without regard to case, and a name the grid has no column for gives
  // -1.
  EXPECT_EQ(model.ColumnOf(u"score"), 1);
  EXPECT_EQ(model.ColumnOf(u"Round"), -1);
}

TEST_F(DataAwareControls, ALongTableShowsTheWindowAroundTheCurrentRecord) {
  AddRows(30);
  TDBGridModel model(FSource, {{u"Name", u"Name"}}, 10);
  FTable->First();
  EXPECT_EQ(model.rowCount(), 10);
  EXPECT_EQ(model.CellText(0, 0), u"DIVER 1");
  // With 30 records and a window of 10, Last shows records 21 to 30 and the current one sits in
  // the bottom row, 9.
  FTable->Last();
  EXPECT_EQ(model.rowCount(), 10);
  EXPECT_EQ(model.CellText(9, 0), u"DIVER 30");
  EXPECT_EQ(model.ReadCurrentRow(), 9);
}

TEST_F(DataAwareControls, AMoveWithinTheWindowMovesTheMarkAndAnyOtherMoveResets) {
  // A wider link keeps the table's window at 20 records, so the grid's window of 12 can move
  // while the table's stays.
  AddRows(30);
  kdb::TDataLink wide;
  wide.WriteBufferCount(20);
  wide.WriteDataSource(&FSource);
  TDBGridModel model(FSource, {{u"Name", u"Name"}}, 12);
  FTable->First();
  // Resets count full rebuilds of the view, while follows counts the callback that tells of the
  // current row. A move inside the window must raise only the second.
  int resets = 0, follows = 0;
  QObject::connect(&model, &QAbstractItemModel::modelReset, [&] { ++resets; });
  model.OnCurrentRowChanged = [&] { ++follows; };
  // Collects every marked row instead of stopping at the first, so a mark left behind on the old
  // row would show up as a second entry.
  auto markedRows = [&] {
    std::vector<int> rows;
    for (int row = 0; row < model.rowCount(); ++row)
      if (model.headerData(row, Qt::Vertical).toString() == kCurrentRecordMark) rows.push_back(row);
    return rows;
  };

  // From record 1 to 2 and then to 5, which is row 4 while the window still starts at record 1.
  FTable->Next();
  FTable->MoveBy(3);
  EXPECT_EQ(resets, 0) << "the rows stayed: the view keeps them";
  EXPECT_EQ(follows, 2) << "the view hears of each move of the mark";
  EXPECT_EQ(markedRows(), std::vector<int>{4});

  // The 12 rows shift just far enough to end at record 15, so they hold records 4 to 15: row 0 is
  // DIVER 4 and the mark is on row 11.
  FTable->MoveBy(10);  // record 15: within the table's window, beyond the grid's
  EXPECT_EQ(resets, 1) << "the grid's window moved: every row shows another record";
  EXPECT_EQ(markedRows(), std::vector<int>{11});
  EXPECT_EQ(model.CellText(11, 0), u"DIVER 15");
  EXPECT_EQ(model.CellText(0, 0), u"DIVER 4");
  // Record 14 is still inside the window, so only the mark moves, up to row 10. That is the fourth
  // callback, after two early moves and the shift.
  FTable->Prior();
  EXPECT_EQ(resets, 1);
  EXPECT_EQ(follows, 4);
  EXPECT_EQ(markedRows(), std::vector<int>{10});
  // The link is a local of this test while FSource belongs to the fixture, so it is unhooked
  // before it goes out of scope.
  wide.WriteDataSource(nullptr);
}

TEST_F(DataAwareControls, ChangedRecordsRedrawTheirRowsAndAChangedNumberResets) {
  AddRows(5);
  TDBGridModel model(FSource, {{u"Place", u"Rank"}, {u"Name", u"Name"}}, 256);
  FTable->First();
  int resets = 0;
  std::vector<std::pair<int, int>> redrawn;  // first and last row of each redraw
  QObject::connect(&model, &QAbstractItemModel::modelReset, [&] { ++resets; });
  QObject::connect(&model, &QAbstractItemModel::dataChanged,
                   [&](const QModelIndex& first, const QModelIndex& last) {
                     // Each redraw must span both columns, 0 to 1, since a change may touch any
                     // cell of the row.
                     EXPECT_EQ(first.column(), 0);
                     EXPECT_EQ(last.column(), 1);
                     redrawn.emplace_back(first.row(), last.row());
                   });

  // The move, the edit and the post all happen unseen, so the grid cannot tell which record
  // changed. It redraws rows 0 to 4 once and picks up the new current row as well.
  FTable->DisableControls();
  FTable->Next();
  FTable->Edit();
  FTable->FieldByName(u"Name")->WriteAsString(u"RENAMED");
  FTable->Post();
  FTable->EnableControls();
  EXPECT_EQ(resets, 0) << "as many records as before: the view keeps its layout";
  EXPECT_EQ(redrawn, (std::vector<std::pair<int, int>>{{0, 4}})) << "every row is drawn again";
  EXPECT_EQ(model.ReadCurrentRow(), 1);
  EXPECT_EQ(model.CellText(1, 1), u"RENAMED");

  FTable->InsertRecord({kdb::Variant(6), kdb::Variant(1.0), kdb::Variant(6), kdb::Variant(1),
                        kdb::Variant(KString(u"DIVER 6")), kdb::Variant(KString(u"T"))});
  EXPECT_EQ(resets, 1) << "one record more: the view lays the rows out again";
  EXPECT_EQ(model.rowCount(), 6);
}

TEST_F(DataAwareControls, LabelShowsItsFieldInItsDisplayFormat) {
  TDBText tariff(FScoreBSource, u"Tariff", nullptr);
  // A field name the table does not have must leave the label empty instead of failing, both
  // before and after records exist.
  TDBText missing(FScoreBSource, u"NoSuchField", nullptr);
  EXPECT_EQ(tariff.text(), QString()) << "no record yet";
  FScoreB->Insert();
  FScoreB->FieldByName(u"Tariff")->WriteAsString(u"3");
  EXPECT_EQ(tariff.text(), QStringLiteral("3.0")) << "follows the edit as it happens";
  FScoreB->Post();
  FScoreB->Edit();
  // A cleared field is null, not zero, so the label shows nothing instead of "0.0".
  FScoreB->FieldByName(u"Tariff")->Clear();
  FScoreB->Post();
  EXPECT_EQ(tariff.text(), QString());
  EXPECT_EQ(missing.text(), QString());
  FScoreBSource.WriteDataSet(nullptr);
  EXPECT_EQ(tariff.text(), QString()) << "no table, no text";
}

// Fields made anew, of another kind, while the controls were disabled: the label reads
// through the new field.
TEST_F(DataAwareControls, LabelFollowsItsFieldWhenTheFieldsAreMadeAnew) {
  kdb::TMemoryDataSet table;
  table.ReadFieldDefs().Add(u"Tariff", kdb::ftFloat);
  kdb::TDataSource source;
  source.WriteDataSet(&table);
  table.Open();
  table.InsertRecord({kdb::Variant(2.5)});
  TDBText tariff(source, u"Tariff", nullptr);
  EXPECT_EQ(tariff.text(), QStringLiteral("2.5"));
  // The controls stay off from before the close until the new record is in, so the label gets no
  // event while its old field goes away. A label that kept the old field would read through a
  // stale pointer after EnableControls.
  table.DisableControls();
  table.Close();
  table.ReadFieldDefs().Clear();
  table.ReadFieldDefs().Add(u"Tariff", kdb::ftWideString, 10);
  table.Open();
  table.InsertRecord({kdb::Variant(KString(u"three"))});
  table.EnableControls();
  EXPECT_EQ(tariff.text(), QStringLiteral("three"));
  source.WriteDataSet(nullptr);
}

TEST_F(DataAwareControls, LabelTakesEveryTextItsFieldComesTo) {
  TDBText tariff(FScoreBSource, u"Tariff", nullptr);
  FScoreB->Insert();
  FScoreB->FieldByName(u"Tariff")->WriteAsString(u"3");
  FScoreB->Post();
  // The label is compared with what it shows, not with what it was last told.
  tariff.setText(QStringLiteral("3.5"));
  // The first round stores the value the record already holds, so a label that skipped unchanged
  // values would keep the "3.5" set by hand. The last two rounds repeat 3 to check that an
  // unchanged value also keeps its text.
  for (const auto& [value, shown] : {std::pair{u"3", "3.0"}, {u"2.5", "2.5"}, {u"3", "3.0"}, {u"3", "3.0"}}) {
    FScoreB->Edit();
    FScoreB->FieldByName(u"Tariff")->WriteAsString(value);
    FScoreB->Post();
    EXPECT_EQ(tariff.text(), QString::fromUtf8(shown)) << "after storing " << shown;
  }
}

// A label's text follows everything it is made of: the value, the display format, the
// precision and the separators. A change of any of them, even one no event told of (made while
// the controls were disabled), shows at the next change of the dataset.
TEST_F(DataAwareControls, LabelRemakesItsTextWhenWhatItIsMadeOfChanges) {
  using TTable = kdb::TMemoryDataSet;
  // The cast gives null for a field that is not numeric, so the cases below may pass only numeric
  // fields.
  auto numberField = [](TTable& table, KStringView name) {
    return dynamic_cast<kdb::TNumericField*>(table.FieldByName(name));
  };
  auto store = [](TTable& table, KStringView name, KStringView value) {
    table.Edit();
    table.FieldByName(name)->WriteAsString(value);
    table.Post();
  };
  // One thing the text depends on: the field and its first value, the change to make, and the
  // label's text before and after it.
  struct TCase {
    const char* What;
    KStringView Field;
    KStringView Value;
    std::function<void(TTable&)> Change;  // runs while the controls are disabled
    const char* Before;
    const char* After;
  };
  const TCase cases[] = {
      {"display format", u"Tariff", u"3",
       [&](TTable& t) { numberField(t, u"Tariff")->WriteDisplayFormat(u"0.00"); }, "3.0", "3.00"},
      {"integer display format", u"NoOfRounds", u"7",
       [&](TTable& t) { numberField(t, u"NoOfRounds")->WriteDisplayFormat(u"000"); }, "7", "007"},
      {"precision", u"CumPoints", u"0.1234567",
       [](TTable& t) { dynamic_cast<kdb::TFloatField*>(t.FieldByName(u"CumPoints"))->WritePrecision(3); },
       "0.1234567", "0.123"},
      {"decimal separator", u"Tariff", u"2.5", [](TTable&) { kdb::FormatSettings.DecimalSeparator = u','; },
       "2.5", "2,5"},
      {"thousands separator", u"Points", u"1234.5",
       [&](TTable& t) {
         // Both halves are needed: the new format asks for grouping and the setting supplies the
         // character, turning "1234.50" into "1 234.50".
         numberField(t, u"Points")->WriteDisplayFormat(u"#,##0.00");
         kdb::FormatSettings.ThousandSeparator = u' ';
       },
       "1234.50", "1 234.50"},
      {"float value", u"Board", u"3", [&](TTable& t) { store(t, u"Board", u"1"); }, "3", "1"},
      {"float value cleared", u"Tariff", u"3", [&](TTable& t) { store(t, u"Tariff", u""); }, "3.0", ""},
      {"integer value", u"NoOfRounds", u"7", [&](TTable& t) { store(t, u"NoOfRounds", u"-7"); }, "7", "-7"},
      {"text value", u"J1", u"7", [&](TTable& t) { store(t, u"J1", u"7.5"); }, "7", "7.5"},
      {"text value cleared", u"J1", u"7", [&](TTable& t) { store(t, u"J1", u""); }, "7", ""},
  };
  // A copy, not a reference: the separator cases change the global settings, and this is what they
  // are restored from.
  const kdb::TFormatSettings settings = kdb::FormatSettings;
  for (const TCase& c : cases) {
    // A fresh table for each case, because a changed display format or precision stays with its
    // field and would leak into the next case.
    std::unique_ptr<TTable> table = tidewell::testing::CreateScoreBTable();
    kdb::TDataSource source;
    source.WriteDataSet(table.get());
    table->Insert();
    table->FieldByName(c.Field)->WriteAsString(c.Value);
    table->Post();
    TDBText label(source, KString(c.Field), nullptr);
    EXPECT_EQ(label.text(), QString::fromUtf8(c.Before)) << c.What;
    // An off-and-on with no change between is the control: the event itself must not alter the
    // text, so a difference after the second round comes from the change.
    table->DisableControls();
    table->EnableControls();
    EXPECT_EQ(label.text(), QString::fromUtf8(c.Before)) << "nothing changed: " << c.What;
    table->DisableControls();
    c.Change(*table);
    table->EnableControls();
    EXPECT_EQ(label.text(), QString::fromUtf8(c.After)) << "after a change of the " << c.What;
    // Put back before the next case, which would otherwise begin with a comma as decimal
    // separator. The checks above are EXPECTs, which carry on after a failure, so a failed one
    // does not skip this line.
    kdb::FormatSettings = settings;
    source.WriteDataSet(nullptr);
  }
}

}  // namespace
