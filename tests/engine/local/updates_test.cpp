// Published updates through SQL between two copies of a database: changes published on one
// copy, saved to an update file and loaded into the other by primary key; a record that comes
// back to the copy it started from applies nothing; duplicate inserts merge; the missing-update
// options; the statements' log events; and update files that are not ours or are damaged are
// refused with 1305 without touching a row.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "engine/local/kdblocal_eval.h"
#include "tests/engine/local/ddl_fixture.h"
#include "tests/support/kdb_errorcode.h"

namespace kdb::testing {
namespace updates_test {

// The rows a query answers, columns joined by "|" and each row ended by ";", with line breaks
// inside a value shown as "/".
std::string Select(TKDBDatabaseManager& Database, const KString& Text) {
  TKDBStatementManager* statement = Database.PrepareStatement(Text);
  std::string rows;
  try {
    std::unique_ptr<TKDBCursor> cursor(statement->Execute());
    std::unique_ptr<TKDBCursorRow> row = cursor->CreateRow(true);
    for (cursor->First(); !cursor->ReadEoF(); cursor->Next()) {
      cursor->ReadCurrentRow(*row);
      TKDBCursorColumns& columns = cursor->ReadCursorColumns();
      for (int32_t index = 0; index < columns.ReadCount(); ++index) {
        TKDBValue* value =
            row->ReadValues().GetValue(columns.GetCursorColumn(index)->ReadSourceColumn()->ReadPosition());
        std::string text = value->ReadNull() ? "null" : ToUtf8(value->ReadAsString());
        for (size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at))
          text.replace(at, 2, "/");
        rows += (index > 0 ? "|" : "") + text;
      }
      rows += ";";
    }
  } catch (...) {
    Database.FreeStatementManager(statement);
    throw;
  }
  Database.FreeStatementManager(statement);
  return rows;
}

void RunSql(TKDBDatabaseManager& Database, const KString& Text) {
  RunStatement(Database, Text);
}

// Two copies of the database, Pool and Copy, each with the published table Divers, and the
// store "Updates" that carries update files between them.
class PublishedUpdates : public DdlFixture {
 protected:
  void SetUp() override {
    DdlFixture::SetUp();
    AddDatabase(*Session, u"Copy", FFolder + u"Copy");
    AddStore(*Session, u"Updates", u"updates");
    Copy = dynamic_cast<TKDBLocalDatabaseManager*>(Session->OpenDatabase(u"Copy", ltShared));
    for (TKDBLocalDatabaseManager* database : {Pool, Copy}) {
      CreateTable(u"CREATE TABLE Divers (ID INTEGER PRIMARY KEY, Name VARCHAR(20))", database);
      RunSql(*database, u"PUBLISH DATABASE \"" + database->ReadDatabase()->ReadName() + u"\"");
    }
  }
  void TearDown() override {
    TKDBDatabaseManager* copy = Copy;
    Session->CloseDatabase(copy);
    DdlFixture::TearDown();
  }
  // SAVE UPDATES of From into Name, then LOAD UPDATES of that file into To with Options.
  void Carry(TKDBLocalDatabaseManager* From, TKDBLocalDatabaseManager* To, const KString& Name,
             const KString& Options = KString()) {
    RunSql(*From, u"SAVE UPDATES FOR DATABASE \"" + From->ReadDatabase()->ReadName() + u"\" AS \"" + Name +
                      u"\" TO STORE \"Updates\"");
    RunSql(*To, u"LOAD UPDATES FOR DATABASE \"" + To->ReadDatabase()->ReadName() + u"\" FROM \"" + Name +
                    u"\" IN STORE \"Updates\"" + Options);
  }
  void Save(TKDBLocalDatabaseManager* From, const KString& Name, const KString& Options = KString()) {
    RunSql(*From, u"SAVE UPDATES FOR DATABASE \"" + From->ReadDatabase()->ReadName() + u"\" AS \"" + Name +
                      u"\" TO STORE \"Updates\"" + Options);
  }
  void Load(TKDBLocalDatabaseManager* To, const KString& Name) {
    RunSql(*To, u"LOAD UPDATES FOR DATABASE \"" + To->ReadDatabase()->ReadName() + u"\" FROM \"" + Name +
                    u"\" IN STORE \"Updates\"");
  }
  std::filesystem::path StoreFile(const std::string& Name) const {
    return std::filesystem::path(ToUtf8(FFolder)) / "updates" / (Name + ".KDBUpd");
  }

