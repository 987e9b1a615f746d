// Shared by the query tests: a logged-in session with the database "Meet" in the test's folder,
// tables made through the catalog (as DDL will make them), rows inserted through cursors, and
// queries run through prepared statements with their rows read back as text ("1|Ann|7.5").
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/base/kdbtypefunc.h"
#include "engine/exec/kdbexec_cursor.h"
#include "engine/exec/kdbexec_query.h"
#include "engine/local/kdblocal_statement.h"
#include "tests/engine/exec/execution_helpers.h"
#include "tests/engine/local/local_helpers.h"
#include "tests/engine/local/table_fixture.h"

namespace kdb::testing {

// A column value for Insert: text, or NULL when Null is set.
struct Cell {
  Cell(const char* Value) : Text(Value) {}  // NOLINT: a table of cells reads best as literals
  Cell(int Value) : Text(std::to_string(Value)) {}  // NOLINT
  static Cell NullCell() {
    Cell cell("");
    cell.Null = true;
    return cell;
  }
  std::string Text;
  bool Null = false;
};

// The cursor's current row (read into Row) as its visible columns joined by "|".
inline std::string CursorRowText(TKDBCursor& Cursor, TKDBCursorRow& Row) {
  Cursor.GetCurrentRow(Row, false);
  std::string text;
  TKDBCursorColumns& columns = Cursor.ReadCursorColumns();
  for (int32_t index = 0; index < columns.ReadCount(); ++index) {
    TKDBValue* value = Row.ReadValues().GetValue(columns.GetCursorColumn(index)->ReadSourceColumn()->ReadPosition());
    if (index > 0) text += "|";
    text += value->ReadNull() ? "NULL" : ToUtf8(value->ReadAsString());
  }
  return text;
}

// The rows a cursor shows from its first row, each as CursorRowText.
inline std::vector<std::string> CursorRows(TKDBCursor& Cursor) {
  std::vector<std::string> rows;
  Cursor.First();
  std::unique_ptr<TKDBCursorRow> row = Cursor.CreateRow(true);
  while (!Cursor.ReadEoF()) {
    rows.push_back(CursorRowText(Cursor, *row));
    Cursor.Next();
  }
  return rows;
}

class QueryTest : public EngineSessionsTest {
 protected:
  void SetUp() override {
    EngineSessionsTest::SetUp();
    Session = &OpenFullSession();
    LoginAsAdministrator(*Session);
    AddDatabase(*Session, u"Meet", FFolder + u"Meet");
    Database = static_cast<TKDBLocalDatabaseManager*>(Session->OpenDatabase(u"Meet", ltShared));
  }
  void TearDown() override {
    if (Database != nullptr) Database->Close(false);
    EngineSessionsTest::TearDown();
  }

  void Tables(const std::function<void(TableBuilder&)>& Build) { CreateTables(*Database, Build); }

  // Appends a row; Cells in column order from the first user column.
  void Insert(const KString& Table, const std::vector<Cell>& Cells) {
    std::unique_ptr<TKDBCursor> cursor(Database->OpenTable(KString(), Table, false, false));
    std::unique_ptr<TKDBCursorRow> row = cursor->CreateRow(true);
    cursor->InitializeRow(*row);
    for (size_t index = 0; index < Cells.size(); ++index) {
      TKDBValue* value = row->ReadValues().GetValue(static_cast<int32_t>(index) + 1);
      if (Cells[index].Null)
        value->WriteNull(true);
      else
        value->WriteAsString(FromUtf8(Cells[index].Text));
    }
    ASSERT_TRUE(cursor->Insert(*row));
  }

  TKDBLocalStatementManager* Prepare(const KString& Text) {
    return static_cast<TKDBLocalStatementManager*>(Database->PrepareStatement(Text));
  }
  void Free(TKDBLocalStatementManager* Statement) {
    TKDBStatementManager* handed = Statement;
    Database->FreeStatementManager(handed);
  }

  static std::vector<std::string> Rows(TKDBCursor& Cursor) { return CursorRows(Cursor); }

  void Sql(const KString& Text) { RunStatement(*Database, Text); }

  // Prepares, runs once and reads every row; the statement is freed afterwards.
  std::vector<std::string> Query(const KString& Text) {
    TKDBLocalStatementManager* statement = Prepare(Text);
    std::vector<std::string> rows;
    try {
      std::unique_ptr<TKDBCursor> cursor(statement->Execute());
      if (cursor != nullptr) rows = Rows(*cursor);
    } catch (...) {
      Free(statement);
      throw;
    }
    Free(statement);
    return rows;
  }

  TKDBMixedSessionManager* Session = nullptr;     // owned by the fixture
  TKDBLocalDatabaseManager* Database = nullptr;  // one use held
};

// Divers (ID primary key, Name, Team indexed, Score) and Teams (ID primary key, Name).
inline void BuildMeet(TableBuilder& Build) {
  Build.Table(u"Divers");
  Build.Column(u"ID", DataTypeInteger);
  Build.Column(u"Name", DataTypeCharacter, 30);
  Build.Column(u"Team", DataTypeInteger);
  Build.Column(u"Score", DataTypeInteger);
  Build.Key(u"PK_Divers", ConstraintTypePrimaryKey, {u"ID"});
  Build.Index(u"ByTeam", IndexTypeIndex, {u"Team"});
  Build.Table(u"Teams");
  Build.Column(u"ID", DataTypeInteger);
  Build.Column(u"Name", DataTypeCharacter, 30);
  Build.Key(u"PK_Teams", ConstraintTypePrimaryKey, {u"ID"});
}

}  // namespace kdb::testing
