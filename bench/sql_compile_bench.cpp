// Compiling SQL side by side with SQLite: the SELECT records of the sqllogictest file
// select1.test, compiled by Kelvra (parse and validation against the file's tables in a
// catalog) and prepared by SQLite (sqlite3_prepare_v2 against the same tables), in one run.
// Each side frees what it built inside the timed loop (the tree, the prepared statement). The
// report gives both times, the Kelvra/SQLite ratio and microseconds per statement; each side
// reports how many statements it compiled. Both sides' processes build both catalogs (the
// statements measured are those both accept), so each side's peak memory holds the other's
// small in-memory catalog as well.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_ratios.h"
#include "engine/base/kdberror.h"
#include "engine/base/kdbstring.h"
#include "engine/base/kdbtypefunc.h"
#include "engine/catalog/kdbconfig_catalog.h"
#include "engine/catalog/kdbconfig_root.h"
#include "engine/catalog/kdbconfig_schema.h"
#include "engine/catalog/kdbconfig_table.h"
#include "engine/sql/kdbexpr_builder.h"
#include "engine/sql/kdbexpr_parser.h"
#include "engine/sql/kdbexpr_validator.h"

using namespace kdb;

namespace {

// The records of one sqllogictest file that matter here: the texts of "statement" records that
// create tables, and the texts of "query" records.
struct TLogicTestFile {
  std::vector<std::string> CreateTables;
  std::vector<std::string> Queries;
  bool Found = false;
};

std::string LogicTestPath() {
  return std::string(TIDEWELL_SQLLOGICTEST_DIR) + "/select1.test";
}

bool StartsWith(const std::string& Text, const char* Prefix) {
  return Text.rfind(Prefix, 0) == 0;
}

// A record is a header line, its SQL lines, and (for a query) "----" and the expected rows, up
// to a blank line.
TLogicTestFile ReadLogicTestFile(const std::string& Path) {
  TLogicTestFile file;
  std::ifstream input(Path);
  if (!input) return file;
  file.Found = true;
  std::string line;
  while (std::getline(input, line)) {
    const bool isQuery = StartsWith(line, "query ");
    if (!isQuery && !StartsWith(line, "statement ")) continue;
    std::string sql;
    while (std::getline(input, line) && !line.empty() && line != "----")
      sql += (sql.empty() ? "" : "\n") + line;
    if (isQuery)
      file.Queries.push_back(sql);
    else if (StartsWith(sql, "CREATE TABLE"))
      file.CreateTables.push_back(sql);
  }
  return file;
}

const TLogicTestFile& LogicTestFile() {
  static const TLogicTestFile file = ReadLogicTestFile(LogicTestPath());
  return file;
}

// A catalog holding the file's tables, with the parser, validator and builder a session keeps.
class TKelvraSide {
 public:
  TKelvraSide() : FConfig(nullptr), FCatalog(&FConfig), FStatement(nullptr) {
    FCatalog.WriteVersion(KDBCatalogVersion);
    Bind(FStatement);
  }

  // Parses a CREATE TABLE text and adds the table with its columns' names and types.
  void CreateTable(const std::string& Text) {
    TKDBCatalogStatement statement(nullptr);
    Bind(statement);
    statement.WriteExpression(FromUtf8(Text));
    TKDBTokenPtr tree(statement.Parse());
    TKDBExprToken* table = tree->ReadArgument(0);
    TKDBSchemaList* tables = FCatalog.ReadDefaultSchema()->ReadTables();
    std::unique_ptr<TKDBConfigObject> item = tables->GetNewObject();
    auto* created = static_cast<TKDBBaseTable*>(item.get());
    created->WriteName(table->ReadName());
    created->CreateSystemColumns();
    AddColumns(*created, tree.get());
    created->CheckForPrimaryKeyConstraint();
    tables->Add(created);
    item.release();
  }

  // True when the text compiles; the tree is freed again.
  bool Compile(const KString& Text) {
    FStatement.WriteExpression(Text);
    FStatement.Compile();
    const bool compiled = FStatement.ReadCompiled();
    FStatement.Decompile();
    return compiled;
  }

 private:
  void Bind(TKDBCatalogStatement& Statement) {
    Statement.WriteCatalog(&FCatalog);
    Statement.WriteParser(&FParser);
    Statement.WriteValidater(&FValidater);
    Statement.WriteBuilder(&FBuilder);
  }

