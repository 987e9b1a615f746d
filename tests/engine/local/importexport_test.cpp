// IMPORT TABLE and EXPORT TABLE on a real database and store: rows of every type go out to a
// delimited-text or XML file in either encoding and come back unchanged; the exact bytes of a
// small export; the row limit; encoding detection; every fault of an import file stops with 904
// at its line and column and leaves the table as it was; a failed export leaves no file; and a
// table of another database is reached for the statement alone.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include "engine/components/kdbcomp_query.h"
#include "engine/exec/kdbexec_query.h"
#include "engine/local/kdblocal_eval.h"
#include "platform/os/osfile.h"
#include "tests/engine/components/table_components.h"
#include "tests/engine/local/ddl_fixture.h"
#include "tests/support/kdb_errorcode.h"

namespace kdb::testing {
namespace importexport_test {

// Gives the tests a store named Files whose folder is "files" under the fixture's folder. A test
// can therefore run a statement and then read, write or list the store's files directly through
// the file system.
class ImportExport : public DdlFixture {
 protected:
  void SetUp() override {
    DdlFixture::SetUp();
    AddStore(*Session, u"Files", u"files");
  }
  // Runs one statement on Pool unless another database is passed. The statement is given back to
  // the database that prepared it on both paths, and an engine error still reaches the caller, so
  // a plain Run also asserts success.
  void Run(const KString& Text, TKDBDatabaseManager* Database = nullptr) {
    TKDBDatabaseManager& database = Database != nullptr ? *Database : *Pool;
    TKDBStatementManager* statement = database.PrepareStatement(Text);
    try {
      statement->Execute();
    } catch (...) {
      database.FreeStatementManager(statement);
      throw;
    }
    database.FreeStatementManager(statement);
  }
  // The error code of the statement (0: none) and its text in Message.
  int32_t Outcome(const KString& Text, std::string* Message = nullptr) {
    KString message;
    int32_t code = ErrorCodeOf([&] { Run(Text); }, &message);
    // Message is overwritten on each call, so one string can serve several statements of a test.
    if (Message != nullptr) *Message = ToUtf8(message);
    return code;
  }
  std::filesystem::path StoreFile(const std::string& Name) const {
    return std::filesystem::path(ToUtf8(FFolder)) / "files" / Name;
  }
  std::string FileBytes(const std::string& Name) const { return ReadFile(StoreFile(Name)); }
  void WriteBytes(const std::string& Name, const std::string& Bytes) {
    // A test may place an import file before any statement has opened the store, so the folder may
    // not exist yet.
    std::filesystem::create_directories(StoreFile(Name).parent_path());
    // The temporary stream closes at the end of this statement, so the bytes are in the file
    // before the next IMPORT reads it. Truncation keeps the tail of a longer earlier file from
    // surviving.
    std::ofstream(StoreFile(Name), std::ios::binary | std::ios::trunc) << Bytes;
  }
  // Every file of the store's folder.
  std::set<std::string> StoreFiles() const {
    std::set<std::string> names;
    // An empty name gives a path ending in a separator, and the parent of that path is the store's
    // folder itself.
    std::filesystem::path folder = StoreFile("").parent_path();
    // A folder that was never made counts as empty, since the iterator would throw on it.
    if (!std::filesystem::exists(folder)) return names;
    // No entry is filtered out, so comparing two of these sets also catches a partial file left
    // under some other name.
    for (const auto& entry : std::filesystem::directory_iterator(folder))
      names.insert(entry.path().filename().string());
    return names;
  }
};

// A column of every type, NULLs included; texts hold the delimiter, the quote, CR LF, "<", "&"
// and letters beyond ASCII that the ANSI code page (1252) has.
constexpr char16_t EveryTypeTable[] =
    u"CREATE TABLE %s (ID INTEGER PRIMARY KEY, Name VARCHAR(60), Code CHAR(4), Flag BOOLEAN, Small SMALLINT, "
    u"Big BIGINT, Ratio FLOAT, Price DECIMAL(12,2), Day DATE, Clock TIME, Stamp TIMESTAMP, Raw VARBYTE(8), "
    u"Note CLOB, Tag GUID, Pic BLOB, Months INTERVAL YEAR TO MONTH, Span INTERVAL DAY TO SECOND)";

// Fills one table with ordinary, extreme, empty and NULL values and keeps its rows as text in
// Expected. A round trip passes when the imported table renders to the same text.
class EveryType : public ImportExport {
 protected:
  void SetUp() override {
    ImportExport::SetUp();
    Run(FormatText(EveryTypeTable, {u"Every"}));
    // The text holds both quote characters and the comma, so whichever quote or delimiter a case
    // picks, some value may need escaping. Doubled single quotes are one quote in the stored
    // value. -32768 is the smallest SMALLINT, and the BIGINT does not fit in 32 bits.
    Run(u"INSERT INTO Every VALUES (1, 'a,b \"quoted\" ''single'' <tag> & \u00e9t\u00e9 \u00df', 'AB', TRUE, "
        u"-32768, 9000000000123, 0.125, 1234.56, DATE '2024-02-29', TIME '13:45:07.250', "
        u"TIMESTAMP '1999-12-31 23:59:59.999', X'00FF10', 'line one\r\nline two', "
        u"'{6F9619FF-8B86-D011-B42D-00C04FC964FF}', X'00FF7F80', INTERVAL '1-6' YEAR TO MONTH, INTERVAL '2 "
        u"03:04:05' DAY TO SECOND)");
    // Empty texts stand here against the NULLs of row 3, so a format that wrote both alike would
    // be noticed. The year 1, a negative interval and a negative price below one test signs and
    // padding.
    Run(u"INSERT INTO Every VALUES (2, '', 'Z', FALSE, 0, 0, -1.5e10, -0.01, DATE '0001-01-01', "
        u"TIME '00:00:00', TIMESTAMP '2024-01-01 00:00:00', X'7F', '', NULL, NULL, INTERVAL '-0-1' YEAR TO "
        u"MONTH, NULL)");
    Run(u"INSERT INTO Every (ID) VALUES (3)");
    // Empty binary values, which are no NULLs.
    Run(u"INSERT INTO Every (ID, Raw, Pic) VALUES (4, X'', X'')");
    Expected = Rows(u"Every");
  }
  // Exports Every with Clauses, imports the file into a new empty table with ImportClauses and
  // answers that table's rows.
  std::string RoundTrip(const KString& Table, const KString& Clauses, const KString& ImportClauses) {
    // The table's name also names the file, so the cases share one database without meeting each
    // other's tables or files.
    Run(FormatText(EveryTypeTable, {Table}));
    Run(u"EXPORT TABLE Every TO \"" + Table + u".txt\" IN STORE \"Files\" " + Clauses);
    Run(u"IMPORT TABLE " + Table + u" FROM \"" + Table + u".txt\" IN STORE \"Files\" " + ImportClauses);
    return Rows(Table);
  }
  std::string Expected;
};

TEST_F(EveryType, RowsComeBackUnchangedInEachFormatAndEncoding) {
  struct Case {
    const char16_t* Table;
    const char16_t* Clauses;
    const char16_t* ImportClauses;
  };
  // Some cases import with other clauses than they export with. DelimitedUnicodeDetected must
  // recognise the encoding by itself, and DelimitedFormats reads 'ja' and 'nein' by the literals
  // 'JA' and 'Nein', so case must not matter. Its decimal comma needs the ';' delimiter: 0.125 is
  // written as 0,125 and would otherwise split into two fields.
  const Case cases[] = {
      {u"DelimitedAuto", u"", u""},
      {u"DelimitedHeaders", u"INCLUDE HEADERS", u"USE HEADERS"},
      {u"DelimitedAnsi", u"ENCODING ANSI DELIMITER CHAR ';' QUOTE CHAR ''''",
       u"ENCODING ANSI DELIMITER CHAR ';' QUOTE CHAR ''''"},
      {u"DelimitedUnicodeDetected", u"ENCODING UNICODE DELIMITER CHAR '|'",
       u"ENCODING AUTO DELIMITER CHAR '|'"},
      {u"DelimitedFormats",
       u"DELIMITER CHAR ';' DATE FORMAT 'dd/mm/yyyy' TIME FORMAT 'hh:mm:ss.zzz n' AM LITERAL 'am' "
       u"PM LITERAL 'pm' DECIMAL CHAR ',' BOOLEAN TRUE LITERAL 'ja' FALSE LITERAL 'nein'",
       u"DELIMITER CHAR ';' DATE FORMAT 'dd/mm/yyyy' TIME FORMAT 'hh:mm:ss.zzz n' AM LITERAL 'am' "
       u"PM LITERAL 'pm' DECIMAL CHAR ',' BOOLEAN TRUE LITERAL 'JA' FALSE LITERAL 'Nein'"},
      {u"Xml", u"FORMAT XML", u"FORMAT XML"},
      {u"XmlHeadersAnsi", u"FORMAT XML ENCODING ANSI INCLUDE HEADERS",
       u"FORMAT XML ENCODING ANSI USE HEADERS"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(ToUtf8(test.Table));
    EXPECT_EQ(RoundTrip(test.Table, test.Clauses, test.ImportClauses), Expected);
  }
}

// Three rows that are small enough to write out byte by byte, with a NULL in the boolean, float
// and date columns and one letter beyond ASCII.
class Divers : public ImportExport {
 protected:
  void SetUp() override {
    ImportExport::SetUp();
    Run(u"CREATE TABLE Divers (ID INTEGER PRIMARY KEY, Name VARCHAR(20), Fit BOOLEAN, Points FLOAT, "
        u"Born DATE)");
    Run(u"INSERT INTO Divers VALUES (1, 'Al', TRUE, 7.5, DATE '1990-05-01'), "
        u"(2, 'Bea \u00e9', FALSE, NULL, NULL), (3, 'Cy', NULL, 9, DATE '2001-12-31')");
  }
  // A table shaped like Divers, empty.
  void CreateCopy(const KString& Name) {
    // The columns must stay the same as those of Divers, because files exported from Divers are
    // imported here without a column list.
    Run(u"CREATE TABLE " + Name +
        u" (ID INTEGER PRIMARY KEY, Name VARCHAR(20), Fit BOOLEAN, Points FLOAT, "
        u"Born DATE)");
  }
};

TEST_F(Divers, SmallExportsHaveTheseBytes) {
  struct Case {
    const char16_t* Clauses;
    std::string Bytes;
  };
  // A NULL is written as nothing between its delimiters, so row 2 ends in two commas, while only
  // texts and headers are quoted. The column list sets the order, so Name precedes ID in the XML.
  // The Unicode case has a mark of 2 bytes and two lines of three 2-byte characters, 14 in all.
  // The length is passed because the string would otherwise end at its first zero byte.
  const Case cases[] = {
      {u"ENCODING ANSI INCLUDE HEADERS",
       "\"ID\",\"Name\",\"Fit\",\"Points\",\"Born\"\r\n1,\"Al\",TRUE,7.5,1990-05-01\r\n"
       "2,\"Bea \xE9\",FALSE,,\r\n3,\"Cy\",,9,2001-12-31\r\n"},
      {u"(Name, ID) FORMAT XML ENCODING ANSI QUOTE CHAR '''' INCLUDE HEADERS MAX ROWS 1",
       "<table>\r\n<columns>\r\n<column>'Name'</column>\r\n<column>'ID'</column>\r\n</columns>\r\n"
       "<row>\r\n<Name>'Al'</Name>\r\n<ID>1</ID>\r\n</row>\r\n</table>\r\n"},
      {u"(ID) ENCODING UNICODE MAX ROWS 2", std::string("\xFF\xFE"
                                                        "1\0\r\0\n\0"
                                                        "2\0\r\0\n\0",
                                                        14)},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(ToUtf8(test.Clauses));
    // Each case exports over the file of the case before, so the comparison also shows that
    // nothing of the older content remains.
    Run(u"EXPORT TABLE Divers TO \"d.txt\" IN STORE \"Files\" " + KString(test.Clauses));
    EXPECT_EQ(FileBytes("d.txt"), test.Bytes);
  }
}

TEST_F(Divers, MaxRowsLimitsBothDirectionsBeforeARowMoves) {
  struct Case {
    const char16_t* MaxRows;
    size_t Lines;
    std::string Imported;
  };
  // Zero is a real limit that moves no row, while -1 means no limit, so all three rows go through.
  const Case cases[] = {
      {u"MAX ROWS 0", 0, ""},
      {u"MAX ROWS 1", 1, "1|Al|TRUE|7.5|1990-05-01;"},
      {u"MAX ROWS 2", 2, "1|Al|TRUE|7.5|1990-05-01;2|Bea \xC3\xA9|FALSE|null|null;"},
      {u"MAX ROWS -1", 3, Rows(u"Divers")},
  };
  // This export has no limit, so the imports below are cut by their own MAX ROWS and not by a
  // short file.
  Run(u"EXPORT TABLE Divers TO \"all.txt\" IN STORE \"Files\"");
  int32_t copy = 0;
  for (const Case& test : cases) {
    SCOPED_TRACE(ToUtf8(test.MaxRows));
    Run(u"EXPORT TABLE Divers TO \"d.txt\" IN STORE \"Files\" ENCODING ANSI " + KString(test.MaxRows));
    std::string bytes = FileBytes("d.txt");
    // One line feed stands for one row here, because the export has no header line and no name
    // contains a line break.
    EXPECT_EQ(static_cast<size_t>(std::count(bytes.begin(), bytes.end(), '\n')), test.Lines);
    // Each case imports into a table of its own, as the same IDs would break the primary key in a
    // shared one.
    KString table = u"Copy" + IntegerToStr(++copy);
    CreateCopy(table);
    Run(u"IMPORT TABLE " + table + u" FROM \"all.txt\" IN STORE \"Files\" " + KString(test.MaxRows));
    EXPECT_EQ(Rows(table), test.Imported);
  }
}

TEST_F(Divers, AutomaticEncodingTellsUnicodeFromAnsiByMarkOrZeroByte) {
  struct Case {
    const char* What;
    std::string Bytes;
  };
  const Case cases[] = {
      {"UTF-16 with its mark", std::string("\xFF\xFE"
                                           "7\0,\0\"\0\xE9\0\"\0",
                                           12)},
      {"UTF-16 without a mark", std::string("7\0,\0\"\0\xE9\0\"\0", 10)},
      {"ANSI", "7,\"\xE9\""},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.What);
    // Each file brings ID 7 again, which would violate the primary key if the row of the previous
    // case were still there.
    Run(u"DELETE FROM Divers");
    WriteBytes("in.txt", test.Bytes);
    Run(u"IMPORT TABLE Divers FROM \"in.txt\" IN STORE \"Files\" (ID, Name) ENCODING AUTO");
    EXPECT_EQ(Rows(u"Divers"), "7|\xC3\xA9|null|null|null;");
  }
}

TEST_F(Divers, AnAnsiFileWritesQuestionMarksForLettersItsCodePageLacks) {
  Run(u"UPDATE Divers SET Name = '\u03a9mega \u00e9' WHERE ID = 3");
  Run(u"EXPORT TABLE Divers TO \"d.txt\" IN STORE \"Files\" (Name) ENCODING ANSI");
  EXPECT_EQ(FileBytes("d.txt"), "\"Al\"\r\n\"Bea \xE9\"\r\n\"?mega \xE9\"\r\n");
}

TEST_F(Divers, AReadOnlyViewTakesNoRowsAndItsFileIsNotRead) {
  // DISTINCT can merge several rows of Divers into one, so a row of this view has no single table
  // row to write to.
  Run(u"CREATE VIEW Names AS SELECT DISTINCT Name FROM Divers");
  // Refused before the file is opened: a missing file is no matter.
  std::string message;
  EXPECT_EQ(Outcome(u"IMPORT TABLE Names FROM \"missing.txt\" IN STORE \"Files\"", &message), 1000)
      << message;
  EXPECT_EQ(Rows(u"Divers"),
            "1|Al|TRUE|7.5|1990-05-01;2|Bea \xC3\xA9|FALSE|null|null;3|Cy|null|9|2001-12-31;");
}

TEST_F(Divers, FaultsOfAnImportFileStopItAtTheirLineAndColumnAndChangeNothing) {
  struct Case {
    const char* File;
    const char16_t* Clauses;
    std::string Message;  // the end of the 904 text
  };
  const Case cases[] = {
      {"7,\"Ed\",maybe\r\n", u"", "at line 1 and column 8 (Improperly-formatted boolean value)"},
      {"7,\"Ed\",TRUE,1.5\r\n8,\"Flo\",FALSE,1..5\r\n", u"",
       "at line 2 and column 15 (Improperly-formatted float value)"},
      {"7,\"Ed\",TRUE,1,2024-02-30\r\n", u"", "at line 1 and column 15 (Improperly-formatted date value)"},
      {"7,\"Ed\",TRUE\r\n8,\"Fl\r\no,FALSE\r\n", u"",
       "at line 2 and column 3 (The import file is truncated or incomplete)"},
      {"7,\"Ed\"\r\n1,\"Al again\"\r\n", u"", "at line 2 and column 0 ("},
      {"ID,Name\r\n7,\"a name far longer than twenty\"\r\n", u"USE HEADERS",
       "at line 2 and column 3 (An error occurred with the column Name (The value a name far longer than "
       "twenty would result in truncation))"},
      {"<table>\r\n<row>\r\n<ID>7</ID>\r\n</rows>\r\n</table>\r\n", u"FORMAT XML",
       "at line 4 and column 1 (Invalid ending row tag)"},
      {"<table>\r\n<row>\r\n<ID>7</Name>\r\n</row>\r\n</table>\r\n", u"FORMAT XML",
       "at line 3 and column 6 (Invalid ending column tag)"},
      {"<table>\r\n<row>\r\n<ID>7<Name>\r\n</row>\r\n</table>\r\n", u"FORMAT XML",
       "at line 3 and column 6 (Invalid starting column tag)"},
      {"<table>\r\n<row\r\n", u"FORMAT XML", "at line 2 and column 1 (Invalid tag character)"},
      {"<table>\r\n<columns>\r\n</columns>\r\n</table>\r\n", u"FORMAT XML",
       "at line 2 and column 1 (Invalid starting header columns tag)"},
      {"<table>\r\n</columns>\r\n</table>\r\n", u"FORMAT XML USE HEADERS",
       "at line 2 and column 1 (Invalid ending header columns tag)"},
      {"<table>\r\n<columns>\r\n<row>\r\n", u"FORMAT XML USE HEADERS",
       "at line 3 and column 1 (Invalid starting header column tag)"},
      {"<table>\r\n<row>\r\n<Fit>yes</Fit>\r\n</row>\r\n</table>\r\n", u"FORMAT XML",
       "at line 3 and column 6 (Improperly-formatted boolean value)"},
      {"<table>\r\n<row>\r\n<ID>7</ID>\r\n</row>\r\n", u"FORMAT XML",
       "at line 5 and column 1 (The import file is truncated or incomplete)"},
      {"<tab>\r\n", u"FORMAT XML", "at line 1 and column 1 (Invalid starting table tag)"},
  };
  // Taken once for all cases, since no import may change the table. In the second case the sound
  // first row must disappear along with the faulty second one.
  const std::string before = Rows(u"Divers");
  for (const Case& test : cases) {
    SCOPED_TRACE(test.File);
    WriteBytes("bad.txt", test.File);
    std::string message;
    // FORMAT comes before ENCODING, USE HEADERS after it.
    KString clauses(test.Clauses);
    // The clauses of a case serve only as flags. The statement is put together from them, with
    // ENCODING ANSI in between, so any other clause added to a case would not reach the engine.
    const bool xml = clauses.find(u"FORMAT XML") != KString::npos;
    const bool headers = clauses.find(u"USE HEADERS") != KString::npos;
    EXPECT_EQ(Outcome(u"IMPORT TABLE Divers FROM \"bad.txt\" IN STORE \"Files\" " +
                          KString(xml ? u"FORMAT XML " : u"") + u"ENCODING ANSI " +
                          KString(headers ? u"USE HEADERS" : u""),
                      &message),
              904);
    // Only a part of the text is compared, because the case with the repeated key leaves the
    // engine's inner message open.
    EXPECT_NE(message.find("Error importing the file bad.txt into the table Divers " + test.Message),
              std::string::npos)
        << message;
    EXPECT_EQ(Rows(u"Divers"), before);
  }
}

TEST_F(Divers, HeadersNameColumnsInAnyOrderAndUnknownOnesAreIgnored) {
  // Headers match without regard to case or surrounding blanks, and the value 44 under Shoe is
  // skipped. Fit and Points are not in the file and stay NULL, as does the empty Born of row 5. A
  // doubled quote inside a quoted text is one quote, and lines that are empty or blank make no
  // row.
  WriteBytes("in.txt", "Born;  name ;Shoe;ID\r\n2000-01-02;\"Di\";44;4\r\n;\"Ed\"\"s\";;5\r\n\r\n   \r\n  ");
  Run(u"IMPORT TABLE Divers FROM \"in.txt\" IN STORE \"Files\" ENCODING ANSI DELIMITER CHAR ';' USE HEADERS");
  EXPECT_EQ(Rows(u"Divers"),
            "1|Al|TRUE|7.5|1990-05-01;2|Bea \xC3\xA9|FALSE|null|null;3|Cy|null|9|2001-12-31;"
            "4|Di|null|null|2000-01-02;5|Ed\"s|null|null|null;");
}

TEST_F(Divers, AFailureAfterABatchFlushKeepsTheFlushedRowsAndTheTableSound) {
  int32_t batchSize = 0;
  {
    std::unique_ptr<TKDBCursor> cursor(Pool->OpenTable(u"", u"Divers", true, false));
    // The batch size is read from the engine so that the test follows a change of it. The cursor
    // is closed at the end of this block, before the import starts.
    batchSize = dynamic_cast<TKDBLocalCursor&>(*cursor).ReadTableManager()->ReadBatchSize();
  }
  ASSERT_GT(batchSize, 0);
  std::string file;
  // One and a half batches of good rows put the failing row into the second batch. With a batch of
  // 100 the IDs run from 10 to 159, and the last line repeats ID 1, which is inserted beforehand;
  // 1 + 100 rows must remain.
  const int32_t good = batchSize + batchSize / 2;
  for (int32_t id = 10; id < 10 + good; ++id) file += std::to_string(id) + ",\"n\"\r\n";
  file += "1,\"Al twice\"\r\n";
  WriteBytes("big.txt", file);
  CreateCopy(u"Big");
  Run(u"INSERT INTO Big (ID) VALUES (1)");
  EXPECT_EQ(Outcome(u"IMPORT TABLE Big FROM \"big.txt\" IN STORE \"Files\" ENCODING ANSI"), 904);
  // The rows of the flushed batch stay; those after it went with the aborted batch.
  std::string rows = Rows(u"Big");
  EXPECT_EQ(static_cast<int32_t>(std::count(rows.begin(), rows.end(), ';')), 1 + batchSize);
}

TEST_F(Divers, AFailedOrStoppedExportLeavesNoFileAndAStoppedImportNoRow) {
  // The store's folder exists once it was opened; only a complete file takes its name.
  Run(u"EXPORT TABLE Divers TO \"first.txt\" IN STORE \"Files\"");
  const std::set<std::string> before = StoreFiles();
  std::string message;
  // Only writes to paths containing "files" fail, as on a full disk, so that the fault hits the
  // export and not the work on the database's own files.
  os::SetFaultInjector([&](os::TOSOperation Operation, KStringView Path) {
    return Operation == os::opWrite && ToUtf8(KString(Path)).find("files") != std::string::npos ? ENOSPC : 0;
  });
  EXPECT_EQ(Outcome(u"EXPORT TABLE Divers TO \"d.txt\" IN STORE \"Files\"", &message), 905);
  // Cleared at once, since the statements below write to the same store and would meet the fault
  // too.
  os::SetFaultInjector(nullptr);
  EXPECT_EQ(message, "Error exporting the table Divers to the file d.txt (Error writing to the file)");
  EXPECT_EQ(StoreFiles(), before);
  // Stopped through the session's progress: no error, no file.
  Session->WriteProgressInterval(0);
  // The first progress report asks the engine to stop. Run would throw on an engine error, so its
  // return shows that a stop is not treated as a failure.
  Session->WriteOnProgress([](int32_t, bool& Continue) { Continue = false; });
  Run(u"EXPORT TABLE Divers TO \"d.txt\" IN STORE \"Files\"");
  EXPECT_EQ(StoreFiles(), before);
  // An import stopped at its first value inserts nothing and leaves its file.
  Session->WriteOnProgress(nullptr);
  // The rows are removed while no progress handler is set, so the stop cannot touch the DELETE.
  // With the table empty, a single imported row would show.
  Run(u"DELETE FROM Divers");
  Session->WriteOnProgress([](int32_t, bool& Continue) { Continue = false; });
  Run(u"IMPORT TABLE Divers FROM \"first.txt\" IN STORE \"Files\"");
  Session->WriteOnProgress(nullptr);
  EXPECT_EQ(Rows(u"Divers"), "");
  EXPECT_EQ(StoreFiles(), before);
}

TEST_F(Divers, ATableOfAnotherDatabaseIsReachedForTheStatementAlone) {
  AddDatabase(*Session, u"Other", FFolder + u"Other");
  TKDBDatabaseManager* other = Session->OpenDatabase(u"Other", ltShared);
  Run(u"CREATE TABLE Judges (ID INTEGER PRIMARY KEY, Name VARCHAR(20))", other);
  Run(u"INSERT INTO Judges VALUES (8, 'Hal')", other);
  Run(u"EXPORT TABLE Other.Judges TO \"j.txt\" IN STORE \"Files\"");
  // With no row to move this succeeds, although the file's row is already in Judges. The same
  // import without the limit fails on the repeated ID 8, which proves that it reaches the other
  // database's table.
  Run(u"IMPORT TABLE Other.Judges FROM \"j.txt\" IN STORE \"Files\" MAX ROWS 0");
  EXPECT_EQ(Outcome(u"IMPORT TABLE Other.Judges FROM \"j.txt\" IN STORE \"Files\""), 904);
  // Every statement ran here again afterwards, and the other database was given back each time.
  EXPECT_NE(Outcome(u"SELECT * FROM Judges"), 0);
  EXPECT_EQ(Outcome(u"SELECT * FROM Divers"), 0);
  // Without an ENCODING clause the export is UTF-16: a mark of 2 bytes and nine characters of 2
  // bytes make 20.
  EXPECT_EQ(FileBytes("j.txt"), std::string("\xFF\xFE"
                                            "8\0,\0\"\0H\0a\0l\0\"\0\r\0\n\0",
                                            20));
  Session->CloseDatabase(other);
}

TEST_F(Divers, ATableOfTheInformationSchemaIsExportedByItsQualifiedName) {
  Run(u"EXPORT TABLE Information.Tables TO \"i.txt\" IN STORE \"Files\" ENCODING ANSI INCLUDE HEADERS");
  const std::string bytes = FileBytes("i.txt");
  // Only one header and one value are looked for, so the test does not depend on the schema
  // table's other columns.
  EXPECT_NE(bytes.substr(0, bytes.find("\r\n")).find("\"Name\""), std::string::npos) << "the header line";
  EXPECT_NE(bytes.find("\"Divers\""), std::string::npos) << bytes;
}

TEST_F(Divers, ATableOfTheInformationSchemaTakesNoRows) {
  WriteBytes("in.txt", "\"X\"\r\n");
  // The code differs from the 904 of a faulty file: the refusal concerns the table and not the
  // content of the file.
  EXPECT_EQ(Outcome(u"IMPORT TABLE Information.Tables FROM \"in.txt\" IN STORE \"Files\" ENCODING ANSI"),
            200);
}

// A child exports the table over an older export and dies at one OS call of the run: the file
// under the export's name is then the older one or the whole new one, never a part.
TEST_F(Divers, AnExportKilledAtAnyOsCallLeavesTheOldFileOrTheWholeNewOne) {
  const KString exportText = u"EXPORT TABLE Divers TO \"d.txt\" IN STORE \"Files\" ENCODING ANSI";
  Run(exportText);
  const std::string older = FileBytes("d.txt");
  Run(u"INSERT INTO Divers (ID, Name) VALUES (4, 'Di')");
  // The newer export goes to another name, so that d.txt still holds the older one when the
  // children start.
  Run(u"EXPORT TABLE Divers TO \"new.txt\" IN STORE \"Files\" ENCODING ANSI");
  const std::string newer = FileBytes("new.txt");
  ASSERT_NE(older, newer);
  // Runs the export in a child that dies before its KillAt-th OS call; the calls it made when it
  // finished first, -1 when it died.
  auto runChild = [&](int32_t KillAt) {
    TForkedChild child;
    if (!ForkChild(child, [&](int ToParent, int) {
          int32_t calls = 0;
          try {
            // The child opens the database for itself instead of working through the session
            // inherited from the parent.
            PoolUser user(FFolder);
            TKDBStatementManager* statement = user.Database->PrepareStatement(exportText);
            // Installed after the statement is prepared, so the count covers its execution alone
            // and call 0 is the first one of the export.
            os::SetFaultInjector([&](os::TOSOperation, KStringView) {
              // SIGKILL cannot be caught, so no destructor or error path tidies up, just as in a
              // crash. Returning 0 lets the other calls go through without a fault.
              if (calls++ == KillAt) ::raise(SIGKILL);
              return 0;
            });
            std::unique_ptr<TKDBCursor>(statement->Execute()).reset();
            os::SetFaultInjector(nullptr);
          } catch (const std::exception& E) {
            std::fprintf(stderr, "child: %s\n", E.what());
            ::_exit(3);
          }
          if (::write(ToParent, &calls, sizeof calls) != sizeof calls) ::_exit(5);
          ::_exit(0);
        }))
      return -2;
    int32_t calls = -1;
    // A killed child never writes its count, so the read comes up short. A failed fork answers -2
    // and is thus told apart from a death.
    if (::read(child.FromChild, &calls, sizeof calls) != sizeof calls) calls = -1;
    int status = 0;
    ::waitpid(child.Pid, &status, 0);
    return calls;
  };
  // No run reaches this kill point, so the child finishes and reports how many calls an
  // undisturbed export makes.
  const int32_t total = runChild(INT32_MAX);
  ASSERT_GT(total, 0);
  EXPECT_EQ(FileBytes("d.txt"), newer);
  std::ofstream(StoreFile("d.txt"), std::ios::binary | std::ios::trunc) << older;
  // Long runs are sampled and short ones are killed at every call: 30 calls give step 1, while 100
  // calls give step 2 and 50 children.
  const int32_t step = std::max(1, total / 40);
  for (int32_t killAt = 0; killAt < total; killAt += step) {
    SCOPED_TRACE("killed at OS call " + std::to_string(killAt) + " of " + std::to_string(total));
    EXPECT_EQ(runChild(killAt), -1);
    const std::string bytes = FileBytes("d.txt");
    EXPECT_TRUE(bytes == older || bytes == newer) << bytes;
    // Once the new file has taken the name, the older one is put back, or later rounds could not
    // tell an untouched file from a replaced one.
    if (bytes == newer) std::ofstream(StoreFile("d.txt"), std::ios::binary | std::ios::trunc) << older;
  }
}

TEST_F(Divers, DamagedImportFilesAreRefusedWith904OrImportedNeverOverrun) {
  // Sound files of both formats and encodings, cut and flipped at seeded random places.
  struct Source {
    const char16_t* Clauses;
    const char16_t* ImportClauses;
  };
  const Source sources[] = {
      {u"ENCODING ANSI INCLUDE HEADERS", u"ENCODING AUTO USE HEADERS"},
      {u"ENCODING UNICODE", u"ENCODING UNICODE"},
      {u"FORMAT XML ENCODING ANSI INCLUDE HEADERS", u"FORMAT XML ENCODING AUTO USE HEADERS"},
      {u"FORMAT XML ENCODING UNICODE", u"FORMAT XML ENCODING AUTO"},
  };
  // The fixed seed makes a failing round come back on the next run.
  std::mt19937 random(20261212);
  CreateCopy(u"Fuzz");
  for (const Source& source : sources) {
    Run(u"EXPORT TABLE Divers TO \"sound.txt\" IN STORE \"Files\" " + KString(source.Clauses));
    const std::string sound = FileBytes("sound.txt");
    for (int32_t round = 0; round < 40; ++round) {
      std::string damaged = sound;
      // Even rounds cut the file by at least one byte, possibly down to nothing. Odd rounds
      // overwrite bytes in place: round % 4 is then 1 or 3, so 2 or 4 places are hit.
      if (round % 2 == 0) {
        damaged.resize(std::uniform_int_distribution<size_t>(0, sound.size() - 1)(random));
      } else {
        for (int32_t flip = 0; flip < 1 + round % 4; ++flip) {
          size_t at = std::uniform_int_distribution<size_t>(0, damaged.size() - 1)(random);
          damaged[at] = static_cast<char>(std::uniform_int_distribution<int>(0, 255)(random));
        }
      }
      WriteBytes("damaged.txt", damaged);
      const int32_t code = Outcome(u"IMPORT TABLE Fuzz FROM \"damaged.txt\" IN STORE \"Files\" " +
                                   KString(source.ImportClauses));
      SCOPED_TRACE(ToUtf8(source.Clauses) + " round " + std::to_string(round));
      // Damage may happen to leave a readable file, so success is allowed too. Any other code
      // would mean that the fault was not caught as one of the file.
      EXPECT_TRUE(code == 0 || code == 904) << code;
      // A refused file leaves the table as it was: its batch never reached a flush.
      if (code != 0) {
        EXPECT_EQ(Rows(u"Fuzz"), "");
      } else {
        // Emptied after each success, so the next round meets no repeated keys and a refused file
        // can be checked against an empty table.
        Run(u"DELETE FROM Fuzz");
      }
    }
  }
}

// The table dataset's Import and Export: the arguments reach the cursor in its numbering, the
// session's status and progress reach the dataset's events, and the imported rows show.
class TableDataSetFiles : public TableComponents {
 protected:
  void SetUp() override {
    TableComponents::SetUp();
    AddStore(*Session->ReadHandle(), u"Files", u"files");
    // Both tables have the same columns, so the file exported from Divers fits Copy.
    for (const char16_t* name : {u"Divers", u"Copy"})
      Database->Execute(KString(u"CREATE TABLE ") + name + u" (ID INTEGER PRIMARY KEY, Name VARCHAR(20))");
    Database->Execute(u"INSERT INTO Divers VALUES (1, 'Al'), (2, 'B\u00e9a'), (3, NULL)");
  }
  std::string FileBytes(const std::string& Name) const {
    return ReadFile(std::filesystem::path(ToUtf8(FFolder)) / "files" / Name);
  }
};

TEST_F(TableDataSetFiles, ExportAndImportRunThroughTheOpenDatasets) {
  TKDBTable* divers = NewTable(u"Divers");
  std::vector<std::string> status;
  int32_t progressCalls = 0;
  divers->OnStatusMessage = [&](TComponent*, const KString& Text) { status.push_back(ToUtf8(Text)); };
  divers->OnProgress = [&](TComponent*, int32_t, bool&) { ++progressCalls; };
  Session->ReadHandle()->WriteProgressInterval(0);
  divers->Open();
  // Moves to the second record, so that the check after the export can show that the dataset's
  // position was kept.
  divers->Next();
  // Without a quote character and with headers, in ANSI.
  divers->Export(u"d.txt", u"Files", {}, ffDelimited, feAnsi, u';', u'\0', u"yyyy-mm-dd", u"hh:mm:ss.zzz",
                 u"AM", u"PM", u'.', u"TRUE", u"FALSE", true, -1);
  EXPECT_EQ(FileBytes("d.txt"),
            "ID;Name\r\n1;Al\r\n2;B\xE9"
            "a\r\n3;\r\n");
  EXPECT_EQ(ToUtf8(divers->FieldByName(u"ID")->ReadAsString()), "2") << "the dataset keeps its record";
  ASSERT_FALSE(status.empty());
  EXPECT_NE(status.front().find("Divers"), std::string::npos) << status.front();
  EXPECT_GT(progressCalls, 0);
  divers->Export(u"d.xml", u"Files", {u"Name"}, ffXML, feUnicode, u',', u'"', u"yyyy-mm-dd", u"hh:mm:ss.zzz",
                 u"AM", u"PM", u'.', u"TRUE", u"FALSE", false, 1);
  // The byte order mark and the first "<" in UTF-16 are enough to show that the encoding argument
  // arrived.
  EXPECT_EQ(FileBytes("d.xml").substr(0, 4), std::string("\xFF\xFE<\0", 4));

  TKDBTable* copy = NewTable(u"Copy");
  copy->Open();
  EXPECT_EQ(copy->ReadRecordCount(), 0);
  copy->Import(u"d.txt", u"Files", {}, ffDelimited, feAuto, u';', u'\0', u"yyyy-mm-dd", u"hh:mm:ss.zzz",
               u"AM", u"PM", u'.', u"TRUE", u"FALSE", true, -1);
  // The dataset was open and empty before the import, so the count shows that the new rows appear
  // without opening it again.
  EXPECT_EQ(copy->ReadRecordCount(), 3);
  EXPECT_EQ(ToUtf8(copy->FieldByName(u"Name")->ReadAsString()), "Al");
  // An engine failure reaches the application as a component error with the engine's code.
  EXPECT_EQ(ComponentErrorOf([&] {
              // The same file brings IDs 1 to 3 a second time, so the primary key refuses it and
              // the three rows stay.
              copy->Import(u"d.txt", u"Files", {}, ffDelimited, feAuto, u';', u'\0', u"yyyy-mm-dd",
                           u"hh:mm:ss.zzz", u"AM", u"PM", u'.', u"TRUE", u"FALSE", true, -1);
            }),
            904);
  EXPECT_EQ(copy->ReadRecordCount(), 3);
}

TEST_F(TableDataSetFiles, AQueryExportsTheRowsOfItsResultWithItsOwnEvents) {
  std::unique_ptr<TKDBQuery> query(CreateComponent<TKDBQuery>(nullptr));
  query->WriteSessionName(u"Meet");
  query->WriteDatabaseName(u"DiveDB");
  // The result has a computed column and an order of its own, which Divers lacks. IDs 3 and 2 must
  // come out as 30 and 20, in this order, with nothing for the NULL name.
  query->WriteSQLText(u"SELECT Name, ID * 10 AS Tens FROM Divers WHERE ID > 1 ORDER BY ID DESC");
  std::vector<std::string> status;
  query->OnStatusMessage = [&](TComponent*, const KString& Text) { status.push_back(ToUtf8(Text)); };
  query->Open();
  query->Export(u"q.txt", u"Files", {}, ffDelimited, feAnsi, u',', u'"', u"yyyy-mm-dd", u"hh:mm:ss.zzz",
                u"AM", u"PM", u'.', u"TRUE", u"FALSE", true, -1);
  EXPECT_EQ(FileBytes("q.txt"),
            "\"Name\",\"Tens\"\r\n,30\r\n\"B\xE9"
            "a\",20\r\n");
  EXPECT_FALSE(status.empty());
  query->Close();
}

}  // namespace importexport_test
}  // namespace kdb::testing
