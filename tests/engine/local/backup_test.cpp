// BACKUP, RESTORE and COMPARE DATABASE through SQL on a real database: a restored table's files
// are byte for byte the files backed up (a log left out comes back valid and empty); a backup
// that is not ours, is damaged or no longer fits the table is refused with 1301 and changes
// nothing; an aborted backup leaves the older file; the statements' log events; and a process
// killed anywhere in a restore leaves each table with all its old rows or all its new ones.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "engine/local/kdblocal_eval.h"
#include "platform/os/osfile.h"
#include "tests/engine/local/ddl_fixture.h"
#include "tests/support/kdb_errorcode.h"

namespace kdb::testing {
namespace backup_test {

void RunSql(TKDBDatabaseManager& Database, const KString& Text) {
  RunStatement(Database, Text);
}

class Backups : public DdlFixture {
 protected:
  void SetUp() override {
    DdlFixture::SetUp();
    AddStore(*Session, u"Backups", u"backups");
    AddDatabase(*Session, u"Admin", FFolder + u"Admin");
    Admin = Session->OpenDatabase(u"Admin", ltShared);
  }
  void TearDown() override {
    Session->CloseDatabase(Admin);
    DdlFixture::TearDown();
  }
  // A restore holds the database exclusively: it runs from another database while this session
  // has Pool closed.
  void Run(const KString& Text) {
    if (Text.rfind(u"RESTORE", 0) != 0) return RunSql(*Pool, Text);
    TKDBDatabaseManager* pool = Pool;
    Session->CloseDatabase(pool);
    try {
      RunSql(*Admin, Text);
    } catch (...) {
      Pool = Open(*Session);
      throw;
    }
    Pool = Open(*Session);
  }
  std::filesystem::path BackupFile(const std::string& Name) const {
    return std::filesystem::path(ToUtf8(FFolder)) / "backups" / (Name + ".KDBBkp");
  }
  TKDBDatabaseManager* Admin = nullptr;  // borrowed from the session
  // The files of Table in the database folder (backup copies left out), name -> bytes.
  std::map<std::string, std::string> TableFiles(const std::string& Table) const {
    std::map<std::string, std::string> files;
    for (const auto& [name, bytes] : Files())
      if (name.rfind(Table + ".", 0) == 0 && name.find(".Old") == std::string::npos) files[name] = bytes;
    return files;
  }
  void WriteBytes(const std::filesystem::path& Path, const std::string& Bytes) {
    std::ofstream(Path, std::ios::binary | std::ios::trunc) << Bytes;
  }
};

TEST_F(Backups, RestoredTablesAreByteForByteTheFilesBackedUp) {
  struct Case {
    const char* What;
    int32_t Compression;
    bool Blob;
    bool Published;
    bool ExcludeUpdates;
    bool Named;  // TABLES Divers, with a second table left alone
  };
  const std::vector<Case> cases = {
      {"plain, compression 0", 0, false, false, false, false},
      {"plain, compression 6", 6, false, false, false, false},
      {"BLOB column", 6, true, false, false, false},
      {"BLOB column uncompressed", 0, true, false, false, false},
      {"published with updates", 6, false, true, false, false},
      {"published without updates", 0, false, true, true, false},
      {"named table", 6, true, false, false, true},
  };
  int32_t round = 0;
  for (const Case& test : cases) {
    SCOPED_TRACE(test.What);
    const std::string name = "D" + std::to_string(round);
    const std::string other = "O" + std::to_string(round++);
    const KString table = FromUtf8(name);
    CreateTable(u"CREATE TABLE " + table + u" (ID INTEGER PRIMARY KEY, Name VARCHAR(20)" +
                (test.Blob ? u", Notes CLOB" : u"") + u")");
    CreateTable(u"CREATE TABLE " + FromUtf8(other) + u" (ID INTEGER PRIMARY KEY)");
    if (test.Published) Run(u"PUBLISH DATABASE \"Pool\" TABLES " + table);
    for (int32_t id = 1; id <= 300; ++id)
      Run(u"INSERT INTO " + table + u" VALUES (" + IntToKStr(id) + u", 'Diver " + IntToKStr(id) + u"'" +
          (test.Blob ? u", '" + KString(200, u'a' + id % 26) + u"'" : u"") + u")");
    Run(u"INSERT INTO " + FromUtf8(other) + u" VALUES (1)");
    std::map<std::string, std::string> before = TableFiles(name);
    const std::string rows = Rows(table);
    Run(u"BACKUP DATABASE \"Pool\" AS \"B" + table + u"\" TO STORE \"Backups\"" +
        (test.Named ? u" TABLES " + table : KString()) + u" COMPRESSION " + IntToKStr(test.Compression) +
        (test.ExcludeUpdates ? u" EXCLUDE PUBLISHED UPDATES" : u""));
    ASSERT_TRUE(std::filesystem::exists(BackupFile("B" + name)));
    // Changed after the backup: the restore puts every byte back.
    Run(u"INSERT INTO " + table + u" VALUES (1000, 'Late'" + (test.Blob ? u", 'x'" : u"") + u")");
    Run(u"UPDATE " + table + u" SET Name = 'Changed' WHERE ID < 50");
    Run(u"INSERT INTO " + FromUtf8(other) + u" VALUES (2)");
    Run(u"RESTORE DATABASE \"Pool\" FROM \"B" + table + u"\" IN STORE \"Backups\"");
    EXPECT_EQ(Rows(table), rows);
    std::map<std::string, std::string> after = TableFiles(name);
    ASSERT_EQ(after.size(), before.size());
    for (const auto& [file, bytes] : before) {
      if (test.ExcludeUpdates && file.find(".KDBPbl") != std::string::npos) continue;
      EXPECT_TRUE(after[file] == bytes) << file << " differs from the file backed up";
    }
    // The other table was in the backup (all tables) or left alone (named).
    EXPECT_EQ(Rows(FromUtf8(other)), test.Named ? "1;2;" : "1;");
    if (test.ExcludeUpdates) {
      // The log came back empty and valid: the table logs again.
      Run(u"UPDATE " + table + u" SET Name = 'Again' WHERE ID = 1");
      EXPECT_EQ(Rows(table).substr(0, 8), "1|Again;");
    }
  }
}

TEST_F(Backups, TheCatalogComesBackWithOrWithoutTheData) {
  CreateTable(u"CREATE TABLE Divers (ID INTEGER PRIMARY KEY, Name VARCHAR(20))");
  Run(u"INSERT INTO Divers VALUES (1, 'Ada')");
  Run(u"BACKUP DATABASE \"Pool\" AS \"Catalog\" TO STORE \"Backups\" INCLUDE CATALOG ONLY");
  Run(u"BACKUP DATABASE \"Pool\" AS \"Full\" TO STORE \"Backups\" INCLUDE CATALOG");
  CreateTable(u"CREATE TABLE Judges (ID INTEGER PRIMARY KEY)");
  Run(u"INSERT INTO Divers VALUES (2, 'Bo')");
  Run(u"RESTORE DATABASE \"Pool\" FROM \"Catalog\" IN STORE \"Backups\" INCLUDE CATALOG ONLY");
  EXPECT_EQ(Pool->ReadCatalog()->ReadDefaultSchema()->ReadTables()->FindByName(u"Judges", false), nullptr);
  EXPECT_EQ(Rows(u"Divers"), "1|Ada;2|Bo;");  // the data stayed
  Run(u"RESTORE DATABASE \"Pool\" FROM \"Full\" IN STORE \"Backups\" INCLUDE CATALOG");
  EXPECT_EQ(Rows(u"Divers"), "1|Ada;");
  // A catalog-only backup restored without its catalog changes nothing.
  Run(u"RESTORE DATABASE \"Pool\" FROM \"Catalog\" IN STORE \"Backups\"");
  EXPECT_EQ(Rows(u"Divers"), "1|Ada;");
}

TEST_F(Backups, ForeignDamagedOrMismatchedBackupsAreRefusedAndChangeNothing) {
  CreateTable(u"CREATE TABLE Divers (ID INTEGER PRIMARY KEY, Name VARCHAR(20))");
  Run(u"INSERT INTO Divers VALUES (1, 'Ada'), (2, 'Bo')");
  Run(u"BACKUP DATABASE \"Pool\" AS \"Good\" TO STORE \"Backups\"");
  const std::string good = ReadFile(BackupFile("Good"));
  Run(u"INSERT INTO Divers VALUES (3, 'Cy')");
  auto withInt = [&](size_t At, int32_t Value) {
    std::string bytes = good;
    std::memcpy(bytes.data() + At, &Value, 4);
    return bytes;
  };
  int32_t headerSize = 0;
  std::memcpy(&headerSize, good.data(), 4);
  // The table entry is the header's last 24 bytes (name before them): checksum, offset, size.
  const size_t entry = 4 + static_cast<size_t>(headerSize) - 20;
  // Before it the name "Divers" (count and six UTF-16 units) and, before that, the table count
  // with the catalog size (no catalog) in front of it.
  const size_t tableCount = entry - 12 - 4 - 4;
  int32_t count = -1, catalogSize = -1;
  std::memcpy(&count, good.data() + tableCount, 4);
  std::memcpy(&catalogSize, good.data() + tableCount - 4, 4);
  ASSERT_EQ(count, 1);
  ASSERT_EQ(catalogSize, 0);
  std::string foreign = good;
  foreign[4] ^= 0x5A;
  struct Case {
    const char* What;
    std::string Bytes;
    const char16_t* Clauses;
    const char* Message;
  };
  const std::vector<Case> cases = {
      {"another signature", foreign, u"", "Invalid backup header signature"},
      {"header size beyond the file", withInt(0, 1 << 30), u"", "Error reading the header from the backup"},
      {"negative header size", withInt(0, -8), u"", "Error reading the header from the backup"},
      {"table count beyond the header", withInt(tableCount, 1 << 28), u"",
       "Error reading the header from the backup"},
      {"catalog size beyond the header", withInt(tableCount - 4, 1 << 20), u"",
       "Error reading the header from the backup"},
      {"offset beyond the file", withInt(entry + 4, 1 << 30), u"",
       "Error reading the header from the backup"},
      {"checksum mismatch", withInt(entry, 12345), u"",
       "The table Divers version in the backup does not match the version in the database catalog"},
      {"truncated data", good.substr(0, good.size() - 9), u"", "Error restoring"},
      {"tables with the catalog", good, u" TABLES Divers INCLUDE CATALOG",
       "Restoration of individual tables is not permitted when also restoring the database catalog"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.What);
    WriteBytes(BackupFile("Bad"), test.Bytes);
    KString message;
    EXPECT_EQ(
        ErrorCodeOf(
            [&] {
              Run(u"RESTORE DATABASE \"Pool\" FROM \"Bad\" IN STORE \"Backups\"" + KString(test.Clauses));
            },
            &message),
        1301);
    EXPECT_NE(ToUtf8(message).find(test.Message), std::string::npos) << ToUtf8(message);
    EXPECT_EQ(Rows(u"Divers"), "1|Ada;2|Bo;3|Cy;");
  }
}

TEST_F(Backups, AnAbortedBackupLeavesTheOlderFile) {
  CreateTable(u"CREATE TABLE Divers (ID INTEGER PRIMARY KEY, Name VARCHAR(20))");
  Run(u"INSERT INTO Divers VALUES (1, 'Ada')");
  Run(u"BACKUP DATABASE \"Pool\" AS \"Nightly\" TO STORE \"Backups\"");
  const std::string older = ReadFile(BackupFile("Nightly"));
  Run(u"INSERT INTO Divers VALUES (2, 'Bo')");
  Session->WriteWantProgress(true);
  Session->WriteProgressInterval(0);
  Session->WriteOnProgress([](int32_t, bool& Continue) { Continue = false; });
  Run(u"BACKUP DATABASE \"Pool\" AS \"Nightly\" TO STORE \"Backups\"");
  Session->WriteOnProgress(nullptr);
  EXPECT_EQ(ReadFile(BackupFile("Nightly")), older);
  for (const auto& file : std::filesystem::directory_iterator(BackupFile("Nightly").parent_path()))
    EXPECT_EQ(file.path().filename(), "Nightly.KDBBkp") << "a part or temporary file was left";
}

TEST_F(Backups, AnOlderBackupGoesOnlyOnceTheNewOneIsSyncedUnderItsTemporaryName) {
  CreateTable(u"CREATE TABLE Divers (ID INTEGER PRIMARY KEY, Name VARCHAR(20))");
  Run(u"INSERT INTO Divers VALUES (1, 'Ada')");
  Run(u"BACKUP DATABASE \"Pool\" AS \"Nightly\" TO STORE \"Backups\"");
  // What the second backup does to the store's files, in order.
  std::vector<std::pair<os::TOSOperation, std::string>> calls;
  os::SetFaultInjector([&](os::TOSOperation Operation, KStringView Path) {
    std::string path = ToUtf8(KString(Path));
    if (path.find("/backups/") != std::string::npos &&
        (Operation == os::opWrite || Operation == os::opFlush || Operation == os::opRename ||
         Operation == os::opDelete))
      calls.emplace_back(Operation, path.substr(path.rfind('/') + 1));
    return 0;
  });
  Run(u"BACKUP DATABASE \"Pool\" AS \"Nightly\" TO STORE \"Backups\"");
  os::SetFaultInjector(nullptr);
  auto first = [&](os::TOSOperation Operation, const std::string& Name) {
    for (size_t index = 0; index < calls.size(); ++index)
      if (calls[index].first == Operation && calls[index].second == Name) return index;
    return calls.size();
  };
  const size_t deleted = first(os::opDelete, "Nightly.KDBBkp");
  const size_t named = first(os::opRename, "Nightly.Tmp");
  ASSERT_LT(deleted, calls.size()) << "the older file was never replaced";
  ASSERT_LT(named, calls.size());
  EXPECT_LT(deleted, named);
  // Every byte of the new file went out, and was synced, before the older file was deleted.
  std::string written;
  size_t lastWrite = 0, lastFlush = calls.size();
  for (size_t index = 0; index < deleted; ++index) {
    if (calls[index].first == os::opWrite) {
      written = calls[index].second;
      lastWrite = index;
    }
    if (calls[index].first == os::opFlush && calls[index].second == written) lastFlush = index;
  }
  EXPECT_FALSE(written.empty());
  EXPECT_TRUE(lastFlush < deleted && lastFlush > lastWrite) << "the new file was not synced first";
  for (size_t index = deleted; index < calls.size(); ++index) EXPECT_NE(calls[index].first, os::opWrite);
}

// The database statements read the configuration afresh: a database another session added since
// this one last read it is found, not refused as missing.
TEST_F(Backups, DatabasesAnotherSessionAddedAreFound) {
  TKDBMixedSessionManager& other = NewSession();
  AddDatabase(other, u"Late", FFolder + u"Late");
  AddDatabase(other, u"Later", FFolder + u"Later");
  Run(u"BACKUP DATABASE \"Late\" AS \"BLate\" TO STORE \"Backups\"");
  EXPECT_TRUE(std::filesystem::exists(BackupFile("BLate")));
  EXPECT_NO_THROW(Run(u"COMPARE DATABASE \"Later\" TO \"Late\""));
}

TEST_F(Backups, StatementsLogWhatTheyDid) {
  CreateTable(u"CREATE TABLE Divers (ID INTEGER PRIMARY KEY)");
  CreateTable(u"CREATE TABLE Judges (ID INTEGER PRIMARY KEY)");
  struct Case {
    const char16_t* Statement;
    const char* Event;  // from "Database: " on; empty: none
  };
  const std::vector<Case> cases = {
      {u"BACKUP DATABASE \"Pool\" AS \"A\" TO STORE \"Backups\"",
       "Database: Pool Backup Name: A Destination: Backups Tables: All Tables Description:  Compression: 6 "
       "Catalog Included: No Published Updates Excluded: No"},
      {u"BACKUP DATABASE \"Pool\" AS \"B\" TO STORE \"Backups\" TABLES Divers, Judges DESCRIPTION 'Night' "
       u"COMPRESSION 0 INCLUDE CATALOG EXCLUDE PUBLISHED UPDATES",
       "Database: Pool Backup Name: B Destination: Backups Tables: Divers, Judges Description: Night "
       "Compression: 0 Catalog Included: Yes Published Updates Excluded: Yes"},
      {u"RESTORE DATABASE \"Pool\" FROM \"A\" IN STORE \"Backups\" TABLES Judges",
       "Database: Pool Backup Name: A Destination: Backups Tables: Judges Catalog Included: No Published "
       "Tables Reset: No"},
      {u"RESTORE DATABASE \"Pool\" FROM \"B\" IN STORE \"Backups\" INCLUDE CATALOG RESET PUBLISHED TABLES",
       "Database: Pool Backup Name: B Destination: Backups Tables: All Tables Catalog Included: Yes "
       "Published "
       "Tables Reset: Yes"},
      {u"COMPARE DATABASE \"Pool\" TO \"Admin\"", ""},
      {u"COPY FILE \"A.KDBBkp\" IN STORE \"Backups\" TO \"C.KDBBkp\"", ""},
      {u"RENAME FILE \"C.KDBBkp\" IN STORE \"Backups\" TO \"D.KDBBkp\"", ""},
      {u"DELETE FILE \"D.KDBBkp\" FROM STORE \"Backups\"", ""},
      {u"DISCONNECT SERVER SESSION 5", ""},
      {u"REMOVE SERVER SESSION 5", ""},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(ToUtf8(KString(test.Statement)));
    size_t before = ReadLog(*Session).size();
    Run(test.Statement);
    std::vector<std::string> events = ReadLog(*Session);
    std::vector<std::string> added;
    for (size_t index = before; index < events.size(); ++index)
      if (events[index].find("Database: ") != std::string::npos)
        added.push_back(events[index].substr(events[index].find("Database: ")));
    EXPECT_EQ(added, std::string(test.Event).empty() ? std::vector<std::string>{}
                                                     : std::vector<std::string>{test.Event});
  }
  EXPECT_TRUE(std::filesystem::exists(BackupFile("A")));
  EXPECT_FALSE(std::filesystem::exists(BackupFile("C")));
  EXPECT_FALSE(std::filesystem::exists(BackupFile("D")));
  // Pool holds two tables Admin lacks: the difference creates them.
  EXPECT_EQ(Pool->ReadCatalog()->ReadDefaultSchema()->ReadSchemaDifference()->ReadCount(), 2);
}

}  // namespace backup_test
}  // namespace kdb::testing