  // Every column definition of the tree: a ttCOLUMN whose first argument is its data type.
  void AddColumns(TKDBBaseTable& Table, TKDBExprToken* Token) {
    if (Token == nullptr) return;
    TKDBExprToken* type = Token->ReadArgument(0);
    if (Token->ReadTokenType() == ttCOLUMN && type != nullptr && type->ReadTokenType() == ttDATATYPE) {
      std::unique_ptr<TKDBConfigObject> item = Table.ReadColumns()->GetNewObject();
      auto* column = static_cast<TKDBColumn*>(item.get());
      column->WriteName(Token->ReadName());
      column->WriteDataType(type->ReadDataType());
      if (type->ReadLength() != 0) column->WriteLength(type->ReadLength());
      Table.ReadColumns()->Add(column);
      item.release();
      return;
    }
    for (int32_t index = 0; index < Token->ReadNumArguments(); ++index)
      AddColumns(Table, Token->ReadArgument(index));
  }

  TKDBConfig FConfig;
  TKDBExprParser FParser;
  TKDBExprValidater FValidater;
  TKDBExprBuilder FBuilder;
  TKDBCatalog FCatalog;
  TKDBCatalogStatement FStatement;
};

struct TSqliteCloser {
  void operator()(sqlite3* Database) const { sqlite3_close(Database); }
};

// An in-memory SQLite database holding the same tables.
class TSqliteSide {
 public:
  TSqliteSide() {
    sqlite3* database = nullptr;
    sqlite3_open(":memory:", &database);
    FDatabase.reset(database);
  }
  bool Execute(const std::string& Text) {
    return sqlite3_exec(FDatabase.get(), Text.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  bool Prepare(const std::string& Text) {
    sqlite3_stmt* statement = nullptr;
    const int result =
        sqlite3_prepare_v2(FDatabase.get(), Text.c_str(), static_cast<int>(Text.size()), &statement, nullptr);
    sqlite3_finalize(statement);
    return result == SQLITE_OK;
  }

 private:
  std::unique_ptr<sqlite3, TSqliteCloser> FDatabase;
};

// The statements both sides compile, in file order, in each side's text form.
struct TWorkload {
  std::vector<KString> Kelvra;
  std::vector<std::string> Sqlite;
  size_t Refused = 0;
};

// Both sides, with their tables, and the queries both accept. Built once per run.
struct TSides {
  TKelvraSide Kelvra;
  TSqliteSide Sqlite;
  TWorkload Workload;
};

TSides& Sides() {
  static TSides* sides = [] {
    auto* made = new TSides;
    const TLogicTestFile& file = LogicTestFile();
    for (const std::string& text : file.CreateTables) {
      made->Kelvra.CreateTable(text);
      made->Sqlite.Execute(text);
    }
    for (const std::string& text : file.Queries) {
      const KString kelvraText = FromUtf8(text);
      bool accepted = made->Sqlite.Prepare(text);
      try {
        accepted = made->Kelvra.Compile(kelvraText) && accepted;
      } catch (const Exception& error) {
        std::fprintf(stderr, "Kelvra refuses: %s\n  %s\n", text.c_str(), error.what());
        accepted = false;
      }
      if (!accepted) {
        ++made->Workload.Refused;
        continue;
      }
      made->Workload.Kelvra.push_back(kelvraText);
      made->Workload.Sqlite.push_back(text);
    }
    return made;
  }();
  return *sides;
}

// Compiles every statement once per iteration; the count that compiled in the last.
void KelvraCompile(benchmark::State& State) {
  TSides& sides = Sides();
  int64_t compiled = 0;
  for (auto _ : State) {
    compiled = 0;
    for (const KString& text : sides.Workload.Kelvra) compiled += sides.Kelvra.Compile(text) ? 1 : 0;
  }
  State.counters["refused"] = static_cast<double>(sides.Workload.Refused);
  bench::ReportResult(State, compiled, static_cast<double>(sides.Workload.Kelvra.size()));
}

void SqlitePrepare(benchmark::State& State) {
  TSides& sides = Sides();
  int64_t compiled = 0;
  for (auto _ : State) {
    compiled = 0;
    for (const std::string& text : sides.Workload.Sqlite) compiled += sides.Sqlite.Prepare(text) ? 1 : 0;
  }
  bench::ReportResult(State, compiled, static_cast<double>(sides.Workload.Sqlite.size()));
}

const bench::TRatioCase Cases[] = {{"CompileSelect1", KelvraCompile, SqlitePrepare, true, 3, "statements"}};

}  // namespace

int main(int argc, char** argv) {
  if (!LogicTestFile().Found) {
    std::printf("sqllogictest file not found: %s; nothing measured\n", LogicTestPath().c_str());
    return 0;
  }
  // Both catalogs and the workload are made before any timing starts, in each side's process.
  return bench::RunRatioCases(argc, argv, Cases, nullptr, {[] { Sides(); }, [] { Sides(); }});
}
