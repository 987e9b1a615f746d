// A process migrating a database through the object-reporting test migrator, killed with
// SIGKILL just before one of its writes to the database's files: the database opens again in
// another process, and every table the migration made reads back holding migrated rows in their
// order (all of them once the migration finished), after a repair where the cut write asks for
// one.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>

#include "engine/catalog/kdbconfig_catalog.h"
#include "engine/catalog/kdbconfig_schema.h"
#include "engine/exec/kdbexec_cursor.h"
#include "engine/exec/kdbexec_query.h"
#include "engine/local/kdblocal_database.h"
#include "engine/local/kdblocal_eval.h"
#include "platform/os/osfile.h"
#include "tests/engine/local/local_helpers.h"

namespace kdb::testing {
// Named, so the helpers meet no namesake of another test file in a unity build.
namespace migrate_process {

// A logged-in full session of a fresh engine of this process; freed before its engine.
struct Migrator {
  explicit Migrator(const KString& Folder) : Engine(Folder), Session(Engine.NewSession()) {
    RegisterDDLHandlers();
    RegisterQueryExecution();
    RegisterLocalCursors();
    Session->ReadHooks() = LocalEngineSessionHooks();
    OpenSession(*Session, u"Migrator");
    LoginAsAdministrator(*Session);
    Pool = Session->OpenDatabase(u"Pool", ltShared);
  }
  ~Migrator() {
    Session->CloseDatabase(Pool);
    Session.reset();
  }
  void Run(const KString& Text) {
    TKDBStatementManager* statement = Pool->PrepareStatement(Text);
    try {
      statement->Execute();
    } catch (...) {
      Pool->FreeStatementManager(statement);
      throw;
    }
    Pool->FreeStatementManager(statement);
  }
  // The IDs of Table's rows in primary-key order as "id;id;", or "absent".
  std::string Ids(const KString& Table) {
    auto* local = static_cast<TKDBLocalDatabaseManager*>(Pool);
    if (static_cast<TKDBConfigObjects*>(local->ReadCatalog()->ReadDefaultSchema()->ReadTables())
            ->FindByName(Table, false) == nullptr)
      return "absent";
    std::unique_ptr<TKDBCursor> cursor(Pool->OpenTable(u"", Table, true, false));
    std::unique_ptr<TKDBCursorRow> row = cursor->CreateRow(true);
    std::string text;
    for (cursor->First(); !cursor->ReadEoF(); cursor->Next()) {
      cursor->ReadCurrentRow(*row);
      text += ToUtf8(row->ReadValues().GetValue(1)->ReadAsString()) + ";";
    }
    return text;
  }

  LocalEngine Engine;
  std::unique_ptr<TKDBMixedSessionManager> Session;
  TKDBDatabaseManager* Pool = nullptr;  // one use held
};

// Whether every "id;" of Ids is one of Rows, in the same order.
bool InOrderAmong(const std::string& Ids, const std::string& Rows) {
  size_t from = 0;
  for (size_t start = 0, end = 0; (end = Ids.find(';', start)) != std::string::npos; start = end + 1) {
    size_t found = (";" + Rows).find(";" + Ids.substr(start, end - start + 1), from);
    if (found == std::string::npos) return false;
    from = found + 1;
  }
  return true;
}

const std::map<KString, std::string> Migrated = {{u"Teams", "1;2;"}, {u"Divers", "1;2;3;"}};

// The child: migrates Pool and dies just before its KillAt-th write to a file of the database; a
// child that finishes first tells the parent. Never returns.
[[noreturn]] void RunMigration(const KString& Folder, int32_t KillAt, int ToParent) {
  try {
    Migrator child(Folder);
    int32_t calls = 0;
    os::SetFaultInjector([&](os::TOSOperation Made, KStringView Path) {
      if (Made == os::opWrite && ToUtf8(KString(Path)).find("/Pool") != std::string::npos &&
          calls++ == KillAt)
        ::raise(SIGKILL);
      return 0;
    });
    child.Run(u"MIGRATE DATABASE FROM Legacy WITH DATA");
    os::SetFaultInjector(nullptr);
  } catch (const std::exception& E) {
    std::fprintf(stderr, "child: %s\n", E.what());
    ::_exit(3);
  }
  if (!Send(ToParent, 'd')) ::_exit(5);
  ::_exit(0);
}

class KilledMigration : public LockFolderTest {};

TEST_F(KilledMigration, EveryTableMadeReadsBackMigratedRowsOrAsksForARepair) {
  {
    // The engine is gone again before any fork: each child starts its own.
    LocalEngine engine(FFolder);
    std::unique_ptr<TKDBMixedSessionManager> session = engine.NewSession();
    session->ReadHooks() = LocalEngineSessionHooks();
    OpenSession(*session, u"Setup");
    LoginAsAdministrator(*session);
    AddDatabase(*session, u"Pool", FFolder + u"Pool");
  }
  {
    Migrator setup(FFolder);
    setup.Run(u"CREATE MODULE Source PATH '" + FromUtf8(KDBTEST_OBJECTS_MIGRATOR) + u"'");
    setup.Run(u"CREATE MIGRATOR Legacy MODULE Source");
  }
  // Kill points spread over the migration's writes, until one run finishes.
  for (int32_t killAt = 0;; killAt = killAt * 2 + 1) {
    SCOPED_TRACE("killed at write " + std::to_string(killAt));
    {
      Migrator cleaner(FFolder);
      for (const KString& name : {KString(u"TopDivers")})
        if (static_cast<TKDBConfigObjects*>(static_cast<TKDBLocalDatabaseManager*>(cleaner.Pool)
                                                ->ReadCatalog()
                                                ->ReadDefaultSchema()
                                                ->ReadViews())
                ->FindByName(name, false) != nullptr)
          cleaner.Run(u"DROP VIEW \"" + name + u"\"");
      for (const auto& [table, rows] : Migrated)
        if (cleaner.Ids(table) != "absent") cleaner.Run(u"DROP TABLE \"" + table + u"\"");
    }
    TForkedChild child;
    ASSERT_TRUE(ForkChild(child, [&](int ToParent, int) { RunMigration(FFolder, killAt, ToParent); }));
    bool finished = Receive(child.FromChild, 'd');
    int status = 0;
    ASSERT_EQ(::waitpid(child.Pid, &status, 0), child.Pid);
    ASSERT_TRUE(finished || WIFSIGNALED(status)) << "the migration failed, status " << status;

    Migrator reader(FFolder);
    for (const auto& [table, rows] : Migrated) {
      std::string ids;
      try {
        ids = reader.Ids(table);
      } catch (const EKDBException& E) {
        // A write cut short leaves its table to be repaired before use, never silently wrong.
        ASSERT_EQ(E.ReadReason(), erRepairRequired) << ToUtf8(E.ErrorMsg());
        ASSERT_FALSE(finished);
        reader.Run(u"REPAIR TABLE \"" + table + u"\"");
        ids = reader.Ids(table);
      }
      if (finished)
        EXPECT_EQ(ids, rows) << ToUtf8(table);
      else
        EXPECT_TRUE(ids == "absent" || InOrderAmong(ids, rows)) << ToUtf8(table) << ": " << ids;
    }
    if (finished || HasFailure()) break;
  }
}

}  // namespace migrate_process
}  // namespace kdb::testing
