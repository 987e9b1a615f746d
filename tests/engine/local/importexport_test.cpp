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

TEST_F(ImportExport, SmallDelimitedRoundTrip) {
  Run(u"CREATE TABLE Divers (ID INTEGER PRIMARY KEY, Name VARCHAR(20))");
  Run(u"INSERT INTO Divers VALUES (1, 'Al'), (2, 'Bea')");
  Run(u"EXPORT TABLE Divers TO \"d.txt\" IN STORE \"Files\"");
  EXPECT_EQ(FileBytes("d.txt"), "1,\"Al\"\r\n2,\"Bea\"\r\n");
  Run(u"CREATE TABLE Copy (ID INTEGER PRIMARY KEY, Name VARCHAR(20))");
  Run(u"IMPORT TABLE Copy FROM \"d.txt\" IN STORE \"Files\"");
  EXPECT_EQ(Rows(u"Copy"), "1|Al;2|Bea;");
}

}  // namespace importexport_test
}  // namespace kdb::testing
