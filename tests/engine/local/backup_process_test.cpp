// A process restoring a database, killed with SIGKILL just before one of its writes, syncs,
// renames or file exchanges: the database opens again in another process with each table
// holding all the rows it had before the restore or all the rows of the backup, never a mixture
// and never fewer; with the catalog restored too, each table opens with the definition its
// files carry.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "engine/local/kdblocal_eval.h"
#include "platform/os/osfile.h"
#include "tests/engine/exec/execution_helpers.h"
#include "tests/engine/local/local_helpers.h"

namespace kdb::testing {
namespace {

// A logged-in full session of a fresh engine of this process; freed before its engine.
struct Process {
  explicit Process(const KString& Folder) : Engine(Folder), Session(Engine.NewSession(&Execution)) {
    Session->WriteManagerFactory(&LocalEngineManagers());
    OpenSession(*Session, u"Restorer");
    LoginAsAdministrator(*Session);
  }
  ~Process() {
    for (TKDBDatabaseManager* database : Opened) Session->CloseDatabase(database);
    Session.reset();
  }
  TKDBDatabaseManager& Open(const KString& Name) {
    Opened.push_back(Session->OpenDatabase(Name, ltShared));
    return *Opened.back();
  }
  void Run(TKDBDatabaseManager& Database, const KString& Text) { RunStatement(Database, Text); }
  // Table's rows in primary-key order as "id|name;".
  std::string Rows(TKDBDatabaseManager& Database, const KString& Table) {
    std::unique_ptr<TKDBCursor> cursor(Database.OpenTable(u"", Table, true, false));
    std::unique_ptr<TKDBCursorRow> row = cursor->CreateRow(true);
    std::string text;
    for (cursor->First(); !cursor->ReadEoF(); cursor->Next()) {
      cursor->ReadCurrentRow(*row);
      text += ToUtf8(row->ReadValues().GetValue(1)->ReadAsString() + u"|" +
                     row->ReadValues().GetValue(2)->ReadAsString()) +
              ";";
    }
    return text;
  }

