// Definition changes of tables on a real database: CREATE TABLE through the object builders,
// refusals that leave the catalog file byte for byte as it was, temporary tables that never
// reach it, ALTER TABLE as a table of alterations (catalog-only changes touch no file; rebuilds
// keep and convert the rows and leave backup copies unless told not to), a swap that fails
// half-way, and changes refused while another session or process has the table open.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include "engine/catalog/kdbconfig_index.h"
#include "tests/engine/local/ddl_fixture.h"

namespace kdb::testing {
namespace {

class DdlTables : public DdlFixture {
 protected:
  // CREATE INDEX ByName ON Divers (Name) as the statement runs it: begun, built, ended, or
  // cancelled on a failure.
  void CreateIndexByName() {
    TKDBExprToken* statement = Prepare(u"CREATE INDEX ByName ON Divers (Name)");
    TKDBVirtualTable* owner = nullptr;
    TKDBIndex* index = Pool->BeginCreateIndex(u"Divers", owner, u"ByName");
    try {
      Session->ReadEvaluator()->BuildIndex(owner, index, statement);
      Pool->EndCreateIndex(owner, index, true);
    } catch (...) {
      Pool->CancelCreateIndex(owner, index);
      throw;
    }
  }
  // A kill test's child: its own pool runs Step(0), Step(1), ... acknowledging each, until it is
  // killed. A step refused because an earlier round stopped between others is passed over.
  [[noreturn]] void RunStepsUntilKilled(int ToParent, const std::function<void(size_t Step)>& Step) {
    PoolUser user(FFolder);
    Pool = user.Database;
    Session = user.Session.get();
    for (size_t step = 0;; ++step) {
      try {
        Step(step);
      } catch (...) {
      }
      Send(ToParent, 'd');
    }
  }
};

bool Has(const std::set<std::string>& Names, const std::string& Name) {
  return Names.count(Name) > 0;
}

TEST_F(DdlTables, CreateTableListsItWithRowIdAndKeyAndAnotherSessionSeesIt) {
  CreateTable(u"CREATE TABLE Divers (ID INTEGER PRIMARY KEY, Name VARCHAR(20))");
  TKDBBaseTable* plain = CreateTable(u"CREATE TABLE Notes (Line INTEGER, Text VARCHAR(20))");
  EXPECT_EQ(Pool->ReadLastCreatedTable(), plain);
  EXPECT_EQ(ToUtf8(plain->ReadColumns()->GetObject(0)->ReadName()), "__RowID");
  EXPECT_NE(plain->ReadIndexes()->FindByName(SystemPrimaryKeyName, false), nullptr)
      << "a table without a primary key gets the hidden one";
  EXPECT_NE(plain->ReadLockSlot(), Table(u"Divers")->ReadLockSlot());
  Insert(u"Divers", {{2, u"Bea"}, {1, u"Al"}});
  EXPECT_EQ(Rows(u"Divers"), "1|Al;2|Bea;");

  TKDBLocalDatabaseManager* other = Open(NewSession());
  EXPECT_EQ(Rows(u"Divers", other), "1|Al;2|Bea;");
  EXPECT_TRUE(Has(FileNames(), "Divers.KDBTbl"));
}

TEST_F(DdlTables, RefusedChangesLeaveTheCatalogFileAsItWas) {
  CreateTable(u"CREATE TABLE Divers (ID INTEGER PRIMARY KEY, Name VARCHAR(20))");
  CreateTable(u"CREATE TABLE Scores (ID INTEGER, Diver INTEGER REFERENCES Divers (ID))");
  CreateTable(u"CREATE TABLE Laps (ID INTEGER, Name VARCHAR(20))");
  struct Case {
    const char* What;
    std::function<void()> Call;
    int32_t Code;
  };
  const std::vector<Case> cases = {
      {"a name taken", [&] { CreateTable(u"CREATE TABLE divers (A INTEGER)"); }, 400},
      {"no free lock slot",
       [&] {
         TKDBBaseTable* table = Pool->BeginCreateTable(u"Crowded");
         table->WriteLockSlot(0);
         try {
           table->CreateSystemColumns();
           table->CheckForPrimaryKeyConstraint();
           Pool->EndCreateTable(table);
         } catch (...) {
           Pool->CancelCreateTable(table);
           throw;
         }
       },
       405},
      {"inside a transaction",
       [&] {
         Pool->StartTransaction({}, -1);
         try {
           CreateTable(u"CREATE TABLE Late (A INTEGER)");
         } catch (...) {
           Pool->Rollback();
           throw;
         }
       },
       404},
      {"drop of a missing table", [&] { Pool->DropTable(u"Judges"); }, 401},
      {"drop of a referenced table", [&] { Pool->DropTable(u"Divers"); }, 201},
      {"rename onto a taken name", [&] { Pool->RenameTable(u"Scores", u"DIVERS"); }, 400},
      {"rename to an invalid name", [&] { Pool->RenameTable(u"Scores", u""); }, 406},
      {"alter of a missing table", [&] { AlterTable(u"ALTER TABLE Judges ADD COLUMN X INTEGER"); }, 401},
      {"alter adding a key the rows break",
       [&] {
         Insert(u"Laps", {{1, u"a"}, {1, u"b"}});
         AlterTable(u"ALTER TABLE Laps ADD CONSTRAINT One UNIQUE (ID)");
       },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    std::string before = CatalogFile();
    int32_t tables = Pool->ReadCatalog()->ReadDefaultSchema()->ReadTables()->ReadCount();
    int32_t code = ErrorCodeOf(c.Call);
    if (c.Code != 0) EXPECT_EQ(code, c.Code);
    else EXPECT_NE(code, 0) << "the change was not refused";
    EXPECT_TRUE(CatalogFile() == before) << "the catalog file changed";
    EXPECT_EQ(Pool->ReadCatalog()->ReadDefaultSchema()->ReadTables()->ReadCount(), tables);
    EXPECT_EQ(Pool->ReadCatalog()->ReadDefaultSchema()->ReadTemporaryTables()->ReadCount(), 0)
        << "a working copy was left behind";
    EXPECT_FALSE(Pool->ReadCatalogManager()->ReadUpdating());
  }
  EXPECT_EQ(Pool->ReadLastCreatedTable(), nullptr);
  EXPECT_FALSE(Table(u"Laps")->ReadMaintaining());
}

TEST_F(DdlTables, TemporaryTablesStayOutOfTheCatalogFileAndGoWithTheDatabase) {
  CreateTable(u"CREATE TABLE Divers (ID INTEGER PRIMARY KEY, Name VARCHAR(20))");
  std::string before = CatalogFile();
  Pool->StartTransaction({}, -1);
  TKDBBaseTable* table = Pool->BeginCreateTemporaryTable(u"Work", true);
  table->CreateSystemColumns();
  table->CheckForPrimaryKeyConstraint();
  Pool->EndCreateTemporaryTable(table);
  Pool->Commit(true, false);
  TKDBBaseTable* result = Pool->BeginCreateTemporaryTable(u"Result", false);
  result->CreateSystemColumns();
  result->CheckForPrimaryKeyConstraint();
  Pool->EndCreateTemporaryTable(result);
  EXPECT_EQ(ToUtf8(result->ReadName()), "Result1");
  EXPECT_NE(result->ReadInternalName(), table->ReadInternalName());
  EXPECT_TRUE(CatalogFile() == before) << "the catalog file changed";

  // A result table is nobody's target: it is missing for DROP and RENAME.
  EXPECT_EQ(ErrorCodeOf([&] { Pool->DropTable(u"Result1"); }), 401);
  EXPECT_EQ(ErrorCodeOf([&] { Pool->RenameTable(u"Result1", u"Mine"); }), 401);
  EXPECT_EQ(ErrorCodeOf([&] { Pool->RenameTable(u"Work", u"Divers"); }), 400);
  Pool->RenameTable(u"Work", u"Scratch");
  EXPECT_EQ(ToUtf8(table->ReadName()), "Scratch");
  Pool->DropTable(u"Scratch");
  EXPECT_TRUE(CatalogFile() == before) << "the catalog file changed";
  TKDBBaseTable* removed = result;
  Pool->RemoveTemporaryTable(removed);
  EXPECT_EQ(removed, nullptr);
  EXPECT_EQ(Pool->ReadCatalog()->ReadDefaultSchema()->ReadTemporaryTables()->ReadCount(), 0);
}

TEST_F(DdlTables, AlterTableRebuildsOnlyWhatTheAlterationNeeds) {
  CreateTable(u"CREATE TABLE Divers (ID INTEGER PRIMARY KEY, Name VARCHAR(20))");
  Insert(u"Divers", {{2, u"Bea"}, {1, u"Al"}, {3, u"Cy"}});
  struct Case {
    const char* Text;
    std::string Rows;
    bool FilesChange;
    bool Backups;
  };
  const std::vector<Case> cases = {
      {"ALTER TABLE Divers ALTER COLUMN Name DESCRIPTION 'Full name'", "1|Al;2|Bea;3|Cy;", false, false},
      {"ALTER TABLE Divers RENAME COLUMN Name TO FullName", "1|Al;2|Bea;3|Cy;", true, false},
      {"ALTER TABLE Divers ADD COLUMN Club VARCHAR(10)", "1|Al|null;2|Bea|null;3|Cy|null;", true, true},
      {"ALTER TABLE Divers ALTER COLUMN ID AS VARCHAR(5) NO BACKUP FILES",
       "1|Al|null;2|Bea|null;3|Cy|null;", true, false},
      {"ALTER TABLE Divers DROP COLUMN Club", "1|Al;2|Bea;3|Cy;", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    for (const auto& entry : std::filesystem::directory_iterator(PoolFolder()))
      if (entry.path().extension() == ".Old" && entry.path().string().find("Divers") != std::string::npos)
        std::filesystem::remove(entry.path());
    std::map<std::string, std::string> before = Files();
    AlterTable(FromUtf8(c.Text));
    std::map<std::string, std::string> after = Files();
    ASSERT_EQ(after.count("Divers.KDBTbl"), 1u) << "the table lost its row file";
    EXPECT_EQ(after.at("Divers.KDBTbl") != before.at("Divers.KDBTbl"), c.FilesChange);
    EXPECT_EQ(after.count("Divers.KDBTbl.Old") > 0, c.Backups);
    // Rewritten rows keep their numbers: the index file stays, and needs no backup copy.
    EXPECT_EQ(after.count("Divers.KDBIdx.Old"), 0u);
    EXPECT_EQ(Rows(u"Divers"), c.Rows);
    EXPECT_EQ(Pool->ReadCatalog()->ReadDefaultSchema()->ReadTemporaryTables()->ReadCount(), 0);
    EXPECT_FALSE(Table(u"Divers")->ReadMaintaining());
  }
  TKDBLocalDatabaseManager* other = Open(NewSession());
  EXPECT_EQ(Rows(u"Divers", other), "1|Al;2|Bea;3|Cy;");
}

TEST_F(DdlTables, AFailedSwapPutsTheTableBack) {
  CreateTable(u"CREATE TABLE Divers (ID INTEGER PRIMARY KEY, Name VARCHAR(20))");
  Insert(u"Divers", {{1, u"Al"}, {2, u"Bea"}});
  std::map<std::string, std::string> before = Files();
  std::string catalog = CatalogFile();
  // The copy's files are renamed to the table's names: the second such rename fails.
  int32_t renames = 0;
  os::SetFaultInjector([&](os::TOSOperation Operation, KStringView Path) {
    if (Operation == os::opRename && ToUtf8(KString(Path)).find("Divers.Work") != std::string::npos) {
      if (++renames == 2) return EIO;
    }
    return 0;
  });
  EXPECT_NE(ErrorCodeOf([&] { AlterTable(u"ALTER TABLE Divers ADD COLUMN Club VARCHAR(10)"); }), 0);
  os::SetFaultInjector(nullptr);
  EXPECT_GE(renames, 2) << "the swap was never reached";
  EXPECT_TRUE(CatalogFile() == catalog) << "the catalog file changed";
  std::map<std::string, std::string> after = Files();
  EXPECT_TRUE(after["Divers.KDBTbl"] == before["Divers.KDBTbl"]) << "the row file changed";
  EXPECT_TRUE(after["Divers.KDBIdx"] == before["Divers.KDBIdx"]) << "the index file changed";
  EXPECT_EQ(Rows(u"Divers"), "1|Al;2|Bea;");
  // Nothing stays locked: another session changes a definition at once.
  TKDBLocalDatabaseManager* other = Open(NewSession());
  CreateTable(u"CREATE TABLE Judges (ID INTEGER)", other);
}

TEST_F(DdlTables, AFailedAlterationLeavesNoLockForAnotherProcess) {
  CreateTable(u"CREATE TABLE Divers (ID INTEGER PRIMARY KEY, Name VARCHAR(20))");
  Insert(u"Divers", {{1, u"Al"}, {2, u"Al"}});
  // The caller does not cancel: the failed End itself must leave nothing open.
  TKDBExprToken* statement = Prepare(u"ALTER TABLE Divers ADD CONSTRAINT OneName UNIQUE (Name)");
  TKDBBaseTable* existing = Pool->BeginAlterTable(u"Divers");
  TKDBBaseTable* copy = Pool->CreateMaintenanceTable(existing);
  copy->WriteAlterState(copy->GetAlterState(existing));
  ApplyClauses(copy, statement->ReadArgument(3), true);
  EXPECT_NE(ErrorCodeOf([&] { Pool->EndAlterTable(existing, copy); }), 0);
  EXPECT_EQ(copy, nullptr);
  EXPECT_FALSE(Pool->ReadCatalogManager()->ReadUpdating());

  pid_t child = ::fork();
  if (child == 0) {
    int status = 3;
    try {
      PoolUser user(FFolder);
      TKDBBaseTable* table = user.Database->BeginCreateTable(u"Judges");
      table->CreateSystemColumns();
      table->CheckForPrimaryKeyConstraint();
      user.Database->EndCreateTable(table);
      status = 0;
    } catch (...) {
      status = 1;
    }
    ::_exit(status);
  }
  int status = -1;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other process could not change a definition";
}

TEST_F(DdlTables, ATableOpenElsewhereIsNeitherDroppedAlteredNorRenamed) {
  CreateTable(u"CREATE TABLE Divers (ID INTEGER PRIMARY KEY, Name VARCHAR(20))");
  Insert(u"Divers", {{1, u"Al"}});
  TKDBLocalDatabaseManager* other = Open(NewSession());
  std::unique_ptr<TKDBCursor> held(other->OpenTable(u"", u"Divers", true, false));
  std::string catalog = CatalogFile();
  std::map<std::string, std::string> files = Files();
  EXPECT_EQ(ErrorCodeOf([&] { Pool->DropTable(u"Divers"); }), 300);
  EXPECT_EQ(ErrorCodeOf([&] { Pool->RenameTable(u"Divers", u"Athletes"); }), 300);
  EXPECT_EQ(ErrorCodeOf([&] { AlterTable(u"ALTER TABLE Divers ADD COLUMN Club VARCHAR(10)"); }), 300);
  EXPECT_TRUE(CatalogFile() == catalog) << "the catalog file changed";
  EXPECT_TRUE(Files() == files) << "a file changed";
  held.reset();
  Pool->RenameTable(u"Divers", u"Athletes");
  EXPECT_EQ(Rows(u"Athletes"), "1|Al;");
  Pool->DropTable(u"Athletes");
  EXPECT_FALSE(Has(FileNames(), "Athletes.KDBTbl"));
}

TEST_F(DdlTables, EmptyTableRemovesTheRowsAndChecksWhoMayDoIt) {
  CreateTable(u"CREATE TABLE Divers (ID INTEGER PRIMARY KEY, Name VARCHAR(20))");
  Insert(u"Divers", {{1, u"Al"}, {2, u"Bea"}});
  Pool->EmptyTable(u"Divers", false);
  EXPECT_EQ(Rows(u"Divers"), "");
  EXPECT_EQ(ErrorCodeOf([&] { Pool->EmptyTable(u"Judges", false); }), 401);
}

// A child changes the table's definition over and over and is killed at some point of it: the
// catalog opens with the definition before or after, and the table either reads its rows with
// an index that agrees or asks for a repair.
TEST_F(DdlTables, AKilledAlterationLeavesTheTableBeforeOrAfterOrAskingForRepair) {
  CreateTable(u"CREATE TABLE Divers (ID INTEGER PRIMARY KEY, Name VARCHAR(20))");
  Insert(u"Divers", {{1, u"Al"}, {2, u"Bea"}, {3, u"Cy"}});
  const std::vector<const char16_t*> steps = {
      u"ALTER TABLE Divers ADD COLUMN Club VARCHAR(10)", u"ALTER TABLE Divers ALTER COLUMN Club AS INTEGER",
      u"ALTER TABLE Divers DROP COLUMN Club NO BACKUP FILES"};
  for (int32_t round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int32_t acknowledged = RunAndKillAfter(1 + round % 3, static_cast<useconds_t>(round * 700), [&](int ToParent) {
      RunStepsUntilKilled(ToParent, [&](size_t Step) { AlterTable(steps[Step % steps.size()]); });
    });
    ASSERT_GE(acknowledged, 1) << "the child could not start";
    TKDBLocalDatabaseManager* reader = Open(NewSession());
    KString message;
    std::string rows;
    int32_t code = ErrorCodeOf(
        [&] {
          std::unique_ptr<TKDBCursor> indexed(reader->OpenTable(u"", u"Divers", true, false));
          std::unique_ptr<TKDBCursor> plain(reader->OpenQueryTable(u"", u"Divers", true));
          EXPECT_EQ(indexed->ReadRowCount(), plain->ReadRowCount());
          std::unique_ptr<TKDBCursorRow> row = indexed->CreateRow(true);
          for (indexed->First(); !indexed->ReadEoF(); indexed->Next()) {
            indexed->ReadCurrentRow(*row);
            rows += ToUtf8(row->ReadValues().GetValue(2)->ReadAsString()) + ";";
          }
        },
        &message);
    if (code != 0) {
      EXPECT_EQ(code, 100) << ToUtf8(message);
      break;  // a table asking for repair stays so
    }
    EXPECT_EQ(rows, "Al;Bea;Cy;");
  }
}

// The same for CREATE TABLE and CREATE INDEX, each undone in the next step: the new table and
// index are there whole or not at all, and Divers reads its rows.
TEST_F(DdlTables, AKilledCreationLeavesTheTableOrIndexWholeOrAbsent) {
  CreateTable(u"CREATE TABLE Divers (ID INTEGER PRIMARY KEY, Name VARCHAR(20))");
  Insert(u"Divers", {{1, u"Al"}, {2, u"Bea"}, {3, u"Cy"}});
  const std::vector<std::function<void()>> steps = {
      [&] { CreateTable(u"CREATE TABLE Judges (ID INTEGER PRIMARY KEY, Name VARCHAR(20))"); },
      [&] { Pool->DropTable(u"Judges"); }, [&] { CreateIndexByName(); },
      [&] { Pool->DropIndex(u"Divers", u"ByName", false); }};
  for (int32_t round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int32_t acknowledged = RunAndKillAfter(1 + round % 4, static_cast<useconds_t>(round * 500), [&](int ToParent) {
      RunStepsUntilKilled(ToParent, [&](size_t Step) { steps[Step % steps.size()](); });
    });
    ASSERT_GE(acknowledged, 1) << "the child could not start";
    TKDBLocalDatabaseManager* reader = Open(NewSession());
    KString message;
    std::string divers;
    // The table's journal finishes or undoes an index change a kill cut short: nothing is
    // left for a repair.
    int32_t code = ErrorCodeOf([&] { divers = Rows(u"Divers", reader); }, &message);
    ASSERT_EQ(code, 0) << ToUtf8(message);
    EXPECT_EQ(divers, "1|Al;2|Bea;3|Cy;");
    auto* judges = static_cast<TKDBBaseTable*>(
        reader->ReadCatalog()->ReadDefaultSchema()->ReadTables()->FindByName(u"Judges", false));
    if (judges != nullptr) {
      code = ErrorCodeOf([&] { EXPECT_EQ(Rows(u"Judges", reader), ""); }, &message);
      EXPECT_EQ(code, 0) << ToUtf8(message);
    }
  }
}

// Every write, rename and sync of CREATE TABLE, CREATE INDEX and ALTER TABLE in turn fails once:
// each failed change leaves the catalog and the table files as they were and nothing locked.
TEST_F(DdlTables, AnInjectedFailureAnywhereInAChangeLeavesEverythingAsItWas) {
  CreateTable(u"CREATE TABLE Divers (ID INTEGER PRIMARY KEY, Name VARCHAR(20))");
  Insert(u"Divers", {{1, u"Al"}, {2, u"Bea"}});
  struct Change {
    const char* What;
    std::function<void()> Make;
    std::function<void()> Undo;
  };
  const std::vector<Change> changes = {
      {"CREATE TABLE", [&] { CreateTable(u"CREATE TABLE Judges (ID INTEGER PRIMARY KEY)"); },
       [&] { Pool->DropTable(u"Judges"); }},
      {"CREATE INDEX", [&] { CreateIndexByName(); }, [&] { Pool->DropIndex(u"Divers", u"ByName", false); }},
      {"ALTER TABLE", [&] { AlterTable(u"ALTER TABLE Divers ADD COLUMN Club VARCHAR(10) NO BACKUP FILES"); },
       [&] { AlterTable(u"ALTER TABLE Divers DROP COLUMN Club NO BACKUP FILES"); }},
  };
  // The files that must not change: the catalog and the table's own (backup copies may come
  // and go with the catalog's writes).
  auto lasting = [&] {
    std::map<std::string, std::string> files = Files();
    for (auto entry = files.begin(); entry != files.end();)
      entry = entry->first.find(".Old") != std::string::npos ? files.erase(entry) : std::next(entry);
    return files;
  };
  for (const Change& change : changes) {
    for (os::TOSOperation operation : {os::opWrite, os::opRename, os::opFlush, os::opSyncDirectory}) {
      for (int32_t failAt = 1;; ++failAt) {
        SCOPED_TRACE(std::string(change.What) + " failing at call " + std::to_string(failAt) + " of operation " +
                     std::to_string(operation));
        std::map<std::string, std::string> before = lasting();
        int32_t calls = 0;
        os::SetFaultInjector([&](os::TOSOperation Operation, KStringView Path) {
          if (Operation != operation || ToUtf8(KString(Path)).find("/Pool") == std::string::npos) return 0;
          return ++calls == failAt ? EIO : 0;
        });
        int32_t code = 0;
        try {
          change.Make();
        } catch (const std::exception&) {
          code = 1;  // an engine error or the operating system's
        }
        os::SetFaultInjector(nullptr);
        if (code == 0) {
          // Done: either no call failed, or the failure came after the change was committed
          // (a new table's files are made again at its first open). The change is there whole:
          // undoing it works.
          change.Undo();
          EXPECT_EQ(Rows(u"Divers"), "1|Al;2|Bea;");
          break;
        }
        std::map<std::string, std::string> after = lasting();
        for (const auto& [name, bytes] : after)
          if (before.count(name) > 0 && before[name] != bytes) {
            size_t at = 0;
            while (at < bytes.size() && at < before[name].size() && bytes[at] == before[name][at]) ++at;
            ADD_FAILURE() << name << " changed from byte " << at;
          } else EXPECT_TRUE(before.count(name) > 0) << name << " appeared";
        EXPECT_EQ(after.size(), before.size()) << "a file went";
        EXPECT_FALSE(Pool->ReadCatalogManager()->ReadUpdating());
        EXPECT_EQ(Pool->ReadCatalog()->ReadDefaultSchema()->ReadTemporaryTables()->ReadCount(), 0);
        EXPECT_EQ(Rows(u"Divers"), "1|Al;2|Bea;");
        if (HasFailure()) return;
      }
    }
  }
  TKDBLocalDatabaseManager* other = Open(NewSession());
  CreateTable(u"CREATE TABLE Late (ID INTEGER)", other);
}

// A process killed while it held a session table leaves that table's files behind: a later run
// starts, makes its own session table of the same name and drops it, and never touches them.
TEST_F(DdlTables, SessionTableFilesOfAKilledRunNeverBlockALaterOne) {
  auto makeWork = [&](TKDBLocalDatabaseManager& Database) {
    TKDBBaseTable* table = Database.BeginCreateTemporaryTable(u"Work", true);
    try {
      table->CreateSystemColumns();
      ApplyClauses(table, Prepare(u"CREATE TABLE Work (ID INTEGER PRIMARY KEY, Name VARCHAR(20))")->ReadArgument(3),
                   false);
      table->CheckForPrimaryKeyConstraint();
      Database.EndCreateTemporaryTable(table);
    } catch (...) {
      Database.CancelCreateTemporaryTable(table);
      throw;
    }
  };
  int32_t acknowledged = RunAndKillAfter(1, 0, [&](int ToParent) {
    PoolUser user(FFolder);
    Pool = user.Database;
    Session = user.Session.get();
    makeWork(*Pool);
    Insert(u"Work", {{1, u"Left"}});
    Send(ToParent, 'd');
    for (;;) ::pause();
  });
  ASSERT_EQ(acknowledged, 1);
  auto leftovers = [&] {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(ToUtf8(FFolder)) / "temp"))
      names.insert(entry.path().filename().string());
    return names;
  };
  std::set<std::string> left = leftovers();
  ASSERT_FALSE(left.empty()) << "the killed run left no files to step over";

  LocalEngine later(FFolder);
  TKDBLocalExecutionServices execution;  // borrowed by the session, which goes first
  std::unique_ptr<TKDBMixedSessionManager> session = later.NewSession(&execution);
  session->WriteManagerFactory(&LocalEngineManagers());
  OpenSession(*session, u"Later");
  LoginAsAdministrator(*session);
  TKDBDatabaseManager* opened = session->OpenDatabase(u"Pool", ltShared);
  Pool = dynamic_cast<TKDBLocalDatabaseManager*>(opened);
  Session = session.get();
  makeWork(*Pool);
  Insert(u"Work", {{2, u"Mine"}});
  EXPECT_EQ(Rows(u"Work"), "2|Mine;");
  session->CloseDatabase(opened);
  session.reset();
  EXPECT_EQ(leftovers(), left) << "the later run's files outlived it, or it removed another run's";
}

TEST_F(DdlTables, ASessionTableIsAlteredInItsOwnFilesAndStaysTheSessions) {
  CreateTable(u"CREATE TABLE Divers (ID INTEGER PRIMARY KEY, Name VARCHAR(20))");
  TKDBBaseTable* table = Pool->BeginCreateTemporaryTable(u"Work", true);
  table->CreateSystemColumns();
  ApplyClauses(table, Prepare(u"CREATE TABLE Work (ID INTEGER PRIMARY KEY, Name VARCHAR(20))")->ReadArgument(3),
               false);
  table->CheckForPrimaryKeyConstraint();
  Pool->EndCreateTemporaryTable(table);
  Insert(u"Work", {{2, u"Bea"}, {1, u"Al"}});
  AlterTable(u"ALTER TABLE Work ADD COLUMN Club VARCHAR(10)");
  EXPECT_EQ(Rows(u"Work"), "1|Al|null;2|Bea|null;");
  EXPECT_FALSE(Pool->ReadCatalogManager()->ReadUpdating()) << "the alteration left its update open";
  EXPECT_EQ(Pool->ReadCatalog()->ReadDefaultSchema()->ReadTemporaryTables()->ReadCount(), 1);
  // Another session sees no such table and changes a definition at once.
  TKDBLocalDatabaseManager* other = Open(NewSession());
  EXPECT_EQ(ErrorCodeOf([&] { other->DropTable(u"Work"); }), 401);
  CreateTable(u"CREATE TABLE Judges (ID INTEGER)", other);
}

}  // namespace
}  // namespace kdb::testing
