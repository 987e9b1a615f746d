// The working tables: ScoreB's 69 columns in transfer order, the script file that defines it
// beside the program, the TempResult script, and the engine's tables as the program opens them
// (insertion order without an index name, names wider than their field).
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "bridge/core/TableAccess.h"
#include "bridge/core/WorkingTables.h"
#include "tests/bridge/core/engine_tables.h"
#include "tests/bridge/core/memory_tables.h"
#include "tests/support/tempfolder.h"

namespace tidewell {
namespace {

// The transfer file's field order, written out independently of the program's table.
const char* const kTransferOrder[] = {"NewEvent",
                                      "ERound",
                                      "EAttempt",
                                      "EStart",
                                      "DiverA",
                                      "SurnameA",
                                      "DiverB",
                                      "SurnameB",
                                      "DiveNo",
                                      "Position",
                                      "Tariff",
                                      "Board",
                                      "J1",
                                      "J2",
                                      "J3",
                                      "J4",
                                      "J5",
                                      "J6",
                                      "J7",
                                      "J8",
                                      "J9",
                                      "J10",
                                      "J11",
                                      "JTot",
                                      "Points",
                                      "CumPoints",
                                      "SBMode",
                                      "Place",
                                      "Needs",
                                      "Predict",
                                      "BackGrnd",
                                      "AText",
                                      "BText",
                                      "Labels",
                                      "M1",
                                      "M2",
                                      "M3",
                                      "M4",
                                      "M5",
                                      "M6",
                                      "M7",
                                      "M8",
                                      "Synch",
                                      "Tots",
                                      "ShowRank",
                                      "Jdgs",
                                      "Penalty",
                                      "Station",
                                      "Stations",
                                      "FirstNameA",
                                      "TeamA",
                                      "TeamCodeA",
                                      "FirstNameB",
                                      "TeamB",
                                      "TeamCodeB",
                                      "EventTitle",
                                      "DiveDescription",
                                      "MeetTitle",
                                      "NoOfRounds",
                                      "NoOfDivers",
                                      "ShortDiveName",
                                      "ShortTitle",
                                      "TeamA2",
                                      "TeamCodeA2",
                                      "TeamB2",
                                      "TeamCodeB2",
                                      "SecsPerDive",
                                      "DoNotRank",
                                      "TeamEvent"};

// Gives a column's type as the script spells it, so that the script's text can be compared with
// the program's column table. The size matters for text columns alone.
std::string SqlType(const TColumnDef& column) {
  switch (column.Kind) {
    case ckBoolean:
      return "BOOLEAN";
    case ckInteger:
      return "INTEGER";
    case ckFloat:
      return "FLOAT";
    case ckText:
      return "VARCHAR(" + std::to_string(column.Size) + ") COLLATE \"UNI\"";
  }
  // Reached for a kind not listed above; the empty text then matches no type found in the script.
  return "";
}

// Position is what ties a transfer item to its column, so a column moved or inserted in the
// program's table would put values into the wrong fields. The comparison with the separate list
// catches that.
TEST(WorkingTables, ScoreBColumnsFollowTheTransferOrder) {
  // The loop below indexes both lists by the length of one, so equal lengths have to be certain
  // first.
  ASSERT_EQ(std::size(kTransferOrder), ScoreBColumns.size());
  for (size_t i = 0; i < ScoreBColumns.size(); ++i)
    EXPECT_EQ(kdb::ToUtf8(ScoreBColumns[i].Name), kTransferOrder[i]) << "column " << i + 1;
  auto table = testing::CreateScoreBTable();
  ASSERT_EQ(table->ReadFieldCount(), 69);
  // Fields are counted from 0 here, so index 4 is the fifth column. The checks pick out two text
  // widths, a float and the last column as samples.
  EXPECT_EQ(table->ReadFields()[4]->ReadSize(), 50);   // DiverA
  EXPECT_EQ(table->ReadFields()[56]->ReadSize(), 55);  // DiveDescription
  EXPECT_EQ(table->ReadFields()[10]->ReadDataType(), kdb::ftFloat);
  EXPECT_EQ(table->ReadFields()[68]->ReadDataType(), kdb::ftInteger);
  EXPECT_EQ(table->ReadRecordCount(), 0);
}

// The script and the program's column table describe the same table in two places. The test reads
// the column names and types out of the script's text and compares them in order, so a change to
// one without the other fails.
TEST(WorkingTables, ScriptFileCreatesScoreBWithItsColumnsAndKeepsAnExistingTable) {
  // Checks the script in the source tree and the one in the build's bin folder, so an outdated
  // script there fails as well.
  for (const std::string& path : {std::string(TIDEWELL_SOURCE_DIR "/bridge/SQL/NewTabScoreB.SQL"),
                                  std::string(TIDEWELL_BINARY_DIR "/bin/SQL/NewTabScoreB.SQL")}) {
    std::ifstream file(path);
    // Ends the test with the path if the file cannot be opened; the checks below would otherwise
    // run on an empty text.
    ASSERT_TRUE(file) << path;
    std::stringstream text;
    text << file.rdbuf();
    std::string sql = text.str();
    EXPECT_TRUE(sql.starts_with("SCRIPT()")) << path;
    // One CREATE TABLE; "already exists" (400) keeps the table and its row, anything else stops.
    EXPECT_NE(sql.find("EXECUTE IMMEDIATE 'CREATE TABLE \"ScoreB\""), std::string::npos);
    // The line ends are part of the text searched for, so the script must keep CR LF here.
    EXPECT_NE(sql.find("EXCEPTION\r\n  IF ERRORCODE() <> 400 THEN\r\n    RAISE;"), std::string::npos) << path;
    // Matches a quoted name followed by one blank and a type. The table's own name is followed by
    // something else than a type and is not taken for a column.
    std::regex column("\"(\\w+)\" (BOOLEAN|INTEGER|FLOAT|VARCHAR\\(\\d+\\) COLLATE \"UNI\")");
    std::vector<std::pair<std::string, std::string>> found;
    // Runs through the matches in the order of the text, which is the order in which the script
    // defines the columns. The first group is the name and the second the whole type with its size
    // and collation.
    for (auto it = std::sregex_iterator(sql.begin(), sql.end(), column); it != std::sregex_iterator(); ++it)
      found.emplace_back((*it)[1], (*it)[2]);
    // A type outside the pattern would leave its column out of the list; the count shows that
    // before the columns are compared in pairs.
    ASSERT_EQ(found.size(), ScoreBColumns.size()) << path;
    for (size_t i = 0; i < found.size(); ++i) {
      EXPECT_EQ(found[i].first, kdb::ToUtf8(ScoreBColumns[i].Name)) << "column " << i + 1;
      EXPECT_EQ(found[i].second, SqlType(ScoreBColumns[i])) << found[i].first;
    }
  }
}

// Checks the script text by its parts and then the fields of the in-memory table that stands in
// for the table in tests.
TEST(WorkingTables, TempResultScriptAndFields) {
  std::string script = kdb::ToUtf8(TempResultScript);
  EXPECT_TRUE(script.starts_with("SCRIPT()\r\nBEGIN\r\n"));
  EXPECT_NE(script.find("EXECUTE IMMEDIATE 'CREATE TEMPORARY TABLE \"TempResult\""), std::string::npos);
  EXPECT_NE(script.find("\"Name\" VARCHAR(80) COLLATE \"UNI\""), std::string::npos);
  // The direction of each index column is checked too: the highest score comes first, and equal
  // scores are ordered by place and then by start order.
  EXPECT_NE(script.find("CREATE INDEX \"PrimaryKey\" ON \"TempResult\" (\"Score\" DESC, \"Place\" ASC, "
                        "\"StartOrder\" ASC)"),
            std::string::npos);
  EXPECT_NE(script.find("CREATE INDEX \"STARTORDER\" ON \"TempResult\" (\"StartOrder\" ASC)"),
            std::string::npos);
  // A rough guard on the whole script: a further statement with its own semicolon changes the
  // count.
  EXPECT_EQ(std::count(script.begin(), script.end(), ';'), 3);

  auto table = testing::CreateTempResultTable();
  const char* names[] = {"Place", "Score", "StartOrder", "Round", "Name", "TCode"};
  ASSERT_EQ(table->ReadFieldCount(), 6);
  for (int32_t i = 0; i < 6; ++i) EXPECT_EQ(kdb::ToUtf8(table->ReadFields()[i]->ReadFieldName()), names[i]);
  // The field is narrower than the 80 characters of the column in the script. What follows from
  // the difference is tested further down with the engine's table.
  EXPECT_EQ(table->FieldByName(u"Name")->ReadSize(), 50);
  EXPECT_EQ(table->FieldByName(u"TCode")->ReadSize(), 9);
  // The display format belongs to the float field class, hence the cast. It relies on Score being
  // a float field.
  EXPECT_EQ(static_cast<kdb::TFloatField*>(table->FieldByName(u"Score"))->ReadDisplayFormat(), u"0.00");
}

TEST(EngineWorkingTables, TempResultReadsInInsertionOrder) {
  // Declared before the tables, so it outlives them: local objects are destroyed in reverse order,
  // and the engine's files lie in this folder.
  testing_support::TTempFolder folder{"tidewell-tables"};
  testing::TEngineWorkingTables tables(folder.Folder());
  kdb::TKDBTable& list = tables.TempResult();
  EXPECT_EQ(list.ReadIndexName(), u"");
  // Scores and places out of every index's order: the page shows them as Sprindle sent them.
  const int32_t starts[] = {7, 2, 9, 1};
  // The values fill the fields from the left: place NULL, score, start order. The score is 100
  // plus the start order, so a row can be recognised by either value, and the remaining fields are
  // left out.
  for (int32_t start : starts)
    list.InsertRecord({kdb::Variant::Null(), kdb::Variant(100.0 + start), kdb::Variant(start)});
  // The last insert leaves the cursor on the new row, so reading has to go back to the start.
  list.First();
  for (int32_t start : starts) {
    // Ends the test if rows are missing, before a field is read past the end.
    ASSERT_FALSE(list.ReadEof());
    EXPECT_EQ(list.FieldByName(u"StartOrder")->ReadAsInteger(), start);
    list.Next();
  }
  EXPECT_TRUE(list.ReadEof());
  // Looks for the third row inserted while the cursor stands at the end. The score of 109 shows
  // that the cursor has moved to that row and not just that a match was reported.
  EXPECT_TRUE(list.Locate(u"StartOrder", kdb::Variant(9), {}));
  EXPECT_DOUBLE_EQ(list.FieldByName(u"Score")->ReadAsFloat(), 109.0);
}

// TFieldRef holds a name and finds the field again when the dataset or its fields have changed. A
// plain field pointer kept across Close and Open would point to an object that no longer exists.
TEST(EngineWorkingTables, AFieldKeptByNameFollowsItsDataSetAndFieldsMadeAnew) {
  testing_support::TTempFolder folder{"tidewell-tables"};
  testing::TEngineWorkingTables tables(folder.Folder());
  kdb::TKDBTable& list = tables.TempResult();
  list.InsertRecord({kdb::Variant::Null(), kdb::Variant(107.0), kdb::Variant(7)});
  TFieldRef start(u"StartOrder");
  list.First();
  // The first lookup fills the reference, so the steps below test one that has already found a
  // field.
  ASSERT_EQ(start.Of(list), list.FieldByName(u"StartOrder"));
  EXPECT_EQ(FieldInteger(list, start), 7);
  // Closing drops the table's fields and opening makes them anew: the old one is gone.
  list.Close();
  list.Open();
  list.First();
  EXPECT_EQ(start.Of(list), list.FieldByName(u"StartOrder"));
  EXPECT_EQ(FieldInteger(list, start), 7);
  // Another dataset has fields of its own, and a name can pass to another field.
  auto memory = testing::CreateTempResultTable();
  EXPECT_EQ(start.Of(*memory), memory->FieldByName(u"StartOrder"));
  memory->Close();
  // The order matters: the old holder gives up the name first, so that two fields do not bear the
  // same one. The reference last found this very field, which still exists under another name, and
  // has to notice that.
  memory->FieldByName(u"StartOrder")->WriteFieldName(u"FirstStart");
  memory->FieldByName(u"Round")->WriteFieldName(u"StartOrder");
  EXPECT_EQ(start.Of(*memory)->ReadFieldName(), u"StartOrder");
  // Index 3 is the former Round field, after Place, Score and StartOrder.
  EXPECT_EQ(start.Of(*memory), memory->ReadFields()[3]);
  // Back to the first dataset: what was found in the other one must not be used here.
  EXPECT_EQ(start.Of(list), list.FieldByName(u"StartOrder"));
  TFieldRef missing(u"NoSuchColumn");
  // An unknown name raises an exception when it is looked up; constructing the reference with it
  // does not.
  EXPECT_ANY_THROW(missing.Of(list));
}

TEST(EngineWorkingTables, NamesWiderThanTheFieldAreCut) {
  testing_support::TTempFolder folder{"tidewell-tables"};
  testing::TEngineWorkingTables tables(folder.Folder());
  kdb::TKDBTable& list = tables.TempResult();
  const kdb::KString sixty(60, u'N');
  const kdb::KString eighty(80, u'W');
  // The test depends on a field of 50 over a column of 80. With equal widths nothing would be cut
  // and the later checks would lose their meaning.
  ASSERT_EQ(list.FieldByName(u"Name")->ReadSize(), 50);
  // Sixty characters fit the column but not the field, so the cut must come from the field. The
  // team code is left out.
  list.InsertRecord({kdb::Variant(1), kdb::Variant(5.0), kdb::Variant(1), kdb::Variant(1), kdb::Variant(sixty)});
  EXPECT_EQ(list.FieldByName(u"Name")->ReadAsString(), sixty.substr(0, 50));

  // A value the column holds in full (written by another program through the column's width)
  // reads cut to the field.
  kdb::TKDBTable wide(nullptr);
  // Opens the same table a second time through session, database and table name. No field widths
  // are set here, so its Name field has the column's full 80.
  wide.WriteSessionName(u"ZorvSession_1");
  wide.WriteDatabaseName(u"DiveDB");
  wide.WriteTableName(u"TempResult");
  wide.Open();
  ASSERT_EQ(wide.FieldByName(u"Name")->ReadSize(), 80);
  wide.First();
  EXPECT_EQ(wide.FieldByName(u"Name")->ReadAsString(), sixty.substr(0, 50)) << "the field stored only 50";
  wide.Edit();
  // Eighty characters go in through the wide field, which stores a value that the narrow field
  // could not have written.
  wide.FieldByName(u"Name")->WriteAsString(eighty);
  wide.Post();
  wide.Close();
  // The first table has to fetch the row again to see what the second one posted.
  list.Refresh();
  list.First();
  EXPECT_EQ(list.FieldByName(u"Name")->ReadAsString(), eighty.substr(0, 50));
}

// ScoreB's text fields written in an edit read back what was written, after the post and from
// a fresh read of the record: a NULL made a value, non-ASCII names, a text cut to the field's
// width (never through a surrogate pair), an empty text (NULL) and a value written again.
TEST(EngineWorkingTables, ScoreBTextsEditedReadBackAsWritten) {
  testing_support::TTempFolder folder{"tidewell-tables"};
  testing::TEngineWorkingTables tables(folder.Folder());
  kdb::TKDBTable& scoreB = tables.ScoreB();
  // One pointer serves the whole test. That holds because the table is edited, posted and
  // refreshed below but not closed, which would drop its fields.
  kdb::TField* surname = scoreB.FieldByName(u"SurnameA");
  ASSERT_EQ(surname->ReadSize(), 20);
  scoreB.Insert();
  // The new row gets a first field with a known text and leaves SurnameA without a value, so the
  // first case replaces a NULL. The text is checked after each later edit.
  scoreB.FieldByName(u"DiverA")->WriteAsString(u"Ann");
  scoreB.Post();
  // One character outside the basic plane, which takes two UTF-16 units. Field widths count units,
  // so it uses up two of the twenty places.
  const kdb::KString emoji = u"\U0001F600";
  // Nineteen letters and the emoji make 21 units. A cut at 20 would leave half of the pair, so the
  // whole emoji goes and 19 are read. With eighteen letters the total is exactly 20 and the text
  // stays complete.
  struct TCase {
    kdb::KString Written;
    kdb::KString Read;  // an empty text reads as NULL
  } cases[] = {
      {u"Zo\u00EB \u010Capek", u"Zo\u00EB \u010Capek"},
      {kdb::KString(25, u'x'), kdb::KString(20, u'x')},
      {kdb::KString(19, u'y') + emoji, kdb::KString(19, u'y')},
      {kdb::KString(18, u'z') + emoji, kdb::KString(18, u'z') + emoji},
      {u"", u""},
      {u"Bo", u"Bo"},
      {u"Bo", u"Bo"},
      {kdb::KString(20, u'w'), kdb::KString(20, u'w')},
  };
  // The cases edit the same row one after another, so their order counts: the empty text clears a
  // full value, the first "Bo" replaces a NULL and the second writes what is already there.
  for (const TCase& item : cases) {
    SCOPED_TRACE(kdb::ToUtf8(item.Written));
    scoreB.Edit();
    surname->WriteAsString(item.Written);
    // The cut shows as soon as the field is written and does not wait for the post.
    EXPECT_EQ(surname->ReadAsString(), item.Read) << "in the edit";
    scoreB.Post();
    // Fetches the record again, so that the checks below see what was stored and not what the edit
    // left in memory.
    scoreB.Refresh();
    // An empty text and NULL are the same to this field: after "" was written it reads as NULL,
    // and for a text of one character or more it must not.
    EXPECT_EQ(surname->ReadIsNull(), item.Read.empty());
    EXPECT_EQ(surname->ReadAsString(), item.Read) << "read again";
    EXPECT_EQ(scoreB.FieldByName(u"DiverA")->ReadAsString(), u"Ann") << "the other fields stay";
  }
}

}  // namespace
}  // namespace tidewell