  TKDBLocalDatabaseManager* Copy = nullptr;  // borrowed from the session
};

TEST_F(PublishedUpdates, ChangesTravelToTheOtherCopyAndNotBack) {
  RunSql(*Pool, u"INSERT INTO Divers VALUES (1, 'Ada'), (2, 'Bo'), (3, 'Cy')");
  RunSql(*Pool, u"UPDATE Divers SET Name = 'Bea' WHERE ID = 2");
  RunSql(*Pool, u"DELETE FROM Divers WHERE ID = 3");
  Carry(Pool, Copy, u"First");
  EXPECT_EQ(Rows(u"Divers", Copy), "1|Ada;2|Bea;");
  // Loaded on the copy, the changes are logged there carrying both publish ids: sent back,
  // they apply nothing (the row changed meanwhile keeps its new value).
  RunSql(*Pool, u"UPDATE Divers SET Name = 'Ann' WHERE ID = 1");
  RunSql(*Pool, u"SAVE UPDATES FOR DATABASE \"Pool\" AS \"Drop\" TO STORE \"Updates\"");
  Carry(Copy, Pool, u"Back");
  EXPECT_EQ(Rows(u"Divers"), "1|Ann;2|Bea;");
  // SAVE UPDATES emptied the logs: saving again with IF NOT EMPTY writes no file.
  RunSql(*Copy, u"SAVE UPDATES FOR DATABASE \"Copy\" AS \"Empty\" TO STORE \"Updates\" IF NOT EMPTY");
  EXPECT_FALSE(std::filesystem::exists(StoreFile("Empty")));

  std::vector<std::string> events;
  for (const std::string& event : ReadLog(*Session))
    if (event.find("Database: ") != std::string::npos)
      events.push_back(event.substr(event.find("Database: ")));
  const std::vector<std::string> expected = {
      "Database: Pool Tables: All Tables",
      "Database: Copy Tables: All Tables",
      "Database: Pool Updates Name: First Destination: Updates Tables: All Tables Description:  Compression: "
      "6",
      "Database: Copy Updates Name: First Destination: Updates Tables: All Tables",
      "Database: Pool Updates Name: Drop Destination: Updates Tables: All Tables Description:  Compression: "
      "6",
      "Database: Copy Updates Name: Back Destination: Updates Tables: All Tables Description:  Compression: "
      "6",
      "Database: Pool Updates Name: Back Destination: Updates Tables: All Tables",
      "Database: Copy Updates Name: Empty Destination: Updates Tables: All Tables Description:  Compression: "
      "6",
  };
  EXPECT_EQ(events, expected);
}

TEST_F(PublishedUpdates, ConflictsFollowTheLoadOptions) {
  struct Case {
    const char16_t* Change;   // on Pool, carried to Copy
    const char16_t* OnCopy;   // done on Copy before the load
    const char16_t* Options;  // of LOAD UPDATES
    int32_t Code;             // the load's error, 0 when it loads
    const char* CopyRows;     // Copy's rows afterwards
  };
  const std::vector<Case> cases = {
      {u"INSERT INTO Divers VALUES (2, 'New')", u"INSERT INTO Divers VALUES (2, 'Old')", u"", 1305,
       "1|Ada;2|Old;"},
      {u"INSERT INTO Divers VALUES (2, 'New')", u"INSERT INTO Divers VALUES (2, 'Old')",
       u" MERGE DUPLICATE INSERTS", 0, "1|Ada;2|New;"},
      {u"UPDATE Divers SET Name = 'Eve' WHERE ID = 1", u"DELETE FROM Divers", u"", 1305, ""},
      {u"UPDATE Divers SET Name = 'Eve' WHERE ID = 1", u"DELETE FROM Divers", u" INSERT MISSING UPDATES", 0,
       "1|Eve;"},
      {u"UPDATE Divers SET Name = 'Eve' WHERE ID = 1", u"DELETE FROM Divers", u" IGNORE MISSING UPDATES", 0,
       "1|Eve;"},
      {u"DELETE FROM Divers", u"DELETE FROM Divers", u"", 0, ""},
  };
  int32_t round = 0;
  for (const Case& test : cases) {
    SCOPED_TRACE(ToUtf8(KString(test.Change) + test.Options));
    ++round;
    // Both copies start from the same row with their logs emptied.
    for (TKDBLocalDatabaseManager* database : {Pool, Copy}) {
      RunSql(*database, u"DELETE FROM Divers");
      RunSql(*database, u"INSERT INTO Divers VALUES (1, 'Ada')");
      RunSql(*database, u"SAVE UPDATES FOR DATABASE \"" + database->ReadDatabase()->ReadName() +
                            u"\" AS \"Reset" + IntToKStr(round) + u"\" TO STORE \"Updates\"");
    }
    RunSql(*Pool, test.Change);
    RunSql(*Copy, test.OnCopy);
    KString message;
    EXPECT_EQ(ErrorCodeOf([&] { Carry(Pool, Copy, u"Case" + IntToKStr(round), test.Options); }, &message),
              test.Code)
        << ToUtf8(message);
    EXPECT_EQ(Rows(u"Divers", Copy), test.CopyRows) << "a failed load changes nothing";
  }
}

TEST_F(PublishedUpdates, ForeignAndDamagedUpdateFilesAreRefused) {
  RunSql(*Pool, u"INSERT INTO Divers VALUES (1, 'Ada'), (2, 'Bo')");
  RunSql(*Pool, u"SAVE UPDATES FOR DATABASE \"Pool\" AS \"Good\" TO STORE \"Updates\" COMPRESSION 0");
  std::string good = ReadFile(StoreFile("Good"));
  ASSERT_GT(good.size(), 40u);
  // Where the size field of the record that ends at End lies: the last Int32 that counts the
  // bytes from after itself up to End.
  auto sizeFieldBefore = [&](size_t End) {
    for (size_t at = End - 4; at > 0; --at) {
      uint32_t size = 0;
      for (int32_t byte = 3; byte >= 0; --byte) size = size << 8 | static_cast<uint8_t>(good[at + byte]);
      if (size == End - at - 4) return at;
    }
    return size_t{0};
  };
  const size_t lastRecord = sizeFieldBefore(good.size());
  const size_t firstRecord = sizeFieldBefore(lastRecord);
  ASSERT_GT(firstRecord, 40u) << "two records, one after the other, end the file";
  struct Damage {
    const char* Name;
    std::function<void(std::string&)> Apply;
  };
  const std::vector<Damage> damages = {
      {"another signature", [](std::string& Bytes) { Bytes[6] ^= 0x55; }},
      {"header size past the end", [](std::string& Bytes) { Bytes[3] = 0x40; }},
      {"cut inside the header", [](std::string& Bytes) { Bytes.resize(30); }},
      {"cut inside a record", [](std::string& Bytes) { Bytes.resize(Bytes.size() - 3); }},
      {"record size past the table's part", [&](std::string& Bytes) { ++Bytes[lastRecord]; }},
      {"record size negative", [&](std::string& Bytes) { Bytes[lastRecord + 3] = static_cast<char>(0xff); }},
      {"first record past the table's part", [&](std::string& Bytes) { Bytes[firstRecord + 2] = 0x7f; }},
      {"record cut short", [&](std::string& Bytes) { --Bytes[firstRecord]; }},
  };
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.Name);
    std::string bytes = good;
    damage.Apply(bytes);
    std::ofstream(StoreFile("Bad"), std::ios::binary | std::ios::trunc) << bytes;
    KString message;
    EXPECT_EQ(
        ErrorCodeOf(
            [&] { RunSql(*Copy, u"LOAD UPDATES FOR DATABASE \"Copy\" FROM \"Bad\" IN STORE \"Updates\""); },
            &message),
        1305)
        << ToUtf8(message);
    EXPECT_EQ(Rows(u"Divers", Copy), "");
  }
  RunSql(*Copy, u"LOAD UPDATES FOR DATABASE \"Copy\" FROM \"Good\" IN STORE \"Updates\"");
  EXPECT_EQ(Rows(u"Divers", Copy), "1|Ada;2|Bo;");
}

