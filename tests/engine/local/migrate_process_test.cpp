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
#include "engine/local/kdblocal_database.h"
#include "engine/local/kdblocal_eval.h"
#include "platform/os/osfile.h"
#include "tests/engine/local/ddl_fixture.h"

namespace kdb::testing {
// Named, so the helpers meet no namesake of another test file in a unity build.
namespace migrate_process {

bool HasObject(TKDBConfigObjects* List, const KString& Name) {
  return List->FindByName(Name, false) != nullptr;
}

// The IDs of Table's rows in primary-key order as "id;id;", or "absent".
std::string Ids(TKDBLocalDatabaseManager& Pool, const KString& Table) {
  if (!HasObject(Pool.ReadCatalog()->ReadDefaultSchema()->ReadTables(), Table)) return "absent";
  std::unique_ptr<TKDBCursor> cursor(Pool.OpenTable(u"", Table, true, false));
  std::unique_ptr<TKDBCursorRow> row = cursor->CreateRow(true);
  std::string text;
  for (cursor->First(); !cursor->ReadEoF(); cursor->Next()) {
    cursor->ReadCurrentRow(*row);
    text += ToUtf8(row->ReadValues().GetValue(1)->ReadAsString()) + ";";
  }
  return text;
}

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
    PoolUser child(Folder);
    int32_t calls = 0;
    os::SetFaultInjector([&](os::TOSOperation Made, KStringView Path) {
      if (Made == os::opWrite && ToUtf8(KString(Path)).find("/Pool") != std::string::npos &&
          calls++ == KillAt)
        ::raise(SIGKILL);
      return 0;
    });
    RunStatement(*child.Database, u"MIGRATE DATABASE FROM Legacy WITH DATA");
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
    TKDBLocalExecutionServices execution;  // borrowed by the session, which goes first
    std::unique_ptr<TKDBMixedSessionManager> session = engine.NewSession(&execution);
    session->WriteManagerFactory(&LocalEngineManagers());
    OpenSession(*session, u"Setup");
    LoginAsAdministrator(*session);
    AddDatabase(*session, u"Pool", FFolder + u"Pool");
  }
  {
    PoolUser setup(FFolder);
    RunStatement(*setup.Database, u"CREATE MODULE Source PATH '" + FromUtf8(KDBTEST_OBJECTS_MIGRATOR) + u"'");
    RunStatement(*setup.Database, u"CREATE MIGRATOR Legacy MODULE Source");
  }
  // Kill points spread over the migration's writes, until one run finishes.
  for (int32_t killAt = 0;; killAt = killAt * 2 + 1) {
    SCOPED_TRACE("killed at write " + std::to_string(killAt));
    {
      PoolUser cleaner(FFolder);
      TKDBLocalDatabaseManager& pool = *cleaner.Database;
      if (HasObject(pool.ReadCatalog()->ReadDefaultSchema()->ReadViews(), u"TopDivers"))
        RunStatement(pool, u"DROP VIEW \"TopDivers\"");
      for (const auto& [table, rows] : Migrated)
        if (Ids(pool, table) != "absent") RunStatement(pool, u"DROP TABLE \"" + table + u"\"");
    }
    TForkedChild child;
    ASSERT_TRUE(ForkChild(child, [&](int ToParent, int) { RunMigration(FFolder, killAt, ToParent); }));
    bool finished = Receive(child.FromChild, 'd');
    int status = 0;
    ASSERT_EQ(::waitpid(child.Pid, &status, 0), child.Pid);
    ASSERT_TRUE(finished || WIFSIGNALED(status)) << "the migration failed, status " << status;

    PoolUser reader(FFolder);
    TKDBLocalDatabaseManager& pool = *reader.Database;
    for (const auto& [table, rows] : Migrated) {
      std::string ids;
      try {
        ids = Ids(pool, table);
      } catch (const EKDBException& E) {
        // A write cut short leaves its table to be repaired before use, never silently wrong.
        ASSERT_EQ(E.ReadReason(), erRepairRequired) << ToUtf8(E.ErrorMsg());
        ASSERT_FALSE(finished);
        RunStatement(pool, u"REPAIR TABLE \"" + table + u"\"");
        ids = Ids(pool, table);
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
