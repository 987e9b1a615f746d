// Definition changes of tables on a real database: CREATE TABLE through the object builders,
// refusals that leave the catalog file byte for byte as it was, temporary tables that never
// reach it, ALTER TABLE as a table of alterations (catalog-only changes touch no file; rebuilds
// keep and convert the rows and leave backup copies unless told not to), a swap that fails
// half-way, and changes refused while another session or process has the table open.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/catalog/kdbconfig_catalog.h"
#include "engine/catalog/kdbconfig_constraint.h"
#include "engine/catalog/kdbconfig_schema.h"
#include "engine/catalog/kdbconfig_table.h"
#include "engine/exec/kdbexec_cursor.h"
#include "engine/local/kdblocal_eval.h"
#include "platform/os/osfile.h"
#include "tests/engine/local/local_helpers.h"
#include "tests/engine/sql/validator_helpers.h"

namespace kdb::testing {
namespace {

using testing_validator::TParseKind;
using testing_validator::ValidatorFixture;

TKDBExprToken* Arg(TKDBExprToken* Token, int32_t Index) {
  return Token != nullptr && Index < Token->ReadNumArguments() ? Token->ReadArgument(Index) : nullptr;
}

std::string ReadFile(const std::filesystem::path& Path) {
  std::ifstream in(Path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One session of its own engine on the folder with Pool open: what a forked child runs.
struct DdlPoolUser {
  explicit DdlPoolUser(const KString& Folder) : Engine(Folder), Session(Engine.NewSession()) {
    RegisterLocalCursors();
    Session->ReadHooks() = LocalEngineSessionHooks();
    OpenSession(*Session, u"Child");
    LoginAsAdministrator(*Session);
    Database = dynamic_cast<TKDBLocalDatabaseManager*>(Session->OpenDatabase(u"Pool", ltShared));
  }
  LocalEngine Engine;
  std::unique_ptr<TKDBMixedSessionManager> Session;
  TKDBLocalDatabaseManager* Database = nullptr;  // borrowed from the session
};

// Statements parsed as a prepared statement is, and applied to the database through the
// builders the way the statement handlers apply them.
class DdlTables : public LocalSessionsTest {
 protected:
  void SetUp() override {
    RaceTheClock();
    RegisterLocalCursors();
    LocalSessionsTest::SetUp();
    Session = &NewSession();
    AddDatabase(*Session, u"Pool", FFolder + u"Pool");
    Pool = Open(*Session);
  }
  void TearDown() override {
    os::SetFaultInjector(nullptr);
    Prepared.clear();
    LocalSessionsTest::TearDown();
  }
  TKDBMixedSessionManager& NewSession() {
    TKDBMixedSessionManager& session = OpenFullSession();
    LoginAsAdministrator(session);
    return session;
  }
  TKDBLocalDatabaseManager* Open(TKDBLocalSessionManager& Owner) {
    return dynamic_cast<TKDBLocalDatabaseManager*>(Owner.OpenDatabase(u"Pool", ltShared));
  }
  TKDBExprToken* Prepare(KStringView Text) {
    Prepared.push_back(std::make_unique<ValidatorFixture>());
    std::string failure = Prepared.back()->Compile(Text, TParseKind::Statement).Message;
    EXPECT_EQ(failure, "no error") << ToUtf8(KString(Text));
    return Prepared.back()->Tree();
  }
  void ApplyClauses(TKDBBaseTable* Table, TKDBExprToken* Clauses, bool Altering) {
    TKDBLocalExprEvaluator& evaluator = *Session->ReadEvaluator();
    for (int32_t index = 0; Clauses != nullptr && index < Clauses->ReadNumArguments(); ++index) {
      TKDBExprToken* clause = Clauses->ReadArgument(index);
      TKDBExprToken* item = clause->ReadArgument(0);
      bool column = item->ReadTokenType() == ttCOLUMN;
      if (item->ReadTokenType() == ttTABLE) {
        evaluator.CopyLikeColumns(Table, item);
        continue;
      }
      switch (clause->ReadTokenOperator()) {
        case toADD:
          column ? evaluator.AddColumn(Table, item, Altering) : evaluator.AddConstraint(Table, item, Altering);
          break;
        case toALTER:
          if (column && item->ReadTokenOperator() == toSETDESC) {
            // ALTER COLUMN c DESCRIPTION text
            auto* found = static_cast<TKDBColumn*>(Table->ReadColumns()->FindByName(item->ReadName(), true));
            found->WriteDescription(Arg(item, 5)->ReadTokenConstant());
          } else if (column) {
            evaluator.AlterColumn(
                Table, static_cast<TKDBColumn*>(Table->ReadColumns()->FindByName(item->ReadName(), true)), item);
          } else {
            evaluator.AlterConstraint(
                Table, static_cast<TKDBConstraint*>(Table->ReadConstraints()->FindByName(item->ReadName(), true)),
                item);
          }
          break;
        case toRENAME:
          column ? evaluator.RenameColumn(Table, item) : evaluator.RenameConstraint(Table, item);
          break;
        default:
          column ? evaluator.DropColumn(Table, item) : evaluator.DropConstraint(Table, item);
          break;
      }
    }
  }
  // CREATE TABLE as its handler runs it: Begin, build, End, Cancel on any failure.
  TKDBBaseTable* CreateTable(KStringView Text, TKDBLocalDatabaseManager* Database = nullptr) {
    TKDBLocalDatabaseManager& database = Database != nullptr ? *Database : *Pool;
    TKDBExprToken* statement = Prepare(Text);
    TKDBBaseTable* table = database.BeginCreateTable(statement->ReadArgument(0)->ReadName());
    try {
      table->CreateSystemColumns();
      ApplyClauses(table, statement->ReadArgument(3), false);
      table->CheckForPrimaryKeyConstraint();
      table->Validate();
      database.EndCreateTable(table);
    } catch (...) {
      database.CancelCreateTable(table);
      throw;
    }
    return table;
  }
  // ALTER TABLE as its handler runs it; Description, when given, becomes the table's.
  void AlterTable(KStringView Text, const KString& Description = KString()) {
    TKDBExprToken* statement = Prepare(Text);
    TKDBBaseTable* existing = Pool->BeginAlterTable(statement->ReadArgument(0)->ReadName());
    TKDBBaseTable* copy = nullptr;
    try {
      copy = Pool->CreateMaintenanceTable(existing);
      copy->WriteAlterState({});
      if (!Description.empty()) copy->WriteDescription(Description);
      copy->WriteAlterBackupFiles(Arg(statement, 17) == nullptr);
      copy->WriteAlterState(copy->GetAlterState(existing));
      ApplyClauses(copy, Arg(statement, 3), true);
      Pool->EndAlterTable(existing, copy);
    } catch (...) {
      Pool->CancelAlterTable(existing, copy);
      throw;
    }
  }
  void Insert(KStringView Table, const std::vector<std::pair<int32_t, KString>>& Rows) {
    std::unique_ptr<TKDBCursor> cursor(Pool->OpenTable(u"", KString(Table), false, false));
    for (const auto& [id, name] : Rows) {
      std::unique_ptr<TKDBCursorRow> row = cursor->CreateRow(true);
      cursor->InitializeRow(*row);
      row->ReadValues().GetValue(1)->WriteAsInteger(id);
      row->ReadValues().GetValue(2)->WriteAsString(name);
      ASSERT_TRUE(cursor->Insert(*row));
    }
  }
  // The rows in primary-key order as "v1|v2|...;" over the visible columns, checked against
  // the rows in physical order: an index that disagrees with its rows shows here.
  std::string Rows(KStringView Table, TKDBLocalDatabaseManager* Database = nullptr) {
    TKDBLocalDatabaseManager& database = Database != nullptr ? *Database : *Pool;
    std::unique_ptr<TKDBCursor> indexed(database.OpenTable(u"", KString(Table), true, false));
    std::unique_ptr<TKDBCursor> plain(database.OpenQueryTable(u"", KString(Table), true));
    auto read = [](TKDBCursor& Cursor) {
      std::multiset<std::string> rows;
      std::string ordered;
      std::unique_ptr<TKDBCursorRow> row = Cursor.CreateRow(true);
      for (Cursor.First(); !Cursor.ReadEoF(); Cursor.Next()) {
        Cursor.ReadCurrentRow(*row);
        std::string text;
        for (int32_t column = 1; column < row->ReadValues().ReadCount(); ++column) {
          TKDBValue* value = row->ReadValues().GetValue(column);
          text += (column > 1 ? "|" : "") + (value->ReadNull() ? std::string("null") : ToUtf8(value->ReadAsString()));
        }
        rows.insert(text);
        ordered += text + ";";
      }
      return std::make_pair(rows, ordered);
    };
    auto byIndex = read(*indexed);
    auto byRow = read(*plain);
    EXPECT_EQ(byIndex.first, byRow.first) << "the primary key disagrees with the rows";
    return byIndex.second;
  }
  std::filesystem::path PoolFolder() const { return std::filesystem::path(ToUtf8(FFolder)) / "Pool"; }
  // Name -> bytes of every file of the database folder but the lock file.
  std::map<std::string, std::string> Files() const {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(PoolFolder())) {
      std::string name = entry.path().filename().string();
      if (name.find(".KDBLck") != std::string::npos) continue;
      files[name] = ReadFile(entry.path());
    }
    return files;
  }
  std::set<std::string> FileNames() const {
    std::set<std::string> names;
    for (const auto& [name, bytes] : Files()) names.insert(name);
    return names;
  }
  std::string CatalogFile() const {
    for (const auto& [name, bytes] : Files())
      if (name.find(".KDBCat") != std::string::npos && name.find(".Old") == std::string::npos) return bytes;
    return {};
  }
  TKDBBaseTable* Table(KStringView Name) {
    return static_cast<TKDBBaseTable*>(
        Pool->ReadCatalog()->ReadDefaultSchema()->ReadTables()->FindByName(Name, false));
  }

  TKDBMixedSessionManager* Session = nullptr;
  TKDBLocalDatabaseManager* Pool = nullptr;  // borrowed from the session
  std::vector<std::unique_ptr<ValidatorFixture>> Prepared;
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
    else EXPECT_NE(code, -1) << "the change was not refused";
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
    EXPECT_EQ(after.count("Divers.KDBIdx.Old") > 0, c.Backups);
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
    if (Operation == os::opRename && ToUtf8(KString(Path)).find("Divers") == std::string::npos) {
      if (++renames == 2) return EIO;
    }
    return 0;
  });
  EXPECT_NE(ErrorCodeOf([&] { AlterTable(u"ALTER TABLE Divers ADD COLUMN Club VARCHAR(10)"); }), -1);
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
  EXPECT_NE(ErrorCodeOf([&] { Pool->EndAlterTable(existing, copy); }), -1);
  EXPECT_EQ(copy, nullptr);
  EXPECT_FALSE(Pool->ReadCatalogManager()->ReadUpdating());

  pid_t child = ::fork();
  if (child == 0) {
    int status = 3;
    try {
      DdlPoolUser user(FFolder);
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

}  // namespace
}  // namespace kdb::testing