// Records of two tables are applied in the order they were made, not table by table: Entries
// refers to Teams, so Teams' records all first would insert an entry for a team gone by then.
TEST_F(PublishedUpdates, TwoTablesRecordsApplyInTimeStampOrder) {
  for (TKDBLocalDatabaseManager* database : {Pool, Copy}) {
    CreateTable(u"CREATE TABLE Teams (ID INTEGER PRIMARY KEY, Name VARCHAR(20))", database);
    CreateTable(u"CREATE TABLE Entries (ID INTEGER PRIMARY KEY, Team INTEGER REFERENCES Teams (ID))",
                database);
    RunSql(*database, u"PUBLISH DATABASE \"" + database->ReadDatabase()->ReadName() + u"\"");
  }
  for (const char16_t* change :
       {u"INSERT INTO Teams VALUES (1, 'Reds')", u"INSERT INTO Entries VALUES (10, 1)",
        u"DELETE FROM Entries", u"DELETE FROM Teams", u"INSERT INTO Teams VALUES (2, 'Blues')",
        u"INSERT INTO Entries VALUES (20, 2)"})
    RunSql(*Pool, change);
  Carry(Pool, Copy, u"Both");
  EXPECT_EQ(Rows(u"Teams", Copy), "2|Blues;");
  EXPECT_EQ(Rows(u"Entries", Copy), "20|2;");
}

