// A database on real files and the statements that change its definitions, parsed as a
// prepared statement is and applied through the object builders the way the statement handlers
// apply them: what the definition-change tests share.
#pragma once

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

#include "engine/base/kdbosfilemgr.h"
#include "engine/catalog/kdbconfig_catalog.h"
#include "engine/catalog/kdbconfig_constraint.h"
#include "engine/catalog/kdbconfig_schema.h"
#include "engine/catalog/kdbconfig_table.h"
#include "engine/exec/kdbexec_cursor.h"
#include "engine/local/kdblocal_eval.h"
#include "engine/storage/kdbstorage_journal.h"
#include "platform/os/osfile.h"
#include "tests/engine/exec/execution_helpers.h"
#include "tests/engine/local/local_helpers.h"
#include "tests/engine/sql/validator_helpers.h"

namespace kdb::testing {

using testing_validator::TParseKind;
using testing_validator::ValidatorFixture;

inline TKDBExprToken* Arg(TKDBExprToken* Token, int32_t Index) {
  return Token != nullptr && Index < Token->ReadNumArguments() ? Token->ReadArgument(Index) : nullptr;
}

inline std::string ReadFile(const std::filesystem::path& Path) {
  std::ifstream in(Path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One session of its own engine on the folder with Pool (or the database Name) open: what a
// forked child runs.
struct PoolUser {
  explicit PoolUser(const KString& Folder, KStringView Name = u"Pool")
      : Engine(Folder), Session(Engine.NewSession(&Execution)) {
    Session->WriteManagerFactory(&LocalEngineManagers());
    OpenSession(*Session, u"Child");
    LoginAsAdministrator(*Session);
    Database = dynamic_cast<TKDBLocalDatabaseManager*>(Session->OpenDatabase(KString(Name), ltShared));
  }
  LocalEngine Engine;
  TKDBLocalExecutionServices Execution;  // borrowed by the session, which goes first
  std::unique_ptr<TKDBMixedSessionManager> Session;
  TKDBLocalDatabaseManager* Database = nullptr;  // borrowed from the session
};

// Statements parsed as a prepared statement is, and applied to the database through the
// builders the way the statement handlers apply them.
class DdlFixture : public EngineSessionsTest {
 protected:
  void SetUp() override {
    RaceTheClock();
    EngineSessionsTest::SetUp();
    Session = &NewSession();
    AddDatabase(*Session, u"Pool", FFolder + u"Pool");
    Pool = Open(*Session);
  }
  void TearDown() override {
    os::SetFaultInjector(nullptr);
    Prepared.clear();
    EngineSessionsTest::TearDown();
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
  // A table's journal that holds no unit reads as empty: a commit voids its start and keeps
  // its size, and what lies beyond (older units) is no part of the table.
  std::map<std::string, std::string> Files() const {
    std::map<std::string, std::string> files;
    TKDBOSFileManager fileManager;
    for (const auto& entry : std::filesystem::directory_iterator(PoolFolder())) {
      std::string name = entry.path().filename().string();
      if (name.find(".KDBLck") != std::string::npos) continue;
      const bool idleJournal = entry.path().extension() == ".KDBJnl" &&
                               !TKDBTableJournal::Pending(fileManager, FromUtf8(entry.path().string()));
      files[name] = idleJournal ? std::string() : ReadFile(entry.path());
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

}  // namespace kdb::testing
