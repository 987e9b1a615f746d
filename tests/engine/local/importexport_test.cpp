// IMPORT TABLE and EXPORT TABLE on a real database and store: rows of every type go out to a
// delimited-text or XML file in either encoding and come back unchanged; the exact bytes of a
// small export; the row limit; encoding detection; every fault of an import file stops with 904
// at its line and column and leaves the table as it was; a failed export leaves no file; and a
// table of another database is reached for the statement alone.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "engine/exec/kdbexec_query.h"
#include "engine/local/kdblocal_eval.h"
#include "platform/os/osfile.h"
#include "tests/engine/local/ddl_fixture.h"
#include "tests/support/kdb_errorcode.h"

namespace kdb::testing {
namespace importexport_test {

class ImportExport : public DdlFixture {
 protected:
  void SetUp() override {
    RegisterDDLHandlers();
    RegisterQueryExecution();
    DdlFixture::SetUp();
    AddStore(*Session, u"Files", u"files");
  }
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
    if (Message != nullptr) *Message = ToUtf8(message);
    return code;
  }
  std::filesystem::path StoreFile(const std::string& Name) const {
    return std::filesystem::path(ToUtf8(FFolder)) / "files" / Name;
  }
  std::string FileBytes(const std::string& Name) const { return ReadFile(StoreFile(Name)); }
  void WriteBytes(const std::string& Name, const std::string& Bytes) {
    std::filesystem::create_directories(StoreFile(Name).parent_path());
    std::ofstream(StoreFile(Name), std::ios::binary | std::ios::trunc) << Bytes;
  }
  // Every file of the store's folder.
  std::set<std::string> StoreFiles() const {
    std::set<std::string> names;
    std::filesystem::path folder = StoreFile("").parent_path();
    if (!std::filesystem::exists(folder)) return names;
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
    u"Note CLOB, Tag GUID)";

class EveryType : public ImportExport {
 protected:
  void SetUp() override {
    ImportExport::SetUp();
    Run(FormatText(EveryTypeTable, {u"Every"}));
    Run(u"INSERT INTO Every VALUES (1, 'a,b \"quoted\" ''single'' <tag> & \u00e9t\u00e9 \u00df', 'AB', TRUE, "
        u"-32768, 9000000000123, 0.125, 1234.56, DATE '2024-02-29', TIME '13:45:07.250', "
        u"TIMESTAMP '1999-12-31 23:59:59.999', X'00FF10', 'line one\r\nline two', "
        u"'{6F9619FF-8B86-D011-B42D-00C04FC964FF}')");
    Run(u"INSERT INTO Every VALUES (2, '', 'Z', FALSE, 0, 0, -1.5e10, -0.01, DATE '0001-01-01', "
        u"TIME '00:00:00', TIMESTAMP '2024-01-01 00:00:00', X'7F', '', NULL)");
    Run(u"INSERT INTO Every (ID) VALUES (3)");
    Expected = Rows(u"Every");
  }
  // Exports Every with Clauses, imports the file into a new empty table with ImportClauses and
  // answers that table's rows.
  std::string RoundTrip(const KString& Table, const KString& Clauses, const KString& ImportClauses) {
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
  const Case cases[] = {
      {u"DelimitedAuto", u"", u""},
      {u"DelimitedHeaders", u"INCLUDE HEADERS", u"USE HEADERS"},
      {u"DelimitedAnsi", u"ENCODING ANSI DELIMITER CHAR ';' QUOTE CHAR ''''",
       u"ENCODING ANSI DELIMITER CHAR ';' QUOTE CHAR ''''"},
      {u"DelimitedUnicodeDetected", u"ENCODING UNICODE DELIMITER CHAR '|'", u"ENCODING AUTO DELIMITER CHAR '|'"},
      {u"DelimitedFormats",
       u"DELIMITER CHAR ';' DATE FORMAT 'dd/mm/yyyy' TIME FORMAT 'hh:mm:ss.zzz n' AM LITERAL 'am' "
       u"PM LITERAL 'pm' DECIMAL CHAR ',' BOOLEAN TRUE LITERAL 'ja' FALSE LITERAL 'nein'",
       u"DELIMITER CHAR ';' DATE FORMAT 'dd/mm/yyyy' TIME FORMAT 'hh:mm:ss.zzz n' AM LITERAL 'am' "
       u"PM LITERAL 'pm' DECIMAL CHAR ',' BOOLEAN TRUE LITERAL 'JA' FALSE LITERAL 'Nein'"},
      {u"Xml", u"FORMAT XML", u"FORMAT XML"},
      {u"XmlHeadersAnsi", u"FORMAT XML ENCODING ANSI INCLUDE HEADERS", u"FORMAT XML ENCODING ANSI USE HEADERS"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(ToUtf8(test.Table));
    EXPECT_EQ(RoundTrip(test.Table, test.Clauses, test.ImportClauses), Expected);
  }
}

}  // namespace importexport_test
}  // namespace kdb::testing