// A primary key with an error code and message of its own: a duplicate insert is still known
// for what it is and merges.
TEST_F(PublishedUpdates, DuplicateInsertsMergeUnderAKeyWithItsOwnMessage) {
  for (TKDBLocalDatabaseManager* database : {Pool, Copy}) {
    CreateTable(
        u"CREATE TABLE Judges (ID INTEGER, Name VARCHAR(20), "
        u"CONSTRAINT JudgeKey PRIMARY KEY (ID) ERROR CODE 10002 MESSAGE 'Taken')",
        database);
    RunSql(*database, u"PUBLISH DATABASE \"" + database->ReadDatabase()->ReadName() + u"\"");
  }
  RunSql(*Pool, u"INSERT INTO Judges VALUES (1, 'New')");
  RunSql(*Copy, u"INSERT INTO Judges VALUES (1, 'Old')");
  KString message;
  EXPECT_EQ(ErrorCodeOf([&] { RunSql(*Copy, u"INSERT INTO Judges VALUES (1, 'Again')"); }, &message), 10002);
  EXPECT_NE(message.find(u"Taken"), KString::npos) << ToUtf8(message);
  Carry(Pool, Copy, u"Judges", u" MERGE DUPLICATE INSERTS");
  EXPECT_EQ(Rows(u"Judges", Copy), "1|New;");
}

// Without a TABLES list SAVE UPDATES saves the published tables and passes over the others; a
// table named in the list must be published.
TEST_F(PublishedUpdates, AnUnpublishedTableIsSavedOnlyWhenNamed) {
  CreateTable(u"CREATE TABLE Notes (ID INTEGER PRIMARY KEY, Text VARCHAR(20))", Pool);
  RunSql(*Pool, u"INSERT INTO Notes VALUES (1, 'kept here')");
  RunSql(*Pool, u"INSERT INTO Divers VALUES (1, 'Ada')");
  KString message;
  EXPECT_EQ(ErrorCodeOf([&] { Save(Pool, u"Named", u" TABLES Divers, Notes"); }, &message), 1304)
      << ToUtf8(message);
  EXPECT_NE(ToUtf8(message).find("The table Notes is not published"), std::string::npos) << ToUtf8(message);
  EXPECT_FALSE(std::filesystem::exists(StoreFile("Named")));
  Carry(Pool, Copy, u"All");
  EXPECT_EQ(Rows(u"Divers", Copy), "1|Ada;");
}