  LocalEngine Engine;
  TKDBLocalExecutionServices Execution;  // borrowed by the session, which goes first
  std::unique_ptr<TKDBMixedSessionManager> Session;
  std::vector<TKDBDatabaseManager*> Opened;
};

const std::vector<KString> Tables = {u"Divers", u"Judges"};

class KilledRestore : public LockFolderTest {
 protected:
  // Pool, beside Admin and the Backups store, with Divers (a BLOB column too) and Judges of
  // RowCount rows named 'Old' each; BackedUp takes each table's rows.
  TKDBDatabaseManager& MakePool(Process& Setup, int32_t RowCount, std::map<KString, std::string>& BackedUp) {
    AddDatabase(*Setup.Session, u"Pool", FFolder + u"Pool");
    AddDatabase(*Setup.Session, u"Admin", FFolder + u"Admin");
    AddStore(*Setup.Session, u"Backups", u"backups");
    TKDBDatabaseManager& pool = Setup.Open(u"Pool");
    Setup.Run(pool, u"CREATE TABLE Divers (ID INTEGER PRIMARY KEY, Name VARCHAR(20), Notes CLOB)");
    Setup.Run(pool, u"CREATE TABLE Judges (ID INTEGER PRIMARY KEY, Name VARCHAR(20))");
    for (int32_t id = 1; id <= RowCount; ++id)
      for (const KString& table : Tables)
        Setup.Run(pool, u"INSERT INTO " + table + u" VALUES (" + IntToKStr(id) + u", 'Old'" +
                            (table == u"Divers" ? u", 'Notes of a diver'" : u"") + u")");
    for (const KString& table : Tables) BackedUp[table] = Setup.Rows(pool, table);
    return pool;
  }
  std::filesystem::path PoolFolder() const { return std::filesystem::path(ToUtf8(FFolder)) / "Pool"; }
  std::map<std::string, std::string> PoolFiles() const {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(PoolFolder())) {
      std::ifstream in(entry.path(), std::ios::binary);
      files[entry.path().filename().string()] =
          std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return files;
  }
  void PutPoolFiles(const std::map<std::string, std::string>& Files) {
    for (const auto& entry : std::filesystem::directory_iterator(PoolFolder()))
      std::filesystem::remove(entry.path());
    for (const auto& [name, bytes] : Files)
      std::ofstream(PoolFolder() / name, std::ios::binary | std::ios::trunc) << bytes;
  }
};

// The child: restores Pool from the backup and dies just before its KillAt-th call of Operation
// on a file of the database; a child that finishes first tells the parent. Never returns.
[[noreturn]] void RunRestore(const KString& Folder, os::TOSOperation Operation, int32_t KillAt, int ToParent,
                             const KString& Statement =
                                 u"RESTORE DATABASE \"Pool\" FROM \"Night\" IN STORE "
                                 u"\"Backups\"") {
  try {
    Process child(Folder);
    TKDBDatabaseManager& admin = child.Open(u"Admin");
    int32_t calls = 0;
    os::SetFaultInjector([&](os::TOSOperation Made, KStringView Path) {
      if (Made == Operation && ToUtf8(KString(Path)).find("/Pool") != std::string::npos && calls++ == KillAt)
        ::raise(SIGKILL);
      return 0;
    });
    child.Run(admin, Statement);
    os::SetFaultInjector(nullptr);
  } catch (const std::exception& E) {
    std::fprintf(stderr, "child: %s\n", E.what());
    ::_exit(3);
  }
  if (!Send(ToParent, 'd')) ::_exit(5);
  ::_exit(0);
}

TEST_F(KilledRestore, EachTableHoldsAllItsOldRowsOrAllTheBackedUpOnes) {
  std::map<KString, std::string> backedUp, current;
  {
    // The engine is gone again before any fork: each child starts its own.
    Process setup(FFolder);
    TKDBDatabaseManager& pool = MakePool(setup, 40, backedUp);
    setup.Run(pool, u"BACKUP DATABASE \"Pool\" AS \"Night\" TO STORE \"Backups\" COMPRESSION 0");
    for (const KString& table : Tables) {
      setup.Run(pool, u"UPDATE " + table + u" SET Name = 'New'");
      for (int32_t id = 41; id <= 70; ++id)
        setup.Run(pool, u"INSERT INTO " + table + u" VALUES (" + IntToKStr(id) + u", 'New'" +
                            (table == u"Divers" ? u", 'x'" : u"") + u")");
      current[table] = setup.Rows(pool, table);
    }
  }
  const std::map<std::string, std::string> before = PoolFiles();
  for (os::TOSOperation operation : {os::opWrite, os::opFlush, os::opRename, os::opExchange}) {
    for (int32_t killAt = 0;; ++killAt) {
      SCOPED_TRACE("operation " + std::to_string(operation) + ", killed at call " + std::to_string(killAt));
      PutPoolFiles(before);
      TForkedChild child;
      ASSERT_TRUE(
          ForkChild(child, [&](int ToParent, int) { RunRestore(FFolder, operation, killAt, ToParent); }));
      bool finished = Receive(child.FromChild, 'd');
      int status = 0;
      ASSERT_EQ(::waitpid(child.Pid, &status, 0), child.Pid);
      ASSERT_TRUE(finished || WIFSIGNALED(status)) << "the restore failed, status " << status;

      Process reader(FFolder);
      TKDBDatabaseManager& pool = reader.Open(u"Pool");
      for (const KString& table : Tables) {
        std::string rows = reader.Rows(pool, table);
        if (finished)
          EXPECT_EQ(rows, backedUp[table]) << ToUtf8(table);
        else
          EXPECT_TRUE(rows == backedUp[table] || rows == current[table]) << ToUtf8(table) << ": " << rows;
      }
      if (finished || HasFailure()) break;
    }
    if (HasFailure()) return;
  }
}

// With the catalog the backup's definitions come back too: a table altered since the backup
// never opens with files of the other definition. Each table opens after any kill with its
// former definition and rows or with the backed-up ones.
TEST_F(KilledRestore, WithTheCatalogEachTableOpensWithItsOldOrItsBackedUpDefinitionAndRows) {
  std::map<KString, std::string> backedUp, current;
  {
    Process setup(FFolder);
    TKDBDatabaseManager& pool = MakePool(setup, 20, backedUp);
    setup.Run(pool, u"BACKUP DATABASE \"Pool\" AS \"Night\" TO STORE \"Backups\" INCLUDE CATALOG");
    // Both tables change their definition after the backup, each in its own way.
    setup.Run(pool, u"ALTER TABLE Judges ADD COLUMN Panel INTEGER");
    setup.Run(pool, u"ALTER TABLE Divers ADD CONSTRAINT OneName UNIQUE (ID, Name)");
    for (const KString& table : Tables) {
      setup.Run(pool, u"UPDATE " + table + u" SET Name = 'New'");
      current[table] = setup.Rows(pool, table);
    }
  }
  const std::map<std::string, std::string> before = PoolFiles();
  for (os::TOSOperation operation : {os::opWrite, os::opFlush, os::opRename, os::opExchange}) {
    for (int32_t killAt = 0;; ++killAt) {
      SCOPED_TRACE("operation " + std::to_string(operation) + ", killed at call " + std::to_string(killAt));
      PutPoolFiles(before);
      TForkedChild child;
      ASSERT_TRUE(ForkChild(child, [&](int ToParent, int) {
        RunRestore(FFolder, operation, killAt, ToParent,
                   u"RESTORE DATABASE \"Pool\" FROM \"Night\" IN STORE \"Backups\" INCLUDE CATALOG");
      }));
      bool finished = Receive(child.FromChild, 'd');
      int status = 0;
      ASSERT_EQ(::waitpid(child.Pid, &status, 0), child.Pid);
      ASSERT_TRUE(finished || WIFSIGNALED(status)) << "the restore failed, status " << status;

      Process reader(FFolder);
      TKDBDatabaseManager& pool = reader.Open(u"Pool");
      for (const KString& table : Tables) {
        std::string rows;
        try {
          rows = reader.Rows(pool, table);
        } catch (const EKDBException& error) {
          rows = std::to_string(error.ErrorCode()) + " " + ToUtf8(error.ErrorMsg());
        }
        if (finished)
          EXPECT_EQ(rows, backedUp[table]) << ToUtf8(table);
        else
          EXPECT_TRUE(rows == backedUp[table] || rows == current[table]) << ToUtf8(table) << ": " << rows;
      }
      if (finished || HasFailure()) break;
    }
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace kdb::testing
