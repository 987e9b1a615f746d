// Translation file: format, fallbacks, problems reported, and the language-change event.
#include <gtest/gtest.h>

#include <fstream>

#include "bridge/app/translations.h"
#include "platform/rtl/sysutils.h"
#include "tests/support/tempfolder.h"

using namespace tidewell;

namespace {

// Writes small translation files to a scratch folder, loads them through a dispatcher and checks
// the texts it returns and the problems it reports. Each fixture test gets a fresh dispatcher, and
// the loading helper leaves the returned problem list in the fixture for the assertions. Lookups
// depend on the active language, so the tests switch it between checks. The last test needs no
// file: it exercises the language number's range and the change callback alone.
class TranslationsTest : public ::testing::Test {
 protected:
  void Load(const std::string& text) {
    // The temporary stream closes at the end of this statement, so the whole text is on disk
    // before the load; binary mode keeps the CR LF pairs and raw bytes as written.
    std::ofstream(FFolder / "Tidewell.sib", std::ios::binary) << text;
    FDispatcher.WriteFileName(FFolder / "Tidewell.sib");
    FProblems = FDispatcher.LoadAllFromFile();
  }

  testing_support::TTempFolder FFolder{"translations_test"};
  TTranslationDispatcher FDispatcher;
  std::vector<std::string> FProblems;
};

TEST_F(TranslationsTest, UsesTheActiveLanguageAndFallsBackToEnglish) {
  // One text mixes the accepted variations: a byte order mark, both line endings, spaces around
  // the equals sign, escapes, and a header in lower case.
  Load(
      "\xEF\xBB\xBF# Tidewell translations\r\n"
      "[German]\r\n"
      "IDS_100 = Ordner f\xC3\xBCr gemeinsame Anwendungsdaten nicht gefunden.\r\n"
      "IDS_305=Nachricht\\tTafel\\nZeile 2 \\\\ Ende\n"
      "[english]\n"
      "IDS_306=Empty board\n");
  // The streamed message is evaluated only on failure, so front() is never called on an empty
  // list.
  EXPECT_TRUE(FProblems.empty()) << FProblems.front();
  EXPECT_EQ(FDispatcher.Translate(u"IDS_100"), u"Unable to locate Common Application Data folder.");
  EXPECT_EQ(FDispatcher.Translate(u"IDS_306"), u"Empty board") << "the file may replace English texts";
  // Language numbers start at 1, so German is 4.
  FDispatcher.WriteActiveLanguage(4);
  EXPECT_EQ(FDispatcher.Translate(u"IDS_100"), u"Ordner f\u00FCr gemeinsame Anwendungsdaten nicht gefunden.");
  EXPECT_EQ(FDispatcher.Translate(u"IDS_305"), u"Nachricht\tTafel\nZeile 2 \\ Ende");
  EXPECT_EQ(FDispatcher.Translate(u"IDS_101"), u"This is a Critical Error.") << "missing: built-in English";
  EXPECT_EQ(FDispatcher.Translate(u"IDS_999"), u"IDS_999") << "unknown everywhere: the id itself";
}

TEST_F(TranslationsTest, ReportsProblemLinesAndKeepsTheRest) {
  Load(
      "IDS_100=before any language\n"
      "[Klingon]\n"
      "IDS_100=skipped quietly\n"
      "[French]\n"
      "no equals sign\n"
      "=no identifier\n"
      "IDS_101=bad \\q escape\n"
      "IDS_102=Plongeon manqu\xC3\xA9\n"
      "[Dutch\n"
      "IDS_103=Red\xE9marr\xC3\xA9\n");  // one byte of code page 1252 among UTF-8
  // Stops the test here on a mismatch, since the checks below index up to 6. Of the ten lines, 3,
  // 4 and 8 report nothing: text under an unknown language is skipped without a second complaint.
  ASSERT_EQ(FProblems.size(), 7u);
  EXPECT_NE(FProblems[0].find(":1: text before the first language header"), std::string::npos)
      << FProblems[0];
  EXPECT_NE(FProblems[1].find(":2: unknown language [Klingon]"), std::string::npos) << FProblems[1];
  EXPECT_NE(FProblems[2].find(":5: expected identifier=text"), std::string::npos) << FProblems[2];
  EXPECT_NE(FProblems[3].find(":6:"), std::string::npos) << FProblems[3];
  EXPECT_NE(FProblems[4].find(":7: unknown escape"), std::string::npos) << FProblems[4];
  EXPECT_NE(FProblems[5].find(":9: language header"), std::string::npos) << FProblems[5];
  EXPECT_NE(FProblems[6].find(":10: bytes that are not UTF-8"), std::string::npos) << FProblems[6];
  FDispatcher.WriteActiveLanguage(3);
  EXPECT_EQ(FDispatcher.Translate(u"IDS_102"), u"Plongeon manqu\u00E9");
  // The line with the bad escape was dropped whole, so French has no such text and English
  // answers.
  EXPECT_EQ(FDispatcher.Translate(u"IDS_101"), u"This is a Critical Error.");
}

TEST_F(TranslationsTest, MissingFileRaises) {
  FDispatcher.WriteFileName(FFolder / "absent.sib");
  EXPECT_THROW(FDispatcher.LoadAllFromFile(), kdb::EOSError);
}

TEST(TranslationDispatcher, ChangeEventFiresOnlyOnAChange) {
  TTranslationDispatcher dispatcher;
  int changes = 0;
  dispatcher.OnChangeLanguage = [&] { ++changes; };
  EXPECT_EQ(dispatcher.ReadActiveLanguage(), 1);
  dispatcher.WriteActiveLanguage(1);
  EXPECT_EQ(changes, 0) << "English is active from the start";
  dispatcher.WriteActiveLanguage(11);
  dispatcher.WriteActiveLanguage(11);
  EXPECT_EQ(changes, 1);
  EXPECT_THROW(dispatcher.WriteActiveLanguage(0), kdb::ERangeError);
  // Valid numbers run from 1 to 18; 0 and 19 are the nearest values outside.
  EXPECT_THROW(dispatcher.WriteActiveLanguage(19), kdb::ERangeError);
  EXPECT_EQ(dispatcher.ReadActiveLanguage(), 11);
  // The array counts from 0, so index 17 names language 18.
  EXPECT_EQ(kLanguageNames[17], std::u16string(u"Farsi"));
}

}  // namespace