// An update file, or the logs as they stand, as rows of a new table: one row per record with
// its table, kind, time stamp, the publish ids it passed through, and its key and row entries.
// The logs keep their records; a fill that fails leaves no table behind.
TEST_F(PublishedUpdates, ATableShowsTheRecordsOfTheLogsOrOfAnUpdateFile) {
  RunSql(*Pool, u"INSERT INTO Divers VALUES (1, 'Ada'), (2, 'Bo')");
  RunSql(*Pool, u"UPDATE Divers SET Name = 'Bea' WHERE ID = 2");
  RunSql(*Pool, u"DELETE FROM Divers WHERE ID = 1");
  const std::string records =
      "Divers|Insert|null|ID: 1/Name: Ada/;Divers|Insert|null|ID: 2/Name: Bo/;Divers|Update|ID: 2/|Name: "
      "Bea/;"
      "Divers|Delete|ID: 1/|null;";
  const KString query = u" ORDER BY UpdateTimeStamp";
  RunSql(*Pool, u"CREATE TABLE Logged FROM PUBLISHED UPDATES");
  EXPECT_EQ(Select(*Pool, u"SELECT TableName, UpdateType, KeyData, RowData FROM Logged" + query), records);
  auto* divers = static_cast<TKDBBaseTable*>(
      Pool->ReadCatalog()->ReadDefaultSchema()->ReadTables()->FindByName(u"Divers", true));
  const std::string id = ToUtf8(divers->ReadPublishID()) + ";";
  EXPECT_EQ(Select(*Pool, u"SELECT Manifest FROM Logged"), id + id + id + id);
  EXPECT_EQ(Select(*Pool, u"SELECT COUNT(DISTINCT UpdateTimeStamp) FROM Logged"), "4;");
  RunSql(*Pool, u"CREATE TABLE Named FROM PUBLISHED UPDATES TABLES Divers");
  EXPECT_EQ(Select(*Pool, u"SELECT TableName, UpdateType, KeyData, RowData FROM Named" + query), records);

  // The logs still hold every record: saved and shown from the file on the other copy.
  Save(Pool, u"All");
  RunSql(*Copy, u"CREATE TABLE FromFile FROM UPDATES \"All\" IN STORE \"Updates\"");
  EXPECT_EQ(Select(*Copy, u"SELECT TableName, UpdateType, KeyData, RowData FROM FromFile" + query), records);
  EXPECT_EQ(Rows(u"Divers", Copy), "") << "shown, not applied";

  struct Refusal {
    const char16_t* Statement;
    int32_t Code;
  };
  for (const Refusal& refusal :
       {Refusal{u"CREATE TABLE Lost FROM UPDATES \"Nowhere\" IN STORE \"Updates\"", 600},
        Refusal{u"CREATE TABLE Lost FROM PUBLISHED UPDATES TABLES FromFile", 1304},
        Refusal{u"CREATE TABLE Lost FROM PUBLISHED UPDATES TABLES Nowhere", 401}}) {
    SCOPED_TRACE(ToUtf8(refusal.Statement));
    KString message;
    EXPECT_EQ(ErrorCodeOf([&] { RunSql(*Copy, refusal.Statement); }, &message), refusal.Code)
        << ToUtf8(message);
    EXPECT_EQ(Copy->ReadCatalog()->ReadDefaultSchema()->ReadTables()->FindByName(u"Lost", false), nullptr);
  }
}

