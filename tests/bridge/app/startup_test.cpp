// Start-up helpers: the data folder, the language from the locale, the language mask and the
// SQL texts that point the configuration at the program's database, and the bug report's line
// on a table repaired at start-up.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "bridge/app/startup.h"
#include "engine/components/kdbcomp_engine.h"
#include "platform/rtl/sysutils.h"
#include "tests/support/tempfolder.h"

using namespace tidewell;
using kdb::ToUtf8;

namespace {

// Checks the start-up helpers one by one, without a window or a running database: each gets plain
// values and its result is compared with a fixed text, number or path. Most tests walk through a
// table of cases and name the case in the failure output. The helpers build on one another's
// results: the data folder is found first, its subfolders are made, and the SQL texts and engine
// folders are derived from it. The later tests cover leftover temporary table files and the
// one-line reports on a repaired or remade table.
TEST(Startup, DataFolderFollowsTheDataHomeOfTheUser) {
  struct Case {
    std::map<std::string, std::string> environment;
    std::string expected;
  } cases[] = {
      {{{"XDG_DATA_HOME", "/data"}, {"HOME", "/home/ann"}}, "/data/Halvik/Zorvkit/"},
      {{{"XDG_DATA_HOME", "/data/"}}, "/data/Halvik/Zorvkit/"},
      {{{"HOME", "/home/ann"}}, "/home/ann/.local/share/Halvik/Zorvkit/"},
      {{{"XDG_DATA_HOME", ""}, {"HOME", "/home/ann/"}}, "/home/ann/.local/share/Halvik/Zorvkit/"},
      {{{"XDG_DATA_HOME", "relative/path"}, {"HOME", "/root"}}, "/root/.local/share/Halvik/Zorvkit/"},
      {{{"XDG_DATA_HOME", "relative"}}, ""},
      {{{"HOME", ""}}, ""},
      {{}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    // Stands in for the process environment, so the test neither reads nor changes the real one.
    // An unset variable gives null and an empty one gives "", and the cases expect both to count
    // as not set. The pointer stays valid because the map is not changed meanwhile.
    auto getEnv = [&](const char* name) -> const char* {
      auto found = c.environment.find(name);
      return found == c.environment.end() ? nullptr : found->second.c_str();
    };
    EXPECT_EQ(ResolveDataFolder(getEnv), c.expected);
  }
}

TEST(Startup, CreatesTheDataFolders) {
  testing_support::TTempFolder temp;
  // None of the three levels exists yet, so the call has to make the parents as well.
  std::string dataFolder = temp / "share/Halvik/Zorvkit/";
  CreateDataFolders(dataFolder);
  CreateDataFolders(dataFolder);  // a second start finds them
  EXPECT_TRUE(std::filesystem::is_directory(dataFolder + "Xfer"));
  EXPECT_TRUE(std::filesystem::is_directory(dataFolder + "ZorvData"));
  // A plain file stands where a parent folder would be needed, so no folder can be made below it
  // and the failure must surface as an exception.
  std::ofstream(temp / "file") << "x";
  EXPECT_THROW(CreateDataFolders(temp / "file/sub/"), kdb::EOSError);
}

// Only the part before the underscore counts, so de_AT and a bare de give the same result as
// de_DE. The other locales listed, the empty and the unknown one among them, fall back to 1.
TEST(Startup, LanguageFollowsThePrimaryLanguageOfTheLocale) {
  struct Case {
    const char* locale;
    int32_t language;
  } cases[] = {
      {"de_DE", 4},  {"de_AT", 4}, {"de", 4},    {"es_ES", 5}, {"es_MX", 5}, {"it_IT", 6}, {"pl_PL", 12},
      {"ru_RU", 11}, {"en_GB", 1}, {"fr_FR", 1}, {"nl_NL", 1}, {"", 1},      {"zz_ZZ", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.locale);
    EXPECT_EQ(InitialiseLanguage(c.locale), c.language);
  }
}

TEST(Startup, LanguageMaskIsPaddedToEighteen) {
  // Zeros are added on the right, so a character keeps its position and with it its language;
  // padding on the left would turn language 1 into 18.
  EXPECT_EQ(PadLanguageMask(u"1"), u"100000000000000000");
  EXPECT_EQ(PadLanguageMask(u""), u"000000000000000000");
  EXPECT_EQ(PadLanguageMask(kDefaultLanguageMask), kDefaultLanguageMask);
  EXPECT_EQ(PadLanguageMask(u"1111111111111111111111"), u"1111111111111111111111") << "longer masks stay";
}

// The folder contains an apostrophe because it ends up inside an SQL literal, where it must be
// doubled or the literal would end early. The flag chooses between altering an existing database
// entry and creating a new one; only the first carries a description.
TEST(Startup, DatabaseSqlQuotesTheDataFolder) {
  EXPECT_EQ(DatabaseLookupSQL(), u"SELECT * FROM Databases WHERE Name='ZorvDatabase'");
  KString folder = u"/home/o'neil/.local/share/Halvik/Zorvkit/";
  EXPECT_EQ(DatabasePathSQL(false, folder),
            u"CREATE DATABASE \"ZorvDatabase\" PATH '/home/o''neil/.local/share/Halvik/Zorvkit/ZorvData'");
  EXPECT_EQ(DatabasePathSQL(true, folder),
            u"ALTER DATABASE \"ZorvDatabase\" PATH '/home/o''neil/.local/share/Halvik/Zorvkit/ZorvData' "
            u"DESCRIPTION 'Sprindle Utilities database'");
  // The engine's quoting: control characters other than CR and LF leave the literal.
  EXPECT_EQ(kdb::TKDBEngine::QuotedSQLStr(u"a\tb\r\n''"), u"'a'+#9+'b\r\n'''''");
  EXPECT_EQ(CreateProgramUserSQL(), u"CREATE USER \"dive\" PASSWORD 'wombatry'");
  EXPECT_EQ(GrantProgramUserSQL(), u"GRANT \"Administrators\" TO \"dive\"");
  // The configuration path is the data folder as given, with its slash; the temporary tables go to
  // the subfolder, without one.
  TEngineFolders folders = EngineFolders(u"/d/Halvik/Zorvkit/");
  EXPECT_EQ(folders.ConfigPath, u"/d/Halvik/Zorvkit/");
  EXPECT_EQ(folders.TempTablesPath, u"/d/Halvik/Zorvkit/ZorvData");
}

// The report must stay on one line, so CR and LF each become a blank: "B\r\n - Fixed" ends up with
// three blanks after the B. Findings are joined by "; ", and an empty list gets a wording of its
// own.
TEST(Startup, RepairLineIsOneLineNamingTableErrorAndFindings) {
  struct Case {
    std::vector<KString> findings;
    const char* expected;
  } cases[] = {
      {{},
       "The table ScoreB was repaired at start-up: its open was refused (Kelvra Error #100 x); "
       "REPAIR TABLE found nothing to fix"},
      {{u"A - Fixed", u"B\r\n - Fixed"},
       "The table ScoreB was repaired at start-up: its open was refused (Kelvra Error #100 x); "
       "REPAIR TABLE found and fixed: A - Fixed; B   - Fixed"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ToUtf8(StartUpRepairText(u"ScoreB", u"its open was refused (Kelvra Error #100 x)", c.findings)),
              c.expected);
  EXPECT_EQ(ToUtf8(RepairTableSQL(u"ScoreB")), "REPAIR TABLE \"ScoreB\"");
}

// A temporary file's name is the computer name, process digits, the database name, a counter and a
// table extension. The first case splits into vm, 28077280774050526, ZorvDatabase, 2 and .KDBTbl.
// The counterexamples each break one of these parts, because a stored table must never be taken
// for a leftover.
TEST(Startup, SessionTemporaryTableFilesAreToldByTheEnginesNaming) {
  // The catalog's extension is not in this list, which is why the .KDBCat names are turned down
  // even when the rest fits.
  const std::vector<KString> extensions = {u".KDBTbl", u".KDBIdx", u".KDBBlb", u".KDBPbl"};
  struct Case {
    const char16_t* file;
    const char16_t* computer;
    bool temporary;
  } cases[] = {
      {u"vm28077280774050526ZorvDatabase2.KDBTbl", u"vm", true},
      {u"vm28077280774050526ZorvDatabase2.KDBIdx.Old", u"vm", true},
      {u"vm28077280774050526ZorvDatabase2.KDBTbl.New", u"vm", true},  // killed while the engine made it
      {u"vm2177ZorvDatabase13.KDBBlb", u"vm2", true},                 // a computer name ending in a digit
      {u"my-host_42ZorvDatabase1.KDBTbl", u"my-host.", true},         // made a valid object name
      {u"_45ZorvDatabase1.KDBTbl", u"", true},          // no computer name: "_" for the first digit
      {u"ScoreB.KDBTbl", u"vm", false},                 // the program's stored table
      {u"KDBDatabase.KDBCat", u"vm", false},            // the catalog
      {u"vm123ZorvDatabase2.KDBCat", u"vm", false},     // no table file
      {u"vm123ZorvDatabase.KDBTbl", u"vm", false},      // no counter
      {u"vmZorvDatabase2.KDBTbl", u"vm", false},        // no process digits
      {u"other123ZorvDatabase2.KDBTbl", u"vm", false},  // another computer's
      {u"vm123OtherDatabase2.KDBTbl", u"vm", false},    // another database's
      {u"vm12x3ZorvDatabase2.KDBTbl", u"vm", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(IsSessionTemporaryTableFile(c.file, c.computer, u"ZorvDatabase", extensions, u".Old"),
              c.temporary)
        << ToUtf8(c.file) << " on " << ToUtf8(c.computer);
}

TEST(Startup, ADamagedTablesFilesAreKeptUnderADatedNameAndSaidSoInOneLine) {
  std::tm moment{};
  // Years count from 1900 and months from 0, so 124 and 4 mean May 2024.
  moment.tm_year = 124;
  moment.tm_mon = 4;
  moment.tm_mday = 1;
  moment.tm_hour = 9;
  moment.tm_min = 30;
  // Lets mktime work out whether daylight saving applies. The moment is built in local time, and
  // the expected name shows the same clock time, so the test does not depend on the time zone.
  moment.tm_isdst = -1;
  const std::time_t now = std::mktime(&moment);
  EXPECT_EQ(DatedCopyName(u"ScoreB.KDBTbl", u"ScoreB", now), u"ScoreB.2024-05-01_093000.KDBTbl");
  // The date goes in right after the table name, so everything from the first extension on, here
  // .KDBIdx.Old, is kept and the copy can still be matched to its kind of file.
  EXPECT_EQ(DatedCopyName(u"ScoreB.KDBIdx.Old", u"ScoreB", now), u"ScoreB.2024-05-01_093000.KDBIdx.Old");
  EXPECT_EQ(
      ToUtf8(StartUpRemadeText(u"ScoreB", u"its open was refused (x\r\ny)", u"failed (z)",
                               {u"/d/ScoreB.1.KDBTbl", u"/d/ScoreB.1.KDBIdx"})),
      "The table ScoreB could not be repaired at start-up: its open was refused (x  y); after REPAIR TABLE "
      "failed (z). Its files were kept as /d/ScoreB.1.KDBTbl, /d/ScoreB.1.KDBIdx; it was made anew from its "
      "script, and the next update fills it");
  // No repair tried.
  EXPECT_EQ(
      ToUtf8(StartUpRemadeText(u"ScoreB", u"its file /d/ScoreB.KDBTbl is missing", u"", {})),
      "The table ScoreB could not be repaired at start-up: its file /d/ScoreB.KDBTbl is missing. It had no "
      "files to keep; it was made anew from its script, and the next update fills it");
}

}  // namespace