// SAVE UPDATES in a forked child killed before each of its writing OS calls in turn, until one
// run completes. The logs are emptied only once the update file stands complete under its
// name, so every kill leaves one of: no file and the full logs; the complete file and the full
// logs (killed between the rename and the emptying); the complete file and empty logs. Never
// empty logs without the file, and whatever stands under the file's name loads whole.
TEST_F(PublishedUpdates, AKilledSaveLosesNoUpdate) {
  auto change = [&] {
    RunSql(*Pool, u"DELETE FROM Divers");
    RunSql(*Pool, u"INSERT INTO Divers VALUES (1, 'Ada'), (2, 'Bo'), (3, 'Cy')");
  };
  auto writes = [](os::TOSOperation Operation) {
    return Operation == os::opWrite || Operation == os::opSetSize || Operation == os::opFlush ||
           Operation == os::opRename || Operation == os::opDelete || Operation == os::opSyncDirectory ||
           Operation == os::opExchange;
  };
  std::set<std::pair<bool, bool>> outcomes;  // (file saved, logs kept)
  bool finished = false;
  for (int32_t killAt = 1; !finished && killAt <= 400; ++killAt) {
    SCOPED_TRACE("killed before writing call " + std::to_string(killAt));
    change();
    pid_t child = ::fork();
    if (child == 0) {
      int status = 3;
      try {
        int32_t calls = 0;  // outlives the session, whose close writes too
        PoolUser user(FFolder);
        os::SetFaultInjector([&](os::TOSOperation Operation, KStringView) {
          if (writes(Operation) && ++calls == killAt) ::kill(::getpid(), SIGKILL);
          return 0;
        });
        Save(user.Database, u"Out");
        os::SetFaultInjector(nullptr);
        status = 0;
      } catch (...) {
        status = 1;
      }
      ::_exit(status);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    finished = WIFEXITED(status);
    ASSERT_TRUE(finished ? WEXITSTATUS(status) == 0 : WTERMSIG(status) == SIGKILL) << "status " << status;

    bool saved = std::filesystem::exists(StoreFile("Out"));
    KString message;
    auto saveLeft = [&] { return ErrorCodeOf([&] { Save(Pool, u"Left", u" IF NOT EMPTY"); }, &message); };
    // Killed while the log was being emptied: the table's journal puts the log back whole, so
    // the table opens with no repair to do.
    int32_t code = saveLeft();
    ASSERT_EQ(code, 0) << ToUtf8(message);
    bool kept = std::filesystem::exists(StoreFile("Left"));
    EXPECT_TRUE(saved || kept) << "the logs were emptied without a complete update file";
    outcomes.insert({saved, kept});
    for (const char16_t* name : {u"Out", u"Left"}) {
      if (!std::filesystem::exists(StoreFile(ToUtf8(name)))) continue;
      RunSql(*Copy, u"DELETE FROM Divers");
      Load(Copy, name);
      EXPECT_EQ(Rows(u"Divers", Copy), "1|Ada;2|Bo;3|Cy;") << ToUtf8(name);
      std::filesystem::remove(StoreFile(ToUtf8(name)));
    }
  }
  EXPECT_TRUE(finished) << "the save never completed";
  EXPECT_EQ(outcomes, (std::set<std::pair<bool, bool>>{{false, true}, {true, true}, {true, false}}))
      << "every state between the writes was reached";
}

// A rename that fails through the OS layer: no update file, no part file left, the logs kept.
TEST_F(PublishedUpdates, AFailedRenameKeepsTheLogs) {
  RunSql(*Pool, u"INSERT INTO Divers VALUES (1, 'Ada'), (2, 'Bo')");
  os::SetFaultInjector(
      [](os::TOSOperation Operation, KStringView) { return Operation == os::opRename ? EIO : 0; });
  KString message;
  EXPECT_EQ(ErrorCodeOf([&] { Save(Pool, u"Out"); }, &message), 600) << ToUtf8(message);
  os::SetFaultInjector(nullptr);
  EXPECT_FALSE(std::filesystem::exists(StoreFile("Out")));
  for (const auto& entry : std::filesystem::directory_iterator(StoreFile("Out").parent_path()))
    EXPECT_NE(entry.path().extension(), ".Part") << entry.path();
  Save(Pool, u"Again");
  Load(Copy, u"Again");
  EXPECT_EQ(Rows(u"Divers", Copy), "1|Ada;2|Bo;");
}

}  // namespace updates_test
}  // namespace kdb::testing
